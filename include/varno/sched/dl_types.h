/*
 * The deadline scheduling entity embedded in every task (task_struct::dl).
 * Each deadline task is served by a constant-bandwidth server: a budget
 * (`runtime`) it may spend before its absolute `deadline`, refilled once
 * per `dl_period` by the replenishment timer.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>
#include <varno/hrtimer.h>

struct sched_dl_entity {
	struct rb_node rb_node;  /* in dl_rq::rb_root; RB_EMPTY_NODE while not queued */
	u64 dl_runtime;          /* budget per instance, ns */
	u64 dl_deadline;         /* relative deadline, ns */
	u64 dl_period;           /* period, ns */
	u64 dl_bw;               /* dl_runtime / dl_period, as a fraction of 2^20 */
	s64 runtime;             /* budget left in this instance, ns */
	u64 deadline;            /* absolute deadline, run-queue clock ns */
	unsigned int flags;
	int dl_throttled;        /* budget exhausted, replenishment pending */
	int dl_boosted;          /* boosted by priority inheritance */
	int dl_yielded;          /* gave up the rest of its budget */
	struct hrtimer dl_timer; /* replenishment: dl_task_timer */
};

/* Wrap-safe order of two clock values: a strictly before b. */
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
