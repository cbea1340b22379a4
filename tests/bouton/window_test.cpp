// The grid in a real window: a virtual X server, grille and other callers
// on it, clicks, resizes and a close by X clients, and screenshots of what
// the window shows.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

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
				"-screen", "0", "640x480x24", "-nolisten", "tcp"});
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

	// The id of the visible window titled exactly `title`, once there is one;
	// empty if none came.
	static std::string find_window(const std::string &title)
	{
		auto found = x({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
		    "^" + title + "$"});
		return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
	}

	static void click(const std::string &window, int left, int top)
	{
		x({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(left),
		    std::to_string(top), "click", "1"});
	}

	// Clicks at (left, top) until p prints a line more than it had. A click
	// made before the caller waits is dropped by design, hence the repeats.
	static bool click_until_answer(Process &p, const std::string &window, int left, int top)
	{
		auto had = p.lines().size();
		return p.wait_until(
		    [&] {
			click(window, left, top);
			p.wait_until([&] { return p.lines().size() > had; }, 2s);
			return p.lines().size() > had;
		    },
		    60s);
	}

	// Whether the 100 by 100 square at (left, top) of the window shows image.
	bool shows(const std::string &window, int left, int top, const std::string &image)
	{
		auto shot = (dir_.path() / "shot.png").string();
		if (x({"/usr/bin/import", "-window", window, shot}).exit_code != 0)
			return false;
		auto square =
		    shot + "[100x100+" + std::to_string(left) + "+" + std::to_string(top) + "]";
		return x({"/usr/bin/compare", "-metric", "AE", square, image, "null:"}).exit_code ==
		    0;
	}

	// The window's size, as "WIDTHxHEIGHT".
	static std::string size_of(const std::string &window)
	{
		auto r = x({"/usr/bin/xdotool", "getwindowgeometry", window});
		auto at = r.out.find("Geometry: ");
		return at == std::string::npos
		    ? ""
		    : r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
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
	// drawing nowhere.
	for (const std::string &setting :
	    {std::string("DISPLAY="), "DISPLAY=" + unused_display()}) {
		SCOPED_TRACE(setting);
		auto r = run({GRILLE}, 30s,
		    ours(BOUTON_DIR, {setting, "SDL_VIDEODRIVER=", "WAYLAND_DISPLAY="}));
		ASSERT_FALSE(r.timed_out) << r.err;
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(r.err.starts_with("graph: no display could be opened: ")) << r.err;
		EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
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
		expected += std::string("graph: cannot read images/bouton") + image +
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
	EXPECT_EQ(r.err, "graph: cannot read PNG images: no PNG loader found\n");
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

#endif
