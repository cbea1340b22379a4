#ifndef BOUTON_H
#define BOUTON_H

/* Four image buttons in two rows of two, drawn and clicked through the
 * graphics library, which the calling program links as well. */

#ifdef __cplusplus
extern "C" {
#endif

/* A button's edges in window coordinates. */
typedef struct bouton {
	int xmin;
	int xmax;
	int ymin;
	int ymax;
} bouton;

/* Allocates and places the four buttons; the caller owns *boutons, which
 * is null if there was no memory. */
void creerBouton(bouton **boutons);
/* Draws button numBouton (0 to 3) from images/bouton<numBouton>-<etat>.png,
 * etat 0 to 9; draws nothing for other values. */
void afficheBouton(bouton *boutons, int numBouton, int etat);
/* Waits for a click strictly inside a button, ignoring clicks made before
 * the call, draws button choix in state 0, and returns the number of the
 * button clicked; -1 at once if boutons is null. */
int detectClic(bouton *boutons, int choix);

#ifdef __cplusplus
}
#endif

#endif
