/*
 * The kernel's time headers for the test sources: the kernel's timespec,
 * timeval, timezone and tm carry varno_ names here so that they do not meet
 * the host C library's.
 */
#pragma once
#include "host_prefix.h"
#define timespec varno_timespec
#define timeval varno_timeval
#define timezone varno_timezone
#define tm varno_tm
#define timex varno_timex
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/clocksource.h>
#include <varno/jiffies.h>
#include <varno/ktime.h>
#include <varno/time.h>
#include <varno/time64.h>
#include <varno/timekeeping.h>
#include <varno/timekeeper_internal.h>
#include <varno/timex.h>
#include <varno/uaccess.h>
#include <varno/stop_machine.h>
#include <varno/percpu.h>
#include "../../../kernel/time/timekeeping_internal.h"
#undef timespec
#undef timeval
#undef timezone
#undef tm
#undef timex
#include "host_prefix_undef.h"
