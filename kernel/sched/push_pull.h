/*
 * Push and pull between processors, written once for the real-time and the
 * deadline class.
 *
 * A processor with more work of the class than it can run is marked
 * overloaded in its root domain. It pushes its most urgent waiting task to
 * the processor that would run it soonest; a processor about to run less
 * urgent work pulls from the overloaded ones; a woken task is placed on
 * such a processor when the one it woke on would make it wait.
 *
 * The class supplies, as static members of its operations type Ops:
 *   better(a, b)            a is more urgent than b (both of the class or above)
 *   beats_rq(p, rq)         p is more urgent than everything queued on rq
 *   src_may_beat(src, rq)   unlocked hint: src's best pushable task may beat rq
 *   src_may_give(src)       src, locked, may give away a task
 *   push_preempts_here(rq, p) p is better run where it is: ask for a switch
 *   task_of_class(p)        p runs at the class's priority or above
 *   places_on(sd_flag)      which placements select_task_rq decides
 *   overloaded(rq), nr_migratory(rq), nr_queued(rq), overload_mask(rd),
 *   overload_count(rd)      the queue's and root domain's overload records
 *   has_pushable(rq), first_pushable(rq), first_pullable(src, cpu)
 *   scratch_mask(), find_cpus(p, mask, &best), pick_in_span(mask, best, span)
 *                           the processor search (priority map or deadline heap)
 *   push_head(cpu), pull_head(cpu), push_tasks, pull_task
 *                           the balance callbacks
 *   pull_by_push_chain(rq)  asks the overloaded processors to push instead
 *   MAX_TRIES               targets a push tries
 */
#pragma once
#include "sched.h"
#include "topology.h"
#include <varno/bug.h>
#include <varno/rcupdate.h>

namespace sched_push_pull {

/* Whether p may be moved right now: not while it has migration disabled. */
inline bool may_migrate(const struct task_struct *p)
{
	return tsk_nr_cpus_allowed(p) > 1;
}

/*
 * Whether p is counted as migratory on its queue: by its affinity mask,
 * which changes only with the task dequeued. Migration-disabled sections
 * begin and end while the task runs, queued, so counting by them would
 * count a task in and out differently.
 */
inline bool counts_migratory(const struct task_struct *p)
{
	return p->nr_cpus_allowed > 1;
}

template <class Ops> struct PushPull {
	/* ------------------------------------------------------ overload */

	static void set_overload(struct rq *rq)
	{
		rd_overload_set(rq, Ops::overload_mask(rq->rd), Ops::overload_count(rq->rd));
	}

	static void clear_overload(struct rq *rq)
	{
		rd_overload_clear(rq, Ops::overload_mask(rq->rd), Ops::overload_count(rq->rd));
	}

	static void update_overload(struct rq *rq)
	{
		if (Ops::nr_migratory(rq) && Ops::nr_queued(rq) > 1) {
			if (!Ops::overloaded(rq)) {
				set_overload(rq);
				Ops::overloaded(rq) = 1;
			}
		} else if (Ops::overloaded(rq)) {
			clear_overload(rq);
			Ops::overloaded(rq) = 0;
		}
	}

	/* After p was counted into (+1) or out of (-1) the class's queue. */
	static void account_task(struct rq *rq, const struct task_struct *p, int delta)
	{
		if (counts_migratory(p))
			Ops::nr_migratory(rq) += (unsigned long)(long)delta;
		update_overload(rq);
	}

	static void rq_online(struct rq *rq)
	{
		if (Ops::overloaded(rq))
			set_overload(rq);
	}

	static void rq_offline(struct rq *rq)
	{
		if (Ops::overloaded(rq))
			clear_overload(rq);
	}

	/* ---------------------------------------------- balance callbacks */

	static void queue_push_tasks(struct rq *rq)
	{
		if (!Ops::has_pushable(rq))
			return;
		queue_balance_callback(rq, Ops::push_head(rq->cpu), Ops::push_tasks);
	}

	static void queue_pull_task(struct rq *rq)
	{
		queue_balance_callback(rq, Ops::pull_head(rq->cpu), Ops::pull_task);
	}

	/* ------------------------------------------------------- targets */

	/* The preferred processor to run task, or -1. */
	static int find_target(struct task_struct *task)
	{
		struct cpumask *mask = Ops::scratch_mask();
		int this_cpu = (int)smp_processor_id();
		int cpu = (int)task_cpu(task);
		int best = -1;

		if (!may_migrate(task))
			return -1;
		if (!Ops::find_cpus(task, mask, &best))
			return -1;

		/* The last processor is likely cache-hot. */
		if (cpumask_test_cpu(cpu, mask))
			return cpu;

		if (!cpumask_test_cpu(this_cpu, mask))
			this_cpu = -1;

		struct sched_domain *sd;
		rcu_read_lock();
		for_each_domain(cpu, sd) {
			if (!(sd->flags & SD_AFFINE_WAKEUP))
				continue;
			if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd))) {
				rcu_read_unlock();
				return this_cpu;
			}
			int pick = Ops::pick_in_span(mask, best, sched_domain_span(sd));
			if ((unsigned int)pick < nr_cpu_ids) {
				rcu_read_unlock();
				return pick;
			}
		}
		rcu_read_unlock();

		if (this_cpu != -1)
			return this_cpu;
		cpu = (int)cpumask_first(mask);
		if ((unsigned int)cpu < nr_cpu_ids)
			return cpu;
		return -1;
	}

	/* With rq locked; returns the target run queue locked too, or none. */
	static struct rq *find_lock_target(struct task_struct *task, struct rq *rq)
	{
		struct rq *target = nullptr;

		for (int tries = 0; tries < Ops::MAX_TRIES; tries++) {
			int cpu = find_target(task);
			if (cpu == -1 || cpu == rq->cpu)
				break;
			target = cpu_rq(cpu);
			/* Already runs equal or more urgent work: no retry helps. */
			if (!Ops::beats_rq(task, target)) {
				target = nullptr;
				break;
			}
			if (double_lock_balance(rq, target)) {
				/* rq's lock was dropped: the task may have moved or changed. */
				if (unlikely(task_rq(task) != rq || !tsk_cpu_allowed(task, target->cpu) ||
					     task_running(rq, task) || !Ops::task_of_class(task) ||
					     !task_on_rq_queued(task))) {
					double_unlock_balance(rq, target);
					target = nullptr;
					break;
				}
			}
			if (Ops::beats_rq(task, target))
				break;
			double_unlock_balance(rq, target);
			target = nullptr;
		}
		return target;
	}

	/* ---------------------------------------------------------- push */

	static struct task_struct *pick_pushable(struct rq *rq)
	{
		struct task_struct *p = Ops::first_pushable(rq);

		if (!p)
			return nullptr;
		BUG_ON((int)task_cpu(p) != rq->cpu);
		BUG_ON(task_current(rq, p));
		BUG_ON(!may_migrate(p));
		BUG_ON(!task_on_rq_queued(p));
		BUG_ON(!Ops::task_of_class(p));
		return p;
	}

	/* 1 if a task was moved; called with rq's lock held. */
	static int push_one(struct rq *rq)
	{
		if (!Ops::overloaded(rq))
			return 0;

		struct task_struct *next_task = pick_pushable(rq);
		if (!next_task)
			return 0;

		for (;;) {
			if (WARN_ON(next_task == rq->curr))
				return 0;
			if (Ops::push_preempts_here(rq, next_task)) {
				resched_curr(rq);
				return 0;
			}

			get_task_struct(next_task);
			struct rq *target = find_lock_target(next_task, rq);
			if (target) {
				move_queued_task_locked(rq, next_task, target);
				resched_curr(target);
				double_unlock_balance(rq, target);
				put_task_struct(next_task);
				return 1;
			}

			/* rq's lock was dropped: look at the pushable tasks again. */
			struct task_struct *task = pick_pushable(rq);
			if ((int)task_cpu(next_task) == rq->cpu && task == next_task) {
				/*
				 * Nowhere to go for now; the processors that become
				 * ready will pull from this overloaded one.
				 */
				put_task_struct(next_task);
				return 0;
			}
			put_task_struct(next_task);
			if (!task)
				return 0;
			next_task = task;
		}
	}

	static void push_all(struct rq *rq)
	{
		while (push_one(rq))
			;
	}

	/* ---------------------------------------------------------- pull */

	/* Called with this_rq's lock held; may release and retake it. */
	static void pull(struct rq *this_rq)
	{
		int this_cpu = this_rq->cpu;
		bool resched = false;
		int overload_count = atomic_read(Ops::overload_count(this_rq->rd));

		if (likely(!overload_count))
			return;
		/*
		 * An offline run queue (its processor going down or not yet
		 * active) is out of the priority maps, so nothing is pushed to
		 * it: it takes nothing either, or a processor on its way down
		 * would drag work from the processors that share its root
		 * domain.
		 */
		if (unlikely(!this_rq->online))
			return;
		/* Pairs with the barrier between bit and count in set_overload. */
		smp_rmb();
		/* The only overloaded processor is this one. */
		if (overload_count == 1 && cpumask_test_cpu(this_cpu, Ops::overload_mask(this_rq->rd)))
			return;

		if (Ops::pull_by_push_chain(this_rq))
			return;

		int cpu;
		for_each_cpu(cpu, Ops::overload_mask(this_rq->rd)) {
			if (cpu == this_cpu)
				continue;
			struct rq *src_rq = cpu_rq(cpu);

			/* Its best waiting task cannot beat what runs here: don't lock it. */
			if (!Ops::src_may_beat(src_rq, this_rq))
				continue;

			double_lock_balance(this_rq, src_rq);

			if (Ops::src_may_give(src_rq)) {
				struct task_struct *p = Ops::first_pullable(src_rq, this_cpu);
				if (p && Ops::beats_rq(p, this_rq)) {
					WARN_ON(p == src_rq->curr);
					WARN_ON(!task_on_rq_queued(p));
					/* About to preempt there: leave it. */
					if (!Ops::better(p, src_rq->curr)) {
						move_queued_task_locked(src_rq, p, this_rq);
						resched = true;
					}
				}
			}
			/* A later processor may hold a still more urgent task. */
			double_unlock_balance(this_rq, src_rq);
		}

		if (resched)
			resched_curr(this_rq);
	}

	/* ----------------------------------------------------- placement */

	static int select_task_rq(struct task_struct *p, int cpu, int sd_flag)
	{
		if (!Ops::places_on(sd_flag))
			return cpu;

		rcu_read_lock();
		struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
		/*
		 * Move the woken task only when what runs there will not move
		 * itself (not migratory) or is at least as urgent; a less urgent
		 * migratory task there is better pushed away instead.
		 */
		if (curr && unlikely(Ops::task_of_class(curr)) &&
		    (!may_migrate(curr) || !Ops::better(p, curr)) && may_migrate(p)) {
			int target = find_target(p);
			if (target != -1 && Ops::beats_rq(p, cpu_rq(target)))
				cpu = target;
		}
		rcu_read_unlock();
		return cpu;
	}

	/* After a wake-up that will not preempt: push instead. */
	static void task_woken(struct rq *rq, struct task_struct *p)
	{
		if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && may_migrate(p) &&
		    Ops::task_of_class(rq->curr) &&
		    (!may_migrate(rq->curr) || !Ops::better(p, rq->curr)))
			push_all(rq);
	}
};

} // namespace sched_push_pull
