/*
 * Seconds since the epoch to broken-down (calendar) time, for any signed
 * 64-bit count of seconds, in the proleptic Gregorian calendar.
 */
#include <varno/types.h>
#include <varno/export.h>
#include <varno/time.h>

namespace {

constexpr long SECS_PER_HOUR = 60 * 60;
constexpr long SECS_PER_DAY = SECS_PER_HOUR * 24;

/* Days before each month: common years, then leap years. */
constexpr unsigned short mon_yday[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

constexpr bool is_leap(long year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* Division rounding toward minus infinity. */
constexpr long math_div(long a, long b)
{
	return a / b - (a % b < 0);
}

/* Leap days in years 1..y (negative for years before 1). */
constexpr long leaps_thru_end_of(long y)
{
	return math_div(y, 4) - math_div(y, 100) + math_div(y, 400);
}

static_assert(leaps_thru_end_of(1969) == 477 && leaps_thru_end_of(2000) == 485);

} // namespace

extern "C" void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	long days = totalsecs / SECS_PER_DAY;
	long rem = totalsecs % SECS_PER_DAY + offset;

	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}

	result->tm_hour = (int)(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	/* January 1, 1970 was a Thursday. */
	result->tm_wday = (int)((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long y = 1970;
	while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
		/* Guess a corrected year, assuming 365 days per year. */
		long yg = y + math_div(days, 365);

		/* Adjust days and y to match the guessed year. */
		days -= (yg - y) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(y - 1);
		y = yg;
	}

	result->tm_year = y - 1900;
	result->tm_yday = (int)days;

	const unsigned short *ip = mon_yday[is_leap(y)];
	int m;
	for (m = 11; days < ip[m]; m--)
		continue;
	days -= ip[m];
	result->tm_mon = m;
	result->tm_mday = (int)days + 1;
}
EXPORT_SYMBOL(time64_to_tm);
