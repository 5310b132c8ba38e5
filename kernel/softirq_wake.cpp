/*
 * What the softirq code asks of the scheduler: waking the threads
 * "ksoftirqd/%u" and "ktimersoftd/%u", whether a runner is busy, a thread's
 * policy, whether the real-time queue is throttled (apart from kernel/softirq.cpp so that the host tests can record
 * the calls and answer them).
 */
#include "softirq.h"

#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/smp.h>
#include <uapi/varno/sched.h>

extern "C" void softirq_task_wake(struct task_struct *thread)
{
	/* A thread already running sees its raised bits before it sleeps again. */
	if (thread->state != TASK_RUNNING)
		wake_up_process(thread);
}

extern "C" bool softirq_runner_busy(struct task_struct *tsk)
{
	RawSpinLockIrqSave guard{ tsk->pi_lock };
	return tsk->pi_blocked_on || tsk->state == TASK_RUNNING;
}

extern "C" void softirq_thread_set_fifo(bool fifo)
{
	struct sched_param param = { .sched_priority = fifo ? 1 : 0 };
	sched_setscheduler(current, fifo ? SCHED_FIFO : SCHED_NORMAL, &param);
}

extern "C" bool softirq_rt_throttled(void)
{
	return sched_rt_throttled(smp_processor_id());
}
