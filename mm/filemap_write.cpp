/*
 * Buffered writes through the page cache: the size checks every write
 * passes, the page-at-a-time copy through the mapping's write_begin and
 * write_end with dirty throttling between pages, the direct-I/O hand-off
 * with its cache flush and invalidation, and the sync step after the inode
 * lock is dropped.
 *
 * The source bytes are faulted in before write_begin locks the destination
 * page, and copied with page faults disabled: a fault on the source while
 * the destination is locked could otherwise need that same page (a write
 * from a mapping of the file itself) and deadlock.
 */
#include <varno/backing-dev.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/writeback.h>
#include <uapi/varno/resource.h>

/* The largest file a task may write without having opened it large-file. */
#define MAX_NON_LFS ((loff_t)0x7fffffff)

namespace {

/* Cuts the iterator so that the write ends at byte limit; the new count. */
size_t cut_to_limit(struct iov_iter *from, loff_t pos, loff_t limit)
{
	size_t room = (size_t)(limit - pos);
	if (from->count > room)
		from->count = room;
	return from->count;
}

/* Whether the iterator reads user memory (only then may the copy fault). */
bool iter_is_user(const struct iov_iter *i)
{
	return (i->type & ~(READ | WRITE)) == ITER_IOVEC;
}


} // namespace

extern "C" {

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	unsigned long limit = task_rlimit_cur(current, RLIMIT_FSIZE);
	loff_t pos;

	if (!iov_iter_count(from))
		return 0;

	if (iocb->ki_flags & IOCB_APPEND)
		iocb->ki_pos = READ_ONCE(inode->i_size);
	pos = iocb->ki_pos;

	/* A limit beyond every file offset (it is unsigned) limits nothing. */
	if (limit != RLIM_INFINITY && limit <= (unsigned long)LLONG_MAX) {
		if (pos >= (loff_t)limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		cut_to_limit(from, pos, (loff_t)limit);
	}

	if (!(file->f_flags & O_LARGEFILE) && pos + (loff_t)iov_iter_count(from) > MAX_NON_LFS) {
		if (pos >= MAX_NON_LFS)
			return -EFBIG;
		cut_to_limit(from, pos, MAX_NON_LFS);
	}

	if (pos >= inode->i_sb->s_maxbytes)
		return -EFBIG;
	return (ssize_t)cut_to_limit(from, pos, inode->i_sb->s_maxbytes);
}
EXPORT_SYMBOL(generic_write_checks);

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags)
{
	int fgp_flags = GETPAGE_LOCK | GETPAGE_WRITE | GETPAGE_CREAT;

	if (flags & AOP_FLAG_NOFS)
		fgp_flags |= GETPAGE_NOFS;
	struct page *page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
	if (page)
		wait_for_stable_page(page);
	return page;
}
EXPORT_SYMBOL(grab_cache_page_write_begin);

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata)
{
	return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}
EXPORT_SYMBOL(pagecache_write_begin);

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata)
{
	return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}
EXPORT_SYMBOL(pagecache_write_end);

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	unsigned flags = iter_is_user(i) ? 0 : AOP_FLAG_UNINTERRUPTIBLE;
	ssize_t written = 0;
	long status = 0;

	do {
		unsigned long offset = (unsigned long)pos & (PAGE_SIZE - 1);
		unsigned long bytes = min_t(unsigned long, PAGE_SIZE - offset, iov_iter_count(i));
		struct page *page;
		void *fsdata = nullptr;
		size_t copied;

again:
		if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}

		status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
		if (unlikely(status < 0))
			break;

		pagefault_disable();
		copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		pagefault_enable();

		status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
		if (unlikely(status < 0))
			break;
		copied = (size_t)status;

		iov_iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			/*
			 * The source faulted after it was faulted in (another
			 * thread unmapped it). Retry with no more than the
			 * current segment, so that a readable prefix is not
			 * held back by an unreadable later segment.
			 */
			bytes = min_t(unsigned long, PAGE_SIZE - offset, iov_iter_single_seg_count(i));
			goto again;
		}
		pos += (loff_t)copied;
		written += (ssize_t)copied;

		balance_dirty_pages_ratelimited(mapping);
	} while (iov_iter_count(i));

	return written ? written : status;
}
EXPORT_SYMBOL(generic_perform_write);

/* The sync step of a synchronous write, after the inode lock is dropped. */
ssize_t generic_write_sync(struct kiocb *iocb, ssize_t count)
{
	if (count > 0 && (iocb->ki_flags & IOCB_DSYNC)) {
		int ret = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - count, iocb->ki_pos - 1,
					  (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
		if (ret)
			return ret;
	}
	return count;
}
EXPORT_SYMBOL(generic_write_sync);

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	loff_t pos = iocb->ki_pos;
	size_t write_len = iov_iter_count(from);
	pgoff_t end = (pgoff_t)((pos + (loff_t)write_len - 1) >> PAGE_SHIFT);
	ssize_t written;

	/* A mapping without direct I/O cannot take the request (the open should have refused it). */
	if (!mapping->a_ops->direct_IO)
		return -EINVAL;

	written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
	if (written)
		return written;

	/* Cached pages over the range would hide the new data from later reads. */
	if (mapping->nrpages) {
		written = invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT), end);
		/* A page that stayed: let the caller write buffered instead. */
		if (written) {
			if (written == -EBUSY)
				return 0;
			return written;
		}
	}

	struct iov_iter data = *from;
	written = mapping->a_ops->direct_IO(iocb, &data);

	/* Readahead or a fault may have brought pages in during the write. */
	if (mapping->nrpages)
		invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT), end);

	if (written > 0) {
		pos += written;
		iov_iter_advance(from, (size_t)written);
		if (pos > READ_ONCE(inode->i_size) && !S_ISBLK(inode->i_mode)) {
			WRITE_ONCE(inode->i_size, pos);
			__mark_inode_dirty(inode, I_DIRTY);
		}
		iocb->ki_pos = pos;
	}
	return written;
}
EXPORT_SYMBOL(generic_file_direct_write);

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	ssize_t written = 0;
	ssize_t err;
	ssize_t status;

	/* Reclaim may write this device's pages from the writer. */
	current->backing_dev_info = inode_to_bdi(inode);
	err = file_remove_privs(file);
	if (err)
		goto out;
	err = file_update_time(file);
	if (err)
		goto out;

	if (iocb->ki_flags & IOCB_DIRECT) {
		loff_t pos, endbyte;

		written = generic_file_direct_write(iocb, from);
		/* A direct-access file has no cache to write the rest through: a short write stays short. */
		if (written < 0 || !iov_iter_count(from) || (inode->i_flags & S_DAX))
			goto out;

		status = generic_perform_write(file, from, pos = iocb->ki_pos);
		if (unlikely(status < 0)) {
			err = status;
			goto out;
		}
		/* Keep the buffered part's direct-I/O semantics: write it out and drop it from the cache. */
		endbyte = pos + status - 1;
		err = filemap_write_and_wait_range(mapping, pos, endbyte);
		if (err == 0) {
			iocb->ki_pos = endbyte + 1;
			written += status;
			invalidate_mapping_pages(mapping, (pgoff_t)(pos >> PAGE_SHIFT),
						 (pgoff_t)(endbyte >> PAGE_SHIFT));
		}
		/* On failure only the directly written bytes are reported. */
	} else {
		written = generic_perform_write(file, from, iocb->ki_pos);
		if (likely(written > 0))
			iocb->ki_pos += written;
	}
out:
	current->backing_dev_info = nullptr;
	return written ? written : err;
}
EXPORT_SYMBOL(__generic_file_write_iter);

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);

	if (ret > 0)
		ret = generic_write_sync(iocb, ret);
	return ret;
}
EXPORT_SYMBOL(generic_file_write_iter);

} // extern "C"
