/*
 * The emulated disks and network cards of an HVM guest, which its
 * paravirtual front ends would duplicate: the device model's Xen platform
 * device unplugs them on request ("xen_emul_unplug" says which). The
 * paravirtual drivers are used only once that happened, or was said to be
 * unnecessary.
 */
#include "xen-ops.h"

#include <varno/xen/xen.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/io.h>

constexpr int XEN_UNPLUG_ALL_IDE_DISKS = 1;
constexpr int XEN_UNPLUG_ALL_NICS = 2;
constexpr int XEN_UNPLUG_AUX_IDE_DISKS = 4;
constexpr int XEN_UNPLUG_ALL = 7;
constexpr int XEN_UNPLUG_UNNECESSARY = 0x10000;
constexpr int XEN_UNPLUG_NEVER = 0x20000;

/* The platform device's fixed ports. */
constexpr u16 XEN_IOPORT_BASE = 0x10;
constexpr u16 XEN_IOPORT_PLATFLAGS = XEN_IOPORT_BASE + 0;	/* 8 bits */
constexpr u16 XEN_IOPORT_MAGIC = XEN_IOPORT_BASE + 0;		/* 16 bits */
constexpr u16 XEN_IOPORT_UNPLUG = XEN_IOPORT_BASE + 0;		/* 16 bits */
constexpr u16 XEN_IOPORT_DRVVER = XEN_IOPORT_BASE + 0;		/* 32 bits */
constexpr u16 XEN_IOPORT_PROTOVER = XEN_IOPORT_BASE + 2;	/* 8 bits */
constexpr u16 XEN_IOPORT_PRODNUM = XEN_IOPORT_BASE + 2;		/* 16 bits */
constexpr u16 XEN_IOPORT_MAGIC_VAL = 0x49d2;
/*
 * The product number and driver version this guest announces: the device
 * model keeps a registry of product numbers and answers unplug requests
 * from the ones it knows, so the number is the device model's, not ours.
 */
constexpr u16 XEN_IOPORT_GUEST_PRODNUM = 3;
constexpr u32 XEN_IOPORT_GUEST_DRVVER = 1;

extern "C" {
int xen_platform_pci_unplug;
int xen_emul_unplug;
}
EXPORT_SYMBOL_GPL(xen_platform_pci_unplug);

static_assert(XEN_IOPORT_PLATFLAGS == XEN_IOPORT_MAGIC);

/* Whether the device model runs the unplug protocol this guest speaks. */
static bool check_platform_magic(void)
{
	if (inw(XEN_IOPORT_MAGIC) != XEN_IOPORT_MAGIC_VAL) {
		pr_err("Xen Platform PCI: unrecognised magic value\n");
		return false;
	}
	s8 protocol = (s8)inb(XEN_IOPORT_PROTOVER);
	pr_debug("Xen Platform PCI: I/O protocol version %d\n", protocol);
	if (protocol != 1) {
		pr_warn("Xen Platform PCI: unknown I/O protocol version\n");
		return false;
	}
	outw(XEN_IOPORT_GUEST_PRODNUM, XEN_IOPORT_PRODNUM);
	outl(XEN_IOPORT_GUEST_DRVVER, XEN_IOPORT_DRVVER);
	if (inw(XEN_IOPORT_MAGIC) != XEN_IOPORT_MAGIC_VAL) {
		pr_err("Xen Platform: blacklisted by host\n");
		return false;
	}
	return true;
}

extern "C" void xen_unplug_emulated_devices(void)
{
	if (xen_emul_unplug & XEN_UNPLUG_NEVER)
		return;

	if (!check_platform_magic()) {
		/* The paravirtual drivers may still load when the unplug was said to be unnecessary. */
		if (xen_emul_unplug & XEN_UNPLUG_UNNECESSARY)
			xen_platform_pci_unplug = xen_emul_unplug;
		return;
	}
	if (!xen_emul_unplug) {
		pr_info("Netfront and the Xen platform PCI driver have been compiled for this kernel: "
			"unplug emulated NICs.\n");
		xen_emul_unplug |= XEN_UNPLUG_ALL_NICS;
		pr_info("Blkfront and the Xen platform PCI driver have been compiled for this kernel: "
			"unplug emulated disks.\n"
			"You might have to change the root device\n"
			"from /dev/hd[a-d] to /dev/xvd[a-d]\n"
			"in your root= kernel command line option\n");
		xen_emul_unplug |= XEN_UNPLUG_ALL_IDE_DISKS;
	}
	if (!(xen_emul_unplug & XEN_UNPLUG_UNNECESSARY))
		outw((u16)xen_emul_unplug, XEN_IOPORT_UNPLUG);
	xen_platform_pci_unplug = xen_emul_unplug;
}

extern "C" bool xen_has_pv_devices(void)
{
	if (!xen_domain())
		return false;
	if (xen_pv_domain())
		return true;
	if (!xen_platform_pci_unplug || (xen_platform_pci_unplug & XEN_UNPLUG_NEVER))
		return false;
	return (xen_platform_pci_unplug & (XEN_UNPLUG_ALL | XEN_UNPLUG_UNNECESSARY)) != 0;
}
EXPORT_SYMBOL_GPL(xen_has_pv_devices);

static bool __xen_has_pv_device(int state)
{
	if (xen_hvm_domain() && (xen_platform_pci_unplug & state))
		return true;
	return xen_has_pv_devices();
}

extern "C" bool xen_has_pv_nic_devices(void)
{
	return __xen_has_pv_device(XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_ALL);
}
EXPORT_SYMBOL_GPL(xen_has_pv_nic_devices);

extern "C" bool xen_has_pv_disk_devices(void)
{
	return __xen_has_pv_device(XEN_UNPLUG_ALL_IDE_DISKS | XEN_UNPLUG_AUX_IDE_DISKS | XEN_UNPLUG_ALL);
}
EXPORT_SYMBOL_GPL(xen_has_pv_disk_devices);

/* Disks that stay emulated beside the paravirtual ones: only when unplugging was unnecessary. */
extern "C" bool xen_has_pv_and_legacy_disk_devices(void)
{
	if (!xen_domain())
		return false;
	if (xen_pv_domain())
		return false;
	return (xen_platform_pci_unplug & XEN_UNPLUG_UNNECESSARY) != 0;
}
EXPORT_SYMBOL_GPL(xen_has_pv_and_legacy_disk_devices);

/*
 * "xen_emul_unplug=": comma-separated keywords, each of which may be given
 * by a leading part ("a" for "all"; an empty piece is "all" too).
 */
extern "C" int __init parse_xen_emul_unplug(char *arg)
{
	static const struct { const char *name; int bits; } options[] = {
		{ "all", XEN_UNPLUG_ALL },
		{ "ide-disks", XEN_UNPLUG_ALL_IDE_DISKS },
		{ "aux-ide-disks", XEN_UNPLUG_AUX_IDE_DISKS },
		{ "nics", XEN_UNPLUG_ALL_NICS },
		{ "unnecessary", XEN_UNPLUG_UNNECESSARY },
		{ "never", XEN_UNPLUG_NEVER },
	};
	if (!arg)
		return 0;
	for (char *p = arg, *q; p; p = q) {
		q = strchr(p, ',');
		size_t l = q ? (size_t)(q - p) : strlen(p);
		if (q)
			q++;
		bool matched = false;
		for (const auto &o : options) {
			if (!strncmp(p, o.name, l)) {
				xen_emul_unplug |= o.bits;
				matched = true;
				break;
			}
		}
		if (!matched)
			pr_warn("unrecognised option '%s' in parameter 'xen_emul_unplug'\n", p);
	}
	return 0;
}
early_param("xen_emul_unplug", parse_xen_emul_unplug);
