/*
 * The NS7319-family Ethernet core library (module 7319) as board drivers
 * see it: the chip's private area behind the net_device, the packet header
 * the chip writes in its receive ring, the chip's registers, and the
 * library's exports.
 *
 * A board driver allocates its device with __alloc_ei_netdev (or
 * alloc_ei_netdev), fills base_addr, irq, the ring layout and the four
 * memory operations, calls NS7319_init (dev, 0) and registers the device;
 * its interrupt line goes to ei_interrupt.
 */
#pragma once
#include <varno/etherdevice.h>
#include <varno/interrupt.h>
#include <varno/spinlock.h>
#include <asm/io.h>

/* What the chip writes at the start of every frame in the receive ring. */
struct e7319_pkt_hdr {
	u8 status; /* the chip's receive status */
	u8 next;   /* page of the following frame */
	u16 count; /* frame length including this header */
};

struct ei_device {
	const char *name;
	void (*reset_7319)(struct net_device *dev);
	void (*get_7319_hdr)(struct net_device *dev, struct e7319_pkt_hdr *hdr, int ring_page);
	void (*block_output)(struct net_device *dev, int count, const unsigned char *buf, int start_page);
	void (*block_input)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
	unsigned long rmem_start;
	unsigned long rmem_end;
	void *mem;
	unsigned char mcfilter[8];
	unsigned open : 1;
	unsigned word16 : 1;    /* 16-bit data path */
	unsigned bigendian : 1; /* with word16: big-endian byte order */
	unsigned txing : 1;     /* the transmitter is busy */
	unsigned irqlock : 1;   /* the transmit path has masked the chip's interrupts */
	unsigned dmaing : 1;
	unsigned char tx_start_page, rx_start_page, stop_page;
	unsigned char current_page;  /* next ring page to read */
	unsigned char interface_num; /* transceiver selector, toggled on time-out */
	unsigned char txqueue;       /* transmits queued behind the busy transmitter */
	short tx1, tx2;              /* buffer states: 0 free, > 0 loaded, -1 being sent */
	short lasttx;
	unsigned char reg0, reg5, saved_irq;
	u32 *reg_offset;
	spinlock_t page_lock; /* the register set and its page selection */
	unsigned long priv;
	u32 msg_enable;
};

/* Message classes of msg_enable. */
#define EI_MSG_PROBE     0x0002
#define EI_MSG_RX_ERR    0x0040
#define EI_MSG_TX_ERR    0x0080
#define EI_MSG_TX_QUEUED 0x0100
#define EI_MSG_INTR      0x0200
#define EI_MSG_RX_STATUS 0x0800

/* Pages of the transmit area at the front of the packet memory. */
#define TX_PAGES 12

/* Registers (offsets from base_addr); see the library for their pages. */
#define E7319_CMD   0x00
#define EN0_STARTPG 0x01
#define EN0_STOPPG  0x02
#define EN0_BOUNDARY 0x03
#define EN0_TSR     0x04 /* read */
#define EN0_TPSR    0x04 /* write */
#define EN0_TCNTLO  0x05
#define EN0_TCNTHI  0x06
#define EN0_ISR     0x07
#define EN0_RSARLO  0x08
#define EN0_RSARHI  0x09
#define EN0_RCNTLO  0x0a
#define EN0_RCNTHI  0x0b
#define EN0_RXCR    0x0c
#define EN0_TXCR    0x0d
#define EN0_COUNTER0 0x0d
#define EN0_DCFG    0x0e
#define EN0_COUNTER1 0x0e
#define EN0_IMR     0x0f
#define EN0_COUNTER2 0x0f
#define EN1_PHYS    0x01
#define EN1_CURPAG  0x07
#define EN1_MULT    0x08

/* Command register bits. */
#define E7319_STOP   0x01
#define E7319_START  0x02
#define E7319_TRANS  0x04
#define E7319_RREAD  0x08
#define E7319_RWRITE 0x10
#define E7319_NODMA  0x20
#define E7319_PAGE0  0x00
#define E7319_PAGE1  0x40

/* Interrupt status bits. */
#define ENISR_RX       0x01
#define ENISR_TX       0x02
#define ENISR_RX_ERR   0x04
#define ENISR_TX_ERR   0x08
#define ENISR_OVER     0x10
#define ENISR_COUNTERS 0x20
#define ENISR_RDC      0x40
#define ENISR_RESET    0x80
#define ENISR_ALL      0x3f

/* Transmit status bits. */
#define ENTSR_PTX 0x01
#define ENTSR_COL 0x04
#define ENTSR_ABT 0x08
#define ENTSR_CRS 0x10
#define ENTSR_FU  0x20
#define ENTSR_CDH 0x40
#define ENTSR_OWC 0x80

/* Receive status bits. */
#define ENRSR_RXOK 0x01
#define ENRSR_FO   0x08
#define ENRSR_PHY  0x20

static inline struct ei_device *ei_priv(const struct net_device *dev)
{
	return (struct ei_device *)netdev_priv(dev);
}

extern "C" {
extern const struct net_device_ops ei_netdev_ops;
int ei_open(struct net_device *dev);
int ei_close(struct net_device *dev);
netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
void ei_tx_timeout(struct net_device *dev);
void ei_set_multicast_list(struct net_device *dev);
struct net_device_stats *ei_get_stats(struct net_device *dev);
void ei_poll(struct net_device *dev);
irqreturn_t ei_interrupt(int irq, void *dev_id);
struct net_device *__alloc_ei_netdev(int size);
void NS7319_init(struct net_device *dev, int startp);
}

static inline struct net_device *alloc_ei_netdev(void)
{
	return __alloc_ei_netdev(0);
}
