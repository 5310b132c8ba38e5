/*
 * The loopback device's transmit in line, for the device layer's hand-over
 * to the driver, which runs it for every packet sent through "lo";
 * loopback_xmit() is this same body for every other caller.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <net/dst.h>
#include "../../net/ethernet/eth_inline.h"
#include "../../net/ipv4/tcp_wfree_inline.h"

static __always_inline netdev_tx_t loopback_xmit_inline(struct sk_buff *skb, struct net_device *dev)
{
	/* Nearly all that is sent through "lo" is TCP's, freed by its write-queue destructor (in line). */
	if (likely(skb->destructor == tcp_wfree)) {
		tcp_wfree_inline(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	} else {
		skb_orphan(skb);
	}
	/* The backlog keeps the packet past the sender's read section. */
	skb_dst_force(skb);
	skb->protocol = eth_type_trans_inline(skb, dev);

	/* The transmit path runs with bottom halves off: this processor's record is ours. */
	struct pcpu_lstats *lb_stats = this_cpu_ptr(dev->lstats);
	unsigned int len = skb->len;
	if (likely(netif_rx(skb) == NET_RX_SUCCESS)) {
		lb_stats->bytes += len;
		lb_stats->packets++;
	}
	return NETDEV_TX_OK;
}
