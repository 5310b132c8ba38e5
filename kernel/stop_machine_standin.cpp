/*
 * STAND-IN for the stop-machine service until processor bring-up exists: one
 * processor runs, so "every processor" is this one. The function runs with
 * interrupts off, as it would inside the real rendezvous.
 */
#include <varno/irqflags.h>
#include <varno/stop_machine.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/errno.h>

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

/*
 * STAND-IN: with one processor and no stopper threads, the caller is the
 * only thing that can run on it, so the work runs here with preemption off
 * (nothing else runs on the processor meanwhile, as with the stopper's
 * highest priority). Other processors are not online: -ENOENT.
 */
extern "C" int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	if ((int)cpu != (int)smp_processor_id())
		return -ENOENT;
	preempt_disable();
	int ret = fn(arg);
	preempt_enable();
	return ret;
}
