/*
 * The text console on QEMU's VGA adapter, checked through the adapter's own
 * registers and video memory: what the boot code reported, adapter
 * detection, hardware scrolling and scroll-back over the window, cursor
 * shapes, fonts in plane 2 (512 glyphs), palette and power-saving blanking,
 * resizing, attributes; and the dummy console.
 *
 * The cases draw on a console of their own that is never registered, with
 * the console lock held; the whole text window, the display start and the
 * cursor registers are saved before and put back after, so the real
 * consoles see nothing.
 */
#include <varno/ktest.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/screen_info.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_buffer.h>
#include <varno/vt_kern.h>
#include <uapi/varno/kd.h>
#include <asm/io.h>

#include "../../drivers/tty/vt/vt_internal.h"
#include "../../drivers/video/console/vgacon_internal.h"

namespace {

u8 crtc_read(u8 reg)
{
	outb(reg, vga_video_port_reg);
	return inb(vga_video_port_val);
}

void crtc_write(u8 reg, u8 val)
{
	outb(reg, vga_video_port_reg);
	outb(val, vga_video_port_val);
}

/* Display start in cells, as the CRT controller has it. */
unsigned int display_start(void)
{
	return static_cast<unsigned int>(crtc_read(0x0C)) << 8 | crtc_read(0x0D);
}

u8 attr_read(u8 index)
{
	inb(static_cast<u16>(vga_video_port_reg + 6));	/* flip-flop to index */
	outb(static_cast<u8>(index | 0x20), 0x3C0);
	u8 v = inb(0x3C1);
	inb(static_cast<u16>(vga_video_port_reg + 6));
	outb(0x20, 0x3C0);
	return v;
}

/* A console of the test's own on the text window: 80 x 25, origin at the window start. */
struct VgaFixture {
	struct vc_data *vc = nullptr;
	struct vc_data *shown = nullptr;	/* what vc_display_fg points at */
	u16 *saved_window = nullptr;
	unsigned int saved_start = 0;
	u8 saved_curs = 0, saved_cure = 0;
	bool locked = false;

	bool setup(struct ktest *t)
	{
		if (!vga_init_done || vga_video_type != VIDEO_TYPE_VGAC) {
			t->skipped = "no VGA text console";
			return false;
		}
		console_lock();
		locked = true;
		vc = static_cast<struct vc_data *>(kzalloc(sizeof(*vc), GFP_KERNEL));
		saved_window = static_cast<u16 *>(kmalloc(vga_vram_size, GFP_KERNEL));
		if (!vc || !saved_window) {
			ktest_fail(t, __FILE__, __LINE__, "out of memory");
			return false;
		}
		scr_memcpyw(saved_window, reinterpret_cast<u16 *>(vga_vram_base), vga_vram_size);
		saved_start = display_start();
		saved_curs = crtc_read(0x0A);
		saved_cure = crtc_read(0x0B);

		vc->vc_cols = 80;
		vc->vc_rows = 25;
		vc->vc_size_row = 160;
		vc->vc_screenbuf_size = 80 * 25 * 2;
		vc->vc_font.height = vga_video_font_height;
		vc->vc_scan_lines = vga_scan_lines;
		vc->vc_mode = KD_TEXT;
		vc->vc_video_erase_char = 0x0720;
		vc->vc_origin = vc->vc_visible_origin = vga_vram_base;
		vc->vc_scr_end = vga_vram_base + vc->vc_screenbuf_size;
		vc->vc_pos = vga_vram_base;
		vc->vc_itcolor = 2;
		vc->vc_ulcolor = 3;
		vc->vc_halfcolor = 8;
		for (int i = 0, j = 0; i < 16; i++) {
			vc->vc_palette[j++] = default_red[i];
			vc->vc_palette[j++] = default_grn[i];
			vc->vc_palette[j++] = default_blu[i];
		}
		shown = vc;
		vc->vc_display_fg = &shown;
		vga_rolled_over = 0;
		return true;
	}

	~VgaFixture()
	{
		if (saved_window) {
			scr_memcpyw(reinterpret_cast<u16 *>(vga_vram_base), saved_window, vga_vram_size);
			crtc_write(0x0C, static_cast<u8>(saved_start >> 8));
			crtc_write(0x0D, static_cast<u8>(saved_start));
			crtc_write(0x0A, saved_curs);
			crtc_write(0x0B, saved_cure);
			vga_rolled_over = 0;
			kfree(saved_window);
		}
		kfree(vc);
		if (locked)
			console_unlock();
	}

	u16 *cell(unsigned long origin, unsigned int row, unsigned int col)
	{
		return reinterpret_cast<u16 *>(origin) + row * 80 + col;
	}
};

/* The boot code left the text mode QEMU's firmware set up: 80 x 25 colour on a VGA. */
void boot_screen_info(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, screen_info.orig_video_mode, 3);
	KTEST_EXPECT_EQ(t, screen_info.orig_video_cols, 80);
	KTEST_EXPECT_EQ(t, screen_info.orig_video_lines, 25);
	KTEST_EXPECT_EQ(t, screen_info.orig_video_isVGA, 1);
	KTEST_EXPECT_EQ(t, screen_info.orig_video_points, 16);
	KTEST_EXPECT(t, (screen_info.orig_video_ega_bx & 0xff) != 0x10);
	KTEST_EXPECT(t, screen_info.orig_y < 25);
	KTEST_EXPECT_EQ(t, saved_video_mode, 0xffff);
	KTEST_EXPECT_EQ(t, vga_video_type, VIDEO_TYPE_VGAC);
	KTEST_EXPECT_EQ(t, vga_vram_size, 0x8000);
	KTEST_EXPECT_EQ(t, vga_video_port_reg, 0x3D4);
}

void adapter_detection(struct ktest *t)
{
	struct row {
		u8 mode, cols, lines, isvga;
		u16 ega_bx;
		int result;
		u8 type;
		unsigned long phys;
		unsigned int size, font_height;
		u16 port;
	};
	static const row rows[] = {
		{ 3, 80, 25, 1, 0x0003, 0, VIDEO_TYPE_VGAC, 0xB8000, 0x8000, 0, 0x3D4 },
		{ 3, 80, 25, 0, 0x0003, 0, VIDEO_TYPE_EGAC, 0xB8000, 0x8000, 0, 0x3D4 },
		{ 3, 80, 25, 0, 0x0010, 0, VIDEO_TYPE_CGA, 0xB8000, 0x2000, 8, 0x3D4 },
		{ 7, 80, 25, 0, 0x0010, 0, VIDEO_TYPE_MDA, 0xB0000, 0x2000, 14, 0x3B4 },
		{ 7, 80, 25, 1, 0x0103, 0, VIDEO_TYPE_EGAM, 0xB0000, 0x8000, 0, 0x3B4 },
		{ 3, 80, 25, 0x70, 0x0003, -ENODEV, 0, 0, 0, 0, 0 },	/* EFI frame buffer */
		{ 3, 80, 25, 0x23, 0x0003, -ENODEV, 0, 0, 0, 0, 0 },	/* VESA frame buffer */
		{ 0, 0, 0, 0, 0x0003, -ENODEV, 0, 0, 0, 0, 0 },		/* nothing reported */
		{ 0x12, 80, 30, 1, 0x0003, -ENODEV, 0, 0, 0, 0, 0 },	/* planar graphics */
		{ 0x6A, 100, 37, 1, 0x0003, -ENODEV, 0, 0, 0, 0, 0 },
	};
	for (const row &r : rows) {
		struct screen_info si = {};
		si.orig_video_mode = r.mode;
		si.orig_video_cols = r.cols;
		si.orig_video_lines = r.lines;
		si.orig_video_isVGA = r.isvga;
		si.orig_video_ega_bx = r.ega_bx;
		struct vgacon_adapter a = {};
		int ret = vgacon_classify(&si, &a);
		KTEST_EXPECT_EQ(t, ret, r.result);
		if (ret)
			continue;
		KTEST_EXPECT_EQ(t, a.type, r.type);
		KTEST_EXPECT_EQ(t, a.phys, r.phys);
		KTEST_EXPECT_EQ(t, a.size, r.size);
		KTEST_EXPECT_EQ(t, a.font_height, r.font_height);
		KTEST_EXPECT_EQ(t, a.port_reg, r.port);
	}
}

/* One-line scrolls move the display start a row at a time until the window wraps. */
void hardware_scroll_and_scrollback(struct ktest *t)
{
	if (!vga_hardscroll_enabled)
		KTEST_SKIP(t, "hardware scrolling is off");
	KTEST_EXPECT(t, !vgacon_text_force());
	VgaFixture f;
	if (!f.setup(t))
		return;
	struct vc_data *vc = f.vc;
	const unsigned int steps_before_wrap = (vga_vram_size - vc->vc_screenbuf_size - 1) / 160;

	scr_writew(0x0741, f.cell(vc->vc_origin, 24, 0));	/* 'A' on the last row */
	KTEST_ASSERT(t, vga_con.con_scroll(vc, 0, 25, SM_UP, 1));
	KTEST_EXPECT_EQ(t, display_start(), 80);
	KTEST_EXPECT_EQ(t, vc->vc_origin, vga_vram_base + 160);
	KTEST_EXPECT_EQ(t, scr_readw(f.cell(vc->vc_origin, 23, 0)), 0x0741);
	KTEST_EXPECT_EQ(t, scr_readw(f.cell(vc->vc_origin, 24, 0)), 0x0720);	/* erased */

	for (unsigned int i = 1; i < steps_before_wrap; i++)
		vga_con.con_scroll(vc, 0, 25, SM_UP, 1);
	const unsigned long last = vc->vc_origin - vga_vram_base;
	KTEST_EXPECT_EQ(t, last, steps_before_wrap * 160);
	KTEST_EXPECT_EQ(t, vga_rolled_over, 0);
	scr_writew(0x0742, f.cell(vc->vc_origin, 1, 0));	/* 'B' on row 1 */

	/* The next one would run past the window: the screen goes back to its start. */
	KTEST_ASSERT(t, vga_con.con_scroll(vc, 0, 25, SM_UP, 1));
	KTEST_EXPECT_EQ(t, vc->vc_origin, vga_vram_base);
	KTEST_EXPECT_EQ(t, display_start(), 0);
	KTEST_EXPECT_EQ(t, vga_rolled_over, last);
	KTEST_EXPECT_EQ(t, scr_readw(f.cell(vc->vc_origin, 0, 0)), 0x0742);

	/* Scroll-back shows the old text that still sits above; 0 comes back. */
	vga_con.con_scrolldelta(vc, -5);
	KTEST_EXPECT(t, vc->vc_visible_origin != vc->vc_origin);
	KTEST_EXPECT_EQ(t, vc->vc_visible_origin, vga_vram_base + last + 160 - 5 * 160);
	KTEST_EXPECT_EQ(t, display_start(), (vc->vc_visible_origin - vga_vram_base) / 2);
	KTEST_EXPECT_EQ(t, scr_readw(reinterpret_cast<u16 *>(vc->vc_visible_origin) + 5 * 80), 0x0742);
	vga_con.con_scrolldelta(vc, 0);
	KTEST_EXPECT_EQ(t, vc->vc_visible_origin, vc->vc_origin);
	KTEST_EXPECT_EQ(t, display_start(), 0);

	/* Down at the window start: the screen moves to the window end. */
	KTEST_ASSERT(t, vga_con.con_scroll(vc, 0, 25, SM_DOWN, 1));
	KTEST_EXPECT_EQ(t, vc->vc_origin, vga_vram_end - vc->vc_screenbuf_size);
	KTEST_EXPECT_EQ(t, vga_rolled_over, 0);
	KTEST_EXPECT_EQ(t, scr_readw(f.cell(vc->vc_origin, 1, 0)), 0x0742);
	KTEST_EXPECT_EQ(t, scr_readw(f.cell(vc->vc_origin, 0, 0)), 0x0720);
}

/* What the driver leaves to the virtual-terminal layer. */
void scrolls_left_to_the_layer(struct ktest *t)
{
	VgaFixture f;
	if (!f.setup(t))
		return;
	struct vc_data *vc = f.vc;
	KTEST_EXPECT_EQ(t, vga_con.con_scroll(vc, 0, 25, SM_UP, 12), 0);	/* half the screen */
	KTEST_EXPECT_EQ(t, vga_con.con_scroll(vc, 1, 25, SM_UP, 1), 0);	/* a region */
	KTEST_EXPECT_EQ(t, vga_con.con_scroll(vc, 0, 24, SM_UP, 1), 0);
	vc->vc_mode = KD_GRAPHICS;
	KTEST_EXPECT_EQ(t, vga_con.con_scroll(vc, 0, 25, SM_UP, 1), 0);
	vc->vc_mode = KD_TEXT;
	KTEST_EXPECT_EQ(t, vc->vc_origin, vga_vram_base);
	KTEST_EXPECT_EQ(t, display_start(), 0);
	if (vga_hardscroll_enabled)
		KTEST_EXPECT_EQ(t, vga_con.con_scroll(vc, 0, 25, SM_UP, 11), 1);
}

void cursor_shapes(struct ktest *t)
{
	VgaFixture f;
	if (!f.setup(t))
		return;
	struct vc_data *vc = f.vc;
	struct row {
		unsigned int type, height;
		u8 start, end;
	};
	static const row rows[] = {
		{ CUR_UNDERLINE, 16, 13, 14 },
		{ CUR_UNDERLINE, 8, 6, 7 },
		{ CUR_DEF, 16, 1, 16 },
		{ CUR_LOWER_THIRD, 16, 10, 14 },
		{ CUR_LOWER_HALF, 16, 8, 14 },
		{ CUR_TWO_THIRDS, 16, 5, 14 },
		{ CUR_NONE, 16, 31, 30 },
		{ CUR_BLOCK, 16, 1, 16 },
		{ 0x0f, 16, 1, 16 },
		{ CUR_UNDERLINE | 0x10, 14, 11, 12 },	/* software bits do not matter */
	};
	vc->vc_pos = vga_vram_base + 2 * (3 * 80 + 7);
	for (const row &r : rows) {
		vc->vc_cursor_type = r.type;
		vc->vc_font.height = r.height;
		vga_con.con_cursor(vc, CM_DRAW);
		KTEST_EXPECT_EQ(t, crtc_read(0x0A) & 0x1f, r.start);
		KTEST_EXPECT_EQ(t, crtc_read(0x0B) & 0x1f, r.end);
		KTEST_EXPECT_EQ(t, static_cast<unsigned int>(crtc_read(0x0E)) << 8 | crtc_read(0x0F), 3 * 80 + 7);
	}
	vc->vc_font.height = 16;
	vc->vc_cursor_type = CUR_UNDERLINE;
	vga_con.con_cursor(vc, CM_ERASE);
	KTEST_EXPECT_EQ(t, crtc_read(0x0A) & 0x1f, 31);
	KTEST_EXPECT_EQ(t, crtc_read(0x0B) & 0x1f, 30);

	/* The same shape again is not written; the bits above the shape are kept. */
	crtc_write(0x0A, 0x05);
	vga_con.con_cursor(vc, CM_ERASE);
	KTEST_EXPECT_EQ(t, crtc_read(0x0A), 0x05);
	crtc_write(0x0B, 0x60);
	vga_con.con_cursor(vc, CM_MOVE);
	KTEST_EXPECT_EQ(t, crtc_read(0x0A) & 0x1f, 13);
	KTEST_EXPECT_EQ(t, crtc_read(0x0B), 0x60 | 14);

	/* Nothing happens outside text mode. */
	vc->vc_mode = KD_GRAPHICS;
	vc->vc_pos = vga_vram_base + 2 * 100;
	vga_con.con_cursor(vc, CM_DRAW);
	KTEST_EXPECT_EQ(t, static_cast<unsigned int>(crtc_read(0x0E)) << 8 | crtc_read(0x0F), 3 * 80 + 7);
}

/* A font loaded into plane 2 reads back; 512 glyphs switch the plane enable and the glyph bit. */
void fonts_in_plane_2(struct ktest *t)
{
	VgaFixture f;
	if (!f.setup(t))
		return;
	struct vc_data *vc = f.vc;
	const unsigned int bytes = 512 * 32;
	unsigned char *orig = static_cast<unsigned char *>(kmalloc(bytes, GFP_KERNEL));
	unsigned char *mine = static_cast<unsigned char *>(kmalloc(bytes, GFP_KERNEL));
	unsigned char *back = static_cast<unsigned char *>(kzalloc(bytes, GFP_KERNEL));
	if (!orig || !mine || !back) {
		kfree(orig);
		kfree(mine);
		kfree(back);
		KTEST_SKIP(t, "out of memory");
	}
	struct console_font font = { 0, 0, 0, orig };
	KTEST_EXPECT_EQ(t, vga_con.con_font_get(vc, &font), 0);
	KTEST_EXPECT_EQ(t, font.width, 8);
	KTEST_EXPECT_EQ(t, font.height, vc->vc_font.height);
	KTEST_EXPECT_EQ(t, font.charcount, 256);
	KTEST_EXPECT_EQ(t, vga_512_chars, 0);
	KTEST_EXPECT_EQ(t, attr_read(0x12) & 0x0f, 0x0f);

	for (unsigned int i = 0; i < bytes; i++)
		mine[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
	/* The foreground console's cells lose the glyph-select bit. */
	struct vc_data *fg = vc_cons[fg_console].d;
	u16 *probe = fg && fg->vc_sw == &vga_con ? reinterpret_cast<u16 *>(fg->vc_origin) : nullptr;
	if (probe)
		scr_writew(0x0f41, probe);

	struct console_font big = { 8, 16, 512, mine };
	KTEST_EXPECT_EQ(t, vga_con.con_font_set(vc, &big, 1), 0);
	KTEST_EXPECT_EQ(t, vga_512_chars, 1);
	KTEST_EXPECT_EQ(t, attr_read(0x12) & 0x0f, 0x07);
	if (probe) {
		KTEST_EXPECT_EQ(t, scr_readw(probe), 0x0741);
		KTEST_EXPECT_EQ(t, fg->vc_hi_font_mask, 0x0800);
	}
	struct console_font got = { 0, 0, 0, back };
	KTEST_EXPECT_EQ(t, vga_con.con_font_get(vc, &got), 0);
	KTEST_EXPECT_EQ(t, got.charcount, 512);
	KTEST_EXPECT(t, memcmp(back, mine, bytes) == 0);

	/* Back to the boot font. */
	struct console_font boot = { 8, 16, 256, orig };
	KTEST_EXPECT_EQ(t, vga_con.con_font_set(vc, &boot, 1), 0);
	KTEST_EXPECT_EQ(t, vga_512_chars, 0);
	KTEST_EXPECT_EQ(t, attr_read(0x12) & 0x0f, 0x0f);
	if (probe)
		KTEST_EXPECT_EQ(t, fg->vc_hi_font_mask, 0);
	memset(back, 0, bytes);
	got = { 0, 0, 0, back };
	KTEST_EXPECT_EQ(t, vga_con.con_font_get(vc, &got), 0);
	KTEST_EXPECT(t, memcmp(back, orig, 256 * 32) == 0);

	struct console_font bad = { 9, 16, 256, mine };
	KTEST_EXPECT_EQ(t, vga_con.con_font_set(vc, &bad, 1), -EINVAL);
	bad = { 8, 16, 128, mine };
	KTEST_EXPECT_EQ(t, vga_con.con_font_set(vc, &bad, 1), -EINVAL);
	bad = { 8, 16, 256, nullptr };
	KTEST_EXPECT_EQ(t, vga_con.con_font_set(vc, &bad, 1), -EINVAL);
	kfree(orig);
	kfree(mine);
	kfree(back);
}

u8 dac_read(u8 index, int component)
{
	outb(index, 0x3C7);
	u8 v = 0;
	for (int c = 0; c <= component; c++)
		v = inb(0x3C9);
	return v;
}

u8 seq_read(u8 index)
{
	outb(index, 0x3C4);
	return inb(0x3C5);
}

void blanking(struct ktest *t)
{
	VgaFixture f;
	if (!f.setup(t))
		return;
	struct vc_data *vc = f.vc;
	const u8 red1 = dac_read(color_table[1], 0);
	KTEST_EXPECT(t, (red1 | dac_read(color_table[1], 1) | dac_read(color_table[1], 2)) != 0);

	/* Palette blanking: all black, and unblanking reloads without a redraw. */
	KTEST_EXPECT_EQ(t, vga_con.con_blank(vc, 1, 0), 0);
	KTEST_EXPECT_EQ(t, vga_palette_blanked, 1);
	for (u8 i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, dac_read(i, 0) | dac_read(i, 1) | dac_read(i, 2), 0);
	KTEST_EXPECT_EQ(t, vga_con.con_blank(vc, 0, 0), 0);
	KTEST_EXPECT_EQ(t, vga_palette_blanked, 0);
	KTEST_EXPECT_EQ(t, dac_read(color_table[1], 0), red1);

	/* Power saving: the screen goes off and comes back on. */
	const u8 clock = seq_read(0x01);
	KTEST_EXPECT_EQ(t, vga_con.con_blank(vc, 4, 0), 0);
	KTEST_EXPECT_EQ(t, vga_vesa_blanked, 4);
	KTEST_EXPECT(t, seq_read(0x01) & 0x20);
	KTEST_EXPECT_EQ(t, vga_con.con_blank(vc, 0, 0), 1);
	KTEST_EXPECT_EQ(t, vga_vesa_blanked, 0);
	KTEST_EXPECT_EQ(t, seq_read(0x01), clock);

	/* For graphics: the cells are cleared and the layer redraws on the way back. */
	scr_writew(0x0741, reinterpret_cast<u16 *>(vga_vram_base));
	KTEST_EXPECT_EQ(t, vga_con.con_blank(vc, 1, 1), 1);
	KTEST_EXPECT_EQ(t, vga_is_gfx, 1);
	KTEST_EXPECT_EQ(t, scr_readw(reinterpret_cast<u16 *>(vga_vram_base)), 0x0020);
	KTEST_EXPECT_EQ(t, vga_con.con_set_origin(vc), 0);
	KTEST_EXPECT_EQ(t, vga_con.con_blank(vc, 0, 1), 1);
	KTEST_EXPECT_EQ(t, vga_is_gfx, 0);
}

void resize_limits(struct ktest *t)
{
	VgaFixture f;
	if (!f.setup(t))
		return;
	struct vc_data *vc = f.vc;
	const u8 hdisp = crtc_read(0x01);
	KTEST_EXPECT_EQ(t, hdisp, 79);
	struct row {
		unsigned int w, h, user;
		int result;
	};
	static const row rows[] = {
		{ 81, 25, 1, 0 }, { 81, 25, 0, -EINVAL }, { 82, 25, 0, -EINVAL },
		{ 80, 26, 0, -EINVAL }, { 80, 26, 1, 0 },
	};
	for (const row &r : rows) {
		KTEST_EXPECT_EQ(t, vga_con.con_resize(vc, r.w, r.h, r.user), r.result);
		KTEST_EXPECT_EQ(t, crtc_read(0x01), hdisp);	/* nothing programmed */
	}
	/* A size it can show is programmed, and the boot size again. */
	KTEST_EXPECT_EQ(t, vga_con.con_resize(vc, 40, 25, 0), 0);
	KTEST_EXPECT_EQ(t, crtc_read(0x01), 39);
	KTEST_EXPECT_EQ(t, crtc_read(0x13), 20);
	KTEST_EXPECT_EQ(t, vga_con.con_resize(vc, 80, 25, 0), 0);
	KTEST_EXPECT_EQ(t, crtc_read(0x01), 79);
	KTEST_EXPECT_EQ(t, crtc_read(0x13), 40);
	KTEST_EXPECT_EQ(t, crtc_read(0x12), (25 * 16 - 1) & 0xff);
}

void attributes(struct ktest *t)
{
	VgaFixture f;
	if (!f.setup(t))
		return;
	struct vc_data *vc = f.vc;
	struct row {
		u8 color, intensity, blink, underline, reverse, italic, attr;
	};
	static const row rows[] = {
		{ 0x07, 1, 0, 0, 0, 0, 0x07 },
		{ 0x07, 1, 0, 0, 1, 0, 0x70 },
		{ 0x1e, 1, 0, 0, 1, 0, 0x61 | 0x08 },	/* bright bit stays */
		{ 0x07, 1, 1, 0, 0, 0, 0x87 },
		{ 0x07, 2, 0, 0, 0, 0, 0x0f },
		{ 0x47, 1, 0, 1, 0, 0, 0x43 },	/* underline colour */
		{ 0x47, 1, 0, 1, 0, 1, 0x42 },	/* italic wins */
		{ 0x47, 0, 0, 0, 0, 0, 0x48 },	/* half bright */
	};
	for (const row &r : rows)
		KTEST_EXPECT_EQ(t, vga_con.con_build_attr(vc, r.color, r.intensity, r.blink, r.underline,
							  r.reverse, r.italic), r.attr);

	u16 cells[3] = { 0x1741, 0x8f42, 0x0743 };
	vga_con.con_invert_region(vc, cells, 3);
	KTEST_EXPECT_EQ(t, cells[0], 0x7141);
	KTEST_EXPECT_EQ(t, cells[1], 0xf842);
	KTEST_EXPECT_EQ(t, cells[2], 0x7043);
}

/* The dummy console keeps 80 x 25 and draws nothing. */
void dummy_console(struct ktest *t)
{
	KTEST_EXPECT_STREQ(t, dummy_con.con_startup(), "dummy device");
	struct vc_data *vc = static_cast<struct vc_data *>(kzalloc(sizeof(*vc), GFP_KERNEL));
	KTEST_ASSERT(t, vc);
	vc->vc_cols = 100;
	vc->vc_rows = 40;
	dummy_con.con_init(vc, 1);
	KTEST_EXPECT_EQ(t, vc->vc_cols, 80);
	KTEST_EXPECT_EQ(t, vc->vc_rows, 25);
	KTEST_EXPECT_EQ(t, vc->vc_can_do_color, 1);
	KTEST_EXPECT_EQ(t, dummy_con.con_scroll(vc, 0, 25, SM_UP, 1), 0);
	KTEST_EXPECT_EQ(t, dummy_con.con_switch(vc), 0);
	KTEST_EXPECT_EQ(t, dummy_con.con_blank(vc, 1, 0), 0);
	struct console_font font = {};
	KTEST_EXPECT_EQ(t, dummy_con.con_font_set(vc, &font, 0), 0);
	KTEST_EXPECT(t, !dummy_con.con_resize && !dummy_con.con_set_origin && !dummy_con.con_build_attr);
	kfree(vc);
}

/*
 * Booted with "vga=0x318": the boot code set VESA mode 0x118 (1024 x 768 true colour: 24 bits per
 * pixel with QEMU's BIOS, 32 with others) and described
 * its linear frame buffer; the text console gave way to the dummy console.
 */
void vesa_mode_from_the_boot_code(struct ktest *t)
{
	if (!ktest_named("vgacon_vesa"))
		KTEST_SKIP(t, "needs a boot with vga=0x318");
	KTEST_EXPECT_EQ(t, saved_video_mode, 0x318);
	KTEST_EXPECT_EQ(t, screen_info.orig_video_isVGA, VIDEO_TYPE_VLFB);
	KTEST_EXPECT_EQ(t, screen_info.lfb_width, 1024);
	KTEST_EXPECT_EQ(t, screen_info.lfb_height, 768);
	KTEST_EXPECT(t, screen_info.lfb_depth == 24 || screen_info.lfb_depth == 32);
	KTEST_EXPECT(t, screen_info.lfb_linelength >= 1024 * screen_info.lfb_depth / 8);
	KTEST_EXPECT(t, screen_info.lfb_base != 0);
	KTEST_EXPECT(t, screen_info.lfb_size * 65536UL >= 1024UL * screen_info.lfb_linelength);
	KTEST_EXPECT_EQ(t, screen_info.red_size, 8);
	KTEST_EXPECT_EQ(t, screen_info.red_pos, 16);
	KTEST_EXPECT_EQ(t, screen_info.green_size, 8);
	KTEST_EXPECT_EQ(t, screen_info.green_pos, 8);
	KTEST_EXPECT_EQ(t, screen_info.blue_size, 8);
	KTEST_EXPECT_EQ(t, screen_info.blue_pos, 0);
	KTEST_EXPECT(t, screen_info.pages >= 1);
	KTEST_EXPECT_EQ(t, screen_info.vesa_attributes & 0x99, 0x99);
	/* An EDID block is either all there (its header) or not at all. */
	static const u8 header[8] = { 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0 };
	static const u8 none[8] = {};
	KTEST_EXPECT(t, !memcmp(edid_info.dummy, header, 8) || !memcmp(edid_info.dummy, none, 8));
	/* The text console stepped aside at start-up: the dummy console, or the frame-buffer console since. */
	KTEST_EXPECT(t, conswitchp != &vga_con);
	KTEST_EXPECT_EQ(t, vga_init_done, 0);
}

/* Booted with "no-scroll nomodeset": the view never moves in hardware; display drivers are told. */
void boot_options(struct ktest *t)
{
	if (!ktest_named("vgacon_options"))
		KTEST_SKIP(t, "needs a boot with no-scroll and nomodeset");
	KTEST_EXPECT(t, vgacon_text_force());
	KTEST_EXPECT_EQ(t, vga_hardscroll_enabled, 0);
	KTEST_EXPECT_EQ(t, vga_hardscroll_user_enable, 0);
	VgaFixture f;
	if (!f.setup(t))
		return;
	KTEST_EXPECT_EQ(t, vga_con.con_scroll(f.vc, 0, 25, SM_UP, 1), 0);
	KTEST_EXPECT_EQ(t, f.vc->vc_origin, vga_vram_base);
	KTEST_EXPECT_EQ(t, display_start(), 0);
}

} // namespace

KTEST_SUITE(vgacon_options, KTEST_CASE(boot_options));

KTEST_SUITE(vgacon_vesa, KTEST_CASE(vesa_mode_from_the_boot_code));

KTEST_SUITE(vgacon, KTEST_CASE(boot_screen_info), KTEST_CASE(adapter_detection),
	    KTEST_CASE(hardware_scroll_and_scrollback), KTEST_CASE(scrolls_left_to_the_layer),
	    KTEST_CASE(cursor_shapes), KTEST_CASE(fonts_in_plane_2), KTEST_CASE(blanking),
	    KTEST_CASE(resize_limits), KTEST_CASE(attributes), KTEST_CASE(dummy_console));
