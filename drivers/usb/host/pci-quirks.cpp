/*
 * Firmware often drives the USB controllers itself during boot (legacy
 * keyboard and disk emulation through system-management interrupts).
 * Before a USB driver touches a controller the firmware is asked to let
 * go, the controller is stopped and its interrupts and SMIs switched off.
 * Every wait is bounded; after a time-out the hand-off warns and goes on
 * as if the firmware had let go.
 */
#include "pci-quirks.h"
#include <varno/pci.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/device.h>
#include <asm/io.h>
#include <varno/errno.h>

namespace {

constexpr unsigned int CLASS_UHCI = 0x0c0300, CLASS_OHCI = 0x0c0310, CLASS_EHCI = 0x0c0320, CLASS_XHCI = 0x0c0330;

/* UHCI: the legacy-support word in configuration space and the I/O registers. */
constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00; /* the write-1-to-clear status bits */
constexpr u16 UHCI_USBLEGSUP_RO = 0x5040;  /* read-only bits */
constexpr unsigned int UHCI_USBCMD = 0, UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x1, UHCI_USBCMD_HCRESET = 0x2, UHCI_USBCMD_EGSM = 0x8,
	      UHCI_USBCMD_CONFIGURE = 0x40;
constexpr u16 UHCI_USBINTR_RESUME = 0x2;

/* OHCI registers. */
constexpr unsigned int OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRENABLE = 0x10,
		       OHCI_INTRDISABLE = 0x14, OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_HCR = 1u << 0, OHCI_OCR = 1u << 3, OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9,
	      OHCI_CTRL_HCFS = 3u << 6, OHCI_INTR_OC = 1u << 30;

/* EHCI. */
constexpr u32 EHCI_USBLEGSUP_BIOS = 1u << 16, EHCI_USBCMD_RUN = 1u << 0, EHCI_USBSTS_HALTED = 1u << 12;
constexpr unsigned int EHCI_USBCMD = 0, EHCI_USBSTS = 4, EHCI_USBINTR = 8, EHCI_CONFIGFLAG = 0x40;
constexpr int EHCI_EXT_CAP_MIN = 0x40; /* the lowest place an extended capability may be */

/* xHCI. */
constexpr unsigned int XHCI_HCC_PARAMS_OFFSET = 0x10, XHCI_CMD_OFFSET = 0, XHCI_STS_OFFSET = 4;
constexpr u32 XHCI_EXT_CAPS_LEGACY = 1, XHCI_HC_BIOS_OWNED = 1u << 16, XHCI_HC_OS_OWNED = 1u << 24;
constexpr u32 XHCI_LEGACY_DISABLE_SMI = (0x7u << 1) + (0xffu << 5) + (0x7u << 17);
constexpr u32 XHCI_LEGACY_SMI_EVENTS = 0x7u << 29;
constexpr u32 XHCI_STS_CNR = 1u << 11, XHCI_STS_HALT = 1u << 0;
constexpr u32 XHCI_CMD_RUN = 1u << 0, XHCI_CMD_EIE = 1u << 2, XHCI_CMD_HSEIE = 1u << 3, XHCI_CMD_EWE = 1u << 10;
constexpr u32 XHCI_MAX_HALT_USEC = 16 * 1000;

/* Intel xHCI port routing (configuration space). */
constexpr int USB_INTEL_XUSB2PR = 0xd0, USB_INTEL_USB2PRM = 0xd4, USB_INTEL_USB3_PSSEN = 0xd8,
	      USB_INTEL_USB3PRM = 0xdc;

constexpr u16 VENDOR_INTEL = 0x8086;

/* Machines whose firmware breaks when asked to let go of their EHCI controller. */
const struct dmi_system_id ehci_dmi_nohandoff_table[] = {
	{
		.callback = nullptr,
		.ident = nullptr,
		.matches = {DMI_MATCH(DMI_BOARD_NAME, "EXOPG06411"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-CE-133"), {}, {}},
		.driver_data = nullptr,
	},
	{
		.callback = nullptr,
		.ident = nullptr,
		.matches = {DMI_MATCH(DMI_BOARD_NAME, "M11JB"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-"), {}, {}},
		.driver_data = nullptr,
	},
	{
		.callback = nullptr,
		.ident = nullptr,
		.matches = {DMI_MATCH(DMI_BOARD_NAME, "Ordissimo"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-"), {}, {}},
		.driver_data = nullptr,
	},
	{
		.callback = nullptr,
		.ident = nullptr,
		.matches = {DMI_MATCH(DMI_BOARD_VENDOR, "HASEE"), DMI_MATCH(DMI_BOARD_NAME, "E210"),
			    DMI_MATCH(DMI_BIOS_VERSION, "6.00"), {}},
		.driver_data = nullptr,
	},
	{},
};

bool io_type_enabled(struct pci_dev *pdev, u16 mask)
{
	u16 cmd;
	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	return (cmd & mask) != 0;
}

void quirk_usb_handoff_uhci(struct pci_dev *pdev)
{
	if (!io_type_enabled(pdev, PCI_COMMAND_IO))
		return;
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
			unsigned long base = static_cast<unsigned long>(pci_resource_start(pdev, i));
			if (base)
				uhci_check_and_reset_hc(pdev, base);
			break;
		}
	}
}

bool mmio_resource_enabled(struct pci_dev *pdev, int idx)
{
	return pci_resource_start(pdev, idx) && io_type_enabled(pdev, PCI_COMMAND_MEMORY);
}

void quirk_usb_handoff_ohci(struct pci_dev *pdev)
{
	if (!mmio_resource_enabled(pdev, 0))
		return;
	char *base = static_cast<char *>(pci_ioremap_bar(pdev, 0));
	if (!base)
		return;
	/* The ALi controller's frame interval register must not be touched. */
	bool no_fminterval = pdev->vendor == 0x10b9 && pdev->device == 0x5237;
	u32 control = readl(base + OHCI_CONTROL);
	if (control & OHCI_CTRL_IR) {
		writel(OHCI_INTR_OC, base + OHCI_INTRENABLE);
		writel(OHCI_OCR, base + OHCI_CMDSTATUS);
		int wait = 500;
		while (wait > 0 && (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)) {
			wait -= 10;
			msleep(10);
		}
		if (wait <= 0)
			dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", readl(base + OHCI_CONTROL));
	}
	writel(~0u, base + OHCI_INTRDISABLE);
	if (control & OHCI_CTRL_HCFS) {
		/* Not in reset: reset the bus first. */
		writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
		readl(base + OHCI_CONTROL);
		msleep(50);
	}
	u32 fminterval = 0;
	if (!no_fminterval)
		fminterval = readl(base + OHCI_FMINTERVAL);
	writel(OHCI_HCR, base + OHCI_CMDSTATUS);
	for (int cnt = 30; cnt > 0; cnt--) {
		if (!(readl(base + OHCI_CMDSTATUS) & OHCI_HCR))
			break;
		udelay(1);
	}
	if (!no_fminterval)
		writel(fminterval, base + OHCI_FMINTERVAL);
	iounmap(base);
}

void ehci_bios_handoff(struct pci_dev *pdev, char *op_reg_base, u32 cap, int offset)
{
	bool try_handoff = true, tried_handoff = false;
	/* Some boards' firmware hangs when asked; leave the request out there. */
	if (pdev->vendor == VENDOR_INTEL && (pdev->device == 0x283a || pdev->device == 0x27cc) &&
	    dmi_check_system(ehci_dmi_nohandoff_table))
		try_handoff = false;
	if (try_handoff && (cap & EHCI_USBLEGSUP_BIOS)) {
		dev_dbg(&pdev->dev, "EHCI: BIOS handoff\n");
		pci_write_config_byte(pdev, offset + 3, 1);
	}
	/* The firmware gets up to a second to let go; one not asked is not waited for. */
	int msec = 1000;
	while (try_handoff && (cap & EHCI_USBLEGSUP_BIOS) && msec > 0) {
		tried_handoff = true;
		msleep(10);
		msec -= 10;
		pci_read_config_dword(pdev, offset, &cap);
	}
	if (cap & EHCI_USBLEGSUP_BIOS) {
		if (try_handoff)
			dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
		pci_write_config_byte(pdev, offset + 2, 0);
	}
	/* Every EHCI SMI off. */
	pci_write_config_dword(pdev, offset + 4, 0);
	/* The firmware held the controller: route every port to the companions. */
	if (tried_handoff)
		writel(0, op_reg_base + EHCI_CONFIGFLAG);
}

void quirk_usb_disable_ehci(struct pci_dev *pdev)
{
	if (!mmio_resource_enabled(pdev, 0))
		return;
	char *base = static_cast<char *>(pci_ioremap_bar(pdev, 0));
	if (!base)
		return;
	u32 cap_length = readb(base);
	char *op_reg_base = base + cap_length;
	u32 hcc_params = readl(base + 8);
	int offset = static_cast<int>((hcc_params >> 8) & 0xff);
	int count = 64;
	while (offset && --count) {
		/*
		 * The extended capabilities sit after the header, dword aligned:
		 * a pointer into the header (or one a read of all ones gives)
		 * would have the legacy-support writes land on the BARs.
		 */
		if (offset < EHCI_EXT_CAP_MIN || (offset & 3)) {
			dev_dbg(&pdev->dev, "EHCI: capability pointer %02x ignored\n", offset);
			break;
		}
		u32 cap;
		if (pci_read_config_dword(pdev, offset, &cap))
			break;
		switch (cap & 0xff) {
		case 1:
			ehci_bios_handoff(pdev, op_reg_base, cap, offset);
			break;
		case 0:
			dev_dbg(&pdev->dev, "EHCI: capability end\n");
			offset = 0;
			continue;
		default:
			dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
		}
		offset = static_cast<int>((cap >> 8) & 0xff);
	}
	if (!count)
		dev_dbg(&pdev->dev, "EHCI: capability loop?\n");

	/* Halt it, clearing its status, for at most 2 ms. */
	u32 val = readl(op_reg_base + EHCI_USBSTS);
	if (!(val & EHCI_USBSTS_HALTED)) {
		val = readl(op_reg_base + EHCI_USBCMD);
		writel(val & ~EHCI_USBCMD_RUN, op_reg_base + EHCI_USBCMD);
		int wait_time = 2000, delta = 100;
		do {
			writel(0x3f, op_reg_base + EHCI_USBSTS);
			udelay(static_cast<unsigned long>(delta));
			wait_time -= delta;
			val = readl(op_reg_base + EHCI_USBSTS);
			if (val == ~0u || (val & EHCI_USBSTS_HALTED))
				break;
		} while (wait_time > 0);
	}
	writel(0, op_reg_base + EHCI_USBINTR);
	writel(0x3f, op_reg_base + EHCI_USBSTS);
	iounmap(base);
}

/* Polls a register until (value & mask) == done, every delay_usec, for at most wait_usec; 0 when it got there. */
int handshake(char *ptr, u32 mask, u32 done, int wait_usec, int delay_usec)
{
	do {
		u32 result = readl(ptr);
		if ((result & mask) == done)
			return 0;
		udelay(static_cast<unsigned long>(delay_usec));
		wait_usec -= delay_usec;
	} while (wait_usec > 0);
	return -ETIMEDOUT;
}

/* The offset of the first extended capability with this ID, or 0. */
int xhci_find_legacy_cap(char *base, resource_size_t len)
{
	u32 val = readl(base + XHCI_HCC_PARAMS_OFFSET);
	if (val == ~0u)
		return 0;
	resource_size_t offset = (val >> 16) << 2;
	while (offset && offset + 4 <= len) {
		val = readl(base + offset);
		if (val == ~0u)
			return 0;
		if ((val & 0xff) == XHCI_EXT_CAPS_LEGACY)
			return static_cast<int>(offset);
		u32 next = (val >> 8) & 0xff;
		if (!next)
			return 0;
		offset += next << 2;
	}
	/* A capability past the end of the BAR is reported by the caller. */
	return offset ? static_cast<int>(offset) : 0;
}

void quirk_usb_handoff_xhci(struct pci_dev *pdev)
{
	if (!mmio_resource_enabled(pdev, 0))
		return;
	char *base = static_cast<char *>(pci_ioremap_bar(pdev, 0));
	if (!base)
		return;
	resource_size_t len = pci_resource_len(pdev, 0);
	int ext_cap_offset = xhci_find_legacy_cap(base, len);
	if (ext_cap_offset) {
		/* The capability and its control dword after it both inside the BAR. */
		if (static_cast<resource_size_t>(ext_cap_offset) + 8 > len) {
			dev_warn(&pdev->dev, "xHCI controller failing to respond");
			iounmap(base);
			return;
		}
		char *legacy = base + ext_cap_offset;
		u32 val = readl(legacy);
		if ((pdev->vendor == 0x104c && pdev->device == 0x8241) ||
		    (pdev->vendor == 0x1912 && pdev->device == 0x0014)) {
			val = (val | XHCI_HC_OS_OWNED) & ~XHCI_HC_BIOS_OWNED;
			writel(val, legacy);
		}
		if (val & XHCI_HC_BIOS_OWNED) {
			writel(val | XHCI_HC_OS_OWNED, legacy);
			/* The firmware gets a second. */
			if (handshake(legacy, XHCI_HC_BIOS_OWNED, 0, 1000000, 10)) {
				dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
				writel(val & ~XHCI_HC_BIOS_OWNED, legacy);
			}
		}
		val = readl(legacy + 4);
		val &= XHCI_LEGACY_DISABLE_SMI;
		val |= XHCI_LEGACY_SMI_EVENTS;
		writel(val, legacy + 4);
	}
	if (pdev->vendor == VENDOR_INTEL)
		usb_enable_intel_xhci_ports(pdev);

	char *op_reg_base = base + (readl(base) & 0xff);
	if (handshake(op_reg_base + XHCI_STS_OFFSET, XHCI_STS_CNR, 0, 5000000, 10))
		dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n",
			 readl(op_reg_base + XHCI_STS_OFFSET));
	u32 val = readl(op_reg_base + XHCI_CMD_OFFSET);
	val &= ~(XHCI_CMD_RUN | XHCI_CMD_EIE | XHCI_CMD_HSEIE | XHCI_CMD_EWE);
	writel(val, op_reg_base + XHCI_CMD_OFFSET);
	if (handshake(op_reg_base + XHCI_STS_OFFSET, XHCI_STS_HALT, 1, XHCI_MAX_HALT_USEC, 125))
		dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", XHCI_MAX_HALT_USEC,
			 readl(op_reg_base + XHCI_STS_OFFSET));
	iounmap(base);
}

} // namespace

extern "C" {

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	/* PIRQ and SMI enables off, the write-1-to-clear status bits cleared. */
	pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
	outw(UHCI_USBCMD_HCRESET, static_cast<u16>(base + UHCI_USBCMD));
	/* The reset command reaches the controller before the wait begins. */
	asm volatile("mfence" : : : "memory");
	udelay(5);
	if (inw(static_cast<u16>(base + UHCI_USBCMD)) & UHCI_USBCMD_HCRESET)
		dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
	outw(0, static_cast<u16>(base + UHCI_USBINTR));
	outw(0, static_cast<u16>(base + UHCI_USBCMD));
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	u16 legsup;
	pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
	if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) {
		dev_dbg(&pdev->dev, "%s: legsup = 0x%04x\n", __func__, legsup);
		goto reset_needed;
	}
	{
		u16 cmd = inw(static_cast<u16>(base + UHCI_USBCMD));
		if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM)) {
			dev_dbg(&pdev->dev, "%s: cmd = 0x%04x\n", __func__, cmd);
			goto reset_needed;
		}
		u16 intr = inw(static_cast<u16>(base + UHCI_USBINTR));
		if (intr & ~UHCI_USBINTR_RESUME) {
			dev_dbg(&pdev->dev, "%s: intr = 0x%04x\n", __func__, intr);
			goto reset_needed;
		}
	}
	return 0;

reset_needed:
	dev_dbg(&pdev->dev, "Performing full reset\n");
	uhci_reset_hc(pdev, base);
	return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev)
{
	/* This Sony model's firmware routes its ports itself. */
	if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8)
		return;
	/* Without an Intel EHCI controller there is nothing to switch over from. */
	struct pci_dev *companion = nullptr;
	bool ehci_found = false;
	while ((companion = pci_get_class(CLASS_EHCI, companion))) {
		if (companion->vendor == VENDOR_INTEL) {
			ehci_found = true;
			pci_dev_put(companion);
			break;
		}
	}
	if (!ehci_found)
		return;
	u32 ports_available;
	pci_read_config_dword(xhci_pdev, USB_INTEL_USB3PRM, &ports_available);
	dev_dbg(&xhci_pdev->dev, "Configurable ports to enable SuperSpeed: 0x%x\n", ports_available);
	pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, ports_available);
	pci_read_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, &ports_available);
	dev_dbg(&xhci_pdev->dev, "USB 3.0 ports that are now enabled under xHCI: 0x%x\n", ports_available);
	pci_read_config_dword(xhci_pdev, USB_INTEL_USB2PRM, &ports_available);
	dev_dbg(&xhci_pdev->dev, "Configurable USB 2.0 ports to hand over to xCHI: 0x%x\n", ports_available);
	pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, ports_available);
	pci_read_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, &ports_available);
	dev_dbg(&xhci_pdev->dev, "USB 2.0 ports that are now switched over to xHCI: 0x%x\n", ports_available);
}
EXPORT_SYMBOL_GPL(usb_enable_intel_xhci_ports);

void usb_disable_xhci_ports(struct pci_dev *xhci_pdev)
{
	pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, 0x0);
	pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, 0x0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

void quirk_usb_early_handoff(struct pci_dev *pdev)
{
	/* This vendor's controllers have no firmware to take over from. */
	if (pdev->vendor == 0x184e)
		return;
	if (pdev->class_ != CLASS_UHCI && pdev->class_ != CLASS_OHCI && pdev->class_ != CLASS_EHCI &&
	    pdev->class_ != CLASS_XHCI)
		return;
	if (pci_enable_device(pdev) < 0) {
		dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
		return;
	}
	if (pdev->class_ == CLASS_UHCI)
		quirk_usb_handoff_uhci(pdev);
	else if (pdev->class_ == CLASS_OHCI)
		quirk_usb_handoff_ohci(pdev);
	else if (pdev->class_ == CLASS_EHCI)
		quirk_usb_disable_ehci(pdev);
	else
		quirk_usb_handoff_xhci(pdev);
	pci_disable_device(pdev);
}

} // extern "C"

DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_SERIAL_USB, 8, quirk_usb_early_handoff);

/*
 * AMD and ATI southbridges: isochronous transfers lose data when a PLL
 * powers down under them, some hang or need prefetch off or a wake-up fix.
 * The chipset is identified once for every host-controller driver that
 * asks; the PLL is held on while any of them has isochronous requests.
 */
namespace {

struct amd_chipset_info {
	struct pci_dev *nb_dev;
	struct pci_dev *smbus_dev;
	int nb_type;
	struct amd_chipset_type sb_type;
	int isoc_reqs;
	int probe_count;
	int probe_result;
};

constinit struct amd_chipset_info amd_chipset;
DEFINE_SPINLOCK(amd_lock);

/* The southbridge from its SMBus controller: the generation and revision; true when one is there. */
bool amd_chipset_sb_type_init(struct amd_chipset_info *pinfo)
{
	pinfo->sb_type.gen = AMD_CHIPSET_UNKNOWN;
	pinfo->smbus_dev = pci_get_device(0x1002, 0x4385, nullptr);
	if (pinfo->smbus_dev) {
		u8 rev = pinfo->smbus_dev->revision;
		if (rev >= 0x10 && rev <= 0x1f)
			pinfo->sb_type.gen = AMD_CHIPSET_SB600;
		else if (rev >= 0x30 && rev <= 0x3f)
			pinfo->sb_type.gen = AMD_CHIPSET_SB700;
		else if (rev >= 0x40 && rev <= 0x4f)
			pinfo->sb_type.gen = AMD_CHIPSET_SB800;
	} else {
		pinfo->smbus_dev = pci_get_device(0x1022, 0x780b, nullptr);
		if (pinfo->smbus_dev) {
			u8 rev = pinfo->smbus_dev->revision;
			if (rev >= 0x11 && rev <= 0x14)
				pinfo->sb_type.gen = AMD_CHIPSET_HUDSON2;
			else if (rev >= 0x15 && rev <= 0x18)
				pinfo->sb_type.gen = AMD_CHIPSET_BOLTON;
			else if (rev >= 0x39 && rev <= 0x3a)
				pinfo->sb_type.gen = AMD_CHIPSET_YANGTZE;
		} else {
			pinfo->smbus_dev = pci_get_device(0x1022, 0x145c, nullptr);
			if (pinfo->smbus_dev) {
				pinfo->sb_type.gen = AMD_CHIPSET_TAISHAN;
			} else {
				pinfo->sb_type.gen = NOT_AMD_CHIPSET;
				return false;
			}
		}
	}
	pinfo->sb_type.rev = pinfo->smbus_dev->revision;
	return true;
}

void usb_amd_quirk_pll(int disable)
{
	unsigned long flags;
	spin_lock_irqsave(&amd_lock, flags);
	/* Only the outermost request touches the hardware. */
	if (disable) {
		if (++amd_chipset.isoc_reqs != 1) {
			spin_unlock_irqrestore(&amd_lock, flags);
			return;
		}
	} else if (--amd_chipset.isoc_reqs > 0) {
		spin_unlock_irqrestore(&amd_lock, flags);
		return;
	}
	u32 addr;
	enum amd_chipset_gen gen = amd_chipset.sb_type.gen;
	if (gen == AMD_CHIPSET_SB800 || gen == AMD_CHIPSET_HUDSON2 || gen == AMD_CHIPSET_BOLTON) {
		outb_p(0xe0, 0xcd6);
		u32 addr_low = inb_p(0xcd7);
		outb_p(0xe1, 0xcd6);
		u32 addr_high = inb_p(0xcd7);
		addr = addr_high << 8 | addr_low;
	} else if (gen == AMD_CHIPSET_SB700 && amd_chipset.sb_type.rev <= 0x3b) {
		pci_read_config_dword(amd_chipset.smbus_dev, 0xf0, &addr);
	} else {
		spin_unlock_irqrestore(&amd_lock, flags);
		return;
	}
	const u16 ab_indx = static_cast<u16>(addr), ab_data = static_cast<u16>(addr + 4);
	outl_p(0x30, ab_indx);
	outl_p(0x40, ab_data);
	outl_p(0x34, ab_indx);
	u32 val = inl_p(ab_data);
	if (disable) {
		val &= ~0x08u;
		val |= (1u << 4) | (1u << 9);
	} else {
		val |= 0x08u;
		val &= ~((1u << 4) | (1u << 9));
	}
	outl_p(val, ab_data);

	if (amd_chipset.nb_dev) {
		struct pci_dev *nb = amd_chipset.nb_dev;
		u32 bit = disable ? 0 : 1;
		if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
			pci_write_config_dword(nb, 0xe0, 0x10040);
			pci_read_config_dword(nb, 0xe4, &val);
			val &= ~((1u << 12) | (1u << 9) | (1u << 4) | (1u << 3) | (1u << 0));
			val |= bit << 3 | ((!bit) << 4) | ((!bit) << 9) | bit << 12 | bit << 0;
			pci_write_config_dword(nb, 0xe4, val);
			pci_write_config_dword(nb, 0xe0, 0x10002);
			pci_read_config_dword(nb, 0xe4, &val);
			val &= ~(1u << 8);
			val |= bit << 8;
			pci_write_config_dword(nb, 0xe4, val);
		} else if (amd_chipset.nb_type == 2) {
			static const u32 indexes[] = {0x01100012u, 0x01100013u};
			for (u32 index : indexes) {
				pci_write_config_dword(nb, 0xe0, index);
				pci_read_config_dword(nb, 0xe4, &val);
				if (disable)
					val &= ~0x1f80u;
				else
					val |= 0x1f80u;
				pci_write_config_dword(nb, 0xe4, val);
			}
		}
	}
	spin_unlock_irqrestore(&amd_lock, flags);
}

} // namespace

extern "C" {

int usb_amd_find_chipset_info(void)
{
	unsigned long flags;
	struct amd_chipset_info info = {};
	int ret;
	spin_lock_irqsave(&amd_lock, flags);
	if (amd_chipset.probe_count > 0) {
		amd_chipset.probe_count++;
		ret = amd_chipset.probe_result;
		spin_unlock_irqrestore(&amd_lock, flags);
		return ret;
	}
	spin_unlock_irqrestore(&amd_lock, flags);

	if (!amd_chipset_sb_type_init(&info)) {
		ret = 0;
		goto commit;
	}
	/* No PLL to hold on: unknown parts, SB600, Yangtze and the later SB700s. */
	if (info.sb_type.gen == AMD_CHIPSET_UNKNOWN || info.sb_type.gen == AMD_CHIPSET_SB600 ||
	    info.sb_type.gen == AMD_CHIPSET_YANGTZE ||
	    (info.sb_type.gen == AMD_CHIPSET_SB700 && info.sb_type.rev > 0x3b)) {
		if (info.smbus_dev) {
			pci_dev_put(info.smbus_dev);
			info.smbus_dev = nullptr;
		}
		ret = 0;
		goto commit;
	}
	info.nb_type = 1;
	info.nb_dev = pci_get_device(0x1022, 0x9601, nullptr);
	if (!info.nb_dev) {
		info.nb_type = 2;
		info.nb_dev = pci_get_device(0x1022, 0x1510, nullptr);
		if (!info.nb_dev) {
			info.nb_type = 3;
			info.nb_dev = pci_get_device(0x1022, 0x9600, nullptr);
			if (!info.nb_dev)
				info.nb_type = 0;
		}
	}
	ret = info.probe_result = 1;
	pr_debug("QUIRK: Enable AMD PLL fix\n");

commit:
	spin_lock_irqsave(&amd_lock, flags);
	if (amd_chipset.probe_count > 0) {
		/* Another caller identified it first: keep its record, drop what was found here. */
		amd_chipset.probe_count++;
		ret = amd_chipset.probe_result;
		spin_unlock_irqrestore(&amd_lock, flags);
		pci_dev_put(info.nb_dev);
		pci_dev_put(info.smbus_dev);
	} else {
		info.probe_count++;
		amd_chipset = info;
		spin_unlock_irqrestore(&amd_lock, flags);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(usb_amd_find_chipset_info);

void usb_amd_dev_put(void)
{
	unsigned long flags;
	spin_lock_irqsave(&amd_lock, flags);
	amd_chipset.probe_count--;
	if (amd_chipset.probe_count > 0) {
		spin_unlock_irqrestore(&amd_lock, flags);
		return;
	}
	struct pci_dev *nb = amd_chipset.nb_dev, *smbus = amd_chipset.smbus_dev;
	amd_chipset.nb_dev = nullptr;
	amd_chipset.smbus_dev = nullptr;
	amd_chipset.nb_type = 0;
	amd_chipset.sb_type = {};
	amd_chipset.isoc_reqs = 0;
	amd_chipset.probe_result = 0;
	spin_unlock_irqrestore(&amd_lock, flags);
	pci_dev_put(nb);
	pci_dev_put(smbus);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

void usb_amd_quirk_pll_disable(void)
{
	usb_amd_quirk_pll(1);
}
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable(void)
{
	usb_amd_quirk_pll(0);
}
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

bool usb_amd_hang_symptom_quirk(void)
{
	usb_amd_find_chipset_info();
	u8 rev = amd_chipset.sb_type.rev;
	return amd_chipset.sb_type.gen == AMD_CHIPSET_SB600 ||
	       (amd_chipset.sb_type.gen == AMD_CHIPSET_SB700 && (rev == 0x3a || rev == 0x3b));
}
EXPORT_SYMBOL_GPL(usb_amd_hang_symptom_quirk);

bool usb_amd_prefetch_quirk(void)
{
	usb_amd_find_chipset_info();
	return amd_chipset.sb_type.gen == AMD_CHIPSET_SB800;
}
EXPORT_SYMBOL_GPL(usb_amd_prefetch_quirk);

bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev)
{
	usb_amd_find_chipset_info();
	if (amd_chipset.sb_type.gen == AMD_CHIPSET_YANGTZE || amd_chipset.sb_type.gen == AMD_CHIPSET_TAISHAN) {
		dev_dbg(&pdev->dev, "QUIRK: Enable AMD remote wakeup fix\n");
		return true;
	}
	return false;
}
EXPORT_SYMBOL_GPL(usb_hcd_amd_remote_wakeup_quirk);

/* SB800 controllers: prefetch through bits 9:8 of the word at 0x50. */
void sb800_prefetch(struct device *dev, int on)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	u16 misc;
	pci_read_config_word(pdev, 0x50, &misc);
	if (on)
		pci_write_config_word(pdev, 0x50, misc | 0x0300);
	else
		pci_write_config_word(pdev, 0x50, misc & 0xfcff);
}
EXPORT_SYMBOL_GPL(sb800_prefetch);

} // extern "C"

/*
 * ASMedia xHCI controllers: the flow-control register is written through
 * an indirect register window in configuration space, one command at a
 * time, each after the controller is ready for the next.
 */
namespace {

constexpr int ASMT_DATA_WRITE0_REG = 0xf8, ASMT_DATA_WRITE1_REG = 0xfc, ASMT_CONTROL_REG = 0xe0;
constexpr u8 ASMT_CONTROL_WRITE_BIT = 0x02;
constexpr int ASMT_WRITEREG_CMD = 0x10423, ASMT_FLOWCTL_ADDR = 0xfa30, ASMT_FLOWCTL_DATA = 0xba;

int usb_asmedia_wait_write(struct pci_dev *pdev)
{
	for (int retry = 1000; retry > 0; retry--) {
		u8 value;
		if (pci_read_config_byte(pdev, ASMT_CONTROL_REG, &value) || value == 0xff) {
			dev_err(&pdev->dev, "%s: check_ready ERROR", __func__);
			return -EIO;
		}
		if (!(value & ASMT_CONTROL_WRITE_BIT))
			return 0;
		udelay(50);
	}
	dev_warn(&pdev->dev, "%s: check_write_ready timeout", __func__);
	return -ETIMEDOUT;
}

} // namespace

extern "C" void usb_asmedia_modifyflowcontrol(struct pci_dev *pdev)
{
	if (usb_asmedia_wait_write(pdev))
		return;
	pci_write_config_dword(pdev, ASMT_DATA_WRITE0_REG, ASMT_WRITEREG_CMD);
	pci_write_config_dword(pdev, ASMT_DATA_WRITE1_REG, ASMT_FLOWCTL_ADDR);
	pci_write_config_byte(pdev, ASMT_CONTROL_REG, ASMT_CONTROL_WRITE_BIT);
	if (usb_asmedia_wait_write(pdev))
		return;
	pci_write_config_dword(pdev, ASMT_DATA_WRITE0_REG, ASMT_FLOWCTL_DATA);
	pci_write_config_dword(pdev, ASMT_DATA_WRITE1_REG, 0);
	pci_write_config_byte(pdev, ASMT_CONTROL_REG, ASMT_CONTROL_WRITE_BIT);
}
EXPORT_SYMBOL_GPL(usb_asmedia_modifyflowcontrol);
