// Random files for the bracket checker, read through fmemopen, and random
// pushes and pops for the stack, each against a small model of its own.
//
// An input is read from its front, in three parts:
// 1. One byte: how many files, 1 + byte % 4. '0' is one file, '1' two.
// 2. The files, one after another. A backslash followed by any other byte
//    ends a file (seeds use a newline); a doubled backslash stands for one
//    backslash in the file. The input's end also ends a file.
// 3. What is left drives the stack, an operation a byte, by byte % 4:
//    '0' pushes the next byte as many times as 1 + the byte after it says
//    (so 0xff pushes it 256 times), '1' pops, '2' looks at the top, '3'
//    clears.
// In C notation, "1((\\\n()" is the two files (( and (), and
// "0\\\n0(\xff1" an empty file, then 256 pushes of ( and a pop.

#include <err.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "owned_pile.h"
#include "tableau.h"
#include "verification.h"

namespace {

[[noreturn]] void disagree(const char *what)
{
	warnx("disagreement: %s", what);
	std::abort();
}

// One byte from the front, or 0 once the input is used up.
unsigned char next_byte(FuzzedDataProvider &data)
{
	std::string byte = data.ConsumeBytesAsString(1);
	return byte.empty() ? 0 : static_cast<unsigned char>(byte[0]);
}

// A file balances when each closing bracket finds its own opening one on
// top, and none stays open.
bool balances(const std::string &text)
{
	std::string open;
	for (char c : text) {
		char want = 0;
		switch (c) {
		case '(':
		case '{':
		case '[':
			open.push_back(c);
			continue;
		case ')':
			want = '(';
			break;
		case '}':
			want = '{';
			break;
		case ']':
			want = '[';
			break;
		default:
			continue;
		}
		if (open.empty() || open.back() != want)
			return false;
		open.pop_back();
	}
	return open.empty();
}

// One to four files in a row on one stack, as the command line gives them.
void check_files(FuzzedDataProvider &data)
{
	OwnedPile stack;
	int files = 1 + next_byte(data) % 4;
	for (int i = 0; i < files; i++) {
		std::string text = data.ConsumeRandomLengthString();
		FILE *f = fmemopen(text.data(), text.size(), "r");
		if (f == nullptr)
			disagree("fmemopen failed");
		Verdict v = verifierFichier(f, &stack.p);
		std::fclose(f);
		if (v == Verdict::illisible)
			disagree("a read from memory failed");
		if ((v == Verdict::correct) != balances(text))
			disagree("verdict");
		if (empty(stack.p))
			disagree("the stack is not empty after a file");
	}
}

void check_stack(FuzzedDataProvider &data)
{
	OwnedPile stack;
	pile &p = stack.p;
	std::string model;
	while (data.remaining_bytes() > 0) {
		switch (next_byte(data) % 4) {
		case 0: {
			// Runs of pushes, so that the stack grows past its first room.
			auto c = static_cast<char>(next_byte(data));
			int n = 1 + next_byte(data);
			for (int k = 0; k < n; k++)
				push(&p, c);
			model.append(n, c);
			break;
		}
		case 1: {
			char want = model.empty() ? '\0' : model.back();
			if (!model.empty())
				model.pop_back();
			if (pop(&p) != want)
				disagree("pop");
			break;
		}
		case 2:
			if (top(p) != (model.empty() ? '\0' : model.back()))
				disagree("top");
			break;
		default:
			clear(&p);
			model.clear();
			break;
		}
		if ((empty(p) != 0) != !model.empty())
			disagree("empty");
	}
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
	FuzzedDataProvider data(bytes, size);
	check_files(data);
	check_stack(data);
	return 0;
}
