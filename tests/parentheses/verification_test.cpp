// The check of one stream, fed from memory and from a stream that fails.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "owned_pile.h"
#include "verification.h"

namespace {

// A stream that yields `text`, then fails with EIO.
struct Failing {
	std::string text;
	std::size_t at = 0;
};

ssize_t read_then_fail(void *cookie, char *buf, std::size_t size)
{
	auto *f = static_cast<Failing *>(cookie);
	if (f->at == f->text.size()) {
		errno = EIO;
		return -1;
	}
	std::size_t n = std::min(size, f->text.size() - f->at);
	std::copy_n(f->text.data() + f->at, n, buf);
	f->at += n;
	return static_cast<ssize_t>(n);
}

class Stream {
public:
	explicit Stream(std::string text) : text_(std::move(text))
	{
		f_ = fmemopen(text_.data(), text_.size(), "r");
	}
	explicit Stream(Failing *failing)
	{
		f_ = fopencookie(failing, "r", {read_then_fail, nullptr, nullptr, nullptr});
	}
	~Stream()
	{
		if (f_)
			std::fclose(f_);
	}
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;
	FILE *get() const { return f_; }

private:
	std::string text_;
	FILE *f_ = nullptr;
};

class Verification : public ::testing::Test, protected OwnedPile {};

}

TEST_F(Verification, OneStackServesStreamAfterStream)
{
	const std::pair<const char *, Verdict> cases[] = {
	    {"((", Verdict::incorrect},
	    {"()", Verdict::correct},
	    {"])", Verdict::incorrect},
	    {"[{}]", Verdict::correct},
	    {"(]", Verdict::incorrect},
	    {"", Verdict::correct},
	};
	for (auto [text, verdict] : cases) {
		Stream s(text);
		ASSERT_NE(s.get(), nullptr);
		EXPECT_EQ(verifierFichier(s.get(), &p), verdict) << text;
		EXPECT_EQ(empty(p), 0) << text;
	}
}

TEST_F(Verification, ReadErrorCountsEvenOnceDecided)
{
	// Decided at the first byte, open, or balanced so far: the read error
	// at the end wins over any verdict.
	for (const char *text : {")((", "((", "()", ""}) {
		Failing failing{text};
		Stream s(&failing);
		ASSERT_NE(s.get(), nullptr);
		errno = 0;
		EXPECT_EQ(verifierFichier(s.get(), &p), Verdict::illisible) << text;
		EXPECT_EQ(errno, EIO) << text;
		EXPECT_EQ(empty(p), 0) << text;
		EXPECT_EQ(failing.at, std::strlen(text)) << "not read to the end: " << text;
	}
}
