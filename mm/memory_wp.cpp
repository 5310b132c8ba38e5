/*
 * Faults on entries that are not empty: writes to write-protected ptes
 * (copy-on-write, reuse of a page this area alone maps, write notice to a
 * shared file page), swap entries (back through the swap cache), and
 * NUMA-hinting entries (access restored, the page possibly moved to the
 * faulting CPU's node).
 */
#include <varno/memcontrol.h>
#include <varno/delayacct.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/ksm.h>
#include <varno/mmu_notifier.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <varno/lockdep.h>
#include "memory_internal.h"

namespace {

pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	if (likely(vma->vm_flags & VM_WRITE))
		pte = pte_mkwrite(pte);
	return pte;
}

/* Copies the page at a pfn-mapped user address; a fault leaves the copy cleared. */
void cow_user_page(struct page *dst, struct page *src, unsigned long va)
{
	void *kaddr = page_address(dst);

	if (src) {
		copy_page(kaddr, page_address(src));
		return;
	}
	if (__copy_from_user_inatomic(kaddr, (const void __user *)(va & PAGE_MASK), PAGE_SIZE))
		memset(kaddr, 0, PAGE_SIZE);
}

/*
 * The page stays where it is and becomes writable: a private page this
 * area alone maps, a shared page after the file's write notice, or a
 * shared pfn. Called with the pte lock held; releases it.
 */
int wp_page_reuse(struct fault_env *fe, pte_t orig_pte, struct page *page, int page_mkwrite,
		  int dirty_shared)
{
	lockdep_assert_held(fe->ptl);
	struct vm_area_struct *vma = fe->vma;
	pte_t entry;

	/*
	 * The last user recorded may belong to an unrelated process now. The
	 * page is live (on an LRU list or in another processor's add batch),
	 * so its flags word changes under us: exchange, never a plain write.
	 */
	if (page)
		page_cpupid_xchg_last(page, -1);
	entry = pte_mkyoung(orig_pte);
	entry = maybe_mkwrite(pte_mkdirty(entry), vma);
	ptep_set_access_flags(vma, fe->address, fe->pte, entry, 1);
	pte_unmap_unlock(fe->pte, fe->ptl);

	if (dirty_shared) {
		if (!page_mkwrite)
			lock_page(page);
		fault_dirty_shared_page(vma, page);
		put_page(page);
	}
	return VM_FAULT_WRITE;
}

/*
 * A private copy replaces the entry. Called without the pte lock, with a
 * reference on old_page (or old_page NULL for a pfn mapping); consumes it.
 */
int wp_page_copy(struct fault_env *fe, pte_t orig_pte, struct page *old_page)
{
	struct vm_area_struct *vma = fe->vma;
	struct mm_struct *mm = vma->vm_mm;
	struct page *new_page = nullptr;
	struct mem_cgroup *memcg;
	int page_copied = 0;
	const unsigned long mmun_start = fe->address & PAGE_MASK;
	const unsigned long mmun_end = mmun_start + PAGE_SIZE;

	if (unlikely(anon_vma_prepare(vma)))
		goto oom;

	if (is_zero_pfn(pte_pfn(orig_pte))) {
		new_page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, 0, vma, fe->address, numa_node_id(),
					   false);
		if (!new_page)
			goto oom;
	} else {
		new_page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, vma, fe->address, numa_node_id(), false);
		if (!new_page)
			goto oom;
		cow_user_page(new_page, old_page, fe->address);
	}
	if (mem_cgroup_try_charge(new_page, mm, GFP_KERNEL, &memcg, false))
		goto oom_free_new;
	__SetPageUptodate(new_page);

	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
	fe->pte = pte_offset_map_lock(mm, fe->pmd, fe->address, &fe->ptl);
	if (likely(pte_same(*fe->pte, orig_pte))) {
		if (old_page) {
			if (!PageAnon(old_page)) {
				dec_mm_counter_fast(mm, mm_counter_of_file(old_page));
				inc_mm_counter_fast(mm, MM_ANONPAGES);
			}
		} else {
			inc_mm_counter_fast(mm, MM_ANONPAGES);
		}
		pte_t entry = mk_pte(new_page, vma->vm_page_prot);
		entry = maybe_mkwrite(pte_mkdirty(entry), vma);
		/* The old entry goes, and out of every TLB, before the new one is seen. */
		ptep_clear_flush(vma, fe->address, fe->pte);
		mmu_notifier_invalidate_range(mm, mmun_start, mmun_end);
		page_add_new_anon_rmap(new_page, vma, fe->address, false);
		mem_cgroup_commit_charge(new_page, memcg, false, false);
		lru_cache_add_active_or_unevictable(new_page, vma);
		/* Mirrors may take the new page at once instead of faulting for it. */
		mmu_notifier_change_pte(mm, mmun_start, entry);
		set_pte_at(mm, fe->address, fe->pte, entry);
		/*
		 * Only now: another mapper that sees the count drop to one
		 * may reuse the old page, so this pte must not point at it.
		 */
		if (old_page)
			page_remove_rmap(old_page, false);
		/* The page to release is the old one (its mapping's reference). */
		new_page = old_page;
		page_copied = 1;
	} else {
		mem_cgroup_cancel_charge(new_page, memcg, false);
	}

	if (new_page)
		put_page(new_page);
	pte_unmap_unlock(fe->pte, fe->ptl);
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
	if (old_page) {
		/* An mlocked page that lost its last locked mapping leaves the unevictable list. */
		if (page_copied && (vma->vm_flags & VM_LOCKED)) {
			lock_page(old_page);
			if (PageMlocked(old_page))
				munlock_vma_page(old_page);
			unlock_page(old_page);
		}
		put_page(old_page);
	}
	return page_copied ? VM_FAULT_WRITE : 0;
oom_free_new:
	put_page(new_page);
oom:
	if (old_page)
		put_page(old_page);
	return VM_FAULT_OOM;
}

/* A write to a shared pfn mapping: the driver may refuse it. Lock held; released. */
int wp_pfn_shared(struct fault_env *fe, pte_t orig_pte)
{
	lockdep_assert_held(fe->ptl);
	struct vm_area_struct *vma = fe->vma;

	if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
		struct vm_fault vmf = {};

		vmf.page = nullptr;
		vmf.pgoff = linear_page_index(vma, fe->address);
		vmf.virtual_address = (void *)(fe->address & PAGE_MASK);
		vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
		pte_unmap_unlock(fe->pte, fe->ptl);
		int ret = vma->vm_ops->pfn_mkwrite(vma, &vmf);
		if (ret & VM_FAULT_ERROR)
			return ret;
		fe->pte = pte_offset_map_lock(vma->vm_mm, fe->pmd, fe->address, &fe->ptl);
		if (!pte_same(*fe->pte, orig_pte)) {
			pte_unmap_unlock(fe->pte, fe->ptl);
			return 0;
		}
	}
	return wp_page_reuse(fe, orig_pte, nullptr, 0, 0);
}

/* A write to a shared file page. Lock held; released. */
int wp_page_shared(struct fault_env *fe, pte_t orig_pte, struct page *old_page)
{
	lockdep_assert_held(fe->ptl);
	struct vm_area_struct *vma = fe->vma;
	int page_mkwrite = 0;

	get_page(old_page);
	if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
		pte_unmap_unlock(fe->pte, fe->ptl);
		int tmp = do_page_mkwrite(vma, old_page, fe->address);
		if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
			put_page(old_page);
			return tmp;
		}
		/* The entry may have changed while the lock was dropped. */
		fe->pte = pte_offset_map_lock(vma->vm_mm, fe->pmd, fe->address, &fe->ptl);
		if (!pte_same(*fe->pte, orig_pte)) {
			unlock_page(old_page);
			pte_unmap_unlock(fe->pte, fe->ptl);
			put_page(old_page);
			return 0;
		}
		page_mkwrite = 1;
	}
	return wp_page_reuse(fe, orig_pte, old_page, page_mkwrite, 1);
}

} // namespace

extern "C" {

int do_wp_page(struct fault_env *fe, pte_t orig_pte)
{
	struct vm_area_struct *vma = fe->vma;
	struct page *old_page = vm_normal_page(vma, fe->address, orig_pte);

	if (!old_page) {
		/* A raw pfn (or a pfn without a descriptor in a mixed area). */
		if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
			return wp_pfn_shared(fe, orig_pte);
		pte_unmap_unlock(fe->pte, fe->ptl);
		return wp_page_copy(fe, orig_pte, old_page);
	}

	/* Reuse an anonymous page (not a merged one) that this area alone maps. */
	if (PageAnon(old_page) && page_anon_vma_of(old_page)) {
		int total_mapcount;

		if (!trylock_page(old_page)) {
			get_page(old_page);
			pte_unmap_unlock(fe->pte, fe->ptl);
			lock_page(old_page);
			fe->pte = pte_offset_map_lock(vma->vm_mm, fe->pmd, fe->address, &fe->ptl);
			if (!pte_same(*fe->pte, orig_pte)) {
				unlock_page(old_page);
				pte_unmap_unlock(fe->pte, fe->ptl);
				put_page(old_page);
				return 0;
			}
			put_page(old_page);
		}
		if (reuse_swap_page(old_page, &total_mapcount)) {
			/* Only here: the page leaves a shared anon_vma for this area's own. */
			if (total_mapcount == 1)
				page_move_anon_rmap(old_page, vma);
			unlock_page(old_page);
			return wp_page_reuse(fe, orig_pte, old_page, 0, 0);
		}
		unlock_page(old_page);
	} else if (unlikely((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))) {
		return wp_page_shared(fe, orig_pte, old_page);
	}

	/* Copy-on-write. */
	get_page(old_page);
	pte_unmap_unlock(fe->pte, fe->ptl);
	return wp_page_copy(fe, orig_pte, old_page);
}

int do_swap_page(struct fault_env *fe, pte_t orig_pte)
{
	struct vm_area_struct *vma = fe->vma;
	struct mm_struct *mm = vma->vm_mm;
	struct page *page, *swapcache;
	struct mem_cgroup *memcg = nullptr;
	swp_entry_t entry;
	pte_t pte;
	int exclusive = 0;
	int ret = 0;
	bool soft_dirty = pte_swp_soft_dirty(orig_pte);

	entry = pte_to_swp_entry(orig_pte);
	if (unlikely(swp_type(entry) >= MAX_SWAPFILES)) {
		if (swp_type(entry) == SWP_MIGRATION_READ || swp_type(entry) == SWP_MIGRATION_WRITE) {
			migration_entry_wait(mm, fe->pmd, fe->address);
			return 0;
		}
		if (swp_type(entry) == SWP_HWPOISON_TYPE)
			return VM_FAULT_HWPOISON;
		/* Not a swap entry at all: a corrupt pte. */
		return VM_FAULT_SIGBUS;
	}

	/* Waits for the page from here until it is locked count as swap-in. */
	delayacct_set_flag(DELAYACCT_PF_SWAPIN);
	page = lookup_swap_cache(entry);
	if (!page) {
		page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, fe->address);
		if (!page) {
			delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
			/* Someone else may have faulted it back in meanwhile. */
			fe->pte = pte_offset_map_lock(mm, fe->pmd, fe->address, &fe->ptl);
			if (likely(pte_same(*fe->pte, orig_pte)))
				ret = VM_FAULT_OOM;
			pte_unmap_unlock(fe->pte, fe->ptl);
			return ret;
		}
		/* Read back from swap: a major fault. */
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
		mem_cgroup_count_vm_event(mm, PGMAJFAULT);
	} else if (PageHWPoison(page)) {
		delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
		put_page(page);
		return VM_FAULT_HWPOISON;
	}

	swapcache = page;
	bool locked = __lock_page_or_retry(page, mm, fe->flags);
	delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
	if (!locked) {
		put_page(page);
		return ret | VM_FAULT_RETRY;
	}

	/* Taken out of the swap cache, or reused for another entry, meanwhile. */
	if (unlikely(!PageSwapCache(page) || page_private(page) != entry.val))
		goto out_page;

	/* A merged page being unmerged, or a page of another anonymous hierarchy, is mapped as a private copy. */
	page = ksm_might_need_to_copy(page, vma, fe->address);
	if (unlikely(!page)) {
		ret = VM_FAULT_OOM;
		page = swapcache;
		goto out_page;
	}

	if (mem_cgroup_try_charge(page, mm, GFP_KERNEL, &memcg, false)) {
		ret = VM_FAULT_OOM;
		goto out_page;
	}

	fe->pte = pte_offset_map_lock(mm, fe->pmd, fe->address, &fe->ptl);
	if (unlikely(!pte_same(*fe->pte, orig_pte)))
		goto out_nomap;
	if (unlikely(!PageUptodate(page))) {
		ret = VM_FAULT_SIGBUS;
		goto out_nomap;
	}

	inc_mm_counter_fast(mm, MM_ANONPAGES);
	dec_mm_counter_fast(mm, MM_SWAPENTS);
	pte = mk_pte(page, vma->vm_page_prot);
	if ((fe->flags & FAULT_FLAG_WRITE) && reuse_swap_page(page, nullptr)) {
		/* Ours alone: writable at once, no second copy. */
		pte = maybe_mkwrite(pte_mkdirty(pte), vma);
		fe->flags &= ~FAULT_FLAG_WRITE;
		ret |= VM_FAULT_WRITE;
		exclusive = RMAP_EXCLUSIVE;
	}
	if (soft_dirty)
		pte = pte_mksoft_dirty(pte);
	set_pte_at(mm, fe->address, fe->pte, pte);
	if (page == swapcache) {
		do_page_add_anon_rmap(page, vma, fe->address, exclusive);
		/* Already on an LRU list, maybe of the group that charged it before it went to swap. */
		mem_cgroup_commit_charge(page, memcg, true, false);
		activate_page(page);
	} else {
		page_add_new_anon_rmap(page, vma, fe->address, false);
		mem_cgroup_commit_charge(page, memcg, false, false);
		lru_cache_add_active_or_unevictable(page, vma);
	}

	swap_free(entry);
	/* A group whose own swap is filling up wants the slot back now, not at reclaim. */
	if (mem_cgroup_swap_full(page) || (vma->vm_flags & VM_LOCKED) || PageMlocked(page))
		try_to_free_swap(page);
	unlock_page(page);
	if (page != swapcache) {
		unlock_page(swapcache);
		put_page(swapcache);
	}

	if (fe->flags & FAULT_FLAG_WRITE) {
		ret |= do_wp_page(fe, pte);
		if (ret & VM_FAULT_ERROR)
			ret &= VM_FAULT_ERROR;
		return ret;
	}
	pte_unmap_unlock(fe->pte, fe->ptl);
	return ret;

out_nomap:
	mem_cgroup_cancel_charge(page, memcg, false);
	pte_unmap_unlock(fe->pte, fe->ptl);
out_page:
	unlock_page(page);
	put_page(page);
	if (page != swapcache) {
		unlock_page(swapcache);
		put_page(swapcache);
	}
	return ret;
}

int do_numa_page(struct fault_env *fe, pte_t pte)
{
	struct vm_area_struct *vma = fe->vma;
	struct page *page;
	int page_nid, target_nid, last_cpupid;
	int flags = 0;
	bool migrated = false;

	fe->ptl = pte_lockptr(vma->vm_mm, fe->pmd);
	spin_lock(fe->ptl);
	if (unlikely(!pte_same(*fe->pte, pte))) {
		pte_unmap_unlock(fe->pte, fe->ptl);
		return 0;
	}

	/* Access comes back with the area's protection; the frame and the kept bits stay. */
	bool was_writable = pte_write(pte);
	pte = pte_modify(pte, vma->vm_page_prot);
	pte = pte_mkyoung(pte);
	if (was_writable)
		pte = pte_mkwrite(pte);
	set_pte_at(vma->vm_mm, fe->address, fe->pte, pte);

	page = vm_normal_page(vma, fe->address, pte);
	if (!page || PageCompound(page)) {
		pte_unmap_unlock(fe->pte, fe->ptl);
		return 0;
	}

	/* A read-only entry says nothing about which tasks share the page. */
	if (!pte_write(pte))
		flags |= NUMA_FAULT_NO_GROUP;
	if (page_mapcount(page) > 1 && (vma->vm_flags & VM_SHARED))
		flags |= NUMA_FAULT_SHARED;

	last_cpupid = page_cpupid_last(page);
	page_nid = page_to_nid(page);
	get_page(page);
	count_vm_event(NUMA_HINT_FAULTS);
	if (page_nid == numa_node_id()) {
		count_vm_event(NUMA_HINT_FAULTS_LOCAL);
		flags |= NUMA_FAULT_LOCAL;
	}
	target_nid = mpol_misplaced(page, vma, fe->address);
	pte_unmap_unlock(fe->pte, fe->ptl);
	if (target_nid == -1) {
		put_page(page);
	} else {
		migrated = migrate_misplaced_page(page, vma, target_nid);
		if (migrated) {
			page_nid = target_nid;
			flags |= NUMA_FAULT_MIGRATED;
		} else {
			flags |= NUMA_FAULT_MIGRATE_FAIL;
		}
	}
	if (page_nid != -1)
		task_numa_fault(last_cpupid, page_nid, 1, flags);
	return 0;
}

} // extern "C"
