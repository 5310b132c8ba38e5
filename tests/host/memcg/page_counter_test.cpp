/* Charges, refusals, limits and the size parser of the hierarchical page counters. */
#include <gtest/gtest.h>

#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/page_counter.h>
#include <varno/errno.h>
#include "host_unprefix.h"

namespace {

/* A three-level chain: leaf -> mid -> top. */
struct Chain : ::testing::Test {
	page_counter top{}, mid{}, leaf{};

	void SetUp() override
	{
		host_log_reset();
		page_counter_init(&top, nullptr);
		page_counter_init(&mid, &top);
		page_counter_init(&leaf, &mid);
	}
	long counts(int level) const
	{
		const page_counter *c[] = { &leaf, &mid, &top };
		return atomic_long_read(&c[level]->count);
	}
};

TEST_F(Chain, ChargeClimbsAndRaisesWatermarks)
{
	page_counter_charge(&leaf, 5);
	page_counter_charge(&mid, 2);
	page_counter_uncharge(&leaf, 3);
	EXPECT_EQ(counts(0), 2);
	EXPECT_EQ(counts(1), 4);
	EXPECT_EQ(counts(2), 4);
	EXPECT_EQ(leaf.watermark, 5u);
	EXPECT_EQ(mid.watermark, 7u);
	page_counter_reset_watermark(&mid);
	EXPECT_EQ(mid.watermark, 4u);
	/* A forced charge passes every limit. */
	mid.limit = 1;
	page_counter_charge(&leaf, 1);
	EXPECT_EQ(counts(1), 5);
	EXPECT_TRUE(host_warnings().empty());
}

struct TryCase {
	const char *name;
	unsigned long limits[3]; /* leaf, mid, top */
	unsigned long pre[3];	 /* pages charged directly at each level first */
	unsigned long nr;
	int fail_level;		 /* -1: accepted */
	long after[3];
};

constexpr unsigned long M = PAGE_COUNTER_MAX;

const TryCase try_cases[] = {
	{ "fits everywhere", { 10, 10, 10 }, { 0, 0, 0 }, 10, -1, { 10, 10, 10 } },
	{ "leaf full", { 4, M, M }, { 0, 0, 0 }, 5, 0, { 0, 0, 0 } },
	{ "mid full: leaf charge undone", { M, 6, M }, { 0, 3, 0 }, 4, 1, { 0, 3, 3 } },
	{ "top full: both lower undone", { M, M, 8 }, { 0, 0, 5 }, 4, 2, { 0, 0, 5 } },
	{ "exactly at the limit accepted", { M, 7, M }, { 0, 3, 0 }, 4, -1, { 4, 7, 7 } },
	{ "zero pages always fit", { 0, 0, 0 }, { 0, 0, 0 }, 0, -1, { 0, 0, 0 } },
};

TEST_F(Chain, TryChargeRefusesAtTheFirstFullLevel)
{
	for (const TryCase &c : try_cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		page_counter *lv[] = { &leaf, &mid, &top };
		for (int i = 0; i < 3; i++) {
			lv[i]->limit = c.limits[i];
			if (c.pre[i])
				page_counter_charge(lv[i], c.pre[i]);
		}
		page_counter *fail = nullptr;
		bool ok = page_counter_try_charge(&leaf, c.nr, &fail);
		EXPECT_EQ(ok, c.fail_level < 0);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(counts(i), c.after[i]) << "level " << i;
			EXPECT_EQ(lv[i]->failcnt, i == c.fail_level ? 1u : 0u) << "level " << i;
		}
		EXPECT_EQ(fail, c.fail_level < 0 ? nullptr : lv[c.fail_level]);
		EXPECT_TRUE(host_warnings().empty());
	}
}

TEST_F(Chain, UnderflowWarnsAndLimitRefusesBelowUsage)
{
	page_counter_charge(&leaf, 1);
	page_counter_cancel(&leaf, 2);
	EXPECT_EQ(host_warnings().size(), 1u);

	page_counter_init(&leaf, nullptr);
	page_counter_charge(&leaf, 8);
	EXPECT_EQ(page_counter_limit(&leaf, 7), -EBUSY);
	EXPECT_EQ(leaf.limit, M);
	EXPECT_EQ(page_counter_limit(&leaf, 8), 0);
	EXPECT_EQ(leaf.limit, 8u);
	page_counter *fail = nullptr;
	EXPECT_FALSE(page_counter_try_charge(&leaf, 1, &fail));
	EXPECT_EQ(page_counter_limit(&leaf, M), 0);
	EXPECT_TRUE(page_counter_try_charge(&leaf, 1, &fail));
}

struct ParseCase {
	const char *in;
	int ret;
	unsigned long pages;
};

const ParseCase parse_cases[] = {
	{ "max", 0, M },
	{ "4096", 0, 1 },
	{ "4095", 0, 0 },
	{ "8193", 0, 2 },
	{ "1M", 0, 256 },
	{ "2g", 0, 512 * 1024 },
	{ "0", 0, 0 },
	{ "10Q", -EINVAL, 0 },
	{ "12 ", -EINVAL, 0 },
	{ "maxx", -EINVAL, 0 },
	{ "9300000000000000000", 0, M },  /* above the unlimited value in pages */
	/* Past 64 bits of bytes, by digits or by suffix: unlimited, not wrapped to a small limit. */
	{ "16E", 0, M },
	{ "17E", 0, M },
	{ "16384P", 0, M },
	{ "18446744073709551616", 0, M },
	{ "0x10000000000000000", 0, M },
	{ "18446744073709551615", 0, M },
	{ "7E", 0, 7UL << 48 },
};

TEST(PageCounterParse, WordsAndSizes)
{
	for (const ParseCase &c : parse_cases) {
		SCOPED_TRACE(c.in);
		unsigned long pages = 12345;
		EXPECT_EQ(page_counter_memparse(c.in, "max", &pages), c.ret);
		if (!c.ret)
			EXPECT_EQ(pages, c.pages);
	}
	unsigned long pages = 0;
	EXPECT_EQ(page_counter_memparse("-1", "-1", &pages), 0);
	EXPECT_EQ(pages, M);
}

} // namespace
