/*
 * STAND-IN for the buffer heads that page reclaim calls but that do not
 * exist yet (cpusets and memory cgroups: cgroup_standin.cpp). Each keeps its
 * final interface. Delete each piece when its subsystem lands.
 */
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/page_services.h>
#include <varno/pagemap.h>
#include <varno/init.h>
#include <varno/swap.h>
#include "page_alloc_internal.h"

/* STAND-IN (A): no buffer heads until the block layer exists: a page without private data has none to drop. */
extern "C" int try_to_free_buffers(struct page *page)
{
	return !PagePrivate(page);
}

/* STAND-IN (D): no buffer heads until the block layer exists: a page has none to invalidate. */
extern "C" void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {}
