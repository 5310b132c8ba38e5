/*
 * Running a function on processors while every other processor waits with
 * interrupts off.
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

extern "C" {
/* Runs fn on each processor of cpus (all online ones when null). */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* The same, called from a processor that is not yet marked online. */
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* Runs fn(arg) on processor cpu in its stopper and waits for it; -ENOENT when cpu cannot run it. */
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
}
