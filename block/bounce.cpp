/*
 * Bounce buffers for devices that reach only the first 16 MiB by DMA: a
 * bio with pages above the queue's limit is replaced by a clone whose far
 * pages are swapped for pages of a reserve pool from the DMA zone (written
 * data copied in; read data copied back when the clone completes).
 */
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/mempool.h>
#include <varno/highmem.h>
#include <varno/vmstat.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/trace_events_block.h>
#include <varno/backing-dev.h>
#include <varno/jiffies.h>
#include <asm/setup.h>
#include "blk.h"

namespace {

constexpr int ISA_POOL_SIZE = 16;

mempool_t *isa_page_pool;

/* Copies what a read brought into bounce pages back to the submitted bio's pages. */
void copy_to_high_bio_irq(struct bio *to, struct bio *from)
{
	struct bvec_iter iter;
	struct bio_vec tovec;
	unsigned int i = 0;

	bio_for_each_segment(tovec, to, iter) {
		struct bio_vec *fromvec = &from->bi_io_vec[i++];

		if (tovec.bv_page == fromvec->bv_page)
			continue;
		memcpy((char *)page_address(tovec.bv_page) + tovec.bv_offset,
		       (char *)page_address(fromvec->bv_page) + tovec.bv_offset, tovec.bv_len);
	}
}

void bounce_end_io(struct bio *bio, mempool_t *pool)
{
	auto *bio_orig = static_cast<struct bio *>(bio->bi_private);
	const struct bio_vec *orig_vec = &bio_orig->bi_io_vec[bio_orig->bi_iter.bi_idx];

	/*
	 * The clone's vectors, one for each of the submitted bio's from its
	 * current one on (a write-same bio has just the one it repeats).
	 */
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bvec = &bio->bi_io_vec[i];

		if (bvec->bv_page == orig_vec[i].bv_page)
			continue;
		dec_zone_page_state(bvec->bv_page, NR_BOUNCE);
		mempool_free(bvec->bv_page, pool);
	}
	/*
	 * The submitted bio may end a chain whose earlier bios failed already:
	 * their error stands unless the clone brings one of its own.
	 */
	if (bio->bi_error)
		bio_orig->bi_error = bio->bi_error;
	bio_endio(bio_orig);
	/* Ended: an unmapping that still holds the clone (bounce_end_unsent) leaves it alone. */
	bio->bi_end_io = nullptr;
	bio_put(bio);
}

/* A failed read leaves the submitted pages as they were. */
void bounce_end_io_read_pool(struct bio *bio, mempool_t *pool)
{
	if (!bio->bi_error)
		copy_to_high_bio_irq(static_cast<struct bio *>(bio->bi_private), bio);
	bounce_end_io(bio, pool);
}

void bounce_end_io_write_isa(struct bio *bio) { bounce_end_io(bio, isa_page_pool); }

void bounce_end_io_read_isa(struct bio *bio) { bounce_end_io_read_pool(bio, isa_page_pool); }

/*
 * The callbacks of a general high-memory page pool. Every queue here reaches
 * all memory or is ISA-limited, so no such pool is ever made and these are
 * never installed; they pass no pool.
 */
[[maybe_unused]] void bounce_end_io_write(struct bio *bio) { bounce_end_io(bio, nullptr); }

[[maybe_unused]] void bounce_end_io_read(struct bio *bio) { bounce_end_io_read_pool(bio, nullptr); }

/* Out of line: nearly every queue reaches all memory and returns before it. */
noinline void __blk_queue_bounce(struct request_queue *q, struct bio **bio_orig, mempool_t *pool)
{
	struct bio *orig = *bio_orig;
	struct bvec_iter iter;
	struct bio_vec from;
	bool far = false;
	unsigned int segs = 1;

	if (bio_op(orig) == REQ_OP_WRITE_SAME) {
		/* Its one block stands for the whole range: the segment walk would not move past it. */
		far = page_to_pfn(orig->bi_io_vec[orig->bi_iter.bi_idx].bv_page) > q->limits.bounce_pfn;
	} else {
		segs = 0;
		bio_for_each_segment(from, orig, iter) {
			segs++;
			if (page_to_pfn(from.bv_page) > q->limits.bounce_pfn)
				far = true;
		}
	}
	if (!far)
		return;
	/*
	 * The clone keeps one vector per remaining segment, in order, for the
	 * way back. A bio set's largest vector array holds BIO_MAX_PAGES; a
	 * pass-through bio built with bio_kmalloc() may have more, and its
	 * clone comes from the heap, waited for as the set's pool would be.
	 */
	struct bio *bio;
	if (segs <= BIO_MAX_PAGES)
		bio = bio_clone_bioset(orig, GFP_NOIO, fs_bio_set);
	else
		while (!(bio = bio_clone_bioset(orig, GFP_NOIO, nullptr)))
			congestion_wait(BLK_RW_ASYNC, HZ / 50);
	const bool rw = op_is_write(bio_op(orig));
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *to = &bio->bi_io_vec[i];
		struct page *page = to->bv_page;

		if (page_to_pfn(page) <= q->limits.bounce_pfn)
			continue;
		to->bv_page = (struct page *)mempool_alloc(pool, q->bounce_gfp);
		inc_zone_page_state(to->bv_page, NR_BOUNCE);
		if (rw) {
			char *vfrom = (char *)kmap_atomic(page);

			memcpy((char *)page_address(to->bv_page) + to->bv_offset, vfrom + to->bv_offset, to->bv_len);
			kunmap_atomic(vfrom);
		} else {
			/*
			 * The whole segment is copied back, also what a short
			 * transfer left unwritten: that must not be an earlier
			 * user's data left in the pool page.
			 */
			memset((char *)page_address(to->bv_page) + to->bv_offset, 0, to->bv_len);
		}
	}
	trace_block_bio_bounce(q, orig);
	bio_set_flag(bio, BIO_BOUNCED);
	bio->bi_end_io = rw ? bounce_end_io_write_isa : bounce_end_io_read_isa;
	bio->bi_private = orig;
	*bio_orig = bio;
}

} // namespace

extern "C" {

void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data)
{
	return mempool_alloc_pages(gfp_mask | GFP_DMA, data);
}
EXPORT_SYMBOL(mempool_alloc_pages_isa);

int init_emergency_isa_pool(void)
{
	if (READ_ONCE(isa_page_pool))
		return 0;
	mempool_t *pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, (void *)0);
	BUG_ON(!pool);
	/* Two first users at once: one pool stays, the other goes. */
	mempool_t *none = nullptr;
	if (!__atomic_compare_exchange_n(&isa_page_pool, &none, pool, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		mempool_destroy(pool);
		return 0;
	}
	pr_info("bounce: isa pool size: %d pages\n", ISA_POOL_SIZE);
	return 0;
}
EXPORT_SYMBOL(init_emergency_isa_pool);

/* The bounce of a bio with data on an ISA-limited queue, once blk_queue_bounce_inline's tests found one. */
void blk_queue_bounce_isa(struct request_queue *q, struct bio **bio_orig)
{
	BUG_ON(!isa_page_pool);
	__blk_queue_bounce(q, bio_orig, isa_page_pool);
}

/*
 * A bounce clone its holder gives up without its having been sent (a
 * mapping undone): it ends as a failed transfer, so its bounce pages go
 * back and a read copies nothing into the submitted pages. One that ended
 * already is left alone.
 */
void bounce_end_unsent(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_BOUNCED) || !bio->bi_end_io)
		return;
	bio->bi_error = -EIO;
	bio_endio(bio);
}

void blk_queue_bounce(struct request_queue *q, struct bio **bio_orig)
{
	blk_queue_bounce_inline(q, bio_orig);
}
EXPORT_SYMBOL(blk_queue_bounce);

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
	const unsigned long b_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);

	q->bounce_gfp = GFP_NOIO;
	if (b_pfn < 0xfffff) {
		init_emergency_isa_pool();
		q->bounce_gfp = GFP_NOIO | GFP_DMA;
		q->limits.bounce_pfn = b_pfn;
	} else {
		q->limits.bounce_pfn = max(b_pfn, max_low_pfn);
	}
}
EXPORT_SYMBOL(blk_queue_bounce_limit);

} // extern "C"
