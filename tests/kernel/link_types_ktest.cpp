/*
 * Link types other than Ethernet (FDDI, HIPPI, Fibre Channel): the
 * defaults their set-up routines give a fresh device, the MTU limits, and
 * headers built through each device's header operations, byte by byte,
 * then classified again by the type's receive routine.
 */
#include <varno/ktest.h>
#include <varno/etherdevice.h>
#include <varno/fcdevice.h>
#include <varno/fddidevice.h>
#include <varno/hippidevice.h>
#include <varno/errno.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <uapi/varno/if.h>
#include <uapi/varno/socket.h>

namespace {

enum Link { FDDI, HIPPI, FC, NLINKS };

struct net_device *alloc_link(Link l)
{
	switch (l) {
	case FDDI:
		return alloc_fddidev(16);
	case HIPPI:
		return alloc_hippi_dev(16);
	default:
		return alloc_fcdev(16);
	}
}

const u8 station[NLINKS][6] = {
	{ 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30 },
	{ 0x02, 0x00, 0x5e, 0x11, 0x21, 0x31 },
	{ 0x02, 0x00, 0x5e, 0x12, 0x22, 0x32 },
};

void link_types_set_their_defaults(struct ktest *t)
{
	static const struct {
		const char *name;
		Link link;
		const char *name_template;
		unsigned short type;
		unsigned short hard_header_len;
		unsigned int mtu;
		unsigned long tx_queue_len;
		unsigned int flags;
		const struct header_ops *ops;
		int (*change_mtu)(struct net_device *, int);
		int mtu_min, mtu_max;
	} cases[] = {
		{ "fddi", FDDI, "fddi%d", 774, 24, 4470, 100, IFF_BROADCAST | IFF_MULTICAST, &fddi_header_ops,
		  fddi_change_mtu, 21, 4470 },
		{ "hippi", HIPPI, "hip%d", 780, 40, 65280, 25, 0, &hippi_header_ops, hippi_change_mtu, 68, 65280 },
		{ "fc", FC, "fc%d", 6, 20, 2024, 100, IFF_BROADCAST, &fc_header_ops, nullptr, 0, 0 },
	};
	static const u8 all_ones[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

	for (const auto &c : cases) {
		struct net_device *dev = alloc_link(c.link);
		KTEST_ASSERT(t, dev);
		KTEST_CASE_EQ(t, c.name, strcmp(dev->name, c.name_template), 0);
		KTEST_CASE_EQ(t, c.name, dev->type, c.type);
		KTEST_CASE_EQ(t, c.name, dev->hard_header_len, c.hard_header_len);
		KTEST_CASE_EQ(t, c.name, dev->mtu, c.mtu);
		KTEST_CASE_EQ(t, c.name, dev->addr_len, 6);
		KTEST_CASE_EQ(t, c.name, dev->tx_queue_len, c.tx_queue_len);
		KTEST_CASE_EQ(t, c.name, dev->flags, c.flags);
		KTEST_CASE_EQ(t, c.name, dev->header_ops == c.ops, true);
		KTEST_CASE_EQ(t, c.name, memcmp(dev->broadcast, all_ones, 6), 0);
		KTEST_CASE_EQ(t, c.name, dev->num_tx_queues, 1);
		KTEST_CASE_EQ(t, c.name, dev->num_rx_queues, 1);
		/* Only the builder: the neighbour layer builds such headers per packet. */
		KTEST_CASE_EQ(t, c.name, c.ops->parse == nullptr && c.ops->cache == nullptr, true);

		if (c.change_mtu) {
			const struct {
				int mtu;
				int err;
			} mtus[] = { { c.mtu_min, 0 }, { c.mtu_min - 1, -EINVAL }, { c.mtu_max, 0 },
				     { c.mtu_max + 1, -EINVAL }, { -1, -EINVAL } };
			for (const auto &m : mtus) {
				unsigned int before = dev->mtu;
				KTEST_CASE_EQ(t, c.name, c.change_mtu(dev, m.mtu), m.err);
				KTEST_CASE_EQ(t, c.name, dev->mtu, m.err ? before : (unsigned int)m.mtu);
			}
		}
		free_netdev(dev);
	}
}

/*
 * Expected header bytes: -1 is not looked at, -2 must still hold the fill
 * pattern of the headroom (a field left untouched), anything else the byte.
 */
constexpr short X = -1, U = -2;
constexpr u8 FILL = 0xee;

struct HeaderCase {
	const char *name;
	Link link;
	unsigned short type;
	bool daddr;
	bool saddr;
	unsigned int len;
	int ret;
	short bytes[40];
};

const u8 dest[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
const u8 source[6] = { 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee };

const HeaderCase header_cases[] = {
	{ "fddi ipv4 snap", FDDI, 0x0800, true, false, 100, 21,
	  { 0x54, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30,
	    0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00 } },
	{ "fddi arp snap, own source", FDDI, 0x0806, true, true, 28, 21,
	  { 0x54, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
	    0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06 } },
	{ "fddi ipv6 unresolved", FDDI, 0x86dd, false, false, 100, -21,
	  { 0x54, U, U, U, U, U, U, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30,
	    0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x86, 0xdd } },
	{ "fddi llc frame", FDDI, 0x0004, true, false, 100, 13,
	  { 0x54, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30 } },
	{ "hippi ipv4", HIPPI, 0x0800, true, false, 100, 40,
	  { 0x04, 0x80, 0x00, 0x18, 0x00, 0x00, 0x00, 108, 0x00, 0x33, 0x44, 0x55, 0x22, 0x11, 0x21, 0x31,
	    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	    0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00 } },
	/* Without a length the payload after the header counts: 64 bytes, so d2_size is 72. */
	{ "hippi unresolved, no length", HIPPI, 0x0806, false, false, 0, -40,
	  { 0x04, 0x80, 0x00, 0x18, 0x00, 0x00, 0x00, 72, 0x00, U, U, U, 0x22, 0x11, 0x21, 0x31,
	    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	    0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06 } },
	{ "fc ipv4", FC, 0x0800, true, false, 100, 20,
	  { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x5e, 0x12, 0x22, 0x32,
	    0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00 } },
	{ "fc arp, own source", FC, 0x0806, true, true, 28, 20,
	  { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
	    0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06 } },
	{ "fc ipv6 without llc", FC, 0x86dd, false, false, 100, -12,
	  { U, U, U, U, U, U, 0x02, 0x00, 0x5e, 0x12, 0x22, 0x32 } },
};

/* A packet with 64 bytes of payload and 64 of headroom filled with the pattern. */
struct sk_buff *payload_skb(void)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	memset(skb->data, FILL, 64);
	skb_reserve(skb, 64);
	memset(skb_put(skb, 64), 0x5a, 64);
	return skb;
}

void headers_are_built_byte_by_byte(struct ktest *t)
{
	struct net_device *devs[NLINKS];

	for (int l = 0; l < NLINKS; l++) {
		devs[l] = alloc_link((Link)l);
		KTEST_ASSERT(t, devs[l]);
		memcpy(devs[l]->dev_addr, station[l], 6);
	}
	for (const auto &c : header_cases) {
		struct net_device *dev = devs[c.link];
		struct sk_buff *skb = payload_skb();
		KTEST_ASSERT(t, skb);
		hippi_cb(skb)->ifield = 0xdeadbeef;

		int ret = dev->header_ops->create(skb, dev, c.type, c.daddr ? dest : nullptr,
						  c.saddr ? source : nullptr, c.len);
		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		int hlen = ret < 0 ? -ret : ret;
		KTEST_CASE_EQ(t, c.name, skb->len, 64 + hlen);
		for (int i = 0; i < hlen && i < 40; i++) {
			if (c.bytes[i] == X)
				continue;
			KTEST_CASE_EQ(t, c.name, skb->data[i], c.bytes[i] == U ? FILL : c.bytes[i]);
		}
		/* The payload right after the header is the sender's. */
		KTEST_CASE_EQ(t, c.name, skb->data[hlen], 0x5a);
		if (c.link == HIPPI) {
			u32 ifield = 0;
			if (c.daddr)
				memcpy(&ifield, dest + 2, 4);
			KTEST_CASE_EQ(t, c.name, hippi_cb(skb)->ifield, ifield);
		}
		kfree_skb(skb);
	}
	for (auto *dev : devs)
		free_netdev(dev);
}

/* Build a frame through the device's own builder and classify it again. */
void received_frames_are_classified(struct ktest *t)
{
	static const u8 bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	static const u8 mcast[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 };
	static const u8 other[6] = { 0x02, 0x77, 0x77, 0x77, 0x77, 0x77 };
	static const struct {
		const char *name;
		Link link;
		unsigned short type;
		const u8 *to; /* null: the device's own address */
		bool promisc;
		bool llc;     /* an 802.2 frame (DSAP 0xE0) instead of the built one */
		unsigned char pkt_type;
		u16 proto;
		unsigned int pulled;
	} cases[] = {
		{ "fddi for us", FDDI, 0x0800, nullptr, false, false, PACKET_HOST, 0x0800, 21 },
		{ "fddi broadcast", FDDI, 0x0806, bcast, false, false, PACKET_BROADCAST, 0x0806, 21 },
		{ "fddi multicast", FDDI, 0x86dd, mcast, false, false, PACKET_MULTICAST, 0x86dd, 21 },
		{ "fddi another station", FDDI, 0x0800, other, false, false, PACKET_HOST, 0x0800, 21 },
		{ "fddi another station, promiscuous", FDDI, 0x0800, other, true, false, PACKET_OTHERHOST,
		  0x0800, 21 },
		{ "fddi us, promiscuous", FDDI, 0x0800, nullptr, true, false, PACKET_HOST, 0x0800, 21 },
		{ "fddi llc", FDDI, 0, nullptr, false, true, PACKET_HOST, 0x0004, 13 },
		{ "hippi for us", HIPPI, 0x0800, nullptr, false, false, PACKET_HOST, 0x0800, 40 },
		{ "hippi all ones is no broadcast", HIPPI, 0x0806, bcast, false, false, PACKET_HOST, 0x0806, 40 },
	};

	for (const auto &c : cases) {
		struct net_device *dev = alloc_link(c.link);
		KTEST_ASSERT(t, dev);
		memcpy(dev->dev_addr, station[c.link], 6);
		if (c.promisc)
			dev->flags |= IFF_PROMISC;
		struct sk_buff *skb = payload_skb();
		KTEST_ASSERT(t, skb);
		const u8 *to = c.to ? c.to : dev->dev_addr;
		if (c.llc) {
			/* Frame control, addresses, then an LLC header the sender wrote itself. */
			u8 *llc = skb->data;
			llc[0] = 0xe0;
			llc[1] = 0xe0;
			llc[2] = 0x03;
			KTEST_CASE_EQ(t, c.name, dev->header_ops->create(skb, dev, ETH_P_802_2, to, nullptr, 64), 13);
		} else {
			int ret = dev->header_ops->create(skb, dev, c.type, to, nullptr, 64);
			KTEST_CASE_EQ(t, c.name, ret, (int)c.pulled);
		}
		unsigned int len = skb->len;
		__be16 proto = c.link == FDDI ? fddi_type_trans(skb, dev) : hippi_type_trans(skb, dev);
		KTEST_CASE_EQ(t, c.name, eth_htons(proto), c.proto);
		KTEST_CASE_EQ(t, c.name, len - skb->len, c.pulled);
		KTEST_CASE_EQ(t, c.name, skb->pkt_type, c.pkt_type);
		KTEST_CASE_EQ(t, c.name, skb->dev == dev, true);
		KTEST_CASE_EQ(t, c.name, skb_mac_header(skb) + c.pulled == skb->data, true);
		if (c.llc) /* the LLC header stays in the data */
			KTEST_CASE_EQ(t, c.name, skb->data[0], 0xe0);
		kfree_skb(skb);
		free_netdev(dev);
	}
}

void hippi_address_and_neighbour_settings(struct ktest *t)
{
	struct net_device *dev = alloc_hippi_dev(0);
	KTEST_ASSERT(t, dev);

	struct ifreq_sockaddr sa = {};
	memcpy(sa.sa_data, source, 6);
	/* A running device keeps its address. */
	memcpy(dev->dev_addr, station[HIPPI], 6);
	set_bit(__LINK_STATE_START, &dev->state);
	KTEST_EXPECT_EQ(t, hippi_mac_addr(dev, &sa), -EBUSY);
	KTEST_EXPECT_EQ(t, memcmp(dev->dev_addr, station[HIPPI], 6), 0);
	clear_bit(__LINK_STATE_START, &dev->state);
	KTEST_EXPECT_EQ(t, hippi_mac_addr(dev, &sa), 0);
	KTEST_EXPECT_EQ(t, memcmp(dev->dev_addr, source, 6), 0);

	static const struct {
		const char *name;
		int family;
		int ucast_after;
	} families[] = { { "arp", AF_INET, 0 }, { "ndisc", AF_INET6, 3 } };
	for (const auto &f : families) {
		static struct neigh_table tbl;
		static struct neigh_parms parms;
		memset(&tbl, 0, sizeof(tbl));
		memset(&parms, 0, sizeof(parms));
		tbl.family = f.family;
		parms.tbl = &tbl;
		parms.data[NEIGH_VAR_MCAST_PROBES] = 3;
		parms.data[NEIGH_VAR_UCAST_PROBES] = 3;
		parms.data[NEIGH_VAR_APP_PROBES] = 3;
		KTEST_CASE_EQ(t, f.name, hippi_neigh_setup_dev(dev, &parms), 0);
		KTEST_CASE_EQ(t, f.name, NEIGH_VAR(&parms, MCAST_PROBES), 0);
		KTEST_CASE_EQ(t, f.name, NEIGH_VAR(&parms, UCAST_PROBES), f.ucast_after);
		KTEST_CASE_EQ(t, f.name, NEIGH_VAR(&parms, APP_PROBES), 3);
		KTEST_CASE_EQ(t, f.name, test_bit(NEIGH_VAR_MCAST_PROBES, parms.data_state), true);
	}
	free_netdev(dev);
}

} // namespace

KTEST_SUITE(link_types, KTEST_CASE(link_types_set_their_defaults), KTEST_CASE(headers_are_built_byte_by_byte),
	    KTEST_CASE(received_frames_are_classified), KTEST_CASE(hippi_address_and_neighbour_settings));
