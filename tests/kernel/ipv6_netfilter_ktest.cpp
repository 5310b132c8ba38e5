/*
 * IPv6's netfilter glue in a namespace of the cases' own: the records the
 * family registers, locally sent packets routed again after their addresses
 * changed (unreachable destinations, headroom for the new device), strict
 * and loose output routes for the core, transport checksums at the hooks
 * (trusted, verified, complete sums taken only where packets arrive,
 * partial verification with the whole length in the pseudo header), and
 * queued packets routed again only when their routing key changed.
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
#include <varno/ipv6.h>
#include <varno/checksum.h>
#include <uapi/varno/netfilter.h>
#include <uapi/varno/udp.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/netfilter_ipv6.h>
#include "ktest_testnet.h"

namespace {

constexpr struct in6_addr SRC = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
constexpr struct in6_addr DST = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 9);

/* A UDP packet from saddr to daddr with payload bytes, headroom bytes in front, its checksum right. */
struct sk_buff *udp6_packet(const struct in6_addr &saddr, const struct in6_addr &daddr, unsigned int payload,
			    unsigned int headroom)
{
	struct sk_buff *skb = alloc_skb(headroom + 48 + payload, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)headroom);
	skb_reset_network_header(skb);
	auto *ip6h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 48 + payload));
	memset(ip6h, 0, 48);
	ip6_flow_hdr(ip6h, 0, 0);
	ip6h->payload_len = __builtin_bswap16((u16)(8 + payload));
	ip6h->nexthdr = IPPROTO_UDP;
	ip6h->hop_limit = 64;
	ip6h->saddr = saddr;
	ip6h->daddr = daddr;
	skb->transport_header = (u16)(skb->network_header + 40);
	auto *uh = reinterpret_cast<struct udphdr *>(ip6h + 1);
	uh->source = __builtin_bswap16(1000);
	uh->dest = __builtin_bswap16(2000);
	uh->len = __builtin_bswap16((u16)(8 + payload));
	for (unsigned int i = 0; i < payload; i++)
		reinterpret_cast<u8 *>(uh + 1)[i] = (u8)(i * 7);
	uh->check = csum_ipv6_magic(&saddr, &daddr, 8 + payload, IPPROTO_UDP, csum_partial(uh, (int)(8 + payload), 0));
	return skb;
}

/* Attaches the output route to daddr as a locally sent packet would carry it. */
bool give_route(struct net *net, struct sk_buff *skb, const struct in6_addr &daddr)
{
	struct flowi6 fl6 = {};

	fl6.daddr = daddr;
	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
	if (dst->error) {
		dst_release(dst);
		return false;
	}
	skb_dst_set(skb, dst);
	return true;
}

/* Frames pass unseen (a type of this file's own: the link pair's code is not shared with other suites). */
struct Nf6Watch {
	bool sent(struct sk_buff *) { return true; }
};

/* A device of a namespace of its own with SRC/64 on it, its prefix reached through the device. */
class [[nodiscard]] Net6 : public LinkPair<Nf6Watch> {
public:
	Net6() : LinkPair("nf6a", "nf6b", 0x71, 0, 0, 0, no_probes)
	{
		if (!LinkPair::ok())
			return;
		RtnlGuard g;
		ok_ = inet6_addr_add(net(0), dev[0]->ifindex, &SRC, nullptr, 64, IFA6F_NODAD, 0xffffffffU,
				     0xffffffffU) == 0;
	}
	bool ok() const { return ok_; }

private:
	bool ok_ = false;
};

const struct nf_afinfo *ip6_afinfo()
{
	return rcu_dereference_raw(nf_afinfo[NFPROTO_IPV6]);
}

void records_registered(struct ktest *t)
{
	const struct nf_afinfo *afinfo = ip6_afinfo();

	KTEST_ASSERT(t, afinfo);
	KTEST_EXPECT_EQ(t, (int)afinfo->family, AF_INET6);
	KTEST_EXPECT_EQ(t, afinfo->route_key_size, 36);
	const struct nf_ipv6_ops *ops = rcu_dereference_raw(nf_ipv6_ops);
	KTEST_ASSERT(t, ops);
	KTEST_EXPECT(t, ops->chk_addr == ipv6_chk_addr);
	KTEST_EXPECT(t, ops->route_input == ip6_route_input);
	KTEST_EXPECT(t, ops->fragment == ip6_fragment);
}

void rewritten_packets_routed_again(struct ktest *t)
{
	Net6 n6;

	KTEST_ASSERT(t, n6.ok());
	struct net *net = n6.net(0);
	struct net_device *dev = n6.dev[0];

	static const struct {
		const char *name;
		struct in6_addr new_daddr;
		bool via_lo;
		int want;
	} rows[] = {
		{ "destination rewritten on the prefix", A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x20), false, 0 },
		{ "rewritten to the loopback address", A6(0, 0, 0, 0, 0, 0, 0, 1), true, 0 },
		{ "no route to the new destination", A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 9), false, -ENETUNREACH },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = udp6_packet(SRC, DST, 20, 64);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, give_route(net, skb, DST));
		ipv6_hdr(skb)->daddr = r.new_daddr;
		long noroutes = IP6_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES);
		KTEST_CASE_EQ(t, r.name, ip6_route_me_harder(net, skb), r.want);
		if (!r.want)
			KTEST_CASE_EQ(t, r.name, skb_dst(skb)->dev == (r.via_lo ? net->loopback_dev : dev), true);
		KTEST_CASE_EQ(t, r.name, IP6_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES) - noroutes, r.want ? 1L : 0L);
		kfree_skb(skb);
	}

	/* A buffer without room for the new device's link header gets it. */
	struct sk_buff *skb = udp6_packet(SRC, DST, 20, 0);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, give_route(net, skb, DST));
	KTEST_EXPECT_EQ(t, skb_headroom(skb) < (int)dev->hard_header_len, true);
	KTEST_EXPECT_EQ(t, ip6_route_me_harder(net, skb), 0);
	KTEST_EXPECT_EQ(t, skb_headroom(skb) >= (int)dev->hard_header_len, true);
	KTEST_EXPECT_EQ(t, skb_headroom(skb) % 16, 0);
	kfree_skb(skb);
}

void routes_for_the_core(struct ktest *t)
{
	Net6 n6;

	KTEST_ASSERT(t, n6.ok());
	struct net *net = n6.net(0);
	const struct nf_afinfo *afinfo = ip6_afinfo();
	KTEST_ASSERT(t, afinfo);
	int ifindex = n6.dev[0]->ifindex;

	static const struct {
		const char *name;
		int oif; /* 0 none, 1 the prefix's device, 2 a device that does not exist */
		bool strict;
		int want;
	} rows[] = {
		{ "loose, no device", 0, false, 0 },
		{ "strict through the right device", 1, true, 0 },
		{ "loose lookups ignore a wrong device", 2, false, 0 },
		{ "strict lookups insist on it", 2, true, -ENETUNREACH },
	};
	for (const auto &r : rows) {
		struct flowi6 fl6 = {};
		void *dst = nullptr;

		fl6.daddr = DST;
		fl6.saddr = SRC;
		fl6.flowi6_oif = r.oif == 1 ? ifindex : (r.oif == 2 ? 0x7fff : 0);
		KTEST_CASE_EQ(t, r.name, afinfo->route(net, &dst, &fl6, r.strict), r.want);
		KTEST_CASE_EQ(t, r.name, dst != nullptr, r.want == 0);
		if (dst) {
			KTEST_CASE_EQ(t, r.name, static_cast<struct dst_entry *>(dst)->dev == n6.dev[0], true);
			dst_release(static_cast<struct dst_entry *>(dst));
		}
	}
}

void checksums_at_the_hooks(struct ktest *t)
{
	const struct nf_afinfo *afinfo = ip6_afinfo();

	KTEST_ASSERT(t, afinfo);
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
		struct sk_buff *skb = udp6_packet(SRC, DST, 100, 32);

		KTEST_ASSERT(t, skb);
		u8 *udp = skb->data + 40;
		if (r.damage == PAYLOAD)
			udp[50] ^= 0x5a;
		/* A device's sum covers the whole packet as received, the IPv6 header included. */
		skb->csum = csum_partial(skb->data, (int)skb->len, 0);
		skb->ip_summed = r.ip_summed;
		const __sum16 got = afinfo->checksum(skb, r.hook, 40, IPPROTO_UDP);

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
		struct sk_buff *skb = udp6_packet(SRC, DST, 992, 32);

		KTEST_ASSERT(t, skb);
		auto *uh = reinterpret_cast<struct udphdr *>(skb->data + 40);
		uh->check = 0;
		uh->check = csum_ipv6_magic(&SRC, &DST, 1000, IPPROTO_UDP, csum_partial(uh, 8, 0));
		if (r.damage_at >= 0)
			skb->data[40 + r.damage_at] ^= 0x5a;
		skb->ip_summed = CHECKSUM_NONE;
		KTEST_CASE_EQ(t, r.name, afinfo->checksum_partial(skb, NF_INET_LOCAL_IN, 40, 8, IPPROTO_UDP) == 0,
			      r.want_good);
		kfree_skb(skb);
	}
}

void queued_packets_rerouted_when_changed(struct ktest *t)
{
	Net6 n6;

	KTEST_ASSERT(t, n6.ok());
	struct net *net = n6.net(0);
	const struct nf_afinfo *afinfo = ip6_afinfo();
	KTEST_ASSERT(t, afinfo);
	auto *entry = static_cast<struct nf_queue_entry *>(
		kzalloc(sizeof(struct nf_queue_entry) + (size_t)afinfo->route_key_size, GFP_KERNEL));
	KTEST_ASSERT(t, entry);

	static const struct {
		const char *name;
		unsigned int hook;
		u32 new_mark;
		struct in6_addr new_saddr, new_daddr;
		bool rerouted;
	} rows[] = {
		{ "unchanged", NF_INET_LOCAL_OUT, 0, SRC, DST, false },
		{ "a new mark", NF_INET_LOCAL_OUT, 5, SRC, DST, true },
		{ "a new source", NF_INET_LOCAL_OUT, 0, A6(0, 0, 0, 0, 0, 0, 0, 1), DST, true },
		{ "a new destination", NF_INET_LOCAL_OUT, 0, SRC, A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 10), true },
		{ "changed, but queued when forwarded", NF_INET_FORWARD, 5, SRC, DST, false },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = udp6_packet(SRC, DST, 20, 64);

		KTEST_ASSERT(t, skb);
		/* A route other than the one to the header's destination: a new lookup replaces it. */
		KTEST_ASSERT(t, give_route(net, skb, A6(0, 0, 0, 0, 0, 0, 0, 1)));
		memset(nf_queue_entry_reroute(entry), 0, (size_t)afinfo->route_key_size);
		entry->state.hook = r.hook;
		afinfo->saveroute(skb, entry);
		skb->mark = r.new_mark;
		ipv6_hdr(skb)->saddr = r.new_saddr;
		ipv6_hdr(skb)->daddr = r.new_daddr;
		const struct dst_entry *before = skb_dst(skb);
		KTEST_CASE_EQ(t, r.name, afinfo->reroute(net, skb, entry), 0);
		KTEST_CASE_EQ(t, r.name, skb_dst(skb) != before, r.rerouted);
		kfree_skb(skb);
	}
	kfree(entry);
}

} // namespace

KTEST_SUITE(ipv6_netfilter, KTEST_CASE(records_registered), KTEST_CASE(rewritten_packets_routed_again),
	    KTEST_CASE(routes_for_the_core), KTEST_CASE(checksums_at_the_hooks),
	    KTEST_CASE(queued_packets_rerouted_when_changed));
