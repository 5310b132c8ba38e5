/*
 * Clocks of the tracer: each returns a 64-bit time value and may be called
 * from any context, NMI included.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
u64 trace_clock_local(void);
u64 trace_clock(void);
u64 trace_clock_global(void);
u64 trace_clock_counter(void);
u64 trace_clock_jiffies(void);
u64 trace_clock_x86_tsc(void);
#ifdef __cplusplus
}
#endif
