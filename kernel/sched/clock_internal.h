/*
 * The scheduler clock's per-processor filter, shared with its tests, and
 * the run queue's reading of it, inline in the clock update of every
 * context switch.
 */
#pragma once
#include <varno/types.h>
#include <varno/smp.h>
#include <varno/sched/clock.h>
#include <varno/sched/clock_local.h>

/* Local read: advance d's filtered clock to the raw reading now, clamped. */
u64 sched_clock_filter(struct sched_clock_data *d, u64 now);

/* Remote read: pull the earlier of the two filtered clocks up to the later. */
u64 sched_clock_couple(struct sched_clock_data *my, struct sched_clock_data *remote);

/* sched_clock_cpu() for a caller pinned to its processor (a run queue's lock held). */
extern "C" u64 sched_clock_cpu_pinned(int cpu);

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
