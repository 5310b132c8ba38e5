/*
 * Interval timers and alarm: the real timer (a monotonic high-resolution
 * timer in signal_struct that sends SIGALRM) and the virtual and profiling
 * timers (expiries in the process's CPU-time accounting, checked by the
 * CPU-timer code).
 */
#include <varno/posix-timers.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/syscalls.h>
#include <varno/jiffies.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/trace_events_timer.h>

DEFINE_TRACE(itimer_state);
DEFINE_TRACE(itimer_expire);

namespace {

/* Seconds of 9223372036 or more saturate, as every ktime conversion does. */
ktime_t itimer_timeval_to_ktime(const struct timeval *tv)
{
	// The microsecond part becomes nanoseconds: 1 s and 500000 µs give 1 s plus 500000000 ns. Only
	// an all-zero timeval yields 0, which do_setitimer() takes as a request to disarm.
	return ktime_set(tv->tv_sec, (unsigned long)(tv->tv_usec * NSEC_PER_USEC));
}

// The stored expiry is an absolute reading of the process's CPU clock, so the time left is that
// expiry minus the current reading: an expiry of 500 read at 420 leaves 80. An expiry of 0 means
// disarmed and is reported as 0 without sampling the clock.
void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *const value)
{
	cputime_t cval, cinterval;
	struct cpu_itimer *it = &tsk->signal->it[clock_id];

	spin_lock_irq(&tsk->sighand->siglock);
	cval = it->expires;
	cinterval = it->incr;
	if (cval) {
		struct task_cputime cputime;
		cputime_t t;

		thread_group_cputimer(tsk, &cputime);
		// The profiling timer runs on user plus system time, the virtual one on user time alone.
		if (clock_id == CPUCLOCK_PROF)
			t = cputime.utime + cputime.stime;
		else
			t = cputime.utime;
		/* A timer past due is about to fire: one unit remains. */
		cval = cval < t ? cputime_one_jiffy : cval - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	jiffies_to_timeval(cputime_to_jiffies(cval), &value->it_value);
	jiffies_to_timeval(cputime_to_jiffies(cinterval), &value->it_interval);
}

// How many nanoseconds the tick-rounded value exceeds the request. With 4 ms ticks, 10 ms rounds
// up to three ticks, 12 ms, so the error is 2000000. A value below the request counts as no error.
u32 rounding_error(cputime_t units, const struct timeval *tv)
{
	s64 err = (s64)cputime_to_nsecs(units) - timeval_to_ns(tv);
	return err > 0 ? (u32)err : 0;
}

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *value,
		    struct itimerval *ovalue)
{
	cputime_t cval, nval, cinterval, ninterval;
	struct cpu_itimer *it = &tsk->signal->it[clock_id];

	nval = jiffies_to_cputime(timeval_to_jiffies(&value->it_value));
	ninterval = jiffies_to_cputime(timeval_to_jiffies(&value->it_interval));
	// Taken before the extra jiffy is added to nval below, so the error covers the rounding alone.
	u32 error = rounding_error(nval, &value->it_value);
	u32 incr_error = rounding_error(ninterval, &value->it_interval);

	spin_lock_irq(&tsk->sighand->siglock);
	cval = it->expires;
	cinterval = it->incr;
	// With neither an old nor a new expiry there is nothing to arm or disarm.
	if (cval || nval) {
		/* One more unit, so that at least the requested time elapses. */
		if (nval > 0)
			nval += cputime_one_jiffy;
		// nval goes in as a time from now and comes back as the absolute expiry stored below; cval
		// likewise turns from the old expiry into the time that was left, which ovalue reports.
		set_process_cpu_timer(tsk, clock_id, &nval, &cval);
	}
	it->expires = nval;
	it->incr = ninterval;
	it->error = error;
	it->incr_error = incr_error;
	trace_itimer_state(clock_id == CPUCLOCK_VIRT ? ITIMER_VIRTUAL : ITIMER_PROF, value, nval);
	spin_unlock_irq(&tsk->sighand->siglock);

	if (ovalue) {
		jiffies_to_timeval(cputime_to_jiffies(cval), &ovalue->it_value);
		jiffies_to_timeval(cputime_to_jiffies(cinterval), &ovalue->it_interval);
	}
}

} // namespace

extern "C" {

struct timeval itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = __hrtimer_get_remaining(timer, true);

	/* A timer that is due but still active reports one microsecond, never 0. */
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		// The expiry field outlives the timer, so an idle timer's difference means nothing.
		rem = 0;
	}
	return ktime_to_timeval(rem);
}

int do_getitimer(int which, struct itimerval *value)
{
	struct task_struct *tsk = current;

	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
		get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
		break;
	case ITIMER_PROF:
		get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// One shot even when an interval is set: the callback sends the signal and leaves it_real_incr and
// the re-arming alone.
enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);

	trace_itimer_expire(ITIMER_REAL, sig->leader_pid, 0);
	kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
	return HRTIMER_NORESTART;
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct task_struct *tsk = current;
	struct hrtimer *timer;
	ktime_t expires;

	// Both values are checked before any state changes, so a bad interval leaves the running timer
	// as it was.
	if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
		return -EINVAL;

	switch (which) {
	case ITIMER_REAL:
again:
		spin_lock_irq(&tsk->sighand->siglock);
		timer = &tsk->signal->real_timer;
		// Read before the cancel: afterwards the timer is inactive and the time left would read 0.
		// A retry overwrites the values from the earlier pass.
		if (ovalue) {
			ovalue->it_value = itimer_get_remtime(timer);
			ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
		}
		/* A running callback must finish before the timer is re-armed. */
		if (hrtimer_try_to_cancel(timer) < 0) {
			// The callback's signal delivery needs siglock itself, so waiting with it held would
			// deadlock.
			spin_unlock_irq(&tsk->sighand->siglock);
			hrtimer_wait_for_timer(&tsk->signal->real_timer);
			goto again;
		}
		expires = itimer_timeval_to_ktime(&value->it_value);
		if (expires != 0) {
			tsk->signal->it_real_incr = itimer_timeval_to_ktime(&value->it_interval);
			hrtimer_start_range_ns(timer, expires, 0, HRTIMER_MODE_REL);
		} else {
			// A zero it_value disarms the timer and drops the interval too, even if the caller
			// passed one.
			tsk->signal->it_real_incr = 0;
		}
		trace_itimer_state(ITIMER_REAL, value, 0);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
		set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
		break;
	case ITIMER_PROF:
		set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

unsigned int alarm_setitimer(unsigned int seconds)
{
	struct itimerval it_new, it_old;

	// The interval stays zero, so an alarm fires once; zero seconds only cancels the pending one.
	memset(&it_new, 0, sizeof(it_new));
	it_new.it_value.tv_sec = seconds;
	do_setitimer(ITIMER_REAL, &it_new, &it_old);

	/* An armed alarm never reports 0, and halves round up. */
	if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
		it_old.it_value.tv_sec++;
	// So 0.3 s left returns 1, 2.4 s returns 2 and 2.5 s returns 3.
	return (unsigned int)it_old.it_value.tv_sec;
}

} // extern "C"

SYSCALL_DEFINE2(getitimer, int, which, struct itimerval __user *, value)
{
	struct itimerval get_buffer;

	if (!value)
		return -EFAULT;
	int error = do_getitimer(which, &get_buffer);
	// Copied only on success, as a failed call leaves the buffer unfilled.
	if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE3(setitimer, int, which, struct itimerval __user *, value,
		struct itimerval __user *, ovalue)
{
	struct itimerval set_buffer, get_buffer;
	static bool warned;
	int error;

	static_assert(sizeof(struct itimerval) == 32);
	if (value) {
		if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
			return -EFAULT;
	} else {
		// A null value acts as an all-zero one: it disarms the timer, and the old setting is still
		// reported.
		memset(&set_buffer, 0, sizeof(set_buffer));
		if (!warned) {
			warned = true;
			pr_warn("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
				current->comm);
		}
	}

	error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	// The new setting is already in force here, and a failed copy does not undo it.
	if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE1(alarm, unsigned int, seconds)
{
	return alarm_setitimer(seconds);
}
