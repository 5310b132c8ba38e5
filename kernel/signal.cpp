/*
 * Signal generation: queue entries, the send paths to a thread, a thread
 * group, a process group and from the kernel itself, forced signals of
 * traps and the preallocated entries of POSIX timers.
 *
 * Generation ends with the signal marked pending on the right queue and,
 * where useful, one thread woken to take it; kernel/signal_deliver.cpp
 * takes it off again.
 */
#include <varno/signal.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/pid_namespace.h>
#include <varno/freezer.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/kstrtox.h>
#include <varno/audit.h>
#include <varno/trace_events_signal.h>
#include "signal_internal.h"

DEFINE_TRACE(signal_generate);

#ifndef CAP_KILL
#define CAP_KILL 5
#endif

int print_fatal_signals;

namespace {

struct kmem_cache *sigqueue_cachep;

/* Takes the parked entry of t's cache, if it is still there. */
struct sigqueue *get_task_cache(struct task_struct *t)
{
	struct sigqueue *q = READ_ONCE(t->sigqueue_cache);

	if (!q)
		return nullptr;
	if (!__atomic_compare_exchange_n(&t->sigqueue_cache, &q, nullptr, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return nullptr;
	return q;
}

/* Parks q in t's empty cache; false when the cache is full. */
bool put_task_cache(struct task_struct *t, struct sigqueue *q)
{
	struct sigqueue *expected = nullptr;

	return __atomic_compare_exchange_n(&t->sigqueue_cache, &expected, q, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST);
}

DEFINE_RATELIMIT_STATE(sigpending_ratelimit, 1250, 10);

struct sigqueue *__sigqueue_do_alloc(int sig, struct task_struct *t, gfp_t flags, bool override_rlimit,
				     bool fromslab)
{
	struct sigqueue *q = nullptr;
	struct user_struct *user;

	/* The count includes this entry before the limit test. */
	rcu_read_lock();
	user = get_uid(__task_cred(t)->user);
	atomic_inc(&user->sigpending);
	rcu_read_unlock();

	if (override_rlimit ||
	    (unsigned long)atomic_read(&user->sigpending) <= task_rlimit_cur(t, RLIMIT_SIGPENDING)) {
		if (!fromslab)
			q = get_task_cache(t);
		if (!q)
			q = static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
	} else if (print_fatal_signals && __ratelimit(&sigpending_ratelimit)) {
		printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
		       current->pid, sig);
	}

	if (unlikely(!q)) {
		atomic_dec(&user->sigpending);
		free_uid(user);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->user = user;
	return q;
}

void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(&q->user->sigpending);
	free_uid(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

/* A user id as the current task's user namespace sees it (the overflow id when it has no mapping there). */
uid_t uid_seen(kuid_t uid)
{
	return from_kuid_munged(current_user_ns(), uid);
}

/*
 * Should the signal be ignored outright? A blocked signal never is: its
 * handler may change before it is unblocked.
 */
__always_inline bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	__sighandler_t handler = sig_handler(t, sig);

	if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL &&
	    !(force && sig_kernel_only(sig)))
		return true;
	return sig_handler_ignored(handler, sig);
}

/* Every signal sent asks this; the exit signal of every child meets it. */
__always_inline bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	/* A tracer sees every signal but SIGKILL, ignored or not. */
	if (t->ptrace && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags)
{
	WARN_ON(sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP));
	sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

/* prepare_signal() for a dying group, a stop signal or SIGCONT: the side effects, then the ignore test. */
noinline bool prepare_signal_job_control(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
		if (!(signal->flags & SIGNAL_GROUP_EXIT))
			return sig == SIGKILL;
		/* The group is dying: only the ignore test is left. */
	} else if (sig_kernel_stop(sig)) {
		siginitset(&flush, sigmask(SIGCONT));
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, t)
			flush_sigqueue_mask(&flush, &t->pending);
	} else if (sig == SIGCONT) {
		unsigned int why;

		siginitset(&flush, SIG_KERNEL_STOP_MASK);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, t) {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			if (likely(!(t->ptrace & PT_SEIZED)))
				wake_up_state(t, __TASK_STOPPED);
			else
				ptrace_trap_notify(t);
		}

		/*
		 * A completed stop is reported as a continue; a stop still in
		 * progress only as the stop, so the parent sees a consistent story.
		 */
		why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why |= SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why |= SIGNAL_CLD_STOPPED;
		if (why) {
			signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}

	return !sig_ignored(p, sig, force);
}

/*
 * Decides whether the signal is wanted and performs its job-control side
 * effects. Most signals have none: their test is the ignore test alone,
 * made in the sender.
 */
__always_inline bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	if (unlikely((p->signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) || sig_kernel_stop(sig) ||
		     sig == SIGCONT))
		return prepare_signal_job_control(sig, p, force);
	return !sig_ignored(p, sig, force);
}

/* Stopped or traced, by its state or by the state a sleeping lock put aside. */
bool task_stopped_or_traced(struct task_struct *p)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	ret = (p->state & (__TASK_STOPPED | __TASK_TRACED)) || (p->saved_state & (__TASK_STOPPED | __TASK_TRACED));
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return ret;
}

bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (task_stopped_or_traced(p))
		return false;
	return task_curr(p) || !signal_pending(p);
}

/* The signal kills the whole group at once, through SIGKILL in every thread. */
bool group_fatal(int sig, struct task_struct *p)
{
	/* A dumping signal takes the normal path: one thread dequeues it and dumps. */
	return sig_fatal(p, sig) && !(p->signal->flags & SIGNAL_GROUP_EXIT) && (sig == SIGKILL || !p->ptrace) &&
	       !sig_kernel_coredump(sig);
}

/*
 * A thread that wants_signal() passed over because it already has a signal
 * pending may sleep killable, which that signal does not end: for a signal
 * fatal to the group it is as good a taker as any unstopped thread that does
 * not block it, or the group lives on until the sleep ends by itself.
 */
bool takes_group_fatal(int sig, struct task_struct *t)
{
	return !sigismember(&t->blocked, sig) && !sigismember(&t->real_blocked, sig) && !(t->flags & PF_EXITING) &&
	       !task_stopped_or_traced(t);
}

struct task_struct *group_fatal_taker(int sig, struct task_struct *p)
{
	struct task_struct *t = p;

	if (!group_fatal(sig, p))
		return nullptr;
	do {
		if (takes_group_fatal(sig, t))
			return t;
	} while_each_thread(p, t);
	return nullptr;
}

void complete_signal(int sig, struct task_struct *p, int group)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (!group || thread_group_empty(p)) {
		/* The thread sees it before it returns to user mode, unless it sleeps killable. */
		if (!group_fatal(sig, p) || !takes_group_fatal(sig, p))
			return;
		t = p;
	} else {
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target) {
				t = group_fatal_taker(sig, p);
				if (!t)
					return;
				break;
			}
		}
		signal->curr_target = t;
	}

	if (group_fatal(sig, p) && !sigismember(&t->real_blocked, sig)) {
		signal->flags = SIGNAL_GROUP_EXIT;
		signal->group_exit_code = sig;
		signal->group_stop_count = 0;
		t = p;
		do {
			task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, true);
		} while_each_thread(p, t);
		return;
	}

	signal_wake_up(t, sig == SIGKILL);
}

inline bool legacy_queue(struct sigpending *signals, int sig)
{
	return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

/* The copy of a sent siginfo: the whole record for user codes, the fixed part otherwise. */
void copy_sent_info(siginfo_t *to, const siginfo_t *from)
{
	if (from->si_code < 0) {
		memcpy(to, from, sizeof(*to));
	} else {
		memcpy(to, from, 48);
		memset(reinterpret_cast<char *>(to) + 48, 0, sizeof(*to) - 48);
	}
}

} // namespace

/* Shared with the delivery code. */
void signal_sigqueue_release(struct sigqueue *q)
{
	struct user_struct *up;

	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	/* Real-time tasks keep one entry so that the next signal needs no allocation. */
	if (rt_prio(current->normal_prio) && put_task_cache(current, q)) {
		up = q->user;
		atomic_dec(&up->sigpending);
		free_uid(up);
		return;
	}
	__sigqueue_free(q);
}

void signal_free_cached_sigqueue(struct task_struct *tsk)
{
	struct sigqueue *q = get_task_cache(tsk);

	if (q)
		kmem_cache_free(sigqueue_cachep, q);
}

void signal_sigqueue_free(struct sigqueue *q)
{
	__sigqueue_free(q);
}

bool signal_prepare(int sig, struct task_struct *p, bool force)
{
	return prepare_signal(sig, p, force);
}

bool signal_sig_ignored(struct task_struct *t, int sig, bool force)
{
	return sig_ignored(t, sig, force);
}

uid_t signal_uid_seen(kuid_t uid)
{
	return uid_seen(uid);
}

extern "C" {

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	struct sighand_struct *sighand;

	for (;;) {
		rcu_read_lock();
		sighand = rcu_dereference(tsk->sighand);
		if (unlikely(sighand == nullptr)) {
			rcu_read_unlock();
			break;
		}
		/* The cache is type-stable under RCU: the lock stays a lock even if sighand was freed. */
		*flags = 0;
		rt_spin_lock_inline(&sighand->siglock);
		if (likely(sighand == tsk->sighand)) {
			rcu_read_unlock();
			break;
		}
		spin_unlock_irqrestore(&sighand->siglock, *flags);
		rcu_read_unlock();
	}
	return sighand;
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

int recalc_sigpending_tsk(struct task_struct *t)
{
	return recalc_sigpending_tsk_inline(t);
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up(t, false);
}

void recalc_sigpending(void)
{
	recalc_sigpending_inline();
}

/* __send_signal once the signal is wanted: the queueing, the wake-up and the event. */
static noinline int __send_signal_wanted(int sig, struct siginfo *info, struct task_struct *t, int group,
					 int from_ancestor_ns)
{
	struct sigpending *pending;
	struct sigqueue *q;
	bool override_rlimit;
	int result;
	int ret = 0;

	pending = group ? &t->signal->shared_pending : &t->pending;
	/* Legacy signals never queue twice; real-time signals queue every instance. */
	result = TRACE_SIGNAL_ALREADY_PENDING;
	if (legacy_queue(pending, sig))
		goto out;

	result = TRACE_SIGNAL_DELIVERED;

	if (info == SEND_SIG_FORCED)
		goto out_set;

	if (sig < SIGRTMIN)
		override_rlimit = is_si_special(info) || info->si_code >= 0;
	else
		override_rlimit = false;

	q = __sigqueue_do_alloc(sig, t, GFP_ATOMIC, override_rlimit, false);
	if (q) {
		list_add_tail(&q->list, &pending->list);
		if (info == SEND_SIG_NOINFO) {
			memset(&q->info, 0, sizeof(q->info));
			q->info.si_signo = sig;
			q->info.si_code = SI_USER;
			q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
			q->info.si_uid = uid_seen(current_cred()->uid);
		} else if (info == SEND_SIG_PRIV) {
			memset(&q->info, 0, sizeof(q->info));
			q->info.si_signo = sig;
			q->info.si_code = SI_KERNEL;
		} else {
			copy_sent_info(&q->info, info);
			if (from_ancestor_ns)
				q->info.si_pid = 0;
		}
		/* A user id the sender wrote as it sees it, given as the target sees it. */
		if (q->info.si_code <= 0) {
			struct user_namespace *from = current_user_ns(), *to = task_cred_xxx(t, user_ns);
			if (from != to)
				q->info.si_uid = from_kuid_munged(to, make_kuid(from, q->info.si_uid));
		}
	} else if (!is_si_special(info)) {
		if (sig >= SIGRTMIN && info->si_code != SI_USER) {
			/* A queued real-time signal must not lose its information. */
			result = TRACE_SIGNAL_OVERFLOW_FAIL;
			ret = -EAGAIN;
			goto out;
		}
		/* Marked without its information: the dequeue makes up generic information. */
		result = TRACE_SIGNAL_LOSE_INFO;
	}

out_set:
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		__wake_up(&t->sighand->signalfd_wqh, TASK_INTERRUPTIBLE, 1, (void *)0x1UL);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
out:
	trace_signal_generate(sig, info, t, group, result);
	return ret;
}

/*
 * The ignore test in line: an ignored signal (the SIGCHLD of most exits)
 * gives its event and returns without the frame of the queueing.
 */
static __always_inline int __send_signal_inline(int sig, struct siginfo *info, struct task_struct *t, int group,
						int from_ancestor_ns)
{
	if (!prepare_signal(sig, t, from_ancestor_ns || info == SEND_SIG_PRIV || info == SEND_SIG_FORCED)) {
		trace_signal_generate(sig, info, t, group, TRACE_SIGNAL_IGNORED);
		return 0;
	}
	return __send_signal_wanted(sig, info, t, group, from_ancestor_ns);
}

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group, int from_ancestor_ns)
{
	return __send_signal_inline(sig, info, t, group, from_ancestor_ns);
}

static __always_inline int send_signal_inline(int sig, struct siginfo *info, struct task_struct *t, int group)
{
	int from_ancestor_ns = 0;

	from_ancestor_ns = si_fromuser(info) && task_pid_nr_ns(current, task_active_pid_ns(t)) <= 0;
	return __send_signal_inline(sig, info, t, group, from_ancestor_ns);
}

int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
	return send_signal_inline(sig, info, t, group);
}

int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return send_signal_inline(sig, info, p, 1);
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
	unsigned long flags;
	int ret = -ESRCH;

	if (lock_task_sighand(p, &flags)) {
		ret = send_signal(sig, info, p, group);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
	const struct cred *cred, *tcred;
	struct pid *sid;
	int error;

	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;

	error = audit_signal_info(sig, t);
	if (error)
		return error;

	if (!same_thread_group(current, t)) {
		bool allowed;

		rcu_read_lock();
		cred = current_cred();
		tcred = __task_cred(t);
		allowed = uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
			  uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid) ||
			  ns_capable(tcred->user_ns, CAP_KILL);
		rcu_read_unlock();
		if (!allowed) {
			if (sig != SIGCONT)
				return -EPERM;
			/* SIGCONT within a session, also when the target's session is gone. */
			sid = task_session(t);
			if (sid && sid != task_session(current))
				return -EPERM;
		}
	}

	return security_task_kill(t, info, sig, 0);
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	int ret;

	rcu_read_lock();
	ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();

	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, true);
	return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (!valid_signal((unsigned long)sig) || sig < 0)
		return -EINVAL;
	return do_send_sig_info(sig, info, p, false);
}
EXPORT_SYMBOL(send_sig_info);

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}
EXPORT_SYMBOL(send_sig);

int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	unsigned long flags;
	struct k_sigaction *action;
	bool blocked, ignored;
	int ret;

	if (!preemptible()) {
		/* The sleeping siglock cannot be taken here: send it on the way back to user mode. */
		if (WARN_ON_ONCE(t != current))
			return 0;
		/* The same signal parked already (a retried access faulting again) is on its way. */
		if (t->forced_info.si_signo == sig)
			return 0;
		if (WARN_ON_ONCE(t->forced_info.si_signo))
			return 0;
		if (is_si_special(info)) {
			WARN_ON_ONCE(info != SEND_SIG_PRIV);
			memset(&t->forced_info, 0, sizeof(t->forced_info));
			t->forced_info.si_signo = sig;
			t->forced_info.si_code = SI_KERNEL;
		} else {
			memcpy(&t->forced_info, info, sizeof(*info));
		}
		set_tsk_thread_flag(t, TIF_NOTIFY_RESUME);
		return 0;
	}

	spin_lock_irqsave(&t->sighand->siglock, flags);
	action = &t->sighand->action[sig - 1];
	ignored = action->sa.sa_handler == SIG_IGN;
	blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		action->sa.sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	if (action->sa.sa_handler == SIG_DFL)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	ret = send_signal(sig, info, t, 0);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

void force_sig(int sig, struct task_struct *p)
{
	force_sig_info(sig, SEND_SIG_PRIV, p);
}
EXPORT_SYMBOL(force_sig);

int force_sigsegv(int sig, struct task_struct *p)
{
	if (sig == SIGSEGV) {
		unsigned long flags;

		spin_lock_irqsave(&p->sighand->siglock, flags);
		p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	force_sig(SIGSEGV, p);
	return 0;
}

void send_forced_sig_info(void)
{
	siginfo_t info;

	if (likely(!current->forced_info.si_signo))
		return;
	memcpy(&info, &current->forced_info, sizeof(info));
	current->forced_info.si_signo = 0;
	force_sig_info(info.si_signo, &info, current);
}

int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	struct task_struct *p = nullptr;
	int retval = -ESRCH, success = 0;

	if (pgrp) {
		hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
			int err = group_send_sig_info(sig, info, p);

			success |= !err;
			retval = err;
		}
	}
	return success ? 0 : retval;
}

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	int error = -ESRCH;
	struct task_struct *p;

	for (;;) {
		rcu_read_lock();
		p = pid_task(pid, PIDTYPE_PID);
		if (p)
			error = group_send_sig_info(sig, info, p);
		rcu_read_unlock();
		/* A group whose leader changed under exec is found again. */
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_proc_info(int sig, struct siginfo *info, pid_t pid)
{
	int error;

	rcu_read_lock();
	error = kill_pid_info(sig, info, find_vpid(pid));
	rcu_read_unlock();
	return error;
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}
EXPORT_SYMBOL(kill_pid);

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	int ret;

	read_lock(&tasklist_lock);
	ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
	read_unlock(&tasklist_lock);
	return ret;
}
EXPORT_SYMBOL(kill_pgrp);

int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred, u32 secid)
{
	int ret = -EINVAL;
	struct task_struct *p;
	unsigned long flags;

	if (!valid_signal((unsigned long)sig))
		return ret;

	rcu_read_lock();
	p = pid_task(pid, PIDTYPE_PID);
	if (!p) {
		ret = -ESRCH;
		goto out_unlock;
	}
	if (si_fromuser(info)) {
		const struct cred *pcred = __task_cred(p);

		if (!uid_eq(cred->euid, pcred->suid) && !uid_eq(cred->euid, pcred->uid) &&
		    !uid_eq(cred->uid, pcred->suid) && !uid_eq(cred->uid, pcred->uid)) {
			ret = -EPERM;
			goto out_unlock;
		}
	}
	ret = security_task_kill(p, info, sig, secid);
	if (ret)
		goto out_unlock;
	if (sig) {
		if (lock_task_sighand(p, &flags)) {
			ret = __send_signal(sig, info, p, 1, 0);
			unlock_task_sighand(p, &flags);
		} else {
			ret = -ESRCH;
		}
	}
out_unlock:
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(kill_pid_info_as_cred);

struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = __sigqueue_do_alloc(-1, current, GFP_KERNEL, false, true);

	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_free(struct sigqueue *q)
{
	unsigned long flags;
	spinlock_t *lock = &current->sighand->siglock;

	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	spin_lock_irqsave(lock, flags);
	q->flags &= ~SIGQUEUE_PREALLOC;
	/* A queued entry is freed by the dequeue. */
	if (!list_empty(&q->list))
		q = nullptr;
	spin_unlock_irqrestore(lock, flags);

	if (q)
		__sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
	int sig = q->info.si_signo;
	struct sigpending *pending;
	unsigned long flags;
	int ret, result;

	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));

	ret = -1;
	if (!lock_task_sighand(t, &flags))
		return ret;

	ret = 1;
	result = TRACE_SIGNAL_IGNORED;
	if (!prepare_signal(sig, t, false))
		goto out;

	ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		/* Still queued from the last expiry: count an overrun instead. */
		BUG_ON(q->info.si_code != SI_TIMER);
		q->info.si_overrun++;
		result = TRACE_SIGNAL_ALREADY_PENDING;
		goto out;
	}
	q->info.si_overrun = 0;

	if (waitqueue_active(&t->sighand->signalfd_wqh))
		__wake_up(&t->sighand->signalfd_wqh, TASK_INTERRUPTIBLE, 1, (void *)0x1UL);
	pending = group ? &t->signal->shared_pending : &t->pending;
	list_add_tail(&q->list, &pending->list);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
	result = TRACE_SIGNAL_DELIVERED;
out:
	trace_signal_generate(sig, &q->info, t, group, result);
	unlock_task_sighand(t, &flags);
	return ret;
}

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 8, SLAB_PANIC, nullptr);
}

} // extern "C"

static int __init setup_print_fatal_signals(char *str)
{
	int v;

	if (!kstrtoint(str, 0, &v))
		print_fatal_signals = v;
	return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);
