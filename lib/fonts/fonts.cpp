/* The built-in console fonts and the choice among them. */
#include <varno/font.h>
#include <varno/string.h>

#include "font_data.h"

extern "C" constinit const struct font_desc font_vga_8x8 = {
	.idx = 0,
	.name = "VGA8x8",
	.width = 8,
	.height = 8,
	.data = font_vga_8x8_data,
	.pref = 0,
};

extern "C" constinit const struct font_desc font_vga_8x16 = {
	.idx = 1,
	.name = "VGA8x16",
	.width = 8,
	.height = 16,
	.data = font_vga_8x16_data,
	.pref = 0,
};

/* Order matters: get_default_font keeps the earlier font on a tie. */
static constinit const struct font_desc *const fonts[] = {
	&font_vga_8x8,
	&font_vga_8x16,
};

extern "C" const struct font_desc *find_font(const char *name)
{
	for (const struct font_desc *f : fonts)
		if (!strcmp(f->name, name))
			return f;
	return NULL;
}

/* Whether the caller's size masks (bit n - 1 for n pixels) allow f. */
static bool font_size_allowed(const struct font_desc *f, u32 font_w, u32 font_h)
{
	if (f->width < 1 || f->width > 32 || f->height < 1 || f->height > 32)
		return false;
	return (font_w >> (f->width - 1) & 1) && (font_h >> (f->height - 1) & 1);
}

extern "C" const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h)
{
	const struct font_desc *best = NULL;
	int best_score = -10000;

	/* Low screens want the small font, tall ones the big one; xres does not matter. */
	for (const struct font_desc *f : fonts) {
		int score = f->pref;

		if ((yres < 400) == (f->height <= 8))
			score += 1000;
		if (font_size_allowed(f, font_w, font_h))
			score += 1000;
		if (score > best_score) {
			best = f;
			best_score = score;
		}
	}
	return best;
}
