// The grid in a real window: a virtual X server, grille and other callers
// on it, clicks, resizes and a close by X clients, and screenshots of what
// the window shows.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <poll.h>

#ifdef XTST
#include "pointer.h"
#endif

#include "process.h"
#include "tempdir.h"

using namespace proc;

#ifndef GRILLE

TEST(Window, ClickLightsTheButton)
{
	GTEST_SKIP() << "built without SDL2 or Xlib";
}

#else

namespace {

const std::string images = BOUTON_DIR "/images/";

bool have(const char *path)
{
	return access(path, X_OK) == 0;
}

// A display number no server listens on.
std::string unused_display()
{
	int n = 900;
	while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
		n++;
	// Appended, not ":" + ...: GCC 12 warns wrongly about that at -O2.
	std::string display = ":";
	return display += std::to_string(n);
}

// NAME=value, after the value NAME has here if any: for option lists.
std::string add_option(const char *name, const std::string &value)
{
	const char *given = std::getenv(name);
	return std::string(name) + "=" + (given && *given ? given + std::string(":") : "") + value;
}

// Options for a program of ours. A sanitized build checks for leaks at exit,
// and the libraries under SDL keep some of their own for good.
Options ours(const std::string &cwd, std::vector<std::string> env)
{
	env.push_back(
	    add_option("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0"));
	return {cwd, env};
}

// Whether pid sleeps in poll(2) with a time limit: where the window layer
// waits for the next event when the caller waits for a click. Its other
// waits, for the display's answers, have none. The call and how its third
// argument holds the limit (milliseconds, or a pointer) differ by machine,
// so both are learnt from children that poll with a limit and without.
bool waits_for_a_click(pid_t pid)
{
	auto poll_for = [](int limit) {
		int ends[2];
		if (pipe(ends) == -1)
			throw std::runtime_error("pipe");
		pollfd fd{ends[0], POLLIN, 0};
		auto seen = call_made_by([&] { poll(&fd, 1, limit); });
		close(ends[0]);
		close(ends[1]);
		return seen;
	};
	static const Blocked limited = poll_for(3600 * 1000);
	static const Blocked unlimited = poll_for(-1);
	auto b = blocked_in(pid);
	return b && b->number == limited.number && b->args[2] != unlimited.args[2];
}

// Waits until caller waits for a click: what comes before is thrown away.
// Looked at each millisecond, so that a storm keeps its pace.
bool until_waiting(Process &caller)
{
	for (auto end = Clock::now() + 30s; Clock::now() < end; caller.pump(1ms))
		if (waits_for_a_click(caller.pid()))
			return true;
	return false;
}

// The threads of pid have been woken this many times, all told.
long wake_ups(pid_t pid)
{
	long total = 0;
	std::error_code e;
	for (const auto &task :
	    std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", e)) {
		std::ifstream status(task.path() / "status");
		for (std::string line; std::getline(status, line);)
			if (line.starts_with("voluntary_ctxt_switches:"))
				total += std::stol(line.substr(line.find(':') + 1));
	}
	return total;
}

// How many times pid woke in the quietest of up to three spans of 3 s, and
// how many it may at rest: once a second, counted over the time that went
// by, which load only stretches. A compositor may still be telling a new
// window of itself in the first span.
std::pair<long, long> quietest_wake_ups(pid_t pid)
{
	long woken = 0;
	long allowed = 0;
	for (int span = 0; span < 3 && (span == 0 || woken > allowed); span++) {
		auto start = Clock::now();
		long before = wake_ups(pid);
		std::this_thread::sleep_for(3s);
		woken = wake_ups(pid) - before;
		allowed =
		    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() +
		    1;
	}
	return {woken, allowed};
}

#ifdef XTST

// Clicks the four buttons of window in turn, count times, `spacing` apart at
// least, each while caller waits for a click, after the `answered` lines it
// printed before. Each must be answered with its button's number: how many
// were, in order, before the first that was not.
int storm(Process &caller, Pointer &pointer, const std::string &window, int count,
    Clock::duration spacing, int answered = 0)
{
	constexpr int centres[4][2] = {{150, 150}, {300, 150}, {150, 300}, {300, 300}};
	auto last = Clock::now() - spacing;
	for (int k = 0; k < count; k++) {
		if (!until_waiting(caller))
			return k;
		std::this_thread::sleep_until(last + spacing);
		last = Clock::now();
		pointer.click(window, centres[k % 4][0], centres[k % 4][1]);
		auto line = static_cast<std::size_t>(answered) + static_cast<std::size_t>(k);
		if (!caller.wait_until([&] { return caller.lines().size() > line; }, 30s) ||
		    caller.lines()[line].text != std::to_string(k % 4))
			return k;
	}
	return count;
}

#endif

// One virtual X server for the suite, started by the first test that needs it.
class Window : public ::testing::Test {
protected:
	static void TearDownTestSuite() { server_.reset(); }

	void SetUp() override
	{
		for (const auto *tool :
		    {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/compare"})
			if (!have(tool))
				GTEST_SKIP() << tool << " is not installed";
	}

	static const std::string &display()
	{
		if (!server_) {
			// Let the server pick a free display and tell us which. Without
			// -noreset it resets when its last client leaves, and a client
			// that connects meanwhile is refused.
			server_ = std::make_unique<Process>(
			    std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-noreset",
				"-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
			if (!server_->wait_until([] { return !server_->lines().empty(); }, 30s))
				throw std::runtime_error("Xvfb did not start: " + server_->err());
			display_ = ":" + server_->lines()[0].text;
		}
		return display_;
	}

	// Runs an X client on the display. A client that cannot connect is a
	// broken server, never a window that is "not there yet": it fails the test.
	static Result x(const std::vector<std::string> &args, Clock::duration deadline = 30s)
	{
		Options o;
		o.env = {"DISPLAY=" + display()};
		auto r = run(args, deadline, o);
		if (r.err.find("open display") != std::string::npos ||
		    r.err.find("unable to open X server") != std::string::npos)
			ADD_FAILURE() << args[0] << " could not reach the X server: " << r.err;
		return r;
	}

	// A program of ours on the display, started in cwd.
	static Options on_display(
	    const std::string &cwd = BOUTON_DIR, std::vector<std::string> env = {})
	{
		env.push_back("DISPLAY=" + display());
		env.emplace_back("SDL_VIDEODRIVER=x11");
		return ours(cwd, env);
	}

	// The id of the visible window titled exactly `title` (or of that class,
	// by "--class"), once there is one; empty if none came.
	static std::string find_window(const std::string &title, const std::string &by = "--name")
	{
		auto found = x({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", by,
		    "^" + title + "$"});
		return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
	}

	// xdotool commands: `before`, then a left click at (left, top) of window.
	static void click(const std::string &window, int left, int top,
	    const std::vector<std::string> &before = {})
	{
		std::vector<std::string> args{"/usr/bin/xdotool"};
		args.insert(args.end(), before.begin(), before.end());
		args.insert(args.end(),
		    {"mousemove", "--window", window, std::to_string(left), std::to_string(top),
			"click", "1"});
		x(args);
	}

	// Clicks at (left, top), each time after `before`, until p prints a line
	// more than it had. A click made before the caller waits is dropped by
	// design, hence the repeats.
	static bool click_until_answer(Process &p, const std::string &window, int left, int top,
	    const std::vector<std::string> &before = {}, Clock::duration deadline = 60s)
	{
		auto had = p.lines().size();
		return p.wait_until(
		    [&] {
			click(window, left, top, before);
			p.wait_until([&] { return p.lines().size() > had; }, 2s);
			return p.lines().size() > had;
		    },
		    deadline);
	}

	// A window manager on the display until the test ends, once it has
	// started.
	static std::unique_ptr<Process> window_manager()
	{
		if (!have("/usr/bin/openbox"))
			return nullptr;
		Options o;
		o.env = {"DISPLAY=" + display()};
		auto wm = std::make_unique<Process>(
		    std::vector<std::string>{"/usr/bin/openbox", "--startup", "echo ready"}, o);
		if (!wm->wait_until([&] { return !wm->lines().empty(); }, 30s))
			ADD_FAILURE() << "openbox did not start: " << wm->err();
		return wm;
	}

	// Where the window is on the screen, as "LEFT,TOP".
	static std::string position_of(const std::string &window)
	{
		return field(x({"/usr/bin/xdotool", "getwindowgeometry", window}).out,
		    "Position: ", " (screen");
	}

	// Whether the side by side square at (left, top) of the window shows image.
	bool shows(
	    const std::string &window, int left, int top, const std::string &image, int side = 100)
	{
		auto shot = (dir_.path() / "shot.png").string();
		if (x({"/usr/bin/import", "-window", window, shot}).exit_code != 0)
			return false;
		auto square = shot + "[" + std::to_string(side) + "x" + std::to_string(side) + "+" +
		    std::to_string(left) + "+" + std::to_string(top) + "]";
		return x({"/usr/bin/compare", "-metric", "AE", square, image, "null:"}).exit_code ==
		    0;
	}

	// The window's size, as "WIDTHxHEIGHT".
	static std::string size_of(const std::string &window)
	{
		return field(
		    x({"/usr/bin/xdotool", "getwindowgeometry", window}).out, "Geometry: ", "\n");
	}

	// What stands in text between `name` and the next `end`, or empty.
	static std::string field(
	    const std::string &text, const std::string &name, const std::string &end)
	{
		auto at = text.find(name);
		if (at == std::string::npos)
			return "";
		at += name.size();
		return text.substr(at, text.find(end, at) - at);
	}

	// weston, showing its output in a window of the X server, and the
	// id of that window.
	struct Compositor {
		std::unique_ptr<Process> weston;
		std::string output;
	};

	// weston on the display, serving socket "grille-test" of the test's
	// folder, with `options` after ours; null without weston. It gives its
	// clients the X server's mouse as a seat; its kiosk shell fills the
	// output with the one window, so that both have the same coordinates.
	std::unique_ptr<Compositor> compositor(const std::vector<std::string> &options = {},
	    const std::string &shell = "kiosk-shell.so")
	{
		if (!have("/usr/bin/weston"))
			return nullptr;
		std::vector<std::string> args{"/usr/bin/weston", "--backend=x11-backend.so",
		    "--shell=" + shell, "--use-pixman", "--no-config", "--idle-time=0",
		    "--width=450", "--height=450", "--socket=grille-test"};
		args.insert(args.end(), options.begin(), options.end());
		Options o;
		o.env = {"DISPLAY=" + display(), runtime(), "WAYLAND_DISPLAY="};
		auto c = std::make_unique<Compositor>();
		c->weston = std::make_unique<Process>(args, o);
		// Its window has only a UTF-8 title, which xdotool does not search.
		c->output = find_window("Weston Compositor", "--class");
		EXPECT_FALSE(c->output.empty()) << c->weston->err();
		// weston follows the pointer only once it came into its window:
		// off it first, past the largest output of the tests.
		x({"/usr/bin/xdotool", "mousemove", "1279", "1023"});
		EXPECT_TRUE(c->weston->wait_until(
		    [&] { return std::filesystem::exists(dir_.path() / "grille-test"); }, 30s))
		    << c->weston->err();
		return c;
	}

	std::string runtime() const { return "XDG_RUNTIME_DIR=" + dir_.path().string(); }

	// A program of ours on the compositor's display, without X.
	Options on_wayland(std::vector<std::string> env = {})
	{
		env.insert(env.end(),
		    {"DISPLAY=", "SDL_VIDEODRIVER=", runtime(), "WAYLAND_DISPLAY=grille-test"});
		return ours(BOUTON_DIR, env);
	}

	// weston draws the pointer into its output, at first over button 0:
	// out of the way before each look.
	bool shows_clear(
	    const std::string &output, int left, int top, const std::string &image, int side = 100)
	{
		x({"/usr/bin/xdotool", "mousemove", "--window", output, "10", "10"});
		return shows(output, left, top, image, side);
	}

	// A 100 by 100 image of one colour, made once per test.
	std::string plain(const std::string &colour)
	{
		auto path = (dir_.path() / (colour + ".png")).string();
		if (!std::filesystem::exists(path)) {
			auto made =
			    run({"/usr/bin/convert", "-size", "100x100", "xc:" + colour, path});
			EXPECT_EQ(made.exit_code, 0) << made.err;
		}
		return path;
	}

	// Clicks at (left, top) until p has said something on standard error.
	static bool click_until_told(Process &p, const std::string &window, int left, int top)
	{
		return p.wait_until(
		    [&] {
			click(window, left, top);
			p.wait_until([&] { return !p.err().empty(); }, 2s);
			return !p.err().empty();
		    },
		    60s);
	}

	// ImageMagick's words on a part of what the window shows: its geometry
	// "WIDTHxHEIGHT+LEFT+TOP", or empty for the whole; `operations` picks
	// the pixels and `format` says what to print of them.
	std::string look(const std::string &window, const std::string &geometry,
	    const std::vector<std::string> &operations, const std::string &format)
	{
		auto shot = (dir_.path() / "look.png").string();
		if (x({"/usr/bin/import", "-window", window, shot}).exit_code != 0)
			return "";
		std::vector<std::string> args{
		    "/usr/bin/convert", geometry.empty() ? shot : shot + "[" + geometry + "]"};
		args.insert(args.end(), operations.begin(), operations.end());
		args.insert(args.end(), {"-format", format, "info:"});
		return x(args).out;
	}

	// The size of what the window's ground covers on the compositor's
	// output: the window, drawn whole; its top-left corner into left and top.
	std::pair<int, int> ground(const std::string &output, int &left, int &top)
	{
		std::istringstream in(look(output, "",
		    {"-fill", "white", "+opaque", "#404850", "-fill", "black", "-opaque", "#404850",
			"-trim"},
		    "%w %h %X %Y"));
		int w = 0;
		int h = 0;
		if (!(in >> w >> h >> left >> top))
			return {0, 0};
		return {w, h};
	}

	TempDir dir_;

private:
	static inline std::unique_ptr<Process> server_;
	static inline std::string display_;
};

}

TEST_F(Window, ClickLightsTheButton)
{
	Process grille({GRILLE}, on_display());
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	ASSERT_TRUE(grille.wait_until(
	    [&] { return shows(window, 100, 100, images + "bouton0-1.png"); }, 30s));

	ASSERT_TRUE(click_until_answer(grille, window, 300, 150)) << grille.err();
	EXPECT_EQ(grille.lines()[0].text, "1");
	EXPECT_TRUE(grille.wait_until(
	    [&] { return shows(window, 250, 100, images + "bouton1-1.png"); }, 30s));
	EXPECT_TRUE(shows(window, 100, 100, images + "bouton0-0.png"));
}

TEST_F(Window, NoDisplayFailsAtOnce)
{
	// Neither an unset display nor one nobody serves may fall back to
	// drawing nowhere, and the message says which was tried.
	const std::string unserved = unused_display();
	const std::string nowhere = "nowhere"; // no such socket in the empty runtime folder
	const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
	    {{"DISPLAY=", "WAYLAND_DISPLAY="}, "DISPLAY is not set"},
	    {{"DISPLAY=" + unserved, "WAYLAND_DISPLAY="}, "cannot connect to DISPLAY=" + unserved},
	    {{"DISPLAY=", "WAYLAND_DISPLAY=" + nowhere},
		"cannot connect to WAYLAND_DISPLAY=" + nowhere},
	    {{"DISPLAY=" + unserved, "WAYLAND_DISPLAY=" + nowhere},
		"cannot connect to DISPLAY=" + unserved + " nor to WAYLAND_DISPLAY=" + nowhere},
	};
	for (auto [env, why] : cases) {
		SCOPED_TRACE(env[0] + " " + env[1]);
		env.emplace_back("SDL_VIDEODRIVER=");
		env.push_back("XDG_RUNTIME_DIR=" + dir_.path().string());
		auto r = run({GRILLE}, 30s, ours(BOUTON_DIR, env));
		ASSERT_FALSE(r.timed_out) << r.err;
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "grille: no display could be opened: " + why + "\n");
	}
}

TEST_F(Window, DriverChosenOnPurposeIsKept)
{
	// Drawing nowhere is fine when asked for; the messages about the
	// missing images show that it got past opening its window.
	Process grille(
	    {GRILLE}, ours(dir_.path().string(), {"DISPLAY=", "SDL_VIDEODRIVER=offscreen"}));
	EXPECT_TRUE(grille.wait_until(
	    [&] { return grille.err().find("bouton0-1.png") != std::string::npos; }, 30s))
	    << grille.err();
	EXPECT_FALSE(grille.wait_exit(0s)) << grille.err();
}

TEST_F(Window, ChosenDriversAreTriedInTurn)
{
	// Wayland's, chosen alone, fails in words of the display it tried;
	// in a list, after one that fails, it opens the window.
	auto r = run({GRILLE}, 30s,
	    ours(BOUTON_DIR,
		{"DISPLAY=", "SDL_VIDEODRIVER=wayland", "WAYLAND_DISPLAY=nowhere", runtime()}));
	ASSERT_FALSE(r.timed_out) << r.err;
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(
	    r.err, "grille: cannot start the display: cannot connect to WAYLAND_DISPLAY=nowhere\n");
	auto weston = compositor();
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed";
	auto options = on_wayland();
	options.env.emplace_back("SDL_VIDEODRIVER=x11,wayland");
	Process grille({GRILLE}, options);
	EXPECT_TRUE(grille.wait_until(
	    [&] { return shows_clear(weston->output, 100, 100, images + "bouton0-1.png"); }, 30s))
	    << grille.err();
}

TEST_F(Window, MissingImageIsNamedOnce)
{
	// No images/ here. grille draws the four buttons and lights button 0;
	// a click on button 1 draws button 0 again, then lights button 1.
	Process grille({GRILLE}, on_display(dir_.path().string()));
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	ASSERT_TRUE(click_until_answer(grille, window, 300, 150)) << grille.err();
	EXPECT_EQ(grille.lines()[0].text, "1");
	grille.wait_until(
	    [&] { return grille.err().find("bouton1-1.png") != std::string::npos; }, 30s);
	std::string expected;
	for (const auto *image : {"0-0", "1-0", "2-0", "3-0", "0-1", "1-1"})
		expected += std::string("grille: cannot read images/bouton") + image +
		    ".png: No such file or directory\n";
	EXPECT_EQ(grille.err(), expected);
}

TEST_F(Window, MissingPngLoaderIsNamed)
{
	// The preloaded stand-in must not trip the sanitizer's check that its
	// runtime comes first.
	auto r = run({GRILLE}, 30s,
	    on_display(BOUTON_DIR,
		{"LD_PRELOAD=" NO_PNG, add_option("ASAN_OPTIONS", "verify_asan_link_order=0")}));
	ASSERT_FALSE(r.timed_out) << r.err;
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.err, "grille: cannot read PNG images: no PNG loader found\n");
}

TEST_F(Window, SignalsKeepTheirDefaultAction)
{
	for (int sig : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(strsignal(sig));
		Process grille({GRILLE}, on_display());
		ASSERT_FALSE(find_window("grille").empty()) << grille.err();
		kill(grille.pid(), sig);
		auto status = grille.wait_exit(30s);
		ASSERT_TRUE(status) << "still running";
		EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig)
		    << "wait status " << *status << "\n"
		    << grille.err();
	}
}

TEST_F(Window, WindowManagerCloseExitsZero)
{
	Process grille({GRILLE}, on_display());
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	auto closed = x({WM_CLOSE, window});
	ASSERT_EQ(closed.exit_code, 0) << closed.err;
	auto status = grille.wait_exit(30s);
	ASSERT_TRUE(status) << "still running";
	EXPECT_EQ(exit_code(*status), 0) << "wait status " << *status << "\n" << grille.err();
}

TEST_F(Window, PictureSurvivesResizeAndExpose)
{
	// Each case loses the window's pixels without a new drawing by grille.
	const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> cases = {
	    {"resized", {{"windowsize", "%w", "60", "60"}, {"windowsize", "%w", "450", "450"}}},
	    {"unmapped", {{"windowunmap", "--sync", "%w"}, {"windowmap", "--sync", "%w"}}},
	};
	for (const auto &[name, steps] : cases) {
		SCOPED_TRACE(name);
		Process grille({GRILLE}, on_display());
		std::string window = find_window("grille");
		ASSERT_FALSE(window.empty()) << grille.err();
		ASSERT_TRUE(grille.wait_until(
		    [&] { return shows(window, 100, 100, images + "bouton0-1.png"); }, 30s));
		for (auto step : steps) {
			std::vector<std::string> args{"/usr/bin/xdotool"};
			for (auto &a : step)
				args.push_back(a == "%w" ? window : a);
			ASSERT_EQ(x(args).exit_code, 0);
			if (step[0] == "windowsize") {
				auto size = step[2] + "x" + step[3];
				ASSERT_TRUE(grille.wait_until(
				    [&] { return size_of(window) == size; }, 30s));
			}
		}
		EXPECT_TRUE(grille.wait_until(
		    [&] {
			return shows(window, 100, 100, images + "bouton0-1.png") &&
			    shows(window, 250, 250, images + "bouton3-0.png");
		    },
		    30s));
	}
}

TEST_F(Window, TitleIsTheProgramName)
{
	auto renamed = dir_.path() / "mes-boutons";
	std::filesystem::create_symlink(GRILLE, renamed);
	Process grille({renamed.string()}, on_display());
	std::string window = find_window("mes-boutons");
	ASSERT_FALSE(window.empty()) << grille.err();
	EXPECT_EQ(x({"/usr/bin/xdotool", "getwindowname", window}).out, "mes-boutons\n");
}

TEST_F(Window, ClicksWhileTheCallerIsBusySelectNothing)
{
	// busy_caller prints each choice, then leaves the window alone until
	// SIGUSR1: the clicks on buttons 2 and 3 come while it is busy.
	Process caller({BUSY_CALLER}, on_display());
	std::string window = find_window("busy_caller");
	ASSERT_FALSE(window.empty()) << caller.err();
	ASSERT_TRUE(click_until_answer(caller, window, 300, 150)) << caller.err();
	ASSERT_EQ(caller.lines()[0].text, "1");
	ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "--window", window, "150", "300", "click",
			"1", "mousemove", "--window", window, "300", "300", "click", "1"})
		      .exit_code,
	    0);
	kill(caller.pid(), SIGUSR1);
	ASSERT_TRUE(click_until_answer(caller, window, 150, 150)) << caller.err();
	EXPECT_EQ(caller.lines()[1].text, "0") << caller.transcript() << caller.err();
}

TEST_F(Window, OnlyTheLeftButtonSelects)
{
	// Right, middle, wheel and side buttons on button 1, then a left click on
	// button 2: only the left one may answer.
	Process grille({GRILLE}, on_display());
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	std::vector<std::string> others{"mousemove", "--window", window, "300", "150"};
	for (const auto *button : {"3", "2", "4", "5", "6", "7", "8", "9"})
		others.insert(others.end(), {"click", button});
	ASSERT_TRUE(click_until_answer(grille, window, 150, 300, others)) << grille.err();
	EXPECT_EQ(grille.lines()[0].text, "2") << grille.transcript();
}

TEST_F(Window, ClickThatFocusesTheWindowCounts)
{
	auto wm = window_manager();
	if (!wm)
		GTEST_SKIP() << "/usr/bin/openbox is not installed";
	auto renamed = dir_.path() / "autre";
	std::filesystem::create_symlink(GRILLE, renamed);
	Process other({renamed.string()}, on_display());
	Process grille({GRILLE}, on_display());
	std::string window = find_window("grille");
	std::string elsewhere = find_window("autre");
	ASSERT_FALSE(window.empty() || elsewhere.empty()) << grille.err() << other.err();
	// Side by side: the active one must not cover the click.
	ASSERT_EQ(x({"/usr/bin/xdotool", "windowmove", "--sync", elsewhere, "0", "0", "windowmove",
			"--sync", window, "600", "0"})
		      .exit_code,
	    0);
	// Every click comes with the focus, another window being active before it.
	ASSERT_TRUE(click_until_answer(
	    grille, window, 300, 150, {"windowactivate", "--sync", elsewhere}, 20s))
	    << grille.err();
	EXPECT_EQ(grille.lines()[0].text, "1");
}

TEST_F(Window, WindowManagerPlacesTheWindow)
{
	auto wm = window_manager();
	if (!wm)
		GTEST_SKIP() << "/usr/bin/openbox is not installed";
	Process first({GRILLE}, on_display());
	std::string one = find_window("grille");
	ASSERT_FALSE(one.empty()) << first.err();
	auto renamed = dir_.path() / "autre";
	std::filesystem::create_symlink(GRILLE, renamed);
	Process second({renamed.string()}, on_display());
	std::string two = find_window("autre");
	ASSERT_FALSE(two.empty()) << second.err();
	// Placed by openbox, a second window does not go where the first is.
	EXPECT_NE(position_of(one), position_of(two));
}

TEST_F(Window, HasAnIcon)
{
	if (!have("/usr/bin/xprop"))
		GTEST_SKIP() << "/usr/bin/xprop is not installed";
	Process grille({GRILLE}, on_display());
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	auto icon = x({"/usr/bin/xprop", "-id", window, "_NET_WM_ICON"});
	EXPECT_NE(icon.out.find("Icon ("), std::string::npos) << icon.out << icon.err;
}

TEST_F(Window, EachImageIsReadOnceWhileItStaysTheSame)
{
	// Each click draws the buttons 0 and 1 again, and the images stay
	// decoded; one rewritten after it was drawn is read anew.
	if (!have("/usr/bin/strace"))
		GTEST_SKIP() << "/usr/bin/strace is not installed";
	if (run({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}).exit_code != 0)
		GTEST_SKIP() << "strace cannot trace here";
	std::filesystem::copy(images, dir_.path() / "images");
	auto trace = (dir_.path() / "trace").string();
	Process grille({"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", trace, GRILLE},
	    on_display(dir_.path().string()));
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	for (int b : {1, 0, 1, 0})
		ASSERT_TRUE(click_until_answer(grille, window, 150 + 150 * b, 150)) << grille.err();
	auto red = plain("red");
	std::filesystem::copy_file(red, dir_.path() / "images" / "bouton1-1.png",
	    std::filesystem::copy_options::overwrite_existing);
	ASSERT_TRUE(click_until_answer(grille, window, 300, 150)) << grille.err();
	EXPECT_TRUE(grille.wait_until([&] { return shows(window, 250, 100, red); }, 30s));
	auto opened = [&](const std::string &image) {
		std::ifstream in(trace);
		int count = 0;
		for (std::string line; std::getline(in, line);)
			count += line.find("open") != std::string::npos &&
			    line.find("\"images/" + image + "\"") != std::string::npos;
		return count;
	};
	EXPECT_EQ(opened("bouton1-0.png"), 1);
	EXPECT_EQ(opened("bouton1-1.png"), 2);
}

TEST_F(Window, UnreadableImageLeavesItsSquareBlack)
{
	// Button 1's unlit image is cut short. Lighting button 1, then button 0,
	// draws button 1 unlit again: its square must not keep the lit picture.
	std::filesystem::copy(images, dir_.path() / "images");
	auto broken = dir_.path() / "images" / "bouton1-0.png";
	std::filesystem::resize_file(broken, 120);
	auto black = (dir_.path() / "black.png").string();
	ASSERT_EQ(run({"/usr/bin/convert", "-size", "100x100", "xc:black", black}).exit_code, 0);

	Process grille({GRILLE}, on_display(dir_.path().string()));
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	ASSERT_TRUE(click_until_answer(grille, window, 300, 150)) << grille.err();
	ASSERT_TRUE(click_until_answer(grille, window, 150, 150)) << grille.err();
	EXPECT_EQ(grille.lines()[1].text, "0");
	EXPECT_TRUE(grille.wait_until(
	    [&] {
		return shows(window, 250, 100, black) &&
		    shows(window, 100, 100, images + "bouton0-1.png");
	    },
	    30s));
	// Drawn three times, told once, in our words alone.
	const std::string told = "grille: cannot read images/bouton1-0.png: ";
	EXPECT_TRUE(grille.err().starts_with(told)) << grille.err();
	EXPECT_GT(grille.err().size(), told.size() + 1) << "no reason given";
	EXPECT_EQ(grille.err().find('\n'), grille.err().size() - 1) << grille.err();
}

namespace {

std::uint32_t crc32(const std::string &bytes)
{
	std::uint32_t c = 0xffffffff;
	for (unsigned char b : bytes) {
		c ^= b;
		for (int k = 0; k < 8; k++)
			c = c >> 1 ^ (0xedb88320 & (0 - (c & 1)));
	}
	return ~c;
}

// A PNG file of w by h pixels whose image data is `data`, none by
// default: a decoder that trusts the header takes the memory for the whole
// image.
void write_png(const std::filesystem::path &path, std::uint32_t w, std::uint32_t h,
    const std::string &data = "")
{
	auto be = [](std::uint32_t v) {
		return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
		    static_cast<char>(v >> 8), static_cast<char>(v)};
	};
	auto chunk = [&](const std::string &type, const std::string &bytes) {
		return be(bytes.size()) + type + bytes + be(crc32(type + bytes));
	};
	std::ofstream(path, std::ios::binary)
	    << "\x89PNG\r\n\x1a\n"
	    << chunk("IHDR", be(w) + be(h) + std::string{8, 2, 0, 0, 0})
	    << (data.empty() ? "" : chunk("IDAT", data)) << chunk("IEND", "");
}

std::string slurp(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

// How many lines s holds: waiting for as many lines as expected, a test
// fails at once on a wrong one rather than at its deadline.
long lines(const std::string &s)
{
	return std::ranges::count(s, '\n');
}

// The descriptors pid has open.
long descriptors(pid_t pid)
{
	std::error_code e;
	auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e);
	return std::distance(begin(fds), end(fds));
}

}

TEST_F(Window, HostileImagesAreRefusedBeforeReading)
{
	// A FIFO that nobody writes, a header claiming 30000 by 30000 pixels
	// in a file of over 2 GiB as such an image would be, a real image one
	// pixel wider than the window, and a header with no image data. Each
	// is named with why, its square stays black, and the other buttons are
	// drawn. Drawn again and again, they take no descriptor for good.
	std::filesystem::copy(images, dir_.path() / "images");
	auto in = dir_.path() / "images";
	std::filesystem::remove(in / "bouton0-0.png");
	ASSERT_EQ(mkfifo((in / "bouton0-0.png").c_str(), 0600), 0);
	write_png(in / "bouton1-0.png", 30000, 30000);
	ASSERT_EQ(
	    run({"truncate", "-s", "2147487744", (in / "bouton1-0.png").string()}).exit_code, 0);
	ASSERT_EQ(
	    run({"/usr/bin/convert", "-size", "451x100", "xc:red", (in / "bouton2-0.png").string()})
		.exit_code,
	    0);
	write_png(in / "bouton3-0.png", 10, 10);

	Process grille({GRILLE}, on_display(dir_.path().string()));
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	const std::string told = "grille: cannot read images/bouton0-0.png: not a regular file\n"
				 "grille: cannot read images/bouton1-0.png: image of 30000x30000 "
				 "pixels, larger than the window\n"
				 "grille: cannot read images/bouton2-0.png: image of 451x100 "
				 "pixels, larger than the window\n"
				 "grille: cannot read images/bouton3-0.png: the file holds no "
				 "image data\n";
	EXPECT_TRUE(grille.wait_until([&] { return lines(grille.err()) >= lines(told); }, 30s));
	EXPECT_EQ(grille.err(), told);
	EXPECT_TRUE(grille.wait_until(
	    [&] {
		return shows(window, 250, 100, plain("black")) &&
		    shows(window, 100, 250, plain("black")) &&
		    shows(window, 100, 100, images + "bouton0-1.png");
	    },
	    30s));
	long open = descriptors(grille.pid());
	// Each pair of clicks draws buttons 0 and 1 unlit again.
	for (int round = 0; round < 2; round++) {
		ASSERT_TRUE(click_until_answer(grille, window, 300, 150)) << grille.err();
		ASSERT_TRUE(click_until_answer(grille, window, 150, 150)) << grille.err();
	}
	EXPECT_EQ(descriptors(grille.pid()), open);
	EXPECT_FALSE(grille.wait_exit(0s)) << grille.err();
}

TEST_F(Window, BrokenImagesAreToldWhy)
{
	// grille draws these five first: the four unlit images, then button 0
	// lit. Each reason says what is wrong with the file. A run for each set.
	const std::string good = slurp(images + "bouton1-1.png");
	std::string damaged = good;
	damaged[19] ^= 1; // the width, under its checksum
	std::string short_header = good;
	short_header[11] = 12; // the header's length, outside its checksum
	using Case = std::tuple<std::string, std::string, std::string>;
	const std::vector<std::vector<Case>> runs = {
	    {
		{"bouton0-0.png", "A text file, and not an image of any kind.\n",
		    "not a PNG image"},
		{"bouton1-0.png", good.substr(0, 24),
		    "the file is cut short: it ends within the image's header"},
		{"bouton2-0.png", good.substr(0, 33),
		    "the file is cut short: the image's end is missing"},
		{"bouton3-0.png", damaged,
		    "the image's header is damaged: its checksum does not match"},
		{"bouton0-1.png", "",
		    "1048633 bytes for an image of 10x10 pixels, far more than its "
		    "pixels need"},
	    },
	    {
		{"bouton0-0.png", short_header,
		    "not a PNG image: it does not start with an image header"},
		{"bouton1-0.png", "tall", "image of 100x451 pixels, larger than the window"},
		{"bouton2-0.png", good.substr(0, 50),
		    "the file is cut short: it ends within a chunk"},
		{"bouton3-0.png", "data", "IDAT: incorrect header check"},
	    },
	};
	int n = 0;
	for (const auto &cases : runs) {
		auto folder = dir_.path() / std::to_string(n++);
		std::filesystem::create_directory(folder);
		std::filesystem::copy(images, folder / "images");
		auto in = folder / "images";
		std::string told;
		for (const auto &[name, bytes, why] : cases) {
			if (bytes.empty())
				write_png(in / name, 10, 10, std::string(1 << 20, 'x'));
			else if (bytes == "data") // not zlib's: the decoder's own reason
				write_png(in / name, 10, 10, "data");
			else if (bytes == "tall")
				ASSERT_EQ(run({"/usr/bin/convert", "-size", "100x451", "xc:red",
						  (in / name).string()})
					      .exit_code,
				    0);
			else
				std::ofstream(in / name, std::ios::binary) << bytes;
			told.append("grille: cannot read images/")
			    .append(name)
			    .append(": ")
			    .append(why) += '\n';
		}
		Process grille({GRILLE}, on_display(folder.string()));
		EXPECT_TRUE(
		    grille.wait_until([&] { return lines(grille.err()) >= lines(told); }, 30s));
		EXPECT_EQ(grille.err(), told);
	}
}

TEST_F(Window, SquaresOfBrokenImagesStandOut)
{
	// No image at all: each button is a black square on a ground that is not.
	Process grille({GRILLE}, on_display(dir_.path().string()));
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	EXPECT_TRUE(grille.wait_until(
	    [&] {
		return shows(window, 100, 100, plain("black")) &&
		    shows(window, 250, 250, plain("black"));
	    },
	    30s));
	for (auto [left, top] : {std::pair{0, 0}, {200, 200}, {350, 350}})
		EXPECT_FALSE(shows(window, left, top, plain("black"))) << left << "," << top;
}

TEST_F(Window, LostChoicesAreToldOnce)
{
	// Every choice is lost on a full device: said once, and grille goes on.
	Process grille({"/bin/sh", "-c", "exec \"$0\" >/dev/full", GRILLE}, on_display());
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	ASSERT_TRUE(click_until_told(grille, window, 300, 150));
	// Button 3 lit after a click on button 2: its choice was printed before.
	for (int button : {2, 3}) {
		int left = button == 2 ? 150 : 300;
		ASSERT_TRUE(grille.wait_until(
		    [&] {
			click(window, left, 300);
			return shows(window, left - 50, 250,
			    images + "bouton" + std::to_string(button) + "-1.png");
		    },
		    60s));
	}
	grille.pump(0s);
	EXPECT_EQ(grille.err(), "grille: cannot print the choices: No space left on device\n");
}

TEST_F(Window, KeysCloseTheWindow)
{
	// xdotool presses the left Control key with the right one: the keys
	// go through XTEST where it is there.
	std::vector<std::vector<std::string>> cases{{"Escape"}, {"Control_L", "q"}};
#ifdef XTST
	cases.push_back({"Control_R", "q"});
#endif
	for (const auto &keys : cases) {
		SCOPED_TRACE(keys[0]);
		Process grille({GRILLE}, on_display());
		std::string window = find_window("grille");
		ASSERT_FALSE(window.empty()) << grille.err();
		// A q alone closes nothing: a click after it is answered.
		ASSERT_EQ(
		    x({"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "q"}).exit_code,
		    0);
		ASSERT_TRUE(click_until_answer(grille, window, 300, 150)) << grille.err();
		ASSERT_EQ(x({"/usr/bin/xdotool", "windowfocus", "--sync", window}).exit_code, 0);
#ifdef XTST
		Pointer(display()).keys(keys);
#else
		std::string chord = keys[0];
		for (std::size_t k = 1; k < keys.size(); k++)
			chord += "+" + keys[k];
		ASSERT_EQ(x({"/usr/bin/xdotool", "key", chord}).exit_code, 0);
#endif
		auto status = grille.wait_exit(30s);
		ASSERT_TRUE(status) << "still running";
		EXPECT_EQ(exit_code(*status), 0) << "wait status " << *status << "\n"
						 << grille.err();
	}
}

TEST_F(Window, KeysAndTitleBarCloseTheWindowOnWayland)
{
	// On weston's desktop shell, whose title bar is libdecor's. Each case
	// ends grille with status 0: keys pressed through XTEST, so that the
	// right Control comes alone, or a click on the bar's close button.
	std::vector<std::vector<std::string>> cases{{"Escape"}, {"Control_L", "q"}};
#ifdef XTST
	cases.push_back({"Control_R", "q"});
#endif
	cases.emplace_back();
	for (const auto &keys : cases) {
		SCOPED_TRACE(keys.empty() ? "close button" : keys[0]);
		auto weston = compositor({"--width=1000", "--height=600"}, "desktop-shell.so");
		if (!weston)
			GTEST_SKIP() << "/usr/bin/weston is not installed";
		Process grille({GRILLE}, on_wayland());
		const std::string &output = weston->output;
		int left = 0;
		int top = 0;
		ASSERT_TRUE(grille.wait_until(
		    [&] {
			return ground(output, left, top) == std::pair{450, 450};
		    },
		    30s))
		    << grille.err();
		// A click on the ground gives grille the keys; q alone closes
		// nothing, and a click after it is answered.
		auto focus = [&](const std::string &key) {
			x({"/usr/bin/xdotool", "windowfocus", "--sync", output, "mousemove",
			    "--window", output, std::to_string(left + 10), std::to_string(top + 10),
			    "click", "1", "key", key});
		};
		if (keys.empty())
			click(output, left + 434, top - 12);
		else {
			focus("q");
			ASSERT_TRUE(click_until_answer(grille, output, left + 300, top + 150))
			    << grille.err();
			focus("Shift_L");
#ifdef XTST
			Pointer(display()).keys(keys);
#else
			x({"/usr/bin/xdotool", "key", keys.size() == 1 ? keys[0] : keys[0] + "+q"});
#endif
		}
		auto status = grille.wait_exit(30s);
		ASSERT_TRUE(status) << "still running";
		EXPECT_EQ(exit_code(*status), 0) << "wait status " << *status << "\n"
						 << grille.err();
	}
}

TEST_F(Window, ScaledOutputShowsSharpButtons)
{
	// At scale 2, each pixel of an image is a square of four.
	auto weston = compositor({"--scale=2"});
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed";
	auto doubled = (dir_.path() / "doubled.png").string();
	ASSERT_EQ(run({"/usr/bin/convert", images + "bouton1-0.png", "-filter", "point", "-resize",
			  "200%", doubled})
		      .exit_code,
	    0);
	Process grille({GRILLE}, on_wayland());
	EXPECT_TRUE(grille.wait_until(
	    [&] { return shows_clear(weston->output, 500, 200, doubled, 200); }, 30s))
	    << grille.err();
}

TEST_F(Window, TitleBarFollowsTheFocusOnWayland)
{
	// On weston's desktop shell the title bar is libdecor's. When another
	// window takes the focus, grille's turns to a plain inactive one.
	auto weston = compositor({"--width=1000", "--height=600"}, "desktop-shell.so");
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed";
	Process grille({GRILLE}, on_wayland());
	int left = 0;
	int top = 0;
	ASSERT_TRUE(grille.wait_until(
	    [&] {
		return ground(weston->output, left, top) == std::pair{450, 450};
	    },
	    30s))
	    << grille.err();
	// A strip of the bar, left of where a second window goes.
	auto bar = [&] {
		return look(weston->output,
		    "20x10+" + std::to_string(left + 2) + "+" + std::to_string(top - 18), {},
		    "%k %[fx:mean]");
	};
	std::string active;
	ASSERT_TRUE(grille.wait_until([&] { return (active = bar()).starts_with("1 "); }, 30s))
	    << active;
	auto renamed = dir_.path() / "autre";
	std::filesystem::create_symlink(GRILLE, renamed);
	Process other({renamed.string()}, on_wayland());
	std::string now;
	EXPECT_TRUE(grille.wait_until(
	    [&] { return (now = bar()).starts_with("1 ") && now != active; }, 30s))
	    << "active: " << active << ", now: " << now;
}

#ifdef XTST

TEST_F(Window, RedrawnWhenResizedOnWayland)
{
	// Wayland sends no expose: only the compositor's new size can bring the
	// picture back, whole, at that size. The user drags the right edge,
	// the bottom one or the corner of libdecor's frame; the buttons stay
	// where they were, and the ground fills the window, which grows in the
	// direction dragged alone.
	for (auto drag : {std::pair{150, 0}, {0, 150}, {150, 150}}) {
		// Not a structured binding: clang 14 cannot capture one.
		const int dx = drag.first;
		const int dy = drag.second;
		SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
		auto weston = compositor({"--width=1000", "--height=1000"}, "desktop-shell.so");
		if (!weston)
			GTEST_SKIP() << "/usr/bin/weston is not installed";
		Process grille({GRILLE}, on_wayland());
		int left = 0;
		int top = 0;
		ASSERT_TRUE(grille.wait_until(
		    [&] {
			return ground(weston->output, left, top) == std::pair{450, 450};
		    },
		    30s))
		    << grille.err();
		// Just past the window's side, where the frame takes the drag.
		const int from_x = left + (dx != 0 ? 454 : 225);
		const int from_y = top + (dy != 0 ? 454 : 225);
		Pointer pointer(display());
		std::pair<int, int> size;
		int l = 0;
		int t = 0;
		auto grown = [&] {
			size = ground(weston->output, l, t);
			return (dx != 0 ? size.first > 450 : size.first == 450) &&
			    (dy != 0 ? size.second > 450 : size.second == 450) && l == left &&
			    t == top;
		};
		// weston takes motion only once the pointer came into its window,
		// and starts the resize once libdecor asks: pressed anew until the
		// window follows. A loaded machine may take seconds for a drag.
		EXPECT_TRUE(grille.wait_until(
		    [&] {
			pointer.leave(weston->output);
			pointer.move(weston->output, from_x, from_y);
			pointer.button(true);
			bool done = grille.wait_until(
			    [&] {
				pointer.move(weston->output, from_x + dx / 2, from_y + dy / 2);
				pointer.move(weston->output, from_x + dx, from_y + dy);
				return grown();
			    },
			    10s);
			pointer.button(false);
			return done;
		    },
		    90s))
		    << size.first << "x" << size.second << "+" << l << "+" << t << "\n"
		    << grille.err();
		EXPECT_TRUE(grille.wait_until(
		    [&] {
			return shows_clear(weston->output, left + 100, top + 100,
				   images + "bouton0-1.png") &&
			    shows(weston->output, left + 250, top + 250, images + "bouton3-0.png");
		    },
		    30s));
	}
}

#endif

TEST_F(Window, WorksOnWaylandWithoutX)
{
	auto weston = compositor();
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed";
	// Whatever the locale, and though no Compose file is found for it,
	// nothing is said.
	Process grille({GRILLE},
	    on_wayland({"LC_ALL=", "LANG=fr_FR.UTF-8", "XLOCALEDIR=" + dir_.path().string()}));
	const std::string &output = weston->output;
	ASSERT_TRUE(grille.wait_until(
	    [&] { return shows_clear(output, 100, 100, images + "bouton0-1.png"); }, 30s))
	    << grille.err();
	ASSERT_TRUE(click_until_answer(grille, output, 300, 150)) << grille.err();
	EXPECT_EQ(grille.lines()[0].text, "1");
	EXPECT_TRUE(grille.wait_until(
	    [&] {
		return shows_clear(output, 250, 100, images + "bouton1-1.png") &&
		    shows(output, 100, 100, images + "bouton0-0.png");
	    },
	    30s));
	EXPECT_EQ(grille.err(), "");
}

namespace {

// Which of the four squares has the focus ring beside it in a screenshot,
// at the output's scale; -1 if none or more than one has.
int focused_in(
    const std::string &shot, const std::function<Result(std::vector<std::string>)> &x, int scale)
{
	int found = -1;
	for (int b = 0; b < 4; b++) {
		// A strip of the ring, left of the square's middle.
		int left = (100 + 150 * (b % 2) - 6) * scale;
		int top = (100 + 150 * (b / 2) + 40) * scale;
		auto strip = shot + "[" + std::to_string(3 * scale) + "x" +
		    std::to_string(20 * scale) + "+" + std::to_string(left) + "+" +
		    std::to_string(top) + "]";
		if (x({"/usr/bin/convert", strip, "-format", "%[fx:minima]", "info:"}).out != "1")
			continue;
		if (found != -1)
			return -1;
		found = b;
	}
	return found;
}

}

TEST_F(Window, KeyboardMovesTheFocusAndChooses)
{
	// Each row: the keys that move the focus, the square it lands on, and
	// the key that then chooses it. The focus starts on button 0 and stays
	// where the last choice left it; a click moves it too.
	const std::vector<std::tuple<std::string, int, std::string>> steps = {
	    {"Tab", 1, "Return"},
	    {"Down", 3, "space"},
	    {"Left", 2, "KP_Enter"},
	    {"Up Up", 0, "Return"},
	    {"shift+Tab", 3, "Return"},
	    {"Right Down", 3, "space"},
	};
	Process grille({GRILLE}, on_display());
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	auto shot = (dir_.path() / "focus.png").string();
	auto focused = [&] {
		return x({"/usr/bin/import", "-window", window, shot}).exit_code == 0
		    ? focused_in(
			  shot, [](auto args) { return x(args); }, 1)
		    : -1;
	};
	ASSERT_TRUE(grille.wait_until([&] { return focused() == 0; }, 30s));
	auto press = [&](const std::string &keys) {
		std::vector<std::string> args{"/usr/bin/xdotool", "windowfocus", "--sync", window};
		std::istringstream each(keys);
		for (std::string key; each >> key;)
			args.insert(args.end(), {"key", key});
		return x(args).exit_code == 0;
	};
	std::size_t answers = 0;
	for (const auto &[moves, lands, chooser] : steps) {
		SCOPED_TRACE(moves + ", then " += chooser);
		ASSERT_TRUE(until_waiting(grille));
		ASSERT_TRUE(press(moves));
		EXPECT_TRUE(
		    grille.wait_until([&, lands = lands] { return focused() == lands; }, 30s));
		ASSERT_TRUE(press(chooser));
		ASSERT_TRUE(
		    grille.wait_until([&] { return grille.lines().size() > answers; }, 30s));
		EXPECT_EQ(grille.lines()[answers++].text, std::to_string(lands));
	}
	ASSERT_TRUE(click_until_answer(grille, window, 150, 300)) << grille.err();
	EXPECT_TRUE(grille.wait_until([&] { return focused() == 2; }, 30s));
}

TEST_F(Window, KeyboardChoosesOnAScaledWaylandOutput)
{
	auto weston = compositor({"--scale=2"});
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed";
	Process grille({GRILLE}, on_wayland());
	const std::string &output = weston->output;
	auto shot = (dir_.path() / "focus.png").string();
	auto focused = [&] {
		// weston's pointer out of the way.
		x({"/usr/bin/xdotool", "mousemove", "--window", output, "10", "10"});
		return x({"/usr/bin/import", "-window", output, shot}).exit_code == 0
		    ? focused_in(
			  shot, [](auto args) { return x(args); }, 2)
		    : -1;
	};
	ASSERT_TRUE(grille.wait_until([&] { return focused() == 0; }, 30s)) << grille.err();
	// weston may give its keyboard to no window when it learns late that
	// it has the X focus: a click on the ground gives grille's the keys
	// anew before each press, until the press shows. Down is the same
	// pressed twice.
	auto press = [&](const char *key) {
		x({"/usr/bin/xdotool", "windowfocus", "--sync", output, "mousemove", "--window",
		    output, "10", "10", "click", "1", "key", key});
	};
	EXPECT_TRUE(grille.wait_until(
	    [&] {
		press("Down");
		return focused() == 2;
	    },
	    30s));
	ASSERT_TRUE(grille.wait_until(
	    [&] {
		press("Return");
		return grille.wait_until([&] { return !grille.lines().empty(); }, 2s);
	    },
	    30s));
	EXPECT_EQ(grille.lines()[0].text, "2");
}

#ifdef XTST

TEST_F(Window, HeldKeyMovesTheFocusOnUntilLetGoOnWayland)
{
	// Wayland leaves a held key's repeats to the client. Tab held goes
	// round the four squares, seen at random times; let go, the window
	// is at rest again.
	auto weston = compositor();
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed";
	Process grille({GRILLE}, on_wayland());
	const std::string &output = weston->output;
	auto shot = (dir_.path() / "focus.png").string();
	auto focused = [&] {
		return x({"/usr/bin/import", "-window", output, shot}).exit_code == 0
		    ? focused_in(
			  shot, [](auto args) { return x(args); }, 1)
		    : -1;
	};
	// A click on the ground gives grille the keys, and takes weston's
	// pointer off the squares.
	ASSERT_TRUE(grille.wait_until(
	    [&] {
		x({"/usr/bin/xdotool", "windowfocus", "--sync", output, "mousemove", "--window",
		    output, "10", "10", "click", "1"});
		return focused() == 0;
	    },
	    30s))
	    << grille.err();
	Pointer pointer(display());
	std::set<int> seen;
	pointer.key("Tab", true);
	EXPECT_TRUE(grille.wait_until(
	    [&] {
		seen.insert(focused());
		seen.erase(-1);
		return seen.size() >= 3;
	    },
	    30s))
	    << seen.size() << " squares focused";
	pointer.key("Tab", false);
	auto [woken, allowed] = quietest_wake_ups(grille.pid());
	EXPECT_LE(woken, allowed);
}

#endif

TEST_F(Window, RedrawnOnTheGroundAlone)
{
	// Unlit images that cover only part of their square: one pixel, none
	// (all transparent), the top half. Each is drawn where the lit image
	// was: nothing of that may show.
	std::filesystem::copy(images, dir_.path() / "images");
	auto in = dir_.path() / "images";
	const std::string ground = "xc:#404850";
	auto make = [&](const std::vector<std::string> &args, const std::string &to) {
		std::vector<std::string> all{"/usr/bin/convert"};
		all.insert(all.end(), args.begin(), args.end());
		all.push_back(to);
		ASSERT_EQ(run(all).exit_code, 0) << to;
	};
	make({"-size", "1x1", "xc:red"}, (in / "bouton0-0.png").string());
	make({"-size", "100x100", "xc:none"}, (in / "bouton1-0.png").string());
	make({"-size", "100x50", "xc:red"}, (in / "bouton2-0.png").string());
	auto expected = [&](int b) {
		return (dir_.path() / ("seen" + std::to_string(b) + ".png")).string();
	};
	make({"-size", "100x100", ground, "-fill", "red", "-draw", "point 0,0"}, expected(0));
	make({"-size", "100x100", ground}, expected(1));
	make({"-size", "100x100", ground, "-fill", "red", "-draw", "rectangle 0,0 99,49"},
	    expected(2));

	Process grille({GRILLE}, on_display(dir_.path().string()));
	std::string window = find_window("grille");
	ASSERT_FALSE(window.empty()) << grille.err();
	// Button 0 is lit first; each click draws the one lit before unlit.
	int lit = 0;
	for (int next : {1, 2, 0}) {
		SCOPED_TRACE(lit);
		ASSERT_TRUE(click_until_answer(
		    grille, window, 150 + 150 * (next % 2), 150 + 150 * (next / 2)))
		    << grille.err();
		EXPECT_TRUE(grille.wait_until(
		    [&] {
			return shows(
			    window, 100 + 150 * (lit % 2), 100 + 150 * (lit / 2), expected(lit));
		    },
		    30s));
		lit = next;
	}
	EXPECT_EQ(grille.err(), "");
}

TEST_F(Window, CallersMistakesFailWithOneMessage)
{
	// No path, a region past the image, a negative size, a place off the
	// window on each side, then an image it can draw.
	auto r = run({BAD_CALLER}, 30s, on_display());
	ASSERT_FALSE(r.timed_out) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, "-1 -1 -1 -1 -1 0\n");
	const std::string image = "bad_caller: cannot draw images/bouton0-0.png: ";
	EXPECT_EQ(r.err,
	    "bad_caller: cannot draw an image: no file named\n" + image +
		"the region at 100,0 is outside its image of 100x100 pixels\n" + image +
		"a region of -100x100 pixels is empty\n" + image +
		"its place at 450,100 is outside the window\n" + image +
		"its place at -100,-100 is outside the window\n");
}

TEST_F(Window, AsleepWhileWaiting)
{
	// At rest the window layer sleeps in its wait, waking once a second at
	// most: counted over the time that went by, which load only stretches.
	auto weston = compositor();
	std::vector<std::pair<std::string, Options>> places{{"X", on_display()}};
	if (weston)
		places.emplace_back("Wayland", on_wayland());
	for (const auto &[name, options] : places) {
		SCOPED_TRACE(name);
		Process grille({GRILLE}, options);
		ASSERT_TRUE(until_waiting(grille)) << grille.err();
		auto [woken, allowed] = quietest_wake_ups(grille.pid());
		EXPECT_LE(woken, allowed);
	}
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed: tried on X alone";
}

TEST_F(Window, LostDisplayIsTold)
{
	// An X server and a compositor of the test's own, ended under grille.
	Process server({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"});
	ASSERT_TRUE(server.wait_until([&] { return !server.lines().empty(); }, 30s))
	    << server.err();
	std::string own = ":" + server.lines()[0].text;
	{
		Process grille(
		    {GRILLE}, ours(BOUTON_DIR, {"DISPLAY=" + own, "SDL_VIDEODRIVER=x11"}));
		ASSERT_TRUE(until_waiting(grille)) << grille.err();
		kill(server.pid(), SIGTERM);
		auto status = grille.wait_exit(30s);
		ASSERT_TRUE(status) << "still running";
		EXPECT_EQ(exit_code(*status), 1) << "wait status " << *status;
		// What it said may still be on its way.
		EXPECT_TRUE(grille.drain(30s));
		EXPECT_EQ(grille.err(),
		    "grille: lost the display: the connection to DISPLAY=" + own + " is broken\n");
	}
	auto weston = compositor();
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed: tried on X alone";
	Process grille({GRILLE}, on_wayland());
	ASSERT_TRUE(until_waiting(grille)) << grille.err();
	kill(weston->weston->pid(), SIGKILL);
	auto status = grille.wait_exit(30s);
	ASSERT_TRUE(status) << "still running";
	EXPECT_EQ(exit_code(*status), 1) << "wait status " << *status;
	EXPECT_TRUE(grille.drain(30s));
	EXPECT_EQ(grille.err(),
	    "grille: lost the display: the connection to the Wayland display is broken\n");
}

TEST_F(Window, ClickMadeOnceTheCallerWaitsIsAnswered)
{
	// busy_caller starts each wait anew after SIGUSR1. A click made as
	// soon as it waits is one click, answered: a wait while the clicks
	// made before the call are thrown away would throw this one away too.
	Process caller({BUSY_CALLER}, on_display());
	std::string window = find_window("busy_caller");
	ASSERT_FALSE(window.empty()) << caller.err();
	ASSERT_TRUE(click_until_answer(caller, window, 150, 150)) << caller.err();
	for (std::size_t k = 1; k <= 4; k++) {
		kill(caller.pid(), SIGUSR1);
		ASSERT_TRUE(until_waiting(caller));
		int b = static_cast<int>(k % 4);
		click(window, 150 + 150 * (b % 2), 150 + 150 * (b / 2));
		ASSERT_TRUE(caller.wait_until([&] { return caller.lines().size() > k; }, 30s))
		    << caller.transcript() << caller.err();
		EXPECT_EQ(caller.lines()[k].text, std::to_string(b));
	}
}

#ifdef XTST

// Clicks as fast as a user clicks, long enough to go through every image
// many times, then faster than any user: each pace is bound to the clock,
// and a longer storm finds nothing more.
TEST_F(Window, EveryClickMadeWhileTheCallerWaitsIsAnswered)
{
	for (auto [spacing, clicks] : {std::pair{20ms, 200}, {5ms, 1000}}) {
		SCOPED_TRACE(std::to_string(spacing.count()) + " ms apart");
		Process grille({GRILLE}, on_display());
		std::string window = find_window("grille");
		ASSERT_FALSE(window.empty()) << grille.err();
		Pointer pointer(display());
		EXPECT_EQ(storm(grille, pointer, window, clicks, spacing), clicks)
		    << grille.transcript() << grille.err();
	}
}

TEST_F(Window, EveryClickMadeWhileTheCallerWaitsIsAnsweredOnWayland)
{
	auto weston = compositor();
	if (!weston)
		GTEST_SKIP() << "/usr/bin/weston is not installed";
	Process grille({GRILLE}, on_wayland());
	ASSERT_TRUE(grille.wait_until(
	    [&] { return shows_clear(weston->output, 100, 100, images + "bouton0-1.png"); }, 30s))
	    << grille.err();
	Pointer pointer(display());
	int answered = 0;
	for (auto [spacing, clicks] : {std::pair{20ms, 200}, {5ms, 500}}) {
		SCOPED_TRACE(std::to_string(spacing.count()) + " ms apart");
		int got = storm(grille, pointer, weston->output, clicks, spacing, answered);
		EXPECT_EQ(got, clicks) << grille.transcript() << grille.err();
		answered += got;
	}
}

#endif

#endif
