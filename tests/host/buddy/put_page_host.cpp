/*
 * The last reference of a page, as the page allocator's tests need it: the
 * kernel's put_page lives with the LRU code (mm/swap.cpp), which these tests
 * do not build; their pages never reach an LRU list, so dropping the last
 * reference frees a compound page through its destructor and any other
 * page straight back to the allocator.
 */
#include "host_prefix.h"
#include <varno/gfp.h>
#include <varno/mm.h>
#include "host_unprefix.h"

extern "C" void __put_page(struct page *page)
{
	if (PageCompound(page)) {
		compound_page_dtor *dtor = get_compound_page_dtor(page);
		if (dtor)
			dtor(page);
		else
			free_compound_page(page);
		return;
	}
	free_hot_cold_page(page, false);
}

extern "C" void put_page(struct page *page)
{
	page = compound_head(page);
	if (put_page_testzero(page))
		__put_page(page);
}

/* get_page's device-page branch: these tests make no device pages. */
extern "C" void get_zone_device_page(struct page *page) {}
