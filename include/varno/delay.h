/*
 * Sleeping for a while.
 *
 * STAND-IN until the scheduler and timers land (kernel/delay_standin.cpp):
 * msleep() cannot give the processor away, so it runs what the boot
 * processor's quiescent point would run meanwhile (pending softirqs) and
 * waits out the time on the time-stamp clock.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void msleep(unsigned int msecs);

#ifdef __cplusplus
}
#endif
