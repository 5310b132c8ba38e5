/* The thread group's CPU-timer sums, charged on every update of the running task's time. */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>

/*
 * The sums are kept only while process-wide CPU timers are armed, and only
 * while the task still has its signal handlers (an exiting thread past
 * __exit_signal is no longer in the group).
 */
static inline bool cputimer_running(struct task_struct *p)
{
	return p->sighand && READ_ONCE(p->signal->cputimer.running);
}

/* account_group_exec_runtime(), inline in the classes' updates of the running task. */
static __always_inline void group_exec_runtime_add(struct task_struct *p, u64 ns)
{
	if (unlikely(cputimer_running(p)))
		atomic64_add((s64)ns, &p->signal->cputimer.cputime_atomic.sum_exec_runtime);
}
