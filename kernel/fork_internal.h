/*
 * What fork, exit and wait share among themselves, and the entry points of
 * other subsystems that only they call.
 */
#pragma once
#include <varno/fdtable.h>
#include <varno/fs_struct.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/uidgid.h>
#include <varno/nsproxy.h>
#include "fork_rules.h"

struct pid_namespace;
struct mm_struct;

/* Tracer events (the ptrace word enables event e with bit PTRACE_EVENT_SHIFT + e). */
#define PTRACE_EVENT_SHIFT      3
#define PTRACE_EVENT_FORK       1
#define PTRACE_EVENT_VFORK      2
#define PTRACE_EVENT_CLONE      3
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT       6

#ifndef SS_DISABLE
#define SS_DISABLE 2
#endif

/* Wait-status codes of the child-status siginfo. */
#define FK_CLD_EXITED    1
#define FK_CLD_KILLED    2
#define FK_CLD_DUMPED    3
#define FK_CLD_TRAPPED   4
#define FK_CLD_STOPPED   5
#define FK_CLD_CONTINUED 6

#ifdef __cplusplus
extern "C" {
#endif

void complete_vfork_done(struct task_struct *tsk);

/* The address-space half (kernel/fork_mm.cpp). */
int copy_mm(unsigned long clone_flags, struct task_struct *tsk);
/* copy_mm for a parent with an address space: the child shares @oldmm or gets a copy of it. */
int copy_mm_from(unsigned long clone_flags, struct task_struct *tsk, struct mm_struct *oldmm);
void exit_mm(struct task_struct *tsk);

/* copy_namespaces for a fork that asks for new namespaces (kernel/nsproxy.cpp). */
int copy_namespaces_new(unsigned long flags, struct task_struct *tsk);

/* Controlling-terminal references of a group (drivers/tty/tty_jobctrl.cpp). */
struct tty_struct *fork_tty_get(struct tty_struct *tty);
void fork_tty_put(struct tty_struct *tty);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* copy_mm's body, in line in fork: the child of a kernel thread has no address space of its own. */
static inline int copy_mm_inline(unsigned long clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->last_switch_count = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;

	/* A kernel thread's child is one too: it borrows whatever it is switched in on. */
	struct mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0;
	return copy_mm_from(clone_flags, tsk, oldmm);
}

/* copy_namespaces's body, in line in fork: most children share their parent's set. */
static inline int copy_namespaces_inline(unsigned long flags, struct task_struct *tsk)
{
	if (likely(!(flags & NSPROXY_CLONE_FLAGS))) {
		get_nsproxy(tsk->nsproxy);
		return 0;
	}
	return copy_namespaces_new(flags, tsk);
}
#endif
