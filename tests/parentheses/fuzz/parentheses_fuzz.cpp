// Random files for the bracket checker, read through fmemopen, and random
// pushes and pops for the stack, each against a small model of its own.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tableau.h"
#include "verification.h"

namespace {

[[noreturn]] void disagree(const char *what)
{
	std::fprintf(stderr, "disagreement: %s\n", what);
	std::abort();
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
	pile p;
	creerPile(&p);
	int files = data.ConsumeIntegralInRange(1, 4);
	for (int i = 0; i < files; i++) {
		std::string text = data.ConsumeRandomLengthString();
		FILE *f = fmemopen(text.data(), text.size(), "r");
		if (f == nullptr)
			disagree("fmemopen failed");
		Verdict v = verifierFichier(f, &p);
		std::fclose(f);
		if (v == Verdict::illisible)
			disagree("a read from memory failed");
		if ((v == Verdict::correct) != balances(text))
			disagree("verdict");
		if (empty(p))
			disagree("the stack is not empty after a file");
	}
	std::free(p.adresse);
}

void check_stack(FuzzedDataProvider &data)
{
	pile p;
	creerPile(&p);
	std::string model;
	while (data.remaining_bytes() > 0) {
		switch (data.ConsumeIntegralInRange(0, 3)) {
		case 0: {
			// Runs of pushes, so that the stack grows past its first room.
			char c = data.ConsumeIntegral<char>();
			int n = data.ConsumeIntegralInRange(1, 300);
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
	std::free(p.adresse);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
	FuzzedDataProvider data(bytes, size);
	check_files(data);
	check_stack(data);
	return 0;
}
