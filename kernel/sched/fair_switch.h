/*
 * The fair class's part of a switch: the dequeue of a task going to sleep
 * and the pick of the next task, with what they need on the way (charging
 * the running entity, the load averages of the entities they take off,
 * put back and take, the walk helpers). Shared with the core, which runs
 * both in line in every switch between fair tasks.
 */
#pragma once
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/sched.h>
#include <varno/topology.h>
#include <varno/trace_events_sched.h>
#include "sched.h"
#include "cfs.h"
#include "fair_internal.h"
#include "fair_lb.h"
#include "task_group.h"
#include "cputimer.h"
#include "cpuacct.h"

/* ---- walking entities and queues ---------------------------------------- */

static inline struct task_struct *task_of(struct sched_entity *se)
{
	WARN_ON_ONCE(!entity_is_task(se));
	return container_of(se, struct task_struct, se);
}

static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}

/* The queue an entity is (or would be) queued on; set_task_rq() keeps a task's current. */
static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
	return se->cfs_rq;
}

static inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
	return cfs_rq_of(&p->se);
}

static inline struct cfs_rq *group_cfs_rq(struct sched_entity *se)
{
	return se->my_q;
}

static inline struct sched_entity *parent_entity(struct sched_entity *se)
{
	return se->parent;
}

#define for_each_sched_entity(se) for (; se; se = se->parent)

static inline int cfs_rq_throttled(struct cfs_rq *cfs_rq)
{
	return cfs_rq->throttled;
}

static inline int throttled_hierarchy(struct cfs_rq *cfs_rq)
{
	return cfs_rq->throttle_count;
}

/* The queue two entities share, or NULL when they are on different queues. */
static inline struct cfs_rq *is_same_group(struct sched_entity *se, struct sched_entity *pse)
{
	struct cfs_rq *q = cfs_rq_of(se);
	return q == cfs_rq_of(pse) ? q : nullptr;
}

static inline long atomic_long_exchange(atomic_long_t *v, long n)
{
	return AtomicRef(v->counter).exchange(n, MemoryOrder::SeqCst);
}

/* Subtract without wrapping below zero. */
template <typename T>
static inline void sub_positive(T *ptr, T val)
{
	T res = *ptr - val;
	if (res > *ptr)
		res = 0;
	*ptr = res;
}

/*
 * cfs_rq_util_change()'s body, inline in the queue updates of the enqueue,
 * dequeue and pick and in a new task's attach: only the root queue of this
 * processor speaks for its utilisation, and that test also tells that the
 * queue's run queue is this processor's.
 */
static __always_inline void cfs_rq_util_change_inline(struct cfs_rq *cfs_rq)
{
	struct rq *rq = this_rq();

	if (&rq->cfs == cfs_rq)
		cpufreq_update_this_rq(rq, 0);
}

/* The high-resolution slice tick needs the feature bit, an active CPU and high-resolution timer mode. */
static inline bool hrtick_usable(struct rq *rq)
{
	return sched_feat(HRTICK) && cpu_active(cpu_of(rq)) &&
	       rq->hrtick_timer.base->cpu_base->hres_active;
}

static inline void check_spread(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (!schedstat_on())
		return;

	s64 d = (s64)(se->vruntime - cfs_rq->min_vruntime);
	if (d < 0)
		d = -d;
	if (d > 3 * (s64)sysctl_sched_latency)
		cfs_rq->nr_spread_over++;
}

/* ---- charging the running entity ---------------------------------------- */

/*
 * The charge itself. update_curr calls it out of line: a second update
 * within one clock reading (the wake-up preemption test right after the
 * enqueue's) finds nothing to charge and returns before any register is
 * saved. The enqueue and dequeue of a task, which always follow a new
 * clock reading, have it inline (update_curr_charged), and so has the pick
 * of a switch that preempts a task still queued: its time since the clock
 * was last read is charged there.
 */
static __always_inline void curr_charge(struct cfs_rq *cfs_rq, struct sched_entity *curr, u64 now,
					s64 delta_exec)
{
	curr->exec_start = now;

	if (schedstat_on()) {
		curr->statistics.exec_max = max(curr->statistics.exec_max, (u64)delta_exec);
		cfs_rq->exec_clock += (u64)delta_exec;
	}
	curr->sum_exec_runtime += (u64)delta_exec;

	curr->vruntime += delta_fair((u64)delta_exec, curr);
	min_vruntime_update(cfs_rq);

	if (entity_is_task(curr)) {
		struct task_struct *curtask = task_of(curr);

		if (schedstat_on())
			trace_sched_stat_runtime(curtask, (u64)delta_exec, curr->vruntime);
		cpuacct_add_run_time(curtask, (u64)delta_exec);
		group_exec_runtime_add(curtask, (u64)delta_exec);
	}

	account_cfs_rq_runtime(cfs_rq, (u64)delta_exec);
}

/* The charge out of line (fair.cpp). */
void charge_curr(struct cfs_rq *cfs_rq, struct sched_entity *curr, u64 now, s64 delta_exec);

/* update_curr() with the charge out of line (outline) or inline. */
template <bool outline>
static __always_inline void update_curr_with(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	u64 now = rq_clock_task(rq_of(cfs_rq));

	if (unlikely(!curr))
		return;

	s64 delta_exec = (s64)(now - curr->exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	if (outline)
		charge_curr(cfs_rq, curr, now, delta_exec);
	else
		curr_charge(cfs_rq, curr, now, delta_exec);
}

static __always_inline void update_curr_charged(struct cfs_rq *cfs_rq)
{
	update_curr_with<false>(cfs_rq);
}

/* The queue's time base: frozen while the queue is throttled (cfs_rq_clock_task()). */
static __always_inline u64 cfs_rq_task_clock(struct cfs_rq *cfs_rq)
{
	if (unlikely(cfs_rq->throttle_count))
		return cfs_rq->throttled_clock_task - cfs_rq->throttled_clock_task_time;
	return rq_clock_task(rq_of(cfs_rq)) - cfs_rq->throttled_clock_task_time;
}

/* The queue's update when entities left it without our lock (fair.cpp). */
int cfs_rq_load_avg_update_removed(u64 now, struct cfs_rq *cfs_rq, bool update_freq);

/*
 * update_cfs_rq_load_avg(), inline in the entity updates of every enqueue,
 * dequeue and switch. Mostly nothing left without the lock: one test for
 * both counters, and the update with removals out of line.
 */
static __always_inline int cfs_rq_load_avg_update(u64 now, struct cfs_rq *cfs_rq, bool update_freq)
{
	if (unlikely(atomic_long_read(&cfs_rq->removed_load_avg) | atomic_long_read(&cfs_rq->removed_util_avg)))
		return cfs_rq_load_avg_update_removed(now, cfs_rq, update_freq);

	int decayed = pelt_update(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight), cfs_rq->curr != nullptr,
				  cfs_rq);

	if (update_freq && decayed)
		cfs_rq_util_change_inline(cfs_rq);

	return decayed;
}

/*
 * update_tg_load_avg() where there is a group's sum to tell: the root group
 * has none, which its first test tells without a call.
 */
static __always_inline void tg_load_avg_update(struct cfs_rq *cfs_rq, int force)
{
	if (cfs_rq->tg != &root_task_group)
		update_tg_load_avg(cfs_rq, force);
}

/*
 * update_load_avg(), inline in the dequeue, the choice of the next entity of
 * every switch and the putting back of a preempted one.
 */
static __always_inline void se_load_avg_update(struct sched_entity *se, int update_tg)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	u64 now = cfs_rq_task_clock(cfs_rq);

	pelt_update(now, &se->avg, se->on_rq * scale_load_down(se->load.weight), cfs_rq->curr == se,
			  nullptr);

	if (cfs_rq_load_avg_update(now, cfs_rq, true) && update_tg)
		tg_load_avg_update(cfs_rq, 0);
}

/*
 * remove_entity_load_avg()'s body, inline where a dead fair task's
 * successor finishes the switch. It runs without the queue's lock: the
 * entity decays (no weight, not running) to its queue's last update, and
 * its load and utilisation wait in the queue's removed counters until the
 * queue's next update takes them.
 */
static __always_inline void entity_remove_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	u64 last_update_time = READ_ONCE(cfs_rq->avg.last_update_time);

	pelt_update(last_update_time, &se->avg, 0, 0, nullptr);
	atomic_long_add((long)se->avg.load_avg, &cfs_rq->removed_load_avg);
	atomic_long_add((long)se->avg.util_avg, &cfs_rq->removed_util_avg);
}

/* ---- the dequeue of a task going to sleep ---- */

/* A dequeued entity stays in the queue's average as blocked load and decays there (dequeue_entity_load_avg()). */
static __always_inline void se_dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	s64 avg = (s64)cfs_rq->runnable_load_avg - (s64)se->avg.load_avg;
	cfs_rq->runnable_load_avg = avg > 0 ? (unsigned long)avg : 0;

	s64 sum = (s64)cfs_rq->runnable_load_sum - (s64)se->avg.load_sum;
	cfs_rq->runnable_load_sum = sum > 0 ? (u64)sum : 0;
}

static inline void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_sub(&rq_of(cfs_rq)->load, se->load.weight);

	if (entity_is_task(se)) {
		struct rq *rq = rq_of(cfs_rq);
		struct task_struct *p = task_of(se);

		if (p->numa_preferred_nid != -1) {
			rq->nr_numa_running--;
			if (p->numa_preferred_nid == cpu_to_node(task_cpu(p)))
				rq->nr_preferred_running--;
		}
		list_del_init_inline(&se->group_node);
	}
	cfs_rq->nr_running--;
}

/*
 * update_cfs_shares() where there is a group entity to weigh: never for the
 * root queue, which the first test tells without the group's table.
 */
static __always_inline void update_shares(struct cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	if (cfs_rq != &rq->cfs && cfs_rq->tg->se[cpu_of(rq)])
		update_cfs_shares(cfs_rq);
}

static __always_inline void entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr_charged(cfs_rq);
	se_load_avg_update(se, 1);
	se_dequeue_load_avg(cfs_rq, se);

	if (schedstat_on())
		update_stats_dequeue(cfs_rq, se, flags);

	clear_buddies_of(cfs_rq, se);

	if (se != cfs_rq->curr)
		timeline_erase(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);

	/* A sleeper keeps its absolute key for the sleeper credit at wake-up. */
	if (!(flags & DEQUEUE_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;

	/* The last entity gone: the queue's surplus goes back to its group. */
	if (!cfs_rq->nr_running)
		return_cfs_rq_runtime(cfs_rq);
	update_shares(cfs_rq);

	/*
	 * The floor stays where update_curr() left it. Above all not after a
	 * save without move (a nice, affinity or NUMA change): the entity comes
	 * straight back with its key relative to this floor, and a floor moved
	 * up to the remaining entities would put it back behind them.
	 */
}

/*
 * dequeue_task_fair()'s body, inline in the core's dequeue of a task that
 * goes to sleep in a switch.
 */
static __always_inline void fair_dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs_rq;
	struct sched_entity *se = &p->se;
	int task_sleep = flags & DEQUEUE_SLEEP;

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		entity_dequeue(cfs_rq, se, flags);

		if (cfs_rq_throttled(cfs_rq))
			break;
		cfs_rq->h_nr_running--;

		/* The group still has other entities: its own entity stays queued. */
		if (cfs_rq->load.weight) {
			se = parent_entity(se);
			/* Prefer the group again, so its other tasks keep the CPU. */
			if (task_sleep && se && !throttled_hierarchy(cfs_rq))
				set_next_buddy(se);
			break;
		}
		/* An emptied group entity leaves as a sleeper, keeping its absolute key. */
		flags |= DEQUEUE_SLEEP;
	}

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running--;

		if (cfs_rq_throttled(cfs_rq))
			break;

		update_load_avg(se, 1);
		update_shares(cfs_rq);
	}

	if (!se)
		__sub_nr_running(rq, 1);

	if (sched_feat(HRTICK))
		hrtick_update(rq);
}

/* ---- the pick ---- */

/* set_next_entity() and put_prev_entity(), inline where the pick of every switch changes one level. */
static __always_inline void entity_set_next(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (se->on_rq) {
		if (schedstat_on())
			update_stats_wait_end(cfs_rq, se);
		timeline_erase(cfs_rq, se);
		se_load_avg_update(se, 1);
	}

	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;

	/* The longest slice is only meaningful when something else competed for it. */
	if (schedstat_on() && rq_of(cfs_rq)->load.weight >= 2 * se->load.weight) {
		se->statistics.slice_max =
			max(se->statistics.slice_max, se->sum_exec_runtime - se->prev_sum_exec_runtime);
	}

	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

/*
 * charged: the queue's running entity was charged at this clock reading
 * already (the pick's descent does that on every queue it passes), so the
 * update would find nothing to charge.
 */
template <bool charged = false>
static __always_inline void entity_put_prev(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (!charged && prev->on_rq)
		update_curr(cfs_rq);

	/* A queue whose runtime ran out is throttled on its way off the CPU. */
	if (unlikely(cfs_rq->runtime_enabled))
		check_cfs_rq_runtime(cfs_rq);

	check_spread(cfs_rq, prev);

	if (prev->on_rq) {
		if (schedstat_on())
			update_stats_wait_start(cfs_rq, prev);
		timeline_insert(cfs_rq, prev);
		se_load_avg_update(prev, 0);
	}
	cfs_rq->curr = nullptr;
}

/*
 * pick_next_task_fair()'s body, inline in the scheduler's pick of every
 * switch that finds only fair tasks queued.
 */
static __always_inline struct task_struct *fair_pick_next_task(struct rq *rq, struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se;
	struct task_struct *p;
	int new_tasks;

again:
	if (!cfs_rq->nr_running)
		goto idle;

	if (prev->sched_class != &fair_sched_class)
		goto simple;

	/*
	 * prev is ours: descend choosing at each level, then switch only the
	 * levels where the chosen task's branch differs from prev's.
	 */
	do {
		struct sched_entity *curr = cfs_rq->curr;

		if (curr) {
			if (curr->on_rq)
				update_curr_charged(cfs_rq);
			else
				curr = nullptr;

			/*
			 * Throttling dequeues entities up the hierarchy, prev's among
			 * them: the levels cannot be compared any more.
			 */
			if (unlikely(cfs_rq->runtime_enabled) && check_cfs_rq_runtime(cfs_rq))
				goto simple;
		}

		se = entity_pick_next(cfs_rq, curr);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);

	p = task_of(se);

	if (prev != p) {
		struct sched_entity *pse = &prev->se;

		while (!(cfs_rq = is_same_group(se, pse))) {
			int se_depth = se->depth;
			int pse_depth = pse->depth;

			if (se_depth <= pse_depth) {
				put_prev_entity(cfs_rq_of(pse), pse);
				pse = parent_entity(pse);
			}
			if (se_depth >= pse_depth) {
				set_next_entity(cfs_rq_of(se), se);
				se = parent_entity(se);
			}
		}

		/* The descent passed through this queue: its running entity is charged. */
		entity_put_prev<true>(cfs_rq, pse);
		entity_set_next(cfs_rq, se);
	}

	if (hrtick_usable(rq))
		hrtick_start_fair(rq, p);
	return p;

simple:
	cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_running)
		goto idle;

	put_prev_task(rq, prev);

	do {
		se = pick_next_entity(cfs_rq, nullptr);
		set_next_entity(cfs_rq, se);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);

	p = task_of(se);

	if (hrtick_usable(rq))
		hrtick_start_fair(rq, p);
	return p;

idle:
	new_tasks = idle_balance(rq);
	/* A higher class gained work while the lock was dropped: the core restarts. */
	if (new_tasks < 0)
		return RETRY_TASK;
	if (new_tasks > 0) {
		cfs_rq = &rq->cfs;
		goto again;
	}
	return nullptr;
}
