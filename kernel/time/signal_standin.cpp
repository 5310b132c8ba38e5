/*
 * STAND-IN for the signal generation the timers use (sigqueue_alloc,
 * sigqueue_free, send_sigqueue, kill_pid_info, group_send_sig_info,
 * __lock_task_sighand) until the signal code exists. Nothing is delivered:
 * each signal sent is recorded with its target and siginfo, a timer's
 * preallocated entry stays "queued" until a suite takes it, and taking it
 * does what a dequeue does for timers (signal_standin.h).
 */
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/posix-timers.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/pid.h>
#include "signal_standin.h"

namespace {

// A full table makes both kinds of send fail with -EAGAIN; slots come back through a take, a flush
// or sigqueue_free.
constexpr int MAX_RECORDS = 64;

struct record {
	bool used;
	int sig;
	siginfo_t info;          /* for a queued entry the live copy is q->info */
	struct task_struct *target;
	bool group;
	// Null for entries made by record_signal; set for those of send_sigqueue, which is how a take
	// knows where the siginfo lives.
	struct sigqueue *q;
};

record records[MAX_RECORDS];
// Guards the table and also the flags and overrun count of a sigqueue, since a send may touch an
// entry that another CPU is taking.
raw_spinlock_t records_lock = __RAW_SPIN_LOCK_UNLOCKED(records_lock);

// Indexes the action table with sig - 1, so sig must be at least 1 and t->sighand non-null; both
// senders check sighand first.
bool sig_ignored_standin(struct task_struct *t, int sig)
{
	__sighandler_t h = t->sighand->action[sig - 1].sa.sa_handler;
	if (h == SIG_IGN)
		return true;
	/* Signals whose default action is to ignore them. */
	return h == SIG_DFL && (sig == 17 || sig == 18 || sig == 23 || sig == 28);
}

// A group entry matches any thread sharing the target's signal_struct; one sent to a single thread
// matches that thread alone.
bool targets_group_of(const record &r, struct task_struct *t)
{
	return r.target == t || (r.group && r.target->signal == t->signal);
}

record *find_locked(struct task_struct *t, int sig)
{
	for (auto &r : records)
		if (r.used && r.sig == sig && targets_group_of(r, t))
			return &r;
	return nullptr;
}

// q must not be null: entries from record_signal hold a null q and would match.
record *find_queue_locked(struct sigqueue *q)
{
	for (auto &r : records)
		if (r.used && r.q == q)
			return &r;
	return nullptr;
}

record *alloc_locked()
{
	for (auto &r : records)
		if (!r.used) {
			// Releasing a slot only clears used, so the old q and siginfo are wiped here before
			// reuse.
			memset(&r, 0, sizeof(r));
			r.used = true;
			return &r;
		}
	return nullptr;
}

int record_signal(int sig, siginfo_t *info, struct task_struct *p, bool group)
{
	if (sig < 1 || sig > _NSIG)
		return -EINVAL;
	if (!p->sighand)
		return -ESRCH;
	if (sig_ignored_standin(p, sig))
		return 0;

	unsigned long flags;
	raw_spin_lock_irqsave(&records_lock, flags);
	/* A classic signal already pending is not queued twice. */
	if (sig < 32 && find_locked(p, sig)) {
		// Success without a new entry: signal 14 sent twice before a take leaves one record,
		// signal 34 leaves two.
		raw_spin_unlock_irqrestore(&records_lock, flags);
		return 0;
	}
	record *r = alloc_locked();
	if (r) {
		r->sig = sig;
		r->target = p;
		r->group = group;
		// These two are marker values, not addresses, and must be ruled out before info is
		// dereferenced.
		if (info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV) {
			r->info.si_signo = sig;
			r->info.si_code = info == SEND_SIG_PRIV ? 0x80 : 0;
		} else {
			r->info = *info;
		}
	}
	raw_spin_unlock_irqrestore(&records_lock, flags);
	return r ? 0 : -EAGAIN;
}

} // namespace

extern "C" {

struct sigqueue *sigqueue_alloc(void)
{
	auto *q = static_cast<struct sigqueue *>(kzalloc(sizeof(struct sigqueue), GFP_KERNEL));
	if (q) {
		INIT_LIST_HEAD(&q->list);
		q->flags = SIGQUEUE_PREALLOC;
	}
	return q;
}

void sigqueue_free(struct sigqueue *q)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&records_lock, flags);
	q->flags &= ~SIGQUEUE_PREALLOC;
	// The entry goes before the memory does; otherwise a later take would read siginfo through a
	// dangling q.
	if (record *r = find_queue_locked(q))
		r->used = false;
	raw_spin_unlock_irqrestore(&records_lock, flags);
	kfree(q);
}

// The signal number comes from q->info, which must be filled in beforehand. Returns 0 when queued
// or counted as an overrun, 1 when ignored, -1 without a sighand.
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
	int sig = q->info.si_signo;

	if (!t->sighand)
		return -1;
	if (sig_ignored_standin(t, sig))
		return 1;

	unsigned long flags;
	int ret = 0;
	raw_spin_lock_irqsave(&records_lock, flags);
	if (find_queue_locked(q)) {
		// One sigqueue holds at most one slot: three sends before a take leave one entry with
		// si_overrun 2.
		q->info.si_overrun++;
	} else if (record *r = alloc_locked()) {
		q->info.si_overrun = 0;
		r->sig = sig;
		r->target = t;
		r->group = group;
		r->q = q;
	} else {
		ret = -EAGAIN;
	}
	raw_spin_unlock_irqrestore(&records_lock, flags);
	return ret;
}

int __group_send_sig_info(int sig, siginfo_t *info, struct task_struct *p)
{
	return record_signal(sig, info, p, true);
}

int group_send_sig_info(int sig, siginfo_t *info, struct task_struct *p)
{
	// Signal 0 records nothing, so through kill_pid_info it only tells whether the pid has a task:
	// 0 or -ESRCH.
	if (!sig)
		return 0;
	return record_signal(sig, info, p, true);
}

int kill_pid_info(int sig, siginfo_t *info, struct pid *pid)
{
	// Keeps the task found by pid_task from being freed while the signal is recorded.
	rcu_read_lock();
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	int ret = p ? group_send_sig_info(sig, info, p) : -ESRCH;
	rcu_read_unlock();
	return ret;
}

// On success the caller holds siglock with interrupts off and must unlock with the same flags; on
// nullptr nothing is held.
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	for (;;) {
		rcu_read_lock();
		struct sighand_struct *sighand = READ_ONCE(tsk->sighand);
		if (!sighand) {
			rcu_read_unlock();
			return nullptr;
		}
		spin_lock_irqsave(&sighand->siglock, *flags);
		// tsk->sighand may have changed before the lock was won; then the wrong lock is held, so
		// drop it and retry.
		if (likely(sighand == tsk->sighand)) {
			rcu_read_unlock();
			return sighand;
		}
		spin_unlock_irqrestore(&sighand->siglock, *flags);
		rcu_read_unlock();
	}
}

int signal_standin_take(struct task_struct *t, int sig, siginfo_t *info)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&records_lock, flags);
	record *r = find_locked(t, sig);
	if (!r) {
		raw_spin_unlock_irqrestore(&records_lock, flags);
		return 0;
	}
	*info = r->q ? r->q->info : r->info;
	// From here a new send of the same q starts a fresh entry with its overrun count at 0.
	r->used = false;
	raw_spin_unlock_irqrestore(&records_lock, flags);

	if (info->si_code == SI_TIMER_CODE && info->si_sys_private)
		do_schedule_next_timer(info);

	if (sig == 14) {
		/* A periodic real timer is re-armed when its signal is taken. */
		struct signal_struct *sig_s = t->signal;
		spin_lock_irq(&t->sighand->siglock);
		// A timer already queued is left alone, and a zero interval means one-shot.
		if (!hrtimer_is_queued(&sig_s->real_timer) && sig_s->it_real_incr != 0) {
			// Moves the expiry past now in whole intervals: expiry 100, interval 10, now 125 gives
			// 130.
			hrtimer_forward_now(&sig_s->real_timer, sig_s->it_real_incr);
			hrtimer_start_expires(&sig_s->real_timer, HRTIMER_MODE_ABS);
		}
		spin_unlock_irq(&t->sighand->siglock);
	}
	return 1;
}

int signal_standin_pending(struct task_struct *t, int sig, struct task_struct **target)
{
	int n = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&records_lock, flags);
	for (auto &r : records)
		if (r.used && r.sig == sig && targets_group_of(r, t)) {
			// target may be null, and is left unwritten when nothing matches.
			if (!n && target)
				*target = r.target;
			n++;
		}
	raw_spin_unlock_irqrestore(&records_lock, flags);
	return n;
}

// Only slots are released: no timer is re-armed, and a sigqueue still belongs to its owner, who
// may send it again.
void signal_standin_flush(struct task_struct *t)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&records_lock, flags);
	for (auto &r : records)
		if (r.used && targets_group_of(r, t))
			r.used = false;
	raw_spin_unlock_irqrestore(&records_lock, flags);
}

} // extern "C"
