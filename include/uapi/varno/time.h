/* Time values and clock identifiers as user space sees them. */
#pragma once
#include <varno/types.h>

struct timespec {
	long tv_sec;  /* seconds */
	long tv_nsec; /* nanoseconds, 0..999,999,999 when normalised */
};

struct timeval {
	long tv_sec;  /* seconds */
	long tv_usec; /* microseconds */
};

struct timezone {
	int tz_minuteswest; /* minutes west of Greenwich */
	int tz_dsttime;     /* type of daylight-saving correction */
};

#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME  0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME  7
#define CLOCK_TAI       11
#endif
#ifndef CLOCK_MONOTONIC_RAW
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID  3
#define CLOCK_MONOTONIC_RAW      4
#define CLOCK_REALTIME_COARSE    5
#define CLOCK_MONOTONIC_COARSE   6
#define CLOCK_REALTIME_ALARM     8
#define CLOCK_BOOTTIME_ALARM     9
#endif
#define MAX_CLOCKS               16

#ifndef TIMER_ABSTIME
#define TIMER_ABSTIME 0x01
#endif
