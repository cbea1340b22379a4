/* A window program on the installed module and window layer: it needs
 * nothing but what the package installs. */

#include <stdio.h>

#include <bouton.h>
#include <graph.h>

int main(void)
{
	bouton *b;
	int n = 0;
	creerBouton(&b);
	if (b == NULL)
		return 1;
	afficheBouton(b, 0, 1);
	for (;;) {
		n = detectClic(b, n);
		afficheBouton(b, n, 1);
		printf("%d at %d,%d\n", n, _X, _Y);
	}
}
