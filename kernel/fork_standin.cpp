/*
 * STAND-IN services fork calls in subsystems that are not built yet:
 * I/O contexts, the security framework and profiling. Each is the least its caller needs, given that no task has
 * any of those resources yet: a task's I/O context is absent, and the
 * security hooks allow everything.
 */
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/uidgid.h>
#include <varno/pid_namespace.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include "fork_internal.h"

extern "C" {

/* STAND-IN: the security framework allows every creation. */
int security_task_create(unsigned long clone_flags)
{
	return 0;
}

/* STAND-IN: the security framework lets a waiter see every child. */
int security_task_wait(struct task_struct *p)
{
	return 0;
}

/* STAND-IN: no task has an I/O context yet. */
int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	return 0;
}

}
