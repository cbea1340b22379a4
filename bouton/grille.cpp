// Four buttons; the one chosen last is lit. Prints each choice.
// Run it from the folder that holds images/.

#include <cstdio>

#include "bouton.h"

int main()
{
	bouton *boutons;
	creerBouton(&boutons);
	if (boutons == nullptr) {
		std::fprintf(stderr, "grille: out of memory\n");
		return 1;
	}
	for (int n = 0; n < 4; n++)
		afficheBouton(boutons, n, 0);
	int choix = 0;
	afficheBouton(boutons, choix, 1);
	for (;;) {
		choix = detectClic(boutons, choix);
		afficheBouton(boutons, choix, 1);
		std::printf("%d\n", choix);
		std::fflush(stdout);
	}
}
