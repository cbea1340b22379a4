/* Preloaded into a program to stand in for SDL_image's start on a system
   where it finds no PNG loader. */

#include <SDL.h>
#include <SDL_image.h>

int IMG_Init(int flags)
{
	(void)flags;
	SDL_SetError("no PNG loader found");
	return 0;
}
