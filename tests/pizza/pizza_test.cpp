// Runs of the five pizza builds, each in a process group of its own, read
// through a pipe. Runs go on until the test ends them, so every check waits
// for what it expects with a deadline, then looks at the output once the
// whole run is asleep between two steps.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "process.h"
#include "variantes.h"

using namespace proc;

namespace {

volatile sig_atomic_t notices_to_us = 0;

void count_notice(int /* sig */)
{
	notices_to_us = notices_to_us + 1;
}

class Pizza : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// A notice that leaves its run must be counted, not kill the test.
		struct sigaction a {};
		a.sa_handler = count_notice;
		sigemptyset(&a.sa_mask);
		a.sa_flags = SA_RESTART;
		sigaction(SIGUSR1, &a, nullptr);
	}
	void SetUp() override { notices_to_us = 0; }
};

struct Take {
	int student;
	int piece;
	std::size_t line; // its place among the run's lines
	Clock::time_point at;
};

int count(const Process &p, const std::string &line)
{
	return static_cast<int>(
	    std::ranges::count_if(p.lines(), [&](const auto &l) { return l.text == line; }));
}

// The whole of `text` as a decimal int.
bool parse_int(const std::string &text, int &value)
{
	const char *end = text.data() + text.size();
	auto [stop, error] = std::from_chars(text.data(), end, value);
	return error == std::errc() && stop == end;
}

// The take lines of a run, each read once as it arrives. A piece that is
// not a number from 1 to 8 fails the test and is no take.
class Takes {
public:
	explicit Takes(const Process &p) : p_(p) {}

	const std::vector<Take> &operator()()
	{
		static const std::regex take(R"(student (\d+) takes piece (.*))");
		const auto &lines = p_.lines();
		for (; read_ < lines.size(); read_++) {
			const auto &l = lines[read_];
			std::smatch m;
			if (!std::regex_match(l.text, m, take))
				continue;
			int student = 0;
			int piece = 0;
			if (!parse_int(m[1], student) || !parse_int(m[2], piece) || piece < 1 ||
			    piece > 8) {
				ADD_FAILURE() << "no such take, line " << read_ << ": " << l.text;
				continue;
			}
			takes_.push_back({student, piece, read_, l.at});
		}
		return takes_;
	}

private:
	const Process &p_;
	std::size_t read_ = 0;
	std::vector<Take> takes_;
};

// Every line is one of the run's own, whole.
void expect_known_lines(const Process &p)
{
	static const std::regex known(
	    R"(pizza ordered!|pizza delivered!|student \d+ takes piece [1-8]|nbRead : -?\d+)");
	for (const auto &l : p.lines())
		EXPECT_TRUE(std::regex_match(l.text, known)) << "line: " << l.text;
}

std::optional<std::map<pid_t, std::string>> sleep_snapshot(const Process &p)
{
	std::map<pid_t, std::string> snap;
	for (pid_t pid : p.members()) {
		if (state_of(pid) != 'S')
			return std::nullopt;
		auto status = read_proc(pid, "status");
		auto at = status.find("voluntary_ctxt_switches");
		snap[pid] = at == std::string::npos ? "" : status.substr(at);
	}
	return snap;
}

// Waits until every process of the run sleeps and stays asleep while the
// output is read: then each has printed all the lines of its last step.
bool settle(Process &p, Clock::duration deadline = 30s)
{
	return p.wait_until(
	    [&] {
		auto before = sleep_snapshot(p);
		if (!before)
			return false;
		p.pump(0s);
		return sleep_snapshot(p) == before;
	    },
	    deadline);
}

// Waiting for a signal, not eating.
bool in_pause(pid_t pid)
{
	// The programs make no other call pause() could share a number with.
	static const long pause_call = call_made_by([] { pause(); }).number;
	auto b = blocked_in(pid);
	return b && b->number == pause_call;
}

int exit_code(std::optional<int> status)
{
	return status ? proc::exit_code(*status) : -1;
}

// The pieces of each pizza are taken in order, so no piece is taken more
// often than the one before it, nor piece 1 more than once ahead of 8.
void expect_pizzas_taken_in_order(const std::vector<Take> &t)
{
	std::array<int, 9> n{};
	for (const auto &take : t)
		n.at(take.piece)++;
	for (int piece = 2; piece <= 8; piece++)
		EXPECT_LE(n[piece], n[piece - 1]) << "piece " << piece;
	EXPECT_LE(n[1] - n[8], 1);
}

// Each order but the first comes from the take of piece 8 just printed.
// Takes other students read before piece 8 may print in between, as many
// as there are other pieces of that pizza.
void expect_orders_right_after_piece_8(const Process &p, const std::vector<Take> &t)
{
	std::map<std::size_t, int> piece_on; // line -> piece taken there
	for (const auto &take : t)
		piece_on[take.line] = take.piece;
	const auto &l = p.lines();
	int orders = 0;
	for (std::size_t i = 0; i < l.size(); i++) {
		if (l[i].text != "pizza ordered!" || orders++ == 0)
			continue;
		bool found = false;
		for (std::size_t back = 1; back <= 8 && back <= i && !found; back++) {
			auto take = piece_on.find(i - back);
			if (take == piece_on.end())
				break;
			found = take->second == 8;
		}
		EXPECT_TRUE(found) << "order at line " << i << "\n" << p.transcript();
	}
	EXPECT_GE(orders, 2);
}

Options fork_fails_after(int n)
{
	// The sanitizer's runtime wants to come first; this one passes fork on to it.
	return {"",
	    {"LD_PRELOAD=" FORK_FAILS, "FORK_FAILS_AFTER=" + std::to_string(n),
		"ASAN_OPTIONS=verify_asan_link_order=0"}};
}

}

TEST_F(Pizza, UsageNeedsExactlyOneArgument)
{
	for (const auto &v : variantes) {
		auto name = program(v.name);
		for (const auto &args :
		    {std::vector<std::string>{name}, std::vector<std::string>{name, "2", "3"}}) {
			auto r = run(args);
			EXPECT_EQ(r.out, "Usage: " + name + " <NbEtudiants>\n");
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.exit_code, 1);
		}
	}
}

TEST_F(Pizza, StudentCountIsReadInBaseZero)
{
	const std::pair<const char *, std::size_t> cases[] = {
	    {"0x2", 2},
	    {"010", 8},
	    {"08", 0},
	    {"abc", 0},
	    {"-1", 0},
	    {"3", 3},
	    {"-2147483648", 0},
	    {"-0x80000000", 0},
	    {"2x99999999999", 2},
	};
	for (auto [argument, students] : cases) {
		Process p({program("pizza5"), argument});
		EXPECT_EQ(exit_code(p.wait_exit(30s)), 0) << argument;
		// The coordinator is gone; what is left of the run is its students.
		EXPECT_EQ(p.members().size(), students) << argument;
		ASSERT_TRUE(settle(p)) << argument;
		EXPECT_EQ(p.lines().at(0).text, "pizza ordered!") << argument;
		EXPECT_EQ(p.lines().at(1).text, "pizza delivered!") << argument;
		if (students == 0) {
			EXPECT_EQ(p.lines().size(), 2U) << argument;
		}
	}
}

TEST_F(Pizza, StudentCountOutsideAnIntIsAnError)
{
	for (const auto *argument : {"4294967297", "-4294967295", "2147483648", "0x80000000",
		 "99999999999999999999", "-99999999999999999999"}) {
		auto r = run({program("pizza5"), argument});
		EXPECT_EQ(r.out, "") << argument;
		EXPECT_EQ(
		    r.err, std::string("pizza5: ") + argument + ": student count out of range\n");
		EXPECT_EQ(r.exit_code, 1) << argument;
	}
	for (const auto &v : variantes) {
		auto r = run({program(v.name), "4294967297"});
		EXPECT_EQ(r.out, "") << v.name;
		EXPECT_EQ(
		    r.err, std::string(v.name) + ": 4294967297: student count out of range\n");
		EXPECT_EQ(r.exit_code, 1) << v.name;
	}
}

TEST_F(Pizza, StudentCountIsAnIntUpToIntMax)
{
	// INT_MAX is asked for: the forks fail after two, and that is told.
	const std::pair<const char *, const char *> cases[] = {
	    {"2147483647",
		"pizza5: only 2 of 2147483647 students could be created: "
		"Resource temporarily unavailable\n"},
	    {"0x7fffffff",
		"pizza5: only 2 of 2147483647 students could be created: "
		"Resource temporarily unavailable\n"},
	    {"2147483648", "pizza5: 2147483648: student count out of range\n"},
	    {"0x80000000", "pizza5: 0x80000000: student count out of range\n"},
	};
	for (auto [argument, told] : cases) {
		Process p({program("pizza5"), argument}, fork_fails_after(2));
		EXPECT_EQ(exit_code(p.wait_exit(30s)), 1) << argument;
		// Its one line, whole: a wrong one is told without waiting.
		EXPECT_TRUE(p.wait_until([&] { return p.err().ends_with('\n'); }, 30s)) << argument;
		EXPECT_EQ(p.err(), told) << argument;
	}
}

TEST_F(Pizza, FailedForkIsToldAtOnceAndOnce)
{
	for (const auto &v : variantes) {
		// Students that wait for a signal take nothing by themselves.
		if (v.pause_before_take)
			continue;
		const std::string name = v.name;
		// No process of a run ever ends, so the system that refused one
		// student refuses all the later ones: the coordinator must stop at
		// the first refusal. Trying the two thousand million others would
		// take far more than the second of processor time it is given.
		Process p({"sh", "-c", "ulimit -t 1; exec \"$0\" 2147483647", program(name)},
		    fork_fails_after(2));
		auto told = name +
		    ": only 2 of 2147483647 students could be created: "
		    "Resource temporarily unavailable\n";
		if (!v.coordinator_stays) {
			EXPECT_EQ(exit_code(p.wait_exit(30s)), 1) << name;
		}
		EXPECT_TRUE(p.wait_until([&] { return p.err() == told; }, 30s)) << p.err();
		// The run goes on with the two there are.
		Takes takes(p);
		ASSERT_TRUE(p.wait_until([&] { return takes().size() >= 3; }, 60s))
		    << p.transcript();
		ASSERT_TRUE(settle(p)) << p.transcript();
		EXPECT_EQ(p.err(), told);
		for (const auto &take : takes())
			EXPECT_TRUE(take.student == 0 || take.student == 1) << take.student;
		auto status = p.wait_exit(0s);
		if (v.coordinator_stays && (v.handler || !v.notices)) {
			EXPECT_FALSE(status) << name << ": the coordinator ended";
		} else if (v.coordinator_stays) { // the first notice ended it, once it had told
			ASSERT_TRUE(status && WIFSIGNALED(*status)) << name;
			EXPECT_EQ(WTERMSIG(*status), SIGUSR1);
		}
	}
}

TEST_F(Pizza, ClosedStandardDescriptorsAreNotThePipe)
{
	const struct {
		const char *redirects;
		std::vector<int> closed;
	} cases[] = {
	    {"<&-", {0}},
	    {"2>&-", {2}},
	    {"<&- 2>&-", {0, 2}},
	};
	for (const auto &c : cases) {
		Process p(
		    {"sh", "-c", std::string("exec \"$0\" 2 ") + c.redirects, program("pizza2")});
		ASSERT_TRUE(p.wait_until([&] { return p.members().size() == 3; }, 30s))
		    << c.redirects;
		ASSERT_TRUE(settle(p)) << c.redirects;
		// Held on /dev/null in every process of the run, so the pipe is elsewhere.
		for (pid_t pid : p.members()) {
			for (int fd : c.closed) {
				std::error_code e;
				auto link = std::filesystem::read_symlink(
				    "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
				    e);
				EXPECT_EQ(link, "/dev/null")
				    << c.redirects << ", descriptor " << fd;
			}
		}
		Takes takes(p);
		EXPECT_TRUE(p.wait_until([&] { return takes().size() >= 2; }, 30s)) << c.redirects;
		expect_known_lines(p);
	}
}

TEST_F(Pizza, ClosedStandardOutputIsAFailure)
{
	const struct {
		const char *redirects;
		bool told; // standard error is there to tell it
	} cases[] = {{">&-", true}, {"<&- >&-", true}, {">&- 2>&-", false}};
	for (const auto &v : variantes) {
		const std::string name = v.name;
		for (const auto &c : cases) {
			Process p({"sh", "-c", std::string("exec \"$0\" 2 ") + c.redirects,
			    program(name)});
			EXPECT_EQ(exit_code(p.wait_exit(30s)), 1) << name << " " << c.redirects;
			ASSERT_TRUE(p.drain(30s)) << name << " " << c.redirects;
			// It ordered nothing and forked nobody.
			EXPECT_TRUE(p.members().empty()) << name << " " << c.redirects;
			EXPECT_EQ(p.err(),
			    c.told ? name + ": cannot write standard output: Bad file descriptor\n"
				   : "")
			    << name << " " << c.redirects;
		}
	}
}

TEST_F(Pizza, LostOrderLinesAreAFailure)
{
	// The coordinators that return answer for their own lines. Their
	// students, which never return, go on printing into the void.
	for (const auto &v : variantes) {
		if (v.coordinator_stays)
			continue;
		const std::string name = v.name;
		Process p({"sh", "-c", "exec \"$0\" 3 >/dev/full", program(name)});
		EXPECT_EQ(exit_code(p.wait_exit(30s)), 1) << name;
		auto told = name + ": cannot write standard output: No space left on device\n";
		EXPECT_TRUE(p.wait_until([&] { return p.err() == told; }, 30s)) << p.err();
		ASSERT_TRUE(settle(p)) << name;
		EXPECT_EQ(p.err(), told);
	}
}

TEST_F(Pizza, EachErrorLineLeavesInOneWrite)
{
	// Whole even when other processes write to the same place.
	auto in_sh = [](const std::string &script, const char *name) {
		return std::vector<std::string>{"sh", "-c", script, program(name)};
	};
	const struct {
		std::vector<std::string> argv;
		int fork_fails_after; // or -1
		std::string told;
	} cases[] = {
	    {{program("pizza2"), "4294967297"}, -1,
		"pizza2: 4294967297: student count out of range\n"},
	    {in_sh("ulimit -n 4; exec \"$0\" 2", "pizza1"), -1,
		"pizza1: cannot create the pipe: Too many open files\n"},
	    {in_sh("exec \"$0\" 2 >/dev/full", "pizza4"), -1,
		"pizza4: cannot write standard output: No space left on device\n"},
	    {in_sh("exec \"$0\" 2 >&-", "pizza3"), -1,
		"pizza3: cannot write standard output: Bad file descriptor\n"},
	    {{program("pizza5"), "3"}, 1,
		"pizza5: only 1 of 3 students could be created: Resource temporarily "
		"unavailable\n"},
	};
	for (const auto &c : cases) {
		Options o =
		    c.fork_fails_after == -1 ? Options{} : fork_fails_after(c.fork_fails_after);
		o.err_writes = true;
		Process p(c.argv, o);
		EXPECT_TRUE(p.wait_until([&] { return p.err() == c.told; }, 30s)) << p.err();
		EXPECT_EQ(p.err_writes(), std::vector<std::string>{c.told});
	}
}

TEST_F(Pizza, Pizza5OrdersWhenThePipeIsEmpty)
{
	Process p({program("pizza5"), "3"});
	Takes takes(p);
	EXPECT_EQ(exit_code(p.wait_exit(30s)), 0);
	ASSERT_TRUE(p.wait_until([&] { return p.lines().size() >= 2; }, 30s)) << p.transcript();
	EXPECT_EQ(p.lines()[0].text, "pizza ordered!");
	EXPECT_EQ(p.lines()[1].text, "pizza delivered!");
	// Takes go on without the coordinator, and an empty read orders again.
	ASSERT_TRUE(p.wait_until([&] { return count(p, "pizza delivered!") >= 3; }, 60s))
	    << p.transcript();
	ASSERT_TRUE(settle(p)) << p.transcript();
	expect_known_lines(p);
	EXPECT_EQ(count(p, "pizza ordered!"), count(p, "pizza delivered!"));
	const auto &t = takes();
	EXPECT_GE(t.size(), 16U);
	for (const auto &take : t)
		EXPECT_TRUE(take.student >= 0 && take.student < 3) << take.student;
}

TEST_F(Pizza, Pizza4TracesEveryRead)
{
	Process p({program("pizza4"), "2"});
	Takes takes(p);
	EXPECT_EQ(exit_code(p.wait_exit(30s)), 0);
	ASSERT_TRUE(p.wait_until([&] { return count(p, "pizza delivered!") >= 3; }, 60s))
	    << p.transcript();
	ASSERT_TRUE(settle(p)) << p.transcript();
	expect_known_lines(p);
	int full = count(p, "nbRead : 4");
	int empty = count(p, "nbRead : -1");
	EXPECT_EQ(full + empty, std::ranges::count_if(p.lines(), [](auto &l) {
		return l.text.starts_with("nbRead : ");
	}));
	EXPECT_EQ(full, static_cast<int>(takes().size()));
	// Each order a student places comes from a read that found nothing.
	EXPECT_EQ(empty, count(p, "pizza ordered!") - 1);
	EXPECT_EQ(count(p, "pizza ordered!"), count(p, "pizza delivered!"));
}

TEST_F(Pizza, Pizza2TakerOfTheLastPieceOrders)
{
	// An odd number, so that pieces are not taken in pairs.
	Process p({program("pizza2"), "3"});
	Takes takes(p);
	ASSERT_TRUE(p.wait_until([&] { return count(p, "pizza delivered!") >= 1; }, 30s))
	    << p.transcript();
	p.wait_until([&] { return p.members().size() == 4; }, 30s);
	kill(p.pid(), SIGUSR1); // caught and ignored like a notice
	ASSERT_TRUE(p.wait_until([&] { return count(p, "pizza delivered!") >= 3; }, 60s))
	    << p.transcript();
	ASSERT_TRUE(settle(p)) << p.transcript();
	EXPECT_FALSE(p.wait_exit(0s)) << "the coordinator ended";
	expect_known_lines(p);
	const auto &t = takes();
	expect_pizzas_taken_in_order(t);
	auto eights = std::ranges::count_if(t, [](const auto &take) { return take.piece == 8; });
	EXPECT_GE(eights, 2);
	EXPECT_EQ(count(p, "pizza ordered!"), 1 + eights);
	EXPECT_EQ(count(p, "pizza delivered!"), 1 + eights);
	expect_orders_right_after_piece_8(p, t);
	EXPECT_EQ(notices_to_us, 0);
}

TEST_F(Pizza, Pizza1TakesOnlyWhenSignalled)
{
	Process p({program("pizza1"), "2"});
	Takes takes(p);
	ASSERT_TRUE(p.wait_until([&] { return p.members().size() == 3; }, 30s));
	// Asleep and quiet, all of them: the students are waiting, and took nothing.
	ASSERT_TRUE(settle(p)) << p.transcript();
	ASSERT_EQ(p.lines().size(), 2U) << p.transcript();
	std::vector<pid_t> students;
	for (pid_t pid : p.members())
		if (pid != p.pid())
			students.push_back(pid);
	ASSERT_EQ(students.size(), 2U);

	// One signal to each: one take from each, in turn.
	for (std::size_t i = 0; i < students.size(); i++) {
		kill(students[i], SIGUSR1);
		ASSERT_TRUE(p.wait_until([&] { return takes().size() >= i + 1; }, 30s))
		    << p.transcript();
	}
	const auto &t = takes();
	EXPECT_EQ(t[0].piece, 1);
	EXPECT_EQ(t[1].piece, 2);
	EXPECT_NE(t[0].student, t[1].student);
	// Each has eaten and waits again: no more takes without a signal.
	EXPECT_TRUE(p.wait_until([&] { return std::ranges::all_of(students, in_pause); }, 30s))
	    << p.transcript();
	ASSERT_TRUE(settle(p)) << p.transcript();
	EXPECT_EQ(p.lines().size(), 4U) << p.transcript();
	EXPECT_FALSE(p.wait_exit(0s)) << "the coordinator ended";
}

TEST_F(Pizza, Pizza3CoordinatorDiesButNoticesStayInTheRun)
{
	Process p({program("pizza3"), "8"});
	Takes takes(p);
	auto status = p.wait_exit(30s);
	ASSERT_TRUE(status);
	ASSERT_TRUE(WIFSIGNALED(*status));
	EXPECT_EQ(WTERMSIG(*status), SIGUSR1);
	// It was only ended once all its students existed.
	EXPECT_EQ(p.members().size(), 8U);

	// The students, now ours, go on taking and ordering.
	ASSERT_TRUE(p.wait_until(
	    [&] { return takes().size() >= 17 && count(p, "pizza delivered!") >= 3; }, 60s));
	ASSERT_TRUE(settle(p)) << p.transcript();
	expect_known_lines(p);
	const auto &t = takes();
	std::set<int> who;
	for (const auto &take : t)
		who.insert(take.student);
	EXPECT_EQ(who, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
	expect_pizzas_taken_in_order(t);
	expect_orders_right_after_piece_8(p, t);
	// How long they eat is the builds' table test's: it reads the sleep
	// asked for, which load cannot stretch.
	EXPECT_EQ(notices_to_us, 0);
}

// Where a sandbox refuses pidfd_send_signal with EPERM, a notice goes by
// kill() while the coordinator is the student's parent; pizza3's, which has
// no handler, ends at the first that reaches it.
TEST_F(Pizza, NoticesRefusedByPidfdGoByKill)
{
	Process p({REFUSE_PIDFD_SIGNALS, program("pizza3"), "1"},
	    {"", {"LD_PRELOAD=" CALLS_TOLD, "ASAN_OPTIONS=verify_asan_link_order=0"}});
	// The student's signal calls as the preloaded library tells them:
	// "signal 10 ERRNO", ERRNO 0 when the call worked.
	auto signals = [&] {
		std::vector<std::string> told;
		for (const auto &l : p.lines())
			if (auto at = l.text.find(" signal ");
			    l.text.starts_with("@ ") && at != std::string::npos)
				told.push_back(l.text.substr(at + 1));
		return told;
	};
	// The coordinator may end before the student's lines are read: its end
	// alone is no cue, but the refusal's.
	auto refused = [&] {
		auto status = p.wait_exit(0s);
		return status && exit_code(*status) == 77;
	};
	ASSERT_TRUE(p.wait_until([&] { return signals().size() >= 2 || refused(); }, 60s))
	    << p.transcript();
	if (refused())
		GTEST_SKIP() << p.err();
	const std::string usr1 = "signal " + std::to_string(SIGUSR1) + " ";
	ASSERT_GE(signals().size(), 2U) << p.transcript() << p.err();
	EXPECT_EQ(signals()[0], usr1 + std::to_string(EPERM));
	ASSERT_EQ(signals()[1], usr1 + "0") << "no kill() after the refusal";
	auto status = p.wait_exit(60s);
	ASSERT_TRUE(status && WIFSIGNALED(*status)) << p.transcript();
	EXPECT_EQ(WTERMSIG(*status), SIGUSR1);
}

TEST_F(Pizza, NoPipeIsAnError)
{
	auto r = run({"sh", "-c", "ulimit -n 4; exec \"$0\" 2", program("pizza2")});
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "pizza2: cannot create the pipe: Too many open files\n");
}
