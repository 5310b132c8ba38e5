/*
 * Preemptible RCU readers and priority boosting.
 *
 * A reader only counts its nesting in its task. When it is switched out
 * inside a read-side section it is queued on its CPU's leaf (blkd_tasks),
 * and from then on the leaf, not the CPU, holds up the grace periods the
 * reader could have seen old data for; the outermost unlock dequeues it.
 * A normal grace period that has waited 500 ms for such readers has the
 * leaf's "rcub/%d" thread lend them its real-time priority through the
 * leaf's boost_mtx, which the reader appears to own.
 */
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/kthread.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/export.h>
#include <varno/err.h>
#include "rcu.h"
#include "tree.h"
#include <varno/atomic.h>

namespace {

/* The entry after t on its leaf, or null when t is the last one. */
struct list_head *rcu_next_node_entry(struct task_struct *t, struct rcu_node *rnp)
{
	struct list_head *np = t->rcu_node_entry.next;
	if (np == &rnp->blkd_tasks)
		np = nullptr;
	return np;
}

/* No expedited grace period waits on this leaf any more. */
bool sync_rcu_preempt_exp_done(struct rcu_node *rnp)
{
	return rnp->exp_tasks == nullptr && READ_ONCE(rnp->expmask) == 0;
}

void rcu_report_exp_rdp(struct rcu_state *rsp, struct rcu_data *rdp, bool wake)
{
	rcu_report_exp_cpu_mult(rsp, rdp->mynode, rdp->grpmask, wake);
}

/*
 * Queues the current task on its leaf (locked, interrupts off), so that it
 * blocks exactly the grace periods this CPU still owes a quiescent state to.
 */
void rcu_preempt_ctxt_queue(struct rcu_node *rnp, struct rcu_data *rdp)
{
	struct task_struct *t = current;
	int blkd_state = (rnp->gp_tasks ? 8 : 0) + (rnp->exp_tasks ? 4 : 0) +
			 ((rnp->qsmask & rdp->grpmask) ? 2 : 0) + ((rnp->expmask & rdp->grpmask) ? 1 : 0);

	switch (blkd_state) {
	case 0: case 4: case 6: case 8: case 12:
		/* Blocks nothing current: the head holds the tasks outside both ranges. */
		list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case 1: case 2: case 3: case 9: case 11: case 15:
		list_add_tail(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case 5: case 7: case 13:
		list_add(&t->rcu_node_entry, rnp->exp_tasks);
		break;
	case 10: case 14:
		list_add(&t->rcu_node_entry, rnp->gp_tasks);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	if (!rnp->gp_tasks && (blkd_state & 0x2))
		rnp->gp_tasks = &t->rcu_node_entry;
	if (!rnp->exp_tasks && (blkd_state & 0x1))
		rnp->exp_tasks = &t->rcu_node_entry;
	raw_spin_unlock_rcu_node(rnp);

	if ((blkd_state & 0x1) && t->rcu_read_unlock_special.b.exp_need_qs) {
		t->rcu_read_unlock_special.b.exp_need_qs = false;
		rcu_report_exp_rdp(rcu_state_p, rdp, true);
	} else {
		WARN_ON_ONCE(t->rcu_read_unlock_special.b.exp_need_qs);
	}
}

void rcu_wake_boost(struct task_struct *t, unsigned int status)
{
	if (status != RCU_KTHREAD_YIELDING || is_idle_task(current))
		wake_up_process(t);
}

/* Boosts one blocking reader of the leaf; true while more remain. */
int rcu_boost(struct rcu_node *rnp)
{
	unsigned long flags;
	struct list_head *tb;

	if (READ_ONCE(rnp->exp_tasks) == nullptr && READ_ONCE(rnp->boost_tasks) == nullptr)
		return 0;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rnp->exp_tasks == nullptr && rnp->boost_tasks == nullptr) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return 0;
	}
	if (rnp->exp_tasks != nullptr) {
		tb = rnp->exp_tasks;
		rnp->n_exp_boosts++;
	} else {
		tb = rnp->boost_tasks;
		rnp->n_normal_boosts++;
	}
	rnp->n_tasks_boosted++;
	struct task_struct *t = container_of(tb, struct task_struct, rcu_node_entry);
	/* The leaf lock keeps t queued (it needs the lock to leave) until the proxy owner is set. */
	rt_mutex_init_proxy_locked(&rnp->boost_mtx, t);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	/* Blocks on t, lending it this thread's priority until t's outermost unlock. */
	rt_mutex_lock(&rnp->boost_mtx);
	rt_mutex_unlock(&rnp->boost_mtx);

	return READ_ONCE(rnp->exp_tasks) != nullptr || READ_ONCE(rnp->boost_tasks) != nullptr;
}

int rcu_boost_kthread(void *arg)
{
	struct rcu_node *rnp = static_cast<struct rcu_node *>(arg);
	int spincnt = 0;

	trace_rcu_utilization(tracepoint_string("Start boost kthread@init"));
	for (;;) {
		WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_WAITING);
		trace_rcu_utilization(tracepoint_string("End boost kthread@rcu_wait"));
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (READ_ONCE(rnp->boost_tasks) || READ_ONCE(rnp->exp_tasks))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		trace_rcu_utilization(tracepoint_string("Start boost kthread@rcu_wait"));
		WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_RUNNING);
		int more2boost = rcu_boost(rnp);
		if (more2boost)
			spincnt++;
		else
			spincnt = 0;
		if (spincnt > 10) {
			WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_YIELDING);
			trace_rcu_utilization(tracepoint_string("End boost kthread@rcu_yield"));
			schedule_timeout_interruptible(2);
			trace_rcu_utilization(tracepoint_string("Start boost kthread@rcu_yield"));
			spincnt = 0;
		}
	}
	return 0;
}

} // namespace

extern "C" {

bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp)
{
	return rnp->gp_tasks != nullptr;
}

bool rcu_preempt_has_tasks(struct rcu_node *rnp)
{
	return !list_empty(&rnp->blkd_tasks);
}

/* rcu_read_lock() and rcu_read_unlock() are these, inline (<varno/rcupdate.h>), by offset. */
static_assert(__builtin_offsetof(struct task_struct, rcu_read_lock_nesting) == TASK_RCU_NESTING_OFFSET);
static_assert(__builtin_offsetof(struct task_struct, rcu_read_unlock_special) == TASK_RCU_SPECIAL_OFFSET);

void __rcu_read_lock(void)
{
	rcu_read_lock();
}
EXPORT_SYMBOL_GPL(__rcu_read_lock);

void __rcu_read_unlock(void)
{
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(__rcu_read_unlock);

/*
 * Not traced: the tracer's entry hook, which runs before the registers are
 * saved, keeps only the argument registers.
 */
notrace void rcu_read_unlock_special_saving_regs(struct task_struct *t)
{
	rcu_read_unlock_special(t);
}

bool rcu_read_lock_held(void)
{
	return current->rcu_read_lock_nesting > 0;
}

/* Interrupts off. */
void rcu_preempt_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_preempt_data);

	if (READ_ONCE(rdp->cpu_no_qs.s)) {
		WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
		barrier();
		current->rcu_read_unlock_special.b.need_qs = false;
	}
}

/* The outgoing task's share of a context switch (interrupts off). */
void rcu_preempt_note_context_switch(void)
{
	struct task_struct *t = current;

	if (t->rcu_read_lock_nesting > 0 && !t->rcu_read_unlock_special.b.blocked) {
		struct rcu_data *rdp = this_cpu_ptr(rcu_state_p->rda);
		struct rcu_node *rnp = rdp->mynode;

		raw_spin_lock_rcu_node(rnp);
		t->rcu_read_unlock_special.b.blocked = true;
		t->rcu_blocked_node = rnp;
		WARN_ON_ONCE((rdp->grpmask & rcu_rnp_online_cpus(rnp)) == 0);
		WARN_ON_ONCE(!list_empty(&t->rcu_node_entry));
		rcu_preempt_ctxt_queue(rnp, rdp); /* releases rnp->lock */
	} else if (t->rcu_read_lock_nesting < 0 && t->rcu_read_unlock_special.s) {
		/* Switched out during its outermost unlock: finish it now. */
		rcu_read_unlock_special(t);
	}
}

/* From the tick. */
void rcu_preempt_check_callbacks(void)
{
	struct task_struct *t = current;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_preempt_data);

	if (t->rcu_read_lock_nesting == 0) {
		rcu_preempt_qs();
		return;
	}
	if (t->rcu_read_lock_nesting > 0 && READ_ONCE(rdp->core_needs_qs) && READ_ONCE(rdp->cpu_no_qs.b.norm))
		t->rcu_read_unlock_special.b.need_qs = true;
}

void rcu_read_unlock_special(struct task_struct *t)
{
	unsigned long flags;

	if (in_nmi())
		return;
	local_irq_save(flags);

	union rcu_special special = t->rcu_read_unlock_special;
	if (special.b.need_qs) {
		rcu_preempt_qs();
		t->rcu_read_unlock_special.b.need_qs = false;
		if (!t->rcu_read_unlock_special.s) {
			local_irq_restore(flags);
			return;
		}
	}
	if (special.b.exp_need_qs) {
		WARN_ON_ONCE(special.b.blocked);
		t->rcu_read_unlock_special.b.exp_need_qs = false;
		rcu_report_exp_rdp(rcu_state_p, this_cpu_ptr(rcu_state_p->rda), true);
		if (!t->rcu_read_unlock_special.s) {
			local_irq_restore(flags);
			return;
		}
	}

	/*
	 * Hard-interrupt handlers cannot block. Softirq handlers here run in
	 * threads and may be preempted as readers, so only a softirq served
	 * from the preemption count (none in this system) is refused.
	 */
	if (in_irq() || (preempt_count() & SOFTIRQ_OFFSET)) {
		pr_alert("->rcu_read_unlock_special: %#x (b: %d, enq: %d nq: %d)\n",
			 t->rcu_read_unlock_special.s, t->rcu_read_unlock_special.b.blocked,
			 t->rcu_read_unlock_special.b.exp_need_qs, t->rcu_read_unlock_special.b.need_qs);
		local_irq_restore(flags);
		return;
	}

	if (special.b.blocked) {
		t->rcu_read_unlock_special.b.blocked = false;
		struct rcu_node *rnp = t->rcu_blocked_node;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(rnp != t->rcu_blocked_node);
		bool empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
		bool empty_exp = sync_rcu_preempt_exp_done(rnp);
		smp_mb();
		struct list_head *np = rcu_next_node_entry(t, rnp);
		list_del_init(&t->rcu_node_entry);
		t->rcu_blocked_node = nullptr;
		if (&t->rcu_node_entry == rnp->gp_tasks)
			rnp->gp_tasks = np;
		if (&t->rcu_node_entry == rnp->exp_tasks)
			rnp->exp_tasks = np;
		if (&t->rcu_node_entry == rnp->boost_tasks)
			rnp->boost_tasks = np;
		bool drop_boost_mutex = rt_mutex_owner(&rnp->boost_mtx) == t;
		bool empty_exp_now = sync_rcu_preempt_exp_done(rnp);

		if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp))
			rcu_report_unblock_qs_rnp(rcu_state_p, rnp, flags); /* releases rnp->lock */
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

		/* Back to this task's own priority. */
		if (drop_boost_mutex)
			rt_mutex_unlock(&rnp->boost_mtx);

		if (!empty_exp && empty_exp_now) {
			raw_spin_lock_irqsave_rcu_node(rnp, flags);
			__rcu_report_exp_rnp(rcu_state_p, rnp, true, flags); /* releases rnp->lock */
		}
	} else {
		local_irq_restore(flags);
	}
}

void rcu_report_unblock_qs_rnp(struct rcu_state *rsp, struct rcu_node *rnp, unsigned long flags)
{
	/*
	 * The leaf's CPUs must all have reported too: its last reader leaving
	 * does not end the leaf's share of the grace period on its own.
	 */
	if (rsp != rcu_state_p || rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	struct rcu_node *rnp_p = rnp->parent;
	if (rnp_p == nullptr) {
		rcu_report_qs_rsp(rsp, flags);
		return;
	}
	unsigned long gps = rnp->gpnum;
	unsigned long mask = rnp->grpmask;
	raw_spin_unlock_rcu_node(rnp); /* interrupts stay disabled */
	raw_spin_lock_rcu_node(rnp_p);
	rcu_report_qs_rnp(mask, rsp, rnp_p, gps, flags);
}

void rcu_initiate_boost(struct rcu_node *rnp, unsigned long flags)
{
	if (!rcu_preempt_blocked_readers_cgp(rnp) && rnp->exp_tasks == nullptr) {
		rnp->n_balk_exp_gp_tasks++;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	if (rnp->exp_tasks != nullptr ||
	    (rnp->gp_tasks != nullptr && rnp->boost_tasks == nullptr && rnp->qsmask == 0 &&
	     ULONG_CMP_GE(jiffies, rnp->boost_time))) {
		if (rnp->exp_tasks == nullptr)
			rnp->boost_tasks = rnp->gp_tasks;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		struct task_struct *t = rnp->boost_kthread_task;
		if (t)
			rcu_wake_boost(t, READ_ONCE(rnp->boost_kthread_status));
	} else {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

void exit_rcu(void)
{
	struct task_struct *t = current;

	if (likely(list_empty(&t->rcu_node_entry)))
		return;
	t->rcu_read_lock_nesting = 1;
	barrier();
	t->rcu_read_unlock_special.b.blocked = true;
	__rcu_read_unlock();
}

} // extern "C"

namespace {

/*
 * The leaf's boost thread, if it has online CPUs or is getting one: a CPU
 * being prepared (coming, its bit) is not in qsmaskinitnext until it starts,
 * and its leaf may have no other.
 */
int spawn_one_boost_kthread(struct rcu_state *rsp, struct rcu_node *rnp, unsigned long coming)
{
	unsigned long flags;
	int rnp_index = (int)(rnp - &rsp->node[0]);

	if (rsp != rcu_state_p)
		return 0;
	if (!READ_ONCE(rcu_scheduler_fully_active) || (rcu_rnp_online_cpus(rnp) | coming) == 0)
		return 0;
	rsp->boost = 1;
	if (rnp->boost_kthread_task != nullptr)
		return 0;
	struct task_struct *t = kthread_create(rcu_boost_kthread, rnp, "rcub/%d", rnp_index);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->boost_kthread_task = t;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	struct sched_param sp = { .sched_priority = kthread_prio };
	sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
	wake_up_process(t);
	return 0;
}

} // namespace

extern "C" {

int rcu_spawn_one_boost_kthread(struct rcu_state *rsp, struct rcu_node *rnp)
{
	return spawn_one_boost_kthread(rsp, rnp, 0);
}

void rcu_boost_kthread_setaffinity(struct rcu_node *rnp, int outgoingcpu)
{
	struct task_struct *t = rnp->boost_kthread_task;
	unsigned long mask = rcu_rnp_online_cpus(rnp);
	cpumask_t cm;
	int cpu;

	if (!t)
		return;
	cpumask_clear(&cm);
	for_each_leaf_node_possible_cpu(rnp, cpu)
		if ((mask & leaf_node_cpu_bit(rnp, cpu)) && cpu != outgoingcpu)
			cpumask_set_cpu((unsigned int)cpu, &cm);
	if (cpumask_weight(&cm) == 0)
		cpumask_setall(&cm);
	set_cpus_allowed_ptr(t, &cm);
}

void rcu_spawn_boost_kthreads(void)
{
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rcu_state_p, rnp)
		(void)rcu_spawn_one_boost_kthread(rcu_state_p, rnp);
}

/* A CPU is coming: its leaf needs a boost thread once threads can be made. */
void rcu_prepare_kthreads(int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(rcu_state_p->rda, cpu);

	if (READ_ONCE(rcu_scheduler_fully_active))
		(void)spawn_one_boost_kthread(rcu_state_p, rdp->mynode, rdp->grpmask);
}

} // extern "C"
