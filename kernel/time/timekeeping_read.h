/*
 * The monotonic clock's reading, inline: ktime_get() is built from it, and
 * the callers of this directory that read the clock on every call of theirs
 * use it directly.
 */
#pragma once
#include <varno/bug.h>
#include <varno/compiler.h>
#include "timekeeping_internal.h"
#include <asm/tsc.h>

/*
 * rdtsc_ordered() with the two halves joined where rdtsc leaves them: the
 * high half shifted into the low one's register, no moves around it.
 */
static __always_inline cycle_t tk_rdtsc_ordered(void)
{
	cycle_t cycles;
	alternative_2("", "mfence", X86_FEATURE_MFENCE_RDTSC, "lfence", X86_FEATURE_LFENCE_RDTSC);
	asm volatile("rdtsc\n\tshl $32, %%rdx\n\tor %%rdx, %%rax" : "=a"(cycles) : : "rdx");
	return cycles;
}

/*
 * The clock source's read: the TSC's, the clock source of nearly every
 * machine, inline; any other through its pointer.
 */
static __always_inline cycle_t tk_clock_read_inline(const struct tk_read_base *tkr)
{
	/*
	 * The pointer is compared in memory and read again for any other
	 * clock: the reading is checked by the caller's sequence count either
	 * way.
	 */
	if (likely(tkr->clock == &clocksource_tsc))
		return tk_rdtsc_ordered();
	struct clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

/* The body of ktime_get(): inline in a caller, it costs neither a call nor a frame of its own. */
static __always_inline ktime_t __ktime_get(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_cycles_to_ns(&tk->tkr_mono, tk_clock_read_inline(&tk->tkr_mono));
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, nsecs);
}
