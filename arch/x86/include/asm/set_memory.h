/*
 * Changing the protection and cache mode of kernel memory: every mapping of
 * the frames (direct map, image, vmalloc aliases) changes together.
 */
#pragma once
#include <varno/types.h>
#include <asm/pgtable_types.h>

/* Declares the calls that change page attributes, in families that differ in how the target is
   named: a start address with a page count, an array of addresses, an array of page pointers, or
   one page with a count. Cache modes appear in every family, while execute and write permission
   changes exist only in the forms that take a count. */
struct page;

/* The values are separate bits, so they can be combined in one int: CPA_FLUSHTLB | CPA_PAGES_ARRAY
   is 5. */
#define CPA_FLUSHTLB        1
#define CPA_ARRAY           2
#define CPA_PAGES_ARRAY     4
#define CPA_FREE_PAGETABLES 8

extern "C" {
/* Bits to set and bits to clear travel in one call, so a multi-bit field can be replaced without a
   second pass. */
int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
			     pgprot_t mask_clr, int force_split, int in_flag,
			     struct page **pages);

int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wt(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wt(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);

/* Here addr points to a list and addrinarray counts its entries, so the addresses need not be
   contiguous. */
int set_memory_array_uc(unsigned long *addr, int addrinarray);
int set_memory_array_wc(unsigned long *addr, int addrinarray);
int set_memory_array_wt(unsigned long *addr, int addrinarray);
int set_memory_array_wb(unsigned long *addr, int addrinarray);

int set_pages_array_uc(struct page **pages, int addrinarray);
int set_pages_array_wc(struct page **pages, int addrinarray);
int set_pages_array_wt(struct page **pages, int addrinarray);
int set_pages_array_wb(struct page **pages, int addrinarray);

int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_x(struct page *page, int numpages);
int set_pages_nx(struct page *page, int numpages);
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);

/* Takes a frame number, not a physical address: with 4 KiB pages, physical 0x200000 is pfn 0x200. */
int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address, unsigned numpages,
			    unsigned long page_flags);
void unmap_pud_range_nofree(pgd_t *pgd, unsigned long start, unsigned long end);
void clflush_cache_range(void *vaddr, unsigned int size);
pmd_t *lookup_pmd_address(unsigned long address);
}
