/*
 * Processor hotplug: bringing processors up and down, holding hotplug off,
 * the legacy notifier chain and the real-time pinning of migrate-disabled
 * sections (kernel/cpu.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/notifier.h>
#include <varno/cpuhotplug.h>

/* Actions sent through the legacy chain; the processor number is the data. */
#define CPU_ONLINE         0x0002
#define CPU_UP_PREPARE     0x0003
#define CPU_UP_CANCELED    0x0004
#define CPU_DOWN_PREPARE   0x0005
#define CPU_DOWN_FAILED    0x0006
#define CPU_DEAD           0x0007
#define CPU_POST_DEAD      0x0009
/* OR-ed into every action while a suspend or resume moves the processors. */
#define CPU_TASKS_FROZEN   0x0010
#define CPU_DEAD_FROZEN    (CPU_DEAD | CPU_TASKS_FROZEN)

struct cpumask;

#ifdef __cplusplus
extern "C" {
#endif

/* True while the current hotplug operation is part of suspend or resume. */
extern bool cpuhp_tasks_frozen;
/* The processor start-up began on. */
extern int __boot_cpu_id;

int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
/* The same without cpu_add_remove_lock: the caller holds it (cpu_maps_update_begin). */
int __register_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);
/* Sends an action to the whole chain; a refusal is a fatal error. */
void cpu_notify_nofail(unsigned long val, unsigned int cpu);

/* Read side of the hotplug exclusion: the online set stays as it is; may sleep. */
void get_online_cpus(void);
void put_online_cpus(void);
/* Write side, held for a whole hotplug operation. */
void cpu_hotplug_begin(void);
void cpu_hotplug_done(void);
/* cpu_add_remove_lock: serialises hotplug requests. */
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
/* Nesting refusal of cpu_up/cpu_down (-EBUSY while raised). */
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);

int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
int do_cpu_up(unsigned int cpu, enum cpuhp_state target);
int do_cpu_down(unsigned int cpu, enum cpuhp_state target);

/* On a processor coming up, interrupts off: runs the starting section. */
void notify_cpu_starting(unsigned int cpu);
/* From a new processor's idle loop; acts only for CPUHP_AP_ONLINE_IDLE. */
void cpuhp_online_idle(enum cpuhp_state state);
/* From a dying processor's idle loop. */
void cpuhp_report_idle_dead(void);

/* After a processor has died: it leaves every address space's processor mask. */
void clear_tasks_mm_cpumask(int cpu);

/* Suspend and resume: every processor but the primary goes down and comes back. */
int freeze_secondary_cpus(int primary);
void enable_nonboot_cpus(void);

void boot_cpu_init(void);
void boot_cpu_state_init(void);
void cpuhp_threads_init(void);

void init_cpu_possible(const struct cpumask *src);
void init_cpu_present(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);

/* Hold off (and release) the unplug of the current processor while a task is pinned to it. */
void pin_current_cpu(void);
void unpin_current_cpu(void);

#ifdef __cplusplus
}
#endif

static inline int disable_nonboot_cpus(void)
{
	return freeze_secondary_cpus(0);
}
