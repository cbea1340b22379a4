// Tells for each file named whether its brackets (), {} and [] balance.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "tableau.h"
#include "verification.h"

namespace {

// A file that cannot be read ends the run: its verdict would be a guess.
int echec(const char *nom, int erreur)
{
	std::fprintf(
	    stderr, "%s: %s: %s\n", program_invocation_short_name, nom, std::strerror(erreur));
	return output_status(1);
}

}

int main(int argc, char **argv)
{
	pile p_pile;
	creerPile(&p_pile);
	if (argc < 2) {
		std::fprintf(
		    stderr, "Utilisation : \n%s <fichier>\n", argc > 0 ? argv[0] : "parentheses");
		return 1;
	}
	// Each verdict leaves as soon as it is decided, in one write: a later
	// file may block or fail, and what is decided must not wait for it.
	// The room holds the verdict of any path that can be opened.
	static char ligne[PATH_MAX + sizeof " incorrect\n"];
	std::setvbuf(stdout, ligne, _IOLBF, sizeof ligne);
	// Ours, as glibc ignores the size of a buffer it is to allocate itself.
	static char tampon[1 << 16];
	for (int numFichier = 1; numFichier < argc; numFichier++) {
		const char *nom = argv[numFichier];
		FILE *fichier = std::fopen(nom, "r");
		if (fichier == nullptr)
			return echec(nom, errno);
		std::setvbuf(fichier, tampon, _IOFBF, sizeof tampon); // fewer reads
		Verdict verdict = verifierFichier(fichier, &p_pile);
		if (verdict == Verdict::illisible)
			return echec(nom, errno);
		std::fclose(fichier); // or a long list would run out of descriptors
		output_printf(
		    "%s %s\n", nom, verdict == Verdict::correct ? "correct" : "incorrect");
	}
	return output_status(0);
}
