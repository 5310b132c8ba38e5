/*
 * The idle tasks of the secondary CPUs, forked once at SMP start-up and
 * re-initialised each time their CPU is brought up.
 */
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include "smpboot.h"

static void __init idle_init(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);

	if (!tsk) {
		tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}

extern "C" void __init idle_threads_init(void)
{
	unsigned int cpu, boot_cpu = (unsigned int)smp_processor_id();

	for_each_possible_cpu(cpu) {
		if (cpu != boot_cpu)
			idle_init(cpu);
	}
}

