/* The scheduler clock's per-processor filter, shared with its tests. */
#pragma once
#include <varno/types.h>

/* One per processor; all nanoseconds. */
struct sched_clock_data {
	u64 tick_raw;  /* raw clock at the last tick */
	u64 tick_gtod; /* time of day at the last tick */
	u64 clock;     /* filtered clock last handed out */
};

/* Local read: advance d's filtered clock to the raw reading now, clamped. */
u64 sched_clock_filter(struct sched_clock_data *d, u64 now);

/* Remote read: pull the earlier of the two filtered clocks up to the later. */
u64 sched_clock_couple(struct sched_clock_data *my, struct sched_clock_data *remote);

/* sched_clock_cpu() for a caller pinned to its processor (a run queue's lock held). */
extern "C" u64 sched_clock_cpu_pinned(int cpu);
