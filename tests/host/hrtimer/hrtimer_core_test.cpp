/*
 * kernel/time/hrtimer.cpp on one host CPU with a fake clock and one-shot
 * device: the tick-driven low-resolution mode, the switch to high
 * resolution, device programming on arm and cancel, the interrupt with its
 * hard/soft split and hang handling, callbacks that cancel or re-arm their
 * own timer, and clock changes.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/printk_host.h"
#include "hrtimer_env.h"
#include <varno/hrtimer.h>

namespace {

constexpr ktime_t MS = 1000000;

/* A timer that records its runs and can re-arm itself. */
struct Probe {
	struct hrtimer t;
	int runs = 0;
	std::vector<ktime_t> run_at;
	bool was_running_hard = false;
	bool was_running_soft = false;
	int try_cancel_in_cb = 99;
	bool active_in_cb = false;
	int restarts = 0;		/* re-arm by forward this many times */
	ktime_t period = 0;
	ktime_t advance_clock = 0;	/* simulate a slow callback */
	bool rearm_in_past = false;

	Probe(bool irqsafe, clockid_t clock = CLOCK_MONOTONIC, enum hrtimer_mode mode = HRTIMER_MODE_ABS)
	{
		hrtimer_init(&t, clock, mode);
		t.function = fn;
		t.irqsafe = irqsafe;
	}

	static enum hrtimer_restart fn(struct hrtimer *timer)
	{
		Probe *p = reinterpret_cast<Probe *>(reinterpret_cast<char *>(timer) - offsetof(Probe, t));
		struct hrtimer_cpu_base *cb = timer->base->cpu_base;
		p->runs++;
		p->run_at.push_back(hr_env_now);
		p->was_running_hard = cb->running == timer;
		p->was_running_soft = cb->running_soft == timer;
		p->try_cancel_in_cb = hrtimer_try_to_cancel(timer);
		p->active_in_cb = hrtimer_active(timer);
		if (p->rearm_in_past) {
			hrtimer_set_expires(timer, hr_env_now + 1);
			hr_env_now += p->advance_clock;
			return HRTIMER_RESTART;
		}
		hr_env_now += p->advance_clock;
		if (p->restarts > 0) {
			p->restarts--;
			hrtimer_forward(timer, hr_env_now, p->period);
			return HRTIMER_RESTART;
		}
		return HRTIMER_NORESTART;
	}
};

struct hrtimer_cpu_base *cpu_base() { return &hrtimer_bases; }

class Hrtimer : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_log_reset();
		hr_env_reset();
		hr_env_init_cpu();
		hrtimer_hres_enabled = true;
	}
	void TearDown() override { hrtimer_hres_enabled = true; }

	void tick() { hrtimer_run_queues(); }

	void switch_to_highres()
	{
		hr_env_oneshot_change = 1;
		tick();
		ASSERT_TRUE(cpu_base()->hres_active);
		hr_env_oneshot_change = 0;
		hr_env_nr_programs = 0;
	}

	void interrupt() { hrtimer_interrupt(hr_env_device); }

	std::vector<hr_program> programs() const
	{
		return std::vector<hr_program>(hr_env_programs, hr_env_programs + hr_env_nr_programs);
	}
};

/* ---- Low resolution: the tick runs the queues ---- */

TEST_F(Hrtimer, TickRunsDueTimersAndParksSoftOnes)
{
	ktime_t t0 = hr_env_now;
	Probe hard(true), soft(false), later(true);
	hrtimer_start(&hard.t, t0 + MS, HRTIMER_MODE_ABS);
	hrtimer_start(&soft.t, t0 + MS, HRTIMER_MODE_ABS);
	hrtimer_start(&later.t, t0 + 10 * MS, HRTIMER_MODE_ABS);

	tick();
	EXPECT_EQ(hr_env_last_allow_nohz, 0);
	EXPECT_EQ(hard.runs + soft.runs + later.runs, 0);

	hr_env_now = t0 + 2 * MS;
	tick();
	EXPECT_EQ(hard.runs, 1);
	EXPECT_TRUE(hard.was_running_hard);
	/* Due but not irq-safe: parked, still active, softirq raised. */
	EXPECT_EQ(soft.runs, 0);
	EXPECT_TRUE(hrtimer_active(&soft.t));
	EXPECT_FALSE(list_empty(&soft.t.cb_entry));
	EXPECT_EQ(hr_env_softirq_raised, 1);
	EXPECT_EQ(later.runs, 0);

	hr_env_run_softirq();
	EXPECT_EQ(soft.runs, 1);
	EXPECT_TRUE(soft.was_running_soft);
	EXPECT_FALSE(hrtimer_active(&soft.t));
	EXPECT_TRUE(list_empty(&soft.t.cb_entry));
	/* Cancellers waiting for a soft callback are woken. */
	EXPECT_GE(hr_env_wakeups, 1);
	/* No device programming in low resolution. */
	EXPECT_EQ(hr_env_nr_programs, 0);
	hrtimer_cancel(&later.t);
}

TEST_F(Hrtimer, SoftExpiryOpensTheRange)
{
	ktime_t t0 = hr_env_now;
	Probe ranged(true), exact(true);
	/* Runs from 1 ms, must by 6 ms; sorted after the 3 ms one. */
	hrtimer_start_range_ns(&ranged.t, t0 + MS, 5 * MS, HRTIMER_MODE_ABS);
	hrtimer_start(&exact.t, t0 + 3 * MS, HRTIMER_MODE_ABS);

	/* The earliest hard expiry is not open yet: the pass stops there. */
	hr_env_now = t0 + 2 * MS;
	tick();
	EXPECT_EQ(ranged.runs + exact.runs, 0);

	hr_env_now = t0 + 3 * MS;
	tick();
	EXPECT_EQ(exact.runs, 1);
	EXPECT_EQ(ranged.runs, 1);
}

TEST_F(Hrtimer, RelativeArmingAddsTheClock)
{
	Probe p(true, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	ktime_t t0 = hr_env_now;
	hrtimer_start_range_ns(&p.t, 3 * MS, 1000, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_softexpires(&p.t), t0 + 3 * MS);
	EXPECT_EQ(hrtimer_get_expires(&p.t), t0 + 3 * MS + 1000);
	EXPECT_EQ(hrtimer_get_remaining(&p.t), 3 * MS + 1000);
	/* Saturates rather than wraps. */
	hrtimer_start(&p.t, KTIME_MAX - 5, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_expires(&p.t), KTIME_MAX);
	/* Low resolution: the tickless code is told the next expiry. */
	Probe q(true);
	hrtimer_start(&q.t, t0 + 7 * MS, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_next_event(), (u64)(t0 + 7 * MS));
	hrtimer_cancel(&p.t);
	hrtimer_cancel(&q.t);
	EXPECT_EQ(hrtimer_get_next_event(), (u64)KTIME_MAX);
}

/*
 * The expiry pair an arming leaves: the soft expiry is the time asked for,
 * the hard one that plus the range, saturated; a time before zero has no
 * hard expiry to wait for (KTIME_MAX), with a range or without.
 */
TEST_F(Hrtimer, ArmingSetsTheExpiryPair)
{
	const struct {
		ktime_t tim;
		u64 range;
		ktime_t soft, hard;
	} cases[] = {
		{ 5 * MS, 0, 5 * MS, 5 * MS },
		{ 5 * MS, 1000, 5 * MS, 5 * MS + 1000 },
		{ 0, 0, 0, 0 },
		{ -1, 0, -1, KTIME_MAX },
		{ -1, 10, -1, KTIME_MAX },
		{ KTIME_MAX - 5, 0, KTIME_MAX - 5, KTIME_MAX - 5 },
		{ KTIME_MAX - 5, 10, KTIME_MAX - 5, KTIME_MAX },
	};
	for (const auto &c : cases) {
		Probe p(true);
		hrtimer_start_range_ns(&p.t, c.tim, c.range, HRTIMER_MODE_ABS);
		EXPECT_EQ(hrtimer_get_softexpires(&p.t), c.soft) << c.tim << " + " << c.range;
		EXPECT_EQ(hrtimer_get_expires(&p.t), c.hard) << c.tim << " + " << c.range;
		hrtimer_cancel(&p.t);
	}
}

/* ---- The switch to high resolution ---- */

TEST_F(Hrtimer, SwitchToHighResolution)
{
	Probe p(true);
	ktime_t due = hr_env_now + 5 * MS;
	hrtimer_start(&p.t, due, HRTIMER_MODE_ABS);
	hr_env_oneshot_change = 1;
	tick();

	EXPECT_TRUE(cpu_base()->hres_active);
	EXPECT_EQ(hrtimer_resolution, 1u);
	EXPECT_TRUE(hr_env_oneshot_handler == hrtimer_interrupt);
	EXPECT_EQ(hr_env_sched_timer_setups, 1);
	/* The device learns the pending timer at once. */
	ASSERT_EQ(hr_env_nr_programs, 1);
	EXPECT_EQ(hr_env_programs[0].expires, due);
	EXPECT_EQ(cpu_base()->expires_next, due);
	/* From now on the tick leaves the queues alone. */
	hr_env_now = due + MS;
	tick();
	EXPECT_EQ(p.runs, 0);
	EXPECT_EQ(hrtimer_get_next_event(), (u64)KTIME_MAX);
	interrupt();
	EXPECT_EQ(p.runs, 1);
}

TEST_F(Hrtimer, FailedSwitchStaysLowResolution)
{
	hr_env_oneshot_change = 1;
	hr_env_switch_result = -EINVAL;
	tick();
	EXPECT_FALSE(cpu_base()->hres_active);
	EXPECT_EQ(hrtimer_resolution, HRTIMER_LOW_RES_NSEC);
	EXPECT_EQ(hr_env_sched_timer_setups, 0);
	auto texts = host_log_texts();
	ASSERT_FALSE(texts.empty());
	EXPECT_EQ(texts.back(), "Could not switch to high resolution mode on CPU 0");
}

TEST_F(Hrtimer, HighResDisabledAsksOnlyForTickless)
{
	hrtimer_hres_enabled = false;
	tick();
	EXPECT_EQ(hr_env_last_allow_nohz, 1);
	EXPECT_FALSE(cpu_base()->hres_active);
}

/* ---- High resolution: the device follows the earliest timer ---- */

TEST_F(Hrtimer, DeviceFollowsEarliestTimer)
{
	switch_to_highres();
	ktime_t t0 = hr_env_now;
	Probe a(true), b(true), c(false);

	hrtimer_start(&a.t, t0 + 5 * MS, HRTIMER_MODE_ABS);
	hrtimer_start(&b.t, t0 + 8 * MS, HRTIMER_MODE_ABS);
	hrtimer_start(&c.t, t0 + 2 * MS, HRTIMER_MODE_ABS);
	auto p = programs();
	ASSERT_EQ(p.size(), 2u);
	EXPECT_EQ(p[0].expires, t0 + 5 * MS);
	EXPECT_EQ(p[1].expires, t0 + 2 * MS);
	EXPECT_EQ(p[1].force, 1);

	/* Cancelling the programmed timer moves the device to the next one. */
	EXPECT_EQ(hrtimer_try_to_cancel(&c.t), 1);
	ASSERT_EQ(hr_env_nr_programs, 3);
	EXPECT_EQ(hr_env_programs[2].expires, t0 + 5 * MS);
	/* Cancelling another one leaves the device alone. */
	EXPECT_EQ(hrtimer_try_to_cancel(&b.t), 1);
	EXPECT_EQ(hr_env_nr_programs, 3);
	/* Re-arming the programmed timer later reprograms for it. */
	hrtimer_start(&a.t, t0 + 9 * MS, HRTIMER_MODE_ABS);
	EXPECT_EQ(cpu_base()->expires_next, t0 + 9 * MS);
	EXPECT_EQ(hrtimer_try_to_cancel(&a.t), 1);
	EXPECT_EQ(cpu_base()->expires_next, KTIME_MAX);
	EXPECT_EQ(hrtimer_try_to_cancel(&a.t), 0);
}

TEST_F(Hrtimer, InterruptRunsHardTimersAndParksSoftOnes)
{
	switch_to_highres();
	ktime_t t0 = hr_env_now;
	Probe hard(true), soft(false), later(true);
	hrtimer_start(&hard.t, t0 + MS, HRTIMER_MODE_ABS);
	hrtimer_start(&soft.t, t0 + MS, HRTIMER_MODE_ABS);
	hrtimer_start(&later.t, t0 + 7 * MS, HRTIMER_MODE_ABS);

	hr_env_set_device_next_event(t0 + MS);
	hr_env_now = t0 + MS;
	hr_env_nr_programs = 0;
	unsigned int events = cpu_base()->nr_events;
	interrupt();

	EXPECT_EQ(hard.runs, 1);
	EXPECT_EQ(hard.run_at[0], t0 + MS);
	EXPECT_EQ(soft.runs, 0);
	EXPECT_TRUE(hrtimer_active(&soft.t));
	EXPECT_EQ(hr_env_softirq_raised, 1);
	EXPECT_EQ(cpu_base()->nr_events, events + 1);
	EXPECT_EQ(hr_env_device_next_event(), KTIME_MAX);
	/* Parked timers do not keep the device: the next event is the later timer. */
	ASSERT_EQ(hr_env_nr_programs, 1);
	EXPECT_EQ(hr_env_programs[0].expires, t0 + 7 * MS);
	EXPECT_EQ(hr_env_programs[0].force, 0);
	EXPECT_FALSE(cpu_base()->hang_detected);

	/* Cancelling the parked timer takes it off the softirq's list. */
	EXPECT_EQ(hrtimer_try_to_cancel(&soft.t), 1);
	hr_env_run_softirq();
	EXPECT_EQ(soft.runs, 0);
	hrtimer_cancel(&later.t);
}

TEST_F(Hrtimer, CallbacksSeeThemselvesRunning)
{
	switch_to_highres();
	for (bool irqsafe : { true, false }) {
		SCOPED_TRACE(irqsafe ? "hard" : "soft");
		Probe p(irqsafe);
		hrtimer_start(&p.t, hr_env_now + MS, HRTIMER_MODE_ABS);
		hr_env_now += MS;
		interrupt();
		hr_env_run_softirq();
		ASSERT_EQ(p.runs, 1);
		EXPECT_EQ(p.try_cancel_in_cb, -1);
		EXPECT_TRUE(p.active_in_cb);
		EXPECT_FALSE(hrtimer_active(&p.t));
		EXPECT_EQ(hrtimer_cancel(&p.t), 0);
	}
}

TEST_F(Hrtimer, RestartFromCallbackWithForward)
{
	switch_to_highres();
	for (bool irqsafe : { true, false }) {
		SCOPED_TRACE(irqsafe ? "hard" : "soft");
		ktime_t t0 = hr_env_now;
		Probe p(irqsafe);
		p.restarts = 2;
		p.period = 2 * MS;
		hrtimer_start(&p.t, t0 + MS, HRTIMER_MODE_ABS);
		for (int i = 0; i < 4; i++) {
			hr_env_now = t0 + MS + 2 * MS * i + 100;
			interrupt();
			hr_env_run_softirq();
		}
		ASSERT_EQ(p.runs, 3);
		EXPECT_EQ(p.run_at[1], t0 + 3 * MS + 100);
		EXPECT_EQ(p.run_at[2], t0 + 5 * MS + 100);
		EXPECT_FALSE(hrtimer_active(&p.t));
		if (!irqsafe) {
			/* A soft timer re-queued by its callback programs the device. */
			auto progs = programs();
			EXPECT_TRUE(std::any_of(progs.begin(), progs.end(),
						[&](const hr_program &pr) { return pr.expires == t0 + 3 * MS; }));
		}
	}
}

/* ---- A hung interrupt ---- */

TEST_F(Hrtimer, HungInterruptBacksOff)
{
	switch_to_highres();
	ktime_t t0 = hr_env_now;
	/* Every run takes 40 ms and leaves the timer due again. */
	Probe storm(true);
	storm.rearm_in_past = true;
	storm.advance_clock = 40 * MS;
	hrtimer_start(&storm.t, t0, HRTIMER_MODE_ABS);
	hr_env_nr_programs = 0;
	struct hrtimer_cpu_base *cb = cpu_base();
	unsigned int retries = cb->nr_retries, hangs = cb->nr_hangs;
	interrupt();

	EXPECT_EQ(storm.runs, 3);
	EXPECT_EQ(cb->nr_retries, retries + 3);
	EXPECT_EQ(cb->nr_hangs, hangs + 1);
	EXPECT_TRUE(cb->hang_detected);
	EXPECT_EQ(cb->max_hang_time, (unsigned int)(120 * MS));
	ASSERT_GE(hr_env_nr_programs, 1);
	/* Backed off by what the interrupt took, capped at 100 ms, and forced. */
	EXPECT_EQ(hr_env_programs[hr_env_nr_programs - 1].expires, hr_env_now + 100 * MS);
	EXPECT_EQ(hr_env_programs[hr_env_nr_programs - 1].force, 1);
	auto texts = host_log_texts();
	ASSERT_FALSE(texts.empty());
	EXPECT_EQ(texts.back(), "hrtimer: interrupt took 120000000 ns");

	/* While hung, a new earlier timer waits for the backed-off interrupt. */
	hrtimer_cancel(&storm.t);
	int before = hr_env_nr_programs;
	Probe soon(true);
	hrtimer_start(&soon.t, hr_env_now + MS, HRTIMER_MODE_ABS);
	EXPECT_EQ(hr_env_nr_programs, before);

	/* The next interrupt that can program the device ends the hang. */
	hr_env_now += 2 * MS;
	interrupt();
	EXPECT_EQ(soon.runs, 1);
	EXPECT_FALSE(cb->hang_detected);
	EXPECT_EQ(cb->nr_hangs, hangs + 1);
}

TEST_F(Hrtimer, ShortHangBacksOffByItsLength)
{
	switch_to_highres();
	Probe storm(true);
	storm.rearm_in_past = true;
	storm.advance_clock = 10 * MS;
	hrtimer_start(&storm.t, hr_env_now, HRTIMER_MODE_ABS);
	unsigned int hangs = cpu_base()->nr_hangs;
	interrupt();
	EXPECT_EQ(cpu_base()->nr_hangs, hangs + 1);
	EXPECT_EQ(hr_env_programs[hr_env_nr_programs - 1].expires, hr_env_now + 30 * MS);
	hrtimer_cancel(&storm.t);
}

/* ---- Clock changes ---- */

TEST_F(Hrtimer, ClockWasSetMovesRealtimeTimers)
{
	hr_env_offs[0] = 5000 * MS;
	hr_env_cws_seq++;
	switch_to_highres();
	ktime_t t0 = hr_env_now;

	Probe wall(true, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	Probe rel(true, CLOCK_REALTIME, HRTIMER_MODE_REL);
	EXPECT_EQ(wall.t.base->index, HRTIMER_BASE_REALTIME);
	EXPECT_EQ(rel.t.base->index, HRTIMER_BASE_MONOTONIC);
	hrtimer_start(&wall.t, t0 + 5000 * MS + 10 * MS, HRTIMER_MODE_ABS);
	EXPECT_EQ(cpu_base()->expires_next, t0 + 10 * MS);

	/* The wall clock is set back a second: the timer is a second further off. */
	hr_env_offs[0] = 4000 * MS;
	hr_env_cws_seq++;
	hr_env_nr_programs = 0;
	clock_was_set();
	ASSERT_EQ(hr_env_nr_programs, 1);
	EXPECT_EQ(hr_env_programs[0].expires, t0 + 1010 * MS);

	/* Set forward past it: due at once. */
	hr_env_offs[0] = 6000 * MS;
	hr_env_cws_seq++;
	clock_was_set_delayed();
	hr_env_now += 1;
	interrupt();
	EXPECT_EQ(wall.runs, 1);
}

TEST_F(Hrtimer, ForwardingAQueuedTimerIsRefused)
{
	Probe p(true);
	hrtimer_start(&p.t, hr_env_now + MS, HRTIMER_MODE_ABS);
	size_t warnings = host_warnings().size();
	EXPECT_EQ(hrtimer_forward(&p.t, hr_env_now + 10 * MS, MS), 0u);
	EXPECT_EQ(host_warnings().size(), warnings + 1);
	EXPECT_EQ(hrtimer_get_expires(&p.t), hr_env_now + MS);
	/* Before the expiry nothing happens, queued or not, and nothing warns. */
	EXPECT_EQ(hrtimer_forward(&p.t, hr_env_now, MS), 0u);
	EXPECT_EQ(host_warnings().size(), warnings + 1);
	hrtimer_cancel(&p.t);
	/* The low-resolution tick is the finest forwarding step. */
	EXPECT_EQ(hrtimer_forward(&p.t, hr_env_now + 10 * MS, 1000), 3u);
	EXPECT_EQ(hrtimer_get_expires(&p.t), hr_env_now + MS + 12 * MS);
}

} // namespace
