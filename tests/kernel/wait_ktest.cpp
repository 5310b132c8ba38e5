/*
 * Sleeping primitives in the running kernel: completions, simple wait
 * queues, wait queues with exclusive waiters and bit waiting, with real
 * threads sleeping and being woken.
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/completion.h>
#include <varno/swait.h>
#include <varno/wait.h>
#include <varno/wait_bit.h>
#include <varno/jiffies.h>
#include <varno/string.h>
#include <varno/sched/clock.h>
#include "ktest_threads.h"

namespace {

constexpr u64 WAIT_NS = 5ULL * 1000 * 1000 * 1000;

/* Give the processor away until cond holds (or five seconds pass). */
template <typename F> bool yield_until(F cond)
{
	return ktest_threads::yield_until(cond, WAIT_NS);
}

/* Let every runnable thread run a while, so that sleepers have settled. */
void settle()
{
	for (int i = 0; i < 50; i++)
		schedule();
}

bool sleeping(struct task_struct *p)
{
	return READ_ONCE(p->state) != TASK_RUNNING && !READ_ONCE(p->on_rq);
}

using ktest_threads::park_until_stopped;

/* Completions. */

struct completion_waiter {
	struct completion *x;
	int returned;
};

int completion_thread(void *data)
{
	auto *w = static_cast<struct completion_waiter *>(data);

	wait_for_completion(w->x);
	WRITE_ONCE(w->returned, 1);
	return park_until_stopped();
}

void completion_done_before_wait(struct ktest *t)
{
	DECLARE_COMPLETION_ONSTACK(x);

	KTEST_EXPECT(t, !completion_done(&x));
	KTEST_EXPECT(t, !try_wait_for_completion(&x));
	complete(&x);
	KTEST_EXPECT_EQ(t, x.done, 1);
	KTEST_EXPECT(t, completion_done(&x));
	wait_for_completion(&x);
	KTEST_EXPECT_EQ(t, x.done, 0);

	/* With the time limit 0: a pending completion is consumed and reports 1. */
	complete(&x);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&x, 0), 1UL);
	KTEST_EXPECT_EQ(t, x.done, 0);
	/* Nothing pending and no time: back at once with 0. */
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&x, 0), 0UL);
	KTEST_EXPECT_EQ(t, x.done, 0);
}

void completion_wakes_waiters_one_per_complete(struct ktest *t)
{
	static struct completion x;
	static struct completion_waiter w[3];
	struct task_struct *p[3];

	init_completion(&x);
	for (int i = 0; i < 3; i++) {
		w[i] = { &x, 0 };
		p[i] = kthread_run(completion_thread, &w[i], "ktest-cmp/%d", i);
		KTEST_ASSERT(t, !IS_ERR(p[i]));
	}
	KTEST_ASSERT(t, yield_until([&] { return sleeping(p[0]) && sleeping(p[1]) && sleeping(p[2]); }));

	complete(&x);
	complete(&x);
	auto returned = [&] { return READ_ONCE(w[0].returned) + READ_ONCE(w[1].returned) + READ_ONCE(w[2].returned); };
	KTEST_EXPECT(t, yield_until([&] { return returned() == 2; }));
	settle();
	KTEST_EXPECT_EQ(t, returned(), 2);
	KTEST_EXPECT_EQ(t, x.done, 0);

	complete(&x);
	KTEST_EXPECT(t, yield_until([&] { return returned() == 3; }));
	for (auto *q : p)
		kthread_stop(q);
}

void complete_all_releases_every_wait(struct ktest *t)
{
	static struct completion x;
	static struct completion_waiter w[2];
	struct task_struct *p[2];

	init_completion(&x);
	for (int i = 0; i < 2; i++) {
		w[i] = { &x, 0 };
		p[i] = kthread_run(completion_thread, &w[i], "ktest-all/%d", i);
		KTEST_ASSERT(t, !IS_ERR(p[i]));
	}
	KTEST_ASSERT(t, yield_until([&] { return sleeping(p[0]) && sleeping(p[1]); }));
	complete_all(&x);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(w[0].returned) && READ_ONCE(w[1].returned); }));

	/* Every later wait returns at once. */
	wait_for_completion(&x);
	KTEST_EXPECT(t, try_wait_for_completion(&x));
	KTEST_EXPECT(t, completion_done(&x));
	reinit_completion(&x);
	KTEST_EXPECT(t, !try_wait_for_completion(&x));
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&x, 0), 0UL);
	for (auto *q : p)
		kthread_stop(q);
}

/*
 * complete_all() leaves the count so high that every later wait finds it
 * non-zero: two of them and two complete() calls must not wrap it to 0,
 * which would put the next waiter to sleep for good.
 */
void complete_all_count_does_not_wrap(struct ktest *t)
{
	DECLARE_COMPLETION_ONSTACK(x);

	complete_all(&x);
	complete_all(&x);
	complete(&x);
	complete(&x);
	KTEST_EXPECT(t, completion_done(&x));
	KTEST_EXPECT(t, try_wait_for_completion(&x));
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&x, 0), 1UL);
	reinit_completion(&x);
	KTEST_EXPECT(t, !try_wait_for_completion(&x));
}

/* A signal pending before the wait: interruptible forms give up without sleeping. */
void signal_pending_before_wait(struct ktest *t)
{
	DECLARE_COMPLETION_ONSTACK(x);
	DECLARE_WAIT_QUEUE_HEAD(q);
	DEFINE_WAIT(w);

	set_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, wait_for_completion_interruptible(&x), -ERESTARTSYS);
	KTEST_EXPECT_EQ(t, wait_for_completion_interruptible_timeout(&x, 10), -ERESTARTSYS);
	KTEST_EXPECT_EQ(t, x.done, 0);
	/* A pending completion wins over the signal. */
	complete(&x);
	KTEST_EXPECT_EQ(t, wait_for_completion_interruptible(&x), 0);
	KTEST_EXPECT_EQ(t, x.done, 0);

	/* Queued before, unqueued by a signal the state admits. */
	KTEST_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_UNINTERRUPTIBLE), 0);
	KTEST_EXPECT(t, waitqueue_active(&q));
	KTEST_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_INTERRUPTIBLE), -ERESTARTSYS);
	KTEST_EXPECT(t, !waitqueue_active(&q));
	KTEST_EXPECT(t, list_empty(&w.task_list));
	/* Killable: an ordinary signal is not enough. */
	KTEST_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_KILLABLE), 0);
	KTEST_EXPECT(t, waitqueue_active(&q));
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	finish_wait(&q, &w);
	KTEST_EXPECT(t, !waitqueue_active(&q));
	KTEST_EXPECT_EQ(t, READ_ONCE(current->state), TASK_RUNNING);
}

/* SIGKILL pending as the signal code leaves it before delivery. */
void set_kill_pending(bool on)
{
	const unsigned long bit = 1UL << (SIGKILL - 1);

	if (on)
		current->pending.signal.sig[0] |= bit;
	else
		current->pending.signal.sig[0] &= ~bit;
}

/* Killable waits: an ordinary signal lets them run to their limit, SIGKILL ends them. */
void killable_waits_end_only_on_sigkill(struct ktest *t)
{
	DECLARE_COMPLETION_ONSTACK(x);
	DECLARE_WAIT_QUEUE_HEAD(q);

	set_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, wait_for_completion_killable_timeout(&x, 2), 0L);
	KTEST_EXPECT_EQ(t, wait_event_interruptible_timeout(q, false, 5), -ERESTARTSYS);
	KTEST_EXPECT_EQ(t, wait_event_interruptible_timeout(q, true, 5), 5L);
	set_kill_pending(true);
	KTEST_EXPECT_EQ(t, wait_for_completion_killable_timeout(&x, 2), -ERESTARTSYS);
	KTEST_EXPECT_EQ(t, wait_for_completion_killable(&x), -ERESTARTSYS);
	KTEST_EXPECT_EQ(t, wait_event_killable(q, false), -ERESTARTSYS);
	set_kill_pending(false);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, x.done, 0);
	KTEST_EXPECT(t, !waitqueue_active(&q));
	KTEST_EXPECT_EQ(t, READ_ONCE(current->state), TASK_RUNNING);
}

/* Simple wait queues: the last queued is woken first; wake-all reaches everyone. */

struct swaiter {
	struct swait_queue_head *q;
	volatile int *released;
	int wakes;
	int done;
};

int swait_thread(void *data)
{
	auto *w = static_cast<struct swaiter *>(data);
	struct swait_queue entry = { .task = current, .task_list = LIST_HEAD_INIT(entry.task_list) };

	for (;;) {
		prepare_to_swait(w->q, &entry, TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(*w->released))
			break;
		schedule();
		WRITE_ONCE(w->wakes, w->wakes + 1);
	}
	finish_swait(w->q, &entry);
	WRITE_ONCE(w->done, 1);
	return park_until_stopped();
}

size_t list_length(const struct list_head *head)
{
	size_t n = 0;

	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

void swake_up_order(struct ktest *t)
{
	static struct swait_queue_head q;
	static volatile int released;
	static struct swaiter w[3];
	struct task_struct *p[3];

	init_swait_queue_head(&q);
	released = 0;
	for (int i = 0; i < 3; i++) {
		w[i] = { &q, &released, 0, 0 };
		p[i] = kthread_run(swait_thread, &w[i], "ktest-swait/%d", i);
		KTEST_ASSERT(t, !IS_ERR(p[i]));
		/* One at a time, so the queueing order is known. */
		KTEST_ASSERT(t, yield_until([&] { return list_length(&q.task_list) == (size_t)i + 1 && sleeping(p[i]); }));
	}

	swake_up(&q);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(w[2].wakes) == 1; }));
	settle();
	KTEST_EXPECT_EQ(t, w[0].wakes, 0);
	KTEST_EXPECT_EQ(t, w[1].wakes, 0);
	KTEST_EXPECT_EQ(t, list_length(&q.task_list), 3);  /* the woken one queued again */

	released = 1;
	smp_mb();
	swake_up_all(&q);
	KTEST_EXPECT(t, yield_until([&] { return w[0].done && w[1].done && w[2].done; }));
	KTEST_EXPECT(t, !swait_active(&q));
	for (auto *x : p)
		kthread_stop(x);
}

/* Wait queues: exclusive waiters are woken one per wake-up. */

struct token_waiter {
	wait_queue_head_t *q;
	int *tokens;
	int got;
};

bool take_token(int *tokens)
{
	if (READ_ONCE(*tokens) <= 0)
		return false;
	WRITE_ONCE(*tokens, *tokens - 1);
	return true;
}

int exclusive_thread(void *data)
{
	auto *w = static_cast<struct token_waiter *>(data);

	wait_event_exclusive(*w->q, take_token(w->tokens));
	WRITE_ONCE(w->got, 1);
	return park_until_stopped();
}

void exclusive_waiters_woken_one_at_a_time(struct ktest *t)
{
	static wait_queue_head_t q;
	static int tokens;
	static struct token_waiter w[3];
	struct task_struct *p[3];

	init_waitqueue_head(&q);
	tokens = 0;
	for (int i = 0; i < 3; i++) {
		w[i] = { &q, &tokens, 0 };
		p[i] = kthread_run(exclusive_thread, &w[i], "ktest-excl/%d", i);
		KTEST_ASSERT(t, !IS_ERR(p[i]));
	}
	KTEST_ASSERT(t, yield_until([&] { return list_length(&q.task_list) == 3 && sleeping(p[0]) && sleeping(p[1]) && sleeping(p[2]); }));

	auto got = [&] { return READ_ONCE(w[0].got) + READ_ONCE(w[1].got) + READ_ONCE(w[2].got); };
	for (int round = 1; round <= 3; round++) {
		WRITE_ONCE(tokens, tokens + 1);
		wake_up(&q);
		KTEST_EXPECT(t, yield_until([&] { return got() == round; }));
		settle();
		/* Only one was woken: the others still sleep, queued. */
		KTEST_EXPECT_EQ(t, got(), round);
		KTEST_EXPECT_EQ(t, list_length(&q.task_list), (size_t)(3 - round));
	}
	KTEST_EXPECT_EQ(t, tokens, 0);
	for (auto *x : p)
		kthread_stop(x);
}

/* The wake-up walk itself, with entries whose callbacks only count. */
struct counted_entry {
	wait_queue_t wait;
	int calls;
	int result;
};

int count_wake(wait_queue_t *wait, unsigned int mode, int flags, void *key)
{
	auto *e = container_of(wait, struct counted_entry, wait);

	e->calls++;
	return e->result;
}

void wake_walk_counts_exclusive_entries(struct ktest *t)
{
	static const struct {
		int nr_exclusive;
		int first_exclusive_result;  /* 0: that callback declines */
		int calls[4];                /* non-excl, non-excl, excl, excl */
	} cases[] = {
		{ 1, 1, { 1, 1, 1, 0 } },
		{ 0, 1, { 1, 1, 1, 1 } },
		{ 2, 1, { 1, 1, 1, 1 } },
		{ 1, 0, { 1, 1, 1, 1 } },
	};

	for (const auto &c : cases) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		struct counted_entry e[4];

		for (int i = 0; i < 4; i++) {
			init_waitqueue_func_entry(&e[i].wait, count_wake);
			e[i].calls = 0;
			e[i].result = 1;
		}
		e[2].result = c.first_exclusive_result;
		/* Exclusive ones go to the back, non-exclusive ones to the front. */
		add_wait_queue_exclusive(&q, &e[2].wait);
		add_wait_queue(&q, &e[1].wait);
		add_wait_queue_exclusive(&q, &e[3].wait);
		add_wait_queue(&q, &e[0].wait);

		__wake_up(&q, TASK_NORMAL, c.nr_exclusive, nullptr);
		for (int i = 0; i < 4; i++)
			if (e[i].calls != c.calls[i])
				ktest_fail(t, __FILE__, __LINE__, "nr %d decline %d: entry %d called %d times (want %d)",
					   c.nr_exclusive, !c.first_exclusive_result, i, e[i].calls, c.calls[i]);
		for (auto &x : e)
			remove_wait_queue(&q, &x.wait);
	}
}

void wait_woken_after_wake_returns_at_once(struct ktest *t)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	DEFINE_WAIT_FUNC(w, woken_wake_function);

	add_wait_queue(&q, &w);
	wake_up(&q);
	KTEST_EXPECT(t, w.flags & WAIT_FLAG_WOKEN);
	KTEST_EXPECT_EQ(t, wait_woken(&w, TASK_INTERRUPTIBLE, 5), 5);
	KTEST_EXPECT(t, !(w.flags & WAIT_FLAG_WOKEN));
	KTEST_EXPECT_EQ(t, READ_ONCE(current->state), TASK_RUNNING);
	remove_wait_queue(&q, &w);
}

/* Bit waiting. */

/* Sleeps of bit waiters, by bit number: a waiter woken for nothing sleeps (and counts) again. */
int bit_sleeps[8];

int counting_bit_wait(struct wait_bit_key *key, int mode)
{
	bit_sleeps[key->bit_nr]++;
	schedule();
	return 0;
}

struct bit_waiter {
	unsigned long *word;
	int bit;
	int ret;
	int done;
};

int bit_wait_thread(void *data)
{
	auto *w = static_cast<struct bit_waiter *>(data);

	w->ret = out_of_line_wait_on_bit(w->word, w->bit, counting_bit_wait, TASK_UNINTERRUPTIBLE);
	WRITE_ONCE(w->done, 1);
	return park_until_stopped();
}

void wake_up_bit_wakes_only_its_bit(struct ktest *t)
{
	static unsigned long word;
	static struct bit_waiter w[2];
	struct task_struct *p[2];

	word = (1UL << 3) | (1UL << 4);
	memset(bit_sleeps, 0, sizeof(bit_sleeps));
	for (int i = 0; i < 2; i++) {
		w[i] = { &word, 3 + i, -1, 0 };
		p[i] = kthread_run(bit_wait_thread, &w[i], "ktest-bit/%d", 3 + i);
		KTEST_ASSERT(t, !IS_ERR(p[i]));
	}
	KTEST_ASSERT(t, yield_until([&] { return bit_sleeps[3] == 1 && bit_sleeps[4] == 1 && sleeping(p[0]) && sleeping(p[1]); }));

	/* A wake-up while the bit is still set is declined by the entry's callback. */
	wake_up_bit(&word, 3);
	settle();
	KTEST_EXPECT_EQ(t, bit_sleeps[3], 1);
	KTEST_EXPECT_EQ(t, w[0].done, 0);

	clear_bit(3, &word);
	smp_mb();
	wake_up_bit(&word, 3);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(w[0].done) == 1; }));
	KTEST_EXPECT_EQ(t, w[0].ret, 0);
	settle();
	/* The waiter for bit 4 of the same word slept through it. */
	KTEST_EXPECT_EQ(t, bit_sleeps[4], 1);
	KTEST_EXPECT_EQ(t, w[1].done, 0);

	clear_bit(4, &word);
	smp_mb();
	wake_up_bit(&word, 4);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(w[1].done) == 1; }));
	KTEST_EXPECT_EQ(t, w[1].ret, 0);
	for (auto *x : p)
		kthread_stop(x);
}

/* Waiting for an atomic_t to reach 0: a decrement that leaves it above 0 wakes nobody. */
struct atomic_waiter {
	atomic_t *v;
	int sleeps;
	int ret;
	int done;
};

struct atomic_waiter *atomic_waiter_now;

int counting_atomic_wait(atomic_t *v)
{
	atomic_waiter_now->sleeps++;
	schedule();
	return 0;
}

int atomic_wait_thread(void *data)
{
	auto *w = static_cast<struct atomic_waiter *>(data);

	w->ret = wait_on_atomic_t(w->v, counting_atomic_wait, TASK_UNINTERRUPTIBLE);
	ktest_threads::set_done(w->done);
	return park_until_stopped();
}

void wait_on_atomic_t_wakes_at_zero(struct ktest *t)
{
	static atomic_t v;
	static struct atomic_waiter w;

	atomic_set(&v, 2);
	w = { &v, 0, -1, 0 };
	atomic_waiter_now = &w;
	struct task_struct *p = kthread_run(atomic_wait_thread, &w, "ktest-atomic");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(w.sleeps) == 1 && sleeping(p); }));

	atomic_dec(&v);
	smp_mb();
	wake_up_atomic_t(&v);
	settle();
	KTEST_EXPECT_EQ(t, w.sleeps, 1);
	KTEST_EXPECT(t, !ktest_threads::is_done(w.done));

	atomic_dec(&v);
	smp_mb();
	wake_up_atomic_t(&v);
	KTEST_EXPECT(t, yield_until([&] { return ktest_threads::is_done(w.done); }));
	KTEST_EXPECT_EQ(t, w.ret, 0);
	KTEST_EXPECT_EQ(t, w.sleeps, 1);
	kthread_stop(p);
}

/* Actions for the bit-lock cases: give up at once, optionally releasing the bit first. */
int give_up(struct wait_bit_key *key, int mode)
{
	return -EINTR;
}

int release_and_give_up(struct wait_bit_key *key, int mode)
{
	clear_bit(key->bit_nr, (unsigned long *)key->flags);
	return -EINTR;
}

void bit_lock_action_errors(struct ktest *t)
{
	static const struct {
		wait_bit_action_f *action;
		int ret;
		bool set_after;
	} cases[] = {
		{ give_up, -EINTR, true },           /* still held by the other owner */
		{ release_and_give_up, 0, true },    /* released meanwhile: the bit is ours */
	};
	static unsigned long word;

	for (const auto &c : cases) {
		word = 1UL << 5;
		KTEST_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&word, 5, c.action, TASK_UNINTERRUPTIBLE), c.ret);
		KTEST_EXPECT_EQ(t, test_bit(5, &word), c.set_after);
		KTEST_EXPECT(t, !waitqueue_active(bit_waitqueue(&word, 5)));
		KTEST_EXPECT_EQ(t, READ_ONCE(current->state), TASK_RUNNING);
	}

	/* A timed wait whose deadline is now does not sleep. */
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(&word, 5);
	key.timeout = jiffies;
	KTEST_EXPECT_EQ(t, bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
}

/* Three waiters released by complete_all: a warning with their number, all of them return. */
void complete_all_with_many_waiters_warns(struct ktest *t)
{
	static struct completion x;
	static struct completion_waiter w[3];
	struct task_struct *p[3];

	if (!ktest_named("wait_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	init_completion(&x);
	for (int i = 0; i < 3; i++) {
		w[i] = { &x, 0 };
		p[i] = kthread_run(completion_thread, &w[i], "ktest-warn/%d", i);
		KTEST_ASSERT(t, !IS_ERR(p[i]));
	}
	KTEST_ASSERT(t, yield_until([&] { return sleeping(p[0]) && sleeping(p[1]) && sleeping(p[2]); }));
	complete_all(&x);
	KTEST_EXPECT(t, yield_until([&] { return w[0].returned && w[1].returned && w[2].returned; }));
	for (auto *q : p)
		kthread_stop(q);
}

} // namespace

KTEST_SUITE(wait_warn,
	    KTEST_CASE(complete_all_with_many_waiters_warns));

KTEST_SUITE(wait,
	    KTEST_CASE(completion_done_before_wait),
	    KTEST_CASE(completion_wakes_waiters_one_per_complete),
	    KTEST_CASE(complete_all_releases_every_wait),
	    KTEST_CASE(complete_all_count_does_not_wrap),
	    KTEST_CASE(signal_pending_before_wait),
	    KTEST_CASE(killable_waits_end_only_on_sigkill),
	    KTEST_CASE(swake_up_order),
	    KTEST_CASE(wake_walk_counts_exclusive_entries),
	    KTEST_CASE(exclusive_waiters_woken_one_at_a_time),
	    KTEST_CASE(wait_woken_after_wake_returns_at_once),
	    KTEST_CASE(wake_up_bit_wakes_only_its_bit),
	    KTEST_CASE(wait_on_atomic_t_wakes_at_zero),
	    KTEST_CASE(bit_lock_action_errors));
