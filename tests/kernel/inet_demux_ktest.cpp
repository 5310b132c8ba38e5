/*
 * Early demultiplexing of received IPv4 packets, before their route lookup:
 * a table of packets for a loopback TCP connection and for connected and
 * unconnected UDP sockets, each given to its protocol's early handler,
 * which attaches the socket (TCP: with the connection's cached input route
 * when it came in on the same interface) or nothing; then traffic both ways
 * with the setting on and off, the packet's socket reference given back.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/string.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/tcp.h>
#include <varno/inet_hashtables.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/dst.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 LO = __builtin_bswap32(0x7f000001);

/* A listener, a client and the accepted end over 127.0.0.1 in net. */
struct Conn {
	struct socket *l = nullptr, *c = nullptr, *a = nullptr;
	u16 port = 0;

	explicit Conn(struct net *net)
	{
		struct sockaddr_in sin = {};
		int len = sizeof(sin);

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = LO;
		if (sock_create_kern(net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &l) ||
		    sock_create_kern(net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &c) ||
		    kernel_bind(l, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) || kernel_listen(l, 4) ||
		    kernel_getsockname(l, reinterpret_cast<struct sockaddr *>(&sin), &len) ||
		    kernel_connect(c, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) ||
		    kernel_accept(l, &a, 0)) {
			a = nullptr;
			return;
		}
		port = __builtin_bswap16(sin.sin_port);
	}
	~Conn()
	{
		struct socket *socks[] = { a, c, l };

		for (auto *s : socks)
			if (s)
				sock_release(s);
	}
	Conn(const Conn &) = delete;
	Conn &operator=(const Conn &) = delete;
	u16 cport() const { return inet_sk(c->sk)->inet_num; }
};

/* A received IPv4 packet of protocol proto from sport to dport over lo, data at the network header. */
struct sk_buff *received(struct net *net, u8 proto, u16 sport, u16 dport, u8 doff = 5)
{
	const unsigned int thlen = proto == IPPROTO_TCP ? sizeof(struct tcphdr) : sizeof(struct udphdr);
	struct sk_buff *skb = alloc_skb(64 + sizeof(struct iphdr) + thlen, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = proto;
	iph->saddr = LO;
	iph->daddr = LO;
	iph->tot_len = __builtin_bswap16((u16)(sizeof(*iph) + thlen));
	skb->transport_header = (u16)(skb->network_header + sizeof(*iph));
	u8 *th = static_cast<u8 *>(skb_put(skb, thlen));
	memset(th, 0, thlen);
	th[0] = (u8)(sport >> 8);
	th[1] = (u8)sport;
	th[2] = (u8)(dport >> 8);
	th[3] = (u8)dport;
	if (proto == IPPROTO_TCP)
		th[12] = (u8)(doff << 4);
	else
		th[5] = (u8)thlen;
	skb->pkt_type = PACKET_HOST;
	skb->dev = net->loopback_dev;
	skb->skb_iif = net->loopback_dev->ifindex;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	return skb;
}

/* Each packet given to its protocol's early handler: the socket (and route) it attaches, or none. */
void early_handlers_attach_their_socket(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	Conn conn(net);
	KTEST_ASSERT(t, conn.a);
	/* One exchange each way, so both ends have their input route cached. */
	char b;
	struct kvec v = { &b, 1 };
	struct msghdr m = {};
	KTEST_ASSERT(t, kernel_sendmsg(conn.c, &m, &v, 1, 1) == 1);
	KTEST_ASSERT(t, kernel_recvmsg(conn.a, &m, &v, 1, 1, 0) == 1);
	KTEST_ASSERT(t, kernel_sendmsg(conn.a, &m, &v, 1, 1) == 1);
	KTEST_ASSERT(t, kernel_recvmsg(conn.c, &m, &v, 1, 1, 0) == 1);

	struct socket *ucon = udp_socket(net, LO, 0), *uwild = udp_socket(net, 0, 0), *upeer = udp_socket(net, LO, 0);
	KTEST_ASSERT(t, ucon && uwild && upeer);
	const u16 ucon_port = inet_sk(ucon->sk)->inet_num, uwild_port = inet_sk(uwild->sk)->inet_num,
		  upeer_port = inet_sk(upeer->sk)->inet_num;
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = LO;
	to.sin_port = __builtin_bswap16(upeer_port);
	KTEST_ASSERT(t, kernel_connect(ucon, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0) == 0);

	const struct {
		const char *what;
		u8 proto;
		u16 sport, dport;
		u8 doff;
		bool other_iif;
		struct sock *want;
		bool want_dst;
	} cases[] = {
		{ "segment to the accepted end", IPPROTO_TCP, conn.cport(), conn.port, 5, false, conn.a->sk, true },
		{ "segment to the client", IPPROTO_TCP, conn.port, conn.cport(), 5, false, conn.c->sk, true },
		{ "segment from another interface", IPPROTO_TCP, conn.cport(), conn.port, 5, true, conn.a->sk, false },
		{ "segment for the listener only", IPPROTO_TCP, 40000, conn.port, 5, false, nullptr, false },
		{ "segment with a short data offset", IPPROTO_TCP, conn.cport(), conn.port, 4, false, nullptr, false },
		{ "datagram from the connected peer", IPPROTO_UDP, upeer_port, ucon_port, 0, false, ucon->sk, false },
		{ "datagram from another port", IPPROTO_UDP, (u16)(upeer_port ^ 1), ucon_port, 0, false, nullptr,
		  false },
		{ "datagram to an unconnected socket", IPPROTO_UDP, upeer_port, uwild_port, 0, false, nullptr, false },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = received(net, c.proto, c.sport, c.dport, c.doff);

		KTEST_CASE_EQ(t, c.what, skb != nullptr, true);
		if (!skb)
			continue;
		if (c.other_iif)
			skb->skb_iif = net->loopback_dev->ifindex + 1000;
		const int refs = c.want ? atomic_read(&c.want->sk_refcnt) : 0;

		local_bh_disable();
		if (c.proto == IPPROTO_TCP)
			tcp_v4_early_demux(skb);
		else
			udp_v4_early_demux(skb);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.what, (unsigned long)skb->sk, (unsigned long)c.want);
		if (c.want) {
			/* The packet holds a reference of its own; freeing it gives the reference back. */
			KTEST_CASE_EQ(t, c.what, atomic_read(&c.want->sk_refcnt), refs + 1);
			KTEST_CASE_EQ(t, c.what, (unsigned long)skb_dst(skb),
				      c.want_dst ? (unsigned long)c.want->sk_rx_dst : 0UL);
		} else {
			KTEST_CASE_EQ(t, c.what, (unsigned long)skb_dst(skb), 0UL);
		}
		kfree_skb(skb);
		if (c.want)
			KTEST_CASE_EQ(t, c.what, atomic_read(&c.want->sk_refcnt), refs);
	}
	sock_release(ucon);
	sock_release(uwild);
	sock_release(upeer);
}

/* Connections and datagrams work alike with the setting on and off; the setting is put back. */
void traffic_with_and_without_early_demux(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const int saved = net->ipv4.sysctl_ip_early_demux;

	static const int settings[] = { 1, 0 };

	for (int on : settings) {
		const char *what = on ? "on" : "off";

		WRITE_ONCE(net->ipv4.sysctl_ip_early_demux, on);
		Conn conn(net);
		KTEST_CASE_EQ(t, what, conn.a != nullptr, true);
		if (!conn.a)
			continue;
		char out[3000], in[3000];
		for (unsigned int i = 0; i < sizeof(out); i++)
			out[i] = (char)(i * 13 + on);
		for (int round = 0; round < 20; round++) {
			struct kvec v = { out, sizeof(out) };
			struct msghdr m = {};
			size_t got = 0;

			KTEST_CASE_EQ(t, what, kernel_sendmsg(round & 1 ? conn.a : conn.c, &m, &v, 1, sizeof(out)),
				      (int)sizeof(out));
			while (got < sizeof(in)) {
				struct kvec r = { in + got, sizeof(in) - got };
				struct msghdr rm = {};
				int n = kernel_recvmsg(round & 1 ? conn.c : conn.a, &rm, &r, 1, sizeof(in) - got, 0);

				if (n <= 0)
					break;
				got += (size_t)n;
			}
			KTEST_CASE_EQ(t, what, got, sizeof(in));
			KTEST_CASE_EQ(t, what, memcmp(in, out, sizeof(in)), 0);
		}
		struct socket *u1 = udp_socket(net, LO, 0), *u2 = udp_socket(net, LO, 0);
		KTEST_CASE_EQ(t, what, u1 && u2, true);
		if (u1 && u2) {
			struct sockaddr_in to = {};
			to.sin_family = AF_INET;
			to.sin_addr.s_addr = LO;
			to.sin_port = __builtin_bswap16(inet_sk(u1->sk)->inet_num);
			KTEST_CASE_EQ(t, what, kernel_connect(u2, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0),
				      0);
			to.sin_port = __builtin_bswap16(inet_sk(u2->sk)->inet_num);
			KTEST_CASE_EQ(t, what, kernel_connect(u1, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0),
				      0);
			char buf[8];
			struct kvec v = { const_cast<char *>("ping"), 4 }, r = { buf, sizeof(buf) };
			struct msghdr m = {}, rm = {};
			KTEST_CASE_EQ(t, what, kernel_sendmsg(u1, &m, &v, 1, 4), 4);
			KTEST_CASE_EQ(t, what, kernel_recvmsg(u2, &rm, &r, 1, sizeof(buf), MSG_DONTWAIT), 4);
		}
		if (u1)
			sock_release(u1);
		if (u2)
			sock_release(u2);
	}
	WRITE_ONCE(net->ipv4.sysctl_ip_early_demux, saved);
}

} // namespace

KTEST_SUITE(inet_demux, KTEST_CASE(early_handlers_attach_their_socket),
	    KTEST_CASE(traffic_with_and_without_early_demux));
