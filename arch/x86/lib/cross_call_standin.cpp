/*
 * STAND-IN for the waiting cross-CPU function call: only the boot processor
 * runs, so the call is made directly (with interrupts off, as the call
 * handler would run it) when the target is the calling processor, and any
 * other target is reported as offline.
 */
#include "cross_call_standin.h"
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/smp.h>

int lib_call_on_cpu_standin(unsigned int cpu, void (*func)(void *), void *info)
{
	unsigned long flags;

	if (cpu >= nr_cpu_ids || !cpu_online((int)cpu))
		return -ENXIO;
	preempt_disable();
	if (cpu != (unsigned int)smp_processor_id()) {
		preempt_enable();
		return -ENXIO;
	}
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	preempt_enable();
	return 0;
}
