/* Process events reported to listeners of the process connector. */
#pragma once

struct task_struct;

#define PROC_EVENT_UID 0x00000004
#define PROC_EVENT_GID 0x00000040

#ifdef __cplusplus
extern "C" {
#endif

void proc_id_connector(struct task_struct *task, int which_id);
/* A tracer attached (which_id PTRACE_ATTACH) or detached (PTRACE_DETACH). */
void proc_ptrace_connector(struct task_struct *task, int which_id);

#ifdef __cplusplus
}
#endif
