/*
 * What the stack dumper needs from tasks, tracers and the symbol service.
 * Several of these are STAND-INs until those subsystems exist; each says so.
 */
#pragma once
#include <varno/ftrace.h>
#include <varno/types.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <asm/page.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/module.h>
#include <varno/extable.h>

struct task_struct;

extern "C" {
/* entry_64.S: ends the current task with do_exit(signr) on its own stack. */
__noreturn void rewind_stack_do_exit(int signr);
extern char init_thread_union[];
extern char _stext[], _etext[], _sinittext[], _einittext[];
}
DECLARE_PER_CPU(char *, irq_stack_ptr);

/* Size of the per-processor interrupt stack that ends at irq_stack_ptr. */
#define IRQ_STACK_BYTES (16 * 1024UL)

static inline void *dumpstack_task_stack(struct task_struct *task)
{
	return (task ? task : current)->stack;
}

/* Pins the stack pages of a task that may exit meanwhile; none when they are gone. */
static inline void *dumpstack_get_task_stack(struct task_struct *task)
{
	int v = atomic_read(&task->stack_refcount);
	while (v) {
		int seen = atomic_cmpxchg(&task->stack_refcount, v, v + 1);
		if (seen == v) {
			void *stack = READ_ONCE(task->stack);
			if (!stack)
				put_task_stack(task);
			return stack;
		}
		v = seen;
	}
	return nullptr;
}
/* The last pin frees the pages of a task that has exited. */
static inline void dumpstack_put_task_stack(struct task_struct *task)
{
	put_task_stack(task);
}

/* Where a switched-out task's stack walk starts; the running task has none. */
static inline unsigned long *dumpstack_task_saved_sp(struct task_struct *task)
{
	if (task == current)
		return nullptr;
	return (unsigned long *)task->thread.sp;
}

/* The trap the current task recorded last (the traps and the page-fault oops record it). */
static inline int dumpstack_trap_nr(void)
{
	return (int)current->thread.trap_nr;
}

static inline unsigned long *dumpstack_irq_stack_end(void)
{
	return (unsigned long *)this_cpu_read(irq_stack_ptr);
}

/* Kernel text: core text, init text while it is still there, module text. */
static inline bool dumpstack_kernel_text_address(unsigned long addr)
{
	return kernel_text_address(addr);
}

/* A return address the graph tracer replaced shows as the real one. */
static inline unsigned long dumpstack_graph_ret_addr(struct task_struct *task, int *idx,
						     unsigned long ret, unsigned long *retp)
{
	return ftrace_graph_ret_addr(task, idx, ret, retp);
}

static inline bool dumpstack_in_sched_functions(unsigned long addr)
{
	return in_sched_functions(addr);
}
