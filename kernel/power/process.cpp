/*
 * Freezing every user task and freezable kernel thread before a system
 * transition, and thawing them after: raise the conditions, ask each task,
 * poll with back-off until all are parked, a time-out passes or a wake-up
 * event arrives.
 */
#include "power.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/cpuset.h>
#include <varno/jiffies.h>
#include <varno/oom.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/timekeeping.h>
#include <varno/umh.h>
#include <varno/workqueue.h>
#include <varno/trace_events_power.h>

// Parks tasks in two stages, user tasks in freeze_processes() and then freezable kernel threads
// and workqueues in freeze_kernel_threads(), both through one polling loop. The stages are
// announced by pm_freezing and pm_nosig_freezing, and a stage that fails undoes its own work.
// After success the caller owes a call to thaw_processes(), which lifts both. The time-out is in
// milliseconds and also bounds the wait for OOM victims.
constinit unsigned int freeze_timeout_msecs = 20 * MSEC_PER_SEC;

namespace {

int try_to_freeze_tasks(bool user_only)
{
	struct task_struct *g, *p;
	unsigned int todo;
	bool wq_busy = false;
	bool wakeup = false;
	// The upper bound doubles from 1 ms to 8 ms and stays there, so the sleeps are 0.5-1, 1-2, 2-4
	// and then 4-8 ms.
	unsigned long sleep_usecs = USEC_PER_MSEC;
	const ktime_t start = ktime_get_boottime();
	const unsigned long end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);

	if (!user_only)
		freeze_workqueues_begin();
	for (;;) {
		todo = 0;
		read_lock(&tasklist_lock);
		for_each_process_thread(g, p) {
			if (p == current || !freeze_task(p))
				continue;
			// A task marked to be skipped is still asked to freeze, but the loop does not wait for
			// it.
			if (!freezer_should_skip(p))
				todo++;
		}
		read_unlock(&tasklist_lock);
		if (!user_only) {
			wq_busy = freeze_workqueues_busy();
			// Busy workqueues add one to the count, which the failure message subtracts again to
			// report tasks alone.
			todo += wq_busy;
		}
		// Tested after a full pass, so a pass that finds nothing left succeeds even if the time
		// has run out.
		if (!todo || time_after(jiffies, end_time))
			break;
		if (pm_wakeup_pending()) {
			wakeup = true;
			break;
		}
		usleep_range(sleep_usecs / 2, sleep_usecs);
		if (sleep_usecs < 8 * USEC_PER_MSEC)
			sleep_usecs *= 2;
	}

	const u64 elapsed_msecs = (u64)ktime_to_ms(ktime_sub(ktime_get_boottime(), start));
	const unsigned int secs = (unsigned int)(elapsed_msecs / MSEC_PER_SEC);
	const unsigned int msecs = (unsigned int)(elapsed_msecs % MSEC_PER_SEC);

	if (todo) {
		pr_cont("\n");
		pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
		       wakeup ? "aborted" : "failed", secs, msecs, (int)(todo - wq_busy), wq_busy);
		if (wq_busy)
			show_workqueue_state();
		if (!wakeup) {
			read_lock(&tasklist_lock);
			for_each_process_thread(g, p) {
				if (p != current && !freezer_should_skip(p) && freezing(p) && !frozen(p))
					sched_show_task(p);
			}
			read_unlock(&tasklist_lock);
		}
		return -EBUSY;
	}
	pr_cont("(elapsed %d.%03d seconds) ", secs, msecs);
	return 0;
}

} // namespace

extern "C" int freeze_processes(void)
{
	// On failure nothing else has been changed yet, hence the plain return without a thaw.
	int error = __usermodehelper_disable(UMH_FREEZING);

	if (error)
		return error;
	/* The task that suspends is never frozen itself. */
	current->flags |= PF_SUSPEND_TASK;
	// Counted once however often this is called; thaw_processes() decrements under the same test,
	// which keeps the two balanced.
	if (!pm_freezing)
		atomic_inc(&system_freezing_cnt);
	pm_wakeup_clear();
	pr_info("Freezing user space processes ... ");
	pm_freezing = true;
	error = try_to_freeze_tasks(true);
	if (!error) {
		__usermodehelper_set_disable_depth(UMH_DISABLED);
		pr_cont("done.");
	}
	pr_cont("\n");
	/* Victims of the OOM killer must go before the rest is frozen: none may be killed meanwhile. */
	if (!error && !oom_killer_disable(msecs_to_jiffies(freeze_timeout_msecs)))
		error = -EBUSY;
	if (error)
		thaw_processes();
	return error;
}

// A failure here thaws kernel threads but leaves user tasks frozen, so the caller must still call
// thaw_processes().
extern "C" int freeze_kernel_threads(void)
{
	pr_info("Freezing remaining freezable tasks ... ");
	pm_nosig_freezing = true;
	const int error = try_to_freeze_tasks(false);

	if (!error)
		pr_cont("done.");
	pr_cont("\n");
	if (error)
		thaw_kernel_threads();
	return error;
}

extern "C" void thaw_processes(void)
{
	struct task_struct *g, *p;
	struct task_struct *curr = current;

	trace_suspend_resume("thaw_processes", 0, true);
	if (pm_freezing)
		atomic_dec(&system_freezing_cnt);
	// Both conditions are dropped before any task is woken; a woken task that still saw them would
	// park itself again.
	pm_freezing = false;
	pm_nosig_freezing = false;
	oom_killer_enable();
	pr_info("Restarting tasks ... ");
	__usermodehelper_set_disable_depth(UMH_FREEZING);
	thaw_workqueues();
	cpuset_wait_for_hotplug();

	read_lock(&tasklist_lock);
	for_each_process_thread(g, p) {
		/* No other task may be running a transition. */
		WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
		__thaw_task(p);
	}
	read_unlock(&tasklist_lock);

	WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
	curr->flags &= ~PF_SUSPEND_TASK;
	// Helpers are allowed again only after the tasks they may depend on have been thawed.
	usermodehelper_enable();
	schedule();
	pr_cont("done.\n");
	trace_suspend_resume("thaw_processes", 0, false);
}

extern "C" void thaw_kernel_threads(void)
{
	struct task_struct *g, *p;

	pm_nosig_freezing = false;
	pr_info("Restarting kernel threads ... ");
	thaw_workqueues();
	read_lock(&tasklist_lock);
	for_each_process_thread(g, p) {
		// User tasks are passed over, since pm_freezing is still in force for them.
		if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
			__thaw_task(p);
	}
	read_unlock(&tasklist_lock);
	schedule();
	pr_cont("done.\n");
}
