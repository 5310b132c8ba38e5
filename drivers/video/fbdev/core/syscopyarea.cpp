/* Copies a rectangle; overlapping areas copy correctly: frame buffers in system memory. */
#include "fb_draw.h"
#include <varno/export.h>

void sys_copyarea(struct fb_info *p, const struct fb_copyarea *area)
{
	fbdraw::copyarea<fbdraw::SysAccess>(p, area);
}
EXPORT_SYMBOL(sys_copyarea);
