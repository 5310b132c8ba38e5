/*
 * The monitor description the firmware gave the boot code: its EDID block
 * belongs to the display adapter the firmware booted from, the one whose
 * expansion ROM is the firmware's shadow copy.
 */
#include <varno/fb.h>
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/screen_info.h>
#include <asm/bootparam.h>

extern "C" const unsigned char *fb_firmware_edid(struct device *device)
{
	if (!device || !dev_is_pci(device))
		return nullptr;
	struct pci_dev *dev = to_pci_dev(device);
	if ((dev->class_ >> 16) != PCI_BASE_CLASS_DISPLAY)
		return nullptr;
	if (!(dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW))
		return nullptr;
	return edid_info.dummy;
}
EXPORT_SYMBOL(fb_firmware_edid);
