/*
 * The scheduler's own sysctl handlers.
 */
#include <varno/sysctl.h>
#include <varno/kernel.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktime.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/sched/policy.h>
#include <varno/sched/sysctl.h>
#include "cfs.h"
#include "sched.h"
#include "rt.h"
#include "dl.h"
#include "topology.h"

/*
 * The latency and granularity rows: the written values become the new
 * one-CPU values (divided by the CPU factor) so that later CPU-count
 * changes scale them again.
 */
extern "C" int sched_proc_update_handler(struct ctl_table *table, int write, void __user *buffer,
					 size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	unsigned int factor = get_update_sysctl_factor();

	if (ret || !write)
		return ret;
	sched_nr_latency = DIV_ROUND_UP(sysctl_sched_latency, sysctl_sched_min_granularity);
	normalized_sysctl_sched_min_granularity = sysctl_sched_min_granularity / factor;
	normalized_sysctl_sched_latency = sysctl_sched_latency / factor;
	normalized_sysctl_sched_wakeup_granularity = sysctl_sched_wakeup_granularity / factor;
	return 0;
}

namespace {

constinit DEFINE_MUTEX(rt_sysctl_mutex);
constinit DEFINE_MUTEX(rr_sysctl_mutex);

/* The runtime row's "no limit". */
constexpr int RUNTIME_INF_US = -1;

u64 rt_usecs_to_ns(long usecs)
{
	return usecs < 0 ? RUNTIME_INF : (u64)usecs * NSEC_PER_USEC;
}

int sched_rt_global_validate(unsigned int period_us, int runtime_us)
{
	if (period_us == 0)
		return -EINVAL;
	if (runtime_us != RUNTIME_INF_US && (unsigned int)runtime_us > period_us)
		return -EINVAL;
	return 0;
}

/* No root domain may already hold more deadline bandwidth than the new global share. */
int sched_dl_global_validate(unsigned int period_us, int runtime_us)
{
	u64 period = (u64)period_us * NSEC_PER_USEC;
	u64 runtime = rt_usecs_to_ns(runtime_us);
	u64 new_bw = runtime_us < 0 ? BW_UNIT : to_ratio(period, runtime);
	int cpu, ret = 0;

	for_each_possible_cpu(cpu) {
		rcu_read_lock_sched();
		struct dl_bw *dl_b = dl_bw_of(cpu);
		unsigned long flags;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		if (new_bw < dl_b->total_bw)
			ret = -EBUSY;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		rcu_read_unlock_sched();
		if (ret)
			break;
	}
	return ret;
}

void sched_rt_do_global(void)
{
	u64 period = (u64)sysctl_sched_rt_period * NSEC_PER_USEC;
	u64 runtime = rt_usecs_to_ns(sysctl_sched_rt_runtime);
	int cpu;

	RawSpinLockIrqSave guard{ def_rt_bandwidth.rt_runtime_lock };
	for_each_possible_cpu(cpu) {
		struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		rt_rq->rt_runtime = runtime;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
	def_rt_bandwidth.rt_period = ns_to_ktime(period);
	def_rt_bandwidth.rt_runtime = runtime;
}

void sched_dl_do_global(void)
{
	u64 period = (u64)sysctl_sched_rt_period * NSEC_PER_USEC;
	u64 runtime = rt_usecs_to_ns(sysctl_sched_rt_runtime);
	u64 new_bw = sysctl_sched_rt_runtime < 0 ? DL_BW_UNLIMITED : to_ratio(period, runtime);
	unsigned long flags;
	int cpu;

	raw_spin_lock_irqsave(&def_dl_bandwidth.dl_runtime_lock, flags);
	def_dl_bandwidth.dl_period = period;
	def_dl_bandwidth.dl_runtime = runtime;
	raw_spin_unlock_irqrestore(&def_dl_bandwidth.dl_runtime_lock, flags);

	for_each_possible_cpu(cpu) {
		rcu_read_lock_sched();
		struct dl_bw *dl_b = dl_bw_of(cpu);
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		dl_b->bw = new_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		rcu_read_unlock_sched();
	}
}

} // namespace

/*
 * "sched_rt_period_us" and "sched_rt_runtime_us": the real-time share of
 * every processor (runtime -1: unlimited). A runtime above the period, a
 * period of 0, or a share below the deadline bandwidth already admitted is
 * refused and both values stay.
 */
extern "C" int sched_rt_handler(struct ctl_table *table, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos)
{
	MutexGuard guard(rt_sysctl_mutex);
	/*
	 * Parsed aside and checked before anything is stored: the scheduler
	 * reads both values without this mutex (throttling, deadline
	 * admission, new root domains), so a refused value must never show.
	 */
	unsigned int period = sysctl_sched_rt_period;
	int runtime = sysctl_sched_rt_runtime;
	struct ctl_table tmp = *table;
	if (table->data == &sysctl_sched_rt_period)
		tmp.data = &period;
	else
		tmp.data = &runtime;

	int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;

	ret = sched_rt_global_validate(period, runtime);
	if (!ret)
		ret = sched_dl_global_validate(period, runtime);
	if (ret)
		return ret;
	WRITE_ONCE(sysctl_sched_rt_period, period);
	WRITE_ONCE(sysctl_sched_rt_runtime, runtime);
	sched_rt_do_global();
	sched_dl_do_global();
	return 0;
}

/*
 * "sched_rr_timeslice_ms": written in milliseconds, kept and shown in
 * ticks; 0 or less brings back the default slice.
 */
extern "C" int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos)
{
	MutexGuard guard(rr_sysctl_mutex);
	/*
	 * Parsed aside: the tick and fork read the live value, and the
	 * written milliseconds (0 or negative among them) are no slice.
	 */
	int value = sched_rr_timeslice;
	struct ctl_table tmp = *table;
	tmp.data = &value;
	int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);

	if (!ret && write)
		WRITE_ONCE(sched_rr_timeslice,
			   value <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies((unsigned int)value));
	return ret;
}
