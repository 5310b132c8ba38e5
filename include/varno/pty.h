/*
 * Pseudo terminals: the /dev/ptmx entry and the operations of the master
 * and slave drivers (drivers/tty/pty.cpp), called by the terminal core.
 */
#pragma once
#include <varno/types.h>

/* Declares the /dev/ptmx open routine and the callbacks the terminal core uses for both ends of a
   pair. Lookup differs for master and slave, while the other callbacks are declared once and
   receive the tty_struct to act on. */
struct file;
struct inode;
struct ktermios;
struct tty_driver;
struct tty_struct;
struct winsize;

extern "C" {

/* The linkage block around these declarations has no __cplusplus test, so only C++ sources can
   include this header. */
int ptmx_open(struct inode *inode, struct file *filp);

struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx);
struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx);
int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty);
void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty);
int pty_open(struct tty_struct *tty, struct file *filp);
void pty_close(struct tty_struct *tty, struct file *filp);
void pty_cleanup(struct tty_struct *tty);
/* May accept fewer than c bytes; the caller must look at the returned count and offer the rest
   again. */
int pty_write(struct tty_struct *tty, const unsigned char *buf, int c);
int pty_write_room(struct tty_struct *tty);
int pty_chars_in_buffer(struct tty_struct *tty);
void pty_unthrottle(struct tty_struct *tty);
void pty_flush_buffer(struct tty_struct *tty);
void pty_set_termios(struct tty_struct *tty, struct ktermios *old_termios);
void pty_stop(struct tty_struct *tty);
void pty_start(struct tty_struct *tty);
int pty_resize(struct tty_struct *tty, struct winsize *ws);
int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);

}
