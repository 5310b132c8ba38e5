/*
 * The scheduler's shared types: the per-processor run queue, the class
 * table and the helpers every class uses to lock, clock, queue and preempt.
 */
#pragma once
#include <varno/types.h>
#include <varno/lockdep.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/wake_q.h>
#include <varno/spinlock.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/smp_call.h>
#include <varno/llist.h>
#include <varno/hrtimer.h>
#include <varno/stop_machine.h>
#include <varno/sched/cpufreq.h>
#include "features.h"
#include "cfs.h"
#include "rt.h"
#include "dl.h"
#include "topology.h"
#include "clock_internal.h"

struct cpuidle_state;
struct sched_domain;
struct root_domain;

/* Dequeue flags. */
#define DEQUEUE_SLEEP    0x01
#define DEQUEUE_SAVE     0x02
#define DEQUEUE_MOVE     0x04
/* Enqueue flags. */
#define ENQUEUE_WAKEUP   0x01
#define ENQUEUE_RESTORE  0x02
#define ENQUEUE_MOVE     0x04
#define ENQUEUE_HEAD     0x08
#define ENQUEUE_REPLENISH 0x10
#define ENQUEUE_MIGRATED 0x20

/* task_struct.on_rq */
#define TASK_ON_RQ_QUEUED    1
#define TASK_ON_RQ_MIGRATING 2

/* rq.nohz_flags bits */
#define NOHZ_TICK_STOPPED 0 /* in the tickless idle set */
#define NOHZ_BALANCE_KICK 1 /* asked to balance for the tickless idle CPUs */

/* rq.clock_skip_update */
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02

/* Returned by a class's pick_next_task when it dropped the lock and a higher class may have work. */
#define RETRY_TASK ((struct task_struct *)-1UL)

#define CPU_LOAD_IDX_MAX 5

/* Balancing flags of the domain code, passed to select_task_rq. */
#ifndef SD_BALANCE_EXEC
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010
#endif

struct rq {
	raw_spinlock_t lock;
	unsigned int nr_running;
	unsigned int nr_numa_running;
	unsigned int nr_preferred_running;
	unsigned long cpu_load[CPU_LOAD_IDX_MAX];
	unsigned long last_load_update_tick;
	unsigned long nohz_flags;
	struct load_weight load;
	unsigned long nr_load_updates;
	u64 nr_switches;

	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;

	struct list_head leaf_cfs_rq_list;

	unsigned long nr_uninterruptible;

	struct task_struct *curr;
	struct task_struct *idle;
	struct task_struct *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm;

	unsigned int clock_skip_update;
	u64 clock;
	u64 clock_task;

	atomic_t nr_iowait;

	struct root_domain *rd;
	struct sched_domain *sd;

	unsigned long cpu_capacity;
	unsigned long cpu_capacity_orig;

	struct callback_head *balance_callback;

	unsigned char idle_balance;
	int active_balance;
	int push_cpu;
	struct cpu_stop_work active_balance_work;
	int cpu;
	int online;

	struct list_head cfs_tasks;

	u64 rt_avg;
	u64 age_stamp;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;

	u64 prev_steal_time;

	unsigned long calc_load_update;
	long calc_load_active;

	int hrtick_csd_pending;
	struct call_single_data hrtick_csd;
	struct hrtimer hrtick_timer;

	struct sched_info rq_sched_info;
	unsigned long long rq_cpu_time;

	unsigned int yld_count;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int ttwu_count;
	unsigned int ttwu_local;

	struct llist_head wake_list;

	struct cpuidle_state *idle_state;
};

/* One scheduling class; the classes form a fixed chain stop -> dl -> rt -> fair -> idle. */
struct sched_class {
	const struct sched_class *next;

	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);

	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);

	/* The cookie carries nothing; it is kept for the shape of the call. */
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev, void *cookie);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);

	int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
	void (*migrate_task_rq)(struct task_struct *p);

	void (*task_woken)(struct rq *this_rq, struct task_struct *task);

	void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);

	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);

	void (*set_curr_task)(struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);

	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);

	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);

	void (*update_curr)(struct rq *rq);

	void (*task_change_group)(struct task_struct *p, int type);
};

#define sched_class_highest (&stop_sched_class)
#define for_each_class(class) \
	for (class = sched_class_highest; class; class = class->next)

#ifdef __cplusplus
extern "C" {
#endif
extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
extern const struct sched_class fake_sched_class;

DECLARE_PER_CPU(struct rq, runqueues);

extern unsigned int sysctl_sched_time_avg;
extern unsigned long calc_load_update;
void force_schedstat_enabled(void);
extern int sched_schedstats_enabled;
extern int sched_debug_enabled;

/*
 * __sched_setscheduler without its interrupt-context assertion: safe in any
 * context when neither user nor pi is set (policy.cpp).
 */
int sched_setscheduler_any_context(struct task_struct *p, const struct sched_attr *attr, bool user,
				   bool pi);

/* Run-queue locking. */
struct rq *__task_rq_lock(struct task_struct *p);
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
int double_lock_balance(struct rq *this_rq, struct rq *busiest);
void double_unlock_balance(struct rq *this_rq, struct rq *busiest);

void update_rq_clock(struct rq *rq);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void add_nr_running(struct rq *rq, unsigned int count);
void sub_nr_running(struct rq *rq, unsigned int count);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void resched_curr(struct rq *rq);
void resched_curr_lazy(struct rq *rq);
void sched_send_reschedule(int cpu);
void __balance_callback(struct rq *rq);
void sched_avg_update(struct rq *rq);
void put_prev_task_fake(struct rq *rq, struct task_struct *prev);
void __schedule(bool preempt);

void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags);
void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags);
int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags);

enum hrtimer_restart hrtick(struct hrtimer *timer);
void hrtick_start(struct rq *rq, s64 delay);
void __hrtick_start(void *arg);
void init_rq_hrtick(struct rq *rq);

/* Provided by the affinity code. */
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask);
int select_fallback_rq(int cpu, struct task_struct *p);
#ifdef __cplusplus
}
#endif

/*
 * Whether schedule statistics are kept now (the "sched_schedstats" setting).
 * A counter, on while positive. The boot option's flag is init data, gone
 * once start-up ends: only sched_init reads it, to set this.
 */
static inline bool schedstat_on(void)
{
	return sched_schedstats_enabled > 0;
}

/* A processor's bit in a mask; processor numbers are never negative. */
static __always_inline bool cpu_in_mask(int cpu, const struct cpumask *mask)
{
	unsigned int n = (unsigned int)cpu;

	return (cpumask_bits(mask)[n / BITS_PER_LONG] >> (n % BITS_PER_LONG)) & 1;
}

/* select_task_rq(), inline in try_to_wake_up and wake_up_new_task. */
static __always_inline int __select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
	bool allowed;

	if (p->migrate_disable) {
		/*
		 * Pinned: its own processor is all it may use, whatever its
		 * affinity says (a change made while pinned is applied at its
		 * migrate_enable). Only an offline processor needs the fallback.
		 */
		cpu = (int)task_cpu(p);
		allowed = true;
	} else if (p->nr_cpus_allowed > 1) {
		cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
		allowed = cpu_in_mask(cpu, &p->cpus_allowed);
	} else {
		/* The first processor of the set is in it: only an empty set has none. */
		cpu = (int)cpumask_any(&p->cpus_allowed);
		allowed = (unsigned int)cpu < nr_cpu_ids;
	}

	if (unlikely(!allowed || !cpu_in_mask(cpu, cpu_online_mask)))
		cpu = select_fallback_rq((int)task_cpu(p), p);
	return cpu;
}

#define cpu_rq(cpu)       (&per_cpu(runqueues, (cpu)))
#define this_rq()         (this_cpu_ptr(&runqueues))
#define task_rq(p)        cpu_rq(task_cpu(p))
#define cpu_curr(cpu)     (cpu_rq(cpu)->curr)
#define raw_rq()          this_rq()

/* The idle state a run queue's processor sits in, if the idle framework entered one. */
static inline struct cpuidle_state *idle_cpu_state(struct rq *rq)
{
	return READ_ONCE(rq->idle_state);
}

static inline u64 rq_clock(struct rq *rq) { return rq->clock; }
static inline u64 rq_clock_task(struct rq *rq) { return rq->clock_task; }
static inline void rq_clock_skip_update(struct rq *rq, bool skip)
{
	if (skip)
		rq->clock_skip_update |= RQCF_REQ_SKIP;
	else
		rq->clock_skip_update &= ~RQCF_REQ_SKIP;
}
static inline int cpu_of(struct rq *rq) { return rq->cpu; }

static inline int task_on_rq_queued(const struct task_struct *p) { return p->on_rq == TASK_ON_RQ_QUEUED; }

/*
 * The deadline parameters donor passes on to the task it boosts: its own
 * for a deadline task, else those it is itself boosted with. False (out
 * untouched) for no donor, or when it has none to give: it is leaving the
 * class at this moment, and the chain walk its change starts sets the
 * boosts that depend on it again. Read without the donor's locks: a read
 * that races with a change gives one set or a mix of two valid ones.
 */
static inline bool dl_donor_params(const struct task_struct *donor, struct dl_params *out)
{
	if (!donor)
		return false;

	const struct sched_dl_entity *dl_se = &donor->dl;
	struct dl_params p;
	if (dl_prio(READ_ONCE(donor->normal_prio))) {
		p.dl_runtime = READ_ONCE(dl_se->dl_runtime);
		p.dl_deadline = READ_ONCE(dl_se->dl_deadline);
		p.dl_period = READ_ONCE(dl_se->dl_period);
	} else if (READ_ONCE(dl_se->dl_boosted)) {
		p.dl_runtime = READ_ONCE(dl_se->pi_params.dl_runtime);
		p.dl_deadline = READ_ONCE(dl_se->pi_params.dl_deadline);
		p.dl_period = READ_ONCE(dl_se->pi_params.dl_period);
	} else {
		return false;
	}
	if (!p.dl_runtime || !p.dl_deadline || !p.dl_period)
		return false;
	*out = p;
	return true;
}
static inline int task_on_rq_migrating(const struct task_struct *p) { return p->on_rq == TASK_ON_RQ_MIGRATING; }
static inline int task_current(struct rq *rq, const struct task_struct *p) { return rq->curr == p; }
static inline int task_running(struct rq *rq, const struct task_struct *p) { (void)rq; return p->on_cpu; }
static inline bool task_contributes_to_load(const struct task_struct *p)
{
	/* One reading of the state: both tests see the same one. */
	long state = READ_ONCE(p->state);
	return (state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) && !(state & TASK_NOLOAD);
}

static inline void __task_rq_unlock(struct rq *rq) { raw_spin_unlock(&rq->lock); }

/* __task_rq_lock()'s body (the caller holds p's pi_lock), inline in wake_up_new_task. */
static __always_inline struct rq *__task_rq_lock_inline(struct task_struct *p)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

/* task_rq_lock()'s body (and task_rq_lock itself), inline in the group change of every fork. */
static __always_inline struct rq *task_rq_lock_inline(struct task_struct *p, unsigned long *flags)
{
	for (;;) {
		*flags = __raw_spin_lock_irqsave(&p->pi_lock);
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		__raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

/*
 * The bodies of update_rq_clock, activate_task and deactivate_task, inline
 * in the wake-up and in __schedule, which run them on every context switch.
 */
static __always_inline void __update_rq_clock(struct rq *rq)
{
	if (rq->clock_skip_update & RQCF_ACT_SKIP)
		return;
	s64 delta = (s64)(sched_clock_read_pinned(cpu_of(rq)) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += (u64)delta;
	rq->clock_task += (u64)delta;
}

/* fair_enqueue: the fair class's enqueue (the wake-up passes the inline body). */
template <void (*fair_enqueue)(struct rq *, struct task_struct *, int) = enqueue_task_fair>
static __always_inline void __enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__update_rq_clock(rq);
	/* Queued and waiting, for the statistics (unless it only comes back from a change). */
	if (!(flags & ENQUEUE_RESTORE) && !p->sched_info.last_queued)
		p->sched_info.last_queued = rq_clock(rq);
	/* Mostly a fair task: a direct call then, not one through the class. */
	if (likely(p->sched_class == &fair_sched_class))
		fair_enqueue(rq, p, flags);
	else
		p->sched_class->enqueue_task(rq, p, flags);
}

/* fair_dequeue: the fair class's dequeue (the core's switch passes the inline body). */
template <void (*fair_dequeue)(struct rq *, struct task_struct *, int) = dequeue_task_fair>
static __always_inline void __dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE)) {
		/* The wait it served, if it was waiting. */
		unsigned long long delta = 0;
		if (p->sched_info.last_queued)
			delta = rq_clock(rq) - p->sched_info.last_queued;
		p->sched_info.last_queued = 0;
		p->sched_info.run_delay += delta;
		rq->rq_sched_info.run_delay += delta;
	}
	if (likely(p->sched_class == &fair_sched_class))
		fair_dequeue(rq, p, flags);
	else
		p->sched_class->dequeue_task(rq, p, flags);
}

template <void (*fair_enqueue)(struct rq *, struct task_struct *, int) = enqueue_task_fair>
static __always_inline void __activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	__enqueue_task<fair_enqueue>(rq, p, flags);
}

template <void (*fair_dequeue)(struct rq *, struct task_struct *, int) = dequeue_task_fair>
static __always_inline void __deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	__dequeue_task<fair_dequeue>(rq, p, flags);
}

/* add_nr_running() and sub_nr_running(), inline in the fair class's enqueue and dequeue. */
static __always_inline void __add_nr_running(struct rq *rq, unsigned int count)
{
	unsigned int prev = rq->nr_running;
	rq->nr_running = prev + count;
	if (prev < 2 && rq->nr_running >= 2 && rq->rd && !READ_ONCE(rq->rd->overload))
		WRITE_ONCE(rq->rd->overload, true);
}

static __always_inline void __sub_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running -= count;
}

/* resched_curr_lazy(); inline in the wake-up's preemption test. */
static __always_inline void __resched_curr_lazy(struct rq *rq)
{
	if (!sched_feat(PREEMPT_LAZY)) {
		resched_curr(rq);
		return;
	}
	struct task_struct *curr = rq->curr;
	if (test_tsk_need_resched_any(curr))
		return;
	set_tsk_thread_flag(curr, TIF_NEED_RESCHED_LAZY);
	int cpu = cpu_of(rq);
	if (cpu == smp_processor_id())
		return;
	smp_mb();
	if (!test_tsk_thread_flag(curr, TIF_POLLING_NRFLAG))
		sched_send_reschedule(cpu);
}

/* The fair class's own test, called (the wake-up has it inline: fair_wakeup.h). */
struct fair_preempt_call {
	static __always_inline void test(struct rq *rq, struct task_struct *p, int flags)
	{
		check_preempt_wakeup(rq, p, flags);
	}
};

/* check_preempt_curr(), inline in the wake-up. */
template <typename FairPreempt = fair_preempt_call>
static __always_inline void __check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	const struct sched_class *cls;
	if (p->sched_class == rq->curr->sched_class) {
		if (likely(p->sched_class == &fair_sched_class))
			FairPreempt::test(rq, p, flags);
		else
			rq->curr->sched_class->check_preempt_curr(rq, p, flags);
	} else {
		for_each_class(cls) {
			if (cls == rq->curr->sched_class)
				break;
			if (cls == p->sched_class) {
				resched_curr(rq);
				break;
			}
		}
	}
	/* The coming __schedule may use the clock as it stands. */
	if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
		rq_clock_skip_update(rq, true);
}

/* Moves a queued task that is not running between two run queues, both locked. */
static inline void move_queued_task_locked(struct rq *src, struct task_struct *p, struct rq *dst)
{
	lockdep_assert_held(&src->lock);
	lockdep_assert_held(&dst->lock);
	deactivate_task(src, p, 0);
	set_task_cpu(p, (unsigned int)dst->cpu);
	activate_task(dst, p, 0);
}

/*
 * Enters rq in a root-domain set of processors with more real-time or
 * deadline work than they can run. The bit must be visible before the
 * count: a puller that sees the count non-zero then finds the bit of every
 * counted processor.
 */
static inline void rd_overload_set(struct rq *rq, struct cpumask *mask, atomic_t *count)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, mask);
	smp_wmb();
	atomic_inc(count);
}

static inline void rd_overload_clear(struct rq *rq, struct cpumask *mask, atomic_t *count)
{
	if (!rq->online)
		return;
	atomic_dec(count);
	cpumask_clear_cpu((unsigned int)rq->cpu, mask);
}
static inline void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}

/* task_rq_unlock() with pi_lock's release in line. */
static __always_inline void task_rq_unlock_inline(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
	raw_spin_unlock(&rq->lock);
	__raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}

/*
 * Queue a callback to run after the switch with the lock retaken. The tail
 * entry of the list has a null next just like an entry on no list, so
 * membership is checked by walking the (at most a few entries long) list:
 * queueing the tail a second time would close the list into a ring.
 */
static inline void queue_balance_callback(struct rq *rq, struct callback_head *head,
					  void (*func)(struct rq *rq))
{
	if (head->next)
		return;
	for (struct callback_head *h = rq->balance_callback; h; h = h->next)
		if (h == head)
			return;
	head->func = (void (*)(struct callback_head *))func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

static inline void put_prev_task(struct rq *rq, struct task_struct *prev)
{
	prev->sched_class->put_prev_task(rq, prev);
}
static inline void set_curr_task(struct rq *rq, struct task_struct *curr)
{
	curr->sched_class->set_curr_task(rq);
}

#ifdef __cplusplus
extern "C" {
#endif
struct rq *finish_task_switch(struct task_struct *prev);
void preempt_schedule_common(void);
/* The reschedule interrupt to another processor. */
void sched_send_reschedule(int cpu);
/* Places a task on a processor without migration accounting (fork, idle). */
void __set_task_cpu(struct task_struct *p, unsigned int cpu);
#ifdef __cplusplus
}
#endif

/* Each processor's installed frequency hook, or null (cpufreq.cpp). */
DECLARE_PER_CPU(struct update_util_data *, cpufreq_update_util_data);

/*
 * cpufreq_update_util() for a caller that knows rq is this processor's:
 * the hook is read in place from this processor's slot, as
 * cpufreq_update_util_hook() reads it.
 */
static __always_inline void cpufreq_update_this_rq(struct rq *rq, unsigned int flags)
{
	/* One read of the slot (an RCU-sched pointer: the hook is freed only after a grace period). */
	struct update_util_data *data = this_cpu_read(cpufreq_update_util_data);
	if (data)
		data->func(data, rq->clock, flags);
}

/*
 * Tells the frequency governor of this processor that its load changed.
 * Only the processor's own queue speaks for it; the hook runs with the
 * queue lock held and must not sleep.
 */
static inline void cpufreq_update_util(struct rq *rq, unsigned int flags)
{
	if (rq != this_rq())
		return;
	cpufreq_update_this_rq(rq, flags);
}
