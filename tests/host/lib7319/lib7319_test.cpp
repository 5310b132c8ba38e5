/*
 * The 7319 library against a model of the chip: its registers in three
 * pages behind 16 ports, 64 KiB of packet memory, a transmitter the test
 * completes by hand and a receive ring the test fills. The board operations
 * (header read, block input and output, reset) reach the model's memory
 * directly, as a shared-memory board would.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include "../../../drivers/net/ethernet/7319/lib7319.h"
#include "host_unprefix.h"
#include "common/printk_host.h"
#include "lib7319_env.h"

namespace {

constexpr u16 BASE = 0x300;
constexpr int TX_START = 0x40, RX_START = 0x4c, STOP = 0x80;

struct Chip {
	u8 cr = 0x21;
	u8 page0_w[16] = {}; /* as last written in page 0 */
	u8 par[6] = {}, curr = 0, mar[8] = {};
	u8 isr = 0, tsr = 0;
	u8 counters[3] = {};
	u8 mem[65536] = {};
	bool txing = false;
	u8 sticky_isr = 0; /* status bits the chip never lets go */
	int starts = 0;    /* command writes with start and no transmit (one per interrupt pass) */
	struct Sent {
		int page;
		std::vector<u8> bytes;
	};
	std::vector<Sent> sent;

	u8 page() const { return cr >> 6; }

	u8 in(int reg)
	{
		if (reg == 0)
			return (u8)(cr | (txing ? 0x04 : 0));
		if (page() == 1) {
			if (reg >= 1 && reg <= 6)
				return par[reg - 1];
			if (reg == 7)
				return curr;
			return mar[reg - 8];
		}
		switch (reg) {
		case 3: return page0_w[3];
		case 4: return tsr;
		case 7: return (u8)(isr | sticky_isr);
		case 13: case 14: case 15: {
			u8 v = counters[reg - 13];
			counters[reg - 13] = 0;
			return v;
		}
		default: return page0_w[reg];
		}
	}

	void out(int reg, u8 v)
	{
		if (reg == 0) {
			cr = (u8)(v & ~0x04);
			if ((v & 0x06) == 0x02)
				starts++;
			if (v & 0x04) {
				int page = page0_w[4], len = page0_w[5] | page0_w[6] << 8;
				sent.push_back({ page, std::vector<u8>(mem + page * 256, mem + page * 256 + len) });
				txing = true;
			}
			return;
		}
		if (page() == 1) {
			if (reg >= 1 && reg <= 6)
				par[reg - 1] = v;
			else if (reg == 7)
				curr = v;
			else
				mar[reg - 8] = v;
			return;
		}
		if (reg == 7) {
			isr &= (u8)~v;
			return;
		}
		page0_w[reg] = v;
	}

	/* The transmitter finished the frame it was sending. */
	void complete_tx(u8 status = 0x01)
	{
		txing = false;
		tsr = status;
		isr |= 0x02;
	}

	/* A frame lands in the ring at the current page (header status rsr, next page as given). */
	void receive(int count, u8 rsr = 0x01, int next = -1, u8 fill = 0xa5)
	{
		int frame = curr;
		int pages = (count + 255) / 256;
		int nxt = next >= 0 ? next : frame + pages;
		if (next < 0 && nxt >= STOP)
			nxt = RX_START + (nxt - STOP);
		u8 *h = mem + frame * 256;
		h[0] = rsr;
		h[1] = (u8)nxt;
		h[2] = (u8)count;
		h[3] = (u8)(count >> 8);
		for (int i = 4; i < count; i++) {
			int at = frame * 256 + i;
			if (at >= STOP * 256)
				at -= (STOP - RX_START) * 256;
			mem[at] = (u8)(fill + i);
		}
		curr = (u8)nxt;
		isr |= 0x01;
	}
};

Chip *chip;
std::vector<std::vector<u8>> received;
int resets;
std::vector<int> hdr_pages; /* ring pages whose header the library read */

void board_reset(struct net_device *) { resets++; }

void board_get_hdr(struct net_device *, struct e7319_pkt_hdr *hdr, int page)
{
	hdr_pages.push_back(page);
	const u8 *h = chip->mem + page * 256;
	hdr->status = h[0];
	hdr->next = h[1];
	hdr->count = (u16)(h[2] | h[3] << 8);
}

void board_output(struct net_device *, int count, const unsigned char *buf, int start_page)
{
	memcpy(chip->mem + start_page * 256, buf, (size_t)count);
}

void board_input(struct net_device *dev, int count, struct sk_buff *skb, int offset)
{
	struct ei_device *ei = ei_priv(dev);
	for (int i = 0; i < count; i++) {
		int at = offset + i;
		if (at >= ei->stop_page * 256)
			at -= (ei->stop_page - ei->rx_start_page) * 256;
		skb->data[i] = chip->mem[at];
	}
}

} // namespace

extern "C" u32 host_port_in(u16 port, int)
{
	if (port >= BASE && port < BASE + 16)
		return chip->in(port - BASE);
	return 0xff;
}

extern "C" void host_port_out(u16 port, u32 value, int)
{
	if (port >= BASE && port < BASE + 16)
		chip->out(port - BASE, (u8)value);
}

extern "C" void lib7319_env_received(const unsigned char *frame, unsigned int len, unsigned short)
{
	received.emplace_back(frame, frame + len);
}

namespace {

/* A big-endian Ethernet CRC written out bit by bit (the hash's reference). */
u32 ether_crc_reference(const u8 *addr)
{
	u32 crc = 0xffffffff;
	for (int i = 0; i < 6; i++)
		for (int b = 0; b < 8; b++) {
			bool bit = ((addr[i] >> b) & 1) ^ (crc >> 31);
			crc <<= 1;
			if (bit)
				crc ^= 0x04c11db7;
		}
	return crc;
}

class Lib7319 : public ::testing::Test {
protected:
	struct net_device *dev = nullptr;
	struct ei_device *ei = nullptr;

	void SetUp() override
	{
		chip = new Chip();
		received.clear();
		hdr_pages.clear();
		resets = 0;
		lib7319_env = {};
		host_log_reset();
		dev = __alloc_ei_netdev(16);
		ASSERT_NE(dev, nullptr);
		ei = ei_priv(dev);
		dev->base_addr = BASE;
		dev->irq = 9;
		static const u8 mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
		memcpy(dev->dev_addr, mac, 6);
		ei->name = "testboard";
		ei->word16 = 1;
		ei->tx_start_page = TX_START;
		ei->rx_start_page = RX_START;
		ei->stop_page = STOP;
		ei->reset_7319 = board_reset;
		ei->get_7319_hdr = board_get_hdr;
		ei->block_output = board_output;
		ei->block_input = board_input;
		NS7319_init(dev, 0);
		set_bit(__LINK_STATE_START, &dev->state);
		ASSERT_EQ(ei_open(dev), 0);
	}

	void TearDown() override
	{
		free_netdev(dev);
		delete chip;
	}

	netdev_tx_t send(unsigned int len, u8 fill = 0x11)
	{
		struct sk_buff *skb = __netdev_alloc_skb(dev, len, 0);
		memset(skb_put(skb, len), fill, len);
		netdev_tx_t ret = ei_start_xmit(skb, dev);
		if (ret == NETDEV_TX_BUSY)
			__dev_kfree_skb_any(skb, SKB_REASON_DROPPED); /* the caller's to keep */
		return ret;
	}

	void interrupt() { ei_interrupt(9, dev); }
};

TEST_F(Lib7319, OpenProgramsTheChip)
{
	EXPECT_EQ(dev->netdev_ops, &ei_netdev_ops);
	EXPECT_EQ(lib7319_env.ether_setups, 1);
	EXPECT_EQ(chip->page0_w[14], 0x49); /* 16-bit, little-endian */
	EXPECT_EQ(chip->page0_w[1], RX_START);
	EXPECT_EQ(chip->page0_w[2], STOP);
	EXPECT_EQ(chip->page0_w[3], STOP - 1);
	EXPECT_EQ(chip->curr, RX_START);
	EXPECT_EQ(chip->page0_w[15], 0x3f);
	EXPECT_EQ(chip->page0_w[13], 0x00);
	EXPECT_EQ(chip->page0_w[12], 0x04); /* broadcast only: no multicast address */
	EXPECT_EQ(memcmp(chip->par, dev->dev_addr, 6), 0);
	EXPECT_EQ(dev->watchdog_timeo, 50);
	EXPECT_EQ(ei->current_page, RX_START);
	/* Close stops the chip: receiver off, transmitter in loopback, no interrupts. */
	EXPECT_EQ(ei_close(dev), 0);
	EXPECT_EQ(chip->page0_w[12], 0x20);
	EXPECT_EQ(chip->page0_w[13], 0x02);
	EXPECT_EQ(chip->page0_w[15], 0x00);
}

TEST_F(Lib7319, DataConfigurationFollowsTheBoard)
{
	static const struct { bool word16, bigendian; u8 dcr; } cases[] = {
		{ false, false, 0x48 }, { true, false, 0x49 }, { true, true, 0x4b },
	};
	for (const auto &c : cases) {
		ei->word16 = c.word16;
		ei->bigendian = c.bigendian;
		NS7319_init(dev, 0);
		EXPECT_EQ(chip->page0_w[14], c.dcr);
	}
}

TEST_F(Lib7319, ShortFrameIsPaddedAndCountedAs60)
{
	EXPECT_EQ(send(42), NETDEV_TX_OK);
	ASSERT_EQ(chip->sent.size(), 1u);
	EXPECT_EQ(chip->sent[0].page, TX_START);
	ASSERT_EQ(chip->sent[0].bytes.size(), 60u);
	for (int i = 0; i < 60; i++)
		EXPECT_EQ(chip->sent[0].bytes[i], i < 42 ? 0x11 : 0) << i;
	EXPECT_EQ(dev->stats.tx_bytes, 60u);
	EXPECT_EQ(ei->tx1, -1);
	EXPECT_EQ(ei->lasttx, -1);
	EXPECT_EQ(lib7319_env.consumed, 1);
	EXPECT_EQ(lib7319_env.irq_disabled, 0); /* the line is back on */
	EXPECT_EQ(chip->page0_w[15], 0x3f);
}

TEST_F(Lib7319, TwoBuffersThenBusyThenCompletions)
{
	EXPECT_EQ(send(100, 0x21), NETDEV_TX_OK); /* buffer 1, sent at once */
	EXPECT_EQ(send(200, 0x22), NETDEV_TX_OK); /* buffer 2, waits */
	EXPECT_EQ(ei->tx1, -1);
	EXPECT_EQ(ei->tx2, 200);
	EXPECT_EQ(ei->txqueue, 1);
	EXPECT_TRUE(test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, 0)->state));
	EXPECT_EQ(send(300), NETDEV_TX_BUSY); /* no buffer free: the caller keeps it */
	EXPECT_EQ(dev->stats.tx_errors, 1u);
	EXPECT_EQ(lib7319_env.consumed, 2);
	ASSERT_EQ(chip->sent.size(), 1u);

	/* Buffer 1 done: buffer 2 goes out from the completion. */
	chip->complete_tx(0x01);
	interrupt();
	ASSERT_EQ(chip->sent.size(), 2u);
	EXPECT_EQ(chip->sent[1].page, TX_START + 6);
	EXPECT_EQ(chip->sent[1].bytes.size(), 200u);
	EXPECT_EQ(chip->sent[1].bytes[0], 0x22);
	EXPECT_EQ(ei->tx1, 0);
	EXPECT_EQ(ei->tx2, -1);
	EXPECT_EQ(ei->lasttx, 2);
	EXPECT_EQ(dev->stats.tx_packets, 1u);

	/* Buffer 2 done with excess collisions: an aborted transmit. */
	chip->complete_tx(0x08);
	interrupt();
	EXPECT_EQ(ei->lasttx, 10);
	EXPECT_EQ(ei->txing, 0u);
	EXPECT_EQ(ei->txqueue, 0); /* one frame waited, and it went out */
	EXPECT_EQ(dev->stats.tx_packets, 1u);
	EXPECT_EQ(dev->stats.tx_errors, 2u);
	EXPECT_EQ(dev->stats.tx_aborted_errors, 1u);
	EXPECT_EQ(dev->stats.collisions, 16u);
	EXPECT_FALSE(test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, 0)->state));
	EXPECT_EQ(dev->stats.tx_bytes, 300u);
}

TEST_F(Lib7319, ReceiveLengthLimits)
{
	static const struct { int count; bool accepted; } cases[] = {
		{ 63, false }, { 64, true }, { 1522, true }, { 1523, false },
	};
	unsigned long packets = 0, length_errors = 0;
	for (const auto &c : cases) {
		received.clear();
		chip->receive(c.count);
		interrupt();
		packets += c.accepted;
		length_errors += !c.accepted;
		EXPECT_EQ(dev->stats.rx_packets, packets) << c.count;
		EXPECT_EQ(dev->stats.rx_length_errors, length_errors) << c.count;
		if (c.accepted) {
			ASSERT_EQ(received.size(), 1u);
			EXPECT_EQ((int)received[0].size(), c.count - 4);
			EXPECT_EQ(received[0][0], (u8)(0xa5 + 4));
		}
		/* Either way the boundary follows the frame. */
		EXPECT_EQ(ei->current_page, chip->curr);
		EXPECT_EQ(chip->page0_w[3], (u8)(chip->curr - 1));
	}
	EXPECT_EQ(dev->stats.rx_bytes, 60u + 1518u);
	EXPECT_EQ(dev->stats.rx_errors, 2u);
}

TEST_F(Lib7319, FrameAcrossTheRingEndComesInWhole)
{
	/* Move the ring's pointers close to its end. */
	chip->curr = STOP - 2;
	chip->page0_w[3] = STOP - 3;
	chip->receive(700); /* three pages: 0x7e, 0x7f, then 0x4c */
	interrupt();
	ASSERT_EQ(received.size(), 1u);
	ASSERT_EQ(received[0].size(), 696u);
	for (int i = 0; i < 696; i++)
		ASSERT_EQ(received[0][i], (u8)(0xa5 + 4 + i)) << i;
	EXPECT_EQ(ei->current_page, RX_START + 1);
}

TEST_F(Lib7319, GarbageHeaderResynchronises)
{
	chip->receive(100, 0x01, RX_START + 40); /* next disagrees with count */
	u8 chip_curr = chip->curr;
	interrupt();
	EXPECT_EQ(dev->stats.rx_errors, 1u);
	EXPECT_EQ(dev->stats.rx_packets, 0u);
	EXPECT_EQ(ei->current_page, chip_curr);
	EXPECT_EQ(chip->page0_w[3], (u8)(chip_curr - 1));
}

/*
 * Pages below the ring's start are never read as ring pages: a header whose
 * next page is "expected - ring pages" for a frame that did not wrap passes
 * the header check, and a resynchronisation can take a current page the chip
 * gives below the ring. A shared-memory board would read before its ring.
 */
TEST_F(Lib7319, WalkStaysInsideTheRing)
{
	static const struct { const char *what; int next, chip_curr; } cases[] = {
		/* 100 bytes at RX_START: expected next RX_START + 1; this one lies below the ring. */
		{ "next below the ring", RX_START + 1 - (STOP - RX_START), RX_START + 3 },
		/* A garbage next: resynchronised to a current page below the ring. */
		{ "current page below the ring", RX_START + 40, 0x10 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		NS7319_init(dev, 1);
		hdr_pages.clear();
		chip->receive(100, 0x01, c.next);
		chip->curr = (u8)c.chip_curr;
		interrupt();
		/* The chip moves on to a page inside the ring. */
		chip->curr = RX_START + 5;
		chip->isr |= 0x01;
		interrupt();
		ASSERT_FALSE(hdr_pages.empty());
		for (int page : hdr_pages) {
			EXPECT_GE(page, RX_START);
			EXPECT_LT(page, STOP);
		}
		EXPECT_GE(ei->current_page, RX_START);
		EXPECT_LT(ei->current_page, STOP);
	}
}

TEST_F(Lib7319, ChipFlaggedErrorAndAllocationFailure)
{
	chip->receive(100, 0x08 | 0x02); /* FIFO overrun, CRC error */
	interrupt();
	EXPECT_EQ(dev->stats.rx_errors, 1u);
	EXPECT_EQ(dev->stats.rx_fifo_errors, 1u);
	/* No buffer: dropped, and the frame stays in the ring for the next walk. */
	lib7319_env.skb_alloc_fail = true;
	chip->receive(100);
	u8 boundary = chip->page0_w[3];
	interrupt();
	EXPECT_EQ(dev->stats.rx_dropped, 1u);
	EXPECT_EQ(chip->page0_w[3], boundary);
	lib7319_env.skb_alloc_fail = false;
	chip->isr |= 0x01;
	interrupt();
	EXPECT_EQ(dev->stats.rx_packets, 1u);
}

TEST_F(Lib7319, AWalkTakesAtMostNineFrames)
{
	for (int i = 0; i < 12; i++)
		chip->receive(100);
	/* One walk; its acknowledgement clears the receive status, so the loop ends. */
	interrupt();
	EXPECT_EQ(received.size(), 9u);
	chip->isr |= 0x01;
	interrupt();
	EXPECT_EQ(received.size(), 12u);
	EXPECT_EQ(ei->current_page, chip->curr);
}

TEST_F(Lib7319, InterruptLoopStopsAfterElevenPasses)
{
	ei->msg_enable = 0x200; /* interrupt messages */
	chip->sticky_isr = 0x80;
	chip->starts = 0;
	interrupt();
	EXPECT_EQ(chip->starts, 11 + 1); /* one restart per pass, one after the last */
	bool warned = false;
	for (const auto &l : host_log_texts())
		warned |= l.find("Too much work at interrupt, status 0x80") != std::string::npos;
	EXPECT_TRUE(warned);
}

TEST_F(Lib7319, InterruptWhileTransmitPathHoldsTheChip)
{
	ei->irqlock = 1;
	chip->isr = 0x01;
	interrupt();
	EXPECT_EQ(received.size(), 0u);
	bool reported = false;
	for (const auto &l : host_log_texts())
		reported |= l.find("Interrupted while interrupts are masked!") != std::string::npos;
	EXPECT_TRUE(reported);
	ei->irqlock = 0;
}

TEST_F(Lib7319, CountersFoldIntoStatistics)
{
	chip->counters[0] = 3;
	chip->counters[1] = 5;
	chip->counters[2] = 7;
	struct net_device_stats *st = ei_get_stats(dev);
	EXPECT_EQ(st->rx_frame_errors, 3u);
	EXPECT_EQ(st->rx_crc_errors, 5u);
	EXPECT_EQ(st->rx_missed_errors, 7u);
}

TEST_F(Lib7319, MulticastHash)
{
	struct netdev_hw_addr ha = {};
	static const u8 group[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };
	memcpy(ha.addr, group, 6);
	list_add_tail(&ha.list, &dev->mc.list);
	dev->mc.count = 1;
	ei_set_multicast_list(dev);
	u32 crc = ether_crc_reference(group);
	u8 want[8] = {};
	want[crc >> 29] |= (u8)(1u << ((crc >> 26) & 7));
	EXPECT_EQ(memcmp(ei->mcfilter, want, 8), 0);
	EXPECT_EQ(memcmp(chip->mar, want, 8), 0);
	EXPECT_EQ(chip->page0_w[12], 0x0c);

	dev->flags |= IFF_PROMISC;
	ei_set_multicast_list(dev);
	for (u8 b : chip->mar)
		EXPECT_EQ(b, 0xff);
	EXPECT_EQ(chip->page0_w[12], 0x1c);
	list_del(&ha.list);
	dev->mc.count = 0;
}

TEST_F(Lib7319, TimeoutResetsAndRestarts)
{
	EXPECT_EQ(send(100), NETDEV_TX_OK);
	ei_tx_timeout(dev);
	EXPECT_EQ(resets, 1);
	EXPECT_EQ(dev->stats.tx_errors, 1u);
	EXPECT_EQ(ei->interface_num, 1); /* nothing ever sent, no status: the other transceiver */
	EXPECT_EQ(ei->tx1, 0);
	EXPECT_EQ(chip->page0_w[15], 0x3f);
	EXPECT_EQ(lib7319_env.irq_disabled, 0);
}

} // namespace
