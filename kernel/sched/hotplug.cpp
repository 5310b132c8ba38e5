/*
 * The scheduler's steps on the processor hotplug ladder: "sched:starting"
 * and "sched:active" on the way up, their teardowns on the way down, where
 * the dying processor hands every task it still has to the others.
 */
#include "sched.h"
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/clock.h>
#include <varno/sched/loadavg.h>
#include <varno/cpumask.h>
#include <varno/rcupdate.h>
#include <varno/bug.h>

extern "C" {
extern atomic_long_t calc_load_tasks;
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
}

extern "C" int sched_cpu_starting(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	rq->age_stamp = sched_clock_cpu((int)cpu);
	rq->calc_load_update = READ_ONCE(calc_load_update);
	return 0;
}

extern "C" int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	set_cpu_active(cpu, true);

	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu((int)cpu, &rq->rd->span));
		set_rq_online(rq);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	return 0;
}

extern "C" int sched_cpu_deactivate(unsigned int cpu)
{
	set_cpu_active(cpu, false);
	/*
	 * Wake-ups and balancing choose among the active processors under
	 * preemption-disabled (RCU-sched) or RCU read sections: once both
	 * kinds of grace period have passed, nobody still acts on the old set.
	 */
	synchronize_rcu();
	synchronize_sched();
	return 0;
}

/* Pulls the runnable tasks off a dying processor; its run-queue lock is held. */
static void migrate_tasks(struct rq *dead_rq)
{
	struct rq *rq = dead_rq;
	struct task_struct *stop = rq->stop;
	/* A previous task of no class: the pick below walks every class. */
	static struct task_struct fake_task;
	fake_task.sched_class = &fake_sched_class;

	/* The stopper running this is the one task that stays. */
	rq->stop = nullptr;
	update_rq_clock(rq);

	while (rq->nr_running > 1) {
		const struct sched_class *cls;
		struct task_struct *next = nullptr;

		for_each_class(cls) {
			next = cls->pick_next_task(rq, &fake_task, nullptr);
			if (next)
				break;
		}
		BUG_ON(!next || next == RETRY_TASK);
		next->sched_class->put_prev_task(rq, next);

		/* The task's pi_lock orders before the run-queue lock. */
		raw_spin_unlock(&rq->lock);
		raw_spin_lock(&next->pi_lock);
		raw_spin_lock(&rq->lock);

		if (WARN_ON(task_rq(next) != rq || !task_on_rq_queued(next))) {
			raw_spin_unlock(&next->pi_lock);
			continue;
		}

		int dest_cpu = select_fallback_rq((int)dead_rq->cpu, next);
		rq = __migrate_task(rq, next, dest_cpu);
		if (rq != dead_rq) {
			raw_spin_unlock(&rq->lock);
			rq = dead_rq;
			raw_spin_lock(&rq->lock);
		}
		raw_spin_unlock(&next->pi_lock);
	}

	rq->stop = stop;
}

extern "C" int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	sched_ttwu_pending();

	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu((int)cpu, &rq->rd->span));
		set_rq_offline(rq);
	}
	migrate_tasks(rq);
	BUG_ON(rq->nr_running != 1);
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	/* The tasks have gone; so has their share of the load average. */
	long delta = calc_load_fold_active(rq, 1);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	return 0;
}
