/*
 * STAND-IN for the credentials, resource-limit, process-identifier and
 * security-hook services the scheduling system calls need, until the
 * processes and credentials subsystems exist (kernel/cred_standin.cpp).
 *
 * The rule it applies: there are no users yet, so a kernel thread
 * (PF_KTHREAD) holds every capability and unlimited resource limits; any
 * other task holds no capability and the default limits (nice and
 * real-time-priority limits 0, real-time CPU time unlimited). Security hooks
 * allow everything. Only the caller itself can be found by number.
 */
#pragma once
#include <varno/types.h>

struct task_struct;

#define CAP_SYS_NICE   23

#define RLIMIT_NICE    13
#define RLIMIT_RTPRIO  14
#define RLIMIT_RTTIME  15
#define RLIM_INFINITY  (~0UL)

#ifdef __cplusplus
extern "C" {
#endif
bool capable(int cap);
unsigned long task_rlimit(const struct task_struct *task, unsigned int limit);
unsigned long task_rlimit_max(const struct task_struct *task, unsigned int limit);
/* The caller may change p's scheduling as p's owner. */
bool cred_standin_same_owner(const struct task_struct *p);
struct task_struct *find_task_by_vpid(pid_t nr);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_setnice(struct task_struct *p, int nice);
#ifdef __cplusplus
}
#endif
