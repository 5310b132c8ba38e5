/*
 * STAND-IN services fork calls in subsystems that are not built yet:
 * I/O contexts and profiling. Each is the least its caller needs, given
 * that no task has any of those resources yet: a task's I/O context is
 * absent.
 */
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/uidgid.h>
#include <varno/pid_namespace.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include "fork_internal.h"

extern "C" {

/* STAND-IN: no task has an I/O context yet. */
int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	return 0;
}

}
