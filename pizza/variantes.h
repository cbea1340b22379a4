#ifndef VARIANTES_H
#define VARIANTES_H

enum class EndTest {
	last_piece, // the taker of piece 8 orders the next pizza
	empty_read, // a student whose read finds no piece orders
};

// What sets the five builds of the simulation apart.
struct Variante {
	bool handler;		// the coordinator catches SIGUSR1 and does nothing
	bool notices;		// students send SIGUSR1 to the coordinator
	bool pause_before_take; // a student waits for a signal before each take
	EndTest end_test;	// what makes a student order the next pizza
	bool read_trace;	// a student prints what its read returned
	unsigned eat_seconds;	// study and eating time after each take
	bool coordinator_stays; // the coordinator sleeps forever after the forks
};

// The table reads as columns: the formatter leaves it alone.
// clang-format off
inline constexpr Variante variantes[] = {
	//  handler notices pause  end_test             trace  eat stays
	{   true,   true,   true,  EndTest::last_piece, false, 1,  true  },	// pizza1
	{   true,   true,   false, EndTest::last_piece, false, 1,  true  },	// pizza2
	{   false,  true,   false, EndTest::last_piece, false, 3,  true  },	// pizza3
	{   false,  false,  false, EndTest::empty_read, true,  1,  false },	// pizza4
	{   false,  false,  false, EndTest::empty_read, false, 1,  false },	// pizza5
};
// clang-format on

#endif
