/*
 * The raw command-line scanners: whole-word matching, the last value wins,
 * truncation into the caller's buffer, and the 2048-character bound.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootopts_api.h"

namespace {

struct BoolCase {
	std::string line;
	const char *word;
	int pos;
};

std::ostream &operator<<(std::ostream &os, const BoolCase &c)
{
	return os << '"' << c.line.substr(0, 40) << (c.line.size() > 40 ? "...\"" : "\"") << " " << c.word;
}

class FindOptionBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(FindOptionBoolTest, FindsWholeWords)
{
	const BoolCase &c = GetParam();
	EXPECT_EQ(cmdline_find_option_bool(c.line.c_str(), c.word), c.pos);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, FindOptionBoolTest,
	::testing::Values(
		BoolCase{ "nopti  pti", "pti", 8 },
		BoolCase{ "xpti", "pti", 0 },
		BoolCase{ "pti", "pti", 1 },
		BoolCase{ "ptix pti", "pti", 6 },
		BoolCase{ "pti=on", "pti", 0 },
		BoolCase{ "a\tpti\nb", "pti", 3 },
		/* Any control character separates words. */
		BoolCase{ "a\x01pti\x1f", "pti", 3 },
		BoolCase{ "", "pti", 0 },
		BoolCase{ "   ", "pti", 0 },
		/* Ends right before the limit: found. */
		BoolCase{ std::string(2043, 'a') + " pti", "pti", 2045 },
		/* Its last letter is the limit's last character, so its end is never seen. */
		BoolCase{ std::string(2044, 'a') + " pti", "pti", 0 },
		BoolCase{ std::string(2500, 'a') + " pti", "pti", 0 }));

TEST(FindOptionBool, NullLine)
{
	EXPECT_EQ(cmdline_find_option_bool(nullptr, "pti"), -1);
}

struct ValueCase {
	std::string line;
	const char *name;
	int bufsize;
	int ret;
	std::string value; /* buffer contents afterwards, up to the first NUL */
};

std::ostream &operator<<(std::ostream &os, const ValueCase &c)
{
	return os << '"' << c.line.substr(0, 40) << "\" " << c.name << " size " << c.bufsize;
}

class FindOptionTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FindOptionTest, CopiesTheLastValue)
{
	const ValueCase &c = GetParam();
	std::vector<char> buf(c.bufsize + 1, '#');

	EXPECT_EQ(cmdline_find_option(c.line.c_str(), c.name, buf.data(), c.bufsize), c.ret);
	EXPECT_EQ(std::string(buf.data(), buf.size()).c_str(), c.value);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, FindOptionTest,
	::testing::Values(
		ValueCase{ "console=ttyS0 console=tty0", "console", 32, 4, "tty0" },
		ValueCase{ "console", "console", 32, -1, std::string(33, '#') },
		ValueCase{ "consolex=1 xconsole=2", "console", 8, -1, "#########" },
		ValueCase{ "a=12345", "a", 3, 5, "12" },
		/* Nothing is written into a buffer of size 0. */
		ValueCase{ "a=12345", "a", 0, 5, "#" },
		ValueCase{ "a=", "a", 8, 0, "" },
		ValueCase{ "x a=1\tb", "a", 8, 1, "1" },
		ValueCase{ "a=1 a a=", "a", 8, 0, "" },
		/* The value runs into the limit and stops there. */
		ValueCase{ std::string(2040, 'x') + " a=" + std::string(20, 'v'), "a", 32, 5, "vvvvv" },
		ValueCase{ std::string(2046, 'x') + " a=1", "a", 8, -1, "#########" }));

TEST(FindOption, NullLine)
{
	char buf[4];
	EXPECT_EQ(cmdline_find_option(nullptr, "a", buf, sizeof(buf)), -1);
}

} // namespace
