#ifndef VARIANTES_H
#define VARIANTES_H

enum class EndTest : unsigned char {
	last_piece, // the taker of piece 8 orders the next pizza
	empty_read, // a student whose read finds no piece orders
};

// What sets the builds of the simulation apart. The table below is the one
// list of the builds: CMake makes a program of each row, named by it, and
// every suite takes the builds from it.
struct Variante {
	const char *name;	// the program's
	bool handler;		// the coordinator catches SIGUSR1 and does nothing
	bool notices;		// students send SIGUSR1 to the coordinator
	bool pause_before_take; // a student waits for a signal before each take
	EndTest end_test;	// what makes a student order the next pizza
	bool read_trace;	// a student prints what its read returned
	unsigned eat_seconds;	// study and eating time after each take
	bool coordinator_stays; // the coordinator sleeps forever after the forks
};

// The table reads as columns: the formatter leaves it alone. A row begins
// with its name in quotes, as pizza/CMakeLists.txt reads it.
// clang-format off
inline constexpr Variante variantes[] = {
	//  name      handler notices pause  end_test             trace  eat stays
	{   "pizza1", true,   true,   true,  EndTest::last_piece, false, 1,  true  },
	{   "pizza2", true,   true,   false, EndTest::last_piece, false, 1,  true  },
	{   "pizza3", false,  true,   false, EndTest::last_piece, false, 3,  true  },
	{   "pizza4", false,  false,  false, EndTest::empty_read, true,  1,  false },
	{   "pizza5", false,  false,  false, EndTest::empty_read, false, 1,  false },
};
// clang-format on

#endif
