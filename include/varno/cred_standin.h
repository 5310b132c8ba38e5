/*
 * STAND-IN for the security hooks the scheduling system calls take, until
 * the security framework exists (kernel/cred_standin.cpp): every hook allows
 * everything, as a framework without modules does.
 */
#pragma once
#include <varno/types.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_setnice(struct task_struct *p, int nice);
#ifdef __cplusplus
}
#endif
