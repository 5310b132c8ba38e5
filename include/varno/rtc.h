/* Calendar time as real-time clocks keep it, and its conversions. */
#pragma once

#include <varno/types.h>

/* Broken-down time: months 0..11, years since 1900. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

extern "C" {

int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
/* Seconds since 1970 (not negative) to calendar time, weekday and day of year included. */
void rtc_time64_to_tm(s64 time, struct rtc_time *tm);
/* 0 for a representable time from 1970 on, else -EINVAL. */
int rtc_valid_tm(struct rtc_time *tm);

} // extern "C"
