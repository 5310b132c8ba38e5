/*
 * Shrinkers: caches that are not LRU pages (dentries, inodes, shadow nodes)
 * register one; reclaim asks each for work in proportion to the share of LRU
 * pages it has just scanned, and drop_slab asks them all until little more
 * comes back.
 */
#include <varno/shrinker.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/memcontrol.h>
#include <varno/vmstat.h>
#include <varno/trace_events_vmscan.h>

DEFINE_TRACE(mm_shrink_slab_start);
DEFINE_TRACE(mm_shrink_slab_end);
#include "page_alloc_internal.h"

static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);

int register_shrinker(struct shrinker *shrinker)
{
	size_t size = sizeof(*shrinker->nr_deferred);

	if (shrinker->flags & SHRINKER_PER_NODE)
		size *= (size_t)nr_node_ids;
	shrinker->nr_deferred = static_cast<atomic_long_t *>(kzalloc(size, GFP_KERNEL));
	if (!shrinker->nr_deferred)
		return -ENOMEM;

	RwSemWriteGuard guard(shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	return 0;
}
EXPORT_SYMBOL(register_shrinker);

void unregister_shrinker(struct shrinker *shrinker)
{
	/*
	 * A registration that failed never linked the shrinker: its owner's
	 * tear-down still calls here, and must leave the list alone.
	 */
	if (!shrinker->nr_deferred)
		return;
	down_write(&shrinker_rwsem);
	list_del(&shrinker->list);
	up_write(&shrinker_rwsem);
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}
EXPORT_SYMBOL(unregister_shrinker);

unsigned long do_shrink_slab(struct shrink_control *shrinkctl, struct shrinker *shrinker,
			     unsigned long nr_scanned, unsigned long nr_eligible)
{
	unsigned long freed = 0;
	unsigned long long delta;
	long total_scan;
	long freeable;
	long nr;
	long new_nr;
	int nid = shrinkctl->nid;
	long batch_size = shrinker->batch ? shrinker->batch : SHRINK_BATCH_DEFAULT;
	long scanned = 0, next_deferred;

	freeable = (long)shrinker->count_objects(shrinker, shrinkctl);
	/*
	 * A count with the top bit set (a list count read below zero, or
	 * SHRINK_ABORT returned by mistake) is no work: taken as a negative
	 * size it turned the deferred work into garbage, and near LONG_MIN
	 * the scan loop below never ended.
	 */
	if (freeable <= 0)
		return 0;

	/* This call takes over the deferred work; concurrent calls do not repeat it. */
	nr = __atomic_exchange_n(&shrinker->nr_deferred[nid].counter, 0L, __ATOMIC_SEQ_CST);

	delta = (4ULL * nr_scanned) / (unsigned long long)shrinker->seeks;
	delta *= (unsigned long long)freeable;
	/*
	 * The whole 64-bit divisor: cut to 32 bits, 2^32 - 1 eligible pages
	 * divided by zero and larger counts by their remainder. ULONG_MAX,
	 * whose sum wraps to zero, divides by itself.
	 */
	delta /= nr_eligible + 1 ? nr_eligible + 1 : nr_eligible;
	/* Wraps negative when the deferred work has grown absurd: caught below. */
	total_scan = (long)((unsigned long)nr + (unsigned long)delta);
	if (total_scan < 0) {
		pr_err("vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n",
		       (void *)shrinker->scan_objects, total_scan);
		total_scan = freeable;
		next_deferred = nr;
	} else {
		next_deferred = total_scan;
	}

	/* Little new pressure: do not empty the cache on deferred work alone. */
	if (delta < (unsigned long long)freeable / 4)
		total_scan = min(total_scan, freeable / 2);
	/* Never more than twice what there is (unsigned: twice a huge count does not wrap). */
	total_scan = (long)min((unsigned long)total_scan, 2UL * (unsigned long)freeable);
	trace_mm_shrink_slab_start(shrinker, shrinkctl, nr, nr_scanned, nr_eligible, (unsigned long)freeable, delta,
				   (unsigned long)total_scan);

	/* A cache smaller than one batch is still scanned whole once total_scan reaches its size. */
	while (total_scan >= batch_size || total_scan >= freeable) {
		unsigned long ret;
		long nr_to_scan = min(batch_size, total_scan);

		shrinkctl->nr_to_scan = (unsigned long)nr_to_scan;
		ret = shrinker->scan_objects(shrinker, shrinkctl);
		if (ret == SHRINK_ABORT)
			break;
		freed += ret;
		count_vm_events(SLABS_SCANNED, nr_to_scan);
		total_scan -= nr_to_scan;
		scanned += nr_to_scan;
	}

	next_deferred = next_deferred > scanned ? next_deferred - scanned : 0;
	if (next_deferred > 0)
		new_nr = atomic_long_add_return(next_deferred, &shrinker->nr_deferred[nid]);
	else
		new_nr = atomic_long_read(&shrinker->nr_deferred[nid]);
	trace_mm_shrink_slab_end(shrinker, nid, (int)freed, nr, new_nr, total_scan);
	return freed;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg,
			  unsigned long nr_scanned, unsigned long nr_eligible)
{
	struct shrinker *shrinker;
	unsigned long freed = 0;

	/*
	 * Groups are asked only when their kernel memory is accounted, and
	 * only while online: an offline group's lists went to its parent.
	 */
	if (memcg && (!memcg_kmem_enabled() || !mem_cgroup_online(memcg)))
		return 0;
	/* Nothing scanned still asks for a little work (one reclaim batch). */
	if (nr_scanned == 0)
		nr_scanned = 32;

	/* A registration in progress: report progress rather than wait for it. */
	if (!down_read_trylock(&shrinker_rwsem))
		return 1;

	list_for_each_entry(shrinker, &shrinker_list, list) {
		struct shrink_control sc = {
			.gfp_mask = gfp_mask,
			.nr_to_scan = 0,
			.nid = nid,
			.memcg = memcg,
		};

		if (memcg_kmem_enabled() && !!memcg != !!(shrinker->flags & SHRINKER_PER_MEMCG))
			continue;
		if (!(shrinker->flags & SHRINKER_PER_NODE))
			sc.nid = 0;
		freed += do_shrink_slab(&sc, shrinker, nr_scanned, nr_eligible);
	}

	up_read(&shrinker_rwsem);
	return freed;
}

void drop_slab_node(int nid)
{
	unsigned long freed;

	do {
		/* The caches of no group first, then those of every group from the root down. */
		struct mem_cgroup *memcg = nullptr;

		freed = 0;
		do {
			freed += shrink_slab(GFP_KERNEL, nid, memcg, 1000, 1000);
		} while ((memcg = mem_cgroup_iter(nullptr, memcg, nullptr)) != nullptr);
	} while (freed > 10);
}

void drop_slab(void)
{
	int nid;

	for_each_online_node(nid)
		drop_slab_node(nid);
}
