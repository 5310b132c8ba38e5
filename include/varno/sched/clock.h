/* Per-processor nanosecond clocks of the scheduler. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Monotonic nanoseconds of this processor's clock; safe with interrupts off. */
u64 local_clock(void);
u64 sched_clock(void);
/* The scheduler's clock of a processor: the raw clock when stable, else filtered. */
u64 sched_clock_cpu(int cpu);
u64 running_clock(void);
void sched_clock_init(void);
void sched_clock_tick(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(u64 delta_ns);
int sched_clock_stable(void);
void set_sched_clock_stable(void);
void clear_sched_clock_stable(void);
#ifdef __cplusplus
}
#endif
