/*
 * The memory nodes a task may allocate from: changed under the task's lock
 * and its mems_allowed_seq counter, so a reader can tell it raced a change.
 */
#pragma once
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/seqlock.h>
#include <varno/irqflags.h>
#include <varno/nodemask.h>
#include <asm/current.h>

/* Lets the current task allocate from exactly the nodes of nodemask. */
static inline void set_mems_allowed(nodemask_t nodemask)
{
	unsigned long flags;

	task_lock(current);
	local_irq_save(flags);
	write_seqcount_begin(&current->mems_allowed_seq);
	current->mems_allowed = nodemask;
	write_seqcount_end(&current->mems_allowed_seq);
	local_irq_restore(flags);
	task_unlock(current);
}

/* Before cpusets are set up the boot task may allocate from every node. */
static inline void cpuset_init_current_mems_allowed(void)
{
	nodes_setall(current->mems_allowed);
}
