/*
 * Page migration: the contents and identity of an in-use page move to
 * another physical page. Its page-table entries are replaced by migration
 * entries while it moves (a faulting task waits on the old page's lock),
 * its page-cache or swap-cache slot is switched with the old page's count
 * frozen, the data and state flags are copied, and the entries are then
 * pointed at the new page.
 */
#include <varno/memcontrol.h>
#include <varno/migrate.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/buffer_head.h>
#include <varno/compaction.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/hugetlb.h>
#include <varno/hwpoison.h>
#include <varno/kernel.h>
#include <varno/ksm.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mman.h>
#include <varno/mmdebug.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <asm/current.h>
#include "memory_internal.h"
#include <varno/trace_events_compaction.h>

DEFINE_TRACE(mm_migrate_pages);

namespace {

/* The task may write pages to swap (set for the duration of a migration). */
constexpr unsigned int PF_SWAPWRITE = PF_WRITE_CONGESTED;
/* Unmapping for migration leaves migration entries and ignores mlock and recent use. */
constexpr enum ttu_flags TTU_FOR_MIGRATION = (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
constexpr int MIGRATE_PASSES = 10;
/* Passes before which a locked page is skipped rather than waited for. */
constexpr int FORCE_FROM_PASS = 3;
/* Above this many subpages a huge page is copied by frame number, not by pointer step. */
constexpr unsigned long COPY_BY_PFN_ABOVE = 1024;
/* The one huge-page size that migrates: 2 MiB. */
constexpr unsigned int MOVABLE_HUGE_ORDER = PMD_SHIFT - PAGE_SHIFT;

bool page_is_ksm(struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM;
}

bool page_has_private_data(struct page *page)
{
	return PagePrivate(page) || PagePrivate2(page);
}

long pages_of(struct page *page)
{
	return 1L << compound_order(page);
}

void mod_isolated(struct page *page, long delta)
{
	mod_node_page_state(page_pgdat(page),
			    (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), delta);
}

void release_target(struct page *newpage, free_page_t put_new_page, unsigned long priv)
{
	if (put_new_page)
		put_new_page(newpage, priv);
	else
		put_page(newpage);
}

/* Returns a non-LRU movable page to its owner (if it still has it) and drops the isolation reference. */
void return_movable_page(struct page *page)
{
	lock_page(page);
	if (PageMovable(page))
		putback_movable_page(page);
	else
		__ClearPageIsolated(page);
	unlock_page(page);
	put_page(page);
}

bool is_migration_pte(pte_t pte)
{
	return !pte_none(pte) && !pte_present(pte) && is_migration_entry(pte_to_swp_entry(pte));
}

struct page *migration_entry_target(swp_entry_t entry)
{
	return pfn_to_page(swp_offset(entry));
}

/* One mapping of new: a migration entry for old becomes a real entry for new. */
int remove_migration_pte(struct page *newpage, struct vm_area_struct *vma, unsigned long addr, void *old)
{
	struct mm_struct *mm = vma->vm_mm;
	const bool huge = page_is_hugetlb(newpage);
	spinlock_t *ptl;
	pte_t *ptep = page_entry_of(newpage, mm, addr, &ptl);

	if (!ptep)
		return SWAP_AGAIN;
	/* Manual: a mapped pte table is released with pte_unmap_unlock. */
	spin_lock(ptl);
	const pte_t orig = *ptep;
	if (!is_migration_pte(orig))
		goto unlock;
	{
		const swp_entry_t entry = pte_to_swp_entry(orig);
		if (migration_entry_target(entry) != (struct page *)old)
			goto unlock;

		get_page(newpage);
		pte_t pte = pte_mkold(mk_pte(newpage, vma->vm_page_prot));
		if (pte_swp_soft_dirty(orig))
			pte = pte_mksoft_dirty(pte);
		if (swp_type(entry) == SWP_MIGRATION_WRITE && (vma->vm_flags & VM_WRITE))
			pte = pte_mkwrite(pte);
		if (huge) {
			pte = make_huge_pte(vma, newpage, pte_write(pte));
			set_huge_pte_at(mm, addr, ptep, pte);
			if (PageAnon(newpage))
				hugepage_add_anon_rmap(newpage, vma, addr);
			else
				page_dup_rmap(newpage, true);
		} else {
			set_pte_at(mm, addr, ptep, pte);
			if (PageAnon(newpage))
				page_add_anon_rmap(newpage, vma, addr, false);
			else
				page_add_file_rmap(newpage, false);
		}
		if ((vma->vm_flags & VM_LOCKED) && !huge)
			mlock_vma_page(newpage);
	}
unlock:
	if (huge)
		spin_unlock(ptl);
	else
		pte_unmap_unlock(ptep, ptl);
	return SWAP_AGAIN;
}

/*
 * A page-cache page of a mapping without its own migratepage: a dirty page
 * is written out first (only a fully synchronous migration may), a clean
 * one loses its private data and moves like any other.
 */
int writeout(struct address_space *mapping, struct page *page)
{
	if (!mapping->a_ops->writepage)
		return -EINVAL;
	if (!clear_page_dirty_for_io(page))
		return -EAGAIN; /* someone else cleaned it */

	/* The page is written while mapped again: its users need not wait for the write. */
	remove_migration_ptes(page, page, false);

	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.for_reclaim = 1;
	const int rc = mapping->a_ops->writepage(page, &wbc);
	if (rc != AOP_WRITEPAGE_ACTIVATE)
		lock_page(page); /* writepage unlocked it */
	return rc < 0 ? -EIO : -EAGAIN;
}

int fallback_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
			  enum migrate_mode mode)
{
	if (PageDirty(page)) {
		if (mode != MIGRATE_SYNC)
			return -EBUSY;
		return writeout(mapping, page);
	}
	if (page_has_private_data(page) && !try_to_release_page(page, GFP_KERNEL))
		return -EAGAIN;
	return migrate_page(mapping, newpage, page, mode);
}

int move_to_new_page(struct page *newpage, struct page *page, enum migrate_mode mode)
{
	struct address_space *mapping = page_mapping(page);
	int rc;

	if (likely(!__PageMovable(page))) {
		if (!mapping)
			rc = migrate_page(nullptr, newpage, page, mode);
		else if (mapping->a_ops && mapping->a_ops->migratepage)
			rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
		else
			rc = fallback_migrate_page(mapping, newpage, page, mode);
	} else {
		/* The owner released the page while it was isolated: nothing to move. */
		if (!PageMovable(page)) {
			__ClearPageIsolated(page);
			return 0;
		}
		rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
		WARN_ON_ONCE(rc == 0 && !PageIsolated(page));
	}

	if (rc == 0) {
		if (__PageMovable(page))
			__ClearPageIsolated(page);
		/* Anonymous and movable pages keep their mapping word until they are freed. */
		if (!((unsigned long)page->mapping & PAGE_MAPPING_FLAGS))
			page->mapping = nullptr;
	}
	return rc;
}

int __unmap_and_move(struct page *page, struct page *newpage, bool force, enum migrate_mode mode)
{
	int rc = -EAGAIN;
	bool page_was_mapped = false;
	struct anon_vma *anon_vma = nullptr;
	const bool is_lru = !__PageMovable(page);

	if (!trylock_page(page)) {
		if (!force || mode == MIGRATE_ASYNC)
			goto out;
		/* Reclaim may hold the lock of a page we would wait for: never wait from there. */
		if (current->flags & PF_MEMALLOC)
			goto out;
		lock_page(page);
	}

	if (PageWriteback(page)) {
		if (mode != MIGRATE_SYNC) {
			rc = -EBUSY;
			goto out_unlock;
		}
		if (!force)
			goto out_unlock;
		wait_on_page_writeback(page);
	}

	/* The anon_vma must outlive the unmapping so that the entries can be found again. */
	if (PageAnon(page) && !page_is_ksm(page))
		anon_vma = page_get_anon_vma(page);

	if (unlikely(!trylock_page(newpage)))
		goto out_unlock;

	if (unlikely(!is_lru)) {
		rc = move_to_new_page(newpage, page, mode);
		goto out_unlock_both;
	}

	if (!page->mapping) {
		/* Truncated meanwhile: only buffers are left; free them and retry later. */
		if (page_has_private_data(page)) {
			try_to_free_buffers(page);
			goto out_unlock_both;
		}
	} else if (page_mapped(page)) {
		try_to_unmap(page, TTU_FOR_MIGRATION);
		page_was_mapped = true;
	}

	if (!page_mapped(page))
		rc = move_to_new_page(newpage, page, mode);

	if (page_was_mapped)
		remove_migration_ptes(page, rc == 0 ? newpage : page, false);

out_unlock_both:
	unlock_page(newpage);
out_unlock:
	if (anon_vma)
		put_anon_vma(anon_vma);
	unlock_page(page);
out:
	/*
	 * Hand the new page over by what the old page was, not by the new
	 * page's state: once unlocked, its owner may already have taken a
	 * non-LRU new page back and cleared its mark, and a page whose owner
	 * released it before the move leaves the new page unused and unmarked.
	 * Neither belongs on an LRU list; the owner holds its own reference.
	 */
	if (rc == 0) {
		if (unlikely(!is_lru))
			put_page(newpage);
		else
			putback_lru_page(newpage);
	}
	return rc;
}

void record_result(int *result, int rc, struct page *newpage)
{
	if (result)
		*result = rc ? rc : page_to_nid(newpage);
}

int unmap_and_move(new_page_t get_new_page, free_page_t put_new_page, unsigned long priv, struct page *page,
		   bool force, enum migrate_mode mode, int reason)
{
	int *result = nullptr;
	int rc = 0;

	struct page *newpage = get_new_page(page, priv, &result);
	if (!newpage)
		return -ENOMEM;

	if (page_count(page) == 1) {
		/* Only the isolation holds it: it was freed meanwhile. */
		ClearPageActive(page);
		ClearPageUnevictable(page);
		if (unlikely(__PageMovable(page))) {
			lock_page(page);
			if (!PageMovable(page))
				__ClearPageIsolated(page);
			unlock_page(page);
		}
		release_target(newpage, put_new_page, priv);
		goto out;
	}

	rc = __unmap_and_move(page, newpage, force, mode);

out:
	if (rc != -EAGAIN) {
		list_del(&page->lru);
		if (likely(!__PageMovable(page)))
			mod_isolated(page, -pages_of(page));
	}

	if (rc == 0) {
		/* Retired before it is freed: once free it could be handed out unmarked. */
		if (reason == MR_MEMORY_FAILURE && !TestSetPageHWPoison(page))
			atomic_long_add(1, &num_poisoned_pages);
		put_page(page);
	} else {
		if (rc != -EAGAIN) {
			if (likely(!__PageMovable(page)))
				putback_lru_page(page);
			else
				return_movable_page(page);
		}
		release_target(newpage, put_new_page, priv);
	}
	record_result(result, rc, newpage);
	return rc;
}

int unmap_and_move_huge_page(new_page_t get_new_page, free_page_t put_new_page, unsigned long priv,
			     struct page *hpage, bool force, enum migrate_mode mode, int reason)
{
	int *result = nullptr;
	int rc = -EAGAIN;
	bool page_was_mapped = false;
	struct anon_vma *anon_vma = nullptr;

	/* Only 2 MiB pages can be moved. */
	if (compound_order(hpage) != MOVABLE_HUGE_ORDER) {
		putback_active_hugepage(hpage);
		return -ENOSYS;
	}

	struct page *new_hpage = get_new_page(hpage, priv, &result);
	if (!new_hpage)
		return -ENOMEM;

	if (!trylock_page(hpage)) {
		if (!force || mode != MIGRATE_SYNC)
			goto out;
		lock_page(hpage);
	}
	if (PageAnon(hpage))
		anon_vma = page_get_anon_vma(hpage);
	if (unlikely(!trylock_page(new_hpage)))
		goto put_anon;

	if (page_mapped(hpage)) {
		try_to_unmap(hpage, TTU_FOR_MIGRATION);
		page_was_mapped = true;
	}
	if (!page_mapped(hpage))
		rc = move_to_new_page(new_hpage, hpage, mode);
	if (page_was_mapped)
		remove_migration_ptes(hpage, rc == 0 ? new_hpage : hpage, false);

	unlock_page(new_hpage);
put_anon:
	if (anon_vma)
		put_anon_vma(anon_vma);
	unlock_page(hpage);
out:
	/*
	 * Moved away for a memory error: retired before the pool gets it
	 * back, where the allocation would hand it out again.
	 */
	if (rc == 0 && reason == MR_MEMORY_FAILURE) {
		for (unsigned long i = 0; i < (1UL << compound_order(hpage)); i++)
			SetPageHWPoison(hpage + i);
	}
	if (rc != -EAGAIN)
		putback_active_hugepage(hpage);
	if (rc == 0)
		putback_active_hugepage(new_hpage);
	else if (put_new_page)
		put_new_page(new_hpage, priv);
	else
		putback_active_hugepage(new_hpage);
	record_result(result, rc, new_hpage);
	return rc;
}

} // namespace

extern "C" {

int migrate_prep(void)
{
	lru_add_drain_all();
	return 0;
}

int migrate_prep_local(void)
{
	lru_add_drain();
	return 0;
}

bool pmd_trans_migrating(pmd_t pmd)
{
	return PageLocked(pmd_page(pmd));
}

void putback_movable_page(struct page *page)
{
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	VM_BUG_ON_PAGE(!PageMovable(page), page);
	VM_BUG_ON_PAGE(!PageIsolated(page), page);

	struct address_space *mapping = page_mapping(page);
	mapping->a_ops->putback_page(page);
	__ClearPageIsolated(page);
}

void putback_movable_pages(struct list_head *l)
{
	struct page *page, *page2;

	list_for_each_entry_safe(page, page2, l, lru) {
		if (unlikely(PageHuge(page))) {
			putback_active_hugepage(page);
			continue;
		}
		list_del(&page->lru);
		if (unlikely(__PageMovable(page))) {
			VM_BUG_ON_PAGE(!PageIsolated(page), page);
			return_movable_page(page);
		} else {
			mod_isolated(page, -pages_of(page));
			putback_lru_page(page);
		}
	}
}

bool isolate_movable_page(struct page *page, isolate_mode_t mode)
{
	/* A page being freed is left alone. */
	if (unlikely(!get_page_unless_zero(page)))
		return false;

	if (unlikely(!__PageMovable(page)))
		goto out_putpage;
	/* The lock keeps the owner from releasing the page meanwhile; never wait for it here. */
	if (unlikely(!trylock_page(page)))
		goto out_putpage;
	if (!PageMovable(page) || PageIsolated(page))
		goto out_no_isolated;
	{
		struct address_space *mapping = page_mapping(page);
		if (!mapping->a_ops->isolate_page(page, (int)mode))
			goto out_no_isolated;
	}
	/* The owner must leave this flag to migration. */
	WARN_ON_ONCE(PageIsolated(page));
	__SetPageIsolated(page);
	unlock_page(page);
	return true;

out_no_isolated:
	unlock_page(page);
out_putpage:
	put_page(page);
	return false;
}

int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
			      struct buffer_head *head, enum migrate_mode mode, int extra_count)
{
	int expected_count = 1 + extra_count;

	if (!mapping) {
		if (PageSwapCache(page)) {
			/*
			 * The swap cache keeps its pages in a slot table of its own
			 * rather than a tree: the slot holds one reference.
			 */
			expected_count += 1;
			if (page_count(page) != expected_count)
				return -EAGAIN;
			if (!page_ref_freeze(page, expected_count))
				return -EAGAIN;
			get_page(newpage); /* the slot's reference */
			if (swap_cache_replace_page(page, newpage)) {
				page_ref_unfreeze(page, expected_count);
				put_page(newpage);
				return -EAGAIN;
			}
			newpage->index = page->index;
			newpage->mapping = page->mapping;
			if (PageSwapBacked(page))
				__SetPageSwapBacked(newpage);
			SetPageSwapCache(newpage);
			set_page_private(newpage, page_private(page));
			if (PageDirty(page)) {
				ClearPageDirty(page);
				SetPageDirty(newpage);
			}
			page_ref_unfreeze(page, expected_count - 1);
			/* The cache counts its pages per node: the count follows the page. */
			if (page_zone(newpage) != page_zone(page)) {
				mod_node_page_state(page_pgdat(page), NR_FILE_PAGES, -1);
				mod_node_page_state(page_pgdat(newpage), NR_FILE_PAGES, 1);
			}
			return 0;
		}
		/* An anonymous page outside the swap cache: only the isolation may hold it. */
		if (page_count(page) != expected_count)
			return -EAGAIN;
		newpage->index = page->index;
		newpage->mapping = page->mapping;
		if (PageSwapBacked(page))
			__SetPageSwapBacked(newpage);
		return 0;
	}

	struct zone *oldzone = page_zone(page);
	struct zone *newzone = page_zone(newpage);
	bool dirty;

	spin_lock(&mapping->tree_lock);
	void **pslot = radix_tree_lookup_slot(&mapping->page_tree, page_index(page));
	expected_count += 1 + (page_has_private_data(page) ? 1 : 0);
	if (!pslot || page_count(page) != expected_count || radix_tree_deref_slot(pslot) != page) {
		spin_unlock(&mapping->tree_lock);
		return -EAGAIN;
	}
	/* Lock-free page-cache lookups see a zero count and retry until the slot is switched. */
	if (!page_ref_freeze(page, expected_count)) {
		spin_unlock(&mapping->tree_lock);
		return -EAGAIN;
	}
	/*
	 * With the count frozen no lookup through the page can take a buffer
	 * reference, and one taken earlier shows here: a buffer someone holds
	 * (its data may be written through a pointer kept into this page) or
	 * one still to be written out keeps the page where it is. The
	 * asynchronous move must not wait for a buffer lock, so it try-locks
	 * them all now; the others lock them once the page has moved.
	 */
	if (head && (page_buffers_held(head) ||
		     (mode == MIGRATE_ASYNC && !buffer_migrate_lock_buffers(head, mode)))) {
		page_ref_unfreeze(page, expected_count);
		spin_unlock(&mapping->tree_lock);
		return -EAGAIN;
	}

	/* From here nothing can fail. */
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	if (PageSwapBacked(page))
		__SetPageSwapBacked(newpage);
	get_page(newpage); /* the cache's reference */

	dirty = PageDirty(page);
	if (dirty) {
		ClearPageDirty(page);
		SetPageDirty(newpage);
	}
	radix_tree_replace_slot(pslot, newpage);
	/* The old page drops the cache's reference: the isolation's stays. */
	page_ref_unfreeze(page, expected_count - 1);
	spin_unlock(&mapping->tree_lock);

	if (newzone != oldzone) {
		mod_node_page_state(oldzone->zone_pgdat, NR_FILE_PAGES, -1);
		mod_node_page_state(newzone->zone_pgdat, NR_FILE_PAGES, 1);
		if (PageSwapBacked(page) && !PageSwapCache(page)) {
			mod_node_page_state(oldzone->zone_pgdat, NR_SHMEM, -1);
			mod_node_page_state(newzone->zone_pgdat, NR_SHMEM, 1);
		}
		if (dirty && mapping_cap_account_dirty(mapping)) {
			mod_node_page_state(oldzone->zone_pgdat, NR_FILE_DIRTY, -1);
			mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -1);
			mod_node_page_state(newzone->zone_pgdat, NR_FILE_DIRTY, 1);
			mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, 1);
		}
	}
	return 0;
}

int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page)
{
	SpinLock guard(mapping->tree_lock);
	void **pslot = radix_tree_lookup_slot(&mapping->page_tree, page_index(page));
	const int expected_count = 2 + (page_has_private_data(page) ? 1 : 0);
	if (!pslot || page_count(page) != expected_count || radix_tree_deref_slot(pslot) != page)
		return -EAGAIN;
	if (!page_ref_freeze(page, expected_count))
		return -EAGAIN;
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	get_page(newpage);
	radix_tree_replace_slot(pslot, newpage);
	page_ref_unfreeze(page, expected_count - 1);
	return 0;
}

void migrate_page_copy(struct page *newpage, struct page *page)
{
	const unsigned long nr = (PageHuge(page)) ? (unsigned long)pages_of(page) : 1;

	if (nr > COPY_BY_PFN_ABOVE) {
		const unsigned long dst = page_to_pfn(newpage), src = page_to_pfn(page);
		for (unsigned long i = 0; i < nr; i++)
			copy_page(page_address(pfn_to_page(dst + i)), page_address(pfn_to_page(src + i)));
	} else {
		for (unsigned long i = 0; i < nr; i++)
			copy_page(page_address(newpage + i), page_address(page + i));
	}

	if (PageError(page))
		SetPageError(newpage);
	if (PageReferenced(page))
		SetPageReferenced(newpage);
	if (PageUptodate(page))
		SetPageUptodate(newpage);
	if (TestClearPageActive(page)) {
		VM_BUG_ON_PAGE(PageUnevictable(page), page);
		SetPageActive(newpage);
	} else if (TestClearPageUnevictable(page)) {
		SetPageUnevictable(newpage);
	}
	if (PageChecked(page))
		SetPageChecked(newpage);
	if (PageMappedToDisk(page))
		SetPageMappedToDisk(newpage);
	if (PageDirty(page))
		SetPageDirty(newpage);

	/* NUMA balancing's record of the last accessor moves with the data. */
	const int cpupid = page_cpupid_xchg_last(page, -1);
	page_cpupid_xchg_last(newpage, cpupid);

	/* A merged page's stable node follows it before the old page stops being merged. */
	ksm_migrate_page(newpage, page);
	ClearPageSwapCache(page);
	ClearPagePrivate(page);
	set_page_private(page, 0);

	/* Wake anyone waiting for write-back on the new page. */
	if (PageWriteback(newpage))
		end_page_writeback(newpage);

	/* The copy is charged where the original was; the original keeps its charge until freed. */
	mem_cgroup_migrate(page, newpage);
}

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode mode)
{
	BUG_ON(PageWriteback(page)); /* callers wait for write-back first */

	const int rc = migrate_page_move_mapping(mapping, newpage, page, nullptr, mode, 0);
	if (rc)
		return rc;
	migrate_page_copy(newpage, page);
	return 0;
}


void remove_migration_ptes(struct page *old, struct page *newpage, bool locked)
{
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = remove_migration_pte;
	rwc.arg = old;

	if (locked)
		rmap_walk_locked(newpage, &rwc);
	else
		rmap_walk(newpage, &rwc);
}

void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl)
{
	/* Manual: released with pte_unmap_unlock, before the wait. */
	spin_lock(ptl);
	const pte_t pte = *ptep;
	if (!is_migration_pte(pte))
		goto out;
	{
		struct page *page = migration_entry_target(pte_to_swp_entry(pte));
		/* Freed meanwhile: the fault is retried and finds whatever is there now. */
		if (!get_page_unless_zero(page))
			goto out;
		pte_unmap_unlock(ptep, ptl);
		wait_on_page_locked(page);
		put_page(page);
		return;
	}
out:
	pte_unmap_unlock(ptep, ptl);
}

void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	pte_t *ptep = pte_offset_map(pmd, address);
	__migration_entry_wait(mm, ptep, ptl);
}

void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte)
{
	spinlock_t *ptl = huge_pte_lockptr(hstate_vma(vma), mm, pte);
	__migration_entry_wait(mm, pte, ptl);
}

int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page, unsigned long priv,
		  enum migrate_mode mode, int reason)
{
	int retry = 1;
	int nr_failed = 0;
	int nr_succeeded = 0;
	int rc;
	const bool swapwrite = current->flags & PF_SWAPWRITE;

	if (!swapwrite)
		current->flags |= PF_SWAPWRITE;

	for (int pass = 0; pass < MIGRATE_PASSES && retry; pass++) {
		struct page *page, *page2;

		retry = 0;
		list_for_each_entry_safe(page, page2, from, lru) {
			const bool force = pass >= FORCE_FROM_PASS;
			if (PageHuge(page))
				rc = unmap_and_move_huge_page(get_new_page, put_new_page, priv, page, force, mode, reason);
			else
				rc = unmap_and_move(get_new_page, put_new_page, priv, page, force, mode, reason);

			switch (rc) {
			case -ENOMEM:
				nr_failed++;
				goto out;
			case -EAGAIN:
				retry++;
				break;
			case 0:
				nr_succeeded++;
				break;
			default:
				/* Permanent failure (-EBUSY, -ENOSYS, ...): the page is back where it was. */
				nr_failed++;
				break;
			}
		}
	}
	nr_failed += retry;
	rc = nr_failed;
out:
	if (nr_succeeded)
		count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
	if (nr_failed)
		count_vm_events(PGMIGRATE_FAIL, nr_failed);
	trace_mm_migrate_pages((unsigned long)nr_succeeded, (unsigned long)nr_failed, mode, reason);
	if (!swapwrite)
		current->flags &= ~PF_SWAPWRITE;
	return rc;
}

} // extern "C"
