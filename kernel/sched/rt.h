/*
 * Real-time class: the per-processor queue, its priority array and the
 * bandwidth limit. One rt_rq per processor, embedded in rq as `rt`: task
 * groups have no real-time queues of their own.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/plist.h>
#include <varno/spinlock.h>
#include <varno/hrtimer.h>
#include <varno/sched/prio.h>
#include <varno/sched/rt_types.h>
#include <varno/jiffies.h>

struct rq;
struct task_struct;
struct task_group;
struct seq_file;
struct root_domain;

/* Unlimited runtime. */
#define RUNTIME_INF ((u64)~0ULL)

/* Default round-robin slice in ticks: 100 ms. */
#define RR_TIMESLICE (100 * HZ / 1000)

/*
 * Bit i set while queue[i] is non-empty; bit MAX_RT_PRIO is always set so a
 * search of an empty array ends there.
 */
struct rt_prio_array {
	unsigned long bitmap[2];
	struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	struct {
		int curr; /* most urgent priority queued */
		int next; /* most urgent priority on the pushable list */
	} highest_prio;
	unsigned long rt_nr_migratory;
	unsigned long rt_nr_total;
	int overloaded;
	struct plist_head pushable_tasks;
	int rt_queued;
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
	/* Guards rt_time, rt_runtime and rt_throttled; nests in the rq lock. */
	raw_spinlock_t rt_runtime_lock;
};

struct rt_bandwidth {
	raw_spinlock_t rt_runtime_lock;
	ktime_t rt_period;
	u64 rt_runtime;
	struct hrtimer rt_period_timer;
	unsigned int rt_period_active;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct rt_bandwidth def_rt_bandwidth;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;

void init_rt_rq(struct rt_rq *rt_rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_sched_rt_class(void);
int alloc_rt_sched_group(struct task_group *tg, struct task_group *parent);
void free_rt_sched_group(struct task_group *tg);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);

/* Class slots, exported for the core and for tests. */
void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags);
void yield_task_rt(struct rq *rq);
void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags);
struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev, void *cookie);
void put_prev_task_rt(struct rq *rq, struct task_struct *p);
int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int wake_flags);
void task_woken_rt(struct rq *rq, struct task_struct *p);
void rq_online_rt(struct rq *rq);
void rq_offline_rt(struct rq *rq);
void set_curr_task_rt(struct rq *rq);
void task_tick_rt(struct rq *rq, struct task_struct *p, int queued);
void switched_from_rt(struct rq *rq, struct task_struct *p);
void switched_to_rt(struct rq *rq, struct task_struct *p);
void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio);
unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task);
void update_curr_rt(struct rq *rq);

/* Throttling: called with rt_rq->rt_runtime_lock held; 1 = reschedule. */
int sched_rt_runtime_exceeded(struct rt_rq *rt_rq);

/* Push and pull between processors. */
int find_lowest_rq(struct task_struct *task);
int push_rt_task(struct rq *rq);
void push_rt_tasks(struct rq *rq);
void pull_rt_task(struct rq *this_rq);
int rto_next_cpu(struct root_domain *rd);
struct irq_work;
void rto_push_irq_work_func(struct irq_work *work);

#ifdef __cplusplus
}
#endif
