/*
 * Which LRU list a page belongs on, and moving it on and off that list
 * with the node's and zone's list-size counters. Callers hold the node's
 * lru_lock.
 */
#pragma once
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/vmstat.h>
#include <varno/memcontrol.h>

/* A page-cache page that is not swap-backed (1), or an anonymous/shmem page (0). */
static inline int page_is_file_cache(struct page *page) { return !PageSwapBacked(page); }

static inline enum lru_list page_lru_base_type(struct page *page)
{
	return page_is_file_cache(page) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}

/* The list page flags select, from one reading of them. */
static inline enum lru_list lru_of_page_flags(unsigned long flags)
{
	if (flags & (1UL << PG_unevictable))
		return LRU_UNEVICTABLE;
	enum lru_list lru = (flags & (1UL << PG_swapbacked)) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
	if (flags & (1UL << PG_active))
		lru = (enum lru_list)(lru + LRU_ACTIVE);
	return lru;
}

/* The list the page's flags select. */
static inline enum lru_list page_lru(struct page *page) { return lru_of_page_flags(READ_ONCE(page->flags)); }

/* Base pages a list entry stands for (a compound page counts all of its pages). */
static inline int lru_nr_pages(struct page *page) { return PageHead(page) ? 1 << compound_order(page) : 1; }

static inline void update_lru_size(struct lruvec *lruvec, enum lru_list lru, enum zone_type zid, int nr_pages)
{
	__mod_node_page_state(lruvec_pgdat(lruvec), (enum node_stat_item)((int)NR_LRU_BASE + (int)lru), nr_pages);
	__mod_zone_page_state(&lruvec_pgdat(lruvec)->node_zones[zid], (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru),
			      nr_pages);
	mem_cgroup_update_lru_size(lruvec, lru, zid, nr_pages);
}

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	update_lru_size(lruvec, lru, page_zonenum(page), lru_nr_pages(page));
	list_add(&page->lru, &lruvec->lists[lru]);
}

static inline void add_page_to_lru_list_tail(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	update_lru_size(lruvec, lru, page_zonenum(page), lru_nr_pages(page));
	list_add_tail(&page->lru, &lruvec->lists[lru]);
}

static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	list_del(&page->lru);
	update_lru_size(lruvec, lru, page_zonenum(page), -lru_nr_pages(page));
}

/* The page leaves the LRU for good: its list, with PG_active/PG_unevictable cleared. */
static inline enum lru_list page_off_lru(struct page *page)
{
	enum lru_list lru;

	if (PageUnevictable(page)) {
		__ClearPageUnevictable(page);
		lru = LRU_UNEVICTABLE;
	} else {
		lru = page_lru_base_type(page);
		if (PageActive(page)) {
			__ClearPageActive(page);
			lru = (enum lru_list)(lru + LRU_ACTIVE);
		}
	}
	return lru;
}
