/*
 * The work queues' tracepoints: an item queued on a pool, activated,
 * and run.
 */
#pragma once
#include <varno/tracepoint.h>

struct pool_workqueue;
struct work_struct;

DECLARE_TRACE(workqueue_queue_work, TP_PROTO(unsigned int req_cpu, struct pool_workqueue *pwq, struct work_struct *work),
	      TP_ARGS(req_cpu, pwq, work))
DECLARE_TRACE(workqueue_activate_work, TP_PROTO(struct work_struct *work), TP_ARGS(work))
DECLARE_TRACE(workqueue_execute_start, TP_PROTO(struct work_struct *work), TP_ARGS(work))
DECLARE_TRACE(workqueue_execute_end, TP_PROTO(struct work_struct *work), TP_ARGS(work))
