/*
 * The CPU-hotplug state machine's tracepoints: each state's callback run
 * for a processor (one instance of a multi-instance state at a time), and
 * the hotplug thread kicked.
 */
#pragma once
#include <varno/tracepoint.h>

struct hlist_node;

DECLARE_TRACE(cpuhp_enter, TP_PROTO(unsigned int cpu, int target, int idx, int (*fun)(unsigned int)),
	      TP_ARGS(cpu, target, idx, fun))
DECLARE_TRACE(cpuhp_multi_enter,
	      TP_PROTO(unsigned int cpu, int target, int idx, int (*fun)(unsigned int, struct hlist_node *),
		       struct hlist_node *node),
	      TP_ARGS(cpu, target, idx, fun, node))
DECLARE_TRACE(cpuhp_exit, TP_PROTO(unsigned int cpu, int state, int idx, int ret), TP_ARGS(cpu, state, idx, ret))
