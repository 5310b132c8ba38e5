/*
 * Shmem pages leaving memory and files losing ranges: swap-out puts a
 * page's swap entry in its page-tree slot, swapoff puts the page back,
 * truncation and hole punching remove pages and swap entries alike, and
 * eviction ends an inode.
 *
 * shmem_swaplist links every inode that has had a page written to swap, so
 * that swapoff can find the inodes to search. Lock order: page lock,
 * shmem_swaplist_mutex, then info->lock or tree_lock.
 */
#include <varno/shmem_fs.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/rmap.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/writeback.h>
#include <varno/xattr.h>
#include <varno/sched.h>
#include <varno/vmstat.h>

namespace {

constexpr unsigned SHMEM_BATCH = 14;

LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

void zero_page_range(struct page *page, unsigned from, unsigned to)
{
	if (from < to)
		memset(static_cast<char *>(page_address(page)) + from, 0, to - from);
}

/*
 * Replaces the page by its swap entry in the tree; the page keeps only
 * the references of the swap cache and of the caller.
 */
void shmem_delete_from_page_cache(struct page *page, void *radswap)
{
	struct address_space *mapping = page->mapping;

	spin_lock_irq(&mapping->tree_lock);
	int error = shmem_radix_tree_replace(mapping, page->index, page, radswap);
	page->mapping = nullptr;
	mapping->nrpages--;
	__dec_node_page_state(page, NR_FILE_PAGES);
	__dec_node_page_state(page, NR_SHMEM);
	spin_unlock_irq(&mapping->tree_lock);
	put_page(page);
	BUG_ON(error);
}

/* Searches one inode for the swap entry of page; -EAGAIN when it is not there. */
int shmem_unuse_inode(struct shmem_inode_info *info, swp_entry_t swap, struct page **pagep)
{
	struct address_space *mapping = info->vfs_inode.i_mapping;
	void *radswap = shmem_swp_to_radix(swap);
	int error = 0;

	unsigned long index = radix_tree_locate_item(&mapping->page_tree, radswap);
	if (index == ~0UL)
		return -EAGAIN;

	/* The next search starts here: move the head, not the entry, so a lone entry stays listed. */
	if (shmem_swaplist.next != &info->swaplist)
		list_move_tail(&shmem_swaplist, &info->swaplist);

	gfp_t gfp = mapping_gfp_mask(mapping);
	if (shmem_should_replace_page(*pagep, gfp)) {
		mutex_unlock(&shmem_swaplist_mutex);
		error = shmem_replace_page(pagep, gfp, info, index);
		mutex_lock(&shmem_swaplist_mutex);
		/* The inode may have been evicted while the mutex was free. */
		if (!page_swapcount(*pagep))
			error = -ENOENT;
	}

	if (!error)
		error = shmem_add_to_page_cache(*pagep, mapping, index, radswap);
	if (error != -ENOMEM) {
		delete_from_swap_cache(*pagep);
		set_page_dirty(*pagep);
		if (!error) {
			spin_lock(&info->lock);
			info->swapped--;
			spin_unlock(&info->lock);
			swap_free(swap);
		}
	}
	return error;
}

} // namespace

extern "C" {

int shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap)
{
	spin_lock_irq(&mapping->tree_lock);
	void *old = radix_tree_delete_item(&mapping->page_tree, index, radswap);
	spin_unlock_irq(&mapping->tree_lock);
	if (old != radswap)
		return -ENOENT;
	free_swap_and_cache(shmem_radix_to_swp(radswap));
	return 0;
}

int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	BUG_ON(!PageLocked(page));
	struct address_space *mapping = page->mapping;
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	pgoff_t index = page->index;
	swp_entry_t swap;

	if (info->flags & SHMEM_LOCKED)
		goto redirty;
	if (!total_swap_pages)
		goto redirty;
	/* Only reclaim moves shmem pages to swap; writeback and sync must leave them be. */
	if (!wbc->for_reclaim) {
		WARN_ONCE(1, "shmem_writepage called for writeback rather than reclaim");
		goto redirty;
	}

	if (!PageUptodate(page)) {
		if (inode->i_private) {
			bool keep = false;
			spin_lock(&inode->i_lock);
			struct shmem_falloc *shmem_falloc = static_cast<struct shmem_falloc *>(inode->i_private);
			if (shmem_falloc && !shmem_falloc->waitq && index >= shmem_falloc->start &&
			    index < shmem_falloc->next) {
				shmem_falloc->nr_unswapped++;
				keep = true;
			}
			spin_unlock(&inode->i_lock);
			if (keep)
				goto redirty;
		}
		zero_page_range(page, 0, PAGE_SIZE);
		SetPageUptodate(page);
	}

	swap = get_swap_page();
	if (!swap.val)
		goto redirty;

	if (mem_cgroup_try_charge_swap(page, swap))
		goto free_swap;

	/* Held until the entry is in the tree, so that swapoff never prunes us while swapped grows. */
	mutex_lock(&shmem_swaplist_mutex);
	if (list_empty(&info->swaplist))
		list_add_tail(&info->swaplist, &shmem_swaplist);

	if (add_to_swap_cache(page, swap, GFP_ATOMIC) == 0) {
		spin_lock(&info->lock);
		shmem_recalc_inode(inode);
		info->swapped++;
		spin_unlock(&info->lock);

		swap_shmem_alloc(swap);
		shmem_delete_from_page_cache(page, shmem_swp_to_radix(swap));

		mutex_unlock(&shmem_swaplist_mutex);
		BUG_ON(page_mapped(page));
		swap_writepage(page, wbc);
		return 0;
	}

	mutex_unlock(&shmem_swaplist_mutex);
free_swap:
	swapcache_free(swap);
redirty:
	set_page_dirty(page);
	if (wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE; /* still locked */
	unlock_page(page);
	return 0;
}

int shmem_unuse(swp_entry_t swap, struct page *page)
{
	struct list_head *this_entry, *next;
	struct mem_cgroup *memcg;
	int error = 0;

	/* Not ours any more: the caller comes back with the right page. */
	if (!PageSwapCache(page) || page_private(page) != swap.val)
		goto out;

	error = mem_cgroup_try_charge(page, current->mm, GFP_KERNEL, &memcg, false);
	if (error)
		goto out;

	error = -EAGAIN;
	mutex_lock(&shmem_swaplist_mutex);
	list_for_each_safe(this_entry, next, &shmem_swaplist) {
		struct shmem_inode_info *info = list_entry(this_entry, struct shmem_inode_info, swaplist);
		if (info->swapped)
			error = shmem_unuse_inode(info, swap, &page);
		else
			list_del_init(&info->swaplist);
		if (error != -EAGAIN)
			break;
	}
	mutex_unlock(&shmem_swaplist_mutex);

	if (error) {
		/* Found nowhere, or gone with its inode: nothing is left to do for this entry. */
		if (error != -ENOMEM)
			error = 0;
		mem_cgroup_cancel_charge(page, memcg, false);
	} else {
		mem_cgroup_commit_charge(page, memcg, true, false);
	}
out:
	unlock_page(page);
	put_page(page);
	return error;
}

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	pgoff_t start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	pgoff_t end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);
	unsigned partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
	unsigned partial_end = (unsigned)((lend + 1) & (PAGE_SIZE - 1));
	struct page *entries[SHMEM_BATCH];
	pgoff_t indices[SHMEM_BATCH];
	long nr_swaps_freed = 0;
	pgoff_t index;

	if (lend == -1)
		end = ~0UL; /* the largest index: to the end of the file */

	/* First pass: what can be taken without waiting. */
	index = start;
	while (index < end) {
		unsigned nr = find_get_entries(mapping, index, (unsigned)min(end - index, (pgoff_t)SHMEM_BATCH),
					       entries, indices);
		if (!nr)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct page *page = entries[i];
			index = indices[i];
			if (index >= end)
				break;
			if (shmem_is_swap_slot(page)) {
				if (unfalloc)
					continue;
				if (!shmem_free_swap(mapping, index, page))
					nr_swaps_freed++;
				continue;
			}
			if (!trylock_page(page))
				continue;
			if (!unfalloc || !PageUptodate(page)) {
				if (page->mapping == mapping) {
					BUG_ON(PageWriteback(page));
					truncate_inode_page(mapping, page);
				}
			}
			unlock_page(page);
		}
		for (unsigned i = 0; i < nr; i++)
			if (!shmem_is_swap_slot(entries[i]))
				put_page(entries[i]);
		index = indices[nr - 1] + 1;
	}

	if (partial_start) {
		struct page *page = nullptr;
		shmem_getpage(inode, start - 1, &page, SGP_READ);
		if (page) {
			unsigned top = PAGE_SIZE;
			if (start > end) {
				top = partial_end;
				partial_end = 0;
			}
			zero_page_range(page, partial_start, top);
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
		}
	}
	if (partial_end) {
		struct page *page = nullptr;
		shmem_getpage(inode, end, &page, SGP_READ);
		if (page) {
			zero_page_range(page, 0, partial_end);
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
		}
	}
	if (start >= end)
		return;

	/* Second pass: wait for every page, and catch what raced with the first. */
	index = start;
	while (index < end) {
		unsigned nr = find_get_entries(mapping, index, (unsigned)min(end - index, (pgoff_t)SHMEM_BATCH),
					       entries, indices);
		if (!nr) {
			/* A truncation to the end goes round again for pages added meanwhile. */
			if (index == start || end != ~0UL)
				break;
			index = start;
			continue;
		}
		for (unsigned i = 0; i < nr; i++) {
			struct page *page = entries[i];
			index = indices[i];
			if (index >= end)
				break;
			if (shmem_is_swap_slot(page)) {
				if (unfalloc)
					continue;
				if (shmem_free_swap(mapping, index, page)) {
					/* Swapped back in meanwhile: look at this index again. */
					index--;
					break;
				}
				nr_swaps_freed++;
				continue;
			}
			lock_page(page);
			if (!unfalloc || !PageUptodate(page)) {
				if (page->mapping == mapping) {
					BUG_ON(PageWriteback(page));
					truncate_inode_page(mapping, page);
				} else {
					/* Moved to swap meanwhile: look at this index again. */
					unlock_page(page);
					index--;
					break;
				}
			}
			unlock_page(page);
		}
		for (unsigned i = 0; i < nr; i++)
			if (!shmem_is_swap_slot(entries[i]))
				put_page(entries[i]);
		index++;
	}

	SpinLock guard(info->lock);
	info->swapped -= nr_swaps_freed;
	shmem_recalc_inode(inode);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode->i_ctime = inode->i_mtime = current_time(inode);
}
EXPORT_SYMBOL_GPL(shmem_truncate_range);

void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if (inode->i_mapping->a_ops == &shmem_aops) {
		shmem_unacct_size(info->flags, inode->i_size);
		inode->i_size = 0;
		shmem_truncate_range(inode, 0, (loff_t)-1);
		if (!list_empty(&info->shrinklist)) {
			SpinLock guard(sbinfo->shrinklist_lock);
			if (!list_empty(&info->shrinklist)) {
				list_del_init(&info->shrinklist);
				sbinfo->shrinklist_len--;
			}
		}
		if (!list_empty(&info->swaplist)) {
			MutexGuard guard(shmem_swaplist_mutex);
			list_del_init(&info->swaplist);
		}
	}
	simple_xattrs_free(&info->xattrs);
	WARN_ON_ONCE(inode->i_blocks);
	shmem_free_inode(inode->i_sb);
	clear_inode(inode);
}

} // extern "C"
