/*
 * ICMP receive by message type, in a namespace of the cases' own: a table
 * of messages to 127.0.0.1 given to the ICMP handler (answered requests,
 * errors quoting a datagram, short or malformed messages, unknown and
 * ignored types) with the counters each moves; fragmentation-needed
 * messages as net.ipv4.ip_no_pmtu_disc weighs them, seen by a connected
 * UDP socket with IP_RECVERR.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/delay.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/udp.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/errqueue.h>
#include <net/raw.h>
#include <uapi/varno/in6.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 HERE = __builtin_bswap32(0x7f000001), PEER = __builtin_bswap32(0x7f000002);

/* An ICMP message from PEER to HERE arriving on the loopback device, routed, its data at the ICMP header. */
struct sk_buff *icmp_message(struct net *net, u8 type, u8 code, __be32 rest, const void *payload, size_t len,
			     bool bad_sum = false)
{
	struct sk_buff *skb = alloc_skb(128 + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_ICMP;
	iph->saddr = PEER;
	iph->daddr = HERE;
	iph->tot_len = __builtin_bswap16((u16)(sizeof(struct iphdr) + sizeof(struct icmphdr) + len));
	ip_send_check(iph);
	skb_set_transport_header(skb, sizeof(struct iphdr));
	auto *ih = reinterpret_cast<struct icmphdr *>(skb_put(skb, sizeof(struct icmphdr)));
	ih->type = type;
	ih->code = code;
	ih->checksum = 0;
	ih->un.gateway = rest;
	if (len)
		memcpy(skb_put(skb, (unsigned int)len), payload, len);
	ih->checksum = ip_compute_csum(ih, (int)(sizeof(*ih) + len));
	if (bad_sum)
		ih->checksum ^= 0x0101;
	skb->dev = net->loopback_dev;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	skb_pull(skb, sizeof(struct iphdr));
	return skb;
}

/*
 * The message given to the ICMP handler with the route a looped-back
 * packet carries (the sender's output route to a local address): 0, or
 * the routing error.
 */
int deliver(struct net *net, struct sk_buff *skb)
{
	struct flowi4 fl4 = {};

	fl4.daddr = HERE;
	fl4.saddr = PEER;
	fl4.flowi4_proto = IPPROTO_ICMP;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return (int)PTR_ERR(rt);
	}
	skb_dst_set(skb, &rt->dst);
	rcu_read_lock();
	icmp_rcv(skb);
	rcu_read_unlock();
	return 0;
}

/* A quoted UDP datagram from HERE:sport to PEER:dport (header, and 8 bytes of transport header). */
struct Quoted {
	struct iphdr ip;
	struct udphdr udp;
};

Quoted quote(u16 sport, u16 dport, u8 ihl = 5)
{
	Quoted q = {};
	q.ip.version = 4;
	q.ip.ihl = ihl;
	q.ip.ttl = 64;
	q.ip.protocol = IPPROTO_UDP;
	q.ip.saddr = HERE;
	q.ip.daddr = PEER;
	q.ip.tot_len = __builtin_bswap16(sizeof(Quoted));
	q.udp.source = __builtin_bswap16(sport);
	q.udp.dest = __builtin_bswap16(dport);
	q.udp.len = __builtin_bswap16(8);
	return q;
}

void messages_by_type(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static u8 ping_data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 }, stamp[12], short_stamp[2], ten[10];
	static const Quoted udp = quote(7500, 7501), bad_ihl = quote(7500, 7501, 4);
	static const struct {
		const char *name;
		u8 type, code;
		const void *payload;
		size_t len;
		bool bad_sum;
		long errors, csum, timeexcd, replies;
	} rows[] = {
		{ "an echo request is answered", ICMP_ECHO, 0, ping_data, sizeof(ping_data), false, 0, 0, 0, 1 },
		{ "a timestamp request is answered", ICMP_TIMESTAMP, 0, stamp, sizeof(stamp), false, 0, 0, 0, 1 },
		{ "a timestamp request without its time", ICMP_TIMESTAMP, 0, short_stamp, sizeof(short_stamp), false, 1,
		  0, 0, 0 },
		{ "a bad checksum", ICMP_ECHO, 0, ping_data, sizeof(ping_data), true, 1, 1, 0, 0 },
		{ "a type beyond the last", 30, 0, ping_data, sizeof(ping_data), false, 1, 0, 0, 0 },
		{ "a router advertisement is let be", 9, 0, ping_data, sizeof(ping_data), false, 0, 0, 0, 0 },
		{ "an address mask request is let be", ICMP_ADDRESS, 0, ping_data, sizeof(ping_data), false, 0, 0, 0,
		  0 },
		{ "time exceeded in transit", ICMP_TIME_EXCEEDED, 0, &udp, sizeof(udp), false, 0, 0, 1, 0 },
		{ "time exceeded in reassembly", ICMP_TIME_EXCEEDED, 1, &udp, sizeof(udp), false, 0, 0, 1, 0 },
		{ "a quoted header shorter than 20 bytes", ICMP_DEST_UNREACH, 3, ten, sizeof(ten), false, 1, 0, 0, 0 },
		{ "a quoted header length below 5", ICMP_PARAMETERPROB, 0, &bad_ihl, sizeof(bad_ihl), false, 1, 0, 0,
		  0 },
		{ "a quoted header without its 8 bytes", ICMP_DEST_UNREACH, 3, &udp, sizeof(struct iphdr), false, 1, 0,
		  0, 0 },
		{ "a redirect shorter than a header", ICMP_REDIRECT, 0, ten, sizeof(ten), false, 1, 0, 0, 0 },
		{ "a redirect", ICMP_REDIRECT, 1, &udp, sizeof(udp), false, 0, 0, 0, 0 },
	};
	/* The quoted datagrams' sender, so that UDP finds whom the errors are about. */
	struct socket *sender = udp_socket(net, HERE, 7500);
	KTEST_ASSERT(t, sender);
	for (const auto &r : rows) {
		const long errors = ICMP_READ_STATS(net, ICMP_MIB_INERRORS), csum = ICMP_READ_STATS(net, ICMP_MIB_CSUMERRORS),
			   timeexcd = ICMP_READ_STATS(net, ICMP_MIB_INTIMEEXCDS),
			   out = ICMP_READ_STATS(net, ICMP_MIB_OUTMSGS), in = ICMP_READ_STATS(net, ICMP_MIB_INMSGS);
		struct sk_buff *skb = icmp_message(net, r.type, r.code, 0, r.payload, r.len, r.bad_sum);

		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, r.name, deliver(net, skb), 0);
		/* This message, and the reply when it came back at once. */
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(net, ICMP_MIB_INMSGS) - in >= 1, true);
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(net, ICMP_MIB_INERRORS) - errors, r.errors);
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(net, ICMP_MIB_CSUMERRORS) - csum, r.csum);
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(net, ICMP_MIB_INTIMEEXCDS) - timeexcd, r.timeexcd);
		/* Replies go out at once; a reply received back is not answered again. */
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(net, ICMP_MIB_OUTMSGS) - out, r.replies);
	}
	sock_release(sender);
}

/* A UDP socket bound to HERE and connected to PEER's port 7600, or nullptr. */
struct socket *udp_connected_to_peer(struct net *net)
{
	struct socket *sock = udp_socket(net, HERE, 0);
	struct sockaddr_in sin = {};

	if (!sock)
		return nullptr;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = PEER;
	sin.sin_port = __builtin_bswap16(7600);
	if (kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0)) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

/* Fragmentation needed quoting the connected socket's datagram, with the MTU 1200: the socket's error, if any. */
void frag_needed_by_setting(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static const struct {
		const char *value;
		bool reported;
	} rows[] = { { "believed", true }, { "never", false }, { "carefully", false }, { "believed again", true } };
	static const int settings[] = { 0, 2, 3, 0 };
	for (size_t i = 0; i < ARRAY_SIZE(rows); i++) {
		struct socket *sock = udp_connected_to_peer(net);
		KTEST_ASSERT(t, sock);
		inet_sk(sock->sk)->recverr = 1;
		inet_sk(sock->sk)->pmtudisc = IP_PMTUDISC_DO;
		net->ipv4.sysctl_ip_no_pmtu_disc = settings[i];
		const Quoted q = quote(inet_sk(sock->sk)->inet_num, 7600);
		struct sk_buff *skb = icmp_message(net, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, __builtin_bswap32(1200),
						   &q, sizeof(q));
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, rows[i].value, deliver(net, skb), 0);
		struct sk_buff *err = skb_dequeue(&sock->sk->sk_error_queue);
		KTEST_CASE_EQ(t, rows[i].value, err != nullptr, rows[i].reported);
		if (err) {
			KTEST_CASE_EQ(t, rows[i].value, SKB_EXT_ERR(err)->ee.ee_errno, (u32)EMSGSIZE);
			KTEST_CASE_EQ(t, rows[i].value, SKB_EXT_ERR(err)->ee.ee_info, 1200u);
			kfree_skb(err);
		}
		sock_release(sock);
	}
	net->ipv4.sysctl_ip_no_pmtu_disc = 0;
}

/* Sets the MTU of net's loopback device; dev_set_mtu's result. */
int set_loopback_mtu(struct net *net, unsigned int mtu)
{
	RtnlGuard g;
	return dev_set_mtu(net->loopback_dev, (int)mtu);
}

/*
 * Fragmentation needed with a silly MTU (below min_pmtu, 552) quoting the
 * connected socket's datagram: the path's MTU goes down to 552, but never
 * up, past that of a device smaller than that.
 */
void frag_needed_with_a_silly_mtu(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int dev_mtu, icmp_mtu, want;
	} rows[] = {
		{ "a sane MTU", 1500, 1200, 1200 },
		{ "a silly MTU", 1500, 100, 552 },
		{ "a silly MTU on a device of 500", 500, 100, 500 },
		{ "an MTU of 0 on a device of 500", 500, 0, 500 },
	};
	for (const auto &r : rows) {
		TestNet tn;
		struct net *net = tn.net();
		KTEST_ASSERT(t, net);
		KTEST_CASE_EQ(t, r.name, set_loopback_mtu(net, r.dev_mtu), 0);
		struct socket *sock = udp_connected_to_peer(net);
		KTEST_ASSERT(t, sock);
		inet_sk(sock->sk)->pmtudisc = IP_PMTUDISC_DO;
		const Quoted q = quote(inet_sk(sock->sk)->inet_num, 7600);
		struct sk_buff *skb = icmp_message(net, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED,
						   __builtin_bswap32(r.icmp_mtu), &q, sizeof(q));
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, r.name, deliver(net, skb), 0);
		struct flowi4 fl4 = {};
		fl4.daddr = PEER;
		fl4.saddr = HERE;
		fl4.flowi4_proto = IPPROTO_UDP;
		struct rtable *rt = ip_route_output_key(net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		KTEST_CASE_EQ(t, r.name, dst_mtu(&rt->dst), r.want);
		ip_rt_put(rt);
		sock_release(sock);
	}
}

/*
 * A port-unreachable error about a 1000-byte datagram quotes as much of it
 * as fits the smaller of 576 bytes and the path's MTU: never more, so that
 * the error itself is not too big for the path.
 */
void errors_quote_what_fits(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int mtu;
		int quoted;
	} rows[] = {
		{ "a large MTU", 65536, 576 - 20 - 8 },
		{ "an MTU below 576", 400, 400 - 20 - 8 },
	};
	for (const auto &r : rows) {
		TestNet tn;
		struct net *net = tn.net();
		KTEST_ASSERT(t, net);
		KTEST_CASE_EQ(t, r.name, set_loopback_mtu(net, r.mtu), 0);
		struct socket *raw, *udp;
		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw) == 0);
		udp = udp_socket(net, HERE, 0);
		KTEST_ASSERT(t, udp);
		static char data[1000];
		memset(data, 'q', sizeof(data));
		KTEST_CASE_EQ(t, r.name, udp_send_bytes(udp, HERE, 9, data, sizeof(data)), (int)sizeof(data));

		static u8 buf[2048];
		int quoted = -1;
		for (int tries = 0; tries < 200 && quoted < 0; tries++) {
			struct msghdr mh = {};
			struct kvec v = { buf, sizeof(buf) };
			int n = kernel_recvmsg(raw, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

			if (n == -EAGAIN) {
				msleep(5);
				continue;
			}
			if (n < 0)
				break;
			const int ihl = (buf[0] & 15) * 4;
			auto *ih = reinterpret_cast<const struct icmphdr *>(buf + ihl);
			if (n >= ihl + 8 && ih->type == ICMP_DEST_UNREACH && ih->code == ICMP_PORT_UNREACH)
				quoted = n - ihl - 8;
		}
		KTEST_CASE_EQ(t, r.name, quoted, r.quoted);
		sock_release(udp);
		sock_release(raw);
	}
}

/* A quoted echo request of identifier id from HERE to PEER. */
struct QuotedEcho {
	struct iphdr ip;
	struct icmphdr icmp;
};

QuotedEcho quote_echo(u16 id)
{
	QuotedEcho q = {};
	q.ip.version = 4;
	q.ip.ihl = 5;
	q.ip.ttl = 64;
	q.ip.protocol = IPPROTO_ICMP;
	q.ip.saddr = HERE;
	q.ip.daddr = PEER;
	q.ip.tot_len = __builtin_bswap16(sizeof(QuotedEcho));
	q.icmp.type = ICMP_ECHO;
	q.icmp.un.echo.id = __builtin_bswap16(id);
	return q;
}

/*
 * Errors about an echo socket's request, with IP_RECVERR: the error each
 * one queues and leaves on the socket. A socket that lets its datagrams be
 * fragmented is told nothing of a smaller path.
 */
void ping_errors_by_type(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
	static const struct {
		const char *name;
		u8 type, code;
		u8 pmtudisc;
		int err; /* 0: nothing reported */
	} rows[] = {
		{ "fragmentation needed", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, IP_PMTUDISC_DO, EMSGSIZE },
		{ "fragmentation needed, fragmenting allowed", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, IP_PMTUDISC_DONT, 0 },
		{ "port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, IP_PMTUDISC_DONT, ECONNREFUSED },
		{ "parameter problem", ICMP_PARAMETERPROB, 0, IP_PMTUDISC_DO, EPROTO },
		{ "time exceeded", ICMP_TIME_EXCEEDED, 0, IP_PMTUDISC_DO, EHOSTUNREACH },
	};
	u16 id = 0x3456;
	for (const auto &r : rows) {
		struct socket *s;
		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s) == 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = __builtin_bswap16(id);
		KTEST_CASE_EQ(t, r.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
		inet_sk(s->sk)->recverr = 1;
		inet_sk(s->sk)->pmtudisc = r.pmtudisc;
		const QuotedEcho q = quote_echo(id);
		struct sk_buff *skb = icmp_message(net, r.type, r.code, __builtin_bswap32(1200), &q, sizeof(q));
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, r.name, deliver(net, skb), 0);
		struct sk_buff *err = skb_dequeue(&s->sk->sk_error_queue);
		KTEST_CASE_EQ(t, r.name, err ? (int)SKB_EXT_ERR(err)->ee.ee_errno : 0, r.err);
		kfree_skb(err);
		KTEST_CASE_EQ(t, r.name, s->sk->sk_err, r.err);
		sock_release(s);
		id++;
	}
}

/*
 * What a raw ICMP socket whose filter drops echo requests is given: the
 * socket still counts as matching (no protocol-unreachable error), types
 * above 31 are never filtered, and a message too short for its header
 * counts as filtered.
 */
void raw_filter_by_type(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	struct socket *raw;
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw) == 0);
	u32 filter = 1U << ICMP_ECHO;
	KTEST_ASSERT(t, kernel_setsockopt(raw, SOL_RAW, ICMP_FILTER, reinterpret_cast<char *>(&filter),
					  sizeof(filter)) == 0);
	static u8 data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	static const struct {
		const char *name;
		u8 type;
		unsigned int icmp_len; /* bytes of the message kept from the ICMP header on */
		bool received;
	} rows[] = {
		{ "an echo request is filtered", ICMP_ECHO, 16, false },
		{ "an echo reply passes", ICMP_ECHOREPLY, 16, true },
		{ "type 40 passes", 40, 16, true },
		{ "an echo reply of 4 bytes", ICMP_ECHOREPLY, 4, false },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = icmp_message(net, r.type, 0, 0, data, sizeof(data));
		KTEST_ASSERT(t, skb);
		skb_trim(skb, r.icmp_len);
		struct flowi4 fl4 = {};
		fl4.daddr = HERE;
		fl4.saddr = PEER;
		fl4.flowi4_proto = IPPROTO_ICMP;
		struct rtable *rt = ip_route_output_key(net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		skb_dst_set(skb, &rt->dst);
		rcu_read_lock();
		KTEST_CASE_EQ(t, r.name, raw_local_deliver(skb, IPPROTO_ICMP), 1);
		rcu_read_unlock();
		kfree_skb(skb);
		static u8 buf[128];
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		const int n = kernel_recvmsg(raw, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
		KTEST_CASE_EQ(t, r.name, n, r.received ? (int)(sizeof(struct iphdr) + r.icmp_len) : -EAGAIN);
	}
	sock_release(raw);
}

/* The link of this file's own (a watch type shared between files breaks the link). */
struct IcmpLink {
	bool sent(struct sk_buff *) { return true; }
};

/*
 * Requests from one namespace to another over a link, answered or not as
 * the receiver's settings say: echo and timestamp requests to the
 * subnet's broadcast address only when broadcasts are not ignored (an
 * ignored one is an input error), echo requests to the host's own address
 * unless every echo request is ignored.
 */
void requests_by_settings(struct ktest *t)
{
	constexpr __be32 A = __builtin_bswap32(0x0a4e0001), B = __builtin_bswap32(0x0a4e0002),
			 BCAST = __builtin_bswap32(0x0a4e00ff);
	LinkPair<IcmpLink> lp("ir4a0", "ir4b0", 0x74, A, B);

	KTEST_ASSERT(t, lp.ok());
	struct net *a = lp.net(0), *b = lp.net(1);
	struct socket *s;
	KTEST_ASSERT(t, sock_create_kern(a, AF_INET, SOCK_RAW, IPPROTO_ICMP, &s) == 0);
	int one = 1;
	KTEST_ASSERT(t, kernel_setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char *>(&one), sizeof(one)) ==
			       0);
	static const struct {
		const char *name;
		u8 type;
		bool to_broadcast;
		int ignore_broadcasts, ignore_all;
		long replies, errors;
	} rows[] = {
		{ "an echo request", ICMP_ECHO, false, 1, 0, 1, 0 },
		{ "an echo request, all ignored", ICMP_ECHO, false, 1, 1, 0, 0 },
		{ "an echo request to the broadcast", ICMP_ECHO, true, 1, 0, 0, 1 },
		{ "an echo request to the broadcast, not ignored", ICMP_ECHO, true, 0, 0, 1, 0 },
		{ "a timestamp request to the broadcast", ICMP_TIMESTAMP, true, 1, 0, 0, 1 },
		{ "a timestamp request to the broadcast, not ignored", ICMP_TIMESTAMP, true, 0, 0, 1, 0 },
	};
	for (const auto &r : rows) {
		b->ipv4.sysctl_icmp_echo_ignore_broadcasts = r.ignore_broadcasts;
		b->ipv4.sysctl_icmp_echo_ignore_all = r.ignore_all;
		u8 msg[20] = {};
		auto *h = reinterpret_cast<struct icmphdr *>(msg);
		h->type = r.type;
		h->un.echo.id = __builtin_bswap16(0x4321);
		h->checksum = ip_compute_csum(msg, sizeof(msg));
		const long in = ICMP_READ_STATS(b, ICMP_MIB_INMSGS), out = ICMP_READ_STATS(b, ICMP_MIB_OUTMSGS),
			   errors = ICMP_READ_STATS(b, ICMP_MIB_INERRORS);
		struct sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = r.to_broadcast ? BCAST : B;
		struct msghdr mh = {};
		struct kvec v = { msg, sizeof(msg) };
		mh.msg_name = &to;
		mh.msg_namelen = sizeof(to);
		KTEST_CASE_EQ(t, r.name, kernel_sendmsg(s, &mh, &v, 1, sizeof(msg)), (int)sizeof(msg));
		/* The answer, if any, leaves while the request is handled. */
		for (int tries = 0; tries < 200 && ICMP_READ_STATS(b, ICMP_MIB_INMSGS) == in; tries++)
			msleep(5);
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(b, ICMP_MIB_INMSGS) - in, 1L);
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(b, ICMP_MIB_OUTMSGS) - out, r.replies);
		KTEST_CASE_EQ(t, r.name, ICMP_READ_STATS(b, ICMP_MIB_INERRORS) - errors, r.errors);
	}
	sock_release(s);
}

/*
 * The system-wide bucket at a rate whose second's worth (rate times 250
 * ticks) passes 32 bits: after the bucket is drained and a second has
 * passed, it refills as any high rate does (the product wrapped to a
 * small number and left the bucket empty for good).
 */
void global_bucket_at_a_high_rate(struct ktest *t)
{
	const int per_sec = sysctl_icmp_msgs_per_sec, burst = sysctl_icmp_msgs_burst;

	sysctl_icmp_msgs_per_sec = 17179870;
	sysctl_icmp_msgs_burst = 50;
	int taken = 0;

	while (taken < 1000 && icmp_global_allow())
		taken++;
	KTEST_EXPECT(t, taken < 1000);
	msleep(1100);
	KTEST_EXPECT(t, icmp_global_allow());
	sysctl_icmp_msgs_per_sec = per_sec;
	sysctl_icmp_msgs_burst = burst;
}

} // namespace

KTEST_SUITE(icmp_rcv, KTEST_CASE(messages_by_type), KTEST_CASE(frag_needed_by_setting), KTEST_CASE(frag_needed_with_a_silly_mtu),
	    KTEST_CASE(errors_quote_what_fits),
	    KTEST_CASE(ping_errors_by_type), KTEST_CASE(raw_filter_by_type),
	    KTEST_CASE(requests_by_settings), KTEST_CASE(global_bucket_at_a_high_rate));
