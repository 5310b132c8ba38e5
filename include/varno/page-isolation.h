/*
 * Page isolation: whole pageblocks taken out of service (migrate type
 * MIGRATE_ISOLATE) so that nothing new is allocated there while their pages
 * are migrated away, for memory offlining and contiguous-range allocation.
 * Ranges are pfns [start, end), both multiples of pageblock_nr_pages.
 */
#pragma once
#include <varno/types.h>

struct page;
struct zone;

/* The isolation notifier's count request: a driver (a balloon) reports pages it holds. */
#define MEM_ISOLATE_COUNT 1
struct memory_isolate_notify {
	unsigned long start_pfn;
	unsigned int nr_pages;
	unsigned int pages_found;
};

#ifdef __cplusplus
extern "C" {
#endif
/* 0, or -EBUSY with no pageblock of the range left isolated. */
int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
			     unsigned int migratetype, bool skip_hwpoisoned_pages);
int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
			    unsigned int migratetype);
void unset_migratetype_isolate(struct page *page, unsigned int migratetype);
/* 0 when every page of the range is free on the isolate lists, else -EBUSY. */
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages);
/* Migration target for pages leaving an isolated range. */
struct page *alloc_migrate_target(struct page *page, unsigned long private_, int **resultp);
/* The pageblock holding page has more than count pages that cannot be moved. */
bool has_unmovable_pages(struct zone *zone, struct page *page, int count,
			 bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(struct page *page);
/*
 * Allocates pfns [start, end) (any alignment), each page with one reference;
 * 0, -EBUSY, -EINTR or the migration error. Sleeps: process context only.
 */
int alloc_contig_range(unsigned long start, unsigned long end, unsigned int migratetype);
/* Zone lock held: takes a free buddy block off its list; 2^order or 0. */
unsigned long __isolate_free_page(struct page *page, unsigned int order);
/* Marks the free pages of an isolated range reserved and out of the buddy system. */
void __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn);
#ifdef __cplusplus
}
#endif
