/*
 * The 8250 port driver against a register model of the UART kinds type
 * detection tells apart, and the legacy ports of the machine itself.
 *
 * The model keeps the registers a 16550-family chip has and answers as the
 * chosen kind would: whether the scratch register holds, what IIR's FIFO bits
 * say once FCR enables the FIFO, whether an EFR sits behind LCR = 0xBF, the
 * 16C950's indexed ID registers. Loop-back routes MCR's outputs to MSR's
 * inputs. Every register write is counted, so a test can see what the driver
 * programmed (divisor latch, LCR, FCR).
 */
#include <varno/ktest.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/termios.h>
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include "ktest_log.h"
#include "ktest_threads.h"

namespace {

enum class Kind { Absent, I8250, I16450, I16550, I16550A, I16C950 };

struct FakeUart {
	Kind kind;
	u8 ier, lcr, mcr, scr, dll, dlm, fcr, efr;
	u8 indexed[256];          /* 16C950: ACR at 0, IDs at 8..11 */
	int writes;
};

FakeUart fake;

unsigned char fake_base[8];   /* a non-null register base: the port counts as present */

unsigned int fake_in(struct uart_port *, int offset)
{
	FakeUart &f = fake;

	if (f.kind == Kind::Absent)
		return 0xff;
	bool dlab = (f.lcr & UART_LCR_DLAB) && f.lcr != UART_LCR_CONF_MODE_B;
	switch (offset) {
	case 0:
		return dlab ? f.dll : 0;
	case 1:
		return dlab ? f.dlm : f.ier;
	case 2:
		if (f.lcr == UART_LCR_CONF_MODE_B && f.kind == Kind::I16C950)
			return f.efr;
		if (!(f.fcr & UART_FCR_ENABLE_FIFO))
			return UART_IIR_NO_INT;
		switch (f.kind) {
		case Kind::I16550:
			return 0x80 | UART_IIR_NO_INT;
		case Kind::I16550A:
		case Kind::I16C950:
			return 0xc0 | UART_IIR_NO_INT;
		default:
			return UART_IIR_NO_INT;
		}
	case 3:
		return f.lcr;
	case 4:
		return f.mcr;
	case 5:
		if (f.kind == Kind::I16C950 && (f.indexed[UART_ACR] & UART_ACR_ICRRD))
			return f.indexed[f.scr];
		return UART_LSR_TEMT | UART_LSR_THRE;
	case 6: {
		if (!(f.mcr & UART_MCR_LOOP))
			return 0;
		unsigned int msr = 0;
		if (f.mcr & UART_MCR_RTS)
			msr |= UART_MSR_CTS;
		if (f.mcr & UART_MCR_DTR)
			msr |= UART_MSR_DSR;
		if (f.mcr & UART_MCR_OUT1)
			msr |= UART_MSR_RI;
		if (f.mcr & UART_MCR_OUT2)
			msr |= UART_MSR_DCD;
		return msr;
	}
	case 7:
		/* The first 8250s had no scratch register. */
		return f.kind == Kind::I8250 ? 0xff : f.scr;
	default:
		return 0xff;
	}
}

void fake_out(struct uart_port *, int offset, int value)
{
	FakeUart &f = fake;
	u8 v = (u8)value;
	bool dlab = (f.lcr & UART_LCR_DLAB) && f.lcr != UART_LCR_CONF_MODE_B;

	f.writes++;
	switch (offset) {
	case 0:
		if (dlab)
			f.dll = v;
		break;
	case 1:
		if (dlab)
			f.dlm = v;
		else
			f.ier = v & 0x0f;
		break;
	case 2:
		if (f.lcr == UART_LCR_CONF_MODE_B && f.kind == Kind::I16C950)
			f.efr = v;
		else
			f.fcr = v;
		break;
	case 3:
		f.lcr = v;
		break;
	case 4:
		f.mcr = v;
		break;
	case 5:
		if (f.kind == Kind::I16C950)
			f.indexed[f.scr] = v;
		break;
	case 7:
		f.scr = v;
		break;
	default:
		break;
	}
}

constexpr unsigned int CLOCK_1_8432 = 1843200;

/* A port on the model, set up as a bus driver would before registration. */
void fake_port(struct uart_8250_port *up, Kind kind, upf_t flags)
{
	memset(&fake, 0, sizeof(fake));
	fake.kind = kind;
	fake.indexed[UART_ID1] = 0x16;
	fake.indexed[UART_ID2] = 0xc9;
	fake.indexed[UART_ID3] = 0x54;

	memset(up, 0, sizeof(*up));
	serial8250_init_port(up);
	up->port.iotype = UPIO_MEM;
	up->port.membase = fake_base;
	up->port.uartclk = CLOCK_1_8432;
	up->port.flags = flags;
	up->port.minor = 64 + 31;
	up->port.line = 31;
	serial8250_set_defaults(up);
	up->port.serial_in = fake_in;
	up->port.serial_out = fake_out;
	up->mcr_mask = 0xff;
}

/* Type detection: each kind of chip, and the flags that skip its tests. */
void detects_types(struct ktest *t)
{
	static const struct {
		Kind kind;
		upf_t flags;
		unsigned int type;
		unsigned int fifosize;
		unsigned int caps;
	} cases[] = {
		{ Kind::Absent, 0, PORT_UNKNOWN, 1, 0 },
		{ Kind::I8250, 0, PORT_8250, 1, 0 },
		{ Kind::I16450, 0, PORT_16450, 1, 0 },
		/* IIR bits 7..6 = 2: a 16550 whose FIFO does not work; it keeps a 1-byte FIFO. */
		{ Kind::I16550, 0, PORT_16550, 1, 0 },
		{ Kind::I16550A, 0, PORT_16550A, 16, UART_CAP_FIFO },
		{ Kind::I16550A, UPF_SKIP_TEST | UPF_BUGGY_UART, PORT_16550A, 16, UART_CAP_FIFO },
		{ Kind::I16C950, 0, PORT_16C950, 128, UART_CAP_FIFO | UART_CAP_SLEEP },
	};
	struct uart_8250_port up;

	for (const auto &c : cases) {
		fake_port(&up, c.kind, c.flags);
		up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
		KTEST_EXPECT_EQ(t, up.port.type, c.type);
		if (c.type != PORT_UNKNOWN) {
			KTEST_EXPECT_EQ(t, up.port.fifosize, c.fifosize);
			KTEST_EXPECT_EQ(t, up.capabilities, c.caps);
			KTEST_EXPECT_EQ(t, up.fcr, uart_config[c.type].fcr);
		}
	}
}

/* A chip whose loop-back does not answer is no UART, unless the test is skipped. */
void loopback_test_decides(struct ktest *t)
{
	struct uart_8250_port up;

	fake_port(&up, Kind::I16550A, 0);
	/* MSR reads 0 whatever MCR loops back. */
	up.port.serial_in = [](struct uart_port *p, int offset) -> unsigned int {
		return offset == UART_MSR ? 0 : fake_in(p, offset);
	};
	up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
	KTEST_EXPECT_EQ(t, up.port.type, PORT_UNKNOWN);

	up.port.flags |= UPF_SKIP_TEST;
	up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
	KTEST_EXPECT_EQ(t, up.port.type, PORT_16550A);
}

/* A 16C950 carries an EFR its table row does not list: the mismatch is reported. */
void reports_caps_mismatch(struct ktest *t)
{
	static char text[2048], dict[64];
	struct uart_8250_port up;

	fake_port(&up, Kind::I16C950, 0);
	u64 seq = ktest_log::seq_now();
	up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT_EQ(t, up.port.type, PORT_16C950);
	KTEST_EXPECT(t, strstr(text, "ttyS31: detected caps 00000700 should be 00000500") != nullptr);
}

/* Divisors: the core's rounding, the magic multipliers, the low-byte bug. */
void computes_divisors(struct ktest *t)
{
	static const struct {
		unsigned int uartclk;
		upf_t flags;
		u16 bugs;
		unsigned int baud;
		unsigned int quot;
	} cases[] = {
		{ CLOCK_1_8432, 0, 0, 115200, 1 },
		{ CLOCK_1_8432, 0, 0, 9600, 12 },
		{ CLOCK_1_8432, 0, 0, 1200, 96 },
		{ CLOCK_1_8432, 0, 0, 450, 256 },
		{ CLOCK_1_8432, 0, UART_BUG_QUOT, 450, 257 },
		{ CLOCK_1_8432, 0, UART_BUG_QUOT, 9600, 12 },
		{ CLOCK_1_8432, UPF_MAGIC_MULTIPLIER, 0, CLOCK_1_8432 / 4, 0x8001 },
		{ CLOCK_1_8432, UPF_MAGIC_MULTIPLIER, UART_BUG_QUOT, CLOCK_1_8432 / 4, 0x8001 },
		{ CLOCK_1_8432, UPF_MAGIC_MULTIPLIER, 0, CLOCK_1_8432 / 8, 0x8002 },
		{ CLOCK_1_8432, UPF_MAGIC_MULTIPLIER, 0, 115200, 1 },
	};
	struct uart_8250_port up;

	for (const auto &c : cases) {
		unsigned int frac;

		fake_port(&up, Kind::I16550A, c.flags);
		up.port.uartclk = c.uartclk;
		up.bugs = c.bugs;
		KTEST_EXPECT_EQ(t, serial8250_get_divisor(&up, c.baud, &frac), c.quot);
		KTEST_EXPECT_EQ(t, frac, 0);
	}
}

/* Line control from c_cflag: word length, stop bits, parity and its kinds. */
void computes_lcr(struct ktest *t)
{
	static const struct {
		tcflag_t cflag;
		unsigned char lcr;
	} cases[] = {
		{ CS8, UART_LCR_WLEN8 | UART_LCR_EPAR },
		{ CS5, UART_LCR_WLEN5 | UART_LCR_EPAR },
		{ CS6 | CSTOPB, UART_LCR_WLEN6 | UART_LCR_STOP | UART_LCR_EPAR },
		{ CS7 | PARENB, UART_LCR_WLEN7 | UART_LCR_PARITY | UART_LCR_EPAR },
		{ CS8 | PARENB | PARODD, UART_LCR_WLEN8 | UART_LCR_PARITY },
		{ CS8 | PARENB | CMSPAR, UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR | UART_LCR_SPAR },
	};
	struct uart_8250_port up;

	for (const auto &c : cases) {
		fake_port(&up, Kind::I16550A, 0);
		KTEST_EXPECT_EQ(t, serial8250_compute_lcr(&up, c.cflag), c.lcr);
		KTEST_EXPECT(t, !up.fifo_bug);
	}
	/* Parity on a chip with the parity bug forces the 1-byte trigger. */
	fake_port(&up, Kind::I16550A, 0);
	up.bugs = UART_BUG_PARITY;
	serial8250_compute_lcr(&up, CS8 | PARENB);
	KTEST_EXPECT(t, up.fifo_bug);
}

/* set_termios programs divisor, LCR and FCR; slow lines trigger at 1 byte. */
void programs_line(struct ktest *t)
{
	static const struct {
		tcflag_t cflag;
		unsigned int quot;
		u8 lcr;
		u8 fcr;
	} cases[] = {
		{ B115200 | CS8 | CREAD | CLOCAL, 1, UART_LCR_WLEN8 | UART_LCR_EPAR, 0x87 },
		{ B9600 | CS7 | PARENB | CSTOPB | CREAD | CLOCAL, 12,
		  UART_LCR_WLEN7 | UART_LCR_STOP | UART_LCR_PARITY | UART_LCR_EPAR, 0x87 },
		{ B1200 | CS8 | PARENB | PARODD | CREAD | CLOCAL, 96,
		  UART_LCR_WLEN8 | UART_LCR_PARITY, 0x07 },
	};
	struct uart_8250_port up;

	for (const auto &c : cases) {
		struct ktermios termios = {};

		fake_port(&up, Kind::I16550A, 0);
		up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
		KTEST_ASSERT(t, up.port.type == PORT_16550A);
		termios.c_cflag = c.cflag;
		up.port.ops->set_termios(&up.port, &termios, nullptr);
		KTEST_EXPECT_EQ(t, fake.dll | fake.dlm << 8, c.quot);
		KTEST_EXPECT_EQ(t, fake.lcr, c.lcr);
		KTEST_EXPECT_EQ(t, fake.fcr, c.fcr);
		KTEST_EXPECT_EQ(t, up.lcr, c.lcr);
	}
}

/* What a set-serial-info request may ask for; the names of the types. */
void verifies_and_names(struct ktest *t)
{
	static const struct {
		int irq;
		int baud_base;
		int type;
		int result;
	} cases[] = {
		{ 4, 115200, PORT_16550A, 0 },
		{ 4, 9600, PORT_16550A, 0 },
		{ 4, 9599, PORT_16550A, -EINVAL },
		{ -1, 115200, PORT_16550A, -EINVAL },
		{ 4, 115200, PORT_CIRRUS, -EINVAL },
		{ 4, 115200, PORT_STARTECH, -EINVAL },
		{ 4, 115200, PORT_MAX_8250, 0 },
		{ 4, 115200, PORT_MAX_8250 + 1, -EINVAL },
	};
	struct uart_8250_port up;

	fake_port(&up, Kind::I16550A, 0);
	for (const auto &c : cases) {
		struct serial_struct ser = {};

		ser.irq = c.irq;
		ser.baud_base = c.baud_base;
		ser.type = c.type;
		KTEST_EXPECT_EQ(t, up.port.ops->verify_port(&up.port, &ser), c.result);
	}

	static const struct {
		unsigned int type;
		const char *name;
	} names[] = {
		{ PORT_16550A, "16550A" }, { PORT_16C950, "16C950/954" }, { PORT_RM9000, "unknown" },
		{ PORT_16550A_FSL64, "16550A_FSL64" }, { PORT_MAX_8250 + 1, "unknown" },
	};
	for (const auto &n : names) {
		up.port.type = n.type;
		KTEST_EXPECT_STREQ(t, up.port.ops->type(&up.port), n.name);
	}
}

/* Waits, up to a second, for the RS-485 delay now running to end. */
bool em485_settles(struct uart_8250_port *up)
{
	for (int i = 0; i < 100; i++) {
		if (!AtomicRef(up->em485->active_timer).load(MemoryOrder::Acquire))
			return true;
		msleep(10);
	}
	return false;
}

/*
 * RS-485 direction on RTS: raised before sending, held for the delay
 * (milliseconds, converted to whole ticks rounded down), the receiver off
 * while sending; after the last byte, held for the after-send delay, then
 * dropped with the receiver back on.
 */
void rs485_direction(struct ktest *t)
{
	static const struct {
		unsigned int delay_ms;
		unsigned long ticks;
	} cases[] = {
		{ 2, 2 * HZ / 1000 },
		{ 10, 10 * HZ / 1000 },
	};
	struct uart_8250_port up;
	unsigned long flags;

	for (const auto &c : cases) {
		fake_port(&up, Kind::I16550A, 0);
		up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
		up.ier = UART_IER_RLSI | UART_IER_RDI;
		up.port.rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
		up.port.rs485.delay_rts_before_send = c.delay_ms;
		up.port.rs485.delay_rts_after_send = c.delay_ms;
		KTEST_ASSERT(t, serial8250_em485_init(&up) == 0);
		KTEST_EXPECT(t, !(fake.mcr & UART_MCR_RTS));

		spin_lock_irqsave(&up.port.lock, flags);
		unsigned long j0 = jiffies;
		up.port.ops->start_tx(&up.port);
		bool armed = up.em485->active_timer == &up.em485->start_tx_timer;
		unsigned long due = up.em485->start_tx_timer.expires - j0;
		spin_unlock_irqrestore(&up.port.lock, flags);

		KTEST_EXPECT(t, armed);
		KTEST_EXPECT(t, due == c.ticks || due == c.ticks + 1);
		KTEST_EXPECT(t, fake.mcr & UART_MCR_RTS);
		KTEST_EXPECT(t, !(up.ier & UART_IER_RDI));
		KTEST_EXPECT(t, em485_settles(&up));
		KTEST_EXPECT(t, up.ier & UART_IER_THRI);

		/* Looked at under the lock: a 0-tick timer may fire right after it. */
		spin_lock_irqsave(&up.port.lock, flags);
		up.port.ops->stop_tx(&up.port);
		armed = up.em485->active_timer == &up.em485->stop_tx_timer;
		bool rts_held = fake.mcr & UART_MCR_RTS;
		bool tx_off = !(up.ier & UART_IER_THRI);
		spin_unlock_irqrestore(&up.port.lock, flags);
		KTEST_EXPECT(t, armed);
		KTEST_EXPECT(t, tx_off);
		KTEST_EXPECT(t, rts_held);

		KTEST_EXPECT(t, em485_settles(&up));
		KTEST_EXPECT(t, !(fake.mcr & UART_MCR_RTS));
		KTEST_EXPECT_EQ(t, up.ier & (UART_IER_RLSI | UART_IER_RDI), UART_IER_RLSI | UART_IER_RDI);
		KTEST_EXPECT_EQ(t, fake.ier, up.ier);

		spin_lock_irqsave(&up.port.lock, flags);
		serial8250_em485_destroy(&up);
		spin_unlock_irqrestore(&up.port.lock, flags);
		KTEST_EXPECT(t, up.em485 == nullptr);
	}
}

/*
 * Ports sharing one interrupt line join and leave its chain at the same
 * time, as two lines opened and closed together do. The last port out frees
 * the chain record, which a port joining at that moment must not be using;
 * and while the first port of a chain is still requesting the line, a second
 * must not join and be told it has the interrupt when that request then
 * fails. Line 7 (the parallel port's) has no device on this machine.
 */
constexpr unsigned int SHARED_TEST_IRQ = 7;
constexpr int CHAIN_ROUNDS = 2000;

int no_irq_work(struct uart_port *) { return 0; }
void no_timer_work(unsigned long) {}
irqreturn_t line_holder(int, void *) { return IRQ_NONE; }

void chain_port(struct uart_8250_port *up)
{
	memset(up, 0, sizeof(*up));
	serial8250_init_port(up);
	setup_timer(&up->timer, no_timer_work, 0);
	up->port.irq = SHARED_TEST_IRQ;
	up->port.flags = UPF_SHARE_IRQ;
	up->port.handle_irq = no_irq_work;
}

struct ChainChurn {
	struct uart_8250_port up;
	const struct uart_8250_ops *ops;
	int joined;
	bool done;
};

void churn_chain(ChainChurn &c)
{
	for (int n = 0; n < CHAIN_ROUNDS; n++) {
		if (c.ops->setup_irq(&c.up) != 0)
			continue;
		c.joined++;
		if (n & 1)
			schedule();
		c.ops->release_irq(&c.up);
	}
}

int chain_churn_thread(void *arg)
{
	auto *c = static_cast<ChainChurn *>(arg);

	churn_chain(*c);
	ktest_threads::set_done(c->done);
	while (!kthread_should_stop())
		schedule();
	return 0;
}

/* Both ports churn at once; answers how many times each got the line. */
bool churn_both(struct ktest *t, int joined[2])
{
	static ChainChurn mine, theirs;
	ChainChurn *both[] = { &mine, &theirs };

	for (ChainChurn *c : both) {
		chain_port(&c->up);
		c->ops = serial8250_get_port(0)->ops;
		c->joined = 0;
		c->done = false;
	}
	struct task_struct *thread = kthread_run(chain_churn_thread, &theirs, "ktest-8250-chain");
	KTEST_EXPECT(t, !IS_ERR(thread));
	if (IS_ERR(thread))
		return false;
	churn_chain(mine);
	bool done = ktest_threads::yield_until([] { return ktest_threads::is_done(theirs.done); },
					       120000000000ULL);
	KTEST_EXPECT(t, done);
	kthread_stop(thread);
	joined[0] = mine.joined;
	joined[1] = theirs.joined;
	return done;
}

void shared_irq_chain_churn(struct ktest *t)
{
	int joined[2];

	/* A free line: every open gets it. */
	if (churn_both(t, joined)) {
		KTEST_EXPECT_EQ(t, joined[0], CHAIN_ROUNDS);
		KTEST_EXPECT_EQ(t, joined[1], CHAIN_ROUNDS);
	}

	/* A line another driver holds alone: no open may report success. */
	static int holder;
	KTEST_ASSERT(t, request_irq(SHARED_TEST_IRQ, line_holder, 0, "ktest-8250-holder", &holder) == 0);
	if (churn_both(t, joined)) {
		KTEST_EXPECT_EQ(t, joined[0], 0);
		KTEST_EXPECT_EQ(t, joined[1], 0);
	}
	free_irq(SHARED_TEST_IRQ, &holder);
}

/* The machine's own legacy ports: QEMU's UARTs are 16550As; 0x3E8 has none. */
void legacy_ports(struct ktest *t)
{
	struct uart_8250_port *com1 = serial8250_get_port(0);
	struct uart_8250_port *com2 = serial8250_get_port(1);
	struct uart_8250_port *com3 = serial8250_get_port(2);

	KTEST_EXPECT_EQ(t, com1->port.iobase, 0x3f8);
	KTEST_EXPECT_EQ(t, com1->port.irq, 4);
	KTEST_EXPECT_EQ(t, com1->port.type, PORT_16550A);
	KTEST_EXPECT_EQ(t, com1->port.fifosize, 16);
	KTEST_EXPECT_EQ(t, com2->port.iobase, 0x2f8);
	KTEST_EXPECT_EQ(t, com2->port.irq, 3);
	/* The suite's own boot gives QEMU a second serial port; shared boots have none. */
	KTEST_EXPECT_EQ(t, com2->port.type, ktest_named("serial8250") ? PORT_16550A : PORT_UNKNOWN);
	KTEST_EXPECT_EQ(t, com3->port.iobase, 0x3e8);
	KTEST_EXPECT_EQ(t, com3->port.type, PORT_UNKNOWN);
}

} // namespace

KTEST_SUITE(serial8250,
	    KTEST_CASE(detects_types),
	    KTEST_CASE(loopback_test_decides),
	    KTEST_CASE(reports_caps_mismatch),
	    KTEST_CASE(computes_divisors),
	    KTEST_CASE(computes_lcr),
	    KTEST_CASE(programs_line),
	    KTEST_CASE(verifies_and_names),
	    KTEST_CASE(rs485_direction),
	    KTEST_CASE(shared_irq_chain_churn),
	    KTEST_CASE(legacy_ports));
