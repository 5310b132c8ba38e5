/*
 * Back traces of other processors through NMIs.
 *
 * The asking processor marks the processors it wants in a mask and raises
 * an NMI on them (the architecture's raise routine); each one, in its NMI
 * handler, prints its registers and stack and clears its bit. An NMI gets
 * through where an interrupt would not: a processor spinning with
 * interrupts off still answers. What the processors print in NMI context
 * sits in their NMI buffers until the asker copies it into the log.
 *
 * One back trace runs at a time; a request during one is ignored. A
 * processor that never answers is given up on after 10 seconds; its bit is
 * left set until the next request copies a new mask.
 */
#include <varno/nmi.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/sched/idle.h>
#include <asm/kdebug.h>
#include <asm/ptrace.h>
#include <varno/kprobes.h>

namespace {

/* Rounds of 1 ms the asker waits for the answers. */
constexpr int BACKTRACE_WAIT_MS = 10000;

constinit struct cpumask backtrace_mask;
/* Bit 0: a back trace is in progress. */
constinit unsigned long backtrace_flag;

} // namespace

extern "C" {

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self,
				   void (*raise)(struct cpumask *mask))
{
	int i, this_cpu;

	preempt_disable();
	this_cpu = smp_processor_id();

	if (test_and_set_bit(0, &backtrace_flag)) {
		/* Another back trace is being printed: this request goes with it. */
		preempt_enable();
		return;
	}

	cpumask_copy(&backtrace_mask, mask);
	if (exclude_self)
		cpumask_clear_cpu(this_cpu, &backtrace_mask);

	/* No NMI to oneself: this processor's part is done here and now. */
	if (cpumask_test_cpu(this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!cpumask_empty(&backtrace_mask)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu, (int)nr_cpumask_bits,
			cpumask_bits(&backtrace_mask));
		raise(&backtrace_mask);
	}

	for (i = 0; i < BACKTRACE_WAIT_MS; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		mdelay(1);
		touch_softlockup_watchdog();
	}

	/* What the processors printed in NMI context, into the log now. */
	printk_nmi_flush();

	clear_bit_unlock(0, &backtrace_flag);
	preempt_enable();
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	int cpu = smp_processor_id();

	if (!cpumask_test_cpu(cpu, &backtrace_mask))
		return false;

	if (regs && cpu_in_idle(instruction_pointer(regs))) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at pc %#lx\n", cpu,
			instruction_pointer(regs));
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
	cpumask_clear_cpu(cpu, &backtrace_mask);
	return true;
}

} // extern "C"

/* The NMI path: a breakpoint there would end the NMI at its iret. */
NOKPROBE_SYMBOL(nmi_cpu_backtrace);
