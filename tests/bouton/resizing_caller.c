/* A caller that grows its window itself once the buttons are drawn, then
   prints each choice: the window must be drawn anew at its new size. */

#include <stdio.h>

#include <SDL.h>

#include "bouton.h"

int main(void)
{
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
	SDL_SetWindowSize(window, 600, 600);
	int choix = 0;
	for (;;) {
		choix = detectClic(boutons, choix);
		printf("%d\n", choix);
		fflush(stdout);
	}
}
