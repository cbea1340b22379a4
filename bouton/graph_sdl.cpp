// The graphics library on SDL2: one window, opened on first use, that
// behaves as a desktop program's does.

#include "graph.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

int _X, _Y;

namespace {

constexpr int largeur = 450;
constexpr int hauteur = 450;
// How long SourisCliquee waits for an event when no click is pending: the
// caller polls in a tight loop, and this keeps that loop nearly idle.
constexpr int attente_ms = 10;

SDL_Window *fenetre;
// What the window shows, kept here: the window's own pixels are lost when
// it is resized, and the X server keeps nothing of a covered window.
SDL_Surface *toile;

// One line on standard error: what failed, and why when that is known.
void dire(const std::string &quoi, const char *pourquoi)
{
	if (*pourquoi != '\0')
		std::fprintf(stderr, "graph: %s: %s\n", quoi.c_str(), pourquoi);
	else
		std::fprintf(stderr, "graph: %s\n", quoi.c_str());
}

[[noreturn]] void echec(const char *quoi, const char *pourquoi = SDL_GetError())
{
	dire(quoi, pourquoi);
	std::exit(1);
}

// SDL falls back to these when no display answers; they show nothing.
bool sans_ecran(const char *pilote)
{
	constexpr const char *muets[] = {"offscreen", "dummy", "evdev"};
	return std::ranges::any_of(
	    muets, [&](const char *nom) { return SDL_strcasecmp(pilote, nom) == 0; });
}

bool vide(const char *variable)
{
	const char *valeur = std::getenv(variable);
	return valeur == nullptr || *valeur == '\0';
}

// Leaves SDL only the drivers that show a window, unless the user chose
// one; whether the user did.
bool choisir_pilote()
{
	if (!vide("SDL_VIDEODRIVER"))
		return true;
	std::string pilotes;
	for (int i = 0; i < SDL_GetNumVideoDrivers(); i++) {
		const char *nom = SDL_GetVideoDriver(i);
		if (sans_ecran(nom))
			continue;
		// Every Wayland session sets it; without it the Wayland library
		// only guesses, and may add a line of its own to our message.
		if (SDL_strcasecmp(nom, "wayland") == 0 && vide("WAYLAND_DISPLAY"))
			continue;
		if (!pilotes.empty())
			pilotes += ',';
		pilotes += nom;
	}
	SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, pilotes.c_str(), SDL_HINT_OVERRIDE);
	return false;
}

[[noreturn]] void sans_affichage()
{
	// SDL's own words only list the drivers tried; DISPLAY says more.
	std::string pourquoi = vide("DISPLAY")
	    ? "DISPLAY is not set"
	    : std::string("cannot connect to DISPLAY=") + std::getenv("DISPLAY");
	echec("no display could be opened", pourquoi.c_str());
}

void ouvrir()
{
	// Images are copied, never scaled: the X server's own pixels do,
	// without the threads of a GPU or software renderer.
	SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
	// SIGINT and SIGTERM end the program as they end any other, not
	// through a quit event that would end it with status 0.
	SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
	bool choisi = choisir_pilote();
	if (SDL_Init(SDL_INIT_VIDEO) != 0) {
		if (choisi)
			echec("cannot start the display");
		sans_affichage();
	}
	if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0)
		echec("cannot read PNG images");
	fenetre = SDL_CreateWindow(program_invocation_short_name, SDL_WINDOWPOS_CENTERED,
	    SDL_WINDOWPOS_CENTERED, largeur, hauteur, SDL_WINDOW_SHOWN);
	if (fenetre == nullptr)
		echec("cannot open a window");
	SDL_Surface *s = SDL_GetWindowSurface(fenetre);
	if (s == nullptr)
		echec("cannot draw in the window");
	// The window's format, so that showing the canvas is a plain copy.
	toile = SDL_CreateRGBSurfaceWithFormat(
	    0, largeur, hauteur, SDL_BITSPERPIXEL(s->format->format), s->format->format);
	if (toile == nullptr)
		echec("cannot keep the window's picture");
	SDL_SetSurfaceBlendMode(toile, SDL_BLENDMODE_NONE);
}

// Puts the canvas into the window, whatever size the window has now.
void montrer()
{
	// Asked anew each time: a resize replaces the window's surface.
	SDL_Surface *s = SDL_GetWindowSurface(fenetre);
	if (s == nullptr)
		echec("cannot draw in the window");
	if (s->w > largeur || s->h > hauteur)
		SDL_FillRect(s, nullptr, 0);
	SDL_BlitSurface(toile, nullptr, s, nullptr);
	SDL_UpdateWindowSurface(fenetre);
}

// The image at path, or null after saying why, once per path: callers draw
// the same images again and again and need not look at the result.
SDL_Surface *charger(const char *path)
{
	static std::set<std::string> signales;
	SDL_Surface *image = nullptr;
	const char *pourquoi = "";
	// Opened here: SDL's own opening does not tell why it failed.
	if (std::FILE *f = std::fopen(path, "rb"); f == nullptr)
		pourquoi = std::strerror(errno);
	else if (SDL_RWops *rw = SDL_RWFromFP(f, SDL_TRUE); rw == nullptr) {
		std::fclose(f);
		pourquoi = SDL_GetError();
	} else if ((image = IMG_Load_RW(rw, 1)) == nullptr)
		pourquoi = IMG_GetError();
	if (image == nullptr && signales.insert(path).second)
		dire(std::string("cannot read ") + path, pourquoi);
	return image;
}

// True for a click to report; ends the program when the window is closed.
bool traiter(const SDL_Event &e)
{
	switch (e.type) {
	case SDL_QUIT: // only from the window's close, signals being left alone
		std::exit(0);
	case SDL_WINDOWEVENT:
		if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
		    e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
			montrer();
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

// Handles every event the display has sent so far; true at the first
// click, which leaves those after it queued. Not SDL_PollEvent: once it has
// handed out a click, it ends at the marker that closes its last read of the
// display, without reading again, and clicks sent meanwhile stay pending.
bool prendre_un_clic()
{
	SDL_PumpEvents();
	SDL_Event e;
	while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1)
		if (traiter(e))
			return true;
	return false;
}

}

int ChargerImage(char *path, int x, int y, int sx, int sy, int w, int h)
{
	if (fenetre == nullptr)
		ouvrir();
	SDL_Surface *image = charger(path);
	if (image == nullptr)
		return -1;
	SDL_Rect depuis{sx, sy, w, h};
	SDL_Rect vers{x, y, w, h};
	int r = SDL_BlitSurface(image, &depuis, toile, &vers);
	SDL_FreeSurface(image);
	montrer();
	return r == 0 ? 0 : -1;
}

int SourisCliquee(void)
{
	if (fenetre == nullptr)
		ouvrir();
	if (prendre_un_clic())
		return 1;
	// None pending: wait a little for an event, without taking it.
	if (SDL_WaitEventTimeout(nullptr, attente_ms) && prendre_un_clic())
		return 1;
	return 0;
}
