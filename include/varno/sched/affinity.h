/*
 * The processors a task may run on, and moving tasks between them.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/migrate_disable.h>


struct task_struct;
struct rq;

/* What the stopper of a task's old processor is asked to do. */
struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
};

#ifdef __cplusplus
extern "C" {
#endif
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, bool check);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask);
struct rq *move_queued_task(struct rq *rq, struct task_struct *p, int new_cpu);
struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu);
int migration_cpu_stop(void *data);
int select_fallback_rq(int cpu, struct task_struct *p);
int migrate_me(void);
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask);
long sched_getaffinity(pid_t pid, struct cpumask *mask);
long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr);
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr);

/* Processors being taken down (kept by the hot-unplug code). */
extern struct mutex sched_down_mutex;
extern struct cpumask sched_down_cpumask;
/* Processor hotplug: cpu enters / leaves sched_down_cpumask around its take-down. */
void tell_sched_cpu_down_begin(int cpu);
void tell_sched_cpu_down_done(int cpu);
#ifdef __cplusplus
}
#endif
