// Every build of the settings table, one row each: every setting that sets
// a build apart, seen from outside as a learner would see it. A preloaded
// library tells each read of a piece, each piece written, each sleep asked
// for and each signal sent, by whom, in the order of the run's own lines;
// sleeps are read as asked, which no load can stretch or shrink.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "process.h"
#include "variantes.h"

using namespace proc;

namespace {

struct Build {
	const char *name;
	int students;
	int eats;	     // seconds asked to sleep after each take
	bool handler;	     // an outside SIGUSR1 leaves the run's processes running
	bool notices;	     // every take gives one SIGUSR1 from the student
	bool waits;	     // a student takes only once signalled
	bool orders_after_8; // the taker of piece 8 orders; else an empty read does
	bool traces;	     // each read gives an nbRead line
	bool stays;	     // the coordinator never returns
};

void PrintTo(const Build &b, std::ostream *os)
{
	*os << b.name;
}

// What a row of the settings table promises, as the tests look for it.
std::vector<Build> builds()
{
	std::vector<Build> all;
	for (const auto &v : variantes)
		all.push_back({
		    .name = v.name,
		    // Two where each take waits for a signal of the test's, or where
		    // the run ends by itself: enough to see every setting.
		    .students = v.pause_before_take || !v.coordinator_stays ? 2 : 3,
		    .eats = static_cast<int>(v.eat_seconds),
		    .handler = v.handler,
		    .notices = v.notices,
		    .waits = v.pause_before_take,
		    .orders_after_8 = v.end_test == EndTest::last_piece,
		    .traces = v.read_trace,
		    .stays = v.coordinator_stays,
		});
	return all;
}

// One call a student or the coordinator made.
struct Call {
	std::string what; // read, write, sleep or signal
	int a = 0;	  // read: bytes returned; write: piece; sleep: seconds; signal: number
	int b = 0;	  // read: the piece; signal: errno, or 0
};

std::map<pid_t, std::vector<Call>> calls_of(const Process &p)
{
	std::map<pid_t, std::vector<Call>> calls;
	for (const auto &l : p.lines()) {
		if (!l.text.starts_with("@ "))
			continue;
		std::istringstream in(l.text.substr(2));
		pid_t pid = 0;
		Call c;
		in >> pid >> c.what >> c.a;
		in >> c.b;
		calls[pid].push_back(c);
	}
	return calls;
}

int reads_of(const std::vector<Call> &calls)
{
	return static_cast<int>(
	    std::ranges::count_if(calls, [](const Call &c) { return c.what == "read"; }));
}

// A notice that could not even be tried is tried again another way.
bool is_notice(const Call &c)
{
	return c.what == "signal" && c.a == SIGUSR1 && c.b != ENOSYS && c.b != EPERM;
}

int count(const Process &p, const std::string &line)
{
	return static_cast<int>(
	    std::ranges::count_if(p.lines(), [&](const auto &l) { return l.text == line; }));
}

// A student at its meal has told every step it took, whole. Whether a
// process looks asleep proves nothing here: load can hold it anywhere, in
// any state, between two calls.
bool at_meal(const std::vector<Call> &calls)
{
	return !calls.empty() && calls.back().what == "sleep" && calls.back().a > 0;
}

bool in_call(pid_t pid, long number)
{
	auto b = blocked_in(pid);
	return b && b->number == number;
}

bool pending(pid_t pid, int sig)
{
	auto status = read_proc(pid, "status");
	auto in = [&](const std::string &field) {
		auto at = status.find(field);
		return at != std::string::npos &&
		    (std::stoull(status.substr(at + field.size()), nullptr, 16) &
			(1ULL << (sig - 1))) != 0;
	};
	return in("SigPnd:") || in("ShdPnd:");
}

bool gone(pid_t pid)
{
	char state = state_of(pid);
	return state == 'Z' || state == 0;
}

// Sends SIGUSR1 to pid and waits until it has been dealt with: whether pid
// is still running then.
bool survives_sigusr1(Process &p, pid_t pid)
{
	kill(pid, SIGUSR1);
	// A taken signal is no longer pending; a process it ends never sleeps again.
	EXPECT_TRUE(p.wait_until(
	    [&] { return gone(pid) || (!pending(pid, SIGUSR1) && state_of(pid) == 'S'); }, 60s));
	return !gone(pid);
}

// The programs make no other call that pause() or sleep() could share a
// number with (pause() is ppoll() on some machines).
bool in_pause(pid_t pid)
{
	static const long pause_call = call_made_by([] { pause(); }).number;
	return in_call(pid, pause_call);
}

// The coordinator in a sleep of its own, once its order is printed.
bool in_sleep(pid_t pid)
{
	static const long sleep_call = call_made_by([] { sleep(3600); }).number;
	return in_call(pid, sleep_call);
}

// What a student did from one read to the next.
struct Step {
	Call read;
	int notices = 0;
	std::vector<int> pieces; // written, as an order
	std::optional<int> meal; // the last sleep asked for
};

std::vector<Step> steps_of(const std::vector<Call> &calls)
{
	std::vector<Step> steps;
	for (const auto &c : calls) {
		if (c.what == "read")
			steps.emplace_back().read = c;
		else if (steps.empty())
			ADD_FAILURE() << c.what << " before any read";
		else if (c.what == "write")
			steps.back().pieces.push_back(c.a);
		else if (c.what == "sleep")
			steps.back().meal = c.a;
		else
			steps.back().notices += is_notice(c);
	}
	return steps;
}

// At rest, a student's every step is complete up to its meal or its pause.
void expect_steps(const Build &b, pid_t pid, const std::vector<Call> &calls)
{
	static const std::vector<int> a_pizza{1, 2, 3, 4, 5, 6, 7, 8};
	for (const auto &step : steps_of(calls)) {
		const Call &read = step.read;
		auto where = "student " + std::to_string(pid) + ", read " + std::to_string(read.a) +
		    " " + std::to_string(read.b);
		bool took = read.a > 0;
		EXPECT_EQ(step.notices, b.notices && took ? 1 : 0) << where;
		bool orders = b.orders_after_8 ? took && read.b == 8 : !took;
		EXPECT_EQ(step.pieces, orders ? a_pizza : std::vector<int>{}) << where;
		EXPECT_EQ(step.meal, b.eats) << where;
		if (b.orders_after_8) {
			EXPECT_TRUE(took) << where;
		}
	}
}

// Wakes one student in its pause at a time, in turn, each for one take,
// until enough; counts the signals sent.
void take_by_signals(
    Process &p, const std::vector<pid_t> &waiting, const std::function<bool()> &enough, int &sent)
{
	for (std::size_t i = 0; !enough(); i++) {
		ASSERT_LT(i, 40U) << p.transcript();
		pid_t pid = waiting[i % waiting.size()];
		ASSERT_TRUE(p.wait_until([&] { return in_pause(pid); }, 60s));
		int before = reads_of(calls_of(p)[pid]);
		kill(pid, SIGUSR1);
		sent++;
		ASSERT_TRUE(
		    p.wait_until([&] { return reads_of(calls_of(p)[pid]) == before + 1; }, 60s))
		    << p.transcript();
	}
}

class Builds : public ::testing::TestWithParam<Build> {
protected:
	static void SetUpTestSuite()
	{
		// The run's notices go to its coordinator only; any that reached
		// us must not end the test.
		std::signal(SIGUSR1, SIG_IGN);
	}
};

}

// The coordinator without students: whether it stays, and what an outside
// SIGUSR1 does to it.
TEST_P(Builds, CoordinatorAlone)
{
	const Build &b = GetParam();
	Process p({program(b.name), "0"});
	if (!b.stays) {
		EXPECT_EQ(exit_code(p.wait_exit(60s).value_or(-1)), 0);
		ASSERT_TRUE(p.drain(60s));
		EXPECT_EQ(p.out(), "pizza ordered!\npizza delivered!\n");
		return;
	}
	const std::string order = "pizza ordered!\npizza delivered!\n";
	ASSERT_TRUE(p.wait_until([&] { return p.out() == order; }, 60s)) << p.transcript();
	ASSERT_TRUE(p.wait_until([&] { return gone(p.pid()) || in_sleep(p.pid()); }, 60s));
	EXPECT_FALSE(p.wait_exit(0s)) << "the coordinator returned";
	EXPECT_EQ(p.out(), order);
	if (b.handler) {
		EXPECT_TRUE(survives_sigusr1(p, p.pid()));
		EXPECT_FALSE(p.wait_exit(0s)) << "the coordinator ended";
	} else {
		kill(p.pid(), SIGUSR1);
		auto status = p.wait_exit(60s);
		ASSERT_TRUE(status && WIFSIGNALED(*status));
		EXPECT_EQ(WTERMSIG(*status), SIGUSR1);
	}
}

// Students at work: what makes them take, what each take tells, what they
// eat, what makes them order, what they trace; then the coordinator's
// fate and an outside SIGUSR1 to a student.
TEST_P(Builds, StudentsTakeTellEatOrderAndTraceAsTheRowSays)
{
	const Build &b = GetParam();
	Process p({program(b.name), std::to_string(b.students)},
	    {"", {"LD_PRELOAD=" CALLS_TOLD, "ASAN_OPTIONS=verify_asan_link_order=0"}});
	const pid_t coordinator = p.pid();
	auto students = [&] {
		auto calls = calls_of(p);
		calls.erase(coordinator);
		return calls;
	};
	// Enough to see each setting: a student's order, and every student
	// back from a meal.
	auto enough = [&] {
		auto s = students();
		bool ordered = std::ranges::any_of(s, [](const auto &c) {
			return std::ranges::any_of(
			    c.second, [](const Call &call) { return call.what == "write"; });
		});
		return ordered && static_cast<int>(s.size()) == b.students &&
		    std::ranges::all_of(s, [](const auto &c) { return reads_of(c.second) >= 2; });
	};

	int signals_sent = 0;
	if (b.waits) {
		auto all_there = [&] {
			return static_cast<int>(p.members().size()) == b.students + 1;
		};
		ASSERT_TRUE(p.wait_until(all_there, 60s));
		// Each student in its pause, unless one reads unsignalled.
		auto paused_or_read = [&] {
			if (!students().empty())
				return true;
			return std::ranges::all_of(p.members(),
			    [&](pid_t pid) { return pid == coordinator || in_pause(pid); });
		};
		ASSERT_TRUE(p.wait_until(paused_or_read, 60s)) << p.transcript();
		ASSERT_TRUE(students().empty()) << "a student read unsignalled\n" << p.transcript();
		std::vector<pid_t> waiting;
		for (pid_t pid : p.members())
			if (pid != coordinator)
				waiting.push_back(pid);
		ASSERT_EQ(static_cast<int>(waiting.size()), b.students);
		ASSERT_NO_FATAL_FAILURE(take_by_signals(p, waiting, enough, signals_sent));
	} else {
		ASSERT_TRUE(p.wait_until(enough, 120s)) << p.transcript();
	}
	auto all_at_meal = [&] {
		return std::ranges::all_of(
		    students(), [](const auto &c) { return at_meal(c.second); });
	};
	ASSERT_TRUE(p.wait_until(all_at_meal, 60s)) << p.transcript();

	auto all = calls_of(p);
	auto s = students();
	int reads = 0;
	int empty_reads = 0;
	for (const auto &[pid, calls] : s) {
		expect_steps(b, pid, calls);
		for (const auto &c : calls) {
			reads += c.what == "read";
			empty_reads += c.what == "read" && c.a <= 0;
		}
	}
	// The coordinator's own first order tells nobody.
	for (const auto &c : all[coordinator])
		EXPECT_NE(c.what, "signal");
	EXPECT_EQ(count(p, "nbRead : 4"), b.traces ? reads - empty_reads : 0);
	EXPECT_EQ(count(p, "nbRead : -1"), b.traces ? empty_reads : 0);
	if (b.waits) {
		EXPECT_EQ(reads, signals_sent) << p.transcript();
	}

	// A coordinator that ends has had a second at least to do it.
	auto status = p.wait_exit(b.stays && b.handler ? 0s : 60s);
	if (!b.stays) {
		EXPECT_EQ(exit_code(status.value_or(-1)), 0);
	} else if (b.handler) {
		EXPECT_FALSE(status) << "the coordinator ended";
	} else { // ended by the notice of the first take
		ASSERT_TRUE(status && WIFSIGNALED(*status));
		EXPECT_EQ(WTERMSIG(*status), SIGUSR1);
	}
	EXPECT_EQ(survives_sigusr1(p, s.begin()->first), b.handler);
}

INSTANTIATE_TEST_SUITE_P(Pizza, Builds, ::testing::ValuesIn(builds()),
    [](const auto &info) { return std::string(info.param.name); });
