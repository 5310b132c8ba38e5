/*
 * Taking pages out of a file's page cache.
 *
 * Truncation removes every page of a byte range whatever its state: it
 * waits for page locks and writeback, zeroes the edge pages' parts inside
 * the range and unmaps pages from processes, and scans the range again until
 * it is empty. Invalidation removes only what can go without loss: the
 * gentle form leaves dirty, locked, mapped and writeback pages alone; the
 * forced form unmaps and launders them first and reports the ones that
 * stayed. Both also clear the shadow entries of evicted pages in their range.
 */
#include <varno/bug.h>
#include <varno/dax.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/list_lru.h>
#include <varno/locallock.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/writeback.h>

namespace {

bool page_has_private_data(struct page *page)
{
	return PagePrivate(page) || PagePrivate2(page);
}

/* Zeroes bytes [from, to) of a page. */
void zero_page_part(struct page *page, unsigned from, unsigned to)
{
	if (from < to)
		memset((char *)page_address(page) + from, 0, to - from);
}

/* Page indices in a batch, as found by the lookup; the batch holds the entries. */
struct entry_batch {
	struct pagevec pvec;
	pgoff_t indices[PAGEVEC_SIZE];

	entry_batch() { pagevec_init(&pvec, 0); }
	unsigned lookup(struct address_space *mapping, pgoff_t index, unsigned nr)
	{
		return pagevec_lookup_entries(&pvec, mapping, index, nr, indices);
	}
	/* Drops the exceptional entries, then the page references. */
	void release()
	{
		pagevec_remove_exceptionals(&pvec);
		pagevec_release(&pvec);
	}
};

/* At most max entries, and never more than a batch. */
unsigned batch_size(pgoff_t left)
{
	return (unsigned)min_t(pgoff_t, left, (pgoff_t)PAGEVEC_SIZE);
}

/*
 * Clears the exceptional entry at index if the slot still holds exactly
 * that entry (it carries no lock, so it is checked again under tree_lock).
 */
void clear_exceptional_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
	struct radix_tree_node *node;
	void **slot;

	/* shmem keeps its swap entries in the tree: they are its data. */
	if (shmem_mapping(mapping))
		return;

	/*
	 * A direct-access entry is no shadow: it counts as a page in its node,
	 * may be locked by a fault, and has waiters to wake when it goes.
	 */
	if (mapping->host && (mapping->host->i_flags & S_DAX)) {
		dax_delete_mapping_entry(mapping, index);
		return;
	}

	spin_lock_irq(&mapping->tree_lock);
	if (!__radix_tree_lookup(&mapping->page_tree, index, &node, &slot))
		goto unlock;
	if (*slot != entry)
		goto unlock;
	radix_tree_replace_slot(slot, nullptr);
	mapping->nrexceptional--;
	if (!node)
		goto unlock;
	workingset_node_shadows_dec(node);
	/* A node with no shadows left is no longer the shadow shrinker's business. */
	if (!workingset_node_shadows(node) && !list_empty(&node->private_list)) {
		local_lock(workingset_shadow_lock);
		list_lru_del(&__workingset_shadow_nodes, &node->private_list);
		local_unlock(workingset_shadow_lock);
	}
	__radix_tree_delete_node(&mapping->page_tree, node);
unlock:
	spin_unlock_irq(&mapping->tree_lock);
}

/* Removes a locked page that is in the mapping (and no longer mapped). */
int truncate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return -EIO;

	if (page_has_private_data(page))
		do_invalidatepage(page, 0, PAGE_SIZE);
	/* After the invalidation: the file system may have redirtied the page. */
	cancel_dirty_page(page);
	ClearPageMappedToDisk(page);
	delete_from_page_cache(page);
	return 0;
}

/*
 * The forced removal of a locked page: 1 when it left (or had already
 * left) the mapping, 0 when it could not be removed.
 */
int invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return 0;

	if (page_has_private_data(page) && !try_to_release_page(page, GFP_KERNEL))
		return 0;

	spin_lock_irq(&mapping->tree_lock);
	if (PageDirty(page)) {
		spin_unlock_irq(&mapping->tree_lock);
		return 0;
	}
	BUG_ON(page_has_private_data(page));
	__delete_from_page_cache(page, nullptr);
	spin_unlock_irq(&mapping->tree_lock);

	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	put_page(page); /* the page cache's reference */
	return 1;
}

int do_launder_page(struct address_space *mapping, struct page *page)
{
	if (!PageDirty(page))
		return 0;
	if (page->mapping != mapping || !mapping->a_ops->launder_page)
		return 0;
	return mapping->a_ops->launder_page(page);
}

/* Zeroes [from, to) of the cached page at index and invalidates that part of its private data. */
void truncate_partial_page(struct address_space *mapping, pgoff_t index, unsigned from, unsigned to)
{
	struct page *page = find_lock_page(mapping, index);
	if (!page)
		return;
	wait_on_page_writeback(page);
	zero_page_part(page, from, to);
	if (page_has_private_data(page))
		do_invalidatepage(page, from, to - from);
	unlock_page(page);
	put_page(page);
}

} // namespace

extern "C" {

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	void (*invalidatepage)(struct page *, unsigned int, unsigned int) = page->mapping->a_ops->invalidatepage;

	if (!invalidatepage)
		invalidatepage = block_invalidatepage;
	invalidatepage(page, offset, length);
}

int truncate_inode_page(struct address_space *mapping, struct page *page)
{
	if (page_mapped(page))
		unmap_mapping_range(mapping, (loff_t)page->index << PAGE_SHIFT, PAGE_SIZE, 0);
	return truncate_complete_page(mapping, page);
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
	if (!mapping)
		return -EINVAL;
	/* Only regular files: truncating metadata could corrupt the file system. */
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_inode_page(mapping, page);
}
EXPORT_SYMBOL(generic_error_remove_page);

int invalidate_inode_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (!mapping)
		return 0;
	if (PageDirty(page) || PageWriteback(page))
		return 0;
	if (page_mapped(page))
		return 0;
	if (page->mapping != mapping)
		return 0;
	if (page_has_private_data(page) && !try_to_release_page(page, 0))
		return 0;
	return remove_mapping(mapping, page);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	entry_batch batch;
	pgoff_t start, end, index;
	unsigned partial_start, partial_end;

	if (mapping->nrpages == 0 && mapping->nrexceptional == 0)
		return;

	partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
	partial_end = (unsigned)((lend + 1) & (PAGE_SIZE - 1));
	start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	/* end is exclusive; -1 means to the end of the file (and wraps to all ones). */
	end = lend == -1 ? (pgoff_t)-1 : (pgoff_t)((lend + 1) >> PAGE_SHIFT);

	/* First pass: whatever can be taken without waiting. */
	index = start;
	while (index < end && batch.lookup(mapping, index, batch_size(end - index))) {
		for (unsigned i = 0; i < pagevec_count(&batch.pvec); i++) {
			struct page *page = batch.pvec.pages[i];

			index = batch.indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}
			if (!trylock_page(page))
				continue;
			WARN_ON(page_index(page) != index);
			if (PageWriteback(page)) {
				unlock_page(page);
				continue;
			}
			truncate_inode_page(mapping, page);
			unlock_page(page);
		}
		batch.release();
		index++;
	}

	/* The edge pages: zero what lies inside the range. */
	if (partial_start) {
		unsigned top = PAGE_SIZE;

		if (start > end) {
			/* The whole range lies inside this one page. */
			top = partial_end;
			partial_end = 0;
		}
		truncate_partial_page(mapping, start - 1, partial_start, top);
	}
	if (partial_end)
		truncate_partial_page(mapping, end, 0, partial_end);

	if (start >= end)
		return;

	/* Second pass: wait for every page, and look again until the range is empty. */
	index = start;
	for (;;) {
		if (!batch.lookup(mapping, index, batch_size(end - index))) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		if (index == start && batch.indices[0] >= end) {
			batch.release();
			break;
		}
		for (unsigned i = 0; i < pagevec_count(&batch.pvec); i++) {
			struct page *page = batch.pvec.pages[i];

			index = batch.indices[i];
			if (index >= end) {
				/* Start over: the loop's increment brings index back to start. */
				index = start - 1;
				break;
			}
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}
			lock_page(page);
			WARN_ON(page_index(page) != index);
			wait_on_page_writeback(page);
			truncate_inode_page(mapping, page);
			unlock_page(page);
		}
		batch.release();
		index++;
	}
}
EXPORT_SYMBOL(truncate_inode_pages_range);

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}
EXPORT_SYMBOL(truncate_inode_pages);

void truncate_inode_pages_final(struct address_space *mapping)
{
	unsigned long nrpages, nrexceptional;

	/* Reclaim stops planting shadow entries in the mapping from here on. */
	mapping_set_exiting(mapping);

	nrpages = READ_ONCE(mapping->nrpages);
	smp_rmb();
	nrexceptional = READ_ONCE(mapping->nrexceptional);

	if (nrpages || nrexceptional) {
		/*
		 * A removal that began before the flag was set may still be
		 * planting a shadow: taking the lock once waits it out.
		 */
		spin_lock_irq(&mapping->tree_lock);
		spin_unlock_irq(&mapping->tree_lock);

		truncate_inode_pages(mapping, 0);
	}
}
EXPORT_SYMBOL(truncate_inode_pages_final);

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	entry_batch batch;
	pgoff_t index = start;
	unsigned long count = 0;

	while (index <= end && batch.lookup(mapping, index, (unsigned)min_t(pgoff_t, end - index,
								     (pgoff_t)PAGEVEC_SIZE - 1) + 1)) {
		for (unsigned i = 0; i < pagevec_count(&batch.pvec); i++) {
			struct page *page = batch.pvec.pages[i];
			int ret;

			index = batch.indices[i];
			if (index > end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}
			if (!trylock_page(page))
				continue;
			WARN_ON(page_index(page) != index);
			ret = invalidate_inode_page(page);
			unlock_page(page);
			/* A page that stayed is likely to stay unused: let reclaim find it sooner. */
			if (!ret)
				deactivate_file_page(page);
			count += (unsigned long)ret;
		}
		batch.release();
		index++;
	}
	return count;
}
EXPORT_SYMBOL(invalidate_mapping_pages);

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	entry_batch batch;
	pgoff_t index = start;
	int ret = 0;
	bool did_range_unmap = false;

	while (index <= end && batch.lookup(mapping, index, (unsigned)min_t(pgoff_t, end - index,
								     (pgoff_t)PAGEVEC_SIZE - 1) + 1)) {
		for (unsigned i = 0; i < pagevec_count(&batch.pvec); i++) {
			struct page *page = batch.pvec.pages[i];
			int ret2 = 0;

			index = batch.indices[i];
			if (index > end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}

			lock_page(page);
			WARN_ON(page_index(page) != index);
			if (page->mapping != mapping) {
				unlock_page(page);
				continue;
			}
			wait_on_page_writeback(page);
			if (page_mapped(page)) {
				if (!did_range_unmap) {
					/* One unmap for the rest of the range instead of one per page. */
					unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT,
							    (loff_t)(1 + end - index) << PAGE_SHIFT, 0);
					did_range_unmap = true;
				} else {
					unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT, PAGE_SIZE, 0);
				}
			}
			BUG_ON(page_mapped(page));
			ret2 = do_launder_page(mapping, page);
			if (ret2 == 0) {
				if (!invalidate_complete_page2(mapping, page))
					ret2 = -EBUSY;
			}
			if (ret2 < 0)
				ret = ret2;
			unlock_page(page);
		}
		batch.release();
		index++;
	}
	return ret;
}
EXPORT_SYMBOL(invalidate_inode_pages2_range);

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, (pgoff_t)-1);
}
EXPORT_SYMBOL(invalidate_inode_pages2);

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = ALIGN(newsize, (loff_t)PAGE_SIZE);

	/*
	 * Unmap before and after the truncation: a private copy made from a
	 * page between the first unmap and its removal is caught by the second.
	 */
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}
EXPORT_SYMBOL(truncate_pagecache);

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = inode->i_size;

	WRITE_ONCE(inode->i_size, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}
EXPORT_SYMBOL(truncate_setsize);

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	unsigned long bsize = 1UL << inode->i_blkbits;
	loff_t rounded_from;
	struct page *page;

	WARN_ON(to > inode->i_size);

	if (from >= to || bsize == PAGE_SIZE)
		return;
	rounded_from = ALIGN(from, (loff_t)bsize);
	/* The new size ends in the old last block, or the old size was page-aligned. */
	if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
		return;

	page = find_lock_page(inode->i_mapping, (pgoff_t)(from >> PAGE_SHIFT));
	if (!page)
		return;
	/*
	 * The blocks past the old size have no storage yet: write-protect
	 * the page so that the next write through a mapping faults and lets
	 * the file system allocate them.
	 */
	if (page_mkclean(page))
		set_page_dirty(page);
	unlock_page(page);
	put_page(page);
}
EXPORT_SYMBOL(pagecache_isize_extended);

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = ALIGN(lstart, (loff_t)PAGE_SIZE);
	loff_t unmap_end = ALIGN_DOWN(1 + lend, (loff_t)PAGE_SIZE) - 1;

	/* Whole pages of the hole only; private copies stay. */
	if ((u64)unmap_end > (u64)unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}
EXPORT_SYMBOL(truncate_pagecache_range);

} // extern "C"
