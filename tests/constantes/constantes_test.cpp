/*
 * Runs each constant-printing program as a child process and compares its output, errors and exit
 * code, first with stray arguments, then with a standard output that cannot be written. Both tests
 * walk the same table, so a new row is checked both ways.
 */
#include <gtest/gtest.h>

#include "process.h"

using proc::program;
using proc::run;

namespace {

struct Case {
	const char *name;
	const char *output;
};

const Case cases[] = {
    {"bases", "72\n72\n72\n"},
    {"reponse", "1168\n"},
};

}

TEST(Constantes, PrintTheirValueWhateverTheArguments)
{
	for (const auto &c : cases) {
		for (auto args : {std::vector<std::string>{},
			 std::vector<std::string>{"1", "--help", "-x", ""}}) {
			args.insert(args.begin(), program(c.name));
			auto r = run(args);
			EXPECT_EQ(r.out, c.output) << c.name;
			EXPECT_EQ(r.err, "") << c.name;
			EXPECT_EQ(r.exit_code, 0) << c.name;
		}
	}
}

TEST(Constantes, LostOutputIsAFailure)
{
	for (const auto &c : cases) {
		const std::pair<const char *, const char *> redirects[] = {
		    {">/dev/full", "No space left on device"},
		    {">&-", "Bad file descriptor"},
		};
		for (auto [redirect, why] : redirects) {
			// The shell sets up the redirect, then exec replaces it, so the exit code is the
			// program's own.
			auto r = run(
			    {"sh", "-c", std::string("exec \"$0\" ") + redirect, program(c.name)});
			EXPECT_EQ(r.exit_code, 1) << c.name << redirect;
			EXPECT_EQ(r.err,
			    std::string(c.name) + ": cannot write standard output: " + why + "\n");
		}
	}
}
