#ifndef PROCESS_H
#define PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace proc {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Full path of a program of this build.
std::string program(const std::string &name);

struct Line {
	Clock::time_point at; // when it reached us
	std::string text;     // without its newline
};

struct Options {
	std::string cwd;	      // empty: the test's own
	std::vector<std::string> env; // NAME=value, added to ours
	bool err_writes = false;      // standard error keeps each write apart
};

// A program started in a process group of its own, with every signal at its
// default action, its standard output and standard error read through
// pipes, output lines time-stamped on arrival.
// Whatever happens, the destructor kills the whole group and reaps all of
// it: the test process is made a child subreaper, so that the program's
// orphaned children come back to it.
class Process {
public:
	explicit Process(const std::vector<std::string> &argv, const Options &options = {});
	~Process();
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	pid_t pid() const { return pid_; }
	// Reads what has arrived, waiting up to `timeout` for something.
	void pump(Clock::duration timeout);
	// Pumps until `done()` holds or `deadline` has passed; whether it holds.
	bool wait_until(const std::function<bool()> &done, Clock::duration deadline);
	// Waits for the group leader to end and reaps it; its wait status, or
	// nothing if it still runs at the deadline.
	std::optional<int> wait_exit(Clock::duration deadline);
	// Reads both pipes to their end; whether they ended before the deadline.
	bool drain(Clock::duration deadline);
	// The live (not zombie) processes of the group.
	std::vector<pid_t> members() const;

	const std::vector<Line> &lines() const { return lines_; }
	// The output lines with their arrival, in seconds from the start: for failure messages.
	std::string transcript() const;
	const std::string &out() const { return out_; }
	const std::string &err() const { return err_; }
	// With Options::err_writes, what each write to standard error wrote.
	const std::vector<std::string> &err_writes() const { return err_writes_; }

private:
	static void read_from(
	    int &fd, std::string &into, std::vector<std::string> *reads = nullptr);

	pid_t pid_ = -1;
	int out_fd_ = -1;
	int err_fd_ = -1;
	std::string out_, err_;
	std::vector<std::string> err_writes_;
	bool err_packets_ = false;
	std::size_t line_start_ = 0;
	std::vector<Line> lines_;
	std::optional<int> status_;
	Clock::time_point started_ = Clock::now();
};

struct Result {
	std::string out, err;
	int exit_code = -1; // -1 unless it exited
	int signal = 0;	    // the signal that ended it, if one did
	bool timed_out = false;
};

// Runs a program to its end, or kills it at the deadline.
Result run(const std::vector<std::string> &argv, Clock::duration deadline = 10s,
    const Options &options = {});

// The exit code in a wait status, or -1 unless the process exited.
int exit_code(int wait_status);

// A file of /proc/<pid>, empty if it cannot be read.
std::string read_proc(pid_t pid, const char *name);

// State of a process from /proc (R, S, Z, ...), or 0 if it is gone.
char state_of(pid_t pid);

// A system call a process is blocked in, as /proc/<pid>/syscall tells it.
struct Blocked {
	long number = -1;
	unsigned long args[6] = {};
};

// The call pid is blocked in; nothing if it runs, waits outside any call,
// or is gone.
std::optional<Blocked> blocked_in(pid_t pid);

// The call `wait` blocks in on this machine, seen in a child that runs it.
// Which call libc makes for pause(), poll() or sleep() differs by
// architecture (pause() is ppoll() on arm64), so tests learn it here
// rather than name a number.
Blocked call_made_by(const std::function<void()> &wait);

}

#endif
