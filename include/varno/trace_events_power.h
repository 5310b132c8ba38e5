/*
 * Power management's tracepoints: idle-state entry and exit of each
 * processor (state -1 on exit).
 */
#pragma once
#include <varno/tracepoint.h>

DECLARE_TRACE(cpu_idle, TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id))
/* A processor's frequency after a change (kHz). */
DECLARE_TRACE(cpu_frequency, TP_PROTO(unsigned int frequency, unsigned int cpu_id), TP_ARGS(frequency, cpu_id))
/* One sample of the P-state driver: performance, load, the P-states and the counter deltas. */
DECLARE_TRACE(pstate_sample,
	      TP_PROTO(u32 core_busy, u32 scaled_busy, u32 from, u32 to, u64 mperf, u64 aperf, u64 tsc, u32 freq,
		       u32 io_boost),
	      TP_ARGS(core_busy, scaled_busy, from, to, mperf, aperf, tsc, freq, io_boost))
