/*
 * The fair class's enqueue of a task with what it needs on the way: the
 * entity's load average joining its queue's, its weight and counts, the
 * sleeper's placement and the tree insert. Shared with the wake-up, which
 * runs it in line in every wake-up of a fair task.
 */
#pragma once
#include "fair_switch.h"

/* Out of line: the statistics, on only on request, and a queue's first listing. */
extern "C" void update_stats_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
extern "C" void list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq);

/* Frequency-governor flag for a task leaving an I/O wait. */
static constexpr unsigned int CPUFREQ_UPDATE_IOWAIT = SCHED_CPUFREQ_IOWAIT;

/* Statistics trace events with probes (fair.cpp counts them as they are registered). */
extern atomic_t schedstat_events_registered;

/* enqueue_entity_load_avg(), inline in the enqueue of every wake-up. */
static __always_inline void se_enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct sched_avg *sa = &se->avg;
	u64 now = cfs_rq_task_clock(cfs_rq);
	bool migrated = !sa->last_update_time;

	if (!migrated)
		pelt_update(now, sa, se->on_rq * scale_load_down(se->load.weight), cfs_rq->curr == se,
				  nullptr);

	int decayed = cfs_rq_load_avg_update(now, cfs_rq, !migrated);

	cfs_rq->runnable_load_avg += sa->load_avg;
	cfs_rq->runnable_load_sum += sa->load_sum;

	if (migrated)
		attach_entity_load_avg(cfs_rq, se);

	if (decayed || migrated)
		tg_load_avg_update(cfs_rq, 0);
}

/* An entity's weight and task counts on its queue: inline in every enqueue and dequeue. */
static inline void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_add(&rq_of(cfs_rq)->load, se->load.weight);

	if (entity_is_task(se)) {
		struct rq *rq = rq_of(cfs_rq);
		struct task_struct *p = task_of(se);

		if (p->numa_preferred_nid != -1) {
			rq->nr_numa_running++;
			if (p->numa_preferred_nid == cpu_to_node(task_cpu(p)))
				rq->nr_preferred_running++;
		}
		__list_add_inline(&se->group_node, &rq->cfs_tasks, rq->cfs_tasks.next);
	}
	cfs_rq->nr_running++;
}

/*
 * place_entity(): a forked entity starts one virtual slice behind the floor,
 * so that a fork loop cannot keep the CPU; a waking sleeper gets up to half a
 * latency period of credit, but never moves back from its own key.
 */
static __always_inline void entity_place(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	u64 vruntime = cfs_rq->min_vruntime;

	if (initial && sched_feat(START_DEBIT))
		vruntime += delta_fair(entity_slice(cfs_rq, se), se);

	if (!initial) {
		u64 thresh = sysctl_sched_latency;
		if (sched_feat(GENTLE_FAIR_SLEEPERS))
			thresh >>= 1;
		vruntime -= thresh;
	}

	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

/* enqueue_entity(), inline in the task's own enqueue. */
static __always_inline void entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	/*
	 * Everything but a plain local wake-up arrives with a key relative to
	 * the floor of the queue it left and needs this queue's floor added.
	 */
	bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
	bool curr = cfs_rq->curr == se;

	/* The running entity's own time must not move the floor it is measured against. */
	if (renorm && curr)
		se->vruntime += cfs_rq->min_vruntime;

	update_curr_charged(cfs_rq);

	if (renorm && !curr)
		se->vruntime += cfs_rq->min_vruntime;

	se_enqueue_load_avg(cfs_rq, se);
	account_entity_enqueue(cfs_rq, se);
	update_shares(cfs_rq);

	if (flags & ENQUEUE_WAKEUP)
		entity_place(cfs_rq, se, 0);

	if (unlikely(atomic_read(&schedstat_events_registered) > 0))
		check_schedstat_required();
	if (schedstat_on())
		update_stats_enqueue(cfs_rq, se, flags);
	check_spread(cfs_rq, se);
	if (!curr)
		timeline_insert(cfs_rq, se);
	se->on_rq = 1;

	if (cfs_rq->nr_running == 1) {
		if (!cfs_rq->on_list)
			list_add_leaf_cfs_rq(cfs_rq);
		check_enqueue_throttle(cfs_rq);
	}
}

/*
 * enqueue_task_fair()'s body, inline in the wake-up's enqueue; the class
 * table's enqueue_task_fair is the same body for every other caller.
 */
static __always_inline void fair_enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs_rq;
	struct sched_entity *se = &p->se;

	/* A task leaving an I/O wait is a hint for the frequency governor. */
	if (p->in_iowait && rq == this_rq())
		cpufreq_update_this_rq(rq, CPUFREQ_UPDATE_IOWAIT);

	for_each_sched_entity(se) {
		if (se->on_rq)
			break;
		cfs_rq = cfs_rq_of(se);
		entity_enqueue(cfs_rq, se, flags);

		if (cfs_rq_throttled(cfs_rq))
			break;
		cfs_rq->h_nr_running++;

		/* A group entity enqueued by its first child counts as a wake-up. */
		flags = ENQUEUE_WAKEUP;
	}

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running++;

		if (cfs_rq_throttled(cfs_rq))
			break;

		update_load_avg(se, 1);
		update_shares(cfs_rq);
	}

	if (!se)
		__add_nr_running(rq, 1);

	if (sched_feat(HRTICK))
		hrtick_update(rq);
}

/* ---- a new task: its place at fork and its first load average ---- */

/*
 * task_fork_fair()'s body, inline in sched_fork (which passes the clock
 * update's inline body): the child takes its parent's key, one virtual
 * slice behind the floor, relative to the floor until its first enqueue.
 */
template <void (*rq_clock_update)(struct rq *) = update_rq_clock>
static __always_inline void fair_fork_task(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct rq *rq = this_rq();

	/* Called with interrupts disabled under the child's pi_lock. */
	RawSpinLock guard{ rq->lock };
	rq_clock_update(rq);

	struct cfs_rq *cfs_rq = task_cfs_rq(current);
	struct sched_entity *curr = cfs_rq->curr;
	if (curr) {
		/* The parent is running: it has time to charge, so the charge is in line. */
		update_curr_charged(cfs_rq);
		se->vruntime = curr->vruntime;
	}
	entity_place(cfs_rq, se, 1);

	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		/* Let the child run first: it takes the parent's earlier key. */
		u64 tmp = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = tmp;
		resched_curr_lazy(rq);
	}

	/* Queued later, relative to the floor of wherever the child lands. */
	se->vruntime -= cfs_rq->min_vruntime;
}

/* init_entity_runnable_average(), inline in sched_fork. */
static __always_inline void entity_init_runnable_average(struct sched_entity *se)
{
	struct sched_avg *sa = &se->avg;

	sa->last_update_time = 0;
	/* The first update completes a period, so the average is computed at once. */
	sa->period_contrib = 1023;
	/* A new task looks fully busy until it has a history. */
	if (entity_is_task(se))
		sa->load_avg = scale_load_down(se->load.weight);
	sa->load_sum = (u64)sa->load_avg * LOAD_AVG_MAX;
	sa->util_avg = 0;
	sa->util_sum = 0;
}

/* attach_entity_load_avg(), inline in a new task's first wake-up. */
static __always_inline void entity_attach_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	/* Age an entity that comes with history to the queue's time first. */
	if (sched_feat(ATTACH_AGE_LOAD) && se->avg.last_update_time)
		pelt_update(cfs_rq->avg.last_update_time, &se->avg, 0, 0, nullptr);

	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += se->avg.load_sum;
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;

	cfs_rq_util_change_inline(cfs_rq);
}

/*
 * post_init_entity_util_avg(), inline in wake_up_new_task. A new task's
 * utilisation is guessed from its queue's: its weight's share of the
 * queue's utilisation, but at most half of the capacity left, so that a
 * burst of forks cannot claim more than the CPU has.
 */
static __always_inline void entity_post_init_util_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	struct sched_avg *sa = &se->avg;
	long cap = ((long)SCHED_CAPACITY_SCALE - (long)cfs_rq->avg.util_avg) / 2;

	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			unsigned long util = cfs_rq->avg.util_avg * se->load.weight / (cfs_rq->avg.load_avg + 1);
			sa->util_avg = util > (unsigned long)cap ? (unsigned long)cap : util;
		} else {
			sa->util_avg = (unsigned long)cap;
		}
		sa->util_sum = (u32)(sa->util_avg * LOAD_AVG_MAX);
	}

	if (entity_is_task(se)) {
		struct task_struct *p = task_of(se);
		if (p->sched_class != &fair_sched_class) {
			/* Forked into another class: attach when it switches to this one. */
			se->avg.last_update_time = cfs_rq_task_clock(cfs_rq);
			return;
		}
	}

	cfs_rq_load_avg_update(cfs_rq_task_clock(cfs_rq), cfs_rq, false);
	entity_attach_load_avg(cfs_rq, se);
	tg_load_avg_update(cfs_rq, 0);
}
