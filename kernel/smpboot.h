/*
 * The per-CPU thread and idle-task entry points of CPU hotplug and start-up.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/atomic.h>

struct task_struct;

/* Each CPU's idle task (the boot CPU's is its boot task). */
DECLARE_PER_CPU(struct task_struct *, idle_threads);
/* Each CPU's death-handshake word (9 dead and acknowledged, 3 coming up, 2 online, 7 dead, 11 broken, 23 dead late). */
DECLARE_PER_CPU(atomic_t, cpu_hotplug_state);

#ifdef __cplusplus
extern "C" {
#endif
/* The CPU's idle task, re-initialised for it; -ENOMEM error pointer when it has none. */
struct task_struct *idle_thread_get(unsigned int cpu);
/* SMP start-up: an idle task for every other possible CPU. */
void idle_threads_init(void);

/* Hotplug steps: "threads:prepare", "smpboot/threads:online" and CPU takedown. */
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);
#ifdef __cplusplus
}
#endif
