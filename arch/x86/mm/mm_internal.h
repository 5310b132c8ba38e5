/* Shared between the direct-map builder and the kernel page-table code. */
#pragma once
#include <asm/pgtable.h>

/* One piece of a range to map, with the large page sizes it may use. */
struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask;
};
#define NR_RANGE_MR 5

/* Split [start, end) into 4 KiB head, 2 MiB, 1 GiB, 2 MiB and 4 KiB pieces; returns the count. */
int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end);

extern "C" {
/* Tear down the mappings of [start, end); direct: the direct map (frames not freed). */
void remove_pagetable(unsigned long start, unsigned long end, bool direct);
/* Release a page-table or memory-map page of 2^order pages (boot-time ones too). */
void free_pagetable(struct page *page, int order);
/* The processor maps 2 MiB pages (CPUID page size extension). */
bool cpu_has_pse(void);
/* Large sizes the processor supports: 1 << PG_LEVEL_2M and 1 << PG_LEVEL_1G. */
extern int page_size_mask;
/* The early page-table buffer in brk, in frame numbers. */
extern unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
extern bool can_use_brk_pgt;
extern unsigned long max_pfn_mapped;

unsigned long phys_pud_init(pud_t *pud_page, unsigned long paddr, unsigned long paddr_end,
			    unsigned long page_size_mask);
unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long paddr, unsigned long paddr_end,
			    unsigned long page_size_mask, pgprot_t prot);
unsigned long phys_pte_init(pte_t *pte_page, unsigned long paddr, unsigned long paddr_end,
			    pgprot_t prot);
}

/* For the tests: forget every recorded range of mapped frames. */
void pfn_mapped_reset_for_test(void);

static inline void *alloc_low_page(void) { return alloc_low_pages(1); }
