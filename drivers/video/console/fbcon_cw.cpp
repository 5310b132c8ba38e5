/*
 * The clockwise renderer: text on a screen turned 90 degrees clockwise.
 * Console rows run right to left, columns top to bottom.
 */
#include "fbcon_render.h"

#include <varno/slab.h>
#include <varno/vt_buffer.h>

using namespace fbcon_render;

namespace fbcon_render {

void cw_update_attr(u8 *dst, const u8 *src, int attribute, const struct vc_data *vc)
{
	u32 width = (vc->vc_font.height + 7) >> 3;
	u8 msk = vc->vc_font.height < 10 ? 0x80 : 0xc0;
	for (u32 i = 0; i < vc->vc_font.width; i++) {
		for (u32 j = 0; j < width; j++) {
			u8 c = *src;
			if ((attribute & GLYPH_ATTR_UNDERLINE) && j == 0)
				c |= msk;
			if ((attribute & GLYPH_ATTR_BOLD) && i)
				c |= *(src - width);
			if (attribute & GLYPH_ATTR_REVERSE)
				c = static_cast<u8>(~c);
			src++;
			*dst++ = c;
		}
	}
}

} // namespace fbcon_render

namespace {

void cw_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
	      int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height, vx = vxres(vc, info);
	struct fb_copyarea area;
	area.sx = vx - static_cast<u32>(sy + height) * fh;
	area.sy = static_cast<u32>(sx) * fw;
	area.dx = vx - static_cast<u32>(dy + height) * fh;
	area.dy = static_cast<u32>(dx) * fw;
	area.width = static_cast<u32>(height) * fh;
	area.height = static_cast<u32>(width) * fw;
	info->fbops->fb_copyarea(info, &area);
}

void cw_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height, vx = vxres(vc, info);
	struct fb_fillrect region;
	region.color = static_cast<u32>(erase_bg(vc, info));
	region.dx = vx - static_cast<u32>(sy + height) * fh;
	region.dy = static_cast<u32>(sx) * fw;
	region.width = static_cast<u32>(height) * fh;
	region.height = static_cast<u32>(width) * fw;
	region.rop = ROP_COPY;
	info->fbops->fb_fillrect(info, &region);
}

void cw_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
	      int yy, int xx, int fg, int bg)
{
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height, vx = vxres(vc, info);
	rotated_putcs_stacked(vc, info, s, count, false, vx - static_cast<u32>(yy + 1) * fh,
			      static_cast<u32>(xx) * fw, fg, bg, cw_update_attr);
}

void cw_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
	u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
	struct fb_fillrect region = {};
	region.color = 0;
	region.rop = ROP_COPY;
	if (!bottom_only && info->var.yres > vc->vc_cols * cw) {
		region.dx = 0;
		region.dy = info->var.yoffset + vc->vc_cols * cw;
		region.width = info->var.xres_virtual;
		region.height = info->var.yres - vc->vc_cols * cw;
		info->fbops->fb_fillrect(info, &region);
	}
	if (info->var.xres > vc->vc_rows * ch) {
		region.dx = info->var.xoffset;
		region.dy = info->var.yoffset;
		region.width = info->var.xres - vc->vc_rows * ch;
		region.height = info->var.yres;
		info->fbops->fb_fillrect(info, &region);
	}
}

void cw_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
	       int bg)
{
	rotated_cursor(vc, info, mode, softback_lines, fg, bg, FB_ROTATE_CW);
}

int cw_update_start(struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	struct vc_data *vc = ops->currcon >= 0 ? vc_cons[ops->currcon].d : nullptr;
	u32 vx = vc ? vxres(vc, info) : info->var.xres;
	u32 xoffset = vx - (info->var.xres + ops->var.yoffset);
	u32 yoffset = ops->var.xoffset;
	ops->var.xoffset = xoffset;
	ops->var.yoffset = yoffset;
	return bit_update_start(info);
}

} // namespace

extern "C" void fbcon_rotate_cw(struct fbcon_ops *ops)
{
	ops->bmove = cw_bmove;
	ops->clear = cw_clear;
	ops->putcs = cw_putcs;
	ops->clear_margins = cw_clear_margins;
	ops->cursor = cw_cursor;
	ops->update_start = cw_update_start;
}
