/*
 * STAND-IN for the NMI back traces of other processors (the common
 * back-trace code and its x86 raise routine are not built yet): the lockup
 * detectors' all-CPU option shows what each listed processor's current task
 * is doing instead.
 */
#include <varno/nmi.h>
#include <varno/cpumask.h>
#include <varno/sched.h>
#include <varno/smp.h>

extern "C" bool arch_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self)
{
	int this_cpu = raw_smp_processor_id();
	int cpu;

	for_each_cpu(cpu, mask) {
		if (exclude_self && cpu == this_cpu)
			continue;
		dump_cpu_task(cpu);
	}
	return true;
}
