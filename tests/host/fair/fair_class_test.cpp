/*
 * The fair class on a fake run queue: queueing and counts, the placement
 * of waking, migrating and forked tasks relative to the floor, the charge
 * of run time by weight, tick and wake-up preemption (lazy requests), yield
 * and class changes, and the queue's load average as tasks come and go.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "fair_env.h"
#include "fair_rq_env.h"


namespace {

using namespace fair_rq_env;

constexpr uint64_t MS = 1000000;

struct FairClassFixture : ::testing::Test {
	struct task_struct *idle_prev = nullptr;

	void SetUp() override
	{
		fair_env::reset_tunables();
		reset();
		idle_prev = new_task(0);
		idle_prev->sched_class = &idle_sched_class;
		set_current(idle_prev);
	}
	void TearDown() override
	{
		free_tasks();
		fair_env::reset_tunables();
	}

	/* As the core starts a new task: its key is relative, it arrives without the wake-up flag. */
	void start(struct task_struct *p)
	{
		post_init_entity_util_avg(&p->se);
		enqueue_task_fair(the_rq(), p, 0);
		p->on_rq = TASK_ON_RQ_QUEUED;
	}

	struct task_struct *pick(struct task_struct *prev)
	{
		struct task_struct *p = pick_next_task_fair(the_rq(), prev, nullptr);
		if (p)
			set_current(p);
		return p;
	}

	void advance(uint64_t ns)
	{
		clock_now += ns;
		update_rq_clock(the_rq());
	}

	int queued_tasks()
	{
		int n = 0;
		struct list_head *pos;
		list_for_each(pos, &the_rq()->cfs_tasks)
			n++;
		return n;
	}
};

TEST_F(FairClassFixture, QueueingKeepsTheCounts)
{
	struct task_struct *a = new_task(0), *b = new_task(-3), *c = new_task(5);
	start(a);
	start(b);
	start(c);
	unsigned long sum = a->se.load.weight + b->se.load.weight + c->se.load.weight;
	EXPECT_EQ(the_rq()->nr_running, 3u);
	EXPECT_EQ(the_rq()->cfs.nr_running, 3u);
	EXPECT_EQ(the_rq()->cfs.h_nr_running, 3u);
	EXPECT_EQ(the_rq()->cfs.load.weight, sum);
	EXPECT_EQ(the_rq()->load.weight, sum);
	EXPECT_EQ(queued_tasks(), 3);

	/* A sleeper keeps its absolute key; any other departure leaves a relative one. */
	uint64_t floor = the_rq()->cfs.min_vruntime;
	uint64_t b_key = b->se.vruntime, c_key = c->se.vruntime;
	dequeue_task_fair(the_rq(), b, DEQUEUE_SLEEP);
	dequeue_task_fair(the_rq(), c, 0);
	EXPECT_EQ(b->se.vruntime, b_key);
	EXPECT_EQ(c->se.vruntime, c_key - floor);
	EXPECT_EQ(b->se.on_rq, 0u);
	EXPECT_EQ(the_rq()->nr_running, 1u);
	EXPECT_EQ(the_rq()->cfs.h_nr_running, 1u);
	EXPECT_EQ(the_rq()->cfs.load.weight, a->se.load.weight);
	EXPECT_EQ(the_rq()->load.weight, a->se.load.weight);
	EXPECT_EQ(queued_tasks(), 1);
}

TEST_F(FairClassFixture, PickRunsTheLowestKey)
{
	struct task_struct *a = new_task(0), *b = new_task(0), *c = new_task(0);
	a->se.vruntime = 5 * MS; /* relative keys of new tasks */
	b->se.vruntime = 1 * MS;
	c->se.vruntime = 3 * MS;
	start(a);
	start(b);
	start(c);
	EXPECT_EQ(pick(idle_prev), b);
	EXPECT_EQ(the_rq()->cfs.curr, &b->se);
	EXPECT_EQ(__pick_first_entity(&the_rq()->cfs), &c->se); /* curr is out of the tree */
}

TEST_F(FairClassFixture, RunTimeIsChargedByWeight)
{
	const int nices[] = { 0, -3, 5 };
	for (int nice : nices) {
		SetUp();
		struct task_struct *p = new_task(nice);
		start(p);
		ASSERT_EQ(pick(idle_prev), p);
		uint64_t before = p->se.vruntime;
		advance(MS);
		update_curr_fair(the_rq());
		double want = 1e6 * 1024 / sched_prio_to_weight[nice + 20];
		EXPECT_NEAR((double)(p->se.vruntime - before), want, want * 1e-4 + 1) << nice;
		EXPECT_EQ(p->se.sum_exec_runtime, MS) << nice;
		/* Alone on the queue, the floor follows it. */
		EXPECT_EQ(the_rq()->cfs.min_vruntime, p->se.vruntime) << nice;
	}
}

TEST_F(FairClassFixture, PickingTheSameTaskChangesNothing)
{
	struct task_struct *a = new_task(0);
	start(a);
	ASSERT_EQ(pick(idle_prev), a);
	uint64_t prev_sum = a->se.prev_sum_exec_runtime;
	advance(MS);
	EXPECT_EQ(pick(a), a);
	/* No set_next_entity: the slice start was not moved. */
	EXPECT_EQ(a->se.prev_sum_exec_runtime, prev_sum);
	EXPECT_EQ(the_rq()->cfs.curr, &a->se);
	EXPECT_EQ(a->se.sum_exec_runtime, MS);
}

TEST_F(FairClassFixture, EmptyQueuePicksNothing)
{
	EXPECT_EQ(pick_next_task_fair(the_rq(), idle_prev, nullptr), nullptr);
}

TEST_F(FairClassFixture, WakeupPlacementGivesBoundedSleeperCredit)
{
	const uint64_t floor = 100 * MS;
	struct {
		const char *what;
		bool gentle;
		int flags;
		int64_t key; /* absolute minus floor, or relative with the migrated flag */
		int64_t want;
	} const cases[] = {
		{ "long sleep", true, ENQUEUE_WAKEUP, -50 * (int64_t)MS, -3 * (int64_t)MS },
		{ "long sleep, full credit", false, ENQUEUE_WAKEUP, -50 * (int64_t)MS, -6 * (int64_t)MS },
		{ "own key larger", true, ENQUEUE_WAKEUP, 1 * (int64_t)MS, 1 * (int64_t)MS },
		{ "short sleep", true, ENQUEUE_WAKEUP, -2 * (int64_t)MS, -2 * (int64_t)MS },
		{ "migrated, relative key", true, ENQUEUE_WAKEUP | ENQUEUE_MIGRATED, 2 * (int64_t)MS,
		  2 * (int64_t)MS },
		{ "migrated, far behind", true, ENQUEUE_WAKEUP | ENQUEUE_MIGRATED, -40 * (int64_t)MS,
		  -3 * (int64_t)MS },
		{ "plain enqueue adds the floor", true, 0, 4 * (int64_t)MS, 4 * (int64_t)MS },
	};
	for (const auto &c : cases) {
		SetUp();
		if (!c.gentle)
			sysctl_sched_features &= ~(1U << __SCHED_FEAT_GENTLE_FAIR_SLEEPERS);
		the_rq()->cfs.min_vruntime = floor;
		struct task_struct *p = new_task(0);
		bool relative = c.flags != ENQUEUE_WAKEUP;
		p->se.vruntime = relative ? (uint64_t)c.key : floor + (uint64_t)c.key;
		enqueue_task_fair(the_rq(), p, c.flags);
		EXPECT_EQ((int64_t)(p->se.vruntime - floor), c.want) << c.what;
		EXPECT_EQ(the_rq()->cfs.min_vruntime, floor) << c.what;
	}
}

/* Taking off the entity that holds the floor leaves the floor where it was, whatever the flags. */
TEST_F(FairClassFixture, DequeueLeavesTheFloorWhereTheChargeSetIt)
{
	const int cases[] = { DEQUEUE_SAVE, DEQUEUE_SAVE | DEQUEUE_MOVE, 0, DEQUEUE_SLEEP };
	for (int flags : cases) {
		SetUp();
		const uint64_t floor = 10 * MS;
		the_rq()->cfs.min_vruntime = floor;
		struct task_struct *a = new_task(0), *b = new_task(0);
		a->se.vruntime = 1 * MS;
		b->se.vruntime = 5 * MS;
		start(a);
		start(b);
		dequeue_task_fair(the_rq(), a, flags);
		EXPECT_EQ(the_rq()->cfs.min_vruntime, floor) << flags;
	}
}

/*
 * A nice, affinity or NUMA change takes the task off with the save flag alone
 * and puts it straight back: whether it runs or waits holding the floor, it
 * keeps its key and does not fall behind the others.
 */
TEST_F(FairClassFixture, SaveAndRestoreKeepsTheEntityInPlace)
{
	for (bool running : { true, false }) {
		SetUp();
		the_rq()->cfs.min_vruntime = 10 * MS;
		struct task_struct *a = new_task(0), *b = new_task(0);
		a->se.vruntime = 1 * MS;
		b->se.vruntime = 5 * MS;
		start(a);
		start(b);
		ASSERT_EQ(pick(idle_prev), a);
		/* Run a past b: b, waiting, now holds the floor. */
		if (!running)
			advance(10 * MS);
		update_curr(&the_rq()->cfs);
		struct task_struct *p = running ? a : b;
		const uint64_t key = p->se.vruntime;

		dequeue_task_fair(the_rq(), p, DEQUEUE_SAVE);
		enqueue_task_fair(the_rq(), p, ENQUEUE_RESTORE);
		EXPECT_EQ(p->se.vruntime, key) << running;
		EXPECT_EQ((int64_t)(a->se.vruntime - b->se.vruntime) < 0, running) << running;
	}
}

/*
 * A waking task's key is relative only once its wake-up moved it to another
 * CPU; a wake-up queued to its own CPU leaves it absolute until the enqueue.
 * Leaving the class (or the group) in that window must still place it and
 * make it relative.
 */
TEST_F(FairClassFixture, WakingTaskKeyIsRelativeOnlyAfterAMigration)
{
	struct {
		unsigned remote_migrated;
		uint64_t key, want;
	} const cases[] = {
		{ 0, 1 * MS, (uint64_t)(-3 * (int64_t)MS) }, /* absolute, 29 ms behind the 30 ms floor */
		{ 1, 2 * MS, 2 * MS },                       /* made relative by the migration */
	};
	for (const auto &c : cases) {
		SetUp();
		the_rq()->cfs.min_vruntime = 30 * MS;
		struct task_struct *p = new_task(0);
		p->se.sum_exec_runtime = 1;
		p->state = TASK_WAKING;
		p->sched_remote_wakeup = c.remote_migrated;
		p->se.vruntime = c.key;
		switched_from_fair(the_rq(), p);
		EXPECT_EQ(p->se.vruntime, c.want) << c.remote_migrated;
	}
}

TEST_F(FairClassFixture, ForkPlacementStartsOneVirtualSliceLate)
{
	struct {
		const char *what;
		bool start_debit;
		bool child_first;
		int64_t child_rel;   /* child's key relative to the floor */
		int64_t parent_rel;  /* parent's key relative to the floor afterwards */
		int lazy;
	} const cases[] = {
		{ "debit", true, false, 3 * (int64_t)MS, 0, 0 },
		{ "no debit", false, false, 0, 0, 0 },
		{ "child runs first", true, true, 0, 3 * (int64_t)MS, 1 },
	};
	for (const auto &c : cases) {
		SetUp();
		if (!c.start_debit)
			sysctl_sched_features &= ~(1U << __SCHED_FEAT_START_DEBIT);
		sysctl_sched_child_runs_first = c.child_first;
		struct task_struct *parent = new_task(0);
		start(parent);
		ASSERT_EQ(pick(idle_prev), parent);
		advance(2 * MS);
		update_curr_fair(the_rq());
		uint64_t floor = the_rq()->cfs.min_vruntime;
		ASSERT_EQ(floor, parent->se.vruntime); /* alone: the floor follows it */

		struct task_struct *child = new_task(0);
		task_fork_fair(child);
		EXPECT_NEAR((double)(int64_t)child->se.vruntime, (double)c.child_rel, 2) << c.what;
		EXPECT_NEAR((double)(int64_t)(parent->se.vruntime - floor), (double)c.parent_rel, 2) << c.what;
		EXPECT_EQ(calls.resched_lazy, c.lazy) << c.what;
	}
}

TEST_F(FairClassFixture, TickPreemptsLazilyOnlyWhenTheSliceIsUsed)
{
	struct {
		const char *what;
		int tasks;
		uint64_t ran;
		int64_t other_behind; /* how far the waiting task's key trails curr's start */
		int queued;
		int want_lazy;
	} const cases[] = {
		{ "alone never", 1, 20 * MS, 0, 0, 0 },
		{ "slice used", 2, 3 * MS + 1000, 0, 0, 1 },
		{ "within slice", 2, 2 * MS, 0, 0, 0 },
		{ "below min granularity", 2, 500000, 10 * (int64_t)MS, 0, 0 },
		{ "far ahead in virtual time", 2, 1 * MS, 5 * (int64_t)MS, 0, 1 },
		{ "slice timer", 1, 0, 0, 1, 1 },
	};
	for (const auto &c : cases) {
		SetUp();
		struct task_struct *a = new_task(0);
		start(a);
		ASSERT_EQ(pick(idle_prev), a) << c.what;
		if (c.tasks > 1) {
			/* Queued with a key relative to the floor: place it behind a's. */
			struct task_struct *b = new_task(0);
			b->se.vruntime = a->se.vruntime - (uint64_t)c.other_behind - the_rq()->cfs.min_vruntime;
			start(b);
			ASSERT_EQ((int64_t)(a->se.vruntime - b->se.vruntime), c.other_behind) << c.what;
		}
		advance(c.ran);
		task_tick_fair(the_rq(), a, c.queued);
		EXPECT_EQ(calls.resched_lazy, c.want_lazy) << c.what;
		EXPECT_EQ(calls.resched, 0) << c.what;
	}
}

TEST_F(FairClassFixture, WakeupPreemptionIsLazyAndNeedsALead)
{
	struct {
		const char *what;
		int wakee_nice;
		unsigned int wakee_policy;
		unsigned int curr_policy;
		int64_t lead;
		bool already_resched;
		int want_lazy;
		bool want_next_buddy;
	} const cases[] = {
		{ "lead beyond granularity", 0, SCHED_NORMAL, SCHED_NORMAL, 2 * (int64_t)MS, false, 1, true },
		{ "lead within granularity", 0, SCHED_NORMAL, SCHED_NORMAL, 500000, false, 0, false },
		{ "behind", 0, SCHED_NORMAL, SCHED_NORMAL, -1 * (int64_t)MS, false, 0, false },
		{ "heavier wakee, small lead", -3, SCHED_NORMAL, SCHED_NORMAL, 600000, false, 1, true },
		{ "batch wakee", 0, SCHED_BATCH, SCHED_NORMAL, 5 * (int64_t)MS, false, 0, false },
		{ "idle-policy wakee", 0, SCHED_IDLE, SCHED_NORMAL, 5 * (int64_t)MS, false, 0, false },
		{ "idle-policy curr", 0, SCHED_NORMAL, SCHED_IDLE, -1 * (int64_t)MS, false, 1, false },
		{ "batch wakee, idle-policy curr", 0, SCHED_BATCH, SCHED_IDLE, 0, false, 1, false },
		{ "curr already rescheduling", 0, SCHED_NORMAL, SCHED_NORMAL, 5 * (int64_t)MS, true, 0, false },
	};
	for (const auto &c : cases) {
		SetUp();
		struct task_struct *curr = new_task(0);
		curr->policy = c.curr_policy;
		start(curr);
		ASSERT_EQ(pick(idle_prev), curr);
		curr->se.vruntime = 50 * MS;
		if (c.already_resched)
			set_tsk_need_resched(curr);

		struct task_struct *p = new_task(c.wakee_nice);
		p->policy = c.wakee_policy;
		p->se.vruntime = 50 * MS - (uint64_t)c.lead;
		check_preempt_wakeup(the_rq(), p, 0);
		EXPECT_EQ(calls.resched_lazy, c.want_lazy) << c.what;
		EXPECT_EQ(calls.resched, 0) << c.what;
		EXPECT_EQ(the_rq()->cfs.next == &p->se, c.want_next_buddy) << c.what;
	}
}

TEST_F(FairClassFixture, YieldMarksSkipAndOnlyNonBatchSkipsTheClockUpdate)
{
	struct {
		unsigned int policy;
		int tasks;
		bool want_skip, want_clock_skip;
	} const cases[] = {
		{ SCHED_NORMAL, 2, true, true },
		{ SCHED_BATCH, 2, true, false },
		{ SCHED_NORMAL, 1, false, false },
	};
	for (const auto &c : cases) {
		SetUp();
		struct task_struct *a = new_task(0);
		a->policy = c.policy;
		start(a);
		if (c.tasks > 1)
			start(new_task(0));
		dequeue_task_fair(the_rq(), a, DEQUEUE_SAVE);
		enqueue_task_fair(the_rq(), a, ENQUEUE_RESTORE);
		the_rq()->cfs.next = nullptr;
		put_prev_task_fair(the_rq(), idle_prev);
		set_current(a);
		set_next_entity(&the_rq()->cfs, &a->se);
		yield_task_fair(the_rq());
		EXPECT_EQ(the_rq()->cfs.skip == &a->se, c.want_skip) << c.policy << " " << c.tasks;
		EXPECT_EQ((the_rq()->clock_skip_update & RQCF_REQ_SKIP) != 0, c.want_clock_skip) << c.policy;
	}
}

TEST_F(FairClassFixture, SwitchingInWhileRunningReschedulesAtOnce)
{
	struct task_struct *a = new_task(0), *b = new_task(0);
	start(a);
	start(b);
	ASSERT_NE(pick(idle_prev), nullptr);
	struct task_struct *running = the_rq()->curr, *waiting = running == a ? b : a;

	switched_to_fair(the_rq(), running);
	EXPECT_EQ(calls.resched, 1);
	EXPECT_EQ(calls.resched_lazy, 0);
	switched_to_fair(the_rq(), waiting);
	EXPECT_EQ(calls.check_preempt, 1);
}

TEST_F(FairClassFixture, PriorityChangeOfTheRunningTaskOnlyYieldsWhenWeaker)
{
	struct {
		bool running;
		int old_prio, new_prio;
		int want_lazy, want_check;
	} const cases[] = {
		{ true, 120, 125, 1, 0 },
		{ true, 120, 115, 0, 0 },
		{ false, 120, 115, 0, 1 },
		{ false, 120, 125, 0, 1 },
	};
	for (const auto &c : cases) {
		SetUp();
		struct task_struct *a = new_task(0), *b = new_task(0);
		start(a);
		start(b);
		struct task_struct *running = pick(idle_prev);
		struct task_struct *p = c.running ? running : (running == a ? b : a);
		p->prio = c.new_prio;
		prio_changed_fair(the_rq(), p, c.old_prio);
		EXPECT_EQ(calls.resched_lazy, c.want_lazy) << c.running << " " << c.new_prio;
		EXPECT_EQ(calls.check_preempt, c.want_check) << c.running << " " << c.new_prio;
	}
	/* A task that is not queued is left alone. */
	SetUp();
	struct task_struct *sleeper = new_task(0);
	prio_changed_fair(the_rq(), sleeper, 100);
	EXPECT_EQ(calls.check_preempt + calls.resched_lazy, 0);
}

TEST_F(FairClassFixture, NeverRunTaskKeepsItsRelativeKeyAcrossClassChanges)
{
	the_rq()->cfs.min_vruntime = 30 * MS;
	struct task_struct *p = new_task(0);
	p->se.vruntime = 3 * MS; /* forked: relative, never ran */
	switched_from_fair(the_rq(), p);
	EXPECT_EQ(p->se.vruntime, 3 * MS);
	attach_task_cfs_rq(p);
	EXPECT_EQ(p->se.vruntime, 3 * MS);

	/* A sleeper that has run gets the wake-up placement, then goes relative. */
	p->se.sum_exec_runtime = 1;
	p->se.vruntime = 1 * MS; /* absolute, 29 ms behind the floor */
	switched_from_fair(the_rq(), p);
	EXPECT_EQ((int64_t)p->se.vruntime, -3 * (int64_t)MS);
	attach_task_cfs_rq(p);
	EXPECT_EQ(p->se.vruntime, 27 * MS);
}

TEST_F(FairClassFixture, MigrationOfAWakingTaskMakesItsKeyRelative)
{
	the_rq()->cfs.min_vruntime = 40 * MS;
	struct task_struct *p = new_task(0);
	p->state = TASK_WAKING;
	p->se.vruntime = 42 * MS;
	p->se.avg.last_update_time = 12345;
	p->se.exec_start = 777;
	migrate_task_rq_fair(p);
	EXPECT_EQ(p->se.vruntime, 2 * MS);
	EXPECT_EQ(p->se.avg.last_update_time, 0u);
	EXPECT_EQ(p->se.exec_start, 0u);

	/* A queued task (moved under the lock) was made relative by its dequeue. */
	p->state = TASK_RUNNING;
	p->se.vruntime = 5 * MS;
	migrate_task_rq_fair(p);
	EXPECT_EQ(p->se.vruntime, 5 * MS);
}

TEST_F(FairClassFixture, QueueLoadFollowsTasksAndRemovalIsFlooredAtZero)
{
	struct task_struct *a = new_task(0);
	start(a);
	/* A new task looks fully busy: its whole weight is attached at once. */
	EXPECT_EQ(the_rq()->cfs.avg.load_avg, 1024u);
	EXPECT_EQ(the_rq()->cfs.runnable_load_avg, 1024u);

	dequeue_task_fair(the_rq(), a, DEQUEUE_SLEEP);
	/* Blocked: out of the runnable sum, still in the queue's average. */
	EXPECT_EQ(the_rq()->cfs.runnable_load_avg, 0u);
	EXPECT_GT(the_rq()->cfs.avg.load_avg, 0u);

	task_dead_fair(a);
	EXPECT_GT(atomic_long_read(&the_rq()->cfs.removed_load_avg), 0);
	atomic_long_add(100000, &the_rq()->cfs.removed_load_avg); /* more than the queue holds */
	advance(MS);
	EXPECT_EQ(update_cfs_rq_load_avg(the_rq()->clock_task, &the_rq()->cfs, false), 1);
	EXPECT_EQ(the_rq()->cfs.avg.load_avg, 0u);
	EXPECT_EQ(the_rq()->cfs.avg.load_sum, 0u);
	EXPECT_EQ(atomic_long_read(&the_rq()->cfs.removed_load_avg), 0);

	/* Utilisation removed by many tasks at once: its sum would not fit 32 bits. */
	the_rq()->cfs.avg.util_avg = 600;
	the_rq()->cfs.avg.util_sum = 600 * LOAD_AVG_MAX;
	atomic_long_add(89963, &the_rq()->cfs.removed_util_avg); /* x 47742 wraps 32 bits to 46250 */
	update_cfs_rq_load_avg(the_rq()->clock_task, &the_rq()->cfs, false);
	EXPECT_EQ(the_rq()->cfs.avg.util_avg, 0u);
	EXPECT_EQ(the_rq()->cfs.avg.util_sum, 0u);
}

int freq_hook_calls;
void count_freq_hook(struct update_util_data *, u64, unsigned int) { freq_hook_calls++; }

/*
 * Within one clock reading (nothing decays): removed load is reported as a
 * change of the queue's load, removed utilisation calls the frequency hook
 * when asked to and is not a load change.
 */
TEST_F(FairClassFixture, QueueUpdateReportsEachRemovalOnItsOwn)
{
	struct case_ {
		long load, util;
		bool update_freq;
		int changed, hook_calls;
	} cases[] = {
		{ 0, 0, true, 0, 0 },	 { 10, 0, true, 1, 0 }, { 0, 10, true, 0, 1 },
		{ 0, 10, false, 0, 0 }, { 10, 10, true, 1, 1 }, { 10, 10, false, 1, 0 },
	};
	struct update_util_data hook = {};
	cpufreq_add_update_util_hook(cpu_of(the_rq()), &hook, count_freq_hook);
	struct cfs_rq *cfs_rq = &the_rq()->cfs;
	start(new_task(0));
	advance(MS);
	update_cfs_rq_load_avg(the_rq()->clock_task, cfs_rq, false);
	for (const auto &c : cases) {
		freq_hook_calls = 0;
		atomic_long_add(c.load, &cfs_rq->removed_load_avg);
		atomic_long_add(c.util, &cfs_rq->removed_util_avg);
		EXPECT_EQ(update_cfs_rq_load_avg(the_rq()->clock_task, cfs_rq, c.update_freq), c.changed)
			<< c.load << " " << c.util << " " << c.update_freq;
		EXPECT_EQ(freq_hook_calls, c.hook_calls) << c.load << " " << c.util << " " << c.update_freq;
		EXPECT_EQ(atomic_long_read(&cfs_rq->removed_load_avg), 0);
		EXPECT_EQ(atomic_long_read(&cfs_rq->removed_util_avg), 0);
	}
	cpufreq_remove_update_util_hook(cpu_of(the_rq()));
}

/*
 * A sleeper's wake-up tells the frequency hook first of a task leaving an
 * I/O wait (with the I/O-wait flag), then of the queue's decayed average
 * (no flag); a wake-up within the same period of the queue's average
 * tells it of the I/O wait alone.
 */
unsigned int freq_hook_flags[4];
void record_freq_hook(struct update_util_data *, u64, unsigned int flags)
{
	if (freq_hook_calls < 4)
		freq_hook_flags[freq_hook_calls] = flags;
	freq_hook_calls++;
}

TEST_F(FairClassFixture, WakeupTellsTheFrequencyHookOfIowaitAndDecay)
{
	struct case_ {
		bool iowait;
		uint64_t asleep;
		int hook_calls;
		unsigned int first, second;
	} cases[] = {
		{ false, 5 * MS, 1, 0, 0 },
		{ true, 5 * MS, 2, SCHED_CPUFREQ_IOWAIT, 0 },
		{ true, 0, 1, SCHED_CPUFREQ_IOWAIT, 0 },
		{ false, 0, 0, 0, 0 },
	};
	struct update_util_data hook = {};
	cpufreq_add_update_util_hook(cpu_of(the_rq()), &hook, record_freq_hook);
	struct task_struct *a = new_task(0), *b = new_task(0);
	start(a);
	start(b);
	ASSERT_EQ(pick(idle_prev), a);
	for (const auto &c : cases) {
		b->state = TASK_UNINTERRUPTIBLE;
		b->in_iowait = c.iowait;
		dequeue_task_fair(the_rq(), b, DEQUEUE_SLEEP);
		b->on_rq = 0;
		advance(c.asleep);
		freq_hook_calls = 0;
		b->state = TASK_RUNNING;
		enqueue_task_fair(the_rq(), b, ENQUEUE_WAKEUP);
		b->on_rq = TASK_ON_RQ_QUEUED;
		EXPECT_EQ(freq_hook_calls, c.hook_calls) << c.iowait << " " << c.asleep;
		if (c.hook_calls > 0)
			EXPECT_EQ(freq_hook_flags[0], c.first) << c.iowait << " " << c.asleep;
		if (c.hook_calls > 1)
			EXPECT_EQ(freq_hook_flags[1], c.second) << c.iowait << " " << c.asleep;
	}
	cpufreq_remove_update_util_hook(cpu_of(the_rq()));
}

TEST_F(FairClassFixture, StatisticsCountWaitsSleepsAndBlocks)
{
	sched_schedstats_enabled = 1;
	struct task_struct *a = new_task(0), *b = new_task(0);
	start(a);
	start(b);
	uint64_t t0 = clock_now;
	EXPECT_EQ(b->se.statistics.wait_start, t0);

	/* a runs 2 ms; then b, which waited 2 ms. */
	struct task_struct *first = pick(idle_prev);
	ASSERT_EQ(first, a);
	advance(2 * MS);
	EXPECT_EQ(pick(a), b);
	EXPECT_EQ(b->se.statistics.wait_count, 1u);
	EXPECT_EQ(b->se.statistics.wait_sum, 2 * MS);
	EXPECT_EQ(b->se.statistics.wait_max, 2 * MS);
	EXPECT_EQ(b->se.statistics.wait_start, 0u);
	EXPECT_EQ(a->se.statistics.exec_max, 2 * MS);
	EXPECT_EQ(a->se.statistics.wait_start, clock_now); /* put back: waits again */

	/* b sleeps interruptibly for 5 ms, a blocks on I/O for 7 ms. */
	b->state = TASK_INTERRUPTIBLE;
	dequeue_task_fair(the_rq(), b, DEQUEUE_SLEEP);
	EXPECT_EQ(b->se.statistics.sleep_start, clock_now);
	a->state = TASK_UNINTERRUPTIBLE;
	a->in_iowait = 1;
	dequeue_task_fair(the_rq(), a, DEQUEUE_SLEEP);
	EXPECT_EQ(a->se.statistics.block_start, clock_now);

	advance(5 * MS);
	b->state = TASK_RUNNING;
	enqueue_task_fair(the_rq(), b, ENQUEUE_WAKEUP);
	EXPECT_EQ(b->se.statistics.sleep_max, 5 * MS);
	EXPECT_EQ(b->se.statistics.sum_sleep_runtime, (int64_t)(5 * MS));
	EXPECT_EQ(b->se.statistics.sleep_start, 0u);

	advance(2 * MS);
	a->state = TASK_RUNNING;
	enqueue_task_fair(the_rq(), a, ENQUEUE_WAKEUP);
	EXPECT_EQ(a->se.statistics.block_max, 7 * MS);
	EXPECT_EQ(a->se.statistics.iowait_sum, 7 * MS);
	EXPECT_EQ(a->se.statistics.iowait_count, 1u);
	EXPECT_EQ(a->se.statistics.sum_sleep_runtime, (int64_t)(7 * MS));
}

TEST_F(FairClassFixture, MigratingTaskCarriesTheWaitItServed)
{
	sched_schedstats_enabled = 1;
	struct task_struct *a = new_task(0), *b = new_task(0);
	start(a);
	start(b);
	ASSERT_EQ(pick(idle_prev), a);
	advance(3 * MS);

	/* b leaves while migrating after 3 ms of waiting, and arrives 1 ms later. */
	b->on_rq = TASK_ON_RQ_MIGRATING;
	dequeue_task_fair(the_rq(), b, 0);
	EXPECT_EQ(b->se.statistics.wait_start, 3 * MS);
	EXPECT_EQ(b->se.statistics.wait_count, 0u);
	advance(MS);
	enqueue_task_fair(the_rq(), b, 0);
	EXPECT_EQ(b->se.statistics.wait_start, clock_now - 3 * MS);
	b->on_rq = TASK_ON_RQ_QUEUED;

	advance(MS);
	EXPECT_EQ(pick(a), b);
	EXPECT_EQ(b->se.statistics.wait_sum, 4 * MS);
}

TEST_F(FairClassFixture, StatisticsOffTouchNothing)
{
	struct task_struct *a = new_task(0), *b = new_task(0);
	start(a);
	start(b);
	ASSERT_EQ(pick(idle_prev), a);
	advance(2 * MS);
	EXPECT_EQ(pick(a), b);
	b->state = TASK_INTERRUPTIBLE;
	dequeue_task_fair(the_rq(), b, DEQUEUE_SLEEP);
	struct sched_statistics zero = {};
	EXPECT_EQ(memcmp(&b->se.statistics, &zero, sizeof(zero)), 0);
	EXPECT_EQ(memcmp(&a->se.statistics, &zero, sizeof(zero)), 0);
	EXPECT_EQ(the_rq()->cfs.exec_clock, 0u);
}

TEST_F(FairClassFixture, RoundRobinIntervalIsTheSliceInTicks)
{
	struct task_struct *a = new_task(0);
	EXPECT_EQ(get_rr_interval_fair(the_rq(), a), 0u); /* nothing queued */
	start(a);
	start(new_task(0));
	/* 3 ms at 4 ms per tick. */
	EXPECT_EQ(get_rr_interval_fair(the_rq(), a), 0u);
	sysctl_sched_latency = 24 * MS;
	EXPECT_EQ(get_rr_interval_fair(the_rq(), a), 2u);
}

} // namespace
