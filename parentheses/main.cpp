// Tells for each file named whether its brackets (), {} and [] balance.

#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "tableau.h"

namespace {

// A file that cannot be read ends the run: its verdict would be a guess.
int echec(const char *nom, int erreur)
{
	std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, nom,
	    std::strerror(erreur));
	return output_status(1);
}

}

char parenthese(char symbole)
{
	if (symbole == ')')
		return '(';
	if (symbole == '}')
		return '{';
	if (symbole == ']')
		return '[';
	return '0';
}

int main(int argc, char **argv)
{
	pile p_pile;
	creerPile(&p_pile);
	if (argc < 2) {
		std::fprintf(stderr, "Utilisation : \n%s <fichier>\n",
		    argc > 0 ? argv[0] : "parentheses");
		return 1;
	}
	for (int numFichier = 1; numFichier < argc; numFichier++) {
		const char *nom = argv[numFichier];
		FILE *fichier = std::fopen(nom, "r");
		if (fichier == nullptr)
			return echec(nom, errno);
		// Read a byte a call, with no lock per call: this stream is ours alone.
		__fsetlocking(fichier, FSETLOCKING_BYCALLER);
		char caractere[2];
		while (std::fread(caractere, 1, 1, fichier) == 1) {
			char c = caractere[0];
			switch (c) {
			case '(':
			case '{':
			case '[':
				push(&p_pile, c);
				break;
			case ')':
			case '}':
			case ']':
				if (empty(p_pile) && top(p_pile) == parenthese(c))
					pop(&p_pile);
				else
					push(&p_pile, c);
				break;
			}
		}
		if (std::ferror(fichier))
			return echec(nom, errno);
		std::fclose(fichier);

		if (empty(p_pile)) {
			std::printf("%s incorrect\n", nom);
			clear(&p_pile);
		} else {
			std::printf("%s correct\n", nom);
		}
	}
	return output_status(0);
}
