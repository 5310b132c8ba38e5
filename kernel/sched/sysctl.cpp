/*
 * The scheduler's own sysctl handlers.
 */
#include <varno/sysctl.h>
#include <varno/kernel.h>
#include "cfs.h"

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
