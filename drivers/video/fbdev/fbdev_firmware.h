/* Shared by the firmware frame-buffer drivers. */
#pragma once
#include <varno/slab.h>
#include <varno/string.h>

/*
 * Hands the items of a driver's "video=" option text to its parser, on a
 * copy: the parser cuts the text up, and the option text stays as given.
 */
template <class Parse>
void fbdev_apply_options(const char *option, Parse parse)
{
	if (!option)
		return;
	char *copy = kstrdup(option, GFP_KERNEL);
	if (!copy)
		return;
	parse(copy);
	kfree(copy);
}

/*
 * Whether a visible row of the boot mode fits in its line: a line length
 * shorter than xres pixels would draw every row into the next one and the
 * last row past the mode's memory, which is all that may be mapped.
 */
inline bool fbdev_row_fits(unsigned int xres, unsigned int bpp, unsigned int line_length)
{
	return static_cast<unsigned long>(xres) * bpp <= static_cast<unsigned long>(line_length) * 8;
}
