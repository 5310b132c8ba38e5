/*
 * IP over Fibre Channel: building the frame header (with an LLC/SNAP
 * header for IPv4 and ARP) and the defaults of such a device.
 */
#include <varno/fcdevice.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>
#include <uapi/varno/if.h>

extern "C" {

// Pushes the header in front of the data and returns its length. When daddr is null the length
// comes back negated: the room is already in the buffer, but the destination bytes are still
// unwritten and must be filled before sending.
int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	      const void *saddr, unsigned int)
{
	struct fch_hdr *fch;
	int hdr_len;

	if (type == ETH_P_IP || type == ETH_P_ARP) {
		hdr_len = FC_HLEN;
		fch = (struct fch_hdr *)skb_push(skb, (unsigned int)hdr_len);
		// FC_HLEN covers both headers, so the LLC/SNAP part begins right after the fch_hdr. The
		// type is compared in host order above and stored in network order below.
		auto *llc = (struct fcllc *)(fch + 1);
		llc->dsap = EXTENDED_SAP;
		llc->ssap = EXTENDED_SAP;
		llc->llc = UI_CMD;
		memset(llc->protid, 0, sizeof(llc->protid));
		llc->ethertype = eth_htons(type);
	} else {
		hdr_len = sizeof(struct fch_hdr);
		fch = (struct fch_hdr *)skb_push(skb, (unsigned int)hdr_len);
	}
	// A null saddr means the device's own address.
	memcpy(fch->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
	if (daddr) {
		memcpy(fch->daddr, daddr, dev->addr_len);
		return hdr_len;
	}
	return -hdr_len;
}
EXPORT_SYMBOL(fc_header);

constinit const struct header_ops fc_header_ops = {
	.create = fc_header,
	.parse = nullptr,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
};
EXPORT_SYMBOL(fc_header_ops);

void fc_setup(struct net_device *dev)
{
	dev->header_ops = &fc_header_ops;
	dev->type = ARPHRD_IEEE802;
	dev->hard_header_len = FC_HLEN;
	dev->mtu = 2024;
	dev->addr_len = FC_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST;
	memset(dev->broadcast, 0xFF, FC_ALEN);
}
EXPORT_SYMBOL(fc_setup);

// The core runs fc_setup on the new device, which gets one transmit and one receive queue.
struct net_device *alloc_fcdev(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "fc%d", NET_NAME_UNKNOWN, fc_setup, 1, 1);
}
EXPORT_SYMBOL(alloc_fcdev);

} // extern "C"
