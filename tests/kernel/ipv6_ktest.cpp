/*
 * IPv6 inside the kernel, in a network namespace of the test's own: the
 * loopback device's ::1 and its local route, the refusals of adding
 * addresses, the lookups' strict and loose device matching and source
 * selection; a table of malformed and odd packets through the receive path
 * (dropped and counted, answered with parameter problems where asked,
 * never an oops); the extension-header walk; neighbour advertisements
 * nobody asked for; the inbound policy in front of raw sockets and closed
 * ports; neighbour discovery between two namespaces and its
 * receive switches; the IPv6 block of generic link messages and the
 * advertisements told to its group; TCP resets reflecting marks; echo sockets;
 * the statistics file over ::1; and the user program inet6_sock.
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
#include <net/mip6.h>
#include <net/xfrm.h>
#include <varno/checksum.h>
#include <varno/string.h>
#include <varno/socket.h>
#include <varno/seqlock.h>
#include <varno/uidgid.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/sock.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/user_namespace.h>
#include <net/ipv6.h>
#include <varno/sock_opts.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/transp_v6.h>
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/udp.h>
#include <uapi/varno/errqueue.h>
#include <uapi/varno/netconf.h>
#include <varno/uaccess.h>
#include <varno/sysctl.h>
#include <varno/sched.h>
#include <varno/notifier.h>
#include <varno/netfilter.h>
#include <varno/fs.h>
#include "ktest_uprog.h"
#include "ktest_testnet.h"
#include "ktest_user_page.h"
#include "ktest_netproc.h"
#include "ktest_log.h"

namespace {

constexpr struct in6_addr LO6 = A6(0, 0, 0, 0, 0, 0, 0, 1);

long ip6stat(struct net *net, int field)
{
	return IP6_READ_STATS(net, field);
}

long icmp6stat(struct net *net, int field)
{
	return ICMP6_READ_STATS(net, field);
}

long icmp6out(struct net *net, int type)
{
	return SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, 256 + type);
}

/* The loopback device's own count of field, beside the namespace's. */
long ip6devstat(struct net *net, int field)
{
	return SNMP_READ_STATS(__in6_dev_get(net->loopback_dev)->stats.ipv6, field);
}

/* Poll for a state change made by work or timers: true once done() holds, false after 10 s. */
template <typename F> bool wait_until(F done)
{
	unsigned long end = jiffies + 10 * HZ;

	while (time_before(jiffies, end)) {
		if (done())
			return true;
		msleep(5);
	}
	return done();
}

void loopback_address_and_routes(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct inet6_dev *idev = __in6_dev_get(lo);

	KTEST_ASSERT(t, idev);
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net, &LO6, lo, 1), 1);
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net, &LO6, nullptr, 0), 1);

	/* The local route of ::1 delivers through the loopback device and picks ::1 as the source. */
	struct flowi6 fl6 = {};

	fl6.daddr = LO6;
	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);

	KTEST_ASSERT(t, !IS_ERR(dst));
	KTEST_EXPECT_EQ(t, dst->error, 0);
	KTEST_EXPECT(t, dst->dev == lo);
	KTEST_EXPECT(t, (dst_rt6_info(dst)->rt6i_flags & RT6F_LOCAL) != 0);
	KTEST_EXPECT(t, dst->input == ip6_input);
	dst_release(dst);
	struct in6_addr saddr = {};

	KTEST_EXPECT_EQ(t, ipv6_dev_get_saddr(net, lo, &LO6, 0, &saddr), 0);
	KTEST_EXPECT(t, ipv6_addr_equal(&saddr, &LO6));

	/* No route: the lookup still answers, with a reject route carrying the error. */
	fl6 = {};
	fl6.daddr = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x99);
	dst = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, !IS_ERR(dst));
	KTEST_EXPECT_EQ(t, dst->error, -ENETUNREACH);
	dst_release(dst);

	/* Adding addresses: what is refused, and a global address with its prefix. */
	static const struct {
		const char *name;
		struct in6_addr addr;
		int plen;
		long err;
	} adds[] = {
		{ "::1 again", A6(0, 0, 0, 0, 0, 0, 0, 1), 128, -EEXIST },
		{ "the unspecified address", A6(0), 128, -EADDRNOTAVAIL },
		{ "a multicast group", A6(0xff02, 0, 0, 0, 0, 0, 0, 1), 128, -EADDRNOTAVAIL },
		{ "prefix longer than 128", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 7), 129, -EINVAL },
		{ "global address", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 64, 0 },
		{ "the same again", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 64, -EEXIST },
	};
	struct inet6_ifaddr *global = nullptr;

	for (const auto &c : adds) {
		RtnlGuard g;
		struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &c.addr, nullptr, c.plen, ipv6_addr_scope(&c.addr),
							 IFA6F_PERMANENT, 0xffffffffU, 0xffffffffU);

		KTEST_CASE_EQ(t, c.name, IS_ERR(ifp) ? PTR_ERR(ifp) : 0L, c.err);
		if (!IS_ERR(ifp)) {
			global = ifp;
			addrconf_dad_start(ifp);
		}
	}
	KTEST_ASSERT(t, global);
	/* Nothing to probe on the loopback device: usable at the first run of its detection work. */
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net, &global->addr, nullptr, 0) == 1; }));
	/* Addresses are kept highest scope first: the global one before ::1. */
	KTEST_EXPECT(t, list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list) == global);
	KTEST_EXPECT_EQ(t, ipv6_count_addresses(idev), 2);
	/* Source selection: the longest match among the addresses of the right scope. */
	struct in6_addr d = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x55);

	KTEST_EXPECT_EQ(t, ipv6_dev_get_saddr(net, nullptr, &d, 0, &saddr), 0);
	KTEST_EXPECT(t, ipv6_addr_equal(&saddr, &global->addr));
	/* The global address is local now; another namespace does not see it. */
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net, &global->addr, nullptr, 0), 1);
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &global->addr, nullptr, 0), 0);
	{
		RtnlGuard g;
		ipv6_del_addr(global);
	}
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net, &d, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, ipv6_count_addresses(idev), 1);
}

/* ---- packets ---- */

constexpr u8 TEST_PROTO = 253; /* set aside for experiments */

/* An IPv6 packet from saddr to ::1 whose payload is hdrs (next header first_nh). */
struct sk_buff *ip6_packet(struct net_device *dev, const struct in6_addr &saddr, u8 first_nh, const u8 *hdrs,
			   unsigned int len)
{
	struct sk_buff *skb = alloc_skb(40 + len + 128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = __builtin_bswap16((u16)len);
	h->nexthdr = first_nh;
	h->hop_limit = 64;
	h->saddr = saddr;
	h->daddr = LO6;
	memcpy(skb_put(skb, len), hdrs, len);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

/* n bytes appended to skb in a buffer of its fragment list, past its linear part. */
bool append_frag_list(struct sk_buff *skb, const void *data, unsigned int n)
{
	struct sk_buff *part = alloc_skb(n, GFP_KERNEL);

	if (!part)
		return false;
	memcpy(skb_put(part, n), data, n);
	skb_shinfo(skb)->frag_list = part;
	skb->len += n;
	skb->data_len += n;
	skb->truesize += part->truesize;
	return true;
}

void rcv6(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	ipv6_rcv(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
}

/* Fill in the ICMPv6 checksum of a message at hdrs + off of len bytes. */
void icmp6_csum(u8 *msg, unsigned int len, bool corrupt)
{
	auto *ih = reinterpret_cast<struct icmp6hdr *>(msg);

	ih->icmp6_cksum = 0;
	ih->icmp6_cksum = csum_ipv6_magic(&LO6, &LO6, len, IPPROTO_ICMPV6, csum_partial(msg, (int)len, 0));
	if (corrupt)
		ih->icmp6_cksum ^= 0x0101;
}

void malformed_packets(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	enum { NONE, BAD_VERSION, LONG_PAYLOAD, MCAST_SOURCE, ICMP_SUM, ICMP_BADSUM, ZERO_PAYLOAD, MCAST_SCOPE0 };
	/* A header of 8 bytes: next header, length 0, then six option bytes. */
#define H8(nh, b2, b3, b4, b5, b6, b7) nh, 0, b2, b3, b4, b5, b6, b7
	static const struct {
		const char *name;
		u8 first;
		u8 hdrs[40];
		unsigned int len;
		int breakage;
		long hdr_errors, truncated, unknown, csum_errors, param_probs, echo_replies;
		/*
		 * ICMPv6 input errors; an answer comes back over the loopback, and
		 * one quoting fewer than eight bytes past the headers is one there.
		 */
		long in_errors;
	} cases[] = {
		{ "version 4", TEST_PROTO, {}, 8, BAD_VERSION, 1, 0, 0, 0, 0, 0 },
		{ "payload length beyond the packet", TEST_PROTO, {}, 8, LONG_PAYLOAD, 0, 1, 0, 0, 0, 0 },
		{ "multicast source", TEST_PROTO, {}, 8, MCAST_SOURCE, 1, 0, 0, 0, 0, 0 },
		{ "multicast destination of the reserved scope 0", TEST_PROTO, {}, 8, MCAST_SCOPE0, 1, 0, 0, 0, 0, 0 },
		{ "jumbo payload length 0", IPPROTO_HOPOPTS, { H8(TEST_PROTO, 1, 4, 0, 0, 0, 0) }, 8, ZERO_PAYLOAD,
		  1, 0, 0, 0, 0, 0 },
		{ "no upper layer: unknown protocol", TEST_PROTO, {}, 8, NONE, 0, 0, 1, 0, 1, 0 },
		{ "hop-by-hop, PadN", IPPROTO_HOPOPTS, { H8(TEST_PROTO, 1, 4, 0, 0, 0, 0) }, 8, NONE, 0, 0, 1, 0, 1, 0,
		  1 },
		{ "hop-by-hop past the packet", IPPROTO_HOPOPTS, { TEST_PROTO, 3, 1, 4, 0, 0, 0, 0 }, 8, NONE, 1, 0, 0,
		  0, 0, 0 },
		{ "destination options past the packet", IPPROTO_DSTOPTS, { TEST_PROTO, 200, 1, 4, 0, 0, 0, 0 }, 8,
		  NONE, 1, 0, 0, 0, 0, 0 },
		{ "chain of two, the second past the packet", IPPROTO_DSTOPTS,
		  { H8(IPPROTO_DSTOPTS, 1, 4, 0, 0, 0, 0), TEST_PROTO, 1 }, 10, NONE, 1, 0, 0, 0, 0, 0 },
		{ "option past its header", IPPROTO_DSTOPTS, { H8(TEST_PROTO, 1, 9, 0, 0, 0, 0) }, 8, NONE, 1, 0, 0, 0,
		  0, 0 },
		{ "padding over seven bytes", IPPROTO_DSTOPTS,
		  { TEST_PROTO, 1, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0 }, 16, NONE, 1, 0, 0, 0, 0, 0 },
		{ "PadN with data in it", IPPROTO_DSTOPTS, { H8(TEST_PROTO, 1, 4, 0, 7, 0, 0) }, 8, NONE, 1, 0, 0, 0, 0,
		  0 },
		{ "unknown option, skip", IPPROTO_DSTOPTS, { H8(TEST_PROTO, 0x1e, 4, 0, 0, 0, 0) }, 8, NONE, 0, 0, 1, 0,
		  1, 0, 1 },
		{ "unknown option, discard", IPPROTO_DSTOPTS, { H8(TEST_PROTO, 0x5e, 4, 0, 0, 0, 0) }, 8, NONE, 1, 0, 0,
		  0, 0, 0 },
		{ "unknown option, discard and answer", IPPROTO_DSTOPTS, { H8(TEST_PROTO, 0x9e, 4, 0, 0, 0, 0) }, 8,
		  NONE, 1, 0, 0, 0, 1, 0, 1 },
		{ "router alert of the wrong length", IPPROTO_HOPOPTS, { H8(TEST_PROTO, 5, 1, 0, 1, 0, 0) }, 8, NONE,
		  1, 0, 0, 0, 0, 0 },
		/* A jumbo payload option: misplaced, for a length a plain packet carries, beside a payload length. */
		{ "jumbo payload option misaligned", IPPROTO_HOPOPTS,
		  { TEST_PROTO, 1, 0, 0xc2, 4, 0, 1, 0, 0, 1, 5, 0, 0, 0, 0, 0 }, 16, NONE, 1, 0, 0, 0, 0, 0 },
		{ "jumbo payload of 65,535 bytes", IPPROTO_HOPOPTS, { H8(TEST_PROTO, 0xc2, 4, 0, 0, 0xff, 0xff) }, 8,
		  NONE, 1, 0, 0, 0, 1, 0, 1 },
		{ "jumbo payload beside a payload length", IPPROTO_HOPOPTS, { H8(TEST_PROTO, 0xc2, 4, 0, 1, 0, 0) }, 8,
		  NONE, 1, 0, 0, 0, 1, 0, 1 },
		/* A security label: too short, its compartments past it, and a well-formed one passed over. */
		{ "security label too short", IPPROTO_HOPOPTS, { H8(TEST_PROTO, 7, 4, 0, 0, 0, 0) }, 8, NONE, 1, 0, 0,
		  0, 0, 0 },
		{ "security label compartments past it", IPPROTO_HOPOPTS,
		  { TEST_PROTO, 1, 7, 8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0 }, 16, NONE, 1, 0, 0, 0, 0, 0 },
		{ "security label", IPPROTO_HOPOPTS, { TEST_PROTO, 1, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 16,
		  NONE, 0, 0, 1, 0, 1, 0, 1 },
		{ "router alert in hop-by-hop", IPPROTO_HOPOPTS, { H8(TEST_PROTO, 5, 2, 0, 0, 1, 0) }, 8, NONE, 0, 0,
		  1, 0, 1, 0, 1 },
		{ "routing header type 0, segments left", IPPROTO_ROUTING, { TEST_PROTO, 2, 0, 1, 0, 0, 0, 0 }, 24,
		  NONE, 1, 0, 0, 0, 1, 0, 1 },
		{ "routing header type 0, no segments left", IPPROTO_ROUTING, { TEST_PROTO, 2, 0, 0, 0, 0, 0, 0 }, 24,
		  NONE, 0, 0, 1, 0, 1, 0, 1 },
		{ "routing header past the packet", IPPROTO_ROUTING, { TEST_PROTO, 2, 0, 0, 0, 0, 0, 0 }, 8, NONE, 1, 0,
		  0, 0, 0, 0 },
		/* A mobile node's type 2 header: one address, one segment, admitted only by an association. */
		{ "routing header type 2, no segments left", IPPROTO_ROUTING,
		  { TEST_PROTO, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 24, NONE, 0, 0,
		  0, 0, 0, 0 },
		{ "routing header type 2, two segments left", IPPROTO_ROUTING,
		  { TEST_PROTO, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 24, NONE, 1, 0,
		  0, 0, 0, 0 },
		{ "routing header type 2 for no association", IPPROTO_ROUTING,
		  { TEST_PROTO, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 24, NONE, 0, 0,
		  0, 0, 0, 0 },
		/* A home address option (PadN of four, then type 201 at offset 6). */
		{ "home address option for no association", IPPROTO_DSTOPTS,
		  { TEST_PROTO, 2, 1, 2, 0, 0, 201, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 24,
		  NONE, 1, 0, 0, 0, 0, 0 },
		{ "home address option of the wrong length", IPPROTO_DSTOPTS,
		  { TEST_PROTO, 1, 1, 2, 0, 0, 201, 8, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1 }, 16, NONE, 1, 0, 0, 0, 0, 0 },
		{ "home address option holding a group", IPPROTO_DSTOPTS,
		  { TEST_PROTO, 2, 1, 2, 0, 0, 201, 16, 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 24, NONE,
		  1, 0, 0, 0, 0, 0 },
		{ "hop-by-hop not first", IPPROTO_DSTOPTS, { H8(IPPROTO_HOPOPTS, 1, 4, 0, 0, 0, 0),
							     H8(TEST_PROTO, 1, 4, 0, 0, 0, 0) },
		  16, NONE, 0, 0, 1, 0, 1, 0, 1 },
		{ "nothing after the headers", IPPROTO_DSTOPTS, { H8(IPPROTO_NONE, 1, 4, 0, 0, 0, 0) }, 8, NONE, 0, 0,
		  0, 0, 0, 0 },
		{ "ICMPv6 echo request", IPPROTO_ICMPV6, { 128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g' }, 12,
		  ICMP_SUM, 0, 0, 0, 0, 0, 1 },
		{ "ICMPv6 with a bad checksum", IPPROTO_ICMPV6, { 128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g' }, 12,
		  ICMP_BADSUM, 0, 0, 0, 1, 0, 0, 1 },
		/* The sum is checked first: two bytes without one fail it, six that carry one fail the length. */
		{ "ICMPv6 shorter than its header", IPPROTO_ICMPV6, { 128, 0 }, 2, NONE, 0, 0, 0, 1, 0, 0, 1 },
		{ "ICMPv6 of six bytes", IPPROTO_ICMPV6, { 128, 0, 0, 0, 0, 1 }, 6, ICMP_SUM, 0, 0, 0, 0, 0, 0, 1 },
		/* Errors whose quote is too short to name the protocol it is about: input errors. */
		{ "ICMPv6 error quoting a chain past the packet", IPPROTO_ICMPV6,
		  { 1, 4, 0, 0, 0, 0, 0, 0, 0x60, 0, 0, 0, 0, 8, IPPROTO_DSTOPTS, 64 }, 16, ICMP_SUM, 0, 0, 0, 0, 0, 0,
		  1 },
		{ "packet too big quoting less than an IPv6 header", IPPROTO_ICMPV6,
		  { 2, 0, 0, 0, 0, 0, 0x05, 0, 0x60, 0, 0, 0, 0, 8, IPPROTO_UDP, 64 }, 16, ICMP_SUM, 0, 0, 0, 0, 0, 0,
		  1 },
	};
#undef H8
	for (const auto &c : cases) {
		long h0 = ip6stat(net, IPSTATS_MIB_INHDRERRORS), t0 = ip6stat(net, IPSTATS_MIB_INTRUNCATEDPKTS);
		long u0 = ip6stat(net, IPSTATS_MIB_INUNKNOWNPROTOS), c0 = icmp6stat(net, ICMP6_MIB_CSUMERRORS);
		long p0 = icmp6out(net, ICMPV6_PARAMPROB), e0 = icmp6out(net, ICMPV6_ECHO_REPLY);
		long i0 = icmp6stat(net, ICMP6_MIB_INERRORS), dh0 = ip6devstat(net, IPSTATS_MIB_INHDRERRORS);
		u8 hdrs[40];

		memcpy(hdrs, c.hdrs, sizeof(hdrs));
		if (c.breakage == ICMP_SUM || c.breakage == ICMP_BADSUM)
			icmp6_csum(hdrs, c.len, c.breakage == ICMP_BADSUM);
		struct sk_buff *skb = ip6_packet(lo, LO6, c.first, hdrs, c.len);

		KTEST_ASSERT(t, skb);
		struct ipv6hdr *h = ipv6_hdr(skb);

		switch (c.breakage) {
		case BAD_VERSION:
			h->version = 4;
			break;
		case LONG_PAYLOAD:
			h->payload_len = __builtin_bswap16((u16)(c.len + 1));
			break;
		case MCAST_SOURCE:
			h->saddr = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
			break;
		case ZERO_PAYLOAD:
			h->payload_len = 0;
			break;
		case MCAST_SCOPE0:
			h->daddr = A6(0xff00, 0, 0, 0, 0, 0, 0, 1);
			break;
		default:
			break;
		}
		rcv6(skb);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INHDRERRORS) - h0, c.hdr_errors);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INTRUNCATEDPKTS) - t0, c.truncated);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INUNKNOWNPROTOS) - u0, c.unknown);
		KTEST_CASE_EQ(t, c.name, icmp6stat(net, ICMP6_MIB_CSUMERRORS) - c0, c.csum_errors);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_PARAMPROB) - p0, c.param_probs);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_ECHO_REPLY) - e0, c.echo_replies);
		KTEST_CASE_EQ(t, c.name, icmp6stat(net, ICMP6_MIB_INERRORS) - i0, c.in_errors);
		/* Every packet came in over the loopback, whose route leads back to it: its device counted too. */
		KTEST_CASE_EQ(t, c.name, ip6devstat(net, IPSTATS_MIB_INHDRERRORS) - dh0, c.hdr_errors);
	}
	/* The answers themselves went back over the loopback: none of them is answered in turn. */
	long p0 = icmp6out(net, ICMPV6_PARAMPROB);

	local_bh_disable();
	local_bh_enable();
	KTEST_EXPECT_EQ(t, icmp6out(net, ICMPV6_PARAMPROB) - p0, 0);

	/*
	 * An echo request whose ICMPv6 header lies past a linear part with no
	 * room left: pulling the header in moves the IPv6 header to a new
	 * buffer, and the request is still summed over its own addresses and
	 * answered.
	 */
	{
		u8 req[12] = { 128, 0, 0, 0, 0, 1, 0, 2, 'p', 'u', 'l', 'l' };

		icmp6_csum(req, sizeof(req), false);
		struct sk_buff *skb = alloc_skb(40, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, skb_tailroom(skb) - 40);
		skb_reset_network_header(skb);
		auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));

		memset(h, 0, sizeof(*h));
		ip6_flow_hdr(h, 0, 0);
		h->payload_len = __builtin_bswap16(sizeof(req));
		h->nexthdr = IPPROTO_ICMPV6;
		h->hop_limit = 64;
		h->saddr = h->daddr = LO6;
		KTEST_ASSERT(t, append_frag_list(skb, req, sizeof(req)));
		skb->dev = lo;
		skb->protocol = __builtin_bswap16(ETH_P_IPV6);
		skb->pkt_type = PACKET_HOST;
		const long e0 = icmp6out(net, ICMPV6_ECHO_REPLY), c0 = icmp6stat(net, ICMP6_MIB_CSUMERRORS);

		KTEST_EXPECT_EQ(t, skb_tailroom(skb), 0);
		rcv6(skb);
		KTEST_EXPECT_EQ(t, icmp6stat(net, ICMP6_MIB_CSUMERRORS) - c0, 0L);
		KTEST_EXPECT_EQ(t, icmp6out(net, ICMPV6_ECHO_REPLY) - e0, 1L);
	}
}

void extension_header_walk(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 first;
		u8 hdrs[32];
		unsigned int len;
		int want_off; /* from the start of the payload; -1 for none */
		u8 want_nh;
	} cases[] = {
		{ "no extension header", IPPROTO_UDP, {}, 8, 0, IPPROTO_UDP },
		{ "destination options", IPPROTO_DSTOPTS, { IPPROTO_UDP, 0 }, 16, 8, IPPROTO_UDP },
		{ "hop-by-hop, routing, destination options", IPPROTO_HOPOPTS,
		  { IPPROTO_ROUTING, 0, 0, 0, 0, 0, 0, 0, IPPROTO_DSTOPTS, 0, 0, 0, 0, 0, 0, 0, IPPROTO_TCP, 1 }, 32, 32,
		  IPPROTO_TCP },
		{ "first fragment", IPPROTO_FRAGMENT, { IPPROTO_UDP, 0, 0, 1, 0, 0, 0, 9 }, 16, 8, IPPROTO_UDP },
		{ "later fragment stops the walk", IPPROTO_FRAGMENT, { IPPROTO_UDP, 0, 0, 0x10, 0, 0, 0, 9 }, 16, 0,
		  IPPROTO_FRAGMENT },
		{ "no next header", IPPROTO_DSTOPTS, { IPPROTO_NONE, 0 }, 8, -1, 0 },
		{ "second header past the packet", IPPROTO_DSTOPTS, { IPPROTO_DSTOPTS, 0, 0, 0, 0, 0, 0, 0, 6 }, 8, -1,
		  0 },
		{ "header length past the packet", IPPROTO_DSTOPTS, { IPPROTO_UDP, 30 }, 8, -1, 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ip6_packet(init_net.loopback_dev, LO6, c.first, c.hdrs, c.len);

		KTEST_ASSERT(t, skb);
		u8 nh = c.first;
		__be16 frag = 0;
		int off = ipv6_skip_exthdr(skb, sizeof(struct ipv6hdr), &nh, &frag);

		/* Past the packet means past what it holds, wherever the next header would start. */
		int got = off < 0 || (unsigned int)off > skb->len ? -1 : off - (int)sizeof(struct ipv6hdr);

		if (c.want_off == -1) {
			KTEST_CASE_EQ(t, c.name, got, -1);
		} else {
			KTEST_CASE_EQ(t, c.name, got, c.want_off);
			KTEST_CASE_EQ(t, c.name, nh, c.want_nh);
		}
		kfree_skb(skb);
	}
}

/* Searching a chain for one header type, and an options header for one option. */
void header_and_option_search(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 first;
		u8 hdrs[40];
		unsigned int len;
		int target;
		int flags_in;
		int want; /* header type, or a negative error */
		int want_off; /* from the start of the payload */
		int want_flags;
		unsigned short want_frag;
	} cases[] = {
		{ "upper layer behind destination options", IPPROTO_DSTOPTS, { IPPROTO_UDP, 0 }, 16, -1, 0, IPPROTO_UDP,
		  8, 0, 0 },
		{ "routing header found", IPPROTO_HOPOPTS, { IPPROTO_ROUTING, 0, 0, 0, 0, 0, 0, 0, IPPROTO_TCP, 0, 0, 1 },
		  24, IPPROTO_ROUTING, 0, IPPROTO_ROUTING, 8, 0, 0 },
		{ "spent routing header skipped", IPPROTO_ROUTING, { IPPROTO_TCP, 0, 0, 0 }, 16, IPPROTO_ROUTING,
		  IP6_FH_F_SKIP_RH, -ENOENT, 0, IP6_FH_F_SKIP_RH, 0 },
		{ "routing header with segments left kept", IPPROTO_ROUTING, { IPPROTO_TCP, 0, 0, 1 }, 16,
		  IPPROTO_ROUTING, IP6_FH_F_SKIP_RH, IPPROTO_ROUTING, 0, IP6_FH_F_SKIP_RH, 0 },
		{ "absent target", IPPROTO_DSTOPTS, { IPPROTO_UDP, 0 }, 16, IPPROTO_ROUTING, 0, -ENOENT, 0, 0, 0 },
		{ "first fragment passed", IPPROTO_FRAGMENT, { IPPROTO_UDP, 0, 0, 1, 0, 0, 0, 9 }, 16, -1, 0,
		  IPPROTO_UDP, 8, IP6_FH_F_FRAG, 0 },
		{ "later fragment: its upper layer and offset", IPPROTO_FRAGMENT, { IPPROTO_UDP, 0, 0, 0x10, 0, 0, 0, 9 },
		  16, -1, 0, IPPROTO_UDP, 0, IP6_FH_F_FRAG, 16 },
		{ "later fragment hides the target", IPPROTO_FRAGMENT, { IPPROTO_DSTOPTS, 0, 0, 0x10, 0, 0, 0, 9 }, 16,
		  IPPROTO_DSTOPTS, 0, -ENOENT, 0, IP6_FH_F_FRAG, 0 },
		{ "stop at authentication", 51, { IPPROTO_UDP, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 20, -1, IP6_FH_F_AUTH,
		  51, 0, IP6_FH_F_AUTH, 0 },
		{ "chain past the packet", IPPROTO_DSTOPTS, { IPPROTO_DSTOPTS, 0, 0, 0, 0, 0, 0, 0 }, 8, -1, 0,
		  -EBADMSG, 0, 0, 0 },
		{ "no next header, target given", IPPROTO_DSTOPTS, { IPPROTO_NONE, 0 }, 8, IPPROTO_UDP, 0, -ENOENT, 0, 0,
		  0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ip6_packet(init_net.loopback_dev, LO6, c.first, c.hdrs, c.len);

		KTEST_ASSERT(t, skb);
		unsigned int off = 0;
		unsigned short frag = 0xffff;
		int flags = c.flags_in;
		int got = ipv6_find_hdr(skb, &off, c.target, &frag, &flags);

		KTEST_CASE_EQ(t, c.name, got, c.want);
		KTEST_CASE_EQ(t, c.name, flags, c.want_flags);
		if (c.want >= 0 && !c.want_frag)
			KTEST_CASE_EQ(t, c.name, (int)off - (int)sizeof(struct ipv6hdr), c.want_off);
		if (c.want >= 0)
			KTEST_CASE_EQ(t, c.name, frag, c.want_frag);
		kfree_skb(skb);
	}
	/* An inner IPv6 header named by its offset; a wrong version there is a bad message. */
	{
		u8 inner[48] = {};
		inner[0] = 0x60;
		inner[6] = IPPROTO_UDP;
		struct sk_buff *skb = ip6_packet(init_net.loopback_dev, LO6, 41, inner, sizeof(inner));

		KTEST_ASSERT(t, skb);
		unsigned int off = sizeof(struct ipv6hdr);
		KTEST_EXPECT_EQ(t, ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), IPPROTO_UDP);
		KTEST_EXPECT_EQ(t, off, 80u);
		skb_network_header(skb)[40] = 0x40;
		off = sizeof(struct ipv6hdr);
		KTEST_EXPECT_EQ(t, ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), -EBADMSG);
		kfree_skb(skb);
	}
	static const struct {
		const char *name;
		u8 opts[16];
		unsigned int len;
		int type;
		int want; /* from the start of the options header; -1 for none */
	} tlvs[] = {
		{ "after Pad1 and PadN", { IPPROTO_UDP, 0, 0, 1, 0, IPV6_TLV_ROUTERALERT, 2, 0 }, 8, IPV6_TLV_ROUTERALERT,
		  5 },
		{ "Pad1 asked for", { IPPROTO_UDP, 0, 0, 1, 2, 0, 0, 0 }, 8, IPV6_TLV_PAD1, 2 },
		{ "absent", { IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0 }, 8, IPV6_TLV_JUMBO, -1 },
		{ "option running past the header", { IPPROTO_UDP, 0, 0x1e, 9, 0, 0, 0, 0, 5, 2 }, 16,
		  IPV6_TLV_ROUTERALERT, -1 },
		{ "header longer than the packet", { IPPROTO_UDP, 3, IPV6_TLV_ROUTERALERT, 2, 0, 0, 0, 0 }, 8,
		  IPV6_TLV_ROUTERALERT, -1 },
	};
	for (const auto &c : tlvs) {
		struct sk_buff *skb = ip6_packet(init_net.loopback_dev, LO6, IPPROTO_DSTOPTS, c.opts, c.len);

		KTEST_ASSERT(t, skb);
		int got = ipv6_find_tlv(skb, sizeof(struct ipv6hdr), c.type);

		KTEST_CASE_EQ(t, c.name, got < 0 ? -1 : got - (int)sizeof(struct ipv6hdr), c.want);
		kfree_skb(skb);
	}
}

/* Option sets: renewing one kind, the block's layout, copies, per-send fix-ups, the first hop and pushing. */
void transmit_option_sets(struct ktest *t)
{
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	struct sock *sk = sock->sk;
	const int omem0 = atomic_read(&sk->sk_omem_alloc);
	const struct in6_addr a = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xa), b = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xb),
			      c = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xc), d = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xd);
	u8 rt[56] = { 0, 6, 0, 3 }; /* type 0 with three addresses */
	memcpy(rt + 8, &a, 16);
	memcpy(rt + 24, &b, 16);
	memcpy(rt + 40, &c, 16);
	const u8 hop[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	u8 dst0[8] = { 0, 0, 0x1e, 4, 1, 2, 3, 4 };
	u8 short_decl[16] = { 0, 1, 1, 12 };
	u8 long_room[16] = { 0, 0, 1, 4 };
	mm_segment_t fs = get_fs();

	set_fs(KERNEL_DS);
	/* The headers lie in kernel memory: the kernel form of the call takes them as they are. */
	auto renew = [&](struct ipv6_txoptions *old, int kind, const void *h, int len) {
		return ipv6_renew_options_kern(sk, old, kind,
					       reinterpret_cast<struct ipv6_opt_hdr *>(const_cast<void *>(h)), len);
	};
	struct ipv6_txoptions *only_rt = renew(nullptr, IP6_OPT_RTHDR, rt, sizeof(rt));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(only_rt));
	KTEST_EXPECT_EQ(t, (int)only_rt->opt_nflen, 56);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc) - omem0, only_rt->tot_len);
	/* Removing the only header leaves no set. */
	KTEST_EXPECT(t, renew(only_rt, IP6_OPT_RTHDR, nullptr, 0) == nullptr);
	/* Declared length beyond the given one; a header given more room than it declares. */
	struct ipv6_txoptions *bad = renew(only_rt, IP6_OPT_DSTOPTS, short_decl, 12);
	KTEST_EXPECT(t, IS_ERR(bad) && PTR_ERR(bad) == -EINVAL);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc) - omem0, only_rt->tot_len);
	struct ipv6_txoptions *roomy = renew(nullptr, IP6_OPT_DSTOPTS, long_room, 16);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(roomy));
	KTEST_EXPECT_EQ(t, roomy->tot_len, (int)sizeof(struct ipv6_txoptions) + 16);
	ipv6_txopt_release(sk, roomy);

	struct ipv6_txoptions *both = renew(only_rt, IP6_OPT_HOPOPTS, hop, sizeof(hop));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(both));
	KTEST_EXPECT(t, reinterpret_cast<u8 *>(both->hopopt) == reinterpret_cast<u8 *>(both + 1));
	KTEST_EXPECT(t, reinterpret_cast<u8 *>(both->srcrt) == reinterpret_cast<u8 *>(both->hopopt) + 8);
	KTEST_EXPECT_EQ(t, (int)both->opt_nflen, 64);
	KTEST_EXPECT_EQ(t, (int)both->opt_flen, 0);
	KTEST_EXPECT_EQ(t, memcmp(both->srcrt, rt, sizeof(rt)), 0);

	/* A copy is independent of its source. */
	struct ipv6_txoptions *copy = ipv6_dup_options(sk, both);
	KTEST_ASSERT(t, copy);
	ipv6_txopt_release(sk, both);
	ipv6_txopt_release(sk, only_rt);
	rcu_barrier();
	KTEST_EXPECT(t, reinterpret_cast<u8 *>(copy->srcrt) == reinterpret_cast<u8 *>(copy->hopopt) + 8);
	KTEST_EXPECT_EQ(t, memcmp(copy->srcrt, rt, sizeof(rt)), 0);
	KTEST_EXPECT_EQ(t, memcmp(copy->hopopt, hop, sizeof(hop)), 0);

	/* The first hop: the routing header's first address; none without one. */
	struct flowi6 fl6 = {};
	struct in6_addr saved;
	fl6.daddr = d;
	KTEST_EXPECT(t, fl6_update_dst(&fl6, copy, &saved) == &saved);
	KTEST_EXPECT(t, ipv6_addr_equal(&fl6.daddr, &a) && ipv6_addr_equal(&saved, &d));
	fl6.daddr = d;

	/* Pushed into a packet: to A, the header holding B, C, D, behind hop-by-hop. */
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 200);
	u8 proto = IPPROTO_UDP;
	struct in6_addr final = d, *first = &final;
	ipv6_push_frag_opts(skb, copy, &proto);
	ipv6_push_nfrag_opts(skb, copy, &proto, &first);
	KTEST_EXPECT_EQ(t, skb->len, 64u);
	KTEST_EXPECT_EQ(t, proto, IPPROTO_HOPOPTS);
	KTEST_EXPECT(t, ipv6_addr_equal(first, &a));
	KTEST_EXPECT_EQ(t, skb->data[0], IPPROTO_ROUTING);
	KTEST_EXPECT_EQ(t, skb->data[8], IPPROTO_UDP);
	KTEST_EXPECT_EQ(t, skb->data[11], 3); /* segments left as stored */
	KTEST_EXPECT_EQ(t, memcmp(skb->data + 16, &b, 16), 0);
	KTEST_EXPECT_EQ(t, memcmp(skb->data + 32, &c, 16), 0);
	KTEST_EXPECT_EQ(t, memcmp(skb->data + 48, &d, 16), 0);
	kfree_skb(skb);

	/* Options for routing hops without a routing header: left out of one send, in a scratch copy only. */
	struct ipv6_txoptions *no_rt = renew(copy, IP6_OPT_RTHDR, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(no_rt));
	struct ipv6_txoptions *with_dst0 = renew(no_rt, IP6_OPT_RTHDRDSTOPTS, dst0, sizeof(dst0));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(with_dst0));
	KTEST_EXPECT_EQ(t, (int)with_dst0->opt_nflen, 16);
	struct ipv6_txoptions scratch;
	struct ipv6_txoptions *fixed = ipv6_fixup_options(&scratch, with_dst0);
	KTEST_EXPECT(t, fixed == &scratch && !fixed->dst0opt && fixed->hopopt == with_dst0->hopopt);
	KTEST_EXPECT_EQ(t, (int)fixed->opt_nflen, 8);
	KTEST_EXPECT(t, with_dst0->dst0opt != nullptr);
	KTEST_EXPECT_EQ(t, (int)with_dst0->opt_nflen, 16);
	KTEST_EXPECT(t, ipv6_fixup_options(&scratch, copy) == copy);
	KTEST_EXPECT(t, fl6_update_dst(&fl6, with_dst0, &saved) == nullptr && ipv6_addr_equal(&fl6.daddr, &d));
	set_fs(fs);

	ipv6_txopt_release(sk, with_dst0);
	ipv6_txopt_release(sk, no_rt);
	ipv6_txopt_release(sk, copy);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), omem0);
	sock_release(sock);
}

/* The address chain hears additions and removals; home addresses and prefixes of a device are found. */
void address_chain_and_lookups(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	const struct in6_addr home = A6(0x2001, 0xdb8, 0x55, 0, 0, 0, 0, 1), plain = A6(0x2001, 0xdb8, 0x56, 0, 0, 0, 0, 1);
	static struct {
		struct notifier_block nb;
		struct net *net;
		int ups, downs;
		struct in6_addr last;
	} seen;
	seen = {};
	seen.net = net;
	seen.nb.notifier_call = [](struct notifier_block *, unsigned long event, void *ptr) -> int {
		auto *ifp = static_cast<struct inet6_ifaddr *>(ptr);

		/* Other namespaces of the shared boot may change addresses meanwhile. */
		if (dev_net(ifp->idev->dev) != seen.net)
			return NOTIFIER_RESULT_DONE;
		if (event == NETDEV_UP)
			seen.ups++;
		else if (event == NETDEV_DOWN)
			seen.downs++;
		seen.last = ifp->addr;
		return NOTIFIER_RESULT_DONE;
	};
	KTEST_ASSERT(t, register_inet6addr_notifier(&seen.nb) == 0);
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, inet6_addr_add(net, lo->ifindex, &home, nullptr, 64, IFA6F_NODAD | IFA6F_HOMEADDRESS,
						  0xffffffffU, 0xffffffffU),
				0);
		KTEST_EXPECT_EQ(t, inet6_addr_add(net, lo->ifindex, &plain, nullptr, 64, IFA6F_NODAD, 0xffffffffU,
						  0xffffffffU),
				0);
	}
	KTEST_EXPECT_EQ(t, seen.ups, 2);
	KTEST_EXPECT(t, ipv6_addr_equal(&seen.last, &plain));
	KTEST_EXPECT_EQ(t, ipv6_chk_home_addr(net, &home), 1);
	KTEST_EXPECT_EQ(t, ipv6_chk_home_addr(net, &plain), 0);
	KTEST_EXPECT_EQ(t, ipv6_chk_home_addr(&init_net, &home), 0);
	static const struct {
		const char *name;
		struct in6_addr addr;
		unsigned int plen;
		bool want;
	} prefixes[] = {
		{ "same /64", A6(0x2001, 0xdb8, 0x55, 0, 9, 9, 9, 9), 64, true },
		{ "same /48 only", A6(0x2001, 0xdb8, 0x55, 1, 0, 0, 0, 1), 48, true },
		{ "differs within /64", A6(0x2001, 0xdb8, 0x55, 1, 0, 0, 0, 1), 64, false },
		{ "any address, length 0", A6(0xfc00, 0, 0, 0, 0, 0, 0, 1), 0, true },
		{ "odd length", A6(0x2001, 0xdb8, 0x54, 0, 0, 0, 0, 1), 47, true },
		{ "odd length, last bit differs", A6(0x2001, 0xdb8, 0x54, 0, 0, 0, 0, 1), 48, false },
	};
	for (const auto &c : prefixes)
		KTEST_CASE_EQ(t, c.name, ipv6_chk_custom_prefix(&c.addr, c.plen, lo), c.want);
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, inet6_addr_del(net, lo->ifindex, 0, &home, 64), 0);
	}
	KTEST_EXPECT_EQ(t, seen.downs, 1);
	KTEST_EXPECT(t, ipv6_addr_equal(&seen.last, &home));
	KTEST_EXPECT_EQ(t, ipv6_chk_home_addr(net, &home), 0);
	unregister_inet6addr_notifier(&seen.nb);
}

/* The mobility-header filter decides per raw socket: deliver, skip the socket, or stop the delivery. */
void mobility_header_filter(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *a, *b;

	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_MH, &a) == 0);
	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_MH, &b) == 0);
	static struct sock *skip;
	static int verdict_for_others;
	mh_filter_t *filter = [](struct sock *sk, struct sk_buff *) -> int {
		return sk == skip ? 1 : verdict_for_others;
	};
	const u8 mh[8] = { IPPROTO_NONE, 0, 1, 0 };
	auto deliver = [&]() {
		skb_queue_purge(&a->sk->sk_receive_queue);
		skb_queue_purge(&b->sk->sk_receive_queue);
		rcv6(ip6_packet(net->loopback_dev, LO6, IPPROTO_MH, mh, sizeof(mh)));
		return (int)(skb_queue_len(&a->sk->sk_receive_queue) * 10 + skb_queue_len(&b->sk->sk_receive_queue));
	};
	static const struct {
		const char *name;
		bool installed;
		bool skip_a;
		int others;
		int want; /* tens: copies on a, ones: copies on b */
	} cases[] = {
		{ "no filter", false, false, 0, 11 },
		{ "a skipped", true, true, 0, 1 },
		{ "delivery stopped", true, false, -1, 0 },
		{ "every socket taken", true, false, 0, 11 },
	};
	/* The system's own check (Mobile IPv6's) steps aside for the cases and comes back after them. */
	KTEST_EXPECT_EQ(t, rawv6_mh_filter_unregister(mip6_mh_filter), 0);
	for (const auto &c : cases) {
		skip = c.skip_a ? a->sk : nullptr;
		verdict_for_others = c.others;
		if (c.installed)
			KTEST_CASE_EQ(t, c.name, rawv6_mh_filter_register(filter), 0);
		KTEST_CASE_EQ(t, c.name, deliver(), c.want);
		if (c.installed)
			KTEST_CASE_EQ(t, c.name, rawv6_mh_filter_unregister(filter), 0);
	}
	KTEST_EXPECT_EQ(t, rawv6_mh_filter_register(mip6_mh_filter), 0);
	sock_release(a);
	sock_release(b);
}

/*
 * The namespace's inbound policy guards every way in: a raw socket gets
 * nothing it refuses, and a datagram to a closed port it refuses draws no
 * port unreachable.
 */
struct PolicyProto {
	static inline int seen;

	static int rcv(struct sk_buff *skb)
	{
		seen++;
		kfree_skb(skb);
		return 0;
	}
	/* Neither final nor exempt: local delivery checks the policy for it. */
	static constexpr struct inet6_protocol proto = { .handler = rcv, .flags = 0 };
	static constexpr u8 NUMBER = 252;
};

void inbound_policy_refusals(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct socket *raw;

	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_RAW, TEST_PROTO, &raw) == 0);
	KTEST_ASSERT(t, inet6_add_protocol(&PolicyProto::proto, PolicyProto::NUMBER) == 0);
	static const struct {
		const char *name;
		bool block;
		unsigned int queued;
		long unreachables, param_probs;
		int handled;
	} cases[] = {
		{ "no policy", false, 1, 1, 1, 1 },
		{ "an inbound block policy", true, 0, 0, 0, 0 },
	};
	struct xfrm_policy *pol = nullptr;

	for (const auto &c : cases) {
		if (c.block) {
			pol = xfrm_policy_alloc(net, GFP_KERNEL);
			KTEST_ASSERT(t, pol);
			pol->family = AF_INET6;
			pol->selector.family = AF_INET6;
			pol->action = XFRM_POLICY_BLOCK;
			KTEST_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_IN, pol, 0) == 0);
		}
		const unsigned int q0 = skb_queue_len(&raw->sk->sk_receive_queue);
		const long u0 = icmp6out(net, ICMPV6_DEST_UNREACH);
		static const u8 payload[8] = { 'p', 'o', 'l', 'i', 'c', 'y' };
		/* To port 9, where nothing listens. */
		u8 udp[8] = { 0x03, 0xe8, 0, 9, 0, 8, 0, 0 };
		__sum16 sum = csum_ipv6_magic(&LO6, &LO6, sizeof(udp), IPPROTO_UDP, csum_partial(udp, sizeof(udp), 0));

		if (!sum)
			sum = (__sum16)0xffff;
		memcpy(udp + 6, &sum, sizeof(sum));
		rcv6(ip6_packet(lo, LO6, TEST_PROTO, payload, sizeof(payload)));
		rcv6(ip6_packet(lo, LO6, IPPROTO_UDP, udp, sizeof(udp)));
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&raw->sk->sk_receive_queue) - q0, c.queued);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_DEST_UNREACH) - u0, c.unreachables);
		/* An unknown next header (254, nobody's) is answered only where the policy admits it. */
		const long p0 = icmp6out(net, ICMPV6_PARAMPROB);

		PolicyProto::seen = 0;
		rcv6(ip6_packet(lo, LO6, 254, payload, sizeof(payload)));
		rcv6(ip6_packet(lo, LO6, PolicyProto::NUMBER, payload, sizeof(payload)));
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_PARAMPROB) - p0, c.param_probs);
		KTEST_CASE_EQ(t, c.name, PolicyProto::seen, c.handled);
	}
	KTEST_EXPECT_EQ(t, inet6_del_protocol(&PolicyProto::proto, PolicyProto::NUMBER), 0);
	sock_release(raw);
	if (pol)
		xfrm_pol_put(pol);
}

/*
 * What an upper-layer protocol hands back: the protocol of the payload it
 * decapsulated (not the header its nhoff names); another upper layer is
 * delivered, an extension header there is a discard.
 */
struct ChainProto {
	static inline int seen[3];
	static inline int answer;

	template <int I> static int rcv(struct sk_buff *skb)
	{
		if (seen[I]++ == 0 && I == 0 && answer > 0)
			return answer;
		kfree_skb(skb);
		return 0;
	}
	static constexpr u8 OUTER = 250, INNER = 249, EXTHDR = 248;
	static constexpr struct inet6_protocol outer = { .handler = rcv<0>, .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL };
	static constexpr struct inet6_protocol inner = { .handler = rcv<1>, .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL };
	static constexpr struct inet6_protocol exthdr = { .handler = rcv<2>, .flags = INET6_PROTO_NOPOLICY };
};

void upper_layer_resubmission(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KTEST_ASSERT(t, inet6_add_protocol(&ChainProto::outer, ChainProto::OUTER) == 0);
	KTEST_ASSERT(t, inet6_add_protocol(&ChainProto::inner, ChainProto::INNER) == 0);
	KTEST_ASSERT(t, inet6_add_protocol(&ChainProto::exthdr, ChainProto::EXTHDR) == 0);
	static const struct {
		const char *name;
		int answer;
		int outer, inner, exthdr;
		long delivers, discards;
	} cases[] = {
		{ "consumed", 0, 1, 0, 0, 1, 0 },
		{ "an upper layer inside", ChainProto::INNER, 1, 1, 0, 1, 0 },
		{ "an extension header inside", ChainProto::EXTHDR, 1, 0, 0, 0, 1 },
	};
	static const u8 payload[8] = { 'i', 'n', 'n', 'e', 'r' };

	for (const auto &c : cases) {
		memset(ChainProto::seen, 0, sizeof(ChainProto::seen));
		ChainProto::answer = c.answer;
		const long d0 = ip6stat(net, IPSTATS_MIB_INDELIVERS), x0 = ip6stat(net, IPSTATS_MIB_INDISCARDS);

		rcv6(ip6_packet(net->loopback_dev, LO6, ChainProto::OUTER, payload, sizeof(payload)));
		KTEST_CASE_EQ(t, c.name, ChainProto::seen[0], c.outer);
		KTEST_CASE_EQ(t, c.name, ChainProto::seen[1], c.inner);
		KTEST_CASE_EQ(t, c.name, ChainProto::seen[2], c.exthdr);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INDELIVERS) - d0, c.delivers);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INDISCARDS) - x0, c.discards);
	}
	KTEST_EXPECT_EQ(t, inet6_del_protocol(&ChainProto::exthdr, ChainProto::EXTHDR), 0);
	KTEST_EXPECT_EQ(t, inet6_del_protocol(&ChainProto::inner, ChainProto::INNER), 0);
	KTEST_EXPECT_EQ(t, inet6_del_protocol(&ChainProto::outer, ChainProto::OUTER), 0);
}

/*
 * The receive counts by ECN code point (the traffic class's low two bits),
 * and a device whose IPv6 is switched off takes nothing: counted as a
 * discard, never answered.
 */
void received_ecn_and_disabled_device(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct inet6_dev *idev = __in6_dev_get(lo);

	KTEST_ASSERT(t, idev);
	static const struct {
		const char *name;
		u8 tclass;
		int counter;
	} ecn[] = {
		{ "not ECN-capable", 0x10, IPSTATS_MIB_NOECTPKTS },
		{ "ECT(1)", 0x11, IPSTATS_MIB_ECT1PKTS },
		{ "ECT(0)", 0x12, IPSTATS_MIB_ECT0PKTS },
		{ "congestion experienced", 0x13, IPSTATS_MIB_CEPKTS },
	};
	static const u8 payload[8] = { 'e', 'c', 'n' };

	for (const auto &c : ecn) {
		long before[4];

		for (int i = 0; i < 4; i++)
			before[i] = ip6stat(net, IPSTATS_MIB_NOECTPKTS + i);
		/* No next header: taken without an answer that would come back and count. */
		struct sk_buff *skb = ip6_packet(lo, LO6, IPPROTO_NONE, payload, sizeof(payload));

		KTEST_ASSERT(t, skb);
		ip6_flow_hdr(ipv6_hdr(skb), c.tclass, 0);
		rcv6(skb);
		for (int i = 0; i < 4; i++)
			KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_NOECTPKTS + i) - before[i],
				      IPSTATS_MIB_NOECTPKTS + i == c.counter ? 1 : 0);
	}
	static const struct {
		const char *name;
		int disable;
		long discards, replies;
	} off[] = {
		{ "IPv6 on", 0, 0, 1 },
		{ "IPv6 switched off", 1, 1, 0 },
	};
	for (const auto &c : off) {
		u8 echo[12] = { 128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g' };

		icmp6_csum(echo, sizeof(echo), false);
		const long x0 = ip6stat(net, IPSTATS_MIB_INDISCARDS), e0 = icmp6out(net, ICMPV6_ECHO_REPLY);

		WRITE_ONCE(idev->cnf.disable_ipv6, c.disable);
		rcv6(ip6_packet(lo, LO6, IPPROTO_ICMPV6, echo, sizeof(echo)));
		WRITE_ONCE(idev->cnf.disable_ipv6, 0);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INDISCARDS) - x0, c.discards);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_ECHO_REPLY) - e0, c.replies);
	}
}

/* What the packets of the experimental protocol carried into pre-routing; they go no further. */
struct SumWatch {
	static inline u8 summed;
	static inline unsigned int len;
	static inline atomic_t seen;

	static unsigned int hook(void *, struct sk_buff *skb, const struct nf_hook_state *)
	{
		if (ipv6_hdr(skb)->nexthdr != TEST_PROTO)
			return NF_ACCEPT;
		summed = skb->ip_summed;
		len = skb->len;
		atomic_inc(&seen);
		return NF_DROP;
	}
};

/* An upper layer that notes whether a device's full sum covers exactly what it was given. */
struct SumProto {
	static constexpr u8 NUMBER = 251;
	static inline int seen, covers;

	static int rcv(struct sk_buff *skb)
	{
		seen++;
		if (skb->ip_summed == CHECKSUM_COMPLETE &&
		    csum_fold(skb->csum) == csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
			covers++;
		kfree_skb(skb);
		return 0;
	}
	static constexpr struct inet6_protocol proto = { .handler = rcv, .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL };
};

/*
 * A device's full receive checksum stays with a packet the input path
 * leaves whole; link-layer padding cut off past the payload length takes
 * it away, since the sum covered the padding too. An upper layer gets the
 * sum less the IPv6 header and the extension headers pulled off before it.
 */
void receive_checksum_follows_the_trim(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct nf_hook_ops ops = {};

	ops.hook = SumWatch::hook;
	ops.pf = NFPROTO_IPV6;
	ops.hooknum = NF_INET_PRE_ROUTING;
	ops.priority = NF_IP_PRI_FIRST;
	KTEST_ASSERT(t, nf_register_net_hook(net, &ops) == 0);
	static const struct {
		const char *name;
		u8 summed;
		unsigned int padding;
		u8 want;
	} cases[] = {
		{ "full sum, no padding", CHECKSUM_COMPLETE, 0, CHECKSUM_COMPLETE },
		{ "full sum, padding cut", CHECKSUM_COMPLETE, 6, CHECKSUM_NONE },
		{ "checked, padding cut", CHECKSUM_UNNECESSARY, 6, CHECKSUM_UNNECESSARY },
		{ "no sum, no padding", CHECKSUM_NONE, 0, CHECKSUM_NONE },
	};
	const u8 payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };

	for (const auto &c : cases) {
		struct sk_buff *skb = ip6_packet(net->loopback_dev, LO6, TEST_PROTO, payload, sizeof(payload));

		KTEST_ASSERT(t, skb);
		memset(skb_put(skb, c.padding), 0, c.padding);
		skb->ip_summed = c.summed;
		skb->csum = csum_partial(skb->data, (int)skb->len, 0);
		const int seen = atomic_read(&SumWatch::seen);

		rcv6(skb);
		KTEST_CASE_EQ(t, c.name, atomic_read(&SumWatch::seen) - seen, 1);
		KTEST_CASE_EQ(t, c.name, SumWatch::len, 40u + sizeof(payload));
		KTEST_CASE_EQ(t, c.name, SumWatch::summed, c.want);
	}
	nf_unregister_net_hook(net, &ops);
	KTEST_ASSERT(t, inet6_add_protocol(&SumProto::proto, SumProto::NUMBER) == 0);
	/* Behind a destination-options header of one PadN option. */
	const u8 hdrs[16] = { SumProto::NUMBER, 0, 1, 4, 0, 0, 0, 0, 's', 'u', 'm', 'm', 'e', 'd' };

	static const u8 firsts[] = { SumProto::NUMBER, IPPROTO_DSTOPTS };

	for (u8 first : firsts) {
		const unsigned int off = first == SumProto::NUMBER ? 8 : 0;
		struct sk_buff *skb = ip6_packet(net->loopback_dev, LO6, first, hdrs + off, sizeof(hdrs) - off);

		KTEST_ASSERT(t, skb);
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = csum_partial(skb->data, (int)skb->len, 0);
		SumProto::seen = SumProto::covers = 0;
		rcv6(skb);
		KTEST_CASE_EQ(t, off ? "no extension header" : "options before it", SumProto::seen, 1);
		KTEST_CASE_EQ(t, off ? "no extension header" : "options before it", SumProto::covers, 1);
	}
	KTEST_EXPECT_EQ(t, inet6_del_protocol(&SumProto::proto, SumProto::NUMBER), 0);
}

/* Counts the TCP segments from one port as they leave, and those of them that carry a hop-by-hop header. */
struct SegmentWatch {
	static inline atomic_t segs, segs_hop, fins, fins_hop;
	static inline u16 port;

	static unsigned int hook(void *, struct sk_buff *skb, const struct nf_hook_state *)
	{
		const int nh_off = skb_network_offset(skb);
		u8 nh = ipv6_hdr(skb)->nexthdr, b[14];
		unsigned int off = sizeof(struct ipv6hdr);
		const bool hop = nh == IPPROTO_HOPOPTS;

		if (hop) {
			if (skb_copy_bits(skb, nh_off + (int)off, b, 2))
				return NF_ACCEPT;
			nh = b[0];
			off += (b[1] + 1U) * 8;
		}
		if (nh != IPPROTO_TCP || skb_copy_bits(skb, nh_off + (int)off, b, 14) || (b[0] << 8 | b[1]) != port)
			return NF_ACCEPT;
		atomic_inc(&segs);
		if (hop)
			atomic_inc(&segs_hop);
		if (b[13] & 0x01) {
			atomic_inc(&fins);
			if (hop)
				atomic_inc(&fins_hop);
		}
		return NF_ACCEPT;
	}
};

/* A connection's sticky headers go with every segment it sends, the FIN sent after the close among them. */
void sticky_headers_outlive_the_close(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *lsn, *cli, *srv = nullptr;
	struct sockaddr_in6 sin = {};

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = LO6;
	sin.sin6_port = __builtin_bswap16(47101);
	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_STREAM, IPPROTO_TCP, &lsn) == 0);
	KTEST_ASSERT(t, kernel_bind(lsn, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0);
	KTEST_ASSERT(t, kernel_listen(lsn, 4) == 0);
	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_STREAM, IPPROTO_TCP, &cli) == 0);
	/* A hop-by-hop header of one PadN option. */
	u8 hop[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };

	KTEST_ASSERT(t, kernel_setsockopt(cli, SOL_IPV6, IP6_OPT_HOPOPTS, reinterpret_cast<char *>(hop), sizeof(hop)) ==
				0);
	KTEST_ASSERT(t, kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	KTEST_ASSERT(t, kernel_accept(lsn, &srv, 0) == 0);
	struct nf_hook_ops ops = {};

	ops.hook = SegmentWatch::hook;
	ops.pf = NFPROTO_IPV6;
	ops.hooknum = NF_INET_LOCAL_OUT;
	SegmentWatch::port = __builtin_bswap16(inet_sk(cli->sk)->inet_sport);
	atomic_set(&SegmentWatch::segs, 0);
	atomic_set(&SegmentWatch::segs_hop, 0);
	atomic_set(&SegmentWatch::fins, 0);
	atomic_set(&SegmentWatch::fins_hop, 0);
	KTEST_ASSERT(t, nf_register_net_hook(net, &ops) == 0);
	char data[8] = "sticky";
	struct kvec v = { data, sizeof(data) };
	struct msghdr mh = {};

	KTEST_EXPECT_EQ(t, kernel_sendmsg(cli, &mh, &v, 1, sizeof(data)), (int)sizeof(data));
	sock_release(cli);
	KTEST_EXPECT(t, wait_until([] { return atomic_read(&SegmentWatch::fins) > 0; }));
	nf_unregister_net_hook(net, &ops);
	KTEST_EXPECT(t, atomic_read(&SegmentWatch::segs) >= 2);
	KTEST_EXPECT_EQ(t, atomic_read(&SegmentWatch::segs_hop), atomic_read(&SegmentWatch::segs));
	KTEST_EXPECT_EQ(t, atomic_read(&SegmentWatch::fins_hop), atomic_read(&SegmentWatch::fins));
	sock_release(srv);
	sock_release(lsn);
}

/* Neighbour advertisements: one nobody asked for makes no entry; a solicitation for an own address is answered. */
void neighbour_messages(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct {
		struct nd_msg m;
		u8 opt[8];
	} msg = {};
	const struct in6_addr target = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x42);

	msg.m.icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
	msg.m.icmph.icmp6_dataun.un_data8[0] = ND_NA_SOLICITED | ND_NA_OVERRIDE;
	msg.m.target = target;
	auto send = [&](unsigned int len, u8 hlim) {
		struct sk_buff *skb = ip6_packet(lo, LO6, IPPROTO_ICMPV6, reinterpret_cast<u8 *>(&msg), len);

		ipv6_hdr(skb)->hop_limit = hlim;
		auto *ih = reinterpret_cast<u8 *>(ipv6_hdr(skb) + 1);

		icmp6_csum(ih, len, false);
		rcv6(skb);
	};
	send(sizeof(msg.m), 255);
	/*
	 * Not on any device of the namespace (the table's total is no measure:
	 * other namespaces' entries come and go meanwhile).
	 */
	struct neighbour *made = neigh_lookup_nodev(&nd_tbl, net, &target);
	KTEST_EXPECT(t, !made);
	if (made)
		neigh_release(made);

	/* A solicitation for ::1 is answered; one with a hop limit below 255 came through a router and is not. */
	long na0 = icmp6out(net, NDISC_NEIGHBOUR_ADVERTISEMENT);

	msg.m.icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
	msg.m.icmph.icmp6_dataun.un_data8[0] = 0;
	msg.m.target = LO6;
	send(sizeof(msg.m), 64);
	KTEST_EXPECT_EQ(t, icmp6out(net, NDISC_NEIGHBOUR_ADVERTISEMENT) - na0, 0);
	send(sizeof(msg.m), 255);
	KTEST_EXPECT_EQ(t, icmp6out(net, NDISC_NEIGHBOUR_ADVERTISEMENT) - na0, 1);
	/* A source link-layer option of the wrong size makes the message malformed. */
	msg.opt[0] = ND_OPT_SOURCE_LL_ADDR;
	msg.opt[1] = 1;
	send(sizeof(msg.m) + 4, 255);
	KTEST_EXPECT_EQ(t, icmp6out(net, NDISC_NEIGHBOUR_ADVERTISEMENT) - na0, 1);
}

/* The link-layer address of an IPv6 group by link type, and where a link type has none. */
void multicast_link_addresses(struct ktest *t)
{
	static struct net_device dev;
	const struct in6_addr solicited = A6(0xff02, 0, 0, 0, 0, 1, 0xff00, 1);
	const struct in6_addr mapped = A6(0, 0, 0, 0, 0, 0xffff, 0xe000, 0x0105);
	static const struct {
		const char *name;
		unsigned short type;
		bool mapped_group;
		u8 broadcast[20];
		int dir, err, len;
		u8 want[20];
	} rows[] = {
		{ "Ethernet", 1, false, {}, 0, 0, 6, { 0x33, 0x33, 0xff, 0, 0, 1 } },
		{ "FDDI", 774, false, {}, 0, 0, 6, { 0x33, 0x33, 0xff, 0, 0, 1 } },
		{ "ARCnet", 7, false, {}, 0, 0, 1, { 0 } },
		{ "InfiniBand", 32, false, { 0, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0x80, 0x01 }, 0, 0, 20,
		  { 0, 0xff, 0xff, 0xff, 0xff, 0x12, 0x60, 0x1b, 0x80, 0x01, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 1 } },
		{ "GRE with a far end", 778, false, { 192, 0, 2, 7 }, 0, 0, 4, { 192, 0, 2, 7 } },
		{ "GRE, a mapped group", 778, true, {}, 0, 0, 4, { 0xe0, 0, 1, 5 } },
		{ "GRE, no IPv4 address", 778, false, {}, 0, -EINVAL, 0, {} },
		{ "other link, resolving", 65534, false, { 0xaa, 0xbb }, 1, 0, 2, { 0xaa, 0xbb } },
		{ "other link, a filter entry", 65534, false, { 0xaa, 0xbb }, 0, -EINVAL, 0, {} },
	};
	for (const auto &c : rows) {
		char buf[32] = {};

		dev.type = c.type;
		dev.addr_len = (unsigned char)(c.type == 65534 ? 2 : c.type == 32 ? 20 : c.type == 778 ? 4 : 6);
		memset(dev.broadcast, 0, sizeof(dev.broadcast));
		memcpy(dev.broadcast, c.broadcast, sizeof(c.broadcast));
		KTEST_CASE_EQ(t, c.name, ndisc_mc_map(c.mapped_group ? &mapped : &solicited, buf, &dev, c.dir), c.err);
		if (!c.err)
			KTEST_CASE_EQ(t, c.name, memcmp(buf, c.want, (size_t)c.len), 0);
	}
}

/* Code outside IPv6 reaches it through the stub: a route to ::1, a group joined and left, the neighbour table. */
void stub_reaches_ipv6(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net() && ipv6_stub);
	struct net *net = tn.net();
	struct dst_entry *dst = nullptr;
	struct flowi6 fl6 = {};

	fl6.daddr = LO6;
	KTEST_EXPECT_EQ(t, ipv6_stub->ipv6_dst_lookup(net, nullptr, &dst, &fl6), 0);
	KTEST_EXPECT(t, dst && dst->dev == net->loopback_dev && ipv6_addr_equal(&fl6.saddr, &LO6));
	if (dst)
		dst_release(dst);
	KTEST_EXPECT(t, ipv6_stub->nd_tbl == &nd_tbl);
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	const struct in6_addr group = A6(0xff02, 0, 0, 0, 0, 0, 0, 0x77);
	int lo = net->loopback_dev->ifindex;
	{
		RtnlGuard g;
		static const struct {
			const char *name;
			bool join;
			int err;
		} steps[] = {
			{ "join", true, 0 }, { "join again", true, -EADDRINUSE }, { "leave", false, 0 },
			{ "leave again", false, -EADDRNOTAVAIL },
		};
		for (const auto &c : steps) {
			int r = c.join ? ipv6_stub->ipv6_sock_mc_join(sock->sk, lo, &group)
				       : ipv6_stub->ipv6_sock_mc_drop(sock->sk, lo, &group);

			KTEST_CASE_EQ(t, c.name, r, c.err);
			KTEST_CASE_EQ(t, c.name, ipv6_chk_mcast_addr(net->loopback_dev, &group, nullptr), c.join);
		}
	}
	sock_release(sock);
}

/* ---- neighbour discovery between two namespaces ---- */

/* The flags of addr on dev, or -1 when it has no such address. */
long addr_flags(struct net *net, const struct in6_addr &addr, struct net_device *dev)
{
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &addr, dev, 1);

	if (!ifp)
		return -1;
	long flags = ifp->flags;

	in6_ifa_put(ifp);
	return flags;
}

/* How fast a pair's devices probe: applied to each before it comes up. */
struct Nd6Knobs {
	int dad_transmits, retrans;
	bool unconfigured;

	static void apply(struct net_device *d, void *arg)
	{
		auto *k = static_cast<Nd6Knobs *>(arg);
		struct inet6_dev *idev = __in6_dev_get(d);

		if (!idev) {
			k->unconfigured = true;
			return;
		}
		idev->cnf.dad_transmits = k->dad_transmits;
		idev->cnf.rtr_solicit_delay = 0;
		idev->cnf.rtr_solicits = 0;
		NEIGH_VAR(idev->nd_parms, RETRANS_TIME) = k->retrans;
	}
};

/*
 * np0 in one namespace, np1 in another, up: each has only its link-local
 * address. Probes start at once, 100 ms apart unless told otherwise; with settle the
 * link-local addresses have passed duplicate address detection.
 */
class [[nodiscard]] Pair6 : private Nd6Knobs, public LinkPair<> {
public:
	explicit Pair6(bool settle = true, int dad_transmits = 1, int retrans = HZ / 10)
		: Nd6Knobs{ dad_transmits, retrans, false },
		  LinkPair("np0", "np1", 0x31, 0, 0, 0, Nd6Knobs::apply, static_cast<Nd6Knobs *>(this))
	{
		if (!LinkPair::ok() || unconfigured)
			return;
		if (settle) {
			for (int i = 0; i < 2; i++) {
				const struct in6_addr ll = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, (u16)(0x31 + i));

				if (!wait_until([&] { return ipv6_chk_addr(net(i), &ll, dev[i], 1) == 1; }))
					return;
			}
		}
		ok_ = true;
	}
	bool ok() const { return ok_; }

private:
	bool ok_ = false;
};

struct socket *udp6_socket(struct net *net, const struct in6_addr &addr, int scope, u16 port)
{
	struct socket *sock;
	struct sockaddr_in6 sin = {};

	if (sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sin.sin6_family = AF_INET6;
	sin.sin6_addr = addr;
	sin.sin6_port = __builtin_bswap16(port);
	sin.sin6_scope_id = (u32)scope;
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int udp6_send(struct socket *sock, const struct in6_addr &to, int scope, u16 port, const char *text)
{
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<char *>(text), strlen(text) };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = to;
	sin.sin6_port = __builtin_bswap16(port);
	sin.sin6_scope_id = (u32)scope;
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, v.iov_len);
}

/* Wait for a datagram (bounded: a lost one fails the case instead of hanging it). */
int udp6_recv(struct socket *sock, char *buf, size_t len)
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

/*
 * The header items a receiver asked for are found by walking the chain up
 * to the last one input looked at: a fragment header on the way is 8 bytes
 * long whatever its reserved byte holds (it is not a length).
 */
void received_options_behind_a_fragment_header(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr u16 port = 5741;
	struct socket *sock = udp6_socket(net, LO6, 0, port);

	KTEST_ASSERT(t, sock);
	int one = 1;

	KTEST_ASSERT(t, kernel_setsockopt(sock, SOL_IPV6, IP6_OPT_RECVDSTOPTS, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	static const struct {
		const char *name;
		u8 reserved;
	} cases[] = {
		{ "atomic fragment, reserved byte 0", 0 },
		{ "atomic fragment, reserved byte 0x5a", 0x5a },
	};
	for (const auto &c : cases) {
		/* Atomic fragment header, destination options with a PadN, then UDP carrying "x". */
		u8 hdrs[25] = { IPPROTO_DSTOPTS, c.reserved, 0, 0, 0, 0, 0, 7,
				IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0,
				0x16, 0x6d, (u8)(port >> 8), (u8)port, 0, 9, 0, 0, 'x' };
		u8 *udp = hdrs + 16;
		__sum16 sum = csum_ipv6_magic(&LO6, &LO6, 9, IPPROTO_UDP, csum_partial(udp, 9, 0));

		if (!sum)
			sum = (__sum16)0xffff;
		memcpy(udp + 6, &sum, sizeof(sum));
		struct sk_buff *skb = ip6_packet(net->loopback_dev, LO6, IPPROTO_FRAGMENT, hdrs, sizeof(hdrs));

		KTEST_ASSERT(t, skb);
		rcv6(skb);
		u64 cbuf[8];
		char buf[8];
		struct msghdr m;
		int items = 0;

		KTEST_CASE_EQ(t, c.name, recv_with_control(sock, buf, sizeof(buf), cbuf, sizeof(cbuf), 0, &m), 1);
		for (struct cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm))
			if (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IP6_OPT_DSTOPTS &&
			    cm->cmsg_len == CMSG_LEN(8) && !memcmp(CMSG_DATA(cm), hdrs + 8, 8))
				items++;
		KTEST_CASE_EQ(t, c.name, items, 1);
	}
	sock_release(sock);
}

void nd_between_namespaces(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	/* The EUI-64 link-local addresses of 02:00:00:00:00:31 and :32. */
	const struct in6_addr LL0 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x31);
	const struct in6_addr LL1 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x32);
	int if0 = lp.dev[0]->ifindex, if1 = lp.dev[1]->ifindex;

	KTEST_EXPECT_EQ(t, ipv6_chk_addr(lp.net(0), &LL0, lp.dev[0], 1), 1);
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(lp.net(1), &LL1, lp.dev[1], 1), 1);
	struct socket *s0 = udp6_socket(lp.net(0), LL0, if0, 6001);
	struct socket *s1 = udp6_socket(lp.net(1), A6(0), 0, 6002);

	KTEST_ASSERT(t, s0 && s1);
	long ns0 = icmp6out(lp.net(0), NDISC_NEIGHBOUR_SOLICITATION);
	long ns1 = icmp6out(lp.net(1), NDISC_NEIGHBOUR_SOLICITATION);
	long na1 = icmp6out(lp.net(1), NDISC_NEIGHBOUR_ADVERTISEMENT);
	char buf[32] = {};

	/* The first datagram waits in the entry's queue while the solicitation goes out and the answer comes back. */
	KTEST_EXPECT_EQ(t, udp6_send(s0, LL1, if0, 6002, "hello6"), 6);
	KTEST_EXPECT_EQ(t, udp6_recv(s1, buf, sizeof(buf)), 6);
	KTEST_EXPECT_EQ(t, memcmp(buf, "hello6", 6), 0);
	KTEST_EXPECT_EQ(t, icmp6out(lp.net(0), NDISC_NEIGHBOUR_SOLICITATION) - ns0, 1);
	KTEST_EXPECT_EQ(t, icmp6out(lp.net(1), NDISC_NEIGHBOUR_ADVERTISEMENT) - na1, 1);
	/* The answer needs no solicitation: the solicitor's entry was learnt from its solicitation. */
	KTEST_EXPECT_EQ(t, udp6_send(s1, LL0, if1, 6001, "back"), 4);
	KTEST_EXPECT_EQ(t, udp6_recv(s0, buf, sizeof(buf)), 4);
	KTEST_EXPECT_EQ(t, icmp6out(lp.net(1), NDISC_NEIGHBOUR_SOLICITATION) - ns1, 0);

	struct neighbour *n0 = neigh_lookup(&nd_tbl, &LL1, lp.dev[0]);
	struct neighbour *n1 = neigh_lookup(&nd_tbl, &LL0, lp.dev[1]);

	KTEST_ASSERT(t, n0 && n1);
	KTEST_EXPECT(t, n0->nud_state & NUD_REACHABLE);
	KTEST_EXPECT_EQ(t, memcmp(n0->ha, lp.dev[1]->dev_addr, ETH_ALEN), 0);
	KTEST_EXPECT(t, n1->nud_state & (NUD_STALE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE));
	KTEST_EXPECT_EQ(t, memcmp(n1->ha, lp.dev[0]->dev_addr, ETH_ALEN), 0);
	neigh_release(n0);
	neigh_release(n1);
	/* And as the neighbour dump `ip -6 neigh` asks for shows it: reachable, with np1's link-layer address. */
	struct {
		struct nlmsghdr h;
		struct ndmsg m;
	} dump = {};
	int state = -1;
	bool lladdr_ok = false;

	dump.h.nlmsg_len = sizeof(dump);
	dump.h.nlmsg_type = RTM_GETNEIGH;
	dump.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	dump.m.ndm_family = AF_INET6;
	KTEST_EXPECT_EQ(t, rtnl_exchange(lp.net(0), &dump, sizeof(dump), [&](const struct nlmsghdr *h) {
		auto *ndm = static_cast<const struct ndmsg *>(NLMSG_DATA(h));

		if (h->nlmsg_type != RTM_NEWNEIGH || ndm->ndm_family != AF_INET6 || ndm->ndm_ifindex != if0)
			return;
		const struct nlattr *dst = nlmsg_find_attr(h, sizeof(*ndm), NDA_DST);
		const struct nlattr *ll = nlmsg_find_attr(h, sizeof(*ndm), NDA_LLADDR);

		if (!dst || nla_len(dst) != sizeof(LL1) || memcmp(nla_data(dst), &LL1, sizeof(LL1)))
			return;
		state = ndm->ndm_state;
		lladdr_ok = ll && nla_len(ll) == ETH_ALEN && !memcmp(nla_data(ll), lp.dev[1]->dev_addr, ETH_ALEN);
	}), 0);
	KTEST_EXPECT_EQ(t, state, (int)NUD_REACHABLE);
	KTEST_EXPECT(t, lladdr_ok);
	/* Taking the device down flushes its entries and its addresses. */
	{
		RtnlGuard g;
		dev_close(lp.dev[0]);
	}
	KTEST_EXPECT(t, !neigh_lookup(&nd_tbl, &LL1, lp.dev[0]));
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(lp.net(0), &LL0, nullptr, 0), 0);
	sock_release(s0);
	sock_release(s1);
}

/* ---- duplicate address detection and router advertisements ---- */

constexpr struct in6_addr PLL0 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x31);
constexpr struct in6_addr PLL1 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x32);

void dad_tentative_then_usable(struct ktest *t)
{
	/* The first row probes slowly enough to be seen tentative. */
	static const struct {
		const char *name;
		int transmits;
		int retrans;
		long sent; /* probes: a byte's worth at most */
	} cases[] = {
		{ "one probe", 1, 2 * HZ, 1 },
		{ "three probes", 3, HZ / 10, 3 },
		{ "no probes", 0, HZ / 10, 0 },
		{ "256 probes asked for", 256, HZ / 100, 255 },
		{ "a negative count", -1, HZ / 10, 0 },
	};

	for (const auto &c : cases) {
		Pair6 lp(false, c.transmits, c.retrans);

		KTEST_ASSERT(t, lp.ok());
		struct net *net = lp.net(0);
		struct in6_addr saddr;

		if (c.retrans > HZ) {
			long f = addr_flags(net, PLL0, lp.dev[0]);

			KTEST_CASE_EQ(t, c.name, f >= 0 && (f & IFA6F_TENTATIVE), true);
			KTEST_CASE_EQ(t, c.name, ipv6_chk_addr(net, &PLL0, lp.dev[0], 1), 0);
			KTEST_CASE_EQ(t, c.name, ipv6_dev_get_saddr(net, lp.dev[0], &PLL1, 0, &saddr), -EADDRNOTAVAIL);
		}
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return ipv6_chk_addr(net, &PLL0, lp.dev[0], 1) == 1; }), true);
		KTEST_CASE_EQ(t, c.name, addr_flags(net, PLL0, lp.dev[0]) & (IFA6F_TENTATIVE | IFA6F_DADFAILED), 0L);
		/* Probes are solicitations from :: and nothing else solicits here. */
		KTEST_CASE_EQ(t, c.name, icmp6out(net, NDISC_NEIGHBOUR_SOLICITATION), c.sent);
		KTEST_CASE_EQ(t, c.name, ipv6_dev_get_saddr(net, lp.dev[0], &PLL1, 0, &saddr), 0);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&saddr, &PLL0), true);
	}
}

void dad_duplicate_fails(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	/* Probes that last: the conflict always comes while the address is being probed. */
	NEIGH_VAR(__in6_dev_get(lp.dev[0])->nd_parms, RETRANS_TIME) = 10 * HZ;
	static const struct {
		const char *name;
		u16 last;
		bool permanent;
		bool owner; /* np1 has it already, else np1 probes for it too */
	} cases[] = {
		{ "the owner answers the probe", 1, true, true },
		{ "a rival probes for it", 2, true, false },
		{ "a learned address that loses goes", 3, false, true },
	};

	for (const auto &c : cases) {
		const struct in6_addr addr = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, c.last);
		struct inet6_ifaddr *ifp;

		if (c.owner) {
			RtnlGuard g;
			struct inet6_ifaddr *o = ipv6_add_addr(__in6_dev_get(lp.dev[1]), &addr, nullptr, 64,
							       ipv6_addr_scope(&addr), IFA6F_PERMANENT | IFA6F_NODAD,
							       0xffffffffU, 0xffffffffU);

			KTEST_ASSERT(t, !IS_ERR(o));
			addrconf_dad_start(o);
			in6_ifa_put(o);
		}
		KTEST_CASE_EQ(t, c.name, !c.owner || wait_until([&] {
			return ipv6_chk_addr(lp.net(1), &addr, lp.dev[1], 1) == 1;
		}), true);
		{
			RtnlGuard g;
			u32 lft = c.permanent ? 0xffffffffU : 600;

			ifp = ipv6_add_addr(__in6_dev_get(lp.dev[0]), &addr, nullptr, 64, ipv6_addr_scope(&addr),
					    c.permanent ? IFA6F_PERMANENT : 0, lft, lft);
			KTEST_ASSERT(t, !IS_ERR(ifp));
			addrconf_dad_start(ifp);
		}
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return ifp->state != INET6_IFADDR_STATE_PREDAD; }), true);
		if (!c.owner) {
			struct in6_addr sol, any = {};

			addrconf_addr_solict_mult(&addr, &sol);
			ndisc_send_ns(lp.dev[1], &addr, &sol, &any);
		}
		KTEST_CASE_EQ(t, c.name, wait_until([&] {
			return (ifp->flags & IFA6F_DADFAILED) || ifp->state == INET6_IFADDR_STATE_DEAD;
		}), true);
		if (c.permanent) {
			KTEST_CASE_EQ(t, c.name, addr_flags(lp.net(0), addr, lp.dev[0]) & (IFA6F_TENTATIVE | IFA6F_DADFAILED),
				      (long)(IFA6F_TENTATIVE | IFA6F_DADFAILED));
		} else {
			/* Marked failed first, then deleted by the same work: wait for the deletion. */
			KTEST_CASE_EQ(t, c.name, wait_until([&] { return addr_flags(lp.net(0), addr, lp.dev[0]) == -1L; }),
				      true);
		}
		KTEST_CASE_EQ(t, c.name, ipv6_chk_addr(lp.net(0), &addr, lp.dev[0], 1), 0);
		/* The owner keeps its address. */
		KTEST_CASE_EQ(t, c.name, !c.owner || ipv6_chk_addr(lp.net(1), &addr, lp.dev[1], 1) == 1, true);
		{
			RtnlGuard g;

			if (ifp->state != INET6_IFADDR_STATE_DEAD) {
				in6_ifa_hold(ifp);
				ipv6_del_addr(ifp);
			}
		}
		in6_ifa_put(ifp);
	}
}

/* A router advertisement's body; what a case changes is applied on top. */
struct ra_body {
	u8 b[96];
	unsigned int len;
};

constexpr struct in6_addr RA_PREFIX = A6(0x2001, 0xdb8, 1, 0);
constexpr struct in6_addr RA_ADDR0 = A6(0x2001, 0xdb8, 1, 0, 0, 0xff, 0xfe00, 0x31);

/* Router lifetime, then one prefix option (flags, lengths and lifetimes) and np1's link-layer address. */
ra_body make_ra(u16 router_lft, u8 plen, u8 pflags, u32 valid, u32 preferred, const struct in6_addr &prefix,
		const u8 *mac)
{
	ra_body r = {};
	u8 *p = r.b;

	p[0] = NDISC_ROUTER_ADVERTISEMENT;
	p[4] = 64;
	p[6] = (u8)(router_lft >> 8);
	p[7] = (u8)router_lft;
	p += 16;
	p[0] = 3;
	p[1] = 4;
	p[2] = plen;
	p[3] = pflags;
	for (int i = 0; i < 4; i++) {
		p[4 + i] = (u8)(valid >> (24 - 8 * i));
		p[8 + i] = (u8)(preferred >> (24 - 8 * i));
	}
	memcpy(p + 16, &prefix, 16);
	p += 32;
	p[0] = ND_OPT_SOURCE_LL_ADDR;
	p[1] = 1;
	memcpy(p + 2, mac, ETH_ALEN);
	r.len = 16 + 32 + 8;
	return r;
}

/* An ND message as received on dev, from saddr to ff02::1 with the given hop limit; handled before it returns. */
void nd_receive(struct net_device *dev, const struct in6_addr &saddr, u8 hop, const u8 *msg, unsigned int len,
		bool corrupt)
{
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	struct sk_buff *skb = ip6_packet(dev, saddr, IPPROTO_ICMPV6, msg, len);

	if (!skb)
		return;
	auto *h = ipv6_hdr(skb);
	auto *ih = reinterpret_cast<struct icmp6hdr *>(h + 1);

	h->hop_limit = hop;
	h->daddr = all_nodes;
	skb->pkt_type = PACKET_MULTICAST;
	ih->icmp6_cksum = 0;
	ih->icmp6_cksum = csum_ipv6_magic(&saddr, &all_nodes, len, IPPROTO_ICMPV6,
					  csum_partial(ih, (int)len, 0));
	if (corrupt)
		ih->icmp6_cksum ^= 0x0101;
	rcv6(skb);
}

/*
 * The receive switches of a device: unsolicited advertisements ignored,
 * reassembled neighbour messages refused, unicast packets that came in
 * link-layer multicast frames dropped; each only while it is on.
 */
void neighbour_discovery_switches(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	const struct in6_addr LL0 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x31);
	const struct in6_addr LL1 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x32);
	struct inet6_dev *idev0 = __in6_dev_get(lp.dev[0]);
	struct socket *s0 = udp6_socket(lp.net(0), LL0, lp.dev[0]->ifindex, 6011);
	struct socket *s1 = udp6_socket(lp.net(1), A6(0), 0, 6012);
	char buf[16];

	KTEST_ASSERT(t, s0 && s1 && idev0);
	/* An entry for the peer, learnt by resolving it. */
	KTEST_EXPECT_EQ(t, udp6_send(s0, LL1, lp.dev[0]->ifindex, 6012, "nd"), 2);
	KTEST_EXPECT_EQ(t, udp6_recv(s1, buf, sizeof(buf)), 2);
	sock_release(s0);
	sock_release(s1);
	struct neighbour *n = neigh_lookup(&nd_tbl, &LL1, lp.dev[0]);

	KTEST_ASSERT(t, n);
	static const u8 moved[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x99 };
	struct {
		struct nd_msg m;
		u8 opt[8];
	} na = {};
	na.m.icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
	na.m.icmph.icmp6_dataun.un_data8[0] = ND_NA_OVERRIDE; /* not solicited */
	na.m.target = LL1;
	na.opt[0] = ND_OPT_TARGET_LL_ADDR;
	na.opt[1] = 1;
	memcpy(na.opt + 2, moved, ETH_ALEN);
	static const struct {
		const char *name;
		int drop;
		bool taken;
	} unsolicited[] = {
		{ "unsolicited advertisement ignored", 1, false },
		{ "unsolicited advertisement taken", 0, true },
	};
	for (const auto &c : unsolicited) {
		idev0->cnf.drop_unsolicited_na = c.drop;
		nd_receive(lp.dev[0], LL1, 255, reinterpret_cast<const u8 *>(&na), sizeof(na), false);
		KTEST_CASE_EQ(t, c.name, memcmp(n->ha, moved, ETH_ALEN) == 0, c.taken);
	}
	idev0->cnf.drop_unsolicited_na = 0;
	neigh_release(n);

	/* A solicitation for ::1 handed to neighbour discovery as if reassembled from fragments. */
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct inet6_dev *idev = __in6_dev_get(lo);

	KTEST_ASSERT(t, idev);
	struct nd_msg ns = {};
	ns.icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
	ns.target = LO6;
	static const struct {
		const char *name;
		bool fragmented;
		int suppress;
		long answers;
	} frags[] = {
		{ "whole solicitation answered", false, 1, 1 },
		{ "reassembled solicitation refused", true, 1, 0 },
		{ "reassembled solicitation answered when allowed", true, 0, 1 },
	};
	for (const auto &c : frags) {
		struct sk_buff *skb = ip6_packet(lo, LO6, IPPROTO_ICMPV6, reinterpret_cast<const u8 *>(&ns), sizeof(ns));

		KTEST_ASSERT(t, skb);
		ipv6_hdr(skb)->hop_limit = 255;
		skb_pull(skb, sizeof(struct ipv6hdr));
		skb_reset_transport_header(skb);
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		IP6CB(skb)->iif = lo->ifindex;
		if (c.fragmented)
			IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
		idev->cnf.suppress_frag_ndisc = c.suppress;
		long na0 = icmp6out(net, NDISC_NEIGHBOUR_ADVERTISEMENT);

		local_bh_disable();
		ndisc_rcv(skb);
		local_bh_enable();
		kfree_skb(skb);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, NDISC_NEIGHBOUR_ADVERTISEMENT) - na0, c.answers);
	}
	idev->cnf.suppress_frag_ndisc = 1;

	/* A unicast packet to ::1 that came in a link-layer multicast or broadcast frame. */
	static const u8 payload[8] = {};
	static const struct {
		const char *name;
		int drop;
		unsigned char pkt_type;
		long hdr_errors;
	} l2[] = {
		{ "multicast frame kept", 0, PACKET_MULTICAST, 0 },
		{ "multicast frame dropped", 1, PACKET_MULTICAST, 1 },
		{ "broadcast frame dropped", 1, PACKET_BROADCAST, 1 },
		{ "unicast frame kept", 1, PACKET_HOST, 0 },
	};
	for (const auto &c : l2) {
		struct sk_buff *skb = ip6_packet(lo, LO6, IPPROTO_NONE, payload, sizeof(payload));

		KTEST_ASSERT(t, skb);
		skb->pkt_type = c.pkt_type;
		idev->cnf.drop_unicast_in_l2_multicast = c.drop;
		long h0 = ip6stat(net, IPSTATS_MIB_INHDRERRORS);

		rcv6(skb);
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INHDRERRORS) - h0, c.hdr_errors);
	}
	idev->cnf.drop_unicast_in_l2_multicast = 0;
}

bool has_dflt_router(struct net *net, struct net_device *dev, const struct in6_addr &gw)
{
	struct rt6_info *rt = rt6_get_dflt_router(net, &gw, dev);

	if (rt)
		ip6_rt_put(rt);
	return rt != nullptr;
}

bool has_prefix_route(struct net_device *dev, const struct in6_addr &pfx, int plen)
{
	struct rt6_info *rt = addrconf_get_prefix_route(&pfx, plen, dev, RT6F_ADDRCONF | RT6F_PREFIX_RT, 0);

	if (rt)
		ip6_rt_put(rt);
	return rt != nullptr;
}

void advertisement_configures_address(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	/* From np1 over the link, as its router would. */
	auto advertise = [&](ra_body r) {
		return icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, r.b, (int)r.len);
	};

	KTEST_EXPECT_EQ(t, advertise(make_ra(1800, 64, 0xc0, 86400, 14400, RA_PREFIX, lp.dev[1]->dev_addr)), 0);
	KTEST_ASSERT(t, wait_until([&] { return ipv6_chk_addr(net0, &RA_ADDR0, dev0, 1) == 1; }));
	{
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net0, &RA_ADDR0, dev0, 1);

		KTEST_ASSERT(t, ifp);
		KTEST_EXPECT_EQ(t, ifp->prefix_len, 64U);
		KTEST_EXPECT_EQ(t, ifp->valid_lft, 86400U);
		KTEST_EXPECT_EQ(t, ifp->prefered_lft, 14400U);
		KTEST_EXPECT_EQ(t, ifp->flags & (IFA6F_PERMANENT | IFA6F_TENTATIVE), 0U);
		in6_ifa_put(ifp);
	}
	KTEST_EXPECT(t, has_prefix_route(dev0, RA_PREFIX, 64));
	KTEST_EXPECT(t, has_dflt_router(net0, dev0, PLL1));
	/* Off-link destinations now go through the router. */
	const struct in6_addr far = A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1);
	struct rt6_info *rt = rt6_lookup(net0, &far, nullptr, 0, 0);

	KTEST_ASSERT(t, rt);
	KTEST_EXPECT(t, (rt->rt6i_flags & RT6F_GATEWAY) && ipv6_addr_equal(&rt->rt6i_gateway, &PLL1));
	ip6_rt_put(rt);
	{
		struct neighbour *n = neigh_lookup(&nd_tbl, &PLL1, dev0);

		KTEST_ASSERT(t, n);
		KTEST_EXPECT(t, (n->flags & NTF_ROUTER) != 0);
		KTEST_EXPECT_EQ(t, memcmp(n->ha, lp.dev[1]->dev_addr, ETH_ALEN), 0);
		neigh_release(n);
	}
	/* A shorter valid lifetime cuts what is left to two hours, not below. */
	KTEST_EXPECT_EQ(t, advertise(make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, lp.dev[1]->dev_addr)), 0);
	KTEST_EXPECT(t, wait_until([&] {
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net0, &RA_ADDR0, dev0, 1);
		bool done = ifp && ifp->prefered_lft == 300;

		if (ifp) {
			done = done && ifp->valid_lft == 7200;
			in6_ifa_put(ifp);
		}
		return done;
	}));
	/* Router lifetime 0 and valid lifetime 0: the default route and the prefix route go. */
	KTEST_EXPECT_EQ(t, advertise(make_ra(0, 64, 0xc0, 0, 0, RA_PREFIX, lp.dev[1]->dev_addr)), 0);
	KTEST_EXPECT(t, wait_until([&] {
		return !has_dflt_router(net0, dev0, PLL1) && !has_prefix_route(dev0, RA_PREFIX, 64);
	}));
}

void malformed_advertisements(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	const u8 *mac = lp.dev[1]->dev_addr;
	const struct in6_addr global_src = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x99);
	const struct in6_addr ll_prefix = A6(0xfe80), mc_prefix = A6(0xff02);
	enum Edit { none, zero_opt_len, opt_past_end, short_prefix_opt, bad_sllao };
	struct Case {
		const char *name;
		ra_body ra;
		Edit edit;
		const struct in6_addr *src;
		u8 hop;
		bool corrupt;
		bool router; /* the advertisement is otherwise sound: its default route is made */
	};
	const Case cases[] = {
		{ "source not link-local", make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac), none, &global_src, 255, false, false },
		{ "hop limit 254", make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac), none, &PLL1, 254, false, false },
		{ "bad checksum", make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac), none, &PLL1, 255, true, false },
		{ "option of length 0", make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac), zero_opt_len, &PLL1, 255, false, false },
		{ "option past the end", make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac), opt_past_end, &PLL1, 255, false, false },
		{ "prefix option of 24 bytes", make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac), short_prefix_opt, &PLL1, 255, false, true },
		{ "preferred above valid", make_ra(1800, 64, 0xc0, 300, 600, RA_PREFIX, mac), none, &PLL1, 255, false, true },
		{ "prefix length 48, autonomous only", make_ra(1800, 48, 0x40, 600, 300, RA_PREFIX, mac), none, &PLL1, 255, false, true },
		{ "link-local prefix", make_ra(1800, 64, 0xc0, 600, 300, ll_prefix, mac), none, &PLL1, 255, false, true },
		{ "multicast prefix", make_ra(1800, 64, 0xc0, 600, 300, mc_prefix, mac), none, &PLL1, 255, false, true },
		{ "valid lifetime 0", make_ra(1800, 64, 0xc0, 0, 0, RA_PREFIX, mac), none, &PLL1, 255, false, true },
		{ "source link-layer option of 16 bytes", make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac), bad_sllao, &PLL1, 255, false, true },
	};
	int addrs = ipv6_count_addresses(__in6_dev_get(dev0));

	for (const auto &c0 : cases) {
		Case c = c0;
		u8 *pio = c.ra.b + 16, *sllao = c.ra.b + 48;

		switch (c.edit) {
		case zero_opt_len:
			sllao[1] = 0;
			break;
		case opt_past_end:
			sllao[1] = 2;
			break;
		case short_prefix_opt:
			/* Three 8-byte units: the prefix's last 8 bytes are gone. */
			pio[1] = 3;
			memmove(pio + 24, sllao, 8);
			c.ra.len -= 8;
			break;
		case bad_sllao:
			sllao[1] = 2;
			c.ra.len += 8;
			break;
		case none:
			break;
		}
		nd_receive(dev0, *c.src, c.hop, c.ra.b, c.ra.len, c.corrupt);
		KTEST_CASE_EQ(t, c.name, ipv6_count_addresses(__in6_dev_get(dev0)), addrs);
		KTEST_CASE_EQ(t, c.name, has_prefix_route(dev0, RA_PREFIX, 64) || has_prefix_route(dev0, RA_PREFIX, 48),
			      false);
		KTEST_CASE_EQ(t, c.name, has_dflt_router(net0, dev0, *c.src), c.router);
		if (c.router) {
			struct rt6_info *rt = rt6_get_dflt_router(net0, c.src, dev0);

			if (rt)
				ip6_del_rt(rt);
		}
	}
	/* The same advertisement, sound, does make them (the table's verdicts are not for want of trying). */
	ra_body good = make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, mac);

	nd_receive(dev0, PLL1, 255, good.b, good.len, false);
	KTEST_EXPECT_EQ(t, ipv6_count_addresses(__in6_dev_get(dev0)), addrs + 1);
	KTEST_EXPECT(t, has_prefix_route(dev0, RA_PREFIX, 64));
	KTEST_EXPECT(t, has_dflt_router(net0, dev0, PLL1));
}

/* ---- temporary and stable-privacy addresses, lifetimes, settings ---- */

/* The first temporary address of idev other than skip, referenced; or NULL. */
struct inet6_ifaddr *temp_addr(struct inet6_dev *idev, const struct inet6_ifaddr *skip = nullptr)
{
	struct inet6_ifaddr *ifp, *found = nullptr;
	unsigned long flags;

	read_lock_irqsave(&idev->lock, flags);
	list_for_each_entry(ifp, &idev->tempaddr_list, tmp_list) {
		if (ifp != skip && ifp->state != INET6_IFADDR_STATE_DEAD) {
			in6_ifa_hold(ifp);
			found = ifp;
			break;
		}
	}
	read_unlock_irqrestore(&idev->lock, flags);
	return found;
}

int temp_count(struct inet6_dev *idev)
{
	struct inet6_ifaddr *ifp;
	unsigned long flags;
	int n = 0;

	read_lock_irqsave(&idev->lock, flags);
	list_for_each_entry(ifp, &idev->tempaddr_list, tmp_list)
		n++;
	read_unlock_irqrestore(&idev->lock, flags);
	return n;
}

/* Makes an address look seconds older than it is, then runs the lifetime check as its work would. */
void age_and_check(struct inet6_ifaddr *ifp, long seconds)
{
	RtnlGuard g;
	{
		SpinLockIrqSave l(ifp->lock);
		ifp->tstamp = jiffies - (unsigned long)(seconds * HZ);
	}
	addrconf_verify_rtnl();
}

void temporary_addresses_beside_public(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	const struct in6_addr far = A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1);

	idev0->cnf.use_tempaddr = 2;
	ra_body ra = make_ra(1800, 64, 0xc0, 86400, 14400, RA_PREFIX, lp.dev[1]->dev_addr);
	KTEST_EXPECT_EQ(t, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, ra.b, (int)ra.len), 0);
	KTEST_ASSERT(t, wait_until([&] { return ipv6_chk_addr(net0, &RA_ADDR0, dev0, 1) == 1; }));
	struct inet6_ifaddr *pub = ipv6_get_ifaddr(net0, &RA_ADDR0, dev0, 1);
	KTEST_ASSERT(t, pub);
	struct inet6_ifaddr *tmp = nullptr;
	KTEST_EXPECT(t, wait_until([&] {
		if (!tmp)
			tmp = temp_addr(idev0);
		return tmp && ipv6_chk_addr(net0, &tmp->addr, dev0, 1) == 1;
	}));
	if (!tmp) {
		in6_ifa_put(pub);
		KTEST_ASSERT(t, false);
	}
	/* One temporary address of the same /64 with an identifier of its own, lifetimes bounded by the public one's. */
	KTEST_EXPECT_EQ(t, temp_count(idev0), 1);
	KTEST_EXPECT(t, (pub->flags & (IFA6F_MANAGETEMPADDR | IFA6F_TEMPORARY)) == IFA6F_MANAGETEMPADDR);
	KTEST_EXPECT(t, tmp->ifpub == pub);
	KTEST_EXPECT(t, ipv6_prefix_equal(&tmp->addr, &RA_PREFIX, 64));
	KTEST_EXPECT(t, memcmp(tmp->addr.s6_addr + 8, pub->addr.s6_addr + 8, 8) != 0);
	KTEST_EXPECT_EQ(t, tmp->addr.s6_addr[8] & 0x02, 0);
	KTEST_EXPECT_EQ(t, tmp->prefix_len, 64U);
	KTEST_EXPECT_EQ(t, tmp->valid_lft, 86400U);
	KTEST_EXPECT_EQ(t, tmp->prefered_lft, 14400U);

	/* Which of the two a socket's source is: the device's choice, or the caller's. */
	static const struct {
		const char *name;
		int use_tempaddr;
		unsigned int prefs;
		bool temporary;
	} sources[] = {
		{ "use_tempaddr 2 prefers the temporary address", 2, 0, true },
		{ "use_tempaddr 1 prefers the public address", 1, 0, false },
		{ "a caller preferring public addresses", 2, IPV6_PREFER_SRC_PUBLIC, false },
		{ "a caller preferring temporary addresses", 1, IPV6_PREFER_SRC_TMP, true },
	};
	for (const auto &c : sources) {
		struct in6_addr saddr = {};

		idev0->cnf.use_tempaddr = c.use_tempaddr;
		KTEST_CASE_EQ(t, c.name, ipv6_dev_get_saddr(net0, nullptr, &far, c.prefs, &saddr), 0);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&saddr, c.temporary ? &tmp->addr : &pub->addr), true);
	}
	idev0->cnf.use_tempaddr = 2;

	/*
	 * The successor is made once, when what is left of the preferred lifetime is
	 * just enough for its DAD (regen_advance: 3 tries x 1 probe x 1 s), not before.
	 */
	NEIGH_VAR(idev0->nd_parms, RETRANS_TIME) = HZ;
	age_and_check(tmp, 14400 - 10);
	KTEST_EXPECT_EQ(t, temp_count(idev0), 1);
	age_and_check(tmp, 14400 - 2);
	KTEST_EXPECT_EQ(t, temp_count(idev0), 2);
	age_and_check(tmp, 14400 - 2);
	KTEST_EXPECT_EQ(t, temp_count(idev0), 2);
	struct inet6_ifaddr *next = temp_addr(idev0, tmp);
	KTEST_EXPECT(t, next != nullptr);
	if (next) {
		KTEST_EXPECT(t, next->ifpub == pub);
		KTEST_EXPECT(t, ipv6_prefix_equal(&next->addr, &RA_PREFIX, 64));
		KTEST_EXPECT(t, !ipv6_addr_equal(&next->addr, &tmp->addr));
		KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net0, &next->addr, dev0, 1) == 1; }));
	}
	KTEST_EXPECT_EQ(t, tmp->flags & IFA6F_DEPRECATED, 0U);
	/* Past its preferred lifetime the old one is deprecated and the successor is the source. */
	age_and_check(tmp, 14400 + 1);
	KTEST_EXPECT_EQ(t, tmp->flags & IFA6F_DEPRECATED, (u32)IFA6F_DEPRECATED);
	if (next) {
		struct in6_addr saddr = {};

		KTEST_EXPECT_EQ(t, ipv6_dev_get_saddr(net0, nullptr, &far, 0, &saddr), 0);
		KTEST_EXPECT(t, ipv6_addr_equal(&saddr, &next->addr));
		in6_ifa_put(next);
	}
	/* Past its valid lifetime it goes; the public address stays. */
	age_and_check(tmp, 86400 + 1);
	KTEST_EXPECT_EQ(t, tmp->state, (int)INET6_IFADDR_STATE_DEAD);
	KTEST_EXPECT_EQ(t, temp_count(idev0), 1);
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net0, &RA_ADDR0, dev0, 1), 1);
	/* The public address gone, its last temporary address is not renewed. */
	{
		RtnlGuard g;
		in6_ifa_hold(pub);
		ipv6_del_addr(pub);
	}
	struct inet6_ifaddr *last = temp_addr(idev0);
	KTEST_EXPECT(t, last != nullptr);
	if (last) {
		age_and_check(last, 14400 - 2);
		KTEST_EXPECT_EQ(t, temp_count(idev0), 1);
		in6_ifa_put(last);
	}
	in6_ifa_put(tmp);
	in6_ifa_put(pub);
}

void address_lifetimes_end(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	constexpr u32 INF = 0xffffffffU;
	static const struct {
		const char *name;
		u32 preferred, valid;
		long age; /* seconds, when the check runs; below 0 the stamp is later than the check's clock */
		bool present, deprecated;
	} cases[] = {
		{ "preferred 0: deprecated at the first check", 0, 600, 0, true, true },
		{ "still preferred", 300, 600, 299, true, false },
		{ "past the preferred lifetime", 300, 600, 301, true, true },
		{ "past the valid lifetime", 300, 600, 600, false, false },
		{ "deprecated, then past the valid lifetime", 0, 600, 601, false, false },
		{ "permanent: never deprecated", INF, INF, 10000000, true, false },
		{ "infinite valid, finite preferred", 300, INF, 10000000, true, true },
		/* An advertisement refreshed it on another processor after the check read the clock. */
		{ "refreshed after the check read its clock", 300, 600, -10, true, false },
	};
	u16 n = 0;

	for (const auto &c : cases) {
		const struct in6_addr addr = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, ++n);
		struct inet6_ifaddr *ifp;

		{
			RtnlGuard g;
			KTEST_CASE_EQ(t, c.name, inet6_addr_add(net0, dev0->ifindex, &addr, nullptr, 64, IFA6F_NODAD,
								c.preferred, c.valid), 0);
		}
		ifp = ipv6_get_ifaddr(net0, &addr, dev0, 1);
		KTEST_ASSERT(t, ifp);
		KTEST_CASE_EQ(t, c.name, (ifp->flags & IFA6F_PERMANENT) != 0, c.valid == INF);
		age_and_check(ifp, c.age);
		long flags = addr_flags(net0, addr, dev0);

		KTEST_CASE_EQ(t, c.name, flags >= 0, c.present);
		KTEST_CASE_EQ(t, c.name, ipv6_chk_addr(net0, &addr, dev0, 1), c.present ? 1 : 0);
		if (c.present)
			KTEST_CASE_EQ(t, c.name, (flags & IFA6F_DEPRECATED) != 0, c.deprecated);
		{
			RtnlGuard g;
			if (ifp->state != INET6_IFADDR_STATE_DEAD) {
				in6_ifa_hold(ifp);
				ipv6_del_addr(ifp);
			}
		}
		in6_ifa_put(ifp);
	}
}

/*
 * The link-local address of a device is found past addresses whose scope
 * field is above link scope (site-local, IPv4-compatible): they sit before
 * it in the device's list. Solicitations and redirects take their source
 * from this lookup.
 */
void link_local_found_past_wider_scopes(struct ktest *t)
{
	static const struct {
		const char *name;
		struct in6_addr addr;
	} cases[] = {
		{ "beside a site-local address", A6(0xfec0, 0, 0, 1, 0, 0, 0, 1) },
		{ "beside an IPv4-compatible address", A6(0, 0, 0, 0, 0, 0, 0x0a00, 0x0001) },
	};
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev0 = lp.dev[0];

	for (const auto &c : cases) {
		struct in6_addr ll = {};
		struct inet6_ifaddr *ifp;

		{
			RtnlGuard g;
			ifp = ipv6_add_addr(__in6_dev_get(dev0), &c.addr, nullptr, 64, ipv6_addr_scope(&c.addr),
					    IFA6F_PERMANENT | IFA6F_NODAD, 0xffffffffU, 0xffffffffU);
		}
		KTEST_ASSERT(t, !IS_ERR(ifp));
		KTEST_CASE_EQ(t, c.name, ifp->scope > IFA6_SCOPE_LINK, true);
		KTEST_CASE_EQ(t, c.name, ipv6_get_lladdr(dev0, &ll, IFA6F_TENTATIVE), 0);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&ll, &PLL0), true);
		{
			RtnlGuard g;
			ipv6_del_addr(ifp);
		}
	}
}

/*
 * A conflict reported while the address's removal is under way: the
 * removal marks the address dead first (under the rtnl lock, which the
 * report does not take). Here it does so while the report makes the
 * stable-privacy successor, as a removal on another processor can; dead
 * must stay final, with no work left to remove the address again.
 */
void dad_conflict_during_removal(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	const struct in6_addr addr = A6(0x2001, 0xdb8, 0x57, 0, 0, 0, 0, 1);
	static struct {
		struct notifier_block nb;
		struct inet6_ifaddr *victim;
		int marked;
	} race;
	struct inet6_ifaddr *ifp;

	idev0->cnf.stable_secret.initialized = true;
	idev0->cnf.stable_secret.secret = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
	{
		RtnlGuard g;
		ifp = ipv6_add_addr(idev0, &addr, nullptr, 64, ipv6_addr_scope(&addr), IFA6F_STABLE_PRIVACY, 600, 600);
	}
	KTEST_ASSERT(t, !IS_ERR(ifp));
	{
		/* Being probed: the state a conflict report acts on. */
		SpinLockIrqSave g(ifp->lock);
		ifp->state = INET6_IFADDR_STATE_DAD;
	}
	race = {};
	race.victim = ifp;
	race.nb.notifier_call = [](struct notifier_block *, unsigned long event, void *ptr) -> int {
		auto *added = static_cast<struct inet6_ifaddr *>(ptr);

		if (event != NETDEV_UP || added == race.victim || added->idev != race.victim->idev)
			return NOTIFIER_RESULT_DONE;
		SpinLockIrqSave g(race.victim->lock);
		race.victim->state = INET6_IFADDR_STATE_DEAD;
		race.marked++;
		return NOTIFIER_RESULT_DONE;
	};
	KTEST_ASSERT(t, register_inet6addr_notifier(&race.nb) == 0);
	{
		/* Held throughout: a queued abort cannot run before the state is read. */
		RtnlGuard g;

		in6_ifa_hold(ifp);
		addrconf_dad_failure(ifp);
		unregister_inet6addr_notifier(&race.nb);
		KTEST_EXPECT_EQ(t, race.marked, 1);
		KTEST_EXPECT_EQ(t, ifp->state, (int)INET6_IFADDR_STATE_DEAD);
		KTEST_EXPECT(t, !delayed_work_pending(&ifp->dad_work));
		if (ifp->state == INET6_IFADDR_STATE_DEAD) {
			/* The rest of the removal, which only the mark stood in for. */
			{
				SpinLockIrqSave l(ifp->lock);
				ifp->state = INET6_IFADDR_STATE_POSTDAD;
			}
			ipv6_del_addr(ifp);
		} else {
			in6_ifa_put(ifp); /* its queued abort removes it */
		}
	}
	KTEST_EXPECT(t, wait_until([&] { return addr_flags(net0, addr, dev0) == -1L; }));
	idev0->cnf.stable_secret.initialized = false;
}

/* A row of a settings directory, by name. */
struct ctl_table *conf_row(struct ctl_table_header *h, const char *name)
{
	for (struct ctl_table *r = h ? h->ctl_table_arg : nullptr; r && r->procname; r++)
		if (!strcmp(r->procname, name))
			return r;
	return nullptr;
}

/* A read or a write of one settings file as a writer would make it; text read into out. */
int conf_call(struct ctl_table_header *h, const char *name, bool write, const char *text, char *out = nullptr,
	      size_t outlen = 0)
{
	struct ctl_table *row = conf_row(h, name);

	if (!row)
		return -ENOENT;
	for (int tries = 0;; tries++) {
		char buf[64] = {};
		size_t len = write ? strlen(text) : sizeof(buf) - 1;
		loff_t pos = 0;
		mm_segment_t old_fs = get_fs();

		if (write)
			memcpy(buf, text, len);
		set_fs(KERNEL_DS);
		int ret = row->proc_handler(row, write, buf, &len, &pos);
		set_fs(old_fs);
		/* Another holder of the rtnl lock makes the handler ask for its call again. */
		if (ret == -ERESTARTNOINTR && tries < 1000) {
			clear_tsk_thread_flag(current, TIF_SIGPENDING);
			msleep(1);
			continue;
		}
		if (out && !ret) {
			size_t n = len < outlen - 1 ? len : outlen - 1;

			memcpy(out, buf, n);
			out[n] = 0;
		}
		return ret;
	}
}

/* The prefix notices a listener of the prefix group read: (prefix length, flags) each. */
int prefix_notices(struct socket *sock, int ifindex, int (*out)[2], int max)
{
	alignas(8) static char buf[4096];
	int n = 0;

	for (;;) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		int got = kernel_recvmsg(sock, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

		if (got <= 0)
			return n;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
			auto *pm = static_cast<struct prefixmsg *>(NLMSG_DATA(h));

			if (h->nlmsg_type != RTM_NEWPREFIX || pm->prefix_family != AF_INET6 || pm->prefix_ifindex != ifindex ||
			    h->nlmsg_len != NLMSG_LENGTH(sizeof(*pm)) + 20 + 12 || n >= max)
				continue;
			out[n][0] = pm->prefix_len;
			out[n][1] = pm->prefix_flags;
			n++;
		}
	}
}

/*
 * Every prefix an advertisement brings is told to the prefix group, but for
 * an autonomous one of a length addresses cannot be made from; a device
 * that forwards answers for the subnet-router anycast address of each of
 * its addresses, listed in the anycast dump, and stops when it no longer
 * forwards.
 */
void prefix_notices_and_router_anycast(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	struct socket *listener;

	KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV6_PREFIX - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	static const struct {
		const char *name;
		int plen, flags;
		int notices, want_flags;
	} prefixes[] = {
		{ "autonomous /64", 64, 0xc0, 1, IF_PREFIX_ONLINK | IF_PREFIX_AUTOCONF },
		{ "on-link /48", 48, 0x80, 1, IF_PREFIX_ONLINK },
		{ "autonomous /48, no address", 48, 0xc0, 0, 0 },
	};
	for (const auto &c : prefixes) {
		ra_body r = make_ra(0, c.plen, (u8)c.flags, 600, 300, RA_PREFIX, lp.dev[1]->dev_addr);
		int got[4][2] = {}, n = 0;

		KTEST_CASE_EQ(t, c.name, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, r.b, (int)r.len),
			      0);
		/* Wait for the notice; for none, a while (the last row, so a late one cannot reach another row). */
		if (c.notices) {
			wait_until([&] {
				n += prefix_notices(listener, dev0->ifindex, got + n, 4 - n);
				return n >= c.notices;
			});
		} else {
			msleep(100);
			n += prefix_notices(listener, dev0->ifindex, got + n, 4 - n);
		}
		KTEST_CASE_EQ(t, c.name, n, c.notices);
		if (n && c.notices) {
			KTEST_CASE_EQ(t, c.name, got[0][0], c.plen);
			KTEST_CASE_EQ(t, c.name, got[0][1], c.want_flags);
		}
	}
	sock_release(listener);

	const struct in6_addr addr = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 1), router = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0);
	struct inet6_dev *idev0 = __in6_dev_get(dev0);

	KTEST_ASSERT(t, idev0 && add_address6(net0, dev0->ifindex, addr) == 0);
	/* A default route learnt while a host, which becoming a router purges. */
	ra_body dr = make_ra(1800, 64, 0x80, 600, 300, RA_PREFIX, lp.dev[1]->dev_addr);

	KTEST_EXPECT_EQ(t, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, dr.b, (int)dr.len), 0);
	KTEST_EXPECT(t, wait_until([&] { return has_dflt_router(net0, dev0, PLL1); }));
	static const struct {
		const char *name;
		const char *setting;
		bool answers, default_route;
	} forwarding[] = {
		{ "host", "0\n", false, true },
		{ "router", "1\n", true, false },
		{ "host again", "0\n", false, false },
	};
	for (const auto &c : forwarding) {
		KTEST_CASE_EQ(t, c.name, conf_call(idev0->sysctl_header, "forwarding", true, c.setting), 0);
		KTEST_CASE_EQ(t, c.name, ipv6_chk_acast_addr(net0, dev0, &router), c.answers);
		KTEST_CASE_EQ(t, c.name, has_dflt_router(net0, dev0, PLL1), c.default_route);
		if (!c.answers)
			continue;
		/* The anycast dump lists it as a permanent /128 of the device. */
		struct socket *sock;

		KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0);
		struct {
			struct nlmsghdr h;
			struct ifaddrmsg ifa;
		} req = {};
		req.h.nlmsg_len = sizeof(req);
		req.h.nlmsg_type = RTM_GETANYCAST;
		req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		req.ifa.ifa_family = AF_INET6;
		struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
		struct msghdr mh = {};
		struct kvec v = { &req, sizeof(req) };
		mh.msg_name = &k;
		mh.msg_namelen = sizeof(k);
		KTEST_EXPECT_EQ(t, kernel_sendmsg(sock, &mh, &v, 1, sizeof(req)), (int)sizeof(req));
		alignas(8) static char buf[8192];
		int listed = 0;
		bool done = false;

		for (int rounds = 0; rounds < 64 && !done; rounds++) {
			struct msghdr rh = {};
			struct kvec rv = { buf, sizeof(buf) };
			int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(buf), MSG_DONTWAIT);

			if (got <= 0)
				break;
			for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
				if (h->nlmsg_type == NLMSG_DONE) {
					done = true;
					break;
				}
				auto *ifm = static_cast<struct ifaddrmsg *>(NLMSG_DATA(h));

				if (h->nlmsg_type != RTM_GETANYCAST || ifm->ifa_index != (u32)dev0->ifindex ||
				    ifm->ifa_prefixlen != 128 || ifm->ifa_flags != IFA6F_PERMANENT)
					continue;
				int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifm)));
				auto *a = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(h) +
									    NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifm))));
				for (; nla_ok(a, rem); a = nla_next(a, &rem))
					if (nla_type(a) == IFA_ANYCAST &&
					    ipv6_addr_equal(static_cast<const struct in6_addr *>(nla_data(a)), &router))
						listed++;
			}
		}
		sock_release(sock);
		KTEST_CASE_EQ(t, c.name, done, true);
		KTEST_CASE_EQ(t, c.name, listed, 1);
	}
}

/*
 * The options of an advertisement meant for programs (DNS servers and
 * search lists) reach the user-option group one message each, copied
 * whole, with the router's address; other options do not.
 */
void advertised_user_options(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	struct socket *listener;

	KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_ND_USEROPT - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	/* A DNS server option (3 units) and a search-list option (2 units). */
	static const u8 rdnss[24] = { ND_OPT_RDNSS, 3, 0, 0, 0, 0, 0x0e, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
				      0, 0, 0, 0, 0, 0, 0, 0x53 };
	static const u8 dnssl[16] = { 31, 2, 0, 0, 0, 0, 0x0e, 0x10, 3, 'l', 'a', 'n', 0, 0, 0, 0 };
	static const struct {
		const char *name;
		bool with_rdnss, with_dnssl;
		int notices;
	} rows[] = {
		{ "no user options", false, false, 0 },
		{ "a DNS server", true, false, 1 },
		{ "a DNS server and a search list", true, true, 2 },
	};
	for (const auto &c : rows) {
		ra_body r = make_ra(0, 64, 0x80, 600, 300, RA_PREFIX, lp.dev[1]->dev_addr);

		if (c.with_rdnss) {
			memcpy(r.b + r.len, rdnss, sizeof(rdnss));
			r.len += sizeof(rdnss);
		}
		if (c.with_dnssl) {
			memcpy(r.b + r.len, dnssl, sizeof(dnssl));
			r.len += sizeof(dnssl);
		}
		KTEST_CASE_EQ(t, c.name, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, r.b, (int)r.len),
			      0);
		int n = 0, bad = 0;
		alignas(8) static char buf[4096];
		auto drain = [&] {
			for (;;) {
				struct msghdr mh = {};
				struct kvec v = { buf, sizeof(buf) };
				int got = kernel_recvmsg(listener, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

				if (got <= 0)
					return;
				for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
					if (h->nlmsg_type != RTM_NEWNDUSEROPT)
						continue;
					auto *m = static_cast<const struct nduseroptmsg *>(NLMSG_DATA(h));
					const u8 *opt = reinterpret_cast<const u8 *>(m + 1);
					const u8 *want = n == 0 ? rdnss : dnssl;
					size_t wlen = n == 0 ? sizeof(rdnss) : sizeof(dnssl);
					auto *a = reinterpret_cast<const struct nlattr *>(opt + NLMSG_ALIGN(wlen));

					if (m->nduseropt_family != AF_INET6 || m->nduseropt_ifindex != dev0->ifindex ||
					    m->nduseropt_icmp_type != NDISC_ROUTER_ADVERTISEMENT || m->nduseropt_opts_len != wlen ||
					    memcmp(opt, want, wlen) || nla_type(a) != NDUSEROPT_SRCADDR ||
					    !ipv6_addr_equal(static_cast<const struct in6_addr *>(nla_data(a)), &PLL1))
						bad++;
					n++;
				}
			}
		};
		/* The advertisement is handled before the next one; wait for the notices, or a while for none. */
		if (c.notices) {
			wait_until([&] {
				drain();
				return n >= c.notices;
			});
		} else {
			wait_until([&] { return has_prefix_route(dev0, RA_PREFIX, 64); });
			drain();
		}
		KTEST_CASE_EQ(t, c.name, n, c.notices);
		KTEST_CASE_EQ(t, c.name, bad, 0);
	}
	sock_release(listener);
}

void stable_privacy_identifiers(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	const struct in6_addr secret1 = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), secret2 = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 2);
	/* The identifiers of np0 (hardware address 02:00:00:00:00:31) for a secret and a /64, worked out by hand. */
	static const struct {
		const char *name;
		const struct in6_addr *secret;
		u16 p2;
		u16 id[4];
	} cases[] = {
		{ "secret 1, 2001:db8:1::/64", &secret1, 1, { 0x2558, 0x3c45, 0xcc7a, 0x9b9e } },
		{ "another secret, same prefix", &secret2, 1, { 0x6ae5, 0x595e, 0xc374, 0x6f74 } },
		{ "same secret, another prefix", &secret1, 2, { 0xf148, 0x19b6, 0x9c70, 0x6e73 } },
	};
	for (const auto &c : cases) {
		idev0->cnf.stable_secret.initialized = true;
		idev0->cnf.stable_secret.secret = *c.secret;
		for (int round = 0; round < 2; round++) {
			struct in6_addr a = A6(0x2001, 0xdb8, c.p2, 0, 0x1111, 0x2222, 0x3333, 0x4444);
			const struct in6_addr want = A6(0x2001, 0xdb8, c.p2, 0, c.id[0], c.id[1], c.id[2], c.id[3]);

			KTEST_CASE_EQ(t, c.name, ipv6_generate_stable_address(&a, 0, idev0), 0);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&a, &want), true);
		}
	}
	/* No secret on the device nor in "default": no identifier. */
	idev0->cnf.stable_secret.initialized = false;
	{
		struct in6_addr a = RA_PREFIX;

		KTEST_EXPECT_EQ(t, ipv6_generate_stable_address(&a, 0, idev0), -1);
		KTEST_EXPECT(t, ipv6_addr_equal(&a, &RA_PREFIX));
	}

	/* The settings files: "all" has no secret, a device's is unreadable until set. */
	char text[64];
	KTEST_EXPECT_EQ(t, conf_call(idev0->sysctl_header, "stable_secret", false, nullptr, text, sizeof(text)), -EIO);
	KTEST_EXPECT_EQ(t, conf_call(net0->ipv6.conf_all_hdr, "stable_secret", true, "2001:db8::1\n"), -EIO);
	KTEST_EXPECT_EQ(t, conf_call(net0->ipv6.conf_dflt_hdr, "stable_secret", true, "not an address\n"), -EIO);
	KTEST_EXPECT_EQ(t, idev0->addr_gen_mode, (u8)IN6_ADDR_GEN_MODE_EUI64);
	/* Written to "default": every device makes its identifiers from it. */
	KTEST_EXPECT_EQ(t, conf_call(net0->ipv6.conf_dflt_hdr, "stable_secret", true, "2001:db8::1\n"), 0);
	KTEST_EXPECT_EQ(t, idev0->addr_gen_mode, (u8)IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	KTEST_EXPECT_EQ(t, conf_call(net0->ipv6.conf_dflt_hdr, "stable_secret", false, nullptr, text, sizeof(text)), 0);
	KTEST_EXPECT_EQ(t, strcmp(text, "2001:0db8:0000:0000:0000:0000:0000:0001\n"), 0);

	/* An advertised prefix now gives the stable address, not the hardware-derived one. */
	const struct in6_addr stable = A6(0x2001, 0xdb8, 1, 0, 0x2558, 0x3c45, 0xcc7a, 0x9b9e);
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	ra_body ra = make_ra(1800, 64, 0xc0, 600, 300, RA_PREFIX, lp.dev[1]->dev_addr);
	KTEST_EXPECT_EQ(t, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, ra.b, (int)ra.len), 0);
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net0, &stable, dev0, 1) == 1; }));
	KTEST_EXPECT_EQ(t, addr_flags(net0, stable, dev0) & IFA6F_STABLE_PRIVACY, (long)IFA6F_STABLE_PRIVACY);
	KTEST_EXPECT_EQ(t, addr_flags(net0, RA_ADDR0, dev0), -1L);
	/* IPv6 switched off and on again: the link-local address is made the same way. */
	const struct in6_addr stable_ll = A6(0xfe80, 0, 0, 0, 0xb5d9, 0x1e45, 0x5675, 0xf328);
	KTEST_EXPECT_EQ(t, conf_call(idev0->sysctl_header, "disable_ipv6", true, "1\n"), 0);
	KTEST_EXPECT_EQ(t, conf_call(idev0->sysctl_header, "disable_ipv6", true, "0\n"), 0);
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net0, &stable_ll, dev0, 1) == 1; }));
	KTEST_EXPECT_EQ(t, addr_flags(net0, stable_ll, dev0) & (IFA6F_STABLE_PRIVACY | IFA6F_PERMANENT),
			(long)(IFA6F_STABLE_PRIVACY | IFA6F_PERMANENT));
	KTEST_EXPECT_EQ(t, addr_flags(net0, PLL0, dev0), -1L);
}

void disable_ipv6_removes_addresses(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	const struct in6_addr global = A6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 1);
	const struct in6_addr pfx = A6(0x2001, 0xdb8, 6);
	auto add_global = [&] {
		RtnlGuard g;
		return inet6_addr_add(net0, dev0->ifindex, &global, nullptr, 64, IFA6F_NODAD, 0xffffffffU, 0xffffffffU);
	};
	auto prefix_route = [&] {
		struct rt6_info *rt = addrconf_get_prefix_route(&pfx, 64, dev0, 0, 0);

		if (rt)
			ip6_rt_put(rt);
		return rt != nullptr;
	};
	/* Switched off through the device's file, then through "all". */
	static const struct {
		const char *name;
		bool all;
	} cases[] = { { "the device's disable_ipv6", false }, { "all/disable_ipv6", true } };

	for (const auto &c : cases) {
		struct ctl_table_header *h = c.all ? net0->ipv6.conf_all_hdr : idev0->sysctl_header;

		KTEST_CASE_EQ(t, c.name, add_global(), 0);
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return ipv6_chk_addr(net0, &global, dev0, 1) == 1; }), true);
		KTEST_CASE_EQ(t, c.name, prefix_route(), true);
		KTEST_CASE_EQ(t, c.name, conf_call(h, "disable_ipv6", true, "1\n"), 0);
		KTEST_CASE_EQ(t, c.name, idev0->cnf.disable_ipv6, 1);
		KTEST_CASE_EQ(t, c.name, ipv6_count_addresses(idev0), 0);
		KTEST_CASE_EQ(t, c.name, ipv6_chk_addr(net0, &PLL0, dev0, 1), 0);
		KTEST_CASE_EQ(t, c.name, prefix_route(), false);
		/* New addresses are refused while it is off. */
		KTEST_CASE_EQ(t, c.name, add_global(), -EACCES);
		KTEST_CASE_EQ(t, c.name, ipv6_count_addresses(idev0), 0);
		/* Switched on again, the device that is up gets its link-local address back. */
		KTEST_CASE_EQ(t, c.name, conf_call(h, "disable_ipv6", true, "0\n"), 0);
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return ipv6_chk_addr(net0, &PLL0, dev0, 1) == 1; }), true);
		KTEST_CASE_EQ(t, c.name, addr_flags(net0, global, dev0), -1L);
	}
	KTEST_EXPECT_EQ(t, net0->ipv6.devconf_dflt->disable_ipv6, 0);
}

/* The (index, forwarding) pairs of the settings notices (or answers) read from sock; their count. */
int netconf6_notices(struct socket *sock, int (*out)[2], int max)
{
	alignas(8) static char buf[2048];
	int n = 0;

	for (;;) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		int got = kernel_recvmsg(sock, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

		if (got <= 0)
			return n;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type != RTM_NEWNETCONF)
				continue;
			int ifindex = 0, value = -1;
			int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct netconfmsg)));
			auto *a = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(h) +
								    NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct netconfmsg))));

			if (static_cast<struct netconfmsg *>(NLMSG_DATA(h))->ncm_family != AF_INET6)
				continue;
			for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
				if (nla_type(a) == NETCONFA_IFINDEX)
					ifindex = (int)nla_get_u32(a);
				else if (nla_type(a) == NETCONFA_FORWARDING)
					value = (int)nla_get_u32(a);
			}
			if (n < max) {
				out[n][0] = ifindex;
				out[n][1] = value;
			}
			n++;
		}
	}
}

/* A device's settings record made anew (here by a rename) is announced with all its values. */
void new_settings_records_announced(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct socket *listener;

	KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV6_NETCONF - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	char old[IFNAMSIZ];

	strscpy(old, dev0->name, sizeof(old));
	/* A device is renamed while down. */
	{
		RtnlGuard g;
		dev_close(dev0);
	}
	netconf6_notices(listener, nullptr, 0);
	static const char *const names[] = { "np0renamed", nullptr };
	for (const char *name : names) {
		int got[4][2] = {};
		int r;
		{
			RtnlGuard g;
			r = dev_change_name(dev0, name ? name : old);
		}
		KTEST_EXPECT_EQ(t, r, 0);
		int n = netconf6_notices(listener, got, 4);

		KTEST_EXPECT_EQ(t, n, 1);
		KTEST_EXPECT_EQ(t, got[0][0], dev0->ifindex);
		KTEST_EXPECT_EQ(t, got[0][1], 0); /* forwarding, one of the four values */
	}
	KTEST_EXPECT_EQ(t, strcmp(dev0->name, old), 0);
	sock_release(listener);
}

void forwarding_changes_notified(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	struct socket *listener;

	KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV6_NETCONF - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	struct net_device *lo = __dev_get_by_name(net0, "lo");
	const int np0 = dev0->ifindex, lo_idx = lo ? lo->ifindex : 0;
	const int ALL = NETCONFA_IFINDEX_ALL, DFLT = NETCONFA_IFINDEX_DEFAULT;
	struct Step {
		const char *name;
		struct ctl_table_header *h;
		const char *value;
		int want[4][2];
		int nwant;
		bool router; /* np0 on ff02::2 afterwards */
	};
	const Step steps[] = {
		{ "np0 forwards", idev0->sysctl_header, "1\n", { { np0, 1 } }, 1, true },
		{ "np0 told again", idev0->sysctl_header, "1\n", {}, 0, true },
		{ "all forwards", net0->ipv6.conf_all_hdr, "1\n", { { DFLT, 1 }, { lo_idx, 1 }, { ALL, 1 } }, 3, true },
		{ "all stops", net0->ipv6.conf_all_hdr, "0\n",
		  { { DFLT, 0 }, { lo_idx, 0 }, { np0, 0 }, { ALL, 0 } }, 4, false },
		{ "default forwards", net0->ipv6.conf_dflt_hdr, "1\n", { { DFLT, 1 } }, 1, false },
		{ "default stops", net0->ipv6.conf_dflt_hdr, "0\n", { { DFLT, 0 } }, 1, false },
	};
	KTEST_ASSERT(t, lo);
	for (const auto &s : steps) {
		int seen[8][2];

		KTEST_CASE_EQ(t, s.name, conf_call(s.h, "forwarding", true, s.value), 0);
		const int n = netconf6_notices(listener, seen, 8);

		KTEST_CASE_EQ(t, s.name, n, s.nwant);
		for (int i = 0; i < s.nwant && i < n; i++) {
			KTEST_CASE_EQ(t, s.name, seen[i][0], s.want[i][0]);
			KTEST_CASE_EQ(t, s.name, seen[i][1], s.want[i][1]);
		}
		/* A router listens on the interface-, link- and site-local all-routers groups. */
		static constexpr u16 scopes[] = { 0xff01, 0xff02, 0xff05 };

		for (u16 scope : scopes) {
			const struct in6_addr group = A6(scope, 0, 0, 0, 0, 0, 0, 2);

			KTEST_CASE_EQ(t, s.name, ipv6_chk_mcast_addr(dev0, &group, nullptr), s.router);
		}
	}

	/* Queries: "default", a device, and the refused ones. */
	struct {
		struct nlmsghdr h;
		struct netconfmsg ncm;
		u8 pad[3];
		struct nlattr a;
		int ifindex;
	} q = {};
	q.h.nlmsg_len = sizeof(q);
	q.h.nlmsg_type = RTM_GETNETCONF;
	q.h.nlmsg_flags = NLM_F_REQUEST;
	q.ncm.ncm_family = AF_INET6;
	q.a.nla_len = NLA_HDRLEN + 4;
	q.a.nla_type = NETCONFA_IFINDEX;
	net0->ipv6.devconf_dflt->forwarding = 1;
	static const struct {
		const char *name;
		int ifindex; /* 0: np1's index, which has no device in this namespace */
		int err;
		int forwarding;
	} queries[] = {
		{ "default", NETCONFA_IFINDEX_DEFAULT, 0, 1 },
		{ "all", NETCONFA_IFINDEX_ALL, 0, 0 },
		{ "unknown device", 9999, -EINVAL, 0 },
	};
	for (const auto &c : queries) {
		struct socket *sock;
		struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
		struct msghdr mh = {};
		struct kvec v = { &q, sizeof(q) };
		int seen[2][2];

		q.ifindex = c.ifindex;
		KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0);
		mh.msg_name = &k;
		mh.msg_namelen = sizeof(k);
		if (c.err) {
			q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
			KTEST_CASE_EQ(t, c.name, rtnl_request(net0, &q, sizeof(q)), c.err);
			q.h.nlmsg_flags = NLM_F_REQUEST;
		} else {
			KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &mh, &v, 1, sizeof(q)), (int)sizeof(q));
			KTEST_CASE_EQ(t, c.name, netconf6_notices(sock, seen, 2), 1);
			KTEST_CASE_EQ(t, c.name, seen[0][0], c.ifindex);
			KTEST_CASE_EQ(t, c.name, seen[0][1], c.forwarding);
		}
		sock_release(sock);
	}
	net0->ipv6.devconf_dflt->forwarding = 0;
	sock_release(listener);
}


/* An address request of routing netlink (RTM_NEWADDR or RTM_DELADDR) for addr/plen on ifindex: its error. */
int addr6_request(struct net *net, u16 type, u16 nlflags, int ifindex, const struct in6_addr &addr, u8 plen,
		  u32 ifa_flags, bool cacheinfo, u32 preferred, u32 valid, const struct in6_addr *peer = nullptr)
{
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
		struct nlattr a1;
		struct in6_addr local;
		struct nlattr a0;
		struct in6_addr address; /* the peer, or the address itself */
		struct nlattr a2;
		u32 flags;
		struct nlattr a3;
		struct ifa_cacheinfo ci;
	} m = {};

	m.h.nlmsg_len = cacheinfo ? sizeof(m) : offsetof(decltype(m), a3);
	m.h.nlmsg_type = type;
	m.h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | nlflags);
	m.ifa.ifa_family = AF_INET6;
	m.ifa.ifa_prefixlen = plen;
	m.ifa.ifa_index = (u32)ifindex;
	m.a1.nla_len = NLA_HDRLEN + 16;
	m.a1.nla_type = IFA_LOCAL;
	m.local = addr;
	m.a0.nla_len = NLA_HDRLEN + 16;
	m.a0.nla_type = IFA_ADDRESS;
	m.address = peer ? *peer : addr;
	m.a2.nla_len = NLA_HDRLEN + 4;
	m.a2.nla_type = IFA_FLAGS;
	m.flags = ifa_flags;
	m.a3.nla_len = NLA_HDRLEN + sizeof(struct ifa_cacheinfo);
	m.a3.nla_type = IFA_CACHEINFO;
	m.ci.ifa_prefered = preferred;
	m.ci.ifa_valid = valid;
	return rtnl_request(net, &m, m.h.nlmsg_len);
}

void address_changes_and_prefix_routes(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	const struct in6_addr pfx = A6(0x2001, 0xdb8, 7);
	constexpr u32 INF = 0xffffffffU;
	enum Route { any, none, lasting, expiring };
	static const struct {
		const char *name;
		u16 type, nlflags;
		u16 last;
		u8 plen;
		bool cacheinfo;
		u32 preferred, valid;
		int err;
		Route route;
		u32 mask, flags; /* of the address afterwards */
	} steps[] = {
		{ "add ::1, permanent", RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, 1, 64, false, 0, 0, 0, lasting,
		  IFA6F_PERMANENT | IFA6F_DEPRECATED, IFA6F_PERMANENT },
		{ "add ::1 again", RTM_NEWADDR, NLM_F_CREATE, 1, 64, false, 0, 0, -EEXIST, lasting, 0, 0 },
		{ "replace with valid lifetime 0", RTM_NEWADDR, NLM_F_REPLACE, 1, 64, true, 0, 0, -EINVAL, lasting, 0, 0 },
		{ "replace with preferred above valid", RTM_NEWADDR, NLM_F_REPLACE, 1, 64, true, 600, 300, -EINVAL, lasting,
		  0, 0 },
		{ "add ::2, permanent", RTM_NEWADDR, NLM_F_CREATE, 2, 64, false, 0, 0, 0, lasting, IFA6F_PERMANENT,
		  IFA6F_PERMANENT },
		{ "delete ::1 as a /48", RTM_DELADDR, 0, 1, 48, false, 0, 0, -EADDRNOTAVAIL, lasting, 0, 0 },
		{ "delete ::1: ::2 keeps the route", RTM_DELADDR, 0, 1, 64, false, 0, 0, 0, lasting, 0, 0 },
		/* A learned address's lifetime becomes the route's, whoever else has the prefix. */
		{ "add ::3, preferred 0 and valid 3600", RTM_NEWADDR, NLM_F_CREATE, 3, 64, true, 0, 3600, 0, expiring,
		  IFA6F_PERMANENT | IFA6F_DEPRECATED, IFA6F_DEPRECATED },
		{ "delete ::2: the route still ends with ::3", RTM_DELADDR, 0, 2, 64, false, 0, 0, 0, expiring, 0, 0 },
		{ "replace ::3: preferred again", RTM_NEWADDR, NLM_F_REPLACE, 3, 64, true, 600, 1200, 0, expiring,
		  IFA6F_PERMANENT | IFA6F_DEPRECATED, 0 },
		{ "replace ::3: permanent", RTM_NEWADDR, NLM_F_REPLACE, 3, 64, true, INF, INF, 0, lasting,
		  IFA6F_PERMANENT | IFA6F_DEPRECATED, IFA6F_PERMANENT },
		{ "delete ::3, the last: the route goes", RTM_DELADDR, 0, 3, 64, false, 0, 0, 0, none, 0, 0 },
		{ "add ::4 without a prefix route", RTM_NEWADDR, NLM_F_CREATE, 4, 64, false, 0, 0, 0, none, 0, 0 },
	};
	for (const auto &s : steps) {
		const struct in6_addr addr = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, s.last);
		u32 ifa_flags = IFA6F_NODAD | (s.last == 4 ? IFA6F_NOPREFIXROUTE : 0);

		KTEST_CASE_EQ(t, s.name, addr6_request(net0, s.type, s.nlflags, dev0->ifindex, addr, s.plen, ifa_flags,
							s.cacheinfo, s.preferred, s.valid), s.err);
		struct rt6_info *rt = addrconf_get_prefix_route(&pfx, 64, dev0, 0, RT6F_GATEWAY | RT6F_DEFAULT);
		Route got = !rt ? none : (rt->rt6i_flags & RT6F_EXPIRES) ? expiring : lasting;

		if (rt)
			ip6_rt_put(rt);
		KTEST_CASE_EQ(t, s.name, (int)got, (int)s.route);
		if (s.mask)
			KTEST_CASE_EQ(t, s.name, addr_flags(net0, addr, dev0) & s.mask, (long)s.flags);
	}
	{
		const struct in6_addr a3 = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 3);

		KTEST_EXPECT_EQ(t, addr_flags(net0, a3, dev0), -1L);
	}
	/* A point-to-point address: a /128 route to the far end while it is valid. */
	const struct in6_addr local = A6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 1), peer = A6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1);
	auto peer_route = [&] {
		struct rt6_info *rt = addrconf_get_prefix_route(&peer, 128, dev0, 0, RT6F_GATEWAY | RT6F_DEFAULT);

		if (rt)
			ip6_rt_put(rt);
		return rt != nullptr;
	};
	KTEST_EXPECT_EQ(t, addr6_request(net0, RTM_NEWADDR, NLM_F_CREATE, dev0->ifindex, local, 64, IFA6F_NODAD, false,
					 0, 0, &peer), 0);
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net0, &local, dev0, 1) == 1 && peer_route(); }));
	{
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net0, &local, dev0, 1);

		KTEST_EXPECT(t, ifp && ipv6_addr_equal(&ifp->peer_addr, &peer));
		if (ifp)
			in6_ifa_put(ifp);
	}
	/* Asked about, an address nobody has is refused. */
	KTEST_EXPECT_EQ(t, addr6_request(net0, RTM_GETADDR, 0, dev0->ifindex, peer, 128, 0, false, 0, 0),
			-EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, addr6_request(net0, RTM_DELADDR, 0, dev0->ifindex, local, 64, 0, false, 0, 0, &peer), 0);
	KTEST_EXPECT(t, !peer_route());

	/* A configured address that manages temporary addresses ("mngtmpaddr"): one is made, and goes with it. */
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	const struct in6_addr managed = A6(0x2001, 0xdb8, 0xa, 0, 0, 0, 0, 1);

	idev0->cnf.use_tempaddr = 1;
	KTEST_EXPECT_EQ(t, addr6_request(net0, RTM_NEWADDR, NLM_F_CREATE, dev0->ifindex, managed, 48,
					 IFA6F_NODAD | IFA6F_MANAGETEMPADDR, false, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, temp_count(idev0), 0);
	KTEST_EXPECT_EQ(t, addr6_request(net0, RTM_NEWADDR, NLM_F_CREATE, dev0->ifindex, managed, 64,
					 IFA6F_NODAD | IFA6F_MANAGETEMPADDR, true, 3600, 7200), 0);
	struct inet6_ifaddr *tmp = temp_addr(idev0);
	KTEST_EXPECT(t, tmp != nullptr);
	if (tmp) {
		KTEST_EXPECT(t, ipv6_prefix_equal(&tmp->addr, &managed, 64));
		KTEST_EXPECT(t, tmp->ifpub && ipv6_addr_equal(&tmp->ifpub->addr, &managed));
		KTEST_EXPECT(t, tmp->valid_lft <= 7200 && tmp->prefered_lft <= 3600);
	}
	KTEST_EXPECT_EQ(t, addr6_request(net0, RTM_DELADDR, 0, dev0->ifindex, managed, 64, IFA6F_MANAGETEMPADDR, false,
					 0, 0), 0);
	KTEST_EXPECT_EQ(t, temp_count(idev0), 0);
	if (tmp) {
		KTEST_EXPECT_EQ(t, tmp->state, (int)INET6_IFADDR_STATE_DEAD);
		in6_ifa_put(tmp);
	}
	idev0->cnf.use_tempaddr = 0;
}

void dad_conflicts_make_new_addresses(struct ktest *t)
{
	static const struct {
		const char *name;
		bool stable;
	} cases[] = {
		{ "a temporary address is replaced with another identifier", false },
		{ "a stable-privacy address is made again with the next DAD count", true },
	};
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	const struct in6_addr stable0 = A6(0x2001, 0xdb8, 1, 0, 0x2558, 0x3c45, 0xcc7a, 0x9b9e);
	const struct in6_addr stable1 = A6(0x2001, 0xdb8, 1, 0, 0xbae7, 0xe516, 0x95a5, 0xd319);

	for (const auto &c : cases) {
		Pair6 lp;

		KTEST_ASSERT(t, lp.ok());
		struct net *net0 = lp.net(0);
		struct net_device *dev0 = lp.dev[0];
		struct inet6_dev *idev0 = __in6_dev_get(dev0);

		/* Probes that last: the rival's probe always comes while the address is being probed. */
		NEIGH_VAR(idev0->nd_parms, RETRANS_TIME) = 10 * HZ;
		if (c.stable) {
			idev0->cnf.stable_secret.initialized = true;
			idev0->cnf.stable_secret.secret = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
			idev0->addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
		} else {
			idev0->cnf.use_tempaddr = 1;
		}
		ra_body ra = make_ra(1800, 64, 0xc0, 86400, 14400, RA_PREFIX, lp.dev[1]->dev_addr);
		KTEST_CASE_EQ(t, c.name, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, ra.b,
							  (int)ra.len), 0);
		struct inet6_ifaddr *ifp = nullptr;
		KTEST_CASE_EQ(t, c.name, wait_until([&] {
			if (!ifp)
				ifp = c.stable ? ipv6_get_ifaddr(net0, &stable0, dev0, 1) : temp_addr(idev0);
			return ifp && ifp->state == INET6_IFADDR_STATE_DAD;
		}), true);
		if (!ifp)
			continue;
		struct in6_addr lost = ifp->addr, sol, any = {};
		struct inet6_ifaddr *pub = ifp->ifpub;

		addrconf_addr_solict_mult(&lost, &sol);
		ndisc_send_ns(lp.dev[1], &lost, &sol, &any);
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return ifp->state == INET6_IFADDR_STATE_DEAD; }), true);
		/* Marked dead before it leaves the address table: the removal may lag a moment. */
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return addr_flags(net0, lost, dev0) == -1L; }), true);
		if (c.stable) {
			/* After idgen_delay, probed in its turn. */
			struct inet6_ifaddr *next = nullptr;

			KTEST_CASE_EQ(t, c.name, wait_until([&] {
				return (next = ipv6_get_ifaddr(net0, &stable1, dev0, 1)) != nullptr;
			}), true);
			if (next) {
				KTEST_CASE_EQ(t, c.name, next->stable_privacy_retry, (u8)1);
				KTEST_CASE_EQ(t, c.name, (next->flags & IFA6F_STABLE_PRIVACY) != 0, true);
				in6_ifa_put(next);
			}
		} else {
			struct inet6_ifaddr *next = temp_addr(idev0);

			KTEST_CASE_EQ(t, c.name, next != nullptr, true);
			if (next) {
				KTEST_CASE_EQ(t, c.name, next->ifpub == pub, true);
				KTEST_CASE_EQ(t, c.name, ipv6_prefix_equal(&next->addr, &RA_PREFIX, 64), true);
				KTEST_CASE_EQ(t, c.name, memcmp(next->addr.s6_addr + 8, lost.s6_addr + 8, 8) != 0, true);
				in6_ifa_put(next);
			}
		}
		in6_ifa_put(ifp);
	}
}

void optimistic_address_usable_during_dad(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	const struct in6_addr far = A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1);

	NEIGH_VAR(idev0->nd_parms, RETRANS_TIME) = 10 * HZ;
	idev0->cnf.optimistic_dad = 1;
	idev0->cnf.use_optimistic = 1;
	ra_body ra = make_ra(1800, 64, 0xc0, 86400, 14400, RA_PREFIX, lp.dev[1]->dev_addr);
	KTEST_EXPECT_EQ(t, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, ra.b, (int)ra.len), 0);
	/* Tentative and optimistic, and already usable as the source towards the router's world. */
	KTEST_ASSERT(t, wait_until([&] { return addr_flags(net0, RA_ADDR0, dev0) >= 0; }));
	long flags = addr_flags(net0, RA_ADDR0, dev0);
	KTEST_EXPECT_EQ(t, flags & (IFA6F_TENTATIVE | IFA6F_OPTIMISTIC), (long)(IFA6F_TENTATIVE | IFA6F_OPTIMISTIC));
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net0, &RA_ADDR0, dev0, 1), 1);
	struct in6_addr saddr = {};
	KTEST_EXPECT_EQ(t, ipv6_dev_get_saddr(net0, nullptr, &far, 0, &saddr), 0);
	KTEST_EXPECT(t, ipv6_addr_equal(&saddr, &RA_ADDR0));
	/* A forwarding host makes no optimistic addresses. */
	{
		const struct in6_addr pfx2 = A6(0x2001, 0xdb8, 2), addr2 = A6(0x2001, 0xdb8, 2, 0, 0, 0xff, 0xfe00, 0x31);

		net0->ipv6.devconf_all->forwarding = 1;
		idev0->cnf.accept_ra = 2;
		ra_body ra2 = make_ra(1800, 64, 0xc0, 86400, 14400, pfx2, lp.dev[1]->dev_addr);
		KTEST_EXPECT_EQ(t, icmpv6_push_msg(lp.net(1), lp.dev[1]->ifindex, &PLL1, &all_nodes, 255, ra2.b,
						   (int)ra2.len), 0);
		KTEST_EXPECT(t, wait_until([&] { return addr_flags(net0, addr2, dev0) >= 0; }));
		KTEST_EXPECT_EQ(t, addr_flags(net0, addr2, dev0) & IFA6F_OPTIMISTIC, 0L);
		net0->ipv6.devconf_all->forwarding = 0;
		idev0->cnf.accept_ra = 1;
	}
}


/* What the IPv6 link message of one device said. */
struct Link6 {
	int messages; /* for this device */
	char name[IFNAMSIZ];
	u32 mtu, if_flags;
	int conf_len;
	s32 conf[DEVCONF_MAX];
	int gen_mode;
	bool token_zero;
};

/* Reads the IPv6 link messages of ifindex from sock until the dump's end (or nothing more): their count. */
void read_link6(struct socket *sock, int ifindex, Link6 *out)
{
	alignas(8) static char buf[8192];

	for (int rounds = 0; rounds < 64; rounds++) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		int got = kernel_recvmsg(sock, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

		if (got <= 0)
			return;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type == NLMSG_DONE)
				return;
			auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));

			if (h->nlmsg_type != RTM_NEWLINK || ifi->ifi_family != AF_INET6 || ifi->ifi_index != ifindex)
				continue;
			out->messages++;
			int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifi)));
			auto *a = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(h) +
								    NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifi))));
			for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
				if (nla_type(a) == IFLA_IFNAME)
					strscpy(out->name, static_cast<char *>(nla_data(a)), sizeof(out->name));
				else if (nla_type(a) == IFLA_MTU)
					out->mtu = nla_get_u32(a);
				if (nla_type(a) != IFLA_PROTINFO)
					continue;
				int r2 = nla_len(a);
				for (auto *b = static_cast<struct nlattr *>(nla_data(a)); nla_ok(b, r2); b = nla_next(b, &r2)) {
					if (nla_type(b) == IFLA_INET6_FLAGS) {
						out->if_flags = nla_get_u32(b);
					} else if (nla_type(b) == IFLA_INET6_CONF) {
						out->conf_len = nla_len(b);
						memcpy(out->conf, nla_data(b),
						       min((size_t)nla_len(b), sizeof(out->conf)));
					} else if (nla_type(b) == IFLA_INET6_ADDR_GEN_MODE) {
						out->gen_mode = *static_cast<u8 *>(nla_data(b));
					} else if (nla_type(b) == IFLA_INET6_TOKEN) {
						const struct in6_addr *tok = static_cast<const struct in6_addr *>(nla_data(b));
						out->token_zero = ipv6_addr_any(tok);
					}
				}
			}
		}
	}
}

void link_information_of_ipv6(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	struct socket *sock;

	idev0->cnf.hop_limit = 17;
	KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0);
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifi;
	} req = {};
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.ifi.ifi_family = AF_INET6;
	struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &req, sizeof(req) };
	mh.msg_name = &k;
	mh.msg_namelen = sizeof(k);
	KTEST_EXPECT_EQ(t, kernel_sendmsg(sock, &mh, &v, 1, sizeof(req)), (int)sizeof(req));
	Link6 l = {};
	l.gen_mode = -1;
	read_link6(sock, dev0->ifindex, &l);
	sock_release(sock);

	/* The device's own values, and the start-up timings in milliseconds. */
	KTEST_EXPECT_EQ(t, l.messages, 1);
	KTEST_EXPECT_EQ(t, strcmp(l.name, "np0"), 0);
	KTEST_EXPECT_EQ(t, l.mtu, dev0->mtu);
	KTEST_EXPECT(t, (l.if_flags & IF6_READY) != 0);
	KTEST_EXPECT_EQ(t, l.conf_len, DEVCONF_MAX * 4);
	static const struct {
		const char *name;
		int index;
		s32 value;
	} conf[] = {
		{ "hop_limit", 1, 17 },
		{ "mtu", 2, 1500 },
		{ "dad_transmits", 6, 1 },
		{ "router_solicitation_interval in ms", 8, 4000 },
		{ "temp_prefered_lft", 12, 86400 },
		{ "max_addresses", 15, 16 },
		{ "disable_ipv6", 26, 0 },
		{ "stable secret, never shown", 36, 0 },
		{ "router_solicitation_max_interval in ms", 43, 3600000 },
	};
	for (const auto &c : conf)
		KTEST_CASE_EQ(t, c.name, l.conf[c.index], c.value);
	KTEST_EXPECT_EQ(t, l.gen_mode, (int)IN6_ADDR_GEN_MODE_EUI64);
	KTEST_EXPECT(t, l.token_zero);

	/* A change of the device's IPv6 state told to the group. */
	struct socket *listener;
	KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV6_IFINFO - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	idev0->addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
	inet6_ifinfo_notify(RTM_NEWLINK, idev0);
	Link6 n = {};
	read_link6(listener, dev0->ifindex, &n);
	KTEST_EXPECT_EQ(t, n.messages, 1);
	KTEST_EXPECT_EQ(t, n.gen_mode, (int)IN6_ADDR_GEN_MODE_NONE);
	sock_release(listener);
}


/*
 * Advertisements that change the managed or other-configuration flags, set
 * a retransmission timer or a new reachable time are told to the IPv6
 * link-information group; one that changes none of these is not.
 */
void advertisement_changes_told_as_link_information(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev0 = lp.dev[0];
	struct socket *listener;
	KTEST_ASSERT(t, sock_create_kern(lp.net(0), PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV6_IFINFO - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	/* In order, on one device: each row's advertisement (router lifetime 0) and the messages it brings. */
	static const struct {
		const char *name;
		u8 flags;
		u32 reachable_ms, retrans_ms;
		int messages;
		u32 if_flags; /* managed and other-configuration bits after it */
	} rows[] = {
		{ "the managed flag set", 0x80, 0, 0, 1, IF6_RA_MANAGED },
		{ "the same flags again", 0x80, 0, 0, 0, IF6_RA_MANAGED },
		{ "other-configuration instead", 0x40, 0, 0, 1, IF6_RA_OTHERCONF },
		{ "a retransmission timer", 0x40, 0, 1000, 1, IF6_RA_OTHERCONF },
		{ "a new reachable time", 0x40, 20000, 0, 1, IF6_RA_OTHERCONF },
		{ "the same reachable time again", 0x40, 20000, 0, 0, IF6_RA_OTHERCONF },
		{ "both flags cleared", 0, 0, 0, 1, 0 },
	};
	for (const auto &r : rows) {
		u8 ra[16] = { NDISC_ROUTER_ADVERTISEMENT, 0, 0, 0, 64, r.flags };

		for (int i = 0; i < 4; i++) {
			ra[8 + i] = (u8)(r.reachable_ms >> (24 - 8 * i));
			ra[12 + i] = (u8)(r.retrans_ms >> (24 - 8 * i));
		}
		nd_receive(dev0, PLL1, 255, ra, sizeof(ra), false);
		Link6 n = {};
		read_link6(listener, dev0->ifindex, &n);
		KTEST_CASE_EQ(t, r.name, n.messages, r.messages);
		KTEST_CASE_EQ(t, r.name, __in6_dev_get(dev0)->if_flags & (IF6_RA_MANAGED | IF6_RA_OTHERCONF), r.if_flags);
		if (n.messages)
			KTEST_CASE_EQ(t, r.name, n.if_flags & (IF6_RA_MANAGED | IF6_RA_OTHERCONF), r.if_flags);
	}
	sock_release(listener);
}

/*
 * A router's timers land in the device's neighbour parameters marked as
 * set for the device (a later default does not overwrite them), and the
 * stale time of three reachable times stays a positive int at the
 * largest reachable time an advertisement can carry.
 */
void advertised_timers_bounded_and_kept(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 reachable_ms, retrans_ms;
		int base, stale, retrans; /* ticks after it */
	} rows[] = {
		{ "an hour's reachable time", 3600000, 1000, 3600 * HZ, 3 * 3600 * HZ, HZ },
		{ "the largest times", 0xffffffffU, 0xffffffffU, (int)(0xffffffffULL * HZ / 1000), INT_MAX,
		  (int)(0xffffffffULL * HZ / 1000) },
	};
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev0 = lp.dev[0];
	struct neigh_parms *p = __in6_dev_get(dev0)->nd_parms;

	for (const auto &r : rows) {
		u8 ra[16] = { NDISC_ROUTER_ADVERTISEMENT, 0, 0, 0, 64 };

		for (int i = 0; i < 4; i++) {
			ra[8 + i] = (u8)(r.reachable_ms >> (24 - 8 * i));
			ra[12 + i] = (u8)(r.retrans_ms >> (24 - 8 * i));
		}
		nd_receive(dev0, PLL1, 255, ra, sizeof(ra), false);
		KTEST_CASE_EQ(t, r.name, NEIGH_VAR(p, BASE_REACHABLE_TIME), r.base);
		KTEST_CASE_EQ(t, r.name, NEIGH_VAR(p, GC_STALETIME), r.stale);
		KTEST_CASE_EQ(t, r.name, NEIGH_VAR(p, RETRANS_TIME), r.retrans);
		KTEST_CASE_EQ(t, r.name, p->reachable_time > 0, true);
		static const int slots[] = { NEIGH_VAR_BASE_REACHABLE_TIME, NEIGH_VAR_GC_STALETIME, NEIGH_VAR_RETRANS_TIME };

		for (int slot : slots)
			KTEST_CASE_EQ(t, r.name, test_bit(slot, p->data_state), true);
	}
}

/*
 * A router that advertises itself as a host (a neighbour advertisement
 * with the router flag clear) loses the default route through it; one
 * that keeps the flag keeps the route.
 */
void host_advertisement_ends_routes_through_it(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 na_flags;
		bool route;
	} rows[] = {
		{ "still a router", ND_NA_ROUTER | ND_NA_OVERRIDE, true },
		{ "a host now", ND_NA_OVERRIDE, false },
	};
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	ra_body ra = make_ra(1800, 64, 0, 0, 0, RA_PREFIX, lp.dev[1]->dev_addr);

	nd_receive(dev0, PLL1, 255, ra.b, ra.len, false);
	KTEST_ASSERT(t, has_dflt_router(net0, dev0, PLL1));
	for (const auto &r : rows) {
		u8 na[32] = { NDISC_NEIGHBOUR_ADVERTISEMENT, 0, 0, 0, r.na_flags };

		memcpy(na + 8, &PLL1, 16);
		na[24] = ND_OPT_TARGET_LL_ADDR;
		na[25] = 1;
		memcpy(na + 26, lp.dev[1]->dev_addr, ETH_ALEN);
		nd_receive(dev0, PLL1, 255, na, sizeof(na), false);
		struct neighbour *n = neigh_lookup(&nd_tbl, &PLL1, dev0);

		KTEST_CASE_EQ(t, r.name, n != nullptr, true);
		if (n) {
			KTEST_CASE_EQ(t, r.name, (n->flags & NTF_ROUTER) != 0, r.route);
			neigh_release(n);
		}
		KTEST_CASE_EQ(t, r.name, has_dflt_router(net0, dev0, PLL1), r.route);
	}
}

/* A SYN of mark 7 from a TCP socket to a closed port of ::1: the mark of the reset answering it, or -1. */
long reset_mark(struct net *net)
{
	struct socket *raw, *tcp;
	struct sockaddr_in6 sin = {};
	long mark = -1;

	/* A raw socket of the protocol sees every segment over ::1, the reset among them. */
	if (sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_TCP, &raw))
		return -1;
	if (sock_create_kern(net, PF_INET6, SOCK_STREAM, IPPROTO_TCP, &tcp)) {
		sock_release(raw);
		return -1;
	}
	tcp->sk->sk_mark = 7;
	sin.sin6_family = AF_INET6;
	sin.sin6_addr = A6(0, 0, 0, 0, 0, 0, 0, 1);
	sin.sin6_port = __builtin_bswap16(9);
	if (kernel_connect(tcp, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), O_NONBLOCK) == -EINPROGRESS) {
		for (int i = 0; i < 2000 && mark < 0; i++) {
			struct sk_buff *skb;

			spin_lock_bh(&raw->sk->sk_receive_queue.lock);
			skb_queue_walk(&raw->sk->sk_receive_queue, skb) {
				u8 th[20];

				if (!skb_copy_bits(skb, 0, th, sizeof(th)) && (th[13] & 0x04))
					mark = skb->mark;
			}
			spin_unlock_bh(&raw->sk->sk_receive_queue.lock);
			if (mark < 0)
				msleep(5);
		}
	}
	sock_release(tcp);
	sock_release(raw);
	return mark;
}

/* A TCP reset carries the mark of the segment it answers only while the namespace reflects marks. */
void tcp_reset_reflects_the_mark(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	static const struct {
		const char *value;
		long mark;
	} rows[] = { { "0\n", 0 }, { "1\n", 7 }, { "0\n", 0 } };
	for (const auto &r : rows) {
		KTEST_CASE_EQ(t, r.value, netns_proc_write(net, "sys/net/ipv6/fwmark_reflect", r.value), 2L);
		KTEST_CASE_EQ(t, r.value, reset_mark(net), r.mark);
	}
}

/* The attribute type of the IPv6 block in a generic link message's IFLA_AF_SPEC, parsed into tb. */
int parse_af6(const struct sk_buff *skb, struct nlattr **tb)
{
	auto *block = reinterpret_cast<const struct nlattr *>(skb->data);

	memset(tb, 0, sizeof(struct nlattr *) * (IFLA_INET6_MAX + 1));
	int rem = nla_len(block);

	for (auto *a = static_cast<struct nlattr *>(nla_data(block)); nla_ok(a, rem); a = nla_next(a, &rem))
		if (nla_type(a) <= IFLA_INET6_MAX)
			tb[nla_type(a)] = a;
	return (int)skb->len;
}

/* An IFLA_AF_SPEC-style nest of family 10 built in skb from the attributes given. */
struct nlattr *af6_request(struct sk_buff *skb, const struct in6_addr *token, int toklen, int mode)
{
	skb_trim(skb, 0);
	struct nlattr *nest = nla_nest_start(skb, AF_INET6);

	if (token)
		nla_put(skb, IFLA_INET6_TOKEN, toklen, token);
	if (mode >= 0)
		nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, (u8)mode);
	nla_nest_end(skb, nest);
	return nest;
}

/*
 * The IPv6 block of generic link messages: its size, the configuration
 * array, the device counters and what the skip-statistics filter leaves
 * out; setting the token and the generation mode, with a table of refusals.
 */
void link_af_block(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev0 = lp.dev[0];
	struct inet6_dev *idev0 = __in6_dev_get(dev0);
	const struct rtnl_af_ops *ops = rtnl_af_lookup(AF_INET6);

	KTEST_ASSERT(t, ops && idev0);
	KTEST_EXPECT_EQ(t, ops->get_link_af_size(dev0, 0), (size_t)580);
	struct sk_buff *skb = alloc_skb(2048, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	struct nlattr *tb[IFLA_INET6_MAX + 1];
	struct nlattr *nest = nla_nest_start(skb, AF_INET6);

	long in0 = atomic_long_read(&idev0->stats.ipv6.mibs[IPSTATS_MIB_INPKTS]);
	long out0 = atomic_long_read(&idev0->stats.icmpv6dev.mibs[ICMP6_MIB_OUTMSGS]);

	KTEST_EXPECT_EQ(t, ops->fill_link_af(skb, dev0, 0), 0);
	long in1 = atomic_long_read(&idev0->stats.ipv6.mibs[IPSTATS_MIB_INPKTS]);
	long out1 = atomic_long_read(&idev0->stats.icmpv6dev.mibs[ICMP6_MIB_OUTMSGS]);

	nla_nest_end(skb, nest);
	/* The block fills exactly the size it announced. */
	KTEST_EXPECT_EQ(t, (size_t)parse_af6(skb, tb), (size_t)(4 + 580));
	KTEST_ASSERT(t, tb[IFLA_INET6_CONF] && tb[IFLA_INET6_STATS] && tb[IFLA_INET6_ICMP6STATS]);
	auto *conf = static_cast<const s32 *>(nla_data(tb[IFLA_INET6_CONF]));
	static const struct {
		const char *name;
		int index;
		s32 value;
	} rows[] = {
		{ "accept_redirects", 4, 1 },
		{ "accept_ra_rtr_pref", 19, 1 },
		{ "router_probe_interval in ms", 20, 60000 },
		{ "suppress_frag_ndisc", 32, 1 },
		{ "drop_unsolicited_na", 41, 0 },
	};
	for (const auto &c : rows)
		KTEST_CASE_EQ(t, c.name, conf[c.index], c.value);
	auto *ip = static_cast<const u64 *>(nla_data(tb[IFLA_INET6_STATS]));
	auto *icmp = static_cast<const u64 *>(nla_data(tb[IFLA_INET6_ICMP6STATS]));

	KTEST_EXPECT_EQ(t, nla_len(tb[IFLA_INET6_STATS]), 36 * 8);
	KTEST_EXPECT_EQ(t, ip[0], (u64)36);
	/* The device's counters as they were while the block was filled (the link may carry traffic meanwhile). */
	KTEST_EXPECT(t, in1 > 0 && ip[IPSTATS_MIB_INPKTS] >= (u64)in0 && ip[IPSTATS_MIB_INPKTS] <= (u64)in1);
	KTEST_EXPECT_EQ(t, nla_len(tb[IFLA_INET6_ICMP6STATS]), 6 * 8);
	KTEST_EXPECT_EQ(t, icmp[0], (u64)6);
	KTEST_EXPECT(t, out1 > 0 && icmp[ICMP6_MIB_OUTMSGS] >= (u64)out0 && icmp[ICMP6_MIB_OUTMSGS] <= (u64)out1);
	/* Skipping statistics leaves out the counters, the token and the mode. */
	skb_trim(skb, 0);
	nest = nla_nest_start(skb, AF_INET6);
	KTEST_EXPECT_EQ(t, ops->fill_link_af(skb, dev0, 1U << 3), 0);
	nla_nest_end(skb, nest);
	parse_af6(skb, tb);
	KTEST_EXPECT(t, tb[IFLA_INET6_CONF] && !tb[IFLA_INET6_STATS] && !tb[IFLA_INET6_ICMP6STATS] &&
				!tb[IFLA_INET6_TOKEN] && !tb[IFLA_INET6_ADDR_GEN_MODE]);

	/* Setting: validated first, then applied. */
	const struct in6_addr token = A6(0x2001, 0xdb8, 0xffff, 0xffff, 0, 0, 0, 0x77);
	struct net_device *lo = lp.net(0)->loopback_dev;
	static const struct {
		const char *name;
		bool on_lo, token;
		int toklen, mode;
		bool refused; /* by the validation */
		int solicits; /* the device's router_solicitations meanwhile */
		int set;
	} sets[] = {
		{ "neither attribute", false, false, 0, -1, false, 3, -EINVAL },
		{ "short token", false, true, 8, -1, true, 3, 0 },
		{ "mode above 3", false, false, 0, 4, false, 3, -EINVAL },
		{ "stable privacy without a secret", false, false, 0, IN6_ADDR_GEN_MODE_STABLE_PRIVACY, false, 3, -EINVAL },
		{ "token on the loopback device", true, true, 16, -1, false, 3, -EINVAL },
		{ "token while solicitations are off", false, true, 16, -1, false, 0, -EINVAL },
		{ "random mode", false, false, 0, IN6_ADDR_GEN_MODE_RANDOM, false, 3, 0 },
		{ "token", false, true, 16, -1, false, 3, 0 },
	};
	u8 mode0 = idev0->addr_gen_mode;
	int solicits0 = idev0->cnf.rtr_solicits;

	for (const auto &c : sets) {
		struct net_device *dev = c.on_lo ? lo : dev0;
		struct nlattr *req = af6_request(skb, c.token ? &token : nullptr, c.toklen, c.mode);
		int v = ops->validate_link_af(dev, req);

		KTEST_CASE_EQ(t, c.name, v < 0, c.refused);
		if (v < 0)
			continue;
		RtnlGuard g;
		idev0->cnf.rtr_solicits = c.solicits;
		KTEST_CASE_EQ(t, c.name, ops->set_link_af(dev, req), c.set);
	}
	KTEST_EXPECT_EQ(t, (int)idev0->addr_gen_mode, (int)IN6_ADDR_GEN_MODE_RANDOM);
	/* The first eight bytes of a token are not the device's. */
	KTEST_EXPECT_EQ(t, memcmp(idev0->token.s6_addr + 8, token.s6_addr + 8, 8), 0);
	KTEST_EXPECT(t, !idev0->token.s6_addr32[0] && !idev0->token.s6_addr32[1]);
	{
		RtnlGuard g;
		const struct in6_addr zero = {};

		KTEST_EXPECT_EQ(t, ops->set_link_af(dev0, af6_request(skb, &zero, 16, -1)), 0);
		idev0->addr_gen_mode = mode0;
		idev0->cnf.rtr_solicits = solicits0;
	}
	KTEST_EXPECT(t, ipv6_addr_any(&idev0->token));
	kfree_skb(skb);
}

void interface_identifiers(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned short type, dev_id;
		unsigned char addr_len;
		u8 addr[20];
		int ret;
		u8 id[8];
	} cases[] = {
		{ "Ethernet", 1, 0, 6, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 }, 0, { 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 } },
		{ "Ethernet with a device id", 1, 0x1234, 6, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 }, 0,
		  { 0x00, 0x11, 0x22, 0x12, 0x34, 0x33, 0x44, 0x55 } },
		{ "Ethernet of a short address", 1, 0, 4, {}, -1, {} },
		{ "ARCnet", 7, 0, 1, { 0x9a }, 0, { 0, 0, 0, 0, 0, 0, 0, 0x9a } },
		{ "InfiniBand", 32, 0, 20, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87 },
		  0, { 0x12, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87 } },
		{ "IEEE 1394", 24, 0, 16, { 0x02, 1, 2, 3, 4, 5, 6, 7 }, 0, { 0x00, 1, 2, 3, 4, 5, 6, 7 } },
		{ "GRE tunnel from 192.168.1.1", 778, 0, 4, { 192, 168, 1, 1 }, 0, { 0x00, 0x00, 0x5e, 0xfe, 192, 168, 1, 1 } },
		{ "GRE tunnel from 8.8.8.8", 778, 0, 4, { 8, 8, 8, 8 }, 0, { 0x02, 0x00, 0x5e, 0xfe, 8, 8, 8, 8 } },
		{ "GRE tunnel from 0.0.0.0", 778, 0, 4, {}, -1, {} },
		{ "IPv6-in-IPv4 tunnel, not ISATAP", 776, 0, 4, { 8, 8, 8, 8 }, -1, {} },
		{ "loopback", 772, 0, 6, {}, -1, {} },
	};
	auto *dev = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
	KTEST_ASSERT(t, dev);
	for (const auto &c : cases) {
		u8 addr[20], id[8] = {};

		memcpy(addr, c.addr, sizeof(addr));
		dev->type = c.type;
		dev->dev_id = c.dev_id;
		dev->addr_len = c.addr_len;
		dev->dev_addr = addr;
		KTEST_CASE_EQ(t, c.name, ipv6_generate_eui64(id, dev), c.ret);
		if (!c.ret)
			KTEST_CASE_EQ(t, c.name, memcmp(id, c.id, 8), 0);
	}
	kfree(dev);
	/* The ISATAP identifier: the universal bit only for globally unique IPv4 addresses. */
	static const struct {
		u8 v4[4];
		u8 first;
	} isatap[] = {
		{ { 10, 1, 2, 3 }, 0x00 }, { { 127, 0, 0, 1 }, 0x00 }, { { 169, 254, 9, 9 }, 0x00 },
		{ { 172, 16, 0, 1 }, 0x00 }, { { 172, 32, 0, 1 }, 0x02 }, { { 192, 0, 2, 7 }, 0x00 },
		{ { 192, 88, 99, 1 }, 0x00 }, { { 198, 19, 1, 1 }, 0x00 }, { { 198, 20, 1, 1 }, 0x02 },
		{ { 224, 0, 0, 1 }, 0x00 }, { { 255, 255, 255, 255 }, 0x00 }, { { 1, 2, 3, 4 }, 0x02 },
	};
	for (const auto &c : isatap) {
		u8 id[8];
		__be32 v4;

		memcpy(&v4, c.v4, 4);
		KTEST_EXPECT_EQ(t, __ipv6_isatap_ifid(id, v4), 0);
		KTEST_CASE_EQ(t, "first byte", (int)id[0], (int)c.first);
		KTEST_CASE_EQ(t, "the IPv4 address", memcmp(id + 4, c.v4, 4), 0);
	}
}


/* What a device is made to be before it first comes up, for the IPv6 device events to find. */
struct UpKnobs {
	bool carrier_off, slave, disable;
	unsigned short type;

	static void apply(struct net_device *d, void *arg)
	{
		auto *k = static_cast<UpKnobs *>(arg);

		if (struct inet6_dev *idev = __in6_dev_get(d)) {
			idev->cnf.dad_transmits = 1;
			idev->cnf.rtr_solicit_delay = 0;
			idev->cnf.rtr_solicits = 0;
			NEIGH_VAR(idev->nd_parms, RETRANS_TIME) = HZ / 10;
			idev->cnf.disable_ipv6 = k->disable;
		}
		if (k->carrier_off)
			netif_carrier_off(d);
		if (k->slave)
			d->flags |= IFF_SLAVE;
		if (k->type) {
			d->type = k->type;
			d->flags |= IFF_NOARP;
		}
	}
};

/* Whether the kernel log has text since seq. */
bool logged_since(u64 seq, const char *text)
{
	static char buf[8192];
	char dict[8];

	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

/* Whether dev has a link-local address, tentative or not. */
bool has_lladdr(struct net_device *dev)
{
	struct in6_addr a;

	return ipv6_get_lladdr(dev, &a, 0) == 0;
}

/*
 * A device brought up without a carrier waits, without addresses, for the
 * carrier; its arrival configures it and probes. A second change event only
 * resends reports; an MTU back above the minimum configures a ready link.
 */
void link_readiness_at_up_and_change(struct ktest *t)
{
	UpKnobs k = { true, false, false, 0 };
	u64 seq = ktest_log::seq_now();
	LinkPair<> lp("ev0", "ev1", 0x51, 0, 0, 0, UpKnobs::apply, &k);

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev = lp.dev[0];
	struct net *net = lp.net(0);
	const struct in6_addr ll = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x51);
	struct inet6_dev *idev = __in6_dev_get(dev);

	KTEST_ASSERT(t, idev);
	KTEST_EXPECT(t, logged_since(seq, "IPv6: ADDRCONF(NETDEV_UP): ev0: link is not ready"));
	KTEST_EXPECT(t, !(idev->if_flags & IF6_READY));
	KTEST_EXPECT(t, !has_lladdr(dev));

	seq = ktest_log::seq_now();
	netif_carrier_on(dev);
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net, &ll, dev, 1) == 1; }));
	KTEST_EXPECT(t, logged_since(seq, "IPv6: ADDRCONF(NETDEV_CHANGE): ev0: link becomes ready"));
	KTEST_EXPECT(t, (idev->if_flags & IF6_READY) != 0);

	seq = ktest_log::seq_now();
	{
		RtnlGuard g;
		netdev_state_change(dev);
	}
	KTEST_EXPECT(t, !logged_since(seq, "link becomes ready"));
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net, &ll, dev, 1), 1);

	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1200), 0);
	}
	KTEST_EXPECT(t, !__in6_dev_get(dev));
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1500), 0);
	}
	idev = __in6_dev_get(dev);
	KTEST_EXPECT(t, idev && (idev->if_flags & IF6_READY));
	KTEST_EXPECT(t, has_lladdr(dev));
	KTEST_ASSERT(t, idev);

	/* A kept address is restored at an up without carrier, and probed when the carrier comes. */
	const struct in6_addr G = A6(0x2001, 0xdb8, 0x51, 0, 0, 0, 0, 1);

	idev->cnf.dad_transmits = 1;
	idev->cnf.keep_addr_on_down = 1;
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, inet6_addr_add(net, dev->ifindex, &G, nullptr, 64, 0, 0xffffffffU, 0xffffffffU), 0);
	}
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net, &G, dev, 1) == 1; }));
	netif_carrier_off(dev);
	{
		RtnlGuard g;
		dev_close(dev);
		dev_open(dev);
	}
	KTEST_EXPECT(t, !(idev->if_flags & IF6_READY));
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &G, dev, 1);

	KTEST_EXPECT(t, ifp && (ifp->flags & IFA6F_TENTATIVE));
	if (ifp)
		in6_ifa_put(ifp);
	KTEST_EXPECT(t, !has_lladdr(dev));
	netif_carrier_on(dev);
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net, &G, dev, 1) == 1; }));
	KTEST_EXPECT(t, wait_until([&] { return ipv6_chk_addr(net, &ll, dev, 1) == 1; }));
}

/* The loopback device coming back up brings back the local routes of the other devices' addresses. */
void loopback_up_restores_local_routes(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *lo = net->loopback_dev;
	const struct in6_addr ll = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x31);
	const struct in6_addr G = A6(0x2001, 0xdb8, 0x52, 0, 0, 0, 0, 1);
	auto local = [&](const struct in6_addr &a, int oif) {
		struct rt6_info *rt = rt6_lookup(net, &a, nullptr, oif, 0);
		bool is_local = rt && (rt->rt6i_flags & RT6F_LOCAL);

		if (rt)
			ip6_rt_put(rt);
		return is_local;
	};
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, inet6_addr_add(net, lp.dev[0]->ifindex, &G, nullptr, 64, IFA6F_NODAD, 0xffffffffU,
						  0xffffffffU),
				0);
	}
	KTEST_EXPECT(t, wait_until([&] { return local(G, 0); }));
	KTEST_EXPECT(t, local(ll, lp.dev[0]->ifindex));
	{
		RtnlGuard g;
		dev_close(lo);
	}
	KTEST_EXPECT(t, !local(G, 0));
	{
		RtnlGuard g;
		dev_open(lo);
	}
	KTEST_EXPECT(t, local(G, 0));
	KTEST_EXPECT(t, local(ll, lp.dev[0]->ifindex));
}

/* A bond's slave and a device with IPv6 switched off come up without addresses; a device's type decides its own. */
void devices_configured_by_kind(struct ktest *t)
{
	static const struct {
		const char *name;
		UpKnobs knobs;
		bool lladdr;
		int gen_mode;
	} cases[] = {
		{ "Ethernet", { false, false, false, 0 }, true, IN6_ADDR_GEN_MODE_EUI64 },
		{ "a slave", { false, true, false, 0 }, false, IN6_ADDR_GEN_MODE_EUI64 },
		{ "IPv6 switched off", { false, false, true, 0 }, false, IN6_ADDR_GEN_MODE_EUI64 },
		{ "no hardware header", { false, false, false, 65534 }, true, IN6_ADDR_GEN_MODE_RANDOM },
		{ "HIPPI", { false, false, false, 780 }, false, IN6_ADDR_GEN_MODE_EUI64 },
	};
	for (const auto &c : cases) {
		UpKnobs k = c.knobs;
		LinkPair<> lp("ev0", "ev1", 0x53, 0, 0, 0, UpKnobs::apply, &k);

		KTEST_CASE_EQ(t, c.name, lp.ok(), true);
		if (!lp.ok())
			continue;
		struct inet6_dev *idev = __in6_dev_get(lp.dev[0]);

		KTEST_CASE_EQ(t, c.name, idev != nullptr, true);
		if (!idev)
			continue;
		KTEST_CASE_EQ(t, c.name, has_lladdr(lp.dev[0]), c.lladdr);
		KTEST_CASE_EQ(t, c.name, (int)idev->addr_gen_mode, c.gen_mode);
		if (c.knobs.slave) {
			/* Left alone: not even made ready. */
			KTEST_CASE_EQ(t, c.name, (idev->if_flags & IF6_READY) != 0, false);
			lp.dev[0]->flags &= ~IFF_SLAVE;
		}
	}
}

/*
 * A new name the settings directories cannot take refuses the change, and
 * the old name keeps them; a layer-3 master taking or giving up the device
 * takes its addresses, which the next up makes again.
 */
void rename_and_upper_device_events(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev = lp.dev[0];
	struct net *net = lp.net(0);
	char buf[32];

	/* Only a device that is down is renamed. */
	{
		RtnlGuard g;
		dev_close(dev);
		KTEST_EXPECT_EQ(t, dev_change_name(dev, "all"), -EINVAL);
	}
	KTEST_EXPECT_EQ(t, strcmp(dev->name, "np0"), 0);
	KTEST_EXPECT_EQ(t, strcmp(netns_proc(net, "sys/net/ipv6/conf/np0/mtu", buf, sizeof(buf), true), "1500"), 0);
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, dev_change_name(dev, "np7"), 0);
		dev_open(dev);
	}
	KTEST_EXPECT_EQ(t, strcmp(netns_proc(net, "sys/net/ipv6/conf/np7/mtu", buf, sizeof(buf), true), "1500"), 0);
	KTEST_EXPECT_EQ(t, strcmp(netns_proc(net, "sys/net/ipv6/conf/np0/mtu", buf, sizeof(buf), true), ""), 0);

	struct net_device *master = alloc_netdev(0, "evm%d", NET_NAME_USER, ether_setup);

	KTEST_ASSERT(t, master);
	dev_net_set(master, net);
	if (register_netdev(master)) {
		free_netdev(master);
		KTEST_ASSERT(t, false);
	}
	/* A master that is not a layer-3 one leaves the addresses. */
	for (int pass = 0; pass < 2; pass++) {
		const bool l3 = pass == 1;

		if (l3)
			master->priv_flags |= IFF_L3MDEV_MASTER;
		KTEST_CASE_EQ(t, l3 ? "layer-3" : "plain", has_lladdr(dev), true);
		int linked;
		{
			RtnlGuard g;
			linked = netdev_master_upper_dev_link(dev, master, nullptr, nullptr);
		}
		KTEST_CASE_EQ(t, l3 ? "layer-3" : "plain", linked, 0);
		KTEST_CASE_EQ(t, l3 ? "layer-3" : "plain", has_lladdr(dev), !l3);
		if (!linked) {
			RtnlGuard g;
			netdev_upper_dev_unlink(dev, master);
		}
		KTEST_CASE_EQ(t, l3 ? "layer-3" : "plain", has_lladdr(dev), !l3);
	}
	master->priv_flags &= ~IFF_L3MDEV_MASTER;
	{
		RtnlGuard g;
		dev_close(dev);
		dev_open(dev);
	}
	KTEST_EXPECT(t, has_lladdr(dev));
	unregister_netdev(master);
	free_netdev(master);
}

void multicast_address_dump(struct ktest *t)
{
	Pair6 lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *dev0 = lp.dev[0];
	const struct in6_addr site_group = A6(0xff05, 0, 0, 0, 0, 0, 0, 0x1234);
	const struct in6_addr all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, ipv6_dev_mc_inc(dev0, &site_group) == 0);
	}
	struct socket *sock;
	KTEST_ASSERT(t, sock_create_kern(net0, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0);
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
	} req = {};
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETMULTICAST;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.ifa.ifa_family = AF_INET6;
	struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &req, sizeof(req) };
	mh.msg_name = &k;
	mh.msg_namelen = sizeof(k);
	KTEST_EXPECT_EQ(t, kernel_sendmsg(sock, &mh, &v, 1, sizeof(req)), (int)sizeof(req));
	/* The scope each of the two groups was listed with on np0, or -1. */
	int scope_all_nodes = -1, scope_site = -1, others_bad = 0;
	alignas(8) static char buf[8192];
	bool done = false;

	for (int rounds = 0; rounds < 64 && !done; rounds++) {
		struct msghdr rh = {};
		struct kvec rv = { buf, sizeof(buf) };
		int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(buf), MSG_DONTWAIT);

		if (got <= 0)
			break;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type == NLMSG_DONE) {
				done = true;
				break;
			}
			auto *ifm = static_cast<struct ifaddrmsg *>(NLMSG_DATA(h));

			if (h->nlmsg_type != RTM_GETMULTICAST || ifm->ifa_index != (u32)dev0->ifindex)
				continue;
			if (ifm->ifa_prefixlen != 128 || ifm->ifa_flags != IFA6F_PERMANENT)
				others_bad++;
			int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifm)));
			auto *a = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(h) +
								    NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifm))));
			for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
				if (nla_type(a) != IFA_MULTICAST)
					continue;
				auto *g = static_cast<const struct in6_addr *>(nla_data(a));

				if (ipv6_addr_equal(g, &all_nodes))
					scope_all_nodes = ifm->ifa_scope;
				else if (ipv6_addr_equal(g, &site_group))
					scope_site = ifm->ifa_scope;
			}
		}
	}
	sock_release(sock);
	{
		RtnlGuard g;
		ipv6_dev_mc_dec(dev0, &site_group);
	}
	KTEST_EXPECT(t, done);
	KTEST_EXPECT_EQ(t, others_bad, 0);
	KTEST_EXPECT_EQ(t, scope_all_nodes, (int)RT_SCOPE_UNIVERSE);
	KTEST_EXPECT_EQ(t, scope_site, (int)RT_SCOPE_SITE);
}


/*
 * A device goes while a connected socket still caches a route over it:
 * the route lets go of the device and its IPv6 record, so unregistering
 * completes (it would wait for ever otherwise), and the socket's next send
 * finds no route instead of a freed device.
 */
void device_goes_under_a_cached_route(struct ktest *t)
{
	struct socket *sock = nullptr;
	const struct in6_addr LL1 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x32);
	char buf[8];

	{
		Pair6 lp;

		KTEST_ASSERT(t, lp.ok());
		/* A user socket: it keeps its namespace after the pair's own reference goes. */
		KTEST_ASSERT(t, __sock_create(lp.net(0), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock, 0) == 0);
		struct socket *peer = udp6_socket(lp.net(1), A6(0), 0, 6003);

		KTEST_ASSERT(t, peer);
		struct sockaddr_in6 to = {};

		to.sin6_family = AF_INET6;
		to.sin6_addr = LL1;
		to.sin6_port = __builtin_bswap16(6003);
		to.sin6_scope_id = (u32)lp.dev[0]->ifindex;
		KTEST_EXPECT_EQ(t, kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0), 0);
		struct msghdr mh = {};
		struct kvec v = { const_cast<char *>("held"), 4 };

		KTEST_EXPECT_EQ(t, kernel_sendmsg(sock, &mh, &v, 1, 4), 4);
		KTEST_EXPECT_EQ(t, udp6_recv(peer, buf, sizeof(buf)), 4);
		KTEST_EXPECT(t, sock->sk->sk_dst_cache != nullptr);
		sock_release(peer);
	}
	/* The pair is gone; the socket's cached route is no longer good for anything. */
	struct msghdr mh = {};
	struct kvec v = { const_cast<char *>("late"), 4 };

	KTEST_EXPECT(t, kernel_sendmsg(sock, &mh, &v, 1, 4) < 0);
	sock_release(sock);
}

/* Echo sockets for a group in the namespace's range: a request to ::1 and its reply. */
void echo_sockets(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *sock;

	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &sock) == 0);

	struct sockaddr_in6 to = {};

	to.sin6_family = AF_INET6;
	to.sin6_addr = LO6;
	static const struct {
		const char *name;
		u8 type, code;
		int want;
	} sends[] = {
		{ "echo reply refused", ICMPV6_ECHO_REPLY, 0, -EINVAL },
		{ "echo request, code 1 refused", ICMPV6_ECHO_REQUEST, 1, -EINVAL },
		{ "echo request", ICMPV6_ECHO_REQUEST, 0, 12 },
	};
	for (const auto &c : sends) {
		u8 req[12] = { c.type, c.code, 0, 0, 0, 0, 0, 7, 'e', 'c', 'h', 'o' };
		struct kvec iov = { req, sizeof(req) };
		struct msghdr m = {};

		m.msg_name = &to;
		m.msg_namelen = sizeof(to);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &m, &iov, 1, sizeof(req)), c.want);
	}
	u8 reply[64];
	struct kvec iov = { reply, sizeof(reply) };
	struct msghdr m = {};
	struct sockaddr_in6 from = {};

	m.msg_name = &from;
	m.msg_namelen = sizeof(from);
	int n = kernel_recvmsg(sock, &m, &iov, 1, sizeof(reply), 0);

	KTEST_EXPECT_EQ(t, n, 12);
	KTEST_EXPECT_EQ(t, reply[0], ICMPV6_ECHO_REPLY);
	KTEST_EXPECT_EQ(t, reply[7], 7);
	KTEST_EXPECT(t, !memcmp(reply + 8, "echo", 4));
	KTEST_EXPECT(t, ipv6_addr_equal(&from.sin6_addr, &LO6));
	/* The identifier is the socket's own: the reply came back to it. */
	struct sockaddr_in6 me = {};
	int mlen = sizeof(me);

	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&me), &mlen, 0), 0);
	KTEST_EXPECT_EQ(t, (reply[4] << 8) | reply[5], __builtin_bswap16(me.sin6_port));
	sock_release(sock);
}

/*
 * The UDP socket of a received datagram, found from its header and arrival
 * interface: the bound socket for its port (with a reference), none for
 * another port or another source than a connected socket's peer.
 */
void udp_socket_of_a_received_datagram(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *sock;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	struct sockaddr_in6 me = {};
	me.sin6_family = AF_INET6;
	me.sin6_addr = LO6;
	me.sin6_port = __builtin_bswap16(5391);
	KTEST_ASSERT(t, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&me), sizeof(me)) == 0);
	u8 udp[8] = { 0x30, 0x39, 0x15, 0x0f, 0, 8, 0, 0 };
	struct sk_buff *skb = ip6_packet(tn.net()->loopback_dev, LO6, IPPROTO_UDP, udp, sizeof(udp));
	KTEST_ASSERT(t, skb);
	IP6CB(skb)->iif = tn.net()->loopback_dev->ifindex;
	rcu_read_lock();
	struct sock *sk = udp6_lib_lookup_skb(skb, __builtin_bswap16(12345), __builtin_bswap16(5391));
	struct sock *other = udp6_lib_lookup_skb(skb, __builtin_bswap16(12345), __builtin_bswap16(5392));
	rcu_read_unlock();
	KTEST_EXPECT(t, sk == sock->sk);
	KTEST_EXPECT(t, !other);
	if (sk)
		sock_put(sk);
	/* Connected to another peer port, the socket no longer takes this datagram. */
	struct sockaddr_in6 peer = me;
	peer.sin6_port = __builtin_bswap16(4000);
	KTEST_ASSERT(t, kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer), 0) == 0);
	rcu_read_lock();
	sk = udp6_lib_lookup_skb(skb, __builtin_bswap16(12345), __builtin_bswap16(5391));
	rcu_read_unlock();
	KTEST_EXPECT(t, !sk);
	if (sk)
		sock_put(sk);
	kfree_skb(skb);
	sock_release(sock);
}

/* The text of one statistics file of a namespace. */
class StatFile {
public:
	StatFile(struct net *net, int (*show)(struct seq_file *, void *))
	{
		buf_ = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL));
		if (!buf_)
			return;
		m_.buf = buf_;
		m_.size = SIZE;
		m_.private_ = net;
		show(&m_, nullptr);
		buf_[m_.count < SIZE ? m_.count : SIZE - 1] = '\0';
	}
	~StatFile() { kfree(buf_); }
	StatFile(const StatFile &) = delete;
	StatFile &operator=(const StatFile &) = delete;
	const char *text() const { return buf_; }
	bool overflowed() const { return !buf_ || m_.count >= m_.size; }
	int count(const char *what) const
	{
		int n = 0;

		for (const char *p = buf_; (p = strstr(p, what)) != nullptr; p++)
			n++;
		return n;
	}

private:
	static constexpr size_t SIZE = 16384;
	char *buf_;
	struct seq_file m_ = {};
};

/*
 * A fresh namespace's "snmp6": every name with 0 and all 30 named per-type
 * lines, no numbered ones; one echo request answered adds the numbered
 * lines of the two types.
 */
void statistics_file(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	{
		StatFile f(tn.net(), snmp6_seq_show);

		KTEST_ASSERT(t, !f.overflowed());
		KTEST_EXPECT(t, !strncmp(f.text(), "Ip6InReceives                   \t0\nIp6InHdrErrors ", 49));
		KTEST_EXPECT_EQ(t, f.count("\nIcmp6In"), 3 + 15);
		KTEST_EXPECT_EQ(t, f.count("\nIcmp6Out"), 2 + 15);
		KTEST_EXPECT_EQ(t, f.count("Type"), 0);
		KTEST_EXPECT(t, strstr(f.text(), "\nUdp6IgnoredMulti                \t0\nUdpLite6InDatagrams ") != nullptr);
		KTEST_EXPECT_EQ(t, f.text()[strlen(f.text()) - 1], '\n');
	}
	u8 req[12] = { 128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g' };

	icmp6_csum(req, sizeof(req), false);
	rcv6(ip6_packet(tn.net()->loopback_dev, LO6, IPPROTO_ICMPV6, req, sizeof(req)));
	{
		StatFile f(tn.net(), snmp6_seq_show);

		KTEST_EXPECT(t, strstr(f.text(), "\nIcmp6InEchos                    \t1\n") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nIcmp6OutEchoReplies             \t1\n") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nIcmp6InType128                  \t1\n") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nIcmp6OutType129                 \t1\n") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nIp6InReceives") == nullptr && !strncmp(f.text(), "Ip6InReceives", 13));
	}
}

/*
 * A received UDP packet with hop-by-hop options, destination options, a
 * routing header (no segments left) and destination options again: the
 * ancillary data each receive option gives, in order.
 */
void received_options_as_ancillary_data(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr u16 port = 5900;
	/* hop-by-hop, destination options, routing type 0 with no segments left, destination options, UDP. */
	static const u8 HBH[8] = { IPPROTO_DSTOPTS, 0, 1, 4, 0, 0, 0, 0 };
	/* The destination options carry an option to skip (type 0x1e) whose data tells them apart. */
	static const u8 DST0[8] = { IPPROTO_ROUTING, 0, 0x1e, 4, 0, 0, 0, 1 };
	static const u8 RT[24] = { IPPROTO_DSTOPTS, 2, 0, 0 };
	static const u8 DST1[8] = { IPPROTO_UDP, 0, 0x1e, 4, 0, 0, 0, 2 };
	u8 pkt[8 + 8 + 24 + 8 + 8 + 4];
	unsigned int off = 0;
	memcpy(pkt + off, HBH, 8), off += 8;
	memcpy(pkt + off, DST0, 8), off += 8;
	memcpy(pkt + off, RT, 24), off += 24;
	memcpy(pkt + off, DST1, 8), off += 8;
	u8 *udp = pkt + off;
	const u8 udp_hdr[12] = { 0x40, 0, port >> 8, port & 0xff, 0, 12, 0, 0, 'd', 'a', 't', 'a' };
	memcpy(udp, udp_hdr, 12);
	__sum16 sum = csum_ipv6_magic(&LO6, &LO6, 12, IPPROTO_UDP, csum_partial(udp, 12, 0));
	memcpy(udp + 6, &sum, 2);

	const __be32 flowinfo = __builtin_bswap32(0x02812345);
	const u8 tclass = 0x28;
	struct sockaddr_in6 orig = {};
	orig.sin6_family = AF_INET6;
	orig.sin6_port = __builtin_bswap16(port);
	orig.sin6_addr = LO6;
	struct item {
		int type;
		const void *data;
		unsigned int len;
	};
	static const struct {
		const char *name;
		int opt;
		item items[2];
		int n;
	} cases[] = {
		{ "nothing asked for", 0, {}, 0 },
		{ "hop-by-hop options", IP6_OPT_RECVHOPOPTS, { { IP6_OPT_HOPOPTS, HBH, 8 } }, 1 },
		{ "destination options, both", IP6_OPT_RECVDSTOPTS,
		  { { IP6_OPT_DSTOPTS, DST0, 8 }, { IP6_OPT_DSTOPTS, DST1, 8 } }, 2 },
		{ "routing header", IP6_OPT_RECVRTHDR, { { IP6_OPT_RTHDR, RT, 24 } }, 1 },
		{ "old-style hop-by-hop", IP6_OPT_2292HOPOPTS, { { IP6_OPT_2292HOPOPTS, HBH, 8 } }, 1 },
		{ "old-style destination options", IP6_OPT_2292DSTOPTS,
		  { { IP6_OPT_2292DSTOPTS, DST0, 8 }, { IP6_OPT_2292DSTOPTS, DST1, 8 } }, 2 },
		{ "old-style routing header", IP6_OPT_2292RTHDR, { { IP6_OPT_2292RTHDR, RT, 24 } }, 1 },
		{ "flow information", IP6_OPT_FLOWINFO, { { IP6_OPT_FLOWINFO, &flowinfo, 4 } }, 1 },
		{ "original destination", IP6_OPT_RECVORIGDSTADDR, { { IP6_OPT_ORIGDSTADDR, &orig, sizeof(orig) } }, 1 },
	};
	ktest_user::KernelAccess ka;
	for (const auto &c : cases) {
		struct socket *sock = udp6_socket(net, LO6, 0, port);
		KTEST_ASSERT(t, sock);
		int one = 1;
		if (c.opt)
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(sock, SOL_IPV6, c.opt, reinterpret_cast<char *>(&one), sizeof(one)), 0);
		struct sk_buff *skb = ip6_packet(net->loopback_dev, LO6, IPPROTO_HOPOPTS, pkt, sizeof(pkt));
		KTEST_ASSERT(t, skb);
		ip6_flow_hdr(ipv6_hdr(skb), tclass, __builtin_bswap32(0x12345));
		rcv6(skb);
		u8 buf[16];
		alignas(8) u8 control[256];
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		mh.msg_control = control;
		mh.msg_controllen = sizeof(control);
		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(sock, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT), 4);
		size_t used = sizeof(control) - mh.msg_controllen;
		int i = 0;
		for (size_t at = 0; at + sizeof(struct cmsghdr) <= used && i < 2;) {
			auto *cm = reinterpret_cast<struct cmsghdr *>(control + at);
			KTEST_CASE_EQ(t, c.name, cm->cmsg_level, SOL_IPV6);
			KTEST_CASE_EQ(t, c.name, cm->cmsg_type, c.items[i].type);
			KTEST_CASE_EQ(t, c.name, (unsigned int)(cm->cmsg_len - CMSG_LEN(0)), c.items[i].len);
			KTEST_CASE_EQ(t, c.name, memcmp(CMSG_DATA(cm), c.items[i].data, c.items[i].len), 0);
			at += CMSG_ALIGN(cm->cmsg_len);
			i++;
		}
		KTEST_CASE_EQ(t, c.name, i, c.n);
		KTEST_CASE_EQ(t, c.name, (size_t)used, c.n ? (size_t)c.n * CMSG_SPACE(c.items[0].len) : (size_t)0);
		sock_release(sock);
	}
}

/* One error-queue read: the payload length (or error), the record and who the record names. */
struct ErrRead {
	int got = 0;
	int flags = 0;
	bool have_record = false;
	struct sock_extended_err ee = {};
	struct sockaddr_in6 offender = {};
	struct sockaddr_in6 name = {};
};

ErrRead read_error_queue(struct socket *sock, size_t len, bool wait)
{
	ErrRead r;
	u8 buf[64];
	alignas(8) u8 control[128];
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in6 offender;
	} rec;

	for (int i = 0; i < (wait ? 3000 : 1); i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, len };

		mh.msg_name = &r.name;
		mh.msg_namelen = sizeof(r.name);
		mh.msg_control = control;
		mh.msg_controllen = sizeof(control);
		r.got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_ERRQUEUE | MSG_DONTWAIT);
		if (r.got == -EAGAIN && wait) {
			msleep(1);
			continue;
		}
		r.flags = mh.msg_flags;
		size_t used = sizeof(control) - mh.msg_controllen;
		for (size_t at = 0; at + sizeof(struct cmsghdr) <= used;) {
			auto *cm = reinterpret_cast<struct cmsghdr *>(control + at);
			if (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IP6_OPT_RECVERR &&
			    cm->cmsg_len - CMSG_LEN(0) == sizeof(rec)) {
				memcpy(&rec, CMSG_DATA(cm), sizeof(rec));
				r.have_record = true;
				r.ee = rec.ee;
				r.offender = rec.offender;
			}
			at += CMSG_ALIGN(cm->cmsg_len);
		}
		break;
	}
	return r;
}

int udp6_send_len(struct socket *sock, const struct in6_addr &to, u16 port, size_t len)
{
	static char data[2048];
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { data, len };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = to;
	sin.sin6_port = __builtin_bswap16(port);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, len);
}

int set_int_opt(struct socket *sock, int opt, int val)
{
	return kernel_setsockopt(sock, SOL_IPV6, opt, reinterpret_cast<char *>(&val), sizeof(val));
}

/* ICMPv6 errors about sent datagrams and locally refused sends, read from the error queue. */
void error_queue_records(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr u16 port = 5910, closed = 5911;
	static const struct in6_addr any = {};
	ktest_user::KernelAccess ka;

	struct socket *sock = udp6_socket(net, LO6, 0, port);
	struct socket *quiet = udp6_socket(net, LO6, 0, port + 2);
	KTEST_ASSERT(t, sock && quiet);
	/* Without the setting nothing is kept (looked at again at the end, when its error surely came). */
	long unreach0 = SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, ICMPV6_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, udp6_send(quiet, LO6, 0, closed, "lost"), 4);
	KTEST_EXPECT(t, wait_until([&] {
		return SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, ICMPV6_DEST_UNREACH) > unreach0;
	}));

	KTEST_EXPECT_EQ(t, set_int_opt(sock, IP6_OPT_RECVERR, 1), 0);
	KTEST_EXPECT_EQ(t, udp6_send(sock, LO6, 0, closed, "first"), 5);
	ErrRead r = read_error_queue(sock, 64, true);
	KTEST_EXPECT_EQ(t, r.got, 5); /* the quoted datagram's payload */
	KTEST_EXPECT(t, (r.flags & MSG_ERRQUEUE) != 0);
	KTEST_ASSERT(t, r.have_record);
	KTEST_EXPECT_EQ(t, r.ee.ee_errno, (u32)ECONNREFUSED);
	KTEST_EXPECT_EQ(t, r.ee.ee_origin, SO_EE_ORIGIN_ICMP6);
	KTEST_EXPECT_EQ(t, r.ee.ee_type, ICMPV6_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, r.ee.ee_code, ICMPV6_PORT_UNREACH);
	KTEST_EXPECT_EQ(t, r.offender.sin6_family, AF_INET6);
	KTEST_EXPECT(t, ipv6_addr_equal(&r.offender.sin6_addr, &LO6));
	KTEST_EXPECT_EQ(t, r.name.sin6_family, AF_INET6);
	KTEST_EXPECT(t, ipv6_addr_equal(&r.name.sin6_addr, &LO6));
	KTEST_EXPECT_EQ(t, r.name.sin6_port, __builtin_bswap16(closed));

	/* A short buffer truncates the payload; then the queue is empty. */
	sock_error(sock->sk); /* a send reports the pending error of the last one first */
	KTEST_EXPECT_EQ(t, udp6_send(sock, LO6, 0, closed, "second"), 6);
	r = read_error_queue(sock, 2, true);
	KTEST_EXPECT_EQ(t, r.got, 2);
	KTEST_EXPECT(t, (r.flags & MSG_TRUNC) != 0);
	KTEST_EXPECT(t, r.have_record);
	KTEST_EXPECT_EQ(t, read_error_queue(sock, 64, false).got, -EAGAIN);

	/* A send the path cannot carry unfragmented: a local record with the MTU. */
	KTEST_EXPECT_EQ(t, set_int_opt(sock, IP6_OPT_MTU, IPV6_MIN_MTU), 0);
	KTEST_EXPECT_EQ(t, set_int_opt(sock, IP6_OPT_MTU_DISCOVER, IPV6_PMTUDISC_DO), 0);
	KTEST_EXPECT_EQ(t, udp6_send_len(sock, LO6, closed, 2000), -EMSGSIZE);
	r = read_error_queue(sock, 64, false);
	KTEST_EXPECT_EQ(t, r.got, 0);
	KTEST_ASSERT(t, r.have_record);
	KTEST_EXPECT_EQ(t, r.ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, r.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, r.ee.ee_info, (u32)IPV6_MIN_MTU);
	KTEST_EXPECT_EQ(t, r.offender.sin6_family, 0);
	KTEST_EXPECT(t, ipv6_addr_equal(&r.offender.sin6_addr, &any));
	KTEST_EXPECT(t, ipv6_addr_equal(&r.name.sin6_addr, &LO6));
	KTEST_EXPECT_EQ(t, r.name.sin6_port, __builtin_bswap16(closed));

	/* Fragmenting allowed again: the same datagram is sent and nothing is queued. */
	KTEST_EXPECT_EQ(t, set_int_opt(sock, IP6_OPT_MTU_DISCOVER, IPV6_PMTUDISC_DONT), 0);
	sock_error(sock->sk);
	KTEST_EXPECT_EQ(t, udp6_send_len(sock, LO6, port, 2000), 2000);
	KTEST_EXPECT_EQ(t, udp6_send_len(sock, LO6, port, 0), 0);
	char buf[2048];
	KTEST_EXPECT_EQ(t, udp6_recv(sock, buf, sizeof(buf)), 2000);
	KTEST_EXPECT_EQ(t, udp6_recv(sock, buf, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, read_error_queue(sock, 64, false).got, -EAGAIN);

	/* Don't-fragment with path-MTU notices: each refused send replaces the notice, read once. */
	KTEST_EXPECT_EQ(t, set_int_opt(sock, IP6_OPT_DONTFRAG, 1), 0);
	KTEST_EXPECT_EQ(t, set_int_opt(sock, IP6_OPT_RECVPATHMTU, 1), 0);
	KTEST_EXPECT_EQ(t, udp6_send_len(sock, LO6, closed, 2000), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, udp6_send_len(sock, LO6, closed, 1500), -EMSGSIZE);
	struct sk_buff *notice = READ_ONCE(inet6_sk(sock->sk)->rxpmtu);
	KTEST_EXPECT(t, notice != nullptr);
	{
		alignas(8) u8 control[128];
		struct sockaddr_in6 from = {};
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		mh.msg_name = &from;
		mh.msg_namelen = sizeof(from);
		mh.msg_control = control;
		mh.msg_controllen = sizeof(control);
		KTEST_EXPECT_EQ(t, kernel_recvmsg(sock, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT), 0);
		auto *cm = reinterpret_cast<struct cmsghdr *>(control);
		KTEST_ASSERT(t, sizeof(control) - mh.msg_controllen >= CMSG_LEN(sizeof(struct ip6_mtuinfo)));
		KTEST_EXPECT_EQ(t, cm->cmsg_level, SOL_IPV6);
		KTEST_EXPECT_EQ(t, cm->cmsg_type, IP6_OPT_PATHMTU);
		struct ip6_mtuinfo mi;
		memcpy(&mi, CMSG_DATA(cm), sizeof(mi));
		KTEST_EXPECT_EQ(t, mi.ip6m_mtu, (u32)IPV6_MIN_MTU);
		KTEST_EXPECT(t, ipv6_addr_equal(&mi.ip6m_addr.sin6_addr, &LO6));
		KTEST_EXPECT(t, ipv6_addr_equal(&from.sin6_addr, &LO6));
	}
	KTEST_EXPECT(t, READ_ONCE(inet6_sk(sock->sk)->rxpmtu) == nullptr);
	/* Both refusals were also queued as local errors, oldest first. */
	KTEST_EXPECT_EQ(t, read_error_queue(sock, 64, false).ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, read_error_queue(sock, 64, false).ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, read_error_queue(sock, 64, false).got, -EAGAIN);
	/* A notice left unread goes with the socket. */
	KTEST_EXPECT_EQ(t, udp6_send_len(sock, LO6, closed, 2000), -EMSGSIZE);
	sock_release(sock);
	KTEST_EXPECT_EQ(t, read_error_queue(quiet, 64, false).got, -EAGAIN);
	sock_release(quiet);
}

/* A raw socket of protocol IPPROTO_RAW, or one that asked for IP6_OPT_HDRINCL, sends the header its user wrote. */
void user_built_headers(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr u16 port = 5920;
	ktest_user::KernelAccess ka;
	struct socket *rx = udp6_socket(net, LO6, 0, port);
	KTEST_ASSERT(t, rx);

	/* IPv6 header (hop limit 7) and a UDP datagram carrying "user". */
	u8 pkt[40 + 8 + 4] = {};
	auto *ip6 = reinterpret_cast<struct ipv6hdr *>(pkt);
	ip6_flow_hdr(ip6, 0, 0);
	ip6->payload_len = __builtin_bswap16(12);
	ip6->nexthdr = IPPROTO_UDP;
	ip6->hop_limit = 7;
	ip6->saddr = LO6;
	ip6->daddr = LO6;
	u8 *udp = pkt + 40;
	const u8 udp_hdr[12] = { 0x17, 0x70, port >> 8, port & 0xff, 0, 12, 0, 0, 'u', 's', 'e', 'r' };
	memcpy(udp, udp_hdr, 12);
	__sum16 sum = csum_ipv6_magic(&LO6, &LO6, 12, IPPROTO_UDP, csum_partial(udp, 12, 0));
	memcpy(udp + 6, &sum, 2);

	static const struct {
		const char *name;
		int protocol;
		bool set_hdrincl;
	} cases[] = {
		{ "protocol IPPROTO_RAW", IPPROTO_RAW, false },
		{ "header inclusion asked for", IPPROTO_UDP, true },
	};
	for (const auto &c : cases) {
		struct socket *sock;
		KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_RAW, c.protocol, &sock) == 0);
		if (c.set_hdrincl)
			KTEST_CASE_EQ(t, c.name, set_int_opt(sock, IP6_OPT_HDRINCL, 1), 0);
		int val = -1, vlen = sizeof(val);
		KTEST_CASE_EQ(t, c.name,
			      kernel_getsockopt(sock, SOL_IPV6, IP6_OPT_HDRINCL, reinterpret_cast<char *>(&val), &vlen), 0);
		KTEST_CASE_EQ(t, c.name, val, 1);

		struct sockaddr_in6 sin = {};
		sin.sin6_family = AF_INET6;
		sin.sin6_addr = LO6;
		struct msghdr mh = {};
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		struct kvec v = { pkt, sizeof(pkt) };
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &mh, &v, 1, sizeof(pkt)), (int)sizeof(pkt));
		char buf[16];
		KTEST_CASE_EQ(t, c.name, udp6_recv(rx, buf, sizeof(buf)), 4);
		KTEST_CASE_EQ(t, c.name, memcmp(buf, "user", 4), 0);
		/* Shorter than an IPv6 header. */
		struct msghdr mh2 = {};
		mh2.msg_name = &sin;
		mh2.msg_namelen = sizeof(sin);
		struct kvec v2 = { pkt, 39 };
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &mh2, &v2, 1, 39), -EINVAL);
		sock_release(sock);
	}
	/* Header inclusion belongs to raw sockets only. */
	int one = 1;
	KTEST_EXPECT_EQ(t, set_int_opt(rx, IP6_OPT_HDRINCL, one), -ENOPROTOOPT);
	sock_release(rx);
}

void user_program_inet6_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"inet6_sock: UDP over ::1", "inet6_sock: IPv4-mapped peers", "inet6_sock: ICMPv6 echo to ::1", "inet6_sock: address messages",
		"inet6_sock: fragments over ::1", "inet6_sock: configuration files", "inet6_sock: address ioctls",
		"inet6_sock: flow labels", "inet6_sock: sticky options", "inet6_sock: UDP-Lite over ::1",
		"inet6_sock: datagram connect", "inet6_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "inet6_sock", nullptr, lines });
}

/* Every namespace has one ICMPv6 control socket per possible processor, which its messages are charged to. */
void icmp_control_sockets(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *nets[] = { &init_net, tn.net() };
	for (struct net *net : nets) {
		KTEST_ASSERT(t, net->ipv6.icmp_sk);
		int cpu;
		for_each_possible_cpu(cpu) {
			struct sock *sk = net->ipv6.icmp_sk[cpu];

			KTEST_ASSERT(t, sk);
			KTEST_EXPECT(t, net_eq(sock_net(sk), net));
			KTEST_EXPECT_EQ(t, sk->sk_family, AF_INET6);
			KTEST_EXPECT_EQ(t, sk->sk_protocol, IPPROTO_ICMPV6);
			KTEST_EXPECT_EQ(t, sk->sk_sndbuf, 132224);
		}
	}
	KTEST_EXPECT(t, init_net.ipv6.icmp_sk[0] != tn.net()->ipv6.icmp_sk[0]);
}

/*
 * An IPv4 error about a packet an IPv4-in-IPv6 tunnel had wrapped reaches
 * the inner packet's sender as ICMPv6, from the IPv4-mapped address of the
 * outer source; an RFC 4884 length keeps its share of the inner packet.
 */
void tunnel_errors_told_as_icmpv6(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *raw;
	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &raw) == 0);
	const struct in6_addr LOOP = A6(0, 0, 0, 0, 0, 0, 0, 1);
	struct in6_addr mapped;
	ipv6_addr_set_v4mapped(__builtin_bswap32(0xc0000201), &mapped); /* 192.0.2.1 */

	static const struct {
		const char *name;
		int type;
		unsigned int data_len, payload;
		int result;
		u8 icmp_type, icmp_code, words;
	} cases[] = {
		{ "unreachable: address unreachable", 3, 0, 8, 0, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0 },
		{ "time exceeded: hop limit", 11 /* time exceeded */, 0, 8, 0, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0 },
		{ "an RFC 4884 length of 128", 3, 128, 200, 0, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 16 },
		{ "a length not a multiple of 8 is none", 3, 132, 200, 0, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0 },
		{ "too short for the inner header", 3, 0, 4, 1, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128 + 20 + 40 + c.payload, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		u8 *v4 = skb_put(skb, 20);
		memset(v4, 0, 20);
		v4[0] = 0x45;
		v4[9] = 41; /* IPv6 inside */
		const __be32 src4 = __builtin_bswap32(0xc0000201), dst4 = __builtin_bswap32(0xc0000202);
		memcpy(v4 + 12, &src4, 4);
		memcpy(v4 + 16, &dst4, 4);
		auto *in6 = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
		memset(in6, 0, sizeof(*in6));
		in6->version = 6;
		in6->nexthdr = IPPROTO_UDP;
		in6->hop_limit = 1;
		in6->payload_len = __builtin_bswap16((u16)c.payload);
		in6->saddr = LOOP;
		in6->daddr = A6(0x2001, 0xdb8, 0x44, 0, 0, 0, 0, 1);
		memset(skb_put(skb, c.payload), 0x5a, c.payload);
		skb->dev = net->loopback_dev;
		skb->protocol = __builtin_bswap16(ETH_P_IP);

		KTEST_CASE_EQ(t, c.name, ip6_err_gen_icmpv6_unreach(skb, 20, c.type, c.data_len), c.result);
		kfree_skb(skb);
		u8 buf[512];
		struct sockaddr_in6 from = {};
		int got = -EAGAIN;
		for (int i = 0; i < (c.result ? 20 : 1000) && got == -EAGAIN; i++) {
			struct msghdr mh = {};
			struct kvec v = { buf, sizeof(buf) };
			mh.msg_name = &from;
			mh.msg_namelen = sizeof(from);
			got = kernel_recvmsg(raw, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
			/* Informational messages of the namespace's own are not what is looked for. */
			if (got > 0 && buf[0] >= 128)
				got = -EAGAIN;
			if (got == -EAGAIN)
				msleep(1);
		}
		if (c.result) {
			KTEST_CASE_EQ(t, c.name, got, -EAGAIN);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, got >= 8 + 40, true);
		if (got < 8 + 40)
			continue;
		KTEST_CASE_EQ(t, c.name, buf[0], c.icmp_type);
		KTEST_CASE_EQ(t, c.name, buf[1], c.icmp_code);
		KTEST_CASE_EQ(t, c.name, buf[4], c.words);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&from.sin6_addr, &mapped), true);
		/* The quote is the inner packet, whose sender is told. */
		KTEST_CASE_EQ(t, c.name, memcmp(buf + 8 + 8, &LOOP, 16), 0);
	}
	sock_release(raw);
}

/* Whether an ICMPv6 message of len bytes from saddr to daddr carries a correct checksum. */
bool icmp6_sum_ok(const struct in6_addr &saddr, const struct in6_addr &daddr, const u8 *msg, int len)
{
	return csum_ipv6_magic(&saddr, &daddr, (u32)len, IPPROTO_ICMPV6, csum_partial(msg, len, 0)) == 0;
}

/* The next ICMPv6 error a raw socket hears (informational messages skipped): its length, or -EAGAIN. */
int next_icmp6_error(struct socket *raw, u8 *buf, int size, struct sockaddr_in6 *from)
{
	int got = -EAGAIN;

	for (int i = 0; i < 1000 && got == -EAGAIN; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, (size_t)size };

		mh.msg_name = from;
		mh.msg_namelen = sizeof(*from);
		got = kernel_recvmsg(raw, &mh, &v, 1, (size_t)size, MSG_DONTWAIT);
		if (got > 0 && buf[0] >= 128)
			got = -EAGAIN;
		if (got == -EAGAIN)
			msleep(1);
	}
	return got;
}

/*
 * An error is built on the control socket's corked queue: the quote is
 * the offending packet from its IPv6 header on, cut so that the whole
 * message fits the minimum MTU, and the checksum covers header and quote.
 */
void errors_built_corked(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *raw;

	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &raw) == 0);
	static const struct {
		const char *name;
		unsigned int payload;
		int want_len; /* ICMPv6 bytes of the error */
	} cases[] = {
		{ "a 2000-byte packet is quoted to 1232 bytes", 2000 - 40, 8 + 1232 },
		{ "a 100-byte packet is quoted whole", 100 - 40, 8 + 100 },
	};
	static u8 buf[2048];

	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128 + 40 + c.payload, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 128);
		skb_reset_network_header(skb);
		auto *ip = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));

		memset(ip, 0, 40);
		ip->version = 6;
		ip->payload_len = __builtin_bswap16((u16)c.payload);
		ip->nexthdr = IPPROTO_UDP;
		ip->hop_limit = 64;
		ip->saddr = LO6;
		ip->daddr = A6(0x2001, 0xdb8, 0x45, 0, 0, 0, 0, 1);
		u8 *data = static_cast<u8 *>(skb_put(skb, c.payload));

		for (unsigned int i = 0; i < c.payload; i++)
			data[i] = (u8)(i * 7 + 3);
		skb->dev = net->loopback_dev;
		skb->protocol = __builtin_bswap16(ETH_P_IPV6);
		icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);

		struct sockaddr_in6 from = {};
		const int got = next_icmp6_error(raw, buf, sizeof(buf), &from);

		KTEST_CASE_EQ(t, c.name, got, c.want_len);
		if (got == c.want_len) {
			KTEST_CASE_EQ(t, c.name, buf[0], ICMPV6_DEST_UNREACH);
			KTEST_CASE_EQ(t, c.name, buf[1], ICMPV6_PORT_UNREACH);
			KTEST_CASE_EQ(t, c.name, icmp6_sum_ok(from.sin6_addr, LO6, buf, got), true);
			/* The quote is the packet as it was, byte for byte up to the cut. */
			KTEST_CASE_EQ(t, c.name, memcmp(buf + 8, skb_network_header(skb), (size_t)got - 8), 0);
		}
		kfree_skb(skb);
	}
	sock_release(raw);
}

/* The last n bytes of skb's payload moved into a buffer of its fragment list, past its linear part. */
bool tail_to_frag_list(struct sk_buff *skb, unsigned int n)
{
	const u8 *from = skb_tail_pointer(skb) - n;

	skb_trim(skb, skb->len - n);
	return append_frag_list(skb, from, n);
}

/*
 * Which errors are sent at all: none about an ICMPv6 error, even one behind
 * an extension header the receive path has not pulled into the linear part;
 * to a group only packet too big, and a parameter problem about an option
 * whose type asks for an answer whatever the destination. Then the table
 * that turns errors into error numbers, and a redirect about an echo
 * request, which is no error for the echo socket that sent it.
 */
void errors_sent_about_what(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;

	static const struct {
		const char *name;
		u8 type; /* of the ICMPv6 message behind the headers */
		long answers;
	} chains[] = {
		{ "an error behind a header past the linear part", ICMPV6_DEST_UNREACH, 0 },
		{ "a redirect behind a header past the linear part", NDISC_REDIRECT, 0 },
		{ "an echo request behind a header past the linear part", ICMPV6_ECHO_REQUEST, 1 },
	};
	for (const auto &c : chains) {
		/* Hop-by-hop with an option that asks for a parameter problem, destination options, ICMPv6. */
		const u8 hdrs[24] = { IPPROTO_DSTOPTS, 0, 0x9e, 4, 0, 0, 0, 0, IPPROTO_ICMPV6, 0, 1, 4, 0, 0, 0, 0,
				      c.type, 0, 0, 0, 0, 0, 0, 0 };
		struct sk_buff *skb = ip6_packet(lo, LO6, IPPROTO_HOPOPTS, hdrs, sizeof(hdrs));

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, tail_to_frag_list(skb, 16));
		const long p0 = icmp6out(net, ICMPV6_PARAMPROB);

		rcv6(skb);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, ICMPV6_PARAMPROB) - p0, c.answers);
	}

	static const struct {
		const char *name;
		u8 type, code, opt;
		long answers;
	} groups[] = {
		{ "unknown option of type 10xxxxxx", ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 0x9e, 1 },
		{ "unknown option of type 11xxxxxx", ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 0xde, 0 },
		{ "erroneous header field", ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 0x9e, 0 },
		{ "destination unreachable", ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0x9e, 0 },
		{ "packet too big", ICMPV6_PKT_TOOBIG, 0, 0x9e, 1 },
	};
	for (const auto &c : groups) {
		const u8 hdrs[16] = { TEST_PROTO, 0, c.opt, 4, 0, 0, 0, 0 };
		struct sk_buff *skb = ip6_packet(lo, LO6, IPPROTO_DSTOPTS, hdrs, sizeof(hdrs));

		KTEST_ASSERT(t, skb);
		ipv6_hdr(skb)->daddr = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
		const long out0 = icmp6out(net, c.type);

		/* The pointer of an option error names the option's type byte. */
		icmpv6_send(skb, c.type, c.code, c.type == ICMPV6_PKT_TOOBIG ? 1280 : 42);
		KTEST_CASE_EQ(t, c.name, icmp6out(net, c.type) - out0, c.answers);
		kfree_skb(skb);
	}

	static const struct {
		u8 type, code;
		int err;
		int fatal;
	} conversions[] = {
		{ ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE, ENETUNREACH, 0 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, EACCES, 1 },
		{ ICMPV6_DEST_UNREACH, 2, EHOSTUNREACH, 0 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, EHOSTUNREACH, 0 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, ECONNREFUSED, 1 },
		{ ICMPV6_DEST_UNREACH, 5, EACCES, 1 },
		{ ICMPV6_DEST_UNREACH, 6, EACCES, 1 },
		{ ICMPV6_DEST_UNREACH, 9, EPROTO, 1 },
		{ ICMPV6_PKT_TOOBIG, 0, EMSGSIZE, 0 },
		{ ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, EHOSTUNREACH, 0 },
		{ ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, EPROTO, 1 },
		{ 100, 0, EPROTO, 0 },
		{ 200, 0, EPROTO, 0 },
	};
	for (const auto &c : conversions) {
		int err = 0;
		const int fatal = icmpv6_err_convert(c.type, c.code, &err);

		KTEST_EXPECT_EQ(t, err, c.err);
		KTEST_EXPECT_EQ(t, fatal, c.fatal);
	}

	/* An echo socket that asked for errors, and the identifier of its requests. */
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &sock) == 0);
	KTEST_EXPECT_EQ(t, set_int_opt(sock, IP6_OPT_RECVERR, 1), 0);
	{
		u8 req[8] = { ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 0, 0, 1 };
		struct kvec iov = { req, sizeof(req) };
		struct sockaddr_in6 to = {};
		struct msghdr m = {};

		to.sin6_family = AF_INET6;
		to.sin6_addr = LO6;
		m.msg_name = &to;
		m.msg_namelen = sizeof(to);
		KTEST_EXPECT_EQ(t, kernel_sendmsg(sock, &m, &iov, 1, sizeof(req)), 8);
		m = {};
		KTEST_EXPECT_EQ(t, kernel_recvmsg(sock, &m, &iov, 1, sizeof(req), 0), 8);
	}
	struct sockaddr_in6 me = {};
	int mlen = sizeof(me);

	KTEST_ASSERT(t, sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&me), &mlen, 0) == 0);
	/*
	 * A message from a router on the link about that request: the outer
	 * header, the ICMPv6 header (with a redirect's target and destination),
	 * a redirected-header option and the quoted request, the data start at
	 * the quoted IPv6 header as the receive path leaves it.
	 */
	static const struct {
		const char *name;
		u8 type, code;
		int sk_err;
	} about_request[] = {
		{ "redirect", NDISC_REDIRECT, 0, 0 },
		{ "address unreachable", ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, EHOSTUNREACH },
	};
	for (const auto &c : about_request) {
		constexpr unsigned int QUOTE = 40 + 8, RD = 40, OPT = 8;
		struct sk_buff *skb = alloc_skb(128 + 40 + RD + OPT + QUOTE, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 128);
		skb_reset_network_header(skb);
		auto *outer = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));

		memset(outer, 0, 40);
		ip6_flow_hdr(outer, 0, 0);
		outer->payload_len = __builtin_bswap16((u16)(RD + OPT + QUOTE));
		outer->nexthdr = IPPROTO_ICMPV6;
		outer->hop_limit = 255;
		outer->saddr = A6(0xfe80, 0, 0, 0, 0, 0, 0, 1);
		outer->daddr = LO6;
		skb_set_transport_header(skb, 40);
		auto *rd = reinterpret_cast<struct rd_msg *>(skb_put(skb, RD));

		memset(rd, 0, RD);
		rd->icmph.icmp6_type = c.type;
		rd->icmph.icmp6_code = c.code;
		rd->target = A6(0xfe80, 0, 0, 0, 0, 0, 0, 2);
		rd->dest = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
		u8 *opt = static_cast<u8 *>(skb_put(skb, OPT));

		memset(opt, 0, OPT);
		opt[0] = ND_OPT_REDIRECT_HDR;
		opt[1] = (OPT + QUOTE) / 8;
		auto *quoted = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));

		memset(quoted, 0, 40);
		ip6_flow_hdr(quoted, 0, 0);
		quoted->payload_len = __builtin_bswap16(8);
		quoted->nexthdr = IPPROTO_ICMPV6;
		quoted->hop_limit = 64;
		quoted->saddr = quoted->daddr = LO6;
		u8 *echo = static_cast<u8 *>(skb_put(skb, 8));

		memset(echo, 0, 8);
		echo[0] = ICMPV6_ECHO_REQUEST;
		memcpy(echo + 4, &me.sin6_port, 2); /* the identifier */
		echo[7] = 1;
		skb_pull(skb, 40 + RD + OPT);
		skb->dev = lo;
		skb->protocol = __builtin_bswap16(ETH_P_IPV6);
		IP6CB(skb)->iif = lo->ifindex;
		sock->sk->sk_err = 0;
		local_bh_disable();
		rcu_read_lock();
		icmpv6_notify(skb, c.type, c.code, 0);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, sock->sk->sk_err, c.sk_err);
		KTEST_CASE_EQ(t, c.name, skb_queue_empty(&sock->sk->sk_error_queue), c.sk_err == 0);
		skb_queue_purge(&sock->sk->sk_error_queue);
		kfree_skb(skb);
	}
	sock_release(sock);
}

/*
 * A message queued in several parts, some starting at an odd byte of the
 * message, is summed as one: each part's sum is placed at its position.
 */
void corked_parts_summed_as_one(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *raw;

	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &raw) == 0);
	struct sk_buff *body = alloc_skb(64, GFP_KERNEL);

	KTEST_ASSERT(t, body);
	u8 *b = static_cast<u8 *>(skb_put(body, 29));

	for (int i = 0; i < 29; i++)
		b[i] = (u8)(0xa5 ^ (i * 13));
	static const struct {
		const char *name;
		int parts[3]; /* bytes of the body each append adds (0: none) */
	} cases[] = {
		{ "one part", { 29, 0, 0 } },
		{ "parts at odd positions", { 5, 11, 13 } },
		{ "parts at even positions", { 6, 10, 13 } },
	};
	struct sock *sk = raw->sk;

	for (const auto &c : cases) {
		struct flowi6 fl6 = {};

		fl6.flowi6_proto = IPPROTO_ICMPV6;
		fl6.daddr = LO6;
		fl6.fl6_icmp_type = ICMPV6_ECHO_REPLY;
		struct dst_entry *dst;

		KTEST_ASSERT(t, ip6_dst_lookup(net, sk, &dst, &fl6) == 0);
		struct ipcm6_cookie ipc6;

		ipcm6_init(&ipc6);
		struct sockcm_cookie sockc;

		sockcm_init(&sockc, sk);
		ipc6.hlimit = 64;
		ipc6.tclass = 0;
		struct icmpv6_msg msg = { body, 0, ICMPV6_ECHO_REPLY };
		int err = 0;

		lock_sock(sk);
		for (int i = 0; i < 3 && c.parts[i] && !err; i++) {
			/* The first part's length counts the header room it keeps, as for every sender. */
			const int hdr_room = i ? 0 : (int)sizeof(struct icmp6hdr);

			err = ip6_append_data(sk, icmpv6_getfrag, &msg, c.parts[i] + hdr_room, hdr_room, &ipc6, &fl6, dst,
					      MSG_DONTWAIT, &sockc);
			msg.offset += c.parts[i];
		}
		struct icmp6hdr hdr = {};

		hdr.icmp6_type = ICMPV6_ECHO_REPLY;
		hdr.icmp6_identifier = __builtin_bswap16(0x4242);
		if (!err)
			err = icmpv6_push_pending_frames(sk, &fl6, &hdr, 8 + 29);
		else
			ip6_flush_pending_frames(sk);
		release_sock(sk);
		dst_release(dst);
		KTEST_CASE_EQ(t, c.name, err, 0);

		u8 buf[128];
		int got = -EAGAIN;
		struct sockaddr_in6 from = {};

		for (int i = 0; i < 1000 && got == -EAGAIN; i++) {
			struct msghdr mh = {};
			struct kvec v = { buf, sizeof(buf) };

			mh.msg_name = &from;
			mh.msg_namelen = sizeof(from);
			got = kernel_recvmsg(raw, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
			/* The namespace's own messages are not the one looked for. */
			if (got > 0 && (buf[0] != ICMPV6_ECHO_REPLY || buf[4] != 0x42))
				got = -EAGAIN;
			if (got == -EAGAIN)
				msleep(1);
		}
		KTEST_CASE_EQ(t, c.name, got, 8 + 29);
		if (got != 8 + 29)
			continue;
		KTEST_CASE_EQ(t, c.name, buf[0], ICMPV6_ECHO_REPLY);
		KTEST_CASE_EQ(t, c.name, memcmp(buf + 8, b, 29), 0);
		KTEST_CASE_EQ(t, c.name, icmp6_sum_ok(from.sin6_addr, LO6, buf, got), true);
	}
	kfree_skb(body);
	sock_release(raw);
}

/*
 * Echo sockets are open only to groups in the namespace's ping group
 * range; a send is checked before anything goes out: its header (an echo
 * request of code 0, in a message of 8 to 65535 bytes), its destination
 * (named link, no IPv4-mapped address, the bound device's) and, without
 * an address, a connected peer.
 */
void echo_socket_sends_checked(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *sock;
	auto set_range = [net](unsigned int lo, unsigned int hi) {
		write_seqlock(&net->ipv4.ping_group_range_lock);
		net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, lo);
		net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, hi);
		write_sequnlock(&net->ipv4.ping_group_range_lock);
	};

	/* The caller's group (0) outside the range, then inside it. */
	set_range(1, 100);
	KTEST_EXPECT_EQ(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &sock), -EACCES);
	set_range(0, 0);
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &sock) == 0);

	struct in6_addr mapped;

	ipv6_addr_set_v4mapped(__builtin_bswap32(0xc0000201), &mapped);
	static u8 big[65536];
	static const struct {
		const char *name;
		u8 type, code;
		unsigned int len;
		struct in6_addr to;
		u32 scope;
		int namelen, family, bound;
		int want;
	} cases[] = {
		{ "an echo reply", ICMPV6_ECHO_REPLY, 0, 12, LO6, 0, 28, AF_INET6, 0, -EINVAL },
		{ "code 1", ICMPV6_ECHO_REQUEST, 1, 12, LO6, 0, 28, AF_INET6, 0, -EINVAL },
		{ "7 bytes", ICMPV6_ECHO_REQUEST, 0, 7, LO6, 0, 28, AF_INET6, 0, -EINVAL },
		{ "65536 bytes", ICMPV6_ECHO_REQUEST, 0, 65536, LO6, 0, 28, AF_INET6, 0, -EMSGSIZE },
		{ "an address without its scope identifier field", ICMPV6_ECHO_REQUEST, 0, 12, LO6, 0, 24, AF_INET6, 0,
		  -EINVAL },
		{ "an IPv4 address family", ICMPV6_ECHO_REQUEST, 0, 12, LO6, 0, 28, AF_INET, 0, -EAFNOSUPPORT },
		{ "link-local without a link", ICMPV6_ECHO_REQUEST, 0, 12, A6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 0, 28,
		  AF_INET6, 0, -EINVAL },
		{ "an IPv4-mapped address", ICMPV6_ECHO_REQUEST, 0, 12, {}, 0, 28, AF_INET6, 0, -EINVAL },
		{ "a link other than the bound device's", ICMPV6_ECHO_REQUEST, 0, 12, A6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 3,
		  28, AF_INET6, 2, -EINVAL },
		{ "no address on an unconnected socket", ICMPV6_ECHO_REQUEST, 0, 12, LO6, 0, 0, AF_INET6, 0,
		  -EDESTADDRREQ },
		{ "an echo request of 12 bytes", ICMPV6_ECHO_REQUEST, 0, 12, LO6, 0, 28, AF_INET6, 0, 12 },
	};
	for (const auto &c : cases) {
		struct sockaddr_in6 to = {};

		to.sin6_family = (sa_family_t)c.family;
		to.sin6_addr = c.to;
		if (!strcmp(c.name, "an IPv4-mapped address"))
			to.sin6_addr = mapped;
		to.sin6_scope_id = c.scope;
		memset(big, 0, 16);
		big[0] = c.type;
		big[1] = c.code;
		big[7] = 9;
		memcpy(big + 8, "ping", 4);
		struct kvec iov = { big, c.len };
		struct msghdr m = {};

		if (c.namelen) {
			m.msg_name = &to;
			m.msg_namelen = c.namelen;
		}
		sock->sk->sk_bound_dev_if = c.bound;
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &m, &iov, 1, c.len), c.want);
	}
	sock->sk->sk_bound_dev_if = 0;
	/* The one request that went out is answered, the reply built and summed like any message. */
	u8 reply[64];
	struct kvec iov = { reply, sizeof(reply) };
	struct msghdr m = {};
	struct sockaddr_in6 from = {};

	m.msg_name = &from;
	m.msg_namelen = sizeof(from);
	const int n = kernel_recvmsg(sock, &m, &iov, 1, sizeof(reply), 0);

	KTEST_EXPECT_EQ(t, n, 12);
	if (n == 12) {
		KTEST_EXPECT_EQ(t, reply[0], ICMPV6_ECHO_REPLY);
		KTEST_EXPECT_EQ(t, reply[7], 9);
		KTEST_EXPECT(t, !memcmp(reply + 8, "ping", 4));
		KTEST_EXPECT(t, icmp6_sum_ok(LO6, LO6, reply, n));
	}
	sock_release(sock);
}

/* The address announcements a namespace makes, as a listener of the IPv6 address group hears them. */
class IfaddrListener {
public:
	explicit IfaddrListener(struct net *net)
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 1U << (RTNLGRP_IPV6_IFADDR - 1) };

		if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_))
			sock_ = nullptr;
		else if (kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a))) {
			sock_release(sock_);
			sock_ = nullptr;
		}
	}
	~IfaddrListener()
	{
		if (sock_)
			sock_release(sock_);
	}
	IfaddrListener(const IfaddrListener &) = delete;
	IfaddrListener &operator=(const IfaddrListener &) = delete;
	bool ok() const { return sock_ != nullptr; }
	/* Messages of this type about addr heard so far; more than the record holds fail the case. */
	int count(u16 type, const struct in6_addr &addr)
	{
		poll();
		int n = 0;

		for (int i = 0; i < seen_; i++)
			n += heard_[i].type == type && ipv6_addr_equal(&heard_[i].addr, &addr);
		return n;
	}
	bool overflowed() const { return overflow_; }

private:
	void poll()
	{
		char buf[1024];

		for (;;) {
			struct msghdr msg = {};
			struct kvec v = { buf, sizeof(buf) };
			int len = kernel_recvmsg(sock_, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);

			if (len <= 0)
				return;
			for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
				record(h);
		}
	}
	void record(const struct nlmsghdr *h)
	{
		if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
			return;
		const char *p = static_cast<const char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(struct ifaddrmsg));
		const char *end = reinterpret_cast<const char *>(h) + h->nlmsg_len;

		/* IFA_LOCAL names the address when there is a peer; IFA_ADDRESS otherwise. */
		const struct in6_addr *local = nullptr, *address = nullptr;
		while (p + NLA_HDRLEN <= end) {
			auto *a = reinterpret_cast<const struct nlattr *>(p);

			if (a->nla_len < NLA_HDRLEN || p + a->nla_len > end)
				break;
			if (a->nla_len == NLA_HDRLEN + 16 && a->nla_type == IFA_LOCAL)
				local = reinterpret_cast<const struct in6_addr *>(p + NLA_HDRLEN);
			if (a->nla_len == NLA_HDRLEN + 16 && a->nla_type == IFA_ADDRESS)
				address = reinterpret_cast<const struct in6_addr *>(p + NLA_HDRLEN);
			p += NLA_ALIGN(a->nla_len);
		}
		if (!local)
			local = address;
		if (!local)
			return;
		if (seen_ == (int)ARRAY_SIZE(heard_)) {
			overflow_ = true;
			return;
		}
		heard_[seen_++] = { h->nlmsg_type, *local };
	}

	struct socket *sock_ = nullptr;
	struct {
		u16 type;
		struct in6_addr addr;
	} heard_[64] = {};
	int seen_ = 0;
	bool overflow_ = false;
};

/* Whether the routing table delivers addr to this host: its local route is in. */
bool has_local_route(struct net *net, const struct in6_addr &addr)
{
	struct rt6_info *rt = rt6_lookup(net, &addr, nullptr, 0, 0);
	bool local = rt && (rt->rt6i_flags & RT6F_LOCAL);

	if (rt)
		ip6_rt_put(rt);
	return local;
}

/* Whether a /128 route through dev leads to addr (a point-to-point address's peer). */
bool has_peer_route(struct net *net, const struct in6_addr &addr, struct net_device *dev)
{
	struct rt6_info *rt = rt6_lookup(net, &addr, nullptr, 0, 0);
	bool peer = rt && rt->rt6i_dst.plen == 128 && rt->dst.dev == dev && !(rt->rt6i_flags & RT6F_LOCAL);

	if (rt)
		ip6_rt_put(rt);
	return peer;
}

/*
 * A new address is announced once, when it becomes usable, and only then
 * gets its local route (and a point-to-point address its peer's route);
 * removal is announced once and takes both away. An address added while
 * its device is down waits for the device, then is probed and announced.
 */
void address_announced_once_when_usable(struct ktest *t)
{
	/* Two seconds between probes: long enough to look at a tentative address. */
	Pair6 lp(false, 1, 2 * HZ);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *dev = lp.dev[0];
	IfaddrListener l(net);

	KTEST_ASSERT(t, l.ok());
	const struct in6_addr PEER = A6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 9);
	static const struct {
		const char *name;
		struct in6_addr addr;
		u32 flags;
		bool peer;
	} cases[] = {
		{ "probed", A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1), 0, false },
		{ "not probed", A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 2), IFA6F_NODAD, false },
		{ "probed, with a peer", A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 3), 0, true },
	};

	for (const auto &c : cases) {
		const struct in6_addr *peer = c.peer ? &PEER : nullptr;

		KTEST_CASE_EQ(t, c.name,
			      addr6_request(net, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, dev->ifindex, c.addr, 64, c.flags,
					    false, 0, 0, peer),
			      0);
		if (!(c.flags & IFA6F_NODAD)) {
			/* Probing: neither announced nor delivered here yet. */
			KTEST_CASE_EQ(t, c.name, (addr_flags(net, c.addr, dev) & IFA6F_TENTATIVE) != 0, true);
			KTEST_CASE_EQ(t, c.name, l.count(RTM_NEWADDR, c.addr), 0);
			KTEST_CASE_EQ(t, c.name, has_local_route(net, c.addr), false);
			if (peer)
				KTEST_CASE_EQ(t, c.name, has_peer_route(net, PEER, dev), false);
		}
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return l.count(RTM_NEWADDR, c.addr) > 0; }), true);
		KTEST_CASE_EQ(t, c.name, ipv6_chk_addr(net, &c.addr, dev, 1), 1);
		KTEST_CASE_EQ(t, c.name, has_local_route(net, c.addr), true);
		if (peer)
			KTEST_CASE_EQ(t, c.name, has_peer_route(net, PEER, dev), true);
	}
	/* Past the end of every probe, each was announced exactly once. */
	msleep(300);
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, l.count(RTM_NEWADDR, c.addr), 1);

	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name,
			      addr6_request(net, RTM_DELADDR, 0, dev->ifindex, c.addr, 64, 0, false, 0, 0,
					    c.peer ? &PEER : nullptr),
			      0);
		KTEST_CASE_EQ(t, c.name, l.count(RTM_DELADDR, c.addr), 1);
		KTEST_CASE_EQ(t, c.name, has_local_route(net, c.addr), false);
		if (c.peer)
			KTEST_CASE_EQ(t, c.name, has_peer_route(net, PEER, dev), false);
	}

	/* Added while the device is down: nothing until it is up and the address probed. */
	const struct in6_addr DOWN = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 4);
	{
		RtnlGuard g;
		dev_change_flags(dev, dev->flags & ~IFF_UP);
	}
	KTEST_EXPECT_EQ(t, addr6_request(net, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, dev->ifindex, DOWN, 64, 0, false,
					 0, 0),
			0);
	msleep(100);
	KTEST_EXPECT_EQ(t, l.count(RTM_NEWADDR, DOWN), 0);
	KTEST_EXPECT_EQ(t, has_local_route(net, DOWN), false);
	{
		RtnlGuard g;
		dev_change_flags(dev, dev->flags | IFF_UP);
	}
	KTEST_EXPECT(t, wait_until([&] { return l.count(RTM_NEWADDR, DOWN) > 0; }));
	KTEST_EXPECT_EQ(t, ipv6_chk_addr(net, &DOWN, dev, 1), 1);
	KTEST_EXPECT_EQ(t, has_local_route(net, DOWN), true);
	msleep(300);
	KTEST_EXPECT_EQ(t, l.count(RTM_NEWADDR, DOWN), 1);
	KTEST_EXPECT(t, !l.overflowed());
}

/*
 * A jumbogram: payload length 0 and a hop-by-hop jumbo option naming more
 * than 65,535 bytes. The option's length decides (link-layer padding past
 * it trimmed off), a UDP datagram of length 0 runs to the end, and a length
 * past the packet is a header error.
 */
void jumbograms_carry_their_length(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr u16 PORT = 5393;
	constexpr unsigned int N = 70000; /* UDP payload */
	constexpr unsigned int JUMBO = 8 + 8 + N; /* hop-by-hop and UDP headers, payload */
	struct socket *sock = udp6_socket(net, LO6, 0, PORT);
	u8 *got = static_cast<u8 *>(kmalloc(N + 16, GFP_KERNEL));

	KTEST_ASSERT(t, sock && got);
	sock->sk->sk_rcvbuf = 1 << 20;
	static const struct {
		const char *name;
		unsigned int padding; /* bytes past the jumbogram */
		unsigned int claimed_extra; /* the option's length beyond the real one */
		int received;
		long hdr_errors;
	} cases[] = {
		{ "exact length", 0, 0, (int)N, 0 },
		{ "link-layer padding past it", 16, 0, (int)N, 0 },
		{ "length past the packet", 0, 1, -EAGAIN, 1 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(40 + JUMBO + c.padding + 128, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
		memset(h, 0, sizeof(*h));
		ip6_flow_hdr(h, 0, 0);
		h->payload_len = 0;
		h->nexthdr = IPPROTO_HOPOPTS;
		h->hop_limit = 64;
		h->saddr = LO6;
		h->daddr = LO6;
		const u32 claimed = __builtin_bswap32(JUMBO + c.claimed_extra);
		u8 *hbh = skb_put(skb, 8);
		hbh[0] = IPPROTO_UDP;
		hbh[1] = 0;
		hbh[2] = IPV6_TLV_JUMBO;
		hbh[3] = 4;
		memcpy(hbh + 4, &claimed, 4);
		auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, 8 + N));
		uh->source = __builtin_bswap16(12345);
		uh->dest = __builtin_bswap16(PORT);
		uh->len = 0;
		uh->check = 0;
		u8 *data = reinterpret_cast<u8 *>(uh + 1);
		for (unsigned int i = 0; i < N; i++)
			data[i] = (u8)(i * 7);
		uh->check = csum_ipv6_magic(&LO6, &LO6, 8 + N, IPPROTO_UDP, csum_partial(uh, (int)(8 + N), 0));
		if (!uh->check)
			uh->check = 0xffff;
		memset(skb_put(skb, c.padding), 0xee, c.padding);
		skb->dev = net->loopback_dev;
		skb->protocol = __builtin_bswap16(ETH_P_IPV6);
		skb->pkt_type = PACKET_HOST;
		const long h0 = ip6stat(net, IPSTATS_MIB_INHDRERRORS);

		rcv6(skb);
		struct msghdr mh = {};
		struct kvec v = { got, N + 16 };
		const int n = kernel_recvmsg(sock, &mh, &v, 1, N + 16, MSG_DONTWAIT);
		KTEST_CASE_EQ(t, c.name, n, c.received);
		if (n == (int)N) {
			bool same = true;
			for (unsigned int i = 0; i < N; i++)
				same = same && got[i] == (u8)(i * 7);
			KTEST_CASE_EQ(t, c.name, same, true);
		}
		KTEST_CASE_EQ(t, c.name, ip6stat(net, IPSTATS_MIB_INHDRERRORS) - h0, c.hdr_errors);
	}
	kfree(got);
	sock_release(sock);
}

/*
 * A sticky header read back with IP6_OPT_HOPOPTS: the caller's length
 * bounds the copy, and a negative one, taken as unsigned, reads the whole
 * header and no byte past it.
 */
void sticky_header_read_back_within_it(struct ktest *t)
{
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	u8 hbh[8] = { IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0 }; /* PadN of six */
	KTEST_ASSERT(t, kernel_setsockopt(sock, SOL_IPV6, IP6_OPT_HOPOPTS, reinterpret_cast<char *>(hbh),
					  sizeof(hbh)) == 0);
	static const struct {
		const char *name;
		int len, want;
	} cases[] = {
		{ "shorter than the header", 4, 4 },
		{ "longer than the header", 64, 8 },
		{ "negative", -1, 8 },
	};
	for (const auto &c : cases) {
		u8 out[64];
		int len = c.len;

		memset(out, 0xaa, sizeof(out));
		KTEST_CASE_EQ(t, c.name,
			      kernel_getsockopt(sock, SOL_IPV6, IP6_OPT_HOPOPTS, reinterpret_cast<char *>(out), &len), 0);
		KTEST_CASE_EQ(t, c.name, len, c.want);
		KTEST_CASE_EQ(t, c.name, memcmp(out, hbh, (size_t)c.want), 0);
		KTEST_CASE_EQ(t, c.name, out[c.want], 0xaa);
	}
	sock_release(sock);
}

/* The option calls of 32-bit callers (tests/user/inet6_compat_m32.c). */
void user_program_32_bit_options(struct ktest *t)
{
	static const char *const lines[] = { "inet6_compat: passed", nullptr };
	ktest_uprog::check_run(t, { "inet6_compat_m32", nullptr, lines });
}

} // namespace

KTEST_SUITE(ipv6, KTEST_CASE(loopback_address_and_routes), KTEST_CASE(malformed_packets), KTEST_CASE(jumbograms_carry_their_length),
	    KTEST_CASE(sticky_header_read_back_within_it),
	    KTEST_CASE(extension_header_walk), KTEST_CASE(header_and_option_search),
	    KTEST_CASE(transmit_option_sets), KTEST_CASE(address_chain_and_lookups),
	    KTEST_CASE(mobility_header_filter), KTEST_CASE(inbound_policy_refusals), KTEST_CASE(upper_layer_resubmission),
	    KTEST_CASE(received_ecn_and_disabled_device),
	    KTEST_CASE(receive_checksum_follows_the_trim), KTEST_CASE(sticky_headers_outlive_the_close),
	    KTEST_CASE(neighbour_messages),
	    KTEST_CASE(received_options_behind_a_fragment_header),
	    KTEST_CASE(nd_between_namespaces),
	    KTEST_CASE(device_goes_under_a_cached_route), KTEST_CASE(dad_tentative_then_usable),
	    KTEST_CASE(dad_duplicate_fails), KTEST_CASE(advertisement_configures_address),
	    KTEST_CASE(malformed_advertisements), KTEST_CASE(temporary_addresses_beside_public),
	    KTEST_CASE(address_lifetimes_end), KTEST_CASE(link_local_found_past_wider_scopes),
	    KTEST_CASE(dad_conflict_during_removal), KTEST_CASE(stable_privacy_identifiers),
	    KTEST_CASE(disable_ipv6_removes_addresses), KTEST_CASE(forwarding_changes_notified),
	    KTEST_CASE(address_changes_and_prefix_routes), KTEST_CASE(dad_conflicts_make_new_addresses),
	    KTEST_CASE(optimistic_address_usable_during_dad), KTEST_CASE(address_announced_once_when_usable),
	    KTEST_CASE(link_information_of_ipv6),
	    KTEST_CASE(advertisement_changes_told_as_link_information), KTEST_CASE(advertised_timers_bounded_and_kept),
	    KTEST_CASE(host_advertisement_ends_routes_through_it), KTEST_CASE(tcp_reset_reflects_the_mark),
	    KTEST_CASE(link_af_block), KTEST_CASE(neighbour_discovery_switches), KTEST_CASE(multicast_link_addresses),
	    KTEST_CASE(stub_reaches_ipv6), KTEST_CASE(new_settings_records_announced),
	    KTEST_CASE(prefix_notices_and_router_anycast), KTEST_CASE(advertised_user_options),
	    KTEST_CASE(interface_identifiers), KTEST_CASE(multicast_address_dump),
	    KTEST_CASE(link_readiness_at_up_and_change), KTEST_CASE(devices_configured_by_kind),
	    KTEST_CASE(rename_and_upper_device_events), KTEST_CASE(loopback_up_restores_local_routes),
	    KTEST_CASE(echo_sockets), KTEST_CASE(udp_socket_of_a_received_datagram), KTEST_CASE(statistics_file), KTEST_CASE(received_options_as_ancillary_data),
	    KTEST_CASE(error_queue_records), KTEST_CASE(user_built_headers),
	    KTEST_CASE(user_program_inet6_sock), KTEST_CASE(user_program_32_bit_options),
	    KTEST_CASE(icmp_control_sockets),
	    KTEST_CASE(tunnel_errors_told_as_icmpv6), KTEST_CASE(errors_built_corked),
	    KTEST_CASE(errors_sent_about_what),
	    KTEST_CASE(corked_parts_summed_as_one),
	    KTEST_CASE(echo_socket_sends_checked));
