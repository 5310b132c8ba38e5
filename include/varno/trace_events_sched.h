/*
 * The scheduler's tracepoints: context switches, wake-ups, forks and exits.
 */
#pragma once
#include <varno/tracepoint.h>

struct task_struct;

DECLARE_TRACE(sched_switch,
	      TP_PROTO(bool preempt, struct task_struct *prev, struct task_struct *next),
	      TP_ARGS(preempt, prev, next))
DECLARE_TRACE(sched_wakeup, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_wakeup_new, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_migrate_task, TP_PROTO(struct task_struct *p, int dest_cpu), TP_ARGS(p, dest_cpu))
DECLARE_TRACE(sched_process_exit, TP_PROTO(struct task_struct *p), TP_ARGS(p))
DECLARE_TRACE(sched_process_fork,
	      TP_PROTO(struct task_struct *parent, struct task_struct *child),
	      TP_ARGS(parent, child))
