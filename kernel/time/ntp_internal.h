/*
 * What the time-keeper calls of the NTP code (all under timekeeper_lock).
 */
#pragma once
#include <varno/timex.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Start-up: the simple-work event and the work item of the CMOS synchronisation. */
int create_cmos_delay_thread(void);
#ifdef __cplusplus
}
#endif
