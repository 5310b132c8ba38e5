/*
 * Software drawing on a 1024x768, 32-bit screen in ordinary memory, as the
 * console will use it: a whole-screen fill beside the floor of storing the
 * same bytes, a scroll by one 16-line text row (copy), and a screen of
 * 8x16 glyphs (128x48 monochrome blits); each through the system-memory
 * routines and the I/O-memory ones (here on ordinary memory too). The floor
 * is a plain loop storing the screen's 64-bit words.
 */
#include <varno/ktest.h>
#include <varno/fb.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

constexpr u32 XRES = 1024, YRES = 768, BPP = 32, LINE = XRES * BPP / 8;
constexpr int ROUNDS = 20;

struct Family {
	const char *name;
	void (*fill)(struct fb_info *, const struct fb_fillrect *);
	void (*copy)(struct fb_info *, const struct fb_copyarea *);
	void (*blit)(struct fb_info *, const struct fb_image *);
};

constexpr Family FAMILIES[] = {
	{ "sys", sys_fillrect, sys_copyarea, sys_imageblit },
	{ "cfb", cfb_fillrect, cfb_copyarea, cfb_imageblit },
};

void bench_draw(const struct kbench *b)
{
	static constinit struct fb_ops ops = { .owner = nullptr };
	static u32 palette[16];
	char *screen = static_cast<char *>(vmalloc(LINE * YRES));
	if (!screen)
		return;
	struct fb_info info = {};
	info.fbops = &ops;
	info.screen_buffer = screen;
	info.state = FB_STATE_RUNNING;
	info.var.bits_per_pixel = BPP;
	info.var.xres = info.var.xres_virtual = XRES;
	info.var.yres = info.var.yres_virtual = YRES;
	info.fix.line_length = LINE;
	info.fix.visual = FB_VISUAL_TRUECOLOR;
	for (u32 i = 0; i < 16; i++)
		palette[i] = 0x111111 * i;
	info.pseudo_palette = palette;

	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++) {
		volatile u64 *w = reinterpret_cast<volatile u64 *>(screen);
		/* Unrolled as the fill's inner loop is. */
		for (u32 k = 0; k < LINE * YRES / 8; k += 8) {
			w[k] = (u64)i;
			w[k + 1] = (u64)i;
			w[k + 2] = (u64)i;
			w[k + 3] = (u64)i;
			w[k + 4] = (u64)i;
			w[k + 5] = (u64)i;
			w[k + 6] = (u64)i;
			w[k + 7] = (u64)i;
		}
	}
	kbench_report(b, "us store floor (3 MiB)", (kbench_clock_ns() - start) / 1000 / ROUNDS);

	u8 glyph[16];
	for (int i = 0; i < 16; i++)
		glyph[i] = (u8)(0x3c ^ (i * 37));
	for (const Family &f : FAMILIES) {
		char unit[40];
		struct fb_fillrect r = { 0, 0, XRES, YRES, 7, ROP_COPY };
		start = kbench_clock_ns();
		for (int i = 0; i < ROUNDS; i++)
			f.fill(&info, &r);
		snprintf(unit, sizeof(unit), "us %s fill", f.name);
		kbench_report(b, unit, (kbench_clock_ns() - start) / 1000 / ROUNDS);

		struct fb_copyarea a = { 0, 0, XRES, YRES - 16, 0, 16 };
		start = kbench_clock_ns();
		for (int i = 0; i < ROUNDS; i++)
			f.copy(&info, &a);
		snprintf(unit, sizeof(unit), "us %s scroll", f.name);
		kbench_report(b, unit, (kbench_clock_ns() - start) / 1000 / ROUNDS);

		struct fb_image im = {};
		im.width = 8;
		im.height = 16;
		im.fg_color = 15;
		im.bg_color = 1;
		im.depth = 1;
		im.data = reinterpret_cast<const char *>(glyph);
		start = kbench_clock_ns();
		for (int i = 0; i < ROUNDS; i++)
			for (u32 y = 0; y < YRES; y += 16)
				for (u32 x = 0; x < XRES; x += 8) {
					im.dx = x;
					im.dy = y;
					f.blit(&info, &im);
				}
		snprintf(unit, sizeof(unit), "us %s 128x48 glyphs", f.name);
		kbench_report(b, unit, (kbench_clock_ns() - start) / 1000 / ROUNDS);
	}
	vfree(screen);
}

} // namespace

KBENCH(fb_draw_1024x768x32, bench_draw);
