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

#ifdef __cplusplus
extern "C" {
#endif
/* Device interrupts handled on each processor, over all lines. */
DECLARE_PER_CPU(unsigned long, kstat_irqs_sum);
/* Idle and I/O-wait time of a processor in ticks (fs/proc/stat.cpp). */
u64 get_idle_time(int cpu);
u64 get_iowait_time(int cpu);
#ifdef __cplusplus
}
#endif

static inline unsigned long kstat_cpu_irqs_sum(unsigned int cpu)
{
	return per_cpu(kstat_irqs_sum, cpu);
}

static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return per_cpu(softirq_kstat, cpu)[irq];
}
