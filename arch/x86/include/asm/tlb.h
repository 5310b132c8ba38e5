/*
 * Teardown batching: an mmu_gather collects the pages and page tables a
 * teardown removes and the TLB range it dirtied, and frees them only after
 * that range has been flushed on every CPU of the address space.
 */
#pragma once
#include <varno/types.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <asm/pgalloc.h>

struct mm_struct;
struct page;
struct vm_area_struct;

/*
 * A batch of gathered pages. The first batch is inside the gather, its
 * pages in __pages; each extra batch is one page whose pointers follow the
 * header (mmu_gather_pages).
 */
struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;   /* pages held */
	unsigned int max;  /* capacity */
};

/* Pages held by the first batch, inside the gather itself. */
#define MMU_GATHER_BUNDLE 8
/* An extra batch is one page: 510 pointers after the header. */
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
/* At most this many extra batches before a flush is forced (about 10,000 pages). */
#define MAX_GATHER_BATCH_COUNT (10000UL / MAX_GATHER_BATCH)

struct mmu_gather {
	struct mm_struct *mm;
	/* The range still to flush; end 0: nothing pending. */
	unsigned long start;
	unsigned long end;
	unsigned int fullmm : 1;          /* the whole address space goes */
	unsigned int need_flush_all : 1;  /* flush everything, not [start, end) */
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct page *__pages[MMU_GATHER_BUNDLE];
	unsigned int batch_count;
	unsigned long addr;               /* the last address whose entry was cleared */
	int page_size;                    /* 0 until the first page */
};

static inline struct page **mmu_gather_pages(struct mmu_gather *tlb, struct mmu_gather_batch *batch)
{
	return batch == &tlb->local ? tlb->__pages : (struct page **)(batch + 1);
}

extern "C" {
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
void tlb_flush_mmu_free(struct mmu_gather *tlb);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
/* True when the page was not taken: the caller must flush first. */
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, int page_size);
}

/* Widen the pending flush range to the page at address. */
static inline void __tlb_adjust_range(struct mmu_gather *tlb, unsigned long address)
{
	if (address < tlb->start)
		tlb->start = address;
	if (address + PAGE_SIZE > tlb->end)
		tlb->end = address + PAGE_SIZE;
}

/* Add a page; a full gather is flushed and the page added again. */
static inline void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	if (__tlb_remove_page_size(tlb, page, (int)PAGE_SIZE)) {
		tlb_flush_mmu(tlb);
		tlb->page_size = (int)PAGE_SIZE;
		__tlb_adjust_range(tlb, tlb->addr);
		__tlb_remove_page_size(tlb, page, (int)PAGE_SIZE);
	}
}

/* A cleared entry: its page goes into the flush range. */
static inline void tlb_remove_tlb_entry(struct mmu_gather *tlb, pte_t *ptep, unsigned long address)
{
	__tlb_adjust_range(tlb, address);
	tlb->addr = address;
}

#define tlb_start_vma(tlb, vma) do { } while (0)
#define tlb_end_vma(tlb, vma) do { } while (0)
#define pte_free_tlb(tlb, ptep, address)              \
	do {                                          \
		__tlb_adjust_range((tlb), (address)); \
		___pte_free_tlb((tlb), (ptep));       \
	} while (0)
#define pmd_free_tlb(tlb, pmdp, address)              \
	do {                                          \
		__tlb_adjust_range((tlb), (address)); \
		___pmd_free_tlb((tlb), (pmdp));       \
	} while (0)
#define pud_free_tlb(tlb, pudp, address)              \
	do {                                          \
		__tlb_adjust_range((tlb), (address)); \
		___pud_free_tlb((tlb), (pudp));       \
	} while (0)
