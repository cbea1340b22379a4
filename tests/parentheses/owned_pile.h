#ifndef OWNED_PILE_H
#define OWNED_PILE_H

#include <cstdlib>

#include "tableau.h"

// A stack made as the checker makes its own, used through the six
// functions alone. The checker never gives its stack back; a test does,
// here and nowhere else.
struct OwnedPile {
	OwnedPile() { creerPile(&p); }
	~OwnedPile() { std::free(p.adresse); }
	OwnedPile(const OwnedPile &) = delete;
	OwnedPile &operator=(const OwnedPile &) = delete;

	pile p;
};

#endif
