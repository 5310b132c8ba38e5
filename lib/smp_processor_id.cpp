/*
 * Catching use of this processor's number or per-processor data from code
 * that can be moved to another processor at any moment. The answer is
 * always given; the checks only decide whether to complain.
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>

extern "C" {
unsigned int check_preemption_disabled(const char *what1, const char *what2);
unsigned int debug_smp_processor_id(void);
void __this_cpu_preempt_check(const char *op);
}

unsigned int check_preemption_disabled(const char *what1, const char *what2)
{
	unsigned int this_cpu = raw_smp_processor_id();

	if (likely(preempt_count()))
		return this_cpu;
	if (irqs_disabled())
		return this_cpu;

	struct task_struct *task = current;
	/* A task that may run only here (or has migration disabled) cannot be moved away. */
	if (tsk_nr_cpus_allowed(task) == 1 && tsk_cpu_allowed(task, (int)this_cpu))
		return this_cpu;
	/* Start-up runs on one processor before anything can migrate. */
	if (system_state != SYSTEM_RUNNING)
		return this_cpu;

	preempt_disable_notrace();
	if (__printk_ratelimit("check_preemption_disabled")) {
		printk(KERN_ERR "BUG: using %s%s() in preemptible [%08x %08x] code: %s/%d\n", what1,
		       what2, preempt_count() - 1, (unsigned int)task->migrate_disable, task->comm,
		       task_pid_nr(task));
		printk("caller is %pS\n", __builtin_return_address(0));
		dump_stack();
	}
	preempt_enable_no_resched();
	return this_cpu;
}

unsigned int debug_smp_processor_id(void)
{
	return check_preemption_disabled("smp_processor_id", "");
}

void __this_cpu_preempt_check(const char *op)
{
	check_preemption_disabled("__this_cpu_", op);
}
