/*
 * Inter-processor interrupts of the scheduler: the reschedule vector (0xfd)
 * a waker sends to make another processor look at its run queue.
 */
#include <varno/sched.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>

extern "C" {

/*
 * No irq_enter() here: a bare need-resched kick only has to reach the
 * return-from-interrupt path, and scheduler_ipi() enters interrupt context
 * itself when there is wake-up work to do.
 */
void smp_reschedule_interrupt(struct pt_regs *regs)
{
	ack_APIC_irq();
	inc_irq_stat(irq_resched_count);
	scheduler_ipi();
}

/* FIXME: the reschedule_entry/reschedule_exit trace events come with the tracer. */
void smp_trace_reschedule_interrupt(struct pt_regs *regs)
{
	smp_reschedule_interrupt(regs);
}

}
