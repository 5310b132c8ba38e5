/*
 * What the page allocator's slow path knows of the task it runs in. The
 * state lives in the task itself, so a task that sleeps in reclaim or moves
 * to another processor keeps it, and no other task running meanwhile on the
 * same processor sees it.
 */
#include <varno/coredump.h>
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/timer.h>
#include "page_alloc_internal.h"

unsigned int alloc_task_state(void)
{
	const struct task_struct *tsk = current;
	unsigned int state = 0;

	if (tsk->flags & PF_MEMALLOC)
		state |= ALLOC_TASK_MEMALLOC;
	if (tsk->flags & PF_EXITING)
		state |= ALLOC_TASK_EXITING;
	/* Writing a core dump: an allocation failing then must not start the out-of-memory killer. */
	if (tsk->flags & PF_DUMPCORE)
		state |= ALLOC_TASK_DUMPCORE;
	/* Inside a scope whose allocations must not start I/O (a device's runtime power callback). */
	if (tsk->flags & PF_ALLOC_NO_IO)
		state |= ALLOC_TASK_NOIO;
	/* Chosen by the out-of-memory killer: it may use every reserve to exit. */
	if (test_tsk_thread_flag(tsk, TIF_OOM_VICTIM))
		state |= ALLOC_TASK_OOM_VICTIM;
	if (tsk->flags & PF_WQ_WORKER)
		state |= ALLOC_TASK_WQ_WORKER;
	if (rt_prio(tsk->prio))
		state |= ALLOC_TASK_RT;
	return state;
}

bool alloc_task_set_memalloc(bool on)
{
	struct task_struct *tsk = current;
	bool was = tsk->flags & PF_MEMALLOC;

	if (on)
		tsk->flags |= PF_MEMALLOC;
	else
		tsk->flags &= ~PF_MEMALLOC;
	return was;
}

void alloc_task_set_reclaim_state(struct reclaim_state *rs) { current->reclaim_state = rs; }

const char *alloc_task_comm(void) { return current->comm; }

void alloc_task_sleep_one_jiffy(void) { schedule_timeout_uninterruptible(1); }
