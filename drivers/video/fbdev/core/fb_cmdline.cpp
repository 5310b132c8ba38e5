/*
 * The "video=" boot option: "video=<driver>:<options>" gives one
 * frame-buffer driver its option string, "video=<mode>" sets the mode
 * string of every driver without its own entry, "video=ofonly" leaves only
 * the Open Firmware frame buffer on. Drivers ask with fb_get_options().
 */
#include <varno/fb_modes.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/string.h>

/* Pointers into the command line, in the order given. */
constinit char *video_options[FB_MAX_CMDLINE_OPTIONS];
constinit const char *fb_mode_option;
EXPORT_SYMBOL(fb_mode_option);
constinit int ofonly;

int fb_get_options(const char *name, char **option)
{
	char *opt = nullptr;
	int retval = 0;

	if (ofonly && strncmp(name, "offb", 4)) {
		retval = 1;
	} else {
		size_t len = strlen(name);
		/* The last entry for this driver wins. */
		for (char *entry : video_options)
			if (entry && !strncmp(entry, name, len) && entry[len] == ':')
				opt = entry + len + 1;

		if (!opt && option && fb_mode_option)
			opt = kstrdup(fb_mode_option, GFP_KERNEL);
		if (opt && !strncmp(opt, "off", 3))
			retval = 1;
	}

	if (option)
		*option = opt;
	return retval;
}
EXPORT_SYMBOL(fb_get_options);

int __init video_setup(char *options)
{
	if (!options || !*options)
		return 1;

	if (!strncmp(options, "ofonly", 6)) {
		ofonly = 1;
		return 1;
	}

	if (!strchr(options, ':')) {
		fb_mode_option = options;
		return 1;
	}

	/* A driver's entry; dropped when every slot is taken. */
	for (char *&slot : video_options) {
		if (!slot) {
			slot = options;
			break;
		}
	}
	return 1;
}
__setup("video=", video_setup);
