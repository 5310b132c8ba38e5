/*
 * IPv6 forwarding through a router namespace: host A (2001:db8:1::1) and
 * host B (2001:db8:2::1) on two links of the router R, each host routing
 * the other's prefix through R. Nothing passes while R does not forward
 * (an address error, no answer); with forwarding on a datagram arrives with
 * one hop less; a hop limit that runs out, a packet too large for the next
 * link and sources a router must not pass on are answered with the ICMPv6
 * errors and counted as a router counts them. The "all" settings are the
 * namespace's own: R forwarding leaves A a host. Neighbour discovery for
 * proxied addresses is taken in rather than forwarded, router-alert
 * packets go to the raw sockets that chose their value, and packets sent
 * back out of their own link earn their source a rate-limited redirect. A
 * route's MTU holds forwarded packets on the way in only when it is
 * locked; merged packets pass when each segment fits.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/ipv6.h>
#include <varno/checksum.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <varno/neighbour.h>
#include <uapi/varno/icmpv6.h>
#include "ktest_testnet.h"
#include "ktest_user_page.h"

namespace {

constexpr struct in6_addr HOST_A = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), R_LEFT = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2);
constexpr struct in6_addr HOST_B = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 1), R_RIGHT = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 2);
constexpr struct in6_addr NET_1 = A6(0x2001, 0xdb8, 1), NET_2 = A6(0x2001, 0xdb8, 2);
constexpr u16 PORT = 5700;

/* The IPv6 frames a device sent: the header fields these cases look at. */
struct seen_frame {
	u8 nexthdr, hop_limit, icmp_type, icmp_code;
	u16 payload_len;
	u32 icmp_info;
	u8 body[48]; /* the ICMPv6 message's first bytes, when the frame has them */
};

struct Seen {
	atomic_t n;
	struct seen_frame f[16];

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 48];
		int i = atomic_read(&n);

		if (i >= 16 || skb->len < sizeof(h) || skb_copy_bits(skb, 0, h, sizeof(h)) || h[12] != 0x86 ||
		    h[13] != 0xdd)
			return true;
		const u8 *ip = h + ETH_HLEN;
		/* The router's own listener discovery reports to its groups are not the traffic under test. */
		if (ip[6] == IPPROTO_HOPOPTS && ip[40] == IPPROTO_ICMPV6 && ip[24] == 0xff)
			return true;
		struct seen_frame &s = f[i];

		s.payload_len = (u16)(ip[4] << 8 | ip[5]);
		s.nexthdr = ip[6];
		s.hop_limit = ip[7];
		s.icmp_type = ip[40];
		s.icmp_code = ip[41];
		s.icmp_info = (u32)ip[44] << 24 | (u32)ip[45] << 16 | (u32)ip[46] << 8 | ip[47];
		if (skb_copy_bits(skb, ETH_HLEN + 40, s.body, sizeof(s.body)))
			memset(s.body, 0, sizeof(s.body));
		atomic_set(&n, i + 1);
		return true;
	}
	void clear() { atomic_set(&n, 0); }
	/* The first ICMPv6 message of the given type, or none. */
	const struct seen_frame *icmp(u8 type) const
	{
		for (int i = 0; i < atomic_read(&n); i++)
			if (f[i].nexthdr == IPPROTO_ICMPV6 && f[i].icmp_type == type)
				return &f[i];
		return nullptr;
	}
	/* The first frame of next header nh (ICMPv6: not a neighbour-discovery message), or none. */
	const struct seen_frame *first(u8 nh) const
	{
		for (int i = 0; i < atomic_read(&n); i++)
			if (f[i].nexthdr == nh && (nh != IPPROTO_ICMPV6 || f[i].icmp_type < 128))
				return &f[i];
		return nullptr;
	}
};

/* A route to dst/64 through gw on dev. */
int add_route6(struct net_device *dev, const struct in6_addr &dst, const struct in6_addr &gw)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_metric = 1024;
	cfg.fc_dst_len = 64;
	cfg.fc_flags = RT6F_GATEWAY | RT6F_UP;
	cfg.fc_protocol = ROUTE_PROTO_BOOT;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_dst = dst;
	cfg.fc_gateway = gw;
	cfg.fc_net = dev_net(dev);
	RtnlGuard g;
	return ip6_route_add(&cfg);
}

/*
 * A - left - R - right - B: the left pair's second namespace is the
 * router; the right pair's first device moves into it.
 */
struct Routed {
	LinkPair<Seen> left{ "f6a0", "f6r0", 0x60, 0, 0, 24, no_probes };
	LinkPair<Seen> right{ "f6r1", "f6b0", 0x62, 0, 0, 24, no_probes };
	bool ok = false;

	Routed()
	{
		if (!left.ok() || !right.ok())
			return;
		/* The moved device takes R's defaults when it gets its IPv6 record there. */
		r()->ipv6.devconf_dflt->dad_transmits = 0;
		r()->ipv6.devconf_dflt->rtr_solicits = 0;
		{
			RtnlGuard g;
			if (dev_change_net_namespace(right.dev[0], r(), "f6r%d"))
				return;
			if (!(right.dev[0]->flags & IFF_UP) && dev_open(right.dev[0]))
				return;
		}
		ok = !add_address6(a(), left.dev[0]->ifindex, HOST_A) &&
		     !add_address6(r(), left.dev[1]->ifindex, R_LEFT) &&
		     !add_address6(r(), right.dev[0]->ifindex, R_RIGHT) &&
		     !add_address6(b(), right.dev[1]->ifindex, HOST_B) && !add_route6(left.dev[0], NET_2, R_LEFT) &&
		     !add_route6(right.dev[1], NET_1, R_RIGHT);
	}
	struct net *a() const { return left.net(0); }
	struct net *r() const { return left.net(1); }
	struct net *b() const { return right.net(1); }
	/* What R sent towards A, and towards B. */
	Seen &to_a() const { return left.watch(1); }
	Seen &to_b() const { return right.watch(0); }
	void forwarding(int on) const { WRITE_ONCE(r()->ipv6.devconf_all->forwarding, on); }
	long stat(int field) const { return IP6_READ_STATS(r(), field); }
	/* The same counter of R's device towards B, the device of the route to B's network. */
	long to_b_stat(int field) const
	{
		struct inet6_dev *idev = __in6_dev_get(right.dev[0]);

		return idev ? SNMP_READ_STATS(idev->stats.ipv6, field) : -1;
	}
};

struct socket *udp6_open(struct net *net, const struct in6_addr &addr, int scope, u16 port)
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

int udp6_sendto(struct socket *sock, const struct in6_addr &to, const void *data, size_t len)
{
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(data), len };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = to;
	sin.sin6_port = __builtin_bswap16(PORT);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, len);
}

/* A datagram within wait_ms, or -EAGAIN. */
int udp6_wait(struct socket *sock, void *buf, size_t len, int wait_ms)
{
	for (int i = 0;; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, len };
		int got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);

		if (got != -EAGAIN || i >= wait_ms)
			return got;
		msleep(1);
	}
}

/* Waits up to wait_ms for the watch to see a frame of next header nh. */
const struct seen_frame *wait_frame(Seen &s, u8 nh, int wait_ms = 1000)
{
	for (int i = 0; i < wait_ms; i++) {
		if (const struct seen_frame *f = s.first(nh))
			return f;
		msleep(1);
	}
	return nullptr;
}

class Sockets {
public:
	explicit Sockets(const Routed &t)
		: a_(udp6_open(t.a(), HOST_A, 0, 0)), b_(udp6_open(t.b(), HOST_B, 0, PORT))
	{
	}
	~Sockets()
	{
		if (a_)
			sock_release(a_);
		if (b_)
			sock_release(b_);
	}
	Sockets(const Sockets &) = delete;
	Sockets &operator=(const Sockets &) = delete;
	bool ok() const { return a_ && b_; }
	struct socket *a() const { return a_; }
	struct socket *b() const { return b_; }

private:
	struct socket *a_, *b_;
};

void forwarding_switch_and_hop_limit(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	char buf[64];

	/* A host does not forward: nothing reaches B, A hears nothing back; R counts an address error. */
	long addrerr = net.stat(IPSTATS_MIB_INADDRERRORS);
	KTEST_EXPECT_EQ(t, udp6_sendto(s.a(), HOST_B, "early", 5), 5);
	KTEST_EXPECT_EQ(t, udp6_wait(s.b(), buf, sizeof(buf), 100), -EAGAIN);
	KTEST_EXPECT(t, !net.to_b().first(IPPROTO_UDP));
	KTEST_EXPECT(t, !net.to_a().first(IPPROTO_ICMPV6));
	KTEST_EXPECT_EQ(t, net.stat(IPSTATS_MIB_INADDRERRORS), addrerr + 1);

	/* Forwarding is R's alone. */
	net.forwarding(1);
	KTEST_EXPECT_EQ(t, net.a()->ipv6.devconf_all->forwarding, 0);
	KTEST_EXPECT_EQ(t, init_net.ipv6.devconf_all->forwarding, 0);

	long fwd = net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS);
	KTEST_EXPECT_EQ(t, udp6_sendto(s.a(), HOST_B, "routed", 6), 6);
	KTEST_EXPECT_EQ(t, udp6_wait(s.b(), buf, sizeof(buf), 1000), 6);
	KTEST_EXPECT(t, !memcmp(buf, "routed", 6));
	const struct seen_frame *f = wait_frame(net.to_b(), IPPROTO_UDP);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, (int)f->hop_limit, IPV6_DEFAULT_HOPLIMIT - 1);
	KTEST_EXPECT_EQ(t, net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS), fwd + 1);

	/* Hop limit 2 goes through and arrives with 1; 1 ends at R with time exceeded. */
	struct ipv6_pinfo *np = inet6_sk(s.a()->sk);
	net.to_b().clear();
	np->hop_limit = 2;
	KTEST_EXPECT_EQ(t, udp6_sendto(s.a(), HOST_B, "hop2", 4), 4);
	KTEST_EXPECT_EQ(t, udp6_wait(s.b(), buf, sizeof(buf), 1000), 4);
	f = wait_frame(net.to_b(), IPPROTO_UDP);
	KTEST_EXPECT(t, f && f->hop_limit == 1);

	long hdrerr = net.stat(IPSTATS_MIB_INHDRERRORS);
	np->hop_limit = 1;
	KTEST_EXPECT_EQ(t, udp6_sendto(s.a(), HOST_B, "hop1", 4), 4);
	f = wait_frame(net.to_a(), IPPROTO_ICMPV6);
	KTEST_EXPECT(t, f && f->icmp_type == ICMPV6_TIME_EXCEED && f->icmp_code == ICMPV6_EXC_HOPLIMIT);
	KTEST_EXPECT_EQ(t, net.stat(IPSTATS_MIB_INHDRERRORS), hdrerr + 1);
	KTEST_EXPECT_EQ(t, udp6_wait(s.b(), buf, sizeof(buf), 50), -EAGAIN);
	np->hop_limit = -1;

	/* Switched off again: the way is closed. */
	net.forwarding(0);
	KTEST_EXPECT_EQ(t, udp6_sendto(s.a(), HOST_B, "late", 4), 4);
	KTEST_EXPECT_EQ(t, udp6_wait(s.b(), buf, sizeof(buf), 100), -EAGAIN);
}

void packet_too_big(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	net.forwarding(1);
	static char buf[1500], got[1500];

	/* The next link carries the IPv6 minimum: 1400 bytes are refused with that MTU. */
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net.right.dev[0], IPV6_MIN_MTU) == 0);
	}
	long toobig = net.stat(IPSTATS_MIB_INTOOBIGERRORS), fragfails = net.stat(IPSTATS_MIB_FRAGFAILS);
	memset(buf, 'x', 1400 - 48);
	KTEST_EXPECT_EQ(t, udp6_sendto(s.a(), HOST_B, buf, 1400 - 48), 1400 - 48);
	const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMPV6);
	KTEST_EXPECT(t, f && f->icmp_type == ICMPV6_PKT_TOOBIG && f->icmp_code == 0 && f->icmp_info == IPV6_MIN_MTU);
	KTEST_EXPECT_EQ(t, net.stat(IPSTATS_MIB_INTOOBIGERRORS), toobig + 1);
	KTEST_EXPECT_EQ(t, net.stat(IPSTATS_MIB_FRAGFAILS), fragfails + 1);
	KTEST_EXPECT_EQ(t, udp6_wait(s.b(), got, sizeof(got), 50), -EAGAIN);

	/* Exactly the MTU still fits. */
	memset(buf, 'y', IPV6_MIN_MTU - 48);
	KTEST_EXPECT_EQ(t, udp6_sendto(s.a(), HOST_B, buf, IPV6_MIN_MTU - 48), IPV6_MIN_MTU - 48);
	KTEST_EXPECT_EQ(t, udp6_wait(s.b(), got, sizeof(got), 1000), IPV6_MIN_MTU - 48);
	KTEST_EXPECT(t, !memcmp(got, buf, IPV6_MIN_MTU - 48));
}

/*
 * A UDP packet from saddr to daddr as R's left device receives it from A's
 * link; with ra >= 0 behind a hop-by-hop header holding a router alert of
 * that value. With ns, a neighbour solicitation for daddr instead (payload 16).
 */
struct sk_buff *frame_to_r(const Routed &net, const struct in6_addr &saddr, const struct in6_addr &daddr, u8 hop,
			   unsigned int payload, int ra = -1, bool ns = false)
{
	struct net_device *dev = net.left.dev[1];
	unsigned int hbh = ra >= 0 ? 8 : 0;
	struct sk_buff *skb = alloc_skb(64 + 40 + hbh + 8 + payload, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = __builtin_bswap16((u16)(hbh + 8 + payload));
	h->nexthdr = ra >= 0 ? IPPROTO_HOPOPTS : ns ? IPPROTO_ICMPV6 : IPPROTO_UDP;
	h->hop_limit = hop;
	h->saddr = saddr;
	h->daddr = daddr;
	if (ra >= 0) {
		/* Next header, length 0, the alert (type 5, two bytes of value), a PadN of two. */
		const u8 opts[8] = { IPPROTO_UDP, 0, 5, 2, (u8)(ra >> 8), (u8)ra, 1, 0 };
		memcpy(skb_put(skb, 8), opts, 8);
	}
	u8 *udp = static_cast<u8 *>(skb_put(skb, 8 + payload));
	memset(udp, 0, 8 + payload);
	udp[0] = 0x40;
	udp[2] = PORT >> 8;
	udp[3] = PORT & 0xff;
	udp[4] = (u8)((8 + payload) >> 8);
	udp[5] = (u8)(8 + payload);
	if (ns) {
		auto *ih = reinterpret_cast<struct icmp6hdr *>(udp);

		memset(udp, 0, 8);
		ih->icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
		memcpy(udp + 8, &daddr, 16);
		ih->icmp6_cksum = csum_ipv6_magic(&saddr, &daddr, 8 + payload, IPPROTO_ICMPV6,
						  csum_partial(udp, (int)(8 + payload), 0));
	}
	skb->dev = dev;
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

/*
 * What R does with packets of sources and hop limits a router must judge:
 * each row is received on R's left link and either passed on to B or
 * answered to A and counted.
 */
void received_packets_judged(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	net.forwarding(1);
	const struct in6_addr LL_A = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x60);
	const struct in6_addr ANY = A6(0);
	enum { PASSED, ANSWERED, SILENT };
	static const struct {
		const char *name;
		struct in6_addr saddr;
		u8 hop;
		int fate;
		u8 icmp_type, icmp_code;
		int counter;
	} rows[] = {
		{ "global source, hop limit 64", HOST_A, 64, PASSED, 0, 0, IPSTATS_MIB_OUTFORWDATAGRAMS },
		{ "hop limit 2", HOST_A, 2, PASSED, 0, 0, IPSTATS_MIB_OUTFORWDATAGRAMS },
		{ "hop limit 1", HOST_A, 1, ANSWERED, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, IPSTATS_MIB_INHDRERRORS },
		{ "hop limit 0", HOST_A, 0, ANSWERED, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, IPSTATS_MIB_INHDRERRORS },
		{ "link-local source", LL_A, 64, ANSWERED, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR,
		  IPSTATS_MIB_INADDRERRORS },
		{ "unspecified source", ANY, 64, SILENT, 0, 0, IPSTATS_MIB_INADDRERRORS },
	};
	for (const auto &row : rows) {
		net.to_a().clear();
		net.to_b().clear();
		long before = net.stat(row.counter), dev_before = net.to_b_stat(row.counter);
		struct sk_buff *skb = frame_to_r(net, row.saddr, HOST_B, row.hop, 16);
		KTEST_ASSERT(t, skb);
		rcv6(skb);
		if (row.fate == PASSED) {
			const struct seen_frame *f = wait_frame(net.to_b(), IPPROTO_UDP);
			KTEST_CASE_EQ(t, row.name, f ? (int)f->hop_limit : -1, row.hop - 1);
		} else {
			const struct seen_frame *f =
				row.fate == ANSWERED ? wait_frame(net.to_a(), IPPROTO_ICMPV6) : nullptr;
			KTEST_CASE_EQ(t, row.name, f ? f->icmp_type * 256 + f->icmp_code : 0,
				      row.fate == ANSWERED ? row.icmp_type * 256 + row.icmp_code : 0);
			KTEST_CASE_EQ(t, row.name, net.to_b().first(IPPROTO_UDP) != nullptr, false);
		}
		KTEST_CASE_EQ(t, row.name, net.stat(row.counter) - before, 1L);
		/* The route's device counts it too. */
		KTEST_CASE_EQ(t, row.name, net.to_b_stat(row.counter) - dev_before, 1L);
	}
	/* Nothing silent was answered after all. */
	msleep(20);
	KTEST_EXPECT(t, !net.to_a().first(IPPROTO_ICMPV6));
}

struct socket *raw6_open(struct net *net, int proto)
{
	struct socket *sock;

	return sock_create_kern(net, PF_INET6, proto == IPPROTO_UDP ? SOCK_DGRAM : SOCK_RAW, proto, &sock) ? nullptr
													     : sock;
}

int router_alert(struct socket *sock, int sel)
{
	ktest_user::KernelAccess ka;

	return sock->ops->setsockopt(sock, SOL_IPV6, IP6_OPT_ROUTER_ALERT, reinterpret_cast<char __user *>(&sel),
				     sizeof(sel));
}

/*
 * Sends a value-sel alert packet through R: whether it went on to B within
 * wait_ms (once R knows B's link address, a forwarded packet leaves at once).
 */
bool alert_forwarded(const Routed &net, int sel, int wait_ms = 1000)
{
	net.to_b().clear();
	struct sk_buff *skb = frame_to_r(net, HOST_A, HOST_B, 64, 16, sel);
	if (!skb)
		return false;
	rcv6(skb);
	return wait_frame(net.to_b(), IPPROTO_HOPOPTS, wait_ms) != nullptr;
}

/*
 * Raw sockets of protocol 255 choose router-alert values: a forwarded
 * packet with a chosen value goes to each of them whole and not on, any
 * other value is forwarded; the option's refusals are the chain's.
 */
void router_alert_chain(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	net.forwarding(1);
	struct socket *r1 = raw6_open(net.r(), IPPROTO_RAW), *r2 = raw6_open(net.r(), IPPROTO_RAW);
	struct socket *r3 = raw6_open(net.r(), IPPROTO_RAW), *icmp = raw6_open(net.r(), IPPROTO_ICMPV6);
	struct socket *udp = raw6_open(net.r(), IPPROTO_UDP);
	KTEST_ASSERT(t, r1 && r2 && r3 && icmp && udp);

	static const struct {
		const char *name;
		int which, sel, err;
	} opts[] = {
		{ "first raw socket joins with 7", 1, 7, 0 },
		{ "second raw socket joins with 7", 2, 7, 0 },
		{ "the first again", 1, 9, -EADDRINUSE },
		{ "leaving a chain it is not on", 3, -1, -ENOBUFS },
		{ "a raw ICMPv6 socket", 4, 7, -ENOPROTOOPT },
		{ "a UDP socket", 5, 7, -ENOPROTOOPT },
	};
	struct socket *socks[] = { nullptr, r1, r2, r3, icmp, udp };
	for (const auto &o : opts)
		KTEST_CASE_EQ(t, o.name, router_alert(socks[o.which], o.sel), o.err);

	/* A value nobody chose goes on (and R learns B's link address). */
	KTEST_EXPECT(t, alert_forwarded(net, 8));
	KTEST_EXPECT(t, !alert_forwarded(net, 7, 100));
	struct socket *members[] = { r1, r2 };
	for (struct socket *s : members) {
		static u8 buf[128];
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		int got = kernel_recvmsg(s, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
		/* The whole packet, its header first. */
		KTEST_EXPECT_EQ(t, got, 40 + 8 + 8 + 16);
		KTEST_EXPECT(t, got > 40 && buf[6] == IPPROTO_HOPOPTS && buf[7] == 64);
	}
	/* A socket of protocol 255 that chose nothing gets nothing. */
	KTEST_EXPECT(t, !r3->sk->sk_receive_queue.qlen);

	/* Leaving, and closing, take a socket off the chain: the value passes again. */
	KTEST_EXPECT_EQ(t, router_alert(r1, -1), 0);
	sock_release(r2);
	KTEST_EXPECT(t, alert_forwarded(net, 7));
	sock_release(r1);
	sock_release(r3);
	sock_release(icmp);
	sock_release(udp);
}

/*
 * With proxy_ndp on, R answers neighbour discovery for addresses it keeps
 * proxy entries for on the receiving link: such messages are taken in
 * instead of forwarded, other traffic to a proxied global address goes on,
 * and traffic to a proxied link-local address is dropped, its sender told
 * the address is unreachable.
 */
void proxied_addresses(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	net.forwarding(1);
	const struct in6_addr PROXIED = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 0x99);
	const struct in6_addr PROXIED_LL = A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, pneigh_lookup(&nd_tbl, net.r(), &PROXIED, net.left.dev[1], 1));
		KTEST_ASSERT(t, pneigh_lookup(&nd_tbl, net.r(), &PROXIED_LL, net.left.dev[1], 1));
	}
	static const struct {
		const char *name;
		int proxy_ndp;
		const struct in6_addr *daddr;
		bool ns;
		int counter;
		bool unreach; /* A hears address unreachable */
	} rows[] = {
		{ "solicitation for a proxied address", 1, &PROXIED, true, -1, false },
		{ "datagram to a proxied address", 1, &PROXIED, false, IPSTATS_MIB_OUTFORWDATAGRAMS, false },
		{ "datagram to a proxied link-local address", 1, &PROXIED_LL, false, IPSTATS_MIB_INDISCARDS, true },
		{ "solicitation with proxy_ndp off", 0, &PROXIED, true, IPSTATS_MIB_OUTFORWDATAGRAMS, false },
	};
	for (const auto &row : rows) {
		net.to_a().clear();
		net.r()->ipv6.devconf_all->proxy_ndp = row.proxy_ndp;
		long in_icmp = ICMP6_READ_STATS(net.r(), ICMP6_MIB_INMSGS);
		long before = row.counter >= 0 ? net.stat(row.counter) : 0;
		long fwd = net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS);
		struct sk_buff *skb = frame_to_r(net, HOST_A, *row.daddr, 255, 16, -1, row.ns);
		KTEST_ASSERT(t, skb);
		rcv6(skb);
		if (row.counter < 0) {
			KTEST_CASE_EQ(t, row.name, ICMP6_READ_STATS(net.r(), ICMP6_MIB_INMSGS) - in_icmp, 1L);
			KTEST_CASE_EQ(t, row.name, net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 0L);
		} else {
			KTEST_CASE_EQ(t, row.name, net.stat(row.counter) - before, 1L);
			/* An answer to the sender has R take in the neighbour advertisement it resolves A with. */
			if (!row.unreach)
				KTEST_CASE_EQ(t, row.name, ICMP6_READ_STATS(net.r(), ICMP6_MIB_INMSGS) - in_icmp, 0L);
		}
		if (!row.unreach)
			continue;
		/* The error quotes this packet (a forwarded row's unanswered solicitations may bring one of their own). */
		bool told = false;
		for (int i = 0; i < 1000 && !told; i++) {
			for (int j = 0; j < atomic_read(&net.to_a().n) && !told; j++) {
				const struct seen_frame &f = net.to_a().f[j];
				told = f.nexthdr == IPPROTO_ICMPV6 && f.icmp_type == ICMPV6_DEST_UNREACH &&
				       f.icmp_code == ICMPV6_ADDR_UNREACH && !memcmp(f.body + 8 + 24, row.daddr, 16);
			}
			if (!told)
				msleep(1);
		}
		KTEST_CASE_EQ(t, row.name, told, true);
	}
}

/*
 * Packets R forwards back out of the link they came in on earn their
 * source a redirect from R's link-local address: to the gateway of R's
 * route, or to the destination itself when it is on the link, with the
 * target's link-layer address when R knows it and the start of the packet.
 * At most six go to one destination or one source in a burst.
 */
void redirects(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	net.forwarding(1);
	const struct in6_addr NET_3 = A6(0x2001, 0xdb8, 3), GW = A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
	const struct in6_addr FAR = A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 1);
	const struct in6_addr NEAR = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 5), NEAR2 = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 6);
	const u8 near_mac[6] = { 0x02, 0, 0, 0, 0, 0x55 };
	struct net_device *rdev = net.left.dev[1];
	/* Redirects come from R's link-local address: wait for it to be usable. */
	const struct in6_addr R_LL = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x61);
	for (int i = 0; i < 5000 && ipv6_chk_addr(net.r(), &R_LL, rdev, 1) != 1; i++)
		msleep(1);
	KTEST_ASSERT(t, ipv6_chk_addr(net.r(), &R_LL, rdev, 1) == 1);
	KTEST_ASSERT(t, add_route6(rdev, NET_3, GW) == 0);
	{
		struct neighbour *n = __neigh_create(&nd_tbl, &NEAR, rdev, true);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(n));
		neigh_update(n, near_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(n);
	}
	static const struct {
		const char *name;
		const struct in6_addr *daddr;
		int packets;
		long redirects;	/* the source's six are shared by the rows, in order */
		const struct in6_addr *target;
		bool tllao;
	} cases[] = {
		{ "through a gateway on the link", &FAR, 1, 1, &GW, false },
		{ "to a neighbour R knows", &NEAR, 8, 5, &NEAR, true },
		{ "the source's burst spent", &NEAR2, 2, 0, nullptr, false },
	};
	/* The rows share the source's tokens: the time that counts runs from the first row's start. */
	const unsigned long start = jiffies;
	for (const auto &c : cases) {
		net.to_a().clear();
		long sent = SNMP_READ_STATS(*net.r()->ipv6.icmpv6msg_statistics, 256 + NDISC_REDIRECT);
		long fwd = net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS);
		for (int i = 0; i < c.packets; i++) {
			struct sk_buff *skb = frame_to_r(net, HOST_A, *c.daddr, 64, 16);
			KTEST_ASSERT(t, skb);
			rcv6(skb);
		}
		long got = SNMP_READ_STATS(*net.r()->ipv6.icmpv6msg_statistics, 256 + NDISC_REDIRECT) - sent;
		/* A token comes back every second: only a stalled run may see more. */
		if (jiffies - start < HZ)
			KTEST_CASE_EQ(t, c.name, got, c.redirects);
		else
			KTEST_CASE_EQ(t, c.name, got >= c.redirects, true);
		/* Each packet is still forwarded. */
		KTEST_CASE_EQ(t, c.name, net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, (long)c.packets);
		if (!c.target)
			continue;
		const struct seen_frame *f = nullptr;
		for (int i = 0; i < 1000 && !(f = net.to_a().icmp(NDISC_REDIRECT)); i++)
			msleep(1);
		KTEST_ASSERT(t, f);
		KTEST_CASE_EQ(t, c.name, (int)f->icmp_code, 0);
		KTEST_CASE_EQ(t, c.name, (int)f->hop_limit, 255);
		KTEST_CASE_EQ(t, c.name, memcmp(f->body + 8, c.target, 16), 0);
		KTEST_CASE_EQ(t, c.name, memcmp(f->body + 24, c.daddr, 16), 0);
		/* The packet of 64 bytes goes back whole behind an 8-byte option header: 72 bytes. */
		int rd_len = 72, tllao = c.tllao ? 8 : 0;
		KTEST_CASE_EQ(t, c.name, (int)f->payload_len, 40 + tllao + rd_len);
		KTEST_CASE_EQ(t, c.name, (int)f->body[40], c.tllao ? ND_OPT_TARGET_LL_ADDR : ND_OPT_REDIRECT_HDR);
		if (c.tllao)
			KTEST_CASE_EQ(t, c.name, memcmp(f->body + 42, near_mac, 6), 0);
	}
}

/*
 * Errors to one host are rate limited: time exceeded towards A (a /64
 * route: a burst of six, then one per 62 ticks) stops after six; packet too
 * big, which path-MTU discovery needs, is never held back; a "ratelimit" of
 * 0 holds nothing back.
 */
void errors_rate_limited(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	net.forwarding(1);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net.right.dev[0], IPV6_MIN_MTU) == 0);
	}
	static const struct {
		const char *name;
		u8 hop;
		unsigned int payload;
		u8 type;
		long sent; /* of 8 */
		bool limited;
	} cases[] = {
		{ "time exceeded", 1, 16, ICMPV6_TIME_EXCEED, 6, true },
		{ "packet too big", 64, 1400, ICMPV6_PKT_TOOBIG, 8, false },
		{ "time exceeded with no interval", 1, 16, ICMPV6_TIME_EXCEED, 8, false },
	};
	for (const auto &c : cases) {
		/* The last row runs with "ratelimit" 0: every error may go. */
		if (&c == &cases[2])
			WRITE_ONCE(net.r()->ipv6.icmpv6_time, 0);
		long before = SNMP_READ_STATS(*net.r()->ipv6.icmpv6msg_statistics, 256 + c.type);
		unsigned long start = jiffies;
		for (int i = 0; i < 8; i++) {
			struct sk_buff *skb = frame_to_r(net, HOST_A, HOST_B, c.hop, c.payload);
			KTEST_ASSERT(t, skb);
			rcv6(skb);
		}
		long sent = SNMP_READ_STATS(*net.r()->ipv6.icmpv6msg_statistics, 256 + c.type) - before;
		/* A token comes back every 62 ticks: only a stalled run may see more. */
		if (!c.limited || jiffies - start < 62)
			KTEST_CASE_EQ(t, c.name, sent, c.sent);
		else
			KTEST_CASE_EQ(t, c.name, sent >= c.sent, true);
	}
}

/*
 * A next hop that never answers neighbour discovery: the packets waiting
 * for it are reported to their sender as address unreachable.
 */
void unreachable_next_hop(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	net.forwarding(1);
	const struct in6_addr NOBODY = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 0x77);
	{
		/* One solicitation, 20 ms apart: resolution gives up at once. */
		struct inet6_dev *idev = __in6_dev_get(net.right.dev[0]);
		KTEST_ASSERT(t, idev);
		NEIGH_VAR(idev->nd_parms, RETRANS_TIME) = HZ / 50;
		NEIGH_VAR(idev->nd_parms, MCAST_PROBES) = 1;
	}
	long unreach = SNMP_READ_STATS(*net.r()->ipv6.icmpv6msg_statistics, 256 + ICMPV6_DEST_UNREACH);
	struct sk_buff *skb = frame_to_r(net, HOST_A, NOBODY, 64, 16);
	KTEST_ASSERT(t, skb);
	rcv6(skb);
	const struct seen_frame *f = nullptr;
	for (int i = 0; i < 3000 && !(f = net.to_a().icmp(ICMPV6_DEST_UNREACH)); i++)
		msleep(1);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, (int)f->icmp_code, ICMPV6_ADDR_UNREACH);
	/* The error quotes the packet: its destination is the one nobody answered for. */
	KTEST_EXPECT_EQ(t, memcmp(f->body + 8 + 24, &NOBODY, 16), 0);
	KTEST_EXPECT_EQ(t, SNMP_READ_STATS(*net.r()->ipv6.icmpv6msg_statistics, 256 + ICMPV6_DEST_UNREACH) - unreach,
			1L);
	KTEST_EXPECT(t, !net.to_b().first(IPPROTO_UDP));
}

/* On R, "ip -6 route add HOST_B/128 dev <towards B> mtu [lock] mtu": the acknowledgement's error. */
int add_host_route_mtu(const Routed &net, u32 mtu, bool lock)
{
	const RouteMetric mx[2] = { { RTAX_MTU, mtu }, { RTAX_LOCK, lock ? 1U << RTAX_MTU : 0 } };

	return route_request_family(net.r(), AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_UNIVERSE,
				    net.right.dev[0]->ifindex, &HOST_B, sizeof(HOST_B), 128, mx, 2);
}

/*
 * A merged TCP packet as R's left device hands it on: segs segments of mss
 * bytes each behind a TCP header of thlen bytes, marked for segmentation.
 */
struct sk_buff *gso_frame_to_r(const Routed &net, unsigned int mss, unsigned int segs, unsigned int thlen)
{
	const unsigned int payload = thlen + mss * segs;
	struct sk_buff *skb = alloc_skb(64 + 40 + payload, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = __builtin_bswap16((u16)payload);
	h->nexthdr = IPPROTO_TCP;
	h->hop_limit = 64;
	h->saddr = HOST_A;
	h->daddr = HOST_B;
	u8 *th = static_cast<u8 *>(skb_put(skb, payload));
	memset(th, 0, payload);
	th[0] = 0x40; /* source port 16384 */
	th[2] = PORT >> 8;
	th[3] = PORT & 0xff;
	th[12] = (u8)((thlen / 4) << 4);
	th[13] = 0x10; /* ACK */
	th[14] = 0xff;
	th[15] = 0xff;
	for (unsigned int i = 20; i + 1 < thlen; i++)
		th[i] = 1; /* NOP options */
	skb_shinfo(skb)->gso_size = (u16)mss;
	skb_shinfo(skb)->gso_segs = (u16)segs;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
	skb->dev = net.left.dev[1];
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

/*
 * The size a forwarded packet is held to: a route's MTU when the route
 * locks it (refused on the way in, counted as too big there), else the
 * next link's, the route's own MTU stopping it only on the way out; and a
 * merged packet passes when each of its segments, network and transport
 * headers included, fits the next link, and is answered with packet too
 * big when it does not.
 */
void forwarded_size_limits(struct ktest *t)
{
	enum { ROUTE_OPEN, ROUTE_LOCKED, GSO };
	static const struct {
		const char *name;
		int kind;
		unsigned int mss; /* GSO rows: segment payload behind a 32-byte TCP header */
		u32 too_big;	  /* the MTU the answer carries, or 0: passed */
		long forwarded;	  /* Ip6OutForwDatagrams, route rows */
		long in_too_big;  /* Ip6InTooBigErrors */
	} rows[] = {
		{ "a route MTU of 1300, not locked", ROUTE_OPEN, 0, 1300, 1, 0 },
		{ "a route MTU of 1300, locked", ROUTE_LOCKED, 0, 1300, 0, 1 },
		{ "merged segments that fit 1280 with their headers", GSO, 1208, 0, 0, 0 },
		{ "merged segments 20 bytes past 1280 with their headers", GSO, 1228, IPV6_MIN_MTU, 0, 1 },
	};
	for (const auto &row : rows) {
		Routed net;
		KTEST_ASSERT(t, net.ok);
		net.forwarding(1);
		if (row.kind == GSO) {
			RtnlGuard g;
			KTEST_ASSERT(t, dev_set_mtu(net.right.dev[0], IPV6_MIN_MTU) == 0);
		} else {
			KTEST_CASE_EQ(t, row.name, add_host_route_mtu(net, 1300, row.kind == ROUTE_LOCKED), 0);
		}
		long toobig = net.stat(IPSTATS_MIB_INTOOBIGERRORS), fwd = net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS);
		struct sk_buff *skb = row.kind == GSO ? gso_frame_to_r(net, row.mss, 2, 32)
						      : frame_to_r(net, HOST_A, HOST_B, 64, 1400 - 48);
		KTEST_ASSERT(t, skb);
		rcv6(skb);
		if (row.too_big) {
			const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMPV6);
			KTEST_CASE_EQ(t, row.name, f ? f->icmp_type * 256 + f->icmp_code : -1, ICMPV6_PKT_TOOBIG * 256);
			KTEST_CASE_EQ(t, row.name, f ? f->icmp_info : 0, row.too_big);
			KTEST_CASE_EQ(t, row.name, net.to_b().first(row.kind == GSO ? IPPROTO_TCP : IPPROTO_UDP) != nullptr,
				      false);
		} else {
			/* The merged packet leaves as its two segments, each within the link. */
			int segs = 0;
			for (int i = 0; i < 1000 && segs < 2; i++) {
				segs = 0;
				for (int j = 0; j < atomic_read(&net.to_b().n); j++)
					if (net.to_b().f[j].nexthdr == IPPROTO_TCP &&
					    net.to_b().f[j].payload_len == 32 + row.mss)
						segs++;
				if (segs < 2)
					msleep(1);
			}
			KTEST_CASE_EQ(t, row.name, segs, 2);
		}
		/* B's answers to the segments pass R too: its forwarding count is the route rows' alone. */
		if (row.kind != GSO)
			KTEST_CASE_EQ(t, row.name, net.stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, row.forwarded);
		KTEST_CASE_EQ(t, row.name, net.stat(IPSTATS_MIB_INTOOBIGERRORS) - toobig, row.in_too_big);
	}
}

} // namespace

KTEST_SUITE(ipv6_forward, KTEST_CASE(forwarding_switch_and_hop_limit), KTEST_CASE(packet_too_big),
	    KTEST_CASE(received_packets_judged), KTEST_CASE(router_alert_chain),
	    KTEST_CASE(proxied_addresses), KTEST_CASE(redirects), KTEST_CASE(errors_rate_limited),
	    KTEST_CASE(unreachable_next_hop), KTEST_CASE(forwarded_size_limits));
