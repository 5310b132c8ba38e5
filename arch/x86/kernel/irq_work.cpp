/*
 * The IRQ-work self-interrupt: vector 0xf6 runs the work queued on this CPU
 * from hard-interrupt context.
 */
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq_regs.h>
#include <varno/trace_events_irq_vectors.h>

namespace {

void __smp_irq_work_interrupt(void)
{
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
}

} // namespace

extern "C" {

__irq_entry void smp_irq_work_interrupt(struct pt_regs *regs)
{
	irq_enter();
	ack_APIC_irq();
	__smp_irq_work_interrupt();
	irq_exit();
}

bool arch_irq_work_has_interrupt(void)
{
	return boot_cpu_has(X86_FEATURE_APIC);
}

void arch_irq_work_raise(void)
{
	if (!arch_irq_work_has_interrupt())
		return;
	/*
	 * A software-disabled local APIC drops fixed interrupts, so work queued
	 * before this CPU's APIC is set up would wait for ever: hand it to the
	 * early runner instead.
	 */
	if (!(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED)) {
		irq_work_raise_early();
		return;
	}
	apic->send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

__irq_entry void smp_trace_irq_work_interrupt(struct pt_regs *regs)
{
	irq_enter();
	ack_APIC_irq();
	trace_irq_work_entry(IRQ_WORK_VECTOR);
	__smp_irq_work_interrupt();
	trace_irq_work_exit(IRQ_WORK_VECTOR);
	irq_exit();
}

}
