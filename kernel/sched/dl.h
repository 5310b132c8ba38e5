/*
 * Deadline class: the per-processor queue, the bandwidth records and the
 * class's entry points outside its operations table.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>
#include <varno/spinlock.h>
#include <varno/sched/dl_types.h>
#include <varno/hrtimer.h>
#include <varno/hrtimer_init.h>
#include <varno/sched.h>

struct task_struct;
struct rq;
struct seq_file;
struct sched_attr;
struct sched_class;
struct callback_head;
struct cpumask;

/* Per-processor queue of deadline entities (rq::dl). */
struct dl_rq {
	struct rb_root rb_root;          /* queued entities by deadline */
	struct rb_node *rb_leftmost;     /* earliest of them, cached */
	unsigned long dl_nr_running;
	struct {
		u64 curr; /* deadline of the leftmost queued entity, 0 when none */
		u64 next; /* deadline of the earliest pushable task */
	} earliest_dl;
	unsigned long dl_nr_migratory;   /* queued tasks allowed on more than one processor */
	int overloaded;                  /* dl_nr_migratory > 0 && dl_nr_running > 1 */
	struct rb_root pushable_dl_tasks_root;
	struct rb_node *pushable_dl_tasks_leftmost;
};

/* The system-wide deadline bandwidth parameters. */
struct dl_bandwidth {
	raw_spinlock_t dl_runtime_lock;
	u64 dl_runtime; /* ns; all bits set = unlimited */
	u64 dl_period;  /* ns */
};

/* A root domain's bandwidth pool: what deadline tasks were admitted against. */
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;       /* per-processor share, fraction of 2^20; all bits set = unlimited */
	u64 total_bw; /* sum of the admitted tasks' dl_bw */
};

#define DL_BW_UNLIMITED (~0ULL)
#define BW_SHIFT 20
#define BW_UNIT (1ULL << BW_SHIFT)

/*
 * Takes a task's share out of a pool (its lock held), never below zero: a
 * pool built while deadline tasks already ran (a root domain rebuilt for a
 * processor going offline or a new cpuset partition) starts empty, and
 * those tasks' shares leaving it must not wrap its total to a value that
 * refuses every later admission.
 */
static inline u64 dl_bw_total_without(const struct dl_bw *dl_b, u64 bw)
{
	return dl_b->total_bw > bw ? dl_b->total_bw - bw : 0;
}

static inline void dl_bw_release(struct dl_bw *dl_b, u64 bw)
{
	dl_b->total_bw = dl_bw_total_without(dl_b, bw);
}

#ifdef __cplusplus
extern "C" {
#endif

extern struct dl_bandwidth def_dl_bandwidth;
extern const struct sched_class dl_sched_class;

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_task_timer(struct sched_dl_entity *dl_se);
int start_dl_timer(struct task_struct *p);
enum hrtimer_restart dl_task_timer(struct hrtimer *timer);
void init_sched_dl_class(void);

/* Class slots, exported for the core and for tests. */
void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags);
void yield_task_dl(struct rq *rq);
void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags);
struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev, void *cookie);
void put_prev_task_dl(struct rq *rq, struct task_struct *p);
int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int wake_flags);
void task_woken_dl(struct rq *rq, struct task_struct *p);
void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask);
void rq_online_dl(struct rq *rq);
void rq_offline_dl(struct rq *rq);
void set_curr_task_dl(struct rq *rq);
void task_tick_dl(struct rq *rq, struct task_struct *p, int queued);
void task_fork_dl(struct task_struct *p);
void task_dead_dl(struct task_struct *p);
void switched_from_dl(struct rq *rq, struct task_struct *p);
void switched_to_dl(struct rq *rq, struct task_struct *p);
void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_dl(struct rq *rq);

/* Constant-bandwidth server rules. */
void replenish_dl_entity(struct sched_dl_entity *dl_se, const struct dl_params *pi);
void update_dl_entity(struct sched_dl_entity *dl_se, const struct dl_params *pi);

/* Balance-callback bodies (also run by the replenishment timer and wake-up). */
int push_dl_task(struct rq *rq);
void push_dl_tasks(struct rq *rq);
void pull_dl_task(struct rq *this_rq);
int find_later_rq(struct task_struct *task);
struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq);

/*
 * Deadline admission for a parameter change: 0 when p's new bandwidth fits
 * its root domain's pool (the pool's total is updated), -16 otherwise. Called
 * by the policy code with p's pi_lock and run-queue lock held.
 */
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);

/* Zeroes the deadline parameters of a task (the policy code's). */
void __dl_clear_params(struct task_struct *p);

/* Placement heap lookup on a task's deadline and current affinity. */
struct cpudl;
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);

/* Number of active processors in the root domain of cpu. */
int dl_bw_cpus(int cpu);

/* Server arithmetic shared with the policy code and the tests. */
bool dl_entity_overflow(const struct sched_dl_entity *dl_se, const struct dl_params *pi, u64 t);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* init_dl_task_timer()'s body, inline in the clear of a task's scheduling state at fork. */
static __always_inline void dl_task_timer_init(struct sched_dl_entity *dl_se)
{
	struct hrtimer *timer = &dl_se->dl_timer;

	hrtimer_init_inline(timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer->function = dl_task_timer;
	timer->irqsafe = 1;
}

/* __dl_clear_params()'s body, inline there too. */
static __always_inline void dl_params_clear(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;

	dl_se->dl_runtime = 0;
	dl_se->dl_deadline = 0;
	dl_se->dl_period = 0;
	dl_se->flags = 0;
	dl_se->dl_bw = 0;
	dl_se->dl_throttled = 0;
	dl_se->dl_yielded = 0;
}
#endif
