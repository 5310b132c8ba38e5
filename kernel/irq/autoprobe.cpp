/*
 * Interrupt autoprobe: old drivers find their device's interrupt number by
 * starting every unclaimed line, making the device fire, and seeing which
 * line did. One cycle at a time, from probe_irq_on() to probe_irq_off() or
 * probe_irq_mask().
 */
#include "internals.h"

#include <varno/async.h>
#include <varno/delay.h>
#include <varno/mutex.h>

namespace {

constinit DEFINE_MUTEX(probing_active);

/* Lines a probe may start: unclaimed and not excluded from probing. */
inline bool probe_candidate(struct irq_desc *desc)
{
	return !desc->action && irq_settings_can_probe(desc);
}

} // namespace

extern "C" {

unsigned long probe_irq_on(void)
{
	struct irq_desc *desc;
	unsigned long mask = 0;
	int i;

	/* A driver still starting asynchronously could claim a line under the probe. */
	async_synchronize_full();
	mutex_lock(&probing_active);

	/* Lines that need it are put into a state that lets them fire at all. */
	for (i = nr_irqs - 1; i >= 0; i--) {
		desc = irq_to_desc((unsigned int)i);
		if (!desc)
			continue;
		RawSpinLockIrq guard(desc->lock);
		if (probe_candidate(desc)) {
			struct irq_chip *chip = desc->irq_data.chip;
			if (chip && chip->irq_set_type)
				chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
			irq_startup(desc, IRQ_NORESEND);
		}
	}
	/* Let long-pending interrupts come in and go away. */
	msleep(20);

	for (i = nr_irqs - 1; i >= 0; i--) {
		desc = irq_to_desc((unsigned int)i);
		if (!desc)
			continue;
		RawSpinLockIrq guard(desc->lock);
		if (probe_candidate(desc)) {
			desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
			if (irq_startup(desc, IRQ_NORESEND))
				desc->istate |= IRQS_PENDING;
		}
	}
	/* Time for spurious interrupts to show themselves. */
	msleep(100);

	unsigned int irq;
	for_each_irq_desc(irq, desc) {
		RawSpinLockIrq guard(desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				/* Fired already: spurious, not the device. */
				desc->istate &= ~IRQS_AUTODETECT;
				irq_shutdown(desc);
			} else if (irq < 32) {
				mask |= 1UL << irq;
			}
		}
	}
	return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;
	struct irq_desc *desc;
	unsigned int irq;

	for_each_irq_desc(irq, desc) {
		RawSpinLockIrq guard(desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (irq < 16 && !(desc->istate & IRQS_WAITING))
				mask |= 1U << irq;
			desc->istate &= ~IRQS_AUTODETECT;
			irq_shutdown(desc);
		}
	}
	mutex_unlock(&probing_active);
	return mask & (unsigned int)val;
}

int probe_irq_off(unsigned long val)
{
	int irq_found = 0, nr_of_irqs = 0;
	struct irq_desc *desc;
	unsigned int irq;

	for_each_irq_desc(irq, desc) {
		RawSpinLockIrq guard(desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				if (!nr_of_irqs)
					irq_found = (int)irq;
				nr_of_irqs++;
			}
			desc->istate &= ~IRQS_AUTODETECT;
			irq_shutdown(desc);
		}
	}
	mutex_unlock(&probing_active);

	if (nr_of_irqs > 1)
		irq_found = -irq_found;
	return irq_found;
}

} // extern "C"
