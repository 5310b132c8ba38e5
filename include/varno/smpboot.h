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
/* Threads of online CPUs leaving the mask park, those entering it unpark; 0. */
int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread,
					 const struct cpumask *new_mask);

/*
 * The handshake through which a dying CPU and the CPU taking it down agree
 * that it has died; also consulted before the CPU is started again.
 */
/* Before starting cpu: 0, -EBUSY (it died late; go on), -EAGAIN (it never died) or -EIO. */
int cpu_check_up_prepare(int cpu);
/* A prepared CPU that could not be started: the next bring-up may prepare it again. */
void cpu_cancel_up_prepare(int cpu);
/* The new CPU itself, once it runs. */
void cpu_set_state_online(int cpu);
int cpu_report_state(int cpu);
/* The surviving CPU waits up to seconds for cpu to report its death; true if it did. */
bool cpu_wait_death(unsigned int cpu, int seconds);
/* The dying CPU, last thing before it stops; false if the waiter had given up. */
bool cpu_report_death(void);

/* The scheduler's start-up: the current task is the boot CPU's idle task. */
void idle_thread_set_boot_cpu(void);
#ifdef __cplusplus
}
#endif

static inline int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	return smpboot_register_percpu_thread_cpumask(plug_thread, cpu_possible_mask);
}
