/*
 * /dev/rtc0 (a node made here from the "rtc" major in /proc/devices) and
 * its sysfs and proc files: one opener, time reads, an alarm set two
 * seconds ahead that wakes a blocked reader, update and periodic events,
 * the read sizes, privileges of another user. Prints "rtc_dev: passed".
 */
#include "proc_common.h"
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <time.h>

struct rtc_time {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
struct rtc_wkalrm {
	unsigned char enabled, pending;
	struct rtc_time time;
};

#define RTC_AIE_ON	0x7001
#define RTC_AIE_OFF	0x7002
#define RTC_UIE_ON	0x7003
#define RTC_UIE_OFF	0x7004
#define RTC_PIE_ON	0x7005
#define RTC_PIE_OFF	0x7006
#define RTC_ALM_SET	0x40247007
#define RTC_ALM_READ	0x80247008
#define RTC_RD_TIME	0x80247009
#define RTC_SET_TIME	0x4024700a
#define RTC_IRQP_READ	0x8008700b
#define RTC_IRQP_SET	0x4008700c
#define RTC_WKALM_RD	0x80287010

static const char *node = "/rtc0_node";

static long xioctl(int fd, unsigned long cmd, unsigned long arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void make_node(void)
{
	static char buf[4096];
	CHECK(read_file("/proc/devices", buf, sizeof(buf)) > 0);
	const char *p = strstr(buf, " rtc\n");
	CHECK(p);
	while (p > buf && p[-1] != '\n')
		p--;
	int major = atoi(p);
	CHECK(major > 0);
	unlink(node);
	CHECK_EQ(mknod(node, S_IFCHR | 0666, makedev(major, 0)), 0);
}

static void device_calls(void)
{
	struct rtc_time tm;
	int fd = open(node, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(open(node, O_RDONLY) < 0 ? -errno : 0, -EBUSY);

	CHECK_EQ(xioctl(fd, RTC_RD_TIME, (unsigned long)&tm), 0);
	CHECK(tm.tm_year >= 100 && tm.tm_mon >= 0 && tm.tm_mon < 12);
	CHECK_EQ(xioctl(fd, RTC_RD_TIME, 8), -EFAULT);
	CHECK_EQ(xioctl(fd, 0x70ff, 0), -ENOTTY);

	unsigned long word;
	CHECK_EQ(read(fd, &word, 6) < 0 ? -errno : 0, -EINVAL);
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, fl | O_NONBLOCK);
	CHECK_EQ(read(fd, &word, 8) < 0 ? -errno : 0, -EAGAIN);
	fcntl(fd, F_SETFL, fl);
	put("rtc_dev: one opener, time reads and read sizes\n");

	/* An alarm two seconds ahead (time of day), then switched on: a blocked reader wakes. */
	CHECK_EQ(xioctl(fd, RTC_RD_TIME, (unsigned long)&tm), 0);
	int sod = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec + 2;
	struct rtc_time alarm = tm;
	sod %= 86400;
	alarm.tm_hour = sod / 3600;
	alarm.tm_min = sod / 60 % 60;
	alarm.tm_sec = sod % 60;
	CHECK_EQ(xioctl(fd, RTC_ALM_SET, (unsigned long)&alarm), 0);
	struct rtc_wkalrm wk;
	CHECK_EQ(xioctl(fd, RTC_WKALM_RD, (unsigned long)&wk), 0);
	CHECK_EQ(wk.enabled, 0);
	CHECK_EQ(wk.time.tm_sec, alarm.tm_sec);
	CHECK_EQ(wk.time.tm_min, alarm.tm_min);
	CHECK_EQ(xioctl(fd, RTC_AIE_ON, 0), 0);
	long t0 = now_ms();
	unsigned int w32 = 0;
	CHECK_EQ(read(fd, &w32, 4), 4);
	long waited = now_ms() - t0;
	CHECK_EQ(w32, 0x1a0);
	CHECK(waited >= 500 && waited <= 4000);
	CHECK_EQ(xioctl(fd, RTC_WKALM_RD, (unsigned long)&wk), 0);
	CHECK_EQ(wk.enabled, 0);
	put("rtc_dev: the alarm wakes a reader at its second\n");

	/* Update events: once a second. */
	CHECK_EQ(xioctl(fd, RTC_UIE_ON, 0), 0);
	word = 0;
	CHECK_EQ(read(fd, &word, 8), 8);
	CHECK_EQ(word & 0xff, 0x90);
	CHECK(word >> 8 >= 1);
	CHECK_EQ(xioctl(fd, RTC_UIE_OFF, 0), 0);
	put("rtc_dev: update events\n");

	/* Periodic events at 64 Hz. */
	unsigned long freq = 0;
	CHECK_EQ(xioctl(fd, RTC_IRQP_READ, (unsigned long)&freq), 0);
	CHECK(freq >= 1);
	CHECK_EQ(xioctl(fd, RTC_IRQP_SET, 8193), -EINVAL);
	CHECK_EQ(xioctl(fd, RTC_IRQP_SET, 64), 0);
	CHECK_EQ(xioctl(fd, RTC_IRQP_READ, (unsigned long)&freq), 0);
	CHECK_EQ(freq, 64);
	CHECK_EQ(xioctl(fd, RTC_PIE_ON, 0), 0);
	word = 0;
	CHECK_EQ(read(fd, &word, 8), 8);
	CHECK_EQ(word & 0xff, 0xc0);
	CHECK_EQ(xioctl(fd, RTC_PIE_OFF, 0), 0);
	put("rtc_dev: periodic events\n");

	/* Setting the clock to what it reads leaves it within a second or two. */
	CHECK_EQ(xioctl(fd, RTC_RD_TIME, (unsigned long)&tm), 0);
	CHECK_EQ(xioctl(fd, RTC_SET_TIME, (unsigned long)&tm), 0);
	struct rtc_time again;
	CHECK_EQ(xioctl(fd, RTC_RD_TIME, (unsigned long)&again), 0);
	CHECK_EQ(again.tm_year, tm.tm_year);
	CHECK(again.tm_hour * 3600 + again.tm_min * 60 + again.tm_sec - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) <= 2);
	close(fd);

	/* Another user may read but not set the clock or raise the frequency past the limit. */
	pid_t pid = fork();
	if (pid == 0) {
		CHECK_EQ(setuid(1000), 0);
		int ufd = open(node, O_RDONLY);
		CHECK(ufd >= 0);
		struct rtc_time ut;
		CHECK_EQ(xioctl(ufd, RTC_RD_TIME, (unsigned long)&ut), 0);
		CHECK_EQ(xioctl(ufd, RTC_SET_TIME, (unsigned long)&ut), -EACCES);
		CHECK_EQ(xioctl(ufd, RTC_IRQP_SET, 128), -EACCES);
		CHECK_EQ(xioctl(ufd, RTC_IRQP_SET, 32), 0);
		close(ufd);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	put("rtc_dev: setting the clock and privileges\n");
}

static void files(void)
{
	static char buf[4096];
	struct stat st;

	if (stat("/sys/class", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	}
	CHECK(read_file("/sys/class/rtc/rtc0/name", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "rtc_cmos\n"));
	CHECK(read_file("/sys/class/rtc/rtc0/hctosys", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));
	CHECK(read_file("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0);
	/* The clock was set from this RTC at start-up, but the two may drift apart since (a
	 * loaded host skews the calibration of the system clock): minutes, never an hour. */
	long secs = atol(buf), now = (long)time(0);
	CHECK(secs > now - 300 && secs < now + 300);
	CHECK_EQ(read_file("/sys/class/rtc/rtc0/date", buf, sizeof(buf)), 11);
	CHECK(buf[4] == '-' && buf[7] == '-');
	CHECK_EQ(read_file("/sys/class/rtc/rtc0/time", buf, sizeof(buf)), 9);
	CHECK(buf[2] == ':' && buf[5] == ':');
	CHECK_EQ(write_file("/sys/class/rtc/rtc0/max_user_freq", "0"), -EINVAL);
	CHECK_EQ(write_file("/sys/class/rtc/rtc0/max_user_freq", "4096"), -EINVAL);
	CHECK_EQ(write_file("/sys/class/rtc/rtc0/max_user_freq", "0x80"), 4);
	CHECK(read_file("/sys/class/rtc/rtc0/max_user_freq", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "128\n"));
	CHECK_EQ(write_file("/sys/class/rtc/rtc0/max_user_freq", "64"), 2);

	/* wakealarm: +N arms, a second +N is refused, += extends, 0 disarms. */
	const char *wa = "/sys/class/rtc/rtc0/wakealarm";
	CHECK_EQ(write_file(wa, "0"), 1);
	CHECK_EQ(read_file(wa, buf, sizeof(buf)), 0);
	/* "+N" counts from the RTC's own time. */
	CHECK(read_file("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0);
	long rtc_now = atol(buf);
	CHECK_EQ(write_file(wa, "+60"), 3);
	CHECK(read_file(wa, buf, sizeof(buf)) > 0);
	long armed = atol(buf);
	CHECK(armed >= rtc_now + 59 && armed <= rtc_now + 62);
	CHECK_EQ(write_file(wa, "+60"), -EBUSY);
	CHECK_EQ(write_file(wa, "+=60"), 4);
	CHECK(read_file(wa, buf, sizeof(buf)) > 0);
	CHECK_EQ(atol(buf), armed + 60);
	CHECK_EQ(write_file(wa, "0"), 1);
	CHECK_EQ(read_file(wa, buf, sizeof(buf)), 0);
	put("rtc_dev: sysfs attributes\n");

	CHECK(read_file("/proc/driver/rtc", buf, sizeof(buf)) > 0);
	static const char *const lines[] = { "rtc_time\t: ", "rtc_date\t: ", "alrm_time\t: ", "alarm_IRQ\t: no",
					     "periodic IRQ frequency\t: ", "24hr\t\t: yes", "update_IRQ\t: no",
					     "BCD\t\t: yes", "batt_status\t: okay" };
	for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
		if (!strstr(buf, lines[i])) {
			say("FAIL: /proc/driver/rtc line ", i, lines[i]);
			_exit(1);
		}
	}
	put("rtc_dev: /proc/driver/rtc\n");
}

int main(void)
{
	proc_mount();
	make_node();
	device_calls();
	files();
	unlink(node);
	proc_unmount();
	put("rtc_dev: passed\n");
	return 0;
}
