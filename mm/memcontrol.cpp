/*
 * The memory controller: pages of user memory and page cache are charged
 * to the group of the address space that brings them in and counted
 * against that group's hierarchical limits. A charge that does not fit
 * reclaims from the group over its limit (its own LRU vectors, walked
 * with its descendants); when reclaim gives up inside a user fault, the
 * group's OOM is handled on the way out of the fault, killing inside the
 * group only.
 *
 * Every charged page holds a reference on its group, so a removed group
 * lives on (and is reclaimed from) until its last page is freed.
 */
#include "memcontrol_internal.h"
#include <varno/backing-dev.h>
#include <varno/slab.h>
#include <varno/idr.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/swap.h>
#include <varno/oom.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/vmscan.h>
#include <varno/pagemap.h>
#include <varno/rcupdate.h>
#include <varno/wait.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/topology.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/cmdline.h>
#include <varno/mm_space.h>
#include <varno/sched/task.h>
#include <varno/eventfd.h>
#include <varno/jiffies.h>
#include <varno/swap_cgroup.h>
#include <varno/cpu.h>
#include <varno/sock.h>
#include <varno/export.h>
#include <varno/bitops.h>

static_assert(memory_cgrp_id == 4, "mem_cgroup_disabled() reads the controller's slot by number");

extern "C" {

struct mem_cgroup *root_mem_cgroup;
bool cgroup_memory_nosocket;
bool cgroup_memory_nokmem;
/* Slots of swap areas remember their groups (chosen at boot, fixed at start-up). */
int do_swap_account;
DEFINE_PER_CPU(struct memcg_stock_pcp, memcg_stock);
/* Groups whose sockets are charged: the socket layer calls in only while there are any. */
int memcg_sockets_enabled_key;

} // extern "C"

namespace {

/*
 * Identifiers 1 to 65534, looked up under RCU. Changed under
 * mem_cgroup_idr_lock: the last reference of an identifier may go from a
 * swap slot being freed, at any time and outside cgroup_mutex.
 */
DEFINE_IDR(mem_cgroup_idr);
DEFINE_SPINLOCK(mem_cgroup_idr_lock);

/* Guards oom_lock and under_oom of every group. */
DEFINE_SPINLOCK(memcg_oom_lock);
DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);

constexpr int MEMCG_CHARGE_RETRIES = 5;
constexpr unsigned int MEMCG_RECLAIM_BATCH = 32;
/* Charges are taken from the counters this many pages at a time; the rest waits in the stock. */
constexpr unsigned int CHARGE_BATCH = 32;
/* Bit of memcg_stock_pcp.flags: a drain of the stock is queued or running. */
constexpr int FLUSHING_CACHED_CHARGE = 0;

/* Lets one caller at a time drain every processor's stock; the others skip it. */
DEFINE_MUTEX(percpu_charge_mutex);

/* ---- identifiers ---- */

void mem_cgroup_id_remove(struct mem_cgroup *memcg)
{
	if (memcg->id.id > 0) {
		{
			SpinLockIrqSave guard(mem_cgroup_idr_lock);
			idr_remove(&mem_cgroup_idr, memcg->id.id);
		}
		memcg->id.id = 0;
	}
}

void mem_cgroup_id_put_many(struct mem_cgroup *memcg, unsigned int n)
{
	if (atomic_sub_return((int)n, &memcg->id.ref) == 0) {
		mem_cgroup_id_remove(memcg);
		/* The identifier's reference on the group. */
		css_put(&memcg->css);
	}
}

void css_get_many(struct cgroup_subsys_state *css, unsigned long n)
{
	while (n--)
		css_get(css);
}

void css_put_many(struct cgroup_subsys_state *css, unsigned long n)
{
	while (n--)
		css_put(css);
}

/* ---- statistics ---- */

/* Inline: each charge and uncharge runs it once, right before the event check. */
__always_inline void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *page, bool compound,
						  int nr_pages)
{
	memcg::charge_statistics(memcg, page, compound, nr_pages);
}

/* ---- ratelimited checks and soft-limit trees ---- */

/* Per node, the groups above their soft limits ordered by how far. */
struct mem_cgroup_tree {
	struct mem_cgroup_tree_per_node *rb_tree_per_node[MAX_NUMNODES];
};
struct mem_cgroup_tree soft_limit_tree;

constexpr unsigned long THRESHOLDS_EVENTS_TARGET = 128;
constexpr unsigned long SOFTLIMIT_EVENTS_TARGET = 1024;
constexpr unsigned long NUMAINFO_EVENTS_TARGET = 1024;

/* Caller has interrupts off: this processor's counters. */
bool mem_cgroup_event_ratelimit(struct mem_cgroup *memcg, int target)
{
	unsigned long val = this_cpu_read(memcg->head.stat->nr_page_events);
	unsigned long next = this_cpu_read(memcg->head.stat->targets[target]);

	if ((long)(next - val) < 0) {
		unsigned long step = target == MEM_CGROUP_TARGET_THRESH ? THRESHOLDS_EVENTS_TARGET
			: target == MEM_CGROUP_TARGET_SOFTLIMIT	     ? SOFTLIMIT_EVENTS_TARGET
								     : NUMAINFO_EVENTS_TARGET;

		this_cpu_write(memcg->head.stat->targets[target], val + step);
		return true;
	}
	return false;
}

void insert_exceeded(struct mem_cgroup_per_node *mz, struct mem_cgroup_tree_per_node *mctz, unsigned long excess)
{
	if (mz->on_tree)
		return;
	mz->usage_in_excess = excess;
	if (!excess)
		return;
	struct rb_node **p = &mctz->rb_root.rb_node, *parent = nullptr;

	while (*p) {
		parent = *p;
		/* Equal excesses go right: the later of two sorts as larger. */
		if (excess < rb_entry(parent, struct mem_cgroup_per_node, tree_node)->usage_in_excess)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&mz->tree_node, parent, p);
	rb_insert_color(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = true;
}

void remove_exceeded(struct mem_cgroup_per_node *mz, struct mem_cgroup_tree_per_node *mctz)
{
	if (!mz->on_tree)
		return;
	rb_erase(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = false;
}

void remove_from_trees(struct mem_cgroup *memcg)
{
	for (int nid = 0; nid < nr_node_ids; nid++) {
		struct mem_cgroup_tree_per_node *mctz = soft_limit_tree.rb_tree_per_node[nid];

		if (!mctz)
			continue;
		SpinLockIrqSave guard(mctz->lock);
		remove_exceeded(memcg->nodeinfo[nid], mctz);
	}
}

/* The check run every so many page events on a processor, after a statistics change. */
void memcg_check_events(struct mem_cgroup *memcg, struct page *page)
{
	bool thresh, softlimit = false;
	unsigned long flags;
	auto *const stat = memcg->head.stat;

	/*
	 * Nearly always the threshold target is still ahead: a plain look
	 * settles it without turning interrupts off. The look may read
	 * another processor's pair after a migration; the count then passes
	 * the target on this one a little later, and the check under the
	 * interrupts-off section below decides.
	 */
	if ((long)(this_cpu_read(stat->targets[MEM_CGROUP_TARGET_THRESH]) - this_cpu_read(stat->nr_page_events)) >= 0)
		return;
	local_irq_save(flags);
	thresh = mem_cgroup_event_ratelimit(memcg, MEM_CGROUP_TARGET_THRESH);
	if (thresh) {
		softlimit = mem_cgroup_event_ratelimit(memcg, MEM_CGROUP_TARGET_SOFTLIMIT);
		if (mem_cgroup_event_ratelimit(memcg, MEM_CGROUP_TARGET_NUMAINFO))
			atomic_inc(&memcg->numainfo_events);
	}
	local_irq_restore(flags);
	if (!thresh)
		return;
	memcg::check_thresholds(memcg);
	if (softlimit)
		memcg::update_tree(memcg, page_to_nid(page));
}

/* ---- charging ---- */

/* Pages the group may still take before its memory counter refuses. */
unsigned long mem_cgroup_margin(struct mem_cgroup *memcg)
{
	unsigned long count = page_counter_read(&memcg->memory);
	unsigned long limit = READ_ONCE(memcg->memory.limit);
	unsigned long margin = count < limit ? limit - count : 0;

	if (memcg::memsw_accounting()) {
		count = page_counter_read(&memcg->memsw);
		limit = READ_ONCE(memcg->memsw.limit);
		margin = min(margin, count < limit ? limit - count : 0UL);
	}
	return margin;
}

/* ---- per-processor charge stocks ---- */

bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	unsigned long flags;
	bool ret = false;

	if (nr_pages > CHARGE_BATCH)
		return false;
	local_irq_save(flags);
	struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
	if (stock->cached == memcg && stock->nr_pages >= nr_pages) {
		stock->nr_pages -= nr_pages;
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

/* Interrupts off, or the stock's processor is dead. */
void drain_stock(struct memcg_stock_pcp *stock)
{
	struct mem_cgroup *old = stock->cached;

	if (stock->nr_pages) {
		page_counter_uncharge(&old->memory, stock->nr_pages);
		if (memcg::memsw_accounting())
			page_counter_uncharge(&old->memsw, stock->nr_pages);
		css_put_many(&old->css, stock->nr_pages);
		stock->nr_pages = 0;
	}
	stock->cached = nullptr;
}

void drain_local_stock(struct work_struct *work)
{
	unsigned long flags;

	local_irq_save(flags);
	struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
	drain_stock(stock);
	clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
	local_irq_restore(flags);
}

/* The pages and their references now belong to the stock. */
void refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	unsigned long flags;

	local_irq_save(flags);
	struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
	if (stock->cached != memcg) {
		drain_stock(stock);
		stock->cached = memcg;
	}
	stock->nr_pages += nr_pages;
	local_irq_restore(flags);
}

/*
 * Gives back the pages stocked for root and the groups below it on every
 * processor: directly on this one, through each other processor's work
 * item elsewhere (not waited for). The caller holds percpu_charge_mutex.
 */
void drain_all_stock_locked(struct mem_cgroup *root)
{
	get_online_cpus();
	migrate_disable();
	int curcpu = smp_processor_id();
	int cpu;

	for_each_online_cpu(cpu) {
		struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);
		bool below;

		/* An empty stock holds no reference: its group may be on its way to being freed. */
		rcu_read_lock();
		struct mem_cgroup *memcg = READ_ONCE(stock->cached);
		below = memcg && READ_ONCE(stock->nr_pages) && memcg::is_descendant(memcg, root);
		rcu_read_unlock();
		if (!below)
			continue;
		if (test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags))
			continue;
		if (cpu == curcpu)
			drain_local_stock(&stock->work);
		else
			schedule_work_on(cpu, &stock->work);
	}
	migrate_enable();
	put_online_cpus();
}

int memcg_cpu_hotplug_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);

		drain_stock(stock);
		/*
		 * A drain queued for the processor before it went runs elsewhere
		 * and clears that processor's mark: left set, this stock would be
		 * skipped by every drain once the processor is back.
		 */
		clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
	}
	return NOTIFIER_RESULT_OK;
}

struct notifier_block memcg_cpu_hotplug_nb = { .notifier_call = memcg_cpu_hotplug_callback };

/* Records a group OOM for the fault to finish; only a fault from user mode may kill. */
void mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order)
{
	if (!current->memcg_may_oom)
		return;
	css_get(&memcg->css);
	current->memcg_in_oom = memcg;
	current->memcg_oom_gfp_mask = mask;
	current->memcg_oom_order = order;
}

int order_of(unsigned int nr_pages)
{
	int order = 0;

	while ((1u << order) < nr_pages)
		order++;
	return order;
}

/* try_charge for a group other than the root. */
noinline int try_charge_group(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	unsigned int batch = max(CHARGE_BATCH, nr_pages);
	int retries = MEMCG_CHARGE_RETRIES;
	struct page_counter *counter;
	struct mem_cgroup *over;
	unsigned long nr_reclaimed;
	bool may_swap = true;
	bool drained = false;

retry:
	if (consume_stock(memcg, nr_pages))
		return 0;
	if (memcg::memsw_accounting()) {
		/* Memory plus swap full: swapping out would not help. */
		if (!page_counter_try_charge(&memcg->memsw, batch, &counter)) {
			over = container_of(counter, struct mem_cgroup, memsw);
			may_swap = false;
			goto limited;
		}
	}
	if (page_counter_try_charge(&memcg->memory, batch, &counter))
		goto done;
	if (memcg::memsw_accounting())
		page_counter_uncharge(&memcg->memsw, batch);
	over = container_of(counter, struct mem_cgroup, memory);
limited:
	/* What does not fit as a batch may still fit as asked. */
	if (batch > nr_pages) {
		batch = nr_pages;
		goto retry;
	}

	/* A dying task frees its memory soonest by finishing: let it through. */
	if (unlikely(tsk_is_oom_victim(current) || fatal_signal_pending(current) ||
		     (current->flags & PF_EXITING)))
		goto force;
	/* Reclaim itself must not recurse into reclaim. */
	if (unlikely(current->flags & PF_MEMALLOC))
		goto force;
	/* A group OOM is already pending: unwind the fault quickly. */
	if (unlikely(current->memcg_in_oom))
		goto nomem;
	if (!gfpflags_allow_blocking(gfp_mask))
		goto nomem;

	mem_cgroup_events(over, MEMCG_MAX, 1);
	nr_reclaimed = try_to_free_mem_cgroup_pages(over, nr_pages, gfp_mask, may_swap);
	if (mem_cgroup_margin(over) >= nr_pages)
		goto retry;
	/* Other processors may hold pages of this limit in their stocks. */
	if (!drained) {
		memcg::drain_all_stock(over);
		drained = true;
		goto retry;
	}
	if (gfp_mask & __GFP_NORETRY)
		goto nomem;
	/* Small charges are worth another try while reclaim makes progress. */
	if (nr_reclaimed && nr_pages <= 8)
		goto retry;
	/* A charge move under way holds precharged pages of this limit: they come back when it ends. */
	if (memcg::wait_acct_move(over))
		goto retry;
	if (retries-- > 0)
		goto retry;
	if (gfp_mask & __GFP_NOFAIL)
		goto force;
	if (fatal_signal_pending(current))
		goto force;

	mem_cgroup_events(over, MEMCG_OOM, 1);
	mem_cgroup_oom(over, gfp_mask, order_of(nr_pages));
nomem:
	if (!(gfp_mask & __GFP_NOFAIL))
		return -ENOMEM;
force:
	page_counter_charge(&memcg->memory, nr_pages);
	if (memcg::memsw_accounting())
		page_counter_charge(&memcg->memsw, nr_pages);
	css_get_many(&memcg->css, nr_pages);
	return 0;

done:
	css_get_many(&memcg->css, batch);
	if (batch > nr_pages)
		refill_stock(memcg, batch - nr_pages);
	/*
	 * Above a high boundary the charger reclaims, but not here where the
	 * caller may hold locks: on its return to user mode, or from a work
	 * item when the charge comes from an interrupt.
	 */
	for (struct mem_cgroup *m = memcg; m; m = memcg::parent_of(m)) {
		if (page_counter_read(&m->memory) > READ_ONCE(m->high)) {
			if (in_interrupt()) {
				schedule_work(&m->high_work);
			} else {
				current->memcg_nr_pages_over_high += batch;
				set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
			}
			break;
		}
	}
	return 0;
}

/*
 * The root group is charged at once and touches no counter: decided here,
 * before the full routine's frame is set up, since every fault of a task
 * in the root group comes this way.
 */
inline int try_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	if (memcg::is_root(memcg))
		return 0;
	return try_charge_group(memcg, gfp_mask, nr_pages);
}

void cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (memcg::is_root(memcg))
		return;
	page_counter_uncharge(&memcg->memory, nr_pages);
	if (memcg::memsw_accounting())
		page_counter_uncharge(&memcg->memsw, nr_pages);
	css_put_many(&memcg->css, nr_pages);
}

void reclaim_high(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask)
{
	for (; memcg; memcg = memcg::parent_of(memcg)) {
		if (page_counter_read(&memcg->memory) <= READ_ONCE(memcg->high))
			continue;
		mem_cgroup_events(memcg, MEMCG_HIGH, 1);
		try_to_free_mem_cgroup_pages(memcg, nr_pages, gfp_mask, true);
	}
}

void high_work_func(struct work_struct *work)
{
	reclaim_high(container_of(work, struct mem_cgroup, high_work), MEMCG_RECLAIM_BATCH, GFP_KERNEL);
}

/* The page may sit on an LRU list: off it, then onto its new group's vector. Out of line (rare). */
noinline void commit_charge_lrucare(struct page *page, struct mem_cgroup *memcg)
{
	struct pglist_data *pgdat = page_pgdat(page);
	SpinLockIrqSave guard(pgdat->lru_lock);
	bool isolated = false;

	if (PageLRU(page)) {
		ClearPageLRU(page);
		del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, pgdat), page_lru(page));
		isolated = true;
	}
	page->mem_cgroup = memcg;
	if (isolated) {
		SetPageLRU(page);
		add_page_to_lru_list(page, mem_cgroup_page_lruvec(page, pgdat), page_lru(page));
	}
}

/* Moves a page that may sit on an LRU list to the vector of its new group. */
__always_inline void commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare)
{
	if (unlikely(lrucare))
		commit_charge_lrucare(page, memcg);
	else
		page->mem_cgroup = memcg;
}

struct uncharge_batch {
	struct mem_cgroup *memcg = nullptr;
	struct page *dummy_page = nullptr; /* a page of the batch: its node's tree is refreshed */
	unsigned long pgpgout = 0;
	unsigned long nr_anon = 0;
	unsigned long nr_file = 0;
	unsigned long nr_kmem = 0;
};

void uncharge_flush(struct uncharge_batch &b)
{
	struct mem_cgroup *memcg = b.memcg;
	unsigned long nr_pages = b.nr_anon + b.nr_file + b.nr_kmem;

	if (!memcg)
		return;
	if (!memcg::is_root(memcg)) {
		page_counter_uncharge(&memcg->memory, nr_pages);
		if (memcg::memsw_accounting())
			page_counter_uncharge(&memcg->memsw, nr_pages);
		if (!memcg::on_dfl() && b.nr_kmem)
			page_counter_uncharge(&memcg->kmem, b.nr_kmem);
		memcg::memcg_oom_recover(memcg);
	}
	this_cpu_sub(memcg->head.stat->count[MEM_CGROUP_STAT_RSS], (long)b.nr_anon);
	this_cpu_sub(memcg->head.stat->count[MEM_CGROUP_STAT_CACHE], (long)b.nr_file);
	this_cpu_add(memcg->head.stat->events[MEM_CGROUP_EVENTS_PGPGOUT], b.pgpgout);
	this_cpu_add(memcg->head.stat->nr_page_events, nr_pages);
	memcg_check_events(memcg, b.dummy_page);
	if (!memcg::is_root(memcg))
		css_put_many(&memcg->css, nr_pages);
	b = {};
}

/* One counter update, statistics update and reference drop for each run of pages of one group. */
void uncharge_list(struct list_head *page_list)
{
	struct uncharge_batch b;
	struct list_head *next = page_list->next;

	/*
	 * Not a list head but a page: a single page is uncharged as a list
	 * of itself (a do-while, for the one element is the "head").
	 */
	do {
		struct page *page = list_entry(next, struct page, lru);

		next = page->lru.next;
		if (!page->mem_cgroup)
			continue;
		if (page->mem_cgroup != b.memcg) {
			uncharge_flush(b);
			b.memcg = page->mem_cgroup;
			b.dummy_page = page;
		}
		if (PageKmemcg(page)) {
			/* A kernel page (a pipe buffer's) freed as a user page would be. */
			b.nr_kmem += 1UL << compound_order(page);
			__ClearPageKmemcg(page);
		} else {
			if (PageAnon(page))
				b.nr_anon++;
			else
				b.nr_file++;
			b.pgpgout++;
		}
		page->mem_cgroup = nullptr;
	} while (next != page_list);
	uncharge_flush(b);
}

/* ---- group OOM ---- */

int memcg_oom_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *arg);

struct oom_wait_info {
	struct mem_cgroup *memcg;
	wait_queue_t wait;
};

/* Locks the subtree for its OOM unless an overlapping subtree holds it. */
bool mem_cgroup_oom_trylock(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter, *failed = nullptr;

	SpinLock guard(memcg_oom_lock);
	for_each_mem_cgroup_tree(iter, memcg) {
		if (iter->oom_lock) {
			failed = iter;
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
		iter->oom_lock = true;
	}
	if (failed) {
		for_each_mem_cgroup_tree(iter, memcg) {
			if (iter == failed) {
				mem_cgroup_iter_break(memcg, iter);
				break;
			}
			iter->oom_lock = false;
		}
	}
	return !failed;
}

void mem_cgroup_oom_unlock(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	SpinLock guard(memcg_oom_lock);
	for_each_mem_cgroup_tree(iter, memcg)
		iter->oom_lock = false;
}

void mem_cgroup_mark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	SpinLock guard(memcg_oom_lock);
	for_each_mem_cgroup_tree(iter, memcg)
		iter->under_oom++;
}

void mem_cgroup_unmark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	SpinLock guard(memcg_oom_lock);
	for_each_mem_cgroup_tree(iter, memcg)
		if (iter->under_oom > 0)
			iter->under_oom--;
}

} // namespace

namespace {

int memcg_oom_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *arg)
{
	struct mem_cgroup *wake_memcg = (struct mem_cgroup *)arg;
	struct mem_cgroup *oom_wait_memcg = container_of(wait, struct oom_wait_info, wait)->memcg;

	/* Only waiters of overlapping subtrees can use what was freed. */
	if (!memcg::is_descendant(wake_memcg, oom_wait_memcg) && !memcg::is_descendant(oom_wait_memcg, wake_memcg))
		return 0;
	return autoremove_wake_function(wait, mode, sync, arg);
}

/* An OOM notification registered through cgroup.event_control. */
struct mem_cgroup_eventfd_list {
	struct list_head list;
	struct eventfd_ctx *eventfd;
};

/* ---- LRU sizes and victims ---- */

bool lru_size_warned;

} // namespace

int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	auto *event = (struct mem_cgroup_eventfd_list *)kmalloc(sizeof(struct mem_cgroup_eventfd_list), GFP_KERNEL);

	if (!event)
		return -ENOMEM;
	SpinLock guard(memcg_oom_lock);
	event->eventfd = eventfd;
	list_add(&event->list, &memcg->oom_notify);
	/* Already out of memory: the program learns it at once. */
	if (memcg->under_oom)
		eventfd_signal(eventfd, 1);
	return 0;
}

void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct mem_cgroup_eventfd_list *ev, *tmp;

	SpinLock guard(memcg_oom_lock);
	list_for_each_entry_safe(ev, tmp, &memcg->oom_notify, list) {
		if (ev->eventfd == eventfd) {
			list_del(&ev->list);
			kfree(ev);
		}
	}
}

namespace memcg {

void oom_notify(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	for_each_mem_cgroup_tree(iter, memcg) {
		struct mem_cgroup_eventfd_list *ev;

		SpinLock guard(memcg_oom_lock);
		list_for_each_entry(ev, &iter->oom_notify, list)
			eventfd_signal(ev->eventfd, 1);
	}
}

bool memsw_accounting() { return do_swap_account && !on_dfl(); }

void check_events(struct mem_cgroup *memcg, struct page *page)
{
	memcg_check_events(memcg, page);
}

int charge_group(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	return try_charge_group(memcg, gfp_mask, nr_pages);
}

int charge_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	return try_charge(memcg, gfp_mask, nr_pages);
}

void cancel_pages(struct mem_cgroup *memcg, unsigned int nr_pages) { cancel_charge(memcg, nr_pages); }

void stat_page(struct mem_cgroup *memcg, struct page *page, int nr_pages)
{
	unsigned long flags;

	local_irq_save(flags);
	mem_cgroup_charge_statistics(memcg, page, false, nr_pages);
	local_irq_restore(flags);
	memcg_check_events(memcg, page);
}

void drain_all_stock(struct mem_cgroup *root)
{
	if (!mutex_trylock(&percpu_charge_mutex))
		return;
	drain_all_stock_locked(root);
	mutex_unlock(&percpu_charge_mutex);
}

void drain_all_stock_wait(struct mem_cgroup *root)
{
	int cpu;

	{
		MutexGuard guard(percpu_charge_mutex);
		drain_all_stock_locked(root);
	}
	for_each_possible_cpu(cpu)
		flush_work(&per_cpu(memcg_stock, cpu).work);
}

void id_get_many(struct mem_cgroup *memcg, unsigned int n) { atomic_add((int)n, &memcg->id.ref); }

void id_put_many(struct mem_cgroup *memcg, unsigned int n) { mem_cgroup_id_put_many(memcg, n); }

bool is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root)
{
	if (root == memcg)
		return true;
	if (!root->use_hierarchy)
		return false;
	return cgroup_is_descendant(memcg->css.cgroup, root->css.cgroup);
}

long mem_cgroup_read_stat(struct mem_cgroup *memcg, int idx)
{
	long val = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		val += per_cpu_ptr(memcg->head.stat, cpu)->count[idx];
	/* Parts updated on different processors may add up below zero for a moment. */
	return val < 0 ? 0 : val;
}

unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, int idx)
{
	unsigned long val = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		val += per_cpu_ptr(memcg->head.stat, cpu)->events[idx];
	return val;
}

/* Pages of the lists in lru_mask on one node (all nodes with memory for nid < 0). */
unsigned long nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask, int nid)
{
	unsigned long nr = 0;
	int n;

	for_each_node_mask(n, node_states[N_MEMORY]) {
		if (nid >= 0 && n != nid)
			continue;
		struct lruvec *lruvec = mem_cgroup_lruvec(NODE_DATA(n), memcg);

		for (int lru = 0; lru < NR_LRU_LISTS; lru++) {
			if (!(lru_mask & (1u << lru)))
				continue;
			for (int zid = 0; zid < MAX_NR_ZONES; zid++)
				nr += (unsigned long)READ_ONCE(lruvec->lru_zone_size[zid][lru]);
		}
	}
	return nr;
}

void memcg_oom_recover(struct mem_cgroup *memcg)
{
	if (READ_ONCE(memcg->under_oom))
		__wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
}

unsigned long soft_limit_excess(struct mem_cgroup *memcg)
{
	unsigned long nr_pages = page_counter_read(&memcg->memory);
	unsigned long limit = READ_ONCE(memcg->soft_limit);

	return nr_pages > limit ? nr_pages - limit : 0;
}

void update_tree(struct mem_cgroup *memcg, int nid)
{
	struct mem_cgroup_tree_per_node *mctz = soft_limit_tree.rb_tree_per_node[nid];

	if (!mctz)
		return;
	for (; memcg; memcg = parent_of(memcg)) {
		struct mem_cgroup_per_node *mz = memcg->nodeinfo[nid];
		unsigned long excess = soft_limit_excess(memcg);

		if (excess || mz->on_tree) {
			SpinLockIrqSave guard(mctz->lock);
			/* Re-keyed with the new excess; none takes it off. */
			remove_exceeded(mz, mctz);
			insert_exceeded(mz, mctz, excess);
		}
	}
}

namespace {

struct mem_cgroup_per_node *largest_locked(struct mem_cgroup_tree_per_node *mctz)
{
	for (;;) {
		struct rb_node *last = rb_last(&mctz->rb_root);

		if (!last)
			return nullptr;
		struct mem_cgroup_per_node *mz = rb_entry(last, struct mem_cgroup_per_node, tree_node);

		/* Entries found back under their limits, or of dying groups, just leave the tree. */
		remove_exceeded(mz, mctz);
		if (soft_limit_excess(mz->memcg) && css_tryget_online(&mz->memcg->css))
			return mz;
	}
}

} // namespace

struct mem_cgroup_per_node *largest_soft_limit_node(int nid)
{
	struct mem_cgroup_tree_per_node *mctz = soft_limit_tree.rb_tree_per_node[nid];

	if (!mctz)
		return nullptr;
	SpinLockIrqSave guard(mctz->lock);
	return largest_locked(mctz);
}

} // namespace memcg

extern "C" {

/* ---- identifiers and lookups ---- */

unsigned short mem_cgroup_id(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return 0;
	return (unsigned short)memcg->id.id;
}

struct mem_cgroup *mem_cgroup_from_id(unsigned short id)
{
	return (struct mem_cgroup *)idr_find(&mem_cgroup_idr, id);
}

struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p)
{
	return memcg::of_task(p);
}

struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm)
{
	return memcg::of_mm_get(mm);
}

void mem_cgroup_put(struct mem_cgroup *memcg)
{
	if (memcg)
		css_put(&memcg->css);
}

struct page_counter *mem_cgroup_memory_counter(struct mem_cgroup *memcg) { return &memcg->memory; }

int mem_cgroup_count_children(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	int num = 0;

	for_each_mem_cgroup_tree(iter, memcg)
		num++;
	return num;
}

unsigned long page_cgroup_ino(struct page *page)
{
	unsigned long ino = 0;

	rcu_read_lock();
	struct mem_cgroup *memcg = READ_ONCE(page->mem_cgroup);
	struct cgroup_subsys_state *css = memcg ? &memcg->css : nullptr;

	while (css && !(css->flags & CSS_ONLINE))
		css = css->parent;
	if (css && css->cgroup->kn)
		ino = css->cgroup->kn->ino;
	rcu_read_unlock();
	return ino;
}

struct cgroup_subsys_state *mem_cgroup_css_from_page(struct page *page)
{
	struct mem_cgroup *memcg = READ_ONCE(page->mem_cgroup);

	if (!memcg || !memcg::on_dfl())
		memcg = root_mem_cgroup;
	return &memcg->css;
}

struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css) { return memcg::from_css(css); }

/* ---- writeback ---- */

struct list_head *mem_cgroup_cgwb_list(struct mem_cgroup *memcg) { return &memcg->cgwb_list; }

struct wb_domain *mem_cgroup_wb_domain(struct bdi_writeback *wb)
{
	struct mem_cgroup *memcg = memcg::from_css(wb->memcg_css);

	if (!memcg || !memcg->css.parent)
		return nullptr;
	return &memcg->cgwb_domain;
}

void mem_cgroup_wb_stats(struct bdi_writeback *wb, unsigned long *pfilepages, unsigned long *pheadroom,
			 unsigned long *pdirty, unsigned long *pwriteback)
{
	struct mem_cgroup *memcg = memcg::from_css(wb->memcg_css);

	/* Per-processor deltas can make a momentary sum negative. */
	*pdirty = (unsigned long)max(memcg::mem_cgroup_read_stat(memcg, MEM_CGROUP_STAT_DIRTY), 0L);
	*pwriteback = (unsigned long)max(memcg::mem_cgroup_read_stat(memcg, MEM_CGROUP_STAT_WRITEBACK), 0L);
	*pfilepages = memcg::nr_lru_pages(memcg, (1u << LRU_INACTIVE_FILE) | (1u << LRU_ACTIVE_FILE), -1);
	*pheadroom = PAGE_COUNTER_MAX;

	/* The tightest of the group's and its ancestors' limits, the root's excepted. */
	for (struct mem_cgroup *m = memcg; m && m->css.parent; m = memcg::from_css(m->css.parent)) {
		unsigned long ceiling = min(READ_ONCE(m->memory.limit), READ_ONCE(m->high));
		unsigned long used = page_counter_read(&m->memory);

		*pheadroom = min(*pheadroom, ceiling - min(ceiling, used));
	}
}

/* The group's limits changed: its dirty limit follows the next computed threshold at once. */
void mem_cgroup_wb_domain_size_changed(struct mem_cgroup *memcg)
{
	struct wb_domain *dom = &memcg->cgwb_domain;

	if (!memcg->cgwb_domain_ready)
		return;
	SpinLockIrqSave guard(dom->lock);
	dom->dirty_limit_tstamp = jiffies;
	dom->dirty_limit = 0;
}

unsigned long mem_cgroup_node_nr_lru_pages(struct mem_cgroup *memcg, int nid, unsigned int lru_mask)
{
	return memcg::nr_lru_pages(memcg, lru_mask, nid);
}

unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask)
{
	return memcg::nr_lru_pages(memcg, lru_mask, -1);
}

/* ---- LRU vectors ---- */

struct lruvec *mem_cgroup_lruvec(struct pglist_data *pgdat, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg || memcg::is_root(memcg))
		return node_lruvec(pgdat);
	struct lruvec *lruvec = &memcg->nodeinfo[pgdat->node_id]->lruvec;

	/* A node that came online after the group was made: its vector learns the node now. */
	if (unlikely(lruvec->pgdat != pgdat))
		lruvec->pgdat = pgdat;
	return lruvec;
}

void mem_cgroup_lru_size_underflow(struct lruvec *lruvec, int lru, int zid, long size)
{
	if (!lru_size_warned) {
		lru_size_warned = true;
		pr_err("mem_cgroup_update_lru_size(%p, %d, %d): lru_size %ld\n", lruvec, lru, zid, size);
		WARN_ON_ONCE(1);
	}
}

/* ---- the page protocol ---- */

int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask, struct mem_cgroup **memcgp,
			  bool compound)
{
	struct mem_cgroup *memcg = nullptr;
	int ret = 0;

	if (mem_cgroup_disabled())
		goto out;
	/* Swap faults try the same swap-cache page many times: once charged is enough. */
	if (PageSwapCache(page)) {
		if (page->mem_cgroup)
			goto out;
		/* A page read back from swap goes to the group its slot was charged to. */
		if (do_swap_account) {
			swp_entry_t ent = { .val = page_private(page) };
			unsigned short id = lookup_swap_cgroup_id(ent);

			rcu_read_lock();
			memcg = mem_cgroup_from_id(id);
			if (memcg && !css_tryget_online(&memcg->css))
				memcg = nullptr;
			rcu_read_unlock();
		}
	}
	if (!memcg)
		memcg = memcg::of_mm_get(mm);
	if (!memcg)
		goto out;
	ret = try_charge(memcg, gfp_mask, 1);
	css_put(&memcg->css);
out:
	*memcgp = memcg;
	return ret;
}

void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare, bool compound)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	commit_charge(page, memcg, lrucare);
	mem_cgroup_charge_statistics(memcg, page, compound, 1);
	memcg_check_events(memcg, page);
	/* The page's memory-plus-swap charge stands for its slot too: the slot's own goes. */
	if (memcg::memsw_accounting() && PageSwapCache(page)) {
		swp_entry_t entry = { .val = page_private(page) };

		mem_cgroup_uncharge_swap(entry);
	}
}

void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg, bool compound)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	cancel_charge(memcg, 1);
}

void mem_cgroup_uncharge(struct page *page)
{
	if (mem_cgroup_disabled() || !page->mem_cgroup)
		return;
	INIT_LIST_HEAD(&page->lru);
	uncharge_list(&page->lru);
}

void mem_cgroup_uncharge_list(struct list_head *page_list)
{
	if (mem_cgroup_disabled() || list_empty(page_list))
		return;
	uncharge_list(page_list);
}

void mem_cgroup_migrate(struct page *oldpage, struct page *newpage)
{
	if (mem_cgroup_disabled() || newpage->mem_cgroup)
		return;
	struct mem_cgroup *memcg = oldpage->mem_cgroup;

	/* Readahead pages of the swap cache may be replaced before anyone charged them. */
	if (!memcg)
		return;
	if (!memcg::is_root(memcg)) {
		page_counter_charge(&memcg->memory, 1);
		if (memcg::memsw_accounting())
			page_counter_charge(&memcg->memsw, 1);
		css_get(&memcg->css);
	}
	commit_charge(newpage, memcg, false);
	mem_cgroup_charge_statistics(memcg, newpage, false, 1);
	memcg_check_events(memcg, newpage);
}

void mem_cgroup_handle_over_high(void)
{
	unsigned int nr_pages = current->memcg_nr_pages_over_high;

	if (likely(!nr_pages))
		return;
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(current->mm);

	if (memcg) {
		reclaim_high(memcg, nr_pages, GFP_KERNEL);
		css_put(&memcg->css);
	}
	current->memcg_nr_pages_over_high = 0;
}

/*
 * lock_page_memcg() while charges move out of the page's group (inside the
 * caller's read section): the group's move_lock, taken for the group the
 * page is in once it is held.
 */
struct mem_cgroup *lock_page_memcg_moving(struct page *page)
{
	struct mem_cgroup *memcg;
	unsigned long flags;

again:
	memcg = page->mem_cgroup;
	if (unlikely(!memcg))
		return nullptr;
	if (atomic_read(&memcg->head.moving_account) <= 0)
		return memcg;
	spin_lock_irqsave(&memcg->move_lock, flags);
	if (memcg != page->mem_cgroup) {
		spin_unlock_irqrestore(&memcg->move_lock, flags);
		goto again;
	}
	memcg->head.move_lock_task = current;
	memcg->move_lock_flags = flags;
	return memcg;
}

/* unlock_page_memcg() of a group whose move_lock this task holds (the caller leaves the read section). */
void unlock_page_memcg_moving(struct mem_cgroup *memcg)
{
	unsigned long flags = memcg->move_lock_flags;

	memcg->head.move_lock_task = nullptr;
	memcg->move_lock_flags = 0;
	spin_unlock_irqrestore(&memcg->move_lock, flags);
}

/* ---- socket memory ---- */

void mem_cgroup_sk_alloc(struct sock *sk)
{
	if (!mem_cgroup_sockets_enabled())
		return;
	/* A clone keeps its parent's group (never the root) and holds a reference of its own. */
	if (sk->sk_memcg) {
		BUG_ON(memcg::is_root(sk->sk_memcg));
		css_get(&sk->sk_memcg->css);
		return;
	}
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_task(current);
	if (memcg && !memcg::is_root(memcg) && (memcg::on_dfl() || memcg->tcpmem_active) &&
	    css_tryget_online(&memcg->css))
		sk->sk_memcg = memcg;
	rcu_read_unlock();
}
EXPORT_SYMBOL(mem_cgroup_sk_alloc);

void mem_cgroup_sk_free(struct sock *sk)
{
	if (sk->sk_memcg)
		css_put(&sk->sk_memcg->css);
}
EXPORT_SYMBOL(mem_cgroup_sk_free);

bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (!memcg::on_dfl()) {
		struct page_counter *fail;

		if (page_counter_try_charge(&memcg->tcpmem, nr_pages, &fail)) {
			WRITE_ONCE(memcg->tcpmem_pressure, 0);
			return true;
		}
		page_counter_charge(&memcg->tcpmem, nr_pages);
		WRITE_ONCE(memcg->tcpmem_pressure, 1);
		return false;
	}
	this_cpu_add(memcg->head.stat->count[MEMCG_SOCK], (long)nr_pages);
	/*
	 * Buffers are charged under the socket lock, in receive paths and RCU
	 * sections: no reclaim here. A refusal is forced through and reported,
	 * and the socket layer holds back under pressure instead.
	 */
	if (try_charge(memcg, GFP_NOWAIT, nr_pages) == 0)
		return true;
	try_charge(memcg, GFP_NOWAIT | __GFP_NOFAIL, nr_pages);
	return false;
}
EXPORT_SYMBOL(mem_cgroup_charge_skmem);

void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (!memcg::on_dfl()) {
		page_counter_uncharge(&memcg->tcpmem, nr_pages);
		return;
	}
	this_cpu_sub(memcg->head.stat->count[MEMCG_SOCK], (long)nr_pages);
	page_counter_uncharge(&memcg->memory, nr_pages);
	css_put_many(&memcg->css, nr_pages);
}
EXPORT_SYMBOL(mem_cgroup_uncharge_skmem);

bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg)
{
	if (!memcg::on_dfl() && READ_ONCE(memcg->tcpmem_pressure))
		return true;
	do {
		if (time_before(jiffies, READ_ONCE(memcg->socket_pressure)))
			return true;
	} while ((memcg = memcg::parent_of(memcg)));
	return false;
}
EXPORT_SYMBOL(mem_cgroup_under_socket_pressure);

void mem_cgroup_count_vm_event(struct mm_struct *mm, enum vm_event_item idx)
{
	memcg::count_vm_event_of(mm, idx);
}

void mem_cgroup_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx, unsigned int nr)
{
	if (!memcg)
		return;
	this_cpu_add(memcg->head.stat->events[idx], (unsigned long)nr);
	cgroup_file_notify(&memcg->events_file);
}

/* ---- hierarchy walks ---- */

struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim)
{
	struct mem_cgroup_reclaim_iter *iter = nullptr;
	struct cgroup_subsys_state *css = nullptr;
	struct mem_cgroup *memcg = nullptr;
	struct mem_cgroup *pos = nullptr;

	if (mem_cgroup_disabled() || !root_mem_cgroup)
		return nullptr;
	if (!root)
		root = root_mem_cgroup;
	if (prev && !reclaim)
		pos = prev;
	if (!root->use_hierarchy && !memcg::is_root(root)) {
		if (prev)
			goto out;
		return root;
	}

	rcu_read_lock();
	if (reclaim) {
		iter = &root->nodeinfo[reclaim->pgdat->node_id]->iter[reclaim->priority];
		/* Another reclaimer finished this walk: so does this one. */
		if (prev && reclaim->generation != iter->generation)
			goto out_unlock;
		for (;;) {
			pos = __atomic_load_n(&iter->position, __ATOMIC_ACQUIRE);
			if (!pos || css_tryget(&pos->css))
				break;
			/* Released meanwhile: forget it, as its release would. */
			struct mem_cgroup *expected = pos;

			__atomic_compare_exchange_n(&iter->position, &expected, nullptr, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
	}
	if (pos)
		css = &pos->css;
	for (;;) {
		css = css_next_descendant_pre(css, &root->css);
		if (!css) {
			/* A reclaimer joining at the end of a shared walk still gets one group: start over. */
			if (!prev)
				continue;
			break;
		}
		memcg = memcg::from_css(css);
		if (css == &root->css)
			break;
		if (css_tryget(css))
			break;
		memcg = nullptr;
	}
	if (reclaim) {
		struct mem_cgroup *expected = pos;

		/* Positions hold no reference: a released group takes itself out (css_released). */
		__atomic_compare_exchange_n(&iter->position, &expected, memcg, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
		if (pos)
			css_put(&pos->css);
		if (!memcg)
			iter->generation++;
		else if (!prev)
			reclaim->generation = iter->generation;
	}
out_unlock:
	rcu_read_unlock();
out:
	if (prev && prev != root)
		css_put(&prev->css);
	return memcg;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
	if (!root)
		root = root_mem_cgroup;
	if (prev && prev != root)
		css_put(&prev->css);
}

bool mem_cgroup_low(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg || !root_mem_cgroup)
		return false;
	if (!root)
		root = root_mem_cgroup;
	if (memcg == root_mem_cgroup)
		return false;
	if (page_counter_read(&memcg->memory) >= READ_ONCE(memcg->low))
		return false;
	while (memcg != root) {
		memcg = memcg::parent_of(memcg);
		if (!memcg || memcg == root_mem_cgroup)
			break;
		if (page_counter_read(&memcg->memory) >= READ_ONCE(memcg->low))
			return false;
	}
	return true;
}

bool mem_cgroup_online(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return true;
	return !!(memcg->css.flags & CSS_ONLINE);
}

namespace {
/*
 * The nodes worth reclaiming the group from: those where it has file
 * pages, or anonymous ones while there is swap to put them in. Refreshed
 * only after enough page events, by one caller at a time.
 */
void may_update_nodemask(struct mem_cgroup *memcg)
{
	int nid;

	if (!atomic_read(&memcg->numainfo_events))
		return;
	if (atomic_inc_return(&memcg->numainfo_updating) > 1) {
		atomic_dec(&memcg->numainfo_updating);
		return;
	}
	nodemask_t nodes = node_states[N_MEMORY];
	const bool swap = __atomic_load_n(&total_swap_pages, __ATOMIC_RELAXED) > 0;

	for_each_node_mask(nid, nodes) {
		if (memcg::nr_lru_pages(memcg, (1u << LRU_INACTIVE_FILE) | (1u << LRU_ACTIVE_FILE), nid))
			continue;
		if (swap && memcg::nr_lru_pages(memcg, (1u << LRU_INACTIVE_ANON) | (1u << LRU_ACTIVE_ANON), nid))
			continue;
		node_clear(nid, nodes);
	}
	memcg->scan_nodes = nodes;
	atomic_set(&memcg->numainfo_events, 0);
	atomic_set(&memcg->numainfo_updating, 0);
}
} // namespace

/* The node group reclaim starts from: the group's scan nodes in turn, the local one when none. */
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg)
{
	if (!memcg)
		return numa_node_id();
	may_update_nodemask(memcg);
	int node = next_node(READ_ONCE(memcg->last_scanned_node), memcg->scan_nodes);
	if (node >= MAX_NUMNODES)
		node = first_node(memcg->scan_nodes);
	if (node >= MAX_NUMNODES)
		node = numa_node_id();
	WRITE_ONCE(memcg->last_scanned_node, node);
	return node;
}

int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg || memcg::on_dfl() || !memcg->css.parent)
		return vm_swappiness;
	return memcg->swappiness;
}

/* ---- group OOM ---- */

bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order)
{
	struct oom_control oc = {};

	oc.memcg = memcg;
	oc.gfp_mask = gfp_mask;
	oc.order = order;
	mutex_lock(&oom_lock);
	bool ret = out_of_memory(&oc);
	mutex_unlock(&oom_lock);
	return ret;
}

bool mem_cgroup_oom_synchronize(bool handle)
{
	struct mem_cgroup *memcg = current->memcg_in_oom;
	struct oom_wait_info owait;
	bool locked;

	if (!memcg)
		return false;
	if (!handle)
		goto cleanup;

	owait.memcg = memcg;
	init_waitqueue_func_entry(&owait.wait, memcg_oom_wake_function);
	owait.wait.private_data = current;
	/* Queued before the lock attempt, so a wake-up between the two is not lost. */
	prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
	mem_cgroup_mark_under_oom(memcg);

	locked = mem_cgroup_oom_trylock(memcg);
	if (locked)
		memcg::oom_notify(memcg);
	if (locked && !READ_ONCE(memcg->oom_kill_disable)) {
		mem_cgroup_unmark_under_oom(memcg);
		finish_wait(&memcg_oom_waitq, &owait.wait);
		mem_cgroup_out_of_memory(memcg, current->memcg_oom_gfp_mask, current->memcg_oom_order);
	} else {
		schedule();
		mem_cgroup_unmark_under_oom(memcg);
		finish_wait(&memcg_oom_waitq, &owait.wait);
	}
	if (locked) {
		mem_cgroup_oom_unlock(memcg);
		/* A contender may have missed the wake-ups of the uncharges the kill caused. */
		memcg::memcg_oom_recover(memcg);
	}
cleanup:
	current->memcg_in_oom = nullptr;
	css_put(&memcg->css);
	return true;
}

unsigned long mem_cgroup_get_limit(struct mem_cgroup *memcg)
{
	unsigned long limit = READ_ONCE(memcg->memory.limit);

	if (mem_cgroup_swappiness(memcg)) {
		unsigned long swap_limit = READ_ONCE(memcg->swap.limit);
		unsigned long swap = swap_limit < (unsigned long)total_swap_pages ? swap_limit
										 : (unsigned long)total_swap_pages;
		unsigned long with_swap = limit + swap;
		unsigned long memsw = READ_ONCE(memcg->memsw.limit);

		limit = with_swap < memsw ? with_swap : memsw;
	}
	return limit;
}

int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg)
{
	struct mem_cgroup *iter;
	int ret = 0;

	BUG_ON(memcg::is_root(memcg));
	for_each_mem_cgroup_tree(iter, memcg) {
		struct css_task_iter it;
		struct task_struct *task;

		css_task_iter_start(&iter->css, &it);
		while (!ret && (task = css_task_iter_next(&it)))
			ret = fn(task, arg);
		css_task_iter_end(&it);
		if (ret) {
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
	}
	return ret;
}

bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg)
{
	rcu_read_lock();
	struct mem_cgroup *owner_memcg = memcg::of_task(__atomic_load_n(&mm->owner, __ATOMIC_ACQUIRE));
	bool match = owner_memcg && memcg::is_descendant(owner_memcg, memcg);
	rcu_read_unlock();
	return match;
}

bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg)
{
	struct mem_cgroup *task_memcg;
	struct task_struct *p = find_lock_task_mm(task);

	if (p) {
		task_memcg = get_mem_cgroup_from_mm(p->mm);
		task_unlock(p);
	} else {
		/* Every thread dropped its address space: the killer must still know the task is a member. */
		rcu_read_lock();
		task_memcg = mem_cgroup_from_task(task);
		css_get(&task_memcg->css);
		rcu_read_unlock();
	}
	bool ret = memcg::is_descendant(task_memcg, const_cast<struct mem_cgroup *>(memcg));

	css_put(&task_memcg->css);
	return ret;
}

} // extern "C"

namespace {

using memcg::mem_cgroup_lru_names;
using memcg::mem_cgroup_stat_names;

/*
 * The report can come from an accounted allocation made under cgroup_mutex:
 * the path comes from the directory nodes alone, never through cgroup_mutex.
 */
void pr_cont_memcg_path(struct mem_cgroup *memcg)
{
	pr_cont_kernfs_path(memcg->css.cgroup->kn);
}

} // namespace

extern "C" void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p)
{
	struct mem_cgroup *iter;

	rcu_read_lock();
	if (p) {
		pr_info("Task in ");
		pr_cont_memcg_path(mem_cgroup_from_task(p));
		pr_cont(" killed as a result of limit of ");
	} else {
		pr_info("Memory limit reached of cgroup ");
	}
	pr_cont_memcg_path(memcg);
	pr_cont("\n");
	rcu_read_unlock();

	struct page_counter *counters[] = { &memcg->memory, &memcg->memsw, &memcg->kmem };
	const char *names[] = { "memory", "memory+swap", "kmem" };

	for (int i = 0; i < 3; i++)
		pr_info("%s: usage %llukB, limit %llukB, failcnt %lu\n", names[i],
			(unsigned long long)page_counter_read(counters[i]) * 4,
			(unsigned long long)counters[i]->limit * 4, counters[i]->failcnt);

	for_each_mem_cgroup_tree(iter, memcg) {
		pr_info("Memory cgroup stats for ");
		pr_cont_memcg_path(iter);
		pr_cont(":");
		const int nstats = memcg::memsw_accounting() ? MEM_CGROUP_STAT_SWAP + 1 : MEM_CGROUP_STAT_SWAP;

		for (int i = 0; i < nstats; i++)
			pr_cont(" %s:%luKB", mem_cgroup_stat_names[i],
				(unsigned long)memcg::mem_cgroup_read_stat(iter, i) * 4);
		for (int lru = 0; lru < NR_LRU_LISTS; lru++)
			pr_cont(" %s:%luKB", mem_cgroup_lru_names[lru], memcg::nr_lru_pages(iter, 1u << lru, -1) * 4);
		pr_cont("\n");
	}
}

/* ---- soft-limit reclaim ---- */

namespace {

unsigned long soft_reclaim(struct mem_cgroup *root, struct pglist_data *pgdat, gfp_t gfp_mask,
			   unsigned long *total_scanned)
{
	struct mem_cgroup *victim = nullptr;
	unsigned long excess = memcg::soft_limit_excess(root);
	struct mem_cgroup_reclaim_cookie reclaim = { pgdat, 0, 0 };
	unsigned long total = 0;
	int passes = 0;

	for (;;) {
		victim = mem_cgroup_iter(root, victim, &reclaim);
		if (!victim) {
			passes++;
			/* From the second end of a walk: enough, or nothing to get here. */
			if (passes >= 2 && (!total || total >= excess / 4 || passes > 100))
				break;
			continue;
		}
		unsigned long scanned = 0;

		total += mem_cgroup_shrink_node(victim, gfp_mask, false, pgdat, &scanned);
		*total_scanned += scanned;
		if (!memcg::soft_limit_excess(root))
			break;
	}
	mem_cgroup_iter_break(root, victim);
	return total;
}

} // namespace

extern "C" unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp_mask,
						       unsigned long *total_scanned)
{
	struct mem_cgroup_tree_per_node *mctz = soft_limit_tree.rb_tree_per_node[pgdat->node_id];
	struct mem_cgroup_per_node *mz, *next = nullptr;
	unsigned long nr_reclaimed = 0;
	int loop = 0;

	/* Best effort: the emptiness test takes no lock. */
	if (order > 0 || !mctz || RB_EMPTY_ROOT(&mctz->rb_root))
		return 0;
	for (;;) {
		mz = next ? next : memcg::largest_soft_limit_node(pgdat->node_id);
		next = nullptr;
		if (!mz)
			break;
		unsigned long scanned = 0;
		unsigned long reclaimed = soft_reclaim(mz->memcg, pgdat, gfp_mask, &scanned);

		nr_reclaimed += reclaimed;
		*total_scanned += scanned;
		{
			SpinLockIrqSave guard(mctz->lock);
			remove_exceeded(mz, mctz);
			if (!reclaimed)
				next = memcg::largest_locked(mctz);
			insert_exceeded(mz, mctz, memcg::soft_limit_excess(mz->memcg));
		}
		css_put(&mz->memcg->css);
		loop++;
		if (nr_reclaimed)
			break;
		if (!next || loop > 2)
			break;
	}
	if (next)
		css_put(&next->memcg->css);
	return nr_reclaimed;
}

namespace {

int __init mem_cgroup_init(void)
{
	int cpu;

	register_cpu_notifier(&memcg_cpu_hotplug_nb);
	for_each_possible_cpu(cpu)
		INIT_WORK(&per_cpu(memcg_stock, cpu).work, drain_local_stock);
	for (int nid = 0; nid < nr_node_ids; nid++) {
		auto *rtpn = (struct mem_cgroup_tree_per_node *)kzalloc(sizeof(struct mem_cgroup_tree_per_node),
									GFP_KERNEL);

		BUG_ON(!rtpn);
		rtpn->rb_root = RB_ROOT;
		spin_lock_init(&rtpn->lock);
		soft_limit_tree.rb_tree_per_node[nid] = rtpn;
	}
	return 0;
}

} // namespace

subsys_initcall(mem_cgroup_init);

/* ---- controller callbacks ---- */

namespace {

void free_mem_cgroup(struct mem_cgroup *memcg)
{
	for (int nid = 0; nid < MAX_NUMNODES; nid++)
		kfree(memcg->nodeinfo[nid]);
	free_percpu(memcg->head.stat);
	if (memcg->cgwb_domain_ready)
		wb_domain_exit(&memcg->cgwb_domain);
	kfree(memcg);
}

struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct mem_cgroup *parent = memcg::from_css(parent_css);
	auto *memcg = (struct mem_cgroup *)kzalloc(sizeof(struct mem_cgroup), GFP_KERNEL);
	int id;

	if (!memcg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	idr_preload(GFP_KERNEL);
	{
		SpinLockIrqSave guard(mem_cgroup_idr_lock);
		id = idr_alloc(&mem_cgroup_idr, nullptr, 1, 65535, GFP_NOWAIT);
	}
	idr_preload_end();
	if (id < 0)
		goto fail;
	memcg->id.id = id;
	memcg->head.stat = alloc_percpu(struct mem_cgroup_stat_cpu);
	if (!memcg->head.stat)
		goto fail;
	for (int nid = 0; nid < nr_node_ids; nid++) {
		auto *pn = (struct mem_cgroup_per_node *)kzalloc(sizeof(struct mem_cgroup_per_node), GFP_KERNEL);

		if (!pn)
			goto fail;
		lruvec_init(&pn->lruvec);
		pn->lruvec.pgdat = NODE_DATA(nid);
		pn->memcg = memcg;
		memcg->nodeinfo[nid] = pn;
	}
	INIT_WORK(&memcg->high_work, high_work_func);
	INIT_LIST_HEAD(&memcg->oom_notify);
	spin_lock_init(&memcg->move_lock);
	vmpressure_init(&memcg->vmpressure);
	memcg->socket_pressure = jiffies;
	mutex_init(&memcg->thresholds_lock);
	INIT_LIST_HEAD(&memcg->event_list);
	spin_lock_init(&memcg->event_list_lock);
	memcg->kmemcg_id = -1;
	memcg->last_scanned_node = MAX_NUMNODES;
	INIT_LIST_HEAD(&memcg->cgwb_list);
	if (wb_domain_init(&memcg->cgwb_domain, GFP_KERNEL))
		goto fail;
	memcg->cgwb_domain_ready = true;
	{
		SpinLockIrqSave guard(mem_cgroup_idr_lock);
		idr_replace(&mem_cgroup_idr, memcg, memcg->id.id);
	}

	memcg->high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
	if (parent) {
		memcg->swappiness = mem_cgroup_swappiness(parent);
		memcg->oom_kill_disable = parent->oom_kill_disable;
	}
	if (parent && parent->use_hierarchy) {
		memcg->use_hierarchy = true;
		page_counter_init(&memcg->memory, &parent->memory);
		page_counter_init(&memcg->swap, &parent->swap);
		page_counter_init(&memcg->memsw, &parent->memsw);
		page_counter_init(&memcg->kmem, &parent->kmem);
		page_counter_init(&memcg->tcpmem, &parent->tcpmem);
	} else {
		page_counter_init(&memcg->memory, nullptr);
		page_counter_init(&memcg->swap, nullptr);
		page_counter_init(&memcg->memsw, nullptr);
		page_counter_init(&memcg->kmem, nullptr);
		page_counter_init(&memcg->tcpmem, nullptr);
		/* Nested groups with unlinked counters: the core warns once. */
		if (parent && !memcg::is_root(parent))
			memory_cgrp_subsys.broken_hierarchy = true;
	}
	if (!parent) {
		root_mem_cgroup = memcg;
		return &memcg->css;
	}
	if (memcg::online_kmem(memcg))
		goto fail;
	if (memcg::on_dfl() && !cgroup_memory_nosocket)
		__atomic_add_fetch(&memcg_sockets_enabled_key, 1, __ATOMIC_RELAXED);
	return &memcg->css;

fail:
	mem_cgroup_id_remove(memcg);
	free_mem_cgroup(memcg);
	return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

int mem_cgroup_css_online(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = memcg::from_css(css);

	/* The online state holds the identifier, the identifier holds the group. */
	atomic_set(&memcg->id.ref, 1);
	css_get(css);
	return 0;
}

void mem_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	memcg::remove_events(memcg::from_css(css));
	if (memcg::from_css(css)->kmem_state == KMEM_ONLINE)
		memcg::memcg_offline_kmem(memcg::from_css(css));
	/*
	 * Pages stocked for the group hold references on it and count as
	 * its usage: left there, a removed group would live until some other
	 * group happened to charge on each of those processors.
	 */
	memcg::drain_all_stock_wait(memcg::from_css(css));
	wb_memcg_offline(memcg::from_css(css));
	mem_cgroup_id_put_many(memcg::from_css(css), 1);
}

void forget_position(struct mem_cgroup *memcg, struct mem_cgroup *dead)
{
	for (int nid = 0; nid < nr_node_ids; nid++) {
		for (auto &iter : memcg->nodeinfo[nid]->iter) {
			struct mem_cgroup *expected = dead;

			__atomic_compare_exchange_n(&iter.position, &expected, nullptr, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
	}
}

void mem_cgroup_css_released(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *dead = memcg::from_css(css);

	/*
	 * Every directory above, not only the groups whose counters link
	 * this one: the root's walks reach every group, and a legacy group
	 * may switch use_hierarchy on while a child made before, offline but
	 * still charged, lives on; its walks then reach that child too. No
	 * shared position may keep a group that is about to be freed.
	 */
	for (struct cgroup_subsys_state *p = css->parent; p; p = p->parent)
		forget_position(memcg::from_css(p), dead);
}

void mem_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = memcg::from_css(css);

	if ((memcg::on_dfl() && !cgroup_memory_nosocket) || memcg->tcpmem_active)
		__atomic_sub_fetch(&memcg_sockets_enabled_key, 1, __ATOMIC_RELAXED);
	vmpressure_cleanup(&memcg->vmpressure);
	cancel_work_sync(&memcg->high_work);
	remove_from_trees(memcg);
	memcg::free_kmem(memcg);
	mem_cgroup_id_remove(memcg);
	free_mem_cgroup(memcg);
}

void mem_cgroup_css_reset(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = memcg::from_css(css);

	page_counter_limit(&memcg->memory, PAGE_COUNTER_MAX);
	page_counter_limit(&memcg->swap, PAGE_COUNTER_MAX);
	page_counter_limit(&memcg->memsw, PAGE_COUNTER_MAX);
	page_counter_limit(&memcg->kmem, PAGE_COUNTER_MAX);
	page_counter_limit(&memcg->tcpmem, PAGE_COUNTER_MAX);
	memcg->low = 0;
	memcg->high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
	mem_cgroup_wb_domain_size_changed(memcg);
}

void mem_cgroup_bind(struct cgroup_subsys_state *root_css)
{
	/* The default hierarchy always links counters; a legacy one starts without. */
	memcg::from_css(root_css)->use_hierarchy = memcg::on_dfl();
}

int __init cgroup_memory(char *s)
{
	char *token;

	while ((token = strsep(&s, ",")) != nullptr) {
		if (!*token)
			continue;
		if (!strcmp(token, "nosocket"))
			cgroup_memory_nosocket = true;
		if (!strcmp(token, "nokmem"))
			cgroup_memory_nokmem = true;
	}
	return 0;
}
} // namespace

__setup("cgroup.memory=", cgroup_memory);

extern struct cftype memory_files[];
extern struct cftype mem_cgroup_legacy_files[];

struct cgroup_subsys memory_cgrp_subsys = {
	.css_alloc = mem_cgroup_css_alloc,
	.css_online = mem_cgroup_css_online,
	.css_offline = mem_cgroup_css_offline,
	.css_released = mem_cgroup_css_released,
	.css_free = mem_cgroup_css_free,
	.css_reset = mem_cgroup_css_reset,
	.can_attach = mem_cgroup_can_attach,
	.cancel_attach = mem_cgroup_cancel_attach,
	.post_attach = mem_cgroup_move_task,
	.bind = mem_cgroup_bind,
	.dfl_cftypes = memory_files,
	.legacy_cftypes = mem_cgroup_legacy_files,
};

/*
 * ---- swap accounting ----
 * With "swapaccount=1" every swap slot holding a group's page names the
 * group. On a version-1 hierarchy the page's memory-plus-swap charge
 * stays with the slot when the page leaves memory; on the default
 * hierarchy the slot is charged to the group's own swap counter when it
 * is allocated.
 */

namespace {

/* Boot choice; do_swap_account follows it at start-up. */
int really_do_swap_account;

/*
 * The group, or its nearest ancestor still holding its identifier; one
 * identifier reference taken. Ancestors as the counters link them: a
 * group whose counters have no parent (below a legacy group without
 * use_hierarchy) falls to the root, not to the directory above, which
 * does not account for it.
 */
struct mem_cgroup *mem_cgroup_id_get_online(struct mem_cgroup *memcg)
{
	while (!atomic_inc_not_zero(&memcg->id.ref)) {
		if (memcg::is_root(memcg)) {
			WARN_ON_ONCE(1);
			break;
		}
		struct mem_cgroup *parent = memcg::parent_of(memcg);

		memcg = parent ? parent : root_mem_cgroup;
	}
	return memcg;
}

int __init enable_swap_account(char *s)
{
	if (!strcmp(s, "1"))
		really_do_swap_account = 1;
	else if (!strcmp(s, "0"))
		really_do_swap_account = 0;
	return 1;
}

extern "C" struct cftype swap_files[];
extern "C" struct cftype memsw_cgroup_files[];

int __init mem_cgroup_swap_init(void)
{
	if (!mem_cgroup_disabled() && really_do_swap_account) {
		do_swap_account = 1;
		WARN_ON(cgroup_add_dfl_cftypes(&memory_cgrp_subsys, swap_files));
		WARN_ON(cgroup_add_legacy_cftypes(&memory_cgrp_subsys, memsw_cgroup_files));
	}
	return 0;
}

} // namespace

__setup("swapaccount=", enable_swap_account);
subsys_initcall(mem_cgroup_swap_init);

void mem_cgroup_swapout(struct page *page, swp_entry_t entry)
{
	struct mem_cgroup *memcg = page->mem_cgroup, *swap_memcg;
	unsigned long flags;

	if (!memcg::memsw_accounting() || !memcg)
		return;
	swap_memcg = mem_cgroup_id_get_online(memcg);
	swap_cgroup_record(entry, mem_cgroup_id(swap_memcg));
	this_cpu_add(swap_memcg->head.stat->count[MEM_CGROUP_STAT_SWAP], 1);

	page->mem_cgroup = nullptr;
	if (!memcg::is_root(memcg))
		page_counter_uncharge(&memcg->memory, 1);
	/* The slot's charge sits where its record points. */
	if (memcg != swap_memcg) {
		if (!memcg::is_root(swap_memcg))
			page_counter_charge(&swap_memcg->memsw, 1);
		page_counter_uncharge(&memcg->memsw, 1);
	}
	local_irq_save(flags);
	mem_cgroup_charge_statistics(memcg, page, false, -1);
	local_irq_restore(flags);
	memcg_check_events(memcg, page);
	if (!memcg::is_root(memcg))
		css_put(&memcg->css);
}

int mem_cgroup_try_charge_swap(struct page *page, swp_entry_t entry)
{
	struct mem_cgroup *memcg = page->mem_cgroup;
	struct page_counter *counter;

	if (!do_swap_account || !memcg::on_dfl() || !memcg)
		return 0;
	memcg = mem_cgroup_id_get_online(memcg);
	if (!memcg::is_root(memcg) && !page_counter_try_charge(&memcg->swap, 1, &counter)) {
		mem_cgroup_id_put_many(memcg, 1);
		return -ENOMEM;
	}
	swap_cgroup_record(entry, mem_cgroup_id(memcg));
	this_cpu_add(memcg->head.stat->count[MEM_CGROUP_STAT_SWAP], 1);
	return 0;
}

void mem_cgroup_uncharge_swap(swp_entry_t entry)
{
	if (!do_swap_account)
		return;
	unsigned short id = swap_cgroup_record(entry, 0);

	rcu_read_lock();
	struct mem_cgroup *memcg = id ? mem_cgroup_from_id(id) : nullptr;

	if (memcg) {
		if (!memcg::is_root(memcg)) {
			if (memcg::on_dfl())
				page_counter_uncharge(&memcg->swap, 1);
			else
				page_counter_uncharge(&memcg->memsw, 1);
		}
		this_cpu_sub(memcg->head.stat->count[MEM_CGROUP_STAT_SWAP], 1);
		mem_cgroup_id_put_many(memcg, 1);
	}
	rcu_read_unlock();
}

long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg)
{
	long nr_swap_pages = get_nr_swap_pages();

	if (!do_swap_account || !memcg::on_dfl())
		return nr_swap_pages;
	for (; memcg && !memcg::is_root(memcg); memcg = memcg::parent_of(memcg)) {
		long room = (long)READ_ONCE(memcg->swap.limit) - (long)page_counter_read(&memcg->swap);

		nr_swap_pages = min(nr_swap_pages, room);
	}
	return nr_swap_pages;
}

bool mem_cgroup_swap_full(struct page *page)
{
	if (vm_swap_full())
		return true;
	if (!do_swap_account || !memcg::on_dfl())
		return false;
	struct mem_cgroup *memcg = page->mem_cgroup;

	if (!memcg)
		return false;
	for (; memcg && !memcg::is_root(memcg); memcg = memcg::parent_of(memcg))
		if (page_counter_read(&memcg->swap) * 2 >= READ_ONCE(memcg->swap.limit))
			return true;
	return false;
}
