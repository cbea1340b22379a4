/* A caller that resizes its window itself, to the width and height its
   arguments give, once the first choice is printed, then prints each
   choice: the window must be drawn anew at its new size. By then the
   window has settled, and nothing but the resize redraws it. */

#include <stdio.h>
#include <stdlib.h>

#include <SDL.h>

#include "bouton.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: resizing_caller width height\n");
		return 1;
	}
	bouton *boutons;
	creerBouton(&boutons);
	if (boutons == NULL) {
		fprintf(stderr, "resizing_caller: out of memory\n");
		return 1;
	}
	for (int n = 0; n < 4; n++)
		afficheBouton(boutons, n, n == 0);
	/* The window layer's only window, the first SDL made. */
	SDL_Window *window = SDL_GetWindowFromID(1);
	if (window == NULL) {
		fprintf(stderr, "resizing_caller: no window: %s\n", SDL_GetError());
		return 1;
	}
	int choix = 0;
	for (int n = 0;; n++) {
		choix = detectClic(boutons, choix);
		printf("%d\n", choix);
		fflush(stdout);
		if (n == 0)
			SDL_SetWindowSize(window, atoi(argv[1]), atoi(argv[2]));
	}
}
