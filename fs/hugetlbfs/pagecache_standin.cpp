/*
 * STAND-IN for the page cache of hugetlbfs files until the page cache
 * exists: each inode keeps its huge pages in a radix tree by huge-page
 * index.
 */
#include "hugetlbfs.h"
#include <varno/errno.h>
#include <varno/bug.h>

// Keeps an inode's huge pages in a radix tree and takes pages_lock around each tree access, so a
// lookup gets its page reference before a delete can drop the cache's own. Callers must put_page
// what the two lookups return.
struct inode *hugetlbfs_mapping_host(struct address_space *mapping)
{
	return mapping->host;
}

struct page *hugetlbfs_find_page(struct inode *inode, pgoff_t idx)
{
	struct hugetlbfs_inode_info *info = HUGETLBFS_I(inode);

	mutex_lock(&info->pages_lock);
	auto *page = static_cast<struct page *>(radix_tree_lookup(&info->pages, idx));
	if (page)
		get_page(page);
	mutex_unlock(&info->pages_lock);
	return page;
}

// Holes are skipped: with pages at 2, 5 and 9, start 3 and nr 8 give a count of 2 and the pages at
// 5 and 9, in index order.
unsigned int hugetlbfs_find_pages(struct inode *inode, pgoff_t start, unsigned int nr,
				  struct page **pages)
{
	struct hugetlbfs_inode_info *info = HUGETLBFS_I(inode);

	mutex_lock(&info->pages_lock);
	unsigned int found = radix_tree_gang_lookup(&info->pages, reinterpret_cast<void **>(pages),
						    start, nr);
	for (unsigned int i = 0; i < found; i++)
		get_page(pages[i]);
	mutex_unlock(&info->pages_lock);
	return found;
}

int hugetlbfs_add_page(struct inode *inode, struct page *page, pgoff_t idx)
{
	struct hugetlbfs_inode_info *info = HUGETLBFS_I(inode);

	mutex_lock(&info->pages_lock);
	// If idx is already taken this fails, and the page's fields, its reference count and nrpages
	// stay as they were.
	int err = radix_tree_insert(&info->pages, idx, page);
	if (!err) {
		get_page(page); /* the cache's reference */
		page->mapping = inode->i_mapping;
		page->index = idx;
		inode->i_mapping->nrpages++;
	}
	mutex_unlock(&info->pages_lock);
	return err;
}

void hugetlbfs_delete_page(struct inode *inode, struct page *page)
{
	struct hugetlbfs_inode_info *info = HUGETLBFS_I(inode);

	mutex_lock(&info->pages_lock);
	void *was = radix_tree_delete_item(&info->pages, page->index, page);
	BUG_ON(was != page);
	page->mapping = nullptr;
	inode->i_mapping->nrpages--;
	mutex_unlock(&info->pages_lock);
	// The cache's reference goes last, as dropping it may free the page.
	put_page(page);
}
