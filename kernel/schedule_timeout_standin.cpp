/*
 * STAND-IN for the timed sleep of the timer code until time-keeping lands:
 * there is no tick, jiffies does not advance and timers never fire. So a
 * limited sleep can only end by a wake-up (it then reports the whole limit
 * as left), and a limit of 0 has run out before it starts: the caller is
 * put back to running and gets 0 without sleeping.
 */
#include <varno/sched.h>
#include <varno/printk.h>

extern "C" __sched long schedule_timeout(long timeout)
{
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
	if (timeout == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	schedule();
	return timeout;
}
