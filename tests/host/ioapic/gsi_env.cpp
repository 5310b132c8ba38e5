/*
 * What the GSI services reach beyond the IO-APIC code: the ELCR pair (other
 * ports read as nothing there), mp_unmap_irq (recorded), and the MP-table
 * option and PCI pieces of "update_mptable" (off, no PCI devices here).
 */
#include "ioapic_env.h"

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/pci.h>
#include <varno/device/bus.h>
#include "host_unprefix.h"

struct bus_type pci_bus_type;

extern "C" {
int enable_update_mptable;

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	*val = 0;
	return 0;
}
}

extern "C" u32 host_port_in(u16 port, int width)
{
	if (port == 0x4d0)
		return host_ioapic::elcr & 0xff;
	if (port == 0x4d1)
		return host_ioapic::elcr >> 8;
	return 0xffffffffu >> (32 - 8 * width);
}

extern "C" void host_port_out(u16 port, u32 value, int width)
{
	if (port == 0x4d0)
		host_ioapic::elcr = (uint16_t)((host_ioapic::elcr & 0xff00) | (value & 0xff));
	else if (port == 0x4d1)
		host_ioapic::elcr = (uint16_t)((host_ioapic::elcr & 0x00ff) | ((value & 0xff) << 8));
}

extern "C" void mp_unmap_irq(int irq)
{
	host_ioapic::unmapped_irqs().push_back(irq);
}
