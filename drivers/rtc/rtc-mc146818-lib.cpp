/*
 * Reading and setting the MC146818 CMOS clock's time registers. The clock
 * keeps a two-digit year; the FADT may name a century register beside it.
 */
#include <varno/types.h>
#include <varno/bcd.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/mc146818rtc.h>
#include <varno/rtc.h>
#include <varno/spinlock.h>

extern "C" {

u8 mc146818_century_reg(void)
{
	/* Older FADTs leave the field undefined. */
	return acpi_fadt_revision >= 3 ? acpi_fadt_century : 0;
}

unsigned int mc146818_get_time(struct rtc_time *time)
{
	unsigned long flags;
	unsigned char ctrl, century = 0;
	u8 creg = mc146818_century_reg();

	/*
	 * An update in progress leaves the registers inconsistent for up to
	 * 2 ms. Register A is read under the lock too: an index written to
	 * the port between another holder's index and data access would
	 * redirect that access to register A.
	 */
	spin_lock_irqsave(&rtc_lock, flags);
	if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		mdelay(20);
		spin_lock_irqsave(&rtc_lock, flags);
	}
	time->tm_sec = CMOS_READ(RTC_SECONDS);
	time->tm_min = CMOS_READ(RTC_MINUTES);
	time->tm_hour = CMOS_READ(RTC_HOURS);
	time->tm_mday = CMOS_READ(RTC_DAY_OF_MONTH);
	time->tm_mon = CMOS_READ(RTC_MONTH);
	time->tm_year = CMOS_READ(RTC_YEAR);
	if (creg)
		century = CMOS_READ(creg);
	ctrl = CMOS_READ(RTC_CONTROL);
	spin_unlock_irqrestore(&rtc_lock, flags);

	if (RTC_ALWAYS_BCD || !(ctrl & RTC_DM_BINARY)) {
		time->tm_sec = (int)bcd2bin((unsigned char)time->tm_sec);
		time->tm_min = (int)bcd2bin((unsigned char)time->tm_min);
		time->tm_hour = (int)bcd2bin((unsigned char)time->tm_hour);
		time->tm_mday = (int)bcd2bin((unsigned char)time->tm_mday);
		time->tm_mon = (int)bcd2bin((unsigned char)time->tm_mon);
		time->tm_year = (int)bcd2bin((unsigned char)time->tm_year);
		century = (unsigned char)bcd2bin(century);
	}

	/* Years since 1900; without a century, 70..99 are the 1900s. */
	if (century)
		time->tm_year += (century - 19) * 100;
	else if (time->tm_year <= 69)
		time->tm_year += 100;
	time->tm_mon--;
	time->tm_wday = 0;
	time->tm_yday = 0;
	time->tm_isdst = 0;
	return RTC_24H;
}

int mc146818_set_time(struct rtc_time *time)
{
	unsigned char mon, day, hrs, min, sec, save_control, save_freq_select;
	unsigned int yrs;
	unsigned char century = 0;
	u8 creg = mc146818_century_reg();

	if (time->tm_year < 0 || time->tm_year > 255) /* after 2155 */
		return -EINVAL;
	yrs = (unsigned int)time->tm_year;
	mon = (unsigned char)(time->tm_mon + 1);
	day = (unsigned char)time->tm_mday;
	hrs = (unsigned char)time->tm_hour;
	min = (unsigned char)time->tm_min;
	sec = (unsigned char)time->tm_sec;

	if (creg) {
		century = (unsigned char)((yrs + 1900) / 100);
		yrs %= 100;
	}
	/* Without a century register the two digits cover 1970..2069 only. */
	if (yrs > 169)
		return -EINVAL;
	if (yrs >= 100)
		yrs -= 100;

	SpinLockIrqSave guard(rtc_lock);
	if (RTC_ALWAYS_BCD || !(CMOS_READ(RTC_CONTROL) & RTC_DM_BINARY)) {
		sec = bin2bcd(sec);
		min = bin2bcd(min);
		hrs = bin2bcd(hrs);
		day = bin2bcd(day);
		mon = bin2bcd(mon);
		yrs = bin2bcd(yrs);
		century = bin2bcd(century);
	}

	save_control = CMOS_READ(RTC_CONTROL);
	CMOS_WRITE((unsigned char)(save_control | RTC_SET), RTC_CONTROL);
	save_freq_select = CMOS_READ(RTC_FREQ_SELECT);
	CMOS_WRITE((unsigned char)(save_freq_select | RTC_DIV_RESET2), RTC_FREQ_SELECT);

	CMOS_WRITE((unsigned char)yrs, RTC_YEAR);
	CMOS_WRITE(mon, RTC_MONTH);
	CMOS_WRITE(day, RTC_DAY_OF_MONTH);
	CMOS_WRITE(hrs, RTC_HOURS);
	CMOS_WRITE(min, RTC_MINUTES);
	CMOS_WRITE(sec, RTC_SECONDS);
	if (creg)
		CMOS_WRITE(century, creg);

	CMOS_WRITE(save_control, RTC_CONTROL);
	CMOS_WRITE(save_freq_select, RTC_FREQ_SELECT);
	return 0;
}

} // extern "C"
