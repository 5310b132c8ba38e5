/*
 * The frame-buffer console's shared state: the per-console display
 * records, the per-frame-buffer console state with its renderer, and the
 * services the console's files (core, renderers, scrolling, fonts) call
 * among themselves.
 */
#pragma once
#include <varno/types.h>
#include <varno/fb.h>
#include <varno/timer.h>
#include <varno/console_struct.h>

struct notifier_block;

/* Frame-buffer flags the console reads besides those the core defines. */
#ifndef FB_INFO_NO_LOGO
#define FB_INFO_NO_LOGO			0x0001
#endif
#ifndef FB_INFO_HWACCEL_DISABLED
#define FB_INFO_HWACCEL_DISABLED	0x0002
#endif
#ifndef FB_INFO_PARTIAL_PAN_OK
#define FB_INFO_PARTIAL_PAN_OK		0x0040
#endif
#ifndef FB_INFO_READS_FAST
#define FB_INFO_READS_FAST		0x0080
#endif
#ifndef FB_INFO_HWACCEL_COPYAREA
#define FB_INFO_HWACCEL_COPYAREA	0x0100
#endif
#ifndef FB_INFO_HWACCEL_IMAGEBLIT
#define FB_INFO_HWACCEL_IMAGEBLIT	0x0400
#endif
#ifndef FB_INFO_HWACCEL_YPAN
#define FB_INFO_HWACCEL_YPAN		0x2000
#endif
#ifndef FB_INFO_HWACCEL_YWRAP
#define FB_INFO_HWACCEL_YWRAP		0x4000
#endif
#ifndef FB_INFO_ALWAYS_SETPAR
#define FB_INFO_ALWAYS_SETPAR		0x40000
#endif
#ifndef FB_INFO_CAN_FORCE_OUTPUT
#define FB_INFO_CAN_FORCE_OUTPUT	0x200000
#endif

/* Scroll methods of a display. */
#define SCROLL_MODE_MOVE	1
#define SCROLL_MODE_PAN_MOVE	2
#define SCROLL_MODE_WRAP_MOVE	3
#define SCROLL_MODE_REDRAW	4
#define SCROLL_MODE_PAN_REDRAW	5

/* fbcon_ops.flags */
#define FBCON_INIT_DONE		0x1	/* the console has programmed the mode */
#define FBCON_CURSOR_TIMER_ON	0x2	/* the blink timer is armed */

/* logo_shown: the console number the logo is on, or one of these. */
#define FBCON_LOGO_CANSHOW	(-1)
#define FBCON_LOGO_DRAW		(-2)
#define FBCON_LOGO_DONTSHOW	(-3)

/* Cursor mode bit: the cursor is drawn in the scroll-back view. */
#define FBCON_CURSOR_SOFTBACK	0x100

/* Attributes drawn at colour depth 1. */
#define GLYPH_ATTR_UNDERLINE	1
#define GLYPH_ATTR_REVERSE	2
#define GLYPH_ATTR_BOLD		4

#define FBCON_MAX_CONSOLES	63
#define FBCON_LOGO_MAX_LINES	0

/* One per virtual console. */
struct display {
	const u8 *fontdata;
	int userfont;		/* fontdata is a loaded, reference-counted font */
	u16 scrollmode;
	u16 inverse;
	s16 yscroll;
	int vrows;
	int cursor_shape;
	int con_rotate;
	u32 xres_virtual;
	u32 yres_virtual;
	u32 height;
	u32 width;
	u32 bits_per_pixel;
	u32 grayscale;
	u32 nonstd;
	u32 accel_flags;
	u32 rotate;
	struct fb_bitfield red;
	struct fb_bitfield green;
	struct fb_bitfield blue;
	struct fb_bitfield transp;
	const struct fb_videomode *mode;
};

/* One per frame buffer the console uses, hung on fb_info.fbcon_par. */
struct fbcon_ops {
	/* The renderer. */
	void (*bmove)(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
		      int height, int width);
	void (*clear)(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height,
		      int width);
	void (*putcs)(struct vc_data *vc, struct fb_info *info, const unsigned short *s,
		      int count, int yy, int xx, int fg, int bg);
	void (*clear_margins)(struct vc_data *vc, struct fb_info *info, int bottom_only);
	void (*cursor)(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines,
		       int fg, int bg);
	int (*update_start)(struct fb_info *info);
	int (*rotate_font)(struct fb_info *info, struct vc_data *vc);

	struct fb_var_screeninfo var;	/* the console's copy of the mode */
	struct timer_list cursor_timer;
	struct fb_cursor cursor_state;	/* last cursor handed to the renderer */
	struct display *p;
	int currcon;			/* console shown on this frame buffer, -1 none */
	int cur_blink_jiffies;
	int cursor_flash;
	int cursor_reset;
	int blank_state;
	int graphics;			/* 1: the console must not draw */
	int save_graphics;
	int flags;			/* FBCON_* */
	int rotate;
	int cur_rotate;
	char *cursor_data;
	u8 *fontbuffer;
	const u8 *fontdata;
	u8 *cursor_src;
	u32 cursor_size;
	u32 fd_size;
	struct fb_info *info;		/* the frame buffer this state hangs on */
};

/* Loaded fonts carry a header before their glyphs. */
#define FNTREFCOUNT(fd)	(((int *)(fd))[-1])
#define FNTSIZE(fd)	(((int *)(fd))[-2])
#define FNTCHARCNT(fd)	(((int *)(fd))[-3])
#define FNTSUM(fd)	(((int *)(fd))[-4])
#define FONT_EXTRA_WORDS 4

extern "C" {

extern const struct consw fb_con;
extern struct display fb_display[FBCON_MAX_CONSOLES];
extern signed char con2fb_map[FBCON_MAX_CONSOLES];
extern signed char con2fb_map_boot[FBCON_MAX_CONSOLES];
extern int info_idx;
extern int primary_device;
extern int map_override;
extern int fbcon_has_exited;
extern int fbcon_has_console_bind;
extern int fbcon_cursor_noblink;
extern int initial_rotation;
extern char fontname[40];
extern int first_fb_vc;
extern int last_fb_vc;
extern int fbcon_is_default;
extern int fbcon_softback_size;
extern int logo_shown;
extern int logo_lines;

/* Core (fbcon.cpp). */
int var_to_display(struct display *disp, const struct fb_var_screeninfo *var,
		   struct fb_info *info);
void display_to_var(struct fb_var_screeninfo *var, const struct display *disp);
void set_blitting_type(struct vc_data *vc, struct fb_info *info);
int fbcon_is_inactive(struct vc_data *vc, struct fb_info *info);
int get_color(struct vc_data *vc, struct fb_info *info, u16 c, int is_fg);
int real_y(const struct display *p, int ypos);
/* The frame buffer a console is drawn on, or NULL. */
struct fb_info *fbcon_info_of(const struct vc_data *vc);
void fbcon_add_cursor_timer(struct fb_info *info);
void fbcon_del_cursor_timer(struct fb_info *info);
void fbcon_cursor(struct vc_data *vc, int mode);
void fbcon_clear_margins(struct vc_data *vc, int bottom_only);
int fbcon_set_palette(struct vc_data *vc, const unsigned char *table);
void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit);
void fbcon_modechanged(struct fb_info *info);
void fbcon_set_all_vcs(struct fb_info *info);
int set_con2fb_map(int unit, int newidx, int user);
/* Starts console unit's use of frame buffer info; on failure its map entry returns to oldidx. */
int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx);
int do_fbcon_takeover(int show_logo);
void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows,
			int new_cols, int new_rows);
int fb_console_setup(char *options);
int fbcon_event_notify(struct notifier_block *self, unsigned long action, void *data);
/* Draws count cells at row ypos (untranslated), column xpos. */
void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos);
/* Clears a rectangle of cells, split at the wrap row. */
void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width);
/* Height in pixel rows of the cursor shape of cursor type for a font fh rows high. */
int fbcon_cursor_height(int cursor_type, int fh);

/* Renderers (bitblit.cpp, fbcon_rotate.cpp, fbcon_cw/ud/ccw.cpp, tileblit.cpp, softcursor.cpp). */
void fbcon_set_bitops(struct fbcon_ops *ops);
void fbcon_set_rotate(struct fbcon_ops *ops);
void fbcon_rotate_cw(struct fbcon_ops *ops);
void fbcon_rotate_ud(struct fbcon_ops *ops);
void fbcon_rotate_ccw(struct fbcon_ops *ops);
void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info);
int soft_cursor(struct fb_info *info, struct fb_cursor *cursor);

/* Scrolling, redraw and scroll-back (fbcon_scroll.cpp). */
int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count);
int fbcon_scrolldelta(struct vc_data *vc, int lines);
int fbcon_set_origin(struct vc_data *vc);
void fbcon_invert_region(struct vc_data *vc, u16 *p, int cnt);
u16 *fbcon_screen_pos(struct vc_data *vc, int offset);
unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py);
void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc);
/* Allocates, frees or resizes the scroll-back buffer from fbcon_softback_size. */
void fbcon_softback_setup(void);
void fbcon_softback_free(void);
void fbcon_update_softback(struct vc_data *vc);
/* Returns a scrolled-back view to the live screen. */
void fbcon_softback_reset_view(struct vc_data *vc);
extern int softback_lines;
extern int scrollback_max;
extern int scrollback_current;
extern int scrollback_phys_max;
extern unsigned long softback_buf;

/* Fonts (fbcon_font.cpp). */
int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned int flags);
int fbcon_get_font(struct vc_data *vc, struct console_font *font);
int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name);
int fbcon_copy_font(struct vc_data *vc, int con);
int fbcon_do_set_font(struct vc_data *vc, int w, int h, u8 *data, int userfont);
void set_vc_hi_font(struct vc_data *vc, bool set);
/* Drops the console's reference on a loaded font. */
void fbcon_free_font(struct display *p, bool freefont);
/* Glyph count of the console's font: the loaded font's count or 256. */
int fbcon_glyph_count(const struct display *p);

}
