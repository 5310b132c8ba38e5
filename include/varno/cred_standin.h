/*
 * STAND-IN for the resource-limit, owner-check and security-hook services
 * the scheduling system calls need, until resource limits and the security
 * framework exist (kernel/cred_standin.cpp). Capabilities (capable) and
 * process-id lookups (find_task_by_vpid) are the real ones now
 * (varno/capability.h, varno/pid.h).
 *
 * The rule it applies: a kernel thread (PF_KTHREAD) has unlimited resource
 * limits; any other task the default limits (nice and real-time-priority
 * limits 0, real-time CPU time unlimited). Security hooks allow everything,
 * and every caller counts as the owner of every task.
 */
#pragma once
#include <varno/types.h>
#include <varno/capability.h>
#include <varno/pid.h>

struct task_struct;

#define RLIMIT_NICE    13
#define RLIMIT_RTPRIO  14
#define RLIMIT_RTTIME  15
#define RLIM_INFINITY  (~0UL)

#ifdef __cplusplus
extern "C" {
#endif
unsigned long task_rlimit(const struct task_struct *task, unsigned int limit);
unsigned long task_rlimit_max(const struct task_struct *task, unsigned int limit);
/* The caller may change p's scheduling as p's owner. */
bool cred_standin_same_owner(const struct task_struct *p);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_setnice(struct task_struct *p, int nice);
#ifdef __cplusplus
}
#endif
