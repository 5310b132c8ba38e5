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

/*
 * The three parameters a server runs with: an entity's own, or, while it
 * is boosted by priority inheritance, those of the deadline task at the
 * head of its lock chain.
 */
struct dl_params {
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
};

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
	/*
	 * While dl_boosted: the donor's parameters, copied when the boost was
	 * set. They outlive the donor's own (a donor that leaves the class
	 * clears those), and reach an owner further down a chain whose
	 * direct donor is itself only boosted.
	 */
	struct dl_params pi_params;
};

static inline struct dl_params dl_params_of(const struct sched_dl_entity *dl_se)
{
	struct dl_params p = { dl_se->dl_runtime, dl_se->dl_deadline, dl_se->dl_period };
	return p;
}

/* Wrap-safe order of two clock values: a strictly before b. */
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
