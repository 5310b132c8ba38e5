/*
 * What memory policies ask of cpusets and of the scheduler's NUMA
 * balancing, neither of which is built yet (mm/mempolicy_standin.cpp).
 */
#pragma once
#include <varno/nodemask.h>
#include <varno/sched/numa_balancing.h>

struct task_struct;
struct page;

/* Is the current task's cpuset changing its allowed nodes right now? */
bool current_cpuset_is_being_rebound(void);
/* The nodes the task's cpuset allows. */
nodemask_t cpuset_mems_allowed(struct task_struct *tsk);
/* Does the set intersect the current task's allowed nodes? */
int cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask);
/* The scheduler's filter of NUMA-hinting migrations. */
bool should_numa_migrate_memory(struct task_struct *p, struct page *page, int src_nid, int dst_cpu);
