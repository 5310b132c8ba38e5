/*
 * The CMOS clock through /dev/rtc0, its sysfs attributes and
 * /proc/driver/rtc from a user program (tests/user/rtc_dev.c), and who may
 * set the system clock through which call (tests/user/time_privilege.c).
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

const char *const time_privilege_lines[] = {
	"time_privilege: root sets the clock",
	"time_privilege: root without CAP_SYS_TIME in effect is refused",
	"time_privilege: uid 1000 with only CAP_SYS_TIME sets the clock",
	"time_privilege: uid 1000 is refused",
	"time_privilege: a time before 1970 is refused",
	"time_privilege: passed",
	nullptr,
};

void rtc_dev(struct ktest *t) { ktest_uprog::check_run(t, { "rtc_dev", nullptr, rtc_lines }); }
void time_privilege(struct ktest *t) { ktest_uprog::check_run(t, { "time_privilege", nullptr, time_privilege_lines }); }

} // namespace

KTEST_SUITE(uprog_rtc, KTEST_CASE(rtc_dev), KTEST_CASE(time_privilege));
