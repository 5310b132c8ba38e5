/*
 * Terminal settings inside the kernel: the ktermios record every tty
 * carries, the speed helpers drivers use to decode and record line speeds,
 * and the settings-change entry points.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/termios.h>

struct tty_struct;
struct file;

/*
 * The settings of one line. The layout up to c_cc matches the user's
 * termios; the speeds are kept in bit/s beside the encoded speed fields.
 */
struct ktermios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;	/* input speed, bit/s */
	speed_t c_ospeed;	/* output speed, bit/s */
};

/* c_cflag bits that do not touch the hardware: HUPCL, CREAD, CLOCAL. */
constexpr tcflag_t TERMIOS_SOFT_CFLAGS = HUPCL | CREAD | CLOCAL;

/* Options of a settings request (set_termios): */
constexpr int TERMIOS_FLUSH = 1;	/* flush input first */
constexpr int TERMIOS_WAIT = 2;		/* wait for output to drain */
constexpr int TERMIOS_TERMIO = 4;	/* user record is a termio */
constexpr int TERMIOS_OLD = 8;		/* user record is a termios (else termios2) */

extern "C" {

/* Speeds */
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
speed_t tty_get_baud_rate(struct tty_struct *tty);	/* output speed of the tty */
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);

/* Settings changes and the mode requests */
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
long n_tty_compat_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int tty_change_softcar(struct tty_struct *tty, int on);

/* Wrappers around driver operations used by line disciplines */
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);

}
