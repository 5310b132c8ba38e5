/*
 * FDDI: building the frame header (SNAP for IPv4, IPv6 and ARP, else room
 * for the caller's LLC header), classifying a received frame, and the
 * defaults of an FDDI device.
 */
#include <varno/fddidevice.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>
#include <uapi/varno/if.h>

extern "C" {

int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		const void *saddr, unsigned int)
{
	int hl = FDDI_K_SNAP_HLEN;

	if (type != ETH_P_IP && type != ETH_P_IPV6 && type != ETH_P_ARP)
		hl = FDDI_K_8022_HLEN - 3;
	auto *fddi = (struct fddihdr *)skb_push(skb, (unsigned int)hl);

	fddi->fc = FDDI_FC_K_ASYNC_LLC_DEF;
	if (hl == FDDI_K_SNAP_HLEN) {
		fddi->hdr.llc_snap.dsap = FDDI_EXTENDED_SAP;
		fddi->hdr.llc_snap.ssap = FDDI_EXTENDED_SAP;
		fddi->hdr.llc_snap.ctrl = FDDI_UI_CMD;
		memset(fddi->hdr.llc_snap.oui, 0, sizeof(fddi->hdr.llc_snap.oui));
		fddi->hdr.llc_snap.ethertype = eth_htons(type);
	}
	memcpy(fddi->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
	if (daddr) {
		memcpy(fddi->daddr, daddr, dev->addr_len);
		return hl;
	}
	return -hl;
}
EXPORT_SYMBOL(fddi_header);

/*
 * An LLC frame (DSAP 0xE0) keeps its LLC header in the data and goes up
 * as 802.2; a SNAP frame gives its own protocol.
 */
__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	auto *fddi = (const struct fddihdr *)skb->data;
	__be16 type;

	skb->dev = dev;
	skb_reset_mac_header(skb);
	if (fddi->hdr.llc_8022_1.dsap == 0xE0) {
		skb_pull(skb, FDDI_K_8022_HLEN - 3);
		type = eth_htons(ETH_P_802_2);
	} else {
		skb_pull(skb, FDDI_K_SNAP_HLEN);
		type = fddi->hdr.llc_snap.ethertype;
	}

	if (fddi->daddr[0] & 0x01) {
		if (!memcmp(fddi->daddr, dev->broadcast, FDDI_K_ALEN))
			skb->pkt_type = PACKET_BROADCAST;
		else
			skb->pkt_type = PACKET_MULTICAST;
	} else if ((dev->flags & IFF_PROMISC) && memcmp(fddi->daddr, dev->dev_addr, FDDI_K_ALEN)) {
		skb->pkt_type = PACKET_OTHERHOST;
	}
	return type;
}
EXPORT_SYMBOL(fddi_type_trans);

int fddi_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < FDDI_K_SNAP_HLEN || new_mtu > FDDI_K_SNAP_DLEN)
		return -EINVAL;
	dev->mtu = (unsigned int)new_mtu;
	return 0;
}
EXPORT_SYMBOL(fddi_change_mtu);

constinit const struct header_ops fddi_header_ops = {
	.create = fddi_header,
	.parse = nullptr,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
};
EXPORT_SYMBOL(fddi_header_ops);

void fddi_setup(struct net_device *dev)
{
	dev->header_ops = &fddi_header_ops;
	dev->type = ARPHRD_FDDI;
	/* The SNAP header and three bytes for an LLC header's longer form. */
	dev->hard_header_len = FDDI_K_SNAP_HLEN + 3;
	dev->mtu = FDDI_K_SNAP_DLEN;
	dev->addr_len = FDDI_K_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, FDDI_K_ALEN);
}
EXPORT_SYMBOL(fddi_setup);

struct net_device *alloc_fddidev(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "fddi%d", NET_NAME_UNKNOWN, fddi_setup, 1, 1);
}
EXPORT_SYMBOL(alloc_fddidev);

} // extern "C"
