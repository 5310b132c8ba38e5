/*
 * Dirty and under-writeback page state, and the writeback of one mapping.
 *
 * A page's dirt lives in three places that must agree: its PG_dirty and
 * PG_writeback flags, the TAG_DIRTY/TAG_WRITEBACK/TAG_TOWRITE tags of its
 * mapping's page tree, and the node, zone, memory-cgroup and writeback-
 * context counters that throttling and reclaim read. Flags and tags change
 * together under the mapping's tree_lock; whoever wins the flag's atomic
 * test-and-set (or -clear) moves the counters.
 */
#include <varno/backing-dev.h>
#include <varno/export.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <varno/lockdep.h>
#include <varno/task_io_accounting_ops.h>
#include <varno/trace_events_writeback.h>
#include "page-writeback_internal.h"
#include "filemap_internal.h"

DEFINE_TRACE(writeback_dirty_page);
DEFINE_TRACE(sb_mark_inode_writeback);
DEFINE_TRACE(sb_clear_inode_writeback);
DEFINE_TRACE(wbc_writepage);
EXPORT_SYMBOL(__tracepoint_wbc_writepage);

namespace {

/* The index a page is tagged under: its file index, or its swap offset in the swap cache. */
pgoff_t page_tag_index(struct page *page)
{
	if (unlikely(PageSwapCache(page)))
		return swp_offset(swp_entry_t{page_private(page)});
	return page->index;
}

/* The page's mapping as writeback sees it (head page; none for anonymous pages). */
struct address_space *wb_page_mapping(struct page *page) { return page_mapping(page); }

/* The largest page index a byte offset range can reach. */
constexpr pgoff_t MAX_PGOFF = ~0UL;
constexpr loff_t LLONG_MAX_ = (loff_t)(~0ULL >> 1);

/* Tagging batch of integrity passes: short tree_lock holds over long ranges. */
constexpr unsigned long WRITEBACK_TAG_BATCH = 4096;

} // namespace

extern "C" {

DEFINE_PER_CPU(int, bdp_ratelimits);

/* ---- accounting ---- */

/*
 * A page just became dirty: charge it to its node, zone, group, writeback
 * context and to the dirtying task. Called with tree_lock and the page's
 * group lock held.
 */
void account_page_dirtied(struct page *page, struct address_space *mapping)
{
	lockdep_assert_held(&mapping->tree_lock);
	struct inode *inode = mapping->host;

	trace_writeback_dirty_page(page, mapping);

	if (!mapping_cap_account_dirty(mapping))
		return;

	inode_attach_wb(inode, page);
	struct bdi_writeback *wb = inode_to_wb(inode);

	mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_DIRTY);
	__inc_node_page_state(page, NR_FILE_DIRTY);
	__inc_zone_page_state(page, NR_ZONE_WRITE_PENDING);
	__inc_node_page_state(page, NR_DIRTIED);
	__inc_wb_stat(wb, WB_RECLAIMABLE);
	__inc_wb_stat(wb, WB_DIRTIED);
	task_io_account_write(PAGE_SIZE);
	current->nr_dirtied++;
	this_cpu_inc(bdp_ratelimits);
}

/* A dirty page leaves without being written (its data was thrown away). */
void account_page_cleaned(struct page *page, struct address_space *mapping, struct bdi_writeback *wb)
{
	if (!mapping_cap_account_dirty(mapping))
		return;
	mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_DIRTY);
	dec_node_page_state(page, NR_FILE_DIRTY);
	dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
	dec_wb_stat(wb, WB_RECLAIMABLE);
	task_io_account_cancelled_write(PAGE_SIZE);
}

/*
 * A writepage declined the page and dirtied it again: the second dirtying
 * is not new work, so take back what it added to the dirtied totals.
 */
void account_page_redirty(struct page *page)
{
	struct address_space *mapping = page->mapping;

	if (!mapping || !mapping_cap_account_dirty(mapping))
		return;

	struct inode *inode = mapping->host;
	bool locked;
	struct bdi_writeback *wb = unlocked_inode_to_wb_begin(inode, &locked);

	current->nr_dirtied--;
	dec_node_page_state(page, NR_DIRTIED);
	dec_wb_stat(wb, WB_DIRTIED);
	unlocked_inode_to_wb_end(inode, locked);
}

/* ---- dirtying ---- */

int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}
EXPORT_SYMBOL(__set_page_dirty_no_writeback);

int __set_page_dirty_nobuffers(struct page *page)
{
	lock_page_memcg(page);
	if (TestSetPageDirty(page)) {
		unlock_page_memcg(page);
		return 0;
	}

	struct address_space *mapping = wb_page_mapping(page);
	if (!mapping) {
		/* Truncated since the caller found it: the flag is all there is to set. */
		unlock_page_memcg(page);
		return 1;
	}

	unsigned long flags;
	spin_lock_irqsave(&mapping->tree_lock, flags);
	BUG_ON(wb_page_mapping(page) != mapping);
	WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
	account_page_dirtied(page, mapping);
	radix_tree_tag_set(&mapping->page_tree, page_tag_index(page), TAG_DIRTY);
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	unlock_page_memcg(page);

	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

} // extern "C"

namespace {

/* The dirtying of a head page: its mapping's routine, or the bare flag for a page without one. */
__always_inline int set_head_dirty(struct page *page)
{
	struct address_space *mapping = head_page_mapping(page);

	if (likely(mapping)) {
		/*
		 * A page dirtied again while reclaim writes it must not be
		 * rotated to the tail of the inactive list when that write ends.
		 */
		if (PageReclaim(page))
			ClearPageReclaim(page);
		int (*spd)(struct page *) = mapping->a_ops ? mapping->a_ops->set_page_dirty : nullptr;
		if (!spd)
			spd = __set_page_dirty_buffers;
		return spd(page);
	}
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}

} // namespace

extern "C" {

int set_page_dirty(struct page *page)
{
	return set_head_dirty(compound_head(page));
}
EXPORT_SYMBOL(set_page_dirty);

/* The lock and the dirtying both act on the head page, looked up once. */
int set_page_dirty_lock(struct page *page)
{
	page = compound_head(page);
	/*
	 * A dirty page of no mapping (anonymous memory outside the swap
	 * cache, the usual buffer of a direct read) has nothing more to set:
	 * under the lock the dirtying would only find the flag set. A page of
	 * a mapping always goes to the mapping's routine, which may have
	 * buffers to dirty however the page's own flag stands.
	 */
	if (PageDirty(page) && !head_page_mapping(page))
		return 0;
	/* lock_page's own test-and-set, made here on the head page at hand. */
	if (unlikely(test_and_set_bit_lock(PG_locked, &page->flags)))
		__lock_page(page);
	int ret = set_head_dirty(page);
	unlock_head_page(page);
	return ret;
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	int ret = __set_page_dirty_nobuffers(page);
	account_page_redirty(page);
	return ret;
}

void cancel_dirty_page(struct page *page)
{
	page = compound_head(page);
	struct address_space *mapping = wb_page_mapping(page);

	if (mapping && mapping_cap_account_dirty(mapping)) {
		struct inode *inode = mapping->host;
		bool locked;

		lock_page_memcg(page);
		struct bdi_writeback *wb = unlocked_inode_to_wb_begin(inode, &locked);
		if (TestClearPageDirty(page))
			account_page_cleaned(page, mapping, wb);
		unlocked_inode_to_wb_end(inode, locked);
		unlock_page_memcg(page);
	} else {
		ClearPageDirty(page);
	}
}

/*
 * Take the page's dirt before writing it. User mappings are write-protected
 * first, and dirt they held moves to the page, so a store made after this
 * point faults and dirties the page again instead of slipping past the write.
 */
int clear_page_dirty_for_io(struct page *page)
{
	page = compound_head(page);
	struct address_space *mapping = wb_page_mapping(page);

	BUG_ON(!PageLocked(page));

	if (mapping && mapping_cap_account_dirty(mapping)) {
		struct inode *inode = mapping->host;
		bool locked;
		int ret = 0;

		if (page_mkclean(page))
			set_page_dirty(page);

		struct bdi_writeback *wb = unlocked_inode_to_wb_begin(inode, &locked);
		if (TestClearPageDirty(page)) {
			mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_DIRTY);
			dec_node_page_state(page, NR_FILE_DIRTY);
			dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
			dec_wb_stat(wb, WB_RECLAIMABLE);
			ret = 1;
		}
		unlocked_inode_to_wb_end(inode, locked);
		return ret;
	}
	return TestClearPageDirty(page);
}

/* ---- the superblock's list of inodes under writeback ---- */

void sb_mark_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;

	if (list_empty(&inode->i_wb_list)) {
		SpinLockIrqSave guard(sb->s_inode_wblist_lock);
		if (list_empty(&inode->i_wb_list)) {
			list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
			trace_sb_mark_inode_writeback(inode);
		}
	}
}

void sb_clear_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;

	if (!list_empty(&inode->i_wb_list)) {
		SpinLockIrqSave guard(sb->s_inode_wblist_lock);
		list_del_init(&inode->i_wb_list);
		trace_sb_clear_inode_writeback(inode);
	}
}

/* ---- writeback start and end ---- */

int test_clear_page_writeback(struct page *page)
{
	page = compound_head(page);
	struct address_space *mapping = wb_page_mapping(page);
	int ret;

	lock_page_memcg(page);
	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);

		SpinLockIrqSave guard(mapping->tree_lock);
		ret = TestClearPageWriteback(page);
		if (ret) {
			radix_tree_tag_clear(&mapping->page_tree, page_tag_index(page), TAG_WRITEBACK);
			if (inode && bdi_cap_account_writeback(bdi)) {
				struct bdi_writeback *wb = inode_to_wb(inode);
				__dec_wb_stat(wb, WB_WRITEBACK);
				__wb_writeout_inc(wb);
			}
		}
		if (inode && !mapping_tagged(mapping, TAG_WRITEBACK))
			sb_clear_inode_writeback(inode);
	} else {
		ret = TestClearPageWriteback(page);
	}
	if (ret) {
		mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);
		dec_node_page_state(page, NR_WRITEBACK);
		dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
		inc_node_page_state(page, NR_WRITTEN);
	}
	unlock_page_memcg(page);
	return ret;
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	page = compound_head(page);
	struct address_space *mapping = wb_page_mapping(page);
	int ret;

	lock_page_memcg(page);
	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		pgoff_t index = page_tag_index(page);

		SpinLockIrqSave guard(mapping->tree_lock);
		ret = TestSetPageWriteback(page);
		if (!ret) {
			bool on_wblist = mapping_tagged(mapping, TAG_WRITEBACK);

			radix_tree_tag_set(&mapping->page_tree, index, TAG_WRITEBACK);
			if (inode && bdi_cap_account_writeback(bdi))
				__inc_wb_stat(inode_to_wb(inode), WB_WRITEBACK);
			/* The first page under writeback puts the inode where sync looks. */
			if (!on_wblist && inode)
				sb_mark_inode_writeback(inode);
		}
		if (!PageDirty(page))
			radix_tree_tag_clear(&mapping->page_tree, index, TAG_DIRTY);
		if (!keep_write)
			radix_tree_tag_clear(&mapping->page_tree, index, TAG_TOWRITE);
	} else {
		ret = TestSetPageWriteback(page);
	}
	if (!ret) {
		mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);
		inc_node_page_state(page, NR_WRITEBACK);
		inc_zone_page_state(page, NR_ZONE_WRITE_PENDING);
	}
	unlock_page_memcg(page);
	return ret;
}

int mapping_tagged(struct address_space *mapping, int tag)
{
	return radix_tree_tagged(&mapping->page_tree, (unsigned)tag);
}

void wait_for_stable_page(struct page *page)
{
	struct address_space *mapping = wb_page_mapping(page);

	if (mapping && bdi_cap_stable_pages_required(inode_to_bdi(mapping->host)))
		wait_on_page_writeback(page);
}

/* ---- the mapping walk ---- */

/*
 * Mark the pages an integrity pass must write (dirty now) as TOWRITE, so
 * that pages dirtied while the pass runs do not keep it going forever.
 */
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	unsigned long tagged;

	do {
		spin_lock_irq(&mapping->tree_lock);
		tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, WRITEBACK_TAG_BATCH,
							TAG_DIRTY, TAG_TOWRITE);
		spin_unlock_irq(&mapping->tree_lock);
		WARN_ON_ONCE(tagged > WRITEBACK_TAG_BATCH);
		/* A full batch that wrapped start to 0 reached the last index. */
	} while (tagged >= WRITEBACK_TAG_BATCH && start);
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data)
{
	int ret = 0;
	bool done = false;
	struct pagevec pvec;
	pgoff_t writeback_index = 0;
	pgoff_t index, end, done_index;
	bool cycled;
	bool range_whole = false;
	int tag;

	pagevec_init(&pvec, 0);
	if (wbc->range_cyclic) {
		writeback_index = mapping->writeback_index;
		index = writeback_index;
		cycled = index == 0;
		end = MAX_PGOFF;
	} else {
		index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
		end = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX_)
			range_whole = true;
		cycled = true;
	}
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
		tag = TAG_TOWRITE;
	else
		tag = TAG_DIRTY;
retry:
	if (tag == TAG_TOWRITE)
		tag_pages_for_writeback(mapping, index, end);
	done_index = index;
	while (!done && index <= end) {
		unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
						       (unsigned)min(end - index, (pgoff_t)PAGEVEC_SIZE - 1) + 1);
		if (nr_pages == 0)
			break;

		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];

			if (page->index > end) {
				done = true;
				break;
			}

			done_index = page->index;
			lock_page(page);

			/* Truncated, or cleaned by someone else, since the look-up. */
			if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
				unlock_page(page);
				continue;
			}

			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE) {
					wait_on_page_writeback(page);
				} else {
					unlock_page(page);
					continue;
				}
			}
			BUG_ON(PageWriteback(page));

			if (!clear_page_dirty_for_io(page)) {
				unlock_page(page);
				continue;
			}

			trace_wbc_writepage(wbc, inode_to_bdi(mapping->host));
			int error = writepage(page, wbc, data);
			if (unlikely(error)) {
				if (error == AOP_WRITEPAGE_ACTIVATE) {
					unlock_page(page);
					error = 0;
				} else {
					/*
					 * Stop here, and let the next cyclic pass start
					 * after the failing page instead of on it.
					 */
					ret = error;
					done_index = page->index + 1;
					done = true;
					break;
				}
			}

			/* An integrity pass writes every tagged page, whatever nr_to_write says. */
			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
		}
		pagevec_release(&pvec);
	}
	if (!cycled && !done) {
		/* Wrap once: the pages before where this pass started. */
		cycled = true;
		index = 0;
		end = writeback_index - 1;
		goto retry;
	}
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;

	return ret;
}

} // extern "C"

namespace {

int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mapping = static_cast<struct address_space *>(data);
	int ret = mapping->a_ops->writepage(page, wbc);

	/*
	 * Only a failure is recorded for fsync: a page the file system kept
	 * (AOP_WRITEPAGE_ACTIVATE) it has dirtied again, and it is written later.
	 */
	if (ret < 0)
		mapping_set_error(mapping, ret);
	return ret;
}

} // namespace

extern "C" {

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;

	/* The pass's pages reach the device as few, large requests. */
	struct blk_plug plug;
	blk_start_plug(&plug);
	int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
	blk_finish_plug(&plug);
	return ret;
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int wait)
{
	struct address_space *mapping = page->mapping;
	int ret = 0;
	struct writeback_control wbc = {};

	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;

	BUG_ON(!PageLocked(page));

	if (wait)
		wait_on_page_writeback(page);

	if (clear_page_dirty_for_io(page)) {
		get_page(page);
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		put_page(page);
	} else {
		unlock_page(page);
	}
	return ret;
}

} // extern "C"
