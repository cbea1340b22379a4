#ifndef GRAPH_H
#define GRAPH_H

/* The graphics library the button grid draws and reads clicks through.
 * The first call opens the window, on X or Wayland, titled with the
 * program's name; without a display the program ends with a one-line
 * message, after the program's name, and status 1. */

#ifdef __cplusplus
extern "C" {
#endif

/* Draws the w by h region at (sx, sy) of the image file at path with its
 * top-left corner at (x, y) in the window, on the window's ground. 0 if
 * drawn, -1 if not; a file that cannot be read is named on standard error,
 * once per path and reason, and the region is drawn black. A null path, an
 * empty region, or one wholly off the window or the image draws nothing,
 * and is told once. */
int ChargerImage(char *path, int x, int y, int sx, int sy, int w, int h);
/* Non-zero when it reports a left click, each click once, the one that
 * focuses the window too, or Return or space on the region that Tab and the
 * arrows focused, as a click in its middle; 0 only when no click is
 * pending. After a click, _X and _Y hold where it was. Closing the window
 * ends the program with status 0; losing the display, with status 1. */
int SourisCliquee(void);
extern int _X, _Y;

#ifdef __cplusplus
}
#endif

#endif
