/*
 * The scheduling tick once a CPU's tick device runs in one-shot mode, and
 * tickless idle.
 *
 * In high-resolution mode the tick is the hrtimer sched_timer; in
 * low-resolution tickless mode the tick device's handler reprograms the
 * device one period ahead each time and sched_timer only remembers when
 * the next tick is due. An idle CPU with nothing due soon stops the tick
 * and programs its device for the next timer instead; the first interrupt
 * or the idle exit brings jiffies up to date, and the idle exit restarts
 * the tick on the old period grid and accounts the ticks it slept through.
 *
 * Everything but the idle-time queries runs on the owning CPU with
 * interrupts off. jiffies, last_jiffies_update and tick_next_period change
 * only under jiffies_lock inside a jiffies_seq write section.
 */
#include "tick-sched.h"
#include "tick-internal.h"

#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/nmi.h>
#include <varno/profile.h>
#include <varno/cmdline.h>
#include <varno/sched.h>
#include <varno/rcutree.h>
#include <varno/sched/clock.h>
#include <varno/sched/cputime.h>
#include <varno/sched/loadavg.h>
#include <varno/seqlock.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <varno/sched/nohz.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/trace_events_timer.h>
#include <asm/hardirq.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>

extern "C" {

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

bool tick_nohz_enabled = true;
unsigned long tick_nohz_active;
ktime_t last_jiffies_update;
int sched_skew_tick;

} // extern "C"

DEFINE_TRACE(tick_stop);

namespace {

/* One tick: a timer this close is about to fire anyway. */
constexpr u64 TICK_NS = 1000000000ULL / HZ;

inline unsigned int local_softirq_pending(void)
{
	return this_cpu_read(irq_stat.__softirq_pending);
}

inline struct tick_sched *this_ts()
{
	return this_cpu_ptr(&tick_cpu_sched);
}

inline struct clock_event_device *this_tick_dev()
{
	return tick_get_device(smp_processor_id())->evtdev;
}

/*
 * Brings jiffies up to now. The unlocked comparison keeps CPUs that are
 * not due from contending for the lock; the second one under the lock
 * decides.
 */
void tick_do_update_jiffies64(ktime_t now)
{
	ktime_t delta = now - READ_ONCE(last_jiffies_update);
	if (delta < tick_period)
		return;

	RawSpinLock guard(jiffies_lock);
	write_seqcount_begin(&jiffies_seq);

	delta = now - last_jiffies_update;
	if (delta >= tick_period) {
		unsigned long ticks = 1;

		delta -= tick_period;
		last_jiffies_update += tick_period;
		if (delta >= tick_period) {
			s64 extra = delta / tick_period;

			last_jiffies_update += extra * tick_period;
			ticks += (unsigned long)extra;
		}
		do_timer(ticks);
		tick_next_period = last_jiffies_update + tick_period;
		write_seqcount_end(&jiffies_seq);
		guard.unlock();
		update_wall_time();
		return;
	}
	write_seqcount_end(&jiffies_seq);
}

/* The jiffies grid point the tick timers align to. */
ktime_t tick_init_jiffy_update(void)
{
	RawSpinLock guard(jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	ktime_t period = last_jiffies_update;
	write_seqcount_end(&jiffies_seq);
	return period;
}

void tick_sched_do_timer(ktime_t now)
{
	int cpu = smp_processor_id();

	/* A tickless CPU dropped the duty: whoever ticks first takes it. */
	if (unlikely(tick_do_timer_cpu == TICK_DO_TIMER_NONE))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);
}

void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	/*
	 * An interrupt ran the tick handler while the tick is stopped in idle:
	 * the ticks the idle exit accounts start after this one.
	 */
	if (ts->tick_stopped) {
		touch_softlockup_watchdog_sched();
		if (is_idle_task(current))
			ts->idle_jiffies++;
	}
	update_process_times(regs && user_mode(regs));
	profile_tick(CPU_PROFILING);
}

void tick_nohz_activate(struct tick_sched *ts, enum tick_nohz_mode mode)
{
	if (!tick_nohz_enabled)
		return;
	ts->nohz_mode = mode;
	if (!test_and_set_bit(0, &tick_nohz_active))
		timers_update_migration(true);
}

void tick_nohz_switch_to_nohz(void)
{
	struct tick_sched *ts = this_ts();

	if (!tick_nohz_enabled)
		return;
	if (tick_switch_to_oneshot(tick_nohz_handler))
		return;

	/* Only its expiry is used: the time of the next tick on the jiffies grid. */
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
	hrtimer_forward_now(&ts->sched_timer, tick_period);
	tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	tick_nohz_activate(ts, NOHZ_MODE_LOWRES);
}

/* Resumes the tick on its old period grid, at the first period boundary after now. */
void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	hrtimer_forward(&ts->sched_timer, now, tick_period);

	if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now, u64 *last_update_time)
{
	if (ts->idle_active) {
		ktime_t delta = now - ts->idle_entrytime;

		if (nr_iowait_cpu(cpu) > 0)
			ts->iowait_sleeptime += delta;
		else
			ts->idle_sleeptime += delta;
		ts->idle_entrytime = now;
	}
	if (last_update_time)
		*last_update_time = (u64)(now / 1000);
}

void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	update_ts_time_stats(smp_processor_id(), ts, now, nullptr);
	ts->idle_active = 0;
	sched_clock_idle_wakeup_event(0);
}

ktime_t tick_nohz_start_idle(struct tick_sched *ts)
{
	ktime_t now = ktime_get();

	ts->idle_entrytime = now;
	ts->idle_active = 1;
	sched_clock_idle_sleep_event();
	return now;
}

void tick_nohz_update_jiffies(ktime_t now)
{
	unsigned long flags;

	this_ts()->idle_waketime = now;
	local_irq_save(flags);
	tick_do_update_jiffies64(now);
	local_irq_restore(flags);
	touch_softlockup_watchdog_sched();
}

/*
 * Whether the stopped tick already fires at tick (KTIME_MAX: never). In low
 * resolution only the tick programs the device, so its next event tells.
 * In high resolution the device carries every hrtimer of this CPU: its next
 * event may be another timer's that falls on the same instant and may yet
 * be cancelled, so only the tick timer itself tells.
 */
bool tick_armed_at(struct tick_sched *ts, const struct clock_event_device *dev, ktime_t tick)
{
	if (ts->nohz_mode != NOHZ_MODE_HIGHRES)
		return tick == dev->next_event;
	if (!hrtimer_is_queued(&ts->sched_timer))
		return tick == KTIME_MAX;
	return hrtimer_get_expires(&ts->sched_timer) == tick;
}

/*
 * Stops (or re-aims) the tick of an idle CPU. Returns the programmed
 * expiry, or 0 when the tick keeps running.
 */
ktime_t tick_nohz_stop_sched_tick(struct tick_sched *ts, ktime_t now, int cpu)
{
	struct clock_event_device *dev = this_tick_dev();
	u64 basemono, next_tick, next_tmr, next_rcu = (u64)KTIME_MAX, delta, expires;
	unsigned long basejiff;
	unsigned int seq;
	ktime_t tick = 0;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		basemono = (u64)last_jiffies_update;
		basejiff = jiffies;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	ts->last_jiffies = basejiff;

	if (rcu_needs_cpu(basemono, &next_rcu) || irq_work_needs_cpu()) {
		next_tick = basemono + TICK_NS;
	} else {
		next_tmr = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tmr;
		next_tick = next_rcu < next_tmr ? next_rcu : next_tmr;
	}

	delta = next_tick - basemono;
	if (delta <= TICK_NS) {
		/* The timer query marked the base idle; the tick keeps serving it. */
		timer_clear_idle();
		if (!ts->tick_stopped)
			goto out;
		if (delta == 0) {
			/* A timer is due already: tick again at the next boundary. */
			tick_nohz_restart(ts, now);
			goto out;
		}
	}

	/*
	 * The duty owner may sleep only as long as the clock source can go
	 * unread; once it gave the duty up it keeps that bound until another
	 * CPU has taken the duty, so time-keeping cannot overflow.
	 */
	delta = timekeeping_max_deferment();
	if (cpu == tick_do_timer_cpu) {
		tick_do_timer_cpu = TICK_DO_TIMER_NONE;
		ts->do_timer_last = 1;
	} else if (tick_do_timer_cpu != TICK_DO_TIMER_NONE) {
		delta = (u64)KTIME_MAX;
		ts->do_timer_last = 0;
	} else if (!ts->do_timer_last) {
		delta = (u64)KTIME_MAX;
	}

	if (delta < (u64)KTIME_MAX - basemono)
		expires = basemono + delta;
	else
		expires = (u64)KTIME_MAX;
	if (next_tick < expires)
		expires = next_tick;
	tick = (ktime_t)expires;

	if (ts->tick_stopped && tick_armed_at(ts, dev, tick))
		goto out;

	if (!ts->tick_stopped) {
		nohz_balance_enter_idle(cpu);
		calc_load_enter_idle();
		cpu_load_update_nohz_start();
		ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
		ts->tick_stopped = 1;
		trace_tick_stop(1, 0);
	}

	if (unlikely(tick == KTIME_MAX)) {
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			hrtimer_cancel(&ts->sched_timer);
		goto out;
	}

	if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
		hrtimer_start_range_ns(&ts->sched_timer, tick, 0, HRTIMER_MODE_ABS_PINNED);
	else
		tick_program_event(tick, 1);
out:
	ts->sleep_length = dev->next_event - now;
	return tick;
}

bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	/* A CPU going down keeps its tick and hands the duty on. */
	if (unlikely(!cpu_online(cpu))) {
		if (cpu == tick_do_timer_cpu)
			tick_do_timer_cpu = TICK_DO_TIMER_NONE;
		return false;
	}
	if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE)) {
		ts->sleep_length = (ktime_t)TICK_NS;
		return false;
	}
	if (need_resched())
		return false;
	if (unlikely(local_softirq_pending())) {
		softirq_check_pending_idle();
		return false;
	}
	return true;
}

void __tick_nohz_idle_enter(struct tick_sched *ts)
{
	int cpu = smp_processor_id();
	ktime_t now = tick_nohz_start_idle(ts);

	if (can_stop_idle_tick(cpu, ts)) {
		int was_stopped = ts->tick_stopped;

		ts->idle_calls++;
		ktime_t expires = tick_nohz_stop_sched_tick(ts, now, cpu);
		if (expires > 0) {
			ts->idle_sleeps++;
			ts->idle_expires = expires;
		}
		if (!was_stopped && ts->tick_stopped)
			ts->idle_jiffies = ts->last_jiffies;
	}
}

void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	cpu_load_update_nohz_stop();
	timer_clear_idle();
	calc_load_exit_idle();
	touch_softlockup_watchdog_sched();
	ts->tick_stopped = 0;
	ts->idle_exittime = now;
	tick_nohz_restart(ts, now);
}

void tick_nohz_account_idle_ticks(struct tick_sched *ts)
{
	unsigned long ticks = jiffies - ts->idle_jiffies;

	/* A negative difference (wrapped) would account ages of idle time. */
	if (ticks && ticks < (unsigned long)LONG_MAX)
		account_idle_ticks(ticks);
}

int __init setup_tick_nohz(char *str)
{
	return kstrtobool(str, &tick_nohz_enabled) == 0;
}

int __init skew_tick(char *str)
{
	get_option(&str, &sched_skew_tick);
	return 0;
}

} // namespace

__setup("nohz=", setup_tick_nohz);
early_param("skew_tick", skew_tick);

extern "C" {

struct tick_sched *tick_get_tick_sched(int cpu)
{
	return &per_cpu(tick_cpu_sched, cpu);
}

enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(now);

	/* Not from an interrupt (hrtimer_interrupt run by hand): no process to charge. */
	if (regs)
		tick_sched_handle(ts, regs);

	/* Stopped from within the handler (idle irq exit): the idle exit restarts it. */
	if (unlikely(ts->tick_stopped))
		return HRTIMER_NORESTART;

	hrtimer_forward(timer, now, tick_period);
	return HRTIMER_RESTART;
}

void tick_nohz_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_ts();
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	dev->next_event = KTIME_MAX;

	tick_sched_do_timer(now);
	tick_sched_handle(ts, regs);

	/* Stopped: the next event was programmed for the next timer, leave it. */
	if (unlikely(ts->tick_stopped))
		return;

	hrtimer_forward(&ts->sched_timer, now, tick_period);
	tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

void tick_setup_sched_timer(void)
{
	struct tick_sched *ts = this_ts();
	ktime_t now = ktime_get();

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ts->sched_timer.irqsafe = 1;
	ts->sched_timer.function = tick_sched_timer;

	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());

	/* Staggered ticks keep the CPUs from contending for jiffies_lock at once. */
	if (sched_skew_tick) {
		u64 offset = ((u64)tick_period >> 1) / num_possible_cpus();

		offset *= (u64)smp_processor_id();
		hrtimer_set_expires(&ts->sched_timer,
				    hrtimer_get_expires(&ts->sched_timer) + (ktime_t)offset);
	}

	hrtimer_forward(&ts->sched_timer, now, tick_period);
	hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
	tick_nohz_activate(ts, NOHZ_MODE_HIGHRES);
}

void tick_cancel_sched_timer(int cpu)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);

	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	memset(ts, 0, sizeof(*ts));
}

void tick_clock_notify(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

void tick_oneshot_notify(void)
{
	set_bit(0, &this_ts()->check_clocks);
}

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_ts();

	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;

	tick_nohz_switch_to_nohz();
	return 0;
}

void tick_nohz_idle_enter(void)
{
	WARN_ON_ONCE(irqs_disabled());
	set_cpu_sd_state_idle();

	local_irq_disable();
	struct tick_sched *ts = this_ts();
	ts->inidle = 1;
	__tick_nohz_idle_enter(ts);
	local_irq_enable();
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_ts();

	/* The interrupt may have queued a timer earlier than the programmed wake-up. */
	if (ts->inidle)
		__tick_nohz_idle_enter(ts);
}

void tick_nohz_idle_exit(void)
{
	local_irq_disable();
	struct tick_sched *ts = this_ts();

	WARN_ON_ONCE(!ts->inidle);
	ts->inidle = 0;

	if (ts->idle_active || ts->tick_stopped) {
		ktime_t now = ktime_get();

		if (ts->idle_active)
			tick_nohz_stop_idle(ts, now);
		if (ts->tick_stopped) {
			tick_nohz_restart_sched_tick(ts, now);
			tick_nohz_account_idle_ticks(ts);
		}
	}
	local_irq_enable();
}

void tick_irq_enter(void)
{
	tick_check_oneshot_broadcast_this_cpu();

	struct tick_sched *ts = this_ts();
	if (!ts->idle_active && !ts->tick_stopped)
		return;

	ktime_t now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	/* jiffies only: the idle exit restarts the tick if the CPU leaves idle. */
	if (ts->tick_stopped)
		tick_nohz_update_jiffies(now);
}

ktime_t tick_nohz_get_sleep_length(void)
{
	return this_ts()->sleep_length;
}

int tick_nohz_tick_stopped(void)
{
	return this_ts()->tick_stopped;
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);

	if (!READ_ONCE(tick_nohz_active))
		return (u64)-1;

	ktime_t now = ktime_get();
	ktime_t idle;
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		idle = ts->idle_sleeptime;
	} else if (ts->idle_active && !nr_iowait_cpu(cpu)) {
		idle = ts->idle_sleeptime + (now - ts->idle_entrytime);
	} else {
		idle = ts->idle_sleeptime;
	}
	return (u64)(idle / 1000);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);

	if (!READ_ONCE(tick_nohz_active))
		return (u64)-1;

	ktime_t now = ktime_get();
	ktime_t iowait;
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		iowait = ts->iowait_sleeptime;
	} else if (ts->idle_active && nr_iowait_cpu(cpu) > 0) {
		iowait = ts->iowait_sleeptime + (now - ts->idle_entrytime);
	} else {
		iowait = ts->iowait_sleeptime;
	}
	return (u64)(iowait / 1000);
}

} // extern "C"
