/*
 * Balloon pages: pages a balloon driver takes away from the system, kept on
 * the device's list and marked as non-LRU movable pages, so that compaction
 * can isolate one, have the driver move it and put it back, instead of
 * working around pages that would otherwise be unmovable.
 */
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/fs.h>
#include <varno/balloon_compaction.h>
#include <varno/compaction.h>
#include <varno/pagemap.h>
#include <varno/vmstat.h>
#include <varno/export.h>
#include <varno/bug.h>

static struct balloon_dev_info *balloon_page_device(struct page *page)
{
	return (struct balloon_dev_info *)page_private(page);
}

void balloon_devinfo_init(struct balloon_dev_info *balloon)
{
	balloon->isolated_pages = 0;
	spin_lock_init(&balloon->pages_lock);
	INIT_LIST_HEAD(&balloon->pages);
	balloon->migratepage = nullptr;
	balloon->inode = nullptr;
}
EXPORT_SYMBOL_GPL(balloon_devinfo_init);

struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info)
{
	unsigned long flags;
	/* Never from the emergency reserves and never retried hard: the balloon can wait. */
	struct page *page = alloc_pages_current(GFP_HIGHUSER_MOVABLE | __GFP_NOMEMALLOC | __GFP_NORETRY, 0);

	if (!page)
		return nullptr;
	/* A new page: nobody else can hold its lock. */
	BUG_ON(!trylock_page(page));
	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	balloon_page_insert(b_dev_info, page);
	__count_vm_event(BALLOON_INFLATE);
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
	unlock_page(page);
	return page;
}
EXPORT_SYMBOL_GPL(balloon_page_enqueue);

struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info)
{
	struct page *page, *tmp;
	unsigned long flags;
	bool dequeued_page = false;

	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	list_for_each_entry_safe(page, tmp, &b_dev_info->pages, lru) {
		/* Locked: compaction is looking at it. Leave it. */
		if (!trylock_page(page))
			continue;
		if (PageIsolated(page)) {
			unlock_page(page);
			continue;
		}
		balloon_page_delete(page);
		__count_vm_event(BALLOON_DEFLATE);
		unlock_page(page);
		dequeued_page = true;
		break;
	}
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);

	if (!dequeued_page) {
		/*
		 * Nothing on the list and nothing isolated means the driver asked
		 * for more pages than it put in: its accounting is broken.
		 */
		spin_lock_irqsave(&b_dev_info->pages_lock, flags);
		if (unlikely(list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages))
			WARN_ONCE(1, "balloon: dequeue from an empty balloon\n");
		spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
		page = nullptr;
	}
	return page;
}
EXPORT_SYMBOL_GPL(balloon_page_dequeue);

bool balloon_page_isolate(struct page *page, int mode)
{
	struct balloon_dev_info *b_dev_info = balloon_page_device(page);

	SpinLockIrqSave guard(b_dev_info->pages_lock);
	list_del(&page->lru);
	b_dev_info->isolated_pages++;
	return true;
}

void balloon_page_putback(struct page *page)
{
	struct balloon_dev_info *b_dev_info = balloon_page_device(page);

	SpinLockIrqSave guard(b_dev_info->pages_lock);
	list_add(&page->lru, &b_dev_info->pages);
	b_dev_info->isolated_pages--;
}

int balloon_page_migrate(struct address_space *mapping, struct page *newpage, struct page *page,
			 enum migrate_mode mode)
{
	struct balloon_dev_info *balloon = balloon_page_device(page);

	return balloon->migratepage(balloon, newpage, page, mode);
}

const struct address_space_operations balloon_aops = {
	.migratepage = balloon_page_migrate,
	.isolate_page = balloon_page_isolate,
	.putback_page = balloon_page_putback,
};
EXPORT_SYMBOL_GPL(balloon_aops);
