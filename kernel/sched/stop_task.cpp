/*
 * The stop class: first in the class chain, it runs this processor's stop
 * task (stop-machine and migration work) ahead of everything else, and
 * nothing preempts it. It never migrates and never changes class.
 */
#include "sched.h"
#include <varno/bug.h>
#include <varno/kernel.h>

static int select_task_rq_stop(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	/* The stop task never migrates. */
	return (int)task_cpu(p);
}

static void check_preempt_curr_stop(struct rq *rq, struct task_struct *p, int flags)
{
	/* The stop task is never preempted. */
}

static struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev, void *cookie)
{
	struct task_struct *stop = rq->stop;

	if (!stop || !task_on_rq_queued(stop))
		return nullptr;

	put_prev_task(rq, prev);
	stop->se.exec_start = rq_clock_task(rq);
	return stop;
}

static void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	add_nr_running(rq, 1);
}

static void dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	sub_nr_running(rq, 1);
}

static void yield_task_stop(struct rq *rq)
{
	BUG(); /* the stop task should never yield, it has nothing to yield to */
}

/* Charges the stop task's run time on every switch away from it. */
static void put_prev_task_stop(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *curr = rq->curr;
	u64 now = rq_clock_task(rq);
	u64 delta_exec = now - curr->se.exec_start;

	if (unlikely((s64)delta_exec < 0))
		delta_exec = 0;

	if (schedstat_on() && delta_exec > curr->se.statistics.exec_max)
		curr->se.statistics.exec_max = delta_exec;

	curr->se.sum_exec_runtime += delta_exec;
	account_group_exec_runtime(curr, (u64)delta_exec);
	curr->se.exec_start = now;
	cpuacct_charge(curr, delta_exec);
}

static void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued)
{
}

static void set_curr_task_stop(struct rq *rq)
{
	rq->stop->se.exec_start = rq_clock_task(rq);
}

static void switched_to_stop(struct rq *rq, struct task_struct *p)
{
	BUG(); /* it's impossible to change to this class */
}

static void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG(); /* how!?, what priority? */
}

static unsigned int get_rr_interval_stop(struct rq *rq, struct task_struct *task)
{
	return 0;
}

static void update_curr_stop(struct rq *rq)
{
}

extern "C" constinit const struct sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.select_task_rq = select_task_rq_stop,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = set_curr_task_stop,
	.task_tick = task_tick_stop,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = get_rr_interval_stop,
	.update_curr = update_curr_stop,
	.task_change_group = nullptr,
};
