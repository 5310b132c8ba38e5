/*
 * PCI interrupts of a Xen guest. Xen owns the physical interrupts: it names
 * each one with a number of its own (a PIRQ) and delivers it as an event
 * channel, so the PCI and ACPI interrupt set-up is routed through it: for
 * an unprivileged PV guest through the PCI front-end, for the initial domain
 * that owns the hardware, and for an HVM guest whose MSIs and GSIs Xen can
 * route as PIRQs. Also the devices the initial domain lends to others, and
 * the choice of the Xen bounce buffer for a PV guest's DMA.
 */
#include <varno/xen/pci.h>
#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/page.h>
#include <varno/xen/swiotlb-xen.h>
#include <varno/xen/xen.h>
#include <varno/swiotlb.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/iommu.h>
#include <asm/iommu_table.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <asm/setup.h>

extern "C" {
const struct xen_pci_frontend_ops *xen_pci_frontend;
EXPORT_SYMBOL_GPL(xen_pci_frontend);
int xen_swiotlb;
}

/* Xen takes segment numbers with the device (the extended commands) until it says otherwise. */
static bool pci_seg_supported = true;

/* MSI message of a PIRQ: physical destination mode, the PIRQ in the destination, delivery through it. */
static void xen_msi_compose_msg(unsigned int pirq, struct msi_msg *msg)
{
	msg->address_hi = pirq & 0xffffff00;
	msg->address_lo = 0xfee00000 | ((pirq & 0xff) << 12);
	msg->data = 0x4300;
}

static int xen_register_pirq(u32 gsi, int triggering, bool set_pirq)
{
	int irq = xen_irq_from_gsi(gsi);
	if (irq > 0)
		return irq;

	struct physdev_map_pirq map_irq = {};
	map_irq.domid = DOMID_SELF;
	map_irq.type = MAP_PIRQ_TYPE_GSI;
	map_irq.index = (int)gsi;
	map_irq.pirq = set_pirq ? (int)gsi : -1;
	const long rc = xen_physdev(PHYSDEVOP_map_pirq, &map_irq);
	if (rc) {
		pr_warn("xen map irq failed %d\n", (int)rc);
		return -1;
	}

	const bool shareable = triggering != ACPI_EDGE_SENSITIVE;
	irq = xen_bind_pirq_gsi_to_irq(gsi, (unsigned int)map_irq.pirq, shareable,
				       shareable ? "ioapic-level" : "ioapic-edge");
	if (irq >= 0)
		printk(KERN_DEBUG "xen: --> pirq=%d -> irq=%d (gsi=%d)\n", map_irq.pirq, irq, gsi);
	return irq;
}

static int acpi_register_gsi_xen(struct device *dev, u32 gsi, int trigger, int polarity)
{
	if (!xen_pv_domain())
		return -1;

	printk(KERN_DEBUG "xen: registering gsi %u triggering %d polarity %d\n", gsi, trigger, polarity);
	const int irq = xen_register_pirq(gsi, trigger, true);

	struct physdev_setup_gsi setup_gsi = {
		.gsi = (int)gsi,
		.triggering = (u8)(trigger == ACPI_EDGE_SENSITIVE ? 0 : 1),
		.polarity = (u8)(polarity == ACPI_ACTIVE_HIGH ? 0 : 1),
	};
	const long rc = xen_physdev(PHYSDEVOP_setup_gsi, &setup_gsi);
	if (rc == -EEXIST)
		pr_info("Already setup the GSI :%d\n", gsi);
	else if (rc)
		pr_err("Failed to setup GSI :%d, err_code:%d\n", gsi, (int)rc);
	return irq;
}

static int acpi_register_gsi_xen_hvm(struct device *dev, u32 gsi, int trigger, int polarity)
{
	if (!xen_hvm_domain())
		return -1;
	return xen_register_pirq(gsi, trigger, false);
}

/* ---- an unprivileged PV guest: the PCI front-end hands out the PIRQs ---- */

static int xen_pcifront_enable_irq(struct pci_dev *dev)
{
	u8 gsi;
	int rc = pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &gsi);
	if (rc < 0) {
		dev_warn(&dev->dev, "Xen PCI: failed to read interrupt line: %d\n", rc);
		return rc;
	}
	/* The front-end writes the PIRQ into the line register: it is both numbers. */
	const int pirq = gsi;
	const bool share = gsi >= nr_legacy_irqs();

	rc = xen_bind_pirq_gsi_to_irq(gsi, (unsigned int)pirq, share, "pcifront");
	if (rc < 0) {
		dev_warn(&dev->dev, "Xen PCI: failed to bind GSI%d (PIRQ%d) to IRQ: %d\n", gsi, pirq, rc);
		return rc;
	}
	dev->irq = (unsigned int)rc;
	dev_info(&dev->dev, "Xen PCI mapped GSI%d to IRQ%d\n", gsi, dev->irq);
	return 0;
}

static int xen_pci_frontend_enable_msi(struct pci_dev *dev, int vector[])
{
	if (xen_pci_frontend && xen_pci_frontend->enable_msi)
		return xen_pci_frontend->enable_msi(dev, vector);
	return -ENOSYS;
}

static int xen_pci_frontend_enable_msix(struct pci_dev *dev, int vector[], int nvec)
{
	if (xen_pci_frontend && xen_pci_frontend->enable_msix)
		return xen_pci_frontend->enable_msix(dev, vector, nvec);
	return -ENOSYS;
}

static int xen_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	/* One vector at a time: the caller asks again with a single one. */
	if (type == PCI_CAP_ID_MSI && nvec > 1)
		return 1;

	int *v = static_cast<int *>(kcalloc((size_t)max(1, nvec), sizeof(int), GFP_KERNEL));
	if (!v)
		return -ENOMEM;

	int ret = type == PCI_CAP_ID_MSIX ? xen_pci_frontend_enable_msix(dev, v, nvec)
					  : xen_pci_frontend_enable_msi(dev, v);
	if (ret) {
		if (ret == -ENOSYS)
			dev_err(&dev->dev, "Xen PCI frontend has not registered MSI/MSI-X support!\n");
		else
			dev_err(&dev->dev, "Xen PCI frontend error: %d!\n", ret);
		kfree(v);
		return ret;
	}

	struct msi_desc *msidesc;
	int i = 0;
	for_each_msi_entry(msidesc, &dev->dev) {
		const int irq = xen_bind_pirq_msi_to_irq(dev, msidesc, v[i], type == PCI_CAP_ID_MSI ? nvec : 1,
							 type == PCI_CAP_ID_MSIX ? "pcifront-msi-x" : "pcifront-msi",
							 DOMID_SELF);
		if (irq < 0) {
			kfree(v);
			return irq;
		}
		i++;
	}
	kfree(v);
	return 0;
}

static void xen_teardown_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *msidesc = first_msi_entry(&dev->dev);
	if (xen_pci_frontend) {
		if (msidesc->msi_attrib.is_msix) {
			if (xen_pci_frontend->disable_msix)
				xen_pci_frontend->disable_msix(dev);
		} else if (xen_pci_frontend->disable_msi) {
			xen_pci_frontend->disable_msi(dev);
		}
	}
	default_teardown_msi_irqs(dev);
}

static void xen_teardown_msi_irq(unsigned int irq)
{
	(void)xen_destroy_irq((int)irq);
}

extern "C" int __init pci_xen_init(void)
{
	if (!xen_pv_domain() || xen_initial_domain())
		return -ENODEV;

	printk(KERN_INFO "PCI: setting up Xen PCI frontend stub\n");
	pcibios_set_cache_line_size();
	pcibios_enable_irq = xen_pcifront_enable_irq;
	pcibios_disable_irq = nullptr;
	/* The front-end, not the firmware, says where interrupts go. */
	acpi_noirq = 1;
	x86_msi.setup_msi_irqs = xen_setup_msi_irqs;
	x86_msi.teardown_msi_irq = xen_teardown_msi_irq;
	x86_msi.teardown_msi_irqs = xen_teardown_msi_irqs;
	pci_msi_ignore_mask = 1;
	return 0;
}

/* ---- an HVM guest: Xen hands out a PIRQ per MSI ---- */

static int xen_hvm_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	if (type == PCI_CAP_ID_MSI && nvec > 1)
		return 1;

	struct msi_desc *msidesc;
	for_each_msi_entry(msidesc, &dev->dev) {
		const int pirq = xen_allocate_pirq_msi(dev, msidesc);
		if (pirq < 0) {
			dev_err(&dev->dev, "Xen PCI frontend has not registered MSI/MSI-X support!\n");
			return -ENODEV;
		}
		struct msi_msg msg;
		xen_msi_compose_msg((unsigned int)pirq, &msg);
		__pci_write_msi_msg(msidesc, &msg);
		printk(KERN_DEBUG "xen: msi bound to pirq=%d\n", pirq);
		const int irq = xen_bind_pirq_msi_to_irq(dev, msidesc, pirq, type == PCI_CAP_ID_MSI ? nvec : 1,
							 type == PCI_CAP_ID_MSIX ? "msi-x" : "msi", DOMID_SELF);
		if (irq < 0) {
			dev_err(&dev->dev, "Xen PCI frontend has not registered MSI/MSI-X support!\n");
			return irq;
		}
		printk(KERN_DEBUG "xen: msi --> pirq=%d --> irq=%d\n", pirq, irq);
	}
	return 0;
}

/*
 * When the hardware virtualises the local APIC (or x2APIC) for this guest,
 * native MSIs are cheaper than PIRQs: keep them.
 */
static void __init xen_msi_init(void)
{
	if (disable_apic)
		return;
	const u32 eax = cpuid_eax(xen_cpuid_base() + 4);
	if (((eax & (1u << 1)) && x2apic_mode) || ((eax & (1u << 0)) && boot_cpu_has(X86_FEATURE_APIC)))
		return;
	x86_msi.setup_msi_irqs = xen_hvm_setup_msi_irqs;
	x86_msi.teardown_msi_irq = xen_teardown_msi_irq;
}

extern "C" int __init pci_xen_hvm_init(void)
{
	if (!xen_have_vector_callback || !xen_feature(XENFEAT_hvm_pirqs))
		return 0;
	__acpi_register_gsi = acpi_register_gsi_xen_hvm;
	__acpi_unregister_gsi = nullptr;
	x86_platform.apic_post_init = xen_msi_init;
	return 0;
}

/* ---- the initial domain: it owns the hardware, Xen maps its interrupts ---- */

static int xen_initdom_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	struct msi_desc *msidesc;
	for_each_msi_entry(msidesc, &dev->dev) {
		int domid = xen_find_device_domain_owner(dev);
		if (domid < 0)
			domid = DOMID_SELF;

		struct physdev_map_pirq map_irq = {};
		map_irq.domid = (domid_t)domid;
		map_irq.type = MAP_PIRQ_TYPE_MSI_SEG;
		map_irq.index = -1;
		map_irq.pirq = -1;
		map_irq.bus = dev->bus->number | (pci_domain_nr(dev->bus) << 16);
		map_irq.devfn = (int)dev->devfn;

		if (type == PCI_CAP_ID_MSI && nvec > 1) {
			map_irq.type = MAP_PIRQ_TYPE_MULTI_MSI;
			map_irq.entry_nr = nvec;
		} else if (type == PCI_CAP_ID_MSIX) {
			u32 table_offset;
			pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table_offset);
			const unsigned int bir = table_offset & PCI_MSIX_TABLE_BIR;
			/* Xen reaches the table through the BAR: one without an address cannot be named. */
			if (!pci_resource_flags(dev, bir) || (pci_resource_flags(dev, bir) & IORESOURCE_UNSET))
				return -EINVAL;
			map_irq.table_base = pci_resource_start(dev, bir);
			map_irq.entry_nr = msidesc->msi_attrib.entry_nr;
		}

		long ret = -EINVAL;
		if (pci_seg_supported)
			ret = xen_physdev(PHYSDEVOP_map_pirq, &map_irq);
		if (type == PCI_CAP_ID_MSI && nvec > 1 && ret)
			return 1;
		if (ret == -EINVAL && !pci_domain_nr(dev->bus)) {
			map_irq.type = MAP_PIRQ_TYPE_MSI;
			map_irq.index = -1;
			map_irq.pirq = -1;
			map_irq.bus = dev->bus->number;
			ret = xen_physdev(PHYSDEVOP_map_pirq, &map_irq);
			if (ret != -EINVAL)
				pci_seg_supported = false;
		}
		if (ret) {
			dev_warn(&dev->dev, "xen map irq failed %d for %d domain\n", (int)ret, domid);
			return (int)ret;
		}

		const int irq = xen_bind_pirq_msi_to_irq(dev, msidesc, map_irq.pirq,
							 type == PCI_CAP_ID_MSI ? nvec : 1,
							 type == PCI_CAP_ID_MSIX ? "msi-x" : "msi", (domid_t)domid);
		if (irq < 0)
			return irq;
	}
	return 0;
}

static void xen_initdom_restore_msi_irqs(struct pci_dev *dev)
{
	if (pci_seg_supported) {
		struct physdev_pci_device restore_ext = {
			.seg = (u16)pci_domain_nr(dev->bus),
			.bus = dev->bus->number,
			.devfn = (u8)dev->devfn,
		};
		const long ret = xen_physdev(PHYSDEVOP_restore_msi_ext, &restore_ext);
		if (ret == -ENOSYS)
			pci_seg_supported = false;
		WARN(ret && ret != -ENOSYS, "restore_msi_ext -> %d\n", (int)ret);
	}
	if (!pci_seg_supported) {
		struct physdev_restore_msi restore = { .bus = dev->bus->number, .devfn = (u8)dev->devfn };
		const long ret = xen_physdev(PHYSDEVOP_restore_msi, &restore);
		WARN(ret && ret != -ENOSYS, "restore_msi -> %d\n", (int)ret);
	}
}

extern "C" int __init pci_xen_initial_domain(void)
{
	x86_msi.setup_msi_irqs = xen_initdom_setup_msi_irqs;
	x86_msi.teardown_msi_irq = xen_teardown_msi_irq;
	x86_msi.restore_msi_irqs = xen_initdom_restore_msi_irqs;
	pci_msi_ignore_mask = 1;
	__acpi_register_gsi = acpi_register_gsi_xen;
	__acpi_unregister_gsi = nullptr;

	for (int irq = 0; irq < NR_IRQS_LEGACY; irq++) {
		int trigger, polarity;
		if (acpi_get_override_irq((u32)irq, &trigger, &polarity) == -1)
			continue;
		(void)xen_register_pirq((u32)irq, trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE, true);
	}
	/* Without an IO-APIC the legacy PIC's lines are the PIRQs themselves. */
	if (!nr_ioapics)
		for (int irq = 0; irq < nr_legacy_irqs(); irq++)
			(void)xen_bind_pirq_gsi_to_irq((unsigned int)irq, (unsigned int)irq, 0, "xt-pic");
	return 0;
}

/* ---- devices the initial domain lends to other domains ---- */

struct xen_device_domain_owner {
	domid_t domain;
	struct pci_dev *dev;
	struct list_head list;
};

static DEFINE_SPINLOCK(dev_domain_list_spinlock);
static LIST_HEAD(dev_domain_list);

/* Caller holds dev_domain_list_spinlock. */
static struct xen_device_domain_owner *find_device(struct pci_dev *dev)
{
	struct xen_device_domain_owner *owner;
	list_for_each_entry(owner, &dev_domain_list, list) {
		if (owner->dev == dev)
			return owner;
	}
	return nullptr;
}

extern "C" int xen_find_device_domain_owner(struct pci_dev *dev)
{
	SpinLock g(dev_domain_list_spinlock);
	struct xen_device_domain_owner *owner = find_device(dev);
	return owner ? owner->domain : -ENODEV;
}
EXPORT_SYMBOL_GPL(xen_find_device_domain_owner);

extern "C" int xen_register_device_domain_owner(struct pci_dev *dev, u16 domain)
{
	auto *owner = static_cast<struct xen_device_domain_owner *>(kzalloc(sizeof(struct xen_device_domain_owner), GFP_KERNEL));
	if (!owner)
		return -ENODEV;
	{
		SpinLock g(dev_domain_list_spinlock);
		if (!find_device(dev)) {
			owner->domain = domain;
			owner->dev = dev;
			list_add_tail(&owner->list, &dev_domain_list);
			return 0;
		}
	}
	kfree(owner);
	return -EEXIST;
}
EXPORT_SYMBOL_GPL(xen_register_device_domain_owner);

extern "C" int xen_unregister_device_domain_owner(struct pci_dev *dev)
{
	struct xen_device_domain_owner *owner;
	{
		SpinLock g(dev_domain_list_spinlock);
		owner = find_device(dev);
		if (!owner)
			return -ENODEV;
		list_del(&owner->list);
	}
	kfree(owner);
	return 0;
}
EXPORT_SYMBOL_GPL(xen_unregister_device_domain_owner);

/* ---- the bounce buffer of a PV guest's DMA ---- */

extern "C" int __init pci_xen_swiotlb_detect(void)
{
	if (!xen_pv_domain())
		return 0;
	/* The owner of the hardware always needs it; others when asked for a bounce buffer. */
	if (xen_initial_domain() || swiotlb || swiotlb_force == SWIOTLB_FORCE)
		xen_swiotlb = 1;
	/* The native one cannot work here: its memory is not contiguous to devices. */
	swiotlb = 0;
	if (max_pfn > 0x100000UL)
		no_iommu = 1;
	return xen_swiotlb;
}

extern "C" void __init pci_xen_swiotlb_init(void)
{
	if (!xen_swiotlb)
		return;
	(void)xen_swiotlb_init(1, true);
	dma_ops = &xen_swiotlb_dma_ops;
	pci_request_acs();
}

extern "C" int pci_xen_swiotlb_init_late(void)
{
	if (xen_swiotlb)
		return 0;
	const int rc = xen_swiotlb_init(1, false);
	if (rc)
		return rc;
	dma_ops = &xen_swiotlb_dma_ops;
	pci_request_acs();
	return 0;
}
EXPORT_SYMBOL_GPL(pci_xen_swiotlb_init_late);

IOMMU_INIT_FINISH(pci_xen_swiotlb_detect, nullptr, pci_xen_swiotlb_init, nullptr);
