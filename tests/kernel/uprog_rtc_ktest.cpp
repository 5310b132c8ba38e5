/*
 * The CMOS clock through /dev/rtc0, its sysfs attributes and
 * /proc/driver/rtc from a user program (tests/user/rtc_dev.c).
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

const char *const rtc_lines[] = {
	"rtc_dev: one opener, time reads and read sizes",
	"rtc_dev: the alarm wakes a reader at its second",
	"rtc_dev: update events",
	"rtc_dev: periodic events",
	"rtc_dev: setting the clock and privileges",
	"rtc_dev: sysfs attributes",
	"rtc_dev: /proc/driver/rtc",
	"rtc_dev: passed",
	nullptr,
};

void rtc_dev(struct ktest *t) { ktest_uprog::check_run(t, { "rtc_dev", nullptr, rtc_lines }); }

} // namespace

KTEST_SUITE(uprog_rtc, KTEST_CASE(rtc_dev));
