/*
 * The engine of page reclaim: how much of each LRU list to scan for one
 * request, taking pages off the lists in batches, aging the active lists
 * and handing the inactive pages to the page-list decisions; then one pass
 * over a node with its slab caches.
 */
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/buffer_head.h>
#include <varno/compaction.h>
#include <varno/int_sqrt.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_inline.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/sched/signal.h>
#include <varno/shrinker.h>
#include <varno/vmstat.h>
#include <varno/lockdep.h>
#include <varno/trace_events_vmscan.h>

DEFINE_TRACE(mm_vmscan_lru_isolate);
DEFINE_TRACE(mm_vmscan_lru_shrink_inactive);
#include "vmscan_internal.h"

namespace {

constexpr long THROTTLE_TICKS = HZ / 10;

enum scan_balance {
	SCAN_EQUAL, /* scan both kinds by their size */
	SCAN_FRACT, /* scan each kind in proportion to how little of it proved in use */
	SCAN_ANON,  /* anonymous lists only */
	SCAN_FILE,  /* file lists only */
};

bool is_file_lru(enum lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
bool is_active_lru(enum lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

isolate_mode_t reclaim_isolate_mode(const struct scan_control *sc)
{
	isolate_mode_t mode = 0;

	if (!sc->may_unmap)
		mode |= ISOLATE_ONLY_UNMAPPED;
	if (!sc->may_writepage)
		mode |= ISOLATE_ONLY_CLEAN;
	return mode;
}

/*
 * Too many pages of this kind are off their lists already: the direct
 * reclaimers of a node wait for each other rather than all isolating.
 */
bool too_many_isolated(struct pglist_data *pgdat, int file, struct scan_control *sc)
{
	if (current_is_kswapd())
		return false;
	if (!sane_reclaim(sc))
		return false;

	unsigned long inactive, isolated;
	if (file) {
		inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
		isolated = node_page_state(pgdat, NR_ISOLATED_FILE);
	} else {
		inactive = node_page_state(pgdat, NR_INACTIVE_ANON);
		isolated = node_page_state(pgdat, NR_ISOLATED_ANON);
	}
	/* Callers that may do I/O and enter file systems wait sooner: they hold no locks others need. */
	if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;
	return isolated > inactive;
}

/* Some eligible zone holds a batch of pages on this inactive list. */
bool inactive_reclaimable_pages(struct lruvec *lruvec, struct scan_control *sc, enum lru_list lru)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);

	if (!global_reclaim(sc))
		return true;
	for (int zid = sc->reclaim_idx; zid >= 0; zid--) {
		struct zone *zone = &pgdat->node_zones[zid];

		if (!managed_zone(zone))
			continue;
		if (zone_page_state_snapshot(zone, (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru)) >= RECLAIM_BATCH)
			return true;
	}
	return false;
}

unsigned long free_pages_pgdat(struct pglist_data *pgdat)
{
	unsigned long pages = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++)
		pages += zone_page_state(&pgdat->node_zones[z], NR_FREE_PAGES);
	return pages;
}

/* Gives back the pages whose last reference went while they were off the lists; lru_lock held. */
void free_unreferenced(struct page *page, struct list_head *pages_to_free, struct pglist_data *pgdat,
		       struct lruvec *lruvec, enum lru_list lru)
{
	lockdep_assert_held(&pgdat->lru_lock);
	__ClearPageLRU(page);
	__ClearPageActive(page);
	del_page_from_lru_list(page, lruvec, lru);
	if (unlikely(PageCompound(page))) {
		spin_unlock_irq(&pgdat->lru_lock);
		mem_cgroup_uncharge(page);
		compound_page_dtor *dtor = get_compound_page_dtor(page);
		if (dtor)
			dtor(page);
		else
			free_compound_page(page);
		spin_lock_irq(&pgdat->lru_lock);
	} else {
		list_add(&page->lru, pages_to_free);
	}
}

} // namespace

extern "C" {

int vm_swappiness = 60;

/* Pages of one list of a vector in the zones up to zone_idx. */
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx)
{
	unsigned long size = 0;

	for (int zid = 0; zid <= zone_idx && zid < MAX_NR_ZONES; zid++)
		size += (unsigned long)READ_ONCE(lruvec->lru_zone_size[zid][lru]);
	return size;
}

bool inactive_list_is_low(struct lruvec *lruvec, bool file, struct scan_control *sc)
{
	/* Without swap space anonymous pages cannot be reclaimed: no point aging them. */
	if (!file && !total_swap_pages)
		return false;

	enum lru_list base = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
	unsigned long inactive = lruvec_lru_size(lruvec, base, sc->reclaim_idx);
	unsigned long active = lruvec_lru_size(lruvec, (enum lru_list)(base + LRU_ACTIVE), sc->reclaim_idx);
	unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
	unsigned long inactive_ratio = gb ? int_sqrt(10 * gb) : 1;

	return inactive * inactive_ratio < active;
}

unsigned long pgdat_reclaimable_pages(struct pglist_data *pgdat)
{
	unsigned long nr = node_page_state_snapshot(pgdat, NR_ACTIVE_FILE) +
			   node_page_state_snapshot(pgdat, NR_INACTIVE_FILE) +
			   node_page_state_snapshot(pgdat, NR_ISOLATED_FILE);

	if (get_nr_swap_pages() > 0)
		nr += node_page_state_snapshot(pgdat, NR_ACTIVE_ANON) +
		      node_page_state_snapshot(pgdat, NR_INACTIVE_ANON) +
		      node_page_state_snapshot(pgdat, NR_ISOLATED_ANON);
	return nr;
}

bool pgdat_reclaimable(struct pglist_data *pgdat)
{
	return node_page_state_snapshot(pgdat, NR_PAGES_SCANNED) < pgdat_reclaimable_pages(pgdat) * 6;
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
			   zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);

	if (get_nr_swap_pages() > 0)
		nr += zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_ANON) +
		      zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_ANON);
	return nr;
}

bool current_may_throttle(void)
{
	struct backing_dev_info *bdi = current->backing_dev_info;

	return !(current->flags & PF_LIGHT_THROTTLE) || !bdi || bdi_write_congested(bdi);
}

unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				unsigned long *nr_scanned, struct scan_control *sc, isolate_mode_t mode,
				enum lru_list lru)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0;
	unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
	unsigned long nr_skipped[MAX_NR_ZONES] = {};
	unsigned long scan = 0;
	LIST_HEAD(pages_skipped);

	while (scan < nr_to_scan && nr_taken < nr_to_scan && !list_empty(src)) {
		struct page *page = list_last_entry(src, struct page, lru);

		VM_BUG_ON_PAGE(!PageLRU(page), page);
		if (page_zonenum(page) > sc->reclaim_idx) {
			list_move(&page->lru, &pages_skipped);
			nr_skipped[page_zonenum(page)]++;
			continue;
		}
		scan++;
		switch (__isolate_lru_page(page, mode)) {
		case 0:
			nr_taken++;
			nr_zone_taken[page_zonenum(page)]++;
			list_move(&page->lru, dst);
			break;
		case -EBUSY:
			/* Being freed, or not what this scan may take: it rotates. */
			list_move(&page->lru, src);
			continue;
		default:
			BUG();
		}
	}

	if (!list_empty(&pages_skipped)) {
		unsigned long total_skipped = 0;

		for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
			if (!nr_skipped[zid])
				continue;
			__count_vm_events((enum vm_event_item)(PGSCAN_SKIP_DMA + zid), (long)nr_skipped[zid]);
			total_skipped += nr_skipped[zid];
		}
		/*
		 * A list full of ineligible pages is not free to walk: count
		 * them all once the list ran dry, else a quarter, so that the
		 * priority still falls.
		 */
		scan += list_empty(src) ? total_skipped : total_skipped >> 2;
		/* Back at the head, in the order they had. */
		list_splice(&pages_skipped, src);
	}
	*nr_scanned = scan;
	for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
		if (!nr_zone_taken[zid])
			continue;
		update_lru_size(lruvec, lru, (enum zone_type)zid, -(int)nr_zone_taken[zid]);
	}
	trace_mm_vmscan_lru_isolate((int)sc->reclaim_idx, sc->order, nr_to_scan, scan, nr_taken, mode,
				    is_file_lru(lru));
	return nr_taken;
}

/*
 * Puts the pages back on the lists their flags now select (lru_lock held);
 * pages whose last reference went meanwhile are left on page_list to free.
 */
void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list)
{
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	LIST_HEAD(pages_to_free);

	lockdep_assert_held(&pgdat->lru_lock);

	while (!list_empty(page_list)) {
		struct page *page = list_last_entry(page_list, struct page, lru);

		VM_BUG_ON_PAGE(PageLRU(page), page);
		list_del(&page->lru);
		if (unlikely(!page_evictable(page))) {
			spin_unlock_irq(&pgdat->lru_lock);
			putback_lru_page(page);
			spin_lock_irq(&pgdat->lru_lock);
			continue;
		}
		lruvec = mem_cgroup_page_lruvec(page, pgdat);
		SetPageLRU(page);
		enum lru_list lru = page_lru(page);
		add_page_to_lru_list(page, lruvec, lru);
		if (is_active_lru(lru))
			reclaim_stat->recent_rotated[page_is_file_cache(page)]++;
		if (put_page_testzero(page))
			free_unreferenced(page, &pages_to_free, pgdat, lruvec, lru);
	}
	list_splice(&pages_to_free, page_list);
}

/* Moves the pages of list to the head of lru (lru_lock held); returns how many moved. */
unsigned long move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list,
				       struct list_head *pages_to_free, enum lru_list lru)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	unsigned long pgmoved = 0;

	lockdep_assert_held(&pgdat->lru_lock);

	while (!list_empty(list)) {
		struct page *page = list_last_entry(list, struct page, lru);

		lruvec = mem_cgroup_page_lruvec(page, pgdat);
		VM_BUG_ON_PAGE(PageLRU(page), page);
		SetPageLRU(page);
		update_lru_size(lruvec, lru, page_zonenum(page), 1);
		list_move(&page->lru, &lruvec->lists[lru]);
		pgmoved++;
		if (put_page_testzero(page))
			free_unreferenced(page, pages_to_free, pgdat, lruvec, lru);
	}
	if (!is_active_lru(lru))
		__count_vm_events(PGDEACTIVATE, (long)pgmoved);
	return pgmoved;
}

void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
			enum lru_list lru)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	int file = is_file_lru(lru);
	unsigned long nr_taken, nr_scanned, nr_rotated = 0;
	unsigned long vm_flags;
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);

	lru_add_drain();

	spin_lock_irq(&pgdat->lru_lock);
	nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned, sc, reclaim_isolate_mode(sc), lru);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), (long)nr_taken);
	reclaim_stat->recent_scanned[file] += nr_taken;
	if (global_reclaim(sc))
		__mod_node_page_state(pgdat, NR_PAGES_SCANNED, (long)nr_scanned);
	__count_vm_events(PGREFILL, (long)nr_scanned);
	spin_unlock_irq(&pgdat->lru_lock);

	while (!list_empty(&l_hold)) {
		struct page *page = list_last_entry(&l_hold, struct page, lru);
		list_del(&page->lru);

		if (unlikely(!page_evictable(page))) {
			putback_lru_page(page);
			continue;
		}
		/* Too many buffer heads in the system: strip them from the pages being aged. */
		if (unlikely(READ_ONCE(buffer_heads_over_limit)) && (PagePrivate(page) || PagePrivate2(page)) &&
		    trylock_page(page)) {
			if (PagePrivate(page) || PagePrivate2(page))
				try_to_release_page(page, 0);
			unlock_page(page);
		}
		if (page_referenced(page, 0, sc->target_mem_cgroup, &vm_flags)) {
			nr_rotated++;
			/*
			 * Executable file pages in use stay active: they are
			 * cheap to keep and costly to lose under a streaming
			 * workload.
			 */
			if ((vm_flags & VM_EXEC) && page_is_file_cache(page)) {
				list_add(&page->lru, &l_active);
				continue;
			}
		}
		ClearPageActive(page);
		list_add(&page->lru, &l_inactive);
	}

	spin_lock_irq(&pgdat->lru_lock);
	/* Every referenced page counts as rotated, kept active or not. */
	reclaim_stat->recent_rotated[file] += nr_rotated;
	move_active_pages_to_lru(lruvec, &l_active, &l_hold, lru);
	move_active_pages_to_lru(lruvec, &l_inactive, &l_hold, (enum lru_list)(lru - LRU_ACTIVE));
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), -(long)nr_taken);
	spin_unlock_irq(&pgdat->lru_lock);

	mem_cgroup_uncharge_list(&l_hold);
	free_hot_cold_page_list(&l_hold, true);
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
				   enum lru_list lru)
{
	LIST_HEAD(page_list);
	unsigned long nr_scanned, nr_reclaimed, nr_taken;
	unsigned long nr_dirty = 0, nr_congested = 0, nr_unqueued_dirty = 0, nr_writeback = 0, nr_immediate = 0;
	int file = is_file_lru(lru);
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;

	if (!inactive_reclaimable_pages(lruvec, sc, lru))
		return 0;

	while (unlikely(too_many_isolated(pgdat, file, sc))) {
		congestion_wait(BLK_RW_ASYNC, THROTTLE_TICKS);
		/* A task being killed frees more by exiting than by reclaiming. */
		if (fatal_signal_pending(current))
			return RECLAIM_BATCH;
	}

	lru_add_drain();

	spin_lock_irq(&pgdat->lru_lock);
	nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned, sc, reclaim_isolate_mode(sc), lru);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), (long)nr_taken);
	reclaim_stat->recent_scanned[file] += nr_taken;
	if (global_reclaim(sc)) {
		__mod_node_page_state(pgdat, NR_PAGES_SCANNED, (long)nr_scanned);
		__count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, (long)nr_scanned);
	}
	spin_unlock_irq(&pgdat->lru_lock);

	if (nr_taken == 0)
		return 0;

	nr_reclaimed = shrink_page_list(&page_list, pgdat, sc, TTU_UNMAP, &nr_dirty, &nr_unqueued_dirty,
					&nr_congested, &nr_writeback, &nr_immediate, false);

	spin_lock_irq(&pgdat->lru_lock);
	if (global_reclaim(sc))
		__count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, (long)nr_reclaimed);
	putback_inactive_pages(lruvec, &page_list);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), -(long)nr_taken);
	spin_unlock_irq(&pgdat->lru_lock);

	mem_cgroup_uncharge_list(&page_list);
	free_hot_cold_page_list(&page_list, true);

	/* Every page taken was under writeback: the node writes back faster than it reclaims. */
	if (nr_writeback && nr_writeback == nr_taken)
		set_bit(PGDAT_WRITEBACK, &pgdat->flags);

	if (sane_reclaim(sc)) {
		if (nr_dirty && nr_dirty == nr_congested)
			set_bit(PGDAT_CONGESTED, &pgdat->flags);
		/* The flushers fall behind: the reclaim thread may write file pages itself. */
		if (nr_unqueued_dirty == nr_taken)
			set_bit(PGDAT_DIRTY, &pgdat->flags);
		if (nr_immediate && current_may_throttle())
			congestion_wait(BLK_RW_ASYNC, THROTTLE_TICKS);
	}

	if (!sc->hibernation_mode && !current_is_kswapd() && current_may_throttle())
		wait_iff_congested(pgdat, BLK_RW_ASYNC, THROTTLE_TICKS);

	trace_mm_vmscan_lru_shrink_inactive(pgdat->node_id, nr_scanned, nr_reclaimed, sc->priority, file);
	return nr_reclaimed;
}

/* Reclaims from one list: active lists are only aged, and only when their inactive list is too small. */
static unsigned long shrink_list(enum lru_list lru, unsigned long nr_to_scan, struct lruvec *lruvec,
				 struct scan_control *sc)
{
	if (is_active_lru(lru)) {
		if (inactive_list_is_low(lruvec, is_file_lru(lru), sc))
			shrink_active_list(nr_to_scan, lruvec, sc, lru);
		return 0;
	}
	return shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
}

void get_scan_count(struct lruvec *lruvec, struct mem_cgroup *memcg, struct scan_control *sc,
		    unsigned long *nr, unsigned long *lru_pages)
{
	/* A group of the legacy hierarchy may have a swappiness of its own. */
	int swappiness = mem_cgroup_swappiness(memcg);
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	u64 fraction[2] = {};
	u64 denominator = 0;
	enum scan_balance scan_balance;
	bool force_scan = false;

	if (current_is_kswapd()) {
		if (!pgdat_reclaimable(pgdat))
			force_scan = true;
		/* An offline group's pages are reclaimed in full: nobody is going to use them. */
		if (!mem_cgroup_online(memcg))
			force_scan = true;
	}
	if (!global_reclaim(sc))
		force_scan = true;

	if (!sc->may_swap || mem_cgroup_get_nr_swap_pages(memcg) <= 0) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (!global_reclaim(sc) && !swappiness) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (!sc->priority && swappiness) {
		scan_balance = SCAN_EQUAL;
		goto out;
	}
	if (global_reclaim(sc)) {
		unsigned long pgdatfile = node_page_state(pgdat, NR_ACTIVE_FILE) +
					  node_page_state(pgdat, NR_INACTIVE_FILE);
		unsigned long pgdatfree = free_pages_pgdat(pgdat);
		unsigned long total_high_wmark = 0;

		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &pgdat->node_zones[z];

			if (managed_zone(zone))
				total_high_wmark += zone->watermark[WMARK_HIGH];
		}
		/* The file cache is nearly gone: anonymous pages must give. */
		if (pgdatfile + pgdatfree <= total_high_wmark) {
			scan_balance = SCAN_ANON;
			goto out;
		}
	}
	if (!inactive_list_is_low(lruvec, true, sc) &&
	    lruvec_lru_size(lruvec, LRU_INACTIVE_FILE, sc->reclaim_idx) >> sc->priority) {
		scan_balance = SCAN_FILE;
		goto out;
	}

	scan_balance = SCAN_FRACT;
	{
		unsigned long anon_prio = (unsigned long)swappiness;
		unsigned long file_prio = 200 - anon_prio;
		unsigned long anon = lruvec_lru_size(lruvec, LRU_ACTIVE_ANON, MAX_NR_ZONES) +
				     lruvec_lru_size(lruvec, LRU_INACTIVE_ANON, MAX_NR_ZONES);
		unsigned long file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE, MAX_NR_ZONES) +
				     lruvec_lru_size(lruvec, LRU_INACTIVE_FILE, MAX_NR_ZONES);

		spin_lock_irq(&pgdat->lru_lock);
		/* Forget old history by halving both counts once they cover a quarter of the lists. */
		if (unlikely(reclaim_stat->recent_scanned[0] > anon / 4)) {
			reclaim_stat->recent_scanned[0] /= 2;
			reclaim_stat->recent_rotated[0] /= 2;
		}
		if (unlikely(reclaim_stat->recent_scanned[1] > file / 4)) {
			reclaim_stat->recent_scanned[1] /= 2;
			reclaim_stat->recent_rotated[1] /= 2;
		}
		unsigned long ap = anon_prio * (reclaim_stat->recent_scanned[0] + 1) /
				   (reclaim_stat->recent_rotated[0] + 1);
		unsigned long fp = file_prio * (reclaim_stat->recent_scanned[1] + 1) /
				   (reclaim_stat->recent_rotated[1] + 1);
		spin_unlock_irq(&pgdat->lru_lock);

		fraction[0] = ap;
		fraction[1] = fp;
		denominator = ap + fp + 1;
	}
out:
	bool some_scanned = false;
	for (int pass = 0; !some_scanned && pass < 2; pass++) {
		*lru_pages = 0;
		for (int l = 0; l < NR_LRU_LISTS - 1; l++) {
			enum lru_list lru = (enum lru_list)l;
			int file = is_file_lru(lru);
			unsigned long size = lruvec_lru_size(lruvec, lru, sc->reclaim_idx);
			unsigned long scan = size >> sc->priority;

			if (!scan && pass && force_scan)
				scan = size < RECLAIM_BATCH ? size : RECLAIM_BATCH;

			switch (scan_balance) {
			case SCAN_EQUAL:
				break;
			case SCAN_FRACT:
				scan = (unsigned long)((u64)scan * fraction[file] / denominator);
				break;
			case SCAN_FILE:
			case SCAN_ANON:
				if ((scan_balance == SCAN_FILE) != (file != 0)) {
					size = 0;
					scan = 0;
				}
				break;
			}
			*lru_pages += size;
			nr[lru] = scan;
			some_scanned |= !!scan;
		}
	}
}

void shrink_node_memcg(struct pglist_data *pgdat, struct mem_cgroup *memcg, struct scan_control *sc,
		       unsigned long *lru_pages)
{
	struct lruvec *lruvec = mem_cgroup_lruvec(pgdat, memcg);
	unsigned long nr[NR_LRU_LISTS] = {};
	unsigned long targets[NR_LRU_LISTS];
	unsigned long nr_reclaimed = 0;
	unsigned long nr_to_reclaim = sc->nr_to_reclaim;
	bool scan_adjusted;

	/* A group's lists learn their node when first reclaimed. */
	if (unlikely(lruvec->pgdat != pgdat))
		lruvec->pgdat = pgdat;

	get_scan_count(lruvec, memcg, sc, nr, lru_pages);
	for (int l = 0; l < NR_LRU_LISTS; l++)
		targets[l] = nr[l];

	/*
	 * A direct reclaimer at the first priority scans its whole share:
	 * proportional scanning there would only delay the next pass.
	 */
	scan_adjusted = global_reclaim(sc) && !current_is_kswapd() && sc->priority == RECLAIM_PRIORITY_DEFAULT;

	/* The pages written below go to their devices together. */
	struct blk_plug plug;
	blk_start_plug(&plug);
	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int l = 0; l < NR_LRU_LISTS - 1; l++) {
			enum lru_list lru = (enum lru_list)l;

			if (!nr[lru])
				continue;
			unsigned long nr_to_scan = nr[lru] < RECLAIM_BATCH ? nr[lru] : RECLAIM_BATCH;
			nr[lru] -= nr_to_scan;
			nr_reclaimed += shrink_list(lru, nr_to_scan, lruvec, sc);
		}
		if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
			continue;

		/*
		 * The target is met: stop the kind with less left to scan,
		 * and scan the other only as far (in proportion to its
		 * target) as the first one got.
		 */
		unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
		unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
		if (!nr_file || !nr_anon)
			break;

		unsigned long percentage;
		int lru;
		if (nr_file > nr_anon) {
			unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
			lru = LRU_BASE;
			percentage = nr_anon * 100 / scan_target;
		} else {
			unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
			lru = LRU_FILE;
			percentage = nr_file * 100 / scan_target;
		}
		nr[lru] = 0;
		nr[lru + LRU_ACTIVE] = 0;

		/* The other kind. */
		lru = (lru == LRU_FILE) ? LRU_BASE : LRU_FILE;
		for (int k = 0; k < 2; k++) {
			unsigned long l = lru + k * LRU_ACTIVE;
			unsigned long done = targets[l] - nr[l];

			nr[l] = targets[l] * (100 - percentage) / 100;
			nr[l] -= done < nr[l] ? done : nr[l];
		}
		scan_adjusted = true;
	}
	blk_finish_plug(&plug);
	sc->nr_reclaimed += nr_reclaimed;

	/* Keep the anonymous inactive list from running dry even when nothing anonymous was scanned. */
	if (inactive_list_is_low(lruvec, false, sc))
		shrink_active_list(RECLAIM_BATCH, lruvec, sc, LRU_ACTIVE_ANON);
}

} // extern "C"

namespace {

bool in_reclaim_compaction(const struct scan_control *sc)
{
	return sc->order && (sc->order > PAGE_ALLOC_COSTLY_ORDER || sc->priority < RECLAIM_PRIORITY_DEFAULT - 2);
}

/*
 * Reclaim for a high-order request goes on until compaction has enough free
 * pages to work with, or until reclaim stops making progress.
 */
bool should_continue_reclaim(struct pglist_data *pgdat, unsigned long nr_reclaimed, unsigned long nr_scanned,
			     struct scan_control *sc)
{
	if (!in_reclaim_compaction(sc))
		return false;
	if (sc->gfp_mask & __GFP_REPEAT) {
		if (!nr_reclaimed && !nr_scanned)
			return false;
	} else if (!nr_reclaimed) {
		return false;
	}

	unsigned long pages_for_compaction = 2UL << sc->order;
	unsigned long inactive_lru_pages = node_page_state(pgdat, NR_INACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		inactive_lru_pages += node_page_state(pgdat, NR_INACTIVE_ANON);
	if (sc->nr_reclaimed < pages_for_compaction && inactive_lru_pages > pages_for_compaction)
		return true;

	for (int z = 0; z <= (int)sc->reclaim_idx; z++) {
		struct zone *zone = &pgdat->node_zones[z];

		if (!managed_zone(zone))
			continue;
		switch (compaction_suitable(zone, sc->order, 0, sc->reclaim_idx)) {
		case COMPACT_SUCCESS:
		case COMPACT_CONTINUE:
			return false;
		default:
			break;
		}
	}
	return true;
}

} // namespace

extern "C" bool shrink_node(struct pglist_data *pgdat, struct scan_control *sc)
{
	struct reclaim_state *reclaim_state = current->reclaim_state;
	unsigned long nr_reclaimed, nr_scanned;
	bool reclaimable = false;

	do {
		struct mem_cgroup *root = sc->target_mem_cgroup;
		struct mem_cgroup_reclaim_cookie reclaim = { pgdat, sc->priority };
		unsigned long node_lru_pages = 0;
		struct mem_cgroup *memcg;

		nr_reclaimed = sc->nr_reclaimed;
		nr_scanned = sc->nr_scanned;

		memcg = mem_cgroup_iter(root, nullptr, &reclaim);
		do {
			unsigned long lru_pages;
			unsigned long reclaimed = sc->nr_reclaimed;
			unsigned long scanned = sc->nr_scanned;

			if (mem_cgroup_low(root, memcg)) {
				if (!sc->may_thrash)
					continue;
				mem_cgroup_events(memcg, MEMCG_LOW, 1);
			}
			shrink_node_memcg(pgdat, memcg, sc, &lru_pages);
			node_lru_pages += lru_pages;
			if (memcg)
				shrink_slab(sc->gfp_mask, pgdat->node_id, memcg, sc->nr_scanned - scanned, lru_pages);
			vmpressure(sc->gfp_mask, memcg, false, sc->nr_scanned - scanned, sc->nr_reclaimed - reclaimed);

			/* Group reclaim stops at its target; global reclaim treats every group alike. */
			if (!global_reclaim(sc) && sc->nr_reclaimed >= sc->nr_to_reclaim) {
				mem_cgroup_iter_break(root, memcg);
				break;
			}
		} while ((memcg = mem_cgroup_iter(root, memcg, &reclaim)));

		if (global_reclaim(sc))
			shrink_slab(sc->gfp_mask, pgdat->node_id, nullptr, sc->nr_scanned - nr_scanned, node_lru_pages);
		if (reclaim_state) {
			sc->nr_reclaimed += reclaim_state->reclaimed_slab;
			reclaim_state->reclaimed_slab = 0;
		}
		vmpressure(sc->gfp_mask, sc->target_mem_cgroup, true, sc->nr_scanned - nr_scanned,
			   sc->nr_reclaimed - nr_reclaimed);
		if (sc->nr_reclaimed - nr_reclaimed)
			reclaimable = true;
	} while (should_continue_reclaim(pgdat, sc->nr_reclaimed - nr_reclaimed, sc->nr_scanned - nr_scanned, sc));

	/* Anything freed by anyone proves the node is not hopeless for its reclaim thread. */
	if (reclaimable)
		pgdat->kswapd_failures = 0;
	return reclaimable;
}
