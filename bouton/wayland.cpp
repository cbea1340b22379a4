// A Wayland client of the window library's own: SDL has no shared-memory
// framebuffer there, and would draw through GL, which on most machines
// without a GPU is a software renderer of many threads and megabytes.
// libdecor makes the toplevel and draws its title bar, as it does for SDL.

#include "wayland.h"

#include <libdecor.h>
#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <wayland-cursor.h>
#include <xkbcommon/xkbcommon.h>

#include <err.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace wayland {

namespace {

wl_display *display;
void (*when_lost)();
wl_compositor *compositor;
wl_shm *shm;
wl_seat *seat;
wl_pointer *pointer;
wl_keyboard *keyboard;
wl_surface *surface;
libdecor *decor;
libdecor_frame *frame;

// Each output's scale, and those the window is on: its pixels go at the
// largest, as sharp as that output can show them.
std::map<wl_output *, int> outputs;
std::set<wl_output *> entered;
int scale = 1;

// The window's size, as the compositor last agreed it, and the one it
// keeps when the compositor leaves the choice to us.
int size_w;
int size_h;
int floating_w;
int floating_h;
bool configured;

const SDL_Surface *picture;
Uint32 ground;

// Two buffers: one the compositor may still read, one to draw in.
struct Buffer {
	wl_buffer *buffer = nullptr;
	SDL_Surface *pixels = nullptr;
	bool busy = false;
};
std::array<Buffer, 2> buffers;
// A picture waits for a buffer the compositor gives back.
bool pending;

std::deque<Input> inputs;

xkb_context *keys;
xkb_keymap *keymap;
xkb_state *key_state;
// Wayland leaves a held key's repeats to the client: a key that moves the
// focus moves it on at the rate the compositor gives, while held.
int repeat_timer = -1;
int repeat_rate;
int repeat_delay;
uint32_t repeat_code;
Key repeated = Key::none;

wl_surface *cursor_surface;
wl_cursor_theme *cursor_theme;
bool pointer_inside;
int pointer_x;
int pointer_y;

[[noreturn]] void lost()
{
	when_lost();
	std::abort(); // when_lost does not return
}

[[noreturn]] void fail(const char *what, const char *why)
{
	warnx("%s: %s", what, why);
	std::exit(1);
}

void flush()
{
	while (wl_display_flush(display) == -1) {
		if (errno != EAGAIN)
			lost();
		pollfd p{wl_display_get_fd(display), POLLOUT, 0};
		if (poll(&p, 1, -1) == -1 && errno != EINTR)
			lost();
	}
}

void drop(Buffer &b)
{
	if (b.buffer != nullptr)
		wl_buffer_destroy(b.buffer);
	if (b.pixels != nullptr) {
		munmap(b.pixels->pixels, static_cast<std::size_t>(b.pixels->pitch) * b.pixels->h);
		SDL_FreeSurface(b.pixels);
	}
	b = Buffer{};
}

void draw();

void released(void *data, wl_buffer * /*buffer*/)
{
	static_cast<Buffer *>(data)->busy = false;
	if (pending)
		draw();
}

const wl_buffer_listener buffer_listener{released};

// A buffer of w by h pixels in memory shared with the compositor.
bool make(Buffer &b, int w, int h)
{
	const int stride = w * 4;
	const auto size = static_cast<std::size_t>(stride) * h;
	int fd = memfd_create("bouton-window", MFD_CLOEXEC);
	if (fd == -1)
		return false;
	void *data = MAP_FAILED;
	if (ftruncate(fd, static_cast<off_t>(size)) == 0)
		data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (data == MAP_FAILED) {
		close(fd);
		return false;
	}
	b.pixels =
	    SDL_CreateRGBSurfaceWithFormatFrom(data, w, h, 32, stride, SDL_PIXELFORMAT_XRGB8888);
	if (b.pixels == nullptr) {
		munmap(data, size);
		close(fd);
		return false;
	}
	wl_shm_pool *pool = wl_shm_create_pool(shm, fd, static_cast<int>(size));
	b.buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
	wl_shm_pool_destroy(pool);
	close(fd);
	wl_buffer_add_listener(b.buffer, &buffer_listener, &b);
	return true;
}

// Draws the picture into a free buffer at the window's size and scale,
// or waits for one to be free.
void draw()
{
	if (!configured || picture == nullptr)
		return;
	auto *free = std::ranges::find_if(buffers, [](const Buffer &b) { return !b.busy; });
	if (free == buffers.end()) {
		pending = true;
		return;
	}
	pending = false;
	const int w = size_w * scale;
	const int h = size_h * scale;
	if (free->pixels == nullptr || free->pixels->w != w || free->pixels->h != h) {
		drop(*free);
		if (!make(*free, w, h))
			fail("cannot draw in the window", std::strerror(errno));
	}
	SDL_Surface *to = free->pixels;
	// The ground beside and below the picture; the picture over the rest.
	const int pw = picture->w * scale;
	const int ph = picture->h * scale;
	const SDL_Rect right{pw, 0, std::max(0, w - pw), h};
	const SDL_Rect below{0, ph, std::min(w, pw), std::max(0, h - ph)};
	SDL_FillRect(to, &right, ground);
	SDL_FillRect(to, &below, ground);
	auto *from = const_cast<SDL_Surface *>(picture); // SDL's blits take no const
	SDL_Rect place{0, 0, pw, ph};
	if (scale == 1)
		SDL_BlitSurface(from, nullptr, to, &place);
	else
		SDL_BlitScaled(from, nullptr, to, &place);
	wl_surface_set_buffer_scale(surface, scale);
	wl_surface_attach(surface, free->buffer, 0, 0);
	wl_surface_damage_buffer(surface, 0, 0, w, h);
	wl_surface_commit(surface);
	free->busy = true;
	flush();
}

void rescale()
{
	int now = 1;
	for (const auto &[output, s] : outputs)
		if (entered.empty() || entered.contains(output))
			now = std::max(now, s);
	if (now != scale) {
		scale = now;
		draw();
	}
}

void output_geometry(void * /*data*/, wl_output * /*output*/, int32_t /*x*/, int32_t /*y*/,
    int32_t /*width_mm*/, int32_t /*height_mm*/, int32_t /*subpixel*/, const char * /*make*/,
    const char * /*model*/, int32_t /*transform*/)
{
}

void output_mode(void * /*data*/, wl_output * /*output*/, uint32_t /*flags*/, int32_t /*width*/,
    int32_t /*height*/, int32_t /*refresh*/)
{
}

void output_done(void * /*data*/, wl_output * /*output*/)
{
	rescale();
}

void output_scale(void * /*data*/, wl_output *output, int32_t factor)
{
	outputs[output] = std::max(1, factor);
}

// Filled in by name: the listeners of later versions have more members.
const wl_output_listener output_listener = [] {
	wl_output_listener l{};
	l.geometry = output_geometry;
	l.mode = output_mode;
	l.done = output_done;
	l.scale = output_scale;
	return l;
}();

void surface_enter(void * /*data*/, wl_surface * /*surface*/, wl_output *output)
{
	entered.insert(output);
	rescale();
}

void surface_leave(void * /*data*/, wl_surface * /*surface*/, wl_output *output)
{
	entered.erase(output);
	rescale();
}

const wl_surface_listener surface_listener{surface_enter, surface_leave};

void set_cursor(uint32_t serial)
{
	if (cursor_theme == nullptr) {
		const char *size = std::getenv("XCURSOR_SIZE");
		int side = size != nullptr && std::atoi(size) > 0 ? std::atoi(size) : 24;
		cursor_theme =
		    wl_cursor_theme_load(std::getenv("XCURSOR_THEME"), side * scale, shm);
		cursor_surface = wl_compositor_create_surface(compositor);
	}
	wl_cursor *cursor = cursor_theme != nullptr
	    ? wl_cursor_theme_get_cursor(cursor_theme, "left_ptr")
	    : nullptr;
	if (cursor == nullptr || cursor->image_count == 0)
		return; // the compositor's own cursor stays
	wl_cursor_image *image = cursor->images[0];
	wl_surface_set_buffer_scale(cursor_surface, scale);
	wl_surface_attach(cursor_surface, wl_cursor_image_get_buffer(image), 0, 0);
	wl_surface_damage(cursor_surface, 0, 0, INT32_MAX, INT32_MAX);
	wl_surface_commit(cursor_surface);
	wl_pointer_set_cursor(pointer, serial, cursor_surface,
	    static_cast<int32_t>(image->hotspot_x) / scale,
	    static_cast<int32_t>(image->hotspot_y) / scale);
}

void pointer_enter(void * /*data*/, wl_pointer * /*pointer*/, uint32_t serial, wl_surface *on,
    wl_fixed_t x, wl_fixed_t y)
{
	// The frame's own surfaces are libdecor's.
	pointer_inside = on == surface;
	pointer_x = wl_fixed_to_int(x);
	pointer_y = wl_fixed_to_int(y);
	if (pointer_inside)
		set_cursor(serial);
}

void pointer_leave(void * /*data*/, wl_pointer * /*pointer*/, uint32_t /*serial*/, wl_surface *on)
{
	if (on == surface)
		pointer_inside = false;
}

void pointer_motion(
    void * /*data*/, wl_pointer * /*pointer*/, uint32_t /*time*/, wl_fixed_t x, wl_fixed_t y)
{
	pointer_x = wl_fixed_to_int(x);
	pointer_y = wl_fixed_to_int(y);
}

void pointer_button(void * /*data*/, wl_pointer * /*pointer*/, uint32_t /*serial*/,
    uint32_t /*time*/, uint32_t button, uint32_t state)
{
	if (pointer_inside && button == BTN_LEFT && state == WL_POINTER_BUTTON_STATE_PRESSED)
		inputs.push_back({true, pointer_x, pointer_y, Key::none});
}

void pointer_axis(void * /*data*/, wl_pointer * /*pointer*/, uint32_t /*time*/, uint32_t /*axis*/,
    wl_fixed_t /*value*/)
{
}

const wl_pointer_listener pointer_listener = [] {
	wl_pointer_listener l{};
	l.enter = pointer_enter;
	l.leave = pointer_leave;
	l.motion = pointer_motion;
	l.button = pointer_button;
	l.axis = pointer_axis;
	return l;
}();

void keyboard_keymap(
    void * /*data*/, wl_keyboard * /*keyboard*/, uint32_t format, int32_t fd, uint32_t size)
{
	if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
		close(fd);
		return;
	}
	void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
	close(fd);
	if (text == MAP_FAILED)
		return;
	xkb_keymap *map = xkb_keymap_new_from_buffer(keys, static_cast<const char *>(text),
	    strnlen(static_cast<const char *>(text), size), XKB_KEYMAP_FORMAT_TEXT_V1,
	    XKB_KEYMAP_COMPILE_NO_FLAGS);
	munmap(text, size);
	if (map == nullptr)
		return; // the old keymap, if any, stays
	xkb_state *state = xkb_state_new(map);
	if (state == nullptr) {
		xkb_keymap_unref(map);
		return;
	}
	xkb_state_unref(key_state);
	xkb_keymap_unref(keymap);
	keymap = map;
	key_state = state;
}

void keyboard_enter(void * /*data*/, wl_keyboard * /*keyboard*/, uint32_t /*serial*/,
    wl_surface * /*surface*/, wl_array * /*keys*/)
{
}

// Starts the repeats of key, or stops them if it is Key::none.
void repeat(Key key, uint32_t code)
{
	repeated = key;
	repeat_code = code;
	itimerspec when{};
	if (key != Key::none && repeat_rate > 0) {
		auto ms = [](long n) { return timespec{n / 1000, n % 1000 * 1000000}; };
		when.it_value = ms(std::max(1, repeat_delay));
		when.it_interval = ms(std::max(1, 1000 / repeat_rate));
	}
	if (repeat_timer != -1)
		timerfd_settime(repeat_timer, 0, &when, nullptr);
}

void keyboard_leave(
    void * /*data*/, wl_keyboard * /*keyboard*/, uint32_t /*serial*/, wl_surface * /*surface*/)
{
	repeat(Key::none, 0);
}

bool active(const char *modifier)
{
	return xkb_state_mod_name_is_active(key_state, modifier, XKB_STATE_MODS_EFFECTIVE) > 0;
}

Key key_of(xkb_keysym_t sym)
{
	switch (sym) {
	case XKB_KEY_Escape:
		return Key::close;
	case XKB_KEY_q:
	case XKB_KEY_Q:
		return active(XKB_MOD_NAME_CTRL) ? Key::close : Key::none;
	case XKB_KEY_Tab:
		return active(XKB_MOD_NAME_SHIFT) ? Key::previous : Key::next;
	case XKB_KEY_ISO_Left_Tab:
		return Key::previous;
	case XKB_KEY_Left:
		return Key::left;
	case XKB_KEY_Right:
		return Key::right;
	case XKB_KEY_Up:
		return Key::up;
	case XKB_KEY_Down:
		return Key::down;
	case XKB_KEY_Return:
	case XKB_KEY_KP_Enter:
	case XKB_KEY_space:
		return Key::choose;
	default:
		return Key::none;
	}
}

// Keys are not repeated here: one held down chooses once.
void keyboard_key(void * /*data*/, wl_keyboard * /*keyboard*/, uint32_t /*serial*/,
    uint32_t /*time*/, uint32_t key, uint32_t state)
{
	if (state != WL_KEYBOARD_KEY_STATE_PRESSED) {
		if (key == repeat_code)
			repeat(Key::none, 0);
		return;
	}
	if (key_state == nullptr)
		return;
	// The keymap's codes are evdev's, 8 higher.
	Key k = key_of(xkb_state_key_get_one_sym(key_state, key + 8));
	if (k != Key::none)
		inputs.push_back({false, 0, 0, k});
	// A key held down chooses or closes once.
	const bool moves = k != Key::none && k != Key::choose && k != Key::close;
	repeat(moves ? k : Key::none, key);
}

void keyboard_modifiers(void * /*data*/, wl_keyboard * /*keyboard*/, uint32_t /*serial*/,
    uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group)
{
	if (key_state != nullptr)
		xkb_state_update_mask(key_state, depressed, latched, locked, 0, 0, group);
}

void keyboard_repeat(void * /*data*/, wl_keyboard * /*keyboard*/, int32_t rate, int32_t delay)
{
	repeat_rate = std::min(rate, 1000);
	repeat_delay = delay;
}

const wl_keyboard_listener keyboard_listener{keyboard_keymap, keyboard_enter, keyboard_leave,
    keyboard_key, keyboard_modifiers, keyboard_repeat};

void seat_capabilities(void * /*data*/, wl_seat *s, uint32_t caps)
{
	if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && pointer == nullptr) {
		pointer = wl_seat_get_pointer(s);
		wl_pointer_add_listener(pointer, &pointer_listener, nullptr);
	} else if ((caps & WL_SEAT_CAPABILITY_POINTER) == 0 && pointer != nullptr) {
		wl_pointer_release(pointer);
		pointer = nullptr;
		pointer_inside = false;
	}
	if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && keyboard == nullptr) {
		keyboard = wl_seat_get_keyboard(s);
		wl_keyboard_add_listener(keyboard, &keyboard_listener, nullptr);
	} else if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) == 0 && keyboard != nullptr) {
		wl_keyboard_release(keyboard);
		keyboard = nullptr;
	}
}

void seat_name(void * /*data*/, wl_seat * /*seat*/, const char * /*name*/)
{
}

const wl_seat_listener seat_listener{seat_capabilities, seat_name};

void global(
    void * /*data*/, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
	auto bind = [&](const wl_interface *kind, uint32_t most) {
		return wl_registry_bind(registry, name, kind, std::min(version, most));
	};
	if (std::strcmp(interface, wl_compositor_interface.name) == 0 && version >= 4)
		compositor = static_cast<wl_compositor *>(bind(&wl_compositor_interface, 4));
	else if (std::strcmp(interface, wl_shm_interface.name) == 0)
		shm = static_cast<wl_shm *>(bind(&wl_shm_interface, 1));
	else if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr &&
	    version >= 4) {
		// The first seat: a desktop has one.
		seat = static_cast<wl_seat *>(bind(&wl_seat_interface, 4));
		wl_seat_add_listener(seat, &seat_listener, nullptr);
	} else if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 2) {
		auto *output = static_cast<wl_output *>(bind(&wl_output_interface, 2));
		outputs[output] = 1;
		wl_output_add_listener(output, &output_listener, nullptr);
	}
}

void global_remove(void * /*data*/, wl_registry * /*registry*/, uint32_t /*name*/)
{
}

const wl_registry_listener registry_listener{global, global_remove};

void decor_error(libdecor * /*context*/, libdecor_error /*error*/, const char *message)
{
	fail("cannot open a window", message);
}

libdecor_interface decor_interface = [] {
	libdecor_interface l{};
	l.error = decor_error;
	return l;
}();

void configure(libdecor_frame *f, libdecor_configuration *configuration, void * /*data*/)
{
	int w = 0;
	int h = 0;
	if (!libdecor_configuration_get_content_size(configuration, f, &w, &h) || w <= 0 ||
	    h <= 0) {
		w = floating_w;
		h = floating_h;
	}
	libdecor_state *state = libdecor_state_new(w, h);
	libdecor_frame_commit(f, state, configuration);
	libdecor_state_free(state);
	if (libdecor_frame_is_floating(f)) {
		floating_w = w;
		floating_h = h;
	}
	// A new size in either direction takes new buffers.
	if (w != size_w || h != size_h) {
		size_w = w;
		size_h = h;
	}
	configured = true;
	// Drawn even at the same size: the frame's change shows with it.
	draw();
}

void frame_close(libdecor_frame * /*frame*/, void * /*data*/)
{
	std::exit(0);
}

void frame_commit(libdecor_frame * /*frame*/, void * /*data*/)
{
	wl_surface_commit(surface);
}

void dismiss_popup(libdecor_frame * /*frame*/, const char * /*seat_name*/, void * /*data*/)
{
}

libdecor_frame_interface frame_interface = [] {
	libdecor_frame_interface l{};
	l.configure = configure;
	l.close = frame_close;
	l.commit = frame_commit;
	l.dismiss_popup = dismiss_popup;
	return l;
}();

// Handles what is queued, and reads and handles what the display sent,
// waiting up to ms milliseconds (without end if negative) for it.
void dispatch(int ms)
{
	while (wl_display_prepare_read(display) != 0)
		if (wl_display_dispatch_pending(display) == -1)
			lost();
	flush();
	pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {repeat_timer, POLLIN, 0}};
	int ready = poll(p, repeat_timer != -1 ? 2 : 1, ms);
	if (ready > 0 && (p[0].revents & POLLIN) != 0) {
		if (wl_display_read_events(display) == -1)
			lost();
	} else {
		wl_display_cancel_read(display);
		if ((ready == -1 && errno != EINTR) || (ready > 0 && p[0].revents != 0))
			lost();
	}
	uint64_t times = 0;
	if (ready > 0 && (p[1].revents & POLLIN) != 0 &&
	    ::read(repeat_timer, &times, sizeof times) == sizeof times && repeated != Key::none)
		// Those a slow caller missed are not made up for.
		inputs.push_back({false, 0, 0, repeated});
	if (wl_display_dispatch_pending(display) == -1)
		lost();
}

void roundtrip()
{
	if (wl_display_roundtrip(display) == -1)
		lost();
}

}

bool open(const char *title, int w, int h, void (*on_lost)(), std::string &why)
{
	display = wl_display_connect(nullptr);
	if (display == nullptr) {
		const char *name = std::getenv("WAYLAND_DISPLAY");
		why = std::string("cannot connect to WAYLAND_DISPLAY=") +
		    (name != nullptr && *name != '\0' ? name : "wayland-0");
		return false;
	}
	when_lost = on_lost;
	floating_w = w;
	floating_h = h;
	repeat_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
	keys = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
	if (keys == nullptr)
		fail("cannot read the keyboard", "no keyboard context");
	wl_registry *registry = wl_display_get_registry(display);
	wl_registry_add_listener(registry, &registry_listener, nullptr);
	// The globals, then what each says of itself.
	roundtrip();
	roundtrip();
	if (compositor == nullptr || shm == nullptr)
		fail("cannot open a window", "the compositor offers no shared-memory surface");
	surface = wl_compositor_create_surface(compositor);
	wl_surface_add_listener(surface, &surface_listener, nullptr);
	rescale();
	decor = libdecor_new(display, &decor_interface);
	if (decor == nullptr)
		fail("cannot open a window", "libdecor cannot start");
	frame = libdecor_decorate(decor, surface, &frame_interface, nullptr);
	if (frame == nullptr)
		fail("cannot open a window", "libdecor gives it no frame");
	libdecor_frame_set_title(frame, title);
	libdecor_frame_set_app_id(frame, title);
	libdecor_frame_map(frame);
	while (!configured)
		dispatch(-1);
	return true;
}

void show(const SDL_Surface *p, Uint32 g)
{
	picture = p;
	ground = g;
	draw();
}

bool read(int ms)
{
	if (ms > 0 && !inputs.empty())
		return true;
	dispatch(ms);
	return !inputs.empty();
}

bool next(Input &input)
{
	if (inputs.empty())
		return false;
	input = inputs.front();
	inputs.pop_front();
	return true;
}

}
