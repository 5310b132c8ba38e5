/* Fills a rectangle with one colour (copy or exclusive or): frame buffers in I/O memory. */
#include "fb_draw.h"
#include <varno/export.h>

void cfb_fillrect(struct fb_info *p, const struct fb_fillrect *rect)
{
	fbdraw::fillrect<fbdraw::IoAccess>(p, rect, "cfb_fillrect");
}
EXPORT_SYMBOL(cfb_fillrect);
