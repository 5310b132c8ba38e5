/*
 * The shmem page store: every read, write, fault and preallocation of a
 * shmem file goes through shmem_getpage_gfp, which finds the page of an
 * index, brings it back from swap or allocates a fresh one, and keeps the
 * per-inode (alloced, swapped, i_blocks) and per-super-block (used_blocks)
 * counts and the memory commitment in step.
 *
 * A slot of the page tree holds a page (counted in nrpages) or the swap
 * entry of a page that went to swap (counted only in info->swapped, never
 * in nrpages or nrexceptional). Lock order: page lock, info->lock or
 * tree_lock.
 */
#include <varno/migrate.h>
#include <varno/shmem_fs.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/memcontrol.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/mm_calls.h>
#include <varno/mman.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/topology.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <varno/wait.h>

namespace {

// i_blocks counts 512-byte units, so with 4096-byte pages each page adds or removes 8.
constexpr unsigned BLOCKS_PER_PAGE = PAGE_SIZE / 512;
/* Entries looked up per batch by the range walks. */
constexpr unsigned SHMEM_BATCH = 14;

// Rounds up to whole pages: with 4096-byte pages, sizes 0, 1, 4096 and 4097 give 0, 1, 1 and 2.
long pages_of(loff_t size) { return (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

void zero_page_range(struct page *page, unsigned from, unsigned to)
{
	// An empty range is a no-op, so a caller may pass equal bounds, as shmem_write_end does when
	// the data starts at the beginning of the page or reaches its end.
	if (from < to)
		memset(static_cast<char *>(page_address(page)) + from, 0, to - from);
}

/* The block of a page that never made it into the tree goes back. */
void shmem_unacct_one_block(struct shmem_inode_info *info, struct shmem_sb_info *sbinfo)
{
	// A max_blocks of 0 means no limit, and used_blocks is then not maintained at all. Each update
	// of the counter has to sit behind this same test, or the count drifts.
	if (sbinfo->max_blocks)
		percpu_counter_dec(&sbinfo->used_blocks);
	shmem_unacct_blocks(info->flags, 1);
}

/*
 * A stack-only area that carries the file's policy for index into the
 * policy-aware allocators. The page offset is shifted by the inode number
 * so that interleaving does not start on the same node for every file.
 */
void shmem_pseudo_vma_init(struct vm_area_struct *vma, struct shmem_inode_info *info, pgoff_t index)
{
	memset(vma, 0, sizeof(*vma));
	vma->vm_start = 0;
	vma->vm_pgoff = index + info->vfs_inode.i_ino;
	// With no operations to ask, the allocators take the policy from vm_policy.
	vma->vm_ops = nullptr;
	// The lookup may return a policy with a reference held, so each init needs its
	// shmem_pseudo_vma_destroy once the allocation is over.
	vma->vm_policy = mpol_shared_policy_lookup(&info->policy, index);
}

void shmem_pseudo_vma_destroy(struct vm_area_struct *vma) { mpol_cond_put(vma->vm_policy); }

/* A new locked, swap-backed page for index with its block accounted: the page or an error pointer. */
struct page *shmem_alloc_and_acct_page(gfp_t gfp, struct shmem_inode_info *info, struct shmem_sb_info *sbinfo,
				       pgoff_t index)
{
	// Two accounts are taken in order, first the memory commitment and then the super block's
	// count. A later failure has to give back what was already taken.
	if (shmem_acct_block(info->flags, 1))
		return static_cast<struct page *>(ERR_PTR(-ENOSPC));
	if (sbinfo->max_blocks) {
		// Refuses when the count is already at the limit. With max_blocks 100, a count of 99
		// compares equal to 99 and passes, becoming 100; a count of 100 is greater and gets
		// -ENOSPC.
		if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks - 1) > 0) {
			shmem_unacct_blocks(info->flags, 1);
			return static_cast<struct page *>(ERR_PTR(-ENOSPC));
		}
		percpu_counter_inc(&sbinfo->used_blocks);
	}
	struct page *page = shmem_alloc_page(gfp, info, index);
	if (!page) {
		shmem_unacct_one_block(info, sbinfo);
		return static_cast<struct page *>(ERR_PTR(-ENOMEM));
	}
	// Nobody else can see the page yet, so the non-atomic flag setters suffice.
	// shmem_add_to_page_cache insists on both flags.
	__SetPageLocked(page);
	__SetPageSwapBacked(page);
	return page;
}

/* A wake-up for a waiter whose queue head may be gone once it runs: unlink at once. */
int synchronous_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	list_del_init(&wait->task_list);
	return ret;
}

} // namespace

extern "C" {

/* ---- memory commitment and block accounting ---- */

int shmem_acct_size(unsigned long flags, loff_t size)
{
	// The commitment is made in one of two ways. Without SHMEM_NORESERVE the whole size is
	// committed here, up front; with it nothing is, and shmem_acct_block commits page by page as
	// pages are allocated.
	if (flags & SHMEM_NORESERVE)
		return 0;
	return security_vm_enough_memory_mm(current->mm, pages_of(size)) ? -ENOMEM : 0;
}

void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & SHMEM_NORESERVE))
		vm_unacct_memory(pages_of(size));
}

int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
	if (flags & SHMEM_NORESERVE)
		return 0;
	// The difference is taken in whole pages, so a change within the last page costs nothing.
	// Going from 5000 to 9000 bytes is 2 to 3 pages and commits 1 more.
	long oldpages = pages_of(oldsize), newpages = pages_of(newsize);
	if (newpages > oldpages)
		return security_vm_enough_memory_mm(current->mm, newpages - oldpages) ? -ENOMEM : 0;
	if (newpages < oldpages)
		vm_unacct_memory(oldpages - newpages);
	return 0;
}

int shmem_acct_block(unsigned long flags, long pages)
{
	// The mirror image of shmem_acct_size: a file whose full size was committed up front must not
	// pay again for each page.
	if (!(flags & SHMEM_NORESERVE))
		return 0;
	return security_vm_enough_memory_mm(current->mm, pages);
}

void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (flags & SHMEM_NORESERVE)
		vm_unacct_memory(pages);
}

void shmem_recalc_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	// Pages can leave the tree without alloced being told; whatever is neither in the tree nor in
	// swap has been freed. With alloced 10, swapped 2 and nrpages 5, 3 pages are given back and
	// i_blocks falls by 24. The caller holds info->lock.
	long freed = (long)(info->alloced - info->swapped - inode->i_mapping->nrpages);

	// The difference can be negative for a moment, because a page enters nrpages before its caller
	// updates alloced or swapped. There is nothing to give back then.
	if (freed > 0) {
		struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
		if (sbinfo->max_blocks)
			percpu_counter_add(&sbinfo->used_blocks, -freed);
		info->alloced -= freed;
		inode->i_blocks -= (u64)freed * BLOCKS_PER_PAGE;
		shmem_unacct_blocks(info->flags, freed);
	}
}

bool shmem_charge(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if (shmem_acct_block(info->flags, pages))
		return false;
	spin_lock(&info->lock);
	info->alloced += pages;
	inode->i_blocks += (u64)pages * BLOCKS_PER_PAGE;
	shmem_recalc_inode(inode);
	spin_unlock(&info->lock);
	inode->i_mapping->nrpages += pages;

	if (!sbinfo->max_blocks)
		return true;
	// Asks whether the whole batch still fits: with max_blocks 1000 and 512 pages wanted, a count
	// of 488 passes and 489 is refused.
	if (percpu_counter_compare(&sbinfo->used_blocks, (s64)(sbinfo->max_blocks - pages)) > 0) {
		inode->i_mapping->nrpages -= pages;
		spin_lock(&info->lock);
		info->alloced -= pages;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		shmem_unacct_blocks(info->flags, pages);
		return false;
	}
	percpu_counter_add(&sbinfo->used_blocks, pages);
	return true;
}

void shmem_uncharge(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	spin_lock(&info->lock);
	// Lowering alloced first keeps shmem_recalc_inode from also giving back pages that have
	// already left nrpages; the block count and the commitment are returned explicitly below.
	info->alloced -= pages;
	inode->i_blocks -= (u64)pages * BLOCKS_PER_PAGE;
	shmem_recalc_inode(inode);
	spin_unlock(&info->lock);
	if (sbinfo->max_blocks)
		percpu_counter_sub(&sbinfo->used_blocks, pages);
	shmem_unacct_blocks(info->flags, pages);
}

/* ---- the page tree ---- */

int shmem_radix_tree_replace(struct address_space *mapping, pgoff_t index, void *expected, void *replacement)
{
	void **pslot = radix_tree_lookup_slot(&mapping->page_tree, index);
	if (!pslot)
		return -ENOENT;
	void *item = *pslot;
	// The slot must still hold exactly what the caller saw earlier. An empty or changed slot gives
	// -ENOENT and is left untouched. The caller holds tree_lock, so the test and the replacement
	// are one step.
	if (item != expected)
		return -ENOENT;
	// A replacement that looked like an internal node would make later lookups descend into it as
	// if it were part of the tree.
	BUG_ON(radix_tree_is_internal_node(replacement));
	radix_tree_replace_slot(pslot, replacement);
	return 0;
}

bool shmem_confirm_swap(struct address_space *mapping, pgoff_t index, swp_entry_t swap)
{
	// RCU keeps the tree's nodes from being freed during the lookup, but it does not freeze the
	// slot: the answer holds for the moment of the lookup. That is why shmem_add_to_page_cache
	// compares the slot again under tree_lock.
	rcu_read_lock();
	void *item = radix_tree_lookup(&mapping->page_tree, index);
	rcu_read_unlock();
	return item == shmem_swp_to_radix(swap);
}

int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index, void *expected)
{
	int error;

	BUG_ON(!PageLocked(page));
	BUG_ON(!PageSwapBacked(page));

	// This reference belongs to the tree and is separate from the caller's. Mapping and index are
	// set before the insertion, since lockless lookups can find the page as soon as its slot is
	// filled.
	get_page(page);
	page->mapping = mapping;
	page->index = index;

	spin_lock_irq(&mapping->tree_lock);
	// Without an expected entry the slot must be empty, and an occupied one gives -EEXIST. With
	// one, the swap entry is exchanged for the page in place, so no lookup in between sees a hole.
	if (!expected)
		error = radix_tree_insert(&mapping->page_tree, index, page);
	else
		error = shmem_radix_tree_replace(mapping, index, expected, page);
	if (!error) {
		mapping->nrpages++;
		__inc_node_page_state(page, NR_FILE_PAGES);
		__inc_node_page_state(page, NR_SHMEM);
		spin_unlock_irq(&mapping->tree_lock);
	} else {
		// The insertion is undone completely: the tree's reference goes, while the caller keeps
		// its own reference and the page lock.
		page->mapping = nullptr;
		spin_unlock_irq(&mapping->tree_lock);
		put_page(page);
	}
	return error;
}

/* ---- allocation under the file's policy ---- */

struct page *shmem_alloc_page(gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct vm_area_struct pvma;

	shmem_pseudo_vma_init(&pvma, info, index);
	struct page *page = alloc_pages_vma(gfp, 0, &pvma, 0, numa_node_id(), false);
	shmem_pseudo_vma_destroy(&pvma);
	return page;
}

struct page *shmem_swapin(swp_entry_t swap, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct vm_area_struct pvma;

	shmem_pseudo_vma_init(&pvma, info, index);
	struct page *page = swapin_readahead(swap, gfp, &pvma, 0);
	shmem_pseudo_vma_destroy(&pvma);
	return page;
}

bool shmem_should_replace_page(struct page *page, gfp_t gfp)
{
	// Swap-in can deliver a page from a higher zone than the file's mask permits. If the page is
	// in zone 2 and the mask reaches only zone 1, it has to be copied to a lower one.
	return (int)page_zonenum(page) > gfp_zone(gfp);
}

int shmem_replace_page(struct page **pagep, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct page *oldpage = *pagep;
	unsigned long swap_index = page_private(oldpage);

	// The zone bits stay in the mask, as the zone is the reason for the copy; lifting the cpuset
	// and node restrictions gives the allocation more places to look.
	gfp &= ~(__GFP_HARDWALL | __GFP_THISNODE);
	struct page *newpage = shmem_alloc_page(gfp, info, index);
	if (!newpage)
		return -ENOMEM;

	// The new page now has two references, one for the swap cache and one for the caller, matching
	// those the old page holds.
	get_page(newpage);
	memcpy(page_address(newpage), page_address(oldpage), PAGE_SIZE);
	__SetPageLocked(newpage);
	__SetPageSwapBacked(newpage);
	SetPageUptodate(newpage);
	// The copy takes over the swap cache identity, flag and entry, before it is put in the old
	// page's place, so that a lookup finds it complete.
	SetPageSwapCache(newpage);
	set_page_private(newpage, swap_index);

	int error = swap_cache_replace_page(oldpage, newpage);
	if (!error) {
		inc_node_page_state(newpage, NR_FILE_PAGES);
		dec_node_page_state(oldpage, NR_FILE_PAGES);
	}

	if (unlikely(error)) {
		/* The old page stays in the swap cache: the copy goes. */
		oldpage = newpage;
	} else {
		mem_cgroup_migrate(oldpage, newpage);
		lru_cache_add_anon(newpage);
		*pagep = newpage;
	}

	// From here oldpage is the page that lost: the original on success, the unused copy on
	// failure. Either way it is locked and holds two references, which the two puts drop. After a
	// failure the caller still has the original, locked, in *pagep.
	ClearPageSwapCache(oldpage);
	set_page_private(oldpage, 0);
	unlock_page(oldpage);
	put_page(oldpage);
	put_page(oldpage);
	return error;
}

/* ---- the lookup engine ---- */

int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
		      struct vm_area_struct *vma, struct vm_fault *vmf, int *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct mm_struct *charge_mm;
	struct mem_cgroup *memcg;
	struct page *page;
	swp_entry_t swap;
	bool alloced;
	int error;
	// Limits the retry after -ENOSPC to one; the retry after -EEXIST has no limit.
	int once = 0;

	if (index > SHMEM_MAX_INDEX)
		return -EFBIG;
	// Both huge-page hints are served like SGP_CACHE. Folding them in here lets the comparisons
	// below ignore them.
	if (sgp == SGP_NOHUGE || sgp == SGP_HUGE)
		sgp = SGP_CACHE;
repeat:
	swap.val = 0;
	alloced = false;
	// The result is a locked page with a reference, a swap entry disguised as a page pointer, or
	// null for a hole. The disguised pointer must not be dereferenced, so it is decoded at once.
	page = find_lock_entry(mapping, index);
	if (page && shmem_is_swap_slot(page)) {
		swap = shmem_radix_to_swp(page);
		page = nullptr;
	}

	// With i_size 5000, index 1 starts at 4096 and is served, while index 2 starts at 8192 and
	// gets -EINVAL. A write may go beyond the end, because shmem_write_end raises i_size only
	// afterwards.
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= READ_ONCE(inode->i_size)) {
		error = -EINVAL;
		goto unlock;
	}

	if (page && sgp == SGP_WRITE)
		mark_page_accessed(page);

	/* A preallocated page never written reads as a hole. */
	if (page && !PageUptodate(page)) {
		if (sgp != SGP_READ)
			goto clear;
		unlock_page(page);
		put_page(page);
		page = nullptr;
	}
	// Success hands over a locked page with a reference, which the caller must release. For
	// SGP_READ a hole is also success, with a null page.
	if (page || (sgp == SGP_READ && !swap.val)) {
		*pagep = page;
		return 0;
	}

	charge_mm = vma ? vma->vm_mm : current->mm;

	if (swap.val) {
		page = lookup_swap_cache(swap);
		if (!page) {
			if (fault_type) {
				*fault_type |= VM_FAULT_MAJOR;
				count_vm_event(PGMAJFAULT);
				mem_cgroup_count_vm_event(charge_mm, PGMAJFAULT);
			}
			page = shmem_swapin(swap, gfp, info, index);
			if (!page) {
				error = -ENOMEM;
				goto failed;
			}
		}

		lock_page(page);
		// The swap cache was searched without the page lock, so the page may meanwhile have left
		// it or come to hold another entry, or the slot may have changed. Under the lock all three
		// are checked again; a mismatch starts the lookup over.
		if (!PageSwapCache(page) || page_private(page) != swap.val ||
		    !shmem_confirm_swap(mapping, index, swap)) {
			error = -EEXIST;
			goto unlock;
		}
		// The lock is obtained after the read from swap has ended, so a page that is still not up
		// to date means that the read failed.
		if (!PageUptodate(page)) {
			error = -EIO;
			goto failed;
		}
		wait_on_page_writeback(page);

		if (shmem_should_replace_page(page, gfp)) {
			error = shmem_replace_page(&page, gfp, info, index);
			if (error)
				goto failed;
		}

		error = mem_cgroup_try_charge(page, charge_mm, gfp, &memcg, false);
		if (!error) {
			error = shmem_add_to_page_cache(page, mapping, index, shmem_swp_to_radix(swap));
			/*
			 * The slot changed under us: truncation freed the swap
			 * entry (and so may remove the page from the swap cache
			 * only if it can lock it, which it cannot now). Take the
			 * page out of the swap cache here; the -EEXIST below
			 * makes the lookup start over.
			 */
			if (error) {
				mem_cgroup_cancel_charge(page, memcg, false);
				delete_from_swap_cache(page);
			}
		}
		if (error)
			goto failed;

		// The page may already be on an LRU list, having come through the swap cache, hence the
		// true here; the fresh page below is committed with false, before it is put on the list.
		mem_cgroup_commit_charge(page, memcg, true, false);

		spin_lock(&info->lock);
		info->swapped--;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);

		if (sgp == SGP_WRITE)
			mark_page_accessed(page);

		// The page becomes the sole copy of the data: it leaves the swap cache, is marked dirty so
		// that reclaim cannot drop it, and the reference the tree slot held on the swap entry is
		// released.
		delete_from_swap_cache(page);
		set_page_dirty(page);
		swap_free(swap);
	} else {
		page = shmem_alloc_and_acct_page(gfp, info, sbinfo, index);
		if (IS_ERR(page)) {
			error = (int)PTR_ERR(page);
			page = nullptr;
			goto failed;
		}
		if (sgp == SGP_WRITE)
			__SetPageReferenced(page);

		error = mem_cgroup_try_charge(page, charge_mm, gfp, &memcg, false);
		if (error)
			goto decused;
		// Tree nodes are allocated here because the insertion runs under a spinlock and cannot
		// sleep. Success leaves preemption disabled, so radix_tree_preload_end must follow whether
		// or not the insertion works.
		error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
		if (!error) {
			error = shmem_add_to_page_cache(page, mapping, index, nullptr);
			radix_tree_preload_end();
		}
		if (error) {
			mem_cgroup_cancel_charge(page, memcg, false);
			goto decused;
		}
		mem_cgroup_commit_charge(page, memcg, false, false);
		lru_cache_add_anon(page);

		spin_lock(&info->lock);
		info->alloced++;
		inode->i_blocks += BLOCKS_PER_PAGE;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		alloced = true;

		/* A preallocation's new page is left for the writer to fill, as a write's is. */
		if (sgp == SGP_FALLOC)
			sgp = SGP_WRITE;
	}
clear:
	// For a write the page stays not up to date and unzeroed; shmem_write_end clears whatever the
	// copy did not cover.
	if (sgp != SGP_WRITE && !PageUptodate(page)) {
		zero_page_range(page, 0, PAGE_SIZE);
		SetPageUptodate(page);
	}

	/* Truncation may have run meanwhile. */
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= READ_ONCE(inode->i_size)) {
		// A page added by this call is taken out again. Its removal lowers nrpages, so
		// shmem_recalc_inode finds it in alloced and returns its block. A page that was there
		// before is left to the truncation.
		if (alloced) {
			ClearPageDirty(page);
			delete_from_page_cache(page);
			SpinLock guard(info->lock);
			shmem_recalc_inode(inode);
		}
		error = -EINVAL;
		goto unlock;
	}
	*pagep = page;
	return 0;

decused:
	// The page never reached alloced, so shmem_recalc_inode could not find its block; it is
	// returned directly.
	shmem_unacct_one_block(info, sbinfo);
failed:
	// If the slot no longer holds the swap entry, the failure concerned outdated state, so it is
	// turned into a retry instead of being reported.
	if (swap.val && !shmem_confirm_swap(mapping, index, swap))
		error = -EEXIST;
unlock:
	if (page) {
		unlock_page(page);
		put_page(page);
	}
	// Pages dropped from the tree may still be counted as used blocks. Recalculating gives them
	// back, and the allocation gets one more try before -ENOSPC is final.
	if (error == -ENOSPC && !once++) {
		spin_lock(&info->lock);
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		goto repeat;
	}
	if (error == -EEXIST)
		goto repeat;
	return error;
}

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp)
{
	return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), nullptr, nullptr,
				 nullptr);
}

/* ---- faults, reads and writes ---- */

int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vma->vm_file);
	gfp_t gfp = mapping_gfp_mask(inode->i_mapping);
	int error;
	// The page comes back locked, which this value tells the fault code. The lookup may add
	// VM_FAULT_MAJOR to it through the pointer.
	int ret = VM_FAULT_LOCKED;

	/*
	 * Do not fault pages back in behind a hole punch: wait for it to end.
	 * The record and its queue head live on the puncher's stack.
	 */
	if (unlikely(inode->i_private)) {
		// The test above was made without the lock. The record is read again under i_lock, since
		// the puncher may have finished in between.
		spin_lock(&inode->i_lock);
		struct shmem_falloc *shmem_falloc = static_cast<struct shmem_falloc *>(inode->i_private);
		if (shmem_falloc && shmem_falloc->waitq && vmf->pgoff >= shmem_falloc->start &&
		    vmf->pgoff < shmem_falloc->next) {
			wait_queue_head_t *shmem_falloc_waitq;
			wait_queue_t shmem_fault_wait;

			ret = VM_FAULT_NOPAGE;
			// VM_FAULT_RETRY tells the fault code that mmap_sem has been released, so the two go
			// together. Where dropping it is not allowed, VM_FAULT_NOPAGE makes the access fault
			// again after the wait.
			if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) && !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT)) {
				up_read(&vma->vm_mm->mmap_sem);
				ret = VM_FAULT_RETRY;
			}

			shmem_falloc_waitq = shmem_falloc->waitq;
			init_waitqueue_entry(&shmem_fault_wait, current);
			shmem_fault_wait.func = synchronous_wake_function;
			// Queued before i_lock is released, so that a wake-up arriving before schedule() is
			// not missed.
			prepare_to_wait(shmem_falloc_waitq, &shmem_fault_wait, TASK_UNINTERRUPTIBLE);
			spin_unlock(&inode->i_lock);
			schedule();

			/* The waker unlinked our entry; the head may be gone already. */
			SpinLock guard(inode->i_lock);
			finish_wait(shmem_falloc_waitq, &shmem_fault_wait);
			return ret;
		}
		spin_unlock(&inode->i_lock);
	}

	enum sgp_type sgp = SGP_CACHE;
	if (vma->vm_flags & VM_HUGEPAGE)
		sgp = SGP_HUGE;
	else if (vma->vm_flags & VM_NOHUGEPAGE)
		sgp = SGP_NOHUGE;

	error = shmem_getpage_gfp(inode, vmf->pgoff, &vmf->page, sgp, gfp, vma, vmf, &ret);
	if (error)
		return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	return ret;
}

ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	pgoff_t index;
	unsigned long offset;
	enum sgp_type sgp = SGP_READ;
	int error = 0;
	ssize_t retval = 0;
	loff_t *ppos = &iocb->ki_pos;

	/* Reads on behalf of another file system fill holes instead of handing out the zero page. */
	if (to->type & (ITER_KVEC | ITER_BVEC | ITER_PIPE))
		sgp = SGP_CACHE;

	// With 4096-byte pages, position 10000 becomes index 2 and offset 1808.
	index = (pgoff_t)(*ppos >> PAGE_SHIFT);
	offset = (unsigned long)(*ppos & ~PAGE_MASK);

	for (;;) {
		struct page *page = nullptr;
		pgoff_t end_index;
		unsigned long nr, ret;
		loff_t i_size = READ_ONCE(inode->i_size);

		end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index) {
			nr = (unsigned long)(i_size & ~PAGE_MASK);
			// End of file: with i_size 10000 the last page holds 1808 bytes, so a read at offset
			// 1808 of index 2 stops here.
			if (nr <= offset)
				break;
		}

		error = shmem_getpage(inode, index, &page, sgp);
		if (error) {
			// The file shrank after the size check above; that is end of file for a reader, not an
			// error.
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (page) {
			if (sgp == SGP_CACHE)
				set_page_dirty(page);
			// The reference alone keeps the page during the copy. Copying to user memory can
			// fault, and a fault on this same page would wait for its lock.
			unlock_page(page);
		}

		/* Truncation may have shrunk the file meanwhile. */
		nr = PAGE_SIZE;
		i_size = READ_ONCE(inode->i_size);
		end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
		if (index == end_index) {
			nr = (unsigned long)(i_size & ~PAGE_MASK);
			if (nr <= offset) {
				if (page)
					put_page(page);
				break;
			}
		}
		nr -= offset;

		if (page) {
			// Counted only when a read starts at the page's beginning, so many small reads through
			// one page do not make it look heavily used.
			if (!offset)
				mark_page_accessed(page);
		} else {
			page = virt_to_page(empty_zero_page);
			// The reference lets the put_page after the copy serve both cases.
			get_page(page);
		}

		ret = copy_page_to_iter(page, offset, nr, to);
		retval += (ssize_t)ret;
		offset += ret;
		// Carries a finished page into the index: offset 1808 plus 2288 copied is 4096, which
		// gives the next index and offset 0.
		index += offset >> PAGE_SHIFT;
		offset &= ~PAGE_MASK;

		put_page(page);
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
	}

	*ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	// Bytes already copied take precedence: the error is reported only when nothing was read.
	return retval ? retval : error;
}

int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned flags, struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);

	if (unlikely(info->seals & (SHMEM_SEAL_WRITE | SHMEM_SEAL_GROW))) {
		if (info->seals & SHMEM_SEAL_WRITE)
			return -EPERM;
		// Under the grow seal, writes inside the file still pass. With i_size 4096, 200 bytes at
		// 4000 would end at 4200 and are refused.
		if ((info->seals & SHMEM_SEAL_GROW) && pos + len > inode->i_size)
			return -EPERM;
	}
	// The page is returned locked and with a reference; shmem_write_end releases both.
	return shmem_getpage(inode, index, pagep, SGP_WRITE);
}

int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		    unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;

	if (pos + copied > inode->i_size)
		WRITE_ONCE(inode->i_size, pos + copied);

	if (!PageUptodate(page)) {
		// The page was never filled, so everything around the copied bytes is cleared before it is
		// declared up to date. With 100 bytes copied at position 4196, bytes 0 to 99 and 200 to
		// 4095 are zeroed.
		if (copied < PAGE_SIZE) {
			unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
			zero_page_range(page, 0, from);
			zero_page_range(page, from + copied, PAGE_SIZE);
		}
		SetPageUptodate(page);
	}
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	struct inode *inode = mapping->host;
	struct page *page;

	BUG_ON(mapping->a_ops != &shmem_aops);
	int error = shmem_getpage_gfp(inode, index, &page, SGP_CACHE, gfp, nullptr, nullptr, nullptr);
	if (error)
		return static_cast<struct page *>(ERR_PTR(error));
	// The caller gets the page unlocked but referenced and must put it.
	unlock_page(page);
	return page;
}

/* ---- mappings and NUMA policy ---- */

int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				      unsigned long pgoff, unsigned long flags)
{
	if (len > current_task_size())
		return (unsigned long)-ENOMEM;
	return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

struct mempolicy *shmem_get_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct inode *inode = file_inode(vma->vm_file);
	// Policies are kept by file index, not by address, so every mapping of the file sees the same
	// policy for a page.
	pgoff_t index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	return mpol_shared_policy_lookup(&SHMEM_I(inode)->policy, index);
}

int shmem_set_policy(struct vm_area_struct *vma, struct mempolicy *mpol)
{
	struct inode *inode = file_inode(vma->vm_file);
	return mpol_set_shared_policy(&SHMEM_I(inode)->policy, vma, mpol);
}

/* ---- locking in memory ---- */

int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int retval = -ENOMEM;

	spin_lock(&info->lock);
	if (lock && !(info->flags & SHMEM_LOCKED)) {
		// The whole file size is charged to the user, once: a file that is already locked skips
		// this, and a refused charge leaves the flag and the mapping unchanged.
		if (!user_shm_lock((size_t)inode->i_size, user))
			goto out_nomem;
		info->flags |= SHMEM_LOCKED;
		mapping_set_unevictable(file->f_mapping);
	}
	// Without a user there is nobody to give the charge back to, so the file stays locked and the
	// call still returns 0.
	if (!lock && (info->flags & SHMEM_LOCKED) && user) {
		user_shm_unlock((size_t)inode->i_size, user);
		info->flags &= ~SHMEM_LOCKED;
		mapping_clear_unevictable(file->f_mapping);
	}
	retval = 0;
out_nomem:
	spin_unlock(&info->lock);
	return retval;
}

void shmem_unlock_mapping(struct address_space *mapping)
{
	struct page *entries[SHMEM_BATCH];
	pgoff_t indices[SHMEM_BATCH];
	pgoff_t index = 0;

	// Stops early if the mapping is made unevictable again while the walk is running.
	while (!mapping_unevictable(mapping)) {
		unsigned nr = find_get_entries(mapping, index, SHMEM_BATCH, entries, indices);
		if (!nr)
			break;
		// Taken from the last entry found, swap entries included, so a batch without a single page
		// still moves the walk forward.
		index = indices[nr - 1] + 1;
		struct page *pages[SHMEM_BATCH];
		unsigned n = 0;
		// Swap entries are not pages and carry no reference, so they are left out of both the move
		// and the puts below.
		for (unsigned i = 0; i < nr; i++)
			if (!shmem_is_swap_slot(entries[i]))
				pages[n++] = entries[i];
		check_move_unevictable_pages(pages, (int)n);
		for (unsigned i = 0; i < n; i++)
			put_page(pages[i]);
	}
}

/* ---- swap usage reports ---- */

unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned long swapped = 0;

	rcu_read_lock();
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start) {
		if (iter.index >= end)
			break;
		void *page = radix_tree_deref_slot(slot);
		// The tree changed shape under the lockless walk; the slot is looked up again rather than
		// counted.
		if (radix_tree_deref_retry(page)) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (shmem_is_swap_slot(page))
			swapped++;
	}
	rcu_read_unlock();
	return swapped << PAGE_SHIFT;
}

unsigned long shmem_swap_usage(struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(vma->vm_file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct address_space *mapping = inode->i_mapping;
	unsigned long swapped = READ_ONCE(info->swapped);

	if (!swapped)
		return 0;
	// An area that covers the whole file can use the inode's count; a partial one has to walk its
	// range of the tree.
	if (!vma->vm_pgoff && vma->vm_end - vma->vm_start >= (unsigned long)inode->i_size)
		return swapped << PAGE_SHIFT;
	return shmem_partial_swap_usage(mapping, vma->vm_pgoff,
					vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT));
}

bool shmem_mapping(struct address_space *mapping)
{
	if (!mapping->host)
		return false;
	return mapping->host->i_sb->s_op == &shmem_ops;
}

/* ---- operations tables ---- */

constinit const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
	.set_policy = shmem_set_policy,
	.get_policy = shmem_get_policy,
};

constinit const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.migratepage = migrate_page,
	.error_remove_page = generic_error_remove_page,
};

} // extern "C"
