/*
 * Types of the fair class that live outside the scheduler proper: the
 * weight of an entity, its decaying load/utilisation average, the
 * entity itself (embedded in every task as `se`) and its statistics.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>

/*
 * Weights carry SCHED_FIXEDPOINT_SHIFT extra fractional bits so that the
 * shares of deep task groups do not round to nothing; the tables and the
 * load averages use the unscaled value.
 */
#define SCHED_FIXEDPOINT_SHIFT 10
#define SCHED_FIXEDPOINT_SCALE (1L << SCHED_FIXEDPOINT_SHIFT)
#define NICE_0_LOAD_SHIFT      (SCHED_FIXEDPOINT_SHIFT + SCHED_FIXEDPOINT_SHIFT)
#define NICE_0_LOAD            (1UL << NICE_0_LOAD_SHIFT)
#define scale_load(w)          ((unsigned long)(w) << SCHED_FIXEDPOINT_SHIFT)
#define scale_load_down(w)     ((unsigned long)(w) >> SCHED_FIXEDPOINT_SHIFT)

/* Full capacity of a processor; no frequency or capacity scaling on x86. */
#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1L << SCHED_CAPACITY_SHIFT)

/* Geometric series behind the load averages: y^32 = 1/2. */
#define LOAD_AVG_PERIOD 32
#define LOAD_AVG_MAX    47742
#define LOAD_AVG_MAX_N  345

struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long util_avg;
};

struct sched_statistics {
	u64 wait_start;
	u64 wait_max;
	u64 wait_count;
	u64 wait_sum;
	u64 iowait_count;
	u64 iowait_sum;

	u64 sleep_start;
	u64 sleep_max;
	s64 sum_sleep_runtime;

	u64 block_start;
	u64 block_max;
	u64 exec_max;
	u64 slice_max;

	u64 nr_migrations_cold;
	u64 nr_failed_migrations_affine;
	u64 nr_failed_migrations_running;
	u64 nr_failed_migrations_hot;
	u64 nr_forced_migrations;

	u64 nr_wakeups;
	u64 nr_wakeups_sync;
	u64 nr_wakeups_migrate;
	u64 nr_wakeups_local;
	u64 nr_wakeups_remote;
	u64 nr_wakeups_affine;
	u64 nr_wakeups_affine_attempts;
	u64 nr_wakeups_passive;
	u64 nr_wakeups_idle;
};

struct cfs_rq;

struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	struct list_head group_node;
	unsigned int on_rq;

	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;

	u64 nr_migrations;

	struct sched_statistics statistics;

	int depth;
	struct sched_entity *parent;
	/* Queue this entity is (or would be) queued on. */
	struct cfs_rq *cfs_rq;
	/* Queue owned by a group entity; NULL for a task. */
	struct cfs_rq *my_q;

	/* Written on every tick and switch: keep it off the hot fields' line. */
	struct sched_avg avg __attribute__((aligned(64)));
};

#ifdef __cplusplus
extern "C" {
#endif
/* Indexed by nice + 20; weights unscaled, inverses 2^32 / weight. */
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
#ifdef __cplusplus
}
#endif

static inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

static inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

static inline void update_load_set(struct load_weight *lw, unsigned long w)
{
	lw->weight = w;
	lw->inv_weight = 0;
}
