/*
 * Character classes over ASCII and ISO 8859-1, probed at the edges of each
 * class range, and case conversion including the Latin-1 letters.
 */
#include <gtest/gtest.h>

#include "kstring.h"

namespace {

constexpr unsigned int LETTER_U = T_ALNUM | T_ALPHA | T_GRAPH | T_PRINT | T_UPPER;
constexpr unsigned int LETTER_L = T_ALNUM | T_ALPHA | T_GRAPH | T_PRINT | T_LOWER;
constexpr unsigned int DIGIT = T_ALNUM | T_DIGIT | T_GRAPH | T_PRINT | T_XDIGIT;
constexpr unsigned int PUNCT = T_PUNCT | T_GRAPH | T_PRINT;
constexpr unsigned int CNTRL_SPACE = T_CNTRL | T_SPACE;
constexpr unsigned int HARD_SPACE = T_SPACE | T_PRINT;

struct ClassCase {
	int c;
	unsigned int classes;
};

const ClassCase class_cases[] = {
	{ 0x00, T_CNTRL },
	{ 0x08, T_CNTRL },
	{ '\t', CNTRL_SPACE },
	{ '\n', CNTRL_SPACE },
	{ '\v', CNTRL_SPACE },
	{ '\f', CNTRL_SPACE },
	{ '\r', CNTRL_SPACE },
	{ 0x0E, T_CNTRL },
	{ 0x1F, T_CNTRL },
	{ ' ', HARD_SPACE },
	{ '!', PUNCT },
	{ '/', PUNCT },
	{ '0', DIGIT },
	{ '9', DIGIT },
	{ ':', PUNCT },
	{ '@', PUNCT },
	{ 'A', LETTER_U | T_XDIGIT },
	{ 'F', LETTER_U | T_XDIGIT },
	{ 'G', LETTER_U },
	{ 'Z', LETTER_U },
	{ '[', PUNCT },
	{ '`', PUNCT },
	{ 'a', LETTER_L | T_XDIGIT },
	{ 'f', LETTER_L | T_XDIGIT },
	{ 'g', LETTER_L },
	{ 'z', LETTER_L },
	{ '{', PUNCT },
	{ '~', PUNCT },
	{ 0x7F, T_CNTRL },
	{ 0x80, 0 },
	{ 0x9F, 0 },
	{ 0xA0, HARD_SPACE },
	{ 0xA1, PUNCT },
	{ 0xBF, PUNCT },
	{ 0xC0, LETTER_U },
	{ 0xD6, LETTER_U },
	{ 0xD7, PUNCT },
	{ 0xD8, LETTER_U },
	{ 0xDE, LETTER_U },
	{ 0xDF, LETTER_L },
	{ 0xF6, LETTER_L },
	{ 0xF7, PUNCT },
	{ 0xF8, LETTER_L },
	{ 0xFF, LETTER_L },
	/* a plain char above 0x7F arrives negative: it is the same Latin-1 character */
	{ (signed char)0xC4, LETTER_U },
	{ (signed char)0xA0, HARD_SPACE },
};

TEST(Ctype, ClassesAtTheRangeEdges)
{
	for (const ClassCase &c : class_cases)
		EXPECT_EQ(ctype_test_classes(c.c), c.classes) << "character 0x" << std::hex << (c.c & 0xff);
}

TEST(Ctype, C1ControlsHaveNoClass)
{
	for (int c = 0x80; c <= 0x9F; c++)
		EXPECT_EQ(varno_ctype[c], 0) << std::hex << c;
}

struct CaseCase {
	int c;
	int lower;
	int upper;
};

const CaseCase case_cases[] = {
	{ 'A', 'a', 'A' },
	{ 'a', 'a', 'A' },
	{ 'Z', 'z', 'Z' },
	{ '@', '@', '@' },
	{ '[', '[', '[' },
	{ '`', '`', '`' },
	{ '{', '{', '{' },
	{ '5', '5', '5' },
	{ 0xC0, 0xE0, 0xC0 },
	{ 0xE0, 0xE0, 0xC0 },
	{ 0xC4, 0xE4, 0xC4 },
	{ 0xDE, 0xFE, 0xDE },
	{ 0xFE, 0xFE, 0xDE },
	{ 0xD7, 0xD7, 0xD7 },  /* multiplication sign: not a letter */
	{ 0xF7, 0xF7, 0xF7 },  /* division sign */
	/* lower-case letters without an upper-case form in Latin-1 stay unchanged */
	{ 0xDF, 0xDF, 0xDF },
	{ 0xFF, 0xFF, 0xFF },
	{ 0xB5, 0xB5, 0xB5 },
	{ (signed char)0xC4, 0xE4, 0xC4 },
};

TEST(Ctype, CaseConversion)
{
	for (const CaseCase &c : case_cases) {
		EXPECT_EQ(ctype_test_tolower(c.c), c.lower) << "character 0x" << std::hex << (c.c & 0xff);
		EXPECT_EQ(ctype_test_toupper(c.c), c.upper) << "character 0x" << std::hex << (c.c & 0xff);
	}
}

TEST(Ctype, ConversionsStayWithinTheirClass)
{
	/* Whatever changes case must land on a letter of the other case. */
	for (int c = 0; c < 256; c++) {
		int lo = ctype_test_tolower(c), up = ctype_test_toupper(c);
		if (lo != c)
			EXPECT_TRUE(ctype_test_classes(lo) & T_LOWER) << std::hex << c;
		if (up != c)
			EXPECT_TRUE(ctype_test_classes(up) & T_UPPER) << std::hex << c;
	}
}

} // namespace
