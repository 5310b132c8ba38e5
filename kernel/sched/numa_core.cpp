/*
 * What NUMA balancing asks of the scheduler core: moving one task to a
 * processor, exchanging two tasks between their processors in one step,
 * changing a task's preferred node; and the two run-time switches the core
 * owns, NUMA balancing ("numa_balancing") and schedule statistics
 * ("sched_schedstats").
 */
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/numa_balancing.h>
#include <varno/stop_machine.h>
#include <varno/sysctl.h>
#include <varno/trace_events_sched.h>
#include "sched.h"

extern "C" {
int sched_numa_balancing;
}

namespace {

struct migration_swap_arg {
	struct task_struct *src_task, *dst_task;
	int src_cpu, dst_cpu;
};

bool allows(const struct task_struct *p, int cpu)
{
	return cpumask_test_cpu(cpu, tsk_cpus_allowed(p));
}

void __migrate_swap_task(struct task_struct *p, int cpu)
{
	if (task_on_rq_queued(p)) {
		struct rq *src_rq = task_rq(p);
		struct rq *dst_rq = cpu_rq(cpu);

		p->on_rq = TASK_ON_RQ_MIGRATING;
		deactivate_task(src_rq, p, 0);
		set_task_cpu(p, (unsigned int)cpu);
		activate_task(dst_rq, p, 0);
		p->on_rq = TASK_ON_RQ_QUEUED;
		check_preempt_curr(dst_rq, p, 0);
	} else {
		/* Its next wake-up treats cpu as the processor it last ran on. */
		p->wake_cpu = cpu;
	}
}

int migrate_swap_stop(void *data)
{
	struct migration_swap_arg *arg = (struct migration_swap_arg *)data;
	int ret = -EAGAIN;

	if (!cpu_active(arg->src_cpu) || !cpu_active(arg->dst_cpu))
		return -EAGAIN;

	/* Both processors are held in their stopper threads: neither task runs. */
	BUG_ON(!irqs_disabled());
	struct task_struct *first = arg->src_task < arg->dst_task ? arg->src_task : arg->dst_task;
	struct task_struct *second = first == arg->src_task ? arg->dst_task : arg->src_task;
	raw_spin_lock(&first->pi_lock);
	raw_spin_lock(&second->pi_lock);
	struct rq *src_rq = cpu_rq(arg->src_cpu);
	struct rq *dst_rq = cpu_rq(arg->dst_cpu);
	double_rq_lock(src_rq, dst_rq);

	if ((int)task_cpu(arg->dst_task) == arg->dst_cpu && (int)task_cpu(arg->src_task) == arg->src_cpu &&
	    allows(arg->src_task, arg->dst_cpu) && allows(arg->dst_task, arg->src_cpu)) {
		__migrate_swap_task(arg->src_task, arg->dst_cpu);
		__migrate_swap_task(arg->dst_task, arg->src_cpu);
		ret = 0;
	}

	double_rq_unlock(src_rq, dst_rq);
	raw_spin_unlock(&arg->dst_task->pi_lock);
	raw_spin_unlock(&arg->src_task->pi_lock);
	return ret;
}

/* The integer handler on a copy of the row whose data is the switch's state, 0 or 1. */
int switch_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos, int *state)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct ctl_table t = *table;
	t.data = state;
	return proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
}

} // namespace

DEFINE_TRACE(sched_move_numa);
DEFINE_TRACE(sched_swap_numa);

extern "C" {

int migrate_task_to(struct task_struct *p, int target_cpu)
{
	const int curr_cpu = (int)task_cpu(p);

	if (curr_cpu == target_cpu)
		return 0;
	if (!allows(p, target_cpu))
		return -EINVAL;
	trace_sched_move_numa(p, curr_cpu, target_cpu);

	struct migration_arg arg = { p, target_cpu };
	return stop_one_cpu((unsigned int)curr_cpu, migration_cpu_stop, &arg);
}

int migrate_swap(struct task_struct *cur, struct task_struct *p)
{
	struct migration_swap_arg arg = {};
	arg.src_task = cur;
	arg.src_cpu = (int)task_cpu(cur);
	arg.dst_task = p;
	arg.dst_cpu = (int)task_cpu(p);

	if (arg.src_cpu == arg.dst_cpu)
		return -EINVAL;
	if (!cpu_active(arg.src_cpu) || !cpu_active(arg.dst_cpu))
		return -EINVAL;
	if (!allows(arg.src_task, arg.dst_cpu) || !allows(arg.dst_task, arg.src_cpu))
		return -EINVAL;
	trace_sched_swap_numa(cur, arg.src_cpu, p, arg.dst_cpu);
	return stop_two_cpus((unsigned int)arg.dst_cpu, (unsigned int)arg.src_cpu, migrate_swap_stop, &arg);
}

void sched_setnuma(struct task_struct *p, int nid)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	const bool queued = task_on_rq_queued(p);
	const bool running = task_current(rq, p);

	/* The class sees the task leave and come back: its per-node counts stay right. */
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE);
	if (running)
		put_prev_task(rq, p);
	p->numa_preferred_nid = nid;
	if (running)
		set_curr_task(rq, p);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE);
	task_rq_unlock(rq, p, &flags);
}

void set_numabalancing_state(bool enabled)
{
	if (enabled && sched_numa_balancing <= 0)
		sched_numa_balancing = 1;
	else if (!enabled && sched_numa_balancing > 0)
		sched_numa_balancing = 0;
}

int sysctl_numa_balancing(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int state = sched_numa_balancing > 0;
	const int err = switch_sysctl(table, write, buffer, lenp, ppos, &state);
	if (err < 0)
		return err;
	if (write)
		set_numabalancing_state(state);
	return err;
}

int sysctl_schedstats(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int state = sched_schedstats_enabled > 0;
	const int err = switch_sysctl(table, write, buffer, lenp, ppos, &state);
	if (err < 0)
		return err;
	if (write)
		sched_schedstats_enabled = state ? 1 : 0;
	return err;
}

} // extern "C"
