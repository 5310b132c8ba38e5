/*
 * Which frame buffer is the machine's primary display: the one on the
 * PCI display device the firmware started (the default VGA device, or the
 * one whose expansion ROM is the shadowed video ROM).
 */
#include <varno/fb.h>
#include <varno/export.h>

int fb_is_primary_device(struct fb_info *info)
{
	if (!info->device)
		return 0;
	/*
	 * STAND-IN: the PCI stand-in gives its devices no bus type, no ROM
	 * resource and no default VGA device, so no device here can be told to
	 * be the boot display; the frame buffers of this system (VESA and EFI)
	 * sit on platform devices, which are never primary.
	 */
	return 0;
}
EXPORT_SYMBOL(fb_is_primary_device);
