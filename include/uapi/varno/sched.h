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

static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER0, "sched_attr is 48 bytes");
