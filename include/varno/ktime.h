/* Time values: signed 64-bit nanoseconds. */
#pragma once
#include <varno/types.h>

typedef s64 ktime_t;
