/*
 * STAND-IN for the softirq threads until kernel threads and the scheduler
 * exist (see kernel/softirq.cpp).
 *
 * Where a raise or irq_exit() would wake "ksoftirqd/%u" or "ktimersoftd/%u"
 * and the thread does not exist, a work item is queued instead; the
 * work-queue stand-in runs it at the boot processor's next quiescent point,
 * and it runs what both threads would: every pending softirq, in the boot
 * task, through the same loop the threads use.
 */
#include "softirq.h"

#include <varno/irqflags.h>
#include <varno/workqueue.h>

namespace {

void softirq_standin_work_fn(struct work_struct *)
{
	softirq_standin_run();
}

constinit DECLARE_WORK(softirq_standin_work, softirq_standin_work_fn);

} // namespace

extern "C" {

void softirq_task_wake(struct softirq_task *)
{
	/* The threads are never created yet, so nothing can be woken. */
}

void softirq_standin_kick(void)
{
	schedule_work(&softirq_standin_work);
}

void softirq_standin_run(void)
{
	struct softirq_task *cur = softirq_current();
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
