/*
 * Expedited grace periods.
 *
 * Instead of waiting for CPUs to pass quiescent states on their own, the
 * driver interrupts every CPU that might be inside a read-side section and
 * asks it to report at once. The expedited masks (expmask family) and
 * expedited_sequence live beside the normal ones in the same node tree.
 *
 * Concurrent requests merge through a funnel of per-node sequence requests
 * (exp_seq_rq): a caller that finds a node already asked for a grace period
 * covering its snapshot sleeps on that node's queue instead of going on to
 * exp_mutex, so one expedited grace period serves everyone who arrived
 * before it started. Each node has four queues chosen by bits 1-2 of the
 * sequence so that waiters for the next grace period are not woken by the
 * end of the current one.
 */
#include "tree.h"
#include "rcu.h"
#include <varno/rcupdate_wait.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/swait.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

/* Runs one expedited grace period from a work queue once the scheduler is fully up. */
struct rcu_exp_work {
	smp_call_func_t rew_func;
	struct rcu_state *rew_rsp;
	unsigned long rew_s;
	struct work_struct rew_work;
};

namespace {

void rcu_exp_gp_seq_start(struct rcu_state *rsp)
{
	rcu_seq_start(&rsp->expedited_sequence);
}

void rcu_exp_gp_seq_end(struct rcu_state *rsp)
{
	rcu_seq_end(&rsp->expedited_sequence);
	smp_mb(); /* the end is visible before any waiter is woken */
}

/* The first sequence value at which a grace period that starts after now has ended. */
unsigned long rcu_exp_gp_seq_snap(struct rcu_state *rsp)
{
	smp_mb(); /* the caller's prior updates come before the snapshot */
	return rcu_seq_snap(&rsp->expedited_sequence);
}

bool rcu_exp_gp_seq_done(struct rcu_state *rsp, unsigned long s)
{
	return rcu_seq_done(&rsp->expedited_sequence, s);
}

bool sync_exp_work_done(struct rcu_state *rsp, atomic_long_t *stat, unsigned long s)
{
	if (rcu_exp_gp_seq_done(rsp, s)) {
		atomic_long_add(1, stat);
		smp_mb(); /* the caller's later accesses come after the grace period */
		return true;
	}
	return false;
}

/* No CPU and no queued reader of this node still holds up the expedited grace period. */
bool sync_rcu_preempt_exp_done(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->exp_tasks) == nullptr && READ_ONCE(rnp->expmask) == 0;
}

/*
 * CPUs that came online since the last expedited grace period join the
 * participation masks; a leaf that had none joins its ancestors. The masks
 * only grow: offline CPUs are reported when the CPUs are selected.
 */
void sync_exp_reset_tree_hotplug(struct rcu_state *rsp)
{
	int ncpus = READ_ONCE(rsp->ncpus);
	struct rcu_node *rnp;
	unsigned long flags;

	if (ncpus == rsp->ncpus_snap)
		return;
	rsp->ncpus_snap = ncpus;

	rcu_for_each_leaf_node(rsp, rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->expmaskinit == rnp->expmaskinitnext) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		unsigned long oldmask = rnp->expmaskinit;
		rnp->expmaskinit = rnp->expmaskinitnext;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

		if (oldmask)
			continue;
		unsigned long mask = rnp->grpmask;
		for (struct rcu_node *rnp_up = rnp->parent; rnp_up; rnp_up = rnp_up->parent) {
			bool done;

			raw_spin_lock_irqsave_rcu_node(rnp_up, flags);
			done = rnp_up->expmaskinit != 0;
			rnp_up->expmaskinit |= mask;
			raw_spin_unlock_irqrestore_rcu_node(rnp_up, flags);
			if (done)
				break;
			mask = rnp_up->grpmask;
		}
	}
}

void sync_exp_reset_tree(struct rcu_state *rsp)
{
	struct rcu_node *rnp;
	unsigned long flags;

	sync_exp_reset_tree_hotplug(rsp);
	rcu_for_each_node_breadth_first(rsp, rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		WARN_ON_ONCE(rnp->expmask);
		rnp->expmask = rnp->expmaskinit;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

/*
 * Returns true when another caller's grace period already covered s.
 * Otherwise returns with exp_mutex held and the grace period started.
 */
bool exp_funnel_lock(struct rcu_state *rsp, unsigned long s)
{
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, raw_smp_processor_id());
	struct rcu_node *rnp = rdp->mynode;
	struct rcu_node *rnp_root = rcu_get_root(rsp);

	/* Low contention: go straight for the mutex. */
	if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
	    (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) &&
	    mutex_trylock(&rsp->exp_mutex))
		goto fastpath;

	for (; rnp; rnp = rnp->parent) {
		if (sync_exp_work_done(rsp, &rdp->exp_workdone1, s))
			return true;

		spin_lock(&rnp->exp_lock);
		if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
			/* Someone asked for a grace period that covers us: wait for it. */
			spin_unlock(&rnp->exp_lock);
			wait_event(rnp->exp_wq[(s >> 1) & 0x3],
				   sync_exp_work_done(rsp, &rdp->exp_workdone2, s));
			return true;
		}
		rnp->exp_seq_rq = s;
		spin_unlock(&rnp->exp_lock);
	}
	mutex_lock(&rsp->exp_mutex);
fastpath:
	if (sync_exp_work_done(rsp, &rdp->exp_workdone3, s)) {
		mutex_unlock(&rsp->exp_mutex);
		return true;
	}
	rcu_exp_gp_seq_start(rsp);
	return false;
}

/*
 * Interrupt every CPU that might be inside a read-side section; report the
 * rest (idle, offline, this one) at once. Idle and offline CPUs are never
 * disturbed.
 */
void sync_rcu_exp_select_cpus(struct rcu_state *rsp, smp_call_func_t func)
{
	struct rcu_node *rnp;
	unsigned long flags;
	int cpu;

	sync_exp_reset_tree(rsp);
	rcu_for_each_leaf_node(rsp, rnp) {
		unsigned long mask_ofl_test = 0;
		unsigned long mask_ofl_ipi;

		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
			unsigned long mask = leaf_node_cpu_bit(rnp, cpu);

			if (raw_smp_processor_id() == cpu ||
			    rcu_dynticks_in_eqs(rcu_dynticks_snap(rdp->dynticks)) ||
			    !(rnp->qsmaskinitnext & mask))
				mask_ofl_test |= mask;
		}
		mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;

		/* Every reader queued now began before this expedited grace period. */
		if (rcu_preempt_has_tasks(rnp))
			rnp->exp_tasks = rnp->blkd_tasks.next;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

		for_each_leaf_node_possible_cpu(rnp, cpu) {
			unsigned long mask = leaf_node_cpu_bit(rnp, cpu);

			if (!(mask_ofl_ipi & mask))
				continue;
			for (;;) {
				if (!smp_call_function_single(cpu, func, rsp, 0)) {
					mask_ofl_ipi &= ~mask;
					break;
				}
				/* The CPU is going offline: retry while it still counts as online. */
				raw_spin_lock_irqsave_rcu_node(rnp, flags);
				if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
					raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
					schedule_timeout_uninterruptible(1);
					continue;
				}
				/* Gone, or it reported meanwhile: report offline only if still needed. */
				if (!(rnp->expmask & mask))
					mask_ofl_ipi &= ~mask;
				raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
				break;
			}
		}
		/* What is left of mask_ofl_ipi went offline before it could be interrupted. */
		mask_ofl_ipi |= mask_ofl_test;
		rcu_report_exp_cpu_mult(rsp, rnp, mask_ofl_ipi, false);
	}
}

/* Queued readers from exp_tasks to the end of the list; returns how many. */
int rcu_print_task_exp_stall(struct rcu_node *rnp)
{
	int ndetected = 0;

	if (!rnp->exp_tasks)
		return 0;
	for (struct list_head *pos = rnp->exp_tasks; pos != &rnp->blkd_tasks; pos = pos->next) {
		struct task_struct *t = container_of(pos, struct task_struct, rcu_node_entry);

		pr_cont(" P%d", t->pid);
		ndetected++;
	}
	return ndetected;
}

/* Sleep on expedited_wq until the root is done or the timeout passes; 0 on time-out. */
long rcu_exp_wait_root(struct rcu_state *rsp, long timeout)
{
	struct rcu_node *rnp_root = rcu_get_root(rsp);
	struct swait_queue wait;
	long ret = timeout;

	INIT_LIST_HEAD(&wait.task_list);
	for (;;) {
		prepare_to_swait(&rsp->expedited_wq, &wait, TASK_UNINTERRUPTIBLE);
		if (sync_rcu_preempt_exp_done(rnp_root)) {
			if (!ret)
				ret = 1;
			break;
		}
		if (!ret)
			break;
		ret = schedule_timeout(ret);
	}
	finish_swait(&rsp->expedited_wq, &wait);
	return ret;
}

void rcu_exp_print_stall(struct rcu_state *rsp, unsigned long jiffies_start)
{
	struct rcu_node *rnp_root = rcu_get_root(rsp);
	struct rcu_node *rnp;
	int ndetected = 0;
	int cpu;

	pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rsp->name);
	rcu_for_each_leaf_node(rsp, rnp) {
		ndetected += rcu_print_task_exp_stall(rnp);
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
			struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);

			if (!(READ_ONCE(rnp->expmask) & mask))
				continue;
			ndetected++;
			pr_cont(" %d-%c%c%c", cpu, cpu_online(cpu) ? '.' : 'O',
				(rdp->grpmask & rnp->expmaskinit) ? '.' : 'o',
				(rdp->grpmask & rnp->expmaskinitnext) ? '.' : 'N');
		}
	}
	pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start,
		rsp->expedited_sequence, rnp_root->expmask, rnp_root->exp_tasks ? 'T' : '.');
	if (ndetected) {
		pr_err("blocking rcu_node structures:");
		rcu_for_each_node_breadth_first(rsp, rnp) {
			if (rnp == rnp_root || sync_rcu_preempt_exp_done(rnp))
				continue;
			pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi,
				rnp->expmask, rnp->exp_tasks ? 'T' : '.');
		}
		pr_cont("\n");
	}
	rcu_for_each_leaf_node(rsp, rnp) {
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			if (READ_ONCE(rnp->expmask) & leaf_node_cpu_bit(rnp, cpu))
				dump_cpu_task(cpu);
		}
	}
}

/* Wait for the grace period, reporting a stall each time the timeout passes. */
void synchronize_sched_expedited_wait(struct rcu_state *rsp)
{
	unsigned long jiffies_stall = rcu_jiffies_till_stall_check();
	unsigned long jiffies_start = jiffies;

	for (;;) {
		long ret = rcu_exp_wait_root(rsp, (long)jiffies_stall);

		if (ret > 0 || sync_rcu_preempt_exp_done(rcu_get_root(rsp)))
			return;
		WARN_ON(ret < 0); /* uninterruptible: no signal can end the wait */
		if (READ_ONCE(rcu_cpu_stall_suppress))
			continue;
		if (sysctl_panic_on_rcu_stall)
			panic("RCU Stall\n");
		rcu_exp_print_stall(rsp, jiffies_start);
		jiffies_stall = 3 * rcu_jiffies_till_stall_check() + 3;
	}
}

void rcu_exp_wait_wake(struct rcu_state *rsp, unsigned long s)
{
	struct rcu_node *rnp;

	synchronize_sched_expedited_wait(rsp);
	rcu_exp_gp_seq_end(rsp);

	mutex_lock(&rsp->exp_wake_mutex);
	rcu_for_each_node_breadth_first(rsp, rnp) {
		if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
			spin_lock(&rnp->exp_lock);
			/* Recheck: a later request may have raised it meanwhile. */
			if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
				rnp->exp_seq_rq = s;
			spin_unlock(&rnp->exp_lock);
		}
		/*
		 * The queue of this grace period's own sequence: once
		 * exp_mutex is free a later grace period may end while this
		 * pass still runs (its pass waits for exp_wake_mutex), and the
		 * counter's value then names that grace period's queue, whose
		 * waiters are not ours: waiters for s on the nodes not yet
		 * visited would sleep on until the queue's turn came round.
		 */
		wake_up_all(&rnp->exp_wq[(s >> 1) & 0x3]);
	}
	mutex_unlock(&rsp->exp_wake_mutex);
}

/*
 * Expedited grace periods run in a worker of their own queue, which may be
 * used for memory reclaim: a worker of such a queue (the network
 * namespaces' clean-up, say) may wait for one without depending on a queue
 * that reclaim cannot count on. Until the queue exists, the unbound system
 * queue serves.
 */
struct workqueue_struct *rcu_exp_wq;

static int __init rcu_exp_wq_init(void)
{
	rcu_exp_wq = alloc_workqueue("rcu_exp", WQ_MEM_RECLAIM | WQ_UNBOUND, 0);
	WARN_ON(!rcu_exp_wq);
	return 0;
}
early_initcall(rcu_exp_wq_init);

void wait_rcu_exp_gp(struct work_struct *wk)
{
	struct rcu_exp_work *rewp = container_of(wk, struct rcu_exp_work, rew_work);

	sync_rcu_exp_select_cpus(rewp->rew_rsp, rewp->rew_func);
	rcu_exp_wait_wake(rewp->rew_rsp, rewp->rew_s);
}

void _synchronize_rcu_expedited(struct rcu_state *rsp, smp_call_func_t func)
{
	struct rcu_exp_work rew;

	/* After boot, by default, expedited requests become normal grace periods. */
	if (rcu_gp_is_normal()) {
		wait_rcu_gp(rsp->call);
		return;
	}

	unsigned long s = rcu_exp_gp_seq_snap(rsp);
	if (exp_funnel_lock(rsp, s))
		return; /* someone else's grace period covered us */

	if (rcu_scheduler_active == RCU_SCHEDULER_INIT) {
		/* Only the boot CPU schedules: no worker could run yet. */
		sync_rcu_exp_select_cpus(rsp, func);
		rcu_exp_wait_wake(rsp, s);
	} else {
		rew.rew_func = func;
		rew.rew_rsp = rsp;
		rew.rew_s = s;
		INIT_WORK(&rew.rew_work, wait_rcu_exp_gp);
		queue_work(rcu_exp_wq ? rcu_exp_wq : system_unbound_wq, &rew.rew_work);
	}

	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, raw_smp_processor_id());
	struct rcu_node *rnp = rcu_get_root(rsp);
	wait_event(rnp->exp_wq[(s >> 1) & 0x3], sync_exp_work_done(rsp, &rdp->exp_workdone0, s));
	mutex_unlock(&rsp->exp_mutex);

	/* The work item lives on this stack: let the worker finish with it. */
	if (rcu_scheduler_active != RCU_SCHEDULER_INIT)
		flush_work(&rew.rew_work);
}

/* The current task leaves its read-side section, or is already queued and tracked by exp_tasks. */
void sync_rcu_exp_handler(void *info)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(info);
	struct task_struct *t = current;

	if (t->rcu_read_lock_nesting > 0 && !t->rcu_read_unlock_special.b.blocked) {
		/* Reported at its outermost rcu_read_unlock(). */
		t->rcu_read_unlock_special.b.exp_need_qs = true;
		return;
	}
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	rcu_report_exp_cpu_mult(rsp, rdp->mynode, rdp->grpmask, true);
}

} // namespace

extern "C" {

void rcu_report_exp_cpu_mult(struct rcu_state *rsp, struct rcu_node *rnp, unsigned long mask,
			     bool wake)
{
	unsigned long flags;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (!(rnp->expmask & mask)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	rnp->expmask &= ~mask;
	__rcu_report_exp_rnp(rsp, rnp, wake, flags); /* releases rnp->lock */
}

/* rnp is locked with interrupts saved in flags; released on return. */
void __rcu_report_exp_rnp(struct rcu_state *rsp, struct rcu_node *rnp, bool wake,
			  unsigned long flags)
{
	for (;;) {
		if (!sync_rcu_preempt_exp_done(rnp)) {
			if (!rnp->expmask)
				rcu_initiate_boost(rnp, flags); /* only readers remain; releases the lock */
			else
				raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		if (!rnp->parent) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			if (wake) {
				smp_mb(); /* the reports come before the wake-up */
				swake_up(&rsp->expedited_wq);
			}
			return;
		}
		unsigned long mask = rnp->grpmask;
		raw_spin_unlock_rcu_node(rnp); /* interrupts stay disabled */
		rnp = rnp->parent;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(!(rnp->expmask & mask));
		rnp->expmask &= ~mask;
	}
}

/*
 * The scheduler flavour: a CPU interrupted in idle reports at once; any
 * other is pushed through the scheduler, whose context switch (or
 * rcu_all_qs) reports it.
 */
void sync_sched_exp_handler(void *data)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(data);
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	struct rcu_node *rnp = rdp->mynode;

	if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || rdp->cpu_no_qs.b.exp)
		return;
	if (this_cpu_read(rcu_dynticks.dynticks_nesting) <= 1) {
		rcu_report_exp_cpu_mult(rsp, rnp, rdp->grpmask, true);
		return;
	}
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
	resched_cpu(smp_processor_id());
}

void synchronize_rcu_expedited(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	_synchronize_rcu_expedited(rcu_state_p, sync_rcu_exp_handler);
}
EXPORT_SYMBOL(synchronize_rcu_expedited);

/* With one CPU online this blocking call is a grace period by itself. */
void synchronize_sched_expedited(void)
{
	if (rcu_blocking_is_gp())
		return;
	_synchronize_rcu_expedited(&rcu_sched_state, sync_sched_exp_handler);
}
EXPORT_SYMBOL(synchronize_sched_expedited);

} // extern "C"
