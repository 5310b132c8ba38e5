/*
 * Global System Interrupts to interrupt numbers at run time, in the model
 * the MADT pass chose: 8259 lines until the IO-APICs are registered, IO-APIC
 * pins afterwards; and the SCI's trigger in the 8259's edge/level registers.
 */
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/mutex.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <asm/acpi.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/pci_x86.h>
#include <asm/irqdomain.h>
#include <asm/mptable.h>
#include <varno/pci.h>

extern "C" {

/* ---- GSI to interrupt number ---- */

/* Before the IO-APICs are registered a GSI is an 8259 line. */
int acpi_register_gsi_pic(struct device *dev, u32 gsi, int trigger, int polarity)
{
	if (trigger == ACPI_LEVEL_SENSITIVE)
		elcr_set_level_irq(gsi);
	return (int)gsi;
}

/*
 * With "update_mptable" the MP table written for the next kernel also gets
 * the routes of PCI devices found through ACPI.
 */
static void mp_config_acpi_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
	if (!acpi_ioapic || !dev_is_pci(dev))
		return;

	struct pci_dev *pdev = to_pci_dev(dev);
	u8 pin = 0;
	pci_read_config_byte(pdev, PCI_INTERRUPT_PIN, &pin);
	int ioapic = mp_find_ioapic(gsi);
	/* A device without an interrupt pin has no INTx route to describe. */
	if (!pin || pin > 4 || ioapic < 0)
		return;

	struct mpc_intsrc m = {};
	m.type = MP_INTSRC;
	m.irqtype = mp_INT;
	m.irqflag = (u16)((trigger == ACPI_EDGE_SENSITIVE ? MP_IRQTRIG_EDGE : MP_IRQTRIG_LEVEL) |
			  (polarity == ACPI_ACTIVE_HIGH ? MP_IRQPOL_ACTIVE_HIGH : MP_IRQPOL_ACTIVE_LOW));
	m.srcbus = pdev->bus->number;
	m.srcbusirq = (u8)((PCI_SLOT(pdev->devfn) << 2) | ((pin - 1) & 3));
	m.dstapic = (u8)mpc_ioapic_id(ioapic);
	m.dstirq = (u8)mp_find_ioapic_pin(ioapic, gsi);
	mp_save_irq(&m);
}

int acpi_register_gsi_ioapic(struct device *dev, u32 gsi, int trigger, int polarity)
{
	struct irq_alloc_info info;
	int node = dev ? dev_to_node(dev) : NUMA_NO_NODE;

	ioapic_set_alloc_attr(&info, node, trigger != ACPI_EDGE_SENSITIVE, polarity != ACPI_ACTIVE_HIGH);
	MutexGuard guard(acpi_ioapic_lock);
	int irq = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &info);
	if (irq >= 0 && enable_update_mptable && (int)gsi != acpi_sci_override_gsi)
		mp_config_acpi_gsi(dev, gsi, trigger, polarity);
	return irq;
}

void acpi_unregister_gsi_ioapic(u32 gsi)
{
	MutexGuard guard(acpi_ioapic_lock);
	int irq = mp_map_gsi_to_irq(gsi, 0, nullptr);
	if (irq > 0)
		mp_unmap_irq(irq);
}

using register_gsi_fn = int (*)(struct device *dev, u32 gsi, int trigger, int polarity);
using unregister_gsi_fn = void (*)(u32 gsi);
constinit register_gsi_fn __acpi_register_gsi = acpi_register_gsi_pic;
constinit unregister_gsi_fn __acpi_unregister_gsi;

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
	return __acpi_register_gsi(dev, gsi, trigger, polarity);
}

void acpi_unregister_gsi(u32 gsi)
{
	if (__acpi_unregister_gsi)
		__acpi_unregister_gsi(gsi);
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp)
{
	int trigger, polarity;

	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		*irqp = gsi;
		return 0;
	}
	if (acpi_get_override_irq(gsi, &trigger, &polarity))
		return -1;
	int irq = acpi_register_gsi(nullptr, gsi, trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE,
				    polarity ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH);
	if (irq < 0)
		return -1;
	*irqp = (unsigned int)irq;
	return 0;
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq < (unsigned int)nr_legacy_irqs() && isa_irq_to_gsi[isa_irq] != ACPI_INVALID_GSI) {
		*gsi = isa_irq_to_gsi[isa_irq];
		return 0;
	}
	return -1;
}

/* Without ACPI interrupt routing the firmware's ELCR setting stands. */
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	/* The registers hold the 16 ISA lines; an SCI above them has no bit to set. */
	if (irq >= 16)
		return;

	unsigned int mask = 1u << irq;
	unsigned int old = inb(PIC_ELCR1) | (inb(PIC_ELCR2) << 8);
	unsigned int nw = acpi_noirq ? old : 0;

	switch (trigger) {
	case 1: /* edge */
		nw &= ~mask;
		break;
	case 3: /* level */
		nw |= mask;
		break;
	}
	if (old == nw)
		return;
	printk("ACPI: setting ELCR to %04x (from %04x)\n", nw, old);
	outb((u8)nw, PIC_ELCR1);
	outb((u8)(nw >> 8), PIC_ELCR2);
}

} // extern "C"
