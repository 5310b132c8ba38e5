/*
 * Physical segments of bios and requests, and the scatter list a driver's
 * DMA takes a request from: adjacent vectors become one segment when the
 * queue clusters, their memory is contiguous, the segment stays within
 * max_segment_size and does not cross a segment boundary.
 */
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/blk-integrity.h>
#include <varno/scatterlist.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/xen/xen.h>
#include "blk.h"

namespace {

/* Under Xen the pages must also be neighbours in machine memory, which is what the device sees. */
bool bvec_phys_mergeable(const struct bio_vec *a, const struct bio_vec *b)
{
	if (page_to_phys(a->bv_page) + a->bv_offset + a->bv_len != page_to_phys(b->bv_page) + b->bv_offset)
		return false;
	return !xen_domain() || xen_biovec_phys_mergeable(a, b);
}

/* Whether a segment from the start of a to the end of b stays within one boundary unit. */
bool bvec_seg_boundary(const struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b)
{
	const unsigned long mask = q->limits.seg_boundary_mask;
	const phys_addr_t start = page_to_phys(a->bv_page) + a->bv_offset;
	const phys_addr_t end = page_to_phys(b->bv_page) + b->bv_offset + b->bv_len - 1;

	return (start | mask) == (end | mask);
}

bool op_without_vectors(unsigned int op) { return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE; }

} // namespace

/* Whether bv may grow the segment that ends with prv (seg_size bytes so far). */
bool joins_segment(const struct request_queue *q, const struct bio_vec *prv, const struct bio_vec *bv,
		   unsigned int seg_size)
{
	return bvec_phys_mergeable(prv, bv) && bvec_seg_boundary(q, prv, bv) &&
	       seg_size + bv->bv_len <= q->limits.max_segment_size;
}

extern "C" {

/* The physical segments of a chain of bios, recording each bio's first and last segment sizes. */
unsigned int __blk_recalc_rq_segments(struct request_queue *q, struct bio *bio, bool no_sg_merge)
{
	struct bio_vec bv, bvprv = {};
	struct bvec_iter iter;
	unsigned int seg_size = 0, nr_phys_segs = 0;
	struct bio *fbio = bio, *bbio = nullptr;
	bool prev = false;

	if (!bio)
		return 0;
	if (op_without_vectors(bio_op(bio)))
		return bio->bi_vcnt ? 1 : 0;
	if (bio_op(bio) == REQ_OP_WRITE_SAME)
		return 1;
	const bool cluster = q->limits.cluster;
	for (; bio; bio = bio->bi_next) {
		bio_for_each_segment(bv, bio, iter) {
			/* With merging off, each vector is a segment of its own (bbio is the bio before this one). */
			if (no_sg_merge && bio != bbio && prev)
				prev = false;
			if (prev && cluster && joins_segment(q, &bvprv, &bv, seg_size)) {
				seg_size += bv.bv_len;
				bvprv = bv;
				continue;
			}
			if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
				fbio->bi_seg_front_size = seg_size;
			nr_phys_segs++;
			bvprv = bv;
			prev = true;
			seg_size = bv.bv_len;
		}
		bbio = bio;
	}
	if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
		fbio->bi_seg_front_size = seg_size;
	if (bbio && seg_size > bbio->bi_seg_back_size)
		bbio->bi_seg_back_size = seg_size;
	return nr_phys_segs;
}

void blk_recalc_rq_segments(struct request *rq)
{
	const bool no_sg_merge = rq->q->queue_flags & (1UL << QUEUE_FLAG_NO_SG_MERGE);

	rq->nr_phys_segments = (unsigned short)__blk_recalc_rq_segments(rq->q, rq->bio, no_sg_merge);
}
EXPORT_SYMBOL(blk_recalc_rq_segments);

void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
	unsigned int seg_cnt;

	if (bio_flagged(bio, BIO_CLONED)) {
		struct bio_vec bv;
		struct bvec_iter iter;

		seg_cnt = 0;
		bio_for_each_segment(bv, bio, iter)
			seg_cnt++;
	} else {
		seg_cnt = bio->bi_vcnt;
	}
	if ((q->queue_flags & (1UL << QUEUE_FLAG_NO_SG_MERGE)) && seg_cnt < queue_max_segments(q)) {
		bio->bi_phys_segments = seg_cnt;
	} else {
		struct bio *nxt = bio->bi_next;

		bio->bi_next = nullptr;
		bio->bi_phys_segments = __blk_recalc_rq_segments(q, bio, false);
		bio->bi_next = nxt;
	}
	bio_set_flag(bio, BIO_SEG_VALID);
}
EXPORT_SYMBOL(blk_recount_segments);

/*
 * From now on the request's fail-fast bits follow its first bio: each bio
 * keeps the bits it came with, which a mixed merge would otherwise lose.
 */
void blk_rq_set_mixed_merge(struct request *rq)
{
	const unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;

	if (rq->cmd_flags & REQ_MIXED_MERGE)
		return;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		WARN_ON_ONCE((bio->bi_opf & REQ_FAILFAST_MASK) && (bio->bi_opf & REQ_FAILFAST_MASK) != ff);
		bio->bi_opf |= ff;
	}
	rq->cmd_flags |= REQ_MIXED_MERGE;
}
EXPORT_SYMBOL(blk_rq_set_mixed_merge);

int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
	struct scatterlist *sg = nullptr;
	struct bio_vec bvec, bvprv = {};
	struct bvec_iter iter;
	int nsegs = 0;

	if (!rq->bio)
		return 0;
	if (op_without_vectors(req_op(rq)) || req_op(rq) == REQ_OP_WRITE_SAME) {
		struct bio *bio = rq->bio;

		if (!bio->bi_vcnt && req_op(rq) != REQ_OP_WRITE_SAME)
			return 0;
		bvec = bio_iter_iovec(bio, bio->bi_iter);
		sg = sglist;
		sg_set_page(sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
		nsegs = 1;
		goto mark_end;
	}
	{
		const bool cluster = q->limits.cluster;

		for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
			bio_for_each_segment(bvec, bio, iter) {
				if (sg && cluster && joins_segment(q, &bvprv, &bvec, sg->length)) {
					sg->length += bvec.bv_len;
					bvprv = bvec;
					continue;
				}
				if (!sg) {
					sg = sglist;
				} else {
					/* A list left from a longer mapping must not end here. */
					sg_unmark_end(sg);
					sg = sg_next(sg);
				}
				sg_set_page(sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
				nsegs++;
				bvprv = bvec;
			}
		}
	}
	if ((rq->cmd_flags & (1U << __REQ_COPY_USER)) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
		const unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;

		sg->length += pad_len;
		rq->extra_len += pad_len;
	}
	if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
		if (req_op(rq) != REQ_OP_READ)
			memset(q->dma_drain_buffer, 0, q->dma_drain_size);
		sg_unmark_end(sg);
		sg = sg_next(sg);
		sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
			    (unsigned int)offset_in_page(q->dma_drain_buffer));
		nsegs++;
		rq->extra_len += q->dma_drain_size;
	}
mark_end:
	if (sg)
		sg_mark_end(sg);
	WARN_ON(nsegs > rq->nr_phys_segments);
	return nsegs;
}
EXPORT_SYMBOL(blk_rq_map_sg);

/*
 * May bio join req at its back (or front)? Only when the device takes the
 * gap between the two (a virtual-boundary device takes none), the sum stays
 * within the request's sector limit and the segments within max_segments.
 * A request that cannot grow is kept from further merge attempts.
 */
namespace {

bool bvec_gap_to_prev(struct request_queue *q, const struct bio_vec *prev, unsigned int offset)
{
	if (!q->limits.virt_boundary_mask)
		return false;
	return (offset & q->limits.virt_boundary_mask) ||
	       ((prev->bv_offset + prev->bv_len) & q->limits.virt_boundary_mask);
}

/* Whether the data of next cannot follow that of prev without a gap the device refuses. */
bool bios_gap(struct request_queue *q, struct bio *prev, struct bio *next)
{
	if (!q->limits.virt_boundary_mask || !bio_has_data(prev) || !bio_has_data(next))
		return false;
	struct bio_vec pb, nb = bio_iter_iovec(next, next->bi_iter);

	bio_get_last_bvec(prev, &pb);
	return bvec_gap_to_prev(q, &pb, nb.bv_offset);
}

/*
 * Whether the protection data of next cannot follow that of prev in one
 * request of a virtual-boundary device: the same rule as for the data.
 */
bool integrity_gap(struct request_queue *q, struct request *req, struct bio *prev, struct bio *next)
{
	if (!(req->cmd_flags & (1U << __REQ_INTEGRITY)) || !q->limits.virt_boundary_mask)
		return false;
	struct bio_integrity_payload *bp = bio_integrity(prev), *bn = bio_integrity(next);

	if (!bp || !bn || !bp->bip_vcnt || !bn->bip_vcnt)
		return false;
	return bvec_gap_to_prev(q, &bp->bip_vec[bp->bip_vcnt - 1], bn->bip_vec[0].bv_offset);
}

unsigned int merge_sector_limit(struct request *req, sector_t offset)
{
	struct request_queue *q = req->q;

	if (req->cmd_type != REQ_TYPE_FS)
		return queue_max_hw_sectors(q);
	unsigned int max;
	switch (req_op(req)) {
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		max = q->limits.max_discard_sectors < 8388607u ? q->limits.max_discard_sectors : 8388607u;
		break;
	case REQ_OP_WRITE_SAME:
		max = q->limits.max_write_same_sectors;
		break;
	default:
		max = queue_max_sectors(q);
	}
	/*
	 * Discards of either kind may span chunks: the device splits nothing it
	 * erases. The cap is the room left in the chunk alone: the operation's
	 * own limit is above (a write-same's is not max_sectors).
	 */
	if (const unsigned int chunk_sectors = q->limits.chunk_sectors;
	    chunk_sectors && req_op(req) != REQ_OP_DISCARD && req_op(req) != REQ_OP_SECURE_ERASE) {
		const unsigned int chunk = chunk_sectors - (unsigned int)(offset & (chunk_sectors - 1));

		if (chunk < max)
			max = chunk;
	}
	return max;
}

int no_merge(struct request_queue *q, struct request *req)
{
	req->cmd_flags |= REQ_NOMERGE;
	if (req == q->last_merge)
		q->last_merge = nullptr;
	return 0;
}

int merge_segments(struct request_queue *q, struct request *req, struct bio *bio)
{
	const unsigned int segs = (unsigned int)bio_phys_segments(q, bio);

	if (req->nr_phys_segments + segs > queue_max_segments(q) || !blk_integrity_merge_bio(q, req, bio))
		return no_merge(q, req);
	req->nr_phys_segments = (unsigned short)(req->nr_phys_segments + segs);
	return 1;
}

} // namespace

int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (bios_gap(q, req->biotail, bio) || integrity_gap(q, req, req->biotail, bio))
		return 0;
	if (blk_rq_sectors(req) + bio_sectors(bio) > merge_sector_limit(req, blk_rq_pos(req)))
		return no_merge(q, req);
	if (!bio_flagged(req->biotail, BIO_SEG_VALID))
		blk_recount_segments(q, req->biotail);
	return merge_segments(q, req, bio);
}
EXPORT_SYMBOL(ll_back_merge_fn);

int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (bios_gap(q, bio, req->bio) || integrity_gap(q, req, bio, req->bio))
		return 0;
	if (blk_rq_sectors(req) + bio_sectors(bio) > merge_sector_limit(req, bio->bi_iter.bi_sector))
		return no_merge(q, req);
	if (!bio_flagged(req->bio, BIO_SEG_VALID))
		blk_recount_segments(q, req->bio);
	return merge_segments(q, req, bio);
}
EXPORT_SYMBOL(ll_front_merge_fn);

} // extern "C"

/* The gap and size rules of a merge of two requests, next after req. */
bool blk_rq_merge_gap(struct request_queue *q, struct request *req, struct request *next)
{
	return bios_gap(q, req->biotail, next->bio);
}

unsigned int blk_rq_merge_sector_limit(struct request *req)
{
	return merge_sector_limit(req, blk_rq_pos(req));
}

/*
 * Whether the last segment of prev and the first of next become one when
 * next's chain follows prev's: the queue clusters, the two fit one
 * segment, and (with data) they are physically contiguous within one
 * boundary window.
 */
bool blk_rq_merge_joins_segments(struct request_queue *q, struct bio *prev, struct bio *next)
{
	if (!q->limits.cluster)
		return false;
	if (prev->bi_seg_back_size + next->bi_seg_front_size > q->limits.max_segment_size)
		return false;
	if (!bio_has_data(prev))
		return true;
	struct bio_vec end_bv, nxt_bv = bio_iter_iovec(next, next->bi_iter);

	bio_get_last_bvec(prev, &end_bv);
	return bvec_phys_mergeable(&end_bv, &nxt_bv) && bvec_seg_boundary(q, &end_bv, &nxt_bv);
}
