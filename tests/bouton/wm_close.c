/* What a window manager does when the user closes a window: sends it
   WM_DELETE_WINDOW, which the window must have offered in WM_PROTOCOLS.
   Usage: wm_close <window id> */

#include <stdio.h>
#include <stdlib.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: wm_close <window id>\n");
		return 2;
	}
	Display *d = XOpenDisplay(NULL);
	if (d == NULL) {
		fprintf(stderr, "wm_close: cannot open display %s\n", XDisplayName(NULL));
		return 1;
	}
	Window w = strtoul(argv[1], NULL, 0);
	Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
	Atom delete = XInternAtom(d, "WM_DELETE_WINDOW", False);

	Atom *offered;
	int count;
	int found = 0;
	if (XGetWMProtocols(d, w, &offered, &count)) {
		for (int i = 0; i < count; i++)
			found |= offered[i] == delete;
		XFree(offered);
	}
	if (!found) {
		fprintf(stderr, "wm_close: window %s does not offer WM_DELETE_WINDOW\n", argv[1]);
		return 1;
	}

	XEvent e = {0};
	e.xclient.type = ClientMessage;
	e.xclient.window = w;
	e.xclient.message_type = protocols;
	e.xclient.format = 32;
	e.xclient.data.l[0] = (long)delete;
	e.xclient.data.l[1] = CurrentTime;
	XSendEvent(d, w, False, NoEventMask, &e);
	XCloseDisplay(d);
	return 0;
}
