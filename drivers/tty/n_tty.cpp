/*
 * N_TTY, the default line discipline (number 0): what happens to received
 * characters (input processing, canonical line editing, signal and flow
 * control characters, parity and break marks, throttling of the driver),
 * the echo ring with its erase feedback, and the reader, writer, poll and
 * ioctl side with output post-processing.
 *
 * Echo ring encoding: ordinary bytes are echoed as they are; 0xFF starts
 * an operation:
 *   FF FF    a literal 0xFF byte
 *   FF 80    move the column back by one (no output)
 *   FF 81    record the current column as canon_column (no output)
 *   FF 82 n  erase a tab; n & 7 is the column count modulo 8 of what came
 *            before it, bit 7 set when counted from a previous tab, clear
 *            when counted from the start of the canonical line
 *   FF c     a control character shown as "^" and c ^ 0x40
 */
#include <varno/lockdep.h>
#include <varno/kdev_t.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/termios.h>
#include <varno/tty_audit.h>
#include <varno/n_tty.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bitmap.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>
#include <varno/bug.h>
#include "n_tty_internal.h"

using namespace n_tty_detail;

namespace {

inline void put_tty_queue(unsigned char c, struct n_tty_data *ldata)
{
	*n_tty_read_buf_addr(ldata, ldata->read_head) = c;
	ldata->read_head++;
}

void reset_buffer_flags(struct n_tty_data *ldata)
{
	ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
	ldata->echo_head = ldata->echo_tail = ldata->echo_commit = 0;
	ldata->commit_head = 0;
	ldata->echo_mark = 0;
	ldata->line_start = 0;
	ldata->erasing = 0;
	bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
	ldata->push = 0;
}

void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	if (tty->link->packet) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->ctrl_status |= PACKET_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

} // namespace

/* Restarts the flip-buffer worker when it stopped for lack of room. */
void n_tty_detail::n_tty_kick_worker(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	/*
	 * The read_tail just released comes before the test: either the
	 * receive path, rechecking after it set no_room, sees the room this
	 * reader made, or this test sees no_room.
	 */
	smp_mb();
	if (!READ_ONCE(ldata->no_room))
		return;
	WRITE_ONCE(ldata->no_room, false);
	static DEFINE_RATELIMIT_STATE(itty_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	static DEFINE_RATELIMIT_STATE(halted_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (tty->port->itty == nullptr && __ratelimit(&itty_rs))
		WARN(1, "scheduling with invalid itty\n");
	if (test_bit(TTY_LDISC_HALTED, &tty->flags) && __ratelimit(&halted_rs))
		WARN(1, "scheduling buffer work for halted ldisc\n");
	tty_buffer_restart_work(tty->port);
}

namespace {



/* ---------------------------------------------------------------- echo -- */

inline void add_echo_byte(unsigned char c, struct n_tty_data *ldata)
{
	ldata->echo_buf[ring(ldata->echo_head)] = c;
	AtomicRef(ldata->echo_head).store(ldata->echo_head + 1, MemoryOrder::Release);
}

void echo_move_back_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((unsigned char)num_chars, ldata);
}

/* A fixed echo text byte; 0xFF is doubled so it is not taken for an operation. */
void echo_char_raw(unsigned char c, struct n_tty_data *ldata)
{
	if (c == ECHO_OP_START)
		add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(c, ldata);
}

/* The echo of an input byte: control characters become "^X" with ECHOCTL. */
void echo_char(unsigned char c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
		return;
	}
	if (lflag(tty, ECHOCTL) && iscntrl(c) && c != '\t')
		add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(c, ldata);
}

void finish_erasing(struct n_tty_data *ldata)
{
	if (ldata->erasing) {
		echo_char_raw('/', ldata);
		ldata->erasing = 0;
	}
}

} // namespace

namespace {

/*
 * Writes committed echoes to the driver as far as its write room allows;
 * returns the bytes written. Called with output_lock held.
 */
size_t __process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int space, old_space;
	size_t tail;
	unsigned char c;

	lockdep_assert_held(&ldata->output_lock);
	old_space = space = (int)tty_write_room(tty);
	tail = ldata->echo_tail;
	while (ring(ldata->echo_commit) != ring(tail)) {
		c = n_tty_echo_byte(ldata, tail);
		if (c == ECHO_OP_START) {
			bool no_space_left = false;

			/* An operation is always committed whole; guard anyway. */
			if (ring(ldata->echo_commit) == ring(tail + 1))
				goto not_yet_stored;
			unsigned char op = n_tty_echo_byte(ldata, tail + 1);
			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				if (ring(ldata->echo_commit) == ring(tail + 2))
					goto not_yet_stored;
				unsigned int num_chars = n_tty_echo_byte(ldata, tail + 2);
				if (!(num_chars & 0x80))
					num_chars += ldata->canon_column;
				int num_bs = 8 - (num_chars & 7);
				if (num_bs > space) {
					no_space_left = true;
					break;
				}
				space -= num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					if (ldata->column > 0)
						ldata->column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ldata->canon_column = ldata->column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->column > 0)
					ldata->column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				if (!space) {
					no_space_left = true;
					break;
				}
				tty_put_char(tty, ECHO_OP_START);
				ldata->column++;
				space--;
				tail += 2;
				break;
			default:
				if (space < 2) {
					no_space_left = true;
					break;
				}
				tty_put_char(tty, '^');
				tty_put_char(tty, op ^ 0x40);
				ldata->column += 2;
				space -= 2;
				tail += 2;
				break;
			}
			if (no_space_left)
				break;
		} else {
			if (oflag(tty, OPOST)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= retval;
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}

	/*
	 * When output is blocked, drop the oldest committed echoes (whole
	 * operations) so the ring cannot overrun before the next commit.
	 */
	while (ldata->echo_commit > tail && ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (n_tty_echo_byte(ldata, tail) == ECHO_OP_START) {
			if (n_tty_echo_byte(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}

not_yet_stored:
	ldata->echo_tail = tail;
	return old_space - space;
}

/* Outputs echoes once a block has accumulated; the rest waits for flush_echoes. */
void commit_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t nr, old, echoed;
	size_t head;

	head = ldata->echo_head;
	ldata->echo_mark = head;
	old = ldata->echo_commit - ldata->echo_tail;

	/*
	 * Output once a watermark's worth is pending, and again each time the
	 * pending count reaches a further block beyond what was committed. It
	 * is the block number that counts: a two- or three-byte echo may step
	 * over a block's first byte, and comparing offsets within a block
	 * would then wait for a boundary hit exactly.
	 */
	nr = head - ldata->echo_tail;
	if (nr < ECHO_COMMIT_WATERMARK || nr / ECHO_BLOCK <= old / ECHO_BLOCK)
		return;

	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = head;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

} // namespace

void n_tty_detail::process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t echoed;

	if (ldata->echo_mark == ldata->echo_tail)
		return;

	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_mark;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

namespace {


void flush_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
		return;

	MutexGuard guard(ldata->output_lock);
	ldata->echo_commit = ldata->echo_head;
	__process_echoes(tty);
}

/* Rubs out one printed column: backspace, space, backspace. */
void echo_rubout(struct n_tty_data *ldata)
{
	echo_char_raw('\b', ldata);
	echo_char_raw(' ', ldata);
	echo_char_raw('\b', ldata);
}

/* ERASE, word-erase and KILL in canonical mode. */
void eraser(unsigned char c, struct tty_struct *tty)
{
	enum { ERASE, WERASE, KILL } kill_type;
	struct n_tty_data *ldata = ldata_of(tty);
	size_t head;
	size_t cnt;
	int seen_alnums;

	if (ldata->read_head == ldata->canon_head)
		return;

	if (c == cc(tty, VERASE)) {
		kill_type = ERASE;
	} else if (c == cc(tty, VWERASE)) {
		kill_type = WERASE;
	} else {
		if (!lflag(tty, ECHO)) {
			ldata->read_head = ldata->canon_head;
			return;
		}
		if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
			ldata->read_head = ldata->canon_head;
			finish_erasing(ldata);
			echo_char(cc(tty, VKILL), tty);
			if (lflag(tty, ECHOK))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = KILL;
	}

	seen_alnums = 0;
	while (ring(ldata->read_head) != ring(ldata->canon_head)) {
		head = ldata->read_head;

		/* Step back over one character, a whole one in UTF-8. */
		do {
			head--;
			c = read_buf(ldata, head);
		} while (is_utf8_continuation(c, tty) && ring(head) != ring(ldata->canon_head));

		/* Never erase part of a character. */
		if (is_utf8_continuation(c, tty))
			break;

		if (kill_type == WERASE) {
			if (isalnum(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		cnt = ldata->read_head - head;
		ldata->read_head = head;
		if (lflag(tty, ECHO)) {
			if (lflag(tty, ECHOPRT)) {
				if (!ldata->erasing) {
					echo_char_raw('\\', ldata);
					ldata->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == ERASE && !lflag(tty, ECHOE)) {
				echo_char(cc(tty, VERASE), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				bool after_tab = false;
				size_t tail = ldata->read_head;

				/* Columns between the tab and the previous tab or the line start. */
				while (ring(tail) != ring(ldata->canon_head)) {
					tail--;
					c = read_buf(ldata, tail);
					if (c == '\t') {
						after_tab = true;
						break;
					} else if (iscntrl(c)) {
						if (lflag(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_utf8_continuation(c, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (iscntrl(c) && lflag(tty, ECHOCTL))
					echo_rubout(ldata);
				if (!iscntrl(c) || lflag(tty, ECHOCTL))
					echo_rubout(ldata);
			}
			/*
			 * Erasing a long line queues more feedback than the echo
			 * ring holds; commit it block by block as typed input is.
			 */
			commit_echoes(tty);
		}
		if (kill_type == ERASE)
			break;
	}
	if (ldata->read_head == ldata->canon_head && lflag(tty, ECHO))
		finish_erasing(ldata);
}

/* ------------------------------------------------------------- signals -- */

void __isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);

	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

/*
 * Signals the foreground process group; unless NOFLSH, also discards
 * pending input, echoes and driver output. Called with the termios lock
 * held for reading; the flush trades it for the write lock and back.
 */
void isig(int sig, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (lflag(tty, NOFLSH)) {
		__isig(sig, tty);
		return;
	}

	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);

	__isig(sig, tty);

	mutex_lock(&ldata->output_lock);
	ldata->echo_head = ldata->echo_tail = 0;
	ldata->echo_mark = ldata->echo_commit = 0;
	mutex_unlock(&ldata->output_lock);

	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ldata);

	if (tty->link)
		n_tty_packet_mode_flush(tty);

	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(struct tty_struct *tty, int sig, unsigned char c)
{
	isig(sig, tty);
	if (iflag(tty, IXON))
		start_tty(tty);
	if (lflag(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

/* ------------------------------------------------------ flagged input -- */

void n_tty_receive_break(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IGNBRK))
		return;
	if (iflag(tty, BRKINT)) {
		isig(SIGINT, tty);
		return;
	}
	if (iflag(tty, PARMRK)) {
		put_tty_queue(0xff, ldata);
		put_tty_queue(0, ldata);
	}
	put_tty_queue(0, ldata);
}

void n_tty_receive_overrun(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	ldata->num_overrun++;
	if (time_after(jiffies, ldata->overrun_time + HZ) || time_after(ldata->overrun_time, jiffies)) {
		pr_warn("%s %s: %d input overrun(s)\n", tty->driver->name, tty->name, ldata->num_overrun);
		ldata->overrun_time = jiffies;
		ldata->num_overrun = 0;
	}
}

void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, INPCK)) {
		if (iflag(tty, IGNPAR))
			return;
		if (iflag(tty, PARMRK)) {
			put_tty_queue(0xff, ldata);
			put_tty_queue(0, ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue(0, ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
}

void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s %s: unknown flag %d\n", tty->driver->name, tty->name, flag);
		break;
	}
}

/* ------------------------------------------------------ ordinary input -- */

/* An ordinary character: restart output on IXANY, echo, store. */
inline void receive_char(struct tty_struct *tty, unsigned char c, bool parmrk_double)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (stopped_by_user(tty) && iflag(tty, IXON) && iflag(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
	if (lflag(tty, ECHO)) {
		finish_erasing(ldata);
		if (ldata->canon_head == ldata->read_head)
			echo_set_canon_col(ldata);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	if (parmrk_double && c == 0xff && iflag(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

void n_tty_receive_char_lnext(struct tty_struct *tty, unsigned char c, char flag)
{
	struct n_tty_data *ldata = ldata_of(tty);

	ldata->lnext = 0;
	if (flag == TTY_NORMAL)
		receive_char(tty, preprocess(tty, c), true);
	else
		n_tty_receive_char_flagged(tty, c, flag);
}

/* Completes a canonical line ending with c and wakes its reader. */
void end_line(struct tty_struct *tty, unsigned char c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	/*
	 * An atomic set: a reader clears the marks of the lines it consumes,
	 * often in the same word, under no lock this side takes.
	 */
	set_bit(ring(ldata->read_head), ldata->read_flags);
	put_tty_queue(c, ldata);
	store_release(ldata->canon_head, ldata->read_head);
	kill_fasync(&tty->fasync, SIGIO, FASYNC_POLL_IN);
	wake_up_readers(tty);
}

/* A character set in char_map. Returns 1 when it was the literal-next character. */
int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IXON)) {
		if (c == cc(tty, VSTART)) {
			start_tty(tty);
			process_echoes(tty);
			return 0;
		}
		if (c == cc(tty, VSTOP)) {
			stop_tty(tty);
			return 0;
		}
	}

	if (lflag(tty, ISIG)) {
		if (c == cc(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return 0;
		} else if (c == cc(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return 0;
		} else if (c == cc(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return 0;
		}
	}

	if (stopped_by_user(tty) && iflag(tty, IXON) && iflag(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}

	if (c == '\r') {
		if (iflag(tty, IGNCR))
			return 0;
		if (iflag(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && iflag(tty, INLCR)) {
		c = '\r';
	}

	if (ldata->icanon) {
		if (c == cc(tty, VERASE) || c == cc(tty, VKILL) ||
		    (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return 0;
		}
		if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
			ldata->lnext = 1;
			if (lflag(tty, ECHO)) {
				finish_erasing(ldata);
				if (lflag(tty, ECHOCTL)) {
					echo_char_raw('^', ldata);
					echo_char_raw('\b', ldata);
					commit_echoes(tty);
				}
			}
			return 1;
		}
		if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
			size_t tail = ldata->canon_head;

			finish_erasing(ldata);
			echo_char(c, tty);
			echo_char_raw('\n', ldata);
			while (ring(tail) != ring(ldata->read_head)) {
				echo_char(read_buf(ldata, tail), tty);
				tail++;
				/* A long line's echo would overrun the ring uncommitted. */
				commit_echoes(tty);
			}
			commit_echoes(tty);
			return 0;
		}
		if (c == '\n') {
			if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
				echo_char_raw('\n', ldata);
				commit_echoes(tty);
			}
			end_line(tty, c);
			return 0;
		}
		if (c == cc(tty, VEOF)) {
			end_line(tty, EOF_MARKER);
			return 0;
		}
		if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
			if (lflag(tty, ECHO)) {
				if (ldata->canon_head == ldata->read_head)
					echo_set_canon_col(ldata);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			if (c == 0xff && iflag(tty, PARMRK))
				put_tty_queue(c, ldata);
			end_line(tty, c);
			return 0;
		}
	}

	if (lflag(tty, ECHO)) {
		finish_erasing(ldata);
		if (c == '\n') {
			echo_char_raw('\n', ldata);
		} else {
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}

	if (c == 0xff && iflag(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
	return 0;
}

/* ------------------------------------------------------ receive modes -- */

void n_tty_receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t n, head;

	for (int pass = 0; pass < 2 && count > 0; pass++) {
		head = ring(ldata->read_head);
		n = min_t(size_t, (size_t)count, N_TTY_BUF_SIZE - head);
		memcpy(n_tty_read_buf_addr(ldata, head), cp, n);
		ldata->read_head += n;
		cp += n;
		count -= (int)n;
	}
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (flag == TTY_NORMAL)
			put_tty_queue(*cp++, ldata);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

/* While the port drains output at close only flow control is honoured. */
void n_tty_receive_char_closing(struct tty_struct *tty, unsigned char c)
{
	c = preprocess(tty, c);
	if (!iflag(tty, IXON))
		return;
	if (c == cc(tty, VSTOP)) {
		stop_tty(tty);
	} else if (c == cc(tty, VSTART) ||
		   (stopped_by_user(tty) && iflag(tty, IXANY) && c != cc(tty, VINTR) &&
		    c != cc(tty, VQUIT) && c != cc(tty, VSUSP))) {
		start_tty(tty);
		process_echoes(tty);
	}
}

void n_tty_receive_buf_closing(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		/* A flagged character is dropped, but its byte is still stepped over. */
		unsigned char c = *cp++;
		if (flag == TTY_NORMAL)
			n_tty_receive_char_closing(tty, c);
	}
}

void n_tty_receive_buf_standard(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (flag != TTY_NORMAL) {
			n_tty_receive_char_flagged(tty, *cp++, flag);
			continue;
		}
		unsigned char c = preprocess(tty, *cp++);
		if (lflag(tty, EXTPROC)) {
			put_tty_queue(c, ldata);
			continue;
		}
		if (!test_bit(c, ldata->char_map)) {
			receive_char(tty, c, true);
		} else if (n_tty_receive_char_special(tty, c) && count) {
			if (fp)
				flag = *fp++;
			n_tty_receive_char_lnext(tty, *cp++, flag);
			count--;
		}
	}
}

/* The standard loop without stripping, case mapping and PARMRK doubling. */
void n_tty_receive_buf_fast(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (flag != TTY_NORMAL) {
			n_tty_receive_char_flagged(tty, *cp++, flag);
			continue;
		}
		unsigned char c = *cp++;
		if (!test_bit(c, ldata->char_map)) {
			receive_char(tty, c, false);
		} else if (n_tty_receive_char_special(tty, c) && count) {
			if (fp)
				flag = *fp++;
			n_tty_receive_char_lnext(tty, *cp++, flag);
			count--;
		}
	}
}

void __receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	bool preops = needs_preops(tty);

	if (ldata->real_raw) {
		n_tty_receive_buf_real_raw(tty, cp, count);
	} else if (ldata->raw || (lflag(tty, EXTPROC) && !preops)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !lflag(tty, EXTPROC)) {
		n_tty_receive_buf_closing(tty, cp, fp, count);
	} else {
		if (ldata->lnext && count > 0) {
			char flag = TTY_NORMAL;

			if (fp)
				flag = *fp++;
			n_tty_receive_char_lnext(tty, *cp++, flag);
			count--;
		}
		if (!preops && !iflag(tty, PARMRK))
			n_tty_receive_buf_fast(tty, cp, fp, count);
		else
			n_tty_receive_buf_standard(tty, cp, fp, count);

		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	/* Canonical readers are woken per completed line instead. */
	if (ldata->icanon && !lflag(tty, EXTPROC))
		return;

	store_release(ldata->commit_head, ldata->read_head);
	if (n_tty_read_cnt(ldata)) {
		kill_fasync(&tty->fasync, SIGIO, FASYNC_POLL_IN);
		wake_up_readers(tty);
	}
}

/* Throttles the driver while free space is below the threshold. */
void n_tty_check_throttle(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	/* A canonical line must be able to end: no throttling before it does. */
	if (ldata->icanon && ldata->canon_head == ldata->read_tail)
		return;

	for (;;) {
		set_flow_change(tty, TTY_THROTTLE_SAFE);
		if (N_TTY_BUF_SIZE - n_tty_read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
			break;
		if (!tty_throttle_safe(tty))
			break;
	}
	set_flow_change(tty, TTY_FLOW_NO_CHANGE);
}

int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp, const char *fp,
			     int count, bool flow)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int room, n, rcvd = 0;
	bool overflow;

	down_read(&tty->termios_rwsem);

	for (;;) {
		size_t tail = load_acquire(ldata->read_tail);

		room = (int)(N_TTY_BUF_SIZE - (ldata->read_head - tail));
		if (iflag(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			/* A canonical line with no end yet may always take one more byte. */
			overflow = ldata->icanon && ldata->canon_head == tail;
			if (overflow) {
				/*
				 * The last bytes of the line make way for the one
				 * character let in. It takes one byte, or up to
				 * three with PARMRK marks: dropping only one then
				 * would let the ring run over unread input.
				 */
				size_t fit = N_TTY_BUF_SIZE - (iflag(tty, PARMRK) ? 3 : 1);
				size_t cnt = ldata->read_head - tail;
				if (cnt > fit)
					ldata->read_head -= cnt - fit;
			}
			room = overflow;
			WRITE_ONCE(ldata->no_room, flow && !room);
			if (ldata->no_room) {
				/*
				 * A reader may have made room after read_tail was
				 * read and tested no_room before it was set: look
				 * again, or the input would wait in the flip buffer
				 * for a worker nobody restarts.
				 */
				smp_mb();
				if (load_acquire(ldata->read_tail) != tail) {
					WRITE_ONCE(ldata->no_room, false);
					continue;
				}
			}
		} else {
			overflow = false;
		}

		n = min(count, room);
		if (!n)
			break;

		/* Ignore a parity error while the buffer overflows. */
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	}

	tty->receive_room = room;

	if (is_pty(tty)) {
		if (overflow) {
			set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
			tty_unthrottle_safe(tty);
			set_flow_change(tty, TTY_FLOW_NO_CHANGE);
		}
	} else {
		n_tty_check_throttle(tty);
	}

	up_read(&tty->termios_rwsem);
	return rcvd;
}

} // namespace

/* ------------------------------------------------- discipline entries -- */

extern "C" void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, false);
}

extern "C" int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

extern "C" void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
		bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
		ldata->line_start = ldata->read_tail;
		if (!lflag(tty, ICANON) || !n_tty_read_cnt(ldata)) {
			ldata->canon_head = ldata->read_tail;
			ldata->push = 0;
		} else {
			/* Pending raw input becomes one line for canonical readers. */
			__set_bit(ring(ldata->read_head - 1), ldata->read_flags);
			ldata->canon_head = ldata->read_head;
			ldata->push = 1;
		}
		ldata->commit_head = ldata->read_head;
		ldata->erasing = 0;
		ldata->lnext = 0;
	}

	ldata->icanon = lflag(tty, ICANON);

	if (iflag(tty, ISTRIP) || iflag(tty, IUCLC) || iflag(tty, IGNCR) || iflag(tty, ICRNL) ||
	    iflag(tty, INLCR) || lflag(tty, ICANON) || iflag(tty, IXON) || lflag(tty, ISIG) ||
	    lflag(tty, ECHO) || iflag(tty, PARMRK)) {
		bitmap_zero(ldata->char_map, 256);

		if (iflag(tty, IGNCR) || iflag(tty, ICRNL))
			__set_bit('\r', ldata->char_map);
		if (iflag(tty, INLCR))
			__set_bit('\n', ldata->char_map);

		if (lflag(tty, ICANON)) {
			__set_bit(cc(tty, VERASE), ldata->char_map);
			__set_bit(cc(tty, VKILL), ldata->char_map);
			__set_bit(cc(tty, VEOF), ldata->char_map);
			__set_bit('\n', ldata->char_map);
			__set_bit(cc(tty, VEOL), ldata->char_map);
			if (lflag(tty, IEXTEN)) {
				__set_bit(cc(tty, VWERASE), ldata->char_map);
				__set_bit(cc(tty, VLNEXT), ldata->char_map);
				__set_bit(cc(tty, VEOL2), ldata->char_map);
				if (lflag(tty, ECHO))
					__set_bit(cc(tty, VREPRINT), ldata->char_map);
			}
		}
		if (iflag(tty, IXON)) {
			__set_bit(cc(tty, VSTART), ldata->char_map);
			__set_bit(cc(tty, VSTOP), ldata->char_map);
		}
		if (lflag(tty, ISIG)) {
			__set_bit(cc(tty, VINTR), ldata->char_map);
			__set_bit(cc(tty, VQUIT), ldata->char_map);
			__set_bit(cc(tty, VSUSP), ldata->char_map);
		}
		/* A control character of value 0 is disabled. */
		__clear_bit(0, ldata->char_map);
		ldata->raw = 0;
		ldata->real_raw = 0;
	} else {
		ldata->raw = 1;
		ldata->real_raw = (iflag(tty, IGNBRK) || (!iflag(tty, BRKINT) && !iflag(tty, PARMRK))) &&
				  (iflag(tty, IGNPAR) || !iflag(tty, INPCK)) &&
				  (tty->driver->flags & TTY_DRIVER_REAL_RAW);
	}

	/* Output stopped by the stop character must not stay stopped once IXON is off. */
	if (!iflag(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}

	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

extern "C" void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

extern "C" int n_tty_open(struct tty_struct *tty)
{
	struct n_tty_data *ldata;

	ldata = static_cast<struct n_tty_data *>(vzalloc(sizeof(*ldata)));
	if (!ldata)
		return -ENOMEM;

	ldata->overrun_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);

	tty->disc_data = ldata;
	reset_buffer_flags(ldata);
	ldata->column = 0;
	ldata->canon_column = 0;
	ldata->num_overrun = 0;
	ldata->no_room = false;
	ldata->lnext = 0;
	tty->closing = 0;
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

extern "C" void n_tty_close(struct tty_struct *tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	vfree(tty->disc_data);
	tty->disc_data = nullptr;
}

/* ------------------------------------------------------- registration -- */

constinit static struct tty_ldisc_ops n_tty_ops = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.num = N_TTY,
	.flags = 0,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.hangup = nullptr,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.dcd_change = nullptr,
	.receive_buf2 = n_tty_receive_buf2,
	.owner = nullptr,
	.refcount = 0,
};

/* Lets another discipline start from N_TTY's behaviour. */
extern "C" void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
	ops->refcount = 0;
	ops->flags = 0;
}

extern "C" void __init n_tty_init(void)
{
	tty_register_ldisc(N_TTY, &n_tty_ops);
}
