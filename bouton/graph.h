#ifndef GRAPH_H
#define GRAPH_H

/* The graphics library the button grid draws and reads clicks through. */

#ifdef __cplusplus
extern "C" {
#endif

/* Draws the w by h region at (sx, sy) of the image file at path with its
 * top-left corner at (x, y) in the window. 0 if drawn, -1 if not. */
int ChargerImage(char *path, int x, int y, int sx, int sy, int w, int h);
/* Non-zero when it reports a click, each click once, and 0 when none is
 * pending. After a click, _X and _Y hold where it was. */
int SourisCliquee(void);
extern int _X, _Y;

#ifdef __cplusplus
}
#endif

#endif
