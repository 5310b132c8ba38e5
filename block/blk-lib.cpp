/*
 * Bulk operations on a sector range of a block device: discard (and secure
 * erase), write-same and zero-out. Each sends the range as a chain of bios,
 * every one as large as a bio may be, and waits once for the last, whose
 * completion waits for the whole chain.
 */
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/genhd.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/kernel.h>

namespace {

constexpr sector_t MAX_BIO_SECTORS = 0x7FFFFF;	/* what a bio's 32-bit byte size holds */

struct page *zero_page() { return virt_to_page(empty_zero_page); }

/*
 * The most sectors one bio of a bulk operation covers: what its 32-bit byte
 * size holds, in whole logical blocks, so the next bio starts on a block.
 */
sector_t max_bio_sectors(struct block_device *bdev)
{
	const sector_t bs = bdev_logical_block_size(bdev) >> 9;

	return MAX_BIO_SECTORS - MAX_BIO_SECTORS % bs;
}

/* Start and count must be whole logical blocks. */
bool range_aligned(struct block_device *bdev, sector_t sector, sector_t nr_sects)
{
	const sector_t bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;

	return !((sector | nr_sects) & bs_mask);
}

} // namespace

extern "C" {

struct bio *next_bio(struct bio *bio, unsigned int nr_pages, gfp_t gfp)
{
	struct bio *n = bio_alloc(gfp, nr_pages);

	if (bio) {
		bio_chain(bio, n);
		submit_bio(bio);
	}
	return n;
}

int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			   int flags, struct bio **biop)
{
	struct request_queue *q = bdev_get_queue(bdev);
	struct bio *bio = *biop;
	unsigned int granularity;
	unsigned int op;
	int alignment;

	if (!q)
		return -ENXIO;
	if (flags & BLKDEV_DISCARD_SECURE) {
		if ((flags & BLKDEV_DISCARD_ZERO) || !blk_queue_secure_erase(q))
			return -EOPNOTSUPP;
		op = REQ_OP_SECURE_ERASE;
	} else {
		if (!blk_queue_discard(q))
			return -EOPNOTSUPP;
		if ((flags & BLKDEV_DISCARD_ZERO) && !q->limits.discard_zeroes_data)
			return -EOPNOTSUPP;
		op = REQ_OP_DISCARD;
	}
	if (!range_aligned(bdev, sector, nr_sects))
		return -EINVAL;

	granularity = q->limits.discard_granularity >> 9;
	if (granularity < 1)
		granularity = 1;
	alignment = (int)((bdev_discard_alignment(bdev) >> 9) % granularity);
	const sector_t max_sects = max_bio_sectors(bdev);

	while (nr_sects) {
		sector_t req_sects = nr_sects < max_sects ? nr_sects : max_sects;
		const sector_t end_sect = sector + req_sects;

		/* A bio that does not end the range ends on a boundary the device can discard at. */
		if (req_sects < nr_sects && (int)(end_sect % granularity) != alignment) {
			sector_t aligned_end = end_sect - (sector_t)alignment;

			aligned_end -= aligned_end % granularity;
			aligned_end += (sector_t)alignment;
			req_sects = aligned_end - sector;
		}
		bio = next_bio(bio, 0, gfp_mask);
		bio->bi_iter.bi_sector = sector;
		bio->bi_bdev = bdev;
		bio_set_op_attrs(bio, op, 0);
		bio->bi_iter.bi_size = (unsigned int)(req_sects << 9);
		nr_sects -= req_sects;
		sector += req_sects;
	}
	*biop = bio;
	return 0;
}
EXPORT_SYMBOL(__blkdev_issue_discard);

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned long flags)
{
	struct bio *bio = nullptr;
	struct blk_plug plug;
	int ret;

	blk_start_plug(&plug);
	ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp_mask, (int)flags, &bio);
	if (!ret && bio) {
		ret = submit_bio_wait(bio);
		if (ret == -EOPNOTSUPP && !(flags & BLKDEV_DISCARD_ZERO))
			ret = 0;
		bio_put(bio);
	}
	blk_finish_plug(&plug);
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_discard);

int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			    struct page *page)
{
	struct request_queue *q = bdev_get_queue(bdev);
	struct bio *bio = nullptr;
	int ret = 0;

	if (!q)
		return -ENXIO;
	if (!range_aligned(bdev, sector, nr_sects))
		return -EINVAL;
	const unsigned int lbs = queue_logical_block_size(q) ? queue_logical_block_size(q) : 512;
	const sector_t max_sects = max_bio_sectors(bdev);
	while (nr_sects) {
		bio = next_bio(bio, 1, gfp_mask);
		bio->bi_iter.bi_sector = sector;
		bio->bi_bdev = bdev;
		bio->bi_vcnt = 1;
		bio->bi_io_vec->bv_page = page;
		bio->bi_io_vec->bv_offset = 0;
		bio->bi_io_vec->bv_len = lbs;
		bio_set_op_attrs(bio, REQ_OP_WRITE_SAME, 0);
		const sector_t n = nr_sects > max_sects ? max_sects : nr_sects;
		bio->bi_iter.bi_size = (unsigned int)(n << 9);
		nr_sects -= n;
		sector += n;
	}
	if (bio) {
		ret = submit_bio_wait(bio);
		bio_put(bio);
	}
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_write_same);

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 bool discard)
{
	struct request_queue *q = bdev_get_queue(bdev);
	struct bio *bio = nullptr;
	int ret = 0;

	if (discard && !blkdev_issue_discard(bdev, sector, nr_sects, gfp_mask, BLKDEV_DISCARD_ZERO))
		return 0;
	if (q && q->limits.max_write_same_sectors &&
	    !blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, zero_page()))
		return 0;
	if (!range_aligned(bdev, sector, nr_sects))
		return -EINVAL;
	while (nr_sects) {
		bio = next_bio(bio, (unsigned int)(nr_sects < 256 ? nr_sects : 256), gfp_mask);
		bio->bi_iter.bi_sector = sector;
		bio->bi_bdev = bdev;
		bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
		while (nr_sects) {
			const unsigned int sz = (unsigned int)((nr_sects < (PAGE_SIZE >> 9) ? nr_sects : (PAGE_SIZE >> 9)) << 9);
			const int added = bio_add_page(bio, zero_page(), sz, 0);

			nr_sects -= (unsigned int)added >> 9;
			sector += (unsigned int)added >> 9;
			if ((unsigned int)added < sz)
				break;
		}
	}
	if (bio) {
		ret = submit_bio_wait(bio);
		bio_put(bio);
	}
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_zeroout);

} // extern "C"
