/* The scheduler's debug views (kernel/sched/debug.cpp). */
#pragma once
#include <varno/types.h>

struct seq_file;
struct task_struct;
struct pid_namespace;
struct cfs_rq;
struct rt_rq;
struct dl_rq;

#ifdef __cplusplus
extern "C" {
#endif
/* /proc/<pid>/sched: the task's statistics, and a write clearing them. */
void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m);
void proc_sched_set_task(struct task_struct *p);
/* Header and every online CPU to the kernel log (the task-state dump). */
void sysrq_sched_debug_show(void);
/* Printers of one run queue of each class; m NULL prints to the log. */
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq);
void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq);
void print_dl_rq(struct seq_file *m, int cpu, struct dl_rq *dl_rq);
/*
 * One-line descriptions for a report of a machine that hangs, read
 * without locks: a task's state and class, and a processor's running task
 * with its run queue's class counts and real-time throttle. Return the
 * length written to buf.
 */
size_t sched_describe_task(struct task_struct *p, char *buf, size_t size);
size_t sched_describe_cpu(int cpu, char *buf, size_t size);
int init_sched_debug_procfs(void);
int sched_init_debug(void);
#ifdef __cplusplus
}
#endif
