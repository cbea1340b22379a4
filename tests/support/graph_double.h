#ifndef GRAPH_DOUBLE_H
#define GRAPH_DOUBLE_H

// A scripted stand-in for the graphics library: it records every drawing
// and answers SourisCliquee from a script. Usable from C and C++.

#ifdef __cplusplus
extern "C" {
#endif

enum { GRAPH_DOUBLE_MAX = 64 };

struct graph_draw {
	char path[64];
	int x, y, sx, sy, w, h;
};

// One answer of SourisCliquee: a click at (x, y), or none.
struct graph_answer {
	int clicked;
	int x, y;
};

extern struct graph_draw graph_draws[GRAPH_DOUBLE_MAX];
extern int graph_draw_count;

// Forgets the drawings and sets what SourisCliquee answers next, in turn.
// Asking past the end of the script aborts: the caller would wait forever.
void graph_script(const struct graph_answer *answers, int count);
// How many answers of the script are left.
int graph_answers_left(void);

#ifdef __cplusplus
}
#endif

#endif
