#ifndef TABLEAU_H
#define TABLEAU_H

// A stack of characters, kept in one block that doubles when full.
typedef struct pile {
	char *adresse; // the characters, bottom first
	int taille;    // how many it holds
	int capacite;  // room in adresse
} pile;

// Makes p a usable, empty stack.
void creerPile(pile *p);
// Non-zero when p holds at least one character: "not empty".
int empty(pile p);
// Puts c on top. A stack that cannot grow ends the program with status 1.
void push(pile *p, char c);
// Removes the top and returns it; 0 from an empty stack.
char pop(pile *p);
// The top, left in place; 0 from an empty stack.
char top(pile p);
// Empties p, keeping its room.
void clear(pile *p);

#endif
