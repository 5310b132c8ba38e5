/*
 * Reading a page-cache slot without tree_lock, shared by the lookups of
 * filemap.cpp and the fault-around walk of filemap_fault.cpp; and the
 * in-line forms of the page cache's small steps that its other files share.
 */
#pragma once
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/cpuset.h>
#include <varno/gfp.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/wait_bit.h>

/* What one read of a slot found. */
enum class SlotRead {
	EMPTY,		/* nothing there */
	RETRY,		/* the tree was reshaped under the reader: find the slot again */
	EXCEPTIONAL,	/* a shadow or swap entry, handed back without a reference */
	PAGE,		/* a page, with a reference, that the slot still holds */
};

/*
 * Takes a reference on the page found in a slot unless it is being freed;
 * false when the slot must be read again.
 */
static __always_inline bool page_cache_get_speculative(struct page *page)
{
	struct page *head = compound_head(page);

	if (!page_ref_add_unless(head, 1, 0))
		return false;
	/* Split or freed and reused meanwhile: the reference is on the wrong page. */
	if (unlikely(head != compound_head(page))) {
		put_page(head);
		return false;
	}
	return true;
}

/*
 * Reads *slot under rcu_read_lock() into *pagep. A page being freed, or
 * moved or replaced after the read, is read again from the same slot: the
 * tree leaves an emptied or retired slot empty or holding a retry entry.
 */
static __always_inline SlotRead page_cache_read_slot(void **slot, struct page **pagep)
{
	for (;;) {
		struct page *page = static_cast<struct page *>(radix_tree_deref_slot(slot));

		*pagep = page;
		if (unlikely(!page))
			return SlotRead::EMPTY;
		if (radix_tree_exception(page))
			return radix_tree_deref_retry(page) ? SlotRead::RETRY : SlotRead::EXCEPTIONAL;
		if (!page_cache_get_speculative(page))
			continue;
		if (unlikely(page != READ_ONCE(*slot))) {
			put_page(page);
			continue;
		}
		return SlotRead::PAGE;
	}
}

/*
 * Where find_get_entry and find_lock_entry meet: a page with a reference, a
 * shadow or swap entry as it is, or NULL. In line in find_get_entry and in
 * the plain lookups (find_get_page) of pagecache_get_page and the read path.
 */
static __always_inline struct page *page_cache_lookup_entry(struct address_space *mapping, pgoff_t offset)
{
	struct page *page;

	rcu_read_lock();
	for (;;) {
		page = nullptr;
		void **pagep = radix_tree_lookup_slot(&mapping->page_tree, offset);
		if (!pagep || page_cache_read_slot(pagep, &page) != SlotRead::RETRY)
			break;
	}
	rcu_read_unlock();
	return page;
}

/* pagecache_get_page without flags: the page with a reference, or NULL (a shadow entry counts as missing). */
static __always_inline struct page *page_cache_lookup_page(struct address_space *mapping, pgoff_t offset)
{
	struct page *page = page_cache_lookup_entry(mapping, offset);

	return radix_tree_exceptional_entry(page) ? nullptr : page;
}

/* __page_cache_alloc, in line in the readahead's allocation of each page of a window. */
static __always_inline struct page *page_cache_alloc_inline(gfp_t gfp)
{
	if (cpuset_do_page_mem_spread()) {
		struct page *page;
		unsigned int cpuset_mems_cookie;

		do {
			cpuset_mems_cookie = read_mems_allowed_begin();
			int n = cpuset_mem_spread_node();
			page = __alloc_pages_node(n, gfp, 0);
		} while (!page && read_mems_allowed_retry(cpuset_mems_cookie));
		return page;
	}
	return alloc_pages(gfp, 0);
}

/*
 * Pages to write, or for a direct-access mapping its entries: its data sits
 * in device memory behind them, and its writepages flushes what they map.
 */
static __always_inline bool mapping_has_work(struct address_space *mapping)
{
	if (mapping->host && (mapping->host->i_flags & S_DAX))
		return mapping->nrexceptional != 0;
	return mapping->nrpages != 0;
}

/* An asynchronous write error is marked on the mapping, to be reported once. */
static __always_inline bool mapping_error_marked(struct address_space *mapping)
{
	return READ_ONCE(mapping->flags) & ((1UL << AS_EIO) | (1UL << AS_ENOSPC));
}

/* The scheduler's shared bit-wait heads (kernel/sched/wakeup.cpp). */
extern "C" wait_queue_head_t bit_wait_table[256];

/*
 * The bit-wait queue of a head page, bit 0: bit_waitqueue's choice, made in
 * line (the top 8 bits of the product of the address shifted left by 6 and
 * the multiplier).
 */
static __always_inline wait_queue_head_t *head_page_queue(struct page *head)
{
	const unsigned long key = (unsigned long)head << 6;
	return &bit_wait_table[(key * 0x61c8864680b583ebUL) >> (64 - 8)];
}

/*
 * Wakes the waiters for bit of a page whose queue is wq. The queue is looked
 * at without its lock (the caller ordered its bit change before): nearly
 * always nobody waits, and an empty queue is left without a call.
 */
static __always_inline void wake_page_queue(wait_queue_head_t *wq, struct page *page, int bit)
{
	if (unlikely(waitqueue_active(wq)))
		__wake_up_bit(wq, &page->flags, bit);
}

/* unlock_page of a page known to be a head page, in line. */
static __always_inline void unlock_head_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	clear_bit_unlock(PG_locked, &page->flags);
	/* The bit must be seen clear before the queue is looked at without its lock. */
	smp_mb();
	/* The queue of the head page, already at hand. */
	wake_page_queue(head_page_queue(page), page, PG_locked);
}

/* unlock_page, in line where a page's lock ends a short hold or a read. */
static __always_inline void unlock_page_inline(struct page *page)
{
	unlock_head_page(compound_head(page));
}
