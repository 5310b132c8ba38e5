/*
 * STAND-IN for what the delay calibration asks of time-keeping until the
 * tick and the time-stamp counter's per-package knowledge exist.
 */
#include <varno/compiler.h>
#include <varno/delay.h>
#include "calibrate.h"

/*
 * The late time set-up (x86_late_time_init, run just before the delay
 * calibration) starts the legacy timer interrupt, which drives the tick.
 */
extern "C" bool calibrate_tick_running(void)
{
	return true;
}
