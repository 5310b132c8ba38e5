/* Copies a rectangle; overlapping areas copy correctly: frame buffers in I/O memory. */
#include "fb_draw.h"
#include <varno/export.h>

void cfb_copyarea(struct fb_info *p, const struct fb_copyarea *area)
{
	fbdraw::copyarea<fbdraw::IoAccess>(p, area);
}
EXPORT_SYMBOL(cfb_copyarea);
