/*
 * The memory controller's interface to the rest of memory management:
 * pages are charged to the group of the address space that brings them
 * in, sit on that group's LRU vectors, and are reclaimed from the group
 * when it reaches its limit. The group object itself is private to
 * mm/memcontrol*.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/bug.h>
#include <varno/vm_event_item.h>
#include <varno/memcg_kmem.h>
#include <varno/mm_types.h>
#include <varno/atomic.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/cgroup-defs.h>
#include <asm/current.h>
#include <asm/pgtable.h>

struct page;
struct mm_struct;
struct mem_cgroup;
struct list_head;
struct task_struct;
struct cgroup_subsys_state;

/* Statistics a group keeps for its pages (per processor, summed on reading). */
enum mem_cgroup_stat_index {
	MEM_CGROUP_STAT_CACHE,
	MEM_CGROUP_STAT_RSS,
	MEM_CGROUP_STAT_RSS_HUGE,
	MEM_CGROUP_STAT_FILE_MAPPED,
	MEM_CGROUP_STAT_DIRTY,
	MEM_CGROUP_STAT_WRITEBACK,
	MEM_CGROUP_STAT_SWAP,
	MEM_CGROUP_STAT_NSTATS,
	MEMCG_KERNEL_STACK_KB = MEM_CGROUP_STAT_NSTATS,
	MEMCG_SLAB_RECLAIMABLE,
	MEMCG_SLAB_UNRECLAIMABLE,
	MEMCG_SOCK,
	MEMCG_NR_STAT,
};

enum mem_cgroup_events_index {
	MEM_CGROUP_EVENTS_PGPGIN,
	MEM_CGROUP_EVENTS_PGPGOUT,
	MEM_CGROUP_EVENTS_PGFAULT,
	MEM_CGROUP_EVENTS_PGMAJFAULT,
	MEM_CGROUP_EVENTS_NSTATS,
	MEMCG_LOW = MEM_CGROUP_EVENTS_NSTATS,
	MEMCG_HIGH,
	MEMCG_MAX,
	MEMCG_OOM,
	MEMCG_NR_EVENTS,
};

struct mem_cgroup_reclaim_cookie {
	struct pglist_data *pgdat;
	int priority;
	unsigned int generation;
};

extern "C" {

extern struct mem_cgroup *root_mem_cgroup;
extern int cgroup_subsys_enabled_key[];

/* Switched off at boot ("cgroup_disable=memory"): every entry point returns its neutral result. */
static inline bool mem_cgroup_disabled(void) { return !cgroup_subsys_enabled_key[4]; }

unsigned short mem_cgroup_id(struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_from_id(unsigned short id);
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
void mem_cgroup_put(struct mem_cgroup *memcg);
struct page_counter *mem_cgroup_memory_counter(struct mem_cgroup *memcg);
int mem_cgroup_count_children(struct mem_cgroup *memcg);
/* The inode number of the nearest online group directory a page is charged to, or 0. */
unsigned long page_cgroup_ino(struct page *page);

/*
 * LRU vectors: a charged page sits on its group's vector of its node; the
 * root group's vector (and that of pages charged to nobody) is the node's
 * own, so reclaim that knows nothing of groups still sees them.
 */
struct lruvec *mem_cgroup_lruvec(struct pglist_data *pgdat, struct mem_cgroup *memcg);

/* Inline: every page added to or taken off an LRU list asks, nearly always for the node's own. */
static inline struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct pglist_data *pgdat)
{
	if (mem_cgroup_disabled())
		return node_lruvec(pgdat);
	struct mem_cgroup *memcg = page->mem_cgroup;

	if (!memcg || memcg == root_mem_cgroup)
		return node_lruvec(pgdat);
	return mem_cgroup_lruvec(pgdat, memcg);
}
void mem_cgroup_lru_size_underflow(struct lruvec *lruvec, int lru, int zid, long size);

static inline void mem_cgroup_update_lru_size(struct lruvec *lruvec, int lru, int zid, int nr_pages)
{
	long size = lruvec->lru_zone_size[zid][lru] + nr_pages;

	if (unlikely(size < 0)) {
		mem_cgroup_lru_size_underflow(lruvec, lru, zid, size);
		size = 0;
	}
	lruvec->lru_zone_size[zid][lru] = size;
}

/* Charging: a page is charged before it is published and committed after. */
int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask, struct mem_cgroup **memcgp,
			  bool compound);
void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare, bool compound);
void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg, bool compound);
void mem_cgroup_uncharge(struct page *page);
void mem_cgroup_uncharge_list(struct list_head *page_list);
void mem_cgroup_migrate(struct page *oldpage, struct page *newpage);
void mem_cgroup_handle_over_high(void);

static inline struct mem_cgroup *page_memcg(struct page *page) { return page->mem_cgroup; }
static inline struct mem_cgroup *page_memcg_rcu(struct page *page)
{
	return __atomic_load_n(&page->mem_cgroup, __ATOMIC_RELAXED);
}

/*
 * The part of every group object, right after its css, that the
 * page-statistics paths read inline in their callers (mapping and
 * unmapping a file page, dirtying and writing it back). The rest of the
 * object is private to mm/memcontrol*.cpp.
 */
struct mem_cgroup_stat_cpu;
struct mem_cgroup_stat_head {
	/* Per processor; each processor's share begins with its count[MEMCG_NR_STAT]. */
	struct mem_cgroup_stat_cpu *stat;
	/* Non-zero while charges move out of the group: statistics updaters take move_lock. */
	atomic_t moving_account;
	/* The task that took move_lock in lock_page_memcg(), none while nobody holds it. */
	struct task_struct *move_lock_task;
};

inline constexpr unsigned long MEM_CGROUP_STAT_HEAD_OFFSET =
	(sizeof(struct cgroup_subsys_state) + alignof(struct mem_cgroup_stat_head) - 1) &
	~(alignof(struct mem_cgroup_stat_head) - 1);

static __always_inline struct mem_cgroup_stat_head *mem_cgroup_stat_head_of(struct mem_cgroup *memcg)
{
	return reinterpret_cast<struct mem_cgroup_stat_head *>((char *)memcg + MEM_CGROUP_STAT_HEAD_OFFSET);
}

/* This processor's count of a group's statistic. */
static __always_inline long &mem_cgroup_stat_count(struct mem_cgroup *memcg, int idx)
{
	return reinterpret_cast<long *>(mem_cgroup_stat_head_of(memcg)->stat)[idx];
}

/*
 * Per-page group statistics, bracketed by the page's group lock. A page's
 * group changes only while charges move out of it: then the group's
 * move_lock is taken (out of line), otherwise the read section is enough
 * (the mover waits for a grace period after announcing the move).
 */
struct mem_cgroup *lock_page_memcg_moving(struct page *page);
void unlock_page_memcg_moving(struct mem_cgroup *memcg);

static __always_inline struct mem_cgroup *lock_page_memcg(struct page *page)
{
	rcu_read_lock();
	if (mem_cgroup_disabled())
		return nullptr;
	struct mem_cgroup *memcg = page->mem_cgroup;

	if (unlikely(!memcg))
		return nullptr;
	/* No charge move out of the group: the read section is enough. */
	if (likely(atomic_read(&mem_cgroup_stat_head_of(memcg)->moving_account) <= 0))
		return memcg;
	return lock_page_memcg_moving(page);
}

static __always_inline void unlock_page_memcg(struct page *page)
{
	struct mem_cgroup *memcg = page->mem_cgroup;

	if (unlikely(memcg && mem_cgroup_stat_head_of(memcg)->move_lock_task == current))
		unlock_page_memcg_moving(memcg);
	rcu_read_unlock();
}

static __always_inline void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val)
{
	if (mem_cgroup_disabled())
		return;
	struct mem_cgroup *memcg = page->mem_cgroup;

	if (memcg)
		this_cpu_add(mem_cgroup_stat_count(memcg, idx), (long)val);
}
static inline void mem_cgroup_inc_page_stat(struct page *page, enum mem_cgroup_stat_index idx)
{
	mem_cgroup_update_page_stat(page, idx, 1);
}
static inline void mem_cgroup_dec_page_stat(struct page *page, enum mem_cgroup_stat_index idx)
{
	mem_cgroup_update_page_stat(page, idx, -1);
}
/*
 * Kernel memory: accounted slab caches allocate from a copy made for the
 * task's group, pages asked for with __GFP_ACCOUNT are charged whole. The
 * allocators call in only while some group accounts kernel memory.
 */
extern int memcg_nr_cache_ids;
struct kmem_cache;
struct kmem_cache *memcg_kmem_get_cache(struct kmem_cache *cachep);
void memcg_kmem_put_cache(struct kmem_cache *cachep);
int memcg_kmem_charge_memcg(struct page *page, gfp_t gfp, int order, struct mem_cgroup *memcg);
void memcg_kmem_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val);
/* Keep memcg_nr_cache_ids from growing while a caller sizes arrays by it. */
void memcg_get_cache_ids(void);
void memcg_put_cache_ids(void);
/* The group's index into those arrays, -1 for none. */
int memcg_cache_id(struct mem_cgroup *memcg);
/* The slab allocator's side: a group's cache copies. */
void memcg_create_kmem_cache(struct mem_cgroup *memcg, struct kmem_cache *root_cache);
int memcg_update_all_caches(int num_memcgs);
void memcg_deactivate_kmem_caches(struct mem_cgroup *memcg);
void memcg_destroy_kmem_caches(struct mem_cgroup *memcg);
/*
 * Wait for the copies queued so far to be made: a queued request names its
 * root cache without holding it, so a root is destroyed only after this.
 */
void memcg_kmem_flush_cache_create(void);

/* A fault counted for the group of an address space's owner. */
void mem_cgroup_count_vm_event(struct mm_struct *mm, enum vm_event_item idx);

/*
 * Swap accounting ("swapaccount=1"): a slot remembers its group. On a
 * version-1 hierarchy a page leaving memory keeps its memory-plus-swap
 * charge for its slot; on the default hierarchy a slot is charged to the
 * group's swap counter when it is allocated.
 */
void mem_cgroup_swapout(struct page *page, swp_entry_t entry);
int mem_cgroup_try_charge_swap(struct page *page, swp_entry_t entry);
void mem_cgroup_uncharge_swap(swp_entry_t entry);
/* Swap pages the group may still use (may be negative below a lowered limit). */
long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg);
bool mem_cgroup_swap_full(struct page *page);

/*
 * Control-group writeback: a page's group as writeback sees it (the
 * root's unless the controller is on the default hierarchy), a group's
 * writeback contexts, and the dirty-throttling domain and page counts of
 * a context's group (no domain for the root's).
 */
struct bdi_writeback;
struct wb_domain;
struct cgroup_subsys_state;
extern struct cgroup_subsys memory_cgrp_subsys;
struct cgroup_subsys_state *mem_cgroup_css_from_page(struct page *page);
struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css);
struct list_head *mem_cgroup_cgwb_list(struct mem_cgroup *memcg);
struct wb_domain *mem_cgroup_wb_domain(struct bdi_writeback *wb);
void mem_cgroup_wb_stats(struct bdi_writeback *wb, unsigned long *pfilepages, unsigned long *pheadroom,
			 unsigned long *pdirty, unsigned long *pwriteback);
void mem_cgroup_wb_domain_size_changed(struct mem_cgroup *memcg);
/* The group's pages on the LRU lists of lru_mask (bit per list): on one node, or on all. */
unsigned long mem_cgroup_node_nr_lru_pages(struct mem_cgroup *memcg, int nid, unsigned int lru_mask);
unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask);

/*
 * Socket buffers: a socket is bound to its creator's group (sk_memcg) while
 * any group accounts sockets, and its pages are charged there.
 */
struct sock;
extern int memcg_sockets_enabled_key;
static inline bool mem_cgroup_sockets_enabled(void)
{
	return __atomic_load_n(&memcg_sockets_enabled_key, __ATOMIC_RELAXED) > 0;
}
void mem_cgroup_sk_alloc(struct sock *sk);
void mem_cgroup_sk_free(struct sock *sk);
/* False when the charge went past a limit (it is kept all the same). */
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg);

/* The owner of mm (no owner: false) is in memcg or, with hierarchy, below it. */
bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg);
/* The out-of-memory killer's view of groups. */
bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg);
unsigned long mem_cgroup_get_limit(struct mem_cgroup *memcg);
int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg);
void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p);
bool mem_cgroup_oom_synchronize(bool handle);
bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order);

/* Reclaim's view of groups: walks of a subtree, protection and events. */
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
bool mem_cgroup_low(struct mem_cgroup *root, struct mem_cgroup *memcg);
void mem_cgroup_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx, unsigned int nr);
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
/* Offline groups are reclaimed in full: nobody will use their pages again. */
bool mem_cgroup_online(struct mem_cgroup *memcg);

/* Reclaims on one node from the groups furthest above their soft limits, before normal reclaim. */
unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned);

/* Reclaim's reports for memory-pressure notification (vmpressure.h). */
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);

} // extern "C"
