/*
 * The frame-buffer console's tile renderer on a made-up frame buffer that
 * offers tile operations and records every request: the renderer chosen
 * for such a frame buffer, the font handed to the driver, the cell
 * rectangles, glyph indices and erase colours of copies, fills and strings,
 * the cursor shapes (unmoved by hardware scrolling and the scroll-back
 * view), and the glyph limit of the driver applied to loaded fonts.
 */
#include <varno/ktest.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/font.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/kd.h>

#include "fbcon_test_rig.h"

namespace {

using fbcon_rig::VC;
constexpr u32 MAX_INDICES = 128;

/* What the driver was asked last, and how often. */
struct Record {
	int settile_calls;
	struct fb_tilemap map;
	int copy_calls;
	struct fb_tilearea area;
	int fill_calls;
	struct fb_tilerect rect;
	int blit_calls;
	struct fb_tileblit blit;
	u32 indices[MAX_INDICES];
	int cursor_calls;
	struct fb_tilecursor cursor;
	int pan_calls;
	int tilemax;
};

Record rec;

void rec_settile(struct fb_info *, struct fb_tilemap *map)
{
	rec.settile_calls++;
	rec.map = *map;
}

void rec_tilecopy(struct fb_info *, struct fb_tilearea *area)
{
	rec.copy_calls++;
	rec.area = *area;
}

void rec_tilefill(struct fb_info *, struct fb_tilerect *rect)
{
	rec.fill_calls++;
	rec.rect = *rect;
}

void rec_tileblit(struct fb_info *, struct fb_tileblit *blit)
{
	rec.blit_calls++;
	rec.blit = *blit;
	for (u32 i = 0; i < blit->length && i < MAX_INDICES; i++)
		rec.indices[i] = blit->indices[i];
}

void rec_tilecursor(struct fb_info *, struct fb_tilecursor *cursor)
{
	rec.cursor_calls++;
	rec.cursor = *cursor;
}

int rec_tilemax(struct fb_info *)
{
	return rec.tilemax;
}

struct fb_tile_ops rec_tile_ops = {
	.fb_settile = rec_settile,
	.fb_tilecopy = rec_tilecopy,
	.fb_tilefill = rec_tilefill,
	.fb_tileblit = rec_tileblit,
	.fb_tilecursor = rec_tilecursor,
	.fb_get_tilemax = rec_tilemax,
};

int rec_pan(struct fb_var_screeninfo *, struct fb_info *)
{
	rec.pan_calls++;
	return 0;
}

/* The pixel operations must never be reached by the tile renderer. */
int pixel_calls;

void no_fill(struct fb_info *, const struct fb_fillrect *)
{
	pixel_calls++;
}

void no_copy(struct fb_info *, const struct fb_copyarea *)
{
	pixel_calls++;
}

void no_blit(struct fb_info *, const struct fb_image *)
{
	pixel_calls++;
}

const struct fb_ops rec_fb_ops = {
	.fb_pan_display = rec_pan,
	.fb_fillrect = no_fill,
	.fb_copyarea = no_copy,
	.fb_imageblit = no_blit,
};

int fake_rotate_font(struct fb_info *, struct vc_data *)
{
	return 0;
}

struct vc_data *nobody;

struct Rig {
	struct fb_info info;
	struct fbcon_ops ops;
	struct vc_data vc;
	u16 *cells;
	fbcon_rig::Slot fb;
	struct display saved_disp;
	struct vc_data *saved_vc;
};

/* A 640 x 480 tile frame buffer (80 x 30 cells of 8 x 16) mapped to console VC. */
bool rig_init(Rig *r)
{
	memset(r, 0, sizeof(*r));
	r->fb.slot = -1;
	memset(&rec, 0, sizeof(rec));
	rec.tilemax = 256;
	pixel_calls = 0;
	const u32 cols = 80, rows = 30;
	r->cells = static_cast<u16 *>(kzalloc(cols * rows * 2, GFP_KERNEL));
	u8 *pix = static_cast<u8 *>(kmalloc(FB_PIXMAP_SIZE, GFP_KERNEL));
	if (!r->cells || !pix) {
		kfree(pix);
		return false;
	}
	struct fb_info *info = &r->info;
	fbcon_rig::fb_init(info, &rec_fb_ops, 640, 480, 960, pix, &r->ops);
	info->tileops = &rec_tile_ops;
	info->flags = FB_INFO_VIRTUAL | FB_INFO_TILEBLITTING;

	fbcon_rig::console_init(&r->saved_disp, &r->vc, r->cells, cols, rows, &font_vga_8x16, &nobody);
	r->ops.currcon = VC;
	r->ops.info = info;
	r->ops.var = info->var;

	if (!fbcon_rig::slot_take(&r->fb, info))
		return false;
	r->saved_vc = vc_cons[VC].d;
	vc_cons[VC].d = &r->vc;
	return true;
}

void rig_free(Rig *r)
{
	if (r->fb.slot >= 0)
		vc_cons[VC].d = r->saved_vc;
	fbcon_rig::slot_give_back(&r->fb);
	fbcon_free_font(&fb_display[VC], true);
	fb_display[VC] = r->saved_disp;
	kfree(r->info.pixmap.addr);
	kfree(r->cells);
}

/* A frame buffer that draws tiles gets the tile renderer, its rotation untouched, and the font. */
void fbcon_render_tile_install(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg);
	if (ok) {
		fb_display[VC].con_rotate = 1;
		rg.ops.rotate = 2;
		rg.ops.rotate_font = fake_rotate_font;
		set_blitting_type(&rg.vc, &rg.info);
		KTEST_EXPECT(t, rg.ops.p == &fb_display[VC]);
		KTEST_EXPECT_EQ(t, rg.ops.rotate, 2);
		KTEST_EXPECT(t, rg.ops.rotate_font == fake_rotate_font);
		KTEST_EXPECT_EQ(t, rec.settile_calls, 1);
		KTEST_EXPECT_EQ(t, rec.map.width, 8);
		KTEST_EXPECT_EQ(t, rec.map.height, 16);
		KTEST_EXPECT_EQ(t, rec.map.depth, 1);
		KTEST_EXPECT_EQ(t, rec.map.length, 256);
		KTEST_EXPECT(t, rec.map.data == font_vga_8x16.data);

		/* Margins belong to the driver; panning goes through the core. */
		rg.ops.clear_margins(&rg.vc, &rg.info, 0);
		rg.ops.var.yoffset = 32;
		KTEST_EXPECT_EQ(t, rg.ops.update_start(&rg.info), 0);
		KTEST_EXPECT_EQ(t, rec.pan_calls, 1);
		KTEST_EXPECT_EQ(t, rg.info.var.yoffset, 32);
		KTEST_EXPECT_EQ(t, rg.ops.var.yoffset, 32);

		/* Without a display nothing is handed over. */
		rg.ops.p = nullptr;
		fbcon_set_tileops(&rg.vc, &rg.info);
		KTEST_EXPECT_EQ(t, rec.settile_calls, 1);

		/* The same frame buffer without the flag is drawn with bit-blits. */
		rg.info.flags &= ~FB_INFO_TILEBLITTING;
		fb_display[VC].con_rotate = 0;
		set_blitting_type(&rg.vc, &rg.info);
		KTEST_EXPECT(t, rg.ops.rotate_font == nullptr);
		rg.ops.bmove(&rg.vc, &rg.info, 0, 0, 1, 0, 1, 1);
		KTEST_EXPECT_EQ(t, rec.copy_calls, 0);
		KTEST_EXPECT_EQ(t, pixel_calls, 1);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/* Copies in cells unchanged; fills with the erase character and its colours. */
void fbcon_render_tile_copy_and_fill(struct ktest *t)
{
	const struct {
		const char *what;
		u32 visual;
		u32 length;	/* of each colour component */
		u16 hi_mask;
		u16 erase;
		u32 index, fg, bg;
	} cases[] = {
		{"colour", FB_VISUAL_PSEUDOCOLOR, 8, 0, 0x1720, 0x20, 7, 1},
		{"colour, 512 glyphs", FB_VISUAL_PSEUDOCOLOR, 8, 0x100, 0x2f41, 0x141, 7, 1},
		{"colour, bright background", FB_VISUAL_PSEUDOCOLOR, 8, 0, 0xe4ff, 0xff, 4, 14},
		{"mono, plain", FB_VISUAL_MONO10, 1, 0, 0x0720, 0x20, 1, 0},
		{"mono, reversed", FB_VISUAL_MONO10, 1, 0, 0x0f20, 0x20, 0, 1},
		{"mono, 0 is white", FB_VISUAL_MONO01, 1, 0, 0x0720, 0x20, 0, 1},
		{"mono, 0 is white, reversed", FB_VISUAL_MONO01, 1, 0, 0x0f20, 0x20, 1, 0},
	};
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg);
	if (ok) {
		set_blitting_type(&rg.vc, &rg.info);
		rg.ops.bmove(&rg.vc, &rg.info, 2, 3, 5, 1, 4, 6);
		KTEST_EXPECT_EQ(t, rec.copy_calls, 1);
		KTEST_EXPECT_EQ(t, rec.area.sx, 3);
		KTEST_EXPECT_EQ(t, rec.area.sy, 2);
		KTEST_EXPECT_EQ(t, rec.area.dx, 1);
		KTEST_EXPECT_EQ(t, rec.area.dy, 5);
		KTEST_EXPECT_EQ(t, rec.area.width, 6);
		KTEST_EXPECT_EQ(t, rec.area.height, 4);

		for (const auto &cs : cases) {
			rg.info.fix.visual = cs.visual;
			rg.info.var.red.length = rg.info.var.green.length = cs.length;
			rg.info.var.blue.length = cs.length;
			rg.vc.vc_hi_font_mask = cs.hi_mask;
			rg.vc.vc_video_erase_char = cs.erase;
			rec.rect = {};
			rg.ops.clear(&rg.vc, &rg.info, 7, 9, 3, 11);
			bool right = rec.rect.sx == 9 && rec.rect.sy == 7 && rec.rect.width == 11 &&
				     rec.rect.height == 3 && rec.rect.rop == ROP_COPY &&
				     rec.rect.index == cs.index && rec.rect.fg == cs.fg &&
				     rec.rect.bg == cs.bg;
			if (!right)
				ktest_fail(t, __FILE__, __LINE__,
					   "%s: fill (%u,%u) %ux%u rop %u index %#x fg %u bg %u", cs.what,
					   rec.rect.sx, rec.rect.sy, rec.rect.width, rec.rect.height,
					   rec.rect.rop, rec.rect.index, rec.rect.fg, rec.rect.bg);
		}
		KTEST_EXPECT_EQ(t, rec.fill_calls, static_cast<int>(sizeof(cases) / sizeof(cases[0])));
		KTEST_EXPECT_EQ(t, pixel_calls, 0);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/* Strings become glyph indices in the pixmap; the console translates rows for hardware scrolling. */
void fbcon_render_tile_strings(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg);
	if (ok) {
		set_blitting_type(&rg.vc, &rg.info);
		const u16 text[] = {0x1741, 0x1f62, 0x2fff, 0x0100};
		rg.ops.putcs(&rg.vc, &rg.info, text, 4, 4, 7, 12, 3);
		KTEST_EXPECT_EQ(t, rec.blit_calls, 1);
		KTEST_EXPECT_EQ(t, rec.blit.sx, 7);
		KTEST_EXPECT_EQ(t, rec.blit.sy, 4);
		KTEST_EXPECT_EQ(t, rec.blit.width, 4);
		KTEST_EXPECT_EQ(t, rec.blit.height, 1);
		KTEST_EXPECT_EQ(t, rec.blit.length, 4);
		KTEST_EXPECT_EQ(t, rec.blit.fg, 12);
		KTEST_EXPECT_EQ(t, rec.blit.bg, 3);
		const u32 want8[] = {0x41, 0x62, 0xff, 0x00};
		KTEST_EXPECT(t, !memcmp(rec.indices, want8, sizeof(want8)));
		u8 *pix = rg.info.pixmap.addr;
		KTEST_EXPECT(t, reinterpret_cast<u8 *>(rec.blit.indices) >= pix &&
				    reinterpret_cast<u8 *>(rec.blit.indices + 4) <=
					    pix + rg.info.pixmap.size);

		/* With 512 glyphs the ninth bit is part of the index. */
		rg.vc.vc_hi_font_mask = 0x100;
		rg.ops.putcs(&rg.vc, &rg.info, text, 4, 0, 0, 1, 0);
		const u32 want9[] = {0x141, 0x162, 0x1ff, 0x100};
		KTEST_EXPECT(t, !memcmp(rec.indices, want9, sizeof(want9)));
		rg.vc.vc_hi_font_mask = 0;

		/* A whole row, many times over: the pixmap is reused without overrunning it. */
		for (u32 i = 0; i < 80; i++)
			rg.cells[i] = static_cast<u16>(0x0700 | i);
		for (int n = 0; n < 40; n++)
			rg.ops.putcs(&rg.vc, &rg.info, rg.cells, 80, 0, 0, 7, 0);
		bool inside = reinterpret_cast<u8 *>(rec.blit.indices) >= pix &&
			      reinterpret_cast<u8 *>(rec.blit.indices + 80) <= pix + rg.info.pixmap.size;
		KTEST_EXPECT(t, inside);
		KTEST_EXPECT_EQ(t, rec.blit.length, 80);
		KTEST_EXPECT_EQ(t, rec.indices[79], 79);

		/* Through the console: row 27 shown 5 rows scrolled lands on row 2 of 30. */
		fb_display[VC].yscroll = 5;
		rg.ops.graphics = 0;
		fbcon_putcs(&rg.vc, text, 2, 27, 10);
		KTEST_EXPECT_EQ(t, rec.blit.sy, 2);
		KTEST_EXPECT_EQ(t, rec.blit.sx, 10);
		KTEST_EXPECT_EQ(t, rec.blit.length, 2);
		KTEST_EXPECT_EQ(t, rec.blit.fg, 7);
		KTEST_EXPECT_EQ(t, rec.blit.bg, 1);
		KTEST_EXPECT_EQ(t, pixel_calls, 0);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/* Cursor shapes by type; erasing or a software cursor hides it; scrolling does not move it. */
void fbcon_render_tile_cursor(struct ktest *t)
{
	const struct {
		unsigned int type;
		int mode;
		u32 want_mode, want_shape;
	} cases[] = {
		{CUR_NONE, CM_DRAW, 1, TILE_CUR_NONE},
		{CUR_UNDERLINE, CM_DRAW, 1, TILE_CUR_UNDERLINE},
		{CUR_LOWER_THIRD, CM_DRAW, 1, TILE_CUR_THIRD},
		{CUR_LOWER_HALF, CM_DRAW, 1, TILE_CUR_HALF},
		{CUR_TWO_THIRDS, CM_DRAW, 1, TILE_CUR_TWO_THIRDS},
		{CUR_BLOCK, CM_DRAW, 1, TILE_CUR_BLOCK},
		{CUR_DEF, CM_DRAW, 1, TILE_CUR_BLOCK},
		{0x0f, CM_DRAW, 1, TILE_CUR_BLOCK},
		{CUR_UNDERLINE, CM_ERASE, 0, TILE_CUR_UNDERLINE},
		{CUR_SW | CUR_LOWER_HALF, CM_DRAW, 0, TILE_CUR_HALF},
		{CUR_INVERT_FG_BG | CUR_TWO_THIRDS, CM_DRAW, 1, TILE_CUR_TWO_THIRDS},
	};
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg);
	if (ok) {
		set_blitting_type(&rg.vc, &rg.info);
		/* Hardware-scrolled and viewed 4 rows back: the driver still gets the console's cell. */
		fb_display[VC].yscroll = 9;
		rg.vc.vc_x = 13;
		rg.vc.vc_y = 27;
		for (const auto &cs : cases) {
			rg.vc.vc_cursor_type = cs.type;
			rec.cursor = {};
			rg.ops.cursor(&rg.vc, &rg.info, cs.mode, 4, 14, 2);
			bool right = rec.cursor.sx == 13 && rec.cursor.sy == 27 &&
				     rec.cursor.mode == cs.want_mode && rec.cursor.shape == cs.want_shape &&
				     rec.cursor.fg == 14 && rec.cursor.bg == 2;
			if (!right)
				ktest_fail(t, __FILE__, __LINE__,
					   "type %#x mode %d: cursor (%u,%u) mode %u shape %u fg %u bg %u",
					   cs.type, cs.mode, rec.cursor.sx, rec.cursor.sy, rec.cursor.mode,
					   rec.cursor.shape, rec.cursor.fg, rec.cursor.bg);
		}
		KTEST_EXPECT_EQ(t, rec.cursor_calls, static_cast<int>(sizeof(cases) / sizeof(cases[0])));
		KTEST_EXPECT_EQ(t, pixel_calls, 0);
	}
	rig_free(&rg);
	console_unlock();
	KTEST_ASSERT(t, ok);
}

/* Loaded fonts: the driver's glyph limit refuses larger ones; an accepted one reaches the driver. */
void fbcon_render_tile_font_limit(struct ktest *t)
{
	Rig rg;
	console_lock();
	bool ok = rig_init(&rg);
	u8 *req = static_cast<u8 *>(kzalloc(512 * 32, GFP_KERNEL));
	if (ok && req) {
		for (u32 g = 0; g < 512; g++)
			req[g * 32 + 3] = static_cast<u8>(g);
		int saved_first = first_fb_vc, saved_last = last_fb_vc;
		first_fb_vc = 0;
		last_fb_vc = 62;
		set_blitting_type(&rg.vc, &rg.info);
		const u8 *before = fb_display[VC].fontdata;

		struct console_font big = {8, 16, 512, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&rg.vc, &big, 0), -EINVAL);
		KTEST_EXPECT(t, fb_display[VC].fontdata == before);
		KTEST_EXPECT_EQ(t, rg.vc.vc_hi_font_mask, 0);

		rec.tilemax = 512;
		KTEST_EXPECT_EQ(t, fbcon_set_font(&rg.vc, &big, 0), 0);
		KTEST_EXPECT_EQ(t, rg.vc.vc_hi_font_mask, 0x100);
		const u8 *loaded = fb_display[VC].fontdata;
		KTEST_EXPECT(t, loaded != before);

		/* The next renderer choice (a switch) hands the loaded font over. */
		set_blitting_type(&rg.vc, &rg.info);
		KTEST_EXPECT(t, rec.map.data == loaded);
		KTEST_EXPECT_EQ(t, rec.map.length, 512);
		KTEST_EXPECT_EQ(t, rec.map.data[16 * 300 + 3], 300 & 0xff);

		/* A limit below 256 refuses even the smallest font. */
		rec.tilemax = 255;
		struct console_font small = {8, 16, 256, req};
		KTEST_EXPECT_EQ(t, fbcon_set_font(&rg.vc, &small, 0), -EINVAL);
		KTEST_EXPECT(t, fb_display[VC].fontdata == loaded);
		first_fb_vc = saved_first;
		last_fb_vc = saved_last;
	}
	rig_free(&rg);
	console_unlock();
	kfree(req);
	KTEST_ASSERT(t, ok && req);
}

} // namespace

KTEST_SUITE(fbcon_render_tile,
	    KTEST_CASE(fbcon_render_tile_install),
	    KTEST_CASE(fbcon_render_tile_copy_and_fill),
	    KTEST_CASE(fbcon_render_tile_strings),
	    KTEST_CASE(fbcon_render_tile_cursor),
	    KTEST_CASE(fbcon_render_tile_font_limit));
