// The graphics library on SDL2: one window, opened on first use.

#include "graph.h"

#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>
#include <cstdlib>

int _X, _Y;

namespace {

constexpr int largeur = 450;
constexpr int hauteur = 450;
// How long SourisCliquee waits for an event when no click is pending: the
// caller polls in a tight loop, and this keeps that loop nearly idle.
constexpr int attente_ms = 10;

SDL_Window *fenetre;

[[noreturn]] void echec(const char *quoi)
{
	std::fprintf(stderr, "graph: %s: %s\n", quoi, SDL_GetError());
	std::exit(1);
}

SDL_Surface *ecran()
{
	if (fenetre == nullptr) {
		// Images are copied, never scaled: the X server's own pixels do,
		// without the threads of a GPU or software renderer.
		SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
		if (SDL_Init(SDL_INIT_VIDEO) != 0)
			echec("cannot start the display");
		IMG_Init(IMG_INIT_PNG);
		fenetre = SDL_CreateWindow("grille", SDL_WINDOWPOS_CENTERED,
		    SDL_WINDOWPOS_CENTERED, largeur, hauteur, SDL_WINDOW_SHOWN);
		if (fenetre == nullptr)
			echec("cannot open a window");
	}
	SDL_Surface *s = SDL_GetWindowSurface(fenetre);
	if (s == nullptr)
		echec("cannot draw in the window");
	return s;
}

// True for a click to report; ends the program when the window is closed.
bool traiter(const SDL_Event &e)
{
	switch (e.type) {
	case SDL_QUIT:
		std::exit(0);
	case SDL_WINDOWEVENT:
		if (e.window.event == SDL_WINDOWEVENT_EXPOSED)
			SDL_UpdateWindowSurface(fenetre);
		return false;
	case SDL_MOUSEBUTTONDOWN:
		if (e.button.button != SDL_BUTTON_LEFT)
			return false;
		_X = e.button.x;
		_Y = e.button.y;
		return true;
	default:
		return false;
	}
}

}

int ChargerImage(char *path, int x, int y, int sx, int sy, int w, int h)
{
	SDL_Surface *cible = ecran();
	SDL_Surface *image = IMG_Load(path);
	if (image == nullptr)
		return -1;
	SDL_Rect depuis{sx, sy, w, h};
	SDL_Rect vers{x, y, w, h};
	int r = SDL_BlitSurface(image, &depuis, cible, &vers);
	SDL_FreeSurface(image);
	SDL_UpdateWindowSurface(fenetre);
	return r == 0 ? 0 : -1;
}

int SourisCliquee(void)
{
	ecran();
	SDL_Event e;
	while (SDL_PollEvent(&e))
		if (traiter(e))
			return 1;
	if (SDL_WaitEventTimeout(&e, attente_ms) && traiter(e))
		return 1;
	return 0;
}
