/*
 * Start-up of PCI on x86 without firmware tables for the root buses: the
 * access mechanism is chosen (type 1 or 2 ports, memory-mapped windows
 * from the MCFG table), bus 0 is scanned as the root bus with the whole
 * I/O and memory space as its windows, the addresses the firmware gave
 * are claimed, the BARs it left without one are assigned, and the
 * devices are added so drivers can bind.
 */
#include <asm/pci_x86.h>
#include "../../../drivers/pci/pci.h"
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/errno.h>

extern "C" {

static int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

static int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

constinit struct pci_ops pci_root_ops = {
	.add_bus = nullptr,
	.remove_bus = nullptr,
	.map_bus = nullptr,
	.read = pci_read,
	.write = pci_write,
};

void pcibios_fixup_bus(struct pci_bus *b)
{
	pci_read_bridge_bases(b);
}

int pcibios_domain_nr(void *sysdata)
{
	return sysdata ? static_cast<struct pci_sysdata *>(sysdata)->domain : 0;
}

bool pcibios_assign_all_busses(void)
{
	return (pci_probe & PCI_ASSIGN_ALL_BUSSES) != 0;
}

void pcibios_release_device(struct pci_dev *) {}

} // extern "C"

static int pci_arch_init(void)
{
	int type = pci_direct_probe();
	if (!(pci_probe & PCI_PROBE_NOEARLY))
		pci_mmcfg_early_init();
	pci_direct_init(type);
	if (!raw_pci_ops && !raw_pci_ext_ops)
		pr_err("PCI: Fatal: No config space access function found\n");
	return 0;
}
arch_initcall(pci_arch_init);

/* Bridge windows first (their BARs nest in them), then each device's BARs and ROM. */
static void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
	if (bus->self) {
		for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
			struct resource *r = &bus->self->resource[idx];
			if (!r->flags || r->parent || !r->start)
				continue;
			if (pci_claim_resource(bus->self, idx)) {
				r->start = r->end = 0;
				r->flags = 0;
			}
		}
	}
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		pcibios_allocate_bus_resources(child);
}

static void pcibios_allocate_dev_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int idx = 0; idx <= PCI_ROM_RESOURCE; idx++) {
			struct resource *r = &dev->resource[idx];
			if (!r->flags || r->parent)
				continue;
			/* A ROM without an address is assigned only when a driver maps it. */
			if (idx == PCI_ROM_RESOURCE && !r->start)
				continue;
			if (!r->start && !(r->flags & IORESOURCE_UNSET)) {
				r->flags |= IORESOURCE_UNSET;
				continue;
			}
			pci_claim_resource(dev, idx);
		}
		if (dev->subordinate)
			pcibios_allocate_dev_resources(dev->subordinate);
	}
}

static int pci_subsys_init(void)
{
	if (!raw_pci_ops && !raw_pci_ext_ops)
		return 0;
	pr_info("PCI: Probing PCI hardware\n");
	struct pci_bus *bus = pci_scan_bus(0, &pci_root_ops, nullptr);
	if (!bus)
		return 0;
	pcibios_allocate_bus_resources(bus);
	pcibios_allocate_dev_resources(bus);
	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return 0;
}
subsys_initcall(pci_subsys_init);
