/*
 * prepare_to_wait() and finish_wait() as inline bodies, for a sleep loop
 * that runs on every turn of a hot path (a pipe's reader or writer waiting
 * for the other side): the exported calls of kernel/sched/wait_queue.cpp
 * are these same bodies.
 */
#pragma once
#include <varno/wait.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

/*
 * The state is set after queueing, with a full barrier, so the waiter's
 * later test of its condition cannot pass the waker's store unseen.
 */
static __always_inline void prepare_to_wait_inline(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags &= ~WAIT_FLAG_EXCLUSIVE;
	SpinLockIrqSave guard{ q->lock };
	/* __add_wait_queue() with the list checks inline. */
	if (list_empty(&wait->task_list))
		__list_add_inline(&wait->task_list, &q->task_list, q->task_list.next);
	set_current_state(state);
}

static __always_inline void finish_wait_inline(wait_queue_head_t *q, wait_queue_t *wait)
{
	__set_current_state(TASK_RUNNING);
	/*
	 * Both links are compared: an auto-removing wake function on another
	 * processor may be unlinking the entry right now. If it is done, the
	 * entry is self-linked and no lock is needed.
	 */
	if (!list_empty_careful(&wait->task_list)) {
		unsigned long flags;

		spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->task_list);
		spin_unlock_irqrestore(&q->lock, flags);
	}
}
