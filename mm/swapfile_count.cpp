/*
 * Swap slot reference counts: one byte per slot in the area's swap_map,
 * with higher digits of large counts in continuation pages (one list per
 * page of swap_map, linked through the map page's lru), and the decisions
 * built on them: reusing a swap-cache page for a write, and freeing a slot
 * with its cached page.
 */
#include <varno/memcontrol.h>
#include "swap_internal.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/highmem.h>
#include <varno/ksm.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/vmalloc.h>
#include <varno/page_services.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

using namespace swap_internal;

namespace {

/*
 * Slots whose last user went while their swap-cache page was locked, or
 * before their page was inserted: a page still being read in (by a fault or
 * its readahead) when an exit or the OOM reaper tears the mappings down.
 * Such a page holds its slot, and the slot its group's swap charge, until
 * something takes it out of the swap cache; a page read ahead was never
 * charged, so it is on no group's list and the group's own reclaim never
 * finds it. A work item waits for each page's lock and takes the page out.
 * When the table is full the page is left to reclaim.
 */
constexpr unsigned int DEFERRED_DROPS = 256;
DEFINE_SPINLOCK(deferred_drop_lock);
swp_entry_t deferred_drops[DEFERRED_DROPS];
unsigned int nr_deferred_drops;

void drop_deferred_swap_caches(struct work_struct *)
{
	for (;;) {
		swp_entry_t entry;
		{
			SpinLock guard(deferred_drop_lock);
			if (!nr_deferred_drops)
				return;
			entry = deferred_drops[--nr_deferred_drops];
		}
		struct page *page = find_get_page(swap_address_space(entry), swp_offset(entry));
		if (!page)
			continue;
		lock_page(page);
		/* Still the slot's page, and the same test as when the slot was freed. */
		if (PageSwapCache(page) && page_private(page) == entry.val &&
		    (!page_mapped(page) || mem_cgroup_swap_full(page)))
			try_to_free_swap(page);
		unlock_page(page);
		put_page(page);
	}
}

constinit DECLARE_WORK(deferred_drop_work, drop_deferred_swap_caches);

constexpr unsigned char COUNT_MASK = (unsigned char)~SWAP_COUNT_CONTINUED;

struct page *map_page_of(struct swap_info_struct *si, unsigned long offset)
{
	return vmalloc_to_page(si->swap_map + offset);
}

/* The continuation page after page on head's list, or NULL at its end. */
struct page *next_cont(struct page *head, struct page *page)
{
	struct list_head *next = page->lru.next;
	return next == &head->lru ? nullptr : list_entry(next, struct page, lru);
}
struct page *prev_cont(struct page *head, struct page *page)
{
	struct list_head *prev = page->lru.prev;
	return prev == &head->lru ? nullptr : list_entry(prev, struct page, lru);
}

unsigned char *digit(struct page *page, unsigned long k)
{
	return static_cast<unsigned char *>(page_address(page)) + k;
}

/*
 * Adds (count is SWAP_COUNT_MAX, with or without SWAP_COUNT_CONTINUED) or
 * removes (count is SWAP_COUNT_CONTINUED) one reference in the higher
 * digits of the slot's count.
 */
bool swap_count_continued(struct swap_info_struct *si, unsigned long offset, unsigned char count)
{
	struct page *head = map_page_of(si, offset);
	if (page_private(head) != SWP_CONTINUED) {
		BUG_ON(count & SWAP_COUNT_CONTINUED);
		return false;
	}
	const unsigned long k = offset & ~PAGE_MASK;
	struct page *page = list_entry(head->lru.next, struct page, lru);
	unsigned char *map = digit(page, k);

	if (count == SWAP_COUNT_MAX) {
		/* The first carry: digit 1 becomes 1. */
		*map = 0;
		*map = 1;
		return true;
	}

	if (count == (SWAP_COUNT_MAX | SWAP_COUNT_CONTINUED)) {
		while (*map == (SWAP_CONT_DIGIT_MAX | SWAP_COUNT_CONTINUED)) {
			page = next_cont(head, page);
			BUG_ON(!page);
			map = digit(page, k);
		}
		if (*map == SWAP_CONT_DIGIT_MAX) {
			page = next_cont(head, page);
			if (!page)
				return false;
			map = digit(page, k);
			*map = 0;
		}
		*map += 1;
		while ((page = prev_cont(head, page)) != nullptr) {
			map = digit(page, k);
			*map = SWAP_COUNT_CONTINUED;
		}
		return true;
	}

	BUG_ON(count != SWAP_COUNT_CONTINUED);
	while (*map == SWAP_COUNT_CONTINUED) {
		page = next_cont(head, page);
		BUG_ON(!page);
		map = digit(page, k);
	}
	BUG_ON(*map == 0);
	*map -= 1;
	if (*map == 0)
		count = 0;
	bool stepped = false;
	while ((page = prev_cont(head, page)) != nullptr) {
		map = digit(page, k);
		*map = (unsigned char)(SWAP_CONT_DIGIT_MAX | count);
		count = SWAP_COUNT_CONTINUED;
		stepped = true;
	}
	return stepped || count == SWAP_COUNT_CONTINUED;
}

int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
	if (non_swap_entry(entry))
		return -EINVAL;
	const unsigned long type = swp_type(entry);
	if (type >= nr_swapfiles) {
		pr_err("swap_dup: %s%08lx\n", "Bad swap file entry ", entry.val);
		return -EINVAL;
	}
	struct swap_info_struct *p = swap_info[type];
	const unsigned long offset = swp_offset(entry);
	int err = 0;

	spin_lock(&p->lock);
	/*
	 * A swapon that took the entry again sets max before the map is
	 * there (it comes with the enabling): an entry left from the entry's
	 * earlier area, met by a swap-in meanwhile, names no slot yet.
	 */
	unsigned char *const map = p->swap_map;
	if (unlikely(offset >= p->max || !map)) {
		spin_unlock(&p->lock);
		return -EINVAL;
	}
	unsigned char count = map[offset];
	if (unlikely(swap_count(count) == SWAP_SLOT_BAD)) {
		spin_unlock(&p->lock);
		return -ENOENT;
	}
	unsigned char has_cache = count & SWAP_CACHE_BIT;
	count &= (unsigned char)~SWAP_CACHE_BIT;

	if (usage == SWAP_CACHE_BIT) {
		if (!has_cache && count)
			has_cache = SWAP_CACHE_BIT;
		else if (has_cache)
			err = -EEXIST;
		else
			err = -ENOENT;
	} else if (count || has_cache) {
		if ((count & COUNT_MASK) < SWAP_COUNT_MAX)
			count = (unsigned char)(count + usage);
		else if ((count & COUNT_MASK) > SWAP_COUNT_MAX)
			err = -EINVAL;
		else if (swap_count_continued(p, offset, count))
			count = SWAP_COUNT_CONTINUED;
		else
			err = -ENOMEM;
	} else {
		err = -ENOENT;
	}
	map[offset] = (unsigned char)(count | has_cache);
	spin_unlock(&p->lock);
	return err;
}

} // namespace

void swap_internal::defer_swap_cache_drop(swp_entry_t entry)
{
	{
		SpinLock guard(deferred_drop_lock);
		if (nr_deferred_drops == DEFERRED_DROPS)
			return;
		deferred_drops[nr_deferred_drops++] = entry;
	}
	schedule_work(&deferred_drop_work);
}

extern "C" {

struct swap_info_struct *swap_info_get(swp_entry_t entry)
{
	const char *why;

	if (!entry.val)
		return nullptr;
	const unsigned long type = swp_type(entry);
	if (type >= nr_swapfiles) {
		why = "Bad swap file entry ";
		goto bad;
	}
	{
		struct swap_info_struct *p = swap_info[type];
		if (!(p->flags & SWP_USED)) {
			why = "Unused swap file entry ";
			goto bad;
		}
		const unsigned long offset = swp_offset(entry);
		if (offset >= p->max) {
			why = "Bad swap offset entry ";
			goto bad;
		}
		if (!p->swap_map[offset]) {
			why = "Unused swap offset entry ";
			goto bad;
		}
		spin_lock(&p->lock);
		return p;
	}
bad:
	pr_err("swap_free: %s%08lx\n", why, entry.val);
	return nullptr;
}

unsigned char swap_entry_free(struct swap_info_struct *p, swp_entry_t entry, unsigned char usage)
{
	const unsigned long offset = swp_offset(entry);
	unsigned char count = p->swap_map[offset];
	unsigned char has_cache = count & SWAP_CACHE_BIT;
	count &= (unsigned char)~SWAP_CACHE_BIT;

	/*
	 * The reference to drop is not there (the slot was freed twice, or
	 * the cache bit dropped twice): a count of 0 taken down by one would
	 * read as a shmem slot that is never freed. The byte stays as it is.
	 */
	if (usage == SWAP_CACHE_BIT ? !has_cache : !count) {
		pr_err("swap_free: %s%08lx\n", "Unused swap offset entry ", entry.val);
		return (unsigned char)(count | has_cache);
	}
	if (usage == SWAP_CACHE_BIT) {
		has_cache = 0;
	} else if (count == SWAP_SLOT_SHMEM) {
		count = 0;
	} else if ((count & COUNT_MASK) <= SWAP_COUNT_MAX) {
		if (count == SWAP_COUNT_CONTINUED) {
			if (swap_count_continued(p, offset, count))
				count = SWAP_COUNT_MAX | SWAP_COUNT_CONTINUED;
			else
				count = SWAP_COUNT_MAX;
		} else {
			count--;
		}
	}
	unsigned char usage_left = (unsigned char)(count | has_cache);
	p->swap_map[offset] = usage_left;
	if (!usage_left)
		slot_released(p, offset);
	return usage_left;
}

int swap_duplicate(swp_entry_t entry)
{
	int err = 0;

	while (!err && __swap_duplicate(entry, 1) == -ENOMEM)
		err = add_swap_count_continuation(entry, GFP_ATOMIC);
	return err;
}

int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, SWAP_CACHE_BIT); }

int swap_shmem_alloc(swp_entry_t entry) { return __swap_duplicate(entry, SWAP_SLOT_SHMEM); }

void swap_free(swp_entry_t entry)
{
	struct swap_info_struct *p = swap_info_get(entry);
	if (p) {
		swap_entry_free(p, entry, 1);
		spin_unlock(&p->lock);
	}
}

void swapcache_free(swp_entry_t entry)
{
	struct swap_info_struct *p = swap_info_get(entry);
	if (p) {
		swap_entry_free(p, entry, SWAP_CACHE_BIT);
		spin_unlock(&p->lock);
	}
}

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	struct page *page = alloc_page(gfp_mask | __GFP_HIGHMEM);
	struct swap_info_struct *si = swap_info_get(entry);

	if (!si) {
		/* Freed meanwhile, or the area is going: nothing to continue. */
		if (page)
			__free_page(page);
		return 0;
	}
	const unsigned long offset = swp_offset(entry);
	unsigned char count = swap_count(si->swap_map[offset]);
	if ((count & COUNT_MASK) != SWAP_COUNT_MAX) {
		/* Another task changed the count first. */
		goto outer;
	}
	if (!page) {
		spin_unlock(&si->lock);
		return -ENOMEM;
	}
	{
		struct page *head = map_page_of(si, offset);
		const unsigned long k = offset & ~PAGE_MASK;

		if (!page_private(head)) {
			BUG_ON(count & SWAP_COUNT_CONTINUED);
			INIT_LIST_HEAD(&head->lru);
			set_page_private(head, SWP_CONTINUED);
			si->flags |= SWP_CONTINUED;
		}
		struct page *list_page;
		list_for_each_entry(list_page, &head->lru, lru) {
			/* The digits so far have room: no new page needed. */
			if (!(count & SWAP_COUNT_CONTINUED))
				goto outer;
			count = *digit(list_page, k);
			if ((count & COUNT_MASK) != SWAP_CONT_DIGIT_MAX)
				goto outer;
		}
		list_add_tail(&page->lru, &head->lru);
		page = nullptr;
	}
outer:
	spin_unlock(&si->lock);
	if (page)
		__free_page(page);
	return 0;
}

void free_swap_count_continuations(struct swap_info_struct *si)
{
	for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
		struct page *head = map_page_of(si, offset);
		if (page_private(head)) {
			struct page *page, *next;
			list_for_each_entry_safe(page, next, &head->lru, lru) {
				list_del(&page->lru);
				__free_page(page);
			}
			set_page_private(head, 0);
		}
	}
}

int page_swapcount(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	struct swap_info_struct *p = swap_info_get(entry);
	int count = 0;

	if (p) {
		count = swap_count(p->swap_map[swp_offset(entry)]);
		spin_unlock(&p->lock);
	}
	return count;
}

int swp_swapcount(swp_entry_t entry)
{
	struct swap_info_struct *p = swap_info_get(entry);
	if (!p)
		return 0;
	const unsigned long offset = swp_offset(entry);
	unsigned char count = swap_count(p->swap_map[offset]);
	if (!(count & SWAP_COUNT_CONTINUED)) {
		spin_unlock(&p->lock);
		return count;
	}
	int total = count & COUNT_MASK;
	int n = SWAP_COUNT_MAX + 1;
	struct page *head = map_page_of(p, offset);
	const unsigned long k = offset & ~PAGE_MASK;
	struct page *page;
	list_for_each_entry(page, &head->lru, lru) {
		unsigned char d = *digit(page, k);
		total += (d & COUNT_MASK) * n;
		n *= SWAP_CONT_DIGIT_MAX + 1;
		if (!(d & SWAP_COUNT_CONTINUED))
			break;
	}
	spin_unlock(&p->lock);
	return total;
}

bool reuse_swap_page(struct page *page, int *total_mapcount)
{
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	/* A merged page is never written in place, however few map it: its stable-tree place is by contents. */
	if (PageKsm(page))
		return false;
	int count = page_mapcount(page);
	if (total_mapcount)
		*total_mapcount = count;
	if (count > 1)
		return false;
	if (!PageSwapCache(page))
		return count <= 1;
	count += page_swapcount(page);
	if (count != 1)
		return count <= 1;
	if (!PageWriteback(page)) {
		delete_from_swap_cache(page);
		SetPageDirty(page);
		return true;
	}
	/* Being written: a device that needs stable pages must not see it change. */
	return !(page_swap_info(page)->flags & SWP_STABLE_WRITES);
}

int try_to_free_swap(struct page *page)
{
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	if (!PageSwapCache(page))
		return 0;
	if (PageWriteback(page))
		return 0;
	if (page_swapcount(page))
		return 0;
	if (pm_suspended_storage())
		return 0;
	delete_from_swap_cache(page);
	/* Its only copy is in memory now. */
	SetPageDirty(page);
	return 1;
}

int free_swap_and_cache(swp_entry_t entry)
{
	struct page *page = nullptr;
	bool locked_elsewhere = false;

	if (non_swap_entry(entry))
		return 1;
	struct swap_info_struct *p = swap_info_get(entry);
	if (!p)
		return 0;
	/* A refused free leaves the byte as it was: the cache page is not this call's to drop. */
	const unsigned char before = p->swap_map[swp_offset(entry)];
	const unsigned char left = swap_entry_free(p, entry, 1);
	if (left == SWAP_CACHE_BIT && left != before) {
		page = find_get_page(swap_address_space(entry), swp_offset(entry));
		if (page && !trylock_page(page)) {
			put_page(page);
			page = nullptr;
			locked_elsewhere = true;
		}
	}
	spin_unlock(&p->lock);
	if (locked_elsewhere)
		defer_swap_cache_drop(entry);
	if (page) {
		if (PageSwapCache(page) && !PageWriteback(page) && (!page_mapped(page) || mem_cgroup_swap_full(page))) {
			delete_from_swap_cache(page);
			SetPageDirty(page);
		}
		unlock_page(page);
		put_page(page);
	}
	return 1;
}

} // extern "C"
