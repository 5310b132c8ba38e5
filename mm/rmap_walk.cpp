/*
 * Walking every mapping of a page through the reverse map, and what is
 * built on the walk: the reference test, write-protecting shared file
 * mappings, and unmapping (swap or migration entries in place of ptes).
 */
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/ksm.h>
#include <varno/file.h>
#include <varno/hugetlb.h>
#include <varno/mman.h>
#include <varno/memcontrol.h>
#include <varno/mmu_notifier.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/lockdep.h>
#include <varno/spinlock.h>
#include "memory_internal.h"
#include <asm/paravirt.h>
#include <varno/trace_events_tlb.h>

namespace {

/* A file page's mapping (not anonymous, not movable): the object whose areas map it. */
struct address_space *file_mapping_of(struct page *page)
{
	unsigned long mapping = (unsigned long)compound_head(page)->mapping;

	if (mapping & PAGE_MAPPING_FLAGS)
		return nullptr;
	return (struct address_space *)mapping;
}

struct anon_vma *rmap_walk_anon_lock(struct page *page, struct rmap_walk_control *rwc)
{
	if (rwc->anon_lock)
		return rwc->anon_lock(page);
	struct anon_vma *anon_vma = page_anon_vma_of(page);
	if (!anon_vma)
		return nullptr;
	anon_vma_lock_read(anon_vma);
	return anon_vma;
}

int rmap_walk_anon(struct page *page, struct rmap_walk_control *rwc, bool locked)
{
	struct anon_vma *anon_vma;
	struct anon_vma_chain *avc;
	int ret = SWAP_AGAIN;

	if (locked) {
		anon_vma = page_anon_vma_of(page);
		BUG_ON(!anon_vma);
		lockdep_assert_held(&anon_vma->root->rwsem);
	} else {
		anon_vma = rmap_walk_anon_lock(page, rwc);
	}
	if (!anon_vma)
		return ret;

	pgoff_t pgoff = page_pgoff_of(page);
	anon_vma_interval_tree_foreach(avc, &anon_vma->rb_root, pgoff, pgoff) {
		struct vm_area_struct *vma = avc->vma;
		unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);

		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		ret = rwc->rmap_one(page, vma, address, rwc->arg);
		if (ret != SWAP_AGAIN)
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	if (!locked)
		anon_vma_unlock_read(anon_vma);
	return ret;
}

int rmap_walk_file(struct page *page, struct rmap_walk_control *rwc, bool locked)
{
	struct address_space *mapping = file_mapping_of(page);
	int ret = SWAP_AGAIN;

	if (!mapping)
		return ret;
	pgoff_t pgoff = page_pgoff_of(page);
	if (locked)
		lockdep_assert_held(&mapping->i_mmap_rwsem);
	else
		down_read(&mapping->i_mmap_rwsem);
	for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
	     vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
		unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);

		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		ret = rwc->rmap_one(page, vma, address, rwc->arg);
		if (ret != SWAP_AGAIN)
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	if (!locked)
		up_read(&mapping->i_mmap_rwsem);
	return ret;
}

bool page_is_ksm_page(struct page *page)
{
	return ((unsigned long)compound_head(page)->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM;
}

/*
 * A huge-page table that several spaces share (huge_pmd_share) is cached
 * on the processors of every one of them, not only on those of the space
 * the entry was changed through: flush them all before the page may be
 * moved, freed or written back.
 */
void flush_shared_huge_entry(struct page *page, pte_t *pte)
{
	if (huge_page_size(page_hstate(compound_head(page))) != PMD_SIZE)
		return;
	if (page_count(virt_to_page((void *)((unsigned long)pte & PAGE_MASK))) > 1)
		flush_tlb_all();
}

/* ---- reference test ---- */

/*
 * The accessed state lives in the CPU's entry and in every mirror of it:
 * both are cleared, whichever answers first.
 */
int ptep_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	int young = ptep_clear_flush_young(vma, address, ptep);

	young |= mmu_notifier_clear_flush_young(vma->vm_mm, address, address + PAGE_SIZE);
	return young;
}

struct page_referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
	struct mem_cgroup *memcg;
};

int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct page_referenced_arg *pra = (struct page_referenced_arg *)arg;
	spinlock_t *ptl;
	int referenced = 0;

	pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 0);
	if (!pte)
		return SWAP_AGAIN;
	if (vma->vm_flags & VM_LOCKED) {
		pte_unmap_unlock(pte, ptl);
		pra->vm_flags |= VM_LOCKED;
		return SWAP_FAIL;
	}
	if (ptep_clear_flush_young_notify(vma, address, pte)) {
		/* A sequential reader's pages are not worth keeping for it. */
		if (likely(!(vma->vm_flags & VM_SEQREAD)))
			referenced++;
	}
	pte_unmap_unlock(pte, ptl);

	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags;
	}
	pra->mapcount--;
	if (!pra->mapcount)
		return SWAP_SUCCESS;
	return SWAP_AGAIN;
}

/* Reclaim for one group asks only about the areas of the spaces that group owns. */
bool invalid_page_referenced_vma(struct vm_area_struct *vma, void *arg)
{
	struct page_referenced_arg *pra = (struct page_referenced_arg *)arg;

	return !mm_match_cgroup(vma->vm_mm, pra->memcg);
}

/* ---- write-protecting shared mappings ---- */

int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	int *cleaned = (int *)arg;
	spinlock_t *ptl;
	bool changed = false;

	pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return SWAP_AGAIN;
	if (pte_dirty(*pte) || pte_write(*pte)) {
		pte_t entry = ptep_clear_flush(vma, address, pte);
		if (unlikely(page_is_hugetlb(page)))
			flush_shared_huge_entry(page, pte);
		entry = pte_wrprotect(entry);
		entry = pte_mkclean(entry);
		set_pte_at(vma->vm_mm, address, pte, entry);
		(*cleaned)++;
		changed = true;
	}
	pte_unmap_unlock(pte, ptl);
	/* A mirror that kept write access would dirty the page behind writeback's back. */
	if (changed)
		mmu_notifier_invalidate_page(vma->vm_mm, address);
	return SWAP_AGAIN;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg)
{
	return !(vma->vm_flags & VM_SHARED);
}

/* ---- unmapping ---- */

/* The entry that stands for an unmapped page: a huge page's goes into its pmd (or pud) entry. */
void set_replacement(struct mm_struct *mm, unsigned long address, pte_t *pte, pte_t entry, bool huge)
{
	if (huge)
		set_huge_pte_at(mm, address, pte, entry);
	else
		set_pte_at(mm, address, pte, entry);
}

struct rmap_private {
	enum ttu_flags flags;
	int lazyfreed;
};

/*
 * Reclaim unmaps many pages before it frees or writes any: a processor
 * other than this one that may hold the entry is flushed once for the
 * whole batch (try_to_unmap_flush) instead of once per entry. Only when
 * there is such a processor; this one's own entry goes at once.
 */
bool should_defer_flush(struct mm_struct *mm, enum ttu_flags flags)
{
	if (!(flags & TTU_BATCH_FLUSH))
		return false;
	preempt_disable();
	const int cpu = (int)smp_processor_id();
	const bool others = cpumask_any_but(mm_cpumask(mm), cpu) < (int)nr_cpu_ids;
	preempt_enable();
	return others;
}

void set_tlb_ubc_flush_pending(struct mm_struct *mm, bool writable)
{
	struct tlbflush_unmap_batch *tlb_ubc = &current->tlb_ubc;

	cpumask_or(&tlb_ubc->cpumask, &tlb_ubc->cpumask, mm_cpumask(mm));
	tlb_ubc->flush_required = true;
	/* After the entry is cleared (the exchange orders it): see flush_tlb_batched_pending. */
	barrier();
	WRITE_ONCE(mm->tlb_flush_batched, true);
	if (writable)
		tlb_ubc->writable = true;
}

int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct mm_struct *mm = vma->vm_mm;
	struct rmap_private *rp = (struct rmap_private *)arg;
	enum ttu_flags flags = rp->flags;
	pte_t pteval;
	spinlock_t *ptl;
	int ret = SWAP_AGAIN;
	const bool huge = page_is_hugetlb(page);

	if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED))
		return SWAP_AGAIN;
	if ((flags & TTU_SPLIT_HUGE_PMD) && !page_mapped(page))
		return SWAP_AGAIN;

	pte_t *pte = __page_check_address(page, mm, address, &ptl, 0);
	if (!pte)
		return ret;

	/* A locked area keeps its page; munlock only finds out whether one still does. */
	if (!(flags & TTU_IGNORE_MLOCK)) {
		if (vma->vm_flags & VM_LOCKED) {
			mlock_vma_page(page);
			ret = SWAP_MLOCK;
			goto out_unmap;
		}
		if (flags & TTU_MUNLOCK)
			goto out_unmap;
	}
	/* A recently used mapping is kept. */
	if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young_notify(vma, address, pte)) {
		ret = SWAP_FAIL;
		goto out_unmap;
	}

	if (!huge && should_defer_flush(mm, flags)) {
		pteval = ptep_get_and_clear(mm, address, pte);
		set_tlb_ubc_flush_pending(mm, pte_dirty(pteval));
	} else {
		pteval = ptep_clear_flush(vma, address, pte);
		if (unlikely(huge))
			flush_shared_huge_entry(page, pte);
	}
	if (pte_dirty(pteval))
		set_page_dirty(page);
	update_hiwater_rss(mm);

	if (PageHWPoison(page) && !(flags & TTU_IGNORE_HWPOISON)) {
		if (huge)
			hugetlb_count_sub(1L << compound_order(page), mm);
		else
			add_mm_counter(mm, mm_counter_of(page), -1);
		BUG_ON(!PageLocked(page));
		set_replacement(mm, address, pte, swp_entry_to_pte(make_hwpoison_entry(page)), huge);
	} else if (flags & TTU_MIGRATION) {
		BUG_ON(!PageLocked(page));
		pte_t swp_pte = swp_entry_to_pte(make_migration_entry(page, pte_write(pteval)));
		if (pte_soft_dirty(pteval))
			swp_pte = pte_swp_mksoft_dirty(swp_pte);
		set_replacement(mm, address, pte, swp_pte, huge);
	} else if (PageAnon(page)) {
		swp_entry_t entry = {page_private(page)};

		if (!huge && !PageDirty(page) && (flags & TTU_LZFREE)) {
			/* Freed lazily and not written since: dropped, nothing to keep. */
			add_mm_counter(mm, MM_ANONPAGES, -1);
			rp->lazyfreed++;
			goto discard;
		}
		/* Nothing to keep an anonymous huge page in but its mapping: it stays mapped. */
		if (huge || !PageSwapCache(page) || swap_duplicate(entry) < 0) {
			set_replacement(mm, address, pte, pteval, huge);
			ret = SWAP_FAIL;
			goto out_unmap;
		}
		if (list_empty(&mm->mmlist)) {
			SpinLock guard(mmlist_lock);
			if (list_empty(&mm->mmlist))
				list_add(&mm->mmlist, &init_mm.mmlist);
		}
		add_mm_counter(mm, MM_ANONPAGES, -1);
		add_mm_counter(mm, MM_SWAPENTS, 1);
		pte_t swp_pte = swp_entry_to_pte(entry);
		if (pte_soft_dirty(pteval))
			swp_pte = pte_swp_mksoft_dirty(swp_pte);
		set_pte_at(mm, address, pte, swp_pte);
	} else if (huge) {
		/* The file keeps the page; the area's share of it is counted as huge-page usage. */
		hugetlb_count_sub(1L << compound_order(page), mm);
	} else {
		add_mm_counter(mm, mm_counter_of_file(page), -1);
	}
discard:
	page_remove_rmap(page, huge);
	put_page(page);
out_unmap:
	pte_unmap_unlock(pte, ptl);
	/* Only an entry that was really cleared concerns the mirrors. */
	if (ret != SWAP_FAIL && ret != SWAP_MLOCK && !(flags & TTU_MUNLOCK))
		mmu_notifier_invalidate_page(mm, address);
	return ret;
}

bool invalid_migration_vma(struct vm_area_struct *vma, void *arg)
{
	return is_vma_temporary_stack(vma);
}

int page_mapcount_is_zero(struct page *page)
{
	return !page_mapped(page);
}

int page_not_mapped(struct page *page)
{
	return !page_mapped(page);
}

} // namespace

extern "C" {

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	if (PageAnon(page)) {
		struct anon_vma *page__anon_vma = page_anon_vma_of(page);

		/* The page may belong to the area only if they share a root. */
		if (!vma->anon_vma || !page__anon_vma || vma->anon_vma->root != page__anon_vma->root)
			return -EFAULT;
	} else if (page->mapping) {
		if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping)
			return -EFAULT;
	} else {
		return -EFAULT;
	}
	unsigned long address = vma_address_of(page, vma);
	if (unlikely(address < vma->vm_start || address >= vma->vm_end))
		return -EFAULT;
	return address;
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t pmde = __pmd(READ_ONCE(*(pmdval_t *)pmd));
	if (!(pmd_val(pmde) & (_PAGE_PRESENT | _PAGE_PSE | _PAGE_PROTNONE)))
		return nullptr;
	return pmd;
}

pte_t *page_entry_of(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp)
{
	if (unlikely(page_is_hugetlb(page))) {
		/* A huge page is mapped by one pmd (or pud) entry, under the huge-page lock of that table. */
		pte_t *pte = huge_pte_offset(mm, address);
		if (!pte)
			return nullptr;
		*ptlp = huge_pte_lockptr(page_hstate(compound_head(page)), mm, pte);
		return pte;
	}
	pmd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd || pmd_large(*pmd))
		return nullptr;
	*ptlp = pte_lockptr(mm, pmd);
	return pte_offset_map(pmd, address);
}

pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
			    int sync)
{
	spinlock_t *ptl;
	pte_t *pte = page_entry_of(page, mm, address, &ptl);

	if (!pte)
		return nullptr;
	/* Not even there: no need to take the lock unless asked to be sure. */
	if (!sync && !pte_present(*pte)) {
		pte_unmap(pte);
		return nullptr;
	}
	spin_lock(ptl);
	if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
		*ptlp = ptl;
		return pte;
	}
	pte_unmap_unlock(pte, ptl);
	return nullptr;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
	spinlock_t *ptl;
	unsigned long address = vma_address_of(page, vma);

	if (unlikely(address < vma->vm_start || address >= vma->vm_end))
		return 0;
	pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return 0;
	pte_unmap_unlock(pte, ptl);
	return 1;
}

int rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
	/* Merged pages are found through their stable node, not an anon_vma of their own. */
	if (unlikely(page_is_ksm_page(page)))
		return rmap_walk_ksm(page, rwc);
	if (PageAnon(page))
		return rmap_walk_anon(page, rwc, false);
	return rmap_walk_file(page, rwc, false);
}

int rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc)
{
	BUG_ON(page_is_ksm_page(page));
	if (PageAnon(page))
		return rmap_walk_anon(page, rwc, true);
	return rmap_walk_file(page, rwc, true);
}

int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags)
{
	struct page_referenced_arg pra = {};
	int we_locked = 0;

	pra.mapcount = page_mapcount(page);
	pra.memcg = memcg;
	*vm_flags = 0;
	if (!page_mapped(page))
		return 0;
	if (!page_anon_vma_of(page) && !file_mapping_of(page) && !page_is_ksm_page(page))
		return 0;

	if (!is_locked && (!PageAnon(page) || page_is_ksm_page(page))) {
		we_locked = trylock_page(page);
		if (!we_locked)
			return 1;
	}

	struct rmap_walk_control rwc = {};
	rwc.rmap_one = page_referenced_one;
	rwc.arg = &pra;
	rwc.anon_lock = page_lock_anon_vma_read;
	if (memcg)
		rwc.invalid_vma = invalid_page_referenced_vma;

	rmap_walk(page, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		unlock_page(page);
	return pra.referenced;
}

int page_mkclean(struct page *page)
{
	int cleaned = 0;

	BUG_ON(!PageLocked(page));
	if (!page_mapped(page))
		return 0;
	if (!file_mapping_of(page))
		return 0;

	struct rmap_walk_control rwc = {};
	rwc.arg = &cleaned;
	rwc.rmap_one = page_mkclean_one;
	rwc.invalid_vma = invalid_mkclean_vma;
	rmap_walk(page, &rwc);
	return cleaned;
}

int try_to_unmap(struct page *page, enum ttu_flags flags)
{
	struct rmap_private rp = {flags, 0};
	struct rmap_walk_control rwc = {};
	int ret;

	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = &rp;
	rwc.done = page_mapcount_is_zero;
	rwc.anon_lock = page_lock_anon_vma_read;
	/* An exec in progress moves its stack: migrating its pages would race with that. */
	if ((flags & TTU_MIGRATION) && !page_is_ksm_page(page) && PageAnon(page))
		rwc.invalid_vma = invalid_migration_vma;

	if (flags & TTU_RMAP_LOCKED)
		ret = rmap_walk_locked(page, &rwc);
	else
		ret = rmap_walk(page, &rwc);

	/* page_mapped, not the small-page count: a huge page's mappings are counted in its head. */
	if (ret != SWAP_MLOCK && !page_mapped(page)) {
		ret = SWAP_SUCCESS;
		if (rp.lazyfreed && !PageDirty(page))
			ret = SWAP_LZFREE;
	}
	return ret;
}

int try_to_munlock(struct page *page)
{
	struct rmap_private rp = {TTU_MUNLOCK, 0};
	struct rmap_walk_control rwc = {};

	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = &rp;
	rwc.done = page_not_mapped;
	rwc.anon_lock = page_lock_anon_vma_read;
	return rmap_walk(page, &rwc);
}

void try_to_unmap_flush(void)
{
	struct tlbflush_unmap_batch *tlb_ubc = &current->tlb_ubc;

	if (!tlb_ubc->flush_required)
		return;
	preempt_disable();
	const int cpu = (int)smp_processor_id();
	if (cpumask_test_cpu(cpu, &tlb_ubc->cpumask)) {
		flush_tlb_user_range_local(0, TLB_FLUSH_ALL);
		trace_tlb_flush(TLB_LOCAL_SHOOTDOWN, TLB_FLUSH_ALL);
	}
	if (cpumask_any_but(&tlb_ubc->cpumask, cpu) < (int)nr_cpu_ids)
		pv_mmu_ops.flush_tlb_others(&tlb_ubc->cpumask, nullptr, 0, TLB_FLUSH_ALL);
	cpumask_clear(&tlb_ubc->cpumask);
	tlb_ubc->flush_required = false;
	tlb_ubc->writable = false;
	preempt_enable();
}

/* Before a page is written: a batched dirty entry could still let a processor write to it. */
void try_to_unmap_flush_dirty(void)
{
	if (current->tlb_ubc.writable)
		try_to_unmap_flush();
}

/*
 * Before changing ptes of mm: an entry reclaim cleared may still be cached
 * elsewhere. The flag is cleared before the flush, so that one set by an
 * unmap meanwhile is either covered by this flush or stays set.
 */
void flush_tlb_batched_pending(struct mm_struct *mm)
{
	if (!READ_ONCE(mm->tlb_flush_batched))
		return;
	WRITE_ONCE(mm->tlb_flush_batched, false);
	smp_mb();
	flush_tlb_mm(mm);
}

} // extern "C"
