/*
 * Task wake-up: the only way a sleeping task becomes runnable again. Also
 * the wake queues, the remote wake list with the reschedule interrupt's
 * scheduler work, and the waits and kicks built on top.
 */
#include "sched.h"
#include "task_group.h"
#include "fair_enqueue.h"
#include "fair_wakeup.h"
#include <varno/trace_events_sched.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/interrupt.h>
#include <varno/rcupdate.h>
#include <varno/wait.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/wait_bit.h>
#include <varno/atomic.h>


/* ---- Choosing a processor ---- */

extern "C" int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
	return __select_task_rq(p, cpu, sd_flags, wake_flags);
}

/* Places a task on a processor without migration accounting (fork, idle). */
extern "C" void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	__set_task_cpu_inline(p, cpu);
}

extern "C" void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	WARN_ON_ONCE(p->state != TASK_RUNNING && p->state != TASK_WAKING && !p->on_rq);
	WARN_ON_ONCE(p->state == TASK_RUNNING && p->sched_class == &fair_sched_class &&
		     p->on_rq && !task_on_rq_migrating(p));

	trace_sched_migrate_task(p, (int)new_cpu);
	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p);
		p->se.nr_migrations++;
		p->sched_migrated = 1;
	}
	__set_task_cpu(p, new_cpu);
}

/* ---- The wake-up steps ---- */

static inline void update_avg(u64 *avg, u64 sample)
{
	s64 diff = (s64)(sample - *avg);
	*avg += (u64)(diff >> 3);
}

/* ttwu_do_wakeup() and ttwu_do_activate(), inline in the local wake-up of try_to_wake_up. */
static __always_inline void do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	__check_preempt_curr<fair_preempt_inline>(rq, p, wake_flags);
	p->state = TASK_RUNNING;
	trace_sched_wakeup(p);

	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);

	if (rq->idle_stamp) {
		u64 delta = rq_clock(rq) - rq->idle_stamp;
		u64 max = 2 * rq->max_idle_balance_cost;
		update_avg(&rq->avg_idle, delta);
		if (rq->avg_idle > max)
			rq->avg_idle = max;
		rq->idle_stamp = 0;
	}
}

/*
 * waking: the caller set p's state to waking under p's pi_lock, which it
 * still holds, so activate_task's sleeper test (an uninterruptible state)
 * is known to fail.
 */
template <bool waking = false>
static __always_inline void do_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
	int en_flags = ENQUEUE_WAKEUP;
	if (wake_flags & WF_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (waking)
		__enqueue_task<fair_enqueue_task>(rq, p, en_flags);
	else
		__activate_task<fair_enqueue_task>(rq, p, en_flags);
	p->on_rq = TASK_ON_RQ_QUEUED;
	do_wakeup(rq, p, wake_flags);
}

extern "C" void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	do_wakeup(rq, p, wake_flags);
}

extern "C" void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
	do_activate(rq, p, wake_flags);
}

/* The task never left its run queue: make it running again in place. */
static int ttwu_remote(struct task_struct *p, int wake_flags)
{
	int ret = 0;
	struct rq *rq = __task_rq_lock(p);
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		ttwu_do_wakeup(rq, p, wake_flags);
		ret = 1;
	}
	__task_rq_unlock(rq);
	return ret;
}

/* Sets the target's need-resched flag if it polls for it; false when it does not poll. */
static bool set_nr_if_polling(struct task_struct *p)
{
	unsigned long *flags = &p->thread_info.flags;
	unsigned long val = AtomicRef(*flags).load(MemoryOrder::Relaxed);
	for (;;) {
		if (!(val & _TIF_POLLING_NRFLAG))
			return false;
		if (val & _TIF_NEED_RESCHED)
			return true;
		if (AtomicRef(*flags).compare_exchange(val, val | _TIF_NEED_RESCHED,
						       MemoryOrder::SeqCst, MemoryOrder::Relaxed))
			return true;
	}
}

extern "C" void sched_ttwu_pending(void)
{
	struct rq *rq = this_rq();
	struct llist_node *llist = llist_del_all(&rq->wake_list);
	if (!llist)
		return;

	/* The pushers add at the head: process in the order they arrived. */
	struct llist_node *ordered = nullptr;
	while (llist) {
		struct llist_node *next = llist->next;
		llist->next = ordered;
		ordered = llist;
		llist = next;
	}

	/* Explicit calls: a woken task's push may drop and retake rq->lock. */
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	while (ordered) {
		struct task_struct *p = container_of(ordered, struct task_struct, wake_entry);
		ordered = ordered->next;
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void ttwu_queue_remote(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);
	p->sched_remote_wakeup = !!(wake_flags & WF_MIGRATED);
	if (llist_add(&p->wake_entry, &rq->wake_list)) {
		if (!set_nr_if_polling(rq->idle))
			sched_send_reschedule(cpu);
		else
			trace_sched_wake_idle_without_ipi(cpu);
	}
}

static __always_inline void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);
	if (sched_feat(TTWU_QUEUE) && !cpus_share_cache(smp_processor_id(), cpu)) {
		sched_clock_cpu(cpu); /* keeps the per-processor clocks in step */
		ttwu_queue_remote(p, cpu, wake_flags);
		return;
	}
	/* Explicit calls: the woken task's push may drop and retake rq->lock. */
	raw_spin_lock(&rq->lock);
	do_activate<true>(rq, p, wake_flags);
	/*
	 * The caller's pi_lock keeps preemption off: this release cannot reach
	 * a preemption point, so the test for one is left out.
	 */
	arch_spin_unlock(&rq->lock.raw_lock);
	preempt_enable_no_resched();
}

/* The wake-up counters; the caller has found the statistics on. */
static noinline void ttwu_stat_count(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = this_rq();
	int this_cpu = smp_processor_id();
	if (cpu == this_cpu) {
		rq->ttwu_local++;
		p->se.statistics.nr_wakeups_local++;
	} else {
		p->se.statistics.nr_wakeups_remote++;
		rcu_read_lock();
		for (struct sched_domain *sd = rq->sd; sd; sd = sd->parent) {
			if (cpumask_test_cpu(cpu, sched_domain_span(sd))) {
				sd->ttwu_wake_remote++;
				break;
			}
		}
		rcu_read_unlock();
	}
	if (wake_flags & WF_MIGRATED)
		p->se.statistics.nr_wakeups_migrate++;
	rq->ttwu_count++;
	p->se.statistics.nr_wakeups++;
	if (wake_flags & WF_SYNC)
		p->se.statistics.nr_wakeups_sync++;
}

/* Most systems run with the statistics off: the test stays in line. */
static __always_inline void ttwu_stat(struct task_struct *p, int cpu, int wake_flags)
{
	if (unlikely(sched_schedstats_enabled > 0))
		ttwu_stat_count(p, cpu, wake_flags);
}

/* try_to_wake_up(); wake_up_process() has its own copy, for its constant state and flags. */
static __always_inline int ttwu_body(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int cpu, success = 0;

	/*
	 * Taking pi_lock orders the waker's condition store before the state
	 * test: its locked exchange is a full barrier, and the compiler
	 * barrier keeps the caller's stores before it. The lock and its
	 * release are inline: every wake-up takes them, and most find the
	 * task asleep or running with nothing else to do.
	 */
	barrier();
	flags = __raw_spin_lock_irqsave(&p->pi_lock);

	if (!(p->state & (long)state)) {
		/*
		 * A task sleeping on a sleeping spinlock keeps its real state in
		 * saved_state: an ordinary wake-up of that state makes it running
		 * once it holds the lock.
		 */
		if (!(wake_flags & WF_LOCK_SLEEPER) && (p->saved_state & (long)state)) {
			p->saved_state = TASK_RUNNING;
			success = 1;
		}
		goto out;
	}

	trace_sched_waking(p);
	if (!(wake_flags & WF_LOCK_SLEEPER))
		p->saved_state = TASK_RUNNING;
	success = 1;

	cpu = (int)task_cpu(p);
	smp_rmb();
	if (p->on_rq && ttwu_remote(p, wake_flags))
		goto stat;

	/* Wait for the task's last switch-out to finish before moving it. */
	smp_rmb();
	while (AtomicRef(p->on_cpu).load(MemoryOrder::Acquire))
		cpu_relax();

	p->sched_contributes_to_load = task_contributes_to_load(p);
	p->state = TASK_WAKING;

	cpu = __select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
	if ((int)task_cpu(p) != cpu) {
		wake_flags |= WF_MIGRATED;
		set_task_cpu(p, (unsigned int)cpu);
	}

	ttwu_queue(p, cpu, wake_flags);
stat:
	ttwu_stat(p, cpu, wake_flags);
out:
	__raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

extern "C" int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	return ttwu_body(p, state, wake_flags);
}

extern "C" int wake_up_process(struct task_struct *p)
{
	return ttwu_body(p, TASK_NORMAL, 0);
}

extern "C" int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

extern "C" int wake_up_lock_sleeper(struct task_struct *p)
{
	return try_to_wake_up(p, TASK_UNINTERRUPTIBLE, WF_LOCK_SLEEPER);
}

extern "C" int default_wake_function(wait_queue_t *curr, unsigned int mode, int wake_flags, void *key)
{
	return try_to_wake_up(static_cast<struct task_struct *>(curr->private_data), mode, wake_flags);
}

/* ---- Wake queues ---- */

extern "C" void __wake_q_add(struct wake_q_head *head, struct task_struct *task, bool sleeper)
{
	struct wake_q_node *node = sleeper ? &task->wake_q_sleeper : &task->wake_q;
	struct wake_q_node *expected = nullptr;

	/* Already queued elsewhere: that queue's wake-up serves this one too. */
	if (!AtomicRef(node->next).compare_exchange(expected, WAKE_Q_TAIL,
						    MemoryOrder::SeqCst, MemoryOrder::Relaxed))
		return;

	get_task_struct(task);
	*head->lastp = node;
	head->lastp = &node->next;
}

extern "C" void __wake_up_q(struct wake_q_head *head, bool sleeper)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		BUG_ON(!node);
		struct task_struct *task = sleeper ? container_of(node, struct task_struct, wake_q_sleeper)
						   : container_of(node, struct task_struct, wake_q);
		node = node->next;
		/* Cleared before the wake-up: the task may be queued again at once. */
		if (sleeper)
			WRITE_ONCE(task->wake_q_sleeper.next, nullptr);
		else
			WRITE_ONCE(task->wake_q.next, nullptr);
		if (sleeper)
			wake_up_lock_sleeper(task);
		else
			wake_up_process(task);
		put_task_struct(task);
	}
}

/* ---- The reschedule interrupt ---- */

static bool got_nohz_idle_kick(void)
{
	struct rq *rq = this_rq();
	if (!test_bit(NOHZ_BALANCE_KICK, &rq->nohz_flags))
		return false;
	if (idle_cpu(smp_processor_id()) && !need_resched())
		return true;
	clear_bit(NOHZ_BALANCE_KICK, &rq->nohz_flags);
	return false;
}

extern "C" void scheduler_ipi(void)
{
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();

	if (llist_empty(&this_rq()->wake_list) && !got_nohz_idle_kick())
		return;

	irq_enter();
	sched_ttwu_pending();
	if (unlikely(got_nohz_idle_kick())) {
		this_rq()->idle_balance = 1;
		raise_softirq_irqoff(SCHED_SOFTIRQ);
	}
	irq_exit();
}

/* ---- Waiting for and kicking other tasks ---- */

DEFINE_TRACE(sched_wait_task);
DEFINE_TRACE(sched_waking);

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	for (;;) {
		while (READ_ONCE(p->on_cpu)) {
			if (match_state) {
				unsigned long flags;
				bool missmatch = false;
				raw_spin_lock_irqsave(&p->pi_lock, flags);
				if (p->state != match_state && p->saved_state != match_state)
					missmatch = true;
				raw_spin_unlock_irqrestore(&p->pi_lock, flags);
				if (missmatch)
					return 0;
			}
			cpu_relax();
		}

		unsigned long flags;
		struct rq *rq = task_rq_lock(p, &flags);
		trace_sched_wait_task(p);
		int running = p->on_cpu;
		int queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		if (!match_state || p->state == match_state || p->saved_state == match_state)
			ncsw = p->nvcsw | (1UL << 63);
		task_rq_unlock(rq, p, &flags);

		if (unlikely(!ncsw))
			return 0;
		if (unlikely(running)) {
			cpu_relax();
			continue;
		}
		if (unlikely(queued)) {
			/* Preempted, not sleeping: give it a tick's time to get off its CPU. */
			ktime_t to = ktime_set(0, NSEC_PER_SEC / HZ);

			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout(&to, HRTIMER_MODE_REL);
			continue;
		}
		return ncsw;
	}
}

extern "C" void kick_process(struct task_struct *p)
{
	preempt_disable();
	int cpu = (int)task_cpu(p);
	if (cpu != smp_processor_id() && task_curr(p))
		sched_send_reschedule(cpu);
	preempt_enable();
}

extern "C" void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	if (!is_idle_task(READ_ONCE(rq->curr)))
		goto out;
	if (!set_nr_if_polling(rq->idle)) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (is_idle_task(rq->curr))
			sched_send_reschedule(cpu);
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	} else {
		trace_sched_wake_idle_without_ipi(cpu);
	}
out:
	rcu_read_unlock();
}

extern "C" void wake_up_nohz_cpu(int cpu)
{
	if (!cpu_online(cpu))
		return;
	if (cpu == smp_processor_id())
		return;
	struct task_struct *idle = cpu_rq(cpu)->idle;
	unsigned long old = AtomicRef(idle->thread_info.flags).fetch_or(_TIF_NEED_RESCHED,
									MemoryOrder::SeqCst);
	if (!(old & _TIF_POLLING_NRFLAG))
		sched_send_reschedule(cpu);
	else
		trace_sched_wake_idle_without_ipi(cpu);
}

extern "C" int get_nohz_timer_target(void)
{
	preempt_disable();
	int cpu = smp_processor_id();
	int target = cpu;
	if (!idle_cpu(cpu))
		goto out;
	rcu_read_lock();
	for (struct sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent) {
		int i;
		for_each_cpu(i, sched_domain_span(sd)) {
			if (i == cpu)
				continue;
			if (!idle_cpu(i)) {
				target = i;
				rcu_read_unlock();
				goto out;
			}
		}
	}
	rcu_read_unlock();
out:
	preempt_enable();
	return target;
}

/* ---- Bit-wait heads ---- */

#define WAIT_TABLE_BITS 8
#define WAIT_TABLE_SIZE (1 << WAIT_TABLE_BITS)

extern "C" {
wait_queue_head_t bit_wait_table[WAIT_TABLE_SIZE];
}

extern "C" wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
	unsigned long key = ((unsigned long)word << 6) | (unsigned long)bit;
	unsigned long idx = (key * 0x61c8864680b583ebUL) >> (64 - WAIT_TABLE_BITS);
	return &bit_wait_table[idx];
}
