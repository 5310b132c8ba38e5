/*
 * x86 device corrections run from the PCI fixup table: the SB600's hidden
 * HPET BAR, BARs that must not move, memory a machine's firmware uses
 * behind the system's back, and root ports whose ASPM control bits must
 * not be written.
 */
#include <asm/pci_x86.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include "../../../drivers/pci/pci.h"
#include <varno/dmi.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/printk.h>

namespace {

/* Early SB600 revisions decode their HPET through a BAR as well: the BAR is switched off. */
void sb600_disable_hpet_bar(struct pci_dev *dev)
{
	u8 val;
	pci_read_config_byte(dev, 0x08, &val);
	if (val < 0x2f) {
		outb(0x55, 0xcd6);
		val = inb(0xcd7);
		outb(0x55, 0xcd6);
		outb(val | 0x80, 0xcd7);
	}
}
DECLARE_PCI_FIXUP_EARLY(0x1002, 0x4385, sb600_disable_hpet_bar);

/* Where the BAR still shows the HPET, it stays where the HPET is. */
void sb600_hpet_quirk(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[1];
	if ((r->flags & IORESOURCE_MEM) && r->start == hpet_address) {
		r->flags |= IORESOURCE_PCI_FIXED;
		dev_info(&dev->dev, "reg 0x14 contains HPET; making it immovable\n");
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4385, sb600_hpet_quirk);

/* The Siemens interrupt controller's registers are where firmware put them. */
void pci_siemens_interrupt_controller(struct pci_dev *dev)
{
	dev->resource[0].flags |= IORESOURCE_PCI_FIXED;
}
DECLARE_PCI_FIXUP_HEADER(0x110a, 0x0015, pci_siemens_interrupt_controller);

const struct dmi_system_id mbp_poweroff_machines[] = {
	{.callback = nullptr, .ident = "MacBookPro11,4", .matches = {DMI_MATCH(DMI_PRODUCT_NAME, "MacBookPro11,4")}},
	{.callback = nullptr, .ident = "MacBookPro11,5", .matches = {DMI_MATCH(DMI_PRODUCT_NAME, "MacBookPro11,5")}},
	{},
};

/* These MacBook Pros power off only if nothing is placed in the memory their firmware uses for it. */
void quirk_apple_mbp_poweroff(struct pci_dev *pdev)
{
	static struct resource res = {.start = 0x7fa00000, .end = 0x7fa00000 + 0x200000 - 1,
				      .name = "MacBook Pro poweroff workaround", .flags = IORESOURCE_MEM};
	if (!dmi_check_system(mbp_poweroff_machines) || pdev->bus->number != 0 || pdev->devfn != PCI_DEVFN(28, 0))
		return;
	if (request_resource(&iomem_resource, &res))
		dev_info(&pdev->dev, "can't work around MacBook Pro poweroff issue\n");
	else
		dev_info(&pdev->dev, "claimed %s %pR\n", res.name, &res);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x8c10, quirk_apple_mbp_poweroff);

/* The Twinhead H12Y's firmware keeps this megabyte for itself. */
void twinhead_reserve_killing_zone(struct pci_dev *dev)
{
	if (dev->subsystem_vendor == 0x14ff && dev->subsystem_device == 0xa003) {
		pr_info("Reserving memory on Twinhead H12Y\n");
		__request_region(&iomem_resource, 0xffb00000, 0x100000, "twinhead", 0);
	}
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b9, twinhead_reserve_killing_zone);

/*
 * Devices below these root ports hang when their ASPM state changes: the
 * Link Control offset of each is remembered and writes to it lose the
 * ASPM control bits.
 */
constexpr u16 ASPM_PORT_FIRST = 0x3595, ASPM_PORT_LAST = 0x359a;
constinit int quirk_aspm_offset[(ASPM_PORT_LAST - ASPM_PORT_FIRST + 1) * 8];

int quirk_pcie_aspm_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

int quirk_pcie_aspm_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	int offset = quirk_aspm_offset[(bus->self->device - ASPM_PORT_FIRST) * 8 + PCI_FUNC(devfn)];
	if (offset && offset == where)
		value &= ~3u; /* the ASPM control bits */
	return raw_pci_write(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

struct pci_ops quirk_pcie_aspm_ops = {.read = quirk_pcie_aspm_read, .write = quirk_pcie_aspm_write};

void pcie_rootport_aspm_quirk(struct pci_dev *pdev)
{
	struct pci_bus *pbus = pdev->subordinate;
	if (!pbus || pdev->device < ASPM_PORT_FIRST || pdev->device > ASPM_PORT_LAST)
		return;
	int i = (pdev->device - ASPM_PORT_FIRST) * 8;
	if (list_empty(&pbus->devices)) {
		/* Nothing behind the port: its bus answers as its parent does again. */
		for (int j = 0; j < 8; j++)
			quirk_aspm_offset[i + j] = 0;
		pbus->ops = pbus->parent->ops;
		return;
	}
	struct pci_dev *dev;
	list_for_each_entry(dev, &pbus->devices, bus_list)
		quirk_aspm_offset[i + PCI_FUNC(dev->devfn)] = dev->pcie_cap + PCI_EXP_LNKCTL;
	pbus->ops = &quirk_pcie_aspm_ops;
	dev_info(&pbus->dev, "writes to ASPM control bits will be ignored\n");
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3595, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3596, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3597, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3598, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3599, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x359a, pcie_rootport_aspm_quirk);

/* i450NX: the buses of its two expansion bridges are in its own registers, not behind bridges. */
void pci_fixup_i450nx(struct pci_dev *d)
{
	dev_warn(&d->dev, "Searching for i450NX host bridges\n");
	for (int pxb = 0; pxb < 2; pxb++) {
		u8 busno, suba, subb;
		pci_read_config_byte(d, 0xd0 + pxb * 3, &busno);
		pci_read_config_byte(d, 0xd1 + pxb * 3, &suba);
		pci_read_config_byte(d, 0xd2 + pxb * 3, &subb);
		dev_dbg(&d->dev, "i450NX PXB %d: %02x/%02x/%02x\n", pxb, busno, suba, subb);
		if (busno)
			pcibios_scan_root(busno);
		if (suba < subb)
			pcibios_scan_root(suba + 1);
	}
	pcibios_last_bus = -1;
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x84ca, pci_fixup_i450nx);

/* i440KX/GX: the secondary host bridge's bus. */
void pci_fixup_i450gx(struct pci_dev *d)
{
	u8 busno;
	pci_read_config_byte(d, 0x4a, &busno);
	dev_info(&d->dev, "i440KX/GX host bridge; secondary bus %02x\n", busno);
	pcibios_scan_root(busno);
	pcibios_last_bus = -1;
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x84c4, pci_fixup_i450gx);

/* Toshiba laptops whose FireWire controller the firmware leaves half set up. */
const struct dmi_system_id toshiba_ohci1394_dmi_table[] = {
	{.callback = nullptr, .ident = "Toshiba PS5 based laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PS5")}, .driver_data = nullptr},
	{.callback = nullptr, .ident = "Toshiba PSM4 based laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSM4")}, .driver_data = nullptr},
	{.callback = nullptr, .ident = "Toshiba A40 based laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSA40U")}, .driver_data = nullptr},
	{},
};

} // namespace

/* The controller's cache-line and latency word, kept from its scan to its enable. */
u16 toshiba_line_size;

namespace {

void pci_pre_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	dev->current_state = PCI_D3cold;
	pci_read_config_word(dev, PCI_CACHE_LINE_SIZE, &toshiba_line_size);
}
DECLARE_PCI_FIXUP_HEADER(0x104c, 0x8032, pci_pre_fixup_toshiba_ohci1394);

void pci_post_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	pci_write_config_word(dev, PCI_CACHE_LINE_SIZE, toshiba_line_size);
	u8 line;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
	dev->irq = (dev->irq & ~0xffu) | line;
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, static_cast<u32>(pci_resource_start(dev, 0)));
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_1, static_cast<u32>(pci_resource_start(dev, 1)));
}
DECLARE_PCI_FIXUP_ENABLE(0x104c, 0x8032, pci_post_fixup_toshiba_ohci1394);

} // namespace
