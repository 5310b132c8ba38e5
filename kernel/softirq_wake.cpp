/*
 * Waking the softirq threads "ksoftirqd/%u" and "ktimersoftd/%u" (apart from
 * kernel/softirq.cpp so that the host tests can record the wake-ups).
 */
#include "softirq.h"

#include <varno/sched.h>

extern "C" void softirq_task_wake(struct task_struct *thread)
{
	/* A thread already running sees its raised bits before it sleeps again. */
	if (thread->state != TASK_RUNNING)
		wake_up_process(thread);
}
