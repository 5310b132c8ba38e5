/*
 * Link requests for a device's virtual functions, port profiles and
 * attached program: each VF block reaches the driver operation it names in
 * its order, and blocks of the wrong shape are refused before the driver
 * sees them; the link message carries a kind's counters, a master kind's
 * slave block and the lower link's namespace id.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <uapi/varno/rtnetlink.h>
#include "ktest_testnet.h"
#include "../../net/core/dev_internal.h"

namespace {

/* ---- a driver that writes down the VF operation it was asked for ---- */

enum Op { NONE, MAC, VLAN, RATE, SPOOFCHK, TRUST, LINK_STATE, RSS, GUID, PORT };

struct Call {
	Op op;
	int vf;
	u32 a, b, c;
	int calls;
};
Call last;

int record(Op op, int vf, u32 a, u32 b = 0, u32 c = 0)
{
	last.op = op;
	last.vf = vf;
	last.a = a;
	last.b = b;
	last.c = c;
	last.calls++;
	return 0;
}

int vf_mac(struct net_device *, int vf, u8 *mac) { return record(MAC, vf, mac[0], mac[5]); }
int vf_vlan(struct net_device *, int vf, u16 vlan, u8 qos, __be16 proto)
{
	return record(VLAN, vf, vlan, qos, __builtin_bswap16(proto));
}
int vf_rate(struct net_device *, int vf, int min, int max) { return record(RATE, vf, (u32)min, (u32)max); }
int vf_spoofchk(struct net_device *, int vf, bool on) { return record(SPOOFCHK, vf, on); }
int vf_trust(struct net_device *, int vf, bool on) { return record(TRUST, vf, on); }
int vf_link_state(struct net_device *, int vf, int state) { return record(LINK_STATE, vf, (u32)state); }
int vf_rss(struct net_device *, int vf, bool on) { return record(RSS, vf, on); }
int vf_guid(struct net_device *, int vf, u64 guid, int type) { return record(GUID, vf, (u32)guid, (u32)type); }
int vf_port(struct net_device *, int vf, struct nlattr *port[])
{
	return record(PORT, vf, port[IFLA_PORT_REQUEST] ? nla_get_u8(port[IFLA_PORT_REQUEST]) : 0xff);
}
/* The minimum rate an IFLA_VF_TX_RATE request keeps. */
constexpr u32 CONFIGURED_MIN_RATE = 7;
int vf_config(struct net_device *, int vf, struct ifla_vf_info *ivf)
{
	ivf->vf = (u32)vf;
	ivf->min_tx_rate = CONFIGURED_MIN_RATE;
	return 0;
}

netdev_tx_t vf_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

bool xdp_attached;
int vf_xdp(struct net_device *, struct netdev_xdp *xdp)
{
	if (xdp->command != XDP_QUERY_PROG)
		return -EINVAL;
	xdp->prog_attached = xdp_attached;
	return 0;
}

constinit const struct net_device_ops vf_ops = {
	.ndo_start_xmit = vf_xmit,
	.ndo_xdp = vf_xdp,
	.ndo_set_vf_mac = vf_mac,
	.ndo_set_vf_vlan = vf_vlan,
	.ndo_set_vf_rate = vf_rate,
	.ndo_set_vf_spoofchk = vf_spoofchk,
	.ndo_set_vf_trust = vf_trust,
	.ndo_get_vf_config = vf_config,
	.ndo_set_vf_link_state = vf_link_state,
	.ndo_set_vf_port = vf_port,
	.ndo_set_vf_guid = vf_guid,
	.ndo_set_vf_rss_query_en = vf_rss,
};

constinit const struct net_device_ops plain_ops = {
	.ndo_start_xmit = vf_xmit,
};

void vf_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &vf_ops;
}

void plain_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &plain_ops;
}

struct net_device *add_dev(struct net *net, const char *name, void (*setup)(struct net_device *),
			   const struct rtnl_link_ops *kind = nullptr)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, setup);

	if (!dev)
		return nullptr;
	dev_net_set(dev, net);
	dev->rtnl_link_ops = kind;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void del_dev(struct net_device *dev)
{
	if (dev) {
		unregister_netdev(dev);
		free_netdev(dev);
	}
}

/* ---- building a request ---- */

struct Msg {
	char buf[512] __aligned(4);
	unsigned int len;

	Msg(u16 type, int ifindex)
	{
		memset(buf, 0, sizeof(buf));
		auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
		h->nlmsg_type = type;
		h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		reinterpret_cast<struct ifinfomsg *>(buf + NLMSG_HDRLEN)->ifi_index = ifindex;
		len = NLMSG_HDRLEN + sizeof(struct ifinfomsg);
	}
	/* An attribute; its payload length as given (the nest helpers fix theirs up). */
	unsigned int put(u16 type, const void *data, unsigned int n)
	{
		unsigned int at = len;
		auto *a = reinterpret_cast<struct nlattr *>(buf + len);
		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + n);
		if (n && data)
			memcpy(buf + len + NLA_HDRLEN, data, n);
		len += NLA_ALIGN(NLA_HDRLEN + n);
		return at;
	}
	unsigned int nest(u16 type) { return put(type, nullptr, 0); }
	void end(unsigned int at) { reinterpret_cast<struct nlattr *>(buf + at)->nla_len = (u16)(len - at); }
	int send(struct net *net)
	{
		reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_len = len;
		return rtnl_request(net, buf, len);
	}
};

/* One attribute inside the block under test: its type and the bytes of its payload. */
struct Attr {
	u16 type;
	u16 len;
	const void *data;
};

struct VlanEntry {
	struct nlattr h;
	struct ifla_vf_vlan_info v;
};

const struct ifla_vf_mac mac_rec = { 3, { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 } };
const struct ifla_vf_vlan vlan_rec = { 4, 100, 5 };
const VlanEntry one_vlan = { { sizeof(VlanEntry), IFLA_VF_VLAN_INFO }, { 6, 200, 2, __builtin_bswap16(0x88a8) } };
const VlanEntry two_vlans[2] = { one_vlan, one_vlan };
const struct {
	struct nlattr h;
	u32 vf;
} short_vlan = { { NLA_HDRLEN + 4, IFLA_VF_VLAN_INFO }, 6 };
const struct ifla_vf_tx_rate tx_rate_rec = { 1, 900 };
const struct ifla_vf_rate rate_rec = { 2, 10, 1000 };
const struct ifla_vf_spoofchk spoof_rec = { 5, 9 };
const struct ifla_vf_trust trust_rec = { 5, 0 };
const struct ifla_vf_link_state link_rec = { 8, IFLA_VF_LINK_STATE_DISABLE };
const struct ifla_vf_rss_query_en rss_rec = { 9, 1 };
const struct ifla_vf_guid guid_rec = { 1, 0x1234 };

void vf_blocks_reach_their_operations(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *vf = add_dev(tn.net(), "ktvf0", vf_setup);
	struct net_device *plain = add_dev(tn.net(), "ktvf1", plain_setup);
	KTEST_ASSERT(t, vf && plain);

	static const struct {
		const char *name;
		bool plain;
		u16 nest_type;      /* of the block inside IFLA_VFINFO_LIST */
		Attr attrs[2];
		int err;
		Op op; /* the operation called last, NONE for none */
		int vf;
		u32 a, b, c;
		int calls;
	} cases[] = {
		{ "mac", false, IFLA_VF_INFO, { { IFLA_VF_MAC, sizeof(mac_rec), &mac_rec } }, 0, MAC, 3, 0x02, 0x55, 0, 1 },
		{ "short mac", false, IFLA_VF_INFO, { { IFLA_VF_MAC, 20, &mac_rec } }, -ERANGE, NONE },
		{ "counters only", false, IFLA_VF_INFO, { { IFLA_VF_STATS, 0, nullptr } }, -EINVAL, NONE },
		{ "nothing at all", false, IFLA_VF_INFO, {}, -EINVAL, NONE },
		{ "block of another type", false, IFLA_VF_INFO + 1, { { IFLA_VF_MAC, sizeof(mac_rec), &mac_rec } },
		  -EINVAL, NONE },
		{ "vlan tags 802.1Q", false, IFLA_VF_INFO, { { IFLA_VF_VLAN, sizeof(vlan_rec), &vlan_rec } }, 0, VLAN,
		  4, 100, 5, 0x8100, 1 },
		{ "vlan list of one", false, IFLA_VF_INFO, { { IFLA_VF_VLAN_LIST, sizeof(one_vlan), &one_vlan } }, 0,
		  VLAN, 6, 200, 2, 0x88a8, 1 },
		{ "vlan list of two", false, IFLA_VF_INFO,
		  { { IFLA_VF_VLAN_LIST, sizeof(two_vlans), two_vlans } }, -EOPNOTSUPP, NONE },
		{ "empty vlan list", false, IFLA_VF_INFO, { { IFLA_VF_VLAN_LIST, 0, nullptr } }, -EINVAL, NONE },
		/* The entry must hold the whole record the driver is handed. */
		{ "vlan entry of a VF number only", false, IFLA_VF_INFO,
		  { { IFLA_VF_VLAN_LIST, sizeof(short_vlan), &short_vlan } }, -EINVAL, NONE },
		{ "tx rate keeps the minimum", false, IFLA_VF_INFO,
		  { { IFLA_VF_TX_RATE, sizeof(tx_rate_rec), &tx_rate_rec } }, 0, RATE, 1, CONFIGURED_MIN_RATE, 900, 0,
		  1 },
		{ "rate", false, IFLA_VF_INFO, { { IFLA_VF_RATE, sizeof(rate_rec), &rate_rec } }, 0, RATE, 2, 10, 1000,
		  0, 1 },
		{ "spoof check", false, IFLA_VF_INFO, { { IFLA_VF_SPOOFCHK, sizeof(spoof_rec), &spoof_rec } }, 0,
		  SPOOFCHK, 5, 1, 0, 0, 1 },
		{ "link state", false, IFLA_VF_INFO, { { IFLA_VF_LINK_STATE, sizeof(link_rec), &link_rec } }, 0,
		  LINK_STATE, 8, IFLA_VF_LINK_STATE_DISABLE, 0, 0, 1 },
		{ "rss query", false, IFLA_VF_INFO, { { IFLA_VF_RSS_QUERY_EN, sizeof(rss_rec), &rss_rec } }, 0, RSS, 9,
		  1, 0, 0, 1 },
		/* In the fixed order: the MAC first, then trust, both reach the driver. */
		{ "trust after mac", false, IFLA_VF_INFO,
		  { { IFLA_VF_TRUST, sizeof(trust_rec), &trust_rec }, { IFLA_VF_MAC, sizeof(mac_rec), &mac_rec } }, 0,
		  TRUST, 5, 0, 0, 0, 2 },
		{ "node guid on ethernet", false, IFLA_VF_INFO,
		  { { IFLA_VF_IB_NODE_GUID, sizeof(guid_rec), &guid_rec } }, -EOPNOTSUPP, NONE },
		{ "mac without the operation", true, IFLA_VF_INFO, { { IFLA_VF_MAC, sizeof(mac_rec), &mac_rec } },
		  -EOPNOTSUPP, NONE },
	};
	for (const auto &c : cases) {
		struct net_device *dev = c.plain ? plain : vf;
		Msg m(RTM_SETLINK, dev->ifindex);
		unsigned int list = m.nest(IFLA_VFINFO_LIST);
		unsigned int block = m.nest(c.nest_type);
		for (const Attr &a : c.attrs)
			if (a.type)
				m.put(a.type, a.data, a.len);
		m.end(block);
		m.end(list);
		memset(&last, 0, sizeof(last));
		KTEST_CASE_EQ(t, c.name, m.send(tn.net()), c.err);
		KTEST_CASE_EQ(t, c.name, last.op, c.op);
		KTEST_CASE_EQ(t, c.name, last.calls, c.calls);
		if (c.op == NONE)
			continue;
		KTEST_CASE_EQ(t, c.name, last.vf, c.vf);
		KTEST_CASE_EQ(t, c.name, last.a, c.a);
		KTEST_CASE_EQ(t, c.name, last.b, c.b);
		KTEST_CASE_EQ(t, c.name, last.c, c.c);
	}

	/* A block shorter than a VF number is no block. */
	{
		Msg m(RTM_SETLINK, vf->ifindex);
		unsigned int list = m.nest(IFLA_VFINFO_LIST);
		u16 two = 0;
		m.put(IFLA_VF_INFO, &two, sizeof(two));
		m.end(list);
		memset(&last, 0, sizeof(last));
		KTEST_EXPECT_EQ(t, m.send(tn.net()), -EINVAL);
		KTEST_EXPECT_EQ(t, last.calls, 0);
	}
	del_dev(plain);
	del_dev(vf);
}

void port_profiles_and_programs(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *vf = add_dev(tn.net(), "ktvp0", vf_setup);
	struct net_device *plain = add_dev(tn.net(), "ktvp1", plain_setup);
	KTEST_ASSERT(t, vf && plain);

	static const char long_profile[] = "a-profile-name-longer-than-forty-characters!";
	static const u32 vf_seven = 7;
	static const u8 request = 2;
	static const struct {
		const char *name;
		bool plain;
		u16 outer;    /* IFLA_VF_PORTS (a VF_PORT nest inside), IFLA_PORT_SELF or IFLA_XDP */
		Attr attrs[2];
		int err;
		int port_vf;  /* the VF the port operation was called for, or -2 for no call */
		u32 request;
	} cases[] = {
		{ "vf port", false, IFLA_VF_PORTS,
		  { { IFLA_PORT_VF, 4, &vf_seven }, { IFLA_PORT_REQUEST, 1, &request } }, 0, 7, 2 },
		{ "vf port without its number", false, IFLA_VF_PORTS, { { IFLA_PORT_REQUEST, 1, &request } },
		  -EOPNOTSUPP, -2 },
		{ "profile too long", false, IFLA_VF_PORTS,
		  { { IFLA_PORT_VF, 4, &vf_seven }, { IFLA_PORT_PROFILE, sizeof(long_profile), long_profile } },
		  -ERANGE, -2 },
		{ "vf port without the operation", true, IFLA_VF_PORTS, { { IFLA_PORT_VF, 4, &vf_seven } },
		  -EOPNOTSUPP, -2 },
		{ "own port", false, IFLA_PORT_SELF, { { IFLA_PORT_REQUEST, 1, &request } }, 0, PORT_SELF_VF, 2 },
		{ "own port without the operation", true, IFLA_PORT_SELF, {}, -EOPNOTSUPP, -2 },
		/* The attached state is reported, never set. */
		{ "program attached", false, IFLA_XDP, { { IFLA_XDP_ATTACHED, 1, &request } }, -EINVAL, -2 },
	};
	for (const auto &c : cases) {
		struct net_device *dev = c.plain ? plain : vf;
		Msg m(RTM_SETLINK, dev->ifindex);
		unsigned int outer = m.nest(c.outer);
		unsigned int inner = c.outer == IFLA_VF_PORTS ? m.nest(IFLA_VF_PORT) : 0;
		for (const Attr &a : c.attrs)
			if (a.type)
				m.put(a.type, a.data, a.len);
		if (inner)
			m.end(inner);
		m.end(outer);
		memset(&last, 0, sizeof(last));
		KTEST_CASE_EQ(t, c.name, m.send(tn.net()), c.err);
		KTEST_CASE_EQ(t, c.name, last.calls, c.port_vf == -2 ? 0 : 1);
		if (c.port_vf != -2) {
			KTEST_CASE_EQ(t, c.name, last.op, PORT);
			KTEST_CASE_EQ(t, c.name, last.vf, c.port_vf);
			KTEST_CASE_EQ(t, c.name, last.a, c.request);
		}
	}
	del_dev(plain);
	del_dev(vf);
}

/* ---- what a link message carries of kinds ---- */

constexpr u16 KT_XSTAT = 1, KT_SLAVE_ATTR = 1;

int kind_fill_xstats(struct sk_buff *skb, const struct net_device *dev)
{
	return nla_put_u32(skb, IFLA_INFO_XSTATS, (u32)dev->ifindex);
}
size_t kind_xstats_size(const struct net_device *) { return 4; }
int master_fill_slave(struct sk_buff *skb, const struct net_device *master, const struct net_device *slave)
{
	return nla_put_u32(skb, KT_SLAVE_ATTR, (u32)(master->ifindex * 1000 + slave->ifindex));
}
size_t master_slave_size(const struct net_device *, const struct net_device *) { return nla_total_size(4); }
struct net *link_net_of_kind;
struct net *kind_link_net(const struct net_device *) { return link_net_of_kind; }

struct rtnl_link_ops lower_kind = {
	.kind = "ktlower",
	.get_xstats_size = kind_xstats_size,
	.fill_xstats = kind_fill_xstats,
	.get_link_net = kind_link_net,
};
struct rtnl_link_ops master_kind = {
	.kind = "ktmaster",
	.get_slave_size = master_slave_size,
	.fill_slave_info = master_fill_slave,
};

struct LinkInfo {
	bool message;
	int xstats;      /* -1: absent */
	bool slave_kind; /* IFLA_INFO_SLAVE_KIND names the master's kind */
	int slave_attr;  /* -1: absent */
	bool netnsid;
	int xdp;         /* IFLA_XDP_ATTACHED, -1: absent */
	bool vf_blocks;  /* IFLA_NUM_VF, IFLA_VFINFO_LIST or IFLA_PORT_SELF present */
};

LinkInfo read_link_message(struct net_device *dev)
{
	LinkInfo li = { false, -1, false, -1, false, -1, false };
	RtnlGuard g;
	struct sk_buff *skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, GFP_KERNEL);

	if (!skb)
		return li;
	li.message = true;
	const struct nlmsghdr *h = nlmsg_hdr(skb);
	li.netnsid = nlmsg_find_attr(h, sizeof(struct ifinfomsg), IFLA_LINK_NETNSID) != nullptr;
	li.vf_blocks = nlmsg_find_attr(h, sizeof(struct ifinfomsg), IFLA_NUM_VF) ||
		       nlmsg_find_attr(h, sizeof(struct ifinfomsg), IFLA_VFINFO_LIST) ||
		       nlmsg_find_attr(h, sizeof(struct ifinfomsg), IFLA_PORT_SELF);
	if (struct nlattr *xdp = nlmsg_find_attr(h, sizeof(struct ifinfomsg), IFLA_XDP)) {
		struct nlattr *tb[IFLA_XDP_MAX + 1];
		if (nla_parse(tb, IFLA_XDP_MAX, (struct nlattr *)nla_data(xdp), nla_len(xdp), nullptr) == 0 &&
		    tb[IFLA_XDP_ATTACHED])
			li.xdp = nla_get_u8(tb[IFLA_XDP_ATTACHED]);
	}
	if (struct nlattr *info = nlmsg_find_attr(h, sizeof(struct ifinfomsg), IFLA_LINKINFO)) {
		struct nlattr *tb[IFLA_INFO_MAX + 1];
		if (nla_parse(tb, IFLA_INFO_MAX, (struct nlattr *)nla_data(info), nla_len(info), nullptr) == 0) {
			if (tb[IFLA_INFO_XSTATS])
				li.xstats = (int)nla_get_u32(tb[IFLA_INFO_XSTATS]);
			li.slave_kind = tb[IFLA_INFO_SLAVE_KIND] &&
					!strcmp((const char *)nla_data(tb[IFLA_INFO_SLAVE_KIND]), master_kind.kind);
			if (tb[IFLA_INFO_SLAVE_DATA]) {
				struct nlattr *sd[2];
				if (nla_parse(sd, 1, (struct nlattr *)nla_data(tb[IFLA_INFO_SLAVE_DATA]),
					      nla_len(tb[IFLA_INFO_SLAVE_DATA]), nullptr) == 0 &&
				    sd[KT_SLAVE_ATTR])
					li.slave_attr = (int)nla_get_u32(sd[KT_SLAVE_ATTR]);
			}
		}
	}
	kfree_skb(skb);
	return li;
}

void link_messages_carry_kind_blocks(struct ktest *t)
{
	TestNet tn, other;
	KTEST_ASSERT(t, tn.net() && other.net());
	/* Every message about the device, from its registration on, asks for the lower link. */
	link_net_of_kind = tn.net();
	struct net_device *master = add_dev(tn.net(), "ktkm0", plain_setup, &master_kind);
	struct net_device *slave = add_dev(tn.net(), "ktkm1", vf_setup, &lower_kind);
	KTEST_ASSERT(t, master && slave);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, netdev_master_upper_dev_link(slave, master, nullptr, nullptr) == 0);
	}

	static const struct {
		const char *name;
		bool other_link_net;
		bool attached;
		bool linked;
	} cases[] = {
		{ "slave, lower link here", false, false, true },
		{ "slave, lower link elsewhere, program on", true, true, true },
		{ "no master", false, false, false },
	};
	for (const auto &c : cases) {
		link_net_of_kind = c.other_link_net ? other.net() : tn.net();
		xdp_attached = c.attached;
		if (!c.linked) {
			RtnlGuard g;
			netdev_upper_dev_unlink(slave, master);
		}
		LinkInfo li = read_link_message(slave);
		KTEST_CASE_EQ(t, c.name, li.message, true);
		KTEST_CASE_EQ(t, c.name, li.xstats, slave->ifindex);
		KTEST_CASE_EQ(t, c.name, li.slave_kind, c.linked);
		KTEST_CASE_EQ(t, c.name, li.slave_attr, c.linked ? master->ifindex * 1000 + slave->ifindex : -1);
		KTEST_CASE_EQ(t, c.name, li.netnsid, c.other_link_net);
		KTEST_CASE_EQ(t, c.name, li.xdp, c.attached ? 1 : 0);
		/* Not asked for with the extension mask: no VF blocks whatever the driver has. */
		KTEST_CASE_EQ(t, c.name, li.vf_blocks, false);
	}
	/* The master, a kind of its own without a master: only its kind name. */
	LinkInfo mi = read_link_message(master);
	KTEST_EXPECT_EQ(t, mi.xstats, -1);
	KTEST_EXPECT_EQ(t, mi.slave_kind, false);
	KTEST_EXPECT_EQ(t, mi.xdp, -1);
	link_net_of_kind = tn.net();
	del_dev(slave);
	del_dev(master);
	link_net_of_kind = nullptr;
}

/* ---- where a new link goes ---- */

struct rtnl_link_ops placed_kind = {
	.kind = "ktplaced",
	.setup = plain_setup,
};

void new_links_go_to_the_requested_namespace(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	KTEST_ASSERT(t, rtnl_link_register(&placed_kind) == 0);

	static const u32 init_pid = 1; /* the runner, in the initial namespace */
	static const s32 unknown_id = 77;
	static const struct {
		const char *name;
		const char *ifname;
		u16 ns_attr; /* 0, IFLA_NET_NS_PID or IFLA_LINK_NETNSID */
		const void *ns_value;
		int err;
		bool in_request_ns, in_init_ns;
	} cases[] = {
		{ "here", "ktplc0", 0, nullptr, 0, true, false },
		{ "by process", "ktplc1", IFLA_NET_NS_PID, &init_pid, 0, false, true },
		{ "unknown link namespace id", "ktplc2", IFLA_LINK_NETNSID, &unknown_id, -EINVAL, false, false },
	};
	for (const auto &c : cases) {
		Msg m(RTM_NEWLINK, 0);
		reinterpret_cast<struct nlmsghdr *>(m.buf)->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
		m.put(IFLA_IFNAME, c.ifname, (unsigned int)strlen(c.ifname) + 1);
		unsigned int info = m.nest(IFLA_LINKINFO);
		m.put(IFLA_INFO_KIND, placed_kind.kind, (unsigned int)strlen(placed_kind.kind) + 1);
		m.end(info);
		if (c.ns_attr)
			m.put(c.ns_attr, c.ns_value, 4);
		KTEST_CASE_EQ(t, c.name, m.send(tn.net()), c.err);
		RtnlGuard g;
		struct net_device *here = __dev_get_by_name(tn.net(), c.ifname);
		struct net_device *there = __dev_get_by_name(&init_net, c.ifname);
		KTEST_CASE_EQ(t, c.name, here != nullptr, c.in_request_ns);
		KTEST_CASE_EQ(t, c.name, there != nullptr, c.in_init_ns);
		struct net_device *found = here ? here : there;
		KTEST_CASE_EQ(t, c.name, !found || found->rtnl_link_ops == &placed_kind, true);
	}
	/* Every device of the kind goes with it, in every namespace. */
	rtnl_link_unregister(&placed_kind);
	RtnlGuard g;
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktplc1") == nullptr);
	KTEST_EXPECT(t, __dev_get_by_name(tn.net(), "ktplc0") == nullptr);
}

/* ---- a kind whose last device is still being torn down ---- */

int held_destroyed;

void held_destructor(struct net_device *dev)
{
	WRITE_ONCE(held_destroyed, 1);
	free_netdev(dev);
}

void held_setup(struct net_device *dev)
{
	plain_setup(dev);
	dev->destructor = held_destructor;
}

struct rtnl_link_ops held_kind = {
	.kind = "ktheld",
	.setup = held_setup,
};

struct Teardown {
	struct net_device *dev;
	struct completion done;
};

int unregister_fn(void *arg)
{
	auto *td = static_cast<Teardown *>(arg);

	rtnl_lock();
	unregister_netdevice(td->dev);
	rtnl_unlock(); /* waits here for the test's reference */
	complete(&td->done);
	return 0;
}

struct KindGone {
	struct completion done;
	int destroyed_first;
};

int kind_unregister_fn(void *arg)
{
	auto *kg = static_cast<KindGone *>(arg);

	rtnl_link_unregister(&held_kind);
	kg->destroyed_first = READ_ONCE(held_destroyed);
	complete(&kg->done);
	return 0;
}

/*
 * A kind's module may go only once no device of it can still run its code:
 * the kind's unregistration waits for a device whose teardown is held up.
 */
void kind_unregistration_waits_for_teardowns(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	KTEST_ASSERT(t, rtnl_link_register(&held_kind) == 0);
	held_destroyed = 0;
	struct net_device *dev = add_dev(tn.net(), "ktheld0", held_setup, &held_kind);
	KTEST_ASSERT(t, dev);

	dev_hold(dev); /* keeps the teardown in its second half */
	static Teardown td;
	static KindGone kg;
	td.dev = dev;
	init_completion(&td.done);
	init_completion(&kg.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(unregister_fn, &td, "kt_unreg")));
	/* Unlisted and queued for the second half in one hold of the lock. */
	for (;;) {
		rtnl_lock();
		bool listed = __dev_get_by_name(tn.net(), "ktheld0") != nullptr;
		__rtnl_unlock();
		if (!listed)
			break;
		msleep(10);
	}
	KTEST_ASSERT(t, !IS_ERR(kthread_run(kind_unregister_fn, &kg, "kt_kind")));
	const bool early = wait_for_completion_timeout(&kg.done, HZ / 2) != 0;
	KTEST_EXPECT(t, !early);
	dev_put(dev);
	if (!early)
		wait_for_completion(&kg.done);
	wait_for_completion(&td.done);
	KTEST_EXPECT_EQ(t, kg.destroyed_first, 1);
	KTEST_EXPECT(t, rtnl_link_ops_get("ktheld") == nullptr);
}

/* ---- a request for a whole group ---- */

constinit const struct net_device_ops addr_ops = {
	.ndo_start_xmit = vf_xmit,
	.ndo_set_mac_address = eth_mac_addr,
};

void addr_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &addr_ops;
}

/*
 * Every member of a group is held to the address length as a device named
 * alone is: a short IFLA_ADDRESS changes none of them.
 */
void group_requests_check_each_member(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *a = add_dev(tn.net(), "ktgrp0", addr_setup);
	struct net_device *b = add_dev(tn.net(), "ktgrp1", addr_setup);
	KTEST_ASSERT(t, a && b);
	struct net_device *const members[] = { a, b };
	static const u8 before[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	static const u8 wanted[ETH_ALEN] = { 0x02, 0x66, 0x77, 0x88, 0x99, 0xaa };
	const u32 group = 7;
	{
		RtnlGuard g;
		for (struct net_device *d : members) {
			memcpy(d->dev_addr, before, ETH_ALEN);
			dev_set_group(d, (int)group);
		}
	}

	static const struct {
		const char *name;
		unsigned int addr_len;
		int err;
		const u8 *result;
	} cases[] = {
		{ "one byte", 1, -EINVAL, before },
		{ "five bytes", 5, -EINVAL, before },
		{ "whole", ETH_ALEN, 0, wanted },
	};
	for (const auto &c : cases) {
		Msg m(RTM_NEWLINK, 0);
		m.put(IFLA_GROUP, &group, 4);
		m.put(IFLA_ADDRESS, wanted, c.addr_len);
		/* What a short address would be read on into. */
		static const u32 weight = 0xeeeeeeee;
		m.put(IFLA_WEIGHT, &weight, 4);
		KTEST_CASE_EQ(t, c.name, m.send(tn.net()), c.err);
		RtnlGuard g;
		for (struct net_device *d : members)
			KTEST_CASE_EQ(t, c.name, memcmp(d->dev_addr, c.result, ETH_ALEN), 0);
	}
	del_dev(a);
	del_dev(b);
}

/* ---- the cache record of a route message ---- */

/*
 * A route's remaining life in clock ticks, with its sign; a life too long
 * for the record's signed field is reported as the longest it holds.
 */
void cacheinfo_expiry_fits_its_field(struct ktest *t)
{
	static const struct {
		const char *name;
		long expires; /* jiffies */
		s32 want;     /* clock ticks */
	} cases[] = {
		{ "none", 0, 0 },
		{ "1000 s ahead", 1000L * HZ, 1000 * USER_HZ },
		{ "1000 s past", -1000L * HZ, -1000 * USER_HZ },
		{ "4e9 s ahead", 4000000000L * HZ, 2147483647 },
		{ "4e9 s past", -4000000000L * HZ, -2147483647 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, rtnl_put_cacheinfo(skb, nullptr, 5, c.expires, 0), 0);
		auto *a = reinterpret_cast<struct nlattr *>(skb->data);
		KTEST_CASE_EQ(t, c.name, (int)a->nla_type, RTA_CACHEINFO);
		KTEST_CASE_EQ(t, c.name, nla_len(a), (int)sizeof(struct rta_cacheinfo));
		auto *ci = static_cast<const struct rta_cacheinfo *>(nla_data(a));
		KTEST_CASE_EQ(t, c.name, ci->rta_expires, c.want);
		KTEST_CASE_EQ(t, c.name, ci->rta_id, 5u);
		kfree_skb(skb);
	}
}

/* ---- the index a new link asks for ---- */

struct rtnl_link_ops index_kind = {
	.kind = "ktindex",
	.setup = plain_setup,
};

/* An index a request could never name again is refused; a free positive one is taken. */
void new_links_take_only_positive_indexes(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	KTEST_ASSERT(t, rtnl_link_register(&index_kind) == 0);

	static const struct {
		const char *name;
		const char *ifname;
		int ifindex;
		int err;
	} cases[] = {
		{ "negative", "ktidx0", -7, -EINVAL },
		{ "most negative", "ktidx1", -2147483647 - 1, -EINVAL },
		{ "free positive", "ktidx2", 4000, 0 },
		{ "chosen by registration", "ktidx3", 0, 0 },
	};
	for (const auto &c : cases) {
		Msg m(RTM_NEWLINK, c.ifindex);
		reinterpret_cast<struct nlmsghdr *>(m.buf)->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
		m.put(IFLA_IFNAME, c.ifname, (unsigned int)strlen(c.ifname) + 1);
		unsigned int info = m.nest(IFLA_LINKINFO);
		m.put(IFLA_INFO_KIND, index_kind.kind, (unsigned int)strlen(index_kind.kind) + 1);
		m.end(info);
		KTEST_CASE_EQ(t, c.name, m.send(tn.net()), c.err);
		RtnlGuard g;
		struct net_device *dev = __dev_get_by_name(tn.net(), c.ifname);
		KTEST_CASE_EQ(t, c.name, dev != nullptr, c.err == 0);
		if (dev && c.ifindex)
			KTEST_CASE_EQ(t, c.name, dev->ifindex, c.ifindex);
		if (dev)
			KTEST_CASE_EQ(t, c.name, dev->ifindex > 0, true);
	}
	rtnl_link_unregister(&index_kind);
}

/* ---- a link dump over several buffers ---- */

/*
 * Devices crowded into a few index-hash buckets and spread over others: a
 * dump that needs several buffers names every one exactly once, and
 * every message is a part of it.
 */
void link_dump_resumes_where_it_stopped(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	constexpr int N = 36;
	struct net_device *devs[N] = {};
	for (int i = 0; i < N; i++) {
		char name[IFNAMSIZ];
		snprintf(name, sizeof(name), "ktdmp%d", i);
		struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, plain_setup);
		KTEST_ASSERT(t, dev);
		dev_net_set(dev, tn.net());
		/* A third each in buckets 10 and 11, the rest one to a bucket. */
		dev->ifindex = i < 12 ? 10 + (i & 1) + 256 * (1 + i / 2) : 20 + i;
		if (register_netdev(dev)) {
			free_netdev(dev);
			KTEST_ASSERT(t, false);
		}
		devs[i] = dev;
	}

	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifm;
	} m = {};
	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETLINK;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	int seen[N] = {}, lo = 0, other = 0, not_multi = 0;
	int err = rtnl_exchange(tn.net(), &m, sizeof(m), [&](struct nlmsghdr *h) {
		auto *ifm = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));
		if (!(h->nlmsg_flags & NLM_F_MULTI))
			not_multi++;
		if (ifm->ifi_index == tn.net()->loopback_dev->ifindex) {
			lo++;
			return;
		}
		for (int i = 0; i < N; i++) {
			if (devs[i]->ifindex == ifm->ifi_index) {
				seen[i]++;
				return;
			}
		}
		other++;
	});
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, lo, 1);
	KTEST_EXPECT_EQ(t, other, 0);
	KTEST_EXPECT_EQ(t, not_multi, 0);
	for (int i = 0; i < N; i++)
		KTEST_CASE_EQ(t, devs[i]->name, seen[i], 1);
	for (struct net_device *dev : devs)
		del_dev(dev);
}

/* ---- link announcements of a device event ---- */

/* A routing-netlink socket of the namespace listening to link messages. */
class LinkListener {
public:
	explicit LinkListener(struct net *net)
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 1U << (RTNLGRP_LINK - 1) };
		if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_))
			sock_ = nullptr;
		else if (kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)))
			release();
	}
	~LinkListener() { release(); }
	LinkListener(const LinkListener &) = delete;
	LinkListener &operator=(const LinkListener &) = delete;
	bool ok() const { return sock_ != nullptr; }
	/* The MTU of the next link message for ifindex (others are passed over); -1 when none is left. */
	long next_mtu(int ifindex)
	{
		static char buf[4096];
		for (;;) {
			struct msghdr msg = {};
			struct kvec v = { buf, sizeof(buf) };
			int n = kernel_recvmsg(sock_, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
			if (n <= 0)
				return -1;
			auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
			auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(h));
			if (h->nlmsg_type != RTM_NEWLINK || ifm->ifi_index != ifindex)
				continue;
			struct nlattr *mtu = nlmsg_find_attr(h, sizeof(*ifm), IFLA_MTU);
			return mtu ? (long)nla_get_u32(mtu) : 0;
		}
	}

private:
	void release()
	{
		if (sock_)
			sock_release(sock_);
		sock_ = nullptr;
	}
	struct socket *sock_ = nullptr;
};

/*
 * An MTU change is announced once, with the new MTU: the question asked of
 * the notifier chain before the change is no change of its own.
 */
void mtu_change_is_announced_once(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *dev = add_dev(tn.net(), "ktmtu0", plain_setup);
	KTEST_ASSERT(t, dev);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_change_flags(dev, dev->flags | IFF_UP) == 0);
	}
	LinkListener l(tn.net());
	KTEST_ASSERT(t, l.ok());
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1400), 0);
	}
	KTEST_EXPECT_EQ(t, l.next_mtu(dev->ifindex), 1400L);
	KTEST_EXPECT_EQ(t, l.next_mtu(dev->ifindex), -1L);
	del_dev(dev);
}

} // namespace

KTEST_SUITE(rtnl_vf, KTEST_CASE(vf_blocks_reach_their_operations), KTEST_CASE(port_profiles_and_programs),
	    KTEST_CASE(link_messages_carry_kind_blocks), KTEST_CASE(new_links_go_to_the_requested_namespace),
	    KTEST_CASE(kind_unregistration_waits_for_teardowns), KTEST_CASE(group_requests_check_each_member),
	    KTEST_CASE(cacheinfo_expiry_fits_its_field),
	    KTEST_CASE(new_links_take_only_positive_indexes),
	    KTEST_CASE(link_dump_resumes_where_it_stopped),
	    KTEST_CASE(mtu_change_is_announced_once));
