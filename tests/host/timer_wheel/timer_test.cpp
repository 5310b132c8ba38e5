/*
 * Arming, cancelling and expiring wheel timers against a fake tick: jiffies
 * is advanced by the tests and the timer softirq run by hand, on up to four
 * simulated CPUs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/printk_host.h"
#include "timer_env.h"

using namespace timer_wheel;

namespace {

constexpr unsigned long BOOT = 0xfffedb08UL;
constexpr u64 TICK = 4000000;
constexpr u64 NEVER = 0x7fffffffffffffffULL;

struct TestTimer {
	struct timer_list t;
	int fires = 0;
	unsigned long fired_at = 0;
	int fired_on = -1;
	void (*action)(TestTimer *) = nullptr;
};

void test_cb(unsigned long data)
{
	auto *tt = (TestTimer *)data;
	tt->fires++;
	tt->fired_at = jiffies;
	tt->fired_on = cpu_number;
	if (tt->action)
		tt->action(tt);
}

void init(TestTimer &tt, u32 flags = 0)
{
	init_timer_key(&tt.t, flags, "test");
	tt.t.function = test_cb;
	tt.t.data = (unsigned long)&tt;
}

struct timer_base *base_of(unsigned int cpu, bool deferrable = false)
{
	return &timer_cpu_bases(cpu)[deferrable ? BASE_DEF : BASE_STD];
}

unsigned int bucket_of(const TestTimer &tt)
{
	return (tt.t.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

bool bucket_pending(struct timer_base *base, unsigned int idx)
{
	return base->pending_map[idx / LVL_SIZE] & (1UL << (idx % LVL_SIZE));
}

/* The jiffy at which a timer filed at level lvl for expires comes due. */
unsigned long due_jiffy(unsigned long expires, unsigned int lvl)
{
	return ((expires + lvl_gran(lvl)) >> lvl_shift(lvl)) << lvl_shift(lvl);
}

/* One tick on the current CPU: the tick's check and, if raised, the softirq. */
void tick()
{
	jiffies = jiffies + 1;
	int before = timer_env::timer_softirq_raises;
	run_local_timers();
	if (timer_env::timer_softirq_raises != before)
		timer_env::timer_softirq_handler(nullptr);
}

void run_softirq()
{
	timer_env::timer_softirq_handler(nullptr);
}

/* A small deterministic generator, so failures reproduce. */
struct Lcg {
	u64 s;
	u64 next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return s >> 17;
	}
};

class TimerWheel : public ::testing::Test {
protected:
	void SetUp() override { timer_env::reset(BOOT); }
};

TEST_F(TimerWheel, InitRegistersTheSoftirqAndSetsTheClocks)
{
	ASSERT_NE(timer_env::timer_softirq_handler, nullptr);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		for (bool def : { false, true }) {
			EXPECT_EQ(base_of(cpu, def)->clk, BOOT);
			EXPECT_EQ(base_of(cpu, def)->cpu, cpu);
			EXPECT_FALSE(base_of(cpu, def)->migration_enabled);
		}
	timer_env::set_cpu(2);
	TestTimer tt;
	init(tt, TIMER_DEFERRABLE);
	EXPECT_FALSE(timer_pending(&tt.t));
	EXPECT_EQ(tt.t.flags, TIMER_DEFERRABLE | 2u);
}

/*
 * Timers at many distances, the tick run every jiffy: each fires once,
 * exactly when its bucket comes round, which is after its expiry and within
 * its level's granularity.
 */
TEST_F(TimerWheel, ManyTimersFireAfterExpiryWithinTheirGranularity)
{
	constexpr int COUNT = 600;
	std::vector<TestTimer> timers(COUNT);
	std::vector<unsigned long> due(COUNT);
	Lcg rng{ 42 };
	unsigned long last = 0;

	for (int i = 0; i < COUNT; i++) {
		/* Spread over levels 0 to 5: log-uniform distances up to 2^19. */
		unsigned long delta = rng.next() % (1UL << (rng.next() % 20));
		unsigned long expires = jiffies + delta;
		init(timers[i]);
		mod_timer(&timers[i].t, expires);
		unsigned int lvl = bucket_of(timers[i]) / LVL_SIZE;
		due[i] = due_jiffy(expires, lvl);
		ASSERT_TRUE(time_after(due[i], expires));
		ASSERT_LE(due[i] - expires, lvl_gran(lvl));
		last = std::max(last, due[i] - BOOT);
		/* Arm while the wheel turns, too. */
		if (i % 50 == 0)
			for (int k = 0; k < 7; k++)
				tick();
	}
	while (jiffies - BOOT <= last)
		tick();

	for (int i = 0; i < COUNT; i++) {
		EXPECT_EQ(timers[i].fires, 1) << i;
		EXPECT_EQ(timers[i].fired_at, due[i]) << i << " expires " << timers[i].t.expires;
		EXPECT_FALSE(timer_pending(&timers[i].t));
	}
}

/*
 * The tick stops for long stretches (idle): each softirq pass must fire
 * exactly the timers already due, and no timer before its bucket's jiffy.
 */
TEST_F(TimerWheel, LongGapsBetweenPassesNeverFireEarlyNorMissAny)
{
	constexpr int COUNT = 400;
	std::vector<TestTimer> timers(COUNT);
	std::vector<unsigned long> due(COUNT);
	Lcg rng{ 7 };

	for (int i = 0; i < COUNT; i++) {
		unsigned long expires = jiffies + rng.next() % (1UL << (rng.next() % 17));
		init(timers[i]);
		mod_timer(&timers[i].t, expires);
		due[i] = due_jiffy(expires, bucket_of(timers[i]) / LVL_SIZE);
	}
	for (int pass = 0; pass < 3000; pass++) {
		jiffies = jiffies + 1 + rng.next() % 97;
		run_softirq();
		for (int i = 0; i < COUNT; i++) {
			bool should = !time_after(due[i], jiffies);
			ASSERT_EQ(timers[i].fires, should ? 1 : 0)
				<< "timer " << i << " due " << due[i] << " now " << jiffies;
		}
	}
}

TEST_F(TimerWheel, PastExpiryRunsAtTheNextPass)
{
	tick();
	TestTimer tt;
	init(tt);
	mod_timer(&tt.t, jiffies - 1000);
	EXPECT_EQ(tt.fires, 0);
	tick();
	EXPECT_EQ(tt.fires, 1);
}

TEST_F(TimerWheel, HugeTimeoutIsClampedAndStillFires)
{
	TestTimer tt;
	init(tt);
	mod_timer(&tt.t, jiffies + 0x7fffffffUL);
	unsigned long want = due_jiffy(BOOT + WHEEL_TIMEOUT_MAX, LVL_DEPTH - 1);
	EXPECT_EQ(next_pending_expiry(base_of(0)->pending_map, base_of(0)->clk), want);
	jiffies = want - 1;
	run_softirq();
	EXPECT_EQ(tt.fires, 0);
	jiffies = want;
	run_softirq();
	EXPECT_EQ(tt.fires, 1);
}

TEST_F(TimerWheel, ModTimerResults)
{
	TestTimer tt;
	init(tt);
	const unsigned long e = jiffies + 1000; /* level 2: 64-jiffy buckets */

	EXPECT_EQ(mod_timer(&tt.t, e), 0) << "was inactive";
	unsigned int idx = bucket_of(tt);
	EXPECT_EQ(mod_timer(&tt.t, e), 1) << "same expiry";
	EXPECT_EQ(bucket_of(tt), idx);

	/* Same bucket: only the expiry changes. */
	unsigned long same_bucket = (e & ~63UL) + ((e & 63) ? 0 : 1);
	ASSERT_EQ(calc_wheel_index(same_bucket, base_of(0)->clk), idx);
	EXPECT_EQ(mod_timer(&tt.t, same_bucket), 1);
	EXPECT_EQ(tt.t.expires, same_bucket);
	EXPECT_EQ(bucket_of(tt), idx);

	/* Another bucket: the old one empties. */
	EXPECT_EQ(mod_timer(&tt.t, jiffies + 10), 1);
	EXPECT_NE(bucket_of(tt), idx);
	EXPECT_FALSE(bucket_pending(base_of(0), idx));
	EXPECT_TRUE(bucket_pending(base_of(0), bucket_of(tt)));
}

/*
 * A pass has taken a due bucket off the wheel and runs its timers one by one.
 * One of them re-arms another still waiting in that batch, to the distance
 * whose bucket number is the batch's own (jiffies + 63 at level 0, the
 * msecs_to_jiffies(250) of many callers; jiffies + 504 at level 1): the
 * re-armed timer must leave the batch and wait for its new expiry.
 */
TEST_F(TimerWheel, ReArmDuringThePassLeavesTheExpiringBatch)
{
	struct Case {
		const char *name;
		unsigned long first_delay;	/* files both timers at the level under test */
		unsigned long rearm_delay;	/* from the jiffy being expired */
		bool pending_only;
	};
	const Case cases[] = {
		{ "level 0, mod_timer", 5, 63, false },
		{ "level 0, mod_timer_pending", 5, 63, true },
		{ "level 1, mod_timer", 100, 504, false },
	};
	static TestTimer *victim;
	static const Case *cur;
	static int rearm_result;
	for (const Case &c : cases) {
		timer_env::reset(BOOT);
		TestTimer a, b;
		init(a);
		init(b);
		victim = &a;
		cur = &c;
		rearm_result = -1;
		/* The newest timer of a bucket runs first: b re-arms a. */
		b.action = [](TestTimer *) {
			rearm_result = cur->pending_only ? mod_timer_pending(&victim->t, jiffies + cur->rearm_delay)
							 : mod_timer(&victim->t, jiffies + cur->rearm_delay);
		};
		mod_timer(&a.t, jiffies + c.first_delay);
		mod_timer(&b.t, jiffies + c.first_delay);
		ASSERT_EQ(bucket_of(a), bucket_of(b)) << c.name;
		while (!b.fires)
			tick();
		unsigned long want = b.fired_at + c.rearm_delay;
		EXPECT_EQ(rearm_result, 1) << c.name;
		EXPECT_EQ(a.fires, 0) << c.name << ": ran in the batch it was re-armed out of";
		EXPECT_TRUE(timer_pending(&a.t)) << c.name;
		EXPECT_EQ(a.t.expires, want) << c.name;
		while (!a.fires && jiffies != want + 1000)
			tick();
		EXPECT_EQ(a.fires, 1) << c.name;
		EXPECT_GT(a.fired_at, want) << c.name;
	}
}

TEST_F(TimerWheel, ModTimerPendingOnlyTouchesPendingTimers)
{
	TestTimer tt;
	init(tt);
	EXPECT_EQ(mod_timer_pending(&tt.t, jiffies + 5), 0);
	EXPECT_FALSE(timer_pending(&tt.t));
	for (int i = 0; i < 10; i++)
		tick();
	EXPECT_EQ(tt.fires, 0);

	mod_timer(&tt.t, jiffies + 5);
	EXPECT_EQ(mod_timer_pending(&tt.t, jiffies + 20), 1);
	EXPECT_EQ(tt.t.expires, jiffies + 20);
}

TEST_F(TimerWheel, DeleteLeavesTheTimerInactiveAndPoisoned)
{
	TestTimer a, b;
	init(a);
	init(b);
	EXPECT_EQ(del_timer(&a.t), 0);
	mod_timer(&a.t, jiffies + 3);
	mod_timer(&b.t, jiffies + 3);
	unsigned int idx = bucket_of(a);
	ASSERT_EQ(bucket_of(b), idx);

	EXPECT_EQ(del_timer(&a.t), 1);
	EXPECT_FALSE(timer_pending(&a.t));
	EXPECT_EQ((uintptr_t)a.t.entry.next, 0xdead000000000200UL);
	EXPECT_TRUE(bucket_pending(base_of(0), idx)) << "b is still in the bucket";
	EXPECT_EQ(del_timer(&a.t), 0);

	EXPECT_EQ(try_to_del_timer_sync(&b.t), 1);
	EXPECT_FALSE(bucket_pending(base_of(0), idx));
	for (int i = 0; i < 10; i++)
		tick();
	EXPECT_EQ(a.fires + b.fires, 0);
}

TEST_F(TimerWheel, ExpiredTimerIsInactiveAndPoisoned)
{
	TestTimer tt;
	init(tt);
	mod_timer(&tt.t, jiffies + 1);
	tick();
	tick();
	ASSERT_EQ(tt.fires, 1);
	EXPECT_FALSE(timer_pending(&tt.t));
	EXPECT_EQ((uintptr_t)tt.t.entry.next, 0xdead000000000200UL);
	EXPECT_EQ(base_of(0)->running_timer, nullptr);
}

/* What a callback can do to its own timer. */
TEST_F(TimerWheel, CallbackOwnTimerOperations)
{
	struct Case {
		const char *name;
		void (*action)(TestTimer *);
		int fires_after_30;
	};
	static int results[3];
	const Case cases[] = {
		{ "re-arms", [](TestTimer *t) { results[0] = mod_timer(&t->t, jiffies + 4); }, 6 },
		{ "deletes", [](TestTimer *t) { results[1] = del_timer(&t->t); }, 1 },
		{ "try-sync", [](TestTimer *t) { results[2] = try_to_del_timer_sync(&t->t); }, 1 },
	};
	for (const Case &c : cases) {
		timer_env::reset(BOOT);
		TestTimer tt;
		init(tt);
		tt.action = c.action;
		mod_timer(&tt.t, jiffies + 1);
		for (int i = 0; i < 31; i++)
			tick();
		EXPECT_EQ(tt.fires, c.fires_after_30) << c.name;
	}
	EXPECT_EQ(results[0], 0) << "not pending while its callback runs";
	EXPECT_EQ(results[1], 0);
	EXPECT_EQ(results[2], -1) << "the callback is running";
}

TEST_F(TimerWheel, DelTimerSyncWaitsForTheRunningCallback)
{
	timer_env::set_cpu(2);
	TestTimer tt;
	init(tt);
	timer_env::set_cpu(0);
	struct timer_base *base = base_of(2);

	/* CPU 2 is inside the callback. */
	base->running_timer = &tt.t;
	static struct timer_base *b;
	b = base;
	timer_env::on_schedule = [] {
		/* Spurious wake-ups first: the waiter must look again. */
		if (timer_env::sleeps == 3)
			b->running_timer = nullptr;
	};
	EXPECT_EQ(del_timer_sync(&tt.t), 0);
	EXPECT_EQ(timer_env::sleeps, 3);
	EXPECT_EQ(timer_env::slept_on, &base->wait_for_running_timer);

	/* Not running: no sleep at all. */
	timer_env::sleeps = 0;
	mod_timer(&tt.t, jiffies + 9);
	EXPECT_EQ(del_timer_sync(&tt.t), 1);
	EXPECT_EQ(timer_env::sleeps, 0);
}

TEST_F(TimerWheel, ExpiryPassWakesTheWaiters)
{
	run_softirq();
	EXPECT_GE(timer_env::swake_all_calls, 1);
}

TEST_F(TimerWheel, DelTimerSyncInHardInterruptWarnsUnlessIrqSafe)
{
	TestTimer plain, safe;
	init(plain);
	init(safe, TIMER_IRQSAFE);
	__preempt_count = HARDIRQ_OFFSET;
	del_timer_sync(&safe.t);
	EXPECT_TRUE(host_warnings().empty());
	del_timer_sync(&plain.t);
	EXPECT_EQ(host_warnings().size(), 1u);
	__preempt_count = 0;
}

TEST_F(TimerWheel, PreemptLeakIsReportedOnceAndRepaired)
{
	TestTimer a, b;
	init(a);
	init(b);
	a.action = b.action = [](TestTimer *) { __preempt_count = __preempt_count + 1; };
	mod_timer(&a.t, jiffies + 1);
	mod_timer(&b.t, jiffies + 2);
	for (int i = 0; i < 4; i++)
		tick();
	EXPECT_EQ(a.fires + b.fires, 2);
	EXPECT_EQ(__preempt_count, 0);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_NE(host_warnings()[0].find("preempt leak: 00000000 -> 00000001"), std::string::npos)
		<< host_warnings()[0];
}

TEST_F(TimerWheel, TickRaisesTheSoftirqOnlyWhenABaseIsDue)
{
	run_softirq(); /* both clocks now one past jiffies */
	timer_env::timer_softirq_raises = 0;
	run_local_timers();
	EXPECT_EQ(timer_env::timer_softirq_raises, 0);
	EXPECT_EQ(timer_env::hrtimer_runs, 1);

	jiffies = jiffies + 1;
	run_local_timers();
	EXPECT_EQ(timer_env::timer_softirq_raises, 1);

	/* Only the deferrable base behind. */
	base_of(0)->clk = jiffies + 1;
	run_local_timers();
	EXPECT_EQ(timer_env::timer_softirq_raises, 2);
}

TEST_F(TimerWheel, UpdateProcessTimesDoesTheTicksWork)
{
	update_process_times(0);
	EXPECT_EQ(timer_env::account_ticks, 1);
	EXPECT_EQ(timer_env::scheduler_ticks, 1);
	EXPECT_EQ(timer_env::hrtimer_runs, 1);
	EXPECT_EQ(timer_env::irq_work_ticks, 0) << "only from hard-interrupt context";
	__preempt_count = HARDIRQ_OFFSET;
	update_process_times(1);
	__preempt_count = 0;
	EXPECT_EQ(timer_env::irq_work_ticks, 1);
	run_softirq();
	EXPECT_EQ(timer_env::irq_work_soft_ticks, 1);
	EXPECT_EQ(timer_env::rcu_checks, (std::vector<int>{ 0, 1 })) << "RCU hears whose tick it was";
	EXPECT_EQ(timer_env::posix_cpu_timer_runs, 2);
}

TEST_F(TimerWheel, MigrationFollowsTheSwitchAndThePinnedBit)
{
	TestTimer plain, pinned, deferrable;
	init(plain);
	init(pinned, TIMER_PINNED);
	init(deferrable, TIMER_DEFERRABLE);
	timer_env::nohz_target = 3;

	mod_timer(&plain.t, jiffies + 10);
	EXPECT_EQ(plain.t.flags & TIMER_CPUMASK, 0u) << "migration is off until tickless mode";
	const unsigned int old_idx = bucket_of(plain);

	timers_update_migration(true);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		EXPECT_TRUE(base_of(cpu)->migration_enabled);
		EXPECT_TRUE(base_of(cpu, true)->nohz_active);
	}
	EXPECT_TRUE(hrtimer_bases.migration_enabled);
	EXPECT_TRUE(hrtimer_bases.nohz_active);

	mod_timer(&plain.t, jiffies + 20);
	mod_timer(&pinned.t, jiffies + 20);
	mod_timer(&deferrable.t, jiffies + 20);
	EXPECT_EQ(plain.t.flags & TIMER_CPUMASK, 3u);
	EXPECT_EQ(pinned.t.flags & TIMER_CPUMASK, 0u);
	EXPECT_EQ(deferrable.t.flags & (TIMER_CPUMASK | TIMER_DEFERRABLE), 3u | TIMER_DEFERRABLE);
	EXPECT_TRUE(bucket_pending(base_of(3), bucket_of(plain)));
	EXPECT_TRUE(bucket_pending(base_of(3, true), bucket_of(deferrable)));
	EXPECT_FALSE(bucket_pending(base_of(0), old_idx)) << "left its old bucket";

	/* They fire on the CPU that holds them. */
	timer_env::set_cpu(3);
	for (int i = 0; i < 25; i++)
		tick();
	EXPECT_EQ(plain.fired_on, 3);
	EXPECT_EQ(deferrable.fired_on, 3);
	EXPECT_EQ(pinned.fires, 0);

	/* Switching the sysctl off stops it. */
	sysctl_timer_migration = 0;
	timers_update_migration(false);
	EXPECT_FALSE(base_of(1)->migration_enabled);
	EXPECT_FALSE(hrtimer_bases.migration_enabled);
}

/*
 * A CPU running a task other than its idle task is busy whatever its run
 * queue would say: its timers stay, pinned or not; back in the idle task the
 * run queue decides again.
 */
TEST_F(TimerWheel, ARunningTaskKeepsTimersOnItsCpu)
{
	TestTimer plain, deferrable;
	init(plain);
	init(deferrable, TIMER_DEFERRABLE);
	timers_update_migration(true);
	timer_env::nohz_target = 2;

	const struct {
		struct task_struct *running;
		unsigned int cpu;
	} cases[] = { { &timer_env::busy_task, 0 }, { &timer_env::idle_task, 2 }, { &timer_env::busy_task, 0 } };
	unsigned long delay = 10;
	for (const auto &c : cases) {
		current_task = c.running;
		mod_timer(&plain.t, jiffies + delay);
		mod_timer(&deferrable.t, jiffies + delay);
		delay += 10;
		EXPECT_EQ(plain.t.flags & TIMER_CPUMASK, c.cpu) << "pid " << c.running->pid;
		EXPECT_EQ(deferrable.t.flags & (TIMER_CPUMASK | TIMER_DEFERRABLE), c.cpu | TIMER_DEFERRABLE);
		EXPECT_TRUE(bucket_pending(base_of(c.cpu), bucket_of(plain)));
	}
	current_task = &timer_env::idle_task;
}

TEST_F(TimerWheel, TicklessModeIsRecordedEvenWithMigrationOff)
{
	sysctl_timer_migration = 0;
	timers_update_migration(true);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		EXPECT_FALSE(base_of(cpu)->migration_enabled);
		EXPECT_TRUE(base_of(cpu)->nohz_active) << cpu;
	}
	/* Turning the sysctl on later enables migration. */
	sysctl_timer_migration = 1;
	timers_update_migration(false);
	EXPECT_TRUE(base_of(2, true)->migration_enabled);
}

TEST_F(TimerWheel, RunningTimerIsNotMovedWhenReArmed)
{
	timers_update_migration(true);
	timer_env::nohz_target = 1;
	TestTimer tt;
	init(tt);
	base_of(0)->running_timer = &tt.t;
	mod_timer(&tt.t, jiffies + 5);
	EXPECT_EQ(tt.t.flags & TIMER_CPUMASK, 0u);
	base_of(0)->running_timer = nullptr;
	mod_timer(&tt.t, jiffies + 500);
	EXPECT_EQ(tt.t.flags & TIMER_CPUMASK, 1u);
}

TEST_F(TimerWheel, AddTimerOnChoosesTheCpuAndKeepsTheFlags)
{
	TestTimer tt;
	init(tt, TIMER_DEFERRABLE | TIMER_PINNED);
	tt.t.expires = jiffies + 7;
	add_timer_on(&tt.t, 2);
	EXPECT_EQ(tt.t.flags & ~TIMER_ARRAYMASK, TIMER_DEFERRABLE | TIMER_PINNED | 2u);
	EXPECT_TRUE(bucket_pending(base_of(2, true), bucket_of(tt)));
	timer_env::set_cpu(2);
	for (int i = 0; i < 9; i++)
		tick();
	EXPECT_EQ(tt.fired_on, 2);
}

TEST_F(TimerWheel, IdleCpuIsWokenForAnEarlierTimer)
{
	timers_update_migration(true);
	timer_env::set_cpu(1);
	timer_env::nohz_target = 1;
	TestTimer far, near, later, deferrable;
	init(far);
	init(near);
	init(later);
	init(deferrable, TIMER_DEFERRABLE);
	mod_timer(&far.t, jiffies + 1000);
	u64 next = get_next_timer_interrupt(jiffies, 0);
	EXPECT_TRUE(base_of(1)->is_idle);
	EXPECT_EQ(next, (u64)(due_jiffy(jiffies + 1000, 2) - jiffies) * TICK);

	timer_env::set_cpu(0); /* armed from CPU 0, filed on idle CPU 1 */
	mod_timer(&later.t, jiffies + 1200);
	mod_timer(&deferrable.t, jiffies + 5);
	EXPECT_TRUE(timer_env::nohz_wakes.empty());
	mod_timer(&near.t, jiffies + 5);
	ASSERT_EQ(timer_env::nohz_wakes.size(), 1u);
	EXPECT_EQ(timer_env::nohz_wakes[0], 1);
	EXPECT_EQ(base_of(1)->next_expiry, jiffies + 5);
}

struct NextEventCase {
	const char *name;
	long timer_delta;  /* < 0: no timer */
	u64 hrtimer_event; /* absolute ns */
	u64 expect;        /* absolute ns */
	bool idle;
};

TEST_F(TimerWheel, NextTimerInterrupt)
{
	const u64 basem = 1000 * TICK;
	const NextEventCase cases[] = {
		{ "nothing pending", -1, NEVER, NEVER, true },
		{ "wheel timer", 10, NEVER, basem + 11 * TICK, true },
		{ "timer in the next tick", 0, NEVER, basem + TICK, false },
		{ "hrtimer earlier, rounded up", 10, basem + 3 * TICK + 5, basem + 4 * TICK, true },
		{ "hrtimer already due", 10, basem - 7, basem, true },
		{ "hrtimer later", 10, basem + 50 * TICK, basem + 11 * TICK, true },
	};
	for (const NextEventCase &c : cases) {
		timer_env::reset(BOOT);
		timer_env::next_hrtimer_event = c.hrtimer_event;
		TestTimer tt;
		init(tt);
		if (c.timer_delta >= 0)
			mod_timer(&tt.t, jiffies + (unsigned long)c.timer_delta);
		EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), c.expect) << c.name;
		EXPECT_EQ(base_of(0)->is_idle, c.idle) << c.name;
		EXPECT_EQ(base_of(0)->must_forward_clk, c.idle) << c.name;
		timer_clear_idle();
		EXPECT_FALSE(base_of(0)->is_idle);
	}
}

/*
 * The farthest bucket the last level can name comes due 2^30 - 1 jiffies
 * after a clock one past a whole level-8 step: the very distance of the
 * nothing-pending marker. A timer there is still a timer to wake for.
 */
TEST_F(TimerWheel, NextTimerInterruptSeesATimerAtTheMarkersDistance)
{
	const unsigned long j = (BOOT & ~0xffffffUL) + (1UL << 24) + 1;
	const u64 basem = 1000 * TICK;
	timer_env::reset(j);
	TestTimer tt;
	init(tt);
	mod_timer(&tt.t, j + WHEEL_TIMEOUT_CUTOFF - 1);
	ASSERT_EQ(next_pending_expiry(base_of(0)->pending_map, base_of(0)->clk), j + NEXT_TIMER_MAX_DELTA);
	EXPECT_EQ(get_next_timer_interrupt(j, basem), basem + (u64)NEXT_TIMER_MAX_DELTA * TICK);
	EXPECT_TRUE(base_of(0)->is_idle);
}

TEST_F(TimerWheel, NextTimerInterruptOfAnOfflineCpu)
{
	TestTimer tt;
	init(tt);
	mod_timer(&tt.t, jiffies + 3);
	__cpu_online_mask.bits[0] = 0xe;
	EXPECT_EQ(get_next_timer_interrupt(jiffies, 0), NEVER);
}

TEST_F(TimerWheel, DueTimerWhenGoingIdle)
{
	TestTimer tt;
	init(tt);
	mod_timer(&tt.t, jiffies + 2);
	jiffies = jiffies + 40;
	EXPECT_EQ(get_next_timer_interrupt(jiffies, 777), 777u);
	EXPECT_FALSE(base_of(0)->is_idle);
}

/*
 * After a long idle stretch the clock is caught up before a new timer is
 * filed, so a short time-out keeps its fine granularity.
 */
TEST_F(TimerWheel, IdleBaseIsForwardedBeforeArming)
{
	TestTimer far, shortt;
	init(far);
	init(shortt);
	mod_timer(&far.t, jiffies + 100000);
	get_next_timer_interrupt(jiffies, 0); /* goes idle */
	ASSERT_TRUE(base_of(0)->must_forward_clk);

	jiffies = jiffies + 5000; /* slept without a tick */
	mod_timer(&shortt.t, jiffies + 10);
	EXPECT_EQ(base_of(0)->clk, jiffies);
	EXPECT_EQ(bucket_of(shortt) / LVL_SIZE, 0u) << "filed against the present";
	const unsigned long want = jiffies + 11;
	while (shortt.fires == 0)
		tick();
	EXPECT_EQ(shortt.fired_at, want);
}

/*
 * A CPU back from a long tickless sleep runs its timer softirq; before the
 * expiry pass takes the base lock (the thread preempted there, or busy with
 * the soft irq_work items), another CPU arms a timer on that base. It must
 * still be filed against the present: a clock 5000 jiffies stale would file
 * a 10-jiffy timer at level 3 and run it up to 512 jiffies late.
 */
TEST_F(TimerWheel, ArmingFromAnotherCpuAsTheSoftirqStartsForwardsTheClock)
{
	static TestTimer far, shortt;
	far = TestTimer();
	shortt = TestTimer();
	init(far);
	init(shortt);
	mod_timer(&far.t, jiffies + 100000);
	get_next_timer_interrupt(jiffies, 0); /* goes idle */
	ASSERT_TRUE(base_of(0)->must_forward_clk);
	jiffies = jiffies + 5000; /* slept without a tick */
	timer_clear_idle();

	timer_env::on_irq_work_soft = [] {
		timer_env::on_irq_work_soft = nullptr;
		timer_env::set_cpu(1);
		shortt.t.expires = jiffies + 10;
		add_timer_on(&shortt.t, 0);
		timer_env::set_cpu(0);
	};
	run_softirq();
	ASSERT_TRUE(timer_pending(&shortt.t));
	EXPECT_EQ(bucket_of(shortt) / LVL_SIZE, 0u) << "filed against the present";
	const unsigned long want = jiffies + 11;
	while (shortt.fires == 0 && jiffies != want + 100)
		tick();
	EXPECT_EQ(shortt.fired_at, want);
}

TEST_F(TimerWheel, ForwardNeverPassesThePendingExpiry)
{
	TestTimer early, late;
	init(early);
	init(late);
	mod_timer(&early.t, jiffies + 100);
	get_next_timer_interrupt(jiffies, 0);
	const unsigned long next = base_of(0)->next_expiry;
	jiffies = jiffies + 5000;
	mod_timer(&late.t, jiffies + 10);
	EXPECT_EQ(base_of(0)->clk, next);
	run_softirq();
	EXPECT_EQ(early.fires, 1);
	EXPECT_EQ(early.fired_at, jiffies);
}

/*
 * A timer armed already expired on an idle CPU's wheel makes that base's
 * next expiry older than its clock; a later forward must not take the clock
 * back to it, or a near timer filed against the newer clock would find its
 * bucket a whole turn of level 0 early.
 */
TEST_F(TimerWheel, ForwardNeverTakesTheClockBack)
{
	timers_update_migration(true);
	TestTimer far, past, near, other;
	init(far);
	init(past);
	init(near);
	init(other);
	far.t.expires = jiffies + 1000;
	add_timer_on(&far.t, 1);
	timer_env::set_cpu(1);
	get_next_timer_interrupt(jiffies, 0); /* CPU 1 goes idle */
	ASSERT_TRUE(base_of(1)->is_idle);

	timer_env::set_cpu(0);
	jiffies = jiffies + 5;
	past.t.expires = jiffies - 4;
	add_timer_on(&past.t, 1);
	const unsigned long clk = base_of(1)->clk;
	EXPECT_EQ(clk, jiffies);
	near.t.expires = jiffies + 62;
	add_timer_on(&near.t, 1);
	ASSERT_EQ(bucket_of(near) / LVL_SIZE, 0u);

	jiffies = jiffies + 3;
	other.t.expires = jiffies + 500;
	add_timer_on(&other.t, 1);
	EXPECT_FALSE(time_before(base_of(1)->clk, clk)) << "the clock went back";

	timer_env::set_cpu(1);
	run_softirq();
	EXPECT_EQ(past.fires, 1);
	EXPECT_EQ(near.fires, 0) << "fired " << near.t.expires - jiffies << " jiffies early";
	while (near.fires == 0)
		tick();
	EXPECT_EQ(near.fired_at, due_jiffy(near.t.expires, 0));
}

TEST_F(TimerWheel, DeadCpuTimersMoveToTheSurvivor)
{
	ASSERT_EQ(timer_env::hotplug_prepare, timers_prepare_cpu);
	ASSERT_EQ(timer_env::hotplug_dead, timers_dead_cpu);
	timers_prepare_cpu(3);
	EXPECT_TRUE(base_of(3)->must_forward_clk);
	EXPECT_EQ(base_of(3)->next_expiry, jiffies + NEXT_TIMER_MAX_DELTA);

	std::vector<TestTimer> timers(20);
	for (int i = 0; i < 20; i++) {
		init(timers[i], (i % 2 ? TIMER_DEFERRABLE : 0) | (i % 3 ? TIMER_PINNED : 0));
		timers[i].t.expires = jiffies + 1 + (unsigned long)i * 37;
		add_timer_on(&timers[i].t, 3);
	}
	__cpu_online_mask.bits[0] = 0x7;
	timer_env::set_cpu(1);
	EXPECT_EQ(timers_dead_cpu(3), 0);
	for (int i = 0; i < 20; i++) {
		EXPECT_EQ(timers[i].t.flags & TIMER_CPUMASK, 1u);
		EXPECT_EQ(!!(timers[i].t.flags & TIMER_DEFERRABLE), i % 2 == 1);
		EXPECT_EQ(!!(timers[i].t.flags & TIMER_PINNED), i % 3 != 0);
	}
	for (unsigned int l = 0; l < LVL_DEPTH; l++)
		EXPECT_EQ(base_of(3)->pending_map[l] | base_of(3, true)->pending_map[l], 0u);
	for (int k = 0; k < 800; k++)
		tick();
	for (int i = 0; i < 20; i++) {
		EXPECT_EQ(timers[i].fires, 1) << i;
		EXPECT_EQ(timers[i].fired_on, 1) << i;
		EXPECT_TRUE(time_after(timers[i].fired_at, timers[i].t.expires)) << i;
	}
}

/*
 * The survivor that takes a dead CPU's timers may itself be back from a long
 * tickless sleep, its clock not yet caught up: the timers must be filed
 * against the present, or a 10-jiffy timer lands at level 3 and runs up to
 * 512 jiffies late.
 */
TEST_F(TimerWheel, DeadCpuTimersAreFiledAgainstTheSurvivorsPresent)
{
	TestTimer far, shortt;
	init(far);
	init(shortt);
	timer_env::set_cpu(1);
	mod_timer(&far.t, jiffies + 100000);
	get_next_timer_interrupt(jiffies, 0); /* CPU 1 goes idle */
	ASSERT_TRUE(base_of(1)->must_forward_clk);
	jiffies = jiffies + 5000; /* CPU 1 slept without a tick */

	timers_prepare_cpu(3);
	shortt.t.expires = jiffies + 10;
	add_timer_on(&shortt.t, 3);
	__cpu_online_mask.bits[0] = 0x7;
	EXPECT_EQ(timers_dead_cpu(3), 0);
	EXPECT_EQ(base_of(1)->clk, jiffies);
	EXPECT_EQ(bucket_of(shortt) / LVL_SIZE, 0u) << "filed against the present";
	const unsigned long want = jiffies + 11;
	while (shortt.fires == 0)
		tick();
	EXPECT_EQ(shortt.fired_at, want);
	EXPECT_EQ(shortt.fired_on, 1);
	del_timer(&far.t);
}

using TimerWheelDeath = TimerWheel;

TEST_F(TimerWheelDeath, CallerErrorsAreFatal)
{
	TestTimer tt;
	init(tt);
	tt.t.function = nullptr;
	EXPECT_DEATH(mod_timer(&tt.t, jiffies + 1), "");
	init(tt);
	mod_timer(&tt.t, jiffies + 1);
	EXPECT_DEATH(add_timer(&tt.t), "");
	EXPECT_DEATH(add_timer_on(&tt.t, 1), "");
	EXPECT_DEATH(timers_dead_cpu(2), "") << "CPU 2 is online";
}

struct RoundCase {
	const char *fn;
	unsigned long j;
	int cpu;
	unsigned long expect;
};

TEST(RoundJiffies, Table)
{
	timer_env::reset(1000);
	const RoundCase cases[] = {
		{ "round", 1261, 0, 1250 },      /* 11 past: down */
		{ "round", 1311, 0, 1250 },      /* 61 past: still down */
		{ "round", 1312, 0, 1500 },      /* 62 past: up */
		{ "round", 1250, 0, 1250 },
		{ "round", 1244, 2, 1244 },      /* CPU 2: six before a second */
		{ "round", 1260, 2, 1244 },
		{ "round", 1010, 0, 1010 },      /* rounds into the past: unchanged */
		{ "round", 1001, 0, 1001 },
		{ "up", 1250, 0, 1500 },         /* whole second: the next one */
		{ "up", 1251, 0, 1500 },
		{ "up", 1244, 2, 1494 },
		{ "up", 1010, 0, 1250 },
		{ "rel", 261, 0, 250 },
		{ "rel", 10, 0, 10 },
		{ "rel", 320, 1, 497 },          /* 1320 + 3 rounds up to 1500, minus skew and now */
		{ "up_rel", 0, 0, 250 },
		{ "up_rel", 5, 2, 244 },
	};
	for (const RoundCase &c : cases) {
		std::string fn = c.fn;
		unsigned long got = fn == "round" ? __round_jiffies(c.j, c.cpu)
			: fn == "up" ? __round_jiffies_up(c.j, c.cpu)
			: fn == "rel" ? __round_jiffies_relative(c.j, c.cpu)
				      : __round_jiffies_up_relative(c.j, c.cpu);
		EXPECT_EQ(got, c.expect) << c.fn << "(" << c.j << ", cpu " << c.cpu << ")";
	}
	/* The forms without a CPU use the current one. */
	timer_env::set_cpu(2);
	EXPECT_EQ(round_jiffies(1260), 1244u);
	EXPECT_EQ(round_jiffies_up(1244), 1494u);
	EXPECT_EQ(round_jiffies_relative(260), 244u);
	EXPECT_EQ(round_jiffies_up_relative(300), 494u);
	timer_env::set_cpu(0);
}

} // namespace
