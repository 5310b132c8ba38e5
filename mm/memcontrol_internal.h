/*
 * The memory controller's group object, shared by its parts in mm/:
 * memcontrol.cpp (groups, charging, LRU vectors, walks, group OOM) and
 * memcontrol_files.cpp (the control files).
 */
#pragma once
#include <varno/memcontrol.h>
#include <varno/page_counter.h>
#include <varno/cgroup.h>
#include <varno/workqueue.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/rbtree.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/vmpressure.h>
#include <varno/writeback.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/rcupdate.h>

struct eventfd_ctx;

/* A usage threshold and the event context signalled when usage crosses it. */
struct mem_cgroup_threshold {
	struct eventfd_ctx *eventfd;
	unsigned long threshold;
};

/* Thresholds sorted by ascending value; read under RCU. */
struct mem_cgroup_threshold_ary {
	/* The highest entry at or below the usage seen last, -1 when none. */
	int current_threshold;
	unsigned int size;
	struct mem_cgroup_threshold entries[];
};

struct mem_cgroup_thresholds {
	struct mem_cgroup_threshold_ary *primary;
	/* The array before the last registration, reused by the next unregistration. */
	struct mem_cgroup_threshold_ary *spare;
};

#define MEMCG_RECLAIM_PRIORITIES 13

struct mem_cgroup_id {
	int id;
	atomic_t ref;
};

enum mem_cgroup_events_target {
	MEM_CGROUP_TARGET_THRESH,
	MEM_CGROUP_TARGET_SOFTLIMIT,
	MEM_CGROUP_TARGET_NUMAINFO,
	MEM_CGROUP_NTARGETS,
};

struct mem_cgroup_stat_cpu {
	long count[MEMCG_NR_STAT];
	unsigned long events[MEMCG_NR_EVENTS];
	/* Pages charged plus pages uncharged on this processor. */
	unsigned long nr_page_events;
	/* The nr_page_events at which each ratelimited check runs next. */
	unsigned long targets[MEM_CGROUP_NTARGETS];
};

/* A walk shared by the reclaimers of one root, node and priority. */
struct mem_cgroup_reclaim_iter {
	struct mem_cgroup *position;
	unsigned int generation;
};

struct mem_cgroup_per_node {
	struct lruvec lruvec;
	struct mem_cgroup_reclaim_iter iter[MEMCG_RECLAIM_PRIORITIES];
	/* On the node's soft-limit tree while the group is above its soft limit, keyed by the excess. */
	struct rb_node tree_node;
	unsigned long usage_in_excess;
	bool on_tree;
	struct mem_cgroup *memcg;
};

/* A node's groups above their soft limits, ordered by excess. */
struct mem_cgroup_tree_per_node {
	struct rb_root rb_root;
	spinlock_t lock;
};

enum memcg_kmem_state {
	KMEM_NONE,
	KMEM_ALLOCATED,
	KMEM_ONLINE,
};

struct mem_cgroup {
	/* First, so that the group is its css's address (no adjustment going between the two). */
	struct cgroup_subsys_state css;
	/* Right after css: the part <varno/memcontrol.h> reads (stat, moving_account, move_lock_task). */
	struct mem_cgroup_stat_head head;
	struct mem_cgroup_id id;
	struct page_counter memory;
	struct page_counter swap;
	struct page_counter memsw;
	struct page_counter kmem;
	struct page_counter tcpmem;
	/* Reclaim protection, the high boundary and the soft limit, in pages. */
	unsigned long low;
	unsigned long high;
	struct work_struct high_work;
	unsigned long soft_limit;
	struct vmpressure vmpressure;
	bool use_hierarchy;
	/* Guarded by memcg_oom_lock. */
	bool oom_lock;
	int under_oom;
	int swappiness;
	int oom_kill_disable;
	struct cgroup_file events_file;
	struct mutex thresholds_lock;
	struct mem_cgroup_thresholds thresholds;
	struct mem_cgroup_thresholds memsw_thresholds;
	/* OOM notifications, guarded by memcg_oom_lock. */
	struct list_head oom_notify;
	unsigned long move_charge_at_immigrate;
	/* Taken by statistics updaters while head.moving_account is non-zero. */
	spinlock_t move_lock;
	unsigned long move_lock_flags;
	/* Until this time (in ticks) the group counts as under socket memory pressure. */
	unsigned long socket_pressure;
	/* Legacy hierarchy: set once kmem.tcp.limit_in_bytes was written (its sockets are charged from then on). */
	bool tcpmem_active;
	/* Legacy hierarchy: 1 after a socket charge forced past tcpmem's limit, 0 after one within it. */
	int tcpmem_pressure;
	int last_scanned_node;
	/* Nodes group reclaim takes turns over, refreshed after numainfo_events page events. */
	nodemask_t scan_nodes;
	atomic_t numainfo_events;
	atomic_t numainfo_updating;
	/* This group's writeback contexts, and the dirty limit they are throttled in on the default hierarchy. */
	struct list_head cgwb_list;
	struct wb_domain cgwb_domain;
	bool cgwb_domain_ready;
	/* Index of the group's slab cache copies and list_lru lists, -1 when none. */
	int kmemcg_id;
	enum memcg_kmem_state kmem_state;
	/* Registrations made through cgroup.event_control. */
	struct list_head event_list;
	spinlock_t event_list_lock;
	struct mem_cgroup_per_node *nodeinfo[MAX_NUMNODES];
};

static_assert(offsetof(struct mem_cgroup, head) == MEM_CGROUP_STAT_HEAD_OFFSET, "mem_cgroup_stat_head_of() finds the head there");
static_assert(offsetof(struct mem_cgroup_stat_cpu, count) == 0, "mem_cgroup_stat_count() indexes the share");
static_assert(sizeof(((struct mem_cgroup_stat_cpu *)nullptr)->count[0]) == sizeof(long));

/* A processor's pages charged ahead to one group, handed out without touching the counters. */
struct memcg_stock_pcp {
	struct mem_cgroup *cached;
	/* Charged to cached (counters and references), not yet given to any page. */
	unsigned int nr_pages;
	struct work_struct work;
	/* Bit 0: a drain of this stock is queued or running. */
	unsigned long flags;
};

extern "C" {
DECLARE_PER_CPU(struct memcg_stock_pcp, memcg_stock);
extern struct cgroup_subsys memory_cgrp_subsys;
extern int vm_swappiness;
extern bool cgroup_memory_nokmem;
extern int do_swap_account;
}

namespace memcg {

/* The names of the group statistics, events and LRU lists in reports and memory.stat, in index order. */
inline constexpr const char *mem_cgroup_stat_names[] = { "cache", "rss", "rss_huge", "mapped_file",
							 "dirty", "writeback", "swap" };
inline constexpr const char *mem_cgroup_events_names[] = { "pgpgin", "pgpgout", "pgfault", "pgmajfault" };
inline constexpr const char *mem_cgroup_lru_names[] = { "inactive_anon", "active_anon", "inactive_file",
							"active_file", "unevictable" };

inline struct mem_cgroup *from_css(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct mem_cgroup, css) : nullptr;
}

inline bool is_root(const struct mem_cgroup *memcg) { return memcg == root_mem_cgroup; }

/* The group of a task (under RCU); none for no task. */
__always_inline struct mem_cgroup *of_task(struct task_struct *p)
{
	if (unlikely(!p))
		return nullptr;
	return from_css(task_css(p, memory_cgrp_id));
}

/* mem_cgroup_count_vm_event(), inline in the page-fault path: one event of mm's owner's group. */
__always_inline void count_vm_event_of(struct mm_struct *mm, enum vm_event_item idx)
{
	if (mem_cgroup_disabled() || !mm)
		return;
	rcu_read_lock();
	struct mem_cgroup *memcg = of_task(__atomic_load_n(&mm->owner, __ATOMIC_ACQUIRE));

	if (memcg) {
		if (idx == PGFAULT)
			this_cpu_add(memcg->head.stat->events[MEM_CGROUP_EVENTS_PGFAULT], 1);
		else if (idx == PGMAJFAULT)
			this_cpu_add(memcg->head.stat->events[MEM_CGROUP_EVENTS_PGMAJFAULT], 1);
	}
	rcu_read_unlock();
}

inline bool on_dfl() { return cgroup_subsys_on_dfl_key[memory_cgrp_id]; }

/* The group owning the parent of the memory counter: none when the counters are not linked. */
inline struct mem_cgroup *parent_of(struct mem_cgroup *memcg)
{
	struct page_counter *p = memcg->memory.parent;

	return p ? container_of(p, struct mem_cgroup, memory) : nullptr;
}

bool is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root);
long mem_cgroup_read_stat(struct mem_cgroup *memcg, int idx);
unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, int idx);
unsigned long nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask, int nid);
void memcg_oom_recover(struct mem_cgroup *memcg);
/* Memory usage in pages (memory plus swap when swap is asked); the root's is its tree's statistics. */
unsigned long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap);
/* Signals the thresholds crossed since the last check, for the group and its parents. */
void check_thresholds(struct mem_cgroup *memcg);
/* Signals the OOM notifications of every group of the subtree. */
void oom_notify(struct mem_cgroup *memcg);
/* Queues the removal of every registration of a group going offline. */
void remove_events(struct mem_cgroup *memcg);
bool memsw_accounting();

/* A charge (nr_pages > 0) or uncharge of a page in the group's per-processor statistics. */
__always_inline void charge_statistics(struct mem_cgroup *memcg, struct page *page, bool compound, int nr_pages)
{
	/* Loaded once: each per-CPU add is a compiler barrier that would make it load again. */
	auto *const stat = memcg->head.stat;

	if (PageAnon(page))
		this_cpu_add(stat->count[MEM_CGROUP_STAT_RSS], nr_pages);
	else
		this_cpu_add(stat->count[MEM_CGROUP_STAT_CACHE], nr_pages);
	if (compound)
		this_cpu_add(stat->count[MEM_CGROUP_STAT_RSS_HUGE], nr_pages);
	if (nr_pages > 0)
		this_cpu_add(stat->events[MEM_CGROUP_EVENTS_PGPGIN], 1);
	else
		this_cpu_add(stat->events[MEM_CGROUP_EVENTS_PGPGOUT], 1);
	this_cpu_add(stat->nr_page_events, nr_pages > 0 ? nr_pages : -nr_pages);
}

/* The ratelimited check after a statistics change (thresholds, soft limit, NUMA information). */
void check_events(struct mem_cgroup *memcg, struct page *page);
/* The charge of nr_pages to a group that is not the root (its counters, reclaim, OOM). */
int charge_group(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages);

/* The group of mm's owner (or the root), with a reference; none before the root exists. */
__always_inline struct mem_cgroup *of_mm_get(struct mm_struct *mm)
{
	struct mem_cgroup *memcg;

	if (!root_mem_cgroup)
		return nullptr;
	rcu_read_lock();
	do {
		memcg = nullptr;
		if (mm)
			memcg = of_task(__atomic_load_n(&mm->owner, __ATOMIC_ACQUIRE));
		if (!memcg)
			memcg = root_mem_cgroup;
	} while (!css_tryget_online(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

/*
 * mem_cgroup_try_charge() of one small page, inline in the anonymous
 * fault; a page in the swap cache takes the full path.
 */
__always_inline int try_charge_small_page(struct page *page, struct mm_struct *mm, gfp_t gfp_mask,
					  struct mem_cgroup **memcgp)
{
	struct mem_cgroup *memcg = nullptr;
	int ret = 0;

	if (!mem_cgroup_disabled()) {
		if (unlikely(PageSwapCache(page)))
			return mem_cgroup_try_charge(page, mm, gfp_mask, memcgp, false);
		memcg = of_mm_get(mm);
		if (memcg) {
			if (!is_root(memcg))
				ret = charge_group(memcg, gfp_mask, 1);
			css_put(&memcg->css);
		}
	}
	*memcgp = memcg;
	return ret;
}

/*
 * mem_cgroup_commit_charge() of a new page not on any LRU list and not
 * compound, inline in the anonymous fault. The check's target is nearly
 * always still ahead: that look is made here.
 */
__always_inline void commit_new_page(struct page *page, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	page->mem_cgroup = memcg;
	charge_statistics(memcg, page, false, 1);
	if ((long)(this_cpu_read(memcg->head.stat->targets[MEM_CGROUP_TARGET_THRESH]) -
		   this_cpu_read(memcg->head.stat->nr_page_events)) < 0)
		check_events(memcg, page);
	/* The page's memory-plus-swap charge stands for its slot too: the slot's own goes. */
	if (unlikely(PageSwapCache(page)) && memsw_accounting()) {
		swp_entry_t entry = { .val = page_private(page) };

		mem_cgroup_uncharge_swap(entry);
	}
}
/* Adds nr_pages (may be negative) of a page to the group's statistics and runs the ratelimited check. */
void stat_page(struct mem_cgroup *memcg, struct page *page, int nr_pages);
/*
 * Drains the charge stocks of root and the groups below it: this
 * processor's at once, the others' through work items. drain_all_stock
 * skips the drain while another one runs and does not wait for the work
 * items; the _wait form (emptying a group, or one going away, whose
 * stocked references would keep it alive) queues behind a running drain
 * and returns once every stock of the subtree is empty.
 */
void drain_all_stock(struct mem_cgroup *root);
void drain_all_stock_wait(struct mem_cgroup *root);
void id_get_many(struct mem_cgroup *memcg, unsigned int n);
void id_put_many(struct mem_cgroup *memcg, unsigned int n);
/* A charger over a limit involving a charge move waits for it to end: true when it waited. */
bool wait_acct_move(struct mem_cgroup *memcg);
/* Kernel-memory accounting of a group: brought online at creation, offline and freed with it. */
int online_kmem(struct mem_cgroup *memcg);
void memcg_offline_kmem(struct mem_cgroup *memcg);
void free_kmem(struct mem_cgroup *memcg);
/* The charge of whole pages with a reference each, and its undoing (for kernel pages). */
int charge_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages);
void cancel_pages(struct mem_cgroup *memcg, unsigned int nr_pages);
unsigned long soft_limit_excess(struct mem_cgroup *memcg);
/* The soft-limit tree of a node's pages: re-keys the group and its parents. */
void update_tree(struct mem_cgroup *memcg, int nid);
/* Takes the entry of the largest excess off the node's tree, with a group reference; none when empty. */
struct mem_cgroup_per_node *largest_soft_limit_node(int nid);

} // namespace memcg

/* The kinds of registration of cgroup.event_control that live with the group OOM. */
/* Usage thresholds, registered through cgroup.event_control: args is a size or "-1". */
int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
struct kernfs_open_file;
struct cgroup_taskset;
int mem_cgroup_can_attach(struct cgroup_taskset *tset);
void mem_cgroup_cancel_attach(struct cgroup_taskset *tset);
void mem_cgroup_move_task(void);
ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);

/* Iterates the groups of a subtree in pre-order (with references; break out with mem_cgroup_iter_break). */
#define for_each_mem_cgroup_tree(iter, root)                                           \
	for ((iter) = mem_cgroup_iter((root), nullptr, nullptr); (iter);               \
	     (iter) = mem_cgroup_iter((root), (iter), nullptr))
