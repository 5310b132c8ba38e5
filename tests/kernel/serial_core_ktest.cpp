/*
 * The serial core against a fake UART whose operations record what the
 * core asks of them: registration, start-up and hang-up, modem-status waits
 * cut short by hang-up and removal, the transmit ring,
 * termios changes and modem lines, flow control, the speed helpers and the
 * option grammars.
 */
#include <varno/ktest.h>
#include <varno/serial_core.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>

namespace {

struct fake_uart {
	struct uart_port port;
	/* what the core called */
	int startups, shutdowns, set_termios_calls, start_tx_calls, stop_tx_calls;
	int throttles, config_calls, config_flags, stop_rx_calls;
	unsigned int last_mctrl;
	tcflag_t last_cflag;
	/* what the hardware shows */
	unsigned int mctrl_in;
	unsigned int tx_empty;
	int startup_result;
};

fake_uart *to_fake(struct uart_port *port)
{
	return container_of(port, fake_uart, port);
}

unsigned int fake_tx_empty(struct uart_port *port) { return to_fake(port)->tx_empty; }
void fake_set_mctrl(struct uart_port *port, unsigned int mctrl) { to_fake(port)->last_mctrl = mctrl; }
unsigned int fake_get_mctrl(struct uart_port *port) { return to_fake(port)->mctrl_in; }
void fake_stop_tx(struct uart_port *port) { to_fake(port)->stop_tx_calls++; }
void fake_start_tx(struct uart_port *port) { to_fake(port)->start_tx_calls++; }
void fake_throttle(struct uart_port *port) { to_fake(port)->throttles++; }
void fake_unthrottle(struct uart_port *) {}
void fake_stop_rx(struct uart_port *port) { to_fake(port)->stop_rx_calls++; }
void fake_break_ctl(struct uart_port *, int) {}

int fake_startup(struct uart_port *port)
{
	to_fake(port)->startups++;
	return to_fake(port)->startup_result;
}

void fake_shutdown(struct uart_port *port) { to_fake(port)->shutdowns++; }

void fake_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	fake_uart *f = to_fake(port);
	f->set_termios_calls++;
	f->last_cflag = termios->c_cflag;
	unsigned int baud = uart_get_baud_rate(port, termios, old, 50, 115200);
	uart_update_timeout(port, termios->c_cflag, baud);
}

const char *fake_type(struct uart_port *) { return "FAKE"; }
void fake_release_port(struct uart_port *) {}
int fake_request_port(struct uart_port *) { return 0; }

void fake_config_port(struct uart_port *port, int flags)
{
	fake_uart *f = to_fake(port);
	f->config_calls++;
	f->config_flags = flags;
	if (flags & UART_CONFIG_TYPE)
		port->type = PORT_16550A;
}

const struct uart_ops fake_ops = {
	.tx_empty = fake_tx_empty,
	.set_mctrl = fake_set_mctrl,
	.get_mctrl = fake_get_mctrl,
	.stop_tx = fake_stop_tx,
	.start_tx = fake_start_tx,
	.throttle = fake_throttle,
	.unthrottle = fake_unthrottle,
	.stop_rx = fake_stop_rx,
	.break_ctl = fake_break_ctl,
	.startup = fake_startup,
	.shutdown = fake_shutdown,
	.set_termios = fake_set_termios,
	.type = fake_type,
	.release_port = fake_release_port,
	.request_port = fake_request_port,
	.config_port = fake_config_port,
};

/* One registered driver with two lines; line 0 carries the fake port. */
struct fixture {
	struct uart_driver drv;
	fake_uart *fake;
	struct tty_struct *tty;
	bool added;
};

constexpr int FAKE_MAJOR = 204;

bool fixture_setup(struct ktest *t, fixture *fx)
{
	memset(fx, 0, sizeof(*fx));
	fx->drv.driver_name = "fakeserial";
	fx->drv.dev_name = "ttyFK";
	fx->drv.major = FAKE_MAJOR;
	fx->drv.minor = 0;
	fx->drv.nr = 2;

	int ret = uart_register_driver(&fx->drv);
	KTEST_EXPECT_EQ(t, ret, 0);
	if (ret)
		return false;

	fx->fake = static_cast<fake_uart *>(kzalloc(sizeof(fake_uart), GFP_KERNEL));
	fx->tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
	if (!fx->fake || !fx->tty)
		return false;

	struct uart_port *port = &fx->fake->port;
	port->iobase = 0x1000;              /* an address, never touched by the fake */
	port->iotype = UPIO_PORT;
	port->uartclk = 1843200;
	port->fifosize = 16;
	port->flags = UPF_BOOT_AUTOCONF;
	port->ops = &fake_ops;
	port->line = 0;
	fx->fake->tx_empty = 1;

	ret = uart_add_one_port(&fx->drv, port);
	KTEST_EXPECT_EQ(t, ret, 0);
	if (ret)
		return false;
	fx->added = true;

	/* A line as the tty layer hands it to the driver. */
	struct tty_struct *tty = fx->tty;
	tty->driver = fx->drv.tty_driver;
	tty->ops = fx->drv.tty_driver->ops;
	tty->index = 0;
	tty->termios = fx->drv.tty_driver->init_termios;
	tty->driver_data = fx->drv.state;
	tty->port = &fx->drv.state[0].port;
	return true;
}

/* Hardware start-up as the tty port runs it on first open. */
int fixture_activate(fixture *fx)
{
	struct tty_port *port = &fx->drv.state[0].port;
	MutexGuard guard(port->mutex);
	int ret = port->ops->activate(port, fx->tty);
	if (ret == 0)
		tty_port_set_initialized(port, true);
	tty_port_set_active(port, true);
	return ret;
}

void fixture_teardown(fixture *fx)
{
	if (fx->added) {
		struct tty_port *port = &fx->drv.state[0].port;
		if (tty_port_active(port))
			fx->tty->ops->hangup(fx->tty);
		uart_remove_one_port(&fx->drv, &fx->fake->port);
	}
	if (fx->drv.state)
		uart_unregister_driver(&fx->drv);
	kfree(fx->tty);
	kfree(fx->fake);
}

/* Lines: configuration at add time, the occupied-line and out-of-range errors. */
void serial_core_add_remove(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct uart_port *port = &fx.fake->port;

	KTEST_EXPECT_EQ(t, fx.fake->config_calls, 1);
	KTEST_EXPECT_EQ(t, fx.fake->config_flags, UART_CONFIG_TYPE);
	KTEST_EXPECT_EQ(t, port->type, PORT_16550A);
	KTEST_EXPECT_EQ(t, port->minor, 0);
	KTEST_EXPECT(t, port->state == &fx.drv.state[0]);
	/* Configured, then powered off: not the console. */
	KTEST_EXPECT_EQ(t, fx.drv.state[0].pm_state, UART_PM_STATE_OFF);
	KTEST_EXPECT(t, port->tty_groups != nullptr && port->tty_groups[0] != nullptr &&
			    port->tty_groups[1] == nullptr);

	/* A second port on the same line is refused and changes nothing. */
	fake_uart *other = static_cast<fake_uart *>(kzalloc(sizeof(fake_uart), GFP_KERNEL));
	KTEST_ASSERT(t, other);
	other->port.ops = &fake_ops;
	other->port.line = 0;
	KTEST_EXPECT_EQ(t, uart_add_one_port(&fx.drv, &other->port), -EINVAL);
	KTEST_EXPECT(t, fx.drv.state[0].uart_port == port);

	other->port.line = 2;
	KTEST_EXPECT_EQ(t, uart_add_one_port(&fx.drv, &other->port), -EINVAL);

	/* Removing from an empty line. */
	other->port.line = 1;
	KTEST_EXPECT_EQ(t, uart_remove_one_port(&fx.drv, &other->port), -EINVAL);
	kfree(other);

	KTEST_EXPECT_EQ(t, uart_remove_one_port(&fx.drv, port), 0);
	fx.added = false;
	KTEST_EXPECT(t, fx.drv.state[0].uart_port == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.drv.state[0].refcount), 0);
	KTEST_EXPECT_EQ(t, port->type, PORT_UNKNOWN);

	/* A detached line answers opens with "no such device". */
	{
		struct tty_port *tport = &fx.drv.state[0].port;
		MutexGuard guard(tport->mutex);
		KTEST_EXPECT_EQ(t, tport->ops->activate(tport, fx.tty), -ENXIO);
	}
	fixture_teardown(&fx);
}

struct remover {
	fixture *fx;
	int result;
	struct completion done;
};

int remove_thread(void *arg)
{
	remover *r = static_cast<remover *>(arg);
	r->result = uart_remove_one_port(&r->fx->drv, &r->fx->fake->port);
	complete(&r->done);
	return 0;
}

/* Removal waits until every operation holding a port reference has left. */
void serial_core_remove_waits(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct uart_state *state = &fx.drv.state[0];

	/* A writer inside the port: one reference beside the attachment's. */
	atomic_inc(&state->refcount);

	remover r = {&fx, -1, {}};
	init_completion(&r.done);
	struct task_struct *task = kthread_run(remove_thread, &r, "uart_remove");
	KTEST_ASSERT(t, !IS_ERR(task));

	msleep(50);
	KTEST_EXPECT(t, !completion_done(&r.done));
	KTEST_EXPECT(t, state->uart_port == &fx.fake->port);
	/* New opens already fail. */
	KTEST_EXPECT(t, fx.fake->port.flags & UPF_DEAD);

	/* The writer leaves. */
	if (atomic_dec_and_test(&state->refcount))
		wake_up(&state->remove_wait);
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, r.result, 0);
	KTEST_EXPECT(t, state->uart_port == nullptr);
	fx.added = false;
	fixture_teardown(&fx);
}

struct msr_waiter {
	fixture *fx;
	long result;
	struct completion done;
};

int msr_wait_thread(void *arg)
{
	msr_waiter *w = static_cast<msr_waiter *>(arg);
	w->result = w->fx->tty->ops->ioctl(w->fx->tty, TIOCMIWAIT, TIOCM_CTS);
	complete(&w->done);
	return 0;
}

/*
 * A modem-status wait ends with -EIO when the line is hung up or its port
 * removed under it; otherwise removal would wait for its reference forever.
 */
void serial_core_msr_wait_ends(struct ktest *t)
{
	enum { HANGUP, REMOVE };
	for (int how = HANGUP; how <= REMOVE; how++) {
		fixture fx;
		if (!fixture_setup(t, &fx)) {
			fixture_teardown(&fx);
			return;
		}
		struct uart_state *state = &fx.drv.state[0];
		if (how == HANGUP)
			KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);
		else
			tty_port_set_initialized(&state->port, true);

		msr_waiter w = {&fx, 1, {}};
		init_completion(&w.done);
		struct task_struct *task = kthread_run(msr_wait_thread, &w, "uart_msr_wait");
		KTEST_ASSERT(t, !IS_ERR(task));
		msleep(50);
		KTEST_EXPECT(t, !completion_done(&w.done));

		remover r = {&fx, -1, {}};
		init_completion(&r.done);
		if (how == HANGUP) {
			fx.tty->ops->hangup(fx.tty);
		} else {
			struct task_struct *rt = kthread_run(remove_thread, &r, "uart_remove");
			KTEST_ASSERT(t, !IS_ERR(rt));
		}

		bool ended = wait_for_completion_timeout(&w.done, 2 * HZ) != 0;
		KTEST_EXPECT(t, ended);
		if (!ended) {
			/* Release the stuck waiter with a real change so the fixture can go. */
			{
				SpinLockIrqSave lock(fx.fake->port.lock);
				fx.fake->port.icount.cts++;
			}
			wake_up_interruptible(&state->port.delta_msr_wait);
			wait_for_completion(&w.done);
		}
		KTEST_EXPECT_EQ(t, w.result, -EIO);

		if (how == REMOVE) {
			KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 5 * HZ) != 0);
			KTEST_EXPECT_EQ(t, r.result, 0);
			tty_port_set_initialized(&state->port, false);
			fx.added = false;
		}
		fixture_teardown(&fx);
	}
}

/* Start-up applies the line's termios; hang-up shuts down and frees the ring. */
void serial_core_startup_hangup(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct uart_state *state = &fx.drv.state[0];

	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);
	KTEST_EXPECT_EQ(t, fx.fake->startups, 1);
	KTEST_EXPECT_EQ(t, fx.fake->set_termios_calls, 1);
	KTEST_EXPECT_EQ(t, fx.fake->last_cflag, B9600 | CS8 | CREAD | HUPCL | CLOCAL);
	KTEST_EXPECT(t, state->xmit.buf != nullptr);
	KTEST_EXPECT_EQ(t, state->pm_state, UART_PM_STATE_ON);
	/* 9600 baud 8n1 and a 16-byte FIFO: 10 x 16 x 250 / 9600 + 5 ticks. */
	KTEST_EXPECT_EQ(t, fx.fake->port.timeout, 9);

	/* Already up: a second activation does not start the hardware again. */
	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);
	KTEST_EXPECT_EQ(t, fx.fake->startups, 1);

	fx.fake->port.mctrl = TIOCM_DTR | TIOCM_RTS;
	fx.tty->ops->hangup(fx.tty);
	KTEST_EXPECT_EQ(t, fx.fake->shutdowns, 1);
	KTEST_EXPECT(t, state->xmit.buf == nullptr);
	KTEST_EXPECT(t, !tty_port_initialized(&state->port));
	KTEST_EXPECT(t, !tty_port_active(&state->port));
	KTEST_EXPECT_EQ(t, state->port.count, 0);
	KTEST_EXPECT_EQ(t, state->pm_state, UART_PM_STATE_OFF);
	/* HUPCL: the lines went down. */
	KTEST_EXPECT_EQ(t, fx.fake->port.mctrl & (TIOCM_DTR | TIOCM_RTS), 0);
	KTEST_EXPECT(t, test_bit(TTY_IO_ERROR, &fx.tty->flags));

	/* A failing driver start-up marks the tty for I/O errors. */
	clear_bit(TTY_IO_ERROR, &fx.tty->flags);
	fx.fake->startup_result = -EIO;
	int ret = fixture_activate(&fx);
	KTEST_EXPECT(t, ret == -EIO || ret == 1); /* 1 for an administrator */
	KTEST_EXPECT(t, test_bit(TTY_IO_ERROR, &fx.tty->flags));
	fixture_teardown(&fx);
}

/* The transmit ring: 4095 bytes at most, wrap-around, put_char on a full ring. */
void serial_core_write_ring(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct tty_struct *tty = fx.tty;
	struct circ_buf *xmit = &fx.drv.state[0].xmit;

	/* Before start-up there is no ring. */
	unsigned char *data = static_cast<unsigned char *>(kmalloc(5000, GFP_KERNEL));
	KTEST_ASSERT(t, data);
	for (int i = 0; i < 5000; i++)
		data[i] = (unsigned char)(i * 7);
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, data, 10), 0);
	KTEST_EXPECT_EQ(t, tty->ops->put_char(tty, 'x'), 0);

	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);
	KTEST_EXPECT_EQ(t, tty->ops->write_room(tty), 4095);

	int starts = fx.fake->start_tx_calls;
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, data, 5000), 4095);
	KTEST_EXPECT_EQ(t, fx.fake->start_tx_calls, starts + 1);
	KTEST_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 4095);
	KTEST_EXPECT_EQ(t, tty->ops->write_room(tty), 0);
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, data, 1), 0);
	KTEST_EXPECT_EQ(t, tty->ops->put_char(tty, 'x'), 0);

	/* The driver drains 100 bytes; a new write wraps around the page end. */
	xmit->tail = (xmit->tail + 100) & (int)(UART_XMIT_SIZE - 1);
	KTEST_EXPECT_EQ(t, tty->ops->write_room(tty), 100);
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, data + 4095, 99), 99);
	KTEST_EXPECT_EQ(t, tty->ops->put_char(tty, 0xAB), 1);
	KTEST_EXPECT_EQ(t, tty->ops->put_char(tty, 0xCD), 0);
	KTEST_EXPECT_EQ(t, xmit->head, 99);
	bool same = true;
	for (int i = 0; i < 4095 - 100; i++)
		same &= (unsigned char)xmit->buf[100 + i] == data[100 + i];
	for (int i = 0; i < 98; i++)
		same &= (unsigned char)xmit->buf[i] == data[4096 + i];
	same &= (unsigned char)xmit->buf[4095] == data[4095];
	same &= (unsigned char)xmit->buf[98] == 0xAB;
	KTEST_EXPECT(t, same);

	/* A stopped tty takes data but does not start the transmitter. */
	xmit->head = xmit->tail = 0;
	fx.drv.state[0].port.tty = tty;         /* as an open leaves it, uncounted here */
	tty->stopped = 1;
	starts = fx.fake->start_tx_calls;
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, data, 10), 10);
	KTEST_EXPECT_EQ(t, fx.fake->start_tx_calls, starts);
	tty->stopped = 0;
	tty->ops->start(tty);
	KTEST_EXPECT_EQ(t, fx.fake->start_tx_calls, starts + 1);
	fx.drv.state[0].port.tty = nullptr;

	tty->ops->flush_buffer(tty);
	KTEST_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 0);

	kfree(data);
	fixture_teardown(&fx);
}

/* Calls after the final close or without a port warn and do no harm. */
void serial_core_misuse_warns(struct ktest *t)
{
	if (!ktest_named("serial_core_warn"))
		KTEST_SKIP(t, "warns by design: runs only as ktest=serial_core_warn");

	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct tty_struct *tty = fx.tty;
	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, reinterpret_cast<const unsigned char *>("ab"), 2), 2);

	/* The tty lost its line: write refuses, flush leaves the ring alone. */
	tty->driver_data = nullptr;
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, reinterpret_cast<const unsigned char *>("c"), 1),
			-EL3HLT);
	tty->ops->flush_buffer(tty);
	tty->driver_data = fx.drv.state;
	KTEST_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 2);

	/* A removed port: the carrier counts as present, so openers never hang. */
	struct tty_port *port = &fx.drv.state[0].port;
	tty->ops->hangup(tty);
	uart_remove_one_port(&fx.drv, &fx.fake->port);
	fx.added = false;
	KTEST_EXPECT_EQ(t, port->ops->carrier_raised(port), 1);
	fixture_teardown(&fx);
}

/* Termios from the tty layer: unchanged settings stay away from the hardware; B0. */
void serial_core_set_termios(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct tty_struct *tty = fx.tty;
	struct uart_port *port = &fx.fake->port;
	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);

	struct ktermios old = tty->termios;
	int calls = fx.fake->set_termios_calls;
	tty->termios.c_lflag ^= ECHO; /* not the hardware's business */
	tty->ops->set_termios(tty, &old);
	KTEST_EXPECT_EQ(t, fx.fake->set_termios_calls, calls);

	struct {
		tcflag_t from_baud, to_baud;
		bool crtscts, throttled;
		unsigned int mctrl_before, expect_mctrl;
	} cases[] = {
		/* to B0: both lines drop */
		{B9600, B0, false, false, TIOCM_DTR | TIOCM_RTS, 0},
		/* from B0: both lines rise */
		{B0, B9600, false, false, 0, TIOCM_DTR | TIOCM_RTS},
		/* from B0 with RTS/CTS flow while throttled: RTS stays down */
		{B0, B9600, true, true, 0, TIOCM_DTR},
		/* from B0 with RTS/CTS flow, not throttled */
		{B0, B9600, true, false, 0, TIOCM_DTR | TIOCM_RTS},
		/* a speed change: lines untouched */
		{B9600, B38400, false, false, TIOCM_DTR, TIOCM_DTR},
	};
	for (const auto &c : cases) {
		port->mctrl = c.mctrl_before;
		fx.fake->last_mctrl = c.mctrl_before;
		tty->termios.c_cflag = (tty->termios.c_cflag & ~(CBAUD | CRTSCTS)) | c.from_baud;
		old = tty->termios;
		tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | c.to_baud |
				       (c.crtscts ? CRTSCTS : 0);
		if (c.throttled)
			set_bit(TTY_THROTTLED, &tty->flags);
		else
			clear_bit(TTY_THROTTLED, &tty->flags);
		calls = fx.fake->set_termios_calls;
		tty->ops->set_termios(tty, &old);
		KTEST_EXPECT_EQ(t, fx.fake->set_termios_calls, calls + 1);
		KTEST_EXPECT_EQ(t, port->mctrl & (TIOCM_DTR | TIOCM_RTS), c.expect_mctrl);
		KTEST_EXPECT_EQ(t, fx.fake->last_mctrl & (TIOCM_DTR | TIOCM_RTS),
				c.expect_mctrl);
	}
	clear_bit(TTY_THROTTLED, &tty->flags);

	/* CLOCAL clear watches the carrier; RTS/CTS turns CTS flow on. */
	old = tty->termios;
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | CRTSCTS;
	tty->ops->set_termios(tty, &old);
	KTEST_EXPECT(t, uart_dcd_enabled(port));
	KTEST_EXPECT(t, uart_cts_enabled(port));
	/* CTS was low at the change: transmission is held off. */
	KTEST_EXPECT_EQ(t, port->hw_stopped, 1);

	fixture_teardown(&fx);
}

/* Modem-status changes from the driver: CTS flow control and the counters. */
void serial_core_cts_dcd(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct tty_struct *tty = fx.tty;
	struct uart_port *port = &fx.fake->port;
	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);

	/* RTS/CTS flow with CTS present: transmission runs. */
	fx.fake->mctrl_in = TIOCM_CTS;
	struct ktermios old = tty->termios;
	tty->termios.c_cflag |= CRTSCTS;
	tty->ops->set_termios(tty, &old);
	KTEST_EXPECT_EQ(t, port->hw_stopped, 0);

	int stops = fx.fake->stop_tx_calls, starts = fx.fake->start_tx_calls;
	{
		SpinLockIrqSave lock(port->lock);
		uart_handle_cts_change(port, 0);
	}
	KTEST_EXPECT_EQ(t, port->hw_stopped, 1);
	KTEST_EXPECT_EQ(t, fx.fake->stop_tx_calls, stops + 1);
	/* Held off: a write is queued but the transmitter is not started. */
	KTEST_EXPECT_EQ(t, tty->ops->write(tty, reinterpret_cast<const unsigned char *>("ab"), 2), 2);
	KTEST_EXPECT_EQ(t, fx.fake->start_tx_calls, starts);
	{
		SpinLockIrqSave lock(port->lock);
		uart_handle_cts_change(port, 1);
	}
	KTEST_EXPECT_EQ(t, port->hw_stopped, 0);
	KTEST_EXPECT_EQ(t, fx.fake->start_tx_calls, starts + 1);
	KTEST_EXPECT_EQ(t, port->icount.cts, 2);

	/* The hardware obeys CTS itself: the core leaves the transmitter alone. */
	port->status |= UPSTAT_AUTOCTS;
	stops = fx.fake->stop_tx_calls;
	{
		SpinLockIrqSave lock(port->lock);
		uart_handle_cts_change(port, 0);
	}
	KTEST_EXPECT_EQ(t, port->hw_stopped, 0);
	KTEST_EXPECT_EQ(t, fx.fake->stop_tx_calls, stops);
	port->status &= ~UPSTAT_AUTOCTS;

	/* Carrier changes are counted; with CLOCAL nothing hangs up. */
	{
		SpinLockIrqSave lock(port->lock);
		uart_handle_dcd_change(port, 0);
		uart_handle_dcd_change(port, 1);
	}
	KTEST_EXPECT_EQ(t, port->icount.dcd, 2);

	struct serial_icounter_struct ic = {};
	KTEST_EXPECT_EQ(t, tty->ops->get_icount(tty, &ic), 0);
	KTEST_EXPECT_EQ(t, ic.cts, 3);
	KTEST_EXPECT_EQ(t, ic.dcd, 2);

	fixture_teardown(&fx);
}

/* Throttling: software flow sends STOP/START, hardware flow drops/raises RTS. */
void serial_core_throttle(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct tty_struct *tty = fx.tty;
	struct uart_port *port = &fx.fake->port;
	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);

	tty->termios.c_iflag |= IXOFF;
	tty->termios.c_cflag |= CRTSCTS;
	port->mctrl = TIOCM_RTS | TIOCM_DTR;
	int starts = fx.fake->start_tx_calls;
	tty->ops->throttle(tty);
	KTEST_EXPECT_EQ(t, port->x_char, tty->termios.c_cc[VSTOP]);
	KTEST_EXPECT_EQ(t, fx.fake->start_tx_calls, starts + 1);
	KTEST_EXPECT_EQ(t, port->mctrl & TIOCM_RTS, 0);
	KTEST_EXPECT_EQ(t, fx.fake->throttles, 0);

	tty->ops->unthrottle(tty);
	KTEST_EXPECT_EQ(t, port->x_char, tty->termios.c_cc[VSTART]);
	KTEST_EXPECT_EQ(t, port->mctrl & TIOCM_RTS, TIOCM_RTS);

	/* The hardware drives RTS itself: it is asked to throttle, RTS untouched. */
	port->status |= UPSTAT_AUTORTS;
	tty->termios.c_iflag &= ~IXOFF;
	tty->ops->throttle(tty);
	KTEST_EXPECT_EQ(t, fx.fake->throttles, 1);
	KTEST_EXPECT_EQ(t, port->mctrl & TIOCM_RTS, TIOCM_RTS);
	port->status &= ~UPSTAT_AUTORTS;

	fixture_teardown(&fx);
}

/* Serial requests: wild pointers, unknown requests, a detached line, RS-485. */
void serial_core_ioctl_errors(struct ktest *t)
{
	fixture fx;
	if (!fixture_setup(t, &fx)) {
		fixture_teardown(&fx);
		return;
	}
	struct tty_struct *tty = fx.tty;
	KTEST_EXPECT_EQ(t, fixture_activate(&fx), 0);

	/* Kernel and unmapped addresses are not user memory. */
	unsigned long wild[] = {0, 0x10, reinterpret_cast<unsigned long>(&fx),
				0xffff800000000000ul};
	for (unsigned long p : wild) {
		KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCGSERIAL, p), -EFAULT);
		KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCSSERIAL, p), -EFAULT);
		KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCSERGETLSR, p), -EFAULT);
		KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCGRS485, p), -EFAULT);
	}
	/* No RS-485 support: the tty layer gets to answer. */
	KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCSRS485, 0), -ENOIOCTLCMD);
	KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, 0x54ff, 0), -ENOIOCTLCMD);
	KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCSERGWILD, 0), 0);

	/* A tty with I/O errors refuses the hardware requests. */
	set_bit(TTY_IO_ERROR, &tty->flags);
	KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCSERGETLSR, 0), -EIO);
	KTEST_EXPECT_EQ(t, tty->ops->ioctl(tty, TIOCMIWAIT, 0), -EIO);
	KTEST_EXPECT_EQ(t, tty->ops->tiocmget(tty), -EIO);
	clear_bit(TTY_IO_ERROR, &tty->flags);

	fx.fake->mctrl_in = TIOCM_CTS | TIOCM_CAR;
	fx.fake->port.mctrl = TIOCM_DTR;
	KTEST_EXPECT_EQ(t, tty->ops->tiocmget(tty), TIOCM_CTS | TIOCM_CAR | TIOCM_DTR);
	KTEST_EXPECT_EQ(t, tty->ops->tiocmset(tty, TIOCM_RTS, TIOCM_DTR), 0);
	KTEST_EXPECT_EQ(t, fx.fake->port.mctrl, TIOCM_RTS);

	fixture_teardown(&fx);
}

/* Baud selection: the 38400 alias, B0, and the fall-backs out of range. */
void serial_core_baud_rate(struct ktest *t)
{
	struct uart_port port = {};
	struct {
		upf_t spd;
		speed_t want;
		speed_t old;            /* 0: no old termios */
		unsigned int min, max;
		unsigned int expect;
		speed_t expect_termios; /* rate the termios says afterwards */
	} cases[] = {
		{0, 9600, 0, 50, 115200, 9600, 9600},
		{UPF_SPD_HI, 38400, 0, 50, 115200, 57600, 38400},
		{UPF_SPD_VHI, 38400, 0, 50, 115200, 115200, 38400},
		{UPF_SPD_SHI, 38400, 0, 50, 460800, 230400, 38400},
		{UPF_SPD_WARP, 38400, 0, 50, 460800, 460800, 38400},
		{UPF_SPD_CUST, 38400, 0, 50, 115200, 38400, 38400},
		/* B0 means hang-up: 9600 is used, the termios keeps B0 */
		{0, 0, 0, 50, 115200, 9600, 0},
		/* too fast: the old rate */
		{0, 230400, 19200, 50, 115200, 19200, 19200},
		/* too fast, no old rate: max - 1, which the termios records as the standard 115200 */
		{0, 230400, 0, 50, 115200, 115200, 115200},
		/* too slow: min + 1, recorded as the standard 300 */
		{0, 50, 0, 300, 115200, 300, 300},
		/* too slow, an odd limit: min + 1 itself */
		{0, 50, 0, 1000, 115200, 1001, 1001},
		/* the alias is out of range: max - 1 is written back and used */
		{UPF_SPD_WARP, 38400, 0, 50, 115200, 115200, 115200},
	};
	for (const auto &c : cases) {
		port.flags = c.spd;
		struct ktermios termios = {};
		struct ktermios old = {};
		termios.c_cflag = CS8 | CREAD;
		tty_termios_encode_baud_rate(&termios, c.want, c.want);
		if (c.old)
			tty_termios_encode_baud_rate(&old, c.old, c.old);
		unsigned int baud = uart_get_baud_rate(&port, &termios, c.old ? &old : nullptr,
						       c.min, c.max);
		KTEST_EXPECT_EQ(t, baud, c.expect);
		KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&termios), c.expect_termios);
	}
}

/* Divisors and drain time-outs. */
void serial_core_divisor_timeout(struct ktest *t)
{
	struct uart_port port = {};
	struct {
		u32 uartclk;
		unsigned int baud;
		upf_t spd;
		u32 custom;
		unsigned int expect;
	} div_cases[] = {
		{1843200, 115200, 0, 0, 1},
		{1843200, 9600, 0, 0, 12},
		{1843200, 38400, 0, 0, 3},
		{1843200, 38400, UPF_SPD_CUST, 7, 7},
		{1843200, 38400, UPF_SPD_CUST, 0, 0},        /* even a custom 0 */
		{1843200, 57600, UPF_SPD_CUST, 7, 2},        /* custom applies to 38400 only */
		{1843200, 50, 0, 0, 2304},
		{24000000, 115200, 0, 0, 13},                /* 13.02: nearest */
		{48000000, 921600, 0, 0, 3},                 /* 3.255: nearest */
		{1843200, 7200, 0, 0, 16},                   /* exactly 16 */
		{1843200, 110, 0, 0, 1047},                  /* 1047.27 */
	};
	for (const auto &c : div_cases) {
		port.uartclk = c.uartclk;
		port.flags = c.spd;
		port.custom_divisor = c.custom;
		KTEST_EXPECT_EQ(t, uart_get_divisor(&port, c.baud), c.expect);
	}

	struct {
		tcflag_t cflag;
		unsigned int baud;
		u32 fifosize;
		u32 expect;
	} to_cases[] = {
		{CS8, 9600, 16, 9},                          /* 10 x 16 x 250 / 9600 + 5 */
		{CS8, 115200, 16, 5},
		{CS5, 300, 1, 10},                           /* 7 x 250 / 300 + 5 */
		{CS7 | PARENB | CSTOPB, 1200, 16, 41},       /* 11 x 16 x 250 / 1200 + 5 */
		{CS6 | CSTOPB, 50, 64, 2885},                /* 9 x 64 x 250 / 50 + 5 */
		{CS8, 9600, 2048, 538},
	};
	for (const auto &c : to_cases) {
		port.fifosize = c.fifosize;
		uart_update_timeout(&port, c.cflag, c.baud);
		KTEST_EXPECT_EQ(t, port.timeout, c.expect);
	}
	/* No speed: the time-out stays as it was. */
	uart_update_timeout(&port, CS8, 0);
	KTEST_EXPECT_EQ(t, port.timeout, 538);
}

/* Console option text, early console addresses, port identity. */
void serial_core_option_grammar(struct ktest *t)
{
	struct {
		const char *text;
		int baud, parity, bits, flow;
	} opt_cases[] = {
		{"9600", 9600, 'n', 8, 'n'},
		{"115200n8r", 115200, 'n', 8, 'r'},
		{"38400e7", 38400, 'e', 7, 'n'},
		{"57600o", 57600, 'o', 8, 'n'},
		{"", 0, 'n', 8, 'n'},
		{"e7", 0, 'e', 7, 'n'},
	};
	for (const auto &c : opt_cases) {
		int baud = 9600, parity = 'n', bits = 8, flow = 'n';
		uart_parse_options(c.text, &baud, &parity, &bits, &flow);
		KTEST_EXPECT_EQ(t, baud, c.baud);
		KTEST_EXPECT_EQ(t, parity, c.parity);
		KTEST_EXPECT_EQ(t, bits, c.bits);
		KTEST_EXPECT_EQ(t, flow, c.flow);
	}

	struct {
		const char *text;
		int ret;
		unsigned char iotype;
		u64 addr;
		const char *options; /* nullptr: none */
	} ec_cases[] = {
		{"io,0x3f8,115200", 0, UPIO_PORT, 0x3f8, "115200"},
		{"io,0x2f8", 0, UPIO_PORT, 0x2f8, nullptr},
		{"mmio,0xfe001000,9600n8", 0, UPIO_MEM, 0xfe001000, "9600n8"},
		{"mmio16,0x1000", 0, UPIO_MEM16, 0x1000, nullptr},
		{"mmio32,0xfedc9000,115200", 0, UPIO_MEM32, 0xfedc9000, "115200"},
		{"mmio32be,0x10", 0, UPIO_MEM32BE, 0x10, nullptr},
		{"mmio32native,0x20", 0, UPIO_MEM32, 0x20, nullptr},
		{"0xfe000000,57600", 0, UPIO_MEM, 0xfe000000, "57600"},
		{"io,01000", 0, UPIO_PORT, 512, nullptr},            /* octal */
		{"io,1016", 0, UPIO_PORT, 1016, nullptr},            /* decimal */
		{"pio,0x3f8", -EINVAL, 0, 0, nullptr},
		{"3f8", -EINVAL, 0, 0, nullptr},
	};
	for (const auto &c : ec_cases) {
		char buf[48];
		strscpy(buf, c.text, sizeof(buf));
		unsigned char iotype = 0xff;
		u64 addr = 0;
		char *options = nullptr;
		int ret = uart_parse_earlycon(buf, &iotype, &addr, &options);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (ret)
			continue;
		KTEST_EXPECT_EQ(t, iotype, c.iotype);
		KTEST_EXPECT_EQ(t, addr, c.addr);
		if (c.options)
			KTEST_EXPECT(t, options && strcmp(options, c.options) == 0);
		else
			KTEST_EXPECT(t, options == nullptr);
	}

	struct {
		unsigned char t1, t2;
		unsigned long io1, io2;
		u64 map1, map2;
		u8 hub1, hub2;
		int expect;
	} match_cases[] = {
		{UPIO_PORT, UPIO_PORT, 0x3f8, 0x3f8, 1, 2, 0, 0, 1},
		{UPIO_PORT, UPIO_PORT, 0x3f8, 0x2f8, 0, 0, 0, 0, 0},
		{UPIO_PORT, UPIO_MEM, 0x3f8, 0x3f8, 0, 0, 0, 0, 0},
		{UPIO_HUB6, UPIO_HUB6, 0x300, 0x300, 0, 0, 1, 1, 1},
		{UPIO_HUB6, UPIO_HUB6, 0x300, 0x300, 0, 0, 1, 2, 0},
		{UPIO_MEM32, UPIO_MEM32, 1, 2, 0x1000, 0x1000, 0, 0, 1},
		{UPIO_MEM32, UPIO_MEM32, 0, 0, 0x1000, 0x2000, 0, 0, 0},
		{9, 9, 1, 1, 1, 1, 0, 0, 0},
	};
	for (const auto &c : match_cases) {
		struct uart_port a = {}, b = {};
		a.iotype = c.t1, b.iotype = c.t2;
		a.iobase = c.io1, b.iobase = c.io2;
		a.mapbase = c.map1, b.mapbase = c.map2;
		a.hub6 = c.hub1, b.hub6 = c.hub2;
		KTEST_EXPECT_EQ(t, uart_match_port(&a, &b), c.expect);
	}
}

} // namespace

KTEST_SUITE(serial_core,
	    KTEST_CASE(serial_core_add_remove),
	    KTEST_CASE(serial_core_remove_waits),
	    KTEST_CASE(serial_core_msr_wait_ends),
	    KTEST_CASE(serial_core_startup_hangup),
	    KTEST_CASE(serial_core_write_ring),
	    KTEST_CASE(serial_core_set_termios),
	    KTEST_CASE(serial_core_cts_dcd),
	    KTEST_CASE(serial_core_throttle),
	    KTEST_CASE(serial_core_ioctl_errors),
	    KTEST_CASE(serial_core_baud_rate),
	    KTEST_CASE(serial_core_divisor_timeout),
	    KTEST_CASE(serial_core_option_grammar));

KTEST_SUITE(serial_core_warn, KTEST_CASE(serial_core_misuse_warns));
