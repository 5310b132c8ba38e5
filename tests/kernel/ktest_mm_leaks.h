/*
 * Page-leak checks for suites that build and tear down address spaces:
 * the pages the kernel holds outside of live objects (free plus slab
 * pages), counted once deferred frees have settled, around repeated runs
 * of a body.
 */
#pragma once
#include <varno/pagemap.h>
#include <varno/delay.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/mmzone.h>
#include <varno/vmalloc.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>
#include <varno/slab.h>
#include "../../mm/slabinfo.h"

namespace ktest_mm {

/* Objects in use in the kmalloc cache that serves size. */
inline unsigned long live_kmalloc_objects(size_t size)
{
	struct slabinfo info = {};
	get_slabinfo(kmalloc_slab(size, GFP_KERNEL), &info);
	return info.active_objs;
}

/*
 * A zone counter summed over the populated zones with every processor's
 * unfolded differential: exact, where the global total lags by up to a
 * threshold a processor.
 */
inline long zone_total_now(enum zone_stat_item item)
{
	long n = 0;
	struct zone *zone;

	for_each_populated_zone(zone)
		n += (long)zone_page_state_snapshot(zone, item);
	return n;
}

/* Free pages plus slab pages: what the kernel holds outside of live objects. */
inline long pages_out(void)
{
	/* Frees deferred to RCU callbacks and to the system work queue (task stacks, lazy address spaces). */
	for (int i = 0; i < 2; i++) {
		rcu_barrier();
		flush_scheduled_work();
	}
	lru_add_drain_all();
	/*
	 * Lazily freed kernel mappings (task stacks, large buffers) keep their
	 * addresses until a purge, so until one new mappings take fresh
	 * addresses and the page-table pages those need, which stay for good:
	 * from a purged start each window reuses the same addresses.
	 */
	vm_unmap_aliases();
	drain_all_pages(nullptr);
	return zone_total_now(NR_FREE_PAGES) + zone_total_now(NR_SLAB_RECLAIMABLE) +
	       zone_total_now(NR_SLAB_UNRECLAIMABLE);
}

/* pages_out once frees deferred to work, RCU or other processors have settled. */
inline long settled_pages_out(void)
{
	long prev = pages_out();
	for (int i = 0; i < 50; i++) {
		msleep(10);
		long now = pages_out();
		if (now == prev)
			break;
		prev = now;
	}
	return prev;
}

/*
 * Runs body once to fill the caches it uses, then in three windows of two
 * runs between settled counts. A page lost per run is lost in every window;
 * a one-off allocation elsewhere in the system (a worker's stack, a cache
 * growing) shows in one window only, so the smallest loss is judged. The
 * counts are compared on a single-processor machine only: elsewhere the
 * other processors' own work allocates meanwhile. The thread stays on one
 * processor, since one it left would keep the last space lazily loaded
 * (its tables with it) until it switches.
 */
template <typename Fn>
void without_leaks(struct ktest *t, Fn body)
{
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	body();
	long least = LONG_MAX;
	long before = settled_pages_out();
	for (int window = 0; window < 3; window++) {
		body();
		body();
		long after = settled_pages_out();
		least = min(least, before - after);
		before = after;
	}
	if (num_online_cpus() == 1 && least > 0)
		ktest_fail(t, __FILE__, __LINE__, "%ld pages lost in every window of two runs", least);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

} // namespace ktest_mm
