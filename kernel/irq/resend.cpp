/*
 * Replaying an interrupt that arrived while its line was disabled.
 *
 * Only the controller can replay one (irq_chip::irq_retrigger); there is
 * no software resend, so without it the pending interrupt is lost. Level
 * lines need nothing: the level is still asserted if the device still
 * wants service.
 */
#include "internals.h"

extern "C" void check_irq_resend(struct irq_desc *desc)
{
	if (irq_settings_is_level(desc)) {
		desc->istate &= ~IRQS_PENDING;
		return;
	}
	if (desc->istate & IRQS_REPLAY)
		return;
	if (desc->istate & IRQS_PENDING) {
		desc->istate &= ~IRQS_PENDING;
		desc->istate |= IRQS_REPLAY;
		struct irq_chip *chip = desc->irq_data.chip;
		if (chip && chip->irq_retrigger)
			chip->irq_retrigger(&desc->irq_data);
	}
}
