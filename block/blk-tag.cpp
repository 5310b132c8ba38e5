/*
 * Tags of request-function queues: a map of small integers naming the
 * requests a queueing device holds, kept by the block layer for drivers
 * that ask. A few tags stay back for synchronous I/O. All of it runs under
 * the queue lock; a map shared by several queues claims and frees its bits
 * atomically.
 */
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/bitops.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/bug.h>

namespace {

int init_tag_map(struct request_queue *q, struct blk_queue_tag *tags, int depth)
{
	/* In 64 bits: twice a limit past 2^30 is no int. */
	if (q && depth > 0 && (unsigned long)depth > q->nr_requests * 2) {
		depth = (int)(q->nr_requests * 2);
		pr_err("%s: adjusted depth to %d\n", "init_tag_map", depth);
	}
	auto *tag_index = (struct request **)kcalloc((size_t)depth, sizeof(struct request *), GFP_ATOMIC);
	auto *tag_map = (unsigned long *)kcalloc(BITS_TO_LONGS(depth), sizeof(unsigned long), GFP_ATOMIC);
	if (!tag_index || !tag_map) {
		kfree(tag_index);
		kfree(tag_map);
		return -ENOMEM;
	}
	tags->real_max_depth = depth;
	tags->max_depth = depth;
	tags->tag_index = tag_index;
	tags->tag_map = tag_map;
	return 0;
}

struct blk_queue_tag *__blk_queue_init_tags(struct request_queue *q, int depth, int alloc_policy)
{
	auto *tags = (struct blk_queue_tag *)kzalloc(sizeof(struct blk_queue_tag), GFP_ATOMIC);

	if (!tags)
		return nullptr;
	if (init_tag_map(q, tags, depth)) {
		kfree(tags);
		return nullptr;
	}
	atomic_set(&tags->refcnt, 1);
	tags->alloc_policy = alloc_policy;
	tags->next_tag = 0;
	return tags;
}

/* Drops one sharer; the last one finds every tag free and frees the map. */
void __blk_free_tags(struct blk_queue_tag *bqt)
{
	if (!atomic_dec_and_test(&bqt->refcnt))
		return;
	BUG_ON(find_first_bit(bqt->tag_map, (unsigned long)bqt->max_depth) < (unsigned long)bqt->max_depth);
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	kfree(bqt);
}

/* The first free bit in [from, to), or to. */
int find_free(struct blk_queue_tag *bqt, int from, int to)
{
	return (int)find_next_zero_bit(bqt->tag_map, (unsigned long)to, (unsigned long)from);
}

} // namespace

extern "C" {

struct blk_queue_tag *blk_init_tags(int depth, int alloc_policy)
{
	return __blk_queue_init_tags(nullptr, depth, alloc_policy);
}
EXPORT_SYMBOL(blk_init_tags);

void blk_free_tags(struct blk_queue_tag *bqt)
{
	__blk_free_tags(bqt);
}
EXPORT_SYMBOL(blk_free_tags);

void __blk_queue_free_tags(struct request_queue *q)
{
	struct blk_queue_tag *bqt = q->queue_tags;

	if (!bqt)
		return;
	__blk_free_tags(bqt);
	q->queue_tags = nullptr;
	blk_queue_flag_clear(QUEUE_FLAG_QUEUED, q);
}
EXPORT_SYMBOL(__blk_queue_free_tags);

void blk_queue_free_tags(struct request_queue *q)
{
	blk_queue_flag_clear(QUEUE_FLAG_QUEUED, q);
}
EXPORT_SYMBOL(blk_queue_free_tags);

int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags, int alloc)
{
	BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
	if (!tags && !q->queue_tags) {
		tags = __blk_queue_init_tags(q, depth, alloc);
		if (!tags)
			return -ENOMEM;
	} else if (q->queue_tags) {
		int rc = blk_queue_resize_tags(q, depth);
		if (rc)
			return rc;
		blk_queue_flag_set(QUEUE_FLAG_QUEUED, q);
		return 0;
	} else {
		atomic_inc(&tags->refcnt);
	}
	q->queue_tags = tags;
	blk_queue_flag_set(QUEUE_FLAG_QUEUED, q);
	INIT_LIST_HEAD(&q->tag_busy_list);
	return 0;
}
EXPORT_SYMBOL(blk_queue_init_tags);

int blk_queue_resize_tags(struct request_queue *q, int new_depth)
{
	struct blk_queue_tag *bqt = q->queue_tags;

	if (!bqt)
		return -ENXIO;
	/* Tags above a lower depth may still be out: nothing shrinks. */
	if (new_depth <= bqt->real_max_depth) {
		bqt->max_depth = new_depth;
		return 0;
	}
	if (atomic_read(&bqt->refcnt) != 1)
		return -EBUSY;
	struct request **tag_index = bqt->tag_index;
	unsigned long *tag_map = bqt->tag_map;
	const int max_depth = bqt->real_max_depth;
	/* A failed growth leaves the map as it was, a lowered depth in use too. */
	if (init_tag_map(q, bqt, new_depth))
		return -ENOMEM;
	/*
	 * The depth was cut to twice the queue's requests, down to no more than
	 * the old arrays hold (the queue's nr_requests was lowered since): those
	 * arrays stay, since their upper tags may still be out, and only the
	 * depth in use changes.
	 */
	if (bqt->real_max_depth <= max_depth) {
		const int depth = bqt->real_max_depth;

		kfree(bqt->tag_index);
		kfree(bqt->tag_map);
		bqt->tag_index = tag_index;
		bqt->tag_map = tag_map;
		bqt->real_max_depth = max_depth;
		bqt->max_depth = depth;
		return 0;
	}
	memcpy(bqt->tag_index, tag_index, (size_t)max_depth * sizeof(struct request *));
	memcpy(bqt->tag_map, tag_map, BITS_TO_LONGS(max_depth) * sizeof(unsigned long));
	kfree(tag_index);
	kfree(tag_map);
	return 0;
}
EXPORT_SYMBOL(blk_queue_resize_tags);

int blk_queue_start_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	int tag;

	if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
		pr_err("%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag", rq,
		       rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
		BUG();
	}
	/* Two tags (one at depths 2 and 3) are kept for synchronous I/O. */
	unsigned int max_depth = (unsigned int)bqt->max_depth;
	if (!rq_is_sync(rq) && max_depth > 1) {
		switch (max_depth) {
		case 2:
			max_depth = 1;
			break;
		case 3:
			max_depth = 2;
			break;
		default:
			max_depth -= 2;
		}
		if (q->in_flight[0] > max_depth)
			return 1;
	}
	do {
		if (bqt->alloc_policy == BLK_TAG_ALLOC_FIFO) {
			tag = find_free(bqt, 0, (int)max_depth);
			if (tag >= (int)max_depth)
				return 1;
		} else {
			/*
			 * A depth lowered since the last tag may leave the round past
			 * its end: it goes on from 0, never above the depth in use.
			 */
			const int start = bqt->next_tag < bqt->max_depth ? bqt->next_tag : 0;
			const int size = min(bqt->max_depth, (int)max_depth + start);

			tag = find_free(bqt, start, size);
			if (tag >= size && start + (int)max_depth > bqt->max_depth) {
				const int wrap = start + (int)max_depth - bqt->max_depth;

				tag = find_free(bqt, 0, wrap);
				if (tag >= wrap)
					return 1;
			} else if (tag >= size) {
				return 1;
			}
		}
	} while (test_and_set_bit_lock(tag, bqt->tag_map));
	bqt->next_tag = (tag + 1) % bqt->max_depth;
	rq->cmd_flags |= REQ_QUEUED;
	rq->tag = tag;
	bqt->tag_index[tag] = rq;
	blk_start_request(rq);
	list_add(&rq->queuelist, &q->tag_busy_list);
	return 0;
}
EXPORT_SYMBOL(blk_queue_start_tag);

void blk_queue_end_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	const int tag = rq->tag;

	/* Negative (an untagged request) is as wrong as too large: either would index outside the map. */
	BUG_ON((unsigned int)tag >= (unsigned int)bqt->real_max_depth);
	list_del_init(&rq->queuelist);
	rq->cmd_flags &= ~REQ_QUEUED;
	rq->tag = -1;
	if (unlikely(bqt->tag_index[tag] == nullptr))
		pr_err("%s: tag %d is missing\n", "blk_queue_end_tag", tag);
	bqt->tag_index[tag] = nullptr;
	if (unlikely(!test_bit(tag, bqt->tag_map))) {
		pr_err("%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
		return;
	}
	/* The bit guards the slot: cleared after it. */
	clear_bit_unlock(tag, bqt->tag_map);
}
EXPORT_SYMBOL(blk_queue_end_tag);

struct request *blk_queue_find_tag(struct request_queue *q, int tag)
{
	struct blk_queue_tag *bqt = q->queue_tags;

	if (!bqt || tag < 0 || tag >= bqt->real_max_depth)
		return nullptr;
	return bqt->tag_index[tag];
}
EXPORT_SYMBOL(blk_queue_find_tag);

void blk_queue_invalidate_tags(struct request_queue *q)
{
	struct request *rq, *tmp;

	list_for_each_entry_safe(rq, tmp, &q->tag_busy_list, queuelist)
		blk_requeue_request(q, rq);
}
EXPORT_SYMBOL(blk_queue_invalidate_tags);

} // extern "C"
