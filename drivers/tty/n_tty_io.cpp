/*
 * N_TTY's reader and writer side: canonical and non-canonical reads with
 * MIN and TIME, output post-processing (OPOST and its flags, tab
 * expansion, column tracking), poll readiness and the two ioctls the
 * discipline answers itself.
 */
#include <varno/n_tty.h>
#include <varno/kdev_t.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/tty_flip.h>
#include <varno/termios.h>
#include <varno/tty_audit.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/jiffies.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <uapi/varno/ioctls.h>
#include "n_tty_internal.h"

using namespace n_tty_detail;

/*
 * Outputs one character with OPOST processing; returns the bytes of
 * driver space used, or -1 when there was not enough. Called with
 * output_lock held.
 */
int n_tty_detail::do_output_char(unsigned char c, struct tty_struct *tty, int space)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int spaces;

	if (!space)
		return -1;

	switch (c) {
	case '\n':
		if (oflag(tty, ONLRET))
			ldata->column = 0;
		if (oflag(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ldata->canon_column = ldata->column = 0;
			tty->ops->write(tty, (const unsigned char *)"\r\n", 2);
			return 2;
		}
		ldata->canon_column = ldata->column;
		break;
	case '\r':
		if (oflag(tty, ONOCR) && ldata->column == 0)
			return 0;
		if (oflag(tty, OCRNL)) {
			c = '\n';
			if (oflag(tty, ONLRET))
				ldata->canon_column = ldata->column = 0;
			break;
		}
		ldata->canon_column = ldata->column = 0;
		break;
	case '\t':
		spaces = 8 - (ldata->column & 7);
		if ((tty->termios.c_oflag & TABDLY) == TAB3) {
			if (space < spaces)
				return -1;
			ldata->column += spaces;
			tty->ops->write(tty, (const unsigned char *)"        ", spaces);
			return spaces;
		}
		ldata->column += spaces;
		break;
	case '\b':
		if (ldata->column > 0)
			ldata->column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (oflag(tty, OLCUC))
				c = toupper(c);
			if (!is_utf8_continuation(c, tty))
				ldata->column++;
		}
		break;
	}
	tty_put_char(tty, c);
	return 1;
}

/* ------------------------------------------------------------- reading -- */

namespace {

/* Unread bytes a reader could take now. */
size_t chars_in_buffer(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (ldata->icanon && !lflag(tty, EXTPROC))
		return ldata->canon_head - ldata->read_tail;
	return ldata->commit_head - ldata->read_tail;
}

bool input_available_p(struct tty_struct *tty, bool poll)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t amt = poll && !cc(tty, VTIME) && cc(tty, VMIN) ? cc(tty, VMIN) : 1;

	if (ldata->icanon && !lflag(tty, EXTPROC))
		return ldata->canon_head != ldata->read_tail;
	return ldata->commit_head - ldata->read_tail >= amt;
}

/* Copies n bytes at ring position tail to the user, in two pieces across the wrap. */
int tty_copy_to_user(struct tty_struct *tty, unsigned char __user *to, size_t tail, size_t n)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t size = N_TTY_BUF_SIZE - tail;
	const unsigned char *from = n_tty_read_buf_addr(ldata, tail);
	unsigned long uncopied;

	if (n > size) {
		tty_audit_add_data(tty, from, size);
		uncopied = copy_to_user(to, from, size);
		if (uncopied)
			return (int)uncopied;
		to += size;
		n -= size;
		from = ldata->read_buf;
	}

	tty_audit_add_data(tty, from, n);
	return (int)copy_to_user(to, from, n);
}

/* Non-canonical copy of up to one contiguous run; returns the bytes that faulted. */
int copy_from_read_buf(struct tty_struct *tty, unsigned char __user **b, size_t *nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int retval = 0;
	size_t n;
	bool is_eof;
	size_t head = load_acquire(ldata->commit_head);
	size_t tail = ring(ldata->read_tail);

	n = min(head - ldata->read_tail, N_TTY_BUF_SIZE - tail);
	n = min(*nr, n);
	if (n) {
		unsigned char *from = n_tty_read_buf_addr(ldata, tail);

		retval = (int)copy_to_user(*b, from, n);
		n -= retval;
		is_eof = n == 1 && *from == cc(tty, VEOF);
		tty_audit_add_data(tty, from, n);
		store_release(ldata->read_tail, ldata->read_tail + n);
		/* With external editing a lone EOF is a zero-length read. */
		if (lflag(tty, EXTPROC) && ldata->icanon && is_eof && head == ldata->read_tail)
			n = 0;
		*b += n;
		*nr -= n;
	}
	return retval;
}

/*
 * Canonical copy: up to and including the next line end, at most *nr
 * bytes. An EOF marker ending the line is consumed but not delivered.
 */
int canon_copy_from_read_buf(struct tty_struct *tty, unsigned char __user **b, size_t *nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t n, size, more, c;
	size_t eol, before_eol;
	size_t tail;
	bool found;

	if (!*nr)
		return 0;

	n = min(*nr + 1, load_acquire(ldata->canon_head) - ldata->read_tail);

	tail = ring(ldata->read_tail);
	size = min_t(size_t, tail + n, N_TTY_BUF_SIZE);

	eol = find_next_bit(ldata->read_flags, size, tail);
	more = n - (size - tail);
	if (eol == N_TTY_BUF_SIZE && more) {
		/* The span wraps and no mark was found before the wrap. */
		eol = find_next_bit(ldata->read_flags, more, 0);
		found = eol != more;
	} else {
		found = eol != size;
	}

	n = eol - tail;
	if (n > N_TTY_BUF_SIZE)
		n += N_TTY_BUF_SIZE;
	before_eol = n;
	c = n + found;

	if (!found || read_buf(ldata, eol) != EOF_MARKER) {
		c = min(*nr, c);
		n = c;
		/*
		 * A line end just beyond what the caller asked for stays, with
		 * its mark, for the next read: without the mark that read would
		 * run on into the following line.
		 */
		if (found && c == before_eol)
			found = false;
	}

	if (tty_copy_to_user(tty, *b, tail, n))
		return -EFAULT;
	*b += n;
	*nr -= n;

	/* Atomic: the receiver marks new line ends in the same words meanwhile. */
	if (found)
		clear_bit(eol, ldata->read_flags);
	store_release(ldata->read_tail, ldata->read_tail + c);

	if (found) {
		if (!ldata->push)
			ldata->line_start = ldata->read_tail;
		else
			ldata->push = 0;
		tty_audit_push();
	}
	return 0;
}

void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (is_pty(tty)) {
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		tty_wakeup(tty->link);
		return;
	}

	for (;;) {
		set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
		if (!tty_unthrottle_safe(tty))
			break;
	}
	set_flow_change(tty, TTY_FLOW_NO_CHANGE);
}

/* Background readers get SIGTTIN; the redirected console is exempt. */
int job_control(struct tty_struct *tty, struct file *file)
{
	if (is_redirected_console(file))
		return 0;
	return __tty_check_change(tty, SIGTTIN);
}

} // namespace

extern "C" ssize_t n_tty_read(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	unsigned char __user *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	int c;
	int minimum, time;
	ssize_t retval = 0;
	long timeout;
	bool packet;
	size_t tail;

	c = job_control(tty, file);
	if (c < 0)
		return c;

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		if (mutex_lock_interruptible(&ldata->atomic_read_lock))
			return -ERESTARTSYS;
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ldata->icanon) {
		minimum = cc(tty, VMIN);
		if (minimum) {
			time = (HZ / 10) * cc(tty, VTIME);
		} else {
			timeout = (HZ / 10) * cc(tty, VTIME);
			minimum = 1;
		}
	}

	packet = tty->packet;
	tail = ldata->read_tail;

	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty->link && tty->link->ctrl_status) {
			unsigned char cs;

			if (b != buf)
				break;
			spin_lock_irq(&tty->link->ctrl_lock);
			cs = tty->link->ctrl_status;
			tty->link->ctrl_status = 0;
			spin_unlock_irq(&tty->link->ctrl_lock);
			if (put_user(cs, b)) {
				retval = -EFAULT;
				break;
			}
			b++;
			nr--;
			break;
		}

		if (!input_available_p(tty, false)) {
			up_read(&tty->termios_rwsem);
			tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, false)) {
				if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				/* A console file is not cut off by a hangup: it returns too. */
				if (tty_hung_up_p(file) || test_bit(TTY_HUPPING, &tty->flags))
					break;
				if (!timeout)
					break;
				if (file->f_flags & O_NONBLOCK) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);
				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ldata->icanon && !lflag(tty, EXTPROC)) {
			retval = canon_copy_from_read_buf(tty, &b, &nr);
			if (retval)
				break;
		} else {
			int uncopied;

			if (packet && b == buf) {
				if (put_user(PACKET_DATA, b)) {
					retval = -EFAULT;
					break;
				}
				b++;
				nr--;
			}
			uncopied = copy_from_read_buf(tty, &b, &nr);
			uncopied += copy_from_read_buf(tty, &b, &nr);
			if (uncopied) {
				retval = -EFAULT;
				break;
			}
		}

		n_tty_check_unthrottle(tty);

		if (b - buf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (tail != ldata->read_tail)
		n_tty_kick_worker(tty);
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ldata->atomic_read_lock);

	if (b - buf)
		retval = b - buf;
	return retval;
}

/* ------------------------------------------------------------- writing -- */

namespace {

/* Outputs one character with OPOST processing: 0, or -1 when the driver had no room. */
int process_output(unsigned char c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	MutexGuard guard(ldata->output_lock);

	return do_output_char(c, tty, (int)tty_write_room(tty)) < 0 ? -1 : 0;
}

/*
 * Writes the longest leading run of buf that needs no output processing
 * and fits the driver's write room; returns the driver's result.
 */
ssize_t process_output_block(struct tty_struct *tty, const unsigned char *buf, size_t nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	MutexGuard guard(ldata->output_lock);
	size_t space = tty_write_room(tty);
	size_t i;

	if (!space)
		return 0;
	if (nr > space)
		nr = space;

	for (i = 0; i < nr; i++) {
		unsigned char c = buf[i];

		switch (c) {
		case '\n':
			if (oflag(tty, ONLRET))
				ldata->column = 0;
			if (oflag(tty, ONLCR))
				goto break_out;
			ldata->canon_column = ldata->column;
			break;
		case '\r':
			if (oflag(tty, ONOCR) && ldata->column == 0)
				goto break_out;
			if (oflag(tty, OCRNL))
				goto break_out;
			ldata->canon_column = ldata->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ldata->column > 0)
				ldata->column--;
			break;
		default:
			if (!iscntrl(c)) {
				if (oflag(tty, OLCUC))
					goto break_out;
				if (!is_utf8_continuation(c, tty))
					ldata->column++;
			}
			break;
		}
	}
break_out:
	return tty->ops->write(tty, buf, (int)i);
}

} // namespace

extern "C" ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
	const unsigned char *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	ssize_t retval = 0;

	if (lflag(tty, TOSTOP) && !is_redirected_console(file)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);

	/* Pending echoes go out before the new output. */
	process_echoes(tty);

	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		/*
		 * A console file keeps its operations over a hangup; its writer,
		 * asleep for room the driver may never make, would hold the
		 * discipline the hangup waits for. It gives up as cut-off files do.
		 */
		if (tty_hung_up_p(file) || test_bit(TTY_HUPPING, &tty->flags) ||
		    (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (oflag(tty, OPOST)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= num;
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_data *ldata = ldata_of(tty);

			while (nr > 0) {
				int c;

				mutex_lock(&ldata->output_lock);
				c = tty->ops->write(tty, b, (int)nr);
				mutex_unlock(&ldata->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= c;
			}
		}
		if (!nr)
			break;
		if (file->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->fasync)
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

/* ---------------------------------------------------- poll and ioctl -- */

extern "C" unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	unsigned int mask = 0;

	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, true)) {
		mask |= POLLIN | POLLRDNORM;
	} else {
		tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, true))
			mask |= POLLIN | POLLRDNORM;
	}
	if (tty->packet && tty->link && tty->link->ctrl_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		mask |= POLLHUP;
	if (tty_hung_up_p(file))
		mask |= POLLHUP;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
	    tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

namespace {

/* Bytes of complete lines, not counting their EOF markers. */
unsigned int inq_canon(struct n_tty_data *ldata)
{
	size_t nr, head, tail;

	if (ldata->canon_head == ldata->read_tail)
		return 0;
	head = ldata->canon_head;
	tail = ldata->read_tail;
	nr = head - tail;
	/*
	 * The counters, not their ring positions: a line let in over a full
	 * ring fills all 4,096 bytes, and head and tail then share a position.
	 */
	while (head != tail) {
		if (test_bit(ring(tail), ldata->read_flags) && read_buf(ldata, tail) == EOF_MARKER)
			nr--;
		tail++;
	}
	return (unsigned int)nr;
}

} // namespace

extern "C" int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct n_tty_data *ldata = ldata_of(tty);
	unsigned int retval;

	switch (cmd) {
	case TIOCOUTQ:
		return put_user(tty_chars_in_buffer(tty), (int __user *)arg);
	case TIOCINQ:
		down_write(&tty->termios_rwsem);
		if (lflag(tty, ICANON) && !lflag(tty, EXTPROC))
			retval = inq_canon(ldata);
		else
			retval = (unsigned int)n_tty_read_cnt(ldata);
		up_write(&tty->termios_rwsem);
		return put_user(retval, (unsigned int __user *)arg);
	default:
		return n_tty_ioctl_helper(tty, file, cmd, arg);
	}
}

extern "C" void n_tty_write_wakeup(struct tty_struct *tty)
{
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	kill_fasync(&tty->fasync, SIGIO, FASYNC_POLL_OUT);
}
