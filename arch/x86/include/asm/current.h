/*
 * The running task: one per-CPU pointer, switched by __switch_to. Before the
 * scheduler starts it already names the boot task (init_task), so `current`
 * is valid from the first instruction of start_kernel.
 */
#pragma once
#include <varno/percpu.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(struct task_struct *, current_task);
#ifdef __cplusplus
}
#endif

static __always_inline struct task_struct *get_current(void)
{
	return this_cpu_read_stable(current_task);
}

#define current get_current()

/*
 * The running task read afresh, one instruction each time: for the owner
 * word of a lock turn in line, where a long hot function would otherwise
 * keep the one read of `current` across its whole body, in a spill slot
 * it stores and reloads.
 */
static __always_inline struct task_struct *get_current_fresh(void)
{
	return this_cpu_read(current_task);
}
