/*
 * Watermarks, lowmem reserves, reserve totals, their settings, the watermark
 * test itself, per-CPU list sizing, and the small pageblock and flag-word
 * primitives.
 */
#include "buddy_env.h"

#include <gtest/gtest.h>

#include "host_prefix.h"
#include <varno/errno.h>
#include "host_unprefix.h"

namespace {

using bhost::dma32_zone;
using bhost::dma_zone;

// Checks the values the allocator derives from zone sizes and settings, mostly by filling a table
// of cases and comparing the results with numbers worked out by hand. SetUp() rebuilds the node
// with empty free lists and the shared boot pageset, and manage() then gives a zone any size a
// case needs, even far beyond the host RAM. A test sets sizes and settings first, calls the set-up
// function or sysctl handler, and then reads the zone or node fields. Settings and marks are
// global, so several loops call SetUp() again for each case.
class Settings : public ::testing::Test {
protected:
	void SetUp() override { bhost::reset({ .populate = false, .pcp = false }); }
	/* Gives zone idx of node 0 a managed size without pages behind it. */
	void manage(int idx, unsigned long pages) { node_data[0]->node_zones[idx].managed_pages = pages; }
};

// With 4 KiB pages, min is min_free_kbytes / 4. The gap between marks is the larger of min / 4 and
// managed * scale / 10000. In the first case that is 1000 against 512, giving 2048, 3048 and 4048;
// in the second it is 100 against 512, so 512 wins.
TEST_F(Settings, MarksFollowMinFreeKbytesAndScaleFactor)
{
	struct Case {
		int min_free_kbytes, scale;
		unsigned long managed, min, low, high;
	} cases[] = {
		{ 8192, 10, 1000000, 2048, 3048, 4048 },   /* gap from the scale factor */
		{ 8192, 1, 1000000, 2048, 2560, 3072 },    /* gap from a quarter of min */
		{ 0, 10, 1000000, 0, 1000, 2000 },         /* no min: the scale factor alone */
		{ 1024, 1000, 123457, 256, 12601, 24946 }, /* split multiply: 12 * 1000 + 3457 * 1000 / 10000 */
	};
	for (const auto &c : cases) {
		SetUp();
		// The only zone with a size, so it receives the whole of min.
		manage(ZONE_DMA32, c.managed);
		min_free_kbytes = c.min_free_kbytes;
		watermark_scale_factor = c.scale;
		setup_per_zone_wmarks();
		struct zone *z = dma32_zone();
		EXPECT_EQ(z->watermark[WMARK_MIN], c.min) << c.min_free_kbytes << "/" << c.scale;
		EXPECT_EQ(z->watermark[WMARK_LOW], c.low);
		EXPECT_EQ(z->watermark[WMARK_HIGH], c.high);
	}
}

// Each zone gets min in proportion to its managed pages: 1000 * 1000 / 4000 = 250 for DMA and 1000
// * 3000 / 4000 = 750 for DMA32.
TEST_F(Settings, MinIsSharedByZoneSize)
{
	manage(ZONE_DMA, 1000);
	manage(ZONE_DMA32, 3000);
	min_free_kbytes = 4000; /* 1000 pages */
	setup_per_zone_wmarks();
	EXPECT_EQ(dma_zone()->watermark[WMARK_MIN], 250u);
	EXPECT_EQ(dma32_zone()->watermark[WMARK_MIN], 750u);
}

TEST_F(Settings, LowmemReservesAndTotals)
{
	/* A node with DMA 4,000, DMA32 700,000 and Normal 3,000,000 managed pages. */
	manage(ZONE_DMA, 4000);
	manage(ZONE_DMA32, 700000);
	manage(ZONE_NORMAL, 3000000);
	setup_per_zone_lowmem_reserve();
	pg_data_t *pgdat = node_data[0];
	// A zone's reserve against a higher class is the managed pages of the zones above it, up to
	// that class, divided by the zone's own ratio. Here that is 3000000 / 256 = 11718, and for DMA
	// (700000 + 3000000) / 256 = 14453, both rounded down.
	EXPECT_EQ(pgdat->node_zones[ZONE_DMA32].lowmem_reserve[ZONE_NORMAL], 11718);
	EXPECT_EQ(pgdat->node_zones[ZONE_DMA].lowmem_reserve[ZONE_NORMAL], 14453);
	EXPECT_EQ(pgdat->node_zones[ZONE_DMA].lowmem_reserve[ZONE_DMA32], 2734);
	// A zone holds nothing back from requests of its own class or a lower one.
	EXPECT_EQ(pgdat->node_zones[ZONE_DMA32].lowmem_reserve[ZONE_DMA32], 0);
	EXPECT_EQ(pgdat->node_zones[ZONE_NORMAL].lowmem_reserve[ZONE_DMA], 0);
	/* The Movable ratio 0 is stored back as 1. */
	EXPECT_EQ(sysctl_lowmem_reserve_ratio[ZONE_MOVABLE], 1);
	/* Reserve totals: each zone's largest reserve plus its high mark, at most its size. */
	EXPECT_EQ(totalreserve_pages, 4000u + 11718u);
	// Writing a mark directly recomputes nothing, hence the explicit call below. DMA stays capped
	// at its 4000 pages, DMA32 becomes 11718 + 100, and Normal adds its 7.
	pgdat->node_zones[ZONE_DMA32].watermark[WMARK_HIGH] = 100;
	pgdat->node_zones[ZONE_NORMAL].watermark[WMARK_HIGH] = 7;
	calculate_totalreserve_pages();
	EXPECT_EQ(totalreserve_pages, 4000u + 11818u + 7u);
	// With one node, the node's total equals the global one.
	EXPECT_EQ(pgdat->totalreserve_pages, totalreserve_pages);
}

// The expected sums correspond to ratios of 1 percent for unmapped pages and 5 percent for slab,
// rounded down: 9999 pages give 99 and 499.
TEST_F(Settings, NodeReclaimThresholds)
{
	manage(ZONE_DMA, 1000);
	manage(ZONE_DMA32, 9999);
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	EXPECT_EQ(node_data[0]->min_unmapped_pages, 10u + 99u);
	EXPECT_EQ(node_data[0]->min_slab_pages, 50u + 499u);
}

// The result is the square root of 16 times the free memory in KiB, kept within 128 to 65536. For
// 1048576 pages that is 4194304 KiB, and the root of 67108864 is 8192. For 64 pages the root is
// 64, which is raised to 128.
TEST_F(Settings, BootMinFreeKbytesFromLowmem)
{
	struct Case {
		unsigned long free_pages;
		int user, expect;
		bool warned;
	} cases[] = {
		{ 1048576, -1, 8192, false },  /* 4 GiB */
		{ 4194304, -1, 16384, false }, /* 16 GiB */
		{ 16384, -1, 1024, false },    /* 64 MiB */
		{ 64, -1, 128, false },        /* clamped up */
		{ 1UL << 34, -1, 65536, false }, /* clamped down */
		{ 1048576, 20000, 20000, true }, /* the user's larger value stays */
	};
	for (const auto &c : cases) {
		SetUp();
		// init_per_zone_wmark_min() also sets the marks, which are shared out by managed size, so
		// some zone needs a size above 0.
		manage(ZONE_DMA32, 1000);
		bhost::set_free_buffer_pages(c.free_pages);
		user_min_free_kbytes = c.user;
		// The setting starts at the user's value, as an earlier write would have left it. In the
		// last case the computed 8192 is below 20000, so 20000 stays and a line is logged.
		min_free_kbytes = c.user > 0 ? c.user : 1024;
		EXPECT_EQ(init_per_zone_wmark_min(), 0);
		EXPECT_EQ(min_free_kbytes, c.expect) << c.free_pages;
		// SetUp() emptied the log, so these lines come from the current case alone.
		auto lines = bhost::log_texts();
		EXPECT_EQ(!lines.empty(), c.warned);
		if (c.warned)
			EXPECT_EQ(lines[0], "min_free_kbytes is not updated to 8192 because user defined value "
					    "20000 is preferred");
	}
}

TEST_F(Settings, SysctlHandlers)
{
	manage(ZONE_DMA32, 1000000);
	struct ctl_table t = {};

	/* min_free_kbytes: 0 gives min marks of 0 and records the user's value. */
	t = { &min_free_kbytes, 0, 1 << 30, 0 };
	EXPECT_EQ(min_free_kbytes_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(user_min_free_kbytes, 0);
	EXPECT_EQ(dma32_zone()->watermark[WMARK_MIN], 0u);
	// With min at 0 the gap comes from the scale factor alone: 1000000 * 10 / 10000 = 1000.
	EXPECT_EQ(dma32_zone()->watermark[WMARK_LOW], 1000u);

	/* watermark_scale_factor: 1001 is refused and changes nothing. */
	t = { &watermark_scale_factor, 1, 1000, 1001 };
	EXPECT_EQ(watermark_scale_factor_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(watermark_scale_factor, 10);
	EXPECT_EQ(dma32_zone()->watermark[WMARK_LOW], 1000u);
	t.next = 20;
	EXPECT_EQ(watermark_scale_factor_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);
	// The accepted factor doubles the gap to 1000000 * 20 / 10000 = 2000, and min is still 0.
	EXPECT_EQ(dma32_zone()->watermark[WMARK_LOW], 2000u);

	/* lowmem_reserve_ratio: recomputed even on a read; 0 reads back as 1. */
	manage(ZONE_DMA, 1000);
	sysctl_lowmem_reserve_ratio[ZONE_DMA] = 0;
	t = { &sysctl_lowmem_reserve_ratio[ZONE_DMA], 0, 1 << 30, 0 };
	EXPECT_EQ(lowmem_reserve_ratio_sysctl_handler(&t, 0, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(sysctl_lowmem_reserve_ratio[ZONE_DMA], 1);
	// With a ratio of 1, the DMA reserve against DMA32 requests is the full 1000000 pages of
	// DMA32.
	EXPECT_EQ(dma_zone()->lowmem_reserve[ZONE_DMA32], 1000000);

	/* Node thresholds: recomputed on a read too. */
	t = { &sysctl_min_slab_ratio, 0, 100, 10 };
	EXPECT_EQ(sysctl_min_slab_ratio_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);
	// 10 percent of each zone: 100000 from DMA32 and 100 from DMA.
	EXPECT_EQ(node_data[0]->min_slab_pages, 100000u + 100u);
	t = { &sysctl_min_unmapped_ratio, 0, 100, 101 };
	EXPECT_EQ(sysctl_min_unmapped_ratio_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), -EINVAL);
	// The refused 101 left the ratio alone, so this read computes with 1 percent.
	EXPECT_EQ(sysctl_min_unmapped_ratio_sysctl_handler(&t, 0, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(node_data[0]->min_unmapped_pages, 10000u + 10u);
}

/*
 * Which calls recompute: a read does for the ratio settings only, a refused
 * write only for the lowmem reserves. The setting is changed behind the
 * handler's back first, so a recomputation shows in what depends on it.
 */
TEST_F(Settings, SysctlHandlersRecomputeOnlyWhenDue)
{
	manage(ZONE_DMA, 1000);
	manage(ZONE_DMA32, 1000000);
	using Handler = int (*)(struct ctl_table *, int, void *, size_t *, loff_t *);
	// One row per handler. derived reads a value that depends on the setting, and changed is far
	// enough from the usual setting to move that value visibly. The lambdas capture nothing, which
	// lets them convert to plain function pointers.
	struct Case {
		const char *name;
		Handler handler;
		int *setting;
		int maxval;
		int changed;
		unsigned long (*derived)();
		bool on_read, on_refused_write;
	} cases[] = {
		{ "min_free_kbytes", min_free_kbytes_sysctl_handler, &min_free_kbytes, 1 << 20,
		  200000, [] { return dma32_zone()->watermark[WMARK_MIN]; }, false, false },
		{ "watermark_scale_factor", watermark_scale_factor_sysctl_handler,
		  &watermark_scale_factor, 1000, 100,
		  [] { return dma32_zone()->watermark[WMARK_LOW]; }, false, false },
		{ "min_unmapped_ratio", sysctl_min_unmapped_ratio_sysctl_handler,
		  &sysctl_min_unmapped_ratio, 100, 50,
		  [] { return node_data[0]->min_unmapped_pages; }, true, false },
		{ "min_slab_ratio", sysctl_min_slab_ratio_sysctl_handler, &sysctl_min_slab_ratio, 100,
		  50, [] { return node_data[0]->min_slab_pages; }, true, false },
		{ "lowmem_reserve_ratio", lowmem_reserve_ratio_sysctl_handler,
		  &sysctl_lowmem_reserve_ratio[ZONE_DMA], 1 << 30, 1,
		  [] { return (unsigned long)dma_zone()->lowmem_reserve[ZONE_DMA32]; }, true, true },
	};
	for (const Case &c : cases) {
		for (bool write : { false, true }) {
			SCOPED_TRACE(std::string(c.name) + (write ? ", refused write" : ", read"));
			const int orig = *c.setting;
			struct ctl_table t = { c.setting, 0, c.maxval, orig };
			// A valid write of the current value brings the derived value in line with the
			// setting, so that before is a true baseline.
			ASSERT_EQ(c.handler(&t, 1, nullptr, nullptr, nullptr), 0);
			const unsigned long before = c.derived();

			*c.setting = c.changed;
			// One above the maximum makes the parser refuse the write. On a read the parser
			// ignores next.
			t.next = write ? c.maxval + 1 : 0;
			EXPECT_EQ(c.handler(&t, write, nullptr, nullptr, nullptr), write ? -EINVAL : 0);
			EXPECT_EQ(c.derived() != before, write ? c.on_refused_write : c.on_read);

			*c.setting = orig;
			// Puts the setting back through the handler, so the derived value follows and the next
			// round starts consistent.
			t.next = orig;
			ASSERT_EQ(c.handler(&t, 1, nullptr, nullptr, nullptr), 0);
		}
	}
}

// The test passes when the free pages exceed the mark plus the lowmem reserve; being equal fails.
// High priority halves the mark and urgent takes off a further quarter: with both, 100 becomes 50,
// then 50 - 12 = 38, so 38 fails and 39 passes. High-atomic pages are subtracted from the free
// count unless the request is urgent.
TEST_F(Settings, WatermarkTest)
{
	struct Case {
		const char *name;
		long free;
		unsigned long mark;
		unsigned int order, flags;
		unsigned long highatomic;
		long reserve;
		bool ok;
	} cases[] = {
		{ "above", 101, 100, 0, 0, 0, 0, true },
		{ "at the mark", 100, 100, 0, 0, 0, 0, false },
		{ "high prio halves", 51, 100, 0, ALLOCF_HIGH_PRIO, 0, 0, true },
		{ "high prio at half", 50, 100, 0, ALLOCF_HIGH_PRIO, 0, 0, false },
		{ "urgent quarter", 76, 100, 0, ALLOCF_URGENT, 0, 0, true },
		{ "urgent and high", 38, 100, 0, ALLOCF_URGENT | ALLOCF_HIGH_PRIO, 0, 0, false },
		{ "urgent and high above", 39, 100, 0, ALLOCF_URGENT | ALLOCF_HIGH_PRIO, 0, 0, true },
		{ "reserve not counted", 150, 100, 0, 0, 50, 0, false },
		{ "reserve counted when urgent", 150, 100, 0, ALLOCF_URGENT, 50, 0, true },
		{ "lowmem reserve", 150, 100, 0, 0, 0, 50, false },
		{ "lowmem reserve passed", 151, 100, 0, 0, 0, 50, true },
		{ "order counted", 103, 100, 2, 0, 0, 0, false }, /* 103 - 3 = 100 */
	};
	struct zone *z = dma32_zone();
	for (const auto &c : cases) {
		z->nr_reserved_highatomic = c.highatomic;
		// Indexed by the class of the request, which is DMA32 in the call below, so this is the
		// entry the check adds to the mark.
		z->lowmem_reserve[ZONE_DMA32] = c.reserve;
		/* Order > 0 needs a block on some list: give one order-3 block. */
		if (c.order && list_empty(&z->free_area[3].free_list[MIGRATE_MOVABLE]))
			bhost::give_block(8192, 3);
		EXPECT_EQ(__zone_watermark_ok(z, c.order, c.mark, ZONE_DMA32, c.flags, c.free), c.ok) << c.name;
	}
	z->nr_reserved_highatomic = 0;
	z->lowmem_reserve[ZONE_DMA32] = 0;
}

TEST_F(Settings, HighOrderWatermarkNeedsUsableBlocks)
{
	/* Only order-3 blocks in the high-atomic lists, enough free pages. */
	bhost::reset({ .populate = false, .pcp = false, .pageblock_type = MIGRATE_HIGHATOMIC });
	// The two blocks must not be buddies, or they would merge. At order 3 the buddy of 8192 is
	// 8200 and that of 8208 is 8216, so both stay on the order-3 list.
	bhost::give_block(8192, 3);
	bhost::give_block(8208, 3);
	// Pfn 8704 begins the next pageblock. Changing its type before the block is given puts that
	// block on a movable list.
	set_pageblock_migratetype(pfn_to_page(8192 + 512), MIGRATE_MOVABLE);
	bhost::give_block(8192 + 512, 1);
	struct zone *z = dma32_zone();
	// The mark is 0 and the free count passed in is 1000, so the page count passes and the search
	// for a usable block decides. An ordinary request may not use the high-atomic blocks, and the
	// movable block is too small for order 3.
	EXPECT_FALSE(__zone_watermark_ok(z, 3, 0, ZONE_DMA32, 0, 1000));
	EXPECT_TRUE(__zone_watermark_ok(z, 3, 0, ZONE_DMA32, ALLOCF_URGENT, 1000));
	EXPECT_TRUE(__zone_watermark_ok(z, 1, 0, ZONE_DMA32, 0, 1000));
	// This call uses the zone's own count, 8 + 8 + 2 = 18 pages. Order 0 needs no search of the
	// lists.
	EXPECT_TRUE(zone_watermark_ok_safe(z, 0, 0, ZONE_DMA32));
}

// The expected values fit managed / 1024, capped at 128 pages, divided by 4 and at least 1, then
// multiplied by 1.5, rounded down to a power of two, minus 1. For 65536 pages: 64, 16, 24, 16, 15.
// For 8191 pages: 7, 1, 1, 1, 0.
TEST_F(Settings, BatchSizes)
{
	struct Case {
		unsigned long managed;
		int batch;
	} cases[] = {
		{ 4000, 0 },      /* a small DMA zone: no per-CPU caching */
		{ 8191, 0 },
		{ 16384, 3 },     /* 64 MiB */
		{ 131072, 31 },   /* 512 MiB */
		{ 10000000, 31 }, /* capped at 512 KiB */
		{ 65536, 15 },
	};
	for (const auto &c : cases) {
		manage(ZONE_DMA32, c.managed);
		EXPECT_EQ(zone_batchsize(dma32_zone()), c.batch) << c.managed;
	}
}

TEST_F(Settings, PagesetSizingAndFractionSysctl)
{
	struct zone *z = dma32_zone();
	manage(ZONE_DMA32, 800000);
	z->present_pages = 800000;
	setup_zone_pageset(z);
	// Looks at processor 3 to show that sets other than the first are sized too. The handlers
	// resize the set in place, so the pointer keeps working up to zone_pcp_reset().
	struct per_cpu_pages *pcp = &per_cpu_ptr(z->pageset, 3)->pcp;
	EXPECT_EQ(pcp->batch, 31);
	// Without a fraction, high is six times the batch: 6 * 31 = 186.
	EXPECT_EQ(pcp->high, 186);

	// The table's bounds let 7 through the parser, so the refusal comes from the handler itself,
	// which also has to put the old fraction back.
	struct ctl_table t = { &percpu_pagelist_fraction, 0, 1 << 30, 7 };
	EXPECT_EQ(percpu_pagelist_fraction_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(percpu_pagelist_fraction, 0);
	EXPECT_EQ(pcp->high, 186);

	t.next = 8;
	EXPECT_EQ(percpu_pagelist_fraction_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);
	// High is managed pages / fraction, 800000 / 8. Batch is a quarter of high but at most 96, so
	// 25000 is cut to 96.
	EXPECT_EQ(pcp->high, 100000);
	EXPECT_EQ(pcp->batch, 96);
	// Writing the same fraction again must succeed as well.
	EXPECT_EQ(percpu_pagelist_fraction_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);

	t.next = 20000; /* high 40 -> batch 10 */
	EXPECT_EQ(percpu_pagelist_fraction_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(pcp->high, 40);
	EXPECT_EQ(pcp->batch, 10);

	// A fraction of 0 returns to the sizes derived from the zone, 31 and 186.
	t.next = 0;
	EXPECT_EQ(percpu_pagelist_fraction_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(pcp->high, 186);
	EXPECT_EQ(pcp->batch, 31);

	/* A zone too small for a batch behaves like the boot set. */
	manage(ZONE_DMA32, 4000);
	zone_pcp_update(z);
	// The computed batch is 0, so high is 6 * 0 = 0, while the batch itself is raised to 1.
	EXPECT_EQ(pcp->high, 0);
	EXPECT_EQ(pcp->batch, 1);

	// The zone lets go of the set that pcp points into, so pcp must not be used after this call.
	zone_pcp_reset(z);
	EXPECT_EQ(z->pageset, &boot_pageset);
}

// Each word holds 16 pageblocks of four bits, filled from the top bit down, with the three type
// bits first. Block g has its lowest type bit at 63 - (4 * g) % 64 - 2: 61 for block 0, 57 for
// block 1 and, for block 63, 63 - 60 - 2 = 1 in word 3.
TEST_F(Settings, PageblockBitsLayout)
{
	struct Case {
		unsigned long pfn;
		int word;
		int shift; /* of the migrate type's lowest bit */
	} cases[] = {
		{ 0, 0, 61 },
		{ 511, 0, 61 },
		{ 512, 0, 57 },
		{ 16 * 512, 1, 61 },
		{ 63 * 512, 3, 1 },
	};
	for (const auto &c : cases) {
		SetUp();
		unsigned long *map = mem_section[0][0].pageblock_flags;
		set_pageblock_migratetype(pfn_to_page(c.pfn), MIGRATE_RECLAIMABLE);
		unsigned long want[4] = {};
		/* The host RAM's 32 pageblocks start movable (1); this one is now 2. */
		for (int g = 0; g < 64; g++) {
			// The bitmap has room for 64 blocks but reset() typed just the first 32, so the others
			// are expected to be 0 unless the case sets one. Comparing all four words shows a
			// stray write to any neighbour.
			unsigned long type = g == (int)(c.pfn >> 9) % 64 ? 2 : g < 32 ? 1 : 0;
			want[g / 16] |= type << (63 - (4 * g) % 64 - 2);
		}
		EXPECT_EQ(map[c.word] >> c.shift & 7, 2u) << c.pfn;
		EXPECT_EQ(std::vector<unsigned long>(map, map + 4), std::vector<unsigned long>(want, want + 4));
	}
	/* The skip bit sits just below the type. */
	set_pfnblock_flags_mask(pfn_to_page(0), 1, 0, PB_migrate_skip, 1);
	EXPECT_EQ(mem_section[0][0].pageblock_flags[0] >> 60 & 1, 1u);
	EXPECT_EQ(get_pfnblock_flags_mask(pfn_to_page(0), 0, PB_migrate_skip, 1), 1u);
	// The last SetUp() left block 0 movable and the last case changed block 63, so the type read
	// here must have survived the write of the skip bit.
	EXPECT_EQ(get_pfnblock_migratetype(pfn_to_page(0), 0), MIGRATE_MOVABLE);

	// With grouping by mobility off, an ordinary type is stored as unmovable, but isolation must
	// still be recorded.
	page_group_by_mobility_disabled = 1;
	set_pageblock_migratetype(pfn_to_page(0), MIGRATE_RECLAIMABLE);
	EXPECT_EQ(get_pfnblock_migratetype(pfn_to_page(0), 0), MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(pfn_to_page(0), MIGRATE_ISOLATE);
	EXPECT_EQ(get_pfnblock_migratetype(pfn_to_page(0), 0), MIGRATE_ISOLATE);
	page_group_by_mobility_disabled = 0;
}

// The field is 17 bits wide. After a reset all its bits are set, which is what the first exchange
// returns. 0x3ffff has 18 bits, so 0x1ffff is stored.
TEST_F(Settings, CpupidExchangeKeepsOtherFields)
{
	struct page *page = pfn_to_page(5000);
	page->flags |= 1UL << PG_dirty;
	page_cpupid_reset_last(page);
	EXPECT_EQ(page_cpupid_xchg_last(page, 0x12345), (1 << 17) - 1);
	EXPECT_EQ(page_cpupid_xchg_last(page, 0x3ffff), 0x12345); /* 18 bits: truncated */
	EXPECT_EQ(page_cpupid_last(page), 0x1ffff);
	EXPECT_TRUE(PageDirty(page));
	// The page's zone is also encoded in the flag word, so this shows that the exchange left those
	// bits alone. Pfn 5000 lies above 4095 and so in DMA32.
	EXPECT_EQ(page_zone(page), dma32_zone());
}

// __GFP_NOMEMALLOC wins over both the request's own flag and the task's state. Being an
// out-of-memory victim is enough by itself, but merely exiting is not.
TEST_F(Settings, PfmemallocAllowedByFlagsAndTask)
{
	struct Case {
		gfp_t gfp;
		unsigned int task;
		bool allowed;
	} cases[] = {
		{ GFP_KERNEL, 0, false },
		{ GFP_KERNEL | __GFP_MEMALLOC, 0, true },
		{ GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOMEMALLOC, 0, false },
		{ GFP_KERNEL, ALLOC_TASK_MEMALLOC, true },
		{ GFP_KERNEL | __GFP_NOMEMALLOC, ALLOC_TASK_MEMALLOC, false },
		{ GFP_KERNEL, ALLOC_TASK_OOM_VICTIM, true },
		{ GFP_KERNEL, ALLOC_TASK_EXITING, false },
	};
	for (const auto &c : cases) {
		bhost::set_task_state(c.task);
		EXPECT_EQ(gfp_pfmemalloc_allowed(c.gfp), c.allowed) << std::hex << c.gfp << " " << c.task;
	}
	bhost::set_task_state(0);
}

TEST_F(Settings, ZoneAndNodeWalks)
{
	int n = 0;
	struct zone *zone;
	for_each_zone(zone)
		n++;
	// The plain walk visits empty zones too. The populated walk below goes by present pages, so it
	// finds DMA and DMA32 although no page was freed into them.
	EXPECT_EQ(n, MAX_NR_ZONES);
	n = 0;
	for_each_populated_zone(zone)
		n++;
	EXPECT_EQ(n, 2);
	EXPECT_EQ(next_online_pgdat(first_online_pgdat()), nullptr);

	/* Zonelist filter by highest zone and node mask. */
	struct zoneref *z = first_zones_zonelist(bhost::zonelist(), ZONE_DMA, nullptr);
	// The DMA32 entry comes first in the list but is above the highest zone allowed, so it is
	// skipped.
	EXPECT_EQ(z->zone, dma_zone());
	// An empty mask rejects every entry, so the search stops at the terminator with its null zone.
	// That differs from passing no mask at all, as above.
	nodemask_t none = {};
	z = first_zones_zonelist(bhost::zonelist(), ZONE_NORMAL, &none);
	EXPECT_EQ(z->zone, nullptr);
	nodemask_t node0 = {};
	node_set(0, node0);
	z = first_zones_zonelist(bhost::zonelist(), ZONE_NORMAL, &node0);
	EXPECT_EQ(z->zone, dma32_zone());
}

} // namespace

/*
 * Every pageblock of the host node (two bitmap words of sixteen blocks) keeps
 * its own migrate type and skip bit, whatever its neighbours in the word hold.
 */
TEST_F(Settings, PageblockFlagsOfNeighbouringBlocks)
{
	constexpr unsigned long blocks = 16384 / pageblock_nr_pages;
	// Neighbouring blocks differ by 5 modulo 8, so no two adjacent ones share a type: 3, 0, 5, 2
	// and so on through all eight values. They are raw bit patterns and need not be real migrate
	// types.
	auto type_of = [](unsigned long b) { return (b * 5 + 3) % 8; };
	auto skip_of = [](unsigned long b) { return (b % 3) == 1 ? 1UL : 0UL; };

	// All blocks are written before any is read, so a write that spills into a block set earlier
	// is caught.
	for (unsigned long b = 0; b < blocks; b++) {
		unsigned long pfn = b * pageblock_nr_pages;
		// PB_migrate_end names the highest bit of the field and the mask gives its width.
		set_pfnblock_flags_mask(pfn_to_page(pfn), type_of(b), pfn, PB_migrate_end, MIGRATETYPE_MASK);
		set_pfnblock_flags_mask(pfn_to_page(pfn), skip_of(b), pfn, PB_migrate_skip, 1);
	}
	for (unsigned long b = 0; b < blocks; b++) {
		/* Any page of the block reads the block's flags. */
		unsigned long pfn = b * pageblock_nr_pages + (b * 37) % pageblock_nr_pages;
		EXPECT_EQ(get_pfnblock_flags_mask(pfn_to_page(pfn), pfn, PB_migrate_end, MIGRATETYPE_MASK), type_of(b))
			<< "block " << b;
		EXPECT_EQ(get_pfnblock_flags_mask(pfn_to_page(pfn), pfn, PB_migrate_skip, 1), skip_of(b)) << "block " << b;
	}
}
