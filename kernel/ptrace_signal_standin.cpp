/*
 * STAND-IN for the signal services process tracing calls, until the signal
 * code provides them: sending a signal marks it pending and wakes the task,
 * and the job-control bits are set and cleared as the signal code will.
 * Nothing here delivers a signal; the signal code replaces this file.
 */
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/ptrace.h>
#include <varno/wait_bit.h>
#include <varno/errno.h>
#include <varno/bug.h>

extern "C" {

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

static int mark_pending(int sig, struct task_struct *t)
{
	unsigned long s = (unsigned long)(sig - 1);

	spin_lock_irq(&t->sighand->siglock);
	t->pending.signal.sig[s / _NSIG_BPW] |= 1UL << (s % _NSIG_BPW);
	signal_wake_up_state(t, sig == SIGKILL ? TASK_WAKEKILL : 0);
	spin_unlock_irq(&t->sighand->siglock);
	return 0;
}

int force_sig_info(int sig, siginfo_t *, struct task_struct *t)
{
	return mark_pending(sig, t);
}

int send_sig_info(int sig, siginfo_t *, struct task_struct *p)
{
	return mark_pending(sig, p);
}

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	if (unlikely(__fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
	}
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JOBCTL_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

/* The group-stop bookkeeping of a thread entering a stop. */
bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		sig->flags = SIGNAL_STOP_STOPPED;
		return true;
	}
	return false;
}

/* No SIGCHLD is queued: the parent's waiters are woken so that wait sees the change. */
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int)
{
	struct task_struct *parent;

	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}
	__wake_up_parent(tsk, parent);
}

/* Sets the pending flag when an unblocked signal waits; never clears it. */
void recalc_sigpending_tsk(struct task_struct *t)
{
	for (int i = 0; i < _NSIG_WORDS; i++)
		if (t->pending.signal.sig[i] & ~t->blocked.sig[i]) {
			set_tsk_thread_flag(t, TIF_SIGPENDING);
			return;
		}
}

} // extern "C"
