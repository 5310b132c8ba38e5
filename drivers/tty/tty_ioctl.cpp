/*
 * Terminal settings: the one routine every change goes through (with the
 * locked-settings mask), the requests that read and change settings, the
 * flow-control and flush requests line disciplines pass on, and the thin
 * wrappers around driver operations the disciplines use.
 */
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_flip.h>
#include <varno/termios.h>
#include <varno/rwsem.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <asm/uaccess.h>

// A set request is checked for job control, merged in set_termios() with a snapshot of the current
// settings and handed to tty_set_termios(), which installs it under termios_rwsem and calls the
// driver and then the discipline. Reads go the other way: termios_copy() takes a snapshot under
// the same semaphore, and user memory is written after it is released. The flush and flow-control
// paths share the TTY_THROTTLED bit and flow_change with the throttle routines. Since
// tty_unthrottle() takes termios_rwsem for writing, a flush of input must not be started with that
// semaphore held.
static_assert(__builtin_offsetof(struct ktermios, c_cc) == __builtin_offsetof(struct termios2, c_cc));
// User structures are copied straight over the front of a ktermios, with no field-by-field
// conversion, so the offsets must agree. The 36-byte termios ends before the speed words; the
// 44-byte termios2 includes both.
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == __builtin_offsetof(struct termios2, c_ispeed));
static_assert(sizeof(struct termios) == 36 && sizeof(struct termios2) == 44 && sizeof(struct termio) == 18);

// A driver without this operation counts as having an empty queue, so tty_wait_until_sent() does
// not wait on it.
extern "C" unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
	if (tty->ops->chars_in_buffer)
		return tty->ops->chars_in_buffer(tty);
	return 0;
}
EXPORT_SYMBOL(tty_chars_in_buffer);

extern "C" unsigned int tty_write_room(struct tty_struct *tty)
{
	if (tty->ops->write_room)
		return tty->ops->write_room(tty);
	return TTY_DEFAULT_WRITE_ROOM;
}
EXPORT_SYMBOL(tty_write_room);

extern "C" void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}
EXPORT_SYMBOL(tty_driver_flush_buffer);

/* Waits until the driver's output queue is empty; timeout in ticks, 0 = no limit. */
extern "C" void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;

	timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
	// Zero means the time ran out and a negative value means a signal arrived. Nothing is returned
	// to the caller, who has to test signal_pending() to notice an interrupted wait.
	if (timeout <= 0)
		return;

	// An unlimited wait comes back still unlimited and is turned into 0 again for the driver.
	// Passed on as it is, LONG_MAX would become -1 in the cast to int on a 64-bit machine. A
	// limited wait hands over only the ticks that are left.
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, int(timeout));
}
EXPORT_SYMBOL(tty_wait_until_sent);

extern "C" void tty_throttle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	// The atomic test-and-set calls the driver only on the change from running to throttled, so
	// repeated calls do not reach it twice.
	if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
	// Withdraws any pending safe request: a tty_unthrottle_safe() that comes next finds the bit
	// set but its request gone, and returns 1.
	tty->flow_change = TTY_FLOW_NO_CHANGE;
	up_write(&tty->termios_rwsem);
}
EXPORT_SYMBOL(tty_throttle);

extern "C" void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = TTY_FLOW_NO_CHANGE;
	up_write(&tty->termios_rwsem);
}
EXPORT_SYMBOL(tty_unthrottle);

/*
 * The safe pair: a throttle decided while processing input and an
 * unthrottle from a reader must not undo each other, so each acts only
 * while its own request is still the pending one (flow_change). 1 means
 * "not done, the request was withdrawn".
 */
extern "C" int tty_throttle_safe(struct tty_struct *tty)
{
	int ret = 0;

	MutexGuard guard(tty->throttle_mutex);
	// If the terminal is already throttled there is nothing to do and the result is 0, whatever
	// flow_change says. The caller must have set flow_change to TTY_THROTTLE_SAFE beforehand.
	if (!test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_THROTTLE_SAFE) {
			ret = 1;
		} else {
			set_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	return ret;
}

extern "C" int tty_unthrottle_safe(struct tty_struct *tty)
{
	int ret = 0;

	MutexGuard guard(tty->throttle_mutex);
	if (test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_UNTHROTTLE_SAFE) {
			ret = 1;
		} else {
			clear_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	return ret;
}

// Changes only the stored settings: it takes no lock and does not call the driver, so the caller
// has to provide the exclusion.
extern "C" void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}
EXPORT_SYMBOL(tty_encode_baud_rate);

extern "C" speed_t tty_get_baud_rate(struct tty_struct *tty)
{
	return tty_termios_baud_rate(&tty->termios);
}
EXPORT_SYMBOL(tty_get_baud_rate);

namespace {

/* Settings marked in termios_locked keep their old values. */
void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct ktermios *termios = &tty->termios;
	const struct ktermios *locked = &tty->termios_locked;

	// Bits in the mask come from the old word, the others from the new one. With before 0x5, now
	// 0x2 and mask 0x1 the result is 0x1 | 0x2 = 0x3.
	auto keep = [](tcflag_t now, tcflag_t before, tcflag_t mask) { return (before & mask) | (now & ~mask); };
	termios->c_iflag = keep(termios->c_iflag, old->c_iflag, locked->c_iflag);
	termios->c_oflag = keep(termios->c_oflag, old->c_oflag, locked->c_oflag);
	termios->c_cflag = keep(termios->c_cflag, old->c_cflag, locked->c_cflag);
	termios->c_lflag = keep(termios->c_lflag, old->c_lflag, locked->c_lflag);
	// For c_line and the control characters the lock is not bitwise: a nonzero entry in the mask
	// keeps the whole old value.
	if (locked->c_line)
		termios->c_line = old->c_line;
	for (int i = 0; i < NCCS; i++)
		if (locked->c_cc[i])
			termios->c_cc[i] = old->c_cc[i];
}

// The argument which must point at settings of this same tty, since it is this tty's semaphore
// that keeps the copy from being half old and half new.
struct ktermios termios_copy(struct tty_struct *tty, const struct ktermios *which)
{
	down_read(&tty->termios_rwsem);
	struct ktermios copy = *which;
	up_read(&tty->termios_rwsem);
	return copy;
}

/* The user's termio over the low 16 bits of each flag word, c_line and the first 8 characters. */
int user_termio_to_kernel_termios(struct ktermios *termios, const struct termio __user *utermio)
{
	struct termio v;
	if (copy_from_user(&v, utermio, sizeof(v)))
		return -EFAULT;
	// The short structure cannot express the high bits, so they stay as they were: 0x80001cb2 with
	// a user value of 0x08bd gives 0x800008bd.
	termios->c_iflag = (termios->c_iflag & 0xffff0000u) | v.c_iflag;
	termios->c_oflag = (termios->c_oflag & 0xffff0000u) | v.c_oflag;
	termios->c_cflag = (termios->c_cflag & 0xffff0000u) | v.c_cflag;
	termios->c_lflag = (termios->c_lflag & 0xffff0000u) | v.c_lflag;
	termios->c_line = v.c_line;
	memcpy(termios->c_cc, v.c_cc, NCC);
	return 0;
}

int kernel_termios_to_user_termio(struct termio __user *utermio, const struct ktermios *termios)
{
	struct termio v;
	// The fields take 8 + 1 + 8 = 17 of the 18 bytes. Clearing the whole structure keeps the
	// padding byte from carrying old stack contents to user space.
	memset(&v, 0, sizeof(v));
	v.c_iflag = (unsigned short)termios->c_iflag;
	v.c_oflag = (unsigned short)termios->c_oflag;
	v.c_cflag = (unsigned short)termios->c_cflag;
	v.c_lflag = (unsigned short)termios->c_lflag;
	v.c_line = termios->c_line;
	memcpy(v.c_cc, termios->c_cc, NCC);
	return copy_to_user(utermio, &v, sizeof(v)) ? -EFAULT : 0;
}

/* A set request: opt is a combination of TERMIOS_FLUSH, _WAIT, _TERMIO, _OLD. */
int set_termios(struct tty_struct *tty, void __user *arg, int opt)
{
	// Comes before anything is read or flushed, so a background process that is stopped or refused
	// here has changed nothing.
	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	// Starting from the current settings matters for the shorter layouts: whatever the user's
	// structure does not cover, such as the speed words or the later control characters, keeps its
	// present value.
	struct ktermios tmp = termios_copy(tty, &tty->termios);
	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp, static_cast<const struct termio __user *>(arg)))
			return -EFAULT;
	} else if (opt & TERMIOS_OLD) {
		if (copy_from_user(&tmp, arg, sizeof(struct termios)))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp, arg, sizeof(struct termios2)))
			return -EFAULT;
	}

	/* The speed words follow the fields just read (BOTHER keeps the numbers given). */
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	if (opt & TERMIOS_FLUSH) {
		// The reference keeps the discipline in place during the call. None may be available, and
		// then there is no input buffer to flush here.
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->flush_buffer)
				ld->ops->flush_buffer(tty);
			tty_ldisc_deref(ld);
		}
	}

	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		// The wait may have ended early because of a signal. Leaving now keeps the new settings
		// from taking effect while old output is still queued.
		if (signal_pending(current))
			return -ERESTARTSYS;
	}

	tty_set_termios(tty, &tmp);
	return 0;
}

// The size selects how much of the front of ktermios the user gets: 36 bytes for termios, 44 for
// termios2.
int copy_termios_to_user(void __user *p, const struct ktermios *k, size_t size)
{
	return copy_to_user(p, k, size) ? -EFAULT : 0;
}

/* Flush with the caller holding a discipline reference (or none attached). */
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		// With the input discarded there is room again, so a throttled sender is let go; otherwise
		// it could stay stopped with nothing left for a reader to consume.
		tty_unthrottle(tty);
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_unthrottle(tty);
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

} // namespace

/*
 * Installs new settings: the locked ones keep their old values, the driver
 * applies what it can (a driver without set_termios keeps its speeds and
 * hardware bits), then the discipline is told.
 */
extern "C" int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

	down_write(&tty->termios_rwsem);
	// Must be saved before the assignment below: the locked settings are restored from it, and the
	// driver and the discipline get it to see what changed.
	struct ktermios old = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old);

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	else
		tty_termios_copy_hw(&tty->termios, &old);

	// The discipline comes after the driver so that it sees the settings as the driver left them.
	// Both callbacks run with termios_rwsem held for writing and must not call anything that takes
	// it, such as tty_throttle().
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}
EXPORT_SYMBOL(tty_set_termios);

/* Sets or clears CLOCAL; -EINVAL when the driver did not let it change. */
extern "C" int tty_change_softcar(struct tty_struct *tty, int on)
{
	int ret = 0;
	tcflag_t bit = on ? CLOCAL : 0;

	down_write(&tty->termios_rwsem);
	struct ktermios old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios.c_cflag |= bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	// The driver may have rewritten c_cflag in its callback, so the stored bit is compared with
	// the one requested. Without a set_termios operation the change stands and the result is 0.
	if ((tty->termios.c_cflag & CLOCAL) != bit)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

/* The settings requests; -ENOIOCTLCMD for anything else. */
extern "C" int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	// The settings requests act on the terminal returned here, which for a pty master is the other
	// end; tty_set_termios() warns if given a master.
	struct tty_struct *real_tty = tty_pair_get_tty(tty);
	void __user *p = reinterpret_cast<void __user *>(arg);
	struct ktermios kterm;

	switch (cmd) {
	case TCGETS:
		kterm = termios_copy(real_tty, &real_tty->termios);
		return copy_termios_to_user(p, &kterm, sizeof(struct termios));
	case TCGETS2:
		kterm = termios_copy(real_tty, &real_tty->termios);
		return copy_termios_to_user(p, &kterm, sizeof(struct termios2));
	case TCSETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCSETSF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCGETA:
		kterm = termios_copy(real_tty, &real_tty->termios);
		return kernel_termios_to_user_termio(static_cast<struct termio __user *>(p), &kterm);
	case TCSETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		kterm = termios_copy(real_tty, &real_tty->termios_locked);
		return copy_termios_to_user(p, &kterm, sizeof(struct termios));
	case TIOCSLCKTRMIOS:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// The user's structure covers only the first 36 bytes, so the rest of the mask is carried
		// over. A new mask does not touch the current settings; it takes effect at the next
		// tty_set_termios().
		kterm = termios_copy(real_tty, &real_tty->termios_locked);
		if (copy_from_user(&kterm, p, sizeof(struct termios)))
			return -EFAULT;
		down_write(&real_tty->termios_rwsem);
		real_tty->termios_locked = kterm;
		up_write(&real_tty->termios_rwsem);
		return 0;
	case TCGETX:
	case TCSETX:
	case TCSETXW:
	case TCSETXF:
		return -EINVAL;	/* no driver has extended settings */
	case TIOCGSOFTCAR:
		kterm = termios_copy(real_tty, &real_tty->termios);
		return put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, static_cast<int __user *>(p));
	case TIOCSSOFTCAR: {
		unsigned int on;
		if (get_user(on, static_cast<unsigned int __user *>(p)))
			return -EFAULT;
		return tty_change_softcar(real_tty, on != 0);
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(tty_mode_ioctl);

extern "C" int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	// Holding the reference across the flush meets the precondition of __tty_perform_flush(),
	// which reads tty->ldisc directly.
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}
EXPORT_SYMBOL(tty_perform_flush);

/* For a discipline's ioctl: flow control and flush, then the settings requests. */
extern "C" int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF: {
			SpinLockIrqSave guard(tty->flow_lock);
			// Under flow_lock the flag makes a repeated TCOOFF harmless. In the same way TCOON
			// does nothing while flow_stopped is clear, so it does not restart output that was
			// stopped by other means.
			if (!tty->flow_stopped) {
				tty->flow_stopped = 1;
				__stop_tty(tty);
			}
			break;
		}
		case TCOON: {
			SpinLockIrqSave guard(tty->flow_lock);
			if (tty->flow_stopped) {
				tty->flow_stopped = 0;
				__start_tty(tty);
			}
			break;
		}
		case TCIOFF:
			// A zero character means none is assigned; nothing is sent and retval is still 0 from
			// the check above.
			if (tty->termios.c_cc[VSTOP])
				retval = tty_send_xchar(tty, char(tty->termios.c_cc[VSTOP]));
			break;
		case TCION:
			if (tty->termios.c_cc[VSTART])
				retval = tty_send_xchar(tty, char(tty->termios.c_cc[VSTART]));
			break;
		default:
			return -EINVAL;
		}
		return retval;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		// A discipline's ioctl already runs with a reference held, so the inner routine is called
		// without taking another.
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}
EXPORT_SYMBOL(n_tty_ioctl_helper);

extern "C" long n_tty_compat_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd,
					  unsigned long arg)
{
	switch (cmd) {
	case TIOCGLCKTRMIOS:
	case TIOCSLCKTRMIOS:
		// Only the low 32 bits of arg are the caller's pointer: 0xffffffff80001000 becomes
		// 0x80001000.
		return tty_mode_ioctl(tty, file, cmd, (unsigned long)(u32)arg);
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(n_tty_compat_ioctl_helper);
