/*
 * STAND-IN for the stop-machine service until processor bring-up exists: one
 * processor runs, so "every processor" is this one. The function runs with
 * interrupts off, as it would inside the real rendezvous.
 */
#include <varno/irqflags.h>
#include <varno/stop_machine.h>

extern "C" int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	unsigned long flags;

	(void)cpus;
	local_irq_save(flags);
	int ret = fn(data);
	local_irq_restore(flags);
	return ret;
}

extern "C" int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data,
					      const struct cpumask *cpus)
{
	return stop_machine(fn, data, cpus);
}
