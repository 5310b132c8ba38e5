/* Draws a monochrome bitmap or a palette-indexed image: frame buffers in I/O memory. */
#include "fb_draw.h"
#include <varno/export.h>

void cfb_imageblit(struct fb_info *p, const struct fb_image *image)
{
	fbdraw::imageblit<fbdraw::IoAccess>(p, image);
}
EXPORT_SYMBOL(cfb_imageblit);
