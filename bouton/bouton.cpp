#include "bouton.h"
#include "graph.h"

#include <cstdlib>

namespace {

constexpr int nb_boutons = 4;
constexpr int cote = 100; // every button is a square of this side

}

void creerBouton(bouton **boutons)
{
	*boutons = static_cast<bouton *>(std::malloc(nb_boutons * sizeof(bouton)));
	if (*boutons == nullptr)
		return;
	int numBouton = 0;
	for (int y = 100; y < 300; y += 150)
		for (int x = 100; x < 300; x += 150)
			(*boutons)[numBouton++] = {x, x + cote, y, y + cote};
}

void afficheBouton(bouton *boutons, int numBouton, int etat)
{
	// One digit each in the path: any other value names no image of ours.
	if (boutons == nullptr || numBouton < 0 || numBouton >= nb_boutons || etat < 0 || etat > 9)
		return;
	char chemin[21] = "images/bouton?-?.png";
	chemin[13] = static_cast<char>('0' + numBouton);
	chemin[15] = static_cast<char>('0' + etat);
	ChargerImage(chemin, boutons[numBouton].xmin, boutons[numBouton].ymin, 0, 0, cote, cote);
}

int detectClic(bouton *boutons, int choix)
{
	if (boutons == nullptr)
		return -1;
	// Clicks made before the call select nothing.
	while (SourisCliquee())
		;
	for (;;) {
		while (!SourisCliquee())
			;
		for (int numBouton = 0; numBouton < nb_boutons; numBouton++) {
			const bouton &b = boutons[numBouton];
			if (_X < b.xmax && _X > b.xmin && _Y < b.ymax && _Y > b.ymin) {
				afficheBouton(boutons, choix, 0);
				return numBouton;
			}
		}
	}
}
