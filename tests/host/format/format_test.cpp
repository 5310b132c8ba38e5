/*
 * The format engine driven through vsnprintf and friends: conversions,
 * flags, widths and precisions, truncation and return values, the one-time
 * warnings, and a differential check of the standard conversions against
 * the host C library where the two are meant to agree.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "kformat.h"

namespace {

/* Formats into a roomy buffer; the returned length must match what was stored. */
std::string kfmt(const char *fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	int n = varno_vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	EXPECT_LT(n, (int)sizeof(buf)) << fmt;
	EXPECT_EQ((size_t)n, strlen(buf)) << fmt;
	return buf;
}

struct IntCase {
	const char *fmt;
	int value;
	const char *expect;
};

const IntCase int_cases[] = {
	{ "%d", 0, "0" },
	{ "%d", INT_MIN, "-2147483648" },
	{ "%i", -5, "-5" },
	{ "%u", -1, "4294967295" },
	{ "%x", 0xabc, "abc" },
	{ "%X", 0xabc, "ABC" },
	{ "%o", 8, "10" },
	/* hh and h keep only the low bits, sign-extending for d */
	{ "%hhd", 255, "-1" },
	{ "%hhu", 256, "0" },
	{ "%hhx", 0x1ff, "ff" },
	{ "%hd", 65535, "-1" },
	{ "%hu", 65536 + 7, "7" },
	/* alternate forms */
	{ "%#x", 0, "0x0" },
	{ "%#o", 0, "0" },
	{ "%#o", 8, "010" },
	{ "%#X", 255, "0XFF" },
	{ "%#08x", 255, "0x0000ff" },
	{ "%#5x", 1, "  0x1" },
	{ "%#-6x|", 1, "0x1   |" },
	{ "%#06o", 8, "000010" },
	{ "%#.3x", 1, "0x001" },
	{ "%#d", 5, "5" },
	/* signs */
	{ "%+d", 0, "+0" },
	{ "% d", 5, " 5" },
	{ "%+ d", 5, "+5" },
	{ "% +d", 5, "+5" },
	{ "%+d", -5, "-5" },
	{ "%+u", 5, "5" },
	{ "% x", 5, "5" },
	/* width, padding, precision */
	{ "%-5d|", 42, "42   |" },
	{ "%05d", -42, "-0042" },
	{ "%-05d|", 3, "3    |" },
	{ "%+05d", 3, "+0003" },
	{ "%2d", 12345, "12345" },
	{ "%.0d", 0, "0" },
	{ "%.3d", 7, "007" },
	{ "%05.3d", 7, "00007" },
	{ "%8.3d", -7, "    -007" },
	{ "%-8.3d|", 7, "007     |" },
	{ "%08.3x", 0xab, "000000ab" },
	/* characters: low 8 bits, spaces only */
	{ "%c", 'x', "x" },
	{ "%5c", 'x', "    x" },
	{ "%-3c|", 'x', "x  |" },
	{ "%05c", 'x', "    x" },
	{ "%c", 0x100 + 'y', "y" },
	{ "%.0c", 'z', "z" },
	/* qualifiers that mean nothing to c, s, p and % are ignored */
	{ "%lc", 'q', "q" },
	{ "%hhc", 'q', "q" },
	/* %% consumes no argument and ignores width and flags */
	{ "%5%", 0, "%" },
	{ "%-5%|%d", 7, "%|7" },
	{ "100%%%d", 7, "100%7" },
};

TEST(FormatInt, Conversions)
{
	for (const IntCase &c : int_cases)
		EXPECT_EQ(kfmt(c.fmt, c.value), c.expect) << "format \"" << c.fmt << "\" of " << c.value;
}

struct WideCase {
	const char *fmt;
	unsigned long long value;
	const char *expect;
};

const WideCase wide_cases[] = {
	{ "%lld", 1ULL << 63, "-9223372036854775808" },
	{ "%llu", ~0ULL, "18446744073709551615" },
	{ "%Ld", ~0ULL, "-1" },
	{ "%Lu", ~0ULL, "18446744073709551615" },
	{ "%llx", 0xdeadbeefcafebabeULL, "deadbeefcafebabe" },
	{ "%llX", 0xdeadbeefcafebabeULL, "DEADBEEFCAFEBABE" },
	{ "%llo", ~0ULL, "1777777777777777777777" },
	{ "%#llo", ~0ULL, "01777777777777777777777" },
	{ "%ld", 1ULL << 63, "-9223372036854775808" },
	{ "%lu", 1ULL << 32, "4294967296" },
	{ "%lx", 0x123456789ULL, "123456789" },
	{ "%zu", ~0ULL, "18446744073709551615" },
	{ "%zd", ~0ULL, "-1" },
	{ "%Zd", (unsigned long long)-2, "-2" },
	{ "%zx", 0x1000000000ULL, "1000000000" },
	{ "%td", (unsigned long long)-3, "-3" },
	{ "%tu", ~0ULL, "18446744073709551615" },
	{ "%tx", 0xffULL << 40, "ff0000000000" },
	{ "%lld", 100000000ULL, "100000000" },
	{ "%llu", 10000000000000000ULL, "10000000000000000" },
	{ "%llu", 9999999999999999ULL, "9999999999999999" },
	{ "%+lld", 0, "+0" },
	{ "%025lld", 1ULL << 63, "-000009223372036854775808" },
	{ "%-24llu|", 1, "1                       |" },
	/* Hex digits a word at a time: every length, letters next to digits, leading zeros and padding. */
	{ "%lx", 0x10000ULL, "10000" },
	{ "%lx", 0x9a9a9ULL, "9a9a9" },
	{ "%lx", ~0ULL, "ffffffffffffffff" },
	{ "%lX", 0xfedcba9876543210ULL, "FEDCBA9876543210" },
	{ "%016lx", 0x0123456789abcdefULL, "0123456789abcdef" },
	{ "%016lx", 0, "0000000000000000" },
	{ "%016lx", 0x30b8cf000ULL, "000000030b8cf000" },
	{ "%012lX", 0x9aULL, "00000000009A" },
	{ "%05x", 0xfffffULL, "fffff" },
	{ "%.10x", 0xa9ULL, "00000000a9" },
	{ "%#018lx", 1, "0x0000000000000001" },
	{ "%#010x", 0xbeefULL, "0x0000beef" },
	{ "%020lx", 0xabcdefULL, "00000000000000abcdef" },
	{ "%20lx", 0xabcdef123ULL, "           abcdef123" },
	{ "%-18lx|", 0x123456789abcdef0ULL, "123456789abcdef0  |" },
	{ "%o", 8, "10" },
	{ "%06o", 0777, "000777" },
};

TEST(FormatInt, SixtyFourBitQualifiers)
{
	for (const WideCase &c : wide_cases)
		EXPECT_EQ(kfmt(c.fmt, c.value), c.expect) << "format \"" << c.fmt << "\" of " << c.value;
}

TEST(FormatInt, MixedArgumentSizesStayInStep)
{
	/* Each directive must take exactly its own argument's size from the list. */
	EXPECT_EQ(kfmt("%hhd %lld %hd %zu %d %tx %c", 255, -5LL, 65535, (size_t)7, 8, (ptrdiff_t)0xff, 'z'),
		  "-1 -5 -1 7 8 ff z");
}

struct StrCase {
	const char *fmt;
	const char *s;
	const char *expect;
};

const StrCase str_cases[] = {
	{ "%s", "hello", "hello" },
	{ "%s", "", "" },
	{ "%s", nullptr, "(null)" },
	{ "%.3s", nullptr, "(nu" },
	{ "%8s", nullptr, "  (null)" },
	{ "%s", (const char *)1, "(null)" },
	{ "%s", (const char *)4095, "(null)" },
	{ "%s", (const char *)-22L, "(null)" },      /* an error pointer is never dereferenced */
	{ "%.s", "abc", "abc" },                      /* "." without digits sets no precision */
	{ "%.0s", "abc", "" },
	{ "%.2s", "abc", "ab" },
	{ "%.10s", "abc", "abc" },
	{ "%6s", "ab", "    ab" },
	{ "%-6s|", "ab", "ab    |" },
	{ "%06s", "ab", "    ab" },                   /* zero padding never applies to strings */
	{ "%5.1s", "abc", "    a" },
	{ "%-5.1s|", "abc", "a    |" },
	{ "%1s", "abc", "abc" },
	{ "%ls", "wide", "wide" },
	{ "[%s]", "x", "[x]" },
};

TEST(FormatString, Conversions)
{
	for (const StrCase &c : str_cases)
		EXPECT_EQ(kfmt(c.fmt, c.s), c.expect) << "format \"" << c.fmt << "\"";
}

struct StarCase {
	const char *fmt;
	int star;
	int value;
	const char *expect;
};

const StarCase star_int_cases[] = {
	{ "%*d", 6, 1, "     1" },
	{ "%*d|", -6, 1, "1     |" },   /* negative width: left-justified */
	{ "%-*d|", 3, 1, "1  |" },
	{ "%0*d", 4, 7, "0007" },
	{ "%.*d", 3, 7, "007" },
	{ "%.*d", -3, 0, "0" },         /* negative precision becomes 0; one digit is still printed */
	{ "%*c|", -3, 'x', "x  |" },
};

TEST(FormatStar, WidthAndPrecisionArguments)
{
	for (const StarCase &c : star_int_cases)
		EXPECT_EQ(kfmt(c.fmt, c.star, c.value), c.expect) << "format \"" << c.fmt << "\" star " << c.star;

	EXPECT_EQ(kfmt("%.*s|", -3, "abc"), "|");
	EXPECT_EQ(kfmt("%.*s|", 2, "abc"), "ab|");
	EXPECT_EQ(kfmt("%*s|", -5, "ab"), "ab   |");
	EXPECT_EQ(kfmt("%*.*d|%s", 6, 3, 7, "x"), "   007|x");
	EXPECT_EQ(kfmt("%-*.*s|", 5, 1, "abc"), "a    |");
}

TEST(FormatStar, OutOfRangeWidthIsClampedAndWarnedOnce)
{
	char buf[16];

	/* Far too wide: clamped to 2^23 - 1 columns; only the length is observable here. */
	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "%*d", 9000000, 1), 8388607);
	EXPECT_STREQ(buf, "               ");
	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "%*d", -9000000, 1), 8388607);
	EXPECT_STREQ(buf, "1              ");
	/* -2^23 fits the field but its negation would not: clamped as well. */
	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "%*d", -8388608, 1), 8388607);
	EXPECT_STREQ(buf, "1              ");
	/* The largest width that fits needs no clamping. */
	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "%*d", 8388607, 1), 8388607);

	size_t width_warnings = 0;
	for (const CapturedWarning &w : captured_warnings())
		width_warnings += w.text.rfind("field width ", 0) == 0;
	EXPECT_EQ(width_warnings, 1u);
	EXPECT_LE(count_warnings("field width 9000000 too large"), 1u);
}

TEST(FormatStar, OutOfRangePrecisionIsClampedAndWarnedOnce)
{
	char buf[16];

	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "%.*d", 40000, 1), 32767);
	EXPECT_STREQ(buf, "000000000000000");
	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "%.*d|", -40000, 5), 2);
	EXPECT_STREQ(buf, "5|");
	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "%.*s|", 70000, "abc"), 4);

	size_t prec_warnings = 0;
	for (const CapturedWarning &w : captured_warnings())
		prec_warnings += w.text.rfind("precision ", 0) == 0;
	EXPECT_EQ(prec_warnings, 1u);
}

TEST(FormatDecode, WidthAndPrecisionDigitsWrapIntoTheirFields)
{
	/* 65539 does not fit 16 bits: it wraps to 3. */
	EXPECT_EQ(kfmt("%.65539d", 7), "007");
	/* 32768 wraps to a negative precision there, which counts as 0. */
	EXPECT_EQ(kfmt("%.32768d|", 7), "7|");
	/* A width of 2^24 + 2 wraps to 2. */
	EXPECT_EQ(kfmt("%16777218d", 7), " 7");
}

struct InvalidCase {
	const char *fmt;
	const char *expect; /* the output up to the offending directive */
};

const InvalidCase invalid_cases[] = {
	{ "abc%", "abc" },
	{ "%q", "" },
	{ "x%qy%d", "x" },
	{ "%n", "" },
	{ "a%fb", "a" },
	{ "%e", "" },
	{ "%5.2k", "" },
	{ "%hhhd", "" },   /* "hh" is the qualifier, the third "h" the conversion */
	{ "%zzd", "" },    /* only "hh" and "ll" double */
	{ "%LLd", "" },
	{ "%lh", "" },
	{ "ok%d%y%d", "ok1" },
};

TEST(FormatInvalid, StopsFormattingAndWarnsOnce)
{
	for (const InvalidCase &c : invalid_cases) {
		char buf[32];
		memset(buf, '#', sizeof(buf));
		/* Trailing arguments an invalid directive must leave unused. */
		int n = varno_snprintf(buf, sizeof(buf), c.fmt, 1, 2, 3);
		EXPECT_EQ(n, (int)strlen(c.expect)) << c.fmt;
		EXPECT_STREQ(buf, c.expect) << c.fmt;
	}

	size_t unsupported = 0;
	for (const CapturedWarning &w : captured_warnings())
		unsupported += w.text.rfind("Please remove unsupported %", 0) == 0;
	EXPECT_EQ(unsupported, 1u);
}

TEST(FormatInvalid, WarningNamesTheConversion)
{
	/* Whichever invalid directive came first in this process, the text has the fixed shape. */
	char buf[8];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
	varno_snprintf(buf, sizeof(buf), "%w");
#pragma GCC diagnostic pop
	bool found = false;
	for (const CapturedWarning &w : captured_warnings()) {
		if (w.text.rfind("Please remove unsupported %", 0) == 0) {
			ASSERT_EQ(w.text.size(), strlen("Please remove unsupported %? in format string\n"));
			EXPECT_EQ(w.text.substr(28), " in format string\n");
			found = true;
		}
	}
	EXPECT_TRUE(found);
}

TEST(FormatBuffer, TruncationAndReturnValues)
{
	for (size_t size = 0; size <= 8; size++) {
		char buf[16];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(varno_snprintf(buf, size, "%s", "hello"), 5) << size;
		std::string expect = std::string("hello").substr(0, size ? std::min<size_t>(5, size - 1) : 0);
		if (size)
			EXPECT_EQ(std::string(buf), expect) << size;
		else
			EXPECT_EQ(buf[0], '#');
		/* Nothing is written at or beyond size. */
		for (size_t i = size; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#') << "size " << size << " byte " << i;

		memset(buf, '#', sizeof(buf));
		int stored = varno_scnprintf(buf, size, "%s", "hello");
		EXPECT_EQ(stored, size ? std::min<int>(5, (int)size - 1) : 0) << size;
		if (size)
			EXPECT_EQ((size_t)stored, strlen(buf));
	}

	/* Length probing with no buffer at all. */
	EXPECT_EQ(varno_snprintf(nullptr, 0, "%d", 12345), 5);
	EXPECT_EQ(varno_scnprintf(nullptr, 0, "%d", 12345), 0);
}

struct TruncCase {
	const char *fmt;
	size_t size;
	const char *stored;
	int ret;
};

/* Literal text of every length, starting at every offset in a word, ends at the right "%" or NUL. */
TEST(FormatBuffer, LiteralRunsAtEveryAlignment)
{
	alignas(8) char fmt[64];
	for (size_t shift = 0; shift < 8; shift++)
		for (size_t len = 1; len <= 24; len++) {
			std::string text;
			for (size_t i = 0; i < len; i++)
				text += (char)('a' + (i * 7 + shift) % 26);
			std::string with_arg = text + "%d|" + text;
			memcpy(fmt + shift, with_arg.c_str(), with_arg.size() + 1);
			char out[128];
			EXPECT_EQ(varno_snprintf(out, sizeof(out), fmt + shift, 42), (int)(2 * len + 3));
			EXPECT_EQ(std::string(out), text + "42|" + text) << "shift " << shift << " len " << len;
			memcpy(fmt + shift, text.c_str(), text.size() + 1);
			EXPECT_EQ(varno_snprintf(out, sizeof(out), fmt + shift), (int)len);
			EXPECT_EQ(std::string(out), text) << "shift " << shift << " len " << len;
		}
}

/*
 * A format whose text ends right before a page that cannot be read: the
 * word-wise scan of every start offset stays inside the format's page.
 */
TEST(FormatBuffer, LiteralRunsEndingAtAnUnreadablePage)
{
	const size_t page = (size_t)sysconf(_SC_PAGESIZE);
	char *area = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
					      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(area, MAP_FAILED);
	ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
	for (size_t len = 1; len <= 20; len++) {
		std::string text;
		for (size_t i = 0; i < len; i++)
			text += (char)('k' + i % 13);
		/* Ending in a NUL, and in a "%" directive. */
		const std::string formats[2][2] = { { text, text }, { text + "%%", text + "%" } };
		for (const auto &f : formats) {
			char *fmt = area + page - f[0].size() - 1;
			memcpy(fmt, f[0].c_str(), f[0].size() + 1);
			char out[64];
			int n = varno_snprintf(out, sizeof(out), fmt);
			EXPECT_EQ(std::string(out, (size_t)n), f[1]) << "len " << len;
		}
	}
	munmap(area, 2 * page);
}

TEST(FormatBuffer, PaddedFieldsCutAtTheEnd)
{
	const TruncCase cases[] = {
		/* right-justified text: the leading spaces land where they belong */
		{ "%10s", 5, "    ", 10 },
		{ "%10s", 9, "       a", 10 },
		{ "%10s", 10, "       ab", 10 },
		{ "%10s", 11, "       abc", 10 },
		{ "%-10s|", 5, "abc ", 11 },
		{ "<%5s>", 4, "<  ", 7 },
		{ "abcdef", 4, "abc", 6 },
		/* text after the output has already run past the end writes nothing */
		{ "%s-tail", 2, "a", 8 },
	};
	for (const TruncCase &c : cases) {
		char buf[32];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(varno_snprintf(buf, c.size, c.fmt, "abc"), c.ret) << c.fmt << " size " << c.size;
		EXPECT_STREQ(buf, c.stored) << c.fmt << " size " << c.size;
		for (size_t i = c.size; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#') << c.fmt << " size " << c.size;
	}

	const TruncCase num_cases[] = {
		{ "%6d", 3, "  ", 6 },
		{ "%-6d|", 4, "42 ", 7 },
		{ "%06d", 5, "0000", 6 },
		{ "%#x", 2, "0", 4 },
		/* a number after the output has already run past the end writes nothing */
		{ "abc%d", 2, "a", 5 },
		{ "abc%08x|", 3, "ab", 12 },
	};
	for (const TruncCase &c : num_cases) {
		char buf[32];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(varno_snprintf(buf, c.size, c.fmt, 42), c.ret) << c.fmt;
		EXPECT_STREQ(buf, c.stored) << c.fmt;
		for (size_t i = c.size; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#') << c.fmt << " size " << c.size;
	}
}

int call_vsnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = varno_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int call_vscnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = varno_vscnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

TEST(FormatBuffer, HugeSizeStoresNothingAndWarnsOnce)
{
	char buf[8] = "xyz";
	const size_t huge = (size_t)INT_MAX + 1;

	EXPECT_EQ(call_vsnprintf(buf, huge, "%d", 1), 0);
	EXPECT_EQ(call_vsnprintf(buf, SIZE_MAX, "abc"), 0);
	EXPECT_EQ(call_vscnprintf(buf, huge, "abc"), 0);
	EXPECT_EQ(varno_snprintf(buf, huge, "abc"), 0);
	EXPECT_STREQ(buf, "xyz");

	uint32_t bin[4] = {};
	EXPECT_EQ(bstr_printf(buf, huge, "abc", bin), 0);
	EXPECT_EQ(bstr_printf(buf, huge, "abc", bin), 0);
	EXPECT_STREQ(buf, "xyz");

	/* Two sites (vsnprintf, bstr_printf), each reported once, without text. */
	std::vector<int> lines;
	for (const CapturedWarning &w : captured_warnings())
		if (w.text.empty() && w.file.find("vsprintf.cpp") != std::string::npos)
			lines.push_back(w.line);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_NE(lines[0], lines[1]);

	/* The largest legal size is accepted. */
	EXPECT_EQ(call_vsnprintf(buf, INT_MAX, "%s", "ok"), 2);
	EXPECT_STREQ(buf, "ok");
}

TEST(FormatBuffer, SprintfAndVsprintfHaveNoLimit)
{
	char buf[64];
	EXPECT_EQ(varno_sprintf(buf, "%d-%s-%c", 12, "ab", 'z'), 7);
	EXPECT_STREQ(buf, "12-ab-z");
}

struct PtrCase {
	const char *fmt;
	unsigned long ptr;
	const char *expect;
};

const PtrCase ptr_cases[] = {
	{ "%p", 0xffff880012345678UL, "ffff880012345678" },
	{ "%p", 0x1234, "0000000000001234" },
	{ "%p", 0, "          (null)" },
	{ "%-16p|", 0, "(null)          |" },
	{ "%3p", 0, "(null)" },
	{ "%20p", 0x1234, "                1234" },
	{ "%-8p|", 0x1234, "1234    |" },
	{ "%#p", 0x1234, "0x00000000001234" },
	{ "%pS", 0xffffffff81000000UL, "0xffffffff81000000" },
	{ "%ps", 0xffffffff81000010UL, "0xffffffff81000010" },
	{ "%pF|%pf", 0xffffffff81000000UL, "0xffffffff81000000|0xffffffff81000000" },
	{ "%pB", 0xffffffff81000000UL, "0xffffffff81000000" },
	{ "%-20pS|", 0xffffffff81000000UL, "0xffffffff81000000  |" },
	{ "%pS", 0, "          (null)" },
	{ "%pK", 0, "0000000000000000" },        /* NULL under K prints as a pointer */
	/* letters and digits after the "p" belong to the extension and are skipped */
	{ "%pwq7-x", 0xabc, "0000000000000abc-x" },
	{ "%pSR_x", 0x10, "0x10_x" },
	{ "%p%%", 0x1, "0000000000000001%" },
};

TEST(FormatPointer, PlainPointersAndDispatch)
{
	for (const PtrCase &c : ptr_cases)
		EXPECT_EQ(kfmt(c.fmt, (void *)c.ptr, (void *)c.ptr), c.expect) << "format \"" << c.fmt << "\"";
}

/* splitmix64: a fixed, reproducible sequence of 64-bit values. */
uint64_t next_random(uint64_t &state)
{
	uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

std::vector<uint64_t> decimal_probe_values()
{
	std::vector<uint64_t> v = { 0, ~0ULL, 1ULL << 32, (1ULL << 32) - 1, 1ULL << 63 };
	uint64_t p = 1;
	for (int k = 0; k <= 19; k++) {
		v.push_back(p);
		v.push_back(p - 1);
		v.push_back(p + 1);
		v.push_back(p * 9);
		if (k < 19)
			p *= 10;
	}
	uint64_t state = 1;
	for (int i = 0; i < 200000; i++) {
		uint64_t r = next_random(state);
		/* Spread over all magnitudes, not just the top one. */
		v.push_back(r >> (r % 64));
	}
	return v;
}

TEST(FormatDecimal, MatchesExactDecimalOfEveryMagnitude)
{
	int mismatches = 0;
	for (uint64_t n : decimal_probe_values()) {
		const std::string want = std::to_string(n);
		char buf[32];
		int len = num_to_str(buf, sizeof(buf), n);
		if (std::string(buf, len > 0 ? len : 0) != want || kfmt("%llu", n) != want)
			if (++mismatches <= 5)
				ADD_FAILURE() << "decimal of " << n;
	}
	EXPECT_EQ(mismatches, 0);
}

struct NumToStrCase {
	unsigned long long num;
	int size;
	int ret;
	const char *stored; /* what the buffer holds afterwards; '#' is untouched */
};

TEST(FormatDecimal, NumToStr)
{
	const NumToStrCase cases[] = {
		{ 12345, 4, 0, "######" },
		{ 12345, 5, 5, "12345#" },      /* no NUL */
		{ 12345, 6, 5, "12345#" },
		{ 0, 1, 1, "0#####" },
		{ 0, 0, 0, "######" },
		{ 7, -1, 0, "######" },
		{ ~0ULL, 19, 0, "######" },
	};
	for (const NumToStrCase &c : cases) {
		char buf[7] = "######";
		EXPECT_EQ(num_to_str(buf, c.size, c.num), c.ret) << c.num << " size " << c.size;
		EXPECT_STREQ(buf, c.stored) << c.num << " size " << c.size;
	}
	char big[24] = {};
	EXPECT_EQ(num_to_str(big, 20, ~0ULL), 20);
	EXPECT_STREQ(big, "18446744073709551615");
}

/*
 * Where this engine and the C library define the same result, they must
 * agree. Excluded combinations are those the engine defines differently:
 * zero padding with a precision, "#" on a zero hex value ("0x0"), "#" with
 * a precision in octal, and a zero value with precision 0 (one digit).
 */
template <typename T>
int compare_with_host(const std::string &f, T v)
{
	char mine[160], host[160];
	int a = varno_snprintf(mine, sizeof(mine), f.c_str(), v);
	int b = snprintf(host, sizeof(host), f.c_str(), v);
	if (a != b || strcmp(mine, host) != 0) {
		ADD_FAILURE() << "format \"" << f << "\" of " << (long long)v << ": got \"" << mine
			      << "\" want \"" << host << "\"";
		return 1;
	}
	return 0;
}

TEST(FormatDifferential, StandardConversionsAgreeWithHostLibrary)
{
	const char *flag_sets[] = { "", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "+ ", "-#", "-+" };
	const char *widths[] = { "", "1", "5", "24" };
	const char *precisions[] = { "", ".0", ".3", ".12" };
	const char convs[] = { 'd', 'i', 'u', 'x', 'X', 'o' };
	const char *quals[] = { "", "hh", "h", "l", "ll", "z", "t" };
	const long long values[] = {
		0, 1, 7, 8, 9, 10, 15, 16, 99, 100, 127, 128, 255, 256, 32767, 32768, 65535,
		65536, 99999999, 100000000, INT_MAX, INT_MIN, -1, -42, 1LL << 32, -(1LL << 40),
		9999999999999999LL, 10000000000000000LL, LLONG_MAX, LLONG_MIN,
	};

	int failures = 0;
	for (const char *fl : flag_sets)
		for (const char *w : widths)
			for (const char *p : precisions)
				for (char conv : convs)
					for (const char *q : quals)
						for (long long v : values) {
							const bool zero = strchr(fl, '0');
							const bool alt = strchr(fl, '#');
							const bool prec = *p != 0;
							const bool wide = *q && (q[0] == 'l' || q[0] == 'z' || q[0] == 't');
							/* zero after the qualifier has cut the value down */
							const bool is_zero = wide ? v == 0
								: !strcmp(q, "hh") ? (unsigned char)v == 0
								: !strcmp(q, "h") ? (unsigned short)v == 0
								: (unsigned int)v == 0;
							if (zero && prec)
								continue;
							if (alt && (conv == 'x' || conv == 'X') && is_zero)
								continue;
							if (alt && conv == 'o' && prec)
								continue;
							if (!strcmp(p, ".0") && is_zero)
								continue;
							std::string f = std::string("%") + fl + w + p + q + conv;
							if (wide)
								failures += compare_with_host(f, v);
							else
								failures += compare_with_host(f, (int)v);
							if (failures > 10)
								return;
						}
	EXPECT_EQ(failures, 0);
}

} // namespace
