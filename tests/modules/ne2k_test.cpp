/*
 * A board driver for an NE2000-compatible ISA card (QEMU's -device ne2k_isa)
 * on the 7319 core library, for the tests only. The board reaches its packet
 * memory through the chip's remote DMA and a 16-bit data port at base+0x10;
 * a read of base+0x1f followed by a write resets it. The station address is
 * in the first 32 bytes of the memory, every byte doubled.
 */
#include "../../drivers/net/ethernet/7319/lib7319.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/string.h>

namespace {

int io = 0x300;
int irq = 9;

constexpr int NE_DATAPORT = 0x10;
constexpr int NE_RESET = 0x1f;
constexpr int NE_IO_EXTENT = 0x20;
constexpr u8 START_PG = 0x40, STOP_PG = 0x80;

struct net_device *ne_dev;

u8 rd(struct net_device *dev, int reg)
{
	return inb((u16)(dev->base_addr + reg));
}

void wr(struct net_device *dev, int reg, u8 v)
{
	outb(v, (u16)(dev->base_addr + reg));
}

/* Waits for the chip to say a remote DMA or a reset is over. */
bool wait_isr(struct net_device *dev, u8 bit)
{
	for (int i = 0; i < 100000; i++)
		if (rd(dev, EN0_ISR) & bit)
			return true;
	return false;
}

void ne_reset(struct net_device *dev)
{
	wr(dev, NE_RESET, rd(dev, NE_RESET));
	if (!wait_isr(dev, ENISR_RESET))
		pr_warn("%s: reset did not complete\n", dev->name);
	wr(dev, EN0_ISR, ENISR_RESET);
}

/* Sets up a remote DMA of count bytes at addr in the given direction. */
void remote_dma(struct net_device *dev, unsigned int addr, unsigned int count, u8 dir)
{
	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_START);
	wr(dev, EN0_ISR, ENISR_RDC);
	wr(dev, EN0_RCNTLO, count & 0xff);
	wr(dev, EN0_RCNTHI, (count >> 8) & 0xff);
	wr(dev, EN0_RSARLO, addr & 0xff);
	wr(dev, EN0_RSARHI, (addr >> 8) & 0xff);
	wr(dev, E7319_CMD, dir | E7319_START);
}

void read_mem(struct net_device *dev, unsigned int addr, u8 *buf, unsigned int count)
{
	unsigned int even = (count + 1) & ~1u;
	remote_dma(dev, addr, even, E7319_RREAD);
	u16 port = (u16)(dev->base_addr + NE_DATAPORT);
	for (unsigned int i = 0; i + 1 < count; i += 2) {
		u16 w = inw(port);
		buf[i] = (u8)w;
		buf[i + 1] = (u8)(w >> 8);
	}
	if (count & 1)
		buf[count - 1] = (u8)inw(port);
	wait_isr(dev, ENISR_RDC);
	wr(dev, EN0_ISR, ENISR_RDC);
}

void ne_get_hdr(struct net_device *dev, struct e7319_pkt_hdr *hdr, int ring_page)
{
	u8 b[4];
	read_mem(dev, (unsigned int)ring_page << 8, b, 4);
	hdr->status = b[0];
	hdr->next = b[1];
	hdr->count = (u16)(b[2] | b[3] << 8);
}

void ne_block_input(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset)
{
	struct ei_device *ei = ei_priv(dev);
	u8 *buf = skb->data;
	int ring_end = ei->stop_page << 8;

	/* A frame that runs past the ring's end continues at its start. */
	if (ring_offset + count > ring_end) {
		int semi = ring_end - ring_offset;
		read_mem(dev, (unsigned int)ring_offset, buf, (unsigned int)semi);
		read_mem(dev, (unsigned int)ei->rx_start_page << 8, buf + semi, (unsigned int)(count - semi));
	} else {
		read_mem(dev, (unsigned int)ring_offset, buf, (unsigned int)count);
	}
}

void ne_block_output(struct net_device *dev, int count, const unsigned char *buf, int start_page)
{
	unsigned int even = ((unsigned int)count + 1) & ~1u;
	remote_dma(dev, (unsigned int)start_page << 8, even, E7319_RWRITE);
	u16 port = (u16)(dev->base_addr + NE_DATAPORT);
	int i = 0;
	for (; i + 1 < count; i += 2)
		outw((u16)(buf[i] | buf[i + 1] << 8), port);
	if (count & 1)
		outw(buf[count - 1], port);
	if (!wait_isr(dev, ENISR_RDC))
		pr_warn("%s: remote DMA write did not complete\n", dev->name);
	wr(dev, EN0_ISR, ENISR_RDC);
}

int ne_probe(struct net_device *dev)
{
	ne_reset(dev);
	/* Byte-wide for the address PROM, then the 16-bit path. */
	wr(dev, E7319_CMD, E7319_NODMA | E7319_PAGE0 | E7319_STOP);
	wr(dev, EN0_DCFG, 0x48);
	wr(dev, EN0_RCNTLO, 0);
	wr(dev, EN0_RCNTHI, 0);
	wr(dev, EN0_IMR, 0);
	wr(dev, EN0_ISR, 0xff);
	wr(dev, EN0_RXCR, 0x20);
	wr(dev, EN0_TXCR, 0x02);
	remote_dma(dev, 0, 32, E7319_RREAD);
	u8 prom[32];
	for (auto &b : prom)
		b = inb((u16)(dev->base_addr + NE_DATAPORT));
	wr(dev, EN0_ISR, ENISR_RDC);
	/* The signature bytes 0x57, doubled like the rest on this card. */
	if (prom[28] != 0x57 || prom[30] != 0x57)
		return -ENODEV;
	for (int i = 0; i < ETH_ALEN; i++)
		dev->dev_addr[i] = prom[2 * i];

	struct ei_device *ei = ei_priv(dev);
	ei->name = "ne2k_test";
	ei->word16 = 1;
	ei->tx_start_page = START_PG;
	ei->rx_start_page = START_PG + TX_PAGES;
	ei->stop_page = STOP_PG;
	ei->reset_7319 = ne_reset;
	ei->get_7319_hdr = ne_get_hdr;
	ei->block_input = ne_block_input;
	ei->block_output = ne_block_output;
	NS7319_init(dev, 0);
	return 0;
}

} // namespace

module_param(io, int, 0444);
module_param(irq, int, 0444);

static int ne2k_test_init(void)
{
	if (!request_region((unsigned long)io, NE_IO_EXTENT, "ne2k_test"))
		return -EBUSY;
	struct net_device *dev = alloc_ei_netdev();
	int err = -ENOMEM;
	if (!dev)
		goto out_region;
	dev->base_addr = (unsigned long)io;
	dev->irq = irq;
	err = ne_probe(dev);
	if (err)
		goto out_free;
	err = request_irq((unsigned int)irq, ei_interrupt, 0, "ne2k_test", dev);
	if (err)
		goto out_free;
	err = register_netdev(dev);
	if (err)
		goto out_irq;
	ne_dev = dev;
	pr_info("%s: NE2000 at %#x, irq %d, %pM\n", dev->name, io, irq, dev->dev_addr);
	return 0;

out_irq:
	free_irq((unsigned int)irq, dev);
out_free:
	free_netdev(dev);
out_region:
	release_region((unsigned long)io, NE_IO_EXTENT);
	return err;
}

static void ne2k_test_exit(void)
{
	unregister_netdev(ne_dev);
	free_irq((unsigned int)irq, ne_dev);
	free_netdev(ne_dev);
	release_region((unsigned long)io, NE_IO_EXTENT);
}

module_init(ne2k_test_init);
module_exit(ne2k_test_exit);

MODULE_LICENSE("GPL");
