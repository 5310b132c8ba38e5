/*
 * The scheduler's side of CPU hotplug: a CPU coming up is stamped and
 * then made active with its run queue online; a CPU going down is first
 * made inactive (its domains rebuilt without it) and then, on itself with
 * every other CPU held in stop-machine, has its remaining tasks moved
 * away.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/loadavg.h>
#include "sched.h"
#include <varno/sched/mm.h>

extern "C" {
/* The address space each dead CPU's idle task ran on last (lifecycle.cpp). */
DECLARE_PER_CPU(struct mm_struct *, idle_last_mm);
}
#include "fair_lb.h"
#include "partition.h"

extern "C" {
extern unsigned long calc_load_update;
extern atomic_long_t calc_load_tasks;
}

namespace {

/* CPUs taken down while tasks are frozen for suspend and not yet back. */
constinit int num_cpus_frozen = 0;

/* Takes the dying CPU's load contribution off the global count (the caller stays). */
void calc_load_migrate(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 1);

	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
}

struct task_struct *pick_next_task_any(struct rq *rq, struct task_struct *prev)
{
	const struct sched_class *cls;
	struct task_struct *p;

again:
	for_each_class(cls) {
		p = cls->pick_next_task(rq, prev, nullptr);
		if (p) {
			/* A higher class gained work while a pick dropped the lock. */
			if (p == RETRY_TASK)
				goto again;
			return p;
		}
	}
	return nullptr;
}

/*
 * Moves every task but the caller (the stopper) off the dying CPU. Every
 * other CPU sits in stop-machine, so dropping the run-queue lock around
 * taking a task's pi_lock is safe.
 */
void migrate_tasks(struct rq *dead_rq)
{
	/* A previous task of no class: the pick below walks every class and puts nothing back. */
	static struct task_struct fake_task;
	struct rq *rq = dead_rq;
	struct task_struct *next, *stop = rq->stop;
	int dest_cpu;

	fake_task.sched_class = &fake_sched_class;
	/*
	 * Less urgent than any task: a pick against a more urgent previous
	 * task first pulls real-time or deadline work from other processors,
	 * which here would drag their tasks onto the dying one.
	 */
	fake_task.prio = MAX_PRIO + 1;

	/* The stopper is the caller: keep the pick from returning it. */
	rq->stop = nullptr;
	update_rq_clock(rq);

	for (;;) {
		if (rq->nr_running == 1)
			break;

		next = pick_next_task_any(rq, &fake_task);
		BUG_ON(!next);
		next->sched_class->put_prev_task(rq, next);

		raw_spin_unlock(&rq->lock);
		raw_spin_lock(&next->pi_lock);
		raw_spin_lock(&rq->lock);

		if (WARN_ON(task_rq(next) != rq || !task_on_rq_queued(next))) {
			raw_spin_unlock(&next->pi_lock);
			continue;
		}

		dest_cpu = select_fallback_rq(dead_rq->cpu, next);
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

} // namespace

extern "C" {

int sched_cpu_starting(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	rq->age_stamp = sched_clock_cpu((int)cpu);
	rq->calc_load_update = calc_load_update;
	update_max_interval();
	return 0;
}

int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	set_cpu_active(cpu, true);

	if (sched_smp_initialized) {
		sched_domains_numa_masks_set(cpu);
		if (cpuhp_tasks_frozen) {
			/* Resuming: one fallback partition per CPU, the cpuset view once all are back. */
			partition_sched_domains(1, nullptr, nullptr);
			if (--num_cpus_frozen == 0) {
				cpuset_force_rebuild();
				cpuset_update_active_cpus(true);
			}
		} else {
			cpuset_update_active_cpus(true);
		}
	}

	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_online(rq);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	update_max_interval();
	return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	set_cpu_active(cpu, false);
	/*
	 * Users of the old active set (wake-up placement, balancing) run
	 * under one of the two flavours: wait for both.
	 */
	synchronize_rcu();
	synchronize_sched();

	if (!sched_smp_initialized)
		return 0;

	if (!cpuhp_tasks_frozen) {
		struct dl_bw *dl_b;
		unsigned long flags;
		bool overflow;
		int cpus;

		rcu_read_lock_sched();
		dl_b = dl_bw_of((int)cpu);
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		cpus = dl_bw_cpus((int)cpu);
		overflow = dl_b->bw != (u64)-1 && dl_b->bw * (u64)cpus < dl_b->total_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		rcu_read_unlock_sched();

		if (overflow) {
			/* The remaining CPUs cannot carry the admitted deadline bandwidth. */
			set_cpu_active(cpu, true);
			return -EBUSY;
		}
		cpuset_update_active_cpus(false);
	} else {
		num_cpus_frozen++;
		partition_sched_domains(1, nullptr, nullptr);
	}

	sched_domains_numa_masks_clear(cpu);
	return 0;
}

int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	sched_ttwu_pending();

	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_offline(rq);
	}
	migrate_tasks(rq);
	BUG_ON(rq->nr_running != 1);
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	calc_load_migrate(rq);
	update_max_interval();
	nohz_balance_exit_idle((int)cpu);
	if (hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);
	/* The reference the dead CPU's idle task held on the address space it ran on last. */
	if (per_cpu(idle_last_mm, cpu)) {
		mmdrop_delayed(per_cpu(idle_last_mm, cpu));
		per_cpu(idle_last_mm, cpu) = nullptr;
	}
	return 0;
}

} // extern "C"

/* The boot CPU's share of what sched_cpu_starting does for the others. */
static int __init migration_init(void)
{
	this_rq()->calc_load_update = calc_load_update;
	update_max_interval();
	return 0;
}
early_initcall(migration_init);
