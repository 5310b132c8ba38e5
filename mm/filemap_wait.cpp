/*
 * The page lock (PG_locked) and waits for a page's flag bits, the end of
 * page I/O, and the range operations that start writeback of a mapping,
 * wait for it and report the errors it left.
 *
 * A page has no wait queue of its own: all its bits share the bit-wait
 * queue of the (head) page's address, and each waiter's key names the flag
 * word and the bit, so a wake-up for another page or another bit that lands
 * on the same queue leaves it asleep. A lock waiter queues exclusive and
 * competes for the bit when it is woken.
 */
#include <varno/pagemap.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/pagevec.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/wait_bit.h>
#include <varno/writeback.h>
#include "filemap_internal.h"

namespace {

void wake_up_page(struct page *page, int bit)
{
	wake_page_queue(head_page_queue(compound_head(page)), page, bit);
}

/* Sleeps until bit of the head page's flags is clear; 0 or the wait's error. */
int wait_on_page_bit_mode(struct page *page, int bit_nr, unsigned int mode, bool timed, unsigned long timeout,
			  wait_bit_action_f *action)
{
	page = compound_head(page);
	if (!test_bit(bit_nr, &page->flags))
		return 0;

	DEFINE_WAIT_BIT(wait, &page->flags, bit_nr);
	if (timed)
		wait.key.timeout = jiffies + timeout;
	return __wait_on_bit(head_page_queue(page), &wait, action, mode);
}

int lock_page_mode(struct page *page, unsigned int mode)
{
	struct page *head = compound_head(page);
	DEFINE_WAIT_BIT(wait, &head->flags, PG_locked);

	return __wait_on_bit_lock(head_page_queue(head), &wait, bit_wait_io, mode);
}

} // namespace

extern "C" {

wait_queue_head_t *page_waitqueue(struct page *page)
{
	return bit_waitqueue(compound_head(page), 0);
}
EXPORT_SYMBOL(page_waitqueue);

bool trylock_page(struct page *page)
{
	page = compound_head(page);
	return !test_and_set_bit_lock(PG_locked, &page->flags);
}
EXPORT_SYMBOL(trylock_page);

void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}
EXPORT_SYMBOL(lock_page);

int lock_page_killable(struct page *page)
{
	if (!trylock_page(page))
		return __lock_page_killable(page);
	return 0;
}
EXPORT_SYMBOL(lock_page_killable);

void __lock_page(struct page *page)
{
	lock_page_mode(page, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__lock_page);

int __lock_page_killable(struct page *page)
{
	return lock_page_mode(page, TASK_KILLABLE);
}
EXPORT_SYMBOL_GPL(__lock_page_killable);

void unlock_page(struct page *page)
{
	unlock_page_inline(page);
}
EXPORT_SYMBOL(unlock_page);

int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	/* A free lock is simply taken, whatever the fault allows. */
	if (trylock_page(page))
		return 1;

	if (flags & FAULT_FLAG_ALLOW_RETRY) {
		/* The caller keeps mmap_sem and gives up for now. */
		if (flags & FAULT_FLAG_RETRY_NOWAIT)
			return 0;
		/* Wait without mmap_sem, then have the fault retried from the start. */
		up_read(&mm->mmap_sem);
		if (flags & FAULT_FLAG_KILLABLE)
			wait_on_page_locked_killable(page);
		else
			wait_on_page_locked(page);
		return 0;
	}
	if (flags & FAULT_FLAG_KILLABLE) {
		if (__lock_page_killable(page)) {
			up_read(&mm->mmap_sem);
			return 0;
		}
	} else {
		__lock_page(page);
	}
	return 1;
}

void wait_on_page_bit(struct page *page, int bit_nr)
{
	wait_on_page_bit_mode(page, bit_nr, TASK_UNINTERRUPTIBLE, false, 0, bit_wait_io);
}
EXPORT_SYMBOL(wait_on_page_bit);

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
	return wait_on_page_bit_mode(page, bit_nr, TASK_KILLABLE, false, 0, bit_wait_io);
}

int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout)
{
	return wait_on_page_bit_mode(page, bit_nr, TASK_KILLABLE, true, timeout, bit_wait_io_timeout);
}
EXPORT_SYMBOL_GPL(wait_on_page_bit_killable_timeout);

void add_page_wait_queue(struct page *page, wait_queue_t *waiter)
{
	wait_queue_head_t *q = page_waitqueue(page);

	SpinLockIrqSave guard(q->lock);
	__add_wait_queue(q, waiter);
}
EXPORT_SYMBOL_GPL(add_page_wait_queue);

void wait_on_page_locked(struct page *page)
{
	wait_on_page_bit(page, PG_locked);
}

int wait_on_page_locked_killable(struct page *page)
{
	return wait_on_page_bit_killable(page, PG_locked);
}

void wait_on_page_writeback(struct page *page)
{
	wait_on_page_bit(page, PG_writeback);
}
EXPORT_SYMBOL_GPL(wait_on_page_writeback);

void end_page_writeback(struct page *page)
{
	/* Reclaim wanted this page: it goes to the tail of its list to be freed soon. */
	if (PageReclaim(page)) {
		ClearPageReclaim(page);
		rotate_reclaimable_page(page);
	}
	if (!test_clear_page_writeback(page))
		BUG();
	smp_mb();
	wake_up_page(page, PG_writeback);
}
EXPORT_SYMBOL(end_page_writeback);

void page_endio(struct page *page, bool is_write, int err)
{
	if (!is_write) {
		if (!err) {
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		unlock_page_inline(page);
	} else {
		if (err) {
			SetPageError(page);
			struct address_space *mapping = page_mapping(page);
			if (mapping)
				mapping_set_error(mapping, err);
		}
		end_page_writeback(page);
	}
}
EXPORT_SYMBOL_GPL(page_endio);

/* ---- range writeback and waits ---- */

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;

	/* Both may be set: the I/O error is the one reported. */
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}
EXPORT_SYMBOL(filemap_check_errors);

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	if (!mapping_cap_writeback_dirty(mapping))
		return 0;

	struct writeback_control wbc = {};
	wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;

	/* A never dirtied inode gets its context here: the pass is counted to one. */
	struct inode *inode = mapping->host;
	inode_attach_wb(inode, nullptr);
	spin_lock(&inode->i_lock);
	wbc_attach_and_unlock_inode(&wbc, inode);
	int ret = do_writepages(mapping, &wbc);
	wbc_detach_inode(&wbc);
	return ret;
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}
EXPORT_SYMBOL(filemap_fdatawrite);

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}
EXPORT_SYMBOL(filemap_fdatawrite_range);

int filemap_flush(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}
EXPORT_SYMBOL(filemap_flush);

int __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	if (end_byte < start_byte)
		return 0;

	pgoff_t index = (pgoff_t)start_byte >> PAGE_SHIFT;
	pgoff_t end = (pgoff_t)end_byte >> PAGE_SHIFT;
	struct pagevec pvec;
	unsigned nr_pages;
	int ret = 0;

	pagevec_init(&pvec, 0);
	while (index <= end) {
		pgoff_t want = end - index < PAGEVEC_SIZE - 1 ? end - index : PAGEVEC_SIZE - 1;

		nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, TAG_WRITEBACK, (unsigned)want + 1);
		if (!nr_pages)
			break;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];

			/* Until the tagged lookup can stop at end, it may run past it. */
			if (page->index > end)
				continue;
			wait_on_page_writeback(page);
			if (TestClearPageError(page))
				ret = -EIO;
		}
		/* Preemptible throughout: no explicit yield is needed between batches. */
		pagevec_release(&pvec);
		/* The last index looked at was the last one there is. */
		if (index == 0)
			break;
	}
	return ret;
}
EXPORT_SYMBOL(__filemap_fdatawait_range);

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	int ret = __filemap_fdatawait_range(mapping, start_byte, end_byte);
	int ret2 = filemap_check_errors(mapping);

	return ret ? ret : ret2;
}
EXPORT_SYMBOL(filemap_fdatawait_range);

void filemap_fdatawait_keep_errors(struct address_space *mapping)
{
	loff_t i_size = READ_ONCE(mapping->host->i_size);

	if (i_size == 0)
		return;
	__filemap_fdatawait_range(mapping, 0, i_size - 1);
}

int filemap_fdatawait(struct address_space *mapping)
{
	loff_t i_size = READ_ONCE(mapping->host->i_size);

	if (i_size == 0)
		return 0;
	return filemap_fdatawait_range(mapping, 0, i_size - 1);
}
EXPORT_SYMBOL(filemap_fdatawait);

int filemap_write_and_wait(struct address_space *mapping)
{
	int err = 0;

	if (mapping_has_work(mapping)) {
		err = filemap_fdatawrite(mapping);
		/*
		 * An I/O error here leaves nothing worth waiting for. Anything
		 * else (-ENOSPC, say) may have left pages under writeback that
		 * must be waited for before the caller returns.
		 */
		if (err != -EIO) {
			int err2 = filemap_fdatawait(mapping);
			if (!err)
				err = err2;
		} else {
			/* The mark the failed write left is reported by this return. */
			filemap_check_errors(mapping);
		}
	} else {
		err = filemap_check_errors(mapping);
	}
	return err;
}
EXPORT_SYMBOL(filemap_write_and_wait);

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	int err = 0;

	if (mapping_has_work(mapping)) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
		if (err != -EIO) {
			int err2 = filemap_fdatawait_range(mapping, lstart, lend);
			if (!err)
				err = err2;
		} else {
			/*
			 * The failed write also marked the mapping; this return
			 * reports that error, so the mark goes with it (else the
			 * next caller would report the same error again).
			 */
			filemap_check_errors(mapping);
		}
	} else if (mapping_error_marked(mapping)) {
		/* No error marked (nearly always): nothing to test and clear. */
		err = filemap_check_errors(mapping);
	}
	return err;
}
EXPORT_SYMBOL(filemap_write_and_wait_range);

} // extern "C"
