/*
 * Allocations by kernel address: the block's direct-map address instead of
 * its descriptor.
 */
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>

extern "C" {

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = alloc_pages_current(gfp_mask, order);

	return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

} // extern "C"

EXPORT_SYMBOL(__get_free_pages);
EXPORT_SYMBOL(get_zeroed_page);
