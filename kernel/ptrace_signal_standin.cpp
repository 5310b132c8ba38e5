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

} // extern "C"
