/*
 * Start-up of PCI on x86 without firmware tables for the root buses: the
 * access mechanism is chosen (type 1 or 2 ports, memory-mapped windows
 * from the MCFG table), bus 0 is scanned as the root bus with the whole
 * I/O and memory space as its windows, the addresses the firmware gave
 * are claimed (bridge windows before what lies behind them), the BARs it
 * left without one are assigned, and the devices are added so drivers can
 * bind.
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

static int pci_subsys_init(void)
{
	if (!raw_pci_ops && !raw_pci_ext_ops)
		return 0;
	pr_info("PCI: Probing PCI hardware\n");
	struct pci_bus *bus = pci_scan_bus(0, &pci_root_ops, nullptr);
	if (!bus)
		return 0;
	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return 0;
}
subsys_initcall(pci_subsys_init);
