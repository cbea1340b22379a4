// Tells for each file named whether its brackets (), {} and [] balance.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "output.h"
#include "tableau.h"

namespace {

// Most bytes are no bracket: one well-predicted test sends them on.
constexpr auto est_parenthese = [] {
	std::array<bool, 256> table{};
	for (unsigned char c : std::string_view("(){}[]"))
		table[c] = true;
	return table;
}();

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
		std::setvbuf(fichier, nullptr, _IOFBF, 1 << 16);	// fewer system calls
		// A byte a call, with no lock per call: this stream is ours alone.
		char caractere[2];
		while (fread_unlocked(caractere, 1, 1, fichier) == 1) {
			char c = caractere[0];
			if (!est_parenthese[static_cast<unsigned char>(c)])
				continue;
			char ouvrant = parenthese(c);
			if (ouvrant == '0')
				push(&p_pile, c);
			else if (empty(p_pile) && top(p_pile) == ouvrant)
				pop(&p_pile);
			else
				push(&p_pile, c);	// unmatched: the file is incorrect
		}
		if (std::ferror(fichier))
			return echec(nom, errno);
		std::fclose(fichier);	// or a long list would run out of descriptors

		if (empty(p_pile)) {
			std::printf("%s incorrect\n", nom);
			clear(&p_pile);
		} else {
			std::printf("%s correct\n", nom);
		}
	}
	return output_status(0);
}
