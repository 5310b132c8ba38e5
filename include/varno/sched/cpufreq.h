/*
 * The scheduler's utilisation hooks for frequency governors: one record per
 * processor, called by the scheduling classes from their hot paths on the
 * processor itself, with the run queue's clock.
 */
#pragma once
#include <varno/types.h>

struct update_util_data {
	void (*func)(struct update_util_data *data, u64 time, unsigned int flags);
};

#define SCHED_CPUFREQ_RT     1U
#define SCHED_CPUFREQ_DL     2U
#define SCHED_CPUFREQ_IOWAIT 4U
#define SCHED_CPUFREQ_RT_DL  (SCHED_CPUFREQ_RT | SCHED_CPUFREQ_DL)

#ifdef __cplusplus
extern "C" {
#endif
void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
				  void (*func)(struct update_util_data *data, u64 time, unsigned int flags));
void cpufreq_remove_update_util_hook(int cpu);
/* The installed hook of a processor, or null; read with preemption off. */
struct update_util_data *cpufreq_update_util_hook(int cpu);
#ifdef __cplusplus
}
#endif
