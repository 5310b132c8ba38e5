/*
 * Processor hotplug notifications.
 */
#pragma once
#include <varno/types.h>
#include <varno/notifier.h>

#define CPU_ONLINE         0x0002
#define CPU_UP_PREPARE     0x0003
#define CPU_UP_CANCELED    0x0004
#define CPU_DOWN_PREPARE   0x0005
#define CPU_DOWN_FAILED    0x0006
#define CPU_DEAD           0x0007
#define CPU_TASKS_FROZEN   0x0010
#define CPU_DEAD_FROZEN    (CPU_DEAD | CPU_TASKS_FROZEN)

#ifdef __cplusplus
extern "C" {
#endif
int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
/* Read side of the processor hotplug lock: the online set stays as it is. */
void get_online_cpus(void);
void put_online_cpus(void);
/* Hold off (and release) the unplug of the current processor while a task is pinned to it. */
void pin_current_cpu(void);
void unpin_current_cpu(void);
#ifdef __cplusplus
}
#endif
