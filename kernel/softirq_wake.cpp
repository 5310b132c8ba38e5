/*
 * What the softirq code asks of the scheduler: waking the threads
 * "ksoftirqd/%u" and "ktimersoftd/%u", whether a runner is busy, which
 * softirqs the tasks queued on a local lock hold, a thread's policy, whether the real-time queue is throttled (apart from kernel/softirq.cpp so that the host tests can record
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

extern "C" unsigned int softirq_lock_waiters_raised(spinlock_t *lock)
{
	struct rt_mutex *m = &lock->lock;
	unsigned int raised = 0;

	/* The waiters' entries live on their blocked tasks' stacks and leave the tree only under wait_lock. */
	RawSpinLockIrqSave guard{ m->wait_lock };
	for (struct rb_node *n = rb_first(&m->waiters); n; n = rb_next(n))
		raised |= rb_entry(n, struct rt_mutex_waiter, tree_entry)->task->softirqs_raised;
	return raised;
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
