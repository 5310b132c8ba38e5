/*
 * The latency histograms' own tracepoint: fired by the high-resolution
 * timer interrupt for every timer it expires, with how far the expiry time
 * lies ahead of now (negative: the timer is late) and, for a sleeper's
 * wake-up timer, the task it wakes.
 */
#pragma once
#include <varno/tracepoint.h>

struct task_struct;

DECLARE_TRACE(hrtimer_interrupt,
	      TP_PROTO(int cpu, long long offset, struct task_struct *curr, struct task_struct *task),
	      TP_ARGS(cpu, offset, curr, task))

/* One sample of a latency histogram (kernel/trace/latency_hist.cpp): type 3 to 6, microseconds. */
void latency_hist(int latency_type, int cpu, long latency, long timeroffset, u64 stop, struct task_struct *p);
