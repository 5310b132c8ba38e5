/*
 * What memory policies ask of cpusets, not built yet
 * (mm/mempolicy_standin.cpp); the scheduler's NUMA-balancing filter comes
 * with its header.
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
