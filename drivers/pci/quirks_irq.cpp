/*
 * Device corrections of interrupts, MSI, DMA requester IDs, power
 * management, PCI Express features and VPD: what particular chips get
 * wrong there, set right (or switched off) before drivers use them.
 */
#include "pci.h"
#include <varno/pci-aspm.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <varno/slab.h>

namespace {

/* ---- MSI and INTx ---- */

void quirk_disable_all_msi(struct pci_dev *dev)
{
	// The switch is global: one matching chip anywhere takes MSI away from all devices of the
	// system, not just from those behind it.
	pci_no_msi();
	dev_warn(&dev->dev, "MSI quirk detected; MSI disabled\n");
}
// Each declaration ties a vendor and device ID to a handler and a phase. The final phase runs once
// the device has been set up, but before a driver binds to it, so no MSI vector has been handed
// out yet.
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x0761, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0204, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0336, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0351, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0364, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5950, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5a33, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0017, quirk_disable_all_msi);

void no_msi_below(struct pci_dev *dev)
{
	// A device that is no bridge, or whose secondary bus was not created, has no subordinate bus
	// to mark and is left alone. The flag goes on the bus and not on the bridge, so the bridge's
	// own MSI is not what is turned off.
	if (dev->subordinate) {
		dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	}
}

void quirk_disable_msi(struct pci_dev *dev)
{
	no_msi_below(dev);
}
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5a3f, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0xa238, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_disable_msi);

/* The AMD 780's PCI bridge at 01.0 cannot pass MSI on. */
void quirk_amd_780_apc_msi(struct pci_dev *host_bridge)
{
	// The quirk is matched on the host bridge, but the faulty part is another device of the same
	// bus. It is looked up by slot and checked by ID, since boards may have something else at 01.0
	// or nothing at all.
	struct pci_dev *apc = pci_get_slot(host_bridge->bus, PCI_DEVFN(1, 0));
	if (apc && apc->vendor == 0x1022 && apc->device == 0x9602)
		no_msi_below(apc);
	// pci_get_slot() took a reference, which has to be dropped also when the device found was not
	// the 0x9602 bridge; hence the put stands outside the condition.
	pci_dev_put(apc);
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x9600, quirk_amd_780_apc_msi);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x9601, quirk_amd_780_apc_msi);

/* A HyperTransport bridge passes MSI only with its MSI mapping on. */
void quirk_msi_ht_cap(struct pci_dev *dev)
{
	// The capability is looked at as the firmware left it. A bridge whose mapping is already
	// enabled keeps MSI for its children.
	if (dev->subordinate && !msi_ht_cap_enabled(dev))
		no_msi_below(dev);
}
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0132, quirk_msi_ht_cap);

/* The CK804's mapping may sit on the bridge or on device 00.0 of its bus. */
void quirk_nvidia_ck804_msi_ht_cap(struct pci_dev *dev)
{
	if (!dev->subordinate)
		return;
	struct pci_dev *pdev = pci_get_slot(dev->bus, 0);
	if (!pdev)
		return;
	// One enabled mapping is enough, so MSI goes off below the bridge when neither place has it.
	// If 00.0 does not exist, the function has returned above and MSI stays as it was.
	if (!msi_ht_cap_enabled(dev) && !msi_ht_cap_enabled(pdev))
		no_msi_below(dev);
	// The early return for a missing slot holds no reference, so this is the one place that has to
	// drop it.
	pci_dev_put(pdev);
}
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x005d, quirk_nvidia_ck804_msi_ht_cap);

void quirk_pcie_mch(struct pci_dev *pdev)
{
	// This concerns the device itself; unlike no_msi_below(), it leaves the buses below untouched.
	pdev->no_msi = true;
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3590, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3592, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x359e, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x19e5, 0x1610, quirk_pcie_mch);

void quirk_pcie_pxh(struct pci_dev *dev)
{
	dev->no_msi = true;
	dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}
// Declared for the early phase, so that the flag is there before the rest of the device's setup
// looks at its capabilities.
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0320, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0321, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0329, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x032a, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x032c, quirk_pcie_pxh);

/* Thunderbolt hot-plug ports lose their MSI across hot-plug events; polled instead. */
void quirk_thunderbolt_hotplug_msi(struct pci_dev *pdev)
{
	// Device 0x1547 is affected up to revision 1: at revision 1 it loses MSI, at revision 2 it
	// keeps it. The other four IDs are affected at every revision. Ports that are no hot-plug
	// bridges keep MSI in any case.
	if (pdev->is_hotplug_bridge && (pdev->device != 0x1547 || pdev->revision <= 1))
		pdev->no_msi = true;
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1513, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x151a, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x151b, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1547, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1549, quirk_thunderbolt_hotplug_msi);

/* INTx disable masks MSI too on these: MSI works only with INTx left on. */
void quirk_msi_intx_disable_bug(struct pci_dev *dev)
{
	// Nothing is written to the device here. The flag tells the MSI code to leave the INTx disable
	// bit of the command register alone when it switches MSI on.
	dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
}
#define MSI_INTX_BUG(v, d) DECLARE_PCI_FIXUP_FINAL(v, d, quirk_msi_intx_disable_bug)
MSI_INTX_BUG(0x1969, 0x1062);
MSI_INTX_BUG(0x1969, 0x1063);
MSI_INTX_BUG(0x1969, 0x1073);
MSI_INTX_BUG(0x1969, 0x1083);
MSI_INTX_BUG(0x1969, 0x2060);
MSI_INTX_BUG(0x1969, 0x2062);
MSI_INTX_BUG(0x1002, 0x4373);
MSI_INTX_BUG(0x1002, 0x4374);
MSI_INTX_BUG(0x1002, 0x4375);
MSI_INTX_BUG(0x14e4, 0x1668);
MSI_INTX_BUG(0x14e4, 0x1669);
MSI_INTX_BUG(0x14e4, 0x166a);
MSI_INTX_BUG(0x14e4, 0x166b);
MSI_INTX_BUG(0x14e4, 0x1678);
MSI_INTX_BUG(0x14e4, 0x1679);

/* The SB700 SATA functions have the bug only with an SMBus of revisions 0x30-0x3a. */
void quirk_msi_intx_disable_ati_bug(struct pci_dev *dev)
{
	// The deciding revision belongs to the south bridge's SMBus function, not to the SATA function
	// passed in. The search begins at the start of the device list and takes the first match;
	// without one, the SATA function is left unflagged.
	struct pci_dev *p = pci_get_device(0x1002, 0x4385, nullptr);
	if (!p)
		return;
	// Both ends are included: 0x30 and 0x3a set the flag, 0x2f and 0x3b do not.
	if (p->revision >= 0x30 && p->revision <= 0x3a)
		dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	pci_dev_put(p);
}
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4390, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4391, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4392, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4393, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4394, quirk_msi_intx_disable_ati_bug);

void quirk_msi_intx_disable_qca_bug(struct pci_dev *dev)
{
	// Revision 0x17 still gets the flag, 0x18 no longer does.
	if (dev->revision < 0x18) {
		dev_info(&dev->dev, "set MSI_INTX_DISABLE_BUG flag\n");
		dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1090, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1091, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x10a0, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x10a1, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0xe091, quirk_msi_intx_disable_qca_bug);

void quirk_broken_intx_masking(struct pci_dev *dev)
{
	// This records that masking INTx through the command register does not work on the device, so
	// that code sharing the line does not rely on it. The device itself is not changed.
	dev->broken_intx_masking = true;
}
#define BROKEN_INTX(v, d) DECLARE_PCI_FIXUP_FINAL(v, d, quirk_broken_intx_masking)
BROKEN_INTX(0x8086, 0x1572);
BROKEN_INTX(0x8086, 0x1574);
BROKEN_INTX(0x8086, 0x1580);
BROKEN_INTX(0x8086, 0x1581);
BROKEN_INTX(0x8086, 0x1583);
BROKEN_INTX(0x8086, 0x1584);
BROKEN_INTX(0x8086, 0x1585);
BROKEN_INTX(0x8086, 0x1586);
BROKEN_INTX(0x8086, 0x1587);
BROKEN_INTX(0x8086, 0x1588);
BROKEN_INTX(0x8086, 0x1589);
BROKEN_INTX(0x8086, 0x37d0);
BROKEN_INTX(0x8086, 0x37d1);
BROKEN_INTX(0x8086, 0x37d2);
BROKEN_INTX(0x10ec, 0x8169);
BROKEN_INTX(0x1814, 0x0601);
BROKEN_INTX(0x1425, 0x0030);

/* ---- Interrupt routing ---- */

void boot_interrupt_off(struct pci_dev *dev)
{
	// The shared message of the handlers below. Call it after the register write, as it reports
	// the change as done.
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

void quirk_disable_intel_boot_interrupt(struct pci_dev *dev)
{
	// The noioapicquirk option turns off all handlers of this group, which leaves the chips as the
	// firmware set them up.
	if (noioapicquirk)
		return;
	u16 pci_config_word;
	pci_read_config_word(dev, 0x40, &pci_config_word);
	// Bit 14 is added to the value just read, so the other settings in the register survive.
	pci_config_word |= 0x4000;
	pci_write_config_word(dev, 0x40, pci_config_word);
	boot_interrupt_off(dev);
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt);
// Configuration registers may lose their contents during suspend, so the same handler is declared
// for resume too. It must therefore stay correct when run repeatedly.
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt);

void quirk_disable_broadcom_boot_interrupt(struct pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u32 pci_config_dword;
	pci_read_config_dword(dev, 0x64, &pci_config_dword);
	// Bit 0 is set just for the time of the loop below; the loop's port accesses depend on it. The
	// value read before is kept unmodified in the variable, so that it can be restored afterwards.
	pci_write_config_dword(dev, 0x64, pci_config_dword | 1);
	// Goes through 32 entries, 0x10 to 0x2f. For each, the index goes to port 0xc00 first and then
	// 0 to the data port 0xc01; swapped, the zero would land in the entry chosen before.
	for (u8 irq = 0x10; irq < 0x10 + 32; irq++) {
		outb(irq, 0xc00);
		outb(0, 0xc01);
	}
	// Writes back the original dword, not one with bit 0 cleared: if the firmware had the bit set,
	// it stays set.
	pci_write_config_dword(dev, 0x64, pci_config_dword);
	boot_interrupt_off(dev);
}
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);

void quirk_disable_amd_813x_boot_interrupt(struct pci_dev *dev)
{
	if (noioapicquirk)
		return;
	// These two revisions are left as they are, without a message.
	if (dev->revision == 0x12 || dev->revision == 0x13)
		return;
	u32 pci_config_dword;
	pci_read_config_dword(dev, 0x40, &pci_config_dword);
	// Clears bit 0 and keeps the other 31 bits.
	pci_write_config_dword(dev, 0x40, pci_config_dword & ~1u);
	boot_interrupt_off(dev);
}
// Device 0x7450 has further final-phase handlers in this file, for MSI and for PCI-X read sizes.
// They touch bus flags, not this register, so they do not depend on each other's order.
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);

void quirk_disable_amd_8111_boot_interrupt(struct pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u16 pci_config_word;
	pci_read_config_word(dev, 0x56, &pci_config_word);
	// Any nonzero value counts as enabled and the whole word is cleared, not a single bit. On a
	// resume where the register kept its zero, this path just logs.
	if (!pci_config_word) {
		dev_info(&dev->dev, "boot interrupts on device [%04x:%04x] already disabled\n", dev->vendor, dev->device);
		return;
	}
	pci_write_config_word(dev, 0x56, 0);
	boot_interrupt_off(dev);
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);

/* Devices behind these bridges raise their interrupts also through the boot interrupt line. */
void quirk_reroute_to_boot_interrupts_intel(struct pci_dev *dev)
{
	// Two options stop this one: noioapicquirk with all the others, and noioapicreroute for
	// rerouting alone.
	if (noioapicquirk || noioapicreroute)
		return;
	// The opposite approach to the handlers above: the bridge is not reprogrammed, and the kernel
	// is told to expect the interrupts on the other line. The variant is only a mark on the
	// bridge, read when interrupts of devices behind it are set up.
	dev->irq_reroute_variant = INTEL_IRQ_REROUTE_VARIANT;
	dev_info(&dev->dev, "rerouting interrupts for [%04x:%04x]\n", dev->vendor, dev->device);
}
// One line per bridge declares both phases, so that the final and the resume entry cannot get out
// of step.
#define REROUTE(d)                                                              \
	DECLARE_PCI_FIXUP_FINAL(0x8086, d, quirk_reroute_to_boot_interrupts_intel); \
	DECLARE_PCI_FIXUP_RESUME(0x8086, d, quirk_reroute_to_boot_interrupts_intel)
REROUTE(0x0329);
REROUTE(0x032a);
REROUTE(0x032c);
REROUTE(0x0330);
REROUTE(0x0332);
REROUTE(0x0370);
REROUTE(0x0372);
REROUTE(0x2670);

void quirk_via_ioapic(struct pci_dev *dev)
{
	// Without an I/O APIC in use the routing must be off, or interrupts would go to a controller
	// nobody serves. So nr_ioapics of 0 writes 0 and logs "Disabling", while 1 or more writes 0x1f
	// and logs "Enabling".
	u8 tmp = nr_ioapics < 1 ? 0 : 0x1f;
	dev_info(&dev->dev, "%sbling VIA external APIC routing\n", tmp ? "Ena" : "Disa");
	pci_write_config_byte(dev, 0x58, tmp);
}
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0686, quirk_via_ioapic);
// Restored in the early resume phase, before device drivers resume and may need their interrupts.
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x0686, quirk_via_ioapic);

void quirk_via_vt8237_bypass_apic_deassert(struct pci_dev *dev)
{
	u8 misc_control2;
	pci_read_config_byte(dev, 0x5b, &misc_control2);
	// Bit 3 is the one wanted. If it is set already, neither a write nor a message follows, which
	// keeps repeated resumes quiet.
	if (!(misc_control2 & 0x08)) {
		dev_info(&dev->dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
		pci_write_config_byte(dev, 0x5b, misc_control2 | 0x08);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);

void quirk_amd_ioapic(struct pci_dev *dev)
{
	// This handler gives advice and changes nothing; whether to boot without the I/O APIC is left
	// to the user.
	if (dev->revision >= 0x02) {
		dev_warn(&dev->dev, "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
		dev_warn(&dev->dev, "        : booting with the \"noapic\" option\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7410, quirk_amd_ioapic);

/* The VIA south bridge's ACPI function takes the interrupt its register names. */
void quirk_via_acpi(struct pci_dev *d)
{
	u8 irq;
	pci_read_config_byte(d, 0x42, &irq);
	// The low four bits hold the number: a register value of 0x1a gives interrupt 10.
	irq &= 0xf;
	// 0 means that no interrupt is routed, and 2 is the cascade input of the legacy interrupt
	// controllers, which no device can use. In both cases the number found by normal probing
	// stays.
	if (irq && irq != 2)
		d->irq = irq;
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_via_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_via_acpi);

/* Devices wired through the V-Link take their interrupt from the line register. */
void quirk_via_vlink(struct pci_dev *dev)
{
	// -1 marks that no range of V-Link devices has been set, so there is nothing to correct on
	// this machine.
	if (via_vlink_dev_lo == -1)
		return;
	/* Only a legacy line fits the register; a larger number is not cut down to one. */
	const unsigned int new_irq = dev->irq;
	// Numbers 1 to 15 go on; 0 means the device has no interrupt.
	if (!new_irq || new_irq > 15)
		return;
	const int slot = static_cast<int>(PCI_SLOT(dev->devfn));
	// V-Link devices sit on bus 0 in a range of slots whose two ends both belong to it. Other VIA
	// devices, such as plug-in cards on further buses, are matched by the declaration but dropped
	// here.
	if (dev->bus->number != 0 || slot > via_vlink_dev_hi || slot < via_vlink_dev_lo)
		return;
	u8 irq;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	// The register is written only on a difference: with dev->irq at 11 and the register at 10 it
	// becomes 11, while two equal values cause no write.
	if (new_irq != irq) {
		dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %u\n", irq, new_irq);
		udelay(15);
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(new_irq));
	}
}
// 0xffff as device ID matches every device of the vendor, which is why the handler filters by slot
// itself. It runs whenever a device is enabled, when dev->irq holds the number in use.
DECLARE_PCI_FIXUP_ENABLE(0x1106, 0xffff, quirk_via_vlink);

/* The firmware of some boards leaves an e100's interrupts unmasked before any driver is there. */
void quirk_e100_interrupt(struct pci_dev *dev)
{
	// The declaration matches all Intel Ethernet functions, so this list picks out the e100
	// family. A chip missing here is never touched, which matters because the register write below
	// would mean something else on other network chips.
	switch (dev->device) {
	case 0x1029:
	case 0x1030 ... 0x1034:
	case 0x1038 ... 0x103e:
	case 0x1050 ... 0x1057:
	case 0x1059:
	case 0x1064 ... 0x106b:
	case 0x1091 ... 0x1095:
	case 0x1209:
	case 0x1229:
	case 0x2449:
	case 0x2459:
	case 0x245d:
	case 0x27dc:
		break;
	default:
		return;
	}
	u16 command;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	// Without memory decoding the registers do not answer, and without an address in BAR 0 there
	// is nothing to map.
	if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0))
		return;
	/* The registers cannot be read in a sleep state. */
	if (dev->pm_cap) {
		u16 pmcsr;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != PCI_D0)
			return;
	}
	// Eight bytes are enough, as the code reaches offset 3 at most. The mapping is uncached, as
	// device registers need, and is released again at the end of the function.
	u8 *csr = static_cast<u8 *>(ioremap_nocache(pci_resource_start(dev, 0), 8));
	if (!csr) {
		dev_warn(&dev->dev, "Can't map e100 registers\n");
		return;
	}
	u8 cmd_hi = readb(csr + 3);
	// Zero in this byte means that interrupts are unmasked; writing 1 masks them. Any other value
	// is left alone, so a device already quiet sees just the read.
	if (cmd_hi == 0) {
		dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
		writeb(1, csr + 3);
	}
	iounmap(csr);
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0x8086, 0xffff, PCI_CLASS_NETWORK_ETHERNET, 8, quirk_e100_interrupt);

/* ---- DMA requester-ID aliases ---- */

void quirk_dma_func0_alias(struct pci_dev *dev)
{
	// Function 0 needs no alias for itself. Function 2 of slot 3 (devfn 0x1a) gets 0x18, so that
	// DMA carrying function 0's ID is also taken as coming from this device.
	if (PCI_FUNC(dev->devfn) != 0)
		pci_add_dma_alias(dev, static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), 0)));
}
// The alias declarations use the header phase, so the aliases are recorded before the device is
// added and an IOMMU is set up for it.
DECLARE_PCI_FIXUP_HEADER(0x1180, 0xe476, quirk_dma_func0_alias);
DECLARE_PCI_FIXUP_HEADER(0x1180, 0xe832, quirk_dma_func0_alias);

void quirk_dma_func1_alias(struct pci_dev *dev)
{
	// The mirror case of the handler above: function 0 of slot 3 (devfn 0x18) gets the alias 0x19.
	// This works even if function 1 does not show up as a device.
	if (PCI_FUNC(dev->devfn) != 1)
		pci_add_dma_alias(dev, static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), 1)));
}
#define FUNC1_ALIAS(v, d) DECLARE_PCI_FIXUP_HEADER(v, d, quirk_dma_func1_alias)
FUNC1_ALIAS(0x1b4b, 0x9120);
FUNC1_ALIAS(0x1b4b, 0x9123);
FUNC1_ALIAS(0x1b4b, 0x9130);
FUNC1_ALIAS(0x1b4b, 0x9172);
FUNC1_ALIAS(0x1b4b, 0x917a);
FUNC1_ALIAS(0x1b4b, 0x9182);
FUNC1_ALIAS(0x1b4b, 0x91a0);
FUNC1_ALIAS(0x1b4b, 0x9230);
FUNC1_ALIAS(0x1103, 0x0642);
FUNC1_ALIAS(0x197b, 0x2392);
FUNC1_ALIAS(0x1c28, 0x0122);

/* Adaptec controllers whose DMA carries the identity of 01.0, by subsystem. */
struct fixed_dma_alias {
	u16 subvendor, subdevice;
	u8 devfn;
};
constexpr struct fixed_dma_alias fixed_dma_alias_tbl[] = {
	{0x9005, 0x02bb, PCI_DEVFN(1, 0)},
	{0x9005, 0x02bc, PCI_DEVFN(1, 0)},
};

void quirk_fixed_dma_alias(struct pci_dev *dev)
{
	// The first matching row ends the search; a board that is not listed gets no alias.
	// PCI_DEVFN(1, 0) comes to 0x08.
	for (const auto &a : fixed_dma_alias_tbl)
		if (dev->subsystem_vendor == a.subvendor && dev->subsystem_device == a.subdevice) {
			pci_add_dma_alias(dev, a.devfn);
			return;
		}
}
DECLARE_PCI_FIXUP_HEADER(0x9005, 0x0285, quirk_fixed_dma_alias);

void quirk_mic_x200_dma_alias(struct pci_dev *pdev)
{
	// All three aliases are added, whatever the device's own position: devfn 0x80, 0x88 and 0x93,
	// the last from slot 0x12, function 3.
	pci_add_dma_alias(pdev, PCI_DEVFN(0x10, 0x0));
	pci_add_dma_alias(pdev, PCI_DEVFN(0x11, 0x0));
	pci_add_dma_alias(pdev, PCI_DEVFN(0x12, 0x3));
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2260, quirk_mic_x200_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2264, quirk_mic_x200_dma_alias);

/* A conventional bridge below PCI Express that is not a proper PCI Express to PCI bridge. */
void quirk_use_pcie_bridge_dma_alias(struct pci_dev *pdev)
{
	// The root bus test has to come first: a root bus has no bridge device above it, so bus->self
	// would be null in the later tests. The flag is set for a conventional bridge whose parent is
	// PCI Express without being a PCI Express to PCI bridge.
	if (!pci_is_root_bus(pdev->bus) && pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE && !pci_is_pcie(pdev) &&
	    pci_is_pcie(pdev->bus->self) && pci_pcie_type(pdev->bus->self) != PCI_EXP_TYPE_PCI_BRIDGE)
		pdev->dev_flags |= PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS;
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x244e, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x1283, 0x8892, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x10e3, 0x8113, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b21, 0x1080, quirk_use_pcie_bridge_dma_alias);

/* ---- Power management ---- */

void quirk_intel_pcie_pm(struct pci_dev *dev)
{
	// This delay is system-wide, in milliseconds: one matching port lengthens the wait after D3
	// for other devices too. The second setting, which rules out D1 and D2, affects this port
	// alone.
	pci_pm_d3_delay = 120;
	dev->no_d1d2 = true;
}
#define INTEL_PCIE_PM(d) DECLARE_PCI_FIXUP_FINAL(0x8086, d, quirk_intel_pcie_pm)
INTEL_PCIE_PM(0x25e2);
INTEL_PCIE_PM(0x25e3);
INTEL_PCIE_PM(0x25e4);
INTEL_PCIE_PM(0x25e5);
INTEL_PCIE_PM(0x25e6);
INTEL_PCIE_PM(0x25e7);
INTEL_PCIE_PM(0x25f7);
INTEL_PCIE_PM(0x25f8);
INTEL_PCIE_PM(0x25f9);
INTEL_PCIE_PM(0x25fa);
INTEL_PCIE_PM(0x2601);
INTEL_PCIE_PM(0x2602);
INTEL_PCIE_PM(0x2603);
INTEL_PCIE_PM(0x2604);
INTEL_PCIE_PM(0x2605);
INTEL_PCIE_PM(0x2606);
INTEL_PCIE_PM(0x2607);
INTEL_PCIE_PM(0x2608);
INTEL_PCIE_PM(0x2609);
INTEL_PCIE_PM(0x260a);
INTEL_PCIE_PM(0x260b);

void quirk_remove_d3_delay(struct pci_dev *dev)
{
	// Here the delay is the device's own, so the wait on leaving D3 is dropped for these functions
	// without changing it for others.
	dev->d3_delay = 0;
}
#define NO_D3_DELAY(d) DECLARE_PCI_FIXUP_FINAL(0x8086, d, quirk_remove_d3_delay)
NO_D3_DELAY(0x0412);
NO_D3_DELAY(0x0c00);
NO_D3_DELAY(0x0c0c);
NO_D3_DELAY(0x2280);
NO_D3_DELAY(0x2298);
NO_D3_DELAY(0x229c);
NO_D3_DELAY(0x22b0);
NO_D3_DELAY(0x22b5);
NO_D3_DELAY(0x22b7);
NO_D3_DELAY(0x22b8);
NO_D3_DELAY(0x22d8);
NO_D3_DELAY(0x22dc);
NO_D3_DELAY(0x8c02);
NO_D3_DELAY(0x8c18);
NO_D3_DELAY(0x8c1c);
NO_D3_DELAY(0x8c20);
NO_D3_DELAY(0x8c22);
NO_D3_DELAY(0x8c26);
NO_D3_DELAY(0x8c2d);
NO_D3_DELAY(0x8c31);
NO_D3_DELAY(0x8c3a);
NO_D3_DELAY(0x8c3d);
NO_D3_DELAY(0x8c4e);

void quirk_no_ata_d3(struct pci_dev *pdev)
{
	pdev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
}
// The class is compared after a shift by 8, which drops the programming interface: 0x01018a
// becomes 0x0101, so IDE controllers match in any operating mode.
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1106, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x10b9, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1002, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1166, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);

/* AMD graphics behind a bridge come back from D3hot without their state reset. */
void quirk_no_pm_reset(struct pci_dev *dev)
{
	// Graphics on the root bus are left out and may still be reset through the power states.
	if (!pci_is_root_bus(dev->bus))
		dev->dev_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}
DECLARE_PCI_FIXUP_CLASS_HEADER(0x1002, 0xffff, PCI_CLASS_DISPLAY_VGA, 8, quirk_no_pm_reset);

/* Atheros wireless cards do not come back from a secondary bus reset. */
void quirk_no_bus_reset(struct pci_dev *dev)
{
	// A reset of the bus reaches every device on it, so the flag also rules out resetting
	// neighbours of the card this way.
	dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
}
DECLARE_PCI_FIXUP_HEADER(0x168c, 0x0030, quirk_no_bus_reset);
DECLARE_PCI_FIXUP_HEADER(0x168c, 0x0032, quirk_no_bus_reset);
DECLARE_PCI_FIXUP_HEADER(0x168c, 0x003c, quirk_no_bus_reset);
DECLARE_PCI_FIXUP_HEADER(0x168c, 0x0033, quirk_no_bus_reset);

/* A host bridge's memory decoding is never switched off, not even to size its BARs. */
void quirk_mmio_always_on(struct pci_dev *dev)
{
	dev->mmio_always_on = true;
}
// The early phase matters here: BARs are sized soon after it, and the flag has to be there by
// then.
DECLARE_PCI_FIXUP_CLASS_EARLY(0xffff, 0xffff, PCI_CLASS_BRIDGE_HOST, 8, quirk_mmio_always_on);

/* JMicron multi-function controllers power on in order: no asynchronous suspend. */
void quirk_jmicron_async_suspend(struct pci_dev *dev)
{
	// A single-function controller has no siblings to be ordered against and keeps asynchronous
	// suspend.
	if (dev->multifunction) {
		device_disable_async_suspend(&dev->dev);
		dev_info(&dev->dev, "async suspend disabled to avoid multi-function power-on ordering issue\n");
	}
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0x197b, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_jmicron_async_suspend);
// The AHCI class constant includes the programming interface, so it is compared in full, with a
// shift of 0; the IDE line above shifts by 8.
DECLARE_PCI_FIXUP_CLASS_FINAL(0x197b, 0xffff, PCI_CLASS_STORAGE_SATA_AHCI, 0, quirk_jmicron_async_suspend);
DECLARE_PCI_FIXUP_FINAL(0x197b, 0x2362, quirk_jmicron_async_suspend);
DECLARE_PCI_FIXUP_FINAL(0x197b, 0x236f, quirk_jmicron_async_suspend);

/* Apple machines: the board vendor the Thunderbolt corrections below are for. */
constexpr struct dmi_system_id apple_board[] = {
	{.callback = nullptr, .ident = "Apple", .matches = {{.slot = DMI_BOARD_VENDOR, .exact_match = 1, .substr = "Apple Inc."}},
	 .driver_data = nullptr},
	{},
};

/*
 * On Apple machines the firmware brings the Thunderbolt tunnels back
 * only once the controller's NHI has resumed: the other downstream ports
 * of the switch wait for it, or what is behind them is found missing.
 */
void quirk_apple_wait_for_thunderbolt(struct pci_dev *dev)
{
	// The board vendor has to equal the table's string exactly, not just contain it. On other
	// machines the ports resume without waiting.
	if (!dmi_check_system(apple_board))
		return;
	if (pci_pcie_type(dev) != PCI_EXP_TYPE_DOWNSTREAM)
		return;
	/* The sibling port at 00.0 of the same bus leads to the NHI. */
	struct pci_dev *sibling = pci_get_slot(dev->bus, 0x00);
	struct pci_dev *nhi = nullptr;
	// The test against dev matters: the port at 00.0 is the NHI's own parent. The NHI cannot
	// resume before its parent has, so if that port waited for it, neither would ever go on.
	if (sibling && sibling != dev && sibling->subordinate)
		nhi = pci_get_slot(sibling->subordinate, 0x00);
	// Vendor, device and the full class are all checked, as the slot behind the sibling could hold
	// something else. Without a match the port resumes at once.
	if (nhi && nhi->vendor == 0x8086 &&
	    (nhi->device == 0x1513 || nhi->device == 0x1547 || nhi->device == 0x156a || nhi->device == 0x156c) &&
	    nhi->class_ == 0x088000) {
		dev_info(&dev->dev, "quirk: waiting for thunderbolt to reestablish PCI tunnels...\n");
		// Blocks until the NHI has finished resuming. Both references are held across the wait, so
		// neither device can be freed meanwhile, and they are dropped afterwards.
		device_pm_wait_for_dev(&dev->dev, &nhi->dev);
	}
	pci_dev_put(nhi);
	pci_dev_put(sibling);
}
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x1513, quirk_apple_wait_for_thunderbolt);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x1547, quirk_apple_wait_for_thunderbolt);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x156b, quirk_apple_wait_for_thunderbolt);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x156d, quirk_apple_wait_for_thunderbolt);

/* ---- PCI Express features ---- */

void quirk_disable_aspm_l0s(struct pci_dev *dev)
{
	dev_info(&dev->dev, "Disabling L0s\n");
	// L0s alone is named, so this call does not forbid L1.
	pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}
#define NO_L0S(d) DECLARE_PCI_FIXUP_FINAL(0x8086, d, quirk_disable_aspm_l0s)
NO_L0S(0x10a7);
NO_L0S(0x10a9);
NO_L0S(0x10b6);
NO_L0S(0x10c6);
NO_L0S(0x10c7);
NO_L0S(0x10c8);
NO_L0S(0x10d6);
NO_L0S(0x10db);
NO_L0S(0x10dd);
NO_L0S(0x10e1);
NO_L0S(0x10ec);
NO_L0S(0x10f1);
NO_L0S(0x10f4);
NO_L0S(0x1508);

/* Intel memory controllers corrupt coalesced read completions with 256-byte payloads. */
void quirk_intel_mc_errata(struct pci_dev *dev)
{
	// Shared by all matching devices: several functions of one controller are corrected, but the
	// message appears once.
	static bool printed;
	// With the default policy or the one below it in the enumeration, the kernel does not raise
	// payload sizes itself, so coalescing may stay on. The handler acts only under the policies
	// above.
	if (pcie_bus_config <= PCIE_BUS_DEFAULT)
		return;
	u16 rcc;
	if (pci_read_config_word(dev, 0x48, &rcc)) {
		dev_err(&dev->dev, "Error attempting to read the read completion coalescing register\n");
		return;
	}
	// Bit 10 (0x0400) is the coalescing enable. If it is off already, there is neither a write nor
	// a message.
	if (!(rcc & (1 << 10)))
		return;
	rcc &= ~(1 << 10);
	if (pci_write_config_word(dev, 0x48, rcc)) {
		dev_err(&dev->dev, "Error attempting to write the read completion coalescing register\n");
		return;
	}
	if (!printed) {
		printed = true;
		pr_info("Read completion coalescing disabled due to hardware errata relating to 256B MPS\n");
	}
}
#define MC_ERRATA(d) DECLARE_PCI_FIXUP_HEADER(0x8086, d, quirk_intel_mc_errata)
MC_ERRATA(0x25c0);
MC_ERRATA(0x25d0);
MC_ERRATA(0x25d4);
MC_ERRATA(0x25d8);
MC_ERRATA(0x25e2);
MC_ERRATA(0x25e3);
MC_ERRATA(0x25e4);
MC_ERRATA(0x25e5);
MC_ERRATA(0x25e6);
MC_ERRATA(0x25e7);
MC_ERRATA(0x25f7);
MC_ERRATA(0x25f8);
MC_ERRATA(0x25f9);
MC_ERRATA(0x25fa);
MC_ERRATA(0x65c0);
MC_ERRATA(0x65e2);
MC_ERRATA(0x65e3);
MC_ERRATA(0x65e4);
MC_ERRATA(0x65e5);
MC_ERRATA(0x65e6);
MC_ERRATA(0x65e7);
MC_ERRATA(0x65f7);
MC_ERRATA(0x65f8);
MC_ERRATA(0x65f9);
MC_ERRATA(0x65fa);

void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev)
{
	u32 rev;
	pci_read_config_dword(dev, 0xf4, &rev);
	// The whole dword is compared, so just this one chip revision is limited.
	if (rev == 0x05719000) {
		int readrq = pcie_get_readrq(dev);
		// A request size of 4096 is cut to 2048, while 512 stays as it is; the limit never raises
		// the value.
		if (readrq > 2048)
			pcie_set_readrq(dev, 2048);
	}
}
DECLARE_PCI_FIXUP_ENABLE(0x14e4, 0x1657, quirk_brcm_5719_limit_mrrs);

/* Chelsio T5: completions with No Snoop or Relaxed Ordering go wrong; the root port stops asking for them. */
void quirk_chelsio_T5_disable_root_port_attributes(struct pci_dev *pdev)
{
	// The high byte of the device ID tells the generation: 0x5410 gives 0x5400 and goes on, 0x4410
	// does not. The declaration itself matches every device of the vendor.
	if ((pdev->device & 0xff00) != 0x5400)
		return;
	struct pci_dev *root_port = pci_find_pcie_root_port(pdev);
	if (!root_port) {
		dev_warn(&pdev->dev, "PCIe Completion erratum may cause device errors\n");
		return;
	}
	dev_info(&root_port->dev, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
		 dev_name(&pdev->dev));
	// Clears the two enable bits and sets none. The register is the root port's and not the
	// adapter's, so the change holds for all requests that port sends, including those to other
	// devices below it.
	pcie_capability_clear_and_set_word(root_port, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN | PCI_EXP_DEVCTL_NOSNOOP_EN, 0);
}
DECLARE_PCI_FIXUP_CLASS_HEADER(0x1425, 0xffff, PCI_ANY_ID, 0, quirk_chelsio_T5_disable_root_port_attributes);

/* Root ports of a VMD domain report source IDs that mean nothing. */
void quirk_no_aersid(struct pci_dev *pdev)
{
	// Ordinary domain numbers fit 16 bits. Domain 0x10000 is flagged and 0xffff is not, so the
	// same root ports outside such a domain keep their source IDs.
	if (pci_domain_nr(pdev->bus) > 0xffff)
		pdev->bus->bus_flags |= PCI_BUS_FLAGS_NO_AERSID;
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2030, quirk_no_aersid);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2031, quirk_no_aersid);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2032, quirk_no_aersid);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2033, quirk_no_aersid);

void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev)
{
	u8 b;
	// The byte lies in extended configuration space, where reads may fail. It is used only after a
	// successful read, and written only if bit 5 is still clear.
	if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
		pci_write_config_byte(dev, 0xf41, b | 0x20);
		dev_info(&dev->dev, "Linking AER extended capability\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);

/*
 * QAT virtual functions whose PCI Express capability is missing from
 * the list: it sits at 0x50 behind an MSI capability that ends the list.
 * Found there, it is taken as the function's own, with room to save it.
 */
void quirk_intel_qat_vf_cap(struct pci_dev *pdev)
{
	constexpr int pos = 0x50;
	int msi = pci_find_capability(pdev, PCI_CAP_ID_MSI);
	// Nothing to repair if the capability was found in the normal way. Without an MSI capability
	// there is no end of the list to examine.
	if (pci_is_pcie(pdev) || !msi)
		return;
	u8 next_cap;
	pci_read_config_byte(pdev, msi + 1, &next_cap);
	// The byte after the capability ID points to the next capability. A nonzero pointer means that
	// the list goes on, so this is not the known defect.
	if (next_cap)
		return;
	u16 reg16;
	pci_read_config_word(pdev, pos, &reg16);
	// The word holds the ID in its low byte and the next pointer in its high byte. Only 0x0010
	// passes: the PCI Express ID with nothing after it.
	if (reg16 != (0x0000 | PCI_CAP_ID_EXP))
		return;
	// From here on the device counts as PCI Express. The position and the flags have to be set
	// before the pcie_capability_read_word() calls below, which work from them.
	pdev->pcie_cap = pos;
	pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
	pdev->pcie_flags_reg = reg16;
	pci_read_config_word(pdev, pos + PCI_EXP_DEVCAP, &reg16);
	// The low three bits encode 128 bytes shifted left by their value: 1 stands for 256 bytes.
	pdev->pcie_mpss = reg16 & 0x7; /* maximum payload size supported */
	pdev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	u32 status;
	// The extended size is assumed first and taken back if the first dword beyond the 256
	// conventional bytes cannot be read or is all ones.
	if (pci_read_config_dword(pdev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffff)
		pdev->cfg_size = PCI_CFG_SPACE_SIZE;
	// A second buffer for the same capability must not go on the list.
	if (pci_find_saved_cap(pdev, PCI_CAP_ID_EXP))
		return;
	/* Device, link, slot and root control, and the three second control registers. */
	constexpr unsigned int regs = 7;
	// The register values follow the header in the same allocation: 7 words of 2 bytes, so 14
	// bytes more.
	auto *state = static_cast<struct pci_cap_saved_state *>(
		kzalloc(sizeof(struct pci_cap_saved_state) + sizeof(u16) * regs, GFP_KERNEL));
	// On failure the function still works as PCI Express, but without this buffer.
	if (!state)
		return;
	state->cap.cap_nr = PCI_CAP_ID_EXP;
	state->cap.cap_extended = 0;
	state->cap.size = sizeof(u16) * regs;
	u16 *cap = reinterpret_cast<u16 *>(state->cap.data);
	// The position in the array identifies the register, as no offset is stored with it. Keep this
	// order in step with the code that saves and restores the PCI Express state.
	pcie_capability_read_word(pdev, PCI_EXP_DEVCTL, &cap[0]);
	pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &cap[1]);
	pcie_capability_read_word(pdev, PCI_EXP_SLTCTL, &cap[2]);
	pcie_capability_read_word(pdev, PCI_EXP_RTCTL, &cap[3]);
	pcie_capability_read_word(pdev, PCI_EXP_DEVCTL2, &cap[4]);
	pcie_capability_read_word(pdev, PCI_EXP_LNKCTL2, &cap[5]);
	pcie_capability_read_word(pdev, PCI_EXP_SLTCTL2, &cap[6]);
	// Pushed onto the front of the device's list, which takes over the allocation. It is linked
	// after being filled, so the list never holds a half-built entry.
	state->next = pdev->saved_cap_space;
	pdev->saved_cap_space = state;
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0443, quirk_intel_qat_vf_cap);

void vtd_mask_spec_errors(struct pci_dev *dev)
{
	u32 word;
	pci_read_config_dword(dev, 0x1ac, &word);
	// Bit 31 is added to the mask and the bits set before stay set.
	pci_write_config_dword(dev, 0x1ac, word | (1u << 31));
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x342e, vtd_mask_spec_errors);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x3c28, vtd_mask_spec_errors);

void quirk_amd_8131_mmrbc(struct pci_dev *dev)
{
	// Revision 0x12 is still included, 0x13 is not. The flag goes on the secondary bus, as it
	// concerns the devices behind the bridge.
	if (dev->subordinate && dev->revision <= 0x12) {
		dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_amd_8131_mmrbc);

void quirk_mellanox_tavor(struct pci_dev *dev)
{
	dev->broken_parity_status = true;
}
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a44, quirk_mellanox_tavor);
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a46, quirk_mellanox_tavor);

/* ---- Vital product data ---- */

void quirk_blacklist_vpd(struct pci_dev *dev)
{
	// A device without VPD gets neither the change nor the warning.
	if (dev->vpd) {
		/* The size API refuses 0: the size is set directly, so nothing walks the content. */
		pci_vpd_disable(dev);
		dev_warn(&dev->dev, "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)\n");
	}
}
#define NO_VPD(v, d) DECLARE_PCI_FIXUP_FINAL(v, d, quirk_blacklist_vpd)
NO_VPD(0x1000, 0x002f);
NO_VPD(0x1000, 0x005b);
NO_VPD(0x1000, 0x005d);
NO_VPD(0x1000, 0x005f);
NO_VPD(0x1000, 0x0060);
NO_VPD(0x1000, 0x0071);
NO_VPD(0x1000, 0x0073);
NO_VPD(0x1000, 0x0078);
NO_VPD(0x1000, 0x0079);
NO_VPD(0x1000, 0x007c);
NO_VPD(0x1000, 0x0413);
NO_VPD(0x1077, 0x2261);
// The device ID 0xffff covers all devices of this vendor, unlike the single IDs above.
NO_VPD(0x1969, 0xffff);

void quirk_brcm_570x_limit_vpd(struct pci_dev *dev)
{
	// For 0x1639 the upper half of the revision must be 0: revision 0x0c is limited, 0x10 is not.
	// The other four IDs are limited at every revision.
	if ((dev->device == 0x1639 && (dev->revision & 0xf0) == 0x00) || dev->device == 0x164a ||
	    dev->device == 0x164c || dev->device == 0x16aa || dev->device == 0x16ac)
		pci_set_vpd_size(dev, 0x80);
}
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1639, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x163a, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x164a, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x164c, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x16aa, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x16ac, quirk_brcm_570x_limit_vpd);

void quirk_chelsio_extend_vpd(struct pci_dev *dev)
{
	// Sets a fixed size of 8 KiB, so that data in the upper part can be reached as well.
	pci_set_vpd_size(dev, 8192);
}
#define CHELSIO_VPD(d) DECLARE_PCI_FIXUP_FINAL(0x1425, d, quirk_chelsio_extend_vpd)
CHELSIO_VPD(0x0020);
CHELSIO_VPD(0x0021);
CHELSIO_VPD(0x0022);
CHELSIO_VPD(0x0023);
CHELSIO_VPD(0x0024);
CHELSIO_VPD(0x0025);
CHELSIO_VPD(0x0026);
CHELSIO_VPD(0x0030);
CHELSIO_VPD(0x0031);
CHELSIO_VPD(0x0032);
CHELSIO_VPD(0x0035);
CHELSIO_VPD(0x0036);
CHELSIO_VPD(0x0037);

/* The functions of Intel multi-function NICs share function 0's VPD. */
void quirk_f0_vpd_link(struct pci_dev *dev)
{
	// Function 0 holds the data itself and must not refer to itself.
	if (!dev->multifunction || !PCI_FUNC(dev->devfn))
		return;
	struct pci_dev *f0 = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	if (!f0)
		return;
	// Function 0 must have its VPD set up already, and class, vendor and device must agree.
	// Otherwise the functions are different devices that merely share a slot, and each keeps its
	// own VPD.
	if (f0->vpd && dev->class_ == f0->class_ && dev->vendor == f0->vendor && dev->device == f0->device)
		dev->dev_flags |= PCI_DEV_FLAGS_VPD_REF_F0;
	pci_dev_put(f0);
}
DECLARE_PCI_FIXUP_CLASS_EARLY(0x8086, 0xffff, PCI_CLASS_NETWORK_ETHERNET, 8, quirk_f0_vpd_link);

/* ---- Card readers ---- */

/* Ricoh's own MMC function is switched off: the standard SDHCI function serves MMC cards. */
void ricoh_mmc_fixup_rl5c476(struct pci_dev *dev)
{
	// The switch sits in function 0, so the other functions with this ID have nothing to do.
	if (PCI_FUNC(dev->devfn))
		return;
	u8 disable;
	pci_read_config_byte(dev, 0xb7, &disable);
	// Bit 1 is the off switch. If it is set already, the write sequence and both messages are
	// skipped.
	if (disable & 0x02)
		return;
	u8 write_enable, write_target;
	// Both access registers are saved before being overwritten. 0x8e and 0x8d have to be set, the
	// latter to the offset 0xb7, before 0xb7 itself is written, and afterwards both get their old
	// values back.
	pci_read_config_byte(dev, 0x8e, &write_enable);
	pci_write_config_byte(dev, 0x8e, 0xaa);
	pci_read_config_byte(dev, 0x8d, &write_target);
	pci_write_config_byte(dev, 0x8d, 0xb7);
	pci_write_config_byte(dev, 0xb7, disable | 0x02);
	pci_write_config_byte(dev, 0x8e, write_enable);
	pci_write_config_byte(dev, 0x8d, write_target);
	dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via cardbus function)\n");
	dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}
DECLARE_PCI_FIXUP_EARLY(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476);
// Repeated in the early resume phase, as the chip may come back from sleep with its MMC function
// switched on again.
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476);

void ricoh_mmc_fixup_r5c832(struct pci_dev *dev)
{
	if (PCI_FUNC(dev->devfn))
		return;
	// This step comes before the check of the off switch, so these two chips get the new base
	// frequency even if their MMC function is off already.
	if (dev->device == 0xe822 || dev->device == 0xe823) {
		// The order is fixed: 0xf9 is set around the write to 0x150, and 0xfc around the write to
		// 0xe1, and each is put back to 0 afterwards. Offset 0x150 lies beyond the 256
		// conventional bytes, so it needs extended configuration access.
		pci_write_config_byte(dev, 0xf9, 0xfc);
		pci_write_config_byte(dev, 0x150, 0x10);
		pci_write_config_byte(dev, 0xf9, 0x00);
		pci_write_config_byte(dev, 0xfc, 0x01);
		pci_write_config_byte(dev, 0xe1, 0x32);
		pci_write_config_byte(dev, 0xfc, 0x00);
		dev_notice(&dev->dev, "MMC controller base frequency changed to 50Mhz.\n");
	}
	u8 disable;
	pci_read_config_byte(dev, 0xcb, &disable);
	if (disable & 0x02)
		return;
	u8 write_enable;
	pci_read_config_byte(dev, 0xca, &write_enable);
	// The same pattern as in the handler above, with one access register: 0xca is saved, set
	// before 0xcb is changed, then restored. Bit 1 is added to the value read, so the other bits
	// of 0xcb stay.
	pci_write_config_byte(dev, 0xca, 0x57);
	pci_write_config_byte(dev, 0xcb, disable | 0x02);
	pci_write_config_byte(dev, 0xca, write_enable);
	dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via firewire function)\n");
	dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}
DECLARE_PCI_FIXUP_EARLY(0x1180, 0x0832, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0x0832, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0xe822, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0xe822, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0xe823, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0xe823, ricoh_mmc_fixup_r5c832);

} // namespace
