/*
 * Flush sequencing on request-function queues. A write asking for a cache
 * flush before it (PREFLUSH) or for forced unit access (FUA) becomes a
 * sequence of steps - flush, data, flush after the data when the device
 * cannot do FUA itself - that reach the driver in order. Requests waiting
 * for a flush collect on one of two pending lists; while one list's flush
 * runs, newcomers collect on the other, so one flush serves many requests
 * and each waits for at most one flush that started after it arrived.
 */
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/bio.h>
#include <varno/slab.h>
#include <varno/jiffies.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/blk-mq.h>
#include <varno/lock_guard.h>
#include "blk.h"

namespace {

enum {
	REQ_FSEQ_PREFLUSH = 1,
	REQ_FSEQ_DATA = 2,
	REQ_FSEQ_POSTFLUSH = 4,
	REQ_FSEQ_DONE = 8,
	REQ_FSEQ_ACTIONS = 7,
	FLUSH_PENDING_TIMEOUT = 1250,
};

unsigned int blk_flush_policy(unsigned int fflags, struct request *rq)
{
	unsigned int policy = 0;

	if (blk_rq_sectors(rq))
		policy |= REQ_FSEQ_DATA;
	if (fflags & QUEUE_FLUSH_CACHE) {
		if (rq->cmd_flags & REQ_PREFLUSH)
			policy |= REQ_FSEQ_PREFLUSH;
		if (!(fflags & QUEUE_FLUSH_FUA) && (rq->cmd_flags & REQ_FUA))
			policy |= REQ_FSEQ_POSTFLUSH;
	}
	return policy;
}

unsigned int blk_flush_cur_seq(struct request *rq) { return 1U << __builtin_ctz(~rq->flush.seq); }

void blk_flush_restore_request(struct request *rq)
{
	/* The data step advanced the bio without ending it: start over at it. */
	rq->bio = rq->biotail;
	rq->cmd_flags &= ~REQ_FLUSH_SEQ;
	rq->end_io = rq->flush.saved_end_io;
}

void flush_end_io(struct request *flush_rq, int error);
bool blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq, unsigned int seq, int error);

/* The hardware context serving a software queue. */
struct blk_mq_hw_ctx *flush_hctx(struct request_queue *q, struct blk_mq_ctx *ctx)
{
	return q->queue_hw_ctx[q->mq_map[ctx->cpu]];
}

/* The flush queue a request's sequence runs on: the queue's, or its hardware context's. */
struct blk_flush_queue *blk_get_flush_queue(struct request_queue *q, struct blk_mq_ctx *ctx)
{
	return q->mq_ops ? flush_hctx(q, ctx)->fq : q->fq;
}

/*
 * Hands a data step or the flush request to the device path (at its head
 * when add_front); true: a request-function queue has to run. A multi-queue
 * request goes through the requeue list, so no driver call happens under
 * the flush lock.
 */
bool blk_flush_queue_rq(struct request *rq, bool add_front)
{
	if (rq->q->mq_ops) {
		blk_mq_add_to_requeue_list(rq, add_front);
		blk_mq_kick_requeue_list(rq->q);
		return false;
	}
	if (add_front)
		list_add(&rq->queuelist, &rq->q->queue_head);
	else
		list_add_tail(&rq->queuelist, &rq->q->queue_head);
	return true;
}

/* Issues the shared flush when one is due; true when it was issued. */
bool blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq)
{
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	struct request *first_rq = list_first_entry_or_null(pending, struct request, flush.list);
	struct request *flush_rq = fq->flush_rq;

	if (fq->flush_pending_idx != fq->flush_running_idx || !first_rq)
		return false;
	if (fq->flush_data_in_flight && time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
		return false;
	fq->flush_pending_idx ^= 1;
	blk_rq_init(q, flush_rq);
	/* The flush borrows the first waiter's software queue and tag until it completes. */
	if (q->mq_ops) {
		flush_rq->mq_ctx = first_rq->mq_ctx;
		flush_rq->tag = first_rq->tag;
		fq->orig_rq = first_rq;
		flush_hctx(q, first_rq->mq_ctx)->tags->rqs[first_rq->tag] = flush_rq;
	}
	flush_rq->cmd_type = REQ_TYPE_FS;
	flush_rq->cmd_flags = (REQ_OP_FLUSH << REQ_OP_SHIFT) | REQ_SYNC | REQ_NOIDLE | REQ_PREFLUSH |
			      REQ_FLUSH_SEQ;
	flush_rq->rq_disk = first_rq->rq_disk;
	flush_rq->end_io = flush_end_io;
	return blk_flush_queue_rq(flush_rq, false);
}

/* Marks a step done and moves the request to its next step. */
bool blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq, unsigned int seq, int error)
{
	struct request_queue *q = rq->q;
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	bool queued = false;

	BUG_ON(rq->flush.seq & seq);
	rq->flush.seq |= seq;
	if (likely(!error))
		seq = blk_flush_cur_seq(rq);
	else
		seq = REQ_FSEQ_DONE;

	switch (seq) {
	case REQ_FSEQ_PREFLUSH:
	case REQ_FSEQ_POSTFLUSH:
		if (list_empty(pending))
			fq->flush_pending_since = jiffies;
		list_move_tail(&rq->flush.list, pending);
		break;
	case REQ_FSEQ_DATA:
		list_move_tail(&rq->flush.list, &fq->flush_data_in_flight_list);
		fq->flush_data_in_flight++;
		queued = blk_flush_queue_rq(rq, true);
		break;
	case REQ_FSEQ_DONE:
		BUG_ON(!list_empty(&rq->queuelist));
		list_del_init(&rq->flush.list);
		blk_flush_restore_request(rq);
		if (q->mq_ops)
			blk_mq_end_request(rq, error);
		else
			__blk_end_request_all(rq, error);
		break;
	default:
		BUG();
	}
	return blk_kick_flush(q, fq) | queued;
}

/* The shared flush request finished: every request of the running list moves on. */
void flush_end_io(struct request *flush_rq, int error)
{
	struct request_queue *q = flush_rq->q;
	struct blk_flush_queue *fq = blk_get_flush_queue(q, flush_rq->mq_ctx);
	unsigned long flags = 0;
	bool queued = false;

	if (q->mq_ops) {
		spin_lock_irqsave(&fq->mq_flush_lock, flags);
		/* The borrowed tag designates its own request again. */
		flush_hctx(q, flush_rq->mq_ctx)->tags->rqs[flush_rq->tag] = fq->orig_rq;
		flush_rq->tag = -1;
	}
	struct list_head *running = &fq->flush_queue[fq->flush_running_idx];
	struct request *rq, *n;

	BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
	fq->flush_running_idx ^= 1;
	if (!q->mq_ops && q->elevator)
		elv_completed_request(q, flush_rq);
	list_for_each_entry_safe(rq, n, running, flush.list) {
		unsigned int seq = blk_flush_cur_seq(rq);

		BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
		queued |= blk_flush_complete_seq(rq, fq, seq, error);
	}
	/* Multi-queue steps go through the requeue list: nothing may be left to run here. */
	if (queued || fq->flush_queue_delayed) {
		WARN_ON(q->mq_ops);
		blk_run_queue_async(q);
	}
	fq->flush_queue_delayed = 0;
	if (q->mq_ops)
		spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

/* The data step of a sequenced request finished; queue lock held. */
void flush_data_end_io(struct request *rq, int error)
{
	struct request_queue *q = rq->q;
	struct blk_flush_queue *fq = q->fq;

	if (q->elevator)
		elv_completed_request(q, rq);
	/* Accounted again when it is issued again. */
	rq->cmd_flags &= ~REQ_STARTED;
	fq->flush_data_in_flight--;
	if (blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error))
		blk_run_queue_async(q);
}

/* The data step of a sequenced request on a multi-queue queue finished. */
void mq_flush_data_end_io(struct request *rq, int error)
{
	struct request_queue *q = rq->q;
	struct blk_mq_hw_ctx *hctx = flush_hctx(q, rq->mq_ctx);
	struct blk_flush_queue *fq = hctx->fq;
	bool queued;

	{
		SpinLockIrqSave guard(fq->mq_flush_lock);
		fq->flush_data_in_flight--;
		queued = blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error);
	}
	if (queued)
		blk_mq_run_hw_queue(hctx, true);
}

} // namespace

extern "C" {

/*
 * cmd_size: the driver's bytes behind each request of a multi-queue queue;
 * gfp: GFP_NOIO for a context made while its queue is frozen.
 */
struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *q, unsigned int cmd_size, gfp_t gfp)
{
	struct blk_flush_queue *fq = (struct blk_flush_queue *)kzalloc(sizeof(*fq), gfp);

	if (!fq)
		return nullptr;
	spin_lock_init(&fq->mq_flush_lock);
	fq->flush_rq = (struct request *)kzalloc(sizeof(struct request) + cmd_size, gfp);
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	INIT_LIST_HEAD(&fq->flush_queue[0]);
	INIT_LIST_HEAD(&fq->flush_queue[1]);
	INIT_LIST_HEAD(&fq->flush_data_in_flight_list);
	return fq;
}

void blk_free_flush_queue(struct blk_flush_queue *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}

/* Dispatch waits while a flush runs on a device that cannot queue flushes. */
bool blk_flush_blocks_dispatch(struct request_queue *q)
{
	struct blk_flush_queue *fq = q->fq;

	if (fq && fq->flush_pending_idx != fq->flush_running_idx && (q->queue_flags & (1UL << QUEUE_FLAG_FLUSH_NQ))) {
		fq->flush_queue_delayed = 1;
		return true;
	}
	return false;
}

/* Puts a PREFLUSH/FUA request into the sequence; queue lock held on a request-function queue. */
void blk_insert_flush(struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned int fflags = q->flush_flags;
	unsigned int policy = blk_flush_policy(fflags, rq);
	struct blk_flush_queue *fq = blk_get_flush_queue(q, rq->mq_ctx);

	rq->cmd_flags &= ~REQ_PREFLUSH;
	if (!(fflags & QUEUE_FLUSH_FUA))
		rq->cmd_flags &= ~REQ_FUA;
	/* Nothing to do at all: an empty flush on a device without a cache. */
	if (!policy) {
		if (q->mq_ops)
			blk_mq_end_request(rq, 0);
		else
			__blk_end_request_all(rq, 0);
		return;
	}
	BUG_ON(rq->bio != rq->biotail);
	/* Only the data step: no flush machinery needed. */
	if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
		if (q->mq_ops)
			blk_mq_insert_request(rq, false, false, true);
		else
			list_add_tail(&rq->queuelist, &q->queue_head);
		return;
	}
	rq->flush.seq = 0;
	INIT_LIST_HEAD(&rq->flush.list);
	rq->cmd_flags |= REQ_FLUSH_SEQ;
	rq->flush.saved_end_io = rq->end_io;
	if (q->mq_ops) {
		rq->end_io = mq_flush_data_end_io;
		SpinLockIrqSave guard(fq->mq_flush_lock);
		blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
		return;
	}
	rq->end_io = flush_data_end_io;
	blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

/*
 * The device's volatile cache and its forced writes are two facts: a user
 * may declare the cache on or off through the queue's "write_cache" file,
 * and the device still forces writes as it said.
 */
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
	SpinLockIrq guard(*q->queue_lock);
	q->flush_flags = (wc ? QUEUE_FLUSH_CACHE : 0) | (fua ? QUEUE_FLUSH_FUA : 0);
}
EXPORT_SYMBOL_GPL(blk_queue_write_cache);

} // extern "C"
