/*
 * The scheduler's side of NUMA balancing: the switch, moving and swapping
 * tasks between processors, and the preferred node.
 */
#pragma once
#include <varno/types.h>

struct task_struct;
struct ctl_table;

#ifdef __cplusplus
extern "C" {
#endif
/* On while positive (the "numa_balancing" sysctl and the boot default). */
extern int sched_numa_balancing;
void set_numabalancing_state(bool enabled);
/* Moves p to target_cpu: 0, or -EINVAL when p may not run there. */
int migrate_task_to(struct task_struct *p, int target_cpu);
/* Exchanges the processors of cur and p in one step: 0, -EINVAL or -EAGAIN. */
int migrate_swap(struct task_struct *cur, struct task_struct *p);
/* Changes p's preferred node, keeping the run queue's per-node counts right. */
void sched_setnuma(struct task_struct *p, int nid);
int sysctl_numa_balancing(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_schedstats(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
#ifdef __cplusplus
}
#endif
