/*
 * Running a prepared request (a packet command, a driver's own request)
 * and waiting for its end.
 */
#include <varno/blkdev.h>
#include <varno/blk-mq.h>
#include <varno/elevator.h>
#include <varno/completion.h>
#include <varno/lock_guard.h>
#include <varno/export.h>
#include <varno/errno.h>

namespace {

void blk_end_sync_rq(struct request *rq, int error)
{
	auto *waiting = static_cast<struct completion *>(rq->end_io_data);

	rq->end_io_data = nullptr;
	complete(waiting);
}

} // namespace

extern "C" {

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
			   rq_end_io_fn *done)
{
	rq->rq_disk = bd_disk;
	rq->end_io = done;
	if (q->mq_ops) {
		blk_mq_insert_request(rq, at_head, true, false);
		return;
	}
	SpinLockIrq guard(*q->queue_lock);
	if (blk_queue_dying(q)) {
		rq->errors = -ENXIO;
		guard.unlock();
		done(rq, -ENXIO);
		return;
	}
	__elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_execute_rq_nowait);

int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head)
{
	DECLARE_COMPLETION_ONSTACK(wait);

	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
	wait_for_completion_io(&wait);
	return rq->errors ? -EIO : 0;
}
EXPORT_SYMBOL(blk_execute_rq);

} // extern "C"
