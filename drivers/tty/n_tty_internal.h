/*
 * The default line discipline's per-terminal state, shared by its input
 * side, its echo and erase machinery and its reader/writer side.
 *
 * Every head and tail below is a free-running counter; the ring index is
 * the counter modulo the ring size. The read ring has one producer (the
 * receive path, run by the flip-buffer worker) and one consumer (the
 * reader holding atomic_read_lock); they meet only through read_tail
 * (released by the reader), commit_head and canon_head (released by the
 * receive path). The echo ring is filled by the receive path and emptied
 * under output_lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/bitmap.h>
#include <varno/mutex.h>
#include <varno/atomic.h>
#include <varno/ctype.h>
#include <varno/fs.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/termios.h>


constexpr size_t N_TTY_BUF_SIZE = 4096;
/* Free space below which the driver is throttled, unread bytes at or below which it is released. */
constexpr size_t TTY_THRESHOLD_THROTTLE = 128;
constexpr size_t TTY_THRESHOLD_UNTHROTTLE = 128;

/* Echo ring: 0xFF starts an operation (see n_tty.cpp's echo encoding). */
constexpr unsigned char ECHO_OP_START = 0xff;
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

struct n_tty_data {
	/* Producer-published positions. */
	size_t read_head;
	size_t commit_head;
	size_t canon_head;
	size_t echo_head;
	size_t echo_commit;
	size_t echo_mark;
	DECLARE_BITMAP(char_map, 256);

	/* Overrun reporting. */
	unsigned long overrun_time;
	int num_overrun;

	/* The receive path stopped for lack of room; the reader restarts it. */
	bool no_room;

	/* The receiving side's state (lnext, erasing) and the termios-held modes. */
	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	/*
	 * Not a bit beside them: the reader clears it while the receiving side
	 * may be writing lnext or erasing, and a bit field's store rewrites the
	 * whole byte.
	 */
	bool push;

	unsigned char read_buf[N_TTY_BUF_SIZE];
	DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
	unsigned char echo_buf[N_TTY_BUF_SIZE];

	/* Consumer positions. */
	size_t read_tail;
	size_t line_start;

	unsigned int column;
	unsigned int canon_column;
	size_t echo_tail;

	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

static inline size_t n_tty_read_cnt(const struct n_tty_data *ldata)
{
	return ldata->read_head - ldata->read_tail;
}

static inline unsigned char *n_tty_read_buf_addr(struct n_tty_data *ldata, size_t i)
{
	return &ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)];
}

static inline unsigned char n_tty_echo_byte(const struct n_tty_data *ldata, size_t i)
{
	return ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)];
}

namespace n_tty_detail {

/* The value a line end takes when it is the end-of-file character. */
constexpr unsigned char EOF_MARKER = 0;
/* Poll reports writable only while fewer bytes wait in the driver. */
constexpr unsigned int WAKEUP_CHARS = 256;
/* Status byte preceding data in packet mode, and the flush-read bit. */
constexpr unsigned char PACKET_DATA = 0;
constexpr unsigned char PACKET_FLUSHREAD = 1;

inline struct n_tty_data *ldata_of(struct tty_struct *tty)
{
	return static_cast<struct n_tty_data *>(tty->disc_data);
}

inline bool iflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_iflag & f; }
inline bool oflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_oflag & f; }
inline bool lflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_lflag & f; }
inline unsigned char cc(const struct tty_struct *tty, int i) { return tty->termios.c_cc[i]; }

inline size_t ring(size_t i) { return i & (N_TTY_BUF_SIZE - 1); }

inline unsigned char read_buf(struct n_tty_data *ldata, size_t i) { return ldata->read_buf[ring(i)]; }

inline size_t load_acquire(const size_t &v)
{
	return AtomicRef(const_cast<size_t &>(v)).load(MemoryOrder::Acquire);
}

inline void store_release(size_t &v, size_t n) { AtomicRef(v).store(n, MemoryOrder::Release); }

inline bool is_utf8_continuation(unsigned char c, const struct tty_struct *tty)
{
	return iflag(tty, IUTF8) && (c & 0xc0) == 0x80;
}

/* Upper to lower case mapping and bit 7 stripping, when enabled. */
inline bool needs_preops(const struct tty_struct *tty)
{
	return iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN));
}

inline unsigned char preprocess(const struct tty_struct *tty, unsigned char c)
{
	if (iflag(tty, ISTRIP))
		c &= 0x7f;
	if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
		c = tolower(c);
	return c;
}

/* Output stopped by the user (stop character), not by a flow-control request. */
inline bool stopped_by_user(const struct tty_struct *tty)
{
	return tty->stopped && !tty->flow_stopped;
}

/* A pending safe-throttle request, visible to the throttle calls that follow. */
inline void set_flow_change(struct tty_struct *tty, int val)
{
	AtomicRef(tty->flow_change).store(val, MemoryOrder::SeqCst);
}

/* /dev/console redirected by TIOCCONS: exempt from job control. */
inline bool is_redirected_console(struct file *file)
{
	return file->f_op->write == redirected_tty_write;
}

inline void wake_up_readers(struct tty_struct *tty)
{
	__wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(POLLIN)));
}

inline bool is_pty(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY;
}


/* Outputs pending echoes up to the last commit request (n_tty.cpp). */
void process_echoes(struct tty_struct *tty);
/* Restarts the flip-buffer worker when it stopped for lack of room (n_tty.cpp). */
void n_tty_kick_worker(struct tty_struct *tty);
/*
 * Outputs one character with OPOST processing under output_lock; returns
 * the bytes of driver space used, or -1 when there was not enough
 * (n_tty_io.cpp).
 */
int do_output_char(unsigned char c, struct tty_struct *tty, int space);

} // namespace n_tty_detail
