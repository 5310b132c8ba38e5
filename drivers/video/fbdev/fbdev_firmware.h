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
