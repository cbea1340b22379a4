/* A C program using the installed module, with the scripted graphics double. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bouton.h>

#include "graph_double.h"

int main(void)
{
	bouton *b;
	creerBouton(&b);
	/* The null test comes first because b[3] is read right after it. */
	if (b == NULL || b[3].xmin != 250 || b[3].ymax != 350) {
		fprintf(stderr, "bad placement\n");
		return 1;
	}
	struct graph_answer answers[] = {{0, 0, 0}, {1, 300, 150}};
	graph_script(answers, 2);
	int n = detectClic(b, 2);
	/* The draw count is tested before graph_draws[0], so strcmp runs only once one draw is
	   recorded. */
	if (n != 1 || graph_draw_count != 1 ||
	    strcmp(graph_draws[0].path, "images/bouton2-0.png") != 0) {
		fprintf(stderr, "detectClic gave %d and drew %d images\n", n, graph_draw_count);
		return 1;
	}
	/* The array creerBouton stored in b is the caller's to free. */
	free(b);
	puts("ok");
	return 0;
}
