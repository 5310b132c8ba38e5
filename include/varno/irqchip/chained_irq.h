/*
 * The parent side of a chained (demultiplexing) flow handler: the handler
 * brackets its dispatch so the parent line is quieted while the children
 * run and opened again, or its end of interrupt signalled, afterwards.
 */
#pragma once
#include <varno/irq.h>
#include <varno/irqdesc.h>

static inline void chained_irq_enter(struct irq_chip *chip, struct irq_desc *desc)
{
	/* An end-of-interrupt chip acknowledges at exit. */
	if (!chip || chip->irq_eoi)
		return;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
	} else {
		if (chip->irq_mask)
			chip->irq_mask(&desc->irq_data);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

static inline void chained_irq_exit(struct irq_chip *chip, struct irq_desc *desc)
{
	if (!chip)
		return;
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
}
