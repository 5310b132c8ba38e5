/*
 * Host "RAM" for memory-management tests: one 64 MiB buffer aligned to
 * 2 MiB stands for physical memory from address 0, with a real descriptor
 * array for its frames. Linking physmem_host.cpp points page_offset_base
 * (so __va/__pa work) and the host memory map of <varno/mm.h> at them:
 * pfn_to_page, page_address and virt_to_page then behave as in the kernel
 * for addresses inside the buffer.
 *
 * Frame layout: pfn 0 .. 4095 are in ZONE_DMA (below 16 MiB), the rest in
 * ZONE_DMA32, all on node 0; descriptors start clean (no flags, _mapcount
 * -1, _refcount 0).
 *
 * pages_host.cpp adds a simple page allocator over this RAM (alloc_pages,
 * __free_pages, __get_free_pages, free_pages, get_page, put_page ...) for
 * tests of code that needs pages. It defines the same page functions as
 * slab_host.cpp: a test links one of the two.
 */
#pragma once
#include <stddef.h>

#define PHYSMEM_HOST_BYTES (64UL << 20)
#define PHYSMEM_HOST_PAGES (PHYSMEM_HOST_BYTES >> 12)
#define PHYSMEM_HOST_DMA_PAGES 4096UL

struct page;

#ifdef __cplusplus
extern "C" {
#endif
/* Sets everything up; idempotent (a static constructor calls it too). */
void physmem_host_init(void);
/* Kernel address of physical address 0. */
char *physmem_host_base(void);
/* The descriptor of pfn 0. */
struct page *physmem_host_map(void);
/* Whether [p, p + len) lies in the host RAM. */
bool physmem_host_contains(const void *p, size_t len);
/* Zeroes every descriptor back to the clean state described above. */
void physmem_host_reset_map(void);

/* pages_host.cpp controls. */
/* Let the next n page allocations succeed and fail every one after; n < 0: never fail. */
void pages_host_fail_after(long n);
/* Pages handed out and not freed. */
long pages_host_live_pages(void);
/* Mark every block handed out from now on as taken from the emergency reserves (index all ones). */
void pages_host_from_reserves(bool on);
#ifdef __cplusplus
}

/* Scoped failure injection for page allocations. */
class PagesHostFailAfter {
public:
	explicit PagesHostFailAfter(long n) { pages_host_fail_after(n); }
	~PagesHostFailAfter() { pages_host_fail_after(-1); }
	PagesHostFailAfter(const PagesHostFailAfter &) = delete;
	PagesHostFailAfter &operator=(const PagesHostFailAfter &) = delete;
};
#endif
