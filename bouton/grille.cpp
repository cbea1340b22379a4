// Four buttons; the one chosen last is lit. Prints each choice.
// Draws images/ of the current folder, or, where there is none, the
// images installed beside the program (BOUTON_DATA, relative to it).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bouton.h"

namespace {

// The module reads images/ below the current folder: move to the
// installed one when this folder has none.
void trouver_images()
{
	namespace fs = std::filesystem;
	std::error_code e;
	if (fs::is_directory("images", e))
		return;
#ifdef BOUTON_DATA
	fs::path programme = fs::read_symlink("/proc/self/exe", e);
	if (e)
		return;
	fs::path donnees = programme.parent_path() / BOUTON_DATA;
	if (!fs::is_directory(donnees / "images", e))
		return;
	if (chdir(donnees.c_str()) != 0)
		std::fprintf(
		    stderr, "grille: cannot enter %s: %s\n", donnees.c_str(), std::strerror(errno));
#endif
}

}

int main()
{
	trouver_images();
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
