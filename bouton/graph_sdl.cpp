// The graphics library on SDL2: one window, opened on first use, that
// behaves as a desktop program's does.

#include "graph.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

int _X, _Y;

namespace {

constexpr int width = 450;
constexpr int height = 450;
// How long SourisCliquee waits for an event when the caller waits for a
// click: the caller polls in a tight loop, and this keeps that loop nearly
// idle.
constexpr int wait_ms = 10;
// Behind the images, so that a square drawn black still shows.
constexpr Uint8 background[] = {0x40, 0x48, 0x50};

SDL_Window *window;
// What the window shows, kept here: the window's own pixels are lost when
// it is resized, and the X server keeps nothing of a covered window.
SDL_Surface *canvas;
// Wayland has no window pixels of its own: there a renderer's texture
// stands for them, drawn at the output's scale.
SDL_Renderer *renderer;
SDL_Texture *texture;
// The size in pixels of the renderer's last picture. Wayland resizes the
// window's buffer when the compositor agrees, after the resize event: the
// picture is drawn anew when that size changes.
SDL_Point presented;
// Whether the last SourisCliquee found no click: the caller is then waiting
// for one, and the next call may wait too.
bool found_none;

// One line on standard error, after the program's name: what failed, and
// why when that is known.
void report(const std::string &what, const char *why)
{
	if (*why != '\0')
		warnx("%s: %s", what.c_str(), why);
	else
		warnx("%s", what.c_str());
}

[[noreturn]] void fail(const std::string &what, const char *why = SDL_GetError())
{
	report(what, why);
	std::exit(1);
}

// SDL falls back to these when no display answers; they show nothing.
bool shows_nothing(const char *driver)
{
	constexpr const char *blind[] = {"offscreen", "dummy", "evdev"};
	return std::ranges::any_of(
	    blind, [&](const char *name) { return SDL_strcasecmp(driver, name) == 0; });
}

bool unset(const char *variable)
{
	const char *value = std::getenv(variable);
	return value == nullptr || *value == '\0';
}

// Leaves SDL only the drivers that show a window, unless the user chose
// one; whether the user did.
bool choose_drivers()
{
	if (!unset("SDL_VIDEODRIVER"))
		return true;
	std::string drivers;
	for (int i = 0; i < SDL_GetNumVideoDrivers(); i++) {
		const char *name = SDL_GetVideoDriver(i);
		if (shows_nothing(name))
			continue;
		// Every Wayland session sets it; without it the Wayland library
		// only guesses, and may add a line of its own to our message.
		if (SDL_strcasecmp(name, "wayland") == 0 && unset("WAYLAND_DISPLAY"))
			continue;
		if (!drivers.empty())
			drivers += ',';
		drivers += name;
	}
	SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, drivers.c_str(), SDL_HINT_OVERRIDE);
	return false;
}

[[noreturn]] void no_display()
{
	// SDL's own words only list the drivers tried; the variables say more.
	std::string why;
	if (unset("DISPLAY") && unset("WAYLAND_DISPLAY"))
		why = "DISPLAY is not set";
	if (!unset("DISPLAY"))
		why = std::string("cannot connect to DISPLAY=") + std::getenv("DISPLAY");
	if (!unset("WAYLAND_DISPLAY"))
		why += (why.empty() ? "cannot connect to " : " nor to ") +
		    std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY");
	fail("no display could be opened", why.c_str());
}

// The program's own icon for a task bar: the grid of four buttons.
void set_icon()
{
	SDL_Surface *icon = SDL_CreateRGBSurfaceWithFormat(0, 32, 32, 32, SDL_PIXELFORMAT_RGBA32);
	if (icon == nullptr)
		return; // the window works without it
	SDL_FillRect(icon, nullptr, SDL_MapRGB(icon->format, 0x20, 0x20, 0x20));
	for (int y : {6, 18})
		for (int x : {6, 18}) {
			SDL_Rect square{x, y, 8, 8};
			SDL_FillRect(icon, &square, SDL_MapRGB(icon->format, 0x4c, 0xa0, 0xe0));
		}
	SDL_SetWindowIcon(window, icon);
	SDL_FreeSurface(icon);
}

// SDL asks the X window manager to keep the window where SDL put it, as a
// user would; without that request the window manager places it, as it
// places any new window. Called before the window is mapped. Xlib is
// reached through SDL's own copy, which the program need not link.
void let_window_manager_place()
{
	SDL_SysWMinfo info;
	SDL_VERSION(&info.version);
	if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
		return;
	void *xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
	if (xlib == nullptr)
		return;
	using get_hints = Status (*)(Display *, Window, XSizeHints *, long *);
	using set_hints = void (*)(Display *, Window, XSizeHints *);
	auto get = reinterpret_cast<get_hints>(dlsym(xlib, "XGetWMNormalHints"));
	auto set = reinterpret_cast<set_hints>(dlsym(xlib, "XSetWMNormalHints"));
	XSizeHints hints;
	long supplied = 0;
	if (get != nullptr && set != nullptr &&
	    get(info.info.x11.display, info.info.x11.window, &hints, &supplied) != 0) {
		hints.flags &= ~(USPosition | PPosition);
		set(info.info.x11.display, info.info.x11.window, &hints);
	}
	dlclose(xlib);
}

// The window's surface; SDL makes it on first call and after each resize.
SDL_Surface *window_surface()
{
	SDL_Surface *s = SDL_GetWindowSurface(window);
	if (s == nullptr) {
		std::string why = SDL_GetError();
		if (why.empty())
			why = std::string("the ") + SDL_GetCurrentVideoDriver() +
			    " video driver gives the window no surface";
		fail("cannot draw in the window", why.c_str());
	}
	return s;
}

void open_window()
{
	// Images are copied, never scaled: the X server's own pixels do,
	// without the threads of a GPU or software renderer.
	SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
	// SIGINT and SIGTERM end the program as they end any other, not
	// through a quit event that would end it with status 0.
	SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
	// The click that brings the window to the front is a click too.
	SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
	bool chosen = choose_drivers();
	// On Wayland, xkbcommon says so when it finds no Compose file for the
	// user's locale, though only text input needs one: quiet while SDL
	// makes its keyboard context, unless the user chose a level.
	bool quiet_keyboard = unset("XKB_LOG_LEVEL");
	if (quiet_keyboard)
		setenv("XKB_LOG_LEVEL", "critical", 1);
	int started = SDL_Init(SDL_INIT_VIDEO);
	if (quiet_keyboard)
		unsetenv("XKB_LOG_LEVEL");
	if (started != 0) {
		if (chosen)
			fail("cannot start the display");
		no_display();
	}
	if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0)
		fail("cannot read PNG images");
	// A scaled Wayland output takes the window's pixels at its own scale.
	bool wayland = SDL_strcmp(SDL_GetCurrentVideoDriver(), "wayland") == 0;
	window = SDL_CreateWindow(program_invocation_short_name, SDL_WINDOWPOS_UNDEFINED,
	    SDL_WINDOWPOS_UNDEFINED, width, height,
	    SDL_WINDOW_HIDDEN | (wayland ? SDL_WINDOW_ALLOW_HIGHDPI : 0));
	if (window == nullptr)
		fail("cannot open a window");
	let_window_manager_place();
	set_icon();
	SDL_ShowWindow(window);
	Uint32 format = SDL_PIXELFORMAT_RGB888;
	if (wayland) {
		// Scaled with the nearest pixel, the buttons stay as sharp as drawn.
		SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
		renderer = SDL_CreateRenderer(window, -1, 0);
		if (renderer != nullptr)
			texture = SDL_CreateTexture(
			    renderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
		if (texture == nullptr)
			fail("cannot draw in the window");
	} else
		// The window's format, so that showing the canvas is a plain copy.
		format = window_surface()->format->format;
	canvas = SDL_CreateRGBSurfaceWithFormat(0, width, height, SDL_BITSPERPIXEL(format), format);
	if (canvas == nullptr)
		fail("cannot keep the window's picture");
	SDL_SetSurfaceBlendMode(canvas, SDL_BLENDMODE_NONE);
	SDL_FillRect(canvas, nullptr,
	    SDL_MapRGB(canvas->format, background[0], background[1], background[2]));
}

// Shows the canvas through the renderer, each of its pixels a square of
// the output's pixels.
void present_canvas()
{
	SDL_UpdateTexture(texture, nullptr, canvas->pixels, canvas->pitch);
	SDL_SetRenderDrawColor(renderer, background[0], background[1], background[2], 0xff);
	SDL_RenderClear(renderer);
	int w = 0;
	int h = 0;
	int pixels_w = 0;
	int pixels_h = 0;
	SDL_GetWindowSize(window, &w, &h);
	SDL_GetRendererOutputSize(renderer, &pixels_w, &pixels_h);
	presented = {pixels_w, pixels_h};
	int scale = w > 0 && h > 0 ? std::max(1, std::min(pixels_w / w, pixels_h / h)) : 1;
	SDL_Rect to{0, 0, width * scale, height * scale};
	SDL_RenderCopy(renderer, texture, nullptr, &to);
	SDL_RenderPresent(renderer);
}

// Puts the canvas into the window, whatever size the window has now.
void show_canvas()
{
	if (renderer != nullptr) {
		present_canvas();
		return;
	}
	// Asked anew each time: a resize replaces the window's surface.
	SDL_Surface *s = window_surface();
	if (s->w > width || s->h > height)
		SDL_FillRect(
		    s, nullptr, SDL_MapRGB(s->format, background[0], background[1], background[2]));
	SDL_BlitSurface(canvas, nullptr, s, nullptr);
	SDL_UpdateWindowSurface(window);
}

// Decodes rw, which it closes. libpng prints its own line on standard error
// before it gives up, at each try: that line is kept from the user, and its
// reason, better than SDL_image's, goes into why.
SDL_Surface *decode(SDL_RWops *rw, std::string &why)
{
	char *said = nullptr;
	std::size_t length = 0;
	std::FILE *quiet = open_memstream(&said, &length);
	std::FILE *was = stderr;
	if (quiet != nullptr)
		stderr = quiet;
	SDL_Surface *image = IMG_LoadTyped_RW(rw, 1, "PNG");
	stderr = was;
	if (quiet != nullptr)
		std::fclose(quiet);
	if (image == nullptr) {
		why = IMG_GetError();
		std::string text = said != nullptr ? said : "";
		constexpr std::string_view mark = "libpng error: ";
		if (auto at = text.rfind(mark); at != std::string::npos) {
			auto end = text.find_first_of("\r\n", at);
			why = text.substr(at + mark.size(), end - at - mark.size());
		}
	}
	std::free(said);
	return image;
}

// The file at path, opened for reading if it is a regular file holding a
// PNG image that fits in the window, put back at its start; else null, with
// why. The size is read from the image's header: a decoder would take the
// memory for any size the header claims before it looks further.
std::FILE *open_image(const char *path, std::string &why)
{
	// Without blocking: a FIFO or a device could hold the open forever.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		why = std::strerror(errno);
		return nullptr;
	}
	struct stat st {};
	unsigned char head[24];
	constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	if (fstat(fd, &st) == -1)
		why = std::strerror(errno);
	else if (!S_ISREG(st.st_mode))
		why = "not a regular file";
	else if (pread(fd, head, sizeof head, 0) != sizeof head ||
	    std::memcmp(head, signature, sizeof signature) != 0 ||
	    std::memcmp(head + 12, "IHDR", 4) != 0)
		why = "not a PNG image";
	else {
		auto big_endian = [](const unsigned char *p) {
			return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
			    std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
		};
		std::uint32_t w = big_endian(head + 16);
		std::uint32_t h = big_endian(head + 20);
		if (w > width || h > height)
			why = "image of " + std::to_string(w) + "x" + std::to_string(h) +
			    " pixels, larger than the window";
		else if (std::FILE *f = fdopen(fd, "rb"); f == nullptr)
			why = std::strerror(errno);
		else
			return f;
	}
	close(fd);
	return nullptr;
}

// The image at path, or null after saying why, once per path: callers draw
// the same images again and again and need not look at the result.
SDL_Surface *load(const char *path)
{
	static std::set<std::string> reported;
	SDL_Surface *image = nullptr;
	std::string why;
	// Opened here: SDL's own opening does not tell why it failed.
	std::FILE *f = open_image(path, why);
	SDL_RWops *rw = f != nullptr ? SDL_RWFromFP(f, SDL_TRUE) : nullptr;
	if (rw != nullptr)
		image = decode(rw, why);
	else if (f != nullptr) {
		std::fclose(f);
		why = SDL_GetError();
	}
	if (image == nullptr && reported.insert(path).second)
		report(std::string("cannot read ") + path, why.c_str());
	return image;
}

// True for a click to report; ends the program when the window is closed.
bool handle(const SDL_Event &e)
{
	switch (e.type) {
	case SDL_QUIT: // only from the window's close, signals being left alone
		std::exit(0);
	case SDL_KEYDOWN: // the keys that close a window, as its close does
		if (e.key.keysym.sym == SDLK_ESCAPE ||
		    (e.key.keysym.sym == SDLK_q && (e.key.keysym.mod & KMOD_CTRL) != 0))
			std::exit(0);
		return false;
	case SDL_WINDOWEVENT:
		// A change of focus redraws the frame that libdecor draws on
		// Wayland: it shows once the window's own surface is drawn anew.
		if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
		    e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
		    e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
		    e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
			show_canvas();
		return false;
	case SDL_MOUSEBUTTONDOWN:
		if (e.button.button != SDL_BUTTON_LEFT)
			return false;
		_X = e.button.x;
		_Y = e.button.y;
		return true;
	default:
		return false;
	}
}

// Handles every event the display has sent so far; true at the first
// click, which leaves those after it queued. Not SDL_PollEvent: once it has
// handed out a click, it ends at the marker that closes its last read of the
// display, without reading again, and clicks sent meanwhile stay pending.
bool take_click()
{
	SDL_PumpEvents();
	if (renderer != nullptr) {
		SDL_Point now{};
		SDL_GetRendererOutputSize(renderer, &now.x, &now.y);
		if (now.x != presented.x || now.y != presented.y)
			show_canvas();
	}
	SDL_Event e;
	while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1)
		if (handle(e))
			return true;
	return false;
}

}

int ChargerImage(char *path, int x, int y, int sx, int sy, int w, int h)
{
	if (window == nullptr)
		open_window();
	SDL_Rect to{x, y, w, h};
	SDL_Surface *image = load(path);
	if (image == nullptr) {
		// Black rather than what was there: an old picture would lie.
		SDL_FillRect(canvas, &to, SDL_MapRGB(canvas->format, 0, 0, 0));
		show_canvas();
		return -1;
	}
	SDL_Rect from{sx, sy, w, h};
	int r = SDL_BlitSurface(image, &from, canvas, &to);
	SDL_FreeSurface(image);
	show_canvas();
	return r == 0 ? 0 : -1;
}

int SourisCliquee(void)
{
	if (window == nullptr)
		open_window();
	// Only a caller that found no click last time is waiting for one. Any
	// other may be throwing away the clicks made before it called: a wait
	// there would throw away a click made after.
	bool waiting = found_none;
	found_none = false;
	if (take_click())
		return 1;
	// None pending: wait a little for an event, without taking it.
	if (waiting && SDL_WaitEventTimeout(nullptr, wait_ms) && take_click())
		return 1;
	found_none = true;
	return 0;
}
