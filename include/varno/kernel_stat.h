/*
 * Per-processor interrupt and softirq counts, as /proc/stat and
 * /proc/softirqs read them (without locks: one processor's values may be
 * slightly behind another's).
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/interrupt.h>
#include <varno/sched/cputime.h>

/* One processor's counts, written only by that processor. */
struct kernel_stat {
	unsigned long irqs_sum;               /* device interrupts handled, over all lines */
	unsigned int softirqs[NR_SOFTIRQS];   /* runs of each softirq's handler */
};

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(struct kernel_stat, kstat);
/* Idle and I/O-wait time of a processor in ticks (fs/proc/stat.cpp). */
u64 get_idle_time(int cpu);
u64 get_iowait_time(int cpu);
#ifdef __cplusplus
}
#endif

#define kstat_cpu(cpu) per_cpu(kstat, cpu)

static inline unsigned long kstat_cpu_irqs_sum(unsigned int cpu)
{
	return kstat_cpu(cpu).irqs_sum;
}

static inline void kstat_incr_softirqs_this_cpu(unsigned int irq)
{
	__this_cpu_inc(kstat.softirqs[irq]);
}

static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return kstat_cpu(cpu).softirqs[irq];
}
