/*
 * The scheduler's share of a task's life: the child's state at fork, its
 * first wake-up, the final schedule of an exiting task, and the
 * per-processor idle tasks. A new task's first return from the switch
 * (schedule_tail) lives beside the switch, in core.cpp.
 */
#include "sched.h"
#include "fair_enqueue.h"
#include "fair_wakeup.h"
#include <varno/trace_events_sched.h>
#include <varno/sched/mm.h>
#include <varno/ftrace.h>
#include <asm/mmu_context.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/sched/numa_balancing.h>
#include <varno/jiffies.h>
#include <varno/mm_space.h>
#include <varno/stop_machine.h>
#include <uapi/varno/sched.h>
#include <asm/word_string.h>

/* Clone flag: the child shares the parent's address space. */
#define CLONE_VM_FLAG 0x00000100UL

/* __sched_fork()'s body, inline in sched_fork. */
static __always_inline void sched_fork_clear(unsigned long clone_flags, struct task_struct *p)
{
	p->on_rq = 0;

	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	p->se.cfs_rq = nullptr;
	static_assert(sizeof(p->se.statistics) % 8 == 0);
	zero_words(&p->se.statistics, sizeof(p->se.statistics));

	RB_CLEAR_NODE(&p->dl.rb_node);
	dl_task_timer_init(&p->dl);
	dl_params_clear(p);

	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	p->rt.on_rq = 0;
	p->rt.on_list = 0;

	INIT_HLIST_HEAD(&p->preempt_notifiers);

	/* NUMA placement: a space with its first user waits the scan delay before its first scan. */
	if (p->mm && atomic_read(&p->mm->mm_users) == 1) {
		p->mm->numa_next_scan = jiffies + msecs_to_jiffies(sysctl_numa_balancing_scan_delay);
		p->mm->numa_scan_seq = 0;
	}
	p->numa_preferred_nid = (clone_flags & CLONE_VM_FLAG) ? current->numa_preferred_nid : -1;
	p->node_stamp = 0;
	p->numa_scan_seq = p->mm ? p->mm->numa_scan_seq : 0;
	p->numa_scan_period = sysctl_numa_balancing_scan_delay;
	p->numa_work.next = &p->numa_work;
	p->numa_faults = nullptr;
	p->last_task_numa_placement = 0;
	p->last_sum_exec_runtime = 0;
	p->numa_group = nullptr;
}

extern "C" void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	sched_fork_clear(clone_flags, p);
}

static inline bool policy_is_rt_or_dl(unsigned int policy)
{
	return policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE;
}

extern "C" int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	unsigned long flags;

	preempt_disable();
	int cpu = smp_processor_id();

	sched_fork_clear(clone_flags, p);
	/* Nothing may wake or queue the child until wake_up_new_task. */
	p->state = TASK_NEW;
	/* A boost inherited through a lock is not passed on. */
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (policy_is_rt_or_dl(p->policy)) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p);
		p->sched_reset_on_fork = 0;
	}

	if (dl_prio(p->prio)) {
		preempt_enable();
		return -EAGAIN;
	}
	p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
	entity_init_runnable_average(&p->se);

	/* pi_lock in line, as in wake_up_new_task. */
	flags = __raw_spin_lock_irqsave(&p->pi_lock);
	__set_task_cpu_inline(p, (unsigned int)cpu);
	if (likely(p->sched_class == &fair_sched_class))
		fair_fork_task<__update_rq_clock>(p);
	else if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	__raw_spin_unlock_irqrestore(&p->pi_lock, flags);

	static_assert(sizeof(p->sched_info) % 8 == 0);
	zero_words(&p->sched_info, sizeof(p->sched_info));
	p->on_cpu = 0;
	p->thread_info.preempt_lazy_count = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);

	preempt_enable();
	return 0;
}

extern "C" void wake_up_new_task(struct task_struct *p)
{
	/* pi_lock in line, as in the wake-up. */
	unsigned long flags = __raw_spin_lock_irqsave(&p->pi_lock);
	p->state = TASK_RUNNING;
	__set_task_cpu_inline(p, (unsigned int)__select_task_rq(p, (int)task_cpu(p), SD_BALANCE_FORK, 0));
	struct rq *rq = __task_rq_lock_inline(p);
	entity_post_init_util_avg(&p->se);
	/*
	 * Once per fork: the inline bodies, as in the wake-up. p's state is
	 * running, set above under pi_lock, so activate_task's sleeper test
	 * (an uninterruptible state) is known to fail.
	 */
	__enqueue_task<fair_enqueue_task>(rq, p, 0);
	p->on_rq = TASK_ON_RQ_QUEUED;
	trace_sched_wakeup_new(p);
	__check_preempt_curr<fair_preempt_inline>(rq, p, WF_FORK);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	/* pi_lock keeps preemption off: this release cannot reach a preemption point. */
	arch_spin_unlock(&rq->lock.raw_lock);
	preempt_enable_no_resched();
	__raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

extern "C" __noreturn void do_task_dead(void)
{
	/* A wake-up that already passed its state test must finish before the state becomes dead. */
	smp_mb();
	while (raw_spin_is_locked(&current->pi_lock))
		cpu_relax();

	current->flags |= PF_NOFREEZE;
	__set_current_state(TASK_DEAD);
	__schedule(false);
	BUG();
	for (;;)
		cpu_relax();
}

/* Program execution: the best moment to move a task, its memory footprint is smallest. */
extern "C" void sched_exec(void)
{
	struct task_struct *p = current;

	RawSpinLockIrqSave guard{ p->pi_lock };
	int dest = p->sched_class->select_task_rq(p, (int)task_cpu(p), SD_BALANCE_EXEC, 0);
	if (dest == smp_processor_id() || !cpu_active(dest))
		return;
	struct migration_arg arg = { p, dest };
	guard.unlock();
	stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

extern "C" void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_lock(&rq->lock);

	__sched_fork(0, idle);
	idle->state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();

	/* The common affinity operation, done in place: the run queue may not be ready for the general path. */
	cpumask_clear(&idle->cpus_allowed);
	cpumask_set_cpu((unsigned int)cpu, &idle->cpus_allowed);
	idle->nr_cpus_allowed = 1;
	__set_task_cpu(idle, (unsigned int)cpu);

	rq->curr = rq->idle = idle;
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;

	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

	per_cpu(__preempt_count, cpu) = PREEMPT_ENABLED;
	idle->thread_info.preempt_lazy_count = 0;
	idle->sched_class = &idle_sched_class;
	ftrace_graph_init_idle_task(idle, cpu);
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

extern "C" void init_idle_bootup_task(struct task_struct *idle)
{
	idle->sched_class = &idle_sched_class;
}

extern "C" {
DEFINE_PER_CPU(struct mm_struct *, idle_last_mm);
}

extern "C" void idle_task_exit(void)
{
	BUG_ON(cpu_online(smp_processor_id()));
	struct mm_struct *mm = current->active_mm;

	/* The dying CPU lets go of a borrowed address space; its reference goes when the CPU is dead. */
	if (mm != &init_mm)
		switch_mm(mm, &init_mm, current);
	this_cpu_write(idle_last_mm, mm);
}
