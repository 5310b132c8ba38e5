/*
 * The scheduler's utilisation hooks: one record per processor that the
 * fair, real-time and deadline classes call when its load changes. Frequency
 * governors install and remove them; readers run with preemption off.
 */
#include <varno/bug.h>
#include <varno/cpufreq.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>

/* Read in place by the classes' updates on their own processor (sched.h). */
DEFINE_PER_CPU(struct update_util_data *, cpufreq_update_util_data);

extern "C" void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
					     void (*func)(struct update_util_data *data, u64 time, unsigned int flags))
{
	if (WARN_ON(!data || !func))
		return;
	if (WARN_ON(per_cpu(cpufreq_update_util_data, cpu)))
		return;
	data->func = func;
	rcu_assign_pointer(per_cpu(cpufreq_update_util_data, cpu), data);
}
EXPORT_SYMBOL_GPL(cpufreq_add_update_util_hook);

extern "C" void cpufreq_remove_update_util_hook(int cpu)
{
	rcu_assign_pointer(per_cpu(cpufreq_update_util_data, cpu), nullptr);
}
EXPORT_SYMBOL_GPL(cpufreq_remove_update_util_hook);

extern "C" struct update_util_data *cpufreq_update_util_hook(int cpu)
{
	return rcu_dereference_sched(per_cpu(cpufreq_update_util_data, cpu));
}
