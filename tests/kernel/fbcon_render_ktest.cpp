/*
 * The frame-buffer console's renderers, scrolling and fonts on a made-up
 * 8-bit pseudo-colour frame buffer in ordinary memory (pixel = colour
 * index): glyph pixels where they belong in each of the four rotations,
 * bit-packed 12-pixel glyphs, the cursor drawn and erased through the
 * software cursor, scrolling by copy, redraw and panning moving the right
 * rows, hardware and soft-back scroll-back by extreme counts, the choice
 * of scroll method, and loaded fonts (sharing, 512 glyphs, reading back,
 * refusals).
 */
#include <varno/ktest.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/crc32.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/font.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>
#include <uapi/varno/kd.h>

#include "fbcon_test_rig.h"

namespace {

using fbcon_rig::VC;
constexpr u8 UNTOUCHED = 0x77;	/* pixels nothing should draw */

struct vc_data *nobody;

int pan_ok(struct fb_var_screeninfo *, struct fb_info *)
{
	return 0;
}

const struct fb_ops test_fb_ops = {
	.fb_pan_display = pan_ok,
	.fb_fillrect = sys_fillrect,
	.fb_copyarea = sys_copyarea,
	.fb_imageblit = sys_imageblit,
};

struct Rig {
	struct fb_info info;
	struct fbcon_ops ops;
	struct vc_data vc;
	u8 *mem;
	u16 *cells;
	u32 xres, yres, vyres;
	fbcon_rig::Slot fb;
	struct display saved_disp;

	u8 px(u32 x, u32 y) const { return mem[y * xres + x]; }
};

/* Frame buffer of xres x vyres pixels (yres shown), a console of cols x rows cells. */
bool rig_init(Rig *r, u32 xres, u32 yres, u32 vyres, const struct font_desc *font, u32 cols,
	      u32 rows)
{
	memset(r, 0, sizeof(*r));
	r->fb.slot = -1;
	r->xres = xres;
	r->yres = yres;
	r->vyres = vyres;
	r->mem = static_cast<u8 *>(kmalloc(xres * vyres, GFP_KERNEL));
	r->cells = static_cast<u16 *>(kzalloc(cols * rows * 2, GFP_KERNEL));
	u8 *pix = static_cast<u8 *>(kmalloc(FB_PIXMAP_SIZE, GFP_KERNEL));
	if (!r->mem || !r->cells || !pix) {
		kfree(pix);
		return false;
	}
	memset(r->mem, UNTOUCHED, xres * vyres);
	struct fb_info *info = &r->info;
	fbcon_rig::fb_init(info, &test_fb_ops, xres, yres, vyres, pix, &r->ops);
	info->flags = FB_INFO_VIRTUAL;
	info->screen_base = reinterpret_cast<char *>(r->mem);
	info->fix.ywrapstep = 1;
	info->fix.smem_len = xres * vyres;

	r->ops.p = fbcon_rig::console_init(&r->saved_disp, &r->vc, r->cells, cols, rows, font, &nobody);
	r->ops.currcon = VC;
	r->ops.info = info;
	r->ops.var = info->var;
	return fbcon_rig::slot_take(&r->fb, info);
}

void rig_free(Rig *r)
{
	fbcon_rig::slot_give_back(&r->fb);
	fb_display[VC] = r->saved_disp;
	kfree(r->ops.fontbuffer);
	kfree(r->ops.cursor_data);
	kfree(r->ops.cursor_src);
	kfree(const_cast<char *>(r->ops.cursor_state.mask));
	kfree(r->info.pixmap.addr);
	kfree(r->mem);
	kfree(r->cells);
}

/* Bit (row, col) of upright glyph ch of the console's font. */
bool glyph_bit(const struct vc_data *vc, u16 ch, u32 row, u32 col)
{
	u32 pitch = (vc->vc_font.width + 7) / 8;
	const u8 *g = vc->vc_font.data + (ch & 0xff) * pitch * vc->vc_font.height;
	return g[row * pitch + col / 8] & (0x80 >> (col % 8));
}

/* Screen position of upright glyph pixel (i, j) of the cell at (r, c). */
void place(const Rig *rg, int rot, u32 r, u32 c, u32 i, u32 j, u32 *x, u32 *y)
{
	u32 fw = rg->vc.vc_font.width, fh = rg->vc.vc_font.height;
	u32 vx = rg->xres, vy = rg->yres;
	switch (rot) {
	case 0:
		*x = c * fw + j;
		*y = r * fh + i;
		break;
	case 1:
		*x = vx - (r + 1) * fh + (fh - 1 - i);
		*y = c * fw + j;
		break;
	case 2:
		*x = vx - (c + 1) * fw + (fw - 1 - j);
		*y = vy - (r + 1) * fh + (fh - 1 - i);
		break;
	default:
		*x = r * fh + i;
		*y = vy - (c + 1) * fw + (fw - 1 - j);
		break;
	}
}

/* Checks that cells[0..n) are drawn at row r from column c, fg 15 on bg 1, and nothing else. */
bool check_cells(struct ktest *t, const Rig *rg, int rot, const u16 *cells, u32 n, u32 r, u32 c)
{
	u32 fw = rg->vc.vc_font.width, fh = rg->vc.vc_font.height;
	u32 drawn = 0;
	for (u32 k = 0; k < n; k++) {
		for (u32 i = 0; i < fh; i++) {
			for (u32 j = 0; j < fw; j++) {
				u32 x, y;
				place(rg, rot, r, c + k, i, j, &x, &y);
				u8 want = glyph_bit(&rg->vc, cells[k], i, j) ? 15 : 1;
				if (rg->px(x, y) != want) {
					ktest_fail(t, __FILE__, __LINE__,
						   "rotation %d font %ux%u cell %u pixel (%u,%u) at (%u,%u): %u, want %u",
						   rot, fw, fh, k, i, j, x, y, rg->px(x, y), want);
					return false;
				}
				drawn++;
			}
		}
	}
	u32 other = 0;
	for (u32 i = 0; i < rg->xres * rg->yres; i++)
		if (rg->mem[i] != UNTOUCHED)
			other++;
	if (other != drawn) {
		ktest_fail(t, __FILE__, __LINE__, "rotation %d: %u pixels changed, %u expected", rot,
			   other, drawn);
		return false;
	}
	return true;
}

/* A 12 x 10 font of pseudo-random glyphs (pitch 2; the low 4 bits of each second byte unused). */
u8 font12[256 * 2 * 10];
const struct font_desc font_12x10 = {99, "test12x10", 12, 10, font12, 0};

void make_font12(void)
{
	u32 v = 0x12345678;
	for (u32 i = 0; i < sizeof(font12); i++) {
		v = v * 1103515245 + 12345;
		font12[i] = static_cast<u8>(v >> 16);
		if (i & 1)
			font12[i] &= 0xf0;
	}
}

void fbcon_render_rotations(struct ktest *t)
{
	make_font12();
	const struct font_desc *fonts[] = {&font_vga_8x16, &font_12x10};
	const u16 text[] = {0x1f41, 0x1f62, 0x1f7a, 0x1f30};
	for (const struct font_desc *f : fonts) {
		for (int rot = 0; rot < 4; rot++) {
			Rig rg;
			console_lock();
			bool ok = rig_init(&rg, 160, 128, 128, f, 10, 8);
			if (ok) {
				rg.ops.rotate = rot;
				fbcon_set_bitops(&rg.ops);
				if (rot)
					KTEST_EXPECT(t, rg.ops.rotate_font != nullptr);
				else
					KTEST_EXPECT(t, rg.ops.rotate_font == nullptr);
				if (rg.ops.rotate_font)
					KTEST_EXPECT_EQ(t, rg.ops.rotate_font(&rg.info, &rg.vc), 0);
				rg.ops.putcs(&rg.vc, &rg.info, text, 4, 2, 3, 15, 1);
				check_cells(t, &rg, rot, text, 4, 2, 3);
			}
			rig_free(&rg);
			console_unlock();
			KTEST_ASSERT(t, ok);
		}
	}
}

/* Clockwise rotation of an 8x16 font: 8 rows of 2 bytes per glyph. */
void fbcon_render_rotated_font_size(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 160, 128, 128, &font_vga_8x16, 10, 8);
	if (ok) {
		rg.ops.rotate = 1;
		fbcon_set_bitops(&rg.ops);
		KTEST_EXPECT_EQ(t, rg.ops.rotate_font(&rg.info, &rg.vc), 0);
		KTEST_EXPECT_EQ(t, rg.ops.fd_size, 256 * 16);
		u8 *before = rg.ops.fontbuffer;
		/* Same font, same rotation: nothing is rebuilt. */
		KTEST_EXPECT_EQ(t, rg.ops.rotate_font(&rg.info, &rg.vc), 0);
		KTEST_EXPECT(t, rg.ops.fontbuffer == before);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/* 8x16 glyph slots of a loaded-font request (32 bytes per glyph). */
u8 *make_request(u32 count, u8 seed)
{
	u8 *d = static_cast<u8 *>(kzalloc(count * 32, GFP_KERNEL));
	if (d)
		for (u32 i = 0; i < count * 32; i++)
			d[i] = (i % 32) < 16 ? static_cast<u8>(i * 13 + seed) : 0;
	return d;
}

/*
 * A loaded font that is freed is forgotten by the rotated-glyph cache that
 * was built from it: a font allocated later at the same address must not
 * be taken for it and drawn with the old glyphs.
 */
void fbcon_render_rotated_font_freed(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 160, 128, 128, &font_vga_8x16, 10, 8);
	u8 *req = make_request(256, 5), *other = make_request(256, 6);
	if (ok && req && other) {
		rg.ops.rotate = 2;
		fbcon_set_bitops(&rg.ops);
		struct console_font f = {8, 16, 256, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&rg.vc, &f, 0), 0);
		const u8 *first = fb_display[VC].fontdata;
		KTEST_EXPECT_EQ(t, rg.ops.rotate_font(&rg.info, &rg.vc), 0);
		KTEST_EXPECT(t, rg.ops.fontdata == first);
		/* Another font: the first loses its last reference and is freed. */
		struct console_font g = {8, 16, 256, other};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&rg.vc, &g, 0), 0);
		KTEST_EXPECT(t, rg.ops.fontdata != first);
		fbcon_free_font(&fb_display[VC], true);
	}
	rig_free(&rg);
	console_unlock();
	kfree(req);
	kfree(other);
	KTEST_ASSERT(t, ok && req && other);
}

/* The cursor through the software cursor: drawn as the glyph exclusive-ored with the shape, erased as the glyph. */
void fbcon_render_cursor(struct ktest *t)
{
	const struct {
		unsigned int type;
		u32 inverted_rows;	/* bottom rows shown inverted */
	} cases[] = {{1, 0}, {2, 2}, {4, 8}, {6, 16}};
	for (const auto &cs : cases) {
		for (int rot = 0; rot < 4; rot += 2) {
			Rig rg;
			console_lock();
			bool ok = rig_init(&rg, 160, 128, 128, &font_vga_8x16, 10, 8);
			if (ok) {
				rg.ops.rotate = rot;
				fbcon_set_bitops(&rg.ops);
				if (rg.ops.rotate_font)
					rg.ops.rotate_font(&rg.info, &rg.vc);
				rg.vc.vc_x = 4;
				rg.vc.vc_y = 3;
				rg.cells[3 * 10 + 4] = 0x1f48;
				rg.vc.vc_pos = reinterpret_cast<unsigned long>(&rg.cells[3 * 10 + 4]);
				rg.vc.vc_cursor_type = cs.type;
				rg.ops.cursor_reset = 1;
				rg.ops.cursor(&rg.vc, &rg.info, CM_DRAW, 0, 15, 1);
				for (u32 i = 0; i < 16; i++) {
					for (u32 j = 0; j < 8; j++) {
						u32 x, y;
						place(&rg, rot, 3, 4, i, j, &x, &y);
						bool bit = glyph_bit(&rg.vc, 0x48, i, j);
						if (i >= 16 - cs.inverted_rows)
							bit = !bit;
						if (rg.px(x, y) != (bit ? 15 : 1)) {
							ktest_fail(t, __FILE__, __LINE__,
								   "type %u rotation %d: drawn pixel (%u,%u) is %u",
								   cs.type, rot, i, j, rg.px(x, y));
							i = 16;
							break;
						}
					}
				}
				rg.ops.cursor(&rg.vc, &rg.info, CM_ERASE, 0, 15, 1);
				KTEST_EXPECT(t, check_cells(t, &rg, rot, &rg.cells[34], 1, 3, 4));
			}
			rig_free(&rg);
			console_unlock();
			KTEST_ASSERT(t, ok);
		}
	}
}

/* A cursor row pushed off the view by scroll-back draws nothing and stops the blink. */
void fbcon_render_cursor_scrolled_away(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 160, 128, 128, &font_vga_8x16, 10, 8);
	if (ok) {
		fbcon_set_bitops(&rg.ops);
		rg.vc.vc_y = 6;
		rg.vc.vc_cursor_type = 6;
		rg.ops.cursor_flash = 1;
		rg.ops.cursor(&rg.vc, &rg.info, CM_DRAW, 2, 15, 1);
		KTEST_EXPECT_EQ(t, rg.ops.cursor_flash, 0);
		u32 changed = 0;
		for (u32 i = 0; i < 160 * 128; i++)
			changed += rg.mem[i] != UNTOUCHED;
		KTEST_EXPECT_EQ(t, changed, 0);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/* The soft cursor does nothing on a suspended frame buffer. */
void fbcon_render_soft_cursor_suspended(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 160, 128, 128, &font_vga_8x16, 10, 8);
	if (ok) {
		fbcon_set_bitops(&rg.ops);
		rg.info.state = FB_STATE_SUSPENDED;
		rg.vc.vc_cursor_type = 6;
		rg.ops.cursor(&rg.vc, &rg.info, CM_DRAW, 0, 15, 1);
		u32 changed = 0;
		for (u32 i = 0; i < 160 * 128; i++)
			changed += rg.mem[i] != UNTOUCHED;
		KTEST_EXPECT_EQ(t, changed, 0);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/* Checks that every row of the screen buffer is what the frame buffer shows (window at yoffset). */
bool screen_shows_buffer(struct ktest *t, const Rig *rg, const char *what)
{
	const struct vc_data *vc = &rg->vc;
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 yoff = rg->info.var.yoffset;
	for (u32 r = 0; r < vc->vc_rows; r++) {
		for (u32 c = 0; c < vc->vc_cols; c++) {
			u16 cell = rg->cells[r * vc->vc_cols + c];
			u8 fg = (cell >> 8) & 0xf, bg = (cell >> 12) & 0xf;
			for (u32 i = 0; i < fh; i++) {
				for (u32 j = 0; j < fw; j++) {
					u8 want = glyph_bit(vc, cell, i, j) ? fg : bg;
					u8 got = rg->px(c * fw + j, yoff + r * fh + i);
					if (got != want) {
						ktest_fail(t, __FILE__, __LINE__,
							   "%s: cell (%u,%u) pixel (%u,%u): %u, want %u",
							   what, r, c, i, j, got, want);
						return false;
					}
				}
			}
		}
	}
	return true;
}

/* Row r of the starting picture: letters and a colour per row. */
u16 start_cell(u32 r, u32 c)
{
	return static_cast<u16>(((r + 2) << 8) | ('A' + r * 3 + c));
}

void fbcon_render_scroll_table(struct ktest *t)
{
	const struct {
		int mode;
		int flags;
		int t, b, dir, count;
		const char *what;
	} cases[] = {
		{SCROLL_MODE_MOVE, 0, 0, 6, SM_UP, 2, "move up whole"},
		{SCROLL_MODE_MOVE, 0, 1, 5, SM_DOWN, 1, "move down region"},
		{SCROLL_MODE_REDRAW, 0, 0, 6, SM_UP, 1, "redraw up whole"},
		{SCROLL_MODE_REDRAW, 0, 2, 6, SM_DOWN, 3, "redraw down region"},
		{SCROLL_MODE_MOVE, 0, 0, 6, SM_UP, 100, "more rows than the console"},
		{SCROLL_MODE_PAN_MOVE, FB_INFO_HWACCEL_YPAN, 0, 6, SM_UP, 2, "pan up"},
		{SCROLL_MODE_PAN_MOVE, FB_INFO_HWACCEL_YPAN | FB_INFO_READS_FAST, 1, 4, SM_UP, 1,
		 "pan, partial region copied"},
		{SCROLL_MODE_PAN_REDRAW, FB_INFO_HWACCEL_YPAN, 0, 6, SM_DOWN, 2, "pan redraw down"},
		{SCROLL_MODE_WRAP_MOVE, FB_INFO_HWACCEL_YWRAP | FB_INFO_READS_FAST, 0, 6, SM_UP, 3,
		 "wrap up"},
	};
	for (const auto &cs : cases) {
		for (int round = 0; round < 3; round++) {
			Rig rg;
			console_lock();
			/* 8 columns x 6 rows of 8x8 cells; the virtual screen is three screens high. */
			bool ok = rig_init(&rg, 64, 48, 144, &font_vga_8x8, 8, 6);
			if (ok) {
				struct display *p = &fb_display[VC];
				rg.info.flags |= cs.flags;
				p->scrollmode = static_cast<u16>(cs.mode);
				p->vrows = cs.mode == SCROLL_MODE_WRAP_MOVE ? 18 : 18;
				fbcon_set_bitops(&rg.ops);
				for (u32 r = 0; r < 6; r++)
					for (u32 c = 0; c < 8; c++)
						rg.cells[r * 8 + c] = start_cell(r, c);
				for (u32 r = 0; r < 6; r++)
					fbcon_putcs(&rg.vc, &rg.cells[r * 8], 8, static_cast<int>(r), 0);
				u16 want[48];
				/* The same scroll a few times, so that pans reach the end of the virtual screen. */
				for (int k = 0; k <= round * 4; k++) {
					memcpy(want, rg.cells, sizeof(want));
					int count = cs.count > 6 ? 6 : cs.count;
					int span = cs.b - cs.t - count;
					if (cs.dir == SM_UP) {
						memmove(&want[cs.t * 8], &want[(cs.t + count) * 8],
							static_cast<size_t>(span > 0 ? span : 0) * 16);
						for (int i = (cs.b - count) * 8; i < cs.b * 8; i++)
							want[i] = 0x0720;
					} else {
						memmove(&want[(cs.t + count) * 8], &want[cs.t * 8],
							static_cast<size_t>(span > 0 ? span : 0) * 16);
						for (int i = cs.t * 8; i < (cs.t + count) * 8; i++)
							want[i] = 0x0720;
					}
					int ret = fbcon_scroll(&rg.vc, cs.t, cs.b, cs.dir, cs.count);
					if (ret == 0) {
						/* The caller moves the cells. */
						memcpy(rg.cells, want, sizeof(want));
					}
					KTEST_EXPECT(t, ret == 0 || ret == 1);
					KTEST_EXPECT(t, !memcmp(rg.cells, want, sizeof(want)));
				}
				screen_shows_buffer(t, &rg, cs.what);
			}
			rig_free(&rg);
			console_unlock();
			KTEST_ASSERT(t, ok);
		}
	}
}

/* The rig's display scrolled by panning a virtual screen of 18 rows, with the panning drawing operations. */
struct display *pan_move_display(Rig *rg)
{
	struct display *p = &fb_display[VC];

	rg->info.flags |= FB_INFO_HWACCEL_YPAN;
	p->scrollmode = SCROLL_MODE_PAN_MOVE;
	p->vrows = 18;
	fbcon_set_bitops(&rg->ops);
	return p;
}

/* Panning up with the window at the end of the virtual screen copies the screen to the top. */
void fbcon_render_pan_end(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 64, 48, 144, &font_vga_8x8, 8, 6);
	if (ok) {
		struct display *p = pan_move_display(&rg);
		p->yscroll = static_cast<s16>(p->vrows - 6);
		KTEST_EXPECT_EQ(t, fbcon_scroll(&rg.vc, 0, 6, SM_UP, 1), 0);
		KTEST_EXPECT_EQ(t, p->yscroll, 1);
		KTEST_EXPECT_EQ(t, rg.info.var.yoffset, 8);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/*
 * Hardware scroll-back by any count an int holds (the console's scroll
 * ioctl passes the user's): the view ends within the scroll-back rows,
 * INT_MIN going all the way back rather than wrapping to the live screen.
 */
void fbcon_render_scrollback_extremes(struct ktest *t)
{
	static const struct {
		int from, lines, want;
		const char *what;
	} cases[] = {
		{ 0, INT_MIN, 12, "INT_MIN from the live screen" },
		{ 5, INT_MIN, 12, "INT_MIN from part way back" },
		{ 0, INT_MIN + 1, 12, "INT_MIN + 1" },
		{ 12, INT_MAX, 0, "INT_MAX from all the way back" },
		{ 3, -4, 7, "four rows back" },
		{ 3, 2, 1, "two rows forward" },
	};
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 64, 48, 144, &font_vga_8x8, 8, 6) && !softback_buf;
	if (ok) {
		pan_move_display(&rg);
		const int phys = scrollback_phys_max, max = scrollback_max, cur = scrollback_current;
		for (const auto &c : cases) {
			scrollback_phys_max = scrollback_max = 12;
			scrollback_current = c.from;
			fbcon_scrolldelta(&rg.vc, c.lines);
			KTEST_CASE_EQ(t, c.what, scrollback_current, c.want);
		}
		scrollback_phys_max = phys;
		scrollback_max = max;
		scrollback_current = cur;
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/*
 * The soft-back view scrolled by extreme counts: four rows went into the
 * buffer, INT_MIN shows all four (not a wrapped count), INT_MAX comes back
 * to the live screen. The rig's console is made the foreground one for the
 * while, under the console lock.
 */
void fbcon_render_softback_extremes(struct ktest *t)
{
	static const struct {
		int lines, want;
		const char *what;
	} steps[] = {
		{ -2, 2, "two rows back" },
		{ INT_MIN, 4, "INT_MIN to the oldest row" },
		{ INT_MAX, 0, "INT_MAX to the live screen" },
		{ INT_MIN, 4, "INT_MIN from the live screen" },
		{ 1, 3, "one row forward" },
	};
	int got[ARRAY_SIZE(steps)] = {};
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 64, 48, 48, &font_vga_8x8, 8, 6) && !softback_buf;
	if (ok) {
		const int fg = fg_console, size = fbcon_softback_size;
		fbcon_set_bitops(&rg.ops);
		fbcon_softback_size = 16 * static_cast<int>(rg.vc.vc_size_row);
		fbcon_softback_setup();
		fbcon_update_softback(&rg.vc);
		fg_console = VC;
		/* 1: the caller moves the cells; the rows went into the buffer either way. */
		for (int k = 0; k < 2; k++) {
			const int ret = fbcon_scroll(&rg.vc, 0, 6, SM_UP, 2);
			KTEST_EXPECT(t, ret == 0 || ret == 1);
		}
		for (size_t i = 0; i < ARRAY_SIZE(steps); i++) {
			fbcon_scrolldelta(&rg.vc, steps[i].lines);
			got[i] = softback_lines;
		}
		fg_console = fg;
		fbcon_softback_free();
		fbcon_softback_size = size;
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
	for (size_t i = 0; i < ARRAY_SIZE(steps); i++)
		KTEST_CASE_EQ(t, steps[i].what, got[i], steps[i].want);
}

/* Scrolling an inactive console draws nothing and says so. */
void fbcon_render_scroll_inactive(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 64, 48, 48, &font_vga_8x8, 8, 6);
	if (ok) {
		fbcon_set_bitops(&rg.ops);
		rg.vc.vc_mode = KD_GRAPHICS;
		KTEST_EXPECT_EQ(t, fbcon_scroll(&rg.vc, 0, 6, SM_UP, 1), -EINVAL);
		u32 changed = 0;
		for (u32 i = 0; i < 64 * 48; i++)
			changed += rg.mem[i] != UNTOUCHED;
		KTEST_EXPECT_EQ(t, changed, 0);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

void fbcon_render_scroll_mode_choice(struct ktest *t)
{
	const struct {
		int flags;
		u32 ypanstep, ywrapstep, yres, vyres;
		int want_mode, want_vrows;
	} cases[] = {
		{FB_INFO_HWACCEL_YWRAP | FB_INFO_READS_FAST, 0, 1, 768, 2048, SCROLL_MODE_WRAP_MOVE, 128},
		{FB_INFO_HWACCEL_YWRAP, 0, 1, 768, 2048, SCROLL_MODE_REDRAW, 128},
		{FB_INFO_HWACCEL_YPAN | FB_INFO_HWACCEL_COPYAREA, 1, 0, 768, 1536, SCROLL_MODE_PAN_MOVE, 96},
		{FB_INFO_HWACCEL_YPAN, 1, 0, 768, 1536, SCROLL_MODE_PAN_REDRAW, 96},
		{FB_INFO_HWACCEL_YPAN, 3, 0, 768, 1536, SCROLL_MODE_REDRAW, 96},
		{0, 0, 0, 768, 770, SCROLL_MODE_REDRAW, 48},
		{FB_INFO_READS_FAST, 0, 0, 768, 768, SCROLL_MODE_MOVE, 48},
		{FB_INFO_HWACCEL_COPYAREA, 0, 0, 768, 768, SCROLL_MODE_MOVE, 48},
		{FB_INFO_HWACCEL_COPYAREA | FB_INFO_HWACCEL_IMAGEBLIT, 0, 0, 768, 768, SCROLL_MODE_REDRAW, 48},
	};
	for (const auto &cs : cases) {
		Rig rg;
		console_lock();
		bool ok = rig_init(&rg, 8, 8, 8, &font_vga_8x16, 128, 48);
		if (ok) {
			struct display p = {};
			rg.info.flags = cs.flags;
			rg.info.fix.ypanstep = cs.ypanstep;
			rg.info.fix.ywrapstep = cs.ywrapstep;
			rg.info.var.yres = cs.yres;
			rg.info.var.yres_virtual = cs.vyres;
			updatescrollmode(&p, &rg.info, &rg.vc);
			KTEST_EXPECT_EQ(t, p.scrollmode, cs.want_mode);
			KTEST_EXPECT_EQ(t, p.vrows, cs.want_vrows);
		}
		rig_free(&rg);
		console_unlock();
		KTEST_ASSERT(t, ok);
	}
}

void fbcon_render_fonts(struct ktest *t)
{
	Rig a, b;
	console_lock();
	struct vc_data *saved61 = vc_cons[61].d, *saved62 = vc_cons[62].d;
	bool ok = rig_init(&a, 160, 128, 128, &font_vga_8x16, 10, 8);
	u8 *req = make_request(512, 1);
	u8 *other = make_request(256, 2);
	if (ok && req && other) {
		/* Console 61 shares the made-up frame buffer through the map. */
		b = a;
		b.vc.vc_num = 61;
		b.vc.vc_screenbuf = static_cast<u16 *>(kzalloc(160, GFP_KERNEL));
		b.vc.vc_origin = reinterpret_cast<unsigned long>(b.vc.vc_screenbuf);
		signed char saved_map61 = con2fb_map[61];
		struct display saved_disp61 = fb_display[61];
		con2fb_map[61] = static_cast<signed char>(a.fb.slot);
		fb_display[61] = fb_display[VC];
		vc_cons[61].d = &b.vc;
		vc_cons[62].d = &a.vc;
		int saved_first = first_fb_vc, saved_last = last_fb_vc;
		first_fb_vc = 0;
		last_fb_vc = 62;

		struct console_font f = {8, 16, 256, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&a.vc, &f, 0), 0);
		KTEST_EXPECT_EQ(t, fbcon_set_font(&b.vc, &f, 0), 0);
		const u8 *shared = fb_display[VC].fontdata;
		KTEST_EXPECT(t, fb_display[61].fontdata == shared);
		KTEST_EXPECT(t, a.vc.vc_font.data == shared);
		KTEST_EXPECT_EQ(t, FNTREFCOUNT(shared), 2);
		KTEST_EXPECT_EQ(t, FNTCHARCNT(shared), 256);
		KTEST_EXPECT_EQ(t, FNTSIZE(shared), 256 * 16);
		KTEST_EXPECT_EQ(t, shared[16 * 5 + 3], req[32 * 5 + 3]);

		/* Another font on one console: the first keeps one reference. */
		struct console_font g = {8, 16, 256, other};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&b.vc, &g, 0), 0);
		KTEST_EXPECT_EQ(t, FNTREFCOUNT(shared), 1);
		KTEST_EXPECT(t, fb_display[61].fontdata != shared);

		/* Copying one's own font changes nothing. */
		KTEST_EXPECT_EQ(t, fbcon_copy_font(&a.vc, VC), 0);
		KTEST_EXPECT_EQ(t, FNTREFCOUNT(shared), 1);

		/* 512 glyphs: the high-font mask and the colour bits move up. */
		a.cells[0] = 0x1741;
		a.vc.vc_video_erase_char = 0x0720;
		struct console_font h = {8, 16, 512, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&a.vc, &h, 0), 0);
		KTEST_EXPECT_EQ(t, a.vc.vc_hi_font_mask, 0x100);
		KTEST_EXPECT_EQ(t, a.cells[0], 0x2e41);
		KTEST_EXPECT_EQ(t, a.vc.vc_video_erase_char, 0x0e20);
		/* The previous font lost its last reference (freed: not checked further). */
		KTEST_EXPECT_EQ(t, fbcon_set_font(&a.vc, &g, 0), 0);
		KTEST_EXPECT_EQ(t, a.vc.vc_hi_font_mask, 0);
		KTEST_EXPECT_EQ(t, a.cells[0], 0x1741);
		/* g is now shared with console 61. */
		KTEST_EXPECT(t, fb_display[VC].fontdata == fb_display[61].fontdata);
		KTEST_EXPECT_EQ(t, FNTREFCOUNT(fb_display[VC].fontdata), 2);

		/* Refusals leave everything as it was. */
		const u8 *before = fb_display[VC].fontdata;
		struct console_font bad = {8, 16, 300, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&a.vc, &bad, 0), -EINVAL);
		a.info.pixmap.blit_x = 1u << 7;
		struct console_font wide = {9, 16, 256, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&a.vc, &wide, 0), -EINVAL);
		a.info.pixmap.blit_x = ~0u;
		KTEST_EXPECT(t, fb_display[VC].fontdata == before);

		/* A screen that cannot hold one cell of the new size refuses the font. */
		static const struct {
			const char *name;
			u32 xres, yres;
			int rotate;
			u32 w, h;
			const char *builtin; /* the default font of that name instead of a loaded one */
		} small[] = {
			{ "lower than the font", 160, 24, 0, 8, 32, nullptr },
			{ "narrower than the font", 12, 128, 0, 16, 16, nullptr },
			{ "turned: narrower than the font is high", 24, 128, 1, 8, 32, nullptr },
			{ "lower than the built-in font", 160, 4, 0, 8, 8, "VGA8x8" },
		};
		for (const auto &c : small) {
			const unsigned int cols = a.vc.vc_cols, rows = a.vc.vc_rows;
			a.info.var.xres = c.xres;
			a.info.var.yres = c.yres;
			a.ops.rotate = c.rotate;
			struct console_font big = {c.w, c.h, 256, req};
			struct console_font def = {};
			const int ret = c.builtin ? fbcon_set_def_font(&a.vc, &def, const_cast<char *>(c.builtin))
						  : fbcon_set_font(&a.vc, &big, 0);
			a.ops.rotate = 0;
			a.info.var.xres = a.xres;
			a.info.var.yres = a.yres;
			KTEST_CASE_EQ(t, c.name, ret, -EINVAL);
			KTEST_CASE_EQ(t, c.name, fb_display[VC].fontdata == before, true);
			KTEST_CASE_EQ(t, c.name, a.vc.vc_font.data == before, true);
			KTEST_CASE_EQ(t, c.name, a.vc.vc_font.width, 8U);
			KTEST_CASE_EQ(t, c.name, a.vc.vc_font.height, 16U);
			KTEST_CASE_EQ(t, c.name, a.vc.vc_cols, cols);
			KTEST_CASE_EQ(t, c.name, a.vc.vc_rows, rows);
			KTEST_CASE_EQ(t, c.name, FNTREFCOUNT(before), 2);
		}

		/* Reading the font back: 32-byte slots of 16 rows and zeros. */
		u8 *out = static_cast<u8 *>(kmalloc(256 * 32, GFP_KERNEL));
		if (out) {
			memset(out, 0xee, 256 * 32);
			struct console_font got = {0, 0, 0, out};
			KTEST_EXPECT_EQ(t, fbcon_get_font(&a.vc, &got), 0);
			KTEST_EXPECT_EQ(t, got.width, 8);
			KTEST_EXPECT_EQ(t, got.height, 16);
			KTEST_EXPECT_EQ(t, got.charcount, 256);
			KTEST_EXPECT(t, !memcmp(out, other, 256 * 32));
			kfree(out);
		}

		/* Both consoles back to the built-in font: the loaded one is freed with the last. */
		struct console_font def = {};
		KTEST_EXPECT_EQ(t, fbcon_set_def_font(&a.vc, &def, const_cast<char *>("VGA8x16")), 0);
		KTEST_EXPECT_EQ(t, FNTREFCOUNT(fb_display[61].fontdata), 1);
		KTEST_EXPECT_EQ(t, fb_display[VC].userfont, 0);
		KTEST_EXPECT(t, a.vc.vc_font.data == font_vga_8x16.data);
		KTEST_EXPECT_EQ(t, fbcon_set_def_font(&b.vc, &def, const_cast<char *>("nosuch")), -ENOENT);
		fbcon_free_font(&fb_display[61], true);
		KTEST_EXPECT(t, fb_display[61].fontdata == nullptr);

		first_fb_vc = saved_first;
		last_fb_vc = saved_last;
		vc_cons[61].d = saved61;
		vc_cons[62].d = saved62;
		fb_display[61] = saved_disp61;
		con2fb_map[61] = saved_map61;
		kfree(b.vc.vc_screenbuf);
	}
	rig_free(&a);
	console_unlock();
	kfree(req);
	kfree(other);
	KTEST_ASSERT(t, ok);
}

/*
 * A loaded font is shared only with one of the same glyph count: console 61
 * holds 512 glyphs 8 rows high, the same bytes as the 256 glyphs 16 rows
 * high loaded here, and giving this console that font would index 512
 * glyphs of 16 rows in data of half that.
 */
void fbcon_render_font_share_count(struct ktest *t)
{
	Rig a;
	console_lock();
	struct vc_data *saved61 = vc_cons[61].d, *saved62 = vc_cons[62].d;
	struct display saved_disp61 = fb_display[61];
	bool ok = rig_init(&a, 160, 128, 128, &font_vga_8x16, 10, 8);
	u8 *req = make_request(256, 3);
	u8 *mem = static_cast<u8 *>(kmalloc(FONT_EXTRA_WORDS * sizeof(int) + 256 * 16, GFP_KERNEL));
	struct vc_data *other = static_cast<struct vc_data *>(kzalloc(sizeof(struct vc_data), GFP_KERNEL));
	if (ok && req && mem && other) {
		u8 *held = mem + FONT_EXTRA_WORDS * sizeof(int);
		for (u32 g = 0; g < 256; g++)
			memcpy(held + g * 16, req + g * 32, 16);
		FNTSIZE(held) = 256 * 16;
		FNTCHARCNT(held) = 512;
		FNTREFCOUNT(held) = 1;
		FNTSUM(held) = static_cast<int>(crc32_le(0, held, 256 * 16));
		other->vc_num = 61;
		other->vc_font.width = 8;
		other->vc_font.height = 8;
		other->vc_font.charcount = 512;
		other->vc_font.data = held;
		fb_display[61].fontdata = held;
		fb_display[61].userfont = 1;
		vc_cons[61].d = other;
		vc_cons[62].d = &a.vc;
		int saved_first = first_fb_vc, saved_last = last_fb_vc;
		first_fb_vc = 0;
		last_fb_vc = 62;

		struct console_font f = {8, 16, 256, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&a.vc, &f, 0), 0);
		KTEST_EXPECT(t, fb_display[VC].fontdata != held);
		KTEST_EXPECT_EQ(t, FNTREFCOUNT(held), 1);
		KTEST_EXPECT_EQ(t, a.vc.vc_font.charcount, 256);
		KTEST_EXPECT_EQ(t, a.vc.vc_hi_font_mask, 0);
		if (fb_display[VC].fontdata)
			KTEST_EXPECT_EQ(t, FNTCHARCNT(fb_display[VC].fontdata), 256);
		fbcon_free_font(&fb_display[VC], true);

		first_fb_vc = saved_first;
		last_fb_vc = saved_last;
	}
	vc_cons[61].d = saved61;
	vc_cons[62].d = saved62;
	fb_display[61] = saved_disp61;
	rig_free(&a);
	console_unlock();
	kfree(other);
	kfree(mem);
	kfree(req);
	KTEST_ASSERT(t, ok && req && mem && other);
}

int open_refused(struct fb_info *, int)
{
	return -EBUSY;
}

/*
 * A console starting on a frame buffer whose driver cannot be used: the
 * map entry returns and the driver module keeps the references it had. A
 * module being removed gives none, so none is dropped.
 */
void fbcon_render_acquire_refused(struct ktest *t)
{
	static const struct {
		enum module_state state;
		bool open_fails;
	} cases[] = {
		{MODULE_STATE_GOING, false},
		{MODULE_STATE_LIVE, true},
	};
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KTEST_ASSERT(t, mod);
	strscpy(mod->name, "fbcon_fake", sizeof(mod->name));
	console_lock();
	signed char saved_map = con2fb_map[VC];
	for (const auto &c : cases) {
		struct fb_ops ops = test_fb_ops;
		ops.owner = mod;
		if (c.open_fails)
			ops.fb_open = open_refused;
		struct fb_info info = {};
		info.fbops = &ops;
		mod->state = c.state;
		atomic_set(&mod->refcnt, MODULE_REF_BASE + 1);
		con2fb_map[VC] = 5;
		KTEST_EXPECT_EQ(t, con2fb_acquire_newinfo(nullptr, &info, VC, 3), -ENODEV);
		KTEST_EXPECT_EQ(t, con2fb_map[VC], 3);
		KTEST_EXPECT_EQ(t, atomic_read(&mod->refcnt), MODULE_REF_BASE + 1);
		KTEST_EXPECT(t, info.fbcon_par == nullptr);
	}
	con2fb_map[VC] = saved_map;
	console_unlock();
	kfree(mod);
}

int releases;

int count_release(struct fb_info *, int)
{
	releases++;
	return 0;
}

/*
 * A frame buffer the console still uses when it is unregistered (a map
 * request came between the unbind and the unregistration): the console
 * stops using it then, before its memory goes; nothing stays armed on it.
 */
void fbcon_render_unregistered_in_use(struct ktest *t)
{
	console_lock();
	/* The event would also take the console driver off when no frame buffer is left. */
	bool quiet = num_registered_fb == 0 && info_idx == -1 && !con_is_bound(&fb_con);
	console_unlock();
	if (!quiet)
		KTEST_SKIP(t, "frame buffers are registered");
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	auto *info = static_cast<struct fb_info *>(kzalloc(sizeof(struct fb_info), GFP_KERNEL));
	if (!mod || !info) {
		kfree(mod);
		kfree(info);
		KTEST_ASSERT(t, false);
	}
	strscpy(mod->name, "fbcon_fake", sizeof(mod->name));
	mod->state = MODULE_STATE_LIVE;
	atomic_set(&mod->refcnt, MODULE_REF_BASE);
	static struct fb_ops ops;
	ops = test_fb_ops;
	ops.owner = mod;
	ops.fb_release = count_release;
	info->fbops = &ops;
	info->node = FB_MAX - 1;
	releases = 0;

	console_lock();
	signed char saved_map = con2fb_map[VC];
	KTEST_EXPECT_EQ(t, con2fb_acquire_newinfo(nullptr, info, VC, -1), 0);
	fbcon_add_cursor_timer(info);
	KTEST_EXPECT_EQ(t, atomic_read(&mod->refcnt), MODULE_REF_BASE + 1);
	con2fb_map[VC] = saved_map;
	struct fb_event event = {info, nullptr};
	KTEST_EXPECT_EQ(t, fbcon_event_notify(nullptr, FB_NOTIFY_UNREGISTERED, &event), 0);
	KTEST_EXPECT(t, info->fbcon_par == nullptr);
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&mod->refcnt), MODULE_REF_BASE);
	if (info->fbcon_par) {
		/* Left in use: stop its timer here so the frame buffer can go. */
		fbcon_del_cursor_timer(info);
		kfree(info->fbcon_par);
		info->fbcon_par = nullptr;
	}
	console_unlock();
	if (info->queue.func)
		cancel_work_sync(&info->queue);
	kfree(info);
	kfree(mod);
}

/*
 * Tearing a console down drops its reference on a loaded font (another
 * holder keeps it here), except on a firmware frame buffer, where the
 * console keeps its glyphs and the display only forgets them.
 */
void fbcon_render_deinit_font(struct ktest *t)
{
	static const struct {
		int flags;
		int refs_after;
		bool glyphs_kept;
	} cases[] = {
		{FB_INFO_VIRTUAL, 1, false},
		{FB_INFO_VIRTUAL | FB_INFO_FIRMWARE, 2, true},
	};
	u8 *req = make_request(256, 4);
	KTEST_ASSERT(t, req);
	for (const auto &c : cases) {
		Rig a;
		console_lock();
		struct vc_data *saved62 = vc_cons[62].d;
		int saved_exited = fbcon_has_exited;
		bool ok = rig_init(&a, 160, 128, 128, &font_vga_8x16, 10, 8);
		if (ok) {
			vc_cons[62].d = &a.vc;
			struct console_font f = {8, 16, 256, req};
			KTEST_EXPECT_EQ(t, fbcon_set_font(&a.vc, &f, 0), 0);
			u8 *font = const_cast<u8 *>(fb_display[VC].fontdata);
			/* A second holder, so that the font outlives the console. */
			FNTREFCOUNT(font)++;
			a.info.flags = c.flags;
			/* Tear-down of the last console would also end the console: not here. */
			fbcon_has_exited = 1;
			fb_con.con_deinit(&a.vc);
			KTEST_EXPECT_EQ(t, FNTREFCOUNT(font), c.refs_after);
			KTEST_EXPECT(t, fb_display[VC].fontdata == nullptr);
			KTEST_EXPECT_EQ(t, fb_display[VC].userfont, 0);
			KTEST_EXPECT(t, (a.vc.vc_font.data == font) == c.glyphs_kept);
			kfree(font - FONT_EXTRA_WORDS * sizeof(int));
			vc_cons[62].d = saved62;
		}
		fbcon_has_exited = saved_exited;
		rig_free(&a);
		console_unlock();
		KTEST_EXPECT(t, ok);
	}
	kfree(req);
}

/* A 12-pixel font read back writes 2 bytes per row in 64-byte slots. */
void fbcon_render_get_wide_font(struct ktest *t)
{
	make_font12();
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg, 160, 128, 128, &font_12x10, 10, 8);
	u8 *out = static_cast<u8 *>(kmalloc(256 * 64, GFP_KERNEL));
	if (ok && out) {
		memset(out, 0xee, 256 * 64);
		struct console_font got = {0, 0, 0, out};
		KTEST_EXPECT_EQ(t, fbcon_get_font(&rg.vc, &got), 0);
		KTEST_EXPECT_EQ(t, got.width, 12);
		KTEST_EXPECT_EQ(t, got.height, 10);
		bool same = true;
		for (u32 g = 0; g < 256 && same; g++)
			for (u32 i = 0; i < 64; i++)
				if (out[g * 64 + i] != (i < 20 ? font12[g * 20 + i] : 0))
					same = false;
		KTEST_EXPECT(t, same);
	}
	rig_free(&rg);
	console_unlock();
	kfree(out);
	KTEST_ASSERT(t, ok && out);
}

} // namespace

KTEST_SUITE(fbcon_render,
	    KTEST_CASE(fbcon_render_rotations),
	    KTEST_CASE(fbcon_render_rotated_font_size),
	    KTEST_CASE(fbcon_render_rotated_font_freed),
	    KTEST_CASE(fbcon_render_cursor),
	    KTEST_CASE(fbcon_render_cursor_scrolled_away),
	    KTEST_CASE(fbcon_render_soft_cursor_suspended),
	    KTEST_CASE(fbcon_render_scroll_table),
	    KTEST_CASE(fbcon_render_pan_end),
	    KTEST_CASE(fbcon_render_scroll_inactive),
	    KTEST_CASE(fbcon_render_scrollback_extremes),
	    KTEST_CASE(fbcon_render_softback_extremes),
	    KTEST_CASE(fbcon_render_scroll_mode_choice),
	    KTEST_CASE(fbcon_render_fonts),
	    KTEST_CASE(fbcon_render_font_share_count),
	    KTEST_CASE(fbcon_render_acquire_refused),
	    KTEST_CASE(fbcon_render_unregistered_in_use),
	    KTEST_CASE(fbcon_render_deinit_font),
	    KTEST_CASE(fbcon_render_get_wide_font));
