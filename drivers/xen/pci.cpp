/*
 * The initial domain tells the hypervisor about the machine's PCI set-up:
 * every device it adds or removes (Xen routes their MSIs and passes them
 * through) and the MMCONFIG regions it reserved, so that Xen may use them
 * too. Reports never fail the device's own addition or removal.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/pci.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/device.h>
#include <varno/printk.h>
#include <asm/pci_x86.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen: " fmt

constexpr int PHYSDEVOP_manage_pci_add = 15;
constexpr int PHYSDEVOP_manage_pci_remove = 16;
constexpr int PHYSDEVOP_manage_pci_add_ext = 20;
constexpr int PHYSDEVOP_pci_mmcfg_reserved = 24;
constexpr int PHYSDEVOP_pci_device_add = 25;
constexpr int PHYSDEVOP_pci_device_remove = 26;

struct physdev_manage_pci {
	u8 bus;
	u8 devfn;
};

struct physdev_manage_pci_ext {
	u8 bus;
	u8 devfn;
	unsigned int is_extfn;
	unsigned int is_virtfn;
	struct {
		u8 bus;
		u8 devfn;
	} physfn;
};
static_assert(sizeof(struct physdev_manage_pci_ext) == 16);

constexpr u32 XEN_PCI_DEV_EXTFN = 1;
constexpr u32 XEN_PCI_DEV_VIRTFN = 2;
constexpr u32 XEN_PCI_DEV_PXM = 4;

/* The segment-aware add: the optional words (the proximity domain) follow the record. */
struct physdev_pci_device_add {
	u16 seg;
	u8 bus;
	u8 devfn;
	u32 flags;
	struct {
		u8 bus;
		u8 devfn;
	} physfn;
	u32 optarr[1];
};
static_assert(sizeof(struct physdev_pci_device_add) == 16);
constexpr u32 XEN_PCI_MMCFG_RESERVED = 1;

struct physdev_pci_mmcfg_reserved {
	u64 address;
	u16 segment;
	u8 start_bus;
	u8 end_bus;
	u32 flags;
};
static_assert(sizeof(struct physdev_pci_mmcfg_reserved) == 16);

/* Xen takes segment numbers with the device (the extended commands) until it answers -ENOSYS. */
static bool pci_seg_supported = true;

static long xen_add_device(struct pci_dev *pci_dev)
{
	struct pci_dev *physfn = pci_dev->is_virtfn ? pci_dev->physfn : nullptr;
	const bool extfn = pci_ari_enabled(pci_dev->bus) && PCI_SLOT(pci_dev->devfn);

	if (pci_seg_supported) {
		struct physdev_pci_device_add add = {};
		add.seg = (u16)pci_domain_nr(pci_dev->bus);
		add.bus = pci_dev->bus->number;
		add.devfn = (u8)pci_dev->devfn;
		if (physfn) {
			add.flags = XEN_PCI_DEV_VIRTFN;
			add.physfn.bus = physfn->bus->number;
			add.physfn.devfn = (u8)physfn->devfn;
		} else if (extfn) {
			add.flags = XEN_PCI_DEV_EXTFN;
		}
		/*
		 * The proximity domain (XEN_PCI_DEV_PXM) comes from the firmware's
		 * "_PXM" method of the device or a bridge above it: without the
		 * namespace interpreter no handle has one, and the flag stays clear.
		 */
		const long r = xen_physdev(PHYSDEVOP_pci_device_add, &add);
		if (r != -ENOSYS)
			return r;
		pci_seg_supported = false;
	}

	if (pci_domain_nr(pci_dev->bus))
		return -ENOSYS;
	if (physfn || extfn) {
		struct physdev_manage_pci_ext ext = {};
		ext.bus = pci_dev->bus->number;
		ext.devfn = (u8)pci_dev->devfn;
		if (physfn) {
			ext.is_virtfn = 1;
			ext.physfn.bus = physfn->bus->number;
			ext.physfn.devfn = (u8)physfn->devfn;
		} else {
			ext.is_extfn = 1;
		}
		return xen_physdev(PHYSDEVOP_manage_pci_add_ext, &ext);
	}
	struct physdev_manage_pci manage = { pci_dev->bus->number, (u8)pci_dev->devfn };
	return xen_physdev(PHYSDEVOP_manage_pci_add, &manage);
}

static long xen_remove_device(struct pci_dev *pci_dev)
{
	if (pci_seg_supported) {
		struct physdev_pci_device device = {};
		device.seg = (u16)pci_domain_nr(pci_dev->bus);
		device.bus = pci_dev->bus->number;
		device.devfn = (u8)pci_dev->devfn;
		return xen_physdev(PHYSDEVOP_pci_device_remove, &device);
	}
	if (pci_domain_nr(pci_dev->bus))
		return -ENOSYS;
	struct physdev_manage_pci manage = { pci_dev->bus->number, (u8)pci_dev->devfn };
	return xen_physdev(PHYSDEVOP_manage_pci_remove, &manage);
}

extern "C" int xen_pci_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
	struct pci_dev *pci_dev = to_pci_dev(static_cast<struct device *>(data));
	long r;

	switch (action) {
	case BUS_NOTIFY_ADD_DEVICE:
		r = xen_add_device(pci_dev);
		break;
	case BUS_NOTIFY_DEL_DEVICE:
		r = xen_remove_device(pci_dev);
		break;
	default:
		return NOTIFIER_RESULT_DONE;
	}
	if (r)
		dev_err(&pci_dev->dev, "Failed to %s - passthrough or MSI/MSI-X might fail!\n",
			action == BUS_NOTIFY_ADD_DEVICE ? "add" :
			(action == BUS_NOTIFY_DEL_DEVICE ? "delete" : "?"));
	return NOTIFIER_RESULT_OK;
}

static struct notifier_block device_nb = { .notifier_call = xen_pci_notifier };

extern "C" int __init register_xen_pci_notifier(void)
{
	if (!xen_initial_domain())
		return 0;
	return pci_bus_register_notifier(&device_nb);
}
arch_initcall(register_xen_pci_notifier);

extern "C" int xen_mcfg_late(void)
{
	if (!xen_initial_domain())
		return 0;
	if ((pci_probe & PCI_PROBE_MMCONF) == 0)
		return 0;
	if (list_empty(&pci_mmcfg_list))
		return 0;

	/* Report each region's reservation, best effort. */
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		struct physdev_pci_mmcfg_reserved r = {};
		r.address = cfg->address;
		r.segment = cfg->segment;
		r.start_bus = cfg->start_bus;
		r.end_bus = cfg->end_bus;
		r.flags = XEN_PCI_MMCFG_RESERVED;
		long rc = xen_physdev(PHYSDEVOP_pci_mmcfg_reserved, &r);
		switch (rc) {
		case 0:
		case -ENOSYS:
			continue;
		default:
			pr_warn("Failed to report MMCONFIG reservation state for %s to hypervisor (%ld)\n",
				cfg->name, rc);
		}
	}
	return 0;
}
/* After ACPI has reserved the regions. */
subsys_initcall_sync(xen_mcfg_late);
