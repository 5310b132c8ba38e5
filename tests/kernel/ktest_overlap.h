/*
 * A stream of overlapping readers for progress cases: two threads take
 * turns at a read-side section, each entering before the other leaves, so
 * the object never goes without a reader while the stream runs. A waiting
 * primitive that counts readers which came after it began (instead of only
 * those already inside) never sees the end of such a stream.
 *
 * The waits a case checks run on a thread of their own (finishes_within),
 * so that a wait starved by the stream is reported instead of hanging the
 * suite: the stream is stopped, the wait then ends, and the case fails.
 */
#ifndef VARNO_TESTS_KERNEL_KTEST_OVERLAP_H
#define VARNO_TESTS_KERNEL_KTEST_OVERLAP_H

#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/timer.h>
#include "ktest_threads.h"

namespace ktest_overlap {

struct Stream {
	/* One read-side section's ends; the value enter() returns goes to leave(). */
	int (*enter)(void *arg);
	void (*leave)(void *arg, int token);
	void *arg;
	bool may_sleep;     /* the section may sleep: hold it by sleeping, not spinning */
	u64 hold_limit_ns;  /* 0: hold until the other reader is in; else at most this long */
	int cpu;            /* both readers on this CPU (they preempt each other), or -1 */

	volatile bool stop;
	volatile int turn;      /* the reader to enter next */
	volatile long entries;  /* sections entered */
	volatile long gaps;     /* sections left before the other reader was in */
	struct task_struct *threads[2];
};

struct ReaderArg {
	Stream *s;
	int me;
};

inline int stream_reader_fn(void *p)
{
	auto *ra = static_cast<ReaderArg *>(p);
	Stream *s = ra->s;

	while (!READ_ONCE(s->stop)) {
		if (READ_ONCE(s->turn) != ra->me) {
			if (s->may_sleep)
				schedule_timeout_uninterruptible(1);
			else
				schedule();
			continue;
		}
		int token = s->enter(s->arg);
		long mine = __atomic_add_fetch(&s->entries, 1, __ATOMIC_SEQ_CST);
		WRITE_ONCE(s->turn, 1 - ra->me);

		/* Inside until the other reader is in too. */
		u64 start = local_clock();
		while (READ_ONCE(s->entries) == mine && !READ_ONCE(s->stop)) {
			if (s->hold_limit_ns && local_clock() - start > s->hold_limit_ns)
				break;
			if (s->may_sleep)
				schedule_timeout_uninterruptible(1);
			else
				cpu_relax(); /* preemptible: the other reader gets the processor */
		}
		if (READ_ONCE(s->entries) == mine && !READ_ONCE(s->stop))
			__atomic_add_fetch(&s->gaps, 1, __ATOMIC_RELAXED);
		s->leave(s->arg, token);
	}
	return ktest_threads::park_until_stopped();
}

/* Storage for the readers' arguments lives with the stream's owner. */
struct Readers {
	Stream s;
	ReaderArg args[2];

	/* Starts both readers; true once the stream has gone round a few times. */
	bool start(struct ktest *t)
	{
		s.stop = false;
		s.turn = 0;
		s.entries = 0;
		s.gaps = 0;
		for (int i = 0; i < 2; i++) {
			args[i] = { &s, i };
			s.threads[i] = kthread_run(stream_reader_fn, &args[i], "ktest-overlap%d", i);
			if (IS_ERR(s.threads[i])) {
				ktest_fail(t, __FILE__, __LINE__, "cannot start a reader: %ld", PTR_ERR(s.threads[i]));
				s.threads[i] = nullptr;
				stop();
				return false;
			}
			if (s.cpu >= 0)
				set_cpus_allowed_ptr(s.threads[i], cpumask_of(s.cpu));
		}
		return ktest_threads::yield_until([&] { return READ_ONCE(s.entries) >= 4; });
	}

	void stop()
	{
		WRITE_ONCE(s.stop, true);
		for (struct task_struct *&p : s.threads) {
			if (p)
				kthread_stop(p);
			p = nullptr;
		}
	}
	long entries() const { return READ_ONCE(s.entries); }
};

struct WaitRun {
	void (*fn)(void *arg);
	void *arg;
	volatile bool done;
};

inline int wait_run_fn(void *p)
{
	auto *w = static_cast<WaitRun *>(p);

	w->fn(w->arg);
	WRITE_ONCE(w->done, true);
	return ktest_threads::park_until_stopped();
}

/*
 * Runs fn(arg) on a thread of its own while the stream goes on. Returns
 * whether it ended within limit_ns; *entries_during gets the sections
 * entered meanwhile. The stream is stopped when this returns, and fn has
 * returned too unless it does not end even without readers: that is
 * reported, and its thread and fn's argument (static in the callers) are
 * left behind.
 */
inline bool finishes_within(struct ktest *t, Readers *r, void (*fn)(void *arg), void *arg,
			    u64 limit_ns, long *entries_during)
{
	auto *w = static_cast<WaitRun *>(kzalloc(sizeof(WaitRun), GFP_KERNEL));

	*entries_during = 0;
	if (!w) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the waiter");
		r->stop();
		return false;
	}
	w->fn = fn;
	w->arg = arg;
	long before = r->entries();
	struct task_struct *p = kthread_run(wait_run_fn, w, "ktest-overlapw");
	if (IS_ERR(p)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start the waiter: %ld", PTR_ERR(p));
		kfree(w);
		r->stop();
		return false;
	}
	bool in_time = ktest_threads::yield_until([&] { return READ_ONCE(w->done); }, limit_ns);
	*entries_during = r->entries() - before;
	r->stop();
	/* A wait starved by the readers ends once they are gone. */
	if (!ktest_threads::yield_until([&] { return READ_ONCE(w->done); }, limit_ns)) {
		ktest_fail(t, __FILE__, __LINE__, "the wait did not end even without readers");
		return false;
	}
	kthread_stop(p);
	kfree(w);
	return in_time;
}

} // namespace ktest_overlap

#endif
