/*
 * Waiting for RCU grace periods: the blocking waits (normal and expedited)
 * wait for readers that were inside before the call, the expediting policy
 * follows its settings, and rcu_sync moves readers between its fast and
 * slow paths.
 */
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/rcupdate_wait.h>
#include <varno/rcutree.h>
#include <varno/rcu_sync.h>
#include <varno/kthread.h>
#include <varno/cpu.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/timer.h>
#include <varno/delay.h>
#include <uapi/varno/sched.h>
#include "ktest_threads.h"
#include "../../kernel/rcu/tree.h"
#include "ktest_overlap.h"
#include <varno/atomic.h>
#include <varno/sprintf.h>

namespace {

/*
 * Sets the policy variables for the duration of a case and puts them back:
 * mode "after boot" (defaults once boot has ended: waits are normal) or
 * "expedited" (expedited waits really run expedited grace periods).
 */
class [[nodiscard]] PolicyOverride {
public:
	enum Mode { AfterBoot, Expedited };
	explicit PolicyOverride(Mode m)
		: normal_(rcu_normal), expedited_(rcu_expedited),
		  nesting_(atomic_read(&rcu_expedited_nesting))
	{
		WRITE_ONCE(rcu_expedited, 0);
		atomic_set(&rcu_expedited_nesting, m == Expedited ? 1 : 0);
		WRITE_ONCE(rcu_normal, m == Expedited ? 0 : 1);
	}
	~PolicyOverride()
	{
		WRITE_ONCE(rcu_normal, normal_);
		WRITE_ONCE(rcu_expedited, expedited_);
		atomic_set(&rcu_expedited_nesting, nesting_);
	}
	PolicyOverride(const PolicyOverride &) = delete;
	PolicyOverride &operator=(const PolicyOverride &) = delete;

private:
	int normal_, expedited_, nesting_;
};

/* The caller runs at a real-time priority so it preempts the reader inside its section. */
class [[nodiscard]] FifoGuard {
public:
	FifoGuard()
	{
		struct sched_param p = {};
		p.sched_priority = 10;
		sched_setscheduler(current, SCHED_FIFO, &p);
	}
	~FifoGuard()
	{
		struct sched_param p = {};
		sched_setscheduler(current, SCHED_NORMAL, &p);
	}
	FifoGuard(const FifoGuard &) = delete;
	FifoGuard &operator=(const FifoGuard &) = delete;
};

struct reader_state {
	volatile bool inside;
	volatile bool left;
};

/* A preemptible reader that stays inside its section for 100 ms of CPU time. */
int busy_reader_fn(void *arg)
{
	auto *r = static_cast<struct reader_state *>(arg);

	rcu_read_lock();
	WRITE_ONCE(r->inside, true);
	u64 start = sched_clock();
	while (sched_clock() - start < 100000000ULL)
		cpu_relax();
	WRITE_ONCE(r->left, true);
	rcu_read_unlock();
	return ktest_threads::park_until_stopped();
}

/* Each wait, in each policy, returns only after a reader that was already inside has left. */
void waits_for_preexisting_reader(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*wait)(void);
		PolicyOverride::Mode mode;
	} cases[] = {
		{ "synchronize_rcu/normal", synchronize_rcu, PolicyOverride::AfterBoot },
		{ "synchronize_rcu/expedited", synchronize_rcu, PolicyOverride::Expedited },
		{ "synchronize_rcu_expedited/normal", synchronize_rcu_expedited, PolicyOverride::AfterBoot },
		{ "synchronize_rcu_expedited", synchronize_rcu_expedited, PolicyOverride::Expedited },
		{ "synchronize_rcu_bh", synchronize_rcu_bh, PolicyOverride::AfterBoot },
	};

	for (const auto &c : cases) {
		PolicyOverride policy(c.mode);
		FifoGuard fifo;
		struct reader_state r = { false, false };
		struct task_struct *p = kthread_run(busy_reader_fn, &r, "ktest-rcurd");

		KTEST_ASSERT(t, !IS_ERR(p));
		while (!READ_ONCE(r.inside))
			msleep(1);
		c.wait();
		if (!READ_ONCE(r.left))
			ktest_fail(t, __FILE__, __LINE__, "%s returned with a reader inside", c.name);
		kthread_stop(p);
	}
}

/* A scheduler-flavour reader: preemption off for 100 ms on another CPU. */
int sched_reader_fn(void *arg)
{
	auto *r = static_cast<struct reader_state *>(arg);

	preempt_disable();
	WRITE_ONCE(r->inside, true);
	u64 start = sched_clock();
	while (sched_clock() - start < 100000000ULL)
		cpu_relax();
	WRITE_ONCE(r->left, true);
	preempt_enable();
	return ktest_threads::park_until_stopped();
}

/* With several CPUs the scheduler flavour's waits wait for a preemption-disabled reader elsewhere. */
void sched_waits_for_other_cpu(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*wait)(void);
		PolicyOverride::Mode mode;
	} cases[] = {
		{ "synchronize_sched/normal", synchronize_sched, PolicyOverride::AfterBoot },
		{ "synchronize_sched/expedited", synchronize_sched, PolicyOverride::Expedited },
		{ "synchronize_sched_expedited", synchronize_sched_expedited, PolicyOverride::Expedited },
	};

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second CPU");
	for (const auto &c : cases) {
		PolicyOverride policy(c.mode);
		struct reader_state r = { false, false };
		unsigned int other = cpumask_next(raw_smp_processor_id(), cpu_online_mask);

		if (other >= nr_cpu_ids)
			other = cpumask_first(cpu_online_mask);
		struct task_struct *p = kthread_create(sched_reader_fn, &r, "ktest-schedrd");
		KTEST_ASSERT(t, !IS_ERR(p));
		kthread_bind(p, other);
		wake_up_process(p);
		while (!READ_ONCE(r.inside))
			schedule();
		c.wait();
		if (!READ_ONCE(r.left))
			ktest_fail(t, __FILE__, __LINE__, "%s returned with a reader inside", c.name);
		kthread_stop(p);
	}
}

/* After boot an expedited request becomes a normal grace period; forced expedited it runs one. */
void expedited_follows_policy(struct ktest *t)
{
	{
		PolicyOverride policy(PolicyOverride::AfterBoot);
		KTEST_EXPECT(t, rcu_gp_is_normal());
		KTEST_EXPECT(t, !rcu_gp_is_expedited());
		unsigned long exp = rcu_exp_batches_completed();
		unsigned long gp = rcu_batches_completed();
		synchronize_rcu_expedited();
		KTEST_EXPECT_EQ(t, rcu_exp_batches_completed(), exp);
		KTEST_EXPECT(t, rcu_batches_completed() != gp);

		rcu_expedite_gp();
		KTEST_EXPECT(t, rcu_gp_is_expedited());
		rcu_unexpedite_gp();
		KTEST_EXPECT(t, !rcu_gp_is_expedited());
	}
	{
		PolicyOverride policy(PolicyOverride::Expedited);
		KTEST_EXPECT(t, !rcu_gp_is_normal());
		KTEST_EXPECT(t, rcu_gp_is_expedited());
		unsigned long exp = rcu_exp_batches_completed();
		synchronize_rcu_expedited();
		unsigned long done = rcu_exp_batches_completed();
		/* Even, and at least one whole expedited grace period later. */
		KTEST_EXPECT_EQ(t, done & 1, 0UL);
		KTEST_EXPECT(t, (long)(done - exp) >= 2);

		/* The scheduler flavour: with one CPU the call is a grace period by itself. */
		unsigned long sched_exp = rcu_exp_batches_completed_sched();
		synchronize_sched_expedited();
		if (num_online_cpus() == 1)
			KTEST_EXPECT_EQ(t, rcu_exp_batches_completed_sched(), sched_exp);
		else
			KTEST_EXPECT(t, (long)(rcu_exp_batches_completed_sched() - sched_exp) >= 2);
	}
}

/* The conditional waits wait only when no full grace period has passed since the snapshot. */
void cond_synchronize(struct ktest *t)
{
	PolicyOverride policy(PolicyOverride::AfterBoot);
	unsigned long old = get_state_synchronize_rcu();

	cond_synchronize_rcu(old);
	KTEST_EXPECT(t, (long)(rcu_batches_completed() - old) > 0);

	old = get_state_synchronize_sched();
	synchronize_sched();
	cond_synchronize_sched(old);
	synchronize_rcu();
	cond_synchronize_rcu(get_state_synchronize_rcu() - 2);
}

/* wait_rcu_gp() waits for a grace period of every flavour listed, repeats included. */
void wait_several_flavours(struct ktest *t)
{
	unsigned long gp = rcu_batches_completed();
	wait_rcu_gp(call_rcu_sched, call_rcu, call_rcu);
	KTEST_EXPECT(t, rcu_batches_completed() != gp);
}

/* ---- progress under a stream of overlapping readers ---- */

/*
 * Preemptible readers that spin inside their sections, both on the last
 * processor: the other reader gets in only by preempting this one, so
 * readers are queued as blocked tasks again and again while grace periods
 * run.
 *
 * A preempted reader that holds up a grace period for long is boosted, and
 * would then spin on above the other reader for good; so a reader leaves
 * after hold_limit_ns without a newcomer, which makes a gap in the stream.
 * A normal grace period that waits only for the readers it must ends long
 * before boosting starts: there a gap means a reader held it up for that
 * long, and the limit is one second. An expedited one boosts its blocked
 * readers at once: there gaps are expected and the limit is short.
 */
int rcu_stream_enter(void *)
{
	rcu_read_lock();
	return 0;
}

void rcu_stream_leave(void *, int)
{
	rcu_read_unlock();
}

void start_rcu_stream(struct ktest *t, ktest_overlap::Readers *r, u64 hold_limit_ns)
{
	r->s.enter = rcu_stream_enter;
	r->s.leave = rcu_stream_leave;
	r->s.arg = nullptr;
	r->s.may_sleep = false;
	r->s.hold_limit_ns = hold_limit_ns;
	r->s.cpu = (int)(num_online_cpus() - 1);
	if (!r->start(t))
		ktest_fail(t, __FILE__, __LINE__, "the reader stream did not start");
}

constexpr u64 NORMAL_HOLD_NS = 1000000000ULL;
constexpr u64 EXPEDITED_HOLD_NS = 50000000ULL;
constexpr u64 PROGRESS_LIMIT_NS = 20000000000ULL;

constexpr int PROGRESS_CALLBACKS = 8;

struct rcu_progress {
	void (*wait)(void);
	PolicyOverride::Mode mode;
	struct callback_head heads[PROGRESS_CALLBACKS];
};

constinit int rcu_progress_called;

void rcu_progress_cb(struct callback_head *)
{
	AtomicRef(rcu_progress_called).add_fetch(1, MemoryOrder::Relaxed);
}

/* Callbacks, then three waits of the kind under test. */
void rcu_progress_waits(void *arg)
{
	auto *w = static_cast<struct rcu_progress *>(arg);
	PolicyOverride policy(w->mode);

	for (auto &head : w->heads)
		call_rcu(&head, rcu_progress_cb);
	for (int i = 0; i < 3; i++)
		w->wait();
}

/* Readers that entered after a grace period began do not hold it up. */
void gp_ends_under_overlapping_readers(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*wait)(void);
		PolicyOverride::Mode mode;
	} cases[] = {
		{ "synchronize_rcu", synchronize_rcu, PolicyOverride::AfterBoot },
		{ "synchronize_rcu_expedited", synchronize_rcu_expedited, PolicyOverride::Expedited },
		{ "rcu_barrier", rcu_barrier, PolicyOverride::AfterBoot },
	};
	static ktest_overlap::Readers readers;
	static struct rcu_progress w;

	for (const auto &c : cases) {
		bool expedited = c.mode == PolicyOverride::Expedited;
		start_rcu_stream(t, &readers, expedited ? EXPEDITED_HOLD_NS : NORMAL_HOLD_NS);
		w.wait = c.wait;
		w.mode = c.mode;
		WRITE_ONCE(rcu_progress_called, 0);
		long during;
		if (!ktest_overlap::finishes_within(t, &readers, rcu_progress_waits, &w, PROGRESS_LIMIT_NS, &during))
			ktest_fail(t, __FILE__, __LINE__, "%s starved by overlapping readers", c.name);
		if (!expedited && READ_ONCE(readers.s.gaps))
			ktest_fail(t, __FILE__, __LINE__, "%s: a reader went a second without a newcomer %ld times", c.name,
				   (long)READ_ONCE(readers.s.gaps));
		/* The callbacks were queued with readers inside; rcu_barrier's own did too. */
		if (c.wait != rcu_barrier)
			rcu_barrier();
		KTEST_EXPECT_EQ(t, READ_ONCE(rcu_progress_called), PROGRESS_CALLBACKS);
	}
}

/* ---- rcu_sync ---- */

void rcu_sync_enter_exit(struct ktest *t)
{
	static const enum rcu_sync_type types[] = { RCU_SYNC, RCU_SCHED_SYNC, RCU_BH_SYNC };
	static void (*const barriers[])(void) = { rcu_barrier, rcu_barrier_sched, rcu_barrier };

	for (int i = 0; i < 3; i++) {
		struct rcu_sync rs;

		rcu_sync_init(&rs, types[i]);
		KTEST_EXPECT(t, rcu_sync_is_idle(&rs));
		rcu_sync_enter(&rs);
		KTEST_EXPECT_EQ(t, rs.gp_state, GP_PASSED);
		KTEST_EXPECT(t, !rcu_sync_is_idle(&rs));
		rcu_sync_exit(&rs);
		KTEST_EXPECT_EQ(t, rs.cb_state, CB_PENDING);
		/* Readers stay on the slow path until a grace period after the exit. */
		KTEST_EXPECT(t, !rcu_sync_is_idle(&rs));
		barriers[i]();
		KTEST_EXPECT(t, rcu_sync_is_idle(&rs));
		KTEST_EXPECT_EQ(t, rs.cb_state, CB_IDLE);
		rcu_sync_dtor(&rs);
	}
}

/*
 * A writer back before the exit's callback runs needs no wait and keeps the
 * readers slow; an exit while the callback is pending replays it once. The
 * read-side section keeps the callback from running in between.
 */
void rcu_sync_reenter_and_replay(struct ktest *t)
{
	struct rcu_sync rs;

	rcu_sync_init(&rs, RCU_SYNC);
	rcu_sync_enter(&rs);
	rcu_read_lock();
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_read_unlock();
	rcu_barrier();
	KTEST_EXPECT_EQ(t, rs.cb_state, CB_IDLE);
	KTEST_EXPECT_EQ(t, rs.gp_state, GP_PASSED);

	rcu_read_lock();
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	KTEST_EXPECT_EQ(t, rs.cb_state, CB_REPLAY);
	rcu_read_unlock();
	/* The replayed callback needs one more grace period. */
	for (int i = 0; i < 3 && !rcu_sync_is_idle(&rs); i++)
		rcu_barrier();
	KTEST_EXPECT(t, rcu_sync_is_idle(&rs));
	KTEST_EXPECT_EQ(t, rs.cb_state, CB_IDLE);
	rcu_sync_dtor(&rs);
}

struct writer_state {
	struct rcu_sync *rs;
	volatile bool entered;
	volatile bool may_exit;
};

int writer_fn(void *arg)
{
	auto *w = static_cast<struct writer_state *>(arg);

	rcu_sync_enter(w->rs);
	WRITE_ONCE(w->entered, true);
	while (!READ_ONCE(w->may_exit))
		msleep(1);
	rcu_sync_exit(w->rs);
	return ktest_threads::park_until_stopped();
}

/* A second writer arriving during the first one's grace period sleeps until it has passed. */
void rcu_sync_second_writer_waits(struct ktest *t)
{
	struct rcu_sync rs;
	struct writer_state w = { &rs, false, false };

	rcu_sync_init(&rs, RCU_SYNC);
	struct task_struct *p = kthread_run(writer_fn, &w, "ktest-rsync");
	KTEST_ASSERT(t, !IS_ERR(p));
	/* Catch the first writer inside its grace period, or after it if it was quick. */
	while (READ_ONCE(rs.gp_state) == GP_IDLE)
		schedule();
	rcu_sync_enter(&rs);
	KTEST_EXPECT_EQ(t, READ_ONCE(rs.gp_state), GP_PASSED);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.entered); }));
	WRITE_ONCE(w.may_exit, true);
	kthread_stop(p);
	rcu_sync_exit(&rs);
	for (int i = 0; i < 3 && !rcu_sync_is_idle(&rs); i++)
		rcu_barrier();
	KTEST_EXPECT(t, rcu_sync_is_idle(&rs));
	rcu_sync_dtor(&rs);
}

struct rcu_sync_progress {
	struct rcu_sync rs;
	bool passed, idle_again;
};

/* A writer in and out twice; the fast path comes back after each exit. */
void rcu_sync_progress_writer(void *arg)
{
	auto *w = static_cast<struct rcu_sync_progress *>(arg);
	PolicyOverride policy(PolicyOverride::AfterBoot); /* normal grace periods, as after boot */

	w->passed = true;
	w->idle_again = true;
	for (int round = 0; round < 2; round++) {
		rcu_sync_enter(&w->rs);
		w->passed &= READ_ONCE(w->rs.gp_state) == GP_PASSED;
		rcu_sync_exit(&w->rs);
		for (int i = 0; i < 3 && !rcu_sync_is_idle(&w->rs); i++)
			rcu_barrier();
		w->idle_again &= rcu_sync_is_idle(&w->rs);
	}
}

/* The writer's grace periods, and the one giving the readers their fast path back, end under a stream of readers. */
void rcu_sync_writer_under_overlapping_readers(struct ktest *t)
{
	static ktest_overlap::Readers readers;
	static struct rcu_sync_progress w;

	rcu_sync_init(&w.rs, RCU_SYNC);
	start_rcu_stream(t, &readers, NORMAL_HOLD_NS);
	long during;
	if (!ktest_overlap::finishes_within(t, &readers, rcu_sync_progress_writer, &w, PROGRESS_LIMIT_NS, &during))
		ktest_fail(t, __FILE__, __LINE__, "rcu_sync writer starved by overlapping readers");
	KTEST_EXPECT_EQ(t, READ_ONCE(readers.s.gaps), 0L);
	KTEST_EXPECT(t, w.passed);
	KTEST_EXPECT(t, w.idle_again);
	rcu_sync_dtor(&w.rs);
}

/* ---- A processor's first coming online while expedited grace periods run ---- */

struct exp_hammer {
	bool stop;
	long rounds;
};

int exp_hammer_fn(void *arg)
{
	auto *h = static_cast<struct exp_hammer *>(arg);

	while (!READ_ONCE(h->stop)) {
		synchronize_sched_expedited();
		synchronize_rcu_expedited();
		WRITE_ONCE(h->rounds, h->rounds + 1);
	}
	return ktest_threads::park_until_stopped();
}

/*
 * A processor held back at boot (maxcpus=) comes up for the first time
 * while another thread runs expedited grace periods back to back, some of
 * them between its preparation and its start; afterwards both flavours'
 * expedited grace periods count it in (its bit in its leaf's expmaskinit).
 */
void exp_takes_in_first_online_cpu(struct ktest *t)
{
	int fresh = -1, cpu;

	for_each_present_cpu(cpu) {
		if (!cpu_online(cpu) && !per_cpu_ptr(rcu_sched_state.rda, cpu)->beenonline) {
			fresh = cpu;
			break;
		}
	}
	if (fresh < 0 || num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a processor never yet online (maxcpus=) and two online");
	PolicyOverride policy(PolicyOverride::Expedited);
	struct exp_hammer h = { false, 0 };
	unsigned int other = cpumask_next(raw_smp_processor_id(), cpu_online_mask);
	if (other >= nr_cpu_ids)
		other = cpumask_first(cpu_online_mask);
	struct task_struct *p = kthread_create(exp_hammer_fn, &h, "ktest-exphammer");
	KTEST_ASSERT(t, !IS_ERR(p));
	kthread_bind(p, other);
	wake_up_process(p);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(h.rounds) > 0; }));
	int ret = cpu_up((unsigned int)fresh);
	WRITE_ONCE(h.stop, true);
	kthread_stop(p);
	KTEST_ASSERT(t, ret == 0);

	synchronize_sched_expedited();
	synchronize_rcu_expedited();
	struct rcu_state *flavours[] = { &rcu_sched_state, rcu_state_p };
	for (struct rcu_state *rsp : flavours) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, fresh);
		if (!(READ_ONCE(rdp->mynode->expmaskinit) & rdp->grpmask))
			ktest_fail(t, __FILE__, __LINE__, "%s: CPU %d left out of expedited grace periods",
				   rsp->name, fresh);
	}
}

/*
 * Every leaf of the preemptible flavour with an online CPU has its "rcub/%d"
 * boost thread, also a leaf whose first CPU came up after the boost threads
 * were made: without one the readers preempted on that leaf's CPUs are
 * never boosted. Meaningful with more than one leaf (rcutree.rcu_fanout_leaf=2
 * on four CPUs, where the second leaf's first CPU comes up in smp_init);
 * first in the suite, before a case brings up another CPU of that leaf.
 */
void boost_thread_for_each_online_leaf(struct ktest *t)
{
	struct rcu_node *rnp;
	int leaves = 0;

	rcu_for_each_leaf_node(rcu_state_p, rnp) {
		if (!rcu_rnp_online_cpus(rnp))
			continue;
		leaves++;
		struct task_struct *b = READ_ONCE(rnp->boost_kthread_task);
		if (!b) {
			ktest_fail(t, __FILE__, __LINE__, "leaf %d (CPUs %d-%d) has online CPUs but no boost thread",
				   (int)(rnp - &rcu_state_p->node[0]), rnp->grplo, rnp->grphi);
			continue;
		}
		char want[TASK_COMM_LEN];
		snprintf(want, sizeof(want), "rcub/%d", (int)(rnp - &rcu_state_p->node[0]));
		KTEST_EXPECT_STREQ(t, b->comm, want);
	}
	KTEST_EXPECT(t, leaves > 0);
}

/* ---- Expedited wake-ups with a later grace period ending during the wake-up pass ---- */

struct exp_caller {
	unsigned long start_at; /* calls once expedited_sequence has reached this */
	bool done;
};

int exp_caller_fn(void *arg)
{
	auto *c = static_cast<struct exp_caller *>(arg);

	while ((long)(READ_ONCE(rcu_state_p->expedited_sequence) - c->start_at) < 0)
		schedule();
	synchronize_rcu_expedited();
	ktest_threads::set_done(c->done);
	return ktest_threads::park_until_stopped();
}

struct task_struct *start_exp_caller(struct exp_caller *c, unsigned int cpu)
{
	struct task_struct *p = kthread_create(exp_caller_fn, c, "ktest-expwait");

	if (!IS_ERR(p)) {
		kthread_bind(p, cpu);
		wake_up_process(p);
	}
	return p;
}

/*
 * A caller that finds its leaf already asked for its grace period sleeps on
 * that leaf's queue. The wake-up pass of that grace period is held on the
 * first leaf (its exp_lock) while a later expedited grace period starts and
 * ends; released, the pass must still wake the waiter on the second leaf.
 * Needs a tree of two levels (rcutree.rcu_fanout_leaf=2 on four CPUs).
 */
void exp_wake_after_later_gp_ends(struct ktest *t)
{
	struct rcu_state *rsp = rcu_state_p;

	if (rcu_num_lvls < 2 || num_online_cpus() < 4)
		KTEST_SKIP(t, "needs a two-level tree (rcutree.rcu_fanout_leaf=2, four CPUs)");
	struct rcu_node *root = rcu_get_root(rsp);
	struct rcu_node *leaf0 = rcu_first_leaf_node(rsp);
	struct rcu_node *leaf1 = leaf0 + 1;
	unsigned int far = (unsigned int)leaf1->grplo; /* the callers' CPU, on the second leaf */
	unsigned int near = (unsigned int)leaf0->grplo; /* this thread's, on the first */
	KTEST_ASSERT(t, cpu_online(far) && cpu_online(near));

	PolicyOverride policy(PolicyOverride::Expedited);
	struct cpumask saved;
	cpumask_copy(&saved, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(near));

	/* Holding exp_mutex keeps the next grace period (s) from starting. */
	mutex_lock(&rsp->exp_mutex);
	unsigned long s = (READ_ONCE(rsp->expedited_sequence) + 3) & ~1UL;
	struct exp_caller owner = { s - 2, false }, waiter = { s - 2, false }, later = { s - 1, false };

	/* The owner asks through the second leaf and the root, then waits for exp_mutex. */
	struct task_struct *po = start_exp_caller(&owner, far);
	KTEST_ASSERT(t, !IS_ERR(po));
	bool asked = ktest_threads::yield_until([&] {
		return READ_ONCE(root->exp_seq_rq) == s && ktest_threads::is_asleep(po);
	});
	/* The waiter finds the second leaf's request covering it and sleeps on the leaf's queue. */
	struct task_struct *pw = start_exp_caller(&waiter, far);
	KTEST_ASSERT(t, !IS_ERR(pw));
	bool waiting = ktest_threads::yield_until([&] { return ktest_threads::is_asleep(pw); });
	/* Calls once grace period s has started, so it asks for the one after. */
	struct task_struct *pl = start_exp_caller(&later, far);
	KTEST_ASSERT(t, !IS_ERR(pl));

	/*
	 * The wake-up pass of s stops at the first leaf until grace period
	 * s + 2 has ended. exp_lock is a sleeping lock: its top waiter (the
	 * pass) spins inside a read-side section for as long as the holder
	 * runs, and s + 2 must wait for that reader. Busy-waiting, this
	 * thread would keep s + 2 from ending until something happened to
	 * preempt it (a holder of the lock is pinned, which ordinary threads
	 * do not preempt). It waits asleep, so that the pass sleeps on the
	 * lock outside its read-side section.
	 */
	spin_lock(&leaf0->exp_lock);
	mutex_unlock(&rsp->exp_mutex);
	u64 start = sched_clock();
	while ((long)(READ_ONCE(rsp->expedited_sequence) - (s + 2)) < 0 &&
	       sched_clock() - start < 10000000000ULL)
		schedule_timeout_uninterruptible(1);
	bool later_ended = (long)(READ_ONCE(rsp->expedited_sequence) - (s + 2)) >= 0;
	spin_unlock(&leaf0->exp_lock);

	bool woken = ktest_threads::yield_until([&] { return ktest_threads::is_done(waiter.done); });
	KTEST_EXPECT(t, asked);
	KTEST_EXPECT(t, waiting);
	KTEST_EXPECT(t, later_ended);
	if (!woken)
		ktest_fail(t, __FILE__, __LINE__, "waiter for expedited grace period %lu not woken", s);
	/* A lost wake-up is made good by the grace period that next uses the same queue. */
	for (int i = 0; i < 4 && !ktest_threads::is_done(waiter.done); i++)
		synchronize_rcu_expedited();
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
		return ktest_threads::is_done(owner.done) && ktest_threads::is_done(waiter.done) &&
		       ktest_threads::is_done(later.done);
	}));
	kthread_stop(po);
	kthread_stop(pw);
	kthread_stop(pl);
	set_cpus_allowed_ptr(current, &saved);
}

/* ---- Benchmarks: grace-period wait latency ---- */

constexpr int BENCH_ROUNDS = 20;

template <void (*Wait)(void), PolicyOverride::Mode M>
void bench_wait(const struct kbench *b)
{
	PolicyOverride policy(M);
	u64 start = kbench_clock_ns();

	for (int i = 0; i < BENCH_ROUNDS; i++)
		Wait();
	kbench_report(b, "us", (kbench_clock_ns() - start) / BENCH_ROUNDS / 1000);
}

} // namespace

KTEST_SUITE(rcu_gp, KTEST_CASE(boost_thread_for_each_online_leaf), KTEST_CASE(waits_for_preexisting_reader),
	    KTEST_CASE(sched_waits_for_other_cpu),
	    KTEST_CASE(expedited_follows_policy), KTEST_CASE(exp_takes_in_first_online_cpu),
	    KTEST_CASE(exp_wake_after_later_gp_ends),
	    KTEST_CASE(cond_synchronize), KTEST_CASE(wait_several_flavours),
	    KTEST_CASE(gp_ends_under_overlapping_readers));
KTEST_SUITE(rcu_sync, KTEST_CASE(rcu_sync_enter_exit), KTEST_CASE(rcu_sync_reenter_and_replay),
	    KTEST_CASE(rcu_sync_second_writer_waits), KTEST_CASE(rcu_sync_writer_under_overlapping_readers));
KBENCH(synchronize_rcu, (bench_wait<synchronize_rcu, PolicyOverride::AfterBoot>));
KBENCH(synchronize_rcu_expedited, (bench_wait<synchronize_rcu_expedited, PolicyOverride::Expedited>));
