/*
 * Alarm timers: high-resolution timers on the real-time or boot-time clock
 * whose earliest expiry is meant to be programmed into a wake-capable RTC
 * when the system suspends. They serve kernel users directly and user space
 * as the POSIX clocks 8 and 9, which need such an RTC.
 */
#include <varno/alarmtimer.h>
#include <varno/posix-timers.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/timekeeping.h>
#include <varno/capability.h>
#include <varno/spinlock.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/uaccess.h>
#include <varno/rtc.h>
#include <varno/rtc_device.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/err.h>
#include <varno/freezer.h>

namespace {

constexpr int CAP_WAKE_ALARM_NR = 35;

struct alarm_base {
	spinlock_t lock;
	struct timerqueue_head timerqueue;
	ktime_t (*gettime)(void);
	clockid_t base_clockid;
};

ktime_t get_real() { return ktime_get_real(); }
ktime_t get_boot() { return ktime_get_boottime(); }

struct alarm_base alarm_bases[ALARM_NUMTYPE];

/*
 * The first RTC device with alarms whose parent may wake the system. Until
 * one is chosen the POSIX alarm clocks refuse every call and suspend
 * programs no wake-up; once chosen it is kept for good.
 */
struct rtc_device *rtcdev;
DEFINE_SPINLOCK(rtcdev_lock);
/* Programs the wake-up at suspend; it has no callback of its own. */
struct rtc_timer rtctimer;
struct wakeup_source *ws;

/* The shortest remaining time of an alarm sleep the freezer interrupted (0: none). */
ktime_t freezer_delta;
DEFINE_SPINLOCK(freezer_delta_lock);

/* Below this, suspending is not worth it: the alarm would wake the system at once. */
constexpr s64 MIN_SUSPEND_NS = 2 * NSEC_PER_SEC;

void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	int ret = HRTIMER_NORESTART;
	int restart = ALARMTIMER_NORESTART;

	spin_lock_irqsave(&base->lock, flags);
	alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);

	if (alarm->function)
		restart = alarm->function(alarm, base->gettime());

	spin_lock_irqsave(&base->lock, flags);
	if (restart != ALARMTIMER_NORESTART) {
		hrtimer_set_expires(&alarm->timer, alarm->node.expires);
		alarmtimer_enqueue(base, alarm);
		ret = HRTIMER_RESTART;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return (enum hrtimer_restart)ret;
}

enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	if (clockid == CLOCK_REALTIME_ALARM)
		return ALARM_REALTIME;
	if (clockid == CLOCK_BOOTTIME_ALARM)
		return ALARM_BOOTTIME;
	return (enum alarmtimer_type)-1;
}

enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
	const ktime_t iv = ptr->it.alarm.interval;
	int si_private = 0;

	SpinLockIrqSave guard{ ptr->it_lock };
	if ((ptr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
		if (iv)
			si_private = ++ptr->it_requeue_pending;
		/*
		 * A queued signal re-arms a periodic timer when it is taken, which
		 * counts every expiry missed until then (alarm_timer_schedule).
		 */
		if (!posix_timer_event(ptr, si_private) || !iv)
			return ALARMTIMER_NORESTART;
		/* Ignored: nobody will take it, so the timer moves on by itself. */
		++ptr->it_requeue_pending;
	}
	if (!iv)
		return ALARMTIMER_NORESTART;
	ptr->it_overrun = timer_overrun_add(ptr->it_overrun, (s64)alarm_forward(alarm, now, iv));
	return ALARMTIMER_RESTART;
}

int alarm_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

int alarm_clock_get(clockid_t which_clock, struct timespec *tp)
{
	struct alarm_base *base = &alarm_bases[clock2alarm(which_clock)];
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	*tp = ktime_to_timespec(base->gettime());
	return 0;
}

int alarm_timer_create(struct k_itimer *new_timer)
{
	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	if (!capable(CAP_WAKE_ALARM_NR))
		return -EPERM;
	alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock), alarm_handle_timer);
	return 0;
}

void alarm_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	const ktime_t iv = timr->it.alarm.interval;
	ktime_t remaining = alarm_expires_remaining(alarm);

	/*
	 * A periodic timer whose signal waits to be taken moves on now, counting
	 * what it missed for that signal; one whose callback is late is still
	 * armed and reads the time to the expiry its callback will forward it to.
	 */
	if (iv && (timr->it_requeue_pending & 1)) {
		timr->it_overrun = timer_overrun_add(timr->it_overrun, (s64)alarm_forward_now(alarm, iv));
		remaining = alarm_expires_remaining(alarm);
	} else if (iv && remaining <= 0 && hrtimer_active(&alarm->timer)) {
		remaining += (-remaining / iv + 1) * iv;
	}

	if (remaining > 0)
		cur_setting->it_value = ktime_to_timespec(remaining);
	else
		cur_setting->it_value = {};
	cur_setting->it_interval = ktime_to_timespec(iv);
}

int alarm_timer_del(struct k_itimer *timr)
{
	if (!rtcdev)
		return -ENOTSUPP;
	if (alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0)
		return 1;
	return 0;
}

int alarm_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
		    struct itimerspec *old_setting)
{
	ktime_t exp;

	if (!rtcdev)
		return -ENOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (old_setting)
		alarm_timer_get(timr, old_setting);
	if (alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0)
		return 1;

	/* A new generation: a signal still queued from the old setting re-arms nothing. */
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~1;
	timr->it_overrun_last = 0;

	timr->it.alarm.interval = timespec_to_ktime(new_setting->it_interval);
	/* A tiny interval would keep the machine busy: at least one tick. */
	if (timr->it.alarm.interval && timr->it.alarm.interval < (ktime_t)TICK_NSEC)
		timr->it.alarm.interval = (ktime_t)TICK_NSEC;

	exp = timespec_to_ktime(new_setting->it_value);
	if (!(flags & TIMER_ABSTIME)) {
		ktime_t now = alarm_bases[timr->it.alarm.alarmtimer.type].gettime();
		exp = ktime_add_safe(now, exp);
	}
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;
	alarm_start(&timr->it.alarm.alarmtimer, exp);
	return 0;
}

} // namespace

/*
 * The signal of a periodic POSIX alarm timer was taken (timer lock held):
 * forward the timer past now, counting the expiries missed since it fired,
 * which the signal reports as its overrun, and start it again.
 */
extern "C" void alarm_timer_schedule(struct k_itimer *timr)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;

	lockdep_assert_held(&timr->it_lock);
	if (!timr->it.alarm.interval)
		return;
	timr->it_overrun = timer_overrun_add(timr->it_overrun,
					     (s64)alarm_forward_now(alarm, timr->it.alarm.interval));
	timr->it_overrun_last = timr->it_overrun;
	timr->it_overrun = -1;
	++timr->it_requeue_pending;
	alarm_start(alarm, alarm->node.expires);
}

namespace {

enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t now)
{
	struct task_struct *task = (struct task_struct *)alarm->data;
	alarm->data = nullptr;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

/* A sleeper taken by the freezer has no queued alarm left: suspend must still wake for it. */
void alarmtimer_freezerset(ktime_t absexp, enum alarmtimer_type type)
{
	struct alarm_base *base = &alarm_bases[type];
	ktime_t delta = ktime_sub(absexp, base->gettime());

	SpinLockIrqSave guard{ freezer_delta_lock };
	if (!freezer_delta || delta < freezer_delta)
		freezer_delta = delta;
}

bool alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp)
{
	alarm->data = (void *)current;
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (likely(alarm->data))
			schedule();
		alarm_cancel(alarm);
	} while (alarm->data && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return alarm->data == nullptr;
}

int update_alarm_rmtp(struct alarm *alarm, struct timespec __user *rmtp)
{
	ktime_t rem = alarm_expires_remaining(alarm);
	if (rem <= 0)
		return 0;
	struct timespec rmt = ktime_to_timespec(rem);
	if (copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
		return -EFAULT;
	return 1;
}

long alarm_timer_nsleep_restart(struct restart_block *restart)
{
	enum alarmtimer_type type = (enum alarmtimer_type)restart->nanosleep.clockid;
	ktime_t exp = (ktime_t)restart->nanosleep.expires;
	struct timespec __user *rmtp;
	struct alarm alarm;
	int ret = 0;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	if (alarmtimer_do_nsleep(&alarm, exp))
		goto out;
	if (freezing(current))
		alarmtimer_freezerset(exp, type);
	rmtp = restart->nanosleep.rmtp;
	if (rmtp) {
		ret = update_alarm_rmtp(&alarm, rmtp);
		if (ret <= 0)
			goto out;
	}
	ret = -ERESTART_RESTARTBLOCK;
out:
	return ret;
}

long alarm_timer_nsleep(const clockid_t which_clock, int flags, struct timespec *tsreq,
			struct timespec __user *rmtp)
{
	enum alarmtimer_type type = clock2alarm(which_clock);
	struct restart_block *restart;
	struct alarm alarm;
	ktime_t exp;
	int ret = 0;

	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM_NR))
		return -EPERM;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	exp = timespec_to_ktime(*tsreq);
	if (flags != TIMER_ABSTIME)
		exp = ktime_add_safe(alarm_bases[type].gettime(), exp);

	if (alarmtimer_do_nsleep(&alarm, exp))
		goto out;
	if (freezing(current))
		alarmtimer_freezerset(exp, type);
	if (flags == TIMER_ABSTIME) {
		ret = -ERESTARTNOHAND;
		goto out;
	}
	if (rmtp) {
		ret = update_alarm_rmtp(&alarm, rmtp);
		if (ret <= 0)
			goto out;
	}
	restart = &current->restart_block;
	restart->fn = alarm_timer_nsleep_restart;
	restart->nanosleep.clockid = type;
	restart->nanosleep.expires = (u64)exp;
	restart->nanosleep.rmtp = rmtp;
	ret = -ERESTART_RESTARTBLOCK;
out:
	return ret;
}

int alarmtimer_rtc_add_device(struct device *dev, struct class_interface *class_intf)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	int ret = 0;

	if (rtcdev)
		return -EBUSY;
	if (!rtc->ops->set_alarm)
		return -EPERM;
	if (!rtc->dev.parent || !device_may_wakeup(rtc->dev.parent))
		return -EPERM;

	SpinLockIrqSave guard{ rtcdev_lock };
	if (!rtcdev) {
		rtcdev = rtc;
		/* Held for good: alarm users read rtcdev without the lock. */
		get_device(dev);
	}
	return ret;
}

struct class_interface alarmtimer_rtc_interface = {
	.add_dev = alarmtimer_rtc_add_device,
};

int alarmtimer_suspend(struct device *dev)
{
	ktime_t min = 0, now;
	struct rtc_time tm;
	struct rtc_device *rtc;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&freezer_delta_lock, flags);
	min = freezer_delta;
	freezer_delta = 0;
	spin_unlock_irqrestore(&freezer_delta_lock, flags);

	rtc = alarmtimer_get_rtcdev();
	if (!rtc)
		return 0;

	for (auto &base : alarm_bases) {
		struct timerqueue_node *next;
		ktime_t expires = 0;
		ktime_t delta;

		/* Read under the lock: a cancelled alarm may be gone (an on-stack sleep's) once it drops. */
		spin_lock_irqsave(&base.lock, flags);
		next = timerqueue_getnext(&base.timerqueue);
		if (next)
			expires = next->expires;
		spin_unlock_irqrestore(&base.lock, flags);
		if (!next)
			continue;
		delta = ktime_sub(expires, base.gettime());
		if (!min || delta < min)
			min = delta;
	}
	if (min == 0)
		return 0;

	if (ktime_to_ns(min) < MIN_SUSPEND_NS) {
		__pm_wakeup_event(ws, 2 * MSEC_PER_SEC);
		return -EBUSY;
	}

	rtc_timer_cancel(rtc, &rtctimer);
	/* An RTC that cannot be read (its driver gone) cannot be programmed to wake us either. */
	ret = rtc_read_time(rtc, &tm);
	if (!ret) {
		now = rtc_tm_to_ktime(tm);
		now = ktime_add(now, min);
		ret = rtc_timer_start(rtc, &rtctimer, now, 0);
	}
	if (ret < 0)
		__pm_wakeup_event(ws, MSEC_PER_SEC);
	return ret;
}

int alarmtimer_resume(struct device *dev)
{
	struct rtc_device *rtc = alarmtimer_get_rtcdev();

	if (rtc)
		rtc_timer_cancel(rtc, &rtctimer);
	return 0;
}

constinit const struct dev_pm_ops alarmtimer_pm_ops = {
	.suspend = alarmtimer_suspend,
	.resume = alarmtimer_resume,
};

struct platform_driver alarmtimer_driver = {
	.driver = {
		.name = "alarmtimer",
		.pm = &alarmtimer_pm_ops,
	},
};

} // namespace

extern "C" {

struct rtc_device *alarmtimer_get_rtcdev(void)
{
	SpinLockIrqSave guard{ rtcdev_lock };
	struct rtc_device *ret = rtcdev;
	return ret;
}

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	timerqueue_init(&alarm->node);
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	alarm->function = function;
	alarm->type = type;
	alarm->state = ALARMTIMER_STATE_INACTIVE;
}

void alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	SpinLockIrqSave guard{ base->lock };
	alarm->node.expires = start;
	alarmtimer_enqueue(base, alarm);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
}

void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	alarm_start(alarm, ktime_add_safe(start, base->gettime()));
}

void alarm_restart(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	SpinLockIrqSave guard{ base->lock };
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, alarm);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	int ret;

	SpinLockIrqSave guard{ base->lock };
	ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	return ret;
}

int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		int ret = alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
		/* The callback may run in a lower-priority thread here: wait for it, do not spin. */
		hrtimer_wait_for_timer(&alarm->timer);
	}
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	u64 overrun = 1;
	ktime_t delta = ktime_sub(now, alarm->node.expires);

	if (delta < 0)
		return 0;

	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);
		WARN_ON_ONCE(incr < 0);
		overrun = (u64)(delta / incr);
		alarm->node.expires = ktime_add_ns(alarm->node.expires, incr * (s64)overrun);
		if (alarm->node.expires > now)
			return overrun;
		/* One more interval: the timer must lie after now. */
		overrun++;
	}
	alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	return alarm_forward(alarm, base->gettime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	return ktime_sub(alarm->node.expires, base->gettime());
}

} // extern "C"

EXPORT_SYMBOL(alarm_init);
EXPORT_SYMBOL(alarm_start);
EXPORT_SYMBOL(alarm_start_relative);
EXPORT_SYMBOL(alarm_restart);
EXPORT_SYMBOL(alarm_try_to_cancel);
EXPORT_SYMBOL(alarm_cancel);
EXPORT_SYMBOL(alarm_forward);
EXPORT_SYMBOL(alarm_forward_now);
EXPORT_SYMBOL(alarm_expires_remaining);
EXPORT_SYMBOL(alarmtimer_get_rtcdev);

static int __init alarmtimer_init(void)
{
	struct k_clock alarm_clock = {};

	rtc_timer_init(&rtctimer, nullptr, nullptr);
	alarm_clock.clock_getres = alarm_clock_getres;
	alarm_clock.clock_get = alarm_clock_get;
	alarm_clock.timer_create = alarm_timer_create;
	alarm_clock.timer_set = alarm_timer_set;
	alarm_clock.timer_del = alarm_timer_del;
	alarm_clock.timer_get = alarm_timer_get;
	alarm_clock.nsleep = alarm_timer_nsleep;

	posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
	posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

	alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
	alarm_bases[ALARM_REALTIME].gettime = get_real;
	alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
	alarm_bases[ALARM_BOOTTIME].gettime = get_boot;
	for (auto &base : alarm_bases) {
		spin_lock_init(&base.lock);
		timerqueue_init_head(&base.timerqueue);
	}

	alarmtimer_rtc_interface.class_ = rtc_class;
	int error = class_interface_register(&alarmtimer_rtc_interface);
	if (error)
		return error;
	error = platform_driver_register(&alarmtimer_driver);
	if (error)
		goto out_if;
	{
		struct platform_device *pdev = platform_device_register_simple("alarmtimer", -1, nullptr, 0);
		if (IS_ERR(pdev)) {
			error = (int)PTR_ERR(pdev);
			goto out_drv;
		}
	}
	ws = wakeup_source_register("alarmtimer");
	return 0;

out_drv:
	platform_driver_unregister(&alarmtimer_driver);
out_if:
	class_interface_unregister(&alarmtimer_rtc_interface);
	return error;
}
device_initcall(alarmtimer_init);
