/*
 * Counters, fragments and exact allocations on the running kernel: the
 * per-CPU update paths use %gs-relative instructions that only real
 * processors exercise.
 */
#include <varno/ktest.h>
#include <varno/vmstat.h>
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/page_services.h>
#include <varno/preempt.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/cpu.h>

// Exercises the kernel's zone, node and event counters, then exact page allocation, page fragments
// and the free-memory estimates, on the live system. The counter cases take a baseline, move a
// counter by a known amount and compare the difference, so earlier activity does not matter.
// Updates may sit in a per-CPU differential until a fold moves them to the shared total; the
// snapshot readers add both, so they must give the same sum before and after a fold. Cases that
// move NR_BOUNCE take it back at the end, since they share that counter.
static struct zone *some_zone(void)
{
	struct zone *zone;

	// Returns on the first iteration; null comes back only if no zone is populated, which callers
	// assert against.
	for_each_populated_zone(zone)
		return zone;
	return nullptr;
}

/* Nothing else counts bounce pages: the counter moves only when these tests move it. */
static void updates_keep_the_true_value(struct ktest *t)
{
	struct zone *zone = some_zone();
	KTEST_ASSERT(t, zone);
	const long before = (long)zone_page_state_snapshot(zone, NR_BOUNCE);

	// Even passes use the double-underscore variant and odd ones the plain variant with interrupts
	// off, 500 each, so both must add up to 1000.
	for (int i = 0; i < 1000; i++) {
		if (i & 1) {
			unsigned long flags;
			local_irq_save(flags);
			mod_zone_page_state(zone, NR_BOUNCE, 1);
			local_irq_restore(flags);
		} else {
			__mod_zone_page_state(zone, NR_BOUNCE, 1);
		}
	}
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_BOUNCE), before + 1000);
	for (int i = 0; i < 1000; i++)
		mod_zone_page_state(zone, NR_BOUNCE, -1);
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_BOUNCE), before);
}

static void refresh_folds_this_processor(struct ktest *t)
{
	struct zone *zone = some_zone();
	KTEST_ASSERT(t, zone);
	const long before = (long)zone_page_state_snapshot(zone, NR_BOUNCE);

	// The update, the fold and the read must happen on one processor. If the task could migrate in
	// between, this_cpu_ptr() might read a differential that was never touched.
	preempt_disable();
	mod_zone_page_state(zone, NR_BOUNCE, 1);
	refresh_cpu_vm_stats(false);
	const int diff = this_cpu_ptr(zone->pageset)->vm_stat_diff[NR_BOUNCE];
	preempt_enable();
	KTEST_EXPECT_EQ(t, diff, 0);
	// A zero differential alone would also result from dropping the count; the total shows it was
	// moved.
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_BOUNCE), before + 1);
	mod_zone_page_state(zone, NR_BOUNCE, -1);
}

static void add_one_bounce(void *info)
{
	mod_zone_page_state(static_cast<struct zone *>(info), NR_BOUNCE, 1);
}

/* The "stat_refresh" fold runs on every processor, each folding its own differentials. */
static void refresh_folds_every_processor(struct ktest *t)
{
	struct zone *zone = some_zone();
	KTEST_ASSERT(t, zone);
	const int self = raw_smp_processor_id();
	int other = -1;
	int cpu;

	// Keeps the last match: with processors 0-3 online and self 1, other ends as 3.
	for_each_online_cpu(cpu)
		if (cpu != self)
			other = cpu;
	if (other < 0)
		KTEST_SKIP(t, "needs a second processor");
	const long before = (long)zone_page_state_snapshot(zone, NR_BOUNCE);

	/* One page on the other processor stays in its differential (thresholds are at least 1). */
	KTEST_ASSERT(t, smp_call_function_single(other, add_one_bounce, zone, 1) == 0);
	// Without a pending count here, the zero check after the refresh would prove nothing.
	KTEST_ASSERT(t, per_cpu_ptr(zone->pageset, other)->vm_stat_diff[NR_BOUNCE] != 0);

	size_t len = 0;
	loff_t pos = 0;
	vmstat_refresh(nullptr, 0, nullptr, &len, &pos);
	KTEST_EXPECT_EQ(t, (int)per_cpu_ptr(zone->pageset, other)->vm_stat_diff[NR_BOUNCE], 0);
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_BOUNCE), before + 1);
	mod_zone_page_state(zone, NR_BOUNCE, -1);
}

static void add_one_of_each(void *info)
{
	struct zone *zone = static_cast<struct zone *>(info);

	mod_zone_page_state(zone, NR_BOUNCE, 1);
	mod_node_page_state(zone->zone_pgdat, NR_WRITEBACK_TEMP, 1);
	count_vm_event(DROP_SLAB);
}

/*
 * A processor taken down hands its differentials and events to the totals:
 * nothing it counted is lost with it, and the files (which add up online
 * processors only) still see it.
 */
static void take_down_folds_the_differentials(struct ktest *t)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];
	struct zone *zone = some_zone();
	KTEST_ASSERT(t, zone);
	const int self = raw_smp_processor_id();
	int other = -1;
	int cpu;

	// Processor 0 is passed over as well as the current one. With only 0 and 1 online and self 1,
	// other stays -1 and the case is skipped.
	for_each_online_cpu(cpu)
		if (cpu != self && cpu != 0)
			other = cpu;
	if (other < 0)
		KTEST_SKIP(t, "needs a second processor besides the boot one");
	const long zone_before = (long)zone_page_state_snapshot(zone, NR_BOUNCE);
	const long node_before = (long)node_page_state_snapshot(zone->zone_pgdat, NR_WRITEBACK_TEMP);
	all_vm_events(ev);
	// Copied out because the second all_vm_events() call overwrites the same array.
	const unsigned long events_before = ev[DROP_SLAB];

	KTEST_ASSERT(t, smp_call_function_single(other, add_one_of_each, zone, 1) == 0);
	KTEST_EXPECT(t, per_cpu_ptr(zone->pageset, other)->vm_stat_diff[NR_BOUNCE] != 0);
	// The result is kept rather than acted on at once, because the counts added above must be
	// taken back even when the processor stays up. The skip therefore waits until the end.
	const bool down = cpu_down((unsigned int)other) == 0;
	if (down) {
		KTEST_EXPECT_EQ(t, (int)per_cpu_ptr(zone->pageset, other)->vm_stat_diff[NR_BOUNCE], 0);
		KTEST_EXPECT_EQ(t, (int)per_cpu_ptr(zone->zone_pgdat->per_cpu_nodestats, other)
					   ->vm_node_stat_diff[NR_WRITEBACK_TEMP], 0);
		KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_BOUNCE), zone_before + 1);
		KTEST_EXPECT_EQ(t, (long)node_page_state_snapshot(zone->zone_pgdat, NR_WRITEBACK_TEMP),
				node_before + 1);
		all_vm_events(ev);
		KTEST_EXPECT_EQ(t, ev[DROP_SLAB], events_before + 1);
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)other), 0);
	}
	// This may run on a different processor from the one that added the page; only the sum has to
	// return to its start. The event count is not taken back.
	mod_zone_page_state(zone, NR_BOUNCE, -1);
	mod_node_page_state(zone->zone_pgdat, NR_WRITEBACK_TEMP, -1);
	if (!down)
		KTEST_SKIP(t, "processor could not be taken down");
}

static void thresholds_are_set(struct ktest *t)
{
	struct zone *zone;
	int cpu;

	for_each_populated_zone(zone) {
		const int want = calculate_normal_threshold(zone);
		for_each_online_cpu(cpu) {
			const int th = per_cpu_ptr(zone->pageset, cpu)->stat_threshold;
			/* Reclaim may have lowered it to the pressure threshold. */
			KTEST_EXPECT(t, th >= 1 && th <= want);
		}
	}
}

static void events_are_summed(struct ktest *t)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	const unsigned long before = ev[DROP_SLAB];
	count_vm_event(DROP_SLAB);
	// One event and then two: 1 + 2 gives the expected rise of 3.
	count_vm_events(DROP_SLAB, 2);
	all_vm_events(ev);
	KTEST_EXPECT_EQ(t, ev[DROP_SLAB], before + 3);
}

static void exact_allocation_trims(struct ktest *t)
{
	// Five pages is not a power of two: the covering block has eight, and the three spare ones go
	// back. The five kept must each hold their own reference to be freed singly.
	char *p = (char *)alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, p);
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, page_ref_count(virt_to_page(p + i * PAGE_SIZE)), 1);
	p[5 * PAGE_SIZE - 1] = 1;
	free_pages_exact(p, 5 * PAGE_SIZE);
}

static void fragments(struct ktest *t)
{
	struct page_frag_cache nc = {};
	void *frags[20];

	// 20 fragments of 2048 bytes take 40960 bytes. If the cache's block is 32 KiB, 16 fit and the
	// 17th needs a new block.
	for (int i = 0; i < 20; i++) {
		frags[i] = __alloc_page_frag(&nc, 2048, GFP_KERNEL);
		KTEST_ASSERT(t, frags[i]);
	}
	for (int i = 0; i < 20; i++)
		__free_page_frag(frags[i]);
	/* Give the cache's own references back with its block. */
	struct page *page = virt_to_page(nc.va);
	// The cache holds pagecnt_bias unspent references on its current block. All but one are
	// subtracted here and the free below drops the last: with a bias of 5, 4 go now and 1 then.
	page_ref_sub(page, (int)nc.pagecnt_bias - 1);
	__free_page_frag(nc.va);
}

static void available_memory_is_plausible(struct ktest *t)
{
	const long avail = si_mem_available();
	KTEST_EXPECT(t, avail > 0);
	// A negative estimate would turn into a huge unsigned value and fail this bound too.
	KTEST_EXPECT(t, (unsigned long)avail <= totalram_pages);
	KTEST_EXPECT(t, nr_free_buffer_pages() <= totalram_pages);
}

KTEST_SUITE(mm_vmstat,
	    KTEST_CASE(updates_keep_the_true_value),
	    KTEST_CASE(refresh_folds_this_processor),
	    KTEST_CASE(refresh_folds_every_processor),
	    KTEST_CASE(take_down_folds_the_differentials),
	    KTEST_CASE(thresholds_are_set),
	    KTEST_CASE(events_are_summed),
	    KTEST_CASE(exact_allocation_trims),
	    KTEST_CASE(fragments),
	    KTEST_CASE(available_memory_is_plausible));
