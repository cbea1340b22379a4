/*
 * Keeps a stack of characters in one heap block, which push enlarges through grow when taille
 * reaches capacite. Removing characters only lowers taille, so the block stays allocated for later
 * pushes.
 */
#include "tableau.h"

#include <err.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr int first_room = 64;

[[noreturn]] void cannot_grow(int error)
{
	errno = error;
	err(1, "the stack cannot grow");
}

void grow(pile *p)
{
	// taille is an int: past INT_MAX characters there is nothing to count with.
	if (p->capacite == INT_MAX)
		cannot_grow(EOVERFLOW);
	// Room goes 0, 64, 128 and so on; testing against INT_MAX / 2 first keeps the doubling from
	// overflowing int.
	int room = p->capacite == 0	 ? first_room
	    : p->capacite <= INT_MAX / 2 ? 2 * p->capacite
					 : INT_MAX;
	auto *adresse = static_cast<char *>(std::realloc(p->adresse, room));
	if (adresse == nullptr)
		cannot_grow(ENOMEM);
	p->adresse = adresse;
	p->capacite = room;
}

}

void creerPile(pile *p)
{
	// realloc treats null as a request for a new block, so grow also serves the first push.
	p->adresse = nullptr;
	p->taille = 0;
	p->capacite = 0;
}

int empty(pile p)
{
	return p.taille != 0;
}

void push(pile *p, char c)
{
	if (p->taille == p->capacite)
		grow(p);
	p->adresse[p->taille++] = c;
}

char pop(pile *p)
{
	return p->taille == 0 ? '\0' : p->adresse[--p->taille];
}

char top(pile p)
{
	return p.taille == 0 ? '\0' : p.adresse[p.taille - 1];
}

void clear(pile *p)
{
	p->taille = 0;
}
