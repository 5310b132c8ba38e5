/*
 * Processor time accounting by tick sampling.
 *
 * Each tick is charged whole to one place, chosen by what the tick
 * interrupted: user or nice time of the task, guest time of a task running
 * a virtual CPU, interrupt, soft-interrupt or system time, or idle or I/O
 * wait time of the processor. Time the hypervisor reports stolen is charged
 * first and replaces the tick's normal charge. Everything here runs on the
 * ticking processor with interrupts off and touches only its own counters
 * and the interrupted task.
 */
#include <varno/taskstats.h>
#include "sched.h"
#include "cputime_internal.h"
#include "cputimer.h"
#include <varno/sched/cputime.h>
#include <varno/sched/policy.h>
#include <varno/sched/signal.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <varno/interrupt.h>
#include <varno/jump_label.h>
#include <asm/paravirt.h>
#include <asm/paravirt_types.h>

extern "C" {
DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
}

static inline void task_group_account_field(struct task_struct *p, int index, u64 tmp)
{
	/* The tick runs with interrupts off: the plain per-processor add cannot be torn. */
	kcpustat_this_cpu->cpustat[index] += tmp;
	cpuacct_account_field(p, index, tmp);
}

static inline void account_group_user_time(struct task_struct *p, cputime_t cputime)
{
	if (cputimer_running(p))
		atomic64_add((s64)cputime, &p->signal->cputimer.cputime_atomic.utime);
}

static inline void account_group_system_time(struct task_struct *p, cputime_t cputime)
{
	if (cputimer_running(p))
		atomic64_add((s64)cputime, &p->signal->cputimer.cputime_atomic.stime);
}

extern "C" void account_group_exec_runtime(struct task_struct *p, u64 ns)
{
	group_exec_runtime_add(p, ns);
}

extern "C" void account_user_time(struct task_struct *p, cputime_t cputime,
				  cputime_t cputime_scaled)
{
	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	acct_account_cputime(p);

	int index = task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
	task_group_account_field(p, index, cputime);
}

/* Time of a task running a virtual CPU: user time to it, guest time to the processor. */
static void account_guest_time(struct task_struct *p, cputime_t cputime, cputime_t cputime_scaled)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;

	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	p->gtime += cputime;

	if (task_nice(p) > 0) {
		cpustat[CPUTIME_NICE] += cputime;
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		cpustat[CPUTIME_USER] += cputime;
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

static void __account_system_time(struct task_struct *p, cputime_t cputime,
				  cputime_t cputime_scaled, int index)
{
	p->stime += cputime;
	p->stimescaled += cputime_scaled;
	account_group_system_time(p, cputime);
	acct_account_cputime(p);
	task_group_account_field(p, index, cputime);
}

extern "C" void account_system_time(struct task_struct *p, int hardirq_offset, cputime_t cputime,
				    cputime_t cputime_scaled)
{
	unsigned long nest = (unsigned long)preempt_count() & CPUTIME_IRQ_NEST_MASK;
	int index;

	/* Only the interrupt that samples us sits on the guest: the guest was running. */
	if ((p->flags & PF_VCPU) && nest == (unsigned long)hardirq_offset) {
		account_guest_time(p, cputime, cputime_scaled);
		return;
	}

	if ((nest & CPUTIME_HARDIRQ_MASK) != (unsigned long)hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;

	__account_system_time(p, cputime, cputime_scaled, index);
}

extern "C" void account_steal_time(cputime_t cputime)
{
	kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime;
}

extern "C" void account_idle_time(cputime_t cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	struct rq *rq = this_rq();

	if (atomic_read(&rq->nr_iowait) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

/*
 * Charges the whole ticks the hypervisor stole since the last call and
 * returns how many. The remainder below a tick stays in the steal clock's
 * lead over prev_steal_time, to be charged once it adds up.
 */
static cputime_t steal_account_process_tick(void)
{
	if (!static_branch_unlikely(&paravirt_steal_enabled))
		return 0;

	struct rq *rq = this_rq();
	u64 steal = pv_time_ops.steal_clock(smp_processor_id());

	steal -= rq->prev_steal_time;
	cputime_t steal_ct = nsecs_to_cputime(steal);
	if (!steal_ct)
		return 0;
	account_steal_time(steal_ct);
	rq->prev_steal_time += cputime_to_nsecs(steal_ct);
	return steal_ct;
}

extern "C" void account_process_tick(struct task_struct *p, int user_tick)
{
	cputime_t one = cputime_one_jiffy;
	struct rq *rq = this_rq();

	if (steal_account_process_tick())
		return;

	if (user_tick)
		account_user_time(p, one, one);
	else if (p != rq->idle ||
		 ((unsigned long)preempt_count() & CPUTIME_IRQ_NEST_MASK) != CPUTIME_HARDIRQ_OFFSET)
		/* Anything but the bare tick over the idle task is work, even on the idle task. */
		account_system_time(p, CPUTIME_HARDIRQ_OFFSET, one, one);
	else
		account_idle_time(one);
}

extern "C" void account_idle_ticks(unsigned long ticks)
{
	cputime_t steal = steal_account_process_tick();

	if (steal < ticks)
		account_idle_time(jiffies_to_cputime(ticks - steal));
}

/*
 * The split of curr against prev, with the lock's uncontended turns in
 * line: the group's report (every reaping of a group leader) runs it in
 * line, cputime_adjust is the same body for the other callers.
 */
static __always_inline void cputime_adjust_body(struct task_cputime *curr, struct prev_cputime *prev,
						cputime_t *ut, cputime_t *st)
{
	unsigned long flags;
	u64 utime, stime;

	/* Serialises concurrent readers so each sees a split no smaller than the last. */
	flags = __raw_spin_lock_irqsave(&prev->lock);
	cputime_split(nsecs_to_cputime(curr->sum_exec_runtime), curr->utime, curr->stime,
		      &prev->utime, &prev->stime, &utime, &stime);
	__raw_spin_unlock_irqrestore(&prev->lock, flags);
	*ut = (cputime_t)utime;
	*st = (cputime_t)stime;
}

extern "C" void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev,
			       cputime_t *ut, cputime_t *st)
{
	cputime_adjust_body(curr, prev, ut, st);
}

extern "C" void task_cputime_adjusted(struct task_struct *p, cputime_t *ut, cputime_t *st)
{
	struct task_cputime cputime = {
		.utime = (cputime_t)p->utime,
		.stime = (cputime_t)p->stime,
		.sum_exec_runtime = p->se.sum_exec_runtime,
	};

	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

/*
 * The thread group's totals: the exited threads' sums plus every live
 * thread's. A writer (an exiting thread folding its times in) makes the
 * lockless pass retry once, holding the group's stats lock. Finding a
 * write in progress, the lockless pass sleeps on that lock, boosting a
 * preempted writer, instead of spinning. tsk may have been reaped
 * already (only its task pinned): its signal handlers are gone, its
 * signal_struct is not.
 */
static __always_inline void thread_group_cputime_body(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	struct task_struct *t;
	int seq = 0;

	/* Our own run time up to now; other running threads' only up to their last tick. */
	if (same_thread_group(current, tsk))
		(void)task_sched_runtime(current);

	rcu_read_lock();
again:
	read_seqbegin_or_lock(&sig->stats_lock, &seq);
	times->utime = (cputime_t)sig->utime;
	times->stime = (cputime_t)sig->stime;
	times->sum_exec_runtime = sig->sum_sched_runtime;
	for_each_thread(tsk, t) {
		times->utime += (cputime_t)t->utime;
		times->stime += (cputime_t)t->stime;
		times->sum_exec_runtime += t->se.sum_exec_runtime;
	}
	if (need_seqretry(&sig->stats_lock, seq)) {
		seq = 1;
		goto again;
	}
	done_seqretry(&sig->stats_lock, seq);
	rcu_read_unlock();
}

extern "C" void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	thread_group_cputime_body(tsk, times);
}

/* Both steps in line: the waiter that reaps a group leader makes this report each time. */
extern "C" void thread_group_cputime_adjusted(struct task_struct *p, cputime_t *ut, cputime_t *st)
{
	struct task_cputime cputime;

	thread_group_cputime_body(p, &cputime);
	cputime_adjust_body(&cputime, &p->signal->prev_cputime, ut, st);
}
