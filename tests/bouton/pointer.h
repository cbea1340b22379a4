#ifndef POINTER_H
#define POINTER_H

#include <string>
#include <vector>

// The X server's own pointer and keyboard, moved, clicked and pressed as
// a user would, at once and without a process a click. Apart, so that
// Xlib's names stay out of the tests.
class Pointer {
public:
	// Throws when the display or its XTEST extension cannot be reached.
	explicit Pointer(const std::string &display);
	~Pointer();
	Pointer(const Pointer &) = delete;
	Pointer &operator=(const Pointer &) = delete;

	// A left click at (left, top) of window, done when the server has it.
	void click(const std::string &window, int left, int top);
	// The keys named, by their X names, pressed in turn, then let go in
	// the other order: to the window with the focus. Unlike xdotool's,
	// a right-hand modifier comes without the left one.
	void keys(const std::vector<std::string> &names);
	// The pointer moved, as a device moves it, to (left, top) of window,
	// or off it; a compositor nested in window sees the motion.
	void move(const std::string &window, int left, int top);
	void leave(const std::string &window);
	// The left button pressed or let go where the pointer is.
	void button(bool down);
	// The key named pressed, or let go.
	void key(const std::string &name, bool down);

private:
	void *display_;
};

#endif
