/*
 * User page tables below the top level: their split locks, on-demand
 * allocation, the copy at fork and the teardown of mappings and tables.
 *
 * Every pte table and every middle-level table page has its own lock
 * (page->ptl). A pte table's entries are guarded by its own page's lock;
 * a middle-level entry (and so the population of the pte table under it)
 * by the lock of the page holding the middle-level table. Upper levels of
 * a user address space are populated under mm->page_table_lock, kernel pte
 * tables under init_mm's.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>
#include <varno/sched.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/paravirt.h>

struct mmu_gather;
struct address_space;

/* A teardown restricted to the pages of one file range (NULL details: everything). */
struct zap_details {
	struct address_space *check_mapping; /* only this mapping's pages; NULL: all */
	pgoff_t first_index;                 /* the file range, in pages */
	pgoff_t last_index;
	bool ignore_dirty;                   /* leave dirty file pages alone */
	bool check_swap_entries;             /* also remove swap entries */
};

extern "C" {
bool ptlock_alloc(struct page *page);
void ptlock_free(struct page *page);
void ptlock_cache_init(void);

/* The lock guarding *pmd: the one of the page holding the middle-level table. */
spinlock_t *pmd_lockptr(struct mm_struct *mm, pmd_t *pmd);

/* Fill an empty middle-level entry with a new pte table; 0 or -ENOMEM. */
int __pte_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
/* A pte table that was never linked in, with its lock. */
void pte_free(struct mm_struct *mm, struct page *pte_page);

/* Fork: the copy-on-write copy of one area's tables into dst_mm. */
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
		      unsigned long end, struct zap_details *details);
void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
		      unsigned long end, struct zap_details *details);
/* Every area from vma on that starts below end. */
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
		    struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details);
/* 0, or -1 when the range is not inside a VM_PFNMAP area. */
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);

/* Frees the tables of the areas from vma on, between floor and ceiling (0: the top). */
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);

/* The page an entry maps, unless it is special (pfn maps, the zero page): then NULL. */
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);

/* The first pfn past the memory map (set at start-up). */
extern unsigned long highest_memmap_pfn;
}

/* ---- split locks ---- */

static inline spinlock_t *ptlock_ptr(struct page *page) { return page->ptl; }
static inline void ptlock_init(struct page *page) { spin_lock_init(ptlock_ptr(page)); }
/* The lock of the pte table under *pmd: inline, as every fault takes it. */
static inline spinlock_t *pte_lockptr(struct mm_struct *mm, pmd_t *pmd) { return ptlock_ptr(pmd_page(*pmd)); }

/* A new pte table page: its lock and the page-table count. */
static inline bool pgtable_page_ctor(struct page *page)
{
	if (!ptlock_alloc(page))
		return false;
	ptlock_init(page);
	inc_zone_page_state(page, NR_PAGETABLE);
	return true;
}
static inline void pgtable_page_dtor(struct page *page)
{
	ptlock_free(page);
	page->mapping = nullptr;
	dec_zone_page_state(page, NR_PAGETABLE);
}
/* A new middle-level table page: its lock. */
static inline bool pgtable_pmd_page_ctor(struct page *page)
{
	if (!ptlock_alloc(page))
		return false;
	ptlock_init(page);
	return true;
}
static inline void pgtable_pmd_page_dtor(struct page *page) { ptlock_free(page); }

static inline spinlock_t *pmd_lock(struct mm_struct *mm, pmd_t *pmd)
{
	spinlock_t *ptl = pmd_lockptr(mm, pmd);
	spin_lock(ptl);
	return ptl;
}

static inline pte_t *pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long address,
					 spinlock_t **ptlp)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	pte_t *pte = pte_offset_map(pmd, address);
	*ptlp = ptl;
	spin_lock(ptl);
	return pte;
}
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
	spin_unlock(ptl);
	pte_unmap(pte);
}

/* True on failure (out of memory); otherwise *pmd points at a pte table. */
static inline bool pte_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	return unlikely(pmd_none(*pmd)) && __pte_alloc(mm, pmd, address);
}
static inline pte_t *pte_alloc_map(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	return pte_alloc(mm, pmd, address) ? nullptr : pte_offset_map(pmd, address);
}
static inline pte_t *pte_alloc_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long address,
					spinlock_t **ptlp)
{
	return pte_alloc(mm, pmd, address) ? nullptr : pte_offset_map_lock(mm, pmd, address, ptlp);
}

/* Batched pte updates (a paravirtual guest may defer them); nothing on bare hardware. */
static inline void arch_enter_lazy_mmu_mode(void) { pv_mmu_ops.lazy_mode.enter(); }
static inline void arch_leave_lazy_mmu_mode(void) { pv_mmu_ops.lazy_mode.leave(); }

/* Resident-set counters of an address space. */
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	long val = atomic_long_read(&mm->rss_stat.count[member]);
	return val < 0 ? 0 : (unsigned long)val;
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat.count[member]);
}
/*
 * A change made by the running task to its own address space goes to the
 * task's cache (folded in by sync_mm_rss()); one to another address space
 * goes straight to that space's counter.
 */
static inline void add_mm_counter_fast(struct mm_struct *mm, int member, int value)
{
	struct task_struct *task = current;

	if (likely(task->mm == mm))
		task->rss_stat.count[member] += value;
	else
		add_mm_counter(mm, member, value);
}
static inline void inc_mm_counter_fast(struct mm_struct *mm, int member)
{
	add_mm_counter_fast(mm, member, 1);
}
static inline void dec_mm_counter_fast(struct mm_struct *mm, int member)
{
	add_mm_counter_fast(mm, member, -1);
}
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
	       get_mm_counter(mm, MM_SHMEMPAGES);
}
static inline void update_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}
