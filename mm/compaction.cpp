/*
 * Memory compaction. Two scanners walk a zone one pageblock at a time from
 * opposite ends: the migrate scanner upward from the zone start isolating
 * pages that can be moved, the free scanner downward from the zone end
 * isolating free pages as targets. Page migration moves the one onto the
 * other until a free block of the wanted order exists or the scanners meet.
 * Scanner positions and per-pageblock skip bits are cached in the zone, and
 * failed runs back off per zone.
 */
#include <varno/mm.h>
#include <varno/backing-dev.h>
#include <varno/mmzone.h>
#include <varno/compaction.h>
#include <varno/page-isolation.h>
#include <varno/migrate.h>
#include <varno/vmscan.h>
#include <varno/mm_inline.h>
#include <varno/memcontrol.h>
#include <varno/pagemap.h>
#include <varno/vmstat.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/errno.h>
#include <varno/mman.h>
#include <varno/mminit.h>
#include "page_alloc_internal.h"
#include "vmstat_files.h"
#include <varno/trace_events_compaction.h>

DEFINE_TRACE(mm_compaction_begin);
DEFINE_TRACE(mm_compaction_end);
DEFINE_TRACE(mm_compaction_isolate_freepages);
DEFINE_TRACE(mm_compaction_isolate_migratepages);
DEFINE_TRACE(mm_compaction_migratepages);
DEFINE_TRACE(mm_compaction_finished);
DEFINE_TRACE(mm_compaction_suitable);
DEFINE_TRACE(mm_compaction_deferred);
DEFINE_TRACE(mm_compaction_defer_compaction);
DEFINE_TRACE(mm_compaction_defer_reset);
DEFINE_TRACE(mm_compaction_try_to_compact_pages);

/* Pages isolated for migration per batch, and the frames between lock breaks. */
#define COMPACT_CLUSTER_MAX 32UL
/* Frames between abort checks of the pageblock loops (32 pageblocks). */
#define COMPACT_BLOCK_CHECK (32UL * pageblock_nr_pages)

int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

static unsigned long pageblock_start(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
static unsigned long pageblock_end(unsigned long pfn) { return pageblock_start(pfn) + pageblock_nr_pages; }

static inline void count_compact_events(enum vm_event_item item, long delta)
{
	if (delta)
		count_vm_events(item, delta);
}

/* ---------------------------------------------------------------------------
 * Non-LRU movable pages
 */

bool PageMovable(struct page *page)
{
	struct address_space *mapping;

	if (!__PageMovable(page))
		return false;
	mapping = (struct address_space *)((unsigned long)page->mapping & ~PAGE_MAPPING_FLAGS);
	return mapping && mapping->a_ops && mapping->a_ops->isolate_page;
}

void __SetPageMovable(struct page *page, struct address_space *mapping)
{
	page->mapping = (struct address_space *)((unsigned long)mapping | PAGE_MAPPING_MOVABLE);
}

void __ClearPageMovable(struct page *page)
{
	/* Keep the flag: migration must still see that the owner let go of an isolated page. */
	page->mapping = (struct address_space *)((unsigned long)page->mapping & PAGE_MAPPING_MOVABLE);
}

/* ---------------------------------------------------------------------------
 * Deferral
 */

void defer_compaction(struct zone *zone, int order)
{
	zone->compact_considered = 0;
	zone->compact_defer_shift++;
	if (order < zone->compact_order_failed)
		zone->compact_order_failed = order;
	if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
		zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
	trace_mm_compaction_defer_compaction(zone, order);
}

bool compaction_deferred(struct zone *zone, int order)
{
	unsigned long defer_limit = 1UL << zone->compact_defer_shift;

	if (order < zone->compact_order_failed)
		return false;
	if (++zone->compact_considered > defer_limit)
		zone->compact_considered = (unsigned int)defer_limit;
	if (zone->compact_considered >= defer_limit)
		return false;
	trace_mm_compaction_deferred(zone, order);
	return true;
}

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if (order >= zone->compact_order_failed)
		zone->compact_order_failed = order + 1;
	trace_mm_compaction_defer_reset(zone, order);
}

bool compaction_restarting(struct zone *zone, int order)
{
	if (order < zone->compact_order_failed)
		return false;
	return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
	       zone->compact_considered >= 1UL << zone->compact_defer_shift;
}

/* ---------------------------------------------------------------------------
 * Skip bits and cached positions
 */

static bool get_pageblock_skip(struct page *page)
{
	return get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_skip, 1) != 0;
}

static void set_pageblock_skip(struct page *page)
{
	set_pfnblock_flags_mask(page, 1, page_to_pfn(page), PB_migrate_skip, 1);
}

static void clear_pageblock_skip(struct page *page)
{
	set_pfnblock_flags_mask(page, 0, page_to_pfn(page), PB_migrate_skip, 1);
}

static bool isolation_suitable(struct compact_control *cc, struct page *page)
{
	if (cc->ignore_skip_hint)
		return true;
	return !get_pageblock_skip(page);
}

static void reset_cached_positions(struct zone *zone)
{
	zone->compact_cached_migrate_pfn[0] = zone->zone_start_pfn;
	zone->compact_cached_migrate_pfn[1] = zone->zone_start_pfn;
	zone->compact_cached_free_pfn = pageblock_start(zone_end_pfn(zone) - 1);
}

void __reset_isolation_suitable(struct zone *zone)
{
	unsigned long start_pfn = zone->zone_start_pfn;
	unsigned long end_pfn = zone_end_pfn(zone);

	zone->compact_blockskip_flush = false;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page;

		if (!pfn_valid(pfn))
			continue;
		page = pfn_to_page(pfn);
		if (page_zone(page) != zone)
			continue;
		clear_pageblock_skip(page);
	}
	reset_cached_positions(zone);
}

void reset_isolation_suitable(struct pglist_data *pgdat)
{
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;
		if (zone->compact_blockskip_flush)
			__reset_isolation_suitable(zone);
	}
}

/* A scan of a whole pageblock that isolated nothing marks the block to be skipped next time. */
static void update_pageblock_skip(struct compact_control *cc, struct page *page, unsigned long nr_isolated,
				  bool migrate_scanner)
{
	struct zone *zone = cc->zone;
	unsigned long pfn;

	if (cc->ignore_skip_hint || !page || nr_isolated)
		return;
	set_pageblock_skip(page);
	pfn = pageblock_start(page_to_pfn(page));
	if (migrate_scanner) {
		if (pfn > zone->compact_cached_migrate_pfn[0])
			zone->compact_cached_migrate_pfn[0] = pfn;
		if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
			zone->compact_cached_migrate_pfn[1] = pfn;
	} else {
		if (pfn < zone->compact_cached_free_pfn)
			zone->compact_cached_free_pfn = pfn;
	}
}

/* The first page of a pageblock, if the block lies wholly within the zone and has a memory map. */
static struct page *pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	if (zone->contiguous)
		return pfn_to_page(start_pfn);
	return __pageblock_pfn_to_page(start_pfn, end_pfn, zone);
}

/* ---------------------------------------------------------------------------
 * Lock handling of the page loops
 */

/* Takes lock; an asynchronous run only tries and is contended on failure. */
static bool compact_trylock_irqsave(spinlock_t *lock, unsigned long *flags, struct compact_control *cc)
{
	if (cc->mode == MIGRATE_ASYNC) {
		if (!spin_trylock_irqsave(lock, *flags)) {
			cc->contended = true;
			return false;
		}
	} else {
		spin_lock_irqsave(lock, *flags);
	}
	return true;
}

/*
 * Every COMPACT_CLUSTER_MAX frames: drop the lock if held, give up on a
 * fatal signal, and in an asynchronous run on a pending reschedule. True
 * when the scan must end (cc->contended set).
 */
static bool compact_unlock_should_abort(spinlock_t *lock, unsigned long flags, bool *locked,
					struct compact_control *cc)
{
	if (*locked) {
		spin_unlock_irqrestore(lock, flags);
		*locked = false;
	}
	if (fatal_signal_pending(current)) {
		cc->contended = true;
		return true;
	}
	/* The kernel preempts anywhere: only an asynchronous run gives way by itself. */
	if (need_resched() && cc->mode == MIGRATE_ASYNC) {
		cc->contended = true;
		return true;
	}
	return false;
}

/* The check of the pageblock loops: true when an asynchronous run must give way. */
static bool compact_should_abort(struct compact_control *cc)
{
	/* The kernel preempts anywhere: only an asynchronous run gives way by itself. */
	if (need_resched() && cc->mode == MIGRATE_ASYNC) {
		cc->contended = true;
		return true;
	}
	return false;
}

/* ---------------------------------------------------------------------------
 * Free scanner
 */

/*
 * Isolates free blocks of [*start_pfn, end_pfn) onto freelist. Non-strict
 * mode stops once as many targets are held as pages wait to be migrated;
 * strict mode fails (returns 0) unless the whole range was free.
 */
static unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long *start_pfn,
					     unsigned long end_pfn, struct list_head *freelist, bool strict)
{
	unsigned long nr_scanned = 0, total_isolated = 0;
	unsigned long blockpfn = *start_pfn;
	const unsigned long first_pfn = *start_pfn;
	struct page *cursor, *valid_page = nullptr;
	unsigned long flags = 0;
	bool locked = false;

	cursor = pfn_to_page(blockpfn);
	for (; blockpfn < end_pfn; blockpfn++, cursor++) {
		struct page *page = cursor;
		unsigned long isolated;
		unsigned int order;

		if (!(blockpfn % COMPACT_CLUSTER_MAX) &&
		    compact_unlock_should_abort(&cc->zone->lock, flags, &locked, cc))
			break;
		nr_scanned++;
		if (!pfn_valid(blockpfn))
			goto isolate_fail;
		if (!valid_page)
			valid_page = page;

		if (PageCompound(page)) {
			struct page *head = compound_head(page);
			unsigned int corder = compound_order(head);

			if (corder < MAX_ORDER) {
				unsigned long skip = page_to_pfn(head) + (1UL << corder) - blockpfn - 1;

				blockpfn += skip;
				cursor += skip;
			}
			goto isolate_fail;
		}
		if (!PageBuddy(page))
			goto isolate_fail;

		if (!locked) {
			if (!compact_trylock_irqsave(&cc->zone->lock, &flags, cc))
				break;
			locked = true;
			/* Re-check under the lock: the block may have been taken meanwhile. */
			if (!PageBuddy(page))
				goto isolate_fail;
		}

		order = page_order(page);
		isolated = __isolate_free_page(page, order);
		if (!isolated)
			break;
		set_page_private(page, order);
		total_isolated += isolated;
		cc->nr_freepages += isolated;
		list_add_tail(&page->lru, freelist);
		if (!strict && cc->nr_migratepages <= cc->nr_freepages) {
			blockpfn += isolated;
			break;
		}
		blockpfn += isolated - 1;
		cursor += isolated - 1;
		continue;

isolate_fail:
		if (strict)
			break;
	}

	if (locked)
		spin_unlock_irqrestore(&cc->zone->lock, flags);

	/* A free block isolated last may reach past the end. */
	if (unlikely(blockpfn > end_pfn))
		blockpfn = end_pfn;
	*start_pfn = blockpfn;

	if (strict && blockpfn < end_pfn)
		total_isolated = 0;
	if (blockpfn == end_pfn)
		update_pageblock_skip(cc, valid_page, total_isolated, false);

	trace_mm_compaction_isolate_freepages(first_pfn, blockpfn, nr_scanned, total_isolated);
	count_compact_events(COMPACTFREE_SCANNED, (long)nr_scanned);
	count_compact_events(COMPACTISOLATED, (long)total_isolated);
	return total_isolated;
}

/* Splits every isolated free block into order-0 pages ready to be migration targets. */
static void map_pages(struct list_head *list)
{
	struct page *page, *next;
	LIST_HEAD(tmp);

	list_for_each_entry_safe(page, next, list, lru) {
		unsigned int order = (unsigned int)page_private(page);

		list_del(&page->lru);
		post_alloc_hook(page, order, __GFP_MOVABLE);
		if (order)
			split_page(page, order);
		for (unsigned long i = 0; i < (1UL << order); i++) {
			list_add_tail(&page->lru, &tmp);
			page++;
		}
	}
	list_splice(&tmp, list);
}

/* Frees the pages of list (order 0); the highest pfn freed. */
static unsigned long release_freepages(struct list_head *freelist)
{
	struct page *page, *next;
	unsigned long high_pfn = 0;

	list_for_each_entry_safe(page, next, freelist, lru) {
		unsigned long pfn = page_to_pfn(page);

		list_del(&page->lru);
		__free_page(page);
		if (pfn > high_pfn)
			high_pfn = pfn;
	}
	return high_pfn;
}

unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn,
				      unsigned long end_pfn)
{
	unsigned long isolated, pfn, block_start_pfn, block_end_pfn;
	LIST_HEAD(freelist);

	pfn = start_pfn;
	block_start_pfn = pageblock_start(pfn);
	if (block_start_pfn < cc->zone->zone_start_pfn)
		block_start_pfn = cc->zone->zone_start_pfn;
	block_end_pfn = pageblock_end(pfn);

	for (; pfn < end_pfn; pfn += isolated, block_start_pfn = block_end_pfn,
			      block_end_pfn += pageblock_nr_pages) {
		unsigned long isolate_start_pfn = pfn;

		block_end_pfn = min(block_end_pfn, end_pfn);
		/* An isolated block may have reached past this pageblock: continue from its end. */
		if (pfn >= block_end_pfn) {
			block_start_pfn = pageblock_start(pfn);
			block_end_pfn = min(pageblock_end(pfn), end_pfn);
		}
		if (!pageblock_pfn_to_page(block_start_pfn, block_end_pfn, cc->zone))
			break;
		isolated = isolate_freepages_block(cc, &isolate_start_pfn, block_end_pfn, &freelist, true);
		if (!isolated)
			break;
	}

	map_pages(&freelist);
	if (pfn < end_pfn) {
		/* Strict: all or nothing. */
		release_freepages(&freelist);
		return 0;
	}
	return pfn;
}

/* Would the free scanner take targets from this pageblock? */
static bool suitable_migration_target(struct compact_control *cc, struct page *page)
{
	if (cc->ignore_block_suitable)
		return true;
	/* A free pageblock (or larger) is better left whole. */
	if (PageBuddy(page) && page_order(page) >= pageblock_order)
		return false;
	return get_pageblock_migratetype(page) == MIGRATE_MOVABLE;
}

/* Refills cc->freepages from the top of the zone, never at or below the migrate scanner's block. */
static void isolate_freepages(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	struct list_head *freelist = &cc->freepages;
	unsigned long isolate_start_pfn = cc->free_pfn;
	unsigned long block_start_pfn = pageblock_start(cc->free_pfn);
	unsigned long block_end_pfn = min(block_start_pfn + pageblock_nr_pages, zone_end_pfn(zone));
	unsigned long low_pfn = pageblock_end(cc->migrate_pfn);

	for (; block_start_pfn >= low_pfn; block_end_pfn = block_start_pfn,
					   block_start_pfn -= pageblock_nr_pages,
					   isolate_start_pfn = block_start_pfn) {
		struct page *page;

		if (!(block_start_pfn % COMPACT_BLOCK_CHECK) && compact_should_abort(cc))
			break;
		page = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone);
		if (!page)
			continue;
		if (!suitable_migration_target(cc, page))
			continue;
		if (!isolation_suitable(cc, page))
			continue;

		isolate_freepages_block(cc, &isolate_start_pfn, block_end_pfn, freelist, false);

		if (cc->nr_freepages >= cc->nr_migratepages || cc->contended) {
			if (isolate_start_pfn >= block_end_pfn) {
				/* The block was done: start one lower next time. */
				isolate_start_pfn = block_start_pfn - pageblock_nr_pages;
			}
			break;
		} else if (isolate_start_pfn < block_end_pfn) {
			/* Left early: lock contention or the watermark. */
			break;
		}
	}

	map_pages(freelist);
	cc->free_pfn = isolate_start_pfn;
}

struct page *compaction_alloc(struct page *migratepage, unsigned long data, int **result)
{
	struct compact_control *cc = (struct compact_control *)data;
	struct page *freepage;

	if (list_empty(&cc->freepages)) {
		if (!cc->contended)
			isolate_freepages(cc);
		if (list_empty(&cc->freepages))
			return nullptr;
	}
	freepage = list_first_entry(&cc->freepages, struct page, lru);
	list_del(&freepage->lru);
	cc->nr_freepages--;
	return freepage;
}

void compaction_free(struct page *page, unsigned long data)
{
	struct compact_control *cc = (struct compact_control *)data;

	list_add(&page->lru, &cc->freepages);
	cc->nr_freepages++;
}

/* ---------------------------------------------------------------------------
 * Migrate scanner
 */

/* Too many pages isolated already: reclaim and other compactors hold half the LRU. */
static bool too_many_isolated(struct pglist_data *pgdat)
{
	unsigned long active, inactive, isolated;

	inactive = node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_ANON);
	active = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_ANON);
	isolated = node_page_state(pgdat, NR_ISOLATED_FILE) + node_page_state(pgdat, NR_ISOLATED_ANON);
	return isolated > (inactive + active) / 2;
}

/*
 * Isolates movable pages of [low_pfn, end_pfn) onto cc->migratepages, at
 * most COMPACT_CLUSTER_MAX. Returns the pfn to continue from, or 0 when the
 * scan was aborted.
 */
static unsigned long isolate_migratepages_block(struct compact_control *cc, unsigned long low_pfn,
						unsigned long end_pfn, isolate_mode_t isolate_mode)
{
	struct zone *zone = cc->zone;
	struct pglist_data *pgdat = zone->zone_pgdat;
	const unsigned long first_pfn = low_pfn;
	unsigned long nr_scanned = 0, nr_isolated = 0;
	unsigned long flags = 0;
	bool locked = false;
	struct page *page = nullptr, *valid_page = nullptr;
	bool skip_on_failure = false;
	unsigned long next_skip_pfn = 0;

	while (unlikely(too_many_isolated(pgdat))) {
		if (cc->mode == MIGRATE_ASYNC)
			return 0;
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		if (fatal_signal_pending(current))
			return 0;
	}

	if (compact_should_abort(cc))
		return 0;

	if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC && cc->order > 0) {
		skip_on_failure = true;
		next_skip_pfn = (low_pfn + (1UL << cc->order)) & ~((1UL << cc->order) - 1);
	}

	for (; low_pfn < end_pfn; low_pfn++) {
		bool is_lru;

		if (skip_on_failure && low_pfn >= next_skip_pfn) {
			/* A chunk boundary with pages isolated: migrate those first. */
			if (nr_isolated)
				break;
			next_skip_pfn += 1UL << cc->order;
		}

		if (!(low_pfn % COMPACT_CLUSTER_MAX) &&
		    compact_unlock_should_abort(&pgdat->lru_lock, flags, &locked, cc))
			break;

		if (!pfn_valid(low_pfn))
			goto isolate_fail;
		nr_scanned++;
		page = pfn_to_page(low_pfn);
		if (!valid_page)
			valid_page = page;

		/* A free block: skip it whole (its order is read without the zone lock). */
		if (PageBuddy(page)) {
			unsigned long freepage_order = page_order(page);

			if (freepage_order > 0 && freepage_order < MAX_ORDER)
				low_pfn += (1UL << freepage_order) - 1;
			continue;
		}

		if (PageCompound(page)) {
			struct page *head = compound_head(page);
			unsigned int comp_order = compound_order(head);

			if (comp_order < MAX_ORDER)
				low_pfn = page_to_pfn(head) + (1UL << comp_order) - 1;
			goto isolate_fail;
		}

		is_lru = PageLRU(page);
		if (!is_lru) {
			if (unlikely(__PageMovable(page)) && !PageIsolated(page)) {
				if (locked) {
					spin_unlock_irqrestore(&pgdat->lru_lock, flags);
					locked = false;
				}
				if (isolate_movable_page(page, isolate_mode))
					goto isolate_success;
			}
			goto isolate_fail;
		}

		/* An anonymous page pinned by more references than mappings cannot move. */
		if (!page_mapping(page) && page_count(page) > page_mapcount(page))
			goto isolate_fail;

		if (!locked) {
			if (!compact_trylock_irqsave(&pgdat->lru_lock, &flags, cc))
				break;
			locked = true;
			if (!PageLRU(page))
				goto isolate_fail;
			if (unlikely(PageCompound(page))) {
				struct page *head = compound_head(page);
				unsigned int comp_order = compound_order(head);

				if (comp_order < MAX_ORDER)
					low_pfn = page_to_pfn(head) + (1UL << comp_order) - 1;
				goto isolate_fail;
			}
		}

		if (__isolate_lru_page(page, isolate_mode) != 0)
			goto isolate_fail;

		{
			struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);

			del_page_from_lru_list(page, lruvec, page_lru(page));
			__inc_node_page_state(page, (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)));
		}

isolate_success:
		list_add(&page->lru, &cc->migratepages);
		cc->nr_migratepages++;
		nr_isolated++;
		if (!cc->last_migrated_pfn)
			cc->last_migrated_pfn = low_pfn;
		if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
			++low_pfn;
			break;
		}
		continue;

isolate_fail:
		if (!skip_on_failure)
			continue;
		/* Throw back what this chunk isolated: the chunk cannot become free. */
		if (nr_isolated) {
			if (locked) {
				spin_unlock_irqrestore(&pgdat->lru_lock, flags);
				locked = false;
			}
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			cc->last_migrated_pfn = 0;
			nr_isolated = 0;
		}
		if (low_pfn < next_skip_pfn) {
			low_pfn = next_skip_pfn - 1;
			next_skip_pfn += 1UL << cc->order;
		}
	}

	if (unlikely(low_pfn > end_pfn))
		low_pfn = end_pfn;
	if (locked)
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);

	if (low_pfn == end_pfn)
		update_pageblock_skip(cc, valid_page, nr_isolated, true);

	trace_mm_compaction_isolate_migratepages(first_pfn, low_pfn, nr_scanned, nr_isolated);
	count_compact_events(COMPACTMIGRATE_SCANNED, (long)nr_scanned);
	count_compact_events(COMPACTISOLATED, (long)nr_isolated);
	return low_pfn;
}

unsigned long isolate_migratepages_range(struct compact_control *cc, unsigned long start_pfn,
					 unsigned long end_pfn)
{
	unsigned long pfn, block_start_pfn, block_end_pfn;

	pfn = start_pfn;
	block_start_pfn = pageblock_start(pfn);
	if (block_start_pfn < cc->zone->zone_start_pfn)
		block_start_pfn = cc->zone->zone_start_pfn;
	block_end_pfn = pageblock_end(pfn);

	for (; pfn < end_pfn; pfn = block_end_pfn, block_start_pfn = block_end_pfn,
			      block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, end_pfn);
		if (!pageblock_pfn_to_page(block_start_pfn, block_end_pfn, cc->zone))
			continue;
		pfn = isolate_migratepages_block(cc, pfn, block_end_pfn, ISOLATE_ALSO_UNEVICTABLE);
		if (!pfn)
			break;
		if (cc->nr_migratepages == COMPACT_CLUSTER_MAX)
			break;
	}
	return pfn;
}

enum isolate_migrate_t {
	ISOLATE_ABORT,   /* abort compaction now */
	ISOLATE_NONE,    /* no pages isolated, continue */
	ISOLATE_SUCCESS, /* pages isolated, migrate */
};

/* Moves the migrate scanner to the first suitable pageblock below the free scanner and scans it. */
static enum isolate_migrate_t isolate_migratepages(struct zone *zone, struct compact_control *cc)
{
	unsigned long block_start_pfn, block_end_pfn, low_pfn;
	isolate_mode_t isolate_mode = (sysctl_compact_unevictable_allowed ? ISOLATE_ALSO_UNEVICTABLE : 0) |
				      (cc->mode != MIGRATE_SYNC ? ISOLATE_FOR_ASYNC_MIGRATION : 0);

	low_pfn = cc->migrate_pfn;
	block_start_pfn = pageblock_start(low_pfn);
	if (block_start_pfn < zone->zone_start_pfn)
		block_start_pfn = zone->zone_start_pfn;
	block_end_pfn = pageblock_end(low_pfn);

	for (; block_end_pfn <= cc->free_pfn; low_pfn = block_end_pfn, block_start_pfn = block_end_pfn,
					      block_end_pfn += pageblock_nr_pages) {
		struct page *page;

		if (!(low_pfn % COMPACT_BLOCK_CHECK) && compact_should_abort(cc))
			break;
		page = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone);
		if (!page)
			continue;
		if (!isolation_suitable(cc, page))
			continue;
		if (cc->mode == MIGRATE_ASYNC && get_pageblock_migratetype(page) != MIGRATE_MOVABLE)
			continue;

		low_pfn = isolate_migratepages_block(cc, low_pfn, block_end_pfn, isolate_mode);
		if (!low_pfn || cc->contended)
			return ISOLATE_ABORT;
		break;
	}
	cc->migrate_pfn = low_pfn;
	return cc->nr_migratepages ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

/* ---------------------------------------------------------------------------
 * Suitability and the end of a run
 */

static enum compact_result __compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags,
						 int classzone_idx, unsigned long wmark_target)
{
	unsigned long watermark;

	watermark = zone->watermark[alloc_flags & ALLOCF_WMARK_MASK];
	if (zone_watermark_ok(zone, (unsigned int)order, watermark, classzone_idx, alloc_flags))
		return COMPACT_SUCCESS;

	/* Room for the isolated targets on top of the watermark, or there is nothing to compact with. */
	watermark = order > PAGE_ALLOC_COSTLY_ORDER ? zone->watermark[WMARK_LOW] : zone->watermark[WMARK_MIN];
	watermark += 2UL << order;
	if (!__zone_watermark_ok(zone, 0, watermark, classzone_idx, 0x80, (long)wmark_target))
		return COMPACT_SKIPPED;
	return COMPACT_CONTINUE;
}

enum compact_result compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags,
					int classzone_idx)
{
	enum compact_result ret = COMPACT_CONTINUE;

	/* A run over the whole zone (order -1, as the sysctl asks) always goes ahead: its decision is recorded too. */
	if (order != -1) {
		const long free_pages = (long)zone_page_state(zone, NR_FREE_PAGES);

		ret = __compaction_suitable(zone, order, alloc_flags, classzone_idx,
					    free_pages < 0 ? 0 : (unsigned long)free_pages);
	}
	/*
	 * A low fragmentation index means the shortage is memory, not
	 * fragmentation: compaction would not help, reclaim would.
	 */
	if (ret == COMPACT_CONTINUE && order > PAGE_ALLOC_COSTLY_ORDER) {
		int fragindex = fragmentation_index(zone, (unsigned int)order);

		if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
			ret = COMPACT_NOT_SUITABLE_ZONE;
	}
	trace_mm_compaction_suitable(zone, order, ret);
	if (ret == COMPACT_NOT_SUITABLE_ZONE)
		ret = COMPACT_SKIPPED;
	return ret;
}

static unsigned long zone_free_pages_exact(struct zone *zone)
{
	long v = atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]);
	int cpu;

	for_each_online_cpu(cpu)
		v += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[NR_FREE_PAGES];
	return v < 0 ? 0 : (unsigned long)v;
}

bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags)
{
	struct zoneref *z;
	struct zone *zone;

	for (z = __next_zones_zonelist(ac->zonelist->_zonerefs, ac->high_zoneidx, ac->nodemask);
	     (zone = zonelist_zone(z)) != nullptr;
	     z = __next_zones_zonelist(z + 1, ac->high_zoneidx, ac->nodemask)) {
		unsigned long available;

		if (order == -1)
			return true;
		/* Reclaimable pages count as free, spread thin over the order. */
		available = zone_reclaimable_pages(zone) / (unsigned long)(order > 0 ? order : 1);
		available += zone_free_pages_exact(zone);
		if (__compaction_suitable(zone, order, (unsigned int)alloc_flags, ac_classzone_idx(ac),
					  available) != COMPACT_SKIPPED)
			return true;
	}
	return false;
}

static enum compact_result __compact_finished(struct zone *zone, struct compact_control *cc,
					      int migratetype)
{
	unsigned long watermark;

	if (cc->contended || fatal_signal_pending(current))
		return COMPACT_CONTENDED;

	/* The scanners met. */
	if (cc->free_pfn / pageblock_nr_pages <= cc->migrate_pfn / pageblock_nr_pages) {
		reset_cached_positions(zone);
		/* Skip bits go stale once the whole zone was seen; the reclaim thread clears them. */
		if (cc->direct_compaction)
			zone->compact_blockskip_flush = true;
		return cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
	}

	if (cc->order == -1)
		return COMPACT_CONTINUE;

	watermark = zone->watermark[cc->alloc_flags & ALLOCF_WMARK_MASK];
	if (!zone_watermark_ok(zone, (unsigned int)cc->order, watermark, cc->classzone_idx, cc->alloc_flags))
		return COMPACT_CONTINUE;

	for (unsigned int order = (unsigned int)cc->order; order < MAX_ORDER; order++) {
		struct free_area *area = &zone->free_area[order];
		bool can_steal;

		if (!list_empty(&area->free_list[migratetype]))
			return COMPACT_SUCCESS;
		if (find_suitable_fallback(area, order, migratetype, true, &can_steal) != -1)
			return COMPACT_SUCCESS;
	}
	return COMPACT_NO_SUITABLE_PAGE;
}

static enum compact_result compact_finished(struct zone *zone, struct compact_control *cc, int migratetype)
{
	enum compact_result ret = __compact_finished(zone, cc, migratetype);

	trace_mm_compaction_finished(zone, cc->order, ret);
	if (ret == COMPACT_NO_SUITABLE_PAGE)
		ret = COMPACT_CONTINUE;
	return ret;
}

/* ---------------------------------------------------------------------------
 * One run
 */

enum compact_result compact_zone(struct zone *zone, struct compact_control *cc)
{
	enum compact_result ret;
	unsigned long start_pfn = zone->zone_start_pfn;
	unsigned long end_pfn = zone_end_pfn(zone);
	int migratetype = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : gfpflags_to_migratetype(cc->gfp_mask);
	/*
	 * As in the allocator: movable and reclaimable together derive the
	 * high-atomic reserve's type, and such a request is served as movable.
	 * Judged by the reserve's lists, a run would never see the block it
	 * made for the request and go on to the end of the zone.
	 */
	if (migratetype >= MIGRATE_PCPTYPES)
		migratetype = MIGRATE_MOVABLE;
	const bool sync = cc->mode != MIGRATE_ASYNC;

	ret = compaction_suitable(zone, cc->order, cc->alloc_flags, cc->classzone_idx);
	if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED)
		return ret;

	/* The zone has failed the most times in a row: forget the hints. */
	if (compaction_restarting(zone, cc->order))
		__reset_isolation_suitable(zone);

	if (cc->whole_zone) {
		cc->migrate_pfn = start_pfn;
		cc->free_pfn = pageblock_start(end_pfn - 1);
	} else {
		cc->migrate_pfn = zone->compact_cached_migrate_pfn[sync];
		cc->free_pfn = zone->compact_cached_free_pfn;
		if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
			cc->free_pfn = pageblock_start(end_pfn - 1);
			zone->compact_cached_free_pfn = cc->free_pfn;
		}
		if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
			cc->migrate_pfn = start_pfn;
			zone->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
			zone->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
		}
		if (cc->migrate_pfn == start_pfn)
			cc->whole_zone = true;
	}
	cc->last_migrated_pfn = 0;

	trace_mm_compaction_begin(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync);
	migrate_prep_local();

	while ((ret = compact_finished(zone, cc, migratetype)) == COMPACT_CONTINUE) {
		int err;

		switch (isolate_migratepages(zone, cc)) {
		case ISOLATE_ABORT:
			ret = COMPACT_CONTENDED;
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			goto out;
		case ISOLATE_NONE:
			/* Nothing isolated here; still drain if the scanner left a block it took from. */
			goto check_drain;
		case ISOLATE_SUCCESS:
			break;
		}

		err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free, (unsigned long)cc,
				    cc->mode, MR_COMPACTION);
		trace_mm_compaction_migratepages(cc->nr_migratepages, err, &cc->migratepages);
		cc->nr_migratepages = 0;
		if (err) {
			putback_movable_pages(&cc->migratepages);
			if (err == -ENOMEM && !(cc->free_pfn / pageblock_nr_pages <=
						cc->migrate_pfn / pageblock_nr_pages)) {
				ret = COMPACT_CONTENDED;
				goto out;
			}
			/*
			 * A direct asynchronous run that could not empty this
			 * order-aligned chunk moves on to the next one.
			 */
			if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC && cc->order > 0) {
				cc->migrate_pfn = (cc->migrate_pfn + (1UL << cc->order) - 1) & ~((1UL << cc->order) - 1);
				cc->last_migrated_pfn = 0;
				continue;
			}
		}

check_drain:
		/*
		 * Once the scanner has left the order-aligned block it isolated
		 * from, push this CPU's cached pages back so freed pages merge.
		 */
		if (cc->order > 0 && cc->last_migrated_pfn) {
			unsigned long current_block_start = cc->migrate_pfn & ~((1UL << cc->order) - 1);

			if (cc->last_migrated_pfn < current_block_start) {
				lru_add_drain();
				drain_local_pages(zone);
				cc->last_migrated_pfn = 0;
			}
		}
	}

out:
	if (cc->nr_freepages > 0) {
		unsigned long free_pfn = release_freepages(&cc->freepages);

		cc->nr_freepages = 0;
		free_pfn = pageblock_start(free_pfn);
		if (free_pfn > zone->compact_cached_free_pfn)
			zone->compact_cached_free_pfn = free_pfn;
	}
	trace_mm_compaction_end(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync, ret);
	return ret;
}

enum compact_result compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask,
				       enum compact_priority prio, unsigned int alloc_flags, int classzone_idx)
{
	enum compact_result ret;
	struct compact_control cc = {};

	cc.nr_freepages = 0;
	cc.nr_migratepages = 0;
	cc.order = order;
	cc.gfp_mask = gfp_mask;
	cc.zone = zone;
	cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT;
	cc.alloc_flags = alloc_flags;
	cc.classzone_idx = classzone_idx;
	cc.direct_compaction = true;
	cc.whole_zone = prio == MIN_COMPACT_PRIORITY;
	cc.ignore_skip_hint = prio == MIN_COMPACT_PRIORITY;
	cc.ignore_block_suitable = prio == MIN_COMPACT_PRIORITY;
	INIT_LIST_HEAD(&cc.freepages);
	INIT_LIST_HEAD(&cc.migratepages);

	ret = compact_zone(zone, &cc);
	WARN_ON_ONCE(!list_empty(&cc.freepages));
	WARN_ON_ONCE(!list_empty(&cc.migratepages));
	return ret;
}

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio)
{
	const bool may_enter_fs = (gfp_mask & __GFP_FS) != 0;
	const bool may_perform_io = (gfp_mask & __GFP_IO) != 0;
	struct zoneref *z;
	struct zone *zone;
	enum compact_result rc = COMPACT_SKIPPED;

	trace_mm_compaction_try_to_compact_pages((int)order, gfp_mask, (int)prio);
	/* Compaction may wait on file-system and I/O work: a request that forbids them may not. */
	if (!may_enter_fs || !may_perform_io)
		return COMPACT_SKIPPED;

	for (z = __next_zones_zonelist(ac->zonelist->_zonerefs, ac->high_zoneidx, ac->nodemask);
	     (zone = zonelist_zone(z)) != nullptr;
	     z = __next_zones_zonelist(z + 1, ac->high_zoneidx, ac->nodemask)) {
		enum compact_result status;

		if (prio > MIN_COMPACT_PRIORITY && compaction_deferred(zone, (int)order)) {
			rc = rc > COMPACT_DEFERRED ? rc : COMPACT_DEFERRED;
			continue;
		}

		status = compact_zone_order(zone, (int)order, gfp_mask, prio, alloc_flags, ac_classzone_idx(ac));
		rc = status > rc ? status : rc;

		if (status == COMPACT_SUCCESS) {
			/* Only raise the failed order: the caller resets fully once its allocation succeeds. */
			compaction_defer_reset(zone, (int)order, false);
			break;
		}
		if (prio != COMPACT_PRIO_ASYNC &&
		    (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
			defer_compaction(zone, (int)order);
		if ((prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(current))
			break;
	}
	return rc;
}
