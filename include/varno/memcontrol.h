/*
 * STAND-IN for the memory controller until control groups exist: the
 * controller is disabled, every page belongs to no group, charges always
 * succeed and charge nothing, and a page's LRU vector is its node's own.
 * The bodies are here (inline) or in mm/cgroup_standin.cpp; the memory
 * controller's work replaces both with the real interface.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>

struct page;
struct mm_struct;
struct mem_cgroup;
struct list_head;

/* Statistics a group keeps for its pages (moved by the page-cache code). */
enum mem_cgroup_stat_index {
	MEM_CGROUP_STAT_CACHE,
	MEM_CGROUP_STAT_RSS,
	MEM_CGROUP_STAT_RSS_HUGE,
	MEM_CGROUP_STAT_FILE_MAPPED,
	MEM_CGROUP_STAT_DIRTY,
	MEM_CGROUP_STAT_WRITEBACK,
	MEM_CGROUP_STAT_SWAP,
	MEM_CGROUP_STAT_NSTATS,
};

static inline bool mem_cgroup_disabled(void) { return true; }
static inline unsigned short mem_cgroup_id(struct mem_cgroup *memcg) { return 0; }
static inline struct mem_cgroup *mem_cgroup_from_id(unsigned short id) { return nullptr; }
static inline struct mem_cgroup *page_memcg(struct page *page) { return nullptr; }
static inline struct mem_cgroup *page_memcg_rcu(struct page *page) { return nullptr; }
static inline struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct pglist_data *pgdat)
{
	return node_lruvec(pgdat);
}
static inline struct lruvec *mem_cgroup_lruvec(struct pglist_data *pgdat, struct mem_cgroup *memcg)
{
	return node_lruvec(pgdat);
}
static inline void mem_cgroup_update_lru_size(struct lruvec *lruvec, int lru, int zid, int nr_pages) {}

/* Charging: a page is charged before it is published and committed after. */
static inline int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask,
					struct mem_cgroup **memcgp, bool compound)
{
	*memcgp = nullptr;
	return 0;
}
static inline void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare,
					    bool compound) {}
static inline void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg, bool compound) {}
static inline void mem_cgroup_uncharge(struct page *page) {}
static inline void mem_cgroup_uncharge_list(struct list_head *page_list) {}
static inline void mem_cgroup_migrate(struct page *oldpage, struct page *newpage) {}

/* Per-page group statistics under the page's group lock. */
static inline struct mem_cgroup *lock_page_memcg(struct page *page) { return nullptr; }
static inline void unlock_page_memcg(struct page *page) {}
static inline void mem_cgroup_inc_page_stat(struct page *page, enum mem_cgroup_stat_index idx) {}
static inline void mem_cgroup_dec_page_stat(struct page *page, enum mem_cgroup_stat_index idx) {}

/* (D) An event (such as a major fault) counted for the group of an address space's owner. */
#include <varno/vm_event_item.h>
static inline void mem_cgroup_count_vm_event(struct mm_struct *mm, enum vm_event_item idx) {}

/* (G) A page's swap slot charged to its group before the page goes to swap: 0, or -ENOMEM over the limit. */
#include <asm/pgtable.h>
static inline int mem_cgroup_try_charge_swap(struct page *page, swp_entry_t entry) { return 0; }
/* (G) The group charged for a slot lets it go when the slot is freed. */
static inline void mem_cgroup_uncharge_swap(swp_entry_t entry) {}

/*
 * STAND-IN (E): without groups no writeback context has a group domain to
 * throttle in, and a group has no file pages of its own to report.
 */
struct bdi_writeback;
struct wb_domain;
static inline struct wb_domain *mem_cgroup_wb_domain(struct bdi_writeback *wb) { return nullptr; }
static inline void mem_cgroup_wb_stats(struct bdi_writeback *wb, unsigned long *pfilepages,
				       unsigned long *pheadroom, unsigned long *pdirty, unsigned long *pwriteback)
{
	*pfilepages = *pheadroom = *pdirty = *pwriteback = 0;
}

/*
 * The out-of-memory killer's view of groups: without groups no task is in
 * one, no group is over a limit and a faulting task has no group OOM to
 * finish.
 */
struct task_struct;
static inline bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg)
{
	return true;
}
static inline unsigned long mem_cgroup_get_limit(struct mem_cgroup *memcg) { return 0; }
static inline int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *),
					void *arg)
{
	return 0;
}
static inline void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p) {}
static inline bool mem_cgroup_oom_synchronize(bool handle) { return false; }

/*
 * Reclaim's view of groups: the walk under a target visits the root alone
 * (as NULL), no group is protected or over its soft limit, and pressure
 * has no listener.
 */
struct mem_cgroup_reclaim_cookie {
	struct pglist_data *pgdat;
	int priority;
	unsigned int generation;
};
enum mem_cgroup_events_index { MEMCG_LOW, MEMCG_HIGH, MEMCG_MAX, MEMCG_OOM, MEMCG_NR_EVENTS };
static inline struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
						 struct mem_cgroup_reclaim_cookie *reclaim)
{
	return nullptr;
}
static inline void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev) {}
static inline bool mem_cgroup_low(struct mem_cgroup *root, struct mem_cgroup *memcg) { return false; }
static inline void mem_cgroup_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx,
				     unsigned int nr) {}
static inline unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp_mask,
							  unsigned long *total_scanned)
{
	return 0;
}
static inline int mem_cgroup_select_victim_node(struct mem_cgroup *memcg) { return 0; }
static inline void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned,
			      unsigned long reclaimed) {}
static inline void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio) {}
/* The inode number of the group directory a page is charged to: none without groups. */
static inline unsigned long page_cgroup_ino(struct page *page) { return 0; }
