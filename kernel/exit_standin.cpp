/*
 * STAND-IN services exit and wait call in subsystems that are not built
 * yet: address-space release, terminals, profiling and resource usage.
 */
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/uaccess.h>
#include <varno/sched/cputime.h>
#include <varno/time.h>
#include <varno/futex.h>
#include <uapi/varno/resource.h>
#include "fork_internal.h"

extern "C" {

/* STAND-IN: the profiler has no exit hook yet. */
void profile_task_exit(struct task_struct *task) {}

/*
 * STAND-IN for the address-space release: no task has an address space
 * yet, so there is no child tid to clear in user memory; the futex lists
 * are released and the vfork (and kernel-thread) completion is signalled
 * as the real release does.
 */
void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	/* The robust futex lists and the PI futexes the task still owns. */
	futex_mm_release(tsk);
	tsk->clear_child_tid = nullptr;
	if (tsk->vfork_done)
		complete_vfork_done(tsk);
}

/* STAND-IN: terminals do not exist; every group's tty is NULL. */
void fork_tty_put(struct tty_struct *tty)
{
	WARN_ON_ONCE(tty);
}

}
