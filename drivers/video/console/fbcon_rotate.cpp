/*
 * Rotated text for the frame-buffer console: the rotated copy of the font,
 * the installer of the rotated renderers, and the parts the three rotated
 * renderers share (glyph strings stacked downward and the cursor).
 */
#include "fbcon_render.h"

#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_buffer.h>

using namespace fbcon_render;

namespace {

// Keeps the rotated font in ops->fontbuffer, keyed by the font's data pointer and con_rotate, so
// repeated calls for the same font return at once. Returns -EINVAL without font data and -ENOMEM
// if the buffer cannot grow.
int fbcon_rotate_font(struct fb_info *info, struct vc_data *vc)
{
	struct fbcon_ops *ops = ops_of(info);
	struct display *p = &fb_display[vc->vc_num];
	if (!vc->vc_font.data)
		return -EINVAL;
	if (vc->vc_font.data == ops->fontdata && p->con_rotate == ops->cur_rotate && ops->fontbuffer)
		return 0;

	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 len = static_cast<u32>(fbcon_glyph_count(p));
	u32 s_cellsize = font_pitch(vc) * fh;
	u32 d_cellsize = s_cellsize;
	// A quarter turn swaps the glyph's sides, so the bytes per glyph can change: a 12x22 font
	// takes 2 * 22 = 44 bytes upright, but 3 * 12 = 36 once turned.
	if (ops->rotate == FB_ROTATE_CW || ops->rotate == FB_ROTATE_CCW)
		d_cellsize = ((fh + 7) / 8) * fw;
	// Pending drawing must finish before the glyph buffer is freed or rewritten below.
	if (info->fbops->fb_sync)
		info->fbops->fb_sync(info);
	// The buffer grows but never shrinks; fd_size is its capacity, not the size of the current
	// font. The old buffer is freed after the new one is obtained, so a failed allocation leaves
	// the previous font and its keys intact.
	if (ops->fd_size < d_cellsize * len) {
		u8 *dst = static_cast<u8 *>(kmalloc(d_cellsize * len, GFP_KERNEL));
		if (!dst)
			return -ENOMEM;
		kfree(ops->fontbuffer);
		ops->fontbuffer = dst;
		ops->fd_size = d_cellsize * len;
	}
	ops->fontdata = vc->vc_font.data;
	ops->cur_rotate = p->con_rotate;

	const u8 *src = vc->vc_font.data;
	u8 *dst = ops->fontbuffer;
	// The rotate helpers only set bits, so stale pixels of the previous font have to be cleared
	// first.
	memset(dst, 0, ops->fd_size);
	for (u32 i = 0; i < len; i++) {
		switch (ops->rotate) {
		case FB_ROTATE_UD:
			rotate_ud(src, dst, fw, fh);
			break;
		case FB_ROTATE_CW:
			rotate_cw(src, dst, fw, fh);
			break;
		case FB_ROTATE_CCW:
			rotate_ccw(src, dst, fw, fh);
			break;
		}
		src += s_cellsize;
		dst += d_cellsize;
	}
	return 0;
}

} // namespace

namespace fbcon_render {

// Each cell becomes a block fh pixels wide and fw pixels high, placed below the one before. With
// backward set the string is read from its last cell to its first, so the last character ends up
// on top.
void rotated_putcs_stacked(struct vc_data *vc, struct fb_info *info, const unsigned short *s,
			   int count, bool backward, u32 dx, u32 dy, int fg, int bg,
			   void (*attr)(u8 *, const u8 *, int, const struct vc_data *))
{
	struct fbcon_ops *ops = ops_of(info);
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 gpitch = (fh + 7) / 8;
	u32 cellsize = gpitch * fw;
	// Zero when the cell is empty or one glyph exceeds the pixmap; nothing is drawn then.
	u32 maxcnt = cellsize ? info->pixmap.size / cellsize : 0;
	// Alignments become masks and so must be powers of two. With scan_align 4 the mask is 3, and a
	// glyph pitch of 2 is padded to 4 bytes.
	u32 scan_align = info->pixmap.scan_align ? info->pixmap.scan_align - 1 : 0;
	u32 buf_align = info->pixmap.buf_align ? info->pixmap.buf_align - 1 : 0;
	u16 charmask = char_mask(vc);
	if (!ops->fontbuffer || !maxcnt || count <= 0)
		return;
	if (backward)
		s += count - 1;
	// The first cell read decides the attribute of the whole string, so callers have to pass a run
	// of equal attributes.
	int attribute = get_attribute(info, scr_readw(s));
	u8 *buf = nullptr;
	if (attribute) {
		// One scratch glyph serves the whole string; the shared font buffer itself is never
		// altered.
		buf = static_cast<u8 *>(kmalloc(cellsize, GFP_KERNEL));
		if (!buf)
			return;
	}
	struct fb_image image = {};
	image.fg_color = static_cast<u32>(fg);
	image.bg_color = static_cast<u32>(bg);
	image.dx = dx;
	image.dy = dy;
	image.width = fh;
	image.depth = 1;
	u32 pitch = (gpitch + scan_align) & ~scan_align;
	u32 left = static_cast<u32>(count);
	while (left) {
		// Ten cells with maxcnt 4 go out as blits of 4, 4 and 2, each starting where the last one
		// ended.
		u32 cnt = left > maxcnt ? maxcnt : left;
		image.height = fw * cnt;
		u32 size = (pitch * image.height + buf_align) & ~buf_align;
		u8 *dst = reinterpret_cast<u8 *>(fb_get_buffer_offset(info, &info->pixmap, size));
		image.data = reinterpret_cast<const char *>(dst);
		for (u32 k = 0; k < cnt; k++) {
			const u8 *src = ops->fontbuffer + (scr_readw(s) & charmask) * cellsize;
			s = backward ? s - 1 : s + 1;
			if (attribute) {
				attr(buf, src, attribute, vc);
				src = buf;
			}
			fb_pad_aligned_buffer(dst, pitch, const_cast<u8 *>(src), gpitch, fw);
			dst += pitch * fw;
		}
		info->fbops->fb_imageblit(info, &image);
		image.dy += image.height;
		left -= cnt;
	}
	kfree(buf);
}

// Compares the wanted cursor with ops->cursor_state, flags what differs in set, and passes the
// result to the driver or to soft_cursor. An early return after a failed allocation leaves set and
// cursor_reset pending for the next call.
void rotated_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines,
		    int fg, int bg, int rotate)
{
	struct fbcon_ops *ops = ops_of(info);
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 upitch = font_pitch(vc);
	u32 ucellsize = upitch * fh;
	u32 cellsize = (rotate == FB_ROTATE_UD) ? ucellsize : ((fh + 7) / 8) * fw;
	u32 vx = vxres(vc, info), vy = vyres(vc, info);
	int y = real_y(ops->p, static_cast<int>(vc->vc_y));
	u16 charmask = char_mask(vc);
	int use_sw = (vc->vc_cursor_type & 0x10) != 0;
	if (!ops->fontbuffer)
		return;

	// In a scrolled-back view the live rows sit softback_lines lower. With 25 rows, a cursor on
	// row 20 is still drawn at 4 lines back, but at 5 it has left the screen.
	if (softback_lines) {
		if (y + softback_lines >= static_cast<int>(vc->vc_rows)) {
			ops->cursor_flash = 0;
			return;
		}
		y += softback_lines;
	}

	u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
	int attribute = get_attribute(info, c);
	const u8 *src = ops->fontbuffer + ((c & charmask) * cellsize);
	// The remembered pointer is the glyph in the font buffer, not the attribute copy made below,
	// so it stays comparable between calls.
	if (ops->cursor_state.image.data != reinterpret_cast<const char *>(src) ||
	    ops->cursor_reset) {
		ops->cursor_state.image.data = reinterpret_cast<const char *>(src);
		ops->cursor_state.set |= FB_CUR_SETIMAGE;
	}
	if (attribute) {
		// GFP_ATOMIC because this path must not sleep. cursor_data owns the copy until the next
		// one replaces it.
		u8 *dst = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
		if (!dst)
			return;
		kfree(ops->cursor_data);
		ops->cursor_data = reinterpret_cast<char *>(dst);
		if (rotate == FB_ROTATE_CW)
			cw_update_attr(dst, src, attribute, vc);
		else if (rotate == FB_ROTATE_UD)
			ud_update_attr(dst, src, attribute, vc);
		else
			ccw_update_attr(dst, src, attribute, vc);
		src = dst;
	}
	if (ops->cursor_state.image.fg_color != static_cast<u32>(fg) ||
	    ops->cursor_state.image.bg_color != static_cast<u32>(bg) || ops->cursor_reset) {
		ops->cursor_state.image.fg_color = static_cast<u32>(fg);
		ops->cursor_state.image.bg_color = static_cast<u32>(bg);
		ops->cursor_state.set |= FB_CUR_SETCMAP;
	}

	u32 px, py, w, h;
	// Clockwise, text row 0 lies at the right edge: with vx 1024, fh 16 and y 2, px is 1024 - 3 *
	// 16 = 976. Upside down mirrors both axes, and counter-clockwise counts columns up from the
	// bottom.
	if (rotate == FB_ROTATE_CW) {
		px = vx - (static_cast<u32>(y) + 1) * fh;
		py = fw * vc->vc_x;
		w = fh;
		h = fw;
	} else if (rotate == FB_ROTATE_UD) {
		px = vx - (vc->vc_x + 1) * fw;
		py = vy - (static_cast<u32>(y) + 1) * fh;
		w = fw;
		h = fh;
	} else {
		px = static_cast<u32>(y) * fh;
		py = vy - (vc->vc_x + 1) * fw;
		w = fh;
		h = fw;
	}
	if (ops->cursor_state.image.dx != px || ops->cursor_state.image.dy != py ||
	    ops->cursor_reset) {
		ops->cursor_state.image.dx = px;
		ops->cursor_state.image.dy = py;
		ops->cursor_state.set |= FB_CUR_SETPOS;
	}
	if (ops->cursor_state.image.height != h || ops->cursor_state.image.width != w ||
	    ops->cursor_reset) {
		ops->cursor_state.image.height = h;
		ops->cursor_state.image.width = w;
		ops->cursor_state.set |= FB_CUR_SETSIZE;
	}
	if (ops->cursor_state.hot.x || ops->cursor_state.hot.y || ops->cursor_reset) {
		ops->cursor_state.hot.x = ops->cursor_state.hot.y = 0;
		ops->cursor_state.set |= FB_CUR_SETHOT;
	}
	if ((ops->cursor_state.set & FB_CUR_SETSIZE) ||
	    static_cast<int>(vc->vc_cursor_type) != ops->p->cursor_shape ||
	    !ops->cursor_state.mask || ops->cursor_reset) {
		// Zeroed because the rotate helpers only set bits.
		u8 *mask = static_cast<u8 *>(kzalloc(cellsize, GFP_ATOMIC));
		if (!mask)
			return;
		u8 *tmp = static_cast<u8 *>(kmalloc(ucellsize, GFP_ATOMIC));
		if (!tmp) {
			kfree(mask);
			return;
		}
		u32 cur_height = static_cast<u32>(fbcon_cursor_height(static_cast<int>(vc->vc_cursor_type),
								       static_cast<int>(fh)));
		// The cursor is built upright as a bar at the cell's bottom, then turned like a glyph. For
		// fh 16, height 2 and a pitch of 1, bytes 0 to 13 are clear and 14 and 15 are set.
		u32 size = (fh - cur_height) * upitch;
		memset(tmp, 0x00, size);
		memset(tmp + size, 0xff, cur_height * upitch);
		if (rotate == FB_ROTATE_CW)
			rotate_cw(tmp, mask, fw, fh);
		else if (rotate == FB_ROTATE_UD)
			rotate_ud(tmp, mask, fw, fh);
		else
			rotate_ccw(tmp, mask, fw, fh);
		kfree(tmp);
		kfree(const_cast<char *>(ops->cursor_state.mask));
		ops->cursor_state.mask = reinterpret_cast<const char *>(mask);
		ops->p->cursor_shape = static_cast<int>(vc->vc_cursor_type);
		ops->cursor_state.set |= FB_CUR_SETSHAPE;
	}

	struct fb_cursor cursor = {};
	ops->cursor_state.enable = (mode == CM_ERASE) ? 0 : (use_sw ? 0 : 1);
	cursor.image = ops->cursor_state.image;
	cursor.image.data = reinterpret_cast<const char *>(src);
	cursor.image.depth = 1;
	cursor.hot = ops->cursor_state.hot;
	cursor.mask = ops->cursor_state.mask;
	cursor.enable = ops->cursor_state.enable;
	cursor.rop = ROP_XOR;
	cursor.set = ops->cursor_state.set;
	// Starting with an error makes a driver without fb_cursor fall through to soft_cursor, just as
	// a failing one does.
	int err = -ENODEV;
	if (info->fbops->fb_cursor)
		err = info->fbops->fb_cursor(info, &cursor);
	if (err)
		soft_cursor(info, &cursor);
	ops->cursor_reset = 0;
	ops->cursor_state.set = 0;
}

} // namespace fbcon_render

// ops->rotate must be set beforehand, as it selects the renderer. For any other value just the
// font hook is installed.
extern "C" void fbcon_set_rotate(struct fbcon_ops *ops)
{
	ops->rotate_font = fbcon_rotate_font;
	if (ops->rotate == FB_ROTATE_CW)
		fbcon_rotate_cw(ops);
	else if (ops->rotate == FB_ROTATE_UD)
		fbcon_rotate_ud(ops);
	else if (ops->rotate == FB_ROTATE_CCW)
		fbcon_rotate_ccw(ops);
}
