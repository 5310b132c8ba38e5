/*
 * N_TTY, line discipline 0: its operations (drivers/tty/n_tty.cpp,
 * drivers/tty/n_tty_io.cpp), registration and the table other
 * disciplines may start from.
 */
#pragma once
#include <varno/types.h>

struct tty_struct;
struct tty_ldisc_ops;
struct ktermios;
struct file;
struct poll_table_struct;

extern "C" {

/* Registers N_TTY as discipline 0; called once from console_init. */
void n_tty_init(void);
/* Copies N_TTY's operations into ops, without owner, refcount and flags. */
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

int n_tty_open(struct tty_struct *tty);
void n_tty_close(struct tty_struct *tty);
void n_tty_flush_buffer(struct tty_struct *tty);
void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old);
void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
ssize_t n_tty_read(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr);
ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
void n_tty_write_wakeup(struct tty_struct *tty);

}
