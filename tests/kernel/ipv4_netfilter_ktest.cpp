/*
 * IPv4's netfilter glue in a namespace of the cases' own: locally sent
 * packets routed again after their addresses changed (a source kept or
 * left to routing, unreachable and prohibited destinations, headroom for
 * the new device), transport checksums at the hooks (trusted, verified,
 * complete sums taken only where packets arrive, partial verification with
 * the whole length in the pseudo header), and queued packets routed again
 * only when their routing key changed.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/netfilter.h>
#include <uapi/varno/udp.h>
#include <net/netfilter_ipv4.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/snmp.h>
#include <varno/bottom_half.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)a | (__be32)b << 8 | (__be32)c << 16 | (__be32)d << 24;
}

/* A UDP packet from saddr to daddr with payload bytes, headroom bytes in front, its checksum right. */
struct sk_buff *udp_packet(__be32 saddr, __be32 daddr, unsigned int payload, unsigned int headroom)
{
	struct sk_buff *skb = alloc_skb(headroom + 28 + payload, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)headroom);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, 28 + payload));
	memset(iph, 0, 28);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = __builtin_bswap16((u16)(28 + payload));
	ip_send_check(iph);
	skb->transport_header = (u16)(skb->network_header + 20);
	auto *uh = reinterpret_cast<struct udphdr *>(iph + 1);
	uh->source = __builtin_bswap16(1000);
	uh->dest = __builtin_bswap16(2000);
	uh->len = __builtin_bswap16((u16)(8 + payload));
	for (unsigned int i = 0; i < payload; i++)
		reinterpret_cast<u8 *>(uh + 1)[i] = (u8)(i * 7);
	uh->check = csum_tcpudp_magic(saddr, daddr, 8 + payload, IPPROTO_UDP, csum_partial(uh, (int)(8 + payload), 0));
	return skb;
}

/* Attaches the output route to daddr as a locally sent packet would carry it. */
bool give_route(struct net *net, struct sk_buff *skb, __be32 daddr)
{
	struct flowi4 fl4 = {};

	/*
	 * A route of the packet's own: a flow naming its next hop is cached
	 * nowhere, so a route the re-routing looks up is always another entry.
	 */
	fl4.daddr = daddr;
	fl4.flowi4_flags = FLOW_F_KNOWN_NEXTHOP;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return false;
	skb_dst_set(skb, &rt->dst);
	return true;
}

int add_prohibit_route(struct net *net, __be32 dst)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a;
		__be32 dst;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_NEWROUTE;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	m.rt.rtm_family = AF_INET;
	m.rt.rtm_dst_len = 24;
	m.rt.rtm_table = RT_TABLE_MAIN;
	m.rt.rtm_protocol = ROUTE_PROTO_STATIC;
	m.rt.rtm_scope = RT_SCOPE_UNIVERSE;
	m.rt.rtm_type = RTN_PROHIBIT;
	m.a.nla_len = NLA_HDRLEN + 4;
	m.a.nla_type = RTA_DST;
	m.dst = dst;
	return rtnl_request(net, &m, sizeof(m));
}

void rewritten_packets_routed_again(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, ip(10, 7, 0, 1), 24) == 0);
	KTEST_ASSERT(t, add_prohibit_route(net, ip(192, 0, 2, 0)) == 0);

	static const struct {
		const char *name;
		__be32 new_saddr, new_daddr;
		unsigned int addr_type;
		int want;
	} rows[] = {
		{ "destination rewritten, local source", ip(10, 7, 0, 1), ip(10, 7, 0, 20), RTN_UNSPEC, 0 },
		/* Routing would refuse this source unless told to keep it. */
		{ "a source of elsewhere is kept", ip(203, 0, 113, 5), ip(10, 7, 0, 20), RTN_UNSPEC, 0 },
		/* Kept, the broadcast source would be refused. */
		{ "a broadcast source is left to routing", ip(255, 255, 255, 255), ip(10, 7, 0, 20), RTN_UNSPEC, 0 },
		{ "the caller's type is taken", ip(255, 255, 255, 255), ip(10, 7, 0, 20), RTN_LOCAL, -EINVAL },
		{ "no route to the new destination", ip(10, 7, 0, 1), ip(203, 0, 113, 9), RTN_UNSPEC, -ENETUNREACH },
		{ "a prohibited destination", ip(10, 7, 0, 1), ip(192, 0, 2, 9), RTN_UNSPEC, -EACCES },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = udp_packet(ip(10, 7, 0, 1), ip(10, 7, 0, 9), 20, 64);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, give_route(net, skb, ip(10, 7, 0, 9)));
		struct iphdr *iph = ip_hdr(skb);
		iph->saddr = r.new_saddr;
		iph->daddr = r.new_daddr;
		KTEST_CASE_EQ(t, r.name, ip_route_me_harder(net, skb, r.addr_type), r.want);
		if (!r.want)
			KTEST_CASE_EQ(t, r.name, skb_dst(skb)->dev == net->loopback_dev, true);
		kfree_skb(skb);
	}

	/* A buffer without room for the new device's link header gets it. */
	struct sk_buff *skb = udp_packet(ip(10, 7, 0, 1), ip(10, 7, 0, 9), 20, 0);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, give_route(net, skb, ip(10, 7, 0, 9)));
	KTEST_EXPECT_EQ(t, skb_headroom(skb) < (int)net->loopback_dev->hard_header_len, true);
	KTEST_EXPECT_EQ(t, ip_route_me_harder(net, skb, RTN_UNSPEC), 0);
	KTEST_EXPECT_EQ(t, skb_headroom(skb) >= (int)net->loopback_dev->hard_header_len, true);
	kfree_skb(skb);
}

void checksums_at_the_hooks(struct ktest *t)
{
	const struct nf_afinfo *afinfo = rcu_dereference_raw(nf_afinfo[NFPROTO_IPV4]);

	KTEST_ASSERT(t, afinfo);
	KTEST_EXPECT_EQ(t, afinfo->route_key_size, 16);
	enum Damage { NONE, PAYLOAD };
	static const struct {
		const char *name;
		u8 ip_summed;
		unsigned int hook;
		Damage damage;
		bool want_good;
		u8 summed_after;
	} rows[] = {
		{ "no sum, good", CHECKSUM_NONE, NF_INET_LOCAL_OUT, NONE, true, CHECKSUM_COMPLETE },
		{ "no sum, damaged", CHECKSUM_NONE, NF_INET_LOCAL_OUT, PAYLOAD, false, CHECKSUM_COMPLETE },
		{ "trusted", CHECKSUM_UNNECESSARY, NF_INET_PRE_ROUTING, PAYLOAD, true, CHECKSUM_UNNECESSARY },
		{ "sent with a partial sum", CHECKSUM_PARTIAL, NF_INET_LOCAL_OUT, PAYLOAD, true, CHECKSUM_PARTIAL },
		{ "device sum at pre-routing", CHECKSUM_COMPLETE, NF_INET_PRE_ROUTING, NONE, true, CHECKSUM_UNNECESSARY },
		{ "device sum at local input", CHECKSUM_COMPLETE, NF_INET_LOCAL_IN, NONE, true, CHECKSUM_UNNECESSARY },
		/* Forwarding does not look: even a damaged packet passes untouched. */
		{ "device sum when forwarding", CHECKSUM_COMPLETE, NF_INET_FORWARD, PAYLOAD, true, CHECKSUM_COMPLETE },
		{ "device sum wrong at pre-routing", CHECKSUM_COMPLETE, NF_INET_PRE_ROUTING, PAYLOAD, false,
		  CHECKSUM_COMPLETE },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = udp_packet(ip(10, 7, 0, 1), ip(10, 7, 0, 9), 100, 32);

		KTEST_ASSERT(t, skb);
		u8 *udp = skb->data + 20;
		if (r.damage == PAYLOAD)
			udp[50] ^= 0x5a;
		/* A device's sum covers the transport part as received. */
		skb->csum = csum_partial(udp, 108, 0);
		skb->ip_summed = r.ip_summed;
		const __sum16 got = afinfo->checksum(skb, r.hook, 20, IPPROTO_UDP);

		KTEST_CASE_EQ(t, r.name, got == 0, r.want_good);
		KTEST_CASE_EQ(t, r.name, (int)skb->ip_summed, (int)r.summed_after);
		kfree_skb(skb);
	}

	/* The first 8 bytes of a 1000-byte datagram, against a pseudo header of the whole length. */
	static const struct {
		const char *name;
		int damage_at; /* in the transport part; -1 none */
		bool want_good;
	} partial[] = {
		{ "covered bytes good", -1, true },
		{ "damage behind the covered bytes", 500, true },
		{ "damage in the covered bytes", 4, false },
	};
	for (const auto &r : partial) {
		struct sk_buff *skb = udp_packet(ip(10, 7, 0, 1), ip(10, 7, 0, 9), 992, 32);

		KTEST_ASSERT(t, skb);
		auto *uh = reinterpret_cast<struct udphdr *>(skb->data + 20);
		uh->check = 0;
		uh->check = csum_tcpudp_magic(ip(10, 7, 0, 1), ip(10, 7, 0, 9), 1000, IPPROTO_UDP, csum_partial(uh, 8, 0));
		if (r.damage_at >= 0)
			skb->data[20 + r.damage_at] ^= 0x5a;
		skb->ip_summed = CHECKSUM_NONE;
		KTEST_CASE_EQ(t, r.name, afinfo->checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDP) == 0,
			      r.want_good);
		kfree_skb(skb);
	}
}

void queued_packets_rerouted_when_changed(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, ip(10, 7, 0, 1), 24) == 0);
	const struct nf_afinfo *afinfo = rcu_dereference_raw(nf_afinfo[NFPROTO_IPV4]);
	KTEST_ASSERT(t, afinfo);
	auto *entry = static_cast<struct nf_queue_entry *>(
		kzalloc(sizeof(struct nf_queue_entry) + (size_t)afinfo->route_key_size, GFP_KERNEL));
	KTEST_ASSERT(t, entry);

	static const struct {
		const char *name;
		unsigned int hook;
		u32 new_mark;
		u8 new_tos;
		__be32 new_daddr;
		bool rerouted;
	} rows[] = {
		{ "unchanged", NF_INET_LOCAL_OUT, 0, 0, ip(10, 7, 0, 9), false },
		{ "a new mark", NF_INET_LOCAL_OUT, 5, 0, ip(10, 7, 0, 9), true },
		{ "a new TOS", NF_INET_LOCAL_OUT, 0, 0x10, ip(10, 7, 0, 9), true },
		{ "a new destination", NF_INET_LOCAL_OUT, 0, 0, ip(10, 7, 0, 10), true },
		{ "changed, but queued when forwarded", NF_INET_FORWARD, 5, 0, ip(10, 7, 0, 9), false },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = udp_packet(ip(10, 7, 0, 1), ip(10, 7, 0, 9), 20, 64);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, give_route(net, skb, ip(10, 7, 0, 9)));
		memset(nf_queue_entry_reroute(entry), 0, (size_t)afinfo->route_key_size);
		entry->state.hook = r.hook;
		afinfo->saveroute(skb, entry);
		skb->mark = r.new_mark;
		ip_hdr(skb)->tos = r.new_tos;
		ip_hdr(skb)->daddr = r.new_daddr;
		const struct dst_entry *before = skb_dst(skb);
		KTEST_CASE_EQ(t, r.name, afinfo->reroute(net, skb, entry), 0);
		KTEST_CASE_EQ(t, r.name, skb_dst(skb) != before, r.rerouted);
		kfree_skb(skb);
	}
	kfree(entry);
}

} // namespace

namespace {

/* Counts the test's own datagrams only: an earlier row's port-unreachable answer may pass meanwhile. */
unsigned int count_post_routing(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	if (ip_hdr(skb)->protocol == IPPROTO_UDP)
		atomic_inc(static_cast<atomic_t *>(priv));
	return NF_ACCEPT;
}

/*
 * The unicast output passes a packet through post-routing once: a packet
 * marked as routed again after that hook went through it already and goes
 * straight on; either way it is sent.
 */
void rerouted_packets_pass_post_routing_once(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, ip(10, 7, 0, 1), 24) == 0);
	atomic_t seen = ATOMIC_INIT(0);
	struct nf_hook_ops ops = {};
	ops.hook = count_post_routing;
	ops.priv = &seen;
	ops.pf = NFPROTO_IPV4;
	ops.hooknum = NF_INET_POST_ROUTING;
	KTEST_ASSERT(t, nf_register_net_hook(net, &ops) == 0);
	static const struct {
		const char *name;
		bool rerouted;
		int hooked;
	} rows[] = {
		{ "routed once", false, 1 },
		{ "routed again", true, 0 },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = udp_packet(ip(10, 7, 0, 1), ip(10, 7, 0, 9), 20, 64);

		KTEST_CASE_EQ(t, r.name, skb != nullptr, true);
		if (!skb)
			continue;
		KTEST_CASE_EQ(t, r.name, give_route(net, skb, ip(10, 7, 0, 9)), true);
		if (r.rerouted)
			IPCB(skb)->flags |= IPSKB_REROUTED;
		atomic_set(&seen, 0);
		/*
		 * The loopback delivery answers with a port unreachable, which
		 * the softirq thread may send at any time, also while this row
		 * is counted: the answers are left out of the count.
		 */
		const long out = IP_READ_STATS(net, IPSTATS_MIB_OUTPKTS);
		const long answers = ICMP_READ_STATS(net, ICMP_MIB_OUTMSGS);
		local_bh_disable();
		const int err = ip_output(net, nullptr, skb);
		const int hooked = atomic_read(&seen);
		const long sent = IP_READ_STATS(net, IPSTATS_MIB_OUTPKTS) - out -
				  (ICMP_READ_STATS(net, ICMP_MIB_OUTMSGS) - answers);
		local_bh_enable();
		KTEST_CASE_EQ(t, r.name, err, 0);
		KTEST_CASE_EQ(t, r.name, hooked, r.hooked);
		KTEST_CASE_EQ(t, r.name, sent, 1L);
	}
	nf_unregister_net_hook(net, &ops);
}

} // namespace

KTEST_SUITE(ipv4_netfilter, KTEST_CASE(rewritten_packets_routed_again), KTEST_CASE(checksums_at_the_hooks),
	    KTEST_CASE(rerouted_packets_pass_post_routing_once),
	    KTEST_CASE(queued_packets_rerouted_when_changed));
