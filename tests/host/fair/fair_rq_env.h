/*
 * A fake run queue for the fair class's host tests: the scheduler core's
 * entry points the class calls are recorded here instead of acting, and the
 * run-queue clock is whatever the test sets.
 */
#pragma once
#include <cstdint>

#include "host_prefix.h"
#include <varno/sched.h>
#include "sched.h"
#include "host_unprefix.h"

/*
 * Policies as the kernel numbers them (the host C library spells the same
 * numbers, but its <sched.h> clashes with the kernel's ABI header).
 */
#ifndef SCHED_NORMAL
#define SCHED_NORMAL 0
#endif
#ifndef SCHED_BATCH
#define SCHED_BATCH 3
#endif
#ifndef SCHED_IDLE
#define SCHED_IDLE 5
#endif

namespace fair_rq_env {

struct Calls {
	int resched;        /* immediate reschedule requests */
	int resched_lazy;   /* lazy reschedule requests */
	int check_preempt;  /* cross-class preemption checks */
	int hrtick_starts;
	int avg_update;     /* sched_avg_update() calls */
};
extern Calls calls;
/* What update_rq_clock() reads. */
extern uint64_t clock_now;
/* What tick_nohz_tick_stopped() answers. */
extern int tick_stopped;

struct rq *the_rq();
/* Zeroes the run queue and the recorded calls, then sets it up as the core does. */
void reset();
/* A fair task of the given nice level on CPU 0, not queued. */
struct task_struct *new_task(int nice);
void free_tasks();
/* Makes p the running task of the run queue. */
void set_current(struct task_struct *p);

} // namespace fair_rq_env
