/*
 * Shared inside the terminal core (tty_io.cpp, tty_jobctrl.cpp, the proc
 * tty files): line-prefixed messages and the steps one file calls in the
 * other.
 */
#pragma once
#include <varno/tty.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>

/* Messages about one line begin with "<driver name> <tty name>: ". */
#define tty_msg(fn, tty, f, ...) fn("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_debug(tty, f, ...)	tty_msg(pr_debug, tty, f, ##__VA_ARGS__)
#define tty_info(tty, f, ...)	tty_msg(pr_info, tty, f, ##__VA_ARGS__)
#define tty_notice(tty, f, ...)	tty_msg(pr_notice, tty, f, ##__VA_ARGS__)
#define tty_warn(tty, f, ...)	tty_msg(pr_warn, tty, f, ##__VA_ARGS__)
#define tty_err(tty, f, ...)	tty_msg(pr_err, tty, f, ##__VA_ARGS__)
#define tty_info_ratelimited(tty, f, ...) tty_msg(pr_info_ratelimited, tty, f, ##__VA_ARGS__)
#define tty_debug_hangup(tty, f, ...) tty_debug(tty, f, ##__VA_ARGS__)

struct file;
struct pid;

extern "C" {

/* tty_io.cpp */
int __tty_fasync(int fd, struct file *filp, int on);
void tty_vhangup_session(struct tty_struct *tty);

/* tty_jobctrl.cpp */
/* Makes tty the caller's controlling terminal at open when the rules allow it. */
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
/*
 * Clears tty as controlling terminal of its session's tasks and signals
 * the session leader; returns the number of tty references to drop.
 */
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
/* The ioctls of job control and controlling terminals; -ENOIOCTLCMD for others. */
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg);

}
