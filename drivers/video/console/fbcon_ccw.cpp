/*
 * The counter-clockwise renderer: text on a screen turned 90 degrees
 * counter-clockwise. Console rows run left to right, columns bottom to top.
 */
#include "fbcon_render.h"

#include <varno/slab.h>
#include <varno/vt_buffer.h>

using namespace fbcon_render;

namespace fbcon_render {

void ccw_update_attr(u8 *dst, const u8 *src, int attribute, const struct vc_data *vc)
{
	u32 fh = vc->vc_font.height;
	u32 width = (fh + 7) >> 3;
	u32 ul = fh < 10 ? 1 : 2;
	u32 mod = fh % 8;
	u32 msk = (1u << ul) - 1;
	if (mod)
		msk <<= (8 - mod);
	bool spill = mod && mod < ul && width > 1;
	for (u32 i = 0; i < vc->vc_font.width; i++) {
		for (u32 j = 0; j < width; j++) {
			u8 c = *src;
			if (attribute & GLYPH_ATTR_UNDERLINE) {
				if (j == width - 1)
					c |= static_cast<u8>(msk);
				if (spill && j == width - 2)
					c |= 0x01;
			}
			if ((attribute & GLYPH_ATTR_BOLD) && i)
				*(dst - width) |= c;
			if (attribute & GLYPH_ATTR_REVERSE)
				c = static_cast<u8>(~c);
			src++;
			*dst++ = c;
		}
	}
}

} // namespace fbcon_render

namespace {

void ccw_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
	       int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height, vy = vyres(vc, info);
	struct fb_copyarea area;
	area.sx = static_cast<u32>(sy) * fh;
	area.sy = vy - static_cast<u32>(sx + width) * fw;
	area.dx = static_cast<u32>(dy) * fh;
	area.dy = vy - static_cast<u32>(dx + width) * fw;
	area.width = static_cast<u32>(height) * fh;
	area.height = static_cast<u32>(width) * fw;
	info->fbops->fb_copyarea(info, &area);
}

void ccw_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height, vy = vyres(vc, info);
	struct fb_fillrect region;
	region.color = static_cast<u32>(erase_bg(vc, info));
	region.dx = static_cast<u32>(sy) * fh;
	region.dy = vy - static_cast<u32>(sx + width) * fw;
	region.width = static_cast<u32>(height) * fh;
	region.height = static_cast<u32>(width) * fw;
	region.rop = ROP_COPY;
	info->fbops->fb_fillrect(info, &region);
}

void ccw_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
	       int yy, int xx, int fg, int bg)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height, vy = vyres(vc, info);
	rotated_putcs_stacked(vc, info, s, count, true, static_cast<u32>(yy) * fh,
			      vy - static_cast<u32>(xx + count) * fw, fg, bg, ccw_update_attr);
}

void ccw_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
	u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
	struct fb_fillrect region = {};
	region.color = 0;
	region.rop = ROP_COPY;
	if (!bottom_only && info->var.yres > vc->vc_cols * cw) {
		region.dx = 0;
		region.dy = info->var.yoffset;
		region.width = info->var.xres_virtual;
		region.height = info->var.yres - vc->vc_cols * cw;
		info->fbops->fb_fillrect(info, &region);
	}
	if (info->var.xres > vc->vc_rows * ch) {
		region.dx = info->var.xoffset + vc->vc_rows * ch;
		region.dy = 0;
		region.width = info->var.xres - vc->vc_rows * ch;
		region.height = info->var.yres_virtual;
		info->fbops->fb_fillrect(info, &region);
	}
}

void ccw_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
		int bg)
{
	rotated_cursor(vc, info, mode, softback_lines, fg, bg, FB_ROTATE_CCW);
}

int ccw_update_start(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	struct vc_data *vc = ops->currcon >= 0 ? vc_cons[ops->currcon].d : nullptr;
	u32 vy = vc ? vyres(vc, info) : info->var.yres;
	u32 yoffset = vy - info->var.yres - ops->var.xoffset;
	u32 xoffset = ops->var.yoffset;
	ops->var.xoffset = xoffset;
	ops->var.yoffset = yoffset;
	return bit_update_start(info);
}

} // namespace

extern "C" void fbcon_rotate_ccw(struct fbcon_ops *ops)
{
	ops->bmove = ccw_bmove;
	ops->clear = ccw_clear;
	ops->putcs = ccw_putcs;
	ops->clear_margins = ccw_clear_margins;
	ops->cursor = ccw_cursor;
	ops->update_start = ccw_update_start;
}
