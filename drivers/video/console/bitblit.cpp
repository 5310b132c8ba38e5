/*
 * The bit-blitting renderer of the frame-buffer console: upright text drawn
 * with the frame buffer's copyarea, fillrect and imageblit operations.
 */
#include "fbcon_render.h"

#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_buffer.h>

using namespace fbcon_render;

namespace {

/* Draws the depth-1 attributes into a copy of one glyph. */
void update_attr(u8 *dst, const u8 *src, int attribute, const struct vc_data *vc)
{
	// Reverse is applied last, so it inverts the underline together with the glyph. A font of 8 x
	// 16 gives cellsize 16 and offset 2, so bytes 14 and 15 become 0xff; bold turns 0x18 into 0x1c
	// by adding the byte shifted right by one.
	u32 width = font_pitch(vc);
	u32 cellsize = width * vc->vc_font.height;
	u32 offset = vc->vc_font.height < 10 ? 1 : 2;
	for (u32 i = 0; i < cellsize; i++) {
		u8 c = src[i];
		if ((attribute & GLYPH_ATTR_UNDERLINE) && i >= cellsize - offset * width)
			c = 0xff;
		if (attribute & GLYPH_ATTR_BOLD)
			c |= static_cast<u8>(c >> 1);
		if (attribute & GLYPH_ATTR_REVERSE)
			c = static_cast<u8>(~c);
		dst[i] = c;
	}
}

void bit_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
	       int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	struct fb_copyarea area;
	area.sx = static_cast<u32>(sx) * fw;
	area.sy = static_cast<u32>(sy) * fh;
	area.dx = static_cast<u32>(dx) * fw;
	area.dy = static_cast<u32>(dy) * fh;
	area.width = static_cast<u32>(width) * fw;
	area.height = static_cast<u32>(height) * fh;
	info->fbops->fb_copyarea(info, &area);
}

// Positions and sizes come in character cells and are multiplied by the font size. sy is already a
// row of the frame buffer, since fbcon_clear passes it through real_y.
void bit_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	struct fb_fillrect region;
	region.color = static_cast<u32>(erase_bg(vc, info));
	region.dx = static_cast<u32>(sx) * fw;
	region.dy = static_cast<u32>(sy) * fh;
	region.width = static_cast<u32>(width) * fw;
	region.height = static_cast<u32>(height) * fh;
	region.rop = ROP_COPY;
	info->fbops->fb_fillrect(info, &region);
}

/* Glyphs whose width is a whole number of bytes: each at its own byte column. */
void bit_putcs_aligned(struct vc_data *vc, struct fb_info *info, const u16 *s, int attr, u32 cnt,
		       u32 d_pitch, u32 s_pitch, u32 cellsize, struct fb_image *image, u8 *buf,
		       u8 *dst)
{
	u16 charmask = char_mask(vc);
	u32 idx = vc->vc_font.width >> 3;
	while (cnt--) {
		// The mask leaves the glyph number, and each glyph takes cellsize bytes: number 65 of an 8
		// x 16 font starts at byte 1040.
		const u8 *src = vc->vc_font.data + (scr_readw(s++) & charmask) * cellsize;
		if (attr) {
			update_attr(buf, src, attr, vc);
			src = buf;
		}
		if (idx == 1) {
			for (u32 i = 0; i < image->height; i++)
				dst[i * d_pitch] = src[i];
		} else {
			fb_pad_aligned_buffer(dst, d_pitch, const_cast<u8 *>(src), idx, image->height);
		}
		dst += s_pitch;
	}
	info->fbops->fb_imageblit(info, image);
}

/* Other widths: glyphs packed bit to bit. */
void bit_putcs_unaligned(struct vc_data *vc, struct fb_info *info, const u16 *s, int attr, u32 cnt,
			 u32 d_pitch, u32 s_pitch, u32 cellsize, struct fb_image *image, u8 *buf,
			 u8 *dst)
{
	u16 charmask = char_mask(vc);
	// shift_low counts the bits already used in the byte at dst. With width 12, s_pitch is 2 and
	// mod 4: after the first glyph dst moves 1 byte and shift_low is 4; the second ends on a byte
	// boundary, so dst moves 2 and shift_low returns to 0, which makes 3 bytes for 24 pixels.
	u32 shift_low = 0, mod = vc->vc_font.width % 8;
	u32 shift_high = 8;
	u32 idx = vc->vc_font.width >> 3;
	while (cnt--) {
		const u8 *src = vc->vc_font.data + (scr_readw(s++) & charmask) * cellsize;
		if (attr) {
			update_attr(buf, src, attr, vc);
			src = buf;
		}
		fb_pad_unaligned_buffer(dst, d_pitch, const_cast<u8 *>(src), idx, image->height,
					shift_high, shift_low, mod);
		shift_low += mod;
		dst += (shift_low >= 8) ? s_pitch : s_pitch - 1;
		shift_low &= 7;
		shift_high = 8 - shift_low;
	}
	info->fbops->fb_imageblit(info, image);
}

// Draws a run of cells as one-bit images, with up to maxcnt glyphs in each, a number derived from
// the size of info->pixmap. The attribute of the first cell is used for the whole run, so a run
// must not mix attributes.
void bit_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
	       int yy, int xx, int fg, int bg)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 s_pitch = font_pitch(vc);
	u32 cellsize = s_pitch * fh;
	u32 maxcnt = cellsize ? info->pixmap.size / cellsize : 0;
	u32 scan_align = info->pixmap.scan_align ? info->pixmap.scan_align - 1 : 0;
	u32 buf_align = info->pixmap.buf_align ? info->pixmap.buf_align - 1 : 0;
	u32 mod = fw % 8;
	if (!maxcnt || count <= 0 || !vc->vc_font.data)
		return;

	int attribute = get_attribute(info, scr_readw(s));
	u8 *buf = nullptr;
	if (attribute) {
		buf = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
		if (!buf)
			return;
	}

	struct fb_image image = {};
	image.fg_color = static_cast<u32>(fg);
	image.bg_color = static_cast<u32>(bg);
	image.dx = static_cast<u32>(xx) * fw;
	image.dy = static_cast<u32>(yy) * fh;
	image.height = fh;
	image.depth = 1;

	u32 left = static_cast<u32>(count);
	while (left) {
		u32 cnt = left > maxcnt ? maxcnt : left;
		image.width = fw * cnt;
		// Rows are rounded up to whole bytes and then to the scan alignment, which has to be a
		// power of two for the mask to work. Five glyphs of 8 pixels with an alignment of 4 need 5
		// bytes and get 8; an alignment of 0 adds no padding.
		u32 pitch = (((image.width + 7) >> 3) + scan_align) & ~scan_align;
		u32 size = (pitch * image.height + buf_align) & ~buf_align;
		u8 *dst = reinterpret_cast<u8 *>(fb_get_buffer_offset(info, &info->pixmap, size));
		image.data = reinterpret_cast<const char *>(dst);
		if (!mod)
			bit_putcs_aligned(vc, info, s, attribute, cnt, pitch, s_pitch, cellsize, &image,
					  buf, dst);
		else
			bit_putcs_unaligned(vc, info, s, attribute, cnt, pitch, s_pitch, cellsize,
					    &image, buf, dst);
		image.dx += cnt * fw;
		left -= cnt;
		s += cnt;
	}
	kfree(buf);
}

void bit_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
	u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
	// With xres 1366 and 170 columns of 8 pixels, rw is 6 and rs is 1360. These unsigned
	// subtractions wrap when the text is larger than the screen, which the comparisons before each
	// fill catch.
	u32 rw = info->var.xres - (vc->vc_cols * cw);
	u32 bh = info->var.yres - (vc->vc_rows * ch);
	u32 rs = info->var.xres - rw;
	u32 bs = info->var.yres - bh;
	struct fb_fillrect region = {};
	region.color = 0;
	region.rop = ROP_COPY;
	if (rw && !bottom_only && info->var.xres > vc->vc_cols * cw) {
		region.dx = info->var.xoffset + rs;
		region.dy = 0;
		region.width = rw;
		region.height = info->var.yres_virtual;
		info->fbops->fb_fillrect(info, &region);
	}
	if (bh && info->var.yres > vc->vc_rows * ch) {
		region.dx = info->var.xoffset;
		region.dy = info->var.yoffset + bs;
		region.width = rs;
		region.height = bh;
		info->fbops->fb_fillrect(info, &region);
	}
}

// Compares each cursor property with the copy in ops->cursor_state and marks the changed ones in
// set, then passes them on in a fresh fb_cursor. cursor_reset marks them all. set is cleared only
// at the end, so the marks survive an early return after a failed allocation.
void bit_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
		int bg)
{
	struct fbcon_ops *ops = ops_of(info);
	u32 w = font_pitch(vc), cellsize = w * vc->vc_font.height;
	int y = real_y(ops->p, static_cast<int>(vc->vc_y));
	int attribute;
	int use_sw = (vc->vc_cursor_type & 0x10) != 0;
	u16 charmask = char_mask(vc);
	if (!vc->vc_font.data)
		return;

	// In the scrolled-back view the cursor moves down with the text. Once it is past the last row
	// nothing is drawn, and cursor_flash 0 keeps the blink work from drawing it either.
	if (softback_lines) {
		if (y + softback_lines >= static_cast<int>(vc->vc_rows)) {
			mode = 0;
			ops->cursor_flash = 0;
			return;
		}
		y += softback_lines;
	}

	u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
	attribute = get_attribute(info, c);
	const u8 *src = vc->vc_font.data + ((c & charmask) * cellsize);

	if (ops->cursor_state.image.data != reinterpret_cast<const char *>(src) ||
	    ops->cursor_reset) {
		ops->cursor_state.image.data = reinterpret_cast<const char *>(src);
		ops->cursor_state.set |= FB_CUR_SETIMAGE;
	}
	if (attribute) {
		u8 *dst = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
		if (!dst)
			return;
		// The old copy is freed only after the new one exists. ops owns the copy until the next
		// glyph with attributes replaces it or free_ops runs.
		kfree(ops->cursor_data);
		ops->cursor_data = reinterpret_cast<char *>(dst);
		update_attr(dst, src, attribute, vc);
		src = dst;
	}
	if (ops->cursor_state.image.fg_color != static_cast<u32>(fg) ||
	    ops->cursor_state.image.bg_color != static_cast<u32>(bg) || ops->cursor_reset) {
		ops->cursor_state.image.fg_color = static_cast<u32>(fg);
		ops->cursor_state.image.bg_color = static_cast<u32>(bg);
		ops->cursor_state.set |= FB_CUR_SETCMAP;
	}
	if (ops->cursor_state.image.dx != vc->vc_font.width * vc->vc_x ||
	    ops->cursor_state.image.dy != vc->vc_font.height * static_cast<u32>(y) ||
	    ops->cursor_reset) {
		ops->cursor_state.image.dx = vc->vc_font.width * vc->vc_x;
		ops->cursor_state.image.dy = vc->vc_font.height * static_cast<u32>(y);
		ops->cursor_state.set |= FB_CUR_SETPOS;
	}
	if (ops->cursor_state.image.height != vc->vc_font.height ||
	    ops->cursor_state.image.width != vc->vc_font.width || ops->cursor_reset) {
		ops->cursor_state.image.height = vc->vc_font.height;
		ops->cursor_state.image.width = vc->vc_font.width;
		ops->cursor_state.set |= FB_CUR_SETSIZE;
	}
	if (ops->cursor_state.hot.x || ops->cursor_state.hot.y || ops->cursor_reset) {
		ops->cursor_state.hot.x = ops->cursor_state.hot.y = 0;
		ops->cursor_state.set |= FB_CUR_SETHOT;
	}

	if ((ops->cursor_state.set & FB_CUR_SETSIZE) ||
	    static_cast<int>(vc->vc_cursor_type) != ops->p->cursor_shape ||
	    !ops->cursor_state.mask || ops->cursor_reset) {
		u8 *mask = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
		if (!mask)
			return;
		kfree(const_cast<char *>(ops->cursor_state.mask));
		ops->cursor_state.mask = reinterpret_cast<const char *>(mask);
		ops->p->cursor_shape = static_cast<int>(vc->vc_cursor_type);
		ops->cursor_state.set |= FB_CUR_SETSHAPE;
		u32 fh = vc->vc_font.height;
		// The cursor fills the cell from the bottom: with 16 rows and cursor type 2, cur_height is
		// 2, so 14 rows of zeros are followed by 2 rows of 0xff.
		u32 cur_height = static_cast<u32>(fbcon_cursor_height(static_cast<int>(vc->vc_cursor_type),
								       static_cast<int>(fh)));
		u32 size = (fh - cur_height) * w;
		memset(mask, 0x00, size);
		memset(mask + size, 0xff, cur_height * w);
	}

	struct fb_cursor cursor = {};
	// This also remembers whether the cursor is shown; fb_flashcursor reads it to choose between
	// erasing and drawing.
	ops->cursor_state.enable = (mode == CM_ERASE) ? 0 : (use_sw ? 0 : 1);
	cursor.image.data = reinterpret_cast<const char *>(src);
	cursor.image.fg_color = ops->cursor_state.image.fg_color;
	cursor.image.bg_color = ops->cursor_state.image.bg_color;
	cursor.image.dx = ops->cursor_state.image.dx;
	cursor.image.dy = ops->cursor_state.image.dy;
	cursor.image.height = ops->cursor_state.image.height;
	cursor.image.width = ops->cursor_state.image.width;
	cursor.hot.x = ops->cursor_state.hot.x;
	cursor.hot.y = ops->cursor_state.hot.y;
	cursor.mask = ops->cursor_state.mask;
	cursor.enable = ops->cursor_state.enable;
	cursor.image.depth = 1;
	cursor.rop = ROP_XOR;
	cursor.set = ops->cursor_state.set;

	int err = -ENODEV;
	// The software cursor steps in both when the driver has no fb_cursor and when its fb_cursor
	// returns an error.
	if (info->fbops->fb_cursor)
		err = info->fbops->fb_cursor(info, &cursor);
	if (err)
		soft_cursor(info, &cursor);
	ops->cursor_reset = 0;
	ops->cursor_state.set = 0;
}

} // namespace

namespace fbcon_render {

// Pans to the offsets in ops->var and then reads them back from info->var, so that ops->var
// matches the frame buffer's own record even when the pan was refused.
int bit_update_start(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	int err = fb_pan_display(info, &ops->var);
	ops->var.xoffset = info->var.xoffset;
	ops->var.yoffset = info->var.yoffset;
	ops->var.vmode = info->var.vmode;
	return err;
}

} // namespace fbcon_render

// A null rotate_font tells fbcon_init and fbcon_switch that there are no glyphs to turn. With a
// nonzero rotation, fbcon_set_rotate runs on the table after the upright entries are in place.
extern "C" void fbcon_set_bitops(struct fbcon_ops *ops)
{
	ops->bmove = bit_bmove;
	ops->clear = bit_clear;
	ops->putcs = bit_putcs;
	ops->clear_margins = bit_clear_margins;
	ops->cursor = bit_cursor;
	ops->update_start = bit_update_start;
	ops->rotate_font = nullptr;
	if (ops->rotate)
		fbcon_set_rotate(ops);
}
