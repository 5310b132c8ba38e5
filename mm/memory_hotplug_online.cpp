/*
 * Putting memory on and off line: on-lining hands the reserved pages of a
 * block to the buddy allocator (moving the block into a neighbouring zone
 * first if asked); off-lining isolates the block, migrates every movable
 * page out of it within a time limit and withdraws the free pages. Both
 * tell the rest of the kernel through the memory notifier chain and start
 * or stop the node's reclaim and compaction threads.
 */
#include <varno/memory_hotplug.h>
#include <varno/bug.h>
#include <varno/compaction.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/ioport.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include <varno/memory.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mminit.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/page-flags.h>
#include <varno/page-isolation.h>
#include <varno/page_ext.h>
#include <varno/page_services.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/seqlock.h>
#include <varno/sparse.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include "page_alloc_internal.h"

extern struct mutex zonelists_mutex;

namespace {

/* Off-lining gives up after this long, or after this many failed migration rounds. */
constexpr unsigned long OFFLINE_TIMEOUT = 120 * HZ;
constexpr int OFFLINE_RETRIES = 5;
/* Pages one migration round isolates at most. */
constexpr int NR_OFFLINE_AT_ONCE_PAGES = 256;
/* Huge pages above this order cannot be migrated. */
constexpr unsigned int MAX_MIGRATE_HUGE_ORDER = 15;

DEFINE_MUTEX(online_page_callback_lock);

} // namespace

extern "C" {

static online_page_callback_t online_page_callback = generic_online_page;

void __online_page_set_limits(struct page *page) {}
EXPORT_SYMBOL_GPL(__online_page_set_limits);

void __online_page_increment_counters(struct page *page)
{
	adjust_managed_page_count(page, 1);
}
EXPORT_SYMBOL_GPL(__online_page_increment_counters);

void __online_page_free(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_pages(page, 0);
}
EXPORT_SYMBOL_GPL(__online_page_free);

void generic_online_page(struct page *page)
{
	__online_page_set_limits(page);
	__online_page_increment_counters(page);
	__online_page_free(page);
}

int set_online_page_callback(online_page_callback_t callback)
{
	int rc = -EINVAL;

	get_online_mems();
	mutex_lock(&online_page_callback_lock);
	if (online_page_callback == generic_online_page) {
		online_page_callback = callback;
		rc = 0;
	}
	mutex_unlock(&online_page_callback_lock);
	put_online_mems();
	return rc;
}
EXPORT_SYMBOL_GPL(set_online_page_callback);

int restore_online_page_callback(online_page_callback_t callback)
{
	int rc = -EINVAL;

	get_online_mems();
	mutex_lock(&online_page_callback_lock);
	if (online_page_callback == callback) {
		online_page_callback = generic_online_page;
		rc = 0;
	}
	mutex_unlock(&online_page_callback_lock);
	put_online_mems();
	return rc;
}
EXPORT_SYMBOL_GPL(restore_online_page_callback);

/* ---- zones ---- */

bool zone_can_shift(unsigned long pfn, unsigned long nr_pages, int target, int *zone_shift)
{
	struct zone *zone = page_zone(pfn_to_page(pfn));
	const int idx = zone_idx(zone);
	struct pglist_data *pgdat = zone->zone_pgdat;

	*zone_shift = 0;
	if (idx < target) {
		/* Moving right: the range must end the zone, with no initialised zone between. */
		if (zone_end_pfn(zone) != pfn + nr_pages)
			return false;
		for (int i = idx + 1; i < target; i++)
			if (zone_is_initialized(&pgdat->node_zones[i]))
				return false;
	}
	if (target < idx) {
		/* Moving left: the range must start the zone. */
		if (zone->zone_start_pfn != pfn)
			return false;
		for (int i = target + 1; i < idx; i++)
			if (zone_is_initialized(&pgdat->node_zones[i]))
				return false;
	}
	*zone_shift = target - idx;
	return true;
}

static void resize_zone(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn)
{
	write_seqcount_begin(&zone->span_seqlock);
	if (end_pfn - start_pfn) {
		zone->zone_start_pfn = start_pfn;
		zone->spanned_pages = end_pfn - start_pfn;
	} else {
		zone->zone_start_pfn = 0;
		zone->spanned_pages = 0;
	}
	write_seqcount_end(&zone->span_seqlock);
}

static void fix_zone_id(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn)
{
	const enum zone_type zid = (enum zone_type)zone_idx(zone);
	const int nid = zone->zone_pgdat->node_id;

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
		set_page_links(pfn_to_page(pfn), zid, (unsigned long)nid, pfn);
}

/* [start_pfn, end_pfn) from the bottom of zone z2 to the top of z1, the zone below it. */
static int move_pfn_range_left(struct zone *z1, struct zone *z2, unsigned long start_pfn,
			       unsigned long end_pfn)
{
	unsigned long z1_start_pfn;
	int ret = ensure_zone_is_initialized(z1, start_pfn, end_pfn - start_pfn);

	if (ret)
		return ret;
	{
		SpinLockIrqSave guard(z1->zone_pgdat->node_size_lock);

		/* The range must be the lowest part of z2. */
		if (end_pfn > zone_end_pfn(z2) || start_pfn > z2->zone_start_pfn ||
		    end_pfn <= z2->zone_start_pfn)
			return -EINVAL;
		z1_start_pfn = zone_is_empty(z1) ? start_pfn : z1->zone_start_pfn;
		resize_zone(z1, z1_start_pfn, end_pfn);
		resize_zone(z2, end_pfn, zone_end_pfn(z2));
	}
	fix_zone_id(z1, start_pfn, end_pfn);
	return 0;
}

/* [start_pfn, end_pfn) from the top of zone z1 to the bottom of z2, the zone above it. */
static int move_pfn_range_right(struct zone *z1, struct zone *z2, unsigned long start_pfn,
				unsigned long end_pfn)
{
	unsigned long z2_end_pfn;
	int ret = ensure_zone_is_initialized(z2, start_pfn, end_pfn - start_pfn);

	if (ret)
		return ret;
	{
		SpinLockIrqSave guard(z1->zone_pgdat->node_size_lock);

		/* The range must be the highest part of z1. */
		if (z1->zone_start_pfn > start_pfn || zone_end_pfn(z1) > end_pfn ||
		    start_pfn >= zone_end_pfn(z1))
			return -EINVAL;
		z2_end_pfn = zone_is_empty(z2) ? end_pfn : zone_end_pfn(z2);
		resize_zone(z1, z1->zone_start_pfn, start_pfn);
		resize_zone(z2, start_pfn, z2_end_pfn);
	}
	fix_zone_id(z2, start_pfn, end_pfn);
	return 0;
}

static struct zone *move_pfn_range(int zone_shift, unsigned long start_pfn,
				   unsigned long end_pfn)
{
	struct zone *zone = page_zone(pfn_to_page(start_pfn));
	int ret = 0;

	if (zone_shift < 0)
		ret = move_pfn_range_left(zone + zone_shift, zone, start_pfn, end_pfn);
	else if (zone_shift)
		ret = move_pfn_range_right(zone, zone + zone_shift, start_pfn, end_pfn);
	if (ret)
		return nullptr;
	return zone + zone_shift;
}

/* ---- on-lining ---- */

static int online_pages_range(unsigned long start_pfn, unsigned long nr_pages, void *arg)
{
	auto *onlined_pages = static_cast<unsigned long *>(arg);

	if (PageReserved(pfn_to_page(start_pfn)))
		for (unsigned long i = 0; i < nr_pages; i++) {
			online_page_callback(pfn_to_page(start_pfn + i));
			(*onlined_pages)++;
		}
	return 0;
}

static void node_states_check_changes_online(unsigned long nr_pages, struct zone *zone,
					     struct memory_notify *arg)
{
	const int nid = zone_to_nid(zone);

	if (zone_idx(zone) <= ZONE_MOVABLE && !node_state(nid, N_NORMAL_MEMORY))
		arg->status_change_nid_normal = nid;
	else
		arg->status_change_nid_normal = -1;
	arg->status_change_nid_high = arg->status_change_nid_normal;
	arg->status_change_nid = node_state(nid, N_MEMORY) ? -1 : nid;
}

static void node_states_set_node(int node, const struct memory_notify *arg)
{
	if (arg->status_change_nid_normal >= 0)
		node_set_state(node, N_NORMAL_MEMORY);
	if (arg->status_change_nid_high >= 0)
		node_set_state(node, N_HIGH_MEMORY);
	node_set_state(node, N_MEMORY);
}

int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type)
{
	unsigned long onlined_pages = 0;
	struct zone *zone;
	bool need_zonelists_rebuild = false;
	int nid, ret, zone_shift = 0;
	struct memory_notify arg;

	zone = page_zone(pfn_to_page(pfn));
	nid = zone_to_nid(zone);

	/* Movable (or high) memory needs normal memory on the node for its descriptors. */
	if ((zone_idx(zone) > ZONE_NORMAL || online_type == MMOP_ONLINE_MOVABLE) &&
	    !node_state(nid, N_NORMAL_MEMORY))
		return -EINVAL;

	if (online_type == MMOP_ONLINE_KERNEL) {
		if (!zone_can_shift(pfn, nr_pages, ZONE_NORMAL, &zone_shift))
			return -EINVAL;
	} else if (online_type == MMOP_ONLINE_MOVABLE) {
		if (!zone_can_shift(pfn, nr_pages, ZONE_MOVABLE, &zone_shift))
			return -EINVAL;
	}
	zone = move_pfn_range(zone_shift, pfn, pfn + nr_pages);
	if (!zone)
		return -EINVAL;

	arg.start_pfn = pfn;
	arg.nr_pages = nr_pages;
	node_states_check_changes_online(nr_pages, zone, &arg);

	ret = notifier_to_errno(memory_notify(MEM_GOING_ONLINE, &arg));
	if (ret)
		goto failed_addition;

	{
		MutexGuard guard(zonelists_mutex);

		if (!populated_zone(zone)) {
			need_zonelists_rebuild = true;
			build_all_zonelists(nullptr, zone);
		}
		ret = walk_system_ram_range(pfn, nr_pages, &onlined_pages, online_pages_range);
		if (ret) {
			if (need_zonelists_rebuild)
				zone_pcp_reset(zone);
			goto failed_addition;
		}

		zone->present_pages += onlined_pages;
		{
			SpinLockIrqSave size_guard(zone->zone_pgdat->node_size_lock);

			zone->zone_pgdat->node_present_pages += onlined_pages;
		}
		if (onlined_pages) {
			node_states_set_node(nid, &arg);
			if (need_zonelists_rebuild)
				build_all_zonelists(nullptr, nullptr);
			else
				zone_pcp_update(zone);
		}
	}

	init_per_zone_wmark_min();
	if (onlined_pages) {
		kswapd_run(nid);
		kcompactd_run(nid);
	}
	vm_total_pages = nr_free_pagecache_pages();
	writeback_set_ratelimit();

	if (onlined_pages)
		memory_notify(MEM_ONLINE, &arg);
	return 0;

failed_addition:
	pr_debug("online_pages [mem %#010llx-%#010llx] failed\n", (unsigned long long)pfn << PAGE_SHIFT,
		 (((unsigned long long)pfn + nr_pages) << PAGE_SHIFT) - 1);
	memory_notify(MEM_CANCEL_ONLINE, &arg);
	return ret;
}

/* ---- questions of the memory-block devices ---- */

bool test_pages_in_a_zone(unsigned long start_pfn, unsigned long end_pfn,
			  unsigned long *valid_start, unsigned long *valid_end)
{
	constexpr unsigned long CHUNK = 1024; /* MAX_ORDER_NR_PAGES */
	struct zone *zone = nullptr;
	unsigned long pfn, sec_end_pfn, first = 0, last = 0;

	for (pfn = start_pfn, sec_end_pfn = SECTION_ALIGN_UP(start_pfn + 1); pfn < end_pfn;
	     pfn = sec_end_pfn, sec_end_pfn += PAGES_PER_SECTION) {
		if (!present_section_nr(pfn_to_section_nr(pfn)))
			continue;
		for (; pfn < sec_end_pfn && pfn < end_pfn; pfn += CHUNK) {
			if (!pfn_valid(pfn))
				continue;
			struct page *page = pfn_to_page(pfn);

			if (zone && page_zone(page) != zone)
				return false;
			if (!zone)
				first = pfn;
			zone = page_zone(page);
			last = pfn + CHUNK;
		}
	}
	if (!zone)
		return false;
	*valid_start = first;
	*valid_end = min(last, end_pfn);
	return true;
}

static struct page *next_active_pageblock(struct page *page)
{
	BUG_ON(page_to_pfn(page) & (pageblock_nr_pages - 1));

	/* A free block of pageblock order or above: step over all of it. */
	if (PageBuddy(page)) {
		unsigned int order = page_order(page);

		if (order >= pageblock_order && order < MAX_ORDER)
			return page + (1UL << order);
	}
	return page + pageblock_nr_pages;
}

bool is_mem_section_removable(unsigned long start_pfn, unsigned long nr_pages)
{
	struct page *page = pfn_to_page(start_pfn);
	struct page *end_page = page + nr_pages;

	for (; page < end_page; page = next_active_pageblock(page))
		if (!is_pageblock_removable_nolock(page))
			return false;
	return true;
}

/* ---- off-lining ---- */

/* First frame of [start, end) holding a movable page; 0 when none. */
static unsigned long scan_movable_pages(unsigned long start, unsigned long end)
{
	for (unsigned long pfn = start; pfn < end; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);

		if (PageLRU(page))
			return pfn;
		if (PageHuge(page)) {
			if (page_huge_active(page))
				return pfn;
			pfn = ALIGN(pfn + 1, 1UL << compound_order(page)) - 1;
		}
	}
	return 0;
}

static struct page *new_node_page(struct page *page, unsigned long priv, int **result)
{
	gfp_t gfp_mask = GFP_USER | __GFP_MOVABLE;
	const int nid = page_to_nid(page);
	nodemask_t nmask = node_states[N_MEMORY];
	struct page *new_page = nullptr;

	if (PageHuge(page))
		return alloc_huge_page_node(page_hstate(compound_head(page)),
					    next_node_in(nid, nmask));

	node_clear(nid, nmask);
	if (page_zonenum(page) == ZONE_MOVABLE)
		gfp_mask |= __GFP_HIGHMEM;
	if (!nodes_empty(nmask))
		new_page = __alloc_pages_nodemask(gfp_mask, 0, node_zonelist(nid, gfp_mask), &nmask);
	if (!new_page)
		new_page = __alloc_pages_nodemask(gfp_mask, 0, node_zonelist(nid, gfp_mask), nullptr);
	return new_page;
}

static int do_migrate_range(unsigned long start_pfn, unsigned long end_pfn)
{
	int move_pages = NR_OFFLINE_AT_ONCE_PAGES;
	int not_managed = 0;
	int ret = 0;
	LIST_HEAD(source);

	for (unsigned long pfn = start_pfn; pfn < end_pfn && move_pages > 0; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);

		if (PageHuge(page)) {
			struct page *head = compound_head(page);

			pfn = page_to_pfn(head) + (1UL << compound_order(head)) - 1;
			if (compound_order(head) > MAX_MIGRATE_HUGE_ORDER) {
				ret = -EBUSY;
				break;
			}
			if (isolate_huge_page(page, &source))
				move_pages -= 1 << compound_order(head);
			continue;
		}
		if (!get_page_unless_zero(page))
			continue;
		/* Our reference keeps the page from being freed under us. */
		ret = isolate_lru_page(page);
		if (!ret) {
			put_page(page);
			list_add_tail(&page->lru, &source);
			move_pages--;
			inc_node_page_state(page, (enum node_stat_item)(NR_ISOLATED_ANON +
									 page_is_file_cache(page)));
		} else {
			put_page(page);
			/* Still referenced: something holds it and it can't move now. */
			if (page_count(page)) {
				not_managed++;
				ret = -EBUSY;
				break;
			}
			/* It was freed meanwhile: nothing to move. */
			ret = 0;
		}
	}
	if (!list_empty(&source)) {
		if (not_managed) {
			putback_movable_pages(&source);
			goto out;
		}
		ret = migrate_pages(&source, new_node_page, nullptr, 0, MIGRATE_SYNC,
				    MR_MEMORY_HOTPLUG);
		if (ret)
			putback_movable_pages(&source);
	}
out:
	return ret;
}

static int offline_isolated_pages_cb(unsigned long start, unsigned long nr_pages, void *data)
{
	__offline_isolated_pages(start, start + nr_pages);
	return 0;
}

static int check_pages_isolated_cb(unsigned long start_pfn, unsigned long nr_pages, void *data)
{
	auto *offlined = static_cast<long *>(data);
	int ret = test_pages_isolated(start_pfn, start_pfn + nr_pages, true);

	if (!ret)
		*offlined += (long)nr_pages;
	return ret;
}

static unsigned long present_pages_below(struct pglist_data *pgdat, int last_zone)
{
	unsigned long present = 0;

	for (int zt = 0; zt <= last_zone; zt++)
		present += pgdat->node_zones[zt].present_pages;
	return present;
}

/* Whether the node can lose these pages (false: the last normal memory while movable exists). */
static bool can_offline_normal(struct zone *zone, unsigned long nr_pages)
{
	struct pglist_data *pgdat = zone->zone_pgdat;

	if (zone_idx(zone) > ZONE_NORMAL)
		return true;
	if (nr_pages >= present_pages_below(pgdat, ZONE_NORMAL) &&
	    populated_zone(&pgdat->node_zones[ZONE_MOVABLE]))
		return false;
	return true;
}

static void node_states_check_changes_offline(unsigned long nr_pages, struct zone *zone,
					      struct memory_notify *arg)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	const unsigned long present = present_pages_below(pgdat, ZONE_MOVABLE);

	if (zone_idx(zone) <= ZONE_MOVABLE && nr_pages >= present) {
		arg->status_change_nid = zone_to_nid(zone);
		arg->status_change_nid_normal = arg->status_change_nid;
		arg->status_change_nid_high = arg->status_change_nid;
		return;
	}
	arg->status_change_nid_normal = -1;
	arg->status_change_nid_high = -1;
	arg->status_change_nid = nr_pages >= present ? zone_to_nid(zone) : -1;
}

static void node_states_clear_node(int node, const struct memory_notify *arg)
{
	if (arg->status_change_nid_normal >= 0)
		node_clear_state(node, N_NORMAL_MEMORY);
	if (arg->status_change_nid_high >= 0)
		node_clear_state(node, N_HIGH_MEMORY);
	if (arg->status_change_nid >= 0)
		node_clear_state(node, N_MEMORY);
}

static int __offline_pages(unsigned long start_pfn, unsigned long end_pfn, unsigned long timeout)
{
	unsigned long pfn, nr_pages, expire, valid_start, valid_end;
	long offlined_pages = 0;
	int ret, drain, retry_max, node;
	struct zone *zone;
	struct memory_notify arg;

	if (!IS_ALIGNED(start_pfn, pageblock_nr_pages) || !IS_ALIGNED(end_pfn, pageblock_nr_pages))
		return -EINVAL;
	if (!test_pages_in_a_zone(start_pfn, end_pfn, &valid_start, &valid_end))
		return -EINVAL;

	zone = page_zone(pfn_to_page(valid_start));
	node = zone_to_nid(zone);
	nr_pages = end_pfn - start_pfn;

	if (!can_offline_normal(zone, nr_pages))
		return -EINVAL;

	ret = start_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE, true);
	if (ret)
		return ret;

	arg.start_pfn = start_pfn;
	arg.nr_pages = nr_pages;
	node_states_check_changes_offline(nr_pages, zone, &arg);

	ret = notifier_to_errno(memory_notify(MEM_GOING_OFFLINE, &arg));
	if (ret)
		goto failed_removal;

	pfn = start_pfn;
	expire = jiffies + timeout;
	drain = 0;
	retry_max = OFFLINE_RETRIES;
repeat:
	ret = -EAGAIN;
	if (time_after(jiffies, expire))
		goto failed_removal;
	ret = -EINTR;
	if (signal_pending(current))
		goto failed_removal;
	ret = 0;
	if (drain) {
		lru_add_drain_all();
		drain_all_pages(zone);
	}

	pfn = scan_movable_pages(start_pfn, end_pfn);
	if (pfn) {
		ret = do_migrate_range(pfn, end_pfn);
		if (!ret) {
			drain = 1;
			goto repeat;
		}
		if (ret < 0)
			if (--retry_max == 0)
				goto failed_removal;
		yield();
		drain = 1;
		goto repeat;
	}

	/* Nothing movable left: flush what the per-CPU lists still hold. */
	lru_add_drain_all();
	yield();
	drain_all_pages(zone);
	ret = dissolve_free_huge_pages(start_pfn, end_pfn);
	if (ret)
		goto failed_removal;

	ret = walk_system_ram_range(start_pfn, end_pfn - start_pfn, &offlined_pages,
				    check_pages_isolated_cb);
	if (ret) {
		ret = -EBUSY;
		goto failed_removal;
	}
	pr_info("Offlined Pages %ld\n", offlined_pages);

	/* From here there is no way back. */
	walk_system_ram_range(start_pfn, end_pfn - start_pfn, nullptr, offline_isolated_pages_cb);
	undo_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE);
	adjust_managed_page_count(pfn_to_page(start_pfn), -offlined_pages);
	zone->present_pages -= (unsigned long)offlined_pages;
	{
		SpinLockIrqSave guard(zone->zone_pgdat->node_size_lock);

		zone->zone_pgdat->node_present_pages -= (unsigned long)offlined_pages;
	}

	init_per_zone_wmark_min();
	if (!populated_zone(zone)) {
		zone_pcp_reset(zone);
		MutexGuard guard(zonelists_mutex);

		build_all_zonelists(nullptr, nullptr);
	} else {
		zone_pcp_update(zone);
	}

	node_states_clear_node(node, &arg);
	if (arg.status_change_nid >= 0) {
		kswapd_stop(node);
		kcompactd_stop(node);
	}
	vm_total_pages = nr_free_pagecache_pages();
	writeback_set_ratelimit();

	memory_notify(MEM_OFFLINE, &arg);
	return 0;

failed_removal:
	pr_debug("memory offlining [mem %#010llx-%#010llx] failed\n",
		 (unsigned long long)start_pfn << PAGE_SHIFT,
		 ((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
	memory_notify(MEM_CANCEL_OFFLINE, &arg);
	undo_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE);
	return ret;
}

int offline_pages(unsigned long start_pfn, unsigned long nr_pages)
{
	return __offline_pages(start_pfn, start_pfn + nr_pages, OFFLINE_TIMEOUT);
}

} // extern "C"
