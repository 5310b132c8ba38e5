/*
 * The HSU DMA block over a register window in memory that the suite plays
 * the hardware on: it reads what the driver programmed, writes the slot
 * sizes and status a controller would, and raises the "interrupts" itself
 * through hsu_dma_do_irq. Checked: the channels a window gives, the four-slot
 * rounds of a long transfer to its completion, the status filter of the
 * interrupt path, residues, pause and resume, a channel error and
 * termination, the configuration's directions, and the slot limits on
 * what a transfer may hold.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dma/hsu.h>
#include <varno/dmaengine.h>
#include <varno/errno.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr unsigned int WINDOW = 0x100, OFFSET = 0x80;
constexpr u32 CR = 0x04, DCR = 0x08, BSR = 0x10, MTSR = 0x14;
constexpr u32 sar(unsigned int i) { return 0x20 + 8 * i; }
constexpr u32 tsr(unsigned int i) { return 0x24 + 8 * i; }

struct Block {
	struct device dev;
	struct device_dma_parameters parms;
	struct hsu_dma_chip chip;
	u32 *regs;
	int completions;
};

void noop_release(struct device *) {}

Block *block_new()
{
	auto *b = static_cast<Block *>(kzalloc(sizeof(Block), GFP_KERNEL));
	if (!b)
		return nullptr;
	b->regs = static_cast<u32 *>(kzalloc(WINDOW, GFP_KERNEL));
	device_initialize(&b->dev);
	dev_set_name(&b->dev, "kthsu");
	b->dev.release = noop_release;
	b->dev.dma_parms = &b->parms;
	if (!b->regs || device_add(&b->dev)) {
		put_device(&b->dev);
		kfree(b->regs);
		kfree(b);
		return nullptr;
	}
	b->chip.dev = &b->dev;
	b->chip.regs = b->regs;
	b->chip.length = WINDOW;
	b->chip.offset = OFFSET;
	if (hsu_dma_probe(&b->chip)) {
		device_del(&b->dev);
		put_device(&b->dev);
		kfree(b->regs);
		kfree(b);
		return nullptr;
	}
	return b;
}

void block_del(Block *b)
{
	hsu_dma_remove(&b->chip);
	device_del(&b->dev);
	put_device(&b->dev); /* frees the controller, device-managed */
	kfree(b->regs);
	kfree(b);
}

u32 reg(Block *b, unsigned int chan, u32 off) { return b->regs[(OFFSET + 64 * chan + off) / 4]; }
void set_reg(Block *b, unsigned int chan, u32 off, u32 v) { b->regs[(OFFSET + 64 * chan + off) / 4] = v; }

struct Want {
	struct device *dev;
	int id;
};

bool filter_chan(struct dma_chan *c, void *param)
{
	const Want *w = static_cast<const Want *>(param);
	return c->device->dev == w->dev && c->chan_id == w->id;
}

struct dma_chan *request(Block *b, int id)
{
	dma_cap_mask_t mask;
	dma_cap_zero(mask);
	dma_cap_set(DMA_SLAVE, mask);
	Want w = { &b->dev, id };
	return __dma_request_channel(&mask, filter_chan, &w);
}

void count_completion(void *param)
{
	static_cast<Block *>(param)->completions++;
}

/* A transfer of n entries of the given lengths at bus addresses 0x10000 + 0x1000 i. */
dma_cookie_t queue(Block *b, struct dma_chan *c, const unsigned int *lens, unsigned int n)
{
	struct scatterlist sg[8] = {};
	for (unsigned int i = 0; i < n; i++) {
		sg[i].dma_address = 0x10000 + 0x1000 * i;
		sg[i].dma_length = lens[i];
	}
	sg_mark_end(&sg[n - 1]);
	const enum dma_transfer_direction dir = c->chan_id & 1 ? DMA_DEV_TO_MEM : DMA_MEM_TO_DEV;
	struct dma_async_tx_descriptor *tx = c->device->device_prep_slave_sg(c, sg, n, dir, DMA_PREP_INTERRUPT, nullptr);
	if (!tx)
		return -ENOMEM;
	tx->callback = count_completion;
	tx->callback_param = b;
	return dmaengine_submit(tx);
}

u32 dcr_for(unsigned int slots)
{
	u32 v = (1u << 15) | (1u << 23);
	for (unsigned int i = 0; i < slots; i++)
		v |= (1u << i) | (1u << (24 + i));
	return v | (1u << (8 + slots - 1)) | (1u << (16 + slots - 1));
}

void window_gives_channels(struct ktest *t)
{
	Block *b = block_new();
	KTEST_ASSERT(t, b);
	KTEST_EXPECT_EQ(t, b->chip.hsu != nullptr, true);
	struct dma_chan *tx = request(b, 0), *rx = request(b, 1);
	KTEST_EXPECT(t, tx && rx);
	KTEST_EXPECT(t, request(b, 2) == nullptr);
	KTEST_EXPECT_EQ(t, b->parms.max_segment_size, 0xffffu);
	if (tx && rx) {
		struct dma_slave_config cfg = {};
		cfg.direction = DMA_MEM_TO_DEV;
		KTEST_EXPECT_EQ(t, dmaengine_slave_config(tx, &cfg), 0);
		cfg.direction = DMA_MEM_TO_MEM;
		KTEST_EXPECT_EQ(t, dmaengine_slave_config(tx, &cfg), -EINVAL);
		/* Even channels transmit, odd ones receive: the control value says which. */
		const unsigned int len = 10;
		queue(b, tx, &len, 1);
		dma_async_issue_pending(tx);
		queue(b, rx, &len, 1);
		dma_async_issue_pending(rx);
		KTEST_EXPECT_EQ(t, reg(b, 0, CR), 1u);
		KTEST_EXPECT_EQ(t, reg(b, 1, CR), 3u);
		tx->device->device_terminate_all(tx);
		rx->device->device_terminate_all(rx);
	}
	if (tx)
		dma_release_channel(tx);
	if (rx)
		dma_release_channel(rx);
	block_del(b);
}

void six_entries_run_in_two_rounds(struct ktest *t)
{
	Block *b = block_new();
	KTEST_ASSERT(t, b);
	struct dma_chan *rx = request(b, 1);
	KTEST_ASSERT(t, rx);
	struct dma_slave_config cfg = {};
	cfg.direction = DMA_DEV_TO_MEM;
	cfg.src_maxburst = 16;
	cfg.dst_addr_width = DMA_SLAVE_BUSWIDTH_4_BYTES;
	cfg.dst_maxburst = 99; /* the other direction's: unused */
	dmaengine_slave_config(rx, &cfg);

	const unsigned int lens[6] = { 100, 101, 102, 103, 104, 105 };
	const dma_cookie_t cookie = queue(b, rx, lens, 6);
	KTEST_ASSERT(t, cookie > 0);
	dma_async_issue_pending(rx);
	KTEST_EXPECT_EQ(t, reg(b, 1, BSR), 16u);
	KTEST_EXPECT_EQ(t, reg(b, 1, MTSR), 4u);
	KTEST_EXPECT_EQ(t, reg(b, 1, DCR), dcr_for(4));
	for (unsigned int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, reg(b, 1, sar(i)), 0x10000u + 0x1000 * i);
		KTEST_EXPECT_EQ(t, reg(b, 1, tsr(i)), lens[i]);
	}
	/* The hardware drains the four slots and interrupts. */
	for (unsigned int i = 0; i < 4; i++)
		set_reg(b, 1, tsr(i), 0);
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 1, 0), 1);
	KTEST_EXPECT_EQ(t, reg(b, 1, DCR), dcr_for(2));
	KTEST_EXPECT_EQ(t, reg(b, 1, sar(0)), 0x14000u);
	KTEST_EXPECT_EQ(t, reg(b, 1, sar(1)), 0x15000u);
	KTEST_EXPECT_EQ(t, reg(b, 1, tsr(1)), 105u);
	KTEST_EXPECT_EQ(t, reg(b, 1, CR), 3u);
	struct dma_tx_state st = {};
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(rx, cookie, &st), DMA_IN_PROGRESS);
	KTEST_EXPECT_EQ(t, st.residue, 104u + 105u);

	set_reg(b, 1, tsr(0), 0);
	set_reg(b, 1, tsr(1), 0);
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 1, 0), 1);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(rx, cookie, nullptr), DMA_COMPLETE);
	/* The callback runs from the channel's tasklet. */
	for (int i = 0; i < 100 && !b->completions; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, b->completions, 1);
	/* Nothing more queued: an interrupt now finds no transfer. */
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 1, 0), 1);

	dma_release_channel(rx);
	block_del(b);
}

void status_filter(struct ktest *t)
{
	Block *b = block_new();
	KTEST_ASSERT(t, b);
	struct Case {
		u32 sr;
		int ret;
		u32 status;
	} const cases[] = {
		{ 0, -EIO, 0 },
		{ 0xf0000, -EIO, 0 },          /* descriptor bits only: not ours */
		{ 0xc0000000, -EIO, 0 },       /* current-descriptor bits only */
		{ 0x100, 1, 0 },               /* a time-out alone */
		{ 0x8000, 0, 0x8000 },         /* a channel error */
		{ 0xc00f8f00, 0, 0x8000 },     /* the error among everything ignored */
		{ 0x20, 0, 0x20 },
	};
	for (const Case &c : cases) {
		set_reg(b, 0, 0, c.sr);
		u32 status = 0xdead;
		KTEST_EXPECT_EQ(t, hsu_dma_get_status(&b->chip, 0, &status), c.ret);
		if (c.ret == 0)
			KTEST_EXPECT_EQ(t, status, c.status);
	}
	u32 status;
	KTEST_EXPECT_EQ(t, hsu_dma_get_status(&b->chip, 2, &status), -EINVAL);
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 2, 0), 0);
	block_del(b);
}

void residue_pause_error_terminate(struct ktest *t)
{
	Block *b = block_new();
	KTEST_ASSERT(t, b);
	struct dma_chan *tx = request(b, 0);
	KTEST_ASSERT(t, tx);
	const unsigned int lens[3] = { 100, 100, 100 }, next[2] = { 7, 8 };
	const dma_cookie_t running = queue(b, tx, lens, 3);
	const dma_cookie_t waiting = queue(b, tx, next, 2);
	dma_async_issue_pending(tx);

	/* The controller moved all but 40 bytes of slot 2. */
	set_reg(b, 0, tsr(0), 0);
	set_reg(b, 0, tsr(1), 0);
	set_reg(b, 0, tsr(2), 40);
	struct dma_tx_state st = {};
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, &st), DMA_IN_PROGRESS);
	KTEST_EXPECT_EQ(t, st.residue, 40u);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, waiting, &st), DMA_IN_PROGRESS);
	KTEST_EXPECT_EQ(t, st.residue, 15u);

	tx->device->device_resume(tx); /* not paused: nothing happens */
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 1u);
	tx->device->device_pause(tx);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 0u);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, nullptr), DMA_PAUSED);
	tx->device->device_resume(tx);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 1u);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, nullptr), DMA_IN_PROGRESS);

	/* A channel error: the transfer stays current, failed, and the channel is not restarted. */
	set_reg(b, 0, CR, 0);
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 0, 0x8000), 1);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, nullptr), DMA_ERROR);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 0u);
	tx->device->device_pause(tx);
	tx->device->device_resume(tx);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, nullptr), DMA_ERROR);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 0u);

	set_reg(b, 0, CR, 1);
	KTEST_EXPECT_EQ(t, tx->device->device_terminate_all(tx), 0);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 0u);
	KTEST_EXPECT_EQ(t, reg(b, 0, DCR), 0u);
	/* Nothing current any more: an interrupt does nothing. */
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 0, 0), 1);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 0u);
	KTEST_EXPECT_EQ(t, b->completions, 0);

	dma_release_channel(tx);
	block_del(b);
}

/*
 * An interrupt raised just before a pause took the channel's lock, handled
 * after it: the channel stays stopped, neither the next slots nor the next
 * transfer start, and the resume takes the step the interrupt would have.
 * Both turns: slots left (six entries), and the last slots done.
 */
void interrupt_behind_a_pause(struct ktest *t)
{
	Block *b = block_new();
	KTEST_ASSERT(t, b);
	struct dma_chan *tx = request(b, 0);
	KTEST_ASSERT(t, tx);
	const unsigned int lens[6] = { 10, 11, 12, 13, 14, 15 }, next[1] = { 7 };
	const dma_cookie_t running = queue(b, tx, lens, 6);
	const dma_cookie_t waiting = queue(b, tx, next, 1);
	KTEST_ASSERT(t, running > 0 && waiting > 0);
	dma_async_issue_pending(tx);
	KTEST_EXPECT_EQ(t, reg(b, 0, DCR), dcr_for(4));

	/* The four slots drained; the pause comes first, then the interrupt. */
	for (unsigned int i = 0; i < 4; i++)
		set_reg(b, 0, tsr(i), 0);
	tx->device->device_pause(tx);
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 0, 0), 1);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 0u);
	KTEST_EXPECT_EQ(t, reg(b, 0, DCR), dcr_for(4));
	struct dma_tx_state st = {};
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, &st), DMA_PAUSED);
	KTEST_EXPECT_EQ(t, st.residue, 14u + 15u);
	tx->device->device_resume(tx);
	KTEST_EXPECT_EQ(t, reg(b, 0, DCR), dcr_for(2));
	KTEST_EXPECT_EQ(t, reg(b, 0, sar(0)), 0x14000u);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 1u);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, nullptr), DMA_IN_PROGRESS);

	/* The last two drained: paused, the transfer is neither completed nor followed. */
	set_reg(b, 0, tsr(0), 0);
	set_reg(b, 0, tsr(1), 0);
	tx->device->device_pause(tx);
	KTEST_EXPECT_EQ(t, hsu_dma_do_irq(&b->chip, 0, 0), 1);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 0u);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, nullptr), DMA_PAUSED);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, waiting, nullptr), DMA_IN_PROGRESS);
	tx->device->device_resume(tx);
	KTEST_EXPECT_EQ(t, dmaengine_tx_status(tx, running, nullptr), DMA_COMPLETE);
	KTEST_EXPECT_EQ(t, reg(b, 0, DCR), dcr_for(1));
	KTEST_EXPECT_EQ(t, reg(b, 0, tsr(0)), 7u);
	KTEST_EXPECT_EQ(t, reg(b, 0, CR), 1u);
	for (int i = 0; i < 100 && !b->completions; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, b->completions, 1);

	KTEST_EXPECT_EQ(t, tx->device->device_terminate_all(tx), 0);
	dma_release_channel(tx);
	block_del(b);
}

/*
 * Lengths and counts the slots cannot hold: a transfer without entries
 * and an entry past the 16-bit slot size are refused, the largest slot
 * size is taken.
 */
void entries_within_slot_limits(struct ktest *t)
{
	Block *b = block_new();
	KTEST_ASSERT(t, b);
	struct dma_chan *tx = request(b, 0);
	KTEST_ASSERT(t, tx);
	struct scatterlist sg[2] = {};
	sg[0].dma_address = 0x10000;
	sg[1].dma_address = 0x20000;
	sg_mark_end(&sg[1]);
	auto prep = [&](unsigned int n) {
		return tx->device->device_prep_slave_sg(tx, sg, n, DMA_MEM_TO_DEV, 0, nullptr);
	};
	KTEST_EXPECT(t, prep(0) == nullptr);
	struct Case {
		unsigned int len0, len1;
		bool taken;
	} const cases[] = {
		{ 0x10000, 1, false },
		{ 1, 0x10000, false },
		{ 0xffffffff, 1, false },
		{ 0xffff, 0xffff, true },
	};
	for (const Case &c : cases) {
		sg[0].dma_length = c.len0;
		sg[1].dma_length = c.len1;
		struct dma_async_tx_descriptor *d = prep(2);
		KTEST_EXPECT_EQ(t, d != nullptr, c.taken);
		if (d)
			dmaengine_submit(d);
	}
	dma_async_issue_pending(tx);
	KTEST_EXPECT_EQ(t, reg(b, 0, tsr(0)), 0xffffu);
	KTEST_EXPECT_EQ(t, reg(b, 0, tsr(1)), 0xffffu);
	KTEST_EXPECT_EQ(t, reg(b, 0, DCR), dcr_for(2));
	tx->device->device_terminate_all(tx);
	dma_release_channel(tx);
	block_del(b);
}

} // namespace

KTEST_SUITE(hsu_dma, KTEST_CASE(window_gives_channels), KTEST_CASE(six_entries_run_in_two_rounds),
	    KTEST_CASE(status_filter), KTEST_CASE(residue_pause_error_terminate),
	    KTEST_CASE(interrupt_behind_a_pause),
	    KTEST_CASE(entries_within_slot_limits));
