/*
 * Access to the 16-bit cells of a console's screen image. The image lives
 * either in ordinary memory (a console's own buffer) or in the text window
 * of a display adapter, which the kernel reaches through its direct
 * mapping; both take plain 16-bit loads and stores, and the copies go cell
 * by cell so an adapter never sees a byte-wide access.
 */
#pragma once
#include <varno/types.h>

static inline void scr_writew(u16 val, u16 *addr)
{
	*static_cast<volatile u16 *>(addr) = val;
}

static inline u16 scr_readw(const u16 *addr)
{
	return *static_cast<const volatile u16 *>(addr);
}

/* count is in bytes, as the screen operations measure it. */
static inline void scr_memsetw(u16 *s, u16 c, unsigned int count)
{
	for (count /= 2; count; count--)
		scr_writew(c, s++);
}

static inline void scr_memcpyw(u16 *d, const u16 *s, unsigned int count)
{
	for (count /= 2; count; count--)
		scr_writew(scr_readw(s++), d++);
}

/* Overlapping ranges allowed. */
static inline void scr_memmovew(u16 *d, const u16 *s, unsigned int count)
{
	if (d < s) {
		scr_memcpyw(d, s, count);
		return;
	}
	count /= 2;
	d += count;
	s += count;
	while (count--)
		scr_writew(scr_readw(--s), --d);
}
