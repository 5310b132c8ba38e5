/*
 * The tile renderer of the frame-buffer console: for drivers that draw text
 * themselves. The driver is handed the console's font once and afterwards
 * only sees cell coordinates and glyph indices through its tile operations.
 */
#include "fbcon_render.h"

#include <varno/vt_buffer.h>

using namespace fbcon_render;

namespace {

void tile_bmove(struct vc_data *, struct fb_info *info, int sy, int sx, int dy, int dx,
		int height, int width)
{
	struct fb_tilearea area;
	area.sx = static_cast<u32>(sx);
	area.sy = static_cast<u32>(sy);
	area.dx = static_cast<u32>(dx);
	area.dy = static_cast<u32>(dy);
	area.width = static_cast<u32>(width);
	area.height = static_cast<u32>(height);
	info->tileops->fb_tilecopy(info, &area);
}

void tile_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
	struct fb_tilerect rect;
	rect.index = vc->vc_video_erase_char & char_mask(vc);
	rect.fg = static_cast<u32>(erase_fg(vc, info));
	rect.bg = static_cast<u32>(erase_bg(vc, info));
	rect.sx = static_cast<u32>(sx);
	rect.sy = static_cast<u32>(sy);
	rect.width = static_cast<u32>(width);
	rect.height = static_cast<u32>(height);
	rect.rop = ROP_COPY;
	info->tileops->fb_tilefill(info, &rect);
}

void tile_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
		int yy, int xx, int fg, int bg)
{
	if (count <= 0)
		return;
	u32 n = static_cast<u32>(count);
	/* The indices are staged in the pixmap like the glyph images of the bit renderer. */
	u32 *indices = reinterpret_cast<u32 *>(
		fb_get_buffer_offset(info, &info->pixmap, n * static_cast<u32>(sizeof(u32))));
	u16 charmask = char_mask(vc);
	for (u32 i = 0; i < n; i++)
		indices[i] = scr_readw(s + i) & charmask;

	struct fb_tileblit blit;
	blit.sx = static_cast<u32>(xx);
	blit.sy = static_cast<u32>(yy);
	blit.width = n;
	blit.height = 1;
	blit.fg = static_cast<u32>(fg);
	blit.bg = static_cast<u32>(bg);
	blit.length = n;
	blit.indices = indices;
	info->tileops->fb_tileblit(info, &blit);
}

void tile_clear_margins(struct vc_data *, struct fb_info *, int)
{
	/* The driver owns every pixel outside the cells. */
}

u32 tile_shape(const struct vc_data *vc)
{
	switch (vc->vc_cursor_type & 0x0f) {
	case CUR_NONE:
		return TILE_CUR_NONE;
	case CUR_UNDERLINE:
		return TILE_CUR_UNDERLINE;
	case CUR_LOWER_THIRD:
		return TILE_CUR_THIRD;
	case CUR_LOWER_HALF:
		return TILE_CUR_HALF;
	case CUR_TWO_THIRDS:
		return TILE_CUR_TWO_THIRDS;
	default:
		return TILE_CUR_BLOCK;
	}
}

/*
 * The driver places the cursor by the console's own coordinates: hardware
 * scrolling and the scroll-back view do not move it.
 */
void tile_cursor(struct vc_data *vc, struct fb_info *info, int mode, int, int fg, int bg)
{
	struct fb_tilecursor cursor;
	bool sw = vc->vc_cursor_type & CUR_SW;
	cursor.sx = vc->vc_x;
	cursor.sy = vc->vc_y;
	cursor.mode = (mode == CM_ERASE || sw) ? 0 : 1;
	cursor.fg = static_cast<u32>(fg);
	cursor.bg = static_cast<u32>(bg);
	cursor.shape = tile_shape(vc);
	info->tileops->fb_tilecursor(info, &cursor);
}

} // namespace

extern "C" void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info)
{
	struct fbcon_ops *ops = ops_of(info);
	ops->bmove = tile_bmove;
	ops->clear = tile_clear;
	ops->putcs = tile_putcs;
	ops->clear_margins = tile_clear_margins;
	ops->cursor = tile_cursor;
	ops->update_start = bit_update_start;
	/* rotate_font stays as it is: tiles are never drawn rotated by the console. */

	if (ops->p) {
		struct fb_tilemap map;
		map.width = vc->vc_font.width;
		map.height = vc->vc_font.height;
		map.depth = 1;
		map.length = static_cast<u32>(fbcon_glyph_count(ops->p));
		map.data = ops->p->fontdata;
		info->tileops->fb_settile(info, &map);
	}
}
