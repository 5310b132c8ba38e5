/*
 * Direct I/O for block-based files: the caller's memory pages are pinned and
 * carried to and from the disk in bios, without the page cache.
 *
 * The file system's block mapper names the disk blocks of the file range; a
 * request need only be aligned to the device's logical block (the "I/O
 * block"), which may be smaller than the file system's block. Holes read as
 * zeroes; a write that meets a hole stops there and the caller writes the
 * rest through the page cache; the parts of a newly allocated file-system
 * block a write does not cover are zeroed on disk.
 *
 * A synchronous request waits for its bios here, reaping their completions;
 * an asynchronous one returns -EIOCBQUEUED and is finished by whoever drops
 * its last reference: the last bio completion, or the file system's "dio"
 * work queue when the completion must be able to sleep.
 */
#include <varno/fs.h>
#include <varno/dax.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/bio.h>
#include <varno/bio_pages.h>
#include <varno/blkdev.h>
#include <varno/blk_plug.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/buffer_head.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sched.h>
#include <varno/wait_bit.h>
#include <varno/workqueue.h>
#include <varno/task_io_accounting_ops.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>

namespace {

/* Memory pages pinned at a time. */
constexpr unsigned int DIO_PAGES = 64;

/* The submission state, on the submitter's stack. */
struct dio_submit {
	struct bio *bio;		/* the bio being built */
	unsigned int blkbits;		/* log2 of the I/O block size */
	unsigned int blkfactor;		/* file-system block bits minus blkbits */
	unsigned int start_zero_done;	/* the head of a new block was zeroed (or needed not be) */
	int pages_in_io;		/* memory pages still to go: sizes the bios */
	sector_t block_in_file;		/* current position, in I/O blocks */
	unsigned int blocks_available;	/* mapped I/O blocks not used yet */
	int reap_counter;		/* bios submitted since the last reap */
	sector_t final_block_in_request;/* I/O block just past the request */
	int boundary;			/* the mapping ends on a boundary: submit after it */
	get_block_t *get_block;
	dio_submit_t *submit_io;
	loff_t logical_offset_in_bio;	/* file offset of the bio's first byte */
	sector_t final_block_in_bio;	/* device I/O block following the bio's last */
	sector_t next_block_for_io;	/* device I/O block of the next chunk */

	/* The page section not yet added to a bio. */
	struct page *cur_page;
	unsigned int cur_page_offset;
	unsigned int cur_page_len;
	sector_t cur_page_block;
	loff_t cur_page_fs_offset;

	struct iov_iter *iter;
	unsigned int head, tail;	/* pages[head..tail) are still to use */
	size_t from, to;		/* byte range in the first and the last of them */
};

/* One request, from submission to completion. */
struct dio {
	int flags;
	int op, op_flags;
	blk_qc_t bio_cookie;		/* of the last submitted bio, for polling */
	struct block_device *bio_bdev;	/* device of the last submitted bio */
	struct inode *inode;
	loff_t i_size;			/* the file size when the request began */
	dio_iodone_t *end_io;
	void *private_;			/* the mapper's b_private, for end_io */

	spinlock_t bio_lock;		/* guards refcount, bio_list and waiter */
	int page_errors;		/* first error pinning memory pages */
	int is_async;
	bool defer_completion;		/* complete in the file system's work queue */
	bool defer_for_cache;		/* ... only when the file's cache holds pages by then */
	bool should_dirty;		/* reading into user memory: dirty the pages */
	int io_error;			/* -EIO once a bio failed */
	unsigned long refcount;		/* the submitter's, plus one per bio in flight */
	struct bio *bio_list;		/* completed bios to reap, through bi_private */
	struct task_struct *waiter;
	struct kiocb *iocb;
	ssize_t result;			/* bytes submitted */

	/* Not cleared at allocation: filled before use. */
	union {
		struct page *pages[DIO_PAGES];
		struct work_struct complete_work;
	};
} __attribute__((aligned(64)));

struct kmem_cache *dio_cache;

/*
 * The zeroes written over blocks that get no data. The kernel image's zero
 * page carries no reference count of its own, so the bios, which take and
 * drop references on their pages, get this allocated one.
 */
struct page *dio_zero_page;

struct page *zero_page() { return dio_zero_page; }

void inode_dio_begin(struct inode *inode) { atomic_inc(&inode->i_dio_count); }

void inode_dio_end(struct inode *inode)
{
	if (atomic_dec_and_test(&inode->i_dio_count))
		wake_up_bit(&inode->i_state, __I_DIO_WAKEUP);
}

bool inode_is_sync(const struct inode *inode)
{
	return (inode->i_sb && (inode->i_sb->s_flags & SB_SYNCHRONOUS)) || (inode->i_flags & IFL_SYNC);
}

unsigned int dio_pages_present(const struct dio_submit *sdio) { return sdio->tail - sdio->head; }

/* get_page's body in line: a reference on the page's head, taken twice for every section sent. */
__always_inline void dio_page_get(struct page *page) { page_ref_inc(compound_head(page)); }

/*
 * iov_iter_get_pages() for an iterator whose bytes all lie in its current
 * user segment (a request of one buffer): the pages under that one range,
 * up to a batch, pinned without the general walk; the same result.
 */
__always_inline ssize_t dio_get_user_segment_pages(struct iov_iter *iter, struct page **pages, size_t *start)
{
	const unsigned long addr = (unsigned long)iter->iov->iov_base + iter->iov_offset;
	size_t len = iter->count + (*start = addr & ~PAGE_MASK);

	if (len > (size_t)DIO_PAGES * PAGE_SIZE)
		len = (size_t)DIO_PAGES * PAGE_SIZE;
	const unsigned long n = DIV_ROUND_UP(len, PAGE_SIZE);
	const int res = get_user_pages_fast(addr & PAGE_MASK, (int)n, !(iter->type & WRITE), pages);

	if (res < 0)
		return res;
	return ((unsigned long)res == n ? len : (size_t)res * PAGE_SIZE) - *start;
}

/* Pins the next batch of memory pages; map_bh is the current mapping. */
int dio_refill_pages(struct dio *dio, struct dio_submit *sdio, const struct buffer_head *map_bh)
{
	struct iov_iter *iter = sdio->iter;
	const bool one_segment = iov_iter_in_user_segment(iter, iter->count);
	ssize_t ret = one_segment ? dio_get_user_segment_pages(iter, dio->pages, &sdio->from)
				  : iov_iter_get_pages(iter, dio->pages, (size_t)-1 >> 1, DIO_PAGES, &sdio->from);

	if (ret < 0 && sdio->blocks_available && dio->op == REQ_OP_WRITE && buffer_new(map_bh)) {
		/*
		 * Blocks were just allocated that now get no data: write zeroes
		 * into them rather than leave stale disk contents, and report
		 * the pinning error. Blocks that held data already keep it: the
		 * transfer stops at them with the bytes done.
		 */
		if (!dio->page_errors)
			dio->page_errors = (int)ret;
		get_page(zero_page());
		dio->pages[0] = zero_page();
		sdio->head = 0;
		sdio->tail = 1;
		sdio->from = 0;
		sdio->to = PAGE_SIZE;
		return 0;
	}
	if (ret < 0)
		return (int)ret;
	if (ret == 0)
		return -EFAULT;	/* the iterator ran dry before the request did */
	if (one_segment)
		iov_iter_advance_in_segment(iter, (size_t)ret);
	else
		iov_iter_advance(iter, (size_t)ret);
	ret += (ssize_t)sdio->from;
	sdio->head = 0;
	sdio->tail = (unsigned int)((ret + PAGE_SIZE - 1) / PAGE_SIZE);
	sdio->to = (((size_t)ret - 1) & (PAGE_SIZE - 1)) + 1;
	return 0;
}

struct page *dio_get_page(struct dio *dio, struct dio_submit *sdio, const struct buffer_head *map_bh)
{
	if (!dio_pages_present(sdio)) {
		int ret = dio_refill_pages(dio, sdio, map_bh);

		if (ret)
			return (struct page *)ERR_PTR(ret);
		BUG_ON(!dio_pages_present(sdio));
	}
	return dio->pages[sdio->head];
}

/* Releases the pinned pages not used. */
void dio_cleanup(struct dio *dio, struct dio_submit *sdio)
{
	while (sdio->head < sdio->tail)
		put_page(dio->pages[sdio->head++]);
}

int dio_set_defer_completion(struct dio *dio)
{
	struct super_block *sb = dio->inode->i_sb;

	dio->defer_for_cache = false;
	if (dio->defer_completion)
		return 0;
	dio->defer_completion = true;
	if (!sb->s_dio_done_wq)
		return sb_init_dio_done_wq(sb);
	return 0;
}

/*
 * Finishes the request: its result, the file system's hook and, if
 * asynchronous, the caller's completion. In line in the last bio's
 * completion of an asynchronous request and in the submitter's end of a
 * synchronous one; dio_complete() for the deferred completion.
 */
__always_inline ssize_t __dio_complete(struct dio *dio, ssize_t ret, bool is_async)
{
	loff_t offset = dio->iocb->ki_pos;
	ssize_t transferred = 0;

	if (ret == -EIOCBQUEUED)
		ret = 0;
	if (dio->result) {
		transferred = dio->result;
		/* A read past the end of file gives only the bytes below it. */
		if (dio->op == REQ_OP_READ && offset + transferred > dio->i_size)
			transferred = (ssize_t)(dio->i_size - offset);
		/* A fault after some bytes went is a short transfer, not a failure. */
		if (ret == -EFAULT && transferred)
			ret = 0;
	}
	if (ret == 0)
		ret = dio->page_errors;
	if (ret == 0)
		ret = dio->io_error;
	if (ret == 0)
		ret = transferred;

	if (dio->end_io) {
		int err = dio->end_io(dio->iocb, offset, ret, dio->private_);

		if (err)
			ret = err;
	}
	if (!(dio->flags & DIO_SKIP_DIO_COUNT))
		inode_dio_end(dio->inode);
	if (is_async) {
		dio->iocb->ki_pos += transferred;
		if (dio->op == REQ_OP_WRITE && ret > 0)
			ret = generic_write_sync(dio->iocb, ret);
		dio->iocb->ki_complete(dio->iocb, ret, 0);
	}
	kmem_cache_free(dio_cache, dio);
	return ret;
}

noinline ssize_t dio_complete(struct dio *dio, ssize_t ret, bool is_async)
{
	return __dio_complete(dio, ret, is_async);
}

void dio_aio_complete_work(struct work_struct *work)
{
	struct dio *dio = container_of(work, struct dio, complete_work);
	struct address_space *mapping = dio->inode->i_mapping;

	/*
	 * A buffered read of the range while the write was in flight may have
	 * cached the old disk contents: drop them, so reads find the new data.
	 */
	if (dio->op == REQ_OP_WRITE && mapping->nrpages) {
		const loff_t pos = dio->iocb->ki_pos;

		invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT),
					      (pgoff_t)((pos + dio->result - 1) >> PAGE_SHIFT));
	}
	dio_complete(dio, 0, true);
}

/* Records a bio's error and releases its pages (dirtying those a read of user memory filled). */
__always_inline int dio_bio_complete(struct dio *dio, struct bio *bio)
{
	int err = bio->bi_error;

	if (err)
		dio->io_error = -EIO;
	if (dio->is_async && dio->op == REQ_OP_READ && dio->should_dirty) {
		bio_check_pages_dirty(bio);	/* releases the pages and the bio */
		return err;
	}
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;

		if (dio->op == REQ_OP_READ && !PageCompound(page) && dio->should_dirty)
			set_page_dirty_lock(page);
		put_page(page);
	}
	bio_put(bio);
	return err;
}

/*
 * A synchronous request's bio ended: queue it for the submitter to reap.
 * The lock's uncontended turns in line, as in the asynchronous completion.
 */
void dio_bio_end_io(struct bio *bio)
{
	struct dio *dio = static_cast<struct dio *>(bio->bi_private);

	const bool pinned = rt_spin_lock_maybe_pinned_inline(&dio->bio_lock);
	bio->bi_private = dio->bio_list;
	dio->bio_list = bio;
	if (--dio->refcount == 1 && dio->waiter)
		wake_up_process(dio->waiter);
	rt_spin_unlock_maybe_pinned_inline(&dio->bio_lock, pinned);
}

/* An asynchronous request's bio ended: the last one finishes the request. */
void dio_bio_end_aio(struct bio *bio)
{
	struct dio *dio = static_cast<struct dio *>(bio->bi_private);
	unsigned long remaining;

	dio_bio_complete(dio, bio);

	/*
	 * Once a bio: the lock's uncontended turns in line, the owner exchange
	 * alone when the completion runs pinned already (inside a queue run).
	 */
	const bool pinned = rt_spin_lock_maybe_pinned_inline(&dio->bio_lock);
	remaining = --dio->refcount;
	if (remaining == 1 && dio->waiter)
		wake_up_process(dio->waiter);
	rt_spin_unlock_maybe_pinned_inline(&dio->bio_lock, pinned);

	if (remaining == 0) {
		if (dio->result && dio->defer_completion &&
		    (!dio->defer_for_cache || READ_ONCE(dio->inode->i_mapping->nrpages))) {
			INIT_WORK(&dio->complete_work, dio_aio_complete_work);
			queue_work(dio->inode->i_sb->s_dio_done_wq, &dio->complete_work);
		} else {
			__dio_complete(dio, 0, true);
		}
	}
}

__always_inline int dio_bio_alloc(struct dio *dio, struct dio_submit *sdio, struct block_device *bdev, sector_t first_sector,
		  int nr_vecs)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)nr_vecs);

	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = first_sector;
	bio_set_op_attrs(bio, (unsigned int)dio->op, (unsigned int)dio->op_flags);
	bio->bi_end_io = dio->is_async ? dio_bio_end_aio : dio_bio_end_io;
	sdio->bio = bio;
	sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
	return 0;
}

__always_inline void dio_bio_submit(struct dio *dio, struct dio_submit *sdio)
{
	struct bio *bio = sdio->bio;

	bio->bi_private = dio;
	rt_spin_lock_inline(&dio->bio_lock);
	dio->refcount++;
	rt_spin_unlock_inline(&dio->bio_lock);

	if (dio->is_async && dio->op == REQ_OP_READ && dio->should_dirty)
		bio_set_pages_dirty_inline(bio);
	dio->bio_bdev = bio->bi_bdev;
	if (sdio->submit_io) {
		sdio->submit_io(bio, dio->inode, sdio->logical_offset_in_bio);
		dio->bio_cookie = BLK_QC_T_NONE;
	} else {
		dio->bio_cookie = submit_bio(bio);
	}
	sdio->bio = nullptr;
	sdio->boundary = 0;
	sdio->logical_offset_in_bio = 0;
}

/*
 * Sleeps until a bio waits to be reaped or none is in flight; returns it or
 * none. The submitter, which may sleep here, holds no other lock: the
 * lock's uncontended turns are in line, with the pin of their own.
 */
struct bio *dio_await_one(struct dio *dio)
{
	struct bio *bio;

	rt_spin_lock_inline(&dio->bio_lock);
	while (dio->refcount > 1 && !dio->bio_list) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		dio->waiter = current;
		rt_spin_unlock_inline(&dio->bio_lock);
		if (!(dio->iocb->ki_flags & IOCB_HIPRI) || !blk_poll(bdev_get_queue(dio->bio_bdev), dio->bio_cookie))
			io_schedule();
		__set_current_state(TASK_RUNNING);
		rt_spin_lock_inline(&dio->bio_lock);
		dio->waiter = nullptr;
	}
	bio = dio->bio_list;
	if (bio)
		dio->bio_list = static_cast<struct bio *>(bio->bi_private);
	rt_spin_unlock_inline(&dio->bio_lock);
	return bio;
}

void dio_await_completion(struct dio *dio)
{
	struct bio *bio;

	while ((bio = dio_await_one(dio)))
		dio_bio_complete(dio, bio);
}

/* The reaping itself, out of line: it runs once in 64 bios. */
noinline int dio_bio_reap_done(struct dio *dio, struct dio_submit *sdio)
{
	int ret = 0;

	while (READ_ONCE(dio->bio_list)) {
		unsigned long flags;

		spin_lock_irqsave(&dio->bio_lock, flags);
		struct bio *bio = dio->bio_list;
		dio->bio_list = static_cast<struct bio *>(bio->bi_private);
		spin_unlock_irqrestore(&dio->bio_lock, flags);
		int err = dio_bio_complete(dio, bio);
		if (!ret)
			ret = err;
	}
	sdio->reap_counter = 0;
	return ret;
}

/* Every 64 bios, completes those already done, so their pages do not pile up. */
__always_inline int dio_bio_reap(struct dio *dio, struct dio_submit *sdio)
{
	if (sdio->reap_counter++ < 64)
		return 0;
	return dio_bio_reap_done(dio, sdio);
}

__always_inline int dio_new_bio(struct dio *dio, struct dio_submit *sdio, sector_t start_block, struct buffer_head *map_bh)
{
	int ret = dio_bio_reap(dio, sdio);

	if (ret)
		return ret;
	sector_t sector = start_block << (sdio->blkbits - 9);
	int nr_pages = sdio->pages_in_io < BIO_MAX_PAGES ? sdio->pages_in_io : BIO_MAX_PAGES;
	BUG_ON(nr_pages <= 0);
	ret = dio_bio_alloc(dio, sdio, map_bh->b_bdev, sector, nr_pages);
	sdio->boundary = 0;
	return ret;
}

/* Adds the pending section to the bio: 0, or 1 when the bio has no room for it. */
__always_inline int dio_bio_add_page(struct dio_submit *sdio)
{
	int ret = bio_add_page_inline(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);

	if (ret != (int)sdio->cur_page_len)
		return 1;
	if (sdio->cur_page_len + sdio->cur_page_offset == PAGE_SIZE)
		sdio->pages_in_io--;
	dio_page_get(sdio->cur_page);
	sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
	return 0;
}

/* Puts the pending section into a bio, starting a new bio where it does not continue the current one. */
__always_inline int __dio_send_cur_page(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	int ret = 0;

	if (sdio->bio) {
		loff_t bio_next_offset = sdio->logical_offset_in_bio + sdio->bio->bi_iter.bi_size;

		if (sdio->final_block_in_bio != sdio->cur_page_block ||
		    sdio->cur_page_fs_offset != bio_next_offset)
			dio_bio_submit(dio, sdio);
	}
	if (!sdio->bio) {
		ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (ret)
			return ret;
	}
	if (dio_bio_add_page(sdio)) {
		dio_bio_submit(dio, sdio);
		ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (!ret)
			BUG_ON(dio_bio_add_page(sdio));
	}
	return ret;
}

/* Out of line for the sections that replace a pending one; the request's last section is sent inline. */
noinline int dio_send_cur_page(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	return __dio_send_cur_page(dio, sdio, map_bh);
}

/*
 * Takes len bytes of page at offset for the device I/O block blocknr: they
 * extend the pending section where they continue it in memory and on disk,
 * else the pending section is sent and this one takes its place.
 */
__always_inline int submit_page_section(struct dio *dio, struct dio_submit *sdio, struct page *page, unsigned int offset,
			unsigned int len, sector_t blocknr, struct buffer_head *map_bh)
{
	int ret = 0;

	if (dio->op == REQ_OP_WRITE)
		task_io_account_write(len);

	if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
	    sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
		sdio->cur_page_len += len;
	} else {
		if (sdio->cur_page) {
			ret = dio_send_cur_page(dio, sdio, map_bh);
			put_page(sdio->cur_page);
			sdio->cur_page = nullptr;
			if (ret)
				return ret;
		}
		dio_page_get(page);
		sdio->cur_page = page;
		sdio->cur_page_offset = offset;
		sdio->cur_page_len = len;
		sdio->cur_page_block = blocknr;
		sdio->cur_page_fs_offset = (loff_t)(sdio->block_in_file << sdio->blkbits);
	}
	if (sdio->boundary) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		if (sdio->bio)
			dio_bio_submit(dio, sdio);
		put_page(sdio->cur_page);
		sdio->cur_page = nullptr;
	}
	return ret;
}

/* The zeroing's way in: rare, so the section's code is not copied into it. */
noinline int submit_zero_section(struct dio *dio, struct dio_submit *sdio, unsigned int len, sector_t blocknr,
				 struct buffer_head *map_bh)
{
	return submit_page_section(dio, sdio, zero_page(), 0, len, blocknr, map_bh);
}

/*
 * A write covering only part of a newly allocated file-system block: the
 * I/O blocks of it before the data (end == 0) or after it (end == 1) are
 * written from the zero page, so the block holds no stale disk contents.
 */
noinline void dio_zero_blocks(struct dio *dio, struct dio_submit *sdio, int end, struct buffer_head *map_bh)
{
	unsigned int per_fs_block = 1U << sdio->blkfactor;
	unsigned int blocks = (unsigned int)(sdio->block_in_file & (per_fs_block - 1));

	if (!blocks)
		return;
	if (end)
		blocks = per_fs_block - blocks;
	if (submit_zero_section(dio, sdio, blocks << sdio->blkbits, sdio->next_block_for_io, map_bh))
		return;
	sdio->next_block_for_io += blocks;
}

/* The tests in line: with I/O blocks as large as the file system's (nearly always) nothing is zeroed. */
__always_inline void dio_zero_block(struct dio *dio, struct dio_submit *sdio, int end, struct buffer_head *map_bh)
{
	sdio->start_zero_done = 1;
	if (!sdio->blkfactor || !buffer_new(map_bh))
		return;
	dio_zero_blocks(dio, sdio, end, map_bh);
}

/* Asks the file system's mapper for the disk blocks from the current position on. */
int get_more_blocks(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	int ret = dio->page_errors;

	if (ret)
		return ret;
	BUG_ON(sdio->block_in_file >= sdio->final_block_in_request);
	unsigned int i_blkbits = sdio->blkbits + sdio->blkfactor;
	sector_t fs_startblk = sdio->block_in_file >> sdio->blkfactor;
	sector_t fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
	sector_t fs_count = fs_endblk - fs_startblk + 1;
	int create = dio->op == REQ_OP_WRITE;

	map_bh->b_state = 0;
	map_bh->b_size = (size_t)(fs_count << i_blkbits);
	if (dio->flags & DIO_SKIP_HOLES) {
		/* Inside the file, holes stay holes: the caller writes them through the cache. */
		loff_t size = READ_ONCE(dio->inode->i_size);

		if (size > 0 && fs_startblk <= (sector_t)((size - 1) >> i_blkbits))
			create = 0;
	}
	ret = sdio->get_block(dio->inode, fs_startblk, map_bh, create);
	dio->private_ = map_bh->b_private;
	if (!ret && buffer_defer_completion(map_bh))
		ret = dio_set_defer_completion(dio);
	return ret;
}

/* The transfer: walks the memory pages and the file's blocks side by side. */
int do_direct_IO(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	const unsigned int blkbits = sdio->blkbits;
	const unsigned int i_blkbits = blkbits + sdio->blkfactor;
	int ret = 0;

	while (sdio->block_in_file < sdio->final_block_in_request) {
		struct page *page = dio_get_page(dio, sdio, map_bh);

		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		size_t from = sdio->head ? 0 : sdio->from;
		size_t to = (sdio->head == sdio->tail - 1) ? sdio->to : PAGE_SIZE;
		sdio->head++;

		while (from < to) {
			if (!sdio->blocks_available) {
				ret = get_more_blocks(dio, sdio, map_bh);
				if (ret) {
					put_page(page);
					return ret;
				}
				if (buffer_mapped(map_bh)) {
					sdio->blocks_available = (unsigned int)(map_bh->b_size >> blkbits);
					sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
					if (buffer_new(map_bh)) {
						/* Old cached buffers of the new blocks must not be written over the data. */
						for (size_t i = 0; i < map_bh->b_size >> i_blkbits; i++)
							unmap_underlying_metadata(map_bh->b_bdev, map_bh->b_blocknr + i);
					}
					if (sdio->blkfactor) {
						unsigned int rem = (unsigned int)(sdio->block_in_file &
										 ((1U << sdio->blkfactor) - 1));

						if (!buffer_new(map_bh))
							sdio->next_block_for_io += rem;
						sdio->blocks_available -= rem;
					}
				}
			}

			if (!buffer_mapped(map_bh)) {
				/* A hole. */
				if (dio->op == REQ_OP_WRITE) {
					put_page(page);
					return -ENOTBLK;
				}
				loff_t size = READ_ONCE(dio->inode->i_size);
				loff_t aligned = (size + (1LL << blkbits) - 1) & ~((1LL << blkbits) - 1);

				if (sdio->block_in_file >= (sector_t)(aligned >> blkbits)) {
					put_page(page);	/* end of file */
					return 0;
				}
				memset((char *)page_address(page) + from, 0, 1U << blkbits);
				sdio->block_in_file++;
				from += 1U << blkbits;
				dio->result += 1U << blkbits;
			} else {
				if (sdio->blkfactor && !sdio->start_zero_done)
					dio_zero_block(dio, sdio, 0, map_bh);

				unsigned int blocks = sdio->blocks_available;
				unsigned int u = (unsigned int)((to - from) >> blkbits);

				if (blocks > u)
					blocks = u;
				u = (unsigned int)(sdio->final_block_in_request - sdio->block_in_file);
				if (blocks > u)
					blocks = u;
				unsigned int bytes = blocks << blkbits;
				BUG_ON(bytes == 0);
				if (blocks == sdio->blocks_available)
					sdio->boundary = buffer_boundary(map_bh);
				ret = submit_page_section(dio, sdio, page, (unsigned int)from, bytes,
							  sdio->next_block_for_io, map_bh);
				if (ret) {
					put_page(page);
					return ret;
				}
				sdio->next_block_for_io += blocks;
				sdio->block_in_file += blocks;
				from += bytes;
				dio->result += bytes;
				sdio->blocks_available -= blocks;
			}
			BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
			if (sdio->block_in_file == sdio->final_block_in_request)
				break;
		}
		bio_page_put(page);
	}
	return ret;
}

__always_inline unsigned long drop_refcount(struct dio *dio)
{
	rt_spin_lock_inline(&dio->bio_lock);
	const unsigned long left = --dio->refcount;
	rt_spin_unlock_inline(&dio->bio_lock);
	return left;
}

unsigned int block_bits(unsigned int size)
{
	unsigned int bits = 9;

	while ((1U << bits) < size)
		bits++;
	return bits;
}

} // namespace

extern "C" {

/* Made on first need; a racing maker's queue wins and this one goes again. */
int sb_init_dio_done_wq(struct super_block *sb)
{
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);

	if (!wq)
		return -ENOMEM;
	struct workqueue_struct *old = nullptr;
	if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		destroy_workqueue(wq);
	return 0;
}
EXPORT_SYMBOL_GPL(sb_init_dio_done_wq);

/* The completion of bios a file system submits itself through its submit_io. */
void dio_end_io(struct bio *bio, int error)
{
	struct dio *dio = static_cast<struct dio *>(bio->bi_private);

	if (error && !bio->bi_error)
		bio->bi_error = error;
	if (dio->is_async)
		dio_bio_end_aio(bio);
	else
		dio_bio_end_io(bio);
}
EXPORT_SYMBOL_GPL(dio_end_io);

ssize_t do_blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			      struct iov_iter *iter, get_block_t get_block, dio_iodone_t end_io,
			      dio_submit_t submit_io, int flags)
{
	const unsigned int i_blkbits = inode->i_blkbits;
	unsigned int blkbits = i_blkbits;
	unsigned long blocksize_mask = (1UL << blkbits) - 1;
	const size_t count = iov_iter_count(iter);
	const loff_t offset = iocb->ki_pos;
	const loff_t end = offset + (loff_t)count;
	const bool reading = iov_iter_rw(iter) == READ;
	/*
	 * The memory's alignment and page count: with all of it in the
	 * current user segment (a request of one buffer), one look at that
	 * segment gives what the iterator walks would.
	 */
	const bool one_segment = iov_iter_in_user_segment(iter, count);
	const unsigned long mem = one_segment ? (unsigned long)iter->iov->iov_base + iter->iov_offset : 0;
	unsigned long align = (unsigned long)offset | (one_segment ? mem | count : iov_iter_alignment(iter));
	struct dio_submit sdio;	/* set up below, where the request is known to go ahead */
	/*
	 * The mapping buffer is cleared up to its locks: it lives on this stack
	 * only to carry the mapper's answer, and its locks, which a buffer gets
	 * from the buffer allocator, are never set up nor taken here.
	 */
	struct buffer_head map_bh;
	__builtin_memset(&map_bh, 0, offsetof(struct buffer_head, b_uptodate_lock));
	struct blk_plug plug;
	ssize_t retval;

	/* Aligned to the file system's block, else at least to the device's logical block. */
	if (align & blocksize_mask) {
		if (!bdev)
			return -EINVAL;
		unsigned int lbs = bdev_logical_block_size(bdev);

		blkbits = block_bits(lbs ? lbs : 512);
		blocksize_mask = (1UL << blkbits) - 1;
		if (align & blocksize_mask)
			return -EINVAL;
	}
	if (reading && !count)
		return 0;

	struct dio *dio = static_cast<struct dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
	if (!dio)
		return -ENOMEM;
	/*
	 * The request starts cleared up to the union: the fields set below on
	 * every way on (the size, the completion kind, the inode, the
	 * operation, the hook, the request, the lock, the count and the
	 * dirtying) are set there, once; the others are cleared here.
	 */
	dio->flags = flags;
	dio->op_flags = 0;
	dio->bio_cookie = 0;
	dio->bio_bdev = nullptr;
	dio->private_ = nullptr;
	dio->page_errors = 0;
	dio->defer_completion = false;
	dio->defer_for_cache = false;
	dio->io_error = 0;
	dio->bio_list = nullptr;
	dio->waiter = nullptr;
	dio->result = 0;
	if ((dio->flags & DIO_LOCKING) && reading) {
		inode_lock(inode);
		retval = filemap_write_and_wait_range(iocb->ki_filp->f_mapping, offset, end - 1);
		if (retval) {
			inode_unlock(inode);
			kmem_cache_free(dio_cache, dio);
			return retval;
		}
	}

	dio->i_size = READ_ONCE(inode->i_size);
	if (reading && offset >= dio->i_size) {
		if (dio->flags & DIO_LOCKING)
			inode_unlock(inode);
		kmem_cache_free(dio_cache, dio);
		return 0;
	}

	/* A write growing the file finishes before the call returns, unless the file system handles that. */
	if (is_sync_kiocb(iocb))
		dio->is_async = false;
	else if (!(dio->flags & DIO_ASYNC_EXTEND) && !reading && end > READ_ONCE(inode->i_size))
		dio->is_async = false;
	else
		dio->is_async = true;

	dio->inode = inode;
	if (!reading) {
		dio->op = REQ_OP_WRITE;
		dio->op_flags = REQ_SYNC;
	} else {
		dio->op = REQ_OP_READ;
	}
	if (dio->is_async && !reading) {
		/*
		 * A data-sync write completes where it may sleep. So does any
		 * other when the file's cache holds pages by its end: the
		 * caller drops the cached pages of the range only as the write
		 * is submitted, and pages a buffered read brings in before the
		 * write reaches the disk would keep the old data; the work
		 * queue's completion drops them.
		 */
		const bool dsync = (iocb->ki_filp->f_flags & O_DSYNC) || inode_is_sync(iocb->ki_filp->f_mapping->host);

		retval = dio_set_defer_completion(dio);
		if (retval) {
			kmem_cache_free(dio_cache, dio);
			return retval;
		}
		dio->defer_for_cache = !dsync;
	}

	if (!(dio->flags & DIO_SKIP_DIO_COUNT))
		inode_dio_begin(inode);

	/*
	 * Every field that is read before it is written starts here; the
	 * pending section's place (read only while cur_page is set) and the
	 * byte range of the pinned pages (set with each batch) need no start.
	 */
	sdio.bio = nullptr;
	sdio.blkbits = blkbits;
	sdio.blkfactor = i_blkbits - blkbits;
	sdio.start_zero_done = 0;
	sdio.block_in_file = (sector_t)offset >> blkbits;
	sdio.blocks_available = 0;
	sdio.reap_counter = 0;
	sdio.final_block_in_request = (sector_t)end >> blkbits;
	sdio.boundary = 0;
	sdio.get_block = get_block;
	sdio.submit_io = submit_io;
	sdio.logical_offset_in_bio = 0;
	sdio.final_block_in_bio = (sector_t)-1;
	sdio.next_block_for_io = (sector_t)-1;
	sdio.cur_page = nullptr;
	sdio.iter = iter;
	sdio.head = 0;
	sdio.tail = 0;
	dio->end_io = end_io;
	dio->iocb = iocb;
	spin_lock_init(&dio->bio_lock);
	dio->refcount = 1;
	dio->should_dirty = (iter->type & ~(READ | WRITE)) == ITER_IOVEC;

	/* Two more pages for zeroing the ends of new file-system blocks. */
	sdio.pages_in_io = sdio.blkfactor ? 2 : 0;
	if (one_segment)
		sdio.pages_in_io += (int)min(DIV_ROUND_UP(mem + count, PAGE_SIZE) - mem / PAGE_SIZE, 0x7fffffffUL);
	else
		sdio.pages_in_io += iov_iter_npages(iter, 0x7fffffff);

	blk_start_plug_inline(&plug);
	retval = do_direct_IO(dio, &sdio, &map_bh);
	if (retval)
		dio_cleanup(dio, &sdio);
	if (retval == -ENOTBLK)
		retval = 0;	/* a write met a hole: the caller writes the rest buffered */

	dio_zero_block(dio, &sdio, 1, &map_bh);
	if (sdio.cur_page) {
		ssize_t ret2 = __dio_send_cur_page(dio, &sdio, &map_bh);

		if (!retval)
			retval = ret2;
		bio_page_put(sdio.cur_page);
		sdio.cur_page = nullptr;
	}
	if (sdio.bio)
		dio_bio_submit(dio, &sdio);
	blk_finish_plug_inline(&plug);
	dio_cleanup(dio, &sdio);

	if (reading && (dio->flags & DIO_LOCKING))
		inode_unlock(dio->inode);

	BUG_ON(retval == -EIOCBQUEUED);
	if (dio->is_async && !retval && dio->result && (reading || dio->result == (ssize_t)count))
		retval = -EIOCBQUEUED;
	else
		dio_await_completion(dio);

	if (!drop_refcount(dio))
		return __dio_complete(dio, retval, false);
	BUG_ON(retval != -EIOCBQUEUED);
	return retval;
}
EXPORT_SYMBOL(do_blockdev_direct_IO);

/*
 * The exported entry is the engine itself under its second name: the same
 * arguments reach the same code, without a call that re-pushes the two
 * arguments passed on the stack.
 */
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, get_block_t get_block, dio_iodone_t end_io,
			     dio_submit_t submit_io, int flags) __attribute__((alias("do_blockdev_direct_IO")));
EXPORT_SYMBOL(__blockdev_direct_IO);

static int __init dio_init(void)
{
	dio_cache = kmem_cache_create("dio", sizeof(struct dio), 64, SLAB_PANIC, nullptr);
	dio_zero_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!dio_zero_page)
		panic("dio: no zero page\n");
	return 0;
}
device_initcall(dio_init);

} // extern "C"
