/*
 * STAND-IN for the cpuset controller as memory policies see it, until it
 * exists: no cpuset ever rebinds and a task's allowed nodes are its
 * mems_allowed.
 */
#include "mempolicy_standin.h"
#include <varno/sched.h>

bool current_cpuset_is_being_rebound(void) { return false; }

nodemask_t cpuset_mems_allowed(struct task_struct *tsk) { return tsk->mems_allowed; }

int cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask)
{
	return nodes_intersects(*nodemask, current->mems_allowed);
}
