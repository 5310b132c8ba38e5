/*
 * Services of the virtual terminals that the rest of the system calls:
 * allocation and resizing of consoles, repaint and switching, blanking,
 * palettes, the display-driver registry and the console-switching requests.
 *
 * Console numbers are 0-based (0-62) unless a declaration says otherwise.
 * Unless stated, the caller holds the console lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/console_struct.h>

struct tty_struct;
struct file_operations;
struct work_struct;
struct winsize;

extern "C" {

/* ---- consoles ---- */
int vc_cons_allocated(unsigned int console);
int vc_allocate(unsigned int console);
/* Removes the console; the caller frees the returned vc_data through its port. */
struct vc_data *vc_deallocate(unsigned int console);
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows);
int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int rows);
/* The tty resize operation: takes the console lock itself. */
int vt_resize(struct tty_struct *tty, struct winsize *ws);
/* Start-up of /dev/tty0 and the consoles' tty driver; called by tty_init. */
int vty_init(const struct file_operations *console_fops);

/* The tty driver of the consoles ("tty", major 4). */
extern struct tty_driver *console_driver;

/* ---- screen image and display ---- */
void redraw_screen(struct vc_data *vc, int is_switch);
void update_region(struct vc_data *vc, unsigned long start, int count);
void invert_screen(struct vc_data *vc, int offset, int count, bool viewed);
void complement_pos(struct vc_data *vc, int offset);
unsigned short *screen_pos(const struct vc_data *vc, int w_offset, bool viewed);
u16 screen_glyph(const struct vc_data *vc, int offset);
void getconsxy(const struct vc_data *vc, unsigned char xy[2]);
void putconsxy(struct vc_data *vc, const unsigned char *xy);
u16 vcs_scr_readw(const struct vc_data *vc, const u16 *org);
void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org);
void vcs_scr_updated(struct vc_data *vc);

/* ---- switching, scroll-back, blanking ---- */
/* Records a switch request and queues the console work; may run in interrupt context. */
int set_console(int nr);
void schedule_console_callback(void);
void scrollback(struct vc_data *vc);
void scrollfront(struct vc_data *vc, int lines);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void poke_blanked_console(void);

extern int blankinterval;		/* seconds; 0: never blank */
extern int vesa_blank_mode;
extern int vesa_off_interval;		/* ticks */
extern int ignore_poke;
extern int do_poke_blanked_console;
/* Installed by power management: called with 1 after blanking, 0 after unblanking. */
extern int (*console_blank_hook)(int);

/* ---- palettes and defaults ---- */
void reset_palette(struct vc_data *vc);
void set_palette(struct vc_data *vc);
int con_set_cmap(unsigned char __user *table);
int con_get_cmap(unsigned char __user *table);

/* The colour order of the palette: entry i is the hardware index of colour i. */
extern unsigned char color_table[16];
extern unsigned char default_red[16];
extern unsigned char default_grn[16];
extern unsigned char default_blu[16];
extern int default_utf8;
extern int global_cursor_default;	/* -1 undecided, else 0 or 1 */

/* ---- display-driver registry and binding ---- */
int do_take_over_console(const struct consw *sw, int first, int last, int deflt);
int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unregister_con_driver(const struct consw *csw);
/* Takes the console lock itself. */
void give_up_console(const struct consw *sw);
int con_is_bound(const struct consw *csw);
int con_debug_enter(struct vc_data *vc);
int con_debug_leave(void);

/* ---- kernel messages ---- */
/* Exchanges the console kernel messages go to (1-based; 0 the foreground); -1 only reads it. */
int vt_kmsg_redirect(int new_target);

/* ---- console switching and the VT requests (vt_ioctl.cpp) ---- */
int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
long vt_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_console);
int vt_waitactive(int n);
void change_console(struct vc_data *new_vc);
void complete_change_console(struct vc_data *vc);
void reset_vc(struct vc_data *vc);
void vc_SAK(struct work_struct *work);
int vt_move_to_console(unsigned int vt, int alloc);
void pm_set_vt_switch(int do_switch);
/* Switches refused (set by a VT request). */
extern bool vt_dont_switch;

}
