/*
 * Real-time scheduling class: FIFO and round-robin tasks, and tasks boosted
 * into a real-time priority by priority inheritance.
 *
 * Each processor has one rt_rq (rq->rt) with a 100-level priority array.
 * The class's tasks enter the run queue's nr_running as one block, which a
 * throttled queue withdraws until the bandwidth period timer refills it.
 * Processors with more real-time work than they can run are marked
 * overloaded in their root domain; pushes and pulls between processors
 * keep every processor running the most urgent work it may run.
 */
#include "sched.h"
#include "rt.h"
#include "cpupri.h"
#include "topology.h"
#include "push_pull.h"
#include <varno/sched.h>
#include <varno/lockdep.h>
#include <varno/sched/policy.h>
#include <varno/sched/signal.h>
#include <uapi/varno/resource.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/irq_work.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <uapi/varno/sched.h>
#include <varno/atomic.h>

extern "C" {
// Counted in ticks: task_tick_rt takes one off a round-robin task's slice per tick and reloads the
// slice from here.
constinit int sched_rr_timeslice = RR_TIMESLICE;
// With the two defaults, real-time work may use 950000 of every 1000000 units, which leaves 5% of
// each period to other classes. A negative runtime turns the limit off, see rt_bandwidth_enabled.
constinit unsigned int sysctl_sched_rt_period = 1000000;
constinit int sysctl_sched_rt_runtime = 950000;
// One instance serves all processors. Its rt_runtime_lock is taken before a queue's own
// rt_runtime_lock, and inside rq->lock when start_rt_bandwidth runs from an enqueue. Taking these
// locks in another order can deadlock.
constinit struct rt_bandwidth def_rt_bandwidth = {};
}

namespace {

// Scratch space that belongs to one processor: the contents hold only as long as the user stays on
// that processor and nothing else there calls scratch_mask.
DEFINE_PER_CPU(struct cpumask, local_cpu_mask);
DEFINE_PER_CPU(struct callback_head, rt_push_head);
DEFINE_PER_CPU(struct callback_head, rt_pull_head);

/* A push tries at most this many targets. */
constexpr int RT_MAX_TRIES = 3;

inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}

inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq)
{
	return container_of(rt_rq, struct rq, rt);
}

// Goes through the task's current processor, so the answer holds only while the task cannot
// migrate.
inline struct rt_rq *rt_rq_of_se(struct sched_rt_entity *rt_se)
{
	return &task_rq(rt_task_of(rt_se))->rt;
}

inline bool is_rt_class(const struct task_struct *p)
{
	return p->sched_class == &rt_sched_class;
}

inline bool migratory(const struct task_struct *p)
{
	return tsk_nr_cpus_allowed(p) > 1;
}

/* Real-time or deadline priority (boosted tasks included). */
inline bool rt_task(const struct task_struct *p)
{
	return rt_prio(p->prio);
}

inline bool rt_bandwidth_enabled()
{
	return sysctl_sched_rt_runtime >= 0;
}

// Two words cover the 100 levels and the end marker. Level 70 is bit 6 of the second word, giving
// 64 + 6. The marker set by init_rt_rq keeps b[1] nonzero, since __ffs of 0 is undefined; an empty
// array therefore yields MAX_RT_PRIO.
inline int sched_find_first_bit(const unsigned long *b)
{
	if (b[0])
		return (int)__ffs(b[0]);
	return 64 + (int)__ffs(b[1]);
}

inline int on_rt_rq(const struct sched_rt_entity *rt_se)
{
	return rt_se->on_rq;
}

/* (flags & (SAVE|MOVE)) != SAVE: the entity leaves or takes its list place. */
inline bool move_entity(unsigned int flags)
{
	// SAVE alone keeps the list place; SAVE with MOVE, or neither, gives it up. Enqueue passes its
	// own flags through the same test, so the enqueue and dequeue flags must share these bit
	// values.
	return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
}

inline bool has_pushable_tasks(struct rq *rq)
{
	return !plist_head_empty(&rq->rt.pushable_tasks);
}

/* ---------------------------------------------------------------- overload */

void tell_cpu_to_push(struct rq *rq);

/* The class's side of the push and pull shared with the deadline class. */
struct RtOps {
	static constexpr int MAX_TRIES = RT_MAX_TRIES;

	// A smaller number is more urgent throughout, and the comparison is strict: equal priorities
	// do not beat each other.
	static bool better(const struct task_struct *a, const struct task_struct *b)
	{
		return a->prio < b->prio;
	}
	static bool beats_rq(const struct task_struct *p, struct rq *rq)
	{
		return p->prio < rq->rt.highest_prio.curr;
	}
	static bool src_may_beat(struct rq *src, struct rq *this_rq)
	{
		// Compares src's best waiting task, not its running one, because only a task that is not
		// running can be pulled. With nothing pushable, next is MAX_RT_PRIO and the test fails.
		return src->rt.highest_prio.next < this_rq->rt.highest_prio.curr;
	}
	static bool src_may_give(struct rq *src) { return true; }
	/* More urgent than what runs here: it will run here. */
	static bool push_preempts_here(struct rq *rq, const struct task_struct *p)
	{
		return p->prio < rq->curr->prio;
	}
	static bool task_of_class(const struct task_struct *p) { return rt_task(p); }
	static bool places_on(int sd_flag)
	{
		return sd_flag == SD_BALANCE_ON_WAKE || sd_flag == SD_BALANCE_ON_FORK;
	}

	// This and nr_migratory are returned by reference so that the shared code can update the
	// queue's own fields in place.
	static int &overloaded(struct rq *rq) { return rq->rt.overloaded; }
	static unsigned long &nr_migratory(struct rq *rq) { return rq->rt.rt_nr_migratory; }
	static unsigned long nr_queued(struct rq *rq) { return rq->rt.rt_nr_total; }
	static struct cpumask *overload_mask(struct root_domain *rd) { return &rd->rto_mask; }
	static atomic_t *overload_count(struct root_domain *rd) { return &rd->rto_count; }

	static bool has_pushable(struct rq *rq) { return has_pushable_tasks(rq); }
	static struct task_struct *first_pushable(struct rq *rq)
	{
		if (!has_pushable_tasks(rq))
			return nullptr;
		return plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
	}
	/* The most urgent pushable task of src that is not running and may run on cpu. */
	static struct task_struct *first_pullable(struct rq *src, int cpu)
	{
		struct plist_node *node;
		// The list is sorted by priority, so the first task that passes the test is also the most
		// urgent one.
		plist_for_each(node, &src->rt.pushable_tasks) {
			struct task_struct *t = container_of(node, struct task_struct, pushable_tasks);
			if (!task_running(src, t) && tsk_cpu_allowed(t, cpu))
				return t;
		}
		return nullptr;
	}

	static struct cpumask *scratch_mask() { return this_cpu_ptr(&local_cpu_mask); }
	/* mask: the allowed processors of the lowest occupied priority level. */
	static bool find_cpus(struct task_struct *p, struct cpumask *mask, int *best)
	{
		return cpupri_find(&task_rq(p)->rd->cpupri, p, mask);
	}
	static int pick_in_span(const struct cpumask *mask, int best, const struct cpumask *span)
	{
		// Starting at -1 lets processor 0 be found. When mask and span do not overlap, the result
		// is not a valid processor number (nr_cpu_ids or above). The best candidate plays no part
		// here.
		return (int)cpumask_next_and(-1, mask, span);
	}

	static struct callback_head *push_head(int cpu) { return &per_cpu(rt_push_head, cpu); }
	static struct callback_head *pull_head(int cpu) { return &per_cpu(rt_pull_head, cpu); }
	static constexpr void (*push_tasks)(struct rq *) = push_rt_tasks;
	static constexpr void (*pull_task)(struct rq *) = pull_rt_task;

	static bool pull_by_push_chain(struct rq *rq)
	{
		// With the feature on, a processor that wants work does not pull it itself: it asks the
		// overloaded processors, one after another, to push. Returning true tells the caller that
		// the request has been handed over.
		if (!sched_feat(RT_PUSH_IPI))
			return false;
		tell_cpu_to_push(rq);
		return true;
	}
};

using PushPull = sched_push_pull::PushPull<RtOps>;

/* ---------------------------------------------------------- pushable list */

void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	// The task may already be listed, possibly under an older priority. It is taken out first and
	// its node rebuilt, so that the sort key is the current prio.
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	// highest_prio.next caches the priority of the first pushable task, which lets src_may_beat
	// compare queues without walking the list.
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
}

void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	// Callers do not check whether p is listed: dequeue_task_rt and pick_next_task_rt also get
	// here with tasks bound to one processor, which are never added.
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (has_pushable_tasks(rq))
		rq->rt.highest_prio.next =
			plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks)->prio;
	else
		rq->rt.highest_prio.next = MAX_RT_PRIO;
}

/* --------------------------------------------------------------- bandwidth */

void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
	if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
		return;

	RawSpinLock guard{ rt_b->rt_runtime_lock };
	// The flag and the decision to stop the timer share this lock. Either the timer is still
	// active and will see the new work, or it has stopped and is armed again here; no start is
	// lost between the two.
	if (!rt_b->rt_period_active) {
		rt_b->rt_period_active = 1;
		/* An expiry in the past moves to now; one in the future stays. */
		ktime_t now = hrtimer_cb_get_time(&rt_b->rt_period_timer);
		if (hrtimer_get_expires(&rt_b->rt_period_timer) < now)
			hrtimer_set_expires(&rt_b->rt_period_timer, now);
		hrtimer_start_expires(&rt_b->rt_period_timer, HRTIMER_MODE_ABS_PINNED);
	}
}

/*
 * Borrow spare runtime from the other processors of the root domain, 1/n of
 * each one's spare per pass, never above one whole period.
 */
void do_balance_runtime(struct rt_rq *rt_rq)
{
	// Runs without the caller's rt_runtime_lock. Holding the global lock throughout means that
	// only one processor borrows at a time, so two of them cannot wait for each other's queue
	// lock.
	struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
	int weight = (int)cpumask_weight(&rd->span);
	int this_cpu = rq_of_rt_rq(rt_rq)->cpu;

	raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
	u64 rt_period = (u64)def_rt_bandwidth.rt_period;
	int i;
	for_each_cpu(i, &rd->span) {
		if (i == this_cpu)
			continue;
		struct rt_rq *iter = &cpu_rq(i)->rt;
		raw_spin_lock(&iter->rt_runtime_lock);
		// An infinite runtime marks a queue that __disable_runtime has taken out of the sharing;
		// it neither lends nor is charged.
		if (iter->rt_runtime == RUNTIME_INF)
			goto next;
		{
			// Signed, so that a queue that has used more than its allowance shows a negative spare
			// instead of a huge one.
			s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
			if (diff > 0) {
				// With 4 processors in the span and 400 ms spare on this one, 100 ms is taken. If
				// the borrower has 950 ms of a 1000 ms period, the cap below cuts that to 50 ms
				// and the loop ends.
				u64 d = (u64)diff / (u64)weight;
				if (rt_rq->rt_runtime + d > rt_period)
					d = rt_period - rt_rq->rt_runtime;
				// The same amount leaves one queue and enters the other, so the total stays
				// constant. __disable_runtime depends on this when it settles the accounts.
				iter->rt_runtime -= d;
				rt_rq->rt_runtime += d;
				if (rt_rq->rt_runtime == rt_period) {
					// The break jumps past the unlock at the next label, so the lock must be
					// released here.
					raw_spin_unlock(&iter->rt_runtime_lock);
					break;
				}
			}
		}
next:
		raw_spin_unlock(&iter->rt_runtime_lock);
	}
	raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

/* Called and returns with rt_rq->rt_runtime_lock held. */
void balance_runtime(struct rt_rq *rt_rq)
{
	lockdep_assert_held(&rt_rq->rt_runtime_lock);
	if (!sched_feat(RT_RUNTIME_SHARE))
		return;
	if (rt_rq->rt_time > rt_rq->rt_runtime) {
		// The global lock comes before any queue lock, so the queue's own must be dropped first.
		// rt_runtime, rt_time and the throttled state may change meanwhile: callers have to read
		// the runtime again afterwards.
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		do_balance_runtime(rt_rq);
		raw_spin_lock(&rt_rq->rt_runtime_lock);
	}
}

void dequeue_top_rt_rq(struct rt_rq *rt_rq);
void enqueue_top_rt_rq(struct rt_rq *rt_rq);

/* Give back what this processor lent and return what it borrowed. */
void __disable_runtime(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	struct rt_rq *rt_rq = &rq->rt;

	if (!scheduler_running)
		return;

	raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	// A queue that holds exactly the configured runtime has no open loans and skips the
	// settlement.
	if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != def_rt_bandwidth.rt_runtime) {
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		// Positive when this queue lent runtime, negative when it borrowed. With 950 configured, a
		// queue at 900 wants 50 back from the others, while one at 1000 gives want = -50 and must
		// hand 50 out.
		s64 want = (s64)(def_rt_bandwidth.rt_runtime - rt_rq->rt_runtime);
		int i;
		for_each_cpu(i, &rd->span) {
			struct rt_rq *iter = &cpu_rq(i)->rt;
			if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
				continue;
			raw_spin_lock(&iter->rt_runtime_lock);
			if (want > 0) {
				// Takes no more than the other queue has, so its runtime cannot go below 0; the
				// rest is collected from the next processors.
				s64 diff = (s64)iter->rt_runtime < want ? (s64)iter->rt_runtime : want;
				iter->rt_runtime -= (u64)diff;
				want -= diff;
			} else {
				// Subtracting a negative value adds it: the first queue that takes part receives
				// the whole surplus.
				iter->rt_runtime -= (u64)want;
				want = 0;
			}
			raw_spin_unlock(&iter->rt_runtime_lock);
			if (!want)
				break;
		}
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		/* Runtime can only move between processors, never leak. */
		BUG_ON(want);
	}
	// From now on update_curr_rt charges nothing here and other processors neither borrow from nor
	// repay this queue. Clearing rt_throttled as well is what lets enqueue_top_rt_rq below put the
	// tasks back.
	rt_rq->rt_runtime = RUNTIME_INF;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);

	/* No longer throttled: its tasks may be picked again. */
	if (rt_rq->rt_nr_running) {
		enqueue_top_rt_rq(rt_rq);
		resched_curr(rq);
	}
}

void __enable_runtime(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;

	if (!scheduler_running)
		return;

	RawSpinLock guard{ def_rt_bandwidth.rt_runtime_lock };
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	// The queue rejoins with the configured share and no usage carried over, which matches the
	// settled accounts that __disable_runtime left behind.
	rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
}

// Refills every online queue for the elapsed periods and brings back those that are under their
// limit again. Returns nonzero when the timer may stop. It takes each rq->lock, so the caller must
// not hold rt_b's lock.
int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, int overrun)
{
	int idle = 1, throttled = 0;
	int cpu;

	for_each_online_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		struct rt_rq *rt_rq = &rq->rt;
		int enqueue = 0;

		raw_spin_lock(&rq->lock);
		if (rt_rq->rt_time) {
			raw_spin_lock(&rt_rq->rt_runtime_lock);
			// A throttled queue first tries to borrow, since a larger allowance both refills more
			// and makes the test for coming back easier to pass.
			if (rt_rq->rt_throttled)
				balance_runtime(rt_rq);
			u64 runtime = rt_rq->rt_runtime;
			// Missed periods count too: overrun 3 with a runtime of 950 refills 2850. Dividing the
			// product back detects an overflow, which then counts as a complete refill.
			u64 refill = (u64)overrun * runtime;
			/* An unlimited allowance refills everything. */
			if (runtime && refill / runtime != (u64)overrun)
				refill = ~0ULL;
			// Stops at 0 so that unused time is not saved up. With 1200 used and a refill of 950,
			// 250 stays charged; that is below 950, so a throttled queue comes back.
			rt_rq->rt_time -= rt_rq->rt_time < refill ? rt_rq->rt_time : refill;
			/*
			 * A configured runtime of 0 charges and throttles nothing:
			 * a queue throttled before it was set comes back too.
			 */
			bool no_runtime = !READ_ONCE(rt_b->rt_runtime);
			if (no_runtime)
				rt_rq->rt_time = 0;
			if (rt_rq->rt_throttled && (rt_rq->rt_time < runtime || no_runtime)) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
				/*
				 * The idle processor may have a clock-update skip
				 * pending; the unthrottled tasks must see a fresh clock.
				 */
				if (rt_rq->rt_nr_running && rq->curr == rq->idle)
					rq->clock_skip_update &= ~RQCF_REQ_SKIP;
			}
			// Remaining debt or queued tasks need another period, so the timer has to go on.
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			raw_spin_unlock(&rt_rq->rt_runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
			if (!rt_rq->rt_throttled)
				enqueue = 1;
		}
		if (rt_rq->rt_throttled)
			throttled = 1;

		// enqueue_top_rt_rq does nothing for a block that is already counted, so the case without
		// any charged time cannot add it twice.
		if (enqueue && rt_rq->rt_nr_running) {
			enqueue_top_rt_rq(rt_rq);
			resched_curr(rq);
		}
		raw_spin_unlock(&rq->lock);
	}

	// With the limit off there is nothing more to refill, but a queue that is still throttled
	// keeps the timer alive, because only the timer would bring it back.
	if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
		return 1;
	return idle;
}

/* ------------------------------------------------------- queue bookkeeping */

void dequeue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	// Must run before rt_nr_running changes, because the number subtracted has to equal the number
	// added. Removing one of 3 tasks goes: subtract 3, count down to 2, add 2.
	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	sub_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 0;
}

void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	// Adds the block only once, never for a throttled queue, and not when there is nothing to add.
	if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
		return;
	add_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 1;
}

void inc_rt_prio(struct rt_rq *rt_rq, int prio)
{
	if (prio < rt_rq->highest_prio.curr) {
		struct rq *rq = rq_of_rt_rq(rt_rq);
		rt_rq->highest_prio.curr = prio;
		// An offline processor stays CPUPRI_INVALID in cpupri; rq_online_rt publishes the priority
		// reached in the meantime.
		if (rq->online)
			cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
	}
}

void dec_rt_prio(struct rt_rq *rt_rq, int prio)
{
	int prev_prio = rt_rq->highest_prio.curr;

	// Expects rt_nr_running to be already reduced and the bitmap already updated, as
	// __dequeue_rt_entity does. Only losing a task of the most urgent level can change the
	// maximum, so the bitmap is searched just then.
	if (rt_rq->rt_nr_running) {
		WARN_ON(prio < prev_prio);
		if (prio == prev_prio)
			rt_rq->highest_prio.curr = sched_find_first_bit(rt_rq->active.bitmap);
	} else {
		rt_rq->highest_prio.curr = MAX_RT_PRIO;
	}

	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rq->online && rt_rq->highest_prio.curr != prev_prio)
		cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
}

void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);
	int prio = p->prio;

	WARN_ON(!rt_prio(prio));
	rt_rq->rt_nr_running++;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running++;
	inc_rt_prio(rt_rq, prio);
	rt_rq->rt_nr_total++;
	PushPull::account_task(rq_of_rt_rq(rt_rq), p, +1);
	// Each enqueue makes sure that the refill timer runs; it stops itself once all queues are
	// idle.
	start_rt_bandwidth(&def_rt_bandwidth);
}

void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);
	int prio = p->prio;

	WARN_ON(!rt_prio(prio));
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running--;
	dec_rt_prio(rt_rq, prio);
	rt_rq->rt_nr_total--;
	PushPull::account_task(rq_of_rt_rq(rt_rq), p, -1);
}

void __enqueue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
	struct rt_prio_array *array = &rt_rq->active;
	int prio = rt_task_of(rt_se)->prio;

	// After a save without a move the entity is still linked in its queue. Adding it again would
	// corrupt the list, so only the counts are restored.
	if (move_entity(flags)) {
		WARN_ON_ONCE(rt_se->on_list);
		if (flags & ENQUEUE_HEAD)
			list_add(&rt_se->run_list, &array->queue[prio]);
		else
			list_add_tail(&rt_se->run_list, &array->queue[prio]);
		// A set bit promises a nonempty queue; _pick_next_task_rt stops the kernel when the two
		// disagree.
		__set_bit(prio, array->bitmap);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	inc_rt_tasks(rt_se, rt_rq);
}

void __dequeue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
	struct rt_prio_array *array = &rt_rq->active;
	// Selects the queue whose bit may be cleared, so prio must still be the value the task was
	// queued with. A priority change belongs between dequeue and enqueue.
	int prio = rt_task_of(rt_se)->prio;

	if (move_entity(flags)) {
		WARN_ON_ONCE(!rt_se->on_list);
		list_del_init(&rt_se->run_list);
		if (list_empty(&array->queue[prio]))
			__clear_bit(prio, array->bitmap);
		rt_se->on_list = 0;
	}
	rt_se->on_rq = 0;
	dec_rt_tasks(rt_se, rt_rq);
}

/* Withdraw the class's block from nr_running and uncount the entity. */
void dequeue_rt_stack(struct sched_rt_entity *rt_se, unsigned int flags)
{
	rt_se->back = nullptr;
	dequeue_top_rt_rq(rt_rq_of_se(rt_se));
	// Enqueue comes through here too, usually with an entity that is not queued yet; then only the
	// block is withdrawn.
	if (on_rt_rq(rt_se))
		__dequeue_rt_entity(rt_se, flags);
}

void enqueue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rq *rq = task_rq(rt_task_of(rt_se));

	// The block leaves nr_running, the entity is counted, and the block returns with its new size.
	// On a throttled queue the last step does nothing and the task waits for the refill.
	dequeue_rt_stack(rt_se, flags);
	__enqueue_rt_entity(rt_se, flags);
	enqueue_top_rt_rq(&rq->rt);
}

void dequeue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rq *rq = task_rq(rt_task_of(rt_se));

	dequeue_rt_stack(rt_se, flags);
	enqueue_top_rt_rq(&rq->rt);
}

void requeue_rt_entity(struct rt_rq *rt_rq, struct sched_rt_entity *rt_se, int head)
{
	if (!on_rt_rq(rt_se))
		return;
	// The task stays at its level, so the bitmap and the counts need no change.
	struct list_head *queue = &rt_rq->active.queue[rt_task_of(rt_se)->prio];
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	requeue_rt_entity(&rq->rt, &p->rt, head);
}

/* ------------------------------------------------------------- preemption */

void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	/* Current cannot go elsewhere: nothing to gain. */
	if (!migratory(rq->curr) || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
		return;
	/* p can run elsewhere: let the push find it a processor. */
	if (migratory(p) && cpupri_find(&rq->rd->cpupri, p, nullptr))
		return;
	/* p can only run here: put it first, current will be pushed away. */
	requeue_task_rt(rq, p, 1);
	resched_curr(rq);
}

struct task_struct *_pick_next_task_rt(struct rq *rq)
{
	struct rt_prio_array *array = &rq->rt.active;
	int idx = sched_find_first_bit(array->bitmap);
	// The end marker makes an empty array return MAX_RT_PRIO, which means that a caller got here
	// without any queued task.
	BUG_ON(idx >= MAX_RT_PRIO);
	struct list_head *queue = &array->queue[idx];
	BUG_ON(list_empty(queue));
	struct sched_rt_entity *rt_se = list_first_entry(queue, struct sched_rt_entity, run_list);
	struct task_struct *p = rt_task_of(rt_se);
	// Starts the interval that update_curr_rt will charge. The task keeps its place in the queue
	// while it runs.
	p->se.exec_start = rq->clock_task;
	return p;
}

/* Pushes the chain of overloaded processors forward; called with rd->rto_lock. */
int rto_next_cpu_locked(struct root_domain *rd)
{
	lockdep_assert_held(&rd->rto_lock);
	for (;;) {
		// rto_cpu is the position in the current lap, and -1 means that no chain is under way.
		// With processors 2 and 5 overloaded, successive calls return 2, then 5, then -1, or 2
		// again if a new request has come in.
		int cpu = (int)cpumask_next(rd->rto_cpu, &rd->rto_mask);
		rd->rto_cpu = cpu;
		if ((unsigned int)cpu < nr_cpu_ids)
			return cpu;
		rd->rto_cpu = -1;
		/* Another lap only when a request arrived since this one began. */
		int next = AtomicRef(rd->rto_loop_next.counter).load(MemoryOrder::Acquire);
		if (rd->rto_loop == next)
			break;
		// Remembers which request this lap answers; requests that arrive later differ from it and
		// cause one more lap.
		rd->rto_loop = next;
	}
	return -1;
}

void tell_cpu_to_push(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	int cpu = -1;

	// Counted before trying to start a chain: if another processor is already starting one, or one
	// is running, the new count is what makes that chain go round again.
	atomic_inc(&rd->rto_loop_next);

	int expected = 0;
	// Lets one processor at a time start a chain. The others leave at once and rely on their
	// increment above.
	if (!AtomicRef(rd->rto_loop_start.counter).compare_exchange(expected, 1,
								    MemoryOrder::Acquire, MemoryOrder::Relaxed))
		return;

	raw_spin_lock(&rd->rto_lock);
	// A position of 0 or more belongs to a running chain, and a second one must not be started
	// beside it.
	if (rd->rto_cpu < 0)
		cpu = rto_next_cpu_locked(rd);
	raw_spin_unlock(&rd->rto_lock);

	AtomicRef(rd->rto_loop_start.counter).store(0, MemoryOrder::Release);

	if (cpu >= 0) {
		/* The chain holds the root domain until its last step. */
		sched_get_rd(rd);
		irq_work_queue_on(&rd->rto_push_work, cpu);
	}
}

} // namespace

extern "C" {

/* ------------------------------------------------------------------ set-up */

void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;

	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		__clear_bit(i, array->bitmap);
	}
	/* The end marker: a search of an empty array stops here. */
	__set_bit(MAX_RT_PRIO, array->bitmap);

	rt_rq->rt_nr_running = 0;
	rt_rq->rr_nr_running = 0;
	rt_rq->highest_prio.curr = MAX_RT_PRIO;
	rt_rq->highest_prio.next = MAX_RT_PRIO;
	rt_rq->rt_nr_migratory = 0;
	rt_rq->rt_nr_total = 0;
	rt_rq->overloaded = 0;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_queued = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
	// Only prepares the timer; start_rt_bandwidth arms it when there is something to refill.
	rt_b->rt_period = (ktime_t)period;
	rt_b->rt_runtime = runtime;
	raw_spin_lock_init(&rt_b->rt_runtime_lock);
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	/* Throttling must end on time even when softirq threads starve. */
	rt_b->rt_period_timer.irqsafe = 1;
	rt_b->rt_period_timer.function = sched_rt_period_timer;
}

void init_sched_rt_class(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

int alloc_rt_sched_group(struct task_group *tg, struct task_group *parent)
{
	// Groups have no real-time queues of their own, so there is nothing to allocate, and the
	// matching free is empty.
	return 1;
}

void free_rt_sched_group(struct task_group *tg)
{
}

/* -------------------------------------------------------------- throttling */

enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
	struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
	int idle = 0;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	for (;;) {
		// Moves the expiry past the present and returns the number of periods gone by. The loop
		// asks again after the work, so periods that ended meanwhile are handled too; 0 means that
		// the expiry is in the future.
		u64 overrun = hrtimer_forward_now(timer, rt_b->rt_period);
		if (!overrun)
			break;
		// The refill takes rq->lock, which an enqueue already holds when it asks for this lock,
		// and borrowing takes this same lock again. Keeping it here would deadlock.
		raw_spin_unlock(&rt_b->rt_runtime_lock);
		idle = do_sched_rt_period_timer(rt_b, (int)overrun);
		raw_spin_lock(&rt_b->rt_runtime_lock);
	}
	if (idle)
		rt_b->rt_period_active = 0;
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// Called with the queue's rt_runtime_lock held. Returns 1 when the queue is throttled, including
// when it already was.
int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_throttled)
		return 1;

	u64 runtime = rt_rq->rt_runtime;
	// An allowance of a full period or more, infinity included, cannot run out and needs no
	// borrowing.
	if (runtime >= (u64)def_rt_bandwidth.rt_period)
		return 0;

	balance_runtime(rt_rq);
	// balance_runtime may have dropped the lock and raised the allowance, so the earlier value is
	// out of date.
	runtime = rt_rq->rt_runtime;
	if (runtime == RUNTIME_INF)
		return 0;

	if (rt_rq->rt_time > runtime) {
		if (def_rt_bandwidth.rt_runtime) {
			/* Processors throttle at once under their own locks: one of them prints. */
			static constinit int once;
			rt_rq->rt_throttled = 1;
			if (!AtomicRef(once).exchange(1))
				printk_deferred("sched: RT throttling activated\n");
		} else {
			/* A configured runtime of 0 charges nothing. */
			rt_rq->rt_time = 0;
		}
		if (rt_rq->rt_throttled) {
			// Takes the tasks out of nr_running but leaves them in their lists: rt_queued becomes
			// 0 and pick_next_task_rt finds nothing until the refill.
			dequeue_top_rt_rq(rt_rq);
			return 1;
		}
	}
	return 0;
}

int sched_rt_throttled(int cpu)
{
	return READ_ONCE(cpu_rq(cpu)->rt.rt_throttled);
}

bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
	return hrtimer_active(&def_rt_bandwidth.rt_period_timer) ||
	       rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

void update_curr_rt(struct rq *rq)
{
	struct task_struct *curr = rq->curr;

	// A waiting real-time task can be dequeued while another class runs; that time is not ours to
	// charge.
	if (!is_rt_class(curr))
		return;

	s64 delta_exec = (s64)(rq->clock_task - curr->se.exec_start);
	if (delta_exec <= 0)
		return;
	u64 delta = (u64)delta_exec;

	/* Real-time work runs at the highest frequency. */
	cpufreq_update_util(rq, SCHED_CPUFREQ_RT);
	if (schedstat_on() && delta > curr->se.statistics.exec_max)
		curr->se.statistics.exec_max = delta;

	curr->se.sum_exec_runtime += delta;
	account_group_exec_runtime(curr, delta);
	// Moving the start forward lets the tick, dequeue and put paths all call this freely: each
	// stretch of time is charged once.
	curr->se.exec_start = rq->clock_task;
	cpuacct_charge(curr, delta);

	rq->rt_avg += delta * 1024;
	sched_avg_update(rq);

	if (!rt_bandwidth_enabled())
		return;
	struct rt_rq *rt_rq = &rq->rt;
	if (rt_rq->rt_runtime != RUNTIME_INF) {
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		rt_rq->rt_time += delta;
		int exceeded = sched_rt_runtime_exceeded(rt_rq);
		if (exceeded)
			resched_curr(rq);
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		/*
		 * Only the period timer brings a throttled queue back. Its
		 * tasks may all have been queued while throttling was off
		 * (then no enqueue armed it), so make sure it runs.
		 */
		if (exceeded)
			start_rt_bandwidth(&def_rt_bandwidth);
	}
}

/* ------------------------------------------------------------- class slots */

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;

	// The watchdog counts ticks since the last wakeup, so a task that sleeps now and then does not
	// add them up towards its limit.
	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	enqueue_rt_entity(rt_se, (unsigned int)flags);
	// The running task is kept off the pushable list; put_prev_task_rt adds it once it stops
	// running.
	if (!task_current(rq, p) && migratory(p))
		enqueue_pushable_task(rq, p);
}

void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	// Charges the time up to now while the task is still queued, before its removal changes the
	// counts.
	update_curr_rt(rq);
	dequeue_rt_entity(&p->rt, (unsigned int)flags);
	dequeue_pushable_task(rq, p);
}

void yield_task_rt(struct rq *rq)
{
	// Goes to the tail of its own level only, so less urgent tasks do not gain from a yield.
	requeue_task_rt(rq, rq->curr, 0);
}

void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	// If current is to be rescheduled anyway, rearranging the level brings nothing.
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
}

struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev, void *cookie)
{
	struct rt_rq *rt_rq = &rq->rt;

	if (prev->prio < rt_rq->highest_prio.curr) {
		/* This processor is about to run less urgent work: pull first. */
		pull_rt_task(rq);
		/* The lock was released: a higher class may have gained work. */
		if ((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running)
			return RETRY_TASK;
	}

	if (is_rt_class(prev))
		update_curr_rt(rq);

	// Tests rt_queued, not the task count, because a throttled queue still has tasks. The charge
	// just above may have throttled it, so this check has to come after it.
	if (!rt_rq->rt_queued)
		return nullptr;

	// Puts prev back first, which may make it pushable. If prev is then picked again, the dequeue
	// below takes it off that list.
	prev->sched_class->put_prev_task(rq, prev);

	struct task_struct *p = _pick_next_task_rt(rq);
	dequeue_pushable_task(rq, p);
	PushPull::queue_push_tasks(rq);
	return p;
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	// A task that went to sleep is no longer queued and must not be offered to other processors.
	if (on_rt_rq(&p->rt) && migratory(p))
		enqueue_pushable_task(rq, p);
}

void set_curr_task_rt(struct rq *rq)
{
	struct task_struct *p = rq->curr;
	// For a task that becomes current without being picked: the same fresh start time and removal
	// from the pushable list that a pick gives.
	p->se.exec_start = rq->clock_task;
	dequeue_pushable_task(rq, p);
}

/*
 * The real-time CPU-time watchdog: count the ticks a task runs since it last
 * woke; past its limit, make the CPU-timer check look at it at once.
 */
static void rt_watchdog_tick(struct task_struct *p)
{
	unsigned long soft = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_cur);
	unsigned long hard = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_max);

	if (soft == RLIM_INFINITY)
		return;
	// Counts a given jiffy once, even if the tick handler runs twice in it.
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	// An expiry equal to the time already consumed counts as reached, which is what triggers the
	// check.
	if (p->rt.timeout > rlim_rt_ticks(min(soft, hard)))
		p->cputime_expires.sum_exec_runtime = p->se.sum_exec_runtime;
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	rt_watchdog_tick(p);

	if (p->policy != SCHED_RR)
		return;
	// Acts only on reaching 0. With a slice of 3, the first two ticks return here and the third
	// renews it.
	if (--rt_se->time_slice)
		return;
	rt_se->time_slice = (unsigned int)sched_rr_timeslice;

	/* Alone at its level: just a new slice. */
	if (rt_se->run_list.prev != rt_se->run_list.next) {
		// An entity alone in its queue has both links on the list head, so unequal links mean
		// company. Current is still in the list, and moving it to the tail gives its neighbours a
		// turn.
		requeue_task_rt(rq, p, 0);
		resched_curr(rq);
	}
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;

	if (rq->curr == p) {
		/* Less urgent now: someone elsewhere may deserve this processor. */
		if (oldprio < p->prio)
			PushPull::queue_pull_task(rq);
		// Another queued task is now more urgent than the one running.
		if (p->prio > rq->rt.highest_prio.curr)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	// Looks for work elsewhere only when the last real-time task has left this queue; otherwise
	// the remaining ones come first.
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	PushPull::queue_pull_task(rq);
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->curr == p)
		return;
	if (migratory(p) && rq->rt.overloaded)
		PushPull::queue_push_tasks(rq);
	if (p->prio < rq->curr->prio)
		resched_curr(rq);
}

unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
	// Only round-robin tasks have a slice; 0 stands for no time limit.
	if (task->policy == SCHED_RR)
		return (unsigned int)sched_rr_timeslice;
	return 0;
}

void rq_online_rt(struct rq *rq)
{
	PushPull::rq_online(rq);
	__enable_runtime(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(struct rq *rq)
{
	PushPull::rq_offline(rq);
	__disable_runtime(rq);
	// Keeps cpupri_find from choosing this processor. inc_rt_prio and dec_rt_prio leave the entry
	// alone while the queue is offline.
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

/* ----------------------------------------------------------- push and pull */

int find_lowest_rq(struct task_struct *task)
{
	return PushPull::find_target(task);
}

int push_rt_task(struct rq *rq)
{
	return PushPull::push_one(rq);
}

void push_rt_tasks(struct rq *rq)
{
	PushPull::push_all(rq);
}

void pull_rt_task(struct rq *this_rq)
{
	PushPull::pull(this_rq);
}

int rto_next_cpu(struct root_domain *rd)
{
	// The caller must already hold rd->rto_lock; it is not taken here.
	return rto_next_cpu_locked(rd);
}

void rto_push_irq_work_func(struct irq_work *work)
{
	struct root_domain *rd = container_of(work, struct root_domain, rto_push_work);
	// The work was queued on the processor that should push, so this is the overloaded queue
	// itself and no foreign lock is needed to start.
	struct rq *rq = this_rq();

	if (has_pushable_tasks(rq)) {
		raw_spin_lock(&rq->lock);
		push_rt_tasks(rq);
		raw_spin_unlock(&rq->lock);
	}

	raw_spin_lock(&rd->rto_lock);
	// Picks the successor only after pushing, so a request made in the meantime is still noticed
	// at the end of the lap.
	int cpu = rto_next_cpu_locked(rd);
	raw_spin_unlock(&rd->rto_lock);

	if (cpu < 0) {
		// The chain ends here, so the reference taken in tell_cpu_to_push is dropped. While it
		// goes on, the reference travels with the work item.
		sched_put_rd(rd);
		return;
	}
	irq_work_queue_on(&rd->rto_push_work, cpu);
}

int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return PushPull::select_task_rq(p, cpu, sd_flag);
}

void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	PushPull::task_woken(rq, p);
}

// The core reaches this code through these slots. Next is the fair class, which gets its turn when
// pick_next_task_rt returns null, for example while the queue is throttled.
const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.select_task_rq = select_task_rq_rt,
	.migrate_task_rq = nullptr,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.set_curr_task = set_curr_task_rt,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
	.task_change_group = nullptr,
};

} // extern "C"
