/*
 * The i8042 keyboard and auxiliary (mouse) controller.
 *
 * i8042_lock guards every register access sequence, the ports' exists and
 * serio fields, the filter and the ACK suppression counter; serio_interrupt
 * is called after it is released. i8042_mutex serialises whole PS/2 command
 * sequences across all ports (every port's ps2_cmd_mutex points at it).
 * The interrupt handler runs in the threads of IRQ 1 and IRQ 12.
 */
#define MODULE_PARAM_PREFIX "i8042."
#undef pr_fmt
#define pr_fmt(fmt) "i8042: " fmt

#include "i8042_internal.h"
#include <varno/platform_device.h>
#include <varno/interrupt.h>
#include <varno/completion.h>
#include <varno/moduleparam.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/suspend.h>
#include <varno/lock_guard.h>
#include <asm/io.h>

/* ------------------------------------------------------------ options */

constinit bool i8042_nokbd;
// Permission 0 keeps an option out of sysfs, so it can be set at load or boot but not changed
// later. Probing acts on these values once and does not look for changes.
module_param_named(nokbd, i8042_nokbd, bool, 0);
constinit bool i8042_noaux;
module_param_named(noaux, i8042_noaux, bool, 0);
constinit bool i8042_nomux;
module_param_named(nomux, i8042_nomux, bool, 0);
constinit bool i8042_unlock;
module_param_named(unlock, i8042_unlock, bool, 0);

// With the default, the self-test is left out of probing and runs only when a caller of
// i8042_controller_reset or i8042_controller_resume passes true. The "reset" option can select
// always or never, but not this middle mode.
constinit enum i8042_controller_reset_mode i8042_reset = I8042_RESET_ON_S2RAM;

/* A boolean (none means true) picks always or never. */
static int i8042_set_reset(const char *val, const struct kernel_param *kp)
{
	auto *mode = static_cast<enum i8042_controller_reset_mode *>(kp->arg);
	bool reset = true;
	if (val) {
		// A string that does not parse returns the error before *mode is touched, so the earlier
		// setting stays. "i8042.reset" alone arrives as null and gives I8042_RESET_ALWAYS;
		// "i8042.reset=0" gives I8042_RESET_NEVER.
		int error = kstrtobool(val, &reset);
		if (error)
			return error;
	}
	*mode = reset ? I8042_RESET_ALWAYS : I8042_RESET_NEVER;
	return 0;
}

static const struct kernel_param_ops param_ops_reset_param = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = i8042_set_reset,
};
module_param_cb(reset, &param_ops_reset_param, &i8042_reset, 0);

// Also set by i8042_controller_init when the controller comes up with translation already off, so
// after probing it describes the real mode and not just the user's wish.
constinit bool i8042_direct;
module_param_named(direct, i8042_direct, bool, 0);
constinit bool i8042_dumbkbd;
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0);
constinit bool i8042_noloop;
module_param_named(noloop, i8042_noloop, bool, 0);
constinit bool i8042_notimeout;
module_param_named(notimeout, i8042_notimeout, bool, 0);
constinit bool i8042_kbdreset;
module_param_named(kbdreset, i8042_kbdreset, bool, 0);
constinit bool i8042_dritek;
module_param_named(dritek, i8042_dritek, bool, 0);
constinit bool i8042_nopnp;
module_param_named(nopnp, i8042_nopnp, bool, 0);
static constinit bool i8042_debug;
// Mode 0600 lets root switch tracing on and off at run time, unlike the options above.
module_param_named(debug, i8042_debug, bool, 0600);
static constinit bool i8042_unmask_kbd_data;
module_param_named(unmask_kbd_data, i8042_unmask_kbd_data, bool, 0600);

/* -------------------------------------------------------------- state */

constinit int i8042_data_reg = I8042_DATA_REG;
// One port address with two meanings: a read returns the status register, a write sends a command
// byte.
constinit int i8042_command_reg = I8042_COMMAND_REG;
constinit int i8042_kbd_irq = I8042_KBD_IRQ_DEFAULT;
constinit int i8042_aux_irq = I8042_AUX_IRQ_DEFAULT;
constinit char i8042_kbd_firmware_id[128];
constinit char i8042_aux_firmware_id[128];
constinit bool i8042_bypass_aux_irq_test;

static DEFINE_SPINLOCK(i8042_lock);
static DEFINE_MUTEX(i8042_mutex);

constinit struct i8042_port i8042_ports[I8042_NUM_PORTS];

// The control register as first read at probe time. i8042_controller_reset writes it back, and
// i8042_controller_resume starts from it.
static constinit unsigned char i8042_initial_ctr;
// Shadow of the control register. Code changes bits here and then writes the whole byte with
// I8042_CMD_CTL_WCTR, so a bit left wrong here reaches the hardware with the next write, whichever
// port that write was for.
static constinit unsigned char i8042_ctr;
// Set once by i8042_check_mux and kept across suspend, so resume knows it must repeat the
// multiplexer handshake.
static constinit bool i8042_mux_present;
// This flag and the next are set only when both the IRQ request and the port enable succeeded. The
// set-up functions free their own IRQ on failure, so i8042_free_irqs does not free it a second
// time.
static constinit bool i8042_kbd_irq_registered;
static constinit bool i8042_aux_irq_registered;
// Number of keyboard replies (0xfa or 0xfe) still to be swallowed. i8042_panic_blink sets it, and
// i8042_filter_locked counts it down.
static constinit unsigned char i8042_suppress_kbd_ack;
static constinit struct platform_device *i8042_platform_device;
static constinit i8042_filter_t i8042_platform_filter;
static constinit unsigned long i8042_start_time;

static constinit bool i8042_irq_being_tested;
static DECLARE_COMPLETION(i8042_aux_irq_delivered);

// Gives a limit of 10000 * 50 us = 500 ms for each byte waited for.
#define I8042_CTL_TIMEOUT 10000 /* polls of 50 us */
#define I8042_BUFFER_SIZE 16

// The number in brackets is the count of jiffies since i8042_init, not milliseconds.
#define dbg(fmt, ...)                                                                            \
	do {                                                                                     \
		if (i8042_debug)                                                                 \
			printk(KERN_DEBUG "i8042: [%d] " fmt, (int)(jiffies - i8042_start_time), \
			       ##__VA_ARGS__);                                                   \
	} while (0)

/* A keyboard byte is not traced while a driver owns the keyboard, unless asked for. */
#define filter_dbg(filter, data, format, ...)                                                           \
	do {                                                                                            \
		if (!i8042_debug)                                                                       \
			break;                                                                          \
		if (!(filter) || i8042_unmask_kbd_data)                                                 \
			dbg("%02x " format, data, ##__VA_ARGS__);                                       \
		else                                                                                    \
			dbg(" ** " format, ##__VA_ARGS__);                                              \
	} while (0)

static inline unsigned char i8042_read_data(void)
{
	return inb((u16)i8042_data_reg);
}

static inline unsigned char i8042_read_status(void)
{
	return inb((u16)i8042_command_reg);
}

static inline void i8042_write_data(unsigned char val)
{
	outb(val, (u16)i8042_data_reg);
}

static inline void i8042_write_command(unsigned char val)
{
	outb(val, (u16)i8042_command_reg);
}

static irqreturn_t i8042_interrupt(int irq, void *dev_id);

/* ---------------------------------------------------- command interface */

extern "C" void i8042_lock_chip(void)
{
	// Since every port's ps2_cmd_mutex is this same mutex, a caller holding it can send a command
	// of several bytes without a PS/2 command to another port slipping in between. It sleeps, so
	// it cannot be used in interrupt context.
	mutex_lock(&i8042_mutex);
}
EXPORT_SYMBOL(i8042_lock_chip);

extern "C" void i8042_unlock_chip(void)
{
	mutex_unlock(&i8042_mutex);
}
EXPORT_SYMBOL(i8042_unlock_chip);

extern "C" int i8042_install_filter(i8042_filter_t filter)
{
	SpinLockIrqSave g{i8042_lock};
	// There is a single filter slot; a second caller gets -EBUSY until the first filter is
	// removed. The filter later runs from the interrupt handler with i8042_lock held, so it must
	// not sleep or call i8042_command, which takes the same lock.
	if (i8042_platform_filter)
		return -EBUSY;
	i8042_platform_filter = filter;
	return 0;
}
EXPORT_SYMBOL(i8042_install_filter);

extern "C" int i8042_remove_filter(i8042_filter_t filter)
{
	SpinLockIrqSave g{i8042_lock};
	// Only the filter that is installed can be removed. Because the handler calls it under this
	// lock, no call to it is still running once this function has returned.
	if (i8042_platform_filter != filter)
		return -EINVAL;
	i8042_platform_filter = nullptr;
	return 0;
}
EXPORT_SYMBOL(i8042_remove_filter);

static int i8042_wait_read(void)
{
	int i = 0;
	// The status is tested before the count, so data that is already there costs no delay. The
	// loop only polls and does not sleep, because callers hold i8042_lock.
	while (!(i8042_read_status() & I8042_STR_OBF) && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	return i == I8042_CTL_TIMEOUT ? -1 : 0;
}

static int i8042_wait_write(void)
{
	int i = 0;
	// The input buffer must be empty before a command or data byte is written, or the byte the
	// controller has not yet taken would be lost.
	while ((i8042_read_status() & I8042_STR_IBF) && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	return i == I8042_CTL_TIMEOUT ? -1 : 0;
}

/* Reads what the controller holds; -5 when it never runs dry (no controller answers). */
static int i8042_flush(void)
{
	SpinLockIrqSave g{i8042_lock};
	unsigned char str;
	int count = 0;

	while ((str = i8042_read_status()) & I8042_STR_OBF) {
		// Sixteen bytes may be read; if the status still shows data for a seventeenth, count is 16
		// and the flush gives up. A port with no device behind it typically reads as all ones,
		// which looks like data without end.
		if (count++ >= I8042_BUFFER_SIZE)
			return -EIO;
		udelay(50);
		unsigned char data = i8042_read_data();
		dbg("%02x <- i8042 (flush, %s)\n", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
	}
	return 0;
}

static int __i8042_command(unsigned char *param, int command)
{
	lockdep_assert_held(&i8042_lock);

	// With the noloop option the loopback command fails at once, without the wait of up to 500 ms.
	// The test is for the exact code, so the variant used in i8042_check_aux with its receive
	// count removed is not caught here.
	if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
		return -1;

	int error = i8042_wait_write();
	if (error)
		return error;
	dbg("%02x -> i8042 (command)\n", command & 0xff);
	i8042_write_command((unsigned char)(command & 0xff));

	// A command code packs three things: bits 12-15 give the bytes to send, bits 8-11 the bytes to
	// read back, and the low byte goes to the controller. For example 0x11d3 writes 0xd3, sends
	// one byte and reads one.
	for (int i = 0; i < ((command >> 12) & 0xf); i++) {
		error = i8042_wait_write();
		if (error)
			return error;
		dbg("%02x -> i8042 (parameter)\n", param[i]);
		i8042_write_data(param[i]);
	}

	// Replies overwrite param from its start, so the buffer must hold the larger of the two
	// counts. On a timeout the bytes already received stay in it.
	for (int i = 0; i < ((command >> 8) & 0xf); i++) {
		error = i8042_wait_read();
		if (error) {
			dbg("     -- i8042 (timeout)\n");
			return error;
		}
		// A looped-back byte must be marked as coming from the AUX side. Otherwise it is a
		// keyboard byte that got in first, or the loopback does not work, and it is left in the
		// buffer unread.
		if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
			dbg("     -- i8042 (auxerr)\n");
			return -1;
		}
		param[i] = i8042_read_data();
		dbg("%02x <- i8042 (return)\n", param[i]);
	}
	return 0;
}

extern "C" int i8042_command(unsigned char *param, int command)
{
	// The lock covers the whole exchange with interrupts off, so the interrupt handler cannot take
	// the reply byte before __i8042_command reads it.
	SpinLockIrqSave g{i8042_lock};
	return __i8042_command(param, command);
}
EXPORT_SYMBOL(i8042_command);

/* ------------------------------------------------------ serio callbacks */

static int i8042_kbd_write(struct serio *, unsigned char c)
{
	// The controller passes a plain write to the data port on to the keyboard, so no command byte
	// is needed. The serio argument is unused, which lets i8042_check_aux pass null before any
	// port exists.
	SpinLockIrqSave g{i8042_lock};
	int retval = i8042_wait_write();
	if (!retval) {
		dbg("%02x -> i8042 (kbd-data)\n", c);
		i8042_write_data(c);
	}
	return retval;
}

static int i8042_aux_write(struct serio *serio, unsigned char c)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	// Port 2 of a multiplexer is written with I8042_CMD_MUX_SEND + 2; a mux value of -1 means the
	// ordinary AUX port. The byte goes out as the command's parameter, since a bare data write
	// would reach the keyboard.
	return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND : I8042_CMD_MUX_SEND + port->mux);
}

/* The interface stays enabled: a byte that arrived meanwhile is picked up at the end. */
static void i8042_port_close(struct serio *serio)
{
	unsigned char irq_bit, disable_bit;
	const char *port_name;

	// Multiplexed ports have no close callback, so whatever is not the AUX port here is the
	// keyboard port.
	if (serio == i8042_ports[I8042_AUX_PORT_NO].serio) {
		irq_bit = I8042_CTR_AUXINT;
		disable_bit = I8042_CTR_AUXDIS;
		port_name = "AUX";
	} else {
		irq_bit = I8042_CTR_KBDINT;
		disable_bit = I8042_CTR_KBDDIS;
		port_name = "KBD";
	}

	// Interrupt off, a short pause, then interrupt on again with the disable bit cleared. A failed
	// write is only logged, since closing a port has no way to report an error.
	i8042_ctr &= (unsigned char)~irq_bit;
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
		pr_warn("Can't write CTR while closing %s port\n", port_name);

	udelay(50);

	i8042_ctr &= (unsigned char)~disable_bit;
	i8042_ctr |= irq_bit;
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
		pr_err("Can't reactivate %s port\n", port_name);

	// IRQ 0 marks a call made by hand: it handles at most one waiting byte, and stays silent if
	// there is none.
	i8042_interrupt(0, nullptr);
}

static int i8042_start(struct serio *serio)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	SpinLockIrq g{i8042_lock};
	// Until this is set, the interrupt handler still reads the port's bytes but has no serio to
	// give them to, so they are dropped.
	port->exists = true;
	return 0;
}

static void i8042_stop(struct serio *serio)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	{
		// The handler copies the serio pointer under this lock but uses it after unlocking.
		// Clearing the fields stops new deliveries, and the waits below outlast one already under
		// way. The lock must be released before them, because a handler being waited for may
		// itself need it.
		SpinLockIrq g{i8042_lock};
		port->exists = false;
		port->serio = nullptr;
	}
	/* Either handler may be delivering to this port: wait for both. */
	synchronize_irq(i8042_aux_irq);
	synchronize_irq(i8042_kbd_irq);
}

/* ------------------------------------------------------ interrupt path */

extern "C" struct i8042_rx i8042_decode(unsigned char str, unsigned char data, bool mux_present, bool notimeout,
				       unsigned long now, struct i8042_mux_state *mux)
{
	struct i8042_rx rx = { .port_no = I8042_KBD_PORT_NO, .data = data, .dfl = 0 };

	// With a multiplexer, bits 6 and 7 of the status give the port, so the ordinary parity and
	// timeout bits cannot be read from it. Errors are reported through the data byte instead.
	if (mux_present && (str & I8042_STR_AUXDATA)) {
		if (str & I8042_STR_MUXERR) {
			switch (data) {
			default:
				/* Soon after a good MUX byte: valid, routed as the previous one. */
				if (time_before(now, mux->last_transmit + HZ / 10)) {
					// Replacing str with the previous status also replaces the port bits used
					// below. The time is renewed too, so a run of such bytes stays accepted as
					// long as each comes within a tenth of a second of the last.
					str = mux->last_str;
					break;
				}
				[[fallthrough]];
			case 0xfc:
			case 0xfd:
			case 0xfe:
				rx.dfl = SERIO_TIMEOUT;
				// 0xfe is the PS/2 "resend" answer, so a driver sees a failed transfer in the data
				// as well as in the flags.
				rx.data = 0xfe;
				break;
			case 0xff:
				rx.dfl = SERIO_PARITY;
				rx.data = 0xfe;
				break;
			}
		}
		// Status 0xa1 gives (0xa1 >> 6) & 3 = 2, the third multiplexed port. The mask keeps the
		// result from 0 to 3.
		rx.port_no = I8042_MUX_PORT_NO + ((str >> 6) & 3);
		mux->last_str = str;
		mux->last_transmit = now;
	} else {
		// Both flags may be set at once. The notimeout option drops only the timeout flag, here
		// and not in the multiplexed branch.
		rx.dfl = ((str & I8042_STR_PARITY) ? SERIO_PARITY : 0) |
			 ((str & I8042_STR_TIMEOUT) && !notimeout ? SERIO_TIMEOUT : 0);
		rx.port_no = (str & I8042_STR_AUXDATA) ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO;
	}
	return rx;
}

// Shared by the handlers of both IRQs, so it is used only with i8042_lock held.
static constinit struct i8042_mux_state i8042_mux_state;

/* The controller lock is held. */
static bool i8042_filter_locked(unsigned char data, unsigned char str, struct serio *serio)
{
	lockdep_assert_held(&i8042_lock);
	if (i8042_suppress_kbd_ack) {
		// A reply is swallowed only if it came from the keyboard side; a mouse sends the same
		// 0xfa, and that must still reach its driver. The platform filter does not see a swallowed
		// byte.
		if ((data == 0xfa || data == 0xfe) && !(str & I8042_STR_AUXDATA)) {
			i8042_suppress_kbd_ack--;
			dbg("Extra keyboard ACK - filtered out\n");
			return true;
		}
	}
	if (i8042_platform_filter && i8042_platform_filter(data, str, serio)) {
		dbg("Filtered out by platform filter\n");
		return true;
	}
	return false;
}

static irqreturn_t i8042_interrupt(int irq, void *)
{
	// Both IRQs and the hand-made calls come through here, and each call takes at most one byte.
	// The status must be read before the data, as reading the data empties the buffer and the
	// status would no longer describe that byte.
	SpinLockIrqSave g{i8042_lock};

	unsigned char str = i8042_read_status();
	if (!(str & I8042_STR_OBF)) {
		g.unlock();
		if (irq)
			dbg("Interrupt %d, without any data\n", irq);
		// The IRQs are requested as shared, so finding no data means the interrupt may belong to
		// another device.
		return IRQ_NONE;
	}
	unsigned char data = i8042_read_data();

	struct i8042_rx rx = i8042_decode(str, data, i8042_mux_present, i8042_notimeout, jiffies, &i8042_mux_state);
	if (i8042_mux_present && (str & I8042_STR_AUXDATA) && (str & I8042_STR_MUXERR))
		dbg("MUX error, status is %02x, data is %02x\n", str, data);

	struct i8042_port *port = &i8042_ports[rx.port_no];
	// The byte has been read even if nobody listens. Left in the buffer, it would block the ones
	// after it.
	struct serio *serio = port->exists ? port->serio : nullptr;

	filter_dbg(port->driver_bound, rx.data, "<- i8042 (interrupt, %d, %d%s%s)\n", rx.port_no, irq,
		   rx.dfl & SERIO_PARITY ? ", bad parity" : "", rx.dfl & SERIO_TIMEOUT ? ", timeout" : "");

	// Called even when serio is null, so a platform filter also sees bytes for ports that are not
	// open and must accept a null serio.
	bool filtered = i8042_filter_locked(rx.data, str, serio);
	g.unlock();

	// serio_interrupt may lead a driver to answer through the port's write callback, which takes
	// i8042_lock; calling it with the lock held would deadlock.
	if (serio && !filtered)
		serio_interrupt(serio, rx.data, rx.dfl);
	return IRQ_HANDLED;
}

/* ------------------------------------------------------ controller set-up */

/* Turns a port on in the control register (its interrupt on, its disable bit off). */
static int i8042_enable_port(unsigned char disable, unsigned char interrupt, const char *name)
{
	i8042_ctr &= (unsigned char)~disable;
	i8042_ctr |= interrupt;
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
		// The shadow is put back when the write fails, or the next write for the other port would
		// quietly enable this one too.
		i8042_ctr &= (unsigned char)~interrupt;
		i8042_ctr |= disable;
		pr_err("Failed to enable %s port\n", name);
		return -EIO;
	}
	return 0;
}

static int i8042_enable_kbd_port(void)
{
	return i8042_enable_port(I8042_CTR_KBDDIS, I8042_CTR_KBDINT, "KBD");
}

static int i8042_enable_aux_port(void)
{
	return i8042_enable_port(I8042_CTR_AUXDIS, I8042_CTR_AUXINT, "AUX");
}

static int i8042_enable_mux_ports(void)
{
	unsigned char param;
	for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
		// The prefix addresses the following command to multiplexed port i, so the two calls
		// belong together. Their results are ignored; only the final control register write
		// decides success.
		i8042_command(&param, I8042_CMD_MUX_PFX + i);
		i8042_command(&param, I8042_CMD_AUX_ENABLE);
	}
	return i8042_enable_aux_port();
}

/* The loopback handshake that enters (or leaves) active multiplexing. */
static int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version)
{
	unsigned char param, val;

	i8042_flush();

	// The first two bytes must come back unchanged. The third must come back different, because a
	// multiplexer replaces it with its version while a plain loopback returns it as sent.
	param = val = 0xf0;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
		return -1;
	param = val = multiplex ? 0x56 : 0xf6;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
		return -1;
	param = val = multiplex ? 0xa4 : 0xa5;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param == val)
		return -1;
	/* Legacy USB emulation echoes 0xac: no multiplexer behind it. */
	if (param == 0xac)
		return -1;

	if (mux_version)
		*mux_version = param;
	return 0;
}

static int i8042_check_mux(void)
{
	unsigned char mux_version;

	if (i8042_set_mux_mode(true, &mux_version))
		return -1;

	// The version byte holds two hex digits: 0x12 is printed as "rev 1.2".
	pr_info("Detected active multiplexing controller, rev %d.%d\n", (mux_version >> 4) & 0xf,
		mux_version & 0xf);

	// The AUX side stays off until i8042_enable_mux_ports, after the handler has been installed.
	// If this write fails, i8042_setup_aux falls back to a single AUX port.
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= (unsigned char)~I8042_CTR_AUXINT;
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
		pr_err("Failed to disable AUX port, can't use MUX\n");
		return -EIO;
	}
	i8042_mux_present = true;
	return 0;
}

static int i8042_toggle_aux(bool on)
{
	unsigned char param;

	if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
		return -1;

	/* Some controllers need a while before the CTR shows the change. */
	for (int i = 0; i < 100; i++) {
		udelay(50);
		if (i8042_command(&param, I8042_CMD_CTL_RCTR))
			return -1;
		// The register has a disable bit, hence the negation: turning on waits for the bit to be
		// clear, turning off for it to be set. The limit is 100 polls, at least 5 ms in all.
		if (!(param & I8042_CTR_AUXDIS) == on)
			return 0;
	}
	return -1;
}

static irqreturn_t i8042_aux_test_irq(int, void *)
{
	SpinLockIrqSave g{i8042_lock};
	unsigned char str = i8042_read_status();
	if (!(str & I8042_STR_OBF))
		return IRQ_NONE;

	unsigned char data = i8042_read_data();
	dbg("%02x <- i8042 (aux_test_irq, %s)\n", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
	// Only the exact test byte, from the AUX side and during the test, counts as proof. Any other
	// byte is read and dropped.
	if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
		complete(&i8042_aux_irq_delivered);
	return IRQ_HANDLED;
}

/* Is there an AUX interface, and does its interrupt arrive? */
static int i8042_check_aux(void)
{
	int retval = -1;
	bool irq_registered = false;
	bool aux_loop_broken = false;
	unsigned char param;

	i8042_flush();

	/* Loopback first; the interface test, which some controllers get wrong, only when it fails. */
	param = 0x5a;
	retval = i8042_command(&param, I8042_CMD_AUX_LOOP);
	if (retval || param != 0x5a) {
		// Besides 0, the usual "no error", the answers 0xfa and 0xff are accepted as a working
		// interface.
		if (i8042_command(&param, I8042_CMD_AUX_TEST) || (param && param != 0xfa && param != 0xff))
			return -1;
		// The loopback command completed but returned the wrong byte. The interrupt test below
		// relies on that echo, so it will be skipped.
		if (!retval)
			aux_loop_broken = true;
	}

	if (i8042_toggle_aux(false)) {
		pr_warn("Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
		pr_warn("If AUX port is really absent please use the 'i8042.noaux' option\n");
	}
	// Failing to turn the port off is tolerated above, but failing to turn it on means there is no
	// usable AUX port.
	if (i8042_toggle_aux(true))
		return -1;

	if (i8042_kbdreset) {
		pr_warn("Attempting to reset device connected to KBD port\n");
		i8042_kbd_write(nullptr, 0xff);
	}

	retval = 0;
	if (i8042_noloop || i8042_bypass_aux_irq_test || aux_loop_broken)
		goto out;

	// From here on every early exit means failure until the test command has been sent.
	retval = -1;
	if (request_irq((unsigned int)i8042_aux_irq, i8042_aux_test_irq, IRQ_REQ_SHARED, "i8042",
			i8042_platform_device))
		goto out;
	irq_registered = true;

	if (i8042_enable_aux_port())
		goto out;

	{
		SpinLockIrqSave g{i8042_lock};
		// Reset before the byte is sent, or the interrupt could come first and its completion be
		// wiped out. The lock keeps the handler from running until the test flag is set.
		reinit_completion(&i8042_aux_irq_delivered);
		i8042_irq_being_tested = true;
		param = 0xa5;
		// The mask clears the receive count, so 0x11d3 becomes 0x10d3: the byte is sent but its
		// echo is not read here. It stays for i8042_aux_test_irq, which proves that the interrupt
		// arrives. The inner function is used because the lock is already held.
		retval = __i8042_command(&param, I8042_CMD_AUX_LOOP & 0xf0ff);
	}
	if (retval)
		goto out;

	if (wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(250)) == 0) {
		dbg("     -- i8042 (aux irq test timeout)\n");
		// Without an interrupt the echo is still in the buffer and would be mistaken for the next
		// command's reply.
		i8042_flush();
		retval = -1;
	}

out:
	// Reached on success as well: the port is left disabled and the test handler removed, so that
	// i8042_setup_aux can install the real handler first and enable the port afterwards.
	i8042_irq_being_tested = false;
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= (unsigned char)~I8042_CTR_AUXINT;
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
		retval = -1;
	if (irq_registered)
		free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
	return retval;
}

static int i8042_controller_check(void)
{
	// Runs before other set-up: a buffer that can be emptied is taken as the sign that a
	// controller is present.
	if (i8042_flush()) {
		pr_info("No controller found\n");
		return -ENODEV;
	}
	return 0;
}

static int i8042_controller_selftest(void)
{
	unsigned char param;
	int i = 0;

	// Up to six attempts, 50 ms apart. Only a command that gets no answer is an error; a wrong
	// answer ends in success. It sleeps, so callers must not hold a spinlock.
	do {
		if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
			pr_err("i8042 controller selftest timeout\n");
			return -ENODEV;
		}
		if (param == 0x55)
			return 0;
		dbg("i8042 controller selftest: %#x != %#x\n", param, 0x55);
		msleep(50);
	} while (i++ < 5);

	/* Some controllers never answer 0x55 and work all the same. */
	pr_info("giving up on controller selftest, continuing anyway...\n");
	return 0;
}

static int i8042_controller_init(void)
{
	unsigned char ctr[2];
	int n = 0;

	/* Some controllers answer garbage at first: read until two reads agree. */
	do {
		if (n >= 10) {
			pr_err("Unable to get stable CTR read\n");
			return -EIO;
		}
		if (n != 0)
			udelay(50);
		// Reads go alternately into the two slots, so the loop compares the latest two. Reads of
		// 0x00, 0x47, 0x47 stop after the third, with 0x47 in both slots; ten reads without
		// agreement fail.
		if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
			pr_err("Can't read CTR while initializing i8042\n");
			return -EIO;
		}
	} while (n < 2 || ctr[0] != ctr[1]);

	// Saved before any bit is changed, so a later restore brings back the firmware's own setting.
	i8042_initial_ctr = i8042_ctr = ctr[0];

	i8042_ctr |= I8042_CTR_KBDDIS;
	i8042_ctr &= (unsigned char)~I8042_CTR_KBDINT;

	{
		SpinLockIrqSave g{i8042_lock};
		// The status bit is 0 while the keyboard is locked, hence the inversion.
		if (~i8042_read_status() & I8042_STR_KEYLOCK) {
			if (i8042_unlock)
				i8042_ctr |= I8042_CTR_IGNKEYLOCK;
			else
				pr_warn("Warning: Keylock active\n");
		}
	}

	if (~i8042_ctr & I8042_CTR_XLATE)
		i8042_direct = true;
	if (i8042_direct)
		i8042_ctr &= (unsigned char)~I8042_CTR_XLATE;

	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
		pr_err("Can't write CTR while initializing i8042\n");
		return -EIO;
	}

	i8042_flush();
	return 0;
}

static void i8042_controller_reset(bool s2r_wants_reset)
{
	i8042_flush();

	// Both ports are silenced first, so no device byte gets mixed into the replies of the commands
	// below.
	i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
	i8042_ctr &= (unsigned char)~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
		pr_warn("Can't write CTR while resetting\n");

	if (i8042_mux_present)
		i8042_set_mux_mode(false, nullptr);

	if (i8042_reset == I8042_RESET_ALWAYS || (i8042_reset == I8042_RESET_ON_S2RAM && s2r_wants_reset))
		i8042_controller_selftest();

	// Comes last because the steps above, the self-test included, may change the register.
	if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
		pr_warn("Can't restore CTR\n");
}

static void i8042_dritek_enable(void)
{
	unsigned char param = 0x90;
	int error = i8042_command(&param, I8042_CMD_DRITEK);
	if (error)
		pr_warn("Failed to enable DRITEK extension: %d\n", error);
}

static int i8042_controller_resume(bool s2r_wants_reset)
{
	int error = i8042_controller_check();
	if (error)
		return error;

	if (i8042_reset == I8042_RESET_ALWAYS || (i8042_reset == I8042_RESET_ON_S2RAM && s2r_wants_reset)) {
		error = i8042_controller_selftest();
		if (error)
			return error;
	}

	// Rebuilt from the saved value, since i8042_controller_reset left both ports disabled in the
	// shadow. The translation bit is cleared again because the saved value dates from before that
	// choice was made.
	i8042_ctr = i8042_initial_ctr;
	if (i8042_direct)
		i8042_ctr &= (unsigned char)~I8042_CTR_XLATE;
	i8042_ctr |= I8042_CTR_AUXDIS | I8042_CTR_KBDDIS;
	i8042_ctr &= (unsigned char)~(I8042_CTR_AUXINT | I8042_CTR_KBDINT);
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
		pr_warn("Can't write CTR to resume, retrying...\n");
		msleep(50);
		if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
			pr_err("CTR write retry failed\n");
			return -EIO;
		}
	}

	if (i8042_dritek)
		i8042_dritek_enable();

	if (i8042_mux_present) {
		// Leaving suspend ends multiplexing, so the handshake is repeated before the ports are
		// enabled. A failure costs the mouse but lets the keyboard resume.
		if (i8042_set_mux_mode(true, nullptr) || i8042_enable_mux_ports())
			pr_warn("failed to resume active multiplexor, mouse won't work\n");
	} else if (i8042_ports[I8042_AUX_PORT_NO].serio) {
		i8042_enable_aux_port();
	}

	if (i8042_ports[I8042_KBD_PORT_NO].serio)
		i8042_enable_kbd_port();

	// A byte that arrived while the interrupts were off may not raise a new one, and would then
	// block the buffer; it is taken here.
	i8042_interrupt(0, nullptr);
	return 0;
}

/* ---------------------------------------------------------------- ports */

static int i8042_create_kbd_port(void)
{
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return -ENOMEM;
	struct i8042_port *port = &i8042_ports[I8042_KBD_PORT_NO];

	// The type tells the keyboard driver whether scan codes arrive raw or translated by the
	// controller.
	serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
	// A null write callback makes the port receive-only, so nothing is sent to the keyboard.
	serio->write = i8042_dumbkbd ? nullptr : i8042_kbd_write;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->close = i8042_port_close;
	serio->ps2_cmd_mutex = &i8042_mutex;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device->dev;
	strlcpy(serio->name, "i8042 KBD port", sizeof(serio->name));
	strlcpy(serio->phys, "isa0060/serio0", sizeof(serio->phys));
	strlcpy(serio->firmware_id, i8042_kbd_firmware_id, sizeof(serio->firmware_id));

	port->serio = serio;
	port->irq = i8042_kbd_irq;
	return 0;
}

static int i8042_create_aux_port(int idx)
{
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return -ENOMEM;
	// An idx of -1 makes the ordinary AUX port, "isa0060/serio1". An idx of 2 makes multiplexed
	// port 2, named "i8042 AUX2 port" at "isa0060/serio3".
	int port_no = idx < 0 ? I8042_AUX_PORT_NO : I8042_MUX_PORT_NO + idx;
	struct i8042_port *port = &i8042_ports[port_no];

	serio->id.type = SERIO_8042;
	serio->write = i8042_aux_write;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->ps2_cmd_mutex = &i8042_mutex;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device->dev;
	if (idx < 0) {
		strlcpy(serio->name, "i8042 AUX port", sizeof(serio->name));
		strlcpy(serio->phys, "isa0060/serio1", sizeof(serio->phys));
		serio->close = i8042_port_close;
	} else {
		snprintf(serio->name, sizeof(serio->name), "i8042 AUX%d port", idx);
		snprintf(serio->phys, sizeof(serio->phys), "isa0060/serio%d", idx + 1);
	}
	strlcpy(serio->firmware_id, i8042_aux_firmware_id, sizeof(serio->firmware_id));

	port->serio = serio;
	// Keeps -1 for the ordinary port, which is what i8042_aux_write tests for.
	port->mux = (signed char)idx;
	port->irq = i8042_aux_irq;
	return 0;
}

static void i8042_free_kbd_port(void)
{
	// Plain kfree is for ports not yet registered, as on the set-up error paths. Registered ones
	// go through serio_unregister_port instead.
	kfree(i8042_ports[I8042_KBD_PORT_NO].serio);
	i8042_ports[I8042_KBD_PORT_NO].serio = nullptr;
}

static void i8042_free_aux_ports(void)
{
	for (int i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++) {
		kfree(i8042_ports[i].serio);
		i8042_ports[i].serio = nullptr;
	}
}

static void i8042_register_ports(void)
{
	for (int i = 0; i < I8042_NUM_PORTS; i++) {
		struct serio *serio = i8042_ports[i].serio;
		if (!serio)
			continue;
		// Printed before registering, while the serio still belongs to this driver alone.
		printk(KERN_INFO "serio: %s at %#lx,%#lx irq %d\n", serio->name, (unsigned long)i8042_data_reg,
		       (unsigned long)i8042_command_reg, i8042_ports[i].irq);
		serio_register_port(serio);
		device_set_wakeup_capable(&serio->dev, true);
	}
}

static void i8042_unregister_ports(void)
{
	for (int i = 0; i < I8042_NUM_PORTS; i++) {
		if (i8042_ports[i].serio) {
			serio_unregister_port(i8042_ports[i].serio);
			i8042_ports[i].serio = nullptr;
		}
	}
}

static void i8042_free_irqs(void)
{
	if (i8042_aux_irq_registered)
		free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
	if (i8042_kbd_irq_registered)
		free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
	i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

static int i8042_setup_aux(void)
{
	if (i8042_check_aux())
		return -ENODEV;

	int error;
	// Any failure in the multiplexer check, not just its absence, leads to one ordinary AUX port.
	if (i8042_nomux || i8042_check_mux()) {
		error = i8042_create_aux_port(-1);
		if (error)
			return error;
	} else {
		for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
			error = i8042_create_aux_port(i);
			if (error)
				goto err_free_ports;
		}
	}

	error = request_irq((unsigned int)i8042_aux_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042",
			    i8042_platform_device);
	if (error)
		goto err_free_ports;

	/* A failed enable only leaves the AUX side out. */
	if (i8042_mux_present ? i8042_enable_mux_ports() : i8042_enable_aux_port()) {
		// Returning 0 lets probing go on with the keyboard. The registered flag is still false
		// here, so the IRQ has to be freed on the spot.
		free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
		i8042_free_aux_ports();
		return 0;
	}

	i8042_aux_irq_registered = true;
	return 0;

err_free_ports:
	i8042_free_aux_ports();
	return error;
}

static int i8042_setup_kbd(void)
{
	int error = i8042_create_kbd_port();
	if (error)
		return error;

	error = request_irq((unsigned int)i8042_kbd_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042",
			    i8042_platform_device);
	if (error)
		goto err_free_port;

	// The handler is requested before the port is enabled, so that the first keyboard interrupt
	// finds it.
	error = i8042_enable_kbd_port();
	if (error)
		goto err_free_irq;

	i8042_kbd_irq_registered = true;
	return 0;

err_free_irq:
	free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
err_free_port:
	i8042_free_kbd_port();
	return error;
}

static int i8042_probe(struct platform_device *dev)
{
	int error;

	i8042_platform_device = dev;

	if (i8042_reset == I8042_RESET_ALWAYS) {
		error = i8042_controller_selftest();
		if (error)
			return error;
	}

	error = i8042_controller_init();
	if (error)
		return error;

	if (i8042_dritek)
		i8042_dritek_enable();

	if (!i8042_noaux) {
		error = i8042_setup_aux();
		// A missing AUX interface or a busy IRQ does not stop the keyboard from being set up;
		// other errors, such as lack of memory, end the probe.
		if (error && error != -ENODEV && error != -EBUSY)
			goto out_fail;
	}

	if (!i8042_nokbd) {
		error = i8042_setup_kbd();
		if (error)
			goto out_fail;
	}

	// Registration waits until both sides are set up, so no serio driver can bind while a later
	// step may still fail and free the ports.
	i8042_register_ports();
	return 0;

out_fail:
	// No port has been registered yet, so none is started and the handler cannot hold a pointer to
	// what is freed here. i8042_setup_kbd has already undone its own part.
	i8042_free_aux_ports();
	i8042_free_irqs();
	i8042_controller_reset(false);
	i8042_platform_device = nullptr;
	return error;
}

static int i8042_remove(struct platform_device *)
{
	// Ports go first, while IRQs and controller still work, so drivers can talk to their devices
	// as they unbind. The reset comes after the handlers are gone.
	i8042_unregister_ports();
	i8042_free_irqs();
	i8042_controller_reset(false);
	i8042_platform_device = nullptr;
	return 0;
}

static void i8042_shutdown(struct platform_device *)
{
	i8042_controller_reset(false);
}

/* ------------------------------------------------------ power management */

static bool i8042_suspend_via_firmware(void)
{
	return pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_SUSPEND;
}

static bool i8042_resume_via_firmware(void)
{
	return pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_RESUME;
}

static int i8042_pm_suspend(struct device *)
{
	// If firmware does not take over, the controller keeps its state, and it must stay enabled for
	// a key press to wake the system.
	if (i8042_suspend_via_firmware())
		i8042_controller_reset(true);

	for (int i = 0; i < I8042_NUM_PORTS; i++) {
		struct serio *serio = i8042_ports[i].serio;
		if (serio && device_may_wakeup(&serio->dev))
			enable_irq_wake((unsigned int)i8042_ports[i].irq);
	}
	return 0;
}

static int i8042_pm_resume_noirq(struct device *)
{
	// Without a firmware resume, the byte that woke the system may still be waiting, and it is
	// taken before device interrupts are enabled again.
	if (!i8042_resume_via_firmware())
		i8042_interrupt(0, nullptr);
	return 0;
}

static int i8042_pm_resume(struct device *)
{
	for (int i = 0; i < I8042_NUM_PORTS; i++) {
		struct serio *serio = i8042_ports[i].serio;
		// Undoes the enable_irq_wake calls made at suspend, under the same condition, so the two
		// stay balanced.
		if (serio && device_may_wakeup(&serio->dev))
			disable_irq_wake((unsigned int)i8042_ports[i].irq);
	}

	// Mirrors i8042_pm_suspend: the controller was reset only for a firmware suspend, so only then
	// must it be set up again. Whether firmware also did the resume decides about the self-test in
	// the default mode.
	if (!i8042_suspend_via_firmware())
		return 0;
	return i8042_controller_resume(i8042_resume_via_firmware());
}

static int i8042_pm_thaw(struct device *)
{
	i8042_interrupt(0, nullptr);
	return 0;
}

static int i8042_pm_reset(struct device *)
{
	i8042_controller_reset(false);
	return 0;
}

static int i8042_pm_restore(struct device *)
{
	// Passing false means the self-test runs only in the always mode.
	return i8042_controller_resume(false);
}

static const struct dev_pm_ops i8042_pm_ops = {
	.suspend = i8042_pm_suspend,
	.resume = i8042_pm_resume,
	.thaw = i8042_pm_thaw,
	.poweroff = i8042_pm_reset,
	.restore = i8042_pm_restore,
	.resume_noirq = i8042_pm_resume_noirq,
};

/* ------------------------------------------------------------ panic blink */

/* Called by the panic loop without locks; returns the milliseconds spent. */
static int i8042_panic_blink(int state)
{
	long delay = 0;
	unsigned char led = state ? 0x01 | 0x04 : 0;

// Each use waits 1 ms and leaves the function once more than 10 ms have passed, so a controller
// that no longer responds cannot hang the panic loop.
#define DELAY                             \
	do {                              \
		mdelay(1);                \
		if (++delay > 10)         \
			return (int)delay; \
	} while (0)

	while (i8042_read_status() & I8042_STR_IBF)
		DELAY;
	dbg("%02x -> i8042 (panic blink)\n", 0xed);
	// The keyboard acknowledges both the command and the LED byte. The two replies are dropped by
	// i8042_filter_locked if interrupts still arrive.
	i8042_suppress_kbd_ack = 2;
	i8042_write_data(0xed); /* set LEDs */
	DELAY;
	while (i8042_read_status() & I8042_STR_IBF)
		DELAY;
	DELAY;
	dbg("%02x -> i8042 (panic blink)\n", led);
	i8042_write_data(led);
	DELAY;
#undef DELAY
	return (int)delay;
}

/* -------------------------------------------------------------- start-up */

static int i8042_kbd_bind_notifier(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	struct serio *serio = to_serio_port(dev);
	auto *port = static_cast<struct i8042_port *>(serio->port_data);

	// The notifier hears about all serio devices, but only the keyboard's binding matters:
	// driver_bound decides whether filter_dbg hides the data bytes.
	if (serio != i8042_ports[I8042_KBD_PORT_NO].serio)
		return 0;

	switch (action) {
	case BUS_NOTIFY_BOUND_DRIVER:
		port->driver_bound = true;
		break;
	case BUS_NOTIFY_UNBIND_DRIVER:
		port->driver_bound = false;
		break;
	}
	return 0;
}

static constinit struct notifier_block i8042_kbd_bind_notifier_block = {
	.notifier_call = i8042_kbd_bind_notifier,
};

static constinit struct platform_driver i8042_driver = {
	.remove = i8042_remove,
	.shutdown = i8042_shutdown,
	.driver = {
		.name = "i8042",
		.pm = &i8042_pm_ops,
	},
};

static int __init i8042_init(void)
{
	i8042_start_time = jiffies;

	int err = i8042_platform_init();
	if (err)
		return err;

	/* Gate A20 on, then a no-operation; some controllers need both. */
	unsigned char a20 = 0xdf, nop;
	// The result is ignored, as no controller may be there yet; the check below finds out.
	i8042_command(&a20, I8042_CMD_OUTPUT_PORT);
	i8042_command(&nop, I8042_CMD_NOP);

	err = i8042_controller_check();
	if (err)
		goto err_platform_exit;

	/*
	 * Listening for the keyboard's binding comes before the ports: the
	 * serio worker may bind the keyboard as soon as its port is
	 * registered, and a notice sent before anyone listens is lost.
	 */
	bus_register_notifier(&serio_bus, &i8042_kbd_bind_notifier_block);
	{
		struct platform_device *pdev = __platform_create_bundle(&i8042_driver, i8042_probe, nullptr, 0,
									nullptr, 0, THIS_MODULE);
		if (IS_ERR(pdev)) {
			err = (int)PTR_ERR(pdev);
			goto err_unregister_notifier;
		}
	}

	// Installed last, when the probe has succeeded, so no blink is tried on a controller that was
	// not found.
	panic_blink = i8042_panic_blink;
	return 0;

// The labels undo the steps in reverse order, each falling through to the next.
err_unregister_notifier:
	bus_unregister_notifier(&serio_bus, &i8042_kbd_bind_notifier_block);
err_platform_exit:
	i8042_pnp_exit();
	return err;
}
device_initcall(i8042_init);
