/*
 * Ethernet: classifying a received frame, building and parsing its header,
 * changing the station address, and the defaults of an Ethernet device.
 */
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/if.h>
#include <varno/sprintf.h>

extern "C" {

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;

	if (skb->len >= ETH_HLEN)
		skb_pull(skb, ETH_HLEN);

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
EXPORT_SYMBOL(eth_type_trans);

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len)
{
	auto *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);

	if (type != ETH_P_802_3 && type != ETH_P_802_2)
		eth->h_proto = eth_htons(type);
	else
		eth->h_proto = eth_htons((u16)len);
	memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}
EXPORT_SYMBOL(eth_header);

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
	return ETH_ALEN;
}
EXPORT_SYMBOL(eth_header_parse);

constinit const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
};
EXPORT_SYMBOL(eth_header_ops);

void ether_setup(struct net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags |= IFF_TX_SKB_SHARING;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}
EXPORT_SYMBOL(ether_setup);

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
	auto *addr = (struct ifreq_sockaddr *)p;

	if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	return 0;
}
EXPORT_SYMBOL(eth_prepare_mac_addr_change);

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
	auto *addr = (struct ifreq_sockaddr *)p;

	memcpy(dev->dev_addr, addr->sa_data, ETH_ALEN);
}
EXPORT_SYMBOL(eth_commit_mac_addr_change);

int eth_mac_addr(struct net_device *dev, void *p)
{
	int ret = eth_prepare_mac_addr_change(dev, p);

	if (ret < 0)
		return ret;
	eth_commit_mac_addr_change(dev, p);
	return 0;
}
EXPORT_SYMBOL(eth_mac_addr);

int eth_validate_addr(struct net_device *dev)
{
	if (!is_valid_ether_addr(dev->dev_addr))
		return -EADDRNOTAVAIL;
	return 0;
}
EXPORT_SYMBOL(eth_validate_addr);

int eth_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
		return -EINVAL;
	dev->mtu = (unsigned int)new_mtu;
	return 0;
}
EXPORT_SYMBOL(eth_change_mtu);

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}
EXPORT_SYMBOL(alloc_etherdev_mqs);

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
	int n = 0;

	for (int i = 0; i < len && n < 4096 - 4; i++)
		n += scnprintf(buf + n, 4096 - n, i ? ":%02x" : "%02x", addr[i]);
	n += scnprintf(buf + n, 4096 - n, "\n");
	return n;
}
EXPORT_SYMBOL(sysfs_format_mac);

} // extern "C"
