/*
 * The 8259's edge/level control registers (ELCR, ports 0x4d0 and 0x4d1,
 * one bit per ISA interrupt): PCI interrupts routed to an ISA line and
 * the SCI are level-triggered, and each line is switched only once.
 */
#include <asm/pci_x86.h>
#include <asm/io.h>
#include <varno/printk.h>

extern "C" {

constinit u16 elcr_irq_mask;

void elcr_set_level_irq(unsigned int irq)
{
	if (irq >= 16 || (elcr_irq_mask & (1u << irq)))
		return;
	elcr_irq_mask = static_cast<u16>(elcr_irq_mask | (1u << irq));
	pr_debug("PCI: setting IRQ %u as level-triggered\n", irq);
	u16 port = static_cast<u16>(0x4d0 + irq / 8);
	u8 bit = static_cast<u8>(1u << (irq % 8));
	u8 val = inb(port);
	if (!(val & bit))
		outb(static_cast<u8>(val | bit), port);
}

} // extern "C"
