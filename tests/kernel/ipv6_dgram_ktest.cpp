/*
 * IPv6 datagram sockets, in namespaces of the cases' own: connected UDP
 * sockets routed again when the routing tree changes under their cached
 * route (on their next send, or when their lock is released), a table of
 * connects with their refusals, a failed reconnect that leaves the socket
 * unconnected, and the rows of /proc/net/icmp6 for echo
 * sockets (only those of IPv6, gone with their socket); and the per-device
 * configuration directory under /proc/sys/net/ipv6/conf, there with the
 * device's IPv6 record and gone with the device; UDP datagrams sent with
 * a reserved flow label that binds extension headers, merged with the
 * sender's own destination options (and raw datagrams likewise); a send
 * that takes no label its socket has just let go; a table
 * of the minimum hop count, transparency and unicast interface options; and
 * a table of the ancillary data of UDP and raw sends, with what reaches the
 * wire and the receiver, and the sticky set given as ancillary data; raw
 * sockets' checksums, protocol field, short ICMPv6 and binds; and sticky
 * packet information.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/ipv6.h>
#include <varno/string.h>
#include <varno/jiffies.h>
#include <varno/delay.h>
#include <varno/uidgid.h>
#include <varno/seqlock.h>
#include <varno/etherdevice.h>
#include <varno/sprintf.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/ip.h>
#include <net/ipv6_flowlabel.h>
#include "ktest_testnet.h"
#include "ktest_netproc.h"

namespace {

/* Frames pass unseen (a type of this file's own: the link pair's code is not shared with other suites). */
struct DgramWatch {
	bool sent(struct sk_buff *) { return true; }
};

constexpr struct in6_addr LOCAL = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 1);
constexpr struct in6_addr PEER = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 9);

/* "ip -6 route add PEER/128 dev oif" or "... unreachable": the acknowledgement's error. */
int host_route(struct net *net, u16 flags, int oif, u8 type)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a1;
		struct in6_addr dst;
		struct nlattr a2;
		u32 oif;
	} m = {};

	m.h.nlmsg_len = oif ? sizeof(m) : sizeof(m) - 8;
	m.h.nlmsg_type = RTM_NEWROUTE;
	m.h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | flags);
	m.rt.rtm_family = AF_INET6;
	m.rt.rtm_dst_len = 128;
	m.rt.rtm_table = RT_TABLE_MAIN;
	m.rt.rtm_protocol = ROUTE_PROTO_BOOT;
	m.rt.rtm_type = type;
	m.a1.nla_len = NLA_HDRLEN + 16;
	m.a1.nla_type = RTA_DST;
	m.dst = PEER;
	m.a2.nla_len = NLA_HDRLEN + 4;
	m.a2.nla_type = RTA_OIF;
	m.oif = (u32)oif;
	return rtnl_request(net, &m, m.h.nlmsg_len);
}

struct socket *udp6_connected(struct net *net, const struct in6_addr &to, u16 port)
{
	struct socket *sock;
	struct sockaddr_in6 sin = {};

	if (sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sin.sin6_family = AF_INET6;
	sin.sin6_addr = to;
	sin.sin6_port = __builtin_bswap16(port);
	if (kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0)) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int send_text(struct socket *sock, const char *text)
{
	struct msghdr m = {};
	struct kvec v = { const_cast<char *>(text), strlen(text) };

	m.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(sock, &m, &v, 1, v.iov_len);
}

/* The device of the socket's cached route, or NULL. */
struct net_device *cached_dev(struct sock *sk)
{
	struct dst_entry *dst = sk_dst_get(sk);
	struct net_device *dev = dst ? dst->dev : nullptr;

	dst_release(dst);
	return dev;
}

netdev_tx_t sink_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constexpr struct net_device_ops sink_ops = {
	.ndo_start_xmit = sink_xmit,
};

void sink_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &sink_ops;
}

void connected_sockets_follow_route_changes(struct ktest *t)
{
	LinkPair<DgramWatch> lp("dg0", "dg1", 0x41, 0, 0, 0, no_probes);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *dev = lp.dev[0];
	{
		RtnlGuard g;
		KTEST_ASSERT(t, inet6_addr_add(net, dev->ifindex, &LOCAL, nullptr, 64, IFA6F_NODAD, 0xffffffffU,
					       0xffffffffU) == 0);
	}
	/* A second device of the namespace, which frames leave into nothing. */
	struct net_device *other = alloc_netdev(0, "dgs%d", NET_NAME_ENUM, sink_setup);
	KTEST_ASSERT(t, other);
	other->dev_addr[0] = 0x02;
	other->dev_addr[5] = 0x49;
	dev_net_set(other, net);
	if (register_netdev(other)) {
		free_netdev(other);
		KTEST_ASSERT(t, false);
	}
	no_probes(other, nullptr);
	{
		RtnlGuard g;
		dev_open(other);
	}

	static const struct {
		const char *name;
		bool by_release; /* the socket's lock released rather than a send */
		u8 type;         /* of the more specific route added after the connect */
		int send_err;
	} cases[] = {
		{ "a host route through another device, on the next send", false, RTN_UNICAST, 0 },
		{ "a host route through another device, when the lock is released", true, RTN_UNICAST, 0 },
		{ "an unreachable host route, on the next send", false, RTN_UNREACHABLE, -EHOSTUNREACH },
	};
	for (const auto &c : cases) {
		struct socket *sock = udp6_connected(net, PEER, 7000);

		KTEST_ASSERT(t, sock);
		KTEST_CASE_EQ(t, c.name, cached_dev(sock->sk) == dev, true);
		KTEST_CASE_EQ(t, c.name, send_text(sock, "before"), 6);
		KTEST_CASE_EQ(t, c.name, host_route(net, NLM_F_EXCL, c.type == RTN_UNICAST ? other->ifindex : 0, c.type), 0);
		if (c.by_release) {
			lock_sock(sock->sk);
			release_sock(sock->sk);
			KTEST_CASE_EQ(t, c.name, cached_dev(sock->sk) == other, true);
		}
		KTEST_CASE_EQ(t, c.name, send_text(sock, "after"), c.send_err ? c.send_err : 5);
		if (!c.send_err)
			KTEST_CASE_EQ(t, c.name, cached_dev(sock->sk) == other, true);
		sock_release(sock);
		/* The host route goes again for the next case. */
		struct {
			struct nlmsghdr h;
			struct rtmsg rt;
			struct nlattr a1;
			struct in6_addr dst;
		} d = {};
		d.h.nlmsg_len = sizeof(d);
		d.h.nlmsg_type = RTM_DELROUTE;
		d.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		d.rt.rtm_family = AF_INET6;
		d.rt.rtm_dst_len = 128;
		d.rt.rtm_table = RT_TABLE_MAIN;
		d.a1.nla_len = NLA_HDRLEN + 16;
		d.a1.nla_type = RTA_DST;
		d.dst = PEER;
		KTEST_CASE_EQ(t, c.name, rtnl_request(net, &d, sizeof(d)), 0);
	}
	unregister_netdev(other);
	free_netdev(other);
}

void connect_refusals(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static const struct {
		const char *name;
		struct in6_addr addr;
		u32 scope;
		bool v6only;
		int len;
		int want;
		/* Bound first to ::ffff:127.0.0.1: an IPv4 source never goes out to an IPv6 peer. */
		bool mapped_source = false;
	} cases[] = {
		{ "the unspecified address means ::1", A6(0), 0, false, 28, 0 },
		{ "a link-local peer without a scope", A6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 0, false, 28, -EINVAL },
		{ "a mapped peer on an IPv6-only socket", A6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), 0, true, 28, -ENETUNREACH },
		{ "a mapped peer over IPv4", A6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), 0, false, 28, 0 },
		{ "an address too short", A6(0, 0, 0, 0, 0, 0, 0, 1), 0, false, 20, -EINVAL },
		{ "an IPv6 peer from a mapped source", A6(0, 0, 0, 0, 0, 0, 0, 1), 0, false, 28, -EAFNOSUPPORT, true },
	};
	for (const auto &c : cases) {
		struct socket *sock;
		struct sockaddr_in6 sin = {};

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
		if (c.mapped_source) {
			struct sockaddr_in6 local = {};

			local.sin6_family = AF_INET6;
			local.sin6_addr = A6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1);
			KTEST_CASE_EQ(t, c.name,
				      kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)), 0);
		}
		if (c.v6only) {
			int one = 1;
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(sock, SOL_IPV6, IP6_OPT_V6ONLY, reinterpret_cast<char *>(&one),
							sizeof(one)),
				      0);
		}
		sin.sin6_family = AF_INET6;
		sin.sin6_addr = c.addr;
		sin.sin6_port = __builtin_bswap16(7001);
		sin.sin6_scope_id = c.scope;
		KTEST_CASE_EQ(t, c.name, kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), c.len, 0), c.want);
		if (c.mapped_source) {
			/* Nor does a datagram sent to it without a connection. */
			char x = 'x';
			struct msghdr mh = {};
			struct kvec v = { &x, 1 };

			mh.msg_name = &sin;
			mh.msg_namelen = sizeof(sin);
			KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &mh, &v, 1, 1), c.want);
		}
		if (!c.want) {
			const struct in6_addr lo6 = A6(0, 0, 0, 0, 0, 0, 0, 1);
			bool mapped = ipv6_addr_v4mapped(&c.addr);

			KTEST_CASE_EQ(t, c.name, (int)sock->sk->sk_state, (int)TCP_ESTABLISHED);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&sock->sk->sk_v6_daddr, mapped ? &c.addr : &lo6), true);
			KTEST_CASE_EQ(t, c.name, send_text(sock, "x"), 1);
		}
		sock_release(sock);
	}
}

/*
 * A connected socket that connects again to a peer without a route: the
 * connect fails and leaves the socket unconnected, its old route gone, so
 * that neither a plain send nor one naming the new peer leaves by the old
 * peer's route.
 */
void failed_reconnect_leaves_the_socket_unconnected(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct socket *sock = udp6_connected(tn.net(), A6(0, 0, 0, 0, 0, 0, 0, 1), 7002);

	KTEST_ASSERT(t, sock);
	KTEST_EXPECT_EQ(t, cached_dev(sock->sk) == tn.net()->loopback_dev, true);
	struct sockaddr_in6 sin = {};

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = PEER;
	sin.sin6_port = __builtin_bswap16(7003);
	KTEST_EXPECT_EQ(t, kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0),
			-ENETUNREACH);
	KTEST_EXPECT_EQ(t, (int)sock->sk->sk_state, (int)TCP_CLOSE);
	KTEST_EXPECT_EQ(t, cached_dev(sock->sk) == nullptr, true);
	KTEST_EXPECT_EQ(t, send_text(sock, "x"), -EDESTADDRREQ);
	char x = 'x';
	struct msghdr mh = {};
	struct kvec v = { &x, 1 };

	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	mh.msg_flags = MSG_DONTWAIT;
	KTEST_EXPECT_EQ(t, kernel_sendmsg(sock, &mh, &v, 1, 1), -ENETUNREACH);
	sock_release(sock);
}

/*
 * Binds that need a scope, and what a refused one leaves behind: its
 * scope id binds the device only when the bind succeeds; a group of
 * interface scope needs one as a link-local address does.
 */
void bind_scopes_and_refusals(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const int lo = net->loopback_dev->ifindex;
	static const struct {
		const char *name;
		struct in6_addr addr;
		bool lo_scope;
		u32 scope;
		int len;
		int want;
		bool lo_bound;
	} cases[] = {
		{ "the loopback address in the short form", A6(0, 0, 0, 0, 0, 0, 0, 1), false, 0, 24, 0, false },
		{ "a link-local address without a scope", A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77), false, 0, 28, -EINVAL, false },
		{ "a link-local address not of the device", A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77), true, 0, 28, -EADDRNOTAVAIL,
		  false },
		{ "a scope of no device", A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77), false, 9999, 28, -ENODEV, false },
		{ "an interface-local group without a scope", A6(0xff01, 0, 0, 0, 0, 0, 0, 1), false, 0, 28, -EINVAL, false },
		{ "an interface-local group on its device", A6(0xff01, 0, 0, 0, 0, 0, 0, 1), true, 0, 28, 0, true },
	};
	for (const auto &c : cases) {
		struct socket *sock;
		struct sockaddr_in6 sin = {};

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
		sin.sin6_family = AF_INET6;
		sin.sin6_addr = c.addr;
		sin.sin6_scope_id = c.lo_scope ? (u32)lo : c.scope;
		KTEST_CASE_EQ(t, c.name, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), c.len), c.want);
		KTEST_CASE_EQ(t, c.name, sock->sk->sk_bound_dev_if, c.lo_bound ? lo : 0);
		if (!c.want) {
			struct sockaddr_in6 name = {};
			int len = 0;

			KTEST_CASE_EQ(t, c.name, kernel_getsockname(sock, reinterpret_cast<struct sockaddr *>(&name), &len), 0);
			KTEST_CASE_EQ(t, c.name, name.sin6_scope_id, c.lo_bound ? (u32)lo : 0U);
			/* A second bind is refused and changes nothing. */
			sin.sin6_scope_id = 9999;
			KTEST_CASE_EQ(t, c.name,
				      kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), c.len), -EINVAL);
			KTEST_CASE_EQ(t, c.name, sock->sk->sk_bound_dev_if, c.lo_bound ? lo : 0);
		}
		sock_release(sock);
	}
}

/* The IPv4 side of a new dual-stack socket follows the namespace's "ip_no_pmtu_disc", as an IPv4 socket does. */
void ipv4_side_path_mtu_mode(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static const struct {
		const char *name;
		int no_pmtu_disc;
		int want;
	} cases[] = {
		{ "path-MTU discovery on", 0, IP_PMTUDISC_WANT },
		{ "ip_no_pmtu_disc set", 1, IP_PMTUDISC_DONT },
	};
	const int saved = net->ipv4.sysctl_ip_no_pmtu_disc;

	for (const auto &c : cases) {
		struct socket *v6, *v4;

		net->ipv4.sysctl_ip_no_pmtu_disc = c.no_pmtu_disc;
		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &v6) == 0);
		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &v4) == 0);
		KTEST_CASE_EQ(t, c.name, (int)inet_sk(v6->sk)->pmtudisc, c.want);
		KTEST_CASE_EQ(t, c.name, (int)inet_sk(v4->sk)->pmtudisc, c.want);
		sock_release(v4);
		sock_release(v6);
	}
	net->ipv4.sysctl_ip_no_pmtu_disc = saved;
}

void echo_socket_rows(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);

	struct socket *s6, *s4;
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &s6) == 0);
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s4) == 0);
	struct sockaddr_in6 a6 = {};
	a6.sin6_family = AF_INET6;
	a6.sin6_addr = A6(0, 0, 0, 0, 0, 0, 0, 1);
	a6.sin6_port = __builtin_bswap16(0x1234);
	KTEST_EXPECT_EQ(t, kernel_bind(s6, reinterpret_cast<struct sockaddr *>(&a6), sizeof(a6)), 0);
	struct sockaddr_in a4 = {};
	a4.sin_family = AF_INET;
	a4.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
	a4.sin_port = __builtin_bswap16(0x4321);
	KTEST_EXPECT_EQ(t, kernel_bind(s4, reinterpret_cast<struct sockaddr *>(&a4), sizeof(a4)), 0);

	static char buf[4096];
	net_proc(net, "icmp6", buf, sizeof(buf));
	KTEST_EXPECT(t, strncmp(buf, "  sl  local_address                         remote_address", 58) == 0);
	/* ::1 as four host-order words, the identifier as the local port. */
	KTEST_EXPECT(t, strstr(buf, "00000000000000000000000001000000:1234 00000000000000000000000000000000:0000 07"));
	KTEST_EXPECT(t, !strstr(buf, ":4321"));
	net_proc(net, "icmp", buf, sizeof(buf));
	KTEST_EXPECT(t, strstr(buf, "0100007F:4321"));
	KTEST_EXPECT(t, !strstr(buf, ":1234"));

	sock_release(s6);
	net_proc(net, "icmp6", buf, sizeof(buf));
	KTEST_EXPECT(t, !strstr(buf, ":1234"));
	sock_release(s4);
}

/* The configuration directory of a device comes with its IPv6 record and goes with the device. */
void per_device_configuration_tree(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static const struct {
		const char *name;
		unsigned int mtu;
		bool tree;
	} cases[] = {
		{ "an Ethernet device", 1500, true },
		{ "a device below the IPv6 minimum MTU", 1000, false },
	};
	for (const auto &c : cases) {
		struct net_device *dev = alloc_netdev(0, "cft%d", NET_NAME_ENUM, ether_setup);
		char path[80], buf[32];

		KTEST_ASSERT(t, dev);
		dev->mtu = c.mtu;
		dev_net_set(dev, net);
		KTEST_ASSERT(t, register_netdev(dev) == 0);
		snprintf(path, sizeof(path), "sys/net/ipv6/conf/%s/hop_limit", dev->name);
		KTEST_CASE_EQ(t, c.name, strcmp(netns_proc(net, path, buf, sizeof(buf), true), c.tree ? "64" : ""), 0);
		snprintf(path, sizeof(path), "sys/net/ipv6/conf/%s/mtu", dev->name);
		char want[16];
		snprintf(want, sizeof(want), "%u", c.mtu);
		KTEST_CASE_EQ(t, c.name, strcmp(netns_proc(net, path, buf, sizeof(buf), true), c.tree ? want : ""), 0);
		/* The namespace's own directories stay whatever the device does. */
		KTEST_CASE_EQ(t, c.name, strcmp(netns_proc(net, "sys/net/ipv6/conf/all/hop_limit", buf, sizeof(buf), true),
						"64"),
			      0);
		unregister_netdev(dev);
		KTEST_CASE_EQ(t, c.name, strcmp(netns_proc(net, path, buf, sizeof(buf), true), ""), 0);
		free_netdev(dev);
	}
}

/* The text listings of the routing tables: the loopback's local route, and the tree counters. */
void route_listings(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static char buf[8192];

	netns_proc(net, "net/ipv6_route", buf, sizeof(buf));
	const char *row = strstr(buf, "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
				      "00000000000000000000000000000000 ");
	KTEST_EXPECT(t, row);
	if (row) {
		const char *end = strchr(row, '\n');
		KTEST_EXPECT(t, end && end - row > 3 && !strncmp(end - 3, " lo", 3));
	}
	char want[16];
	snprintf(want, sizeof(want), " %04x %04x ", net->ipv6.rt6_stats->fib_rt_alloc,
		 net->ipv6.rt6_stats->fib_rt_entries);
	netns_proc(net, "net/rt6_stats", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, (int)strlen(buf), 35);
	KTEST_EXPECT(t, strstr(buf, want) == buf + 9);
}

/*
 * The header chain of the last UDP-bearing IPv6 frame a device sent:
 * next-header values up to UDP, its label, traffic class, hop limit and
 * source, and the packet's mark.
 */
struct ChainWatch {
	atomic_t n;
	u8 chain[4];
	u32 label;
	u8 tclass;
	u8 hlimit;
	u32 mark;
	struct in6_addr saddr;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 40 + 64];
		const unsigned int len = min_t(unsigned int, skb->len, sizeof(h));

		if (len < ETH_HLEN + 40 || skb_copy_bits(skb, 0, h, (int)len) || h[12] != 0x86 || h[13] != 0xdd)
			return true;
		const u8 *ip = h + ETH_HLEN;
		u8 c[4] = {}, next = ip[6];
		unsigned int off = 40, i = 0;

		/* Hop-by-hop, routing and destination options headers, in order, up to the upper layer. */
		while (i < 3 && (next == 0 || next == 43 || next == 60) && ETH_HLEN + off + 2 <= len) {
			c[i++] = next;
			next = ip[off];
			off += (ip[off + 1] + 1U) * 8;
		}
		if (next != IPPROTO_UDP)
			return true;
		c[i] = next;
		memcpy(chain, c, sizeof(chain));
		label = (u32)(ip[1] & 0x0f) << 16 | (u32)ip[2] << 8 | ip[3];
		tclass = (u8)((ip[0] & 0x0f) << 4 | ip[1] >> 4);
		hlimit = ip[7];
		mark = skb->mark;
		memcpy(&saddr, ip + 8, sizeof(saddr));
		atomic_inc(&n);
		return true;
	}
};

/* One ancillary-data item of level IPv6 holding an 8-byte options header (a PadN option filling it). */
struct OptItem {
	struct cmsghdr h;
	u8 hdr[8];
};

OptItem opt_item(int type)
{
	OptItem it = {};

	it.h.cmsg_len = CMSG_LEN(8);
	it.h.cmsg_level = SOL_IPV6;
	it.h.cmsg_type = type;
	it.hdr[2] = 1; /* PadN */
	it.hdr[3] = 4;
	return it;
}

/*
 * A send that finds a label on its socket's list just as the socket lets it
 * go (the entry still on the list, the last reference already dropped)
 * takes no reference: the label's headers, and after its linger the label
 * itself, are freed whatever the sender holds. The window is made by hand.
 */
void send_lookup_takes_no_released_label(struct ktest *t)
{
	TestNet tn;
	struct socket *s = nullptr;
	const __be32 label = __builtin_bswap32(0x1f0bb);

	KTEST_ASSERT(t, tn.net());
	KTEST_ASSERT(t, !sock_create_kern(tn.net(), AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s));
	struct in6_flowlabel_req req = {};

	req.flr_dst = PEER;
	req.flr_label = label;
	req.flr_action = IPV6_FL_A_GET;
	req.flr_share = IPV6_FL_S_EXCL;
	req.flr_flags = IPV6_FL_F_CREATE;
	req.flr_linger = 10;
	req.flr_expires = 10;
	KTEST_ASSERT(t, !kernel_setsockopt(s, SOL_IPV6, IP6_OPT_FLOWLABEL_MGR, reinterpret_cast<char *>(&req),
					   sizeof(req)));
	struct ip6_flowlabel *fl = fl6_sock_lookup(s->sk, label);

	KTEST_ASSERT(t, fl && atomic_read(&fl->users) == 2);
	/* This lookup's reference and the socket's own both gone, the list entry not yet. */
	atomic_sub(2, &fl->users);
	KTEST_EXPECT(t, fl6_sock_lookup(s->sk, label) == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&fl->users), 0);
	/* The socket's reference back, for its close to drop. */
	atomic_set(&fl->users, 1);
	sock_release(s);
}

/*
 * A label reserved with a hop-by-hop header: datagrams sent with it carry
 * the header; the sender's own destination options go after it; a send
 * without the label carries only what the send gives. A label that binds
 * destination options after a routing header is refused; destination
 * options for the routers of a routing header are bound, and listed.
 */
void flow_label_headers_merge_with_the_senders(struct ktest *t)
{
	constexpr struct in6_addr A = A6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 1), B = A6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 2);
	constexpr u16 port = 5730;
	LinkPair<ChainWatch> lp("fl6a0", "fl6b0", 0x7a, 0, 0, 24, no_probes);
	struct socket *a = nullptr, *b = nullptr, *r = nullptr;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, A) &&
				!add_address6(lp.net(1), lp.dev[1]->ifindex, B));
	struct sockaddr_in6 to = {};
	to.sin6_family = AF_INET6;
	to.sin6_port = __builtin_bswap16(port);
	KTEST_ASSERT(t, !sock_create_kern(lp.net(0), AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &a));
	/* A raw socket sending UDP headers of its own, with a label of its own. */
	KTEST_ASSERT(t, !sock_create_kern(lp.net(0), AF_INET6, SOCK_RAW, IPPROTO_UDP, &r));
	if (sock_create_kern(lp.net(1), AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &b) ||
	    kernel_bind(b, reinterpret_cast<struct sockaddr *>(&to), sizeof(to))) {
		KTEST_EXPECT(t, false);
		goto out;
	}
	{
		int one = 1;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IPV6, IP6_OPT_FLOWINFO_SEND, reinterpret_cast<char *>(&one),
						     sizeof(one)),
				0);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(r, SOL_IPV6, IP6_OPT_FLOWINFO_SEND, reinterpret_cast<char *>(&one),
						     sizeof(one)),
				0);
		/* The request, then the headers to bind as ancillary data. */
		struct {
			struct in6_flowlabel_req r;
			OptItem item;
		} req = {};
		req.r.flr_dst = B;
		req.r.flr_label = __builtin_bswap32(0x1f00d);
		req.r.flr_action = IPV6_FL_A_GET;
		req.r.flr_share = IPV6_FL_S_EXCL;
		req.r.flr_flags = IPV6_FL_F_CREATE;
		req.r.flr_linger = 10;
		req.r.flr_expires = 10;
		req.item = opt_item(IP6_OPT_DSTOPTS);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IPV6, IP6_OPT_FLOWLABEL_MGR, reinterpret_cast<char *>(&req),
						     sizeof(req)),
				-EINVAL);
		req.item = opt_item(IP6_OPT_RTHDRDSTOPTS);
		req.r.flr_label = __builtin_bswap32(0x1f00e);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IPV6, IP6_OPT_FLOWLABEL_MGR, reinterpret_cast<char *>(&req),
						     sizeof(req)),
				0);
		struct ip6_flowlabel *fl = fl6_sock_lookup(a->sk, __builtin_bswap32(0x1f00e));
		KTEST_EXPECT(t, fl && fl->opt && fl->opt->dst0opt && fl->opt->opt_nflen == 8 && !fl->opt->opt_flen);
		fl6_sock_release(fl);
		req.item = opt_item(IP6_OPT_HOPOPTS);
		req.r.flr_label = __builtin_bswap32(0x1f00d);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IPV6, IP6_OPT_FLOWLABEL_MGR, reinterpret_cast<char *>(&req),
						     sizeof(req)),
				0);
		req.r.flr_label = __builtin_bswap32(0x1f00f);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(r, SOL_IPV6, IP6_OPT_FLOWLABEL_MGR, reinterpret_cast<char *>(&req),
						     sizeof(req)),
				0);

		const struct {
			const char *what;
			u32 label;
			bool own_dstopts;
			u8 chain[4];
			bool raw;
		} cases[] = {
			{ "the label's hop-by-hop header", 0x1f00d, false, { 0, IPPROTO_UDP }, false },
			{ "the label's header, then the sender's", 0x1f00d, true, { 0, 60, IPPROTO_UDP }, false },
			{ "the sender's alone", 0, true, { 60, IPPROTO_UDP }, false },
			/* Destination options for routers, with no routing header, are left out. */
			{ "the routers' options without a routing header", 0x1f00e, false, { IPPROTO_UDP }, false },
			{ "raw: the label's header, then the sender's", 0x1f00f, true, { 0, 60, IPPROTO_UDP }, true },
			{ "raw: the label's header alone", 0x1f00f, false, { 0, IPPROTO_UDP }, true },
		};
		for (const auto &c : cases) {
			OptItem own = opt_item(IP6_OPT_DSTOPTS);
			struct msghdr m = {};
			struct kvec v = { const_cast<char *>("flow"), 4 };
			/* A raw sender's own UDP header (its sum left 0: the peer drops it, only the wire is looked at). */
			u8 udp[12] = { 0x16, 0x62, (u8)(port >> 8), (u8)port, 0, 12, 0, 0, 'f', 'l', 'o', 'w' };
			char buf[16];

			to.sin6_addr = B;
			to.sin6_flowinfo = __builtin_bswap32(c.label);
			m.msg_name = &to;
			m.msg_namelen = sizeof(to);
			if (c.own_dstopts) {
				m.msg_control = &own;
				m.msg_controllen = sizeof(own);
			}
			const int before = atomic_read(&lp.watch(0).n);

			if (c.raw) {
				to.sin6_port = 0;
				v = { udp, sizeof(udp) };
				KTEST_CASE_EQ(t, c.what, kernel_sendmsg(r, &m, &v, 1, sizeof(udp)), (int)sizeof(udp));
				to.sin6_port = __builtin_bswap16(port);
				for (int i = 0; i < 1000 && atomic_read(&lp.watch(0).n) == before; i++)
					msleep(1);
				KTEST_CASE_EQ(t, c.what, atomic_read(&lp.watch(0).n), before + 1);
				KTEST_CASE_EQ(t, c.what, memcmp(lp.watch(0).chain, c.chain, sizeof(c.chain)), 0);
				KTEST_CASE_EQ(t, c.what, lp.watch(0).label, c.label);
				continue;
			}
			KTEST_CASE_EQ(t, c.what, kernel_sendmsg(a, &m, &v, 1, 4), 4);
			int got = -EAGAIN;
			for (int i = 0; i < 1000 && got == -EAGAIN; i++) {
				struct msghdr rm = {};
				struct kvec rv = { buf, sizeof(buf) };

				got = kernel_recvmsg(b, &rm, &rv, 1, sizeof(buf), MSG_DONTWAIT);
				if (got == -EAGAIN)
					msleep(1);
			}
			KTEST_CASE_EQ(t, c.what, got, 4);
			KTEST_CASE_EQ(t, c.what, atomic_read(&lp.watch(0).n), before + 1);
			KTEST_CASE_EQ(t, c.what, memcmp(lp.watch(0).chain, c.chain, sizeof(c.chain)), 0);
			/* Without a label of its own the datagram may get an automatic one. */
			if (c.label)
				KTEST_CASE_EQ(t, c.what, lp.watch(0).label, c.label);
		}
	}
	{
		/*
		 * Listed with the bound headers' unfragmentable length; once the last
		 * holder puts an exclusive label back it stays listed, its headers gone.
		 */
		static char buf[2048];
		auto opt_column = [&]() -> const char * {
			const char *row = strstr(netns_proc(lp.net(0), "net/ip6_flowlabel", buf, sizeof(buf)), "\n1F00D ");
			const char *end = row ? strchr(row + 1, '\n') : nullptr;

			return end && end - row > 4 ? end - 4 : "";
		};
		KTEST_EXPECT_EQ(t, strncmp(opt_column(), "8   ", 4), 0);
		struct in6_flowlabel_req put = {};
		put.flr_dst = B;
		put.flr_label = __builtin_bswap32(0x1f00d);
		put.flr_action = IPV6_FL_A_PUT;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IPV6, IP6_OPT_FLOWLABEL_MGR, reinterpret_cast<char *>(&put),
						     sizeof(put)),
				0);
		KTEST_EXPECT_EQ(t, strncmp(opt_column(), "0   ", 4), 0);
	}
out:
	if (r)
		sock_release(r);
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
}

/* The minimum hop count, transparency and unicast interface options: their limits, refusals and read-back. */
void hop_count_transparent_and_unicast_interface(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const int lo = net->loopback_dev->ifindex;
	auto be = [](int v) { return (int)__builtin_bswap32((u32)v); };

	static const struct {
		const char *name;
		int opt;
		int val;
		unsigned int len;
		bool bound;    /* the socket is bound to the loopback device first */
		bool unpriv;   /* set without the administration and raw capabilities */
		int err;
		int get;       /* -1: not read back */
	} cases[] = {
		{ "a minimum hop count of 255", IP6_OPT_MINHOPCOUNT, 255, 4, false, false, 0, 255 },
		{ "a minimum hop count of 256", IP6_OPT_MINHOPCOUNT, 256, 4, false, false, -EINVAL, 0 },
		{ "a negative minimum hop count", IP6_OPT_MINHOPCOUNT, -1, 4, false, false, -EINVAL, 0 },
		{ "a minimum hop count too short", IP6_OPT_MINHOPCOUNT, 5, 2, false, false, -EINVAL, 0 },
		{ "transparent with the capability", IP6_OPT_TRANSPARENT, 1, 4, false, false, 0, 1 },
		{ "transparent without it", IP6_OPT_TRANSPARENT, 1, 4, false, true, -EPERM, 0 },
		{ "transparent switched off without it", IP6_OPT_TRANSPARENT, 0, 4, false, true, 0, 0 },
		{ "transparent too short", IP6_OPT_TRANSPARENT, 1, 2, false, false, -EINVAL, 0 },
		{ "the unicast interface, loopback", IP6_OPT_UNICAST_IF, -2, 4, false, false, 0, -2 },
		{ "the unicast interface, none", IP6_OPT_UNICAST_IF, 0, 4, false, false, 0, 0 },
		{ "the unicast interface, no such device", IP6_OPT_UNICAST_IF, 9999, 4, false, false, -EADDRNOTAVAIL, 0 },
		{ "the unicast interface of a bound socket", IP6_OPT_UNICAST_IF, -2, 4, true, false, -EINVAL, 0 },
		{ "the unicast interface, longer than an int", IP6_OPT_UNICAST_IF, -2, 8, false, false, -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		struct socket *sock;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
		if (c.bound) {
			char name[] = "lo";
			KTEST_CASE_EQ(t, c.name, kernel_setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)), 0);
		}
		/* -2 stands for the loopback device's index, given in network byte order. */
		const int v = c.val == -2 ? be(lo) : c.opt == IP6_OPT_UNICAST_IF ? be(c.val) : c.val;
		int buf[2] = { v, 0 };
		int err;
		if (c.unpriv) {
			WithoutNetAdmin unpriv;
			err = kernel_setsockopt(sock, SOL_IPV6, c.opt, reinterpret_cast<char *>(buf), c.len);
		} else {
			err = kernel_setsockopt(sock, SOL_IPV6, c.opt, reinterpret_cast<char *>(buf), c.len);
		}
		KTEST_CASE_EQ(t, c.name, err, c.err);
		int got = -1, len = sizeof(got);
		KTEST_CASE_EQ(t, c.name, kernel_getsockopt(sock, SOL_IPV6, c.opt, reinterpret_cast<char *>(&got), &len), 0);
		const int want = c.get == -2 ? be(lo) : c.get;
		KTEST_CASE_EQ(t, c.name, got, want);
		if (c.opt == IP6_OPT_UNICAST_IF)
			KTEST_CASE_EQ(t, c.name, inet6_sk(sock->sk)->ucast_oif, c.get == -2 ? lo : 0);
		sock_release(sock);
	}
}


/*
 * One ancillary-data item of a case: an int value, (hdr) an 8-byte options
 * header, or (pktinfo) packet information; len overrides cmsg_len.
 */
struct CtlItem {
	int level, type, val;
	u8 dlen;
	bool hdr;
	u32 len;
	const struct in6_pktinfo *pktinfo;
};

/* The items laid out as a send's control buffer; its length. */
size_t ctl_build(u64 *buf, size_t size, const CtlItem *items, int n)
{
	u8 *p = reinterpret_cast<u8 *>(buf);
	size_t off = 0;

	memset(buf, 0, size);
	for (int i = 0; i < n; i++) {
		auto *h = reinterpret_cast<struct cmsghdr *>(p + off);
		const unsigned int dlen = items[i].hdr ? 8 : items[i].pktinfo ? sizeof(struct in6_pktinfo) : items[i].dlen;

		h->cmsg_len = items[i].len ? items[i].len : CMSG_LEN(dlen);
		h->cmsg_level = items[i].level;
		h->cmsg_type = items[i].type;
		auto *d = static_cast<u8 *>(CMSG_DATA(h));

		if (items[i].hdr) {
			d[2] = 1; /* PadN filling the header */
			d[3] = 4;
		} else if (items[i].pktinfo) {
			memcpy(d, items[i].pktinfo, sizeof(*items[i].pktinfo));
		} else {
			memcpy(d, &items[i].val, min_t(unsigned int, dlen, sizeof(int)));
		}
		off += CMSG_SPACE(dlen);
	}
	return off;
}

/* A datagram for sock within a second: its length (or -EAGAIN), and the hop limit it came with (-1: none). */
int recv_with_hlimit(struct socket *sock, char *buf, size_t size, int *hlimit)
{
	u64 cbuf[8];
	struct msghdr rm;
	const int got = recv_with_control(sock, buf, size, cbuf, sizeof(cbuf), 0, &rm);

	*hlimit = -1;
	if (got < 0)
		return got;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&rm); c; c = CMSG_NXTHDR(&rm, c))
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IP6_OPT_HOPLIMIT)
			memcpy(hlimit, CMSG_DATA(c), sizeof(int));
	return got;
}

/*
 * Ancillary data of UDP and raw sends: a table of items with the send's
 * result and, for those that go out, the mark, hop limit, traffic class and
 * header chain on the wire and the hop limit the receiver is told. The
 * don't-fragment item refuses a datagram longer than the path as the
 * socket option does, and overrides it either way. Then the whole sticky
 * set given as ancillary data through the old packet-options option.
 */
void send_control_messages(struct ktest *t)
{
	constexpr struct in6_addr A = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1), B = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 2);
	constexpr u16 port = 5731;
	LinkPair<ChainWatch> lp("cm6a0", "cm6b0", 0x7c, 0, 0, 24, no_probes);
	enum { UDP, CONNECTED, DONTFRAG_SOCK, RAW, NSENDERS };
	struct socket *tx[NSENDERS] = {}, *b = nullptr;
	auto setint = [](struct socket *s, int level, int opt, int v) {
		return kernel_setsockopt(s, level, opt, reinterpret_cast<char *>(&v), sizeof(v));
	};

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, A) &&
				!add_address6(lp.net(1), lp.dev[1]->ifindex, B));
	struct sockaddr_in6 to = {};
	to.sin6_family = AF_INET6;
	to.sin6_port = __builtin_bswap16(port);
	to.sin6_addr = B;
	bool ok = !sock_create_kern(lp.net(1), AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &b) &&
		  !kernel_bind(b, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) &&
		  !setint(b, SOL_IPV6, IP6_OPT_RECVHOPLIMIT, 1);
	for (int i = 0; ok && i < NSENDERS; i++)
		ok = !sock_create_kern(lp.net(0), AF_INET6, i == RAW ? SOCK_RAW : SOCK_DGRAM, IPPROTO_UDP, &tx[i]) &&
		     !setint(tx[i], SOL_SOCKET, SO_MARK, 0x77);
	/* The raw sender writes its own UDP header and has its checksum filled in. */
	/* The UDP sender holds label 0x1f0aa toward B. */
	struct in6_flowlabel_req req = {};
	req.flr_dst = B;
	req.flr_label = __builtin_bswap32(0x1f0aa);
	req.flr_action = IPV6_FL_A_GET;
	req.flr_share = IPV6_FL_S_EXCL;
	req.flr_flags = IPV6_FL_F_CREATE;
	req.flr_linger = 10;
	req.flr_expires = 10;
	ok = ok && !setint(tx[UDP], SOL_IPV6, IP6_OPT_FLOWINFO_SEND, 1) &&
	     !kernel_setsockopt(tx[UDP], SOL_IPV6, IP6_OPT_FLOWLABEL_MGR, reinterpret_cast<char *>(&req), sizeof(req)) &&
	     !kernel_connect(tx[CONNECTED], reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0) &&
	     !setint(tx[DONTFRAG_SOCK], SOL_IPV6, IP6_OPT_DONTFRAG, 1) && !setint(tx[RAW], SOL_IPV6, IP6_OPT_CHECKSUM, 6);
	KTEST_EXPECT(t, ok);
	if (ok) {
		constexpr int V6 = SOL_IPV6;
		/*
		 * Flow words in network order: version bits 6 with the held label,
		 * the held label alone, one not held; and a class of 0x20.
		 */
		const int ver_label = (int)__builtin_bswap32(0x6001f0aa), label = (int)__builtin_bswap32(0x0001f0aa),
			  unheld = (int)__builtin_bswap32(0x0001f0ab);
		const u32 class_20 = __builtin_bswap32(0x02000000);
		/* Packet information: the link with its link-local source, A, no device, and sources not to be used. */
		const int link = lp.dev[0]->ifindex;
		const struct in6_addr a_ll = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x7c), other = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 99);
		const struct in6_pktinfo pi_ll = { a_ll, link }, pi_a = { A, link }, pi_lo = { {}, 1 }, pi_none = { {}, 999 };
		const struct in6_pktinfo pi_ll_alone = { a_ll, 0 }, pi_other = { other, 0 };

		/* The link-local address is a usable source once its duplicate detection is over. */
		for (int i = 0; i < 2000 && ipv6_chk_addr(lp.net(0), &a_ll, lp.dev[0], 1) != 1; i++)
			msleep(5);
		static char data[2100];
		const u8 udp_alone[] = { IPPROTO_UDP }, dst_udp[] = { 60, IPPROTO_UDP };
		const struct {
			const char *name;
			int sender;
			CtlItem items[2];
			int nitems;
			unsigned int len;   /* of the payload (raw: with its UDP header) */
			bool unpriv;        /* sent without the administration and raw capabilities */
			u32 flowinfo;       /* of the destination address */
			int ret;            /* 0: the length */
			u32 mark;
			int hlimit, tclass; /* on the wire and (hop limit) at the receiver */
			const u8 *chain;
			size_t chain_len;
			u32 label;          /* on the wire, when not 0 */
			const struct in6_addr *saddr; /* on the wire, when given */
		} cases[] = {
			{ "a link-local source on the named link", UDP, { { V6, IP6_OPT_PKTINFO, 0, 0, false, 0, &pi_ll } }, 1, 40,
			  false, 0, 0, 0x77, 64, 0, udp_alone, 1, 0, &a_ll },
			{ "the old-style item with the global source", UDP, { { V6, IP6_OPT_2292PKTINFO, 0, 0, false, 0, &pi_a } },
			  1, 40, false, 0, 0, 0x77, 64, 0, udp_alone, 1, 0, &A },
			{ "two items naming different interfaces", UDP,
			  { { V6, IP6_OPT_PKTINFO, 0, 0, false, 0, &pi_a }, { V6, IP6_OPT_PKTINFO, 0, 0, false, 0, &pi_lo } }, 2,
			  40, false, 0, -EINVAL },
			{ "an interface that does not exist", UDP, { { V6, IP6_OPT_PKTINFO, 0, 0, false, 0, &pi_none } }, 1, 40,
			  false, 0, -ENODEV },
			{ "a link-local source without an interface", UDP, { { V6, IP6_OPT_PKTINFO, 0, 0, false, 0, &pi_ll_alone } },
			  1, 40, false, 0, -EINVAL },
			{ "a source of no interface here", UDP, { { V6, IP6_OPT_PKTINFO, 0, 0, false, 0, &pi_other } }, 1, 40, false,
			  0, -EINVAL },
			{ "packet information of 16 bytes", UDP, { { V6, IP6_OPT_PKTINFO, 0, 16, false, CMSG_LEN(16), &pi_a } }, 1,
			  40, false, 0, -EINVAL },
			{ "the socket's mark", UDP, {}, 0, 40, false, 0, 0, 0x77, 64, 0, udp_alone, 1 },
			{ "a mark for this send", UDP, { { SOL_SOCKET, SO_MARK, 0x1234, 4 } }, 1, 40, false, 0, 0, 0x1234, 64, 0,
			  udp_alone, 1 },
			{ "a mark for a connected send", CONNECTED, { { SOL_SOCKET, SO_MARK, 0x99, 4 } }, 1, 40, false, 0, 0, 0x99, 64,
			  0, udp_alone, 1 },
			{ "a mark for a raw send", RAW, { { SOL_SOCKET, SO_MARK, 0x4321, 4 } }, 1, 40, false, 0, 0, 0x4321, 64, 0,
			  udp_alone, 1 },
			{ "a mark without the capability", UDP, { { SOL_SOCKET, SO_MARK, 0x1234, 4 } }, 1, 40, true, 0, -EPERM },
			{ "a mark item of 8 bytes", UDP, { { SOL_SOCKET, SO_MARK, 0x1234, 8 } }, 1, 40, false, 0, -EINVAL },
			{ "an unknown socket-level item", UDP, { { SOL_SOCKET, SO_TYPE, 0, 4 } }, 1, 40, false, 0, -EINVAL },
			{ "an item of another level is passed over", UDP, { { SOL_IP, IP_TTL, 5, 4 } }, 1, 40, false, 0, 0, 0x77, 64,
			  0, udp_alone, 1 },
			{ "flow information with version bits on an empty flow", UDP, { { V6, IP6_OPT_FLOWINFO, ver_label, 4 } }, 1,
			  40, false, 0, 0, 0x77, 64, 0, udp_alone, 1, 0x1f0aa },
			{ "flow information with version bits on a flow with a class", UDP,
			  { { V6, IP6_OPT_FLOWINFO, ver_label, 4 } }, 1, 40, false, class_20, -EINVAL },
			{ "flow information replacing the address's class", UDP, { { V6, IP6_OPT_FLOWINFO, label, 4 } }, 1, 40,
			  false, class_20, 0, 0x77, 64, 0, udp_alone, 1, 0x1f0aa },
			{ "flow information with a label not held", UDP, { { V6, IP6_OPT_FLOWINFO, unheld, 4 } }, 1, 40, false, 0,
			  -EINVAL },
			{ "flow information of 2 bytes", UDP, { { V6, IP6_OPT_FLOWINFO, label, 2 } }, 1, 40, false, 0, -EINVAL },
			{ "a traffic class", UDP, { { V6, IP6_OPT_TCLASS, 0x28, 4 } }, 1, 40, false, 0, 0, 0x77, 64, 0x28,
			  udp_alone, 1 },
			{ "a hop limit of 255", UDP, { { V6, IP6_OPT_HOPLIMIT, 255, 4 } }, 1, 40, false, 0, 0, 0x77, 255, 0,
			  udp_alone, 1 },
			{ "a hop limit of -1 is the default", UDP, { { V6, IP6_OPT_HOPLIMIT, -1, 4 } }, 1, 40, false, 0, 0, 0x77, 64,
			  0, udp_alone, 1 },
			{ "a hop limit of -2", UDP, { { V6, IP6_OPT_HOPLIMIT, -2, 4 } }, 1, 40, false, 0, -EINVAL },
			{ "a hop limit of 256", UDP, { { V6, IP6_OPT_HOPLIMIT, 256, 4 } }, 1, 40, false, 0, -EINVAL },
			{ "a hop limit of 2 bytes", UDP, { { V6, IP6_OPT_HOPLIMIT, 9, 2 } }, 1, 40, false, 0, -EINVAL },
			{ "don't-fragment 0", UDP, { { V6, IP6_OPT_DONTFRAG, 0, 4 } }, 1, 40, false, 0, 0, 0x77, 64, 0, udp_alone, 1 },
			{ "don't-fragment 1", UDP, { { V6, IP6_OPT_DONTFRAG, 1, 4 } }, 1, 40, false, 0, 0, 0x77, 64, 0, udp_alone, 1 },
			{ "don't-fragment 2", UDP, { { V6, IP6_OPT_DONTFRAG, 2, 4 } }, 1, 40, false, 0, -EINVAL },
			{ "don't-fragment of 8 bytes", UDP, { { V6, IP6_OPT_DONTFRAG, 1, 8 } }, 1, 40, false, 0, -EINVAL },
			{ "don't-fragment 1, longer than the path", UDP, { { V6, IP6_OPT_DONTFRAG, 1, 4 } }, 1, 2000, false, 0,
			  -EMSGSIZE },
			{ "don't-fragment 1, connected, longer than the path", CONNECTED, { { V6, IP6_OPT_DONTFRAG, 1, 4 } }, 1, 2000,
			  false, 0, -EMSGSIZE },
			{ "don't-fragment 1, raw, longer than the path", RAW, { { V6, IP6_OPT_DONTFRAG, 1, 4 } }, 1, 2000, false, 0,
			  -EMSGSIZE },
			{ "don't-fragment 0, longer than the path, is fragmented", UDP, { { V6, IP6_OPT_DONTFRAG, 0, 4 } }, 1, 2000,
			  false, 0, 0, 0x77, 64, 0, nullptr, 0 },
			{ "the socket option, longer than the path", DONTFRAG_SOCK, {}, 0, 2000, false, 0, -EMSGSIZE },
			{ "don't-fragment 0 overrides the socket option", DONTFRAG_SOCK, { { V6, IP6_OPT_DONTFRAG, 0, 4 } }, 1, 2000,
			  false, 0, 0, 0x77, 64, 0, nullptr, 0 },
			{ "an unknown item type", UDP, { { V6, 7, 1, 4 } }, 1, 40, false, 0, -EINVAL },
			{ "a next-hop item", UDP, { { V6, 9, 1, 4 } }, 1, 40, false, 0, -EINVAL },
			{ "an item longer than the buffer", UDP, { { V6, IP6_OPT_HOPLIMIT, 9, 4, false, 200 } }, 1, 40, false, 0,
			  -EINVAL },
			{ "an item shorter than its header", UDP, { { V6, IP6_OPT_HOPLIMIT, 9, 4, false, 12 } }, 1, 40, false, 0,
			  -EINVAL },
			{ "old-style destination options", UDP, { { V6, IP6_OPT_2292DSTOPTS, 0, 0, true } }, 1, 40, false, 0, 0,
			  0x77, 64, 0, dst_udp, 2 },
			{ "two old-style destination options", UDP,
			  { { V6, IP6_OPT_2292DSTOPTS, 0, 0, true }, { V6, IP6_OPT_2292DSTOPTS, 0, 0, true } }, 2, 40, false, 0,
			  -EINVAL },
			{ "a second destination-options item takes the first's place", UDP,
			  { { V6, IP6_OPT_DSTOPTS, 0, 0, true }, { V6, IP6_OPT_DSTOPTS, 0, 0, true } }, 2, 40, false, 0, 0, 0x77,
			  64, 0, dst_udp, 2 },
		};
		for (const auto &c : cases) {
			u64 cbuf[16];
			struct msghdr m = {};
			struct kvec v = { data, c.len };
			char got_buf[2100];
			int err, hl;

			memset(data, 'c', sizeof(data));
			if (c.sender == RAW) {
				/* Ports 5730 to 5731, the length; the sum is filled in. */
				const u8 udp[8] = { 0x16, 0x62, (u8)(port >> 8), (u8)port, (u8)(c.len >> 8), (u8)c.len, 0, 0 };
				memcpy(data, udp, sizeof(udp));
			}
			to.sin6_flowinfo = c.flowinfo;
			to.sin6_port = c.sender == RAW ? 0 : __builtin_bswap16(port);
			if (c.sender != CONNECTED) {
				m.msg_name = &to;
				m.msg_namelen = sizeof(to);
			}
			if (c.nitems) {
				m.msg_control = cbuf;
				m.msg_controllen = ctl_build(cbuf, sizeof(cbuf), c.items, c.nitems);
			}
			const int before = atomic_read(&lp.watch(0).n);
			if (c.unpriv) {
				WithoutNetAdmin unpriv;
				err = kernel_sendmsg(tx[c.sender], &m, &v, 1, c.len);
			} else {
				err = kernel_sendmsg(tx[c.sender], &m, &v, 1, c.len);
			}
			KTEST_CASE_EQ(t, c.name, err, c.ret ? c.ret : (int)c.len);
			if (c.ret)
				continue;
			const int payload = c.sender == RAW ? (int)c.len - 8 : (int)c.len;
			KTEST_CASE_EQ(t, c.name, recv_with_hlimit(b, got_buf, sizeof(got_buf), &hl), payload);
			if (!c.chain)
				continue; /* fragments: the watch sees no UDP header after the first */
			KTEST_CASE_EQ(t, c.name, hl, c.hlimit);
			KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).n), before + 1);
			KTEST_CASE_EQ(t, c.name, lp.watch(0).mark, c.mark);
			KTEST_CASE_EQ(t, c.name, (int)lp.watch(0).hlimit, c.hlimit);
			KTEST_CASE_EQ(t, c.name, (int)lp.watch(0).tclass, c.tclass);
			KTEST_CASE_EQ(t, c.name, memcmp(lp.watch(0).chain, c.chain, c.chain_len), 0);
			if (c.label)
				KTEST_CASE_EQ(t, c.name, lp.watch(0).label, c.label);
			if (c.saddr)
				KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&lp.watch(0).saddr, c.saddr), true);
		}
		/* The sticky set as ancillary data: installed whole, kept when a set is refused, dropped with none. */
		const u8 hop_udp[] = { 0, IPPROTO_UDP };
		const struct {
			const char *name;
			CtlItem item;
			bool empty;
			int ret;
			const u8 *chain;
			size_t chain_len;
		} sets[] = {
			{ "a hop-by-hop header as the sticky set", { V6, IP6_OPT_HOPOPTS, 0, 0, true }, false, 0, hop_udp, 2 },
			{ "a set with an unknown item is refused", { V6, 7, 1, 4 }, false, -EINVAL, hop_udp, 2 },
			{ "an empty set drops the headers", {}, true, 0, udp_alone, 1 },
		};
		for (const auto &c : sets) {
			u64 cbuf[4];
			const size_t clen = c.empty ? 0 : ctl_build(cbuf, sizeof(cbuf), &c.item, 1);
			struct msghdr m = {};
			struct kvec v = { data, 16 };
			char got_buf[32];
			int hl;

			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(tx[CONNECTED], SOL_IPV6, IP6_OPT_2292PKTOPTIONS,
							reinterpret_cast<char *>(cbuf), (unsigned int)clen),
				      c.ret);
			const int before = atomic_read(&lp.watch(0).n);
			KTEST_CASE_EQ(t, c.name, kernel_sendmsg(tx[CONNECTED], &m, &v, 1, 16), 16);
			KTEST_CASE_EQ(t, c.name, recv_with_hlimit(b, got_buf, sizeof(got_buf), &hl), 16);
			KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).n), before + 1);
			KTEST_CASE_EQ(t, c.name, memcmp(lp.watch(0).chain, c.chain, c.chain_len), 0);
		}
	}
	for (auto *s : tx)
		if (s)
			sock_release(s);
	if (b)
		sock_release(b);
}

/* The output counters of a namespace and of its loopback device that a send moves. */
struct OutCounts {
	long req, octets, icmp_msgs, echo_out, reply_out;
	long dev_req, dev_octets, dev_icmp_msgs, dev_echo_out, dev_reply_out;
};

OutCounts out_counts(struct net *net)
{
	struct inet6_dev *idev = __in6_dev_get(net->loopback_dev);
	constexpr int OUT = 256;

	return { IP6_READ_STATS(net, IPSTATS_MIB_OUTREQUESTS),
		 IP6_READ_STATS(net, IPSTATS_MIB_OUTOCTETS),
		 ICMP6_READ_STATS(net, ICMP6_MIB_OUTMSGS),
		 SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, OUT + ICMPV6_ECHO_REQUEST),
		 SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, OUT + ICMPV6_ECHO_REPLY),
		 SNMP_READ_STATS(idev->stats.ipv6, IPSTATS_MIB_OUTREQUESTS),
		 SNMP_READ_STATS(idev->stats.ipv6, IPSTATS_MIB_OUTOCTETS),
		 SNMP_READ_STATS(idev->stats.icmpv6dev, ICMP6_MIB_OUTMSGS),
		 SNMP_READ_STATS(idev->stats.icmpv6msgdev, OUT + ICMPV6_ECHO_REQUEST),
		 SNMP_READ_STATS(idev->stats.icmpv6msgdev, OUT + ICMPV6_ECHO_REPLY) };
}

/*
 * Every packet a host sends is counted once, with its octets, where it is
 * sent: for the namespace and for the device it leaves by, and an ICMPv6
 * message by its type too. Over ::1 in a namespace of its own, so that no
 * other traffic moves the counters: a UDP datagram, a raw packet carrying
 * its own IPv6 header, and an echo request with the echo reply it brings.
 */
void out_counters_count_each_packet_once(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr u16 port = 5741;
	struct sockaddr_in6 lo6 = {};
	lo6.sin6_family = AF_INET6;
	lo6.sin6_addr = A6(0, 0, 0, 0, 0, 0, 0, 1);
	lo6.sin6_port = __builtin_bswap16(port);
	struct socket *rx = nullptr, *udp = nullptr, *hdrincl = nullptr, *icmp = nullptr;
	KTEST_ASSERT(t, !sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &rx) &&
				!kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&lo6), sizeof(lo6)) &&
				!sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &udp) &&
				!sock_create_kern(net, AF_INET6, SOCK_RAW, IPPROTO_RAW, &hdrincl) &&
				!sock_create_kern(net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &icmp));
	struct sockaddr_in6 to_raw = lo6;
	to_raw.sin6_port = 0;

	static u8 payload[100];
	/* A whole UDP packet to ::1 of 40 + 8 + 20 bytes (its checksum is not looked at here). */
	static u8 packet[68];
	memset(packet, 0, sizeof(packet));
	packet[0] = 0x60;
	packet[5] = 28; /* payload length */
	packet[6] = IPPROTO_UDP;
	packet[7] = 64;
	packet[23] = 1;
	packet[39] = 1;
	packet[42] = port >> 8;
	packet[43] = port & 0xff;
	packet[45] = 28;
	static const u8 echo[8] = { ICMPV6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1 };

	struct {
		const char *what;
		struct socket *sock;
		struct sockaddr_in6 *to;
		const void *data;
		size_t len;
		long req, octets, icmp_msgs, echo_out, reply_out;
	} cases[] = {
		{ "a UDP datagram", udp, &lo6, payload, sizeof(payload), 1, 40 + 8 + 100, 0, 0, 0 },
		{ "a packet with its own header", hdrincl, &to_raw, packet, sizeof(packet), 1, 68, 0, 0, 0 },
		{ "an echo request and its reply", icmp, &to_raw, echo, sizeof(echo), 2, 2 * 48, 2, 1, 1 },
	};
	for (auto &c : cases) {
		const OutCounts before = out_counts(net);
		struct msghdr m = {};
		struct kvec v = { const_cast<void *>(c.data), c.len };
		m.msg_name = c.to;
		m.msg_namelen = sizeof(*c.to);
		KTEST_CASE_EQ(t, c.what, kernel_sendmsg(c.sock, &m, &v, 1, c.len), (int)c.len);
		/* The echo reply comes back through the loopback device's receive path: wait for it. */
		for (int i = 0; i < 1000 && out_counts(net).reply_out - before.reply_out < c.reply_out; i++)
			msleep(1);
		const OutCounts after = out_counts(net);
		KTEST_CASE_EQ(t, c.what, after.req - before.req, c.req);
		KTEST_CASE_EQ(t, c.what, after.octets - before.octets, c.octets);
		KTEST_CASE_EQ(t, c.what, after.icmp_msgs - before.icmp_msgs, c.icmp_msgs);
		KTEST_CASE_EQ(t, c.what, after.echo_out - before.echo_out, c.echo_out);
		KTEST_CASE_EQ(t, c.what, after.reply_out - before.reply_out, c.reply_out);
		KTEST_CASE_EQ(t, c.what, after.dev_req - before.dev_req, c.req);
		KTEST_CASE_EQ(t, c.what, after.dev_octets - before.dev_octets, c.octets);
		KTEST_CASE_EQ(t, c.what, after.dev_icmp_msgs - before.dev_icmp_msgs, c.icmp_msgs);
		KTEST_CASE_EQ(t, c.what, after.dev_echo_out - before.dev_echo_out, c.echo_out);
		KTEST_CASE_EQ(t, c.what, after.dev_reply_out - before.dev_reply_out, c.reply_out);
	}
	sock_release(icmp);
	sock_release(hdrincl);
	sock_release(udp);
	sock_release(rx);
}

/* Frames of IPv6 carrying UDP or protocol 253 that a device sends (not discovery or group reports). */
struct DataWatch {
	atomic_t n;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 40];

		if (!skb_copy_bits(skb, 0, h, sizeof(h)) && h[12] == 0x86 && h[13] == 0xdd &&
		    (h[ETH_HLEN + 6] == IPPROTO_UDP || h[ETH_HLEN + 6] == 253))
			atomic_inc(&n);
		return true;
	}
};

/*
 * A UDP or raw sender that heard from its peer says so: the peer's
 * neighbour entry counts as confirmed now. A probe of no length confirms
 * and sends nothing; a datagram confirms and goes out.
 */
void confirm_refreshes_the_neighbour(struct ktest *t)
{
	constexpr struct in6_addr A = A6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 1), B = A6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 2);
	constexpr u16 port = 5751;
	LinkPair<DataWatch> lp("cf6a0", "cf6b0", 0x7e, 0, 0, 24, no_probes);

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, A) &&
				!add_address6(lp.net(1), lp.dev[1]->ifindex, B));
	struct sockaddr_in6 to = {};
	to.sin6_family = AF_INET6;
	to.sin6_addr = B;
	/* A first datagram has the peer's entry made. */
	struct socket *first = udp6_connected(lp.net(0), B, port);
	KTEST_ASSERT(t, first);
	KTEST_EXPECT_EQ(t, send_text(first, "hello"), 5);
	sock_release(first);
	/* It waits in the entry until the peer answers the solicitation. */
	for (int i = 0; i < 1000 && !atomic_read(&lp.watch(0).n); i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&lp.watch(0).n), 1);
	struct neighbour *n = neigh_lookup(&nd_tbl, &B, lp.dev[0]);
	KTEST_ASSERT(t, n);

	static const struct {
		const char *name;
		int type, protocol;
		unsigned int len; /* 0: a probe of no length */
	} senders[] = {
		{ "udp probe", SOCK_DGRAM, IPPROTO_UDP, 0 },
		{ "raw probe", SOCK_RAW, 253, 0 },
		{ "udp datagram", SOCK_DGRAM, IPPROTO_UDP, 4 },
		{ "raw datagram", SOCK_RAW, 253, 4 },
	};
	for (const auto &c : senders) {
		struct socket *a = nullptr;
		KTEST_CASE_EQ(t, c.name, sock_create_kern(lp.net(0), AF_INET6, c.type, c.protocol, &a), 0);
		if (!a)
			continue;
		WRITE_ONCE(n->confirmed, jiffies - 100 * HZ);
		char data[4] = { 'd', 'a', 't', 'a' };
		struct kvec v = { data, c.len };
		struct msghdr mh = {};
		struct sockaddr_in6 sin = to;
		sin.sin6_port = c.type == SOCK_DGRAM ? __builtin_bswap16(port) : 0;
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		mh.msg_flags = MSG_CONFIRM | (c.len ? 0 : MSG_PROBE);
		atomic_set(&lp.watch(0).n, 0);
		const unsigned long before = jiffies;
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(a, &mh, &v, 1, c.len), (int)c.len);
		KTEST_CASE_EQ(t, c.name, time_after_eq(READ_ONCE(n->confirmed), before), true);
		for (int i = 0; i < 1000 && c.len && !atomic_read(&lp.watch(0).n); i++)
			msleep(1);
		if (!c.len)
			msleep(20);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).n), c.len ? 1 : 0);
		sock_release(a);
	}
	neigh_release(n);
}

/* The next datagram of a raw socket within a while: its length, or -EAGAIN. */
int raw_recv(struct socket *sock, u8 *buf, size_t len, int tries)
{
	for (int i = 0; i < tries; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, len };
		const int got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);

		if (got != -EAGAIN)
			return got;
		msleep(1);
	}
	return -EAGAIN;
}

int raw_sendto(struct socket *sock, const struct sockaddr_in6 *to, const void *data, size_t len)
{
	struct msghdr m = {};
	struct kvec v = { const_cast<void *>(data), len };

	m.msg_name = const_cast<struct sockaddr_in6 *>(to);
	m.msg_namelen = sizeof(*to);
	return kernel_sendmsg(sock, &m, &v, 1, len);
}

/*
 * Raw sockets over ::1: one that has its protocol's checksum computed
 * takes a packet with the right sum and not one with a wrong sum; the port
 * field of a destination names the protocol (0 or the socket's own; another
 * is refused); an ICMPv6 socket takes no packet shorter than an ICMPv6
 * header, even one with a right sum; and a table of binds, a refused one
 * leaving the socket bound to no device.
 */
void raw_sums_protocol_field_and_short_icmp(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr int PROTO = 253;
	struct socket *rx = nullptr, *plain = nullptr, *summed = nullptr, *hdrincl = nullptr, *icmp = nullptr;
	KTEST_ASSERT(t, !sock_create_kern(net, AF_INET6, SOCK_RAW, PROTO, &rx) &&
				!sock_create_kern(net, AF_INET6, SOCK_RAW, PROTO, &plain) &&
				!sock_create_kern(net, AF_INET6, SOCK_RAW, PROTO, &summed) &&
				!sock_create_kern(net, AF_INET6, SOCK_RAW, IPPROTO_RAW, &hdrincl) &&
				!sock_create_kern(net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &icmp));
	int off = 2;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(rx, SOL_RAW, IP6_OPT_CHECKSUM, reinterpret_cast<char *>(&off), sizeof(off)),
			0);
	KTEST_EXPECT_EQ(t,
			kernel_setsockopt(summed, SOL_RAW, IP6_OPT_CHECKSUM, reinterpret_cast<char *>(&off), sizeof(off)),
			0);
	struct sockaddr_in6 lo6 = {};
	lo6.sin6_family = AF_INET6;
	lo6.sin6_addr = A6(0, 0, 0, 0, 0, 0, 0, 1);
	u8 data[8] = { 'r', 'a', 0, 0, 'w', 's', 'u', 'm' }, buf[64];

	/* The summing sender fills the field in: the receiver takes it, with the sum in place. */
	KTEST_EXPECT_EQ(t, raw_sendto(summed, &lo6, data, sizeof(data)), 8);
	KTEST_EXPECT_EQ(t, raw_recv(rx, buf, sizeof(buf), 1000), 8);
	/* The same bytes with a sum one off, from a sender that leaves the field as given: dropped. */
	memcpy(data, buf, sizeof(data));
	data[3] ^= 1;
	const int drops = atomic_read(&rx->sk->sk_drops);
	KTEST_EXPECT_EQ(t, raw_sendto(plain, &lo6, data, sizeof(data)), 8);
	KTEST_EXPECT_EQ(t, raw_recv(plain, buf, sizeof(buf), 1000), 8); /* it went round */
	KTEST_EXPECT_EQ(t, raw_recv(rx, buf, sizeof(buf), 50), -EAGAIN);
	KTEST_EXPECT_EQ(t, atomic_read(&rx->sk->sk_drops) - drops, 1);
	/* The right bytes again from the plain sender: taken. */
	data[3] ^= 1;
	KTEST_EXPECT_EQ(t, raw_sendto(plain, &lo6, data, sizeof(data)), 8);
	KTEST_EXPECT_EQ(t, raw_recv(rx, buf, sizeof(buf), 1000), 8);
	while (raw_recv(plain, buf, sizeof(buf), 20) > 0 || raw_recv(summed, buf, sizeof(buf), 1) > 0)
		;

	static const struct {
		const char *name;
		u16 port;
		int result;
	} ports[] = {
		{ "port 0: the socket's protocol", 0, 8 },
		{ "port of the socket's protocol", PROTO, 8 },
		{ "port of another protocol", IPPROTO_UDP, -EINVAL },
		{ "port beyond any protocol", PROTO + 256, -EINVAL },
	};
	for (const auto &c : ports) {
		struct sockaddr_in6 to = lo6;

		to.sin6_port = __builtin_bswap16(c.port);
		KTEST_CASE_EQ(t, c.name, raw_sendto(summed, &to, data, sizeof(data)), c.result);
		KTEST_CASE_EQ(t, c.name, raw_recv(rx, buf, sizeof(buf), c.result > 0 ? 1000 : 20),
			      c.result > 0 ? 8 : -EAGAIN);
	}

	/* ICMPv6 with a right sum over two bytes of message, then an eight-byte one: only the latter is taken. */
	const struct in6_addr one = A6(0, 0, 0, 0, 0, 0, 0, 1);
	auto icmp_packet = [&](u8 *pkt, unsigned int len) {
		memset(pkt, 0, 40 + len);
		pkt[0] = 0x60;
		pkt[5] = (u8)len;
		pkt[6] = IPPROTO_ICMPV6;
		pkt[7] = 64;
		pkt[23] = 1;
		pkt[39] = 1;
		pkt[40] = 200; /* an informational type nobody answers */
	};
	u8 short_pkt[42], long_pkt[48];
	icmp_packet(short_pkt, 2);
	/* The two bytes are the pseudo-header's sum complemented: the whole then sums right. */
	__sum16 sum = csum_ipv6_magic(&one, &one, 2, IPPROTO_ICMPV6, 0);
	memcpy(short_pkt + 40, &sum, 2);
	KTEST_EXPECT_EQ(t, csum_ipv6_magic(&one, &one, 2, IPPROTO_ICMPV6, csum_partial(short_pkt + 40, 2, 0)), 0);
	icmp_packet(long_pkt, 8);
	sum = csum_ipv6_magic(&one, &one, 8, IPPROTO_ICMPV6, csum_partial(long_pkt + 40, 8, 0));
	memcpy(long_pkt + 42, &sum, 2);
	struct sockaddr_in6 to_raw = lo6;
	KTEST_EXPECT_EQ(t, raw_sendto(hdrincl, &to_raw, short_pkt, sizeof(short_pkt)), 42);
	KTEST_EXPECT_EQ(t, raw_sendto(hdrincl, &to_raw, long_pkt, sizeof(long_pkt)), 48);
	int got, longs = 0, shorts = 0;
	while ((got = raw_recv(icmp, buf, sizeof(buf), longs ? 50 : 1000)) > 0) {
		if (got == 2)
			shorts++;
		else if (got == 8 && buf[0] == 200)
			longs++;
	}
	KTEST_EXPECT_EQ(t, shorts, 0);
	KTEST_EXPECT_EQ(t, longs, 1);
	struct socket *all[] = { rx, plain, summed, hdrincl, icmp };

	for (struct socket *s : all)
		sock_release(s);

	/* Binds: a refused one leaves the socket bound to no device. */
	const int lo = net->loopback_dev->ifindex;
	static const struct {
		const char *name;
		struct in6_addr addr;
		int scope;
		int result;
	} binds[] = {
		{ "link-local, no scope", A6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 0, -EINVAL },
		{ "link-local, no such device", A6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 999, -ENODEV },
		{ "link-local, not on the device", A6(0xfe80, 0, 0, 0, 0, 0, 0, 1), -1, -EADDRNOTAVAIL },
		{ "IPv4-mapped", A6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), 0, -EADDRNOTAVAIL },
		{ "::1", A6(0, 0, 0, 0, 0, 0, 0, 1), 0, 0 },
	};
	for (const auto &c : binds) {
		struct socket *s = nullptr;
		struct sockaddr_in6 sin = {};

		KTEST_ASSERT(t, !sock_create_kern(net, AF_INET6, SOCK_RAW, PROTO, &s));
		sin.sin6_family = AF_INET6;
		sin.sin6_addr = c.addr;
		sin.sin6_scope_id = (u32)(c.scope < 0 ? lo : c.scope);
		KTEST_CASE_EQ(t, c.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)),
			      c.result);
		KTEST_CASE_EQ(t, c.name, s->sk->sk_bound_dev_if, 0);
		sock_release(s);
	}
}

/*
 * Sticky packet information (IPV6_PKTINFO as a socket option): a table of
 * sets with their refusals and the interface kept, no reading back, and a
 * UDP datagram to a link-local address without a scope identifier leaving
 * through the kept interface.
 */
void sticky_packet_information(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const int lo = net->loopback_dev->ifindex;
	const struct in6_addr ll = A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x5e);
	KTEST_ASSERT(t, add_address6(net, lo, ll) == 0);
	const struct in6_pktinfo on_lo = { {}, lo }, elsewhere = { {}, lo + 100 };
	static const struct {
		const char *name;
		const struct in6_pktinfo *pi;
		unsigned int len;
		int bound; /* -1: the loopback device */
		int result, kept;
	} cases[] = {
		{ "the loopback device", &on_lo, sizeof(on_lo), 0, 0, 1 },
		{ "19 bytes", &on_lo, sizeof(on_lo) - 1, 0, -EINVAL, 0 },
		{ "no buffer", nullptr, sizeof(on_lo), 0, -EINVAL, 0 },
		{ "the bound device", &on_lo, sizeof(on_lo), -1, 0, 1 },
		{ "another than the bound device", &elsewhere, sizeof(elsewhere), -1, -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		struct socket *s = nullptr;

		KTEST_ASSERT(t, !sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s));
		s->sk->sk_bound_dev_if = c.bound < 0 ? lo : c.bound;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s, SOL_IPV6, IP6_OPT_PKTINFO,
						reinterpret_cast<char *>(const_cast<struct in6_pktinfo *>(c.pi)), c.len),
			      c.result);
		KTEST_CASE_EQ(t, c.name, inet6_sk(s->sk)->sticky_pktinfo.ipi6_ifindex, c.kept ? lo : 0);
		sock_release(s);
	}

	struct socket *rx = nullptr, *tx = nullptr;
	struct sockaddr_in6 to = {};
	to.sin6_family = AF_INET6;
	to.sin6_port = __builtin_bswap16(5761);
	KTEST_ASSERT(t, !sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &rx) &&
				!kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) &&
				!sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &tx));
	to.sin6_addr = ll;
	char buf[16];
	int len = sizeof(buf);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(tx, SOL_IPV6, IP6_OPT_PKTINFO, buf, &len), -ENOPROTOOPT);
	auto send = [&]() {
		struct msghdr m = {};
		struct kvec v = { const_cast<char *>("sticky"), 6 };

		m.msg_name = &to;
		m.msg_namelen = sizeof(to);
		return kernel_sendmsg(tx, &m, &v, 1, 6);
	};
	KTEST_EXPECT_EQ(t, send(), -EINVAL); /* no link named */
	KTEST_EXPECT_EQ(t, kernel_setsockopt(tx, SOL_IPV6, IP6_OPT_PKTINFO,
					     reinterpret_cast<char *>(const_cast<struct in6_pktinfo *>(&on_lo)),
					     sizeof(on_lo)),
			0);
	KTEST_EXPECT_EQ(t, send(), 6);
	int got = -EAGAIN;
	for (int i = 0; i < 1000 && got == -EAGAIN; i++) {
		struct msghdr m = {};
		struct kvec v = { buf, sizeof(buf) };

		got = kernel_recvmsg(rx, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
		if (got == -EAGAIN)
			msleep(1);
	}
	KTEST_EXPECT_EQ(t, got, 6);
	sock_release(tx);
	sock_release(rx);
}

} // namespace

KTEST_SUITE(ipv6_dgram, KTEST_CASE(connected_sockets_follow_route_changes), KTEST_CASE(connect_refusals),
	    KTEST_CASE(failed_reconnect_leaves_the_socket_unconnected),
	    KTEST_CASE(bind_scopes_and_refusals), KTEST_CASE(ipv4_side_path_mtu_mode),
	    KTEST_CASE(echo_socket_rows), KTEST_CASE(per_device_configuration_tree), KTEST_CASE(route_listings),
	    KTEST_CASE(flow_label_headers_merge_with_the_senders),
	    KTEST_CASE(send_lookup_takes_no_released_label),
	    KTEST_CASE(hop_count_transparent_and_unicast_interface), KTEST_CASE(send_control_messages),
	    KTEST_CASE(out_counters_count_each_packet_once), KTEST_CASE(confirm_refreshes_the_neighbour),
	    KTEST_CASE(raw_sums_protocol_field_and_short_icmp), KTEST_CASE(sticky_packet_information));
