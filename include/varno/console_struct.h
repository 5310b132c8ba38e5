/*
 * The virtual terminals: one vc_data per console, the console table and the
 * operations table of the display drivers that draw them.
 *
 * Everything here is guarded by the console lock (console_lock()), except
 * where a field says otherwise.
 */
#pragma once
#include <varno/types.h>
#include <varno/tty_port.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <uapi/varno/vt.h>

struct vc_data;
struct uni_pagedir;
struct module;
struct pid;
struct notifier_block;

/* A console font as a display driver reports or takes it. */
struct console_font {
	unsigned int width, height;	/* pixels of one glyph */
	unsigned int charcount;		/* 256 or 512 */
	unsigned char *data;		/* charcount glyphs of 32 rows of DIV_ROUND_UP(width, 8) bytes */
};

/* con_cursor modes. */
constexpr int CM_DRAW = 1;
constexpr int CM_ERASE = 2;
constexpr int CM_MOVE = 3;

/* con_scroll directions. */
constexpr int SM_UP = 1;
constexpr int SM_DOWN = 2;

/*
 * The operations of a display driver. Every slot takes the console first;
 * slots from con_font_set on may be NULL (the caller falls back).
 */
struct consw {
	struct module *owner;
	/* Description of the display, or NULL when there is none; once before first use. */
	const char *(*con_startup)(void);
	/* Sets the size, colour capability, font mask and cursor mask; init: 1 new console, 0 rebound. */
	void (*con_init)(struct vc_data *vc, int init);
	void (*con_deinit)(struct vc_data *vc);
	void (*con_clear)(struct vc_data *vc, int y, int x, int height, int width);
	void (*con_putc)(struct vc_data *vc, int cell, int y, int x);
	void (*con_putcs)(struct vc_data *vc, const unsigned short *cells, int count, int y, int x);
	void (*con_cursor)(struct vc_data *vc, int mode);
	/* Non-zero: the driver moved the image itself. */
	int (*con_scroll)(struct vc_data *vc, int top, int bottom, int dir, int lines);
	/* Non-zero: the caller must repaint. */
	int (*con_switch)(struct vc_data *vc);
	/* Non-zero: the caller must repaint. */
	int (*con_blank)(struct vc_data *vc, int blank, int mode_switch);
	int (*con_font_set)(struct vc_data *vc, struct console_font *font, unsigned int flags);
	int (*con_font_get)(struct vc_data *vc, struct console_font *font);
	int (*con_font_default)(struct vc_data *vc, struct console_font *font, char *name);
	int (*con_font_copy)(struct vc_data *vc, int con);
	/* 0, or a negative error that vetoes the resize. */
	int (*con_resize)(struct vc_data *vc, unsigned int width, unsigned int height,
			  unsigned int user);
	int (*con_set_palette)(struct vc_data *vc, const unsigned char *table);
	int (*con_scrolldelta)(struct vc_data *vc, int lines);
	/* Non-zero: vc_origin now points at the driver's own memory. */
	int (*con_set_origin)(struct vc_data *vc);
	void (*con_save_screen)(struct vc_data *vc);
	u8 (*con_build_attr)(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline,
			     u8 reverse, u8 italic);
	void (*con_invert_region)(struct vc_data *vc, u16 *p, int count);
	u16 *(*con_screen_pos)(struct vc_data *vc, int offset);
	/* Column and row of an image address; returns the address of the next line start. */
	unsigned long (*con_getxy)(struct vc_data *vc, unsigned long position, int *px, int *py);
	int (*con_debug_enter)(struct vc_data *vc);
	int (*con_debug_leave)(struct vc_data *vc);
};

struct vc_data {
	struct tty_port port;			/* first: the console's tty port */

	unsigned short vc_num;			/* console index, 0..62 */
	unsigned int vc_cols;
	unsigned int vc_rows;
	unsigned int vc_size_row;		/* bytes per row: vc_cols * 2 */
	unsigned int vc_scan_lines;		/* pixel lines of the screen, set by the driver */
	unsigned long vc_origin;		/* first cell of the image being written */
	unsigned long vc_scr_end;		/* just past it */
	unsigned long vc_visible_origin;	/* first visible cell (differs while scrolled back) */
	unsigned int vc_top, vc_bottom;		/* scrolling region: rows vc_top..vc_bottom-1 */
	const struct consw *vc_sw;
	unsigned short *vc_screenbuf;
	unsigned int vc_screenbuf_size;		/* bytes: vc_rows * vc_size_row */
	unsigned char vc_mode;			/* KD_TEXT or KD_GRAPHICS */
	unsigned char vc_attr;			/* attribute of new characters */
	unsigned char vc_def_color;
	unsigned char vc_color;			/* foreground low nibble, background high nibble */
	unsigned char vc_s_color;
	unsigned char vc_ulcolor;		/* shown for underline on colour drivers */
	unsigned char vc_itcolor;		/* shown for italic */
	unsigned char vc_halfcolor;		/* shown for half brightness */
	unsigned int vc_cursor_type;
	unsigned short vc_complement_mask;	/* XOR mask of the mouse pointer cell */
	unsigned short vc_s_complement_mask;
	unsigned int vc_x, vc_y;		/* cursor */
	unsigned int vc_saved_x, vc_saved_y;
	unsigned long vc_pos;			/* address of the cursor cell */
	unsigned short vc_hi_font_mask;		/* cell bit of glyphs 256..511; 0 for 256 glyphs */
	struct console_font vc_font;
	unsigned short vc_video_erase_char;	/* cell written into erased positions */
	unsigned int vc_state;			/* escape parser */
	unsigned int vc_npar, vc_par[16];
	struct vt_mode vt_mode;			/* switching protocol */
	struct pid *vt_pid;
	int vt_newvt;
	wait_queue_head_t paste_wait;
	unsigned int vc_charset : 1;		/* G0 or G1 active */
	unsigned int vc_s_charset : 1;
	unsigned int vc_disp_ctrl : 1;		/* display control characters */
	unsigned int vc_toggle_meta : 1;	/* set bit 7 of displayed characters */
	unsigned int vc_decscnm : 1;		/* reverse-video screen */
	unsigned int vc_decom : 1;		/* origin mode */
	unsigned int vc_decawm : 1;		/* autowrap */
	unsigned int vc_deccm : 1;		/* cursor visible */
	unsigned int vc_decim : 1;		/* insert mode */
	unsigned int vc_intensity : 2;		/* 0 half, 1 normal, 2 bold */
	unsigned int vc_italic : 1;
	unsigned int vc_underline : 1;
	unsigned int vc_blink : 1;
	unsigned int vc_reverse : 1;
	unsigned int vc_s_intensity : 2;
	unsigned int vc_s_italic : 1;
	unsigned int vc_s_underline : 1;
	unsigned int vc_s_blink : 1;
	unsigned int vc_s_reverse : 1;
	unsigned int vc_ques : 1;		/* the sequence had a '?' */
	unsigned int vc_need_wrap : 1;		/* last column written: wrap before the next character */
	unsigned int vc_can_do_color : 1;	/* set by the driver */
	unsigned int vc_report_mouse : 2;	/* 0 off, 1 X10, 2 press and release */
	unsigned char vc_utf : 1;		/* UTF-8 mode */
	unsigned char vc_utf_count;		/* continuation bytes still expected */
	int vc_utf_char;			/* code point being assembled */
	unsigned int vc_tab_stop[8];		/* bit n of word k: column 32k+n */
	unsigned char vc_palette[16 * 3];
	unsigned short *vc_translate;		/* active 8-bit translation table */
	unsigned char vc_G0_charset;
	unsigned char vc_G1_charset;
	unsigned char vc_saved_G0;
	unsigned char vc_saved_G1;
	unsigned int vc_resize_user;		/* the pending resize was asked for by a program */
	unsigned int vc_bell_pitch;		/* hertz */
	unsigned int vc_bell_duration;		/* ticks */
	unsigned short vc_cur_blink_ms;
	struct vc_data **vc_display_fg;		/* points at master_display_fg */
	struct uni_pagedir *vc_uni_pagedir;
	struct uni_pagedir **vc_uni_pagedir_loc; /* the cell that holds the map; a driver may share one */
	bool vc_panic_force_write;		/* draw in graphics mode during a panic */
};

/* One entry of the console table; index n is /dev/tty(n+1). */
struct vc {
	struct vc_data *d;			/* NULL: not allocated */
	struct work_struct SAK_work;
};

/* Screen sizes a console may not exceed (cells and bytes). */
constexpr unsigned int VC_MAXCOL = 32767;
constexpr unsigned int VC_MAXROW = 32767;
constexpr unsigned int VC_RESIZE_MAXBYTES = 4 * 1024 * 1024;

/* Number of display-driver registry slots. */
constexpr int MAX_NR_CON_DRIVER = 16;

/* con_driver::flag bits. */
constexpr int CON_DRIVER_FLAG_MODULE = 1;	/* registered at run time, unbindable */
constexpr int CON_DRIVER_FLAG_INIT = 2;		/* con_startup has run */
constexpr int CON_DRIVER_FLAG_ATTR = 4;		/* its sysfs device exists */
constexpr int CON_DRIVER_FLAG_ZOMBIE = 8;	/* unregistered, device removal pending */

/* Cursor sizes and flags of vc_cursor_type. */
constexpr unsigned int CUR_DEF = 0;
constexpr unsigned int CUR_NONE = 1;
constexpr unsigned int CUR_UNDERLINE = 2;
constexpr unsigned int CUR_LOWER_THIRD = 3;
constexpr unsigned int CUR_LOWER_HALF = 4;
constexpr unsigned int CUR_TWO_THIRDS = 5;
constexpr unsigned int CUR_BLOCK = 6;
constexpr unsigned int CUR_HWMASK = 0x0f;
constexpr unsigned int CUR_SWMASK = 0xfff0;
constexpr unsigned int CUR_SW = 0x10;
constexpr unsigned int CUR_ALWAYS_BG = 0x20;
constexpr unsigned int CUR_INVERT_FG_BG = 0x40;
constexpr unsigned int CUR_FG = 0x0700;
constexpr unsigned int CUR_BG = 0x7000;
constexpr unsigned int CUR_DEFAULT = CUR_UNDERLINE;

/* Events of the VT notifier chain; the parameter is a vt_notifier_param. */
constexpr unsigned long VT_ALLOCATE = 1;
constexpr unsigned long VT_DEALLOCATE = 2;
constexpr unsigned long VT_WRITE = 3;		/* a character stored or the cursor moved by BS, HT, LF, CR */
constexpr unsigned long VT_UPDATE = 4;		/* the screen changed */
constexpr unsigned long VT_PREWRITE = 5;	/* before a character; a stop answer drops it */

struct vt_notifier_param {
	struct vc_data *vc;
	unsigned int c;				/* the character of write events */
};

extern "C" {

extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern int last_console;
extern int want_console;
extern int console_blanked;
/* The default display driver; set before the console initcall and by binding. */
extern const struct consw *conswitchp;

/* Whether the console is the one on the display. */
static inline bool con_is_visible(const struct vc_data *vc)
{
	return *vc->vc_display_fg == vc;
}

int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);

}
