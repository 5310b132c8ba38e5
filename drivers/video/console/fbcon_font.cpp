/*
 * Fonts of the frame-buffer console: loading a font (shared between
 * consoles that load the same glyphs), reading it back, the built-in
 * default, copying another console's font, and the switch between 256 and
 * 512 glyphs.
 */
#include "fbcon_render.h"

#include <varno/crc32.h>
#include <varno/errno.h>
#include <varno/font.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_buffer.h>
#include <varno/vt_kern.h>
#include <uapi/varno/kd.h>

using namespace fbcon_render;

namespace {

constexpr size_t FONT_HEADER = FONT_EXTRA_WORDS * sizeof(int);

void free_loaded(const u8 *data)
{
	/*
	 * The rotated-glyph caches know their font by its address: forget it,
	 * or a font loaded later at the same address would be drawn with these
	 * glyphs (and this font's size).
	 */
	for (int i = 0; i < FB_MAX; i++) {
		struct fbcon_ops *ops = registered_fb[i] ? ops_of(registered_fb[i]) : nullptr;
		if (ops && ops->fontdata == data)
			ops->fontdata = nullptr;
	}
	kfree(const_cast<u8 *>(data) - FONT_HEADER);
}

/* The screen's columns and rows in cells of w by h pixels, exchanged on a console turned a quarter. */
void screen_cells(struct fb_info *info, int w, int h, u32 *cols, u32 *rows)
{
	const struct fbcon_ops *ops = ops_of(info);
	const bool turned = ops && (ops->rotate == 1 || ops->rotate == 3);

	*cols = (turned ? info->var.yres : info->var.xres) / static_cast<u32>(w);
	*rows = (turned ? info->var.xres : info->var.yres) / static_cast<u32>(h);
}

/*
 * Whether a font of w by h pixels leaves the console at least one cell each
 * way. A resize to 0 columns or rows keeps the old size, and glyphs of the
 * new size in the old cells would be drawn past the screen's memory.
 */
bool font_fits(const struct vc_data *vc, struct fb_info *info, int w, int h)
{
	if (!info || (static_cast<unsigned>(w) == vc->vc_font.width &&
		      static_cast<unsigned>(h) == vc->vc_font.height))
		return true;
	u32 cols, rows;
	screen_cells(info, w, h, &cols, &rows);
	return cols && rows;
}

} // namespace

extern "C" {

int fbcon_glyph_count(const struct display *p)
{
	return (p->userfont && p->fontdata) ? FNTCHARCNT(p->fontdata) : 256;
}

void fbcon_free_font(struct display *p, bool freefont)
{
	if (freefont && p->userfont && p->fontdata && --FNTREFCOUNT(p->fontdata) == 0)
		free_loaded(p->fontdata);
	p->fontdata = nullptr;
	p->userfont = 0;
}

void set_vc_hi_font(struct vc_data *vc, bool set)
{
	u16 *cp = reinterpret_cast<u16 *>(vc->vc_origin);
	u32 count = vc->vc_screenbuf_size / 2;
	if (set) {
		vc->vc_hi_font_mask = 0x100;
		if (vc->vc_can_do_color) {
			vc->vc_complement_mask <<= 1;
			vc->vc_s_complement_mask <<= 1;
		}
		if (vc->vc_can_do_color) {
			for (u32 i = 0; i < count; i++, cp++) {
				u16 c = scr_readw(cp);
				scr_writew(static_cast<u16>(((c & 0xff00) << 1) | (c & 0xff)), cp);
			}
			u16 c = vc->vc_video_erase_char;
			vc->vc_video_erase_char = static_cast<u16>(((c & 0xff00) << 1) | (c & 0xff));
			vc->vc_attr = static_cast<unsigned char>(vc->vc_attr << 1);
		} else {
			for (u32 i = 0; i < count; i++, cp++)
				scr_writew(static_cast<u16>(scr_readw(cp) & ~0x100), cp);
			vc->vc_video_erase_char = static_cast<u16>(vc->vc_video_erase_char & ~0x100);
		}
	} else {
		vc->vc_hi_font_mask = 0;
		if (vc->vc_can_do_color) {
			vc->vc_complement_mask >>= 1;
			vc->vc_s_complement_mask >>= 1;
			for (u32 i = 0; i < count; i++, cp++) {
				u16 c = scr_readw(cp);
				scr_writew(static_cast<u16>(((c & 0xfe00) >> 1) | (c & 0xff)), cp);
			}
			u16 c = vc->vc_video_erase_char;
			vc->vc_video_erase_char = static_cast<u16>(((c & 0xfe00) >> 1) | (c & 0xff));
			vc->vc_attr = static_cast<unsigned char>(vc->vc_attr >> 1);
		}
	}
}

int fbcon_do_set_font(struct vc_data *vc, int w, int h, u8 *data, int userfont)
{
	struct fb_info *info = fbcon_info_of(vc);
	struct display *p = &fb_display[vc->vc_num];
	const u8 *old_data = nullptr;

	if (!font_fits(vc, info, w, h))
		return -EINVAL;
	if (con_is_visible(vc) && softback_lines)
		fbcon_set_origin(vc);
	bool resize = static_cast<unsigned>(w) != vc->vc_font.width ||
		      static_cast<unsigned>(h) != vc->vc_font.height;
	if (p->userfont && p->fontdata)
		old_data = p->fontdata;

	p->fontdata = data;
	vc->vc_font.data = data;
	p->userfont = userfont;
	if (userfont)
		FNTREFCOUNT(data)++;
	vc->vc_font.width = static_cast<unsigned>(w);
	vc->vc_font.height = static_cast<unsigned>(h);
	int cnt = userfont ? FNTCHARCNT(data) : 256;
	vc->vc_font.charcount = static_cast<unsigned>(cnt);
	if (!vc->vc_hi_font_mask && cnt == 512)
		set_vc_hi_font(vc, true);
	else if (vc->vc_hi_font_mask && cnt == 256)
		set_vc_hi_font(vc, false);

	if (resize && info) {
		u32 cols, rows;
		screen_cells(info, w, h, &cols, &rows);
		vc_resize(vc, cols, rows);
		if (con_is_visible(vc) && softback_buf)
			fbcon_update_softback(vc);
	} else if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
		fbcon_clear_margins(vc, 0);
		redraw_screen(vc, 0);
	}

	if (old_data && --FNTREFCOUNT(old_data) == 0)
		free_loaded(old_data);
	return 0;
}

int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned int)
{
	struct fb_info *info = fbcon_info_of(vc);
	u32 w = font->width, h = font->height, charcount = font->charcount;
	if (!info || !font->data)
		return -EINVAL;
	if (charcount != 256 && charcount != 512)
		return -EINVAL;
	if (w < 1 || w > 32 || h < 1 || h > 32)
		return -EINVAL;
	if (!(info->pixmap.blit_x & (1u << (w - 1))) || !(info->pixmap.blit_y & (1u << (h - 1))))
		return -EINVAL;
	if ((info->flags & FB_INFO_TILEBLITTING) &&
	    static_cast<int>(charcount) > info->tileops->fb_get_tilemax(info))
		return -EINVAL;
	if (!font_fits(vc, info, static_cast<int>(w), static_cast<int>(h)))
		return -EINVAL;

	u32 pitch = (w + 7) / 8;
	u32 size = h * pitch * charcount;
	u8 *mem = static_cast<u8 *>(kmalloc(FONT_HEADER + size, GFP_KERNEL));
	if (!mem)
		return -ENOMEM;
	u8 *new_data = mem + FONT_HEADER;
	FNTSIZE(new_data) = static_cast<int>(size);
	FNTCHARCNT(new_data) = static_cast<int>(charcount);
	FNTREFCOUNT(new_data) = 0;
	for (u32 i = 0; i < charcount; i++)
		memcpy(new_data + i * h * pitch, font->data + i * 32 * pitch, h * pitch);
	FNTSUM(new_data) = static_cast<int>(crc32_le(0, new_data, size));

	/*
	 * Another console may already hold the same glyphs: share them. The
	 * glyph count must match too: 512 glyphs 8 rows high are as many bytes
	 * as 256 glyphs 16 rows high, and taking that font would give this
	 * console glyph indices past the end of its data.
	 */
	for (int i = first_fb_vc; i <= last_fb_vc && i < FBCON_MAX_CONSOLES; i++) {
		struct vc_data *tmp = vc_cons[i].d;
		const struct display *d = &fb_display[i];
		if (tmp && d->userfont && d->fontdata && FNTSUM(d->fontdata) == FNTSUM(new_data) &&
		    FNTSIZE(d->fontdata) == static_cast<int>(size) &&
		    FNTCHARCNT(d->fontdata) == static_cast<int>(charcount) && tmp->vc_font.width == w &&
		    !memcmp(d->fontdata, new_data, size)) {
			kfree(mem);
			new_data = const_cast<u8 *>(d->fontdata);
			break;
		}
	}
	return fbcon_do_set_font(vc, static_cast<int>(w), static_cast<int>(h), new_data, 1);
}

int fbcon_get_font(struct vc_data *vc, struct console_font *font)
{
	const u8 *fontdata = vc->vc_font.data;
	u8 *data = font->data;
	font->width = vc->vc_font.width;
	font->height = vc->vc_font.height;
	font->charcount = vc->vc_hi_font_mask ? 512 : 256;
	if (!data || !fontdata)
		return 0;
	u32 pitch = (font->width + 7) / 8;
	u32 row_bytes = pitch > 4 ? 4 : pitch;
	u32 slot = 32 * row_bytes;
	for (u32 i = 0; i < font->charcount; i++) {
		for (u32 r = 0; r < font->height; r++)
			memcpy(data + r * row_bytes, fontdata + r * pitch, row_bytes);
		memset(data + font->height * row_bytes, 0, slot - font->height * row_bytes);
		data += slot;
		fontdata += pitch * font->height;
	}
	return 0;
}

int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name)
{
	struct fb_info *info = fbcon_info_of(vc);
	const struct font_desc *f;
	if (!info)
		return -EINVAL;
	if (!name)
		f = get_default_font(static_cast<int>(info->var.xres), static_cast<int>(info->var.yres),
				     info->pixmap.blit_x, info->pixmap.blit_y);
	else if (!(f = find_font(name)))
		return -ENOENT;
	font->width = static_cast<unsigned>(f->width);
	font->height = static_cast<unsigned>(f->height);
	return fbcon_do_set_font(vc, f->width, f->height,
				 static_cast<u8 *>(const_cast<void *>(f->data)), 0);
}

int fbcon_copy_font(struct vc_data *vc, int con)
{
	if (con < 0 || con >= FBCON_MAX_CONSOLES)
		return -EINVAL;
	struct display *od = &fb_display[con];
	if (od->fontdata == vc->vc_font.data)
		return 0;
	/* A console that never had a font has nothing to give. */
	if (!od->fontdata)
		return -EINVAL;
	/* The glyphs are read with the size they were made for. */
	struct vc_data *src = vc_cons[con].d;
	unsigned int w = src ? src->vc_font.width : vc->vc_font.width;
	unsigned int h = src ? src->vc_font.height : vc->vc_font.height;
	return fbcon_do_set_font(vc, static_cast<int>(w), static_cast<int>(h),
				 const_cast<u8 *>(od->fontdata), od->userfont);
}

} // extern "C"
