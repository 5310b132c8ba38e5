/*
 * Integrity payloads of bios: the buffer of protection tuples a bio carries
 * to a disk that stores them, generated before a write goes down and
 * verified in "kintegrityd" after a read has come back.
 */
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/blk-integrity.h>
#include <varno/mempool.h>
#include <varno/highmem.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/workqueue.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/init.h>

namespace {

struct kmem_cache *bip_slab;
struct workqueue_struct *kintegrityd_wq;

struct blk_integrity *bdev_get_integrity(struct block_device *bdev)
{
	return &bdev->bd_disk->queue->integrity;
}

/* Protection bytes for sectors 512-byte sectors of data. */
unsigned int bio_integrity_bytes(const struct blk_integrity *bi, unsigned int sectors)
{
	return (sectors >> (bi->interval_exp - 9)) * bi->tuple_size;
}

/* Runs the profile function over the bio's data from its current position. */
int bio_integrity_process(struct bio *bio, struct bvec_iter *proc_iter, integrity_processing_fn *proc_fn)
{
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity_iter iter;
	struct bvec_iter bviter;
	struct bio_vec bv;
	int ret = 0;

	iter.disk_name = bio->bi_bdev->bd_disk->disk_name;
	iter.interval = (unsigned short)(1U << bi->interval_exp);
	iter.seed = bip->bip_iter.bi_sector;
	iter.prot_buf = (char *)page_address(bip->bip_vec->bv_page) + bip->bip_vec->bv_offset;
	/*
	 * The buffer holds tuples for the whole intervals only: a partial last
	 * one is left out of the walk, or the profile would take a tuple past
	 * the buffer's end for it (writing one there, or checking what lies there).
	 */
	const char *prot_end = (char *)iter.prot_buf + bio_integrity_bytes(bi, proc_iter->bi_size >> 9);
	for (bviter = *proc_iter; bviter.bi_size && ((bv = bio_iter_iovec(bio, bviter)), 1);
	     bvec_iter_advance(bio->bi_io_vec, &bviter, bv.bv_len)) {
		const unsigned long tuples_left =
			(unsigned long)(prot_end - (char *)iter.prot_buf) / bi->tuple_size;
		unsigned int len = bv.bv_len;

		if (!tuples_left)
			break;
		if ((unsigned long)len > tuples_left << bi->interval_exp)
			len = (unsigned int)(tuples_left << bi->interval_exp);
		void *kaddr = kmap_atomic(bv.bv_page);

		iter.data_buf = (char *)kaddr + bv.bv_offset;
		iter.data_size = len;
		ret = proc_fn(&iter);
		kunmap_atomic(kaddr);
		if (ret)
			break;
	}
	return ret;
}

void bio_integrity_verify_fn(struct work_struct *work)
{
	struct bio_integrity_payload *bip = container_of(work, struct bio_integrity_payload, bip_work);
	struct bio *bio = bip->bip_bio;
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);

	/* The data as it was when prepared: the bio itself has been advanced past it by now. */
	bio->bi_error = bio_integrity_process(bio, &bip->bio_iter, bi->profile->verify_fn);
	bio->bi_end_io = bip->bip_end_io;
	bio_endio(bio);
}

} // namespace

extern "C" {

struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs)
{
	struct bio_integrity_payload *bip;
	struct bio_set *bs = bio->bi_pool;
	unsigned int inline_vecs;

	if (!bs || !bs->bio_integrity_pool) {
		bip = (struct bio_integrity_payload *)kmalloc(sizeof(*bip) + sizeof(struct bio_vec) * nr_vecs,
							      gfp_mask);
		inline_vecs = nr_vecs;
	} else {
		bip = (struct bio_integrity_payload *)mempool_alloc(bs->bio_integrity_pool, gfp_mask);
		inline_vecs = BIP_INLINE_VECS;
	}
	if (!bip)
		return (struct bio_integrity_payload *)ERR_PTR(-ENOMEM);
	memset(bip, 0, sizeof(*bip));
	if (nr_vecs > inline_vecs) {
		unsigned long idx = 0;

		bip->bip_vec = bvec_alloc(gfp_mask, (int)nr_vecs, &idx, bs->bvec_integrity_pool);
		if (!bip->bip_vec) {
			mempool_free(bip, bs->bio_integrity_pool);
			return (struct bio_integrity_payload *)ERR_PTR(-ENOMEM);
		}
		bip->bip_max_vcnt = (unsigned short)bvec_nr_vecs((unsigned short)idx);
		bip->bip_slab = (unsigned short)idx;
	} else {
		bip->bip_vec = bip->bip_inline_vecs;
		bip->bip_max_vcnt = (unsigned short)inline_vecs;
	}
	bip->bip_bio = bio;
	bio->bi_integrity = bip;
	bio->bi_opf |= 1U << __REQ_INTEGRITY;
	return bip;
}
EXPORT_SYMBOL(bio_integrity_alloc);

void bio_integrity_free(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct bio_set *bs = bio->bi_pool;

	if (bip->bip_flags & BIP_BLOCK_INTEGRITY)
		kfree((char *)page_address(bip->bip_vec->bv_page) + bip->bip_vec->bv_offset);
	if (bs && bs->bio_integrity_pool) {
		bvec_free(bs->bvec_integrity_pool, bip->bip_vec, bip->bip_slab);
		mempool_free(bip, bs->bio_integrity_pool);
	} else {
		kfree(bip);
	}
	bio->bi_integrity = nullptr;
	bio->bi_opf &= ~(1U << __REQ_INTEGRITY);
}
EXPORT_SYMBOL(bio_integrity_free);

int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct request_queue *q = bio->bi_bdev->bd_disk->queue;

	if (bip->bip_vcnt >= bip->bip_max_vcnt) {
		printk(KERN_ERR "%s: bip_vec full\n", __func__);
		return 0;
	}
	if (bip->bip_vcnt && q->limits.virt_boundary_mask) {
		const struct bio_vec *prev = &bip->bip_vec[bip->bip_vcnt - 1];

		if (offset || ((prev->bv_offset + prev->bv_len) & q->limits.virt_boundary_mask))
			return 0;
	}
	struct bio_vec *iv = &bip->bip_vec[bip->bip_vcnt];
	iv->bv_page = page;
	iv->bv_len = len;
	iv->bv_offset = offset;
	bip->bip_vcnt++;
	return (int)len;
}
EXPORT_SYMBOL(bio_integrity_add_page);

bool bio_integrity_enabled(struct bio *bio)
{
	if (!bio_has_data(bio) || bio_op(bio) == REQ_OP_WRITE_SAME)
		return false;
	if (bio_integrity(bio))
		return false;
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	if (!bi->profile)
		return false;
	if (bio_data_dir(bio) == 0 && bi->profile->verify_fn && (bi->flags & BLK_INTEGRITY_VERIFY))
		return true;
	if (bio_data_dir(bio) == 1 && bi->profile->generate_fn && (bi->flags & BLK_INTEGRITY_GENERATE))
		return true;
	return false;
}
EXPORT_SYMBOL(bio_integrity_enabled);

/*
 * Attaches a protection buffer for the bio's data; a write's tuples are
 * generated here, a read's are verified once it has completed.
 */
int bio_integrity_prep(struct bio *bio)
{
	struct bio_integrity_payload *bip;
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	struct request_queue *q = bio->bi_bdev->bd_disk->queue;

	BUG_ON(!bi->profile);
	BUG_ON(bio_integrity(bio));

	const unsigned int len = bio_integrity_bytes(bi, bio_sectors(bio));
	/*
	 * Not one whole interval (or tuples of no bytes): no tuple to carry,
	 * and a payload without a vector would leave its buffer's address,
	 * which generation, verification and the free all take from the first
	 * vector, unset.
	 */
	if (!len)
		return 0;
	char *buf = (char *)kmalloc(len, GFP_NOIO | q->bounce_gfp);
	if (!buf) {
		printk(KERN_ERR "could not allocate integrity buffer\n");
		return -ENOMEM;
	}
	const unsigned long end = ((unsigned long)buf + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	const unsigned long start = (unsigned long)buf >> PAGE_SHIFT;
	const unsigned int nr_pages = (unsigned int)(end - start);

	bip = bio_integrity_alloc(bio, GFP_NOIO, nr_pages);
	if (IS_ERR(bip)) {
		printk(KERN_ERR "could not allocate data integrity bioset\n");
		kfree(buf);
		return (int)PTR_ERR(bip);
	}
	bip->bip_flags |= BIP_BLOCK_INTEGRITY;
	bip->bip_iter.bi_size = len;
	bip->bip_iter.bi_sector = bio->bi_iter.bi_sector;
	if (bi->flags & BLK_INTEGRITY_IP_CHECKSUM)
		bip->bip_flags |= BIP_IP_CHECKSUM;

	/* The buffer page by page: it is in the direct map, so each piece is a page of it. */
	unsigned int offset = (unsigned int)offset_in_page(buf);
	unsigned int left = len;
	for (unsigned int i = 0; i < nr_pages && left; i++) {
		unsigned int bytes = (unsigned int)PAGE_SIZE - offset;

		if (bytes > left)
			bytes = left;
		const int ret = bio_integrity_add_page(bio, virt_to_page(buf), bytes, offset);
		if (ret == 0) {
			/* Not one byte of it could be attached: nothing protects this bio. */
			if (i == 0) {
				/* No vector holds the buffer's address: it is freed here, not through one. */
				bip->bip_flags &= (unsigned short)~BIP_BLOCK_INTEGRITY;
				bio_integrity_free(bio);
				kfree(buf);
				return -ENOMEM;
			}
			return 0;
		}
		if ((unsigned int)ret < bytes)
			break;
		buf += bytes;
		left -= bytes;
		offset = 0;
	}
	bip->bio_iter = bio->bi_iter;
	if (bio_data_dir(bio) == 0) {
		bip->bip_end_io = bio->bi_end_io;
		bio->bi_end_io = bio_integrity_endio;
	} else {
		bio_integrity_process(bio, &bio->bi_iter, bi->profile->generate_fn);
	}
	return 0;
}
EXPORT_SYMBOL(bio_integrity_prep);

/* A read's data is in: its tuples are checked in the work queue, never here. */
void bio_integrity_endio(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);

	BUG_ON(bip->bip_bio != bio);
	if (bio->bi_error) {
		bio->bi_end_io = bip->bip_end_io;
		bio_endio(bio);
		return;
	}
	INIT_WORK(&bip->bip_work, bio_integrity_verify_fn);
	queue_work(kintegrityd_wq, &bip->bip_work);
}
EXPORT_SYMBOL(bio_integrity_endio);

void bio_integrity_advance(struct bio *bio, unsigned int bytes_done)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	unsigned int bytes = bio_integrity_bytes(bi, bytes_done >> 9);

	/* As a bio's own walk: a move past the end stops there, not below a size of zero. */
	if (unlikely(bytes > bip->bip_iter.bi_size)) {
		WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
		bytes = bip->bip_iter.bi_size;
	}
	bvec_iter_advance(bip->bip_vec, &bip->bip_iter, bytes);
}
EXPORT_SYMBOL(bio_integrity_advance);

void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);

	bio_integrity_advance(bio, offset << 9);
	bip->bip_iter.bi_size = bio_integrity_bytes(bi, sectors);
	bip->bio_iter = bio->bi_iter;
}
EXPORT_SYMBOL(bio_integrity_trim);

/* The clone shares the source's protection buffer; the source keeps owning it. */
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask)
{
	struct bio_integrity_payload *bip_src = bio_integrity(bio_src);

	BUG_ON(!bip_src);
	struct bio_integrity_payload *bip = bio_integrity_alloc(bio, gfp_mask, bip_src->bip_vcnt);
	if (IS_ERR(bip))
		return (int)PTR_ERR(bip);
	memcpy(bip->bip_vec, bip_src->bip_vec, bip_src->bip_vcnt * sizeof(struct bio_vec));
	bip->bip_vcnt = bip_src->bip_vcnt;
	bip->bip_iter = bip_src->bip_iter;
	bip->bio_iter = bio->bi_iter;
	return 0;
}
EXPORT_SYMBOL(bio_integrity_clone);

int bioset_integrity_create(struct bio_set *bs, int pool_size)
{
	if (bs->bio_integrity_pool)
		return 0;
	bs->bio_integrity_pool = mempool_create_slab_pool(pool_size, bip_slab);
	if (!bs->bio_integrity_pool)
		return -1;
	bs->bvec_integrity_pool = mempool_create_kmalloc_pool(pool_size, BIO_MAX_PAGES * sizeof(struct bio_vec));
	if (!bs->bvec_integrity_pool) {
		mempool_destroy(bs->bio_integrity_pool);
		bs->bio_integrity_pool = nullptr;
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(bioset_integrity_create);

void bioset_integrity_free(struct bio_set *bs)
{
	if (bs->bio_integrity_pool)
		mempool_destroy(bs->bio_integrity_pool);
	if (bs->bvec_integrity_pool)
		mempool_destroy(bs->bvec_integrity_pool);
	bs->bio_integrity_pool = nullptr;
	bs->bvec_integrity_pool = nullptr;
}
EXPORT_SYMBOL(bioset_integrity_free);

void blk_flush_integrity(void)
{
	flush_workqueue(kintegrityd_wq);
}
EXPORT_SYMBOL(blk_flush_integrity);

void __init bio_integrity_init(void)
{
	kintegrityd_wq = alloc_workqueue("kintegrityd", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_CPU_INTENSIVE, 1);
	if (!kintegrityd_wq)
		panic("Failed to create kintegrityd\n");
	bip_slab = kmem_cache_create("bio_integrity_payload",
				     sizeof(struct bio_integrity_payload) + sizeof(struct bio_vec) * BIP_INLINE_VECS,
				     0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

} // extern "C"
