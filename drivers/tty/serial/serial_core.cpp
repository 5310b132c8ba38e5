/*
 * The serial core: drivers, lines and ports, the speed and time-out
 * helpers, the interrupt-time helpers, shut-down and termios application,
 * suspend and resume, /proc/tty/driver/<name> and the port attributes;
 * then the tty operations every serial line uses and the serial ioctls.
 *
 * Port references: every path that may run while a port is being removed
 * and must not wait for configuration work (write, room, start/stop,
 * throttle, carrier, ...) takes a reference on uart_state.refcount before it
 * looks at uart_port; removal drops the attachment's reference and waits
 * for the count to reach zero. Configuration paths hold the line mutex
 * (tty_port.mutex) and read uart_port directly.
 */
#include <varno/serial_core.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/interrupt.h>
#include <varno/kstrtox.h>
#include <varno/irqnr.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/uaccess.h>
#include <asm/irq.h>

/* Serialises adding and removing ports across all drivers. */
static DEFINE_MUTEX(port_mutex);

// These tables are defined further down but used before that point: uart_register_driver() hands
// out the addresses of the first two, and uart_ops points at the third. Declaring them extern also
// gives the const objects external linkage.
extern "C" const struct tty_operations uart_ops;
extern "C" const struct tty_port_operations uart_port_ops;
extern "C" const struct file_operations uart_proc_fops;

static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state);
static void uart_change_speed(struct tty_struct *tty, struct uart_state *state,
			      struct ktermios *old_termios);
static void uart_wait_until_sent(struct tty_struct *tty, int timeout);
static int uart_startup(struct tty_struct *tty, struct uart_state *state, int init_hw);
static void uart_shutdown(struct tty_struct *tty, struct uart_state *state);
static void uart_port_shutdown(struct tty_port *port);

static inline struct uart_state *port_state(struct tty_port *port)
{
	return container_of(port, struct uart_state, port);
}

/* ---- Port references ---- */

static struct uart_port *uart_port_ref(struct uart_state *state)
{
	// The count is zero both before a port is attached, since the states come from kcalloc(), and
	// after removal has dropped the attachment's reference. Adding only to a non-zero count means
	// a line whose port is going away can no longer be picked up, so a count that has reached zero
	// stays there until uart_add_one_port() sets it to 1 again.
	if (atomic_add_unless(&state->refcount, 1, 0))
		return state->uart_port;
	return nullptr;
}

static void uart_port_deref(struct uart_port *uport)
{
	// With one user inside, the count is 2. Removal takes it to 1 and sleeps, and this decrement
	// takes it to 0 and wakes uart_remove_one_port(). After that the port may be gone, so the
	// caller must not touch uport again.
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up(&uport->state->remove_wait);
}

/* A port reference held for the scope; port() is null without a port. */
class [[nodiscard]] UartPortRef {
public:
	explicit UartPortRef(struct uart_state *state) : port_(uart_port_ref(state)) {}
	~UartPortRef()
	{
		// Nothing was counted when the constructor found no port, so there is nothing to give
		// back.
		if (port_)
			uart_port_deref(port_);
	}
	// A copy would drop the same reference a second time and let removal finish while the port is
	// still in use.
	UartPortRef(const UartPortRef &) = delete;
	UartPortRef &operator=(const UartPortRef &) = delete;
	struct uart_port *port() const { return port_; }

private:
	struct uart_port *port_;
};

/* A port reference and the port lock (interrupts saved), held for the scope. */
class [[nodiscard]] UartPortLock {
public:
	explicit UartPortLock(struct uart_state *state) : port_(uart_port_ref(state))
	{
		// Without a port no lock is taken and interrupts are left as they were. Holding this
		// object therefore does not prove that the lock is held; callers test port() first.
		if (port_)
			spin_lock_irqsave(&port_->lock, flags_);
	}
	~UartPortLock() { unlock(); }
	UartPortLock(const UartPortLock &) = delete;
	UartPortLock &operator=(const UartPortLock &) = delete;
	struct uart_port *port() const { return port_; }
	// Ends the scope early. It clears port_, so the destructor's second call does nothing and
	// port() returns null from then on.
	void unlock()
	{
		if (port_) {
			// The lock lives inside the port, so it must be released before the reference. Once
			// the last reference is dropped, removal may go on and the port may disappear.
			spin_unlock_irqrestore(&port_->lock, flags_);
			uart_port_deref(port_);
			port_ = nullptr;
		}
	}

private:
	struct uart_port *port_;
	unsigned long flags_ = 0;
};

/* The attached port of a line whose mutex the caller holds. */
static struct uart_port *uart_port_check(struct uart_state *state)
{
	// Attaching and detaching both happen under this mutex, so the pointer returned stays valid
	// for as long as the caller keeps it. It may still be null if no port is attached.
	lockdep_assert_held(&state->port.mutex);
	return state->uart_port;
}

/* ---- Small helpers on the tty's settings ---- */

static inline bool tty_throttled_now(const struct tty_struct *tty)
{
	return test_bit(TTY_THROTTLED, &tty->flags);
}

static inline bool uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;

	// Output can be held back from two sides: by the tty (tty->stopped) or by a dropped CTS line
	// tracked in hw_stopped. A port with no open tty, such as one that only serves as a console,
	// is judged by hw_stopped alone.
	return (tty && tty->stopped) || port->hw_stopped;
}

/* Start transmission unless it is stopped; port lock held. */
static void __uart_start(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	struct uart_port *port = state->uart_port;

	if (port && !uart_tx_stopped(port))
		port->ops->start_tx(port);
}

// Every change to the cached modem outputs in mctrl by the throttle, termios, ioctl and DTR/RTS
// paths comes through here. Doing the whole read-modify-write under the port lock keeps two of
// them from losing each other's bits.
static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	SpinLockIrqSave guard(port->lock);
	unsigned int old = port->mctrl;
	// Bits are cleared first and set afterwards, so a bit named in both masks ends up set. With
	// DTR and RTS on and RTS in clear, DTR alone remains. The driver is called only if the result
	// differs from the old value.
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
}

static inline void uart_set_mctrl(struct uart_port *port, unsigned int set)
{
	uart_update_mctrl(port, set, 0);
}

static inline void uart_clear_mctrl(struct uart_port *port, unsigned int clear)
{
	uart_update_mctrl(port, 0, clear);
}

static void uart_port_dtr_rts(struct uart_port *uport, int raise)
{
	if (raise)
		uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
	else
		uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

// The last state is cached per line, and the driver's hook runs only on a real change, with the
// old state as its third argument. The cache is updated even when there is no hook or no port, so
// repeated calls are cheap and harmless.
static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state)
{
	struct uart_port *port = state->uart_port;

	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, state->pm_state);
		state->pm_state = pm_state;
	}
}

/* ---- Start-up and shut-down ---- */

static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	// Returns 0 when the hardware is running, a negative error, or 1 when the line may be opened
	// although the hardware is not running. uart_startup() marks the tty with TTY_IO_ERROR for any
	// non-zero result, and uart_open(), uart_set_info() and uart_do_autoconfig() turn the 1 into
	// success.
	struct uart_port *uport = uart_port_check(state);

	if (uport->type == PORT_UNKNOWN)
		return 1;

	uart_change_pm(state, UART_PM_STATE_ON);

	if (!state->xmit.buf) {
		// The allocation may sleep, so it has to happen before the spinlock is taken. The buffer
		// pointer is then tested again under the lock; if someone else has installed a ring
		// meanwhile, page stays non-zero and the spare page is freed below.
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		if (!state->xmit.buf) {
			state->xmit.buf = reinterpret_cast<char *>(page);
			uart_circ_clear(&state->xmit);
			page = 0;
		}
		spin_unlock_irqrestore(&uport->lock, flags);
		if (page)
			free_page(page);
	}

	int retval = uport->ops->startup(uport);
	if (retval == 0) {
		// A console's settings, stored by uart_set_options() or by the last uart_shutdown(),
		// replace the tty's flags here. Clearing cflag makes this happen once, so later changes
		// made through the tty are not overwritten at the next start.
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = (tcflag_t)uport->cons->cflag;
			uport->cons->cflag = 0;
		}
		uart_change_speed(tty, state, nullptr);
		// B0 asks for a hung-up line, so DTR and RTS stay low in that case even if the caller
		// wanted them raised.
		if (init_hw && (tty->termios.c_cflag & CBAUD))
			uart_port_dtr_rts(uport, 1);
	}

	/* An administrator still gets the line, to repair its settings. */
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

static int uart_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	struct tty_port *port = &state->port;

	// A line that is already running is left alone. This function does not set the initialized
	// flag itself: uart_set_info() and uart_do_autoconfig() set it after a result of 0, and not
	// after a positive one.
	if (tty_port_initialized(port))
		return 0;

	int retval = uart_port_startup(tty, state, init_hw);
	if (retval)
		set_bit(TTY_IO_ERROR, &tty->flags);
	return retval;
}

/* Stop the hardware and free the ring; the line mutex is held. */
static void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = uart_port_check(state);
	struct tty_port *port = &state->port;

	// Set before the hardware goes down, so that the modem-line calls and most ioctls fail with
	// -EIO from here on. The tty may be null, as when a resume fails on a line that nobody has
	// open.
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);

	// Clearing the flag before uart_port_shutdown() matters: that call wakes the modem-status
	// waiters, and they leave their loop because they find the flag cleared. The test also keeps
	// the driver's shutdown from running twice.
	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);

		/* The console keeps its settings across closes. */
		if (uport && uart_console(uport) && tty)
			uport->cons->cflag = (int)tty->termios.c_cflag;

		// HUPCL asks for the lines to drop on close. With no tty there are no settings to consult,
		// so the lines are dropped as well.
		if (uport && (!tty || (tty->termios.c_cflag & HUPCL)))
			uart_port_dtr_rts(uport, 0);

		uart_port_shutdown(port);
	}

	tty_port_set_suspended(port, false);

	char *buf = nullptr;
	if (uport) {
		unsigned long flags;
		// The ring is detached under the port lock and freed after it. uart_write() and
		// uart_put_char() look at the buffer pointer under the same lock and accept nothing once
		// it is null. Without a port there is no lock to take.
		spin_lock_irqsave(&uport->lock, flags);
		buf = state->xmit.buf;
		state->xmit.buf = nullptr;
		spin_unlock_irqrestore(&uport->lock, flags);
	} else {
		buf = state->xmit.buf;
		state->xmit.buf = nullptr;
	}
	if (buf)
		free_page(reinterpret_cast<unsigned long>(buf));
}

static void uart_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = port_state(port);
	struct uart_port *uport = uart_port_check(state);

	/* Modem-status waiters must not sleep on a line that is going down. */
	wake_up_interruptible(&port->delta_msr_wait);

	if (uport) {
		// Once the driver has shut the port down, synchronize_irq() waits for a handler still
		// running on another processor. Without that wait the handler could go on using the ring
		// that uart_shutdown() is about to free.
		uport->ops->shutdown(uport);
		synchronize_irq(uport->irq);
	}
}

/* ---- Applying termios ---- */

static void uart_change_speed(struct tty_struct *tty, struct uart_state *state,
			      struct ktermios *old_termios)
{
	struct uart_port *uport = uart_port_check(state);

	if (!tty || !uport || uport->type == PORT_UNKNOWN)
		return;

	struct ktermios *termios = &tty->termios;
	// The driver is called without the port lock and may alter the termios where the hardware
	// cannot follow the request. The status bits below are therefore computed afterwards, from
	// what the driver left there.
	uport->ops->set_termios(uport, termios, old_termios);

	SpinLockIrqSave guard(uport->lock);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UPSTAT_CTS_ENABLE;
	else
		uport->status &= ~UPSTAT_CTS_ENABLE;
	// CLOCAL means that carrier is to be ignored, so the carrier bit is its inverse.
	// uart_handle_dcd_change() consults the result before it wakes openers or hangs up.
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UPSTAT_DCD_ENABLE;
	else
		uport->status |= UPSTAT_DCD_ENABLE;

	// Switching CTS flow control on or off can stop or release output without any CTS edge
	// arriving. The state is therefore recomputed from the current line level, and the transmitter
	// is touched only on a transition. Turning flow control off while CTS is low, for example,
	// restarts output that would otherwise stay stuck.
	int hw_stopped = uport->hw_stopped;
	uport->hw_stopped = uart_softcts_mode(uport) &&
			    !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped) {
		if (!hw_stopped)
			uport->ops->stop_tx(uport);
	} else {
		if (hw_stopped)
			__uart_start(tty);
	}
}

/* ---- Speed and time-out helpers ---- */

extern "C" unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
					   struct ktermios *old, unsigned int min,
					   unsigned int max)
{
	// The port flags can redefine 38400 as an alias for a higher speed. With UPF_SPD_VHI a request
	// for 38400 yields 115200; without an alias flag it stays 38400.
	unsigned int altbaud;

	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}

	bool hung_up = false;
	// The first pass tries the requested speed and the second tries a replacement written into the
	// termios. If 921600 is asked for with a maximum of 115200 and the old setting was 9600, the
	// first pass writes 9600 back and the second returns it. The user then reads the speed really
	// in use.
	for (int try_ = 0; try_ < 2; try_++) {
		unsigned int baud = tty_termios_baud_rate(termios);

		// The alias applies to the user's own request only. A 38400 that comes from the fallback
		// is taken literally.
		if (try_ == 0 && baud == 38400)
			baud = altbaud;

		/* B0 is a hang-up: pick a speed the hardware can hold meanwhile. */
		if (baud == 0) {
			// The flag keeps B0 in the termios while the caller gets 9600 for the hardware, so a
			// hang-up is not turned into an ordinary speed change.
			hung_up = true;
			baud = 9600;
		}

		if (baud >= min && baud <= max)
			return baud;

		/* Out of range: say what is used instead. */
		termios->c_cflag &= ~CBAUD;
		// The previous settings are the preferred fallback but are used once. Clearing old makes
		// the next failure fall through to the limits below.
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		// With no old settings to return to, the request is moved just inside the nearer limit:
		// min + 1 if it was too slow, max - 1 if it was too fast.
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	// Both passes ended out of range. The 0 means that no speed was found; uart_get_divisor() and
	// uart_update_timeout() each accept it without dividing by it.
	WARN_ON(1);
	return 0;
}

extern "C" unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	// With UPF_SPD_CUST, 38400 stands for whatever divisor the user stored, and the clock is not
	// consulted.
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	if (baud == 0)
		return 0;
	// Adding half the divisor rounds to the nearest value instead of down. With a clock of 1843200
	// and 45000 baud, div is 720000 and (1843200 + 360000) / 720000 gives 3, where plain division
	// would give 2. The 64-bit type keeps 16 * baud from wrapping.
	u64 div = 16ull * baud;
	return (unsigned int)(((u64)port->uartclk + div / 2) / div);
}

extern "C" void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	// Bits on the wire per character: the data bits plus one start and one stop bit, so CS8 counts
	// 10. A second stop bit and a parity bit add one each below.
	unsigned int bits;

	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;

	/* No speed chosen: keep the old time-out rather than divide by zero. */
	if (baud == 0)
		return;

	// Time to send a full FIFO, in ticks, plus a fiftieth of a second of slack. For 10 bits, a
	// FIFO of 16, 9600 baud and HZ at 1000 this is 160000 / 9600 = 16, and the time-out becomes
	// 36. uart_wait_until_sent() subtracts the same slack again, so the two must change together.
	u64 t = (u64)bits * port->fifosize * HZ / baud;
	port->timeout = (u32)(t + HZ / 50);
}

/* ---- Interrupt-time helpers ---- */

extern "C" void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;

	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

// Called by drivers with the port lock held when the carrier line changes; status is non-zero if
// carrier is now present. The line discipline hears of it first, then the change is counted, which
// is what uart_wait_modem_status() compares.
extern "C" void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;

	lockdep_assert_held(&uport->lock);

	if (tty) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, status);
			tty_ldisc_deref(ld);
		}
	}

	uport->icount.dcd++;

	// With carrier detection on, a rising carrier releases opens that wait for it and a lost
	// carrier hangs the tty up. CLOCAL lines only have the change counted.
	if (uart_dcd_enabled(uport)) {
		if (status)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

extern "C" void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
	lockdep_assert_held(&uport->lock);

	uport->icount.cts++;

	// Acts on transitions only: CTS dropping stops the transmitter, and CTS returning restarts it
	// and wakes writers. A repeated report of the same level changes nothing but the counter.
	// Outside software CTS mode the count is all that happens.
	if (uart_softcts_mode(uport)) {
		if (uport->hw_stopped) {
			if (status) {
				uport->hw_stopped = 0;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else {
			if (!status) {
				uport->hw_stopped = 1;
				uport->ops->stop_tx(uport);
			}
		}
	}
}

extern "C" void uart_insert_char(struct uart_port *port, unsigned int status,
				 unsigned int overrun, unsigned int ch, unsigned int flag)
{
	struct tty_port *tport = &port->state->port;

	// The character is dropped if it carries an error the settings say to ignore. The overrun bit
	// is masked out of this test because an overrun concerns characters lost after this one, which
	// is itself good. An insertion that returns 0 found no room and is counted in buf_overrun.
	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
			++port->icount.buf_overrun;

	/* An overrun is reported after the character it came with. */
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

/* ---- Console helpers ---- */

extern "C" void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
				   void (*putchar)(struct uart_port *, int))
{
	// A terminal needs a carriage return before each line feed, so "a\n" goes out as 'a', '\r',
	// '\n'. The count refers to input characters, not to what is sent.
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

extern "C" struct tty_driver *uart_console_device(struct console *co, int *index)
{
	// The console's data pointer must be the uart_driver, and its index counts lines of that
	// driver's tty driver.
	struct uart_driver *p = static_cast<struct uart_driver *>(co->data);

	*index = co->index;
	return p->tty_driver;
}

extern "C" struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;

	// An index out of range, or one naming a port without an I/O base or a mapped address, falls
	// back to the first port that has one. With four ports of which only port 2 has an address, an
	// index of -1 becomes 2. If none qualifies, the index is set to nr and null is returned.
	if (idx < 0 || idx >= nr ||
	    (ports[idx].iobase == 0 && ports[idx].membase == nullptr)) {
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
				break;
	}
	co->index = (short)idx;
	return idx < nr ? &ports[idx] : nullptr;
}

/* The console option text: baud, then parity, bits and flow letters, e.g. "115200n8r". */
extern "C" void uart_parse_options(const char *options, int *baud, int *parity, int *bits,
				   int *flow)
{
	const char *s = options;

	*baud = (int)simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	// Each field is read only if the text reaches that far, and the outputs for missing fields are
	// not touched. "9600" sets just the speed, so the caller must fill in defaults for parity,
	// bits and flow beforehand.
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

extern "C" int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
				int bits, int flow)
{
	// Stands in for the previous settings in the driver call below; being static, it starts out
	// all zero.
	static struct ktermios dummy;

	/* An enabled console of this port is already using the lock. */
	if (!(uart_console(port) && (port->cons->flags & CONSOLE_ENABLED)))
		spin_lock_init(&port->lock);

	struct ktermios termios = {};
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);

	// Only 7 is recognised; every other value, including one parsed from a stray character, gives
	// 8 bits.
	if (bits == 7)
		termios.c_cflag |= CS7;
	else
		termios.c_cflag |= CS8;

	// Odd parity falls through on purpose: PARODD merely picks the kind, while PARENB switches
	// parity on. 'o' thus sets both flags, 'e' sets PARENB alone, and any other letter leaves
	// parity off.
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}

	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	/* Some UARTs hold back output until DTR is raised. */
	port->mctrl |= TIOCM_DTR;

	port->ops->set_termios(port, &termios, &dummy);

	/* The first open of the line takes the console's settings over. */
	if (co)
		co->cflag = (int)termios.c_cflag;
	return 0;
}

/* An early console's address: [<method>,]<address>[,<options>]. */
extern "C" int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options)
{
	// Each prefix contains its comma, so "mmio," cannot match the start of "mmio32," and the order
	// of the table does not matter.
	static const struct {
		const char *prefix;
		unsigned char iotype;
	} methods[] = {
		{"mmio,", UPIO_MEM},       {"mmio16,", UPIO_MEM16},
		{"mmio32,", UPIO_MEM32},   {"mmio32be,", UPIO_MEM32BE},
		{"mmio32native,", UPIO_MEM32}, {"io,", UPIO_PORT},
	};

	bool found = false;
	for (const auto &m : methods) {
		size_t len = strlen(m.prefix);
		if (strncmp(p, m.prefix, len) == 0) {
			*iotype = m.iotype;
			p += len;
			found = true;
			break;
		}
	}
	if (!found) {
		/* A bare hexadecimal address is 8-bit memory. */
		if (strncmp(p, "0x", 2) != 0)
			return -EINVAL;
		*iotype = UPIO_MEM;
	}

	*addr = simple_strtoull(p, nullptr, 0);
	// The text after the next comma is handed back as the options, or null if there is none.
	// "mmio32,0xfe001000,115200n8" gives UPIO_MEM32, the address 0xfe001000 and the options
	// "115200n8".
	p = strchr(p, ',');
	if (p)
		p++;
	*options = p;
	return 0;
}

/* ---- Drivers ---- */

extern "C" int uart_register_driver(struct uart_driver *drv)
{
	// The state pointer doubles as the registered mark. It must be null on entry, which is why the
	// failure paths here and uart_unregister_driver() reset it.
	BUG_ON(drv->state);

	// One state per possible line, zeroed. The zero refcount makes uart_port_ref() fail for every
	// line until uart_add_one_port() attaches a port.
	drv->state = static_cast<struct uart_state *>(
		kcalloc((size_t)drv->nr, sizeof(struct uart_state), GFP_KERNEL));
	if (!drv->state)
		return -ENOMEM;

	struct tty_driver *normal = tty_alloc_driver((unsigned int)drv->nr,
						     TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (IS_ERR_OR_NULL(normal)) {
		kfree(drv->state);
		drv->state = nullptr;
		return -ENOMEM;
	}
	drv->tty_driver = normal;

	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	// The flag word and the numeric speeds below it describe the same 9600 baud and have to agree.
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	// The way back from a tty to this driver: uart_open(), uart_close() and the /proc file all
	// read it to find the line states.
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (int i = 0; i < drv->nr; i++) {
		struct tty_port *port = &drv->state[i].port;
		tty_port_init(port);
		port->ops = &uart_port_ops;
	}

	if (tty_register_driver(normal) >= 0)
		return 0;

	// Undoes the steps above in reverse order. Both pointers are cleared so that the caller can
	// try to register the same structure again.
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	put_tty_driver(normal);
	drv->tty_driver = nullptr;
	kfree(drv->state);
	drv->state = nullptr;
	return -ENOMEM;
}

extern "C" void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;

	// The tty driver is withdrawn before the line states it leads to are destroyed and freed. The
	// ports must have been removed by then, because a uart_port still attached would be left
	// pointing into the freed states.
	tty_unregister_driver(p);
	put_tty_driver(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

extern "C" int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	// Two descriptions match if they use the same access method and the same address. Memory ports
	// are compared by physical address, since each description may have its own virtual mapping.
	// HUB6 ports share an I/O base and need the hub6 value as well. An unlisted access method
	// never matches.
	if (port1->iotype != port2->iotype)
		return 0;

	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UPIO_MEM:
	case UPIO_MEM16:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		return port1->mapbase == port2->mapbase;
	}
	return 0;
}

static const char *uart_type(struct uart_port *port)
{
	const char *str = nullptr;

	// The driver may have no type hook, or the hook may return null. Callers print the result with
	// %s and rely on getting a string in either case.
	if (port->ops->type)
		str = port->ops->type(port);
	if (!str)
		str = "unknown";
	return str;
}

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase,
			 port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM16:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		snprintf(address, sizeof(address), "MMIO 0x%llx",
			 (unsigned long long)port->mapbase);
		break;
	default:
		strscpy(address, "*unknown*", sizeof(address));
		break;
	}

	printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n",
	       port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "", drv->dev_name,
	       drv->tty_driver->name_base + (int)port->line, address, (int)port->irq,
	       (int)(port->uartclk / 16), uart_type(port));
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state,
				struct uart_port *port)
{
	/* Nothing to configure without an address. */
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	// The flags tell the driver what to find out, but config_port() runs only with
	// UPF_BOOT_AUTOCONF; UPF_AUTO_IRQ alone does not start a probe. The type is reset to unknown
	// first, so a probe that finds nothing leaves the port unconfigured.
	int flags = 0;
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		if (!(port->flags & UPF_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		port->ops->config_port(port, flags);
	}

	if (port->type != PORT_UNKNOWN) {
		uart_report_port(drv, port);

		uart_change_pm(state, UART_PM_STATE_ON);

		/* All lines off, except a DTR the console set-up raised. */
		unsigned long irqflags;
		spin_lock_irqsave(&port->lock, irqflags);
		port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
		spin_unlock_irqrestore(&port->lock, irqflags);

		// The console is registered after the port is powered and its lines are set, because
		// registration can start output through the port at once.
		if (port->cons && !(port->cons->flags & CONSOLE_ENABLED))
			register_console(port->cons);

		/* The console's hardware stays powered. */
		if (!uart_console(port))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
}

extern const struct attribute_group tty_dev_attr_group;

extern "C" int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	BUG_ON(in_interrupt());

	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;

	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	int ret = 0;

	// The global mutex is taken before the line mutex, here and in uart_remove_one_port(). Keep
	// that order, or the two can deadlock.
	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}

	// This first reference belongs to the attachment itself. It keeps the count above zero until
	// uart_remove_one_port() drops it.
	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;

	// An undefined state differs from any real one, so the first uart_change_pm() reaches the
	// driver whatever the cached value was before.
	state->pm_state = UART_PM_STATE_UNDEFINED;
	uport->cons = drv->cons;
	uport->minor = (u32)drv->tty_driver->minor_start + uport->line;

	/* An enabled console is already using the lock. */
	if (!(uart_console(uport) && (uport->cons->flags & CONSOLE_ENABLED)))
		spin_lock_init(&uport->lock);

	uart_configure_port(drv, state, uport);

	port->console = uart_console(uport) ? 1 : 0;

	{
		// The array ends with a null entry supplied by kcalloc(): two slots hold the common group
		// and the terminator, three leave room for the driver's own group.
		size_t num_groups = 2;
		if (uport->attr_group)
			num_groups++;
		uport->tty_groups = static_cast<const struct attribute_group **>(
			kcalloc(num_groups, sizeof(*uport->tty_groups), GFP_KERNEL));
		if (!uport->tty_groups) {
			ret = -ENOMEM;
			goto out;
		}
		uport->tty_groups[0] = &tty_dev_attr_group;
		if (uport->attr_group)
			uport->tty_groups[1] = uport->attr_group;
	}

	{
		/* The line's device carries its tty port as driver data. */
		struct device *tty_dev = tty_port_register_device_attr(
			port, drv->tty_driver, uport->line, uport->dev, port, uport->tty_groups);
		// A missing device node is only logged. The port stays attached and ret stays 0, so a
		// console on it keeps working.
		if (!IS_ERR_OR_NULL(tty_dev)) {
			device_set_wakeup_capable(tty_dev, true);
		} else {
			if (uport->dev)
				dev_err(uport->dev, "Cannot register tty device on line %d\n",
					uport->line);
			else
				printk(KERN_ERR "Cannot register tty device on line %d\n", uport->line);
		}
	}

	// Done last and still under the line mutex: uart_port_activate() refuses a port marked dead,
	// so a port that is added again becomes usable here.
	uport->flags &= ~UPF_DEAD;

out:
	mutex_unlock(&port->mutex);
	mutex_unlock(&port_mutex);
	return ret;
}

extern "C" int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	int ret = 0;

	BUG_ON(in_interrupt());

	mutex_lock(&port_mutex);

	/* Mark the port dead: new opens fail from here on. */
	mutex_lock(&port->mutex);
	struct uart_port *uart_port = uart_port_check(state);
	if (uart_port != uport) {
		if (uport->dev)
			dev_alert(uport->dev, "Removing wrong port: %p != %p\n", uart_port, uport);
		else
			printk(KERN_ALERT "Removing wrong port: %p != %p\n", uart_port, uport);
	}
	if (!uart_port) {
		mutex_unlock(&port->mutex);
		ret = -EINVAL;
		goto out;
	}
	uport->flags |= UPF_DEAD;
	// The mutex must be released for the middle part: hanging up the tty leads to uart_hangup(),
	// which takes it. The dead mark keeps new opens out meanwhile.
	mutex_unlock(&port->mutex);
	/* Modem-status waiters hold a reference: let them see the port is going. */
	wake_up_interruptible(&port->delta_msr_wait);

	/* Remove the device node, then hang up whoever still has it open. */
	tty_unregister_device(drv->tty_driver, uport->line);

	{
		// The extra tty reference keeps the structure alive during the hang-up, even if the last
		// user closes it at the same moment.
		struct tty_struct *tty = tty_port_tty_get(port);
		if (tty) {
			tty_vhangup(tty);
			tty_kref_put(tty);
		}
	}

	if (uart_console(uport))
		unregister_console(uport->cons);

	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	kfree(uport->tty_groups);
	uport->tty_groups = nullptr;

	// With its regions released the hardware must not be touched again, and the start-up and speed
	// paths leave a port of unknown type alone.
	uport->type = PORT_UNKNOWN;

	mutex_lock(&port->mutex);
	// Drops the attachment's reference and waits for the users still inside. The mutex is held
	// while waiting, so code that holds a port reference must never try to take the line mutex.
	WARN_ON(atomic_dec_return(&state->refcount) < 0);
	wait_event(state->remove_wait, !atomic_read(&state->refcount));
	// Cleared only after the last user has left, because the users reach the port through this
	// pointer. The line can then take a new port.
	state->uart_port = nullptr;
	mutex_unlock(&port->mutex);
out:
	mutex_unlock(&port_mutex);
	return ret;
}

/* ---- Suspend and resume ---- */

struct uart_match {
	struct uart_port *port;
	struct uart_driver *driver;
};

static int serial_match_port(struct device *dev, void *data)
{
	struct uart_match *match = static_cast<struct uart_match *>(data);
	struct tty_driver *tty_drv = match->driver->tty_driver;
	dev_t devt = MKDEV(tty_drv->major, tty_drv->minor_start) + match->port->line;

	return dev->devt == devt;
}

static struct device *uart_find_tty_dev(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_match match = {uport, drv};

	if (!uport->dev)
		return nullptr;
	// The device comes back with a reference held, which both callers drop with put_device().
	return device_find_child(uport->dev, &match, serial_match_port);
}

extern "C" int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;

	MutexGuard guard(port->mutex);

	struct device *tty_dev = uart_find_tty_dev(drv, uport);
	// A port that may wake the system keeps running, and suspended stays 0, which is how
	// uart_resume_port() recognises this case. irq_wake records whether arming the interrupt
	// succeeded, so that it is disarmed exactly as often as it was armed.
	if (tty_dev && device_may_wakeup(tty_dev)) {
		if (!enable_irq_wake(uport->irq))
			uport->irq_wake = 1;
		put_device(tty_dev);
		return 0;
	}
	if (tty_dev)
		put_device(tty_dev);

	/* Nothing to do if the console is not suspending. */
	if (!console_suspend_enabled && uart_console(uport))
		return 0;

	uport->suspended = 1;

	if (tty_port_initialized(port)) {
		const struct uart_ops *ops = uport->ops;

		// The line now counts as not running, while the suspended mark records that it was and
		// must be restarted on resume.
		tty_port_set_suspended(port, true);
		tty_port_set_initialized(port, false);

		{
			SpinLockIrqSave lock(uport->lock);
			// Zero is written to the hardware lines directly and uport->mctrl keeps its old value,
			// from which uart_resume_port() restores them.
			ops->stop_tx(uport);
			ops->set_mctrl(uport, 0);
			ops->stop_rx(uport);
		}

		/* Wait for the transmitter to empty. */
		int tries;
		// Gives the transmitter up to three sleeps of 10 ms to finish. A port that is still busy
		// after that is reported and shut down all the same, so that flow control cannot block the
		// suspend.
		for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
			msleep(10);
		if (!tries)
			printk(KERN_ERR "%s%d: Unable to drain transmitter\n", drv->dev_name,
			       drv->tty_driver->name_base + (int)uport->line);

		ops->shutdown(uport);
	}

	// Output is stopped before the power goes, so no message is written to a port that is switched
	// off.
	if (uart_console(uport))
		console_stop(uport->cons);

	uart_change_pm(state, UART_PM_STATE_OFF);
	return 0;
}

extern "C" int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;

	MutexGuard guard(port->mutex);

	struct device *tty_dev = uart_find_tty_dev(drv, uport);
	if (!uport->suspended && tty_dev && device_may_wakeup(tty_dev)) {
		if (uport->irq_wake) {
			disable_irq_wake(uport->irq);
			uport->irq_wake = 0;
		}
		put_device(tty_dev);
		return 0;
	}
	if (tty_dev)
		put_device(tty_dev);
	uport->suspended = 0;

	/* Re-enable the console device after suspending. */
	if (uart_console(uport)) {
		struct ktermios termios = {};
		// The settings saved at the last close are used first. If there are none, the line is
		// open, or was never closed, and the tty's own settings apply.
		termios.c_cflag = (tcflag_t)uport->cons->cflag;
		if (termios.c_cflag == 0 && port->tty)
			termios = port->tty->termios;

		if (console_suspend_enabled)
			uart_change_pm(state, UART_PM_STATE_ON);
		uport->ops->set_termios(uport, &termios, nullptr);
		if (console_suspend_enabled)
			console_start(uport->cons);
	}

	if (tty_port_suspended(port)) {
		const struct uart_ops *ops = uport->ops;

		uart_change_pm(state, UART_PM_STATE_ON);
		{
			SpinLockIrqSave lock(uport->lock);
			// The lines stay low until startup() has succeeded and the saved mctrl value is
			// written back below, so the other side does not start sending too early.
			ops->set_mctrl(uport, 0);
		}
		// A console that was kept running through the suspend was never shut down, so it must not
		// be started again.
		if (console_suspend_enabled || !uart_console(uport)) {
			struct tty_struct *tty = port->tty;
			int ret = ops->startup(uport);
			if (ret == 0) {
				// The settings go in before the lines are raised and transmission restarts;
				// otherwise data left in the ring would be sent at the wrong speed.
				if (tty)
					uart_change_speed(tty, state, nullptr);
				{
					SpinLockIrqSave lock(uport->lock);
					ops->set_mctrl(uport, uport->mctrl);
					ops->start_tx(uport);
				}
				tty_port_set_initialized(port, true);
			} else {
				/* Failed to resume: the line stays down. */
				uart_shutdown(tty, state);
			}
		}
		tty_port_set_suspended(port, false);
	}
	return 0;
}

/* ---- /proc/tty/driver/<driver_name> ---- */

static void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct tty_port *port = &state->port;

	MutexGuard guard(port->mutex);
	struct uart_port *uport = uart_port_check(state);
	if (!uport)
		return;

	// Relies on the order of the UPIO constants: anything from UPIO_MEM upwards is shown with its
	// memory address, anything below it with its I/O port.
	bool mmio = uport->iotype >= UPIO_MEM;
	seq_printf(m, "%d: uart:%s %s%08llX irq:%d", (int)uport->line, uart_type(uport),
		   mmio ? "mmio:0x" : "port:",
		   mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
		   (int)uport->irq);

	if (uport->type == PORT_UNKNOWN) {
		seq_putc(m, '\n');
		return;
	}

	// Counters and modem lines are shown to administrators only. Other readers get the type,
	// address and interrupt.
	if (capable(CAP_SYS_ADMIN)) {
		// The modem register can be read only while the port is powered, so a sleeping port is
		// switched on for the read and put back into its earlier state. The line mutex keeps an
		// open or close from changing the state in between.
		enum uart_pm_state pm_state = state->pm_state;
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, UART_PM_STATE_ON);
		unsigned int status;
		{
			SpinLockIrqSave lock(uport->lock);
			status = uport->ops->get_mctrl(uport);
		}
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, pm_state);

		seq_printf(m, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
		if (uport->icount.frame)
			seq_printf(m, " fe:%d", uport->icount.frame);
		if (uport->icount.parity)
			seq_printf(m, " pe:%d", uport->icount.parity);
		if (uport->icount.brk)
			seq_printf(m, " brk:%d", uport->icount.brk);
		if (uport->icount.overrun)
			seq_printf(m, " oe:%d", uport->icount.overrun);

		// RTS and DTR are outputs, known from the cached mctrl; the other four are inputs, read
		// from the hardware.
		static const struct {
			bool from_mctrl;
			unsigned int bit;
			const char *name;
		} lines[] = {
			{true, TIOCM_RTS, "RTS"}, {false, TIOCM_CTS, "CTS"},
			{true, TIOCM_DTR, "DTR"}, {false, TIOCM_DSR, "DSR"},
			{false, TIOCM_CAR, "CD"}, {false, TIOCM_RNG, "RI"},
		};
		// All six names with their separators take 22 characters, so the buffer has room to spare.
		// A longer table needs this checked again, because snprintf() returns the length it
		// wanted, not the length it wrote.
		char stat_buf[32];
		size_t len = 0;
		stat_buf[0] = '\0';
		for (const auto &l : lines) {
			unsigned int word = l.from_mctrl ? uport->mctrl : status;
			if (word & l.bit)
				len += (size_t)snprintf(stat_buf + len, sizeof(stat_buf) - len, "|%s",
							l.name);
		}
		// Every name is written with a leading bar, and the first bar becomes the space that
		// separates the list from the counters: "|RTS|CTS" turns into " RTS|CTS".
		if (stat_buf[0])
			stat_buf[0] = ' ';
		seq_puts(m, stat_buf);
	}
	seq_putc(m, '\n');
}

static int uart_proc_show(struct seq_file *m, void *)
{
	struct tty_driver *ttydrv = static_cast<struct tty_driver *>(m->private_);
	struct uart_driver *drv = static_cast<struct uart_driver *>(ttydrv->driver_state);

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

static int uart_proc_open(struct inode *inode, struct file *file)
{
	// The proc entry's data is the tty_driver, which uart_proc_show() finds again in m->private_.
	return single_open(file, uart_proc_show, PDE_DATA(inode));
}

constinit const struct file_operations uart_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = uart_proc_open,
	.release = single_release,
};

/* ---- Port attributes of every line's tty device ---- */

static int uart_get_info(struct tty_port *port, struct serial_struct *retinfo);

static struct serial_struct uart_attr_info(struct device *dev)
{
	struct serial_struct tmp = {};
	struct tty_port *port = static_cast<struct tty_port *>(dev_get_drvdata(dev));

	// The result is ignored on purpose of simplicity for the caller: without a port the structure
	// stays zeroed and the attribute reads as 0.
	uart_get_info(port, &tmp);
	return tmp;
}

// Generates a show function and a read-only attribute for one field. Each read takes its own
// snapshot through uart_get_info(), so two attributes read one after the other may reflect
// different moments.
#define UART_ATTR(field, fmt, expr)                                                     \
	static ssize_t field##_show(struct device *dev, struct device_attribute *, char *buf) \
	{                                                                               \
		struct serial_struct tmp = uart_attr_info(dev);                         \
		return snprintf(buf, PAGE_SIZE, fmt, expr);                             \
	}                                                                               \
	static DEVICE_ATTR(field, 0440, field##_show, nullptr)

UART_ATTR(type, "%d\n", tmp.type);
UART_ATTR(line, "%d\n", tmp.line);
UART_ATTR(port, "0x%lX\n", (unsigned long)tmp.port | ((unsigned long)tmp.port_high << 32));
UART_ATTR(irq, "%d\n", tmp.irq);
UART_ATTR(flags, "0x%X\n", (unsigned int)tmp.flags);
UART_ATTR(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size);
UART_ATTR(uartclk, "%d\n", tmp.baud_base * 16);
UART_ATTR(close_delay, "%d\n", (int)tmp.close_delay);
UART_ATTR(closing_wait, "%d\n", (int)tmp.closing_wait);
UART_ATTR(custom_divisor, "%d\n", tmp.custom_divisor);
UART_ATTR(io_type, "%d\n", (int)tmp.io_type);
UART_ATTR(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base);
UART_ATTR(iomem_reg_shift, "%d\n", (int)tmp.iomem_reg_shift);

static struct attribute *tty_dev_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_line.attr,
	&dev_attr_port.attr,
	&dev_attr_irq.attr,
	&dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr,
	&dev_attr_uartclk.attr,
	&dev_attr_close_delay.attr,
	&dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr,
	&dev_attr_io_type.attr,
	&dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr,
	nullptr,
};

const struct attribute_group tty_dev_attr_group = {
	.attrs = tty_dev_attrs,
};

/* ---- tty operations ---- */

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
	struct uart_state *state = drv->state + tty->index;

	// Stored before tty_port_open(), since the operations called from there on find the line
	// through it. uart_close() takes a null pointer here as the sign that the open never got this
	// far.
	tty->driver_data = state;

	int retval = tty_port_open(&state->port, tty, filp);
	// A positive result means that the line is open without working hardware. The user gets a
	// descriptor, and TTY_IO_ERROR restricts what it can do.
	return retval > 0 ? 0 : retval;
}

static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	struct uart_state *state = port_state(port);
	struct uart_port *uport = uart_port_check(state);

	// Called with the line mutex held, so a port cannot be marked dead between this test and the
	// start-up below.
	if (!uport || (uport->flags & UPF_DEAD))
		return -ENXIO;

	port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

	/* The tty port raises the lines itself once the carrier is seen. */
	return uart_startup(tty, state, 0);
}

static void uart_tty_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = port_state(port);
	struct uart_port *uport = uart_port_check(state);

	if (WARN(!uport, "detached port still initialized!\n"))
		return;

	{
		// Reception is stopped first, so no more characters arrive while the port is being taken
		// down.
		SpinLockIrqSave lock(uport->lock);
		uport->ops->stop_rx(uport);
	}

	uart_port_shutdown(port);

	/* The ring stays until hang-up: a reopen finds it. */
	tty_port_set_suspended(port, false);

	uart_change_pm(state, UART_PM_STATE_OFF);
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);

	if (!state) {
		/* The open failed before it stored the line: undo only its count. */
		struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
		struct tty_port *port = &drv->state[tty->index].port;
		SpinLockIrq lock(port->lock);
		--port->count;
		return;
	}

	pr_debug("uart_close(%d) called\n", tty->index);
	tty_port_close(&state->port, tty, filp);
}

static int uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = port_state(port);
	UartPortLock lock(state);
	struct uart_port *uport = lock.port();

	/* Without a port the line cannot wait for a carrier that never comes. */
	if (WARN_ON(!uport))
		return 1;
	// Modem-status interrupts have to be on before the carrier is sampled. If it is absent now,
	// its later arrival must reach uart_handle_dcd_change(), which wakes the waiting open.
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	unsigned int mctrl = uport->ops->get_mctrl(uport);
	return (mctrl & TIOCM_CAR) ? 1 : 0;
}

static void uart_dtr_rts(struct tty_port *port, int raise)
{
	UartPortRef ref(port_state(port));

	if (ref.port())
		uart_port_dtr_rts(ref.port(), raise);
}

static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);

	/* A write after the final close. */
	if (!state) {
		WARN(1, "uart_write: no driver data\n");
		return -EL3HLT;
	}

	UartPortLock lock(state);
	struct uart_port *port = lock.port();
	struct circ_buf *circ = &state->xmit;
	// There is no ring before the first start-up or after a hang-up; nothing is accepted then, and
	// 0 is returned.
	if (!circ->buf)
		return 0;

	int ret = 0;
	while (port) {
		// Copies in runs that do not cross the end of the ring. Assuming 4096 bytes, with head
		// 4090, tail 100 and 20 bytes to write, the first pass copies 6 and wraps head to 0, the
		// second copies 14, and the third finds nothing left. A full ring ends the loop early, and
		// the short count tells the caller to try again.
		int c = CIRC_SPACE_TO_END(circ->head, circ->tail, (int)UART_XMIT_SIZE);
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, (size_t)c);
		// Masking wraps the index and requires UART_XMIT_SIZE to be a power of two.
		circ->head = (circ->head + c) & (int)(UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}

	if (port)
		__uart_start(tty);
	return ret;
}

static int uart_put_char(struct tty_struct *tty, unsigned char c)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortLock lock(state);
	struct uart_port *port = lock.port();
	struct circ_buf *circ = &state->xmit;

	if (!circ->buf || !port)
		return 0;
	if (uart_circ_chars_free(circ) == 0)
		return 0;
	circ->buf[circ->head] = (char)c;
	circ->head = (circ->head + 1) & (int)(UART_XMIT_SIZE - 1);
	// The character is only queued. Transmission starts with uart_flush_chars(), so a caller can
	// queue several characters and start the port once.
	return 1;
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortLock lock(state);

	if (lock.port())
		__uart_start(tty);
}

static void uart_flush_chars(struct tty_struct *tty)
{
	uart_start(tty);
}

static int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortLock lock(state);

	// One slot always stays free to tell a full ring from an empty one, so an empty ring of 4096
	// bytes reports 4095.
	return (int)uart_circ_chars_free(&state->xmit);
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortLock lock(state);

	return (int)uart_circ_chars_pending(&state->xmit);
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);

	/* A flush after the final close. */
	if (!state) {
		WARN(1, "uart_flush_buffer: no driver data\n");
		return;
	}

	pr_debug("uart_flush_buffer(%d) called\n", tty->index);

	{
		UartPortLock lock(state);
		struct uart_port *port = lock.port();
		if (!port)
			return;
		// The driver's hook runs under the same lock as the clearing, so it can drop data it has
		// already taken from the ring before anything new is queued.
		uart_circ_clear(&state->xmit);
		if (port->ops->flush_buffer)
			port->ops->flush_buffer(port);
	}
	tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(struct tty_struct *tty, char ch)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortRef ref(state);
	struct uart_port *port = ref.port();

	if (!port)
		return;

	// A driver with its own method is called without the port lock and has to do its own locking.
	// Otherwise the character is left in x_char for the transmit path to send ahead of the ring,
	// and a zero merely cancels one that is still waiting.
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
	} else {
		SpinLockIrqSave lock(port->lock);
		port->x_char = (u8)ch;
		if (ch)
			port->ops->start_tx(port);
	}
}

/* The flow control the line's settings ask for, as port status bits. */
static upstat_t uart_flow_wanted(const struct tty_struct *tty)
{
	upstat_t mask = 0;

	if (tty->termios.c_iflag & IXOFF)
		mask |= UPSTAT_AUTOXOFF;
	if (tty->termios.c_cflag & CRTSCTS)
		mask |= UPSTAT_AUTORTS;
	return mask;
}

static void uart_throttle(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortRef ref(state);
	struct uart_port *port = ref.port();

	if (!port)
		return;

	upstat_t mask = uart_flow_wanted(tty);
	/* What the hardware does itself it is asked to do. */
	if (port->status & mask) {
		if (port->ops->throttle)
			port->ops->throttle(port);
		// Only what the hardware does not do itself remains. If both methods are wanted and the
		// port handles RTS, the hook is called, AUTORTS is removed, and the XOFF character is
		// still sent from here.
		mask &= ~port->status;
	}

	if (mask & UPSTAT_AUTORTS)
		uart_clear_mctrl(port, TIOCM_RTS);
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(tty, (char)tty->termios.c_cc[VSTOP]);
}

static void uart_unthrottle(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortRef ref(state);
	struct uart_port *port = ref.port();

	if (!port)
		return;

	upstat_t mask = uart_flow_wanted(tty);
	if (port->status & mask) {
		if (port->ops->unthrottle)
			port->ops->unthrottle(port);
		// Mirrors uart_throttle(): the same bits are left to the hardware, and the rest is undone
		// here by raising RTS or sending the start character.
		mask &= ~port->status;
	}

	if (mask & UPSTAT_AUTORTS)
		uart_set_mctrl(port, TIOCM_RTS);
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(tty, (char)tty->termios.c_cc[VSTART]);
}

static void uart_stop(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortLock lock(state);

	if (lock.port())
		lock.port()->ops->stop_tx(lock.port());
}

static int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	struct tty_port *port = &state->port;

	MutexGuard guard(port->mutex);
	struct uart_port *uport = uart_port_check(state);
	if (!uport || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	SpinLockIrqSave lock(uport->lock);
	// The outputs come from the cached mctrl and the inputs from the hardware. The lock keeps the
	// two halves from the same moment.
	return (int)(uport->mctrl | uport->ops->get_mctrl(uport));
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	struct tty_port *port = &state->port;

	MutexGuard guard(port->mutex);
	struct uart_port *uport = uart_port_check(state);
	if (!uport || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	uart_update_mctrl(uport, set, clear);
	return 0;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	struct tty_port *port = &state->port;

	MutexGuard guard(port->mutex);
	struct uart_port *uport = uart_port_check(state);
	if (!uport)
		return -EIO;

	if (uport->type != PORT_UNKNOWN)
		uport->ops->break_ctl(uport, break_state);
	return 0;
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);

	MutexGuard guard(state->port.mutex);
	struct uart_port *uport = uart_port_check(state);
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
}

static void uart_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);

	MutexGuard guard(state->port.mutex);
	struct uart_port *uport = uart_port_check(state);
	if (!uport)
		return;

	tcflag_t cflag = tty->termios.c_cflag;

	// A change that has no effect on the hardware, such as ICRNL, returns early without
	// reprogramming the port. The start and stop characters count only when the port does software
	// flow control itself (UPF_SOFT_FLOW).
	if (old_termios) {
		/* Only what reaches the hardware counts as a change. */
		tcflag_t iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
		bool sw_changed = false;
		if (uport->flags & UPF_SOFT_FLOW) {
			iflag_mask |= IXANY | IXON | IXOFF;
			sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
				     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
		}
		if (cflag == old_termios->c_cflag &&
		    tty->termios.c_ospeed == old_termios->c_ospeed &&
		    tty->termios.c_ispeed == old_termios->c_ispeed &&
		    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 &&
		    !sw_changed)
			return;
	}

	uart_change_speed(tty, state, old_termios);
	/* The driver may have changed what it could not do. */
	cflag = tty->termios.c_cflag;

	if (!old_termios)
		return;

	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		/* Hang-up by B0: drop the lines. */
		uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		// Leaving B0 raises DTR again. RTS stays low if hardware flow control is on and the reader
		// is throttled, because raising it would invite data there is no room for;
		// uart_unthrottle() raises it later.
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !tty_throttled_now(tty))
			mask |= TIOCM_RTS;
		uart_set_mctrl(uport, mask);
	}
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	UartPortRef ref(state);
	struct uart_port *port = ref.port();

	if (!port)
		return;
	// The FIFO size is a divisor below, so a port that reports none cannot be waited for.
	if (port->type == PORT_UNKNOWN || port->fifosize == 0)
		return;

	/*
	 * Poll about five times per character; never longer than the caller's
	 * limit. A port whose time-out was never set polls every tick.
	 */
	long char_time = ((long)port->timeout - HZ / 50) / (long)port->fifosize / 5;
	// With a FIFO of 16 and HZ at 1000, a time-out of 553 (300 baud) gives 533 / 16 / 5 = 6 ticks.
	// A time-out of 36 (9600 baud) gives 0, which is raised to 1 so that the loop sleeps between
	// polls.
	if (char_time <= 0)
		char_time = 1;
	if (timeout && timeout < char_time)
		char_time = timeout;

	/* Never wait longer than twice the time a full FIFO takes. */
	if (timeout == 0 || timeout > 2 * (long)port->timeout)
		timeout = 2 * (int)port->timeout;

	unsigned long expire = jiffies + (unsigned long)timeout;

	pr_debug("uart_wait_until_sent(%d), jiffies=%lu, expire=%lu...\n", (int)port->line,
		 jiffies, expire);

	// Ends when the transmitter is empty, on a signal, or at the deadline. The deadline is needed
	// because a transmitter held by flow control may never become empty. No result is returned, so
	// the caller cannot tell which it was.
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs((unsigned long)char_time));
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
}

static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	struct tty_port *port = &state->port;

	pr_debug("uart_hangup(%d)\n", tty->index);

	MutexGuard guard(port->mutex);
	struct uart_port *uport = uart_port_check(state);
	WARN(!uport, "hangup of detached port!\n");

	// The flag makes a second hang-up of the same line do nothing.
	if (tty_port_active(port)) {
		// Queued output is thrown away before the shutdown, since the ring is about to be freed.
		// The flush takes its own reference and port lock, which is allowed under the line mutex.
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		{
			SpinLockIrqSave lock(port->lock);
			port->count = 0;
		}
		tty_port_set_active(port, false);
		tty_port_tty_set(port, nullptr);
		if (uport && !uart_console(uport))
			uart_change_pm(state, UART_PM_STATE_OFF);
		// Woken last, so that blocked opens and modem-status waiters already find the line
		// inactive and without a tty.
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
}

static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	struct uart_icount cnow;

	{
		UartPortLock lock(state);
		if (!lock.port())
			return -EIO;
		// The whole set is copied under the port lock, so the counters belong together; the slower
		// conversion runs after the lock is released.
		cnow = lock.port()->icount;
	}

	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

/* ---- Serial ioctls ---- */

static int uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
	struct uart_state *state = port_state(port);

	// The structure is later copied to user space whole, so fields and padding that are not filled
	// in below must not carry old stack contents. It also gives defined values when no port is
	// attached.
	memset(retinfo, 0, sizeof(*retinfo));

	MutexGuard guard(port->mutex);
	struct uart_port *uport = uart_port_check(state);
	if (!uport)
		return -ENODEV;

	retinfo->type = (int)uport->type;
	retinfo->line = (int)uport->line;
	retinfo->port = (unsigned int)uport->iobase;
	// Widened before the shift, because shifting a 32-bit unsigned long by 32 is undefined. Where
	// the type is 32 bits wide, the high half comes out as 0.
	retinfo->port_high = (unsigned int)((u64)uport->iobase >> 32);
	retinfo->irq = (int)uport->irq;
	retinfo->flags = (int)uport->flags;
	retinfo->xmit_fifo_size = (int)uport->fifosize;
	retinfo->baud_base = (int)(uport->uartclk / 16);
	// The interface counts in hundredths of a second and the port in ticks: a delay of 500 ms is
	// reported as 50. The "no waiting" value of closing_wait is a marker, not a time, and passes
	// through unconverted in both directions.
	retinfo->close_delay = (unsigned short)(jiffies_to_msecs(port->close_delay) / 10);
	retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
					? ASYNC_CLOSING_WAIT_NONE
					: (unsigned short)(jiffies_to_msecs(port->closing_wait) / 10);
	retinfo->custom_divisor = (int)uport->custom_divisor;
	retinfo->hub6 = uport->hub6;
	retinfo->io_type = (char)uport->iotype;
	retinfo->iomem_reg_shift = uport->regshift;
	retinfo->iomem_base = reinterpret_cast<unsigned char *>((unsigned long)uport->mapbase);
	return 0;
}

static int uart_get_info_user(struct tty_port *port, struct serial_struct __user *retinfo)
{
	struct serial_struct tmp;

	// The snapshot is taken under the line mutex and copied out after it is released, so a page
	// fault on the user's buffer does not hold up the line.
	if (uart_get_info(port, &tmp) < 0)
		return -EIO;
	if (copy_to_user(retinfo, &tmp, sizeof(*retinfo)))
		return -EFAULT;
	return 0;
}

static int tty_port_users(struct tty_port *port)
{
	// Opens still waiting for carrier count as users too. The caller of an ioctl is itself one, so
	// a result of 1 means nobody else is on the line.
	return port->count + port->blocked_open;
}

/* The line mutex is held. */
static int uart_set_info(struct tty_struct *tty, struct tty_port *port,
			 struct uart_state *state, struct serial_struct *new_info)
{
	struct uart_port *uport = uart_port_check(state);
	int retval = 0;

	unsigned long new_port = new_info->port + ((unsigned long)new_info->port_high << 32);
	new_info->irq = irq_canonicalize(new_info->irq);
	unsigned int close_delay = (unsigned int)msecs_to_jiffies((unsigned int)new_info->close_delay * 10);
	unsigned int closing_wait =
		new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
			? ASYNC_CLOSING_WAIT_NONE
			: (unsigned int)msecs_to_jiffies((unsigned int)new_info->closing_wait * 10);
	u64 new_mapbase = (u64)(unsigned long)new_info->iomem_base;

	// On a port with UPF_FIXED_PORT a different address or interrupt is not refused; it is simply
	// not treated as a change.
	bool change_irq = !(uport->flags & UPF_FIXED_PORT) &&
			  (unsigned int)new_info->irq != uport->irq;
	bool change_port = !(uport->flags & UPF_FIXED_PORT) &&
			   (new_port != uport->iobase || new_mapbase != uport->mapbase ||
			    (u8)new_info->hub6 != uport->hub6 ||
			    (u8)new_info->io_type != uport->iotype ||
			    (u8)new_info->iomem_reg_shift != uport->regshift ||
			    (u32)new_info->type != uport->type);

	// The old flags and divisor are kept so that the end of the function can tell whether the
	// speed has to be programmed again.
	upf_t old_flags = uport->flags;
	upf_t new_flags = (upf_t)new_info->flags;
	u32 old_custom_divisor = uport->custom_divisor;

	if (!capable(CAP_SYS_ADMIN)) {
		/* Users may change the speed alias and the low-latency flag only. */
		if (change_irq || change_port ||
		    new_info->baud_base != (int)(uport->uartclk / 16) ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (new_info->xmit_fifo_size &&
		     (u32)new_info->xmit_fifo_size != uport->fifosize) ||
		    ((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0)
			return -EPERM;
		// Only the bits in UPF_USR_MASK are taken from the request. The check above has already
		// made sure that the others are unchanged.
		uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		uport->custom_divisor = (u32)new_info->custom_divisor;
		goto check_and_exit;
	}

	if (uport->ops->verify_port)
		retval = uport->ops->verify_port(uport, new_info);
	/* The clock is kept as baud_base * 16 in 32 bits: a larger base would wrap. */
	if (new_info->irq >= (int)nr_irqs || new_info->irq < 0 || new_info->baud_base < 9600 ||
	    (u32)new_info->baud_base > U32_MAX / 16)
		retval = -EINVAL;
	if (retval)
		return retval;

	if (change_port || change_irq) {
		/* Moving the hardware needs the line to ourselves. */
		if (tty_port_users(port) > 1)
			return -EBUSY;
		// Also clears the initialized flag, which sends the code at check_and_exit through a full
		// start-up with the new address and interrupt.
		uart_shutdown(tty, state);
	}

	if (change_port) {
		unsigned long old_iobase = uport->iobase;
		u64 old_mapbase = uport->mapbase;
		u32 old_type = uport->type;
		u8 old_hub6 = uport->hub6;
		u8 old_iotype = uport->iotype;
		u8 old_shift = uport->regshift;

		// The old regions are released before the new ones are claimed, because the two may
		// overlap. That is why the old values are saved above.
		if (old_type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);

		uport->iobase = new_port;
		uport->type = (u32)new_info->type;
		uport->hub6 = (u8)new_info->hub6;
		uport->iotype = (u8)new_info->io_type;
		uport->regshift = (u8)new_info->iomem_reg_shift;
		uport->mapbase = new_mapbase;

		if (uport->type != PORT_UNKNOWN && uport->ops->request_port)
			retval = uport->ops->request_port(uport);
		else
			retval = 0;

		if (retval) {
			/* Claiming the new regions failed: go back to the old ones. */
			uport->iobase = old_iobase;
			uport->type = old_type;
			uport->hub6 = old_hub6;
			uport->iotype = old_iotype;
			uport->regshift = old_shift;
			uport->mapbase = old_mapbase;

			// The old regions are claimed again. If even that fails, someone else has taken them,
			// and the port becomes PORT_UNKNOWN so that nothing touches hardware it no longer
			// owns.
			if (old_type != PORT_UNKNOWN) {
				if (uport->ops->request_port && uport->ops->request_port(uport))
					uport->type = PORT_UNKNOWN;
				return -EBUSY;
			}
			return retval;
		}
	}

	if (change_irq)
		uport->irq = (unsigned int)new_info->irq;
	if (!(uport->flags & UPF_FIXED_PORT))
		uport->uartclk = (u32)new_info->baud_base * 16;
	uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	uport->custom_divisor = (u32)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	// Zero means that the caller gave no size, and the present one is kept.
	if (new_info->xmit_fifo_size)
		uport->fifosize = (u32)new_info->xmit_fifo_size;
	port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	retval = 0;
	// A port without known hardware has nothing to start; storing its settings was the whole job.
	if (uport->type == PORT_UNKNOWN)
		return 0;
	if (tty_port_initialized(port)) {
		// A running line is reprogrammed only if the speed alias or the custom divisor changed.
		// The other settings take effect without touching the hardware.
		if (((old_flags ^ uport->flags) & UPF_SPD_MASK) ||
		    old_custom_divisor != uport->custom_divisor) {
			if (uport->flags & UPF_SPD_MASK)
				printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n",
				       current->comm, tty_name(port->tty));
			uart_change_speed(tty, state, nullptr);
		}
	} else {
		retval = uart_startup(tty, state, 1);
		if (retval == 0)
			tty_port_set_initialized(port, true);
		// A positive result means that the hardware did not start but an administrator may keep
		// the line, so the request itself succeeded.
		if (retval > 0)
			retval = 0;
	}
	return retval;
}

static int uart_set_info_user(struct tty_struct *tty, struct uart_state *state,
			      struct serial_struct __user *newinfo)
{
	struct serial_struct new_serial;
	struct tty_port *port = &state->port;
	int retval;

	// Copied in before any lock is taken, because the access may fault and sleep. The termios
	// semaphore comes before the line mutex in this path and in TIOCSERCONFIG.
	if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
		return -EFAULT;

	/* The termios semaphore keeps settings changes out while the port moves. */
	down_write(&tty->termios_rwsem);
	{
		MutexGuard guard(port->mutex);
		if (!uart_port_check(state))
			retval = -EIO;
		else
			retval = uart_set_info(tty, port, state, &new_serial);
	}
	up_write(&tty->termios_rwsem);
	return retval;
}

static int uart_get_lsr_info(struct tty_struct *, struct uart_state *state,
			     unsigned int __user *value)
{
	struct uart_port *uport = uart_port_check(state);
	// The driver can speak only for its own hardware. Data stopped by flow control does not count
	// as pending here, since it will not move until the line is released.
	unsigned int result = uport->ops->tx_empty(uport);

	/* A waiting XON/XOFF or queued data means the transmitter is not done. */
	if (uport->x_char ||
	    (uart_circ_chars_pending(&state->xmit) > 0 && !uart_tx_stopped(uport)))
		result &= ~TIOCSER_TEMT;

	if (copy_to_user(value, &result, sizeof(result)))
		return -EFAULT;
	return 0;
}

static int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
	struct tty_port *port = &state->port;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	// Interruptible, so a user waiting behind a long operation on the line can give up with a
	// signal.
	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;

	int ret;
	struct uart_port *uport = uart_port_check(state);
	if (!uport) {
		ret = -EIO;
		goto out;
	}

	ret = -EBUSY;
	if (tty_port_users(port) == 1) {
		uart_shutdown(tty, state);

		// The regions are given back first, so that the probe in config_port() can claim them
		// again.
		if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);

		int flags = UART_CONFIG_TYPE;
		if (uport->flags & UPF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		uport->ops->config_port(uport, flags);

		ret = uart_startup(tty, state, 1);
		if (ret == 0)
			tty_port_set_initialized(port, true);
		if (ret > 0)
			ret = 0;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

static void uart_enable_ms(struct uart_port *uport)
{
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
}

/* Sleep until one of the modem lines in mask changes. */
static int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
	struct tty_port *port = &state->port;
	struct uart_icount cprev, cnow;
	int ret;

	// The reference, not the line mutex, is held while sleeping. The mutex would block every open,
	// close and settings change for as long as the modem lines stay quiet.
	UartPortRef ref(state);
	struct uart_port *uport = ref.port();
	if (!uport)
		return -EIO;

	{
		SpinLockIrqSave lock(uport->lock);
		// The baseline is taken under the same lock as the enabling of the interrupts, so a change
		// that follows shows up as a difference.
		cprev = uport->icount;
		uart_enable_ms(uport);
	}

	DEFINE_WAIT(wait);
	for (;;) {
		// The task is queued before the counters are read. A change between the read and
		// schedule() then makes the task runnable again, where the opposite order would lose the
		// wake-up.
		prepare_to_wait(&port->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
		{
			SpinLockIrqSave lock(uport->lock);
			cnow = uport->icount;
		}

		// Counters are compared, not levels, so a short pulse is noticed even if the line is back
		// at its old level. A waiter for CTS that is woken by a ring pulse finds cts unchanged and
		// sleeps again.
		if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) ||
		    ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) ||
		    ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}

		/*
		 * A line that was shut down (hang-up) or is being removed reports
		 * no more changes; waiting on would also keep removal, which waits
		 * for this reference, from ever finishing.
		 */
		if ((uport->flags & UPF_DEAD) || !tty_port_initialized(port)) {
			ret = -EIO;
			break;
		}

		schedule();

		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	finish_wait(&port->delta_msr_wait, &wait);
	return ret;
}

static int uart_get_rs485_config(struct uart_port *port, struct serial_rs485 __user *rs485)
{
	struct serial_rs485 aux;

	{
		// A copy is made under the lock because copying to user space may sleep, which is not
		// allowed with a spinlock held.
		SpinLockIrqSave lock(port->lock);
		aux = port->rs485;
	}
	if (copy_to_user(rs485, &aux, sizeof(aux)))
		return -EFAULT;
	return 0;
}

static int uart_set_rs485_config(struct uart_port *port, struct serial_rs485 __user *rs485_user)
{
	struct serial_rs485 rs485;

	if (!port->rs485_config)
		return -ENOIOCTLCMD;
	if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
		return -EFAULT;

	{
		// The driver's method runs under the port lock and must not sleep. On an error the guard
		// releases the lock during the return.
		SpinLockIrqSave lock(port->lock);
		int ret = port->rs485_config(port, &rs485);
		if (ret)
			return ret;
	}

	// The port's own copy is returned, not the request, so the caller sees the configuration as
	// the port now holds it.
	if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
		return -EFAULT;
	return 0;
}

static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
	struct tty_port *port = &state->port;
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	// The initial value means "not handled yet": if the first switch leaves it alone, the request
	// goes on to the later stages.
	int ret = -ENOIOCTLCMD;

	/* Requests that need no hardware. */
	switch (cmd) {
	case TIOCGSERIAL:
		ret = uart_get_info_user(port, static_cast<struct serial_struct __user *>(uarg));
		break;
	// Placed before the TTY_IO_ERROR test, so that an administrator can repair the settings of a
	// line whose hardware did not start.
	case TIOCSSERIAL:
		ret = uart_set_info_user(tty, state, static_cast<struct serial_struct __user *>(uarg));
		break;
	case TIOCSERCONFIG:
		down_write(&tty->termios_rwsem);
		ret = uart_do_autoconfig(tty, state);
		up_write(&tty->termios_rwsem);
		break;
	case TIOCSERGWILD: /* obsolete */
	case TIOCSERSWILD: /* obsolete */
		ret = 0;
		break;
	}
	if (ret != -ENOIOCTLCMD)
		return ret;

	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	/* Requests that sleep without the line mutex. */
	if (cmd == TIOCMIWAIT)
		return uart_wait_modem_status(state, arg);

	MutexGuard guard(port->mutex);
	struct uart_port *uport = uart_port_check(state);
	// Tested again because a hang-up or removal may have happened before the mutex was obtained.
	// The handlers below rely on this check and use uport without one of their own.
	if (!uport || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	switch (cmd) {
	case TIOCSERGETLSR:
		return uart_get_lsr_info(tty, state, static_cast<unsigned int __user *>(uarg));
	case TIOCGRS485:
		return uart_get_rs485_config(uport, static_cast<struct serial_rs485 __user *>(uarg));
	case TIOCSRS485:
		return uart_set_rs485_config(uport, static_cast<struct serial_rs485 __user *>(uarg));
	default:
		// Whatever is not known here goes to the driver, which is called with the line mutex held.
		if (uport->ops->ioctl)
			return uport->ops->ioctl(uport, cmd, arg);
		return -ENOIOCTLCMD;
	}
}

// What the tty layer calls on an open line. Apart from open, close and the flush, these functions
// expect driver_data to have been set by uart_open().
constinit const struct tty_operations uart_ops = {
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.proc_fops = &uart_proc_fops,
};

// What the tty_port helpers call back: activate for the first open, shutdown for the last close,
// and the other two while an open waits for carrier.
constinit const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};
