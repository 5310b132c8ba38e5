/*
 * The services every registered clock offers on top of its driver: time,
 * the alarm (completed where the hardware matches only some fields), a
 * queue of software timers sharing the one hardware alarm, and the alarm,
 * update and periodic events readers of the character device see.
 *
 * ops_lock serialises the driver and the timer queue; interrupt handlers
 * only report through rtc_update_irq, which schedules the queue's work.
 */
#include <varno/lockdep.h>
#include <varno/rtc_device.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/fcntl.h>
#include <varno/kernel.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <asm/processor.h>

namespace {

// Needs ops_lock held. Returns -ENODEV once rtc_device_unregister has cleared ops, -EINVAL without
// read_time or for a date rtc_valid_tm refuses, else the driver's own error. tm is written only if
// read_time exists.
int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	lockdep_assert_held(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	int err = rtc->ops->read_time(rtc->dev.parent, tm);
	if (err < 0) {
		dev_dbg(&rtc->dev, "read_time: fail to read: %d\n", err);
		return err;
	}
	err = rtc_valid_tm(tm);
	if (err < 0)
		dev_dbg(&rtc->dev, "read_time: rtc_time isn't valid\n");
	return err;
}

// Needs ops_lock held. Whole seconds are compared: at 12:00:05 an alarm for 12:00:05 gets -ETIME,
// which callers take as "already due" and answer by running the queue.
int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time tm;

	int err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = __rtc_read_time(rtc, &tm);
	if (err)
		return err;
	/* The hardware would never fire for a time already passed. */
	if (rtc_tm_to_time64(&alarm->time) <= rtc_tm_to_time64(&tm))
		return -ETIME;
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm)
		return -EINVAL;
	return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

/* Keeps the system awake until the queued work has run. */
void schedule_irqwork(struct rtc_device *rtc)
{
	// Taken before the work is queued: the other way round, the work could reach its pm_relax
	// first and leave the system held awake.
	pm_stay_awake(rtc->dev.parent);
	schedule_work(&rtc->irqwork);
}

// Queues a timer and programs the hardware if it is the earliest still to come. Needs ops_lock
// held, node.expires and period filled in, and a timer that is not queued yet.
int rtc_timer_enqueue_locked(struct rtc_device *rtc, struct rtc_timer *timer)
{
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	struct rtc_time tm;

	lockdep_assert_held(&rtc->ops_lock);
	timer->enabled = 1;
	__rtc_read_time(rtc, &tm);
	ktime_t now = rtc_tm_to_ktime(tm);

	/* Expired timers wait for the work item; compare with the first live one. */
	while (next) {
		if (next->expires >= now)
			break;
		next = timerqueue_iterate_next(next);
	}

	timerqueue_add(&rtc->timerqueue, &timer->node);
	// With an expired timer at 100, a live one at 200 and the clock at 150, next is the one at
	// 200. A new timer for 180 moves the alarm; one for 250 does not, as the work run for 200 will
	// program it.
	if (!next || timer->node.expires < next->expires) {
		struct rtc_wkalrm alarm;

		alarm.time = rtc_ktime_to_tm(timer->node.expires);
		alarm.enabled = 1;
		alarm.pending = 0;
		int err = __rtc_set_alarm(rtc, &alarm);
		// Already due: the timer stays queued for the work item to run, and the caller sees
		// success.
		if (err == -ETIME) {
			schedule_irqwork(rtc);
		} else if (err) {
			// No alarm could be set for this timer, so it leaves the queue again and enabled keeps
			// matching its state.
			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			return err;
		}
	}
	return 0;
}

void rtc_alarm_disable_locked(struct rtc_device *rtc)
{
	lockdep_assert_held(&rtc->ops_lock);
	if (!rtc->ops || !rtc->ops->alarm_irq_enable)
		return;
	rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// Needs ops_lock held and a timer that is in the queue, so callers look at enabled first. The
// hardware alarm follows the head of the queue and is switched off when the queue becomes empty.
void rtc_timer_remove_locked(struct rtc_device *rtc, struct rtc_timer *timer)
{
	// Read before the deletion: afterwards nothing tells whether the alarm was set for this timer.
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);

	lockdep_assert_held(&rtc->ops_lock);
	timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	if (next != &timer->node)
		return;

	next = timerqueue_getnext(&rtc->timerqueue);
	if (!next) {
		rtc_alarm_disable_locked(rtc);
		return;
	}
	struct rtc_wkalrm alarm;
	alarm.time = rtc_ktime_to_tm(next->expires);
	alarm.enabled = 1;
	alarm.pending = 0;
	if (__rtc_set_alarm(rtc, &alarm) == -ETIME)
		schedule_irqwork(rtc);
}

// Common end of alarm, update and periodic events. The event is recorded before the wake-up, so
// that a woken reader finds it in irq_data.
void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc->irq_lock, flags);
	// The low byte collects event flags and the bits above it count events: num 3 adds 0x300, and
	// flags already set stay set.
	rtc->irq_data = (rtc->irq_data + ((unsigned long)num << 8)) | (RTC_IRQF | (unsigned long)mode);
	spin_unlock_irqrestore(&rtc->irq_lock, flags);

	spin_lock_irqsave(&rtc->irq_task_lock, flags);
	// The task runs with irq_task_lock held and interrupts off, so it must not sleep or call
	// rtc_irq_set_state, rtc_irq_set_freq or rtc_irq_unregister, which take the same lock.
	if (rtc->irq_task)
		rtc->irq_task->func(rtc->irq_task->private_data);
	spin_unlock_irqrestore(&rtc->irq_task_lock, flags);

	wake_up_interruptible(&rtc->irq_queue);
	kill_fasync(&rtc->async_queue, SIGIO, FASYNC_POLL_IN);
}

/* Fails with -1 while the timer's callback runs (the caller retries, never waits). */
int rtc_update_hrtimer(struct rtc_device *rtc, int enabled)
{
	// Callers hold irq_task_lock, which the running callback needs in rtc_handle_legacy_irq:
	// waiting here for it to end would deadlock.
	if (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
		return -1;
	if (enabled) {
		// An irq_freq of 64 gives 15625000 ns. Registration starts with 1 and rtc_irq_set_freq
		// refuses less, which keeps the divisor above zero.
		ktime_t period = NSEC_PER_SEC / rtc->irq_freq;

		hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
	}
	return 0;
}

/* The periodic task rules: a registered task must be named; another task is refused. */
int check_task_locked(struct rtc_device *rtc, struct rtc_task *task)
{
	lockdep_assert_held(&rtc->irq_task_lock);
	if (rtc->irq_task != nullptr && task == nullptr)
		return -EBUSY;
	// Without a registered task both sides are null and match, so a caller that passes null may
	// control the timer.
	if (rtc->irq_task != task)
		return -EACCES;
	return 0;
}

} // namespace

extern "C" {

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	err = __rtc_read_time(rtc, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_read_time);

// Uses the first operation the driver offers: set_time with calendar fields, else set_mmss64 or
// set_mmss with seconds since 1970. The work is queued even if the driver failed; it then just
// checks the queue against the clock.
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = rtc_valid_tm(tm);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	if (!rtc->ops) {
		/*
		 * Unregistered: it has no timers left to run, and a holder's
		 * last reference may free it before a queued work item ran.
		 */
		mutex_unlock(&rtc->ops_lock);
		return -ENODEV;
	}
	if (rtc->ops->set_time)
		err = rtc->ops->set_time(rtc->dev.parent, tm);
	else if (rtc->ops->set_mmss64)
		err = rtc->ops->set_mmss64(rtc->dev.parent, rtc_tm_to_time64(tm));
	else if (rtc->ops->set_mmss)
		err = rtc->ops->set_mmss(rtc->dev.parent, (unsigned long)rtc_tm_to_time64(tm));
	else
		err = -EINVAL;

	/* Timers may be due at the new time. */
	pm_stay_awake(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
	schedule_work(&rtc->irqwork);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_set_time);

// Answers from aie_timer and not from the hardware, whose alarm may be set for another timer in
// the queue. The read_alarm test only tells whether the driver supports alarms.
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!rtc->ops->read_alarm) {
		err = -EINVAL;
	} else {
		memset(alarm, 0, sizeof(*alarm));
		alarm->enabled = (unsigned char)rtc->aie_timer.enabled;
		alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_read_alarm);

// Asks the driver for the alarm, fills fields it does not match from the present time and moves a
// past result forward. Takes ops_lock for each access, so the caller must not hold it.
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time before, now;
	int first_time = 1;
	time64_t t_now, t_alm;
	// The finest date field that was absent: day wins over month and month over year, because it
	// sets the step by which a past alarm repeats.
	enum { none, day, month, year } missing = none;
	unsigned days;

	int err = rtc_read_time(rtc, &before);
	if (err < 0)
		return err;
	do {
		if (!first_time)
			memcpy(&before, &now, sizeof(struct rtc_time));
		first_time = 0;

		/* Fields the hardware does not match stay -1. */
		alarm->enabled = 0;
		alarm->pending = 0;
		alarm->time.tm_sec = -1;
		alarm->time.tm_min = -1;
		alarm->time.tm_hour = -1;
		alarm->time.tm_mday = -1;
		alarm->time.tm_mon = -1;
		alarm->time.tm_year = -1;
		alarm->time.tm_wday = -1;
		alarm->time.tm_yday = -1;
		alarm->time.tm_isdst = -1;

		err = mutex_lock_interruptible(&rtc->ops_lock);
		if (err)
			return err;
		if (!rtc->ops)
			err = -ENODEV;
		else if (!rtc->ops->read_alarm)
			err = -EINVAL;
		else
			err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
		mutex_unlock(&rtc->ops_lock);
		if (err)
			return err;

		// A complete alarm is returned as it stands, even one already past; rtc_initialize_alarm
		// does not queue such a time.
		if (rtc_valid_tm(&alarm->time) == 0)
			return 0;

		err = rtc_read_time(rtc, &now);
		if (err < 0)
			return err;
		/* Read again when the clock crossed a boundary between the two reads. */
	} while (before.tm_min != now.tm_min || before.tm_hour != now.tm_hour ||
		 before.tm_mon != now.tm_mon || before.tm_year != now.tm_year);

	if (alarm->time.tm_sec == -1)
		alarm->time.tm_sec = now.tm_sec;
	if (alarm->time.tm_min == -1)
		alarm->time.tm_min = now.tm_min;
	if (alarm->time.tm_hour == -1)
		alarm->time.tm_hour = now.tm_hour;

	// Any day outside 1 to 31 counts as absent, not just -1.
	if (alarm->time.tm_mday < 1 || alarm->time.tm_mday > 31) {
		alarm->time.tm_mday = now.tm_mday;
		missing = day;
	}
	// As unsigned, -1 becomes a huge number, so one comparison covers negative and too large
	// months.
	if ((unsigned)alarm->time.tm_mon >= 12) {
		alarm->time.tm_mon = now.tm_mon;
		if (missing == none)
			missing = month;
	}
	if (alarm->time.tm_year == -1) {
		alarm->time.tm_year = now.tm_year;
		if (missing == none)
			missing = year;
	}

	t_now = rtc_tm_to_time64(&now);
	t_alm = rtc_tm_to_time64(&alarm->time);
	if (t_alm > t_now)
		goto done;

	switch (missing) {
	case day:
		dev_dbg(&rtc->dev, "alarm rollover: %s\n", "day");
		// The hardware matches 06:00 only and it is 08:00 on 10 March: filled in, the alarm is two
		// hours past, and a day more makes it 06:00 on 11 March. Working in seconds carries over
		// month and year ends.
		t_alm += 24 * 60 * 60;
		rtc_time64_to_tm(t_alm, &alarm->time);
		break;
	case month:
		dev_dbg(&rtc->dev, "alarm rollover: %s\n", "month");
		// Goes on past months too short for the day: an alarm for day 31 at 06:00, read on 31
		// January at 08:00, skips February and becomes 31 March.
		do {
			if (alarm->time.tm_mon < 11) {
				alarm->time.tm_mon++;
			} else {
				alarm->time.tm_mon = 0;
				alarm->time.tm_year++;
			}
			days = (unsigned)rtc_month_days((unsigned)alarm->time.tm_mon,
							 (unsigned)alarm->time.tm_year + 1900);
		} while (days < (unsigned)alarm->time.tm_mday);
		break;
	case year:
		dev_dbg(&rtc->dev, "alarm rollover: %s\n", "year");
		// Stops at the first valid date: 29 February, already past in 2024, moves to 2028. The
		// leap year test also ends the loop for a day that no year has, which the check below then
		// refuses.
		do {
			alarm->time.tm_year++;
		} while (!((alarm->time.tm_year + 1900) % 4 == 0 &&
			   ((alarm->time.tm_year + 1900) % 100 != 0 || (alarm->time.tm_year + 1900) % 400 == 0)) &&
			 rtc_valid_tm(&alarm->time) != 0);
		break;
	default:
		dev_warn(&rtc->dev, "alarm rollover not handled\n");
	}

done:
	err = rtc_valid_tm(&alarm->time);
	if (err)
		dev_warn(&rtc->dev, "invalid alarm value: %d-%d-%d %d:%d:%d\n", alarm->time.tm_year + 1900,
			 alarm->time.tm_mon + 1, alarm->time.tm_mday, alarm->time.tm_hour, alarm->time.tm_min,
			 alarm->time.tm_sec);
	return err;
}

// The old alarm leaves the queue before its expiry changes, since the queue is sorted by it. With
// alarm->enabled clear the time is only stored, for rtc_read_alarm or a later
// rtc_alarm_irq_enable. An enabled alarm for a past time is no error: the work item runs it at
// once.
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = rtc_valid_tm(&alarm->time);
	if (err != 0)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (rtc->aie_timer.enabled)
		rtc_timer_remove_locked(rtc, &rtc->aie_timer);
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	if (alarm->enabled)
		err = rtc_timer_enqueue_locked(rtc, &rtc->aie_timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_set_alarm);

// Expects aie_timer not to be queued, as at registration: unlike rtc_set_alarm it removes nothing
// first.
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time now;

	int err = rtc_valid_tm(&alarm->time);
	if (err != 0)
		return err;
	// Read before the lock is taken, because rtc_read_time takes ops_lock itself.
	err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	/* The hardware holds it already: queue it without programming the alarm again. */
	if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
		rtc->aie_timer.enabled = 1;
		timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_initialize_alarm);

// Works on the expiry aie_timer already holds. enabled must be 0 or 1, as it is compared with the
// timer's own flag.
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	if (rtc->aie_timer.enabled != (int)enabled) {
		if (enabled)
			err = rtc_timer_enqueue_locked(rtc, &rtc->aie_timer);
		else
			rtc_timer_remove_locked(rtc, &rtc->aie_timer);
	}
	if (err)
		/* nothing */;
	else if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->alarm_irq_enable)
		err = -EINVAL;
	else
		err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);

	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_alarm_irq_enable);

// Update events come from a software timer with a period of one second. Asking for the state
// already in force succeeds even with uie_unsupported set, as that is tested first.
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	if (rtc->uie_rtctimer.enabled == (int)enabled)
		goto out;
	if (rtc->uie_unsupported) {
		err = -EINVAL;
		goto out;
	}
	if (enabled) {
		struct rtc_time tm;

		__rtc_read_time(rtc, &tm);
		rtc->uie_rtctimer.node.expires = ktime_add(rtc_tm_to_ktime(tm), NSEC_PER_SEC);
		rtc->uie_rtctimer.period = NSEC_PER_SEC;
		err = rtc_timer_enqueue_locked(rtc, &rtc->uie_rtctimer);
	} else {
		rtc_timer_remove_locked(rtc, &rtc->uie_rtctimer);
	}
out:
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_update_irq_enable);

// Runs from rtc_timer_do_work with ops_lock held, so it must not take that lock.
void rtc_aie_update_irq(void *private_data)
{
	rtc_handle_legacy_irq((struct rtc_device *)private_data, 1, RTC_AF);
}

void rtc_uie_update_irq(void *private_data)
{
	rtc_handle_legacy_irq((struct rtc_device *)private_data, 1, RTC_UF);
}

enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
	struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
	ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
	// Moves the expiry beyond the present by whole periods and returns their number: after a delay
	// of three periods, one call reports three events.
	int count = (int)hrtimer_forward_now(timer, period);

	rtc_handle_legacy_irq(rtc, count, RTC_PF);
	return HRTIMER_RESTART;
}

// Takes no mutex, so interrupt handlers can call it. num and events are not used: the work item
// finds what is due by reading the clock.
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events)
{
	if (IS_ERR_OR_NULL(rtc))
		return;
	schedule_irqwork(rtc);
}
EXPORT_SYMBOL_GPL(rtc_update_irq);

// Runs the timers that are due, then programs the alarm for the first one left. Callbacks run
// under ops_lock and must not call functions that take it, such as rtc_timer_start.
void rtc_timer_do_work(struct work_struct *work)
{
	struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
	struct timerqueue_node *next;
	struct rtc_time tm;

	mutex_lock(&rtc->ops_lock);
again:
	__rtc_read_time(rtc, &tm);
	{
		ktime_t now = rtc_tm_to_ktime(tm);

		while ((next = timerqueue_getnext(&rtc->timerqueue))) {
			if (next->expires > now)
				break;
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);

			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			if (timer->task.func)
				timer->task.func(timer->task.private_data);
			if (timer->period) {
				// Counted from the old expiry, so a late run does not shift the rhythm: a
				// one-second timer due at 100 and reached at 103 runs for 100, 101, 102 and 103,
				// then waits for 104.
				timer->node.expires = ktime_add(timer->node.expires, timer->period);
				timer->enabled = 1;
				timerqueue_add(&rtc->timerqueue, &timer->node);
			}
		}
	}

	if (next) {
		struct rtc_wkalrm alarm;
		int retry = 3;

		alarm.time = rtc_ktime_to_tm(next->expires);
		alarm.enabled = 1;
		alarm.pending = 0;
	reprogram:
		int err = __rtc_set_alarm(rtc, &alarm);
		// The clock reached this timer in the meantime: read the time again and run it.
		if (err == -ETIME) {
			goto again;
		} else if (err) {
			// Four attempts in all, then the timer is dropped so that it cannot hold up those
			// behind it.
			if (retry-- > 0)
				goto reprogram;
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);

			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
			goto again;
		}
	} else {
		rtc_alarm_disable_locked(rtc);
	}

	// Comes after the alarm is programmed: released earlier, the system could go to sleep with no
	// alarm set to wake it.
	pm_relax(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
}

// One task at a time: a second gets -EBUSY, as does a caller who finds RTC_DEV_BUSY held.
int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task)
{
	int retval = -EBUSY;

	if (task == nullptr || task->func == nullptr)
		return -EINVAL;
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;

	spin_lock_irq(&rtc->irq_task_lock);
	if (rtc->irq_task == nullptr) {
		rtc->irq_task = task;
		retval = 0;
	}
	spin_unlock_irq(&rtc->irq_task_lock);
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return retval;
}
EXPORT_SYMBOL_GPL(rtc_irq_register);

void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task)
{
	SpinLockIrq guard(rtc->irq_task_lock);
	if (rtc->irq_task == task)
		rtc->irq_task = nullptr;
}
EXPORT_SYMBOL_GPL(rtc_irq_unregister);

int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled)
{
	unsigned long flags;
	int err;

retry:
	spin_lock_irqsave(&rtc->irq_task_lock, flags);
	err = check_task_locked(rtc, task);
	if (err == 0) {
		if (rtc_update_hrtimer(rtc, enabled) < 0) {
			// Releasing the lock lets the running callback finish. The task is checked again after
			// the retry, as it may have changed meanwhile.
			spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
			cpu_relax();
			goto retry;
		}
		rtc->pie_enabled = enabled;
	}
	spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_state);

// Events per second, 1 to 8192; the top rate gives a period of 122070 ns. With periodic events
// off, the value is kept for the next rtc_irq_set_state.
int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq)
{
	unsigned long flags;
	int err;

	if (freq <= 0 || freq > 8192)
		return -EINVAL;
retry:
	spin_lock_irqsave(&rtc->irq_task_lock, flags);
	err = check_task_locked(rtc, task);
	if (err == 0) {
		rtc->irq_freq = freq;
		if (rtc->pie_enabled && rtc_update_hrtimer(rtc, 1) < 0) {
			spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
			cpu_relax();
			goto retry;
		}
	}
	spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_freq);

// Must come before the first rtc_timer_start, which reads enabled. The period is left for the
// start to set.
void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data)
{
	timerqueue_init(&timer->node);
	timer->node.expires = 0;
	timer->enabled = 0;
	timer->task.func = f;
	timer->task.private_data = data;
}
EXPORT_SYMBOL_GPL(rtc_timer_init);

// A queued timer is moved to the new expiry. A period of 0 makes it run once.
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	MutexGuard guard(rtc->ops_lock);

	if (timer->enabled)
		rtc_timer_remove_locked(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	return rtc_timer_enqueue_locked(rtc, timer);
}
EXPORT_SYMBOL_GPL(rtc_timer_start);

// Callbacks run under ops_lock, so none is still running for this timer on return.
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	MutexGuard guard(rtc->ops_lock);

	if (timer->enabled)
		rtc_timer_remove_locked(rtc, timer);
}
EXPORT_SYMBOL_GPL(rtc_timer_cancel);

int rtc_read_offset(struct rtc_device *rtc, long *offset)
{
	/* Under the lock: unregistration clears ops while holding it. */
	MutexGuard guard(rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_offset)
		return -EINVAL;
	return rtc->ops->read_offset(rtc->dev.parent, offset);
}

int rtc_set_offset(struct rtc_device *rtc, long offset)
{
	/* Under the lock: unregistration clears ops while holding it. */
	MutexGuard guard(rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_offset)
		return -EINVAL;
	return rtc->ops->set_offset(rtc->dev.parent, offset);
}

} // extern "C"
