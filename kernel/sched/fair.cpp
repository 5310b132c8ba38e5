/*
 * The fair class: entities on their run queues, load tracking of queued
 * entities, wake-up and tick preemption, and the class table the core
 * drives it through.
 *
 * A task's entity sits on its group's queue of its CPU; a group's entity
 * sits on its parent group's queue, up to the CPU's root queue (rq->cfs),
 * which belongs to the root group. The groups' queues, shares and bandwidth
 * limits themselves are in fair_group.cpp.
 */
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/spinlock.h>
#include <varno/topology.h>
#include <varno/trace_events_sched.h>
#include <uapi/varno/sched.h>
#include "sched.h"
#include "cfs.h"
#include "fair_internal.h"
#include "fair_switch.h"
#include "fair_enqueue.h"
#include "fair_wakeup.h"
#include "fair_lb.h"
#include "task_group.h"
#include "cputimer.h"
#include "cpuacct.h"

#ifndef WF_FORK
#define WF_FORK 0x02
#endif

/* Lift the two entities until they are siblings on one queue. */
extern "C" void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
	int se_depth = (*se)->depth;
	int pse_depth = (*pse)->depth;

	while (se_depth > pse_depth) {
		se_depth--;
		*se = parent_entity(*se);
	}
	while (pse_depth > se_depth) {
		pse_depth--;
		*pse = parent_entity(*pse);
	}
	while (!is_same_group(*se, *pse)) {
		*se = parent_entity(*se);
		*pse = parent_entity(*pse);
	}
}

/* ---- statistics --------------------------------------------------------- */

extern "C" void update_stats_wait_start(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 wait_start = rq_clock(rq_of(cfs_rq));
	u64 prev_wait_start = se->statistics.wait_start;

	/* A migrating task carries the wait it already served on the old CPU. */
	if (entity_is_task(se) && task_on_rq_migrating(task_of(se)) && wait_start > prev_wait_start)
		wait_start -= prev_wait_start;

	se->statistics.wait_start = wait_start;
}

extern "C" void update_stats_wait_end(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 delta = rq_clock(rq_of(cfs_rq)) - se->statistics.wait_start;

	if (entity_is_task(se)) {
		if (task_on_rq_migrating(task_of(se))) {
			/* Keep what was served so far; the new CPU adds its own part. */
			se->statistics.wait_start = delta;
			return;
		}
		trace_sched_stat_wait(task_of(se), delta);
	}

	se->statistics.wait_max = max(se->statistics.wait_max, delta);
	se->statistics.wait_count++;
	se->statistics.wait_sum += delta;
	se->statistics.wait_start = 0;
}

extern "C" void update_stats_enqueue_sleeper(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct task_struct *tsk = entity_is_task(se) ? task_of(se) : nullptr;
	u64 now = rq_clock(rq_of(cfs_rq));

	if (se->statistics.sleep_start) {
		s64 delta = (s64)(now - se->statistics.sleep_start);
		if (delta < 0)
			delta = 0;
		if ((u64)delta > se->statistics.sleep_max)
			se->statistics.sleep_max = (u64)delta;
		se->statistics.sleep_start = 0;
		se->statistics.sum_sleep_runtime += delta;
		if (tsk)
			trace_sched_stat_sleep(tsk, (u64)delta);
	}
	if (se->statistics.block_start) {
		s64 delta = (s64)(now - se->statistics.block_start);
		if (delta < 0)
			delta = 0;
		if ((u64)delta > se->statistics.block_max)
			se->statistics.block_max = (u64)delta;
		se->statistics.block_start = 0;
		se->statistics.sum_sleep_runtime += delta;

		if (tsk && tsk->in_iowait) {
			se->statistics.iowait_sum += (u64)delta;
			se->statistics.iowait_count++;
			trace_sched_stat_iowait(tsk, (u64)delta);
		}
		if (tsk)
			trace_sched_stat_blocked(tsk, (u64)delta);
		/* Sleep profiling: where the task slept, weighted by how long (in 2^20 ns). */
		if (tsk && unlikely(prof_on == SLEEP_PROFILING))
			profile_hits(SLEEP_PROFILING, (void *)get_wchan(tsk), (unsigned int)(delta >> 20));
	}
}

extern "C" void update_stats_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	if (!schedstat_on())
		return;

	if (se != cfs_rq->curr)
		update_stats_wait_end(cfs_rq, se);

	if ((flags & DEQUEUE_SLEEP) && entity_is_task(se)) {
		struct task_struct *tsk = task_of(se);
		if (tsk->state & TASK_INTERRUPTIBLE)
			se->statistics.sleep_start = rq_clock(rq_of(cfs_rq));
		if (tsk->state & TASK_UNINTERRUPTIBLE)
			se->statistics.block_start = rq_clock(rq_of(cfs_rq));
	}
}

/*
 * Statistics trace events with probes, counted as they are registered
 * (before their keys are raised) and unregistered: every enqueue tests this
 * one count before it looks at the five keys.
 */
atomic_t schedstat_events_registered;

static void schedstat_event_reg(void)
{
	atomic_inc(&schedstat_events_registered);
}

static void schedstat_event_unreg(void)
{
	atomic_dec(&schedstat_events_registered);
}

DEFINE_TRACE_FN(sched_stat_wait, schedstat_event_reg, schedstat_event_unreg);
DEFINE_TRACE_FN(sched_stat_sleep, schedstat_event_reg, schedstat_event_unreg);
DEFINE_TRACE_FN(sched_stat_iowait, schedstat_event_reg, schedstat_event_unreg);
DEFINE_TRACE_FN(sched_stat_blocked, schedstat_event_reg, schedstat_event_unreg);
DEFINE_TRACE_FN(sched_stat_runtime, schedstat_event_reg, schedstat_event_unreg);

/* One of the statistics trace events is on. */
static __always_inline bool schedstat_events_on(void)
{
	return static_key_enabled(&__tracepoint_sched_stat_wait.key) ||
	       static_key_enabled(&__tracepoint_sched_stat_sleep.key) ||
	       static_key_enabled(&__tracepoint_sched_stat_iowait.key) ||
	       static_key_enabled(&__tracepoint_sched_stat_blocked.key) ||
	       static_key_enabled(&__tracepoint_sched_stat_runtime.key);
}

/*
 * Warns (once) when the statistics trace events are on while statistics are
 * off: they record nothing then. Run queue locks are held: the message waits
 * for the log's own context.
 */
extern "C" void check_schedstat_required(void)
{
	static bool warned;

	if (schedstat_on() || READ_ONCE(warned) || !schedstat_events_on())
		return;
	if (__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		return;
	printk_deferred("Scheduler tracepoints stat_sleep, stat_iowait, stat_blocked and stat_runtime require the "
			"kernel parameter schedstats=enabled or kernel.sched_schedstats=1\n");
}

/* The enqueue calls this only with the statistics on. */
extern "C" void update_stats_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	if (se != cfs_rq->curr)
		update_stats_wait_start(cfs_rq, se);
	if (flags & ENQUEUE_WAKEUP)
		update_stats_enqueue_sleeper(cfs_rq, se);
}

noinline void charge_curr(struct cfs_rq *cfs_rq, struct sched_entity *curr, u64 now, s64 delta_exec)
{
	curr_charge(cfs_rq, curr, now, delta_exec);
}

extern "C" void update_curr(struct cfs_rq *cfs_rq)
{
	update_curr_with<true>(cfs_rq);
}


extern "C" void update_curr_fair(struct rq *rq)
{
	update_curr(cfs_rq_of(&rq->curr->se));
}

/* ---- load tracking of queued entities ----------------------------------- */

extern "C" u64 cfs_rq_clock_task(struct cfs_rq *cfs_rq)
{
	return cfs_rq_task_clock(cfs_rq);
}

extern "C" void cfs_rq_util_change(struct cfs_rq *cfs_rq)
{
	cfs_rq_util_change_inline(cfs_rq);
}

/*
 * Takes the averages that entities which left without our lock parked on
 * the queue. Bit 0 of the result: load was removed; bit 1: utilisation.
 */
static __always_inline int cfs_rq_take_removed(struct cfs_rq *cfs_rq)
{
	struct sched_avg *sa = &cfs_rq->avg;
	int removed = 0;

	if (atomic_long_read(&cfs_rq->removed_load_avg)) {
		long r = atomic_long_exchange(&cfs_rq->removed_load_avg, 0);
		sub_positive(&sa->load_avg, (unsigned long)r);
		sub_positive(&sa->load_sum, (u64)r * LOAD_AVG_MAX);
		removed |= 1;
	}
	if (atomic_long_read(&cfs_rq->removed_util_avg)) {
		long r = atomic_long_exchange(&cfs_rq->removed_util_avg, 0);
		sub_positive(&sa->util_avg, (unsigned long)r);
		/* In 64 bits: many departed tasks' sums together can exceed 32. */
		u64 util_sum = sa->util_sum;
		sub_positive(&util_sum, (u64)r * LOAD_AVG_MAX);
		sa->util_sum = (u32)util_sum;
		removed |= 2;
	}
	return removed;
}

noinline int cfs_rq_load_avg_update_removed(u64 now, struct cfs_rq *cfs_rq, bool update_freq)
{
	int removed = cfs_rq_take_removed(cfs_rq);
	int decayed = pelt_update(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight), cfs_rq->curr != nullptr,
				  cfs_rq);

	if (update_freq && (decayed || (removed & 2)))
		cfs_rq_util_change_inline(cfs_rq);

	return decayed || (removed & 1);
}

extern "C" int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq, bool update_freq)
{
	return cfs_rq_load_avg_update(now, cfs_rq, update_freq);
}

/*
 * A group queue publishes its load to the group's shared sum only when it
 * moved by more than 1/64 of the last contribution: every CPU writes there.
 */
extern "C" void update_tg_load_avg(struct cfs_rq *cfs_rq, int force)
{
	if (cfs_rq->tg == &root_task_group)
		return;

	long delta = (long)cfs_rq->avg.load_avg - (long)cfs_rq->tg_load_avg_contrib;
	long abs_delta = delta < 0 ? -delta : delta;

	if (force || abs_delta > (long)(cfs_rq->tg_load_avg_contrib / 64)) {
		atomic_long_add(delta, &cfs_rq->tg->load_avg);
		cfs_rq->tg_load_avg_contrib = cfs_rq->avg.load_avg;
	}
}

extern "C" void update_load_avg(struct sched_entity *se, int update_tg)
{
	se_load_avg_update(se, update_tg);
}

extern "C" void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	entity_attach_load_avg(cfs_rq, se);
}

extern "C" void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	pelt_update(cfs_rq->avg.last_update_time, &se->avg, se->on_rq * scale_load_down(se->load.weight),
			  cfs_rq->curr == se, nullptr);

	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive(&cfs_rq->avg.load_sum, se->avg.load_sum);
	sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
	sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
}

extern "C" void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	se_enqueue_load_avg(cfs_rq, se);
}

extern "C" void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	se_dequeue_load_avg(cfs_rq, se);
}

/* Called without the queue's lock (migration, death): the queue subtracts it later. */
extern "C" void remove_entity_load_avg(struct sched_entity *se)
{
	entity_remove_load_avg(se);
}

extern "C" void init_entity_runnable_average(struct sched_entity *se)
{
	entity_init_runnable_average(se);
}

extern "C" void post_init_entity_util_avg(struct sched_entity *se)
{
	entity_post_init_util_avg(se);
}

extern "C" void update_blocked_averages(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct cfs_rq *cfs_rq;

	RawSpinLockIrqSave guard{ rq->lock };
	update_rq_clock(rq);

	list_for_each_entry(cfs_rq, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list) {
		if (throttled_hierarchy(cfs_rq))
			continue;
		if (update_cfs_rq_load_avg(cfs_rq_clock_task(cfs_rq), cfs_rq, true))
			update_tg_load_avg(cfs_rq, 0);
	}
}

/* The group's weight split over the CPUs by what each queues now (this CPU's stale part replaced). */
static long calc_cfs_shares(struct cfs_rq *cfs_rq, struct task_group *tg)
{
	long load = (long)scale_load_down(cfs_rq->load.weight);
	long tg_weight = atomic_long_read(&tg->load_avg) - (long)cfs_rq->tg_load_avg_contrib + load;
	long shares = (long)tg->shares * load;

	if (tg_weight)
		shares /= tg_weight;

	if ((unsigned long)shares < MIN_SHARES)
		shares = (long)MIN_SHARES;
	if ((unsigned long)shares > tg->shares)
		shares = (long)tg->shares;
	return shares;
}

static void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	if (se->on_rq) {
		if (cfs_rq->curr == se)
			update_curr(cfs_rq);
		account_entity_dequeue(cfs_rq, se);
	}
	update_load_set(&se->load, weight);
	if (se->on_rq)
		account_entity_enqueue(cfs_rq, se);
}

extern "C" void update_cfs_shares(struct cfs_rq *cfs_rq)
{
	struct task_group *tg = cfs_rq->tg;
	struct sched_entity *se = tg->se[cpu_of(rq_of(cfs_rq))];

	if (!se || throttled_hierarchy(cfs_rq))
		return;
	reweight_entity(cfs_rq_of(se), se, (unsigned long)calc_cfs_shares(cfs_rq, tg));
}


/* Hierarchical load, refreshed at most once per jiffy along the path from the root. */
extern "C" void update_cfs_rq_h_load(struct cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	struct sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];
	unsigned long now = jiffies;
	unsigned long load;

	if (cfs_rq->last_h_load_update == now)
		return;

	cfs_rq->h_load_next = nullptr;
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_load_next = se;
		if (cfs_rq->last_h_load_update == now)
			break;
	}

	if (!se) {
		cfs_rq->h_load = cfs_rq->avg.load_avg;
		cfs_rq->last_h_load_update = now;
	}

	while ((se = cfs_rq->h_load_next) != nullptr) {
		load = cfs_rq->h_load;
		load = (unsigned long)((u64)load * se->avg.load_avg / (cfs_rq->avg.load_avg + 1));
		cfs_rq = group_cfs_rq(se);
		cfs_rq->h_load = load;
		cfs_rq->last_h_load_update = now;
	}
}

extern "C" unsigned long task_h_load(struct task_struct *p)
{
	struct cfs_rq *cfs_rq = task_cfs_rq(p);

	update_cfs_rq_h_load(cfs_rq);
	return (unsigned long)((u64)p->se.avg.load_avg * cfs_rq->h_load / (cfs_rq->avg.load_avg + 1));
}

/* ---- queueing one entity ------------------------------------------------ */

extern "C" void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	entity_place(cfs_rq, se, initial);
}

/*
 * Children precede their parents on the leaf list, which the blocked-load
 * update relies on: enqueueing goes bottom-up, so a queue whose parent is
 * already listed goes to the head, any other to the tail. The enqueue calls
 * this only for a queue not yet listed.
 */
extern "C" void list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
	struct task_group *parent = cfs_rq->tg->parent;
	if (parent && parent->cfs_rq[cpu_of(rq_of(cfs_rq))]->on_list)
		list_add_rcu(&cfs_rq->leaf_cfs_rq_list, &rq_of(cfs_rq)->leaf_cfs_rq_list);
	else
		list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq_of(cfs_rq)->leaf_cfs_rq_list);
	cfs_rq->on_list = 1;
}

extern "C" void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	entity_enqueue(cfs_rq, se, flags);
}

extern "C" void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	entity_dequeue(cfs_rq, se, flags);
}

extern "C" void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	entity_set_next(cfs_rq, se);
}

extern "C" void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	entity_put_prev(cfs_rq, prev);
}

/* ---- buddies ------------------------------------------------------------ */

extern "C" void set_last_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(task_of(se)->policy == SCHED_IDLE))
		return;
	for_each_sched_entity(se)
		cfs_rq_of(se)->last = se;
}

extern "C" void set_next_buddy(struct sched_entity *se)
{
	__set_next_buddy(se);
}

extern "C" void set_skip_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se)
		cfs_rq_of(se)->skip = se;
}

/* ---- tick and wake-up preemption ---------------------------------------- */

extern "C" void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	u64 ideal_runtime = sched_slice(cfs_rq, curr);
	u64 delta_exec = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;

	if (delta_exec > ideal_runtime) {
		resched_curr_lazy(rq_of(cfs_rq));
		/* Its slice is used up: buddies must not elect it again. */
		clear_buddies_of(cfs_rq, curr);
		return;
	}

	/* Too short a run to be worth a switch yet. */
	if (delta_exec < sysctl_sched_min_granularity)
		return;

	struct sched_entity *se = __pick_first_entity(cfs_rq);
	if (!se)
		return;
	s64 delta = (s64)(curr->vruntime - se->vruntime);
	if (delta < 0)
		return;
	if ((u64)delta > ideal_runtime)
		resched_curr_lazy(rq_of(cfs_rq));
}

extern "C" void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued)
{
	update_curr(cfs_rq);
	update_load_avg(curr, 1);
	update_shares(cfs_rq);

	/* The slice timer fired: the slice is over by construction. */
	if (queued) {
		resched_curr_lazy(rq_of(cfs_rq));
		return;
	}

	/* While the slice timer is armed it decides, not the periodic tick. */
	if (!sched_feat(DOUBLE_TICK) && hrtimer_active(&rq_of(cfs_rq)->hrtick_timer))
		return;

	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, curr);
}

/* The body is inline in the wake-up too (fair_wakeup.h). */
extern "C" void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	fair_wakeup_preempt(rq, p, wake_flags);
}

/* ---- yielding ----------------------------------------------------------- */

extern "C" void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;

	clear_buddies_of(cfs_rq, se);

	if (curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		/* The schedule that follows uses this clock reading again. */
		rq_clock_skip_update(rq, true);
	}

	set_skip_buddy(se);
}

extern "C" bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt)
{
	struct sched_entity *se = &p->se;

	if (!se->on_rq || throttled_hierarchy(cfs_rq_of(se)))
		return false;

	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

/* ---- high-resolution slice tick ----------------------------------------- */

extern "C" void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	WARN_ON_ONCE(task_rq(p) != rq);

	if (rq->cfs.h_nr_running > 1) {
		u64 slice = sched_slice(cfs_rq, se);
		u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
		s64 delta = (s64)(slice - ran);

		if (delta < 0) {
			if (rq->curr == p)
				resched_curr_lazy(rq);
			return;
		}
		hrtick_start(rq, delta);
	}
}

/* (The enqueue and dequeue paths test the feature bit before they call.) */
extern "C" void hrtick_update(struct rq *rq)
{
	struct task_struct *curr = rq->curr;

	if (!hrtick_usable(rq) || curr->sched_class != &fair_sched_class)
		return;

	if (cfs_rq_of(&curr->se)->nr_running < sched_nr_latency)
		hrtick_start_fair(rq, curr);
}

extern "C" unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	struct sched_entity *se = &task->se;

	if (!rq->cfs.load.weight)
		return 0;
	constexpr u64 ns_per_jiffy = 1000000000ULL / HZ;
	return (unsigned int)(sched_slice(cfs_rq_of(se), se) / ns_per_jiffy);
}

/* ---- the class operations ----------------------------------------------- */

extern "C" void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	fair_enqueue_task(rq, p, flags);
}

extern "C" void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	fair_dequeue_task(rq, p, flags);
}

extern "C" struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, void *cookie)
{
	return fair_pick_next_task(rq, prev);
}

extern "C" void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
	struct sched_entity *se = &prev->se;

	for_each_sched_entity(se)
		put_prev_entity(cfs_rq_of(se), se);
}

extern "C" void set_curr_task_fair(struct rq *rq)
{
	struct sched_entity *se = &rq->curr->se;

	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);

		set_next_entity(cfs_rq, se);
		/* A limited queue draws its runtime for the new current entity. */
		account_cfs_rq_runtime(cfs_rq, 0);
	}
}

extern "C" void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;

	for_each_sched_entity(se)
		entity_tick(cfs_rq_of(se), se, queued);

	if (sched_numa_balancing > 0)
		task_tick_numa(rq, curr);
}

extern "C" void task_fork_fair(struct task_struct *p)
{
	fair_fork_task(p);
}

extern "C" void migrate_task_rq_fair(struct task_struct *p)
{
	/*
	 * A task woken remotely still holds the absolute key of its sleep; the
	 * enqueue on the new CPU carries the migrated flag and adds that floor.
	 */
	if (p->state == TASK_WAKING) {
		struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
		p->se.vruntime -= READ_ONCE(cfs_rq->min_vruntime);
	}

	remove_entity_load_avg(&p->se);

	/* Attach afresh at the next enqueue; no longer cache-hot. */
	p->se.avg.last_update_time = 0;
	p->se.exec_start = 0;
}

extern "C" void task_dead_fair(struct task_struct *p)
{
	entity_remove_load_avg(&p->se);
}

extern "C" void rq_online_fair(struct rq *rq)
{
	struct task_group *tg;

	update_sysctl();

	/*
	 * Every group, not only the queues on the leaf list: a queue that
	 * never had an entity on this CPU is on no list, and a quota set
	 * while the CPU was down reached only the online CPUs' queues. It
	 * would have run unlimited here.
	 */
	rcu_read_lock();
	list_for_each_entry_rcu(tg, &task_groups, list) {
		struct cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;
		struct cfs_rq *cfs_rq = tg->cfs_rq[cpu_of(rq)];

		RawSpinLock guard{ cfs_b->lock };
		cfs_rq->runtime_enabled = cfs_b->quota != RUNTIME_INF;
	}
	rcu_read_unlock();
}

extern "C" void rq_offline_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq;

	update_sysctl();

	/* No more throttling while the CPU goes down. */
	list_for_each_entry(cfs_rq, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list) {
		if (!cfs_rq->runtime_enabled)
			continue;
		cfs_rq->runtime_remaining = 1;
		cfs_rq->runtime_enabled = 0;
		if (cfs_rq_throttled(cfs_rq))
			unthrottle_cfs_rq(cfs_rq);
	}
}

/*
 * The key is relative already: dequeued (or in transit), never run, or woken
 * onto another CPU and waiting there for its enqueue (the migration made it
 * relative). A wake-up queued to the task's own CPU did not migrate it: it
 * waits as waking with the absolute key of its sleep.
 */
static bool vruntime_normalized(struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	if (p->on_rq)
		return true;
	if (!se->sum_exec_runtime || (p->state == TASK_WAKING && p->sched_remote_wakeup))
		return true;
	return false;
}

extern "C" void detach_task_cfs_rq(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	if (!vruntime_normalized(p)) {
		/* A long sleep must not turn into unbounded credit on the other side. */
		place_entity(cfs_rq, se, 0);
		se->vruntime -= cfs_rq->min_vruntime;
	}

	update_cfs_rq_load_avg(cfs_rq_clock_task(cfs_rq), cfs_rq, false);
	detach_entity_load_avg(cfs_rq, se);
	update_tg_load_avg(cfs_rq, 0);
}

extern "C" void attach_task_cfs_rq(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	se->depth = se->parent ? se->parent->depth + 1 : 0;

	update_cfs_rq_load_avg(cfs_rq_clock_task(cfs_rq), cfs_rq, false);
	attach_entity_load_avg(cfs_rq, se);
	update_tg_load_avg(cfs_rq, 0);

	if (!vruntime_normalized(p))
		se->vruntime += cfs_rq->min_vruntime;
}

extern "C" void switched_from_fair(struct rq *rq, struct task_struct *p)
{
	detach_task_cfs_rq(p);
}

extern "C" void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	attach_task_cfs_rq(p);

	if (task_on_rq_queued(p)) {
		/* Running under another class's rules until now: decide at once. */
		if (rq->curr == p)
			resched_curr(rq);
		else
			check_preempt_curr(rq, p, 0);
	}
}

extern "C" void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;

	if (rq->curr == p) {
		/* Weaker now: let the others have a go. */
		if (p->prio > oldprio)
			resched_curr_lazy(rq);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

/*
 * Age an entity's averages to the queue it leaves, then stamp it with the
 * time of the queue it joins, so that the attach there ages it from that
 * point.
 */
extern "C" void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next)
{
	if (!sched_feat(ATTACH_AGE_LOAD))
		return;
	if (!se->avg.last_update_time || !prev)
		return;

	pelt_update(prev->avg.last_update_time, &se->avg, 0, 0, nullptr);
	se->avg.last_update_time = next->avg.last_update_time;
}

enum { TASK_SET_GROUP = 0, TASK_MOVE_GROUP = 1 };

extern "C" void task_change_group_fair(struct task_struct *p, int type)
{
	switch (type) {
	case TASK_SET_GROUP:
		fair_task_set_group(p);
		break;
	case TASK_MOVE_GROUP:
		detach_task_cfs_rq(p);
		set_task_rq(p, task_cpu(p));
		/* Attach afresh in the new group, as after a migration. */
		p->se.avg.last_update_time = 0;
		attach_task_cfs_rq(p);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
}

extern "C" void init_sched_fair_class(void)
{
	init_sched_balancing();
}

extern "C" const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.set_curr_task = set_curr_task_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = task_dead_fair,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_change_group = task_change_group_fair,
};
