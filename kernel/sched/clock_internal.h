/*
 * The scheduler clock's per-processor filter, shared with its tests, and
 * the run queue's reading of it, inline in the clock update of every
 * context switch.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/jiffies.h>
#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/sched/clock.h>
#ifndef __VARNO_HOST_TEST
#include <asm/paravirt.h>
#endif

/* One per processor; all nanoseconds. */
struct sched_clock_data {
	u64 tick_raw;  /* raw clock at the last tick */
	u64 tick_gtod; /* time of day at the last tick */
	u64 clock;     /* filtered clock last handed out */
};

DECLARE_PER_CPU(struct sched_clock_data, sched_clock_data_pcp);
/* Raised while sched_clock() is stable: its readings are used as they are. */
extern struct static_key sched_clock_stable_key;
/* Set by sched_clock_init(); before it an unstable clock reads 0. */
extern int sched_clock_running;

/* Local read: advance d's filtered clock to the raw reading now, clamped. */
u64 sched_clock_filter(struct sched_clock_data *d, u64 now);

/* Remote read: pull the earlier of the two filtered clocks up to the later. */
u64 sched_clock_couple(struct sched_clock_data *my, struct sched_clock_data *remote);

/* sched_clock_cpu() for a caller pinned to its processor (a run queue's lock held). */
extern "C" u64 sched_clock_cpu_pinned(int cpu);

/*
 * The raw clock for the filter: the paravirtual clock operation called
 * directly, without the exported sched_clock()'s own call (host tests
 * supply sched_clock() themselves).
 */
static __always_inline u64 sched_clock_raw(void)
{
#ifdef __VARNO_HOST_TEST
	return sched_clock();
#else
	return paravirt_sched_clock();
#endif
}

static inline u64 sched_clock_wrap_max(u64 x, u64 y)
{
	return (s64)(x - y) > 0 ? x : y;
}

static inline u64 sched_clock_wrap_min(u64 x, u64 y)
{
	return (s64)(x - y) < 0 ? x : y;
}

static inline bool sched_clock_cmpxchg(u64 *ptr, u64 old, u64 val)
{
	return AtomicRef(*ptr).compare_exchange(old, val, MemoryOrder::SeqCst, MemoryOrder::SeqCst);
}

/* The local read's body (sched_clock_filter()). */
static __always_inline u64 sched_clock_filter_local(struct sched_clock_data *d, u64 now)
{
	for (;;) {
		s64 delta = (s64)(now - d->tick_raw);
		if (delta < 0)
			delta = 0;
		u64 old_clock = READ_ONCE(d->clock);

		/*
		 * Never below the last value handed out or the time of day
		 * at the last tick, never more than one tick past that time
		 * of day (unless the last value already is). The reading is
		 * the tick's time of day plus a delta of at least 0, so it is
		 * never below that time of day: only the last value needs
		 * the comparison.
		 */
		u64 clock = d->tick_gtod + (u64)delta;
		u64 max_clock = sched_clock_wrap_max(old_clock, d->tick_gtod + TICK_NSEC);

		clock = sched_clock_wrap_max(clock, old_clock);
		clock = sched_clock_wrap_min(clock, max_clock);

		if (sched_clock_cmpxchg(&d->clock, old_clock, clock))
			return clock;
	}
}

/*
 * sched_clock_cpu_pinned()'s body. The caller cannot leave its processor,
 * as the run queue's clock is read under the queue's lock: a local reading
 * needs no preemption count of its own (an interrupt between the raw
 * reading and the filter's exchange is covered by the exchange); a remote
 * one takes the general path.
 */
static __always_inline u64 sched_clock_read_pinned(int cpu)
{
	if (static_key_enabled(&sched_clock_stable_key))
		return sched_clock_raw();
	if (unlikely(!READ_ONCE(sched_clock_running)))
		return 0;
	if (unlikely(cpu != (int)raw_smp_processor_id()))
		return sched_clock_cpu(cpu);
	return sched_clock_filter_local(this_cpu_ptr(&sched_clock_data_pcp), sched_clock_raw());
}
