/*
 * Timed sleeps: for a number of jiffies on a wheel timer kept on the
 * sleeper's stack, and for microseconds on a high-resolution sleeper.
 */
#include <varno/export.h>
#include <varno/delay.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/timer.h>

extern "C" {

void process_timeout(unsigned long __data)
{
	wake_up_process((struct task_struct *)__data);
}

/* Hot paths that mostly sleep without a limit take that case in line: schedule_timeout_inline(). */
__sched long schedule_timeout(long timeout)
{
	struct timer_list timer;
	unsigned long expire;

	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	expire = (unsigned long)timeout + jiffies;

	setup_timer_on_stack(&timer, process_timeout, (unsigned long)current);
	mod_timer(&timer, expire);
	schedule();
	/* The timer lives in this frame: it must be gone, callback included, before we return. */
	del_timer_sync(&timer);
	destroy_timer_on_stack(&timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

__sched long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

__sched long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

__sched long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

__sched long schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

/*
 * One jiffy more than the rounded-up time: the wheel fires in the pass after
 * the expiry jiffy, but "now" may already be most of a jiffy old.
 */
void msleep(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;

	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;

	while (timeout && !signal_pending(current))
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return jiffies_to_msecs(timeout);
}

void __sched usleep_range(unsigned long min, unsigned long max)
{
	ktime_t exp = (ktime_t)min * 1000;
	u64 delta = (u64)(max - min) * 1000;

	__set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_REL);
}
EXPORT_SYMBOL(usleep_range);

} // extern "C"
