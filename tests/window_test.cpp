// The grid in a real window: a virtual X server, grille on it, a click by
// xdotool, and a screenshot of what the window shows.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "process.h"
#include "tempdir.h"

using namespace proc;

#ifndef GRILLE

TEST(Window, ClickLightsTheButton)
{
	GTEST_SKIP() << "built without SDL2";
}

#else

namespace {

bool have(const char *path)
{
	return access(path, X_OK) == 0;
}

// Runs an X client on the display.
Result x(const std::string &display, std::vector<std::string> args, Clock::duration deadline = 30s)
{
	Options o;
	o.env = {"DISPLAY=" + display};
	return run(args, deadline, o);
}

}

TEST(Window, ClickLightsTheButton)
{
	for (auto tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/compare"})
		if (!have(tool))
			GTEST_SKIP() << tool << " is not installed";
	const std::string images = BOUTON_DIR "/images/";

	// Let the server pick a free display and tell us which.
	Process server({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
	ASSERT_TRUE(server.wait_until([&] { return !server.lines().empty(); }, 30s)) << server.err();
	std::string display = ":" + server.lines()[0].text;

	Options o;
	o.cwd = BOUTON_DIR;
	o.env = {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"};
	Process grille({GRILLE}, o);
	auto found = x(display, {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "grille"});
	ASSERT_EQ(found.exit_code, 0) << found.err << grille.err();
	std::string window = found.out.substr(0, found.out.find('\n'));

	TempDir dir;
	auto shot = (dir.path() / "shot.png").string();
	// Whether the square at (x, y) of the window shows image.
	auto shows = [&](int left, int top, const std::string &image) {
		if (x(display, {"/usr/bin/import", "-window", window, shot}).exit_code != 0)
			return false;
		auto square = shot + "[100x100+" + std::to_string(left) + "+" + std::to_string(top) + "]";
		return x(display, {"/usr/bin/compare", "-metric", "AE", square, image, "null:"}).exit_code == 0;
	};
	ASSERT_TRUE(grille.wait_until([&] { return shows(100, 100, images + "bouton0-1.png"); }, 30s));

	// A click made before grille waits is dropped by design: click again
	// until it answers.
	ASSERT_TRUE(grille.wait_until([&] {
		x(display, {"/usr/bin/xdotool", "mousemove", "--window", window, "300", "150", "click", "1"});
		grille.wait_until([&] { return !grille.lines().empty(); }, 2s);
		return !grille.lines().empty();
	}, 60s)) << grille.err();
	EXPECT_EQ(grille.lines()[0].text, "1");
	EXPECT_TRUE(grille.wait_until([&] { return shows(250, 100, images + "bouton1-1.png"); }, 30s));
	EXPECT_TRUE(shows(100, 100, images + "bouton0-0.png"));
}

#endif
