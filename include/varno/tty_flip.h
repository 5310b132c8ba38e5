/*
 * Flip buffers: drivers drop received characters (each with a flag byte)
 * into their port's chain from any context; the port's work item later
 * feeds them, in order, to the line discipline of the tty on the port.
 */
#pragma once
#include <varno/tty_port.h>

struct tty_ldisc;

/* The flag byte that accompanies every received character. */
constexpr char TTY_NORMAL = 0;
constexpr char TTY_BREAK = 1;
constexpr char TTY_FRAME = 2;
constexpr char TTY_PARITY = 3;
constexpr char TTY_OVERRUN = 4;

constexpr int TTY_BUFFER_PAGE = 256;		/* granule and smallest buffer */
constexpr int TTY_BUFFER_MAX_CHUNK = 1792;	/* largest room asked for at once by the string inserts */
constexpr int TTY_BUFFER_MIN_LIMIT = 256;
constexpr int TTY_BUFFER_DEFAULT_LIMIT = 65536;

extern "C" {

/* Producer side; callers serialise the producers of one port. */
int tty_buffer_request_room(struct tty_port *port, size_t size);
int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars,
				      char flag, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars,
				 const char *flags, size_t size);
int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
void tty_schedule_flip(struct tty_port *port);
int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);

/* Consumer side and control */
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
void tty_buffer_set_lock_subclass(struct tty_port *port);

}

static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	struct tty_buffer *tb = port->buf.tail;
	int change = (tb->flags & TTYB_NORMAL) && flag != TTY_NORMAL;

	if (!change && tb->used < tb->size) {
		if (~tb->flags & TTYB_NORMAL)
			*flag_buf_ptr(tb, tb->used) = flag;
		*char_buf_ptr(tb, tb->used++) = ch;
		return 1;
	}
	return __tty_insert_flip_char(port, ch, flag);
}

static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
