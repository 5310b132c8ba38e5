/*
 * The data of a packet request: user memory copied through kernel
 * pages (into them before a write, back out of them when the request is
 * unmapped after a read), and kernel memory, taken in place or, when it is
 * misaligned for the device or on the stack, through a copy.
 */
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/uio.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/sched.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/bug.h>
#include "blk.h"

namespace {

/* What an uncopy needs: where the user's data goes back to, and whose pages the copy used. */
struct bio_map_data {
	int is_our_pages;
	struct iov_iter iter;
	struct iovec iov[];
};

struct bio_map_data *bio_alloc_map_data(const struct iov_iter *data, gfp_t gfp_mask)
{
	if (data->nr_segs > UIO_MAXIOV)
		return nullptr;
	auto *bmd = (struct bio_map_data *)kmalloc(sizeof(struct bio_map_data) + sizeof(struct iovec) * data->nr_segs,
						   gfp_mask);
	if (!bmd)
		return nullptr;
	memcpy(bmd->iov, data->iov, sizeof(struct iovec) * data->nr_segs);
	bmd->iter = *data;
	bmd->iter.iov = bmd->iov;
	return bmd;
}

/* Copies between the bio's vectors and iter, in the direction asked; -EFAULT when it falls short. */
int bio_copy_iter(struct bio *bio, struct iov_iter *iter, bool from_user)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		const size_t done = from_user ? copy_page_from_iter(bv->bv_page, bv->bv_offset, bv->bv_len, iter)
					      : copy_page_to_iter(bv->bv_page, bv->bv_offset, bv->bv_len, iter);

		if (!iov_iter_count(iter))
			break;
		if (done < bv->bv_len)
			return -EFAULT;
	}
	return 0;
}

/*
 * Calls fn(address, length) for each user segment as the iterator presents
 * it: the first from the iterator's offset into it on, none past its
 * count (an iterator already advanced over part of its buffer, as a
 * request's second bio gets, starts in the middle of a segment). Stops at
 * the first non-zero answer of fn and returns it.
 */
template <typename Fn>
long for_each_user_segment(const struct iov_iter *iter, Fn fn)
{
	size_t left = iter->count, skip = iter->iov_offset;

	for (unsigned long i = 0; i < iter->nr_segs && left; i++, skip = 0) {
		size_t len = iter->iov[i].iov_len - skip;

		if (len > left)
			len = left;
		if (long r = fn((unsigned long)iter->iov[i].iov_base + skip, len))
			return r;
		left -= len;
	}
	return 0;
}

/* The pages each user segment touches, in all; -EINVAL for a segment that wraps. */
long iter_page_count(const struct iov_iter *iter)
{
	long nr = 0;
	const long err = for_each_user_segment(iter, [&](unsigned long uaddr, size_t len) -> long {
		const unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		const unsigned long start = uaddr >> PAGE_SHIFT;

		if (end < start)
			return -EINVAL;
		nr += (long)(end - start);
		return 0;
	});

	return err ? err : nr;
}

/* Releases one bio that mapped user memory: pinned pages go back, copied data goes out. */
int release_mapped_bio(struct bio *bio)
{
	if (bio_flagged(bio, BIO_USER_MAPPED)) {
		bio_unmap_user(bio);
		return 0;
	}
	return bio_uncopy_user(bio);
}

void bio_map_kern_endio(struct bio *bio) { bio_put(bio); }

void bio_copy_kern_endio(struct bio *bio)
{
	bio_free_pages(bio);
	bio_put(bio);
}

/* A read through a copy: the data goes to the caller's buffer, in order, unless the read failed. */
void bio_copy_kern_endio_read(struct bio *bio)
{
	char *p = static_cast<char *>(bio->bi_private);

	if (!bio->bi_error)
		for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
			struct bio_vec *bv = &bio->bi_io_vec[i];

			memcpy(p, (char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
			p += bv->bv_len;
		}
	bio_copy_kern_endio(bio);
}

} // namespace

extern "C" {

void blk_rq_set_block_pc(struct request *rq)
{
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->__data_len = 0;
	rq->__sector = (sector_t)-1;
	rq->bio = rq->biotail = nullptr;
	memset(rq->__cmd, 0, sizeof(rq->__cmd));
	rq->cmd = rq->__cmd;
	rq->cmd_len = BLK_MAX_CDB;
	rq->sense = nullptr;
	rq->sense_len = 0;
	rq->resid_len = 0;
	rq->extra_len = 0;
	rq->retries = 0;
}
EXPORT_SYMBOL(blk_rq_set_block_pc);

int blk_rq_append_bio(struct request *rq, struct bio *bio)
{
	if (!rq->bio) {
		blk_rq_bio_prep(rq->q, rq, bio);
		return 0;
	}
	if (!ll_back_merge_fn(rq->q, rq, bio))
		return -EINVAL;
	rq->biotail->bi_next = bio;
	rq->biotail = bio;
	rq->__data_len += bio->bi_iter.bi_size;
	return 0;
}
EXPORT_SYMBOL(blk_rq_append_bio);

/*
 * Puts a user buffer behind a packet request: the user's own pages pinned
 * in place when the device can reach them as they lie, else copies. Any
 * failure leaves the request without bios and returns -EINVAL.
 */
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
			const struct iov_iter *iter, gfp_t gfp_mask)
{
	bool copy = false;
	const unsigned long align = q->dma_pad_mask | q->dma_alignment;
	struct bio *bio = nullptr;
	struct iov_iter i;
	int ret = -EINVAL;

	if (iter->type & ~(READ | WRITE))
		goto fail;
	if (map_data)
		copy = true;
	else if (iov_iter_alignment(iter) & align)
		copy = true;
	else if (q->limits.virt_boundary_mask)
		copy = (iov_iter_gap_alignment(iter) & q->limits.virt_boundary_mask) != 0;

	i = *iter;
	do {
		struct bio *b = copy ? bio_copy_user_iov(q, map_data, &i, gfp_mask) : bio_map_user_iov(q, &i, gfp_mask);

		if (IS_ERR(b))
			goto unmap_rq;
		if (map_data && map_data->null_mapped)
			bio_set_flag(b, BIO_NULL_MAPPED);
		iov_iter_advance(&i, b->bi_iter.bi_size);
		if (map_data)
			map_data->offset += b->bi_iter.bi_size;

		struct bio *orig_bio = b;
		blk_queue_bounce(q, &b);
		/* The request's completion must not free the bio before it is unmapped. */
		bio_get(b);
		if (blk_rq_append_bio(rq, b)) {
			/* Nothing was read into a bounce clone's pages: none of it goes back. */
			bounce_end_unsent(b);
			release_mapped_bio(orig_bio);
			bio_put(b);
			goto unmap_rq;
		}
		if (!bio)
			bio = rq->bio;
	} while (iov_iter_count(&i));

	if (!bio_flagged(bio, BIO_USER_MAPPED))
		rq->cmd_flags |= 1U << __REQ_COPY_USER;
	return 0;

unmap_rq:
	__blk_rq_unmap_user(bio);
	rq->bio = rq->biotail = nullptr;
fail:
	return ret;
}
EXPORT_SYMBOL(blk_rq_map_user_iov);

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
		    void __user *ubuf, unsigned long len, gfp_t gfp_mask)
{
	struct iovec iov;
	struct iov_iter i;
	int ret = import_single_range(rq_data_dir(rq) ? WRITE : READ, ubuf, len, &iov, &i);

	if (ret < 0)
		return ret;
	return blk_rq_map_user_iov(q, rq, map_data, &i, gfp_mask);
}
EXPORT_SYMBOL(blk_rq_map_user);

/*
 * Ends the mapping of a chain of bios: pinned pages go back (dirtied after
 * a read), copied read data goes out to the user. The whole chain is
 * released even after a failure; the first failure is the result.
 */
int __blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;

	while (bio) {
		struct bio *mapped = bio_flagged(bio, BIO_BOUNCED) ? static_cast<struct bio *>(bio->bi_private) : bio;
		struct bio *next = bio->bi_next;

		/* A mapping undone before its request was sent still holds its bounce pages. */
		bounce_end_unsent(bio);
		int err = release_mapped_bio(mapped);

		if (!ret)
			ret = err;
		bio_put(bio);
		bio = next;
	}
	return ret;
}

int blk_rq_unmap_user(struct bio *bio)
{
	return __blk_rq_unmap_user(bio);
}
EXPORT_SYMBOL(blk_rq_unmap_user);

/*
 * A bio over the user's own pages, pinned until bio_unmap_user. Every
 * segment must start at the device's DMA alignment.
 */
struct bio *bio_map_user_iov(struct request_queue *q, const struct iov_iter *iter, gfp_t gfp_mask)
{
	const int reading = iov_iter_rw(iter) == READ;
	const unsigned long align = q ? q->dma_alignment : 511;
	struct page **pages;
	struct bio *bio;
	int cur_page = 0, ret;

	if (iter->type & ~(READ | WRITE))
		return (struct bio *)ERR_PTR(-EINVAL);
	if (for_each_user_segment(iter, [&](unsigned long uaddr, size_t) -> long { return uaddr & align ? -EINVAL : 0; }))
		return (struct bio *)ERR_PTR(-EINVAL);
	const long nr_pages = iter_page_count(iter);
	if (nr_pages <= 0)
		return (struct bio *)ERR_PTR(-EINVAL);
	if (nr_pages > BIO_MAX_PAGES * 4)
		return (struct bio *)ERR_PTR(-EINVAL);
	bio = bio_kmalloc(gfp_mask, (unsigned int)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	pages = (struct page **)kcalloc((size_t)nr_pages, sizeof(struct page *), gfp_mask);
	if (!pages) {
		bio_put(bio);
		return (struct bio *)ERR_PTR(-ENOMEM);
	}
	/* 1 once the bio is full: the rest of the buffer goes in the next bio. */
	ret = (int)for_each_user_segment(iter, [&](unsigned long uaddr, size_t len) -> long {
		const unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		const unsigned long start = uaddr >> PAGE_SHIFT;
		const int local_nr = (int)(end - start);
		unsigned int offset = (unsigned int)offset_in_page(uaddr);
		int j;

		if (!local_nr)
			return 0;
		const int got = get_user_pages_fast(uaddr, local_nr, reading, &pages[cur_page]);
		if (got < local_nr) {
			for (j = 0; j < got; j++)
				put_page(pages[cur_page + j]);
			return -EFAULT;
		}
		const int page_limit = cur_page + local_nr;

		for (j = cur_page; j < page_limit; j++) {
			unsigned int bytes = (unsigned int)PAGE_SIZE - offset;
			const unsigned short prev_vcnt = bio->bi_vcnt;

			if (!len)
				break;
			if (bytes > len)
				bytes = (unsigned int)len;
			if (bio_add_pc_page(q, bio, pages[j], bytes, offset) < (int)bytes)
				break;
			/* A page that joined the previous vector holds one pin too many. */
			if (bio->bi_vcnt == prev_vcnt)
				put_page(pages[j]);
			len -= bytes;
			offset = 0;
		}
		const bool full = j < page_limit && len;

		cur_page = j;
		/* Pages the bio would not take go back now. */
		while (j < page_limit)
			put_page(pages[j++]);
		return full ? 1 : 0;
	});
	if (ret < 0)
		goto out_unmap;
	if (!bio->bi_iter.bi_size) {
		ret = -EINVAL;
		goto out_unmap;
	}
	kfree(pages);
	if (iter->type & WRITE)
		bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
	bio_set_flag(bio, BIO_USER_MAPPED);
	/* Held until bio_unmap_user, whatever the completion does. */
	bio_get(bio);
	return bio;

out_unmap:
	for (unsigned int v = 0; v < bio->bi_vcnt; v++)
		put_page(bio->bi_io_vec[v].bv_page);
	kfree(pages);
	bio_put(bio);
	return (struct bio *)ERR_PTR(ret);
}
EXPORT_SYMBOL(bio_map_user_iov);

/* Ends a pinned mapping: pages a read filled are dirtied, every pin is dropped, and so is the bio. */
void bio_unmap_user(struct bio *bio)
{
	const bool reading = bio_data_dir(bio) == READ;

	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;

		if (reading)
			set_page_dirty_lock(page);
		put_page(page);
	}
	/* Once for the mapping's own hold, once for the allocation. */
	bio_put(bio);
	bio_put(bio);
}
EXPORT_SYMBOL(bio_unmap_user);

/*
 * A bio over copy pages for a user buffer the device cannot reach in
 * place: the caller's pages when map_data gives them, else pages of our
 * own. A write's data is copied in now; a read's goes out at uncopy.
 */
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct iov_iter *iter,
			      gfp_t gfp_mask)
{
	unsigned int len = (unsigned int)iter->count;
	const unsigned int offset = map_data ? (unsigned int)offset_in_page(map_data->offset) : 0;
	long nr_pages = iter_page_count(iter);
	struct bio_map_data *bmd;
	struct bio *bio;
	int ret = 0;

	if (nr_pages < 0)
		return (struct bio *)ERR_PTR(-EINVAL);
	if (offset)
		nr_pages++;
	bmd = bio_alloc_map_data(iter, gfp_mask);
	if (!bmd)
		return (struct bio *)ERR_PTR(-ENOMEM);
	bmd->is_our_pages = map_data ? 0 : 1;
	if (nr_pages > BIO_MAX_PAGES * 4) {
		kfree(bmd);
		return (struct bio *)ERR_PTR(-EINVAL);
	}
	bio = bio_kmalloc(gfp_mask, (unsigned int)nr_pages);
	if (!bio) {
		kfree(bmd);
		return (struct bio *)ERR_PTR(-ENOMEM);
	}
	if (iter->type & WRITE)
		bio_set_op_attrs(bio, REQ_OP_WRITE, 0);

	unsigned int in_page = offset;
	int i = 0;
	if (map_data)
		i = (int)(map_data->offset / PAGE_SIZE);
	while (len) {
		unsigned int bytes = (unsigned int)PAGE_SIZE - in_page;
		struct page *page;

		if (bytes > len)
			bytes = len;
		if (map_data) {
			const int per = 1 << map_data->page_order;

			if (i == map_data->nr_entries * per) {
				ret = -ENOMEM;
				break;
			}
			page = map_data->pages[i / per] + i % per;
			i++;
		} else {
			/* Zeroed: what the device does not fill goes back to the user as it is. */
			page = alloc_page(q->bounce_gfp | gfp_mask | __GFP_ZERO);
			if (!page) {
				ret = -ENOMEM;
				break;
			}
		}
		if (bio_add_pc_page(q, bio, page, bytes, in_page) < (int)bytes) {
			if (!map_data)
				__free_page(page);
			break;
		}
		len -= bytes;
		in_page = 0;
	}
	/* Not even the first piece fits: the request cannot take this buffer at all. */
	if (!ret && !bio->bi_iter.bi_size)
		ret = -EINVAL;
	if (!ret && (((iter->type & WRITE) && (!map_data || !map_data->null_mapped)) ||
		     (map_data && map_data->from_user))) {
		struct iov_iter from = *iter;

		ret = bio_copy_iter(bio, &from, true);
	}
	if (ret) {
		if (bmd->is_our_pages)
			bio_free_pages(bio);
		bio_put(bio);
		kfree(bmd);
		return (struct bio *)ERR_PTR(ret);
	}
	bio->bi_private = bmd;
	return bio;
}
EXPORT_SYMBOL(bio_copy_user_iov);

/* Ends a copied mapping: a read's data goes out to the user (only from the user's own task). */
int bio_uncopy_user(struct bio *bio)
{
	auto *bmd = static_cast<struct bio_map_data *>(bio->bi_private);
	int ret = 0;

	if (!bio_flagged(bio, BIO_NULL_MAPPED)) {
		/* The user's memory is reachable only from a task that has it. */
		if (!current->mm)
			ret = -EINTR;
		else if (bio_data_dir(bio) == READ)
			ret = bio_copy_iter(bio, &bmd->iter, false);
		if (bmd->is_our_pages)
			bio_free_pages(bio);
	}
	kfree(bmd);
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(bio_uncopy_user);

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
	const int reading = rq_data_dir(rq) == READ;
	const unsigned long addr = (unsigned long)kbuf;

	/* The limit in bytes takes 64 bits: a 4 GiB one would be 0 in 32. */
	if (len > ((u64)queue_max_hw_sectors(q) << 9) || !len || !kbuf)
		return -EINVAL;
	const unsigned long stack = (unsigned long)task_stack_page(current);
	const bool on_stack = addr >= stack && addr < stack + THREAD_SIZE;
	const bool do_copy = ((addr | len) & (q->dma_alignment | q->dma_pad_mask)) || on_stack;
	struct bio *bio = do_copy ? bio_copy_kern(q, kbuf, len, gfp_mask, reading) : bio_map_kern(q, kbuf, len, gfp_mask);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	if (!reading)
		bio->bi_opf = (bio->bi_opf & ((1U << REQ_OP_SHIFT) - 1)) | (REQ_OP_WRITE << REQ_OP_SHIFT);
	if (do_copy)
		rq->cmd_flags |= 1U << __REQ_COPY_USER;
	/*
	 * Bounced before it joins the request, as a user mapping is: bouncing
	 * the request's first bio afterwards would leave a later buffer's
	 * pages out of the device's reach, and the tail pointing at the bio
	 * that the clone replaced.
	 */
	struct bio *mapped = bio;
	blk_queue_bounce(q, &bio);
	int ret = blk_rq_append_bio(rq, bio);
	if (unlikely(ret)) {
		if (bio != mapped) {
			/* The clone's end gives its pages back and ends the mapped bio, with the error. */
			bio->bi_error = ret;
			bio_endio(bio);
			return ret;
		}
		/* A copy's pages are its own: they go with the refused bio. */
		if (do_copy)
			bio_free_pages(bio);
		bio_put(bio);
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL(blk_rq_map_kern);

struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
	const unsigned long kaddr = (unsigned long)data;
	const unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	const unsigned long start = kaddr >> PAGE_SHIFT;
	const unsigned int nr_pages = (unsigned int)(end - start);
	unsigned int offset = (unsigned int)offset_in_page(kaddr);
	struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);

	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	for (unsigned int i = 0; i < nr_pages && len; i++) {
		unsigned int bytes = (unsigned int)PAGE_SIZE - offset;

		if (bytes > len)
			bytes = len;
		if (bio_add_pc_page(q, bio, virt_to_page((char *)data), bytes, offset) < (int)bytes) {
			bio_put(bio);
			return (struct bio *)ERR_PTR(-EINVAL);
		}
		data = (char *)data + bytes;
		len -= bytes;
		offset = 0;
	}
	bio->bi_end_io = bio_map_kern_endio;
	return bio;
}

struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading)
{
	const unsigned long kaddr = (unsigned long)data;
	const unsigned int nr_pages = (unsigned int)DIV_ROUND_UP(len, PAGE_SIZE);
	char *p = (char *)data;

	/* A range running past the top of the address space is no buffer. */
	if (((kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) < (kaddr >> PAGE_SHIFT))
		return (struct bio *)ERR_PTR(-EINVAL);
	struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	for (unsigned int left = len; left;) {
		const unsigned int bytes = left < PAGE_SIZE ? left : (unsigned int)PAGE_SIZE;
		/* A read's pages go to the buffer whole, also what a short transfer left unwritten: zeroed. */
		struct page *page = alloc_page(q->bounce_gfp | gfp_mask | (reading ? __GFP_ZERO : 0));

		if (!page || bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
			if (page)
				__free_page(page);
			bio_free_pages(bio);
			bio_put(bio);
			return (struct bio *)ERR_PTR(-ENOMEM);
		}
		if (!reading)
			memcpy(page_address(page), p, bytes);
		left -= bytes;
		p += bytes;
	}
	if (reading) {
		bio->bi_end_io = bio_copy_kern_endio_read;
		bio->bi_private = data;
	} else {
		bio->bi_end_io = bio_copy_kern_endio;
		bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
	}
	return bio;
}

} // extern "C"
