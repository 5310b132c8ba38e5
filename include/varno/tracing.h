/*
 * The tracing core's switches for the rest of the kernel: recording of the
 * top-level trace array on and off.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The trace buffers, set up early in start-up. */
void trace_init(void);
void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
int tracing_is_enabled(void);
/* Snapshots of the top-level buffer into its max buffer. */
void tracing_snapshot(void);
int tracing_alloc_snapshot(void);
void tracing_snapshot_alloc(void);
/* A kernel-stack record of the caller into the top-level buffer. */
void trace_dump_stack(int skip);
#ifdef __cplusplus
}
#endif
