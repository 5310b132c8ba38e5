/*
 * The Xen platform PCI device of an HVM guest (vendor 0x5853, device 1):
 * its interrupt carries event-channel notifications when there is no
 * vector callback, its memory window holds the grant-table frames, and
 * claiming it starts the front-end bus.
 */
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/xenbus.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include "xenbus/xenbus.h"

#undef pr_fmt
#define pr_fmt(fmt) "xen-platform-pci: " fmt

constexpr const char *DRV_NAME = "xen-platform-pci";
constexpr u32 CALLBACK_VIA_TYPE_PCI_INTX = 1;

static unsigned long platform_mmio;
static unsigned long platform_mmio_alloc;
static unsigned long platform_mmiolen;
static u64 callback_via;

/*
 * len bytes of the device's memory window, or 0 when it has no more room:
 * the device model sizes the window, and one too small for the grant
 * frames fails the probe rather than the machine.
 */
static unsigned long alloc_xen_mmio(unsigned long len)
{
	if (len > platform_mmiolen - platform_mmio_alloc)
		return 0;
	unsigned long addr = platform_mmio + platform_mmio_alloc;
	platform_mmio_alloc += len;
	return addr;
}

/* The last allocation of len bytes goes back, for a probe that failed after it. */
static void free_xen_mmio(unsigned long len)
{
	platform_mmio_alloc -= len;
}

static u64 get_callback_via(struct pci_dev *pdev)
{
	unsigned int irq = pdev->irq;
	if (irq < 16)
		return irq;	/* an ISA interrupt */

	u8 pin = pdev->pin;
	return ((u64)CALLBACK_VIA_TYPE_PCI_INTX << 56) | ((u64)pci_domain_nr(pdev->bus) << 32) |
	       ((u64)pdev->bus->number << 16) | ((u64)(pdev->devfn & 0xff) << 8) |
	       ((u64)(pin - 1) & 3);
}

static irqreturn_t do_hvm_evtchn_intr(int irq, void *dev_id)
{
	xen_hvm_evtchn_do_upcall();
	return IRQ_HANDLED;
}

static int xen_allocate_irq(struct pci_dev *pdev)
{
	return request_irq(pdev->irq, do_hvm_evtchn_intr, IRQ_REQ_NOBALANCING | IRQ_TYPE_EDGE_RISING,
			   DRV_NAME, pdev);
}

static int platform_pci_resume(struct device *dev)
{
	if (xen_have_vector_callback)
		return 0;
	int err = xen_set_callback_via(callback_via);
	if (err) {
		dev_err(dev, "platform_pci_resume failure!\n");
		return err;
	}
	return 0;
}

static int platform_pci_probe(struct pci_dev *pdev, const struct pci_device_id *ent)
{
	int i, ret;
	long ioaddr;
	long mmio_addr, mmio_len;
	unsigned int max_nr_gframes;
	unsigned long grant_frames;

	if (!xen_domain())
		return -ENODEV;

	i = pci_enable_device(pdev);
	if (i)
		return i;

	ioaddr = (long)pci_resource_start(pdev, 0);
	mmio_addr = (long)pci_resource_start(pdev, 1);
	mmio_len = (long)pci_resource_len(pdev, 1);
	if (mmio_addr == 0 || ioaddr == 0) {
		dev_err(&pdev->dev, "no resources found\n");
		ret = -ENOENT;
		goto pci_out;
	}

	ret = pci_request_region(pdev, 1, DRV_NAME);
	if (ret < 0)
		goto pci_out;
	ret = pci_request_region(pdev, 0, DRV_NAME);
	if (ret < 0)
		goto mem_out;

	platform_mmio = (unsigned long)mmio_addr;
	platform_mmiolen = (unsigned long)mmio_len;

	if (!xen_have_vector_callback) {
		ret = xen_allocate_irq(pdev);
		if (ret) {
			dev_warn(&pdev->dev, "request_irq failed err=%d\n", ret);
			goto out;
		}
		callback_via = get_callback_via(pdev);
		ret = xen_set_callback_via(callback_via);
		if (ret) {
			dev_warn(&pdev->dev, "Unable to set the evtchn callback err=%d\n", ret);
			goto irq_out;
		}
	}

	max_nr_gframes = gnttab_max_grant_frames();
	grant_frames = alloc_xen_mmio(4096UL * max_nr_gframes);
	if (!grant_frames) {
		dev_warn(&pdev->dev, "memory window too small for %u grant frames\n", max_nr_gframes);
		ret = -ENOMEM;
		goto irq_out;
	}
	ret = gnttab_setup_auto_xlat_frames(grant_frames);
	if (ret)
		goto mmio_out;
	ret = gnttab_init();
	if (ret)
		goto grant_out;
	xenbus_probe(nullptr);
	return 0;
grant_out:
	gnttab_free_auto_xlat_frames();
mmio_out:
	free_xen_mmio(4096UL * max_nr_gframes);
irq_out:
	/* The device goes disabled: its interrupt keeps no handler behind. */
	if (!xen_have_vector_callback)
		free_irq(pdev->irq, pdev);
out:
	pci_release_region(pdev, 0);
mem_out:
	pci_release_region(pdev, 1);
pci_out:
	pci_disable_device(pdev);
	return ret;
}

static const struct pci_device_id platform_pci_tbl[] = {
	{ PCI_DEVICE(0x5853, 0x0001) },
	{},
};

static const struct dev_pm_ops platform_pm_ops = {
	.resume_noirq = platform_pci_resume,
};

static struct pci_driver platform_driver = {
	.name = DRV_NAME,
	.id_table = platform_pci_tbl,
	.probe = platform_pci_probe,
	.driver = { .name = DRV_NAME, .pm = &platform_pm_ops },
};

extern "C" int platform_pci_init(void);
extern "C" int __init platform_pci_init(void)
{
	return pci_register_driver(&platform_driver);
}
device_initcall(platform_pci_init);
