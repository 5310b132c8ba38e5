/*
 * The Ethernet header's build and a received frame's classification in
 * line, for the paths that run them on every packet (IPv4's output to a
 * device without address resolution, the loopback device's transmit);
 * eth_header() and eth_type_trans() are these same bodies.
 */
#pragma once
#include <varno/etherdevice.h>
#include <uapi/varno/if.h>

static __always_inline int eth_header_inline(struct sk_buff *skb, struct net_device *dev, unsigned short type,
					     const void *daddr, const void *saddr, unsigned int len)
{
	auto *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);

	if (type != ETH_P_802_3 && type != ETH_P_802_2)
		eth->h_proto = eth_htons(type);
	else
		eth->h_proto = eth_htons((u16)len);
	/* Six bytes each: copied in place rather than through the string routines. */
	__builtin_memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
	if (daddr) {
		__builtin_memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		__builtin_memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}

static __always_inline __be16 eth_type_trans_inline(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;

	if (skb->len >= ETH_HLEN)
		__skb_pull(skb, ETH_HLEN);

	if (unlikely(is_multicast_ether_addr(eth->h_dest))) {
		if (ether_addr_equal(eth->h_dest, dev->broadcast))
			skb->pkt_type = PACKET_BROADCAST;
		else
			skb->pkt_type = PACKET_MULTICAST;
	} else if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr))) {
		skb->pkt_type = PACKET_OTHERHOST;
	}

	if (likely(((const u8 *)&eth->h_proto)[0] >= 6))
		return eth->h_proto;

	/* A length field: 0xFFFF opens a raw 802.3 frame, anything else is 802.2. */
	u16 first = 0;
	if (skb_copy_bits(skb, 0, &first, sizeof(first)) == 0 && first == 0xFFFF)
		return eth_htons(ETH_P_802_3);
	return eth_htons(ETH_P_802_2);
}
