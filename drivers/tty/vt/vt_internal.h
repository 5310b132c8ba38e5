/*
 * Declarations the files of the virtual terminals share among themselves
 * (vt.cpp, the output parser, the translation tables, the screen devices,
 * the selection, the keyboard and the VT requests). Every function here
 * runs with the console lock held unless it says otherwise.
 */
#pragma once
#include <varno/console_struct.h>
#include <varno/vt_kern.h>

struct tty_struct;

extern "C" {

/* ---- vt.cpp: state ---- */
/* Driver bound to each console; NULL means conswitchp. */
extern const struct consw *con_driver_map[MAX_NR_CONSOLES];
/* The console on the display; every vc_display_fg points here. */
extern struct vc_data *master_display_fg;
/* Set once the first console is up: kernel messages may be drawn. */
extern int printable;
extern int cur_default;
extern int default_color;
extern int default_italic_color;
extern int default_underline_color;
/* The cell a drawn software cursor covers, or -1. */
extern int softcursor_original;

/* ---- vt.cpp: notifier events ---- */
void notify_write(struct vc_data *vc, unsigned int unicode);
void notify_update(struct vc_data *vc);
/* Posts VT_PREWRITE; non-zero when a listener asked to drop the character. */
int notify_prewrite(struct vc_data *vc, unsigned int c);

/* Visible and not blanked: changes go to the display too. */
bool con_should_update(const struct vc_data *vc);

/* ---- vt.cpp: image and display ---- */
void set_origin(struct vc_data *vc);
void save_screen(struct vc_data *vc);
void scrup(struct vc_data *vc, unsigned int t, unsigned int b, unsigned int nr);
void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, unsigned int nr);
void insert_char(struct vc_data *vc, unsigned int nr);
void delete_char(struct vc_data *vc, unsigned int nr);
void csi_J(struct vc_data *vc, int vpar);
void csi_K(struct vc_data *vc, int vpar);
void do_update_region(struct vc_data *vc, unsigned long start, int count);
u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
	      u8 italic);
void update_attr(struct vc_data *vc);
void clear_buffer_attributes(struct vc_data *vc);
void set_cursor(struct vc_data *vc);
void hide_cursor(struct vc_data *vc);
/* The console work: switches, pokes, scroll-back and timed blanking. */
void console_callback(struct work_struct *ignored);

/* ---- the output parser (vt_parser.cpp) ---- */
int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count);
void reset_terminal(struct vc_data *vc, int do_clear);
void gotoxy(struct vc_data *vc, int new_x, int new_y);
void lf(struct vc_data *vc);
void cr(struct vc_data *vc);
void bs(struct vc_data *vc);
void save_cur(struct vc_data *vc);

/* ---- the screen devices (vc_screen.cpp) ---- */
int vcs_init(void);
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);

/* ---- the selection (selection.cpp) ---- */
void clear_selection(void);
bool vc_is_sel(const struct vc_data *vc);

}

/*
 * A tty's console is still the one in the table under its number: a console
 * deallocated while its tty was still opening (not yet busy) is not, even
 * when the number has been allocated anew.
 */
inline bool vc_is_current(const struct vc_data *vc)
{
	return vc && vc->vc_num < MAX_NR_CONSOLES && vc_cons[vc->vc_num].d == vc;
}
