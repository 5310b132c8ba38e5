#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <asm/uaccess.h>
#include "host_unprefix.h"

namespace {

std::vector<int> set_bits(const unsigned long *m, int nbits)
{
	std::vector<int> v;
	for (int i = 0; i < nbits; i++)
		if ((m[i / 64] >> (i % 64)) & 1)
			v.push_back(i);
	return v;
}

struct ParseCase {
	std::string text;
	int nbits;
	int ret;
	std::vector<int> bits; /* checked when ret is 0 */
};

TEST(BitmapText, HexWords)
{
	const ParseCase cases[] = {
		{ "80,00000001", 40, 0, { 0, 39 } },
		{ "80,00000001", 39, -EOVERFLOW, {} },
		{ "100000000", 64, -EOVERFLOW, {} },         /* more than 32 bits in a group */
		{ "0000000000000001", 64, 0, { 0 } },        /* leading zeros are fine */
		{ "1 ,2", 64, -EINVAL, {} },
		{ " 3 ", 64, 0, { 0, 1 } },
		{ "", 64, -EINVAL, {} },
		{ ",", 64, -EINVAL, {} },
		{ "1,", 64, 0, { 0 } },                     /* nothing after the last comma */
		{ "1, 2", 64, -EINVAL, {} },
		{ "0,0,5", 8, 0, { 0, 2 } },                 /* zero groups in front are dropped */
		{ "fF", 8, 0, { 0, 1, 2, 3, 4, 5, 6, 7 } },
		{ "1ff", 8, -EOVERFLOW, {} },
		{ "g", 64, -EINVAL, {} },
		{ "ffffffff,ffffffff", 64, 0, {} },          /* all 64 bits: checked below */
		{ "1,00000000,00000000", 64, -EOVERFLOW, {} },
		{ "1,00000000,00000000", 65, 0, { 64 } },
		{ "1\n", 64, 0, { 0 } },                    /* a newline is white space */
		{ " 1", 64, 0, { 0 } },
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE("'" + c.text + "' into " + std::to_string(c.nbits));
		unsigned long m[2] = { ~0UL, ~0UL };
		int r = __bitmap_parse(c.text.c_str(), (unsigned)c.text.size(), 0, m, c.nbits);
		EXPECT_EQ(c.ret, r);
		if (r == 0 && c.text.rfind("ffffffff", 0) == 0)
			EXPECT_EQ(64u, set_bits(m, 64).size());
		else if (r == 0)
			EXPECT_EQ(c.bits, set_bits(m, c.nbits));
	}
}

TEST(BitmapText, HexStopsAtLengthAndNul)
{
	unsigned long m[1];
	/* The length ends the input before the second group. */
	EXPECT_EQ(0, __bitmap_parse("3,zz", 1, 0, m, 64));
	EXPECT_EQ(std::vector<int>({ 0, 1 }), set_bits(m, 64));
	/* A NUL ends the input. */
	EXPECT_EQ(0, __bitmap_parse("3\0zz", 4, 0, m, 64));
	EXPECT_EQ(std::vector<int>({ 0, 1 }), set_bits(m, 64));
}

TEST(BitmapText, RangeLists)
{
	const ParseCase cases[] = {
		{ "0-3,8", 64, 0, { 0, 1, 2, 3, 8 } },
		{ "3-1", 64, -EINVAL, {} },
		{ "5-", 64, -EINVAL, {} },
		{ "-5", 64, -EINVAL, {} },
		{ "1 2", 64, -EINVAL, {} },
		{ "1,,2", 64, 0, { 1, 2 } },
		{ "64", 64, -ERANGE, {} },
		{ "63", 64, 0, { 63 } },
		{ "0-15:2/4", 64, 0, { 0, 1, 4, 5, 8, 9, 12, 13 } },
		{ "0-7:5/4", 64, -EINVAL, {} },
		{ "0-9:3/3", 64, 0, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 } },
		{ "2-9:1/4", 64, 0, { 2, 6 } },
		{ "", 64, 0, {} },
		{ " 1 , 4-5 ", 64, 0, { 1, 4, 5 } },
		{ "1-2-3", 64, -EINVAL, {} },
		{ "1x", 64, -EINVAL, {} },
		{ "0-64", 64, -ERANGE, {} },
		{ "100-120", 128, 0, { 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120 } },
		/* Numbers past 32 bits are out of range, not wrapped to a small bit number. */
		{ "4294967295", 64, -ERANGE, {} },
		{ "4294967296", 64, -ERANGE, {} },
		{ "4294967297", 64, -ERANGE, {} },
		{ "0-4294967296", 64, -ERANGE, {} },
		{ "99999999999999999999", 64, -ERANGE, {} },
		{ "4294967297-1", 64, -EINVAL, {} },
		/* A group or used size past 32 bits acts as the largest one. */
		{ "0-7:1/4294967298", 64, 0, { 0 } },
		{ "0-7:4294967298/4294967299", 64, 0, { 0, 1, 2, 3, 4, 5, 6, 7 } },
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE("'" + c.text + "' into " + std::to_string(c.nbits));
		unsigned long m[2] = { ~0UL, ~0UL };
		int r = __bitmap_parselist(c.text.c_str(), (unsigned)c.text.size(), 0, m, c.nbits);
		EXPECT_EQ(c.ret, r);
		if (r == 0)
			EXPECT_EQ(c.bits, set_bits(m, c.nbits));
	}
}

TEST(BitmapText, GroupSizesPersistAcrossRegions)
{
	unsigned long m[1];
	/* The 4/2 group left behind makes the next plain region fail its size check. */
	EXPECT_EQ(-EINVAL, __bitmap_parselist("0-7:4/2,9", 9, 0, m, 64));
}

TEST(BitmapText, ParselistStopsAtNewline)
{
	unsigned long m[1];
	EXPECT_EQ(0, bitmap_parselist("1,2\n9", m, 64));
	EXPECT_EQ(std::vector<int>({ 1, 2 }), set_bits(m, 64));
	struct cpumask cm;
	EXPECT_EQ(0, cpulist_parse("0,511", &cm));
	EXPECT_EQ(std::vector<int>({ 0, 511 }), set_bits(cm.bits, 512));
	EXPECT_EQ(-ERANGE, cpulist_parse("512", &cm));
	EXPECT_EQ(0, cpumask_parse("1,00000000\n", &cm));
	EXPECT_EQ(std::vector<int>({ 32 }), set_bits(cm.bits, 512));
}

/* The host has no user memory: every user read faults, and ranges are checked first. */
TEST(BitmapText, UserRangesRefused)
{
	unsigned long m[1];
	char text[] = "1";
	EXPECT_EQ(-EFAULT, bitmap_parse_user(text, 1, m, 64));
	EXPECT_EQ(-EFAULT, bitmap_parselist_user(text, 1, m, 64));
	EXPECT_EQ(-EFAULT, __bitmap_parse(text, 1, 1, m, 64));
	EXPECT_EQ(-EFAULT, bitmap_parselist_user((const char *)~0UL, 2, m, 64)); /* wraps */
}

/*
 * Under the kernel limit the user forms read kernel buffers byte by byte
 * through the user-access path; the range check still refuses a wrap.
 */
TEST(BitmapText, UserFormsUnderTheKernelLimit)
{
	const mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	unsigned long m[1];
	const char hex[] = "80,00000001";
	EXPECT_EQ(0, bitmap_parse_user(hex, sizeof(hex) - 1, m, 64));
	EXPECT_EQ(std::vector<int>({ 0, 39 }), set_bits(m, 64));
	const char list[] = "0-3,8";
	EXPECT_EQ(0, bitmap_parselist_user(list, sizeof(list) - 1, m, 64));
	EXPECT_EQ(std::vector<int>({ 0, 1, 2, 3, 8 }), set_bits(m, 64));
	EXPECT_EQ(-EINVAL, bitmap_parselist_user("0-x", 3, m, 64));
	EXPECT_EQ(-EFAULT, bitmap_parse_user((const char *)~0UL, 2, m, 64));
	set_fs(old);
}

TEST(BitmapText, PageBufferRoom)
{
	char *page = (char *)std::aligned_alloc(4096, 4096);
	const unsigned long map[1] = { 0x7 };
	struct Case { bool list; const char *text; } cases[] = { { false, "7\n" }, { true, "0-2\n" } };
	for (const Case &c : cases) {
		EXPECT_EQ((int)strlen(c.text), bitmap_print_to_pagebuf(c.list, page, map, 4));
		EXPECT_STREQ(c.text, page);
	}
	/* The room ends at the end of the buffer's page. */
	EXPECT_EQ(2, bitmap_print_to_pagebuf(true, page + 4093, map, 4));
	EXPECT_STREQ("0-", page + 4093);
	page[4095] = 'x';
	EXPECT_EQ(0, bitmap_print_to_pagebuf(true, page + 4095, map, 4));
	EXPECT_EQ('x', page[4095]);

	/* Processor sets print with nr_cpu_ids bits. */
	struct cpumask m = {};
	m.bits[0] = 0x105; /* 0, 2, 8: 8 is beyond the 8 host processors */
	EXPECT_EQ(4, cpumap_print_to_pagebuf(true, page, &m));
	EXPECT_STREQ("0,2\n", page);
	std::free(page);
}

} // namespace
