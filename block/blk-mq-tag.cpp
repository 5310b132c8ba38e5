/*
 * Multi-queue tags: each hardware index owns two scalable bitmap queues,
 * a small pool of reserved tags for the driver's own commands and the
 * normal tags. Hardware contexts sharing one tag set through several queues
 * each get a fair share of the normal tags while they are active.
 */
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/bitops.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/migrate_disable.h>
#include <varno/smp.h>
#include <varno/wait.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include "blk.h"
#include "blk-mq-tag.h"

namespace {

__always_inline int __bt_get(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt)
{
	if (!blk_mq_hctx_may_queue(hctx, bt))
		return -1;
	return sbitmap_queue_get_inline(bt);
}

struct sbq_wait_state *bt_wait_ptr(struct sbitmap_queue *bt, struct blk_mq_hw_ctx *hctx)
{
	if (!hctx)
		return &bt->ws[0];
	const int idx = atomic_read(&hctx->wait_index);
	atomic_cmpxchg(&hctx->wait_index, idx, (idx + 1) % SBQ_WAIT_QUEUES);
	return &bt->ws[idx];
}

struct sbitmap_queue *hctx_bitmap(struct blk_mq_hw_ctx *hctx, bool reserved)
{
	return reserved ? &hctx->tags->breserved_tags : &hctx->tags->bitmap_tags;
}

/*
 * The wait for a bit when none was free at the first try (bt_get): share
 * is the context whose fair share applies, none for reserved tags.
 */
noinline int bt_get_wait(struct blk_mq_alloc_data *data, bool reserved, struct blk_mq_hw_ctx *share,
			 struct sbitmap_queue *bt)
{
	int tag;
	struct sbq_wait_state *ws = bt_wait_ptr(bt, share);
	DEFINE_WAIT(wait);
	/* Counted as a waiter of the bitmap whose wait queue the task joins, for as long as it may be on one. */
	sbitmap_queue_waiter_begin(bt);
	for (;;) {
		prepare_to_wait(&ws->wait, &wait, TASK_UNINTERRUPTIBLE);
		tag = __bt_get(share, bt);
		if (tag != -1)
			break;
		/* Running the context lets the driver complete work and free tags. */
		if (!reserved)
			blk_mq_run_hw_queue(data->hctx, false);
		tag = __bt_get(share, bt);
		if (tag != -1)
			break;
		/* The caller's pin is let go for the sleep: the task may wake on another processor. */
		migrate_enable();
		io_schedule();
		migrate_disable();
		struct request_queue *q = data->q;
		data->ctx = &q->queue_ctx[raw_smp_processor_id()];
		data->hctx = q->queue_hw_ctx[q->mq_map[data->ctx->cpu]];
		share = reserved ? nullptr : data->hctx;
		struct sbitmap_queue *const left = bt;
		bt = hctx_bitmap(data->hctx, reserved);
		finish_wait(&ws->wait, &wait);
		if (bt != left) {
			sbitmap_queue_waiter_begin(bt);
			sbitmap_queue_waiter_end(left);
			/*
			 * The wake-up that ended this sleep may have been the one
			 * batch a free of the old context's bitmap gave: this task
			 * takes its tag elsewhere now, so the old bitmap's other
			 * sleepers are woken to try for the freed bit, or no later
			 * free might come to wake them.
			 */
			sbitmap_queue_wake_all(left);
		}
		ws = bt_wait_ptr(bt, share);
	}
	finish_wait(&ws->wait, &wait);
	sbitmap_queue_waiter_end(bt);
	return tag;
}

/*
 * Takes a bit, sleeping for one unless the caller may not wait. After a
 * sleep the task may run on another processor: its software queue and
 * hardware context are looked up again and written back into data.
 */
__always_inline int bt_get(struct blk_mq_alloc_data *data, bool reserved)
{
	struct blk_mq_hw_ctx *share = reserved ? nullptr : data->hctx;
	struct sbitmap_queue *bt = hctx_bitmap(data->hctx, reserved);
	const int tag = __bt_get(share, bt);

	if (tag != -1)
		return tag;
	if (data->flags & BLK_MQ_REQ_NOWAIT)
		return -1;
	return bt_get_wait(data, reserved, share, bt);
}

unsigned int bitmap_free_count(const struct sbitmap_queue *bt)
{
	return bt->sb.depth - sbitmap_weight(&bt->sb);
}

/*
 * Calls fn for each set bit among the first nbits of the map, in order,
 * until it returns false. nbits is the depth the map was made with: a map
 * shrunk since still has tags out above its depth until their requests end.
 */
void bitmap_walk(struct sbitmap *sb, unsigned int nbits, bool (*fn)(struct sbitmap *, unsigned int, void *),
		 void *data)
{
	const unsigned int bits_per_word = 1U << sb->shift;

	for (unsigned int i = 0; nbits && i < DIV_ROUND_UP(nbits, bits_per_word); i++) {
		unsigned long word = READ_ONCE(sb->map[i].word);
		const unsigned int depth = min(nbits - (i << sb->shift), bits_per_word);

		while (word) {
			const unsigned int bit = (unsigned int)__ffs(word);

			word &= word - 1;
			if (bit >= depth)
				break;
			if (!fn(sb, (i << sb->shift) + bit, data))
				return;
		}
	}
}

/* The bits a tag map's bitmap was made with: its normal or its reserved tags. */
unsigned int bitmap_made_depth(const struct blk_mq_tags *tags, bool reserved)
{
	return reserved ? tags->nr_reserved_tags : tags->nr_tags - tags->nr_reserved_tags;
}

/* What the busy walks hand their visitors. */
struct bt_iter_data {
	struct blk_mq_hw_ctx *hctx;
	busy_iter_fn *fn;
	void *data;
	bool reserved;
};

struct bt_tags_iter_data {
	struct blk_mq_tags *tags;
	busy_tag_iter_fn *fn;
	void *data;
	bool reserved;
};

/* A busy tag of a context: its request, when it belongs to the context's queue, goes to fn. */
bool bt_iter(struct sbitmap *bitmap, unsigned int bitnr, void *data)
{
	auto *iter_data = static_cast<struct bt_iter_data *>(data);
	struct blk_mq_hw_ctx *hctx = iter_data->hctx;
	struct blk_mq_tags *tags = hctx->tags;

	if (!iter_data->reserved)
		bitnr += tags->nr_reserved_tags;
	struct request *rq = tags->rqs[bitnr];
	if (rq && rq->q == hctx->queue)
		iter_data->fn(hctx, rq, iter_data->data, iter_data->reserved);
	return true;
}

/* A busy tag of a set: its request goes to fn, whatever queue it serves. */
bool bt_tags_iter(struct sbitmap *bitmap, unsigned int bitnr, void *data)
{
	auto *iter_data = static_cast<struct bt_tags_iter_data *>(data);
	struct blk_mq_tags *tags = iter_data->tags;

	if (!iter_data->reserved)
		bitnr += tags->nr_reserved_tags;
	if (struct request *rq = tags->rqs[bitnr])
		iter_data->fn(rq, iter_data->data, iter_data->reserved);
	return true;
}

void bt_for_each(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt, busy_iter_fn *fn, void *data, bool reserved)
{
	struct bt_iter_data iter_data = {.hctx = hctx, .fn = fn, .data = data, .reserved = reserved};

	bitmap_walk(&bt->sb, bitmap_made_depth(hctx->tags, reserved), bt_iter, &iter_data);
}

void bt_tags_for_each(struct blk_mq_tags *tags, struct sbitmap_queue *bt, busy_tag_iter_fn *fn, void *data,
		      bool reserved)
{
	struct bt_tags_iter_data iter_data = {.tags = tags, .fn = fn, .data = data, .reserved = reserved};

	if (tags->rqs)
		bitmap_walk(&bt->sb, bitmap_made_depth(tags, reserved), bt_tags_iter, &iter_data);
}

/*
 * The normal tags' wake batch follows the share of an active context. A
 * context held back by its share sleeps until a batch of frees, and the
 * frees of its own requests may be all that come: with a share below the
 * batch it slept with tags free until other queues freed more or a timeout
 * scan idled a context. Contexts going busy or idle at once may each set
 * a batch from a count the other has changed since: the last to set it
 * sees the count it set it for, or sets it again.
 */
void tags_wake_batch_follow_share(struct blk_mq_tags *tags)
{
	struct sbitmap_queue *bt = &tags->bitmap_tags;

	for (;;) {
		const unsigned int users = (unsigned int)atomic_read(&tags->active_queues);
		const unsigned int depth = READ_ONCE(bt->sb.depth);
		const unsigned int share = users > 1 ? min(max(DIV_ROUND_UP(depth, users), 4U), depth) : depth;

		sbitmap_queue_set_wake_batch(bt, share);
		smp_mb();
		if ((unsigned int)atomic_read(&tags->active_queues) == users && READ_ONCE(bt->sb.depth) == depth)
			return;
	}
}

} // namespace

extern "C" {

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node,
				     int alloc_policy)
{
	if (total_tags > BLK_MQ_TAG_MAX) {
		pr_err("blk-mq: tag depth too large\n");
		return nullptr;
	}
	/* No I/O: a set's queues are frozen while it gains request maps. */
	struct blk_mq_tags *tags = (struct blk_mq_tags *)kzalloc_node(sizeof(struct blk_mq_tags), GFP_NOIO, node);
	if (!tags)
		return nullptr;
	tags->nr_tags = total_tags;
	tags->nr_reserved_tags = reserved_tags;
	INIT_LIST_HEAD(&tags->page_list);
	const bool round_robin = alloc_policy == 1;
	if (sbitmap_queue_init_node(&tags->bitmap_tags, total_tags - reserved_tags, -1, round_robin, GFP_NOIO,
				    node)) {
		kfree(tags);
		return nullptr;
	}
	if (sbitmap_queue_init_node(&tags->breserved_tags, reserved_tags, -1, round_robin, GFP_NOIO, node)) {
		sbitmap_queue_free(&tags->bitmap_tags);
		kfree(tags);
		return nullptr;
	}
	return tags;
}
EXPORT_SYMBOL(blk_mq_init_tags);

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
	sbitmap_queue_free(&tags->bitmap_tags);
	sbitmap_queue_free(&tags->breserved_tags);
	kfree(tags);
}
EXPORT_SYMBOL(blk_mq_free_tags);

/* A normal tag after the first try found none: the wait, unless the caller may not wait. */
unsigned int blk_mq_get_tag_wait(struct blk_mq_alloc_data *data)
{
	if (data->flags & BLK_MQ_REQ_NOWAIT)
		return BLK_MQ_TAG_FAIL;
	const int tag = bt_get_wait(data, false, data->hctx, &data->hctx->tags->bitmap_tags);
	if (tag < 0)
		return BLK_MQ_TAG_FAIL;
	/* The context may have changed while sleeping: its tags give the offset. */
	return (unsigned int)tag + data->hctx->tags->nr_reserved_tags;
}

unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
	struct blk_mq_tags *tags = data->hctx->tags;

	if (data->flags & BLK_MQ_REQ_RESERVED) {
		if (!tags->nr_reserved_tags) {
			WARN_ON_ONCE(1);
			return BLK_MQ_TAG_FAIL;
		}
		const int tag = bt_get(data, true);
		return tag < 0 ? BLK_MQ_TAG_FAIL : (unsigned int)tag;
	}
	const int tag = bt_get(data, false);
	if (tag < 0)
		return BLK_MQ_TAG_FAIL;
	/* The context may have changed while sleeping: its tags give the offset. */
	return (unsigned int)tag + data->hctx->tags->nr_reserved_tags;
}
EXPORT_SYMBOL(blk_mq_get_tag);

void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, unsigned int tag)
{
	blk_mq_put_tag_inline(hctx, ctx, tag);
}
EXPORT_SYMBOL(blk_mq_put_tag);

bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) && !test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) {
		atomic_inc(&hctx->tags->active_queues);
		tags_wake_batch_follow_share(hctx->tags);
	}
	return true;
}
EXPORT_SYMBOL(__blk_mq_tag_busy);

void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->tags;

	if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		return;
	atomic_dec(&tags->active_queues);
	tags_wake_batch_follow_share(tags);
	/* Every remaining context's share has grown. */
	sbitmap_queue_wake_all(&tags->bitmap_tags);
}
EXPORT_SYMBOL(__blk_mq_tag_idle);

bool blk_mq_has_free_tags(struct blk_mq_tags *tags)
{
	if (!tags)
		return true;
	return sbitmap_any_bit_clear(&tags->bitmap_tags.sb);
}
EXPORT_SYMBOL(blk_mq_has_free_tags);

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve)
{
	sbitmap_queue_wake_all(&tags->bitmap_tags);
	if (include_reserve)
		sbitmap_queue_wake_all(&tags->breserved_tags);
}
EXPORT_SYMBOL(blk_mq_tag_wakeup_all);

int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int tdepth)
{
	const unsigned int depth = tdepth - tags->nr_reserved_tags;

	/* No normal tag left would leave every normal request waiting for ever. */
	if (tdepth <= tags->nr_reserved_tags || depth > tags->nr_tags - tags->nr_reserved_tags)
		return -EINVAL;
	sbitmap_queue_resize(&tags->bitmap_tags, depth);
	tags_wake_batch_follow_share(tags);
	sbitmap_queue_wake_all(&tags->bitmap_tags);
	return 0;
}
EXPORT_SYMBOL(blk_mq_tag_update_depth);

void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_iter_fn *fn, void *priv)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		if (!hctx || !blk_mq_hw_queue_mapped(hctx))
			continue;
		struct blk_mq_tags *tags = hctx->tags;

		if (tags->nr_reserved_tags)
			bt_for_each(hctx, &tags->breserved_tags, fn, priv, true);
		bt_for_each(hctx, &tags->bitmap_tags, fn, priv, false);
	}
}
EXPORT_SYMBOL(blk_mq_queue_tag_busy_iter);

void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv)
{
	for (unsigned int i = 0; i < tagset->nr_hw_queues; i++) {
		struct blk_mq_tags *tags = tagset->tags ? tagset->tags[i] : nullptr;

		if (!tags || !tags->rqs)
			continue;
		if (tags->nr_reserved_tags)
			bt_tags_for_each(tags, &tags->breserved_tags, fn, priv, true);
		bt_tags_for_each(tags, &tags->bitmap_tags, fn, priv, false);
	}
}
EXPORT_SYMBOL(blk_mq_tagset_busy_iter);

u32 blk_mq_unique_tag(struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned int hwq = 0;

	if (q->mq_ops)
		hwq = q->queue_hw_ctx[q->mq_map[rq->mq_ctx->cpu]]->queue_num;
	return (hwq << BLK_MQ_UNIQUE_TAG_BITS) | ((unsigned int)rq->tag & BLK_MQ_UNIQUE_TAG_MASK);
}
EXPORT_SYMBOL(blk_mq_unique_tag);

int blk_mq_reinit_tagset(struct blk_mq_tag_set *set)
{
	if (!set->ops->reinit_request)
		return 0;
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		struct blk_mq_tags *tags = set->tags[i];

		if (!tags)
			continue;
		for (unsigned int j = 0; j < tags->nr_tags; j++) {
			if (!tags->rqs[j])
				continue;
			if (int ret = set->ops->reinit_request(set->driver_data, tags->rqs[j]))
				return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(blk_mq_reinit_tagset);

ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page)
{
	if (!tags)
		return 0;
	int n = sprintf(page, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags,
			tags->nr_reserved_tags, 1U << tags->bitmap_tags.sb.shift);
	n += sprintf(page + n, "nr_free=%u, nr_reserved=%u\n", bitmap_free_count(&tags->bitmap_tags),
		     bitmap_free_count(&tags->breserved_tags));
	n += sprintf(page + n, "active_queues=%u\n", (unsigned int)atomic_read(&tags->active_queues));
	return n;
}
EXPORT_SYMBOL(blk_mq_tag_sysfs_show);

} // extern "C"
