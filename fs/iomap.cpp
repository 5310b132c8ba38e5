/*
 * Extent-mapped file operations: writes, re-dirtying, zeroing, truncation,
 * write faults and FIEMAP run over a file one extent at a time. The file
 * system describes the extent at a position (iomap_begin), an actor works
 * on the part of the range it covers, and the file system learns how much
 * was done (iomap_end).
 */
#include <varno/fs_iomap.h>
#include <varno/buffer_head.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/writeback.h>
#include <varno/uio.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/err.h>
#include <varno/rw.h>
#include <varno/dax.h>

extern "C" {

loff_t iomap_apply(struct inode *inode, loff_t pos, loff_t length, unsigned flags, const struct iomap_ops *ops,
		   void *data, iomap_actor_t actor)
{
	struct iomap iomap = {};
	loff_t written = 0, ret;

	ret = ops->iomap_begin(inode, pos, length, flags, &iomap);
	if (ret)
		return ret;
	/*
	 * The extent must hold pos: one that ends at or before it would give
	 * the actor nothing or less than nothing to work on (a write would
	 * retry for ever, a zeroing stop early as if done).
	 */
	if (WARN_ON(iomap.offset > pos || iomap.offset + (loff_t)iomap.length <= pos))
		return -EIO;
	/* Only the part of the range this extent covers. */
	if (iomap.offset + (loff_t)iomap.length < pos + length)
		length = iomap.offset + (loff_t)iomap.length - pos;
	written = actor(inode, pos, length, data, &iomap);
	if (ops->iomap_end)
		ret = ops->iomap_end(inode, pos, length, written > 0 ? written : 0, flags, &iomap);
	return written ? written : ret;
}
EXPORT_SYMBOL_GPL(iomap_apply);

} // extern "C"

namespace {

/* Pages a failed or short write made past the end of file go again. */
void iomap_write_failed(struct inode *inode, loff_t pos, unsigned len)
{
	loff_t i_size = READ_ONCE(inode->i_size);

	if (pos + len > i_size)
		truncate_pagecache_range(inode, pos > i_size ? pos : i_size, pos + len);
}

int iomap_write_begin(struct inode *inode, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
		      struct iomap *iomap)
{
	BUG_ON(pos + len > iomap->offset + (loff_t)iomap->length);
	if (fatal_signal_pending(current))
		return -EINTR;
	struct page *page = grab_cache_page_write_begin(inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT), flags);
	if (!page)
		return -ENOMEM;
	int status = __block_write_begin_int(page, pos, len, nullptr, iomap);
	if (status) {
		unlock_page(page);
		put_page(page);
		page = nullptr;
		iomap_write_failed(inode, pos, len);
	}
	*pagep = page;
	return status;
}

int iomap_write_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct page *page)
{
	int ret = generic_write_end(nullptr, inode->i_mapping, pos, len, copied, page, nullptr);

	if (ret < (int)len)
		iomap_write_failed(inode, pos, len);
	return ret;
}

loff_t iomap_write_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	struct iov_iter *i = (struct iov_iter *)data;
	long status = 0;
	ssize_t written = 0;
	unsigned int flags = AOP_FLAG_NOFS;

	/* A copy from kernel memory cannot fail: nothing to be interrupted for. */
	if ((i->type & ~1) != ITER_IOVEC)
		flags |= AOP_FLAG_UNINTERRUPTIBLE;
	do {
		unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
		unsigned long bytes = PAGE_SIZE - offset;
		struct page *page;
		size_t copied;

		if (bytes > iov_iter_count(i))
			bytes = iov_iter_count(i);
again:
		if ((loff_t)bytes > length)
			bytes = (unsigned long)length;
		/* The source is faulted in first: the copy below takes no page faults under the page lock. */
		if (iov_iter_fault_in_readable(i, bytes)) {
			status = -EFAULT;
			break;
		}
		status = iomap_write_begin(inode, pos, (unsigned)bytes, flags, &page, iomap);
		if (status)
			break;
		copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		status = iomap_write_end(inode, pos, (unsigned)bytes, (unsigned)copied, page);
		if (status < 0)
			break;
		copied = (size_t)status;
		iov_iter_advance(i, copied);
		if (!copied) {
			/* Nothing went in: try again with what the current segment alone holds. */
			bytes = iov_iter_single_seg_count(i);
			if (bytes > PAGE_SIZE - offset)
				bytes = PAGE_SIZE - offset;
			goto again;
		}
		pos += (loff_t)copied;
		written += (ssize_t)copied;
		length -= (loff_t)copied;
		balance_dirty_pages_ratelimited(inode->i_mapping);
	} while (iov_iter_count(i) && length);
	return written ? written : status;
}

loff_t iomap_dirty_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	long status = 0;
	ssize_t written = 0;

	do {
		unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
		unsigned long bytes = PAGE_SIZE - offset;
		struct page *page, *rpage;

		if ((loff_t)bytes > length)
			bytes = (unsigned long)length;
		rpage = read_mapping_page(inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT), nullptr);
		if (IS_ERR(rpage))
			return PTR_ERR(rpage);
		if (!PageUptodate(rpage)) {
			put_page(rpage);
			return -EIO;
		}
		status = iomap_write_begin(inode, pos, (unsigned)bytes, AOP_FLAG_NOFS | AOP_FLAG_UNINTERRUPTIBLE, &page,
					   iomap);
		put_page(rpage);
		if (status)
			return status;
		WARN_ON_ONCE(!PageUptodate(page));
		status = iomap_write_end(inode, pos, (unsigned)bytes, (unsigned)bytes, page);
		if (status <= 0) {
			if (WARN_ON_ONCE(status == 0))
				return -EIO;
			return status;
		}
		pos += status;
		written += status;
		length -= status;
		balance_dirty_pages_ratelimited(inode->i_mapping);
	} while (length);
	return written;
}

loff_t iomap_zero_range_actor(struct inode *inode, loff_t pos, loff_t count, void *data, struct iomap *iomap)
{
	bool *did_zero = (bool *)data;
	loff_t written = 0;

	/* Already reads as zeroes. */
	if (iomap->type == IOMAP_HOLE || iomap->type == IOMAP_UNWRITTEN)
		return count;
	do {
		unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
		unsigned bytes = (unsigned)PAGE_SIZE - offset;
		struct page *page;

		if ((loff_t)bytes > count)
			bytes = (unsigned)count;
		int status;
		if (inode->i_flags & S_DAX) {
			/* Reads of a direct-access file bypass the cache: the zeroes go to the device. */
			sector_t sector = iomap->blkno + (sector_t)(((pos & ~(loff_t)(PAGE_SIZE - 1)) - iomap->offset) >> 9);

			status = __dax_zero_page_range(iomap->bdev, sector, offset, bytes);
		} else {
			status = iomap_write_begin(inode, pos, bytes, AOP_FLAG_NOFS | AOP_FLAG_UNINTERRUPTIBLE, &page,
						   iomap);
			if (status)
				return status;
			memset((char *)page_address(page) + offset, 0, bytes);
			mark_page_accessed(page);
			status = iomap_write_end(inode, pos, bytes, bytes, page);
		}
		if (status < 0)
			return status;
		pos += bytes;
		count -= bytes;
		written += bytes;
		if (did_zero)
			*did_zero = true;
	} while (count > 0);
	return written;
}

loff_t iomap_page_mkwrite_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	struct page *page = (struct page *)data;
	int ret = __block_write_begin_int(page, pos, (unsigned)length, nullptr, iomap);

	if (ret)
		return ret;
	block_commit_write(page, 0, (unsigned)length);
	return length;
}

/* One extent into the caller's FIEMAP array: 0, 1 when the array is full, or an error. */
int iomap_to_fiemap(struct fiemap_extent_info *fi, struct iomap *iomap, u32 flags)
{
	switch (iomap->type) {
	case IOMAP_HOLE:
		return 0;
	case IOMAP_DELALLOC:
		flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
		break;
	case IOMAP_UNWRITTEN:
		flags |= FIEMAP_EXTENT_UNWRITTEN;
		break;
	case IOMAP_MAPPED:
		break;
	}
	if (iomap->flags & IOMAP_F_MERGED)
		flags |= FIEMAP_EXTENT_MERGED;
	if (iomap->flags & IOMAP_F_SHARED)
		flags |= FIEMAP_EXTENT_SHARED;
	return fiemap_fill_next_extent(fi, (u64)iomap->offset,
				       iomap->blkno != IOMAP_NULL_BLOCK ? iomap->blkno << 9 : 0, iomap->length,
				       flags);
}

struct fiemap_ctx {
	struct fiemap_extent_info *fi;
	struct iomap prev;
};

loff_t iomap_fiemap_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	struct fiemap_ctx *ctx = (struct fiemap_ctx *)data;

	if (iomap->type == IOMAP_HOLE)
		return length;
	/* One extent is kept back so that the last can be flagged as last. */
	int ret = iomap_to_fiemap(ctx->fi, &ctx->prev, 0);
	ctx->prev = *iomap;
	switch (ret) {
	case 0:
		return length;
	case 1:
		return 0;
	default:
		return ret;
	}
}

} // namespace

extern "C" {

ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	loff_t pos = iocb->ki_pos, ret = 0, written = 0;

	while (iov_iter_count(iter)) {
		ret = iomap_apply(inode, pos, (loff_t)iov_iter_count(iter), IOMAP_WRITE, ops, iter, iomap_write_actor);
		if (ret <= 0)
			break;
		pos += ret;
		written += ret;
	}
	return written ? written : ret;
}
EXPORT_SYMBOL_GPL(iomap_file_buffered_write);

int iomap_file_dirty(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops)
{
	while (len) {
		loff_t ret = iomap_apply(inode, pos, len, IOMAP_WRITE, ops, nullptr, iomap_dirty_actor);
		if (ret <= 0)
			return (int)ret;
		pos += ret;
		len -= ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(iomap_file_dirty);

int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops)
{
	while (len > 0) {
		loff_t ret = iomap_apply(inode, pos, len, IOMAP_ZERO, ops, did_zero, iomap_zero_range_actor);
		if (ret <= 0)
			return (int)ret;
		pos += ret;
		len -= ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(iomap_zero_range);

int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops)
{
	unsigned int blocksize = 1U << inode->i_blkbits;
	unsigned int off = (unsigned int)(pos & (blocksize - 1));

	if (!off)
		return 0;
	return iomap_zero_range(inode, pos, blocksize - off, did_zero, ops);
}
EXPORT_SYMBOL_GPL(iomap_truncate_page);

int iomap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, const struct iomap_ops *ops)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	loff_t offset, size;
	loff_t length;
	int ret;

	lock_page(page);
	size = READ_ONCE(inode->i_size);
	if (page->mapping != inode->i_mapping || page_offset(page) > size) {
		ret = -EFAULT;
		goto out_unlock;
	}
	if (((loff_t)(page->index + 1) << PAGE_SHIFT) > size)
		length = size & (PAGE_SIZE - 1);
	else
		length = PAGE_SIZE;
	offset = page_offset(page);
	while (length > 0) {
		loff_t r = iomap_apply(inode, offset, length, IOMAP_WRITE, ops, page, iomap_page_mkwrite_actor);
		if (r <= 0) {
			ret = (int)r;
			goto out_unlock;
		}
		offset += r;
		length -= r;
	}
	set_page_dirty(page);
	wait_for_stable_page(page);
	return 0;
out_unlock:
	unlock_page(page);
	return ret;
}
EXPORT_SYMBOL_GPL(iomap_page_mkwrite);

int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fi, loff_t start, loff_t len,
		 const struct iomap_ops *ops)
{
	struct fiemap_ctx ctx = {};
	loff_t ret;

	ctx.fi = fi;
	ctx.prev.type = IOMAP_HOLE;
	ret = fiemap_check_flags(fi, FIEMAP_FLAG_SYNC);
	if (ret)
		return (int)ret;
	if (fi->fi_flags & FIEMAP_FLAG_SYNC) {
		ret = filemap_write_and_wait(inode->i_mapping);
		if (ret)
			return (int)ret;
	}
	while (len > 0) {
		ret = iomap_apply(inode, start, len, IOMAP_REPORT, ops, &ctx, iomap_fiemap_actor);
		/* No more extents: the file ends here. */
		if (ret == -ENOENT)
			break;
		if (ret < 0)
			return (int)ret;
		if (ret == 0)
			break;
		start += ret;
		len -= ret;
	}
	if (ctx.prev.type != IOMAP_HOLE) {
		ret = iomap_to_fiemap(fi, &ctx.prev, FIEMAP_EXTENT_LAST);
		if (ret < 0)
			return (int)ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(iomap_fiemap);

} // extern "C"
