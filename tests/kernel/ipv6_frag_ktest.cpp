/*
 * IPv6 fragments, in network namespaces of the test's own: cutting a
 * packet that is too long for its path (the copying path and the one that
 * sends the buffers of a fragment list as they are, the refusals, an
 * output that fails half-way, a socket's segmentation offload given up
 * over a route that wants a fragment header on every packet); a table of fragment sequences received over
 * the loopback device (datagrams delivered whole to a UDP socket, or
 * dropped and counted, with parameter problems where the header is
 * malformed); which fragments share a queue; queues that run out of time
 * or memory; and a 60,000-byte datagram between two namespaces over a link
 * pair at 1,500 and at 1,280 bytes.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/ipv6.h>
#include <varno/checksum.h>
#include <varno/string.h>
#include <varno/socket.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/transp_v6.h>
#include <uapi/varno/icmpv6.h>
#include "ktest_testnet.h"

namespace {

constexpr struct in6_addr LO6 = A6(0, 0, 0, 0, 0, 0, 0, 1);
constexpr u16 PORT = 5800;

long ip6stat(struct net *net, int field)
{
	return IP6_READ_STATS(net, field);
}

/* The same counter of the device of the route dst. */
long ip6devstat(struct dst_entry *dst, int field)
{
	struct inet6_dev *idev = ip6_dst_idev(dst);

	return idev ? SNMP_READ_STATS(idev->stats.ipv6, field) : -1;
}

long icmp6out(struct net *net, int type)
{
	return SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, 256 + type);
}

/*
 * The reassembly counts of a namespace and of its loopback device, which
 * every fragment of these tests arrives on and is routed back to: the two
 * move together.
 */
struct ReasmCounts {
	static constexpr int fields[] = { IPSTATS_MIB_REASMREQDS, IPSTATS_MIB_REASMOKS, IPSTATS_MIB_REASMFAILS,
					  IPSTATS_MIB_REASMTIMEOUT, IPSTATS_MIB_INHDRERRORS };
	long ns[5], dev[5];

	explicit ReasmCounts(struct net *net)
	{
		struct inet6_dev *idev = __in6_dev_get(net->loopback_dev);

		for (int i = 0; i < 5; i++) {
			ns[i] = ip6stat(net, fields[i]);
			dev[i] = SNMP_READ_STATS(idev->stats.ipv6, fields[i]);
		}
	}
	/* Whether the device counted what the namespace did since before. */
	bool device_kept_up(struct net *net) const
	{
		const ReasmCounts now(net);

		for (int i = 0; i < 5; i++)
			if (now.ns[i] - ns[i] != now.dev[i] - dev[i])
				return false;
		return true;
	}
};

u8 pattern_byte(unsigned int i)
{
	return (u8)(i * 7 + (i >> 8));
}

/* ---- fragmentation ---- */

constexpr int MAX_OUT = 8;
struct sk_buff *out[MAX_OUT];
int nout;
int fail_at = -1; /* the output refuses its fail_at-th fragment */

int capture(struct net *, struct sock *, struct sk_buff *skb)
{
	if (nout == MAX_OUT || nout == fail_at) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	out[nout++] = skb;
	return 0;
}

void drop_captured()
{
	for (int i = 0; i < nout; i++)
		kfree_skb(out[i]);
	nout = 0;
	fail_at = -1;
}

/* The route to ::1 of net, its path MTU set to mtu (the test namespace's own entry). */
struct dst_entry *route_lo(struct net *net, unsigned int mtu)
{
	struct flowi6 fl6 = {};

	fl6.daddr = LO6;
	fl6.flowi6_proto = IPPROTO_UDP;
	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);

	if (IS_ERR(dst) || dst->error) {
		if (!IS_ERR(dst))
			dst_release(dst);
		return nullptr;
	}
	dst_rt6_info(dst)->rt6i_pmtu = mtu;
	return dst;
}

/* A ::1 to ::1 packet: headers hdrs (hlen bytes, may be 0) in front of data bytes of the pattern, routed. */
struct sk_buff *out_packet(struct dst_entry *dst, const u8 *hdrs, unsigned int hlen, unsigned int data,
			   unsigned int linear_data)
{
	struct sk_buff *skb = alloc_skb(128 + 40 + hlen + linear_data, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = __builtin_bswap16((u16)(hlen + data));
	h->nexthdr = hlen ? IPPROTO_HOPOPTS : IPPROTO_UDP;
	h->hop_limit = 64;
	h->saddr = LO6;
	h->daddr = LO6;
	if (hlen)
		memcpy(skb_put(skb, hlen), hdrs, hlen);
	u8 *p = static_cast<u8 *>(skb_put(skb, linear_data));
	for (unsigned int i = 0; i < linear_data; i++)
		p[i] = pattern_byte(i);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->ignore_df = 1;
	dst_hold(dst);
	skb_dst_set(skb, dst);
	return skb;
}

/* Hang the rest of the data (from linear_data on) on skb's fragment list, in members of the given sizes. */
bool add_members(struct sk_buff *skb, unsigned int from, const unsigned int *sizes, int n)
{
	struct sk_buff **tail = &skb_shinfo(skb)->frag_list;

	for (int i = 0; i < n; i++) {
		struct sk_buff *m = alloc_skb(128 + sizes[i], GFP_KERNEL);

		if (!m)
			return false;
		skb_reserve(m, 128);
		u8 *p = static_cast<u8 *>(skb_put(m, sizes[i]));
		for (unsigned int j = 0; j < sizes[i]; j++)
			p[j] = pattern_byte(from + j);
		from += sizes[i];
		*tail = m;
		tail = &m->next;
		skb->len += m->len;
		skb->data_len += m->len;
		skb->truesize += m->truesize;
	}
	return true;
}

struct frag_seen {
	u16 payload_len, offset;
	bool mf;
	u8 nexthdr;
	__be32 id;
	bool data_ok;
};

/* The fragment header of a captured fragment behind hlen bytes of unfragmentable headers, and its data. */
frag_seen inspect(struct sk_buff *skb, unsigned int hlen)
{
	frag_seen s = {};
	u8 h[40 + 64 + 8];

	if (skb_copy_bits(skb, 0, h, (int)(40 + hlen + 8)))
		return s;
	s.payload_len = (u16)(h[4] << 8 | h[5]);
	const u8 *fh = h + 40 + hlen;
	s.nexthdr = fh[0];
	u16 fo = (u16)(fh[2] << 8 | fh[3]);
	s.offset = fo & IP6_OFFSET;
	s.mf = fo & IP6_MF;
	memcpy(&s.id, fh + 4, 4);
	s.data_ok = h[6] == (hlen ? IPPROTO_HOPOPTS : IPPROTO_FRAGMENT) && skb->len == 40U + s.payload_len;
	u8 b[64];
	for (unsigned int off = 40 + hlen + 8; off < skb->len && s.data_ok; off += sizeof(b)) {
		unsigned int n = skb->len - off < sizeof(b) ? skb->len - off : sizeof(b);

		if (skb_copy_bits(skb, (int)off, b, (int)n))
			s.data_ok = false;
		for (unsigned int i = 0; i < n && s.data_ok; i++)
			s.data_ok = b[i] == pattern_byte(s.offset + off - (40 + hlen + 8) + i);
	}
	return s;
}

/*
 * A 3,008-byte payload on a 1,500-byte path: three fragments at 0, 1448
 * and 2896, the same identification, whether the packet is one buffer, a
 * fragment list cut at the boundaries (sent as it is: the members are the
 * fragments), or such a list shared with a clone, or with a member a tap
 * holds a clone of (copied; the clone keeps its bytes).
 */
void fragments_cut_to_the_path(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct dst_entry *dst = route_lo(net, 1500);
	KTEST_ASSERT(t, dst);
	enum { LINEAR, FRAGLIST, FRAGLIST_CLONED, MEMBER_CLONED, FRAGLIST_UNALIGNED };
	static const struct {
		const char *name;
		int shape;
		bool zero_copy;
	} cases[] = {
		{ "one linear buffer", LINEAR, false },
		{ "a fragment list at the boundaries", FRAGLIST, true },
		{ "the same list shared with a clone", FRAGLIST_CLONED, false },
		{ "a member a tap holds a clone of, its headers in view", MEMBER_CLONED, false },
		{ "a list not at the boundaries", FRAGLIST_UNALIGNED, false },
	};
	const unsigned int aligned[2] = { 1448, 112 }, unaligned[2] = { 1001, 559 };
	for (const auto &c : cases) {
		long creates = ip6stat(net, IPSTATS_MIB_FRAGCREATES), oks = ip6stat(net, IPSTATS_MIB_FRAGOKS);
		long dev_creates = ip6devstat(dst, IPSTATS_MIB_FRAGCREATES), dev_oks = ip6devstat(dst, IPSTATS_MIB_FRAGOKS);
		unsigned int first = c.shape == LINEAR ? 3008 : 1448;
		struct sk_buff *skb = out_packet(dst, nullptr, 0, 3008, first);
		KTEST_ASSERT(t, skb);
		struct sk_buff *clone = nullptr, *members[2] = {};
		if (c.shape != LINEAR) {
			KTEST_ASSERT(t, add_members(skb, first, c.shape == FRAGLIST_UNALIGNED ? unaligned : aligned, 2));
			members[0] = skb_shinfo(skb)->frag_list;
			members[1] = members[0]->next;
		}
		if (c.shape == FRAGLIST_CLONED)
			clone = skb_clone(skb, GFP_KERNEL);
		if (c.shape == MEMBER_CLONED) {
			/* As a tap's copy of a received fragment: it still shows the 48 bytes in front of the data. */
			memset(members[1]->data - 48, 0xA5, 48);
			clone = skb_clone(members[1], GFP_KERNEL);
			KTEST_ASSERT(t, clone);
			skb_push(clone, 48);
		}
		nout = 0;
		KTEST_CASE_EQ(t, c.name, ip6_fragment(net, nullptr, skb, capture), 0);
		KTEST_CASE_EQ(t, c.name, nout, 3);
		static const u16 offsets[3] = { 0, 1448, 2896 }, lens[3] = { 1456, 1456, 120 };
		for (int i = 0; i < nout && i < 3; i++) {
			frag_seen s = inspect(out[i], 0);
			KTEST_CASE_EQ(t, c.name, (int)s.offset, (int)offsets[i]);
			KTEST_CASE_EQ(t, c.name, (int)s.payload_len, (int)lens[i]);
			KTEST_CASE_EQ(t, c.name, s.mf, i < 2);
			KTEST_CASE_EQ(t, c.name, (int)s.nexthdr, IPPROTO_UDP);
			KTEST_CASE_EQ(t, c.name, s.data_ok, true);
			KTEST_CASE_EQ(t, c.name, s.id == inspect(out[0], 0).id, true);
			if (i)
				KTEST_CASE_EQ(t, c.name, out[i] == members[i - 1], c.zero_copy);
		}
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_FRAGCREATES) - creates, 3L);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_FRAGOKS) - oks, 1L);
		/* The route's device counts them too. */
		KTEST_CASE_EQ(t, c.name, ip6devstat(dst, IPSTATS_MIB_FRAGCREATES) - dev_creates, 3L);
		KTEST_CASE_EQ(t, c.name, ip6devstat(dst, IPSTATS_MIB_FRAGOKS) - dev_oks, 1L);
		drop_captured();
		if (c.shape == MEMBER_CLONED) {
			/* The clone's bytes are its own: no headers were written over them. */
			unsigned int kept = 0;
			for (unsigned int i = 0; i < 48; i++)
				kept += clone->data[i] == 0xA5;
			KTEST_CASE_EQ(t, c.name, kept, 48U);
		}
		if (clone)
			kfree_skb(clone);
	}
	/* Two packets have two identifications. */
	struct sk_buff *a = out_packet(dst, nullptr, 0, 3008, 3008), *b = out_packet(dst, nullptr, 0, 3008, 3008);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, ip6_fragment(net, nullptr, a, capture), 0);
	KTEST_EXPECT_EQ(t, ip6_fragment(net, nullptr, b, capture), 0);
	KTEST_EXPECT(t, nout == 6 && inspect(out[0], 0).id != inspect(out[3], 0).id);
	drop_captured();
	dst_release(dst);
}

/* What stops a packet from being cut: each row consumes the packet and counts one failure. */
void fragmentation_refused(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct dst_entry *dst = route_lo(net, 1500);
	KTEST_ASSERT(t, dst);
	/* A hop-by-hop header of 1,240 bytes (PadN options) leaves no room for 8 bytes of data at 1,280. */
	static u8 big_hbh[1240];
	big_hbh[0] = IPPROTO_UDP;
	big_hbh[1] = 1240 / 8 - 1;
	for (unsigned int off = 2; off + 2 <= sizeof(big_hbh); off += 6) {
		unsigned int n = sizeof(big_hbh) - off < 6 ? (unsigned int)sizeof(big_hbh) - off : 6;
		big_hbh[off] = IPV6_TLV_PADN;
		big_hbh[off + 1] = (u8)(n - 2);
	}
	enum { PLAIN, NO_IGNORE_DF, FRAG_MAX_1300, FRAG_MAX_1600, HUGE_HEADERS, FAIL_SECOND };
	static const struct {
		const char *name;
		int kind;
		unsigned int mtu;
		int result;
		int sent;	   /* fragments the output took */
		long too_big;	   /* packet-too-big messages sent */
		int frag_payload; /* payload length of the first fragment */
	} cases[] = {
		{ "allowed to fragment", PLAIN, 1500, 0, 3, 0, 1456 },
		{ "not allowed to fragment", NO_IGNORE_DF, 1500, -EMSGSIZE, 0, 1, 0 },
		{ "a reassembled size of 1300", FRAG_MAX_1300, 1500, 0, 3, 0, 1256 },
		{ "a reassembled size above the path", FRAG_MAX_1600, 1500, -EMSGSIZE, 0, 1, 0 },
		{ "headers leaving no room", HUGE_HEADERS, 1280, -EMSGSIZE, 0, 1, 0 },
		{ "the output refusing the second", FAIL_SECOND, 1500, -ENOBUFS, 1, 0, 1456 },
	};
	for (const auto &c : cases) {
		dst_rt6_info(dst)->rt6i_pmtu = c.mtu;
		long fails = ip6stat(net, IPSTATS_MIB_FRAGFAILS), ptb = icmp6out(net, ICMPV6_PKT_TOOBIG);
		long dev_fails = ip6devstat(dst, IPSTATS_MIB_FRAGFAILS);
		struct sk_buff *skb = c.kind == HUGE_HEADERS ? out_packet(dst, big_hbh, sizeof(big_hbh), 2000, 2000)
							     : c.kind == FAIL_SECOND
							     ? out_packet(dst, nullptr, 0, 3008, 1448)
							     : out_packet(dst, nullptr, 0, 3008, 3008);
		KTEST_ASSERT(t, skb);
		skb->dev = net->loopback_dev;
		if (c.kind == FAIL_SECOND) {
			const unsigned int sizes[2] = { 1448, 112 };
			KTEST_ASSERT(t, add_members(skb, 1448, sizes, 2));
			fail_at = 1;
		}
		if (c.kind == NO_IGNORE_DF)
			skb->ignore_df = 0;
		if (c.kind == FRAG_MAX_1300)
			IP6CB(skb)->frag_max_size = 1300;
		if (c.kind == FRAG_MAX_1600)
			IP6CB(skb)->frag_max_size = 1600;
		nout = 0;
		KTEST_CASE_EQ(t, c.name, ip6_fragment(net, nullptr, skb, capture), c.result);
		KTEST_CASE_EQ(t, c.name, nout, c.sent);
		if (nout)
			KTEST_CASE_EQ(t, c.name, (int)inspect(out[0], 0).payload_len, c.frag_payload);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_FRAGFAILS) - fails, c.result ? 1L : 0L);
		KTEST_CASE_EQ(t, c.name, ip6devstat(dst, IPSTATS_MIB_FRAGFAILS) - dev_fails, c.result ? 1L : 0L);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_PKT_TOOBIG) - ptb, c.too_big);
		drop_captured();
	}
	dst_release(dst);
}

/*
 * A route that wants a fragment header on every packet: a packet that
 * fits its MTU still leaves as one (atomic) fragment, and a socket's packet
 * too big for it costs the socket segmentation offload (its segments would
 * go without one); over a plain route neither happens.
 */
void too_big_on_a_fragment_header_route(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const struct in6_addr ALLFRAG_NET = A6(0x2001, 0xdb8, 0x77), PLAIN_NET = A6(0x2001, 0xdb8, 0x78);
	const RouteMetric features = { RTAX_FEATURES, RTAX_FEATURE_ALLFRAG };
	const int lo = net->loopback_dev->ifindex;
	/* "ip -6 route add local <net>/64 dev lo [features allfrag]": a route through lo must be a local one. */
	KTEST_ASSERT(t, route_request_family(net, AF_INET6, RT_TABLE_MAIN, RTN_LOCAL, RT_SCOPE_HOST, lo, &ALLFRAG_NET,
					     16, 64, &features, 1) == 0);
	KTEST_ASSERT(t, route_request_family(net, AF_INET6, RT_TABLE_MAIN, RTN_LOCAL, RT_SCOPE_HOST, lo, &PLAIN_NET,
					     16, 64, nullptr, 0) == 0);
	static const struct {
		const char *name;
		const struct in6_addr *net;
		bool allfrag;
	} rows[] = {
		{ "a route wanting a fragment header on every packet", &ALLFRAG_NET, true },
		{ "a plain route", &PLAIN_NET, false },
	};
	for (const auto &r : rows) {
		struct flowi6 fl6 = {};
		fl6.daddr = *r.net;
		fl6.daddr.s6_addr[15] = 1;
		fl6.flowi6_proto = IPPROTO_UDP;
		struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
		KTEST_ASSERT(t, !IS_ERR(dst));
		KTEST_CASE_EQ(t, r.name, dst->error, 0);
		KTEST_CASE_EQ(t, r.name, (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG) != 0, r.allfrag);
		dst_rt6_info(dst)->rt6i_pmtu = 1500;
		struct sk_buff *small = out_packet(dst, nullptr, 0, 100, 100);
		KTEST_ASSERT(t, small);
		const long oks = ip6stat(net, IPSTATS_MIB_FRAGOKS), creates = ip6stat(net, IPSTATS_MIB_FRAGCREATES);
		KTEST_CASE_EQ(t, r.name, dst_output(net, nullptr, small), 0);
		KTEST_CASE_EQ(t, r.name, ip6stat(net, IPSTATS_MIB_FRAGOKS) - oks, r.allfrag ? 1L : 0L);
		KTEST_CASE_EQ(t, r.name, ip6stat(net, IPSTATS_MIB_FRAGCREATES) - creates, r.allfrag ? 1L : 0L);
		struct socket *sock;
		KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
		struct sk_buff *skb = out_packet(dst, nullptr, 0, 3008, 3008);
		KTEST_ASSERT(t, skb);
		skb->ignore_df = 0;
		skb_set_owner_w(skb, sock->sk);
		nout = 0;
		KTEST_CASE_EQ(t, r.name, ip6_fragment(net, sock->sk, skb, capture), -EMSGSIZE);
		KTEST_CASE_EQ(t, r.name, nout, 0);
		KTEST_CASE_EQ(t, r.name, sock->sk->sk_route_nocaps & NETIF_F_GSO_MASK, r.allfrag ? NETIF_F_GSO_MASK : 0);
		drop_captured();
		sock_release(sock);
		dst_release(dst);
	}
}

/* Where the fragment header goes: after hop-by-hop, routing and the destination options before routing. */
void first_fragmentable_header(struct ktest *t)
{
#define H8(nh) nh, 0, 1, 4, 0, 0, 0, 0
	static const struct {
		const char *name;
		u8 first;
		u8 hdrs[40];
		unsigned int len;
		int result; /* offset, or -EINVAL */
		int nh_at;  /* offset of the next-header byte that will name the fragment header */
	} cases[] = {
		{ "no extension headers", IPPROTO_UDP, {}, 8, 40, 6 },
		{ "hop-by-hop", IPPROTO_HOPOPTS, { H8(IPPROTO_UDP) }, 16, 48, 40 },
		{ "destination options alone", IPPROTO_DSTOPTS, { H8(IPPROTO_UDP) }, 16, 48, 40 },
		{ "hop-by-hop, options, routing, options", IPPROTO_HOPOPTS,
		  { H8(IPPROTO_DSTOPTS), H8(IPPROTO_ROUTING), IPPROTO_DSTOPTS, 0, 0, 0, 0, 0, 0, 0, H8(IPPROTO_UDP) },
		  40, 64, 56 },
		{ "a chain ending inside the packet", IPPROTO_HOPOPTS, { IPPROTO_UDP, 4 }, 8, -EINVAL, 0 },
	};
#undef H8
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128 + 40 + 40, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));
		memset(h, 0, sizeof(*h));
		h->nexthdr = c.first;
		memcpy(skb_put(skb, c.len), c.hdrs, c.len);
		u8 *nh = nullptr;
		int off = ip6_find_1stfragopt(skb, &nh);
		KTEST_CASE_EQ(t, c.name, off, c.result);
		if (off >= 0)
			KTEST_CASE_EQ(t, c.name, (int)(nh - skb_network_header(skb)), c.nh_at);
		kfree_skb(skb);
	}
}

/* ---- reassembly ---- */

struct Frag {
	u16 off;	/* bytes */
	bool mf;
	unsigned int len;
	u8 ecn = 0;
};

/* A fragment of the datagram whole[0..] (UDP to PORT on ::1), received on the loopback of net. */
struct sk_buff *frag_packet(struct net *net, const u8 *whole, u32 id, const Frag &f)
{
	struct sk_buff *skb = alloc_skb(64 + 48 + f.len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, f.ecn, 0);
	h->payload_len = __builtin_bswap16((u16)(8 + f.len));
	h->nexthdr = IPPROTO_FRAGMENT;
	h->hop_limit = 64;
	h->saddr = LO6;
	h->daddr = LO6;
	auto *fh = reinterpret_cast<struct frag_hdr *>(skb_put(skb, sizeof(struct frag_hdr)));
	fh->nexthdr = IPPROTO_UDP;
	fh->reserved = 0;
	fh->frag_off = __builtin_bswap16((u16)(f.off | (f.mf ? IP6_MF : 0)));
	fh->identification = __builtin_bswap32(id);
	memcpy(skb_put(skb, f.len), whole + f.off, f.len);
	skb->dev = net->loopback_dev;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

void rcv6(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	ipv6_rcv(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
}

/* A UDP datagram of len bytes (header included) from ::1 to ::1:PORT, checksummed. */
void make_datagram(u8 *buf, unsigned int len)
{
	for (unsigned int i = 8; i < len; i++)
		buf[i] = pattern_byte(i);
	buf[0] = 0x40;
	buf[1] = 0x00;
	buf[2] = PORT >> 8;
	buf[3] = PORT & 0xff;
	buf[4] = (u8)(len >> 8);
	buf[5] = (u8)len;
	buf[6] = buf[7] = 0;
	__sum16 sum = csum_ipv6_magic(&LO6, &LO6, len, IPPROTO_UDP, csum_partial(buf, (int)len, 0));
	if (!sum)
		sum = 0xffff;
	memcpy(buf + 6, &sum, 2);
}

struct socket *udp6_socket(struct net *net, const struct in6_addr &addr, u16 port)
{
	struct socket *sock;
	struct sockaddr_in6 sin = {};

	if (sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sin.sin6_family = AF_INET6;
	sin.sin6_addr = addr;
	sin.sin6_port = __builtin_bswap16(port);
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

/* A datagram already queued on sock (its length), or -EAGAIN. */
int udp6_take(struct socket *sock, u8 *buf, size_t len, int flags = MSG_DONTWAIT)
{
	struct msghdr mh = {};
	struct kvec v = { buf, len };

	return kernel_recvmsg(sock, &mh, &v, 1, len, flags);
}

/* The pointer of the next parameter problem a raw ICMPv6 socket sees, or -1 after a second. */
int param_prob_pointer(struct socket *raw)
{
	u8 m[256];

	for (int i = 0; i < 1000; i++) {
		struct msghdr mh = {};
		struct kvec v = { m, sizeof(m) };
		int got = kernel_recvmsg(raw, &mh, &v, 1, sizeof(m), MSG_DONTWAIT);

		if (got >= 8 && m[0] == ICMPV6_PARAMPROB)
			return (int)((u32)m[4] << 24 | (u32)m[5] << 16 | (u32)m[6] << 8 | m[7]);
		if (got == -EAGAIN)
			msleep(1);
	}
	return -1;
}

/*
 * Sequences of fragments of one datagram received over the loopback: what
 * the UDP socket gets, what is counted, and where a parameter problem points.
 */
void reassembly_rules(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *sock = udp6_socket(net, LO6, PORT), *raw = nullptr;
	KTEST_ASSERT(t, sock);
	KTEST_ASSERT(t, !sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &raw));
	static u8 whole[2008], got[2100];
	make_datagram(whole, 2000);
	constexpr u8 NOT_ECT = 0, ECT0 = 2, CE = 3;
	static const struct {
		const char *name;
		Frag f[4];
		int n;
		int delivered;	/* bytes the socket gets, or 0 */
		long oks, fails, hdr_errors;
		int pointer;	/* of the parameter problem sent, or -1 */
	} cases[] = {
		{ "in order", { { 0, true, 1280 }, { 1280, false, 720 } }, 2, 1992, 1, 0, 0, -1 },
		{ "in reverse order", { { 1280, false, 720 }, { 0, true, 1280 } }, 2, 1992, 1, 0, 0, -1 },
		{ "the middle one last", { { 0, true, 640 }, { 1280, false, 720 }, { 640, true, 640 } }, 3, 1992, 1, 0,
		  0, -1 },
		{ "an atomic fragment", { { 0, false, 2000 } }, 1, 1992, 1, 0, 0, -1 },
		{ "overlapping the one before by 8", { { 0, true, 1288 }, { 1280, false, 720 }, { 0, true, 1280 } }, 3,
		  0, 0, 1, 0, -1 },
		{ "overlapping the one after by 8", { { 1280, false, 720 }, { 0, true, 1288 }, { 0, true, 1280 } }, 3,
		  0, 0, 1, 0, -1 },
		{ "an exact duplicate", { { 0, true, 1280 }, { 0, true, 1280 }, { 1280, false, 720 } }, 3, 0, 0, 1, 0,
		  -1 },
		{ "a second last fragment with another end",
		  { { 1280, false, 720 }, { 1992, false, 16 }, { 0, true, 1280 } }, 3, 1992, 1, 1, 0, -1 },
		{ "a last fragment below the known end", { { 1280, true, 720 }, { 640, false, 8 } }, 2, 0, 0, 1, 0, -1 },
		{ "a fragment without data", { { 0, true, 1280 }, { 1280, true, 0 } }, 2, 0, 0, 1, 0, -1 },
		{ "a middle fragment of 1001 bytes", { { 0, true, 1001 } }, 1, 0, 0, 0, 1, 4 },
		{ "an end beyond 65535", { { 65528, true, 16 } }, 1, 0, 0, 0, 1, 42 },
		{ "not-ECT mixed with ECT(0)", { { 0, true, 1280, NOT_ECT }, { 1280, false, 720, ECT0 } }, 2, 0, 0, 1,
		  0, -1 },
		{ "CE mixed with ECT(0)", { { 0, true, 1280, CE }, { 1280, false, 720, ECT0 } }, 2, 1992, 1, 0, 0, -1 },
	};
	static u8 big[65544];
	u32 id = 1000;
	for (const auto &c : cases) {
		long oks = ip6stat(net, IPSTATS_MIB_REASMOKS), fails = ip6stat(net, IPSTATS_MIB_REASMFAILS);
		long hdr = ip6stat(net, IPSTATS_MIB_INHDRERRORS), reqds = ip6stat(net, IPSTATS_MIB_REASMREQDS);
		const ReasmCounts before(net);
		for (int i = 0; i < c.n; i++) {
			struct sk_buff *skb = frag_packet(net, c.f[i].off + c.f[i].len > sizeof(whole) ? big : whole, id,
							  c.f[i]);
			KTEST_ASSERT(t, skb);
			rcv6(skb);
		}
		id++;
		int n = udp6_take(sock, got, sizeof(got));
		KTEST_CASE_EQ(t, c.name, n, c.delivered ? c.delivered : -EAGAIN);
		if (n > 0)
			KTEST_CASE_EQ(t, c.name, memcmp(got, whole + 8, (size_t)n), 0);
		KTEST_CASE_EQ(t, c.name, udp6_take(sock, got, sizeof(got)), -EAGAIN);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_REASMREQDS) - reqds, (long)c.n);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_REASMOKS) - oks, c.oks);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_REASMFAILS) - fails, c.fails);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INHDRERRORS) - hdr, c.hdr_errors);
		KTEST_CASE_EQ(t, c.name, before.device_kept_up(net), true);
		if (c.pointer >= 0)
			KTEST_CASE_EQ(t, c.name, param_prob_pointer(raw), c.pointer);
	}

	/* A second fragment header after an atomic one is malformed: the answer points at it. */
	{
		static u8 nested[16] = { IPPROTO_FRAGMENT, 0, 0, 0, 0, 0, 0, 9, IPPROTO_UDP, 0, 0, 0, 0, 0, 0, 9 };
		struct sk_buff *skb = alloc_skb(64 + 40 + 24, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));
		memset(h, 0, sizeof(*h));
		ip6_flow_hdr(h, 0, 0);
		h->payload_len = __builtin_bswap16(24);
		h->nexthdr = IPPROTO_FRAGMENT;
		h->hop_limit = 64;
		h->saddr = h->daddr = LO6;
		memcpy(skb_put(skb, 16), nested, 16);
		memcpy(skb_put(skb, 8), whole, 8);
		skb->dev = net->loopback_dev;
		skb->protocol = __builtin_bswap16(ETH_P_IPV6);
		long hdr = ip6stat(net, IPSTATS_MIB_INHDRERRORS), oks = ip6stat(net, IPSTATS_MIB_REASMOKS);
		rcv6(skb);
		KTEST_EXPECT_EQ(t, ip6stat(net, IPSTATS_MIB_INHDRERRORS) - hdr, 1L);
		KTEST_EXPECT_EQ(t, ip6stat(net, IPSTATS_MIB_REASMOKS) - oks, 1L);
		KTEST_EXPECT_EQ(t, param_prob_pointer(raw), 48);
	}
	sock_release(raw);
	sock_release(sock);
}

/* Which fragments share a queue: the interface only matters for link-local and multicast destinations. */
void queue_matching(struct ktest *t)
{
	const struct in6_addr GLOBAL = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), LL = A6(0xfe80, 0, 0, 0, 0, 0, 0, 1);
	const struct in6_addr MC = A6(0xff02, 0, 0, 0, 0, 0, 0, 1), SRC = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 2);
	static struct frag_queue fq;
	static const struct {
		const char *name;
		const struct in6_addr *dst;
		u32 id;
		int iif;
		bool same;
	} cases[] = {
		{ "global, same interface", &GLOBAL, 7, 2, true },
		{ "global, another interface", &GLOBAL, 7, 3, true },
		{ "global, another identification", &GLOBAL, 8, 2, false },
		{ "link-local, same interface", &LL, 7, 2, true },
		{ "link-local, another interface", &LL, 7, 3, false },
		{ "multicast, another interface", &MC, 7, 3, false },
	};
	for (const auto &c : cases) {
		struct ip6_create_arg first = { __builtin_bswap32(7), IP6_DEFRAG_LOCAL_DELIVER, &SRC, c.dst, 2, 1 };
		memset(&fq, 0, sizeof(fq));
		ip6_frag_init(&fq.q, &first);
		fq.iif = 2;
		struct ip6_create_arg arg = { __builtin_bswap32(c.id), IP6_DEFRAG_LOCAL_DELIVER, &SRC, c.dst, c.iif, 1 };
		KTEST_CASE_EQ(t, c.name, ip6_frag_match(&fq.q, &arg), c.same);
		KTEST_CASE_EQ(t, c.name, inet6_hash_frag(arg.id, &SRC, c.dst) == inet6_hash_frag(first.id, &SRC, c.dst),
			      c.id == 7);
	}
}

/*
 * A queue that never completes goes after "ip6frag_time": silently when its
 * first fragment never came, with time exceeded (code 1) when it did. With
 * both thresholds 0 no fragment is queued at all.
 */
void reassembly_timeout_and_memory(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static u8 whole[2008];
	make_datagram(whole, 2000);
	KTEST_EXPECT_EQ(t, net->ipv6.frags.timeout, 60 * HZ);
	KTEST_EXPECT_EQ(t, net->ipv6.frags.high_thresh, 4 * 1024 * 1024);
	KTEST_EXPECT_EQ(t, net->ipv6.frags.low_thresh, 3 * 1024 * 1024);
	net->ipv6.frags.timeout = 1;
	static const struct {
		const char *name;
		Frag f;
		long time_exceeded;
	} cases[] = {
		{ "only a later fragment", { 1280, false, 720 }, 0 },
		{ "the first fragment", { 0, true, 1280 }, 1 },
	};
	u32 id = 50;
	for (const auto &c : cases) {
		long to = ip6stat(net, IPSTATS_MIB_REASMTIMEOUT), fails = ip6stat(net, IPSTATS_MIB_REASMFAILS);
		long te = icmp6out(net, ICMPV6_TIME_EXCEED);
		const ReasmCounts before(net);
		struct sk_buff *skb = frag_packet(net, whole, id++, c.f);
		KTEST_ASSERT(t, skb);
		rcv6(skb);
		for (int i = 0; i < 2000 && ip6stat(net, IPSTATS_MIB_REASMTIMEOUT) == to; i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_REASMTIMEOUT) - to, 1L);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_REASMFAILS) - fails, 1L);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_TIME_EXCEED) - te, c.time_exceeded);
		KTEST_CASE_EQ(t, c.name, before.device_kept_up(net), true);
		for (int i = 0; i < 2000 && atomic_read(&net->ipv6.frags.mem); i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&net->ipv6.frags.mem), 0);
	}

	net->ipv6.frags.timeout = 60 * HZ;
	net->ipv6.frags.low_thresh = 0;
	net->ipv6.frags.high_thresh = 0;
	long fails = ip6stat(net, IPSTATS_MIB_REASMFAILS);
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = frag_packet(net, whole, id++, Frag{ 0, true, 1280 });
		KTEST_ASSERT(t, skb);
		rcv6(skb);
	}
	KTEST_EXPECT_EQ(t, ip6stat(net, IPSTATS_MIB_REASMFAILS) - fails, 3L);
	KTEST_EXPECT_EQ(t, atomic_read(&net->ipv6.frags.mem), 0);
}

/* ---- between two namespaces ---- */

/* Counts the IPv6 fragments a device sends. */
struct FragCount {
	atomic_t frags;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 40];

		if (!skb_copy_bits(skb, 0, h, sizeof(h)) && h[12] == 0x86 && h[13] == 0xdd &&
		    h[ETH_HLEN + 6] == IPPROTO_FRAGMENT)
			atomic_inc(&frags);
		return true;
	}
};

/* A 60,000-byte UDP datagram from one namespace to the other, cut for the link and put together again. */
void datagram_over_a_link(struct ktest *t)
{
	const struct in6_addr ADDR0 = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 1), ADDR1 = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 2);
	LinkPair<FragCount> pair("fr60", "fr61", 0x70, 0, 0, 24, no_probes);
	KTEST_ASSERT(t, pair.ok());
	KTEST_ASSERT(t, !add_address6(pair.net(0), pair.dev[0]->ifindex, ADDR0));
	KTEST_ASSERT(t, !add_address6(pair.net(1), pair.dev[1]->ifindex, ADDR1));
	struct socket *tx = udp6_socket(pair.net(0), ADDR0, 0), *rx = udp6_socket(pair.net(1), ADDR1, PORT);
	KTEST_ASSERT(t, tx && rx);
	constexpr unsigned int LEN = 60000;
	u8 *buf = static_cast<u8 *>(vmalloc(LEN)), *got = static_cast<u8 *>(vmalloc(LEN + 1));
	KTEST_ASSERT(t, buf && got);
	for (unsigned int i = 0; i < LEN; i++)
		buf[i] = pattern_byte(i);
	struct sockaddr_in6 sin = {};
	sin.sin6_family = AF_INET6;
	sin.sin6_addr = ADDR1;
	sin.sin6_port = __builtin_bswap16(PORT);
	/* A small datagram first: the neighbour is resolved before dozens of fragments wait for it. */
	{
		struct msghdr mh = {};
		struct kvec v = { buf, 16 };
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		KTEST_ASSERT(t, kernel_sendmsg(tx, &mh, &v, 1, 16) == 16);
		int n = -EAGAIN;
		for (int i = 0; i < 3000 && n == -EAGAIN; i++) {
			n = udp6_take(rx, got, LEN + 1);
			if (n == -EAGAIN)
				msleep(1);
		}
		KTEST_ASSERT(t, n == 16);
	}
	static const struct {
		const char *name;
		unsigned int mtu;
		int frags; /* ceil(60008 / payload room) */
	} cases[] = {
		{ "1500-byte link", 1500, 42 },
		{ "1280-byte link", 1280, 49 },
	};
	for (const auto &c : cases) {
		{
			RtnlGuard g;
			KTEST_ASSERT(t, dev_set_mtu(pair.dev[0], (int)c.mtu) == 0);
			KTEST_ASSERT(t, dev_set_mtu(pair.dev[1], (int)c.mtu) == 0);
		}
		atomic_set(&pair.watch(0).frags, 0);
		long creates = ip6stat(pair.net(0), IPSTATS_MIB_FRAGCREATES);
		long oks = ip6stat(pair.net(1), IPSTATS_MIB_REASMOKS);
		struct msghdr mh = {};
		struct kvec v = { buf, LEN };
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(tx, &mh, &v, 1, LEN), (int)LEN);
		int n = -EAGAIN;
		for (int i = 0; i < 3000 && n == -EAGAIN; i++) {
			n = udp6_take(rx, got, LEN + 1);
			if (n == -EAGAIN)
				msleep(1);
		}
		KTEST_CASE_EQ(t, c.name, n, (int)LEN);
		KTEST_CASE_EQ(t, c.name, n == (int)LEN && !memcmp(got, buf, LEN), true);
		KTEST_CASE_EQ(t, c.name, ip6stat(pair.net(0), IPSTATS_MIB_FRAGCREATES) - creates, (long)c.frags);
		KTEST_CASE_EQ(t, c.name, (int)atomic_read(&pair.watch(0).frags), c.frags);
		KTEST_CASE_EQ(t, c.name, ip6stat(pair.net(1), IPSTATS_MIB_REASMOKS) - oks, 1L);
	}
	vfree(buf);
	vfree(got);
	sock_release(tx);
	sock_release(rx);
}

/*
 * The identification of fragments cut for another sender: kept in the
 * packet for segmentation, new for each packet of the same pair, and none
 * for a packet whose addresses cannot be read.
 */
void proxy_identifications(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int header_bytes; /* of the IPv6 header present */
		bool chosen;
	} cases[] = {
		{ "a whole header", sizeof(struct ipv6hdr), true },
		{ "a header cut inside its destination", 30, false },
	};
	for (const auto &c : cases) {
		__be32 ids[2] = {};

		for (int i = 0; i < 2; i++) {
			struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

			KTEST_ASSERT(t, skb);
			skb_reset_network_header(skb);
			u8 *h = static_cast<u8 *>(skb_put(skb, c.header_bytes));

			memset(h, 0, c.header_bytes);
			h[0] = 0x60;
			for (unsigned int b = 8; b < c.header_bytes; b++)
				h[b] = (u8)b;
			skb_shinfo(skb)->ip6_frag_id = 0;
			ipv6_proxy_select_ident(&init_net, skb);
			ids[i] = skb_shinfo(skb)->ip6_frag_id;
			kfree_skb(skb);
		}
		KTEST_CASE_EQ(t, c.name, ids[0] != 0, c.chosen);
		KTEST_CASE_EQ(t, c.name, ids[1] != 0, c.chosen);
		if (c.chosen)
			KTEST_CASE_EQ(t, c.name, ids[0] != ids[1], true);
	}
}

} // namespace

KTEST_SUITE(ipv6_frag, KTEST_CASE(fragments_cut_to_the_path), KTEST_CASE(fragmentation_refused),
	    KTEST_CASE(too_big_on_a_fragment_header_route),
	    KTEST_CASE(first_fragmentable_header), KTEST_CASE(reassembly_rules), KTEST_CASE(queue_matching),
	    KTEST_CASE(reassembly_timeout_and_memory), KTEST_CASE(datagram_over_a_link),
	    KTEST_CASE(proxy_identifications));
