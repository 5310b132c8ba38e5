/*
 * Which frame buffer is the machine's primary display: the one on the
 * PCI display device the firmware started (the default VGA device, or the
 * one whose expansion ROM is the shadowed video ROM).
 */
#include <varno/fb.h>
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/vgaarb.h>

int fb_is_primary_device(struct fb_info *info)
{
	struct device *device = info->device;
	if (!device || !dev_is_pci(device))
		return 0;
	struct pci_dev *pci_dev = to_pci_dev(device);
	struct pci_dev *default_device = vga_default_device();
	if (default_device)
		return pci_dev == default_device;
	return (pci_dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW) ? 1 : 0;
}
EXPORT_SYMBOL(fb_is_primary_device);
