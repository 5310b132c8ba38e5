/*
 * The buddy page allocator.
 *
 * Free memory of each zone sits in buddy free areas: for every order a list
 * per migrate type of free blocks of 2^order pages, each naturally aligned.
 * A freed block is merged with its free buddy as far as it goes; a request
 * takes the smallest block that fits and splits the rest back. Order-0 pages
 * are cached per CPU (per_cpu_pages) so the common case touches no shared
 * lock; those lists are protected by the per-CPU sleeping lock pa_lock, and
 * the zone lock is never taken while a spill or drain still holds it.
 *
 * Allocation first tries the zonelist against the low watermark; the slow
 * path wakes reclaim, lowers the watermark, compacts, reclaims, retries and
 * finally reports the failure.
 */
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/backing-dev.h>
#include <varno/pagemap.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/vmstat.h>
#include <varno/percpu.h>
#include <varno/locallock.h>
#include <varno/swap.h>
#include <varno/vmscan.h>
#include <varno/cpumask.h>
#include <varno/cpu.h>
#include <varno/notifier.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <varno/nodemask.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/list.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/ratelimit.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/int_sqrt.h>
#include <varno/errno.h>
#include <varno/preempt.h>
#include <varno/page_services.h>
#include <varno/page_ext.h>
#include <varno/memremap.h>
#include "page_alloc_internal.h"
#include "local_lock_fast.h"
#include <varno/spinlock_rt_inline.h>
#ifndef __VARNO_HOST_TEST
#include <asm/string_64.h>
#endif
#include <varno/atomic.h>
#include <varno/trace_events_kmem.h>

DEFINE_TRACE(mm_page_alloc);
DEFINE_TRACE(mm_page_alloc_zone_locked);
DEFINE_TRACE(mm_page_alloc_extfrag);
DEFINE_TRACE(mm_page_free);
DEFINE_TRACE(mm_page_free_batched);
DEFINE_TRACE(mm_page_pcpu_drain);

extern "C" {
extern struct mutex zonelists_mutex;
}

/* Nothing reclaims until start-up opens the mask (all bits). */
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
int page_group_by_mobility_disabled;

unsigned long totalram_pages;
unsigned long totalreserve_pages;

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = { 256, 256, 32, 0 };
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
int percpu_pagelist_fraction;

DEFINE_MUTEX(pcp_batch_high_lock);
/* Orders a write of min_free_kbytes with the recomputation after memory hotplug. */
DEFINE_MUTEX(min_free_kbytes_lock);
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

/* Guards every per-CPU page list of the processor it belongs to. */
DEFINE_LOCAL_IRQ_LOCK(pa_lock);

/*
 * pa_lock on the order-0 paths (local_lock_fast.h); Pinned: the caller holds
 * a migration pin already, the lock takes none of its own.
 */
template <bool Pinned = false>
static __always_inline struct local_irq_lock *pa_lock_take(void)
{
	if constexpr (Pinned)
		return local_lock_fast_pinned(&pa_lock);
	else
		return local_lock_fast(&pa_lock);
}

template <bool Pinned = false>
static __always_inline void pa_lock_drop(struct local_irq_lock *lv)
{
	if constexpr (Pinned)
		local_unlock_fast_pinned(lv);
	else
		local_unlock_fast(lv);
}

/*
 * One more event in a zone counter, from a task pinned to its processor
 * (threshold: the page set's, read once for the counters of one event):
 * the differential moves in place with one exchange-and-add (this
 * processor's only, so an interrupt between can lose nothing), and only a
 * differential taken past its threshold goes on to the fold.
 */
static __always_inline void zone_stat_inc(struct per_cpu_pageset *ps, struct zone *zone,
					  enum zone_stat_item item, s8 threshold)
{
#ifndef __VARNO_HOST_TEST
	s8 old = 1;

	asm volatile("xaddb %0, %1" : "+q"(old), "+m"(ps->vm_stat_diff[item]) : : "memory");
	if (unlikely(old >= threshold))
		__inc_zone_state_fold(zone, item);
#else
	(void)threshold;
	__inc_zone_state(zone, item);
#endif
}

/*
 * The zone lock taken inside a pa_lock hold, which pins the task to its
 * processor already: the lock's turns are the owner exchange alone (the
 * same lock; a pin of its own would only nest in the hold's).
 */
struct ZoneLockPinnedOps {
	using State = LockGuardNoState;
	static __always_inline void lock(spinlock_t &l, State &) { rt_spin_lock_pinned_inline(&l); }
	static __always_inline void unlock(spinlock_t &l, State &) { rt_spin_unlock_pinned_inline(&l); }
};
using ZoneLockPinned = LockGuard<spinlock_t, ZoneLockPinnedOps>;

/*
 * A zone counter up by one page, from a task pinned to its processor:
 * __mod_zone_page_state's update with the differential moved in place by
 * one exchange-and-add, and only a differential taken past the threshold
 * (either way) sent to __mod_zone_page_state, which folds it with nothing
 * more to add. The differential and the amounts folded are the same.
 */
static __always_inline void zone_stat_add_page(struct zone *zone, enum zone_stat_item item)
{
#ifndef __VARNO_HOST_TEST
	struct per_cpu_pageset *pcp = zone->pageset;
	s8 old = 1;

	asm volatile("xaddb %0, %%gs:%1" : "+q"(old), "+m"(pcp->vm_stat_diff[item]) : : "memory");
	const int x = old + 1;
	const int t = this_cpu_read(pcp->stat_threshold);
	if (unlikely(x > t || x < -t))
		__mod_zone_page_state(zone, item, 0);
#else
	__mod_zone_page_state(zone, item, 1);
#endif
}

/* At most ten allocation-failure reports in five seconds. */
DEFINE_RATELIMIT_STATE(nopage_rs, 5 * HZ, DEFAULT_RATELIMIT_BURST);

static void free_compound_page_dtor(struct page *page);

compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS] = {
	nullptr,
	free_compound_page_dtor,
	free_huge_page,
};

#define MIN_PERCPU_PAGELIST_FRACTION 8
#define RECLAIM_DISTANCE 30

/* ---------------------------------------------------------------------------
 * Pageblock flags
 */

/* Pageblock flags are only read and set for pfns of pages, whose sections exist. */
static inline unsigned long *pageblock_bitmap(unsigned long pfn)
{
	return __pfn_to_mapped_section(pfn)->pageblock_flags;
}

/* Bit index of the pageblock's first flag inside its section's bitmap. */
static inline unsigned long pfn_to_bitidx(unsigned long pfn)
{
	pfn &= PAGES_PER_SECTION - 1;
	return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

/* Inlined into the order-0 free path, which reads the pageblock type of every page. */
static __always_inline unsigned long pfnblock_flags(unsigned long pfn, unsigned long end_bitidx,
						    unsigned long mask)
{
	unsigned long *bitmap = pageblock_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	unsigned long word_bitidx = bitidx / BITS_PER_LONG;
	unsigned long word;

	bitidx &= BITS_PER_LONG - 1;
	word = AtomicRef(bitmap[word_bitidx]).load(MemoryOrder::Relaxed);
	/*
	 * The flags end at bit BITS_PER_LONG - 1 - (bitidx + end_bitidx): the
	 * shift left drops the blocks before this one and a constant shift
	 * right brings the flags down: no shift count computed from both.
	 */
	return ((word << bitidx) >> (BITS_PER_LONG - 1 - end_bitidx)) & mask;
}

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn,
				      unsigned long end_bitidx, unsigned long mask)
{
	return pfnblock_flags(pfn, end_bitidx, mask);
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask)
{
	unsigned long *bitmap = pageblock_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	unsigned long word_bitidx = bitidx / BITS_PER_LONG;
	unsigned long word;

	bitidx &= BITS_PER_LONG - 1;
	bitidx += end_bitidx;
	mask <<= (BITS_PER_LONG - bitidx - 1);
	flags <<= (BITS_PER_LONG - bitidx - 1);

	/* Other pageblocks share the word: never lose their concurrent updates. */
	word = AtomicRef(bitmap[word_bitidx]).load(MemoryOrder::Relaxed);
	while (!AtomicRef(bitmap[word_bitidx]).compare_exchange(word, (word & ~mask) | flags,
								MemoryOrder::SeqCst, MemoryOrder::Relaxed))
		;
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page),
				PB_migrate_end, MIGRATETYPE_MASK);
}

int page_cpupid_xchg_last(struct page *page, int cpupid)
{
	unsigned long old_flags = AtomicRef(page->flags).load(MemoryOrder::Relaxed);
	unsigned long flags;

	do {
		flags = old_flags & ~(LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT);
		flags |= ((unsigned long)cpupid & LAST_CPUPID_MASK) << LAST_CPUPID_PGSHIFT;
	} while (!AtomicRef(page->flags).compare_exchange(old_flags, flags,
							  MemoryOrder::SeqCst, MemoryOrder::Relaxed));
	return (int)((old_flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}

/* ---------------------------------------------------------------------------
 * Small helpers
 */

static inline void set_page_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

static inline void rmv_page_order(struct page *page)
{
	__ClearPageBuddy(page);
	set_page_private(page, 0);
}

/* A per-CPU list page remembers the migrate type it was freed or taken with. */
static inline int get_pcppage_migratetype(struct page *page) { return (int)page->index; }
static inline void set_pcppage_migratetype(struct page *page, int migratetype)
{
	page->index = (pgoff_t)migratetype;
}

static inline bool has_isolate_pageblock(struct zone *zone)
{
	return AtomicRef(zone->nr_isolate_pageblock).load(MemoryOrder::Relaxed) != 0;
}

static inline unsigned long min_wmark_pages(const struct zone *z) { return z->watermark[WMARK_MIN]; }
static inline unsigned long high_wmark_pages(const struct zone *z) { return z->watermark[WMARK_HIGH]; }

/* buddy is a free block of order in the zone whose page_zone_id() is zone_id. */
static __always_inline bool page_is_buddy_in(struct page *buddy, unsigned int order, int zone_id)
{
	return PageBuddy(buddy) && page_order(buddy) == order && page_zone_id(buddy) == zone_id;
}

static inline bool page_expected_state(struct page *page, unsigned long check_flags)
{
	if (unlikely(atomic_read(&page->_mapcount) != -1))
		return false;
	if (unlikely(page->mapping || page_ref_count(page) || page->mem_cgroup ||
		     (page->flags & check_flags)))
		return false;
	return true;
}

/* A page to be freed must be clean; a dirty one is reported and kept out. */
static inline bool free_pages_check(struct page *page)
{
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)))
		return false;
	free_pages_check_bad(page);
	return true;
}

/* A page about to be handed out must be clean; hardware-poisoned ones are dropped silently. */
static inline bool check_new_page(struct page *page)
{
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP | (1UL << PG_hwpoison))))
		return false;
	check_new_page_bad(page);
	return true;
}

/*
 * check_new_page for a page whose _mapcount the take off the buddy lists
 * has just reset (rmv_page_order, under the zone lock): that test would
 * read back the -1 just stored, so the other fields alone are tested; a
 * page that fails them is reported as check_new_page reports it.
 */
static __always_inline bool check_new_taken_page(struct page *page)
{
	const unsigned long check_flags = PAGE_FLAGS_CHECK_AT_PREP | (1UL << PG_hwpoison);

	if (likely(!page->mapping && !page_ref_count(page) && !page->mem_cgroup && !(page->flags & check_flags)))
		return false;
	check_new_page_bad(page);
	return true;
}

static bool check_new_pages(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (unlikely(check_new_page(page + i)))
			return true;
	return false;
}

static void reset_pages_scanned(struct zone *zone)
{
	unsigned long nr_scanned = node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED);

	if (nr_scanned)
		__mod_node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED, -(long)nr_scanned);
}

/* The parts of freeing common to single pages and blocks, before the checks. */
static __always_inline void free_pages_prepare_head(struct page *page, unsigned int order)
{
	if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
		page->mapping = nullptr;
	if (memcg_kmem_enabled() && PageKmemcg(page)) {
		memcg_kmem_uncharge(page, (int)order);
		__ClearPageKmemcg(page);
	}
}

static __always_inline void poison_pages(struct page *page, int numpages, int enable)
{
	if (unlikely(__page_poisoning_enabled))
		kernel_poison_pages(page, numpages, enable);
}

static __always_inline void free_pages_finish_head(struct page *page, unsigned int order)
{
	page_cpupid_reset_last(page);
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	poison_pages(page, 1 << order, 0);
}

/* ---------------------------------------------------------------------------
 * Freeing into the buddy lists
 */

/*
 * Zone lock held. Merges the block with its free buddies and files the
 * result. In line in the bulk return (Bulk true), which takes the zone lock
 * itself and so does not assert it for every page.
 */
template <bool Bulk>
static __always_inline void free_one_page_locked(struct page *page, unsigned long pfn, struct zone *zone,
						 unsigned int order, int migratetype)
{
	unsigned long page_idx, combined_idx, buddy_idx;
	unsigned int max_order = pageblock_order + 1;
	struct page *buddy;
	/* Every block merged in is of this zone: its id is read once. */
	const int zone_id = page_zone_id(page);

	if (!Bulk)
		lockdep_assert_held(&zone->lock);
	if (likely(!is_migrate_isolate(migratetype))) {
		if (order == 0)
			zone_stat_add_page(zone, NR_FREE_PAGES);
		else
			__mod_zone_page_state(zone, NR_FREE_PAGES, 1L << order);
	}

	page_idx = pfn & ((1UL << MAX_ORDER) - 1);

continue_merging:
	while (order < max_order - 1) {
		buddy_idx = page_idx ^ (1UL << order);
		buddy = page + (buddy_idx - page_idx);
		if (!page_is_buddy_in(buddy, order, zone_id))
			goto done_merging;
		list_del_inline(&buddy->lru);
		zone->free_area[order].nr_free--;
		rmv_page_order(buddy);
		combined_idx = buddy_idx & page_idx;
		page = page + (combined_idx - page_idx);
		page_idx = combined_idx;
		order++;
	}
	/*
	 * Beyond a pageblock, only merge when an isolated pageblock would not
	 * end up inside a block of another type. There is nothing to merge
	 * with past the largest order.
	 */
	if (max_order < MAX_ORDER && order < MAX_ORDER - 1) {
		if (unlikely(has_isolate_pageblock(zone))) {
			int buddy_mt;

			buddy_idx = page_idx ^ (1UL << order);
			buddy = page + (buddy_idx - page_idx);
			buddy_mt = get_pageblock_migratetype(buddy);
			if (migratetype != buddy_mt &&
			    (is_migrate_isolate(migratetype) || is_migrate_isolate(buddy_mt)))
				goto done_merging;
		}
		max_order++;
		goto continue_merging;
	}

done_merging:
	set_page_order(page, order);
	struct list_head *head = &zone->free_area[order].free_list[migratetype];

	/*
	 * If the block one level up is about to be complete (its other half is
	 * free), queue this one at the tail: it is likely to merge soon, so
	 * hand out other blocks first.
	 */
	if (order < MAX_ORDER - 2) {
		struct page *higher_page, *higher_buddy;

		buddy_idx = page_idx ^ (1UL << order);
		combined_idx = buddy_idx & page_idx;
		higher_page = page + (combined_idx - page_idx);
		buddy_idx = combined_idx ^ (1UL << (order + 1));
		higher_buddy = higher_page + (buddy_idx - combined_idx);
		if (page_is_buddy_in(higher_buddy, order + 1, zone_id)) {
			__list_add_inline(&page->lru, head->prev, head);
			goto out;
		}
	}
	__list_add_inline(&page->lru, head, head->next);
out:
	zone->free_area[order].nr_free++;
}

static __always_inline void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
			    unsigned int order, int migratetype)
{
	free_one_page_locked<false>(page, pfn, zone, order, migratetype);
}

/* free_one_page's steps under the zone lock, taken with Guard's turns. */
template <typename Guard>
static __always_inline void free_one_page_with(struct zone *zone, struct page *page, unsigned long pfn,
					       unsigned int order, int migratetype)
{
	Guard guard(zone->lock);
	reset_pages_scanned(zone);
	if (unlikely(has_isolate_pageblock(zone) || is_migrate_isolate(migratetype)))
		migratetype = get_pfnblock_migratetype(page, pfn);
	__free_one_page(page, pfn, zone, order, migratetype);
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   int migratetype)
{
	free_one_page_with<SpinLock>(zone, page, pfn, order, migratetype);
}

/* free_one_page inside a pa_lock hold (the frees of this file). */
static noinline void free_one_page_pinned(struct zone *zone, struct page *page, unsigned long pfn,
					  unsigned int order, int migratetype)
{
	free_one_page_with<ZoneLockPinned>(zone, page, pfn, order, migratetype);
}

/*
 * Moves count pages from the per-CPU lists to dst, round-robin over the
 * lists and coldest first. Caller holds pa_lock and guarantees the pages.
 */
void isolate_pcp_pages(int count, struct per_cpu_pages *src, struct list_head *dst)
{
	int migratetype = 0;
	int batch_free = 0;

	while (count) {
		struct list_head *list;

		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &src->lists[migratetype];
		} while (list_empty(list));

		/* Only one list has pages: take them all from it. */
		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = count;

		/*
		 * Pages go one at a time from the tail of the list to the head
		 * of dst, so the run taken keeps its order there: the run is
		 * counted off from the tail and moved as one piece.
		 */
		struct list_head *last = list->prev, *first = last;

		while (--count && --batch_free && first->prev != list)
			first = first->prev;
		list->prev = first->prev;
		first->prev->next = list;
		last->next = dst->next;
		dst->next->prev = last;
		first->prev = dst;
		dst->next = first;
	}
}

/* Returns a private list of pages to the buddy lists under one zone-lock hold. */
void free_pcppages_bulk(struct zone *zone, int count, struct list_head *list)
{
	bool isolated_pageblocks;

	SpinLock guard(zone->lock);
	reset_pages_scanned(zone);
	isolated_pageblocks = has_isolate_pageblock(zone);

	/*
	 * The list is the caller's own and is emptied whole: the pages are
	 * taken off it in turn by walking it, the next one read before a
	 * page's link goes to the buddy lists, and the head is left empty.
	 */
	for (struct list_head *pos = list->next; pos != list;) {
		struct page *page = list_entry(pos, struct page, lru);
		int mt;

		pos = pos->next;
		/* Off the list, its link as a deletion leaves it. */
		page->lru.next = LIST_POISON1;
		page->lru.prev = LIST_POISON2;
		mt = get_pcppage_migratetype(page);
		if (unlikely(isolated_pageblocks))
			mt = get_pageblock_migratetype(page);
		if (free_pages_check(page))
			continue;
		trace_mm_page_pcpu_drain(page, 0, mt);
		free_one_page_locked<true>(page, page_to_pfn(page), zone, 0, mt);
		count--;
	}
	INIT_LIST_HEAD(list);
	WARN_ON(count != 0);
}

/* A full per-CPU list gives a batch back to the buddy lists; pa_lock is released here. */
template <bool Pinned>
static noinline void pcp_spill(struct zone *zone, struct per_cpu_pages *pcp, struct local_irq_lock *lv)
{
	int batch = AtomicRef(pcp->batch).load(MemoryOrder::Relaxed);
	LIST_HEAD(dst);

	isolate_pcp_pages(batch, pcp, &dst);
	pcp->count -= batch;
	pa_lock_drop<Pinned>(lv);
	free_pcppages_bulk(zone, batch, &dst);
}

/* Frees one order-0 page whose reference count is already 0; Pinned: the caller holds a migration pin. */
template <bool Pinned = false>
static __always_inline void free_order0(struct page *page, bool cold)
{
	struct zone *zone;
	struct per_cpu_pages *pcp;
	int migratetype;

	trace_mm_page_free(page, 0);
	/* The bad-page check is made when the page leaves the per-CPU list. */
	free_pages_prepare_head(page, 0);
	free_pages_finish_head(page, 0);

	migratetype = (int)pfnblock_flags(page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
	set_pcppage_migratetype(page, migratetype);
	struct local_irq_lock *lv = pa_lock_take<Pinned>();
	__count_vm_event(PGFREE);

	/*
	 * Only the first three types have per-CPU lists. A high-atomic page
	 * goes on the movable list but keeps its cached type, so a spill
	 * returns it to the reserve; an isolated page must not be handed out
	 * again and goes straight to the buddy lists. So does a hardware-
	 * poisoned frame: taking it off the buddy lists drops it, while the
	 * per-CPU lists hand their pages out unchecked.
	 */
	if (unlikely(migratetype >= MIGRATE_PCPTYPES || PageHWPoison(page))) {
		if (unlikely(is_migrate_isolate(migratetype) || PageHWPoison(page))) {
			free_one_page_pinned(page_zone(page), page, page_to_pfn(page), 0, migratetype);
			goto out;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	/* The zone is found here, under the lock: nothing kept from before it. */
	zone = page_zone(page);
	pcp = &this_cpu_ptr(zone->pageset)->pcp;
	{
		struct list_head *list = &pcp->lists[migratetype];

		/* One address for the head (the compiler would build two forms of it). */
		asm("" : "+r"(list));

		if (!cold)
			__list_add_inline(&page->lru, list, list->next);
		else
			__list_add_inline(&page->lru, list->prev, list);
	}
	pcp->count++;
	if (unlikely(pcp->count >= pcp->high)) {
		pcp_spill<Pinned>(zone, pcp, lv);
		return;
	}
out:
	pa_lock_drop<Pinned>(lv);
}

void free_hot_cold_page(struct page *page, bool cold)
{
	free_order0(page, cold);
}

void free_hot_cold_page_list(struct list_head *list, bool cold)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru) {
		trace_mm_page_free_batched(page, cold);
		free_hot_cold_page(page, cold);
	}
}

/* Frees a block of any order straight to the buddy lists. */
void __free_pages_ok(struct page *page, unsigned int order)
{
	unsigned long pfn = page_to_pfn(page);
	int bad = 0;
	int migratetype;

	trace_mm_page_free(page, order);
	if (unlikely(order)) {
		bool compound = PageHead(page) || PageTail(page);

		for (unsigned long i = 1; i < (1UL << order); i++) {
			struct page *p = page + i;

			if (compound) {
				p->mapping = nullptr;
				clear_compound_head(p);
			}
			if (unlikely(free_pages_check(p))) {
				bad++;
				continue;
			}
			p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	free_pages_prepare_head(page, order);
	bad += free_pages_check(page);
	if (bad)
		return;
	free_pages_finish_head(page, order);

	migratetype = get_pfnblock_migratetype(page, pfn);
	struct local_irq_lock *lv = pa_lock_take();
	__count_vm_events(PGFREE, 1L << order);
	free_one_page_pinned(page_zone(page), page, pfn, order, migratetype);
	pa_lock_drop(lv);
}

void free_compound_page(struct page *page)
{
	__free_pages_ok(page, compound_order(page));
}

static void free_compound_page_dtor(struct page *page) { free_compound_page(page); }

/* Whole, not split into an inline head and a called tail: one frame on every free. */
noinline void __free_pages(struct page *page, unsigned int order)
{
	if (put_page_testzero(page)) {
		if (order == 0)
			free_order0(page, false);
		else
			__free_pages_ok(page, order);
	}
}
EXPORT_SYMBOL(__free_pages);

/*
 * The release of a vmalloc area's pages: each one's free in line, not a
 * call of __free_pages per page. Each page still takes and drops pa_lock;
 * the migration pin those turns need is taken once for a run of up to
 * PIN_RUN pages, or not at all when the caller holds one (a stack released
 * from an RCU callback). The pin holds lazy preemption off, so a large
 * area drops and takes it again between runs.
 */
void free_page_array(struct page *const *pages, unsigned int nr)
{
	constexpr unsigned int PIN_RUN = 32;

	for (unsigned int i = 0; i < nr;) {
		const unsigned int end = nr - i > PIN_RUN ? i + PIN_RUN : nr;
		const bool pinned_here = local_lock_run_begin();

		for (; i < end; i++) {
			struct page *page = pages[i];

			BUG_ON(!page);
			if (put_page_testzero(page))
				free_order0<true>(page, false);
		}
		local_lock_run_end(pinned_here);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page((void *)addr), order);
}

void get_page(struct page *page)
{
	page = compound_head(page);
	page_ref_inc(page);
	/* A device page also pins its device's page map, whose teardown waits for every page. */
	if (unlikely(is_zone_device_page(page)))
		get_zone_device_page(page);
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		init_page_count(page + i);
}

/* Boot time: hand a block the boot allocator no longer needs to the buddy lists. */
void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order)
{
	unsigned int nr_pages = 1u << order;

	for (unsigned int i = 0; i < nr_pages; i++) {
		__ClearPageReserved(page + i);
		set_page_count(page + i, 0);
	}
	page_zone(page)->managed_pages += nr_pages;
	init_page_count(page);
	__free_pages(page, order);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	char *pos = (char *)PAGE_ALIGN((unsigned long)start);
	char *stop = (char *)((unsigned long)end & PAGE_MASK);

	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page(pos);

		if ((unsigned int)poison <= 0xFF)
			memset(pos, poison, PAGE_SIZE);
		ClearPageReserved(page);
		init_page_count(page);
		__free_page(page);
		adjust_managed_page_count(page, 1);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
	unsigned int count = 0;

	for (; nr_pages--; pfn++) {
		struct page *page = pfn_to_page(pfn);

		count += page_count(page) != 1;
		__free_page(page);
	}
	WARN(count != 0, "%d pages are still in use!\n", count);
}

bool is_free_buddy_page(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned int order;

	spin_lock(&zone->lock);
	for (order = 0; order < MAX_ORDER; order++) {
		struct page *page_head = page - (pfn & ((1UL << order) - 1));

		if (PageBuddy(page_head) && page_order(page_head) >= order)
			break;
	}
	spin_unlock(&zone->lock);
	return order < MAX_ORDER;
}

/* ---------------------------------------------------------------------------
 * Draining the per-CPU lists
 */

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	LIST_HEAD(dst);
	int to_drain, batch;

	local_lock(pa_lock);
	batch = AtomicRef(pcp->batch).load(MemoryOrder::Relaxed);
	to_drain = min(pcp->count, batch);
	if (to_drain > 0) {
		isolate_pcp_pages(to_drain, pcp, &dst);
		pcp->count -= to_drain;
	}
	local_unlock(pa_lock);
	if (to_drain > 0)
		free_pcppages_bulk(zone, to_drain, &dst);
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp;
	LIST_HEAD(dst);
	int count;

	local_lock_on(pa_lock, cpu);
	pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
	count = pcp->count;
	if (count) {
		isolate_pcp_pages(count, pcp, &dst);
		pcp->count = 0;
	}
	local_unlock_on(pa_lock, cpu);
	if (count)
		free_pcppages_bulk(zone, count, &dst);
}

void drain_pages(unsigned int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
	unsigned int cpu = raw_smp_processor_id();

	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
}

/* Shared by concurrent callers without a lock: a stale bit only costs an empty drain. */
static cpumask_t cpus_with_pcps;

void drain_all_pages(struct zone *zone)
{
	int cpu;

	for_each_online_cpu(cpu) {
		bool has_pcps = false;

		if (zone) {
			if (per_cpu_ptr(zone->pageset, cpu)->pcp.count)
				has_pcps = true;
		} else {
			struct zone *z;

			for_each_populated_zone(z) {
				if (per_cpu_ptr(z->pageset, cpu)->pcp.count) {
					has_pcps = true;
					break;
				}
			}
		}
		if (has_pcps)
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}
	for_each_cpu(cpu, &cpus_with_pcps) {
		if (zone)
			drain_pages_zone(cpu, zone);
		else
			drain_pages(cpu);
	}
}

int page_alloc_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD) {
		/* The dead processor's LRU batches, under their lock as every drain takes it. */
		local_lock_on(swapvec_lock, cpu);
		lru_add_drain_cpu(cpu);
		local_unlock_on(swapvec_lock, cpu);
		drain_pages(cpu);
		vm_events_fold_cpu(cpu);
		cpu_vm_stats_fold(cpu);
	}
	return NOTIFIER_RESULT_OK;
}

/* ---------------------------------------------------------------------------
 * Taking pages out of the buddy lists
 */

/* Splits a block of order high down to low; the upper halves go back to the lists. */
static inline void expand(struct zone *zone, struct page *page, unsigned int low,
			  unsigned int high, struct free_area *area, int migratetype)
{
	unsigned long size = 1UL << high;

	while (high > low) {
		area--;
		high--;
		size >>= 1;
		struct list_head *head = &area->free_list[migratetype];
		__list_add_inline(&page[size].lru, head, head->next);
		area->nr_free++;
		set_page_order(&page[size], high);
	}
}

/*
 * What the takes of the first r pages (0 < r < 2^high) of a block of order
 * high, one page at a time, leave of it when every list of the type below
 * high was empty: the takes hand the pages out in address order and the
 * rest of the block, [r, 2^high), stays on the lists as the aligned blocks
 * the splits left, one per order at most (the lists had nothing else). The
 * blocks are filed directly, the smallest first.
 */
static __always_inline void file_block_rest(struct page *page, unsigned long r, unsigned int high,
					    struct free_area *area, int migratetype)
{
	const unsigned long end = 1UL << high;

	for (unsigned long a = r; a < end;) {
		const unsigned int k = (unsigned int)__builtin_ctzl(a);
		struct free_area *ka = area - (high - k);
		struct list_head *head = &ka->free_list[migratetype];

		__list_add_inline(&page[a].lru, head, head->next);
		ka->nr_free++;
		set_page_order(&page[a], k);
		a += 1UL << k;
	}
}

/*
 * The order of the smallest non-empty list of migratetype from order up, and
 * its area in *area; MAX_ORDER when there is none. The areas are walked by
 * pointer, and each list's emptiness is tested on the list itself.
 */
static __always_inline unsigned int smallest_free_order(struct zone *zone, unsigned int order, int migratetype,
							struct free_area **area)
{
	struct free_area *a = &zone->free_area[order];

	for (; order < MAX_ORDER; ++order, ++a)
		if (!list_empty(&a->free_list[migratetype]))
			break;
	*area = a;
	return order;
}

/*
 * The smallest free block of at least order, split down to order. Inline
 * in __rmqueue(); out of line (__rmqueue_smallest) everywhere else. The
 * per-CPU refill takes the same search but a small block whole
 * (rmqueue_bulk_locked).
 */
static __always_inline struct page *rmqueue_smallest_inline(struct zone *zone, unsigned int order,
							   int migratetype)
{
	struct free_area *area;
	unsigned int current_order = smallest_free_order(zone, order, migratetype, &area);

	if (current_order >= MAX_ORDER)
		return nullptr;
	struct page *page = list_first_entry(&area->free_list[migratetype], struct page, lru);
	list_del_inline(&page->lru);
	rmv_page_order(page);
	area->nr_free--;
	expand(zone, page, order, current_order, area, migratetype);
	set_pcppage_migratetype(page, migratetype);
	return page;
}

static noinline struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
	return rmqueue_smallest_inline(zone, order, migratetype);
}

/* Which types a request falls back to when its own lists are empty. */
static const int fallbacks[MIGRATE_TYPES][3] = {
	[MIGRATE_UNMOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES },
	[MIGRATE_MOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES },
	[MIGRATE_RECLAIMABLE] = { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES },
	[MIGRATE_HIGHATOMIC] = { MIGRATE_TYPES },
	[MIGRATE_ISOLATE] = { MIGRATE_TYPES },
};

int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
		   int migratetype)
{
	int pages_moved = 0;

	for (struct page *page = start_page; page <= end_page;) {
		if (!PageBuddy(page)) {
			page++;
			continue;
		}
		unsigned int order = page_order(page);

		list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
		page += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
	unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
	struct page *start_page = pfn_to_page(start_pfn);

	lockdep_assert_held(&zone->lock);
	struct page *end_page = start_page + pageblock_nr_pages - 1;

	if (!zone_spans_pfn(zone, start_pfn))
		start_page = page;
	if (!zone_spans_pfn(zone, end_pfn))
		return 0;
	return move_freepages(zone, start_page, end_page, migratetype);
}

static void change_pageblock_range(struct page *pageblock_page, unsigned int start_order,
				   int migratetype)
{
	unsigned long nr_pageblocks = 1UL << (start_order - pageblock_order);

	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

/*
 * Unmovable and reclaimable requests always steal, to keep their kind
 * together; movable requests only from large blocks, since fragmenting an
 * unmovable pageblock with movable pages does little harm.
 */
static bool can_steal_fallback(unsigned int order, int start_mt)
{
	if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
	    start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled)
		return true;
	return false;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page, int start_type)
{
	unsigned int current_order = page_order(page);
	int pages;

	if (current_order >= pageblock_order) {
		change_pageblock_range(page, current_order, start_type);
		return;
	}
	pages = move_freepages_block(zone, page, start_type);
	/* Claim the whole pageblock if over half of it was free. */
	if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
		set_pageblock_migratetype(page, start_type);
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool only_stealable, bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;

	*can_steal = false;
	for (int i = 0;; i++) {
		int fallback_mt = fallbacks[migratetype][i];

		if (fallback_mt == MIGRATE_TYPES)
			break;
		if (list_empty(&area->free_list[fallback_mt]))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

/* Largest block of another type first: it fragments the least. */
static noinline struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype)
{
	for (int current_order = MAX_ORDER - 1; current_order >= (int)order; --current_order) {
		struct free_area *area = &zone->free_area[current_order];
		bool can_steal;
		int fallback_mt = find_suitable_fallback(area, (unsigned int)current_order,
							 start_migratetype, false, &can_steal);
		struct page *page;

		if (fallback_mt == -1)
			continue;
		page = list_first_entry(&area->free_list[fallback_mt], struct page, lru);
		if (can_steal)
			steal_suitable_fallback(zone, page, start_migratetype);

		area->nr_free--;
		list_del(&page->lru);
		rmv_page_order(page);
		expand(zone, page, order, (unsigned int)current_order, area, start_migratetype);
		set_pcppage_migratetype(page, start_migratetype);
		trace_mm_page_alloc_extfrag(page, (int)order, current_order, start_migratetype, fallback_mt);
		return page;
	}
	return nullptr;
}

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
	lockdep_assert_held(&zone->lock);
	struct page *page = rmqueue_smallest_inline(zone, order, migratetype);

	if (unlikely(!page))
		page = __rmqueue_fallback(zone, order, migratetype);
	trace_mm_page_alloc_zone_locked(page, order, migratetype);
	return page;
}

/*
 * The refill's loop under the zone lock, for ordinary (Cold false) or cold
 * requests: up to count order-0 pages, each linked after the one before
 * (so the list hands them out in the order the buddy lists gave them, from
 * the head for ordinary requests and from the tail for cold ones); *taken:
 * the pages taken off the buddy lists. Returns the good ones.
 *
 * Each page is what __rmqueue() at order 0 would give. When the smallest
 * block of the type has order o > 0, those calls hand out its 2^o pages
 * one after the other in address order: the first splits it, the upper
 * halves go to the heads of the lists below o, all empty, and each further
 * call takes the lowest of them, splitting again. While at least 2^o pages
 * are still wanted the block is taken whole and its pages handed out in
 * that order, each reset as the split and take would leave it. A block
 * larger than what is still wanted is the refill's last: its first pages
 * are handed out the same way and the rest is filed back as the splits
 * would leave it (file_block_rest).
 */
template <bool Cold>
static __always_inline int rmqueue_bulk_locked(struct zone *zone, int count, struct list_head *list,
					       int migratetype, int *taken)
{
	int i = 0, bad = 0;
	/* The good pages in the order the list is to hand them out. */
	LIST_HEAD(got);

	while (i < count) {
		struct free_area *area;
		unsigned int order = smallest_free_order(zone, 0, migratetype, &area);
		unsigned long n = 1;
		struct page *page;

		if (likely(order < MAX_ORDER)) {
			page = list_first_entry(&area->free_list[migratetype], struct page, lru);
			list_del_inline(&page->lru);
			area->nr_free--;
			if (order) {
				const unsigned long wanted = (unsigned long)(count - i);

				if ((1UL << order) <= wanted) {
					n = 1UL << order;
				} else {
					/* The last pages of the refill: the block's first ones, the rest filed back. */
					n = wanted;
					file_block_rest(page, wanted, order, area, migratetype);
				}
			}
		} else {
			page = __rmqueue_fallback(zone, 0, migratetype);
			if (unlikely(!page)) {
				trace_mm_page_alloc_zone_locked(page, 0, migratetype);
				break;
			}
		}
		/* Counted as taken all at once; the good ones are those not found bad. */
		i += (int)n;
		/* At least one page: the test at the bottom. */
		struct page *const end = page + n;
		do {
			rmv_page_order(page);
			set_pcppage_migratetype(page, migratetype);
			trace_mm_page_alloc_zone_locked(page, 0, migratetype);
			if (likely(!check_new_taken_page(page))) {
				/* Private pages: linked without the shared list's checks. */
				if (!Cold)
					__list_link(&page->lru, got.prev, &got);
				else
					__list_link(&page->lru, &got, got.next);
			} else {
				bad++;
			}
		} while (++page != end);
	}
	/* The good pages at the head of the list (the tail for cold requests), as one piece. */
	if (!list_empty(&got)) {
		struct list_head *prev = Cold ? list->prev : list;
		struct list_head *next = Cold ? list : list->next;

		if (likely(next->prev == prev && prev->next == next))
			__list_splice(&got, prev, next);
		else
			__list_add_report(got.next, prev, next);
	}
	*taken = i;
	return i - bad;
}

/* Refills a per-CPU list with up to count order-0 pages; returns the good ones added. */
static int rmqueue_bulk(struct zone *zone, int count, struct list_head *list, int migratetype, bool cold)
{
	int taken, good;

	/* Called under pa_lock. */
	ZoneLockPinned guard(zone->lock);
	if (likely(!cold))
		good = rmqueue_bulk_locked<false>(zone, count, list, migratetype, &taken);
	else
		good = rmqueue_bulk_locked<true>(zone, count, list, migratetype, &taken);
	__mod_zone_page_state(zone, NR_FREE_PAGES, -(long)taken);
	return good;
}

/* Pinned to the processor (pa_lock held). */
static __always_inline void zone_statistics(struct per_cpu_pageset *ps, struct zone *preferred_zone,
					    struct zone *z, struct zone *interleave_zone)
{
	const s8 threshold = READ_ONCE(ps->stat_threshold);

	/* interleave_zone is a constant null but for interleaved requests: no test then. */
	if (unlikely(interleave_zone) && unlikely(z == interleave_zone))
		zone_stat_inc(ps, z, NUMA_INTERLEAVE_HIT, threshold);

	if (likely(z->node == preferred_zone->node)) {
		zone_stat_inc(ps, z, NUMA_HIT, threshold);
	} else {
		__inc_zone_state(z, NUMA_MISS);
		__inc_zone_state(preferred_zone, NUMA_FOREIGN);
	}
	if (likely(z->node == numa_node_id()))
		zone_stat_inc(ps, z, NUMA_LOCAL, threshold);
	else
		__inc_zone_state(z, NUMA_OTHER);
}

/*
 * zone_index: the zone's index in its node (the zonelist entry has it at
 * hand); ps: this processor's page set of the zone.
 */
static __always_inline void count_allocation(struct per_cpu_pageset *ps, struct zone *preferred_zone,
					     struct zone *zone, int zone_index, unsigned int order,
					     struct zone *interleave_zone)
{
	__count_vm_events((enum vm_event_item)(PGALLOC_DMA + zone_index), 1L << order);
	zone_statistics(ps, preferred_zone, zone, interleave_zone);
}

/* Takes a block from one zone: order 0 through the per-CPU list, larger orders directly. */
static noinline struct page *rmqueue_block(struct zone *preferred_zone, struct zone *zone,
					  int zone_index, unsigned int order, gfp_t gfp_flags,
					  unsigned int alloc_flags, int migratetype,
					  struct zone *interleave_zone)
{
	struct page *page;

	WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
	struct local_irq_lock *lv = pa_lock_take();
	rt_spin_lock_pinned_inline(&zone->lock);
	for (;;) {
		page = nullptr;
		if (alloc_flags & ALLOCF_URGENT) {
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
			if (page)
				trace_mm_page_alloc_zone_locked(page, order, migratetype);
		}
		if (!page)
			page = __rmqueue(zone, order, migratetype);
		if (!page) {
			rt_spin_unlock_pinned_inline(&zone->lock);
			pa_lock_drop(lv);
			return nullptr;
		}
		/*
		 * The block is off the lists either way: a bad one is
		 * lost to the allocator and must leave the free count too.
		 */
		__mod_zone_page_state(zone, NR_FREE_PAGES, -(1L << order));
		if (likely(!check_new_pages(page, order)))
			break;
	}
	rt_spin_unlock_pinned_inline(&zone->lock);
	count_allocation(this_cpu_ptr(zone->pageset), preferred_zone, zone, zone_index, order, interleave_zone);
	pa_lock_drop(lv);
	return page;
}

/*
 * The refill left the list empty. Out of line, so that the unlock of the
 * common case is not shared with this one and does not test the page again.
 */
static noinline struct page *pcp_list_still_empty(struct local_irq_lock *lv)
{
	pa_lock_drop(lv);
	return nullptr;
}

static __always_inline struct page *rmqueue(struct zone *preferred_zone, struct zone *zone,
					    int zone_index, unsigned int order, gfp_t gfp_flags,
					    unsigned int alloc_flags, int migratetype,
					    struct zone *interleave_zone)
{
	struct page *page;

	if (likely(order == 0)) {
		struct list_head *list;
		struct local_irq_lock *lv = pa_lock_take();
		struct per_cpu_pageset *ps = this_cpu_ptr(zone->pageset);
		struct per_cpu_pages *pcp = &ps->pcp;

		list = &pcp->lists[migratetype];
		/* One address for the head (the compiler would build two forms of it). */
		asm("" : "+r"(list));
		/* The emptiness test's load is the hot page's link: read once. */
		struct list_head *first = READ_ONCE(list->next);
		if (unlikely(first == list)) {
			pcp->count += rmqueue_bulk(zone, AtomicRef(pcp->batch).load(MemoryOrder::Relaxed), list,
						   migratetype, (gfp_flags & __GFP_COLD) != 0);
			first = READ_ONCE(list->next);
			if (unlikely(first == list))
				return pcp_list_still_empty(lv);
		}
		/*
		 * The flag is tested on the request itself, here: without the
		 * empty asm the compiler computes it before the lock and keeps it
		 * in the frame across it.
		 */
		gfp_t flags = gfp_flags;
		asm("" : "+r"(flags));
		if (unlikely(flags & __GFP_COLD))
			page = list_last_entry(list, struct page, lru);
		else
			page = list_entry(first, struct page, lru);
		list_del_inline(&page->lru);
		pcp->count--;
		count_allocation(ps, preferred_zone, zone, zone_index, 0, interleave_zone);
		pa_lock_drop(lv);
		return page;
	}
	return rmqueue_block(preferred_zone, zone, zone_index, order, gfp_flags, alloc_flags, migratetype,
			     interleave_zone);
}

static __always_inline void __post_alloc_hook(struct page *page, unsigned int order)
{
	set_page_private(page, 0);
	init_page_count(page);
	poison_pages(page, 1 << order, 1);
}

void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	__post_alloc_hook(page, order);
}

void prep_compound_page(struct page *page, unsigned int order) { compound_page_layout(page, order); }

#ifdef __VARNO_HOST_TEST
static inline void zero_page_frame(void *addr) { memset(addr, 0, PAGE_SIZE); }
#else
/* The whole-page clear, not the general fill: no alignment or tail to work out. */
static inline void zero_page_frame(void *addr) { clear_page(addr); }
#endif

static __always_inline void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
					  unsigned int alloc_flags)
{
	__post_alloc_hook(page, order);
	if (unlikely(gfp_flags & __GFP_ZERO))
		for (unsigned long i = 0; i < (1UL << order); i++)
			zero_page_frame(page_address(page + i));
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	/* Marks a page taken from the emergency reserves, for its user (slab) to see. */
	page->index = (alloc_flags & ALLOCF_IGNORE_WMARK) ? ~0UL : 0;
}

/* Holds back whole pageblocks for urgent high-order requests, up to 1% of the zone. */
static void reserve_highatomic_pageblock(struct page *page, struct zone *zone)
{
	unsigned long max_managed = zone->managed_pages / 100 + pageblock_nr_pages;
	int mt;

	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	SpinLock guard(zone->lock);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	mt = get_pageblock_migratetype(page);
	if (mt != MIGRATE_HIGHATOMIC && !is_migrate_isolate(mt)) {
		zone->nr_reserved_highatomic += pageblock_nr_pages;
		set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
		move_freepages_block(zone, page, MIGRATE_HIGHATOMIC);
	}
}

/* Gives one high-atomic pageblock back when reclaim cannot satisfy a request. */
bool unreserve_highatomic_pageblock(const struct alloc_context *ac)
{
	struct zonelist *zonelist = ac->zonelist;
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->high_zoneidx, ac->nodemask) {
		/* Keep at least one pageblock in reserve. */
		if (zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;
		SpinLock guard(zone->lock);
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct free_area *area = &zone->free_area[order];
			struct page *page = list_first_entry_or_null(
				&area->free_list[MIGRATE_HIGHATOMIC], struct page, lru);

			if (!page)
				continue;
			if (get_pageblock_migratetype(page) == MIGRATE_HIGHATOMIC)
				zone->nr_reserved_highatomic -=
					min(pageblock_nr_pages, zone->nr_reserved_highatomic);
			set_pageblock_migratetype(page, ac->migratetype);
			move_freepages_block(zone, page, ac->migratetype);
			return true;
		}
	}
	return false;
}

/* ---------------------------------------------------------------------------
 * Watermarks
 */

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int classzone_idx, unsigned int alloc_flags, long free_pages)
{
	long min = (long)mark;
	const bool alloc_harder = alloc_flags & ALLOCF_URGENT;

	free_pages -= (1L << order) - 1;
	if (alloc_flags & ALLOCF_HIGH_PRIO)
		min -= min / 2;
	/* The high-atomic reserve only counts for requests that may use it. */
	if (likely(!alloc_harder))
		free_pages -= (long)z->nr_reserved_highatomic;
	else
		min -= min / 4;

	if (free_pages <= min + z->lowmem_reserve[classzone_idx])
		return false;
	if (!order)
		return true;

	for (unsigned int o = order; o < MAX_ORDER; o++) {
		struct free_area *area = &z->free_area[o];

		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->free_list[mt]))
				return true;
		if (alloc_harder && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
				   (long)zone_page_state(z, NR_FREE_PAGES));
}

static inline bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
				       int classzone_idx, unsigned int alloc_flags)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);

	if (!order && free_pages > (long)mark + z->lowmem_reserve[classzone_idx])
		return true;
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int classzone_idx)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);

	if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
		free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free_pages);
}

static bool zone_allows_reclaim(struct zone *local_zone, struct zone *zone)
{
	return node_distance(zone_to_nid(local_zone), zone_to_nid(zone)) <= RECLAIM_DISTANCE;
}

/* ---------------------------------------------------------------------------
 * The fast path
 */

/*
 * A block from one zone of the walk (z: its entry in the zonelist), made
 * ready for its user; null when the zone has none.
 */
static __always_inline struct page *take_from_zone(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						   const struct alloc_context *ac, struct zoneref *z)
{
	struct zone *zone = zonelist_zone(z);
	struct page *page = rmqueue(ac->preferred_zoneref->zone, zone, zonelist_zone_idx(z), order, gfp_mask,
				    alloc_flags, ac->migratetype, ac->interleave_zone);

	if (page) {
		prep_new_page(page, order, gfp_mask, alloc_flags);
		if (unlikely(order && (alloc_flags & ALLOCF_URGENT)))
			reserve_highatomic_pageblock(page, zone);
	}
	return page;
}

/* The zone walk from the zonelist entry z on. */
static __always_inline struct page *zone_walk(gfp_t gfp_mask, unsigned int order,
					      unsigned int alloc_flags,
					      const struct alloc_context *ac, struct zoneref *z)
{
	struct pglist_data *last_pgdat_dirty_limit = nullptr;
	struct zone *zone;

	for_next_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		struct page *page;
		unsigned long mark;

		if (cpusets_enabled() && (alloc_flags & ALLOCF_CPUSET) &&
		    !__cpuset_node_allowed(zone_to_nid(zone), gfp_mask))
			continue;

		/* Spread pages that will be dirtied over nodes within their dirty limits. */
		if (ac->spread_dirty_pages) {
			if (last_pgdat_dirty_limit == zone->zone_pgdat)
				continue;
			if (!node_dirty_ok(zone->zone_pgdat)) {
				last_pgdat_dirty_limit = zone->zone_pgdat;
				continue;
			}
		}

		mark = zone->watermark[alloc_flags & ALLOCF_WMARK_MASK];
		if (!zone_watermark_fast(zone, order, mark, ac_classzone_idx(ac), alloc_flags)) {
			int ret;

			if (alloc_flags & ALLOCF_IGNORE_WMARK)
				goto try_this_zone;
			if (node_reclaim_mode == 0 ||
			    !zone_allows_reclaim(ac->preferred_zoneref->zone, zone))
				continue;
			ret = node_reclaim(zone->zone_pgdat, gfp_mask, order);
			switch (ret) {
			case NODE_RECLAIM_NOSCAN:
			case NODE_RECLAIM_FULL:
				continue;
			default:
				if (zone_watermark_ok(zone, order, mark, ac_classzone_idx(ac), alloc_flags))
					goto try_this_zone;
				continue;
			}
		}

try_this_zone:
		page = take_from_zone(gfp_mask, order, alloc_flags, ac, z);
		if (page)
			return page;
	}
	return nullptr;
}

static noinline struct page *zone_walk_from(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					    const struct alloc_context *ac, struct zoneref *z)
{
	return zone_walk(gfp_mask, order, alloc_flags, ac, z);
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac)
{
	return zone_walk_from(gfp_mask, order, alloc_flags, ac, ac->preferred_zoneref);
}

/*
 * The fast attempt: the walk's first zone inline, for the common case of
 * no cpuset and no dirty spreading, with the preferred zone above its
 * watermark; everything else goes to the whole walk, from the preferred
 * zone when its watermark failed and from the next zone when it had no
 * page.
 */
static __always_inline struct page *zone_walk_fast(gfp_t gfp_mask, unsigned int order,
						   unsigned int alloc_flags, const struct alloc_context *ac)
{
	struct zoneref *z = ac->preferred_zoneref;
	struct zone *zone = zonelist_zone(z);

	if (likely(!(alloc_flags & ALLOCF_CPUSET) && !ac->spread_dirty_pages) &&
	    likely(zone_watermark_fast(zone, order, zone->watermark[alloc_flags & ALLOCF_WMARK_MASK],
				       zonelist_zone_idx(z), alloc_flags))) {
		struct page *page = take_from_zone(gfp_mask, order, alloc_flags, ac, z);

		if (likely(page))
			return page;
		z = next_zones_zonelist(z + 1, ac->high_zoneidx, ac->nodemask);
	}
	/* A copy for the walk: the caller's context stays unaddressed. */
	const struct alloc_context walk = *ac;
	return zone_walk_from(gfp_mask, order, alloc_flags, &walk, z);
}

/*
 * The end of every allocation: the memory-group charge, then the trace
 * event. A page the charge refuses is no allocation, and no interleave hit.
 */
static __always_inline struct page *alloc_pages_done(struct page *page, unsigned int order, gfp_t gfp_mask,
						     gfp_t alloc_mask, const struct alloc_context *ac)
{
	if (memcg_kmem_enabled() && page && (gfp_mask & __GFP_ACCOUNT) &&
	    unlikely(memcg_kmem_charge(page, gfp_mask, (int)order) != 0)) {
		if (ac->interleave_zone && page_zone(page) == ac->interleave_zone)
			dec_zone_page_state(page, NUMA_INTERLEAVE_HIT);
		__free_pages(page, order);
		page = nullptr;
	}
	trace_mm_page_alloc(page, order, alloc_mask, ac->migratetype);
	return page;
}

/*
 * After the fast attempt failed (gfp_mask: the request under
 * gfp_allowed_mask). The slow path's context is built here, from the fast
 * attempt's values, so that the fast attempt's own never leaves the
 * registers of its caller.
 */
static noinline struct page *alloc_pages_slow(gfp_t gfp_mask, unsigned int order, const struct alloc_context *fast,
					      nodemask_t *nodemask)
{
	struct alloc_context ac = *fast;
	gfp_t alloc_mask = gfp_mask;

	if (alloc_task_state() & ALLOC_TASK_NOIO)
		alloc_mask &= ~(__GFP_IO | __GFP_FS);
	ac.spread_dirty_pages = false;
	/* The cpuset's nodes were only for the fast attempt. */
	ac.nodemask = nodemask;
	return alloc_pages_done(__alloc_pages_slowpath(alloc_mask, order, &ac), order, gfp_mask, alloc_mask, &ac);
}

/*
 * The allocation itself; interleave_zone is null but for an interleaved
 * request, where it is the zonelist's first zone (its node's highest).
 * in_cpuset: cpusets are in use (the caller tested it), and the request
 * keeps to the task's cpuset.
 */
static __always_inline struct page *alloc_pages_attempt(gfp_t gfp_mask, unsigned int order,
							struct zonelist *zonelist, nodemask_t *nodemask,
							struct zone *interleave_zone, bool in_cpuset)
{
	unsigned int alloc_flags = ALLOCF_WMARK_LOW;
	gfp_t alloc_mask = gfp_mask; /* the flags used for the attempt that counts */
	struct alloc_context ac = {};

	ac.high_zoneidx = (enum zone_type)gfp_zone(gfp_mask);
	ac.zonelist = zonelist;
	ac.nodemask = nodemask;
	ac.migratetype = gfpflags_to_migratetype(gfp_mask);
	/*
	 * Movable and reclaimable together derive type 3, the high-atomic
	 * reserve's: it has no per-CPU list and no fallbacks, so such a
	 * request is served as movable.
	 */
	if (unlikely(ac.migratetype >= MIGRATE_PCPTYPES))
		ac.migratetype = MIGRATE_MOVABLE;
	ac.interleave_zone = interleave_zone;

	if (in_cpuset) {
		alloc_mask |= __GFP_HARDWALL;
		alloc_flags |= ALLOCF_CPUSET;
		if (!ac.nodemask)
			ac.nodemask = cpuset_current_mems_allowed();
	}

	gfp_mask &= gfp_allowed_mask;

	/* A memory-less node asked for with __GFP_THISNODE has an empty zonelist. */
	if (unlikely(!zonelist->_zonerefs->zone))
		return alloc_pages_done(nullptr, order, gfp_mask, alloc_mask, &ac);

	ac.spread_dirty_pages = (gfp_mask & __GFP_WRITE) != 0;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, ac.nodemask);
	if (ac.preferred_zoneref->zone) {
		struct page *page = zone_walk_fast(alloc_mask, order, alloc_flags, &ac);

		if (likely(page))
			return alloc_pages_done(page, order, gfp_mask, alloc_mask, &ac);
	}
	/* A copy for the slow path: this frame's context stays unaddressed. */
	const struct alloc_context slow = ac;
	return alloc_pages_slow(gfp_mask, order, &slow, nodemask);
}

static noinline struct page *alloc_pages_in_cpuset(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
						   nodemask_t *nodemask, struct zone *interleave_zone)
{
	return alloc_pages_attempt(gfp_mask, order, zonelist, nodemask, interleave_zone, true);
}

/* Out of line while cpusets are in use, so that the common case knows its flags and nodes. */
static __always_inline struct page *alloc_pages_zonelist(gfp_t gfp_mask, unsigned int order,
							 struct zonelist *zonelist, nodemask_t *nodemask,
							 struct zone *interleave_zone)
{
	if (unlikely(cpusets_enabled()))
		return alloc_pages_in_cpuset(gfp_mask, order, zonelist, nodemask, interleave_zone);
	return alloc_pages_attempt(gfp_mask, order, zonelist, nodemask, interleave_zone, false);
}

/* Any order; the entries below inline the order-0 case, with order a constant there. */
static noinline struct page *alloc_pages_any_order(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
						   nodemask_t *nodemask, struct zone *interleave_zone)
{
	return alloc_pages_zonelist(gfp_mask, order, zonelist, nodemask, interleave_zone);
}

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
				    nodemask_t *nodemask)
{
	if (likely(order == 0))
		return alloc_pages_zonelist(gfp_mask, 0, zonelist, nodemask, nullptr);
	return alloc_pages_any_order(gfp_mask, order, zonelist, nodemask, nullptr);
}

/*
 * The entry of alloc_pages_current for a preferred policy: the caller has
 * just found cpusets not in use, and there is no node mask.
 */
struct page *__alloc_pages_no_cpuset(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist)
{
	if (likely(order == 0))
		return alloc_pages_attempt(gfp_mask, 0, zonelist, nullptr, nullptr, false);
	return alloc_pages_any_order(gfp_mask, order, zonelist, nullptr, nullptr);
}

/*
 * An interleaved allocation from the zonelist of the node the interleave
 * picked: the hit (a page from that node's first zone) is counted with the
 * allocation's other statistics, where the zone is at hand.
 */
struct page *__alloc_pages_interleave(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist)
{
	struct zone *first = zonelist_zone(&zonelist->_zonerefs[0]);

	if (likely(order == 0))
		return alloc_pages_zonelist(gfp_mask, 0, zonelist, nullptr, first);
	return alloc_pages_any_order(gfp_mask, order, zonelist, nullptr, first);
}

struct page *__alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(nid, gfp_mask), nullptr);
}

struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	if (nid == NUMA_NO_NODE)
		nid = numa_mem_id();
	return __alloc_pages_node(nid, gfp_mask, order);
}

/* alloc_pages is alloc_pages_current itself (mm/mempolicy_alloc.cpp): no frame of its own. */

/* ---------------------------------------------------------------------------
 * The slow path
 */

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	unsigned int task = alloc_task_state();

	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return false;
	if (gfp_mask & __GFP_MEMALLOC)
		return true;
	if ((preempt_count() & SOFTIRQ_OFFSET) && (task & ALLOC_TASK_MEMALLOC))
		return true;
	if (in_interrupt())
		return false;
	if (task & ALLOC_TASK_MEMALLOC)
		return true;
	return (task & ALLOC_TASK_OOM_VICTIM) != 0;
}

static unsigned int gfp_to_alloc_flags(gfp_t gfp_mask)
{
	unsigned int alloc_flags = ALLOCF_WMARK_MIN | ALLOCF_CPUSET;

	if (gfp_mask & __GFP_HIGH)
		alloc_flags |= ALLOCF_HIGH_PRIO;
	if (gfp_mask & __GFP_ATOMIC) {
		/* Urgent callers cannot wait for reclaim; they may dig deeper. */
		if (!(gfp_mask & __GFP_NOMEMALLOC))
			alloc_flags |= ALLOCF_URGENT;
		alloc_flags &= ~ALLOCF_CPUSET;
	} else if ((alloc_task_state() & ALLOC_TASK_RT) && !in_interrupt()) {
		alloc_flags |= ALLOCF_URGENT;
	}
	return alloc_flags;
}

void wake_all_kswapds(unsigned int order, const struct alloc_context *ac)
{
	struct pglist_data *last_pgdat = nullptr;
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		if (last_pgdat != zone->zone_pgdat)
			wakeup_kswapd(zone, (int)order, ac->high_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

void warn_alloc(gfp_t gfp_mask, const char *fmt, ...)
{
	unsigned int filter = SHOW_MEM_FILTER_NODES;
	unsigned int task = alloc_task_state();
	struct va_format vaf;
	va_list args;

	if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs))
		return;

	/* Show every node when the task may use memory outside its own. */
	if (!(gfp_mask & __GFP_NOMEMALLOC) &&
	    (task & (ALLOC_TASK_OOM_VICTIM | ALLOC_TASK_MEMALLOC | ALLOC_TASK_EXITING)))
		filter &= ~SHOW_MEM_FILTER_NODES;
	if (in_interrupt() || !(gfp_mask & __GFP_DIRECT_RECLAIM))
		filter &= ~SHOW_MEM_FILTER_NODES;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_warn("%s: %pV, mode:%#x(%pGg)\n", alloc_task_comm(), &vaf, gfp_mask, &gfp_mask);
	va_end(args);

	dump_stack();
	show_mem(filter);
}

unsigned long __perform_reclaim(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac)
{
	struct reclaim_state reclaim_state = {};
	unsigned long progress;
	bool was_memalloc;

	cpuset_memory_pressure_bump();
	was_memalloc = alloc_task_set_memalloc(true);
	/* Slab pages the shrinkers free meanwhile are counted as reclaimed, as LRU pages are. */
	alloc_task_set_reclaim_state(&reclaim_state);
	progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
	alloc_task_set_reclaim_state(nullptr);
	alloc_task_set_memalloc(was_memalloc);
	return progress;
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
						 unsigned int alloc_flags,
						 const struct alloc_context *ac,
						 unsigned long *did_some_progress)
{
	struct page *page;
	bool drained = false;

	*did_some_progress = __perform_reclaim(gfp_mask, order, ac);
	if (unlikely(!*did_some_progress))
		return nullptr;
retry:
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	/* Reclaimed pages may sit in reserves or per-CPU lists: free them up once. */
	if (!page && !drained) {
		unreserve_highatomic_pageblock(ac);
		drain_all_pages(nullptr);
		drained = true;
		goto retry;
	}
	return page;
}

struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags, const struct alloc_context *ac,
					  enum compact_priority prio, enum compact_result *compact_result)
{
	struct page *page;
	bool was_memalloc;

	if (!order)
		return nullptr;

	was_memalloc = alloc_task_set_memalloc(true);
	*compact_result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio);
	alloc_task_set_memalloc(was_memalloc);

	if (*compact_result <= COMPACT_INACTIVE)
		return nullptr;

	count_vm_event(COMPACTSTALL);
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page) {
		struct zone *zone = page_zone(page);

		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, (int)order, true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	return nullptr;
}

static inline bool compaction_made_progress(enum compact_result result)
{
	return result == COMPACT_SUCCESS;
}

static inline bool compaction_failed(enum compact_result result)
{
	return result == COMPACT_COMPLETE;
}

static inline bool compaction_withdrawn(enum compact_result result)
{
	return result == COMPACT_SKIPPED || result == COMPACT_DEFERRED ||
	       result == COMPACT_PARTIAL_SKIPPED || result == COMPACT_CONTENDED;
}

static bool should_compact_retry(struct alloc_context *ac, unsigned int order,
				 unsigned int alloc_flags, enum compact_result compact_result,
				 enum compact_priority *compact_priority, int *compaction_retries)
{
	int max_retries = MAX_COMPACT_RETRIES;
	int min_priority;

	if (!order)
		return false;
	if (compaction_made_progress(compact_result))
		(*compaction_retries)++;
	if (compaction_failed(compact_result))
		goto check_priority;
	if (compaction_withdrawn(compact_result))
		return compaction_zonelist_suitable(ac, (int)order, (int)alloc_flags);
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		max_retries /= 4;
	if (*compaction_retries <= max_retries)
		return true;

check_priority:
	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY
							 : MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		*compact_priority = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		return true;
	}
	return false;
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac,
				 unsigned int alloc_flags, bool did_some_progress,
				 int *no_progress_loops)
{
	struct zoneref *z;
	struct zone *zone;

	/* Costly orders make progress without satisfying the request: do not count it. */
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;
	if (*no_progress_loops > MAX_RECLAIM_RETRIES)
		return false;

	/*
	 * Keep retrying while some zone would pass the min watermark with all
	 * its reclaimable pages freed, less a share that grows with every
	 * round without progress.
	 */
	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		unsigned long reclaimable = zone_reclaimable_pages(zone);
		unsigned long available = reclaimable;

		available -= DIV_ROUND_UP((unsigned long)*no_progress_loops * available,
					  MAX_RECLAIM_RETRIES);
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);

		if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), ac_classzone_idx(ac),
					alloc_flags, (long)available)) {
			if (!did_some_progress) {
				unsigned long write_pending =
					zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING);

				/* Reclaim is waiting for write-back: let it finish. */
				if (2 * write_pending > reclaimable) {
					congestion_wait(BLK_RW_ASYNC, HZ / 10);
					return true;
				}
			}
			/* Let the work-queue concurrency control see a worker sleep. */
			if (alloc_task_state() & ALLOC_TASK_WQ_WORKER)
				alloc_task_sleep_one_jiffy();
			return true;
		}
	}
	return false;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
					  const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct oom_control oc = {};
	struct page *page;

	oc.zonelist = ac->zonelist;
	oc.nodemask = ac->nodemask;
	oc.memcg = nullptr;
	oc.gfp_mask = gfp_mask;
	oc.order = (int)order;

	*did_some_progress = 0;

	/* Someone else is killing: give them a moment instead of killing a second task. */
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		alloc_task_sleep_one_jiffy();
		return nullptr;
	}

	/* A concurrent kill may have freed memory: try once more, against the high mark. */
	page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order,
				      ALLOCF_WMARK_HIGH | ALLOCF_CPUSET, ac);
	if (page)
		goto out;

	if (!(gfp_mask & __GFP_NOFAIL)) {
		if (alloc_task_state() & ALLOC_TASK_DUMPCORE)
			goto out;
		if (order > PAGE_ALLOC_COSTLY_ORDER)
			goto out;
		if (ac->high_zoneidx < ZONE_NORMAL)
			goto out;
		/* Storage is suspended: killing cannot free anything that I/O would. */
		if ((gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS))
			goto out;
		if (gfp_mask & __GFP_THISNODE)
			goto out;
	}

	if (out_of_memory(&oc) || WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
		*did_some_progress = 1;
		if (gfp_mask & __GFP_NOFAIL) {
			page = get_page_from_freelist(gfp_mask, order,
						      ALLOCF_IGNORE_WMARK | ALLOCF_CPUSET, ac);
			if (!page)
				page = get_page_from_freelist(gfp_mask, order, ALLOCF_IGNORE_WMARK, ac);
		}
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	bool can_direct_reclaim = (gfp_mask & __GFP_DIRECT_RECLAIM) != 0;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress = 0;
	enum compact_priority compact_priority;
	enum compact_result compact_result = COMPACT_SKIPPED;
	int compaction_retries;
	int no_progress_loops;
	unsigned long alloc_start = jiffies;
	unsigned long stall_timeout = 10 * HZ;
	unsigned int cpuset_mems_cookie;

	if (order >= MAX_ORDER) {
		WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
		return nullptr;
	}

	/* An urgent request that may sleep is a contradiction: it is treated as one that sleeps. */
	if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
			 (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
		gfp_mask &= ~__GFP_ATOMIC;

	compact_priority = DEF_COMPACT_PRIORITY;
	no_progress_loops = 0;
	compaction_retries = 0;

retry_cpuset:
	cpuset_mems_cookie = read_mems_allowed_begin();
	alloc_flags = gfp_to_alloc_flags(gfp_mask);

	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->high_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;

	if (gfp_mask & __GFP_KSWAPD_RECLAIM)
		wake_all_kswapds(order, ac);

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	/* Costly orders: compaction is cheaper than reclaim, try it first. */
	if (can_direct_reclaim && order > PAGE_ALLOC_COSTLY_ORDER &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac,
						    INIT_COMPACT_PRIORITY, &compact_result);
		if (page)
			goto got_pg;
		if (gfp_mask & __GFP_NORETRY) {
			if (compact_result == COMPACT_DEFERRED)
				goto nopage;
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

retry:
	/* Keep the reclaim threads working while we loop. */
	if (gfp_mask & __GFP_KSWAPD_RECLAIM)
		wake_all_kswapds(order, ac);

	if (gfp_pfmemalloc_allowed(gfp_mask))
		alloc_flags = ALLOCF_IGNORE_WMARK;

	/* Unconstrained requests start over from the local node. */
	if (!(alloc_flags & ALLOCF_CPUSET) || (alloc_flags & ALLOCF_IGNORE_WMARK)) {
		ac->zonelist = node_zonelist(numa_node_id(), gfp_mask);
		ac->preferred_zoneref =
			first_zones_zonelist(ac->zonelist, ac->high_zoneidx, ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	if (!can_direct_reclaim) {
		WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL);
		goto nopage;
	}

	/* Reclaim itself allocating: recursing into reclaim would not help. */
	if (alloc_task_state() & ALLOC_TASK_MEMALLOC) {
		if (WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL))
			goto retry;
		goto nopage;
	}

	if ((alloc_task_state() & ALLOC_TASK_OOM_VICTIM) && !(gfp_mask & __GFP_NOFAIL))
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					    &compact_result);
	if (page)
		goto got_pg;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	if (order > PAGE_ALLOC_COSTLY_ORDER && !(gfp_mask & __GFP_REPEAT))
		goto nopage;

	if (time_after(jiffies, alloc_start + stall_timeout)) {
		warn_alloc(gfp_mask, "page allocation stalls for %ums, order:%u",
			   jiffies_to_msecs(jiffies - alloc_start), order);
		stall_timeout += 10 * HZ;
	}

	if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;

	if (did_some_progress > 0 &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
				 &compaction_retries))
		goto retry;

	if (read_mems_allowed_retry(cpuset_mems_cookie))
		goto retry_cpuset;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		goto got_pg;

	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	/* A cpuset change during the allocation may have made us fail: start over. */
	if (read_mems_allowed_retry(cpuset_mems_cookie))
		goto retry_cpuset;
	warn_alloc(gfp_mask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

/* ---------------------------------------------------------------------------
 * Watermarks, reserves and their settings
 */

void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat;
	unsigned long reserve_pages = 0;

	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			long max = 0;

			/* The largest reserve this zone keeps against any higher zone. */
			for (int j = i; j < MAX_NR_ZONES; j++)
				if (zone->lowmem_reserve[j] > max)
					max = zone->lowmem_reserve[j];
			max += (long)high_wmark_pages(zone);
			if ((unsigned long)max > zone->managed_pages)
				max = (long)zone->managed_pages;
			pgdat->totalreserve_pages += (unsigned long)max;
			reserve_pages += (unsigned long)max;
		}
	}
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = pgdat->node_zones + j;
			unsigned long managed_pages = zone->managed_pages;
			int idx = j;

			zone->lowmem_reserve[j] = 0;
			while (idx) {
				struct zone *lower_zone;

				idx--;
				if (sysctl_lowmem_reserve_ratio[idx] < 1)
					sysctl_lowmem_reserve_ratio[idx] = 1;
				lower_zone = pgdat->node_zones + idx;
				lower_zone->lowmem_reserve[j] =
					(long)(managed_pages / (unsigned long)sysctl_lowmem_reserve_ratio[idx]);
				managed_pages += lower_zone->managed_pages;
			}
		}
	}
	calculate_totalreserve_pages();
}

static void __setup_per_zone_wmarks(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;

	for_each_zone(zone)
		lowmem_pages += zone->managed_pages;

	for_each_zone(zone) {
		u64 tmp;

		SpinLock guard(zone->lock);
		/* Each zone's share of min_free_kbytes, by its size. */
		tmp = lowmem_pages ? (u64)pages_min * zone->managed_pages / lowmem_pages : 0;
		zone->watermark[WMARK_MIN] = tmp;

		/* The gap to low and high: a quarter of min, or the scale factor of the zone. */
		u64 scaled = (zone->managed_pages / 10000) * (u64)watermark_scale_factor +
			     ((zone->managed_pages % 10000) * (u64)watermark_scale_factor) / 10000;
		tmp = max(tmp >> 2, scaled);
		zone->watermark[WMARK_LOW] = zone->watermark[WMARK_MIN] + tmp;
		zone->watermark[WMARK_HIGH] = zone->watermark[WMARK_MIN] + tmp * 2;
	}
	calculate_totalreserve_pages();
}

void setup_per_zone_wmarks(void)
{
	MutexGuard guard(zonelists_mutex);
	__setup_per_zone_wmarks();
}

/* Sets each node's @field to @ratio percent of its zones' managed pages. */
static void setup_node_pages_ratio(unsigned long pglist_data::*field, int ratio)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->*field = 0;
	for_each_zone(zone)
		zone->zone_pgdat->*field += (zone->managed_pages * (unsigned long)ratio) / 100;
}

void setup_min_unmapped_ratio(void)
{
	setup_node_pages_ratio(&pglist_data::min_unmapped_pages, sysctl_min_unmapped_ratio);
}

void setup_min_slab_ratio(void)
{
	setup_node_pages_ratio(&pglist_data::min_slab_pages, sysctl_min_slab_ratio);
}

int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);

	/*
	 * A write stores the value before it records it as the user's: between
	 * the two, a recomputation would overwrite it and have it recorded as
	 * the user's own.
	 */
	{
		MutexGuard guard(min_free_kbytes_lock);

		if (new_min_free_kbytes > user_min_free_kbytes)
			min_free_kbytes = clamp(new_min_free_kbytes, 128, 65536);
		else
			pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
				new_min_free_kbytes, user_min_free_kbytes);
	}
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	return 0;
}
core_initcall(init_per_zone_wmark_min);

namespace {

/* When a watermark sysctl recomputes what depends on it after parsing. */
enum class Recompute { after_write, after_parse, always };

/* Parse with the table's range check, then recompute as asked. */
int parse_and_recompute(struct ctl_table *table, int write, void *buffer, size_t *length,
			loff_t *ppos, Recompute when, void (*recompute)(void))
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (when == Recompute::always || (!rc && (write || when == Recompute::after_parse)))
		recompute();
	return rc;
}

} // namespace

int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void *buffer,
				   size_t *length, loff_t *ppos)
{
	int rc;

	{
		MutexGuard guard(min_free_kbytes_lock);

		rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
		if (!rc && write)
			user_min_free_kbytes = min_free_kbytes;
	}
	if (!rc && write)
		setup_per_zone_wmarks();
	return rc;
}

int watermark_scale_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					  size_t *length, loff_t *ppos)
{
	return parse_and_recompute(table, write, buffer, length, ppos, Recompute::after_write,
				   setup_per_zone_wmarks);
}

int sysctl_min_unmapped_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					     size_t *length, loff_t *ppos)
{
	return parse_and_recompute(table, write, buffer, length, ppos, Recompute::after_parse,
				   setup_min_unmapped_ratio);
}

int sysctl_min_slab_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					 size_t *length, loff_t *ppos)
{
	return parse_and_recompute(table, write, buffer, length, ppos, Recompute::after_parse,
				   setup_min_slab_ratio);
}

/* Every call recomputes, reads included. */
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					size_t *length, loff_t *ppos)
{
	return parse_and_recompute(table, write, buffer, length, ppos, Recompute::always,
				   setup_per_zone_lowmem_reserve);
}

/* ---------------------------------------------------------------------------
 * Per-CPU page set sizing
 */

int zone_batchsize(struct zone *zone)
{
	/* About a quarter of a megabyte per batch at most, a thousandth of the zone. */
	unsigned long batch = zone->managed_pages / 1024;

	if (batch * PAGE_SIZE > 512 * 1024)
		batch = (512 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		return 0;
	/* One less than a power of two keeps batches from aliasing in the cache. */
	return (int)((1UL << __fls(batch + batch / 2)) - 1);
}

/* Readers take no lock: never let them see a batch above the high mark. */
static void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
	AtomicRef(pcp->batch).store(1, MemoryOrder::Release);
	AtomicRef(pcp->high).store((int)high, MemoryOrder::Release);
	AtomicRef(pcp->batch).store((int)batch, MemoryOrder::Release);
}

static void pageset_set_batch(struct per_cpu_pageset *p, unsigned long batch)
{
	pageset_update(&p->pcp, 6 * batch, max(1UL, batch));
}

static void pageset_set_high(struct per_cpu_pageset *p, unsigned long high)
{
	unsigned long batch = max(1UL, high / 4);

	if ((high / 4) > (PAGE_SHIFT * 8))
		batch = PAGE_SHIFT * 8;
	pageset_update(&p->pcp, high, batch);
}

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp)
{
	if (percpu_pagelist_fraction)
		pageset_set_high(pcp, zone->managed_pages / (unsigned long)percpu_pagelist_fraction);
	else
		pageset_set_batch(pcp, (unsigned long)zone_batchsize(zone));
}

static void pageset_init(struct per_cpu_pageset *p)
{
	memset(p, 0, sizeof(*p));
	for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
		INIT_LIST_HEAD(&p->pcp.lists[mt]);
}

void setup_zone_pageset(struct zone *zone)
{
	struct per_cpu_pageset *sets = alloc_percpu(struct per_cpu_pageset);
	int cpu;

	/* Without memory the zone keeps the boot set: slower, but it works. */
	if (!sets) {
		pr_warn("%s: no per-CPU page lists for zone %s\n", __func__, zone->name);
		return;
	}
	/*
	 * Sized and published under the lock of every high and batch change:
	 * a fraction written meanwhile re-sizes only zones that already have
	 * their own sets, and a refused one is in the setting while it is
	 * checked, so a zone sized outside the lock (memory hot-add) could
	 * keep either for good.
	 */
	MutexGuard guard(pcp_batch_high_lock);
	for_each_possible_cpu(cpu) {
		struct per_cpu_pageset *p = per_cpu_ptr(sets, cpu);

		pageset_init(p);
		pageset_set_high_and_batch(zone, p);
	}
	zone->pageset = sets;
}

void setup_per_cpu_pageset(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_populated_zone(zone)
		setup_zone_pageset(zone);
	for_each_online_pgdat(pgdat)
		pgdat->per_cpu_nodestats = alloc_percpu(struct per_cpu_nodestat);
}

/*
 * Re-sizes the zone's sets on every possible CPU (pcp_batch_high_lock
 * held). A zone still on the shared boot set keeps its high 0 and batch 1:
 * those lists serve every zone on that set, so a page left on them would
 * go to a request for another zone.
 */
static void zone_set_high_and_batch(struct zone *zone)
{
	int cpu;

	if (zone->pageset == &boot_pageset)
		return;
	for_each_possible_cpu(cpu)
		pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
}

void zone_pcp_update(struct zone *zone)
{
	MutexGuard guard(pcp_batch_high_lock);
	zone_set_high_and_batch(zone);
}

void zone_pcp_reset(struct zone *zone)
{
	local_lock(pa_lock);
	if (zone->pageset != &boot_pageset) {
		int cpu;

		for_each_online_cpu(cpu)
			drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
		free_percpu(zone->pageset);
		zone->pageset = &boot_pageset;
	}
	local_unlock(pa_lock);
}

int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					    size_t *length, loff_t *ppos)
{
	struct zone *zone;
	int old_percpu_pagelist_fraction;
	int ret;

	MutexGuard guard(pcp_batch_high_lock);
	old_percpu_pagelist_fraction = percpu_pagelist_fraction;

	ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (!write || ret < 0)
		return ret;

	/* Lists smaller than an eighth of the zone would thrash the buddy lists. */
	if (percpu_pagelist_fraction && percpu_pagelist_fraction < MIN_PERCPU_PAGELIST_FRACTION) {
		percpu_pagelist_fraction = old_percpu_pagelist_fraction;
		return -EINVAL;
	}

	if (percpu_pagelist_fraction == old_percpu_pagelist_fraction)
		return ret;

	for_each_populated_zone(zone)
		zone_set_high_and_batch(zone);
	return ret;
}

static struct notifier_block page_alloc_cpu_nb = {};

void page_alloc_init(void)
{
	page_alloc_cpu_nb.notifier_call = page_alloc_cpu_notify;
	register_cpu_notifier(&page_alloc_cpu_nb);
	local_irq_lock_init(pa_lock);
}
