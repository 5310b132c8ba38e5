/*
 * Page reclaim: taking pages off the LRU lists and freeing them, the
 * per-node reclaim threads, direct and node reclaim. Single pages move on
 * and off the lists through isolate_lru_page/putback_lru_page (migration,
 * compaction, mlock, hot-unplug); compaction isolates under the node's
 * lru_lock with __isolate_lru_page.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>

struct page;
struct address_space;
struct mem_cgroup;
struct zonelist;

/* Which pages an isolation may take (a bit set). */
typedef unsigned int isolate_mode_t;
#define ISOLATE_ONLY_CLEAN          ((isolate_mode_t)0x1) /* skip dirty and writeback pages */
#define ISOLATE_ONLY_UNMAPPED       ((isolate_mode_t)0x2) /* skip mapped pages */
#define ISOLATE_FOR_ASYNC_MIGRATION ((isolate_mode_t)0x4) /* skip writeback, and dirty pages that cannot migrate */
#define ISOLATE_ALSO_UNEVICTABLE    ((isolate_mode_t)0x8) /* unevictable pages may be taken */

/* Pages isolated or scanned in one step. */
#define RECLAIM_BATCH 32UL
/* Scan priority: a list is scanned by its size shifted right by the priority. */
#define RECLAIM_PRIORITY_DEFAULT 12
/* A node whose reclaim thread failed this many runs in a row is hopeless. */
#define RECLAIM_RETRIES_MAX 16

/* zone_reclaim_mode bits. */
#define RECLAIM_ZONE        0x1
#define RECLAIM_WRITE_MODE  0x2
#define RECLAIM_UNMAP_MODE  0x4

/* node_reclaim results. */
#define NODE_RECLAIM_NO_CACHE (-1) /* too little reclaimable cache on the node */
#define NODE_RECLAIM_SKIPPED  (-2) /* no scan attempted */

/* One reclaim request, on the caller's stack. */
struct scan_control {
	unsigned long nr_to_reclaim;
	gfp_t gfp_mask;
	int order;
	nodemask_t *nodemask;
	struct mem_cgroup *target_mem_cgroup;
	int priority;
	enum zone_type reclaim_idx;
	unsigned int may_writepage : 1;
	unsigned int may_unmap : 1;
	unsigned int may_swap : 1;
	unsigned int may_thrash : 1;
	unsigned int hibernation_mode : 1;
	unsigned int compaction_ready : 1;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
};

/* Pages slab freeing gave back while the task reclaims (task_struct.reclaim_state). */
struct reclaim_state {
	unsigned long reclaimed_slab;
};

/* Results of the reference check of one page. */
enum page_references {
	PAGEREF_RECLAIM = 0,
	PAGEREF_RECLAIM_CLEAN = 1,
	PAGEREF_KEEP = 2,
	PAGEREF_ACTIVATE = 3,
};

/* Results of writing one page out from reclaim. */
typedef enum {
	PAGE_KEEP = 0,
	PAGE_ACTIVATE = 1,
	PAGE_SUCCESS = 2,
	PAGE_CLEAN = 3,
} pageout_t;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- single pages on and off the LRU lists ---- */
/* Takes the page off its LRU list with a reference: 0, or -EBUSY when it was on none. */
int isolate_lru_page(struct page *page);
/* Returns an isolated page to the list its state selects and drops the isolation reference. */
void putback_lru_page(struct page *page);
/*
 * Under the node's lru_lock: whether the LRU page may be taken in mode: 0
 * (a reference taken, PG_lru cleared: the caller moves it off its list),
 * -EBUSY (leave it), -EINVAL (not on a list, or unevictable and not allowed).
 */
int __isolate_lru_page(struct page *page, isolate_mode_t mode);
/* Frees the clean file pages of page_list (contiguous allocation); the others stay on it. */
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list);
/* Detaches the locked page from mapping when only the caller and the cache hold it: 1, else 0. */
int remove_mapping(struct address_space *mapping, struct page *page);
int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed);

/* ---- the engine ---- */
bool shrink_node(struct pglist_data *pgdat, struct scan_control *sc);
unsigned long shrink_page_list(struct list_head *page_list, struct pglist_data *pgdat,
			       struct scan_control *sc, unsigned int ttu_flags,
			       unsigned long *ret_nr_dirty, unsigned long *ret_nr_unqueued_dirty,
			       unsigned long *ret_nr_congested, unsigned long *ret_nr_writeback,
			       unsigned long *ret_nr_immediate, bool force_reclaim);
unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				unsigned long *nr_scanned, struct scan_control *sc, isolate_mode_t mode,
				enum lru_list lru);
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
			enum lru_list lru);
unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
				   enum lru_list lru);
bool inactive_list_is_low(struct lruvec *lruvec, bool file, struct scan_control *sc);
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx);
bool pgdat_reclaimable(struct pglist_data *pgdat);
unsigned long pgdat_reclaimable_pages(struct pglist_data *pgdat);
unsigned long zone_reclaimable_pages(struct zone *zone);
/* vm.swappiness */
extern int vm_swappiness;

/* ---- entries ---- */
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask);
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
					   bool may_swap);
unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
				     struct pglist_data *pgdat, unsigned long *nr_scanned);
unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
/* Reclaims page cache on pgdat before the allocator goes remote: NODE_RECLAIM_* or 0/1. */
int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order);
unsigned long node_pagecache_reclaimable(struct pglist_data *pgdat);
/* vm.zone_reclaim_mode, vm.min_unmapped_ratio, vm.min_slab_ratio */
extern int node_reclaim_mode;
extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;

/* ---- the per-node reclaim thread ---- */
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
/* Starts "kswapd<nid>" if the node has none: 0 or the creation error. */
int kswapd_run(int nid);
void kswapd_stop(int nid);
bool zone_balanced(struct zone *zone, int order, int classzone_idx);

#ifdef __cplusplus
}
#endif
