/*
 * 8250 DMA against a DMA controller of our own making: channel set-up and
 * its failures, transmit transfers over a ring that wraps, receive
 * completion and flush, and release, also with transfers running.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/dmaengine.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/serial_8250.h>
#include <varno/serial_8250_dma.h>
#include <varno/serial_core.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty_port.h>

struct FakeDesc {
	struct dma_async_tx_descriptor tx;
	dma_addr_t buf;
	size_t len;
	enum dma_transfer_direction dir;
};

/* A controller with a receive (0) and a transmit (1) channel, named "rx"/"tx" for one client device. */
struct FakeDma {
	struct dma_device dd;
	struct dma_chan chans[2];
	struct device dev;
	struct dma_slave_map map[2];
	FakeDesc descs[16];
	int ndesc;
	int issued[2];
	bool paused[2];
	int terminated[2];
	int synced[2];
	bool fail_prep;
	int complete_on_terminate; /* a transmit descriptor whose completion runs as its channel stops, or -1 */
	u32 residue;
	struct dma_slave_config cfg[2];
};

static FakeDma *of(struct dma_chan *c)
{
	return container_of(c->device, FakeDma, dd);
}

static dma_cookie_t fake_submit(struct dma_async_tx_descriptor *tx)
{
	return dma_cookie_assign(tx);
}

static struct dma_async_tx_descriptor *fake_prep(struct dma_chan *c, struct scatterlist *sgl, unsigned int sg_len,
						 enum dma_transfer_direction dir, unsigned long flags, void *)
{
	if (sg_len != 1)
		return nullptr;
	const dma_addr_t buf = sgl->dma_address;
	const size_t len = sgl->dma_length;
	FakeDma *f = of(c);
	if (f->fail_prep || f->ndesc == 16)
		return nullptr;
	FakeDesc *d = &f->descs[f->ndesc++];
	memset(d, 0, sizeof(*d));
	d->tx.chan = c;
	d->tx.flags = flags;
	d->tx.tx_submit = fake_submit;
	d->buf = buf;
	d->len = len;
	d->dir = dir;
	return &d->tx;
}

static int fake_config(struct dma_chan *c, struct dma_slave_config *cfg)
{
	of(c)->cfg[c->chan_id] = *cfg;
	return 0;
}

static int fake_pause(struct dma_chan *c)
{
	of(c)->paused[c->chan_id] = true;
	return 0;
}

static int fake_resume(struct dma_chan *c)
{
	of(c)->paused[c->chan_id] = false;
	return 0;
}

static int fake_terminate(struct dma_chan *c)
{
	FakeDma *f = of(c);
	f->terminated[c->chan_id]++;
	/* The transfer finished just as it was stopped: its completion runs on another processor. */
	if (c->chan_id == 1 && f->complete_on_terminate >= 0) {
		struct dma_async_tx_descriptor *tx = &f->descs[f->complete_on_terminate].tx;
		f->complete_on_terminate = -1;
		tx->callback(tx->callback_param);
	}
	return 0;
}

static void fake_sync(struct dma_chan *c)
{
	of(c)->synced[c->chan_id]++;
}

static enum dma_status fake_status(struct dma_chan *c, dma_cookie_t, struct dma_tx_state *st)
{
	if (st)
		st->residue = of(c)->residue;
	return DMA_COMPLETE;
}

static void fake_issue(struct dma_chan *c)
{
	of(c)->issued[c->chan_id]++;
}

static bool fake_filter(struct dma_chan *c, void *param)
{
	return c == param;
}

static void noop_release(struct device *) {}

/* The client: an 8250 port with a transmit ring and a DMA record. */
struct DmaFixture {
	FakeDma *f;
	struct uart_8250_port *up;
	struct uart_state *state;
	struct uart_8250_dma dma;
	struct device *client;
	u8 last_ier;
	int ier_writes;
	bool registered;

	static DmaFixture *active;

	static void serial_out(struct uart_port *, int offset, int value)
	{
		if (offset == UART_IER) {
			active->last_ier = value;
			active->ier_writes++;
		}
	}

	explicit DmaFixture(bool pause = true, bool name_tx = true)
		: f(static_cast<FakeDma *>(kzalloc(sizeof(FakeDma), GFP_KERNEL))),
		  up(static_cast<struct uart_8250_port *>(kzalloc(sizeof(struct uart_8250_port), GFP_KERNEL))),
		  state(static_cast<struct uart_state *>(kzalloc(sizeof(struct uart_state), GFP_KERNEL))),
		  client(static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL))), last_ier(0),
		  ier_writes(0), registered(false)
	{
		active = this;
		memset(&dma, 0, sizeof(dma));
		if (!f || !up || !state || !client)
			return;
		f->complete_on_terminate = -1;
		state->xmit.buf = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
		if (!state->xmit.buf)
			return;
		tty_port_init(&state->port);
		device_initialize(client);
		dev_set_name(client, "dw-test.0");
		client->release = noop_release;
		device_initialize(&f->dev);
		dev_set_name(&f->dev, "fake-dma");
		f->dev.release = noop_release;
		/* A controller that does DMA, as its bus would have set it up. */
		f->dev.coherent_dma_mask = 0xffffffffULL;
		f->dev.dma_mask = &f->dev.coherent_dma_mask;
		/* The channels' sysfs objects live below the controller's device. */
		if (device_add(&f->dev))
			return;

		INIT_LIST_HEAD(&f->dd.channels);
		for (auto &c : f->chans) {
			c.device = &f->dd;
			list_add_tail(&c.device_node, &f->dd.channels);
		}
		f->dd.dev = &f->dev;
		dma_cap_set(DMA_SLAVE, f->dd.cap_mask);
		f->dd.directions = (1 << DMA_MEM_TO_DEV) | (1 << DMA_DEV_TO_MEM);
		f->dd.residue_granularity = DMA_RESIDUE_GRANULARITY_BURST;
		f->map[0] = {"dw-test.0", "rx", &f->chans[0]};
		f->map[1] = {"dw-test.0", "tx", &f->chans[1]};
		f->dd.filter.map = f->map;
		f->dd.filter.mapcnt = name_tx ? 2 : 1;
		f->dd.filter.fn = fake_filter;
		f->dd.device_prep_slave_sg = fake_prep;
		f->dd.device_config = fake_config;
		f->dd.device_pause = pause ? fake_pause : nullptr;
		f->dd.device_resume = pause ? fake_resume : nullptr;
		f->dd.device_terminate_all = fake_terminate;
		f->dd.device_synchronize = fake_sync;
		f->dd.device_tx_status = fake_status;
		f->dd.device_issue_pending = fake_issue;
		registered = dma_async_device_register(&f->dd) == 0;

		spin_lock_init(&up->port.lock);
		up->port.state = state;
		up->port.dev = client;
		up->port.mapbase = 0xfe001000;
		up->port.serial_out = serial_out;
		up->dma = &dma;
	}
	~DmaFixture()
	{
		if (registered)
			dma_async_device_unregister(&f->dd);
		if (state && state->xmit.buf) {
			tty_port_destroy(&state->port);
			free_page(reinterpret_cast<unsigned long>(state->xmit.buf));
		}
		if (client && client->kobj.name)
			put_device(client);
		if (f && f->dev.kobj.state_in_sysfs)
			device_del(&f->dev);
		if (f && f->dev.kobj.name)
			put_device(&f->dev);
		kfree(client);
		kfree(state);
		kfree(up);
		kfree(f);
		active = nullptr;
	}
	bool ok() const { return registered; }
	/* Runs the completion of descriptor n as the controller's interrupt would. */
	void complete(int n)
	{
		struct dma_async_tx_descriptor *tx = &f->descs[n].tx;
		tx->callback(tx->callback_param);
	}
};

DmaFixture *DmaFixture::active;

static void channels_are_set_up_and_released(struct ktest *t)
{
	DmaFixture x;
	KTEST_ASSERT(t, x.ok());
	KTEST_ASSERT(t, serial8250_request_dma(x.up) == 0);
	KTEST_EXPECT(t, x.dma.rxchan == &x.f->chans[0]);
	KTEST_EXPECT(t, x.dma.txchan == &x.f->chans[1]);
	KTEST_EXPECT_EQ(t, x.dma.rx_size, 4096); /* left 0 by the glue */
	KTEST_EXPECT(t, x.dma.rx_buf != nullptr);
	/* The data register: the port's own address unless the glue names another. */
	KTEST_EXPECT_EQ(t, x.f->cfg[0].direction, DMA_DEV_TO_MEM);
	KTEST_EXPECT_EQ(t, x.f->cfg[0].src_addr, 0xfe001000 + UART_RX);
	KTEST_EXPECT_EQ(t, x.f->cfg[0].src_addr_width, DMA_SLAVE_BUSWIDTH_1_BYTE);
	KTEST_EXPECT_EQ(t, x.f->cfg[1].direction, DMA_MEM_TO_DEV);
	KTEST_EXPECT_EQ(t, x.f->cfg[1].dst_addr, 0xfe001000 + UART_TX);
	KTEST_EXPECT_EQ(t, x.dma.tx_addr, dma_map_single(nullptr, x.state->xmit.buf, 1, DMA_TO_DEVICE));

	serial8250_release_dma(x.up);
	KTEST_EXPECT(t, x.dma.rxchan == nullptr && x.dma.txchan == nullptr);
	KTEST_EXPECT_EQ(t, x.f->chans[0].client_count, 0);
	KTEST_EXPECT_EQ(t, x.f->chans[1].client_count, 0);
	/* Both channels stopped and waited for. */
	KTEST_EXPECT_EQ(t, x.f->terminated[0], 1);
	KTEST_EXPECT_EQ(t, x.f->synced[0], 1);
	KTEST_EXPECT_EQ(t, x.f->terminated[1], 1);
	KTEST_EXPECT_EQ(t, x.f->synced[1], 1);

	/* A glue-given address wins over mapbase. */
	x.dma.rx_dma_addr = 0xfe002000;
	x.dma.rx_size = 512;
	KTEST_ASSERT(t, serial8250_request_dma(x.up) == 0);
	KTEST_EXPECT_EQ(t, x.f->cfg[0].src_addr, 0xfe002000);
	KTEST_EXPECT_EQ(t, x.dma.rx_size, 512);
	serial8250_release_dma(x.up);
}

static void missing_channels_or_abilities_fail_cleanly(struct ktest *t)
{
	{
		DmaFixture x(false); /* the receive channel cannot pause */
		KTEST_ASSERT(t, x.ok());
		KTEST_EXPECT_EQ(t, serial8250_request_dma(x.up), -EINVAL);
		KTEST_EXPECT_EQ(t, x.f->chans[0].client_count, 0);
		KTEST_EXPECT(t, x.dma.rxchan == nullptr);
	}
	{
		DmaFixture x(true, false); /* no "tx" channel and no filter */
		KTEST_ASSERT(t, x.ok());
		KTEST_EXPECT_EQ(t, serial8250_request_dma(x.up), -ENODEV);
		KTEST_EXPECT_EQ(t, x.f->chans[0].client_count, 0);
		KTEST_EXPECT_EQ(t, x.f->chans[1].client_count, 0);
	}
	{
		/* Without a named channel the glue's filter picks one. */
		DmaFixture x(true, false);
		KTEST_ASSERT(t, x.ok());
		x.dma.fn = fake_filter;
		x.dma.rx_param = &x.f->chans[0];
		x.dma.tx_param = &x.f->chans[1];
		KTEST_EXPECT_EQ(t, serial8250_request_dma(x.up), 0);
		KTEST_EXPECT(t, x.dma.txchan == &x.f->chans[1]);
		serial8250_release_dma(x.up);
	}
}

/* Pending bytes that wrap around the ring's end go out in two transfers. */
static void transmit_follows_the_ring(struct ktest *t)
{
	DmaFixture x;
	KTEST_ASSERT(t, x.ok());
	KTEST_ASSERT(t, serial8250_request_dma(x.up) == 0);
	struct circ_buf *xmit = &x.state->xmit;
	xmit->tail = 4000;
	xmit->head = 100;

	KTEST_EXPECT_EQ(t, serial8250_tx_dma(x.up), 0);
	KTEST_ASSERT(t, x.f->ndesc == 1);
	KTEST_EXPECT_EQ(t, x.f->descs[0].len, 96);
	KTEST_EXPECT_EQ(t, x.f->descs[0].buf, x.dma.tx_addr + 4000);
	KTEST_EXPECT_EQ(t, x.f->descs[0].dir, DMA_MEM_TO_DEV);
	KTEST_EXPECT_EQ(t, x.f->descs[0].tx.flags, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
	KTEST_EXPECT(t, x.dma.tx_running);
	KTEST_EXPECT_EQ(t, x.f->issued[1], 1);
	/* While one runs, no second starts. */
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(x.up), 0);
	KTEST_EXPECT_EQ(t, x.f->ndesc, 1);

	x.complete(0);
	KTEST_EXPECT_EQ(t, xmit->tail, 0);
	KTEST_EXPECT_EQ(t, x.up->port.icount.tx, 96);
	KTEST_ASSERT(t, x.f->ndesc == 2);
	KTEST_EXPECT_EQ(t, x.f->descs[1].len, 100);
	KTEST_EXPECT_EQ(t, x.f->descs[1].buf, x.dma.tx_addr);

	x.complete(1);
	KTEST_EXPECT_EQ(t, xmit->tail, 100);
	KTEST_EXPECT_EQ(t, x.up->port.icount.tx, 196);
	KTEST_EXPECT(t, !x.dma.tx_running);
	KTEST_EXPECT_EQ(t, x.f->ndesc, 2); /* the ring is empty */
	serial8250_release_dma(x.up);
}

/* A transfer that cannot be prepared hands transmission to the interrupt path, and back. */
static void transmit_falls_back_to_program(struct ktest *t)
{
	DmaFixture x;
	KTEST_ASSERT(t, x.ok());
	KTEST_ASSERT(t, serial8250_request_dma(x.up) == 0);
	struct circ_buf *xmit = &x.state->xmit;
	xmit->head = 10;

	x.f->fail_prep = true;
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(x.up), -EBUSY);
	KTEST_EXPECT(t, x.dma.tx_err);
	KTEST_EXPECT(t, !x.dma.tx_running);

	/* The interrupt path had enabled THRI; a working transfer turns it off again. */
	x.up->ier = UART_IER_THRI | UART_IER_RDI;
	x.f->fail_prep = false;
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(x.up), 0);
	KTEST_EXPECT(t, !x.dma.tx_err);
	KTEST_EXPECT_EQ(t, x.up->ier, UART_IER_RDI);
	KTEST_EXPECT_EQ(t, x.last_ier, UART_IER_RDI);

	/* More bytes queued, and the next transfer fails from the completion: THRI on. */
	xmit->head = 30;
	x.f->fail_prep = true;
	x.complete(0);
	KTEST_EXPECT_EQ(t, xmit->tail, 10);
	KTEST_EXPECT(t, x.up->ier & UART_IER_THRI);
	KTEST_EXPECT(t, x.last_ier & UART_IER_THRI);
	x.f->fail_prep = false;
	serial8250_release_dma(x.up);
}

static void receive_completes_and_flushes(struct ktest *t)
{
	DmaFixture x;
	KTEST_ASSERT(t, x.ok());
	KTEST_ASSERT(t, serial8250_request_dma(x.up) == 0);

	/* A time-out with nothing running: nothing to flush. */
	serial8250_rx_dma_flush(x.up);
	KTEST_EXPECT(t, !x.f->paused[0]);
	KTEST_EXPECT_EQ(t, x.f->terminated[0], 0);

	KTEST_EXPECT_EQ(t, serial8250_rx_dma(x.up), 0);
	KTEST_ASSERT(t, x.f->ndesc == 1);
	KTEST_EXPECT_EQ(t, x.f->descs[0].len, 4096);
	KTEST_EXPECT_EQ(t, x.f->descs[0].buf, x.dma.rx_addr);
	KTEST_EXPECT_EQ(t, x.f->descs[0].dir, DMA_DEV_TO_MEM);
	KTEST_EXPECT(t, x.dma.rx_running);
	KTEST_EXPECT_EQ(t, serial8250_rx_dma(x.up), 0); /* already running */
	KTEST_EXPECT_EQ(t, x.f->ndesc, 1);

	/* The buffer filled up: all of it counts. */
	x.f->residue = 0;
	x.complete(0);
	KTEST_EXPECT(t, !x.dma.rx_running);
	KTEST_EXPECT_EQ(t, x.up->port.icount.rx, 4096);

	/* A character time-out ends the next transfer early with what arrived. */
	KTEST_EXPECT_EQ(t, serial8250_rx_dma(x.up), 0);
	x.f->residue = 4096 - 10;
	serial8250_rx_dma_flush(x.up);
	KTEST_EXPECT(t, x.f->paused[0]);
	KTEST_EXPECT_EQ(t, x.f->terminated[0], 1);
	KTEST_EXPECT(t, !x.dma.rx_running);
	KTEST_EXPECT_EQ(t, x.up->port.icount.rx, 4106);
	/* The transfer had finished as the time-out came: its late completion hands nothing on twice. */
	x.complete(1);
	KTEST_EXPECT_EQ(t, x.up->port.icount.rx, 4106);

	/* Preparation failing: the caller receives by program. */
	x.f->fail_prep = true;
	KTEST_EXPECT_EQ(t, serial8250_rx_dma(x.up), -EBUSY);
	KTEST_EXPECT(t, !x.dma.rx_running);
	x.f->fail_prep = false;
	serial8250_release_dma(x.up);
}

/*
 * Shut-down with both transfers running: a transmit completion that races
 * the release chains nothing onto the stopped channel, and the next
 * start-up's receive starts a transfer of its own.
 */
static void release_stops_running_transfers(struct ktest *t)
{
	DmaFixture x;
	KTEST_ASSERT(t, x.ok());
	KTEST_ASSERT(t, serial8250_request_dma(x.up) == 0);
	struct circ_buf *xmit = &x.state->xmit;
	xmit->head = 10;
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(x.up), 0);
	KTEST_EXPECT_EQ(t, serial8250_rx_dma(x.up), 0);
	KTEST_ASSERT(t, x.f->ndesc == 2);

	xmit->head = 30; /* more to send once the first transfer is done */
	x.f->complete_on_terminate = 0;
	serial8250_release_dma(x.up);
	KTEST_EXPECT_EQ(t, x.f->ndesc, 2);
	KTEST_EXPECT_EQ(t, x.f->issued[1], 1);
	KTEST_EXPECT(t, !x.dma.tx_running);

	const int before = x.f->ndesc;
	KTEST_ASSERT(t, serial8250_request_dma(x.up) == 0);
	KTEST_EXPECT_EQ(t, serial8250_rx_dma(x.up), 0);
	KTEST_ASSERT(t, x.f->ndesc == before + 1);
	KTEST_EXPECT_EQ(t, x.f->descs[before].dir, DMA_DEV_TO_MEM);
	KTEST_EXPECT(t, x.dma.rx_running);
	serial8250_release_dma(x.up);
}

KTEST_SUITE(serial_dma, KTEST_CASE(channels_are_set_up_and_released),
	    KTEST_CASE(missing_channels_or_abilities_fail_cleanly), KTEST_CASE(transmit_follows_the_ring),
	    KTEST_CASE(transmit_falls_back_to_program), KTEST_CASE(receive_completes_and_flushes),
	    KTEST_CASE(release_stops_running_transfers));
