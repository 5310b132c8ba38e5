/*
 * What the log, the stack dumper and the debug checks read of a task: the
 * services they were written against before tasks existed, now answered
 * from the task record.
 */
#include <varno/sched.h>
#include <varno/cpumask.h>
#include "../printk/internal.h"

extern "C" {

struct task_struct *current_task_standin(void)
{
	return current;
}

int task_pid_nr_standin(struct task_struct *task)
{
	return task->pid;
}

const char *task_comm_standin(struct task_struct *task)
{
	return task->comm;
}

void *task_stack_standin(struct task_struct *task)
{
	return task->stack;
}

/* A task that may run only on this processor (or is pinned to it) cannot be moved away. */
bool task_pinned_to_cpu_standin(struct task_struct *task, unsigned int cpu)
{
	if (task->migrate_disable)
		return true;
	return task->nr_cpus_allowed == 1 && cpumask_test_cpu((int)cpu, &task->cpus_allowed);
}

unsigned int task_migrate_disable_count_standin(struct task_struct *task)
{
	return (unsigned int)task->migrate_disable;
}

}
