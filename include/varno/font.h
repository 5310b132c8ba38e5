/*
 * The built-in console fonts: the IBM VGA code page 437 glyphs at 8x8 and
 * 8x16, for consoles that draw their own characters (frame-buffer and EFI
 * consoles) and have no font loaded yet.
 */
#pragma once
#include <varno/types.h>

/*
 * One built-in font. data holds 256 glyphs one after another, each
 * height rows of DIV_ROUND_UP(width, 8) bytes, most significant bit leftmost.
 */
struct font_desc {
	int idx;
	const char *name;
	int width, height;
	const void *data;
	int pref;
};

#ifdef __cplusplus
extern "C" {
#endif
/* In table order: index 0 and index 1. */
extern const struct font_desc font_vga_8x8;
extern const struct font_desc font_vga_8x16;

/* The built-in font called exactly name, or NULL. */
const struct font_desc *find_font(const char *name);
/*
 * The built-in font that suits a screen of xres x yres best; font_w and
 * font_h are the widths and heights the caller can draw, bit n - 1 standing
 * for n pixels. Never NULL.
 */
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);
#ifdef __cplusplus
}
#endif
