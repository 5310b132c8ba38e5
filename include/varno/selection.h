/*
 * The selection of the virtual consoles: a mouse program marks text on the
 * foreground console through the console control request; the marked cells
 * are shown inverted, their characters kept in one global buffer, and a
 * paste feeds that buffer into a console's input as if typed. Only one
 * console holds a selection at a time.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

struct tty_struct;
struct vc_data;
struct tiocl_selection;

extern "C" {

/* Called with the console lock held. */
void clear_selection(void);
int set_selection(const struct tiocl_selection __user *sel, struct tty_struct *tty);
bool vc_is_sel(const struct vc_data *vc);
int sel_loadlut(char __user *p);

/* Takes the console lock only to poke the screen; sleeps while the tty is throttled. */
int paste_selection(struct tty_struct *tty);

/* The foreground console's mouse-reporting mode (0 off, 1 X10, 2 press and release). */
int mouse_reporting(void);
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry);

/* The console control request; its argument begins with a subcommand byte. */
int tiocvarno(struct tty_struct *tty, unsigned long arg);

}
