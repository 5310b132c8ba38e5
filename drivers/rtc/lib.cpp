/*
 * Calendar arithmetic for real-time clocks: proleptic Gregorian calendar,
 * seconds counted from 1970-01-01 00:00:00 UTC.
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/rtc.h>
#include <varno/time64.h>
#include <varno/export.h>

namespace {

constexpr unsigned char MONTH_DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
// Days before each month, for common and leap years; the thirteenth entry is the length of the
// year.
constexpr unsigned short YDAYS[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

constexpr bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

/* Floor division: days before 1970 must still land on the right date. */
constexpr s64 floor_div(s64 a, s64 b)
{
	// For -1 / 86400, q is 0 with remainder -1; the signs differ, so the result is -1, the day
	// before 1970.
	s64 q = a / b;
	return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Meant for differences: the value for 1973 less that for 1969 is 1, for 1972.
constexpr s64 leaps_thru_end_of(s64 y)
{
	return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

} // namespace

extern "C" {

// month runs from 0 to 11 and is not checked here.
int rtc_month_days(unsigned int month, unsigned int year)
{
	return MONTH_DAYS[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return YDAYS[is_leap_year(year)][month] + (int)day - 1;
}

void rtc_time64_to_tm(s64 time, struct rtc_time *tm)
{
	s64 days = floor_div(time, 86400);
	s64 secs = time - days * 86400;

	/* 1970-01-01 was a Thursday. */
	s64 wday = (days + 4) % 7;
	tm->tm_wday = (int)(wday < 0 ? wday + 7 : wday);

	// A first guess that ignores leap days; the loops below correct it.
	s64 year = 1970 + floor_div(days, 365);
	days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969);
	// Day 1460 guesses 1974 and leaves -1: one step back gives 1973 with day 364, 31 December.
	while (days < 0) {
		year -= 1;
		days += 365 + is_leap_year((unsigned int)year);
	}
	// Before 1970 the guess can be too low: day -1461 guesses 1965 with 365 days left, which
	// becomes 1 January 1966.
	while (days >= 365 + is_leap_year((unsigned int)year)) {
		days -= 365 + is_leap_year((unsigned int)year);
		year += 1;
	}
	tm->tm_year = (int)(year - 1900);
	tm->tm_yday = (int)days + 1;

	int month;
	// Stops at 11, so what is left after November falls in December.
	for (month = 0; month < 11; month++) {
		int newdays = (int)days - rtc_month_days((unsigned int)month, (unsigned int)year);
		if (newdays < 0)
			break;
		days = newdays;
	}
	tm->tm_mon = month;
	tm->tm_mday = (int)days + 1;

	tm->tm_hour = (int)(secs / 3600);
	secs -= tm->tm_hour * 3600;
	tm->tm_min = (int)(secs / 60);
	tm->tm_sec = (int)(secs - tm->tm_min * 60);
	tm->tm_isdst = 0;
}

// The unsigned casts also refuse negative fields such as -1. The month is tested before
// rtc_month_days uses it as an index. Weekday and day of the year are not checked.
int rtc_valid_tm(struct rtc_time *tm)
{
	if (tm->tm_year < 70 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 ||
	    (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

// Does not validate: callers check the fields first where they may be incomplete.
time64_t rtc_tm_to_time64(struct rtc_time *tm)
{
	return mktime64((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday,
			(unsigned int)tm->tm_hour, (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
}

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	time64_t secs = rtc_tm_to_time64(&tm);

	/* Beyond what nanoseconds in 64 bits can count: the largest time. */
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return (ktime_t)secs * NSEC_PER_SEC;
}

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct rtc_time ret;
	// 1.5 s becomes second 2, so an alarm does not come before its timer is due.
	s64 secs = kt / NSEC_PER_SEC;

	/* The hardware counts whole seconds: any part of one rounds up. */
	if (kt % NSEC_PER_SEC)
		secs++;
	rtc_time64_to_tm(secs, &ret);
	return ret;
}

} // extern "C"
