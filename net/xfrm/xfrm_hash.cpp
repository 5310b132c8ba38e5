/*
 * Bucket arrays of the policy and association tables: one page or less
 * from the general allocator, larger ones from the virtual-memory allocator
 * when hash tables are spread over nodes, else whole pages.
 */
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/page_services.h>
#include "xfrm_internal.h"

namespace {

/* The smallest page order that holds sz bytes. */
unsigned int hash_order(unsigned int sz)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < sz)
		order++;
	return order;
}

} // namespace

struct hlist_head *xfrm_hash_alloc(unsigned int sz)
{
	if (sz <= PAGE_SIZE)
		return static_cast<struct hlist_head *>(kzalloc(sz, GFP_KERNEL));
	if (hashdist)
		return static_cast<struct hlist_head *>(vzalloc(sz));
	return reinterpret_cast<struct hlist_head *>(
		__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, hash_order(sz)));
}

void xfrm_hash_free(struct hlist_head *n, unsigned int sz)
{
	if (!n)
		return;
	if (sz <= PAGE_SIZE)
		kfree(n);
	else if (hashdist)
		vfree(n);
	else
		free_pages((unsigned long)n, hash_order(sz));
}
