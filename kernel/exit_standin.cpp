/*
 * STAND-IN services exit and wait call in subsystems that are not built
 * yet: signal bookkeeping and delivery, address-space release, terminals and
 * profiling. Signals are not delivered yet: a parent is told of a child's
 * exit only by the wake-up of its waiters, and the auto-reap decision reads
 * the parent's SIGCHLD action as the signal code will.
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

/*
 * STAND-IN for the signal code's ignore_signals: every action becomes
 * "ignore"; there are no queued signals to flush yet, only pending bits.
 */
void ignore_signals(struct task_struct *t)
{
	spin_lock_irq(&t->sighand->siglock);
	for (auto &ka : t->sighand->action) {
		ka.sa.sa_handler = SIG_IGN;
		ka.sa.sa_flags = 0;
		memset(&ka.sa.sa_mask, 0, sizeof(ka.sa.sa_mask));
	}
	memset(&t->pending.signal, 0, sizeof(t->pending.signal));
	spin_unlock_irq(&t->sighand->siglock);
}

/* STAND-IN: the profiler has no exit hook yet. */
void profile_task_exit(struct task_struct *task) {}

/*
 * STAND-IN for the signal code's exit_signals: marks the task exiting
 * under its siglock; there are no group signals to hand to other threads
 * yet.
 */
void exit_signals(struct task_struct *tsk)
{
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	spin_unlock_irq(&tsk->sighand->siglock);
}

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

/*
 * STAND-IN for do_notify_parent: decides auto-reaping from the parent's
 * SIGCHLD action and wakes the parent's waiters. The signal itself is not
 * sent: nothing delivers signals yet.
 */
bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct sighand_struct *psig;
	unsigned long flags;
	bool autoreap = false;

	BUG_ON(sig == -1);
	BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	/* A parent that ran exec since does not know the exit signal it was promised. */
	if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
		sig = SIGCHLD;

	psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT)))
		autoreap = true;
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

/*
 * STAND-IN for the signal code's zap_other_threads: SIGKILL is made
 * pending for every other live thread of the group, which is woken.
 */
void zap_other_threads(struct task_struct *p)
{
	struct task_struct *t = p;

	p->signal->group_stop_count = 0;
	while_each_thread(p, t) {
		if (t->exit_state)
			continue;
		t->pending.signal.sig[(SIGKILL - 1) / _NSIG_BPW] |= 1UL << ((SIGKILL - 1) % _NSIG_BPW);
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		wake_up_state(t, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
	}
}

/* STAND-IN: signal queue entries do not exist yet; only the pending bits are cleared. */
void flush_sigqueue(struct sigpending *queue)
{
	WARN_ON_ONCE(!list_empty(&queue->list));
	memset(&queue->signal, 0, sizeof(queue->signal));
}

/* STAND-IN: signals are not delivered yet (the parent-death signal is dropped). */
void fork_send_group_sig(int sig, struct task_struct *p) {}

/* STAND-IN: signals are not delivered yet (an orphaned stopped group is not hung up). */
void fork_kill_pgrp(int sig, struct pid *pgrp) {}

/* STAND-IN: terminals do not exist; every group's tty is NULL. */
void fork_tty_put(struct tty_struct *tty)
{
	WARN_ON_ONCE(tty);
}

}
