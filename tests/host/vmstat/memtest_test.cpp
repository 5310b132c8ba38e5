/*
 * The boot memory test over a host buffer standing for physical memory from
 * address 0, with fake boot-memory free ranges and reservations.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/memblock.h>
#include <varno/memtest.h>
#include <varno/errno.h>
#include <asm/page.h>
#include "host_unprefix.h"
#include "common/printk_host.h"

namespace {

// Tests use physical addresses as direct offsets into this array, so a range that gets written
// must end at or below 0x10000.
constexpr unsigned long RAM_BYTES = 64 * 1024;
alignas(4096) unsigned char ram[RAM_BYTES];

// Half-open start and end, unlike the base and size pairs in reserved: { 0x1000, 0x1100 } covers
// 0x100 bytes and leaves 0x1100 alone.
std::vector<std::pair<phys_addr_t, phys_addr_t>> free_ranges;
std::vector<std::pair<phys_addr_t, phys_addr_t>> reserved; /* base, size */

} // namespace

extern "C" {
// With the direct map based at ram, physical address 0 becomes &ram[0], so the memory test writes
// where word() reads.
unsigned long page_offset_base = (unsigned long)ram;
unsigned long phys_base;
struct memblock memblock;
int __preempt_count;

/* Free ranges in order; the index is the position of the next one. */
void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid)
{
	// All ones in the index ends the caller's walk; an index left at the list size would keep it
	// going with stale bounds.
	if (*idx >= free_ranges.size()) {
		*idx = ~0ULL;
		return;
	}
	*out_start = free_ranges[*idx].first;
	*out_end = free_ranges[*idx].second;
	++*idx;
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	// The range is only recorded and stays in free_ranges, so a later pass would visit it again.
	reserved.emplace_back(base, size);
	return 0;
}
}

namespace {

class MemtestTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_log_reset();
		free_ranges.clear();
		reserved.clear();
		memtest_pattern = 0;
		// A nonzero filler lets a test tell a word written by the pass of zeros from one left
		// alone.
		std::memset(ram, 0x5a, sizeof(ram));
	}
	static std::vector<std::string> texts() { return host_log_texts(); }
	static u64 word(phys_addr_t a)
	{
		u64 v;
		std::memcpy(&v, ram + a, 8);
		return v;
	}
};

TEST_F(MemtestTest, OptionParsing)
{
	// Without a value all 17 patterns run, a 0x prefix selects hexadecimal (0x10 gives 16), and
	// rejected text leaves the preset 99 in place.
	struct Case {
		const char *arg;
		int ret;
		unsigned int passes;
	} cases[] = {
		{ nullptr, 0, 17 },
		{ "4", 0, 4 },
		{ "0x10", 0, 16 },
		{ "0", 0, 0 },
		{ "x", -EINVAL, 99 },
		{ "-1", -EINVAL, 99 },
	};
	for (const Case &c : cases) {
		memtest_pattern = 99;
		std::string copy = c.arg ? c.arg : "";
		EXPECT_EQ(parse_memtest(c.arg ? copy.data() : nullptr), c.ret) << (c.arg ? c.arg : "(none)");
		EXPECT_EQ(memtest_pattern, c.passes) << (c.arg ? c.arg : "(none)");
	}
}

TEST_F(MemtestTest, OffByDefault)
{
	free_ranges = { { 0x1000, 0x2000 } };
	early_memtest(0, RAM_BYTES);
	EXPECT_TRUE(host_log().lines().empty());
	EXPECT_EQ(word(0x1000), 0x5a5a5a5a5a5a5a5aULL);
}

TEST_F(MemtestTest, AllPassesRunFromLastPatternToFirst)
{
	free_ranges = { { 0x1000, 0x1100 } };
	memtest_pattern = 17;
	early_memtest(0, RAM_BYTES);

	auto t = texts();
	// One header line and 17 pass lines: pass i lands in t[17 - i], so t[16] holds pattern 1 and
	// t[17] pattern 0.
	ASSERT_EQ(t.size(), 18u);
	EXPECT_EQ(t[0], "early_memtest: # of tests: 17");
	/* The text pattern first (i = 16), printed in memory byte order. */
	EXPECT_EQ(t[1], "  0x0000000000001000 - 0x0000000000001100 pattern 5641524e4f726c7a");
	EXPECT_EQ(t[2], "  0x0000000000001000 - 0x0000000000001100 pattern eeeeeeeeeeeeeeee");
	EXPECT_EQ(t[16], "  0x0000000000001000 - 0x0000000000001100 pattern ffffffffffffffff");
	/* The last pass writes 0. */
	EXPECT_EQ(t[17], "  0x0000000000001000 - 0x0000000000001100 pattern 0000000000000000");
	EXPECT_EQ(word(0x1000), 0u);
	EXPECT_EQ(word(0x10f8), 0u);
	EXPECT_EQ(word(0x1100), 0x5a5a5a5a5a5a5a5aULL); /* outside the range: untouched */
	EXPECT_TRUE(reserved.empty());
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(MemtestTest, MorePassesThanPatternsWrapAround)
{
	free_ranges = { { 0x1000, 0x1010 } };
	memtest_pattern = 19; /* i = 18, 17 use patterns 1 and 0 */
	early_memtest(0, RAM_BYTES);
	auto t = texts();
	ASSERT_EQ(t.size(), 20u);
	EXPECT_EQ(t[1], "  0x0000000000001000 - 0x0000000000001010 pattern ffffffffffffffff");
	EXPECT_EQ(t[2], "  0x0000000000001000 - 0x0000000000001010 pattern 0000000000000000");
	EXPECT_EQ(t[3], "  0x0000000000001000 - 0x0000000000001010 pattern 5641524e4f726c7a");
}

TEST_F(MemtestTest, RangesAreClippedAndWordAligned)
{
	free_ranges = { { 0x100, 0x200 }, { 0x1003, 0x1020 }, { 0x3000, 0x5000 }, { 0x8000, 0x9000 } };
	memtest_pattern = 1;
	early_memtest(0x180, 0x4000);
	auto t = texts();
	// Against the window 0x180 to 0x4000 the first range loses its start, the third its end, and
	// the fourth shrinks to nothing and logs no line, which leaves the header and three ranges.
	ASSERT_EQ(t.size(), 4u);
	EXPECT_EQ(t[1], "  0x0000000000000180 - 0x0000000000000200 pattern 0000000000000000");
	// The log gives the clipped bounds before rounding, so the start stays 0x1003 although writing
	// begins at 0x1008.
	EXPECT_EQ(t[2], "  0x0000000000001003 - 0x0000000000001020 pattern 0000000000000000");
	EXPECT_EQ(t[3], "  0x0000000000003000 - 0x0000000000004000 pattern 0000000000000000");
	/* Only whole words from the range start rounded up: 0x1008 .. 0x1020. */
	EXPECT_EQ(word(0x1000), 0x5a5a5a5a5a5a5a5aULL);
	EXPECT_EQ(word(0x1008), 0u);
	EXPECT_EQ(word(0x1018), 0u);
	EXPECT_EQ(word(0x170), 0x5a5a5a5a5a5a5a5aULL);
	EXPECT_EQ(word(0x4000), 0x5a5a5a5a5a5a5a5aULL);
}

TEST_F(MemtestTest, BadRunsAreReservedOncePerRun)
{
	const u64 pattern = 0xaaaaaaaaaaaaaaaaULL;
	memtest_fill(pattern, 0x2000, 0x2100);
	/* Plant: one bad word, then three adjacent, then the last word of the range. */
	ram[0x2010] ^= 1;
	// One changed byte spoils its whole 8-byte word, so the three neighbours merge into a single
	// run of 24 bytes, 0x2040 to 0x2058.
	for (phys_addr_t a : { 0x2040, 0x2048, 0x2050 })
		ram[a + 3] = 0;
	// No good word follows to end this run, so it has to be closed when the scan reaches the end:
	// 0x20f8 + 8 = 0x2100.
	ram[0x20ff] = 0;
	memtest_check(pattern, 0x2000, 0x2100);

	const std::vector<std::pair<phys_addr_t, phys_addr_t>> want = {
		{ 0x2010, 8 }, { 0x2040, 24 }, { 0x20f8, 8 } };
	EXPECT_EQ(reserved, want);
	auto t = texts();
	ASSERT_EQ(t.size(), 3u);
	EXPECT_EQ(t[0], "  aaaaaaaaaaaaaaaa bad mem addr 0x0000000000002010 - 0x0000000000002018 reserved");
	EXPECT_EQ(t[1], "  aaaaaaaaaaaaaaaa bad mem addr 0x0000000000002040 - 0x0000000000002058 reserved");
	/* The "Bad RAM detected" warning is given once only. */
	EXPECT_EQ(host_warnings().size(), 1u);
}

TEST_F(MemtestTest, CleanRangeReservesNothing)
{
	// With every word matching, neither direct call logs anything; the pattern lines in the other
	// tests come from early_memtest.
	memtest_fill(0x1111111111111111ULL, 0x3000, 0x3800);
	memtest_check(0x1111111111111111ULL, 0x3000, 0x3800);
	EXPECT_TRUE(reserved.empty());
	EXPECT_TRUE(host_log().lines().empty());
}

} // namespace
