/*
 * Deadline scheduling class: earliest deadline first, each task isolated by
 * a constant-bandwidth server.
 *
 * A deadline task may spend dl_runtime before its absolute deadline; when the
 * budget is gone it is throttled (taken off the deadline tree while staying
 * "queued" for the core) until its replenishment timer gives it a new budget
 * one period later. Across processors the class keeps each processor running
 * one of the earliest deadlines by placing woken tasks, pushing waiting tasks
 * to processors with later deadlines and pulling from overloaded ones.
 */
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/prio.h>
#include <uapi/varno/sched.h>
#include "sched.h"
#include "dl_server.h"
#include "push_pull.h"

extern "C" {
constinit struct dl_bandwidth def_dl_bandwidth = {};
}

namespace {

DEFINE_PER_CPU(struct cpumask, local_cpu_mask_dl);
DEFINE_PER_CPU(struct callback_head, dl_push_head);
DEFINE_PER_CPU(struct callback_head, dl_pull_head);

/* A push tries at most this many targets. */
constexpr int DL_MAX_TRIES = 3;

inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
	return container_of(dl_se, struct task_struct, dl);
}

inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq)
{
	return container_of(dl_rq, struct rq, dl);
}

inline struct dl_rq *dl_rq_of_se(struct sched_dl_entity *dl_se)
{
	return &task_rq(dl_task_of(dl_se))->dl;
}

inline bool on_dl_rq(const struct sched_dl_entity *dl_se)
{
	return !RB_EMPTY_NODE(&dl_se->rb_node);
}

inline bool dl_task(const struct task_struct *p)
{
	return dl_prio(p->prio);
}

inline bool dl_bandwidth_enabled(void)
{
	return sysctl_sched_rt_runtime >= 0;
}

using sched_push_pull::may_migrate;


inline bool is_leftmost(struct task_struct *p, struct dl_rq *dl_rq)
{
	return dl_rq->rb_leftmost == &p->dl.rb_node;
}

inline bool has_pushable_dl_tasks(struct rq *rq)
{
	return rq->dl.pushable_dl_tasks_root.rb_node != nullptr;
}

inline struct sched_dl_entity *dl_entity_of(struct rb_node *node)
{
	return container_of(node, struct sched_dl_entity, rb_node);
}

inline struct task_struct *pushable_task_of(struct rb_node *node)
{
	return container_of(node, struct task_struct, pushable_dl_tasks);
}

/* Without high-resolution mode the budget is enforced at the tick. */
inline bool hrtimer_base_hres_active(struct hrtimer *timer)
{
	return timer->base->cpu_base->hres_active;
}

inline bool hrtick_usable(struct rq *rq)
{
	return sched_feat(HRTICK) && cpu_active(cpu_of(rq)) &&
	       hrtimer_base_hres_active(&rq->hrtick_timer);
}

/* ---------------------------------------------------------- push and pull */

/* The earliest pushable task of rq that is not running and may run on cpu. */
struct task_struct *pick_earliest_pushable_dl_task(struct rq *rq, int cpu)
{
	for (struct rb_node *next = rq->dl.pushable_dl_tasks_leftmost; next; next = rb_next(next)) {
		struct task_struct *p = pushable_task_of(next);
		if (!task_running(rq, p) && tsk_cpu_allowed(p, cpu))
			return p;
	}
	return nullptr;
}

/* The class's side of the push and pull shared with the real-time class. */
struct DlOps {
	static constexpr int MAX_TRIES = DL_MAX_TRIES;

	static bool better(const struct task_struct *a, const struct task_struct *b)
	{
		return dl_time_before(a->dl.deadline, b->dl.deadline);
	}
	static bool beats_rq(const struct task_struct *p, struct rq *rq)
	{
		return !rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, rq->dl.earliest_dl.curr);
	}
	static bool src_may_beat(struct rq *src, struct rq *this_rq)
	{
		return !this_rq->dl.dl_nr_running ||
		       !dl_time_before(this_rq->dl.earliest_dl.curr, src->dl.earliest_dl.next);
	}
	static bool src_may_give(struct rq *src) { return src->dl.dl_nr_running > 1; }
	/* next preempts here; the running task may be the one to move. */
	static bool push_preempts_here(struct rq *rq, const struct task_struct *p)
	{
		return dl_task(rq->curr) && dl_time_before(p->dl.deadline, rq->curr->dl.deadline) &&
		       may_migrate(rq->curr);
	}
	static bool task_of_class(const struct task_struct *p) { return dl_task(p); }
	/* Fork and exec keep the processor they were given. */
	static bool places_on(int sd_flag) { return sd_flag == SD_BALANCE_ON_WAKE; }

	static int &overloaded(struct rq *rq) { return rq->dl.overloaded; }
	static unsigned long &nr_migratory(struct rq *rq) { return rq->dl.dl_nr_migratory; }
	static unsigned long nr_queued(struct rq *rq) { return rq->dl.dl_nr_running; }
	static struct cpumask *overload_mask(struct root_domain *rd) { return &rd->dlo_mask; }
	static atomic_t *overload_count(struct root_domain *rd) { return &rd->dlo_count; }

	static bool has_pushable(struct rq *rq) { return has_pushable_dl_tasks(rq); }
	static struct task_struct *first_pushable(struct rq *rq)
	{
		if (!has_pushable_dl_tasks(rq))
			return nullptr;
		return pushable_task_of(rq->dl.pushable_dl_tasks_leftmost);
	}
	static struct task_struct *first_pullable(struct rq *src, int cpu)
	{
		return pick_earliest_pushable_dl_task(src, cpu);
	}

	static struct cpumask *scratch_mask() { return this_cpu_ptr(&local_cpu_mask_dl); }
	/* mask: the allowed free processors, or the heap's latest-deadline one. */
	static bool find_cpus(struct task_struct *p, struct cpumask *mask, int *best)
	{
		*best = cpudl_find(&task_rq(p)->rd->cpudl, p, mask);
		return *best != -1;
	}
	static int pick_in_span(const struct cpumask *mask, int best, const struct cpumask *span)
	{
		if ((unsigned int)best < nr_cpu_ids && cpumask_test_cpu(best, span))
			return best;
		return -1;
	}

	static struct callback_head *push_head(int cpu) { return &per_cpu(dl_push_head, cpu); }
	static struct callback_head *pull_head(int cpu) { return &per_cpu(dl_pull_head, cpu); }
	static constexpr void (*push_tasks)(struct rq *) = push_dl_tasks;
	static constexpr void (*pull_task)(struct rq *) = pull_dl_task;

	/* Deadline tasks have no push chain. */
	static bool pull_by_push_chain(struct rq *rq) { return false; }
};

using PushPull = sched_push_pull::PushPull<DlOps>;

/* ---------------------------------------------------------- counting */

void inc_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	struct task_struct *p = dl_task_of(dl_se);
	struct rq *rq = rq_of_dl_rq(dl_rq);

	WARN_ON(!dl_prio(p->prio));
	dl_rq->dl_nr_running++;
	add_nr_running(rq, 1);

	if (dl_rq->earliest_dl.curr == 0 || dl_time_before(dl_se->deadline, dl_rq->earliest_dl.curr)) {
		dl_rq->earliest_dl.curr = dl_se->deadline;
		cpudl_set(&rq->rd->cpudl, rq->cpu, dl_se->deadline);
	}

	PushPull::account_task(rq, p, +1);
}

void dec_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	struct task_struct *p = dl_task_of(dl_se);
	struct rq *rq = rq_of_dl_rq(dl_rq);

	WARN_ON(!dl_prio(p->prio));
	WARN_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq, 1);

	if (!dl_rq->dl_nr_running) {
		dl_rq->earliest_dl.curr = 0;
		dl_rq->earliest_dl.next = 0;
		cpudl_clear(&rq->rd->cpudl, rq->cpu);
	} else {
		u64 earliest = dl_entity_of(dl_rq->rb_leftmost)->deadline;
		dl_rq->earliest_dl.curr = earliest;
		cpudl_set(&rq->rd->cpudl, rq->cpu, earliest);
	}

	PushPull::account_task(rq, p, -1);
}

/* ---------------------------------------------------------- trees */

/* Insert node keyed by deadline, equal keys to the right; returns whether it is the new leftmost. */
bool rb_insert_by_deadline(struct rb_root *root, struct rb_node *node, u64 deadline,
			   u64 (*key)(struct rb_node *))
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (dl_time_before(deadline, key(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
	return leftmost;
}

u64 entity_key(struct rb_node *node)
{
	return dl_entity_of(node)->deadline;
}

u64 pushable_key(struct rb_node *node)
{
	return pushable_task_of(node)->dl.deadline;
}

void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;

	BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));

	if (rb_insert_by_deadline(&dl_rq->pushable_dl_tasks_root, &p->pushable_dl_tasks,
				  p->dl.deadline, pushable_key)) {
		dl_rq->pushable_dl_tasks_leftmost = &p->pushable_dl_tasks;
		dl_rq->earliest_dl.next = p->dl.deadline;
	}
}

void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;

	if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;

	if (dl_rq->pushable_dl_tasks_leftmost == &p->pushable_dl_tasks) {
		struct rb_node *next = rb_next(&p->pushable_dl_tasks);
		dl_rq->pushable_dl_tasks_leftmost = next;
		if (next)
			dl_rq->earliest_dl.next = pushable_task_of(next)->dl.deadline;
	}

	rb_erase(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);

	BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));

	if (rb_insert_by_deadline(&dl_rq->rb_root, &dl_se->rb_node, dl_se->deadline, entity_key))
		dl_rq->rb_leftmost = &dl_se->rb_node;

	inc_dl_tasks(dl_se, dl_rq);
}

void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);

	if (RB_EMPTY_NODE(&dl_se->rb_node))
		return;

	if (dl_rq->rb_leftmost == &dl_se->rb_node)
		dl_rq->rb_leftmost = rb_next(&dl_se->rb_node);

	rb_erase(&dl_se->rb_node, &dl_rq->rb_root);
	RB_CLEAR_NODE(&dl_se->rb_node);

	dec_dl_tasks(dl_se, dl_rq);
}

void enqueue_dl_entity(struct sched_dl_entity *dl_se, const struct dl_params *pi, int flags)
{
	BUG_ON(on_dl_rq(dl_se));

	if (flags & ENQUEUE_WAKEUP)
		update_dl_entity(dl_se, pi);
	else if (flags & ENQUEUE_REPLENISH)
		replenish_dl_entity(dl_se, pi);

	__enqueue_dl_entity(dl_se);
}

void __dequeue_task_dl(struct rq *rq, struct task_struct *p)
{
	__dequeue_dl_entity(&p->dl);
	dequeue_pushable_dl_task(rq, p);
}

/*
 * A constrained task (deadline shorter than period) that wakes after its
 * deadline but before its next period must not run again in this period:
 * throttle it until the period boundary.
 */
void dl_check_constrained_dl(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct rq *rq = task_rq(p);
	u64 now = rq_clock(rq);

	/*
	 * A task that never had an instance (deadline still 0) has no
	 * period to wait for: a "next period" computed from deadline 0
	 * would hold it back for no reason until the clock reaches
	 * period - deadline.
	 */
	if (dl_se->deadline == 0)
		return;

	if (dl_time_before(dl_se->deadline, now) && dl_time_before(now, dl_next_period(dl_se))) {
		if (unlikely(dl_se->dl_boosted || !start_dl_timer(p)))
			return;
		dl_se->dl_throttled = 1;
		if (dl_se->runtime > 0)
			dl_se->runtime = 0;
	}
}

/* A fresh instance for a task that enters the class after its old deadline. */
void setup_new_dl_entity(struct sched_dl_entity *dl_se)
{
	struct rq *rq = task_rq(dl_task_of(dl_se));
	u64 now = rq_clock(rq);

	WARN_ON(dl_se->dl_boosted);
	WARN_ON(dl_time_before(now, dl_se->deadline));

	if (dl_se->dl_throttled)
		return;

	dl_se->deadline = now + dl_se->dl_deadline;
	dl_se->runtime = (s64)dl_se->dl_runtime;
}

void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
	/* Keep the running task when it could not go anywhere else. */
	if (!may_migrate(rq->curr) || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1)
		return;
	/* Let p go elsewhere when it can. */
	if (may_migrate(p) && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1)
		return;
	resched_curr(rq);
}

/* A throttled task whose processor went offline moves before it is replenished. */
struct rq *dl_task_offline_migration(struct rq *rq, struct task_struct *p)
{
	struct rq *later_rq = PushPull::find_lock_target(p, rq);

	if (!later_rq) {
		int cpu = cpumask_next_and(-1, cpu_active_mask, &p->cpus_allowed);
		if ((unsigned int)cpu >= nr_cpu_ids) {
			/* Admission guaranteed the task a processor while bandwidth is enforced. */
			BUG_ON(dl_bandwidth_enabled());
			cpu = (int)cpumask_first(cpu_active_mask);
		}
		later_rq = cpu_rq(cpu);
		double_lock_balance(rq, later_rq);
	}

	set_task_cpu(p, (unsigned int)later_rq->cpu);
	double_unlock_balance(later_rq, rq);
	return later_rq;
}

void print_once_lagged(void)
{
	static bool printed;

	if (printed)
		return;
	printed = true;
	printk_deferred("sched: DL replenish lagged too much\n");
}

} // namespace

extern "C" {

/* ---------------------------------------------------------- bandwidth */

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
	raw_spin_lock_init(&dl_b->dl_runtime_lock);
	dl_b->dl_period = period;
	dl_b->dl_runtime = runtime;
}

void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
	if (sysctl_sched_rt_runtime < 0)
		dl_b->bw = DL_BW_UNLIMITED;
	else
		dl_b->bw = to_ratio(def_dl_bandwidth.dl_period, def_dl_bandwidth.dl_runtime);
	raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
	dl_b->total_bw = 0;
}

void init_dl_rq(struct dl_rq *dl_rq)
{
	dl_rq->rb_root = RB_ROOT;
	dl_rq->rb_leftmost = nullptr;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_dl.curr = 0;
	dl_rq->earliest_dl.next = 0;
	dl_rq->dl_nr_migratory = 0;
	dl_rq->overloaded = 0;
	dl_rq->pushable_dl_tasks_root = RB_ROOT;
	dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	bool to_dl = policy == SCHED_DEADLINE;
	bool from_dl = p->policy == SCHED_DEADLINE;
	u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	u64 new_bw = to_dl ? to_ratio(period, attr->sched_runtime) : 0;
	int err = -EBUSY;

	if (from_dl && new_bw == p->dl.dl_bw)
		return 0;

	struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
	RawSpinLock guard{ dl_b->lock };
	int cpus = dl_bw_cpus((int)task_cpu(p));
	if (to_dl && !from_dl && !dl_bw_overflows(dl_b, cpus, 0, new_bw)) {
		dl_b->total_bw += new_bw;
		err = 0;
	} else if (to_dl && from_dl && !dl_bw_overflows(dl_b, cpus, p->dl.dl_bw, new_bw)) {
		dl_bw_release(dl_b, p->dl.dl_bw);
		dl_b->total_bw += new_bw;
		err = 0;
	} else if (!to_dl && from_dl) {
		dl_bw_release(dl_b, p->dl.dl_bw);
		err = 0;
	}
	return err;
}

/* ---------------------------------------------------------- server */

void update_dl_entity(struct sched_dl_entity *dl_se, const struct dl_params *pi)
{
	dl_server_wakeup(dl_se, pi, rq_clock(task_rq(dl_task_of(dl_se))));
}

void replenish_dl_entity(struct sched_dl_entity *dl_se, const struct dl_params *pi)
{
	if (dl_server_replenish(dl_se, pi, rq_clock(task_rq(dl_task_of(dl_se)))))
		print_once_lagged();
}

int start_dl_timer(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct hrtimer *timer = &dl_se->dl_timer;
	struct rq *rq = task_rq(p);

	/*
	 * The next period in run-queue clock, moved onto the timer's clock:
	 * its distance from the run-queue clock (wrap-safe, as every deadline
	 * comparison) added to the timer's now. A period so long that the sum
	 * leaves the timer's range waits for the end of the range, not for a
	 * wrapped expiry in the past, which would refill the budget at once.
	 */
	ktime_t now = hrtimer_cb_get_time(timer);
	s64 delta = (s64)(dl_next_period(dl_se) - rq_clock(rq));

	if (delta / 1000 < 0)
		return 0;
	ktime_t act = delta > KTIME_MAX - now ? KTIME_MAX : now + delta;

	if (!hrtimer_is_queued(timer)) {
		/* The timer pins the task until it has run. */
		get_task_struct(p);
		hrtimer_start(timer, act, HRTIMER_MODE_ABS);
	}
	return 1;
}

enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
	struct task_struct *p = dl_task_of(dl_se);
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);

	/* The task left the class while the timer was armed. */
	if (!dl_task(p)) {
		__dl_clear_params(p);
		goto unlock;
	}
	/* Priority inheritance replenishes boosted tasks itself. */
	if (dl_se->dl_boosted)
		goto unlock;
	if (!dl_se->dl_throttled)
		goto unlock;

	sched_clock_tick();
	update_rq_clock(rq);

	/* Throttled while going to sleep: the wake-up queues it. */
	if (!task_on_rq_queued(p)) {
		struct dl_params own = dl_params_of(dl_se);
		replenish_dl_entity(dl_se, &own);
		goto unlock;
	}

	if (unlikely(!rq->online)) {
		rq = dl_task_offline_migration(rq, p);
		update_rq_clock(rq);
	}

	enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
	if (dl_task(rq->curr))
		check_preempt_curr_dl(rq, p, 0);
	else
		resched_curr(rq);

	if (has_pushable_dl_tasks(rq) && rq->dl.overloaded)
		push_dl_task(rq);

unlock:
	task_rq_unlock(rq, p, &flags);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
	dl_task_timer_init(dl_se);
}

/* ---------------------------------------------------------- class slots */

void update_curr_dl(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct sched_dl_entity *dl_se = &curr->dl;

	if (!dl_task(curr) || !on_dl_rq(dl_se))
		return;

	s64 delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);
	if (delta_exec <= 0) {
		if (!dl_se->dl_yielded)
			return;
		/* Nothing ran, so nothing to charge to the real-time budget either. */
		delta_exec = 0;
		goto throttle;
	}

	/* Deadline work runs at the highest frequency. */
	cpufreq_update_util(rq, SCHED_CPUFREQ_DL);
	if (schedstat_on() && (u64)delta_exec > curr->se.statistics.exec_max)
		curr->se.statistics.exec_max = (u64)delta_exec;
	curr->se.sum_exec_runtime += (u64)delta_exec;
	account_group_exec_runtime(curr, (u64)delta_exec);
	curr->se.exec_start = rq_clock_task(rq);
	cpuacct_charge(curr, (u64)delta_exec);
	rq->rt_avg += (u64)delta_exec * SCHED_CAPACITY_SCALE;
	sched_avg_update(rq);

	dl_se->runtime -= delta_exec;

throttle:
	if (dl_se->runtime <= 0 || dl_se->dl_yielded) {
		dl_se->dl_throttled = 1;
		__dequeue_task_dl(rq, curr);
		/* A boosted task, or one whose next period already began, goes on at once. */
		if (unlikely(dl_se->dl_boosted || !start_dl_timer(curr)))
			enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
		if (!is_leftmost(curr, &rq->dl))
			resched_curr(rq);
	}

	/* Time deadline tasks took is not available to real-time tasks. */
	if (sysctl_sched_rt_runtime >= 0) {
		struct rt_rq *rt_rq = &rq->rt;
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		if (sched_rt_bandwidth_account(rt_rq))
			rt_rq->rt_time += (u64)delta_exec;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
}

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	struct dl_params pi = dl_params_of(&p->dl);

	if (p->pi_top_task && p->dl.dl_boosted) {
		/*
		 * The donor's parameters as they are now; when it has none to
		 * give (it is only boosted itself, or leaving the class right
		 * now), those the boost copied.
		 */
		if (!dl_donor_params(p->pi_top_task, &pi))
			pi = p->dl.pi_params;
		/*
		 * The boost overrides a throttle: a task that went to sleep
		 * with its budget overrun and was boosted meanwhile would wait
		 * for its replenishment timer, which leaves boosted tasks alone.
		 * A timer taken off the queue gives back its task reference.
		 */
		if (p->dl.dl_throttled) {
			if (hrtimer_try_to_cancel(&p->dl.dl_timer) == 1)
				put_task_struct(p);
			p->dl.dl_throttled = 0;
		}
	} else if (!dl_prio(p->normal_prio)) {
		/*
		 * A task of another class whose boost is being taken away, and
		 * whose budget ran out on its way out (update_curr_dl at the
		 * dequeue): it is not queued here again. Nor may it stay
		 * throttled: boosted again while asleep, it would wake to a
		 * throttle that no timer lifts, and never run.
		 */
		WARN_ON_ONCE(!p->dl.dl_boosted || !(flags & ENQUEUE_REPLENISH));
		p->dl.dl_throttled = 0;
		return;
	}

	if (!p->dl.dl_throttled && dl_is_constrained(&p->dl))
		dl_check_constrained_dl(p);

	/* The replenishment timer queues a throttled task. */
	if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH))
		return;

	enqueue_dl_entity(&p->dl, &pi, flags);

	if (!task_current(rq, p) && may_migrate(p))
		enqueue_pushable_dl_task(rq, p);
}

void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	update_curr_dl(rq);
	__dequeue_task_dl(rq, p);
}

void yield_task_dl(struct rq *rq)
{
	/* The rest of this instance is given up: throttled until the next period. */
	rq->curr->dl.dl_yielded = 1;
	update_rq_clock(rq);
	update_curr_dl(rq);
	rq_clock_skip_update(rq, true);
}

void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags)
{
	if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
		resched_curr(rq);
		return;
	}
	if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_dl(rq, p);
}

struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev, void *cookie)
{
	struct dl_rq *dl_rq = &rq->dl;

	if (dl_task(prev)) {
		pull_dl_task(rq);
		/* The lock was dropped: a stop task may have arrived. */
		if (rq->stop && task_on_rq_queued(rq->stop))
			return RETRY_TASK;
	}

	if (prev->sched_class == &dl_sched_class)
		update_curr_dl(rq);

	if (!dl_rq->dl_nr_running)
		return nullptr;

	put_prev_task(rq, prev);

	BUG_ON(!dl_rq->rb_leftmost);
	struct task_struct *p = dl_task_of(dl_entity_of(dl_rq->rb_leftmost));
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);

	if (hrtick_usable(rq))
		hrtick_start(rq, p->dl.runtime);

	PushPull::queue_push_tasks(rq);
	return p;
}

void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
	update_curr_dl(rq);
	if (on_dl_rq(&p->dl) && may_migrate(p))
		enqueue_pushable_dl_task(rq, p);
}

void set_curr_task_dl(struct rq *rq)
{
	struct task_struct *p = rq->curr;

	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);
}

void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_dl(rq);
	if (hrtick_usable(rq) && queued && p->dl.runtime > 0 && is_leftmost(p, &rq->dl))
		hrtick_start(rq, p->dl.runtime);
}

void task_fork_dl(struct task_struct *p)
{
	/* A child never inherits the deadline policy; nothing to set up. */
}

void task_dead_dl(struct task_struct *p)
{
	rcu_read_lock_sched();
	struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
	raw_spin_lock_irq(&dl_b->lock);
	dl_bw_release(dl_b, p->dl.dl_bw);
	raw_spin_unlock_irq(&dl_b->lock);
	rcu_read_unlock_sched();
}

void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
	BUG_ON(!dl_task(p));

	struct rq *rq = task_rq(p);
	struct root_domain *src_rd = rq->rd;

	/* Moving to another exclusive set: the old pool no longer carries p. */
	if (!cpumask_intersects(&src_rd->span, new_mask)) {
		struct dl_bw *src_dl_b = dl_bw_of(cpu_of(rq));
		raw_spin_lock(&src_dl_b->lock);
		dl_bw_release(src_dl_b, p->dl.dl_bw);
		raw_spin_unlock(&src_dl_b->lock);
	}

	set_cpus_allowed_common(p, new_mask);
}

void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	/*
	 * The parameters stay until the old deadline has passed, so that a
	 * task returning before then cannot start a fresh instance early.
	 */
	if (!start_dl_timer(p))
		__dl_clear_params(p);

	if (!task_on_rq_queued(p) || rq->dl.dl_nr_running)
		return;
	PushPull::queue_pull_task(rq);
}

void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p))
		return;

	if (dl_time_before(p->dl.deadline, rq_clock(rq))) {
		/*
		 * The entity is already on the deadline tree (entering the
		 * class queued it): a new deadline must re-sort it, or the
		 * tree, the earliest deadline and the placement heap would
		 * keep the stale key.
		 */
		bool queued = on_dl_rq(&p->dl);
		bool pushable = !RB_EMPTY_NODE(&p->pushable_dl_tasks);
		if (queued)
			__dequeue_dl_entity(&p->dl);
		if (pushable)
			dequeue_pushable_dl_task(rq, p);
		setup_new_dl_entity(&p->dl);
		if (queued)
			__enqueue_dl_entity(&p->dl);
		if (pushable)
			enqueue_pushable_dl_task(rq, p);
	}

	if (rq->curr != p) {
		if (may_migrate(p) && rq->dl.overloaded)
			PushPull::queue_push_tasks(rq);
		if (dl_task(rq->curr))
			check_preempt_curr_dl(rq, p, 0);
		else
			resched_curr(rq);
	}
}

void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p) && rq->curr != p)
		return;

	if (!rq->dl.overloaded)
		PushPull::queue_pull_task(rq);
	if (dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
		resched_curr(rq);
}

/* ---------------------------------------------------------- placement, push and pull */

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	return cpudl_find_mask(cp, p->dl.deadline, tsk_cpus_allowed(p), later_mask);
}

int find_later_rq(struct task_struct *task)
{
	return PushPull::find_target(task);
}

struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
	return PushPull::find_lock_target(task, rq);
}

int push_dl_task(struct rq *rq)
{
	return PushPull::push_one(rq);
}

void push_dl_tasks(struct rq *rq)
{
	PushPull::push_all(rq);
}

void pull_dl_task(struct rq *this_rq)
{
	PushPull::pull(this_rq);
}

int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return PushPull::select_task_rq(p, cpu, sd_flag);
}

void task_woken_dl(struct rq *rq, struct task_struct *p)
{
	PushPull::task_woken(rq, p);
}

void rq_online_dl(struct rq *rq)
{
	PushPull::rq_online(rq);

	cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
	if (rq->dl.dl_nr_running > 0)
		cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr);
}

void rq_offline_dl(struct rq *rq)
{
	PushPull::rq_offline(rq);

	cpudl_clear(&rq->rd->cpudl, rq->cpu);
	cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

void init_sched_dl_class(void)
{
	unsigned int i;

	for_each_possible_cpu(i)
		cpumask_clear(per_cpu_ptr(&local_cpu_mask_dl, i));
}

constinit const struct sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_dl,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = nullptr,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.set_curr_task = set_curr_task_dl,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = task_dead_dl,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
	.task_change_group = nullptr,
};

} // extern "C"
