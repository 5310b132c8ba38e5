/*
 * The VESA frame buffer: the linear frame buffer a VESA BIOS mode left set
 * up at boot, presented as a frame buffer that cannot change its mode.
 * Start-up publishes the boot display as the platform device
 * "vesa-framebuffer" whose platform data is the boot screen information;
 * this driver maps that memory and draws on it with the I/O-memory
 * routines. A real driver for the same memory replaces it.
 *
 * The firmware's protected-mode interface is 16-bit code this 64-bit
 * system never calls, so the frame buffer always scrolls by redrawing and
 * 8-bit palettes go through the VGA DAC.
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
#include <asm/mtrr.h>
#include "fbdev_firmware.h"

namespace {

struct vesafb_par {
	u32 pseudo_palette[256];
	int wc_cookie;
	/* The memory range is ours to release: someone else may hold it. */
	bool mem_reserved;
};

constexpr unsigned int VESA_CMAP_LEN = 256;
/* "mtrr:3": the number asks for write-combining. */
constexpr unsigned int MTRR_OPTION_WRCOMB = 3;

constinit struct fb_var_screeninfo vesafb_defined = {
	.activate = FB_ACT_NOW,
	.height = ~0U,
	.width = ~0U,
	.right_margin = 32,
	.upper_margin = 16,
	.lower_margin = 4,
	.vsync_len = 4,
	.vmode = FB_VMODE_NONINTERLACED,
};

constinit struct fb_fix_screeninfo vesafb_fix = {
	.id = "VESA VGA",
	.type = FB_TYPE_PACKED_PIXELS,
	.accel = FB_ACCEL_NONE,
};

/* Settings from "video=vesafb:..." */
constinit int ypan;		/* 0 redraw, 1 pan, 2 wrap */
constinit bool pmi_setpal = true;
constinit unsigned int mtrr;
constinit unsigned int vram_remap;	/* MiB */
constinit unsigned int vram_total;	/* MiB */
/* Derived at probe. */
constinit bool vga_compat;
constinit int depth;

int vesafb_pan_display(struct fb_var_screeninfo *var, struct fb_info *info)
{
	return 0;
}

int vesafb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
		     struct fb_info *info)
{
	if (regno >= info->cmap.len)
		return 1;
	if (info->var.bits_per_pixel == 8) {
		if (!vga_compat)
			return -EINVAL;
		outb_p((u8)regno, 0x3C8);
		outb_p((u8)(red >> (16 - depth)), 0x3C9);
		outb_p((u8)(green >> (16 - depth)), 0x3C9);
		outb_p((u8)(blue >> (16 - depth)), 0x3C9);
		return 0;
	}
	if (regno >= 16)
		return 0;
	auto *pal = static_cast<u32 *>(info->pseudo_palette);
	switch (info->var.bits_per_pixel) {
	case 16:
		if (info->var.red.offset == 10)
			pal[regno] = ((red & 0xf800) >> 1) | ((green & 0xf800) >> 6) | ((blue & 0xf800) >> 11);
		else
			pal[regno] = (red & 0xf800) | ((green & 0xfc00) >> 5) | ((blue & 0xf800) >> 11);
		break;
	case 24:
	case 32:
		pal[regno] = ((red >> 8) << info->var.red.offset) | ((green >> 8) << info->var.green.offset) |
			     ((blue >> 8) << info->var.blue.offset);
		break;
	}
	return 0;
}

void vesafb_destroy(struct fb_info *info)
{
	auto *par = static_cast<struct vesafb_par *>(info->par);
	fb_dealloc_cmap(&info->cmap);
	arch_phys_wc_del(par->wc_cookie);
	if (info->screen_base)
		iounmap(info->screen_base);
	if (par->mem_reserved)
		__release_region(&iomem_resource, info->apertures->ranges[0].base,
				 info->apertures->ranges[0].size);
	framebuffer_release(info);
}

/* Writable: probe empties the pan slot while panning is off. */
constinit struct fb_ops vesafb_ops = {
	.owner = nullptr,
	.fb_setcolreg = vesafb_setcolreg,
	.fb_pan_display = vesafb_pan_display,
	.fb_fillrect = cfb_fillrect,
	.fb_copyarea = cfb_copyarea,
	.fb_imageblit = cfb_imageblit,
	.fb_destroy = vesafb_destroy,
};

void vesafb_setup(char *options)
{
	char *this_opt;
	if (!options || !*options)
		return;
	while ((this_opt = strsep(&options, ",")) != nullptr) {
		if (!*this_opt)
			continue;
		if (!strcmp(this_opt, "inverse"))
			continue;
		else if (!strcmp(this_opt, "redraw"))
			ypan = 0;
		else if (!strcmp(this_opt, "ypan"))
			ypan = 1;
		else if (!strcmp(this_opt, "ywrap"))
			ypan = 2;
		else if (!strcmp(this_opt, "vgapal"))
			pmi_setpal = false;
		else if (!strcmp(this_opt, "pmipal"))
			pmi_setpal = true;
		else if (!strncmp(this_opt, "mtrr:", 5))
			mtrr = (unsigned int)simple_strtoul(this_opt + 5, nullptr, 0);
		else if (!strcmp(this_opt, "nomtrr"))
			mtrr = 0;
		else if (!strncmp(this_opt, "vtotal:", 7))
			vram_total = (unsigned int)simple_strtoul(this_opt + 7, nullptr, 0);
		else if (!strncmp(this_opt, "vremap:", 7))
			vram_remap = (unsigned int)simple_strtoul(this_opt + 7, nullptr, 0);
	}
}

int vesafb_probe(struct platform_device *dev)
{
	auto *si = static_cast<struct screen_info *>(dev_get_platdata(&dev->dev));
	struct fb_info *info;
	struct vesafb_par *par;
	unsigned int size_vmode, size_remap, size_total;
	int err = 0;
	bool mem_reserved;

	/* "off" disables nothing here: the option text is all that counts. */
	char *option = nullptr;
	fb_get_options("vesafb", &option);
	fbdev_apply_options(option, vesafb_setup);

	if (!si || si->orig_video_isVGA != VIDEO_TYPE_VLFB)
		return -ENODEV;
	/* A mode without size would divide by zero below. */
	if (!si->lfb_width || !si->lfb_height || !si->lfb_linelength)
		return -ENODEV;

	/* For a VESA mode, capability bit 1 says the controller is not VGA compatible. */
	vga_compat = !(si->capabilities & 2);
	vesafb_fix.smem_start = si->lfb_base;
	vesafb_defined.bits_per_pixel = si->lfb_depth;
	if (vesafb_defined.bits_per_pixel == 15)
		vesafb_defined.bits_per_pixel = 16;
	vesafb_defined.xres = si->lfb_width;
	vesafb_defined.yres = si->lfb_height;
	vesafb_fix.line_length = si->lfb_linelength;
	vesafb_fix.visual = (vesafb_defined.bits_per_pixel == 8) ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
	if (!fbdev_row_fits(vesafb_defined.xres, vesafb_defined.bits_per_pixel, vesafb_fix.line_length))
		return -ENODEV;

	/* The mode's size, the memory there is, and how much of it to map. */
	size_vmode = vesafb_defined.yres * vesafb_fix.line_length;
	size_total = si->lfb_size * 65536;
	if (vram_total)
		size_total = vram_total * 1024 * 1024;
	if (size_total < size_vmode)
		size_total = size_vmode;
	size_remap = size_vmode * 2;
	if (vram_remap)
		size_remap = vram_remap * 1024 * 1024;
	if (size_remap < size_vmode)
		size_remap = size_vmode;
	if (size_remap > size_total)
		size_remap = size_total;
	vesafb_fix.smem_len = size_remap;

	si->vesapm_seg = 0;

	mem_reserved = __request_region(&iomem_resource, vesafb_fix.smem_start, size_total, "vesafb", 0);
	if (!mem_reserved)
		pr_warn("vesafb: cannot reserve video memory at 0x%lx\n", vesafb_fix.smem_start);

	info = framebuffer_alloc(sizeof(struct vesafb_par), &dev->dev);
	if (!info) {
		if (mem_reserved)
			__release_region(&iomem_resource, vesafb_fix.smem_start, size_total);
		return -ENOMEM;
	}
	platform_set_drvdata(dev, info);
	par = static_cast<struct vesafb_par *>(info->par);
	par->wc_cookie = -1;
	par->mem_reserved = mem_reserved;
	info->pseudo_palette = par->pseudo_palette;

	info->apertures = alloc_apertures(1);
	if (!info->apertures) {
		err = -ENOMEM;
		goto err;
	}
	info->apertures->ranges[0].base = si->lfb_base;
	info->apertures->ranges[0].size = size_total;

	pr_info("vesafb: mode is %dx%dx%d, linelength=%d, pages=%d\n", vesafb_defined.xres,
		vesafb_defined.yres, vesafb_defined.bits_per_pixel, vesafb_fix.line_length, si->pages);

	/* No protected-mode interface: no panning, palettes through the DAC. */
	if (si->vesapm_seg < 0xc000)
		ypan = 0, pmi_setpal = false;

	if (vesafb_defined.bits_per_pixel == 8 && !pmi_setpal && !vga_compat) {
		pr_warn("vesafb: hardware palette is unchangeable,\n"
			"        colors may be incorrect\n");
		vesafb_fix.visual = FB_VISUAL_STATIC_PSEUDOCOLOR;
	}

	vesafb_defined.xres_virtual = vesafb_defined.xres;
	pr_info("vesafb: scrolling: redraw\n");
	vesafb_defined.yres_virtual = vesafb_defined.yres;

	/* Nominal timings: nobody can tell the real ones. */
	vesafb_defined.pixclock = 10000000 / vesafb_defined.xres * 1000 / vesafb_defined.yres;
	vesafb_defined.left_margin = (vesafb_defined.xres / 8) & 0xf8;
	vesafb_defined.hsync_len = (vesafb_defined.xres / 8) & 0xf8;

	vesafb_defined.red.offset = si->red_pos;
	vesafb_defined.red.length = si->red_size;
	vesafb_defined.green.offset = si->green_pos;
	vesafb_defined.green.length = si->green_size;
	vesafb_defined.blue.offset = si->blue_pos;
	vesafb_defined.blue.length = si->blue_size;
	vesafb_defined.transp.offset = si->rsvd_pos;
	vesafb_defined.transp.length = si->rsvd_size;

	if (vesafb_defined.bits_per_pixel <= 8) {
		depth = (int)vesafb_defined.green.length;
		vesafb_defined.red.length = vesafb_defined.green.length = vesafb_defined.blue.length =
			vesafb_defined.bits_per_pixel;
	}

	pr_info("vesafb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n",
		(vesafb_defined.bits_per_pixel > 8) ? "Truecolor"
		: (vga_compat || pmi_setpal)	     ? "Pseudocolor"
						     : "Static Pseudocolor",
		si->rsvd_size, si->red_size, si->green_size, si->blue_size, si->rsvd_pos, si->red_pos,
		si->green_pos, si->blue_pos);

	vesafb_fix.ypanstep = 0;
	vesafb_fix.ywrapstep = 0;

	/* The VGA registers, for the DAC; someone else may hold them. */
	__request_region(&ioport_resource, 0x3c0, 32, "vesafb", 0);

	if (mtrr == MTRR_OPTION_WRCOMB) {
		/* The largest power of two not below the total, halved until it fits; above
		 * 2 GiB that power is 4 GiB, which only a 64-bit size holds. */
		unsigned long temp_size = size_total;
		if (temp_size & (temp_size - 1))
			temp_size = 1UL << (64 - __builtin_clzl(temp_size));
		do {
			par->wc_cookie = arch_phys_wc_add(vesafb_fix.smem_start, temp_size);
			temp_size >>= 1;
		} while (temp_size >= PAGE_SIZE && par->wc_cookie < 0);
		info->screen_base = static_cast<char *>(ioremap_wc(vesafb_fix.smem_start, vesafb_fix.smem_len));
	} else {
		if (mtrr) {
			static constinit bool warned;
			if (!warned) {
				warned = true;
				pr_warn("Only MTRR_TYPE_WRCOMB (3) make sense\n");
			}
		}
		info->screen_base = static_cast<char *>(ioremap(vesafb_fix.smem_start, vesafb_fix.smem_len));
	}

	if (!info->screen_base) {
		pr_err("vesafb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", vesafb_fix.smem_len,
		       vesafb_fix.smem_start);
		err = -EIO;
		goto err;
	}

	pr_info("vesafb: framebuffer at 0x%lx, mapped to 0x%p, using %dk, total %dk\n",
		vesafb_fix.smem_start, info->screen_base, size_remap / 1024, size_total / 1024);

	info->fbops = &vesafb_ops;
	info->var = vesafb_defined;
	info->fix = vesafb_fix;
	info->flags = FB_INFO_FIRMWARE;
	if (!ypan)
		vesafb_ops.fb_pan_display = nullptr;

	if (fb_alloc_cmap(&info->cmap, VESA_CMAP_LEN, 0) < 0) {
		err = -ENOMEM;
		goto err;
	}
	if (register_framebuffer(info) < 0) {
		err = -EINVAL;
		fb_dealloc_cmap(&info->cmap);
		goto err;
	}
	/* The device's own reference: remove drops it, and the last one frees. */
	get_fb_info(info->node);
	pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
	return 0;

err:
	arch_phys_wc_del(par->wc_cookie);
	if (info->screen_base)
		iounmap(info->screen_base);
	framebuffer_release(info);
	platform_set_drvdata(dev, nullptr);
	if (mem_reserved)
		__release_region(&iomem_resource, vesafb_fix.smem_start, size_total);
	return err;
}

int vesafb_remove(struct platform_device *pdev)
{
	auto *info = static_cast<struct fb_info *>(platform_get_drvdata(pdev));
	/* Already gone when a real driver took the memory over. */
	unregister_framebuffer(info);
	put_fb_info(info);
	return 0;
}

constinit struct platform_driver vesafb_driver = {
	.probe = vesafb_probe,
	.remove = vesafb_remove,
	.driver = { .name = "vesa-framebuffer" },
};

int __init vesafb_driver_init(void)
{
	return platform_driver_register(&vesafb_driver);
}

[[maybe_unused]] void vesafb_driver_exit(void)
{
	platform_driver_unregister(&vesafb_driver);
}

} // namespace

device_initcall(vesafb_driver_init);
