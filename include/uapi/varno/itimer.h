/* Interval timer values as user space sees them. */
#pragma once
#include <uapi/varno/time.h>

struct itimerspec {
	struct timespec it_interval; /* timer period */
	struct timespec it_value;    /* timer expiration */
};

struct itimerval {
	struct timeval it_interval; /* timer interval */
	struct timeval it_value;    /* current value */
};
