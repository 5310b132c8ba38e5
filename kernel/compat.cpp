/*
 * Entries of 32-bit programs whose records differ from the 64-bit ones,
 * and the conversions between the two layouts. An entry converts its
 * arguments (a fault is -EFAULT before any side effect), runs the native
 * implementation, and converts the results back; a fault on the way back
 * replaces the native result with -EFAULT.
 */
#include <varno/compat.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <asm/signal.h>
#include <varno/sched/task.h>
#include <varno/sched/affinity.h>
#include <varno/sched/policy.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/time.h>
#include <varno/time64.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include <varno/jiffies.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/security.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>
#include <varno/posix-timers.h>
#include <varno/signal_syscalls.h>
#include <varno/migrate.h>
#include <asm/ptrace.h>
#include <uapi/varno/sysinfo.h>

namespace {

/* Runs fn with the address limit raised to the whole address space, and only fn. */
template <typename Fn>
long under_kernel_limit(Fn fn)
{
	// Access checks let kernel addresses through while fn runs, so fn must hand the native call
	// nothing but pointers to kernel memory; a user pointer captured in it would lose its range
	// check. The saved limit is put back, not a fixed one, so the caller's own setting survives.
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	long ret = fn();
	set_fs(old_fs);
	return ret;
}

} // namespace

extern "C" {

bool in_x32_syscall(void)
{
	// orig_ax is -1 when the task did not enter through a system call, and -1 has the x32 bit set
	// as well; the sign test keeps that case out.
	long nr = (long)current_pt_regs()->orig_ax;
	return nr >= 0 && (nr & __X32_SYSCALL_BIT);
}

/* ------------------------------------------------------------ times */

int __compat_get_timespec(struct timespec *ts, const struct compat_timespec __user *cts)
{
	struct compat_timespec c;

	// One access_ok over the whole record is what the unchecked __copy_from_user relies on. *ts is
	// written only after the copy has succeeded.
	if (!access_ok(VERIFY_READ, cts, sizeof(*cts)) || __copy_from_user(&c, cts, sizeof(c)))
		return -EFAULT;
	// The signed 32-bit fields widen with their sign and no range is checked: a tv_nsec of -1 or
	// 2000000000 reaches the caller as it is.
	ts->tv_sec = c.tv_sec;
	ts->tv_nsec = c.tv_nsec;
	return 0;
}
EXPORT_SYMBOL(__compat_get_timespec);

int __compat_put_timespec(const struct timespec *ts, struct compat_timespec __user *cts)
{
	// Seconds are cut to 32 bits, so 2147483648 comes out as -2147483648.
	struct compat_timespec c = { (compat_time_t)ts->tv_sec, (s32)ts->tv_nsec };

	if (!access_ok(VERIFY_WRITE, cts, sizeof(*cts)) || __copy_to_user(cts, &c, sizeof(c)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(__compat_put_timespec);

int __compat_get_timeval(struct timeval *tv, const struct compat_timeval __user *ctv)
{
	struct compat_timeval c;

	if (!access_ok(VERIFY_READ, ctv, sizeof(*ctv)) || __copy_from_user(&c, ctv, sizeof(c)))
		return -EFAULT;
	tv->tv_sec = c.tv_sec;
	tv->tv_usec = c.tv_usec;
	return 0;
}

int __compat_put_timeval(const struct timeval *tv, struct compat_timeval __user *ctv)
{
	struct compat_timeval c = { (compat_time_t)tv->tv_sec, (s32)tv->tv_usec };

	if (!access_ok(VERIFY_WRITE, ctv, sizeof(*ctv)) || __copy_to_user(ctv, &c, sizeof(c)))
		return -EFAULT;
	return 0;
}

int compat_get_timespec(struct timespec *ts, const void __user *uts)
{
	// x32 programs use the 64-bit timespec layout, so their record is copied unchanged; only the
	// others need the conversion.
	if (in_x32_syscall())
		return copy_from_user(ts, uts, sizeof(*ts)) ? -EFAULT : 0;
	return __compat_get_timespec(ts, static_cast<const struct compat_timespec __user *>(uts));
}
EXPORT_SYMBOL(compat_get_timespec);

int compat_put_timespec(const struct timespec *ts, void __user *uts)
{
	if (in_x32_syscall())
		return copy_to_user(uts, ts, sizeof(*ts)) ? -EFAULT : 0;
	return __compat_put_timespec(ts, static_cast<struct compat_timespec __user *>(uts));
}
EXPORT_SYMBOL(compat_put_timespec);

int compat_get_timeval(struct timeval *tv, const void __user *utv)
{
	if (in_x32_syscall())
		return copy_from_user(tv, utv, sizeof(*tv)) ? -EFAULT : 0;
	return __compat_get_timeval(tv, static_cast<const struct compat_timeval __user *>(utv));
}

int compat_put_timeval(const struct timeval *tv, void __user *utv)
{
	if (in_x32_syscall())
		return copy_to_user(utv, tv, sizeof(*tv)) ? -EFAULT : 0;
	return __compat_put_timeval(tv, static_cast<struct compat_timeval __user *>(utv));
}

// Gives a native call a user pointer to a 64-bit timespec. A null pointer or an x32 one passes
// through unchanged; otherwise the value is rewritten in scratch space below the user stack. That
// space is not reserved, so a second allocation of it before the call would overlap this one. On
// -EFAULT *kts is not set.
int compat_convert_timespec(struct timespec __user **kts, const void __user *cts)
{
	struct timespec ts;
	struct timespec __user *uts;

	if (!cts || in_x32_syscall()) {
		*kts = static_cast<struct timespec __user *>(const_cast<void __user *>(cts));
		return 0;
	}
	uts = static_cast<struct timespec __user *>(compat_alloc_user_space(sizeof(ts)));
	if (!uts)
		return -EFAULT;
	if (__compat_get_timespec(&ts, static_cast<const struct compat_timespec __user *>(cts)))
		return -EFAULT;
	if (copy_to_user(uts, &ts, sizeof(ts)))
		return -EFAULT;
	*kts = uts;
	return 0;
}

int get_compat_itimerspec(struct itimerspec *dst, const struct compat_itimerspec __user *src)
{
	// Not all or nothing: when it_value faults, it_interval in *dst has already been filled.
	if (__compat_get_timespec(&dst->it_interval, &src->it_interval) ||
	    __compat_get_timespec(&dst->it_value, &src->it_value))
		return -EFAULT;
	return 0;
}

int put_compat_itimerspec(struct compat_itimerspec __user *dst, const struct itimerspec *src)
{
	// Two separate copies, so a fault on it_value can leave a new it_interval in the user's
	// record.
	if (__compat_put_timespec(&src->it_interval, &dst->it_interval) ||
	    __compat_put_timespec(&src->it_value, &dst->it_value))
		return -EFAULT;
	return 0;
}

int compat_get_timex(struct timex *txc, const struct compat_timex __user *utp)
{
	struct compat_timex tx32;

	// Clearing first gives a defined value to the fields that are not taken from the caller, such
	// as tai.
	memset(txc, 0, sizeof(struct timex));
	if (!access_ok(VERIFY_READ, utp, sizeof(struct compat_timex)) ||
	    __copy_from_user(&tx32, utp, sizeof(tx32)))
		return -EFAULT;
	txc->modes = tx32.modes;
	txc->offset = tx32.offset;
	txc->freq = tx32.freq;
	txc->maxerror = tx32.maxerror;
	txc->esterror = tx32.esterror;
	txc->status = tx32.status;
	txc->constant = tx32.constant;
	txc->precision = tx32.precision;
	txc->tolerance = tx32.tolerance;
	txc->time.tv_sec = tx32.time.tv_sec;
	txc->time.tv_usec = tx32.time.tv_usec;
	txc->tick = tx32.tick;
	txc->ppsfreq = tx32.ppsfreq;
	txc->jitter = tx32.jitter;
	txc->shift = tx32.shift;
	txc->stabil = tx32.stabil;
	txc->jitcnt = tx32.jitcnt;
	txc->calcnt = tx32.calcnt;
	txc->errcnt = tx32.errcnt;
	txc->stbcnt = tx32.stbcnt;
	return 0;
}

/* Writes modes through stbcnt and tai; the reserved words keep what the caller had there. */
int compat_put_timex(struct compat_timex __user *utp, const struct timex *txc)
{
	struct compat_timex tx32 = {};

	if (!access_ok(VERIFY_WRITE, utp, sizeof(struct compat_timex)))
		return -EFAULT;
	tx32.modes = txc->modes;
	tx32.offset = (compat_long_t)txc->offset;
	tx32.freq = (compat_long_t)txc->freq;
	tx32.maxerror = (compat_long_t)txc->maxerror;
	tx32.esterror = (compat_long_t)txc->esterror;
	tx32.status = txc->status;
	tx32.constant = (compat_long_t)txc->constant;
	tx32.precision = (compat_long_t)txc->precision;
	tx32.tolerance = (compat_long_t)txc->tolerance;
	tx32.time.tv_sec = (compat_time_t)txc->time.tv_sec;
	tx32.time.tv_usec = (s32)txc->time.tv_usec;
	tx32.tick = (compat_long_t)txc->tick;
	tx32.ppsfreq = (compat_long_t)txc->ppsfreq;
	tx32.jitter = (compat_long_t)txc->jitter;
	tx32.shift = txc->shift;
	tx32.stabil = (compat_long_t)txc->stabil;
	tx32.jitcnt = (compat_long_t)txc->jitcnt;
	tx32.calcnt = (compat_long_t)txc->calcnt;
	tx32.errcnt = (compat_long_t)txc->errcnt;
	tx32.stbcnt = (compat_long_t)txc->stbcnt;
	tx32.tai = txc->tai;
	if (__copy_to_user(utp, &tx32, __builtin_offsetof(struct compat_timex, _reserved)))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------ usage */

int put_compat_rusage(const struct rusage *r, struct compat_rusage __user *ru)
{
	// Each figure is cut to 32 bits, so a counter that has grown past that range shows only its
	// low half.
	struct compat_rusage c = {
		.ru_utime = { (compat_time_t)r->ru_utime.tv_sec, (s32)r->ru_utime.tv_usec },
		.ru_stime = { (compat_time_t)r->ru_stime.tv_sec, (s32)r->ru_stime.tv_usec },
		.ru_maxrss = (compat_long_t)r->ru_maxrss,
		.ru_ixrss = (compat_long_t)r->ru_ixrss,
		.ru_idrss = (compat_long_t)r->ru_idrss,
		.ru_isrss = (compat_long_t)r->ru_isrss,
		.ru_minflt = (compat_long_t)r->ru_minflt,
		.ru_majflt = (compat_long_t)r->ru_majflt,
		.ru_nswap = (compat_long_t)r->ru_nswap,
		.ru_inblock = (compat_long_t)r->ru_inblock,
		.ru_oublock = (compat_long_t)r->ru_oublock,
		.ru_msgsnd = (compat_long_t)r->ru_msgsnd,
		.ru_msgrcv = (compat_long_t)r->ru_msgrcv,
		.ru_nsignals = (compat_long_t)r->ru_nsignals,
		.ru_nvcsw = (compat_long_t)r->ru_nvcsw,
		.ru_nivcsw = (compat_long_t)r->ru_nivcsw,
	};

	if (!access_ok(VERIFY_WRITE, ru, sizeof(*ru)) || __copy_to_user(ru, &c, sizeof(c)))
		return -EFAULT;
	return 0;
}

int get_compat_sigevent(struct sigevent *event, const struct compat_sigevent __user *u_event)
{
	struct compat_sigevent e32;

	memset(event, 0, sizeof(*event));
	if (!access_ok(VERIFY_READ, u_event, sizeof(*u_event)) || __copy_from_user(&e32, u_event, sizeof(e32)))
		return -EFAULT;
	// sival_int covers only the first four bytes of the union; the memset above has left the rest
	// zero.
	event->sigev_value.sival_int = e32.sigev_value;
	event->sigev_signo = e32.sigev_signo;
	event->sigev_notify = e32.sigev_notify;
	event->sigev_notify_thread_id = e32.sigev_tid;
	return 0;
}

/* ------------------------------------------------------------ bitmaps, signal sets, scratch space */

long compat_get_bitmap(unsigned long *mask, const compat_ulong_t __user *umask, unsigned long bitmap_size)
{
	unsigned long nr_compat_longs;

	// Rounds up to whole 32-bit words: 40 bits become 64, so two words, 8 bytes, are checked and
	// read into one kernel long.
	bitmap_size = ALIGN(bitmap_size, 32);
	nr_compat_longs = bitmap_size / 32;
	if (!access_ok(VERIFY_READ, umask, bitmap_size / 8))
		return -EFAULT;

	for (unsigned long i = 0; i < DIV_ROUND_UP(bitmap_size, 64); i++) {
		unsigned long m = 0;

		// Each kernel long takes two user words, low half first. With an odd number of words the
		// last upper half is zero: 96 bits fill the first long and the low half of the second.
		for (unsigned int half = 0; half < 2; half++) {
			compat_ulong_t um = 0;
			if (nr_compat_longs) {
				nr_compat_longs--;
				if (__get_user(um, umask))
					return -EFAULT;
				umask++;
			}
			m |= (unsigned long)um << (32 * half);
		}
		*mask++ = m;
	}
	return 0;
}

// Writes whole 32-bit words: for a size of 40, bits 40 to 63 of the mask reach the user too, so
// they must hold something fit to be shown.
long compat_put_bitmap(compat_ulong_t __user *umask, unsigned long *mask, unsigned long bitmap_size)
{
	unsigned long nr_compat_longs;

	bitmap_size = ALIGN(bitmap_size, 32);
	nr_compat_longs = bitmap_size / 32;
	if (!access_ok(VERIFY_WRITE, umask, bitmap_size / 8))
		return -EFAULT;

	for (unsigned long i = 0; i < DIV_ROUND_UP(bitmap_size, 64); i++) {
		unsigned long m = *mask++;

		// Testing the remaining words here stops in the middle of a long when their number is odd,
		// so nothing is written past the range that access_ok covered.
		for (unsigned int half = 0; half < 2 && nr_compat_longs; half++) {
			nr_compat_longs--;
			if (__put_user((compat_ulong_t)(m >> (32 * half)), umask))
				return -EFAULT;
			umask++;
		}
	}
	return 0;
}

void sigset_from_compat(sigset_t *set, const compat_sigset_t *compat)
{
	// Signal n is bit n - 1 in both forms: signal 33 is bit 0 of the second 32-bit word and bit 32
	// of the kernel's word.
	set->sig[0] = compat->sig[0] | ((unsigned long)compat->sig[1] << 32);
}
EXPORT_SYMBOL(sigset_from_compat);

void sigset_to_compat(compat_sigset_t *compat, const sigset_t *set)
{
	compat->sig[0] = (compat_sigset_word)set->sig[0];
	compat->sig[1] = (compat_sigset_word)(set->sig[0] >> 32);
}

/*
 * Room below the caller's own user stack for a native call's argument: not
 * reserved, so the caller fills it and makes the call at once.
 */
void __user *compat_alloc_user_space(unsigned long len)
{
	unsigned long sp;

	// Refuses lengths above 0x7fffffff before they enter the address arithmetic.
	if (len > (((compat_uptr_t)~0) >> 1))
		return nullptr;
	sp = (u32)current_pt_regs()->sp;
	// Code for the x86-64 ABI, x32 included, may keep live data in the 128 bytes below its stack
	// pointer (the red zone), so the scratch space starts beneath them. The ia32 ABI has no such
	// zone.
	if (!test_thread_flag(TIF_IA32))
		sp -= 128;
	// Rounds down to 16 bytes: sp 0xffffd010 and len 24 give 0xffffcff8, then 0xffffcff0. A len
	// greater than sp wraps round to a huge address, which access_ok refuses.
	sp = (sp - len) & ~15UL;
	void __user *ptr = reinterpret_cast<void __user *>(sp);
	if (!access_ok(VERIFY_WRITE, ptr, len))
		return nullptr;
	return ptr;
}
EXPORT_SYMBOL(compat_alloc_user_space);

} // extern "C"

/* ------------------------------------------------------------ system calls: time */

COMPAT_SYSCALL_DEFINE1(time, compat_time_t __user *, tloc)
{
	compat_time_t i;
	struct timeval tv;

	do_gettimeofday(&tv);
	i = (compat_time_t)tv.tv_sec;
	if (tloc && put_user(i, tloc))
		return -EFAULT;
	return i;
}

COMPAT_SYSCALL_DEFINE1(stime, compat_time_t __user *, tptr)
{
	struct timespec64 tv;
	compat_time_t secs;

	if (get_user(secs, tptr))
		return -EFAULT;
	tv.tv_sec = secs;
	tv.tv_nsec = 0;
	// The security hook decides before the clock is touched; the null argument says that no
	// timezone is being set.
	int err = security_settime64(&tv, nullptr);
	if (err)
		return err;
	/* A time the setter refuses (before 1970, say) is an error, as from the native call. */
	return do_settimeofday64(&tv);
}

COMPAT_SYSCALL_DEFINE2(gettimeofday, struct compat_timeval __user *, tv, struct timezone __user *, tz)
{
	if (tv) {
		struct timeval ktv;
		do_gettimeofday(&ktv);
		if (compat_put_timeval(&ktv, tv))
			return -EFAULT;
	}
	// struct timezone is two ints in both layouts, so it needs no conversion.
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

COMPAT_SYSCALL_DEFINE2(settimeofday, struct compat_timeval __user *, tv, struct timezone __user *, tz)
{
	struct timespec64 new_ts;
	struct timeval user_tv;
	struct timezone new_tz;

	if (tv) {
		if (compat_get_timeval(&user_tv, tv))
			return -EFAULT;
		new_ts.tv_sec = user_tv.tv_sec;
		new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(*tz)))
		return -EFAULT;
	// The range is tested after the conversion to nanoseconds: 1000000 microseconds become
	// 1000000000 and are refused. A negative tv_nsec turns into a huge number through the unsigned
	// cast and fails the same test.
	if (tv && (new_ts.tv_sec < 0 || (unsigned long)new_ts.tv_nsec > 999999999UL))
		return -EINVAL;
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

COMPAT_SYSCALL_DEFINE1(adjtimex, struct compat_timex __user *, utp)
{
	struct timex txc;
	int err, ret;

	err = compat_get_timex(&txc, utp);
	if (err)
		return err;
	// ret is the clock state or a negative error. The record is written back in both cases, and a
	// fault in doing so takes the place of ret.
	ret = do_adjtimex(&txc);
	err = compat_put_timex(utp, &txc);
	if (err)
		return err;
	return ret;
}

extern "C" long compat_nanosleep_restart(struct restart_block *restart)
{
	struct compat_timespec __user *rmtp;
	struct timespec rmt;
	long ret;

	// The frame of the interrupted call is gone, so the block must point at a record of this call
	// before the native restart can write the remaining time through it.
	restart->nanosleep.rmtp = &rmt;
	ret = under_kernel_limit([&] { return hrtimer_nanosleep_restart(restart); });
	if (ret == -ERESTART_RESTARTBLOCK) {
		// The user's own pointer, saved by the first call; null if the remaining time was not
		// asked for.
		rmtp = static_cast<struct compat_timespec __user *>(restart->nanosleep.compat_rmtp);
		if (rmtp && compat_put_timespec(&rmt, rmtp))
			return -EFAULT;
	}
	return ret;
}

COMPAT_SYSCALL_DEFINE2(nanosleep, struct compat_timespec __user *, rqtp, struct compat_timespec __user *, rmtp)
{
	struct timespec tu, rmt;
	long ret;

	if (compat_get_timespec(&tu, rqtp))
		return -EFAULT;
	// hrtimer_nanosleep is called directly, without the native entry, so the range is checked
	// here: tv_nsec must be 0 to 999999999, and the unsigned cast turns a negative one into a
	// value far too large.
	if (tu.tv_sec < 0 || (unsigned long)tu.tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	ret = under_kernel_limit([&] {
		return hrtimer_nanosleep(&tu, rmtp ? &rmt : nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
	});
	if (ret == -ERESTART_RESTARTBLOCK) {
		struct restart_block *restart = &current->restart_block;

		// A restart has to come back to the compat function: rmt lives in this frame, which will
		// be gone by then, and the user's record may have the 32-bit layout.
		restart->fn = compat_nanosleep_restart;
		restart->nanosleep.compat_rmtp = rmtp;
		if (rmtp && compat_put_timespec(&rmt, rmtp))
			return -EFAULT;
	}
	return ret;
}

/* jiffies to 32-bit clock ticks (USER_HZ), in 64-bit arithmetic. */
static compat_clock_t clock_t_to_compat_clock_t(clock_t x)
{
	// Multiplying before dividing keeps precision: with COMPAT_USER_HZ at 100 and HZ at 250, say,
	// 5 jiffies give 500 / 250 = 2 ticks, where dividing first would give 0.
	return (compat_clock_t)(((u64)clock_t_to_jiffies((unsigned long)x) * COMPAT_USER_HZ) / HZ);
}

COMPAT_SYSCALL_DEFINE1(times, struct compat_tms __user *, tbuf)
{
	if (tbuf) {
		struct tms tms;
		struct compat_tms tmp;

		do_sys_times(&tms);
		tmp.tms_utime = clock_t_to_compat_clock_t(tms.tms_utime);
		tmp.tms_stime = clock_t_to_compat_clock_t(tms.tms_stime);
		tmp.tms_cutime = clock_t_to_compat_clock_t(tms.tms_cutime);
		tmp.tms_cstime = clock_t_to_compat_clock_t(tms.tms_cstime);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	// The elapsed ticks are returned even when tbuf is null. They are cut to compat_clock_t and so
	// wrap round in time; callers can use only differences.
	return (compat_clock_t)(((u64)jiffies * COMPAT_USER_HZ) / HZ);
}

/* ------------------------------------------------------------ system calls: signals */

/* The old single-word form: signals 1 to 32 only; the upper ones keep their state. */
COMPAT_SYSCALL_DEFINE3(sigprocmask, int, how, compat_old_sigset_t __user *, nset, compat_old_sigset_t __user *,
		       oset)
{
	constexpr unsigned long UNBLOCKABLE = (1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1));
	// Taken before the change, so oset receives the previous mask even when it points to the same
	// memory as nset.
	compat_old_sigset_t old_set = (compat_old_sigset_t)current->blocked.sig[0];

	if (nset) {
		compat_old_sigset_t new_set32;
		if (get_user(new_set32, nset))
			return -EFAULT;
		// Requests to block SIGKILL or SIGSTOP are dropped without an error. The bits above 31 are
		// zero here, which is why blocking and unblocking leave signals 33 to 64 alone.
		unsigned long new_set = new_set32 & ~UNBLOCKABLE;
		sigset_t new_blocked = current->blocked;

		switch (how) {
		case 0: /* SIG_BLOCK */
			new_blocked.sig[0] |= new_set;
			break;
		case 1: /* SIG_UNBLOCK */
			new_blocked.sig[0] &= ~new_set;
			break;
		case 2: /* SIG_SETMASK */
			// Only the low half is replaced: a mask of 0x500000001 with a new set of 0x2 becomes
			// 0x500000002.
			new_blocked.sig[0] = (new_blocked.sig[0] & ~0xffffffffUL) | new_set;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(&new_blocked);
	}
	// A fault here comes after the new mask has taken effect, and the mask stays changed.
	if (oset && put_user(old_set, oset))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------ system calls: limits and usage */

COMPAT_SYSCALL_DEFINE2(setrlimit, unsigned int, resource, struct compat_rlimit __user *, rlim)
{
	struct compat_rlimit c;
	struct rlimit r;

	if (!access_ok(VERIFY_READ, rlim, sizeof(*rlim)) || __copy_from_user(&c, rlim, sizeof(c)))
		return -EFAULT;
	// Without this translation the 32-bit infinity would become a finite limit of 4294967295.
	r.rlim_cur = c.rlim_cur == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : c.rlim_cur;
	r.rlim_max = c.rlim_max == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : c.rlim_max;
	return do_prlimit(current, resource, &r, nullptr);
}

COMPAT_SYSCALL_DEFINE2(old_getrlimit, unsigned int, resource, struct compat_rlimit __user *, rlim)
{
	struct rlimit r;
	long ret = under_kernel_limit([&] { return sys_old_getrlimit(resource, &r); });

	if (ret)
		return ret;
	struct compat_rlimit c = { (compat_ulong_t)r.rlim_cur, (compat_ulong_t)r.rlim_max };
	if (!access_ok(VERIFY_WRITE, rlim, sizeof(*rlim)) || __copy_to_user(rlim, &c, sizeof(c)))
		return -EFAULT;
	return 0;
}

COMPAT_SYSCALL_DEFINE2(getrlimit, unsigned int, resource, struct compat_rlimit __user *, rlim)
{
	struct rlimit r;
	int ret = do_prlimit(current, resource, nullptr, &r);

	if (ret)
		return ret;
	// A limit too large for 32 bits is shown as infinity and not cut, since the low half of 8 GiB,
	// for one, is 0.
	struct compat_rlimit c = {
		r.rlim_cur > COMPAT_RLIM_INFINITY ? COMPAT_RLIM_INFINITY : (compat_ulong_t)r.rlim_cur,
		r.rlim_max > COMPAT_RLIM_INFINITY ? COMPAT_RLIM_INFINITY : (compat_ulong_t)r.rlim_max,
	};
	if (!access_ok(VERIFY_WRITE, rlim, sizeof(*rlim)) || __copy_to_user(rlim, &c, sizeof(c)))
		return -EFAULT;
	return 0;
}

COMPAT_SYSCALL_DEFINE2(getrusage, int, who, struct compat_rusage __user *, ru)
{
	struct rusage r;

	// RUSAGE_BOTH, which the wait code passes inside the kernel, is among the values refused here.
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	k_getrusage(current, who, &r);
	return put_compat_rusage(&r, ru);
}

COMPAT_SYSCALL_DEFINE4(wait4, compat_pid_t, pid, compat_uint_t __user *, stat_addr, int, options,
		       struct compat_rusage __user *, ru)
{
	// With no usage record there is nothing to convert: the status word has 32 bits in both
	// layouts, and the native call writes it to the user directly.
	if (!ru)
		return sys_wait4(pid, reinterpret_cast<int __user *>(stat_addr), options, nullptr);

	struct rusage r;
	int status;
	long ret = under_kernel_limit([&] { return sys_wait4(pid, stat_addr ? &status : nullptr, options, &r); });

	// r and status are filled only when a child was reported, and ret is then its pid. With 0
	// (nothing ready under WNOHANG) or an error they are uninitialized and must not be copied out.
	if (ret > 0) {
		if (put_compat_rusage(&r, ru))
			return -EFAULT;
		if (stat_addr && put_user((compat_uint_t)status, stat_addr))
			return -EFAULT;
	}
	return ret;
}

COMPAT_SYSCALL_DEFINE5(waitid, int, which, compat_pid_t, pid, struct siginfo __user *, uinfo, int, options,
		       struct compat_rusage __user *, uru)
{
	siginfo_t info;
	struct rusage ru;
	long ret;

	memset(&info, 0, sizeof(info));
	ret = under_kernel_limit([&] { return sys_waitid(which, pid, &info, options, uru ? &ru : nullptr); });
	// The native call returns 0 both for a report and for nothing ready under WNOHANG. si_signo
	// tells them apart: SIGCHLD in the first case, 0 in the second, when the user's records are
	// left untouched.
	if (ret < 0 || info.si_signo == 0)
		return ret;

	if (uru) {
		if (in_x32_syscall())
			ret = copy_to_user(uru, &ru, sizeof(ru)) ? -EFAULT : 0;
		else
			ret = put_compat_rusage(&ru, uru);
		if (ret)
			return -EFAULT;
	}
	// The native call stored the code cut to a short, without its class bits.
	// copy_siginfo_to_user32 uses them to choose the fields it converts, so they are put back
	// first.
	info.si_code |= __SI_CHLD;
	return copy_siginfo_to_user32(uinfo, &info);
}

COMPAT_SYSCALL_DEFINE1(sysinfo, struct compat_sysinfo __user *, info)
{
	struct sysinfo s;

	do_sysinfo(&s);
	/* Totals beyond 32 bits: count in larger units, up to a page, and scale every figure down. */
	if ((s.totalram >> 32) || (s.totalswap >> 32)) {
		int bitcount = 0;

		// Each doubling of the unit is matched by one shift of the figures. From a unit of 1 with
		// 4096-byte pages that is 12 steps, and 8 GiB is shown as 2097152 units.
		while (s.mem_unit < PAGE_SIZE) {
			s.mem_unit <<= 1;
			bitcount++;
		}
		s.totalram >>= bitcount;
		s.freeram >>= bitcount;
		s.sharedram >>= bitcount;
		s.bufferram >>= bitcount;
		s.totalswap >>= bitcount;
		s.freeswap >>= bitcount;
		s.totalhigh >>= bitcount;
		s.freehigh >>= bitcount;
	}

	struct compat_sysinfo c = {};
	c.uptime = (s32)s.uptime;
	for (int i = 0; i < 3; i++)
		c.loads[i] = (u32)s.loads[i];
	c.totalram = (u32)s.totalram;
	c.freeram = (u32)s.freeram;
	c.sharedram = (u32)s.sharedram;
	c.bufferram = (u32)s.bufferram;
	c.totalswap = (u32)s.totalswap;
	c.freeswap = (u32)s.freeswap;
	c.procs = s.procs;
	c.totalhigh = (u32)s.totalhigh;
	c.freehigh = (u32)s.freehigh;
	c.mem_unit = s.mem_unit;
	if (!access_ok(VERIFY_WRITE, info, sizeof(*info)) || __copy_to_user(info, &c, sizeof(c)))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------ system calls: scheduling */

namespace {

/* The user-visible mask: 512 processors. */
constexpr unsigned int COMPAT_CPUMASK_BITS = 512;

} // namespace

COMPAT_SYSCALL_DEFINE3(sched_setaffinity, compat_pid_t, pid, unsigned int, len, compat_ulong_t __user *,
		       user_mask_ptr)
{
	unsigned long bits[COMPAT_CPUMASK_BITS / BITS_PER_LONG] = {};
	struct cpumask new_mask;
	// A len of 4 gives 32 bits, and the processors beyond them stay off because bits starts out
	// zero. Anything past 64 bytes is ignored.
	unsigned long nbits = len < COMPAT_CPUMASK_BITS / 8 ? (unsigned long)len * 8 : COMPAT_CPUMASK_BITS;

	if (compat_get_bitmap(bits, user_mask_ptr, nbits))
		return -EFAULT;
	cpumask_clear(&new_mask);
	// struct cpumask may be smaller or larger than the 512-bit buffer: the smaller size is copied,
	// and the rest of a larger mask stays cleared.
	memcpy(cpumask_bits(&new_mask), bits, min(sizeof(bits), sizeof(new_mask)));
	return sched_setaffinity(pid, &new_mask);
}

COMPAT_SYSCALL_DEFINE3(sched_getaffinity, compat_pid_t, pid, unsigned int, len, compat_ulong_t __user *,
		       user_mask_ptr)
{
	unsigned long bits[COMPAT_CPUMASK_BITS / BITS_PER_LONG] = {};
	struct cpumask mask;

	// The buffer needs a bit for every possible processor number: with nr_cpu_ids at 40, a len of
	// 4 (32 bits) is refused and 8 is accepted.
	if ((len * 8U) < nr_cpu_ids)
		return -EINVAL;
	// compat_put_bitmap writes whole 32-bit words, so a len that is no multiple of 4 could be
	// overrun.
	if (len & (sizeof(compat_ulong_t) - 1))
		return -EINVAL;
	long ret = sched_getaffinity(pid, &mask);
	if (ret < 0)
		return ret;
	memcpy(bits, cpumask_bits(&mask), min(sizeof(bits), sizeof(mask)));
	// The number of bytes written is also the return value: a caller that passes 128 gets 64, and
	// the rest of its buffer is untouched.
	unsigned int retlen = min(len, COMPAT_CPUMASK_BITS / 8);
	if (compat_put_bitmap(user_mask_ptr, bits, (unsigned long)retlen * 8))
		return -EFAULT;
	return retlen;
}

COMPAT_SYSCALL_DEFINE2(sched_rr_get_interval, compat_pid_t, pid, struct compat_timespec __user *, interval)
{
	struct timespec t;
	long ret = under_kernel_limit([&] { return sys_sched_rr_get_interval(pid, &t); });

	if (ret == 0 && compat_put_timespec(&t, interval))
		return -EFAULT;
	return ret;
}

/* ------------------------------------------------------------ system calls: pending and awaited signals */

COMPAT_SYSCALL_DEFINE1(sigpending, compat_old_sigset_t __user *, set)
{
	compat_old_sigset_t s;
	long ret = under_kernel_limit([&] { return sys_sigpending(&s); });

	if (ret == 0 && put_user(s, set))
		return -EFAULT;
	return ret;
}

COMPAT_SYSCALL_DEFINE4(rt_sigtimedwait, compat_sigset_t __user *, uthese, struct siginfo __user *, uinfo,
		       struct compat_timespec __user *, uts, compat_size_t, sigsetsize)
{
	compat_sigset_t s32;
	sigset_t s;
	struct timespec t;
	siginfo_t info;

	// The set takes 8 bytes in both layouts, so the native size is the right one to ask for.
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&s32, uthese, sizeof(s32)))
		return -EFAULT;
	sigset_from_compat(&s, &s32);
	if (uts && compat_get_timespec(&t, uts))
		return -EFAULT;

	long ret = do_sigtimedwait(&s, &info, uts ? &t : nullptr);
	// The signal has already been taken off the queue here, so a fault loses it: the caller sees
	// -EFAULT and not the signal number.
	if (ret > 0 && uinfo && copy_siginfo_to_user32(uinfo, &info))
		ret = -EFAULT;
	return ret;
}

/* ------------------------------------------------------------ system calls: interval timers */

namespace {

int get_compat_itimerval(struct itimerval *o, const struct compat_itimerval __user *i)
{
	struct compat_itimerval v32;

	if (!access_ok(VERIFY_READ, i, sizeof(*i)) || __copy_from_user(&v32, i, sizeof(v32)))
		return -EFAULT;
	o->it_interval.tv_sec = v32.it_interval.tv_sec;
	o->it_interval.tv_usec = v32.it_interval.tv_usec;
	o->it_value.tv_sec = v32.it_value.tv_sec;
	o->it_value.tv_usec = v32.it_value.tv_usec;
	return 0;
}

int put_compat_itimerval(struct compat_itimerval __user *o, const struct itimerval *i)
{
	struct compat_itimerval v32 = {
		{ (compat_time_t)i->it_interval.tv_sec, (s32)i->it_interval.tv_usec },
		{ (compat_time_t)i->it_value.tv_sec, (s32)i->it_value.tv_usec },
	};

	if (!access_ok(VERIFY_WRITE, o, sizeof(*o)) || __copy_to_user(o, &v32, sizeof(v32)))
		return -EFAULT;
	return 0;
}

} // namespace

COMPAT_SYSCALL_DEFINE2(getitimer, int, which, struct compat_itimerval __user *, it)
{
	struct itimerval kit;
	int error = do_getitimer(which, &kit);

	if (!error && put_compat_itimerval(it, &kit))
		error = -EFAULT;
	return error;
}

COMPAT_SYSCALL_DEFINE3(setitimer, int, which, struct compat_itimerval __user *, in, struct compat_itimerval __user *,
		       out)
{
	struct itimerval kin, kout;
	int error;

	if (in) {
		if (get_compat_itimerval(&kin, in))
			return -EFAULT;
	} else {
		// A null new value acts as an all-zero one, which disarms the timer.
		memset(&kin, 0, sizeof(kin));
	}
	error = do_setitimer(which, &kin, out ? &kout : nullptr);
	if (error || !out)
		return error;
	// The new setting is already in force, and a fault on the old value does not undo it.
	if (put_compat_itimerval(out, &kout))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------ system calls: POSIX timers and clocks */


COMPAT_SYSCALL_DEFINE3(timer_create, clockid_t, which_clock, struct compat_sigevent __user *, timer_event_spec,
		       int __user *, created_timer_id)
{
	struct sigevent __user *event = nullptr;

	if (timer_event_spec) {
		struct sigevent kevent;

		// The event goes through user scratch space and not under_kernel_limit, because the same
		// call also gets created_timer_id, a user pointer whose range check must stay in force.
		event = static_cast<struct sigevent __user *>(compat_alloc_user_space(sizeof(*event)));
		if (!event || get_compat_sigevent(&kevent, timer_event_spec) ||
		    copy_to_user(event, &kevent, sizeof(*event)))
			return -EFAULT;
	}
	return sys_timer_create(which_clock, event, created_timer_id);
}

COMPAT_SYSCALL_DEFINE4(timer_settime, int, timer_id, int, flags, struct compat_itimerspec __user *, new_setting,
		       struct compat_itimerspec __user *, old_setting)
{
	struct itimerspec newts, oldts;

	// Tested here because the native call is given &newts, which is never null, and so could not
	// notice.
	if (!new_setting)
		return -EINVAL;
	if (get_compat_itimerspec(&newts, new_setting))
		return -EFAULT;
	long err = under_kernel_limit([&] {
		return sys_timer_settime(timer_id, flags, &newts, old_setting ? &oldts : nullptr);
	});
	if (!err && old_setting && put_compat_itimerspec(old_setting, &oldts))
		return -EFAULT;
	return err;
}

COMPAT_SYSCALL_DEFINE2(timer_gettime, int, timer_id, struct compat_itimerspec __user *, setting)
{
	struct itimerspec ts;
	long err = under_kernel_limit([&] { return sys_timer_gettime(timer_id, &ts); });

	if (!err && put_compat_itimerspec(setting, &ts))
		return -EFAULT;
	return err;
}

/* The same rules as the 64-bit call, privilege included: it is the call that runs. */
COMPAT_SYSCALL_DEFINE2(clock_settime, clockid_t, which_clock, struct compat_timespec __user *, tp)
{
	struct timespec ts;

	if (compat_get_timespec(&ts, tp))
		return -EFAULT;
	return under_kernel_limit([&] { return sys_clock_settime(which_clock, &ts); });
}

COMPAT_SYSCALL_DEFINE2(clock_gettime, clockid_t, which_clock, struct compat_timespec __user *, tp)
{
	struct timespec ts;
	long err = under_kernel_limit([&] { return sys_clock_gettime(which_clock, &ts); });

	if (!err && compat_put_timespec(&ts, tp))
		return -EFAULT;
	return err;
}

COMPAT_SYSCALL_DEFINE2(clock_getres, clockid_t, which_clock, struct compat_timespec __user *, tp)
{
	struct timespec ts;
	long err = under_kernel_limit([&] { return sys_clock_getres(which_clock, &ts); });

	// tp may be null. The native call still gets &ts, so a bad clock id is reported all the same
	// and the resolution is simply dropped.
	if (!err && tp && compat_put_timespec(&ts, tp))
		return -EFAULT;
	return err;
}

/* Writes whatever the native call left in the timex, failed or not. */
COMPAT_SYSCALL_DEFINE2(clock_adjtime, clockid_t, which_clock, struct compat_timex __user *, utp)
{
	struct timex txc;
	int err = compat_get_timex(&txc, utp);

	if (err)
		return err;
	long ret = under_kernel_limit([&] { return sys_clock_adjtime(which_clock, &txc); });
	err = compat_put_timex(utp, &txc);
	if (err)
		return err;
	return ret;
}

extern "C" long compat_clock_nanosleep_restart(struct restart_block *restart)
{
	// Read before the native restart and stored again below, so the user's pointer does not depend
	// on what the native code leaves in the block.
	auto *rmtp = static_cast<struct compat_timespec __user *>(restart->nanosleep.compat_rmtp);
	struct timespec tu;
	long err;

	// Redirects the remaining time to this frame; the record used before belonged to a call that
	// has returned.
	restart->nanosleep.rmtp = &tu;
	err = under_kernel_limit([&] { return clock_nanosleep_restart(restart); });
	if (err == -ERESTART_RESTARTBLOCK) {
		if (rmtp && compat_put_timespec(&tu, rmtp))
			return -EFAULT;
		// Interrupted once more: the next restart must come here again to convert the remaining
		// time.
		restart->fn = compat_clock_nanosleep_restart;
		restart->nanosleep.compat_rmtp = rmtp;
	}
	return err;
}

COMPAT_SYSCALL_DEFINE4(clock_nanosleep, clockid_t, which_clock, int, flags, struct compat_timespec __user *, rqtp,
		       struct compat_timespec __user *, rmtp)
{
	struct timespec in, out;
	long err;

	if (compat_get_timespec(&in, rqtp))
		return -EFAULT;
	// The whole native entry runs, so the clock, the flags and the time are left for it to judge.
	// out is passed even when rmtp is null, and is then ignored.
	err = under_kernel_limit([&] { return sys_clock_nanosleep(which_clock, flags, &in, &out); });
	// Only this result leaves a sleep to be resumed; any other is returned as it is, with rmtp
	// untouched.
	if (err == -ERESTART_RESTARTBLOCK) {
		if (rmtp && compat_put_timespec(&out, rmtp))
			return -EFAULT;
		/* The native block points at this frame's record: the restart brings its own. */
		struct restart_block *restart = &current->restart_block;

		restart->fn = compat_clock_nanosleep_restart;
		restart->nanosleep.compat_rmtp = rmtp;
	}
	return err;
}

/* ------------------------------------------------------------ system calls: memory placement */

COMPAT_SYSCALL_DEFINE6(move_pages, pid_t, pid, compat_ulong_t, nr_pages, compat_uptr_t __user *, pages32,
		       const int __user *, nodes, int __user *, status, int, flags)
{
	// The product is computed in 64 bits and cannot wrap; from 268435456 pages on it exceeds what
	// compat_alloc_user_space grants. User scratch space is needed because nodes and status are
	// user pointers in the same call, and raising the address limit would lift their checks too.
	auto *pages = static_cast<const void __user **>(compat_alloc_user_space(nr_pages * sizeof(void *)));

	if (!pages)
		return -EFAULT;
	for (compat_ulong_t i = 0; i < nr_pages; i++) {
		compat_uptr_t p;

		// Widens each 32-bit address with zeros into a 64-bit pointer. A fault on any entry
		// returns before the native call, so no page has been moved by then.
		if (get_user(p, pages32 + i) || put_user(reinterpret_cast<const void __user *>((unsigned long)p), pages + i))
			return -EFAULT;
	}
	return sys_move_pages(pid, nr_pages, pages, nodes, status, flags);
}
