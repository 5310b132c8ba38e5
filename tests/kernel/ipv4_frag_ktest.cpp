/*
 * The IPv4 packet path below the sockets, in network namespaces of the
 * test's own: option parsing of user and received options, a table of
 * malformed packets through the receive path (dropped and counted, never
 * an oops), fragmentation on both paths with the fragments reassembled,
 * reassembly's overlap rules, refusals and layer-3 master keys, a fragment flood beyond the
 * memory limit, the reassembly time-out, and ARP resolution between two
 * namespaces joined by a link pair of the test's own.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/inetdevice.h>
#include <varno/neighbour.h>
#include <varno/bottom_half.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/string.h>
#include "ktest_netproc.h"
#include <varno/slab.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/if_addr.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/icmp.h>
#include <net/arp.h>
#include <net/l3mdev.h>
#include <net/dst_metadata.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 A(u8 a, u8 b, u8 c, u8 d)
{
	return __builtin_bswap32(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

inline __be16 be16(u16 v)
{
	return __builtin_bswap16(v);
}

/* ---- option parsing ---- */

void user_options(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		u8 data[40];
		int len;
		int err;
		u8 srr, rr, ts, router_alert;
	} cases[] = {
		{ "loose source route of two hops", { 131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2 }, 11, 0, 20, 0, 0, 0 },
		{ "source route length not 3 + 4n", { 131, 10, 4, 10, 0, 0, 1, 10, 0, 0 }, 10, -EINVAL, 0, 0, 0, 0 },
		{ "source route pointer not 4", { 137, 7, 8, 10, 0, 0, 1 }, 7, -EINVAL, 0, 0, 0, 0 },
		{ "record route", { 7, 7, 4, 0, 0, 0, 0 }, 7, 0, 0, 20, 0, 0 },
		{ "record route pointer 3", { 7, 7, 3, 0, 0, 0, 0 }, 7, -EINVAL, 0, 0, 0, 0 },
		{ "record route length 2", { 7, 2 }, 2, -EINVAL, 0, 0, 0, 0 },
		{ "two record routes", { 7, 3, 4, 7, 3, 4 }, 6, -EINVAL, 0, 0, 0, 0 },
		{ "option running past the end", { 7, 12, 4, 0, 0, 0, 0 }, 7, -EINVAL, 0, 0, 0, 0 },
		{ "option length 1", { 1, 1, 68, 1 }, 4, -EINVAL, 0, 0, 0, 0 },
		{ "one byte left for an option", { 1, 1, 1, 68 }, 4, -EINVAL, 0, 0, 0, 0 },
		{ "full timestamp with overflow 15", { 68, 8, 9, 0xf0, 0, 0, 0, 0 }, 8, -EINVAL, 0, 0, 0, 0 },
		{ "full timestamp with overflow 14", { 68, 8, 9, 0xe0, 0, 0, 0, 0 }, 8, 0, 0, 0, 20, 0 },
		{ "timestamp pointer 4", { 68, 8, 4, 0, 0, 0, 0, 0 }, 8, -EINVAL, 0, 0, 0, 0 },
		{ "router alert", { 148, 4, 0, 0 }, 4, 0, 0, 0, 0, 20 },
		{ "router alert of value 1 is not one", { 148, 4, 0, 1 }, 4, 0, 0, 0, 0, 0 },
		{ "router alert of length 3", { 148, 3, 0, 1 }, 4, -EINVAL, 0, 0, 0, 0 },
		{ "security option without domain", { 134, 8, 0, 0, 0, 0, 1, 2 }, 8, -EINVAL, 0, 0, 0, 0 },
		{ "security option whose tag overruns", { 134, 10, 0, 0, 0, 1, 1, 9, 0, 0 }, 10, -EINVAL, 0, 0, 0, 0 },
		{ "security option with a fitting tag", { 134, 10, 0, 0, 0, 1, 1, 4, 0, 0 }, 10, 0, 0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct ip_options_rcu *opt = nullptr;
		int err = ip_options_get(tn.net(), &opt, const_cast<u8 *>(c.data), c.len);

		KTEST_CASE_EQ(t, c.name, err, c.err);
		if (err) {
			KTEST_CASE_EQ(t, c.name, opt == nullptr, 1);
			continue;
		}
		KTEST_ASSERT(t, opt);
		KTEST_CASE_EQ(t, c.name, opt->opt.optlen, (c.len + 3) & ~3);
		KTEST_CASE_EQ(t, c.name, opt->opt.srr, c.srr);
		KTEST_CASE_EQ(t, c.name, opt->opt.rr, c.rr);
		KTEST_CASE_EQ(t, c.name, opt->opt.ts, c.ts);
		KTEST_CASE_EQ(t, c.name, opt->opt.router_alert, c.router_alert);
		if (c.srr) {
			/* The first hop moves out of the list; undoing puts it back for the user. */
			KTEST_CASE_EQ(t, c.name, opt->opt.faddr, A(10, 0, 0, 1));
			KTEST_CASE_EQ(t, c.name, memcmp(&opt->opt.__data[3], &c.data[7], 4), 0);
			ip_options_undo(&opt->opt);
			KTEST_CASE_EQ(t, c.name, memcmp(opt->opt.__data, c.data, (size_t)c.len), 0);
		}
		kfree(opt);
	}

	/* End of list followed by junk: the junk is cleared. */
	struct ip_options_rcu *opt = nullptr;
	u8 junk[8] = { 1, 0, 7, 7, 7, 7, 7, 7 };
	KTEST_ASSERT(t, ip_options_get(tn.net(), &opt, junk, 8) == 0);
	KTEST_EXPECT(t, opt->opt.is_changed);
	for (int i = 1; i < 8; i++)
		KTEST_EXPECT_EQ(t, opt->opt.__data[i], 0);
	kfree(opt);
}

/* Options set by a user: kinds beyond the common ones, and unknown timestamp flags, need CAP_NET_RAW. */
void user_options_and_privilege(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		u8 data[12];
		int len;
		bool needs_raw;
	} cases[] = {
		{ "basic security option (130)", { 130, 4, 0, 0 }, 4, true },
		{ "an unknown kind", { 25, 4, 0, 0 }, 4, true },
		{ "security option 134", { 134, 8, 0, 0, 0, 1, 1, 2 }, 8, true },
		{ "timestamp of flag 2", { 68, 8, 5, 2, 0, 0, 0, 0 }, 8, true },
		{ "timestamps only", { 68, 8, 5, 0, 0, 0, 0, 0 }, 8, false },
		{ "record route", { 7, 7, 4, 0, 0, 0, 0 }, 7, false },
		{ "router alert", { 148, 4, 0, 0 }, 4, false },
	};
	for (int raw = 1; raw >= 0; raw--) {
		for (const auto &c : cases) {
			struct ip_options_rcu *opt = nullptr;
			int err;

			if (raw) {
				err = ip_options_get(tn.net(), &opt, const_cast<u8 *>(c.data), c.len);
			} else {
				WithoutNetAdmin w;
				err = ip_options_get(tn.net(), &opt, const_cast<u8 *>(c.data), c.len);
			}
			KTEST_CASE_EQ(t, c.name, err, !raw && c.needs_raw ? -EINVAL : 0);
			KTEST_CASE_EQ(t, c.name, opt != nullptr, err == 0);
			kfree(opt);
		}
	}
}

/* ---- packets ---- */

/* An IPv4 packet of len data bytes (byte i is (i + seed) & 0xff), network header at data. */
struct sk_buff *ip_packet(struct net_device *dev, __be32 saddr, __be32 daddr, u8 proto, u16 id, u16 frag_off,
			  unsigned int len, unsigned int data_offset = 0, const u8 *opts = nullptr,
			  unsigned int optlen = 0, u8 tos = 0)
{
	unsigned int hlen = 20 + optlen;
	struct sk_buff *skb = alloc_skb(hlen + len + 128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, hlen));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = (u8)(hlen / 4);
	iph->tos = tos;
	iph->tot_len = be16((u16)(hlen + len));
	iph->id = be16(id);
	iph->frag_off = be16(frag_off);
	iph->ttl = 64;
	iph->protocol = proto;
	iph->saddr = saddr;
	iph->daddr = daddr;
	if (optlen)
		memcpy(iph + 1, opts, optlen);
	ip_send_check(iph);
	skb->transport_header = (u16)(skb->network_header + hlen);
	u8 *p = static_cast<u8 *>(skb_put(skb, len));
	for (unsigned int i = 0; i < len; i++)
		p[i] = (u8)(i + data_offset);
	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

/* Whether the datagram's data bytes (after the header) are the pattern of ip_packet. */
bool pattern_ok(struct sk_buff *skb, unsigned int len)
{
	u8 buf[256];
	unsigned int hlen = ip_hdrlen(skb);

	if (skb->len != hlen + len || __builtin_bswap16(ip_hdr(skb)->tot_len) != hlen + len)
		return false;
	for (unsigned int off = 0; off < len; off += sizeof(buf)) {
		unsigned int n = len - off < sizeof(buf) ? len - off : (unsigned int)sizeof(buf);

		if (skb_copy_bits(skb, (int)(hlen + off), buf, (int)n))
			return false;
		for (unsigned int i = 0; i < n; i++)
			if (buf[i] != (u8)(off + i))
				return false;
	}
	return true;
}

struct rtable *route_mtu(struct net *net, unsigned int mtu);
struct sk_buff *routed(struct sk_buff *skb, struct rtable *rt);

/* Receive as the loopback device does: the packet keeps the route it was sent with. */
void rcv(struct sk_buff *skb)
{
	struct rtable *rt = route_mtu(dev_net(skb->dev), 0);

	if (rt) {
		routed(skb, rt);
		ip_rt_put(rt);
	}
	local_bh_disable();
	rcu_read_lock();
	ip_rcv(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
}

int defrag(struct net *net, struct sk_buff *skb)
{
	local_bh_disable();
	int r = ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER);
	local_bh_enable();
	return r;
}

void malformed_packets(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net_device *lo = tn.net()->loopback_dev;
	const __be32 LO = A(127, 0, 0, 1);
	constexpr u8 TEST_PROTO = 253; /* set aside for experiments */
	enum { BAD_IHL, BAD_VERSION, BAD_CSUM, TRUNCATED, SHORT_TOTAL, NONE };
	static const struct {
		const char *name;
		u8 opts[12];
		unsigned int optlen;
		int breakage;
		long hdr_errors, csum_errors, truncated, unknown;
	} cases[] = {
		{ "header of 4 words", {}, 0, BAD_IHL, 1, 0, 0, 0 },
		{ "version 6", {}, 0, BAD_VERSION, 1, 0, 0, 0 },
		{ "bad header checksum", {}, 0, BAD_CSUM, 1, 1, 0, 0 },
		{ "total length beyond the packet", {}, 0, TRUNCATED, 0, 0, 1, 0 },
		{ "total length below the header", {}, 0, SHORT_TOTAL, 1, 0, 0, 0 },
		{ "option running past the header", { 7, 12, 4, 0 }, 4, NONE, 1, 0, 0, 0 },
		{ "option of length 1", { 68, 1, 0, 0 }, 4, NONE, 1, 0, 0, 0 },
		{ "record route pointer 2", { 7, 7, 2, 0, 0, 0, 0, 0 }, 8, NONE, 1, 0, 0, 0 },
		{ "full timestamp, overflow 15", { 68, 8, 9, 0xf0, 0, 0, 0, 0 }, 8, NONE, 1, 0, 0, 0 },
		{ "two source routes", { 131, 3, 4, 137, 3, 4, 0, 0 }, 8, NONE, 1, 0, 0, 0 },
		{ "well-formed record route", { 7, 7, 4, 0, 0, 0, 0, 0 }, 8, NONE, 0, 0, 0, 1 },
		{ "no-operations and end of list", { 1, 1, 1, 0 }, 4, NONE, 0, 0, 0, 1 },
	};
	for (const auto &c : cases) {
		long h0 = tn.stat(IPSTATS_MIB_INHDRERRORS), c0 = tn.stat(IPSTATS_MIB_CSUMERRORS);
		long t0 = tn.stat(IPSTATS_MIB_INTRUNCATEDPKTS), u0 = tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS);
		/* A protocol nobody handles: counted as unknown when it got through IP. */
		struct sk_buff *skb = ip_packet(lo, LO, LO, TEST_PROTO, 1, 0, 16, 0, c.opts, c.optlen);

		KTEST_ASSERT(t, skb);
		struct iphdr *iph = ip_hdr(skb);
		switch (c.breakage) {
		case BAD_IHL:
			iph->ihl = 4;
			ip_send_check(iph);
			break;
		case BAD_VERSION:
			iph->version = 6;
			ip_send_check(iph);
			break;
		case BAD_CSUM:
			iph->check = (u16)(iph->check ^ 0x1234);
			break;
		case TRUNCATED:
			iph->tot_len = be16(200);
			ip_send_check(iph);
			break;
		case SHORT_TOTAL:
			iph->tot_len = be16(12);
			ip_send_check(iph);
			break;
		default:
			break;
		}
		rcv(skb);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_INHDRERRORS) - h0, c.hdr_errors);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_CSUMERRORS) - c0, c.csum_errors);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_INTRUNCATEDPKTS) - t0, c.truncated);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS) - u0, c.unknown);
	}

	/* Fragments through the receive path: overlapping ones are trimmed and the datagram delivered. */
	long u0 = tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS), ok0 = tn.stat(IPSTATS_MIB_REASMOKS);
	rcv(ip_packet(lo, LO, LO, TEST_PROTO, 7, IP_MF | 0, 64, 0));
	rcv(ip_packet(lo, LO, LO, TEST_PROTO, 7, IP_MF | 6, 64, 48)); /* overlaps 16 bytes */
	rcv(ip_packet(lo, LO, LO, TEST_PROTO, 7, 14, 16, 112));
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_REASMOKS) - ok0, 1);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS) - u0, 1);
}

/* A layer-3 master's receive hook of the test's own: takes the packets of odd id, passes the others. */
int l3_rcv_calls;

struct sk_buff *test_l3_rcv(struct net_device *, struct sk_buff *skb, u16 proto)
{
	l3_rcv_calls++;
	if (proto != AF_INET || (__builtin_bswap16(ip_hdr(skb)->id) & 1)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

constinit const struct l3mdev_ops test_l3_ops = { .l3mdev_l3_rcv = test_l3_rcv };

/*
 * Counters and refusals of the receive path by the packet's ECN code
 * point, its route's type and its link-layer class.
 */
void receive_classes(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	const __be32 LO = A(127, 0, 0, 1);
	constexpr u8 TEST_PROTO = 253;

	static const struct {
		const char *name;
		u8 tos;
		int counter;
	} ecn[] = {
		{ "not ECN-capable", 0x10, IPSTATS_MIB_NOECTPKTS },
		{ "ECT(1)", 0x11, IPSTATS_MIB_ECT1PKTS },
		{ "ECT(0)", 0x12, IPSTATS_MIB_ECT0PKTS },
		{ "congestion experienced", 0x13, IPSTATS_MIB_CEPKTS },
	};
	for (const auto &c : ecn) {
		long before[4];
		for (int i = 0; i < 4; i++)
			before[i] = tn.stat(IPSTATS_MIB_NOECTPKTS + i);
		/* A later fragment: counted on arrival, then held (no reply to count as well). */
		rcv(ip_packet(lo, LO, LO, TEST_PROTO, (u16)(100 + c.counter), IP_MF | 8, 16, 64, nullptr, 0, c.tos));
		for (int i = 0; i < 4; i++)
			KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_NOECTPKTS + i) - before[i],
				      IPSTATS_MIB_NOECTPKTS + i == c.counter ? 1 : 0);
	}

	/* A unicast packet in a link-layer broadcast or multicast frame, with and without the refusal. */
	static const struct {
		const char *name;
		u8 pkt_type;
		int refuse;
		long delivered;
	} l2[] = {
		{ "unicast frame, refusal on", PACKET_HOST, 1, 1 },
		{ "broadcast frame, refusal off", PACKET_BROADCAST, 0, 1 },
		{ "broadcast frame, refusal on", PACKET_BROADCAST, 1, 0 },
		{ "multicast frame, refusal on", PACKET_MULTICAST, 1, 0 },
	};
	for (const auto &c : l2) {
		IPV4_DEVCONF_ALL(net, DROP_UNICAST_IN_L2_MULTICAST) = c.refuse;
		long u0 = tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS);
		struct sk_buff *skb = ip_packet(lo, LO, LO, TEST_PROTO, 2, 0, 16);
		KTEST_ASSERT(t, skb);
		skb->pkt_type = c.pkt_type;
		rcv(skb);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS) - u0, c.delivered);
	}
	IPV4_DEVCONF_ALL(net, DROP_UNICAST_IN_L2_MULTICAST) = 0;

	/* A packet of a broadcast route is counted as such, whatever its frame; unicast ones are not. */
	struct flowi4 fl4;
	flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, A(255, 255, 255, 255), LO, 0, 0);
	struct rtable *brd = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(brd));
	KTEST_EXPECT_EQ(t, brd->rt_type, RTN_BROADCAST);
	long b0 = tn.stat(IPSTATS_MIB_INBCASTPKTS), bo0 = tn.stat(IPSTATS_MIB_INBCASTOCTETS);
	long m0 = tn.stat(IPSTATS_MIB_INMCASTPKTS);
	struct sk_buff *skb = ip_packet(lo, LO, A(255, 255, 255, 255), TEST_PROTO, 3, 0, 16);
	KTEST_ASSERT(t, skb);
	routed(skb, brd);
	ip_rt_put(brd);
	IPV4_DEVCONF_ALL(net, DROP_UNICAST_IN_L2_MULTICAST) = 1;
	skb->pkt_type = PACKET_BROADCAST;
	local_bh_disable();
	rcu_read_lock();
	ip_rcv(skb, lo, nullptr, lo);
	rcu_read_unlock();
	local_bh_enable();
	IPV4_DEVCONF_ALL(net, DROP_UNICAST_IN_L2_MULTICAST) = 0;
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_INBCASTPKTS) - b0, 1);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_INBCASTOCTETS) - bo0, 36);
	rcv(ip_packet(lo, LO, LO, TEST_PROTO, 4, 0, 16));
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_INBCASTPKTS) - b0, 1);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_INMCASTPKTS) - m0, 0);

	/*
	 * A route with realms: its packet counts in /proc/net/rt_acct as output
	 * of the destination realm (the low byte) and input of the source realm
	 * (the third byte), 16 bytes a realm (output bytes, packets, input
	 * bytes, packets), summed over the processors.
	 */
	{
		static char acct[2][256 * 16 + 1];
		auto count = [](const char *a, unsigned int realm, unsigned int field) {
			u32 v;
			memcpy(&v, a + realm * 16 + field * 4, sizeof(v));
			return v;
		};
		flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, LO, LO, 0, 0);
		struct rtable *rt = ip_route_output_key(net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		net_proc(net, "rt_acct", acct[0], sizeof(acct[0]));
		skb = ip_packet(lo, LO, LO, TEST_PROTO, 5, IP_MF | 8, 16, 64);
		KTEST_ASSERT(t, skb);
		const unsigned int len = skb->len;
		routed(skb, rt);
		/* The namespace's own route: no other packet meets the realms. */
		rt->dst.tclassid = (5U << 16) | 7U;
		local_bh_disable();
		rcu_read_lock();
		ip_rcv(skb, lo, nullptr, lo);
		rcu_read_unlock();
		local_bh_enable();
		rt->dst.tclassid = 0;
		ip_rt_put(rt);
		net_proc(net, "rt_acct", acct[1], sizeof(acct[1]));
		KTEST_EXPECT_EQ(t, count(acct[1], 7, 0) - count(acct[0], 7, 0), len);
		KTEST_EXPECT_EQ(t, count(acct[1], 7, 1) - count(acct[0], 7, 1), 1U);
		KTEST_EXPECT_EQ(t, count(acct[1], 5, 2) - count(acct[0], 5, 2), len);
		KTEST_EXPECT_EQ(t, count(acct[1], 5, 3) - count(acct[0], 5, 3), 1U);
		KTEST_EXPECT_EQ(t, count(acct[1], 7, 3) - count(acct[0], 7, 3), 0U);
	}

	/* A packet that carries tunnel metadata instead of a route is routed like one without. */
	{
		struct metadata_dst *md = metadata_dst_alloc(0, GFP_KERNEL);
		KTEST_ASSERT(t, md);
		long r0 = tn.stat(IPSTATS_MIB_REASMREQDS);
		/* A source from elsewhere: one of the loopback range is refused by the input route. */
		skb = ip_packet(lo, A(10, 9, 8, 7), LO, TEST_PROTO, 9, IP_MF | 8, 16, 64);
		KTEST_ASSERT(t, skb);
		skb_dst_set(skb, &md->dst);
		local_bh_disable();
		rcu_read_lock();
		ip_rcv(skb, lo, nullptr, lo);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_REASMREQDS) - r0, 1);
	}

	/* A packet the reverse-path filter refuses (no route back to its source) is counted as such. */
	{
		struct in_device *in_dev = __in_dev_get_rtnl(lo);
		KTEST_ASSERT(t, in_dev);
		const int all = IPV4_DEVCONF_ALL(net, RP_FILTER), own = IN_DEV_CONF_GET(in_dev, RP_FILTER);
		IPV4_DEVCONF_ALL(net, RP_FILTER) = 1;
		IPV4_DEVCONF(in_dev->cnf, RP_FILTER) = 1;
		long f0 = NET_READ_STATS(net, VARNO_MIB_IPRPFILTER), u0 = tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS);
		skb = ip_packet(lo, A(10, 9, 8, 7), LO, TEST_PROTO, 8, 0, 16);
		KTEST_ASSERT(t, skb);
		local_bh_disable();
		rcu_read_lock();
		ip_rcv(skb, lo, nullptr, lo);
		rcu_read_unlock();
		local_bh_enable();
		IPV4_DEVCONF_ALL(net, RP_FILTER) = all;
		IPV4_DEVCONF(in_dev->cnf, RP_FILTER) = own;
		KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_IPRPFILTER) - f0, 1);
		KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_INUNKNOWNPROTOS) - u0, 0);
	}

	/* A master device's hook sees every packet and may take it; a master without one passes all. */
	static const struct {
		const char *name;
		bool ops;
		u16 id;
		int calls;
		long delivered;
	} l3[] = {
		{ "master takes the packet", true, 5, 1, 0 },
		{ "master passes the packet", true, 6, 1, 1 },
		{ "master without a receive hook", false, 7, 0, 1 },
	};
	for (const auto &c : l3) {
		l3_rcv_calls = 0;
		long r0 = tn.stat(IPSTATS_MIB_REASMREQDS);
		struct rtable *rt = route_mtu(net, 0);
		KTEST_ASSERT(t, rt);
		/* A later fragment, held for reassembly once through: nothing comes back to count. */
		skb = ip_packet(lo, LO, LO, TEST_PROTO, c.id, IP_MF | 8, 16, 64);
		KTEST_ASSERT(t, skb);
		routed(skb, rt);
		ip_rt_put(rt);
		lo->l3mdev_ops = c.ops ? &test_l3_ops : nullptr;
		lo->priv_flags |= IFF_L3MDEV_MASTER;
		local_bh_disable();
		rcu_read_lock();
		ip_rcv(skb, lo, nullptr, lo);
		rcu_read_unlock();
		local_bh_enable();
		lo->priv_flags &= ~IFF_L3MDEV_MASTER;
		lo->l3mdev_ops = nullptr;
		KTEST_CASE_EQ(t, c.name, l3_rcv_calls, c.calls);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_REASMREQDS) - r0, c.delivered);
	}
}

/* ---- reassembly ---- */

struct Frag {
	u16 off8; /* offset in 8-byte units */
	bool mf;
	unsigned int len;
};

/* Feed fragments of one datagram; the result of each ip_defrag, and the datagram if one completed. */
struct sk_buff *feed(struct net *net, u16 id, const Frag *frags, int n, int *results, u8 *tos = nullptr)
{
	struct sk_buff *whole = nullptr;

	for (int i = 0; i < n; i++) {
		struct sk_buff *skb = ip_packet(net->loopback_dev, A(127, 0, 0, 1), A(127, 0, 0, 1), IPPROTO_UDP, id,
						(u16)((frags[i].mf ? IP_MF : 0) | frags[i].off8), frags[i].len,
						frags[i].off8 * 8U, nullptr, 0, tos ? tos[i] : 0);
		results[i] = defrag(net, skb);
		if (results[i] == 0)
			whole = skb;
	}
	return whole;
}

void reassembly_rules(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static const struct {
		const char *name;
		Frag frags[4];
		int n;
		int last_result;
		unsigned int total; /* data bytes of the datagram, if it completes */
	} cases[] = {
		{ "in order", { { 0, true, 64 }, { 8, true, 64 }, { 16, false, 10 } }, 3, 0, 138 },
		{ "in reverse order", { { 16, false, 10 }, { 8, true, 64 }, { 0, true, 64 } }, 3, 0, 138 },
		{ "overlapping the predecessor by 8", { { 0, true, 64 }, { 7, true, 64 }, { 15, false, 8 } }, 3, 0, 128 },
		{ "fully inside earlier data", { { 0, true, 64 }, { 2, true, 16 } }, 2, -EINVAL, 0 },
		{ "covering an earlier one", { { 4, true, 16 }, { 0, true, 64 }, { 8, false, 8 } }, 3, 0, 72 },
		{ "covering the front of one", { { 4, true, 64 }, { 0, true, 40 }, { 12, false, 8 } }, 3, 0, 104 },
		{ "a second last fragment with another end",
		  { { 16, false, 8 }, { 0, true, 64 }, { 16, false, 16 } }, 3, -EINVAL, 0 },
		{ "a last fragment below the known length", { { 8, true, 64 }, { 0, false, 16 } }, 2, -EINVAL, 0 },
		{ "a fragment without data", { { 0, true, 64 }, { 8, true, 0 } }, 2, -EINVAL, 0 },
		{ "an unaligned middle fragment is cut to 8", { { 0, true, 60 }, { 7, false, 8 } }, 2, 0, 64 },
	};
	u16 id = 100;
	for (const auto &c : cases) {
		int res[4] = {};
		struct sk_buff *whole = feed(net, id++, c.frags, c.n, res);

		KTEST_CASE_EQ(t, c.name, res[c.n - 1], c.last_result);
		for (int i = 0; i < c.n - 1; i++)
			if (c.last_result == 0)
				KTEST_CASE_EQ(t, c.name, res[i], -EINPROGRESS);
		if (c.total) {
			KTEST_ASSERT(t, whole);
			KTEST_CASE_EQ(t, c.name, pattern_ok(whole, c.total), 1);
			KTEST_CASE_EQ(t, c.name, ip_is_fragment(ip_hdr(whole)), 0);
			kfree_skb(whole);
		}
	}

	/* More than 65535 bytes: refused at the end with -E2BIG. */
	long fails = tn.stat(IPSTATS_MIB_REASMFAILS);
	int r = 0;
	for (u16 off = 0; off <= 44 && r != -E2BIG; off++) {
		Frag f = { (u16)(off * 183), off < 44, off < 44 ? 1464U : 1128U };
		feed(net, 900, &f, 1, &r);
	}
	KTEST_EXPECT_EQ(t, r, -E2BIG);
	KTEST_EXPECT(t, tn.stat(IPSTATS_MIB_REASMFAILS) > fails);

	/* ECN: not-ECT mixed with ECT(0) drops the datagram; CE with ECT(0) makes it CE. */
	Frag two[2] = { { 0, true, 64 }, { 8, false, 8 } };
	u8 mixed[2] = { 0, 2 }, ce[2] = { 3, 2 };
	int res[2];
	KTEST_EXPECT(t, feed(net, 901, two, 2, res, mixed) == nullptr);
	KTEST_EXPECT_EQ(t, res[1], -EINVAL);
	struct sk_buff *whole = feed(net, 902, two, 2, res, ce);
	KTEST_ASSERT(t, whole);
	KTEST_EXPECT_EQ(t, ip_hdr(whole)->tos & 3, 3);
	kfree_skb(whole);

	/*
	 * Fragments that came in under different layer-3 masters belong to
	 * different datagrams: the interface becomes a master between the two.
	 */
	KTEST_EXPECT(t, feed(net, 903, &two[0], 1, &res[0]) == nullptr);
	net->loopback_dev->priv_flags |= IFF_L3MDEV_MASTER;
	whole = feed(net, 903, &two[1], 1, &res[1]);
	net->loopback_dev->priv_flags &= ~IFF_L3MDEV_MASTER;
	KTEST_EXPECT_EQ(t, res[0], -EINPROGRESS);
	KTEST_EXPECT_EQ(t, res[1], -EINPROGRESS);
	KTEST_EXPECT(t, whole == nullptr);
	/* Under the same master they make one datagram, as everywhere else. */
	net->loopback_dev->priv_flags |= IFF_L3MDEV_MASTER;
	whole = feed(net, 903, &two[0], 1, &res[0]);
	net->loopback_dev->priv_flags &= ~IFF_L3MDEV_MASTER;
	KTEST_EXPECT_EQ(t, res[0], 0);
	KTEST_EXPECT(t, whole != nullptr);
	kfree_skb(whole);
}

void reassembly_memory_limit(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	/* No eviction during the flood (a low threshold out of reach), so what the high one refuses is exact. */
	net->ipv4.frags.high_thresh = 256 * 1024;
	net->ipv4.frags.low_thresh = 0x7fffffff;

	/* A flood of first fragments that never complete. */
	long fails0 = tn.stat(IPSTATS_MIB_REASMFAILS);
	int refused = 0, peak = 0;
	for (u16 id = 0; id < 1000; id++) {
		Frag f = { 0, true, 1024 };
		int r;

		feed(net, (u16)(2000 + id), &f, 1, &r);
		if (r == -ENOMEM)
			refused++;
		else
			KTEST_EXPECT_EQ(t, r, -EINPROGRESS);
		if (ip_frag_mem(net) > peak)
			peak = ip_frag_mem(net);
	}
	KTEST_EXPECT(t, refused > 0);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_REASMFAILS) - fails0, refused);
	/* A fragment of a datagram already queued is still taken. */
	Frag more = { 128, true, 64 };
	int rm;
	feed(net, 2000, &more, 1, &rm);
	KTEST_EXPECT_EQ(t, rm, -EINPROGRESS);
	/* Never far above the high threshold: at most one more fragment and queue. */
	KTEST_EXPECT(t, peak <= 256 * 1024 + 8192);

	/* The eviction worker brings it below the low threshold; every new attempt schedules it. */
	net->ipv4.frags.low_thresh = 192 * 1024;
	for (int i = 0; i < 1000 && ip_frag_mem(net) > 192 * 1024; i++) {
		Frag f = { 0, true, 8 };
		int r;

		feed(net, (u16)(4000 + i), &f, 1, &r);
		msleep(2);
	}
	KTEST_EXPECT(t, ip_frag_mem(net) <= 192 * 1024);

	/* A high threshold of 0 turns reassembly off. */
	net->ipv4.frags.high_thresh = 0;
	Frag f = { 0, true, 8 };
	int r;
	feed(net, 6000, &f, 1, &r);
	KTEST_EXPECT_EQ(t, r, -ENOMEM);
}

void reassembly_timeout(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	net->ipv4.frags.timeout = 1;
	long to0 = tn.stat(IPSTATS_MIB_REASMTIMEOUT);
	Frag f = { 0, true, 64 };
	int r;

	feed(net, 77, &f, 1, &r);
	KTEST_EXPECT_EQ(t, r, -EINPROGRESS);
	for (int i = 0; i < 2000 && tn.stat(IPSTATS_MIB_REASMTIMEOUT) == to0; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_REASMTIMEOUT) - to0, 1);
	for (int i = 0; i < 2000 && ip_frag_mem(net); i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, ip_frag_mem(net), 0);
}

/*
 * A datagram whose pieces wait while more than ipfrag_max_dist (64) other
 * fragments of the same source arrive is started over (its identifier may
 * have come round); within the distance, or with the check off, it completes.
 */
void reassembly_disorder(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const Frag first = { 0, true, 64 }, last = { 8, false, 8 };
	static const struct {
		const char *name;
		int max_dist, others;
		bool completes;
	} cases[] = {
		{ "65 others at distance 64", 64, 65, false },
		{ "63 others at distance 64", 64, 63, true },
		{ "100 others with the check off", 0, 100, true },
	};
	u16 id = 3000, other = 3100;
	for (const auto &c : cases) {
		net->ipv4.frags.max_dist = c.max_dist;
		long fails = tn.stat(IPSTATS_MIB_REASMFAILS);
		int r;

		feed(net, id, &first, 1, &r);
		KTEST_CASE_EQ(t, c.name, r, -EINPROGRESS);
		for (int i = 0; i < c.others; i++)
			feed(net, other++, &first, 1, &r);
		struct sk_buff *whole = feed(net, id, &last, 1, &r);
		KTEST_CASE_EQ(t, c.name, whole != nullptr, c.completes);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_REASMFAILS) - fails, c.completes ? 0L : 1L);
		if (whole) {
			KTEST_CASE_EQ(t, c.name, pattern_ok(whole, 72), 1);
			kfree_skb(whole);
		} else {
			/* Started over: the late piece waits alone, and the first piece again completes it. */
			KTEST_CASE_EQ(t, c.name, r, -EINPROGRESS);
			whole = feed(net, id, &first, 1, &r);
			KTEST_CASE_EQ(t, c.name, whole != nullptr, true);
			if (whole)
				kfree_skb(whole);
		}
		id++;
	}
}

/*
 * A reply's options: a received loose source route reversed, the sender's
 * own address left out; the received packet stays as it came.
 */
void option_echo(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const __be32 LO = A(127, 0, 0, 1), HA = A(10, 1, 1, 1), HB = A(10, 2, 2, 2);
	static const struct {
		const char *name;
		u8 pointer;
		bool first_is_sender;
		int echo_len; /* 0: no route echoed */
		__be32 faddr;
	} cases[] = {
		{ "both hops used", 12, false, 11, A(10, 2, 2, 2) },
		{ "both used, the first is the sender", 12, true, 7, A(10, 2, 2, 2) },
		{ "only the first used, and it is the sender", 8, true, 0, 0 },
	};
	for (const auto &c : cases) {
		u8 opts[12] = { 131, 11, c.pointer };
		memcpy(opts + 3, &HA, 4);
		memcpy(opts + 7, &HB, 4);
		struct sk_buff *skb = ip_packet(net->loopback_dev, c.first_is_sender ? HA : A(10, 3, 3, 3), LO,
						IPPROTO_UDP, 1, 0, 8, 0, opts, 12);
		struct rtable *rt = route_mtu(net, 0);

		KTEST_ASSERT(t, skb && rt);
		routed(skb, rt);
		ip_rt_put(rt);
		IPCB(skb)->opt.optlen = 12;
		rcu_read_lock();
		KTEST_CASE_EQ(t, c.name, ip_options_compile(net, &IPCB(skb)->opt, skb), 0);
		struct ip_options_data d;
		/* Stale bytes where the reply is built; the received header as other readers of it see it. */
		memset(&d, 0xAA, sizeof(d));
		u8 before[32];
		memcpy(before, skb_network_header(skb), sizeof(before));
		KTEST_CASE_EQ(t, c.name, __ip_options_echo(net, &d.opt.opt, skb, &IPCB(skb)->opt), 0);
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.name, memcmp(before, skb_network_header(skb), sizeof(before)), 0);
		const struct ip_options *e = &d.opt.opt;
		/* The option bytes follow the record: in the data behind it. */
		const u8 *data = reinterpret_cast<const u8 *>(d.data);
		KTEST_ASSERT(t, static_cast<const void *>(e->__data) == static_cast<const void *>(data));
		if (!c.echo_len) {
			KTEST_CASE_EQ(t, c.name, e->srr, 0);
			KTEST_CASE_EQ(t, c.name, e->optlen, 0);
		} else {
			KTEST_CASE_EQ(t, c.name, e->srr, 20);
			KTEST_CASE_EQ(t, c.name, e->faddr, c.faddr);
			KTEST_CASE_EQ(t, c.name, data[0], 131);
			KTEST_CASE_EQ(t, c.name, data[1], c.echo_len);
			KTEST_CASE_EQ(t, c.name, data[2], 4);
			KTEST_CASE_EQ(t, c.name, e->optlen, (c.echo_len + 3) & ~3);
			if (c.echo_len == 11)
				KTEST_CASE_EQ(t, c.name, memcmp(&data[3], &HA, 4), 0);
			/* The last slot, for the final destination, holds this host's address until the header is built. */
			KTEST_CASE_EQ(t, c.name, memcmp(&data[c.echo_len - 4], &LO, 4), 0);
		}
		kfree_skb(skb);
	}
}

/*
 * A prespecified timestamp slot is stamped only by the host it names: set
 * on a socket, received, and in the options echoed to the sender.
 */
void prespecified_timestamps(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const __be32 LO = A(127, 0, 0, 1), AWAY = A(10, 9, 9, 9);
	static const struct {
		const char *name;
		bool ours;
		u8 pointer; /* after the first slot was judged */
		bool needtime;
	} cases[] = {
		{ "slot naming this host", true, 13, true },
		{ "slot naming another host", false, 5, false },
	};
	for (const auto &c : cases) {
		const __be32 who = c.ours ? LO : AWAY;
		u8 o[12] = { 68, 12, 5, 3 };
		memcpy(o + 4, &who, 4);

		/* Set on a socket: the host's own send is to fill the slot, and undoing gives the user's bytes back. */
		struct ip_options_rcu *opt = nullptr;
		KTEST_CASE_EQ(t, c.name, ip_options_get(net, &opt, o, 12), 0);
		KTEST_ASSERT(t, opt);
		KTEST_CASE_EQ(t, c.name, opt->opt.ts, 20);
		KTEST_CASE_EQ(t, c.name, opt->opt.__data[2], c.pointer);
		KTEST_CASE_EQ(t, c.name, opt->opt.ts_needtime, c.needtime);
		ip_options_undo(&opt->opt);
		KTEST_CASE_EQ(t, c.name, memcmp(opt->opt.__data, o, 12), 0);
		kfree(opt);

		/* Received: the time goes behind the address at the host named, nowhere else. */
		struct sk_buff *skb = ip_packet(net->loopback_dev, AWAY, LO, IPPROTO_UDP, 1, 0, 8, 0, o, 12);
		struct rtable *rt = route_mtu(net, 0);
		KTEST_ASSERT(t, skb && rt);
		routed(skb, rt);
		ip_rt_put(rt);
		IPCB(skb)->opt.optlen = 12;
		rcu_read_lock();
		u32 t0 = __builtin_bswap32(inet_current_timestamp());
		KTEST_CASE_EQ(t, c.name, ip_options_compile(net, &IPCB(skb)->opt, skb), 0);
		u32 t1 = __builtin_bswap32(inet_current_timestamp());
		rcu_read_unlock();
		const u8 *h = skb_network_header(skb) + 20;
		__be32 stamp;
		memcpy(&stamp, h + 8, 4);
		KTEST_CASE_EQ(t, c.name, h[2], c.pointer);
		KTEST_CASE_EQ(t, c.name, IPCB(skb)->opt.ts_needtime, c.needtime);
		if (c.ours)
			KTEST_CASE_EQ(t, c.name,
				      __builtin_bswap32(stamp) >= t0 && __builtin_bswap32(stamp) <= t1, 1);
		else
			KTEST_CASE_EQ(t, c.name, stamp, 0U);
		kfree_skb(skb);

		/* This host stamped the first slot; the reply stamps the second only if it names this host too. */
		u8 two[20] = { 68, 20, 5, 3 };
		memcpy(two + 4, &LO, 4);
		memcpy(two + 12, &who, 4);
		skb = ip_packet(net->loopback_dev, AWAY, LO, IPPROTO_UDP, 1, 0, 8, 0, two, 20);
		rt = route_mtu(net, 0);
		KTEST_ASSERT(t, skb && rt);
		routed(skb, rt);
		ip_rt_put(rt);
		IPCB(skb)->opt.optlen = 20;
		struct ip_options_data d;
		rcu_read_lock();
		KTEST_CASE_EQ(t, c.name, ip_options_compile(net, &IPCB(skb)->opt, skb), 0);
		KTEST_CASE_EQ(t, c.name, skb_network_header(skb)[20 + 2], 13);
		KTEST_CASE_EQ(t, c.name, __ip_options_echo(net, &d.opt.opt, skb, &IPCB(skb)->opt), 0);
		rcu_read_unlock();
		const u8 *e = reinterpret_cast<const u8 *>(d.data);
		KTEST_CASE_EQ(t, c.name, d.opt.opt.ts, 20);
		KTEST_CASE_EQ(t, c.name, e[2], c.ours ? 21 : 13);
		KTEST_CASE_EQ(t, c.name, d.opt.opt.ts_needtime, c.needtime);
		kfree_skb(skb);
	}
}

/* ---- fragmentation ---- */

constexpr int MAX_OUT = 8;
struct sk_buff *out[MAX_OUT];
int nout;

int capture(struct net *, struct sock *, struct sk_buff *skb)
{
	if (nout == MAX_OUT) {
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
}

/* A route to 127.0.0.1 in net whose path MTU is mtu. */
struct rtable *route_mtu(struct net *net, unsigned int mtu)
{
	struct flowi4 fl4;

	flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, A(127, 0, 0, 1), 0, 0, 0);
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt))
		return nullptr;
	rt->rt_pmtu = mtu;
	return rt;
}

struct sk_buff *routed(struct sk_buff *skb, struct rtable *rt)
{
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	return skb;
}

void fragmentation(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct rtable *rt = route_mtu(net, 1500);
	KTEST_ASSERT(t, rt);
	const __be32 LO = A(127, 0, 0, 1);
	static const struct {
		const char *name;
		u16 frag_off;
		unsigned int len;
		bool frag_list;
		int nfrags;
		u16 fields[3]; /* fragment field of each: offset / 8 and MF */
		u16 lens[3];
	} cases[] = {
		{ "4000-byte datagram", 0, 3980, false, 3, { IP_MF | 0, IP_MF | 185, 370 }, { 1500, 1500, 1040 } },
		{ "the same from a fragment list", 0, 3980, true, 3, { IP_MF | 0, IP_MF | 185, 370 }, { 1500, 1500, 1040 } },
		{ "a forwarded middle fragment", IP_MF | 125, 2980, false, 3,
		  { IP_MF | 125, IP_MF | 310, IP_MF | 495 }, { 1500, 1500, 40 } },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb;

		if (!c.frag_list) {
			skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 5, c.frag_off, c.len);
		} else {
			/* A head of the first fragment's data and a list member per later fragment. */
			skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 5, c.frag_off, 1480);
			struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
			for (unsigned int off = 1480; off < c.len; off += 1480) {
				unsigned int n = c.len - off < 1480 ? c.len - off : 1480;
				struct sk_buff *m = alloc_skb(n + 128, GFP_KERNEL);

				KTEST_ASSERT(t, m);
				skb_reserve(m, 64);
				u8 *p = static_cast<u8 *>(skb_put(m, n));
				for (unsigned int i = 0; i < n; i++)
					p[i] = (u8)(off + i);
				*tail = m;
				tail = &m->next;
				skb->len += n;
				skb->data_len += n;
				skb->truesize += m->truesize;
			}
			ip_hdr(skb)->tot_len = be16((u16)(20 + c.len));
			ip_send_check(ip_hdr(skb));
		}
		KTEST_ASSERT(t, skb);
		long oks = tn.stat(IPSTATS_MIB_FRAGOKS), creates = tn.stat(IPSTATS_MIB_FRAGCREATES);
		nout = 0;
		local_bh_disable();
		int err = ip_fragment(net, nullptr, routed(skb, rt), 1500, capture);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, err, 0);
		KTEST_CASE_EQ(t, c.name, nout, c.nfrags);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_FRAGOKS) - oks, 1);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_FRAGCREATES) - creates, c.nfrags);
		for (int i = 0; i < nout && i < c.nfrags; i++) {
			struct iphdr *iph = ip_hdr(out[i]);

			KTEST_CASE_EQ(t, c.name, __builtin_bswap16(iph->frag_off), c.fields[i]);
			KTEST_CASE_EQ(t, c.name, __builtin_bswap16(iph->tot_len), c.lens[i]);
			KTEST_CASE_EQ(t, c.name, out[i]->len, c.lens[i]);
			KTEST_CASE_EQ(t, c.name, ip_fast_csum(iph, iph->ihl), 0);
		}
		/* Whole datagrams go back together into what was sent. */
		if (c.frag_off == 0) {
			struct sk_buff *whole = nullptr;

			for (int i = 0; i < nout; i++) {
				skb_dst_drop(out[i]);
				out[i]->dev = lo;
				if (defrag(net, out[i]) == 0)
					whole = out[i];
			}
			nout = 0;
			KTEST_ASSERT(t, whole);
			KTEST_CASE_EQ(t, c.name, pattern_ok(whole, c.len), 1);
			kfree_skb(whole);
		}
		drop_captured();
	}

	/* DF: refused unless the packet may ignore it. */
	long fails = tn.stat(IPSTATS_MIB_FRAGFAILS);
	struct sk_buff *skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 6, IP_DF, 1580);
	local_bh_disable();
	KTEST_EXPECT_EQ(t, ip_fragment(net, nullptr, routed(skb, rt), 1500, capture), -EMSGSIZE);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, nout, 0);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_FRAGFAILS) - fails, 1);
	skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 6, IP_DF, 1580);
	skb->ignore_df = 1;
	local_bh_disable();
	KTEST_EXPECT_EQ(t, ip_fragment(net, nullptr, routed(skb, rt), 1500, capture), 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, nout, 2);
	drop_captured();

	/* Fragment to the path MTU: every fragment keeps DF. A reassembled size limit wins over the MTU. */
	skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 8, 0, 2000);
	IPCB(skb)->flags |= IPSKB_FRAG_PMTU;
	IPCB(skb)->frag_max_size = 1400;
	local_bh_disable();
	KTEST_EXPECT_EQ(t, ip_do_fragment(net, nullptr, routed(skb, rt), capture), 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, nout, 2);
	for (int i = 0; i < nout; i++)
		KTEST_EXPECT(t, ip_hdr(out[i])->frag_off & be16(IP_DF));
	if (nout == 2)
		KTEST_EXPECT_EQ(t, out[0]->len, 1396U);
	drop_captured();

	/* Options: later fragments keep only those marked for copying. */
	const u8 opts[12] = { 7, 7, 4, 0, 0, 0, 0, 148, 4, 0, 0, 0 };
	skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 9, 0, 2000, 0, opts, 12);
	IPCB(skb)->opt.optlen = 12;
	IPCB(skb)->opt.rr = 20;
	local_bh_disable();
	KTEST_EXPECT_EQ(t, ip_do_fragment(net, nullptr, routed(skb, rt), capture), 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, nout, 2);
	if (nout == 2) {
		const u8 *o0 = reinterpret_cast<const u8 *>(ip_hdr(out[0]) + 1);
		const u8 *o1 = reinterpret_cast<const u8 *>(ip_hdr(out[1]) + 1);

		KTEST_EXPECT_EQ(t, memcmp(o0, opts, 12), 0);
		for (int i = 0; i < 7; i++)
			KTEST_EXPECT_EQ(t, o1[i], IPOPT_NOOP);
		KTEST_EXPECT_EQ(t, memcmp(o1 + 7, opts + 7, 5), 0);
	}
	drop_captured();
	ip_rt_put(rt);
}

/* A datagram of len data bytes whose head holds the first piece bytes and a list member each later piece. */
struct sk_buff *fraglist_packet(struct net_device *lo, u16 id, u16 frag_off, unsigned int len,
				unsigned int piece = 1480, const u8 *opts = nullptr, unsigned int optlen = 0)
{
	const __be32 LO = A(127, 0, 0, 1);
	struct sk_buff *skb = ip_packet(lo, LO, LO, IPPROTO_UDP, id, frag_off, piece, 0, opts, optlen);

	if (!skb)
		return nullptr;
	struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
	for (unsigned int off = piece; off < len; off += piece) {
		unsigned int n = len - off < piece ? len - off : piece;
		struct sk_buff *m = alloc_skb(n + 128, GFP_KERNEL);

		if (!m) {
			kfree_skb(skb);
			return nullptr;
		}
		skb_reserve(m, 64);
		u8 *p = static_cast<u8 *>(skb_put(m, n));
		for (unsigned int i = 0; i < n; i++)
			p[i] = (u8)(off + i);
		*tail = m;
		tail = &m->next;
		skb->len += n;
		skb->data_len += n;
		skb->truesize += m->truesize;
	}
	ip_hdr(skb)->tot_len = be16((u16)(20 + optlen + len));
	ip_send_check(ip_hdr(skb));
	return skb;
}

/*
 * The fast path over a fragment list writes the same fragment fields as
 * the copying path: a DF the packet may ignore is on none of them, a DF
 * kept to the path MTU is on every one.
 */
void fraglist_fields_match_copies(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct rtable *rt = route_mtu(net, 1500);
	KTEST_ASSERT(t, rt);
	/* Record route (not copied into later fragments) and router alert (copied). */
	static const u8 opts[12] = { 7, 7, 4, 0, 0, 0, 0, 148, 4, 0, 0, 0 };
	static const struct {
		const char *name;
		u16 frag_off;
		bool ignore_df, pmtu, options;
		u16 fields[3];
	} cases[] = {
		{ "DF the packet may ignore", IP_DF, true, false, false, { IP_MF | 0, IP_MF | 185, 370 } },
		{ "DF kept to the path MTU", IP_DF, false, true, false,
		  { IP_DF | IP_MF | 0, IP_DF | IP_MF | 185, IP_DF | 370 } },
		{ "options", 0, false, false, true, { IP_MF | 0, IP_MF | 183, 366 } },
	};
	for (const auto &c : cases) {
		const unsigned int optlen = c.options ? 12 : 0, hlen = 20 + optlen, piece = c.options ? 1464 : 1480;
		u8 headers[2][3][32] = {};

		for (int fast = 0; fast < 2; fast++) {
			struct sk_buff *skb = fast ? fraglist_packet(lo, 10, c.frag_off, 3980, piece, opts, optlen)
						   : ip_packet(lo, A(127, 0, 0, 1), A(127, 0, 0, 1), IPPROTO_UDP, 10,
							       c.frag_off, 3980, 0, opts, optlen);

			KTEST_ASSERT(t, skb);
			skb->ignore_df = c.ignore_df;
			if (c.pmtu)
				IPCB(skb)->flags |= IPSKB_FRAG_PMTU;
			if (c.options) {
				IPCB(skb)->opt.optlen = 12;
				IPCB(skb)->opt.rr = 20;
			}
			nout = 0;
			local_bh_disable();
			int err = c.pmtu ? ip_do_fragment(net, nullptr, routed(skb, rt), capture)
					 : ip_fragment(net, nullptr, routed(skb, rt), 1500, capture);
			local_bh_enable();
			KTEST_CASE_EQ(t, c.name, err, 0);
			KTEST_CASE_EQ(t, c.name, nout, 3);
			for (int i = 0; i < nout && i < 3; i++) {
				KTEST_CASE_EQ(t, c.name, __builtin_bswap16(ip_hdr(out[i])->frag_off), c.fields[i]);
				KTEST_CASE_EQ(t, c.name, ip_fast_csum(ip_hdr(out[i]), ip_hdr(out[i])->ihl), 0);
				KTEST_CASE_EQ(t, c.name, ip_hdrlen(out[i]), hlen);
				memcpy(headers[fast][i], ip_hdr(out[i]), hlen);
			}
			drop_captured();
		}
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, c.name, memcmp(headers[0][i], headers[1][i], hlen), 0);
		if (c.options) {
			/* The first fragment keeps both options; the later ones only the router alert. */
			KTEST_CASE_EQ(t, c.name, memcmp(headers[1][0] + 20, opts, 12), 0);
			for (int i = 1; i < 3; i++) {
				for (int j = 0; j < 7; j++)
					KTEST_CASE_EQ(t, c.name, headers[1][i][20 + j], IPOPT_NOOP);
				KTEST_CASE_EQ(t, c.name, memcmp(headers[1][i] + 27, opts + 7, 5), 0);
			}
		}
	}
	ip_rt_put(rt);
}

/*
 * The bytes charged to reassembly go back to nothing once a datagram is
 * done, however it ended: glued (in any order, from fragments another
 * holder shares, or whose first piece is itself a fragment list), or
 * refused at the end.
 */
void reassembly_accounting(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	const __be32 LO = A(127, 0, 0, 1);
	enum { PLAIN, CLONED, LISTED };
	static const struct {
		const char *name;
		Frag frags[4];
		int n;
		int kind;
		u8 tos[4];
		int last_result;
	} cases[] = {
		{ "in order", { { 0, true, 64 }, { 8, true, 64 }, { 16, false, 10 } }, 3, PLAIN, {}, 0 },
		{ "in reverse order", { { 16, false, 10 }, { 8, true, 64 }, { 0, true, 64 } }, 3, PLAIN, {}, 0 },
		{ "covering and trimming", { { 4, true, 64 }, { 0, true, 40 }, { 2, true, 80 }, { 12, false, 8 } }, 4,
		  PLAIN, {}, 0 },
		{ "shared with another holder", { { 8, false, 64 }, { 0, true, 64 } }, 2, CLONED, {}, 0 },
		{ "first piece a fragment list", { { 370, false, 64 }, { 0, true, 2960 } }, 2, LISTED, {}, 0 },
		{ "mixed ECN", { { 0, true, 64 }, { 8, false, 8 } }, 2, PLAIN, { 0, 2 }, -EINVAL },
	};
	u16 id = 7000;
	for (const auto &c : cases) {
		struct sk_buff *whole = nullptr, *held[4] = {};
		unsigned int total = 0;
		int r = 0;

		for (int i = 0; i < c.n; i++) {
			const Frag &f = c.frags[i];
			u16 field = (u16)((f.mf ? IP_MF : 0) | f.off8);
			struct sk_buff *skb;

			if (c.kind == LISTED && f.len > 1480) {
				skb = fraglist_packet(lo, id, field, f.len);
				skb->dev = lo;
				skb->protocol = be16(ETH_P_IP);
			} else {
				skb = ip_packet(lo, LO, LO, IPPROTO_UDP, id, field, f.len, f.off8 * 8U, nullptr, 0,
						c.tos[i]);
			}
			KTEST_ASSERT(t, skb);
			if (c.kind == CLONED)
				held[i] = skb_clone(skb, GFP_KERNEL);
			if (f.off8 * 8U + f.len > total)
				total = f.off8 * 8U + f.len;
			r = defrag(net, skb);
			if (r == 0)
				whole = skb;
		}
		KTEST_CASE_EQ(t, c.name, r, c.last_result);
		if (whole) {
			KTEST_CASE_EQ(t, c.name, pattern_ok(whole, total), 1);
			kfree_skb(whole);
		}
		KTEST_CASE_EQ(t, c.name, ip_frag_mem(net), 0);
		for (auto *h : held)
			kfree_skb(h);
		id++;
	}
}

/* ---- ARP between two namespaces ---- */

/* The ARP frames one end of the pair sent. */
struct ArpFrames {
	atomic_t arp_tx;  /* how many */
	u8 last_arp[42];  /* the last of them, Ethernet header included */

	bool sent(struct sk_buff *skb)
	{
		if (skb->len >= sizeof(last_arp) && skb->data[12] == 0x08 && skb->data[13] == 0x06) {
			memcpy(last_arp, skb->data, sizeof(last_arp));
			atomic_inc(&arp_tx);
		}
		return true;
	}
};

/* The link pair between two namespaces, addressed 10.9.0.1/24 and 10.9.0.2/24. */
struct Pair : LinkPair<ArpFrames> {
	Pair() : LinkPair("lp0", "lp1", 0x21, A(10, 9, 0, 1), A(10, 9, 0, 2)) {}
};

/* Wait for a datagram (bounded: a lost one fails the case instead of hanging it). */
int udp_recv(struct socket *sock, char *buf, size_t len)
{
	for (int i = 0; i < 3000; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, len };
		int got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);

		if (got != -EAGAIN)
			return got;
		msleep(1);
	}
	return -EAGAIN;
}

struct arpreq_k {
	struct sockaddr arp_pa;
	struct sockaddr arp_ha;
	int arp_flags;
	struct sockaddr arp_netmask;
	char arp_dev[16];
};

int arp_get(struct socket *sock, __be32 ip, const char *dev, struct arpreq_k *r)
{
	memset(r, 0, sizeof(*r));
	auto *pa = reinterpret_cast<struct sockaddr_in *>(&r->arp_pa);
	pa->sin_family = AF_INET;
	pa->sin_addr.s_addr = ip;
	strscpy(r->arp_dev, dev, sizeof(r->arp_dev));
	return kernel_sock_ioctl(sock, 0x8954, (unsigned long)r);
}



/*
 * Fragments of a datagram with options: the first keeps them all; later
 * ones keep only the options whose kind has the copied bit (router alert
 * here), the others turned into no-operations, on the slow path and on the
 * fragment-list path alike.
 */
void fragments_keep_copied_options(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct rtable *rt = route_mtu(net, 1500);
	KTEST_ASSERT(t, rt);
	const __be32 LO = A(127, 0, 0, 1);
	/* Record route (not copied), a no-operation, router alert (copied). */
	static const u8 opts[12] = { 7, 7, 4, 0, 0, 0, 0, 1, 148, 4, 0, 0 };
	static const u8 later[12] = { 1, 1, 1, 1, 1, 1, 1, 1, 148, 4, 0, 0 };
	constexpr unsigned int piece = 1464, len = 3 * piece - 100;
	for (int frag_list = 0; frag_list < 2; frag_list++) {
		const char *name = frag_list ? "fragment list" : "linear datagram";
		struct sk_buff *skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 9, 0, frag_list ? piece : len, 0, opts, 12);
		KTEST_ASSERT(t, skb);
		if (frag_list) {
			struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
			for (unsigned int off = piece; off < len; off += piece) {
				unsigned int n = len - off < piece ? len - off : piece;
				struct sk_buff *m = alloc_skb(n + 128, GFP_KERNEL);

				KTEST_ASSERT(t, m);
				skb_reserve(m, 64);
				u8 *p = static_cast<u8 *>(skb_put(m, n));
				for (unsigned int i = 0; i < n; i++)
					p[i] = (u8)(off + i);
				*tail = m;
				tail = &m->next;
				skb->len += n;
				skb->data_len += n;
				skb->truesize += m->truesize;
			}
			ip_hdr(skb)->tot_len = be16((u16)(32 + len));
		}
		routed(skb, rt);
		IPCB(skb)->opt.optlen = 12;
		rcu_read_lock();
		KTEST_CASE_EQ(t, name, ip_options_compile(net, &IPCB(skb)->opt, skb), 0);
		rcu_read_unlock();
		ip_send_check(ip_hdr(skb));
		u8 first[12];
		memcpy(first, skb_network_header(skb) + 20, 12);
		nout = 0;
		local_bh_disable();
		int err = ip_fragment(net, nullptr, skb, 1500, capture);
		local_bh_enable();
		KTEST_CASE_EQ(t, name, err, 0);
		KTEST_CASE_EQ(t, name, nout, 3);
		for (int i = 0; i < nout; i++) {
			struct iphdr *iph = ip_hdr(out[i]);

			KTEST_CASE_EQ(t, name, iph->ihl, 8);
			KTEST_CASE_EQ(t, name, memcmp(iph + 1, i ? later : first, 12), 0);
			KTEST_CASE_EQ(t, name, ip_fast_csum(iph, iph->ihl), 0);
		}
		drop_captured();
	}
	ip_rt_put(rt);
}
void arp_between_namespaces(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	const __be32 IP1 = A(10, 9, 0, 1), IP2 = A(10, 9, 0, 2);
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);

	KTEST_ASSERT(t, s1 && s2);
	char buf[32] = {};
	/* The first datagram waits in the entry's queue while the request goes out and the reply comes back. */
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "hello"), 5);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 5);
	KTEST_EXPECT_EQ(t, memcmp(buf, "hello", 5), 0);
	/* The answer needs no new request: the requester's entry was learnt from its request. */
	KTEST_EXPECT_EQ(t, udp_send(s2, IP1, 5001, "back"), 4);
	KTEST_EXPECT_EQ(t, udp_recv(s1, buf, sizeof(buf)), 4);

	struct neighbour *n1 = neigh_lookup(&arp_tbl, &IP2, lp.dev[0]);
	struct neighbour *n2 = neigh_lookup(&arp_tbl, &IP1, lp.dev[1]);
	KTEST_ASSERT(t, n1 && n2);
	KTEST_EXPECT(t, n1->nud_state & NUD_REACHABLE);
	KTEST_EXPECT_EQ(t, memcmp(n1->ha, lp.dev[1]->dev_addr, ETH_ALEN), 0);
	KTEST_EXPECT(t, n2->nud_state & (NUD_STALE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE));
	KTEST_EXPECT_EQ(t, memcmp(n2->ha, lp.dev[0]->dev_addr, ETH_ALEN), 0);
	neigh_release(n1);
	neigh_release(n2);

	/* The ioctls: get the learnt entry, make one permanent, delete it. */
	struct arpreq_k r;
	KTEST_EXPECT_EQ(t, arp_get(s1, IP2, "lp0", &r), 0);
	KTEST_EXPECT_EQ(t, r.arp_flags, 0x02);
	KTEST_EXPECT_EQ(t, r.arp_ha.sa_family, ARPHRD_ETHER);
	KTEST_EXPECT_EQ(t, memcmp(r.arp_ha.sa_data, lp.dev[1]->dev_addr, ETH_ALEN), 0);
	KTEST_EXPECT_EQ(t, arp_get(s1, A(10, 9, 0, 77), "lp0", &r), -ENXIO);
	KTEST_EXPECT_EQ(t, arp_get(s1, IP2, "", &r), -ENODEV);
	KTEST_EXPECT_EQ(t, arp_get(s1, IP2, "nosuch", &r), -ENODEV);

	const u8 mac[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x99 };
	memset(&r, 0, sizeof(r));
	auto *pa = reinterpret_cast<struct sockaddr_in *>(&r.arp_pa);
	pa->sin_family = AF_INET;
	pa->sin_addr.s_addr = A(10, 9, 0, 50);
	r.arp_ha.sa_family = ARPHRD_ETHER;
	memcpy(r.arp_ha.sa_data, mac, ETH_ALEN);
	r.arp_flags = 0x04; /* permanent */
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s1, 0x8955, (unsigned long)&r), 0);
	KTEST_EXPECT_EQ(t, arp_get(s1, A(10, 9, 0, 50), "lp0", &r), 0);
	KTEST_EXPECT_EQ(t, r.arp_flags, 0x06);
	KTEST_EXPECT_EQ(t, memcmp(r.arp_ha.sa_data, mac, ETH_ALEN), 0);
	r.arp_flags = 0x20; /* netmask without publish */
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s1, 0x8955, (unsigned long)&r), -EINVAL);
	r.arp_flags = 0;
	r.arp_pa.sa_family = AF_INET + 1;
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s1, 0x8955, (unsigned long)&r), -EPFNOSUPPORT);
	r.arp_pa.sa_family = AF_INET;
	strscpy(r.arp_dev, "lp0", sizeof(r.arp_dev));
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s1, 0x8953, (unsigned long)&r), 0);
	struct neighbour *n = neigh_lookup(&arp_tbl, &pa->sin_addr.s_addr, lp.dev[0]);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_FAILED);
	neigh_release(n);

	sock_release(s1);
	sock_release(s2);
}

/* Requests that lp0 sends to lp1; whether lp1 answered each, and with what. */
void arp_request_rules(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	const __be32 IP1 = A(10, 9, 0, 1), IP2 = A(10, 9, 0, 2);
	ArpFrames *b = &lp.watch(1);
	struct net *nb = lp.net(1);
	static const struct {
		const char *name;
		__be32 sip, tip;
		int arp_ignore;
		bool answered;
	} cases[] = {
		{ "request for the peer's address", A(10, 9, 0, 1), A(10, 9, 0, 2), 0, true },
		{ "address probe from 0.0.0.0", 0, A(10, 9, 0, 2), 0, true },
		{ "multicast target", A(10, 9, 0, 1), A(224, 0, 0, 1), 0, false },
		{ "loopback target", A(10, 9, 0, 1), A(127, 0, 0, 1), 0, false },
		{ "address of nobody", A(10, 9, 0, 1), A(10, 9, 0, 99), 0, false },
		{ "arp_ignore 8", A(10, 9, 0, 1), A(10, 9, 0, 2), 8, false },
		{ "arp_ignore 2, sender outside the subnet", A(10, 8, 0, 1), A(10, 9, 0, 2), 2, false },
		{ "arp_ignore 1, address of this device", A(10, 9, 0, 1), A(10, 9, 0, 2), 1, true },
	};
	for (const auto &c : cases) {
		int before = atomic_read(&b->arp_tx);

		IPV4_DEVCONF_ALL(nb, ARP_IGNORE) = c.arp_ignore;
		local_bh_disable();
		arp_send(1, ETH_P_ARP, c.tip, lp.dev[0], c.sip, nullptr, nullptr, nullptr);
		local_bh_enable();
		if (!c.answered) {
			/* Frames are handled in order: once a plain request is answered, the case's was handled. */
			IPV4_DEVCONF_ALL(nb, ARP_IGNORE) = 0;
			local_bh_disable();
			arp_send(1, ETH_P_ARP, IP2, lp.dev[0], IP1, nullptr, nullptr, nullptr);
			local_bh_enable();
		}
		for (int i = 0; i < 3000 && atomic_read(&b->arp_tx) == before; i++)
			msleep(1);
		msleep(5); /* a wrong second answer would follow at once */
		IPV4_DEVCONF_ALL(nb, ARP_IGNORE) = 0;
		KTEST_CASE_EQ(t, c.name, atomic_read(&b->arp_tx) - before, 1);
		const u8 *arp = b->last_arp + ETH_HLEN;
		__be32 target;

		memcpy(&target, arp + 24, 4);
		KTEST_CASE_EQ(t, c.name, arp[7], 2); /* a reply */
		KTEST_CASE_EQ(t, c.name, target, c.answered ? c.sip : IP1);
		KTEST_CASE_EQ(t, c.name, memcmp(b->last_arp, lp.dev[0]->dev_addr, ETH_ALEN), 0);
	}
	/* The probe from 0.0.0.0 taught nothing. */
	const __be32 zero = 0;
	struct neighbour *n = neigh_lookup(&arp_tbl, &zero, lp.dev[1]);
	KTEST_EXPECT(t, n == nullptr);
	if (n)
		neigh_release(n);
}

/*
 * A queue that times out answers its sender with "fragment reassembly time
 * exceeded" only when it holds the first piece, and never for a datagram
 * sent to a broadcast address.
 */
void reassembly_timeout_answers(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(1);
	net->ipv4.frags.timeout = 1;
	static const struct {
		const char *name;
		__be32 daddr;
		Frag frag;
		long answers;
	} cases[] = {
		{ "the first piece in", A(10, 9, 0, 2), { 0, true, 64 }, 1 },
		{ "only a later piece", A(10, 9, 0, 2), { 8, false, 8 }, 0 },
		{ "to the subnet's broadcast address", A(10, 9, 0, 255), { 0, true, 64 }, 0 },
		{ "to the limited broadcast address", A(255, 255, 255, 255), { 0, true, 64 }, 0 },
	};
	u16 id = 8000;
	for (const auto &c : cases) {
		long to0 = IP_READ_STATS(net, IPSTATS_MIB_REASMTIMEOUT);
		long ex0 = SNMP_READ_STATS(net->ipv4.icmpmsg_statistics, 256 + ICMP_TIME_EXCEEDED);
		struct sk_buff *skb = ip_packet(lp.dev[1], A(10, 9, 0, 1), c.daddr, IPPROTO_UDP, id++,
						(u16)((c.frag.mf ? IP_MF : 0) | c.frag.off8), c.frag.len);

		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, defrag(net, skb), -EINPROGRESS);
		for (int i = 0; i < 2000 && ip_frag_mem(net); i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, ip_frag_mem(net), 0);
		KTEST_CASE_EQ(t, c.name, IP_READ_STATS(net, IPSTATS_MIB_REASMTIMEOUT) - to0, 1);
		KTEST_CASE_EQ(t, c.name, SNMP_READ_STATS(net->ipv4.icmpmsg_statistics, 256 + ICMP_TIME_EXCEEDED) - ex0,
			      c.answers);
	}
}

/*
 * The sender's socket is charged for every fragment it sends and given
 * back all of it once they are freed, whether the fragment list was sent
 * as it was or a member's shape sent the datagram down the copying path;
 * either way every byte goes out once. A member a tap holds a clone of is
 * copied: its clone keeps the bytes in front of the member's data.
 */
void fragments_charge_the_sender(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct rtable *rt = route_mtu(net, 1500);
	KTEST_ASSERT(t, rt);
	struct socket *sock = udp_socket(net, A(127, 0, 0, 1), 5010);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	enum { AS_BUILT, ODD_MIDDLE, SHARED_MEMBER, CLONED_MEMBER, NO_LIST };
	static const struct {
		const char *name;
		int shape;
	} cases[] = {
		{ "a list at fragment boundaries", AS_BUILT },
		{ "a middle member of odd length", ODD_MIDDLE },
		{ "a member another holder shares", SHARED_MEMBER },
		{ "a member a tap holds a clone of, its headers in view", CLONED_MEMBER },
		{ "no list", NO_LIST },
	};
	for (const auto &c : cases) {
		const int base = sk_wmem_alloc_get(sk);
		struct sk_buff *extra = nullptr;
		struct sk_buff *skb = c.shape == NO_LIST ? ip_packet(lo, A(127, 0, 0, 1), A(127, 0, 0, 1), IPPROTO_UDP,
								       11, 0, 3980)
							 : fraglist_packet(lo, 11, 0, 3980);

		KTEST_ASSERT(t, skb);
		if (c.shape == ODD_MIDDLE) {
			/* The first member's last byte moves to the front of the second. */
			struct sk_buff *m1 = skb_shinfo(skb)->frag_list, *m2 = m1->next;

			skb_trim(m1, m1->len - 1);
			static_cast<u8 *>(skb_push(m2, 1))[0] = (u8)(1480 + m1->len);
		} else if (c.shape == SHARED_MEMBER) {
			extra = skb_get(skb_shinfo(skb)->frag_list->next);
		} else if (c.shape == CLONED_MEMBER) {
			/* As a tap's copy of a received fragment: it still shows the 20 bytes in front of the data. */
			struct sk_buff *m = skb_shinfo(skb)->frag_list->next;

			memset(m->data - 20, 0xA5, 20);
			extra = skb_clone(m, GFP_KERNEL);
			KTEST_ASSERT(t, extra);
			skb_push(extra, 20);
		}
		skb_set_owner_w(skb, sk);
		const int charged = sk_wmem_alloc_get(sk) - base;
		nout = 0;
		local_bh_disable();
		int err = ip_fragment(net, nullptr, routed(skb, rt), 1500, capture);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, err, 0);
		KTEST_CASE_EQ(t, c.name, nout, 3);
		KTEST_CASE_EQ(t, c.name, sk_wmem_alloc_get(sk) > base, true);
		KTEST_CASE_EQ(t, c.name, charged > 0, true);
		unsigned int sent = 0;
		for (int i = 0; i < nout; i++) {
			KTEST_CASE_EQ(t, c.name, out[i]->sk == sk, true);
			sent += out[i]->len - 20;
		}
		KTEST_CASE_EQ(t, c.name, sent, 3980U);
		/* Reassembled, the pieces are the datagram that was sent. */
		struct sk_buff *whole = nullptr;
		for (int i = 0; i < nout; i++) {
			skb_dst_drop(out[i]);
			out[i]->dev = lo;
			if (defrag(net, out[i]) == 0)
				whole = out[i];
		}
		nout = 0;
		KTEST_CASE_EQ(t, c.name, whole != nullptr, true);
		if (whole) {
			KTEST_CASE_EQ(t, c.name, pattern_ok(whole, 3980), 1);
			kfree_skb(whole);
		}
		if (c.shape == CLONED_MEMBER) {
			/* The clone's bytes are its own: no header was written over them. */
			unsigned int kept = 0;
			for (unsigned int i = 0; i < 20; i++)
				kept += extra->data[i] == 0xA5;
			KTEST_CASE_EQ(t, c.name, kept, 20U);
		}
		kfree_skb(extra);
		KTEST_CASE_EQ(t, c.name, sk_wmem_alloc_get(sk), base);
	}
	sock_release(sock);
	ip_rt_put(rt);
}

/*
 * DF refuses fragmentation with "fragmentation needed" to the sender,
 * unless the packet may ignore DF; a datagram reassembled from DF
 * fragments larger than the MTU is refused even then.
 */
void df_refusal_answers(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct rtable *rt = route_mtu(net, 1500);
	KTEST_ASSERT(t, rt);
	static const struct {
		const char *name;
		bool ignore_df;
		u16 frag_max_size;
		int result, nfrags;
		long answers;
	} cases[] = {
		{ "DF", false, 0, -EMSGSIZE, 0, 1 },
		{ "DF the packet may ignore", true, 0, 0, 2, 0 },
		{ "ignored DF, reassembled from pieces of 1400", true, 1400, 0, 2, 0 },
		{ "ignored DF, reassembled from pieces of 1600", true, 1600, -EMSGSIZE, 0, 1 },
	};
	for (const auto &c : cases) {
		long ex0 = SNMP_READ_STATS(net->ipv4.icmpmsg_statistics, 256 + ICMP_DEST_UNREACH);
		long fails0 = tn.stat(IPSTATS_MIB_FRAGFAILS);
		struct sk_buff *skb = ip_packet(lo, A(127, 0, 0, 1), A(127, 0, 0, 1), IPPROTO_UDP, 12, IP_DF, 1580);

		KTEST_ASSERT(t, skb);
		skb->ignore_df = c.ignore_df;
		IPCB(skb)->frag_max_size = c.frag_max_size;
		nout = 0;
		local_bh_disable();
		int err = ip_fragment(net, nullptr, routed(skb, rt), 1500, capture);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, err, c.result);
		KTEST_CASE_EQ(t, c.name, nout, c.nfrags);
		KTEST_CASE_EQ(t, c.name, tn.stat(IPSTATS_MIB_FRAGFAILS) - fails0, c.answers);
		KTEST_CASE_EQ(t, c.name, SNMP_READ_STATS(net->ipv4.icmpmsg_statistics, 256 + ICMP_DEST_UNREACH) - ex0,
			      c.answers);
		drop_captured();
	}
	ip_rt_put(rt);
}

/* One feeder of the concurrent reassembly: piece `piece` of every datagram, in its own order. */
struct Feeder {
	struct net *net;
	int piece, datagrams;
	bool reverse;
	int completed, bad, other;
	struct completion done;
};

constexpr Frag FEEDER_PIECES[4] = { { 0, true, 64 }, { 8, true, 64 }, { 16, true, 64 }, { 24, false, 24 } };

int feeder_fn(void *arg)
{
	auto *f = static_cast<Feeder *>(arg);

	for (int n = 0; n < f->datagrams; n++) {
		int i = f->reverse ? f->datagrams - 1 - n : n;
		int r;
		struct sk_buff *whole = feed(f->net, (u16)(20000 + i), &FEEDER_PIECES[f->piece], 1, &r);

		if (whole) {
			f->completed++;
			if (!pattern_ok(whole, 216))
				f->bad++;
			kfree_skb(whole);
		} else if (r != -EINPROGRESS) {
			f->other++;
		}
	}
	complete(&f->done);
	return 0;
}

/*
 * The pieces of the same datagrams fed from four threads at once: each
 * datagram is glued exactly once, from one queue, and nothing stays charged.
 */
void reassembly_from_four_threads(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	net->ipv4.frags.max_dist = 0;
	constexpr int DATAGRAMS = 400;
	long oks0 = tn.stat(IPSTATS_MIB_REASMOKS), fails0 = tn.stat(IPSTATS_MIB_REASMFAILS);
	Feeder f[4];

	for (int k = 0; k < 4; k++) {
		f[k].net = net;
		f[k].piece = k;
		f[k].datagrams = DATAGRAMS;
		f[k].reverse = k & 1;
		f[k].completed = f[k].bad = f[k].other = 0;
		init_completion(&f[k].done);
	}
	int started = 0;
	for (int k = 0; k < 4; k++) {
		struct task_struct *tsk = kthread_run(feeder_fn, &f[k], "frag_feed%d", k);

		KTEST_EXPECT(t, !IS_ERR(tsk));
		if (IS_ERR(tsk))
			break;
		started++;
	}
	for (int k = 0; k < started; k++)
		wait_for_completion(&f[k].done);
	KTEST_ASSERT(t, started == 4);
	int completed = 0;
	for (auto &x : f) {
		completed += x.completed;
		KTEST_EXPECT_EQ(t, x.bad, 0);
		KTEST_EXPECT_EQ(t, x.other, 0);
	}
	KTEST_EXPECT_EQ(t, completed, DATAGRAMS);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_REASMOKS) - oks0, DATAGRAMS);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_REASMFAILS) - fails0, 0);
	KTEST_EXPECT_EQ(t, ip_frag_mem(net), 0);
}

/*
 * The reassembly settings of a namespace: their defaults, the thresholds
 * bounding each other (and this namespace's high one bounded by the
 * initial namespace's), the time-out in seconds, and the initial
 * namespace's compatibility file that reads 0.
 */
void reassembly_settings(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct netns_frags *nf = &net->ipv4.frags;
	char buf[32];
	static const struct {
		const char *file, *text;
	} defaults[] = {
		{ "ipfrag_high_thresh", "4194304" }, { "ipfrag_low_thresh", "3145728" }, { "ipfrag_time", "30" },
		{ "ipfrag_max_dist", "64" },
	};
	for (const auto &d : defaults) {
		char path[64];

		snprintf(path, sizeof(path), "sys/net/ipv4/%s", d.file);
		KTEST_CASE_EQ(t, d.file, strcmp(netns_proc(net, path, buf, sizeof(buf), true), d.text), 0);
	}
	KTEST_EXPECT_EQ(t, strcmp(netns_proc(&init_net, "sys/net/ipv4/ipfrag_secret_interval", buf, sizeof(buf), true), "0"),
			0);
	static const struct {
		const char *name, *file, *text;
		long written;
		int *(*field)(struct netns_frags *);
		int stored;
	} cases[] = {
		{ "high below low", "ipfrag_high_thresh", "1000\n", -EINVAL,
		  [](struct netns_frags *f) { return &f->high_thresh; }, 4194304 },
		{ "high above the initial namespace's", "ipfrag_high_thresh", "8388608\n", -EINVAL,
		  [](struct netns_frags *f) { return &f->high_thresh; }, 4194304 },
		{ "low above high", "ipfrag_low_thresh", "4194305\n", -EINVAL,
		  [](struct netns_frags *f) { return &f->low_thresh; }, 3145728 },
		{ "low of 0", "ipfrag_low_thresh", "0\n", 2, [](struct netns_frags *f) { return &f->low_thresh; }, 0 },
		{ "high now lower", "ipfrag_high_thresh", "1000\n", 5,
		  [](struct netns_frags *f) { return &f->high_thresh; }, 1000 },
		{ "time in seconds", "ipfrag_time", "5\n", 2, [](struct netns_frags *f) { return &f->timeout; }, 5 * HZ },
		{ "negative disorder distance", "ipfrag_max_dist", "-1\n", -EINVAL,
		  [](struct netns_frags *f) { return &f->max_dist; }, 64 },
	};
	for (const auto &c : cases) {
		char path[64];

		snprintf(path, sizeof(path), "sys/net/ipv4/%s", c.file);
		KTEST_CASE_EQ(t, c.name, netns_proc_write(net, path, c.text), c.written);
		KTEST_CASE_EQ(t, c.name, *c.field(nf), c.stored);
	}
	/* The initial namespace's own settings are untouched. */
	KTEST_EXPECT_EQ(t, init_net.ipv4.frags.high_thresh, 4194304);
	KTEST_EXPECT_EQ(t, init_net.ipv4.frags.timeout, 30 * HZ);
}

/*
 * Reassembly for a packet tap: a packet that is not a well-formed IPv4
 * fragment comes back as it was; a fragment is taken (none comes back)
 * until the one that completes the datagram, which comes back whole, even
 * when another holder shares the pieces.
 */
void tap_reassembly(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	const __be32 LO = A(127, 0, 0, 1);
	enum { NOT_IP, IHL_4, VERSION_6, TOTAL_BEYOND, TOTAL_SHORT, WHOLE };
	static const struct {
		const char *name;
		int breakage;
	} unchanged[] = {
		{ "another link protocol", NOT_IP }, { "a header of 4 words", IHL_4 }, { "version 6", VERSION_6 },
		{ "total length beyond the packet", TOTAL_BEYOND }, { "total length below the header", TOTAL_SHORT },
		{ "not a fragment", WHOLE },
	};
	for (const auto &c : unchanged) {
		struct sk_buff *skb = ip_packet(lo, LO, LO, IPPROTO_UDP, 40, c.breakage == WHOLE ? 0 : IP_MF, 64);

		KTEST_ASSERT(t, skb);
		struct iphdr *iph = ip_hdr(skb);
		switch (c.breakage) {
		case NOT_IP:
			skb->protocol = be16(ETH_P_ARP);
			break;
		case IHL_4:
			iph->ihl = 4;
			break;
		case VERSION_6:
			iph->version = 6;
			break;
		case TOTAL_BEYOND:
			iph->tot_len = be16(200);
			break;
		case TOTAL_SHORT:
			iph->tot_len = be16(16);
			break;
		default:
			break;
		}
		local_bh_disable();
		struct sk_buff *back = ip_check_defrag(net, skb, IP_DEFRAG_AF_PACKET);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, back == skb, true);
		kfree_skb(back);
	}
	KTEST_EXPECT_EQ(t, ip_frag_mem(net), 0);

	for (int shared = 0; shared < 2; shared++) {
		const char *name = shared ? "shared pieces" : "private pieces";
		const Frag pieces[2] = { { 8, false, 8 }, { 0, true, 64 } };
		struct sk_buff *back = nullptr, *held[2] = {};

		for (int i = 0; i < 2; i++) {
			struct sk_buff *skb = ip_packet(lo, LO, LO, IPPROTO_UDP, (u16)(41 + shared),
							(u16)((pieces[i].mf ? IP_MF : 0) | pieces[i].off8), pieces[i].len,
							pieces[i].off8 * 8U);

			KTEST_ASSERT(t, skb);
			/* Trailing bytes beyond the total length are cut off first. */
			skb_put(skb, 4);
			if (shared)
				held[i] = skb_get(skb);
			local_bh_disable();
			back = ip_check_defrag(net, skb, IP_DEFRAG_AF_PACKET);
			local_bh_enable();
			KTEST_CASE_EQ(t, name, (back != nullptr), i == 1);
		}
		KTEST_ASSERT(t, back);
		KTEST_CASE_EQ(t, name, pattern_ok(back, 72), 1);
		KTEST_CASE_EQ(t, name, back->hash, 0U);
		kfree_skb(back);
		for (auto *h : held) {
			/* Another holder's packet stayed as it was. */
			if (h) {
				const unsigned int len = h == held[0] ? 8U : 64U;

				KTEST_CASE_EQ(t, name, h->len, 20U + len + 4U);
				KTEST_CASE_EQ(t, name, __builtin_bswap16(ip_hdr(h)->tot_len), 20U + len);
				KTEST_CASE_EQ(t, name, ip_is_fragment(ip_hdr(h)), 1);
				KTEST_CASE_EQ(t, name, ip_fast_csum(ip_hdr(h), ip_hdr(h)->ihl), 0);
			}
			kfree_skb(h);
		}
		KTEST_CASE_EQ(t, name, ip_frag_mem(net), 0);
	}
}

} // namespace

KTEST_SUITE(ipv4_paths, KTEST_CASE(user_options), KTEST_CASE(option_echo), KTEST_CASE(malformed_packets), KTEST_CASE(receive_classes), KTEST_CASE(reassembly_rules),
	    KTEST_CASE(reassembly_disorder),
	    KTEST_CASE(reassembly_memory_limit), KTEST_CASE(reassembly_timeout), KTEST_CASE(fragmentation),
	    KTEST_CASE(arp_between_namespaces), KTEST_CASE(arp_request_rules),
	    KTEST_CASE(fraglist_fields_match_copies), KTEST_CASE(reassembly_accounting),
	    KTEST_CASE(reassembly_timeout_answers), KTEST_CASE(fragments_charge_the_sender),
	    KTEST_CASE(df_refusal_answers), KTEST_CASE(reassembly_from_four_threads),
	    KTEST_CASE(reassembly_settings), KTEST_CASE(tap_reassembly),
	    KTEST_CASE(prespecified_timestamps), KTEST_CASE(user_options_and_privilege),
	    KTEST_CASE(fragments_keep_copied_options));
