/* Fills a rectangle with one colour (copy or exclusive or): frame buffers in system memory. */
#include "fb_draw.h"
#include <varno/export.h>

void sys_fillrect(struct fb_info *p, const struct fb_fillrect *rect)
{
	fbdraw::fillrect<fbdraw::SysAccess>(p, rect, "sys_fillrect");
}
EXPORT_SYMBOL(sys_fillrect);
