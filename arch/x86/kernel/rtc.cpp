/*
 * The PC's CMOS real-time clock as the persistent clock: the wall time at
 * boot, and where the NTP-disciplined time is written back.
 */
#include <varno/types.h>
#include <varno/bcd.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/mc146818rtc.h>
#include <varno/printk.h>
#include <varno/rtc.h>
#include <varno/spinlock.h>
#include <varno/time64.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/time.h>
#include <asm/x86_init.h>

extern "C" {

constinit DEFINE_SPINLOCK(rtc_lock);
constinit u8 acpi_fadt_century;
constinit u8 acpi_fadt_revision;

unsigned char rtc_cmos_read(unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	return inb(RTC_PORT(1));
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	outb(val, RTC_PORT(1));
}

void mach_get_cmos_time(struct timespec64 *now)
{
	unsigned int status, year, mon, day, hour, min, sec, century = 0;
	unsigned long flags;
	u8 creg = mc146818_century_reg();

	spin_lock_irqsave(&rtc_lock, flags);

	/* The registers are consistent only outside an update cycle. */
	while (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
		cpu_relax();

	sec = CMOS_READ(RTC_SECONDS);
	min = CMOS_READ(RTC_MINUTES);
	hour = CMOS_READ(RTC_HOURS);
	day = CMOS_READ(RTC_DAY_OF_MONTH);
	mon = CMOS_READ(RTC_MONTH);
	year = CMOS_READ(RTC_YEAR);
	if (creg)
		century = CMOS_READ(creg);

	status = CMOS_READ(RTC_CONTROL);
	WARN_ON_ONCE(RTC_ALWAYS_BCD && (status & RTC_DM_BINARY));

	spin_unlock_irqrestore(&rtc_lock, flags);

	if (RTC_ALWAYS_BCD || !(status & RTC_DM_BINARY)) {
		sec = bcd2bin((unsigned char)sec);
		min = bcd2bin((unsigned char)min);
		hour = bcd2bin((unsigned char)hour);
		day = bcd2bin((unsigned char)day);
		mon = bcd2bin((unsigned char)mon);
		year = bcd2bin((unsigned char)year);
	}

	if (century) {
		century = bcd2bin((unsigned char)century);
		year += century * 100;
	} else {
		year += 2000;
	}

	now->tv_sec = mktime64(year, mon, day, hour, min, sec);
	now->tv_nsec = 0;
}

int mach_set_rtc_mmss(const struct timespec64 *now)
{
	s64 nowtime = now->tv_sec;
	struct rtc_time tm;
	int retval;

	/* Before 1970 there is nothing the clock could hold. */
	if (nowtime >= 0) {
		rtc_time64_to_tm(nowtime, &tm);
		if (!rtc_valid_tm(&tm)) {
			retval = mc146818_set_time(&tm);
			if (retval)
				pr_err("%s: RTC write failed with error %d\n", __func__, retval);
			return retval;
		}
	}
	pr_err("%s: Invalid RTC value: write of %lx to RTC failed\n", __func__,
	       (unsigned long)nowtime);
	return -EINVAL;
}

void read_persistent_clock(struct timespec64 *ts)
{
	x86_platform.get_wallclock(ts);
}

int update_persistent_clock(struct timespec64 now)
{
	return x86_platform.set_wallclock(&now);
}

void read_persistent_clock64(struct timespec64 *ts)
{
	read_persistent_clock(ts);
}

int update_persistent_clock64(struct timespec64 now)
{
	return update_persistent_clock(now);
}

} // extern "C"
