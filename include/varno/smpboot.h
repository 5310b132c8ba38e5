/*
 * Per-CPU kernel threads that live and park with their processor.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>

struct task_struct;

/* Registered by the subsystem that owns the threads; the callbacks run in the thread. */
struct smp_hotplug_thread {
	struct task_struct **store; /* each CPU's thread (a per-CPU variable) */
	struct list_head list;               /* on hotplug_threads */
	int (*thread_should_run)(unsigned int cpu); /* preemption disabled */
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	cpumask_var_t cpumask;
	bool selfparking;
	const char *thread_comm;             /* one %u: the CPU number */
};

/* Status of one thread. */
enum {
	HP_THREAD_NONE = 0,   /* never set up */
	HP_THREAD_ACTIVE = 1,
	HP_THREAD_PARKED = 2,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

#ifdef __cplusplus
extern "C" {
#endif
int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread,
					   const struct cpumask *cpumask);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
#ifdef __cplusplus
}
#endif

static inline int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	return smpboot_register_percpu_thread_cpumask(plug_thread, cpu_possible_mask);
}
