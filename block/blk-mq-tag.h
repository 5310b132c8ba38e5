/*
 * The tag get and put of every request in line in the request's allocation
 * and free: the fair-share test and the first claim of a normal tag, and the
 * clear of a freed one. A reserved tag, and a normal one that has to be
 * waited for, go through blk_mq_get_tag() and blk_mq_get_tag_wait();
 * blk_mq_get_tag() and blk_mq_put_tag() take the same steps.
 */
#pragma once
#include <varno/blk-mq.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/sbitmap_inline.h>

extern "C" unsigned int blk_mq_get_tag_wait(struct blk_mq_alloc_data *data);

/* Whether hctx may take one more normal tag of bt (its fair share of a shared set). */
static __always_inline bool blk_mq_hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt)
{
	if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_SHARED))
		return true;
	if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		return true;
	if (bt->sb.depth == 1)
		return true;
	const unsigned int users = (unsigned int)atomic_read(&hctx->tags->active_queues);
	if (!users)
		return true;
	const unsigned int depth = max((bt->sb.depth + users - 1) / users, 4U);
	return (unsigned int)__atomic_load_n(&hctx->nr_active, __ATOMIC_RELAXED) < depth;
}

static __always_inline unsigned int blk_mq_get_tag_inline(struct blk_mq_alloc_data *data)
{
	if (unlikely(data->flags & BLK_MQ_REQ_RESERVED))
		return blk_mq_get_tag(data);
	struct blk_mq_hw_ctx *hctx = data->hctx;
	struct blk_mq_tags *tags = hctx->tags;
	const int tag = blk_mq_hctx_may_queue(hctx, &tags->bitmap_tags) ? sbitmap_queue_get_inline(&tags->bitmap_tags) : -1;

	if (unlikely(tag == -1))
		return blk_mq_get_tag_wait(data);
	return (unsigned int)tag + tags->nr_reserved_tags;
}

static __always_inline void blk_mq_put_tag_inline(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, unsigned int tag)
{
	struct blk_mq_tags *tags = hctx->tags;

	if (tag >= tags->nr_reserved_tags) {
		const unsigned int real = tag - tags->nr_reserved_tags;

		BUG_ON(real >= tags->nr_tags);
		sbitmap_queue_clear_inline(&tags->bitmap_tags, real, ctx->cpu);
	} else {
		sbitmap_queue_clear(&tags->breserved_tags, tag, ctx->cpu);
	}
}
