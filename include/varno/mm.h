/*
 * Pages: the page descriptor, its frame number and its kernel address.
 *
 * STAND-IN until the memory map exists (mm/mm_standin.cpp): descriptors sit
 * in a virtual array indexed by frame number that is never dereferenced
 * here, every page is reached through the direct mapping, references are
 * not counted, and there are no user pages to pin.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <asm/page.h>

/* Opaque until the memory map gives it fields; 64 bytes as it will be. */
struct page {
	unsigned long __standin[8];
};

#define VMEMMAP_START _AC(0xffffea0000000000, UL)
#define vmemmap ((struct page *)VMEMMAP_START)

#ifdef __VARNO_HOST_TEST
/* Host tests: a frame number is a host address shifted, the "map" is 1:1. */
#undef vmemmap
#define vmemmap ((struct page *)0x100000000000UL)
#define __mm_pa(x) ((unsigned long)(x))
#define __mm_va(x) ((void *)(unsigned long)(x))
#else
#define __mm_pa(x) __pa(x)
#define __mm_va(x) __va(x)
#endif

#define page_to_pfn(page) ((unsigned long)((page) - vmemmap))
#define pfn_to_page(pfn)  (vmemmap + (pfn))
#define virt_to_page(kaddr) pfn_to_page(__mm_pa(kaddr) >> PAGE_SHIFT)
#define nth_page(page, n) ((page) + (n))
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

static inline void *page_address(const struct page *page)
{
	return __mm_va(page_to_pfn(page) << PAGE_SHIFT);
}

#ifdef __cplusplus
extern "C" {
#endif
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
void __free_pages(struct page *page, unsigned int order);
void get_page(struct page *page);
void put_page(struct page *page);
/* Pin the user pages of [start, start + nr_pages pages); the count pinned or -errno. */
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
#ifdef __cplusplus
}
#endif

#define alloc_page(gfp) alloc_pages(gfp, 0)
#define __free_page(page) __free_pages((page), 0)
