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
#include <varno/string.h>
#include <varno/bsg.h>
#include <varno/jiffies.h>
#include <varno/sched/sysctl.h>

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
	/* Ended whole, its bios too, and quietly: nobody needs to hear of a device going away. */
	if (blk_queue_dying(q)) {
		rq->cmd_flags |= REQ_QUIET;
		rq->errors = -ENXIO;
		__blk_end_request_all(rq, rq->errors);
		return;
	}
	__elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_execute_rq_nowait);

int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	unsigned char sense[SCSI_SENSE_BUFFERSIZE];

	/* A driver may always write sense data: without a buffer of the caller's, it gets one for the wait. */
	if (!rq->sense) {
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_len = 0;
	}
	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
	/* A slow command is no hung task: the wait wakes up twice per hung-task period. */
	const unsigned long hang_check = READ_ONCE(sysctl_hung_task_timeout_secs);
	if (hang_check)
		while (!wait_for_completion_io_timeout(&wait, hang_check * (HZ / 2)))
			;
	else
		wait_for_completion_io(&wait);
	const int err = rq->errors ? -EIO : 0;
	if (rq->sense == sense) {
		rq->sense = nullptr;
		rq->sense_len = 0;
	}
	return err;
}
EXPORT_SYMBOL(blk_execute_rq);

} // extern "C"
