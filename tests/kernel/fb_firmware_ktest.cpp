/*
 * The VESA and EFI frame-buffer drivers on boot screen descriptions made up
 * here, pointing at the video memory of QEMU's standard VGA (the memory
 * window of its PCI function 00:02.0): what each driver makes of a mode,
 * modes it refuses, the palette rules, and drawing on the real memory.
 * The boot options of this suite's own boot give "video=vesafb:off" (which
 * changes nothing) and either an EFI stride or "video=efifb:off" (that boot
 * also without the page-attribute table, so that MTRRs write-combine).
 */
#include <varno/ktest.h>
#include <varno/fb.h>
#include <varno/init.h>
#include <varno/platform_device.h>
#include <varno/pci.h>
#include <varno/screen_info.h>
#include <varno/string.h>
#include <varno/err.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/pat.h>
#include <varno/fb_modes.h>
#include <varno/sprintf.h>
#include "ktest_procfs.h"

namespace {

/* Base of the standard VGA's video memory, or 0 when there is none. */
u32 vga_vram_base(void)
{
	outl(0x80000000U | (2 << 11), 0xCF8);
	u32 id = inl(0xCFC);
	if (id != 0x11111234)
		return 0;
	outl(0x80000000U | (2 << 11) | 0x10, 0xCF8);
	return inl(0xCFC) & ~0xFU;
}

/* Registers the boot display device; the frame buffer its driver made, or null. */
struct fb_info *probe(const char *name, const struct screen_info &si, struct platform_device **pd)
{
	int before[FB_MAX];
	for (int i = 0; i < FB_MAX; i++)
		before[i] = registered_fb[i] != nullptr;
	*pd = platform_device_register_data(nullptr, name, 77, &si, sizeof(si));
	if (IS_ERR(*pd)) {
		*pd = nullptr;
		return nullptr;
	}
	for (int i = 0; i < FB_MAX; i++)
		if (registered_fb[i] && !before[i])
			return registered_fb[i];
	return nullptr;
}

struct screen_info vesa_mode(u32 base, u16 w, u16 h, u16 depth, u16 ll, u32 size64k)
{
	struct screen_info si = {};
	si.orig_video_isVGA = VIDEO_TYPE_VLFB;
	si.lfb_width = w;
	si.lfb_height = h;
	si.lfb_depth = depth;
	si.lfb_linelength = ll;
	si.lfb_base = base;
	si.lfb_size = size64k;
	si.pages = 1;
	if (depth == 32) {
		si.red_size = si.green_size = si.blue_size = si.rsvd_size = 8;
		si.red_pos = 16, si.green_pos = 8, si.blue_pos = 0, si.rsvd_pos = 24;
	} else if (depth == 15) {
		si.red_size = si.green_size = si.blue_size = 5;
		si.red_pos = 10, si.green_pos = 5, si.blue_pos = 0;
	} else if (depth == 8) {
		si.red_size = si.green_size = si.blue_size = 6;
	}
	return si;
}

/* Only in this suite's own boot: its options are part of the cases, and the
 * drawing overwrites what the text console keeps in the video memory. */
bool own_boot(void)
{
	return ktest_named("fb_firmware");
}

void vesafb_modes(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	u32 base = vga_vram_base();
	if (!base)
		KTEST_SKIP(t, "no standard VGA");
	struct platform_device *pd;

	/* 800x600x32: the 1 MiB the mode claims is raised to the mode's size, and
	 * so is the mapping of twice the mode, which the total caps. */
	struct screen_info si = vesa_mode(base, 800, 600, 32, 3200, 16);
	struct fb_info *info = probe("vesa-framebuffer", si, &pd);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_STREQ(t, info->fix.id, "VESA VGA");
	KTEST_EXPECT_EQ(t, info->fix.smem_len, 1920000);
	KTEST_EXPECT_EQ(t, info->fix.smem_start, base);
	KTEST_EXPECT_EQ(t, info->fix.line_length, 3200);
	KTEST_EXPECT_EQ(t, info->fix.visual, FB_VISUAL_TRUECOLOR);
	KTEST_EXPECT_EQ(t, info->fix.ypanstep, 0);
	KTEST_EXPECT_EQ(t, info->var.xres_virtual, 800);
	KTEST_EXPECT_EQ(t, info->var.yres_virtual, 600);
	KTEST_EXPECT_EQ(t, info->var.bits_per_pixel, 32);
	KTEST_EXPECT_EQ(t, info->var.red.offset, 16);
	KTEST_EXPECT_EQ(t, info->var.transp.length, 8);
	KTEST_EXPECT_EQ(t, info->var.pixclock, 10000000 / 800 * 1000 / 600);
	KTEST_EXPECT_EQ(t, info->var.left_margin, 96);
	KTEST_EXPECT_EQ(t, info->var.right_margin, 32);
	KTEST_EXPECT(t, info->flags & FB_INFO_FIRMWARE);
	KTEST_EXPECT(t, !info->fbops->fb_pan_display);
	KTEST_EXPECT_EQ(t, info->cmap.len, 256);

	/* Palette entries 0-15 of a true-colour mode, 8 bits a component. */
	KTEST_EXPECT_EQ(t, info->fbops->fb_setcolreg(3, 0xffff, 0x8000, 0x1234, 0, info), 0);
	KTEST_EXPECT_EQ(t, static_cast<u32 *>(info->pseudo_palette)[3], 0xff8012);
	KTEST_EXPECT_EQ(t, info->fbops->fb_setcolreg(256, 0, 0, 0, 0, info), 1);

	/* Drawing reaches the video memory. */
	struct fb_fillrect r = { 10, 20, 30, 2, 3, ROP_COPY };
	info->fbops->fb_fillrect(info, &r);
	volatile u32 *px = reinterpret_cast<volatile u32 *>(info->screen_base + 21 * 3200 + 39 * 4);
	KTEST_EXPECT_EQ(t, px[0], 0xff8012);
	KTEST_EXPECT_EQ(t, px[1], 0);
	/* Removing the device takes the frame buffer away. */
	platform_device_unregister(pd);
	for (int i = 0; i < FB_MAX; i++)
		KTEST_EXPECT(t, registered_fb[i] != info);

	/* A 15-bit mode is presented as 16 bits with the 1:5:5:5 palette rule. */
	si = vesa_mode(base, 640, 480, 15, 1280, 16);
	info = probe("vesa-framebuffer", si, &pd);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, info->var.bits_per_pixel, 16);
	KTEST_EXPECT_EQ(t, info->var.red.offset, 10);
	info->fbops->fb_setcolreg(1, 0xffff, 0, 0x8000, 0, info);
	KTEST_EXPECT_EQ(t, static_cast<u32 *>(info->pseudo_palette)[1], 0x7c10);
	platform_device_unregister(pd);

	/* An 8-bit mode on a controller that is not VGA compatible: the palette is fixed. */
	si = vesa_mode(base, 640, 480, 8, 640, 16);
	si.capabilities = 2;
	info = probe("vesa-framebuffer", si, &pd);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, info->fix.visual, FB_VISUAL_STATIC_PSEUDOCOLOR);
	KTEST_EXPECT_EQ(t, info->var.red.length, 8);
	KTEST_EXPECT_EQ(t, info->fbops->fb_setcolreg(1, 0, 0, 0, 0, info), -EINVAL);
	platform_device_unregister(pd);

	/* Refused: another video type, and a mode without size. */
	si = vesa_mode(base, 640, 480, 32, 2560, 16);
	si.orig_video_isVGA = VIDEO_TYPE_VGAC;
	KTEST_EXPECT(t, !probe("vesa-framebuffer", si, &pd));
	platform_device_unregister(pd);
	si = vesa_mode(base, 0, 480, 32, 2560, 16);
	KTEST_EXPECT(t, !probe("vesa-framebuffer", si, &pd));
	platform_device_unregister(pd);
	/* A line shorter than a row of pixels: the last row would run past the mapping. */
	si = vesa_mode(base, 800, 600, 32, 3199, 0);
	KTEST_EXPECT(t, !probe("vesa-framebuffer", si, &pd));
	platform_device_unregister(pd);
	si = vesa_mode(base, 1280, 8, 15, 2559, 0);
	KTEST_EXPECT(t, !probe("vesa-framebuffer", si, &pd));
	platform_device_unregister(pd);

	/* Memory someone else holds: the driver goes on without it and, when it
	 * goes, leaves the other holder's reservation alone. */
	struct resource *held = __request_region(&iomem_resource, base, 1920000, "ktest-holder", 0);
	KTEST_ASSERT(t, held);
	si = vesa_mode(base, 800, 600, 32, 3200, 16);
	info = probe("vesa-framebuffer", si, &pd);
	KTEST_EXPECT(t, info);
	platform_device_unregister(pd);
	struct resource *again = __request_region(&iomem_resource, base, 1920000, "ktest-again", 0);
	KTEST_EXPECT(t, !again);
	/* Ours, or the second one when ours was taken away. */
	__release_region(&iomem_resource, base, 1920000);
}

/* Whether /proc/mtrr lists a write-combining range at the base. */
bool write_combining_at(u32 base)
{
	static char text[2048];
	char at[32];
	/* The listing gives the page number, at least six digits, and "000". */
	snprintf(at, sizeof(at), "base=0x%06x000 ", base >> 12);
	ktest_procfs::read("mtrr", text, sizeof(text), false);
	for (char *line = text; line && *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		if (strstr(line, at) && strstr(line, ": write-combining"))
			return true;
		line = end ? end + 1 : nullptr;
	}
	return false;
}

/*
 * "mtrr:3" with a total above 2 GiB that is not a power of two: the first
 * write-combining range asked for is 4 GiB, halved until one fits the
 * video memory's alignment, and the range goes with the frame buffer.
 * Only where MTRRs, not the page-attribute table, give write-combining.
 */
void vesafb_write_combining_above_2g(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	if (pat_enabled())
		KTEST_SKIP(t, "write-combining comes from the page-attribute table");
	u32 base = vga_vram_base();
	if (!base)
		KTEST_SKIP(t, "no standard VGA");
	KTEST_ASSERT(t, !write_combining_at(base));

	/* The last "video=" entry of a driver wins; 2049 MiB is 0x80100000 bytes. */
	static char wc_opts[] = "vesafb:mtrr:3,vtotal:2049";
	static char plain_opts[] = "vesafb:nomtrr,vtotal:0";
	char **slot = nullptr;
	for (char *&entry : video_options)
		if (!entry) {
			slot = &entry;
			break;
		}
	KTEST_ASSERT(t, slot);
	*slot = wc_opts;
	struct platform_device *pd;
	struct screen_info si = vesa_mode(base, 800, 600, 32, 3200, 16);
	struct fb_info *info = probe("vesa-framebuffer", si, &pd);
	KTEST_EXPECT(t, info);
	KTEST_EXPECT(t, write_combining_at(base));
	platform_device_unregister(pd);
	KTEST_EXPECT(t, !write_combining_at(base));

	/* The driver's settings outlive a probe: put back the defaults. */
	*slot = plain_opts;
	info = probe("vesa-framebuffer", si, &pd);
	KTEST_EXPECT(t, info);
	platform_device_unregister(pd);
	*slot = nullptr;
}

void efifb_modes(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	u32 base = vga_vram_base();
	if (!base)
		KTEST_SKIP(t, "no standard VGA");
	bool off = strstr(saved_command_line, "efifb:off");
	struct platform_device *pd;

	/* No colour layout: 8:8:8 with red at bit 16. The option "stride:1024"
	 * of this boot gives a line of 4096 bytes. */
	struct screen_info si = {};
	si.orig_video_isVGA = VIDEO_TYPE_EFI;
	si.lfb_width = 1024;
	si.lfb_height = 768;
	si.lfb_linelength = 1000;
	si.lfb_base = base;
	si.lfb_size = 16 << 20;
	struct fb_info *info = probe("efi-framebuffer", si, &pd);
	if (off) {
		KTEST_EXPECT(t, !info);
		platform_device_unregister(pd);
		return;
	}
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_STREQ(t, info->fix.id, "EFI VGA");
	KTEST_EXPECT_EQ(t, info->var.bits_per_pixel, 32);
	KTEST_EXPECT_EQ(t, info->var.red.offset, 16);
	KTEST_EXPECT_EQ(t, info->var.red.length, 8);
	KTEST_EXPECT_EQ(t, info->var.blue.offset, 0);
	KTEST_EXPECT_EQ(t, info->fix.line_length, 4096);
	KTEST_EXPECT_EQ(t, info->fix.smem_len, 2 * 768 * 4096);
	KTEST_EXPECT(t, info->par == nullptr);
	info->fbops->fb_setcolreg(2, 0x1200, 0x3400, 0x5600, 0, info);
	KTEST_EXPECT_EQ(t, static_cast<u32 *>(info->pseudo_palette)[2], 0x123456);
	platform_device_unregister(pd);

	/* One pixel more than the 4096-byte line holds is refused. */
	si.lfb_width = 1025;
	KTEST_EXPECT(t, !probe("efi-framebuffer", si, &pd));
	platform_device_unregister(pd);
	si.lfb_width = 1024;

	/* A base of 0 without a valid upper half is refused. */
	si.lfb_base = 0;
	si.ext_lfb_base = base;
	KTEST_EXPECT(t, !probe("efi-framebuffer", si, &pd));
	platform_device_unregister(pd);
	/* With the upper half marked valid, the two halves make the base. */
	si.capabilities = 2;
	si.ext_lfb_base = 0;
	si.lfb_base = base;
	info = probe("efi-framebuffer", si, &pd);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, info->fix.smem_start, base);
	platform_device_unregister(pd);
}

/* The firmware's EDID goes with the adapter it booted from (its ROM the shadow copy), and with no other device. */
void firmware_edid_of_the_boot_adapter(struct ktest *t)
{
	struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
	if (!vga)
		KTEST_SKIP(t, "needs QEMU's standard VGA");
	struct resource *rom = &vga->resource[PCI_ROM_RESOURCE];
	KTEST_ASSERT(t, rom->flags & IORESOURCE_ROM_SHADOW);
	KTEST_EXPECT(t, fb_firmware_edid(&vga->dev) == edid_info.dummy);
	rom->flags &= ~IORESOURCE_ROM_SHADOW;
	KTEST_EXPECT(t, fb_firmware_edid(&vga->dev) == nullptr);
	rom->flags |= IORESOURCE_ROM_SHADOW;
	/* Function 0 of bus 0 is the host bridge: no display adapter. */
	struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
	KTEST_ASSERT(t, host);
	KTEST_EXPECT(t, fb_firmware_edid(&host->dev) == nullptr);
	KTEST_EXPECT(t, fb_firmware_edid(nullptr) == nullptr);
	pci_dev_put(host);
	pci_dev_put(vga);
}

} // namespace

KTEST_SUITE(fb_firmware, KTEST_CASE(vesafb_modes), KTEST_CASE(vesafb_write_combining_above_2g),
	    KTEST_CASE(efifb_modes), KTEST_CASE(firmware_edid_of_the_boot_adapter));
