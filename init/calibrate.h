/*
 * The delay calibration's two timing methods and what decides whether they
 * can run (init/calibrate.cpp, init/calibrate_standin.cpp).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Loops per tick timed against the free-running counter; 0 when that fails. */
unsigned long calibrate_delay_direct(void);
/* Loops per tick found by timing the delay loop against the tick. */
unsigned long calibrate_delay_converge(void);
/* Whether the timer tick advances jiffies, which both methods time against. */
bool calibrate_tick_running(void);
#ifdef __cplusplus
}
#endif
