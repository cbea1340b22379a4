/* Both public headers in one translation unit, compiled as C and as C++
 * under each standard a caller may pick. */

#include <bouton.h>
#include <graph.h>

int use_headers(void);

int use_headers(void)
{
	bouton *b;
	creerBouton(&b);
	afficheBouton(b, 0, 1);
	if (SourisCliquee())
		return detectClic(b, 0) + _X + _Y;
	return ChargerImage((char *)"images/bouton0-0.png", b->xmin, b->ymin, 0, 0, 100, 100);
}
