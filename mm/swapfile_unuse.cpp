/*
 * Emptying a swap area before swapoff: every slot still in use is read
 * into the swap cache and each reference to it, in page tables and shmem
 * inodes, is replaced by the page.
 */
#include "swap_internal.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/frontswap.h>
#include <varno/ksm.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>
#include <varno/pagemap.h>
#include <varno/pagewalk.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/shmem_fs.h>
#include <varno/writeback.h>
#include <varno/mman.h>

namespace {

struct unuse_walk {
	swp_entry_t entry;
	struct page *page;
	pte_t swp_pte;
	unsigned long only_addr;	/* the one address to look at, or ~0 for the whole area */
};

bool swp_pte_same(pte_t pte, pte_t swp_pte)
{
	/* The soft-dirty mark travels with the entry but does not change which slot it names. */
	return pte_same(pte_swp_clear_soft_dirty(pte), swp_pte);
}

/*
 * The slot's page is poisoned: its data is lost, and the slot has no copy
 * of it either. The map gets a poison entry, as a swap-in of the page would
 * end in the bus error, and lets go of the slot.
 */
int unuse_pte_poisoned(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, swp_entry_t entry,
		       struct page *page)
{
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);

	if (unlikely(!swp_pte_same(*pte, swp_entry_to_pte(entry)))) {
		pte_unmap_unlock(pte, ptl);
		return 0;
	}
	add_mm_counter(vma->vm_mm, MM_SWAPENTS, -1);
	set_pte_at(vma->vm_mm, addr, pte, swp_entry_to_pte(make_hwpoison_entry(page)));
	swap_free(entry);
	pte_unmap_unlock(pte, ptl);
	return 1;
}

int unuse_pte(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, swp_entry_t entry, struct page *page)
{
	struct page *swapcache = page;

	if (unlikely(PageHWPoison(page)))
		return unuse_pte_poisoned(vma, pmd, addr, entry, page);
	struct mem_cgroup *memcg;
	spinlock_t *ptl;
	pte_t *pte;
	int ret = 1;

	page = ksm_might_need_to_copy(page, vma, addr);
	if (unlikely(!page))
		return -ENOMEM;

	if (mem_cgroup_try_charge(page, vma->vm_mm, GFP_KERNEL, &memcg, false)) {
		ret = -ENOMEM;
		goto out_nolock;
	}

	pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	if (unlikely(!swp_pte_same(*pte, swp_entry_to_pte(entry)))) {
		mem_cgroup_cancel_charge(page, memcg, false);
		ret = 0;
		goto out;
	}

	add_mm_counter(vma->vm_mm, MM_SWAPENTS, -1);
	add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
	get_page(page);
	set_pte_at(vma->vm_mm, addr, pte, pte_mkold(mk_pte(page, vma->vm_page_prot)));
	if (page == swapcache) {
		page_add_anon_rmap(page, vma, addr, false);
		mem_cgroup_commit_charge(page, memcg, true, false);
	} else {
		page_add_new_anon_rmap(page, vma, addr, false);
		mem_cgroup_commit_charge(page, memcg, false, false);
		lru_cache_add_active_or_unevictable(page, vma);
	}
	swap_free(entry);
	/* Back in memory at swapoff's request: not straight out again. */
	activate_page(page);
out:
	pte_unmap_unlock(pte, ptl);
out_nolock:
	if (page != swapcache) {
		unlock_page(page);
		put_page(page);
	}
	return ret;
}

int unuse_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *u = static_cast<struct unuse_walk *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;

	if (pmd_none_or_clear_bad(pmd))
		return 0;
	for (; addr != end; addr += PAGE_SIZE) {
		if (u->only_addr != ~0UL && addr != u->only_addr)
			continue;
		spinlock_t *ptl;
		pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
		const pte_t val = *pte;
		pte_unmap_unlock(pte, ptl);
		if (!swp_pte_same(val, u->swp_pte))
			continue;
		int ret = unuse_pte(vma, pmd, addr, u->entry, u->page);
		if (ret)
			return ret;
	}
	return 0;
}

/*
 * Every area with anonymous memory is looked at, raw-frame ones too: a
 * written private mapping of frames holds anonymous copies that go to swap
 * like any others, and an entry left behind would keep swapoff going round.
 */
int unuse_test_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	return 0;
}

int unuse_vma(struct vm_area_struct *vma, swp_entry_t entry, struct page *page)
{
	struct unuse_walk u = { entry, page, swp_entry_to_pte(entry), ~0UL };
	unsigned long addr = vma->vm_start, end = vma->vm_end;

	if (page_anon_vma(page)) {
		/* The page belongs to one hierarchy already: only where it would sit in this area. */
		addr = page_address_in_vma(page, vma);
		if (addr == (unsigned long)-EFAULT)
			return 0;
		u.only_addr = addr;
		end = addr + PAGE_SIZE;
	}
	struct mm_walk walk = {};
	walk.pmd_entry = unuse_pmd_entry;
	walk.test_walk = unuse_test_walk;
	walk.mm = vma->vm_mm;
	walk.private_ = &u;
	return walk_page_range(addr, end, &walk);
}

/* The next slot to bring back after prev, wrapping once; 0 when none is left. */
unsigned int find_next_to_unuse(struct swap_info_struct *si, unsigned int prev, bool frontswap)
{
	unsigned int max = si->max;
	unsigned int i = prev;

	for (;;) {
		if (++i >= max) {
			if (!prev) {
				i = 0;
				break;
			}
			/* Slots below prev may have been taken meanwhile: once more from the start. */
			max = prev + 1;
			prev = 0;
			i = 1;
		}
		if (frontswap) {
			if (__frontswap_test(si, i))
				break;
			continue;
		}
		unsigned char count = READ_ONCE(si->swap_map[i]);
		if (count && swap_count(count) != SWAP_SLOT_BAD)
			break;
	}
	return i;
}

/* Replaces one page-table reference to entry in mm by page: 0 or a negative error. */
int unuse_mm(struct mm_struct *mm, swp_entry_t entry, struct page *page)
{
	int ret = 0;

	if (!down_read_trylock(&mm->mmap_sem)) {
		/* Reclaim must leave the page alone while we wait without its lock. */
		activate_page(page);
		unlock_page(page);
		down_read(&mm->mmap_sem);
		lock_page(page);
	}
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma && (ret = unuse_vma(vma, entry, page)))
			break;
	}
	up_read(&mm->mmap_sem);
	return ret < 0 ? ret : 0;
}

} // namespace

extern "C" {

int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse)
{
	struct swap_info_struct *si = swap_info[type];
	struct mm_struct *start_mm;
	unsigned char *swap_map;
	unsigned char swcount;
	struct page *page;
	swp_entry_t entry;
	unsigned int i = 0;
	int retval = 0;

	start_mm = &init_mm;
	mmget(&init_mm);

	while ((i = find_next_to_unuse(si, i, frontswap)) != 0) {
		if (signal_pending(current)) {
			retval = -EINTR;
			break;
		}

		swap_map = &si->swap_map[i];
		entry = swp_entry(type, i);
		page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		if (!page) {
			/* Freed by its last user meanwhile: nothing to bring back. */
			if (!*swap_map || *swap_map == SWAP_SLOT_BAD)
				continue;
			retval = -ENOMEM;
			break;
		}

		if (atomic_read(&start_mm->mm_users) == 1) {
			mmput(start_mm);
			start_mm = &init_mm;
			mmget(&init_mm);
		}

		wait_on_page_locked(page);
		wait_on_page_writeback(page);
		lock_page(page);
		wait_on_page_writeback(page);

		/*
		 * The read failed: the page holds whatever its memory held before
		 * and the slot has the only copy. Handing the page to a map or a
		 * file would lose the data and show that memory; the area stays on.
		 * A poisoned page lost its data for good (the slot has none):
		 * the maps get poison entries for it, so swapoff can end; a file
		 * has no such entry, and its slot keeps the area on.
		 */
		const bool poisoned = PageHWPoison(page) && swap_count(*swap_map) != SWAP_SLOT_SHMEM;
		if (unlikely(!PageUptodate(page)) && swap_count(*swap_map) && !poisoned) {
			retval = -ENOMEM;
			unlock_page(page);
			put_page(page);
			break;
		}

		swcount = *swap_map;
		if (swap_count(swcount) == SWAP_SLOT_SHMEM) {
			retval = shmem_unuse(entry, page);
			if (retval < 0)
				break;
			continue;
		}
		if (swap_count(swcount) && start_mm != &init_mm)
			retval = unuse_mm(start_mm, entry, page);

		if (swap_count(*swap_map)) {
			bool set_start_mm = (*swap_map >= swcount);
			struct list_head *p = &start_mm->mmlist;
			struct mm_struct *new_start_mm = start_mm;
			struct mm_struct *prev_mm = start_mm;
			struct mm_struct *mm;

			mmget(new_start_mm);
			mmget(prev_mm);
			spin_lock(&mmlist_lock);
			while (swap_count(*swap_map) && !retval && (p = p->next) != &start_mm->mmlist) {
				mm = list_entry(p, struct mm_struct, mmlist);
				if (!mmget_not_zero(mm))
					continue;
				spin_unlock(&mmlist_lock);
				mmput(prev_mm);
				prev_mm = mm;


				swcount = *swap_map;
				if (!swap_count(swcount)) {
					/* nothing left */
				} else if (mm == &init_mm) {
					set_start_mm = true;
				} else {
					retval = unuse_mm(mm, entry, page);
				}

				if (set_start_mm && *swap_map < swcount) {
					mmput(new_start_mm);
					mmget(mm);
					new_start_mm = mm;
					set_start_mm = false;
				}
				spin_lock(&mmlist_lock);
			}
			spin_unlock(&mmlist_lock);
			mmput(prev_mm);
			mmput(start_mm);
			start_mm = new_start_mm;
		}
		if (retval) {
			unlock_page(page);
			put_page(page);
			break;
		}

		/* References left that no map gave back (being set up by fork): write the page to keep its slot valid. */
		if (swap_count(*swap_map) && PageDirty(page) && PageSwapCache(page) && !poisoned) {
			struct writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;

			ClearPageError(page);
			int err = swap_writepage(page, &wbc);
			lock_page(page);
			wait_on_page_writeback(page);
			/*
			 * Not written: the slot holds no good copy for those
			 * references, so the page stays in the swap cache (still
			 * naming the slot) and the area stays on.
			 */
			if (err || PageError(page)) {
				retval = err < 0 ? err : -EIO;
				unlock_page(page);
				put_page(page);
				break;
			}
		}

		if (PageSwapCache(page) && likely(page_private(page) == entry.val))
			delete_from_swap_cache(page);

		/* Its only copy is in memory now (a poisoned one has none). */
		if (!poisoned)
			SetPageDirty(page);
		unlock_page(page);
		put_page(page);

		if (frontswap && pages_to_unuse > 0) {
			if (!--pages_to_unuse)
				break;
		}
	}

	mmput(start_mm);
	return retval;
}

} // extern "C"
