/*
 * Tickless idle in the running kernel (one CPU): how many tick-device
 * interrupts an idle CPU takes with and without "nohz=off", that the tick
 * runs again on a busy CPU, that idle time is accounted while the CPU
 * sleeps and that jiffies keeps pace with the clock across idle periods,
 * time-outs of seconds (a socket's receive time-out and a poll's among
 * them) ending on time while the CPU idles beside a later sleeper, and a
 * deep-idle round trip through the broadcast device.
 *
 * Tick-device interrupts are counted by wrapping the device's event
 * handler for the measurement window; the wrapper is only removed if
 * nothing replaced it meanwhile.
 */
#include <varno/ktest.h>
#include <varno/clockchips.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/tick.h>
#include <varno/timekeeping.h>
#include "../../kernel/time/tick-internal.h"
#include "../../kernel/time/tick-sched.h"
#include "ktest_jiffies.h"
#include "ktest_threads.h"
#include <varno/kthread.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <uapi/varno/in.h>
#include <varno/trace_events_timer.h>

/* The broadcast state, shared by every processor (kernel/time/tick-broadcast.cpp). */
extern "C" raw_spinlock_t tick_broadcast_lock;
extern "C" struct cpumask tick_broadcast_pending_mask;

namespace {

constexpr s64 TICK_NS = 1000000000LL / HZ;

void (*saved_handler)(struct clock_event_device *);
unsigned long tick_irqs; /* written only by the handler, read with interrupts off */

void counting_handler(struct clock_event_device *dev)
{
	tick_irqs++;
	saved_handler(dev);
}

struct clock_event_device *tick_dev()
{
	return tick_get_device(smp_processor_id())->evtdev;
}

/* Counts the tick device's interrupts while fn runs. */
template <typename F>
unsigned long count_tick_irqs(F fn)
{
	struct clock_event_device *dev = tick_dev();
	unsigned long flags;

	local_irq_save(flags);
	saved_handler = dev->event_handler;
	dev->event_handler = counting_handler;
	tick_irqs = 0;
	local_irq_restore(flags);

	fn();

	local_irq_save(flags);
	unsigned long n = tick_irqs;
	if (dev->event_handler == counting_handler)
		dev->event_handler = saved_handler;
	local_irq_restore(flags);
	return n;
}

/*
 * The CPU leaves periodic mode at one of its first ticks after a one-shot
 * device and a fine clock source exist; wait for that before measuring.
 */
bool wait_for_oneshot(struct ktest *t)
{
	for (int i = 0; i < 200; i++) {
		if (tick_get_device(smp_processor_id())->mode == TICKDEV_MODE_ONESHOT)
			return true;
		msleep(10);
	}
	return false;
}

/* tick_stop hits on the measuring CPU, and hits with other arguments than (1, 0). */
atomic_t tick_stops, odd_tick_stops;
int stop_cpu;

void count_tick_stop(void *, int success, int dependency)
{
	if ((int)raw_smp_processor_id() != READ_ONCE(stop_cpu))
		return;
	atomic_inc(&tick_stops);
	if (success != 1 || dependency != 0)
		atomic_inc(&odd_tick_stops);
}

void idle_tick_rate(struct ktest *t)
{
	if (!wait_for_oneshot(t))
		KTEST_SKIP(t, "the tick device never left periodic mode");
	struct tick_sched *ts = tick_get_tick_sched(smp_processor_id());
	unsigned long sleeps0 = ts->idle_sleeps;

	WRITE_ONCE(stop_cpu, (int)smp_processor_id());
	atomic_set(&tick_stops, 0);
	atomic_set(&odd_tick_stops, 0);
	KTEST_ASSERT(t, register_trace_tick_stop(count_tick_stop, nullptr) == 0);
	ktime_t t0 = ktime_get();
	unsigned long n = count_tick_irqs([] { msleep(1000); });
	s64 ms = (ktime_get() - t0) / 1000000;
	KTEST_EXPECT_EQ(t, unregister_trace_tick_stop(count_tick_stop, nullptr), 0);
	/* Each stop of the tick is reported once, when an idle CPU stops it. */
	KTEST_EXPECT_EQ(t, atomic_read(&odd_tick_stops), 0);
	if (tick_nohz_enabled)
		KTEST_EXPECT(t, atomic_read(&tick_stops) > 0 &&
				    (unsigned long)atomic_read(&tick_stops) <= ts->idle_sleeps - sleeps0);
	else
		KTEST_EXPECT_EQ(t, atomic_read(&tick_stops), 0);
	unsigned long per_s = n * 1000 / (unsigned long)(ms > 0 ? ms : 1);

	KTEST_EXPECT(t, ms >= 1000);
	pr_info("ticksched: %lu tick interrupts/s in idle, nohz %s\n", per_s,
		tick_nohz_enabled ? "on" : "off");
	if (tick_nohz_enabled) {
		/* "highres=off" leaves the tickless tick to the device's own handler. */
		KTEST_EXPECT_EQ(t, ts->nohz_mode, hrtimer_hres_enabled ? NOHZ_MODE_HIGHRES : NOHZ_MODE_LOWRES);
		/* The tick stops in idle: only real timers wake the CPU. */
		if (per_s >= HZ / 2)
			ktest_fail(t, __FILE__, __LINE__, "%lu tick interrupts/s in idle with nohz on", per_s);
		KTEST_EXPECT(t, ts->idle_sleeps > sleeps0);
	} else {
		/* "nohz=off": the periodic tick keeps running through idle. */
		if (per_s < HZ * 6 / 10 || per_s > HZ * 2)
			ktest_fail(t, __FILE__, __LINE__, "%lu tick interrupts/s in idle with nohz=off", per_s);
		KTEST_EXPECT_EQ(t, ts->idle_sleeps, sleeps0);
		KTEST_EXPECT_EQ(t, ts->nohz_mode, NOHZ_MODE_INACTIVE);
	}
}

void busy_cpu_ticks(struct ktest *t)
{
	if (!wait_for_oneshot(t))
		KTEST_SKIP(t, "the tick device never left periodic mode");
	msleep(50); /* the tick stops, if it may */

	/*
	 * 50 periods in 200 ms, one interrupt each. A host that stops the
	 * emulated processor delivers one interrupt for all the periods it
	 * missed, so the count is judged against the periods in which this
	 * processor ran (it saw the clock in them); a wrong count is measured
	 * again, up to three times.
	 */
	unsigned long n, ran;
	/* At least one interrupt for every two periods run, and never many more than there were periods. */
	auto wrong = [&n, &ran] { return n * 2 < ran || n > 100; };
	int attempt = 0;
	do {
		ran = 0;
		n = count_tick_irqs([&ran] {
			ktime_t end = ktime_get() + 200 * 1000000LL;
			s64 last_period = -1;
			for (ktime_t now = ktime_get(); now < end; now = ktime_get()) {
				if (now / TICK_NS != last_period) {
					last_period = now / TICK_NS;
					ran++;
				}
				cpu_relax();
			}
		});
		KTEST_EXPECT_EQ(t, tick_nohz_tick_stopped(), 0);
		pr_info("ticksched: %lu tick interrupts in 200 ms busy, running in %lu periods\n", n, ran);
	} while (wrong() && ++attempt < 3);
	if (wrong())
		ktest_fail(t, __FILE__, __LINE__, "%lu tick interrupts in 200 ms busy, running in %lu periods", n, ran);
}

void idle_time_grows_while_idle(struct ktest *t)
{
	int cpu = smp_processor_id();

	if (!tick_nohz_enabled) {
		KTEST_EXPECT_EQ(t, get_cpu_idle_time_us(cpu, nullptr), ~0ULL);
		return;
	}
	if (!wait_for_oneshot(t))
		KTEST_SKIP(t, "the tick device never left periodic mode");

	u64 idle0 = get_cpu_idle_time_us(cpu, nullptr);
	u64 io0 = get_cpu_iowait_time_us(cpu, nullptr);
	ktime_t t0 = ktime_get();
	msleep(300);
	u64 wall_us = (u64)(ktime_get() - t0) / 1000;
	u64 idle1 = get_cpu_idle_time_us(cpu, nullptr);

	KTEST_ASSERT(t, idle0 != ~0ULL);
	pr_info("ticksched: idle time grew %llu us over %llu us asleep\n",
		(unsigned long long)(idle1 - idle0), (unsigned long long)wall_us);
	/* Nearly all of the sleep was idle; none of it more than the wall clock. */
	if (idle1 - idle0 < 200000 || idle1 - idle0 > wall_us)
		ktest_fail(t, __FILE__, __LINE__, "idle grew %llu us over %llu us asleep",
			   (unsigned long long)(idle1 - idle0), (unsigned long long)wall_us);
	KTEST_EXPECT(t, get_cpu_iowait_time_us(cpu, nullptr) >= io0);

	/* Folding the running interval in does not lose or double time. */
	u64 stamp = 0;
	u64 idle2 = get_cpu_idle_time_us(cpu, &stamp);
	KTEST_EXPECT(t, idle2 >= idle1);
	KTEST_EXPECT(t, stamp >= (u64)ktime_get() / 1000 - 1000000);
}

void jiffies_keep_pace_across_idle(struct ktest *t)
{
	for (int round = 0; round < 3; round++) {
		/*
		 * A host that stalls this processor between its wake-up and the
		 * first reading makes jiffies look stale: such a round is slept
		 * again (a real lag, one that lasts the whole sleep, shows in
		 * every attempt).
		 */
		ktime_t behind = 0;
		for (int attempt = 0; attempt < 3; attempt++) {
			/* Time is counted from when the first jiffy began (it may be stale). */
			ktest_jiffies::Stamp j0 = ktest_jiffies::read_stamp();
			u64 c0 = local_clock();
			s64 lag0 = ((s64)ktime_get() - (s64)j0.began_ns) / TICK_NS;

			msleep(200 + 300 * round);

			/* Woken from idle: jiffies is current at once, not at the next tick. */
			behind = ktime_get() - last_jiffies_update;
			unsigned long dj = jiffies - j0.jiffies;
			s64 dk = ((s64)ktime_get() - (s64)j0.began_ns) / TICK_NS;
			s64 dc = (s64)(local_clock() - c0) / TICK_NS + lag0;

			if (behind >= 0 && behind <= 2 * TICK_NS) {
				if ((s64)dj < dk - 2 || (s64)dj > dk + 2)
					ktest_fail(t, __FILE__, __LINE__, "%lu jiffies for %lld ticks of time",
						   dj, (long long)dk);
				/* The scheduler clock reads the counter directly: allow its calibration error. */
				s64 slack = dc / 50 + 3;
				if ((s64)dj < dc - slack || (s64)dj > dc + slack)
					ktest_fail(t, __FILE__, __LINE__, "%lu jiffies for %lld ticks of local_clock",
						   dj, (long long)dc);
				break;
			}
		}
		if (behind < 0 || behind > 2 * TICK_NS)
			ktest_fail(t, __FILE__, __LINE__, "jiffies %lld ns behind the clock", (long long)behind);
	}
}

void broadcast_round_trip(struct ktest *t)
{
	struct tick_device *bctd = tick_get_broadcast_device();
	struct clock_event_device *bc = bctd->evtdev;

	if (!bc)
		KTEST_SKIP(t, "no broadcast device");
	/* The broadcast device must keep running when this CPU's timer stops. */
	KTEST_EXPECT_EQ(t, bc->features & (CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_DUMMY), 0);
	if (!tick_broadcast_oneshot_active())
		KTEST_SKIP(t, "broadcast is periodic");

	int cpu = smp_processor_id();
	struct clock_event_device *dev = tick_dev();
	unsigned long flags;

	local_irq_save(flags);
	int enter = __tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER);
	/* Programming may retry (and log) with a larger minimum distance: it ends before this. */
	ktime_t entered = ktime_get();
	/*
	 * Read under the broadcast lock: the broadcast interrupt is handled on
	 * whichever processor takes it, and with other processors online it
	 * can come between the entry and these reads.
	 */
	raw_spin_lock(&tick_broadcast_lock);
	bool in_mask = cpumask_test_cpu(cpu, tick_get_broadcast_oneshot_mask());
	bool own_stopped = clockevent_state_shutdown(dev);
	ktime_t own = dev->next_event;
	ktime_t bc_next = bc->next_event;
	/* Already served: the handler found our event due and re-armed for the others' events. */
	bool served = cpumask_test_cpu(cpu, &tick_broadcast_pending_mask);
	raw_spin_unlock(&tick_broadcast_lock);
	/*
	 * Armed for our event; one already due is programmed at the device's
	 * minimum distance from the moment of programming instead.
	 */
	bool bc_armed = own == KTIME_MAX || served ||
			bc_next <= (own > entered ? own : entered) + (ktime_t)bc->min_delta_ns + 1000000;
	int exit = __tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
	bool out_of_mask = !cpumask_test_cpu(cpu, tick_get_broadcast_oneshot_mask());
	bool own_back = clockevent_state_oneshot(dev) || clockevent_state_oneshot_stopped(dev);
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, enter, 0);
	KTEST_EXPECT(t, in_mask);
	KTEST_EXPECT(t, own_stopped);
	KTEST_EXPECT(t, bc_armed);
	KTEST_EXPECT_EQ(t, exit, 0);
	KTEST_EXPECT(t, out_of_mask);
	KTEST_EXPECT(t, own_back);

	/* The tick still comes after the round trip. */
	unsigned long n = count_tick_irqs([] { mdelay(100); });
	KTEST_EXPECT(t, n >= 5);
}

/* A sleeper whose high-resolution time-out lies after everything measured beside it. */
int far_sleeper(void *data)
{
	ktime_t until = *(ktime_t *)data;

	set_current_state(TASK_INTERRUPTIBLE);
	if (!kthread_should_stop())
		schedule_hrtimeout(&until, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	return ktest_threads::park_until_stopped();
}

/* A receive on an unbound datagram socket of ours, which nothing ever reaches: its time-out. */
long receive_times_out(struct socket *sock, long jiffies_timeout)
{
	char byte;
	struct kvec v = { &byte, 1 };
	struct msghdr mh = {};

	sock->sk->sk_rcvtimeo = jiffies_timeout;
	return kernel_recvmsg(sock, &mh, &v, 1, 1, 0);
}

/*
 * Time-outs of seconds, with the CPU idle and its tick stopped: the stopped
 * tick (or the device) must be aimed at them, not at a later hrtimer of
 * another sleeper. A wheel time-out sits in one of the wheel's coarser
 * levels and ends no earlier than asked and no later than its level's step
 * (an eighth of the distance at most) and a tick or two after; a poll's
 * high-resolution time-out ends within its slack.
 */
void timeouts_end_on_time_in_idle(struct ktest *t)
{
	if (!wait_for_oneshot(t))
		KTEST_SKIP(t, "the tick device never left periodic mode");

	enum Kind { WHEEL, SOCKET, HRTIMER };
	static const struct {
		const char *name;
		long jiffies;
		Kind kind;
	} cases[] = {
		{ "100 jiffies", 100, WHEEL },
		{ "one second", HZ, WHEEL },
		{ "a socket's receive time-out of one second", HZ, SOCKET },
		{ "a poll's high-resolution time-out of one second", HZ, HRTIMER },
		{ "three seconds", 3 * HZ, WHEEL },
		{ "eight seconds", 8 * HZ, WHEEL },
	};
	/* What a poll of a second gets as slack (about 0.1 %). */
	constexpr u64 POLL_SLACK_NS = 1000000;
	auto most_jiffies = [](long n) { return n + n / 7 + 2; };
	long total = 0;
	for (const auto &c : cases)
		total += most_jiffies(c.jiffies);

	struct socket *sock;
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock));
	static ktime_t until;
	until = ktime_get() + (ktime_t)(total + 2 * HZ) * TICK_NS;
	struct task_struct *far = kthread_run(far_sleeper, &until, "ts_far");
	if (IS_ERR(far)) {
		sock_release(sock);
		KTEST_ASSERT(t, !IS_ERR(far));
	}
	for (const auto &c : cases) {
		ktime_t t0 = ktime_get();
		/* Woken in the pass after the expiry jiffy, which may have begun up to a tick before t0. */
		s64 least = (c.jiffies - 1) * TICK_NS, most = most_jiffies(c.jiffies) * TICK_NS;
		switch (c.kind) {
		case WHEEL:
			KTEST_CASE_EQ(t, c.name, schedule_timeout_uninterruptible(c.jiffies), 0);
			break;
		case SOCKET:
			KTEST_CASE_EQ(t, c.name, receive_times_out(sock, c.jiffies), -EAGAIN);
			break;
		case HRTIMER: {
			ktime_t end = t0 + (ktime_t)c.jiffies * TICK_NS;
			least = c.jiffies * TICK_NS;
			most = least + (s64)POLL_SLACK_NS + 2 * TICK_NS;
			set_current_state(TASK_UNINTERRUPTIBLE);
			KTEST_CASE_EQ(t, c.name, schedule_hrtimeout_range(&end, POLL_SLACK_NS, HRTIMER_MODE_ABS), 0);
			break;
		}
		}
		s64 took = ktime_get() - t0;
		if (took < least || took > most)
			ktest_fail(t, __FILE__, __LINE__, "%s took %lld us, not %lld to %lld", c.name,
				   (long long)(took / 1000), (long long)(least / 1000), (long long)(most / 1000));
	}
	/* Still asleep: nothing above ended through its wake-up. */
	KTEST_EXPECT(t, ktime_get() < until);
	kthread_stop(far);
	sock_release(sock);
}

} // namespace

KTEST_SUITE(ticksched,
	KTEST_CASE(idle_tick_rate),
	KTEST_CASE(busy_cpu_ticks),
	KTEST_CASE(idle_time_grows_while_idle),
	KTEST_CASE(jiffies_keep_pace_across_idle),
	KTEST_CASE(timeouts_end_on_time_in_idle),
	KTEST_CASE(broadcast_round_trip));
