/*
 * /sys/power from user space (power_sysfs): the offered states, the test
 * levels, the flag files and their refusals, the freezer time-out, the
 * wake-up count, "suspend_stats" in debugfs, and a suspend-to-idle woken
 * by the CMOS clock's alarm two seconds later ("freeze" written to
 * "state", as rtcwake -m freeze would). Prints "power_sysfs: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include "../../include/uapi/varno/rtc.h"
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

/* Returns only the error of the read itself, 0 when it succeeds; a file that cannot be opened ends
   in the CHECK instead. errno is taken before close, which could overwrite it. */
static long read_err(const char *path)
{
	char buf[64];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	long r = read(fd, buf, sizeof(buf)) < 0 ? -errno : 0;
	close(fd);
	return r;
}

/* Seconds on CLOCK_BOOTTIME, which goes on counting while the system is suspended, so a difference
   of two readings includes the sleep. */
static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(void)
{
	struct stat st;
	mount_sysfs();
	/* debugfs is mounted on a directory inside sysfs, so this has to follow mount_sysfs; it is
	   skipped when the statistics file is already there. */
	if (stat("/sys/kernel/debug/suspend_stats", &st) != 0)
		CHECK_EQ(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);

	/* No platform sleep states: suspend-to-idle, and hibernation. */
	expect("/sys/power/state", "freeze disk\n");
	CHECK_EQ(write_file("/sys/power/state", "mem\n"), -EINVAL);
	/* A name must match whole: neither a beginning of "freeze" nor "disk" with a letter added is
	   taken. */
	CHECK_EQ(write_file("/sys/power/state", "fre"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/state", "diskx"), -EINVAL);
	put("power_sysfs: state\n");

	expect("/sys/power/pm_test", "[none] core processors platform devices freezer\n");
	CHECK_EQ(write_file("/sys/power/pm_test", "free"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/pm_test", "freezer\n"), 0);
	expect("/sys/power/pm_test", "none core processors platform devices [freezer]\n");
	/* Suspend-to-idle cannot stop at the core or processor steps. */
	CHECK_EQ(write_file("/sys/power/pm_test", "core"), 0);
	/* This is the one failed suspend that suspend_stats must show further down, as "fail: 1" with
	   last errno -11 (EAGAIN). */
	CHECK_EQ(write_file("/sys/power/state", "freeze"), -EAGAIN);
	/* Back to "none", or the real suspend at the end would stop at a test level too. */
	CHECK_EQ(write_file("/sys/power/pm_test", "none"), 0);
	put("power_sysfs: test levels\n");

	expect("/sys/power/pm_async", "1\n");
	CHECK_EQ(write_file("/sys/power/pm_async", "2"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/pm_async", "0\n"), 0);
	expect("/sys/power/pm_async", "0\n");
	CHECK_EQ(write_file("/sys/power/pm_async", "1"), 0);
	CHECK_EQ(write_file("/sys/power/pm_print_times", "2"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/pm_print_times", "1"), 0);
	expect("/sys/power/pm_print_times", "1\n");
	expect("/sys/power/pm_freeze_timeout", "20000\n");
	CHECK_EQ(write_file("/sys/power/pm_freeze_timeout", "0"), 0);
	expect("/sys/power/pm_freeze_timeout", "0\n");
	CHECK_EQ(write_file("/sys/power/pm_freeze_timeout", "x"), -EINVAL);
	CHECK_EQ(write_file("/sys/power/pm_freeze_timeout", "20000"), 0);
	/* No wake-up interrupt is recorded yet; after the real suspend the same file must hold a
	   number. */
	CHECK_EQ(read_err("/sys/power/pm_wakeup_irq"), -ENODATA);
	char count[32];
	read_file("/sys/power/wakeup_count", count, sizeof(count));
	CHECK(count[0] >= '0' && count[0] <= '9');
	CHECK_EQ(write_file("/sys/power/wakeup_count", "nonsense"), -EINVAL);
	put("power_sysfs: flags and counts\n");

	char stats[1024];
	read_file("/sys/kernel/debug/suspend_stats", stats, sizeof(stats));
	/* The 36 bytes are exactly these three lines (11 + 8 + 17). The counts hold only if nothing
	   else has tried to suspend since boot. */
	CHECK(strncmp(stats, "success: 0\nfail: 1\nfailed_freeze: 0\n", 36) == 0);
	CHECK(strstr(stats, "failures:\n  last_failed_dev:\t\n\t\t\t\n  last_failed_errno:\t-11\n\t\t\t0\n"
			    "  last_failed_step:\t\n\t\t\t\n") != 0);

	/* Suspend-to-idle until the CMOS clock's alarm two seconds on. */
	char dev[32];
	unsigned int maj, min;
	read_file("/sys/class/rtc/rtc0/dev", dev, sizeof(dev));
	CHECK_EQ(sscanf(dev, "%u:%u", &maj, &min), 2);
	/* A node left by an earlier run would make mknod fail with EEXIST. */
	unlink("/rtc0");
	CHECK_EQ(mknod("/rtc0", S_IFCHR | 0600, makedev(maj, min)), 0);
	int rtc = open("/rtc0", O_RDONLY);
	CHECK(rtc >= 0);
	expect("/sys/class/rtc/rtc0/device/power/wakeup", "enabled\n");
	struct rtc_time tm;
	CHECK_EQ(ioctl(rtc, RTC_RD_TIME, &tm), 0);
	time_t t = timegm((struct tm *)&tm) + 2;
	struct rtc_wkalrm alarm;
	memset(&alarm, 0, sizeof(alarm));
	gmtime_r(&t, (struct tm *)&alarm.time);
	alarm.enabled = 1;
	CHECK_EQ(ioctl(rtc, RTC_WKALM_SET, &alarm), 0);
	const double before = now();
	CHECK_EQ(write_file("/sys/power/state", "freeze"), 0);
	const double slept = now() - before;
	say("power_sysfs: suspended for about ", (long)(slept * 10), " tenths of a second");
	/* The clock reads in whole seconds: set at 10.9 it reads 10, the alarm is at 12, and the sleep
	   lasts only about 1.1 seconds. Hence a lower bound well under two. */
	CHECK(slept >= 0.9 && slept < 10);
	close(rtc);
	char irq[16];
	read_file("/sys/power/pm_wakeup_irq", irq, sizeof(irq));
	CHECK_EQ(atoi(irq), 8);
	read_file("/sys/kernel/debug/suspend_stats", stats, sizeof(stats));
	/* The failure count stays at 1, so this suspend added a success and nothing else. */
	CHECK(strncmp(stats, "success: 1\nfail: 1\n", 19) == 0);
	put("power_sysfs: suspend-to-idle woken by the clock\n");
	put("power_sysfs: passed\n");
	return 0;
}
