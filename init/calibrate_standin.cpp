/*
 * STAND-IN for what the delay calibration asks of time-keeping until the
 * tick and the time-stamp counter's per-package knowledge exist.
 */
#include <varno/compiler.h>
#include <varno/delay.h>
#include "calibrate.h"

/*
 * STAND-IN: no timer tick runs yet, so jiffies never advances and timing
 * against it would wait forever. The tick's arrival deletes this.
 */
extern "C" bool calibrate_tick_running(void)
{
	return false;
}

/*
 * STAND-IN: a sibling's value needs the secondary processors, which do not
 * start yet; the time-stamp counter code defines the real one.
 */
extern "C" __weak unsigned long calibrate_delay_is_known(void)
{
	return 0;
}
