/*
 * Ethernet: classifying a received frame, building and parsing its header,
 * changing the station address, and the defaults of an Ethernet device.
 */
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/if.h>
#include <varno/sprintf.h>
#include <varno/flow_dissector.h>
#include <varno/init.h>
#include <varno/rcupdate.h>
#include <net/gro.h>
#include <varno/neighbour.h>
#include "eth_inline.h"

extern "C" {

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	return eth_type_trans_inline(skb, dev);
}
EXPORT_SYMBOL(eth_type_trans);

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len)
{
	return eth_header_inline(skb, dev, type, daddr, saddr, len);
}
EXPORT_SYMBOL(eth_header);

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
	return ETH_ALEN;
}
EXPORT_SYMBOL(eth_header_parse);

/*
 * A neighbour's ready-made header, right-aligned in the first 16 bytes of
 * the cache; raw 802.3 frames get none (their length field varies).
 */
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type)
{
	struct net_device *dev = neigh->dev;
	auto *eth = reinterpret_cast<struct ethhdr *>(reinterpret_cast<char *>(hh->hh_data) +
						      (HH_DATA_OFF(sizeof(struct ethhdr))));

	if (type == eth_htons(ETH_P_802_3))
		return -1;
	eth->h_proto = type;
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
	/* The length last: a reader that sees it sees the whole header. */
	smp_wmb();
	WRITE_ONCE(hh->hh_len, (u16)ETH_HLEN);
	return 0;
}
EXPORT_SYMBOL(eth_header_cache);

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *, const unsigned char *haddr)
{
	memcpy(reinterpret_cast<char *>(hh->hh_data) + HH_DATA_OFF(sizeof(struct ethhdr)), haddr, ETH_ALEN);
}
EXPORT_SYMBOL(eth_header_cache_update);

constinit const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
	.validate = nullptr,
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

u32 eth_get_headlen(void *data, unsigned int len)
{
	const struct ethhdr *eth = static_cast<const struct ethhdr *>(data);
	struct flow_keys keys = {};

	if (unlikely(len < ETH_HLEN))
		return len;
	if (!__skb_flow_dissect(nullptr, &flow_keys_buf_dissector, &keys, data, eth->h_proto, ETH_HLEN, (int)len,
				FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
		return keys.control.thoff > ETH_HLEN ? keys.control.thoff : ETH_HLEN;
	u32 poff = __skb_get_poff(nullptr, data, &keys, (int)len);
	return poff < len ? poff : len;
}
EXPORT_SYMBOL(eth_get_headlen);

/* A factory-assigned station address of the platform: this one has no source of them. */
unsigned char *arch_get_platform_mac_address(void)
{
	return nullptr;
}

int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr)
{
	const unsigned char *addr = arch_get_platform_mac_address();

	if (!addr)
		return -ENODEV;
	memcpy(mac_addr, addr, ETH_ALEN);
	return 0;
}
EXPORT_SYMBOL(eth_platform_get_mac_address);

struct sk_buff **eth_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct sk_buff **pp = nullptr;
	struct sk_buff *p;
	struct packet_offload *ptype;
	int flush = 1;
	const unsigned int off_eth = skb_gro_offset(skb);
	const unsigned int hlen = off_eth + ETH_HLEN;
	auto *eh = static_cast<struct ethhdr *>(skb_gro_header_fast(skb, off_eth));

	if (skb_gro_header_hard(skb, hlen)) {
		eh = static_cast<struct ethhdr *>(skb_gro_header_slow(skb, hlen, off_eth));
		if (unlikely(!eh))
			goto out;
	}
	for (p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		if (memcmp(p->data + off_eth, eh, ETH_HLEN))
			NAPI_GRO_CB(p)->same_flow = 0;
	}
	rcu_read_lock();
	ptype = gro_find_receive_by_type(eh->h_proto);
	if (ptype) {
		skb_gro_pull(skb, ETH_HLEN);
		skb_gro_postpull_rcsum(skb, eh, ETH_HLEN);
		pp = call_gro_receive(ptype->callbacks.gro_receive, head, skb);
		flush = 0;
	}
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= (u16)flush;
	return pp;
}
EXPORT_SYMBOL(eth_gro_receive);

int eth_gro_complete(struct sk_buff *skb, int nhoff)
{
	auto *eh = reinterpret_cast<struct ethhdr *>(skb->data + nhoff);
	struct packet_offload *ptype;
	int err = -ENOSYS;

	if (skb->encapsulation)
		skb->inner_mac_header = (u16)(skb->data - skb->head + nhoff);
	rcu_read_lock();
	ptype = gro_find_complete_by_type(eh->h_proto);
	if (ptype)
		err = ptype->callbacks.gro_complete(skb, nhoff + (int)sizeof(struct ethhdr));
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(eth_gro_complete);

namespace {

/* Ethernet frames inside a tunnel (transparent bridging) merge by their inner protocol. */
constinit struct packet_offload eth_packet_offload = {
	.type = __builtin_bswap16(ETH_P_TEB),
	.priority = 10,
	.callbacks = { .gso_segment = nullptr, .gro_receive = eth_gro_receive, .gro_complete = eth_gro_complete },
	.list = {},
};

int eth_offload_init(void)
{
	dev_add_offload(&eth_packet_offload);
	return 0;
}

} // namespace

fs_initcall(eth_offload_init);

/* The old name of the "netdev=" settings. */
__setup("ether=", netdev_boot_setup);
