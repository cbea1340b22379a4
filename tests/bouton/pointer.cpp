/*
 * Sends synthetic mouse and keyboard input to an X server over one connection, which the
 * constructor opens, every method casts back from display_, and the destructor closes. Xlib
 * buffers the requests, so each input method ends with XSync, which returns once the server has
 * processed them. Window ids arrive as decimal text, and std::stoul throws on an empty one.
 */
#include "pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <stdexcept>

Pointer::Pointer(const std::string &display) : display_(XOpenDisplay(display.c_str()))
{
	int event = 0;
	int error = 0;
	int major = 0;
	int minor = 0;
	if (display_ == nullptr)
		throw std::runtime_error("cannot open display " + display);
	if (!XTestQueryExtension(
		static_cast<Display *>(display_), &event, &error, &major, &minor)) {
		// A constructor that throws never gets its destructor run, so the connection is closed
		// here.
		XCloseDisplay(static_cast<Display *>(display_));
		throw std::runtime_error("no XTEST extension on " + display);
	}
}

Pointer::~Pointer()
{
	XCloseDisplay(static_cast<Display *>(display_));
}

void Pointer::click(const std::string &window, int left, int top)
{
	auto *d = static_cast<Display *>(display_);
	XWarpPointer(d, None, std::stoul(window), 0, 0, 0, 0, left, top);
	XTestFakeButtonEvent(d, 1, True, CurrentTime);
	XTestFakeButtonEvent(d, 1, False, CurrentTime);
	XSync(d, False);
}

void Pointer::keys(const std::vector<std::string> &names)
{
	auto *d = static_cast<Display *>(display_);
	std::vector<KeyCode> codes;
	// All names are resolved before the first press, so an unknown one throws with no key left
	// down.
	for (const auto &name : names) {
		KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
		if (code == 0)
			throw std::runtime_error("no key " + name);
		codes.push_back(code);
	}
	for (KeyCode code : codes)
		XTestFakeKeyEvent(d, code, True, CurrentTime);
	for (std::size_t k = codes.size(); k-- > 0;)
		XTestFakeKeyEvent(d, codes[k], False, CurrentTime);
	XSync(d, False);
}

void Pointer::move(const std::string &window, int left, int top)
{
	auto *d = static_cast<Display *>(display_);
	int x = 0;
	int y = 0;
	Window child = 0;
	// XTEST motion takes screen coordinates, hence the translation from the window's own.
	XTranslateCoordinates(
	    d, std::stoul(window), DefaultRootWindow(d), left, top, &x, &y, &child);
	XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
	XSync(d, False);
}

void Pointer::leave(const std::string &window)
{
	auto *d = static_cast<Display *>(display_);
	XWindowAttributes a{};
	XGetWindowAttributes(d, std::stoul(window), &a);
	// Past its bottom-right corner, if the screen goes that far, else before its top-left.
	int x = 0;
	int y = 0;
	Window child = 0;
	XTranslateCoordinates(
	    d, std::stoul(window), DefaultRootWindow(d), a.width, a.height, &x, &y, &child);
	// A 450x450 window at 900,0 on a 1280x1024 screen gives x = 1350, off the screen, so -1,-1 is
	// used instead: 899,-1, clamped below to 899,0.
	if (x >= DisplayWidth(d, DefaultScreen(d)) || y >= DisplayHeight(d, DefaultScreen(d)))
		XTranslateCoordinates(
		    d, std::stoul(window), DefaultRootWindow(d), -1, -1, &x, &y, &child);
	XTestFakeMotionEvent(d, DefaultScreen(d), std::max(x, 0), std::max(y, 0), CurrentTime);
	XSync(d, False);
}

// A press lasts until a second call passes false; the caller must pair them.
void Pointer::button(bool down)
{
	auto *d = static_cast<Display *>(display_);
	XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
	XSync(d, False);
}

void Pointer::key(const std::string &name, bool down)
{
	auto *d = static_cast<Display *>(display_);
	KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
	if (code == 0)
		throw std::runtime_error("no key " + name);
	XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
	XSync(d, False);
}
