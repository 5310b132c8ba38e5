/*
 * Process events reported to listeners of the process connector
 * (drivers/connector/cn_proc.cpp): connector identity (1, 1), group 1.
 */
#pragma once
#include <varno/types.h>

struct task_struct;

/* Requests of a listener: the 4-byte data of a connector message. */
enum proc_cn_mcast_op {
	PROC_CN_MCAST_LISTEN = 1,
	PROC_CN_MCAST_IGNORE = 2,
};

#define PROC_EVENT_NONE     0x00000000
#define PROC_EVENT_FORK     0x00000001
#define PROC_EVENT_EXEC     0x00000002
#define PROC_EVENT_UID      0x00000004
#define PROC_EVENT_GID      0x00000040
#define PROC_EVENT_SID      0x00000080
#define PROC_EVENT_PTRACE   0x00000100
#define PROC_EVENT_COMM     0x00000200
#define PROC_EVENT_COREDUMP 0x40000000
#define PROC_EVENT_EXIT     0x80000000

/* On the wire: the 40-byte data of an event message. */
struct proc_event {
	u32 what;
	u32 cpu;
	u64 timestamp_ns;
	union {
		struct {
			u32 err;
		} ack;
		struct {
			u32 parent_pid, parent_tgid, child_pid, child_tgid;
		} fork;
		struct {
			u32 process_pid, process_tgid;
		} exec;
		struct {
			u32 process_pid, process_tgid;
			union {
				u32 ruid, rgid;
			} r;
			union {
				u32 euid, egid;
			} e;
		} id;
		struct {
			u32 process_pid, process_tgid;
		} sid;
		struct {
			u32 process_pid, process_tgid, tracer_pid, tracer_tgid;
		} ptrace;
		struct {
			u32 process_pid, process_tgid;
			char comm[16];
		} comm;
		struct {
			u32 process_pid, process_tgid;
		} coredump;
		struct {
			u32 process_pid, process_tgid, exit_code, exit_signal;
		} exit;
		u8 raw[24];
	} event_data;
};
static_assert(sizeof(struct proc_event) == 40, "proc_event size");

#ifdef __cplusplus
extern "C" {
#endif

void proc_fork_connector(struct task_struct *task);
void proc_exec_connector(struct task_struct *task);
/* Credentials changed: which_id is PROC_EVENT_UID or PROC_EVENT_GID. */
void proc_id_connector(struct task_struct *task, int which_id);
void proc_sid_connector(struct task_struct *task);
/* A tracer attached (which_id PTRACE_ATTACH) or detached (PTRACE_DETACH). */
void proc_ptrace_connector(struct task_struct *task, int which_id);
void proc_comm_connector(struct task_struct *task);
void proc_coredump_connector(struct task_struct *task);
void proc_exit_connector(struct task_struct *task);

#ifdef __cplusplus
}
#endif
