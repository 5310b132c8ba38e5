/*
 * HIPPI: building the 40-byte frame header with the destination's I-field,
 * reading the protocol of a received frame, and the defaults of a HIPPI
 * device (no broadcast: its ARP tables are static).
 */
#include <varno/hippidevice.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/neighbour.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/if.h>

namespace {

// The swap is unconditional, which gives network order on a little-endian processor: 0x04800018 is
// then stored as the bytes 04 80 00 18.
constexpr __be32 be32(u32 v)
{
	return (__be32)__builtin_bswap32(v);
}

} // namespace

extern "C" {

// Returns the header length, negated when daddr is null; the destination switch address is then
// left unwritten and the I-field is zero.
int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		 const void *, unsigned int len)
{
	auto *hip = (struct hippi_hdr *)skb_push(skb, HIPPI_HLEN);
	struct hippi_cb *hcb = hippi_cb(skb);

	// The header has already been pushed, so its size is taken off again: 100 bytes of data make
	// skb->len 140, len becomes 100 and d2_size 108.
	if (!len) {
		len = skb->len - HIPPI_HLEN;
		printk("hippi_header(): length not supplied\n");
	}

	/* Data at 800 Mbit/s between two 12-bit switch addresses. */
	hip->fp.fixed = be32(0x04800018);
	hip->fp.d2_size = be32(len + 8);
	hip->le.fc = 0;
	hip->le.double_wide = 0;
	hip->le.message_type = 0;
	hip->le.dest_addr_type = 2;
	hip->le.src_addr_type = 2;
	// The switch address is held in bytes 3 to 5 of the device address.
	memcpy(hip->le.src_switch_addr, dev->dev_addr + 3, 3);
	hip->le.reserved = 0;
	memset(hip->le.daddr, 0, sizeof(hip->le.daddr));
	hip->le.locally_administered = 0;
	memset(hip->le.saddr, 0, sizeof(hip->le.saddr));

	hip->snap.dsap = HIPPI_EXTENDED_SAP;
	hip->snap.ssap = HIPPI_EXTENDED_SAP;
	hip->snap.ctrl = HIPPI_UI_CMD;
	memset(hip->snap.oui, 0, sizeof(hip->snap.oui));
	hip->snap.ethertype = eth_htons(type);

	if (daddr) {
		memcpy(hip->le.dest_switch_addr, (const u8 *)daddr + 3, 3);
		// The I-field travels in the control block, not in the header. It takes bytes 2 to 5 of
		// the address, so it overlaps the three bytes copied just above.
		memcpy(&hcb->ifield, (const u8 *)daddr + 2, 4);
		return HIPPI_HLEN;
	}
	hcb->ifield = 0;
	return -HIPPI_HLEN;
}
EXPORT_SYMBOL(hippi_header);

__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	// The pointer is taken before the pull. Pulling only moves skb->data forward, so the header
	// can still be read for the return value, which stays in network order.
	auto *hip = (const struct hippi_hdr *)skb->data;

	skb->dev = dev;
	skb_reset_mac_header(skb);
	skb_pull(skb, HIPPI_HLEN);
	return hip->snap.ethertype;
}
EXPORT_SYMBOL(hippi_type_trans);

int hippi_change_mtu(struct net_device *dev, int new_mtu)
{
	// The lower bound also turns away negative values, so the cast below cannot produce a huge
	// MTU.
	if (new_mtu < 68 || new_mtu > HIPPI_DATA_LEN)
		return -EINVAL;
	dev->mtu = (unsigned int)new_mtu;
	return 0;
}
EXPORT_SYMBOL(hippi_change_mtu);

int hippi_mac_addr(struct net_device *dev, void *p)
{
	auto *addr = (struct ifreq_sockaddr *)p;

	// The address is copied into each header by hippi_header, so it may change only while the
	// interface is down.
	if (netif_running(dev))
		return -EBUSY;
	memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(hippi_mac_addr);

/* No broadcast probes on HIPPI; IPv6 keeps its unicast probes. */
int hippi_neigh_setup_dev(struct net_device *, struct neigh_parms *p)
{
	neigh_var_set(p, NEIGH_VAR_MCAST_PROBES, 0);
	if (p->tbl->family != AF_INET6)
		neigh_var_set(p, NEIGH_VAR_UCAST_PROBES, 0);
	return 0;
}
EXPORT_SYMBOL(hippi_neigh_setup_dev);

constinit const struct header_ops hippi_header_ops = {
	.create = hippi_header,
	.parse = nullptr,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
};
EXPORT_SYMBOL(hippi_header_ops);

void hippi_setup(struct net_device *dev)
{
	dev->header_ops = &hippi_header_ops;
	dev->type = ARPHRD_HIPPI;
	dev->hard_header_len = HIPPI_HLEN;
	dev->mtu = HIPPI_DATA_LEN;
	dev->addr_len = HIPPI_ALEN;
	dev->tx_queue_len = 25;
	memset(dev->broadcast, 0xFF, HIPPI_ALEN);
	/* Frames are never broadcast or multicast. */
	dev->flags = 0;
}
EXPORT_SYMBOL(hippi_setup);

struct net_device *alloc_hippi_dev(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "hip%d", NET_NAME_UNKNOWN, hippi_setup, 1, 1);
}
EXPORT_SYMBOL(alloc_hippi_dev);

} // extern "C"
