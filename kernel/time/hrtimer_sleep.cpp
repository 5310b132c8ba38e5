/*
 * Sleeping until a high-resolution time: the sleeper timer, nanosleep with
 * its restart after a signal, the schedule_hrtimeout family and cpu_chill.
 *
 * Sleepers are irq-safe timers: the expiry only clears the sleeper's task
 * and wakes it, directly from the hard interrupt. The sleeping task sets
 * its state before arming and checks the task pointer after arming, so an
 * expiry in between is never lost; the timer lives on the sleeper's stack
 * and is always cancelled before the function returns.
 */
#include <varno/hrtimer.h>
#include <varno/time.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/syscalls.h>
#include <varno/freezer.h>

namespace {

/* A timespec as a time, saturating at KTIME_MAX from KTIME_SEC_MAX seconds on. */
ktime_t timespec_to_expiry(const struct timespec *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return (ktime_t)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

} // namespace

extern "C" {

/* 1 after storing a positive remaining time, 0 if none remains, -EFAULT. */
int update_rmtp(struct hrtimer *timer, struct timespec __user *rmtp)
{
	ktime_t rem = hrtimer_expires_remaining(timer);
	if (rem <= 0)
		return 0;
	struct timespec rmt = ns_to_timespec(rem);
	if (_copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
		return -EFAULT;
	return 1;
}

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	/* Cleared before the wake-up: the sleeper's loop tests it after waking. */
	WRITE_ONCE(t->task, nullptr);
	if (task)
		try_to_wake_up(task, TASK_NORMAL, 0);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->timer.irqsafe = 1;
	sl->task = task;
}
EXPORT_SYMBOL_GPL(hrtimer_init_sleeper);

int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode, long state)
{
	hrtimer_init_sleeper(t, current);

	do {
		set_current_state(state);
		hrtimer_start_expires(&t->timer, mode);
		if (likely(READ_ONCE(t->task)))
			freezable_schedule();
		hrtimer_cancel(&t->timer);
		/* A wake-up for another reason sleeps on to the same end. */
		mode = HRTIMER_MODE_ABS;
	} while (READ_ONCE(t->task) && !signal_pending(current));

	__set_current_state(TASK_RUNNING);
	return t->task == nullptr;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;

	hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);

	if (do_nanosleep(&t, HRTIMER_MODE_ABS, TASK_INTERRUPTIBLE))
		return 0;

	struct timespec __user *rmtp = restart->nanosleep.rmtp;
	if (rmtp) {
		int ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	/* The restart block still holds the same absolute end. */
	return -ERESTART_RESTARTBLOCK;
}

long __hrtimer_nanosleep(struct timespec *rqtp, struct timespec __user *rmtp,
			 const enum hrtimer_mode mode, const clockid_t clockid, long state)
{
	struct hrtimer_sleeper t;

	/* Real-time and deadline tasks asked for exactly this time. */
	u64 slack = current->prio < MAX_RT_PRIO ? 0 : current->timer_slack_ns;

	hrtimer_init(&t.timer, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, timespec_to_expiry(rqtp), slack);

	if (do_nanosleep(&t, mode, state))
		return 0;

	/* Absolute sleeps restart with the same arguments. */
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;

	if (rmtp) {
		int ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}

	struct restart_block *restart = &current->restart_block;
	restart->fn = hrtimer_nanosleep_restart;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.rmtp = rmtp;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep(struct timespec *rqtp, struct timespec __user *rmtp,
		       const enum hrtimer_mode mode, const clockid_t clockid)
{
	return __hrtimer_nanosleep(rqtp, rmtp, mode, clockid, TASK_INTERRUPTIBLE);
}

SYSCALL_DEFINE2(nanosleep, struct timespec __user *, rqtp, struct timespec __user *, rmtp)
{
	struct timespec tu;

	if (_copy_from_user(&tu, rqtp, sizeof(tu)))
		return -EFAULT;
	if (!timespec_valid(&tu))
		return -EINVAL;
	return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode,
				   int clock)
{
	/* A zero time-out is a poll: do not even arm a timer. */
	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}

	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, clock, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_init_sleeper(&t, current);

	hrtimer_start_expires(&t.timer, mode);
	if (likely(READ_ONCE(t.task)))
		schedule();
	hrtimer_cancel(&t.timer);

	__set_current_state(TASK_RUNNING);
	return READ_ONCE(t.task) ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout_range);

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout);

void cpu_chill(void)
{
	struct timespec tu = { 0, NSEC_PER_MSEC };
	unsigned int freeze_flag = current->flags & PF_NOFREEZE;

	current->flags |= PF_NOFREEZE;
	__hrtimer_nanosleep(&tu, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC, TASK_UNINTERRUPTIBLE);
	if (!freeze_flag)
		current->flags &= ~PF_NOFREEZE;
}
EXPORT_SYMBOL(cpu_chill);

} // extern "C"
