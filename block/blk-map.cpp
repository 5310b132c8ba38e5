/*
 * The data of a packet request from user memory, copied through kernel
 * pages (into them before a write, back out of
 * them when the request is unmapped after a read).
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

namespace {

/* What an unmap needs: where the user's data goes back to. */
struct bio_map_data {
	struct iov_iter iter;
	struct iovec iov[];
};

void free_bio_pages(struct bio *bio)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
}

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
		if (bio_add_page(bio, page, n, 0) < (int)n) {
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
		free_bio_pages(bio);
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

/* Ends the mapping of a chain of bios: read data goes back to user memory, the pages are freed. */
int blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;

	while (bio) {
		struct bio *next = bio->bi_next;
		auto *bmd = static_cast<struct bio_map_data *>(bio->bi_private);

		if (bmd && bio_data_dir(bio) == READ) {
			int err = copy_bio_pages(bio, &bmd->iter, false);
			if (!ret)
				ret = err;
		}
		free_bio_pages(bio);
		kfree(bmd);
		bio_put(bio);
		bio = next;
	}
	return ret;
}
EXPORT_SYMBOL(blk_rq_unmap_user);

} // extern "C"
