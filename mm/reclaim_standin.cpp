/*
 * STAND-IN for the services the page allocator's slow path calls but that
 * do not exist yet: page reclaim and its per-node threads, compaction, the
 * out-of-memory killer and the LRU caches (cpusets and
 * memory cgroups: cgroup_standin.cpp). Each keeps its final interface and
 * finds nothing to do, so the slow path takes its "no progress" exits and
 * reports the failure. Delete each piece when its subsystem lands.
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

/* STAND-IN: node reclaim is off until reclaim exists. */
int node_reclaim_mode;

DEFINE_MUTEX(oom_lock);

/* STAND-IN: there are no reclaim threads to wake. */
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx) {}

/* STAND-IN: there are no LRU pages, so direct reclaim frees nothing. */
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *mask)
{
	return 0;
}

/* STAND-IN: no compaction: nothing suitable to compact. */
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio)
{
	return COMPACT_SKIPPED;
}

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success) {}

bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags)
{
	return false;
}

unsigned long zone_reclaimable_pages(struct zone *zone) { return 0; }

int node_reclaim(struct pglist_data *pgdat, gfp_t mask, unsigned int order)
{
	return NODE_RECLAIM_NOSCAN;
}

/* STAND-IN: there is no out-of-memory killer yet: nothing is killed, nothing freed. */
bool out_of_memory(struct oom_control *oc) { return false; }

/*
 * STAND-IN (L) for the reclaim threads' start-up until reclaim exists: it
 * starts no thread and only does the LRU set-up that start-up carries.
 */
static int kswapd_init(void)
{
	swap_setup();
	return 0;
}
device_initcall(kswapd_init);

/* STAND-IN (A): no buffer heads until the block layer exists: a page without private data has none to drop. */
extern "C" int try_to_free_buffers(struct page *page)
{
	return !PagePrivate(page);
}

/*
 * STAND-IN (D) until reclaim and the block layer exist: reclaim's detach of
 * a clean page-cache page, for the invalidation of clean pages (the same
 * checks: the caller's and the cache's references only, still clean; no
 * swap cache and no shadow entry), and the invalidation of buffer heads,
 * of which no page has any yet.
 */
extern "C" int remove_mapping(struct address_space *mapping, struct page *page)
{
	unsigned long flags;

	spin_lock_irqsave(&mapping->tree_lock, flags);
	if (!page_ref_freeze(page, 2))
		goto cannot_free;
	if (PageDirty(page)) {
		page_ref_unfreeze(page, 2);
		goto cannot_free;
	}
	{
		void (*freepage)(struct page *) = mapping->a_ops->freepage;

		__delete_from_page_cache(page, nullptr);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
		if (freepage)
			freepage(page);
	}
	page_ref_unfreeze(page, 1);
	return 1;
cannot_free:
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	return 0;
}

extern "C" void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {}
