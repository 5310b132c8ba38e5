/* Test controls of the task services faked in taskinfo_fakes.cpp. */
#pragma once

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
/*
 * wait_task_inactive answers the values of this list in turn (then 0);
 * taskinfo_wait_calls counts its calls.
 */
void taskinfo_script_wait(const unsigned long *answers, int n);
extern int taskinfo_wait_calls;
/* Calls of put_task_stack. */
extern int taskinfo_stack_puts;

/*
 * A fake process table behind the boot task. Threads use our address space
 * (its user count set by taskinfo_reset_processes), another one, or none.
 */
enum taskinfo_mm { TASKINFO_NO_MM, TASKINFO_OUR_MM, TASKINFO_OTHER_MM };
void taskinfo_reset_processes(int our_mm_users);
/* Adds a process with these threads (the first leads) and live count; returns the leader. */
struct task_struct *taskinfo_add_process(bool kthread, const enum taskinfo_mm *threads, int nthreads,
					 int live);
void taskinfo_free_processes(void);
#ifdef __cplusplus
}
#endif
