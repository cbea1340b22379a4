// The graphics library: one window, opened on first use, that behaves as a
// desktop program's does; SDL2's on X, and on Wayland our own client's
// (wayland.cpp), SDL2's surfaces and blitter serving both.

#include "graph.h"
#include "wayland.h"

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
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

int _X, _Y;

namespace {

constexpr int width = 450;
constexpr int height = 450;
// How long SourisCliquee sleeps for an event when the caller waits for a
// click: the caller polls in a tight loop and sleeps there, yet one that
// does other work between its calls still gets its answer each second.
constexpr int wait_ms = 1000;
// Behind the images, so that a square drawn black still shows.
constexpr Uint8 background[] = {0x40, 0x48, 0x50};

// On X, SDL's window; on Wayland, our own, and SDL's video is not started.
SDL_Window *window;
bool native;
// What the window shows, kept here: the window's own pixels are lost when
// it is resized, and the X server keeps nothing of a covered window.
SDL_Surface *canvas;
// The canvas with the keyboard's focus drawn on it: what the window shows.
SDL_Surface *shown;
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

Uint32 ground(const SDL_Surface *s)
{
	return SDL_MapRGB(s->format, background[0], background[1], background[2]);
}

// The squares drawn so far, in reading order: the keyboard moves a focus
// among them, and chooses one as a click in its middle would.
std::vector<SDL_Rect> targets;
std::size_t focus; // into targets, once there is one

bool same(const SDL_Rect &a, const SDL_Rect &b)
{
	return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

void add_target(const SDL_Rect &r)
{
	if (std::ranges::any_of(targets, [&](const SDL_Rect &t) { return same(t, r); }))
		return;
	SDL_Rect focused = targets.empty() ? r : targets[focus];
	targets.push_back(r);
	std::ranges::sort(targets, [](const SDL_Rect &a, const SDL_Rect &b) {
		return a.y != b.y ? a.y < b.y : a.x < b.x;
	});
	focus = static_cast<std::size_t>(std::ranges::find_if(targets, [&](const SDL_Rect &t) {
		return same(t, focused);
	}) - targets.begin());
}

// A ring around the focused square, on the ground beside it: it shows
// whatever the image, and leaves the image as drawn.
void draw_focus(SDL_Surface *s)
{
	if (targets.empty())
		return;
	constexpr int gap = 3;
	constexpr int ring = 3;
	const SDL_Rect &t = targets[focus];
	const int out = gap + ring;
	const Uint32 colour = SDL_MapRGB(s->format, 0xff, 0xff, 0xff);
	const SDL_Rect sides[] = {
	    {t.x - out, t.y - out, t.w + 2 * out, ring},
	    {t.x - out, t.y + t.h + gap, t.w + 2 * out, ring},
	    {t.x - out, t.y - gap, ring, t.h + 2 * gap},
	    {t.x + t.w + gap, t.y - gap, ring, t.h + 2 * gap},
	};
	for (const SDL_Rect &side : sides)
		SDL_FillRect(s, &side, colour);
}

// The square nearest to the focused one in the direction (dx, dy), or the
// focused one if none lies that way.
std::size_t toward(int dx, int dy)
{
	const SDL_Rect &from = targets[focus];
	std::size_t best = focus;
	long best_score = 0;
	for (std::size_t i = 0; i < targets.size(); i++) {
		const SDL_Rect &t = targets[i];
		long x = (t.x + t.w / 2L) - (from.x + from.w / 2L);
		long y = (t.y + t.h / 2L) - (from.y + from.h / 2L);
		long along = x * dx + y * dy;
		long across = std::abs(x * dy - y * dx);
		long score = along + 2 * across;
		if (along > 0 && (best == focus || score < best_score)) {
			best = i;
			best_score = score;
		}
	}
	return best;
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

// The drivers to try, in SDL's order: those that show a window, unless
// the user chose some.
std::vector<std::string> drivers_to_try()
{
	std::vector<std::string> drivers;
	if (const char *value = std::getenv("SDL_VIDEODRIVER");
	    value != nullptr && *value != '\0') {
		const std::string_view chosen = value;
		for (std::size_t at = 0; at <= chosen.size();) {
			std::size_t end = std::min(chosen.find(',', at), chosen.size());
			drivers.emplace_back(chosen.substr(at, end - at));
			at = end + 1;
		}
		return drivers;
	}
	for (int i = 0; i < SDL_GetNumVideoDrivers(); i++) {
		const char *name = SDL_GetVideoDriver(i);
		if (shows_nothing(name))
			continue;
		// Every Wayland session sets it; without it the Wayland library
		// only guesses, and may add a line of its own to our message.
		if (SDL_strcasecmp(name, "wayland") == 0 && unset("WAYLAND_DISPLAY"))
			continue;
		drivers.emplace_back(name);
	}
	return drivers;
}

// Whether SDL's driver is Wayland's, which is ours.
bool ours(const std::string &driver)
{
	return SDL_strcasecmp(driver.c_str(), "wayland") == 0;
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

// Where the window is shown, for the message that tells it is gone.
std::string display_name;

[[noreturn]] void display_lost()
{
	report("lost the display", ("the connection to " + display_name + " is broken").c_str());
	// Not exit(): what runs at exit would talk to the display again.
	std::fflush(nullptr);
	_exit(1);
}

// Xlib ends the program in its own words when the X server goes away,
// unless the program says its own: the same one line as every failure.
void tell_when_x_goes()
{
	void *xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
	if (xlib == nullptr)
		return;
	using handler = int (*)(Display *);
	using set_handler = handler (*)(handler);
	if (auto set = reinterpret_cast<set_handler>(dlsym(xlib, "XSetIOErrorHandler")))
		set([](Display *) -> int { display_lost(); });
	// Kept loaded: SDL holds it too.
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

// Opens SDL's window with driver; false, with why, if SDL cannot start it.
bool open_sdl_window(const std::string &driver, std::string &why)
{
	// Images are copied, never scaled: the X server's own pixels do,
	// without the threads of a GPU or software renderer.
	SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
	// SIGINT and SIGTERM end the program as they end any other, not
	// through a quit event that would end it with status 0.
	SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
	// The click that brings the window to the front is a click too.
	SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
	SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver.c_str(), SDL_HINT_OVERRIDE);
	if (SDL_Init(SDL_INIT_VIDEO) != 0) {
		why = SDL_GetError();
		return false;
	}
	window = SDL_CreateWindow(program_invocation_short_name, SDL_WINDOWPOS_UNDEFINED,
	    SDL_WINDOWPOS_UNDEFINED, width, height, SDL_WINDOW_HIDDEN);
	if (window == nullptr)
		fail("cannot open a window");
	let_window_manager_place();
	SDL_SysWMinfo info;
	SDL_VERSION(&info.version);
	if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
		display_name = std::string("DISPLAY=") + DisplayString(info.info.x11.display);
		tell_when_x_goes();
	}
	set_icon();
	SDL_ShowWindow(window);
	return true;
}

void open_window()
{
	// The first driver that opens a window, as SDL would choose; our own
	// client where SDL would choose Wayland.
	const std::vector<std::string> drivers = drivers_to_try();
	const bool chosen = !unset("SDL_VIDEODRIVER");
	bool opened = false;
	std::string why = "no video driver named";
	for (const std::string &driver : drivers) {
		if (ours(driver)) {
			display_name = "the Wayland display";
			opened = native = wayland::open(
			    program_invocation_short_name, width, height, display_lost, why);
		} else
			opened = open_sdl_window(driver, why);
		if (opened)
			break;
	}
	if (!opened) {
		if (chosen)
			fail("cannot start the display", why.c_str());
		no_display();
	}
	if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0)
		fail("cannot read PNG images");
	// The window's format, so that showing the canvas is a plain copy.
	const Uint32 format =
	    native ? Uint32{SDL_PIXELFORMAT_XRGB8888} : window_surface()->format->format;
	canvas = SDL_CreateRGBSurfaceWithFormat(0, width, height, SDL_BITSPERPIXEL(format), format);
	if (canvas == nullptr)
		fail("cannot keep the window's picture");
	SDL_SetSurfaceBlendMode(canvas, SDL_BLENDMODE_NONE);
	SDL_FillRect(canvas, nullptr, ground(canvas));
	shown = SDL_CreateRGBSurfaceWithFormat(0, width, height, SDL_BITSPERPIXEL(format), format);
	if (shown == nullptr)
		fail("cannot keep the window's picture");
	SDL_SetSurfaceBlendMode(shown, SDL_BLENDMODE_NONE);
}

// Puts the canvas into the window, whatever size the window has now.
void show_canvas()
{
	SDL_BlitSurface(canvas, nullptr, shown, nullptr);
	draw_focus(shown);
	if (native) {
		wayland::show(shown, ground(shown));
		return;
	}
	// Asked anew each time: a resize replaces the window's surface.
	SDL_Surface *s = window_surface();
	if (s->w > width || s->h > height)
		SDL_FillRect(s, nullptr, ground(s));
	SDL_BlitSurface(shown, nullptr, s, nullptr);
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

std::uint32_t big_endian(const unsigned char *p)
{
	return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
	    std::uint32_t{p[3]};
}

std::uint32_t crc32(const unsigned char *p, std::size_t n)
{
	std::uint32_t c = 0xffffffff;
	for (std::size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = c >> 1 ^ (0xedb88320U & (0U - (c & 1U)));
	}
	return ~c;
}

// Reads fd until end of file or until bytes holds limit bytes; false on an
// error, with why.
bool read_up_to(int fd, std::vector<unsigned char> &bytes, std::size_t limit, std::string &why)
{
	while (bytes.size() < limit) {
		std::size_t had = bytes.size();
		bytes.resize(std::min(limit, std::max(had * 2, std::size_t{4096})));
		ssize_t n = read(fd, bytes.data() + had, bytes.size() - had);
		if (n < 0 && errno == EINTR)
			n = 0;
		if (n < 0) {
			why = std::strerror(errno);
			return false;
		}
		bytes.resize(had + static_cast<std::size_t>(n));
		if (n == 0)
			break;
	}
	return true;
}

constexpr std::size_t signature_size = 8;
// The signature, then the header chunk: length, type, 13 bytes, checksum.
constexpr std::size_t header_end = signature_size + 8 + 13 + 4;

// Bytes of image data that w by h pixels of this depth and colour type take
// at most, before compression.
std::uint64_t pixel_bytes(std::uint32_t w, std::uint32_t h, unsigned depth, unsigned colour)
{
	unsigned channels = 4;
	switch (colour) {
	case 0: // grey
	case 3: // palette
		channels = 1;
		break;
	case 2: // red, green, blue
		channels = 3;
		break;
	case 4: // grey and alpha
		channels = 2;
		break;
	default:
		break;
	}
	std::uint64_t row = (std::uint64_t{w} * std::min(depth, 16U) * channels + 7) / 8;
	// A filter byte a row, in each of the seven passes of an interlaced image.
	return std::uint64_t{h} * (row + 7);
}

// Why bytes, the start of a file, do not begin a PNG image that fits in
// the window; empty if they do. A decoder would take the memory for any
// size the header claims before it looks further.
std::string check_header(const std::vector<unsigned char> &bytes)
{
	constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	const unsigned char *p = bytes.data();
	if (bytes.size() < signature_size || std::memcmp(p, signature, signature_size) != 0)
		return "not a PNG image";
	if (bytes.size() < header_end)
		return "the file is cut short: it ends within the image's header";
	if (big_endian(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0)
		return "not a PNG image: it does not start with an image header";
	if (crc32(p + 12, 17) != big_endian(p + 29))
		return "the image's header is damaged: its checksum does not match";
	std::uint32_t w = big_endian(p + 16);
	std::uint32_t h = big_endian(p + 20);
	if (w > width || h > height)
		return "image of " + std::to_string(w) + "x" + std::to_string(h) +
		    " pixels, larger than the window";
	return "";
}

// Why the chunks of bytes, a whole PNG file whose header is checked, do not
// make an image; empty if they do.
std::string check_chunks(const std::vector<unsigned char> &bytes)
{
	const unsigned char *p = bytes.data();
	std::size_t size = bytes.size();
	bool data = false;
	for (std::size_t at = header_end; at < size;) {
		if (size - at < 12 || big_endian(p + at) > size - at - 12)
			return "the file is cut short: it ends within a chunk";
		if (std::memcmp(p + at + 4, "IEND", 4) == 0)
			return data ? "" : "the file holds no image data";
		data = data || std::memcmp(p + at + 4, "IDAT", 4) == 0;
		at += 12 + std::size_t{big_endian(p + at)};
	}
	return "the file is cut short: the image's end is missing";
}

// Most bytes a PNG file of these pixels may take: their data, though not
// compressed at all, and room for what else such a file holds.
std::size_t most_bytes(const std::vector<unsigned char> &head)
{
	std::uint64_t need = pixel_bytes(
	    big_endian(head.data() + 16), big_endian(head.data() + 20), head[24], head[25]);
	return static_cast<std::size_t>(2 * need + std::uint64_t{64} * 1024);
}

std::string too_much(const std::vector<unsigned char> &bytes, off_t file_size)
{
	return std::to_string(std::max<std::uint64_t>(bytes.size(), file_size)) +
	    " bytes for an image of " + std::to_string(big_endian(bytes.data() + 16)) + "x" +
	    std::to_string(big_endian(bytes.data() + 20)) +
	    " pixels, far more than its pixels need";
}

// The bytes of the image file at path, read once, if it is a regular file
// holding a PNG image that fits in the window; else empty, with why. st
// tells which file it was.
std::vector<unsigned char> read_image(const char *path, std::string &why, struct stat &st)
{
	std::vector<unsigned char> bytes;
	// Without blocking: a FIFO or a device could hold the open forever.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		why = std::strerror(errno);
		return bytes;
	}
	if (fstat(fd, &st) == -1)
		why = std::strerror(errno);
	else if (!S_ISREG(st.st_mode))
		why = "not a regular file";
	else if (read_up_to(fd, bytes, header_end, why) && (why = check_header(bytes)).empty()) {
		// The decoder spends time on all the data it is given: no more
		// than such pixels can need.
		std::size_t limit = most_bytes(bytes);
		if (read_up_to(fd, bytes, limit + 1, why))
			why = bytes.size() > limit ? too_much(bytes, st.st_size)
						   : check_chunks(bytes);
	}
	close(fd);
	if (!why.empty())
		bytes.clear();
	return bytes;
}

// Whether this is said for the first time: callers draw the same images
// again and again and need not look at the result.
bool first_time(const std::string &said)
{
	static std::set<std::string> told;
	return told.insert(said).second;
}

void tell_once(const std::string &what, const char *why = "")
{
	if (first_time(what + '\n' + why))
		report(what, why);
}

// Images decoded, kept while their file stays the same: a caller draws
// the same few again and again. A few only, whatever the caller draws.
struct Decoded {
	std::string path;
	struct stat file;
	std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> image;
};
std::deque<Decoded> decoded;
constexpr std::size_t most_decoded = 16;

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
	    a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
	    a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void keep(const char *path, const struct stat &file, SDL_Surface *image)
{
	std::erase_if(decoded, [&](const Decoded &d) { return d.path == path; });
	if (decoded.size() == most_decoded)
		decoded.pop_front();
	decoded.push_back({path, file, {image, SDL_FreeSurface}});
}

// The image at path, or null after saying why; it stays ours.
SDL_Surface *load(const char *path)
{
	struct stat file {};
	if (stat(path, &file) == 0)
		for (const Decoded &d : decoded)
			if (d.path == path && same_file(d.file, file))
				return d.image.get();
	std::string why;
	SDL_Surface *image = nullptr;
	std::vector<unsigned char> bytes = read_image(path, why, file);
	if (!bytes.empty()) {
		SDL_RWops *rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
		if (rw != nullptr)
			image = decode(rw, why);
		else
			why = SDL_GetError();
	}
	if (image == nullptr)
		tell_once(std::string("cannot read ") + path, why.c_str());
	else
		keep(path, file, image);
	return image;
}

// The focus moves to the square clicked, as a toolkit's does.
void focus_at(int x, int y)
{
	const SDL_Point p{x, y};
	for (std::size_t i = 0; i < targets.size(); i++)
		if (SDL_PointInRect(&p, &targets[i]) == SDL_TRUE && i != focus) {
			focus = i;
			show_canvas();
			return;
		}
}

using wayland::Key;

// True when the key chooses the focused square, as a click in its middle;
// the other keys of a button toolkit move the focus, or close the window.
bool press(Key k)
{
	if (k == Key::close)
		std::exit(0);
	if (targets.empty())
		return false;
	std::size_t was = focus;
	const std::size_t n = targets.size();
	switch (k) {
	case Key::next:
		focus = (focus + 1) % n;
		break;
	case Key::previous:
		focus = (focus + n - 1) % n;
		break;
	case Key::left:
		focus = toward(-1, 0);
		break;
	case Key::right:
		focus = toward(1, 0);
		break;
	case Key::up:
		focus = toward(0, -1);
		break;
	case Key::down:
		focus = toward(0, 1);
		break;
	case Key::choose:
		_X = targets[focus].x + targets[focus].w / 2;
		_Y = targets[focus].y + targets[focus].h / 2;
		return true;
	default:
		return false;
	}
	if (focus != was)
		show_canvas();
	return false;
}

// What SDL's key asks.
Key key_of(const SDL_KeyboardEvent &k)
{
	switch (k.keysym.sym) {
	case SDLK_ESCAPE:
		return Key::close;
	case SDLK_q:
		return (k.keysym.mod & KMOD_CTRL) != 0 ? Key::close : Key::none;
	case SDLK_TAB:
		return (k.keysym.mod & KMOD_SHIFT) != 0 ? Key::previous : Key::next;
	case SDLK_LEFT:
		return Key::left;
	case SDLK_RIGHT:
		return Key::right;
	case SDLK_UP:
		return Key::up;
	case SDLK_DOWN:
		return Key::down;
	case SDLK_RETURN:
	case SDLK_KP_ENTER:
	case SDLK_SPACE:
		// A key held down chooses once.
		return k.repeat != 0 ? Key::none : Key::choose;
	default:
		return Key::none;
	}
}

// A click at (x, y) to report.
bool clicked(int x, int y)
{
	_X = x;
	_Y = y;
	focus_at(_X, _Y);
	return true;
}

// True for a click to report; ends the program when the window is closed.
bool handle(const SDL_Event &e)
{
	switch (e.type) {
	case SDL_QUIT: // from the window's close, signals being left alone
		std::exit(0);
	case SDL_KEYDOWN:
		return press(key_of(e.key));
	case SDL_WINDOWEVENT:
		if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
		    e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
			show_canvas();
		return false;
	case SDL_MOUSEBUTTONDOWN:
		return e.button.button == SDL_BUTTON_LEFT && clicked(e.button.x, e.button.y);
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
	if (native) {
		wayland::read(0);
		wayland::Input in{};
		while (wayland::next(in))
			if (in.click ? clicked(in.x, in.y) : press(in.key))
				return true;
		return false;
	}
	SDL_PumpEvents();
	SDL_Event e;
	while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1)
		if (handle(e))
			return true;
	return false;
}

// Sleeps until the display sends something, for ms at most; whether it did.
bool wait_for_events(int ms)
{
	return native ? wayland::read(ms) : SDL_WaitEventTimeout(nullptr, ms) != 0;
}

}

int ChargerImage(char *path, int x, int y, int sx, int sy, int w, int h)
{
	if (canvas == nullptr)
		open_window();
	if (path == nullptr) {
		tell_once("cannot draw an image", "no file named");
		return -1;
	}
	const std::string what = std::string("cannot draw ") + path;
	auto pair = [](int a, int b) { return std::to_string(a) + "," + std::to_string(b); };
	if (w <= 0 || h <= 0) {
		tell_once(what,
		    ("a region of " + std::to_string(w) + "x" + std::to_string(h) +
			" pixels is empty")
			.c_str());
		return -1;
	}
	SDL_Rect to{x, y, w, h};
	constexpr SDL_Rect whole{0, 0, width, height};
	SDL_Rect seen{};
	if (SDL_IntersectRect(&to, &whole, &seen) == SDL_FALSE) {
		tell_once(what, ("its place at " + pair(x, y) + " is outside the window").c_str());
		return -1;
	}
	add_target(to);
	SDL_Surface *image = load(path);
	if (image == nullptr) {
		// Black rather than what was there: an old picture would lie.
		SDL_FillRect(canvas, &to, SDL_MapRGB(canvas->format, 0, 0, 0));
		show_canvas();
		return -1;
	}
	SDL_Rect from{sx, sy, w, h};
	const SDL_Rect all{0, 0, image->w, image->h};
	if (SDL_IntersectRect(&from, &all, &seen) == SDL_FALSE) {
		tell_once(what,
		    ("the region at " + pair(sx, sy) + " is outside its image of " +
			std::to_string(image->w) + "x" + std::to_string(image->h) + " pixels")
			.c_str());
		return -1;
	}
	// On the ground alone: what a smaller or transparent image leaves
	// uncovered must not show the picture drawn there before.
	SDL_FillRect(canvas, &to, ground(canvas));
	int r = SDL_BlitSurface(image, &from, canvas, &to);
	show_canvas();
	return r == 0 ? 0 : -1;
}

int SourisCliquee(void)
{
	if (canvas == nullptr)
		open_window();
	// Only a caller that found no click last time is waiting for one. Any
	// other may be throwing away the clicks made before it called: a wait
	// there would throw away a click made after.
	bool waiting = found_none;
	found_none = false;
	if (take_click())
		return 1;
	// None pending: sleep until an event comes, without taking it.
	if (waiting && wait_for_events(wait_ms) && take_click())
		return 1;
	found_none = true;
	return 0;
}
