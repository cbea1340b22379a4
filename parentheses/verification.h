#ifndef VERIFICATION_H
#define VERIFICATION_H

#include <cstdio>

#include "tableau.h"

enum class Verdict {
	correct,
	incorrect,
	illisible, // a read failed: errno tells why
};

// The opening bracket that symbole closes, or the digit '0'.
char parenthese(char symbole);

// Reads fichier to its end, a byte at a time, and tells whether its
// brackets (), {} and [] balance. p_pile must be empty on entry, as
// creerPile leaves it, and is empty again on return. The stream is left
// open. On a read error the result is Verdict::illisible, with errno as
// the failed read left it.
Verdict verifierFichier(FILE *fichier, pile *p_pile);

#endif
