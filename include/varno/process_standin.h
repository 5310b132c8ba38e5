/*
 * STAND-IN declarations of services that the process system calls use and
 * that other subsystems will provide (kernel/sys_standin.cpp): the
 * process-event connector and scheduling autogroups. Each owner's
 * header takes its declaration over.
 */
#pragma once

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
void proc_sid_connector(struct task_struct *task);
void proc_comm_connector(struct task_struct *task);
void sched_autogroup_create_attach(struct task_struct *p);
#ifdef __cplusplus
}
#endif
