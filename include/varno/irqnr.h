/*
 * Interrupt numbers: how many there are and how to walk them.
 */
#pragma once
#include <varno/types.h>

/* The configured interrupt count (legacy lines plus one per vector of every processor). */
#define NR_IRQS 33024
/* Room for lines allocated beyond NR_IRQS at run time (MSI and the like). */
#define IRQ_BITMAP_BITS (NR_IRQS + 8196)

#ifdef __cplusplus
extern "C" {
#endif

extern int nr_irqs;

struct irq_desc;
struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);

#ifdef __cplusplus
}
#endif

#define for_each_irq_desc(irq, desc)					\
	for (irq = 0, desc = irq_to_desc(irq); irq < (unsigned int)nr_irqs;	\
	     irq++, desc = irq_to_desc(irq))				\
		if (!desc)						\
			;						\
		else

#define for_each_active_irq(irq)					\
	for (irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;	\
	     irq = irq_get_next_irq(irq + 1))

#define for_each_irq_nr(irq) for (irq = 0; irq < (unsigned int)nr_irqs; irq++)
