/*
 * RCU CPU stall warnings.
 *
 * Every CPU checks at each tick whether the current grace period has run
 * past its stall time. A CPU that still owes a quiescent state reports
 * itself ("self-detected"); the others wait two more jiffies, to give the
 * stalled CPU the chance to do so, then one of them (serialised by the root
 * lock, which moves the next check time on) reports every CPU and queued
 * reader still holding up the grace period.
 */
#define MODULE_PARAM_PREFIX "rcupdate."
#include "tree.h"
#include "rcu.h"
#include <varno/interrupt.h>
#include <varno/lockdep.h>
#include <varno/ftrace_dump.h>
#include <varno/rcupdate_wait.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/atomic.h>
#include <varno/kernel_stat.h>

namespace {

/* Other CPUs wait this long past the stall time before reporting the stalled ones. */
constexpr unsigned long RCU_STALL_RAT_DELAY = 2;
constexpr int RCU_STALL_TIMEOUT_MIN = 3;   /* seconds */
constexpr int RCU_STALL_TIMEOUT_MAX = 300; /* seconds */

void panic_on_rcu_stall(void)
{
	if (sysctl_panic_on_rcu_stall)
		panic("RCU Stall\n");
}

unsigned long total_qlen(struct rcu_state *rsp)
{
	unsigned long totqlen = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		totqlen += (unsigned long)READ_ONCE(per_cpu_ptr(rsp->rda, cpu)->qlen);
	return totqlen;
}

/* Next report no sooner than three stall timeouts from now. */
void rcu_stall_postpone_locked(struct rcu_state *rsp)
{
	lockdep_assert_held(&rcu_get_root(rsp)->lock);
	WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
}

const char *gp_state_getname(short gs)
{
	if (gs < RCU_GP_IDLE || gs > RCU_GP_CLEANED)
		return "???";
	return gp_state_names[gs];
}

void rcu_check_gp_kthread_starvation(struct rcu_state *rsp)
{
	unsigned long j = jiffies;
	unsigned long gpa = READ_ONCE(rsp->gp_activity);
	struct task_struct *gpk = READ_ONCE(rsp->gp_kthread);

	if (j - gpa <= 2 * HZ)
		return;
	pr_err("%s kthread starved for %ld jiffies! g%lu c%lu f%#x %s(%d) ->state=%#lx\n",
	       rsp->name, (long)(j - gpa), rsp->gpnum, rsp->completed,
	       (unsigned int)(unsigned short)rsp->gp_flags, gp_state_getname(rsp->gp_state),
	       rsp->gp_state, gpk ? (unsigned long)gpk->state : ~0UL);
	if (gpk) {
		sched_show_task(gpk);
		wake_up_process(gpk);
	}
}

void rcu_dump_cpu_stacks(struct rcu_state *rsp)
{
	struct rcu_node *rnp;
	unsigned long flags;
	int cpu;

	rcu_for_each_leaf_node(rsp, rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			/* The registers and stack of a running CPU say more than its task's saved state. */
			if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu))
				if (!trigger_single_cpu_backtrace(cpu))
					dump_cpu_task(cpu);
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

/* The queued readers blocking the current grace period: gp_tasks to the list's end. */
template <typename F>
void for_each_gp_blocker(struct rcu_node *rnp, F fn)
{
	for (struct list_head *pos = rnp->gp_tasks; pos && pos != &rnp->blkd_tasks; pos = pos->next)
		fn(container_of(pos, struct task_struct, rcu_node_entry));
}

void rcu_print_detail_task_stall_rnp(struct rcu_node *rnp)
{
	unsigned long flags;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rcu_preempt_blocked_readers_cgp(rnp))
		for_each_gp_blocker(rnp, [](struct task_struct *t) { sched_show_task(t); });
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

void rcu_print_detail_task_stall(struct rcu_state *rsp)
{
	struct rcu_node *rnp = rcu_get_root(rsp);

	rcu_print_detail_task_stall_rnp(rnp);
	rcu_for_each_leaf_node(rsp, rnp)
		rcu_print_detail_task_stall_rnp(rnp);
}

/* Called with the leaf locked; returns the number of readers listed. */
int rcu_print_task_stall(struct rcu_node *rnp)
{
	int ndetected = 0;

	lockdep_assert_held(&rnp->lock);

	if (!rcu_preempt_blocked_readers_cgp(rnp))
		return 0;
	pr_err("\tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level, rnp->grplo,
	       rnp->grphi);
	for_each_gp_blocker(rnp, [&](struct task_struct *t) {
		pr_cont(" P%d", t->pid);
		ndetected++;
	});
	pr_cont("\n");
	return ndetected;
}

void rcu_stall_kick_kthreads(struct rcu_state *rsp)
{
	static bool dumped;
	unsigned long j;

	if (!rcu_kick_kthreads)
		return;
	j = READ_ONCE(rsp->jiffies_kick_kthreads);
	if (time_after(jiffies, j) && rsp->gp_kthread) {
		WARN_ONCE(1, "Kicking %s grace-period kthread\n", rsp->name);
		if (!AtomicRef(dumped).exchange(true, MemoryOrder::Relaxed))
			ftrace_dump(DUMP_ALL);
		wake_up_process(rsp->gp_kthread);
		WRITE_ONCE(rsp->jiffies_kick_kthreads, j + HZ);
	}
}

void print_cpu_stall_info(struct rcu_state *rsp, int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	struct rcu_dynticks *rdtp = rdp->dynticks;
	struct rcu_node *rnp = rdp->mynode;
	const char *ticks_title;
	unsigned long ticks_value;

	if (rsp->gpnum == rdp->gpnum) {
		ticks_title = "ticks this GP";
		ticks_value = rdp->ticks_this_gp;
	} else {
		ticks_title = "GPs behind";
		ticks_value = rsp->gpnum - rdp->gpnum;
	}
	pr_err("\t%d-%c%c%c: (%lu %s) idle=%03x/%llx/%d softirq=%u/%u fqs=%ld %s\n", cpu,
	       cpu_online(cpu) ? '.' : 'O', (rnp->qsmaskinit & rdp->grpmask) ? '.' : 'o',
	       (rnp->qsmaskinitnext & rdp->grpmask) ? '.' : 'N', ticks_value, ticks_title,
	       (unsigned int)atomic_read(&rdtp->dynticks) & 0xfff,
	       (unsigned long long)rdtp->dynticks_nesting, rdtp->dynticks_nmi_nesting,
	       rdp->softirq_snap, kstat_softirqs_cpu(RCU_SOFTIRQ, cpu),
	       (long)(READ_ONCE(rsp->n_force_qs) - rsp->n_force_qs_gpstart), "");
}

void print_other_cpu_stall(struct rcu_state *rsp, unsigned long gpnum)
{
	struct rcu_node *rnp_root = rcu_get_root(rsp);
	struct rcu_node *rnp;
	unsigned long flags;
	int ndetected = 0;
	int cpu;

	if (READ_ONCE(rcu_cpu_stall_suppress))
		return;

	/* Only one CPU reports per interval. */
	raw_spin_lock_irqsave_rcu_node(rnp_root, flags);
	long delta = (long)(jiffies - READ_ONCE(rsp->jiffies_stall));
	if (delta < (long)RCU_STALL_RAT_DELAY || !rcu_gp_in_progress(rsp)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp_root, flags);
		return;
	}
	rcu_stall_postpone_locked(rsp);
	raw_spin_unlock_irqrestore_rcu_node(rnp_root, flags);

	pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
	pr_cont("\n");
	rcu_for_each_leaf_node(rsp, rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		ndetected += rcu_print_task_stall(rnp);
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) {
				print_cpu_stall_info(rsp, cpu);
				ndetected++;
			}
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	pr_err("\t");
	pr_cont("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", smp_processor_id(),
		(long)(jiffies - rsp->gp_start), (long)rsp->gpnum, (long)rsp->completed,
		total_qlen(rsp));

	if (ndetected) {
		rcu_dump_cpu_stacks(rsp);
	} else if (READ_ONCE(rsp->gpnum) != gpnum) {
		pr_err("INFO: Stall ended before state dump start\n");
	} else {
		unsigned long j = jiffies;
		unsigned long gpa = READ_ONCE(rsp->gp_activity);

		pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
		       rsp->name, (long)(j - gpa), (long)j, (long)gpa, (long)jiffies_till_next_fqs,
		       rnp_root->qsmask);
		sched_show_task(current);
	}

	rcu_print_detail_task_stall(rsp);
	rcu_check_gp_kthread_starvation(rsp);
	panic_on_rcu_stall();
	force_quiescent_state(rsp);
}

void print_cpu_stall(struct rcu_state *rsp)
{
	struct rcu_node *rnp_root = rcu_get_root(rsp);
	unsigned long flags;

	if (READ_ONCE(rcu_cpu_stall_suppress))
		return;

	pr_err("INFO: %s self-detected stall on CPU", rsp->name);
	pr_cont("\n");
	print_cpu_stall_info(rsp, smp_processor_id());
	pr_err("\t");
	pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies - rsp->gp_start, (long)rsp->gpnum,
		(long)rsp->completed, total_qlen(rsp));

	rcu_check_gp_kthread_starvation(rsp);
	rcu_dump_cpu_stacks(rsp);

	raw_spin_lock_irqsave_rcu_node(rnp_root, flags);
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->jiffies_stall)))
		rcu_stall_postpone_locked(rsp);
	raw_spin_unlock_irqrestore_rcu_node(rnp_root, flags);

	panic_on_rcu_stall();

	/* Get this CPU moving: a trip through the scheduler is a quiescent state. */
	resched_cpu(smp_processor_id());
}

int rcu_panic(struct notifier_block *self, unsigned long val, void *ptr)
{
	WRITE_ONCE(rcu_cpu_stall_suppress, 1);
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block rcu_panic_block = {
	.notifier_call = rcu_panic,
	.next = nullptr,
	.priority = 0,
};

int __init check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}
early_initcall(check_cpu_stall_init);

} // namespace

extern "C" {

int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_timeout = 21;
module_param(rcu_cpu_stall_timeout, int, 0644);
int sysctl_panic_on_rcu_stall;

unsigned long rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);

	/* Clamp and write back, so the parameter reads what is in force. */
	if (till_stall_check < RCU_STALL_TIMEOUT_MIN) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_TIMEOUT_MIN);
		till_stall_check = RCU_STALL_TIMEOUT_MIN;
	} else if (till_stall_check > RCU_STALL_TIMEOUT_MAX) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_TIMEOUT_MAX);
		till_stall_check = RCU_STALL_TIMEOUT_MAX;
	}
	return (unsigned long)till_stall_check * HZ;
}

void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

/* The watchdogs were stopped (a paused guest): no report until the next grace period. */
void rcu_cpu_stall_reset(void)
{
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp)
		WRITE_ONCE(rsp->jiffies_stall, jiffies + ULONG_MAX / 2);
}

void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long completed, gpnum, gps, j, js;

	if ((READ_ONCE(rcu_cpu_stall_suppress) && !rcu_kick_kthreads) || !rcu_gp_in_progress(rsp))
		return;
	rcu_stall_kick_kthreads(rsp);
	j = jiffies;

	/*
	 * Read gpnum before jiffies_stall, jiffies_stall before gp_start and
	 * gp_start before completed: a grace period that ends or starts during
	 * these reads then makes one of the tests below bail out, so it is
	 * never reported as stalled.
	 */
	gpnum = READ_ONCE(rsp->gpnum);
	smp_rmb();
	js = READ_ONCE(rsp->jiffies_stall);
	smp_rmb();
	gps = READ_ONCE(rsp->gp_start);
	smp_rmb();
	completed = READ_ONCE(rsp->completed);
	if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
		return;

	struct rcu_node *rnp = rdp->mynode;
	if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask)) {
		print_cpu_stall(rsp);
	} else if (rcu_gp_in_progress(rsp) && ULONG_CMP_GE(j, js + RCU_STALL_RAT_DELAY)) {
		print_other_cpu_stall(rsp, gpnum);
	}
}

} // extern "C"
