/*
 * local_clock() in line, for the few callers that read it on every
 * packet (the send and acknowledgement stamps of TCP): the per-processor
 * filter of an unstable raw clock and its reading by the running
 * processor. The scheduler's clock code builds on the same pieces
 * (kernel/sched/clock_internal.h).
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/jiffies.h>
#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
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
 * local_clock()'s body: the raw clock while it is stable, else this
 * processor's filtered clock, read under a raised preempt count so that
 * the reading and the filter are of one processor (an interrupt between
 * the two is covered by the filter's exchange).
 */
static __always_inline u64 local_clock_inline(void)
{
	if (static_key_enabled(&sched_clock_stable_key))
		return sched_clock_raw();
	if (unlikely(!READ_ONCE(sched_clock_running)))
		return 0;

	preempt_disable_notrace();
	const u64 clock = sched_clock_filter_local(this_cpu_ptr(&sched_clock_data_pcp), sched_clock_raw());
	preempt_enable_notrace();
	return clock;
}
