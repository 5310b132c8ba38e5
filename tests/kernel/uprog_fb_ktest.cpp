/*
 * /dev/fb from a user program (tests/user/fb_dev.c) on a made-up frame
 * buffer in ordinary pages: descriptions, mapping, read and write at the
 * ends, mode, colour-map and console-map requests, the 32-bit forms and
 * /proc/fb.
 */
#include <varno/ktest.h>
#include <varno/fb.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/workqueue.h>
#include "ktest_uprog.h"

namespace {

// One line takes 160 * 32 / 8 = 640 bytes, so 100 lines take 64,000 bytes, which have to fit in
// the 2^ORDER pages allocated below.
constexpr u32 XRES = 160, YRES = 100, BPP = 32;
constexpr unsigned int ORDER = 4; /* 64 KiB: twice the visible screen */

int cmap_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
		   struct fb_info *info)
{
	// The palette has 16 entries, so a higher register is refused with a nonzero return before it
	// can index past the end.
	if (regno >= 16)
		return 1;
	// Colour components are 16 bits wide and only their high bytes are kept, placed to match
	// var.red, var.green and var.blue: red 0xffff, green 0x8000, blue 0 gives 0x00ff8000.
	static_cast<u32 *>(info->pseudo_palette)[regno] = (red >> 8) << 16 | (green >> 8) << 8 | blue >> 8;
	return 0;
}

constinit u32 palette[16];
// One set of globals serves both tests, so only one of these frame buffers may exist at a time.
constinit struct page *pages;
constinit int destroyed;

void pages_destroy(struct fb_info *info)
{
	// The colour map hangs off info, so it goes before framebuffer_release frees info itself. The
	// counter is raised last: a test that reads 1 knows that everything was released, and just
	// once.
	fb_dealloc_cmap(&info->cmap);
	__free_pages(pages, ORDER);
	framebuffer_release(info);
	destroyed++;
}

/* The program's request FB_TEST_UNREGISTER: unregistration from a work item
 * (the ioctl holds the frame buffer's lock, which unregistration takes). */
constexpr unsigned int FB_TEST_UNREGISTER = 0x46F0;
constinit struct fb_info *to_unregister;

void unregister_work_fn(struct work_struct *w)
{
	unregister_framebuffer(to_unregister);
}

constinit DECLARE_WORK(unregister_work, unregister_work_fn);

int pages_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
	if (cmd != FB_TEST_UNREGISTER)
		return -ENOTTY;
	// Stored before the work is queued, since the work function takes its target from here. The
	// ioctl may return 0 before the unregistration has happened.
	to_unregister = info;
	schedule_work(&unregister_work);
	return 0;
}

constinit const struct fb_ops pages_ops = {
	.owner = nullptr,
	.fb_setcolreg = cmap_setcolreg,
	.fb_fillrect = sys_fillrect,
	.fb_copyarea = sys_copyarea,
	.fb_imageblit = sys_imageblit,
	.fb_ioctl = pages_ioctl,
	.fb_destroy = pages_destroy,
};

const char *const fb_lines[] = {
	"fb_dev: screen descriptions",
	"fb_dev: mapped, written and read back",
	"fb_dev: reads and writes at the end",
	"fb_dev: mode requests",
	"fb_dev: colour maps",
	"fb_dev: console map and other requests",
	"fb_dev: 32-bit requests",
	"fb_dev: /proc/fb",
	"fb_dev: passed",
	nullptr,
};

// Returns null with everything undone on failure. After success the pages, colour map and info
// belong to the registration, and pages_destroy frees them.
struct fb_info *pages_register(struct ktest *t)
{
	pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, ORDER);
	if (!pages)
		return nullptr;
	struct fb_info *info = framebuffer_alloc(0, nullptr);
	if (!info) {
		__free_pages(pages, ORDER);
		return nullptr;
	}
	info->fbops = &pages_ops;
	info->flags = FB_INFO_VIRTUAL;
	info->screen_buffer = static_cast<char *>(page_address(pages));
	info->pseudo_palette = palette;
	strscpy(info->fix.id, "pages", sizeof(info->fix.id));
	info->fix.smem_start = page_to_phys(pages);
	info->fix.smem_len = PAGE_SIZE << ORDER;
	info->fix.type = FB_TYPE_PACKED_PIXELS;
	info->fix.visual = FB_VISUAL_TRUECOLOR;
	info->fix.line_length = XRES * BPP / 8;
	info->var.xres = info->var.xres_virtual = XRES;
	info->var.yres = info->var.yres_virtual = YRES;
	info->var.bits_per_pixel = BPP;
	info->var.red = { 16, 8, 0 };
	info->var.green = { 8, 8, 0 };
	info->var.blue = { 0, 8, 0 };
	// Registration is tried only once the colour map exists. A failure of either is cleaned up
	// here, without pages_destroy, so it does not count in destroyed.
	if (fb_alloc_cmap(&info->cmap, 16, 0) || register_framebuffer(info)) {
		fb_dealloc_cmap(&info->cmap);
		__free_pages(pages, ORDER);
		framebuffer_release(info);
		return nullptr;
	}
	destroyed = 0;
	return info;
}

void fb_dev(struct ktest *t)
{
	struct fb_info *info = pages_register(t);
	KTEST_ASSERT(t, info);
	char minor[12];
	// The node number is known only after registration; it tells the program which minor to open.
	snprintf(minor, sizeof(minor), "%d", info->node);
	const char *args[] = { minor, nullptr };
	ktest_uprog::check_run(t, { "fb_dev", args, fb_lines });
	KTEST_EXPECT_EQ(t, unregister_framebuffer(info), 0);
	// No file holds the frame buffer once the program is done, so unregistration drops the last
	// reference and info must not be used after it.
	KTEST_EXPECT_EQ(t, destroyed, 1);
}

const char *const gone_lines[] = { "fb_dev: calls on a removed frame buffer fail", nullptr };

/* Unregistered while a file is open: the file's calls fail, its close frees. */
void removed_under_file(struct ktest *t)
{
	struct fb_info *info = pages_register(t);
	KTEST_ASSERT(t, info);
	char minor[12];
	snprintf(minor, sizeof(minor), "%d", info->node);
	const char *args[] = { minor, "gone", nullptr };
	ktest_uprog::check_run(t, { "fb_dev", args, gone_lines });
	// The work item may still be running when the program ends; without this wait, destroyed could
	// be read too early.
	flush_work(&unregister_work);
	KTEST_EXPECT_EQ(t, destroyed, 1);
}

} // namespace

KTEST_SUITE(uprog_fb, KTEST_CASE(fb_dev), KTEST_CASE(removed_under_file));
