// Tells for each file named whether its brackets (), {} and [] balance.

#include <err.h>

#include <climits>
#include <cstdio>

#include "output.h"
#include "tableau.h"
#include "verification.h"

namespace {

// A file that cannot be read ends the run: its verdict would be a guess.
// errno says why.
int fail(const char *name)
{
	warn("%s", name);
	return output_status(1);
}

}

int main(int argc, char **argv)
{
	whole_error_lines();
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
	static char line[PATH_MAX + sizeof " incorrect\n"];
	std::setvbuf(stdout, line, _IOLBF, sizeof line);
	// Ours, as glibc ignores the size of a buffer it is to allocate itself.
	static char buffer[1 << 16];
	for (int numFichier = 1; numFichier < argc; numFichier++) {
		const char *name = argv[numFichier];
		FILE *fichier = std::fopen(name, "r");
		if (fichier == nullptr)
			return fail(name);
		std::setvbuf(fichier, buffer, _IOFBF, sizeof buffer); // fewer reads
		Verdict verdict = verifierFichier(fichier, &p_pile);
		if (verdict == Verdict::illisible)
			return fail(name);
		std::fclose(fichier); // or a long list would run out of descriptors
		output_printf(
		    "%s %s\n", name, verdict == Verdict::correct ? "correct" : "incorrect");
	}
	return output_status(0);
}
