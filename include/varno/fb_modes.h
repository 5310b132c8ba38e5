/*
 * Video modes and monitor descriptions of the frame-buffer layer: the mode
 * record and the per-frame-buffer mode lists, the built-in mode tables, mode
 * selection from a user's mode string and the "video=" option, coordinated
 * video timings, and what a monitor's EDID says (its modes and limits, and
 * the generalised timing formula for modes named only by size and rate).
 */
#pragma once
#include <varno/list.h>
#include <varno/types.h>

struct fb_info;
struct fb_var_screeninfo;
struct device;

/* flag bits of fb_videomode: where a mode came from. */
constexpr u32 FB_MODE_DETAILED = 0x1;   /* an EDID detailed timing */
constexpr u32 FB_MODE_STANDARD = 0x2;   /* an EDID standard timing */
constexpr u32 FB_MODE_VESA = 0x4;       /* a row of vesa_modes */
constexpr u32 FB_MODE_CALCULATED = 0x8; /* computed with the timing formula */
constexpr u32 FB_MODE_FIRST = 0x10;     /* the monitor's preferred mode */
constexpr u32 FB_MODE_FROM_VAR = 0x20;  /* converted from a screen record */

/*
 * One video mode. Timings are in pixels (horizontal) and lines (vertical),
 * pixclock in picoseconds per pixel. sync and vmode use the user bits of
 * <uapi/varno/fb.h> (FB_SYNC_*, FB_VMODE_*).
 */
struct fb_videomode {
	const char *name; /* may be NULL */
	u32 refresh;      /* Hz */
	u32 xres;
	u32 yres;
	u32 pixclock;
	u32 left_margin;
	u32 right_margin;
	u32 upper_margin;
	u32 lower_margin;
	u32 hsync_len;
	u32 vsync_len;
	u32 sync;
	u32 vmode;
	u32 flag;
};

/* A node of a frame buffer's mode list (fb_info.modelist). */
struct fb_modelist {
	struct list_head list;
	struct fb_videomode mode;
};

/* A VESA display-monitor-timing identifier and its EDID codes. */
struct dmt_videomode {
	u32 dmt_id;
	u32 std_2byte_code;
	u32 cvt_3byte_code;
	const struct fb_videomode *mode; /* into vesa_modes, or NULL */
};

/* CIE chromaticity coordinates, in thousandths. */
struct fb_chroma {
	u32 redx;
	u32 greenx;
	u32 bluex;
	u32 whitex;
	u32 redy;
	u32 greeny;
	u32 bluey;
	u32 whitey;
};

/* input bits */
constexpr u16 FB_DISP_DDI = 0x1;
constexpr u16 FB_DISP_ANA_700_300 = 0x2;
constexpr u16 FB_DISP_ANA_714_286 = 0x4;
constexpr u16 FB_DISP_ANA_1000_400 = 0x8;
constexpr u16 FB_DISP_ANA_700_000 = 0x10;
constexpr u16 FB_DISP_MONO = 0x20;
constexpr u16 FB_DISP_RGB = 0x40;
constexpr u16 FB_DISP_MULTI = 0x80;
constexpr u16 FB_DISP_UNKNOWN = 0x100;
/* signal bits */
constexpr u16 FB_SIGNAL_SEPARATE = 0x2;
constexpr u16 FB_SIGNAL_COMPOSITE = 0x4;
constexpr u16 FB_SIGNAL_SYNC_ON_GREEN = 0x8;
constexpr u16 FB_SIGNAL_SERRATION_ON = 0x10;
/* dpms bits */
constexpr u16 FB_DPMS_ACTIVE_OFF = 0x1;
constexpr u16 FB_DPMS_SUSPEND = 0x2;
constexpr u16 FB_DPMS_STANDBY = 0x4;
/* misc bits */
constexpr u16 FB_MISC_PRIM_COLOR = 0x1;
constexpr u16 FB_MISC_1ST_DETAIL = 0x2; /* the first detailed timing is preferred */
constexpr u16 FB_MISC_HDMI = 0x4;

/* What a monitor's EDID says about it (fb_info.monspecs). */
struct fb_monspecs {
	struct fb_chroma chroma;
	struct fb_videomode *modedb; /* owned; freed with fb_destroy_modedb */
	u8 manufacturer[4];
	u8 monitor[14];
	u8 serial_no[14];
	u8 ascii[14];
	u32 modedb_len;
	u32 model;
	u32 serial;
	u32 year;
	u32 week;
	u32 hfmin; /* Hz */
	u32 hfmax;
	u32 dclkmin; /* Hz */
	u32 dclkmax;
	u16 input;
	u16 dpms;
	u16 signal;
	u16 vfmin; /* Hz */
	u16 vfmax;
	u16 gamma; /* gamma x 100 */
	u16 gtf : 1;
	u16 misc;
	u8 version;
	u8 revision;
	u8 max_x; /* cm */
	u8 max_y;
};

/* Working record of the timing formula; all in Hz, pixels or lines. */
struct __fb_timings {
	u32 dclk;
	u32 hfreq;
	u32 vfreq;
	u32 hactive;
	u32 vactive;
	u32 hblank;
	u32 vblank;
	u32 htotal;
	u32 vtotal;
};

/* fb_get_mode flags */
constexpr u32 FB_TIMINGS_MAX = 0;
constexpr u32 FB_TIMINGS_VSYNC = 1;
constexpr u32 FB_TIMINGS_HSYNC = 2;
constexpr u32 FB_TIMINGS_DCLK = 3;
constexpr u32 FB_TIMINGS_IGNORE_MONITOR = 0x100;

constexpr int MODEDB_ENTRIES = 60;
constexpr int VESA_MODEDB_SIZE = 43;
constexpr int DMT_SIZE = 80;
constexpr int CEA_MODEDB_SIZE = 65;

/* Number of the "video=" driver option slots. */
constexpr int FB_MAX_CMDLINE_OPTIONS = 32;

extern "C" {
extern const struct fb_videomode modedb[MODEDB_ENTRIES];
extern const struct fb_videomode vesa_modes[VESA_MODEDB_SIZE];
extern const struct dmt_videomode dmt_modes[DMT_SIZE];
extern const struct fb_videomode cea_modes[CEA_MODEDB_SIZE];

/* "video=" state: the driver option strings, the global mode string, "ofonly". */
extern char *video_options[FB_MAX_CMDLINE_OPTIONS];
extern const char *fb_mode_option;
extern int ofonly;

/* 1: the driver called name stays off. *option (when option is non-NULL) gets its string or NULL. */
int fb_get_options(const char *name, char **option);

void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var);
void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode);
int fb_mode_is_equal(const struct fb_videomode *mode1, const struct fb_videomode *mode2);

int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_destroy_modelist(struct list_head *head);
void fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head);
const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode, struct list_head *head);
const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs, struct list_head *head);

/*
 * Fills var from the mode that mode_option asks for. 0 nothing fitted, 1 the
 * requested mode, 2 the requested size at another rate, 3 the default mode,
 * 4 the first usable database mode, 5 the nearest larger size.
 */
int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
		 const struct fb_videomode *db, unsigned int dbsize,
		 const struct fb_videomode *default_mode, unsigned int default_bpp);
/* Coordinated video timings for mode's xres, yres, refresh and interlace bit; 0 or 1 on bad input. */
int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb);

/* EDID */
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs);
int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var);
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs);
struct fb_videomode *fb_create_modedb(unsigned char *edid, int *dbsize, const struct fb_monspecs *specs);
void fb_destroy_modedb(struct fb_videomode *modedb);
int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info);
int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info);
const unsigned char *fb_firmware_edid(struct device *device);
}
