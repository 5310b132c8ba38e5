/*
 * High-resolution timers on the machine: they fire no earlier than asked
 * and not much later, irq-safe callbacks in the hard interrupt and the
 * others in the softirq, cancelling and re-arming from and around running
 * callbacks, the sleeps built on them, and the mode "highres=" selects.
 *
 * Under emulation the host may stall us at any time: "not early" is checked
 * exactly, "not late" only against a generous bound.
 */
#include <varno/hrtimer.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/timekeeping.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/sort.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include "ktest_threads.h"

namespace {

using ktest_threads::yield_until;

/*
 * Lateness: the median of a series must stay under 50 ms, and no timer may
 * be a second late (a lost or misfiled timer). Single timers between those
 * bounds are a host that held the emulated processor back.
 */
constexpr ktime_t LATE_LIMIT = 50 * NSEC_PER_MSEC;
constexpr ktime_t STALL_LIMIT = NSEC_PER_SEC;
constexpr int MAX_FIRES = 8;

/* A timer that records each of its runs. */
struct probe {
	struct hrtimer timer;
	volatile int fired;
	ktime_t fired_at[MAX_FIRES];
	ktime_t soft_at[MAX_FIRES];
	bool in_hardirq;
	bool irqs_off;
	int try_cancel_in_cb;
	bool active_in_cb;
	int restarts_left;
	ktime_t interval;
};

enum hrtimer_restart probe_fn(struct hrtimer *t)
{
	struct probe *p = container_of(t, struct probe, timer);
	ktime_t now = ktime_get();
	int n = p->fired;

	if (n < MAX_FIRES) {
		p->fired_at[n] = now;
		p->soft_at[n] = hrtimer_get_softexpires(t);
	}
	p->in_hardirq = in_irq();
	p->irqs_off = irqs_disabled();
	p->try_cancel_in_cb = hrtimer_try_to_cancel(t);
	p->active_in_cb = hrtimer_active(t);
	WRITE_ONCE(p->fired, n + 1);
	if (p->restarts_left > 0) {
		p->restarts_left--;
		hrtimer_forward_now(t, p->interval);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

void probe_init(struct probe *p, bool irqsafe)
{
	memset(p, 0, sizeof(*p));
	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p->timer.function = probe_fn;
	p->timer.irqsafe = irqsafe ? 1 : 0;
}

bool wait_fired(struct probe *p, int n)
{
	return yield_until([p, n] { return READ_ONCE(p->fired) >= n; });
}

/* Ends the case if the timer is still pending: its memory is on our stack. */
void drain(struct probe *p)
{
	hrtimer_cancel(&p->timer);
}

int cmp_ktime(const void *a, const void *b)
{
	ktime_t x = *static_cast<const ktime_t *>(a), y = *static_cast<const ktime_t *>(b);
	return x < y ? -1 : (x > y ? 1 : 0);
}

/* ---- Expiry ---- */

void check_fires_on_time(struct ktest *t, bool irqsafe)
{
	constexpr int ROUNDS = 40;
	ktime_t late[ROUNDS];
	struct probe p;

	for (int i = 0; i < ROUNDS; i++) {
		probe_init(&p, irqsafe);
		ktime_t delay = 100 * NSEC_PER_USEC + i * 37 * NSEC_PER_USEC;
		hrtimer_start(&p.timer, delay, HRTIMER_MODE_REL);
		if (!wait_fired(&p, 1)) {
			drain(&p);
			KTEST_ASSERT(t, !"timer fired within the wait");
		}
		KTEST_EXPECT(t, p.fired_at[0] >= p.soft_at[0]);
		late[i] = p.fired_at[0] - p.soft_at[0];
		KTEST_EXPECT(t, late[i] <= STALL_LIMIT);
		if (irqsafe) {
			KTEST_EXPECT(t, p.in_hardirq);
			KTEST_EXPECT(t, p.irqs_off);
		} else {
			KTEST_EXPECT(t, !p.in_hardirq);
			KTEST_EXPECT(t, !p.irqs_off);
		}
		yield_until([&p] { return !hrtimer_active(&p.timer); });
	}
	sort(late, ROUNDS, sizeof(late[0]), cmp_ktime, nullptr);
	pr_info("hrtimer: %s timers late by median %lld ns, max %lld ns (resolution %u ns)\n",
		irqsafe ? "irq-safe" : "soft", (long long)late[ROUNDS / 2],
		(long long)late[ROUNDS - 1], hrtimer_resolution);
	KTEST_EXPECT(t, late[ROUNDS / 2] <= LATE_LIMIT);
}

void hard_timers_fire_on_time(struct ktest *t) { check_fires_on_time(t, true); }
void soft_timers_fire_on_time(struct ktest *t) { check_fires_on_time(t, false); }

/* An absolute expiry range: runs somewhere from its soft to (loosely) its hard end. */
void range_timer_fires_within_range(struct ktest *t)
{
	struct probe p;
	probe_init(&p, true);
	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	p.timer.function = probe_fn;
	p.timer.irqsafe = 1;
	ktime_t soft = ktime_get() + 2 * NSEC_PER_MSEC;
	hrtimer_start_range_ns(&p.timer, soft, 3 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
	KTEST_EXPECT_EQ(t, hrtimer_get_softexpires(&p.timer), soft);
	KTEST_EXPECT_EQ(t, hrtimer_get_expires(&p.timer), soft + 3 * NSEC_PER_MSEC);
	KTEST_ASSERT(t, wait_fired(&p, 1));
	KTEST_EXPECT(t, p.fired_at[0] >= soft);
	KTEST_EXPECT(t, p.fired_at[0] - soft <= STALL_LIMIT);
	drain(&p);
}

/* ---- Cancel and re-arm around running callbacks ---- */

void check_cancel_from_own_callback(struct ktest *t, bool irqsafe)
{
	struct probe p;
	probe_init(&p, irqsafe);
	/* Pinned here with interrupts off, so a stalled host cannot let it run before the check. */
	unsigned long flags;
	local_irq_save(flags);
	hrtimer_start(&p.timer, 200 * NSEC_PER_USEC, HRTIMER_MODE_REL_PINNED);
	bool active = hrtimer_active(&p.timer);
	local_irq_restore(flags);
	KTEST_EXPECT(t, active);
	KTEST_ASSERT(t, wait_fired(&p, 1));
	/* From its own callback: still active, and "running" rather than cancelled. */
	KTEST_EXPECT_EQ(t, p.try_cancel_in_cb, -1);
	KTEST_EXPECT(t, p.active_in_cb);
	KTEST_EXPECT(t, yield_until([&p] { return !hrtimer_active(&p.timer); }));
	KTEST_EXPECT_EQ(t, hrtimer_cancel(&p.timer), 0);
	KTEST_EXPECT_EQ(t, p.fired, 1);
}

void hard_cancel_from_own_callback(struct ktest *t) { check_cancel_from_own_callback(t, true); }
void soft_cancel_from_own_callback(struct ktest *t) { check_cancel_from_own_callback(t, false); }

void check_restart_with_forward(struct ktest *t, bool irqsafe)
{
	struct probe p;
	probe_init(&p, irqsafe);
	p.restarts_left = 4;
	p.interval = NSEC_PER_MSEC;
	hrtimer_start(&p.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL);
	KTEST_ASSERT(t, wait_fired(&p, 5));
	KTEST_EXPECT(t, yield_until([&p] { return !hrtimer_active(&p.timer); }));
	KTEST_EXPECT_EQ(t, p.fired, 5);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT(t, p.fired_at[i] >= p.soft_at[i]);
		if (i) {
			/* Forwarded by whole intervals past the previous run. */
			ktime_t step = p.soft_at[i] - p.soft_at[i - 1];
			KTEST_EXPECT(t, step >= p.interval);
			KTEST_EXPECT_EQ(t, step % p.interval, 0);
			KTEST_EXPECT(t, p.soft_at[i] > p.fired_at[i - 1] - p.interval);
		}
	}
}

void hard_restart_with_forward(struct ktest *t) { check_restart_with_forward(t, true); }
void soft_restart_with_forward(struct ktest *t) { check_restart_with_forward(t, false); }

/* A callback that arms its own timer again instead of returning "restart". */
struct rearm {
	struct hrtimer timer;
	volatile int runs;
};

enum hrtimer_restart rearm_fn(struct hrtimer *t)
{
	struct rearm *r = container_of(t, struct rearm, timer);
	int n = r->runs + 1;
	WRITE_ONCE(r->runs, n);
	if (n == 1)
		hrtimer_start(t, 500 * NSEC_PER_USEC, HRTIMER_MODE_REL);
	/* Asking for a restart of a timer re-armed meanwhile keeps the new expiry. */
	return n == 1 ? HRTIMER_RESTART : HRTIMER_NORESTART;
}

void rearm_by_start_from_callback(struct ktest *t)
{
	for (int irqsafe = 0; irqsafe < 2; irqsafe++) {
		struct rearm r;
		memset(&r, 0, sizeof(r));
		hrtimer_init(&r.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		r.timer.function = rearm_fn;
		r.timer.irqsafe = irqsafe;
		hrtimer_start(&r.timer, 300 * NSEC_PER_USEC, HRTIMER_MODE_REL);
		KTEST_EXPECT(t, yield_until([&r] { return READ_ONCE(r.runs) >= 2; }));
		KTEST_EXPECT(t, yield_until([&r] { return !hrtimer_active(&r.timer); }));
		KTEST_EXPECT_EQ(t, r.runs, 2);
		hrtimer_cancel(&r.timer);
	}
}

/* A soft callback that takes a while (sleeping, as soft callbacks may). */
struct slow {
	struct hrtimer timer;
	volatile int entered;
	volatile int done;
	bool could_sleep;
};

enum hrtimer_restart slow_fn(struct hrtimer *t)
{
	struct slow *s = container_of(t, struct slow, timer);
	s->could_sleep = preemptible();
	WRITE_ONCE(s->entered, 1);
	if (s->could_sleep) {
		ktime_t end = ktime_get() + 20 * NSEC_PER_MSEC;
		while (ktime_get() < end) {
			ktime_t nap = 2 * NSEC_PER_MSEC;
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout(&nap, HRTIMER_MODE_REL);
		}
	}
	WRITE_ONCE(s->done, 1);
	return HRTIMER_NORESTART;
}

void cancel_waits_for_running_soft_callback(struct ktest *t)
{
	struct slow s;
	memset(&s, 0, sizeof(s));
	hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	s.timer.function = slow_fn;
	hrtimer_start(&s.timer, 100 * NSEC_PER_USEC, HRTIMER_MODE_REL);
	if (!yield_until([&s] { return READ_ONCE(s.entered) != 0; })) {
		hrtimer_cancel(&s.timer);
		KTEST_ASSERT(t, !"soft callback ran");
	}
	if (!s.could_sleep) {
		hrtimer_cancel(&s.timer);
		KTEST_SKIP(t, "soft callbacks run where they cannot sleep");
	}
	/* The callback sleeps: we run meanwhile and find it running. */
	KTEST_EXPECT(t, !s.done);
	KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&s.timer), -1);
	KTEST_EXPECT(t, hrtimer_active(&s.timer));
	KTEST_EXPECT_EQ(t, hrtimer_cancel(&s.timer), 0);
	/* hrtimer_cancel came back only once the callback had returned. */
	KTEST_EXPECT(t, s.done);
	KTEST_EXPECT(t, !hrtimer_active(&s.timer));
}

/* A soft callback that keeps the softirq thread busy while an interrupt looks at it. */
struct busy {
	struct hrtimer timer;
	struct hrtimer observer;
	volatile int done;
	volatile int observed;
	int try_cancel_seen;
	bool active_seen;
};

enum hrtimer_restart observe_fn(struct hrtimer *t)
{
	struct busy *b = container_of(t, struct busy, observer);
	b->try_cancel_seen = hrtimer_try_to_cancel(&b->timer);
	b->active_seen = hrtimer_active(&b->timer);
	WRITE_ONCE(b->observed, 1);
	return HRTIMER_NORESTART;
}

enum hrtimer_restart busy_fn(struct hrtimer *t)
{
	struct busy *b = container_of(t, struct busy, timer);
	/* Long enough for a tick-driven observer, too. */
	hrtimer_start(&b->observer, 200 * NSEC_PER_USEC, HRTIMER_MODE_REL);
	ktime_t end = ktime_get() + 15 * NSEC_PER_MSEC;
	while (ktime_get() < end && !READ_ONCE(b->observed))
		cpu_relax();
	WRITE_ONCE(b->done, 1);
	return HRTIMER_NORESTART;
}

/* The interrupt finds the soft callback running: it can neither cancel it nor call it idle. */
void soft_callback_running_seen_from_interrupt(struct ktest *t)
{
	struct busy b;
	memset(&b, 0, sizeof(b));
	hrtimer_init(&b.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	b.timer.function = busy_fn;
	hrtimer_init(&b.observer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	b.observer.function = observe_fn;
	b.observer.irqsafe = 1;
	hrtimer_start(&b.timer, 100 * NSEC_PER_USEC, HRTIMER_MODE_REL);
	KTEST_EXPECT(t, yield_until([&b] { return READ_ONCE(b.done) != 0; }));
	hrtimer_cancel(&b.timer);
	hrtimer_cancel(&b.observer);
	KTEST_ASSERT(t, b.observed);
	KTEST_EXPECT_EQ(t, b.try_cancel_seen, -1);
	KTEST_EXPECT(t, b.active_seen);
	KTEST_EXPECT(t, !hrtimer_active(&b.timer));
}

/*
 * A soft timer that came due while the softirq thread cannot run (we spin
 * at a higher priority) waits parked on its clock's expired list: still
 * active, and a cancel takes it off and keeps it from running.
 */
void cancel_parked_soft_timer(struct ktest *t)
{
	struct probe p;
	probe_init(&p, false);

	struct sched_param hi = { .sched_priority = 50 };
	struct sched_param normal = { .sched_priority = 0 };
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &hi) == 0);

	hrtimer_start(&p.timer, 200 * NSEC_PER_USEC, HRTIMER_MODE_REL);
	/*
	 * Until the interrupt (one-shot, or the 4 ms tick in low-resolution
	 * mode) has seen it due: a second at most, for a host that holds the
	 * emulated processor back.
	 */
	ktime_t end = ktime_get() + NSEC_PER_SEC;
	while (list_empty(&p.timer.cb_entry) && !READ_ONCE(p.fired) && ktime_get() < end)
		cpu_relax();

	bool parked = !list_empty(&p.timer.cb_entry);
	int fired = p.fired;
	bool active = hrtimer_active(&p.timer);
	int cancelled = hrtimer_try_to_cancel(&p.timer);

	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	hrtimer_cancel(&p.timer);

	if (fired)
		KTEST_SKIP(t, "soft timers ran without the softirq thread");
	KTEST_EXPECT(t, parked);
	KTEST_EXPECT(t, active);
	KTEST_EXPECT_EQ(t, cancelled, 1);
	KTEST_EXPECT(t, !hrtimer_active(&p.timer));
	KTEST_EXPECT(t, list_empty(&p.timer.cb_entry));

	/* Give the softirq thread its turn: the cancelled timer must not run. */
	ktime_t nap = 5 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&nap, HRTIMER_MODE_REL);
	KTEST_EXPECT_EQ(t, p.fired, 0);
}

/* Cancelling a queued timer removes it; cancelling again finds nothing. */
void cancel_queued_timer(struct ktest *t)
{
	for (int irqsafe = 0; irqsafe < 2; irqsafe++) {
		struct probe p;
		probe_init(&p, irqsafe);
		hrtimer_start(&p.timer, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
		KTEST_EXPECT(t, hrtimer_is_queued(&p.timer));
		ktime_t rem = hrtimer_get_remaining(&p.timer);
		KTEST_EXPECT(t, rem > 9 * NSEC_PER_SEC && rem <= 10 * NSEC_PER_SEC);
		KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&p.timer), 1);
		KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&p.timer), 0);
		KTEST_EXPECT_EQ(t, hrtimer_cancel(&p.timer), 0);
		KTEST_EXPECT(t, !hrtimer_active(&p.timer));
		KTEST_EXPECT_EQ(t, p.fired, 0);
	}
}

/* Re-arming a queued timer moves it: the earlier expiry wins, the old one is gone. */
void restart_moves_queued_timer(struct ktest *t)
{
	struct probe p;
	probe_init(&p, true);
	hrtimer_start(&p.timer, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
	ktime_t before = ktime_get();
	hrtimer_start(&p.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL);
	KTEST_ASSERT(t, wait_fired(&p, 1));
	KTEST_EXPECT(t, p.fired_at[0] >= before + NSEC_PER_MSEC);
	KTEST_EXPECT(t, yield_until([&p] { return !hrtimer_active(&p.timer); }));
	KTEST_EXPECT_EQ(t, p.fired, 1);
}

/*
 * Setting the wall clock moves absolute real-time timers with it: one an
 * hour ahead becomes due when the clock is set to just before it, while a
 * monotonic timer keeps its place.
 */
void realtime_timer_follows_clock_set(struct ktest *t)
{
	struct probe wall, mono;
	memset(&wall, 0, sizeof(wall));
	hrtimer_init(&wall.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	wall.timer.function = probe_fn;
	wall.timer.irqsafe = 1;
	probe_init(&mono, true);

	constexpr ktime_t hour = 3600LL * NSEC_PER_SEC;
	ktime_t real = ktime_get_real();
	ktime_t wall_expiry = real + hour;
	hrtimer_start(&wall.timer, wall_expiry, HRTIMER_MODE_ABS);
	hrtimer_start(&mono.timer, 20 * NSEC_PER_SEC, HRTIMER_MODE_REL);

	/* Jump to 3 ms before the wall timer. */
	struct timespec64 ts = ns_to_timespec64(wall_expiry - 3 * NSEC_PER_MSEC);
	KTEST_ASSERT(t, do_settimeofday64(&ts) == 0);
	bool fired = wait_fired(&wall, 1);
	ktime_t real_at_fire = ktime_get_real();

	/* Put the clock back where it would be. */
	ts = ns_to_timespec64(ktime_get_real() - hour);
	do_settimeofday64(&ts);

	KTEST_EXPECT(t, fired);
	KTEST_EXPECT(t, real_at_fire >= wall_expiry);
	KTEST_EXPECT_EQ(t, mono.fired, 0);
	KTEST_EXPECT(t, hrtimer_is_queued(&mono.timer));
	drain(&wall);
	drain(&mono);
}

/* ---- Sleeps ---- */

void nanosleep_sleeps_as_asked(struct ktest *t)
{
	const struct { enum hrtimer_mode mode; long ns; } cases[] = {
		{ HRTIMER_MODE_REL, 1 * NSEC_PER_MSEC },
		{ HRTIMER_MODE_REL, 3 * NSEC_PER_MSEC + 123457 },
		{ HRTIMER_MODE_REL, 11 * NSEC_PER_MSEC },
		{ HRTIMER_MODE_ABS, 2 * NSEC_PER_MSEC },
		{ HRTIMER_MODE_ABS, -5 * NSEC_PER_MSEC },	/* already past: returns at once */
	};
	for (const auto &c : cases) {
		ktime_t start = ktime_get();
		ktime_t end = start + c.ns;
		struct timespec ts = ns_to_timespec(c.mode == HRTIMER_MODE_ABS ? end : c.ns);
		KTEST_EXPECT_EQ(t, hrtimer_nanosleep(&ts, nullptr, c.mode, CLOCK_MONOTONIC), 0);
		ktime_t now = ktime_get();
		KTEST_EXPECT(t, now >= end);
		KTEST_EXPECT(t, now - (end > start ? end : start) <= STALL_LIMIT);
	}
	/* cpu_chill is a millisecond's uninterruptible nap. */
	ktime_t start = ktime_get();
	cpu_chill();
	KTEST_EXPECT(t, ktime_get() - start >= NSEC_PER_MSEC);
	KTEST_EXPECT(t, current->state == TASK_RUNNING);
}

/* A sleeper's stand-in for a signal: flag it pending and wake the task. */
struct poke {
	struct hrtimer timer;
	struct task_struct *task;
	bool signal;
};

enum hrtimer_restart poke_fn(struct hrtimer *t)
{
	struct poke *p = container_of(t, struct poke, timer);
	if (p->signal)
		set_tsk_thread_flag(p->task, TIF_SIGPENDING);
	wake_up_process(p->task);
	return HRTIMER_NORESTART;
}

void poke_after(struct poke *p, ktime_t delay, bool signal)
{
	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p->timer.function = poke_fn;
	p->timer.irqsafe = 1;
	p->task = current;
	p->signal = signal;
	hrtimer_start(&p->timer, delay, HRTIMER_MODE_REL);
}

/*
 * The sleeps a signal interrupts run far longer than the 3 ms before the
 * poke: a host stall between the two (tens of milliseconds on a busy host)
 * would otherwise let both timers expire together, and the sleep would end
 * by its own time-out rather than by the signal.
 */
constexpr ktime_t SIGNALLED_SLEEP_NS = 250 * NSEC_PER_MSEC;

void nanosleep_interrupted_and_restarted(struct ktest *t)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);

	/* Relative: the remaining time is stored and the restart finishes the sleep. */
	struct poke pk;
	struct timespec req = ns_to_timespec(SIGNALLED_SLEEP_NS);
	struct timespec rem = { -1, -1 };
	ktime_t start = ktime_get();
	poke_after(&pk, 3 * NSEC_PER_MSEC, true);
	long ret = hrtimer_nanosleep(&req, &rem, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
	hrtimer_cancel(&pk.timer);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);

	struct restart_block *rb = &current->restart_block;
	KTEST_EXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);
	KTEST_EXPECT(t, rb->fn == hrtimer_nanosleep_restart);
	KTEST_EXPECT_EQ(t, rb->nanosleep.clockid, CLOCK_MONOTONIC);
	KTEST_EXPECT(t, rb->nanosleep.rmtp == &rem);
	ktime_t end = (ktime_t)rb->nanosleep.expires;
	KTEST_EXPECT(t, end >= start + SIGNALLED_SLEEP_NS);
	s64 rem_ns = timespec_to_ns(&rem);
	KTEST_EXPECT(t, rem_ns > 0 && rem_ns < SIGNALLED_SLEEP_NS);

	if (ret == -ERESTART_RESTARTBLOCK) {
		KTEST_EXPECT_EQ(t, rb->fn(rb), 0);
		KTEST_EXPECT(t, ktime_get() >= end);
	}

	/* Absolute: restarted with the same arguments, nothing stored. */
	struct timespec untouched = { 7, 7 };
	struct timespec abs_req = ns_to_timespec(ktime_get() + SIGNALLED_SLEEP_NS);
	poke_after(&pk, 3 * NSEC_PER_MSEC, true);
	ret = hrtimer_nanosleep(&abs_req, &untouched, HRTIMER_MODE_ABS, CLOCK_MONOTONIC);
	hrtimer_cancel(&pk.timer);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, ret, -ERESTARTNOHAND);
	KTEST_EXPECT(t, untouched.tv_sec == 7 && untouched.tv_nsec == 7);

	/* A wake-up that is no signal does not end the sleep. */
	start = ktime_get();
	struct timespec req2 = { 0, 8 * NSEC_PER_MSEC };
	poke_after(&pk, 2 * NSEC_PER_MSEC, false);
	KTEST_EXPECT_EQ(t, hrtimer_nanosleep(&req2, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0);
	hrtimer_cancel(&pk.timer);
	KTEST_EXPECT(t, ktime_get() - start >= 8 * NSEC_PER_MSEC);

	set_fs(old_fs);
}

void nanosleep_call_checks_its_arguments(struct ktest *t)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	const struct { long sec, nsec; long ret; } cases[] = {
		{ 0, NSEC_PER_SEC, -EINVAL },
		{ 0, -1, -EINVAL },
		{ -1, 0, -EINVAL },
		{ 0, 0, 0 },
		{ 0, 2 * NSEC_PER_MSEC, 0 },
	};
	for (const auto &c : cases) {
		struct timespec ts = { c.sec, c.nsec };
		ktime_t start = ktime_get();
		KTEST_EXPECT_EQ(t, sys_nanosleep(&ts, nullptr), c.ret);
		if (!c.ret)
			KTEST_EXPECT(t, ktime_get() - start >= c.nsec);
	}
	set_fs(old_fs);
	/* A request the kernel cannot read. */
	KTEST_EXPECT_EQ(t, sys_nanosleep(reinterpret_cast<struct timespec *>(8), nullptr), -EFAULT);
}

void hrtimeout_sleeps_and_wakes(struct ktest *t)
{
	/* Zero: a poll, back at once and running. */
	ktime_t zero = 0;
	set_current_state(TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT(t, current->state == TASK_RUNNING);

	/* Relative and absolute time-outs that expire. */
	ktime_t start = ktime_get();
	ktime_t rel = 3 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout_range(&rel, 100 * NSEC_PER_USEC, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT(t, ktime_get() - start >= rel);

	ktime_t abs = ktime_get() + 2 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&abs, HRTIMER_MODE_ABS), 0);
	KTEST_EXPECT(t, ktime_get() >= abs);

	/*
	 * Woken before the time-out. The state is set before the wake-up is
	 * armed: a wake-up that came before it (a host stall of a couple of
	 * milliseconds is enough) would find the task running and be lost.
	 */
	struct poke pk;
	start = ktime_get();
	ktime_t long_wait = 2 * NSEC_PER_SEC;
	set_current_state(TASK_INTERRUPTIBLE);
	poke_after(&pk, 2 * NSEC_PER_MSEC, false);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&long_wait, HRTIMER_MODE_REL), -EINTR);
	hrtimer_cancel(&pk.timer);
	KTEST_EXPECT(t, ktime_get() - start < NSEC_PER_SEC);
	KTEST_EXPECT(t, current->state == TASK_RUNNING);

	/* No time-out at all: sleeps until woken. */
	set_current_state(TASK_INTERRUPTIBLE);
	poke_after(&pk, 2 * NSEC_PER_MSEC, false);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(nullptr, HRTIMER_MODE_REL), -EINTR);
	hrtimer_cancel(&pk.timer);
}

/* ---- Mode ---- */

void resolution_follows_mode(struct ktest *t)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);
	/* A few ticks give the CPU its chance to switch. */
	ktime_t nap = 20 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&nap, HRTIMER_MODE_REL);

	if (!base->hres_active) {
		/* The tick runs the timers: the tickless code must know the next one. */
		struct probe p;
		probe_init(&p, true);
		hrtimer_start(&p.timer, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
		KTEST_EXPECT(t, hrtimer_get_next_event() <= (u64)hrtimer_get_expires(&p.timer));
		drain(&p);
	}
	if (!hrtimer_hres_enabled) {
		KTEST_EXPECT(t, !base->hres_active);
		KTEST_EXPECT_EQ(t, hrtimer_resolution, HRTIMER_LOW_RES_NSEC);
	} else if (base->hres_active) {
		KTEST_EXPECT_EQ(t, hrtimer_resolution, 1);
		/* The device carries the timers: nothing for the tickless code to wait for. */
		KTEST_EXPECT_EQ(t, hrtimer_get_next_event(), (u64)KTIME_MAX);
	} else {
		KTEST_EXPECT_EQ(t, hrtimer_resolution, HRTIMER_LOW_RES_NSEC);
	}
	pr_info("hrtimer: CPU %u in %s-resolution mode\n", base->cpu,
		base->hres_active ? "high" : "low");
}

} // namespace

KTEST_SUITE(hrtimer,
	KTEST_CASE(resolution_follows_mode),
	KTEST_CASE(hard_timers_fire_on_time),
	KTEST_CASE(soft_timers_fire_on_time),
	KTEST_CASE(range_timer_fires_within_range),
	KTEST_CASE(hard_cancel_from_own_callback),
	KTEST_CASE(soft_cancel_from_own_callback),
	KTEST_CASE(hard_restart_with_forward),
	KTEST_CASE(soft_restart_with_forward),
	KTEST_CASE(rearm_by_start_from_callback),
	KTEST_CASE(cancel_queued_timer),
	KTEST_CASE(restart_moves_queued_timer),
	KTEST_CASE(cancel_waits_for_running_soft_callback),
	KTEST_CASE(soft_callback_running_seen_from_interrupt),
	KTEST_CASE(cancel_parked_soft_timer),
	KTEST_CASE(realtime_timer_follows_clock_set),
	KTEST_CASE(nanosleep_sleeps_as_asked),
	KTEST_CASE(nanosleep_interrupted_and_restarted),
	KTEST_CASE(nanosleep_call_checks_its_arguments),
	KTEST_CASE(hrtimeout_sleeps_and_wakes));
