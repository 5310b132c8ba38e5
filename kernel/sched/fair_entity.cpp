/*
 * Fair class: the arithmetic of one entity on one queue.
 *
 * Weights and the fixed-point weight division, the timeline (a red-black
 * tree of waiting entities keyed by virtual runtime, with its leftmost node
 * cached), the monotone min_vruntime floor, the period and slices, the
 * wake-up preemption measure and the choice of the next entity with its
 * buddies, and the latency tunables. None of it needs the run queue: it
 * works on the cfs_rq and entity records only, under the caller's lock.
 */
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/rbtree.h>
#include <varno/sched/fair_types.h>
#include "cfs.h"
#include "fair_internal.h"

/*
 * Nice levels are multiplicative: one step changes the weight by ~1.25,
 * i.e. ~10% of CPU time between two competing tasks. Nice 0 is 1024.
 */
extern "C" const int sched_prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548,  7620,  6100,  4904,  3906,
	/*  -5 */ 3121,  2501,  1991,  1586,  1277,
	/*   0 */ 1024,  820,   655,   526,   423,
	/*   5 */ 335,   272,   215,   172,   137,
	/*  10 */ 110,   87,    70,    56,    45,
	/*  15 */ 36,    29,    23,    18,    15,
};

/* 2^32 / weight, so that dividing by a weight is a multiply and a shift. */
extern "C" const u32 sched_prio_to_wmult[40] = {
	/* -20 */ 48388,     59856,     76040,     92818,     118348,
	/* -15 */ 147320,    184698,    229616,    287308,    360437,
	/* -10 */ 449829,    563644,    704093,    875809,    1099582,
	/*  -5 */ 1376151,   1717300,   2157191,   2708050,   3363326,
	/*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,
	/*   5 */ 12820798,  15790321,  19976592,  24970740,  31350126,
	/*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

/* ---- tunables ---------------------------------------------------------- */

/*
 * Target period in which every runnable entity runs once, the minimum
 * slice and the virtual lead a wakee needs to preempt. The normalised twins
 * hold the one-CPU values; update_sysctl() scales them with the CPU count,
 * since on a bigger machine each CPU's queue matters less to latency.
 */
extern "C" {
unsigned int sysctl_sched_latency = 6000000U;
unsigned int normalized_sysctl_sched_latency = 6000000U;
unsigned int sysctl_sched_min_granularity = 750000U;
unsigned int normalized_sysctl_sched_min_granularity = 750000U;
unsigned int sysctl_sched_wakeup_granularity = 1000000U;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000U;
enum sched_tunable_scaling sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
/* latency / min_granularity: more entities than this stretch the period. */
unsigned int sched_nr_latency = 8;
unsigned int sysctl_sched_child_runs_first = 0;
unsigned int sysctl_sched_migration_cost = 500000U;
unsigned int sysctl_sched_shares_window = 10000000U;
unsigned int sysctl_sched_cfs_bandwidth_slice = 5000U;
}

extern "C" unsigned int get_update_sysctl_factor(void)
{
	unsigned int cpus = num_online_cpus();
	if (cpus > 8)
		cpus = 8;
	/* Before the boot CPU is marked online the count is 0: treat it as one. */
	if (!cpus)
		cpus = 1;

	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	case SCHED_TUNABLESCALING_LOG:
	default:
		return 1 + (unsigned int)(fls(cpus) - 1);
	}
}

/* The files' upper bound, 1 s. */
constexpr unsigned int SCHED_TUNABLE_MAX_NS = 1000000000U;

/*
 * A value written while fewer CPUs were online (or in another scaling
 * mode) grows with the factor; it saturates at the files' bound rather
 * than passing INT_MAX (the file would read negative) or wrapping 32 bits
 * (a minimum granularity of 0 divides the next write's arithmetic by zero).
 */
static unsigned int scaled_tunable(unsigned int factor, unsigned int normalized)
{
	u64 v = (u64)factor * normalized;
	return v > SCHED_TUNABLE_MAX_NS ? SCHED_TUNABLE_MAX_NS : (unsigned int)v;
}

extern "C" void update_sysctl(void)
{
	unsigned int factor = get_update_sysctl_factor();

	sysctl_sched_min_granularity = scaled_tunable(factor, normalized_sysctl_sched_min_granularity);
	sysctl_sched_latency = scaled_tunable(factor, normalized_sysctl_sched_latency);
	sysctl_sched_wakeup_granularity = scaled_tunable(factor, normalized_sysctl_sched_wakeup_granularity);
}

extern "C" void sched_init_granularity(void)
{
	update_sysctl();
}

/* ---- weight division --------------------------------------------------- */

extern "C" u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	return calc_delta_inline(delta_exec, weight, lw);
}

extern "C" u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	return delta_fair(delta, se);
}

/* ---- the timeline ------------------------------------------------------ */

static inline struct sched_entity *se_of(struct rb_node *node)
{
	return node ? rb_entry(node, struct sched_entity, run_node) : nullptr;
}

extern "C" void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT;
	cfs_rq->rb_leftmost = nullptr;
	cfs_rq->min_vruntime = CFS_MIN_VRUNTIME_INIT;
	atomic_long_set(&cfs_rq->removed_load_avg, 0);
	atomic_long_set(&cfs_rq->removed_util_avg, 0);
}

extern "C" void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	min_vruntime_update(cfs_rq);
}

extern "C" void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	timeline_insert(cfs_rq, se);
}

extern "C" void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	timeline_erase(cfs_rq, se);
}

extern "C" struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	return leftmost_entity(cfs_rq);
}

extern "C" struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	return se_of(rb_last(&cfs_rq->tasks_timeline));
}

extern "C" struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
	return se_of(rb_next(&se->run_node));
}

/* ---- period and slices ------------------------------------------------- */

extern "C" u64 __sched_period(unsigned long nr_running)
{
	return sched_period_of(nr_running);
}

extern "C" u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return entity_slice(cfs_rq, se);
}

extern "C" u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return delta_fair(entity_slice(cfs_rq, se), se);
}

/* ---- buddies and the choice of the next entity -------------------------- */

extern "C" int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	return entity_wakeup_preempt(curr, se);
}

enum buddy_kind { BUDDY_LAST, BUDDY_NEXT, BUDDY_SKIP };

static struct sched_entity **buddy_slot(struct cfs_rq *cfs_rq, buddy_kind kind)
{
	switch (kind) {
	case BUDDY_LAST:
		return &cfs_rq->last;
	case BUDDY_NEXT:
		return &cfs_rq->next;
	case BUDDY_SKIP:
	default:
		return &cfs_rq->skip;
	}
}

/* Clear one buddy kind from se's queue upwards while it still names se's level. */
static void __clear_buddy(struct cfs_rq *cfs_rq, struct sched_entity *se, buddy_kind kind)
{
	for (;;) {
		struct sched_entity **slot = buddy_slot(cfs_rq, kind);
		if (*slot != se)
			break;
		*slot = nullptr;
		se = se->parent;
		if (!se)
			break;
		/* Ancestors are group entities, whose cfs_rq always names their queue. */
		cfs_rq = se->cfs_rq;
	}
}

extern "C" void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->last == se)
		__clear_buddy(cfs_rq, se, BUDDY_LAST);
	if (cfs_rq->next == se)
		__clear_buddy(cfs_rq, se, BUDDY_NEXT);
	if (cfs_rq->skip == se)
		__clear_buddy(cfs_rq, se, BUDDY_SKIP);
}

extern "C" struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	return entity_pick_next(cfs_rq, curr);
}
