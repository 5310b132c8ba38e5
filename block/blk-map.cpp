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

namespace {

/* What an unmap needs: where the user's data goes back to. */
struct bio_map_data {
	struct iov_iter iter;
	struct iovec iov[];
};

/* Copies between the bio's pages (from the first, whole) and iter, in the direction asked. */
int copy_bio_pages(struct bio *bio, struct iov_iter *iter, bool to_pages)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		char *addr = (char *)page_address(bv->bv_page) + bv->bv_offset;
		size_t done = to_pages ? copy_from_iter(addr, bv->bv_len, iter) : copy_to_iter(addr, bv->bv_len, iter);

		if (done != bv->bv_len)
			return -EFAULT;
	}
	return 0;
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
	rq->biotail->bi_next = bio;
	rq->biotail = bio;
	rq->__data_len += bio->bi_iter.bi_size;
	return 0;
}
EXPORT_SYMBOL(blk_rq_append_bio);

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
			const struct iov_iter *iter, gfp_t gfp_mask)
{
	const size_t len = iov_iter_count(iter);
	const bool write = rq_data_dir(rq);

	if (!len || len > ((size_t)queue_max_hw_sectors(q) << 9))
		return -EINVAL;
	const unsigned int nr_pages = (unsigned int)DIV_ROUND_UP(len, PAGE_SIZE);
	auto *bmd = (struct bio_map_data *)kmalloc(sizeof(struct bio_map_data) + iter->nr_segs * sizeof(struct iovec),
						   gfp_mask);
	if (!bmd)
		return -ENOMEM;
	memcpy(bmd->iov, iter->iov, iter->nr_segs * sizeof(struct iovec));
	bmd->iter = *iter;
	bmd->iter.iov = bmd->iov;
	struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
	if (!bio) {
		kfree(bmd);
		return -ENOMEM;
	}
	bio->bi_opf = (write ? REQ_OP_WRITE : REQ_OP_READ) << REQ_OP_SHIFT;
	int ret = 0;
	for (size_t left = len; left;) {
		const unsigned int n = left < PAGE_SIZE ? (unsigned int)left : (unsigned int)PAGE_SIZE;
		struct page *page = alloc_page(gfp_mask | __GFP_ZERO);

		if (!page) {
			ret = -ENOMEM;
			break;
		}
		if (bio_add_pc_page(q, bio, page, n, 0) < (int)n) {
			__free_page(page);
			ret = -EINVAL;
			break;
		}
		left -= n;
	}
	if (!ret && write) {
		struct iov_iter from = bmd->iter;
		ret = copy_bio_pages(bio, &from, true);
	}
	if (!ret)
		ret = blk_rq_append_bio(rq, bio);
	if (ret) {
		bio_free_pages(bio);
		bio_put(bio);
		kfree(bmd);
		return ret;
	}
	bio->bi_private = bmd;
	bio_set_flag(bio, BIO_USER_MAPPED);
	return 0;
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

/* Ends the user mapping of one bio: read data goes back to user memory, the copy's pages are freed. */
int __blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;

	if (!bio)
		return 0;
	auto *bmd = static_cast<struct bio_map_data *>(bio->bi_private);
	if (bmd && bio_data_dir(bio) == READ)
		ret = copy_bio_pages(bio, &bmd->iter, false);
	bio_free_pages(bio);
	kfree(bmd);
	bio->bi_private = nullptr;
	return ret;
}

/* Ends the mapping of a chain of bios; the first failure is the result. */
int blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;

	while (bio) {
		struct bio *next = bio->bi_next;
		int err = __blk_rq_unmap_user(bio);

		if (!ret)
			ret = err;
		bio_put(bio);
		bio = next;
	}
	return ret;
}
EXPORT_SYMBOL(blk_rq_unmap_user);

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
	const int reading = rq_data_dir(rq) == READ;
	const unsigned long addr = (unsigned long)kbuf;

	if (len > (queue_max_hw_sectors(q) << 9) || !len || !kbuf)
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
	int ret = blk_rq_append_bio(rq, bio);
	if (unlikely(ret)) {
		bio_put(bio);
		return ret;
	}
	blk_queue_bounce(q, &rq->bio);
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
	const unsigned int nr_pages = (unsigned int)DIV_ROUND_UP(len, PAGE_SIZE);
	struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
	char *p = (char *)data;

	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	for (unsigned int left = len; left;) {
		const unsigned int bytes = left < PAGE_SIZE ? left : (unsigned int)PAGE_SIZE;
		struct page *page = alloc_page(q->bounce_gfp | gfp_mask);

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
	}
	return bio;
}

} // extern "C"
