/*
 * The EFI frame buffer: the graphics output the EFI firmware left set up,
 * presented as a frame buffer that cannot change its mode. Start-up
 * publishes it as the platform device "efi-framebuffer" whose platform
 * data is the boot screen information.
 */
#include <varno/fb.h>
#include <varno/platform_device.h>
#include <varno/ioport.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include "fbdev_firmware.h"

namespace {

// Binds to the boot display's platform device and registers a fixed-mode frame buffer built from
// the boot screen information. Probe applies the option text to that information, checks it, then
// reserves and maps the memory, undoing finished steps in reverse on failure. Afterwards the
// frame-buffer core calls in through the operations table: colours go to a small pseudo palette,
// drawing to the shared cfb routines. Teardown is split: remove drops the registration and the
// device's reference, while the destroy callback unmaps and frees. Probe and destroy share the
// file-wide flag that records the reservation.
constexpr unsigned int EFI_CMAP_LEN = 256;
constexpr u32 CAPABILITY_64BIT_BASE = 1 << 1;

/* Whether the memory range could be reserved (and so must be released). */
constinit bool request_mem_succeeded;

// Template for the mode: probe copies it into a local and fills in the size, colour layout and
// timings there.
constinit const struct fb_var_screeninfo efifb_defined = {
	.activate = FB_ACT_NOW,
	.height = ~0U,
	.width = ~0U,
	.right_margin = 32,
	.upper_margin = 16,
	.lower_margin = 4,
	.vsync_len = 4,
	.vmode = FB_VMODE_NONINTERLACED,
};

constinit const struct fb_fix_screeninfo efifb_fix = {
	.id = "EFI VGA",
	.type = FB_TYPE_PACKED_PIXELS,
	.visual = FB_VISUAL_TRUECOLOR,
	.accel = FB_ACCEL_NONE,
};

// Scales 16-bit colour components down to the mode's field widths and packs them into one pixel
// value. With 8-bit fields and red at bit 16, red 0xffff becomes 0xff0000. A nonzero return
// rejects the register number.
int efifb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
		    struct fb_info *info)
{
	if (regno >= info->cmap.len)
		return 1;
	// The pseudo palette holds just 16 entries; higher numbers within the colour map are accepted
	// without being stored.
	if (regno < 16) {
		red >>= 16 - info->var.red.length;
		green >>= 16 - info->var.green.length;
		blue >>= 16 - info->var.blue.length;
		static_cast<u32 *>(info->pseudo_palette)[regno] = (red << info->var.red.offset) |
								  (green << info->var.green.offset) |
								  (blue << info->var.blue.offset);
	}
	return 0;
}

// Runs when the last reference goes. The aperture entry supplies the range to release, so it must
// be read before framebuffer_release frees the structure.
void efifb_destroy(struct fb_info *info)
{
	if (info->screen_base)
		iounmap(info->screen_base);
	if (request_mem_succeeded)
		__release_region(&iomem_resource, info->apertures->ranges[0].base,
				 info->apertures->ranges[0].size);
	fb_dealloc_cmap(&info->cmap);
	framebuffer_release(info);
}

constinit const struct fb_ops efifb_ops = {
	.owner = nullptr,
	.fb_setcolreg = efifb_setcolreg,
	.fb_fillrect = cfb_fillrect,
	.fb_copyarea = cfb_copyarea,
	.fb_imageblit = cfb_imageblit,
	.fb_destroy = efifb_destroy,
};

// Overwrites fields of the platform data itself, so probe's later checks see the values given by
// the user.
void efifb_setup(struct screen_info *si, char *options)
{
	char *this_opt;
	if (!options || !*options)
		return;
	while ((this_opt = strsep(&options, ",")) != nullptr) {
		// Two commas in a row yield an empty item.
		if (!*this_opt)
			continue;
		efifb_setup_from_dmi(si, this_opt);
		if (!strncmp(this_opt, "base:", 5))
			si->lfb_base = (u32)simple_strtoul(this_opt + 5, nullptr, 0);
		else if (!strncmp(this_opt, "stride:", 7))
			si->lfb_linelength = (u16)(simple_strtoul(this_opt + 7, nullptr, 0) * 4);
		else if (!strncmp(this_opt, "height:", 7))
			si->lfb_height = (u16)simple_strtoul(this_opt + 7, nullptr, 0);
		else if (!strncmp(this_opt, "width:", 6))
			si->lfb_width = (u16)simple_strtoul(this_opt + 6, nullptr, 0);
	}
}

int efifb_probe(struct platform_device *dev)
{
	auto *si = static_cast<struct screen_info *>(dev_get_platdata(&dev->dev));
	struct fb_info *info;
	int err;
	unsigned int size_vmode, size_remap, size_total;
	char *option = nullptr;

	if (!si || si->orig_video_isVGA != VIDEO_TYPE_EFI)
		return -ENODEV;
	if (fb_get_options("efifb", &option))
		return -ENODEV;
	// Must come before the checks below: a "stride:" item can supply a line length the firmware
	// left at zero. The item counts pixels of 4 bytes, so 1024 gives 4096.
	fbdev_apply_options(option, [si](char *opts) { efifb_setup(si, opts); });

	if (!si->lfb_linelength)
		return -ENODEV;
	if (!si->lfb_depth)
		si->lfb_depth = 32;
	if (!si->pages)
		si->pages = 1;
	// A zero low half is valid when the high half is in use: ext_lfb_base 1 with lfb_base 0 means
	// address 0x100000000.
	if (!si->lfb_base && !((si->capabilities & CAPABILITY_64BIT_BASE) && si->ext_lfb_base)) {
		pr_debug("efifb: invalid framebuffer address\n");
		return -ENODEV;
	}
	/* A mode without size would give a frame buffer nothing can draw on. */
	if (!si->lfb_width || !si->lfb_height)
		return -ENODEV;
	pr_info("efifb: probing for efifb\n");

	/* No colour layout given: 8:8:8 with red on top. */
	if (!si->blue_size) {
		si->blue_size = 8;
		si->blue_pos = 0;
		si->green_size = 8;
		si->green_pos = 8;
		si->red_size = 8;
		si->red_pos = 16;
		si->rsvd_size = 8;
		si->rsvd_pos = 24;
	}

	struct fb_fix_screeninfo fix = efifb_fix;
	struct fb_var_screeninfo var = efifb_defined;
	fix.smem_start = si->lfb_base;
	if (si->capabilities & CAPABILITY_64BIT_BASE)
		fix.smem_start |= (u64)si->ext_lfb_base << 32;
	var.bits_per_pixel = si->lfb_depth;
	var.xres = si->lfb_width;
	var.yres = si->lfb_height;
	fix.line_length = si->lfb_linelength;
	if (!fbdev_row_fits(var.xres, var.bits_per_pixel, fix.line_length))
		return -ENODEV;

	// Maps twice the visible size, capped at the total. For 1024x768 with 4096-byte lines the mode
	// needs 3 MiB; a 4 MiB total cuts the doubled 6 MiB to 4 MiB.
	size_vmode = var.yres * fix.line_length;
	size_total = si->lfb_size;
	if (size_total < size_vmode)
		size_total = size_vmode;
	size_remap = size_vmode * 2;
	if (size_remap > size_total)
		size_remap = size_total;
	// Rounds up to whole pages: with 4096-byte pages, 4196352 bytes become 4198400.
	size_remap = (size_remap + PAGE_SIZE - 1) & ~(unsigned int)(PAGE_SIZE - 1);
	fix.smem_len = size_remap;

	// A failed reservation only warns, and the flag then keeps both teardown paths from releasing
	// a range held by someone else.
	request_mem_succeeded = false;
	if (__request_region(&iomem_resource, fix.smem_start, size_remap, "efifb", 0))
		request_mem_succeeded = true;
	else
		pr_warn("efifb: cannot reserve video memory at 0x%lx\n", fix.smem_start);

	/* The private area is the pseudo palette; par stays null. */
	info = framebuffer_alloc(sizeof(u32) * 16, &dev->dev);
	if (!info) {
		pr_err("efifb: cannot allocate framebuffer\n");
		err = -ENOMEM;
		goto err_release_mem;
	}
	platform_set_drvdata(dev, info);
	info->pseudo_palette = info->par;
	info->par = nullptr;

	info->apertures = alloc_apertures(1);
	if (!info->apertures) {
		err = -ENOMEM;
		goto err_release_fb;
	}
	// Must equal the reserved range, because efifb_destroy releases by these values.
	info->apertures->ranges[0].base = fix.smem_start;
	info->apertures->ranges[0].size = size_remap;

	info->screen_base = static_cast<char *>(ioremap_wc(fix.smem_start, fix.smem_len));
	if (!info->screen_base) {
		pr_err("efifb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", fix.smem_len,
		       fix.smem_start);
		err = -EIO;
		goto err_release_fb;
	}

	pr_info("efifb: framebuffer at 0x%lx, using %dk, total %dk\n", fix.smem_start, size_remap / 1024,
		size_total / 1024);
	pr_info("efifb: mode is %dx%dx%d, linelength=%d, pages=%d\n", var.xres, var.yres,
		var.bits_per_pixel, fix.line_length, si->pages);

	var.xres_virtual = var.xres;
	var.yres_virtual = var.yres;
	pr_info("efifb: scrolling: redraw\n");

	// Nominal timings. 1024x768 gives 9765 * 1000 / 768 = 12714; the size check above rules out
	// division by zero.
	var.pixclock = 10000000 / var.xres * 1000 / var.yres;
	var.left_margin = (var.xres / 8) & 0xf8;
	var.hsync_len = (var.xres / 8) & 0xf8;
	var.red.offset = si->red_pos;
	var.red.length = si->red_size;
	var.green.offset = si->green_pos;
	var.green.length = si->green_size;
	var.blue.offset = si->blue_pos;
	var.blue.length = si->blue_size;
	var.transp.offset = si->rsvd_pos;
	var.transp.length = si->rsvd_size;

	pr_info("efifb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n", "Truecolor", si->rsvd_size,
		si->red_size, si->green_size, si->blue_size, si->rsvd_pos, si->red_pos, si->green_pos,
		si->blue_pos);

	fix.ypanstep = 0;
	fix.ywrapstep = 0;

	// Everything the callbacks read has to be in place before register_framebuffer makes the
	// structure reachable.
	info->fbops = &efifb_ops;
	info->var = var;
	info->fix = fix;
	info->flags = FB_INFO_FIRMWARE;

	err = fb_alloc_cmap(&info->cmap, EFI_CMAP_LEN, 0);
	if (err < 0) {
		pr_err("efifb: cannot allocate colormap\n");
		goto err_unmap;
	}
	err = register_framebuffer(info);
	if (err < 0) {
		pr_err("efifb: cannot register framebuffer\n");
		goto err_fb_dealloc_cmap;
	}
	/* The device's own reference: remove drops it, and the last one frees. */
	get_fb_info(info->node);
	pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
	return 0;

// Each label undoes one stage and falls through to the earlier ones.
err_fb_dealloc_cmap:
	fb_dealloc_cmap(&info->cmap);
err_unmap:
	iounmap(info->screen_base);
err_release_fb:
	framebuffer_release(info);
	platform_set_drvdata(dev, nullptr);
// The structure may already be freed here, so the range comes from the locals rather than from the
// apertures.
err_release_mem:
	if (request_mem_succeeded)
		__release_region(&iomem_resource, fix.smem_start, size_remap);
	return err;
}

// The mapping and reservation can outlast this call: efifb_destroy runs only once other holders
// have dropped their references too.
int efifb_remove(struct platform_device *pdev)
{
	auto *info = static_cast<struct fb_info *>(platform_get_drvdata(pdev));
	/* Already gone when a real driver took the memory over. */
	unregister_framebuffer(info);
	put_fb_info(info);
	return 0;
}

// The name must match that of the published platform device, or probe is not called.
constinit struct platform_driver efifb_driver = {
	.probe = efifb_probe,
	.remove = efifb_remove,
	.driver = { .name = "efi-framebuffer" },
};

int __init efifb_driver_init(void)
{
	return platform_driver_register(&efifb_driver);
}

} // namespace

device_initcall(efifb_driver_init);
