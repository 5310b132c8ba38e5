/*
 * User page tables below the top level: allocation on demand with the split
 * locks, the copy of an area's tables at fork, the teardown of mappings
 * through an mmu_gather, and the freeing of the tables themselves.
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/mmdebug.h>
#include <varno/mminit.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/mmu_notifier.h>
#include <varno/mm_fault.h>
#include <varno/file.h>
#include <varno/mman.h>
#include <varno/hugetlb.h>
#include <varno/rmap.h>
#include <varno/sched/mm.h>
#include <asm/pgalloc.h>
#include <asm/tlb.h>
#include <asm/paravirt.h>
#include <asm/pat.h>
#include "memory_tables_internal.h"
#include <varno/uprobes.h>

/* ---- split locks ---- */

static struct kmem_cache *page_ptl_cachep;

extern "C" void __init ptlock_cache_init(void)
{
	page_ptl_cachep = kmem_cache_create("page->ptl", sizeof(spinlock_t), 0, SLAB_PANIC, nullptr);
}

extern "C" bool ptlock_alloc(struct page *page)
{
	spinlock_t *ptl = (spinlock_t *)kmem_cache_alloc(page_ptl_cachep, GFP_KERNEL);
	if (!ptl)
		return false;
	page->ptl = ptl;
	return true;
}

extern "C" void ptlock_free(struct page *page)
{
	kmem_cache_free(page_ptl_cachep, page->ptl);
	page->ptl = nullptr;
}

extern "C" spinlock_t *pmd_lockptr(struct mm_struct *mm, pmd_t *pmd)
{
	return ptlock_ptr(virt_to_page((void *)((unsigned long)pmd & PAGE_MASK)));
}

/* ---- allocation ---- */

extern "C" void pte_free(struct mm_struct *mm, struct page *pte_page)
{
	pgtable_page_dtor(pte_page);
	__free_pages(pte_page, 0);
}

extern "C" int __pte_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	struct page *table = pte_alloc_one(mm, address);
	if (!table)
		return -ENOMEM;

	/* The zeroed table is visible before the entry that links it. */
	smp_wmb();
	spinlock_t *ptl = pmd_lock(mm, pmd);
	if (likely(pmd_none(*pmd))) {
		atomic_long_add(1, &mm->nr_ptes);
		pv_mmu_ops.alloc_pte(mm, page_to_pfn(table));
		pmd_populate(mm, pmd, table);
		table = nullptr;
	}
	spin_unlock(ptl);
	/* A racer filled the entry first: its table stays. */
	if (table)
		pte_free(mm, table);
	return 0;
}

/* ---- what an entry maps ---- */

extern "C" struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (unlikely(pte_special(pte))) {
		if (vma->vm_ops && vma->vm_ops->find_special_page)
			return vma->vm_ops->find_special_page(vma, addr);
		if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
			return nullptr;
		if (!is_zero_pfn(pfn))
			print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	if (unlikely(pfn > highest_memmap_pfn)) {
		print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	/* Reserved pages too: their counts are never dropped to zero. */
	return pfn_to_page(pfn);
}

/* The middle-level entry above addr, for the report; 0 when there is none. */
static pmdval_t pmd_value_of(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud) || pud_large(*pud))
		return 0;
	return pmd_val(*pmd_offset(pud, addr));
}

/* Bursts of 60 reports, then silence until a minute after the burst began. */
#define BAD_PTE_BURST 60

extern "C" void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	if (nr_shown == BAD_PTE_BURST) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			pr_alert("BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	/* A huge-page area's index counts huge pages. */
	pgoff_t index = is_vm_hugetlb_page(vma) ? linear_hugepage_index(vma, addr)
						: ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;

	pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
		 (unsigned long long)pte_val(pte), (unsigned long long)pmd_value_of(vma->vm_mm, addr));
	if (page)
		dump_page(page, "bad pte");
	pr_alert("addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr, vma->vm_flags,
		 vma->anon_vma, mapping, index);
	/* Who could have made the entry: the area's fault, its file's mmap, the mapping's readpage. */
	void *fault = vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr;
	void *mmap = vma->vm_file && vma->vm_file->f_op ? (void *)vma->vm_file->f_op->mmap : nullptr;
	void *readpage = mapping && mapping->a_ops ? (void *)mapping->a_ops->readpage : nullptr;
	if (vma->vm_file)
		pr_alert("file:%pD fault:%pf mmap:%pf readpage:%pf\n", vma->vm_file, fault, mmap, readpage);
	else
		pr_alert("file:(null) fault:%pf mmap:%pf readpage:%pf\n", fault, mmap, readpage);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

/* ---- counters ---- */

static inline int mm_counter_of_page(struct page *page)
{
	if (PageAnon(page))
		return MM_ANONPAGES;
	return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

/* Folds a table's counts into the address space, after the running task's cache of it. */
static void add_mm_rss_vec(struct mm_struct *mm, const int *rss)
{
	if (current->mm == mm)
		sync_mm_rss(mm);
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(mm, i, rss[i]);
}

/* ---- fork: copying an area's tables ---- */

static inline bool is_cow_mapping(unsigned long flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

/* Write permission goes atomically: the processor may be setting accessed and dirty. */
static inline void ptep_set_wrprotect_atomic(pte_t *ptep)
{
	__atomic_fetch_and(&ptep->pte, ~(pteval_t)_PAGE_RW, __ATOMIC_SEQ_CST);
}

/*
 * Copies one entry; a swap entry whose count needs a continuation page is
 * returned (nothing copied) so the caller can allocate one unlocked.
 */
static unsigned long copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pte_t *dst_pte,
				  pte_t *src_pte, struct vm_area_struct *vma, unsigned long addr, int *rss)
{
	const unsigned long vm_flags = vma->vm_flags;
	pte_t pte = *src_pte;

	if (unlikely(!pte_present(pte))) {
		swp_entry_t entry = pte_to_swp_entry(pte);

		if (likely(!non_swap_entry(entry))) {
			/* Only a count that needs a continuation page stops the copy. */
			if (swap_duplicate(entry) == -ENOMEM)
				return entry.val;
			/* The swap-off walk must find the child too. */
			if (unlikely(list_empty(&dst_mm->mmlist))) {
				SpinLock guard(mmlist_lock);
				if (list_empty(&dst_mm->mmlist))
					list_add(&dst_mm->mmlist, &src_mm->mmlist);
			}
			rss[MM_SWAPENTS]++;
		} else if (is_migration_entry(entry)) {
			struct page *page = migration_swap_entry_page(entry);

			rss[mm_counter_of_page(page)]++;
			if (is_write_migration_swap_entry(entry) && is_cow_mapping(vm_flags)) {
				/* Both sides must fault for write once the page is back. */
				pte = migration_pte_make_read(*src_pte);
				set_pte_at(src_mm, addr, src_pte, pte);
			}
		}
		set_pte_at(dst_mm, addr, dst_pte, pte);
		return 0;
	}

	/* Copy-on-write: parent and child both lose write permission. */
	if (is_cow_mapping(vm_flags)) {
		ptep_set_wrprotect_atomic(src_pte);
		pte = pte_wrprotect(pte);
	}
	/* A shared page is dirty in the parent's entry; the child's starts clean. */
	if (vm_flags & VM_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);

	struct page *page = vm_normal_page(vma, addr, pte);
	if (page) {
		get_page(page);
		page_dup_rmap(page, false);
		rss[mm_counter_of_page(page)]++;
	}
	set_pte_at(dst_mm, addr, dst_pte, pte);
	return 0;
}

/* Progress units between reschedule checks: an empty entry counts 1, a copied one 8. */
#define COPY_RESCHED_UNITS 32

static int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
			  struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	int rss[NR_MM_COUNTERS];
	unsigned long pending_swap;

again:
	for (int &r : rss)
		r = 0;
	pending_swap = 0;

	spinlock_t *dst_ptl;
	pte_t *dst_pte = pte_alloc_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
	if (!dst_pte)
		return -ENOMEM;
	pte_t *src_pte = pte_offset_map(src_pmd, addr);
	spinlock_t *src_ptl = pte_lockptr(src_mm, src_pmd);
	spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);
	pte_t *orig_src_pte = src_pte;
	pte_t *orig_dst_pte = dst_pte;
	arch_enter_lazy_mmu_mode();

	int progress = 0;
	do {
		if (progress >= COPY_RESCHED_UNITS) {
			progress = 0;
			if (need_resched())
				break;
		}
		if (pte_none(*src_pte)) {
			progress++;
			continue;
		}
		pending_swap = copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
		if (pending_swap)
			break;
		progress += 8;
	} while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);

	arch_leave_lazy_mmu_mode();
	spin_unlock(src_ptl);
	pte_unmap(orig_src_pte);
	add_mm_rss_vec(dst_mm, rss);
	pte_unmap_unlock(orig_dst_pte, dst_ptl);

	if (pending_swap) {
		if (add_swap_count_continuation(swp_entry_t{ pending_swap }, GFP_KERNEL) < 0)
			return -ENOMEM;
	}
	if (addr != end)
		goto again;
	return 0;
}

static int copy_pmd_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pud_t *dst_pud, pud_t *src_pud,
			  struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	pmd_t *dst_pmd = pmd_alloc(dst_mm, dst_pud, addr);
	if (!dst_pmd)
		return -ENOMEM;
	pmd_t *src_pmd = pmd_offset(src_pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(src_pmd))
			continue;
		if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, vma, addr, next))
			return -ENOMEM;
	} while (dst_pmd++, src_pmd++, addr = next, addr != end);
	return 0;
}

static int copy_pud_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pgd_t *dst_pgd, pgd_t *src_pgd,
			  struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	pud_t *dst_pud = pud_alloc(dst_mm, dst_pgd, addr);
	if (!dst_pud)
		return -ENOMEM;
	pud_t *src_pud = pud_offset(src_pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(src_pud))
			continue;
		if (copy_pmd_range(dst_mm, src_mm, dst_pud, src_pud, vma, addr, next))
			return -ENOMEM;
	} while (dst_pud++, src_pud++, addr = next, addr != end);
	return 0;
}

extern "C" int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
	unsigned long addr = vma->vm_start;
	const unsigned long end = vma->vm_end;

	/* What faults can fill again is not copied: the child faults it in. */
	if (!(vma->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
		return 0;
	if (is_vm_hugetlb_page(vma))
		return copy_hugetlb_page_range(dst_mm, src_mm, vma);
	/* The child's copy of a whole-area pfn map holds a memory-type reservation of its own. */
	if (vma->vm_flags & VM_PFNMAP) {
		int ret = track_pfn_copy(vma);
		if (ret)
			return ret;
	}

	/* The parent's private entries lose write permission: mirrors must follow. */
	const bool is_cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	if (is_cow)
		mmu_notifier_invalidate_range_start(src_mm, vma->vm_start, end);

	int ret = 0;
	pgd_t *dst_pgd = pgd_offset(dst_mm, addr);
	pgd_t *src_pgd = pgd_offset(src_mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(src_pgd))
			continue;
		if (copy_pud_range(dst_mm, src_mm, dst_pgd, src_pgd, vma, addr, next)) {
			ret = -ENOMEM;
			break;
		}
	} while (dst_pgd++, src_pgd++, addr = next, addr != end);

	if (is_cow)
		mmu_notifier_invalidate_range_end(src_mm, vma->vm_start, end);
	return ret;
}

/* ---- teardown of mappings ---- */

static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	int rss[NR_MM_COUNTERS];
	struct page *pending_page;
	bool force_flush;
	spinlock_t *ptl;

again:
	for (int &r : rss)
		r = 0;
	force_flush = false;
	pending_page = nullptr;
	pte_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = start_pte;
	flush_tlb_batched_pending(mm);
	arch_enter_lazy_mmu_mode();
	do {
		pte_t ptent = *pte;
		if (pte_none(ptent))
			continue;

		if (pte_present(ptent)) {
			struct page *page = vm_normal_page(vma, addr, ptent);

			/* A private copy in a file area is not the file's page: it stays. */
			if (unlikely(details) && page && details->check_mapping &&
			    details->check_mapping != page_rmapping(page))
				continue;
			if (tlb->fullmm) {
				ptent = *pte;
				native_pte_clear(pte);
			} else {
				ptent = native_ptep_get_and_clear(pte);
				pv_mmu_ops.pte_update(mm, addr, pte);
			}
			tlb_remove_tlb_entry(tlb, pte, addr);
			if (unlikely(!page))
				continue;

			if (!PageAnon(page)) {
				if (pte_dirty(ptent)) {
					if (unlikely(details && details->ignore_dirty))
						continue;
					/* No writable stale entry may outlive the lock. */
					force_flush = true;
					set_page_dirty(page);
				}
				if (pte_young(ptent) && likely(!(vma->vm_flags & VM_SEQREAD)))
					mark_page_accessed(page);
			}
			rss[mm_counter_of_page(page)]--;
			page_remove_rmap(page, false);
			if (unlikely(page_mapcount(page) < 0))
				print_bad_pte(vma, addr, ptent, page);
			if (unlikely(__tlb_remove_page_size(tlb, page, (int)PAGE_SIZE))) {
				force_flush = true;
				pending_page = page;
				addr += PAGE_SIZE;
				break;
			}
			continue;
		}

		/* A restricted teardown keeps swap entries unless told otherwise. */
		if (unlikely(details && !details->check_swap_entries))
			continue;
		swp_entry_t entry = pte_to_swp_entry(ptent);
		if (!non_swap_entry(entry)) {
			rss[MM_SWAPENTS]--;
		} else if (is_migration_entry(entry)) {
			struct page *page = migration_swap_entry_page(entry);
			BUG_ON(!PageLocked(page));
			rss[mm_counter_of_page(page)]--;
		}
		if (unlikely(!free_swap_and_cache(entry)))
			print_bad_pte(vma, addr, ptent, nullptr);
		native_pte_clear(pte);
	} while (pte++, addr += PAGE_SIZE, addr != end);

	add_mm_rss_vec(mm, rss);
	arch_leave_lazy_mmu_mode();

	if (force_flush)
		tlb_flush_mmu_tlbonly(tlb);
	pte_unmap_unlock(start_pte, ptl);

	if (force_flush) {
		tlb_flush_mmu_free(tlb);
		if (pending_page) {
			tlb->page_size = (int)PAGE_SIZE;
			__tlb_adjust_range(tlb, tlb->addr);
			__tlb_remove_page_size(tlb, pending_page, (int)PAGE_SIZE);
		}
		if (addr != end)
			goto again;
	}
	return addr;
}

static unsigned long zap_pmd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pud_t *pud,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(pmd))
			continue;
		next = zap_pte_range(tlb, vma, pmd, addr, next, details);
	} while (pmd++, addr = next, addr != end);
	return addr;
}

static unsigned long zap_pud_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pgd_t *pgd,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud))
			continue;
		next = zap_pmd_range(tlb, vma, pud, addr, next, details);
	} while (pud++, addr = next, addr != end);
	return addr;
}

extern "C" void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
				 unsigned long end, struct zap_details *details)
{
	BUG_ON(addr >= end);
	tlb_start_vma(tlb, vma);
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		next = zap_pud_range(tlb, vma, pgd, addr, next, details);
	} while (pgd++, addr = next, addr != end);
	tlb_end_vma(tlb, vma);
}

extern "C" void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
				 unsigned long end_addr, struct zap_details *details)
{
	unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
	if (start >= vma->vm_end)
		return;
	unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
	if (end <= vma->vm_start)
		return;

	if (vma->vm_file)
		uprobe_munmap(vma, start, end);
	/* A whole-area pfn map gives its memory-type reservation back while its first frame is still mapped. */
	if (vma->vm_flags & VM_PFNMAP)
		untrack_pfn(vma, 0, 0);
	if (start == end)
		return;
	if (is_vm_hugetlb_page(vma)) {
		/* The file's i_mmap lock keeps PMD sharing away while the area goes. */
		if (vma->vm_file) {
			struct address_space *mapping = vma->vm_file->f_mapping;

			RwSemWriteGuard guard(mapping->i_mmap_rwsem);
			__unmap_hugepage_range_final(tlb, vma, start, end, nullptr);
		}
		return;
	}
	unmap_page_range(tlb, vma, start, end, details);
}

extern "C" void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
			   unsigned long end_addr)
{
	struct mm_struct *mm = vma->vm_mm;

	mmu_notifier_invalidate_range_start(mm, start_addr, end_addr);
	for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
		unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
	mmu_notifier_invalidate_range_end(mm, start_addr, end_addr);
}

static void zap_areas(struct vm_area_struct *vma, unsigned long start, unsigned long size,
		      struct zap_details *details, bool single)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_gather tlb;
	const unsigned long end = start + size;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	mmu_notifier_invalidate_range_start(mm, start, end);
	for (; vma && vma->vm_start < end; vma = vma->vm_next) {
		unmap_single_vma(&tlb, vma, start, end, details);
		if (single)
			break;
	}
	mmu_notifier_invalidate_range_end(mm, start, end);
	tlb_finish_mmu(&tlb, start, end);
}

extern "C" void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
			       struct zap_details *details)
{
	zap_areas(vma, start, size, details, false);
}

extern "C" void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
				      struct zap_details *details)
{
	zap_areas(vma, address, size, details, true);
}

extern "C" int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	/* Compared without adding: a size that wraps the address is not inside the area either. */
	if (address < vma->vm_start || address > vma->vm_end || size > vma->vm_end - address ||
	    !(vma->vm_flags & VM_PFNMAP))
		return -1;
	zap_page_range_single(vma, address, size, nullptr);
	return 0;
}

extern "C" void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
				    int even_cows)
{
	const pgoff_t hba = (pgoff_t)holebegin >> PAGE_SHIFT;
	pgoff_t hlen = ((pgoff_t)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	/* A zero length, or one that wraps, reaches to the end of the file. */
	pgoff_t last = hba + hlen - 1;
	if (last < hba || hlen == 0)
		last = ULONG_MAX;

	struct zap_details details = {
		.check_mapping = even_cows ? nullptr : mapping,
		.first_index = hba,
		.last_index = last,
		.ignore_dirty = false,
		.check_swap_entries = false,
	};

	RwSemWriteGuard guard(mapping->i_mmap_rwsem);
	if (!RB_EMPTY_ROOT(&mapping->i_mmap)) {
		for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, hba, last); vma;
		     vma = vma_interval_tree_iter_next(vma, hba, last)) {
			const pgoff_t vba = vma->vm_pgoff;
			const pgoff_t vea = vba + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
			const pgoff_t zba = details.first_index > vba ? details.first_index : vba;
			const pgoff_t zea = details.last_index < vea ? details.last_index : vea;
			zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
					      (zea - zba + 1) << PAGE_SHIFT, &details);
		}
	}
}

/* ---- freeing page tables ---- */

static void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
	struct page *token = pmd_page(*pmd);

	pmd_clear(pmd);
	pte_free_tlb(tlb, token, addr);
	atomic_long_add(-1, &tlb->mm->nr_ptes);
}

/* True when a table covering [start & ~(span - 1), + span) may go: nothing outside [floor, ceiling) uses it. */
static bool table_may_go(unsigned long start, unsigned long end, unsigned long floor, unsigned long ceiling,
			 unsigned long mask)
{
	start &= mask;
	if (start < floor)
		return false;
	if (ceiling) {
		ceiling &= mask;
		if (!ceiling)
			return false;
	}
	return !(end - 1 > ceiling - 1);
}

static void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	const unsigned long start = addr;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(pmd))
			continue;
		free_pte_range(tlb, pmd, addr);
	} while (pmd++, addr = next, addr != end);

	if (!table_may_go(start, end, floor, ceiling, PUD_MASK))
		return;
	pmd = pmd_offset(pud, start & PUD_MASK);
	pud_clear(pud);
	pmd_free_tlb(tlb, pmd, start & PUD_MASK);
	atomic_long_add(-1, &tlb->mm->nr_pmds);
}

static void free_pud_range(struct mmu_gather *tlb, pgd_t *pgd, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	const unsigned long start = addr;
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud))
			continue;
		free_pmd_range(tlb, pud, addr, next, floor, ceiling);
	} while (pud++, addr = next, addr != end);

	if (!table_may_go(start, end, floor, ceiling, PGDIR_MASK))
		return;
	pud = pud_offset(pgd, start & PGDIR_MASK);
	pgd_clear(pgd);
	pud_free_tlb(tlb, pud, start & PGDIR_MASK);
}

extern "C" void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
			       unsigned long floor, unsigned long ceiling)
{
	/*
	 * A pte table is shared by everything in its 2 MiB: keep it when the
	 * range does not cover it up to floor and ceiling (another area, or
	 * the edge of what the caller may free, lies in it).
	 */
	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;

	pgd_t *pgd = pgd_offset(tlb->mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		free_pud_range(tlb, pgd, addr, next, floor, ceiling);
	} while (pgd++, addr = next, addr != end);
}

extern "C" void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
			      unsigned long ceiling)
{
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		const unsigned long addr = vma->vm_start;

		/* Reverse-map walkers must not reach the tables once they go. */
		unlink_anon_vmas(vma);
		unlink_file_vma(vma);

		/* Neighbours within one pte table's reach are freed in one walk (never a huge-page area's). */
		while (!(vma->vm_flags & VM_HUGETLB) && next && next->vm_start <= vma->vm_end + PMD_SIZE &&
		       !(next->vm_flags & VM_HUGETLB)) {
			vma = next;
			next = vma->vm_next;
			unlink_anon_vmas(vma);
			unlink_file_vma(vma);
		}
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}
