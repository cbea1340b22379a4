// Preloaded into a pizza run, tells on standard output, one line a call,
// the calls that show a build's settings from outside: each read of a piece
// and what it returned, each piece written, each sleep asked for and each
// signal sent. Every line starts with "@ " and the caller's pid, and leaves
// in one write, so it takes its place among the program's own lines.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// "@ pid call a b": what a and b are depends on the call.
static void tell(const char *call, long a, long b)
{
	int saved = errno; // the caller looks at the call's errno, not ours
	char line[128];
	int n = snprintf(line, sizeof line, "@ %d %s %ld %ld\n", (int)getpid(), call, a, b);
	// Below stdio, and below our own write.
	if (n > 0 && (size_t)n < sizeof line)
		syscall(SYS_write, 1, line, (size_t)n);
	errno = saved;
}

static void *next(const char *name)
{
	return dlsym(RTLD_NEXT, name);
}

// Pieces are ints; other reads and writes are not the pipe's.
ssize_t read(int fd, void *buf, size_t count)
{
	static ssize_t (*real)(int, void *, size_t);
	if (!real)
		real = (ssize_t(*)(int, void *, size_t))next("read");
	ssize_t n = real(fd, buf, count);
	if (count == sizeof(int)) {
		int piece = 0;
		if (n == (ssize_t)sizeof piece)
			piece = *(const int *)buf;
		tell("read", (long)n, piece);
	}
	return n;
}

ssize_t write(int fd, const void *buf, size_t count)
{
	static ssize_t (*real)(int, const void *, size_t);
	if (!real)
		real = (ssize_t(*)(int, const void *, size_t))next("write");
	ssize_t n = real(fd, buf, count);
	if (fd > 2 && count == sizeof(int))
		tell("write", *(const int *)buf, 0);
	return n;
}

// Told before it sleeps: a process seen asleep has told its sleep.
unsigned int sleep(unsigned int seconds)
{
	static unsigned int (*real)(unsigned int);
	if (!real)
		real = (unsigned int (*)(unsigned int))next("sleep");
	tell("sleep", (long)seconds, 0);
	return real(seconds);
}

int kill(pid_t pid, int sig)
{
	static int (*real)(pid_t, int);
	if (!real)
		real = (int (*)(pid_t, int))next("kill");
	int r = real(pid, sig);
	tell("signal", sig, r == 0 ? 0 : errno);
	return r;
}

int pidfd_send_signal(int pidfd, int sig, siginfo_t *info, unsigned int flags)
{
	static int (*real)(int, int, siginfo_t *, unsigned int);
	if (!real)
		real = (int (*)(int, int, siginfo_t *, unsigned int))next("pidfd_send_signal");
	int r = real(pidfd, sig, info, flags);
	tell("signal", sig, r == 0 ? 0 : errno);
	return r;
}
