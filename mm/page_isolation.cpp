/*
 * Page isolation: pageblocks of migrate type MIGRATE_ISOLATE, which the
 * allocator never serves and whose free pages are not counted as free, so
 * that their pages in use can be migrated away (memory offlining) or the
 * whole range handed out at once (contiguous-range allocation).
 */
#include <varno/mm.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/page-isolation.h>
#include <varno/compaction.h>
#include <varno/migrate.h>
#include <varno/vmscan.h>
#include <varno/memory.h>
#include <varno/hugetlb.h>
#include <varno/pagemap.h>
#include <varno/vmstat.h>
#include <varno/notifier.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include "page_alloc_internal.h"
#include <varno/trace_events_compaction.h>

DEFINE_TRACE(test_pages_isolated);

/* A contiguous range is isolated in units of the largest buddy block (and at least a pageblock). */
#define CONTIG_ALIGN_PAGES (MAX_ORDER_NR_PAGES > pageblock_nr_pages ? MAX_ORDER_NR_PAGES : pageblock_nr_pages)

static unsigned long pfn_max_align_down(unsigned long pfn) { return pfn & ~(CONTIG_ALIGN_PAGES - 1); }
static unsigned long pfn_max_align_up(unsigned long pfn)
{
	return (pfn + CONTIG_ALIGN_PAGES - 1) & ~(CONTIG_ALIGN_PAGES - 1);
}

bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages)
{
	unsigned long pfn, iter;
	int found = 0;

	/* Everything in a movable zone can be moved, pinned pages included (they are only late). */
	if (zone_idx(zone) == ZONE_MOVABLE)
		return false;
	if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
		return false;

	pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	for (iter = 0; iter < pageblock_nr_pages; iter++) {
		unsigned long check = pfn + iter;
		struct page *p;

		if (!pfn_valid(check))
			continue;
		p = pfn_to_page(check);
		if (PageHuge(p)) {
			struct page *head = compound_head(p);
			unsigned long end = page_to_pfn(head) + (1UL << compound_order(head));

			iter = end - pfn - 1;
			continue;
		}
		if (!page_ref_count(p)) {
			if (PageBuddy(p))
				iter += (1UL << page_order(p)) - 1;
			continue;
		}
		if (skip_hwpoisoned_pages && PageHWPoison(p))
			continue;
		if (!PageLRU(compound_head(p)))
			found++;
		if (found > count)
			return true;
	}
	return false;
}

bool is_pageblock_removable_nolock(struct page *page)
{
	unsigned long pfn = page_to_pfn(page);
	struct zone *zone;

	if (!node_online(page_to_nid(page)))
		return false;
	zone = page_zone(page);
	if (!zone_spans_pfn(zone, pfn))
		return false;
	if (zone_idx(zone) == ZONE_MOVABLE)
		return true;
	return !has_unmovable_pages(zone, page, 0, true);
}

/* Zone lock held. */
unsigned long __isolate_free_page(struct page *page, unsigned int order)
{
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);

	lockdep_assert_held(&zone->lock);
	if (!is_migrate_isolate(mt)) {
		/* Never take a free block below the minimum watermark: that is the reserves'. */
		unsigned long watermark = zone->watermark[WMARK_MIN] + (1UL << order);

		if (!zone_watermark_ok(zone, 0, watermark, 0, 0x80))
			return 0;
		__mod_zone_page_state(zone, NR_FREE_PAGES, -(1L << order));
	}

	list_del(&page->lru);
	zone->free_area[order].nr_free--;
	__ClearPageBuddy(page);
	set_page_private(page, 0);

	/* A block of half a pageblock or more claims its pageblocks for movable use. */
	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1UL << order) - 1;

		for (struct page *p = page; p < endpage; p += pageblock_nr_pages) {
			if (!is_migrate_isolate(get_pageblock_migratetype(p)))
				set_pageblock_migratetype(p, MIGRATE_MOVABLE);
		}
	}
	return 1UL << order;
}

static int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages)
{
	struct zone *zone = page_zone(page);
	struct memory_isolate_notify arg;
	int ret = -EBUSY;

	spin_lock(&zone->lock);
	/*
	 * A pageblock someone else has isolated is not ours to isolate again:
	 * our undo would hand it back while its owner still relies on it.
	 */
	if (is_migrate_isolate_page(page))
		goto out;

	arg.start_pfn = page_to_pfn(page);
	arg.nr_pages = pageblock_nr_pages;
	arg.pages_found = 0;
	if (notifier_to_errno(memory_isolate_notify(MEM_ISOLATE_COUNT, &arg)))
		goto out;
	if (!has_unmovable_pages(zone, page, (int)arg.pages_found, skip_hwpoisoned_pages))
		ret = 0;
out:
	if (!ret) {
		long nr_pages;

		set_pageblock_migratetype(page, MIGRATE_ISOLATE);
		zone->nr_isolate_pageblock++;
		nr_pages = move_freepages_block(zone, page, MIGRATE_ISOLATE);
		__mod_zone_page_state(zone, NR_FREE_PAGES, -nr_pages);
	}
	spin_unlock(&zone->lock);
	if (!ret)
		drain_all_pages(zone);
	return ret;
}

void unset_migratetype_isolate(struct page *page, unsigned int migratetype)
{
	struct zone *zone = page_zone(page);
	struct page *isolated_page = nullptr;
	unsigned int order = 0;

	spin_lock(&zone->lock);
	if (!is_migrate_isolate_page(page))
		goto out;

	/*
	 * A free block of a pageblock or more could not merge with its buddy
	 * while isolated. Take it out and free it again, so that it merges.
	 */
	if (PageBuddy(page)) {
		order = page_order(page);
		if (order >= pageblock_order) {
			unsigned long pfn = page_to_pfn(page);
			unsigned long buddy_pfn = pfn ^ (1UL << order);

			if (order < MAX_ORDER - 1 && pfn_valid(buddy_pfn) &&
			    !is_migrate_isolate_page(pfn_to_page(buddy_pfn))) {
				__isolate_free_page(page, order);
				isolated_page = page;
			}
		}
	}
	if (!isolated_page) {
		long nr_pages = move_freepages_block(zone, page, (int)migratetype);

		__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	}
	set_pageblock_migratetype(page, (int)migratetype);
	zone->nr_isolate_pageblock--;
out:
	spin_unlock(&zone->lock);
	if (isolated_page) {
		post_alloc_hook(isolated_page, order, __GFP_MOVABLE);
		__free_pages(isolated_page, order);
	}
}

/* The first valid page of [pfn, pfn + nr_pages), or NULL. */
static struct page *__first_valid_page(unsigned long pfn, unsigned long nr_pages)
{
	for (unsigned long i = 0; i < nr_pages; i++)
		if (pfn_valid(pfn + i))
			return pfn_to_page(pfn + i);
	return nullptr;
}

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, unsigned int migratetype,
			     bool skip_hwpoisoned_pages)
{
	unsigned long pfn, undo_pfn;
	struct page *page;

	if (WARN_ON((start_pfn | end_pfn) & (pageblock_nr_pages - 1)))
		return -EINVAL;

	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && set_migratetype_isolate(page, skip_hwpoisoned_pages)) {
			undo_pfn = pfn;
			goto undo;
		}
	}
	return 0;
undo:
	for (pfn = start_pfn; pfn < undo_pfn; pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page)
			unset_migratetype_isolate(page, migratetype);
	}
	return -EBUSY;
}

int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, unsigned int migratetype)
{
	if (WARN_ON((start_pfn | end_pfn) & (pageblock_nr_pages - 1)))
		return -EINVAL;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = __first_valid_page(pfn, pageblock_nr_pages);

		if (!page || !is_migrate_isolate_page(page))
			continue;
		unset_migratetype_isolate(page, migratetype);
	}
	return 0;
}

/* Zone lock held: the first pfn of the range that is neither free nor (if allowed) poisoned. */
static unsigned long __test_page_isolated_in_pageblock(struct zone *zone, unsigned long pfn, unsigned long end_pfn,
							bool skip_hwpoisoned_pages)
{
	lockdep_assert_held(&zone->lock);
	while (pfn < end_pfn) {
		struct page *page;

		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		page = pfn_to_page(pfn);
		if (PageBuddy(page))
			pfn += 1UL << page_order(page);
		else if (skip_hwpoisoned_pages && PageHWPoison(page))
			pfn++;
		else
			break;
	}
	return pfn;
}

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages)
{
	unsigned long pfn;
	struct page *page;
	struct zone *zone;

	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && !is_migrate_isolate_page(page))
			break;
	}
	page = start_pfn < end_pfn ? __first_valid_page(start_pfn, end_pfn - start_pfn) : nullptr;
	if (pfn < end_pfn || !page)
		return -EBUSY;

	zone = page_zone(page);
	spin_lock(&zone->lock);
	pfn = __test_page_isolated_in_pageblock(zone, start_pfn, end_pfn, skip_hwpoisoned_pages);
	spin_unlock(&zone->lock);
	trace_test_pages_isolated(start_pfn, end_pfn, pfn);
	return pfn < end_pfn ? -EBUSY : 0;
}

struct page *alloc_migrate_target(struct page *page, unsigned long private_, int **resultp)
{
	if (PageHuge(page)) {
		struct hstate *h = page_hstate(compound_head(page));
		int node = next_node_in(page_to_nid(page), node_online_map);

		return alloc_huge_page_node(h, node);
	}
	return alloc_pages_current(GFP_USER | __GFP_MOVABLE, 0);
}

/* Moves every page in use in [start, end) out of the range. */
static int __alloc_contig_migrate_range(struct compact_control *cc, unsigned long start, unsigned long end)
{
	unsigned long pfn = start;
	unsigned int tries = 0;
	int ret = 0;

	migrate_prep();
	while (pfn < end || !list_empty(&cc->migratepages)) {
		unsigned long nr_reclaimed;

		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (list_empty(&cc->migratepages)) {
			cc->nr_migratepages = 0;
			pfn = isolate_migratepages_range(cc, pfn, end);
			if (!pfn) {
				ret = -EINTR;
				break;
			}
			tries = 0;
		} else if (++tries == 5) {
			ret = ret < 0 ? ret : -EBUSY;
			break;
		}

		nr_reclaimed = reclaim_clean_pages_from_list(cc->zone, &cc->migratepages);
		cc->nr_migratepages -= nr_reclaimed;
		ret = migrate_pages(&cc->migratepages, alloc_migrate_target, nullptr, 0, cc->mode, MR_CMA);
	}
	if (ret < 0) {
		putback_movable_pages(&cc->migratepages);
		return ret;
	}
	return 0;
}

static DEFINE_RATELIMIT_STATE(contig_busy_rs, 5 * HZ, 10);

int alloc_contig_range(unsigned long start, unsigned long end, unsigned int migratetype)
{
	unsigned long outer_start, outer_end;
	unsigned int order;
	int ret;
	struct compact_control cc = {};

	if (start >= end)
		return -EINVAL;
	cc.nr_migratepages = 0;
	cc.order = -1;
	cc.zone = page_zone(pfn_to_page(start));
	cc.mode = MIGRATE_SYNC;
	cc.ignore_skip_hint = true;
	INIT_LIST_HEAD(&cc.migratepages);
	INIT_LIST_HEAD(&cc.freepages);

	ret = start_isolate_page_range(pfn_max_align_down(start), pfn_max_align_up(end), migratetype, false);
	if (ret)
		return ret;

	/* Busy pages may still turn free; the test below decides. */
	ret = __alloc_contig_migrate_range(&cc, start, end);
	if (ret && ret != -EBUSY)
		goto done;
	ret = 0;

	lru_add_drain_all();
	drain_all_pages(cc.zone);

	/*
	 * The first page may sit inside a larger free block that starts
	 * below start: find its head, so that the block can be taken whole
	 * and the part below start freed again.
	 */
	order = 0;
	outer_start = start;
	while (!PageBuddy(pfn_to_page(outer_start))) {
		if (++order >= MAX_ORDER) {
			outer_start = start;
			break;
		}
		outer_start &= ~0UL << order;
	}
	if (outer_start != start) {
		order = page_order(pfn_to_page(outer_start));
		if (outer_start + (1UL << order) <= start)
			outer_start = start;
	}

	if (test_pages_isolated(outer_start, end, false)) {
		if (__ratelimit(&contig_busy_rs))
			pr_info("%s: [%lx, %lx) PFNs busy\n", "alloc_contig_range", outer_start, end);
		ret = -EBUSY;
		goto done;
	}

	outer_end = isolate_freepages_range(&cc, outer_start, end);
	if (!outer_end) {
		ret = -EBUSY;
		goto done;
	}
	if (start != outer_start)
		free_contig_range(outer_start, start - outer_start);
	if (end != outer_end)
		free_contig_range(end, outer_end - end);
done:
	undo_isolate_page_range(pfn_max_align_down(start), pfn_max_align_up(end), migratetype);
	return ret;
}

void __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn;
	struct zone *zone;

	for (pfn = start_pfn; pfn < end_pfn; pfn++)
		if (pfn_valid(pfn))
			break;
	if (pfn == end_pfn)
		return;
	zone = page_zone(pfn_to_page(pfn));
	SpinLock guard(zone->lock);
	pfn = start_pfn;
	while (pfn < end_pfn) {
		struct page *page;
		unsigned int order;

		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		page = pfn_to_page(pfn);
		if (unlikely(!PageBuddy(page) && PageHWPoison(page))) {
			SetPageReserved(page);
			pfn++;
			continue;
		}
		/* The caller made sure the range is free: anything else is left alone. */
		if (WARN_ON_ONCE(!PageBuddy(page) || page_ref_count(page))) {
			pfn++;
			continue;
		}
		order = page_order(page);
		list_del(&page->lru);
		zone->free_area[order].nr_free--;
		__ClearPageBuddy(page);
		set_page_private(page, 0);
		for (unsigned long i = 0; i < (1UL << order); i++)
			SetPageReserved(page + i);
		pfn += 1UL << order;
	}
}
