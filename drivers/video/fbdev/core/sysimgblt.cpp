/* Draws a monochrome bitmap or a palette-indexed image: frame buffers in system memory. */
#include "fb_draw.h"
#include <varno/export.h>

void sys_imageblit(struct fb_info *p, const struct fb_image *image)
{
	fbdraw::imageblit<fbdraw::SysAccess>(p, image);
}
EXPORT_SYMBOL(sys_imageblit);
