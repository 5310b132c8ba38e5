/*
 * The LRU lists' front door: pages reach their node's LRU lists through
 * small per-processor batches (so the node's lru_lock is taken once per
 * batch), are activated, deactivated and rotated the same way, and leave
 * the lists when their last reference goes.
 */
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/locallock.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mm_space.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include <varno/memremap.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <varno/trace_events_pagemap.h>

DEFINE_TRACE(mm_lru_insertion);
DEFINE_TRACE(mm_lru_activate);
#include "lru_add_inline.h"

/* log2 of the pages read around a swapped-in page. */
int page_cluster;

DEFINE_LOCAL_IRQ_LOCK(swapvec_lock);
DEFINE_PER_CPU(struct pagevec, lru_add_pvec);

namespace {

DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_deactivate_file_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);

DEFINE_LOCAL_IRQ_LOCK(rotate_lock);

/* How long release_pages holds one node's LRU lock. */
constexpr int LRU_LOCK_BATCH = 32;

/* Dropped when the page leaves the LRU for good; the caller holds no LRU lock. */
void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		struct pglist_data *pgdat = page_pgdat(page);

		SpinLockIrqSave guard(pgdat->lru_lock);
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
		VM_BUG_ON_PAGE(!PageLRU(page), page);
		__ClearPageLRU(page);
		del_page_from_lru_list(page, lruvec, page_off_lru(page));
	}
	mem_cgroup_uncharge(page);
}

void __put_single_page(struct page *page)
{
	__page_cache_release(page);
	free_hot_cold_page(page, false);
}

void __put_compound_page(struct page *page)
{
	/* A hugetlb page never sat on an LRU list; its destructor knows its pool. */
	if (!PageHuge(page))
		__page_cache_release(page);
	compound_page_dtor *dtor = get_compound_page_dtor(page);
	if (dtor)
		dtor(page);
	else
		free_compound_page(page);
}

using move_fn_t = void (*)(struct page *page, struct lruvec *lruvec, void *arg);

/* Applies move_fn to each page under its node's LRU lock, then drops the batch's references. */
void pagevec_lru_move_fn(struct pagevec *pvec, move_fn_t move_fn, void *arg)
{
	struct pglist_data *pgdat = nullptr;
	unsigned long flags = 0;

	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		struct pglist_data *pagepgdat = page_pgdat(page);

		if (pagepgdat != pgdat) {
			if (pgdat)
				spin_unlock_irqrestore(&pgdat->lru_lock, flags);
			pgdat = pagepgdat;
			spin_lock_irqsave(&pgdat->lru_lock, flags);
		}
		move_fn(page, mem_cgroup_page_lruvec(page, pgdat), arg);
	}
	if (pgdat)
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);
	release_pages(pvec->pages, (int)pvec->nr, pvec->cold);
	pagevec_reinit(pvec);
}

void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated)
{
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;

	reclaim_stat->recent_scanned[file]++;
	if (rotated)
		reclaim_stat->recent_rotated[file]++;
}

/*
 * The list-size counters of a run of pages added to the same list of the
 * same zone: moved once for the run, still under the LRU lock the pages were
 * added under, instead of twice per page.
 */
struct lru_size_run {
	struct lruvec *lruvec = nullptr;
	enum lru_list lru = LRU_INACTIVE_ANON;
	enum zone_type zid = (enum zone_type)0;
	int nr_pages = 0;

	void flush()
	{
		if (nr_pages)
			update_lru_size(lruvec, lru, zid, nr_pages);
		nr_pages = 0;
	}
	void add(struct lruvec *v, enum lru_list l, enum zone_type z, int nr)
	{
		if (nr_pages && (v != lruvec || l != lru || z != zid))
			flush();
		lruvec = v;
		lru = l;
		zid = z;
		nr_pages += nr;
	}
};

/* The add move of one page; its list sizes go to the batch's run. */
void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, lru_size_run &run)
{
	/* The flags read once for the list, its statistics and the check. */
	const unsigned long flags = READ_ONCE(page->flags);
	const int file = !(flags & (1UL << PG_swapbacked));
	const int active = (flags >> PG_active) & 1;
	const enum lru_list lru = lru_of_page_flags(flags);

	/* Its zone and whether it heads a compound page are fixed while it is held: from the same read. */
	const enum zone_type zid = (enum zone_type)((flags >> ZONES_PGSHIFT) & ZONES_MASK);
	const int nr_pages = (flags & (1UL << PG_head)) ? 1 << page[1].compound_order : 1;

	VM_BUG_ON_PAGE(flags & (1UL << PG_lru), page);
	SetPageLRU(page);
	run.add(lruvec, lru, zid, nr_pages);
	__list_add_inline(&page->lru, &lruvec->lists[lru], lruvec->lists[lru].next);
	update_page_reclaim_stat(lruvec, file, active);
	trace_mm_lru_insertion(page, lru);
}

void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	int *pgmoved = static_cast<int *>(arg);

	if (PageLRU(page) && !PageUnevictable(page)) {
		del_page_from_lru_list(page, lruvec, page_lru(page));
		ClearPageActive(page);
		add_page_to_lru_list_tail(page, lruvec, page_lru(page));
		(*pgmoved)++;
	}
}

void pagevec_move_tail(struct pagevec *pvec)
{
	int pgmoved = 0;

	pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
	__count_vm_events(PGROTATED, pgmoved);
}

void __activate_page(struct page *page, struct lruvec *lruvec, void *arg)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		const int file = page_is_file_cache(page);
		const enum lru_list lru = page_lru_base_type(page);

		del_page_from_lru_list(page, lruvec, lru);
		SetPageActive(page);
		add_page_to_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
		trace_mm_lru_activate(page);
		__count_vm_event(PGACTIVATE);
		update_page_reclaim_stat(lruvec, file, 1);
	}
}

void lru_deactivate_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	if (PageLRU(page) && PageActive(page) && !PageUnevictable(page)) {
		const int file = page_is_file_cache(page);
		const enum lru_list lru = page_lru_base_type(page);

		del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
		ClearPageActive(page);
		ClearPageReferenced(page);
		add_page_to_lru_list(page, lruvec, lru);
		__count_vm_event(PGDEACTIVATE);
		update_page_reclaim_stat(lruvec, file, 0);
	}
}

/*
 * A file page that invalidation could not drop goes to the inactive list:
 * a dirty or writeback one to its head, marked for reclaim (its writeback's
 * end rotates it to the tail); a clean one straight to the tail, where
 * reclaim finds it first.
 */
void lru_deactivate_file_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
		return;

	const int active = PageActive(page);
	const int file = page_is_file_cache(page);
	const enum lru_list lru = page_lru_base_type(page);

	del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + active));
	ClearPageActive(page);
	ClearPageReferenced(page);
	add_page_to_lru_list(page, lruvec, lru);

	if (PageWriteback(page) || PageDirty(page)) {
		SetPageReclaim(page);
	} else {
		list_move_tail(&page->lru, &lruvec->lists[lru]);
		__count_vm_event(PGROTATED);
	}
	if (active)
		__count_vm_event(PGDEACTIVATE);
	update_page_reclaim_stat(lruvec, file, 0);
}

/* The page is still in this processor's add batch: mark it to be added active. */
void __lru_cache_activate_page(struct page *page)
{
	local_lock(swapvec_lock);
	struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
	for (long i = (long)pagevec_count(pvec) - 1; i >= 0; i--) {
		if (pvec->pages[i] == page) {
			SetPageActive(page);
			break;
		}
	}
	local_unlock(swapvec_lock);
}

bool cpu_has_queued(int cpu)
{
	return pagevec_count(&per_cpu(lru_add_pvec, cpu)) || pagevec_count(&per_cpu(lru_rotate_pvecs, cpu)) ||
	       pagevec_count(&per_cpu(lru_deactivate_file_pvecs, cpu)) ||
	       pagevec_count(&per_cpu(lru_deactivate_pvecs, cpu)) || pagevec_count(&per_cpu(activate_page_pvecs, cpu));
}

DEFINE_MUTEX(lru_drain_all_lock);

} // namespace

extern "C" {

void __put_page(struct page *page)
{
	if (unlikely(PageCompound(page)))
		__put_compound_page(page);
	else
		__put_single_page(page);
}
EXPORT_SYMBOL(__put_page);

void put_page(struct page *page)
{
	put_page_inline(page);
}
EXPORT_SYMBOL(put_page);

/*
 * pagevec_lru_move_fn() with __pagevec_lru_add_fn(), written out: the move
 * is a direct call, and the list sizes move once per run (lru_size_run).
 */
void __pagevec_lru_add(struct pagevec *pvec)
{
	struct pglist_data *pgdat = nullptr;
	unsigned long flags = 0;
	lru_size_run run;
	/* Read once: nothing changes the batch while it is added. */
	const unsigned nr = pagevec_count(pvec);

	for (unsigned i = 0; i < nr; i++) {
		struct page *page = pvec->pages[i];
		struct pglist_data *pagepgdat = page_pgdat(page);

		if (pagepgdat != pgdat) {
			if (pgdat) {
				run.flush();
				spin_unlock_irqrestore(&pgdat->lru_lock, flags);
			}
			pgdat = pagepgdat;
			spin_lock_irqsave(&pgdat->lru_lock, flags);
		}
		__pagevec_lru_add_fn(page, mem_cgroup_page_lruvec(page, pgdat), run);
	}
	if (pgdat) {
		run.flush();
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);
	}
	release_pages(pvec->pages, (int)pvec->nr, pvec->cold);
	pagevec_reinit(pvec);
}

void lru_cache_add(struct page *page)
{
	lru_cache_add_inline(page);
}

void lru_cache_add_anon(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}

void lru_cache_add_file(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}

void add_page_to_unevictable_list(struct page *page)
{
	struct pglist_data *pgdat = page_pgdat(page);

	SpinLockIrqSave guard(pgdat->lru_lock);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
	ClearPageActive(page);
	SetPageUnevictable(page);
	SetPageLRU(page);
	add_page_to_lru_list(page, lruvec, LRU_UNEVICTABLE);
}

/*
 * A page newly mapped into vma: active on its list, unless the area is
 * locked in memory (and nothing else about it is special), when it goes
 * straight to the unevictable list, counted as mlocked.
 */
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma)
{
	lru_cache_add_active_or_unevictable_inline(page, vma);
}

/* The new page of an area locked in memory: mlocked, on the unevictable list. */
void lru_cache_add_mlocked(struct page *page)
{
	if (!TestSetPageMlocked(page)) {
		mod_zone_page_state(page_zone(page), NR_MLOCK, lru_nr_pages(page));
		count_vm_event(UNEVICTABLE_PGMLOCKED);
	}
	add_page_to_unevictable_list(page);
}

void activate_page(struct page *page)
{
	page = compound_head(page);
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		local_lock(swapvec_lock);
		struct pagevec *pvec = this_cpu_ptr(&activate_page_pvecs);
		get_page(page);
		if (!pagevec_add(pvec, page) || PageCompound(page))
			pagevec_lru_move_fn(pvec, __activate_page, nullptr);
		local_unlock(swapvec_lock);
	}
}

/*
 * The first access marks an inactive page referenced; the second activates
 * it (through the batch, or in the add batch it still sits in).
 */
/* The second access of an inactive page: out of line, off the first access's path. */
static noinline void activate_accessed_page(struct page *page)
{
	if (PageLRU(page))
		activate_page(page);
	else
		__lru_cache_activate_page(page);
	ClearPageReferenced(page);
	if (page_is_file_cache(page))
		workingset_activation(page);
}

void mark_page_accessed(struct page *page)
{
	page = compound_head(page);
	if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
		activate_accessed_page(page);
	} else if (!PageReferenced(page)) {
		SetPageReferenced(page);
	}
}
EXPORT_SYMBOL(mark_page_accessed);

void deactivate_file_page(struct page *page)
{
	if (PageUnevictable(page))
		return;
	if (likely(get_page_unless_zero(page))) {
		local_lock(swapvec_lock);
		struct pagevec *pvec = this_cpu_ptr(&lru_deactivate_file_pvecs);
		if (!pagevec_add(pvec, page) || PageCompound(page))
			pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);
		local_unlock(swapvec_lock);
	}
}

void deactivate_page(struct page *page)
{
	if (PageLRU(page) && PageActive(page) && !PageUnevictable(page)) {
		local_lock(swapvec_lock);
		struct pagevec *pvec = this_cpu_ptr(&lru_deactivate_pvecs);
		get_page(page);
		if (!pagevec_add(pvec, page) || PageCompound(page))
			pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
		local_unlock(swapvec_lock);
	}
}

/* Writeback ended on a page marked for reclaim: to the inactive tail, where reclaim looks first. */
void rotate_reclaimable_page(struct page *page)
{
	if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) &&
	    PageLRU(page)) {
		unsigned long flags;

		get_page(page);
		local_lock_irqsave(rotate_lock, flags);
		struct pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
		if (!pagevec_add(pvec, page) || PageCompound(page))
			pagevec_move_tail(pvec);
		local_unlock_irqrestore(rotate_lock, flags);
	}
}

/* Drains cpu's five batches; the caller holds that processor's swapvec_lock. */
void lru_add_drain_cpu(int cpu)
{
	struct pagevec *pvec = &per_cpu(lru_add_pvec, cpu);

	if (pagevec_count(pvec))
		__pagevec_lru_add(pvec);

	pvec = &per_cpu(lru_rotate_pvecs, cpu);
	if (pagevec_count(pvec)) {
		unsigned long flags;

		local_lock_irqsave_on(rotate_lock, flags, cpu);
		pagevec_move_tail(pvec);
		local_unlock_irqrestore_on(rotate_lock, flags, cpu);
	}

	pvec = &per_cpu(lru_deactivate_file_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);

	pvec = &per_cpu(lru_deactivate_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);

	pvec = &per_cpu(activate_page_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

void lru_add_drain(void)
{
	local_lock(swapvec_lock);
	lru_add_drain_cpu(smp_processor_id());
	local_unlock(swapvec_lock);
}

/* Drains every online processor with anything queued, from here (no work items). */
void lru_add_drain_all(void)
{
	int cpu;

	MutexGuard guard(lru_drain_all_lock);
	get_online_cpus();
	for_each_online_cpu(cpu) {
		if (!cpu_has_queued(cpu))
			continue;
		local_lock_on(swapvec_lock, cpu);
		lru_add_drain_cpu(cpu);
		local_unlock_on(swapvec_lock, cpu);
	}
	put_online_cpus();
}

/*
 * Drops a reference on each page; those reaching zero leave their LRU list
 * (one node lock held for at most a run of 32) and are freed together. A
 * device page goes through put_page's path, which also drops its page map.
 */
void release_pages(struct page **pages, int nr, bool cold)
{
	LIST_HEAD(pages_to_free);
	struct pglist_data *locked_pgdat = nullptr;
	unsigned long flags = 0;
	int lock_batch = 0;

	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];

		if (locked_pgdat && ++lock_batch == LRU_LOCK_BATCH) {
			spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
			locked_pgdat = nullptr;
		}

		page = compound_head(page);
		/*
		 * A device page also holds its device's page map: put_page's
		 * path drops both. Rare, so out of the lock and the batch.
		 */
		if (unlikely(is_zone_device_page(page))) {
			if (locked_pgdat) {
				spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				locked_pgdat = nullptr;
			}
			put_page_inline(page);
			continue;
		}
		if (!put_page_testzero(page))
			continue;

		if (PageCompound(page)) {
			if (locked_pgdat) {
				spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				locked_pgdat = nullptr;
			}
			__put_compound_page(page);
			continue;
		}

		if (PageLRU(page)) {
			struct pglist_data *pgdat = page_pgdat(page);

			if (pgdat != locked_pgdat) {
				if (locked_pgdat)
					spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				lock_batch = 0;
				locked_pgdat = pgdat;
				spin_lock_irqsave(&locked_pgdat->lru_lock, flags);
			}
			struct lruvec *lruvec = mem_cgroup_page_lruvec(page, locked_pgdat);
			VM_BUG_ON_PAGE(!PageLRU(page), page);
			__ClearPageLRU(page);
			del_page_from_lru_list(page, lruvec, page_off_lru(page));
		}

		__ClearPageActive(page);
		list_add(&page->lru, &pages_to_free);
	}
	if (locked_pgdat)
		spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);

	mem_cgroup_uncharge_list(&pages_to_free);
	free_hot_cold_page_list(&pages_to_free, cold);
}
EXPORT_SYMBOL(release_pages);

void __pagevec_release(struct pagevec *pvec)
{
	lru_add_drain();
	release_pages(pvec->pages, (int)pagevec_count(pvec), pvec->cold);
	pagevec_reinit(pvec);
}
EXPORT_SYMBOL(__pagevec_release);

void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_entry(pages->prev, struct page, lru);
		list_del(&victim->lru);
		put_page(victim);
	}
}

unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start, unsigned nr_pages)
{
	pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index, int tag,
			    unsigned nr_pages)
{
	pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				unsigned nr_entries, pgoff_t *indices)
{
	pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
	return pagevec_count(pvec);
}

/* Drops the exceptional entries of a batch (they hold no reference), keeping the pages' order. */
void pagevec_remove_exceptionals(struct pagevec *pvec)
{
	unsigned j = 0;

	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		if (!radix_tree_exceptional_entry(page))
			pvec->pages[j++] = page;
	}
	pvec->nr = j;
}

/*
 * Kernel-memory segments of exactly one page each: their pages, with a
 * reference. Stops (with a warning) at the first segment of another length.
 */
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages)
{
	int seg;

	for (seg = 0; seg < nr_segs; seg++) {
		if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
			return seg;
		pages[seg] = virt_to_page(kiov[seg].iov_base);
		get_page(pages[seg]);
	}
	return seg;
}

int get_kernel_page(unsigned long start, int write, struct page **pages)
{
	const struct kvec kiov = { (void *)start, PAGE_SIZE };

	return get_kernel_pages(&kiov, 1, write, pages);
}

/*
 * Start-up: the swap-in cluster for this much memory. (The swap cache's
 * own spaces come with swap areas.)
 */
void swap_setup(void)
{
	swapper_spaces_init();
	const unsigned long megs = totalram_pages >> (20 - PAGE_SHIFT);

	page_cluster = megs < 16 ? 2 : 3;
}

} // extern "C"
