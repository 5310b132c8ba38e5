/*
 * RCU's tracepoint (system "rcu"): "rcu_utilization" marks the start and
 * end of a context switch, a scheduler tick and the per-CPU thread's
 * passes with a fixed text.
 */
#pragma once
#include <varno/tracepoint.h>

DECLARE_TRACE(rcu_utilization, TP_PROTO(const char *s), TP_ARGS(s))
