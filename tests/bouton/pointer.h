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

private:
	void *display_;
};

#endif
