/*
 * Huge page-table entries: a 2 MiB page is one PMD entry, a 1 GiB page one
 * PUD entry. Finding and making them, sharing PMD tables between the shared
 * mappings of one file, copying at fork, unmapping, re-protecting and
 * following them for get_user_pages.
 *
 * A shared PMD table counts its sharers in its page's reference count:
 * 1 + the address spaces beyond the first whose PUD entry points at it.
 * The file mapping's i_mmap lock (written) serialises sharing and
 * unsharing; entries change under their page-table lock.
 */
#include <varno/hugetlb.h>
#include <varno/migrate.h>
#include <varno/mman.h>
#include <varno/rmap.h>
#include <varno/mm_tables.h>
#include <varno/mmu_notifier.h>
#include <varno/file.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <asm/pgalloc.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <asm/current.h>

#define FOLL_WRITE 0x01
#define FOLL_GET   0x04
#define FOLL_DUMP  0x08

namespace {

bool vma_shareable(struct vm_area_struct *vma, unsigned long addr)
{
	unsigned long base = addr & PUD_MASK;
	unsigned long end = base + PUD_SIZE;

	return (vma->vm_flags & VM_MAYSHARE) && vma->vm_start <= base && end <= vma->vm_end;
}

/* The address in svma of the file page idx, or 0 when that address cannot share. */
unsigned long page_table_shareable(struct vm_area_struct *svma, struct vm_area_struct *vma,
				   unsigned long addr, pgoff_t idx)
{
	unsigned long saddr = ((idx - svma->vm_pgoff) << PAGE_SHIFT) + svma->vm_start;
	unsigned long sbase = saddr & PUD_MASK;
	unsigned long s_end = sbase + PUD_SIZE;
	unsigned long vm_flags = vma->vm_flags & VM_LOCKED_CLEAR_MASK;
	unsigned long svm_flags = svma->vm_flags & VM_LOCKED_CLEAR_MASK;

	if (pmd_index(addr) != pmd_index(saddr) || vm_flags != svm_flags || sbase < svma->vm_start ||
	    svma->vm_end < s_end)
		return 0;
	return saddr;
}

/*
 * The range a change of [start, end) may take entries from: an area that
 * may use a shared PMD table loses the whole gigabyte of entries when it
 * lets go of the table, those outside [start, end) too.
 */
void shared_table_span(struct vm_area_struct *vma, unsigned long *start, unsigned long *end)
{
	if (!(vma->vm_flags & VM_MAYSHARE) || huge_page_size(hstate_vma(vma)) != PMD_SIZE)
		return;
	*start &= PUD_MASK;
	*end = ALIGN(*end, PUD_SIZE);
}

struct page *page_of_table(void *entry)
{
	return virt_to_page((void *)((unsigned long)entry & PAGE_MASK));
}

} // namespace

spinlock_t *huge_pte_lockptr(struct hstate *h, struct mm_struct *mm, pte_t *pte)
{
	if (huge_page_size(h) == PMD_SIZE)
		return pmd_lockptr(mm, (pmd_t *)pte);
	return &mm->page_table_lock;
}

pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);

	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return nullptr;
	if (pud_huge(*pud))
		return (pte_t *)pud;
	return (pte_t *)pmd_offset(pud, addr);
}

pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	struct address_space *mapping = vma->vm_file->f_mapping;
	pgoff_t idx = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	pte_t *spte = nullptr;
	pte_t *pte;

	if (!vma_shareable(vma, addr))
		return (pte_t *)pmd_alloc(mm, pud, addr);

	down_write(&mapping->i_mmap_rwsem);
	for (struct vm_area_struct *svma = vma_interval_tree_iter_first(&mapping->i_mmap, idx, idx); svma;
	     svma = vma_interval_tree_iter_next(svma, idx, idx)) {
		if (svma == vma)
			continue;
		unsigned long saddr = page_table_shareable(svma, vma, addr, idx);
		if (!saddr)
			continue;
		spte = huge_pte_offset(svma->vm_mm, saddr);
		if (spte) {
			get_page(page_of_table(spte));
			break;
		}
	}
	if (spte) {
		spinlock_t *ptl = huge_pte_lockptr(hstate_vma(vma), mm, spte);

		SpinLock guard(*ptl);
		if (pud_none(*pud)) {
			pud_populate(mm, pud, (pmd_t *)((unsigned long)spte & PAGE_MASK));
			atomic_long_add(1, &mm->nr_pmds);
		} else {
			put_page(page_of_table(spte));
		}
	}
	pte = (pte_t *)pmd_alloc(mm, pud, addr);
	up_write(&mapping->i_mmap_rwsem);
	return pte;
}

int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep)
{
	pgd_t *pgd = pgd_offset(mm, *addr);
	pud_t *pud = pud_offset(pgd, *addr);
	struct page *table = page_of_table(ptep);

	BUG_ON(page_count(table) == 0);
	if (page_count(table) == 1)
		return 0;
	pud_clear(pud);
	/*
	 * The table stays in use by its other sharers, and the last of them
	 * frees it after a flush that reaches their processors alone. A
	 * lock-free page walk of this space (interrupts off) may still be
	 * reading it through the entry just cleared: wait for every such walk
	 * to end before this space lets go of it.
	 */
	kick_all_cpus_sync();
	put_page(table);
	atomic_long_add(-1, &mm->nr_pmds);
	*addr = ALIGN(*addr, HPAGE_SIZE * PTRS_PER_PTE) - HPAGE_SIZE;
	return 1;
}

pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	pud_t *pud = pud_alloc(mm, pgd, addr);
	pte_t *pte = nullptr;

	if (!pud)
		return nullptr;
	if (sz == PUD_SIZE) {
		pte = (pte_t *)pud;
	} else {
		BUG_ON(sz != PMD_SIZE);
		if (pud_none(*pud))
			pte = huge_pmd_share(mm, addr, pud);
		else
			pte = (pte_t *)pmd_alloc(mm, pud, addr);
	}
	BUG_ON(pte && pte_present(*pte) && !pte_huge(*pte));
	return pte;
}

int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);
	bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	int ret = 0;

	/* The parent's entries lose write permission: mirrors must follow. */
	if (cow)
		mmu_notifier_invalidate_range_start(src, vma->vm_start, vma->vm_end);
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += sz) {
		pte_t *src_pte = huge_pte_offset(src, addr);

		if (!src_pte)
			continue;
		pte_t *dst_pte = huge_pte_alloc(dst, addr, sz);
		if (!dst_pte) {
			ret = -ENOMEM;
			break;
		}
		/* A shared PMD table: the entries are there already. */
		if (dst_pte == src_pte)
			continue;

		spinlock_t *dst_ptl = huge_pte_lockptr(h, dst, dst_pte);
		spinlock_t *src_ptl = huge_pte_lockptr(h, src, src_pte);
		spin_lock(dst_ptl);
		spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);
		pte_t entry = huge_ptep_get(src_pte);
		if (huge_pte_none(entry)) {
			/* nothing */
		} else if (is_hugetlb_entry_migration(entry) || is_hugetlb_entry_hwpoisoned(entry)) {
			if (is_write_hugetlb_migration_entry(entry) && cow) {
				entry = make_hugetlb_migration_entry_read(entry);
				set_huge_pte_at(src, addr, src_pte, entry);
			}
			set_huge_pte_at(dst, addr, dst_pte, entry);
		} else {
			if (cow) {
				huge_ptep_set_wrprotect(src, addr, src_pte);
				mmu_notifier_invalidate_range(src, addr, addr + sz);
			}
			entry = huge_ptep_get(src_pte);
			struct page *ptepage = pte_page(entry);
			get_page(ptepage);
			page_dup_rmap(ptepage, true);
			set_huge_pte_at(dst, addr, dst_pte, entry);
			hugetlb_count_add((long)pages_per_huge_page(h), dst);
		}
		spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
	}
	if (cow) {
		flush_tlb_range(vma, vma->vm_start, vma->vm_end);
		mmu_notifier_invalidate_range_end(src, vma->vm_start, vma->vm_end);
	}
	return ret;
}

void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
			    unsigned long end, struct page *ref_page)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);

	WARN_ON(!is_vm_hugetlb_page(vma));
	BUG_ON(start & ~huge_page_mask(h));
	BUG_ON(end & ~huge_page_mask(h));

	unsigned long span_start = start, span_end = end;

	shared_table_span(vma, &span_start, &span_end);
	mmu_notifier_invalidate_range_start(mm, span_start, span_end);
	for (unsigned long address = start; address < end; address += sz) {
		pte_t *ptep = huge_pte_offset(mm, address);

		if (!ptep)
			continue;
		spinlock_t *ptl = huge_pte_lockptr(h, mm, ptep);
		const unsigned long table_base = address & PUD_MASK;
		spin_lock(ptl);
		if (huge_pmd_unshare(mm, &address, ptep)) {
			spin_unlock(ptl);
			/*
			 * Every entry of the gigabyte went with the table, and this
			 * space's processors may still cache them: the gather's
			 * flush must cover it, though no entry of it was cleared here.
			 */
			__tlb_adjust_range(tlb, table_base);
			tlb->end = max(tlb->end, table_base + PUD_SIZE);
			continue;
		}
		pte_t pte = huge_ptep_get(ptep);
		if (huge_pte_none(pte)) {
			spin_unlock(ptl);
			continue;
		}
		/* A migration or poison entry holds no page reference: just clear it. */
		if (!pte_present(pte)) {
			huge_pte_clear(mm, address, ptep);
			spin_unlock(ptl);
			continue;
		}
		struct page *page = pte_page(pte);
		if (ref_page) {
			if (page != ref_page) {
				spin_unlock(ptl);
				continue;
			}
			/* The owner took this page back for its copy-on-write: later faults here fail. */
			set_vma_resv_flags(vma, HPAGE_RESV_UNMAPPED);
		}
		pte = huge_ptep_get_and_clear(mm, address, ptep);
		__tlb_adjust_range(tlb, address);
		tlb->end = max(tlb->end, address + sz);
		if (huge_pte_dirty(pte))
			SetPageDirty(page);
		hugetlb_count_sub((long)pages_per_huge_page(h), mm);
		page_remove_rmap(page, true);
		spin_unlock(ptl);
		if (__tlb_remove_page_size(tlb, page, (int)sz)) {
			tlb_flush_mmu(tlb);
			tlb->page_size = (int)sz;
			__tlb_adjust_range(tlb, address);
			tlb->end = max(tlb->end, address + sz);
			__tlb_remove_page_size(tlb, page, (int)sz);
		}
		if (ref_page)
			break;
	}
	mmu_notifier_invalidate_range_end(mm, span_start, span_end);
}

void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma,
				  unsigned long start, unsigned long end, struct page *ref_page)
{
	__unmap_hugepage_range(tlb, vma, start, end, ref_page);
	/* Going away: no longer a candidate for PMD sharing (the i_mmap lock is held). */
	vma->vm_flags &= ~VM_MAYSHARE;
}

void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page)
{
	struct mmu_gather tlb;

	tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
	__unmap_hugepage_range(&tlb, vma, start, end, ref_page);
	tlb_finish_mmu(&tlb, start, end);
}

unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
					unsigned long end, pgprot_t newprot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long start = address;
	struct hstate *h = hstate_vma(vma);
	unsigned long pages = 0;
	struct address_space *mapping = vma->vm_file->f_mapping;
	/* What the mirrors and the flush cover: a table let go of takes its whole gigabyte along. */
	unsigned long span_start = start, span_end = end;

	shared_table_span(vma, &span_start, &span_end);

	BUG_ON(address >= end);
	mmu_notifier_invalidate_range_start(mm, span_start, span_end);
	down_write(&mapping->i_mmap_rwsem);
	for (; address < end; address += huge_page_size(h)) {
		pte_t *ptep = huge_pte_offset(mm, address);

		if (!ptep)
			continue;
		spinlock_t *ptl = huge_pte_lockptr(h, mm, ptep);
		spin_lock(ptl);
		if (huge_pmd_unshare(mm, &address, ptep)) {
			pages++;
			spin_unlock(ptl);
			continue;
		}
		pte_t pte = huge_ptep_get(ptep);
		if (is_hugetlb_entry_hwpoisoned(pte)) {
			spin_unlock(ptl);
			continue;
		}
		if (is_hugetlb_entry_migration(pte)) {
			if (is_write_hugetlb_migration_entry(pte)) {
				set_huge_pte_at(mm, address, ptep, make_hugetlb_migration_entry_read(pte));
				pages++;
			}
			spin_unlock(ptl);
			continue;
		}
		if (!huge_pte_none(pte)) {
			pte = huge_ptep_get_and_clear(mm, address, ptep);
			pte = huge_pte_modify(pte, newprot);
			set_huge_pte_at(mm, address, ptep, pte);
			pages++;
		}
		spin_unlock(ptl);
	}
	/*
	 * Before the i_mmap lock goes: an unshared PMD table may otherwise be
	 * freed and reused while another processor still caches it.
	 */
	flush_tlb_range(vma, span_start, span_end);
	mmu_notifier_invalidate_range(mm, span_start, span_end);
	up_write(&mapping->i_mmap_rwsem);
	mmu_notifier_invalidate_range_end(mm, span_start, span_end);
	return pages << h->order;
}

long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages,
			 long i, unsigned int flags)
{
	unsigned long pfn_offset;
	unsigned long vaddr = *position;
	unsigned long remainder = *nr_pages;
	struct hstate *h = hstate_vma(vma);

	while (vaddr < vma->vm_end && remainder) {
		spinlock_t *ptl = nullptr;
		bool absent;

		if (fatal_signal_pending(current)) {
			remainder = 0;
			break;
		}
		pte_t *pte = huge_pte_offset(mm, vaddr & huge_page_mask(h));
		if (pte) {
			ptl = huge_pte_lockptr(h, mm, pte);
			spin_lock(ptl);
		}
		absent = !pte || huge_pte_none(huge_ptep_get(pte));

		if (absent && (flags & FOLL_DUMP)) {
			struct page *cached = find_get_page(vma->vm_file->f_mapping,
							      linear_hugepage_index(vma, vaddr));
			if (!cached) {
				if (pte)
					spin_unlock(ptl);
				remainder = 0;
				break;
			}
			put_page(cached);
		}

		if (absent || !pte_present(huge_ptep_get(pte)) ||
		    ((flags & FOLL_WRITE) && !huge_pte_write(huge_ptep_get(pte)))) {
			if (pte)
				spin_unlock(ptl);
			int ret = hugetlb_fault(mm, vma, vaddr, (flags & FOLL_WRITE) ? FAULT_FLAG_WRITE : 0);
			if (!(ret & VM_FAULT_ERROR))
				continue;
			remainder = 0;
			break;
		}

		pfn_offset = (vaddr & ~huge_page_mask(h)) >> PAGE_SHIFT;
		struct page *page = pte_page(huge_ptep_get(pte));
		do {
			if (pages) {
				/* By frame number: a gigantic page may span memory sections. */
				pages[i] = pfn_to_page(page_to_pfn(page) + pfn_offset);
				get_page(pages[i]);
			}
			if (vmas)
				vmas[i] = vma;
			vaddr += PAGE_SIZE;
			++pfn_offset;
			--remainder;
			++i;
		} while (vaddr < vma->vm_end && remainder && pfn_offset < pages_per_huge_page(h));
		spin_unlock(ptl);
	}
	*nr_pages = remainder;
	*position = vaddr;
	return i ? i : -EFAULT;
}

struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags)
{
	struct page *page = nullptr;
	spinlock_t *ptl = pmd_lockptr(mm, pmd);

retry:
	/* Manual: dropped for the migration wait and taken again. */
	spin_lock(ptl);
	if (!pmd_huge(*pmd)) {
		spin_unlock(ptl);
		return nullptr;
	}
	pte_t pte = huge_ptep_get((pte_t *)pmd);
	if (pte_present(pte)) {
		page = pfn_to_page(pmd_pfn(*pmd) + ((address & ~PMD_MASK) >> PAGE_SHIFT));
		if (flags & FOLL_GET)
			get_page(page);
	} else if (is_hugetlb_entry_migration(pte)) {
		/* The wait takes the lock itself and drops it before sleeping. */
		spin_unlock(ptl);
		__migration_entry_wait(mm, (pte_t *)pmd, ptl);
		goto retry;
	}
	/* A poison entry: no page. */
	spin_unlock(ptl);
	return page;
}

struct page *follow_huge_pud(struct mm_struct *mm, unsigned long address, pud_t *pud, int flags)
{
	if (flags & FOLL_GET)
		return nullptr;
	return pfn_to_page(pud_pfn(*pud) + ((address & ~PUD_MASK) >> PAGE_SHIFT));
}
