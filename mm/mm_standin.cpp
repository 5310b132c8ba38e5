/*
 * STAND-IN for the page allocator's page interface until the memory map
 * exists: pages come from the boot-memory object allocator (which hands
 * out page-aligned blocks for page requests) and are reached through the
 * direct mapping. References are not counted: a page lives until freed.
 */
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/errno.h>

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	unsigned long addr = __get_free_pages(gfp_mask, order);

	return addr ? virt_to_page(addr) : nullptr;
}

void __free_pages(struct page *page, unsigned int order)
{
	free_pages((unsigned long)page_address(page), order);
}

void get_page(struct page *page) {}
void put_page(struct page *page) {}

/* No user address space exists yet: there are no user pages to pin. */
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	return -EFAULT;
}
