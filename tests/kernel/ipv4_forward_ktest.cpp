/*
 * IPv4 forwarding through a router namespace: host A (10.50.1.1) and host
 * B (10.50.2.1) on two links of the router R, each host routing the other's
 * subnet through R. Nothing passes while R does not forward; net.ipv4.
 * ip_forward switches every interface of R; forwarded packets arrive with
 * one TTL less and a valid header checksum and take their priority from
 * the TOS; a TTL that runs out and a DF packet too large for the next link
 * are answered with the ICMP errors (and counted) while a packet without
 * DF is fragmented on. Multicast sent through a device reaches the
 * sender's own members by a looped copy unless loop-back is off, and with
 * TTL 0 only them. A sender learns a smaller path MTU from the router's
 * fragmentation-needed answer (and forgets it when it lapses); a router
 * that sends a packet back out where it came from redirects the sender, a
 * limited number of times, and the sender takes the new gateway once it
 * is resolved. A next hop that never answers ARP is reported to the
 * sender as host unreachable. A gratuitous ARP request overrides a known
 * entry within its lock time only where arp_accept is on.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/inetdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/sock.h>
#include <varno/uidgid.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/icmp.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/snmp.h>
#include <varno/igmp.h>
#include <varno/neighbour.h>
#include <varno/jiffies.h>
#include <net/arp.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <varno/slab.h>
#include <net/ip_fib.h>
#include <varno/rcupdate.h>
#include <varno/tcp.h>
#include <varno/inet_connection_sock.h>
#include "ktest_testnet.h"
#include "ktest_user_page.h"

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr __be32 HOST_A = ip4(10, 50, 1, 1), R_LEFT = ip4(10, 50, 1, 2);
constexpr __be32 HOST_B = ip4(10, 50, 2, 1), R_RIGHT = ip4(10, 50, 2, 2);
constexpr u16 PORT = 5600;

/* The IPv4 frames a device sent: the header fields these cases look at, and the packet's priority. */
struct seen_frame {
	u8 proto, ttl, icmp_type, icmp_code;
	bool csum_ok;
	u16 tot_len, frag_off, id;
	__be32 icmp_info;
	u32 priority;
};

struct Seen {
	atomic_t n;
	struct seen_frame f[16];

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 28];
		int i = atomic_read(&n);

		if (i >= 16 || skb->len < sizeof(h) || skb_copy_bits(skb, 0, h, sizeof(h)) || h[12] != 0x08 ||
		    h[13] != 0x00)
			return true;
		const u8 *ip = h + ETH_HLEN;
		struct seen_frame &s = f[i];

		s.proto = ip[9];
		s.ttl = ip[8];
		s.csum_ok = (ip[0] & 0x0f) == 5 && ip_fast_csum(ip, 5) == 0;
		s.tot_len = (u16)(ip[2] << 8 | ip[3]);
		s.frag_off = (u16)(ip[6] << 8 | ip[7]);
		s.id = (u16)(ip[4] << 8 | ip[5]);
		s.icmp_type = ip[20];
		s.icmp_code = ip[21];
		memcpy(&s.icmp_info, ip + 24, 4);
		s.priority = skb->priority;
		atomic_set(&n, i + 1);
		return true;
	}
	void clear() { atomic_set(&n, 0); }
	/* The first frame of protocol proto, or none. */
	const struct seen_frame *first(u8 proto) const
	{
		for (int i = 0; i < atomic_read(&n); i++)
			if (f[i].proto == proto)
				return &f[i];
		return nullptr;
	}
};

/* A route to dst/plen through the gateway gw, as "ip route add" asks for it. */
int add_route(struct net *net, __be32 dst, u8 plen, __be32 gw)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a1;
		__be32 dst;
		struct nlattr a2;
		__be32 gw;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_NEWROUTE;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	m.rt.rtm_family = AF_INET;
	m.rt.rtm_dst_len = plen;
	m.rt.rtm_table = RT_TABLE_MAIN;
	m.rt.rtm_protocol = ROUTE_PROTO_BOOT;
	m.rt.rtm_scope = RT_SCOPE_UNIVERSE;
	m.rt.rtm_type = RTN_UNICAST;
	m.a1.nla_len = NLA_HDRLEN + 4;
	m.a1.nla_type = RTA_DST;
	m.dst = dst;
	m.a2.nla_len = NLA_HDRLEN + 4;
	m.a2.nla_type = RTA_GATEWAY;
	m.gw = gw;
	return rtnl_request(net, &m, sizeof(m));
}

/*
 * A - left - R - right - B: the left pair's second namespace is the
 * router; the right pair's first device moves into it.
 */
struct Routed {
	LinkPair<Seen> left{ "fwa0", "fwr0", 0x50, HOST_A, R_LEFT };
	LinkPair<Seen> right{ "fwr1", "fwb0", 0x52, 0, HOST_B };
	bool ok = false;

	Routed()
	{
		if (!left.ok() || !right.ok())
			return;
		{
			RtnlGuard g;
			if (dev_change_net_namespace(right.dev[0], r(), "fwr%d"))
				return;
			if (!(right.dev[0]->flags & IFF_UP) && dev_open(right.dev[0]))
				return;
		}
		ok = !add_address(r(), right.dev[0]->ifindex, R_RIGHT, 24) &&
		     !add_route(a(), ip4(10, 50, 2, 0), 24, R_LEFT) && !add_route(b(), ip4(10, 50, 1, 0), 24, R_RIGHT);
	}
	struct net *a() const { return left.net(0); }
	struct net *r() const { return left.net(1); }
	struct net *b() const { return right.net(1); }
	/* What R sent towards A, and towards B. */
	Seen &to_a() const { return left.watch(1); }
	Seen &to_b() const { return right.watch(0); }
};

/* A datagram within wait_ms, or -EAGAIN. */
int udp_wait(struct socket *sock, void *buf, size_t len, int wait_ms)
{
	struct msghdr mh = {};
	struct kvec v = { buf, len };

	for (int i = 0;; i++) {
		int got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);
		if (got != -EAGAIN || i >= wait_ms)
			return got;
		msleep(1);
	}
}

/* Waits up to a second for the watch to see a frame of protocol proto. */
const struct seen_frame *wait_frame(Seen &s, u8 proto)
{
	for (int i = 0; i < 1000; i++) {
		if (const struct seen_frame *f = s.first(proto))
			return f;
		msleep(1);
	}
	return nullptr;
}

/* net.ipv4.ip_forward of net written as a user writes it: the count or the error. */
int write_ip_forward(struct net *net, const char *text)
{
	struct ctl_table *ctl = net->ipv4.forw_hdr->ctl_table_arg;
	size_t len = strlen(text);
	loff_t pos = 0;
	ktest_user::KernelAccess ka;

	int err = ctl->proc_handler(ctl, 1, const_cast<char *>(text), &len, &pos);
	return err ? err : (int)len;
}

class Sockets {
public:
	explicit Sockets(const Routed &t) : a_(udp_socket(t.a(), HOST_A, 0)), b_(udp_socket(t.b(), HOST_B, PORT)) {}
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

void forwarding_switch_and_path(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	char buf[64];

	/* A host does not forward: nothing reaches B, and A hears nothing back; R counts an address error. */
	long addrerr = IP_READ_STATS(net.r(), IPSTATS_MIB_INADDRERRORS);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "early", 5), 5);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 100), -EAGAIN);
	KTEST_EXPECT(t, !net.to_b().first(IPPROTO_UDP));
	for (int i = 0; i < 1000 && IP_READ_STATS(net.r(), IPSTATS_MIB_INADDRERRORS) == addrerr; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net.r(), IPSTATS_MIB_INADDRERRORS), addrerr + 1);
	KTEST_EXPECT(t, !net.to_a().first(IPPROTO_ICMP));

	/* The switch reaches every interface of R and the default, and a router takes no redirects. */
	KTEST_EXPECT_EQ(t, write_ip_forward(net.r(), "1\n"), 2);
	struct net_device *router_devs[] = { net.left.dev[1], net.right.dev[0] };
	for (struct net_device *dev : router_devs) {
		RtnlGuard g;
		KTEST_EXPECT(t, IN_DEV_FORWARD(__in_dev_get_rtnl(dev)));
	}
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF((*net.r()->ipv4.devconf_dflt), FORWARDING), 1);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net.r(), ACCEPT_REDIRECTS), 0);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net.a(), FORWARDING), 0);

	long fwd = IP_READ_STATS(net.r(), IPSTATS_MIB_OUTFORWDATAGRAMS);
	inet_sk(s.a()->sk)->tos = 0x10;
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "routed", 6), 6);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 1000), 6);
	KTEST_EXPECT(t, !memcmp(buf, "routed", 6));
	const struct seen_frame *f = wait_frame(net.to_b(), IPPROTO_UDP);
	KTEST_ASSERT(t, f);
	/* One hop: one TTL less, and a header checksum that still holds. */
	KTEST_EXPECT_EQ(t, (int)f->ttl, IPDEFTTL - 1);
	KTEST_EXPECT(t, f->csum_ok);
	KTEST_EXPECT_EQ(t, f->priority, 6U);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net.r(), IPSTATS_MIB_OUTFORWDATAGRAMS), fwd + 1);

	net.to_b().clear();
	inet_sk(s.a()->sk)->tos = 0x08;
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "bulk", 4), 4);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 1000), 4);
	f = wait_frame(net.to_b(), IPPROTO_UDP);
	KTEST_EXPECT(t, f && f->priority == 2);

	/* Switched off again: the way is closed. */
	KTEST_EXPECT_EQ(t, write_ip_forward(net.r(), "0\n"), 2);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "late", 4), 4);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 100), -EAGAIN);
}

void ttl_and_mtu_errors(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	static char buf[1500];
	struct inet_sock *inet = inet_sk(s.a()->sk);

	/* The last hop of a TTL is the router's: time exceeded back to A, and nothing on to B. */
	long hdrerr = IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS);
	inet->uc_ttl = 1;
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "ttl1", 4), 4);
	const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
	KTEST_EXPECT(t, f && f->icmp_type == ICMP_TIME_EXCEEDED && f->icmp_code == ICMP_EXC_TTL);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS), hdrerr + 1);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 50), -EAGAIN);
	/* TTL 2 goes through and arrives with 1. */
	inet->uc_ttl = 2;
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "ttl2", 4), 4);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 1000), 4);
	f = wait_frame(net.to_b(), IPPROTO_UDP);
	KTEST_EXPECT(t, f && f->ttl == 1 && f->csum_ok);
	inet->uc_ttl = -1;

	/* The next link carries 1400 bytes: a 1500-byte DF packet is refused with that MTU. */
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net.right.dev[0], 1400) == 0);
	}
	net.to_a().clear();
	net.to_b().clear();
	long fragfails = IP_READ_STATS(net.r(), IPSTATS_MIB_FRAGFAILS);
	inet->pmtudisc = IP_PMTUDISC_DO;
	memset(buf, 'x', 1472);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, buf, 1472), 1472);
	f = wait_frame(net.to_a(), IPPROTO_ICMP);
	KTEST_EXPECT(t, f && f->icmp_type == ICMP_DEST_UNREACH && f->icmp_code == ICMP_FRAG_NEEDED &&
				f->icmp_info == __builtin_bswap32(1400));
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net.r(), IPSTATS_MIB_FRAGFAILS), fragfails + 1);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 50), -EAGAIN);

	/* Without DF the router fragments it, and B has it whole. */
	inet->pmtudisc = IP_PMTUDISC_DONT;
	memset(buf, 'y', 1472);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, buf, 1472), 1472);
	static char got[1500];
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), got, sizeof(got), 1000), 1472);
	KTEST_EXPECT(t, !memcmp(got, buf, 1472));
	f = wait_frame(net.to_b(), IPPROTO_UDP);
	KTEST_EXPECT(t, f && (f->frag_off & IP_MF) && f->tot_len <= 1400);
}

/* On R, "ip route add 10.50.2.0/25 dev fwr1 mtu [lock] 1000": the acknowledgement's error. */
int add_mtu_route(const Routed &net, bool lock)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a1;
		__be32 dst;
		struct nlattr a2;
		u32 oif;
		struct nlattr mx;
		struct nlattr m1;
		u32 mtu;
		struct nlattr m2;
		u32 locked;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_NEWROUTE;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	m.rt.rtm_family = AF_INET;
	m.rt.rtm_dst_len = 25;
	m.rt.rtm_table = RT_TABLE_MAIN;
	m.rt.rtm_protocol = ROUTE_PROTO_STATIC;
	m.rt.rtm_scope = RT_SCOPE_LINK;
	m.rt.rtm_type = RTN_UNICAST;
	m.a1 = { NLA_HDRLEN + 4, RTA_DST };
	m.dst = ip4(10, 50, 2, 0);
	m.a2 = { NLA_HDRLEN + 4, RTA_OIF };
	m.oif = (u32)net.right.dev[0]->ifindex;
	m.mx = { (u16)(NLA_HDRLEN + 2 * (NLA_HDRLEN + 4)), RTA_METRICS };
	m.m1 = { NLA_HDRLEN + 4, RTAX_MTU };
	m.mtu = 1000;
	m.m2 = { NLA_HDRLEN + 4, RTAX_LOCK };
	m.locked = lock ? 1U << RTAX_MTU : 0;
	return rtnl_request(net.r(), &m, sizeof(m));
}

/*
 * A forwarded packet is held to the next link's MTU, the route's MTU only
 * when that is locked or net.ipv4.ip_forward_use_pmtu asks for it: a
 * 1,200-byte DF datagram over a route of MTU 1,000 passes or is refused;
 * without DF it passes whole, or cut into two fragments that fit 1,000 bytes.
 */
void forwarding_mtu_from_the_route(struct ktest *t)
{
	static const struct {
		const char *name;
		int use_pmtu;
		bool lock, passes, df;
		int frames;
	} rows[] = {
		{ "the link's MTU", 0, false, true, true, 1 },
		{ "ip_forward_use_pmtu: the route's", 1, false, false, true, 0 },
		{ "a locked route MTU", 0, true, false, true, 0 },
		{ "no DF, the link's MTU", 0, false, true, false, 1 },
		{ "no DF, ip_forward_use_pmtu: the route's", 1, false, true, false, 2 },
		{ "no DF, a locked route MTU", 0, true, true, false, 2 },
	};
	static char buf[1500];
	for (const auto &r : rows) {
		Routed net;
		KTEST_ASSERT(t, net.ok);
		Sockets s(net);
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
		KTEST_CASE_EQ(t, r.name, add_mtu_route(net, r.lock), 0);
		net.r()->ipv4.sysctl_ip_fwd_use_pmtu = r.use_pmtu;
		inet_sk(s.a()->sk)->pmtudisc = r.df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
		memset(buf, 'm', 1200);
		net.to_b().clear();
		KTEST_CASE_EQ(t, r.name, udp_send_bytes(s.a(), HOST_B, PORT, buf, 1200), 1200);
		if (r.passes) {
			KTEST_CASE_EQ(t, r.name, udp_wait(s.b(), buf, sizeof(buf), 1000), 1200);
			int frames = 0;
			bool fit = true;
			for (int i = 0; i < atomic_read(&net.to_b().n); i++) {
				if (net.to_b().f[i].proto != IPPROTO_UDP)
					continue;
				frames++;
				fit = fit && net.to_b().f[i].tot_len <= (r.frames > 1 ? 1000 : 1228);
			}
			KTEST_CASE_EQ(t, r.name, frames, r.frames);
			KTEST_CASE_EQ(t, r.name, fit, true);
			continue;
		}
		const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
		KTEST_CASE_EQ(t, r.name,
			      f && f->icmp_type == ICMP_DEST_UNREACH && f->icmp_code == ICMP_FRAG_NEEDED &&
				      f->icmp_info == __builtin_bswap32(1000),
			      true);
		KTEST_CASE_EQ(t, r.name, udp_wait(s.b(), buf, sizeof(buf), 50), -EAGAIN);
	}
}

/*
 * A raw socket of R that asked for router-alert packets of its protocol
 * takes forwarded UDP datagrams carrying the option, whole, instead of B;
 * datagrams without it, and all of them once it has left the chain, go on.
 */
void router_alert_taken_from_the_way(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	struct socket *ra;
	KTEST_ASSERT(t, sock_create_kern(net.r(), PF_INET, SOCK_RAW, IPPROTO_UDP, &ra) == 0);
	int on = 1;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(ra, SOL_IP, IP_ROUTER_ALERT, reinterpret_cast<char *>(&on), sizeof(on)), 0);
	static u8 alert[4] = { 148, 4, 0, 0 };
	static u8 buf[128];
	static const struct {
		const char *name;
		bool option;
		int ra_on, ra_err; /* the socket's request before the send, and its answer */
		bool taken;
	} rows[] = {
		{ "no option", false, 1, -EADDRINUSE, false },
		{ "router alert", true, 1, -EADDRINUSE, true },
		{ "router alert, the socket left", true, 0, 0, false },
	};
	for (const auto &r : rows) {
		on = r.ra_on;
		KTEST_CASE_EQ(t, r.name,
			      kernel_setsockopt(ra, SOL_IP, IP_ROUTER_ALERT, reinterpret_cast<char *>(&on), sizeof(on)),
			      r.ra_err);
		KTEST_CASE_EQ(t, r.name,
			      kernel_setsockopt(s.a(), SOL_IP, IP_OPTIONS, reinterpret_cast<char *>(alert),
						r.option ? sizeof(alert) : 0),
			      0);
		KTEST_CASE_EQ(t, r.name, udp_send_bytes(s.a(), HOST_B, PORT, "alert", 5), 5);
		if (r.taken) {
			/* The header with its option, the UDP header, the data. */
			KTEST_CASE_EQ(t, r.name, udp_wait(ra, buf, sizeof(buf), 1000), 24 + 8 + 5);
			KTEST_CASE_EQ(t, r.name, buf[0], 0x46);
			KTEST_CASE_EQ(t, r.name, buf[20], 148);
			KTEST_CASE_EQ(t, r.name, udp_wait(s.b(), buf, sizeof(buf), 50), -EAGAIN);
		} else {
			KTEST_CASE_EQ(t, r.name, udp_wait(s.b(), buf, sizeof(buf), 1000), 5);
			KTEST_CASE_EQ(t, r.name, udp_wait(ra, buf, sizeof(buf), 0), -EAGAIN);
		}
	}
	sock_release(ra);
}

/*
 * A TCP segmentation-offload packet with DF from A, as R's left link
 * delivers it: a linear buffer of two segments of mss bytes each, its
 * checksum left for the segmentation to fill in.
 */
struct sk_buff *gso_frame_to_r(const Routed &net, unsigned int mss)
{
	struct net_device *dev = net.left.dev[1];
	const unsigned int len = 20 + 20 + 2 * mss;
	struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, len));
	memset(iph, 0, len);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = __builtin_bswap16((u16)len);
	iph->frag_off = __builtin_bswap16(IP_DF);
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = HOST_A;
	iph->daddr = HOST_B;
	ip_send_check(iph);
	skb_set_transport_header(skb, 20);
	u8 *th = skb_transport_header(skb);
	th[0] = 0x9c;
	th[1] = 0x40;
	th[2] = PORT >> 8;
	th[3] = PORT & 0xff;
	th[12] = 5 << 4;
	th[13] = 0x18; /* PSH, ACK */
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = 16;
	skb_shinfo(skb)->gso_size = (u16)mss;
	skb_shinfo(skb)->gso_segs = 2;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	skb->skb_iif = dev->ifindex;
	return skb;
}

/*
 * A DF offload packet goes on unsegmented only when each of its segments,
 * headers and all, fits the next link; else it is refused with the MTU.
 */
void offload_segments_held_to_the_mtu(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int mss;
		bool passes;
	} rows[] = {
		{ "segments of exactly the MTU", 1360, true },
		{ "segments a byte over the MTU", 1361, false },
		{ "payload fits, the TCP header does not", 1370, false },
	};
	for (const auto &r : rows) {
		Routed net;
		KTEST_ASSERT(t, net.ok);
		KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
		{
			RtnlGuard g;
			KTEST_ASSERT(t, dev_set_mtu(net.right.dev[0], 1400) == 0);
		}
		long fragfails = IP_READ_STATS(net.r(), IPSTATS_MIB_FRAGFAILS);
		struct sk_buff *skb = gso_frame_to_r(net, r.mss);
		KTEST_ASSERT(t, skb);
		local_bh_disable();
		rcu_read_lock();
		ip_rcv(skb, skb->dev, nullptr, skb->dev);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_CASE_EQ(t, r.name, IP_READ_STATS(net.r(), IPSTATS_MIB_FRAGFAILS) - fragfails, r.passes ? 0 : 1);
		if (r.passes) {
			const struct seen_frame *f = wait_frame(net.to_b(), IPPROTO_TCP);
			KTEST_CASE_EQ(t, r.name, f != nullptr, true);
			for (int i = 0; i < atomic_read(&net.to_b().n); i++)
				if (net.to_b().f[i].proto == IPPROTO_TCP)
					KTEST_CASE_EQ(t, r.name, net.to_b().f[i].tot_len <= 1400, true);
			continue;
		}
		const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
		KTEST_CASE_EQ(t, r.name,
			      f && f->icmp_type == ICMP_DEST_UNREACH && f->icmp_code == ICMP_FRAG_NEEDED &&
				      f->icmp_info == __builtin_bswap32(1400),
			      true);
		KTEST_CASE_EQ(t, r.name, net.to_b().first(IPPROTO_TCP) == nullptr, true);
	}
}

/* A UDP datagram from A to daddr with the options opts, as R's left link delivers it. */
struct sk_buff *udp_frame_to_r(const Routed &net, __be32 daddr, const u8 *opts, unsigned int optlen)
{
	struct net_device *dev = net.left.dev[1];
	const unsigned int hlen = 20 + optlen, len = hlen + 8 + 4;
	struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, len));
	memset(iph, 0, len);
	iph->version = 4;
	iph->ihl = (u8)(hlen / 4);
	iph->tot_len = __builtin_bswap16((u16)len);
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = HOST_A;
	iph->daddr = daddr;
	if (optlen)
		memcpy(iph + 1, opts, optlen);
	ip_send_check(iph);
	u8 *uh = reinterpret_cast<u8 *>(iph) + hlen;
	uh[0] = 0x9c;
	uh[1] = 0x40;
	uh[2] = PORT >> 8;
	uh[3] = PORT & 0xff;
	uh[5] = 12;
	memcpy(uh + 8, "srr!", 4);
	skb_set_transport_header(skb, (int)hlen);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	skb->skb_iif = dev->ifindex;
	return skb;
}

/* Hands a frame to R's IPv4 receive path as its left link would. */
void rcv_at_r(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	ip_rcv(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
}

/*
 * Record route and an address-and-time stamp on the way A - R - B: R
 * records its outgoing address in the route and the address A sees it by
 * in the stamp, B its own in both (as B's raw socket reads the header); the
 * frame R sends on has a valid checksum, or B would not have taken it.
 */
void options_filled_on_the_way(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	struct socket *raw;
	KTEST_ASSERT(t, sock_create_kern(net.b(), PF_INET, SOCK_RAW, IPPROTO_UDP, &raw) == 0);
	/* Record route of two slots at 20, a no-operation, address and time of two pairs at 32. */
	u8 opts[32] = { 7, 11, 4 };
	opts[11] = IPOPT_NOOP;
	opts[12] = 68;
	opts[13] = 20;
	opts[14] = 5;
	opts[15] = IPOPT_TS_TSANDADDR;
	struct sk_buff *skb = udp_frame_to_r(net, HOST_B, opts, sizeof(opts));
	KTEST_ASSERT(t, skb);
	u32 t0 = __builtin_bswap32(inet_current_timestamp());
	rcv_at_r(skb);
	static u8 buf[128];
	KTEST_ASSERT(t, udp_wait(raw, buf, sizeof(buf), 1000) == 20 + 32 + 12);
	u32 t1 = __builtin_bswap32(inet_current_timestamp());
	const u8 *rr = buf + 20, *ts = buf + 32;
	__be32 a[4];
	memcpy(&a[0], rr + 3, 4);
	memcpy(&a[1], rr + 7, 4);
	memcpy(&a[2], ts + 4, 4);
	memcpy(&a[3], ts + 12, 4);
	KTEST_EXPECT_EQ(t, rr[2], 12);
	KTEST_EXPECT_EQ(t, a[0], R_RIGHT);
	KTEST_EXPECT_EQ(t, a[1], HOST_B);
	KTEST_EXPECT_EQ(t, ts[2], 21);
	KTEST_EXPECT_EQ(t, ts[3], IPOPT_TS_TSANDADDR);
	KTEST_EXPECT_EQ(t, a[2], R_LEFT);
	KTEST_EXPECT_EQ(t, a[3], HOST_B);
	for (int i = 0; i < 2; i++) {
		__be32 stamp;
		memcpy(&stamp, ts + 8 + 8 * i, 4);
		KTEST_EXPECT(t, __builtin_bswap32(stamp) >= t0 && __builtin_bswap32(stamp) <= t1);
	}
	KTEST_EXPECT_EQ(t, buf[8], 63);
	sock_release(raw);
}

/*
 * Malformed options on a frame R would forward: dropped, counted as a
 * header error, and answered with a parameter problem whose pointer is the
 * offset from the header's start of the byte at fault.
 */
void option_faults_pointed_at(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 opts[12];
		unsigned int optlen;
		u8 pointer;
	} rows[] = {
		{ "record route pointer 3", { 7, 7, 3, 0, 0, 0, 0, 0 }, 8, 22 },
		{ "record route pointer leaving no room", { 7, 7, 6, 0, 0, 0, 0, 0 }, 8, 22 },
		{ "record route of length 2", { 7, 2, 1, 0 }, 4, 21 },
		{ "timestamp pointer 4", { 68, 8, 4, 0, 0, 0, 0, 0 }, 8, 22 },
		{ "timestamp of length 3", { 68, 3, 5, 0 }, 4, 21 },
		{ "address and time without room for both", { 68, 8, 5, 1, 0, 0, 0, 0 }, 8, 22 },
		{ "full timestamp, overflow 15", { 68, 8, 9, 0xf1, 0, 0, 0, 0 }, 8, 23 },
		{ "source route of length 2", { 131, 2, 1, 0 }, 4, 21 },
		{ "source route pointer 3", { 131, 7, 3, 0, 0, 0, 0, 0 }, 8, 22 },
		{ "router alert of length 3", { 148, 3, 0, 0 }, 4, 21 },
		{ "option of length 1", { 1, 68, 1, 0 }, 4, 21 },
		{ "option running past the header", { 1, 7, 12, 4, 0, 0, 0, 0 }, 8, 21 },
		{ "a kind in the last byte", { 1, 1, 1, 7 }, 4, 23 },
	};
	for (const auto &r : rows) {
		Routed net;
		KTEST_ASSERT(t, net.ok);
		KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
		long hdrerr = IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS);
		struct sk_buff *skb = udp_frame_to_r(net, HOST_B, r.opts, r.optlen);
		KTEST_ASSERT(t, skb);
		rcv_at_r(skb);
		KTEST_CASE_EQ(t, r.name, IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS) - hdrerr, 1);
		const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
		KTEST_CASE_EQ(t, r.name, f ? f->icmp_type * 256 + f->icmp_code : -1, ICMP_PARAMETERPROB * 256);
		KTEST_CASE_EQ(t, r.name, f ? f->icmp_info : 0, __builtin_bswap32((u32)r.pointer << 24));
		KTEST_CASE_EQ(t, r.name, net.to_b().first(IPPROTO_UDP) == nullptr, true);
	}
}

/*
 * Frames R receives for B: one for R at the link level with TTL 2 goes on
 * with TTL 1; TTL 1 and 0 are answered with time exceeded and counted as
 * header errors; one sent to the link's broadcast or a multicast link
 * address is not forwarded, and not answered.
 */
void received_frames_judged(struct ktest *t)
{
	enum { PASSED, ANSWERED, SILENT };
	static const struct {
		const char *name;
		u8 ttl;
		u8 pkt_type;
		int fate;
	} rows[] = {
		{ "TTL 2", 2, PACKET_HOST, PASSED },
		{ "TTL 1", 1, PACKET_HOST, ANSWERED },
		{ "TTL 0", 0, PACKET_HOST, ANSWERED },
		{ "link-level broadcast", 64, PACKET_BROADCAST, SILENT },
		{ "link-level multicast", 64, PACKET_MULTICAST, SILENT },
	};
	for (const auto &r : rows) {
		Routed net;
		KTEST_ASSERT(t, net.ok);
		KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
		long hdrerr = IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS);
		struct sk_buff *skb = udp_frame_to_r(net, HOST_B, nullptr, 0);
		KTEST_ASSERT(t, skb);
		ip_hdr(skb)->ttl = r.ttl;
		ip_send_check(ip_hdr(skb));
		skb->pkt_type = r.pkt_type;
		rcv_at_r(skb);
		if (r.fate == PASSED) {
			const struct seen_frame *f = wait_frame(net.to_b(), IPPROTO_UDP);
			KTEST_CASE_EQ(t, r.name, f ? (int)f->ttl : -1, r.ttl - 1);
			KTEST_CASE_EQ(t, r.name, f && f->csum_ok, true);
		} else {
			const struct seen_frame *f = r.fate == ANSWERED ? wait_frame(net.to_a(), IPPROTO_ICMP) : nullptr;
			KTEST_CASE_EQ(t, r.name, f ? f->icmp_type * 256 + f->icmp_code : 0,
				      r.fate == ANSWERED ? ICMP_TIME_EXCEEDED * 256 + ICMP_EXC_TTL : 0);
			KTEST_CASE_EQ(t, r.name, IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS) - hdrerr,
				      r.fate == ANSWERED ? 1 : 0);
			msleep(50);
			KTEST_CASE_EQ(t, r.name, net.to_b().first(IPPROTO_UDP) == nullptr, true);
			KTEST_CASE_EQ(t, r.name, net.to_a().first(IPPROTO_ICMP) != nullptr, r.fate == ANSWERED);
		}
	}
}

/*
 * Source routes through R, received on its left link: a route whose
 * current hop is R goes on to its next hop with R's outgoing address
 * recorded in the slot (a hop that is R again is taken on the way); one
 * whose current hop is some other host goes on untouched unless it is
 * strict; a strict next hop R does not reach directly, a broadcast next
 * hop, and a pointer that leaves no room for an address are refused, with
 * the ICMP error each calls for.
 */
void source_routes_followed(struct ktest *t)
{
	constexpr __be32 BEHIND_B = ip4(10, 50, 3, 1), B_BCAST = ip4(10, 50, 2, 255), B_OTHER = ip4(10, 50, 2, 9);
	enum { TO_B, DROPPED, ANSWERED, NOT_AT_B };
	static const struct {
		const char *name;
		u8 kind;
		__be32 daddr;
		__be32 hops[2];
		int nhops;
		u8 pointer;
		int fate;
		u8 out_pointer;    /* TO_B: the pointer B sees */
		__be32 out_daddr;  /* TO_B: the destination B sees */
		u8 icmp_type, icmp_code;
		u32 icmp_info;     /* host order */
	} rows[] = {
		{ "loose, R the current hop", IPOPT_LSRR, R_LEFT, { HOST_B }, 1, 4, TO_B, 8, HOST_B },
		{ "strict, R the current hop", IPOPT_SSRR, R_LEFT, { HOST_B }, 1, 4, TO_B, 8, HOST_B },
		{ "loose, R twice in a row", IPOPT_LSRR, R_LEFT, { R_RIGHT, HOST_B }, 2, 4, TO_B, 12, HOST_B },
		{ "loose, another host the current hop", IPOPT_LSRR, HOST_B, { B_OTHER }, 1, 4, NOT_AT_B },
		{ "strict, another host the current hop", IPOPT_SSRR, HOST_B, { B_OTHER }, 1, 4, ANSWERED, 0, 0,
		  ICMP_PARAMETERPROB, 0, 16U << 24 },
		{ "strict, the next hop behind a gateway", IPOPT_SSRR, R_LEFT, { BEHIND_B }, 1, 4, ANSWERED, 0, 0,
		  ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0 },
		{ "loose, the next hop behind a gateway", IPOPT_LSRR, R_LEFT, { BEHIND_B }, 1, 4, NOT_AT_B },
		{ "loose, a broadcast next hop", IPOPT_LSRR, R_LEFT, { B_BCAST }, 1, 4, DROPPED },
		{ "loose, no room at the pointer", IPOPT_LSRR, R_LEFT, { HOST_B }, 1, 5, ANSWERED, 0, 0,
		  ICMP_PARAMETERPROB, 0, 23U << 24 },
	};
	static u8 buf[128];
	for (const auto &r : rows) {
		Routed net;
		KTEST_ASSERT(t, net.ok);
		KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
		KTEST_CASE_EQ(t, r.name, add_route(net.r(), ip4(10, 50, 3, 0), 24, HOST_B), 0);
		IPV4_DEVCONF_ALL(net.r(), ACCEPT_SOURCE_ROUTE) = 1;
		IPV4_DEVCONF_ALL(net.b(), ACCEPT_SOURCE_ROUTE) = 1;
		struct socket *raw;
		KTEST_ASSERT(t, sock_create_kern(net.b(), PF_INET, SOCK_RAW, IPPROTO_UDP, &raw) == 0);

		/* A no-operation first, so that the route's pointer byte is at offset 23 of the header. */
		u8 opts[12] = { IPOPT_NOOP, r.kind, (u8)(3 + 4 * r.nhops), r.pointer };
		memcpy(opts + 4, r.hops, 4 * (size_t)r.nhops);
		struct sk_buff *skb = udp_frame_to_r(net, r.daddr, opts, r.nhops == 1 ? 8 : 12);
		KTEST_ASSERT(t, skb);
		rcv_at_r(skb);

		if (r.fate == TO_B) {
			int got = udp_wait(raw, buf, sizeof(buf), 1000);
			KTEST_CASE_EQ(t, r.name, got, (int)(20 + (r.nhops == 1 ? 8 : 12) + 12));
			__be32 daddr, recorded;
			memcpy(&daddr, buf + 16, 4);
			memcpy(&recorded, buf + 20 + r.out_pointer - 4, 4);
			KTEST_CASE_EQ(t, r.name, daddr, r.out_daddr);
			KTEST_CASE_EQ(t, r.name, buf[23], r.out_pointer);
			/* R's address on the way out is in the slot it used. */
			KTEST_CASE_EQ(t, r.name, recorded, R_RIGHT);
			KTEST_CASE_EQ(t, r.name, ip_fast_csum(buf, buf[0] & 0xf), 0);
		} else if (r.fate == ANSWERED) {
			const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
			KTEST_CASE_EQ(t, r.name, f != nullptr, true);
			if (f) {
				KTEST_CASE_EQ(t, r.name, f->icmp_type, r.icmp_type);
				KTEST_CASE_EQ(t, r.name, f->icmp_code, r.icmp_code);
				KTEST_CASE_EQ(t, r.name, f->icmp_info, __builtin_bswap32(r.icmp_info));
			}
		}
		if (r.fate != TO_B) {
			/* Nothing reaches B's stack; only the routes that are left alone leave R at all. */
			KTEST_CASE_EQ(t, r.name, udp_wait(raw, buf, sizeof(buf), 100), -EAGAIN);
			KTEST_CASE_EQ(t, r.name, net.to_b().first(IPPROTO_UDP) != nullptr, r.fate == NOT_AT_B);
		}
		sock_release(raw);
	}
}

/*
 * Errors to one host are limited: a new host's bucket holds a minute of
 * credit, which at ten seconds a message is a burst of six; the test is
 * over long before the next is earned.
 */
void icmp_errors_rate_limited(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	net.r()->ipv4.sysctl_icmp_ratelimit = 10 * HZ;
	inet_sk(s.a()->sk)->uc_ttl = 1;
	long sent = ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS);
	for (int i = 0; i < 10; i++)
		KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "ttl1", 4), 4);
	/* Each of the ten met its TTL's end at R; six answers went back. */
	for (int i = 0; i < 1000 && IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS) < 10; i++)
		msleep(1);
	/* The last answers may still be on their way out of another CPU's receive. */
	msleep(20);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net.r(), IPSTATS_MIB_INHDRERRORS), 10);
	KTEST_EXPECT_EQ(t, ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS) - sent, 6);
	/* Types outside the mask are not limited: with the mask empty every error goes. */
	net.r()->ipv4.sysctl_icmp_ratemask = 0;
	sent = ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "ttl1", 4), 4);
	for (int i = 0; i < 1000 && ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS) - sent < 3; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS) - sent, 3);
}

/*
 * A router without a route for the destination answers network
 * unreachable, a burst of five to a sender and then one a second (the
 * per-type limit is off here so that this limit alone decides).
 */
void unreachable_answered_at_a_limited_rate(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	KTEST_ASSERT(t, add_route(net.a(), ip4(10, 60, 0, 0), 16, R_LEFT) == 0);
	net.r()->ipv4.sysctl_icmp_ratemask = 0;
	long noroute = IP_READ_STATS(net.r(), IPSTATS_MIB_INNOROUTES);
	long sent = ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS);
	unsigned long start = jiffies;
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), ip4(10, 60, 0, 1), PORT, "nowhere", 7), 7);
	for (int i = 0; i < 1000 && IP_READ_STATS(net.r(), IPSTATS_MIB_INNOROUTES) - noroute < 8; i++)
		msleep(1);
	msleep(20);
	long seconds = (long)((jiffies - start) / HZ);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net.r(), IPSTATS_MIB_INNOROUTES) - noroute, 8);
	long answers = ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS) - sent;
	KTEST_EXPECT(t, answers >= 5 && answers <= 5 + seconds);
	const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
	KTEST_EXPECT(t, f && f->icmp_type == ICMP_DEST_UNREACH && f->icmp_code == ICMP_NET_UNREACH);
}

/*
 * A next hop that never answers ARP: the router reports the packet that
 * waited for it to its sender as host unreachable, quoting it.
 */
void unreachable_next_hop(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	const __be32 NOBODY = ip4(10, 50, 2, 77);
	{
		/* One request, 20 ms apart: resolution gives up at once. */
		struct in_device *in_dev = __in_dev_get_rtnl(net.right.dev[0]);
		KTEST_ASSERT(t, in_dev);
		NEIGH_VAR(in_dev->arp_parms, RETRANS_TIME) = HZ / 50;
		NEIGH_VAR(in_dev->arp_parms, MCAST_PROBES) = 1;
	}
	long sent = ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), NOBODY, PORT, "lost", 4), 4);
	const struct seen_frame *f = nullptr;
	for (int i = 0; i < 3000 && !(f = net.to_a().first(IPPROTO_ICMP)); i++)
		msleep(1);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT(t, f->icmp_type == ICMP_DEST_UNREACH && f->icmp_code == ICMP_HOST_UNREACH);
	KTEST_EXPECT_EQ(t, ICMP_READ_STATS(net.r(), ICMP_MIB_OUTMSGS) - sent, 1L);
	KTEST_EXPECT(t, !net.to_b().first(IPPROTO_UDP));
}

/* The MTU of a fresh route from net to dst: what a sender there would use now. */
unsigned int route_mtu(struct net *net, __be32 dst, __be32 *gw = nullptr)
{
	struct flowi4 fl4 = {};

	fl4.daddr = dst;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return 0;
	unsigned int mtu = dst_mtu(&rt->dst);
	if (gw)
		*gw = rt->rt_gateway;
	ip_rt_put(rt);
	return mtu;
}

/* The next hop of net's route to dst (the namespace keeps it alive), or none. */
struct fib_nh *route_nh(struct net *net, __be32 dst)
{
	struct flowi4 fl4 = {};
	struct fib_result res;
	struct fib_nh *nh = nullptr;

	fl4.daddr = dst;
	rcu_read_lock();
	if (fib_lookup(net, &fl4, &res, 0) == 0 && res.fi)
		nh = &FIB_RES_NH(res);
	rcu_read_unlock();
	return nh;
}

int ip_mtu_of(struct socket *sock)
{
	int val = 0, len = sizeof(val);
	ktest_user::KernelAccess ka;
	int err = kernel_getsockopt(sock, SOL_IP, IP_MTU, reinterpret_cast<char *>(&val), &len);
	return err ? err : val;
}

struct socket *connected_udp(struct net *net, __be32 from, __be32 to, u16 port)
{
	struct socket *sock = udp_socket(net, from, 0);
	struct sockaddr_in sin = {};

	if (!sock)
		return nullptr;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = to;
	sin.sin_port = __builtin_bswap16(port);
	if (kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0)) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int send_connected(struct socket *sock, const void *data, size_t len)
{
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(data), len };

	return kernel_sendmsg(sock, &mh, &v, 1, len);
}

/*
 * R's link to B carries 1400 bytes. A connected sender's DF datagram of
 * 1500 bytes brings fragmentation-needed back; A's route to B then carries
 * 1400 (IP_MTU says so, a DF send beyond it fails at once, one within it
 * arrives), until the learned value lapses.
 */
void path_mtu_learned_and_lapsed(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net.right.dev[0], 1400) == 0);
	}
	struct socket *c = connected_udp(net.a(), HOST_A, HOST_B, PORT);
	KTEST_ASSERT(t, c);
	static char buf[1500];
	memset(buf, 'p', sizeof(buf));
	inet_sk(c->sk)->pmtudisc = IP_PMTUDISC_DO;
	inet_sk(s.a()->sk)->pmtudisc = IP_PMTUDISC_DO;
	KTEST_EXPECT_EQ(t, ip_mtu_of(c), 1500);
	KTEST_EXPECT_EQ(t, route_mtu(net.a(), HOST_B), 1500U);

	KTEST_EXPECT_EQ(t, send_connected(c, buf, 1472), 1472);
	const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
	KTEST_EXPECT(t, f && f->icmp_type == ICMP_DEST_UNREACH && f->icmp_code == ICMP_FRAG_NEEDED);
	for (int i = 0; i < 1000 && ip_mtu_of(c) != 1400; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, ip_mtu_of(c), 1400);
	KTEST_EXPECT_EQ(t, route_mtu(net.a(), HOST_B), 1400U);
	/* Only the one destination learned it. */
	KTEST_EXPECT_EQ(t, route_mtu(net.a(), R_RIGHT), 1500U);

	/* Any sender to B now: too large fails here, within the path arrives. */
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, buf, 1472), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, buf, 1372), 1372);
	static char got[1500];
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), got, sizeof(got), 1000), 1372);

	/* Learned for ten minutes; once that is over routes carry the device's MTU again. */
	struct fib_nh *nh = route_nh(net.a(), HOST_B);
	KTEST_ASSERT(t, nh);
	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(nh, HOST_B);
	KTEST_EXPECT(t, fnhe && fnhe->fnhe_pmtu == 1400 && fnhe->fnhe_gw == 0);
	long left = fnhe ? (long)(fnhe->fnhe_expires - jiffies) : 0;
	KTEST_EXPECT(t, left > 590L * HZ && left <= 600L * HZ);
	/* Ten minutes on: the exception and the route cached on it lapse together. */
	if (fnhe) {
		WRITE_ONCE(fnhe->fnhe_expires, jiffies - 1);
		if (fnhe->fnhe_rth_output)
			WRITE_ONCE(fnhe->fnhe_rth_output->dst.expires, jiffies - 1);
	}
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, route_mtu(net.a(), HOST_B), 1500U);
	rcu_read_lock();
	KTEST_EXPECT(t, !find_exception(nh, HOST_B));
	rcu_read_unlock();
	sock_release(c);
}

/*
 * The exception of daddr, looked up under RCU. Only the calling case
 * changes or frees its exceptions, so it may keep using the pointer.
 */
struct fib_nh_exception *fnhe_of(struct fib_nh *nh, __be32 daddr)
{
	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(nh, daddr);
	rcu_read_unlock();
	return fnhe;
}

/* A quoted header from A to B, as an ICMP error carries it. */
struct sk_buff *quoted_header(struct net_device *dev, __be32 from, __be32 to)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr) + 8));
	memset(iph, 0, sizeof(struct iphdr) + 8);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = from;
	iph->daddr = to;
	skb->dev = dev;
	return skb;
}

/*
 * Reports on a direct link of MTU 1500, each through a fresh route (as a
 * sender would hold one): larger reports and a higher one after a lower
 * are ignored, a report below the minimum is raised to 552, and a repeat
 * refreshes the value only in the second half of its life. Sockets that
 * keep to the interface's MTU change nothing.
 */
void path_mtu_reports(struct ktest *t)
{
	LinkPair<Seen> lp{ "pma0", "pmb0", 0x58, ip4(10, 53, 0, 1), ip4(10, 53, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	const __be32 peer = ip4(10, 53, 0, 2);
	struct socket *sock = udp_socket(lp.net(0), 0, 0);
	KTEST_ASSERT(t, sock);
	struct sk_buff *skb = quoted_header(lp.dev[0], ip4(10, 53, 0, 1), peer);
	KTEST_ASSERT(t, skb);

	/* Modes that never learn, then one that does. */
	static const struct {
		u8 mode;
		unsigned int after;
	} modes[] = {
		{ IP_PMTUDISC_OMIT, 1500 },
		{ IP_PMTUDISC_INTERFACE, 1500 },
		{ IP_PMTUDISC_WANT, 1300 },
	};
	for (const auto &m : modes) {
		inet_sk(sock->sk)->pmtudisc = m.mode;
		ipv4_sk_update_pmtu(skb, sock->sk, 1300);
		KTEST_EXPECT_EQ(t, route_mtu(lp.net(0), peer), m.after);
	}
	kfree_skb(skb);
	struct fib_nh *nh = route_nh(lp.net(0), peer);
	KTEST_ASSERT(t, nh);
	ip_del_fnhe(nh, peer);
	KTEST_EXPECT_EQ(t, route_mtu(lp.net(0), peer), 1500U);

	static const struct {
		u32 report;
		unsigned int after;
	} reports[] = {
		{ 1600, 1500 }, /* beyond the route's MTU */
		{ 1400, 1400 },
		{ 1450, 1400 }, /* an MTU only goes down */
		{ 1000, 1000 },
		{ 300, 552 },	/* never below the minimum */
		{ 68, 552 },
	};
	/* Reports about a packet being sent: the flow is that of its header. */
	skb = quoted_header(lp.dev[0], ip4(10, 53, 0, 1), peer);
	KTEST_ASSERT(t, skb);
	skb_reset_network_header(skb);
	for (const auto &r : reports) {
		struct flowi4 fl4 = {};
		fl4.daddr = peer;
		struct rtable *rt = ip_route_output_key(lp.net(0), &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		rt->dst.ops->update_pmtu(&rt->dst, nullptr, skb, r.report);
		ip_rt_put(rt);
		KTEST_EXPECT_EQ(t, route_mtu(lp.net(0), peer), r.after);
	}

	/* The same value again: ignored while more than half its life is ahead, refreshed after. */
	static const struct {
		long ahead;
		bool refreshed;
	} repeats[] = {
		{ 600L * HZ / 2 + 10 * HZ, false },
		{ 600L * HZ / 2 - 10 * HZ, true },
	};
	for (const auto &r : repeats) {
		struct fib_nh_exception *fnhe = fnhe_of(nh, peer);
		KTEST_ASSERT(t, fnhe);
		unsigned long set = jiffies + (unsigned long)r.ahead;
		WRITE_ONCE(fnhe->fnhe_expires, set);
		if (fnhe->fnhe_rth_output)
			WRITE_ONCE(fnhe->fnhe_rth_output->dst.expires, set);
		struct flowi4 fl4 = {};
		fl4.daddr = peer;
		struct rtable *rt = ip_route_output_key(lp.net(0), &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		ip_rt_update_pmtu(&rt->dst, nullptr, skb, 552);
		ip_rt_put(rt);
		fnhe = fnhe_of(nh, peer);
		KTEST_ASSERT(t, fnhe);
		KTEST_EXPECT_EQ(t, fnhe->fnhe_expires != set, r.refreshed);
		if (r.refreshed)
			KTEST_EXPECT(t, (long)(fnhe->fnhe_expires - jiffies) > 590L * HZ);
	}
	kfree_skb(skb);
	ip_del_fnhe(nh, peer);
	sock_release(sock);
}

/* Seven destinations of one bucket: the seventh takes the place of the least recently used. */
void exception_chain_recycles_the_oldest(struct ktest *t)
{
	LinkPair<Seen> lp{ "fha0", "fhb0", 0x5a, ip4(10, 54, 0, 1), ip4(10, 54, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	struct fib_nh *nh = route_nh(lp.net(0), ip4(10, 54, 0, 2));
	KTEST_ASSERT(t, nh);
	__be32 d[7];
	int found = 0;
	const u32 bucket = fnhe_hashfun(ip4(10, 55, 0, 1));
	d[found++] = ip4(10, 55, 0, 1);
	for (u32 i = 2; found < 7 && i < (1U << 20); i++) {
		__be32 a = ip4(10, 55 + (i >> 16), (i >> 8) & 0xff, i & 0xff);
		if (fnhe_hashfun(a) == bucket)
			d[found++] = a;
	}
	KTEST_ASSERT(t, found == 7);

	const unsigned long later = jiffies + 100 * HZ;
	for (int i = 0; i < 6; i++)
		update_or_create_fnhe(nh, d[i], 0, 1000 + (u32)i, later);
	/* Stamps in a known order: the third is the least recently used. */
	for (int i = 0; i < 6; i++) {
		struct fib_nh_exception *fnhe = fnhe_of(nh, d[i]);
		KTEST_ASSERT(t, fnhe);
		fnhe->fnhe_stamp = jiffies - (i == 2 ? 50 * HZ : 10 * HZ - (unsigned long)i);
	}
	update_or_create_fnhe(nh, d[6], 0, 1006, later);
	int chain = 0;
	rcu_read_lock();
	for (struct fib_nh_exception *f = nh->nh_exceptions[bucket].chain; f; f = f->fnhe_next)
		chain++;
	KTEST_EXPECT_EQ(t, chain, 6);
	for (int i = 0; i < 7; i++) {
		struct fib_nh_exception *fnhe = find_exception(nh, d[i]);
		KTEST_EXPECT_EQ(t, fnhe != nullptr, i != 2);
		if (fnhe)
			KTEST_EXPECT_EQ(t, fnhe->fnhe_pmtu, 1000U + (u32)i);
	}
	rcu_read_unlock();
	for (int i = 0; i < 7; i++)
		ip_del_fnhe(nh, d[i]);
	rcu_read_lock();
	KTEST_EXPECT(t, !nh->nh_exceptions[bucket].chain);
	rcu_read_unlock();
}

constexpr __be32 FAR_NET = ip4(10, 50, 9, 0), FAR_HOST = ip4(10, 50, 9, 1), BETTER_GW = ip4(10, 50, 1, 9);

/* R reaches 10.50.9.0/24 through a gateway on A's own link: packets from A for it earn redirects. */
bool redirecting(Routed &net)
{
	return write_ip_forward(net.r(), "1\n") == 2 && add_route(net.r(), FAR_NET, 24, BETTER_GW) == 0 &&
	       add_route(net.a(), FAR_NET, 24, R_LEFT) == 0;
}

int redirects_seen(const Seen &s)
{
	int n = 0;

	for (int i = 0; i < atomic_read(&s.n); i++)
		n += s.f[i].proto == IPPROTO_ICMP && s.f[i].icmp_type == ICMP_REDIRECT;
	return n;
}

void wait_ticks(unsigned long from, unsigned long ticks)
{
	while (!time_after(jiffies, from + ticks))
		msleep(1);
}

/*
 * A's packet for 10.50.9.1 leaves R where it came in, towards a gateway A
 * could reach itself: R redirects A to it. A takes the redirect only when
 * the new gateway's address is resolved: the first one only starts the
 * resolution, the next one (after R's spacing) moves the destination, and
 * only that destination, to the new gateway.
 */
void redirect_sent_and_taken(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, redirecting(net));
	__be32 gw = 0;

	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), FAR_HOST, PORT, "far", 3), 3);
	const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
	KTEST_ASSERT(t, f);
	unsigned long seen = jiffies;
	KTEST_EXPECT_EQ(t, (int)f->icmp_type, ICMP_REDIRECT);
	KTEST_EXPECT_EQ(t, (int)f->icmp_code, ICMP_REDIR_HOST);
	KTEST_EXPECT_EQ(t, f->icmp_info, BETTER_GW);

	/* Unresolved: the redirect asked for the address and changed nothing yet. */
	struct neighbour *n = nullptr;
	for (int i = 0; i < 1000 && !(n = neigh_lookup(&arp_tbl, &BETTER_GW, net.left.dev[0])); i++)
		msleep(1);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, route_mtu(net.a(), FAR_HOST, &gw), 1500U);
	KTEST_EXPECT_EQ(t, gw, R_LEFT);
	static const u8 mac[ETH_ALEN] = { 0x02, 0, 0, 0, 0x50, 0x09 };
	KTEST_EXPECT_EQ(t, neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	neigh_release(n);

	/* The second redirect comes 10 ticks after the first at the earliest. */
	wait_ticks(seen, 11);
	net.to_a().clear();
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), FAR_HOST, PORT, "far", 3), 3);
	KTEST_EXPECT(t, wait_frame(net.to_a(), IPPROTO_ICMP));
	for (int i = 0; i < 1000 && (route_mtu(net.a(), FAR_HOST, &gw), gw) != BETTER_GW; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, gw, BETTER_GW);
	KTEST_EXPECT_EQ(t, (route_mtu(net.a(), ip4(10, 50, 9, 2), &gw), gw), R_LEFT);
	struct fib_nh *nh = route_nh(net.a(), FAR_HOST);
	KTEST_ASSERT(t, nh);
	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(nh, FAR_HOST);
	KTEST_EXPECT(t, fnhe && fnhe->fnhe_gw == BETTER_GW && fnhe->fnhe_pmtu == 0);
	long left = fnhe ? (long)(fnhe->fnhe_expires - jiffies) : 0;
	KTEST_EXPECT(t, left > 290L * HZ && left <= 300L * HZ);
	rcu_read_unlock();
}

/*
 * Redirect spacing off (load 0: any tick later will do): a host that
 * keeps sending gets nine redirects and then none, until it has been
 * quiet for the silence time.
 */
void redirects_limited_per_host(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, redirecting(net));
	const int load = ip_rt_redirect_load, silence = ip_rt_redirect_silence;
	ip_rt_redirect_load = 0;

	long fwd = IP_READ_STATS(net.r(), IPSTATS_MIB_OUTFORWDATAGRAMS);
	for (int i = 0; i < 12; i++) {
		KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), FAR_HOST, PORT, "far", 3), 3);
		/* R counts the packet after its redirect decision: the next one comes a tick later. */
		for (int j = 0; j < 1000 && IP_READ_STATS(net.r(), IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd <= i; j++)
			msleep(1);
		wait_ticks(jiffies, 0);
	}
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net.r(), IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 12);
	for (int i = 0; i < 1000 && redirects_seen(net.to_a()) < 9; i++)
		msleep(1);
	/* A tenth would be on its way out by now. */
	msleep(20);
	KTEST_EXPECT_EQ(t, redirects_seen(net.to_a()), 9);

	/* Quiet for longer than the silence: redirected again. */
	ip_rt_redirect_silence = 4;
	wait_ticks(jiffies, 5);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), FAR_HOST, PORT, "far", 3), 3);
	for (int i = 0; i < 1000 && redirects_seen(net.to_a()) < 10; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, redirects_seen(net.to_a()), 10);
	ip_rt_redirect_load = load;
	ip_rt_redirect_silence = silence;
}

/*
 * An ICMP error R sent A first (network unreachable for a destination R
 * has no route to) leaves A's redirects alone: the error limit's bucket
 * is not the redirect count, so the next packet that earns a redirect
 * gets one at once.
 */
void redirect_after_an_icmp_error(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, redirecting(net));
	constexpr __be32 UNROUTED_NET = ip4(10, 50, 8, 0), UNROUTED_HOST = ip4(10, 50, 8, 1);
	KTEST_ASSERT(t, add_route(net.a(), UNROUTED_NET, 24, R_LEFT) == 0);

	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), UNROUTED_HOST, PORT, "lost", 4), 4);
	const struct seen_frame *f = wait_frame(net.to_a(), IPPROTO_ICMP);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT(t, f->icmp_type == ICMP_DEST_UNREACH && f->icmp_code == ICMP_NET_UNREACH);
	net.to_a().clear();
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), FAR_HOST, PORT, "far", 3), 3);
	for (int i = 0; i < 1000 && redirects_seen(net.to_a()) < 1; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, redirects_seen(net.to_a()), 1);
}

/*
 * send_redirects of "all" or of R's interface towards A lets R redirect A;
 * with both off nothing is sent. Each row is a fresh router, so no earlier
 * redirect counts against the next.
 */
void redirects_follow_all_or_the_interface(struct ktest *t)
{
	static const struct {
		const char *name;
		int all, dev;
		int redirects;
	} rows[] = {
		{ "both on", 1, 1, 1 },
		{ "only all", 1, 0, 1 },
		{ "only the interface", 0, 1, 1 },
		{ "both off", 0, 0, 0 },
	};
	for (const auto &r : rows) {
		Routed net;
		KTEST_ASSERT(t, net.ok);
		Sockets s(net);
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, redirecting(net));
		struct in_device *in_dev = __in_dev_get_rtnl(net.left.dev[1]);
		KTEST_ASSERT(t, in_dev);
		IPV4_DEVCONF_ALL(net.r(), SEND_REDIRECTS) = r.all;
		IPV4_DEVCONF(in_dev->cnf, SEND_REDIRECTS) = r.dev;
		rt_cache_flush(net.r());
		KTEST_CASE_EQ(t, r.name, udp_send_bytes(s.a(), FAR_HOST, PORT, "far", 3), 3);
		for (int i = 0; i < 300 && redirects_seen(net.to_a()) < 1; i++)
			msleep(1);
		KTEST_CASE_EQ(t, r.name, redirects_seen(net.to_a()), r.redirects);
	}
}

/*
 * A redirect from A's gateway R for 10.50.9.1 to a resolved gateway on A's
 * link, handled without a socket: codes 0 to 3 move the destination, any
 * other code (8 among them) is no redirect and changes nothing.
 */
void redirect_codes_taken_and_ignored(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	struct net_device *dev = net.left.dev[0];
	/* The new gateway is one of A's routes' own (secure redirects) and resolved. */
	KTEST_ASSERT(t, add_route(net.a(), FAR_NET, 24, R_LEFT) == 0);
	KTEST_ASSERT(t, add_route(net.a(), ip4(10, 50, 7, 0), 24, BETTER_GW) == 0);
	struct neighbour *n = neigh_create(&arp_tbl, &BETTER_GW, dev);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(n));
	static const u8 mac[ETH_ALEN] = { 0x02, 0, 0, 0, 0x50, 0x09 };
	KTEST_EXPECT_EQ(t, neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	neigh_release(n);
	struct fib_nh *nh = route_nh(net.a(), FAR_HOST);
	KTEST_ASSERT(t, nh);

	static const struct {
		const char *name;
		u8 code;
		bool taken;
	} rows[] = {
		{ "network", ICMP_REDIR_NET, true },	     { "host", ICMP_REDIR_HOST, true },
		{ "network and TOS", ICMP_REDIR_NETTOS, true }, { "host and TOS", ICMP_REDIR_HOSTTOS, true },
		{ "code 4", 4, false },			     { "code 8", 8, false },
		{ "code 11", 11, false },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 32);
		skb_reset_network_header(skb);
		auto *outer = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
		memset(outer, 0, sizeof(*outer));
		outer->version = 4;
		outer->ihl = 5;
		outer->protocol = IPPROTO_ICMP;
		outer->saddr = R_LEFT;
		outer->daddr = HOST_A;
		skb_set_transport_header(skb, (int)sizeof(struct iphdr));
		auto *icmph = reinterpret_cast<struct icmphdr *>(skb_put(skb, sizeof(struct icmphdr)));
		memset(icmph, 0, sizeof(*icmph));
		icmph->type = ICMP_REDIRECT;
		icmph->code = r.code;
		icmph->un.gateway = BETTER_GW;
		auto *quoted = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
		memset(quoted, 0, sizeof(*quoted));
		quoted->version = 4;
		quoted->ihl = 5;
		quoted->protocol = IPPROTO_UDP;
		quoted->saddr = HOST_A;
		quoted->daddr = FAR_HOST;
		skb_pull(skb, sizeof(struct iphdr) + sizeof(struct icmphdr));
		skb->dev = dev;
		ipv4_redirect(skb, net.a(), 0, 0, IPPROTO_UDP, 0);
		kfree_skb(skb);
		__be32 gw = 0;
		route_mtu(net.a(), FAR_HOST, &gw);
		KTEST_CASE_EQ(t, r.name, gw, r.taken ? BETTER_GW : R_LEFT);
		ip_del_fnhe(nh, FAR_HOST);
	}
}

/*
 * A fragmentation-needed report handled without a socket routes the
 * quoted header's flow: its ECN bits (ECT(1), CE) are no on-link request,
 * so a destination behind a gateway still learns the MTU.
 */
void quoted_ecn_bits_route_normally(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	static const struct {
		const char *name;
		u8 tos;
		u32 mtu;
	} rows[] = {
		{ "not ECN-capable", 0x00, 1400 },
		{ "ECT(1)", 0x01, 1300 },
		{ "congestion experienced", 0x03, 1200 },
		{ "low delay and CE", 0x13, 1100 },
	};
	for (const auto &r : rows) {
		struct sk_buff *q = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, q);
		auto *iph = reinterpret_cast<struct iphdr *>(skb_put(q, sizeof(struct iphdr)));
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = r.tos;
		iph->protocol = IPPROTO_UDP;
		iph->saddr = HOST_A;
		iph->daddr = HOST_B;
		ipv4_update_pmtu(q, net.a(), r.mtu, 0, 0, IPPROTO_UDP, 0);
		kfree_skb(q);
		KTEST_CASE_EQ(t, r.name, route_mtu(net.a(), HOST_B), r.mtu);
	}
	struct fib_nh *nh = route_nh(net.a(), HOST_B);
	if (nh)
		ip_del_fnhe(nh, HOST_B);
}

/*
 * A TCP connection from A to B whose segments are too large for R's link
 * to B: R's fragmentation-needed makes A's connection take the path's MTU
 * and an MSS that fits it (timestamps on: 12 bytes of options). Segments
 * already sent whole are not cut smaller when they are sent again yet
 * (FIXME: retransmission re-segments at the current MSS), so delivery of
 * this first burst is not what the case looks at.
 */
void tcp_takes_the_path_mtu(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net.right.dev[0], 1400) == 0);
	}
	struct socket *lsn = nullptr, *cli = nullptr, *srv = nullptr;
	KTEST_ASSERT(t, sock_create_kern(net.b(), AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) == 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = HOST_B;
	sin.sin_port = __builtin_bswap16(PORT);
	KTEST_EXPECT_EQ(t, kernel_bind(lsn, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(lsn, 4), 0);
	KTEST_EXPECT_EQ(t, sock_create_kern(net.a(), AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli), 0);
	int err = cli ? kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) : -ENOMEM;
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err)
		err = kernel_accept(lsn, &srv, 0);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		static char data[8000];
		for (unsigned int i = 0; i < sizeof(data); i++)
			data[i] = (char)(i * 7);
		struct msghdr mh = {};
		struct kvec v = { data, sizeof(data) };
		KTEST_EXPECT_EQ(t, kernel_sendmsg(cli, &mh, &v, 1, sizeof(data)), (int)sizeof(data));
		/* The connection takes the path's MTU and an MSS that fits it. */
		for (int i = 0; i < 1000 && inet_csk(cli->sk)->icsk_pmtu_cookie != 1400; i++)
			msleep(1);
		KTEST_EXPECT_EQ(t, inet_csk(cli->sk)->icsk_pmtu_cookie, 1400U);
		KTEST_EXPECT_EQ(t, tcp_sk(cli->sk)->mss_cache, 1400U - 20 - 20 - 12);
		KTEST_EXPECT_EQ(t, route_mtu(net.a(), HOST_B), 1400U);
	}
	if (srv)
		sock_release(srv);
	if (cli) {
		/* Its first segments can never pass: abort rather than leave it retransmitting past the namespace. */
		struct linger abort_now = { 1, 0 };
		kernel_setsockopt(cli, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&abort_now), sizeof(abort_now));
		sock_release(cli);
	}
	sock_release(lsn);
}

/*
 * A connection whose cached route is gone is routed again with its own
 * flow: through the gateway as before, or, once SO_DONTROUTE keeps it to
 * directly connected hosts, not at all (the peer is two hops away).
 */
void rebuilt_route_keeps_dontroute(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	KTEST_ASSERT(t, write_ip_forward(net.r(), "1\n") == 2);
	static const struct {
		const char *name;
		int dontroute;
	} ways[] = {
		{ "routed", 0 },
		{ "direct only", 1 },
	};
	for (const auto &w : ways) {
		struct socket *lsn = nullptr, *cli = nullptr, *srv = nullptr;
		KTEST_CASE_EQ(t, w.name, sock_create_kern(net.b(), AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn), 0);
		if (!lsn)
			continue;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = HOST_B;
		sin.sin_port = __builtin_bswap16(PORT);
		KTEST_CASE_EQ(t, w.name, kernel_bind(lsn, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
		KTEST_CASE_EQ(t, w.name, kernel_listen(lsn, 4), 0);
		KTEST_CASE_EQ(t, w.name, sock_create_kern(net.a(), AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli), 0);
		int err = cli ? kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) : -ENOMEM;
		KTEST_CASE_EQ(t, w.name, err, 0);
		if (!err)
			err = kernel_accept(lsn, &srv, 0);
		KTEST_CASE_EQ(t, w.name, err, 0);
		if (!err) {
			KTEST_CASE_EQ(t, w.name,
				      kernel_setsockopt(cli, SOL_SOCKET, SO_DONTROUTE,
							reinterpret_cast<char *>(const_cast<int *>(&w.dontroute)),
							sizeof(w.dontroute)),
				      0);
			sk_dst_reset(cli->sk);
			const long noroutes = IP_READ_STATS(net.a(), IPSTATS_MIB_OUTNOROUTES);
			char buf[8] = {};
			struct msghdr mh = {};
			struct kvec v = { const_cast<char *>("x"), 1 };
			KTEST_CASE_EQ(t, w.name, kernel_sendmsg(cli, &mh, &v, 1, 1), 1);
			int got = -EAGAIN;
			for (int i = 0; i < 1000 && got == -EAGAIN; i++) {
				struct msghdr rm = {};
				struct kvec rv = { buf, sizeof(buf) };
				got = kernel_recvmsg(srv, &rm, &rv, 1, sizeof(buf), MSG_DONTWAIT);
				if (got == -EAGAIN)
					msleep(1);
			}
			KTEST_CASE_EQ(t, w.name, got, w.dontroute ? -EAGAIN : 1);
			KTEST_CASE_EQ(t, w.name, IP_READ_STATS(net.a(), IPSTATS_MIB_OUTNOROUTES) > noroutes,
				      w.dontroute != 0);
		}
		if (srv)
			sock_release(srv);
		if (cli) {
			struct linger abort_now = { 1, 0 };
			kernel_setsockopt(cli, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&abort_now),
					  sizeof(abort_now));
			sock_release(cli);
		}
		sock_release(lsn);
	}
}

/*
 * Datagram and raw sends kept to directly connected hosts (SO_DONTROUTE on
 * the socket, or MSG_DONTROUTE on the send) find no route to a peer behind
 * a gateway, and nothing leaves; a plain send goes through the gateway.
 */
void sends_keep_dontroute(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	static const struct {
		const char *name;
		int type, protocol;
		int sockopt;
		unsigned int flags;
	} cases[] = {
		{ "udp", SOCK_DGRAM, IPPROTO_UDP, 0, 0 },
		{ "udp SO_DONTROUTE", SOCK_DGRAM, IPPROTO_UDP, 1, 0 },
		{ "udp MSG_DONTROUTE", SOCK_DGRAM, IPPROTO_UDP, 0, MSG_DONTROUTE },
		{ "raw", SOCK_RAW, 253, 0, 0 },
		{ "raw SO_DONTROUTE", SOCK_RAW, 253, 1, 0 },
		{ "raw MSG_DONTROUTE", SOCK_RAW, 253, 0, MSG_DONTROUTE },
	};
	for (const auto &c : cases) {
		struct socket *s = nullptr;
		KTEST_CASE_EQ(t, c.name, sock_create_kern(net.a(), AF_INET, c.type, c.protocol, &s), 0);
		if (!s)
			continue;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s, SOL_SOCKET, SO_DONTROUTE,
						reinterpret_cast<char *>(const_cast<int *>(&c.sockopt)), sizeof(c.sockopt)),
			      0);
		net.left.watch(0).clear();
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = HOST_B;
		sin.sin_port = __builtin_bswap16(PORT);
		struct msghdr mh = {};
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		mh.msg_flags = c.flags;
		/* Long enough for the watch to read the frame's header. */
		char data[16] = "direct only?";
		struct kvec v = { data, sizeof(data) };
		const int sent = kernel_sendmsg(s, &mh, &v, 1, sizeof(data));
		const bool direct = c.sockopt || c.flags;
		KTEST_CASE_EQ(t, c.name, sent == (int)sizeof(data), !direct);
		if (direct)
			msleep(20);
		KTEST_CASE_EQ(t, c.name, (direct ? net.left.watch(0).first((u8)c.protocol)
						   : wait_frame(net.left.watch(0), (u8)c.protocol)) != nullptr,
			      !direct);
		sock_release(s);
	}
}

int join_group(struct socket *sock, __be32 group, int ifindex)
{
	struct ip_mreqn imr = {};

	imr.imr_multiaddr.s_addr = group;
	imr.imr_ifindex = ifindex;
	RtnlGuard g;
	lock_sock(sock->sk);
	int err = ip_mc_join_group(sock->sk, &imr);
	release_sock(sock->sk);
	return err;
}

void multicast_looped_through_a_device(struct ktest *t)
{
	LinkPair<Seen> lp{ "mca0", "mcb0", 0x54, ip4(10, 51, 0, 1), ip4(10, 51, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	const __be32 group = ip4(239, 9, 9, 9);
	struct socket *here = udp_socket(lp.net(0), 0, PORT), *there = udp_socket(lp.net(1), 0, PORT);
	struct socket *sender = udp_socket(lp.net(0), ip4(10, 51, 0, 1), 0);
	char buf[16];

	KTEST_ASSERT(t, here && there && sender);
	KTEST_EXPECT_EQ(t, join_group(here, group, lp.dev[0]->ifindex), 0);
	KTEST_EXPECT_EQ(t, join_group(there, group, lp.dev[1]->ifindex), 0);
	struct inet_sock *inet = inet_sk(sender->sk);
	inet->mc_index = lp.dev[0]->ifindex;

	/* Loop-back on (the default): the member beside the sender and the one across the link. */
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, group, PORT, "both", 4), 4);
	KTEST_EXPECT_EQ(t, udp_wait(here, buf, sizeof(buf), 1000), 4);
	KTEST_EXPECT_EQ(t, udp_wait(there, buf, sizeof(buf), 1000), 4);
	/* Off: only the wire. */
	inet->mc_loop = 0;
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, group, PORT, "wire", 4), 4);
	KTEST_EXPECT_EQ(t, udp_wait(there, buf, sizeof(buf), 1000), 4);
	KTEST_EXPECT_EQ(t, udp_wait(here, buf, sizeof(buf), 50), -EAGAIN);
	/* TTL 0: this host only, nothing on the wire. */
	inet->mc_loop = 1;
	inet->mc_ttl = 0;
	lp.watch(0).clear();
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, group, PORT, "host", 4), 4);
	KTEST_EXPECT_EQ(t, udp_wait(here, buf, sizeof(buf), 1000), 4);
	KTEST_EXPECT(t, !memcmp(buf, "host", 4));
	KTEST_EXPECT_EQ(t, udp_wait(there, buf, sizeof(buf), 50), -EAGAIN);
	KTEST_EXPECT(t, !lp.watch(0).first(IPPROTO_UDP));
	sock_release(sender);
	sock_release(there);
	sock_release(here);
}

/*
 * What leaves for a device on a multicast or broadcast route is counted
 * as such, packets and bytes (a 2-byte datagram is 30 bytes of IPv4);
 * unicast is not. (No group is joined here: the reports would count too.)
 */
void multicast_and_broadcast_counted(struct ktest *t)
{
	LinkPair<Seen> lp{ "mcc0", "mcd0", 0x58, ip4(10, 53, 0, 1), ip4(10, 53, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct socket *sender = udp_socket(net, ip4(10, 53, 0, 1), 0);
	KTEST_ASSERT(t, sender);
	struct inet_sock *inet = inet_sk(sender->sk);
	inet->mc_index = lp.dev[0]->ifindex;
	int on = 1;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(sender, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char *>(&on), sizeof(on)),
			0);
	const long mc = IP_READ_STATS(net, IPSTATS_MIB_OUTMCASTPKTS), mco = IP_READ_STATS(net, IPSTATS_MIB_OUTMCASTOCTETS);
	const long bc = IP_READ_STATS(net, IPSTATS_MIB_OUTBCASTPKTS), bco = IP_READ_STATS(net, IPSTATS_MIB_OUTBCASTOCTETS);
	const __be32 group = ip4(239, 9, 9, 10);

	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, group, PORT, "m1", 2), 2);
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, group, PORT, "m2", 2), 2);
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, ip4(10, 53, 0, 255), PORT, "b1", 2), 2);
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, ip4(10, 53, 0, 2), PORT, "u1", 2), 2);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net, IPSTATS_MIB_OUTMCASTPKTS) - mc, 2);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net, IPSTATS_MIB_OUTMCASTOCTETS) - mco, 2 * 30);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net, IPSTATS_MIB_OUTBCASTPKTS) - bc, 1);
	KTEST_EXPECT_EQ(t, IP_READ_STATS(net, IPSTATS_MIB_OUTBCASTOCTETS) - bco, 30);
	sock_release(sender);
}

/*
 * DF by path-MTU discovery mode: a datagram that fits carries it when
 * discovery is on, wanted or probing, not when it is off, keeps to the
 * interface's MTU or is omitted; a TCP segment (a SYN here) carries it
 * only when discovery is on or wanted: probing leaves it clear.
 */
void dont_fragment_by_mode(struct ktest *t)
{
	LinkPair<Seen> lp{ "dfa0", "dfb0", 0x5a, ip4(10, 54, 0, 1), ip4(10, 54, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	const __be32 peer = ip4(10, 54, 0, 2);
	static const struct {
		const char *name;
		u8 mode;
		bool udp_df, tcp_df;
	} modes[] = {
		{ "dont", IP_PMTUDISC_DONT, false, false },	{ "want", IP_PMTUDISC_WANT, true, true },
		{ "do", IP_PMTUDISC_DO, true, true },		{ "probe", IP_PMTUDISC_PROBE, true, false },
		{ "interface", IP_PMTUDISC_INTERFACE, false, false }, { "omit", IP_PMTUDISC_OMIT, false, false },
	};
	for (const auto &m : modes) {
		struct socket *u = udp_socket(lp.net(0), 0, 0), *c = nullptr;

		KTEST_CASE_EQ(t, m.name, u != nullptr, true);
		if (!u)
			continue;
		inet_sk(u->sk)->pmtudisc = m.mode;
		lp.watch(0).clear();
		KTEST_CASE_EQ(t, m.name, udp_send_bytes(u, peer, PORT, "df?", 3), 3);
		const struct seen_frame *f = wait_frame(lp.watch(0), IPPROTO_UDP);
		KTEST_CASE_EQ(t, m.name, f && ((f->frag_off & IP_DF) != 0) == m.udp_df, true);
		sock_release(u);

		KTEST_CASE_EQ(t, m.name, sock_create_kern(lp.net(0), PF_INET, SOCK_STREAM, IPPROTO_TCP, &c), 0);
		if (!c)
			continue;
		inet_sk(c->sk)->pmtudisc = m.mode;
		lp.watch(0).clear();
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = peer;
		sin.sin_port = __builtin_bswap16(PORT);
		KTEST_CASE_EQ(t, m.name, kernel_connect(c, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), O_NONBLOCK),
			      -EINPROGRESS);
		f = wait_frame(lp.watch(0), IPPROTO_TCP);
		KTEST_CASE_EQ(t, m.name, f && ((f->frag_off & IP_DF) != 0) == m.tcp_df, true);
		sock_release(c);
	}
}

/*
 * Datagrams never to be fragmented (DF, path-MTU discovery on) take their
 * identification from a connected socket's own counter, one after the
 * other from where it stands, and 0 from an unconnected socket.
 */
void datagram_identifications(struct ktest *t)
{
	LinkPair<Seen> lp{ "ida0", "idb0", 0x5c, ip4(10, 55, 0, 1), ip4(10, 55, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	const __be32 peer = ip4(10, 55, 0, 2);
	struct socket *rx = udp_socket(lp.net(1), 0, PORT);
	KTEST_ASSERT(t, rx);
	static const struct {
		const char *name;
		bool connected;
	} ways[] = {
		{ "unconnected", false },
		{ "connected", true },
	};
	for (const auto &w : ways) {
		struct socket *u = udp_socket(lp.net(0), 0, 0);

		KTEST_CASE_EQ(t, w.name, u != nullptr, true);
		if (!u)
			continue;
		inet_sk(u->sk)->pmtudisc = IP_PMTUDISC_DO;
		if (w.connected) {
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = peer;
			sin.sin_port = __builtin_bswap16(PORT);
			KTEST_CASE_EQ(t, w.name, kernel_connect(u, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0),
				      0);
		}
		const u16 first = w.connected ? inet_sk(u->sk)->inet_id : 0;
		lp.watch(0).clear();
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, w.name, udp_send_bytes(u, peer, PORT, "id", 2), 2);
		for (int i = 0; i < 1000 && atomic_read(&lp.watch(0).n) < 3; i++)
			msleep(1);
		KTEST_CASE_EQ(t, w.name, atomic_read(&lp.watch(0).n), 3);
		for (int i = 0; i < 3 && i < atomic_read(&lp.watch(0).n); i++) {
			KTEST_CASE_EQ(t, w.name, lp.watch(0).f[i].proto, IPPROTO_UDP);
			KTEST_CASE_EQ(t, w.name, lp.watch(0).f[i].id, w.connected ? (u16)(first + i) : 0);
		}
		sock_release(u);
	}
	sock_release(rx);
}

/* Whether the entry's hardware address is mac. */
bool neigh_has_ha(struct neighbour *n, const u8 *mac)
{
	read_lock(&n->lock);
	bool same = memcmp(n->ha, mac, ETH_ALEN) == 0;
	read_unlock(&n->lock);
	return same;
}

/*
 * A gratuitous request (sender equal to target) for a known peer within
 * the entry's lock time: taken over the old address only where
 * unsolicited ARP is accepted; elsewhere the first address stays.
 */
void gratuitous_request_overrides_only_with_arp_accept(struct ktest *t)
{
	LinkPair<Seen> lp{ "gaa0", "gab0", 0x58, ip4(10, 53, 0, 1), ip4(10, 53, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	const __be32 peer = ip4(10, 53, 0, 2);
	static const u8 first[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x59 };
	static const u8 other[ETH_ALEN] = { 0x02, 0, 0, 0, 0x53, 0x77 };
	struct in_device *in_dev = __in_dev_get_rtnl(lp.dev[0]);
	KTEST_ASSERT(t, in_dev);
	NEIGH_VAR(in_dev->arp_parms, LOCKTIME) = 100 * HZ;

	struct neighbour *n = __neigh_create(&arp_tbl, &peer, lp.dev[0], true);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, neigh_update(n, first, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	static const struct {
		const char *name;
		int arp_accept;
		const u8 *kept;
	} cases[] = {
		{ "arp_accept off", 0, first },
		{ "arp_accept on", 1, other },
	};
	for (const auto &c : cases) {
		IN_DEV_CONF_GET(in_dev, ARP_ACCEPT) = c.arp_accept;
		arp_send(1 /* request */, ETH_P_ARP, peer, lp.dev[1], peer, nullptr, other, nullptr);
		for (int i = 0; i < 200 && !neigh_has_ha(n, c.kept); i++)
			msleep(1);
		msleep(20);
		KTEST_CASE_EQ(t, c.name, neigh_has_ha(n, c.kept), true);
	}
	IN_DEV_CONF_GET(in_dev, ARP_ACCEPT) = 0;
	neigh_release(n);
}

/*
 * A sender that heard from its peer says so: the peer's neighbour entry
 * counts as confirmed now. A UDP or raw probe of no length confirms and
 * sends nothing; a ping (whose message holds at least its header)
 * confirms and sends.
 */
void confirm_refreshes_the_neighbour(struct ktest *t)
{
	LinkPair<Seen> lp{ "cfa0", "cfb0", 0x56, ip4(10, 52, 0, 1), ip4(10, 52, 0, 2) };
	KTEST_ASSERT(t, lp.ok());
	struct socket *b = udp_socket(lp.net(1), 0, PORT);
	const __be32 peer = ip4(10, 52, 0, 2);
	char buf[16];

	KTEST_ASSERT(t, b);
	{
		struct socket *a = udp_socket(lp.net(0), 0, 0);
		KTEST_ASSERT(t, a);
		KTEST_EXPECT_EQ(t, udp_send_bytes(a, peer, PORT, "hello", 5), 5);
		KTEST_EXPECT_EQ(t, udp_wait(b, buf, sizeof(buf), 1000), 5);
		sock_release(a);
	}
	struct neighbour *n = neigh_lookup(&arp_tbl, &peer, lp.dev[0]);
	KTEST_ASSERT(t, n);
	struct net *net = lp.net(0);
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);

	static const u8 echo[8] = { ICMP_ECHO, 0, 0, 0, 0, 0, 0, 1 };
	static const struct {
		const char *name;
		int type, protocol;
		unsigned int len; /* of echo sent; 0: a probe of no length */
		u8 seen;          /* protocol of the frame that leaves, 0 for none */
	} senders[] = {
		{ "udp probe", SOCK_DGRAM, IPPROTO_UDP, 0, 0 },
		{ "raw probe", SOCK_RAW, 253, 0, 0 },
		{ "ping", SOCK_DGRAM, IPPROTO_ICMP, sizeof(echo), IPPROTO_ICMP },
	};
	for (const auto &c : senders) {
		struct socket *a = nullptr;
		KTEST_CASE_EQ(t, c.name, sock_create_kern(net, AF_INET, c.type, c.protocol, &a), 0);
		if (!a)
			continue;
		WRITE_ONCE(n->confirmed, jiffies - 100 * HZ);
		struct sockaddr_in sin = {};
		struct msghdr mh = {};
		struct kvec v = { const_cast<u8 *>(echo), c.len };
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = peer;
		sin.sin_port = c.type == SOCK_DGRAM && c.protocol == IPPROTO_UDP ? __builtin_bswap16(PORT) : 0;
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		mh.msg_flags = MSG_CONFIRM | (c.len ? 0 : MSG_PROBE);
		lp.watch(0).clear();
		const unsigned long before = jiffies;
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(a, &mh, &v, 1, c.len), (int)c.len);
		KTEST_CASE_EQ(t, c.name, time_after_eq(READ_ONCE(n->confirmed), before), true);
		if (c.seen) {
			for (int i = 0; i < 1000 && !lp.watch(0).first(c.seen); i++)
				msleep(1);
			KTEST_CASE_EQ(t, c.name, lp.watch(0).first(c.seen) != nullptr, true);
		} else {
			msleep(20);
			KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).n), 0);
		}
		sock_release(a);
	}
	KTEST_EXPECT_EQ(t, udp_wait(b, buf, sizeof(buf), 50), -EAGAIN);
	neigh_release(n);
	sock_release(b);
}

} // namespace

/* ---- a gateway's IPsec tunnel ---- */

namespace {

template <typename Algo>
Algo *tunnel_algo(const char *name, const char *key, unsigned int bytes)
{
	auto *a = static_cast<Algo *>(kzalloc(sizeof(Algo) + bytes, GFP_KERNEL));

	if (!a)
		return nullptr;
	strscpy(a->alg_name, name, sizeof(a->alg_name));
	a->alg_key_len = bytes * 8;
	memcpy(a->alg_key, key, bytes);
	return a;
}

/* The ESP tunnel from R's right side to B (AES-CBC, HMAC-SHA256/128), added to net. */
int add_tunnel_state(struct net *net)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	if (!x)
		return -ENOMEM;
	x->id.daddr.a4 = HOST_B;
	x->id.spi = __builtin_bswap32(0x4242);
	x->id.proto = 50;
	x->props.saddr.a4 = R_RIGHT;
	x->props.family = AF_INET;
	x->props.mode = XFRM_MODE_TUNNEL;
	x->props.replay_window = 32;
	x->ealg = tunnel_algo<struct xfrm_algo>("cbc(aes)", "0123456789abcdef", 16);
	x->aalg = tunnel_algo<struct xfrm_algo_auth>("hmac(sha256)", "the key of the hmac, 32 bytes!!", 32);
	if (x->aalg)
		x->aalg->alg_trunc_len = 128;
	int err = x->ealg && x->aalg ? xfrm_init_state(x) : -ENOMEM;
	if (!err)
		err = xfrm_state_add(x);
	if (err) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
	return err;
}

/* A policy for A's datagrams to B in direction dir, through the tunnel R -> B. */
int add_tunnel_policy(struct net *net, int dir)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return -ENOMEM;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.saddr.a4 = HOST_A;
	pol->selector.daddr.a4 = HOST_B;
	pol->selector.prefixlen_s = pol->selector.prefixlen_d = 32;
	pol->selector.proto = IPPROTO_UDP;
	pol->action = XFRM_POLICY_ALLOW;
	struct xfrm_tmpl *t = &pol->xfrm_vec[0];
	t->id.proto = 50;
	t->id.daddr.a4 = HOST_B;
	t->saddr.a4 = R_RIGHT;
	t->encap_family = AF_INET;
	t->mode = XFRM_MODE_TUNNEL;
	t->aalgos = t->ealgos = t->calgos = ~0U;
	pol->xfrm_nr = 1;
	int err = xfrm_policy_insert(dir, pol, 0);
	if (err) {
		pol->walk.dead = 1;
		xfrm_policy_destroy(pol);
		return err;
	}
	xfrm_pol_put(pol);
	return 0;
}

/*
 * R's outbound policy covers what it forwards: A's datagrams to B leave R
 * inside an ESP tunnel, and while the tunnel has no association they do
 * not leave at all (never in the clear).
 */
void forwarded_through_ipsec(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sockets s(net);
	KTEST_ASSERT(t, s.ok());
	char buf[64];

	KTEST_EXPECT_EQ(t, write_ip_forward(net.r(), "1\n"), 2);
	KTEST_ASSERT(t, add_tunnel_policy(net.r(), XFRM_POLICY_OUT) == 0);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "early", 5), 5);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 100), -EAGAIN);
	KTEST_EXPECT(t, !net.to_b().first(IPPROTO_UDP));
	KTEST_EXPECT(t, !net.to_b().first(50));

	KTEST_ASSERT(t, add_tunnel_state(net.r()) == 0);
	KTEST_ASSERT(t, add_tunnel_state(net.b()) == 0);
	KTEST_ASSERT(t, add_tunnel_policy(net.b(), XFRM_POLICY_IN) == 0);
	KTEST_EXPECT_EQ(t, udp_send_bytes(s.a(), HOST_B, PORT, "tunnelled", 9), 9);
	KTEST_EXPECT_EQ(t, udp_wait(s.b(), buf, sizeof(buf), 1000), 9);
	KTEST_EXPECT(t, !memcmp(buf, "tunnelled", 9));
	const struct seen_frame *f = wait_frame(net.to_b(), 50);
	KTEST_EXPECT(t, f != nullptr);
	KTEST_EXPECT(t, !net.to_b().first(IPPROTO_UDP));
	xfrm_state_flush(net.r(), IPSEC_PROTO_ANY, false);
	xfrm_state_flush(net.b(), IPSEC_PROTO_ANY, false);
	xfrm_policy_flush(net.r(), XFRM_POLICY_TYPE_MAIN, false);
	xfrm_policy_flush(net.b(), XFRM_POLICY_TYPE_MAIN, false);
}

} // namespace

KTEST_SUITE(ipv4_forward, KTEST_CASE(forwarding_switch_and_path), KTEST_CASE(ttl_and_mtu_errors),
	    KTEST_CASE(icmp_errors_rate_limited), KTEST_CASE(unreachable_answered_at_a_limited_rate),
	    KTEST_CASE(path_mtu_learned_and_lapsed), KTEST_CASE(path_mtu_reports),
	    KTEST_CASE(exception_chain_recycles_the_oldest), KTEST_CASE(redirect_sent_and_taken),
	    KTEST_CASE(redirects_limited_per_host), KTEST_CASE(redirect_after_an_icmp_error),
	    KTEST_CASE(redirects_follow_all_or_the_interface), KTEST_CASE(redirect_codes_taken_and_ignored),
	    KTEST_CASE(quoted_ecn_bits_route_normally), KTEST_CASE(tcp_takes_the_path_mtu),
	    KTEST_CASE(forwarded_through_ipsec), KTEST_CASE(forwarding_mtu_from_the_route),
	    KTEST_CASE(unreachable_next_hop),
	    KTEST_CASE(router_alert_taken_from_the_way), KTEST_CASE(offload_segments_held_to_the_mtu),
	    KTEST_CASE(source_routes_followed), KTEST_CASE(received_frames_judged),
	    KTEST_CASE(option_faults_pointed_at), KTEST_CASE(options_filled_on_the_way));
KTEST_SUITE(ipv4_mc_output, KTEST_CASE(multicast_looped_through_a_device), KTEST_CASE(multicast_and_broadcast_counted),
	    KTEST_CASE(dont_fragment_by_mode), KTEST_CASE(datagram_identifications),
	    KTEST_CASE(confirm_refreshes_the_neighbour), KTEST_CASE(gratuitous_request_overrides_only_with_arp_accept),
	    KTEST_CASE(rebuilt_route_keeps_dontroute), KTEST_CASE(sends_keep_dontroute));
