/*
 * Task groups: the tree of fair-scheduling groups the cpu controller builds
 * (one group per control group), with their per-CPU fair queues and
 * entities, their weight and their bandwidth limit.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/cgroup-defs.h>
#include <varno/hrtimer.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/sched/fair_types.h>
#include "cfs.h"
#include "features.h"
#include <varno/spinlock.h>

struct cfs_rq;
struct sched_entity;
struct autogroup;

/* The unlimited quota. */
#define RUNTIME_INF ((u64)~0ULL)

struct cfs_bandwidth {
	raw_spinlock_t lock;
	u64 period;	/* ns */
	u64 quota;	/* ns, RUNTIME_INF when unlimited */
	u64 runtime;	/* ns left in the pool this period */
	s64 hierarchical_quota;	/* effective limit as a ratio (20 fraction bits), -1 unlimited */
	u64 runtime_expires;

	int idle;
	int period_active;
	struct hrtimer period_timer;
	struct hrtimer slack_timer;
	struct list_head throttled_cfs_rq;

	int nr_periods;
	int nr_throttled;
	u64 throttled_time;
};

struct task_group {
	struct cgroup_subsys_state css;
	struct sched_entity **se;
	struct cfs_rq **cfs_rq;
	unsigned long shares;
	atomic_long_t load_avg;
	struct callback_head rcu;
	struct list_head list;
	struct task_group *parent;
	struct list_head siblings;
	struct list_head children;
	struct autogroup *autogroup;
	struct cfs_bandwidth cfs_bandwidth;
};

/* Shares of a group, in the scaled weight of the fair class. */
#define MIN_SHARES (1UL << 1)
#define MAX_SHARES (1UL << 18)
#define ROOT_TASK_GROUP_LOAD NICE_0_LOAD

#ifdef __cplusplus
extern "C" {
#endif

extern struct task_group root_task_group;
extern struct list_head task_groups;

void init_root_task_group(void);

typedef int (*tg_visitor)(struct task_group *, void *);
int walk_tg_tree_from(struct task_group *from, tg_visitor down, tg_visitor up, void *data);
int tg_nop(struct task_group *tg, void *data);

struct task_group *sched_create_group(struct task_group *parent);
void sched_online_group(struct task_group *tg, struct task_group *parent);
void sched_offline_group(struct task_group *tg);
void sched_destroy_group(struct task_group *tg);
void sched_free_group(struct task_group *tg);
void sched_move_task(struct task_struct *tsk);

int tg_set_cfs_bandwidth(struct task_group *tg, u64 period, u64 quota);
int tg_set_cfs_quota(struct task_group *tg, long cfs_quota_us);
long tg_get_cfs_quota(struct task_group *tg);
int tg_set_cfs_period(struct task_group *tg, long cfs_period_us);
long tg_get_cfs_period(struct task_group *tg);

/* The fair class's side of a group (fair_group.cpp). */
int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent);
void online_fair_sched_group(struct task_group *tg);
void unregister_fair_sched_group(struct task_group *tg);
void free_fair_sched_group(struct task_group *tg);
void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
		       struct sched_entity *parent);
void init_cfs_bandwidth(struct cfs_bandwidth *cfs_b);
void __refill_cfs_bandwidth_runtime(struct cfs_bandwidth *cfs_b);
void start_cfs_bandwidth(struct cfs_bandwidth *cfs_b);
void throttle_cfs_rq(struct cfs_rq *cfs_rq);
void unthrottle_cfs_rq(struct cfs_rq *cfs_rq);
void cfs_bandwidth_usage_inc(void);
void cfs_bandwidth_usage_dec(void);
int sched_group_set_shares(struct task_group *tg, unsigned long shares);
int throttled_lb_pair(struct task_group *tg, int src_cpu, int dest_cpu);

#ifdef __cplusplus
}
#endif

/* A task's group; tasks that never joined one (the boot task's copies) are in the root group. */
static inline struct task_group *task_group(const struct task_struct *p)
{
	struct task_group *tg = p->sched_task_group;
	return tg ? tg : &root_task_group;
}

/*
 * Point the task's fair entity at its group's queue and entity on cpu,
 * ageing its averages on the way. Only an entity with a history and a queue
 * to leave is aged, which set_task_rq_fair() tests again: a new task, placed
 * twice at fork and once at its first wake-up, has no history yet and makes
 * no call.
 */
static inline void set_task_rq(struct task_struct *p, unsigned int cpu)
{
	struct task_group *tg = task_group(p);
	struct cfs_rq *prev = p->se.cfs_rq;

	if (sched_feat(ATTACH_AGE_LOAD) && p->se.avg.last_update_time && prev)
		set_task_rq_fair(&p->se, prev, tg->cfs_rq[cpu]);
	p->se.cfs_rq = tg->cfs_rq[cpu];
	p->se.parent = tg->se[cpu];
}

/*
 * task_change_group_fair()'s set-group case, inline in the group change of
 * every fork: the entity points at its group's queue and entity on the
 * task's processor, one level below its parent.
 */
static inline void fair_task_set_group(struct task_struct *p)
{
	set_task_rq(p, task_cpu(p));
	p->se.depth = p->se.parent ? p->se.parent->depth + 1 : 0;
}

/* __set_task_cpu()'s body, inline in sched_fork and wake_up_new_task. */
static __always_inline void __set_task_cpu_inline(struct task_struct *p, unsigned int cpu)
{
	set_task_rq(p, cpu);
	smp_wmb();
	WRITE_ONCE(p->cpu, cpu);
	p->wake_cpu = (int)cpu;
}
