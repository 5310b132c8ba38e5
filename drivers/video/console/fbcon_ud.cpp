/*
 * The upside-down renderer: text on a screen turned 180 degrees. Console
 * rows run bottom to top, columns right to left.
 */
#include "fbcon_render.h"

#include <varno/slab.h>
#include <varno/vt_buffer.h>

using namespace fbcon_render;

namespace fbcon_render {

// src is a glyph from the rotated font buffer, so the underline, which sits at the bottom of an
// upright cell, takes the first rows here: one row for fonts under 10 lines, two otherwise. For an
// 8x16 font that is bytes 0 and 1 of 16. dst must hold a whole cell; ud_putcs passes a scratch
// buffer so that the font data stays unchanged.
void ud_update_attr(u8 *dst, const u8 *src, int attribute, const struct vc_data *vc)
{
	u32 width = font_pitch(vc);
	u32 cellsize = width * vc->vc_font.height;
	u32 offset = vc->vc_font.height < 10 ? 1 : 2;
	for (u32 i = 0; i < cellsize; i++) {
		u8 c = src[i];
		if ((attribute & GLYPH_ATTR_UNDERLINE) && i < offset * width)
			c = 0xff;
		// Bold thickens towards the higher bit, so 0x18 becomes 0x38. The bit shifted out of a
		// byte is not carried into its neighbour.
		if (attribute & GLYPH_ATTR_BOLD)
			c |= static_cast<u8>(c << 1);
		// Reverse comes last so that it inverts the finished glyph: an underline row of 0xff turns
		// into 0x00.
		if (attribute & GLYPH_ATTR_REVERSE)
			c = static_cast<u8>(~c);
		dst[i] = c;
	}
}

} // namespace fbcon_render

namespace {

void ud_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
	      int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 vx = vxres(vc, info), vy = vyres(vc, info);
	struct fb_copyarea area;
	// The turn makes the far edge of the block its near edge, hence sx + width and not sx. With vx
	// = 640, fw = 8, sx = 0 and width = 10 the area starts at 640 - 80 = 560.
	area.sx = vx - static_cast<u32>(sx + width) * fw;
	area.sy = vy - static_cast<u32>(sy + height) * fh;
	area.dx = vx - static_cast<u32>(dx + width) * fw;
	area.dy = vy - static_cast<u32>(dy + height) * fh;
	area.width = static_cast<u32>(width) * fw;
	area.height = static_cast<u32>(height) * fh;
	info->fbops->fb_copyarea(info, &area);
}

void ud_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 vx = vxres(vc, info), vy = vyres(vc, info);
	struct fb_fillrect region;
	region.color = static_cast<u32>(erase_bg(vc, info));
	// Mirrored by the end of the block, as in ud_bmove.
	region.dx = vx - static_cast<u32>(sx + width) * fw;
	region.dy = vy - static_cast<u32>(sy + height) * fh;
	region.width = static_cast<u32>(width) * fw;
	region.height = static_cast<u32>(height) * fh;
	region.rop = ROP_COPY;
	info->fbops->fb_fillrect(info, &region);
}

void ud_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
	      int yy, int xx, int fg, int bg)
{
	struct fbcon_ops *ops = ops_of(info);
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 vx = vxres(vc, info), vy = vyres(vc, info);
	u32 s_pitch = font_pitch(vc);
	u32 cellsize = s_pitch * fh;
	// Number of glyphs that fit in the pixmap at one byte-padded cell each; longer runs are drawn
	// in several blits.
	u32 maxcnt = cellsize ? info->pixmap.size / cellsize : 0;
	// Both alignments become masks (4 gives 3), which works for powers of two; 0 means no
	// alignment.
	u32 scan_align = info->pixmap.scan_align ? info->pixmap.scan_align - 1 : 0;
	u32 buf_align = info->pixmap.buf_align ? info->pixmap.buf_align - 1 : 0;
	u32 mod = fw % 8, idx = fw >> 3;
	u16 charmask = char_mask(vc);
	// Checked before anything is allocated. A maxcnt of 0 would also keep the loop below from ever
	// reducing left.
	if (!ops->fontbuffer || !maxcnt || count <= 0)
		return;
	// The last character of the run is the leftmost on the turned screen, so s starts there and
	// walks backwards.
	s += count - 1;
	// One attribute serves the whole run, so a run must not mix cells with different attributes.
	int attribute = get_attribute(info, scr_readw(s));
	u8 *buf = nullptr;
	if (attribute) {
		buf = static_cast<u8 *>(kmalloc(cellsize, GFP_KERNEL));
		if (!buf)
			return;
	}
	struct fb_image image = {};
	image.fg_color = static_cast<u32>(fg);
	image.bg_color = static_cast<u32>(bg);
	// Left edge of the run, which is the mirrored right edge of its last character.
	image.dx = vx - static_cast<u32>(xx + count) * fw;
	image.dy = vy - static_cast<u32>(yy + 1) * fh;
	image.height = fh;
	image.depth = 1;
	u32 left = static_cast<u32>(count);
	while (left) {
		u32 cnt = left > maxcnt ? maxcnt : left;
		image.width = fw * cnt;
		// 10 glyphs of 8 pixels need 10 bytes a row; with a scan_align of 4 the pitch becomes 12.
		u32 pitch = (((image.width + 7) >> 3) + scan_align) & ~scan_align;
		u32 size = (pitch * image.height + buf_align) & ~buf_align;
		u8 *dst = reinterpret_cast<u8 *>(fb_get_buffer_offset(info, &info->pixmap, size));
		image.data = reinterpret_cast<const char *>(dst);
		u32 shift_low = 0, shift_high = 8;
		for (u32 k = 0; k < cnt; k++) {
			const u8 *src = ops->fontbuffer + (scr_readw(s--) & charmask) * cellsize;
			if (attribute) {
				ud_update_attr(buf, src, attribute, vc);
				src = buf;
			}
			if (!mod) {
				if (idx == 1) {
					for (u32 i = 0; i < fh; i++)
						dst[i * pitch] = src[i];
				} else {
					fb_pad_aligned_buffer(dst, pitch, const_cast<u8 *>(src), idx, fh);
				}
				dst += s_pitch;
			} else {
				fb_pad_unaligned_buffer(dst, pitch, const_cast<u8 *>(src), idx, fh,
							shift_high, shift_low, mod);
				// For a 12-pixel font mod is 4 and s_pitch is 2. The first glyph ends in the
				// middle of a byte, so dst moves by 1 and the next glyph shares that byte; after
				// the second shift_low reaches 8, dst moves by 2 and the shift is 0 again.
				shift_low += mod;
				dst += (shift_low >= 8) ? s_pitch : s_pitch - 1;
				shift_low &= 7;
				shift_high = 8 - shift_low;
			}
		}
		info->fbops->fb_imageblit(info, &image);
		// The next batch holds earlier characters, which lie further right on the turned screen.
		image.dx += image.width;
		left -= cnt;
	}
	kfree(buf);
}

void ud_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
	u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
	struct fb_fillrect region = {};
	region.color = 0;
	region.rop = ROP_COPY;
	// Cells are anchored at the far right and bottom, so the leftover strip is at the left. It
	// spans the virtual height and thus stays clear while the display pans.
	if (!bottom_only && info->var.xres > vc->vc_cols * cw) {
		region.dx = info->var.xoffset;
		region.dy = 0;
		region.width = info->var.xres - vc->vc_cols * cw;
		region.height = info->var.yres_virtual;
		info->fbops->fb_fillrect(info, &region);
	}
	if (info->var.yres > vc->vc_rows * ch) {
		region.dx = info->var.xoffset;
		region.dy = info->var.yoffset;
		region.width = info->var.xres;
		region.height = info->var.yres - vc->vc_rows * ch;
		info->fbops->fb_fillrect(info, &region);
	}
}

void ud_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
	       int bg)
{
	rotated_cursor(vc, info, mode, softback_lines, fg, bg, FB_ROTATE_UD);
}

int ud_update_start(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	struct vc_data *vc = ops->currcon >= 0 ? vc_cons[ops->currcon].d : nullptr;
	u32 vx = vc ? vxres(vc, info) : info->var.xres;
	u32 vy = vc ? vyres(vc, info) : info->var.yres;
	// The offsets are mirrored in place in ops->var before bit_update_start runs. With vy = 960,
	// yres = 480 and a yoffset of 160 the result is 320; a yoffset of 600 gives -120, which wraps
	// to 840.
	int xoffset = static_cast<int>(vx - info->var.xres - ops->var.xoffset);
	int yoffset = static_cast<int>(vy - info->var.yres - ops->var.yoffset);
	if (yoffset < 0)
		yoffset += static_cast<int>(vy);
	ops->var.xoffset = static_cast<u32>(xoffset);
	ops->var.yoffset = static_cast<u32>(yoffset);
	return bit_update_start(info);
}

} // namespace

extern "C" void fbcon_rotate_ud(struct fbcon_ops *ops)
{
	ops->bmove = ud_bmove;
	ops->clear = ud_clear;
	ops->putcs = ud_putcs;
	ops->clear_margins = ud_clear_margins;
	ops->cursor = ud_cursor;
	ops->update_start = ud_update_start;
}
