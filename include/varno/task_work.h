/*
 * Task work: callbacks a task runs in its own context at a safe point (on
 * its way back to user mode, in signal handling, and last during exit).
 */
#pragma once
#include <varno/types.h>

struct task_struct;

typedef void (*task_work_func_t)(struct callback_head *);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func)
{
	twork->func = func;
}

#ifdef __cplusplus
extern "C" {
#endif

int task_work_add(struct task_struct *task, struct callback_head *twork, bool notify);
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
void task_work_run(void);

#ifdef __cplusplus
}
#endif

/* The exiting task's last run (PF_EXITING set): nothing can be queued after it. */
static inline void exit_task_work(struct task_struct *task)
{
	task_work_run();
}
