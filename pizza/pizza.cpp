// Students sharing pizzas: a coordinator, one pipe of pieces, a process per
// student. Built five times; PIZZA picks the build's row of settings.

#include "pizza.h"
#include "variantes.h"

#include <fcntl.h>
#include <unistd.h>
// This glibc's header forgets C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr Variante variante = variantes[PIZZA - 1];

namespace {

// Notices go to the run's own coordinator and to nobody else: not to the
// process that inherits the students once it is gone, nor to one that
// reuses its pid.
pid_t coordinateur = -1;
int coordinateur_fd = -1; // a pidfd of it, or -1 where there are none

[[maybe_unused]] void retenir_le_coordinateur() // builds without notices call neither
{
	coordinateur = getpid();
	// Opened before the forks, so that every student holds it.
	coordinateur_fd = pidfd_open(coordinateur, 0);
}

[[maybe_unused]] void envoyer_une_notice()
{
	if (coordinateur_fd != -1) {
		if (pidfd_send_signal(coordinateur_fd, SIGUSR1, nullptr, 0) == 0)
			return;
		if (errno != ENOSYS && errno != EPERM)
			return; // the coordinator has ended
	}
	// Without pidfds: only while the coordinator is still our parent.
	if (getppid() == coordinateur)
		kill(coordinateur, SIGUSR1);
}

void etudier(int etudiant, int tube[2])
{
	for (;;) {
		prendre_une_part_de_pizza(etudiant, tube);
		reviser_et_manger_la_part_de_pizza();
	}
}

}

void sig_hand(int /* sig */)
{
}

void set_signal_handler(int sig, void (*routine)(int))
{
	struct sigaction action {};
	action.sa_handler = routine;
	sigemptyset(&action.sa_mask);
	action.sa_flags = SA_RESTART;
	sigaction(sig, &action, nullptr);
}

void commander_une_pizza(int tube[2])
{
	std::puts("pizza ordered!");
	for (int part = 1; part <= 8; part++) {
		(void)write(tube[1], &part, sizeof part);
		sleep(0);
	}
	std::puts("pizza delivered!");
	if constexpr (variante.notices) {
		// The coordinator's own first order tells nobody.
		if (getpid() != coordinateur)
			envoyer_une_notice();
	}
}

void prendre_une_part_de_pizza(int etudiant, int tube[2])
{
	if constexpr (variante.pause_before_take)
		pause();
	int part = 0;
	ssize_t lu = read(tube[0], &part, sizeof part);
	if constexpr (variante.read_trace)
		std::printf("nbRead : %d\n", static_cast<int>(lu));
	if constexpr (variante.end_test == EndTest::last_piece) {
		(void)lu; // a blocking read of a pipe that we write too: always a piece
		std::printf("student %d takes piece %d\n", etudiant, part);
		if (part == 8)
			commander_une_pizza(tube);
		else if constexpr (variante.notices)
			envoyer_une_notice();
	} else {
		if (lu > 0)
			std::printf("student %d takes piece %d\n", etudiant, part);
		else
			commander_une_pizza(tube);
	}
}

void reviser_et_manger_la_part_de_pizza()
{
	sleep(variante.eat_seconds);
}

namespace {

// A closed standard descriptor would be the pipe's, and our lines would go
// into it as pieces: hold each one on /dev/null instead.
bool tenir_les_descripteurs_standard(const char *programme)
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) {
			std::fprintf(
			    stderr, "%s: /dev/null: %s\n", programme, std::strerror(errno));
			return false;
		}
	}
	return true;
}

// Starts the students; how many there are. The run goes on with those
// there are, and the first reason for a missing one is told.
int creer_les_etudiants(int nb_etudiants, int tube[2], const char *programme)
{
	// A notice may end the coordinator (no handler): hold notices back
	// until every student exists. Students get the mask back at once.
	sigset_t notices;
	sigset_t masque;
	sigemptyset(&notices);
	sigaddset(&notices, SIGUSR1);
	if constexpr (variante.notices)
		sigprocmask(SIG_BLOCK, &notices, &masque);
	int crees = 0;
	int erreur = 0;
	for (int i = 0; i < nb_etudiants; i++) {
		std::fflush(stdout);
		pid_t pid = fork();
		if (pid == 0) {
			if constexpr (variante.notices)
				sigprocmask(SIG_SETMASK, &masque, nullptr);
			etudier(i, tube);
		}
		if (pid > 0)
			crees++;
		else if (erreur == 0)
			erreur = errno;
	}
	// Told before notices may end the coordinator.
	if (crees < nb_etudiants) {
		std::fprintf(stderr, "%s: only %d of %d students could be created: %s\n", programme,
		    crees, nb_etudiants, std::strerror(erreur));
	}
	if constexpr (variante.notices)
		sigprocmask(SIG_SETMASK, &masque, nullptr);
	return crees;
}

}

int main(int argc, char *argv[])
{
	const char *programme = argv[0] ? argv[0] : "pizza";
	if (!tenir_les_descripteurs_standard(programme))
		return 1;
	if (argc != 2) {
		std::printf("Usage: %s <NbEtudiants>\n", programme);
		return 1;
	}
	// Each line leaves in one write as soon as it is printed: nothing is
	// left in the buffer for fork to copy, even into a pipe or a file.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	errno = 0;
	long compte = std::strtol(argv[1], nullptr, 0);
	// Narrowed, it would wrap: 4294967297 would start one student.
	if (errno == ERANGE || compte < INT_MIN || compte > INT_MAX) {
		std::fprintf(stderr, "%s: %s: student count out of range\n", programme, argv[1]);
		return 1;
	}
	int nb_etudiants = static_cast<int>(compte);

	if constexpr (variante.handler)
		set_signal_handler(SIGUSR1, sig_hand);
	int tube[2];
	if (pipe(tube) == -1) {
		std::fprintf(
		    stderr, "%s: cannot create the pipe: %s\n", programme, std::strerror(errno));
		return 1;
	}
	if constexpr (variante.end_test == EndTest::empty_read) {
		// An empty pipe must answer at once, or nobody would ever order.
		// The write end stays blocking, so that no piece is dropped.
		fcntl(tube[0], F_SETFL, O_NONBLOCK);
	}
	if constexpr (variante.notices)
		retenir_le_coordinateur();
	commander_une_pizza(tube);
	int crees = creer_les_etudiants(nb_etudiants, tube, programme);

	if constexpr (variante.coordinator_stays) {
		(void)crees; // a coordinator that stays never returns to tell it
		for (;;)
			sleep(1);
	}
	return crees < nb_etudiants ? 1 : 0;
}
