/*
 * The ways into page reclaim other than the per-node reclaim thread:
 * direct reclaim by an allocating task (throttled while its node's reserves
 * are low), reclaim for a group at its limit, node reclaim before an
 * allocation goes to a remote node, and reclaim of everything possible.
 */
#include <varno/delayacct.h>
#include <varno/compaction.h>
#include "page_alloc_internal.h"
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/sched/signal.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/writeback.h>
#include <varno/trace_events_vmscan.h>

DEFINE_TRACE(mm_vmscan_direct_reclaim_begin);
DEFINE_TRACE(mm_vmscan_direct_reclaim_end);
DEFINE_TRACE(mm_vmscan_memcg_reclaim_begin);
DEFINE_TRACE(mm_vmscan_memcg_reclaim_end);
DEFINE_TRACE(mm_vmscan_memcg_softlimit_reclaim_begin);
DEFINE_TRACE(mm_vmscan_memcg_softlimit_reclaim_end);
#include "vmscan_internal.h"

namespace {

/* Node reclaim begins here: it only wants the local node's easy pages. */
constexpr int NODE_RECLAIM_PRIORITY = 4;
constexpr long THROTTLE_WAIT = HZ;

gfp_t task_gfp(gfp_t gfp_mask)
{
	if (current->flags & PF_ALLOC_NO_IO)
		gfp_mask &= ~(__GFP_IO | __GFP_FS);
	return gfp_mask;
}

/*
 * Throttles a direct reclaimer while its node's reserves are low, so the
 * reclaim thread can restore them before everyone dips in. True when the
 * caller should give up: a fatal signal came while it waited.
 */
bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, nodemask_t *nodemask)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *pgdat = nullptr;

	if (current->flags & PF_KERNEL_THREAD)
		return false;
	if (fatal_signal_pending(current))
		return false;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)gfp_zone(gfp_mask), nodemask) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		pgdat = zone->zone_pgdat;
		if (allow_direct_reclaim(pgdat))
			return false;
		break;
	}
	if (!pgdat)
		return false;

	count_vm_event(PGSCAN_DIRECT_THROTTLE);

	/* Without __GFP_FS the caller may hold locks the reclaim thread needs: wait only so long. */
	if (!(gfp_mask & __GFP_FS)) {
		wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat), THROTTLE_WAIT);
	} else {
		wait_event_killable(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat));
	}
	return fatal_signal_pending(current);
}

/*
 * The priority loop of direct, group and hibernation reclaim: from the
 * request's priority down to 0, one pass over the zonelist's nodes each.
 */
unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc)
{
	int initial_priority = sc->priority;
	unsigned long total_scanned;

retry:
	total_scanned = 0;
	delayacct_freepages_start();
	if (global_reclaim(sc)) {
		/* Reclaim of every zone (hibernation) stalls in the highest zone that counts stalls. */
		int zid = sc->reclaim_idx > ZONE_MOVABLE ? (int)ZONE_MOVABLE : (int)sc->reclaim_idx;

		__count_vm_events((enum vm_event_item)((int)ALLOCSTALL_DMA + zid), 1);
	}

	do {
		vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
		sc->nr_scanned = 0;
		shrink_zones(zonelist, sc);
		total_scanned += sc->nr_scanned;
		if (sc->nr_reclaimed >= sc->nr_to_reclaim)
			break;
		if (sc->compaction_ready)
			break;
		/* Deep in trouble: write even in laptop mode. */
		if (sc->priority < RECLAIM_PRIORITY_DEFAULT - 2)
			sc->may_writepage = 1;
		/*
		 * Scanned half as much again as wanted without enough
		 * success: the dirty pages are in the way. Start the flushers
		 * and let reclaim write too.
		 */
		unsigned long writeback_threshold = sc->nr_to_reclaim + sc->nr_to_reclaim / 2;
		if (total_scanned > writeback_threshold) {
			wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned, WB_REASON_TRY_TO_FREE_PAGES);
			sc->may_writepage = 1;
		}
	} while (--sc->priority >= 0);
	delayacct_freepages_end();

	if (sc->nr_reclaimed)
		return sc->nr_reclaimed;
	/* Compaction can make progress: this is not out of memory. */
	if (sc->compaction_ready)
		return 1;
	/* Nothing came from unprotected groups: the protected ones must give. */
	if (!sc->may_thrash) {
		sc->priority = initial_priority;
		sc->may_thrash = 1;
		goto retry;
	}
	return 0;
}

} // namespace

extern "C" {

int node_reclaim_mode;

bool allow_direct_reclaim(struct pglist_data *pgdat)
{
	unsigned long pfmemalloc_reserve = 0;
	unsigned long free_pages = 0;

	/* A hopeless node: throttling against it would hang its allocators. */
	if (pgdat->kswapd_failures >= RECLAIM_RETRIES_MAX)
		return true;

	for (int i = 0; i <= ZONE_NORMAL; i++) {
		struct zone *zone = &pgdat->node_zones[i];

		if (!managed_zone(zone) || !pgdat_reclaimable_pages(pgdat))
			continue;
		pfmemalloc_reserve += zone->watermark[WMARK_MIN];
		free_pages += zone_page_state(zone, NR_FREE_PAGES);
	}
	if (!pfmemalloc_reserve)
		return true;

	bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
	/* The reserves are low and the reclaim thread sleeps: it restores them at the normal zone. */
	if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
		if (pgdat->kswapd_classzone_idx > ZONE_NORMAL)
			pgdat->kswapd_classzone_idx = ZONE_NORMAL;
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return wmark_ok;
}

/* The zone has enough free pages for compaction to make an order-sized block. */
bool compaction_ready(struct zone *zone, struct scan_control *sc)
{
	switch (compaction_suitable(zone, sc->order, 0, sc->reclaim_idx)) {
	case COMPACT_SUCCESS:
		return true;
	case COMPACT_SKIPPED:
		return false;
	default:
		break;
	}
	unsigned long watermark = zone->watermark[WMARK_HIGH] + (2UL << sc->order);
	return zone_watermark_ok_safe(zone, 0, watermark, (int)sc->reclaim_idx);
}

void shrink_zones(struct zonelist *zonelist, struct scan_control *sc)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long nr_soft_reclaimed, nr_soft_scanned;
	gfp_t orig_mask = sc->gfp_mask;
	struct pglist_data *last_pgdat = nullptr;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, sc->reclaim_idx, sc->nodemask) {
		if (global_reclaim(sc)) {
			if (cpusets_enabled() && !__cpuset_node_allowed(zone_to_nid(zone), GFP_KERNEL | __GFP_HARDWALL))
				continue;
			/*
			 * A zone ready for compaction at a costly order needs
			 * compaction, not reclaim: do not punish its pages.
			 */
			if (sc->order > PAGE_ALLOC_COSTLY_ORDER && compaction_ready(zone, sc)) {
				sc->compaction_ready = 1;
				continue;
			}
			if (zone->zone_pgdat == last_pgdat)
				continue;
			nr_soft_scanned = 0;
			nr_soft_reclaimed = mem_cgroup_soft_limit_reclaim(zone->zone_pgdat, sc->order, sc->gfp_mask,
									  &nr_soft_scanned);
			sc->nr_reclaimed += nr_soft_reclaimed;
			sc->nr_scanned += nr_soft_scanned;
		}
		/* Each node once per pass: shrink_node covers all its zones. */
		if (zone->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		shrink_node(zone->zone_pgdat, sc);
	}
	sc->gfp_mask = orig_mask;
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	struct scan_control sc = {};

	sc.nr_to_reclaim = RECLAIM_BATCH;
	sc.gfp_mask = task_gfp(gfp_mask);
	sc.reclaim_idx = (enum zone_type)gfp_zone(gfp_mask);
	sc.order = order;
	sc.nodemask = nodemask;
	sc.priority = RECLAIM_PRIORITY_DEFAULT;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = 1;

	/* Killed while throttled: report progress so the allocator does not call the OOM killer. */
	if (throttle_direct_reclaim(sc.gfp_mask, zonelist, nodemask))
		return 1;
	trace_mm_vmscan_direct_reclaim_begin(order, sc.may_writepage, gfp_mask, (int)sc.reclaim_idx);
	unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
	trace_mm_vmscan_direct_reclaim_end(nr_reclaimed);
	return nr_reclaimed;
}

unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
					   bool may_swap)
{
	struct scan_control sc = {};

	sc.nr_to_reclaim = nr_pages > RECLAIM_BATCH ? nr_pages : RECLAIM_BATCH;
	sc.gfp_mask = (task_gfp(gfp_mask) & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);
	sc.reclaim_idx = (enum zone_type)(MAX_NR_ZONES - 1);
	sc.target_mem_cgroup = memcg;
	sc.priority = RECLAIM_PRIORITY_DEFAULT;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = may_swap;

	int nid = mem_cgroup_select_victim_node(memcg);
	struct zonelist *zonelist = &NODE_DATA(nid)->node_zonelists[ZONELIST_FALLBACK];

	trace_mm_vmscan_memcg_reclaim_begin(0, sc.may_writepage, sc.gfp_mask, (int)sc.reclaim_idx);
	unsigned int was = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
	current->flags = (current->flags & ~PF_MEMALLOC) | was;
	trace_mm_vmscan_memcg_reclaim_end(nr_reclaimed);
	return nr_reclaimed;
}

unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
				     struct pglist_data *pgdat, unsigned long *nr_scanned)
{
	struct scan_control sc = {};
	unsigned long lru_pages;

	sc.nr_to_reclaim = RECLAIM_BATCH;
	sc.target_mem_cgroup = memcg;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.reclaim_idx = (enum zone_type)(MAX_NR_ZONES - 1);
	sc.may_swap = !noswap;
	sc.priority = 0;
	sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);

	trace_mm_vmscan_memcg_softlimit_reclaim_begin(sc.order, sc.may_writepage, sc.gfp_mask, (int)sc.reclaim_idx);
	shrink_node_memcg(pgdat, memcg, &sc, &lru_pages);
	trace_mm_vmscan_memcg_softlimit_reclaim_end(sc.nr_reclaimed);
	*nr_scanned = sc.nr_scanned;
	return sc.nr_reclaimed;
}

unsigned long node_pagecache_reclaimable(struct pglist_data *pgdat)
{
	unsigned long nr_pagecache_reclaimable;
	unsigned long delta = 0;

	if (node_reclaim_mode & RECLAIM_UNMAP_MODE) {
		nr_pagecache_reclaimable = node_page_state(pgdat, NR_FILE_PAGES);
	} else {
		unsigned long file_lru = node_page_state(pgdat, NR_INACTIVE_FILE) +
					 node_page_state(pgdat, NR_ACTIVE_FILE);
		unsigned long file_mapped = node_page_state(pgdat, NR_FILE_MAPPED);

		nr_pagecache_reclaimable = file_lru > file_mapped ? file_lru - file_mapped : 0;
	}
	/* Dirty pages need writing first, which node reclaim may not do. */
	if (!(node_reclaim_mode & RECLAIM_WRITE_MODE))
		delta += node_page_state(pgdat, NR_FILE_DIRTY);
	if (delta > nr_pagecache_reclaimable)
		delta = nr_pagecache_reclaimable;
	return nr_pagecache_reclaimable - delta;
}

int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order)
{
	unsigned long nr_slab = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++)
		nr_slab += zone_page_state(&pgdat->node_zones[z], NR_SLAB_RECLAIMABLE);
	if (node_pagecache_reclaimable(pgdat) <= pgdat->min_unmapped_pages && nr_slab <= pgdat->min_slab_pages)
		return NODE_RECLAIM_NO_CACHE;

	/* Nowhere to wait, or already reclaiming: do not recurse. */
	if (!gfpflags_allow_blocking(gfp_mask) || (current->flags & PF_MEMALLOC))
		return NODE_RECLAIM_SKIPPED;
	/* A node with processors of its own reclaims for itself; remote reclaim only costs. */
	if (node_state(pgdat->node_id, N_CPU) && pgdat->node_id != numa_node_id())
		return NODE_RECLAIM_SKIPPED;
	if (test_and_set_bit(PGDAT_RECLAIM_LOCKED, &pgdat->flags))
		return NODE_RECLAIM_SKIPPED;

	const unsigned long nr_pages = 1UL << order;
	struct scan_control sc = {};
	struct reclaim_state reclaim_state = {};

	sc.nr_to_reclaim = nr_pages > RECLAIM_BATCH ? nr_pages : RECLAIM_BATCH;
	sc.gfp_mask = task_gfp(gfp_mask);
	sc.order = (int)order;
	sc.priority = NODE_RECLAIM_PRIORITY;
	sc.may_writepage = !!(node_reclaim_mode & RECLAIM_WRITE_MODE);
	sc.may_unmap = !!(node_reclaim_mode & RECLAIM_UNMAP_MODE);
	sc.may_swap = 1;
	sc.reclaim_idx = (enum zone_type)gfp_zone(gfp_mask);

	unsigned int was = current->flags & (PF_MEMALLOC | PF_WRITE_CONGESTED);
	current->flags |= PF_MEMALLOC | PF_WRITE_CONGESTED;
	current->reclaim_state = &reclaim_state;

	if (node_pagecache_reclaimable(pgdat) > pgdat->min_unmapped_pages) {
		do {
			shrink_node(pgdat, &sc);
		} while (sc.nr_reclaimed < nr_pages && --sc.priority >= 0);
	}

	current->reclaim_state = nullptr;
	current->flags = (current->flags & ~(PF_MEMALLOC | PF_WRITE_CONGESTED)) | was;
	clear_bit(PGDAT_RECLAIM_LOCKED, &pgdat->flags);

	if (sc.nr_reclaimed < nr_pages) {
		count_vm_event(PGSCAN_ZONE_RECLAIM_FAILED);
		return 0;
	}
	return 1;
}

unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
	struct reclaim_state reclaim_state = {};
	struct scan_control sc = {};

	sc.nr_to_reclaim = nr_to_reclaim;
	sc.gfp_mask = GFP_HIGHUSER_MOVABLE;
	sc.reclaim_idx = (enum zone_type)(MAX_NR_ZONES - 1);
	sc.priority = RECLAIM_PRIORITY_DEFAULT;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.hibernation_mode = 1;

	struct zonelist *zonelist = node_zonelist(numa_node_id(), sc.gfp_mask);
	unsigned int was = current->flags & PF_MEMALLOC;

	current->flags |= PF_MEMALLOC;
	current->reclaim_state = &reclaim_state;
	unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
	current->reclaim_state = nullptr;
	current->flags = (current->flags & ~PF_MEMALLOC) | was;
	return nr_reclaimed;
}

} // extern "C"
