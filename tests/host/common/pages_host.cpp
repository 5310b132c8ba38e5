/*
 * A simple page allocator over the host RAM of physmem_host.cpp, for host
 * tests of code that takes pages (slab, vmalloc, per-CPU chunks, page
 * tables ...). Blocks are found first-fit at their natural alignment in a
 * frame bitmap under one mutex; the descriptors are set up as the real
 * allocator leaves them (reference count 1, compound pages with head and
 * tails), and free pages are poisoned for AddressSanitizer so a use after
 * free is caught. Defines the page functions slab_host.cpp also defines:
 * link one of the two.
 */
#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sanitizer/asan_interface.h>
#include <vector>

namespace {

std::mutex lock;
std::vector<bool> used;
std::atomic<long> fail_budget{-1};
std::atomic<long> live;
std::atomic<bool> from_reserves;
bool ready;

void ensure_ready()
{
	if (ready)
		return;
	physmem_host_init();
	used.assign(PHYSMEM_HOST_PAGES, false);
	/* pfn 0 stays out of use: its direct-map address is the buffer start, fine, but
	 * a physical address of 0 too often means "none". */
	used[0] = true;
	ASAN_POISON_MEMORY_REGION(physmem_host_base() + PAGE_SIZE, PHYSMEM_HOST_BYTES - PAGE_SIZE);
	ready = true;
}

bool allocation_allowed()
{
	long b = fail_budget.load();
	while (b >= 0) {
		if (b == 0)
			return false;
		if (fail_budget.compare_exchange_weak(b, b - 1))
			return true;
	}
	return true;
}

long find_block(unsigned int order, gfp_t gfp)
{
	unsigned long n = 1UL << order;
	unsigned long limit = PHYSMEM_HOST_PAGES;

	if (gfp & __GFP_DMA)
		limit = PHYSMEM_HOST_DMA_PAGES;
	for (unsigned long pfn = 0; pfn + n <= limit; pfn += n) {
		unsigned long k = 0;
		while (k < n && !used[pfn + k])
			k++;
		if (k == n)
			return (long)pfn;
	}
	return -1;
}

void prep_block(struct page *page, unsigned int order, gfp_t gfp)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		struct page *p = page + i;
		p->flags &= ~((1UL << __NR_PAGEFLAGS) - 1);
		p->mapping = nullptr;
		p->index = 0;
		p->private_ = 0;
		p->mem_cgroup = nullptr;
		atomic_set(&p->_mapcount, -1);
		set_page_count(p, 0);
		INIT_LIST_HEAD(&p->lru);
	}
	set_page_count(page, 1);
	if (from_reserves.load())
		page->index = ~0UL;
	if ((gfp & __GFP_COMP) && order)
		prep_compound_page(page, order);
}

} // namespace

extern "C" {

void pages_host_fail_after(long n) { fail_budget.store(n < 0 ? -1 : n); }
long pages_host_live_pages(void) { return live.load(); }
void pages_host_from_reserves(bool on) { from_reserves.store(on); }

void prep_compound_page(struct page *page, unsigned int order) { compound_page_layout(page, order); }

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
				    nodemask_t *nodemask)
{
	if (order >= MAX_ORDER || !allocation_allowed())
		return nullptr;
	std::lock_guard<std::mutex> g(lock);
	ensure_ready();
	long pfn = find_block(order, gfp_mask);
	if (pfn < 0)
		return nullptr;
	for (unsigned long i = 0; i < (1UL << order); i++)
		used[pfn + i] = true;
	char *addr = physmem_host_base() + ((unsigned long)pfn << PAGE_SHIFT);
	ASAN_UNPOISON_MEMORY_REGION(addr, PAGE_SIZE << order);
	if (gfp_mask & __GFP_ZERO)
		std::memset(addr, 0, PAGE_SIZE << order);
	struct page *page = physmem_host_map() + pfn;
	prep_block(page, order, gfp_mask);
	live += 1L << order;
	return page;
}

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	return __alloc_pages_nodemask(gfp_mask, order, nullptr, nullptr);
}
struct page *alloc_pages_current(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages(gfp_mask, order);
}
struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages(gfp_mask, order);
}
struct page *__alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages(gfp_mask, order);
}

static void release_block(struct page *page, unsigned int order)
{
	std::lock_guard<std::mutex> g(lock);
	unsigned long pfn = page_to_pfn(page);
	if (pfn >= PHYSMEM_HOST_PAGES || pfn + (1UL << order) > PHYSMEM_HOST_PAGES)
		std::abort();
	for (unsigned long i = 0; i < (1UL << order); i++) {
		if (!used[pfn + i])
			std::abort(); /* double free */
		used[pfn + i] = false;
		struct page *p = page + i;
		p->flags &= ~((1UL << __NR_PAGEFLAGS) - 1);
		p->mapping = nullptr;
		clear_compound_head(p);
		INIT_LIST_HEAD(&p->lru);
		atomic_set(&p->_mapcount, -1);
		p->private_ = 0;
	}
	ASAN_POISON_MEMORY_REGION(page_address(page), PAGE_SIZE << order);
	live -= 1L << order;
}

void free_compound_page(struct page *page) { release_block(page, compound_order(page)); }

void __free_pages(struct page *page, unsigned int order)
{
	if (put_page_testzero(page))
		release_block(page, order);
}

void free_page_array(struct page *const *pages, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++) {
		if (!pages[i])
			std::abort();
		__free_pages(pages[i], 0);
	}
}

void free_hot_cold_page(struct page *page, bool cold) { release_block(page, 0); }

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = alloc_pages(gfp_mask, order);
	return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page(addr), order);
}

void get_page(struct page *page) { page_ref_inc(compound_head(page)); }

void __put_page(struct page *page)
{
	if (PageCompound(page))
		free_compound_page(page);
	else
		release_block(page, 0);
}

void put_page(struct page *page)
{
	page = compound_head(page);
	if (put_page_testzero(page))
		__put_page(page);
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(page + i, 1);
}

} // extern "C"
