/*
 * The slab allocator: fixed-size objects cut from slabs of 2^order pages.
 *
 * Each processor owns one slab per cache ("frozen"): allocation and local
 * free swap the processor's (freelist, tid) pair with one 16-byte
 * compare-and-exchange and need neither locks nor disabled interrupts; tid
 * grows by TID_STEP at every change, so a task preempted half-way fails its
 * exchange and retries. Slabs not owned by a processor sit on their node's
 * partial list under the node's raw list_lock; frees from other processors
 * go straight onto the slab's own free list with a 16-byte exchange of
 * (freelist, counters).
 *
 * Slab pages emptied while interrupts are disabled are parked on a
 * per-processor list and handed back to the page allocator once interrupts
 * are on again: the page allocator takes sleeping locks in this kernel.
 *
 * Caches with debug flags take the slow paths for every allocation and
 * free; the checks those paths run live in slub_debug.cpp.
 */
#include "slab.h"
#include <varno/memcontrol.h>
#include "slub_internal.h"
#include <varno/slab_fast.h>
#include "page_alloc_internal.h"

#include <varno/bitops.h>
#include <varno/bug.h>
#include <asm/alternative.h>
#include <asm/word_string.h>
#include <asm/cpufeatures.h>
#include <varno/cmdline.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/page_ext.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/vmscan.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/atomic.h>
#include <asm/pgtable_64.h>
#include <varno/trace_events_kmem.h>

DEFINE_TRACE(kmalloc);
DEFINE_TRACE(kmem_cache_alloc);
int slab_inline_off;

void slab_inline_off_inc(void)
{
	__atomic_add_fetch(&slab_inline_off, 1, __ATOMIC_RELAXED);
}

void slab_inline_off_dec(void)
{
	__atomic_sub_fetch(&slab_inline_off, 1, __ATOMIC_RELAXED);
}

/* A probe on one of these sends the in-line allocations and frees to the full paths, which fire them. */
DEFINE_TRACE_FN(kmalloc_node, slab_inline_off_inc, slab_inline_off_dec);
DEFINE_TRACE_FN(kmem_cache_alloc_node, slab_inline_off_inc, slab_inline_off_dec);
DEFINE_TRACE(kfree);
DEFINE_TRACE_FN(kmem_cache_free, slab_inline_off_inc, slab_inline_off_dec);
EXPORT_SYMBOL(__tracepoint_kmalloc);
EXPORT_SYMBOL(__tracepoint_kmem_cache_alloc);
EXPORT_SYMBOL(__tracepoint_kmalloc_node);
EXPORT_SYMBOL(__tracepoint_kmem_cache_alloc_node);
EXPORT_SYMBOL(__tracepoint_kfree);
EXPORT_SYMBOL(__tracepoint_kmem_cache_free);

using namespace slub;
using namespace slab_fast;

namespace {

/* Reclaim and placement constraints: all a slab page request passes on. */
constexpr gfp_t SLAB_PAGE_GFP_MASK = GFP_RECLAIM_MASK | GFP_CONSTRAINT_MASK;
static_assert(SLAB_PAGE_GFP_MASK == 0x24f3ee0);
constexpr unsigned long SLAB_NO_CMPXCHG = SLAB_SANITY_CHECKS | SLAB_STORE_USER | SLAB_TRACE;

/* The slab's 32-bit counters word (inuse, objects, frozen) with _refcount behind it. */
union SlabCounters {
	unsigned long counters;
	struct {
		unsigned inuse : 16;
		unsigned objects : 15;
		unsigned frozen : 1;
		int refcount;
	};
};

} // namespace

/* Slab pages emptied with interrupts off, waiting for the page allocator. */
struct slub_free_list {
	raw_spinlock_t lock;
	struct list_head list;
};

DEFINE_PER_CPU(struct slub_free_list, slub_free_list);

extern "C" {
#ifndef __VARNO_HOST_TEST
unsigned long slab_direct_page_base;
#endif
int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;
}

namespace {

/* ---------- small helpers ---------- */

inline struct kmem_cache_order_objects oo_make(int order, unsigned long size, int reserved)
{
	struct kmem_cache_order_objects x = { ((unsigned long)order << 16) +
					      ((PAGE_SIZE << order) - reserved) / size };
	return x;
}

inline bool slab_pfmemalloc(struct page *page) { return PageActive(page); }

/*
 * The slab's counters word in one untorn load. Every decision taken on it
 * is checked again by the exchange of both words, so it needs no ordering
 * against the free list's read; a plain volatile load lets the compiler
 * address the field directly instead of keeping its address in a register.
 */
inline unsigned long page_counters(struct page *page)
{
	return READ_ONCE(page->counters);
}

/* ---------- 16-byte exchanges ---------- */

/* Only the 32 bits of inuse/objects/frozen: _refcount belongs to the page allocator. */
inline void set_page_slub_counters(struct page *page, unsigned long counters_new)
{
	SlabCounters c;
	c.counters = counters_new;
	page->inuse = c.inuse;
	page->objects = c.objects;
	page->frozen = c.frozen;
}

bool cmpxchg_locked(struct kmem_cache *s, struct page *page, void *freelist_old,
		    unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
	bool ok = false;

	slab_lock(page);
	if (page->freelist == freelist_old && page->counters == counters_old) {
		page->freelist = freelist_new;
		set_page_slub_counters(page, counters_new);
		ok = true;
	}
	slab_unlock(page);
	return ok;
}

/*
 * The slab lock standing in for the double-word instruction; a caller whose
 * interrupts may be on asks for them off around it, so an interrupt on this
 * processor cannot spin on a lock its own context holds. Out of line: its
 * calls would otherwise make every caller of cmpxchg_slab_once() save the
 * registers they need, on the instruction's path too.
 */
noinline bool cmpxchg_slab_locked(struct kmem_cache *s, struct page *page, void *freelist_old,
				  unsigned long counters_old, void *freelist_new, unsigned long counters_new,
				  bool irqs_may_be_on)
{
	if (!irqs_may_be_on)
		return cmpxchg_locked(s, page, freelist_old, counters_old, freelist_new, counters_new);

	unsigned long flags;
	local_irq_save(flags);
	bool ok = cmpxchg_locked(s, page, freelist_old, counters_old, freelist_new, counters_new);
	local_irq_restore(flags);
	return ok;
}

/* One attempt at swapping the free list and counters together. */
static __always_inline bool cmpxchg_slab_once(struct kmem_cache *s, struct page *page, void *freelist_old,
					      unsigned long counters_old, void *freelist_new,
					      unsigned long counters_new, bool irqs_may_be_on)
{
	if (likely(s->flags & SLAB_CMPXCHG_DOUBLE))
		return cmpxchg16(&page->freelist, (unsigned long)freelist_old, counters_old,
				 (unsigned long)freelist_new, counters_new);
	return cmpxchg_slab_locked(s, page, freelist_old, counters_old, freelist_new, counters_new,
				   irqs_may_be_on);
}

/* Interrupts already disabled. */
bool __cmpxchg_double_slab(struct kmem_cache *s, struct page *page, void *freelist_old,
			   unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
	if (cmpxchg_slab_once(s, page, freelist_old, counters_old, freelist_new, counters_new, false))
		return true;
	cpu_relax();
	return false;
}

bool cmpxchg_double_slab(struct kmem_cache *s, struct page *page, void *freelist_old,
			 unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
	if (cmpxchg_slab_once(s, page, freelist_old, counters_old, freelist_new, counters_new, true))
		return true;
	cpu_relax();
	return false;
}

/* ---------- node accounting ---------- */

inline void inc_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	if (n) {
		atomic_long_add(1, &n->nr_slabs);
		atomic_long_add(objects, &n->total_objects);
	}
}

inline void dec_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	atomic_long_add(-1, &n->nr_slabs);
	atomic_long_add(-objects, &n->total_objects);
}

inline void add_partial(struct kmem_cache_node *n, struct page *page, bool tail)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&page->lru, &n->partial);
	else
		list_add(&page->lru, &n->partial);
}

inline void remove_partial(struct kmem_cache_node *n, struct page *page)
{
	list_del(&page->lru);
	n->nr_partial--;
}

inline void add_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	if (s->flags & SLAB_STORE_USER)
		list_add(&page->lru, &n->full);
}

inline void remove_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	if (s->flags & SLAB_STORE_USER)
		list_del(&page->lru);
}

void init_kmem_cache_node(struct kmem_cache_node *n)
{
	n->nr_partial = 0;
	raw_spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

/* ---------- slab pages ---------- */

/*
 * Whether a new slab's objects need setup_object at all: read once per
 * slab, not once per object.
 */
static inline bool objects_need_setup(const struct kmem_cache *s)
{
	return object_debug_setup(s) || s->ctor;
}

/* Without debugging, a new slab's objects take no call each to the debug set-up. */
void setup_object(struct kmem_cache *s, struct page *page, void *object)
{
	if (unlikely(object_debug_setup(s)))
		setup_object_debug(s, page, object);
	if (s->ctor)
		s->ctor(object);
}

struct page *alloc_slab_page(struct kmem_cache *s, gfp_t flags, int node,
			     struct kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);

	flags |= __GFP_NOTRACK;
	if (node == NUMA_NO_NODE)
		return alloc_pages(flags, order);
	return __alloc_pages_node(node, flags, order);
}

/*
 * The pages of a slab; a group's copy charges them to its group (with
 * charge_gfp), and a refused charge is a failed attempt like a page
 * allocation that failed: the caller may still try the smaller order.
 */
struct page *alloc_charged_slab_page(struct kmem_cache *s, gfp_t flags, gfp_t charge_gfp, int node,
				     struct kmem_cache_order_objects oo)
{
	struct page *page = alloc_slab_page(s, flags, node, oo);

	if (page && !is_root_cache(s) &&
	    memcg_kmem_charge_memcg(page, charge_gfp, (int)oo_order(oo), s->memcg_params.memcg)) {
		__free_pages(page, oo_order(oo));
		page = nullptr;
	}
	return page;
}

void *next_freelist_entry(const unsigned int *seq, unsigned long *pos, void *start, unsigned long page_limit,
			  unsigned long freelist_count)
{
	unsigned int idx;

	/* A slab of the smaller fallback order holds fewer objects than the sequence names. */
	do {
		idx = seq[*pos];
		*pos += 1;
		if (*pos >= freelist_count)
			*pos = 0;
	} while (idx >= page_limit);
	return (char *)start + idx;
}

/*
 * The shuffled free list of a slab that holds every object the sequence
 * names (the slab of the cache's own order) and whose objects need no set
 * up: each entry is then below the slab's end, so none is skipped, and the
 * cycle from pos is the sequence's tail followed by its head. The
 * free-pointer offset is read once: the stores into the objects could
 * otherwise change it, as far as the compiler knows.
 */
static __always_inline void shuffle_freelist_whole(struct kmem_cache *s, struct page *page, const unsigned int *seq,
						   unsigned long pos, char *start, unsigned int objects)
{
	const long offset = s->offset;
	char *cur = start + seq[pos];

	page->freelist = cur;
#pragma GCC unroll 2
	for (unsigned long i = pos + 1; i < objects; i++) {
		char *next = start + seq[i];
		*(void **)(cur + offset) = next;
		cur = next;
	}
#pragma GCC unroll 2
	for (unsigned long i = 0; i < pos; i++) {
		char *next = start + seq[i];
		*(void **)(cur + offset) = next;
		cur = next;
	}
	*(void **)(cur + offset) = nullptr;
}

bool shuffle_freelist(struct kmem_cache *s, struct page *page)
{
	if (page->objects < 2)
		return false;

	/*
	 * The layout may be changed through sysfs: the sequence is taken away
	 * first (and freed once no reader is left), then made again for the
	 * new layout. A slab cut out for the old order has more objects than
	 * a new, shorter sequence names: it goes unshuffled.
	 */
	rcu_read_lock();
	const unsigned int *seq = rcu_dereference(s->random_seq);
	const unsigned long freelist_count = oo_objects(s->oo);
	if (!seq || page->objects > freelist_count) {
		rcu_read_unlock();
		return false;
	}

	unsigned long pos = get_random_int() % freelist_count;
	const unsigned int objects = page->objects;
	unsigned long page_limit = objects * s->size;
	void *start = fixup_red_left(s, page_address(page));
	const bool set_up = objects_need_setup(s);

	if (likely(!set_up && objects == freelist_count)) {
		shuffle_freelist_whole(s, page, seq, pos, (char *)start, objects);
		rcu_read_unlock();
		return true;
	}

	void *cur = next_freelist_entry(seq, &pos, start, page_limit, freelist_count);
	if (set_up)
		setup_object(s, page, cur);
	page->freelist = cur;
	for (unsigned int idx = 1; idx < objects; idx++) {
		void *next = next_freelist_entry(seq, &pos, start, page_limit, freelist_count);
		if (set_up)
			setup_object(s, page, next);
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, nullptr);
	rcu_read_unlock();
	return true;
}

/*
 * The page allocator's locks sleep: a holder may be preempted, and then the
 * allocation waits for it, which it must do with interrupts on. They go
 * back on once the system runs or the flags allow reclaim, and also during
 * start-up when the slab allocator itself turned them off (caller_irqs_on):
 * other threads and processors already allocate by then.
 */
struct page *allocate_slab(struct kmem_cache *s, gfp_t flags, int node, bool caller_irqs_on)
{
	struct kmem_cache_order_objects oo = s->oo;
	bool enable_irqs;
	gfp_t alloc_gfp;
	struct page *page;

	enable_irqs = system_state == SYSTEM_RUNNING || gfpflags_allow_blocking(flags) || caller_irqs_on;
	if (enable_irqs)
		local_irq_enable();

	flags |= s->allocflags;
	alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if (gfpflags_allow_blocking(alloc_gfp) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~(__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM);
	page = alloc_charged_slab_page(s, alloc_gfp, flags, node, oo);
	if (!page) {
		oo = s->min;
		page = alloc_charged_slab_page(s, flags, flags, node, oo);
		if (!page)
			goto out;
	}
	if (!is_root_cache(s)) {
		memcg_kmem_update_page_stat(page,
					    (s->flags & SLAB_RECLAIM_ACCOUNT) ? MEMCG_SLAB_RECLAIMABLE
									      : MEMCG_SLAB_UNRECLAIMABLE,
					    1 << oo_order(oo));
	}

	page->objects = oo_objects(oo);
	page->slab_cache = s;
	__SetPageSlab(page);
	if (page->index == (pgoff_t)-1)
		SetPageActive(page);

	{
		void *start = page_address(page);
		if (s->flags & SLAB_POISON)
			memset(start, POISON_PADDING, PAGE_SIZE << oo_order(oo));

		if (!shuffle_freelist(s, page)) {
			char *p = (char *)fixup_red_left(s, start);
			const unsigned int objects = page->objects;
			const bool set_up = objects_need_setup(s);
			page->freelist = p;
			for (unsigned int idx = 0; idx < objects; idx++, p += s->size) {
				if (set_up)
					setup_object(s, page, p);
				set_freepointer(s, p, idx + 1 < objects ? p + s->size : nullptr);
			}
		}
	}
	page->inuse = page->objects;
	page->frozen = 1;

out:
	if (enable_irqs)
		local_irq_disable();
	if (!page)
		return nullptr;

	mod_zone_page_state(page_zone(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    1L << oo_order(oo));
	inc_slabs_node(s, page_to_nid(page), page->objects);
	return page;
}

struct page *new_slab(struct kmem_cache *s, gfp_t flags, int node, bool caller_irqs_on)
{
	if (flags & GFP_SLAB_BUG_MASK) {
		gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;
		flags &= ~GFP_SLAB_BUG_MASK;
		pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
			invalid_mask, &invalid_mask, flags, &flags);
		dump_stack();
	}
	/* During start-up the allowed mask strips reclaim from the flags. */
	return allocate_slab(s, flags & SLAB_PAGE_GFP_MASK & gfp_allowed_mask, node, caller_irqs_on);
}

void __free_slab(struct kmem_cache *s, struct page *page)
{
	int order = slab_page_order(page);
	int pages = 1 << order;

	if (s->flags & SLAB_SANITY_CHECKS) {
		char *start = (char *)page_address(page);
		char *p = (char *)fixup_red_left(s, start);
		slab_pad_check(s, page);
		for (unsigned int i = 0; i < page->objects; i++, p += s->size)
			check_object(s, page, p, RED_INACTIVE);
	}

	mod_zone_page_state(page_zone(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    -pages);
	__ClearPageActive(page);
	__ClearPageSlab(page);
	page->freelist = nullptr;
	page->slab_cache = nullptr;
	/* inuse/objects/frozen overlay _mapcount; _refcount is the page allocator's. */
	atomic_set(&page->_mapcount, -1);
	/* A task in reclaim counts the pages slab freeing gave back as reclaimed. */
	if (current->reclaim_state)
		current->reclaim_state->reclaimed_slab += (unsigned long)pages;
	if (!is_root_cache(s)) {
		memcg_kmem_update_page_stat(page,
					    (s->flags & SLAB_RECLAIM_ACCOUNT) ? MEMCG_SLAB_RECLAIMABLE
									      : MEMCG_SLAB_UNRECLAIMABLE,
					    -pages);
		memcg_kmem_uncharge(page, order);
	}
	__free_pages(page, order);
}

void rcu_free_slab(struct callback_head *h)
{
	struct page *page = container_of(h, struct page, callback_head);
	__free_slab(page->slab_cache, page);
}

void free_delayed(struct list_head *h)
{
	while (!list_empty(h)) {
		struct page *page = list_first_entry(h, struct page, lru);
		list_del(&page->lru);
		__free_slab(page->slab_cache, page);
	}
}

void discard_slab(struct kmem_cache *s, struct page *page)
{
	dec_slabs_node(s, page_to_nid(page), page->objects);
	if (s->flags & SLAB_DESTROY_BY_RCU) {
		call_rcu(&page->callback_head, rcu_free_slab);
	} else if (irqs_disabled()) {
		struct slub_free_list *f = this_cpu_ptr(&slub_free_list);
		RawSpinLock guard(f->lock);
		list_add(&page->lru, &f->list);
	} else {
		__free_slab(s, page);
	}
}

/* Moves this processor's parked slab pages to `to` (interrupts disabled). */
void collect_free_list(struct list_head *to)
{
	struct slub_free_list *f = this_cpu_ptr(&slub_free_list);
	RawSpinLock guard(f->lock);
	list_splice_init(&f->list, to);
}

/* ---------- partial lists ---------- */

void *acquire_slab(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	SlabCounters nw;
	void *freelist = page->freelist;
	unsigned long counters = page_counters(page);

	nw.counters = counters;
	nw.inuse = page->objects;
	nw.frozen = 1;
	if (!__cmpxchg_double_slab(s, page, freelist, counters, nullptr, nw.counters))
		return nullptr;
	remove_partial(n, page);
	WARN_ON(!freelist);
	return freelist;
}

void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct kmem_cache_cpu *c,
		       gfp_t flags)
{
	void *object = nullptr;

	if (!n || !n->nr_partial)
		return nullptr;

	RawSpinLock guard(n->list_lock);
	struct page *page;
	list_for_each_entry(page, &n->partial, lru) {
		if (slab_pfmemalloc(page) && !gfp_pfmemalloc_allowed(flags))
			continue;
		object = acquire_slab(s, n, page);
		if (object)
			c->page = page;
		break;
	}
	return object;
}

inline unsigned long read_tsc()
{
	unsigned int lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long)hi << 32) | lo;
}

void *get_any_partial(struct kmem_cache *s, gfp_t flags, struct kmem_cache_cpu *c)
{
	if (!s->remote_node_defrag_ratio || read_tsc() % 1024 > (unsigned long)s->remote_node_defrag_ratio)
		return nullptr;
	/* The zones in the order the task's memory policy prefers, as the page allocator would try them. */
	const enum zone_type high_zoneidx = (enum zone_type)gfp_zone(flags);
	unsigned int cookie;
	do {
		cookie = read_mems_allowed_begin();
		struct zonelist *zonelist = node_zonelist((int)mempolicy_slab_node(), flags);
		struct zoneref *z;
		struct zone *zone;
		for_each_zone_zonelist(zone, z, zonelist, high_zoneidx) {
			struct kmem_cache_node *n = get_node(s, zone_to_nid(zone));
			if (n && (!cpusets_enabled() || __cpuset_node_allowed(zone_to_nid(zone), flags)) &&
			    n->nr_partial > s->min_partial) {
				void *object = get_partial_node(s, n, c, flags);
				if (object)
					return object;
			}
		}
	} while (read_mems_allowed_retry(cookie));
	return nullptr;
}

void *get_partial(struct kmem_cache *s, gfp_t flags, int node, struct kmem_cache_cpu *c)
{
	int searchnode = node == NUMA_NO_NODE ? slab_numa_mem_id() : node;
	void *object = get_partial_node(s, get_node(s, searchnode), c, flags);
	if (object || node != NUMA_NO_NODE)
		return object;
	return get_any_partial(s, flags, c);
}

/* ---------- returning a processor's slab ---------- */

void deactivate_slab(struct kmem_cache *s, struct page *page, void *freelist)
{
	enum { M_NONE, M_PARTIAL, M_FULL, M_FREE };
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	int lock = 0;
	int l = M_NONE, m = M_NONE;
	void *nextfree;
	bool tail = page->freelist != nullptr;
	SlabCounters nw, old;

	/* Stage one: hand back all but the last per-processor object. */
	while (freelist && (nextfree = get_freepointer(s, freelist))) {
		void *prior;
		unsigned long counters;
		do {
			prior = page->freelist;
			counters = page_counters(page);
			set_freepointer(s, freelist, prior);
			nw.counters = counters;
			nw.inuse--;
		} while (!__cmpxchg_double_slab(s, page, prior, counters, freelist, nw.counters));
		freelist = nextfree;
	}

redo:
	old.counters = page_counters(page);
	void *old_freelist = page->freelist;
	nw.counters = old.counters;
	void *new_freelist;
	if (freelist) {
		nw.inuse--;
		set_freepointer(s, freelist, old_freelist);
		new_freelist = freelist;
	} else {
		new_freelist = old_freelist;
	}
	nw.frozen = 0;

	if (!nw.inuse && n->nr_partial >= s->min_partial) {
		m = M_FREE;
	} else if (new_freelist) {
		m = M_PARTIAL;
		if (!lock) {
			lock = 1;
			raw_spin_lock(&n->list_lock);
		}
	} else {
		m = M_FULL;
		if (kmem_cache_debug(s) && !lock) {
			lock = 1;
			raw_spin_lock(&n->list_lock);
		}
	}

	if (l != m) {
		if (l == M_PARTIAL)
			remove_partial(n, page);
		else if (l == M_FULL)
			remove_full(s, n, page);
		if (m == M_PARTIAL)
			add_partial(n, page, tail);
		else if (m == M_FULL)
			add_full(s, n, page);
	}
	l = m;
	if (!__cmpxchg_double_slab(s, page, old_freelist, old.counters, new_freelist, nw.counters))
		goto redo;

	if (lock)
		raw_spin_unlock(&n->list_lock);
	if (m == M_FREE)
		discard_slab(s, page);
}

inline void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	deactivate_slab(s, c->page, c->freelist);
	c->tid = next_tid(c->tid);
	c->page = nullptr;
	c->freelist = nullptr;
}

/* ---------- allocation ---------- */

inline bool node_match(struct page *page, int node)
{
	return node == NUMA_NO_NODE || page_to_nid(page) == node;
}

inline bool pfmemalloc_match(struct page *page, gfp_t gfpflags)
{
	if (slab_pfmemalloc(page))
		return gfp_pfmemalloc_allowed(gfpflags);
	return true;
}

/* Takes the slab's own free list; the slab stays frozen only if something was there. */
void *get_freelist(struct kmem_cache *s, struct page *page)
{
	SlabCounters nw;
	void *freelist;
	unsigned long counters;

	do {
		freelist = page->freelist;
		counters = page_counters(page);
		nw.counters = counters;
		nw.inuse = nw.objects;
		nw.frozen = freelist != nullptr;
	} while (!__cmpxchg_double_slab(s, page, freelist, counters, nullptr, nw.counters));
	return freelist;
}

unsigned long slab_oom_count_free(struct kmem_cache_node *n)
{
	unsigned long x = 0;
	struct page *page;

	RawSpinLockIrqSave guard(n->list_lock);
	list_for_each_entry(page, &n->partial, lru)
		x += page->objects - page->inuse;
	return x;
}

void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	static struct ratelimit_state slub_oom_rs = RATELIMIT_STATE_INIT(slub_oom_rs, 5 * HZ, 10);

	if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
		return;
	pr_warn("SLUB: Unable to allocate memory on node %d, gfp=%#x(%pGg)\n", nid, gfpflags, &gfpflags);
	pr_warn("  cache: %s, object size: %d, buffer size: %d, default order: %d, min order: %d\n",
		s->name, s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	if (oo_order(s->min) > slab_get_order(s->object_size))
		pr_warn("  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);
	int node;
	for_each_slab_node(node) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node,
			atomic_long_read(&n->nr_slabs), atomic_long_read(&n->total_objects),
			(long)slab_oom_count_free(n));
	}
}

void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
		    struct kmem_cache_cpu *c, struct list_head *to_free, bool caller_irqs_on)
{
	void *freelist;
	struct page *page = c->page;

	if (!page)
		goto new_slab;
redo:
	if (unlikely(!node_match(page, node)) || unlikely(!pfmemalloc_match(page, gfpflags))) {
		deactivate_slab(s, page, c->freelist);
		c->page = nullptr;
		c->freelist = nullptr;
		goto new_slab;
	}

	freelist = c->freelist;
	if (freelist)
		goto load_freelist;

	freelist = get_freelist(s, page);
	if (!freelist) {
		c->page = nullptr;
		goto new_slab;
	}

load_freelist:
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	collect_free_list(to_free);
	return freelist;

new_slab:
	if (c->partial) {
		page = c->page = c->partial;
		c->partial = nullptr;
		goto redo;
	}

	freelist = get_partial(s, gfpflags, node, c);
	if (freelist) {
		page = c->page;
	} else {
		page = new_slab(s, gfpflags, node, caller_irqs_on);
		if (!page) {
			slab_out_of_memory(s, gfpflags, node);
			return nullptr;
		}
		/* The page allocation may have enabled interrupts and moved us. */
		c = raw_cpu_ptr(s->cpu_slab);
		if (c->page)
			flush_slab(s, c);
		freelist = page->freelist;
		page->freelist = nullptr;
		c->page = page;
	}

	if (likely(!kmem_cache_debug(s) && pfmemalloc_match(page, gfpflags)))
		goto load_freelist;

	if (kmem_cache_debug(s) && !alloc_debug_processing(s, page, freelist, addr))
		goto new_slab;

	/* One object per slow-path call: the rest of the list goes back to the slab. */
	deactivate_slab(s, page, get_freepointer(s, freelist));
	c->page = nullptr;
	c->freelist = nullptr;
	collect_free_list(to_free);
	return freelist;
}

/*
 * Everything but the fast path, out of line so that the fast path needs no
 * saved registers or stack frame of its own. It clears the object for
 * __GFP_ZERO itself.
 */
noinline void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	unsigned long flags;
	LIST_HEAD(tofree);

	local_irq_save(flags);
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
	void *p = ___slab_alloc(s, gfpflags, node, addr, c, &tofree, !irqs_disabled_flags(flags));
	local_irq_restore(flags);
	free_delayed(&tofree);
	if (unlikely(gfpflags & __GFP_ZERO) && p)
		zero_bytes(p, (size_t)s->object_size);
	return p;
}

/* A quadword at a time: the cache's byte fill would take a step per byte. */
noinline void *zero_object(struct kmem_cache *s, void *object)
{
	zero_bytes(object, (size_t)s->object_size);
	return object;
}

} // namespace

/*
 * The allocation fast path, inlined into every entry point.
 *
 * Without a node the slab's page is not needed at all, and tid and free
 * list are read straight through the per-CPU base, with no pointer to this
 * processor's kmem_cache_cpu: a task that moves between the reads may read
 * them on different processors, but its exchange succeeds only on the
 * processor whose tid it read, with that tid unchanged and so with that
 * processor's free list unchanged since; the object read is then that
 * list's head, as an object is never on two processors' lists at once
 * (tids are unique per processor: they start at the processor's number and
 * step by TID_STEP). A processor's free list is only ever non-empty while
 * it has a slab (every path that clears the page clears the list with it,
 * with interrupts off), so the page's null test adds nothing to the free
 * list's. With a node the page is compared, so it must be the one of the
 * tid's processor, read through that processor's structure.
 *
 * The free pointer of the new head is prefetched without a null test: a
 * prefetch of an unmapped address does not fault. The free-pointer offset
 * is read where it is used: kept in a register it costs a saved register.
 * Its callers make calls and so save rbx anyway: the exchange takes the
 * new head there.
 */
static __always_inline void *slab_alloc_node_cache(struct kmem_cache *s, gfp_t gfpflags, int node,
						    unsigned long addr)
{
	void *object, *next_object;
	unsigned long tid;

	if (unlikely(!s))
		return nullptr;
	struct kmem_cache_cpu *const pcpu = s->cpu_slab;
	do {
		if (__builtin_constant_p(node) && node == NUMA_NO_NODE) {
			tid = this_cpu_tid(pcpu);
			barrier();
			object = this_cpu_read(pcpu->freelist);
			if (unlikely(!object))
				goto slow;
		} else {
			struct kmem_cache_cpu *c = cpu_slab_with_tid(pcpu, &tid);
			struct page *page;

			object = READ_ONCE(c->freelist);
			page = READ_ONCE(c->page);
			if (unlikely(!object || !page || !node_match(page, node)))
				goto slow;
		}
		next_object = get_freepointer(s, object);
	} while (unlikely(!this_cpu_cmpxchg_double<true>(pcpu, object, tid, next_object,
						   next_tid(tid))));
	__builtin_prefetch((char *)next_object + s->offset);

	if (unlikely(gfpflags & __GFP_ZERO))
		return zero_object(s, object);
	return object;
slow:
	return __slab_alloc(s, gfpflags, node, addr);
}

/* An accounted allocation of a task in a memory group: from the group's copy of the cache. */
static noinline void *slab_alloc_memcg(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	struct kmem_cache *c = memcg_kmem_get_cache(s);
	void *object = slab_alloc_node_cache(c, gfpflags, node, addr);

	memcg_kmem_put_cache(c);
	return object;
}


static __always_inline void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	if (s && slab_memcg_accounted(s, gfpflags))
		return slab_alloc_memcg(s, gfpflags, node, addr);
	return slab_alloc_node_cache(s, gfpflags, node, addr);
}

namespace {

/* ---------- free ---------- */

/*
 * The whole free into a slab that is not this processor's: the debug
 * checks, then the exchange, with list_lock taken before it when the slab
 * changes list (a full slab gets a free object, or its last object comes
 * back), and the slab filed or discarded after it. The form for a cache
 * its caller found undebugged (debugged false) leaves out the debug checks
 * and the full list, which only a cache that stores its users (a debugging
 * option, set only while the cache holds no object) keeps.
 */
template <bool debugged>
noinline void __slab_free_full(struct kmem_cache *s, struct page *page, void *head, void *tail,
				 int cnt, unsigned long addr)
{
	void *prior;
	bool was_frozen;
	SlabCounters nw;
	unsigned long counters;
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;

	if (debugged && kmem_cache_debug(s) && !free_debug_processing(s, page, head, tail, cnt, addr))
		return;

	do {
		if (unlikely(n)) {
			raw_spin_unlock_irqrestore_inline(&n->list_lock, flags);
			n = nullptr;
		}
		prior = page->freelist;
		counters = page_counters(page);
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		if ((!nw.inuse || !prior) && !was_frozen) {
			n = get_node(s, page_to_nid(page));
			raw_spin_lock_irqsave_inline(&n->list_lock, flags);
		}
	} while (!cmpxchg_double_slab(s, page, prior, counters, head, nw.counters));

	if (likely(!n))
		return;

	if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
		if (prior)
			remove_partial(n, page);
		else if (debugged)
			remove_full(s, n, page);
		raw_spin_unlock_irqrestore_inline(&n->list_lock, flags);
		discard_slab(s, page);
		return;
	}

	if (!prior) {
		if (debugged && kmem_cache_debug(s))
			remove_full(s, n, page);
		add_partial(n, page, true);
	}
	raw_spin_unlock_irqrestore_inline(&n->list_lock, flags);
}

/*
 * The common free into a slab that is not this processor's: a cache that
 * neither debugs nor lacks the double-word exchange, and a slab that is
 * frozen or stays partly used, takes the objects with the exchange alone,
 * without a frame. Everything else goes to __slab_free_full, from the
 * start: a slab found changing list is read again there, under the lock.
 */
template <bool rbx_saved>
static __always_inline void slab_free_remote(struct kmem_cache *s, struct page *page, void *head, void *tail,
					     int cnt, unsigned long addr)
{
	if (unlikely((s->flags & (SLAB_DEBUG_FLAGS | SLAB_CMPXCHG_DOUBLE)) != SLAB_CMPXCHG_DOUBLE))
		return __slab_free_full<true>(s, page, head, tail, cnt, addr);

	for (;;) {
		void *prior = page->freelist;
		unsigned long counters = page_counters(page);
		SlabCounters nw;

		nw.counters = counters;
		nw.inuse -= cnt;
		if (unlikely((!nw.inuse || !prior) && !nw.frozen))
			return __slab_free_full<false>(s, page, head, tail, cnt, addr);
		set_freepointer(s, tail, prior);
		if (likely(cmpxchg16<rbx_saved>(&page->freelist, (unsigned long)prior, counters, (unsigned long)head,
						 nw.counters)))
			return;
		cpu_relax();
	}
}

noinline void __slab_free(struct kmem_cache *s, struct page *page, void *head, void *tail,
			    int cnt, unsigned long addr)
{
	slab_free_remote<true>(s, page, head, tail, cnt, addr);
}

/*
 * __slab_free of one object: fewer values to keep, so no register to save
 * (the exchange keeps rbx in r10).
 */
noinline void __slab_free_one(struct kmem_cache *s, struct page *page, void *x, unsigned long addr)
{
	slab_free_remote<false>(s, page, x, x, 1, addr);
}

} // namespace

/*
 * The address do_slab_free() reports for a free taken straight from an
 * entry point: its caller's, read only on the way to the slow path, so that
 * the fast path neither reads it nor keeps it in a register.
 */
constexpr unsigned long ENTRY_CALLER = 0;

/* The free fast path, inlined into every entry point (rbx_saved: see this_cpu_cmpxchg_double()). */
template <bool rbx_saved = false>
static __always_inline void do_slab_free(struct kmem_cache *s, struct page *page, void *head,
					 void *tail_obj, int cnt, unsigned long addr)
{
	void *tail = tail_obj ? tail_obj : head;

	if (likely(slab_free_push<rbx_saved>(s, page, head, tail)))
		return;
	/* Outside the push, so that nothing the slow path alone needs (the caller's address) is read in it. */
	if (__builtin_constant_p(tail_obj == nullptr && cnt == 1) && tail_obj == nullptr && cnt == 1)
		__slab_free_one(s, page, head, addr == ENTRY_CALLER ? _RET_IP_ : addr);
	else
		__slab_free(s, page, head, tail, cnt, addr == ENTRY_CALLER ? _RET_IP_ : addr);
}

namespace {

/*
 * The cache an object of s really belongs to, from its head page (page, as
 * slab_virt_to_head_page() gives it): the caller frees into that page, so
 * the page is looked up once for both.
 */
noinline struct kmem_cache *cache_from_obj_checked(struct kmem_cache *s, struct page *page)
{
	/*
	 * Outside a slab (a plain page, or a slab already given back) the word
	 * holds whatever the page's owner keeps there: no cache to follow.
	 */
	struct kmem_cache *cachep = PageSlab(page) ? page->slab_cache : nullptr;
	if (cachep == s || (cachep && !is_root_cache(cachep) && cachep->memcg_params.root_cache == s))
		return cachep;
	pr_err("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
	       cachep ? cachep->name : "<none>");
	WARN_ON_ONCE(1);
	return s;
}

inline struct kmem_cache *cache_from_obj(struct kmem_cache *s, struct page *page)
{
	/* With memory groups the object may sit in a group's copy of s. */
	if (likely(!memcg_kmem_enabled() && !(s->flags & SLAB_SANITY_CHECKS)))
		return s;
	return cache_from_obj_checked(s, page);
}

/* ---------- flushing ---------- */

bool has_cpu_slab(int cpu, struct kmem_cache *s)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	return c->page || c->partial;
}

void flush_cpu_slab_on(struct kmem_cache *s, int cpu)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	if (c->page)
		flush_slab(s, c);
}

void drain_free_lists(void)
{
	int cpu;
	for_each_online_cpu(cpu) {
		struct slub_free_list *f = &per_cpu(slub_free_list, cpu);
		LIST_HEAD(tofree);
		unsigned long flags;
		raw_spin_lock_irqsave(&f->lock, flags);
		list_splice_init(&f->list, &tofree);
		raw_spin_unlock_irqrestore(&f->lock, flags);
		free_delayed(&tofree);
	}
}

static bool has_cpu_slab_cond(int cpu, void *info)
{
	return has_cpu_slab(cpu, static_cast<struct kmem_cache *>(info));
}

/* On each processor, in its call-function interrupt: only it may touch its slab. */
static void flush_cpu_slab(void *info)
{
	flush_cpu_slab_on(static_cast<struct kmem_cache *>(info), (int)smp_processor_id());
}

} // namespace

/* Returns every processor's slab to its node lists. */
void slub::flush_all(struct kmem_cache *s)
{
	on_each_cpu_cond(has_cpu_slab_cond, flush_cpu_slab, s, true, GFP_ATOMIC);
	drain_free_lists();
}

namespace {

/* ---------- cache layout ---------- */

inline int slab_order(int size, int min_objects, int max_order, int fract_leftover, int reserved)
{
	int order;

	if (order_objects(slub_min_order, size, reserved) > MAX_OBJS_PER_PAGE)
		return slab_get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;

	for (order = max(slub_min_order, (int)slab_get_order((unsigned long)min_objects * size + reserved));
	     order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		unsigned long rem = (slab_size - reserved) % size;
		if (rem <= slab_size / fract_leftover)
			break;
	}
	return order;
}

inline int calculate_order(int size, int reserved)
{
	int order, min_objects, max_objects, fraction;

	min_objects = slub_min_objects;
	if (!min_objects)
		min_objects = 4 * (fls(nr_cpu_ids) + 1);
	max_objects = order_objects(slub_max_order, size, reserved);
	min_objects = min(min_objects, max_objects);

	while (min_objects > 1) {
		fraction = 16;
		while (fraction >= 4) {
			order = slab_order(size, min_objects, slub_max_order, fraction, reserved);
			if (order <= slub_max_order)
				return order;
			fraction /= 2;
		}
		min_objects--;
	}

	order = slab_order(size, 1, slub_max_order, 1, reserved);
	if (order <= slub_max_order)
		return order;
	order = slab_order(size, 1, MAX_ORDER, 1, reserved);
	if (order < MAX_ORDER)
		return order;
	return -ENOSYS;
}

} // namespace

int slub::calculate_sizes(struct kmem_cache *s, int forced_order)
{
	unsigned long flags = s->flags;
	unsigned long size = ALIGN((unsigned long)s->object_size, sizeof(void *));
	int order;

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	if ((flags & SLAB_RED_ZONE) && size == (unsigned long)s->object_size)
		size += sizeof(void *);

	s->inuse = (int)size;

	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor) {
		s->offset = (int)size;
		size += sizeof(void *);
	}

	if (flags & SLAB_STORE_USER)
		size += 2 * sizeof(struct track);

	if (flags & SLAB_RED_ZONE) {
		size += sizeof(void *);
		s->red_left_pad = (int)ALIGN(sizeof(void *), (unsigned long)s->align);
		size += s->red_left_pad;
	}

	size = ALIGN(size, (unsigned long)s->align);
	s->size = (int)size;
	s->usable_size = slab_layout_usable_size(s);
	if (forced_order >= 0)
		order = forced_order;
	else
		order = calculate_order((int)size, s->reserved);
	if (order < 0)
		return 0;

	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make(order, size, s->reserved);
	s->min = oo_make(slab_get_order(size), size, s->reserved);
	if (oo_objects(s->oo) > oo_objects(s->max))
		s->max = s->oo;
	return !!oo_objects(s->oo);
}

void slub::set_min_partial(struct kmem_cache *s, unsigned long min)
{
	if (min < 5)
		min = 5;
	else if (min > 10)
		min = 10;
	s->min_partial = min;
}

namespace {

/* Node structures while kmem_cache_node itself has none: take them from its first slab. */
void early_kmem_cache_node_alloc(int node)
{
	struct page *page = new_slab(kmem_cache_node, GFP_NOWAIT, node, false);
	BUG_ON(!page);
	if (page_to_nid(page) != node) {
		pr_err("SLUB: Unable to allocate memory from node %d\n", node);
		pr_err("SLUB: Allocating a useless per node structure in order to be able to continue\n");
	}

	struct kmem_cache_node *n = (struct kmem_cache_node *)page->freelist;
	BUG_ON(!n);
	page->freelist = get_freepointer(kmem_cache_node, n);
	page->inuse = 1;
	page->frozen = 0;
	kmem_cache_node->node[node] = n;
	init_object(kmem_cache_node, n, RED_ACTIVE);
	init_tracking(kmem_cache_node, n);
	init_kmem_cache_node(n);
	inc_slabs_node(kmem_cache_node, node, page->objects);
	add_partial(n, page, false);
}

void free_kmem_cache_nodes(struct kmem_cache *s)
{
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = s->node[node];
		if (n)
			kmem_cache_free(kmem_cache_node, n);
		s->node[node] = nullptr;
	}
}

int init_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;
	for_each_slab_node(node) {
		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		struct kmem_cache_node *n =
			(struct kmem_cache_node *)kmem_cache_alloc_node(kmem_cache_node, GFP_KERNEL, node);
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return 1;
}

int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	s->cpu_slab = (struct kmem_cache_cpu *)__alloc_percpu(sizeof(struct kmem_cache_cpu),
							      2 * sizeof(void *));
	if (!s->cpu_slab)
		return 0;
	int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = (unsigned long)cpu;
	return 1;
}

bool cpu_has_cx16()
{
	unsigned int eax = 1, ebx, ecx = 0, edx;
	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	return ecx & (1u << 13);
}

int kmem_cache_open(struct kmem_cache *s, unsigned long flags)
{
	s->flags = kmem_cache_flags(s->size, flags, s->name, s->ctor);
	s->reserved = 0;

	if (!calculate_sizes(s, -1))
		goto error;
	if (disable_higher_order_debug && slab_get_order(s->size) > slab_get_order(s->object_size)) {
		/* Only the debug data goes: the checks need no room and stay. */
		s->flags &= ~(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
		s->offset = 0;
		if (!calculate_sizes(s, -1))
			goto error;
	}
	if (cpu_has_cx16() && !(s->flags & SLAB_NO_CMPXCHG))
		s->flags |= SLAB_CMPXCHG_DOUBLE;

	set_min_partial(s, slab_ilog2(s->size) / 2);
	s->cpu_partial = 0;
	s->remote_node_defrag_ratio = 1000;

	if (slab_state >= UP && init_cache_random_seq(s))
		goto error;
	if (!init_kmem_cache_nodes(s))
		goto error;
	if (alloc_kmem_cache_cpus(s))
		return 0;
	free_kmem_cache_nodes(s);
error:
	if (flags & SLAB_PANIC)
		panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", s->name,
		      (unsigned long)s->size, s->size, oo_order(s->oo), s->offset, flags);
	cache_random_seq_destroy(s);
	return -EINVAL;
}

/* ---------- shutdown and shrink ---------- */

void free_partial(struct kmem_cache *s, struct kmem_cache_node *n)
{
	LIST_HEAD(discard);
	struct page *page, *h;

	BUG_ON(irqs_disabled());
	raw_spin_lock_irq(&n->list_lock);
	list_for_each_entry_safe(page, h, &n->partial, lru) {
		if (!page->inuse) {
			remove_partial(n, page);
			list_add(&page->lru, &discard);
		} else {
			slab_err(s, page, "Objects remaining in %s on __kmem_cache_shutdown()", s->name);
		}
	}
	raw_spin_unlock_irq(&n->list_lock);

	/* As every emptied slab: after a grace period for a cache freed by RCU. */
	list_for_each_entry_safe(page, h, &discard, lru) {
		list_del(&page->lru);
		discard_slab(s, page);
	}
}

} // namespace

/* ==================== interface ==================== */

extern "C" {

int __kmem_cache_create(struct kmem_cache *s, unsigned long flags)
{
	int err = kmem_cache_open(s, flags);

	/* Before sysfs exists, slab_sysfs_init registers the cache later. */
	if (err || slab_state < FULL)
		return err;
	err = sysfs_slab_add(s);
	if (err)
		__kmem_cache_release(s);
	return err;
}

void __kmem_cache_release(struct kmem_cache *s)
{
	cache_random_seq_destroy(s);
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
	free_kmem_cache_nodes(s);
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	flush_all(s);
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		free_partial(s, n);
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

int __kmem_cache_shrink(struct kmem_cache *s)
{
	constexpr int SHRINK_PROMOTE_MAX = 32;
	int ret = 0;

	flush_all(s);
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		struct list_head discard;
		struct list_head promote[SHRINK_PROMOTE_MAX];
		struct page *page, *t;
		unsigned long flags;

		INIT_LIST_HEAD(&discard);
		for (int i = 0; i < SHRINK_PROMOTE_MAX; i++)
			INIT_LIST_HEAD(promote + i);

		raw_spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry_safe(page, t, &n->partial, lru) {
			int free = page->objects - page->inuse;
			barrier();
			BUG_ON(free <= 0);
			if (free == (int)page->objects) {
				list_move(&page->lru, &discard);
				n->nr_partial--;
			} else if (free <= SHRINK_PROMOTE_MAX) {
				list_move(&page->lru, promote + free - 1);
			}
		}
		for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
			list_splice(promote + i, &n->partial);
		raw_spin_unlock_irqrestore(&n->list_lock, flags);

		list_for_each_entry_safe(page, t, &discard, lru) {
			list_del(&page->lru);
			discard_slab(s, page);
		}
		if (atomic_long_read(&n->nr_slabs))
			ret = 1;
	}
	return ret;
}

/* ---------- allocation entry points ---------- */

void *slab_alloc_caller(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	return slab_alloc_node(s, gfpflags, node, addr);
}

void slab_free_caller(struct kmem_cache *s, struct page *page, void *x, unsigned long addr)
{
	do_slab_free(s, page, x, nullptr, 1, addr);
}


/* The sizes an event reports for a cache: none for a NULL cache, whose allocations fail. */
static inline size_t event_object_size(const struct kmem_cache *s) { return s ? (size_t)s->object_size : 0; }
static inline size_t event_slot_size(const struct kmem_cache *s) { return s ? (size_t)s->size : 0; }

/*
 * The allocation events, out of line: a path that tests an event's key
 * needs no saved registers for the event's body. Each hands the object
 * back, so that the event is its caller's last call and the caller keeps
 * nothing across it.
 */
static noinline void *kmem_cache_alloc_event(unsigned long addr, void *object, struct kmem_cache *s, gfp_t gfpflags)
{
	trace_kmem_cache_alloc(addr, object, event_object_size(s), event_slot_size(s), gfpflags);
	return object;
}

static noinline void *kmem_cache_alloc_node_event(unsigned long addr, void *object, struct kmem_cache *s,
						  gfp_t gfpflags, int node)
{
	trace_kmem_cache_alloc_node(addr, object, event_object_size(s), event_slot_size(s), gfpflags, node);
	return object;
}

static noinline void *kmalloc_event(unsigned long addr, void *object, size_t size, size_t allocated, gfp_t gfpflags)
{
	trace_kmalloc(addr, object, size, allocated, gfpflags);
	return object;
}

static noinline void *kmalloc_node_event(unsigned long addr, void *object, size_t size, size_t allocated,
					 gfp_t gfpflags, int node)
{
	trace_kmalloc_node(addr, object, size, allocated, gfpflags, node);
	return object;
}

/* object, once the event name has had it (addr, object, the rest) if that tracepoint is on. */
#define SLAB_EVENT(object, name, addr, ...)                                                    \
	(unlikely(static_key_enabled(&__tracepoint_##name.key)) ? name##_event(addr, object, __VA_ARGS__) \
								 : (object))

static noinline void *kmem_cache_alloc_full(struct kmem_cache *s, gfp_t gfpflags, unsigned long addr)
{
	void *ret = slab_alloc_node(s, gfpflags, NUMA_NO_NODE, addr);

	return SLAB_EVENT(ret, kmem_cache_alloc, addr, s, gfpflags);
}

/*
 * The rest of an allocation the fast path made while its event is on:
 * zeroing and the event, out of line. With the event off the entry points
 * clear the object through zero_object(), which needs nothing the event
 * alone needs, so that their clearing path keeps no copies for it.
 */
static noinline void *kmem_cache_alloc_finish(struct kmem_cache *s, void *object, gfp_t gfpflags,
					      unsigned long addr)
{
	if (unlikely(gfpflags & __GFP_ZERO))
		zero_bytes(object, (size_t)s->object_size);
	return SLAB_EVENT(object, kmem_cache_alloc, addr, s, gfpflags);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
	void *object;

	if (unlikely(!slab_alloc_pop(s, gfpflags, &object)))
		return kmem_cache_alloc_full(s, gfpflags, _RET_IP_);
	if (unlikely(static_key_enabled(&__tracepoint_kmem_cache_alloc.key)))
		return kmem_cache_alloc_finish(s, object, gfpflags, _RET_IP_);
	if (unlikely(gfpflags & __GFP_ZERO))
		return zero_object(s, object);
	return object;
}
EXPORT_SYMBOL(kmem_cache_alloc);

static noinline void *kmem_cache_alloc_trace_full(struct kmem_cache *s, gfp_t gfpflags, size_t size,
						  unsigned long addr)
{
	void *ret = slab_alloc_node(s, gfpflags, NUMA_NO_NODE, addr);

	return SLAB_EVENT(ret, kmalloc, addr, size, event_slot_size(s), gfpflags);
}

static noinline void *kmem_cache_alloc_trace_finish(struct kmem_cache *s, void *object, gfp_t gfpflags,
						    size_t size, unsigned long addr)
{
	if (unlikely(gfpflags & __GFP_ZERO))
		zero_bytes(object, (size_t)s->object_size);
	return SLAB_EVENT(object, kmalloc, addr, size, s->size, gfpflags);
}

void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t gfpflags, size_t size)
{
	void *object;

	if (unlikely(!slab_alloc_pop(s, gfpflags, &object)))
		return kmem_cache_alloc_trace_full(s, gfpflags, size, _RET_IP_);
	if (unlikely(static_key_enabled(&__tracepoint_kmalloc.key)))
		return kmem_cache_alloc_trace_finish(s, object, gfpflags, size, _RET_IP_);
	if (unlikely(gfpflags & __GFP_ZERO))
		return zero_object(s, object);
	return object;
}
EXPORT_SYMBOL(kmem_cache_alloc_trace);

static noinline void *kmem_cache_alloc_node_full(struct kmem_cache *s, gfp_t gfpflags, int node,
						 unsigned long addr)
{
	void *ret = slab_alloc_node(s, gfpflags, node, addr);

	return SLAB_EVENT(ret, kmem_cache_alloc_node, addr, s, gfpflags, node);
}

static noinline void *kmem_cache_alloc_node_finish(struct kmem_cache *s, void *object, gfp_t gfpflags,
						   int node, unsigned long addr)
{
	if (unlikely(gfpflags & __GFP_ZERO))
		zero_bytes(object, (size_t)s->object_size);
	return SLAB_EVENT(object, kmem_cache_alloc_node, addr, s, gfpflags, node);
}

/* Without a node the allocation takes kmem_cache_alloc's fast path; the event stays the node's. */
void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node)
{
	void *object;

	if (node != NUMA_NO_NODE)
		return kmem_cache_alloc_node_full(s, gfpflags, node, _RET_IP_);
	/* From here on the node is none: passed as the constant, it needs no register across the exchange. */
	if (unlikely(!slab_alloc_pop(s, gfpflags, &object)))
		return kmem_cache_alloc_node_full(s, gfpflags, NUMA_NO_NODE, _RET_IP_);
	if (unlikely(static_key_enabled(&__tracepoint_kmem_cache_alloc_node.key)))
		return kmem_cache_alloc_node_finish(s, object, gfpflags, NUMA_NO_NODE, _RET_IP_);
	if (unlikely(gfpflags & __GFP_ZERO))
		return zero_object(s, object);
	return object;
}
EXPORT_SYMBOL(kmem_cache_alloc_node);

static noinline void *kmem_cache_alloc_node_trace_full(struct kmem_cache *s, gfp_t gfpflags, int node,
						       size_t size, unsigned long addr)
{
	void *ret = slab_alloc_node(s, gfpflags, node, addr);

	return SLAB_EVENT(ret, kmalloc_node, addr, size, event_slot_size(s), gfpflags, node);
}

static noinline void *kmem_cache_alloc_node_trace_finish(struct kmem_cache *s, void *object, gfp_t gfpflags,
							 int node, size_t size, unsigned long addr)
{
	if (unlikely(gfpflags & __GFP_ZERO))
		zero_bytes(object, (size_t)s->object_size);
	return SLAB_EVENT(object, kmalloc_node, addr, size, s->size, gfpflags, node);
}

void *kmem_cache_alloc_node_trace(struct kmem_cache *s, gfp_t gfpflags, int node, size_t size)
{
	void *object;

	if (node != NUMA_NO_NODE)
		return kmem_cache_alloc_node_trace_full(s, gfpflags, node, size, _RET_IP_);
	if (unlikely(!slab_alloc_pop(s, gfpflags, &object)))
		return kmem_cache_alloc_node_trace_full(s, gfpflags, NUMA_NO_NODE, size, _RET_IP_);
	if (unlikely(static_key_enabled(&__tracepoint_kmalloc_node.key)))
		return kmem_cache_alloc_node_trace_finish(s, object, gfpflags, NUMA_NO_NODE, size, _RET_IP_);
	if (unlikely(gfpflags & __GFP_ZERO))
		return zero_object(s, object);
	return object;
}
EXPORT_SYMBOL(kmem_cache_alloc_node_trace);

/* kmem_cache_free with the cache lookup (sanity checks, memory groups): the object's own cache is used. */
static noinline void kmem_cache_free_checked(struct kmem_cache *s, void *x, unsigned long addr)
{
	/* The general translation: a pointer handed to the wrong cache may lie anywhere. */
	struct page *page = slab_virt_to_head_page(x);

	s = cache_from_obj_checked(s, page);
	if (!s)
		return;
	do_slab_free(s, page, x, nullptr, 1, addr);
}

/* kmem_cache_free with sanity checks, memory groups or the tracepoint on. */
static noinline void kmem_cache_free_full(struct kmem_cache *s, void *x, unsigned long addr)
{
	if (unlikely(s->flags & SLAB_SANITY_CHECKS) || unlikely(memcg_kmem_enabled()))
		kmem_cache_free_checked(s, x, addr);
	else
		do_slab_free(s, slab_virt_to_head_page(x), x, nullptr, 1, addr);
	trace_kmem_cache_free(addr, x);
}

/*
 * Everything but the push of the common case is out of line (and reached
 * by a jump), so the push keeps nothing across a call.
 */
void kmem_cache_free(struct kmem_cache *s, void *x)
{
	if (!x)
		return;
	if (unlikely(s->flags & SLAB_SANITY_CHECKS) || unlikely(memcg_kmem_enabled()) ||
	    unlikely(static_key_enabled(&__tracepoint_kmem_cache_free.key))) {
		kmem_cache_free_full(s, x, _RET_IP_);
		return;
	}
	do_slab_free(s, slab_object_head_page(x), x, nullptr, 1, ENTRY_CALLER);
}
EXPORT_SYMBOL(kmem_cache_free);

} // extern "C"

/* kfree of a block kmalloc took straight from the page allocator. */
static noinline void kfree_pages(struct page *page)
{
	BUG_ON(!slab_page_compound(page));
	__free_pages(page, compound_order(page));
}

/* The bytes of an object of s that its user may use (slab_layout_usable_size), kept with the layout. */
static __always_inline size_t slab_usable_size(const struct kmem_cache *s)
{
	return (size_t)s->usable_size;
}

/* kmalloc beyond the largest size class: whole pages. */
static noinline void *kmalloc_large_caller(size_t size, gfp_t flags, int node, unsigned long caller, bool by_node,
					   size_t *usable)
{
	if (usable)
		*usable = PAGE_SIZE << slab_get_order(size);
	if (!by_node)
		return kmalloc_order_trace(size, flags, slab_get_order(size));
	void *ret = kmalloc_large_node(size, flags, node);
	return SLAB_EVENT(ret, kmalloc_node, caller, size, PAGE_SIZE << slab_get_order(size), flags, node);
}

/* object, after its kmalloc or kmalloc_node event (by_node) when that is on. */
static __always_inline void *trace_kmalloc_caller(struct kmem_cache *s, void *object, size_t size, gfp_t flags,
						  int node, unsigned long caller, bool by_node)
{
	if (by_node)
		return SLAB_EVENT(object, kmalloc_node, caller, size, s->size, flags, node);
	return SLAB_EVENT(object, kmalloc, caller, size, s->size, flags);
}

/* A size-class allocation the fast pop did not serve: node-bound, a memory group, an empty list. */
template <bool by_node>
static noinline void *kmalloc_slab_full(struct kmem_cache *s, size_t size, gfp_t flags, int node,
					unsigned long caller)
{
	void *ret = slab_alloc_node(s, flags, node, caller);

	return trace_kmalloc_caller(s, ret, size, flags, node, caller, by_node);
}

/* The rest of an allocation the fast pop made while its event is on (kmem_cache_alloc_finish). */
template <bool by_node>
static noinline void *kmalloc_slab_finish(struct kmem_cache *s, void *object, size_t size, gfp_t flags, int node,
					  unsigned long caller)
{
	if (unlikely(flags & __GFP_ZERO))
		zero_bytes(object, (size_t)s->object_size);
	return trace_kmalloc_caller(s, object, size, flags, node, caller, by_node);
}

/*
 * No size-class cache for the request: ZERO_SIZE_PTR for 0 bytes, else NULL
 * (a class not yet created); nothing of either is usable. Out of line, so
 * that the fast path's own return takes the object where the exchange left
 * it.
 */
static noinline void *kmalloc_no_cache(size_t size, size_t *usable)
{
	if (usable)
		*usable = 0;
	return size ? nullptr : ZERO_SIZE_PTR;
}

/*
 * The address a kmalloc reports: ENTRY_CALLER, known at build time, stands
 * for the entry point's own caller, read only on the way to a path that
 * reports it.
 */
#define KMALLOC_ENTRY_CALLER(caller) (__builtin_constant_p((caller) == ENTRY_CALLER) && (caller) == ENTRY_CALLER)
#define KMALLOC_CALLER(caller) (KMALLOC_ENTRY_CALLER(caller) ? _RET_IP_ : (caller))

/*
 * kmalloc of every spelling: a size-class cache, or whole pages beyond the
 * largest class. The node-bound spellings (by_node) report their node; with
 * usable, the bytes granted (what ksize would say of the result) go there.
 * A request without a node takes the entry points' pop (slab_alloc_pop);
 * everything else, and zeroing and the event, is out of line, so that the
 * pop keeps nothing across a call.
 */

template <bool by_node>
static __always_inline void *kmalloc_node_caller(size_t size, gfp_t flags, int node, unsigned long caller,
						  size_t *usable = nullptr)
{
	void *object;

	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return kmalloc_large_caller(size, flags, node, KMALLOC_CALLER(caller), by_node,
					    usable);
	struct kmem_cache *s = kmalloc_cache_lookup(size, flags);
	if (unlikely(!s))
		return kmalloc_no_cache(size, usable);
	if (usable)
		*usable = slab_usable_size(s);
	if (by_node && node != NUMA_NO_NODE)
		return kmalloc_slab_full<by_node>(s, size, flags, node, KMALLOC_CALLER(caller));
	/*
	 * From here on the node is none: passed as the constant, it needs no
	 * register. A caller given as an argument is a fifth value live across
	 * the exchange, so rbx is saved in any case: the new head takes it.
	 */
	const bool popped = KMALLOC_ENTRY_CALLER(caller) ? slab_alloc_pop<false>(s, flags, &object)
							 : slab_alloc_pop<true>(s, flags, &object);
	if (unlikely(!popped))
		return kmalloc_slab_full<by_node>(s, size, flags, NUMA_NO_NODE,
						  KMALLOC_CALLER(caller));
	if (unlikely(static_key_enabled(by_node ? &__tracepoint_kmalloc_node.key : &__tracepoint_kmalloc.key)))
		return kmalloc_slab_finish<by_node>(s, object, size, flags, NUMA_NO_NODE,
						    KMALLOC_CALLER(caller));
	if (unlikely(flags & __GFP_ZERO))
		return zero_object(s, object);
	return object;
}

extern "C" {

void *__kmalloc(size_t size, gfp_t flags)
{
	return kmalloc_node_caller<false>(size, flags, NUMA_NO_NODE, ENTRY_CALLER);
}
EXPORT_SYMBOL(__kmalloc);

#ifdef __VARNO_HOST_TEST
void *kmalloc(size_t size, gfp_t flags)
{
	return kmalloc_node_caller<false>(size, flags, NUMA_NO_NODE, ENTRY_CALLER);
}
#endif

void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	flags |= __GFP_COMP | __GFP_NOTRACK;
	unsigned int order = slab_get_order(size);
	struct page *page = __alloc_pages_node(node == NUMA_NO_NODE ? slab_numa_mem_id() : node, flags, order);
	return page ? page_address(page) : nullptr;
}

void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_node_caller<true>(size, flags, node, ENTRY_CALLER);
}
EXPORT_SYMBOL(__kmalloc_node);

#ifdef __VARNO_HOST_TEST
void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_node_caller<true>(size, flags, node, ENTRY_CALLER);
}
#endif

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	return kmalloc_node_caller<false>(size, flags, NUMA_NO_NODE, caller);
}
EXPORT_SYMBOL(__kmalloc_track_caller);

void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return kmalloc_node_caller<true>(size, flags, node, caller);
}
EXPORT_SYMBOL(__kmalloc_node_track_caller);

void *__kmalloc_node_track_caller_usable(size_t size, gfp_t flags, int node, unsigned long caller, size_t *usable)
{
	/* Never NULL (varno/slab.h): the bytes granted are stored without a test. */
	if (!usable)
		__builtin_unreachable();
	return kmalloc_node_caller<true>(size, flags, node, caller, usable);
}

static __always_inline void kfree_untraced(const void *x, unsigned long addr)
{
	if (unlikely(ZERO_OR_NULL_PTR(x)))
		return;
	void *object = (void *)x;
	struct page *page = slab_object_head_page(x);
	if (unlikely(!PageSlab(page))) {
		kfree_pages(page);
		return;
	}
	do_slab_free(page->slab_cache, page, object, nullptr, 1, addr);
}

static noinline void kfree_traced(const void *x, unsigned long addr)
{
	trace_kfree(addr, x);
	kfree_untraced(x, addr);
}

void kfree(const void *x)
{
	if (unlikely(static_key_enabled(&__tracepoint_kfree.key))) {
		kfree_traced(x, _RET_IP_);
		return;
	}
	kfree_untraced(x, ENTRY_CALLER);
}
EXPORT_SYMBOL(kfree);

size_t ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;
	struct page *page = slab_virt_to_head_page(object);
	if (unlikely(!PageSlab(page))) {
		WARN_ON(!slab_page_compound(page));
		return PAGE_SIZE << compound_order(page);
	}
	return slab_usable_size(page->slab_cache);
}
EXPORT_SYMBOL(ksize);

bool slab_owns_object(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return false;
	struct page *page = slab_virt_to_head_page(p);
	return PageSlab(page) || slab_page_compound(page);
}

const char *__check_heap_object(const void *ptr, unsigned long n, struct page *page)
{
	struct kmem_cache *s = page->slab_cache;
	unsigned long object_size = slab_usable_size(s);

	const char *start = (const char *)page_address(page);
	if ((const char *)ptr < start)
		return s->name;

	unsigned long offset = ((const char *)ptr - start) % s->size;
	if (kmem_cache_debug(s) && (s->flags & SLAB_RED_ZONE)) {
		if (offset < (unsigned long)s->red_left_pad)
			return s->name;
		offset -= s->red_left_pad;
	}
	if (offset <= object_size && n <= object_size - offset)
		return nullptr;
	return s->name;
}

/* ---------- bulk ---------- */

static int alloc_bulk_from(struct kmem_cache *s, gfp_t flags, size_t size, void **p, unsigned long addr)
{
	struct kmem_cache_cpu *c;
	size_t i;
	LIST_HEAD(to_free);

	local_irq_disable();
	c = this_cpu_ptr(s->cpu_slab);
	for (i = 0; i < size; i++) {
		void *object = c->freelist;
		if (unlikely(!object)) {
			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE, addr, c, &to_free, true);
			if (unlikely(!p[i]))
				goto error;
			c = this_cpu_ptr(s->cpu_slab);
			continue;
		}
		c->freelist = (void **)get_freepointer(s, object);
		p[i] = object;
	}
	c->tid = next_tid(c->tid);
	local_irq_enable();
	free_delayed(&to_free);

	if (unlikely(flags & __GFP_ZERO))
		for (size_t j = 0; j < i; j++)
			zero_bytes(p[j], (size_t)s->object_size);
	return (int)i;

error:
	/* Objects may have come from c->freelist without a tid change: make that visible. */
	c = this_cpu_ptr(s->cpu_slab);
	c->tid = next_tid(c->tid);
	local_irq_enable();
	free_delayed(&to_free);
	__kmem_cache_free_bulk(s, i, p);
	/* The frees above may have emptied slabs while the deferred list was drained: drain again. */
	drain_free_lists();
	return 0;
}

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	/* Accounted objects come from the task's group copy, as single allocations do. */
	if (slab_memcg_accounted(s, flags)) {
		struct kmem_cache *c = memcg_kmem_get_cache(s);
		int ret = alloc_bulk_from(c, flags, size, p, _RET_IP_);

		memcg_kmem_put_cache(c);
		return ret;
	}
	return alloc_bulk_from(s, flags, size, p, _RET_IP_);
}
EXPORT_SYMBOL(kmem_cache_alloc_bulk);

struct detached_freelist {
	struct page *page;
	void *tail;
	void *freelist;
	int cnt;
	struct kmem_cache *s;
};

static size_t build_detached_freelist(struct kmem_cache *s, size_t size, void **p,
				      struct detached_freelist *df)
{
	size_t first_skipped_index = 0;
	int lookahead = 3;
	void *object;
	struct page *page;

	df->page = nullptr;
	do {
		object = p[--size];
	} while (!object && size);
	if (!object)
		return 0;

	page = slab_virt_to_head_page(object);
	if (!s) {
		if (unlikely(!PageSlab(page))) {
			BUG_ON(!slab_page_compound(page));
			__free_pages(page, compound_order(page));
			p[size] = nullptr;
			return size;
		}
		df->s = page->slab_cache;
	} else {
		df->s = cache_from_obj(s, page);
	}

	df->page = page;
	set_freepointer(df->s, object, nullptr);
	df->tail = object;
	df->freelist = object;
	p[size] = nullptr;
	df->cnt = 1;

	while (size) {
		object = p[--size];
		if (!object)
			continue;
		if (df->page == slab_virt_to_head_page(object)) {
			set_freepointer(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			p[size] = nullptr;
			continue;
		}
		if (!--lookahead)
			break;
		if (!first_skipped_index)
			first_skipped_index = size + 1;
	}
	return first_skipped_index;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (WARN_ON(!size))
		return;
	do {
		struct detached_freelist df;
		size = build_detached_freelist(s, size, p, &df);
		if (!df.page)
			continue;
		do_slab_free(df.s, df.page, df.freelist, df.tail, df.cnt, _RET_IP_);
	} while (likely(size));
}
EXPORT_SYMBOL(kmem_cache_free_bulk);

int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t nr, void **p)
{
	size_t i;
	for (i = 0; i < nr; i++) {
		void *x = p[i] = kmem_cache_alloc(s, flags);
		if (!x) {
			__kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return (int)i;
}

void __kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p)
{
	for (size_t i = 0; i < nr; i++) {
		if (s)
			kmem_cache_free(s, p[i]);
		else
			kfree(p[i]);
	}
}

/* ---------- hotplug ---------- */

int slub_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;
	unsigned long flags;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		local_irq_save(flags);
		flush_cpu_slab_on(s, (int)cpu);
		local_irq_restore(flags);
	}
	mutex_unlock(&slab_mutex);
	drain_free_lists();
	return 0;
}

/* ---------- memory hotplug ---------- */

static int slab_mem_going_online(int nid)
{
	struct kmem_cache *s;
	int ret = 0;

	if (nid < 0)
		return 0;
	MutexGuard guard(slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (get_node(s, nid))
			continue;
		struct kmem_cache_node *n =
			(struct kmem_cache_node *)kmem_cache_alloc(kmem_cache_node, GFP_KERNEL);
		if (!n) {
			ret = -ENOMEM;
			break;
		}
		init_kmem_cache_node(n);
		s->node[nid] = n;
	}
	return ret;
}

static void slab_mem_offline(int nid)
{
	struct kmem_cache *s;

	if (nid < 0)
		return;
	MutexGuard guard(slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(s, nid);
		if (!n)
			continue;
		/* Going offline shrank every cache: a slab left here is an accounting error. */
		BUG_ON(atomic_long_read(&n->nr_slabs));
		s->node[nid] = nullptr;
		kmem_cache_free(kmem_cache_node, n);
	}
}

int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	struct memory_notify *marg = (struct memory_notify *)arg;
	int ret = 0;

	switch (action) {
	case MEM_GOING_ONLINE:
		ret = slab_mem_going_online(marg->status_change_nid_normal);
		break;
	case MEM_GOING_OFFLINE: {
		struct kmem_cache *s;
		MutexGuard guard(slab_mutex);
		list_for_each_entry(s, &slab_caches, list)
			__kmem_cache_shrink(s);
		break;
	}
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		slab_mem_offline(marg->status_change_nid_normal);
		break;
	default:
		break;
	}
	/* An error travels as the stop bit with 1 - errno. */
	return ret ? NOTIFIER_STOP_BIT | (NOTIFIER_RESULT_OK - ret) : NOTIFIER_RESULT_OK;
}

/* ---------- boot options ---------- */

/*
 * Orders outside the page allocator's range would make every slab size
 * computation overflow: both order options are kept within 0..MAX_ORDER-1.
 */
int __init setup_slub_min_order(char *str)
{
	get_option(&str, &slub_min_order);
	slub_min_order = clamp(slub_min_order, 0, MAX_ORDER - 1);
	return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

int __init setup_slub_max_order(char *str)
{
	get_option(&str, &slub_max_order);
	slub_max_order = clamp(slub_max_order, 0, MAX_ORDER - 1);
	return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slub_min_objects(char *str)
{
	get_option(&str, &slub_min_objects);
	return 1;
}
__setup("slub_min_objects=", setup_slub_min_objects);

/* ---------- bootstrap ---------- */

static struct kmem_cache *__init bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);

	memcpy(s, static_cache, kmem_cache->object_size);
	{
		/* The boot processor's slab still points at the static copy's cache. */
		unsigned long flags;
		local_irq_save(flags);
		flush_cpu_slab_on(s, smp_processor_id());
		local_irq_restore(flags);
	}
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		struct page *p;
		if (!n)
			continue;
		list_for_each_entry(p, &n->partial, lru)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, lru)
			p->slab_cache = s;
	}
	slab_init_memcg_params(s);
	list_add(&s->list, &slab_caches);
	return s;
}

void __init kmem_cache_init(void)
{
	static __initdata struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;
	int cpu;

	slab_direct_page_base_init();
	for_each_possible_cpu(cpu) {
		raw_spin_lock_init(&per_cpu(slub_free_list, cpu).lock);
		INIT_LIST_HEAD(&per_cpu(slub_free_list, cpu).list);
	}

	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN);

	/* Memory that comes on line on a new node needs that node's lists in every cache. */
	static struct notifier_block slab_memory_nb = { slab_memory_callback, nullptr, SLAB_CALLBACK_PRI };

	register_memory_notifier(&slab_memory_nb);
	slab_state = PARTIAL;

	create_boot_cache(kmem_cache, "kmem_cache",
			  offsetof(struct kmem_cache, node) + slab_nr_node_ids * sizeof(struct kmem_cache_node *),
			  SLAB_HWCACHE_ALIGN);

	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches(0);

	{
		struct kmem_cache *s;
		MutexGuard guard(slab_mutex);
		list_for_each_entry(s, &slab_caches, list) {
			if (init_cache_random_seq(s))
				panic("SLUB: Unable to initialize free list for %s\n", s->name);
		}
	}

	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);

	pr_info("SLUB: HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%u, Nodes=%d\n",
		x86_cache_alignment_bytes(), slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids,
		slab_nr_node_ids);
}

void __init kmem_cache_init_late(void) {}

} // extern "C"
