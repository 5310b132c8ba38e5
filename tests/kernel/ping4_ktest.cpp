/*
 * IPv4 ping sockets over loopback, in a namespace of the case's own: echo
 * requests of several sizes leave with the socket's identifier and a
 * checksum the system computes (whatever the caller's header said), and
 * their replies come back with the data unchanged. Each round trip is
 * counted by type: the request twice on the way out (by the datagram
 * builder, which reads the type from the packet, and by the ping send),
 * once on the way in, and the reply once each way.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/uio.h>
#include <varno/delay.h>
#include <varno/net_namespace.h>
#include <net/inet_sock.h>
#include <net/snmp.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/icmpv6.h>
#include <varno/skbuff.h>
#include <varno/ipv6.h>
#include <net/ipv6.h>
#include <net/ping.h>
#include <net/errqueue.h>
#include "ktest_testnet.h"

namespace {

/* Echo sockets of net open to group 0 alone (the test runs as root). */
void allow_echo_sockets_for_root(struct net *net)
{
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
}

constexpr u16 IDENT = 0x2345;

int ping_send_to(struct socket *s, void *to, int tolen, const void *data, size_t len)
{
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(data), len };

	mh.msg_name = to;
	mh.msg_namelen = tolen;
	return kernel_sendmsg(s, &mh, &v, 1, len);
}

int ping_send(struct socket *s, const void *data, size_t len)
{
	struct sockaddr_in to = {};

	to.sin_family = AF_INET;
	to.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
	return ping_send_to(s, &to, sizeof(to), data, len);
}

/* One message read, waiting up to about a second for it; the sender's address goes to from if given. */
int ping_recv(struct socket *s, void *buf, size_t len, void *from = nullptr, int fromlen = 0)
{
	struct msghdr mh = {};
	struct kvec v = { buf, len };
	int got = -EAGAIN;

	mh.msg_name = from;
	mh.msg_namelen = fromlen;
	for (int tries = 0; tries < 200 && got == -EAGAIN; tries++) {
		got = kernel_recvmsg(s, &mh, &v, 1, len, MSG_DONTWAIT);
		if (got == -EAGAIN)
			msleep(5);
	}
	return got;
}

/* The namespace's count of ICMP messages of a type sent (out) or received. */
long icmp_msgs(struct net *net, unsigned int type, bool out)
{
	return (long)SNMP_READ_STATS(net->ipv4.icmpmsg_statistics, (out ? 256 : 0) + type);
}

/* Echo requests of several sizes: each reply carries the socket's identifier, the sequence and the data. */
void echo_round_trips(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);

	struct socket *s;
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s) == 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = __builtin_bswap16(IDENT);
	KTEST_ASSERT(t, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0);

	static const struct {
		const char *name;
		size_t data; /* bytes after the 8-byte header */
	} rows[] = {
		{ "header only", 0 }, { "one byte", 1 }, { "odd length", 57 }, { "several pages", 9001 },
	};
	const size_t max = 8 + 9001;
	auto *out = static_cast<u8 *>(kmalloc(max, GFP_KERNEL));
	auto *in = static_cast<u8 *>(kmalloc(max + 64, GFP_KERNEL));
	KTEST_ASSERT(t, out && in);
	u16 seq = 1;
	for (const auto &r : rows) {
		auto *h = reinterpret_cast<struct icmphdr *>(out);

		memset(h, 0, sizeof(*h));
		h->type = ICMP_ECHO;
		/* What the caller puts here is not what leaves: identifier and checksum are the system's. */
		h->un.echo.id = __builtin_bswap16(0x7777);
		h->checksum = 0xBEEF;
		h->un.echo.sequence = __builtin_bswap16(seq);
		for (size_t i = 0; i < r.data; i++)
			out[8 + i] = (u8)(i * 13 + seq);
		const long before[4] = { icmp_msgs(net, ICMP_ECHO, true), icmp_msgs(net, ICMP_ECHO, false),
					 icmp_msgs(net, ICMP_ECHOREPLY, true), icmp_msgs(net, ICMP_ECHOREPLY, false) };
		const long out_msgs = (long)SNMP_READ_STATS(net->ipv4.icmp_statistics, ICMP_MIB_OUTMSGS);
		KTEST_CASE_EQ(t, r.name, ping_send(s, out, 8 + r.data), (int)(8 + r.data));
		const int got = ping_recv(s, in, max + 64);
		KTEST_CASE_EQ(t, r.name, got, (int)(8 + r.data));
		if (got == (int)(8 + r.data)) {
			auto *rh = reinterpret_cast<struct icmphdr *>(in);

			KTEST_CASE_EQ(t, r.name, (int)rh->type, ICMP_ECHOREPLY);
			KTEST_CASE_EQ(t, r.name, __builtin_bswap16(rh->un.echo.id), IDENT);
			KTEST_CASE_EQ(t, r.name, __builtin_bswap16(rh->un.echo.sequence), seq);
			KTEST_CASE_EQ(t, r.name, memcmp(in + 8, out + 8, r.data), 0);
			KTEST_CASE_EQ(t, r.name, icmp_msgs(net, ICMP_ECHO, true) - before[0], 2L);
			KTEST_CASE_EQ(t, r.name, icmp_msgs(net, ICMP_ECHO, false) - before[1], 1L);
			KTEST_CASE_EQ(t, r.name, icmp_msgs(net, ICMP_ECHOREPLY, true) - before[2], 1L);
			KTEST_CASE_EQ(t, r.name, icmp_msgs(net, ICMP_ECHOREPLY, false) - before[3], 1L);
			KTEST_CASE_EQ(t, r.name,
				      (long)SNMP_READ_STATS(net->ipv4.icmp_statistics, ICMP_MIB_OUTMSGS) - out_msgs, 3L);
		}
		seq++;
	}
	kfree(out);
	kfree(in);
	sock_release(s);
}

/*
 * Where a send is routed: a destination no route leads to fails and is
 * counted as such; with a loose source route set on the socket, the send
 * goes to the route's first hop (this host) and a destination of 0.0.0.0,
 * which the route has no slot for, is refused.
 */
void send_routing(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);

	/* A no-operation, then a loose source route through 127.0.0.1 alone. */
	static const u8 lsrr[8] = { 1, 0x83, 7, 4, 127, 0, 0, 1 };
	static const struct {
		const char *name;
		bool source_route;
		u32 daddr; /* host order */
		int want;  /* 0: the whole request is sent */
		long noroutes;
	} rows[] = {
		{ "no route", false, 0xC0000201, -ENETUNREACH, 1 },
		{ "source route to 0.0.0.0", true, 0, -EINVAL, 0 },
		{ "source route through this host", true, 0xC0000201, 0, 0 },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s) == 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		KTEST_CASE_EQ(t, r.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
		if (r.source_route)
			KTEST_CASE_EQ(t, r.name,
				      kernel_setsockopt(s, SOL_IP, IP_OPTIONS,
							reinterpret_cast<char *>(const_cast<u8 *>(lsrr)), sizeof(lsrr)),
				      0);
		struct icmphdr h = {};
		h.type = ICMP_ECHO;
		struct sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = __builtin_bswap32(r.daddr);
		struct msghdr mh = {};
		struct kvec v = { &h, sizeof(h) };
		mh.msg_name = &to;
		mh.msg_namelen = sizeof(to);
		const long before = (long)IP_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES);
		KTEST_CASE_EQ(t, r.name, kernel_sendmsg(s, &mh, &v, 1, sizeof(h)), r.want ? r.want : (int)sizeof(h));
		KTEST_CASE_EQ(t, r.name,
			      (long)IP_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES) - before, r.noroutes);
		sock_release(s);
	}
}

/*
 * Sharing an identifier: a second bind of it succeeds only when both
 * sockets set SO_REUSEADDR; once both are closed the identifier is free
 * for anyone.
 */
void shared_identifiers(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);
	static const struct {
		const char *name;
		bool first_reuse, second_reuse;
		int second; /* the second bind's result */
	} rows[] = {
		{ "both share", true, true, 0 },
		{ "only the first shares", true, false, -EADDRINUSE },
		{ "only the second shares", false, true, -EADDRINUSE },
		{ "neither shares", false, false, -EADDRINUSE },
	};
	for (const auto &r : rows) {
		struct socket *s[2];
		const bool reuse[2] = { r.first_reuse, r.second_reuse };
		int got[2];

		for (int i = 0; i < 2; i++) {
			KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s[i]) == 0);
			int one = reuse[i] ? 1 : 0;
			KTEST_CASE_EQ(t, r.name,
				      kernel_setsockopt(s[i], SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&one),
							sizeof(one)),
				      0);
			struct sockaddr_in a = {};
			a.sin_family = AF_INET;
			a.sin_port = __builtin_bswap16(IDENT);
			got[i] = kernel_bind(s[i], reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
		}
		KTEST_CASE_EQ(t, r.name, got[0], 0);
		KTEST_CASE_EQ(t, r.name, got[1], r.second);
		sock_release(s[0]);
		sock_release(s[1]);
		struct socket *later;
		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &later) == 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = __builtin_bswap16(IDENT);
		KTEST_CASE_EQ(t, r.name, kernel_bind(later, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
		sock_release(later);
	}
}

/*
 * A port-unreachable error quoting a request of identifier id, as the
 * family's ICMP hands it to the echo sockets: arrived on loopback, its
 * data at the quoted header, the error's header as transport header.
 */
struct sk_buff *echo_error(struct net *net, bool v6, u16 id, int *quoted_header_len)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	const int ip_len = v6 ? (int)sizeof(struct ipv6hdr) : (int)sizeof(struct iphdr);
	for (int level = 0; level < 2; level++) {
		if (v6) {
			auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
			memset(h, 0, sizeof(*h));
			h->version = 6;
			h->nexthdr = IPPROTO_ICMPV6;
			h->hop_limit = 64;
			h->saddr.s6_addr[15] = 1;
			h->daddr.s6_addr[15] = 1;
			h->payload_len = __builtin_bswap16(level ? 8 : 8 + sizeof(struct ipv6hdr) + 8);
		} else {
			auto *h = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
			memset(h, 0, sizeof(*h));
			h->version = 4;
			h->ihl = 5;
			h->ttl = 64;
			h->protocol = IPPROTO_ICMP;
			h->saddr = h->daddr = __builtin_bswap32(0x7f000001);
			h->tot_len = __builtin_bswap16((u16)(level ? 28 : 56));
		}
		if (!level)
			skb_set_transport_header(skb, ip_len);
		auto *ih = reinterpret_cast<struct icmphdr *>(skb_put(skb, sizeof(struct icmphdr)));
		memset(ih, 0, sizeof(*ih));
		if (level) {
			ih->type = v6 ? ICMPV6_ECHO_REQUEST : ICMP_ECHO;
			ih->un.echo.id = __builtin_bswap16(id);
		} else {
			ih->type = v6 ? ICMPV6_DEST_UNREACH : ICMP_DEST_UNREACH;
			ih->code = v6 ? ICMPV6_PORT_UNREACH : ICMP_PORT_UNREACH;
		}
	}
	skb->dev = net->loopback_dev;
	if (v6)
		IP6CB(skb)->iif = net->loopback_dev->ifindex;
	skb_pull(skb, (unsigned int)(ip_len + 8));
	*quoted_header_len = ip_len;
	return skb;
}

/*
 * Errors about a request reach the socket that sent it, also when the
 * socket is kept to the interface they arrive on (SO_BINDTODEVICE).
 */
void errors_reach_bound_sockets(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);
	static const struct {
		const char *name;
		bool v6, bound;
	} rows[] = {
		{ "IPv4", false, false },
		{ "IPv4, kept to lo", false, true },
		{ "IPv6", true, false },
		{ "IPv6, kept to lo", true, true },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, r.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM,
						 r.v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP, &s) == 0);
		if (r.bound) {
			char lo[] = "lo";
			KTEST_CASE_EQ(t, r.name, kernel_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof(lo)), 0);
		}
		struct sockaddr_in6 a = {}; /* the port lies at the same place in both forms */
		a.sin6_family = r.v6 ? AF_INET6 : AF_INET;
		a.sin6_port = __builtin_bswap16(IDENT);
		KTEST_CASE_EQ(t, r.name,
			      kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a),
					  r.v6 ? (int)sizeof(struct sockaddr_in6) : (int)sizeof(struct sockaddr_in)),
			      0);
		if (r.v6)
			inet6_sk(s->sk)->recverr = 1;
		else
			inet_sk(s->sk)->recverr = 1;
		int offset = 0;
		struct sk_buff *skb = echo_error(net, r.v6, IDENT, &offset);
		KTEST_ASSERT(t, skb);
		rcu_read_lock();
		ping_err(skb, offset, 0);
		rcu_read_unlock();
		kfree_skb(skb);
		struct sk_buff *err = skb_dequeue(&s->sk->sk_error_queue);
		KTEST_CASE_EQ(t, r.name, err ? (int)SKB_EXT_ERR(err)->ee.ee_errno : 0, ECONNREFUSED);
		kfree_skb(err);
		sock_release(s);
	}
}

/*
 * The addresses an echo socket may bind with IP_FREEBIND: any unicast one,
 * local or not, but never a broadcast or multicast address, which no
 * request could come from.
 */
void freebind_addresses(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);
	static const struct {
		const char *name;
		u32 addr; /* host order */
		int want;
	} rows[] = {
		{ "this host", 0x7f000001, 0 },
		{ "another host", 0xc0000201, 0 },
		{ "the limited broadcast", 0xffffffff, -EADDRNOTAVAIL },
		{ "a multicast group", 0xe0000001, -EADDRNOTAVAIL },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s) == 0);
		int one = 1;
		KTEST_CASE_EQ(t, r.name,
			      kernel_setsockopt(s, SOL_IP, IP_FREEBIND, reinterpret_cast<char *>(&one), sizeof(one)), 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = __builtin_bswap32(r.addr);
		KTEST_CASE_EQ(t, r.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), r.want);
		sock_release(s);
	}
}

/*
 * A failed bind of an IPv6 echo socket to a link-local address leaves the
 * socket on the interface it had (none): the scope it named is not kept.
 */
void failed_binds_keep_the_interface(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);
	static const struct {
		const char *name;
		bool bound_before; /* bound to the wildcard address first */
		int want;
	} rows[] = {
		{ "an address the interface lacks", false, -EADDRNOTAVAIL },
		{ "a socket bound already", true, -EADDRNOTAVAIL },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &s) == 0);
		struct sockaddr_in6 a = {};
		a.sin6_family = AF_INET6;
		if (r.bound_before)
			KTEST_CASE_EQ(t, r.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
		a.sin6_addr.s6_addr[0] = 0xfe;
		a.sin6_addr.s6_addr[1] = 0x80;
		a.sin6_addr.s6_addr[15] = 0x77;
		a.sin6_scope_id = (u32)net->loopback_dev->ifindex;
		KTEST_CASE_EQ(t, r.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), r.want);
		KTEST_CASE_EQ(t, r.name, s->sk->sk_bound_dev_if, 0);
		sock_release(s);
	}
}

/*
 * The addresses an IPv6 echo socket may bind: a scope naming no interface
 * is ENODEV, an address of no interface here is refused unless the
 * namespace allows non-local IPv6 binds, groups and IPv4-mapped addresses
 * never. Every IPv6 echo socket is IPv6-only.
 */
void ipv6_bind_addresses(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);
	static const struct {
		const char *name;
		struct in6_addr addr;
		u32 scope; /* 0: none; 1: the loopback device */
		int nonlocal_bind;
		int want;
	} rows[] = {
		{ "the loopback address", A6(0, 0, 0, 0, 0, 0, 0, 1), 0, 0, 0 },
		{ "link-local, a scope of no interface", A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77), 9999, 0, -ENODEV },
		{ "link-local, not on the interface", A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77), 1, 0, -EADDRNOTAVAIL },
		{ "an address of no interface here", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 0, 0, -EADDRNOTAVAIL },
		{ "the same with non-local binds allowed", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 0, 1, 0 },
		{ "a multicast group", A6(0xff02, 0, 0, 0, 0, 0, 0, 1), 0, 1, -EINVAL },
		{ "an IPv4-mapped address", A6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), 0, 1, -EINVAL },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &s) == 0);
		KTEST_CASE_EQ(t, r.name, (int)s->sk->sk_ipv6only, 1);
		net->ipv6.sysctl_ip_nonlocal_bind = r.nonlocal_bind;
		struct sockaddr_in6 a = {};
		a.sin6_family = AF_INET6;
		a.sin6_addr = r.addr;
		a.sin6_scope_id = r.scope == 1 ? (u32)net->loopback_dev->ifindex : r.scope;
		KTEST_CASE_EQ(t, r.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), r.want);
		net->ipv6.sysctl_ip_nonlocal_bind = 0;
		sock_release(s);
	}
}

/*
 * The sender named by an IPv6 echo socket's read carries the reply's flow
 * information (traffic class and label) when the socket sends flow labels
 * itself, and none otherwise. The loopback answer keeps the request's class
 * (its label is the answer's own).
 */
void ipv6_reply_flow_information(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	allow_echo_sockets_for_root(net);
	static const struct {
		const char *name;
		int sndflow;
		bool flowinfo; /* the reply's class (and whatever label it has) is reported */
	} rows[] = {
		{ "a socket without flow labels", 0, false },
		{ "a socket that sends flow labels", 1, true },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &s) == 0);
		int tclass = 0x28;
		KTEST_CASE_EQ(t, r.name,
			      kernel_setsockopt(s, SOL_IPV6, IP6_OPT_TCLASS, reinterpret_cast<char *>(&tclass),
						sizeof(tclass)),
			      0);
		int sndflow = r.sndflow;
		KTEST_CASE_EQ(t, r.name,
			      kernel_setsockopt(s, SOL_IPV6, IP6_OPT_FLOWINFO_SEND, reinterpret_cast<char *>(&sndflow),
						sizeof(sndflow)),
			      0);
		struct sockaddr_in6 to = {};
		to.sin6_family = AF_INET6;
		to.sin6_addr = A6(0, 0, 0, 0, 0, 0, 0, 1);
		u8 req[8] = { ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 0, 0, 1 };
		KTEST_CASE_EQ(t, r.name, ping_send_to(s, &to, sizeof(to), req, sizeof(req)), (int)sizeof(req));
		u8 reply[64];
		struct sockaddr_in6 from = {};
		const int got = ping_recv(s, reply, sizeof(reply), &from, sizeof(from));
		KTEST_CASE_EQ(t, r.name, got, (int)sizeof(req));
		KTEST_CASE_EQ(t, r.name, (int)reply[0], ICMPV6_ECHO_REPLY);
		const u32 flowinfo = __builtin_bswap32(from.sin6_flowinfo);

		if (r.flowinfo)
			KTEST_CASE_EQ(t, r.name, flowinfo >> 20, 0x28U);
		else
			KTEST_CASE_EQ(t, r.name, flowinfo, 0U);
		sock_release(s);
	}
}

} // namespace

KTEST_SUITE(ping4, KTEST_CASE(echo_round_trips), KTEST_CASE(send_routing),
	    KTEST_CASE(shared_identifiers),
	    KTEST_CASE(errors_reach_bound_sockets),
	    KTEST_CASE(freebind_addresses),
	    KTEST_CASE(failed_binds_keep_the_interface),
	    KTEST_CASE(ipv6_bind_addresses), KTEST_CASE(ipv6_reply_flow_information));
