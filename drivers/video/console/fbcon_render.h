/*
 * Helpers the frame-buffer console's renderers share: attribute decoding at
 * colour depth 1, the erase colours, glyph addressing and the bit operations
 * of the rotated glyph patterns.
 */
#pragma once
#include "fbcon.h"

namespace fbcon_render {

inline struct fbcon_ops *ops_of(struct fb_info *info)
{
	return info ? static_cast<struct fbcon_ops *>(info->fbcon_par) : nullptr;
}

/* Attributes the renderer must draw itself: only at depth 1, where colours cannot show them. */
inline int get_attribute(struct fb_info *info, u16 c)
{
	int attribute = 0;
	if (fb_get_color_depth(&info->var, &info->fix) == 1) {
		if (c & 0x0400)
			attribute |= GLYPH_ATTR_UNDERLINE;
		if (c & 0x0800)
			attribute |= GLYPH_ATTR_REVERSE;
		if (c & 0x0200)
			attribute |= GLYPH_ATTR_BOLD;
	}
	return attribute;
}

/* The all-ones value of the longest colour component at depth 1. */
inline int mono_col(struct fb_info *info)
{
	u32 len = info->var.green.length;
	if (info->var.red.length > len)
		len = info->var.red.length;
	if (info->var.blue.length > len)
		len = info->var.blue.length;
	return static_cast<int>(((1u << len) - 1) & 0xff);
}

/* Background colour of the erase character. */
inline int erase_bg(struct vc_data *vc, struct fb_info *info)
{
	u16 c = vc->vc_video_erase_char;
	if (fb_get_color_depth(&info->var, &info->fix) == 1) {
		int col = mono_col(info);
		int bg = (c & 0x0800) ? col : 0;
		if (info->fix.visual == FB_VISUAL_MONO01)
			bg = (c & 0x0800) ? 0 : col;
		return bg;
	}
	return c >> (vc->vc_hi_font_mask ? 13 : 12);
}

/* Foreground colour of the erase character (the tile renderer's fills). */
inline int erase_fg(struct vc_data *vc, struct fb_info *info)
{
	u16 c = vc->vc_video_erase_char;
	if (fb_get_color_depth(&info->var, &info->fix) == 1) {
		int col = mono_col(info);
		return erase_bg(vc, info) ? 0 : col;
	}
	return (c >> (vc->vc_hi_font_mask ? 9 : 8)) & 0xf;
}

inline u16 char_mask(const struct vc_data *vc)
{
	return vc->vc_hi_font_mask ? 0x1ff : 0xff;
}

inline u32 font_pitch(const struct vc_data *vc)
{
	return (vc->vc_font.width + 7) / 8;
}

/* Pattern bits: row-major, rows `pitch` bits wide, most significant bit first. */
inline int pattern_test_bit(u32 x, u32 y, u32 pitch, const u8 *pat)
{
	u32 index = y * pitch + x;
	return pat[index / 8] & (0x80 >> (index % 8));
}

inline void pattern_set_bit(u32 x, u32 y, u32 pitch, u8 *pat)
{
	u32 index = y * pitch + x;
	pat[index / 8] |= static_cast<u8>(0x80 >> (index % 8));
}

/* Rotations of one glyph of width x height pixels into out (zeroed by the caller). */
inline void rotate_ud(const u8 *in, u8 *out, u32 width, u32 height)
{
	u32 shift = (8 - (width % 8)) & 7;
	width = (width + 7) & ~7u;
	for (u32 i = 0; i < height; i++)
		for (u32 j = 0; j < width - shift; j++)
			if (pattern_test_bit(j, i, width, in))
				pattern_set_bit(width - 1 - j - shift, height - 1 - i, width, out);
}

inline void rotate_cw(const u8 *in, u8 *out, u32 width, u32 height)
{
	u32 shift = (8 - (height % 8)) & 7;
	u32 width8 = (width + 7) & ~7u;
	u32 height8 = (height + 7) & ~7u;
	for (u32 i = 0; i < height; i++)
		for (u32 j = 0; j < width; j++)
			if (pattern_test_bit(j, i, width8, in))
				pattern_set_bit(height8 - 1 - i - shift, j, height8, out);
}

inline void rotate_ccw(const u8 *in, u8 *out, u32 width, u32 height)
{
	u32 shift = (8 - (width % 8)) & 7;
	u32 width8 = (width + 7) & ~7u;
	u32 height8 = (height + 7) & ~7u;
	for (u32 i = 0; i < height; i++)
		for (u32 j = 0; j < width; j++)
			if (pattern_test_bit(j, i, width8, in))
				pattern_set_bit(i, width8 - 1 - j - shift, height8, out);
}

/* Shared by the upright and rotated renderers. */
int bit_update_start(struct fb_info *info);

} // namespace fbcon_render

namespace fbcon_render {

/* Virtual width and height the rotated renderers map cells onto. */
inline u32 vxres(const struct vc_data *vc, const struct fb_info *info)
{
	int mode = fb_display[vc->vc_num].scrollmode;
	if (mode == SCROLL_MODE_MOVE || mode == SCROLL_MODE_REDRAW || !info->fix.xpanstep)
		return info->var.xres;
	return info->var.xres_virtual;
}

inline u32 vyres(const struct vc_data *vc, const struct fb_info *info)
{
	int mode = fb_display[vc->vc_num].scrollmode;
	if (mode == SCROLL_MODE_MOVE || mode == SCROLL_MODE_REDRAW)
		return info->var.yres;
	return info->var.yres_virtual;
}

/* Depth-1 attributes drawn into a copy of one rotated glyph. */
void cw_update_attr(u8 *dst, const u8 *src, int attribute, const struct vc_data *vc);
void ud_update_attr(u8 *dst, const u8 *src, int attribute, const struct vc_data *vc);
void ccw_update_attr(u8 *dst, const u8 *src, int attribute, const struct vc_data *vc);

/* The cursor of the rotated renderers (rotate 1, 2 or 3). */
void rotated_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines,
		    int fg, int bg, int rotate);

/* Draws chunks of rotated glyphs stacked downward (clockwise and counter-clockwise). */
void rotated_putcs_stacked(struct vc_data *vc, struct fb_info *info, const unsigned short *s,
			   int count, bool backward, u32 dx, u32 dy, int fg, int bg,
			   void (*attr)(u8 *, const u8 *, int, const struct vc_data *));

} // namespace fbcon_render
