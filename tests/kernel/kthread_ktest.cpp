/*
 * Kernel threads in the running kernel: kthreadd making them for their
 * requesters, mass creation and stop without leaks, names, isolation from
 * the requester's policy and mask, binding, park and unpark, stop of a
 * thread that already ended; and kthread workers (order, delay, flush,
 * cancel, re-arm, per-CPU workers).
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/sched/clock.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/rcupdate.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/bitops.h>
#include <varno/vmstat.h>
#include "ktest_threads.h"
#include <varno/atomic.h>

namespace {

using ktest_threads::park_until_stopped;
using ktest_threads::yield_until;

constexpr u64 WAIT_NS = 5000000000ULL; /* generous: TCG runs slowly */

bool threads_usable(void)
{
	return scheduler_running && current != &init_task && kthreadd_task;
}

/*
 * Tasks are freed from RCU callbacks: waits until the count is back (or the
 * limit). Other subsystems may start or end a thread of their own meanwhile
 * (work-queue workers come and go): a few either way are theirs.
 */
constexpr int OTHERS_SLACK = 4;

bool threads_back_to(int before)
{
	u64 start = local_clock();

	for (;;) {
		rcu_barrier();
		int now = READ_ONCE(nr_threads);
		/* Fewer is other suites' threads ending meanwhile: only more can be this case's. */
		if (now <= before + OTHERS_SLACK)
			return true;
		if (local_clock() - start > WAIT_NS)
			return false;
		schedule();
	}
}

/* ------------------------------------------------------------ kthreadd */

void kthreadd_is_process_2(struct ktest *t)
{
	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	KTEST_EXPECT_EQ(t, task_pid_nr(kthreadd_task), 2);
	KTEST_EXPECT_STREQ(t, kthreadd_task->comm, "kthreadd");
	KTEST_EXPECT(t, kthreadd_task->flags & PF_NOFREEZE);
	KTEST_EXPECT(t, kthreadd_task->flags & PF_KTHREAD);
	/* Not a kthread itself: nobody may stop or park it. */
	KTEST_EXPECT(t, kthread_probe_data(kthreadd_task) == nullptr);
	KTEST_EXPECT_EQ(t, kthread_park(kthreadd_task), -ENOSYS);
	KTEST_EXPECT_EQ(t, tsk_fork_get_node(current), NUMA_NO_NODE);
}

int note_parent(void *data)
{
	*static_cast<struct task_struct **>(data) = current->real_parent;
	return park_until_stopped();
}

void kthreadd_forks_and_isolates(struct ktest *t)
{
	static struct task_struct *parent;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	/* The requester runs real-time on one CPU: none of that may reach the thread. */
	struct sched_param sp = { 20 };
	sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
	cpumask_t one;
	cpumask_clear(&one);
	cpumask_set_cpu(smp_processor_id(), &one);
	set_cpus_allowed_ptr(current, &one);

	parent = nullptr;
	struct task_struct *p = kthread_create(note_parent, &parent, "ktest-iso");

	struct sched_param normal = { 0 };
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	set_cpus_allowed_ptr(current, cpu_possible_mask);

	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT_EQ(t, p->policy, SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, p->rt_priority, 0);
	KTEST_EXPECT(t, cpumask_equal(&p->cpus_allowed, cpu_possible_mask));
	/* Asleep, uninterruptibly, until its first wake-up. */
	KTEST_EXPECT_EQ(t, READ_ONCE(p->state), (long)TASK_UNINTERRUPTIBLE);
	wake_up_process(p);
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(parent) != nullptr; }, WAIT_NS));
	KTEST_EXPECT(t, parent == kthreadd_task);
	KTEST_EXPECT_EQ(t, kthread_stop(p), 0);
}

/* ------------------------------------------------------- create and stop */

constinit int mass_runs;

int count_and_wait(void *)
{
	AtomicRef(mass_runs).add_fetch(1, MemoryOrder::Relaxed);
	return park_until_stopped();
}

/*
 * Thousands of threads, every second one woken before its stop: all are
 * stopped, reaped and freed, and the thread count and free memory come back.
 */
void thousands_created_and_reaped(struct ktest *t)
{
	constexpr int ROUNDS = 40, BATCH = 50;
	static struct task_struct *batch[BATCH];

	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	/* A first batch grows the caches tasks come from: only then count. */
	for (int i = 0; i < BATCH; i++)
		batch[i] = kthread_create(count_and_wait, nullptr, "ktest-warm/%d", i);
	for (int i = 0; i < BATCH; i++)
		if (!IS_ERR(batch[i]))
			kthread_stop(batch[i]);
	rcu_barrier();
	rcu_barrier();
	int threads_before = READ_ONCE(nr_threads);
	long free_before = (long)global_page_state(NR_FREE_PAGES);
	mass_runs = 0;
	int bad_exit = 0, created = 0;

	for (int r = 0; r < ROUNDS; r++) {
		for (int i = 0; i < BATCH; i++) {
			batch[i] = kthread_create(count_and_wait, nullptr, "ktest-mass/%d", i);
			if (IS_ERR(batch[i])) {
				batch[i] = nullptr;
				continue;
			}
			created++;
			if (i & 1)
				wake_up_process(batch[i]);
		}
		for (int i = 0; i < BATCH; i++) {
			if (!batch[i])
				continue;
			int ret = kthread_stop(batch[i]);
			/* A woken thread may not have run yet either: then it ends with -EINTR too. */
			if (ret != -EINTR && !((i & 1) && ret == 0))
				bad_exit++;
		}
	}
	KTEST_EXPECT_EQ(t, created, ROUNDS * BATCH);
	KTEST_EXPECT_EQ(t, bad_exit, 0);
	/* Never-woken threads never ran their function. */
	KTEST_EXPECT(t, mass_runs <= ROUNDS * BATCH / 2);
	if (!threads_back_to(threads_before))
		ktest_fail(t, __FILE__, __LINE__, "threads: %d before, %d after", threads_before,
			   READ_ONCE(nr_threads));
	/*
	 * Each thread had a 16 KiB stack and a task record: all of them leaked
	 * would be over 8000 pages; caches keeping some empty slabs are not.
	 * A released task is freed after two RCU stages (the release's, then
	 * the last reference's).
	 */
	rcu_barrier();
	rcu_barrier();
	long free_after = (long)global_page_state(NR_FREE_PAGES);
	if (free_before - free_after > 1024)
		ktest_fail(t, __FILE__, __LINE__, "free pages %ld before, %ld after", free_before, free_after);
}

/* A requester killed while it waits: it gets -EINTR, or the thread if it was already made. */
struct killed_request {
	struct task_struct *result;
	struct completion done;
};

/* A pending SIGKILL as the signal code would leave it (it has no delivery yet). */
void set_kill_pending(bool on)
{
	unsigned long bit = 1UL << (SIGKILL - 1);

	if (on) {
		current->pending.signal.sig[0] |= bit;
		set_tsk_thread_flag(current, TIF_SIGPENDING);
	} else {
		current->pending.signal.sig[0] &= ~bit;
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
	}
}

int request_while_killed(void *arg)
{
	auto *r = static_cast<struct killed_request *>(arg);

	set_kill_pending(true);
	r->result = kthread_create(count_and_wait, nullptr, "ktest-orphan");
	set_kill_pending(false);
	complete(&r->done);
	return park_until_stopped();
}

void killed_requester_leaks_nothing(struct ktest *t)
{
	static struct killed_request r;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	rcu_barrier();
	rcu_barrier();
	int threads_before = READ_ONCE(nr_threads);
	init_completion(&r.done);
	r.result = nullptr;

	struct task_struct *req = kthread_run(request_while_killed, &r, "ktest-killed");
	KTEST_ASSERT(t, !IS_ERR(req));
	wait_for_completion(&r.done);
	if (IS_ERR(r.result))
		KTEST_EXPECT_EQ(t, PTR_ERR(r.result), -EINTR);
	else
		KTEST_EXPECT_EQ(t, kthread_stop(r.result), -EINTR);
	kthread_stop(req);
	/* The orphaned request was freed by whoever found it abandoned, and its thread ended. */
	if (!threads_back_to(threads_before))
		ktest_fail(t, __FILE__, __LINE__, "threads: %d before, %d after", threads_before,
			   READ_ONCE(nr_threads));
}

int exit_at_once(void *)
{
	return 42;
}

void stop_of_an_ended_thread(struct ktest *t)
{
	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	struct task_struct *p = kthread_create(exit_at_once, nullptr, "ktest-ended");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);
	wake_up_process(p);
	/* Its record is gone with its exit: kthread_stop finds no live thread. */
	KTEST_EXPECT(t, yield_until([p] { return READ_ONCE(p->vfork_done) == nullptr; }, WAIT_NS));
	u64 start = local_clock();
	KTEST_EXPECT_EQ(t, kthread_stop(p), 42);
	KTEST_EXPECT(t, local_clock() - start < WAIT_NS);
	put_task_struct(p);
}

int idle_fn(void *)
{
	return park_until_stopped();
}

void names_are_formatted_and_truncated(struct ktest *t)
{
	static const struct {
		const char *fmt;
		int arg;
		const char *want;
	} cases[] = {
		{ "ktest-name/%d", 7, "ktest-name/7" },
		{ "abcdefghij%d", 1234567890, "abcdefghij12345" }, /* 20 characters: the first 15 stay */
	};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	for (const auto &c : cases) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		struct task_struct *p = kthread_create(idle_fn, nullptr, c.fmt, c.arg);
#pragma GCC diagnostic pop
		KTEST_ASSERT(t, !IS_ERR(p));
		KTEST_EXPECT_STREQ(t, p->comm, c.want);
		kthread_stop(p);
	}
}

/* ----------------------------------------------------- data and binding */

void data_of_a_thread(struct ktest *t)
{
	static int cookie;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	struct task_struct *p = kthread_create(idle_fn, &cookie, "ktest-data");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT(t, kthread_data(p) == &cookie);
	KTEST_EXPECT(t, kthread_probe_data(p) == &cookie);
	KTEST_EXPECT(t, to_kthread(p) != nullptr);
	/* Tasks that are no kernel threads: no data, no record. */
	KTEST_EXPECT(t, kthread_probe_data(&init_task) == nullptr);
	KTEST_EXPECT(t, to_kthread(&init_task) == nullptr);
	kthread_stop(p);
}

constinit volatile int ran_on = -1;

int note_cpu(void *)
{
	ran_on = smp_processor_id();
	return park_until_stopped();
}

void bound_before_first_run(struct ktest *t)
{
	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	unsigned int cpu = cpumask_last(cpu_online_mask);

	static const bool per_cpu_cases[] = { false, true };
	for (bool per_cpu : per_cpu_cases) {
		struct task_struct *p;

		ran_on = -1;
		if (per_cpu) {
			p = kthread_create_on_cpu(note_cpu, nullptr, cpu, "ktest-pcpu/%u");
		} else {
			p = kthread_create(note_cpu, nullptr, "ktest-bind");
			if (!IS_ERR(p))
				kthread_bind(p, cpu);
		}
		KTEST_ASSERT(t, !IS_ERR(p));
		KTEST_EXPECT_EQ(t, cpumask_weight(&p->cpus_allowed), 1);
		KTEST_EXPECT(t, cpumask_test_cpu((int)cpu, &p->cpus_allowed));
		KTEST_EXPECT(t, p->flags & PF_NO_SETAFFINITY);
		if (per_cpu) {
			char want[TASK_COMM_LEN];
			snprintf(want, sizeof(want), "ktest-pcpu/%u", cpu);
			KTEST_EXPECT_STREQ(t, p->comm, want);
			KTEST_EXPECT(t, test_bit(KTHREAD_IS_PER_CPU, &to_kthread(p)->flags));
			KTEST_EXPECT_EQ(t, to_kthread(p)->cpu, cpu);
		}
		wake_up_process(p);
		KTEST_EXPECT(t, yield_until([] { return ran_on >= 0; }, WAIT_NS));
		KTEST_EXPECT_EQ(t, ran_on, (int)cpu);
		kthread_stop(p);
	}
}

/* ------------------------------------------------------- park and unpark */

struct park_state {
	int loops;
	int parks;
	bool self_park;
};

int parking_loop(void *data)
{
	auto *s = static_cast<struct park_state *>(data);

	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			AtomicRef(s->parks).add_fetch(1, MemoryOrder::SeqCst);
			kthread_parkme();
			continue;
		}
		if (READ_ONCE(s->self_park)) {
			WRITE_ONCE(s->self_park, false);
			/* On itself: sets the flag and does not wait. */
			kthread_park(current);
			continue;
		}
		AtomicRef(s->loops).add_fetch(1, MemoryOrder::SeqCst);
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park() && !READ_ONCE(s->self_park))
			schedule_timeout(1);
		__set_current_state(TASK_RUNNING);
	}
	return 5;
}

void park_and_unpark(struct ktest *t)
{
	static struct park_state s;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	s = {};
	struct task_struct *p = kthread_run(parking_loop, &s, "ktest-park");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(s.loops) > 0; }, WAIT_NS));

	KTEST_EXPECT_EQ(t, kthread_park(p), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(p->state), (long)TASK_PARKED);
	KTEST_EXPECT(t, test_bit(KTHREAD_IS_PARKED, &to_kthread(p)->flags));
	/* Parked again: at once. */
	KTEST_EXPECT_EQ(t, kthread_park(p), 0);
	int loops = READ_ONCE(s.loops);
	msleep(20);
	KTEST_EXPECT_EQ(t, READ_ONCE(s.loops), loops);

	kthread_unpark(p);
	KTEST_EXPECT(t, yield_until([loops] { return READ_ONCE(s.loops) > loops; }, WAIT_NS));
	KTEST_EXPECT(t, !test_bit(KTHREAD_SHOULD_PARK, &to_kthread(p)->flags));

	/* A thread parking itself; then parked by us, which must wait for the real park. */
	WRITE_ONCE(s.self_park, true);
	wake_up_process(p);
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(s.parks) >= 2; }, WAIT_NS));
	kthread_unpark(p);
	loops = READ_ONCE(s.loops);
	KTEST_EXPECT(t, yield_until([loops] { return READ_ONCE(s.loops) > loops; }, WAIT_NS));
	KTEST_EXPECT_EQ(t, kthread_park(p), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(p->state), (long)TASK_PARKED);

	/*
	 * Unparked while it parks itself, again and again: an unpark that comes
	 * between its look at the request and its parked mark must still let it
	 * run on (no thread asleep parked with nobody asking).
	 */
	kthread_unpark(p);
	int stuck = 0;
	for (int round = 0; round < 300 && !stuck; round++) {
		const int parks = READ_ONCE(s.parks);
		WRITE_ONCE(s.self_park, true);
		wake_up_process(p);
		if (!yield_until([parks] { return READ_ONCE(s.parks) > parks; }, WAIT_NS))
			stuck = 1;
		kthread_unpark(p);
		loops = READ_ONCE(s.loops);
		if (!yield_until([loops] { return READ_ONCE(s.loops) > loops; }, WAIT_NS))
			stuck = 2;
	}
	KTEST_EXPECT_EQ(t, stuck, 0);
	KTEST_EXPECT_EQ(t, kthread_park(p), 0);

	/* Stopped while parked: unparked first, so that it sees the stop. */
	KTEST_EXPECT_EQ(t, kthread_stop(p), 5);
	/* No kernel thread: -ENOSYS, and unpark does nothing. */
	KTEST_EXPECT_EQ(t, kthread_park(&init_task), -ENOSYS);
	kthread_unpark(&init_task);
}

/* -------------------------------------------------------------- workers */

struct work_log {
	char text[32];
	int len;
	struct kthread_work a, b, c;
	struct kthread_delayed_work d;
	struct completion gate;
	bool gate_wait;
	struct task_struct *ran_in;
	int cpu;
};

constinit struct work_log wlog;

void log_char(char ch)
{
	if (wlog.len < (int)sizeof(wlog.text) - 1)
		wlog.text[wlog.len++] = ch;
	wlog.text[wlog.len] = 0;
	wlog.ran_in = current;
	wlog.cpu = smp_processor_id();
}

void work_a(struct kthread_work *)
{
	log_char('A');
	if (wlog.gate_wait) {
		wlog.gate_wait = false;
		wait_for_completion(&wlog.gate);
	}
}
void work_b(struct kthread_work *) { log_char('B'); }
void work_c(struct kthread_work *) { log_char('C'); }
void work_d(struct kthread_work *) { log_char('D'); }

void reset_wlog(void)
{
	memset(&wlog, 0, sizeof(wlog));
	kthread_init_work(&wlog.a, work_a);
	kthread_init_work(&wlog.b, work_b);
	kthread_init_work(&wlog.c, work_c);
	kthread_init_delayed_work(&wlog.d, work_d);
	init_completion(&wlog.gate);
}

void worker_runs_in_order(struct ktest *t)
{
	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	reset_wlog();
	struct kthread_worker *w = kthread_create_worker(0, "ktest-w%d", 1);
	KTEST_ASSERT(t, !IS_ERR(w));
	KTEST_EXPECT_STREQ(t, w->task->comm, "ktest-w1");

	/* A holds the worker until the gate opens: B and C queue up behind it. */
	wlog.gate_wait = true;
	KTEST_EXPECT(t, kthread_queue_work(w, &wlog.a));
	KTEST_EXPECT(t, yield_until([w] { return READ_ONCE(w->current_work) == &wlog.a; }, WAIT_NS));
	KTEST_EXPECT(t, kthread_queue_work(w, &wlog.b));
	KTEST_EXPECT(t, kthread_queue_work(w, &wlog.c));
	/* Queued already: refused. */
	KTEST_EXPECT(t, !kthread_queue_work(w, &wlog.b));
	/* Running but not queued: may be queued again, and runs again after C. */
	KTEST_EXPECT(t, kthread_queue_work(w, &wlog.a));
	complete(&wlog.gate);
	kthread_flush_worker(w);
	KTEST_EXPECT_STREQ(t, wlog.text, "ABCA");
	KTEST_EXPECT(t, wlog.ran_in == w->task);
	kthread_destroy_worker(w);
}

void worker_flush_and_cancel(struct ktest *t)
{
	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	reset_wlog();
	struct kthread_worker *w = kthread_create_worker(0, "ktest-wfc");
	KTEST_ASSERT(t, !IS_ERR(w));

	/* flush_work of a running item waits until it has finished. */
	wlog.gate_wait = true;
	kthread_queue_work(w, &wlog.a);
	KTEST_EXPECT(t, yield_until([w] { return READ_ONCE(w->current_work) == &wlog.a; }, WAIT_NS));
	kthread_queue_work(w, &wlog.b);
	/* B waits behind the running A: cancelling it removes it (true). */
	KTEST_EXPECT(t, kthread_cancel_work_sync(&wlog.b));
	KTEST_EXPECT(t, !kthread_cancel_work_sync(&wlog.b));
	complete(&wlog.gate);
	kthread_flush_work(&wlog.a);
	KTEST_EXPECT_STREQ(t, wlog.text, "A");
	/* An idle item and one never queued: nothing to wait for. */
	kthread_flush_work(&wlog.a);
	kthread_flush_work(&wlog.c);
	KTEST_EXPECT(t, !kthread_cancel_work_sync(&wlog.c));
	kthread_destroy_worker(w);
}

void worker_delayed_items(struct ktest *t)
{
	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	reset_wlog();
	struct kthread_worker *w = kthread_create_worker(0, "ktest-wd");
	KTEST_ASSERT(t, !IS_ERR(w));

	/* Cancelled while its timer is pending: true, and it never runs. */
	KTEST_EXPECT(t, kthread_queue_delayed_work(w, &wlog.d, HZ * 10));
	KTEST_EXPECT(t, !kthread_queue_delayed_work(w, &wlog.d, 1));
	KTEST_EXPECT(t, kthread_cancel_delayed_work_sync(&wlog.d));
	msleep(30);
	kthread_flush_worker(w);
	KTEST_EXPECT_STREQ(t, wlog.text, "");

	/* Runs once its delay has passed. */
	unsigned long start = jiffies;
	KTEST_EXPECT(t, kthread_queue_delayed_work(w, &wlog.d, 5));
	KTEST_EXPECT(t, yield_until([] { return wlog.len == 1; }, WAIT_NS));
	KTEST_EXPECT(t, time_after_eq(jiffies, start + 5));
	KTEST_EXPECT_STREQ(t, wlog.text, "D");

	/* Re-armed: far away first, then brought forward; the pending instance is replaced (true). */
	KTEST_EXPECT(t, kthread_queue_delayed_work(w, &wlog.d, HZ * 10));
	KTEST_EXPECT(t, kthread_mod_delayed_work(w, &wlog.d, 0));
	kthread_flush_worker(w);
	KTEST_EXPECT_STREQ(t, wlog.text, "DD");
	/* Not pending: re-arming queues it and reports false. */
	KTEST_EXPECT(t, !kthread_mod_delayed_work(w, &wlog.d, 0));
	kthread_flush_worker(w);
	KTEST_EXPECT_STREQ(t, wlog.text, "DDD");

	/* A re-arm while a cancel waits (canceling set) is refused and queues nothing. */
	wlog.d.work.canceling = 1;
	KTEST_EXPECT(t, !kthread_mod_delayed_work(w, &wlog.d, 0));
	KTEST_EXPECT(t, !kthread_queue_work(w, &wlog.d.work));
	wlog.d.work.canceling = 0;
	kthread_flush_worker(w);
	KTEST_EXPECT_STREQ(t, wlog.text, "DDD");
	kthread_destroy_worker(w);
}

struct delayed_flush {
	struct kthread_delayed_work *dwork;
	struct completion flushed;
};

int flush_delayed_item(void *data)
{
	auto *f = static_cast<struct delayed_flush *>(data);

	kthread_flush_work(&f->dwork->work);
	complete(&f->flushed);
	return park_until_stopped();
}

/*
 * Flushing an item that still waits for its timer: nothing runs yet, so it
 * returns at once and the item stays pending. Flushed from a thread of its
 * own, so that a flush that never returns shows as a failure, not a hang.
 */
void worker_flush_of_a_delayed_item(struct ktest *t)
{
	static struct delayed_flush f;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	reset_wlog();
	struct kthread_worker *w = kthread_create_worker(0, "ktest-wdf");
	KTEST_ASSERT(t, !IS_ERR(w));
	f.dwork = &wlog.d;
	init_completion(&f.flushed);

	KTEST_EXPECT(t, kthread_queue_delayed_work(w, &wlog.d, HZ * 10));
	struct task_struct *p = kthread_run(flush_delayed_item, &f, "ktest-wdflush");
	KTEST_ASSERT(t, !IS_ERR(p));
	const bool returned = wait_for_completion_timeout(&f.flushed, HZ * 3) != 0;
	KTEST_EXPECT(t, returned);
	if (!returned) {
		/* Its flush item is stuck on the delayed list: worker and thread stay. */
		kthread_cancel_delayed_work_sync(&wlog.d);
		return;
	}
	KTEST_EXPECT_STREQ(t, wlog.text, "");
	KTEST_EXPECT(t, kthread_cancel_delayed_work_sync(&wlog.d));
	KTEST_EXPECT_EQ(t, kthread_stop(p), 0);
	kthread_flush_worker(w);
	KTEST_EXPECT_STREQ(t, wlog.text, "");
	kthread_destroy_worker(w);
}

void worker_on_a_cpu(struct ktest *t)
{
	if (!threads_usable())
		KTEST_SKIP(t, "needs kthreadd");
	reset_wlog();
	int cpu = (int)cpumask_last(cpu_online_mask);
	struct kthread_worker *w = kthread_create_worker_on_cpu(cpu, 0, "ktest-wc/%d", cpu);
	KTEST_ASSERT(t, !IS_ERR(w));
	char want[TASK_COMM_LEN];
	snprintf(want, sizeof(want), "ktest-wc/%d", cpu);
	KTEST_EXPECT_STREQ(t, w->task->comm, want);
	KTEST_EXPECT_EQ(t, cpumask_weight(&w->task->cpus_allowed), 1);
	kthread_queue_work(w, &wlog.b);
	kthread_flush_worker(w);
	KTEST_EXPECT_STREQ(t, wlog.text, "B");
	KTEST_EXPECT_EQ(t, wlog.cpu, cpu);
	kthread_destroy_worker(w);
}

}  // namespace

KTEST_SUITE(kthread,
	    KTEST_CASE(kthreadd_is_process_2),
	    KTEST_CASE(kthreadd_forks_and_isolates),
	    KTEST_CASE(thousands_created_and_reaped),
	    KTEST_CASE(stop_of_an_ended_thread),
	    KTEST_CASE(killed_requester_leaks_nothing),
	    KTEST_CASE(names_are_formatted_and_truncated),
	    KTEST_CASE(data_of_a_thread),
	    KTEST_CASE(bound_before_first_run),
	    KTEST_CASE(park_and_unpark),
	    KTEST_CASE(worker_runs_in_order),
	    KTEST_CASE(worker_flush_and_cancel),
	    KTEST_CASE(worker_delayed_items),
	    KTEST_CASE(worker_flush_of_a_delayed_item),
	    KTEST_CASE(worker_on_a_cpu));

namespace {

int bench_fn(void *)
{
	return park_until_stopped();
}

/* Creating a kernel thread through kthreadd, waking it and stopping it. */
void bench_create_stop(const struct kbench *b)
{
	constexpr int ROUNDS = 200;

	if (!threads_usable())
		return;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++) {
		struct task_struct *p = kthread_run(bench_fn, nullptr, "kbench-kt");
		if (IS_ERR(p))
			return;
		kthread_stop(p);
	}
	kbench_report(b, "us", (kbench_clock_ns() - start) / ROUNDS / 1000);
}

}  // namespace

KBENCH(kthread_create_stop, bench_create_stop);
