/*
 * Test double for the drawing and mouse calls: drawings are appended to graph_draws, clicks come
 * from a loaded script, and graph_script resets both.
 */
#include "graph_double.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "graph.h"

int _X, _Y;

struct graph_draw graph_draws[GRAPH_DOUBLE_MAX];
int graph_draw_count;

static struct graph_answer script[GRAPH_DOUBLE_MAX];
static int script_length, script_next;

void graph_script(const struct graph_answer *answers, int count)
{
	/* Checked before the copy, because a negative count would turn into a huge size in memcpy. */
	if (count < 0 || count > GRAPH_DOUBLE_MAX)
		abort();
	if (count > 0)
		memcpy(script, answers, count * sizeof *answers);
	script_length = count;
	script_next = 0;
	graph_draw_count = 0;
}

int graph_answers_left(void)
{
	return script_length - script_next;
}

int ChargerImage(char *path, int x, int y, int sx, int sy, int w, int h)
{
	if (graph_draw_count == GRAPH_DOUBLE_MAX)
		abort();
	struct graph_draw *d = &graph_draws[graph_draw_count++];
	snprintf(d->path, sizeof d->path, "%s", path);
	d->x = x;
	d->y = y;
	d->sx = sx;
	d->sy = sy;
	d->w = w;
	d->h = h;
	return 0;
}

int SourisCliquee(void)
{
	if (script_next == script_length) {
		fprintf(stderr, "graph double: SourisCliquee called past the end of its script\n");
		abort();
	}
	struct graph_answer a = script[script_next++];
	/* Without a click, _X and _Y keep the position of the last one. */
	if (a.clicked) {
		_X = a.x;
		_Y = a.y;
	}
	return a.clicked;
}
