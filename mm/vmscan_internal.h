/*
 * What the parts of page reclaim share: who is reclaiming, whether there is
 * swap to reclaim anonymous pages into, the page-level decisions.
 */
#pragma once
#include <varno/cgroup.h>
#include <varno/memcontrol.h>
#include <varno/mm_inline.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include <varno/vmscan.h>

/* The caller is a node's reclaim thread. */
static inline bool current_is_kswapd(void) { return current->flags & PF_RECLAIM_THREAD; }

/* Reclaim for the whole system, not for one group's limit. */
static inline bool global_reclaim(const struct scan_control *sc) { return !sc->target_mem_cgroup; }

/*
 * Reclaim whose dirty and congestion tracking is trusted to throttle: global
 * reclaim, or a group's on the unified hierarchy (groups on the legacy
 * hierarchy cannot tell their own writeback: their reclaim waits for it).
 */
static inline bool sane_reclaim(const struct scan_control *sc)
{
	return global_reclaim(sc) || cgroup_subsys_on_dfl_key[memory_cgrp_id];
}

/* Free swap space anonymous pages can be moved to. */
static inline long reclaim_nr_swap_pages(void) { return get_nr_swap_pages(); }
/* The swap space is so full that activated pages should give their slots back. */
static inline bool reclaim_swap_full(struct page *page) { return mem_cgroup_swap_full(page); }

#ifdef __cplusplus
extern "C" {
#endif
enum page_references page_check_references(struct page *page, struct scan_control *sc);
void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);
pageout_t pageout(struct page *page, struct address_space *mapping);
bool current_may_throttle(void);
void shrink_node_memcg(struct pglist_data *pgdat, struct mem_cgroup *memcg, struct scan_control *sc,
		       unsigned long *lru_pages);
bool allow_direct_reclaim(struct pglist_data *pgdat);
void shrink_zones(struct zonelist *zonelist, struct scan_control *sc);
void get_scan_count(struct lruvec *lruvec, struct mem_cgroup *memcg, struct scan_control *sc,
		    unsigned long *nr, unsigned long *lru_pages);
void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list);
unsigned long move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list,
				       struct list_head *pages_to_free, enum lru_list lru);
bool compaction_ready(struct zone *zone, struct scan_control *sc);
int balance_pgdat(struct pglist_data *pgdat, int order, int classzone_idx);
#ifdef __cplusplus
}
#endif
