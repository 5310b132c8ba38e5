/* The pooled range allocator over a flat IOMMU table: pool layout, the search limits, pool moves and flushes. */
#include <gtest/gtest.h>

#include <vector>

#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/device.h>
#include <varno/iommu-common.h>
#include "host_unprefix.h"

/* The kernel's check that per-processor data is read without preemption: here it only records the reads. */
static int preempt_checks;
extern "C" void __this_cpu_preempt_check(const char *)
{
	preempt_checks++;
}

namespace {

constexpr unsigned long ENTRIES = 1024;

struct Table {
	iommu_map_table t = {};
	std::vector<unsigned long> map = std::vector<unsigned long>(ENTRIES / (8 * sizeof(unsigned long)));
	int flushes = 0;
	static Table *of(iommu_map_table *t) { return reinterpret_cast<Table *>(t); }
	Table(bool large, u32 pools, bool lazy = false, bool nospan = false)
	{
		t.map = map.data();
		iommu_tbl_pool_init(&t, ENTRIES, 12, lazy ? flush : nullptr, large, pools, nospan);
	}
	static void flush(iommu_map_table *t) { of(t)->flushes++; }
	unsigned long alloc(unsigned long n, unsigned long mask = ~0UL, unsigned long *hint = nullptr,
			    unsigned int order = 0)
	{
		return iommu_tbl_range_alloc(nullptr, &t, n, hint, mask, order);
	}
};

TEST(IommuPools, LayoutFollowsThePoolCountAndTheLargePool)
{
	struct Case {
		bool large;
		u32 pools;
		unsigned long nr, poolsize, large_start;
	} cases[] = {
		{ false, 0, 16, 64, 0 },
		{ false, 4, 4, 256, 0 },
		{ true, 0, 16, 48, 768 },
		{ true, 2, 2, 384, 768 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.pools);
		Table tb(c.large, c.pools);
		EXPECT_EQ(tb.t.nr_pools, c.nr);
		EXPECT_EQ(tb.t.poolsize, c.poolsize);
		for (unsigned long i = 0; i < c.nr; i++) {
			EXPECT_EQ(tb.t.pools[i].start, i * c.poolsize);
			EXPECT_EQ(tb.t.pools[i].end, (i + 1) * c.poolsize - 1);
		}
		EXPECT_EQ((tb.t.flags & IOMMU_HAS_LARGE_POOL) != 0, c.large);
		if (c.large) {
			EXPECT_EQ(tb.t.large_pool.start, c.large_start);
			EXPECT_EQ(tb.t.large_pool.end, ENTRIES);
		}
	}
	iommu_map_table t = {};
	EXPECT_DEATH(iommu_tbl_pool_init(&t, ENTRIES, 12, nullptr, false, 17, false), "");
}

void mark(Table &tb, unsigned long from, unsigned long to)
{
	for (unsigned long i = from; i < to; i++)
		tb.map[i / (8 * sizeof(unsigned long))] |= 1UL << (i % (8 * sizeof(unsigned long)));
}

/*
 * A processor's requests start in the pool its hash picks. That pool's
 * limit is its last entry and the search never hands out the limit's last
 * index, so 62 single entries fit; the next goes on to the following pool
 * after a rescan that asks for a flush.
 */
TEST(IommuPools, NextFitInOnePoolThenTheNext)
{
	Table tb(false, 0, true);
	const unsigned long first = tb.alloc(1);
	ASSERT_EQ(first % 64, 0UL);
	const unsigned long p = first / 64;
	for (unsigned long i = 1; i < 62; i++)
		ASSERT_EQ(tb.alloc(1), first + i);
	EXPECT_EQ(tb.flushes, 0);
	EXPECT_EQ(tb.alloc(1), ((p + 1) & 15) * 64);
	EXPECT_EQ(tb.flushes, 1);
	EXPECT_EQ(tb.t.flags & IOMMU_NEED_FLUSH, 0u);

	/* Freed by bus address (no entry given): the entry is found from the table's base. */
	iommu_tbl_range_free(&tb.t, (first + 5) << 12, 1, IOMMU_ERROR_CODE);
	iommu_tbl_range_free(&tb.t, 0, 1, first + 6);
	tb.t.pools[p].hint = first;
	EXPECT_EQ(tb.alloc(2), first + 5);

	/* A caller's hint inside the pool is where the search starts; the hint comes back past the range. */
	iommu_tbl_range_free(&tb.t, 0, 2, first + 5);
	unsigned long hint = first + 5;
	tb.flushes = 0;
	EXPECT_EQ(tb.alloc(1, ~0UL, &hint), first + 5);
	EXPECT_EQ(hint, first + 6);
	/* Reusing an entry below the pool's hint flushes first. */
	EXPECT_EQ(tb.flushes, 1);

	/* Alignment: an order-2 request starts on a multiple of 4. */
	EXPECT_EQ(tb.alloc(1, ~0UL, nullptr, 2) % 4, 0UL);
	host_log_reset();
	EXPECT_EQ(tb.alloc(0), IOMMU_ERROR_CODE);
	EXPECT_EQ(host_warnings().size(), 1u);
}

TEST(IommuPools, LargeRequestsStayInTheLargePool)
{
	Table tb(true, 0);
	EXPECT_EQ(tb.alloc(16), 768UL);
	EXPECT_EQ(tb.alloc(200), 784UL);
	/* 984 .. 1023 cannot take 64 more (the last entry is never used): it fails without moving. */
	EXPECT_EQ(tb.alloc(64), IOMMU_ERROR_CODE);
	for (unsigned long i = 0; i < 16; i++)
		EXPECT_EQ(tb.t.pools[i].hint, tb.t.pools[i].start) << i;
	/* Fifteen entries are not large: they come from the start of an ordinary pool. */
	const unsigned long n = tb.alloc(15);
	EXPECT_LT(n, 768UL);
	EXPECT_EQ(n % 48, 0UL);
}

/*
 * With a mask below the processor's pool, the search is cut to the mask;
 * when that fails, the second pass starts over in pool 0, at the bottom.
 */
TEST(IommuPools, AMaskBelowThePoolRestartsInPoolZero)
{
	Table tb(false, 0);
	const unsigned long p = tb.alloc(1) / 64;
	iommu_tbl_range_free(&tb.t, 0, 1, p * 64);
	mark(tb, 0, 64);
	iommu_tbl_range_free(&tb.t, 0, 1, 10);
	tb.t.pools[p].hint = p * 64 + 20;
	EXPECT_EQ(tb.alloc(1, 0x3f), 10UL);
	EXPECT_EQ(tb.alloc(1, 0x3f), IOMMU_ERROR_CODE);
}

TEST(IommuPools, NoSpanBoundaryMakesTheTableOneSegment)
{
	/* With a 4 GiB boundary and 1 MiB entries a segment is 4096 entries: past the table. Shift 20. */
	iommu_map_table t = {};
	std::vector<unsigned long> map(ENTRIES / (8 * sizeof(unsigned long)));
	t.map = map.data();
	t.table_map_base = 0xff000000UL;
	iommu_tbl_pool_init(&t, ENTRIES, 20, nullptr, false, 1, false);
	/* Base 0xff000000 is entry 0xff0 in 1 MiB units: a boundary at entry 16 of the table. */
	EXPECT_EQ(iommu_tbl_range_alloc(nullptr, &t, 10, nullptr, ~0UL, 0), 0UL);
	EXPECT_EQ(iommu_tbl_range_alloc(nullptr, &t, 10, nullptr, ~0UL, 0), 16UL);

	/* A mask below the table's base (entry 0xff0 in 1 MiB units) reaches no entry at all. */
	EXPECT_EQ(iommu_tbl_range_alloc(nullptr, &t, 1, nullptr, 0xfef, 0), IOMMU_ERROR_CODE);
	EXPECT_EQ(iommu_tbl_range_alloc(nullptr, &t, 1, nullptr, 0x10, 0), IOMMU_ERROR_CODE);
	/* One just past the base reaches entry 0 only, which is taken. */
	EXPECT_EQ(iommu_tbl_range_alloc(nullptr, &t, 1, nullptr, 0xff0, 0), IOMMU_ERROR_CODE);

	iommu_map_table u = {};
	std::vector<unsigned long> umap(ENTRIES / (8 * sizeof(unsigned long)));
	u.map = umap.data();
	u.table_map_base = 0xff000000UL;
	iommu_tbl_pool_init(&u, ENTRIES, 20, nullptr, false, 1, true);
	EXPECT_EQ(iommu_tbl_range_alloc(nullptr, &u, 10, nullptr, ~0UL, 0), 0UL);
	EXPECT_EQ(iommu_tbl_range_alloc(nullptr, &u, 10, nullptr, ~0UL, 0), 10UL);
}

/*
 * A device's segment boundary cuts runs at its multiples; a device whose
 * boundary mask is all ones has no boundary at all (its mask + 1 wraps).
 */
TEST(IommuPools, TheDevicesSegmentBoundaryCutsRuns)
{
	struct Case {
		const char *what;
		unsigned long seg_mask;
		unsigned long first, second;
	} const cases[] = {
		{ "64 KiB boundary: 16 entries", 0xffff, 0, 16 },
		{ "4 GiB boundary", 0xffffffffUL, 0, 10 },
		{ "no boundary", ~0UL, 0, 10 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Table tb(false, 1);
		device_dma_parameters parms = {};
		parms.segment_boundary_mask = c.seg_mask;
		device dev = {};
		dev.dma_parms = &parms;
		EXPECT_EQ(iommu_tbl_range_alloc(&dev, &tb.t, 10, nullptr, ~0UL, 0), c.first);
		EXPECT_EQ(iommu_tbl_range_alloc(&dev, &tb.t, 10, nullptr, ~0UL, 0), c.second);
	}
}

} // namespace

/* The processor's pool hash is read with the check that the caller cannot be moved meanwhile. */
TEST(IommuPools, ThePoolHashIsReadWithThePreemptionCheck)
{
	Table tb(false, 0);
	preempt_checks = 0;
	EXPECT_NE(tb.alloc(1), IOMMU_ERROR_CODE);
	EXPECT_EQ(preempt_checks, 1);
}
