/*
 * The made-up frame buffer and console the frame-buffer console's suites
 * draw on: an 8-bit pseudo-colour screen description with a system-memory
 * pixmap, console VC's display and console record over a cell buffer, and
 * the frame-buffer slot that makes the frame buffer the console's without
 * registering it. Callers hold the console lock.
 */
#pragma once
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/fb.h>
#include <varno/font.h>
#include <varno/string.h>
#include <uapi/varno/kd.h>

#include "../../drivers/video/console/fbcon.h"

namespace fbcon_rig {

constexpr int VC = 62; /* a console slot the boot never allocates */

/* xres x vyres pixels of one byte (yres shown), drawn through ops, with pixmap pix. */
inline void fb_init(struct fb_info *info, const struct fb_ops *ops, u32 xres, u32 yres, u32 vyres, u8 *pix,
		    struct fbcon_ops *par)
{
	info->fbops = ops;
	info->state = FB_STATE_RUNNING;
	info->var.bits_per_pixel = 8;
	info->var.xres = info->var.xres_virtual = xres;
	info->var.yres = yres;
	info->var.yres_virtual = vyres;
	info->var.red.length = info->var.green.length = info->var.blue.length = 8;
	info->fix.line_length = xres;
	info->fix.ypanstep = 1;
	info->fix.visual = FB_VISUAL_PSEUDOCOLOR;
	info->pixmap.addr = pix;
	info->pixmap.size = FB_PIXMAP_SIZE;
	info->pixmap.buf_align = info->pixmap.scan_align = info->pixmap.access_align = 1;
	info->pixmap.flags = FB_PIXMAP_SYSTEM;
	info->pixmap.blit_x = info->pixmap.blit_y = ~0u;
	info->fbcon_par = par;
}

/*
 * Console VC's display (what it held goes to *saved) with font and rows
 * text rows, and vc as a cols x rows console on cells, in front of nobody.
 */
inline struct display *console_init(struct display *saved, struct vc_data *vc, u16 *cells, u32 cols, u32 rows,
				    const struct font_desc *font, struct vc_data **nobody)
{
	*saved = fb_display[VC];
	memset(&fb_display[VC], 0, sizeof(struct display));
	struct display *p = &fb_display[VC];
	p->fontdata = static_cast<const u8 *>(font->data);
	p->scrollmode = SCROLL_MODE_MOVE;
	p->vrows = static_cast<int>(rows);

	vc->vc_num = VC;
	vc->vc_cols = cols;
	vc->vc_rows = rows;
	vc->vc_size_row = cols * 2;
	vc->vc_screenbuf = cells;
	vc->vc_screenbuf_size = cols * rows * 2;
	vc->vc_origin = reinterpret_cast<unsigned long>(cells);
	vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
	vc->vc_pos = vc->vc_origin;
	vc->vc_mode = KD_TEXT;
	vc->vc_can_do_color = 1;
	vc->vc_video_erase_char = 0x0720;
	vc->vc_font.width = static_cast<unsigned>(font->width);
	vc->vc_font.height = static_cast<unsigned>(font->height);
	vc->vc_font.charcount = 256;
	vc->vc_font.data = static_cast<unsigned char *>(const_cast<void *>(font->data));
	vc->vc_display_fg = nobody;
	/* No cursor: the blink timer of the console state is not set up here. */
	vc->vc_deccm = 0;
	vc->vc_bottom = rows;
	return p;
}

/* A free frame-buffer slot lent to a made-up frame buffer and mapped to console VC. */
struct Slot {
	int slot = -1;
	signed char saved_map;
	struct fb_info *saved_fb;
};

inline bool slot_take(Slot *s, struct fb_info *info)
{
	s->slot = -1;
	for (int i = FB_MAX - 1; i >= 0; i--) {
		if (!registered_fb[i]) {
			s->slot = i;
			break;
		}
	}
	if (s->slot < 0)
		return false;
	s->saved_fb = registered_fb[s->slot];
	registered_fb[s->slot] = info;
	s->saved_map = con2fb_map[VC];
	con2fb_map[VC] = static_cast<signed char>(s->slot);
	return true;
}

inline void slot_give_back(Slot *s)
{
	if (s->slot < 0)
		return;
	registered_fb[s->slot] = s->saved_fb;
	con2fb_map[VC] = s->saved_map;
}

} // namespace fbcon_rig
