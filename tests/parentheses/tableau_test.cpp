#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>

#include "owned_pile.h"
#include "tableau.h"

namespace {

class Tableau : public ::testing::Test, protected OwnedPile {};

}

TEST_F(Tableau, StackBasics)
{
	EXPECT_EQ(empty(p), 0);
	EXPECT_EQ(top(p), 0);
	EXPECT_EQ(pop(&p), 0);
	push(&p, '(');
	push(&p, '[');
	EXPECT_NE(empty(p), 0);
	EXPECT_EQ(top(p), '[');
	EXPECT_EQ(top(p), '[');
	EXPECT_EQ(pop(&p), '[');
	EXPECT_EQ(top(p), '(');
	push(&p, '{');
	clear(&p);
	EXPECT_EQ(empty(p), 0);
	push(&p, '}');
	EXPECT_EQ(top(p), '}');
}

TEST_F(Tableau, GrowsAcrossManyPushes)
{
	// Every character pushed comes back, last first, across many growths;
	// room freed by pops is filled again without harm to what lies below.
	constexpr int n = 3'000'000;
	for (int i = 0; i < n; i++) {
		push(&p, static_cast<char>(i % 127));
		ASSERT_EQ(top(p), static_cast<char>(i % 127)) << i;
	}
	for (int i = n - 1; i >= n / 2; i--)
		ASSERT_EQ(pop(&p), static_cast<char>(i % 127)) << i;
	for (int i = n / 2; i < n; i++)
		push(&p, static_cast<char>(i % 101));
	for (int i = n - 1; i >= n / 2; i--)
		ASSERT_EQ(pop(&p), static_cast<char>(i % 101)) << i;
	for (int i = n / 2 - 1; i >= 0; i--)
		ASSERT_EQ(pop(&p), static_cast<char>(i % 127)) << i;
	EXPECT_EQ(empty(p), 0);
	EXPECT_EQ(pop(&p), 0);
	clear(&p);
	push(&p, ']');
	EXPECT_EQ(pop(&p), ']');
	EXPECT_EQ(empty(p), 0);
}

TEST(TableauDeathTest, NoRoomPastWhatAnIntCounts)
{
	// Two GiB of pushes are out of a test's reach: a record that says it
	// holds INT_MAX characters stands in for them. It has no storage, so
	// a push that wrote would crash instead of ending with the message.
	pile full{nullptr, INT_MAX, INT_MAX};
	EXPECT_EXIT(push(&full, '('), testing::ExitedWithCode(1),
	    "^tableau_test: the stack cannot grow: Value too large");
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory cannot live under a small address space.
void push_under_64_mib()
{
	rlimit small{64 << 20, 64 << 20};
	setrlimit(RLIMIT_AS, &small);
	pile p;
	creerPile(&p);
	for (;;)
		push(&p, '(');
}

TEST(TableauDeathTest, NoMemoryEndsTheProgram)
{
	EXPECT_EXIT(push_under_64_mib(), testing::ExitedWithCode(1),
	    "^tableau_test: the stack cannot grow: Cannot allocate memory");
}
#endif
