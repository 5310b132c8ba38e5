/*
 * The buddy allocator: freeing and merging, allocation and splitting,
 * migrate-type fallback, per-CPU lists, compound and zeroed pages, the
 * slow path's failure report, bad pages and a leak check under a random
 * workload.
 */
#include "buddy_env.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <random>

#include "host_prefix.h"
#include <varno/vmstat.h>
#include <varno/jiffies.h>
#include "host_unprefix.h"

namespace {

using bhost::dma32_zone;
using bhost::dma_zone;

struct page *alloc(gfp_t gfp, unsigned int order)
{
	return __alloc_pages_nodemask(gfp, order, bhost::zonelist(), nullptr);
}

int pageblock_type(unsigned long pfn)
{
	return get_pfnblock_migratetype(pfn_to_page(pfn), pfn);
}

class Buddy : public ::testing::Test {
protected:
	void SetUp() override { bhost::reset(); }
	void TearDown() override
	{
		EXPECT_EQ(bhost::check_free_lists(dma_zone()), "");
		EXPECT_EQ(bhost::check_free_lists(dma32_zone()), "");
		EXPECT_TRUE(bhost::bad_pages().empty());
	}
};

TEST_F(Buddy, BootMemoryEndsUpAsLargestBlocks)
{
	EXPECT_EQ(dma_zone()->free_area[MAX_ORDER - 1].nr_free, bhost::DMA_PAGES / 1024);
	EXPECT_EQ(dma32_zone()->free_area[MAX_ORDER - 1].nr_free, bhost::DMA32_PAGES / 1024);
	for (int o = 0; o < MAX_ORDER - 1; o++)
		EXPECT_EQ(dma32_zone()->free_area[o].nr_free, 0u) << o;
	EXPECT_EQ(bhost::free_pages(dma32_zone()), (long)bhost::DMA32_PAGES);
	EXPECT_EQ(dma32_zone()->managed_pages, bhost::DMA32_PAGES);
}

TEST_F(Buddy, EveryOrderInEveryZoneAllocatesAlignedAndFreesBack)
{
	struct {
		gfp_t gfp;
		struct zone *(*zone)();
	} zones[] = { { __GFP_MOVABLE | GFP_DMA, dma_zone }, { __GFP_MOVABLE | GFP_DMA32, dma32_zone } };

	for (const auto &z : zones) {
		bhost::FreeState before = bhost::free_state(z.zone());
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct page *page = alloc(z.gfp, order);
			ASSERT_NE(page, nullptr) << order;
			EXPECT_EQ(page_zone(page), z.zone()) << order;
			EXPECT_EQ(page_to_pfn(page) % (1UL << order), 0u) << order;
			EXPECT_EQ(page_ref_count(page), 1);
			EXPECT_EQ(page_private(page), 0u);
			EXPECT_FALSE(PageBuddy(page));
			if (order > 0) {
				/* Split halves went back: the zone holds 2^order fewer free pages. */
				EXPECT_EQ(bhost::free_pages(z.zone()), before.free_pages - (1L << order));
				EXPECT_EQ(bhost::check_free_lists(z.zone()), "");
			}
			__free_pages(page, order);
			drain_all_pages(nullptr);
			EXPECT_EQ(bhost::free_state(z.zone()), before) << order;
		}
	}
	EXPECT_EQ(bhost::vm_event(PGALLOC_DMA), (unsigned long)(1 << MAX_ORDER) - 1);
	EXPECT_EQ(bhost::vm_event(PGALLOC_DMA32), (unsigned long)(1 << MAX_ORDER) - 1);
}

/*
 * The first zone of the list cannot serve the request, either because it
 * is below its watermark or because its lists are empty though its free
 * count passes the watermark: the page comes from the next zone, in the
 * fast attempt (no wake-up of reclaim) and counted for that zone.
 */
TEST_F(Buddy, RequestTheFirstZoneCannotServeComesFromTheNext)
{
	struct Case {
		const char *name;
		long counted_free; /* added to the first zone's free count */
	} cases[] = { { "below its watermark", 0 }, { "empty above its watermark", 1L << 20 } };

	for (const auto &c : cases) {
		bhost::reset({ .populate = false });
		bhost::give_block(0, MAX_ORDER - 1);
		bhost::give_block(1UL << (MAX_ORDER - 1), MAX_ORDER - 1);
		__mod_zone_page_state(dma32_zone(), NR_FREE_PAGES, c.counted_free);

		struct page *page = alloc(__GFP_MOVABLE | GFP_DMA32 | GFP_NOWAIT | __GFP_NOWARN, 0);
		ASSERT_NE(page, nullptr) << c.name;
		EXPECT_EQ(page_zone(page), dma_zone()) << c.name;
		EXPECT_EQ(bhost::kswapd_wakeups(), 0) << c.name;
		EXPECT_EQ(bhost::vm_event(PGALLOC_DMA), 1u) << c.name;
		EXPECT_EQ(bhost::vm_event(PGALLOC_DMA32), 0u) << c.name;
		__free_pages(page, 0);
		drain_all_pages(nullptr);
		__mod_zone_page_state(dma32_zone(), NR_FREE_PAGES, -c.counted_free);
	}
}

TEST_F(Buddy, SplittingLeavesOneBlockPerLowerOrder)
{
	/* A zone with a single order-10 block. */
	bhost::reset({ .populate = false, .pcp = false });
	bhost::give_block(bhost::DMA_PAGES, MAX_ORDER - 1);
	struct page *page = alloc(__GFP_MOVABLE, 0);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(page_to_pfn(page), bhost::DMA_PAGES);
	for (int o = 0; o < MAX_ORDER - 1; o++) {
		EXPECT_EQ(dma32_zone()->free_area[o].nr_free, 1u) << o;
		struct page *half = list_first_entry(&dma32_zone()->free_area[o].free_list[MIGRATE_MOVABLE],
						     struct page, lru);
		EXPECT_EQ(page_to_pfn(half), bhost::DMA_PAGES + (1UL << o)) << o;
	}
	EXPECT_EQ(dma32_zone()->free_area[MAX_ORDER - 1].nr_free, 0u);
	__free_page(page);
	EXPECT_EQ(dma32_zone()->free_area[MAX_ORDER - 1].nr_free, 1u);
}

TEST_F(Buddy, FreeingBuddyHalvesInAnyOrderMergesBack)
{
	const int orders[][4] = { { 0, 1, 2, 3 }, { 3, 2, 1, 0 }, { 1, 3, 0, 2 }, { 2, 0, 3, 1 } };

	for (const auto &seq : orders) {
		bhost::reset({ .populate = true, .pcp = false });
		struct page *block = alloc(__GFP_MOVABLE, 2);
		ASSERT_NE(block, nullptr);
		bhost::FreeState taken = bhost::free_state(dma32_zone());
		split_page(block, 2);
		for (int i = 0; i < 4; i++) {
			struct page *p = block + seq[i];
			__free_page(p);
			EXPECT_EQ(bhost::check_free_lists(dma32_zone()), "");
		}
		bhost::FreeState after = bhost::free_state(dma32_zone());
		EXPECT_EQ(after.nr_free[0], taken.nr_free[0]);
		EXPECT_EQ(after.nr_free[1], taken.nr_free[1]);
		EXPECT_EQ(after.free_pages, taken.free_pages + 4);
		/* The whole zone merged back into order-10 blocks. */
		EXPECT_EQ(after.nr_free[MAX_ORDER - 1], bhost::DMA32_PAGES / 1024);
	}
}

TEST_F(Buddy, SingleFreedPageWaitsAsOrderZeroBuddy)
{
	bhost::reset({ .populate = false, .pcp = false });
	bhost::give_block(8192, 0);
	struct page *page = pfn_to_page(8192);
	EXPECT_TRUE(PageBuddy(page));
	EXPECT_EQ(page_order(page), 0u);
	EXPECT_EQ(dma32_zone()->free_area[0].nr_free, 1u);
	/* Its buddy arrives: one order-1 block. */
	bhost::give_block(8193, 0);
	EXPECT_EQ(dma32_zone()->free_area[0].nr_free, 0u);
	EXPECT_EQ(dma32_zone()->free_area[1].nr_free, 1u);
	EXPECT_FALSE(PageBuddy(pfn_to_page(8193)));
	EXPECT_EQ(page_order(page), 1u);
}

TEST_F(Buddy, BlockWhoseLargerBuddyIsFreeQueuesAtTail)
{
	bhost::reset({ .populate = false, .pcp = false });
	/* An order-1 block already free elsewhere, then 8194..8195 (order 1) whose order-2 buddy
	 * 8196..8199 is free: the new order-1 block is queued behind the old one. */
	bhost::give_block(8300, 1);
	bhost::give_block(8196, 2);
	bhost::give_block(8194, 1);
	struct list_head *l = &dma32_zone()->free_area[1].free_list[MIGRATE_MOVABLE];
	EXPECT_EQ(page_to_pfn(list_first_entry(l, struct page, lru)), 8300u);
	EXPECT_EQ(page_to_pfn(list_last_entry(l, struct page, lru)), 8194u);
	/* Without a free larger buddy it goes to the head. */
	bhost::give_block(8400, 1);
	EXPECT_EQ(page_to_pfn(list_first_entry(l, struct page, lru)), 8400u);
}

TEST_F(Buddy, UnmovableRequestStealsWholeLargestMovableBlock)
{
	bhost::reset({ .populate = false, .pcp = false });
	bhost::give_block(8192, MAX_ORDER - 1);
	struct page *page = alloc(GFP_KERNEL, 0);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(pageblock_type(8192), MIGRATE_UNMOVABLE);
	EXPECT_EQ(pageblock_type(8192 + 512), MIGRATE_UNMOVABLE);
	/* The split halves are filed as unmovable. */
	for (int o = 0; o < MAX_ORDER - 1; o++)
		EXPECT_FALSE(list_empty(&dma32_zone()->free_area[o].free_list[MIGRATE_UNMOVABLE])) << o;
	__free_page(page);
}

TEST_F(Buddy, FallbackStealsBySizeAndRequestType)
{
	struct Case {
		const char *name;
		int block_type;       /* type of the pageblock holding the only free memory */
		unsigned int blocks;  /* number of free order-2 blocks in that pageblock */
		gfp_t gfp;
		int expect_block_type;
		int expect_list_type; /* where the remaining free blocks are filed */
	} cases[] = {
		/* Movable requests do not steal small blocks. */
		{ "movable-from-unmovable", MIGRATE_UNMOVABLE, 1, __GFP_MOVABLE, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE },
		/* Unmovable requests move the free blocks; the pageblock changes only if over half was free. */
		{ "unmovable-few-free", MIGRATE_MOVABLE, 4, GFP_KERNEL, MIGRATE_MOVABLE, MIGRATE_UNMOVABLE },
		{ "unmovable-most-free", MIGRATE_MOVABLE, 64, GFP_KERNEL, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE },
		{ "reclaimable-most-free", MIGRATE_MOVABLE, 64, __GFP_RECLAIMABLE, MIGRATE_RECLAIMABLE, MIGRATE_RECLAIMABLE },
	};
	for (const auto &c : cases) {
		bhost::reset({ .populate = false, .pcp = false, .pageblock_type = c.block_type });
		/* Every other order-2 block of one pageblock, so none merge. */
		for (unsigned int i = 0; i < c.blocks; i++)
			bhost::give_block(8192 + 8 * i, 2);
		struct page *page = alloc(c.gfp, 0);
		ASSERT_NE(page, nullptr) << c.name;
		EXPECT_EQ(pageblock_type(8192), c.expect_block_type) << c.name;
		if (c.blocks > 1)
			EXPECT_FALSE(list_empty(&dma32_zone()->free_area[2].free_list[c.expect_list_type])) << c.name;
		/* The unused part of the taken block went to the requester's lists. */
		int req = gfpflags_to_migratetype(c.gfp);
		EXPECT_FALSE(list_empty(&dma32_zone()->free_area[1].free_list[req])) << c.name;
		EXPECT_EQ(bhost::check_free_lists(dma32_zone()), "") << c.name;
	}
}

TEST_F(Buddy, FindSuitableFallbackFollowsTheTable)
{
	bhost::reset({ .populate = false, .pcp = false });
	struct free_area *area = &dma32_zone()->free_area[2];
	bool can_steal = true;
	EXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_MOVABLE, false, &can_steal), -1);

	bhost::reset({ .populate = false, .pcp = false, .pageblock_type = MIGRATE_UNMOVABLE });
	bhost::give_block(8192, 2);
	EXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_MOVABLE, false, &can_steal), MIGRATE_UNMOVABLE);
	EXPECT_FALSE(can_steal);
	EXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_MOVABLE, true, &can_steal), -1);
	EXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_RECLAIMABLE, true, &can_steal), MIGRATE_UNMOVABLE);
	EXPECT_TRUE(can_steal);
	EXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_HIGHATOMIC, false, &can_steal), -1);
}

TEST_F(Buddy, PerCpuListRefillsByBatchAndSpillsAtHigh)
{
	struct zone *z = dma32_zone();
	struct per_cpu_pages *pcp = &per_cpu_ptr(z->pageset, 0)->pcp;
	ASSERT_GT(pcp->batch, 1);
	long free0 = bhost::free_pages(z);

	struct page *p = alloc(__GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pcp->count, pcp->batch - 1);
	EXPECT_EQ(bhost::free_pages(z), free0 - pcp->batch);

	/* Free until the list reaches high: one batch goes back to the buddy lists. */
	std::vector<struct page *> pages;
	for (int i = 0; i < pcp->high + pcp->batch; i++)
		pages.push_back(alloc(__GFP_MOVABLE, 0));
	for (auto *q : pages)
		__free_page(q);
	EXPECT_LT(pcp->count, pcp->high);
	__free_page(p);
	drain_all_pages(nullptr);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_EQ(bhost::free_pages(z), free0);
}

TEST_F(Buddy, ColdFreeGoesToTailAndHotAllocTakesHead)
{
	struct zone *z = dma32_zone();
	struct page *a = alloc(__GFP_MOVABLE, 0);
	struct page *b = alloc(__GFP_MOVABLE, 0);
	ASSERT_TRUE(a && b);
	drain_all_pages(z);
	ASSERT_TRUE(put_page_testzero(a));
	free_hot_cold_page(a, false);
	ASSERT_TRUE(put_page_testzero(b));
	free_hot_cold_page(b, true);
	EXPECT_EQ(alloc(__GFP_MOVABLE, 0), a);
	EXPECT_EQ(alloc(__GFP_MOVABLE | __GFP_COLD, 0), b);
	__free_page(a);
	__free_page(b);
}

/*
 * Movable and reclaimable together derive migrate type 3, the high-atomic
 * reserve's, which has no per-CPU list and no fallbacks: a request with
 * both is served as movable, at order 0 without touching the set's
 * counters beside the lists, above it from the movable blocks.
 */
TEST_F(Buddy, MovableAndReclaimableOrderZeroRequestIsServedAsMovable)
{
	struct zone *z = dma32_zone();
	struct per_cpu_pageset *ps = per_cpu_ptr(z->pageset, 0);
	struct per_cpu_pages *pcp = &ps->pcp;
	const struct per_cpu_pageset before = *ps;
	long free0 = bhost::free_pages(z);

	ASSERT_EQ(gfpflags_to_migratetype(__GFP_MOVABLE | __GFP_RECLAIMABLE), MIGRATE_HIGHATOMIC);
	for (bool cold : { false, true }) {
		SCOPED_TRACE(cold ? "cold" : "hot");
		gfp_t gfp = __GFP_MOVABLE | __GFP_RECLAIMABLE | GFP_DMA32 | (cold ? __GFP_COLD : 0);
		struct page *p = alloc(gfp, 0);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(page_zone(p), z);
		EXPECT_EQ(pageblock_type(page_to_pfn(p)), MIGRATE_MOVABLE);
		EXPECT_EQ(page_ref_count(p), 1);
		EXPECT_EQ(pcp->count, pcp->batch - 1);
		EXPECT_EQ(ps->expire, before.expire);
		EXPECT_EQ(ps->stat_threshold, before.stat_threshold);
		__free_page(p);
		drain_all_pages(z);
		EXPECT_EQ(pcp->count, 0);
		EXPECT_EQ(bhost::free_pages(z), free0);
	}
}

/* Above order 0 the request would find only the high-atomic lists, here empty. */
TEST_F(Buddy, MovableAndReclaimableHighOrderRequestIsServedAsMovable)
{
	struct zone *z = dma32_zone();
	long free0 = bhost::free_pages(z);

	for (unsigned int order : { 1u, 3u }) {
		SCOPED_TRACE(order);
		struct page *p = alloc(__GFP_MOVABLE | __GFP_RECLAIMABLE | GFP_DMA32 | __GFP_NOWARN, order);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(page_zone(p), z);
		EXPECT_EQ(pageblock_type(page_to_pfn(p)), MIGRATE_MOVABLE);
		EXPECT_EQ(z->nr_reserved_highatomic, 0u);
		__free_pages(p, order);
	}
	drain_all_pages(z);
	EXPECT_EQ(bhost::free_pages(z), free0);
}

/*
 * Zones left on the shared boot set (their own sets could not be
 * allocated) keep its sizes through a re-size, high 0 and batch 1: its
 * lists serve every zone on it, so a page kept there would go to a request
 * for another zone and back to that zone's buddy lists.
 */
TEST_F(Buddy, ResizeLeavesTheSharedBootSetAlone)
{
	const struct {
		const char *name;
		void (*resize)();
	} cases[] = {
		{ "fraction sysctl", [] {
			 struct ctl_table t = { &percpu_pagelist_fraction, 0, 1 << 30, 8 };
			 EXPECT_EQ(percpu_pagelist_fraction_sysctl_handler(&t, 1, nullptr, nullptr, nullptr), 0);
		 } },
		{ "zone re-size after onlining", [] { zone_pcp_update(dma32_zone()); } },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bhost::Options opt;
		opt.pcp = false;
		bhost::reset(opt);
		ASSERT_EQ(dma32_zone()->pageset, &boot_pageset);
		ASSERT_EQ(dma_zone()->pageset, &boot_pageset);
		c.resize();
		struct per_cpu_pages *pcp = &per_cpu_ptr(&boot_pageset, 0)->pcp;
		EXPECT_EQ(pcp->high, 0);
		EXPECT_EQ(pcp->batch, 1);

		struct page *p = alloc(__GFP_MOVABLE | GFP_DMA32, 0);
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(page_zone(p), dma32_zone());
		__free_page(p);
		EXPECT_EQ(pcp->count, 0);
		struct page *q = alloc(__GFP_MOVABLE | GFP_DMA, 0);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(page_zone(q), dma_zone());
		__free_page(q);
		EXPECT_EQ(bhost::free_pages(dma_zone()), (long)bhost::DMA_PAGES);
		EXPECT_EQ(bhost::free_pages(dma32_zone()), (long)bhost::DMA32_PAGES);
		percpu_pagelist_fraction = 0;
	}
}

/*
 * The pages of an array go as __free_pages(page, 0) of each in turn: hot,
 * so the last one freed heads the per-CPU list, and only those whose
 * reference was the last; a page someone else still holds stays allocated.
 */
TEST_F(Buddy, PageArrayFreesEachPageOnItsLastReference)
{
	struct zone *z = dma32_zone();
	struct per_cpu_pages *pcp = &per_cpu_ptr(z->pageset, 0)->pcp;
	const struct {
		const char *name;
		std::vector<bool> held;
	} cases[] = {
		{ "every page freed", { false, false, false, false } },
		{ "held first and last pages stay", { true, false, false, true } },
		{ "held middle page stays", { false, true, false } },
		{ "every page held", { true, true } },
		{ "empty array", {} },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		long free0 = bhost::free_pages(z);
		std::vector<struct page *> pages;
		for (size_t i = 0; i < c.held.size(); i++) {
			pages.push_back(alloc(__GFP_MOVABLE, 0));
			ASSERT_NE(pages.back(), nullptr);
		}
		drain_all_pages(z);
		ASSERT_EQ(pcp->count, 0);
		for (size_t i = 0; i < c.held.size(); i++)
			if (c.held[i])
				get_page(pages[i]);

		free_page_array(pages.data(), (unsigned int)pages.size());

		std::vector<struct page *> expect, listed;
		for (size_t i = c.held.size(); i-- > 0;)
			if (!c.held[i])
				expect.push_back(pages[i]);
		struct page *page;
		list_for_each_entry(page, &pcp->lists[MIGRATE_MOVABLE], lru) listed.push_back(page);
		EXPECT_EQ(listed, expect);
		EXPECT_EQ(pcp->count, (int)expect.size());
		for (size_t i = 0; i < c.held.size(); i++) {
			if (!c.held[i])
				continue;
			EXPECT_EQ(page_ref_count(pages[i]), 1) << i;
			__free_page(pages[i]);
		}
		drain_all_pages(z);
		EXPECT_EQ(bhost::free_pages(z), free0);
	}
}

/* The blocks of one (order, type) free list of a zone, as pfns in list order. */
std::vector<unsigned long> listed_pfns(struct list_head *head, bool from_tail = false)
{
	std::vector<unsigned long> pfns;
	struct page *page;

	if (from_tail)
		list_for_each_entry_reverse(page, head, lru) pfns.push_back(page_to_pfn(page));
	else
		list_for_each_entry(page, head, lru) pfns.push_back(page_to_pfn(page));
	return pfns;
}

std::vector<std::vector<unsigned long>> free_list_pfns(struct zone *zone)
{
	std::vector<std::vector<unsigned long>> lists;

	for (int o = 0; o < MAX_ORDER; o++)
		for (int t = 0; t < MIGRATE_TYPES; t++)
			lists.push_back(listed_pfns(&zone->free_area[o].free_list[t]));
	return lists;
}

/*
 * A refill of the per-CPU list hands out, in order, exactly the pages that
 * batch single takes from the buddy lists (__rmqueue at order 0) give, and
 * leaves the buddy lists as they would: whole small blocks, a block larger
 * than what is still wanted, a bad page inside a block, hot and cold.
 */
TEST_F(Buddy, RefillGivesThePagesOfSingleTakesInTheirOrder)
{
	struct Block {
		unsigned long pfn;
		unsigned int order;
	};
	/* 1 + 2 + 8 + 16 pages whole, then the 32-page block split for the last four of 31. */
	const std::vector<Block> mixed = { { 8224, 0 }, { 8208, 1 }, { 8192, 3 }, { 8320, 4 }, { 8256, 5 } };
	const std::vector<Block> one_large = { { 9216, MAX_ORDER - 1 } };
	const std::vector<Block> short_of_batch = { { 8192, 2 }, { 8200, 0 }, { 8208, 3 } };
	const struct {
		const char *name;
		const std::vector<Block> &blocks;
		bool cold;
		unsigned long bad_pfn; /* a page made bad while free, 0 for none */
	} cases[] = {
		{ "whole blocks, then a split", mixed, false, 0 },
		{ "whole blocks, then a split, cold", mixed, true, 0 },
		{ "one block larger than the batch", one_large, false, 0 },
		{ "one block larger than the batch, cold", one_large, true, 0 },
		{ "fewer pages than the batch", short_of_batch, false, 0 },
		{ "bad page inside a whole block", mixed, false, 8197 },
		{ "bad page inside a split block", one_large, false, 9217 },
	};
	const int batch = 31;
	struct zone *z = dma32_zone();

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto setup = [&] {
			bhost::reset({ .populate = false, .pcp = true });
			for (const Block &b : c.blocks)
				bhost::give_block(b.pfn, b.order);
			drain_all_pages(nullptr);
			struct per_cpu_pages *pcp = &per_cpu_ptr(z->pageset, 0)->pcp;
			pcp->high = 1000;
			pcp->batch = batch;
			if (c.bad_pfn)
				pfn_to_page(c.bad_pfn)->mapping = reinterpret_cast<struct address_space *>(0x1000);
		};

		/* What single takes give. */
		setup();
		std::vector<unsigned long> single;
		spin_lock(&z->lock);
		for (int i = 0; i < batch; i++) {
			struct page *page = __rmqueue(z, 0, MIGRATE_MOVABLE);
			if (!page)
				break;
			single.push_back(page_to_pfn(page));
		}
		spin_unlock(&z->lock);
		const auto lists_after_single = free_list_pfns(z);
		std::vector<unsigned long> good = single;
		if (c.bad_pfn)
			good.erase(std::remove(good.begin(), good.end(), c.bad_pfn), good.end());

		/* What the refill gives. */
		setup();
		long free0 = bhost::free_pages(z);
		gfp_t gfp = __GFP_MOVABLE | (c.cold ? __GFP_COLD : 0);
		struct page *first = alloc(gfp, 0);
		ASSERT_NE(first, nullptr);
		struct per_cpu_pages *pcp = &per_cpu_ptr(z->pageset, 0)->pcp;
		std::vector<unsigned long> refill = { page_to_pfn(first) };
		auto rest = listed_pfns(&pcp->lists[MIGRATE_MOVABLE], c.cold);
		refill.insert(refill.end(), rest.begin(), rest.end());

		EXPECT_EQ(refill, good);
		EXPECT_EQ(pcp->count, (int)good.size() - 1);
		EXPECT_EQ(free_list_pfns(z), lists_after_single);
		EXPECT_EQ(bhost::free_pages(z), free0 - (long)single.size());
		struct page *page;
		list_for_each_entry(page, &pcp->lists[MIGRATE_MOVABLE], lru) {
			EXPECT_FALSE(PageBuddy(page)) << page_to_pfn(page);
			EXPECT_EQ(page_private(page), 0UL) << page_to_pfn(page);
			EXPECT_EQ(page->index, (pgoff_t)MIGRATE_MOVABLE) << page_to_pfn(page);
		}
		if (c.bad_pfn) {
			ASSERT_EQ(bhost::bad_pages().size(), 1u);
			EXPECT_EQ(bhost::bad_pages()[0], pfn_to_page(c.bad_pfn));
			pfn_to_page(c.bad_pfn)->mapping = nullptr;
			bhost::bad_pages().clear();
		} else {
			EXPECT_TRUE(bhost::bad_pages().empty());
		}
		__free_page(first);
		drain_all_pages(nullptr);
	}
}

TEST_F(Buddy, DrainZonePagesSpillsAtMostOneBatch)
{
	struct zone *z = dma32_zone();
	struct per_cpu_pages *pcp = &per_cpu_ptr(z->pageset, 0)->pcp;
	struct page *p = alloc(__GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	int count = pcp->count;
	ASSERT_GT(count, 0);
	ASSERT_LT(count, pcp->batch);
	drain_zone_pages(z, pcp);
	EXPECT_EQ(pcp->count, 0);
	__free_page(p);
	drain_zone_pages(z, pcp);
	EXPECT_EQ(pcp->count, 0);
}

/*
 * The pages a spill takes, against the pages moved one at a time: the list
 * looked at steps cyclically from the second, a run is as long as the
 * lists looked at for it (the whole rest when only one list has pages),
 * each page comes from the tail of its list and goes to the head of dst.
 */
TEST_F(Buddy, SpillTakesRunsFromTheListTailsInTurn)
{
	struct Case {
		int sizes[MIGRATE_PCPTYPES];
		int count;
	};
	static const Case cases[] = {
		{ { 0, 5, 0 }, 5 },  { { 0, 5, 0 }, 3 },  { { 4, 4, 4 }, 12 }, { { 4, 4, 4 }, 7 },
		{ { 1, 0, 9 }, 10 }, { { 9, 1, 0 }, 8 },  { { 3, 0, 0 }, 1 },  { { 2, 6, 1 }, 9 },
		{ { 6, 2, 7 }, 15 }, { { 0, 1, 1 }, 2 },  { { 5, 5, 0 }, 10 }, { { 1, 1, 8 }, 6 },
	};
	for (const Case &c : cases) {
		struct per_cpu_pages pcp = {};
		std::vector<struct page> pages(32);
		std::vector<std::vector<struct page *>> model(MIGRATE_PCPTYPES);
		int next = 0;

		for (int t = 0; t < MIGRATE_PCPTYPES; t++) {
			INIT_LIST_HEAD(&pcp.lists[t]);
			for (int i = 0; i < c.sizes[t]; i++) {
				struct page *pg = &pages[next++];
				list_add_tail(&pg->lru, &pcp.lists[t]);
				model[t].push_back(pg);
			}
		}
		/* Something already on dst stays behind what is taken. */
		struct page *old = &pages[next];
		LIST_HEAD(dst);
		list_add(&old->lru, &dst);
		std::vector<struct page *> want = { old };

		int count = c.count, t = 0, run = 0;
		while (count) {
			do {
				run++;
				t = (t + 1) % MIGRATE_PCPTYPES;
			} while (model[t].empty());
			if (run == MIGRATE_PCPTYPES)
				run = count;
			do {
				want.insert(want.begin(), model[t].back());
				model[t].pop_back();
			} while (--count && --run && !model[t].empty());
		}

		isolate_pcp_pages(c.count, &pcp, &dst);

		auto listed = [](struct list_head *head) {
			std::vector<struct page *> v;
			for (struct list_head *e = head->next; e != head; e = e->next) {
				EXPECT_EQ(e->next->prev, e);
				v.push_back(list_entry(e, struct page, lru));
			}
			return v;
		};
		SCOPED_TRACE(::testing::Message() << "sizes " << c.sizes[0] << "," << c.sizes[1] << ","
						  << c.sizes[2] << " count " << c.count);
		EXPECT_EQ(listed(&dst), want);
		for (int k = 0; k < MIGRATE_PCPTYPES; k++)
			EXPECT_EQ(listed(&pcp.lists[k]), model[k]) << "list " << k;
	}
}

TEST_F(Buddy, HighAtomicPageOnMovableListReturnsToReserve)
{
	bhost::reset({ .populate = false, .pcp = true, .pageblock_type = MIGRATE_HIGHATOMIC });
	bhost::give_block(8192, 1);
	drain_all_pages(nullptr);
	ASSERT_EQ(dma32_zone()->free_area[1].nr_free, 1u);
	struct page *p = pfn_to_page(8192);
	/* Take the block out by hand (as isolation would) and free one page of it. */
	spin_lock(&dma32_zone()->lock);
	list_del(&p->lru);
	__ClearPageBuddy(p);
	set_page_private(p, 0);
	dma32_zone()->free_area[1].nr_free--;
	__mod_zone_page_state(dma32_zone(), NR_FREE_PAGES, -2);
	spin_unlock(&dma32_zone()->lock);
	/* Room on the per-CPU list (the zone is too small to get one by default). */
	struct per_cpu_pages *pcp = &per_cpu_ptr(dma32_zone()->pageset, 0)->pcp;
	pcp->high = 10;
	pcp->batch = 5;
	free_hot_cold_page(p, false);
	EXPECT_EQ(pcp->count, 1);
	EXPECT_EQ(list_first_entry(&pcp->lists[MIGRATE_MOVABLE], struct page, lru), p);
	EXPECT_EQ(p->index, (pgoff_t)MIGRATE_HIGHATOMIC);
	drain_all_pages(nullptr);
	EXPECT_FALSE(list_empty(&dma32_zone()->free_area[0].free_list[MIGRATE_HIGHATOMIC]));
	free_hot_cold_page(p + 1, false);
	drain_all_pages(nullptr);
	EXPECT_EQ(dma32_zone()->free_area[1].nr_free, 1u);
}

TEST_F(Buddy, IsolatedPageblockBypassesPcpAndFreeCount)
{
	bhost::reset({ .populate = false, .pcp = true, .pageblock_type = MIGRATE_ISOLATE });
	dma32_zone()->nr_isolate_pageblock = 1;
	long free0 = bhost::free_pages(dma32_zone());
	bhost::give_block(8192, 0);
	EXPECT_EQ(bhost::pcp_count(dma32_zone()), 0);
	EXPECT_EQ(bhost::free_pages(dma32_zone()), free0);
	EXPECT_FALSE(list_empty(&dma32_zone()->free_area[0].free_list[MIGRATE_ISOLATE]));
	/* Isolated memory is never handed out. */
	EXPECT_EQ(alloc(__GFP_MOVABLE | __GFP_NOWARN | GFP_NOWAIT, 0), nullptr);
	dma32_zone()->nr_isolate_pageblock = 0;
}

TEST_F(Buddy, MergeAcrossPageblocksRespectsIsolation)
{
	struct Case {
		int first, second;
		bool merges;
	} cases[] = {
		{ MIGRATE_MOVABLE, MIGRATE_MOVABLE, true },
		{ MIGRATE_MOVABLE, MIGRATE_UNMOVABLE, true },
		{ MIGRATE_ISOLATE, MIGRATE_ISOLATE, true },
		{ MIGRATE_MOVABLE, MIGRATE_ISOLATE, false },
		{ MIGRATE_ISOLATE, MIGRATE_MOVABLE, false },
	};
	for (const auto &c : cases) {
		bhost::reset({ .populate = false, .pcp = false });
		dma32_zone()->nr_isolate_pageblock = 1;
		set_pageblock_migratetype(pfn_to_page(8192), c.first);
		set_pageblock_migratetype(pfn_to_page(8192 + 512), c.second);
		bhost::give_block(8192, 9);
		bhost::give_block(8192 + 512, 9);
		EXPECT_EQ(dma32_zone()->free_area[MAX_ORDER - 1].nr_free, c.merges ? 1u : 0u)
			<< c.first << "/" << c.second;
		EXPECT_EQ(dma32_zone()->free_area[9].nr_free, c.merges ? 0u : 2u);
		dma32_zone()->nr_isolate_pageblock = 0;
	}
}

TEST_F(Buddy, ZeroedCompoundPageAndItsRelease)
{
	long free0 = bhost::free_pages(dma32_zone());
	/* Dirty the memory first so zeroing is visible. */
	struct page *dirty = alloc(GFP_KERNEL, 2);
	ASSERT_NE(dirty, nullptr);
	memset(page_address(dirty), 0x5a, 4 * PAGE_SIZE);
	__free_pages(dirty, 2);

	struct page *p = alloc(GFP_KERNEL | __GFP_ZERO | __GFP_COMP, 2);
	ASSERT_EQ(p, dirty);
	const unsigned char *mem = static_cast<const unsigned char *>(page_address(p));
	EXPECT_TRUE(std::all_of(mem, mem + 4 * PAGE_SIZE, [](unsigned char c) { return c == 0; }));
	EXPECT_TRUE(PageHead(p));
	EXPECT_EQ(compound_order(p), 2u);
	EXPECT_EQ(atomic_read(compound_mapcount_ptr(p)), -1);
	for (int i = 1; i < 4; i++) {
		EXPECT_EQ(compound_head(p + i), p);
		EXPECT_EQ(page_ref_count(p + i), 0);
	}
	EXPECT_EQ(p[1].compound_dtor, (unsigned)COMPOUND_PAGE_DTOR);
	EXPECT_EQ(p[2].mapping, TAIL_MAPPING);
	get_page(p + 3);
	EXPECT_EQ(page_count(p), 2);
	put_page(p + 2);
	put_page(p);
	drain_all_pages(nullptr);
	EXPECT_EQ(bhost::free_pages(dma32_zone()), free0);
	EXPECT_FALSE(PageHead(p));
	EXPECT_FALSE(PageTail(p + 1));
}

TEST_F(Buddy, ReserveMarkIsSetForWatermarkIgnoringRequests)
{
	struct page *p = alloc(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->index, 0u);
	__free_page(p);
	struct alloc_context ac = {};
	ac.zonelist = bhost::zonelist();
	ac.high_zoneidx = ZONE_NORMAL;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, nullptr);
	p = get_page_from_freelist(GFP_KERNEL, 0, ALLOCF_IGNORE_WMARK, &ac);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->index, ~0UL);
	__free_page(p);
}

TEST_F(Buddy, FailureReportsAndLimits)
{
	struct Case {
		const char *name;
		gfp_t gfp;
		unsigned int order;
		const char *line; /* expected report, nullptr for none */
		size_t warnings;
	} cases[] = {
		{ "too large", GFP_KERNEL, MAX_ORDER, nullptr, 1 },
		{ "too large quietly", GFP_KERNEL | __GFP_NOWARN, MAX_ORDER, nullptr, 0 },
		{ "exhausted", GFP_KERNEL, 0,
		  "buddytest: page allocation failure: order:0, mode:0x24000c0(GFP_KERNEL)", 0 },
		{ "exhausted atomic", GFP_ATOMIC, 3,
		  "buddytest: page allocation failure: order:3, mode:0x2080020(GFP_ATOMIC)", 0 },
		{ "exhausted quietly", GFP_KERNEL | __GFP_NOWARN, 1, nullptr, 0 },
	};
	for (const auto &c : cases) {
		bhost::reset({ .populate = false, .pcp = true });
		EXPECT_EQ(alloc(c.gfp, c.order), nullptr) << c.name;
		auto lines = bhost::log_texts();
		if (c.line) {
			ASSERT_FALSE(lines.empty()) << c.name;
			EXPECT_EQ(lines[0], c.line) << c.name;
		} else {
			EXPECT_TRUE(lines.empty()) << c.name << ": " << lines[0];
		}
		EXPECT_EQ(bhost::warnings().size(), c.warnings) << c.name;
	}
}

TEST_F(Buddy, ExhaustedZoneCallsOomKillerOnlyWhenAllowed)
{
	struct Case {
		gfp_t gfp;
		unsigned int order;
		int oom_calls;
	} cases[] = {
		{ GFP_KERNEL, 0, 1 },
		{ GFP_KERNEL | __GFP_THISNODE, 0, 0 },
		{ GFP_KERNEL | GFP_DMA, 0, 0 },          /* below ZONE_NORMAL */
		{ GFP_KERNEL, 4, 0 },                    /* costly */
		{ GFP_KERNEL | __GFP_NORETRY, 0, 0 },
		{ GFP_ATOMIC, 0, 0 },                    /* cannot reclaim */
	};
	for (const auto &c : cases) {
		bhost::reset({ .populate = false, .pcp = true });
		EXPECT_EQ(alloc(c.gfp | __GFP_NOWARN, c.order), nullptr);
		EXPECT_EQ(bhost::oom_calls(), c.oom_calls) << std::hex << c.gfp << " order " << c.order;
	}
}

TEST_F(Buddy, ReserveAccessBelowTheMinMark)
{
	/* 64 free pages, min mark 100: ordinary requests fail, these reach the reserves. */
	struct Case {
		const char *name;
		gfp_t gfp;
		unsigned int task;
		bool gets_page;
		int oom_calls;
	} cases[] = {
		{ "ordinary", GFP_KERNEL | __GFP_NOWARN, 0, false, 1 },
		{ "memalloc flag", GFP_KERNEL | __GFP_MEMALLOC, 0, true, 0 },
		{ "oom victim", GFP_KERNEL, ALLOC_TASK_OOM_VICTIM, true, 0 },
		{ "victim with nomemalloc", GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NOWARN,
		  ALLOC_TASK_OOM_VICTIM, false, 0 },
		/* The killer frees nothing, yet a no-fail request is served from the reserves. */
		{ "nofail", GFP_KERNEL | __GFP_NOFAIL, 0, true, 1 },
	};
	for (const auto &c : cases) {
		bhost::reset({ .populate = false, .pcp = false });
		for (unsigned long pfn = 8192; pfn < 8192 + 64; pfn++)
			bhost::give_block(pfn, 0);
		struct zone *z = dma32_zone();
		z->watermark[WMARK_MIN] = 100;
		z->watermark[WMARK_LOW] = 125;
		z->watermark[WMARK_HIGH] = 150;
		bhost::set_task_state(c.task);
		struct page *p = alloc(c.gfp, 0);
		bhost::set_task_state(0);
		EXPECT_EQ(p != nullptr, c.gets_page) << c.name;
		EXPECT_EQ(bhost::oom_calls(), c.oom_calls) << c.name;
		if (p) {
			EXPECT_EQ(p->index, ~0UL) << c.name; /* marked as taken from the reserves */
			__free_page(p);
		}
		bhost::warnings().clear();
	}
}

TEST_F(Buddy, FailureReportIsRateLimited)
{
	bhost::reset({ .populate = false, .pcp = true });
	for (int i = 0; i < 11; i++)
		EXPECT_EQ(alloc(GFP_NOWAIT, 0), nullptr);
	size_t reports = 0;
	for (const auto &l : bhost::log_texts())
		reports += l.find("page allocation failure") != std::string::npos;
	EXPECT_EQ(reports, 10u);
	bhost::advance_jiffies(5 * HZ + 1);
	EXPECT_EQ(alloc(GFP_NOWAIT, 0), nullptr);
	reports = 0;
	for (const auto &l : bhost::log_texts())
		reports += l.find("page allocation failure") != std::string::npos;
	EXPECT_EQ(reports, 11u);
}

TEST_F(Buddy, AtomicRequestDipsBelowMinButNotToZero)
{
	/* A zone with a known amount of memory and marks: min 100, low 150, high 200. */
	bhost::reset({ .populate = false, .pcp = false });
	for (unsigned long pfn = 8192; pfn < 8192 + 256; pfn++)
		bhost::give_block(pfn, 0);
	struct zone *z = dma32_zone();
	z->watermark[WMARK_MIN] = 100;
	z->watermark[WMARK_LOW] = 150;
	z->watermark[WMARK_HIGH] = 200;
	int normal = 0, atomic = 0;
	std::vector<struct page *> held;
	struct page *p;
	while ((p = alloc(GFP_NOWAIT | __GFP_NOWARN, 0)))
		held.push_back(p), normal++;
	while ((p = alloc(GFP_ATOMIC | __GFP_NOWARN, 0)))
		held.push_back(p), atomic++;
	/* GFP_NOWAIT stops at min (free must stay above 100); GFP_ATOMIC at min/2 - min/8. */
	EXPECT_EQ(normal, 256 - 100);
	EXPECT_EQ(256 - normal - atomic, 100 - 50 - 12);
	EXPECT_GE(bhost::kswapd_wakeups(), 1);
	for (auto *q : held)
		__free_page(q);
}

struct alloc_context dma32_context()
{
	struct alloc_context ac = {};
	ac.zonelist = bhost::zonelist();
	ac.high_zoneidx = ZONE_NORMAL;
	ac.migratetype = MIGRATE_MOVABLE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, nullptr);
	return ac;
}

TEST_F(Buddy, UrgentHighOrderAllocationReservesItsPageblock)
{
	struct zone *z = dma32_zone();
	struct alloc_context ac = dma32_context();
	struct page *p = get_page_from_freelist(GFP_ATOMIC, 1, ALLOCF_WMARK_MIN | ALLOCF_URGENT, &ac);
	ASSERT_NE(p, nullptr);
	unsigned long pfn = page_to_pfn(p);
	EXPECT_EQ(pageblock_type(pfn), MIGRATE_HIGHATOMIC);
	EXPECT_EQ(z->nr_reserved_highatomic, pageblock_nr_pages);
	/* The pageblock's free blocks moved to the reserve. */
	EXPECT_FALSE(list_empty(&z->free_area[1].free_list[MIGRATE_HIGHATOMIC]));
	EXPECT_TRUE(list_empty(&z->free_area[1].free_list[MIGRATE_MOVABLE]));

	struct page *q = get_page_from_freelist(GFP_ATOMIC, 1, ALLOCF_WMARK_MIN | ALLOCF_URGENT, &ac);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(pageblock_type(page_to_pfn(q)), MIGRATE_HIGHATOMIC); /* reserve used first */
	EXPECT_EQ(z->nr_reserved_highatomic, pageblock_nr_pages);

	/* Giving back only while more than one pageblock is reserved. */
	EXPECT_FALSE(unreserve_highatomic_pageblock(&ac));
	z->nr_reserved_highatomic = 2 * pageblock_nr_pages;
	EXPECT_TRUE(unreserve_highatomic_pageblock(&ac));
	EXPECT_EQ(z->nr_reserved_highatomic, pageblock_nr_pages);
	EXPECT_EQ(pageblock_type(pfn), MIGRATE_MOVABLE);
	__free_pages(p, 1);
	__free_pages(q, 1);
}

TEST_F(Buddy, HighAtomicReserveCeiling)
{
	/* A zone of 100,000 managed pages may reserve up to 1,512 pages. */
	struct Case {
		unsigned long before, after;
	} cases[] = { { 0, 512 }, { 1024, 1536 }, { 1536, 1536 } };
	for (const auto &c : cases) {
		bhost::reset();
		struct zone *z = dma32_zone();
		struct alloc_context ac = dma32_context();
		z->managed_pages = 100000;
		z->nr_reserved_highatomic = c.before;
		struct page *p = get_page_from_freelist(GFP_ATOMIC, 1, ALLOCF_WMARK_MIN | ALLOCF_URGENT, &ac);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(z->nr_reserved_highatomic, c.after) << c.before;
		__free_pages(p, 1);
	}
}

TEST_F(Buddy, BadPagesAreReportedAndKeptOut)
{
	/* Freeing a block whose tail page is still on an LRU list. */
	long free0 = bhost::free_pages(dma32_zone());
	struct page *p = alloc(GFP_KERNEL, 1);
	ASSERT_NE(p, nullptr);
	SetPageLRU(p + 1);
	__free_pages(p, 1);
	ASSERT_EQ(bhost::bad_pages().size(), 1u);
	EXPECT_EQ(bhost::bad_pages()[0], p + 1);
	EXPECT_EQ(bhost::free_pages(dma32_zone()), free0 - 2);

	/* A free page corrupted while on the buddy lists is dropped when taken. */
	bhost::bad_pages().clear();
	bhost::reset({ .populate = false, .pcp = true });
	bhost::give_block(8192, 0);
	bhost::give_block(8200, 0);
	drain_all_pages(nullptr);
	pfn_to_page(8200)->mapping = reinterpret_cast<struct address_space *>(0x1000);
	long before = bhost::free_pages(dma32_zone());
	struct page *q = alloc(__GFP_MOVABLE, 0);
	ASSERT_EQ(q, pfn_to_page(8192));
	EXPECT_EQ(bhost::bad_pages().size(), 1u);
	EXPECT_EQ(bhost::free_pages(dma32_zone()), before - 2);
	pfn_to_page(8200)->mapping = nullptr;
	bhost::bad_pages().clear();
	__free_page(q);
}

TEST_F(Buddy, FreeReservedAreaAndContigRange)
{
	struct Case {
		int poison;
		const char *name;
		unsigned char byte; /* expected content of a freed page */
	} cases[] = { { -1, "init", 0x11 }, { 0xaa, nullptr, 0xaa } };
	for (const auto &c : cases) {
		bhost::reset({ .populate = false, .pcp = false });
		char *start = static_cast<char *>(page_address(pfn_to_page(8192)));
		memset(start, 0x11, 8 * PAGE_SIZE);
		for (int i = 0; i < 8; i++)
			__SetPageReserved(pfn_to_page(8192 + i));
		/* Partial pages at either end stay reserved. */
		EXPECT_EQ(free_reserved_area(start + 1, start + 8 * PAGE_SIZE + 5, c.poison, c.name), 7u);
		EXPECT_TRUE(PageReserved(pfn_to_page(8192)));
		EXPECT_FALSE(PageReserved(pfn_to_page(8193)));
		EXPECT_EQ(bhost::free_pages(dma32_zone()), 7);
		EXPECT_EQ(dma32_zone()->managed_pages, 7u);
		EXPECT_EQ((unsigned char)start[PAGE_SIZE + 100], c.byte);
		auto lines = bhost::log_texts();
		if (c.name) {
			ASSERT_EQ(lines.size(), 1u);
			EXPECT_EQ(lines[0], "Freeing init memory: 28K");
		} else {
			EXPECT_TRUE(lines.empty());
		}
	}

	/* Returning a contiguous range page by page; pages still referenced are counted. */
	bhost::reset({ .populate = false, .pcp = false });
	for (int i = 0; i < 4; i++)
		set_page_count(pfn_to_page(8192 + i), 1);
	set_page_count(pfn_to_page(8193), 2);
	free_contig_range(8192, 4);
	ASSERT_EQ(bhost::warnings().size(), 1u);
	EXPECT_EQ(bhost::warnings()[0], "1 pages are still in use!\n");
	EXPECT_EQ(bhost::free_pages(dma32_zone()), 3);
	EXPECT_TRUE(is_free_buddy_page(pfn_to_page(8192)));
	EXPECT_FALSE(is_free_buddy_page(pfn_to_page(8193)));
	set_page_count(pfn_to_page(8193), 0);
	free_hot_cold_page(pfn_to_page(8193), false);
	EXPECT_TRUE(is_free_buddy_page(pfn_to_page(8193)));
	EXPECT_EQ(dma32_zone()->free_area[2].nr_free, 1u);
}

TEST_F(Buddy, RandomWorkloadLeavesNoLeak)
{
	bhost::FreeState dma0 = bhost::free_state(dma_zone());
	bhost::FreeState dma32_0 = bhost::free_state(dma32_zone());
	std::mt19937 rng(12345);
	const gfp_t gfps[] = { GFP_KERNEL, __GFP_MOVABLE, __GFP_RECLAIMABLE, GFP_KERNEL | GFP_DMA,
			       GFP_ATOMIC, __GFP_MOVABLE | __GFP_COLD, GFP_KERNEL | __GFP_COMP };
	struct Held {
		struct page *page;
		unsigned int order;
	};
	std::vector<Held> held;

	for (int step = 0; step < 20000; step++) {
		if (held.empty() || rng() % 3) {
			unsigned int order = rng() % 4 == 0 ? rng() % 6 : 0;
			gfp_t gfp = gfps[rng() % (sizeof(gfps) / sizeof(gfps[0]))] | __GFP_NOWARN;
			struct page *p = alloc(gfp, order);
			if (p)
				held.push_back({ p, order });
		} else {
			size_t i = rng() % held.size();
			if (rng() % 2)
				__free_pages(held[i].page, held[i].order);
			else if (held[i].order == 0)
				free_hot_cold_page((put_page_testzero(held[i].page), held[i].page), rng() % 2);
			else
				__free_pages(held[i].page, held[i].order);
			held[i] = held.back();
			held.pop_back();
		}
		if (step % 5000 == 0) {
			ASSERT_EQ(bhost::check_free_lists(dma_zone()), "") << step;
			ASSERT_EQ(bhost::check_free_lists(dma32_zone()), "") << step;
		}
	}
	for (const auto &h : held)
		__free_pages(h.page, h.order);
	drain_all_pages(nullptr);
	EXPECT_EQ(bhost::free_pages(dma_zone()), dma0.free_pages);
	EXPECT_EQ(bhost::free_pages(dma32_zone()), dma32_0.free_pages);
	/* Everything merged back into the largest blocks. */
	EXPECT_EQ(dma_zone()->free_area[MAX_ORDER - 1].nr_free, dma0.nr_free[MAX_ORDER - 1]);
	EXPECT_EQ(dma32_zone()->free_area[MAX_ORDER - 1].nr_free, dma32_0.nr_free[MAX_ORDER - 1]);
}

} // namespace
