/*
 * UDP socket options and tunnel helpers: UDP_NO_CHECK6_TX and _RX set and
 * read back (any non-zero value is on), an encapsulation socket's teardown
 * hook run when the socket is destroyed (and not for a plain socket), and
 * the checksum set-up of a tunnel's outer UDP header for each state of the
 * packet's checksum (none wanted, to be completed by offload, around a
 * pending inner checksum); and the original-destination and checksum
 * receive control messages built from a packet.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <uapi/varno/udp.h>
#include <net/udp.h>
#include <net/ip.h>
#include <net/xfrm.h>
#include <net/snmp.h>
#include <varno/filter.h>
#include <varno/delay.h>
#include <varno/ipv6.h>
#include <varno/seqlock.h>
#include <varno/uidgid.h>
#include <net/ipv6.h>
#include "ktest_testnet.h"
#include "ktest_user_page.h"

namespace {

int set_opt(struct socket *sock, int name, int val)
{
	ktest_user::KernelAccess ka;
	return kernel_setsockopt(sock, SOL_UDP, name, reinterpret_cast<char *>(&val), sizeof(val));
}

int get_opt(struct socket *sock, int name)
{
	ktest_user::KernelAccess ka;
	int val = -1, len = sizeof(val);
	int err = kernel_getsockopt(sock, SOL_UDP, name, reinterpret_cast<char *>(&val), &len);
	return err ? err : val;
}

void no_check6_options(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *sock = udp_socket(tn.net(), 0, 0);
	KTEST_ASSERT(t, sock);
	static const struct {
		const char *name;
		int opt, value, reads;
	} rows[] = {
		{ "tx off by default", UDP_NO_CHECK6_TX, -1, 0 },
		{ "rx off by default", UDP_NO_CHECK6_RX, -1, 0 },
		{ "tx on", UDP_NO_CHECK6_TX, 1, 1 },
		{ "rx on by any non-zero value", UDP_NO_CHECK6_RX, 7, 1 },
		{ "tx off again", UDP_NO_CHECK6_TX, 0, 0 },
	};
	for (const auto &r : rows) {
		if (r.value >= 0)
			KTEST_CASE_EQ(t, r.name, set_opt(sock, r.opt, r.value), 0);
		KTEST_CASE_EQ(t, r.name, get_opt(sock, r.opt), r.reads);
	}
	/* Each is its own bit. */
	KTEST_EXPECT_EQ(t, get_opt(sock, UDP_NO_CHECK6_RX), 1);
	sock_release(sock);
}

/*
 * The checksum options of an IPv6 socket, set and read back there: a
 * datagram sent without a checksum (UDP_NO_CHECK6_TX) reaches only
 * a socket with UDP_NO_CHECK6_RX; without it, and without a socket at all,
 * it is a checksum error, with no port unreachable for the missing socket.
 */
void no_check6_rx_takes_datagrams_without_a_sum(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		bool socket, rx;
		int got;
		unsigned long csum_errors;
	} rows[] = {
		{ "socket without the option", true, false, -EAGAIN, 1 },
		{ "socket with the option", true, true, 3, 0 },
		{ "no socket", false, false, -EAGAIN, 1 },
	};
	constexpr u16 PORT = 5723;
	for (const auto &r : rows) {
		struct socket *tx = nullptr, *rx = nullptr;
		struct sockaddr_in6 to = {};

		to.sin6_family = AF_INET6;
		to.sin6_port = __builtin_bswap16(PORT);
		to.sin6_addr.s6_addr[15] = 1;
		KTEST_CASE_EQ(t, r.name, sock_create_kern(tn.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &tx), 0);
		if (!tx)
			continue;
		if (r.socket) {
			KTEST_CASE_EQ(t, r.name, sock_create_kern(tn.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &rx), 0);
			if (!rx) {
				sock_release(tx);
				continue;
			}
			KTEST_CASE_EQ(t, r.name, kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)), 0);
			KTEST_CASE_EQ(t, r.name, set_opt(rx, UDP_NO_CHECK6_RX, r.rx), 0);
			KTEST_CASE_EQ(t, r.name, get_opt(rx, UDP_NO_CHECK6_RX), (int)r.rx);
		}
		KTEST_CASE_EQ(t, r.name, set_opt(tx, UDP_NO_CHECK6_TX, 1), 0);
		KTEST_CASE_EQ(t, r.name, get_opt(tx, UDP_NO_CHECK6_TX), 1);
		const unsigned long csum_errors = UDP6_READ_STATS(tn.net(), UDP_MIB_CSUMERRORS);
		const unsigned long noports = UDP6_READ_STATS(tn.net(), UDP_MIB_NOPORTS);
		struct msghdr mh = {};
		struct kvec v = { const_cast<char *>("abc"), 3 };

		mh.msg_name = &to;
		mh.msg_namelen = sizeof(to);
		KTEST_CASE_EQ(t, r.name, kernel_sendmsg(tx, &mh, &v, 1, 3), 3);
		int got = -EAGAIN;
		char in[8];
		for (int i = 0; rx && i < (r.got < 0 ? 50 : 1000) && got == -EAGAIN; i++) {
			struct msghdr rm = {};
			struct kvec rv = { in, sizeof(in) };

			got = kernel_recvmsg(rx, &rm, &rv, 1, sizeof(in), MSG_DONTWAIT);
			if (got == -EAGAIN)
				msleep(1);
		}
		if (!rx)
			msleep(20);
		KTEST_CASE_EQ(t, r.name, got, r.got);
		if (got == 3)
			KTEST_CASE_EQ(t, r.name, memcmp(in, "abc", 3), 0);
		KTEST_CASE_EQ(t, r.name, UDP6_READ_STATS(tn.net(), UDP_MIB_CSUMERRORS) - csum_errors, r.csum_errors);
		KTEST_CASE_EQ(t, r.name, UDP6_READ_STATS(tn.net(), UDP_MIB_NOPORTS) - noports, 0UL);
		if (rx)
			sock_release(rx);
		sock_release(tx);
	}
}

atomic_t destroyed;
struct sock *destroyed_sk;

void note_destroy(struct sock *sk)
{
	destroyed_sk = sk;
	atomic_inc(&destroyed);
}

void encap_destroy_runs_at_close(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		u8 encap_type;
		int calls;
	} rows[] = { { "an encapsulation socket", UDP_ENCAP_L2TPINUDP, 1 }, { "a plain socket", 0, 0 } };
	for (const auto &r : rows) {
		struct socket *sock = udp_socket(tn.net(), 0, 0);
		KTEST_ASSERT(t, sock);
		if (r.encap_type)
			KTEST_CASE_EQ(t, r.name, set_opt(sock, UDP_ENCAP, r.encap_type), 0);
		struct sock *sk = sock->sk;
		udp_sk(sk)->encap_destroy = note_destroy;
		atomic_set(&destroyed, 0);
		destroyed_sk = nullptr;
		sock_release(sock);
		KTEST_CASE_EQ(t, r.name, atomic_read(&destroyed), r.calls);
		if (r.calls)
			KTEST_CASE_EQ(t, r.name, destroyed_sk == sk, true);
	}
}

/* An outer IPv4 and UDP header (and 8 bytes of payload) for udp_set_csum, the transport header set. */
struct sk_buff *outer_packet()
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	memset(skb_put(skb, 20), 0, 20);
	skb_set_transport_header(skb, 20);
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, sizeof(struct udphdr)));
	uh->source = __builtin_bswap16(4789);
	uh->dest = __builtin_bswap16(4789);
	uh->len = __builtin_bswap16(16);
	uh->check = 0x1234;
	memset(skb_put(skb, 8), 0xab, 8);
	return skb;
}

void outer_checksums(struct ktest *t)
{
	const __be32 src = __builtin_bswap32(0x0a000001), dst = __builtin_bswap32(0x0a000002);

	/* No checksum asked for: the field is 0. */
	struct sk_buff *skb = outer_packet();
	KTEST_ASSERT(t, skb);
	udp_set_csum(true, skb, src, dst, 16);
	KTEST_EXPECT_EQ(t, udp_hdr(skb)->check, 0);
	kfree_skb(skb);

	/* A plain packet is handed to offload: pseudo-header sum in place, start and offset at the field. */
	skb = outer_packet();
	KTEST_ASSERT(t, skb);
	skb->ip_summed = CHECKSUM_NONE;
	udp_set_csum(false, skb, src, dst, 16);
	KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
	KTEST_EXPECT_EQ(t, skb->head + skb->csum_start, skb_transport_header(skb));
	KTEST_EXPECT_EQ(t, skb->csum_offset, 6);
	/* Completed as offload would, the checksum verifies. */
	udp_hdr(skb)->check = csum_fold(skb_checksum(skb, 20, 16, 0));
	KTEST_EXPECT_EQ(t, csum_tcpudp_magic(src, dst, 16, IPPROTO_UDP, skb_checksum(skb, 20, 16, 0)), 0);
	kfree_skb(skb);

	/*
	 * An inner checksum pending at the payload's start (its field holding
	 * the complement of the inner pseudo-header sum, here of nothing): the
	 * outer field is final, and once the inner one is filled the whole
	 * datagram verifies.
	 */
	skb = outer_packet();
	KTEST_ASSERT(t, skb);
	u8 *inner = skb_transport_header(skb) + 8;
	memset(inner, 0, 8);
	inner[0] = 0x11;
	inner[1] = 0x22;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(inner - skb->head);
	skb->csum_offset = 6;
	udp_set_csum(false, skb, src, dst, 16);
	KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
	const __sum16 outer = udp_hdr(skb)->check;
	KTEST_EXPECT(t, outer != 0);
	/* Offload fills the inner field: the sum from csum_start, folded, over its pending value. */
	__sum16 folded = csum_fold(skb_checksum(skb, (int)(inner - skb->data), 8, 0));
	memcpy(inner + 6, &folded, 2);
	KTEST_EXPECT_EQ(t, csum_tcpudp_magic(src, dst, 16, IPPROTO_UDP, skb_checksum(skb, 20, 16, 0)), 0);
	kfree_skb(skb);
}

/*
 * A datagram left to the device's sum that carries chained buffers is
 * summed in software: the chained buffers' own sums and every byte of the
 * head, its page fragments with its linear part (the page bytes were left
 * out, so such a datagram left with a wrong checksum).
 */
void chained_datagram_summed_in_software(struct ktest *t)
{
	const __be32 src = __builtin_bswap32(0x0a000001), dst = __builtin_bswap32(0x0a000002);
	struct sk_buff *skb = outer_packet();
	KTEST_ASSERT(t, skb);
	struct page *pg = alloc_page(GFP_KERNEL);
	struct sk_buff *chained = alloc_skb(64, GFP_KERNEL);
	if (!pg || !chained) {
		if (pg)
			__free_page(pg);
		kfree_skb(chained);
		kfree_skb(skb);
		KTEST_ASSERT(t, false);
	}
	/* The head: 16 linear bytes of UDP, then 16 in a page; a chained buffer of 24 behind. */
	memset(page_address(pg), 0x5c, 16);
	skb_fill_page_desc(skb, 0, pg, 0, 16);
	skb->len += 16;
	skb->data_len += 16;
	memset(skb_put(chained, 24), 0x3d, 24);
	chained->csum = csum_partial(chained->data, 24, 0);
	skb_shinfo(skb)->frag_list = chained;
	skb->len += 24;
	skb->data_len += 24;
	const unsigned int ulen = 16 + 16 + 24;
	udp_hdr(skb)->len = __builtin_bswap16((u16)ulen);
	udp_hdr(skb)->check = 0;
	skb->ip_summed = CHECKSUM_PARTIAL;

	udp4_hwcsum(skb, src, dst);
	KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
	KTEST_EXPECT(t, udp_hdr(skb)->check != 0);
	KTEST_EXPECT_EQ(t, csum_tcpudp_magic(src, dst, ulen, IPPROTO_UDP, skb_checksum(skb, 20, (int)ulen, 0)), 0);
	kfree_skb(skb);
}

/*
 * A socket filter may shorten a received datagram, but never below its
 * 8-byte UDP header: a program keeping 4 bytes leaves an empty datagram,
 * one keeping 12 the first 4 bytes; a program keeping nothing drops it,
 * counted as a receive error and a drop of the socket.
 */
void filter_trims_to_the_header_at_least(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	const char out[20] = "abcdefghijklmnopqrs";
	char in[32];
	const struct {
		const char *what;
		u32 keep;
		int got;
	} cases[] = {
		{ "keep 4", 4, 0 },
		{ "keep 12", 12, 4 },
		{ "keep all", 0xffff, (int)sizeof(out) },
		{ "keep none", 0, -EAGAIN },
	};
	for (const auto &c : cases) {
		struct socket *rx = udp_socket(tn.net(), 0, 0), *tx = udp_socket(tn.net(), 0, 0);

		KTEST_CASE_EQ(t, c.what, rx && tx, true);
		if (!rx || !tx) {
			if (rx)
				sock_release(rx);
			if (tx)
				sock_release(tx);
			continue;
		}
		struct sock_filter f[] = { BPF_STMT(BPF_RET | BPF_K, c.keep) };
		struct sock_fprog fprog = { 1, f };
		{
			ktest_user::KernelAccess ka;
			lock_sock(rx->sk);
			KTEST_CASE_EQ(t, c.what, sk_attach_filter(&fprog, rx->sk), 0);
			release_sock(rx->sk);
		}
		const long inerrors = SNMP_READ_STATS(tn.net()->ipv4.udp_statistics, UDP_MIB_INERRORS);
		const int drops = atomic_read(&rx->sk->sk_drops);

		KTEST_CASE_EQ(t, c.what,
			      udp_send_bytes(tx, __builtin_bswap32(0x7f000001), inet_sk(rx->sk)->inet_num, out,
					     sizeof(out)),
			      (int)sizeof(out));
		memset(in, 0, sizeof(in));
		int got = -EAGAIN;
		for (int i = 0; i < (c.got < 0 ? 50 : 1000) && got == -EAGAIN; i++) {
			struct msghdr mh = {};
			struct kvec v = { in, sizeof(in) };

			got = kernel_recvmsg(rx, &mh, &v, 1, sizeof(in), MSG_DONTWAIT);
			if (got == -EAGAIN)
				msleep(1);
		}
		KTEST_CASE_EQ(t, c.what, got, c.got);
		if (got > 0)
			KTEST_CASE_EQ(t, c.what, memcmp(in, out, (size_t)got), 0);
		const bool dropped = c.got < 0;
		KTEST_CASE_EQ(t, c.what, SNMP_READ_STATS(tn.net()->ipv4.udp_statistics, UDP_MIB_INERRORS) - inerrors,
			      dropped ? 1L : 0L);
		KTEST_CASE_EQ(t, c.what, atomic_read(&rx->sk->sk_drops) - drops, dropped ? 1 : 0);
		sock_release(rx);
		sock_release(tx);
	}
}

/*
 * Disconnecting (connect to AF_UNSPEC) an IPv6 echo socket, which shares
 * the UDP disconnect: it forgets its IPv6 peer, and the IPv6 source the
 * connect chose, but keeps a source address it was bound to.
 */
void ipv6_echo_socket_disconnects(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
	const struct in6_addr lo = A6(0, 0, 0, 0, 0, 0, 0, 1), any = {};

	const struct {
		const char *what;
		bool bound;
	} ways[] = {
		{ "source chosen by connect", false },
		{ "source bound", true },
	};
	for (const auto &w : ways) {
		struct socket *s6 = nullptr;

		KTEST_CASE_EQ(t, w.what, sock_create_kern(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &s6), 0);
		if (!s6)
			continue;
		struct sockaddr_in6 a6 = {};
		a6.sin6_family = AF_INET6;
		a6.sin6_addr = lo;
		if (w.bound)
			KTEST_CASE_EQ(t, w.what, kernel_bind(s6, reinterpret_cast<struct sockaddr *>(&a6), sizeof(a6)), 0);
		KTEST_CASE_EQ(t, w.what, kernel_connect(s6, reinterpret_cast<struct sockaddr *>(&a6), sizeof(a6), 0), 0);
		struct sock *sk = s6->sk;
		KTEST_CASE_EQ(t, w.what, ipv6_addr_equal(&sk->sk_v6_daddr, &lo), true);
		KTEST_CASE_EQ(t, w.what, ipv6_addr_equal(&sk->sk_v6_rcv_saddr, &lo), true);
		struct sockaddr unspec = {};
		unspec.sa_family = AF_UNSPEC;
		KTEST_CASE_EQ(t, w.what, kernel_connect(s6, &unspec, sizeof(unspec), 0), 0);
		KTEST_CASE_EQ(t, w.what, sk->sk_state, (u8)TCP_CLOSE);
		KTEST_CASE_EQ(t, w.what, ipv6_addr_equal(&sk->sk_v6_daddr, &any), true);
		const struct in6_addr &kept = w.bound ? lo : any;
		KTEST_CASE_EQ(t, w.what, ipv6_addr_equal(&sk->sk_v6_rcv_saddr, &kept), true);
		KTEST_CASE_EQ(t, w.what, ipv6_addr_equal(&inet6_sk(sk)->saddr, &kept), true);
		sock_release(s6);
	}
}

/*
 * A broadcast reaches every socket bound to its port, however many: forty
 * sockets sharing 0.0.0.0:p by SO_REUSEADDR each read the one datagram.
 */
void broadcast_reaches_every_socket(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	constexpr int N = 40;
	constexpr u16 port = 5744;
	static struct socket *socks[N];
	int made = 0, got = 0;
	char buf[8];

	for (; made < N; made++) {
		struct sockaddr_in sin = {};
		int one = 1;

		sin.sin_family = AF_INET;
		sin.sin_port = __builtin_bswap16(port);
		if (sock_create_kern(tn.net(), PF_INET, SOCK_DGRAM, IPPROTO_UDP, &socks[made]))
			break;
		if (kernel_setsockopt(socks[made], SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&one),
				      sizeof(one)) ||
		    kernel_bind(socks[made], reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
			sock_release(socks[made]);
			break;
		}
	}
	KTEST_EXPECT_EQ(t, made, N);
	struct socket *tx = udp_socket(tn.net(), 0, 0);
	KTEST_ASSERT(t, tx);
	int one = 1;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(tx, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char *>(&one), sizeof(one)),
			0);
	KTEST_EXPECT_EQ(t, udp_send_bytes(tx, __builtin_bswap32(0x7fffffff), port, "all", 3), 3);
	for (int i = 0; i < made; i++) {
		int r = -EAGAIN;

		for (int w = 0; w < 200 && r == -EAGAIN; w++) {
			struct msghdr mh = {};
			struct kvec v = { buf, sizeof(buf) };

			r = kernel_recvmsg(socks[i], &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
			if (r == -EAGAIN)
				msleep(1);
		}
		if (r == 3)
			got++;
		sock_release(socks[i]);
	}
	KTEST_EXPECT_EQ(t, got, N);
	sock_release(tx);
}

/*
 * The receive control messages built from the packet itself: the original
 * destination (address and the transport's destination port) comes before
 * the checksum message; the checksum message appears only for a device sum
 * and leaves out the payload bytes the reader skipped.
 */
void ip_receive_messages(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *sock = udp_socket(tn.net(), 0, 0);
	KTEST_ASSERT(t, sock);
	static const struct {
		const char *name;
		bool origdst, checksum;
		u8 summed;
		int offset;
		int messages;	/* original destination first when both come */
	} rows[] = {
		{ "device sum, nothing skipped", false, true, CHECKSUM_COMPLETE, 0, 1 },
		{ "device sum, 4 bytes skipped", false, true, CHECKSUM_COMPLETE, 4, 1 },
		{ "no device sum", false, true, CHECKSUM_UNNECESSARY, 0, 0 },
		{ "destination and sum", true, true, CHECKSUM_COMPLETE, 2, 2 },
		{ "destination alone", true, false, CHECKSUM_COMPLETE, 0, 1 },
	};
	const __be32 dst = __builtin_bswap32(0x0a000002);

	for (const auto &r : rows) {
		int on = r.origdst, sum = r.checksum;
		{
			ktest_user::KernelAccess ka;
			KTEST_CASE_EQ(t, r.name,
				      kernel_setsockopt(sock, SOL_IP, IP_RECVORIGDSTADDR, reinterpret_cast<char *>(&on),
							sizeof(on)),
				      0);
			KTEST_CASE_EQ(t, r.name,
				      kernel_setsockopt(sock, SOL_IP, IP_CHECKSUM, reinterpret_cast<char *>(&sum),
							sizeof(sum)),
				      0);
		}
		struct sk_buff *skb = outer_packet();
		KTEST_ASSERT(t, skb);
		u8 *th = skb_transport_header(skb);
		for (int i = 0; i < 8; i++)
			th[8 + i] = (u8)(0x11 * (i + 1));
		ip_hdr(skb)->daddr = dst;
		skb->ip_summed = r.summed;
		skb->csum = csum_partial(th, 16, 0);
		/* What the reader gets: the header and the payload behind the skipped bytes. */
		const __sum16 want = csum_fold(csum_add(csum_partial(th, 8, 0), csum_partial(th + 8 + r.offset,
											  8 - r.offset, 0)));

		alignas(8) unsigned char ctl[128] = {};
		struct msghdr msg = {};
		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		{
			ktest_user::KernelAccess ka;
			ip_cmsg_recv_offset(&msg, sock->sk, skb, (int)sizeof(struct udphdr), r.offset);
		}
		const int used = (int)(sizeof(ctl) - msg.msg_controllen);
		int seen = 0;
		for (int off = 0; off + (int)sizeof(struct cmsghdr) <= used; seen++) {
			auto *cm = reinterpret_cast<struct cmsghdr *>(ctl + off);
			const bool dst_msg = r.origdst && seen == 0;

			KTEST_CASE_EQ(t, r.name, cm->cmsg_level, SOL_IP);
			KTEST_CASE_EQ(t, r.name, cm->cmsg_type, dst_msg ? IP_ORIGDSTADDR : IP_CHECKSUM);
			if (dst_msg) {
				struct sockaddr_in sin;
				memcpy(&sin, CMSG_DATA(cm), sizeof(sin));
				KTEST_CASE_EQ(t, r.name, cm->cmsg_len, CMSG_LEN(sizeof(sin)));
				KTEST_CASE_EQ(t, r.name, sin.sin_family, AF_INET);
				KTEST_CASE_EQ(t, r.name, sin.sin_addr.s_addr, dst);
				KTEST_CASE_EQ(t, r.name, sin.sin_port, __builtin_bswap16(4789));
			} else {
				__wsum got;
				memcpy(&got, CMSG_DATA(cm), sizeof(got));
				KTEST_CASE_EQ(t, r.name, cm->cmsg_len, CMSG_LEN(sizeof(got)));
				KTEST_CASE_EQ(t, r.name, csum_fold(got), want);
			}
			if (cm->cmsg_len < sizeof(struct cmsghdr))
				break;
			off += (int)CMSG_ALIGN(cm->cmsg_len);
		}
		KTEST_CASE_EQ(t, r.name, seen, r.messages);
		kfree_skb(skb);
	}
	sock_release(sock);
}

/*
 * How the frames of device_sum_matches_what_is_read reach the receiver:
 * their checksum state as the receiving device would set it, and a UDP
 * length field that leaves the packet's last wire_pad bytes out of the
 * datagram (its checksum made again over what it still holds).
 */
u8 wire_summed;
unsigned int wire_pad;

struct DeviceSum {
	bool sent(struct sk_buff *skb)
	{
		if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb))
			return false;
		if (skb_headlen(skb) < ETH_HLEN + 28 || skb->data[12] != 0x08 || skb->data[13] != 0x00 ||
		    skb->data[ETH_HLEN + 9] != IPPROTO_UDP)
			return true;
		auto *iph = reinterpret_cast<struct iphdr *>(skb->data + ETH_HLEN);
		auto *uh = reinterpret_cast<struct udphdr *>(skb->data + ETH_HLEN + iph->ihl * 4);
		const unsigned int ulen = __builtin_bswap16(uh->len) - wire_pad;

		if (wire_pad) {
			uh->len = __builtin_bswap16((u16)ulen);
			uh->check = 0;
			const int at = (int)(reinterpret_cast<u8 *>(uh) - skb->data);
			uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, ulen, IPPROTO_UDP,
						      skb_checksum(skb, at, (int)ulen, 0));
			if (!uh->check)
				uh->check = 0xffff;
		}
		skb->ip_summed = wire_summed;
		/* A device sums what follows the link-layer header, to the end of the frame. */
		skb->csum = skb_checksum(skb, ETH_HLEN, (int)skb->len - ETH_HLEN, 0);
		return true;
	}
};

/*
 * A datagram's checksum message, read through a device that hands up its
 * own sum (or none), covers exactly the bytes the reader gets: none are
 * left when the UDP length field or the socket's filter cut bytes the
 * device summed; a peek at an offset leaves out the bytes it skipped.
 */
void device_sum_matches_what_is_read(struct ktest *t)
{
	constexpr __be32 A = __builtin_bswap32(0x0a4e0001), B = __builtin_bswap32(0x0a4e0002);
	constexpr u16 PORT = 5722;
	static const struct {
		const char *name;
		u8 summed;
		unsigned int size, pad;
		u32 filter_keeps; /* bytes from the UDP header on; 0: no filter */
		bool message;
	} rows[] = {
		{ "software sum", CHECKSUM_NONE, 100, 0, 0, false },
		{ "device sum, 1 byte", CHECKSUM_COMPLETE, 1, 0, 0, true },
		{ "device sum, 100 bytes", CHECKSUM_COMPLETE, 100, 0, 0, true },
		{ "device sum, 1001 bytes", CHECKSUM_COMPLETE, 1001, 0, 0, true },
		{ "software sum, length field 6 short", CHECKSUM_NONE, 100, 6, 0, false },
		{ "device sum, length field 6 short", CHECKSUM_COMPLETE, 100, 6, 0, false },
		{ "device sum, length field 3 short", CHECKSUM_COMPLETE, 1001, 3, 0, false },
		{ "device sum, filter keeps 20 bytes", CHECKSUM_COMPLETE, 100, 0, 8 + 20, false },
		{ "device sum, filter keeps it all", CHECKSUM_COMPLETE, 100, 0, 0xffff, true },
	};
	LinkPair<DeviceSum> lp("ds4a0", "ds4b0", 0x5c, A, B, 24, no_probes);
	KTEST_ASSERT(t, lp.ok());
	static u8 out[1024], in[1024];
	for (unsigned int i = 0; i < sizeof(out); i++)
		out[i] = (u8)(i * 7 + 3);

	for (const auto &r : rows) {
		struct socket *tx = udp_socket(lp.net(0), 0, 0), *rx = udp_socket(lp.net(1), 0, PORT);

		KTEST_CASE_EQ(t, r.name, tx && rx, true);
		if (!tx || !rx) {
			if (tx)
				sock_release(tx);
			if (rx)
				sock_release(rx);
			continue;
		}
		unsigned int len = r.size - r.pad;
		if (r.filter_keeps && r.filter_keeps - 8 < len)
			len = r.filter_keeps - 8;
		/* A peek offset inside the datagram (one past its end would wait for the next). */
		int on = 1, skip = len > 2 ? 2 : 0;
		{
			ktest_user::KernelAccess ka;
			KTEST_CASE_EQ(t, r.name,
				      kernel_setsockopt(rx, SOL_IP, IP_CHECKSUM, reinterpret_cast<char *>(&on), sizeof(on)), 0);
			KTEST_CASE_EQ(t, r.name,
				      kernel_setsockopt(rx, SOL_SOCKET, SO_PEEK_OFF, reinterpret_cast<char *>(&skip),
							sizeof(skip)),
				      0);
			if (r.filter_keeps) {
				struct sock_filter f[] = { BPF_STMT(BPF_RET | BPF_K, r.filter_keeps) };
				struct sock_fprog fprog = { 1, f };

				lock_sock(rx->sk);
				KTEST_CASE_EQ(t, r.name, sk_attach_filter(&fprog, rx->sk), 0);
				release_sock(rx->sk);
			}
		}
		wire_summed = r.summed;
		wire_pad = r.pad;
		KTEST_CASE_EQ(t, r.name, udp_send_bytes(tx, B, PORT, out, r.size), (int)r.size);

		/* A peek from the peek offset, then the read of the whole datagram. */
		for (int peek = 1; peek >= 0; peek--) {
			const unsigned int from = peek ? (unsigned int)skip : 0;
			u64 cbuf[8];
			struct msghdr m;

			memset(in, 0, sizeof(in));
			const int got = recv_with_control(rx, in, sizeof(in), cbuf, sizeof(cbuf), peek ? MSG_PEEK : 0, &m);

			KTEST_CASE_EQ(t, r.name, got, (int)(len - from));
			if (got != (int)(len - from))
				break;
			KTEST_CASE_EQ(t, r.name, memcmp(in, out + from, (size_t)got), 0);
			struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
			KTEST_CASE_EQ(t, r.name, cm != nullptr, r.message);
			if (!cm)
				continue;
			__wsum sum;
			memcpy(&sum, CMSG_DATA(cm), sizeof(sum));
			KTEST_CASE_EQ(t, r.name, cm->cmsg_level, SOL_IP);
			KTEST_CASE_EQ(t, r.name, cm->cmsg_type, IP_CHECKSUM);
			KTEST_CASE_EQ(t, r.name, csum_fold(sum), csum_fold(csum_partial(in, got, 0)));
		}
		wire_summed = CHECKSUM_NONE;
		wire_pad = 0;
		sock_release(rx);
		sock_release(tx);
	}
}

/*
 * Datagrams as the wire may bring them, sent whole (IP header and all)
 * over the loopback: a length field below the header, beyond the packet
 * or 0 is a short datagram; one below the packet is cut to it; a bad sum
 * is one checksum error and one input error, even with no socket for it
 * (and then no port unreachable); a zero sum is none at all.
 */
void hostile_datagrams(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	constexpr __be32 LO = __builtin_bswap32(0x7f000001);
	constexpr u16 PORT = 5731, NOBODY = 5732;
	static const struct {
		const char *name;
		int ulen; /* the length field; -1: the datagram's own */
		bool bad_sum, zero_sum, nobody;
		int got; /* bytes read, or the error */
		long in_errors, csum_errors, noports;
	} rows[] = {
		{ "a sound datagram", -1, false, false, false, 20, 0, 0, 0 },
		{ "no sum", -1, false, true, false, 20, 0, 0, 0 },
		{ "length below the header", 7, false, false, false, -EAGAIN, 1, 0, 0 },
		{ "length 0", 0, false, false, false, -EAGAIN, 1, 0, 0 },
		{ "length beyond the packet", 29, false, false, false, -EAGAIN, 1, 0, 0 },
		{ "length below the packet", 18, false, false, false, 10, 0, 0, 0 },
		{ "bad sum", -1, true, false, false, -EAGAIN, 1, 1, 0 },
		{ "bad sum to nobody", -1, true, false, true, -EAGAIN, 1, 1, 0 },
		{ "sound datagram to nobody", -1, false, false, true, -EAGAIN, 0, 0, 1 },
	};
	struct socket *rx = udp_socket(net, LO, PORT), *raw = nullptr;
	KTEST_ASSERT(t, rx);
	KTEST_ASSERT(t, !sock_create_kern(net, PF_INET, SOCK_RAW, IPPROTO_RAW, &raw));
	for (const auto &r : rows) {
		static u8 pkt[20 + 8 + 20];
		auto *iph = reinterpret_cast<struct iphdr *>(pkt);
		auto *uh = reinterpret_cast<struct udphdr *>(pkt + 20);

		memset(pkt, 0, sizeof(pkt));
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = IPPROTO_UDP;
		iph->tot_len = __builtin_bswap16(sizeof(pkt));
		iph->saddr = LO;
		iph->daddr = LO;
		for (unsigned int i = 28; i < sizeof(pkt); i++)
			pkt[i] = (u8)(i * 7);
		uh->source = __builtin_bswap16(4000);
		uh->dest = __builtin_bswap16(r.nobody ? NOBODY : PORT);
		const int ulen = r.ulen < 0 ? 28 : r.ulen;
		uh->len = __builtin_bswap16((u16)ulen);
		/* Summed over what the length field claims, where that is a datagram at all. */
		const int summed = ulen >= 8 && ulen <= 28 ? ulen : 28;
		uh->check = csum_tcpudp_magic(LO, LO, (u32)summed, IPPROTO_UDP, csum_partial(uh, summed, 0));
		if (!uh->check)
			uh->check = 0xffff;
		if (r.bad_sum)
			uh->check = (u16)(uh->check ^ 0x0101);
		if (r.zero_sum)
			uh->check = 0;

		const long in_errors = UDP_READ_STATS(net, UDP_MIB_INERRORS);
		const long csum_errors = UDP_READ_STATS(net, UDP_MIB_CSUMERRORS);
		const long noports = UDP_READ_STATS(net, UDP_MIB_NOPORTS);
		struct sockaddr_in to = {};
		struct msghdr mh = {};
		struct kvec v = { pkt, sizeof(pkt) };

		to.sin_family = AF_INET;
		to.sin_addr.s_addr = LO;
		mh.msg_name = &to;
		mh.msg_namelen = sizeof(to);
		KTEST_CASE_EQ(t, r.name, kernel_sendmsg(raw, &mh, &v, 1, sizeof(pkt)), (int)sizeof(pkt));
		int got = -EAGAIN;
		static char in[64];
		for (int i = 0; i < (r.got < 0 ? 30 : 1000) && got == -EAGAIN; i++) {
			struct msghdr rm = {};
			struct kvec rv = { in, sizeof(in) };

			got = kernel_recvmsg(rx, &rm, &rv, 1, sizeof(in), MSG_DONTWAIT);
			if (got == -EAGAIN)
				msleep(1);
		}
		KTEST_CASE_EQ(t, r.name, got, r.got);
		if (got > 0)
			KTEST_CASE_EQ(t, r.name, memcmp(in, pkt + 28, (size_t)got), 0);
		KTEST_CASE_EQ(t, r.name, UDP_READ_STATS(net, UDP_MIB_INERRORS) - in_errors, r.in_errors);
		KTEST_CASE_EQ(t, r.name, UDP_READ_STATS(net, UDP_MIB_CSUMERRORS) - csum_errors, r.csum_errors);
		KTEST_CASE_EQ(t, r.name, UDP_READ_STATS(net, UDP_MIB_NOPORTS) - noports, r.noports);
	}
	sock_release(raw);
	sock_release(rx);
}

} // namespace

KTEST_SUITE(udp_opts, KTEST_CASE(no_check6_options), KTEST_CASE(encap_destroy_runs_at_close),
	    KTEST_CASE(outer_checksums), KTEST_CASE(chained_datagram_summed_in_software),
	    KTEST_CASE(filter_trims_to_the_header_at_least),
	    KTEST_CASE(ipv6_echo_socket_disconnects), KTEST_CASE(broadcast_reaches_every_socket),
	    KTEST_CASE(ip_receive_messages),
	    KTEST_CASE(device_sum_matches_what_is_read), KTEST_CASE(no_check6_rx_takes_datagrams_without_a_sum),
	    KTEST_CASE(hostile_datagrams));
