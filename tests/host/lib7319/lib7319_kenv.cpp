/*
 * Kernel-side environment of the 7319 library tests: the few device-layer
 * and socket-buffer services the library calls, as recorders. Received
 * frames, freed buffers, queue wake-ups and interrupt-line switches are
 * counted in lib7319_env for the tests to read.
 */
#include <varno/etherdevice.h>
#include <varno/interrupt.h>
#include <varno/moduleparam.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "lib7319_env.h"

struct lib7319_env lib7319_env;

extern "C" {
// Nothing here advances the clock, so time measured in jiffies stands still unless a test writes
// to it.
volatile unsigned long jiffies = 5000;

// Its handlers are all null: it can be pointed to, but not used to parse or print a value.
const struct kernel_param_ops param_ops_uint = {};

void __udelay(unsigned long) {}

// Both ways of disabling count alike and the line number is ignored. Zero means balanced, below
// zero too many enables.
void disable_irq_nosync(unsigned int) { lib7319_env.irq_disabled++; }
void disable_irq(unsigned int) { lib7319_env.irq_disabled++; }
void enable_irq(unsigned int) { lib7319_env.irq_disabled--; }

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char,
				    void (*setup)(struct net_device *), unsigned int txqs,
				    unsigned int rxqs)
{
	// Rounds the device structure up so that the private area behind it starts aligned: with an
	// alignment of 32, 100 bytes become 128.
	size_t size = ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1)) +
		      (size_t)sizeof_priv;
	auto *dev = (struct net_device *)kzalloc(size, GFP_KERNEL);
	memset(dev, 0, size);
	dev->_tx = (struct netdev_queue *)kzalloc(sizeof(struct netdev_queue) * txqs, GFP_KERNEL);
	memset(dev->_tx, 0, sizeof(struct netdev_queue) * txqs);
	dev->num_tx_queues = txqs;
	dev->num_rx_queues = rxqs;
	// dev_addr is only a pointer. It needs storage before a caller copies an address through it,
	// and perm_addr lies inside the device, so free_netdev has nothing extra to release.
	dev->dev_addr = dev->perm_addr;
	strscpy(dev->name, name, sizeof(dev->name));
	INIT_LIST_HEAD(&dev->mc.list);
	// Called last, so the callback finds the queues, name and address list in place.
	setup(dev);
	return dev;
}

void free_netdev(struct net_device *dev)
{
	kfree(dev->_tx);
	kfree(dev);
}

void ether_setup(struct net_device *dev)
{
	dev->mtu = 1500;
	dev->addr_len = ETH_ALEN;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	lib7319_env.ether_setups++;
}

int eth_mac_addr(struct net_device *, void *) { return 0; }
int eth_validate_addr(struct net_device *) { return 0; }
int eth_change_mtu(struct net_device *, int) { return 0; }

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *)
{
	// Keeps wire order on a little-endian host: bytes 08 00 give 0x0008. The header is skipped,
	// not erased, which netif_rx relies on.
	__be16 proto = (__be16)(skb->data[12] | skb->data[13] << 8);
	skb->data += ETH_HLEN;
	skb->len -= ETH_HLEN;
	return proto;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *, unsigned int len, gfp_t)
{
	if (lib7319_env.skb_alloc_fail)
		return nullptr;
	auto *skb = (struct sk_buff *)kzalloc(sizeof(struct sk_buff), GFP_KERNEL);
	memset(skb, 0, sizeof(*skb));
	skb->head = (unsigned char *)kzalloc(len + 64, GFP_KERNEL);
	memset(skb->head, 0, len + 64);
	skb->data = skb->head;
	// tail and end are offsets from head, not pointers. The buffer has 64 bytes more than asked
	// for, and none are reserved in front of data.
	skb->tail = 0;
	skb->end = len + 64;
	return skb;
}

unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	return __skb_put(skb, len);
}

unsigned char *__pskb_pull_tail(struct sk_buff *, int)
{
	return nullptr;
}

static void free_skb(struct sk_buff *skb)
{
	kfree(skb->head);
	kfree(skb);
}

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (reason == SKB_REASON_CONSUMED)
		lib7319_env.consumed++;
	else
		lib7319_env.dropped++;
	free_skb(skb);
}

// Takes over the buffer. It is freed directly, so a received frame doesn't show up in consumed or
// dropped; the recorder must copy the bytes before it returns.
int netif_rx(struct sk_buff *skb)
{
	/* The frame as it was received: the Ethernet header is back in front of data. */
	lib7319_env_received(skb->data - ETH_HLEN, skb->len + ETH_HLEN, skb->protocol);
	free_skb(skb);
	return NET_RX_SUCCESS;
}

void netif_tx_wake_queue(struct netdev_queue *txq)
{
	// Clears the stopped bit that the tests look at. The wake-up is counted even if the queue
	// wasn't stopped.
	clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
	lib7319_env.wakes++;
}
}
