/*
 * Processor stoppers: a per-CPU thread ("migration/%u") that runs queued
 * stop works above every other task, and stop-machine, which runs a function
 * while every online processor waits with interrupts off.
 */
#pragma once
#include <varno/types.h>

struct cpumask;
typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;
/* One request queued on a processor's stopper. */
struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done; /* none for fire-and-forget works */
};

#ifdef __cplusplus
extern "C" {
#endif
/* Runs fn(arg) on processor cpu in its stopper and waits for it; -ENOENT when its stopper is off. */
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
/* Queues fn(arg) on cpu's stopper in the caller's work buffer; false when its stopper is off. */
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
			 struct cpu_stop_work *work_buf);
/* Both stoppers enter the stop-machine rendezvous; fn runs on cpu1. */
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
/* Runs fn(arg) in the stopper of every processor of cpumask and waits. */
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
/* As stop_cpus, -EAGAIN when another many-processor call is in flight. */
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
/* Runs fn on each online processor of cpus (the first online one when null), all others spinning with interrupts off. */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* The same, called from a processor that is not yet active (during its bring-up). */
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* Disable a processor's stopper and park it / enable and unpark it (processor hotplug). */
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
#ifdef __cplusplus
}
#endif
