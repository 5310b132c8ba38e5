/*
 * Sleepable RCU in the running kernel: readers that sleep hold off their
 * own domain's grace periods and no other domain's, callbacks run in order
 * and srcu_barrier() waits for them, and the SRCU notifier chains.
 */
#include <varno/ktest.h>
#include <varno/srcu.h>
#include <varno/workqueue.h>
#include <varno/notifier.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/timer.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/cpumask.h>
#include <varno/sched/affinity.h>
#include "ktest_threads.h"
#include "ktest_overlap.h"
#include <varno/atomic.h>

DEFINE_STATIC_SRCU(ktest_static_srcu);

namespace {

struct sleepy_reader {
	struct srcu_struct *sp;
	unsigned int sleep_ms;
	volatile bool inside;
	volatile bool left;
};

int sleepy_reader_fn(void *arg)
{
	auto *r = static_cast<struct sleepy_reader *>(arg);
	int idx = srcu_read_lock(r->sp);

	WRITE_ONCE(r->inside, true);
	msleep(r->sleep_ms);
	WRITE_ONCE(r->left, true);
	srcu_read_unlock(r->sp, idx);
	return ktest_threads::park_until_stopped();
}

/* Starts a reader and returns once it is inside its section (asleep in it). */
struct task_struct *start_reader(struct ktest *t, struct sleepy_reader *r)
{
	struct task_struct *p = kthread_run(sleepy_reader_fn, r, "ktest-srcu");

	if (IS_ERR(p)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start a reader: %ld", PTR_ERR(p));
		return nullptr;
	}
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(r->inside); }));
	return p;
}

/* A grace period of a domain waits for a reader that sleeps inside it. */
void sleeping_reader_holds_off_gp(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*sync)(struct srcu_struct *sp);
		bool static_domain;
	} cases[] = {
		{ "synchronize_srcu", synchronize_srcu, false },
		{ "synchronize_srcu_expedited", synchronize_srcu_expedited, false },
		{ "srcu_barrier", srcu_barrier, false },
		{ "synchronize_srcu/static", synchronize_srcu, true },
	};
	struct srcu_struct dyn;

	KTEST_ASSERT(t, init_srcu_struct(&dyn) == 0);
	for (const auto &c : cases) {
		struct sleepy_reader r = { c.static_domain ? &ktest_static_srcu : &dyn, 200, false, false };
		struct task_struct *p = start_reader(t, &r);

		if (!p)
			break;
		c.sync(r.sp);
		if (!READ_ONCE(r.left))
			ktest_fail(t, __FILE__, __LINE__, "%s returned with a reader inside", c.name);
		kthread_stop(p);
	}
	cleanup_srcu_struct(&dyn);
	KTEST_EXPECT(t, dyn.per_cpu_ref == nullptr);
}

/* A sleeping reader of one domain does not hold up another domain. */
void domains_independent(struct ktest *t)
{
	struct srcu_struct a, b;

	KTEST_ASSERT(t, init_srcu_struct(&a) == 0);
	KTEST_ASSERT(t, init_srcu_struct(&b) == 0);
	struct sleepy_reader r = { &a, 1000, false, false };
	struct task_struct *p = start_reader(t, &r);

	KTEST_ASSERT(t, p);
	unsigned long before = srcu_batches_completed(&b);
	synchronize_srcu(&b);
	KTEST_EXPECT(t, srcu_batches_completed(&b) != before);
	KTEST_EXPECT(t, !READ_ONCE(r.left));

	synchronize_srcu(&a);
	KTEST_EXPECT(t, READ_ONCE(r.left));
	kthread_stop(p);
	cleanup_srcu_struct(&a);
	cleanup_srcu_struct(&b);
}

/* With no reader and no callback around, a grace period finishes inline without sleeping. */
void idle_gp_does_not_sleep(struct ktest *t)
{
	struct srcu_struct s;

	KTEST_ASSERT(t, init_srcu_struct(&s) == 0);
	unsigned long flips = srcu_batches_completed(&s);
	unsigned long nvcsw = current->nvcsw;
	synchronize_srcu(&s);
	KTEST_EXPECT_EQ(t, current->nvcsw, nvcsw);
	KTEST_EXPECT(t, srcu_batches_completed(&s) != flips);
	KTEST_EXPECT(t, !s.running);
	cleanup_srcu_struct(&s);
}

constexpr int CALLBACKS = 25;

struct cb_probe {
	struct callback_head head;
	int id;
};

constinit int cb_order[CALLBACKS];
constinit int cb_count;

void record_cb(struct callback_head *head)
{
	struct cb_probe *p = container_of(head, struct cb_probe, head);
	int n = AtomicRef(cb_count).fetch_add(1, MemoryOrder::Relaxed);

	if (n < CALLBACKS)
		cb_order[n] = p->id;
}

/* More callbacks than one work pass invokes: all run, in queueing order, before srcu_barrier returns. */
void call_srcu_then_barrier(struct ktest *t)
{
	static struct cb_probe probes[CALLBACKS];
	struct srcu_struct s;

	KTEST_ASSERT(t, init_srcu_struct(&s) == 0);
	cb_count = 0;
	for (int i = 0; i < CALLBACKS; i++) {
		probes[i].id = i;
		call_srcu(&s, &probes[i].head, record_cb);
	}
	srcu_barrier(&s);
	KTEST_EXPECT_EQ(t, READ_ONCE(cb_count), CALLBACKS);
	for (int i = 0; i < CALLBACKS; i++)
		KTEST_EXPECT_EQ(t, cb_order[i], i);
	/* The work item lets go of the domain once it finds nothing left. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return !READ_ONCE(s.running); }));
	cleanup_srcu_struct(&s);
}

/*
 * A domain cleaned up with callbacks still queued: cleanup waits for them,
 * and when it returns the work item is neither queued nor still running,
 * so the caller may free the domain. Repeated: the work item's last pass
 * may be on its way out just as cleanup looks.
 */
void cleanup_with_callbacks_left(struct ktest *t)
{
	static struct cb_probe probes[3];
	struct srcu_struct s;
	int busy = 0, lost = 0;

	for (int round = 0; round < 200; round++) {
		KTEST_ASSERT(t, init_srcu_struct(&s) == 0);
		cb_count = 0;
		for (auto &p : probes)
			call_srcu(&s, &p.head, record_cb);
		cleanup_srcu_struct(&s);
		if (work_busy(&s.work.work))
			busy++;
		if (READ_ONCE(cb_count) != 3)
			lost++;
		/* Let a pass still running finish before the next round reuses the domain. */
		flush_delayed_work(&s.work);
	}
	KTEST_EXPECT_EQ(t, busy, 0);
	KTEST_EXPECT_EQ(t, lost, 0);
}

/* A callback queued while a reader sleeps waits for that reader. */
void call_srcu_waits_for_reader(struct ktest *t)
{
	static struct cb_probe probe;
	struct sleepy_reader r = { &ktest_static_srcu, 300, false, false };
	struct task_struct *p = start_reader(t, &r);

	KTEST_ASSERT(t, p);
	cb_count = 0;
	call_srcu(&ktest_static_srcu, &probe.head, record_cb);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(cb_count) == 1; }));
	KTEST_EXPECT(t, READ_ONCE(r.left));
	kthread_stop(p);
	srcu_barrier(&ktest_static_srcu);
}

struct hopping_reader {
	struct srcu_struct *sp;
	unsigned int first, second;
	volatile int stage;
};

/* Enters on one CPU and leaves on another. */
int hopping_reader_fn(void *arg)
{
	auto *r = static_cast<struct hopping_reader *>(arg);

	set_cpus_allowed_ptr(current, cpumask_of(r->first));
	int idx = srcu_read_lock(r->sp);
	WRITE_ONCE(r->stage, 1);
	set_cpus_allowed_ptr(current, cpumask_of(r->second));
	WRITE_ONCE(r->stage, raw_smp_processor_id() == (int)r->second ? 2 : 3);
	srcu_read_unlock(r->sp, idx);
	return ktest_threads::park_until_stopped();
}

/* An unlock on another CPU than the lock leaves the sums right: grace periods still end. */
void unlock_on_other_cpu(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second CPU");

	struct srcu_struct s;
	KTEST_ASSERT(t, init_srcu_struct(&s) == 0);
	struct hopping_reader r = { &s, cpumask_first(cpu_online_mask), 0, 0 };
	r.second = cpumask_next(r.first, cpu_online_mask);
	struct task_struct *p = kthread_run(hopping_reader_fn, &r, "ktest-srcuhop");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(r.stage) >= 2; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(r.stage), 2);
	KTEST_EXPECT_EQ(t, per_cpu_ptr(s.per_cpu_ref, r.first)->c[0] +
				   per_cpu_ptr(s.per_cpu_ref, r.first)->c[1], 1UL);
	KTEST_EXPECT_EQ(t, per_cpu_ptr(s.per_cpu_ref, r.second)->c[0] +
				   per_cpu_ptr(s.per_cpu_ref, r.second)->c[1], ~0UL);
	synchronize_srcu(&s);
	kthread_stop(p);
	cleanup_srcu_struct(&s);
	KTEST_EXPECT(t, s.per_cpu_ref == nullptr);
}

/* ---- progress under a stream of overlapping readers ---- */

int srcu_stream_enter(void *arg)
{
	return srcu_read_lock(static_cast<struct srcu_struct *>(arg));
}

void srcu_stream_leave(void *arg, int idx)
{
	srcu_read_unlock(static_cast<struct srcu_struct *>(arg), idx);
}

constexpr int STREAM_CALLBACKS = 12;

struct srcu_progress {
	struct srcu_struct *sp;
	void (*sync)(struct srcu_struct *sp);
	struct cb_probe probes[STREAM_CALLBACKS];
};

/* Callbacks queued in waves, then three grace periods of the kind under test. */
void srcu_progress_waits(void *arg)
{
	auto *w = static_cast<struct srcu_progress *>(arg);

	for (int i = 0; i < STREAM_CALLBACKS; i++) {
		w->probes[i].id = i;
		call_srcu(w->sp, &w->probes[i].head, record_cb);
		if (i % 4 == 3)
			msleep(2);
	}
	for (int i = 0; i < 3; i++)
		w->sync(w->sp);
}

/*
 * Readers that entered after a grace period began are not its business:
 * with a reader always inside, grace periods and callbacks still end.
 */
void gp_ends_under_overlapping_readers(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*sync)(struct srcu_struct *sp);
	} cases[] = {
		{ "synchronize_srcu", synchronize_srcu },
		{ "synchronize_srcu_expedited", synchronize_srcu_expedited },
		{ "srcu_barrier", srcu_barrier },
	};
	static struct srcu_progress w;
	static ktest_overlap::Readers readers;
	static struct srcu_struct s;

	KTEST_ASSERT(t, init_srcu_struct(&s) == 0);
	for (const auto &c : cases) {
		readers.s.enter = srcu_stream_enter;
		readers.s.leave = srcu_stream_leave;
		readers.s.arg = &s;
		readers.s.may_sleep = true;
		readers.s.hold_limit_ns = 0;
		readers.s.cpu = -1;
		if (!readers.start(t)) {
			readers.stop();
			ktest_fail(t, __FILE__, __LINE__, "the reader stream did not start");
			break;
		}
		w.sp = &s;
		w.sync = c.sync;
		cb_count = 0;
		long during;
		bool ended = ktest_overlap::finishes_within(t, &readers, srcu_progress_waits, &w,
							    10000000000ULL, &during);
		if (!ended)
			ktest_fail(t, __FILE__, __LINE__, "%s starved by overlapping readers", c.name);
		KTEST_EXPECT_EQ(t, readers.s.gaps, 0L);
		srcu_barrier(&s);
		KTEST_EXPECT_EQ(t, READ_ONCE(cb_count), STREAM_CALLBACKS);
	}
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return !READ_ONCE(s.running); }));
	cleanup_srcu_struct(&s);
}

constinit int chain_calls[3];

int chain_cb(struct notifier_block *nb, unsigned long val, void *v)
{
	int *order = static_cast<int *>(v);

	chain_calls[(*order)++] = nb->priority;
	return NOTIFIER_RESULT_OK;
}

/* The SRCU notifier chain: priority order, unregister waits for callers, unknown block refused. */
void srcu_notifier_chain(struct ktest *t)
{
	struct srcu_notifier_head nh;
	struct notifier_block lo = { chain_cb, nullptr, 1 }, hi = { chain_cb, nullptr, 5 };
	struct notifier_block other = { chain_cb, nullptr, 3 };
	int order = 0;

	srcu_init_notifier_head(&nh);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &lo), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &hi), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_call_chain(&nh, 7, &order), NOTIFIER_RESULT_OK);
	KTEST_EXPECT_EQ(t, order, 2);
	KTEST_EXPECT_EQ(t, chain_calls[0], 5);
	KTEST_EXPECT_EQ(t, chain_calls[1], 1);

	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &hi), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &other), -ENOENT);
	order = 0;
	int calls = 0;
	__srcu_notifier_call_chain(&nh, 7, &order, -1, &calls);
	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_EQ(t, chain_calls[0], 1);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &lo), 0);
	cleanup_srcu_struct(&nh.srcu);
}

} // namespace

KTEST_SUITE(srcu, KTEST_CASE(sleeping_reader_holds_off_gp), KTEST_CASE(domains_independent),
	    KTEST_CASE(idle_gp_does_not_sleep), KTEST_CASE(call_srcu_then_barrier), KTEST_CASE(cleanup_with_callbacks_left),
	    KTEST_CASE(call_srcu_waits_for_reader), KTEST_CASE(unlock_on_other_cpu),
	    KTEST_CASE(gp_ends_under_overlapping_readers),
	    KTEST_CASE(srcu_notifier_chain));
