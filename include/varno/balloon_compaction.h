/*
 * Memory balloons: pages a balloon driver takes from the system, kept on a
 * per-device list and marked as non-LRU movable pages so that compaction can
 * move them instead of working around them.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/migrate_mode.h>
#include <varno/atomic.h>
#include <varno/mm_types.h>
#include <varno/fs.h>
#include <varno/page-flags.h>
#include <varno/compaction.h>

struct page;
struct inode;
struct address_space;

struct balloon_dev_info {
	unsigned long isolated_pages; /* pages compaction has isolated */
	spinlock_t pages_lock;        /* guards pages and isolated_pages */
	struct list_head pages;
	int (*migratepage)(struct balloon_dev_info *, struct page *newpage, struct page *page,
			   enum migrate_mode mode);
	struct inode *inode;          /* its mapping carries balloon_aops */
};

/* The map-count marker of a page held by a balloon. */
#define PAGE_BALLOON_MAPCOUNT_VALUE (-256)

#ifdef __cplusplus
extern "C" {
#endif
extern const struct address_space_operations balloon_aops;
void balloon_devinfo_init(struct balloon_dev_info *balloon);
/* Inflate by one page: the page now in the balloon, or NULL. */
struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info);
/* Deflate by one page: the page taken out for the driver to free, or NULL. */
struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info);
bool balloon_page_isolate(struct page *page, int mode);
void balloon_page_putback(struct page *page);
int balloon_page_migrate(struct address_space *mapping, struct page *newpage, struct page *page,
			 enum migrate_mode mode);
#ifdef __cplusplus
}
#endif

static inline bool PageBalloon(const struct page *page)
{
	return atomic_read(&page->_mapcount) == PAGE_BALLOON_MAPCOUNT_VALUE;
}

/*
 * Puts page into the balloon (pages_lock held): the balloon marker, the
 * movable mark with the device's mapping, the device in the private word.
 * A driver's migratepage uses it for the new page, and balloon_page_delete
 * for the old one.
 */
static inline void balloon_page_insert(struct balloon_dev_info *balloon, struct page *page)
{
	atomic_set(&page->_mapcount, PAGE_BALLOON_MAPCOUNT_VALUE);
	__SetPageMovable(page, balloon->inode->i_mapping);
	page->private_ = (unsigned long)balloon;
	list_add(&page->lru, &balloon->pages);
}

/* Takes page out of the balloon (pages_lock held); an isolated page is off the list already. */
static inline void balloon_page_delete(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
	__ClearPageMovable(page);
	page->private_ = 0;
	if (!PageIsolated(page))
		list_del(&page->lru);
}
