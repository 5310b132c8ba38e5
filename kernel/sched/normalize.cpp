/*
 * Returning every user task to normal scheduling at nice 0: the rescue the
 * system-request key offers when real-time tasks hold the processors. It
 * may run in interrupt context (the keyboard), so the policy change goes
 * without the checks that need a sleeping context.
 */
#include "sched.h"
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/prio.h>
#include <varno/sched/signal.h>
#include <uapi/varno/sched.h>

extern "C" void normalize_rt_tasks(void)
{
	struct task_struct *g, *p;
	struct sched_attr attr = {};
	attr.sched_policy = SCHED_NORMAL;

	read_lock(&tasklist_lock);
	for_each_process_thread(g, p) {
		/* Kernel threads chose their policy themselves. */
		if (p->flags & PF_KTHREAD)
			continue;
		p->se.exec_start = 0;
		if (schedstat_on()) {
			p->se.statistics.wait_start = 0;
			p->se.statistics.sleep_start = 0;
			p->se.statistics.block_start = 0;
		}
		if (p->prio < MAX_RT_PRIO) {
			/* Real-time, deadline or boosted: back to the fair class at nice 0. */
			sched_setscheduler_any_context(p, &attr, false, false);
		} else if (task_nice(p) < 0) {
			set_user_nice(p, 0);
		}
	}
	read_unlock(&tasklist_lock);
}
