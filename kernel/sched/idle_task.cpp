/*
 * The idle class: last in the class chain, it runs this processor's idle
 * task when no other class has work. The idle task is never queued, never
 * counted in nr_running and must never sleep.
 */
#include "sched.h"
#include "fair_lb.h"
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/kernel.h>

static int select_task_rq_idle(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return (int)task_cpu(p); /* the idle task never migrates */
}

/* Idle tasks are unconditionally rescheduled. */
static void check_preempt_curr_idle(struct rq *rq, struct task_struct *p, int flags)
{
	resched_curr(rq);
}

static struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev, void *cookie)
{
	put_prev_task(rq, prev);
	update_idle_core(rq);
	if (schedstat_on())
		rq->sched_goidle++;
	return rq->idle;
}

/*
 * It is not legal to sleep in the idle task: report it, and keep the idle
 * task current.
 */
static void dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	raw_spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *prev)
{
}

static void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued)
{
}

static void set_curr_task_idle(struct rq *rq)
{
}

static void switched_to_idle(struct rq *rq, struct task_struct *p)
{
	BUG();
}

static void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG();
}

static unsigned int get_rr_interval_idle(struct rq *rq, struct task_struct *task)
{
	return 0;
}

static void update_curr_idle(struct rq *rq)
{
}

extern "C" constinit const struct sched_class idle_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr, /* never called: the idle task is never queued */
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.select_task_rq = select_task_rq_idle,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = set_curr_task_idle,
	.task_tick = task_tick_idle,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = get_rr_interval_idle,
	.update_curr = update_curr_idle,
	.task_change_group = nullptr,
};
