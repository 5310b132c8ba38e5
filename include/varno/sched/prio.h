/*
 * Priority ranges. One scale serves every class: below 0 deadline, 0..99
 * real-time (0 most urgent), 100..139 fair (nice -20..19), 140 the idle task.
 */
#pragma once

#define MAX_NICE        19
#define MIN_NICE        (-20)
#define NICE_WIDTH      (MAX_NICE - MIN_NICE + 1)

#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO     MAX_USER_RT_PRIO
#define MAX_PRIO        (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO    (MAX_RT_PRIO + NICE_WIDTH / 2)
#define MAX_DL_PRIO     0

#define NICE_TO_PRIO(nice)  ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio)  ((prio) - DEFAULT_PRIO)

#define USER_PRIO(p)        ((p) - MAX_RT_PRIO)
#define TASK_USER_PRIO(p)   USER_PRIO((p)->static_prio)
#define MAX_USER_PRIO       (USER_PRIO(MAX_PRIO))

/* The idle task's priority: below every fair level. */
#define IDLE_PRIO           MAX_PRIO

/* Nice value 19..-20 to the resource-limit scale 1..40 used by can_nice. */
static inline long nice_to_rlimit(long nice)
{
	return (MAX_NICE - nice + 1);
}

static inline long rlimit_to_nice(long prio)
{
	return (MAX_NICE - prio + 1);
}

static inline int dl_prio(int prio) { return prio < MAX_DL_PRIO; }
static inline int rt_prio(int prio) { return prio < MAX_RT_PRIO; }
