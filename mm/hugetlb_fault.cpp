/*
 * Faults in huge-page areas: one huge entry per fault, the page found in
 * the file's page cache (shared mappings) or a private anonymous copy,
 * copy-on-write at huge-page granularity.
 *
 * Faults on one huge page are serialised by a fault mutex (per file page
 * for shared mappings, per address space and address for private ones), so
 * two tasks never both allocate a page for the same index.
 *
 * Lock order: fault mutex, page lock, page-table lock. The page-table lock
 * is dropped around every allocation and the entry re-checked afterwards.
 */
#include <varno/hugetlb.h>
#include <varno/migrate.h>
#include <varno/mman.h>
#include <varno/rmap.h>
#include <varno/mm_tables.h>
#include <varno/mmu_notifier.h>
#include <varno/mm_fault.h>
#include <varno/file.h>
#include <varno/pagemap.h>
#include <varno/mutex.h>
#include <varno/ratelimit.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/current.h>

namespace {

struct inode *vma_inode(struct vm_area_struct *vma) { return file_inode(vma->vm_file); }

/* How many entries map the huge page as a whole. */
int page_mapcount_compound(struct page *page)
{
	return atomic_read(compound_mapcount_ptr(page)) + 1;
}

loff_t size_in_huge_pages(struct hstate *h, struct inode *inode)
{
	return inode->i_size >> huge_page_shift(h);
}

/* The page-cache page at idx, locked, with a reference; NULL if none. */
struct page *find_lock_page_at(struct inode *inode, pgoff_t idx)
{
	return find_lock_page(inode->i_mapping, idx);
}

/* The owner copies a page it shares with children after fork: it is taken from them. */
void unmap_ref_private(struct mm_struct *mm, struct vm_area_struct *vma, struct page *page,
		       unsigned long address)
{
	struct hstate *h = hstate_vma(vma);
	struct address_space *mapping = vma->vm_file->f_mapping;

	address &= huge_page_mask(h);
	pgoff_t pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;

	down_write(&mapping->i_mmap_rwsem);
	for (struct vm_area_struct *iter = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); iter;
	     iter = vma_interval_tree_iter_next(iter, pgoff, pgoff)) {
		if (iter == vma)
			continue;
		/* Shared mappings keep the page cache's page; owners keep their reservations. */
		if (iter->vm_flags & VM_MAYSHARE)
			continue;
		if (is_vma_resv_set(iter, HPAGE_RESV_OWNER))
			continue;
		unsigned long iter_addr = iter->vm_start + ((pgoff - iter->vm_pgoff) << PAGE_SHIFT);
		unmap_hugepage_range(iter, iter_addr, iter_addr + huge_page_size(h), page);
	}
	up_write(&mapping->i_mmap_rwsem);
}

int hugetlb_cow(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
		struct page *pagecache_page, spinlock_t *ptl)
{
	struct hstate *h = hstate_vma(vma);
	int ret = 0;
	int outside_reserve = 0;
	pte_t pte = huge_ptep_get(ptep);
	struct page *old_page = pte_page(pte);
	struct page *new_page;
	unsigned long haddr = address & huge_page_mask(h);
	const unsigned long mmun_start = haddr;
	const unsigned long mmun_end = haddr + huge_page_size(h);

retry_avoidcopy:
	/* Mapped once and anonymous: it is ours to write. */
	if (page_mapcount_compound(old_page) == 1 && PageAnon(old_page)) {
		page_move_anon_rmap(old_page, vma);
		pte_t entry = huge_pte_mkwrite(huge_pte_mkdirty(pte));
		if (ptep_set_access_flags(vma, haddr, ptep, pte_mkyoung(entry), 1))
			flush_tlb_page(vma, haddr);
		return 0;
	}

	/*
	 * The owner copying a page it shares with a child: the copy must not
	 * use the reservations of pages not faulted yet.
	 */
	if (is_vma_resv_set(vma, HPAGE_RESV_OWNER) && old_page != pagecache_page)
		outside_reserve = 1;

	get_page(old_page);
	spin_unlock(ptl);
	new_page = alloc_huge_page(vma, haddr, outside_reserve);

	if (IS_ERR(new_page)) {
		if (outside_reserve) {
			put_page(old_page);
			BUG_ON(huge_pte_none(pte));
			unmap_ref_private(mm, vma, old_page, haddr);
			BUG_ON(huge_pte_none(pte));
			spin_lock(ptl);
			ptep = huge_pte_offset(mm, haddr);
			if (likely(ptep && pte_same(huge_ptep_get(ptep), pte)))
				goto retry_avoidcopy;
			/* Changed meanwhile: the next fault sees what it is now. */
			return 0;
		}
		ret = PTR_ERR(new_page) == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
		goto out_release_old;
	}

	if (unlikely(anon_vma_prepare(vma))) {
		ret = VM_FAULT_OOM;
		goto out_release_all;
	}

	copy_user_huge_page(new_page, old_page, address, vma, (unsigned int)pages_per_huge_page(h));
	__SetPageUptodate(new_page);
	set_page_huge_active(new_page);

	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
	spin_lock(ptl);
	ptep = huge_pte_offset(mm, haddr);
	if (likely(ptep && pte_same(huge_ptep_get(ptep), pte))) {
		ClearPagePrivate(new_page);
		huge_ptep_get_and_clear(mm, haddr, ptep);
		flush_tlb_range(vma, mmun_start, mmun_end);
		mmu_notifier_invalidate_range(mm, mmun_start, mmun_end);
		set_huge_pte_at(mm, haddr, ptep, make_huge_pte(vma, new_page, 1));
		page_remove_rmap(old_page, true);
		hugepage_add_new_anon_rmap(new_page, vma, haddr);
		/* The mapping holds new_page's reference now; old_page's goes below. */
		new_page = old_page;
	}
	spin_unlock(ptl);
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
out_release_all:
	restore_reserve_on_error(h, vma, address, new_page);
	put_page(new_page);
out_release_old:
	put_page(old_page);
	spin_lock(ptl);
	return ret;
}

int hugetlb_no_page(struct mm_struct *mm, struct vm_area_struct *vma, struct address_space *mapping,
		    pgoff_t idx, unsigned long address, pte_t *ptep, unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	struct inode *inode = vma_inode(vma);
	int ret = VM_FAULT_SIGBUS;
	int anon_rmap = 0;
	struct page *page;
	spinlock_t *ptl;

	/* The owner took this page back for its copy-on-write: this mapping has none. */
	if (is_vma_resv_set(vma, HPAGE_RESV_UNMAPPED)) {
		pr_warn_ratelimited("PID %d killed due to inadequate hugepage pool\n", current->pid);
		return ret;
	}

retry:
	page = find_lock_page_at(inode, idx);
	if (!page) {
		if ((loff_t)idx >= size_in_huge_pages(h, inode))
			goto out;
		page = alloc_huge_page(vma, address, 0);
		if (IS_ERR(page)) {
			ret = PTR_ERR(page) == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
			goto out;
		}
		clear_huge_page(page, address, (unsigned int)pages_per_huge_page(h));
		__SetPageUptodate(page);
		set_page_huge_active(page);

		if (vma->vm_flags & VM_MAYSHARE) {
			int err = huge_add_to_page_cache(page, mapping, idx);
			if (err) {
				put_page(page);
				if (err == -EEXIST)
					goto retry;
				goto out;
			}
		} else {
			lock_page(page);
			if (unlikely(anon_vma_prepare(vma))) {
				ret = VM_FAULT_OOM;
				goto backout_unlocked;
			}
			anon_rmap = 1;
		}
	} else if (unlikely(PageHWPoison(page))) {
		ret = VM_FAULT_HWPOISON | VM_FAULT_SET_HINDEX(hstate_index(h));
		goto backout_unlocked;
	}

	/* Allocate now what the private write's copy-on-write below needs in the map. */
	if ((flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED)) {
		if (__vma_reservation_common(h, vma, address, VMA_NEEDS_RESV) < 0) {
			ret = VM_FAULT_OOM;
			goto backout_unlocked;
		}
		__vma_reservation_common(h, vma, address, VMA_END_RESV);
	}

	ptl = huge_pte_lockptr(h, mm, ptep);
	/* Manual: handed to hugetlb_cow, which drops and retakes it. */
	spin_lock(ptl);
	if ((loff_t)idx >= size_in_huge_pages(h, inode))
		goto backout;
	ret = 0;
	if (!huge_pte_none(huge_ptep_get(ptep)))
		goto backout;

	if (anon_rmap) {
		ClearPagePrivate(page);
		hugepage_add_new_anon_rmap(page, vma, address);
	} else {
		page_dup_rmap(page, true);
	}
	set_huge_pte_at(mm, address, ptep,
			make_huge_pte(vma, page, (vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_SHARED)));
	hugetlb_count_add((long)pages_per_huge_page(h), mm);
	if ((flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED))
		ret = hugetlb_cow(mm, vma, address, ptep, page, ptl);
	spin_unlock(ptl);
	unlock_page(page);
out:
	return ret;

backout:
	spin_unlock(ptl);
backout_unlocked:
	unlock_page(page);
	restore_reserve_on_error(h, vma, address, page);
	put_page(page);
	goto out;
}

} // namespace

int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		  unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct page *page = nullptr;
	struct page *pagecache_page = nullptr;
	int need_wait_lock = 0;
	int ret = 0;
	pte_t *ptep, entry;
	spinlock_t *ptl;

	address &= huge_page_mask(h);
	ptep = huge_pte_offset(mm, address);
	if (ptep) {
		entry = huge_ptep_get(ptep);
		if (unlikely(is_hugetlb_entry_migration(entry))) {
			/* Sleep until the page has moved; the retried access finds the new entry. */
			migration_entry_wait_huge(vma, mm, ptep);
			return 0;
		}
		if (unlikely(is_hugetlb_entry_hwpoisoned(entry)))
			return VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
	} else {
		ptep = huge_pte_alloc(mm, address, huge_page_size(h));
		if (!ptep)
			return VM_FAULT_OOM;
	}

	pgoff_t idx = linear_hugepage_index(vma, address);
	u32 hash = hugetlb_fault_mutex_hash(h, mm, vma, mapping, idx, address);
	mutex_lock(&hugetlb_fault_mutex_table[hash]);

	entry = huge_ptep_get(ptep);
	if (huge_pte_none(entry)) {
		ret = hugetlb_no_page(mm, vma, mapping, idx, address, ptep, flags);
		goto out_mutex;
	}

	/* A migration or poison entry appeared meanwhile: the next fault handles it. */
	if (!pte_present(entry))
		goto out_mutex;

	if ((flags & FAULT_FLAG_WRITE) && !huge_pte_write(entry)) {
		if (__vma_reservation_common(h, vma, address, VMA_NEEDS_RESV) < 0) {
			ret = VM_FAULT_OOM;
			goto out_mutex;
		}
		__vma_reservation_common(h, vma, address, VMA_END_RESV);
		if (!(vma->vm_flags & VM_MAYSHARE))
			pagecache_page = find_lock_page_at(vma_inode(vma), idx);
	}

	ptl = huge_pte_lockptr(h, mm, ptep);
	spin_lock(ptl);
	if (unlikely(!pte_same(entry, huge_ptep_get(ptep))))
		goto out_ptl;

	page = pte_page(entry);
	if (page != pagecache_page && !trylock_page(page)) {
		get_page(page);
		need_wait_lock = 1;
		goto out_ptl;
	}
	get_page(page);

	if (flags & FAULT_FLAG_WRITE) {
		if (!huge_pte_write(entry)) {
			/*
			 * A shared page write-protected for cleaning is written
			 * in place: a copy would stop the other mappings and the
			 * file from seeing the write.
			 */
			if ((vma->vm_flags & (VM_MAYSHARE | VM_WRITE)) != (VM_MAYSHARE | VM_WRITE)) {
				ret = hugetlb_cow(mm, vma, address, ptep, pagecache_page, ptl);
				goto out_put_page;
			}
			entry = huge_pte_mkwrite(entry);
		}
		entry = huge_pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	if (ptep_set_access_flags(vma, address, ptep, entry, (flags & FAULT_FLAG_WRITE) != 0))
		flush_tlb_page(vma, address);
out_put_page:
	if (page != pagecache_page)
		unlock_page(page);
	put_page(page);
out_ptl:
	spin_unlock(ptl);
	if (pagecache_page) {
		unlock_page(pagecache_page);
		put_page(pagecache_page);
	}
out_mutex:
	mutex_unlock(&hugetlb_fault_mutex_table[hash]);
	/* Someone else held the page's lock: wait here, not by faulting again at once. */
	if (need_wait_lock) {
		lock_page(page);
		unlock_page(page);
		put_page(page);
	}
	return ret;
}
