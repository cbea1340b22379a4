#ifndef PIZZA_H
#define PIZZA_H

// One pizza simulation. tube is the run's pipe: [0] to read, [1] to write.

// Writes the eight pieces 1 to 8 into the pipe, between the order lines.
void commander_une_pizza(int tube[2]);
// One take by student etudiant: reads a piece and reports it.
void prendre_une_part_de_pizza(int etudiant, int tube[2]);
// Sleeps the time a student studies and eats.
void reviser_et_manger_la_part_de_pizza();

// Installs routine for sig, restarting interrupted calls.
void set_signal_handler(int sig, void (*routine)(int));
// Catches a notice and does nothing.
void sig_hand(int sig);

#endif
