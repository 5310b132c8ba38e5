/*
 * Scheduling policies and priorities of tasks: changing them, priority
 * boosting for rt_mutex, nice values, and the scheduling system calls.
 */
#pragma once
#include <varno/types.h>
#include <varno/sched/prio.h>
#include <uapi/varno/sched.h>

struct task_struct;
struct timespec;

#ifdef __cplusplus
extern "C" {
#endif

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi);
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);

/* Called with p->pi_lock held by the rt_mutex code. */
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);

void set_user_nice(struct task_struct *p, long nice);
int can_nice(const struct task_struct *p, const int nice);
int task_prio(const struct task_struct *p);
int task_nice(const struct task_struct *p);
void set_load_weight(struct task_struct *p);
void sched_set_stop_task(int cpu, struct task_struct *stop);
/* Every user task back to normal scheduling at nice 0 (the system-request key; any context). */
void normalize_rt_tasks(void);

/*
 * Parameter checks of a scheduling change to `policy` (the attr's own
 * policy, or the task's when the attr keeps it): 0 or -EINVAL.
 */
int sched_attr_check(const struct sched_attr *attr, int policy);
/* Scaled bandwidth runtime/period, 2^20 = one whole processor. */
u64 to_ratio(u64 period, u64 runtime);

void yield(void);
int yield_to(struct task_struct *p, bool preempt);

long sys_nice(int increment);
long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param);
long sys_sched_setparam(pid_t pid, struct sched_param *param);
long sys_sched_setattr(pid_t pid, struct sched_attr *uattr, unsigned int flags);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_getparam(pid_t pid, struct sched_param *param);
long sys_sched_getattr(pid_t pid, struct sched_attr *uattr, unsigned int size, unsigned int flags);
long sys_sched_yield(void);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, struct timespec *interval);

#ifdef __cplusplus
}
#endif
