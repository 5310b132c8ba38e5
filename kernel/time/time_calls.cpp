/*
 * The classic time calls (time, stime, gettimeofday, settimeofday,
 * adjtimex) and the settimeofday core they share with the time-zone setting.
 */
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ktime.h>
#include <varno/time.h>
#include <varno/time64.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include <varno/timekeeper_internal.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/security.h>

extern "C" {

/* ---- setting the clock and the time zone ---- */

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
	/* A CMOS clock kept in local time is corrected to UTC only once, at the first zone setting. */
	static int firsttime = 1;
	int error;

	/*
	 * The strict test: a time the clock cannot hold would be refused by
	 * do_settimeofday64() only after the zone given with it was stored.
	 */
	if (tv && !timespec64_valid_strict(tv))
		return -EINVAL;

	error = security_settime64(tv, tz);
	if (error)
		return error;

	if (tz) {
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		sys_tz = *tz;
		update_vsyscall_tz();
		if (firsttime) {
			firsttime = 0;
			if (!tv && tz->tz_minuteswest) {
				struct timespec64 adjust = { (time64_t)sys_tz.tz_minuteswest * 60, 0 };
				persistent_clock_is_local = 1;
				(void)timekeeping_inject_offset(&adjust);
			}
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

} // extern "C"

/* ---- system calls ---- */

SYSCALL_DEFINE1(time, time64_t __user *, tloc)
{
	time64_t i = (time64_t)get_seconds();

	if (tloc) {
		if (copy_to_user(tloc, &i, sizeof(i)))
			return -EFAULT;
	}
	return (long)i;
}

SYSCALL_DEFINE1(stime, time64_t __user *, tptr)
{
	struct timespec64 tv;
	time64_t secs;
	int err;

	if (copy_from_user(&secs, tptr, sizeof(secs)))
		return -EFAULT;
	tv.tv_sec = secs;
	tv.tv_nsec = 0;

	err = security_settime64(&tv, nullptr);
	if (err)
		return err;
	return do_settimeofday64(&tv);
}

SYSCALL_DEFINE2(gettimeofday, struct timeval __user *, tv, struct timezone __user *, tz)
{
	static_assert(sizeof(struct timeval) == 16 && sizeof(struct timezone) == 8);
	if (tv) {
		struct timeval ktv;
		do_gettimeofday(&ktv);
		if (copy_to_user(tv, &ktv, sizeof(ktv)))
			return -EFAULT;
	}
	if (tz) {
		if (copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
			return -EFAULT;
	}
	return 0;
}

SYSCALL_DEFINE2(settimeofday, struct timeval __user *, tv, struct timezone __user *, tz)
{
	struct timeval user_tv;
	struct timespec64 new_ts;
	struct timezone new_tz;

	if (tv) {
		if (copy_from_user(&user_tv, tv, sizeof(*tv)))
			return -EFAULT;
		if (!timeval_valid(&user_tv))
			return -EINVAL;
		new_ts.tv_sec = user_tv.tv_sec;
		new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
	}
	if (tz) {
		if (copy_from_user(&new_tz, tz, sizeof(*tz)))
			return -EFAULT;
	}
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

SYSCALL_DEFINE1(adjtimex, struct timex __user *, txc_p)
{
	struct timex txc;
	static_assert(sizeof(struct timex) == 208);

	if (copy_from_user(&txc, txc_p, sizeof(txc)))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}


EXPORT_SYMBOL(do_sys_settimeofday64);
