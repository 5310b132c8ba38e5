/* Scheduling policies and the records of the scheduling system calls. */
#pragma once
#include <varno/types.h>

#define SCHED_NORMAL    0
#define SCHED_FIFO      1
#define SCHED_RR        2
#define SCHED_BATCH     3
/* 4 is not a policy. */
#define SCHED_IDLE      5
#define SCHED_DEADLINE  6

/* Legacy policy-number bit: children start with the default policy. */
#define SCHED_RESET_ON_FORK     0x40000000

/* sched_attr.sched_flags */
#define SCHED_FLAG_RESET_ON_FORK 0x01

struct sched_param {
	s32 sched_priority;
};

/* The record of sched_setattr/sched_getattr: 48 bytes, little-endian. */
struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
};

#define SCHED_ATTR_SIZE_VER0 48

#ifdef __cplusplus /* C++ checks the layout; C has no static_assert keyword before C23 */
static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER0, "sched_attr is 48 bytes");
#endif

/*
 * Clone flags. The low byte is the signal sent to the parent when the
 * child exits (0: none); the rest say what the child shares with its
 * creator or gets anew.
 */
#define CSIGNAL              0x000000ff
#define CLONE_VM             0x00000100
#define CLONE_FS             0x00000200
#define CLONE_FILES          0x00000400
#define CLONE_SIGHAND        0x00000800
#define CLONE_PTRACE         0x00002000
#define CLONE_VFORK          0x00004000
#define CLONE_PARENT         0x00008000
#define CLONE_THREAD         0x00010000
#define CLONE_NEWNS          0x00020000
#define CLONE_SYSVSEM        0x00040000
#define CLONE_SETTLS         0x00080000
#define CLONE_PARENT_SETTID  0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_UNTRACED       0x00800000
#define CLONE_CHILD_SETTID   0x01000000
#define CLONE_NEWCGROUP      0x02000000
#define CLONE_NEWUTS         0x04000000
#define CLONE_NEWIPC         0x08000000
#define CLONE_NEWUSER        0x10000000
#define CLONE_NEWPID         0x20000000
#define CLONE_NEWNET         0x40000000
#define CLONE_IO             0x80000000
