/*
 * STAND-IN for the cpuset controller and the scheduler's NUMA balancing as
 * memory policies see them, until those exist: no cpuset ever rebinds, a
 * task's allowed nodes are its mems_allowed, and balancing's filter lets
 * every hinting move through.
 */
#include "mempolicy_standin.h"
#include <varno/sched.h>

bool current_cpuset_is_being_rebound(void) { return false; }

nodemask_t cpuset_mems_allowed(struct task_struct *tsk) { return tsk->mems_allowed; }

int cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask)
{
	return nodes_intersects(*nodemask, current->mems_allowed);
}

bool should_numa_migrate_memory(struct task_struct *, struct page *, int, int) { return true; }
