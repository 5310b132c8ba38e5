/*
 * What start-up and the CPU-hotplug code call in the scheduler.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Once, after the secondary CPUs are up: the first domain build. */
void sched_init_smp(void);

/* Hotplug states "sched:starting" and "sched:active". */
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);

/* Around a CPU's take-down: migrate_me keeps tasks off it meanwhile. */
void tell_sched_cpu_down_begin(int cpu);
void tell_sched_cpu_down_done(int cpu);

#ifdef __cplusplus
}
#endif
