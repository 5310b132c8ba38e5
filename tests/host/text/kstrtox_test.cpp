/*
 * Runs text-to-number routines over tables of input, base, return code and value. The strict
 * converters must take the whole string or leave the result untouched, while the lenient ones stop
 * at the first bad character and report where. The scanner tests then check conversion counts and
 * how many bytes each qualifier stores. The last group feeds the strict converters through a copy
 * from user memory, and reads or sets globals that record the last copy length and mark an address
 * range as faulting. Those globals outlive a test, so a test that sets the fault range must clear
 * it.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "ktext.h"

namespace {

constexpr int OK = 0;
// The trailing underscore keeps these names clear of the errno macros, which the preprocessor
// would otherwise expand inside the declaration. The values are negative because the converters
// return negated codes.
constexpr int EINVAL_ = -22;
constexpr int ERANGE_ = -34;

/* The result must be stored only on success: preload a marker and check it survives errors. */
template <typename T, typename Fn>
void check_strict(Fn fn, const char *s, unsigned int base, int want_rc, T want)
{
	// 0x5a is 90, which fits even a signed 8-bit T and differs from the values expected on
	// success, so a converter that returns 0 without storing anything is caught too.
	T marker = (T)0x5a;
	T v = marker;
	int rc = fn(s, base, &v);
	EXPECT_EQ(rc, want_rc) << "\"" << s << "\" base " << base;
	// On failure want is ignored, which is why the error rows below simply carry 0.
	if (want_rc == 0)
		EXPECT_EQ(v, want) << "\"" << s << "\" base " << base;
	else
		EXPECT_EQ(v, marker) << "error path wrote the result for \"" << s << "\"";
}

struct U64Case {
	const char *s;
	unsigned int base;
	int rc;
	unsigned long long v;
};

TEST(Kstrtoull, Table)
{
	// Base 0 takes the radix from the prefix: "0x1f" is hex 31, "017" is octal 15, and "08" fails
	// because 8 is no octal digit. One final newline is allowed, a second is not. Bases 10, 16 and
	// 8 each have a pair of rows at the 64-bit edge: sixteen f digits give the maximum, and a 1
	// with sixteen zeros is one more and out of range.
	const U64Case cases[] = {
		{"42", 10, OK, 42},
		{"42\n", 10, OK, 42},
		{"+7", 10, OK, 7},
		{"0x1f", 0, OK, 31},
		{"0X1F", 0, OK, 31},
		{"017", 0, OK, 15},
		{"0", 0, OK, 0},
		{"0x", 0, EINVAL_, 0},   /* read as octal "0", then "x" trails */
		{"08", 0, EINVAL_, 0},
		{"0x10", 16, OK, 16},
		{"10", 16, OK, 16},
		{"ff", 16, OK, 255},
		{"0x", 16, EINVAL_, 0},  /* the prefix is skipped and no digit follows */
		{"777", 8, OK, 511},
		{"8", 8, EINVAL_, 0},
		{"101", 2, OK, 5},
		{"z", 36, EINVAL_, 0},   /* letters beyond f are never digits */
		{"18446744073709551615", 10, OK, ~0ULL},
		{"18446744073709551616", 10, ERANGE_, 0},
		{"99999999999999999999999", 10, ERANGE_, 0},
		{"ffffffffffffffff", 16, OK, ~0ULL},
		{"10000000000000000", 16, ERANGE_, 0},
		{"1777777777777777777777", 8, OK, ~0ULL},
		{"2000000000000000000000", 8, ERANGE_, 0},
		{"", 10, EINVAL_, 0},
		{"\n", 10, EINVAL_, 0},
		{"42\n\n", 10, EINVAL_, 0},
		{" 42", 10, EINVAL_, 0},
		{"42 ", 10, EINVAL_, 0},
		{"42x", 10, EINVAL_, 0},
		{"++1", 10, EINVAL_, 0},
		{"-1", 10, EINVAL_, 0},
		{"+", 10, EINVAL_, 0},
	};
	for (const U64Case &c : cases)
		check_strict<unsigned long long>(kstrtoull, c.s, c.base, c.rc, c.v);
}


struct S64Case {
	const char *s;
	unsigned int base;
	int rc;
	long long v;
};

TEST(Kstrtoll, Table)
{
	// The sign comes off before the radix prefix is read, so "-0x10" in base 0 is 16 negated. The
	// limits differ by sign: 2^63 is valid only when negative. "-ffffffffffffffff" has a magnitude
	// that fits 64 unsigned bits, and negating it blindly would give 1, so it must be refused; the
	// next row overflows even the unsigned reading.
	const S64Case cases[] = {
		{"-9223372036854775808", 10, OK, INT64_MIN},
		{"-9223372036854775809", 10, ERANGE_, 0},
		{"9223372036854775807", 10, OK, INT64_MAX},
		{"9223372036854775808", 10, ERANGE_, 0},
		{"+9223372036854775807", 10, OK, INT64_MAX},
		{"-0", 10, OK, 0},
		{"-5\n", 10, OK, -5},
		{"-0x10", 0, OK, -16},
		{"-ffffffffffffffff", 16, ERANGE_, 0},
		{"-18446744073709551616", 10, ERANGE_, 0},
		{"--1", 10, EINVAL_, 0},
		{"-+1", 10, EINVAL_, 0},
		{"+-1", 10, EINVAL_, 0},
		{"-", 10, EINVAL_, 0},
		{"- 1", 10, EINVAL_, 0},
	};
	for (const S64Case &c : cases) {
		check_strict<long long>(kstrtoll, c.s, c.base, c.rc, c.v);
		// Reusing the rows for long relies on long being 64 bits wide; with 32 bits the limit rows
		// would no longer hold.
		check_strict<long>(kstrtol, c.s, c.base, c.rc, (long)c.v);
	}
}

// Pairs the limits of each width with the value just outside. A minus sign given to an unsigned
// converter is a syntax error, not a range error, because "-" is not a digit there.
TEST(KstrtoNarrow, RangeOfEachWidth)
{
	check_strict<unsigned int>(kstrtouint, "42\n", 10, OK, 42u);
	check_strict<unsigned int>(kstrtouint, "4294967295", 10, OK, 4294967295u);
	check_strict<unsigned int>(kstrtouint, "4294967296", 10, ERANGE_, 0u);
	check_strict<unsigned int>(kstrtouint, "-1", 10, EINVAL_, 0u);
	check_strict<unsigned int>(kstrtouint, "+7", 10, OK, 7u);
	check_strict<unsigned long>(kstrtoul, "18446744073709551615", 10, OK, ~0UL);

	// T must be spelled out for the narrow types: deduced from the literal 65535 it would be int,
	// and the address of an int does not convert to the u16 pointer the converter takes.
	check_strict<u16>(kstrtou16, "65535", 10, OK, 65535);
	check_strict<u16>(kstrtou16, "65536", 10, ERANGE_, 0);
	check_strict<u8>(kstrtou8, "255", 10, OK, 255);
	check_strict<u8>(kstrtou8, "256", 10, ERANGE_, 0);
	// 0x100 is 256, one past the 8-bit maximum, so the range check also covers a radix taken from
	// the prefix.
	check_strict<u8>(kstrtou8, "0x100", 0, ERANGE_, 0);

	check_strict<int>(kstrtoint, "2147483647", 10, OK, INT32_MAX);
	check_strict<int>(kstrtoint, "-2147483648", 10, OK, INT32_MIN);
	check_strict<int>(kstrtoint, "2147483648", 10, ERANGE_, 0);
	check_strict<int>(kstrtoint, "-2147483649", 10, ERANGE_, 0);
	check_strict<int>(kstrtoint, "4294967295", 10, ERANGE_, 0); /* not -1 by truncation */
	check_strict<s16>(kstrtos16, "-32768", 10, OK, -32768);
	check_strict<s16>(kstrtos16, "32768", 10, ERANGE_, 0);
	check_strict<s8>(kstrtos8, "-128", 10, OK, -128);
	check_strict<s8>(kstrtos8, "127", 10, OK, 127);
	check_strict<s8>(kstrtos8, "128", 10, ERANGE_, 0);
	check_strict<s8>(kstrtos8, "-129", 10, ERANGE_, 0);
	check_strict<s8>(kstrtos8, "1x", 10, EINVAL_, 0);
}

// The first character decides and the rest is ignored, so "yes" and "0x" pass. Only "o" needs a
// second character: "of" is false, "onion" is true, and "o" alone or "ox" is invalid. "true" is
// not accepted, as t is no known first letter.
TEST(Kstrtobool, Table)
{
	struct {
		const char *s;
		int rc;
		bool v;
	} const cases[] = {
		{"Y", OK, true}, {"y", OK, true}, {"1", OK, true}, {"on", OK, true},
		{"ON", OK, true}, {"oN", OK, true}, {"yes", OK, true}, {"n", OK, false},
		{"N", OK, false}, {"0", OK, false}, {"off", OK, false}, {"of", OK, false},
		{"0x", OK, false}, {"onion", OK, true}, {"o", EINVAL_, false},
		{"ox", EINVAL_, false}, {"x", EINVAL_, false}, {"", EINVAL_, false},
		{"true", EINVAL_, false}, {" y", EINVAL_, false},
	};
	for (const auto &c : cases) {
		/* The marker is the opposite of a successful result so a stray write is seen either way. */
		bool v = !c.v;
		EXPECT_EQ(kstrtobool(c.s, &v), c.rc) << c.s;
		EXPECT_EQ(v, c.rc == OK ? c.v : !c.v) << c.s;
	}
	// A null string is a defined input: it returns the error and leaves v alone.
	bool v = true;
	EXPECT_EQ(kstrtobool(nullptr, &v), EINVAL_);
	EXPECT_TRUE(v);
}

// These routines have no error return, so the end offset is the only sign of how much was read.
// "089" in base 0 is octal and stops at the 8, giving value 0 and offset 1; an offset of 0 means
// nothing was converted.
TEST(SimpleStrto, ValueAndEnd)
{
	struct {
		const char *s;
		unsigned int base;
		unsigned long long v;
		size_t end;
	} const cases[] = {
		{"12abc", 10, 12, 2},
		{"12abc", 16, 0x12abc, 5},
		{"0x", 0, 0, 1},           /* octal "0", then "x" */
		{"0x", 16, 0, 2},          /* an explicit base 16 skips the prefix */
		{"0xg", 16, 0, 2},
		{"0x1Fz", 0, 0x1f, 4},
		{"0777", 0, 0777, 4},
		{"089", 0, 0, 1},
		{"", 10, 0, 0},
		{" 5", 10, 0, 0},          /* white space is not skipped */
		{"+5", 10, 0, 0},
		{"18446744073709551616", 10, 0, 20}, /* wraps silently */
		{"99", 10, 99, 2},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(varno_simple_strtoull(c.s, &end, c.base), c.v) << c.s;
		EXPECT_EQ((size_t)(end - c.s), c.end) << c.s;
		EXPECT_EQ(varno_simple_strtoul(c.s, &end, c.base), c.v) << c.s;
	}
	// A null end pointer is allowed when the caller does not need the stop position.
	EXPECT_EQ(varno_simple_strtoull("77", nullptr, 8), 077u);
}

TEST(SimpleStrto, Signed)
{
	char *end;
	const char *s = "-5x";
	EXPECT_EQ(varno_simple_strtol(s, &end, 10), -5);
	// The end counts the sign as well: "-5" is two characters and "x" is left.
	EXPECT_EQ(end, s + 2);
	EXPECT_EQ(varno_simple_strtoll("-0x10", &end, 0), -16);
	EXPECT_EQ(varno_simple_strtoll("-9223372036854775808", nullptr, 10), INT64_MIN);
	// Only a minus sign is understood. A plus converts nothing, so the value is 0 and the end
	// stays at the start.
	s = "+5";
	EXPECT_EQ(varno_simple_strtol(s, &end, 10), 0);
	EXPECT_EQ(end, s);
	EXPECT_EQ(varno_simple_strtol("7", nullptr, 10), 7);
}

// The return value packs two things: the number of digits read, and a flag bit for overflow. No
// digits gives count 0 and also stores 0.
TEST(ParseInteger, CountAndOverflowBit)
{
	unsigned long long v;
	EXPECT_EQ(_parse_integer("123z", 10, &v), 3u);
	EXPECT_EQ(v, 123u);
	EXPECT_EQ(_parse_integer("z", 10, &v), 0u);
	EXPECT_EQ(v, 0u);
	// This is the 64-bit maximum times ten, 21 digits. Parsing goes on after the overflow, so the
	// flag has to be masked off before the count is compared.
	unsigned int rv = _parse_integer("184467440737095516150", 10, &v);
	EXPECT_EQ(rv & ~PARSE_OVERFLOW_BIT, 21u);
	EXPECT_TRUE(rv & PARSE_OVERFLOW_BIT);
	/* Exactly the maximum is not an overflow, nor is a value with the top bits set. */
	EXPECT_EQ(_parse_integer("18446744073709551615", 10, &v), 20u);
	EXPECT_EQ(_parse_integer("f000000000000000", 16, &v), 16u);

	// base is both input and output: 0 asks for detection and is replaced by the radix found. "0x"
	// is skipped, so the returned pointer moves by two.
	unsigned int base = 0;
	const char *s = "0x1";
	EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s + 2);
	EXPECT_EQ(base, 16u);
	base = 0;
	// The literal has no named pointer to compare with, so the remaining text is compared instead.
	// It shows that the lone 0 is not skipped, since it is itself a digit.
	EXPECT_EQ(_parse_integer_fixup_radix("0", &base), std::string("0"));
	EXPECT_EQ(base, 8u);
	base = 8;
	s = "010";
	EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s); /* octal keeps its leading 0 */
}

/* Unchecked by the compiler, so malformed formats can be fed on purpose. */
int scan(const char *in, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = varno_vsscanf(in, fmt, ap);
	va_end(ap);
	return n;
}

// The return value counts stored conversions only; literals, "%%", suppressed fields and "%n" add
// nothing to it.
TEST(Sscanf, IntegersAndWidths)
{
	int a = -1, b = -1, n = -1;
	EXPECT_EQ(varno_sscanf("12 34", "%d %d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);
	// Both are reset so that b still being -1 proves the missing second number was not stored.
	a = b = -1;
	EXPECT_EQ(varno_sscanf("12", "%d %d", &a, &b), 1);
	EXPECT_EQ(b, -1);
	EXPECT_EQ(varno_sscanf("abc", "%d", &a), 0);
	EXPECT_EQ(varno_sscanf("1234", "%2d%2d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);
	unsigned int x = 0;
	EXPECT_EQ(varno_sscanf("0x1A", "%x", &x), 1);
	EXPECT_EQ(x, 26u);
	EXPECT_EQ(varno_sscanf("-17 x", "%i", &a), 1);
	EXPECT_EQ(a, -17);
	EXPECT_EQ(varno_sscanf("0x10", "%i", &a), 1);
	EXPECT_EQ(a, 16);
	EXPECT_EQ(varno_sscanf("017", "%i", &a), 1);
	EXPECT_EQ(a, 15);
	EXPECT_EQ(varno_sscanf("777", "%o", &x), 1);
	EXPECT_EQ(x, 0777u);
	EXPECT_EQ(varno_sscanf("8", "%o", &x), 0);
	EXPECT_EQ(varno_sscanf("-5", "%u", &x), 0);    /* unsigned takes no sign */
	EXPECT_EQ(varno_sscanf("-", "%d", &a), 0);
	/* A width cuts a number; the next conversion resumes right after the cut. */
	EXPECT_EQ(varno_sscanf("-1234", "%3d%d", &a, &b), 2);
	EXPECT_EQ(a, -12);
	EXPECT_EQ(b, 34);
	// The prefix uses up width: "%4i" takes "0x12", which is 18, and the next "%i" sees "34"
	// without a prefix and reads it as decimal.
	EXPECT_EQ(varno_sscanf("0x1234", "%4i%i", &a, &b), 2);
	EXPECT_EQ(a, 0x12);
	EXPECT_EQ(b, 34);
	EXPECT_EQ(varno_sscanf("1 2", "%*d %d", &a), 1);
	EXPECT_EQ(a, 2);
	// "%*s" consumes "ab" without storing it and "%n" then stores the offset 2, yet only "%d" is
	// counted, so the result is 1.
	EXPECT_EQ(varno_sscanf("ab 9", "%*s%n %d", &n, &a), 1);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(a, 9);
	n = -1;
	// "%n" is handled even when the input is already at its end, and stores 0.
	EXPECT_EQ(varno_sscanf("", "%n", &n), 0);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(scan("42", "%0d", &a), 0);      /* width 0 stops */
	EXPECT_EQ(scan("42", "%65536d", &a), 0);  /* wraps to 0 in 16 bits */
	EXPECT_EQ(scan("42", "%99999999999999999999d", &a), 0); /* overlong, no crash */
	EXPECT_EQ(scan("42", "%q", &a), 0);
	// "%%" matches one percent sign. In the next call "x" does not match it, so scanning stops
	// after the first number and b is not reached.
	EXPECT_EQ(varno_sscanf("5%", "%d%%", &a), 1);
	EXPECT_EQ(varno_sscanf("5x", "%d%%%d", &a, &b), 1);
	EXPECT_EQ(varno_sscanf("a=3", "a=%d", &a), 1);
	EXPECT_EQ(a, 3);
	EXPECT_EQ(varno_sscanf("b=3", "a=%d", &a), 0);
}

// The buffer is filled with 0xee so that the byte just past the stored type shows a write that is
// too wide. Values too large are cut rather than refused: 300 becomes 44 in one byte, and
// 4294967297 becomes 1 in four.
TEST(Sscanf, QualifiersStoreTheirWidth)
{
	unsigned char buf[16];
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(varno_sscanf("300", "%hhu", (unsigned char *)buf), 1);
	EXPECT_EQ(buf[0], 300 & 0xff);
	EXPECT_EQ(buf[1], 0xee);
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(varno_sscanf("-2", "%hd", (short *)buf), 1);
	EXPECT_EQ(*(short *)buf, -2);
	EXPECT_EQ(buf[2], 0xee);
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(varno_sscanf("4294967297", "%u", (unsigned int *)buf), 1);
	EXPECT_EQ(*(unsigned int *)buf, 1u);
	EXPECT_EQ(buf[4], 0xee);
	long long ll = 0;
	EXPECT_EQ(varno_sscanf("-9223372036854775807", "%lld", &ll), 1);
	EXPECT_EQ(ll, -9223372036854775807LL);
	// Twelve f digits are 48 bits, and the size_t value below also exceeds 32 bits, so storing
	// only a low half would change either result.
	unsigned long ul = 0;
	EXPECT_EQ(varno_sscanf("ffffffffffff", "%lx", &ul), 1);
	EXPECT_EQ(ul, 0xffffffffffffUL);
	size_t z = 0;
	EXPECT_EQ(varno_sscanf("123456789012", "%zu", &z), 1);
	EXPECT_EQ(z, 123456789012UL);
}

TEST(Sscanf, CharactersStringsAndSets)
{
	char c[4] = {'x', 'x', 'x', 'x'};
	EXPECT_EQ(varno_sscanf("", "%c", c), 0);
	EXPECT_EQ(varno_sscanf("ab", "%3c", c), 1);
	EXPECT_EQ(std::string(c, 4), "abxx"); /* stops at the end, no NUL added */

	// "%s" skips leading blanks and adds a NUL, so a buffer needs one byte more than the width.
	char s1[16], s2[16], s3[16];
	EXPECT_EQ(varno_sscanf("  hello world", "%s %s", s1, s2), 2);
	EXPECT_STREQ(s1, "hello");
	EXPECT_STREQ(s2, "world");
	EXPECT_EQ(varno_sscanf("abcdef", "%3s%s", s1, s2), 2);
	EXPECT_STREQ(s1, "abc");
	EXPECT_STREQ(s2, "def");

	EXPECT_EQ(varno_sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", s1, s2, s3), 3);
	EXPECT_STREQ(s1, "00");
	EXPECT_STREQ(s2, "0a");
	EXPECT_STREQ(s3, "95");
	// The known text shows that a refused set stores nothing, not even a NUL.
	strcpy(s1, "keep");
	EXPECT_EQ(scan("abc", "%[abc]", s1), 0);   /* sets need a width */
	EXPECT_STREQ(s1, "keep");
	EXPECT_EQ(scan("abc", "%5[]", s1), 0);     /* empty set */
	EXPECT_EQ(scan("abc", "%5[abc", s1), 0);   /* missing "]" */
	EXPECT_EQ(varno_sscanf("xabc", "%5[abc]", s1), 0); /* first character not in the set */
	// The set stops at "x" long before its width of 9, the literal takes the "x", and the second
	// set takes the final "a".
	EXPECT_EQ(varno_sscanf("cabxa", "%9[abc]x%1[a]", s1, s2), 2);
	EXPECT_STREQ(s1, "cab");
	EXPECT_STREQ(s2, "a");
	EXPECT_EQ(varno_sscanf("abcdef", "%3[a-z]", s1), 1); /* no ranges: "a", "-", "z" */
	EXPECT_STREQ(s1, "a");
	EXPECT_EQ(scan("1 2", "%*[0-9] %d", s1), 0); /* "%*[" is refused */
}

} /* namespace */

#include "user_env.h"

namespace {

// The expected limits are the type's bits plus two: a sign, one binary digit per bit and a
// newline. For 32 bits that is 34.
TEST(KstrtoFromUser, CopiesAtMostTheLongestText)
{
	std::string text = "42" + std::string(98, ' ');
	unsigned int v = 0;
	/* 100 bytes offered, 34 read: the blanks that follow make it invalid either way. */
	EXPECT_EQ(kstrtouint_from_user(text.c_str(), 100, 10, &v), -22);
	EXPECT_EQ(user_last_copy_len, 34u);
	// With a count of 2 the blanks stay outside the text, so the same buffer now converts.
	EXPECT_EQ(kstrtouint_from_user(text.c_str(), 2, 10, &v), 0);
	EXPECT_EQ(v, 42u);

	// Lambdas without captures convert to plain function pointers, which gives converters with
	// different result types one signature.
	const struct {
		int (*fn)(const char *, size_t);
		unsigned long max;
	} limits[] = {
		{[](const char *u, size_t n) { unsigned long long v; return kstrtoull_from_user(u, n, 10, &v); }, 66},
		{[](const char *u, size_t n) { long long v; return kstrtoll_from_user(u, n, 10, &v); }, 66},
		{[](const char *u, size_t n) { unsigned long v; return kstrtoul_from_user(u, n, 10, &v); }, 66},
		{[](const char *u, size_t n) { long v; return kstrtol_from_user(u, n, 10, &v); }, 66},
		{[](const char *u, size_t n) { int v; return kstrtoint_from_user(u, n, 10, &v); }, 34},
		{[](const char *u, size_t n) { u16 v; return kstrtou16_from_user(u, n, 10, &v); }, 18},
		{[](const char *u, size_t n) { s16 v; return kstrtos16_from_user(u, n, 10, &v); }, 18},
		{[](const char *u, size_t n) { u8 v; return kstrtou8_from_user(u, n, 10, &v); }, 10},
		{[](const char *u, size_t n) { s8 v; return kstrtos8_from_user(u, n, 10, &v); }, 10},
	};
	// Zeros stay a valid number wherever they are cut, so each call succeeds and the recorded copy
	// length shows the limit by itself.
	std::string zeros(200, '0');
	for (const auto &l : limits) {
		EXPECT_EQ(l.fn(zeros.c_str(), zeros.size()), 0);
		EXPECT_EQ(user_last_copy_len, l.max);
	}
	/* A 66-character valid text still converts. */
	std::string wide = "+" + std::string(64, '0') + "\n";
	// Starts at 1 so that the stored 0 can be told from no store at all.
	unsigned long long ull = 1;
	EXPECT_EQ(kstrtoull_from_user(wide.c_str(), wide.size(), 2, &ull), 0);
	EXPECT_EQ(ull, 0u);
}

TEST(KstrtoFromUser, Values)
{
	long long ll = 0;
	EXPECT_EQ(kstrtoll_from_user("-12\n", 4, 10, &ll), 0);
	EXPECT_EQ(ll, -12);
	s8 s = 0;
	EXPECT_EQ(kstrtos8_from_user("-129", 4, 10, &s), -34);
	EXPECT_EQ(s, 0);
	u8 u = 0;
	EXPECT_EQ(kstrtou8_from_user("255xyz", 3, 10, &u), 0); /* count bounds the text */
	EXPECT_EQ(u, 255);
	bool b = false;
	EXPECT_EQ(kstrtobool_from_user("yes", 3, &b), 0);
	EXPECT_TRUE(b);
	EXPECT_EQ(user_last_copy_len, 3u);
	// Twelve bytes are offered but three are copied, which still covers the two characters that
	// decide the answer.
	EXPECT_EQ(kstrtobool_from_user("off-and-more", 12, &b), 0);
	EXPECT_FALSE(b);
	EXPECT_EQ(user_last_copy_len, 3u);
	EXPECT_EQ(kstrtobool_from_user("x", 1, &b), -22);
}

TEST(KstrtoFromUser, FaultingCopyIsEfault)
{
	static char page[64] = "123";
	// Makes all 64 bytes of page fault, so both copies below return -14 and v keeps its 7.
	user_fault_start = (unsigned long)page;
	user_fault_end = user_fault_start + sizeof(page);
	unsigned int v = 7;
	bool b = false;
	EXPECT_EQ(kstrtouint_from_user(page, 3, 10, &v), -14);
	EXPECT_EQ(kstrtobool_from_user(page, 1, &b), -14);
	EXPECT_EQ(v, 7u);
	/* Past the user limit the copy is not even tried. */
	EXPECT_EQ(kstrtouint_from_user((const char *)(1UL << 48), 3, 10, &v), -14);
	// The range is global, so leaving it set would carry the fault over to later copies from these
	// addresses.
	user_fault_start = user_fault_end = 0;
}

} /* namespace */
