/*
 * STAND-IN declarations of services that the process system calls use and
 * that other subsystems will provide (kernel/sys_standin.cpp): scheduling
 * autogroups. Each owner's header takes its declaration over.
 */
#pragma once

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
void sched_autogroup_create_attach(struct task_struct *p);
#ifdef __cplusplus
}
#endif
