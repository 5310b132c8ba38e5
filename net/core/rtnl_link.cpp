/*
 * Link messages: how a device is described in RTM_NEWLINK (the header and
 * its attributes, in a fixed order), the requests that read, change,
 * create and delete devices, and the link announcements the device layer
 * sends on RTNLGRP_LINK.
 */
#include <varno/rtnetlink.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmod.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/net_utils.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/if.h>
#include "dev_internal.h"
#include <varno/sch_generic.h>
#include <varno/pci.h>

namespace {

// Requests are held to this table before a handler looks at a value. For binary and string types
// the length is a maximum, for NLA_UNSPEC a minimum, and an empty entry accepts whatever arrives.
// IFLA_MAP relies on the minimum: do_setlink casts its payload to struct rtnl_link_ifmap without
// measuring it again.
const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
	[IFLA_UNSPEC] = {},
	[IFLA_ADDRESS] = { NLA_BINARY, MAX_ADDR_LEN },
	[IFLA_BROADCAST] = { NLA_BINARY, MAX_ADDR_LEN },
	[IFLA_IFNAME] = { NLA_STRING, IFNAMSIZ - 1 },
	[IFLA_MTU] = { NLA_U32, 0 },
	[IFLA_LINK] = { NLA_U32, 0 },
	[IFLA_QDISC] = {},
	[IFLA_STATS] = {},
	[IFLA_COST] = {},
	[IFLA_PRIORITY] = {},
	[IFLA_MASTER] = { NLA_U32, 0 },
	[IFLA_WIRELESS] = {},
	[IFLA_PROTINFO] = {},
	[IFLA_TXQLEN] = { NLA_U32, 0 },
	[IFLA_MAP] = { NLA_UNSPEC, sizeof(struct rtnl_link_ifmap) },
	[IFLA_WEIGHT] = { NLA_U32, 0 },
	[IFLA_OPERSTATE] = { NLA_U8, 0 },
	[IFLA_LINKMODE] = { NLA_U8, 0 },
	[IFLA_LINKINFO] = { NLA_NESTED, 0 },
	[IFLA_NET_NS_PID] = { NLA_U32, 0 },
	[IFLA_IFALIAS] = { NLA_STRING, IFALIASZ - 1 },
	[IFLA_NUM_VF] = {},
	[IFLA_VFINFO_LIST] = { NLA_NESTED, 0 },
	[IFLA_STATS64] = {},
	[IFLA_VF_PORTS] = { NLA_NESTED, 0 },
	[IFLA_PORT_SELF] = { NLA_NESTED, 0 },
	[IFLA_AF_SPEC] = { NLA_NESTED, 0 },
	[IFLA_GROUP] = { NLA_U32, 0 },
	[IFLA_NET_NS_FD] = { NLA_U32, 0 },
	[IFLA_EXT_MASK] = { NLA_U32, 0 },
	[IFLA_PROMISCUITY] = { NLA_U32, 0 },
	[IFLA_NUM_TX_QUEUES] = { NLA_U32, 0 },
	[IFLA_NUM_RX_QUEUES] = { NLA_U32, 0 },
	[IFLA_CARRIER] = { NLA_U8, 0 },
	[IFLA_PHYS_PORT_ID] = { NLA_BINARY, MAX_ADDR_LEN },
	[IFLA_CARRIER_CHANGES] = {},
	[IFLA_PHYS_SWITCH_ID] = { NLA_BINARY, MAX_ADDR_LEN },
	[IFLA_LINK_NETNSID] = { NLA_S32, 0 },
	[IFLA_PHYS_PORT_NAME] = {},
	[IFLA_PROTO_DOWN] = { NLA_U8, 0 },
	[IFLA_GSO_MAX_SEGS] = {},
	[IFLA_GSO_MAX_SIZE] = {},
	[IFLA_PAD] = {},
	[IFLA_XDP] = { NLA_NESTED, 0 },
};

// Policy for the inside of IFLA_LINKINFO. The kind has no length limit here, so its readers copy
// it with nla_strlcpy into a MODULE_NAME_LEN buffer, which cuts a longer one short and terminates
// it.
const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	[IFLA_INFO_UNSPEC] = {},
	[IFLA_INFO_KIND] = { NLA_STRING, 0 },
	[IFLA_INFO_DATA] = { NLA_NESTED, 0 },
	[IFLA_INFO_XSTATS] = {},
	[IFLA_INFO_SLAVE_KIND] = { NLA_STRING, 0 },
	[IFLA_INFO_SLAVE_DATA] = { NLA_NESTED, 0 },
};

// Policy for one IFLA_VF_INFO nest. The sizes are minimums, which is what lets do_setvfinfo cast
// each payload straight to its record. IFLA_VF_VLAN_LIST is only marked as nested, so do_setvfinfo
// checks its entries by hand.
const struct nla_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
	[IFLA_VF_UNSPEC] = {},
	[IFLA_VF_MAC] = { NLA_UNSPEC, sizeof(struct ifla_vf_mac) },
	[IFLA_VF_VLAN] = { NLA_UNSPEC, sizeof(struct ifla_vf_vlan) },
	[IFLA_VF_TX_RATE] = { NLA_UNSPEC, sizeof(struct ifla_vf_tx_rate) },
	[IFLA_VF_SPOOFCHK] = { NLA_UNSPEC, sizeof(struct ifla_vf_spoofchk) },
	[IFLA_VF_LINK_STATE] = { NLA_UNSPEC, sizeof(struct ifla_vf_link_state) },
	[IFLA_VF_RATE] = { NLA_UNSPEC, sizeof(struct ifla_vf_rate) },
	[IFLA_VF_RSS_QUERY_EN] = { NLA_UNSPEC, sizeof(struct ifla_vf_rss_query_en) },
	[IFLA_VF_STATS] = { NLA_NESTED, 0 },
	[IFLA_VF_TRUST] = { NLA_UNSPEC, sizeof(struct ifla_vf_trust) },
	[IFLA_VF_IB_NODE_GUID] = { NLA_UNSPEC, sizeof(struct ifla_vf_guid) },
	[IFLA_VF_IB_PORT_GUID] = { NLA_UNSPEC, sizeof(struct ifla_vf_guid) },
	[IFLA_VF_VLAN_LIST] = { NLA_NESTED, 0 },
};

// Shared by the per-VF port nests and by IFLA_PORT_SELF. The parsed table is passed whole to the
// device's ndo_set_vf_port; of its contents, do_setlink itself reads only IFLA_PORT_VF.
const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
	[IFLA_PORT_UNSPEC] = {},
	[IFLA_PORT_VF] = { NLA_U32, 0 },
	[IFLA_PORT_PROFILE] = { NLA_STRING, PORT_PROFILE_MAX },
	[IFLA_PORT_VSI_TYPE] = { NLA_BINARY, 8 },
	[IFLA_PORT_INSTANCE_UUID] = { NLA_BINARY, PORT_UUID_MAX },
	[IFLA_PORT_HOST_UUID] = { NLA_STRING, PORT_UUID_MAX },
	[IFLA_PORT_REQUEST] = { NLA_U8, 0 },
	[IFLA_PORT_RESPONSE] = { NLA_U16, 0 },
};

// The file descriptor is signed, so a negative value can be sent and reaches dev_change_xdp_fd as
// a negative int.
const struct nla_policy ifla_xdp_policy[IFLA_XDP_MAX + 1] = {
	[IFLA_XDP_UNSPEC] = {},
	[IFLA_XDP_FD] = { NLA_S32, 0 },
	[IFLA_XDP_ATTACHED] = { NLA_U8, 0 },
};

/* A device's operations; one registered without any has none of them. */
constinit const struct net_device_ops no_netdev_ops = {};

// Gives callers a table they can test member by member without first checking netdev_ops. A device
// with no operations yields the empty table, where every pointer is null and reads as unsupported.
const struct net_device_ops &ndo(const struct net_device *dev)
{
	return dev->netdev_ops ? *dev->netdev_ops : no_netdev_ops;
}

// Bit of IFLA_EXT_MASK by which a requester asks for VF and port details. Size and fill functions
// must test it alike, or the buffer would not match what is written into it.
constexpr u32 RTEXT_FILTER_VF = 1;
// Held in host order and swapped where it is used: 0x8100 becomes 0x0081, which a little-endian
// machine stores as the bytes 81 00, the network order that __be16 fields expect.
constexpr u16 VF_VLAN_PROTO_8021Q = 0x8100;
constexpr unsigned short ARPHRD_INFINIBAND = 32;

/* The virtual functions under a device's parent: only a PCI parent has any. */
int dev_num_vf(const struct device *dev)
{
	// The null test comes first because dev_is_pci needs a real device; a device without a parent
	// therefore counts zero VFs.
	if (dev && dev_is_pci(dev))
		return pci_num_vf(to_pci_dev(const_cast<struct device *>(dev)));
	return 0;
}

/* What one VF's entry costs, the nest and its records (64-bit counters need no padding here). */
constexpr size_t VF_INFO_SIZE = 236;
// Room allowed for one port nest, used once for the device's own port and once more for each VF.
constexpr size_t PORT_SIZE = 128;

// Four bytes for the list's own header plus a fixed cost per VF: with 4 VFs that is 4 + 236 * 4 =
// 948. A record added to rtnl_fill_vfinfo must be added to VF_INFO_SIZE too.
size_t rtnl_vfinfo_size(const struct net_device *dev, u32 ext_filter_mask)
{
	if (!dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
		return 0;
	return 4 + VF_INFO_SIZE * (size_t)dev_num_vf(dev->dev.parent);
}

// Repeats the conditions of rtnl_port_fill, so room is reserved exactly when ports may be written.
// With 2 VFs the result is 128 + 8 + 128 * 2 = 392; with none it is 128, for the device's own
// port.
size_t rtnl_port_size(const struct net_device *dev, u32 ext_filter_mask)
{
	if (!ndo(dev).ndo_get_vf_port || !dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
		return 0;
	size_t size = PORT_SIZE;
	int num_vfs = dev_num_vf(dev->dev.parent);
	if (num_vfs)
		size += 8 + PORT_SIZE * (size_t)num_vfs;
	return size;
}

/* The upper bound of a device's link message payload. */
/* The families' link blocks, in registration order (rtnl held). */
LIST_HEAD(rtnl_af_ops_list);

// Used to allocate the buffer that rtnl_fill_ifinfo then fills, so the two must be changed
// together: an attribute written there and not counted here can make the fill return -EMSGSIZE,
// which rtnl_getlink and rtmsg_ifinfo_build_skb report with a WARN. The caller must hold rtnl,
// since the master and the family list are read.
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
	size_t size = (ext_filter_mask & RTEXT_FILTER_VF) ? 956 : 952;

	size += rtnl_vfinfo_size(dev, ext_filter_mask);
	size += rtnl_port_size(dev, ext_filter_mask);
	if (const struct rtnl_link_ops *ops = dev->rtnl_link_ops) {
		// The kind string costs its text, its terminator and a 4-byte attribute header, rounded up
		// to 4. For a kind "vlan" that is NLA_ALIGN(4 + 1 + 4) = 12, and 20 with the leading 8.
		size += 8 + NLA_ALIGN(strlen(ops->kind) + 1 + 4);
		if (ops->get_size)
			size += 8 + ops->get_size(dev);
		if (ops->get_xstats_size)
			size += nla_total_size((int)ops->get_xstats_size(dev));
	}
	{
		// Slave data is described by the master's kind and not by the device's own, so its size is
		// asked of the master's operations.
		const struct net_device *master = netdev_master_upper_dev_get(const_cast<struct net_device *>(dev));
		const struct rtnl_link_ops *mops = master ? master->rtnl_link_ops : nullptr;

		if (mops && mops->get_slave_size)
			size += 8 + mops->get_slave_size(master, dev);
	}
	size += 8; /* IFLA_AF_SPEC */
	const struct rtnl_af_ops *af_ops;
	// Each registered family adds its block whether or not it will have something to say; a family
	// that later answers -ENODATA just leaves the room unused.
	list_for_each_entry(af_ops, &rtnl_af_ops_list, list)
		if (af_ops->get_link_af_size)
			size += 8 + af_ops->get_link_af_size(dev, ext_filter_mask);
	if (ndo(dev).ndo_xdp)
		size += 12; /* IFLA_XDP with IFLA_XDP_ATTACHED */
	return size;
}

/* The device's kind: its name, its counters, its own attributes. */
int rtnl_link_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	int err;

	if (!ops)
		return 0;
	// The kind goes first, then counters, then the kind's own data. A device without link
	// operations returned above and contributes nothing, which still lets its slave part be
	// written.
	if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
		return -EMSGSIZE;
	if (ops->fill_xstats) {
		err = ops->fill_xstats(skb, dev);
		if (err < 0)
			return err;
	}
	if (ops->fill_info) {
		struct nlattr *data = nla_nest_start(skb, IFLA_INFO_DATA);
		if (!data)
			return -EMSGSIZE;
		err = ops->fill_info(skb, dev);
		if (err < 0) {
			// Drops the half-written data nest before the error goes up, where rtnl_link_fill
			// drops the whole of IFLA_LINKINFO as well.
			nla_nest_cancel(skb, data);
			return err;
		}
		nla_nest_end(skb, data);
	}
	return 0;
}

/* What the device's master says of it as a slave. */
int rtnl_link_slave_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
	struct net_device *master = netdev_master_upper_dev_get(const_cast<struct net_device *>(dev));
	// No master, or a master without link operations, counts as success with nothing written.
	const struct rtnl_link_ops *ops = master ? master->rtnl_link_ops : nullptr;
	int err;

	if (!ops)
		return 0;
	if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, ops->kind) < 0)
		return -EMSGSIZE;
	if (ops->fill_slave_info) {
		struct nlattr *data = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
		if (!data)
			return -EMSGSIZE;
		err = ops->fill_slave_info(skb, master, dev);
		if (err < 0) {
			nla_nest_cancel(skb, data);
			return err;
		}
		nla_nest_end(skb, data);
	}
	return 0;
}

// Writes both halves into one nest: what the device is, then what it is as a slave. A failure in
// either takes the whole nest back out, so a reader does not see one half of a failed pair.
int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
	struct nlattr *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
	int err;

	if (!linkinfo)
		return -EMSGSIZE;
	err = rtnl_link_info_fill(skb, dev);
	if (err < 0)
		goto out;
	err = rtnl_link_slave_info_fill(skb, dev);
	if (err < 0)
		goto out;
	nla_nest_end(skb, linkinfo);
	return 0;
out:
	nla_nest_cancel(skb, linkinfo);
	return err;
}

/* One VF's entry; a VF the device does not describe is left out. */
int rtnl_fill_vfinfo(struct sk_buff *skb, struct net_device *dev, int vf, struct nlattr *vfinfo)
{
	struct ifla_vf_info ivi;

	// Zeroed first because the driver may fill in only some fields and the rest are copied to user
	// space below.
	memset(&ivi, 0, sizeof(ivi));
	/* Not reported unless the device fills them in. */
	ivi.spoofchk = 0xffffffff;
	// All ones marks a setting the driver left alone, so it can be told apart from 0, which means
	// switched off.
	ivi.rss_query_en = 0xffffffff;
	ivi.trusted = 0xffffffff;
	// VLAN protocol reported for drivers that do not set one themselves.
	ivi.vlan_proto = (__be16)__builtin_bswap16(VF_VLAN_PROTO_8021Q);
	// A failure is treated as success without an entry, so the caller's loop goes on to the next
	// VF. It must come before the nest is opened, as there is then nothing to take back. The
	// operation is called without a null check; rtnl_fill_ifinfo tests it beforehand.
	if (ndo(dev).ndo_get_vf_config(dev, vf, &ivi))
		return 0;

	struct ifla_vf_mac vf_mac = {};
	struct ifla_vf_vlan vf_vlan = {};
	struct ifla_vf_vlan_info vf_vlan_info = {};
	struct ifla_vf_rate vf_rate = {};
	struct ifla_vf_tx_rate vf_tx_rate = {};
	struct ifla_vf_spoofchk vf_spoofchk = {};
	struct ifla_vf_link_state vf_linkstate = {};
	struct ifla_vf_rss_query_en vf_rss_query_en = {};
	struct ifla_vf_trust vf_trust = {};
	struct ifla_vf_stats vf_stats = {};

	// Every record repeats the VF number the driver put into ivi.vf, not the loop's index, so a
	// driver has to fill that field in.
	vf_mac.vf = vf_vlan.vf = vf_vlan_info.vf = vf_rate.vf = vf_tx_rate.vf = vf_spoofchk.vf =
		vf_linkstate.vf = vf_rss_query_en.vf = vf_trust.vf = ivi.vf;
	memcpy(vf_mac.mac, ivi.mac, sizeof(ivi.mac));
	vf_vlan.vlan = ivi.vlan;
	vf_vlan.qos = ivi.qos;
	vf_vlan_info.vlan = ivi.vlan;
	vf_vlan_info.qos = ivi.qos;
	vf_vlan_info.vlan_proto = ivi.vlan_proto;
	// The maximum rate is reported twice, in the older single-value record and in the min/max
	// pair. do_setvfinfo accepts both forms as well.
	vf_tx_rate.rate = ivi.max_tx_rate;
	vf_rate.min_tx_rate = ivi.min_tx_rate;
	vf_rate.max_tx_rate = ivi.max_tx_rate;
	vf_spoofchk.setting = ivi.spoofchk;
	vf_linkstate.link_state = ivi.linkstate;
	vf_rss_query_en.setting = ivi.rss_query_en;
	vf_trust.setting = ivi.trusted;

	struct nlattr *vf_attr = nla_nest_start(skb, IFLA_VF_INFO);
	if (!vf_attr)
		goto nla_put_vfinfo_failure;
	if (nla_put(skb, IFLA_VF_MAC, sizeof(vf_mac), &vf_mac) ||
	    nla_put(skb, IFLA_VF_VLAN, sizeof(vf_vlan), &vf_vlan) ||
	    nla_put(skb, IFLA_VF_RATE, sizeof(vf_rate), &vf_rate) ||
	    nla_put(skb, IFLA_VF_TX_RATE, sizeof(vf_tx_rate), &vf_tx_rate) ||
	    nla_put(skb, IFLA_VF_SPOOFCHK, sizeof(vf_spoofchk), &vf_spoofchk) ||
	    nla_put(skb, IFLA_VF_LINK_STATE, sizeof(vf_linkstate), &vf_linkstate) ||
	    nla_put(skb, IFLA_VF_RSS_QUERY_EN, sizeof(vf_rss_query_en), &vf_rss_query_en) ||
	    nla_put(skb, IFLA_VF_TRUST, sizeof(vf_trust), &vf_trust))
		goto nla_put_vfinfo_failure;
	{
		// The same VLAN and priority as in IFLA_VF_VLAN, this time with the protocol, in a list
		// that here holds a single entry.
		struct nlattr *vfvlanlist = nla_nest_start(skb, IFLA_VF_VLAN_LIST);
		if (!vfvlanlist)
			goto nla_put_vfinfo_failure;
		if (nla_put(skb, IFLA_VF_VLAN_INFO, sizeof(vf_vlan_info), &vf_vlan_info)) {
			nla_nest_cancel(skb, vfvlanlist);
			goto nla_put_vfinfo_failure;
		}
		nla_nest_end(skb, vfvlanlist);
	}
	// Without this operation the counters stay at their initial zeros and the nest is written all
	// the same.
	if (ndo(dev).ndo_get_vf_stats)
		ndo(dev).ndo_get_vf_stats(dev, vf, &vf_stats);
	{
		struct nlattr *vfstats = nla_nest_start(skb, IFLA_VF_STATS);
		if (!vfstats)
			goto nla_put_vfinfo_failure;
		if (nla_put_u64_64bit(skb, IFLA_VF_STATS_RX_PACKETS, vf_stats.rx_packets, IFLA_VF_STATS_PAD) ||
		    nla_put_u64_64bit(skb, IFLA_VF_STATS_TX_PACKETS, vf_stats.tx_packets, IFLA_VF_STATS_PAD) ||
		    nla_put_u64_64bit(skb, IFLA_VF_STATS_RX_BYTES, vf_stats.rx_bytes, IFLA_VF_STATS_PAD) ||
		    nla_put_u64_64bit(skb, IFLA_VF_STATS_TX_BYTES, vf_stats.tx_bytes, IFLA_VF_STATS_PAD) ||
		    nla_put_u64_64bit(skb, IFLA_VF_STATS_BROADCAST, vf_stats.broadcast, IFLA_VF_STATS_PAD) ||
		    nla_put_u64_64bit(skb, IFLA_VF_STATS_MULTICAST, vf_stats.multicast, IFLA_VF_STATS_PAD)) {
			nla_nest_cancel(skb, vfstats);
			goto nla_put_vfinfo_failure;
		}
		nla_nest_end(skb, vfstats);
	}
	nla_nest_end(skb, vf_attr);
	return 0;

nla_put_vfinfo_failure:
	// Cancels the list handed in by the caller, not just this VF's nest, so the VFs already
	// written go too. The caller must not touch vfinfo again after an error; rtnl_fill_ifinfo then
	// drops the message.
	nla_nest_cancel(skb, vfinfo);
	return -EMSGSIZE;
}

/* The ports of every VF: a VF its device cannot describe leaves only its own nest out. */
int rtnl_vf_ports_fill(struct sk_buff *skb, struct net_device *dev)
{
	struct nlattr *vf_ports = nla_nest_start(skb, IFLA_VF_PORTS);
	int num_vfs = dev_num_vf(dev->dev.parent);

	if (!vf_ports)
		return -EMSGSIZE;
	for (int vf = 0; vf < num_vfs; vf++) {
		struct nlattr *vf_port = nla_nest_start(skb, IFLA_VF_PORT);
		if (!vf_port)
			goto nla_put_failure;
		if (nla_put_u32(skb, IFLA_PORT_VF, (u32)vf))
			goto nla_put_failure;
		// Only -EMSGSIZE stops the walk, because a full buffer would fail for the next VF as well.
		// Other errors concern this VF alone.
		int err = ndo(dev).ndo_get_vf_port(dev, vf, skb);
		if (err == -EMSGSIZE)
			goto nla_put_failure;
		if (err) {
			nla_nest_cancel(skb, vf_port);
			continue;
		}
		nla_nest_end(skb, vf_port);
	}
	nla_nest_end(skb, vf_ports);
	return 0;

nla_put_failure:
	nla_nest_cancel(skb, vf_ports);
	return -EMSGSIZE;
}

// Asks for the device's own port through the same operation as the VFs, with PORT_SELF_VF in place
// of a number. An error other than -EMSGSIZE becomes 0 once the nest is removed, so a device that
// cannot describe its own port can still report those of its VFs.
int rtnl_port_self_fill(struct sk_buff *skb, struct net_device *dev)
{
	struct nlattr *port_self = nla_nest_start(skb, IFLA_PORT_SELF);

	if (!port_self)
		return -EMSGSIZE;
	int err = ndo(dev).ndo_get_vf_port(dev, PORT_SELF_VF, skb);
	if (err) {
		nla_nest_cancel(skb, port_self);
		return err == -EMSGSIZE ? err : 0;
	}
	nla_nest_end(skb, port_self);
	return 0;
}

// Writes the device's own port first and the VF list after it, and no list at all when there are
// no VFs. The operation is tested here once for both helpers, which call it unchecked.
int rtnl_port_fill(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
	if (!ndo(dev).ndo_get_vf_port || !dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
		return 0;
	int err = rtnl_port_self_fill(skb, dev);
	if (err)
		return err;
	if (dev_num_vf(dev->dev.parent)) {
		err = rtnl_vf_ports_fill(skb, dev);
		if (err)
			return err;
	}
	return 0;
}

// Asks the driver by query whether a program is attached and reports only that flag. The caller
// makes sure ndo_xdp exists. Other than the port helpers, this passes a driver's error on, and the
// message is then dropped.
int rtnl_xdp_fill(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_xdp xdp = {};
	struct nlattr *xdp_attr = nla_nest_start(skb, IFLA_XDP);
	int err;

	if (!xdp_attr)
		return -EMSGSIZE;
	xdp.command = XDP_QUERY_PROG;
	err = ndo(dev).ndo_xdp(dev, &xdp);
	if (err)
		goto err_cancel;
	err = nla_put_u8(skb, IFLA_XDP_ATTACHED, xdp.prog_attached);
	if (err)
		goto err_cancel;
	nla_nest_end(skb, xdp_attr);
	return 0;
err_cancel:
	nla_nest_cancel(skb, xdp_attr);
	return err;
}

// Builds one complete link message at the end of skb, or leaves skb as it was and returns
// -EMSGSIZE, whatever the actual cause. A dump relies on that: it can try a device, fail for lack
// of room and keep the messages before it. Flags and change are passed through into the headers.
// The caller must hold rtnl.
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags, u32 ext_filter_mask)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;

	auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = 0;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	// A device that is not running is reported as down, whatever state was last stored in it.
	u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
	    nla_put_u32(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
	    nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) ||
	    nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
	    nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
	    nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
	    nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
	    nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
		goto nla_put_failure;
	// The lower link is named only when it differs from the device itself; a device that is its
	// own link carries no IFLA_LINK.
	if (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev)))
		goto nla_put_failure;
	{
		struct net_device *upper = netdev_master_upper_dev_get(dev);

		if (upper && nla_put_u32(skb, IFLA_MASTER, (u32)upper->ifindex))
			goto nla_put_failure;
	}
	if (nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
		goto nla_put_failure;
	if (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id))
		goto nla_put_failure;
	if (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias))
		goto nla_put_failure;
	if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, (u32)atomic_read(&dev->carrier_changes)) ||
	    nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
		goto nla_put_failure;
	{
		struct rtnl_link_ifmap map = {};

		map.mem_start = dev->mem_start;
		map.mem_end = dev->mem_end;
		map.base_addr = dev->base_addr;
		map.irq = (u16)dev->irq;
		map.dma = dev->dma;
		map.port = dev->if_port;
		if (nla_put_64bit(skb, IFLA_MAP, sizeof(map), &map, IFLA_PAD))
			goto nla_put_failure;
	}
	// Both addresses are sent with the device's own length, so a device with addr_len 0 sends
	// neither.
	if (dev->addr_len) {
		if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
		    nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
			goto nla_put_failure;
	}
	{
		struct netdev_phys_item_id ppid;
		// -EOPNOTSUPP means the device has no such identifier and the attribute is left out. The
		// port name below is treated the same way.
		int err = dev_get_phys_port_id(dev, &ppid);

		if (err && err != -EOPNOTSUPP)
			goto nla_put_failure;
		if (!err && nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id))
			goto nla_put_failure;
	}
	{
		char name[IFNAMSIZ];
		int err = dev_get_phys_port_name(dev, name, sizeof(name));

		if (err && err != -EOPNOTSUPP)
			goto nla_put_failure;
		if (!err && nla_put_string(skb, IFLA_PHYS_PORT_NAME, name))
			goto nla_put_failure;
	}
	{
		struct nlattr *attr = nla_reserve_64bit(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64), IFLA_PAD);
		if (!attr)
			goto nla_put_failure;
		auto *s64 = (struct rtnl_link_stats64 *)nla_data(attr);
		// The 64-bit counters are collected directly into the reserved space of the message, so
		// there is no copy on the stack. The 32-bit set is then derived from them, which keeps the
		// two from being two different readings.
		dev_get_stats(dev, s64);

		attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
		if (!attr)
			goto nla_put_failure;
		auto *s32 = (struct rtnl_link_stats *)nla_data(attr);
		const u64 *src = (const u64 *)s64;
		u32 *dst = (u32 *)s32;
		// Copies by position, which works because both structures list their counters in the same
		// order. Only the low 32 bits survive: a counter of 0x100000005 is reported as 5 in the
		// older set.
		for (size_t i = 0; i < sizeof(*s32) / sizeof(u32); i++)
			dst[i] = (u32)src[i];
	}
	if (dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF) &&
	    nla_put_u32(skb, IFLA_NUM_VF, (u32)dev_num_vf(dev->dev.parent)))
		goto nla_put_failure;
	// The nest is opened even when the device has no VFs, so a requester that asked for them gets
	// an empty list.
	if (ndo(dev).ndo_get_vf_config && dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF)) {
		int num_vfs = dev_num_vf(dev->dev.parent);
		struct nlattr *vfinfo = nla_nest_start(skb, IFLA_VFINFO_LIST);

		if (!vfinfo)
			goto nla_put_failure;
		for (int i = 0; i < num_vfs; i++)
			if (rtnl_fill_vfinfo(skb, dev, i, vfinfo))
				goto nla_put_failure;
		nla_nest_end(skb, vfinfo);
	}
	if (rtnl_port_fill(skb, dev, ext_filter_mask))
		goto nla_put_failure;
	if (ndo(dev).ndo_xdp && rtnl_xdp_fill(skb, dev))
		goto nla_put_failure;
	{
		struct net_device *master = netdev_master_upper_dev_get(dev);

		// Either side having a kind is enough: a plain device under a bridge, for example, still
		// has slave information to report.
		if ((dev->rtnl_link_ops || (master && master->rtnl_link_ops)) && rtnl_link_fill(skb, dev) < 0)
			goto nla_put_failure;
	}
	if (dev->rtnl_link_ops && dev->rtnl_link_ops->get_link_net) {
		struct net *link_net = dev->rtnl_link_ops->get_link_net(dev);

		// Sent only when the lower link lives in another namespace. The number is the one by which
		// the device's own namespace knows the other, allocated now if there is none yet.
		if (!net_eq(dev_net(dev), link_net)) {
			s32 id = peernet2id_alloc(dev_net(dev), link_net);

			if (nla_put(skb, IFLA_LINK_NETNSID, sizeof(id), &id))
				goto nla_put_failure;
		}
	}
	{
		struct nlattr *af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
		const struct rtnl_af_ops *af_ops;

		if (!af_spec)
			goto nla_put_failure;
		list_for_each_entry(af_ops, &rtnl_af_ops_list, list) {
			if (!af_ops->fill_link_af)
				continue;
			// The attribute type inside IFLA_AF_SPEC is the family number itself; validate_linkmsg
			// and do_setlink use it the same way to find the family again.
			struct nlattr *af = nla_nest_start(skb, af_ops->family);
			if (!af)
				goto nla_put_failure;
			int err = af_ops->fill_link_af(skb, dev, ext_filter_mask);
			/* A family with nothing to say leaves no empty block. */
			if (err == -ENODATA)
				nla_nest_cancel(skb, af);
			else if (err < 0)
				goto nla_put_failure;
			else
				nla_nest_end(skb, af);
		}
		nla_nest_end(skb, af_spec);
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Trims skb back to where this message began, including any nests still open, so the error
	// paths above need not close them.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

/* The namespace a request names by process or by namespace file, else src_net; with a reference. */
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
	// The process wins when a request names both. The caller must check the result with IS_ERR and
	// release it with put_net, also when it is simply src_net.
	if (tb[IFLA_NET_NS_PID])
		return get_net_ns_by_pid((pid_t)nla_get_u32(tb[IFLA_NET_NS_PID]));
	if (tb[IFLA_NET_NS_FD])
		return get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
	return get_net(src_net);
}

/* The device a request names: by index, else by IFLA_IFNAME. */
int rtnl_find_dev(struct net *net, const struct ifinfomsg *ifm, struct nlattr **tb,
		  struct net_device **out)
{
	struct net_device *dev;

	// An index takes precedence, and a name sent along with it is not compared. That is what lets
	// do_setlink read index plus name as a rename.
	if (ifm->ifi_index > 0) {
		dev = __dev_get_by_index(net, ifm->ifi_index);
	} else if (tb[IFLA_IFNAME]) {
		char ifname[IFNAMSIZ];

		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
		dev = __dev_get_by_name(net, ifname);
	} else {
		return -EINVAL;
	}
	if (!dev)
		return -ENODEV;
	*out = dev;
	return 0;
}

// Answers a request for one device. The reply is sized for that device and for the details asked
// for, so a fill that runs out of room points to if_nlmsg_size, hence the WARN. Until rtnl_unicast
// takes the reply, this function owns it and must free it on failure.
int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *dev;
	u32 ext_filter_mask = 0;

	int err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_EXT_MASK])
		ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
	auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	err = rtnl_find_dev(net, ifm, tb, &dev);
	if (err)
		return err;

	struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
			       ext_filter_mask);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

// Dumps the namespace's devices over as many calls as it takes. cb->args holds the place to
// resume: the hash bucket in args[0] and the position within it in args[1]. After the last bucket
// h stays at 256, so the next call writes nothing and returns 0, which ends the dump.
int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	u32 ext_filter_mask = 0;
	const struct rtnl_link_ops *kind_ops = nullptr;
	int master_idx = 0;
	unsigned int flags = NLM_F_MULTI;
	struct nlattr *tb[IFLA_MAX + 1];

	// Read afresh on every call, so that a change to the device list between two calls shows up as
	// a difference from prev_seq.
	cb->seq = net->dev_base_seq;
	// Some requests carry just a family byte and no full header. A payload of fewer than 16 bytes
	// is therefore parsed from offset 1, others from behind struct ifinfomsg.
	int hdrlen = nlmsg_len(cb->nlh) < (int)sizeof(struct ifinfomsg) ? 1 : (int)sizeof(struct ifinfomsg);
	// A request that does not parse is not refused; it is dumped without filters or extra details.
	if (nlmsg_parse(cb->nlh, hdrlen, tb, IFLA_MAX, ifla_policy) >= 0) {
		if (tb[IFLA_EXT_MASK])
			ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
		if (tb[IFLA_MASTER])
			master_idx = (int)nla_get_u32(tb[IFLA_MASTER]);
		if (tb[IFLA_LINKINFO]) {
			struct nlattr *li[IFLA_INFO_MAX + 1];

			if (nla_parse(li, IFLA_INFO_MAX, (const struct nlattr *)nla_data(tb[IFLA_LINKINFO]),
				      nla_len(tb[IFLA_LINKINFO]), ifla_info_policy) >= 0 &&
			    li[IFLA_INFO_KIND]) {
				char kind[MODULE_NAME_LEN];

				nla_strlcpy(kind, li[IFLA_INFO_KIND], sizeof(kind));
				kind_ops = rtnl_link_ops_get(kind);
			}
		}
		// Tells the receiver that a filter was applied and that the answer is not the full list.
		if (master_idx || kind_ops)
			flags |= 0x20; /* NLM_F_DUMP_FILTERED */
	}

	// The saved position applies only to the bucket the dump resumes in, so it is cleared as soon
	// as the loop moves on. Resuming at bucket 7, position 3 skips three devices there and none in
	// bucket 8.
	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
			if (master_idx) {
				struct net_device *master = netdev_master_upper_dev_get(dev);

				if (!master || master->ifindex != master_idx)
					goto cont;
			}
			if (kind_ops && dev->rtnl_link_ops != kind_ops)
				goto cont;
			// Positions count the filtered devices too, since they also pass through cont. The
			// saved value thus stays a position in the bucket and does not depend on how many
			// devices matched.
			if (idx < s_idx)
				goto cont;
			{
				int err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
							   cb->nlh->nlmsg_seq, 0, flags, ext_filter_mask);
				if (err < 0) {
					// With messages already in skb, a failed fill just means it is full: the call
					// ends and the saved place points at this device, which is tried again next
					// time. With skb empty it would never fit, so the error is returned.
					if (likely(skb->len))
						goto out;
					goto out_err;
				}
			}
			// The device list changed since the previous message, so the dump may miss or repeat
			// devices. The flag tells the receiver to start over. A prev_seq of 0 means there is
			// nothing yet to compare with.
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				nlmsg_hdr(skb)->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
cont:
			idx++;
		}
	}
out:
	cb->args[1] = idx;
	cb->args[0] = h;
	return (int)skb->len;
out_err:
	cb->args[1] = idx;
	cb->args[0] = h;
	return -EMSGSIZE;
}

// Works out how large a dump's buffers must be so that the biggest single device fits. Without
// extra details the usual size will do and the devices are not walked.
u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	u32 ext_filter_mask = 0;
	u16 min_ifinfo_dump_size = 0;
	struct net_device *dev;

	int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? 1 : (int)sizeof(struct ifinfomsg);
	if (nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy) >= 0 && tb[IFLA_EXT_MASK])
		ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
	if (!ext_filter_mask)
		return NLMSG_GOODSIZE;
	for_each_netdev(net, dev) {
		u16 sz = (u16)if_nlmsg_size(dev, ext_filter_mask);
		if (sz > min_ifinfo_dump_size)
			min_ifinfo_dump_size = sz;
	}
	// The sizes above are payload only, so the message header is added once.
	return (u16)(min_ifinfo_dump_size + NLMSG_ALIGN(NLMSG_HDRLEN));
}

// Checks what the policy cannot, because it depends on the device or on the registered families.
// It changes nothing and should run before do_setlink, which counts on its results. dev may be
// null for a device still to be created; the address lengths are then not checked.
int validate_linkmsg(struct net_device *dev, struct nlattr *tb[])
{
	if (dev) {
		// A shorter address would make the later copy of addr_len bytes read past the attribute. A
		// longer one is accepted, as just addr_len bytes are used when it is set.
		if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
	}
	if (tb[IFLA_AF_SPEC]) {
		const struct nlattr *af;
		int rem;

		nla_for_each_attr(af, (const struct nlattr *)nla_data(tb[IFLA_AF_SPEC]),
				  nla_len(tb[IFLA_AF_SPEC]), rem) {
			const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));

			if (!af_ops)
				return -EAFNOSUPPORT;
			if (!af_ops->set_link_af)
				return -EOPNOTSUPP;
			if (af_ops->validate_link_af) {
				int err = af_ops->validate_link_af(dev, af);
				if (err < 0)
					return err;
			}
		}
	}
	return 0;
}

/* The new flags of a request: ifi_change selects the bits that ifi_flags sets. */
unsigned int rtnl_dev_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
	// With ifi_change 0 these flags replace the old ones outright. Otherwise only the selected
	// bits move: flags 0 with change IFF_UP takes the device down and keeps the rest. The kept
	// promiscuous and all-multicast bits come from gflags, what user space asked for, because
	// dev->flags also shows them when the kernel turned them on for its own use.
	unsigned int flags = ifm->ifi_flags;

	if (ifm->ifi_change)
		flags = (flags & ifm->ifi_change) |
			(((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) |
			  (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI))) &
			 ~ifm->ifi_change);
	return flags;
}

// Permits only certain moves: up from dormant or unknown, and then only if the device is not
// dormant, and dormant from up or unknown. Another requested value leaves the state alone without
// an error. The write is made under dev_base_lock, and the change is announced after the lock is
// dropped.
void set_operstate(struct net_device *dev, unsigned char transition)
{
	unsigned char operstate = dev->operstate;

	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	}
	if (dev->operstate != operstate) {
		spin_lock_bh(&dev_base_lock);
		dev->operstate = operstate;
		spin_unlock_bh(&dev_base_lock);
		netdev_state_change(dev);
	}
}

/* One IFLA_VF_INFO block, applied in a fixed order; one with nothing settable fails. */
int do_setvfinfo(struct net_device *dev, struct nlattr **tb)
{
	const struct net_device_ops *ops = &ndo(dev);
	// Stands if the block holds none of the attributes handled below, which is how an empty one
	// fails. Each step then sets -EOPNOTSUPP first and overwrites it when the device has the
	// operation. The first error ends the block, and settings already applied stay.
	int err = -EINVAL;

	if (tb[IFLA_VF_MAC]) {
		auto *ivm = (struct ifla_vf_mac *)nla_data(tb[IFLA_VF_MAC]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_mac)
			err = ops->ndo_set_vf_mac(dev, (int)ivm->vf, ivm->mac);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_VLAN]) {
		auto *ivv = (struct ifla_vf_vlan *)nla_data(tb[IFLA_VF_VLAN]);

		err = -EOPNOTSUPP;
		// The older record has no protocol field, so 802.1Q is supplied for it.
		if (ops->ndo_set_vf_vlan)
			err = ops->ndo_set_vf_vlan(dev, (int)ivv->vf, (u16)ivv->vlan, (u8)ivv->qos,
						   (__be16)__builtin_bswap16(VF_VLAN_PROTO_8021Q));
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_VLAN_LIST]) {
		struct ifla_vf_vlan_info *ivvl[MAX_VLAN_LIST_LEN];
		const struct nlattr *attr;
		int rem, len = 0;

		err = -EOPNOTSUPP;
		if (!ops->ndo_set_vf_vlan)
			return err;
		nla_for_each_attr(attr, (const struct nlattr *)nla_data(tb[IFLA_VF_VLAN_LIST]),
				  nla_len(tb[IFLA_VF_VLAN_LIST]), rem) {
			if (nla_type(attr) != IFLA_VF_VLAN_INFO || nla_len(attr) < 4)
				return -EINVAL;
			if (len >= MAX_VLAN_LIST_LEN)
				return -EOPNOTSUPP;
			/* A short entry is read as if zero-padded to its full record. */
			if (nla_len(attr) < (int)sizeof(struct ifla_vf_vlan_info))
				return -EINVAL;
			ivvl[len++] = (struct ifla_vf_vlan_info *)nla_data(attr);
		}
		// Past this check the first entry exists and can be read.
		if (len == 0)
			return -EINVAL;
		err = ops->ndo_set_vf_vlan(dev, (int)ivvl[0]->vf, (u16)ivvl[0]->vlan, (u8)ivvl[0]->qos,
					   ivvl[0]->vlan_proto);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_TX_RATE]) {
		auto *ivt = (struct ifla_vf_tx_rate *)nla_data(tb[IFLA_VF_TX_RATE]);
		struct ifla_vf_info ivf;

		err = -EOPNOTSUPP;
		// The older record carries one rate, but the device takes a pair. The current minimum is
		// read back first, so that setting the maximum does not disturb it.
		if (ops->ndo_get_vf_config)
			err = ops->ndo_get_vf_config(dev, (int)ivt->vf, &ivf);
		if (err < 0)
			return err;
		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_rate)
			err = ops->ndo_set_vf_rate(dev, (int)ivt->vf, (int)ivf.min_tx_rate, (int)ivt->rate);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_RATE]) {
		auto *ivt = (struct ifla_vf_rate *)nla_data(tb[IFLA_VF_RATE]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_rate)
			err = ops->ndo_set_vf_rate(dev, (int)ivt->vf, (int)ivt->min_tx_rate, (int)ivt->max_tx_rate);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_SPOOFCHK]) {
		auto *ivs = (struct ifla_vf_spoofchk *)nla_data(tb[IFLA_VF_SPOOFCHK]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_spoofchk)
			err = ops->ndo_set_vf_spoofchk(dev, (int)ivs->vf, ivs->setting != 0);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_LINK_STATE]) {
		auto *ivl = (struct ifla_vf_link_state *)nla_data(tb[IFLA_VF_LINK_STATE]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_link_state)
			err = ops->ndo_set_vf_link_state(dev, (int)ivl->vf, (int)ivl->link_state);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_RSS_QUERY_EN]) {
		auto *ivrssq = (struct ifla_vf_rss_query_en *)nla_data(tb[IFLA_VF_RSS_QUERY_EN]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_rss_query_en)
			err = ops->ndo_set_vf_rss_query_en(dev, (int)ivrssq->vf, ivrssq->setting != 0);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_TRUST]) {
		auto *ivt = (struct ifla_vf_trust *)nla_data(tb[IFLA_VF_TRUST]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_trust)
			err = ops->ndo_set_vf_trust(dev, (int)ivt->vf, ivt->setting != 0);
		if (err < 0)
			return err;
	}
	static const struct {
		int attr;
		int guid_type;
	} guids[] = { { IFLA_VF_IB_NODE_GUID, 10 /* node */ }, { IFLA_VF_IB_PORT_GUID, 11 /* port */ } };
	for (const auto &g : guids) {
		if (!tb[g.attr])
			continue;
		auto *ivt = (struct ifla_vf_guid *)nla_data(tb[g.attr]);

		// GUIDs belong to InfiniBand devices, so another device type is refused even if its driver
		// has the operation.
		if (!ops->ndo_set_vf_guid || dev->type != ARPHRD_INFINIBAND)
			return -EOPNOTSUPP;
		err = ops->ndo_set_vf_guid(dev, (int)ivt->vf, ivt->guid, g.guid_type);
		if (err < 0)
			return err;
	}
	return err;
}

/* Each nest of a list must be of the one type and carry at least a VF number. */
int check_vf_nests(const struct nlattr *list, int type)
{
	const struct nlattr *attr;
	int rem;

	nla_for_each_attr(attr, (const struct nlattr *)nla_data(list), nla_len(list), rem)
		if (nla_type(attr) != type || nla_len(attr) < 4)
			return -EINVAL;
	return 0;
}

// Marks that something was committed, which decides whether do_setlink warns about a failure.
constexpr int DO_SETLINK_MODIFIED = 0x01;
// Contains the modified bit as well, so a step that sets it need not set both.
constexpr int DO_SETLINK_NOTIFY = 0x03;

/* Moves dev under the master of index ifindex (0: under none). */
int do_set_master(struct net_device *dev, int ifindex)
{
	// Leaves the present master first, then joins the new one. Asking for the master it already
	// has does nothing. When the second step fails the device is left without a master, since the
	// old one is not taken back.
	struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
	const struct net_device_ops *ops;
	int err;

	if (upper_dev) {
		if (upper_dev->ifindex == ifindex)
			return 0;
		ops = &ndo(upper_dev);
		if (!ops->ndo_del_slave)
			return -EOPNOTSUPP;
		err = ops->ndo_del_slave(upper_dev, dev);
		if (err)
			return err;
	}
	if (ifindex) {
		// The index is looked up in the device's current namespace, which in do_setlink is already
		// the new one if the same request moved the device.
		upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
		if (!upper_dev)
			return -EINVAL;
		ops = &ndo(upper_dev);
		if (!ops->ndo_add_slave)
			return -EOPNOTSUPP;
		return ops->ndo_add_slave(upper_dev, dev);
	}
	return 0;
}

// Applies a request's attributes one after another and stops at the first failure, without undoing
// the earlier ones; status records whether there were any. The order matters, as later steps see
// the results of earlier ones. tb must have passed validate_linkmsg for this device. A caller that
// has already changed something passes that in through status.
int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
	       struct nlattr **tb, char *ifname, int status)
{
	int err;

	// The move comes first, so what follows takes place in the new namespace. Rights are needed
	// over the namespace the device is going to, and the reference is dropped on both paths.
	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
		struct net *net = rtnl_link_get_net(dev_net(dev), tb);

		if (IS_ERR(net)) {
			err = (int)PTR_ERR(net);
			goto errout;
		}
		if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
			put_net(net);
			err = -EPERM;
			goto errout;
		}
		err = dev_change_net_namespace(dev, net, ifname);
		put_net(net);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MAP]) {
		auto *u_map = (const struct rtnl_link_ifmap *)nla_data(tb[IFLA_MAP]);
		struct ifmap k_map = {};

		err = -EOPNOTSUPP;
		if (!ndo(dev).ndo_set_config)
			goto errout;
		err = -ENODEV;
		if (!netif_device_present(dev))
			goto errout;
		k_map.mem_start = (unsigned long)u_map->mem_start;
		k_map.mem_end = (unsigned long)u_map->mem_end;
		k_map.base_addr = (unsigned short)u_map->base_addr;
		k_map.irq = (unsigned char)u_map->irq;
		k_map.dma = u_map->dma;
		k_map.port = u_map->port;
		err = ndo(dev).ndo_set_config(dev, &k_map);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_ADDRESS]) {
		// Two bytes of family, then room for at least the 14 address bytes of an ordinary
		// sockaddr. An address of 6 bytes gives 16 and one of 20 gives 22, so longer hardware
		// addresses also fit.
		size_t len = 2 + (dev->addr_len > 14 ? dev->addr_len : 14);
		auto *sa = (struct ifreq_sockaddr *)kzalloc(len, GFP_KERNEL);

		err = -ENOMEM;
		if (!sa)
			goto errout;
		sa->sa_family = dev->type;
		memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev_set_mac_address(dev, (struct sockaddr *)sa);
		kfree(sa);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_GROUP]) {
		dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
		status |= DO_SETLINK_NOTIFY;
	}
	// A rename needs the index to say which device is meant; without it the name was what found
	// the device. The order of the test matters too: group changes come with index 0 and a null
	// ifname, which is then not read.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_IFALIAS]) {
		err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), nla_len(tb[IFLA_IFALIAS]));
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_BROADCAST]) {
		// Written directly into the device, as no setter is involved; the notifier is what tells
		// the rest of the stack.
		nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}
	if (ifm->ifi_flags || ifm->ifi_change) {
		err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
		if (err < 0)
			goto errout;
	}
	if (tb[IFLA_MASTER]) {
		err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]));
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_CARRIER]) {
		err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_TXQLEN]) {
		unsigned long value = nla_get_u32(tb[IFLA_TXQLEN]);
		unsigned long orig_len = dev->tx_queue_len;

		if (dev->tx_queue_len != value) {
			// The new length is in place before the notifiers run, so they can read it from the
			// device. If one objects, the old length is put back.
			dev->tx_queue_len = value;
			err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
			if (err) {
				dev->tx_queue_len = orig_len;
				goto errout;
			}
			status |= DO_SETLINK_NOTIFY;
		}
	}
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);

		// link_mode is changed under dev_base_lock, the same lock set_operstate takes for
		// operstate. An unchanged value is no reason to announce the device.
		spin_lock_bh(&dev_base_lock);
		if (dev->link_mode ^ value)
			status |= DO_SETLINK_NOTIFY;
		dev->link_mode = value;
		spin_unlock_bh(&dev_base_lock);
	}
	if (tb[IFLA_VFINFO_LIST]) {
		const struct nlattr *attr;
		int rem;

		err = check_vf_nests(tb[IFLA_VFINFO_LIST], IFLA_VF_INFO);
		if (err < 0)
			goto errout;
		nla_for_each_attr(attr, (const struct nlattr *)nla_data(tb[IFLA_VFINFO_LIST]),
				  nla_len(tb[IFLA_VFINFO_LIST]), rem) {
			struct nlattr *vfinfo[IFLA_VF_MAX + 1];

			// Entries are parsed and applied in turn, so a failure here leaves the VFs before this
			// one with their new settings.
			err = nla_parse(vfinfo, IFLA_VF_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
					ifla_vf_policy);
			if (err < 0)
				goto errout;
			err = do_setvfinfo(dev, vfinfo);
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	// Earlier calls may have left a positive value in err; it is cleared so that this does not
	// become the function's result.
	err = 0;
	if (tb[IFLA_VF_PORTS]) {
		const struct nlattr *attr;
		int rem;

		err = -EOPNOTSUPP;
		if (!ndo(dev).ndo_set_vf_port)
			goto errout;
		err = check_vf_nests(tb[IFLA_VF_PORTS], IFLA_VF_PORT);
		if (err < 0)
			goto errout;
		nla_for_each_attr(attr, (const struct nlattr *)nla_data(tb[IFLA_VF_PORTS]),
				  nla_len(tb[IFLA_VF_PORTS]), rem) {
			struct nlattr *port[IFLA_PORT_MAX + 1];

			err = nla_parse(port, IFLA_PORT_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
					ifla_port_policy);
			if (err < 0)
				goto errout;
			// The nest check only proves there are at least four bytes, not that they are the VF
			// number, so the parsed attribute is looked for before it is read.
			if (!port[IFLA_PORT_VF]) {
				err = -EOPNOTSUPP;
				goto errout;
			}
			err = ndo(dev).ndo_set_vf_port(dev, (int)nla_get_u32(port[IFLA_PORT_VF]), port);
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	err = 0;
	if (tb[IFLA_PORT_SELF]) {
		struct nlattr *port[IFLA_PORT_MAX + 1];

		err = nla_parse(port, IFLA_PORT_MAX, (const struct nlattr *)nla_data(tb[IFLA_PORT_SELF]),
				nla_len(tb[IFLA_PORT_SELF]), ifla_port_policy);
		if (err < 0)
			goto errout;
		err = -EOPNOTSUPP;
		if (ndo(dev).ndo_set_vf_port)
			err = ndo(dev).ndo_set_vf_port(dev, PORT_SELF_VF, port);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_AF_SPEC]) {
		const struct nlattr *af;
		int rem;

		/* validate_linkmsg found an operation with set_link_af for each. */
		nla_for_each_attr(af, (const struct nlattr *)nla_data(tb[IFLA_AF_SPEC]),
				  nla_len(tb[IFLA_AF_SPEC]), rem) {
			err = rtnl_af_lookup(nla_type(af))->set_link_af(dev, af);
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	if (tb[IFLA_PROTO_DOWN]) {
		err = dev_change_proto_down(dev, nla_get_u8(tb[IFLA_PROTO_DOWN]) != 0);
		if (err)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_XDP]) {
		struct nlattr *xdp[IFLA_XDP_MAX + 1];

		err = nla_parse(xdp, IFLA_XDP_MAX, (const struct nlattr *)nla_data(tb[IFLA_XDP]),
				nla_len(tb[IFLA_XDP]), ifla_xdp_policy);
		if (err < 0)
			goto errout;
		/* Reported, never set. */
		if (xdp[IFLA_XDP_ATTACHED]) {
			err = -EINVAL;
			goto errout;
		}
		if (xdp[IFLA_XDP_FD]) {
			err = dev_change_xdp_fd(dev, (int)nla_get_u32(xdp[IFLA_XDP_FD]));
			if (err)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	err = 0;

errout:
	if (status & DO_SETLINK_MODIFIED) {
		if (status & DO_SETLINK_NOTIFY)
			netdev_state_change(dev);
		// Changes made before the failure are kept, so the log says that the device may be half
		// configured. The rate limit keeps repeated requests from flooding it.
		if (err < 0 && net_ratelimit())
			pr_warn("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
				dev->name);
	}
	return err;
}

// Changes an existing device and never creates one: an unknown index or name ends in -ENODEV. An
// empty ifname stands for no name given, which do_setlink takes as no rename.
int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ];
	struct net_device *dev;

	int err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';
	auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	err = rtnl_find_dev(net, ifm, tb, &dev);
	if (err)
		return err;
	err = validate_linkmsg(dev, tb);
	if (err < 0)
		return err;
	return do_setlink(skb, dev, ifm, tb, ifname, 0);
}

// Deletes through the device's kind, so a device without one, such as plain hardware, is refused.
// dellink collects the device, and whatever the kind removes with it, on a list that is
// unregistered in one go.
int rtnl_delete_link(struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	LIST_HEAD(list_kill);

	if (!ops || !ops->dellink)
		return -EOPNOTSUPP;
	ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	return 0;
}

int rtnl_group_dellink(struct net *net, int group)
{
	struct net_device *dev, *aux;
	LIST_HEAD(list_kill);
	bool found = false;

	// Group 0 is where devices sit by default, so deleting it would sweep up those never put in a
	// group.
	if (!group)
		return -EPERM;
	// A first pass changes nothing: it makes sure the group has members and that every one of them
	// can be deleted. One that cannot makes the whole request fail with the group intact.
	for_each_netdev(net, dev) {
		if (dev->group == group) {
			found = true;
			if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink)
				return -EOPNOTSUPP;
		}
	}
	if (!found)
		return -ENODEV;
	// Safe iteration, as dellink may take the device off the list being walked. Its pointer needs
	// no test after the first pass.
	for_each_netdev_safe(net, dev, aux)
		if (dev->group == group)
			dev->rtnl_link_ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	return 0;
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *dev;

	int err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	// A group is considered only when neither index nor name is given, so a request naming one
	// device does not delete its group.
	if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME]) {
		if (tb[IFLA_GROUP])
			return rtnl_group_dellink(net, (int)nla_get_u32(tb[IFLA_GROUP]));
		return -EINVAL;
	}
	err = rtnl_find_dev(net, ifm, tb, &dev);
	if (err)
		return err;
	return rtnl_delete_link(dev);
}

// Completes a newly registered device: applies the requested flags, marks it initialized and only
// then notifies, so listeners meet a finished device. The all-ones mask reports every flag as
// changed, since nobody has seen the device before. If the flags are refused, it returns before
// either of those and the caller has to remove the device.
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm)
{
	unsigned int old_flags = dev->flags;

	if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
		int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
		if (err < 0)
			return err;
	}
	dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
	__dev_notify_flags(dev, old_flags, ~0U);
	return 0;
}

// Allocates a device of the given kind and sets the attributes that can simply be stored before
// registration. The result is not registered: the caller must register it or free it. Failure is
// an ERR_PTR, not null. For the queue counts the request wins over the kind, and the kind over 1.
struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[])
{
	unsigned int num_tx_queues = 1, num_rx_queues = 1;

	if (tb[IFLA_NUM_TX_QUEUES])
		num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
	else if (ops->get_num_tx_queues)
		num_tx_queues = ops->get_num_tx_queues();
	if (tb[IFLA_NUM_RX_QUEUES])
		num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
	else if (ops->get_num_rx_queues)
		num_rx_queues = ops->get_num_rx_queues();

	struct net_device *dev = alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup,
						  num_tx_queues, num_rx_queues);
	if (!dev)
		return (struct net_device *)ERR_PTR(-ENOMEM);
	dev_net_set(dev, net);
	dev->rtnl_link_ops = ops;
	dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
	// Written after allocation, as the kind's setup has by then stored its defaults and these
	// replace them.
	if (tb[IFLA_MTU])
		dev->mtu = nla_get_u32(tb[IFLA_MTU]);
	if (tb[IFLA_ADDRESS]) {
		int len = nla_len(tb[IFLA_ADDRESS]);
		// There was no device to compare the length with during validation, so the copy is capped
		// at the size of the field.
		memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), len > MAX_ADDR_LEN ? MAX_ADDR_LEN : len);
		dev->addr_assign_type = 3;
	}
	if (tb[IFLA_BROADCAST]) {
		int len = nla_len(tb[IFLA_BROADCAST]);
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), len > MAX_ADDR_LEN ? MAX_ADDR_LEN : len);
	}
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE])
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	if (tb[IFLA_GROUP])
		dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
	return dev;
}

// Serves both creation and change. If the named device exists, it is changed through its kind and
// do_setlink. If not, NLM_F_CREATE makes a new one, and without that flag a group can be changed
// or the request fails. It is entered with rtnl held and must return with it held.
int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	struct nlattr *linkinfo[IFLA_INFO_MAX + 1];
	char ifname[IFNAMSIZ];
	char kind[MODULE_NAME_LEN];
	const struct rtnl_link_ops *ops;
	struct net_device *dev;
	int err;

// After a module was loaded everything starts again from the message. rtnl was released meanwhile,
// so devices, masters and operations found earlier may be gone.
replay:
	err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';

	{
		auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);

		if (ifm->ifi_index > 0)
			dev = __dev_get_by_index(net, ifm->ifi_index);
		else if (ifname[0])
			dev = __dev_get_by_name(net, ifname);
		else
			dev = nullptr;

		err = validate_linkmsg(dev, tb);
		if (err < 0)
			return err;

		if (tb[IFLA_LINKINFO]) {
			err = nla_parse(linkinfo, IFLA_INFO_MAX,
					(const struct nlattr *)nla_data(tb[IFLA_LINKINFO]),
					nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
			if (err < 0)
				return err;
		} else {
			memset(linkinfo, 0, sizeof(linkinfo));
		}
		if (linkinfo[IFLA_INFO_KIND]) {
			nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
			ops = rtnl_link_ops_get(kind);
		} else {
			kind[0] = '\0';
			ops = nullptr;
		}

		struct net_device *master_dev = dev ? netdev_master_upper_dev_get(dev) : nullptr;
		const struct rtnl_link_ops *m_ops = master_dev ? master_dev->rtnl_link_ops : nullptr;
		struct nlattr *attr[64];
		struct nlattr *slave_attr[64];
		struct nlattr **data = nullptr;
		struct nlattr **slave_data = nullptr;
		if (ops) {
			if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
				// nla_parse fills maxtype + 1 entries, so with arrays of 64 the highest type that
				// fits is 63.
				if (ops->maxtype >= (int)ARRAY_SIZE(attr))
					return -EINVAL;
				err = nla_parse(attr, ops->maxtype,
						(const struct nlattr *)nla_data(linkinfo[IFLA_INFO_DATA]),
						nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
				if (err < 0)
					return err;
				data = attr;
			}
			if (ops->validate) {
				err = ops->validate(tb, data);
				if (err < 0)
					return err;
			}
		}
		if (m_ops) {
			if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
				if (m_ops->slave_maxtype >= (int)ARRAY_SIZE(slave_attr))
					return -EINVAL;
				err = nla_parse(slave_attr, m_ops->slave_maxtype,
						(const struct nlattr *)nla_data(linkinfo[IFLA_INFO_SLAVE_DATA]),
						nla_len(linkinfo[IFLA_INFO_SLAVE_DATA]), m_ops->slave_policy);
				if (err < 0)
					return err;
				slave_data = slave_attr;
			}
			// Runs even without slave data, with a null pointer, as the kind's own validate does
			// above; both must cope with that.
			if (m_ops->slave_validate) {
				err = m_ops->slave_validate(tb, slave_data);
				if (err < 0)
					return err;
			}
		}

		if (dev) {
			// Applies to an existing device: exclusive creation must fail, and replacing a device
			// is not offered. Without these flags the request is a change.
			if (nlh->nlmsg_flags & NLM_F_EXCL)
				return -EEXIST;
			if (nlh->nlmsg_flags & NLM_F_REPLACE)
				return -EOPNOTSUPP;
			int status = 0;
			if (linkinfo[IFLA_INFO_DATA]) {
				// The data can only be understood by the kind that owns the device, so a request
				// naming another kind is refused instead of converting the device.
				if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
					return -EOPNOTSUPP;
				err = ops->changelink(dev, tb, data);
				if (err < 0)
					return err;
				status |= DO_SETLINK_NOTIFY;
			}
			if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
				if (!m_ops || !m_ops->slave_changelink)
					return -EOPNOTSUPP;
				err = m_ops->slave_changelink(master_dev, dev, tb, slave_data);
				if (err < 0)
					return err;
				status |= DO_SETLINK_NOTIFY;
			}
			// Kind-specific changes are already in force here. Passing status on makes them count,
			// so a later failure is still reported as a partial change.
			return do_setlink(skb, dev, ifm, tb, ifname, status);
		}

		// With no device and no wish to create one, a request that has a group and index 0 changes
		// each member of that group. A group without members gives 0.
		if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
			if (ifm->ifi_index == 0 && tb[IFLA_GROUP]) {
				int group = (int)nla_get_u32(tb[IFLA_GROUP]);
				struct net_device *d, *aux;

				/* Each member is held to its own address length before any changes. */
				for_each_netdev(net, d) {
					if (d->group != group)
						continue;
					err = validate_linkmsg(d, tb);
					if (err < 0)
						return err;
				}
				for_each_netdev_safe(net, d, aux) {
					if (d->group != group)
						continue;
					err = do_setlink(skb, d, ifm, tb, nullptr, 0);
					if (err < 0)
						return err;
				}
				return 0;
			}
			return -ENODEV;
		}

		// These make no sense before the device exists, and refusing them is clearer than ignoring
		// them.
		if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
			return -EOPNOTSUPP;
		if (!ops) {
			if (kind[0]) {
				// Loading a module that provides a link kind registers it under rtnl, so holding
				// the lock here would deadlock. It is retaken before checking whether the kind has
				// arrived; if it has not, the request fails and does not loop.
				__rtnl_unlock();
				request_module("rtnl-link-%s", kind);
				rtnl_lock();
				if (rtnl_link_ops_get(kind))
					goto replay;
			}
			return -EOPNOTSUPP;
		}
		if (!ops->setup)
			return -EOPNOTSUPP;
		/* Requests name a device by a positive index only: a new one gets no other. */
		if (ifm->ifi_index < 0)
			return -EINVAL;

		unsigned char name_assign_type = NET_NAME_USER;
		if (!ifname[0]) {
			// The doubled percent leaves a pattern for registration to number: kind "dummy" gives
			// "dummy%d", and so dummy0, dummy1 and so on.
			snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
			name_assign_type = NET_NAME_ENUM;
		}
		// From here on a reference is held, so every exit has to go through out, where link_net is
		// released as well if it was found.
		struct net *dest_net = rtnl_link_get_net(net, tb);
		if (IS_ERR(dest_net))
			return (int)PTR_ERR(dest_net);
		struct net *link_net = nullptr;
		err = -EPERM;
		if (!netlink_ns_capable(skb, dest_net->user_ns, CAP_NET_ADMIN))
			goto out;
		if (tb[IFLA_LINK_NETNSID]) {
			link_net = get_net_ns_by_id(dest_net, (int)nla_get_u32(tb[IFLA_LINK_NETNSID]));
			err = -EINVAL;
			if (!link_net)
				goto out;
			err = -EPERM;
			if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN))
				goto out;
		}

		// With a link namespace the device is born there, where its lower link can be found, and
		// is moved to its destination once it is configured. That is why rights over both are
		// checked.
		dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb);
		if (IS_ERR(dev)) {
			err = (int)PTR_ERR(dev);
			goto out;
		}
		// An index of 0 leaves the choice to registration.
		dev->ifindex = ifm->ifi_index;
		if (ops->newlink) {
			err = ops->newlink(link_net ? link_net : net, dev, tb, data);
			if (err < 0) {
				/* A device that got registered is the kind's to take down. */
				if (dev->reg_state == NETREG_UNINITIALIZED)
					free_netdev(dev);
				goto out;
			}
		} else {
			err = register_netdevice(dev);
			if (err < 0) {
				free_netdev(dev);
				goto out;
			}
		}
		err = rtnl_configure_link(dev, ifm);
		if (err < 0)
			goto out_unregister;
		if (link_net) {
			err = dev_change_net_namespace(dev, dest_net, ifname);
			if (err < 0)
				goto out_unregister;
		}
out:
		if (link_net)
			put_net(link_net);
		put_net(dest_net);
		return err;
out_unregister:
		// The device is registered by now, so it is unregistered and not freed. A kind with its
		// own newlink also undoes its own work through dellink.
		if (ops->newlink) {
			LIST_HEAD(list_kill);

			ops->dellink(dev, &list_kill);
			unregister_netdevice_many(&list_kill);
		} else {
			unregister_netdevice(dev);
		}
		goto out;
	}
}

} // namespace

extern "C" {

// Builds an announcement without sending it, so a caller can capture the device now and send
// later. Returns null on failure, after telling the listeners of RTNLGRP_LINK through their
// sockets that they missed something. The size and the fill both use filter mask 0, so VF details
// are not part of it.
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
	struct net *net = dev_net(dev);
	size_t size = NLMSG_ALIGN(if_nlmsg_size(dev, 0)) + NLMSG_HDRLEN;

	// Without a netlink socket in this namespace there are no listeners, nor a socket to report an
	// error on.
	if (!net->rtnl)
		return nullptr;
	struct sk_buff *skb = nlmsg_new(size, flags);
	int err = -ENOBUFS;
	if (!skb)
		goto errout;
	err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	return skb;
errout:
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return nullptr;
}

// Hands skb over to rtnl_notify, so the caller must not use or free it afterwards.
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags)
{
	rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
	// Devices not yet registered, or already being taken down, are not announced by this path;
	// build and send can be called separately for those.
	if (dev->reg_state != NETREG_REGISTERED)
		return;
	struct sk_buff *skb = rtmsg_ifinfo_build_skb(type, dev, change, flags);
	if (skb)
		rtmsg_ifinfo_send(skb, dev, flags);
}
EXPORT_SYMBOL(rtmsg_ifinfo);

// Lets other code parse link attributes under the same policy as the handlers here, while the
// table itself stays private.
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len)
{
	return nla_parse(tb, IFLA_MAX, head, len, ifla_policy);
}
EXPORT_SYMBOL(rtnl_nla_parse_ifla);

// The list keeps a pointer to ops itself, so it must stay valid until it is unregistered. New
// families go to the end, which sets the order of their blocks in link messages. It takes rtnl, so
// it must not be called with the lock held.
void rtnl_af_register(struct rtnl_af_ops *ops)
{
	RtnlGuard g;
	list_add_tail(&ops->list, &rtnl_af_ops_list);
}
EXPORT_SYMBOL_GPL(rtnl_af_register);

// For callers that already hold rtnl; without it a link message being built could be walking the
// list.
void __rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_af_unregister);

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	RtnlGuard g;
	__rtnl_af_unregister(ops);
}
EXPORT_SYMBOL_GPL(rtnl_af_unregister);

// Returns the first entry for the family, or null. The caller must hold rtnl, for the walk and for
// as long as it uses the result.
const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
	const struct rtnl_af_ops *ops;

	list_for_each_entry(ops, &rtnl_af_ops_list, list)
		if (ops->family == family)
			return ops;
	return nullptr;
}

void rtnl_link_msgs_init(void)
{
	// Reading is the one request with a dump form, and with it the function that sizes the dump's
	// buffers.
	rtnl_register(0, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
	rtnl_register(0, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
	rtnl_register(0, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
	rtnl_register(0, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
	rtnl_bridge_msgs_init();
}

} // extern "C"
