/*
 * The tracing core's switches for the rest of the kernel: recording of the
 * top-level trace array on and off.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
int tracing_is_enabled(void);
#ifdef __cplusplus
}
#endif
