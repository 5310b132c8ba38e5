/*
 * STAND-IN for the interrupt migration of a processor going offline
 * (fixup_irqs): every interrupt whose affinity holds no online processor any
 * more is moved to all online processors, and the processor's vector table
 * is emptied. The full version also retriggers interrupts that arrived
 * while the vectors moved; it belongs to the interrupt-entry code.
 */
#include <varno/kernel.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqnr.h>
#include <varno/spinlock.h>
#include <asm/irq.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>

extern "C" void fixup_irqs(void)
{
	unsigned int irq;
	struct irq_desc *desc;

	for_each_irq_desc(irq, desc) {
		struct irq_data *data = irq_desc_get_irq_data(desc);
		unsigned long flags;

		raw_spin_lock_irqsave(&desc->lock, flags);
		const struct cpumask *affinity = irq_data_get_affinity_mask(data);
		if (!irq_has_action(irq) || irqd_is_per_cpu(data) ||
		    cpumask_next_and(-1, affinity, cpu_online_mask) < (int)nr_cpu_ids) {
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			continue;
		}
		int ret = irq_do_set_affinity(data, cpu_online_mask, true);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (ret)
			pr_notice("Cannot set affinity for irq %u\n", irq);
	}

	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		if (!IS_ERR_OR_NULL(__this_cpu_read(vector_irq[vector])))
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	}
}
