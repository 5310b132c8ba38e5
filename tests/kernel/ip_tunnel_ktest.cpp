/*
 * The IP tunnel core and the route encapsulation registry: registering and
 * removing encapsulation types, routes carrying IPv4 and IPv6 tunnel
 * parameters (dumped back whole, compared when records are shared, taken
 * by the routes made from them) and refused encapsulations; the removal of
 * a tunnel header (the inner protocol of Ethernet payloads), the offload
 * marks, the encapsulating transmit's outer header and the device counters
 * it keeps, the reply metadata of flow-based tunnels, and a route whose
 * encapsulation takes over its packets' transmission.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/percpu.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/lwtunnel.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)a | (__be32)b << 8 | (__be32)c << 16 | (__be32)d << 24;
}

void encapsulation_types_registered(struct ktest *t)
{
	static const struct lwtunnel_encap_ops mine = {}, other = {};

	/* The IP types come with the system. */
	KTEST_EXPECT_EQ(t, lwtunnel_encap_add_ops(&mine, LWTUNNEL_ENCAP_IP), -1);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_add_ops(&mine, LWTUNNEL_ENCAP_IP6), -1);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_add_ops(&mine, LWTUNNEL_ENCAP_MAX + 1), -ERANGE);
	KTEST_ASSERT(t, lwtunnel_encap_add_ops(&mine, LWTUNNEL_ENCAP_ILA) == 0);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_add_ops(&other, LWTUNNEL_ENCAP_ILA), -1);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&other, LWTUNNEL_ENCAP_ILA), -1);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&mine, LWTUNNEL_ENCAP_NONE), -ERANGE);
	/* A type without a size or compare function: no size, always equal to its kind. */
	struct lwtunnel_state *a = lwtunnel_state_alloc(8), *b = lwtunnel_state_alloc(8);
	KTEST_ASSERT(t, a && b);
	a->type = b->type = LWTUNNEL_ENCAP_ILA;
	KTEST_EXPECT_EQ(t, lwtunnel_get_encap_size(a), 0);
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(a, b), 0);
	b->type = LWTUNNEL_ENCAP_IP;
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(a, b), 1);
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(a, nullptr), 1);
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(nullptr, nullptr), 0);
	/* The ILA slot was taken: its states go with a module reference dropped. */
	lwtstate_free(a);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&mine, LWTUNNEL_ENCAP_ILA), 0);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&mine, LWTUNNEL_ENCAP_ILA), -1);
	lwtstate_free(b);
}

/* A route request with an encapsulation nest, built attribute by attribute. */
class EncapRoute {
public:
	EncapRoute(__be32 dst, u16 encap_type)
	{
		h()->nlmsg_type = RTM_NEWROUTE;
		h()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
		auto *rt = static_cast<struct rtmsg *>(NLMSG_DATA(h()));

		rt->rtm_family = AF_INET;
		rt->rtm_dst_len = 24;
		rt->rtm_table = RT_TABLE_MAIN;
		rt->rtm_protocol = ROUTE_PROTO_STATIC;
		rt->rtm_scope = RT_SCOPE_LINK;
		rt->rtm_type = RTN_UNICAST;
		len_ = NLMSG_LENGTH(sizeof(*rt));
		put(RTA_DST, &dst, 4);
		if (encap_type)
			put(RTA_ENCAP_TYPE, &encap_type, 2);
	}
	EncapRoute &oif(u32 index) { return put(RTA_OIF, &index, 4); }
	/* Opens RTA_ENCAP; the attributes that follow go into it until close(). */
	EncapRoute &open()
	{
		nest_ = len_;
		return put(RTA_ENCAP | NLA_F_NESTED, nullptr, 0);
	}
	EncapRoute &close()
	{
		reinterpret_cast<struct nlattr *>(buf_ + nest_)->nla_len = (u16)(len_ - nest_);
		return *this;
	}
	EncapRoute &put(u16 type, const void *data, size_t len)
	{
		auto *a = reinterpret_cast<struct nlattr *>(buf_ + len_);

		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + len);
		if (len)
			memcpy(buf_ + len_ + NLA_HDRLEN, data, len);
		len_ += NLA_ALIGN(NLA_HDRLEN + len);
		return *this;
	}
	int send(struct net *net)
	{
		h()->nlmsg_len = (u32)len_;
		return rtnl_request(net, buf_, len_);
	}

private:
	struct nlmsghdr *h() { return reinterpret_cast<struct nlmsghdr *>(buf_); }
	alignas(8) char buf_[384] = {};
	size_t len_ = 0, nest_ = 0;
};

struct fib_info *record_of(struct net *net, __be32 daddr)
{
	struct flowi4 fl4 = {};
	struct fib_result res = {};

	fl4.daddr = daddr;
	rcu_read_lock();
	int err = fib_lookup(net, &fl4, &res, 0);
	rcu_read_unlock();
	return err ? nullptr : res.fi;
}

/* What a route record's message says of its encapsulation. */
struct DumpedEncap {
	int type = -1;
	int count = 0; /* attributes inside RTA_ENCAP */
	bool seen[8] = {};
	u64 id = 1;
	u32 dst4 = 1, src4 = 1;
	u8 dst6[16] = {}, src6[16] = {};
	int ttl = -1, tos = -1, flags = -1;
};

DumpedEncap dump_encap(struct fib_info *fi)
{
	DumpedEncap d;
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);

	if (!skb)
		return d;
	if (fib_dump_info(skb, 0, 0, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, 0, 24, 0, fi, 0) == 0) {
		auto *h = reinterpret_cast<struct nlmsghdr *>(skb->data);
		int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(struct rtmsg));
		auto *at = reinterpret_cast<const struct nlattr *>(skb->data + NLMSG_LENGTH(sizeof(struct rtmsg)));
		const bool v6 = fi->fib_nh[0].nh_lwtstate && fi->fib_nh[0].nh_lwtstate->type == LWTUNNEL_ENCAP_IP6;

		for (; nla_ok(at, rem); at = nla_next(at, &rem)) {
			if (nla_type(at) == RTA_ENCAP_TYPE) {
				d.type = nla_get_u16(at);
				continue;
			}
			if (nla_type(at) != RTA_ENCAP)
				continue;
			int erem = nla_len(at);

			for (auto *e = static_cast<const struct nlattr *>(nla_data(at)); nla_ok(e, erem);
			     e = nla_next(e, &erem)) {
				const int type = nla_type(e);

				d.count++;
				if (type < 8)
					d.seen[type] = true;
				/* The two families number their attributes alike (hop limit 4 and class 5 too). */
				switch (type) {
				case LWTUNNEL_IP_ID:
					d.id = nla_get_u64(e);
					break;
				case LWTUNNEL_IP_DST:
					if (v6)
						nla_memcpy(d.dst6, e, 16);
					else
						d.dst4 = nla_get_u32(e);
					break;
				case LWTUNNEL_IP_SRC:
					if (v6)
						nla_memcpy(d.src6, e, 16);
					else
						d.src4 = nla_get_u32(e);
					break;
				case LWTUNNEL_IP_TTL:
					d.ttl = nla_get_u8(e);
					break;
				case LWTUNNEL_IP_TOS:
					d.tos = nla_get_u8(e);
					break;
				case LWTUNNEL_IP_FLAGS:
					d.flags = nla_get_u16(e);
					break;
				}
			}
		}
	}
	kfree_skb(skb);
	return d;
}

void routes_carry_tunnel_parameters(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	const u32 lo = (u32)net->loopback_dev->ifindex;
	const __be32 tdst = ip(10, 0, 0, 1);
	u8 ttl = 9;

	/* Only the destination given: the dump has all six attributes, the rest zero. */
	KTEST_ASSERT(t, EncapRoute(ip(198, 51, 100, 0), LWTUNNEL_ENCAP_IP)
				.oif(lo)
				.open()
				.put(LWTUNNEL_IP_DST, &tdst, 4)
				.close()
				.send(net) == 0);
	struct fib_info *fi = record_of(net, ip(198, 51, 100, 1));
	KTEST_ASSERT(t, fi && fi->fib_nh[0].nh_lwtstate);
	DumpedEncap d = dump_encap(fi);
	KTEST_EXPECT_EQ(t, d.type, LWTUNNEL_ENCAP_IP);
	KTEST_EXPECT_EQ(t, d.count, 6);
	for (int a = LWTUNNEL_IP_ID; a <= LWTUNNEL_IP_FLAGS; a++)
		KTEST_CASE_EQ(t, "attribute dumped", d.seen[a], true);
	KTEST_EXPECT_EQ(t, d.dst4, tdst);
	KTEST_EXPECT_EQ(t, d.src4, 0u);
	KTEST_EXPECT_EQ(t, d.id, 0ull);
	KTEST_EXPECT_EQ(t, d.ttl, 0);
	KTEST_EXPECT_EQ(t, d.tos, 0);
	KTEST_EXPECT_EQ(t, d.flags, 0);
	KTEST_EXPECT_EQ(t, lwtunnel_get_encap_size(fi->fib_nh[0].nh_lwtstate), 56); /* 52 and the nest's header */

	/* Equal but for the TTL: a record of its own. Equal in everything: the same record. */
	KTEST_ASSERT(t, EncapRoute(ip(198, 51, 101, 0), LWTUNNEL_ENCAP_IP)
				.oif(lo)
				.open()
				.put(LWTUNNEL_IP_DST, &tdst, 4)
				.put(LWTUNNEL_IP_TTL, &ttl, 1)
				.close()
				.send(net) == 0);
	KTEST_ASSERT(t, EncapRoute(ip(198, 51, 102, 0), LWTUNNEL_ENCAP_IP)
				.oif(lo)
				.open()
				.put(LWTUNNEL_IP_DST, &tdst, 4)
				.close()
				.send(net) == 0);
	struct fib_info *ttl9 = record_of(net, ip(198, 51, 101, 1)), *same = record_of(net, ip(198, 51, 102, 1));
	KTEST_ASSERT(t, ttl9 && same);
	KTEST_EXPECT_EQ(t, ttl9 == fi, false);
	KTEST_EXPECT_EQ(t, same == fi, true);
	KTEST_EXPECT_EQ(t, dump_encap(ttl9).ttl, 9);

	/* The routes made from the record take its parameters along. */
	struct flowi4 fl4 = {};
	fl4.daddr = ip(198, 51, 101, 7);
	struct rtable *rt = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT_EQ(t, rt->dst.lwtstate == ttl9->fib_nh[0].nh_lwtstate, true);
	ip_rt_put(rt);

	/* IPv6 parameters on an IPv4 route: sixteen-byte addresses, hop limit and class. */
	u8 d6[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	d6[15] = 1;
	u8 hop = 33, tc = 4;
	u16 flags = 0x0400;
	KTEST_ASSERT(t, EncapRoute(ip(198, 51, 103, 0), LWTUNNEL_ENCAP_IP6)
				.oif(lo)
				.open()
				.put(LWTUNNEL_IP6_DST, d6, 16)
				.put(LWTUNNEL_IP6_HOPLIMIT, &hop, 1)
				.put(LWTUNNEL_IP6_TC, &tc, 1)
				.put(LWTUNNEL_IP6_FLAGS, &flags, 2)
				.close()
				.send(net) == 0);
	fi = record_of(net, ip(198, 51, 103, 1));
	KTEST_ASSERT(t, fi && fi->fib_nh[0].nh_lwtstate);
	d = dump_encap(fi);
	KTEST_EXPECT_EQ(t, d.type, LWTUNNEL_ENCAP_IP6);
	KTEST_EXPECT_EQ(t, d.count, 6);
	KTEST_EXPECT_EQ(t, memcmp(d.dst6, d6, 16), 0);
	KTEST_EXPECT_EQ(t, d.ttl, 33);
	KTEST_EXPECT_EQ(t, d.tos, 4);
	KTEST_EXPECT_EQ(t, d.flags, 0x0400);
	const auto *info = reinterpret_cast<const struct ip_tunnel_info *>(fi->fib_nh[0].nh_lwtstate->data);
	KTEST_EXPECT_EQ(t, info->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
	KTEST_EXPECT_EQ(t, lwtunnel_get_encap_size(fi->fib_nh[0].nh_lwtstate), 80); /* 76 and the header */
}

void refused_encapsulations(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	const u32 lo = (u32)net->loopback_dev->ifindex;
	const __be32 tdst = ip(10, 0, 0, 1);
	const u16 short_dst = 7;

	struct Row {
		const char *name;
		bool with_type;
		u16 type;
		int what; /* 0: a good nest, 1: a short destination, 2: a short IPv6 destination */
		int want;
	};
	static const Row rows[] = {
		{ "a type not loaded (MPLS)", true, LWTUNNEL_ENCAP_MPLS, 0, -EOPNOTSUPP },
		{ "type 0", true, LWTUNNEL_ENCAP_NONE, 0, -EINVAL },
		{ "a type beyond the last", true, LWTUNNEL_ENCAP_MAX + 1, 0, -EINVAL },
		{ "a nest without a type", false, 0, 0, -EINVAL },
		{ "a destination of two bytes", true, LWTUNNEL_ENCAP_IP, 1, -ERANGE },
		{ "an IPv6 destination of four bytes", true, LWTUNNEL_ENCAP_IP6, 2, -ERANGE },
		{ "a good request", true, LWTUNNEL_ENCAP_IP, 0, 0 },
	};
	u8 third = 0;
	for (const Row &r : rows) {
		EncapRoute req(ip(198, 51, third++, 0), 0);

		req.oif(lo);
		if (r.with_type)
			req.put(RTA_ENCAP_TYPE, &r.type, 2);
		if (r.what == 1)
			req.open().put(LWTUNNEL_IP_DST, &short_dst, 2).close();
		else if (r.what == 2)
			req.open().put(LWTUNNEL_IP6_DST, &tdst, 4).close();
		else
			req.open().put(LWTUNNEL_IP_DST, &tdst, 4).close();
		KTEST_CASE_EQ(t, r.name, req.send(net), r.want);
	}
}

/* A received tunnel packet: hdr bytes of tunnel header, then an Ethernet header of type eth_type. */
struct sk_buff *tunnel_packet(unsigned int hdr, u16 eth_type, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(hdr + ETH_HLEN + payload + 64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memset(skb_put(skb, hdr), 0x11, hdr);
	auto *eth = reinterpret_cast<struct ethhdr *>(skb_put(skb, ETH_HLEN));
	memset(eth, 0x22, ETH_HLEN);
	eth->h_proto = __builtin_bswap16(eth_type);
	memset(skb_put(skb, payload), 0x33, payload);
	return skb;
}

void tunnel_headers_pulled(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int hdr;
		u16 inner;
		bool raw;
		u16 eth_type;
		unsigned int trim_to; /* 0: the whole packet */
		int want;
		u16 protocol;
	} rows[] = {
		{ "Ethernet with a length field", 4, ETH_P_TEB, false, 0x05DC, 0, 0, ETH_P_802_2 },
		{ "Ethernet carrying IPv4", 4, ETH_P_TEB, false, 0x0800, 0, 0, 0x0800 },
		{ "Ethernet with the smallest type", 4, ETH_P_TEB, false, ETH_P_802_3_MIN, 0, 0, ETH_P_802_3_MIN },
		{ "Ethernet taken raw", 4, ETH_P_TEB, true, 0x05DC, 0, 0, ETH_P_TEB },
		{ "IPv4 inside", 8, 0x0800, false, 0x05DC, 0, 0, 0x0800 },
		{ "header longer than the packet", 40, 0x0800, false, 0x0800, 30, -ENOMEM, 0 },
		{ "Ethernet header cut short", 4, ETH_P_TEB, false, 0x0800, 10, -ENOMEM, 0 },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = tunnel_packet(r.hdr, r.eth_type, 60);

		KTEST_ASSERT(t, skb);
		if (r.trim_to)
			skb_trim(skb, r.trim_to);
		const unsigned int len = skb->len;
		skb->mark = 7;
		skb->encapsulation = 1;
		skb->vlan_tci = 5;
		int got = __iptunnel_pull_header(skb, (int)r.hdr, __builtin_bswap16(r.inner), r.raw, true);

		KTEST_CASE_EQ(t, r.name, got, r.want);
		if (!got) {
			KTEST_CASE_EQ(t, r.name, __builtin_bswap16(skb->protocol), r.protocol);
			KTEST_CASE_EQ(t, r.name, skb->len, len - r.hdr);
			KTEST_CASE_EQ(t, r.name, skb->mark, 0u); /* crossing namespaces */
			KTEST_CASE_EQ(t, r.name, (int)skb->encapsulation, 0);
			KTEST_CASE_EQ(t, r.name, (int)skb->vlan_tci, 0);
		}
		kfree_skb(skb);
	}
	/* Within one namespace the mark stays; a segmented packet loses its tunnel segmentation types. */
	struct sk_buff *skb = tunnel_packet(4, 0x0800, 60);
	KTEST_ASSERT(t, skb);
	skb->mark = 7;
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_UDP_TUNNEL_CSUM;
	KTEST_EXPECT_EQ(t, __iptunnel_pull_header(skb, 4, __builtin_bswap16(ETH_P_TEB), false, false), 0);
	KTEST_EXPECT_EQ(t, skb->mark, 7u);
	KTEST_EXPECT_EQ(t, (unsigned int)skb_shinfo(skb)->gso_type, (unsigned int)SKB_GSO_TCPV4);
	skb_shinfo(skb)->gso_size = 0;
	kfree_skb(skb);
}

void offload_marks(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 ip_summed;
		u16 gso_size;
		u8 want_summed;
		int want_encap;
	} rows[] = {
		{ "a complete sum is dropped", CHECKSUM_COMPLETE, 0, CHECKSUM_NONE, 0 },
		{ "a partial sum is kept", CHECKSUM_PARTIAL, 0, CHECKSUM_PARTIAL, 1 },
		{ "a segmented packet keeps its sum", CHECKSUM_COMPLETE, 1000, CHECKSUM_COMPLETE, 1 },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = tunnel_packet(0, 0x0800, 40);

		KTEST_ASSERT(t, skb);
		skb_reset_network_header(skb);
		skb->transport_header = (u16)(skb->network_header + 20);
		skb->ip_summed = r.ip_summed;
		skb_shinfo(skb)->gso_size = r.gso_size;
		skb_shinfo(skb)->gso_type = r.gso_size ? SKB_GSO_TCPV4 : 0;
		KTEST_CASE_EQ(t, r.name, iptunnel_handle_offloads(skb, SKB_GSO_IPXIP4), 0);
		KTEST_CASE_EQ(t, r.name, (int)skb->ip_summed, (int)r.want_summed);
		KTEST_CASE_EQ(t, r.name, (int)skb->encapsulation, r.want_encap);
		KTEST_CASE_EQ(t, r.name, skb->inner_network_header, skb->network_header);
		KTEST_CASE_EQ(t, r.name, skb->inner_transport_header, skb->transport_header);
		if (r.gso_size)
			KTEST_CASE_EQ(t, r.name, (unsigned int)skb_shinfo(skb)->gso_type,
				      (unsigned int)(SKB_GSO_TCPV4 | SKB_GSO_IPXIP4));
		skb_shinfo(skb)->gso_size = 0;
		kfree_skb(skb);
	}
}

/* What the test's route output saw of the outer header, and what it answers. */
struct OuterSeen {
	struct iphdr iph;
	int calls;
	int answer;
};
OuterSeen outer_seen;

int record_outer(struct net *, struct sock *, struct sk_buff *skb)
{
	memcpy(&outer_seen.iph, ip_hdr(skb), sizeof(struct iphdr));
	outer_seen.calls++;
	kfree_skb(skb);
	return outer_seen.answer;
}

void encapsulating_transmit_counts(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, ip(10, 7, 0, 1), 24) == 0);
	/* The tunnel device: counted per processor, never registered. */
	auto *tdevp = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
	KTEST_ASSERT(t, tdevp);
	struct net_device &tdev = *tdevp;
	tdev.tstats = alloc_percpu(struct pcpu_sw_netstats);
	if (!tdev.tstats)
		kfree(tdevp);
	KTEST_ASSERT(t, tdev.tstats);

	static const struct {
		const char *name;
		int answer;
		unsigned long long packets, bytes, dropped;
	} rows[] = {
		{ "sent", 0, 1, 100, 0 },
		{ "congested, still sent", 2, 2, 200, 0 },
		{ "lost", -ENOBUFS, 2, 200, 1 },
	};
	for (const auto &r : rows) {
		struct flowi4 fl4 = {};

		fl4.daddr = ip(10, 7, 0, 9);
		struct rtable *rt = ip_route_output_key(net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		/* The route is this lookup's own: its output is the test's. */
		rt->dst.output = record_outer;
		outer_seen = {};
		outer_seen.answer = r.answer;
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		skb->inner_network_header = skb->network_header;
		memset(skb_put(skb, 100), 0x44, 100);
		skb->dev = &tdev;
		skb->mark = 3;
		iptunnel_xmit(nullptr, rt, skb, ip(10, 7, 0, 1), ip(10, 7, 0, 9), IPPROTO_IPIP, 0x10, 17,
			      __builtin_bswap16(0x4000), false);
		KTEST_CASE_EQ(t, r.name, outer_seen.calls, 1);
		KTEST_CASE_EQ(t, r.name, (int)outer_seen.iph.protocol, IPPROTO_IPIP);
		KTEST_CASE_EQ(t, r.name, (int)outer_seen.iph.ttl, 17);
		KTEST_CASE_EQ(t, r.name, (int)outer_seen.iph.tos, 0x10);
		KTEST_CASE_EQ(t, r.name, outer_seen.iph.frag_off, __builtin_bswap16(0x4000));
		KTEST_CASE_EQ(t, r.name, outer_seen.iph.saddr, ip(10, 7, 0, 1));
		KTEST_CASE_EQ(t, r.name, outer_seen.iph.daddr, ip(10, 7, 0, 9));
		KTEST_CASE_EQ(t, r.name, __builtin_bswap16(outer_seen.iph.tot_len), 120);
		struct rtnl_link_stats64 tot;
		ip_tunnel_get_stats64(&tdev, &tot);
		KTEST_CASE_EQ(t, r.name, tot.tx_packets, r.packets);
		KTEST_CASE_EQ(t, r.name, tot.tx_bytes, r.bytes);
		KTEST_CASE_EQ(t, r.name, tot.tx_dropped, r.dropped);
	}
	/* The device's own error counters come along in the totals. */
	tdev.stats.tx_errors = 4;
	tdev.stats.rx_dropped = 5;
	struct rtnl_link_stats64 tot;
	ip_tunnel_get_stats64(&tdev, &tot);
	KTEST_EXPECT_EQ(t, tot.tx_errors, 4ull);
	KTEST_EXPECT_EQ(t, tot.rx_dropped, 5ull);
	KTEST_EXPECT_EQ(t, tot.rx_packets, 0ull);
	free_percpu(tdev.tstats);
	kfree(tdevp);
}

void reply_metadata(struct ktest *t)
{
	struct metadata_dst *rx = metadata_dst_alloc(0, GFP_KERNEL);

	KTEST_ASSERT(t, rx);
	KTEST_EXPECT_EQ(t, (unsigned int)(rx->dst.flags & DST_METADATA), (unsigned int)DST_METADATA);
	rx->u.tun_info.key.tun_id = 42;
	rx->u.tun_info.key.u.ipv4.src = ip(10, 0, 0, 9);
	rx->u.tun_info.key.u.ipv4.dst = ip(10, 0, 0, 1);
	rx->u.tun_info.key.ttl = 5;
	struct metadata_dst *reply = iptunnel_metadata_reply(rx, GFP_KERNEL);
	KTEST_ASSERT(t, reply);
	KTEST_EXPECT_EQ(t, reply->u.tun_info.key.tun_id, 42ull);
	KTEST_EXPECT_EQ(t, reply->u.tun_info.key.u.ipv4.dst, ip(10, 0, 0, 9));
	KTEST_EXPECT_EQ(t, reply->u.tun_info.key.u.ipv4.src, 0u);
	KTEST_EXPECT_EQ(t, (int)reply->u.tun_info.key.ttl, 0);
	KTEST_EXPECT_EQ(t, (int)reply->u.tun_info.mode, IP_TUNNEL_INFO_TX);
	/* Transmit metadata has no reply. */
	KTEST_EXPECT_EQ(t, iptunnel_metadata_reply(reply, GFP_KERNEL) == nullptr, true);
	KTEST_EXPECT_EQ(t, iptunnel_metadata_reply(nullptr, GFP_KERNEL) == nullptr, true);
	dst_release(&reply->dst);
	/* IPv6 metadata answers the IPv6 source. */
	rx->u.tun_info.mode = IP_TUNNEL_INFO_IPV6;
	memset(&rx->u.tun_info.key.u.ipv6.src, 0xab, 16);
	reply = iptunnel_metadata_reply(rx, GFP_KERNEL);
	KTEST_ASSERT(t, reply);
	u8 want[16];
	memset(want, 0xab, sizeof(want));
	KTEST_EXPECT_EQ(t, memcmp(&reply->u.tun_info.key.u.ipv6.dst, want, 16), 0);
	KTEST_EXPECT_EQ(t, (int)reply->u.tun_info.mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
	dst_release(&reply->dst);
	dst_release(&rx->dst);

	const int users = atomic_read(&ip_tunnel_metadata_cnt);
	ip_tunnel_need_metadata();
	ip_tunnel_need_metadata();
	KTEST_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt), users + 2);
	ip_tunnel_unneed_metadata();
	ip_tunnel_unneed_metadata();
	KTEST_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt), users);
}

/* A route whose encapsulation takes over transmission: what its transmit answers decides the packet's way. */
struct {
	int calls, answer;
} redirect_seen;

int redirect_xmit(struct sk_buff *skb)
{
	redirect_seen.calls++;
	if (redirect_seen.answer <= 0)
		kfree_skb(skb);
	return redirect_seen.answer;
}

void transmit_redirected_by_encapsulation(struct ktest *t)
{
	static const struct lwtunnel_encap_ops redirecting = { .xmit = redirect_xmit };
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, ip(10, 8, 0, 1), 24) == 0);
	KTEST_ASSERT(t, lwtunnel_encap_add_ops(&redirecting, LWTUNNEL_ENCAP_ILA) == 0);
	struct lwtunnel_state *state = lwtunnel_state_alloc(0);
	KTEST_ASSERT(t, state);
	state->type = LWTUNNEL_ENCAP_ILA;
	state->flags = LWTUNNEL_STATE_XMIT_REDIRECT;

	static const struct {
		const char *name;
		int answer, result;
		bool reaches_device;
	} rows[] = {
		{ "taken by the encapsulation", 0, 0, false },
		{ "refused by the encapsulation", -ENOBUFS, -ENOBUFS, false },
		{ "handed back to go on", 0x100, 0, true },
	};
	for (const auto &r : rows) {
		struct flowi4 fl4 = {};

		fl4.daddr = ip(10, 8, 0, 1);
		struct rtable *rt = ip_route_output_key(net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		/* The route is this lookup's own: its encapsulation is the test's for the packet's way out. */
		struct lwtunnel_state *was = rt->dst.lwtstate;
		rt->dst.lwtstate = state;
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		if (!skb) {
			rt->dst.lwtstate = was;
			ip_rt_put(rt);
		}
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		/* An echo reply to this host: looped back, it is dropped without an answer. */
		struct iphdr *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr) + 8));
		memset(iph, 0, sizeof(*iph) + 8);
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = IPPROTO_ICMP;
		iph->tot_len = __builtin_bswap16(sizeof(*iph) + 8);
		iph->saddr = ip(10, 8, 0, 1);
		iph->daddr = ip(10, 8, 0, 1);
		ip_send_check(iph);
		u8 *icmp = reinterpret_cast<u8 *>(iph + 1);
		icmp[2] = 0xff; /* type 0 code 0, all else 0: the checksum is ~0 */
		icmp[3] = 0xff;
		dst_hold(&rt->dst);
		skb_dst_set(skb, &rt->dst);
		redirect_seen = {};
		redirect_seen.answer = r.answer;
		struct rtnl_link_stats64 st;
		const u64 sent_before = dev_get_stats(net->loopback_dev, &st)->tx_packets;
		const int res = dst_output(net, nullptr, skb);
		KTEST_CASE_EQ(t, r.name, redirect_seen.calls, 1);
		KTEST_CASE_EQ(t, r.name, res, r.result);
		KTEST_CASE_EQ(t, r.name, dev_get_stats(net->loopback_dev, &st)->tx_packets != sent_before, r.reaches_device);
		rt->dst.lwtstate = was;
		ip_rt_put(rt);
	}
	lwtstate_put(state);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&redirecting, LWTUNNEL_ENCAP_ILA), 0);
}

} // namespace

KTEST_SUITE(ip_tunnel, KTEST_CASE(encapsulation_types_registered), KTEST_CASE(routes_carry_tunnel_parameters),
	    KTEST_CASE(refused_encapsulations), KTEST_CASE(tunnel_headers_pulled), KTEST_CASE(offload_marks),
	    KTEST_CASE(encapsulating_transmit_counts), KTEST_CASE(reply_metadata),
	    KTEST_CASE(transmit_redirected_by_encapsulation));
