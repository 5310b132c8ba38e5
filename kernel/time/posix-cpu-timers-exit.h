/*
 * The exit steps of the CPU-time timers, in line in the release of every
 * task: the run time mixed into the entropy pool and the three timer lists
 * of the task or its group emptied. Most tasks and groups have no CPU
 * timers, so three empty lists cost their three tests; the unlinking walk
 * stays out of line. posix_cpu_timers_exit and posix_cpu_timers_exit_group
 * are the same bodies.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>

extern "C" void posix_cpu_timers_unlink_lists(struct list_head *head);

static __always_inline void posix_cpu_timers_cleanup(struct list_head *head)
{
	if (unlikely(!list_empty(&head[0]) || !list_empty(&head[1]) || !list_empty(&head[2])))
		posix_cpu_timers_unlink_lists(head);
}

/*
 * Pinned: the caller holds a sleeping lock (the release holds the task's
 * siglock), so the entropy pool's lock takes no pin of its own.
 */
template <bool Pinned = false>
static __always_inline void posix_cpu_timers_exit_inline(struct task_struct *tsk)
{
	if (Pinned)
		add_device_randomness_pinned((const void *)&tsk->se.sum_exec_runtime, sizeof(unsigned long long));
	else
		add_device_randomness((const void *)&tsk->se.sum_exec_runtime, sizeof(unsigned long long));
	posix_cpu_timers_cleanup(tsk->cpu_timers);
}

static __always_inline void posix_cpu_timers_exit_group_inline(struct task_struct *tsk)
{
	posix_cpu_timers_cleanup(tsk->signal->cpu_timers);
}
