/* A C caller that hands the window layer what it cannot draw, then an
   image it can: prints each result on one line. */

#include <stdio.h>

#include "graph.h"

int main(int argc, char **argv)
{
	char *image = argc > 1 ? argv[1] : "images/bouton0-0.png";
	int results[] = {
	    ChargerImage(NULL, 100, 100, 0, 0, 100, 100),
	    ChargerImage(image, 100, 100, 100, 0, 100, 100),
	    ChargerImage(image, 100, 100, 0, 0, -100, 100),
	    ChargerImage(image, 450, 100, 0, 0, 100, 100),
	    ChargerImage(image, -100, -100, 0, 0, 100, 100),
	    ChargerImage(image, 100, 100, 0, 0, 100, 100),
	};
	for (size_t i = 0; i < sizeof results / sizeof results[0]; i++)
		printf("%s%d", i > 0 ? " " : "", results[i]);
	printf("\n");
	return 0;
}
