#include <gtest/gtest.h>

#include <sys/stat.h>

#include "process.h"
#include "tempdir.h"

using namespace proc;

namespace {

Options in(const TempDir &dir)
{
	Options o;
	o.cwd = dir.path().string();
	return o;
}

// Makes dir the working directory, so tests can pass short relative names and expect them back
// unchanged in the output.
Result check(const std::vector<std::string> &files, const TempDir &dir)
{
	std::vector<std::string> args{program("parentheses")};
	args.insert(args.end(), files.begin(), files.end());
	return run(args, 60s, in(dir));
}

struct Case {
	// A std::string and not a char pointer, since some contents hold NUL bytes.
	std::string content;
	const char *verdict;
};

}

TEST(Parentheses, Verdicts)
{
	// Rows with a NUL byte give their length: without it the nine-byte row would stop at its first
	// NUL and become a lone "(", which is incorrect. The last row leaves one of its million
	// opening brackets unclosed.
	const Case cases[] = {
	    {"", "correct"},
	    {"no brackets at all\n", "correct"},
	    {"(a[b]{c})", "correct"},
	    {"{[()]}()", "correct"},
	    {"([)]", "incorrect"},
	    {")(", "incorrect"},
	    {"((", "incorrect"},
	    {"}", "incorrect"},
	    {"())(", "incorrect"},
	    // Every byte counts alike, whatever it is or stands in.
	    {std::string("(\0\xff[\x80\0]\xfe)", 9), "correct"},
	    {std::string("\0)", 2), "incorrect"},
	    {"int f()\r\n{\r\n\treturn a[0];\r\n}\r\n", "correct"},
	    {"/* ( */ int x;\n", "incorrect"},
	    {"s = \"}\";\n", "incorrect"},
	    // Other punctuation is no bracket, angle brackets least of all.
	    {"#include <stdio.h>\nint f(int a) { return a < 2 || a > 9 ? a >> 1 : a << 1; }\n",
		"correct"},
	    {"if (a < b) x = 1;\n", "correct"},
	    {"if (a > b) x = 1;\n", "correct"},
	    {"<(>)", "correct"},
	    {std::string(1'000'000, '(') + std::string(1'000'000, ')'), "correct"},
	    {std::string(1'000'000, '[') + std::string(999'999, ']'), "incorrect"},
	};
	TempDir dir;
	for (const auto &c : cases) {
		dir.write("f", c.content);
		auto r = check({"f"}, dir);
		// The label is cut to 40 bytes because the longest contents run to two million.
		EXPECT_EQ(r.out, std::string("f ") + c.verdict + "\n") << c.content.substr(0, 40);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.exit_code, 0);
	}
}

TEST(Parentheses, EachFileStartsFromAnEmptyStack)
{
	TempDir dir;
	dir.write("a", "((");
	dir.write("b", "()");
	dir.write("c", "{");
	// If the two brackets left open by a, or the one left by c, stayed on the stack, the b after
	// it would come out incorrect.
	auto r = check({"a", "b", "c", "b", "a"}, dir);
	EXPECT_EQ(r.out, "a incorrect\nb correct\nc incorrect\nb correct\na incorrect\n");
	EXPECT_EQ(r.exit_code, 0);
}

TEST(Parentheses, ManyFilesFitInFewDescriptors)
{
	TempDir dir;
	dir.write("a", "()");
	// With 16 descriptors at most, a run that kept each of its 100 files open would fail partway.
	// The second sh only fills $0, so "$@" starts at the program.
	std::vector<std::string> args{
	    "sh", "-c", "ulimit -n 16; exec \"$@\"", "sh", program("parentheses")};
	std::string expected;
	for (int i = 0; i < 100; i++) {
		args.emplace_back("a");
		expected += "a correct\n";
	}
	auto r = run(args, 30s, in(dir));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, expected);
	EXPECT_EQ(r.exit_code, 0);
}

TEST(Parentheses, UnreadableFileEndsTheRun)
{
	TempDir dir;
	dir.write("a", "()");
	std::filesystem::create_directory(dir.path() / "sub");
	const std::pair<const char *, const char *> cases[] = {
	    {"missing", "No such file or directory"},
	    {"sub", "Is a directory"},
	};
	for (auto [bad, why] : cases) {
		// The bad name sits between two good ones: the first verdict must appear, and the second a
		// must never be reached.
		auto r = check({"a", bad, "a"}, dir);
		EXPECT_EQ(r.out, "a correct\n");
		EXPECT_EQ(r.err, std::string("parentheses: ") + bad + ": " + why + "\n");
		EXPECT_EQ(r.exit_code, 1);
	}
}

TEST(Parentheses, FileOverTwoGibibytesIsRead)
{
	// Sparse, so it takes no room; 2 GiB and 4 kB. Reading it whole takes
	// seconds, but a build without 64-bit file offsets refuses it at once:
	// seeing it opened and read is enough.
	TempDir dir;
	dir.write("big", "(");
	const auto big = dir.path() / "big";
	ASSERT_EQ(run({"truncate", "-s", "2147487744", big.string()}).exit_code, 0);
	Process p({program("parentheses"), "big"}, in(dir));
	auto reading = [&] {
		std::error_code none;
		for (const auto &fd : std::filesystem::directory_iterator(
			 "/proc/" + std::to_string(p.pid()) + "/fd", none)) {
			if (std::filesystem::read_symlink(fd.path(), none) == big)
				return read_proc(p.pid(),
					   ("fdinfo/" + fd.path().filename().string()).c_str())
					   .find("pos:\t0\n") == std::string::npos;
		}
		return false;
	};
	EXPECT_TRUE(p.wait_until([&] { return reading() || !p.err().empty(); }, 30s));
	EXPECT_EQ(p.err(), "");
}

TEST(Parentheses, UsageWithoutFile)
{
	auto r = run({program("parentheses")});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Utilisation : \n" + program("parentheses") + " <fichier>\n");
	EXPECT_EQ(r.exit_code, 1);
}

TEST(Parentheses, PathIsPrintedAsTyped)
{
	TempDir dir;
	// The percent signs would garble the line if the name were used as a format, and the non-ASCII
	// bytes and backslash must pass through unescaped.
	std::string name = "100% s\xc3\xbbr %s %n\\.txt";
	dir.write(name, "[");
	std::filesystem::create_directory(dir.path() / "x y");
	dir.write("x y/z", "");
	auto r = check({name, "./x y//z"}, dir);
	EXPECT_EQ(r.out, name + " incorrect\n./x y//z correct\n");
	EXPECT_EQ(r.exit_code, 0);
}

TEST(Parentheses, LostVerdictsAreAFailure)
{
	TempDir dir;
	dir.write("a", "()");
	std::vector<std::string> many(400, "a"); // past the room of a buffer, too
	many.emplace_back("missing");
	// Here err holds only what comes before the write error, which is expected last in every case.
	const struct {
		std::vector<std::string> files;
		std::string err;
	} cases[] = {
	    {{"a"}, ""},
	    // The reason is the write's, not that of the open that failed after it.
	    {{"a", "missing"}, "parentheses: missing: No such file or directory\n"},
	    {many, "parentheses: missing: No such file or directory\n"},
	};
	for (const auto &c : cases) {
		// The program lands in $0 and the files in "$@"; each write to /dev/full fails for lack of
		// space.
		std::vector<std::string> args{
		    "sh", "-c", R"(exec "$0" "$@" >/dev/full)", program("parentheses")};
		args.insert(args.end(), c.files.begin(), c.files.end());
		auto r = run(args, 10s, in(dir));
		EXPECT_EQ(r.err,
		    c.err + "parentheses: cannot write standard output: No space left on device\n")
		    << c.files.size();
		EXPECT_EQ(r.exit_code, 1);
	}
}

TEST(Parentheses, EachVerdictLeavesWhenDecided)
{
	TempDir dir;
	dir.write("a", "()");
	// Into one pipe with the errors: the verdict comes before the error after it.
	auto r =
	    run({"sh", "-c", "exec \"$0\" a missing 2>&1", program("parentheses")}, 10s, in(dir));
	EXPECT_EQ(r.out, "a correct\nparentheses: missing: No such file or directory\n");
	EXPECT_EQ(r.exit_code, 1);

	// A FIFO without a writer blocks the open: what is decided is out already.
	ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
	Process p({program("parentheses"), "a", "a", "fifo"}, in(dir));
	// The run is stuck in the open and will not exit by itself, so the test waits for two lines
	// instead of for the end.
	EXPECT_TRUE(p.wait_until([&] { return p.lines().size() == 2; }, 30s)) << p.out();
	EXPECT_EQ(p.out(), "a correct\na correct\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory cannot live under a small address space.
TEST(Parentheses, DecidedFileNoLongerFillsTheStack)
{
	// 40 MB of closing brackets under 20 MB of address space: the first
	// decides, and the others must not be kept.
	auto r = run({"sh", "-c",
			 "head -c 40000000 /dev/zero | tr '\\0' ')' | "
			 "(ulimit -v 20000; exec \"$0\" /dev/stdin)",
			 program("parentheses")},
	    60s);
	// The limit counts units of 1024 bytes, so 20000 is about 20.5 million bytes, too few to keep
	// 40 million brackets at one byte each. A failure to grow the stack would show up here.
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "/dev/stdin incorrect\n");
	EXPECT_EQ(r.exit_code, 0);
}
#endif
