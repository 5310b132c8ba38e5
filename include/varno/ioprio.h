/*
 * I/O priorities: a 16-bit value, the class in bits 13-15 and the level
 * (0 highest .. 7 lowest for real-time and best-effort) below.
 */
#pragma once
#include <varno/types.h>

struct task_struct;

#define IOPRIO_CLASS_SHIFT	13
#define IOPRIO_PRIO_MASK	((1UL << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(mask)	((mask) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(mask)	((mask) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(class, data) (((class) << IOPRIO_CLASS_SHIFT) | (data))

enum {
	IOPRIO_CLASS_NONE = 0,
	IOPRIO_CLASS_RT = 1,
	IOPRIO_CLASS_BE = 2,
	IOPRIO_CLASS_IDLE = 3,
};

#define IOPRIO_BE_NR	8
#define IOPRIO_NORM	4

enum {
	IOPRIO_WHO_PROCESS = 1,
	IOPRIO_WHO_PGRP = 2,
	IOPRIO_WHO_USER = 3,
};

#ifdef __cplusplus
extern "C" {
#endif
int get_task_ioprio(struct task_struct *p);
int set_task_ioprio(struct task_struct *task, int ioprio);
int ioprio_best(unsigned short aprio, unsigned short bprio);
/* The level a task of class none is served at: its nice value in eight steps. */
int task_nice_ioprio(struct task_struct *task);
/* The class a task of class none is served in: from its scheduling policy. */
int task_nice_ioclass(struct task_struct *task);
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
#ifdef __cplusplus
}
#endif
