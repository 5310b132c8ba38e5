/*
 * The fair class's run queue and the entry points the rest of the
 * scheduler calls into it with.  Everything here runs under the lock of
 * the run queue that owns the queue, unless a comment says otherwise.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>
#include <varno/sched/fair_types.h>

struct rq;
struct task_struct;
struct task_group;

struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running;
	/* Tasks queued anywhere below this queue. */
	unsigned int h_nr_running;

	u64 exec_clock;
	/* Monotone floor of the queued keys; compared through signed differences. */
	u64 min_vruntime;

	struct rb_root tasks_timeline;
	struct rb_node *rb_leftmost;

	/* The running entity is kept out of the tree. */
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_entity *last;
	struct sched_entity *skip;

	unsigned int nr_spread_over;

	struct sched_avg avg;
	u64 runnable_load_sum;
	unsigned long runnable_load_avg;
	unsigned long tg_load_avg_contrib;
	/* Added without the run-queue lock by departing entities. */
	atomic_long_t removed_load_avg;
	atomic_long_t removed_util_avg;

	unsigned long h_load;
	u64 last_h_load_update;
	struct sched_entity *h_load_next;

	struct rq *rq;

	int on_list;
	struct list_head leaf_cfs_rq_list;
	struct task_group *tg;

	int runtime_enabled;
	u64 runtime_expires;
	s64 runtime_remaining;

	u64 throttled_clock;
	u64 throttled_clock_task;
	u64 throttled_clock_task_time;
	int throttled;
	int throttle_count;
	struct list_head throttled_list;
};

/* Initial floor: just below wrap-around, so wrapping is exercised early. */
#define CFS_MIN_VRUNTIME_INIT ((u64)(-(1LL << 20)))

enum sched_tunable_scaling {
	SCHED_TUNABLESCALING_NONE = 0,
	SCHED_TUNABLESCALING_LOG = 1,
	SCHED_TUNABLESCALING_LINEAR = 2,
	SCHED_TUNABLESCALING_END,
};

#ifdef __cplusplus
extern "C" {
#endif

/* Tunables (nanoseconds unless noted). */
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern enum sched_tunable_scaling sysctl_sched_tunable_scaling;
extern unsigned int sched_nr_latency;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_shares_window;
extern unsigned int sysctl_sched_cfs_bandwidth_slice;	/* microseconds */

unsigned int get_update_sysctl_factor(void);
void update_sysctl(void);
struct ctl_table;
int sched_proc_update_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
void sched_init_granularity(void);

/* Weight arithmetic. */
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);

/* One entity on one queue. */
void init_cfs_rq(struct cfs_rq *cfs_rq);
void update_curr(struct cfs_rq *cfs_rq);
void update_min_vruntime(struct cfs_rq *cfs_rq);
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_next_entity(struct sched_entity *se);
u64 __sched_period(unsigned long nr_running);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial);
void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev);
struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr);
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se);
void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se);
void set_next_buddy(struct sched_entity *se);
void find_matching_se(struct sched_entity **se, struct sched_entity **pse);
void set_last_buddy(struct sched_entity *se);
void set_skip_buddy(struct sched_entity *se);
void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr);
void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued);

/* Load tracking. */
u64 decay_load(u64 val, u64 n);
u32 __compute_runnable_contrib(u64 n);
int __update_load_avg(u64 now, struct sched_avg *sa, unsigned long weight, int running,
		      struct cfs_rq *cfs_rq);
int update_across_periods(u64 delta, struct sched_avg *sa, unsigned long weight, int running,
			  struct cfs_rq *cfs_rq);
u64 cfs_rq_clock_task(struct cfs_rq *cfs_rq);
void update_load_avg(struct sched_entity *se, int update_tg);
int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq, bool update_freq);
void update_tg_load_avg(struct cfs_rq *cfs_rq, int force);
void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void cfs_rq_util_change(struct cfs_rq *cfs_rq);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct sched_entity *se);
void remove_entity_load_avg(struct sched_entity *se);
void update_blocked_averages(int cpu);
void update_cfs_shares(struct cfs_rq *cfs_rq);
void update_cfs_rq_h_load(struct cfs_rq *cfs_rq);
unsigned long task_h_load(struct task_struct *p);

/* Entity statistics (only while schedule statistics are on). */
void update_stats_wait_start(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_stats_wait_end(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_stats_enqueue_sleeper(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_stats_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void check_schedstat_required(void);

/* Class operations and glue. */
void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags);
void yield_task_fair(struct rq *rq);
bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt);
void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags);
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, void *cookie);
void put_prev_task_fair(struct rq *rq, struct task_struct *prev);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags);
void migrate_task_rq_fair(struct task_struct *p);
void rq_online_fair(struct rq *rq);
void rq_offline_fair(struct rq *rq);
void set_curr_task_fair(struct rq *rq);
void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued);
void task_fork_fair(struct task_struct *p);
void task_dead_fair(struct task_struct *p);
void switched_from_fair(struct rq *rq, struct task_struct *p);
void switched_to_fair(struct rq *rq, struct task_struct *p);
void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p);
void update_curr_fair(struct rq *rq);
void task_change_group_fair(struct task_struct *p, int type);
/* Ages a moving entity's averages to the queue it leaves (either may be NULL for prev). */
void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next);
void detach_task_cfs_rq(struct task_struct *p);
void attach_task_cfs_rq(struct task_struct *p);
void hrtick_start_fair(struct rq *rq, struct task_struct *p);

/* Bandwidth limits of group queues (fair_group.cpp). */
void __account_cfs_rq_runtime(struct cfs_rq *cfs_rq, u64 delta_exec);
bool check_cfs_rq_runtime(struct cfs_rq *cfs_rq);
void check_enqueue_throttle(struct cfs_rq *cfs_rq);
void return_cfs_rq_runtime(struct cfs_rq *cfs_rq);
void hrtick_update(struct rq *rq);
void init_sched_fair_class(void);

#ifdef __cplusplus
}
#endif

/* Only queues of limited groups account their run time against a pool. */
static inline void account_cfs_rq_runtime(struct cfs_rq *cfs_rq, u64 delta_exec)
{
	if (__builtin_expect(!cfs_rq->runtime_enabled, 1))
		return;
	__account_cfs_rq_runtime(cfs_rq, delta_exec);
}

#ifdef __cplusplus
/* The divisor's cached inverse, computed on first use after a weight change. */
static __always_inline void load_inv_weight_update(struct load_weight *lw)
{
	constexpr u64 wmult_const = 0xFFFFFFFFULL;

	if (lw->inv_weight)
		return;

	unsigned long w = scale_load_down(lw->weight);
	if (w >= wmult_const)
		lw->inv_weight = 1;
	else if (!w)
		lw->inv_weight = (u32)wmult_const;
	else
		lw->inv_weight = (u32)(wmult_const / w);
}

/*
 * __calc_delta()'s body, inline where a fork cuts the new task's slice:
 * delta_exec * weight / lw->weight with one 64x64->128 multiply: the
 * divisor's cached inverse turns the division into a shift, and the factor
 * is kept within 32 bits so the product cannot lose its high bits.
 */
static __always_inline u64 calc_delta_inline(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	int shift = 32;

	load_inv_weight_update(lw);

	u64 fact = scale_load_down(weight);
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}

	fact = (u64)(u32)fact * lw->inv_weight;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}

	return (u64)(((unsigned __int128)delta_exec * fact) >> shift);
}

/* The start of the period in progress, delta units long, at the entity's weight. */
static __always_inline void pelt_accumulate_partial(struct sched_avg *sa, unsigned long weight, int running,
						    struct cfs_rq *cfs_rq, u64 delta)
{
	if (weight) {
		sa->load_sum += weight * delta;
		if (cfs_rq)
			cfs_rq->runnable_load_sum += weight * delta;
	}
	if (running)
		sa->util_sum += (u32)(delta * SCHED_CAPACITY_SCALE);
	sa->period_contrib += (u32)delta;
}

/*
 * __update_load_avg(), inline in the scheduler's own updates. Bring one
 * average up to `now`. `weight` is unscaled (or 0 for a blocked entity);
 * `cfs_rq`, when given, also receives the runnable part so that the queue's
 * runnable sum decays in step with its entities. Most updates stay inside
 * the period in progress (1024 units of about a microsecond): they only add
 * to the sums, here; one that crosses a period boundary goes on in
 * update_across_periods().
 */
static __always_inline int pelt_update(u64 now, struct sched_avg *sa, unsigned long weight, int running,
				       struct cfs_rq *cfs_rq)
{
	s64 signed_delta = (s64)(now - sa->last_update_time);
	if (signed_delta < 0) {
		/* The clock stepped back (e.g. after a migration); restart from here. */
		sa->last_update_time = now;
		return 0;
	}

	/*
	 * Less than one unit since the last update: leave the stamp alone so
	 * that the time is counted by a later update instead of being lost.
	 */
	u64 delta = (u64)signed_delta >> 10;
	if (!delta)
		return 0;
	sa->last_update_time = now;

	if (delta + sa->period_contrib >= 1024)
		return update_across_periods(delta, sa, weight, running, cfs_rq);
	pelt_accumulate_partial(sa, weight, running, cfs_rq, delta);
	return 0;
}
#endif
