// Four buttons; the one chosen last is lit. Prints each choice.
// Draws images/ of the current folder, or, where there is none, the
// images installed beside the program (BOUTON_DATA, relative to it).

#include <err.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bouton.h"

namespace {

// The module reads images/ below the current folder: move to the
// installed one when this folder has none.
void find_images()
{
	namespace fs = std::filesystem;
	std::error_code e;
	if (fs::is_directory("images", e))
		return;
#ifdef BOUTON_DATA
	fs::path self = fs::read_symlink("/proc/self/exe", e);
	if (e)
		return;
	fs::path data = self.parent_path() / BOUTON_DATA;
	if (!fs::is_directory(data / "images", e))
		return;
	if (chdir(data.c_str()) != 0)
		warn("cannot enter %s", data.c_str());
#endif
}

}

int main()
{
	find_images();
	bouton *boutons;
	creerBouton(&boutons);
	if (boutons == nullptr)
		errx(1, "out of memory");
	for (int n = 0; n < 4; n++)
		afficheBouton(boutons, n, 0);
	int choix = 0;
	afficheBouton(boutons, choix, 1);
	bool told = false;
	for (;;) {
		choix = detectClic(boutons, choix);
		afficheBouton(boutons, choix, 1);
		// The window goes on without its output: said once, not at each click.
		if ((std::printf("%d\n", choix) < 0 || std::fflush(stdout) == EOF) && !told) {
			warn("cannot print the choices");
			told = true;
		}
		clearerr(stdout);
	}
}
