/*
 * Request timeouts of request-function queues: a started request is armed
 * with a deadline; the queue's timer hands the scan to kblockd, which
 * gives every expired request to the driver's timeout handler. The
 * completion mark decides the race with a normal completion.
 */
#include <varno/blkdev.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include <varno/jiffies.h>
#include <varno/bitops.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/blk-mq.h>
#include "blk.h"

namespace {

void blk_rq_timed_out(struct request *req)
{
	struct request_queue *q = req->q;
	enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;

	if (q->rq_timed_out_fn)
		ret = q->rq_timed_out_fn(req);
	switch (ret) {
	case BLK_EH_HANDLED:
		__blk_complete_request(req);
		break;
	case BLK_EH_RESET_TIMER:
		blk_add_timer(req);
		blk_release_timeout_claim(req, blk_complete_late);
		break;
	case BLK_EH_NOT_HANDLED:
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", ret);
		break;
	}
}

} // namespace

extern "C" {

/*
 * The timeout gives its claim back. A completion that arrived while it held
 * the claim was noted, not dropped (the device will not answer twice): it
 * is carried out now by whoever holds the claim then, this caller or a
 * completer that took the claim the moment it came free.
 */
void blk_release_timeout_claim(struct request *rq, blk_late_complete_fn complete)
{
	for (;;) {
		const unsigned long late = __atomic_fetch_and(&rq->atomic_flags, ~REQ_LATE_BITS, __ATOMIC_SEQ_CST);

		if (late & (1UL << REQ_ATOM_LATE_COMPLETE)) {
			complete(rq, -(int)((late & REQ_LATE_ERROR_MASK) >> REQ_LATE_ERROR_SHIFT));
			return;
		}
		clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
		/* A completion noted after the test above sees the claim free, or is seen here. */
		if (!test_bit(REQ_ATOM_LATE_COMPLETE, &rq->atomic_flags) ||
		    test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
			return;
	}
}

/*
 * A completion that found the request claimed: noted for the claim's
 * holder, or carried out here when the claim came free meanwhile. A claim
 * the timeout keeps (the driver handled the request) leaves the note
 * unused; the request's next start clears it.
 */
void blk_note_late_completion(struct request *rq, int error, blk_late_complete_fn complete)
{
	const unsigned long code = ((unsigned long)(unsigned int)-error << REQ_LATE_ERROR_SHIFT) & REQ_LATE_ERROR_MASK;

	__atomic_fetch_or(&rq->atomic_flags, (1UL << REQ_ATOM_LATE_COMPLETE) | code, __ATOMIC_SEQ_CST);
	if (!test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
		blk_release_timeout_claim(rq, complete);
}

/* Caps a deadline at five seconds from now, rounded up to a whole second. */
unsigned long blk_rq_timeout(unsigned long timeout)
{
	unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);

	return time_after(timeout, maxt) ? maxt : timeout;
}

void blk_rq_timed_out_timer(struct timer_list *t)
{
	struct request_queue *q = from_timer(q, t, timeout);

	kblockd_schedule_work(&q->timeout_work);
}

/* The queue's timeout timer, which hands the scan (fn) to kblockd. */
void blk_queue_init_timeout(struct request_queue *q, work_func_t fn)
{
	timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
	INIT_WORK(&q->timeout_work, fn);
}

void blk_timeout_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, timeout_work);
	unsigned long next = 0;
	bool next_set = false;
	struct request *rq, *tmp;

	SpinLockIrqSave guard(*q->queue_lock);
	list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list) {
		if (time_after_eq(jiffies, rq->deadline)) {
			list_del_init(&rq->timeout_list);
			if (!test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
				blk_rq_timed_out(rq);
		} else if (!next_set || time_after(next, rq->deadline)) {
			next = rq->deadline;
			next_set = true;
		}
	}
	/*
	 * A request the handler gave another timeout went back on the list,
	 * perhaps behind the walk, and armed the timer for itself: the timer
	 * only ever moves earlier here.
	 */
	if (next_set) {
		const unsigned long expiry = round_jiffies_up(next);

		if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires))
			mod_timer(&q->timeout, expiry);
	}
}

void blk_add_timer(struct request *req)
{
	blk_add_timer_inline(req);
}

void blk_delete_timer(struct request *req)
{
	list_del_init(&req->timeout_list);
}

/* Handles a request as timed out now (a driver that knows it is lost), unless it completed already. */
void blk_abort_request(struct request *req)
{
	if (test_and_set_bit(REQ_ATOM_COMPLETE, &req->atomic_flags))
		return;
	if (req->q->mq_ops) {
		blk_mq_rq_timed_out(req, false);
	} else {
		blk_delete_timer(req);
		blk_rq_timed_out(req);
	}
}
EXPORT_SYMBOL_GPL(blk_abort_request);

} // extern "C"
