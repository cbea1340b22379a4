/* A caller that resizes its window itself, to the width and height its
   arguments give, once it gets SIGUSR1, then prints each choice: the
   window must be drawn anew at its new size. By then the window has
   settled, and nothing but the resize redraws it. */

#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <SDL.h>

#include "bouton.h"
#include "graph.h"

static volatile sig_atomic_t asked;

static void ask(int sig)
{
	(void)sig;
	asked = 1;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: resizing_caller width height\n");
		return 1;
	}
	struct sigaction sa = {0};
	sa.sa_handler = ask;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, NULL);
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
	/* The window layer's wait ends each second at the latest. */
	while (!asked)
		SourisCliquee();
	SDL_SetWindowSize(window, atoi(argv[1]), atoi(argv[2]));
	int choix = 0;
	for (;;) {
		choix = detectClic(boutons, choix);
		printf("%d\n", choix);
		fflush(stdout);
	}
}
