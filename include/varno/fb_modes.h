/*
 * Video-mode tables and mode-selection state beyond <varno/fb.h>: the
 * default mode database, the VESA display-monitor-timing identifiers with
 * their EDID codes, the "video=" option state and coordinated video timings.
 */
#pragma once
#include <varno/fb.h>

constexpr int MODEDB_ENTRIES = 60;
constexpr int VESA_MODEDB_SIZE = 43;
constexpr int DMT_SIZE = 80;
constexpr int CEA_MODEDB_SIZE = 65;

/* Number of the "video=" driver option slots. */
constexpr int FB_MAX_CMDLINE_OPTIONS = 32;

/* A VESA display-monitor-timing identifier and its EDID codes. */
struct dmt_videomode {
	u32 dmt_id;
	u32 std_2byte_code;
	u32 cvt_3byte_code;
	const struct fb_videomode *mode; /* into vesa_modes, or NULL */
};

extern "C" {
/* The default database of fb_find_mode; entry 0 is its default mode. */
extern const struct fb_videomode modedb[MODEDB_ENTRIES];
extern const struct dmt_videomode dmt_modes[DMT_SIZE];
/* The sizes of the tables <varno/fb.h> declares. */
extern const struct fb_videomode vesa_modes[VESA_MODEDB_SIZE];
extern const struct fb_videomode cea_modes[CEA_MODEDB_SIZE];

/* "video=" state: the driver option strings, the global mode string, "ofonly". */
extern char *video_options[FB_MAX_CMDLINE_OPTIONS];
extern const char *fb_mode_option;
extern int ofonly;
/* The "video=" option handler: stores one value. */
int video_setup(char *options);

/* Coordinated video timings for mode's xres, yres, refresh and interlace bit: 0, or 1 on bad input. */
int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb);
}
