/* Per-processor nanosecond clocks of the scheduler. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Monotonic nanoseconds of this processor's clock; safe with interrupts off. */
u64 local_clock(void);
u64 sched_clock(void);
#ifdef __cplusplus
}
#endif
