/*
 * Checks the button grid against a scripted graph double: a test queues mouse answers with script,
 * calls the button functions, then compares the recorded draws with expect_drawn. The fixture
 * gives each test a new grid and an empty script. Answers are taken in order, so the number left
 * shows how far detectClic read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bouton.h"
#include "graph_double.h"

namespace {

constexpr graph_answer none{0, 0, 0};

graph_answer click(int x, int y)
{
	return {1, x, y};
}

void script(const std::vector<graph_answer> &answers)
{
	graph_script(answers.data(), static_cast<int>(answers.size()));
}

class Bouton : public ::testing::Test {
protected:
	void SetUp() override
	{
		creerBouton(&b);
		ASSERT_NE(b, nullptr);
		script({});
	}
	void TearDown() override { std::free(b); }

	static void expect_drawn(const std::vector<graph_draw> &expected)
	{
		// Stops before the loop when the counts differ, since expected is indexed up to
		// graph_draw_count.
		ASSERT_EQ(graph_draw_count, static_cast<int>(expected.size()));
		for (int i = 0; i < graph_draw_count; i++) {
			const graph_draw &d = graph_draws[i];
			const graph_draw &e = expected[i];
			EXPECT_STREQ(d.path, e.path);
			EXPECT_EQ((std::vector{d.x, d.y, d.sx, d.sy, d.w, d.h}),
			    (std::vector{e.x, e.y, e.sx, e.sy, e.w, e.h}))
			    << d.path;
		}
	}

	bouton *b = nullptr;
};

}

TEST_F(Bouton, PlacesTwoRowsOfTwo)
{
	// Button n stands in column n % 2 and row n / 2: button 2 is in column 0, row 1, so x spans
	// 100 to 200 and y 250 to 350.
	const bouton expected[4] = {
	    {100, 200, 100, 200},
	    {250, 350, 100, 200},
	    {100, 200, 250, 350},
	    {250, 350, 250, 350},
	};
	for (int n = 0; n < 4; n++) {
		EXPECT_EQ(b[n].xmin, expected[n].xmin) << n;
		EXPECT_EQ(b[n].xmax, expected[n].xmax) << n;
		EXPECT_EQ(b[n].ymin, expected[n].ymin) << n;
		EXPECT_EQ(b[n].ymax, expected[n].ymax) << n;
	}
}

TEST_F(Bouton, DrawsTheImageOfItsState)
{
	afficheBouton(b, 3, 1);
	afficheBouton(b, 0, 9);
	expect_drawn({{"images/bouton3-1.png", 250, 250, 0, 0, 100, 100},
	    {"images/bouton0-9.png", 100, 100, 0, 0, 100, 100}});
}

TEST_F(Bouton, DrawsNothingOutsideItsRange)
{
	// Just past both ends: buttons run from 0 to 3 and states from 0 to 9.
	for (auto [n, etat] : {std::pair{-1, 0}, {4, 0}, {0, -1}, {0, 10}, {1, 48}})
		afficheBouton(b, n, etat);
	afficheBouton(nullptr, 0, 0);
	expect_drawn({});
}

TEST_F(Bouton, ClickSelectsOnlyStrictlyInsideAButton)
{
	const struct {
		int x, y, button;
	} cases[] = {
	    {150, 150, 0},
	    {300, 150, 1},
	    {150, 300, 2},
	    {300, 300, 3},
	    {101, 101, 0},
	    {349, 349, 3},
	    // the gap, the edges, the outside
	    {225, 150, -1},
	    {100, 150, -1},
	    {200, 150, -1},
	    {150, 350, -1},
	    {150, 100, -1},
	    {150, 225, -1},
	    {0, 0, -1},
	    {-5, 400, -1},
	};
	for (auto c : cases) {
		// Then a click inside button 1, so that a rejected click shows as 1.
		script({none, click(c.x, c.y), click(300, 150)});
		// Button 1 is also what the fallback click gives, so the count below tells the two apart:
		// a hit leaves that click unread, a rejected one uses it up and leaves 0.
		int expected = c.button == -1 ? 1 : c.button;
		EXPECT_EQ(detectClic(b, 0), expected) << c.x << "," << c.y;
		EXPECT_EQ(graph_answers_left(), c.button == -1 ? 0 : 1) << c.x << "," << c.y;
	}
}

TEST_F(Bouton, PendingClicksNeverSelect)
{
	// Two clicks wait before the call; the wait then sees nothing, then a
	// click in the gap, then one inside button 3.
	script(
	    {click(150, 150), click(300, 150), none, none, none, click(225, 150), click(300, 300)});
	EXPECT_EQ(detectClic(b, 1), 3);
	EXPECT_EQ(graph_answers_left(), 0);
}

TEST_F(Bouton, RedrawsTheFormerChoiceInStateZero)
{
	script({none, click(150, 300)});
	// The former button is redrawn even when the same one is chosen again.
	EXPECT_EQ(detectClic(b, 2), 2);
	expect_drawn({{"images/bouton2-0.png", 100, 250, 0, 0, 100, 100}});

	script({none, click(150, 150)});
	EXPECT_EQ(detectClic(b, 7), 0); // no such button to redraw
	// Holds only if script also clears the draws recorded by the first call.
	expect_drawn({});
}

TEST_F(Bouton, NoButtonsNoWait)
{
	// A click inside button 1 is waiting: without buttons nobody may take it.
	script({none, click(300, 150)});
	EXPECT_EQ(detectClic(nullptr, 1), -1);
	EXPECT_EQ(graph_answers_left(), 2) << "SourisCliquee was called";
	expect_drawn({});
}
