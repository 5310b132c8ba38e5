/*
 * The fair class's side of task groups: each group's queue and entity on
 * every CPU, the group entity's weight, and bandwidth control.
 *
 * A group with a quota owns a pool of run time that a period timer refills.
 * Each of its queues draws slices from the pool as its tasks run; a queue
 * that cannot get more is throttled: its group entity leaves the parent
 * queue, and the subtree's clocks stop. The period timer (or the slack
 * timer, when queues return unused run time) hands run time to throttled
 * queues and puts them back.
 *
 * Lock order: a run-queue lock, then a group's bandwidth lock. The timers
 * drop the bandwidth lock before they take run-queue locks.
 */
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/topology.h>
#include "sched.h"
#include "cfs.h"
#include "fair_internal.h"
#include "task_group.h"

namespace {

constexpr u64 NSEC_PER_MSEC_U = 1000000ULL;
/* The least surplus worth returning to the pool, and how long the slack timer waits. */
constexpr u64 min_cfs_rq_runtime = 1 * NSEC_PER_MSEC_U;
constexpr u64 min_bandwidth_expiration = 2 * NSEC_PER_MSEC_U;
constexpr u64 cfs_bandwidth_slack_period = 5 * NSEC_PER_MSEC_U;
constexpr u64 default_cfs_period = 100 * NSEC_PER_MSEC_U;

inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}

inline struct cfs_bandwidth *tg_cfs_bandwidth(struct task_group *tg)
{
	return &tg->cfs_bandwidth;
}

inline u64 sched_cfs_bandwidth_slice()
{
	return (u64)sysctl_sched_cfs_bandwidth_slice * 1000ULL;
}

inline bool hrtimer_callback_running(const struct hrtimer *timer)
{
	const struct hrtimer_cpu_base *base = READ_ONCE(timer->base)->cpu_base;
	return READ_ONCE(base->running) == timer || READ_ONCE(base->running_soft) == timer;
}

/* ---- throttling ---------------------------------------------------------- */

int tg_unthrottle_up(struct task_group *tg, void *data)
{
	struct rq *rq = static_cast<struct rq *>(data);
	struct cfs_rq *cfs_rq = tg->cfs_rq[cpu_of(rq)];

	cfs_rq->throttle_count--;
	if (!cfs_rq->throttle_count)
		cfs_rq->throttled_clock_task_time += rq_clock_task(rq) - cfs_rq->throttled_clock_task;
	return 0;
}

int tg_throttle_down(struct task_group *tg, void *data)
{
	struct rq *rq = static_cast<struct rq *>(data);
	struct cfs_rq *cfs_rq = tg->cfs_rq[cpu_of(rq)];

	/* The subtree's clocks stop at the outermost throttle only. */
	if (!cfs_rq->throttle_count)
		cfs_rq->throttled_clock_task = rq_clock_task(rq);
	cfs_rq->throttle_count++;
	return 0;
}

/*
 * Run time a queue missed by its clock running ahead of the group's period
 * is not lost: the expiry moves on by a tick while the group has not started
 * a new period.
 */
void expire_cfs_rq_runtime(struct cfs_rq *cfs_rq)
{
	struct cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);

	if (likely((s64)(rq_clock(rq_of(cfs_rq)) - cfs_rq->runtime_expires) < 0))
		return;
	if (cfs_rq->runtime_remaining < 0)
		return;

	if (cfs_rq->runtime_expires != READ_ONCE(cfs_b->runtime_expires)) {
		cfs_rq->runtime_expires += TICK_NSEC;
	} else {
		cfs_rq->runtime_remaining = 0;
	}
}

/* Draw run time from the group's pool; true when the queue has some. */
bool assign_cfs_rq_runtime(struct cfs_rq *cfs_rq)
{
	struct task_group *tg = cfs_rq->tg;
	struct cfs_bandwidth *cfs_b = tg_cfs_bandwidth(tg);
	u64 amount = 0, min_amount, expires;

	min_amount = sched_cfs_bandwidth_slice() - (u64)cfs_rq->runtime_remaining;

	{
		RawSpinLock guard{ cfs_b->lock };
		if (cfs_b->quota == RUNTIME_INF) {
			amount = min_amount;
		} else {
			start_cfs_bandwidth(cfs_b);
			if (cfs_b->runtime > 0) {
				amount = min(cfs_b->runtime, min_amount);
				cfs_b->runtime -= amount;
				cfs_b->idle = 0;
			}
		}
		expires = cfs_b->runtime_expires;
	}

	cfs_rq->runtime_remaining += (s64)amount;
	if ((s64)(expires - cfs_rq->runtime_expires) > 0)
		cfs_rq->runtime_expires = expires;

	return cfs_rq->runtime_remaining > 0;
}

/* Hand run time to the throttled queues, head first; returns what was handed out. */
u64 distribute_cfs_runtime(struct cfs_bandwidth *cfs_b, u64 remaining, u64 expires)
{
	struct cfs_rq *cfs_rq;
	u64 starting_runtime = remaining;

	rcu_read_lock();
	list_for_each_entry_rcu(cfs_rq, &cfs_b->throttled_cfs_rq, throttled_list) {
		struct rq *rq = rq_of(cfs_rq);

		{
			RawSpinLockIrqSave guard{ rq->lock };
			if (!cfs_rq->throttled)
				continue;

			/*
			 * Enough to make its run time positive. A queue that drew
			 * some while throttled (a running task moved into it takes
			 * its slice at once) needs none, only to be put back: the
			 * negation would wrap and hand it all that is left.
			 */
			u64 runtime = cfs_rq->runtime_remaining > 0 ? 0 : (u64)(-cfs_rq->runtime_remaining + 1);
			if (runtime > remaining)
				runtime = remaining;
			remaining -= runtime;

			cfs_rq->runtime_remaining += (s64)runtime;
			cfs_rq->runtime_expires = expires;

			if (cfs_rq->runtime_remaining > 0)
				unthrottle_cfs_rq(cfs_rq);
		}
		if (!remaining)
			break;
	}
	rcu_read_unlock();

	return starting_runtime - remaining;
}

/* One period boundary (or several, when overrun); returns whether the group went idle. */
int do_sched_cfs_period_timer(struct cfs_bandwidth *cfs_b, int overrun, unsigned long *flags)
{
	u64 runtime, runtime_expires;
	int throttled;

	if (cfs_b->quota == RUNTIME_INF)
		return 1;

	throttled = !list_empty(&cfs_b->throttled_cfs_rq);
	cfs_b->nr_periods += overrun;

	/* A whole period without draws and nothing waiting: the timer may stop. */
	if (cfs_b->idle && !throttled)
		return 1;

	__refill_cfs_bandwidth_runtime(cfs_b);

	if (!throttled) {
		cfs_b->idle = 1;
		return 0;
	}

	cfs_b->nr_throttled += overrun;
	runtime_expires = cfs_b->runtime_expires;

	while (throttled && cfs_b->runtime > 0) {
		runtime = cfs_b->runtime;
		raw_spin_unlock_irqrestore(&cfs_b->lock, *flags);
		runtime = distribute_cfs_runtime(cfs_b, runtime, runtime_expires);
		*flags = __raw_spin_lock_irqsave(&cfs_b->lock);

		throttled = !list_empty(&cfs_b->throttled_cfs_rq);
		cfs_b->runtime -= min(runtime, cfs_b->runtime);
	}

	cfs_b->idle = 0;
	return 0;
}

/* Whether the period timer runs now or expires within min_expire. */
int runtime_refresh_within(struct cfs_bandwidth *cfs_b, u64 min_expire)
{
	struct hrtimer *refresh_timer = &cfs_b->period_timer;

	if (hrtimer_callback_running(refresh_timer))
		return 1;
	s64 remaining = (s64)hrtimer_expires_remaining(refresh_timer);
	return remaining < (s64)min_expire;
}

void start_cfs_slack_bandwidth(struct cfs_bandwidth *cfs_b)
{
	u64 min_left = cfs_bandwidth_slack_period + min_bandwidth_expiration;

	/* The period refresh is due soon enough: it will distribute. */
	if (runtime_refresh_within(cfs_b, min_left))
		return;

	hrtimer_start(&cfs_b->slack_timer, (ktime_t)cfs_bandwidth_slack_period, HRTIMER_MODE_REL);
}

enum hrtimer_restart sched_cfs_slack_timer(struct hrtimer *timer)
{
	struct cfs_bandwidth *cfs_b = container_of(timer, struct cfs_bandwidth, slack_timer);
	u64 runtime = 0, slice = sched_cfs_bandwidth_slice();
	u64 expires;

	{
		RawSpinLockIrqSave guard{ cfs_b->lock };
		if (runtime_refresh_within(cfs_b, min_bandwidth_expiration))
			return HRTIMER_NORESTART;
		if (cfs_b->quota != RUNTIME_INF && cfs_b->runtime > slice)
			runtime = cfs_b->runtime;
		expires = cfs_b->runtime_expires;
	}

	if (!runtime)
		return HRTIMER_NORESTART;

	runtime = distribute_cfs_runtime(cfs_b, runtime, expires);

	RawSpinLockIrqSave guard{ cfs_b->lock };
	if (expires == cfs_b->runtime_expires)
		cfs_b->runtime -= min(runtime, cfs_b->runtime);
	return HRTIMER_NORESTART;
}

enum hrtimer_restart sched_cfs_period_timer(struct hrtimer *timer)
{
	struct cfs_bandwidth *cfs_b = container_of(timer, struct cfs_bandwidth, period_timer);
	int overrun;
	int idle = 0;

	unsigned long flags = __raw_spin_lock_irqsave(&cfs_b->lock);
	for (;;) {
		overrun = (int)hrtimer_forward_now(timer, (ktime_t)cfs_b->period);
		if (!overrun)
			break;
		idle = do_sched_cfs_period_timer(cfs_b, overrun, &flags);
	}
	if (idle)
		cfs_b->period_active = 0;
	raw_spin_unlock_irqrestore(&cfs_b->lock, flags);

	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

} // namespace

extern "C" {

/* ---- per-queue checks the fair class calls ------------------------------- */

void __account_cfs_rq_runtime(struct cfs_rq *cfs_rq, u64 delta_exec)
{
	/* Subtract first: the time may span two periods. */
	cfs_rq->runtime_remaining -= (s64)delta_exec;
	expire_cfs_rq_runtime(cfs_rq);

	if (likely(cfs_rq->runtime_remaining > 0))
		return;

	/* Nothing more in the pool: the put path throttles the queue. */
	if (!assign_cfs_rq_runtime(cfs_rq) && likely(cfs_rq->curr))
		resched_curr_lazy(rq_of(cfs_rq));
}

bool check_cfs_rq_runtime(struct cfs_rq *cfs_rq)
{
	if (likely(!cfs_rq->runtime_enabled || cfs_rq->runtime_remaining > 0))
		return false;
	if (cfs_rq->throttled)
		return true;
	throttle_cfs_rq(cfs_rq);
	return true;
}

/* A queue that gets its first entity while out of run time is throttled at once. */
void check_enqueue_throttle(struct cfs_rq *cfs_rq)
{
	if (!cfs_rq->runtime_enabled || cfs_rq->curr)
		return;
	if (cfs_rq->throttled)
		return;

	account_cfs_rq_runtime(cfs_rq, 0);
	if (cfs_rq->runtime_remaining <= 0)
		throttle_cfs_rq(cfs_rq);
}

/* An emptied queue keeps 1 ms and gives the rest back to the pool. */
void return_cfs_rq_runtime(struct cfs_rq *cfs_rq)
{
	if (!cfs_rq->runtime_enabled || cfs_rq->nr_running)
		return;

	struct cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);
	s64 slack_runtime = cfs_rq->runtime_remaining - (s64)min_cfs_rq_runtime;

	if (slack_runtime <= 0)
		return;

	{
		RawSpinLock guard{ cfs_b->lock };
		if (cfs_b->quota != RUNTIME_INF && cfs_rq->runtime_expires == cfs_b->runtime_expires) {
			cfs_b->runtime += (u64)slack_runtime;
			if (cfs_b->runtime > sched_cfs_bandwidth_slice() && !list_empty(&cfs_b->throttled_cfs_rq))
				start_cfs_slack_bandwidth(cfs_b);
		}
	}
	cfs_rq->runtime_remaining -= slack_runtime;
}

void throttle_cfs_rq(struct cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	struct cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);
	struct sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];
	unsigned int task_delta;
	bool dequeue = true;

	rcu_read_lock();
	walk_tg_tree_from(cfs_rq->tg, tg_throttle_down, tg_nop, rq);
	rcu_read_unlock();

	task_delta = cfs_rq->h_nr_running;
	for (; se; se = se->parent) {
		struct cfs_rq *qcfs_rq = se->cfs_rq;

		if (!se->on_rq)
			break;
		if (dequeue)
			dequeue_entity(qcfs_rq, se, DEQUEUE_SLEEP);
		qcfs_rq->h_nr_running -= task_delta;

		if (qcfs_rq->load.weight)
			dequeue = false;
	}

	if (!se)
		sub_nr_running(rq, task_delta);

	cfs_rq->throttled = 1;
	cfs_rq->throttled_clock = rq_clock(rq);

	RawSpinLock guard{ cfs_b->lock };
	bool empty = list_empty(&cfs_b->throttled_cfs_rq);
	/* At the head: a distribution under way walks from there and does not see it. */
	list_add_rcu(&cfs_rq->throttled_list, &cfs_b->throttled_cfs_rq);
	if (empty)
		start_cfs_bandwidth(cfs_b);
}

void unthrottle_cfs_rq(struct cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	struct cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);
	struct sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];
	unsigned int task_delta;
	bool enqueue = true;

	cfs_rq->throttled = 0;
	update_rq_clock(rq);

	{
		RawSpinLock guard{ cfs_b->lock };
		cfs_b->throttled_time += rq_clock(rq) - cfs_rq->throttled_clock;
		list_del_rcu(&cfs_rq->throttled_list);
	}

	rcu_read_lock();
	walk_tg_tree_from(cfs_rq->tg, tg_nop, tg_unthrottle_up, rq);
	rcu_read_unlock();

	if (!cfs_rq->load.weight)
		return;

	task_delta = cfs_rq->h_nr_running;
	for (; se; se = se->parent) {
		if (se->on_rq)
			enqueue = false;

		struct cfs_rq *qcfs_rq = se->cfs_rq;
		if (enqueue)
			enqueue_entity(qcfs_rq, se, ENQUEUE_WAKEUP);
		qcfs_rq->h_nr_running += task_delta;

		if (qcfs_rq->throttled)
			break;
	}

	if (!se)
		add_nr_running(rq, task_delta);

	/* An idle CPU has work again. */
	if (rq->curr == rq->idle && rq->cfs.nr_running)
		resched_curr(rq);
}

int throttled_lb_pair(struct task_group *tg, int src_cpu, int dest_cpu)
{
	return tg->cfs_rq[src_cpu]->throttle_count || tg->cfs_rq[dest_cpu]->throttle_count;
}

/* Bandwidth checks are always on here: nothing to count. */
void cfs_bandwidth_usage_inc(void) {}
void cfs_bandwidth_usage_dec(void) {}

/* ---- the group's bandwidth record ---------------------------------------- */

void __refill_cfs_bandwidth_runtime(struct cfs_bandwidth *cfs_b)
{
	if (cfs_b->quota == RUNTIME_INF)
		return;
	cfs_b->runtime = cfs_b->quota;
	cfs_b->runtime_expires = sched_clock_cpu(smp_processor_id()) + cfs_b->period;
}

void start_cfs_bandwidth(struct cfs_bandwidth *cfs_b)
{
	if (cfs_b->period_active)
		return;
	cfs_b->period_active = 1;
	hrtimer_forward_now(&cfs_b->period_timer, (ktime_t)cfs_b->period);
	/*
	 * What the pool holds lasts until the refill at the timer's next
	 * expiry. A timer that stopped after a period without draws left the
	 * pool's expiry in the past: each queue would drop what it drew at its
	 * next update and draw again, emptying the pool in a few ticks.
	 */
	s64 left = (s64)hrtimer_expires_remaining(&cfs_b->period_timer);
	cfs_b->runtime_expires = sched_clock_cpu(smp_processor_id()) + (u64)max(left, (s64)0);
	hrtimer_start_expires(&cfs_b->period_timer, HRTIMER_MODE_ABS_PINNED);
}

void init_cfs_bandwidth(struct cfs_bandwidth *cfs_b)
{
	raw_spin_lock_init(&cfs_b->lock);
	cfs_b->runtime = 0;
	cfs_b->quota = RUNTIME_INF;
	cfs_b->period = default_cfs_period;
	cfs_b->hierarchical_quota = -1;
	INIT_LIST_HEAD(&cfs_b->throttled_cfs_rq);
	hrtimer_init(&cfs_b->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
	cfs_b->period_timer.function = sched_cfs_period_timer;
	/* The handlers take run-queue locks, which are raw: run them from the interrupt. */
	cfs_b->period_timer.irqsafe = 1;
	hrtimer_init(&cfs_b->slack_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	cfs_b->slack_timer.function = sched_cfs_slack_timer;
	cfs_b->slack_timer.irqsafe = 1;
}

/* ---- group life cycle ---------------------------------------------------- */

void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
		       struct sched_entity *parent)
{
	struct rq *rq = cpu_rq(cpu);

	cfs_rq->tg = tg;
	cfs_rq->rq = rq;
	cfs_rq->runtime_enabled = 0;
	INIT_LIST_HEAD(&cfs_rq->throttled_list);

	tg->cfs_rq[cpu] = cfs_rq;
	tg->se[cpu] = se;

	if (!se)
		return;

	if (!parent) {
		se->cfs_rq = &rq->cfs;
		se->depth = 0;
	} else {
		se->cfs_rq = parent->my_q;
		se->depth = parent->depth + 1;
	}
	se->my_q = cfs_rq;
	/* A group entity starts with the weight of a nice-0 task. */
	update_load_set(&se->load, NICE_0_LOAD);
	se->parent = parent;
}

int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent)
{
	int i;

	tg->cfs_rq = static_cast<struct cfs_rq **>(kcalloc(nr_cpu_ids, sizeof(struct cfs_rq *), GFP_KERNEL));
	if (!tg->cfs_rq)
		return 0;
	tg->se = static_cast<struct sched_entity **>(kcalloc(nr_cpu_ids, sizeof(struct sched_entity *), GFP_KERNEL));
	if (!tg->se)
		return 0;

	tg->shares = NICE_0_LOAD;
	init_cfs_bandwidth(tg_cfs_bandwidth(tg));

	for_each_possible_cpu(i) {
		auto *cfs_rq = static_cast<struct cfs_rq *>(
			kzalloc_node(sizeof(struct cfs_rq), GFP_KERNEL, cpu_to_node(i)));
		if (!cfs_rq)
			return 0;
		auto *se = static_cast<struct sched_entity *>(
			kzalloc_node(sizeof(struct sched_entity), GFP_KERNEL, cpu_to_node(i)));
		if (!se) {
			kfree(cfs_rq);
			return 0;
		}
		init_cfs_rq(cfs_rq);
		init_tg_cfs_entry(tg, cfs_rq, se, i, parent->se[i]);
		init_entity_runnable_average(se);
	}
	return 1;
}

namespace {
/* A group born under a throttled parent starts frozen. */
void sync_throttle(struct task_group *tg, int cpu)
{
	if (!tg->parent)
		return;
	struct cfs_rq *cfs_rq = tg->cfs_rq[cpu];
	struct cfs_rq *pcfs_rq = tg->parent->cfs_rq[cpu];

	cfs_rq->throttle_count = pcfs_rq->throttle_count;
	cfs_rq->throttled_clock_task = rq_clock_task(cpu_rq(cpu));
}

/* Run-queue lock held. */
void list_del_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
	if (!cfs_rq->on_list)
		return;
	list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
	cfs_rq->on_list = 0;
}
} // namespace

void online_fair_sched_group(struct task_group *tg)
{
	int i;

	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);
		struct sched_entity *se = tg->se[i];

		RawSpinLockIrq guard{ rq->lock };
		update_rq_clock(rq);
		post_init_entity_util_avg(se);
		sync_throttle(tg, i);
	}
}

void unregister_fair_sched_group(struct task_group *tg)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		if (tg->se[cpu])
			remove_entity_load_avg(tg->se[cpu]);

		/* Only empty groups are unregistered: the unlocked test is enough. */
		if (!tg->cfs_rq[cpu]->on_list)
			continue;

		struct rq *rq = cpu_rq(cpu);
		RawSpinLockIrqSave guard{ rq->lock };
		list_del_leaf_cfs_rq(tg->cfs_rq[cpu]);
	}
}

void free_fair_sched_group(struct task_group *tg)
{
	int i;
	struct cfs_bandwidth *cfs_b = tg_cfs_bandwidth(tg);

	/* Initialised only once the arrays were made. */
	if (cfs_b->throttled_cfs_rq.next) {
		hrtimer_cancel(&cfs_b->period_timer);
		hrtimer_cancel(&cfs_b->slack_timer);
	}

	for_each_possible_cpu(i) {
		if (tg->cfs_rq)
			kfree(tg->cfs_rq[i]);
		if (tg->se)
			kfree(tg->se[i]);
	}
	kfree(tg->cfs_rq);
	kfree(tg->se);
}

/* ---- shares -------------------------------------------------------------- */

static DEFINE_MUTEX(shares_mutex);

int sched_group_set_shares(struct task_group *tg, unsigned long shares)
{
	int i;

	/* The root group has no entities to weigh. */
	if (!tg->se[0])
		return -EINVAL;

	shares = clamp(shares, scale_load(MIN_SHARES), scale_load(MAX_SHARES));

	MutexGuard guard{ shares_mutex };
	if (tg->shares == shares)
		return 0;

	tg->shares = shares;
	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);
		struct sched_entity *se = tg->se[i];

		RawSpinLockIrqSave rq_guard{ rq->lock };
		update_rq_clock(rq);
		for (; se; se = se->parent)
			update_cfs_shares(se->my_q);
	}
	return 0;
}

} // extern "C"
