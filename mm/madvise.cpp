/*
 * madvise: how a process will use a range. Some advice only changes area
 * flags (read-ahead pattern, fork and core-dump behaviour, same-page
 * merging), splitting and merging areas like mprotect; some acts on the
 * pages at once: reading them in, discarding them, freeing them lazily
 * (kept for reclaim to drop unless written again), punching a hole in the
 * backing file.
 */
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/capability.h>
#include <varno/syscalls.h>
#include <varno/rwsem.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/file.h>
#include <varno/mm_calls.h>
#include <varno/fs.h>
#include <varno/fs_attr_calls.h>
#include <uapi/varno/falloc.h>
#include <varno/pagemap.h>
#include <varno/shmem_fs.h>
#include <varno/blkdev.h>
#include <varno/hwpoison.h>
#include <varno/mm_fault.h>
#include <varno/mmu_notifier.h>
#include <varno/pagewalk.h>
#include <varno/radix-tree.h>
#include <varno/rmap.h>
#include <varno/swap.h>
#include <asm/tlb.h>

namespace {

bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case MADV_DOFORK:
	case MADV_DONTFORK:
	case MADV_NORMAL:
	case MADV_SEQUENTIAL:
	case MADV_RANDOM:
	case MADV_REMOVE:
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_FREE:
	case MADV_MERGEABLE:
	case MADV_UNMERGEABLE:
	case MADV_DONTDUMP:
	case MADV_DODUMP:
		return true;
	default:
		return false;
	}
}

/* Advice that reads or discards pages runs with mmap_sem for reading. */
bool madvise_need_mmap_write(int behavior)
{
	switch (behavior) {
	case MADV_REMOVE:
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_FREE:
		return false;
	default:
		return true;
	}
}

/* The flag-only advice: the area's part [start, end) gets its own flags. */
long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		      unsigned long end, int behavior)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long new_flags = vma->vm_flags;
	int error = 0;

	switch (behavior) {
	case MADV_NORMAL:
		new_flags &= ~(VM_SEQREAD | VM_RANDREAD);
		break;
	case MADV_SEQUENTIAL:
		new_flags = (new_flags & ~VM_RANDREAD) | VM_SEQREAD;
		break;
	case MADV_RANDOM:
		new_flags = (new_flags & ~VM_SEQREAD) | VM_RANDREAD;
		break;
	case MADV_DONTFORK:
		new_flags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		if (vma->vm_flags & VM_IO) {
			error = -EINVAL;
			goto out;
		}
		new_flags &= ~VM_DONTCOPY;
		break;
	case MADV_DONTDUMP:
		new_flags |= VM_DONTDUMP;
		break;
	case MADV_DODUMP:
		if (new_flags & VM_SPECIAL) {
			error = -EINVAL;
			goto out;
		}
		new_flags &= ~VM_DONTDUMP;
		break;
	case MADV_MERGEABLE:
	case MADV_UNMERGEABLE:
		error = ksm_madvise(vma, start, end, behavior, &new_flags);
		if (error) {
			/* -ENOMEM means the area could not be split or merged: try again. */
			if (error == -ENOMEM)
				error = -EAGAIN;
			goto out;
		}
		break;
	}

	if (new_flags == vma->vm_flags) {
		*prev = vma;
		goto out;
	}

	{
		const pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		*prev = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff,
				  vma->vm_policy, vma->vm_userfaultfd_ctx);
	}
	if (*prev) {
		vma = *prev;
		goto success;
	}
	*prev = vma;
	if (start != vma->vm_start) {
		error = split_vma(mm, vma, start, 1);
		if (error)
			goto out;
	}
	if (end != vma->vm_end) {
		error = split_vma(mm, vma, end, 0);
		if (error)
			goto out;
	}
success:
	/* mmap_sem is held for writing: the flags change in place. */
	vma->vm_flags = new_flags;
out:
	if (error == -ENOMEM)
		error = -EAGAIN;
	return error;
}

/* Starts the read of one swapped-out page: the swap cache keeps it, our reference goes. */
void swapin_async(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr)
{
	struct page *page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, vma, addr);

	if (page)
		put_page(page);
}

int swapin_walk_pmd_entry(pmd_t *pmd, unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)walk->private_;

	if (pmd_none_or_clear_bad(pmd))
		return 0;
	for (unsigned long index = start; index != end; index += PAGE_SIZE) {
		spinlock_t *ptl;
		/* One entry at a time: reading swap may sleep, the table lock may not be held over it. */
		pte_t *orig_pte = pte_offset_map_lock(vma->vm_mm, pmd, start, &ptl);
		const pte_t pte = orig_pte[(index - start) >> PAGE_SHIFT];
		pte_unmap_unlock(orig_pte, ptl);

		if (pte_present(pte) || pte_none(pte))
			continue;
		const swp_entry_t entry = pte_to_swp_entry(pte);
		if (unlikely(non_swap_entry(entry)))
			continue;
		swapin_async(entry, vma, index);
	}
	return 0;
}

/* The shared-memory file's swapped-out pages of the range: their slots are in its page tree. */
void force_shm_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				struct address_space *mapping)
{
	for (; start < end; start += PAGE_SIZE) {
		const pgoff_t index = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		struct page *page = find_get_entry(mapping, index);

		if (!radix_tree_exceptional_entry(page)) {
			if (page)
				put_page(page);
			continue;
		}
		swapin_async(shmem_radix_to_swp(page), nullptr, 0);
	}
	lru_add_drain();
}

/*
 * Starts reading the range in: the swapped-out pages of anonymous and
 * shared memory back into the swap cache, other files' pages into the page
 * cache.
 */
long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		      unsigned long end)
{
	struct file *file = vma->vm_file;

	*prev = vma;
	if (!file) {
		force_swapin_readahead(vma, start, end);
		return 0;
	}
	if (shmem_mapping(file->f_mapping)) {
		force_shm_swapin_readahead(vma, start, end, file->f_mapping);
		return 0;
	}
	/* Direct-access files are memory already: nothing to read. */
	if (file->f_mapping->host && (file->f_mapping->host->i_flags & S_DAX))
		return 0;
	if (end > vma->vm_end)
		end = vma->vm_end;
	pgoff_t first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	force_page_cache_readahead(file->f_mapping, file, first, (end - start) >> PAGE_SHIFT);
	return 0;
}

/*
 * Discards the pages of the range: later reads of private anonymous memory
 * see zeroes, of a file mapping the file's data again.
 */
long madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		      unsigned long end)
{
	*prev = vma;
	if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
		return -EINVAL;
	zap_page_range(vma, start, end - start, nullptr);
	return 0;
}

/*
 * One page table of a lazy free: swap slots are given up (cheaper than a
 * swap-in later), and each page that only this mapping holds becomes clean,
 * its entry old and clean, and it goes to the inactive list. Reclaim then
 * drops it without writing it, unless a write dirties it again first.
 */
int madvise_free_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct mmu_gather *tlb = (struct mmu_gather *)walk->private_;
	struct mm_struct *mm = tlb->mm;
	struct vm_area_struct *vma = walk->vma;
	spinlock_t *ptl;
	long nr_swap = 0;

	if (pmd_none_or_clear_bad(pmd))
		return 0;
	pte_t *orig_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = orig_pte;
	flush_tlb_batched_pending(mm);
	arch_enter_lazy_mmu_mode();
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;

		if (pte_none(ptent))
			continue;
		if (!pte_present(ptent)) {
			const swp_entry_t entry = pte_to_swp_entry(ptent);

			/* Migration and poison entries stay. */
			if (non_swap_entry(entry))
				continue;
			nr_swap--;
			free_swap_and_cache(entry);
			pte_clear(mm, addr, pte);
			continue;
		}

		struct page *page = vm_normal_page(vma, addr, ptent);
		if (!page)
			continue;
		if (PageSwapCache(page) || PageDirty(page)) {
			if (!trylock_page(page))
				continue;
			/* Another mapping may still want the contents. */
			if (page_mapcount(page) != 1) {
				unlock_page(page);
				continue;
			}
			if (PageSwapCache(page) && !try_to_free_swap(page)) {
				unlock_page(page);
				continue;
			}
			ClearPageDirty(page);
			unlock_page(page);
		}

		if (pte_young(ptent) || pte_dirty(ptent)) {
			if (tlb->fullmm) {
				ptent = *pte;
				pte_clear(mm, addr, pte);
			} else {
				ptent = ptep_get_and_clear(mm, addr, pte);
			}
			ptent = pte_mkclean(pte_mkold(ptent));
			set_pte_at(mm, addr, pte, ptent);
			if (PageActive(page))
				deactivate_page(page);
			tlb_remove_tlb_entry(tlb, pte, addr);
		}
	}
	if (nr_swap) {
		/* The task's cached counters first, so the two stay in step. */
		if (current->mm == mm)
			sync_mm_rss(mm);
		add_mm_counter(mm, MM_SWAPENTS, nr_swap);
	}
	arch_leave_lazy_mmu_mode();
	pte_unmap_unlock(orig_pte, ptl);
	return 0;
}

/*
 * Lazy freeing keeps clean pages mapped for reclaim to drop instead of
 * swapping them; without free swap space it gives nothing over dropping the
 * pages now, file mappings included.
 */
long madvise_free(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		  unsigned long end)
{
	*prev = vma;
	if (get_nr_swap_pages() < 1)
		return madvise_dontneed(vma, prev, start, end);
	return madvise_free_single_vma(vma, start, end);
}

/* Frees the backing store of the range: a hole punched in the file, its size kept. */
long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		    unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;

	/* mmap_sem is dropped below: the caller must look the next area up again. */
	*prev = nullptr;
	if (vma->vm_flags & VM_LOCKED)
		return -EINVAL;
	struct file *f = vma->vm_file;
	if (!f || !f->f_mapping || !f->f_mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
		return -EACCES;

	const loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	get_file(f);
	up_read(&mm->mmap_sem);
	/* Through the file system's own checks: an append-only or immutable file keeps its data. */
	const long error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
	fput(f);
	down_read(&mm->mmap_sem);
	return error;
}

long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		 unsigned long end, int behavior)
{
	switch (behavior) {
	case MADV_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case MADV_WILLNEED:
		return madvise_willneed(vma, prev, start, end);
	case MADV_FREE:
		return madvise_free(vma, prev, start, end);
	case MADV_DONTNEED:
		return madvise_dontneed(vma, prev, start, end);
	default:
		return madvise_behavior(vma, prev, start, end, behavior);
	}
}

/*
 * Injecting a memory failure (or soft offlining) into every page of the
 * range, for testing the error handling: the administrator's only.
 */
long madvise_memory_error(unsigned long start, size_t len, int behavior)
{
	const unsigned long end = start + len;
	unsigned long size;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	for (; start < end; start += size) {
		struct page *p;
		int ret = get_user_pages_fast(start, 1, 0, &p);

		if (ret != 1)
			return ret;
		/*
		 * The step is the page's size now, while it is pinned: a huge page
		 * migrated away may be freed, and then it is no compound page.
		 */
		size = PAGE_SIZE << compound_order(compound_head(p));
		if (PageHWPoison(p)) {
			put_page(p);
			continue;
		}
		if (behavior == MADV_SOFT_OFFLINE) {
			pr_info("Soft offlining page %#lx at %#lx\n", page_to_pfn(p), start);
			ret = soft_offline_page(p, MF_COUNT_INCREASED);
		} else {
			pr_info("Injecting memory failure for page %#lx at %#lx\n", page_to_pfn(p), start);
			/* The reference stays with the poisoned page: it is never freed. */
			ret = memory_failure(page_to_pfn(p), 0, MF_COUNT_INCREASED);
		}
		if (ret)
			return ret;
	}
	/* Pages the handling freed may sit on per-CPU lists: put them where their state is seen. */
	drain_all_pages(nullptr);
	return 0;
}

} // namespace

extern "C" {

void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_walk walk = {};

	walk.pmd_entry = swapin_walk_pmd_entry;
	walk.mm = vma->vm_mm;
	walk.private_ = vma;
	walk_page_range(start, end, &walk);
	lru_add_drain();
}

int madvise_free_single_vma(struct vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_gather tlb;

	if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
		return -EINVAL;
	/* Only private anonymous memory: a file or shared page has another home for its data. */
	if (vma->vm_ops)
		return -EINVAL;
	const unsigned long start = max(vma->vm_start, start_addr);
	const unsigned long end = min(vma->vm_end, end_addr);
	if (start >= end)
		return -EINVAL;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	mmu_notifier_invalidate_range_start(mm, start, end);

	struct mm_walk walk = {};
	walk.pmd_entry = madvise_free_pte_range;
	walk.mm = mm;
	walk.private_ = &tlb;
	walk_page_range(start, end, &walk);

	mmu_notifier_invalidate_range_end(mm, start, end);
	tlb_finish_mmu(&tlb, start, end);
	return 0;
}

} // extern "C"

SYSCALL_DEFINE3(madvise, unsigned long, start, size_t, len_in, int, behavior)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	long error = -EINVAL;
	long unmapped_error = 0;

	if (behavior == MADV_HWPOISON || behavior == MADV_SOFT_OFFLINE)
		return madvise_memory_error(start, len_in, behavior);
	if (!madvise_behavior_valid(behavior))
		return error;
	if (start & ~PAGE_MASK)
		return error;
	const size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
	/* A non-zero length that rounds to zero wrapped. */
	if (len_in && !len)
		return error;
	unsigned long end = start + len;
	if (end < start)
		return error;
	if (end == start)
		return 0;

	const bool write = madvise_need_mmap_write(behavior);
	if (write) {
		if (down_write_killable(&mm->mmap_sem))
			return -EINTR;
	} else {
		down_read(&mm->mmap_sem);
	}

	vma = find_vma_prev(mm, start, &prev);
	if (vma && start > vma->vm_start)
		prev = vma;

	/* Read-ahead requests of the range are batched. */
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out;

		/* A hole before this area: advise what is mapped, report the hole at the end. */
		if (start < vma->vm_start) {
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				goto out;
		}

		unsigned long tmp = min(vma->vm_end, end);
		error = madvise_vma(vma, &prev, start, tmp, behavior);
		if (error)
			goto out;
		start = tmp;
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		error = unmapped_error;
		if (start >= end)
			goto out;
		if (prev)
			vma = prev->vm_next;
		else
			vma = find_vma(mm, start);
	}
out:
	blk_finish_plug(&plug);
	if (write)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return error;
}
