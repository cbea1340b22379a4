#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace proc {

namespace {

[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Stat {
	char state = 0;
	pid_t ppid = 0;
	pid_t pgrp = 0;
};

// For "7 (a) b) S 1 7" the text after the last ')' gives state S, parent 1 and group 7. A process
// that is gone reads as empty and keeps state 0, which members skips.
Stat read_stat(pid_t pid)
{
	std::string s = read_proc(pid, "stat");
	Stat st;
	// The command name may hold spaces and parentheses: parse after the last ')'.
	auto close = s.rfind(')');
	if (close == std::string::npos)
		return st;
	std::istringstream fields(s.substr(close + 1));
	fields >> st.state >> st.ppid >> st.pgrp;
	return st;
}

}

std::string read_proc(pid_t pid, const char *name)
{
	// Plain reads: a process may end in the middle, and that is no error here.
	std::string path = "/proc/" + std::to_string(pid) + "/" + name;
	std::string content;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return content;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		content.append(buf, n);
	close(fd);
	return content;
}

std::string program(const std::string &name)
{
	return std::string(PROGRAM_DIR) + "/" + name;
}

int exit_code(int wait_status)
{
	return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

char state_of(pid_t pid)
{
	return read_stat(pid).state;
}

std::optional<Blocked> blocked_in(pid_t pid)
{
	// "running", or the number and six arguments, then the stack and
	// instruction pointers; -1 and those two alone outside any call.
	std::istringstream line(read_proc(pid, "syscall"));
	Blocked b;
	if (!(line >> b.number) || b.number < 0)
		return std::nullopt;
	line >> std::hex;
	for (auto &arg : b.args)
		line >> arg;
	if (!line)
		return std::nullopt;
	return b;
}

Blocked call_made_by(const std::function<void()> &wait)
{
	std::fflush(nullptr);
	pid_t child = fork();
	if (child == -1)
		fail("fork");
	if (child == 0) {
		wait();
		_exit(0);
	}
	// Its first blocking call is the one asked for: nothing else in it waits.
	std::optional<Blocked> seen;
	for (auto end = Clock::now() + 60s; !seen && Clock::now() < end;) {
		seen = blocked_in(child);
		if (!seen)
			poll(nullptr, 0, 1);
	}
	kill(child, SIGKILL);
	while (waitpid(child, nullptr, 0) == -1 && errno == EINTR)
		;
	if (!seen)
		throw std::runtime_error("a child never blocked in the call asked of it");
	return *seen;
}

Process::Process(const std::vector<std::string> &argv, const Options &options)
{
	// Orphans of the run become our children instead of init's, so the destructor can still wait
	// for them after their parent has died.
	prctl(PR_SET_CHILD_SUBREAPER, 1);

	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	std::vector<std::string> env_strings;
	for (char **e = environ; *e; e++)
		env_strings.emplace_back(*e);
	for (const auto &e : options.env) {
		// The '=' stays in the name, so "A=1" replaces "A=0" but leaves "AB=0" alone.
		auto name = e.substr(0, e.find('=') + 1);
		std::erase_if(env_strings, [&](auto &s) { return s.starts_with(name); });
		env_strings.push_back(e);
	}
	// Pointers are taken only once env_strings has stopped growing: a reallocation would leave
	// them dangling.
	std::vector<char *> envp;
	envp.reserve(env_strings.size() + 1);
	for (auto &e : env_strings)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	int out[2];
	int err[2];
	// A pipe in packet mode gives each write to one read.
	err_packets_ = options.err_writes;
	int err_flags = O_CLOEXEC | (err_packets_ ? O_DIRECT : 0);
	if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, err_flags) == -1)
		fail("pipe");
	std::fflush(nullptr);
	pid_ = fork();
	if (pid_ == -1)
		fail("fork");
	if (pid_ == 0) {
		setpgid(0, 0);
		// Signals as an interactive shell leaves them, whatever ours are: a
		// shell without job control starts background jobs with SIGINT
		// ignored, and an ignored signal survives exec.
		for (int s = 1; s < NSIG; s++)
			std::signal(s, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		// The copies dup2 makes do not inherit O_CLOEXEC, so they survive the exec.
		dup2(out[1], 1);
		dup2(err[1], 2);
		// Only the three standard descriptors, whatever the test runner left open.
		close_range(3, ~0U, 0);
		if (!options.cwd.empty() && chdir(options.cwd.c_str()) == -1)
			_exit(126);
		execvpe(args[0], args.data(), envp.data());
		// Standard error is already the pipe here, so a program that cannot start tells why in
		// err() and exits with 127.
		dprintf(2, "%s: %s\n", args[0], std::strerror(errno));
		_exit(127);
	}
	setpgid(pid_, pid_); // both sides, so no signal can miss the group
	// While we held a write end ourselves, the pipes would never reach end of file and drain would
	// run into its deadline.
	close(out[1]);
	close(err[1]);
	out_fd_ = out[0];
	err_fd_ = err[0];
	fcntl(out_fd_, F_SETFL, O_NONBLOCK);
	fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process()
{
	// The negative pid aims at the whole group, so processes that outlived the first one are
	// killed too.
	kill(-pid_, SIGKILL);
	// Every member is a child of ours by now, or will be once its parent is reaped.
	while (waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR)
		;
	if (out_fd_ != -1)
		close(out_fd_);
	if (err_fd_ != -1)
		close(err_fd_);
}

// Reads until the pipe is empty. EAGAIN just returns, which is why the descriptors are
// non-blocking; end of file closes fd and sets it to -1, which poll ignores and drain waits for.
void Process::read_from(int &fd, std::string &into, std::vector<std::string> *reads)
{
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0) {
			into.append(buf, n);
			if (reads)
				reads->emplace_back(buf, n);
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == 0) {
			close(fd);
			fd = -1;
		}
		return;
	}
}

void Process::pump(Clock::duration timeout)
{
	pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
	// Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
	auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
	if (poll(fds, 2, static_cast<int>(std::max<long>(ms, 0))) <= 0)
		return;
	auto now = Clock::now();
	if (out_fd_ != -1 && fds[0].revents)
		read_from(out_fd_, out_);
	if (err_fd_ != -1 && fds[1].revents)
		read_from(err_fd_, err_, err_packets_ ? &err_writes_ : nullptr);
	// An unfinished line stays in out_ until its newline comes: "ab\ncd" yields "ab" and leaves
	// line_start_ at 3.
	for (auto nl = out_.find('\n', line_start_); nl != std::string::npos;
	     nl = out_.find('\n', line_start_)) {
		lines_.push_back({now, out_.substr(line_start_, nl - line_start_)});
		line_start_ = nl + 1;
	}
}

bool Process::wait_until(const std::function<bool()> &done, Clock::duration deadline)
{
	auto end = Clock::now() + deadline;
	for (;;) {
		if (done())
			return true;
		auto left = end - Clock::now();
		if (left <= 0s)
			return false;
		// Short slices, because an exit or a change in /proc does not wake poll.
		pump(std::min<Clock::duration>(left, 20ms));
	}
}

// waitpid hands out the status once, so it is kept in status_ for later calls.
std::optional<int> Process::wait_exit(Clock::duration deadline)
{
	wait_until(
	    [this] {
		int st;
		if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_)
			status_ = st;
		return status_.has_value();
	    },
	    deadline);
	return status_;
}

bool Process::drain(Clock::duration deadline)
{
	return wait_until([this] { return out_fd_ == -1 && err_fd_ == -1; }, deadline);
}

std::vector<pid_t> Process::members() const
{
	std::vector<pid_t> found;
	DIR *d = opendir("/proc");
	if (!d)
		return found;
	while (dirent *e = readdir(d)) {
		pid_t p = std::atoi(e->d_name);
		if (p <= 0)
			continue;
		Stat st = read_stat(p);
		// Zombies have ended and only wait to be reaped, so they do not count as members.
		if (st.pgrp == pid_ && st.state != 'Z' && st.state != 0)
			found.push_back(p);
	}
	closedir(d);
	return found;
}

std::string Process::transcript() const
{
	std::string t;
	char at[32];
	for (const auto &l : lines_) {
		std::snprintf(at, sizeof at, "%+8.3f  ",
		    std::chrono::duration<double>(l.at - started_).count());
		t += at + l.text + "\n";
	}
	return t;
}

Result run(const std::vector<std::string> &argv, Clock::duration deadline, const Options &options)
{
	auto end = Clock::now() + deadline;
	Process p(argv, options);
	Result r;
	auto status = p.wait_exit(deadline);
	// Both waits share one deadline. A process left behind that holds a pipe open also counts as a
	// timeout, even if the first one has exited.
	r.timed_out = !status || !p.drain(end - Clock::now());
	if (status)
		r.exit_code = exit_code(*status);
	if (status && WIFSIGNALED(*status))
		r.signal = WTERMSIG(*status);
	r.out = p.out();
	r.err = p.err();
	return r;
}

}
