/*
 * Waiting for children: one engine (do_wait) scans the children and
 * tracees of the caller's thread group under tasklist_lock and sleeps on
 * the group's wait_chldexit queue until one of them has something to
 * report: an exit (which reaps a zombie), a stop or a continuation.
 *
 * A report is collected after tasklist_lock is dropped: the child is
 * pinned by a reference, or claimed for reaping by the atomic change of its
 * exit_state, so two waiters never reap the same zombie.
 */
#include <varno/spinlock_rt_inline.h>
#include <varno/syscalls.h>
#include <varno/lockdep.h>
#include <varno/process_calls.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/sched/cputime.h>
#include <varno/pid.h>
#include <varno/uidgid.h>
#include <varno/cred.h>
#include <varno/wait.h>
#include <varno/wait_sleep.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/uaccess.h>
#include <uapi/varno/wait.h>
#include <uapi/varno/resource.h>
#include "fork_internal.h"
#include <varno/atomic.h>
#include <varno/ptrace.h>
#include <varno/security.h>
#include <varno/task_io_accounting_ops.h>
#include <varno/trace_events_sched.h>

#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)
#define JOBCTL_LISTENING (1UL << 22)

/* Offsets in the user siginfo of the child-status fields. */
enum siginfo_offset : unsigned int {
	SI_SIGNO = 0,
	SI_ERRNO = 4,
	SI_CODE = 8,
	SI_PID = 16,
	SI_UID = 20,
	SI_STATUS = 24,
};

struct wait_opts {
	enum pid_type wo_type;
	int wo_flags;
	struct pid *wo_pid;
	struct siginfo *wo_info;
	int *wo_stat;
	struct rusage *wo_rusage;
	wait_queue_t child_wait;
	int notask_error;
};

static int put_siginfo_field(struct siginfo *infop, enum siginfo_offset off, int value)
{
	return put_user(value, reinterpret_cast<int *>(reinterpret_cast<char *>(infop) + off));
}

/* The child-status fields, in order, stopping at the first fault. */
static int put_child_siginfo(struct siginfo *infop, int code, pid_t pid, uid_t uid, int status)
{
	int retval = put_siginfo_field(infop, SI_SIGNO, SIGCHLD);

	if (!retval)
		retval = put_siginfo_field(infop, SI_ERRNO, 0);
	if (!retval)
		retval = put_siginfo_field(infop, SI_CODE, (short)code);
	if (!retval)
		retval = put_siginfo_field(infop, SI_PID, pid);
	if (!retval)
		retval = put_siginfo_field(infop, SI_UID, (int)uid);
	if (!retval)
		retval = put_siginfo_field(infop, SI_STATUS, status);
	return retval;
}

static struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	return task->pids[type].pid;
}

static bool eligible_pid(const struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(const struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	/* A tracer and a waiter with __WALL see every child, whatever its exit signal. */
	if (ptrace || (wo->wo_flags & __WALL))
		return 1;
	/* Otherwise __WCLONE chooses between the SIGCHLD children and the others. */
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
		return 0;
	return 1;
}

static bool ptrace_reparented(const struct task_struct *child)
{
	return !same_thread_group(child->real_parent, child->parent);
}

static __always_inline uid_t wait_task_uid(struct task_struct *p)
{
	return from_kuid_munged(current_user_ns(), task_uid(p));
}

static int wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, pid_t pid, uid_t uid, int why,
			       int status)
{
	struct siginfo *infop;
	int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;

	put_task_struct(p);
	infop = wo->wo_info;
	if (infop && !retval)
		retval = put_child_siginfo(infop, why, pid, uid, status);
	if (!retval)
		retval = pid;
	return retval;
}

/* The child-status code and status of an exit status word. */
static void exit_code_to_siginfo(int exit_code, int *why, int *status)
{
	if ((exit_code & 0x7f) == 0) {
		*why = FK_CLD_EXITED;
		*status = exit_code >> 8;
	} else {
		*why = (exit_code & 0x80) ? FK_CLD_DUMPED : FK_CLD_KILLED;
		*status = exit_code & 0x7f;
	}
}

/* The waiter's group takes over the dead group's totals and those of its children. */
static void fold_child_totals(struct task_struct *p)
{
	struct signal_struct *psig = current->signal;
	struct signal_struct *sig = p->signal;
	cputime_t tgutime, tgstime;

	/* The whole group's time: threads gone before and those exiting with it, the leader included. */
	thread_group_cputime_adjusted(p, &tgutime, &tgstime);
	rt_spin_lock_inline(&current->sighand->siglock);
	write_seqlock(&psig->stats_lock);
	psig->cutime += tgutime + sig->cutime;
	psig->cstime += tgstime + sig->cstime;
	psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
	psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
	psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
	psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
	psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
	psig->cinblock += task_io_get_inblock(p) + sig->inblock + sig->cinblock;
	psig->coublock += task_io_get_oublock(p) + sig->oublock + sig->coublock;
	unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
	if (psig->cmaxrss < maxrss)
		psig->cmaxrss = maxrss;
	/* p's and its group's I/O counts, summed before they are added in (one store a field). */
	struct task_io_accounting ioac = p->ioac;
	task_io_accounting_add(&ioac, &sig->ioac);
	task_io_accounting_add(&psig->ioac, &ioac);
	write_sequnlock(&psig->stats_lock);
	rt_spin_unlock_inline(&current->sighand->siglock);
}

/* Called with tasklist_lock held for reading; drops it when it reports. */
static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
	int state, status;
	/* Under tasklist_lock the zombie keeps its pid: no RCU section is needed to read it. */
	pid_t pid = pid_nr_ns_inline(task_pid(p), task_active_pid_ns(current));
	/* The uid goes only into a siginfo: wait4 gives none. */
	uid_t uid = wo->wo_info ? wait_task_uid(p) : 0;
	struct siginfo *infop;
	int retval;

	lockdep_assert_held(&tasklist_lock);

	if (!(wo->wo_flags & WEXITED))
		return 0;

	if (unlikely(wo->wo_flags & WNOWAIT)) {
		int why;

		status = p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		exit_code_to_siginfo(status, &why, &status);
		return wait_noreap_copyout(wo, p, pid, uid, why, status);
	}

	/* Claim the zombie; a concurrent waiter that claimed it first wins. */
	state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
	int expected = EXIT_ZOMBIE;
	if (!AtomicRef(p->exit_state).compare_exchange(expected, state,
						       MemoryOrder::SeqCst, MemoryOrder::SeqCst))
		return 0;
	rt_read_unlock_inline(&tasklist_lock);

	if (state == EXIT_DEAD && thread_group_leader(p))
		fold_child_totals(p);

	retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
	status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	if (!retval && wo->wo_stat)
		retval = put_user(status, wo->wo_stat);

	infop = wo->wo_info;
	if (!retval && infop) {
		int why, child_status;

		exit_code_to_siginfo(status, &why, &child_status);
		retval = put_child_siginfo(infop, why, pid, uid, child_status);
	}
	if (!retval)
		retval = pid;

	if (state == EXIT_TRACE) {
		write_lock_irq(&tasklist_lock);
		/*
		 * While tasklist_lock was dropped the tracer may have exited and
		 * untraced p already (its exit_ptrace leaves a claimed zombie to us).
		 */
		if (p->ptrace)
			__ptrace_unlink(p);
		state = EXIT_ZOMBIE;
		if (do_notify_parent(p, p->exit_signal))
			state = EXIT_DEAD;
		p->exit_state = state;
		write_unlock_irq(&tasklist_lock);
	}
	if (state == EXIT_DEAD)
		release_task(p);
	return retval;
}

static int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if ((p->state & __TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
			return &p->exit_code;
	} else {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return &p->signal->group_exit_code;
	}
	return nullptr;
}

/* Called with tasklist_lock held for reading; drops it when it reports. */
static int wait_task_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	struct siginfo *infop;
	int retval, exit_code, *p_code, why;
	uid_t uid = 0;
	pid_t pid;

	lockdep_assert_held(&tasklist_lock);

	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;

	exit_code = 0;
	rt_spin_lock_inline(&p->sighand->siglock);
	p_code = task_stopped_code(p, ptrace);
	if (p_code) {
		exit_code = *p_code;
		if (exit_code) {
			/* The stop is reported once. */
			if (!(wo->wo_flags & WNOWAIT))
				*p_code = 0;
			uid = wait_task_uid(p);
		}
	}
	rt_spin_unlock_inline(&p->sighand->siglock);
	if (!exit_code)
		return 0;

	get_task_struct(p);
	pid = task_pid_vnr(p);
	why = ptrace ? FK_CLD_TRAPPED : FK_CLD_STOPPED;
	read_unlock(&tasklist_lock);

	if (unlikely(wo->wo_flags & WNOWAIT))
		return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

	retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
	if (!retval && wo->wo_stat)
		retval = put_user((exit_code << 8) | 0x7f, wo->wo_stat);
	infop = wo->wo_info;
	if (!retval && infop)
		retval = put_child_siginfo(infop, why, pid, uid, exit_code);
	if (!retval)
		retval = pid;
	put_task_struct(p);
	return retval;
}

/* Called with tasklist_lock held for reading; drops it when it reports. */
static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
	int retval;
	pid_t pid;
	uid_t uid;

	lockdep_assert_held(&tasklist_lock);

	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;

	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	uid = wait_task_uid(p);
	spin_unlock_irq(&p->sighand->siglock);

	pid = task_pid_vnr(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);

	if (!wo->wo_info) {
		retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
		put_task_struct(p);
		if (!retval && wo->wo_stat)
			retval = put_user(0xffff, wo->wo_stat);
		if (!retval)
			retval = pid;
	} else {
		retval = wait_noreap_copyout(wo, p, pid, uid, FK_CLD_CONTINUED, SIGCONT);
		BUG_ON(retval == 0);
	}
	return retval;
}

/*
 * 0: nothing to report, keep scanning (tasklist_lock still held); else the
 * result to return (the lock was dropped). notask_error becomes 0 once an
 * eligible child exists that may report later.
 */
static int wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	int ret;

	if (unlikely(exit_state == EXIT_DEAD))
		return 0;

	ret = eligible_child(wo, ptrace, p);
	if (!ret)
		return ret;

	ret = security_task_wait(p);
	if (unlikely(ret < 0)) {
		/* A permission error is reported rather than -ECHILD, unless another child may still report. */
		if (wo->notask_error)
			wo->notask_error = ret;
		return 0;
	}

	if (unlikely(exit_state == EXIT_TRACE)) {
		/* Its tracer is collecting it; the real parent will hear of it afterwards. */
		if (likely(!ptrace))
			wo->notask_error = 0;
		return 0;
	}

	if (likely(!ptrace) && unlikely(p->ptrace)) {
		/* Traced by its own parent's group: this is the tracer looking. */
		if (!ptrace_reparented(p))
			ptrace = true;
	}

	if (exit_state == EXIT_ZOMBIE) {
		if (!delay_group_leader(p)) {
			if (unlikely(ptrace) || likely(!p->ptrace))
				return wait_task_zombie(wo, p);
		}
		if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}

	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;

	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, false, p);

		if (ret)
			return ret;
	}
	return 0;
}

static int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;

	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		int ret = wait_consider_task(wo, true, p);

		if (ret)
			return ret;
	}
	return 0;
}

/* Whether a notification about p wakes the waiter: the body of its entry's callback. */
static __always_inline int child_wait_wake(wait_queue_t *wait, unsigned int mode, int sync, struct task_struct *p)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);

	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_data != p->parent)
		return 0;
	/* default_wake_function's body. */
	return try_to_wake_up(static_cast<struct task_struct *>(wait->private_data), mode, sync);
}

static int child_wait_callback(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	return child_wait_wake(wait, mode, sync, static_cast<struct task_struct *>(key));
}

/*
 * The queue lock of a wake-up of the parent: every caller holds the
 * parent's siglock or tasklist_lock, whose hold already pins the task to
 * its processor, so the turns are the owner exchange alone.
 */
using ParentWaitQueueLock = PinnedWaitQueueLock;

/*
 * A synchronous wake-up of the parent's group's waiters, interruptible
 * sleepers, one exclusive, the child as key: __wake_up_sync_key's body in
 * line. The entries on this queue are those of do_wait, so their test is
 * made here rather than through the entry's pointer.
 */
extern "C" void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	wait_queue_head_t *const q = &parent->signal->wait_chldexit;
	wait_queue_t *curr, *next;
	int nr_exclusive = 1;

	ParentWaitQueueLock guard{ q->lock };
	list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
		const unsigned int flags = curr->flags;
		const int woke = curr->func == child_wait_callback ? child_wait_wake(curr, TASK_INTERRUPTIBLE, 1, p)
								     : curr->func(curr, TASK_INTERRUPTIBLE, 1, p);

		if (woke && (flags & WAIT_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

DEFINE_TRACE(sched_process_wait);

/* In line in wait4 and waitid: a call would save the registers the engine saves again. */
static __always_inline long do_wait(struct wait_opts *wo)
{
	struct task_struct *tsk;
	int retval;

	trace_sched_process_wait(wo->wo_pid);
	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_data = current;
	wait_queue_head_t *const chldexit = &current->signal->wait_chldexit;
	/* add_wait_queue's body: every wait joins and leaves the queue. */
	wo->child_wait.flags &= ~WAIT_FLAG_EXCLUSIVE;
	{
		WaitQueueLock guard{ chldexit->lock };
		__add_wait_queue(chldexit, &wo->child_wait);
	}
repeat:
	wo->notask_error = -ECHILD;
	if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type])))
		goto notask;

	/* Interruptible before the scan: a notification between scan and sleep is not lost. */
	set_current_state(TASK_INTERRUPTIBLE);
	rt_read_lock_inline(&tasklist_lock);
	tsk = current;
	do {
		retval = do_wait_thread(wo, tsk);
		if (retval)
			goto end;
		retval = ptrace_do_wait(wo, tsk);
		if (retval)
			goto end;
		if (wo->wo_flags & __WNOTHREAD)
			break;
	} while_each_thread(current, tsk);
	rt_read_unlock_inline(&tasklist_lock);

notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	{
		WaitQueueLock guard{ chldexit->lock };
		__remove_wait_queue(chldexit, &wo->child_wait);
	}
	return retval;
}

extern "C" long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	struct wait_opts wo;
	struct pid *pid = nullptr;
	enum pid_type type;
	long ret;

	ret = wait_check_wait4_options(options);
	if (ret)
		return ret;

	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		/* -INT_MIN does not exist: no such group. */
		if (upid != INT_MIN)
			pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_info = nullptr;
	wo.wo_stat = stat_addr;
	wo.wo_rusage = ru;
	ret = do_wait(&wo);
	/* The reference every wait for a given child took: the drop in line. */
	put_pid_inline(pid);
	return ret;
}

SYSCALL_DEFINE4(wait4, pid_t, upid, int *, stat_addr, int, options, struct rusage *, ru)
{
	return kernel_wait4(upid, stat_addr, options, ru);
}

SYSCALL_DEFINE3(waitpid, pid_t, pid, int *, stat_addr, int, options)
{
	return kernel_wait4(pid, stat_addr, options, nullptr);
}

SYSCALL_DEFINE5(waitid, int, which, pid_t, upid, struct siginfo *, infop, int, options,
		struct rusage *, ru)
{
	struct wait_opts wo;
	struct pid *pid = nullptr;
	enum pid_type type;
	long ret;

	ret = wait_check_waitid_options(options);
	if (ret)
		return ret;

	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	if (type < PIDTYPE_MAX)
		pid = find_get_pid(upid);
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_stat = nullptr;
	wo.wo_rusage = ru;
	ret = do_wait(&wo);

	if (ret > 0) {
		ret = 0;
	} else if (infop && ret == 0) {
		/* Nothing ready under WNOHANG: say so in the record itself. */
		ret = put_user(0, reinterpret_cast<int *>(infop));
		static constexpr enum siginfo_offset rest[] = { SI_ERRNO, SI_CODE, SI_PID, SI_UID, SI_STATUS };

		for (enum siginfo_offset off : rest) {
			if (ret)
				break;
			ret = put_siginfo_field(infop, off, 0);
		}
	}
	put_pid(pid);
	return ret;
}
