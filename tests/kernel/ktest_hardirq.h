/*
 * Running a suite's function in hard-interrupt context on this processor:
 * a hard irq_work raised while interrupts are off is taken as the
 * self-interrupt as soon as they are on again.
 */
#pragma once
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <asm/apic.h>

namespace ktest_hardirq {

/* Whether this processor can interrupt itself for irq_work (a local APIC that is on). */
inline bool available(void)
{
	return arch_irq_work_has_interrupt() && (apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED);
}

/* Runs fn once from the self-interrupt and waits for it; false when it could not be queued. */
inline bool run(void (*fn)(struct irq_work *))
{
	struct irq_work work;
	init_irq_work(&work, fn);
	work.flags = IRQ_WORK_HARD;
	unsigned long flags;
	local_irq_save(flags);
	bool queued = irq_work_queue(&work);
	local_irq_restore(flags);
	irq_work_sync(&work);
	return queued;
}

} // namespace ktest_hardirq
