/*
 * The delay calibration's two timing methods (init/calibrate.cpp), both
 * timed against the timer tick.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Loops per tick timed against the free-running counter; 0 when that fails. */
unsigned long calibrate_delay_direct(void);
/* Loops per tick found by timing the delay loop against the tick. */
unsigned long calibrate_delay_converge(void);
#ifdef __cplusplus
}
#endif
