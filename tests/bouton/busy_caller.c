/* A caller that is busy after each choice: it prints the choice, then
   leaves the window alone until it gets SIGUSR1. Clicks made meanwhile
   must select nothing. */

#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>

#include "bouton.h"

int main(void)
{
	/* Blocked before the window exists, so no SIGUSR1 is lost. */
	sigset_t reveil;
	sigemptyset(&reveil);
	sigaddset(&reveil, SIGUSR1);
	sigprocmask(SIG_BLOCK, &reveil, NULL);

	bouton *boutons;
	creerBouton(&boutons);
	if (boutons == NULL) {
		fprintf(stderr, "busy_caller: out of memory\n");
		return 1;
	}
	int choix = 0;
	for (;;) {
		choix = detectClic(boutons, choix);
		printf("%d\n", choix);
		fflush(stdout);
		int sig;
		sigwait(&reveil, &sig);
	}
}
