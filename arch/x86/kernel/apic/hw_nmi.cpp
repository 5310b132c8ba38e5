/*
 * The x86 half of NMI back traces: the NMI is sent as an IPI through the
 * APIC driver, and the "arch_bt" action on the local NMI list prints the
 * back trace of a processor that was asked for one. Also the period of the
 * hard-lockup detector's counter, in processor cycles.
 */
#include <varno/nmi.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/tsc.h>

extern "C" u64 hw_nmi_get_sample_period(int watchdog_thresh)
{
	return (u64)cpu_khz * 1000 * (u64)watchdog_thresh;
}

static void nmi_raise_cpu_backtrace(struct cpumask *mask)
{
	apic->send_IPI_mask(mask, NMI_VECTOR);
}

extern "C" bool arch_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self)
{
	nmi_trigger_cpumask_backtrace(mask, exclude_self, nmi_raise_cpu_backtrace);
	return true;
}

static int nmi_cpu_backtrace_handler(unsigned int cmd, struct pt_regs *regs)
{
	if (nmi_cpu_backtrace(regs))
		return NMI_HANDLED;

	return NMI_DONE;
}

static int __init register_nmi_cpu_backtrace_handler(void)
{
	register_nmi_handler(NMI_LOCAL, nmi_cpu_backtrace_handler, 0, "arch_bt");
	return 0;
}
early_initcall(register_nmi_cpu_backtrace_handler);
