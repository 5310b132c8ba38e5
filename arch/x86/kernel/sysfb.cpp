/*
 * The boot display as a platform device: when the boot code left a linear
 * frame buffer (a VESA mode or the EFI graphics output), start-up publishes
 * it as "vesa-framebuffer" or "efi-framebuffer" with the boot screen
 * information as platform data, and the matching driver binds to it.
 */
#include <varno/platform_device.h>
#include <varno/screen_info.h>
#include <varno/err.h>
#include <varno/init.h>

namespace {

int __init sysfb_init(void)
{
	const char *name;
	switch (screen_info.orig_video_isVGA) {
	case VIDEO_TYPE_VLFB:
		name = "vesa-framebuffer";
		break;
	case VIDEO_TYPE_EFI:
		name = "efi-framebuffer";
		break;
	default:
		return 0;
	}
	/* The data is copied: the driver may adjust its copy. */
	struct platform_device *pd =
		platform_device_register_data(nullptr, name, 0, &screen_info, sizeof(screen_info));
	return PTR_ERR_OR_ZERO(pd);
}

} // namespace

device_initcall(sysfb_init);
