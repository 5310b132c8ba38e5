/*
 * Signal delivery: taking pending signals off the queues and acting on
 * them on the way back to user mode, group stops and the notifications of
 * stop and continue to the parent, the exit notification, thread exit and
 * group kill, the blocked-mask changes and the flushes of exec and exit.
 *
 * Lock order: tasklist_lock before any siglock; notifications to the parent
 * drop the child's siglock first.
 */
#include <varno/cgroup.h>
#include <varno/cn_proc.h>
#include <varno/binfmts.h>
#include <varno/signal.h>
#include <varno/sched/task.h>
#include <varno/sched/cputime.h>
#include <varno/cred.h>
#include <varno/pid_namespace.h>
#include <varno/freezer.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/task_work.h>
#include <varno/jiffies.h>
#include <varno/hrtimer.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/wait_bit.h>
#include <varno/export.h>
#include <asm/ptrace.h>
#include <asm/kdebug.h>
#include <asm/thread_struct.h>
#include "signal_internal.h"
#include <varno/trace_events_signal.h>
#include <varno/uprobes.h>
#include <asm/word_string.h>

namespace {

bool has_pending_signals_of(const sigset_t *set, const sigset_t *blocked)
{
	return (set->sig[0] & ~blocked->sig[0]) != 0;
}

/* The next signal of a queue: synchronous faults first, then the lowest number. */
int next_signal_in(const sigset_t *pending, const sigset_t *mask)
{
	unsigned long x = pending->sig[0] & ~mask->sig[0];

	if (!x)
		return 0;
	if (x & SYNCHRONOUS_MASK)
		x &= SYNCHRONOUS_MASK;
	return __builtin_ctzl(x) + 1;
}

void collect_signal(int sig, struct sigpending *list, siginfo_t *info, bool *resched_timer)
{
	struct sigqueue *q, *first = nullptr;

	/* A second entry for the same signal keeps its bit set. */
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);

	if (first) {
still_pending:
		list_del_init(&first->list);
		if (first->info.si_code < 0)
			memcpy(info, &first->info, sizeof(*info));
		else
			memcpy(info, &first->info, 48);
		*resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER &&
				 info->si_sys_private;
		signal_sigqueue_release(first);
	} else {
		/* Fast-pathed or out of entries: generic information. */
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
	}
}

int __dequeue_signal(struct sigpending *pending, sigset_t *mask, siginfo_t *info, bool *resched_timer)
{
	int sig = next_signal_in(&pending->signal, mask);

	if (sig)
		collect_signal(sig, pending, info, resched_timer);
	return sig;
}

/*
 * Offers the group's pending signals of `which` to the other threads, after
 * this one stopped taking them.
 */
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	struct task_struct *t;

	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;

	t = tsk;
	while_each_thread(tsk, t) {
		if (t->flags & PF_EXITING)
			continue;
		if (!has_pending_signals_of(&retarget, &t->blocked))
			continue;
		/* This thread takes the signals it does not block. */
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!signal_pending(t))
			signal_wake_up(t, false);
		if (sigisemptyset(&retarget))
			break;
	}
}

/* Job control. */

} // namespace

extern "C" bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

	WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	/* The last thread to stop completes a fresh stop. */
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		WARN_ON(sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP));
		sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | SIGNAL_STOP_STOPPED;
		return true;
	}
	return false;
}

namespace {

bool do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;

	if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		struct task_struct *t;

		WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK);
		/* A SIGCONT or SIGKILL since the dequeue cancelled the stop. */
		if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
			return false;
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, (unsigned long)signr | gstop))
			sig->group_stop_count++;

		t = current;
		while_each_thread(current, t) {
			/* Threads already stopped stay out of the count. */
			if (!task_is_stopped(t) && task_set_jobctl_pending(t, (unsigned long)signr | gstop)) {
				sig->group_stop_count++;
				if (likely(!(t->ptrace & PT_SEIZED)))
					signal_wake_up(t, false);
				else
					ptrace_trap_notify(t);
			}
		}
	}

	if (likely(!current->ptrace)) {
		int notify = 0;

		if (task_participate_group_stop(current))
			notify = CLD_STOPPED;

		__set_current_state(TASK_STOPPED);
		spin_unlock_irq(&current->sighand->siglock);

		if (notify) {
			read_lock(&tasklist_lock);
			do_notify_parent_cldstop(current, false, notify);
			read_unlock(&tasklist_lock);
		}

		freezable_schedule();
		return true;
	}

	/* A tracee stops in a trap for its tracer instead. */
	task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
	return false;
}

void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = (int)(current->jobctl & JOBCTL_STOP_SIGMASK);

	if (current->ptrace & PT_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (128 << 8), CLD_STOPPED);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
		current->exit_code = 0;
	}
}

/* A dequeued signal goes to the tracer first; it may cancel or change it. */
int ptrace_signal(int signr, siginfo_t *info)
{
	current->jobctl |= JOBCTL_STOP_DEQUEUED;
	ptrace_stop(signr, CLD_TRAPPED, 0, info);

	signr = current->exit_code;
	if (signr == 0)
		return signr;
	current->exit_code = 0;

	if (signr != info->si_signo) {
		struct task_struct *tracer;

		memset(info, 0, sizeof(*info));
		info->si_signo = signr;
		info->si_code = SI_USER;
		rcu_read_lock();
		tracer = current->parent;
		info->si_pid = task_pid_vnr(tracer);
		info->si_uid = signal_uid_seen(__task_cred(tracer)->uid);
		rcu_read_unlock();
	}

	if (sigismember(&current->blocked, signr)) {
		send_signal(signr, info, current, 0);
		signr = 0;
	}
	return signr;
}

void print_fatal_signal(int signr)
{
	printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
	preempt_disable();
	show_regs(current_pt_regs());
	preempt_enable();
}

/* The times of a child record, in the user interface's clock ticks. */
long cputime_to_user_ticks(u64 t)
{
	return (long)nsec_to_clock_t(cputime_to_nsecs((cputime_t)t));
}

void fill_child_times(siginfo_t *info, struct task_struct *tsk, bool with_dead_threads)
{
	u64 utime = tsk->utime, stime = tsk->stime;

	if (with_dead_threads) {
		utime += tsk->signal->utime;
		stime += tsk->signal->stime;
	}
	info->si_utime = cputime_to_user_ticks(utime);
	info->si_stime = cputime_to_user_ticks(stime);
}

} // namespace

DEFINE_TRACE(signal_deliver);

extern "C" {

int next_signal(struct sigpending *pending, sigset_t *mask)
{
	return next_signal_in(&pending->signal, mask);
}

int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
	bool resched_timer = false;
	int signr;

	WARN_ON_ONCE(tsk != current);

	signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
	if (!signr) {
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
		/* Periodic interval timers are re-armed at delivery, not at expiry. */
		if (unlikely(signr == SIGALRM)) {
			struct hrtimer *tmr = &tsk->signal->real_timer;

			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				hrtimer_forward_now(tmr, tsk->signal->it_real_incr);
				hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
			}
		}
	}

	recalc_sigpending();
	if (!signr)
		return 0;

	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JOBCTL_STOP_DEQUEUED;

	if (resched_timer) {
		/*
		 * A periodic POSIX timer is re-armed now that its signal is taken.
		 * Timer locks come before the siglock, so it is dropped meanwhile;
		 * interrupts stay off, the timer code turns them off again anyway.
		 */
		spin_unlock(&tsk->sighand->siglock);
		do_schedule_next_timer(info);
		spin_lock(&tsk->sighand->siglock);
	}
	return signr;
}
EXPORT_SYMBOL(dequeue_signal);

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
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
		smp_mb();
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

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct siginfo info;
	unsigned long flags;
	struct task_struct *parent;
	struct sighand_struct *sighand;

	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	memset(&info, 0, sizeof(info));
	info.si_signo = SIGCHLD;
	rcu_read_lock();
	info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
	info.si_uid = from_kuid_munged(task_cred_xxx(parent, user_ns), __task_cred(tsk)->uid);
	rcu_read_unlock();
	fill_child_times(&info, tsk, false);

	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
		__group_send_sig_info(SIGCHLD, &info, parent);
	/* Waiters in wait hear of it even when the signal is not sent. */
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct siginfo info;
	struct sighand_struct *psig;
	bool autoreap = false;

	BUG_ON(sig == -1);
	BUG_ON(task_is_stopped_or_traced(tsk));
	BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	/* A parent that ran exec since does not know the exit signal it was promised. */
	if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
		sig = SIGCHLD;

	static_assert(sizeof(info) % 8 == 0);
	zero_words(&info, sizeof(info));
	info.si_signo = sig;
	rcu_read_lock();
	/* task_pid_nr_ns's body, in the read section already open: 0 once the child has no pid. */
	struct pid_namespace *pns = task_active_pid_ns(tsk->parent);
	if (unlikely(!pns))
		pns = task_active_pid_ns(current);
	info.si_pid = pid_nr_ns_inline(rcu_dereference(tsk->pids[PIDTYPE_PID].pid), pns);
	info.si_uid = from_kuid_munged(task_cred_xxx(tsk->parent, user_ns), __task_cred(tsk)->uid);
	rcu_read_unlock();
	fill_child_times(&info, tsk, true);

	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80)
		info.si_code = CLD_DUMPED;
	else if (tsk->exit_code & 0x7f)
		info.si_code = CLD_KILLED;
	else {
		info.si_code = CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}

	psig = tsk->parent->sighand;
	/*
	 * Every caller holds tasklist_lock for writing, and that hold pins
	 * the task to its processor: the siglock nested in it takes no pin.
	 */
	rt_spin_lock_pinned_inline(&psig->siglock);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
		/* The child is reaped at once; with the ignore handler nobody is told. */
		autoreap = true;
		if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal((unsigned long)sig) && sig)
		__group_send_sig_info(sig, &info, tsk->parent);
	__wake_up_parent(tsk, tsk->parent);
	rt_spin_unlock_pinned_inline(&psig->siglock);

	return autoreap;
}

int get_signal(struct ksignal *ksig)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;

	if (unlikely(current->task_works))
		task_work_run();
	/* A task stepping a probed instruction out of line takes its signals after the step. */
	if (uprobe_deny_signal())
		return 0;
	try_to_freeze();

relock:
	spin_lock_irq(&sighand->siglock);
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		struct task_struct *leader;

		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);

		read_lock(&tasklist_lock);
		leader = current->group_leader;
		do_notify_parent_cldstop(current, false, why);
		if (leader->ptrace && !same_thread_group(leader->parent, leader->real_parent))
			do_notify_parent_cldstop(leader, true, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		struct k_sigaction *ka;

		if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
			goto relock;

		if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
			do_jobctl_trap();
			spin_unlock_irq(&sighand->siglock);
			goto relock;
		}

		signr = dequeue_signal(current, &current->blocked, &ksig->info);
		if (!signr)
			break;

		if (unlikely(current->ptrace) && signr != SIGKILL) {
			signr = ptrace_signal(signr, &ksig->info);
			if (!signr)
				continue;
		}

		ka = &sighand->action[signr - 1];
		trace_signal_deliver(signr, &ksig->info, ka);

		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa.sa_flags & SA_RESETHAND)
				ka->sa.sa_handler = SIG_DFL;
			break;
		}

		/* The default action. */
		if (sig_kernel_ignore(signr))
			continue;

		/* Init of a pid namespace gets SIGKILL and SIGSTOP only from the kernel or an ancestor. */
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;

		if (sig_kernel_stop(signr)) {
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				/* An orphaned process group ignores terminal stops. */
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(signr)))
				goto relock;
			continue;
		}

		spin_unlock_irq(&sighand->siglock);

		current->flags |= PF_SIGNALED;

		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(signr);
			proc_coredump_connector(current);
			/* The dump sets the group's exit code (with its core-dumped bit) for the exit below. */
			do_coredump(&ksig->info);
		}

		do_group_exit(signr);
	}
	spin_unlock_irq(&sighand->siglock);

	ksig->sig = signr;
	return ksig->sig > 0;
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	sigset_t blocked;

	if (failed) {
		force_sigsegv(ksig->sig, current);
		return;
	}

	current->restore_sigmask = 0;
	sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
	if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	if (stepping)
		ptrace_notify(SIGTRAP);
}

void exit_signals(struct task_struct *tsk)
{
	int group_stop = 0;
	sigset_t unblocked;

	/* A migration of the group must not see the thread half-exited. */
	percpu_down_read(&cgroup_threadgroup_rwsem);
	if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
		tsk->flags |= PF_EXITING;
		percpu_up_read_inline(&cgroup_threadgroup_rwsem);
		return;
	}

	spin_lock_irq(&tsk->sighand->siglock);
	/* From now on the thread is invisible to group signals and group stops. */
	tsk->flags |= PF_EXITING;
	percpu_up_read(&cgroup_threadgroup_rwsem);

	if (!signal_pending(tsk))
		goto out;

	siginitsetinv(&unblocked, tsk->blocked.sig[0]);
	retarget_shared_pending(tsk, &unblocked);

	if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
		group_stop = CLD_STOPPED;
out:
	spin_unlock_irq(&tsk->sighand->siglock);

	if (unlikely(group_stop)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, group_stop);
		read_unlock(&tasklist_lock);
	}
}

int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t = p;
	int count = 0;

	p->signal->group_stop_count = 0;
	while_each_thread(p, t) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	if (signal_pending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;

		/* Only the signals this change blocks anew need another thread. */
		sigandnsets(&newblocked, newset, &current->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;

	if (sigequalsets(&tsk->blocked, newset))
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, SIG_KERNEL_ONLY_MASK);
	__set_current_blocked(newset);
}

void flush_sigqueue(struct sigpending *queue)
{
	flush_sigqueue_inline(queue);
}

int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	struct sigqueue *q, *n;
	sigset_t m;

	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return 0;

	sigandnsets(&s->signal, &s->signal, mask);
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			signal_sigqueue_free(q);
		}
	}
	return 1;
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}
EXPORT_SYMBOL(flush_signals);

void flush_task_sigqueue(struct task_struct *tsk)
{
	flush_task_sigqueue_inline(tsk);
}

static void __flush_itimer_signals(struct sigpending *pending)
{
	sigset_t signal, retain;
	struct sigqueue *q, *n;

	signal = pending->signal;
	sigemptyset(&retain);

	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;

		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			signal_sigqueue_free(q);
		}
	}
	sigorsets(&pending->signal, &signal, &retain);
}

void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct k_sigaction *ka = &t->sighand->action[0];

	for (int i = _NSIG; i != 0; i--, ka++) {
		if (force_default || ka->sa.sa_handler != SIG_IGN)
			ka->sa.sa_handler = SIG_DFL;
		ka->sa.sa_flags = 0;
		ka->sa.sa_restorer = nullptr;
		sigemptyset(&ka->sa.sa_mask);
	}
}

void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; ++i)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	flush_signals(t);
}

int unhandled_signal(struct task_struct *tsk, int sig)
{
	__sighandler_t handler = tsk->sighand->action[sig - 1].sa.sa_handler;

	if (task_tgid_nr(tsk) == 1)
		return 1;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return 0;
	/* The tracer decides. */
	return !tsk->ptrace;
}

} // extern "C"
