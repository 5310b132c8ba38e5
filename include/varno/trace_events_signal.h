/*
 * The signal core's tracepoints: a signal sent, with what became of it,
 * and a signal taken for delivery with the action it finds.
 */
#pragma once
#include <varno/tracepoint.h>

struct siginfo;
struct task_struct;
struct k_sigaction;

/* What became of a signal sent (the result of signal_generate). */
enum {
	TRACE_SIGNAL_DELIVERED,
	TRACE_SIGNAL_IGNORED,
	TRACE_SIGNAL_ALREADY_PENDING,
	TRACE_SIGNAL_OVERFLOW_FAIL,
	TRACE_SIGNAL_LOSE_INFO,
};

DECLARE_TRACE(signal_generate,
	      TP_PROTO(int sig, struct siginfo *info, struct task_struct *task, int group, int result),
	      TP_ARGS(sig, info, task, group, result))
DECLARE_TRACE(signal_deliver, TP_PROTO(int sig, struct siginfo *info, struct k_sigaction *ka), TP_ARGS(sig, info, ka))
