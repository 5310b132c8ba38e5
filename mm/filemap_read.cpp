/*
 * Buffered reads: copying a file's data out of its cached pages, reading
 * missing pages in through the mapping's readpage and starting readahead on
 * the way; and read_cache_page, one up-to-date page for kernel users.
 *
 * No lock is held while copying: a reference pins each page, and the page
 * lock is taken only to start or wait for a read and to notice truncation
 * (a page whose mapping went away is looked up again). The size read after
 * a page is found up to date bounds what is copied from it.
 */
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/uio.h>
#include "filemap_internal.h"

namespace {

bool inode_direct_access(const struct inode *inode)
{
	return inode->i_flags & S_DAX;
}

void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

/* A read that failed on a page shrinks the file's readahead to a quarter. */
void shrink_readahead_after_error(struct file_ra_state *ra)
{
	ra->ra_pages /= 4;
}

/*
 * Reads from *ppos into iter through the page cache, counting on from
 * written (what a direct read already returned). The bytes read, or the
 * error when none were.
 */
ssize_t do_generic_file_read(struct file *filp, loff_t *ppos, struct iov_iter *iter, ssize_t written)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &filp->f_ra;
	loff_t maxbytes = inode->i_sb->s_maxbytes;
	struct page *page;
	pgoff_t index, last_index, prev_index, end_index;
	unsigned long offset, nr, copied;
	unsigned int prev_offset;
	loff_t isize;
	int error = 0;

	if (unlikely(*ppos >= maxbytes))
		return 0;
	if (iter->count > (size_t)(maxbytes - *ppos))
		iter->count = (size_t)(maxbytes - *ppos);

	index = (pgoff_t)(*ppos >> PAGE_SHIFT);
	prev_index = (pgoff_t)(ra->prev_pos >> PAGE_SHIFT);
	prev_offset = (unsigned int)(ra->prev_pos & (PAGE_SIZE - 1));
	last_index = (pgoff_t)((*ppos + (loff_t)iter->count + PAGE_SIZE - 1) >> PAGE_SHIFT);
	offset = (unsigned long)(*ppos & ~PAGE_MASK);

	/* The kernel is preemptible: a long read yields without an explicit point. */
	for (;;) {
find_page:
		if (fatal_signal_pending(current)) {
			error = -EINTR;
			goto out;
		}
		page = page_cache_lookup_page(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
			page = page_cache_lookup_page(mapping, index);
			if (unlikely(!page))
				goto no_cached_page;
		}
		if (PageReclaim(page))
			page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
		if (!PageUptodate(page)) {
			/* A read may be in flight (readahead's): wait for it before reading ourselves. */
			error = wait_on_page_locked_killable(page);
			if (unlikely(error))
				goto readpage_error;
			if (PageUptodate(page))
				goto page_ok;

			/* The bytes wanted may be valid in a page that is only partly so. */
			if (inode->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate)
				goto page_not_up_to_date;
			if (iter->type & ITER_PIPE)
				goto page_not_up_to_date;
			if (!trylock_page(page))
				goto page_not_up_to_date;
			if (!page->mapping)
				goto page_not_up_to_date_locked;
			if (!mapping->a_ops->is_partially_uptodate(page, offset, iter->count))
				goto page_not_up_to_date_locked;
			unlock_page(page);
		}
page_ok:
		isize = READ_ONCE(inode->i_size);
		end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
		if (unlikely(!isize || index > end_index)) {
			put_page(page);
			goto out;
		}
		nr = PAGE_SIZE;
		if (index == end_index) {
			nr = (unsigned long)((isize - 1) & ~PAGE_MASK) + 1;
			if (nr <= offset) {
				put_page(page);
				goto out;
			}
		}
		nr -= offset;

		/* A reader taking one page in several pieces marks it accessed once. */
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(page);
		prev_index = index;

		copied = copy_page_to_iter(page, offset, nr, iter);
		offset += copied;
		index += offset >> PAGE_SHIFT;
		offset &= ~PAGE_MASK;
		prev_offset = (unsigned int)offset;

		put_page(page);
		written += copied;
		if (!iov_iter_count(iter))
			goto out;
		if (copied < nr) {
			error = -EFAULT;
			goto out;
		}
		continue;

page_not_up_to_date:
		error = lock_page_killable(page);
		if (unlikely(error))
			goto readpage_error;
page_not_up_to_date_locked:
		/* Truncated while we waited: look again. */
		if (!page->mapping) {
			unlock_page(page);
			put_page(page);
			continue;
		}
		if (PageUptodate(page)) {
			unlock_page(page);
			goto page_ok;
		}
readpage:
		ClearPageError(page);
		error = mapping->a_ops->readpage(filp, page);
		if (unlikely(error)) {
			if (error == AOP_TRUNCATED_PAGE) {
				put_page(page);
				error = 0;
				goto find_page;
			}
			goto readpage_error;
		}
		if (!PageUptodate(page)) {
			/* The read completes by unlocking the page. */
			error = lock_page_killable(page);
			if (unlikely(error))
				goto readpage_error;
			if (!PageUptodate(page)) {
				if (!page->mapping) {
					/* Invalidated while the read ran: look again. */
					unlock_page(page);
					put_page(page);
					goto find_page;
				}
				unlock_page(page);
				shrink_readahead_after_error(ra);
				error = -EIO;
				goto readpage_error;
			}
			unlock_page(page);
		}
		goto page_ok;

readpage_error:
		put_page(page);
		goto out;

no_cached_page:
		/*
		 * Nothing to read past the end of the file: a page read in there
		 * would only be dropped below and stay cached for nothing.
		 */
		isize = READ_ONCE(inode->i_size);
		if (unlikely(!isize || index > (pgoff_t)((isize - 1) >> PAGE_SHIFT)))
			goto out;
		/* Readahead is off or could not allocate: read this one page ourselves. */
		page = page_cache_alloc_cold(mapping);
		if (!page) {
			error = -ENOMEM;
			goto out;
		}
		error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
		if (error) {
			put_page(page);
			if (error == -EEXIST) {
				error = 0;
				goto find_page;
			}
			goto out;
		}
		goto readpage;
	}

out:
	ra->prev_pos = (loff_t)(((u64)prev_index << PAGE_SHIFT) | prev_offset);
	*ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	file_accessed(filp);
	return written ? written : error;
}

/* Waits for the read the filler started; the page, or -EIO (and the page dropped) when it failed. */
struct page *wait_for_filled_page(struct page *page)
{
	wait_on_page_locked(page);
	if (!PageUptodate(page)) {
		put_page(page);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

struct page *fill_page(struct page *page, filler_t *filler, void *data)
{
	int err = filler(data, page);

	if (err < 0) {
		put_page(page);
		return (struct page *)ERR_PTR(err);
	}
	return wait_for_filled_page(page);
}

struct page *do_read_cache_page(struct address_space *mapping, pgoff_t index, filler_t *filler, void *data,
				gfp_t gfp)
{
	struct page *page;

	for (;;) {
		page = find_get_page(mapping, index);
		if (!page) {
			page = __page_cache_alloc(gfp | __GFP_COLD);
			if (!page)
				return (struct page *)ERR_PTR(-ENOMEM);
			int err = add_to_page_cache_lru(page, mapping, index, gfp);
			if (unlikely(err)) {
				put_page(page);
				if (err == -EEXIST)
					continue;
				return (struct page *)ERR_PTR(err);
			}
			page = fill_page(page, filler, data);
			if (IS_ERR(page))
				return page;
			break;
		}
		if (PageUptodate(page))
			break;

		/* Someone may be reading it: wait, and read it ourselves only if that failed. */
		wait_on_page_locked(page);
		if (PageUptodate(page))
			break;
		lock_page(page);
		if (!page->mapping) {
			unlock_page(page);
			put_page(page);
			continue;
		}
		if (PageUptodate(page)) {
			unlock_page(page);
			break;
		}
		page = fill_page(page, filler, data);
		if (IS_ERR(page))
			return page;
		break;
	}
	mark_page_accessed(page);
	return page;
}

/* read_cache_page_gfp's filler: the mapping's own readpage, with no file. */
int readpage_filler(void *data, struct page *page)
{
	return page->mapping->a_ops->readpage(static_cast<struct file *>(data), page);
}

} // namespace

extern "C" {

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	size_t count = iov_iter_count(iter);
	ssize_t retval = 0;

	if (!count)
		return 0;

	if (iocb->ki_flags & IOCB_DIRECT) {
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = mapping->host;
		loff_t size = READ_ONCE(inode->i_size);

		/*
		 * filemap_write_and_wait_range's own test, made here: a mapping
		 * with no pages and no error marked has nothing to write, wait
		 * for or report.
		 */
		if (mapping_has_work(mapping) || mapping_error_marked(mapping))
			retval = filemap_write_and_wait_range(mapping, iocb->ki_pos,
							      iocb->ki_pos + (loff_t)count - 1);
		if (!retval) {
			struct iov_iter data = *iter;

			/* A mapping that cannot read directly refuses rather than calls nothing. */
			retval = mapping->a_ops->direct_IO ? mapping->a_ops->direct_IO(iocb, &data) : -EINVAL;
		}
		if (retval > 0) {
			iocb->ki_pos += retval;
			/* A read that ended inside the current user segment (one buffer) moves along it alone. */
			if (iov_iter_in_user_segment(iter, (size_t)retval))
				iov_iter_advance_in_segment(iter, (size_t)retval);
			else
				iov_iter_advance(iter, (size_t)retval);
		}
		/* A direct read short at the end of file is done; short before it, the rest is read buffered. */
		if (retval < 0 || !iov_iter_count(iter) || iocb->ki_pos >= size || inode_direct_access(inode)) {
			file_accessed(file);
			return retval;
		}
	}
	return do_generic_file_read(file, &iocb->ki_pos, iter, retval);
}
EXPORT_SYMBOL(generic_file_read_iter);

struct page *read_cache_page(struct address_space *mapping, pgoff_t index, filler_t *filler, void *data)
{
	return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	return do_read_cache_page(mapping, index, readpage_filler, nullptr, gfp);
}

} // extern "C"
