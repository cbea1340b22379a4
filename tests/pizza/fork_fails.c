// Preloaded into a program, makes its fork fail with EAGAIN after
// FORK_FAILS_AFTER successful calls, as a process limit would, whoever runs
// it (a process limit does not bind root).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

pid_t fork(void)
{
	static long left = -1;
	static pid_t (*real_fork)(void);
	if (left == -1) {
		const char *n = getenv("FORK_FAILS_AFTER");
		left = n ? atol(n) : -2;
		real_fork = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
	}
	if (left == 0) {
		errno = EAGAIN;
		return -1;
	}
	if (left > 0)
		left--;
	return real_fork();
}
