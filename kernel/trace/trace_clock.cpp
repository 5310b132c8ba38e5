/*
 * The tracer's clocks: the cheap per-CPU scheduler clock, a global clock
 * that never goes backwards over all CPUs, an event counter and the tick
 * count since boot.
 */
#include <varno/trace_clock.h>
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/preempt.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <asm/tsc.h>

namespace {

// Readers share state in only two of these clocks: the global one keeps its last result under a
// lock, and the counter is one atomic.
struct trace_clock_struct {
	u64 prev_time;
	arch_spinlock_t lock;
} __attribute__((aligned(64)));

constinit struct trace_clock_struct trace_clock_struct;
constinit atomic64_t trace_counter = { 0 };

} // namespace

extern "C" u64 notrace trace_clock_local(void)
{
	u64 clock;

	preempt_disable_notrace();
	clock = sched_clock();
	preempt_enable_no_resched_notrace();
	return clock;
}
EXPORT_SYMBOL_GPL(trace_clock_local);

extern "C" u64 notrace trace_clock(void)
{
	return sched_clock_cpu(raw_smp_processor_id());
}

extern "C" u64 notrace trace_clock_jiffies(void)
{
	// The tick counter starts at INITIAL_JIFFIES, not 0, so that offset comes off first.
	return jiffies_64_to_clock_t(get_jiffies_64() - INITIAL_JIFFIES);
}

extern "C" u64 notrace trace_clock_global(void)
{
	unsigned long flags;
	u64 now;

	local_irq_save(flags);
	now = sched_clock_cpu(raw_smp_processor_id());
	// Masking interrupts doesn't stop an NMI, which may have hit this CPU while it held the lock;
	// spinning would hang, so it gets the unadjusted time, possibly behind prev_time.
	if (unlikely(in_nmi())) {
		local_irq_restore(flags);
		return now;
	}
	arch_spin_lock(&trace_clock_struct.lock);
	// The signed difference survives u64 wrap-around. With prev_time 1000, a reading of 990
	// becomes 1001, while 1000 stays, so equal stamps can occur.
	if ((s64)(now - trace_clock_struct.prev_time) < 0)
		now = trace_clock_struct.prev_time + 1;
	trace_clock_struct.prev_time = now;
	arch_spin_unlock(&trace_clock_struct.lock);
	local_irq_restore(flags);
	return now;
}

extern "C" u64 notrace trace_clock_counter(void)
{
	// The first caller gets 1.
	return (u64)atomic64_add_return(1, &trace_counter);
}

extern "C" u64 notrace trace_clock_x86_tsc(void)
{
	return rdtsc_ordered();
}
