/*
 * Wheel timers and timed sleeps on the running tick: expiry never before the
 * asked jiffy and within the level's granularity, the cancel races against a
 * callback that is running, and sleeps that last at least as long as asked.
 *
 * Lateness is checked loosely (a loaded host runs the virtual machine in
 * fits); earliness strictly.
 */
#include <varno/delay.h>
#include <varno/hrtimer.h>
#include <varno/irq_work.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <uapi/varno/sched.h>
#include "../../kernel/time/timer_wheel.h"
#include "ktest_jiffies.h"
#include "ktest_threads.h"

using namespace ktest_threads;

namespace {

constexpr u64 TICK_NS = 4000000;
/*
 * How late a wake-up may be before it counts as wrong. Generous: with
 * several emulated machines on a loaded host, the timer thread has been
 * seen to get the processor a third of a second late. The host tests check
 * the exact expiry jiffies; here a lost or misfiled timer is what must show.
 */
constexpr unsigned long SLACK_JIFFIES = 250; /* 1 s */
constexpr u64 SLACK_NS = 1000000000ULL;

/*
 * Sleeps and expiries are timed by the timekeeper, which jiffies follow.
 * The scheduler clock is no judge here: under emulation it is filtered by
 * the tick and lags behind while a stalled host holds the tick back.
 */
u64 now_ns(void)
{
	return ktime_get_ns();
}

bool tick_runs(void)
{
	unsigned long j = jiffies;
	u64 start = local_clock();

	while (local_clock() - start < 100000000ULL)
		if (jiffies != j)
			return true;
	return false;
}

/* Sleeps without relying on the code under test's own sleeps. */
void wait_jiffies(unsigned long n)
{
	unsigned long end = jiffies + n;

	while (time_before(jiffies, end))
		schedule();
}

/* Timers at spread expiries over levels 0 to 2. */
constexpr int SPREAD = 200;

struct SpreadTimer {
	struct timer_list t;
	unsigned long armed_j;
	u64 armed_ns; /* when the arming jiffy began */
	unsigned int level;
	volatile unsigned long fired_j;
	volatile u64 fired_ns;
	volatile int fires;
};

SpreadTimer spread[SPREAD];

void spread_cb(unsigned long data)
{
	auto *s = (SpreadTimer *)data;
	s->fired_j = jiffies;
	s->fired_ns = now_ns();
	s->fires = s->fires + 1;
}

unsigned long spread_delta(int i)
{
	if (i < 80)
		return (unsigned long)(i * 7) % 63;            /* level 0 */
	if (i < 160)
		return 63 + (unsigned long)(i * 13) % 440;     /* level 1 */
	return 504 + (unsigned long)(i * 29) % 250;            /* level 2 */
}

void spread_expiries_fire_within_granularity(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	for (int i = 0; i < SPREAD; i++) {
		SpreadTimer *s = &spread[i];
		setup_timer(&s->t, spread_cb, (unsigned long)s);
		s->fires = 0;
		/* Real time is counted from when the arming jiffy began (it may be stale). */
		ktest_jiffies::Stamp armed = ktest_jiffies::read_stamp();
		s->armed_j = armed.jiffies;
		s->armed_ns = armed.began_ns;
		unsigned long expires = s->armed_j + spread_delta(i);
		s->level = timer_wheel::calc_wheel_index(expires, s->armed_j) / timer_wheel::LVL_SIZE;
		mod_timer(&s->t, expires);
	}

	bool all = yield_until([] {
		for (int i = 0; i < SPREAD; i++)
			if (!spread[i].fires)
				return false;
		return true;
	}, 8000000000ULL);
	KTEST_EXPECT(t, all);

	int early = 0, late = 0, twice = 0;
	for (int i = 0; i < SPREAD; i++) {
		SpreadTimer *s = &spread[i];
		unsigned long expires = s->t.expires;
		if (s->fires != 1)
			twice += s->fires > 1;
		if (!s->fires)
			continue;
		/* Never in or before the expiry jiffy, nor before that much real time. */
		if (!time_after(s->fired_j, expires) ||
		    s->fired_ns - s->armed_ns + TICK_NS < (expires - s->armed_j) * TICK_NS) {
			early++;
			printk(KERN_ERR "timer %d: expires %lu (armed %lu), fired at %lu after %llu ns\n", i,
			       expires, s->armed_j, s->fired_j, (unsigned long long)(s->fired_ns - s->armed_ns));
		}
		if (s->fired_j - expires > timer_wheel::lvl_gran(s->level) + SLACK_JIFFIES) {
			late++;
			printk(KERN_ERR "timer %d: level %u, expires %lu, fired late at %lu\n", i, s->level,
			       expires, s->fired_j);
		}
		del_timer_sync(&s->t);
	}
	KTEST_EXPECT_EQ(t, early, 0);
	KTEST_EXPECT_EQ(t, late, 0);
	KTEST_EXPECT_EQ(t, twice, 0);
}

/*
 * A callback that runs for a while. From a hard interrupt taken inside it
 * the timer must read as running; a higher-priority task woken by it cancels
 * the timer with del_timer_sync(), which must not return before the callback
 * is over. (While softirq handlers hold their spinning local lock the task
 * only gets the processor after the callback; either way the result and the
 * timer's state afterwards must be right.)
 */
struct SyncCtx {
	struct timer_list timer;
	struct irq_work probe;
	struct task_struct *waiter;
	bool rearm;
	volatile int started, finished, probed;
	volatile int irq_try_result, result, finished_at_return, pending_after, done;
};

SyncCtx sync_ctx;

void sync_probe(struct irq_work *)
{
	sync_ctx.irq_try_result = try_to_del_timer_sync(&sync_ctx.timer);
	sync_ctx.probed = 1;
}

void sync_cb(unsigned long data)
{
	auto *c = (SyncCtx *)data;

	c->started = 1;
	wake_up_process(c->waiter);
	irq_work_queue(&c->probe);
	u64 start = local_clock();
	while (!READ_ONCE(c->probed) && local_clock() - start < 1000000000ULL)
		cpu_relax();
	mdelay(20);
	if (c->rearm)
		mod_timer(&c->timer, jiffies + 1000);
	c->finished = 1;
}

int sync_waiter(void *data)
{
	auto *c = (SyncCtx *)data;

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(c->started))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	c->result = del_timer_sync(&c->timer);
	c->finished_at_return = c->finished;
	c->pending_after = timer_pending(&c->timer);
	c->done = 1;
	return park_until_stopped();
}

constexpr bool REARM_CASES[] = { false, true };

void del_timer_sync_against_running_callback(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	for (bool rearm : REARM_CASES) {
		SyncCtx *c = &sync_ctx;
		irq_work_sync(&c->probe);
		*c = SyncCtx{};
		c->rearm = rearm;
		c->irq_try_result = 99;
		init_irq_work(&c->probe, sync_probe);
		c->probe.flags = IRQ_WORK_HARD;
		setup_timer(&c->timer, sync_cb, (unsigned long)c);
		c->waiter = kthread_create(sync_waiter, c, "tw_sync");
		KTEST_ASSERT(t, !IS_ERR(c->waiter));
		struct sched_param sp = { 10 };
		sched_setscheduler_nocheck(c->waiter, SCHED_FIFO, &sp);
		wake_up_process(c->waiter);

		mod_timer(&c->timer, jiffies + 2);
		KTEST_EXPECT(t, yield_until([] { return READ_ONCE(sync_ctx.done) != 0; }, 5000000000ULL));
		KTEST_EXPECT(t, c->probed);
		KTEST_EXPECT_EQ(t, c->irq_try_result, -1);
		KTEST_EXPECT_EQ(t, c->finished_at_return, 1);
		/* 1 only when the callback had armed the timer again. */
		KTEST_EXPECT_EQ(t, c->result, rearm ? 1 : 0);
		KTEST_EXPECT_EQ(t, c->pending_after, 0);
		kthread_stop(c->waiter);
		del_timer_sync(&c->timer);
	}
	irq_work_sync(&sync_ctx.probe);
}

/* Callbacks working on their own timer. */
struct SelfCtx {
	struct timer_list timer;
	int mode;
	volatile int fires;
	volatile int ret;
};

enum { REARM, DELETE, ARM_THEN_DELETE };

void self_cb(unsigned long data)
{
	auto *c = (SelfCtx *)data;

	c->fires = c->fires + 1;
	switch (c->mode) {
	case REARM:
		c->ret = mod_timer(&c->timer, jiffies + 1);
		break;
	case DELETE:
		c->ret = del_timer(&c->timer);
		break;
	case ARM_THEN_DELETE:
		mod_timer(&c->timer, jiffies + 1);
		c->ret = del_timer(&c->timer);
		break;
	}
}

void callback_operates_on_its_own_timer(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	struct {
		int mode;
		int ret;
		bool keeps_firing;
	} const cases[] = {
		{ REARM, 0, true },
		{ DELETE, 0, false },
		{ ARM_THEN_DELETE, 1, false },
	};
	for (const auto &cs : cases) {
		static SelfCtx c;
		c = SelfCtx{};
		c.mode = cs.mode;
		setup_timer(&c.timer, self_cb, (unsigned long)&c);
		mod_timer(&c.timer, jiffies + 1);
		if (cs.keeps_firing)
			KTEST_EXPECT(t, yield_until([] { return READ_ONCE(c.fires) >= 5; }));
		else
			wait_jiffies(20);
		int seen = c.fires;
		KTEST_EXPECT_EQ(t, c.ret, cs.ret);
		if (!cs.keeps_firing)
			KTEST_EXPECT_EQ(t, seen, 1);
		/* After del_timer_sync nothing fires any more, re-arming or not. */
		del_timer_sync(&c.timer);
		seen = c.fires;
		KTEST_EXPECT(t, !timer_pending(&c.timer));
		wait_jiffies(5);
		KTEST_EXPECT_EQ(t, c.fires, seen);
	}
}

void deferrable_and_pinned_timers_fire(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	static SpreadTimer d, p;
	setup_deferrable_timer(&d.t, spread_cb, (unsigned long)&d);
	setup_pinned_timer(&p.t, spread_cb, (unsigned long)&p);
	d.fires = 0;
	p.fires = 0;
	unsigned long expires = jiffies + 3;
	mod_timer(&d.t, expires);
	mod_timer(&p.t, expires);
	KTEST_EXPECT(t, yield_until([] { return d.fires && p.fires; }));
	KTEST_EXPECT(t, time_after(d.fired_j, expires));
	KTEST_EXPECT(t, time_after(p.fired_j, expires));
	KTEST_EXPECT(t, (p.t.flags & TIMER_PINNED) && (d.t.flags & TIMER_DEFERRABLE));
}

u64 elapsed_ns(u64 since)
{
	return now_ns() - since;
}

constexpr unsigned int MSLEEP_CASES[] = { 0, 1, 4, 10, 25 };

void msleep_lasts_at_least_as_asked(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	for (unsigned int ms : MSLEEP_CASES) {
		ktest_jiffies::Stamp j0 = ktest_jiffies::read_stamp();
		u64 start = now_ns();
		msleep(ms);
		u64 end = now_ns();
		u64 since_jiffy = end - j0.began_ns;
		/* Whole jiffies plus one: 1 ms sleeps at least one full tick. */
		u64 want = ((ms + 3) / 4) * TICK_NS;
		if (since_jiffy < want || since_jiffy < (u64)ms * 1000000 || end - start > want + 2 * TICK_NS + SLACK_NS)
			ktest_fail(t, __FILE__, __LINE__, "msleep(%u) took %llu ns (%llu ns since its first jiffy began)",
				   ms, (unsigned long long)(end - start), (unsigned long long)since_jiffy);
	}
}

constexpr long TIMEOUT_CASES[] = { 1, 2, 5, 12 };

void schedule_timeout_lasts_at_least_as_asked(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	for (long n : TIMEOUT_CASES) {
		ktest_jiffies::Stamp j0 = ktest_jiffies::read_stamp();
		u64 start = now_ns();
		long left = schedule_timeout_uninterruptible(n);
		u64 end = now_ns();
		u64 since_jiffy = end - j0.began_ns;
		KTEST_EXPECT_EQ(t, left, 0);
		/* Woken in the pass after the expiry jiffy, */
		KTEST_EXPECT(t, (long)(jiffies - j0.jiffies) > n);
		/* so no earlier than that jiffy began (half a tick for reading the clocks). */
		if (since_jiffy + TICK_NS / 2 < (u64)(n + 1) * TICK_NS || end - start > (u64)(n + 1) * TICK_NS + SLACK_NS)
			ktest_fail(t, __FILE__, __LINE__, "schedule_timeout(%ld) took %llu ns (%llu ns since its first jiffy began)",
				   n, (unsigned long long)(end - start), (unsigned long long)since_jiffy);
	}
}

/* A thread that wakes the test after a few jiffies. */
struct WakeCtx {
	struct task_struct *sleeper;
	unsigned long after;
};

int waker(void *data)
{
	auto *w = (WakeCtx *)data;
	wait_jiffies(w->after);
	wake_up_process(w->sleeper);
	return park_until_stopped();
}

/* The out-of-line sleep and the in-line form that takes the unbounded sleep itself: the same results. */
const struct {
	const char *name;
	long (*sleep)(long timeout);
} SLEEP_FORMS[] = {
	{ "schedule_timeout", schedule_timeout },
	{ "schedule_timeout_inline", [](long timeout) { return schedule_timeout_inline(timeout); } },
};

void schedule_timeout_woken_early_returns_the_rest(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	const long cases[] = { 1000, MAX_SCHEDULE_TIMEOUT };
	for (const auto &form : SLEEP_FORMS) {
		for (long timeout : cases) {
			static WakeCtx w;
			w.sleeper = current;
			w.after = 3;
			struct task_struct *k = kthread_run(waker, &w, "tw_waker");
			KTEST_ASSERT(t, !IS_ERR(k));
			set_current_state(TASK_UNINTERRUPTIBLE);
			long left = form.sleep(timeout);
			if (timeout == MAX_SCHEDULE_TIMEOUT ? left != MAX_SCHEDULE_TIMEOUT
							    : !(left > timeout / 2 && left < timeout))
				ktest_fail(t, __FILE__, __LINE__, "%s(%ld) woken after 3 jiffies returned %ld", form.name,
					   timeout, left);
			KTEST_EXPECT_EQ(t, READ_ONCE(current->state), TASK_RUNNING);
			kthread_stop(k);
		}
	}
}

void schedule_timeout_rejects_negative(struct ktest *t)
{
	for (const auto &form : SLEEP_FORMS) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		KTEST_EXPECT_EQ(t, form.sleep(-1), 0);
		KTEST_EXPECT_EQ(t, READ_ONCE(current->state), TASK_RUNNING);
	}
}

void usleep_range_lasts_at_least_min(struct ktest *t)
{
	if (!tick_runs())
		KTEST_SKIP(t, "jiffies does not advance");

	struct {
		unsigned long min, max;
	} const cases[] = { { 50, 100 }, { 1000, 1200 }, { 5000, 6000 }, { 20000, 20000 } };
	for (const auto &c : cases) {
		u64 start = now_ns();
		usleep_range(c.min, c.max);
		u64 ns = elapsed_ns(start);
		if (ns < c.min * 1000 || ns > c.max * 1000 + SLACK_NS)
			ktest_fail(t, __FILE__, __LINE__, "usleep_range(%lu, %lu) took %llu ns", c.min,
				   c.max, (unsigned long long)ns);
	}
}

KTEST_SUITE(timer_wheel,
	    KTEST_CASE(spread_expiries_fire_within_granularity),
	    KTEST_CASE(del_timer_sync_against_running_callback),
	    KTEST_CASE(callback_operates_on_its_own_timer),
	    KTEST_CASE(deferrable_and_pinned_timers_fire),
	    KTEST_CASE(msleep_lasts_at_least_as_asked),
	    KTEST_CASE(schedule_timeout_lasts_at_least_as_asked),
	    KTEST_CASE(schedule_timeout_woken_early_returns_the_rest),
	    KTEST_CASE(schedule_timeout_rejects_negative),
	    KTEST_CASE(usleep_range_lasts_at_least_min));

void noop_cb(unsigned long) {}

/* Arming a timer and cancelling it again: the cost every time-out pays. */
void bench_timer_add_del(const struct kbench *b)
{
	constexpr int ROUNDS = 100000;
	struct timer_list timer;

	setup_timer(&timer, noop_cb, 0);
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++) {
		mod_timer(&timer, jiffies + 100 + (unsigned long)(i & 1023));
		del_timer(&timer);
	}
	kbench_report(b, "ns", (kbench_clock_ns() - start) / ROUNDS);
}

KBENCH(timer_add_del, bench_timer_add_del);

} // namespace
