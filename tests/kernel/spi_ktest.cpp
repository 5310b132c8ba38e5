/*
 * The SPI core on a fake queued controller that records its chip-select
 * levels and transfers: numbering, the board table, slave checks and
 * set-up, binding, message validation, the default runner's chip select
 * and time-outs, the bus lock, scratch buffers, the bounce buffer and the
 * queue's stop and start.
 */
#include <varno/spi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include "ktest_sysfs_files.h"
#include <varno/gpio/driver.h>
#include <varno/trace_events_spi.h>
#include <varno/dmaengine.h>
#include <varno/dma-mapping.h>
#include <varno/vmalloc.h>
#include <varno/scatterlist.h>
#include "ktest_uprog.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

// Lives in the controller's own driver data, so it is freed with the controller. The DMA test
// wipes everything in front of regs between cases, mode included. The mapping fields behind regs
// need no wiping, since each transfer writes them again.
struct FakeCtl {
	char cs[32]; /* the levels driven, in order: 'L' low, 'H' high */
	// Number of levels recorded. Nothing writes a terminator after the last one, so the record
	// reads as a string only because the array was zeroed first, as clear_cs() does.
	int ncs;
	int xfers;
	u32 last_speed;
	const void *last_tx;
	// Changes only when a transfer sends from the controller's scratch buffer, so it keeps its
	// last value through ordinary sends.
	bool tx_was_dummy_zero;
	int mode; /* 0: done at once, 1: runs on and completes itself, 2: never completes, 3: fails */
	u8 regs[64];
	/* What the DMA mapping handed the last transfer. */
	unsigned tx_nents, rx_nents;
	dma_addr_t tx_addr, rx_addr;
	unsigned tx_seg0_len;
};

FakeCtl *ctl_of(struct spi_master *m)
{
	return static_cast<FakeCtl *>(spi_master_get_devdata(m));
}

// The level is the electrical one, not "selected" or "not selected": an idle active-low slave
// gives 'H' and an idle active-high one 'L'.
void fake_set_cs(struct spi_device *spi, bool level)
{
	FakeCtl *c = ctl_of(spi->master);
	// Recording stops at 31 levels, so the last byte stays zero and the tests can compare the
	// record as a string.
	if (c->ncs < (int)sizeof(c->cs) - 1)
		c->cs[c->ncs++] = level ? 'H' : 'L';
}

/* Loops what it sends back, from its register file when it only receives. */
int fake_transfer_one(struct spi_master *m, struct spi_device *spi, struct spi_transfer *x)
{
	// The return value follows the transfer_one contract: 0 means finished, a positive value means
	// still running until spi_finalize_current_transfer() is called, and a negative value fails
	// the message.
	FakeCtl *c = ctl_of(m);
	c->xfers++;
	c->last_speed = x->speed_hz;
	// An absent table means the transfer was not mapped, and counts as no pieces. The addresses
	// and the length below come from the first piece alone.
	c->tx_nents = x->tx_sg.sgl ? x->tx_sg.nents : 0;
	c->rx_nents = x->rx_sg.sgl ? x->rx_sg.nents : 0;
	c->tx_addr = c->tx_nents ? x->tx_sg.sgl->dma_address : 0;
	c->rx_addr = c->rx_nents ? x->rx_sg.sgl->dma_address : 0;
	c->tx_seg0_len = c->tx_nents ? x->tx_sg.sgl->dma_length : 0;
	const u8 *tx = static_cast<const u8 *>(x->tx_buf);
	// The scratch buffer is known by its address. Only its first and last bytes are tested for
	// zero. Clearing tx then makes the transfer count as receive-only, so the answer comes from
	// regs and last_tx keeps the last real send address.
	if (tx && tx == m->dummy_tx) {
		c->tx_was_dummy_zero = x->len && tx[0] == 0 && tx[x->len - 1] == 0;
		tx = nullptr;
	} else if (tx) {
		c->last_tx = tx;
	}
	// Received bytes echo the sent ones, or come from regs starting at index 0 for each transfer.
	// Past 64 bytes the register file repeats: byte 64 is regs[0] again.
	if (x->rx_buf)
		for (unsigned int i = 0; i < x->len; i++)
			static_cast<u8 *>(x->rx_buf)[i] = tx ? tx[i] : c->regs[i % sizeof(c->regs)];
	switch (c->mode) {
	case 1:
		// The completion is signalled before the return of 1, so the core is told to wait for
		// something that has already happened.
		spi_finalize_current_transfer(m);
		return 1;
	case 2:
		return 1;
	case 3:
		return -EIO;
	default:
		return 0;
	}
}

// One registered fake controller below its own parent device, torn down at the end of the scope. A
// failed set-up shows only as a null master, which is why the tests assert that first.
struct Rig {
	struct device *parent = nullptr;
	struct spi_master *master = nullptr;
	FakeCtl *ctl = nullptr;
	char parent_name[32];

	explicit Rig(u16 flags = 0)
	{
		// Two rigs can be alive at once, as in the numbering test, so the serial number keeps
		// their parents' names apart.
		static int serial;
		snprintf(parent_name, sizeof(parent_name), "spi-test-parent%d", serial++);
		parent = root_device_register(parent_name);
		if (IS_ERR(parent)) {
			parent = nullptr;
			return;
		}
		master = spi_alloc_master(parent, sizeof(FakeCtl));
		if (!master)
			return;
		// Valid chip selects are therefore 0 and 1. The mode bits below leave out quad, three-wire
		// and loopback on purpose: the set-up cases count on those being unsupported.
		master->num_chipselect = 2;
		master->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_TX_DUAL | SPI_RX_DUAL;
		master->max_speed_hz = 500000;
		master->flags = flags;
		master->set_cs = fake_set_cs;
		master->transfer_one = fake_transfer_one;
		ctl = ctl_of(master);
		if (spi_register_master(master)) {
			// A controller that failed to register is released by dropping the reference from its
			// allocation. The null pointer then keeps the destructor from unregistering it.
			spi_master_put(master);
			master = nullptr;
		}
	}
	~Rig()
	{
		// The controller goes first because it is a child of the parent device. Its slaves go with
		// it, so tests need not remove the ones they made.
		if (master)
			spi_unregister_master(master);
		if (parent)
			root_device_unregister(parent);
	}
	// Makes a slave through the same path as a board entry and returns null when the core refuses
	// it. A speed of 0 leaves the choice to the core, which takes the controller's 500 kHz.
	struct spi_device *slave(u16 cs, u16 mode = 0, u32 speed = 0, const char *name = "spi-fake")
	{
		struct spi_board_info bi = {};
		strscpy(bi.modalias, name, sizeof(bi.modalias));
		bi.bus_num = (u16)master->bus_num;
		bi.chip_select = cs;
		bi.mode = mode;
		bi.max_speed_hz = speed;
		return spi_new_device(master, &bi);
	}
	void clear_cs()
	{
		ctl->ncs = 0;
		memset(ctl->cs, 0, sizeof(ctl->cs));
	}
};

/* ---- controllers and slaves ---- */

void numbering_and_board_table(struct ktest *t)
{
	// Members are built in order of declaration, so a is registered before b and holds the higher
	// of the two dynamic numbers.
	Rig a, b;
	KTEST_ASSERT(t, a.master && b.master);
	/* Dynamic numbers count down. */
	KTEST_EXPECT_EQ(t, b.master->bus_num, a.master->bus_num - 1);
	char name[16];
	snprintf(name, sizeof(name), "spi%u", (unsigned int)a.master->bus_num);
	KTEST_EXPECT_STREQ(t, dev_name(&a.master->dev), name);

	struct spi_master *found = spi_busnum_to_master((u16)a.master->bus_num);
	KTEST_EXPECT_EQ(t, found, a.master);
	// The lookup took a reference on the controller, which has to be given back or the controller
	// would never be freed.
	spi_master_put(found);

	/* An entry for a registered controller is created at once. */
	struct spi_board_info bi = {};
	strscpy(bi.modalias, "board-chip", sizeof(bi.modalias));
	bi.bus_num = (u16)a.master->bus_num;
	bi.chip_select = 1;
	KTEST_EXPECT_EQ(t, spi_register_board_info(&bi, 1), 0);
	KTEST_EXPECT_EQ(t, spi_register_board_info(&bi, 0), -EINVAL);
	snprintf(name, sizeof(name), "spi%u.1", (unsigned int)a.master->bus_num);
	struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, name);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_STREQ(t, to_spi_device(dev)->modalias, "board-chip");
	// Finding a device by name also takes a reference, so it is dropped once the name has been
	// compared.
	put_device(dev);
}

void slaves_are_checked_and_set_up(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	struct spi_device *s0 = r.slave(0);
	KTEST_ASSERT(t, s0);
	KTEST_EXPECT_EQ(t, s0->bits_per_word, 8);
	KTEST_EXPECT_EQ(t, s0->max_speed_hz, 500000u);
	// A value of -2 stands for no GPIO line: the select is then driven through the controller's
	// set_cs.
	KTEST_EXPECT_EQ(t, s0->cs_gpio, -2);
	/* Set up with the select inactive: an active-low select high. */
	KTEST_EXPECT_EQ(t, r.ctl->cs[r.ctl->ncs - 1], 'H');
	KTEST_EXPECT_EQ(t, r.slave(0), nullptr); /* taken */
	KTEST_EXPECT_EQ(t, r.slave(2), nullptr); /* cs 2 of 2 */
	// 257 is 0x101, which cut to eight bits would be 1. Select 1 is still free here, so only a
	// check of the full value can refuse this slave.
	KTEST_EXPECT_EQ(t, r.slave(257), nullptr); /* not cs 1 */

	// The slave is allocated but not yet added, so its mode can be changed and set up over and
	// over before it appears on the bus.
	struct spi_device *s1 = spi_alloc_device(r.master);
	KTEST_ASSERT(t, s1);
	s1->chip_select = 1;
	// Mode combinations and word sizes against a controller that knows dual but not quad lines. An
	// unsupported quad bit is dropped with success, leaving just SPI_CPHA, while unsupported
	// loopback is an error. The mode left behind is compared only where set-up succeeds.
	static const struct {
		const char *what;
		u16 mode;
		u8 bits;
		u32 mask;
		int want;
		u16 mode_after;
	} cases[] = {
		{ "dual and quad out", SPI_TX_DUAL | SPI_TX_QUAD, 8, 0, -EINVAL, 0 },
		{ "dual and quad in", SPI_RX_DUAL | SPI_RX_QUAD, 8, 0, -EINVAL, 0 },
		{ "three wires, two lines", SPI_3WIRE | SPI_TX_DUAL, 8, 0, -EINVAL, 0 },
		{ "quad in dropped", SPI_CPHA | SPI_RX_QUAD, 8, 0, 0, SPI_CPHA },
		{ "unsupported loopback", SPI_LOOP, 8, 0, -EINVAL, 0 },
		{ "12-bit words on an 8-bit controller", 0, 12, SPI_BPW_MASK(8), -EINVAL, 0 },
		{ "8-bit words", 0, 8, SPI_BPW_MASK(8), 0, 0 },
	};
	for (const auto &c : cases) {
		s1->mode = c.mode;
		s1->bits_per_word = c.bits;
		// A mask of 0 places no limit on the word size. With only the 8-bit flag set, 12-bit words
		// are refused and 8-bit words pass.
		r.master->bits_per_word_mask = c.mask;
		KTEST_CASE_EQ(t, c.what, spi_setup(s1), c.want);
		if (c.want == 0)
			KTEST_CASE_EQ(t, c.what, s1->mode, c.mode_after);
	}
	r.master->bits_per_word_mask = 0;
	/* Active high: enabled means driven high, so set-up drives it low. */
	s1->mode = SPI_CS_HIGH;
	KTEST_EXPECT_EQ(t, spi_setup(s1), 0);
	KTEST_EXPECT_EQ(t, r.ctl->cs[r.ctl->ncs - 1], 'L');
	KTEST_EXPECT_EQ(t, spi_add_device(s1), 0);
	char name[24];
	snprintf(name, sizeof(name), "spi%u.1", (unsigned int)r.master->bus_num);
	KTEST_EXPECT_STREQ(t, dev_name(&s1->dev), name);
}

// Goes up on probe and down on remove, so it holds the number of slaves bound at the moment, and
// zero at the end means that each probe was matched by a remove.
int probes;
unsigned long probed_data;

int fake_probe(struct spi_device *spi)
{
	probes++;
	// The entry is found by the slave's name, so "chip-b" must yield 9; a 7 would mean that the
	// first entry was taken regardless.
	probed_data = spi_get_device_id(spi)->driver_data;
	return 0;
}

int fake_remove(struct spi_device *)
{
	probes--;
	return 0;
}

// The empty entry ends the table, since no length is passed along with it.
const struct spi_device_id fake_ids[] = { { "chip-a", 7 }, { "chip-b", 9 }, {} };

void drivers_bind_by_name(struct ktest *t)
{
	struct spi_driver drv = {};
	drv.id_table = fake_ids;
	drv.probe = fake_probe;
	drv.remove = fake_remove;
	drv.driver.name = "spi-ktest";
	probes = 0;
	KTEST_ASSERT(t, spi_register_driver(&drv) == 0);
	{
		// The driver is registered before any slave exists, so binding happens inside
		// spi_new_device(). The inner scope removes the controller while the driver is still
		// registered, which makes the removal of the slave, not of the driver, bring the count
		// back to 0.
		Rig r;
		KTEST_ASSERT(t, r.master);
		struct spi_device *b = r.slave(0, 0, 0, "chip-b");
		KTEST_ASSERT(t, b);
		KTEST_EXPECT_EQ(t, probes, 1);
		KTEST_EXPECT_EQ(t, probed_data, 9ul);
		struct spi_device *other = r.slave(1, 0, 0, "chip-z");
		KTEST_ASSERT(t, other);
		KTEST_EXPECT_EQ(t, probes, 1);
		KTEST_EXPECT(t, other->dev.driver == nullptr);
	}
	KTEST_EXPECT_EQ(t, probes, 0);
	spi_unregister_driver(&drv);
}

/* ---- messages ---- */

int run_one(struct spi_device *spi, struct spi_transfer *x, int n)
{
	struct spi_message m;
	spi_message_init(&m);
	for (int i = 0; i < n; i++)
		spi_message_add_tail(&x[i], &m);
	int ret = spi_sync(spi, &m);
	return ret;
}

void messages_are_validated(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	// Dual sending is allowed but dual receiving is not, which the line-width cases below depend
	// on.
	struct spi_device *s = r.slave(0, SPI_TX_DUAL, 1000000);
	KTEST_ASSERT(t, s);
	KTEST_EXPECT_EQ(t, s->max_speed_hz, 1000000u);

	struct spi_message empty;
	spi_message_init(&empty);
	KTEST_EXPECT_EQ(t, spi_sync(s, &empty), -EINVAL);

	u8 tx[4] = { 1, 2, 3, 4 }, rx[4];
	// A length must be a whole number of words: with 16-bit words 3 bytes leave one over, while 4
	// bytes make two words. A width of 0 lines is accepted as the default, and 3 is not a width at
	// all, whatever the slave supports.
	static const struct {
		const char *what;
		unsigned int len;
		u8 bits;
		unsigned int tx_nbits, rx_nbits;
		bool rx;
		int want;
	} cases[] = {
		{ "three bytes of 16-bit words", 3, 16, 0, 0, false, -EINVAL },
		{ "four bytes of 16-bit words", 4, 16, 0, 0, false, 0 },
		{ "dual out", 2, 8, 2, 0, false, 0 },
		{ "quad out without quad", 2, 8, 4, 0, false, -EINVAL },
		{ "dual in without dual", 2, 8, 0, 2, true, -EINVAL },
		{ "three lines", 2, 8, 3, 0, false, -EINVAL },
	};
	for (const auto &c : cases) {
		struct spi_transfer x = {};
		x.tx_buf = tx;
		x.rx_buf = c.rx ? rx : nullptr;
		x.len = c.len;
		x.bits_per_word = c.bits;
		x.tx_nbits = c.tx_nbits & 7;
		x.rx_nbits = c.rx_nbits & 7;
		KTEST_CASE_EQ(t, c.what, run_one(s, &x, 1), c.want);
	}

	/* The slave's 1 MHz is above what the controller can: 500 kHz. */
	struct spi_transfer x = {};
	x.tx_buf = tx;
	x.rx_buf = rx;
	x.len = 4;
	KTEST_EXPECT_EQ(t, run_one(s, &x, 1), 0);
	KTEST_EXPECT_EQ(t, r.ctl->last_speed, 500000u);
	KTEST_EXPECT_EQ(t, memcmp(rx, tx, 4), 0);

	/* A half-duplex controller takes one direction per transfer. */
	r.master->flags = SPI_MASTER_HALF_DUPLEX;
	// The same transfer passed just before; it is refused now because it has both a send and a
	// receive buffer.
	KTEST_EXPECT_EQ(t, run_one(s, &x, 1), -EINVAL);
	r.master->flags = 0;
}

void the_runner_drives_the_select(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	u8 tx[2] = { 0x11, 0x22 };
	struct spi_transfer x[2] = {};
	x[0].tx_buf = tx;
	x[0].len = 1;
	x[1].tx_buf = tx + 1;
	x[1].len = 1;

	/* Active low: low while the message runs. */
	r.clear_cs();
	// The select goes low once and high once for the whole message, not once per transfer.
	KTEST_EXPECT_EQ(t, run_one(s, x, 2), 0);
	KTEST_EXPECT_STREQ(t, r.ctl->cs, "LH");

	/* A change flag in the middle pulses it; on the last transfer it stays selected. */
	r.clear_cs();
	// The trace is low for the first byte, high and low again between the transfers, then high at
	// the end.
	x[0].cs_change = 1;
	KTEST_EXPECT_EQ(t, run_one(s, x, 2), 0);
	KTEST_EXPECT_STREQ(t, r.ctl->cs, "LHLH");
	r.clear_cs();
	x[0].cs_change = 0;
	x[1].cs_change = 1;
	KTEST_EXPECT_EQ(t, run_one(s, x, 2), 0);
	KTEST_EXPECT_STREQ(t, r.ctl->cs, "L");
	x[1].cs_change = 0;

	/* A transfer that runs on and completes; one that fails; one that never ends. */
	struct spi_message m;
	// Two transfers of one byte each, so success counts 2 bytes. When the first fails or times
	// out, the count stays 0. The select must be released in either case, or the slave would stay
	// selected after the error.
	static const struct {
		const char *what;
		int mode, status;
		unsigned int actual;
		const char *cs;
	} cases[] = {
		{ "completed later", 1, 0, 2, "LH" },
		{ "failed", 3, -EIO, 0, "LH" },
		{ "timed out", 2, -ETIMEDOUT, 0, "LH" },
	};
	for (const auto &c : cases) {
		r.ctl->mode = c.mode;
		r.clear_cs();
		// The message is used again for each case. Starting it afresh empties its list before the
		// same two transfers are linked in again.
		spi_message_init(&m);
		spi_message_add_tail(&x[0], &m);
		spi_message_add_tail(&x[1], &m);
		KTEST_CASE_EQ(t, c.what, spi_sync(s, &m), c.status);
		KTEST_CASE_EQ(t, c.what, m.actual_length, c.actual);
		KTEST_CASE_EQ(t, c.what, strcmp(r.ctl->cs, c.cs), 0);
	}
	r.ctl->mode = 0;
}

/* Chip selects on GPIO lines: the level goes raw to the line, not to the controller. */
struct CsLines {
	struct gpio_chip chip;
	char levels[16];
	int n;
};
CsLines *cs_lines;

void csl_set(struct gpio_chip *, unsigned, int v)
{
	if (cs_lines->n < (int)sizeof(cs_lines->levels) - 1)
		cs_lines->levels[cs_lines->n++] = v ? 'H' : 'L';
}

// Setting a line to output also sets its level, so this goes into the same record as a plain set
// and no edge is lost.
int csl_output(struct gpio_chip *c, unsigned off, int v)
{
	csl_set(c, off, v);
	return 0;
}

int csl_get(struct gpio_chip *, unsigned)
{
	return 0;
}

void gpio_chip_selects(struct ktest *t)
{
	// The callbacks find their record through this global, so it has to be set before the chip is
	// registered.
	cs_lines = static_cast<CsLines *>(kzalloc(sizeof(CsLines), GFP_KERNEL));
	KTEST_ASSERT(t, cs_lines);
	cs_lines->chip.label = "spi-cs-lines";
	cs_lines->chip.base = 490;
	cs_lines->chip.ngpio = 2;
	cs_lines->chip.set = csl_set;
	cs_lines->chip.get = csl_get;
	cs_lines->chip.direction_output = csl_output;
	KTEST_ASSERT(t, gpiochip_add_data(&cs_lines->chip, nullptr) == 0);
	{
		Rig r;
		KTEST_ASSERT(t, r.master);
		static int cs_gpios[2] = { 491, -2 };
		r.master->cs_gpios = cs_gpios;
		struct spi_device *on_gpio = r.slave(0);
		struct spi_device *native = r.slave(1);
		KTEST_ASSERT(t, on_gpio && native);
		KTEST_EXPECT_EQ(t, on_gpio->cs_gpio, 491);
		KTEST_EXPECT_EQ(t, native->cs_gpio, -2);
		u8 tx = 0x5a;
		struct spi_transfer x = {};
		x.tx_buf = &tx;
		x.len = 1;
		struct Case {
			const char *what;
			struct spi_device *spi;
			u16 mode;
			const char *gpio, *controller;
		};
		const Case cases[] = {
			{ "active low on the line", on_gpio, 0, "LH", "" },
			{ "active high on the line", on_gpio, SPI_CS_HIGH, "HL", "" },
			{ "native select", native, 0, "", "LH" },
		};
		for (const Case &c : cases) {
			// The runner looks at the mode when a message runs, so changing it without a new
			// set-up is enough to turn "LH" into "HL". Each case also checks that the other record
			// stayed empty.
			c.spi->mode = c.mode;
			r.clear_cs();
			cs_lines->n = 0;
			memset(cs_lines->levels, 0, sizeof(cs_lines->levels));
			KTEST_CASE_EQ(t, c.what, run_one(c.spi, &x, 1), 0);
			KTEST_CASE_EQ(t, c.what, strcmp(cs_lines->levels, c.gpio), 0);
			KTEST_CASE_EQ(t, c.what, strcmp(r.ctl->cs, c.controller), 0);
		}
		r.master->cs_gpios = nullptr;
	}
	// The lines go only after the inner scope has removed the slave that uses one of them.
	gpiochip_remove(&cs_lines->chip);
	kfree(cs_lines);
}

/* A message's life as the trace probes see it: submitted, started, each transfer, done. */
struct SpiSeen {
	char text[128];
	size_t len;
	struct spi_message *msg;
};
SpiSeen spi_seen;

void seen_msg(void *data, struct spi_message *msg)
{
	// Trace probes see the messages of all controllers, so others are filtered out by the
	// message's address.
	if (msg == spi_seen.msg)
		spi_seen.len += (size_t)snprintf(spi_seen.text + spi_seen.len, sizeof(spi_seen.text) - spi_seen.len, "%s;",
						 static_cast<const char *>(data));
}

void seen_xfer(void *data, struct spi_message *msg, struct spi_transfer *x)
{
	if (msg == spi_seen.msg)
		spi_seen.len += (size_t)snprintf(spi_seen.text + spi_seen.len, sizeof(spi_seen.text) - spi_seen.len,
						 "%s %u;", static_cast<const char *>(data), x->len);
}

void messages_are_traced(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	// Each string is the private data of a probe and names the event in the text. Three events
	// share one function, so only the data tells them apart, and the same pointer must be given
	// again to unregister the probe.
	static char submit[] = "submit", start[] = "start", done[] = "done", xs[] = "xfer", xe[] = "end";
	u8 tx[3] = { 1, 2, 3 };
	struct spi_transfer x[2] = {};
	x[0].tx_buf = tx;
	x[0].len = 1;
	x[1].tx_buf = tx + 1;
	x[1].len = 2;
	struct spi_message m;
	spi_message_init(&m);
	spi_message_add_tail(&x[0], &m);
	spi_message_add_tail(&x[1], &m);
	memset(&spi_seen, 0, sizeof(spi_seen));
	// Set before the first probe is registered, so that the filter is ready for the first event.
	spi_seen.msg = &m;
	KTEST_ASSERT(t, register_trace_spi_message_submit(seen_msg, submit) == 0);
	KTEST_ASSERT(t, register_trace_spi_message_start(seen_msg, start) == 0);
	KTEST_ASSERT(t, register_trace_spi_message_done(seen_msg, done) == 0);
	KTEST_ASSERT(t, register_trace_spi_transfer_start(seen_xfer, xs) == 0);
	KTEST_ASSERT(t, register_trace_spi_transfer_stop(seen_xfer, xe) == 0);
	KTEST_EXPECT_EQ(t, spi_sync(s, &m), 0);
	unregister_trace_spi_transfer_stop(seen_xfer, xe);
	unregister_trace_spi_transfer_start(seen_xfer, xs);
	unregister_trace_spi_message_done(seen_msg, done);
	unregister_trace_spi_message_start(seen_msg, start);
	unregister_trace_spi_message_submit(seen_msg, submit);
	KTEST_EXPECT_STREQ(t, spi_seen.text, "submit;start;xfer 1;end 1;xfer 2;end 2;done;");
}

/* The "spi" trace events of one message of two transfers, its device and lengths in each line. */
void events_record_messages(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	u8 tx[3] = { 1, 2, 3 };
	struct spi_transfer x[2] = {};
	x[0].tx_buf = tx;
	x[0].len = 1;
	x[1].tx_buf = tx + 1;
	x[1].len = 2;
	struct spi_message m;
	spi_message_init(&m);
	spi_message_add_tail(&x[0], &m);
	spi_message_add_tail(&x[1], &m);
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	// Only the one message runs while the events are recorded, so the text in the buffer can be
	// searched for its lines.
	ktest_tracefs::record_system("spi", buf, 16384, [&] { KTEST_EXPECT_EQ(t, spi_sync(s, &m), 0); });
	const int bus = r.master->bus_num;
	char l[6][64];
	snprintf(l[0], 64, "spi_message_submit: spi%d.0 ", bus);
	snprintf(l[1], 64, "spi_message_start: spi%d.0 ", bus);
	snprintf(l[2], 64, "spi_transfer_start: spi%d.0 ", bus);
	// The closing newline keeps " len=1" from also matching a longer number such as 16. The
	// message's own line adds up its transfers: 1 + 2 = 3.
	snprintf(l[3], 64, " len=1\n");
	snprintf(l[4], 64, " len=2\n");
	snprintf(l[5], 64, " len=3/3\n");
	const char *const lines[] = { l[0], l[1], l[2], l[3], l[4], l[5] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	KTEST_EXPECT(t, strstr(buf, "spi_transfer_stop: ") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "spi_message_done: ") != nullptr);
	kfree(buf);
}

struct SgCounts {
	int maps, unmaps;
};
SgCounts sg_counts;

int counting_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		    unsigned long attrs)
{
	sg_counts.maps++;
	// Forwards to the global table, not the device's own: that one is the counting table while the
	// test runs, and going through it would call this function again without end.
	return dma_ops->map_sg(dev, sg, nents, dir, attrs);
}

void counting_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		       unsigned long attrs)
{
	// Counted before the check, because a table without an unmap function still receives the call
	// and the two counts must match.
	sg_counts.unmaps++;
	if (dma_ops->unmap_sg)
		dma_ops->unmap_sg(dev, sg, nents, dir, attrs);
}

int split_at_64(struct spi_master *m, struct spi_message *msg)
{
	return spi_split_transfers_maxsize(m, msg, 64, GFP_KERNEL);
}

/* Transfers a controller takes by DMA come mapped, and go unmapped when the message is done. */
bool dma_long_ones(struct spi_master *, struct spi_device *, struct spi_transfer *x)
{
	// The threshold decides two results below: the 8-byte case is not mapped, and neither is the
	// 8-byte rest of a split 200-byte transfer.
	return x->len >= 16;
}

struct FlashSeen {
	int calls;
	unsigned rx_nents;
};
FlashSeen flash_seen;

int fake_flash_read(struct spi_device *, struct spi_flash_read_message *msg)
{
	flash_seen.calls++;
	// The table is read during the call because the core releases it before spi_flash_read()
	// returns.
	flash_seen.rx_nents = msg->cur_msg_mapped ? msg->rx_sg.nents : 0;
	memset(msg->buf, 0x5a, msg->len);
	msg->retlen = msg->len;
	return 0;
}

void transfers_are_mapped_for_dma(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	// The device holds a pointer to its mask, so the value is static, and the pointer is cleared
	// at the end of the test.
	static u64 all_memory = ~0ULL;
	r.parent->dma_mask = &all_memory;
	r.parent->coherent_dma_mask = all_memory;
	r.master->can_dma = dma_long_ones;
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);

	u8 *kbuf = static_cast<u8 *>(kzalloc(256, GFP_KERNEL));
	u8 *vbuf = static_cast<u8 *>(vmalloc(3 * PAGE_SIZE));
	KTEST_ASSERT(t, kbuf && vbuf);
	struct Case {
		const char *what;
		const void *tx;
		void *rx;
		unsigned len;
		size_t max_dma_len;
		unsigned tx_nents, rx_nents, seg0;
	};
	// A limit of 32 cuts 100 bytes into 32, 32, 32 and 4. The virtual buffer starts 8 bytes before
	// a page boundary and runs for a page plus 16 bytes, giving pieces of 8 bytes, one page and 8
	// bytes; hence its three pages.
	const Case cases[] = {
		{ "short: not by DMA", kbuf, nullptr, 8, 0, 0, 0, 0 },
		{ "one piece each way", kbuf, kbuf + 128, 100, 0, 1, 1, 100 },
		{ "cut at the controller's DMA length", kbuf, nullptr, 100, 32, 4, 0, 32 },
		{ "virtually mapped: page by page", vbuf + PAGE_SIZE - 8, nullptr, (unsigned)PAGE_SIZE + 16, 0, 3, 0, 8 },
	};
	for (const Case &c : cases) {
		r.master->max_dma_len = c.max_dma_len;
		struct spi_transfer x = {};
		x.tx_buf = c.tx;
		x.rx_buf = c.rx;
		x.len = c.len;
		// Clears the mode and the counters but leaves regs alone.
		memset(r.ctl, 0, offsetof(FakeCtl, regs));
		KTEST_CASE_EQ(t, c.what, run_one(s, &x, 1), 0);
		KTEST_CASE_EQ(t, c.what, r.ctl->tx_nents, c.tx_nents);
		KTEST_CASE_EQ(t, c.what, r.ctl->rx_nents, c.rx_nents);
		KTEST_CASE_EQ(t, c.what, r.ctl->tx_seg0_len, c.seg0);
		// Memory from kmalloc has a physical address that can be computed directly, and the
		// mapping must hand out exactly that. For vmalloc memory __pa() gives no meaningful
		// result, so the check is skipped.
		if (c.tx_nents && !is_vmalloc_addr(c.tx))
			KTEST_CASE_EQ(t, c.what, r.ctl->tx_addr, __pa(c.tx));
		if (c.rx_nents)
			KTEST_CASE_EQ(t, c.what, r.ctl->rx_addr, __pa(c.rx));
		/* Done: the tables are gone again. */
		KTEST_CASE_EQ(t, c.what, x.tx_sg.sgl == nullptr && x.rx_sg.sgl == nullptr, true);
		KTEST_CASE_EQ(t, c.what, r.master->cur_msg_mapped, false);
	}
	r.master->max_dma_len = 0;

	/* An address neither mapped directly nor virtually fails the message; the one mapped before it is undone. */
	struct spi_transfer y[2] = {};
	y[0].tx_buf = kbuf;
	y[0].len = 100;
	// This address is never read, since the message fails while being mapped. Both transfers are
	// over the 16-byte threshold, so the first is already mapped when the second fails.
	y[1].tx_buf = reinterpret_cast<const void *>(0x1000UL);
	y[1].len = 100;
	KTEST_EXPECT_EQ(t, run_one(s, y, 2), -EINVAL);
	KTEST_EXPECT(t, y[0].tx_sg.sgl == nullptr);
	KTEST_EXPECT_EQ(t, y[0].tx_sg.orig_nents, 0u);

	/* The flash fast path: line widths the slave cannot do are refused. */
	r.master->spi_flash_read = fake_flash_read;
	struct FlashCase {
		const char *what;
		u16 mode;
		u8 opcode_nbits, addr_nbits, data_nbits;
		int ret;
	};
	// Opcode and address are sent, so they need the send modes; data is received and needs the
	// receive modes. A wider mode includes the narrower one: quad receive allows dual data, but
	// dual receive does not allow quad.
	static const FlashCase flash[] = {
		{ "single lines", 0, 1, 1, 1, 0 },
		{ "dual address without dual send", 0, 1, 2, 1, -EINVAL },
		{ "dual address with dual send", SPI_TX_DUAL, 1, 2, 1, 0 },
		{ "quad opcode with only dual send", SPI_TX_DUAL, 4, 1, 1, -EINVAL },
		{ "dual data with quad receive", SPI_RX_QUAD, 1, 1, 2, 0 },
		{ "quad data with dual receive", SPI_RX_DUAL, 1, 1, 4, -EINVAL },
	};
	for (const FlashCase &c : flash) {
		struct spi_flash_read_message msg = {};
		msg.buf = kbuf;
		msg.len = 64;
		msg.opcode_nbits = c.opcode_nbits;
		msg.addr_nbits = c.addr_nbits;
		msg.data_nbits = c.data_nbits;
		// Written directly, since spi_setup() would drop the quad bit on this controller.
		s->mode = c.mode;
		flash_seen = {};
		KTEST_CASE_EQ(t, c.what, spi_flash_read(s, &msg), c.ret);
		// A refused message must not reach the controller at all, so its read function is called 0
		// times and no length is returned.
		KTEST_CASE_EQ(t, c.what, flash_seen.calls, c.ret ? 0 : 1);
		KTEST_CASE_EQ(t, c.what, msg.retlen, c.ret ? 0UL : 64UL);
	}
	/* With a receive channel the buffer comes mapped for its device. */
	static struct dma_device dd;
	static struct dma_chan chan;
	// The buffer is mapped for the device behind the receive channel, so the channel needs no more
	// than this link.
	dd.dev = r.parent;
	chan.device = &dd;
	r.master->dma_rx = &chan;
	struct spi_flash_read_message msg = {};
	msg.buf = kbuf;
	msg.len = 64;
	s->mode = 0;
	flash_seen = {};
	KTEST_EXPECT_EQ(t, spi_flash_read(s, &msg), 0);
	KTEST_EXPECT_EQ(t, flash_seen.rx_nents, 1U);
	// The flag still tells that the buffer was mapped, although the table itself is already
	// released.
	KTEST_EXPECT(t, msg.cur_msg_mapped);
	KTEST_EXPECT(t, msg.rx_sg.sgl == nullptr);
	r.master->dma_rx = nullptr;
	r.master->spi_flash_read = nullptr;

	/*
	 * A controller that splits long transfers when it prepares a message:
	 * the pieces are mapped, and unmapped before the split is undone.
	 */
	static struct dma_map_ops counting_ops;
	// Starts as a copy of the parent's operations, so everything except mapping and unmapping
	// works as before. It is set for this one device and taken away again below.
	counting_ops = *get_dma_ops(r.parent);
	counting_ops.map_sg = counting_map_sg;
	counting_ops.unmap_sg = counting_unmap_sg;
	sg_counts = {};
	r.parent->archdata.dma_ops = &counting_ops;
	r.master->prepare_message = split_at_64;
	struct spi_transfer z = {};
	z.tx_buf = kbuf;
	z.len = 200;
	r.ctl->xfers = 0;
	KTEST_EXPECT_EQ(t, run_one(s, &z, 1), 0);
	KTEST_EXPECT_EQ(t, r.ctl->xfers, 4); /* 64, 64, 64 and 8 bytes */
	KTEST_EXPECT_EQ(t, sg_counts.maps, 3); /* the short piece goes without DMA */
	// Undoing the split first would discard the pieces with their mappings still in place, and the
	// unmap count would fall short of the map count.
	KTEST_EXPECT_EQ(t, sg_counts.unmaps, sg_counts.maps);
	KTEST_EXPECT_EQ(t, z.len, 200u);
	r.master->prepare_message = nullptr;
	r.parent->archdata.dma_ops = nullptr;

	r.parent->dma_mask = nullptr;
	kfree(kbuf);
	vfree(vbuf);
}

struct AsyncDone {
	struct completion done;
	int calls;
};

void async_complete(void *arg)
{
	auto *a = static_cast<AsyncDone *>(arg);
	// The count comes before complete(): once woken, the waiter may read it at once, or leave the
	// function whose stack holds this object.
	a->calls++;
	complete(&a->done);
}

void async_messages_and_the_bus_lock(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	u8 tx[1] = { 0x5a };
	struct spi_transfer x = {};
	x.tx_buf = tx;
	x.len = 1;
	struct spi_message m;
	AsyncDone a;
	init_completion(&a.done);
	a.calls = 0;

	// While the lock is held, the plain call is refused without queuing the message, so the same
	// message can go straight to the locked variant. Its callback must then run once, not twice.
	spi_bus_lock(r.master);
	spi_message_init(&m);
	spi_message_add_tail(&x, &m);
	m.complete = async_complete;
	m.context = &a;
	KTEST_EXPECT_EQ(t, spi_async(s, &m), -EBUSY);
	/* The lock's holder goes through; the pump thread runs it. */
	KTEST_EXPECT_EQ(t, spi_async_locked(s, &m), 0);
	// The wait is bounded so that a message that never finishes fails the test instead of hanging
	// it; the call returns 0 when time runs out.
	KTEST_EXPECT(t, wait_for_completion_timeout(&a.done, 10 * HZ) > 0);
	KTEST_EXPECT_EQ(t, a.calls, 1);
	KTEST_EXPECT_EQ(t, m.status, 0);
	KTEST_EXPECT_EQ(t, m.actual_length, 1u);
	spi_message_init(&m);
	spi_message_add_tail(&x, &m);
	KTEST_EXPECT_EQ(t, spi_sync_locked(s, &m), 0);
	spi_bus_unlock(r.master);

	/* A stopped queue takes nothing. */
	KTEST_EXPECT_EQ(t, spi_master_suspend(r.master), 0);
	spi_message_init(&m);
	spi_message_add_tail(&x, &m);
	KTEST_EXPECT_EQ(t, spi_async(s, &m), -ESHUTDOWN);
	KTEST_EXPECT_EQ(t, spi_master_resume(r.master), 0);
	// The queue is already running, so a second resume is an error. The message refused while it
	// was stopped was never queued and can still be sent as it is.
	KTEST_EXPECT_EQ(t, spi_master_resume(r.master), -EBUSY);
	KTEST_EXPECT_EQ(t, spi_sync(s, &m), 0);
}

// The call count runs on through all the cases, while the result is set anew for each.
int prepare_calls, prepare_result;

int counting_prepare(struct spi_master *)
{
	prepare_calls++;
	return prepare_result;
}

/*
 * A controller that cannot be powered or prepared ends the message with
 * the error instead of keeping it current for ever, and the next message
 * tries again; a transfer that runs on without any speed known waits instead of
 * dividing by zero.
 */
void the_pump_survives_failures(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	u8 tx[4] = { 1, 2, 3, 4 };
	struct spi_transfer x = {};
	x.tx_buf = tx;
	x.len = sizeof(tx);
	struct spi_message m;
	AsyncDone a;

	/* The parent (runtime power management off) cannot be resumed, and keeps no usage reference. */
	int usage = atomic_read(&r.parent->power.usage_count);
	r.master->auto_runtime_pm = true;
	struct spi_flash_read_message fm = {};
	u8 fbuf[8];
	fm.buf = fbuf;
	fm.len = sizeof(fbuf);
	// The controller has no flash read function here, so the power error has to come back before
	// one is looked for.
	KTEST_EXPECT_EQ(t, spi_flash_read(s, &fm), -EACCES);
	KTEST_EXPECT_EQ(t, atomic_read(&r.parent->power.usage_count), usage);

	prepare_calls = 0;
	// Call counts are cumulative. Without power the prepare step is not reached, so 0; the failing
	// prepare makes it 1, and the next message tries again, making 2. The usage count must return
	// to its starting value each time.
	static const struct {
		const char *what;
		bool auto_pm;
		int prepare, status, calls;
	} cases[] = {
		{ "cannot power", true, 0, -EACCES, 0 },
		{ "prepare fails", false, -EIO, -EIO, 1 },
		{ "prepared again", false, 0, 0, 2 },
	};
	r.master->prepare_transfer_hardware = counting_prepare;
	for (const auto &c : cases) {
		r.master->auto_runtime_pm = c.auto_pm;
		prepare_result = c.prepare;
		init_completion(&a.done);
		a.calls = 0;
		spi_message_init(&m);
		spi_message_add_tail(&x, &m);
		m.complete = async_complete;
		m.context = &a;
		KTEST_CASE_EQ(t, c.what, spi_async(s, &m), 0);
		KTEST_CASE_EQ(t, c.what, wait_for_completion_timeout(&a.done, 5 * HZ) > 0, true);
		KTEST_CASE_EQ(t, c.what, m.status, c.status);
		KTEST_CASE_EQ(t, c.what, prepare_calls, c.calls);
		KTEST_CASE_EQ(t, c.what, atomic_read(&r.parent->power.usage_count), usage);
	}
	KTEST_EXPECT_EQ(t, spi_sync(s, &m), 0);
	r.master->prepare_transfer_hardware = nullptr;

	/* Neither the slave nor the controller gives a speed; the controller completes the transfer itself. */
	r.master->max_speed_hz = 0;
	s->max_speed_hz = 0;
	x.speed_hz = 0; /* validation filled it in for the messages above */
	// In this mode the transfer reports that it is still running, so the core has to work out a
	// time limit from the speed. A transfer done at once would never get to that calculation.
	r.ctl->mode = 1;
	spi_message_init(&m);
	spi_message_add_tail(&x, &m);
	KTEST_EXPECT_EQ(t, spi_sync(s, &m), 0);
	KTEST_EXPECT_EQ(t, r.ctl->last_speed, 0u);
	KTEST_EXPECT_EQ(t, m.actual_length, 4u);
	r.ctl->mode = 0;
}

void scratch_and_bounce_buffers(struct ktest *t)
{
	/* A controller that must send on every transfer gets zeros to send. */
	Rig r(SPI_MASTER_MUST_TX);
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	u8 rx[8];
	struct spi_transfer x = {};
	x.rx_buf = rx;
	x.len = 8;
	KTEST_EXPECT_EQ(t, run_one(s, &x, 1), 0);
	KTEST_EXPECT(t, r.ctl->tx_was_dummy_zero);
	// The scratch buffer is lent only for the run; the caller's transfer gets its null send buffer
	// back.
	KTEST_EXPECT_EQ(t, x.tx_buf, nullptr);

	/* Small exchanges share the static buffer; a large one has its own. */
	u8 out[4] = { 9, 8, 7, 6 }, in[61];
	for (int i = 0; i < 64; i++)
		r.ctl->regs[i] = (u8)(0xa0 + i);
	KTEST_EXPECT_EQ(t, spi_write_then_read(s, out, 4, in, 60), 0);
	// The receiving half sends only scratch zeros, which do not touch last_tx, so this is the
	// address of the written bytes and shows which buffer was used.
	const void *first = r.ctl->last_tx;
	KTEST_EXPECT_EQ(t, in[0], 0xa0);
	KTEST_EXPECT_EQ(t, in[59], 0xa0 + 59);
	KTEST_EXPECT_EQ(t, spi_write_then_read(s, out, 2, in, 2), 0);
	KTEST_EXPECT(t, r.ctl->last_tx == first);
	KTEST_EXPECT_EQ(t, spi_write_then_read(s, out, 4, in, 61), 0);
	KTEST_EXPECT(t, r.ctl->last_tx != first);
	KTEST_EXPECT_EQ(t, in[60], 0xa0 + 60);
	/* Counts whose sum wraps past 32 bits would pass for a small exchange in the static buffer. */
	int xfers = r.ctl->xfers;
	// UINT_MAX - 1 plus 4 wraps round to 2, which looks small enough. The unchanged transfer count
	// below shows that nothing was sent.
	KTEST_EXPECT_EQ(t, spi_write_then_read(s, out, 4, in, UINT_MAX - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, r.ctl->xfers, xfers);
}

/* ---- statistics and replaced transfers ---- */

long stat_file(const char *owner, const char *file)
{
	char path[96], text[32];
	snprintf(path, sizeof(path), "%s/statistics/%s", owner, file);
	ssize_t n = ktest_sysfs::read_at(path, text, sizeof(text));
	if (n <= 0)
		return -1;
	/* The value alone, with no newline. */
	if (text[n - 1] == '\n')
		return -2;
	return (long)simple_strtoul(text, nullptr, 10);
}

void statistics_files(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	Rig r(SPI_MASTER_MUST_TX);
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	char slave[48], master[48];
	snprintf(slave, sizeof(slave), "bus/spi/devices/%s", dev_name(&s->dev));
	snprintf(master, sizeof(master), "class/spi_master/%s", dev_name(&r.master->dev));
	KTEST_EXPECT_EQ(t, stat_file(slave, "bytes"), 0);

	// Static because 100000 bytes would not fit on a kernel stack.
	static u8 big[100000];
	u8 rx[64];
	struct spi_transfer x[3] = {};
	x[0].rx_buf = rx; /* padded with the scratch send buffer */
	x[0].len = 64;
	x[1].tx_buf = big;
	x[1].len = 1;
	x[2].tx_buf = big;
	x[2].len = sizeof(big);
	KTEST_EXPECT_EQ(t, run_one(s, x, 3), 0);

	// The 64 padding bytes sent during the receive are not counted as sent, so bytes_tx is 1 +
	// 100000. Lengths 1, 64 and 100000 fall into three different histogram ranges, the last of
	// them open-ended. Slave and controller count separately but agree, as only this slave has
	// traffic.
	static const struct {
		const char *file;
		long want;
	} files[] = {
		{ "messages", 1 }, { "transfers", 3 }, { "spi_sync", 1 }, { "spi_sync_immediate", 1 },
		{ "spi_async", 0 }, { "errors", 0 }, { "bytes", 64 + 1 + 100000 }, { "bytes_rx", 64 },
		{ "bytes_tx", 1 + 100000 }, { "transfer_bytes_histo_0-1", 1 }, { "transfer_bytes_histo_64-127", 1 },
		{ "transfer_bytes_histo_65536+", 1 }, { "transfer_bytes_histo_2-3", 0 },
		{ "transfers_split_maxsize", 0 },
	};
	for (const auto &f : files) {
		KTEST_CASE_EQ(t, f.file, stat_file(slave, f.file), f.want);
		KTEST_CASE_EQ(t, f.file, stat_file(master, f.file), f.want);
	}
}

void transfers_are_split_and_restored(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	struct spi_device *s = r.slave(0);
	KTEST_ASSERT(t, s);
	// The contents do not matter: the message is never sent, and only addresses inside the buffers
	// are compared.
	u8 tx[10], rx[10];
	struct spi_transfer x = {}, y = {};
	x.tx_buf = tx;
	x.rx_buf = rx;
	x.len = 10;
	x.cs_change = 1;
	x.delay_usecs = 3;
	y.len = 1;
	struct spi_message m;
	spi_message_init(&m);
	spi_message_add_tail(&x, &m);
	spi_message_add_tail(&y, &m);
	// Normally filled in on submission. It is set by hand here so that the split can be counted in
	// the slave's statistics.
	m.spi = s;

	KTEST_ASSERT(t, spi_split_transfers_maxsize(r.master, &m, 4, GFP_KERNEL) == 0);
	static const struct {
		unsigned int len, offset;
		bool last;
	} want[] = { { 4, 0, false }, { 4, 4, false }, { 2, 8, true } };
	struct spi_transfer *p;
	int i = 0;
	list_for_each_entry(p, &m.transfers, transfer_list) {
		if (i < 3) {
			KTEST_EXPECT_EQ(t, p->len, want[i].len);
			KTEST_EXPECT(t, p->tx_buf == tx + want[i].offset);
			KTEST_EXPECT(t, p->rx_buf == rx + want[i].offset);
			KTEST_EXPECT_EQ(t, p->cs_change, want[i].last ? 1u : 0u);
			KTEST_EXPECT_EQ(t, p->delay_usecs, want[i].last ? 3 : 0);
		} else {
			KTEST_EXPECT(t, p == &y);
		}
		i++;
	}
	// Three pieces and the untouched second transfer.
	KTEST_EXPECT_EQ(t, i, 4);
	KTEST_EXPECT_EQ(t, s->statistics.transfers_split_maxsize, 1ul);

	/* Releasing the message's records brings the one transfer back. */
	spi_res_release(r.master, &m);
	KTEST_EXPECT(t, list_first_entry(&m.transfers, struct spi_transfer, transfer_list) == &x);
	KTEST_EXPECT(t, list_last_entry(&m.transfers, struct spi_transfer, transfer_list) == &y);
	KTEST_EXPECT_EQ(t, x.len, 10u);

	/* More to replace than there are: refused, the message as it was. */
	struct spi_replaced_transfers *bad = spi_replace_transfers(&m, &x, 3, 1, nullptr, 0, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, PTR_ERR(bad), -EINVAL);
	KTEST_EXPECT(t, list_first_entry(&m.transfers, struct spi_transfer, transfer_list) == &x);
	KTEST_EXPECT(t, list_last_entry(&m.transfers, struct spi_transfer, transfer_list) == &y);
	KTEST_EXPECT(t, list_empty(&m.resources));
}

/* ---- the character device ---- */

/* A program drives a "spidev" slave: see tests/user/spidev.c for what the controller answers. */
void user_program_spidev(struct ktest *t)
{
	Rig r;
	KTEST_ASSERT(t, r.master);
	r.master->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16) | SPI_BPW_MASK(32);
	// Gives 1, 4, 7 and so on up to 190, so each register holds a different value that fits in a
	// byte, and a wrong offset shows up.
	for (unsigned int i = 0; i < sizeof(r.ctl->regs); i++)
		r.ctl->regs[i] = (u8)(3 * i + 1);
	struct spi_device *s = r.slave(1, 0, 0, "spidev");
	KTEST_ASSERT(t, s);
	KTEST_ASSERT(t, s->dev.driver);
	char name[32];
	snprintf(name, sizeof(name), "spidev%d.1", (int)r.master->bus_num);
	const char *const args[] = { name, nullptr };
	static const char *const lines[] = { "spidev: class device", "spidev: modes", "spidev: messages",
					     "spidev: bad messages", "spidev: passed", nullptr };
	// Compared after the run to show that the program's transfers reached this controller.
	int before = r.ctl->xfers;
	ktest_uprog::check_run(t, { "spidev", args, lines });
	KTEST_EXPECT(t, r.ctl->xfers > before);
	/* The slave's own top speed stays; only the file's transfers asked for less. */
	KTEST_EXPECT_EQ(t, s->max_speed_hz, 500000u);
	spi_unregister_device(s);
}

} // namespace

KTEST_SUITE(spi, KTEST_CASE(numbering_and_board_table), KTEST_CASE(gpio_chip_selects), KTEST_CASE(messages_are_traced), KTEST_CASE(events_record_messages), KTEST_CASE(transfers_are_mapped_for_dma), KTEST_CASE(slaves_are_checked_and_set_up),
	    KTEST_CASE(drivers_bind_by_name), KTEST_CASE(messages_are_validated),
	    KTEST_CASE(the_runner_drives_the_select), KTEST_CASE(async_messages_and_the_bus_lock), KTEST_CASE(the_pump_survives_failures),
	    KTEST_CASE(scratch_and_bounce_buffers), KTEST_CASE(statistics_files),
	    KTEST_CASE(transfers_are_split_and_restored), KTEST_CASE(user_program_spidev));
