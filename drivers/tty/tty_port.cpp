/*
 * The tty port: what outlives one open of a line. The generic open, close,
 * hangup and blocking-open logic drivers call from their own operations,
 * with the tty lock held; the hardware is started by the first open's
 * activate and stopped by the last close or a hangup (never for a port
 * that carries a console).
 */
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_port.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/termios.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/timer.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>

extern "C" void tty_port_init(struct tty_port *port)
{
	memset(static_cast<void *>(port), 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = TTY_PORT_CLOSE_DELAY;
	port->closing_wait = TTY_PORT_CLOSING_WAIT;
	kref_init(&port->kref);
}
EXPORT_SYMBOL(tty_port_init);

extern "C" void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}
EXPORT_SYMBOL_GPL(tty_port_link_device);

extern "C" struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
						    unsigned index, struct device *device)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device(driver, index, device);
}
EXPORT_SYMBOL_GPL(tty_port_register_device);

extern "C" struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
							 unsigned index, struct device *device, void *drvdata,
							 const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}
EXPORT_SYMBOL_GPL(tty_port_register_device_attr);

/* A driver's install operation for a line with a port. */
extern "C" int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}
EXPORT_SYMBOL_GPL(tty_port_install);

extern "C" int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	MutexGuard guard(port->buf_mutex);
	if (!port->xmit_buf) {
		port->xmit_buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
		if (!port->xmit_buf)
			return -ENOMEM;
	}
	return 0;
}
EXPORT_SYMBOL(tty_port_alloc_xmit_buf);

extern "C" void tty_port_free_xmit_buf(struct tty_port *port)
{
	MutexGuard guard(port->buf_mutex);
	if (port->xmit_buf) {
		free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
		port->xmit_buf = nullptr;
	}
}
EXPORT_SYMBOL(tty_port_free_xmit_buf);

extern "C" void tty_port_destroy(struct tty_port *port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}
EXPORT_SYMBOL(tty_port_destroy);

namespace {

void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);

	/* A tty still records the port: leak it rather than free it under that tty. */
	if (WARN_ON(port->itty))
		return;
	if (port->xmit_buf)
		free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

/* Hardware off, unless the port carries a console. */
void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	MutexGuard guard(port->mutex);
	if (port->console)
		return;
	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);
		if (tty && (tty->termios.c_cflag & HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
}

/* The extra drain time at close: drain_delay character times, at least 0.1 s. */
void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
	speed_t bps = tty_get_baud_rate(tty);
	long timeout;

	if (bps > 1200) {
		timeout = (long(HZ) * 10 * port->drain_delay) / long(bps);
		if (timeout < long(HZ) / 10)
			timeout = HZ / 10;
	} else {
		timeout = 2 * HZ;
	}
	schedule_timeout_interruptible(timeout);
}

} // namespace

extern "C" void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}
EXPORT_SYMBOL(tty_port_put);

extern "C" struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	SpinLockIrqSave guard(port->lock);
	return tty_kref_get(port->tty);
}
EXPORT_SYMBOL(tty_port_tty_get);

extern "C" void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	SpinLockIrqSave guard(port->lock);
	tty_kref_put(port->tty);
	port->tty = tty_kref_get(tty);
}
EXPORT_SYMBOL(tty_port_tty_set);

/* Hangs up the open tty, unless check_clocal and the line ignores the modem lines. */
extern "C" void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (tty && (!check_clocal || !(tty->termios.c_cflag & CLOCAL)))
		tty_hangup(tty);
	tty_kref_put(tty);
}
EXPORT_SYMBOL_GPL(tty_port_tty_hangup);

extern "C" void tty_port_tty_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}
EXPORT_SYMBOL_GPL(tty_port_tty_wakeup);

extern "C" int tty_port_carrier_raised(struct tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return 1;
	return port->ops->carrier_raised(port);
}
EXPORT_SYMBOL(tty_port_carrier_raised);

extern "C" void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 1);
}
EXPORT_SYMBOL(tty_port_raise_dtr_rts);

extern "C" void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 0);
}
EXPORT_SYMBOL(tty_port_lower_dtr_rts);

/*
 * Hangup: every open of the port is cut off, the hardware shut down and
 * blocked openers and modem-status waiters woken.
 */
extern "C" void tty_port_hangup(struct tty_port *port)
{
	struct tty_struct *tty;
	{
		SpinLockIrqSave guard(port->lock);
		port->count = 0;
		tty = port->tty;
		if (tty)
			set_bit(TTY_IO_ERROR, &tty->flags);
		port->tty = nullptr;
	}
	tty_port_set_active(port, false);
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible_all(&port->open_wait);
	wake_up_interruptible_all(&port->delta_msr_wait);
}
EXPORT_SYMBOL(tty_port_hangup);

/*
 * Waits (without the tty lock) until the carrier is up or the line ignores
 * it. While waiting this open does not count in the port's count, so a
 * hangup meanwhile (which zeroes the count) is not undone afterwards.
 */
extern "C" int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	bool do_clocal;
	int retval = 0;
	DEFINE_WAIT(wait);

	if (test_bit(TTY_IO_ERROR, &tty->flags)) {
		tty_port_set_active(port, true);
		return 0;
	}
	if (!filp || (filp->f_flags & O_NONBLOCK)) {
		if (tty->termios.c_cflag & CBAUD)
			tty_port_raise_dtr_rts(port);
		tty_port_set_active(port, true);
		return 0;
	}

	do_clocal = tty->termios.c_cflag & CLOCAL;

	{
		SpinLockIrqSave guard(port->lock);
		port->count--;
		port->blocked_open++;
	}

	for (;;) {
		if ((tty->termios.c_cflag & CBAUD) && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
			retval = (port->flags & (1UL << ASYNCB_HUP_NOTIFY)) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	{
		SpinLockIrqSave guard(port->lock);
		if (!tty_hung_up_p(filp))
			port->count++;
		port->blocked_open--;
	}
	if (retval == 0)
		tty_port_set_active(port, true);
	return retval;
}
EXPORT_SYMBOL(tty_port_block_til_ready);

/* 1 when this was the port's last close: output drained, input flushed; the caller shuts down. */
extern "C" int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_hung_up_p(filp))
		return 0;

	{
		SpinLockIrqSave guard(port->lock);
		if (tty->count == 1 && port->count != 1) {
			pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty),
				tty_name(tty), "tty_port_close_start", port->count);
			port->count = 1;
		}
		if (--port->count < 0) {
			pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
				"tty_port_close_start", port->count);
			port->count = 0;
		}
		if (port->count)
			return 0;
	}

	tty->closing = 1;

	if (tty_port_initialized(port)) {
		/* Output stopped by a flow-control request would never drain. */
		if (tty->flow_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != TTY_PORT_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay)
			tty_port_drain_delay(port, tty);
	}
	tty_ldisc_flush(tty);
	return 1;
}
EXPORT_SYMBOL(tty_port_close_start);

extern "C" void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	tty_ldisc_flush(tty);
	tty->closing = 0;

	spin_lock_irq(&port->lock);
	if (port->blocked_open) {
		spin_unlock_irq(&port->lock);
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		spin_lock_irq(&port->lock);
		wake_up_interruptible(&port->open_wait);
	}
	spin_unlock_irq(&port->lock);
	tty_port_set_active(port, false);
}
EXPORT_SYMBOL(tty_port_close_end);

extern "C" void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	set_bit(TTY_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}
EXPORT_SYMBOL(tty_port_close);

/* First and later opens of the port: start the hardware once, then wait for the line. */
extern "C" int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	{
		SpinLockIrqSave guard(port->lock);
		++port->count;
	}
	tty_port_tty_set(port, tty);

	{
		MutexGuard guard(port->mutex);
		if (!tty_port_initialized(port)) {
			clear_bit(TTY_IO_ERROR, &tty->flags);
			if (port->ops && port->ops->activate) {
				int retval = port->ops->activate(port, tty);
				if (retval)
					return retval;
			}
			tty_port_set_initialized(port, true);
		}
	}
	return tty_port_block_til_ready(port, tty, filp);
}
EXPORT_SYMBOL(tty_port_open);
