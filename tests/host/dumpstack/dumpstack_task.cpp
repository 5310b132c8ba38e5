/*
 * The tasks of the host stack dumper: the running one, whose stack is the
 * boot stack of the environment, and another one whose stack is gone.
 */
#include "host_prefix.h"
#include <varno/sched.h>
#include "host_unprefix.h"

extern "C" {
extern char init_thread_union[];

static struct task_struct *running_task(void)
{
	static struct task_struct task;
	task.stack = init_thread_union;
	atomic_set(&task.stack_refcount, 1);
	return &task;
}

/* The running task, whose page-fault-disable count the user-stack reader raises. */
struct task_struct *current_task = running_task();

struct task_struct *host_other_task(void)
{
	static struct task_struct task;
	return &task;
}

/* The host's stacks are static: dropping the last pin frees nothing. */
void put_task_stack(struct task_struct *tsk)
{
	atomic_dec(&tsk->stack_refcount);
}

/* No scheduler text on the host. */
int in_sched_functions(unsigned long addr)
{
	return 0;
}
}

/* The host's tasks never run under the graph tracer: no return address is replaced. */
unsigned long ftrace_graph_ret_addr(struct task_struct *, int *, unsigned long ret, unsigned long *)
{
	return ret;
}

/* Nor does any client of the function tracer own a trampoline there. */
int is_ftrace_trampoline(unsigned long)
{
	return 0;
}
