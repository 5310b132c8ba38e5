/*
 * Waiting for write congestion to ease: a task backs off on the queue of
 * one direction (0 asynchronous, 1 synchronous) for at most the timeout, as
 * an I/O wait. FIXME: the block layer's request pools wake these queues
 * (clear_wb_congested) once it exists; until then every wait lasts its
 * whole timeout.
 */
#include <varno/backing-dev.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include "page_alloc_internal.h"

namespace {
constinit wait_queue_head_t congestion_wqh[2] = {
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};
} // namespace

long congestion_wait(int sync, long timeout)
{
	wait_queue_head_t *wqh = &congestion_wqh[sync];
	DEFINE_WAIT(wait);

	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return ret;
}
