/*
 * The NS7319-family Ethernet core library: everything about the chip that
 * does not depend on how a board reaches its packet memory. The chip has
 * three register pages behind 16 ports, a receive ring in its 256-byte-page
 * packet memory and a transmit area of 12 pages (two buffers of 6) in front
 * of the ring.
 *
 * page_lock owns the register set: the page selection in the command
 * register is shared state. The transmit path masks the chip's interrupts
 * and disables the device's line while it loads a frame (a slow copy), and
 * the interrupt handler refuses to run while irqlock says so.
 */
#include "lib7319.h"
#include <varno/crc32.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/sch_generic.h>
#include <varno/string.h>

namespace {

// Drives the chip for board drivers that supply the memory copies: it starts and stops it, loads
// and sends frames, walks the receive ring and answers interrupts. A frame enters at
// ei_start_xmit, is copied into one of two transmit buffers and is sent at once, or left for
// ei_tx_intr to send when the other buffer completes. Received frames go from the ring through
// ei_receive to netif_rx. tx1, tx2 and txing link the two transmit sides under page_lock. Code
// that selects register page 1 goes back to page 0 before it releases the lock.
unsigned int msg_enable;

/* Passes of the interrupt loop: a pass counter must stay below this. */
constexpr int MAX_SERVICE = 12;
/* Frames one receive walk takes at most. */
constexpr int RX_BUDGET = 9;

// The same offset names different registers on different pages, and for reads and writes: 0x07 is
// EN0_ISR on page 0 but EN1_CURPAG on page 1. The right page must be selected before the call.
inline u8 rd(struct net_device *dev, int reg)
{
	return inb_p((u16)(dev->base_addr + reg));
}

inline void wr(struct net_device *dev, int reg, u8 v)
{
	outb_p(v, (u16)(dev->base_addr + reg));
}

#define ei_dbg(ei, cls, dev, fmt, ...)                                                  \
	do {                                                                            \
		if ((ei)->msg_enable & (cls))                                           \
			printk(KERN_DEBUG "%s: " fmt, (dev)->name, ##__VA_ARGS__);     \
	} while (0)

inline struct netdev_queue *txq0(struct net_device *dev)
{
	return netdev_get_tx_queue(dev, 0);
}

// Clears the stop bit without scheduling the queue, which is enough inside ei_start_xmit and on
// open; wake_queue is for restarts from outside the transmit path.
inline void start_queue(struct net_device *dev)
{
	clear_bit(__QUEUE_STATE_DRV_XOFF, &txq0(dev)->state);
}

inline void stop_queue(struct net_device *dev)
{
	netif_tx_stop_queue(txq0(dev));
}

inline void wake_queue(struct net_device *dev)
{
	netif_tx_wake_queue(txq0(dev));
}

/* The chip's three error counters into the device's statistics. */
void fold_counters(struct net_device *dev)
{
	// Each value read is added whole, not as a difference from the last one. Page 0 must be
	// selected, and these offsets reach other registers when written (0x0f is the interrupt mask).
	dev->stats.rx_frame_errors += rd(dev, EN0_COUNTER0);
	dev->stats.rx_crc_errors += rd(dev, EN0_COUNTER1);
	dev->stats.rx_missed_errors += rd(dev, EN0_COUNTER2);
}

// Expects the frame already in packet memory at start_page. The caller keeps the buffer states;
// this only loads the registers and gives the command.
void NS7319_trigger_send(struct net_device *dev, unsigned int length, int start_page)
{
	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0);
	if (rd(dev, E7319_CMD) & E7319_TRANS) {
		pr_warn("%s: trigger_send() called with the transmitter busy\n", dev->name);
		return;
	}
	// The length goes out in two bytes: 1514 is 0x05ea, so 0xea is written low and 0x05 high.
	wr(dev, EN0_TCNTLO, length & 0xff);
	wr(dev, EN0_TCNTHI, (length >> 8) & 0xff);
	wr(dev, EN0_TPSR, (u8)start_page);
	wr(dev, E7319_CMD, E7319_NODMA | E7319_TRANS | E7319_START);
}

/* The big-endian Ethernet CRC of an address: the reflected CRC, bit-reversed. */
u32 ether_crc_be(const u8 *addr)
{
	u32 le = crc32_le(~0u, addr, ETH_ALEN);
	u32 be = 0;
	for (int i = 0; i < 32; i++)
		if (le & (1u << i))
			be |= 1u << (31 - i);
	return be;
}

/* Caller holds page_lock. */
void do_set_multicast_list(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);

	if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
		memset(ei->mcfilter, 0xff, sizeof(ei->mcfilter));
	} else {
		memset(ei->mcfilter, 0, sizeof(ei->mcfilter));
		struct netdev_hw_addr *ha;
		list_for_each_entry(ha, &dev->mc.list, list) {
			u32 crc = ether_crc_be(ha->addr);
			// The top six CRC bits pick one of 64 filter bits: the upper three the byte, the lower
			// three the bit. A CRC of 0xa8000000 gives byte 5 and bit 2, so mcfilter[5] gains
			// 0x04.
			ei->mcfilter[crc >> 29] |= (u8)(1u << ((crc >> 26) & 7));
		}
	}

	/* Multicast reception stays off while the table changes. */
	if (netif_running(dev))
		wr(dev, EN0_RXCR, 0x04);
	// The eight filter bytes lie at offsets 0x08 to 0x0f of page 1. With page 0 still selected the
	// last of them would land in the interrupt mask register.
	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE1);
	for (int i = 0; i < 8; i++)
		wr(dev, EN1_MULT + i, ei->mcfilter[i]);
	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0);

	if (dev->flags & IFF_PROMISC)
		wr(dev, EN0_RXCR, 0x1c);
	else if ((dev->flags & IFF_ALLMULTI) || dev->mc.count)
		wr(dev, EN0_RXCR, 0x0c);
	else
		wr(dev, EN0_RXCR, 0x04);
}

/* Caller holds page_lock. */
void __NS7319_init(struct net_device *dev, int startp)
{
	// Programs the chip from a full stop, in both directions: with startp zero it stays stopped
	// with its interrupts masked, with startp set it ends up running. Both buffer states are
	// zeroed, so frames still loaded for sending are forgotten.
	struct ei_device *ei = ei_priv(dev);
	u8 dcfg = 0x48;
	if (ei->word16)
		dcfg = ei->bigendian ? 0x4b : 0x49;

	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_STOP);
	wr(dev, EN0_DCFG, dcfg);
	wr(dev, EN0_RCNTLO, 0);
	wr(dev, EN0_RCNTHI, 0);
	wr(dev, EN0_RXCR, 0x20);
	wr(dev, EN0_TXCR, 0x02);
	wr(dev, EN0_TPSR, ei->tx_start_page);
	ei->tx1 = ei->tx2 = 0;
	wr(dev, EN0_STARTPG, ei->rx_start_page);
	// The boundary trails the next page to read by one. With a ring from 0x4c to 0x80 it starts at
	// 0x7f; ei_receive adds one, gets 0x80, wraps to 0x4c, finds that equal to the chip's current
	// page and sees an empty ring.
	wr(dev, EN0_BOUNDARY, (u8)(ei->stop_page - 1));
	ei->current_page = ei->rx_start_page;
	wr(dev, EN0_STOPPG, ei->stop_page);
	wr(dev, EN0_ISR, 0xff);
	wr(dev, EN0_IMR, 0);

	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE1 | E7319_STOP);
	for (int i = 0; i < 6; i++) {
		wr(dev, EN1_PHYS + i, dev->dev_addr[i]);
		if ((ei->msg_enable & EI_MSG_PROBE) && rd(dev, EN1_PHYS + i) != dev->dev_addr[i])
			pr_err("%s: Hw. address read/write mismap %d\n", dev->name, i);
	}
	wr(dev, EN1_CURPAG, ei->rx_start_page);
	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_STOP);

	ei->txing = 0;
	ei->tx1 = ei->tx2 = 0;
	if (startp) {
		// Old status is cleared before the mask is opened, so that nothing left from before the
		// stop raises an interrupt.
		wr(dev, EN0_ISR, 0xff);
		wr(dev, EN0_IMR, ENISR_ALL);
		wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_START);
		wr(dev, EN0_TXCR, 0x00);
		wr(dev, EN0_RXCR, 0x04);
		do_set_multicast_list(dev);
	}
}

/* Transmit completion. Caller holds page_lock. */
void ei_tx_intr(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	// Read before the next frame is triggered, so that it is still the finished frame's status.
	int status = rd(dev, EN0_TSR);

	// Acknowledged before the second buffer is started; done afterwards, it could wipe out that
	// frame's own completion.
	wr(dev, EN0_ISR, ENISR_TX);
	/* Only a frame that waited behind the busy transmitter was counted. */
	if (ei->txqueue)
		ei->txqueue--;

	if (ei->tx1 < 0) {
		if (ei->lasttx != 1 && ei->lasttx != -1)
			pr_err("%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx, ei->tx1);
		ei->tx1 = 0;
		// The other buffer was loaded meanwhile. With tx1 = -1 and tx2 = 700, tx1 becomes 0, 700
		// bytes are sent from the second buffer, and tx2 becomes -1.
		if (ei->tx2 > 0) {
			ei->txing = 1;
			NS7319_trigger_send(dev, ei->tx2, ei->tx_start_page + 6);
			txq0(dev)->trans_start = jiffies;
			ei->tx2 = -1;
			ei->lasttx = 2;
		} else {
			// 20 and 10 record that buffer 1 or buffer 2 finished with nothing waiting in the
			// other one. ei_start_xmit sees txing clear and starts its next frame itself.
			ei->lasttx = 20;
			ei->txing = 0;
		}
	} else if (ei->tx2 < 0) {
		if (ei->lasttx != 2 && ei->lasttx != -2)
			pr_err("%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx, ei->tx2);
		ei->tx2 = 0;
		if (ei->tx1 > 0) {
			ei->txing = 1;
			NS7319_trigger_send(dev, ei->tx1, ei->tx_start_page);
			txq0(dev)->trans_start = jiffies;
			ei->tx1 = -1;
			ei->lasttx = 1;
		} else {
			ei->lasttx = 10;
			ei->txing = 0;
		}
	}

	if (status & ENTSR_COL)
		dev->stats.collisions++;
	if (status & ENTSR_PTX) {
		dev->stats.tx_packets++;
	} else {
		dev->stats.tx_errors++;
		if (status & ENTSR_ABT) {
			dev->stats.tx_aborted_errors++;
			// Ethernet gives a frame up after 16 attempts that collided, so an abort stands for
			// that many collisions.
			dev->stats.collisions += 16;
		}
		if (status & ENTSR_CRS)
			dev->stats.tx_carrier_errors++;
		if (status & ENTSR_FU)
			dev->stats.tx_fifo_errors++;
		if (status & ENTSR_CDH)
			dev->stats.tx_heartbeat_errors++;
		if (status & ENTSR_OWC)
			dev->stats.tx_window_errors++;
	}
	// A buffer has come free, so a queue that was stopped with both in use can run again.
	wake_queue(dev);
}

void ei_tx_err(struct net_device *dev)
{
	u8 txsr = rd(dev, EN0_TSR);

	wr(dev, EN0_ISR, ENISR_TX_ERR);
	// An abort or an underrun ends the frame, so ei_tx_intr must free the buffer and start the
	// next one; it also does the error counting, which is why the other branch alone counts here.
	if (txsr & (ENTSR_ABT | ENTSR_FU)) {
		ei_tx_intr(dev);
	} else {
		dev->stats.tx_errors++;
		if (txsr & ENTSR_CRS)
			dev->stats.tx_carrier_errors++;
		if (txsr & ENTSR_CDH)
			dev->stats.tx_heartbeat_errors++;
		if (txsr & ENTSR_OWC)
			dev->stats.tx_window_errors++;
	}
}

/* The receive ring walk. Caller holds page_lock. */
void ei_receive(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	const int num_rx_pages = ei->stop_page - ei->rx_start_page;

	for (int rx_pkt_count = 0; rx_pkt_count < RX_BUDGET; rx_pkt_count++) {
		wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE1);
		// The current page can be read on page 1 only, and the boundary read below needs page 0
		// again: offset 0x03 on page 1 is a byte of the station address.
		u8 rxing_page = rd(dev, EN1_CURPAG);
		wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0);

		/*
		 * Only pages of the ring are read: past its end, or below its start
		 * after a resynchronisation to a current page the chip gave
		 * outside it, the walk starts again at the ring's first page.
		 */
		u8 this_frame = (u8)(rd(dev, EN0_BOUNDARY) + 1);
		if (this_frame >= ei->stop_page || this_frame < ei->rx_start_page)
			this_frame = ei->rx_start_page;

		/* A board still starting reads 0 here and 0xff as the current page. */
		if ((ei->msg_enable & EI_MSG_RX_STATUS) && this_frame != ei->current_page &&
		    (this_frame != 0 || rxing_page != 0xff))
			printk(KERN_DEBUG "%s: mismatched read page pointers %2x vs %2x\n", dev->name,
			       this_frame, ei->current_page);

		if (this_frame == rxing_page)
			break;

		struct e7319_pkt_hdr rx_frame;
		ei->get_7319_hdr(dev, &rx_frame, this_frame);
		// The count includes the 4-byte header, so 64 gives the smallest accepted frame, 60, and
		// 1522 the largest, 1518. A count below 4 turns negative and fails the same size test.
		int pkt_len = rx_frame.count - (int)sizeof(rx_frame);
		// The page after the frame, worked out from its length, is checked against the header's
		// own link. A count of 1522 (0x5f2) at page 0x50 gives 0x56, and 0x57 passes too. In a
		// ring from 0x4c to 0x80, a frame at 0x7c gives 0x82, which wraps by 0x34 pages to 0x4e.
		u8 next_frame = (u8)(this_frame + 1 + (rx_frame.count >> 8));

		if (rx_frame.next != next_frame && rx_frame.next != next_frame + 1 &&
		    rx_frame.next != next_frame - num_rx_pages &&
		    rx_frame.next != next_frame + 1 - num_rx_pages) {
			/* A garbage header: take up from where the chip writes now. */
			ei->current_page = rxing_page;
			// Whatever lay between the bad header and the chip's write page is skipped, since no
			// link in it can be followed. The next pass then normally finds the ring empty and
			// ends.
			wr(dev, EN0_BOUNDARY, (u8)(ei->current_page - 1));
			dev->stats.rx_errors++;
			continue;
		}

		if (pkt_len < 60 || pkt_len > 1518) {
			ei_dbg(ei, EI_MSG_RX_STATUS, dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n",
			       rx_frame.count, rx_frame.status, rx_frame.next);
			dev->stats.rx_errors++;
			dev->stats.rx_length_errors++;
		} else if ((rx_frame.status & 0x0f) == ENRSR_RXOK) {
			struct sk_buff *skb = netdev_alloc_skb(dev, pkt_len + 2);
			if (!skb) {
				ei_dbg(ei, EI_MSG_RX_ERR, dev, "Couldn't allocate a sk_buff of size %d\n",
				       pkt_len);
				dev->stats.rx_dropped++;
				// The boundary has not moved, so the frame stays in the ring and the next walk
				// begins with it again.
				break;
			}
			skb_reserve(skb, 2); /* aligns the network header */
			skb_put(skb, pkt_len);
			// The offset is the byte address of the data in packet memory: page 0x4c gives 0x4c04.
			// A frame may run over the ring's end, and the walk does not split the copy for that.
			ei->block_input(dev, pkt_len, skb, this_frame * 256 + (int)sizeof(rx_frame));
			skb->protocol = eth_type_trans(skb, dev);
			netif_rx(skb);
			dev->stats.rx_packets++;
			dev->stats.rx_bytes += pkt_len;
			if (rx_frame.status & ENRSR_PHY)
				dev->stats.multicast++;
		} else {
			ei_dbg(ei, EI_MSG_RX_ERR, dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n",
			       rx_frame.status, rx_frame.next, rx_frame.count);
			dev->stats.rx_errors++;
			if (rx_frame.status & ENRSR_FO)
				dev->stats.rx_fifo_errors++;
		}
		/*
		 * The header check takes "expected - ring pages" for a frame that
		 * wrapped; for one that did not, that page lies below the ring.
		 */
		next_frame = rx_frame.next;
		if (next_frame >= ei->stop_page || next_frame < ei->rx_start_page) {
			pr_notice("%s: next frame inconsistency, %#2x\n", dev->name, next_frame);
			next_frame = ei->rx_start_page;
		}
		ei->current_page = next_frame;
		// Hands the frame's pages back to the chip, so it must come after block_input has copied
		// them. One is subtracted because the walk adds one when it reads the boundary.
		wr(dev, EN0_BOUNDARY, (u8)(next_frame - 1));
	}
	wr(dev, EN0_ISR, ENISR_RX | ENISR_RX_ERR);
}

/* The receiver overran the ring: stop, drain, restart. Caller holds page_lock. */
void ei_rx_overrun(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	// Must be read before the stop command below rewrites the register.
	bool was_txing = rd(dev, E7319_CMD) & E7319_TRANS;
	bool must_resend = false;

	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_STOP);
	ei_dbg(ei, EI_MSG_RX_ERR, dev, "Receiver overrun\n");
	dev->stats.rx_over_errors++;
	for (int i = 0; i < 10; i++)
		mdelay(1);
	wr(dev, EN0_RCNTLO, 0);
	wr(dev, EN0_RCNTHI, 0);
	// A frame was going out and neither completion bit is set, so the stop cut it short. Had one
	// been set, the interrupt loop would handle the completion and a resend would duplicate the
	// frame.
	if (was_txing && !(rd(dev, EN0_ISR) & (ENISR_TX | ENISR_TX_ERR)))
		must_resend = true;
	wr(dev, EN0_TXCR, 0x02);
	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_START);
	ei_receive(dev);
	wr(dev, EN0_ISR, ENISR_OVER);
	wr(dev, EN0_TXCR, 0x00);
	// The transmit page and length registers have not been touched since, so the command alone
	// sends the same frame again.
	if (must_resend)
		wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_START | E7319_TRANS);
}

irqreturn_t __ei_interrupt(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	int nr_serviced = 0;
	u8 interrupts;

	spin_lock(&ei->page_lock);
	if (ei->irqlock) {
		pr_err("%s: Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", dev->name,
		       rd(dev, EN0_ISR), rd(dev, EN0_IMR));
		spin_unlock(&ei->page_lock);
		return IRQ_NONE;
	}

	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0);
	ei_dbg(ei, EI_MSG_INTR, dev, "interrupt(isr=%#2.2x)\n", rd(dev, EN0_ISR));

	// The counter goes up only when some status is set, so an interrupt with none leaves it at 0
	// and is reported as not ours. Since it must stay below 12, at most 11 passes do work.
	while ((interrupts = rd(dev, EN0_ISR)) != 0 && ++nr_serviced < MAX_SERVICE) {
		if (!netif_running(dev)) {
			pr_warn("%s: interrupt from stopped card\n", dev->name);
			wr(dev, EN0_ISR, interrupts);
			interrupts = 0;
			break;
		}
		// ei_rx_overrun walks the ring itself, and that walk acknowledges the plain receive bits,
		// so the two cases exclude each other.
		if (interrupts & ENISR_OVER)
			ei_rx_overrun(dev);
		else if (interrupts & (ENISR_RX | ENISR_RX_ERR))
			ei_receive(dev);

		// If both transmit bits are set, the completion is taken first and the error bit stays
		// pending for the next pass.
		if (interrupts & ENISR_TX)
			ei_tx_intr(dev);
		else if (interrupts & ENISR_TX_ERR)
			ei_tx_err(dev);

		if (interrupts & ENISR_COUNTERS) {
			fold_counters(dev);
			wr(dev, EN0_ISR, ENISR_COUNTERS);
		}
		if (interrupts & ENISR_RDC)
			wr(dev, EN0_ISR, ENISR_RDC);
		wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_START);
	}

	if (interrupts && (ei->msg_enable & EI_MSG_INTR)) {
		wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_START);
		if (nr_serviced >= MAX_SERVICE && interrupts != 0xff)
			pr_warn("%s: Too much work at interrupt, status %#2.2x\n", dev->name, interrupts);
		wr(dev, EN0_ISR, ENISR_ALL);
	}
	spin_unlock(&ei->page_lock);
	return IRQ_RETVAL(nr_serviced > 0);
}

/* The per-device set-up alloc_netdev runs. */
void ethdev_setup(struct net_device *dev)
{
	static bool banner_done;

	if ((msg_enable & 1) && !banner_done) {
		banner_done = true;
		pr_info("NS7319 core library for 8-bit Ethernet controllers\n");
	}
	ether_setup(dev);
	// The lock lives in the private area and must be ready before a board driver can reach any
	// entry point that takes it.
	spin_lock_init(&ei_priv(dev)->page_lock);
}

} // namespace

extern "C" int ei_open(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	unsigned long flags;

	// A time-out the board driver has already set is kept; the default is a fifth of a second.
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = HZ / 5;
	spin_lock_irqsave(&ei->page_lock, flags);
	__NS7319_init(dev, 1);
	start_queue(dev);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	ei->irqlock = 0;
	return 0;
}
EXPORT_SYMBOL(ei_open);

extern "C" int ei_close(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	unsigned long flags;

	spin_lock_irqsave(&ei->page_lock, flags);
	// Startp 0 leaves the chip stopped and masked, and the lock keeps a handler on another
	// processor from working on half-reset registers.
	__NS7319_init(dev, 0);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	stop_queue(dev);
	return 0;
}
EXPORT_SYMBOL(ei_close);

extern "C" netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	int send_length = skb->len, output_page;
	unsigned long flags;
	unsigned char buf[ETH_ZLEN];

	/* The board copies one contiguous frame: gather a fragmented one first. */
	if (skb_linearize(skb)) {
		dev->stats.tx_dropped++;
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	const unsigned char *data = skb->data;
	// Short frames are padded with zeroes in a local buffer, so the packet itself is unchanged and
	// no old stack bytes reach the wire. A 42-byte frame gets 18 zero bytes.
	if (skb->len < ETH_ZLEN) {
		memset(buf, 0, ETH_ZLEN);
		memcpy(buf, skb->data, skb->len);
		send_length = ETH_ZLEN;
		data = buf;
	}

	/* Mask the chip and the line while the (slow) copy to the board runs. */
	spin_lock_irqsave(&ei->page_lock, flags);
	// The lock is needed for this one write: if another processor had page 1 selected, offset 0x0f
	// would be the last multicast filter byte and the chip would stay unmasked.
	wr(dev, EN0_IMR, 0x00);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	// Does not wait for a handler already running; taking page_lock next does that. With the line
	// off, the plain spin_lock cannot be deadlocked by this device's handler, and other interrupts
	// stay enabled during the copy.
	disable_irq_nosync(dev->irq);
	spin_lock(&ei->page_lock);
	// Both ways out clear this again before they release page_lock.
	ei->irqlock = 1;

	if (ei->tx1 == 0) {
		output_page = ei->tx_start_page;
		ei->tx1 = (short)send_length;
		if ((ei->msg_enable & EI_MSG_TX_QUEUED) && ei->tx2 > 0)
			printk(KERN_DEBUG "%s: idle transmitter tx2=%d, lasttx=%d, txing=%d\n", dev->name,
			       ei->tx2, ei->lasttx, ei->txing);
	} else if (ei->tx2 == 0) {
		output_page = ei->tx_start_page + TX_PAGES / 2;
		ei->tx2 = (short)send_length;
		if ((ei->msg_enable & EI_MSG_TX_QUEUED) && ei->tx1 > 0)
			printk(KERN_DEBUG "%s: idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", dev->name,
			       ei->tx1, ei->lasttx, ei->txing);
	} else {
		ei_dbg(ei, EI_MSG_TX_ERR, dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1,
		       ei->tx2, ei->lasttx);
		// The packet is not freed here: on NETDEV_TX_BUSY it still belongs to the caller, which
		// offers it again later.
		ei->irqlock = 0;
		stop_queue(dev);
		wr(dev, EN0_IMR, ENISR_ALL);
		spin_unlock(&ei->page_lock);
		enable_irq(dev->irq);
		dev->stats.tx_errors++;
		return NETDEV_TX_BUSY;
	}

	ei->block_output(dev, send_length, data, output_page);

	// An idle transmitter is started at once and the buffer goes from loaded to -1. Otherwise its
	// positive length stays as the mark by which ei_tx_intr finds it.
	if (!ei->txing) {
		ei->txing = 1;
		NS7319_trigger_send(dev, send_length, output_page);
		if (output_page == ei->tx_start_page) {
			ei->tx1 = -1;
			ei->lasttx = -1;
		} else {
			ei->tx2 = -1;
			ei->lasttx = -2;
		}
	} else {
		ei->txqueue++;
	}

	if (ei->tx1 && ei->tx2)
		stop_queue(dev);
	else
		start_queue(dev);

	ei->irqlock = 0;
	wr(dev, EN0_IMR, ENISR_ALL);
	spin_unlock(&ei->page_lock);
	enable_irq(dev->irq);
	// The frame is in packet memory by now, so the packet can go before the transmission ends. The
	// byte count includes any padding.
	dev_consume_skb_any(skb);
	dev->stats.tx_bytes += send_length;
	return NETDEV_TX_OK;
}
EXPORT_SYMBOL(ei_start_xmit);

extern "C" void ei_tx_timeout(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	unsigned long flags;

	dev->stats.tx_errors++;
	spin_lock_irqsave(&ei->page_lock, flags);
	int txsr = rd(dev, EN0_TSR);
	int isr = rd(dev, EN0_ISR);
	spin_unlock_irqrestore(&ei->page_lock, flags);

	ei_dbg(ei, EI_MSG_TX_ERR, dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
	       (txsr & ENTSR_ABT) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?",
	       txsr, isr, (int)(jiffies - txq0(dev)->trans_start));

	/* Nothing ever went out: perhaps the other transceiver is the one wired. */
	if (!isr && !dev->stats.tx_packets)
		ei->interface_num ^= 1;

	disable_irq_nosync(dev->irq);
	spin_lock(&ei->page_lock);
	// The board's reset comes first because it may lose the register contents that the
	// initialisation then writes. Frames in either buffer are dropped, so the queue can be woken
	// below.
	ei->reset_7319(dev);
	__NS7319_init(dev, 1);
	spin_unlock(&ei->page_lock);
	enable_irq(dev->irq);
	wake_queue(dev);
}
EXPORT_SYMBOL(ei_tx_timeout);

extern "C" void ei_set_multicast_list(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	unsigned long flags;

	spin_lock_irqsave(&ei->page_lock, flags);
	do_set_multicast_list(dev);
	spin_unlock_irqrestore(&ei->page_lock, flags);
}
EXPORT_SYMBOL(ei_set_multicast_list);

extern "C" struct net_device_stats *ei_get_stats(struct net_device *dev)
{
	struct ei_device *ei = ei_priv(dev);
	unsigned long flags;

	// The chip's counters are read only while the interface runs; a stopped device returns what
	// was gathered so far.
	if (netif_running(dev)) {
		spin_lock_irqsave(&ei->page_lock, flags);
		fold_counters(dev);
		spin_unlock_irqrestore(&ei->page_lock, flags);
	}
	return &dev->stats;
}
EXPORT_SYMBOL(ei_get_stats);

extern "C" irqreturn_t ei_interrupt(int, void *dev_id)
{
	return __ei_interrupt((struct net_device *)dev_id);
}
EXPORT_SYMBOL(ei_interrupt);

extern "C" void ei_poll(struct net_device *dev)
{
	// __ei_interrupt takes page_lock without disabling local interrupts, so the line must be off
	// here, or the real handler could interrupt this call and spin on the same lock.
	disable_irq(dev->irq);
	__ei_interrupt(dev);
	enable_irq(dev->irq);
}
EXPORT_SYMBOL(ei_poll);

// Takes no lock itself: the caller must hold page_lock or be the device's sole user, as a board
// driver is before registration.
extern "C" void NS7319_init(struct net_device *dev, int startp)
{
	__NS7319_init(dev, startp);
}
EXPORT_SYMBOL(NS7319_init);

extern "C" const struct net_device_ops ei_netdev_ops = {
	.ndo_open = ei_open,
	.ndo_stop = ei_close,
	.ndo_start_xmit = ei_start_xmit,
	.ndo_set_rx_mode = ei_set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_tx_timeout = ei_tx_timeout,
	.ndo_get_stats = ei_get_stats,
	.ndo_poll_controller = ei_poll,
};
EXPORT_SYMBOL(ei_netdev_ops);

// The size is the board driver's own room, added behind struct ei_device in one private area. The
// default operations are set at once and a board driver may replace them before registering; a
// failed allocation returns null.
extern "C" struct net_device *__alloc_ei_netdev(int size)
{
	struct net_device *dev = alloc_netdev((int)sizeof(struct ei_device) + size, "eth%d",
					      NET_NAME_UNKNOWN, ethdev_setup);
	if (dev)
		dev->netdev_ops = &ei_netdev_ops;
	return dev;
}
EXPORT_SYMBOL(__alloc_ei_netdev);

module_param(msg_enable, uint, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see varno/netdevice.h for bitmap)");

/* The library has nothing to set up or tear down of its own. */
static int lib7319_init(void)
{
	return 0;
}

static void lib7319_exit(void)
{
}

module_init(lib7319_init);
module_exit(lib7319_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("NS7319-family Ethernet core library");
