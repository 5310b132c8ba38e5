/*
 * Binary argument records: the layout vbin_printf stores, the sizes it
 * reports for short buffers, and that bstr_printf renders a record exactly
 * as vsnprintf renders the original arguments.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <functional>

#include "kformat.h"

namespace {

TEST(BinRecord, LayoutOfIntStringAndWideValue)
{
	uint32_t bin[8];
	memset(bin, 0xAA, sizeof(bin));

	/* 4-byte int at 0, "ab" and its NUL at 4..6, the 64-bit value 4-aligned at 8, low word first. */
	EXPECT_EQ(bprintf(bin, 8, "%d %s %llx", -2, "ab", 0x1122334455667788ULL), 4);
	EXPECT_EQ(bin[0], 0xfffffffeu);
	EXPECT_EQ(memcmp(&bin[1], "ab", 3), 0);
	EXPECT_EQ(bin[2], 0x55667788u);
	EXPECT_EQ(bin[3], 0x11223344u);
	EXPECT_EQ(bin[4], 0xAAAAAAAAu);
}

struct SizeCase {
	const char *what;
	std::function<int(uint32_t *, size_t)> record;
	int words;
};

TEST(BinRecord, SizesFollowTheAlignmentRules)
{
	/* One record has an invalid conversion on purpose. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
	const SizeCase cases[] = {
		{ "literal only", [](uint32_t *b, size_t n) { return bprintf(b, n, "abc%%"); }, 0 },
		{ "char", [](uint32_t *b, size_t n) { return bprintf(b, n, "%c", 'x'); }, 1 },
		/* c at 0, h at 2..3, int at 4..7 */
		{ "char short int", [](uint32_t *b, size_t n) { return bprintf(b, n, "%c%hd%d", 'x', 1, 2); }, 2 },
		/* hh at 0, hh at 1, then a 64-bit value at 4 */
		{ "bytes then long", [](uint32_t *b, size_t n) { return bprintf(b, n, "%hhu%hhd%lu", 1, 2, 3UL); }, 3 },
		/* "*" width and precision are 4-byte ints */
		{ "stars", [](uint32_t *b, size_t n) { return bprintf(b, n, "%*.*d", 5, 2, 7); }, 3 },
		{ "pointer", [](uint32_t *b, size_t n) { return bprintf(b, n, "%pS", (void *)0x1234); }, 2 },
		/* string of 5 + NUL at 0..5, size_t at 8 */
		{ "string then size_t", [](uint32_t *b, size_t n) { return bprintf(b, n, "%s%zu", "hello", (size_t)1); }, 4 },
		/* an unsupported conversion ends the walk: nothing after it is stored */
		{ "stops at invalid", [](uint32_t *b, size_t n) { return bprintf(b, n, "%d%q%d", 1, 2); }, 1 },
	};
#pragma GCC diagnostic pop
	for (const SizeCase &c : cases) {
		uint32_t bin[16];
		EXPECT_EQ(c.record(bin, 16), c.words) << c.what;
		/* The size is the same when nothing can be stored at all. */
		EXPECT_EQ(c.record(nullptr, 0), c.words) << c.what;
	}
}

TEST(BinRecord, ShortBufferReportsTheFullSizeAndStaysInBounds)
{
	uint32_t bin[8];
	memset(bin, 0xAA, sizeof(bin));

	/* int + 12-byte string = 16 bytes: needs 4 words, only 2 given. */
	EXPECT_EQ(bprintf(bin, 2, "%d %s", 1, "hello world"), 4);
	EXPECT_EQ(bin[0], 1u);
	for (int i = 2; i < 8; i++)
		EXPECT_EQ(bin[i], 0xAAAAAAAAu) << i;

	/* A 64-bit value that would straddle the end is not half-written. */
	memset(bin, 0xAA, sizeof(bin));
	EXPECT_EQ(bprintf(bin, 2, "%d%llx", 1, ~0ULL), 3);
	EXPECT_EQ(bin[1], 0xAAAAAAAAu);
}

TEST(BinRecord, StringExactlyFillingTheBufferIsStored)
{
	/* 7 characters and the NUL fill 2 words exactly: the record is complete and must say so. */
	uint32_t bin[4];
	memset(bin, 0xAA, sizeof(bin));
	ASSERT_EQ(bprintf(bin, 2, "<%s>", "abcdefg"), 2);
	EXPECT_EQ(memcmp(bin, "abcdefg", 8), 0);

	char out[16];
	EXPECT_EQ(bstr_printf(out, sizeof(out), "<%s>", bin), 9);
	EXPECT_STREQ(out, "<abcdefg>");
	EXPECT_EQ(bin[2], 0xAAAAAAAAu);
}

TEST(BinRecord, BadStringPointersAreRecordedAsNull)
{
	uint32_t bin[8];
	/* Null and near-null pointers on purpose. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
	EXPECT_EQ(bprintf(bin, 8, "%s|%s|%s", (const char *)nullptr, (const char *)100, (const char *)-4095L), 6);
#pragma GCC diagnostic pop
	char out[32];
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%s|%s|%s", bin), 20);
	EXPECT_STREQ(out, "(null)|(null)|(null)");
}

/* Records the arguments, renders the record, and compares with direct formatting. */
template <typename... A>
void expect_same_rendering(const char *fmt, A... args)
{
	uint32_t bin[64];
	int words = bprintf(bin, 64, fmt, args...);
	ASSERT_LE(words, 64) << fmt;

	char direct[256], rendered[256];
	int nd = varno_snprintf(direct, sizeof(direct), fmt, args...);
	int nr = bstr_printf(rendered, sizeof(rendered), fmt, bin);
	EXPECT_EQ(nr, nd) << fmt;
	EXPECT_STREQ(rendered, direct) << fmt;

	/* Truncation and return value follow vsnprintf as well. */
	char small_d[5], small_r[5];
	EXPECT_EQ(bstr_printf(small_r, sizeof(small_r), fmt, bin),
		  varno_snprintf(small_d, sizeof(small_d), fmt, args...)) << fmt;
	EXPECT_STREQ(small_r, small_d) << fmt;
}

TEST(BinRecord, RenderingMatchesDirectFormatting)
{
	const std::function<void()> cases[] = {
		[] { expect_same_rendering("%d %s %llx", -2, "ab", 0x1122334455667788ULL); },
		[] { expect_same_rendering("%c|%5c|%-3c|", 'a', 'b', 'c'); },
		[] { expect_same_rendering("%hhd %hhu %hd %hu", 255, 256, 65535, 65536 + 5); },
		[] { expect_same_rendering("%d %u %#x %#o %i", -7, -7, 255, 8, 42); },
		[] { expect_same_rendering("%ld %lu %lld %llu", -1L, ~0UL, -5LL, ~0ULL); },
		[] { expect_same_rendering("%zu %zd %td %tx", (size_t)-1, (size_t)-1, (ptrdiff_t)-3, (ptrdiff_t)0xff); },
		[] { expect_same_rendering("%*d|%-*s|%.*s|", 5, 42, 4, "ab", 2, "xyz"); },
		[] { expect_same_rendering("%*d|", -5, 42); },
		[] { expect_same_rendering("%p %pS %pwq7!", (void *)0x1234, (void *)0xffffffff81000000UL, (void *)0x1); },
		[] { expect_same_rendering("%p|%s", (void *)nullptr, (const char *)nullptr); },
		[] { expect_same_rendering("%%%d%% %5%|%d", 5, 6); },
		[] { expect_same_rendering("%s%s%c%s", "", "odd", 'x', "length"); },
		[] { expect_same_rendering("abc%qdef%d", 1); },
		[] { expect_same_rendering("%hhx%llx%hhx%x", 0xab, 0x1ULL << 40, 0xcd, 0xef); },
		[] { expect_same_rendering("%-+8d|% 05d|%08.3u", 3, 4, 5); },
	};
	for (const auto &c : cases)
		c();
}

} // namespace
