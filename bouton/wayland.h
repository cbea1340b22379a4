// The window on a Wayland display, drawn by the CPU into shared memory:
// no GL renderer and none of its threads. Inside the window library only.

#ifndef BOUTON_WAYLAND_H
#define BOUTON_WAYLAND_H

#include <SDL_surface.h>

#include <string>

namespace wayland {

// What a key asks of the buttons, whatever the display.
enum class Key { none, next, previous, left, right, up, down, choose, close };

// A left click at (x, y) of the window, or a key pressed.
struct Input {
	bool click;
	int x;
	int y;
	Key key;
};

// Opens a window titled title on the display that WAYLAND_DISPLAY names,
// for pictures of w by h pixels; false, with why, when it cannot connect.
// A failure past the connection ends the program.
// lost is called, and must not return, when the display goes.
bool open(const char *title, int w, int h, void (*lost)(), std::string &why);

// Shows picture, kept until the next call, at the window's top-left on
// the ground, at the output's scale. It is drawn again whenever the
// compositor needs it.
void show(const SDL_Surface *picture, Uint32 ground);

// Reads what the display has sent, waiting for it up to ms milliseconds
// if nothing is queued; true if an input is queued then. A lost display or
// a closed window ends the program.
bool read(int ms);

// The first input queued, taken off the queue; false if none is.
bool next(Input &input);

}

#endif
