#include "verification.h"

#include <array>
#include <cerrno>
#include <string_view>

namespace {

// Most bytes are no bracket: one well-predicted test sends them on.
constexpr auto est_parenthese = [] {
	std::array<bool, 256> table{};
	for (unsigned char c : std::string_view("(){}[]"))
		table[c] = true;
	return table;
}();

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

Verdict verifierFichier(FILE *fichier, pile *p_pile)
{
	// A closing bracket on the stack is never popped: once one is pushed,
	// the file is incorrect, and pushing more would only fill memory.
	bool decided = false;
	// A byte a call, with no lock per call: this stream is ours alone.
	char caractere[2];
	while (fread_unlocked(caractere, 1, 1, fichier) == 1) {
		char c = caractere[0];
		if (decided || !est_parenthese[static_cast<unsigned char>(c)])
			continue; // read on all the same: a read error still counts
		char ouvrant = parenthese(c);
		if (ouvrant == '0') {
			push(p_pile, c);
		} else if (empty(*p_pile) && top(*p_pile) == ouvrant) {
			pop(p_pile);
		} else {
			push(p_pile, c); // unmatched: the file is incorrect
			decided = true;
		}
	}
	if (std::ferror(fichier)) {
		int error = errno;
		clear(p_pile);
		errno = error;
		return Verdict::illisible;
	}
	if (!empty(*p_pile))
		return Verdict::correct;
	clear(p_pile);
	return Verdict::incorrect;
}
