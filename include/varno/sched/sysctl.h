/* Scheduler-side tunables (the sysctl table lists them): the hung-task detector's, real-time bandwidth's. */
#pragma once
#include <varno/types.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Hung-task detector (kernel/hung_task.cpp). */
extern int sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs;
extern int sysctl_hung_task_warnings;
extern unsigned int sysctl_hung_task_panic;
/* "khungtaskd": a new timeout is applied at once by waking it. */
extern struct task_struct *watchdog_task;
/* Skip the next check once (after the machine was paused). */
void reset_hung_task_detector(void);
struct ctl_table;
int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos);

/* Real-time bandwidth and round-robin slice rows (kernel/sched/sysctl.cpp). */
int sched_rt_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

#ifdef __cplusplus
}
#endif
