// Students sharing pizzas: a coordinator, one pipe of pieces, a process per
// student. Built once per row of the settings table; PIZZA picks the row.

#include "pizza.h"
#include "output.h"
#include "variantes.h"

#include <err.h>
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

[[noreturn]] void etudier(int etudiant, int tube[2])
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
	output_puts("pizza ordered!");
	for (int part = 1; part <= 8; part++) {
		// Every process holds the read end, so this cannot meet a closed
		// pipe; should it fail anyway, the lost piece is told.
		if (write(tube[1], &part, sizeof part) != sizeof part)
			warn("cannot put piece %d into the pipe", part);
		sleep(0);
	}
	output_puts("pizza delivered!");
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
	ssize_t nb_read = read(tube[0], &part, sizeof part);
	// These lines, "pizza ordered!" and "pizza delivered!" are read back by
	// tools/pizza_timeline/trace.py; on a change, record its test traces
	// again with tests/timeline/fixtures/record.
	if constexpr (variante.read_trace)
		output_printf("nbRead : %d\n", static_cast<int>(nb_read));
	if constexpr (variante.end_test == EndTest::last_piece) {
		(void)nb_read; // a blocking read of a pipe that we write too: always a piece
		output_printf("student %d takes piece %d\n", etudiant, part);
		if (part == 8)
			commander_une_pizza(tube);
		else if constexpr (variante.notices)
			envoyer_une_notice();
	} else {
		if (nb_read > 0)
			output_printf("student %d takes piece %d\n", etudiant, part);
		else
			commander_une_pizza(tube);
	}
}

void reviser_et_manger_la_part_de_pizza()
{
	sleep(variante.eat_seconds);
}

namespace {

// A run whose every line would be lost is no run: a closed standard output
// is told, before anything is ordered or forked.
void require_standard_output()
{
	if (fcntl(STDOUT_FILENO, F_GETFD) == -1)
		err(1, "cannot write standard output");
}

// A closed standard descriptor would be the pipe's, and our lines would go
// into it as pieces: hold each one on /dev/null instead.
void hold_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
			err(1, "/dev/null");
	}
}

// Starts the students; how many there are. The run goes on with those
// there are, and the reason for the missing ones is told.
int creer_les_etudiants(int nb_etudiants, int tube[2])
{
	// A notice may end the coordinator (no handler): hold notices back
	// until every student exists. Students get the mask back at once.
	sigset_t notices;
	sigset_t mask;
	sigemptyset(&notices);
	sigaddset(&notices, SIGUSR1);
	if constexpr (variante.notices)
		sigprocmask(SIG_BLOCK, &notices, &mask);
	int crees = 0;
	for (; crees < nb_etudiants; crees++) {
		std::fflush(nullptr); // nothing left buffered for a child to write again
		pid_t pid = fork();
		if (pid == -1) {
			// No process of a run ever ends: the limit or the memory that
			// was missing stays missing, and every later fork would fail.
			// Told before notices may end the coordinator.
			warn("only %d of %d students could be created", crees, nb_etudiants);
			break;
		}
		if (pid == 0) {
			if constexpr (variante.notices)
				sigprocmask(SIG_SETMASK, &mask, nullptr);
			etudier(crees, tube);
		}
	}
	if constexpr (variante.notices)
		sigprocmask(SIG_SETMASK, &mask, nullptr);
	return crees;
}

}

int main(int argc, char *argv[])
{
	whole_error_lines();
	require_standard_output();
	hold_standard_descriptors();
	if (argc != 2) {
		output_printf("Usage: %s <NbEtudiants>\n", argc > 0 ? argv[0] : "pizza");
		return output_status(1);
	}
	// Each line leaves in one write as soon as it is printed: nothing is
	// left in the buffer for fork to copy, even into a pipe or a file.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	errno = 0;
	long compte = std::strtol(argv[1], nullptr, 0);
	// Narrowed, it would wrap: 4294967297 would start one student.
	if (errno == ERANGE || compte < INT_MIN || compte > INT_MAX)
		errx(1, "%s: student count out of range", argv[1]);
	int nb_etudiants = static_cast<int>(compte);

	if constexpr (variante.handler)
		set_signal_handler(SIGUSR1, sig_hand);
	int tube[2];
	if (pipe(tube) == -1)
		err(1, "cannot create the pipe");
	if constexpr (variante.end_test == EndTest::empty_read) {
		// An empty pipe must answer at once, or nobody would ever order.
		// The write end stays blocking, so that no piece is dropped.
		fcntl(tube[0], F_SETFL, O_NONBLOCK);
	}
	if constexpr (variante.notices)
		retenir_le_coordinateur();
	commander_une_pizza(tube);
	int crees = creer_les_etudiants(nb_etudiants, tube);

	if constexpr (variante.coordinator_stays) {
		(void)crees; // a coordinator that stays never returns to tell it
		for (;;)
			sleep(1);
	}
	// What the students print is theirs to lose; the order lines are ours.
	return output_status(crees < nb_etudiants ? 1 : 0);
}
