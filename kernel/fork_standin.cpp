/*
 * STAND-IN services fork calls in subsystems that are not built yet:
 * namespace sets,
 * I/O contexts, the security framework, terminals and profiling. Each is the least its caller needs, given that no task has
 * any of those resources yet: a task's I/O context is
 * absent, every task lives in the initial namespaces, and the security
 * hooks allow everything.
 */
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/uidgid.h>
#include <varno/pid_namespace.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include "fork_internal.h"

extern "C" {

/* STAND-IN: namespace sets do not exist; every task's children go into the initial pid namespace. */
struct pid_namespace *fork_pid_ns_for_children(struct task_struct *tsk)
{
	return &init_pid_ns;
}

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

/* STAND-IN: every task lives in the initial namespaces; new ones cannot be made yet. */
int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	constexpr unsigned long new_ns = 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x20000000 |
					 0x40000000 | 0x00020000;

	return (flags & new_ns) ? -EINVAL : 0;
}

/* STAND-IN: no task has an I/O context yet. */
int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	return 0;
}

/* STAND-IN: see copy_namespaces. */
void exit_task_namespaces(struct task_struct *p) {}

/* STAND-IN: terminals do not exist; every group's tty is NULL. */
struct tty_struct *fork_tty_get(struct tty_struct *tty)
{
	WARN_ON_ONCE(tty);
	return nullptr;
}

/* STAND-IN: the profiler never takes a dead task. */
int profile_handoff_task(struct task_struct *task)
{
	return 0;
}

}
