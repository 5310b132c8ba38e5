/*
 * The page allocator on the real memory map: every order in every populated
 * zone, the buddy lists and per-CPU lists around it, watermarks and a leak
 * check; plus the order-0 fast-path benchmark.
 */
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/vmstat.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/list.h>
#include <varno/preempt.h>
#include <varno/mutex.h>
#include <varno/err.h>
#include "ktest_mm_leaks.h"
#include "ktest_threads.h"
#include "../../mm/page_alloc_internal.h"

/* Free pages of a zone as the buddy lists show them, per-CPU lists drained. */
static long zone_free_listed(struct zone *zone)
{
	long pages = 0;

	for (int o = 0; o < MAX_ORDER; o++)
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct page *page;

			if (t == MIGRATE_ISOLATE)
				continue;
			list_for_each_entry(page, &zone->free_area[o].free_list[t], lru)
				pages += 1L << o;
		}
	return pages;
}

static gfp_t zone_gfp(struct zone *zone)
{
	switch (zone_idx(zone)) {
	case ZONE_DMA:
		return GFP_KERNEL | GFP_DMA;
	case ZONE_DMA32:
		return GFP_KERNEL | GFP_DMA32;
	default:
		return GFP_KERNEL;
	}
}

static void every_order_every_zone(struct ktest *t)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct page *page = alloc_pages(zone_gfp(zone) | __GFP_NOWARN, order);

			if (!page)
				continue; /* a small zone may not have every order free */
			KTEST_EXPECT(t, page_zonenum(page) <= (enum zone_type)zone_idx(zone));
			KTEST_EXPECT_EQ(t, page_to_pfn(page) & ((1UL << order) - 1), 0);
			KTEST_EXPECT_EQ(t, page_ref_count(page), 1);
			KTEST_EXPECT(t, !PageBuddy(page));
			__free_pages(page, order);
		}
	}
}

static void free_lists_match_counter(struct ktest *t)
{
	struct zone *zone;

	drain_all_pages(nullptr);
	for_each_populated_zone(zone) {
		spin_lock(&zone->lock);
		long listed = zone_free_listed(zone);
		long counted = atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]);
		for (int o = 0; o < MAX_ORDER; o++) {
			unsigned long n = 0;
			for (int m = 0; m < MIGRATE_TYPES; m++) {
				struct list_head *pos;
				list_for_each(pos, &zone->free_area[o].free_list[m])
					n++;
			}
			KTEST_EXPECT_EQ(t, n, zone->free_area[o].nr_free);
		}
		spin_unlock(&zone->lock);
		/* Per-CPU statistic deltas not yet folded can differ by a little. */
		long diff = listed - counted;
		KTEST_EXPECT(t, diff > -4096 && diff < 4096);
	}
}

static void pcp_refill_and_drain(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
	__free_page(page);
	KTEST_EXPECT(t, pcp->count <= pcp->high);
	drain_local_pages(zone);
	KTEST_EXPECT_EQ(t, pcp->count, 0);
	page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	/* A refill took a batch: the rest waits on the list. */
	KTEST_EXPECT(t, pcp->count == 0 || pcp->count == pcp->batch - 1);
	__free_page(page);
	drain_all_pages(zone);
	KTEST_EXPECT_EQ(t, pcp->count, 0);
}

static void zeroed_compound(struct ktest *t)
{
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_COMP, 2);

	KTEST_ASSERT(t, page);
	const unsigned char *p = (const unsigned char *)page_address(page);
	bool zero = true;
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		zero &= p[i] == 0;
	KTEST_EXPECT(t, zero);
	KTEST_EXPECT(t, PageHead(page));
	KTEST_EXPECT(t, compound_head(page + 3) == page);
	put_page(page);
}

static void watermarks_set(struct ktest *t)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		KTEST_EXPECT(t, zone->watermark[WMARK_MIN] <= zone->watermark[WMARK_LOW]);
		KTEST_EXPECT(t, zone->watermark[WMARK_LOW] <= zone->watermark[WMARK_HIGH]);
		KTEST_EXPECT(t, zone->watermark[WMARK_HIGH] < zone->managed_pages);
	}
	KTEST_EXPECT(t, min_free_kbytes >= 128 && min_free_kbytes <= 65536);
}

static void too_large_fails_quietly(struct ktest *t)
{
	KTEST_EXPECT(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER) == nullptr);
}

static void no_leak(struct ktest *t)
{
	drain_all_pages(nullptr);
	long before = (long)global_page_state(NR_FREE_PAGES);
	struct page *held[64];
	for (int round = 0; round < 8; round++) {
		for (int i = 0; i < 64; i++)
			held[i] = alloc_pages(GFP_KERNEL | __GFP_NOWARN, (unsigned int)(i % 4));
		for (int i = 0; i < 64; i++)
			if (held[i])
				__free_pages(held[i], (unsigned int)(i % 4));
	}
	drain_all_pages(nullptr);
	long after = (long)global_page_state(NR_FREE_PAGES);
	/* Unfolded per-CPU deltas: allow a threshold's worth per zone. */
	KTEST_EXPECT(t, after - before > -1024 && after - before < 1024);
}

/*
 * The order-0 path counts each allocation in place and folds only when a
 * differential passes its threshold: across several thresholds' worth of
 * allocations no event is lost (a missed fold would wrap the signed byte)
 * and this processor's differentials end within their thresholds.
 */
static void allocation_counters_fold(struct ktest *t)
{
	constexpr int ROUNDS = 4 * 125 + 3;
	static const enum zone_stat_item items[] = { NUMA_HIT, NUMA_LOCAL };
	long before[2];

	for (unsigned int i = 0; i < 2; i++)
		before[i] = ktest_mm::zone_total_now(items[i]);
	for (int r = 0; r < ROUNDS; r++) {
		struct page *page = alloc_page(GFP_KERNEL);

		KTEST_ASSERT(t, page);
		__free_page(page);
	}
	for (unsigned int i = 0; i < 2; i++) {
		/* Other tasks allocate meanwhile too: at least this test's pages. */
		const long counted = ktest_mm::zone_total_now(items[i]) - before[i];
		if (counted < ROUNDS)
			ktest_fail(t, __FILE__, __LINE__, "zone counter %d: %ld of %d allocations", (int)items[i], counted,
				   ROUNDS);
	}

	struct zone *zone;
	preempt_disable();
	for_each_populated_zone(zone) {
		const struct per_cpu_pageset *ps = this_cpu_ptr(zone->pageset);
		const int threshold = ps->stat_threshold;

		for (unsigned int i = 0; i < 2; i++) {
			const int diff = ps->vm_stat_diff[items[i]];
			if (diff > threshold || diff < -threshold)
				ktest_fail(t, __FILE__, __LINE__, "%s: differential %d of counter %d, threshold %d",
					   zone->name, diff, (int)items[i], threshold);
		}
	}
	preempt_enable();
}

static volatile int sets_made;

static int make_zone_sets(void *zone)
{
	setup_zone_pageset((struct zone *)zone);
	WRITE_ONCE(sets_made, 1);
	return ktest_threads::park_until_stopped();
}

/*
 * A zone that memory hot-add brings in gets its first per-CPU sets under
 * the lock every high and batch change takes: a fraction written meanwhile
 * re-sizes only zones that already have their own sets, so sizing outside
 * it would leave the new zone with the old sizes (or with a value the
 * write is about to refuse).
 */
static void new_zone_sets_sized_under_lock(struct ktest *t)
{
	struct zone *zone, *empty = nullptr;

	for_each_zone(zone)
		if (!populated_zone(zone) && zone->pageset == &boot_pageset && node_online(zone_to_nid(zone)))
			empty = zone;
	if (!empty)
		KTEST_SKIP(t, "every zone has memory");

	sets_made = 0;
	mutex_lock(&pcp_batch_high_lock);
	struct task_struct *w = kthread_run(make_zone_sets, empty, "zone-pagesets");
	if (IS_ERR(w)) {
		mutex_unlock(&pcp_batch_high_lock);
		KTEST_ASSERT(t, !IS_ERR(w));
	}
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(w); }));
	KTEST_EXPECT(t, empty->pageset == &boot_pageset);
	KTEST_EXPECT_EQ(t, READ_ONCE(sets_made), 0);
	mutex_unlock(&pcp_batch_high_lock);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(sets_made) != 0; }));
	kthread_stop(w);

	KTEST_EXPECT(t, empty->pageset != &boot_pageset);
	if (empty->pageset != &boot_pageset) {
		/* No memory: sized like the boot set. */
		KTEST_EXPECT_EQ(t, per_cpu_ptr(empty->pageset, 0)->pcp.batch, 1);
		KTEST_EXPECT_EQ(t, per_cpu_ptr(empty->pageset, 0)->pcp.high, 0);
	}
	zone_pcp_reset(empty);
	KTEST_EXPECT(t, empty->pageset == &boot_pageset);
}

static volatile int recomputed;

static int recompute_after_hotplug(void *)
{
	init_per_zone_wmark_min();
	WRITE_ONCE(recomputed, 1);
	return ktest_threads::park_until_stopped();
}

/*
 * A write of "min_free_kbytes" stores the value, then records it as the
 * user's. The recomputation after memory hotplug, coming in between, must
 * wait and then keep the user's larger value: run unordered, it overwrote
 * the value and the write recorded the computed one as the user's.
 */
static void user_min_free_kbytes_survives_hotplug(struct ktest *t)
{
	const int saved = min_free_kbytes, saved_user = user_min_free_kbytes;
	const int wanted = saved * 2;

	recomputed = 0;
	mutex_lock(&min_free_kbytes_lock);
	min_free_kbytes = wanted; /* the parse of the write */
	struct task_struct *w = kthread_run(recompute_after_hotplug, nullptr, "wmark-recompute");
	if (!IS_ERR(w))
		ktest_threads::yield_until([&] { return ktest_threads::is_asleep(w); });
	user_min_free_kbytes = min_free_kbytes; /* the write records it */
	mutex_unlock(&min_free_kbytes_lock);
	KTEST_ASSERT(t, !IS_ERR(w));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(recomputed) != 0; }));
	kthread_stop(w);
	KTEST_EXPECT_EQ(t, user_min_free_kbytes, wanted);
	KTEST_EXPECT_EQ(t, min_free_kbytes, wanted);

	{
		MutexGuard guard(min_free_kbytes_lock);
		min_free_kbytes = saved;
		user_min_free_kbytes = saved_user;
	}
	setup_per_zone_wmarks();
}

KTEST_SUITE(page_alloc, KTEST_CASE(every_order_every_zone), KTEST_CASE(free_lists_match_counter),
	    KTEST_CASE(pcp_refill_and_drain), KTEST_CASE(zeroed_compound),
	    KTEST_CASE(watermarks_set), KTEST_CASE(too_large_fails_quietly), KTEST_CASE(no_leak),
	    KTEST_CASE(allocation_counters_fold), KTEST_CASE(new_zone_sets_sized_under_lock),
	    KTEST_CASE(user_min_free_kbytes_survives_hotplug));

static void bench_order0(const struct kbench *b)
{
	constexpr int ITERATIONS = 100000;
	u64 start = kbench_clock_ns();

	for (int i = 0; i < ITERATIONS; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (page)
			__free_page(page);
	}
	kbench_report(b, "ns/op", (kbench_clock_ns() - start) / ITERATIONS);
}
KBENCH(page_alloc_order0, bench_order0);
