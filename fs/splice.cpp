/*
 * Splice: data moves between files and pipes as page references through the
 * pipe's ring instead of being copied through user memory. splice() moves
 * file->pipe, pipe->file and pipe->pipe, tee() duplicates one pipe's contents
 * into another, vmsplice() puts user pages into a pipe or copies a pipe out
 * to user memory. The kernel copies file->file through a hidden per-task pipe.
 */
#include <varno/splice.h>
#include <varno/pipe_fs_i.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fcntl.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/highmem.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/compat.h>
#include <varno/stat.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/string.h>

#ifndef MSG_MORE
// pipe_to_sendpage() passes both flags to the output's sendpage routine. The guards let a
// definition from the headers win, so these values are only a fallback.
#define MSG_MORE 0x8000
#endif
#ifndef MSG_SENDPAGE_NOTLAST
#define MSG_SENDPAGE_NOTLAST 0x20000
#endif

namespace {

// Makes sure the page holds valid data before an actor uses it. A page can enter the pipe while
// its read is still running, so this may sleep on the page lock. It returns 0, -ENODATA for a
// truncated page or -EIO for a failed read; the feed loops turn -ENODATA into a quiet end.
int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	int err;

	// An up-to-date page needs no lock. Its mapping is not looked at here, so a page truncated
	// after it was read still counts as good data.
	if (PageUptodate(page))
		return 0;
	lock_page(page);
	/* Truncated while it sat in the pipe: the data is gone. */
	if (!page->mapping) {
		err = -ENODATA;
		goto error;
	}
	// The read holds the page lock until it finishes, so a page that is still not up to date at
	// this point had its read fail.
	if (!PageUptodate(page)) {
		err = -EIO;
		goto error;
	}
	unlock_page(page);
	return 0;
error:
	unlock_page(page);
	return err;
}

// Tries to pull the page out of the page cache so that the pipe's consumer can own it. On 0 the
// page is handed over still locked; on 1 it is unlocked, stays where it was and the consumer has
// to copy.
int page_cache_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	struct address_space *mapping;

	lock_page(page);
	mapping = page->mapping;
	if (mapping) {
		WARN_ON(!PageUptodate(page));
		// Writeback must end and private data such as filesystem buffers must be dropped before
		// the page can leave its mapping.
		wait_on_page_writeback(page);
		if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL))
			goto out_unlock;
		// Removal fails while somebody else still uses the page. On success the flag tells the new
		// owner that the page already sits on an LRU list.
		if (remove_mapping(mapping, page)) {
			buf->flags |= PIPE_BUF_FLAG_LRU;
			return 0;
		}
	}
out_unlock:
	unlock_page(page);
	return 1;
}

// Drops the ring's page reference. User pages use this routine too, since both steal routines may
// set the LRU flag that is cleared here.
void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Only a page given away with SPLICE_F_GIFT may be taken; the caller of vmsplice may still be
// using the others. The LRU flag is set before the generic routine decides and remains set if that
// refuses, until release clears it.
int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

} // namespace

extern "C" {

// With can_merge at 0, a later write to the pipe starts a new buffer. Appending to this one would
// change the cached contents of the file.
constinit const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};
EXPORT_SYMBOL(page_cache_pipe_buf_ops);

// Pages put in by vmsplice. There is no read to wait for, so the generic confirm is enough.
constinit const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = user_page_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations default_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};
EXPORT_SYMBOL(default_pipe_buf_ops);

// Answers 1, the steal routines' way of saying that the page cannot be taken over.
int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 1;
}

// Same as default_pipe_buf_ops except that stealing is refused, for pages whose owner must keep
// them.
constinit const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_nosteal,
	.get = generic_pipe_buf_get,
};
EXPORT_SYMBOL(nosteal_pipe_buf_ops);

// To be called after buffers were added. Readers and writers sleep on the same queue, so both
// kinds wake and test their condition again; only the SIGIO list differs between this and
// wakeup_pipe_writers().
void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	// Orders the change to the ring before the look at the queue. Without it a reader could still
	// see an empty ring and go to sleep while this side sees an empty queue, and the wakeup would
	// be lost.
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, FASYNC_POLL_IN);
}

void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	// The same ordering as for readers, here between freeing a slot and looking for a sleeping
	// writer.
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_writers, SIGIO, FASYNC_POLL_OUT);
}

// An spd_release callback for pages held by a plain reference. splice_to_pipe() calls it for the
// pages that did not get into the ring.
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
}

// Makes the descriptor's arrays large enough for one entry per ring slot. The caller provides
// arrays of PIPE_DEF_BUFFERS entries, which are replaced only for a larger pipe. After -ENOMEM
// both arrays are already freed, so splice_shrink_spd() must not be called.
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	// The ring can be resized meanwhile, so the size is read once and the same value serves the
	// limit and both allocations.
	unsigned int buffers = READ_ONCE(pipe->buffers);

	spd->nr_pages_max = buffers;
	if (buffers <= PIPE_DEF_BUFFERS)
		return 0;
	spd->pages = static_cast<struct page **>(kmalloc_array(buffers, sizeof(struct page *), GFP_KERNEL));
	spd->partial = static_cast<struct partial_page *>(
		kmalloc_array(buffers, sizeof(struct partial_page), GFP_KERNEL));
	if (spd->pages && spd->partial)
		return 0;
	kfree(spd->pages);
	kfree(spd->partial);
	return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
	// nr_pages_max is what tells allocated arrays from the caller's own, so it must not change
	// between growing and shrinking.
	if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
		return;
	kfree(spd->pages);
	kfree(spd->partial);
}

// Queues the descriptor's pages in the ring and returns the number of bytes queued. It takes no
// lock, so the caller must keep others off the ring. Each page reference ends up either in the
// ring or released, and the caller has none left to drop, even after -EPIPE or -EAGAIN.
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int spd_pages = (unsigned int)spd->nr_pages;
	unsigned int page_nr = 0;
	ssize_t ret = 0;

	if (!spd_pages)
		return 0;
	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	while (pipe->nrbufs < pipe->buffers) {
		// The ring size is a power of two, so the mask wraps the index. With 16 buffers, curbuf 14
		// and nrbufs 3, the free slot is 17 & 15 = 1.
		unsigned int newbuf = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
		struct pipe_buffer *buf = pipe->bufs + newbuf;

		buf->page = spd->pages[page_nr];
		buf->offset = spd->partial[page_nr].offset;
		buf->len = spd->partial[page_nr].len;
		buf->private_ = spd->partial[page_nr].private_;
		buf->ops = spd->ops;
		// Slots are reused; a flag left from the previous buffer, such as the gift flag, would
		// wrongly apply to this page.
		buf->flags = 0;
		pipe->nrbufs++;
		page_nr++;
		ret += buf->len;
		if (!--spd->nr_pages)
			break;
	}
	if (!ret)
		ret = -EAGAIN;
out:
	// With 5 pages and 2 free slots, page_nr is 2 here and pages 2, 3 and 4 are released.
	while (page_nr < spd_pages)
		spd->spd_release(spd, page_nr++);
	return ret;
}
EXPORT_SYMBOL_GPL(splice_to_pipe);

// Queues one buffer by copying its descriptor. The reference passes to the ring on success and is
// dropped here on failure, so the caller must not release the page in either case. Like
// splice_to_pipe(), it relies on the caller for locking.
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	ssize_t ret;

	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
	} else if (pipe->nrbufs == pipe->buffers) {
		ret = -EAGAIN;
	} else {
		unsigned int newbuf = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
		pipe->bufs[newbuf] = *buf;
		pipe->nrbufs++;
		return buf->len;
	}
	pipe_buf_release(pipe, buf);
	return ret;
}
EXPORT_SYMBOL(add_to_pipe);

// Runs the file's own read_iter against an iterator that stores into the pipe. *ppos moves only
// when something was read.
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags)
{
	struct iov_iter to;
	struct kiocb kiocb;

	iov_iter_pipe(&to, ITER_PIPE, pipe, len);
	// The slot where this read starts, kept so that an error can rewind to it.
	int idx = to.idx;
	init_sync_kiocb(&kiocb, in);
	kiocb.ki_pos = *ppos;
	ssize_t ret = in->f_op->read_iter(&kiocb, &to);
	if (ret > 0) {
		*ppos = kiocb.ki_pos;
		if (!(in->f_flags & O_NOATIME))
			touch_atime(&in->f_path);
	} else if (ret < 0) {
		/* Give back every buffer this read produced. */
		to.idx = idx;
		to.iov_offset = 0;
		// Advancing by zero moves no data but cuts the pipe off at the iterator's position, which
		// releases the buffers after it.
		iov_iter_advance(&to, 0);
		/* Callers read -EAGAIN as "nothing could go into the pipe". */
		if (ret == -EFAULT)
			ret = -EAGAIN;
	}
	return ret;
}
EXPORT_SYMBOL(generic_file_splice_read);

} // extern "C"

namespace {

/* A vectored read into kernel memory, through the file's iterator or plain read routine. */
ssize_t kernel_readv(struct file *file, const struct kvec *vec, unsigned long vlen, loff_t pos)
{
	mm_segment_t old_fs = get_fs();
	ssize_t res;

	// Raises the address limit so that the user-copy routines accept the kernel addresses in vec.
	// All branches below fall through to the restore; a return in between would leave the task
	// with the raised limit.
	set_fs(KERNEL_DS);
	if (file->f_op->read_iter) {
		struct iov_iter iter;
		size_t total = 0;
		for (unsigned long i = 0; i < vlen; i++)
			total += vec[i].iov_len;
		iov_iter_kvec(&iter, ITER_KVEC | READ, vec, vlen, total);
		res = vfs_iter_read(file, &iter, &pos);
	} else if (file->f_op->read) {
		res = 0;
		// A short read ends the loop, since filling the next segment would leave a gap in the
		// data. An error after some progress is dropped and the bytes read so far are returned.
		for (unsigned long i = 0; i < vlen; i++) {
			ssize_t n = file->f_op->read(file, (char __user *)vec[i].iov_base,
						     vec[i].iov_len, &pos);
			if (n < 0) {
				if (!res)
					res = n;
				break;
			}
			res += n;
			if ((size_t)n < vec[i].iov_len)
				break;
		}
	} else {
		res = -EINVAL;
	}
	set_fs(old_fs);
	return res;
}

// The fallback for files with no splice_read: allocates fresh pages in the ring, reads the file
// into them through kernel_readv() and trims what was not filled. The caller keeps others off the
// ring.
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags)
{
	struct kvec stack_vec[PIPE_DEF_BUFFERS];
	struct kvec *vec = stack_vec;
	struct iov_iter to;
	struct page **pages;
	size_t offset, dummy, copied = 0;
	ssize_t res;
	unsigned int nr_pages;

	if (pipe->nrbufs == pipe->buffers)
		return -EAGAIN;

	/* Keep the data at its offset in the page, as the page cache holds it. */
	offset = (size_t)(*ppos & ~PAGE_MASK);
	iov_iter_pipe(&to, ITER_PIPE, pipe, len + offset);
	// This puts new pages into the ring and also returns them in an array with a reference of its
	// own on each, which is dropped at the end.
	res = iov_iter_get_pages_alloc(&to, &pages, len + offset, &dummy);
	if (res <= 0)
		return -ENOMEM;
	nr_pages = (unsigned int)DIV_ROUND_UP((size_t)res, PAGE_SIZE);

	if (nr_pages > PIPE_DEF_BUFFERS) {
		vec = static_cast<struct kvec *>(kmalloc_array(nr_pages, sizeof(struct kvec), GFP_KERNEL));
		if (unlikely(!vec)) {
			res = -ENOMEM;
			goto out;
		}
	}

	// The first buffer was set up from the start of its page. Skipping the leading bytes keeps
	// uninitialised memory out of the reader's sight.
	pipe->bufs[to.idx].offset = (unsigned int)offset;
	pipe->bufs[to.idx].len -= (unsigned int)offset;

	for (unsigned int i = 0; i < nr_pages; i++) {
		// With 4096-byte pages, position 5000 and len 8000, offset is 904 and three pages are
		// used: 3192 bytes at offset 904, then 4096 and 712 at offset 0.
		size_t this_len = min_t(size_t, len, PAGE_SIZE - offset);
		vec[i].iov_base = static_cast<char *>(page_address(pages[i])) + offset;
		vec[i].iov_len = this_len;
		len -= this_len;
		offset = 0;
	}

	res = kernel_readv(in, vec, nr_pages, *ppos);
	if (res > 0) {
		copied = (size_t)res;
		*ppos += res;
	}
	if (vec != stack_vec)
		kfree(vec);
// Also reached when vec could not be allocated. copied is then 0, and the final advance takes all
// the new buffers out of the ring again.
out:
	for (unsigned int i = 0; i < nr_pages; i++)
		put_page(pages[i]);
	kvfree(pages);
	/* Gives back the buffers the read did not fill. */
	iov_iter_advance(&to, copied);
	return res;
}

// The actor for outputs with no splice_write: maps the page and copies it with an ordinary write.
// The write advances a local position because the feed loop moves sd->pos itself.
int write_pipe_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	loff_t tmp = sd->pos;
	char *data = static_cast<char *>(kmap(buf->page));
	ssize_t ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
	kunmap(buf->page);
	return (int)ret;
}

// The actor that hands the page itself to the output, with no copy made here.
int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	loff_t pos = sd->pos;
	int more;

	if (!likely(file->f_op->sendpage))
		return -EINVAL;
	more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
	// Another buffer is already queued and this one does not finish the request, so the output may
	// hold back for more. For example, len 4096 of total_len 10000 with 3 buffers in the ring sets
	// the flag.
	if (sd->len < sd->total_len && pipe->nrbufs > 1)
		more |= MSG_SENDPAGE_NOTLAST;
	return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

// The actor for vmsplice out of a pipe. A copy that stops short counts as -EFAULT, and the feed
// loop then leaves the buffer unconsumed.
int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len,
				     static_cast<struct iov_iter *>(sd->u.data));
	return n == sd->len ? (int)n : -EFAULT;
}

// Sends the wakeup owed for freed slots before this task sleeps. Otherwise a writer waiting for
// room and this reader waiting for data would both sleep on.
void wakeup_pipe_writers_if(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	if (sd->need_wakeup) {
		wakeup_pipe_writers(pipe);
		sd->need_wakeup = false;
	}
}

/* Feed the buffers to the actor; 1 while more is wanted, else 0 or an error. */
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	int ret;

	while (pipe->nrbufs) {
		struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;

		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = (unsigned int)sd->total_len;

		// Must come before the actor, as the page's read may still be running or may have failed.
		ret = pipe_buf_confirm(pipe, buf);
		if (unlikely(ret)) {
			if (ret == -ENODATA)
				ret = 0;
			return ret;
		}
		ret = actor(pipe, buf, sd);
		if (ret <= 0)
			return ret;

		// The actor may take less than offered. If it takes 1000 of a 4096-byte buffer, the buffer
		// stays at the head with its offset 1000 higher and 3096 bytes left, and is offered again.
		buf->offset += (unsigned int)ret;
		buf->len -= (unsigned int)ret;
		sd->num_spliced += (size_t)ret;
		sd->len -= (unsigned int)ret;
		sd->pos += ret;
		sd->total_len -= (size_t)ret;

		if (!buf->len) {
			pipe_buf_release(pipe, buf);
			pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
			pipe->nrbufs--;
			// The hidden per-task pipe has no files, so nobody can be waiting on it and no wakeup
			// is owed.
			if (pipe->files)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

/* Wait for data: 1 when there is some, 0 at its end, or an error. */
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	// Checked even when data is ready; otherwise a steady writer could keep a long transfer going
	// in spite of a signal.
	if (signal_pending(current))
		return -ERESTARTSYS;
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		// Something was moved and no writer is blocked waiting for room, so return that much
		// rather than sleep for an unknown time.
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		wakeup_pipe_writers_if(pipe, sd);
		pipe_wait(pipe);
	}
	return 1;
}

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				  size_t len, unsigned int flags)
{
	ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

} // namespace

extern "C" {

// Alternates waiting and feeding until the request is met, data ends or an error occurs. The
// caller holds the pipe lock, which pipe_wait() gives up while sleeping. An error after some
// progress is not reported; the byte count is returned instead.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	int ret;

	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}
EXPORT_SYMBOL(__splice_from_pipe);

// Runs __splice_from_pipe() under the pipe lock. *ppos is only read, so advancing it is left to
// the caller, as default_file_splice_write() does.
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};

	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

// Gathers the ready buffers into one vectored write instead of writing them one by one, then
// removes from the ring as much as the output accepted.
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags)
{
	struct splice_desc sd = {};
	unsigned int nbufs = pipe->buffers;
	ssize_t ret;

	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;

	struct bio_vec *array =
		static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
	if (unlikely(!array))
		return -ENOMEM;

	pipe_lock(pipe);
	while (sd.total_len) {
		struct iov_iter from;
		size_t left;
		unsigned int n, idx;

		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;

		// The ring may have grown since nbufs was read, for one because waiting gives up the pipe
		// lock. The array needs an entry for each slot.
		if (unlikely(nbufs < pipe->buffers)) {
			kfree(array);
			nbufs = pipe->buffers;
			array = static_cast<struct bio_vec *>(
				kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}

		/* Gather the ready buffers in ring order, up to what is wanted. */
		left = sd.total_len;
		// idx runs past the end of the ring and is masked at each use. Nothing is consumed yet, as
		// the write may accept less than is gathered.
		for (n = 0, idx = pipe->curbuf; left && n < pipe->nrbufs; n++, idx++) {
			struct pipe_buffer *buf = pipe->bufs + (idx & (pipe->buffers - 1));
			size_t this_len = buf->len;

			if (this_len > left)
				this_len = left;

			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n].bv_page = buf->page;
			array[n].bv_len = (unsigned int)this_len;
			array[n].bv_offset = buf->offset;
			left -= this_len;
		}

		iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos);
		if (ret <= 0)
			break;

		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;

		/* Consume whole buffers; shorten the last partly written one. */
		while (ret) {
			// If 5000 bytes were written from two 4096-byte buffers, the first is released and the
			// second moves its offset by 904 and keeps 3192 bytes.
			struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
			if ((size_t)ret >= buf->len) {
				ret -= buf->len;
				buf->len = 0;
				pipe_buf_release(pipe, buf);
				pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
				pipe->nrbufs--;
				if (pipe->files)
					sd.need_wakeup = true;
			} else {
				buf->offset += (unsigned int)ret;
				buf->len -= (unsigned int)ret;
				ret = 0;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);

	// Progress outranks a later error, which the caller meets on its next call if it persists.
	if (sd.num_spliced)
		ret = (ssize_t)sd.num_spliced;
	return ret;
}
EXPORT_SYMBOL(iter_file_splice_write);

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}
EXPORT_SYMBOL(generic_splice_sendpage);

// The position is passed by value, so the caller must advance its own.
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
	return __kernel_write(file, buf, count, &pos);
}
EXPORT_SYMBOL(kernel_write);

long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
		    unsigned int flags)
{
	if (out->f_op->splice_write)
		return out->f_op->splice_write(pipe, out, ppos, len, flags);
	return default_file_splice_write(pipe, out, ppos, len, flags);
}
EXPORT_SYMBOL(do_splice_from);

// Fills the pipe from a file after checking its mode and the range. Locking the pipe is up to the
// caller. The length may be capped, so fewer bytes than asked for is a normal result.
long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		  unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ)))
		return -EBADF;
	int ret = rw_verify_area(READ, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	if (unlikely(len > MAX_RW_COUNT))
		len = MAX_RW_COUNT;
	if (in->f_op->splice_read)
		return in->f_op->splice_read(in, ppos, pipe, len, flags);
	return default_file_splice_read(in, ppos, pipe, len, flags);
}
EXPORT_SYMBOL(do_splice_to);

// Repeats two steps: fill the hidden pipe from the input, then let the actor drain it. The pipe
// has to be empty between calls, because the task keeps it for its next transfer. Returns the
// bytes moved, or the last result if none were.
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
	struct pipe_inode_info *pipe;
	long ret, bytes;
	umode_t i_mode = file_inode(in)->i_mode;
	size_t len;
	unsigned int flags, more;

	// Data the output does not take is thrown away with the hidden pipe's buffers, so the input
	// must be something that can be read again from the same position.
	if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
		return -EINVAL;

	pipe = current->splice_pipe;
	if (unlikely(!pipe)) {
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		/* Never attached to a file, so never locked; it counts as read. */
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}

	ret = 0;
	bytes = 0;
	len = sd->total_len;
	flags = sd->flags;
	/* The output side never fails for want of room. */
	sd->flags &= ~SPLICE_F_NONBLOCK;
	// Remembers whether the caller itself asked for SPLICE_F_MORE, as the loop sets and clears the
	// flag for each chunk.
	more = sd->flags & SPLICE_F_MORE;

	while (len) {
		size_t read_len;
		loff_t pos = sd->pos, prev_pos = pos;

		// Only the local pos advances here; sd->pos follows once the output has taken the data.
		ret = do_splice_to(in, &pos, pipe, len, flags);
		if (unlikely(ret <= 0))
			goto out_release;

		read_len = (size_t)ret;
		// Limits the actor to what is in the pipe. The hidden pipe has no writer, so asking for
		// more would gain nothing.
		sd->total_len = read_len;
		/* A short read means more calls follow: tell the output so. */
		if (read_len < len)
			sd->flags |= SPLICE_F_MORE;
		else if (!more)
			sd->flags &= ~SPLICE_F_MORE;

		ret = actor(pipe, sd);
		if (unlikely(ret <= 0)) {
			sd->pos = prev_pos;
			goto out_release;
		}
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		if ((size_t)ret < read_len) {
			// If 65536 bytes were read and 40000 accepted, the position becomes prev_pos + 40000,
			// so the caller resumes at the first byte not sent.
			sd->pos = prev_pos + ret;
			goto out_release;
		}
	}

done:
	pipe->nrbufs = pipe->curbuf = 0;
	if (!(in->f_flags & O_NOATIME))
		touch_atime(&in->f_path);
	return bytes;

out_release:
	/* Whatever the output did not take goes back. */
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		// A slot in use has its ops set, so every slot can be tested without following curbuf and
		// nrbufs.
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (!bytes)
		bytes = ret;
	goto done;
}
EXPORT_SYMBOL(splice_direct_to_actor);

} // extern "C"

namespace {

// The actor for file to file: drains the hidden pipe into the output, which advances the caller's
// output position through sd->opos.
int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	return (int)do_splice_from(pipe, file, sd->opos, sd->total_len, sd->flags);
}

} // namespace

extern "C" long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos,
				 size_t len, unsigned int flags)
{
	struct splice_desc sd = {};

	sd.len = 0;
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	sd.opos = opos;

	if (unlikely(!(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	// An append-only output would write at its end and not at the position given.
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	long ret = rw_verify_area(WRITE, out, opos, len);
	if (unlikely(ret < 0))
		return ret;

	ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}
EXPORT_SYMBOL(do_splice_direct);

namespace {

// Waits until the pipe has a free slot. The caller holds the pipe lock; pipe_wait() releases it
// while sleeping, so every condition is tested afresh after each wakeup.
int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
	for (;;) {
		if (unlikely(!pipe->readers)) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (pipe->nrbufs != pipe->buffers)
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		// The count lets the reading side know that a writer is blocked: splice_from_pipe_next()
		// and ipipe_prep() test it before they decide to give up.
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
}

/* Wait for data in ipipe; 0 when there is some or no writer is left. */
int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	// The answer is only a hint, since no lock is held on return. The callers look at the ring
	// again once they hold both locks.
	int ret;

	/* Buffers already there: no need to lock. */
	if (pipe->nrbufs)
		return 0;

	ret = 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		// Even a non-blocking caller waits while a writer is blocked on this pipe, as that writer
		// is about to supply data.
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

/* Wait for room in opipe. */
int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	// Like ipipe_prep(), this gives a hint that may be out of date by the time both pipes are
	// locked.
	int ret;

	if (pipe->nrbufs < pipe->buffers)
		return 0;

	ret = 0;
	pipe_lock(pipe);
	while (pipe->nrbufs >= pipe->buffers) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

// Moves buffers from one ring to the other without touching the data. Both pipes stay locked
// during the move, but waiting is done on one pipe at a time, because pipe_wait() gives up only
// the lock of the pipe it waits on.
long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
			 unsigned int flags)
{
	struct pipe_buffer *ibuf, *obuf;
	long ret = 0;
	int nbuf;
	bool input_wakeup = false;

retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;

	// Takes the two locks in a fixed order, so that two tasks splicing in opposite directions
	// cannot deadlock.
	pipe_double_lock(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (!ipipe->nrbufs && !ipipe->writers)
			break;
		if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
			/* Something moved already: return it rather than wait. */
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// The state changed between the waits and the locking. Both locks go before waiting
			// again, or the tasks that could change it would be shut out.
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}

		ibuf = ipipe->bufs + ipipe->curbuf;
		nbuf = (int)((opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1));
		obuf = opipe->bufs + nbuf;

		if (len >= ibuf->len) {
			/* The whole buffer moves, page reference and all. */
			*obuf = *ibuf;
			// The reference now belongs to the output slot. Clearing ops marks this one empty, so
			// the page is not released twice.
			ibuf->ops = nullptr;
			opipe->nrbufs++;
			ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
			ipipe->nrbufs--;
			input_wakeup = true;
		} else {
			/* Part of it: both pipes share the page. */
			pipe_buf_get(ipipe, ibuf);
			*obuf = *ibuf;
			/* A shared page is nobody's gift, and the copy is never appended to. */
			obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
			pipe_buf_mark_unmergeable(obuf);
			// With len 1000 and a 4096-byte buffer, the output gets 1000 bytes while the input
			// keeps 3096, starting 1000 bytes later. No input slot was freed, so no writer is
			// woken.
			obuf->len = (unsigned int)len;
			opipe->nrbufs++;
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
		}
		ret += obuf->len;
		len -= obuf->len;
	} while (len);

	pipe_unlock(ipipe);
	pipe_unlock(opipe);

	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

// Does the work of tee(): like splice_pipe_to_pipe(), but the input ring is left as it was and i
// walks along it. It does not sleep for data or room; the caller does that first.
long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
	       unsigned int flags)
{
	struct pipe_buffer *ibuf, *obuf;
	long ret = 0;
	unsigned int i = 0;
	int nbuf;

	pipe_double_lock(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		/* Nothing more to link, or no room for it. */
		if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
			break;

		ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
		nbuf = (int)((opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1));

		pipe_buf_get(ipipe, ibuf);
		obuf = opipe->bufs + nbuf;
		*obuf = *ibuf;
		/* The copy shares the page: not a gift, and never appended to. */
		obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
		pipe_buf_mark_unmergeable(obuf);
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		opipe->nrbufs++;
		ret += obuf->len;
		len -= obuf->len;
		i++;
	} while (len);

	/* Nothing now, and a writer is on its way: tell a non-blocking caller to come back. */
	if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
		ret = -EAGAIN;

	pipe_unlock(ipipe);
	pipe_unlock(opipe);

	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

// Picks the transfer by which ends are pipes; at least one must be. A pipe has no position, so an
// offset given for it is -ESPIPE. For the other end the offset comes from the user pointer or,
// without one, from the file, and is written back to the same place.
long do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out,
	       size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);
	loff_t offset;
	long ret;

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (!(in->f_mode & FMODE_READ))
			return -EBADF;
		if (!(out->f_mode & FMODE_WRITE))
			return -EBADF;
		/* Splicing to ourselves would go round for ever. */
		if (ipipe == opipe)
			return -EINVAL;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}

	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		if (off_out) {
			if (!(out->f_mode & FM_PWRITE))
				return -EINVAL;
			if (copy_from_user(&offset, off_out, sizeof(loff_t)))
				return -EFAULT;
		} else {
			offset = out->f_pos;
		}
		if (unlikely(!(out->f_mode & FMODE_WRITE)))
			return -EBADF;
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		ret = rw_verify_area(WRITE, out, &offset, len);
		if (unlikely(ret < 0))
			return ret;

		// Writes to a regular file must hold off a filesystem freeze for the whole transfer, and
		// the two calls have to pair up on the same superblock.
		bool regular = S_ISREG(file_inode(out)->i_mode);
		if (regular)
			sb_start_write(file_inode(out)->i_sb);
		ret = do_splice_from(ipipe, out, &offset, len, flags);
		if (regular)
			sb_end_write(file_inode(out)->i_sb);

		if (!off_out)
			out->f_pos = offset;
		else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
			ret = -EFAULT;
		return ret;
	}

	if (opipe) {
		if (off_out)
			return -ESPIPE;
		if (off_in) {
			if (!(in->f_mode & FM_PREAD))
				return -EINVAL;
			if (copy_from_user(&offset, off_in, sizeof(loff_t)))
				return -EFAULT;
		} else {
			offset = in->f_pos;
		}

		// The lock is held across do_splice_to() as well, so the room found by wait_for_space() is
		// still there when the ring is filled.
		pipe_lock(opipe);
		ret = wait_for_space(opipe, flags);
		if (!ret)
			ret = do_splice_to(in, &offset, opipe, len, flags);
		pipe_unlock(opipe);
		if (ret > 0)
			wakeup_pipe_readers(opipe);
		if (!off_in)
			in->f_pos = offset;
		else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
			ret = -EFAULT;
		return ret;
	}

	return -EINVAL;
}

/* Put up to 16 pages of user memory at a time into the pipe. */
ssize_t iter_to_pipe(struct iov_iter *from, struct pipe_inode_info *pipe, unsigned int flags)
{
	// One descriptor serves as a template: add_to_pipe() copies it into the ring, so only page,
	// offset and len change for each page.
	struct pipe_buffer buf = {};
	buf.ops = &user_page_pipe_buf_ops;
	buf.flags = flags;
	ssize_t total = 0, ret = 0;
	bool failed = false;

	while (iov_iter_count(from) && !failed) {
		struct page *pages[16];
		size_t start;
		// Takes a reference on each page returned. The loop below must pass on or drop every one,
		// even after a failure.
		ssize_t copied = iov_iter_get_pages(from, pages, ~0UL, 16, &start);
		if (copied <= 0) {
			ret = copied;
			break;
		}
		int n = 0;
		for (; copied; n++, start = 0) {
			// Only the first page can start in the middle. With 4096-byte pages, start 100 and
			// 5000 bytes give 3996 and then 1004.
			size_t size = min_t(size_t, (size_t)copied, PAGE_SIZE - start);
			if (!failed) {
				buf.page = pages[n];
				buf.offset = (unsigned int)start;
				buf.len = (unsigned int)size;
				ret = add_to_pipe(pipe, &buf);
				if (unlikely(ret < 0)) {
					failed = true;
				} else {
					// Advanced only for pages that were queued, so the iterator stays in step with
					// total.
					iov_iter_advance(from, (size_t)ret);
					total += ret;
				}
			} else {
				// The page that failed was already released by add_to_pipe(); only the ones after
				// it are dropped here.
				put_page(pages[n]);
			}
			copied -= (ssize_t)size;
		}
	}
	return total ? total : ret;
}

long vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	unsigned int buf_flag = 0;
	long ret = 0;

	if (flags & SPLICE_F_GIFT)
		buf_flag = PIPE_BUF_FLAG_GIFT;
	if (!pipe)
		return -EBADF;

	pipe_lock(pipe);
	ret = wait_for_space(pipe, flags);
	if (!ret)
		ret = iter_to_pipe(iter, pipe, buf_flag);
	pipe_unlock(pipe);
	if (ret > 0)
		wakeup_pipe_readers(pipe);
	return ret;
}

long vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	struct splice_desc sd = {};
	long ret;

	if (!pipe)
		return -EBADF;
	sd.total_len = iov_iter_count(iter);
	// An empty request returns at once instead of waiting for data in the pipe.
	if (!sd.total_len)
		return 0;
	sd.len = 0;
	sd.flags = flags;
	sd.u.data = iter;
	sd.pos = 0;

	pipe_lock(pipe);
	ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
	pipe_unlock(pipe);
	return ret;
}

long do_vmsplice(struct file *f, struct iov_iter *iter, unsigned int flags)
{
	// Must test the modes in the same order as vmsplice_type(), which sets the direction the
	// segments are imported for. A descriptor open both ways counts as writing in both places.
	if (f->f_mode & FMODE_WRITE)
		return vmsplice_to_pipe(f, iter, flags);
	return vmsplice_to_user(f, iter, flags);
}

/* Which way vmsplice goes on this file: WRITE into the pipe, READ out of it, or -EBADF. */
int vmsplice_type(struct fd f, int *type)
{
	if (!f.file)
		return -EBADF;
	if (f.file->f_mode & FMODE_WRITE)
		*type = WRITE;
	else if (f.file->f_mode & FMODE_READ)
		*type = READ;
	else
		return -EBADF;
	if (!get_pipe_info(f.file))
		return -EBADF;
	return 0;
}

} // namespace

SYSCALL_DEFINE6(splice, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out,
		size_t, len, unsigned int, flags)
{
	long error;

	if (unlikely(!len))
		return 0;

	// The result for each check below that fails; do_splice() replaces it once both descriptors
	// have passed.
	error = -EBADF;
	struct fd in = fdget((unsigned int)fd_in);
	if (in.file) {
		if (in.file->f_mode & FMODE_READ) {
			struct fd out = fdget((unsigned int)fd_out);
			if (out.file) {
				if (out.file->f_mode & FMODE_WRITE)
					error = do_splice(in.file, off_in, out.file, off_out, len, flags);
				fdput(out);
			}
		}
		fdput(in);
	}
	return error;
}

SYSCALL_DEFINE4(tee, int, fdin, int, fdout, size_t, len, unsigned int, flags)
{
	long error;

	if (unlikely(!len))
		return 0;

	error = -EBADF;
	struct fd in = fdget((unsigned int)fdin);
	if (in.file) {
		if (in.file->f_mode & FMODE_READ) {
			struct fd out = fdget((unsigned int)fdout);
			if (out.file) {
				if (out.file->f_mode & FMODE_WRITE) {
					struct pipe_inode_info *ipipe = get_pipe_info(in.file);
					struct pipe_inode_info *opipe = get_pipe_info(out.file);
					error = -EINVAL;
					/* Both must be pipes, and never the same one. */
					if (ipipe && opipe && ipipe != opipe) {
						// The waits lock one pipe at a time. Either ring can change before
						// link_pipe() locks both, so that function checks again and may link
						// nothing.
						error = ipipe_prep(ipipe, flags);
						if (!error) {
							error = opipe_prep(opipe, flags);
							if (!error)
								error = link_pipe(ipipe, opipe, len, flags);
						}
					}
				}
				fdput(out);
			}
		}
		fdput(in);
	}
	return error;
}

/*
 * Both entry points check the segment count, take the descriptor, gather the
 * caller's segments with import(type, &iov, &iter) and splice them.
 */
template <typename Import>
static long vmsplice_segments(int fd, unsigned long nr_segs, unsigned int flags, Import import)
{
	// Short segment lists fit in this array and need no allocation; import may point iov at a
	// larger one.
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	int type;
	long error;

	if (unlikely(nr_segs > UIO_MAXIOV))
		return -EINVAL;
	if (unlikely(!nr_segs))
		return 0;

	struct fd f = fdget((unsigned int)fd);
	error = vmsplice_type(f, &type);
	if (error)
		goto out;
	error = import(type, &iov, &iter);
	if (error >= 0) {
		error = do_vmsplice(f.file, &iter, flags);
		// A successful import leaves iov null if the stack array was enough, and kfree() ignores
		// null. A failed import has cleaned up after itself, hence no kfree() on that path.
		kfree(iov);
	}
out:
	// vmsplice_type() also fails when the descriptor has no file, and then there is nothing to put
	// back.
	if (f.file)
		fdput(f);
	return error;
}

SYSCALL_DEFINE4(vmsplice, int, fd, const struct iovec __user *, uiov, unsigned long, nr_segs,
		unsigned int, flags)
{
	return vmsplice_segments(fd, nr_segs, flags,
				 [uiov, nr_segs](int type, struct iovec **iov, struct iov_iter *iter) -> long {
					 return import_iovec(type, uiov, (unsigned int)nr_segs,
							     UIO_FASTIOV, iov, iter);
				 });
}

// Differs from the native call only in the import, which widens the 32-bit segment records.
COMPAT_SYSCALL_DEFINE4(vmsplice, int, fd, const struct compat_iovec __user *, iov32, unsigned int,
		       nr_segs, unsigned int, flags)
{
	return vmsplice_segments(fd, nr_segs, flags,
				 [iov32, nr_segs](int type, struct iovec **iov, struct iov_iter *iter) -> long {
					 return compat_import_iovec(type, iov32, nr_segs, UIO_FASTIOV,
								    iov, iter);
				 });
}
