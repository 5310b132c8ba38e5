/*
 * What the generation and the delivery halves of the signal code share.
 */
#pragma once
#include <varno/signal.h>
#include <varno/uidgid.h>
#include <varno/list.h>
#include <varno/sched.h>
#include <varno/freezer.h>

/* Releases an entry the current task dequeued (parked for real-time tasks). */
void signal_sigqueue_release(struct sigqueue *q);
/* Frees an entry that is not preallocated, with its charge. */
void signal_sigqueue_free(struct sigqueue *q);
/* Frees an entry parked in tsk's cache. */
void signal_free_cached_sigqueue(struct task_struct *tsk);
bool signal_prepare(int sig, struct task_struct *p, bool force);

/*
 * flush_sigqueue's and flush_task_sigqueue's bodies, in line where every
 * release of a task empties its queues (an empty queue costs the clear and
 * one test); the exported functions are the same bodies.
 */
static __always_inline void flush_sigqueue_inline(struct sigpending *queue)
{
	struct sigqueue *q, *n;

	sigemptyset(&queue->signal);
	list_for_each_entry_safe(q, n, &queue->list, list) {
		list_del_init(&q->list);
		signal_sigqueue_free(q);
	}
}

static __always_inline void flush_task_sigqueue_inline(struct task_struct *tsk)
{
	flush_sigqueue_inline(&tsk->pending);
	/* Most tasks never parked an entry. */
	if (unlikely(READ_ONCE(tsk->sigqueue_cache)))
		signal_free_cached_sigqueue(tsk);
}

/*
 * recalc_sigpending_tsk's and recalc_sigpending's bodies, in line where
 * every fork asks again, under the siglock, whether the parent has a signal
 * pending; the exported functions are the same bodies.
 */
static __always_inline int recalc_sigpending_tsk_inline(struct task_struct *t)
{
	const unsigned long blocked = t->blocked.sig[0];

	if ((t->jobctl & JOBCTL_PENDING_MASK) || (t->pending.signal.sig[0] & ~blocked) ||
	    (t->signal->shared_pending.signal.sig[0] & ~blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return 1;
	}
	return 0;
}

static __always_inline void recalc_sigpending_inline(void)
{
	if (!recalc_sigpending_tsk_inline(current) && !freezing(current))
		clear_thread_flag(TIF_SIGPENDING);
}

bool signal_sig_ignored(struct task_struct *t, int sig, bool force);
/* A user id as the receiver sees it. */
uid_t signal_uid_seen(kuid_t uid);
