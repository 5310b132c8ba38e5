/*
 * What the NTP code calls outside itself, as recorders: the capability
 * check, the realtime clock, the CMOS writer, the simple-work and delayed
 * work queues (run by the test) and the time zone.
 */
#pragma once
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/errno.h>
/*
 * The kernel's time types share their names with the host C library's
 * (timespec, timeval, timex, tm, timezone), which gtest and the C++ library
 * pull in: the kernel's are kept apart in namespace k. The functions keep
 * their C linkage, so they are still the kernel's symbols.
 */
#undef TIMER_ABSTIME
namespace k {
#include <varno/swork.h>
#include <varno/time.h>
#include <varno/timex.h>
#include <varno/timekeeping.h>
#include <varno/workqueue.h>
#include "time/ntp_internal.h"
} // namespace k
#include "host_unprefix.h"

namespace ntp_env {
extern bool capable;
extern k::timespec64 now;
/* What update_persistent_clock64 answers, and the times it was given. */
extern int cmos_result;
extern std::vector<k::timespec64> cmos_writes;
/* What rtc_set_ntp_time (the rtc0 path, tried without a CMOS writer) answers, and its times. */
extern int rtc_result;
extern std::vector<k::timespec64> rtc_writes;
/* The last queued simple-work event and delayed work with its delay (as a timespec). */
extern k::swork_event *swork;
extern k::delayed_work *dwork;
extern k::timespec64 dwork_delay_ts;
extern unsigned long dwork_delay;
extern int dwork_queued;
void reset();
} // namespace ntp_env
