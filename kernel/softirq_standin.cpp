/*
 * Waking the softirq threads, and a STAND-IN for them before they exist.
 *
 * Until spawn_ksoftirqd() has started "ksoftirqd/%u" and "ktimersoftd/%u",
 * a raise or irq_exit() that would wake them queues a work item instead;
 * the work-queue stand-in runs it at the next quiescent point, and it runs
 * what both threads would: every pending softirq, through the same loop the
 * threads use.
 */
#include "softirq.h"

#include <varno/irqflags.h>
#include <varno/workqueue.h>
#include <varno/sched.h>

namespace {

void softirq_standin_work_fn(struct work_struct *)
{
	softirq_standin_run();
}

constinit DECLARE_WORK(softirq_standin_work, softirq_standin_work_fn);

} // namespace

extern "C" {

void softirq_task_wake(struct task_struct *thread)
{
	/* A thread already running sees its raised bits before it sleeps again. */
	if (thread->state != TASK_RUNNING)
		wake_up_process(thread);
}

void softirq_standin_kick(void)
{
	schedule_work(&softirq_standin_work);
}

void softirq_standin_run(void)
{
	struct task_struct *cur = softirq_current();
	unsigned long flags;

	local_irq_save(flags);
	/* Inside a section or a handler: the softirqs run when it is left. */
	if (cur->softirq_nestcnt) {
		local_irq_restore(flags);
		return;
	}
	/* As both threads' set-up would: take over every pending bit. */
	cur->softirqs_raised |= local_softirq_pending();
	cur->softirq_nestcnt++;
	do_current_softirqs();
	cur->softirq_nestcnt--;
	local_irq_restore(flags);
}

} // extern "C"
