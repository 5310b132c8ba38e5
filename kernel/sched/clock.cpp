/*
 * The scheduler's clock.
 *
 * sched_clock() is fast but on some machines drifts between processors,
 * jumps, or stops in deep idle. When it is known to be stable it is used
 * as it is; otherwise every processor keeps a filtered clock that follows
 * it but never goes backwards and never runs more than one tick ahead of
 * the time of day sampled at the last tick. Two processors' filtered clocks
 * are pulled to the later of the two whenever one reads the other's, so
 * times compared across processors stay ordered.
 */
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/nmi.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/timekeeping.h>
#include <varno/workqueue.h>
#include <varno/sched/clock.h>
#include "clock_internal.h"
#include <varno/jiffies.h>

constinit struct static_key sched_clock_stable_key = {};
constinit int sched_clock_running = 0;
DEFINE_PER_CPU(struct sched_clock_data, sched_clock_data_pcp);

namespace {

constinit int sched_clock_stable_early = 0;

void clear_sched_clock_stable_work(struct work_struct *work);
constinit DECLARE_WORK(sched_clock_work, clear_sched_clock_stable_work);

/* The global monotonic time the per-CPU clocks are kept within a tick of. */
inline u64 gtod_now(void)
{
	return ktime_get_ns();
}

void mark_stable(void)
{
	if (!static_key_enabled(&sched_clock_stable_key))
		static_key_slow_inc(&sched_clock_stable_key);
}

void mark_unstable(void)
{
	if (static_key_enabled(&sched_clock_stable_key))
		static_key_slow_dec(&sched_clock_stable_key);
}

/*
 * While the raw clock is stable no tick samples the per-processor data: it
 * still holds the last tick before (or sched_clock_init's start), and the
 * filtered clocks would resume from there, behind every raw reading handed
 * out meanwhile, by as long as the clock was stable. Nothing writes that
 * data while the key is raised, so this processor's raw reading and time
 * of day can be stamped into every processor's before it is lowered: the
 * filtered clocks then go on from the raw clock's present value.
 */
void restamp_for_unstable(void)
{
	unsigned long flags;
	int cpu;

	local_irq_save(flags);
	const u64 gtod = gtod_now();
	const u64 raw = sched_clock_raw();
	local_irq_restore(flags);

	for_each_possible_cpu(cpu) {
		struct sched_clock_data *scd = per_cpu_ptr(&sched_clock_data_pcp, cpu);

		scd->tick_gtod = gtod;
		scd->tick_raw = raw;
		WRITE_ONCE(scd->clock, sched_clock_wrap_max(scd->clock, raw));
	}
}

void clear_sched_clock_stable_work(struct work_struct *work)
{
	if (!static_key_enabled(&sched_clock_stable_key))
		return;
	restamp_for_unstable();
	mark_unstable();
}

} // namespace

u64 sched_clock_filter(struct sched_clock_data *d, u64 now)
{
	return sched_clock_filter_local(d, now);
}

u64 sched_clock_couple(struct sched_clock_data *my, struct sched_clock_data *remote)
{
	for (;;) {
		u64 this_clock = READ_ONCE(my->clock);
		u64 remote_clock = READ_ONCE(remote->clock);

		/* Move whichever clock is behind up to the other. */
		if ((s64)(remote_clock - this_clock) < 0) {
			if (sched_clock_cmpxchg(&remote->clock, remote_clock, this_clock))
				return this_clock;
		} else {
			if (sched_clock_cmpxchg(&my->clock, this_clock, remote_clock))
				return remote_clock;
		}
	}
}

extern "C" {

int sched_clock_stable(void)
{
	return static_key_enabled(&sched_clock_stable_key);
}

u64 sched_clock_cpu(int cpu)
{
	if (sched_clock_stable())
		return sched_clock_raw();
	if (unlikely(!READ_ONCE(sched_clock_running)))
		return 0;

	preempt_disable_notrace();
	struct sched_clock_data *scd = per_cpu_ptr(&sched_clock_data_pcp, cpu);
	u64 clock;
	if (cpu != (int)raw_smp_processor_id()) {
		struct sched_clock_data *my = this_cpu_ptr(&sched_clock_data_pcp);
		sched_clock_filter(my, sched_clock_raw());
		clock = sched_clock_couple(my, scd);
	} else {
		clock = sched_clock_filter(scd, sched_clock_raw());
	}
	preempt_enable_notrace();
	return clock;
}

u64 sched_clock_cpu_pinned(int cpu)
{
	return sched_clock_read_pinned(cpu);
}

/*
 * sched_clock_cpu() of the reader's own processor, without the general
 * read's call and its local-or-remote test.
 */
u64 local_clock(void)
{
	return local_clock_inline();
}

u64 running_clock(void)
{
	return local_clock();
}

void sched_clock_tick(void)
{
	if (sched_clock_stable() || unlikely(!READ_ONCE(sched_clock_running)))
		return;

	WARN_ON_ONCE(!irqs_disabled());

	struct sched_clock_data *scd = this_cpu_ptr(&sched_clock_data_pcp);
	scd->tick_gtod = gtod_now();
	scd->tick_raw = sched_clock_raw();
	sched_clock_filter(scd, scd->tick_raw);
}

void sched_clock_idle_sleep_event(void)
{
	sched_clock_cpu((int)raw_smp_processor_id());
}

void sched_clock_idle_wakeup_event(u64 delta_ns)
{
	/* Suspended time-keeping has no time of day to sample. */
	if (timekeeping_suspended)
		return;
	sched_clock_tick();
	/* The time spent without the clock is no lockup. */
	touch_softlockup_watchdog_sched();
}

void __init sched_clock_init(void)
{
	u64 now = gtod_now();
	int cpu;

	for_each_possible_cpu(cpu) {
		struct sched_clock_data *scd = per_cpu_ptr(&sched_clock_data_pcp, cpu);
		scd->tick_raw = 0;
		scd->tick_gtod = now;
		scd->clock = now;
	}

	WRITE_ONCE(sched_clock_running, 1);
	/* Pairs with the barrier in set/clear_sched_clock_stable. */
	smp_mb();

	if (READ_ONCE(sched_clock_stable_early))
		mark_stable();
	else
		mark_unstable();
}

void set_sched_clock_stable(void)
{
	WRITE_ONCE(sched_clock_stable_early, 1);
	smp_mb();
	if (READ_ONCE(sched_clock_running))
		mark_stable();
}

void clear_sched_clock_stable(void)
{
	WRITE_ONCE(sched_clock_stable_early, 0);
	smp_mb();
	/* Lowering the key may sleep: leave it to process context. */
	if (READ_ONCE(sched_clock_running))
		schedule_work(&sched_clock_work);
}

} // extern "C"
