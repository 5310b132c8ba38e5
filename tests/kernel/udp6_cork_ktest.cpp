/*
 * Corked UDP over IPv6 between two namespaces over a link pair: writes with
 * MSG_MORE, or while UDP_CORK is set, leave as one datagram when the last
 * write (or uncorking) comes; nothing is on the wire before; a corked sum
 * beyond one datagram is refused and what was held is dropped. A datagram
 * beyond the MTU is queued in buffers cut at fragment boundaries (with and
 * without scatter-gather, with a sticky destination options header, with
 * bytes past a boundary moved on, with scatter-gather lost between writes)
 * and arrives whole; path-MTU discovery,
 * dontfrag and the socket's fragment size set its limits; the socket's
 * transmit stamp requests ride on each write's first new buffer. Datagrams
 * sent in one call (UDP, raw with a checksum offset, echo sockets) are cut
 * the same way and arrive with correct checksums; a one-call build that
 * fails hands back its error as an error pointer and holds nothing. A
 * device that fragments UDP itself gets a datagram beyond the MTU whole,
 * in one buffer marked for it, and software fragments that buffer like
 * the stack would when the device cannot. A datagram the device's queue
 * drops is a failed send. No datagram carries more than 65535 bytes of
 * payload in any path-MTU mode, even over a loopback whose MTU is higher.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/ipv6.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <uapi/varno/udp.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/icmpv6.h>
#include <varno/checksum.h>
#include <varno/uidgid.h>
#include <varno/seqlock.h>
#include "ktest_testnet.h"
#include <varno/err.h>
#include <varno/sock_opts.h>
#include <net/ip6_route.h>

namespace {

constexpr struct in6_addr HOST_A = A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 1), HOST_B = A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 2);
constexpr u16 PORT = 5720;

/* The Ethernet header and the first 48 bytes after it of an IPv6 frame, into h; false for any other frame. */
bool ipv6_frame_head(struct sk_buff *skb, u8 (&h)[ETH_HLEN + 48])
{
	return skb->len >= sizeof(h) && !skb_copy_bits(skb, 0, h, sizeof(h)) && h[12] == 0x86 && h[13] == 0xdd;
}

/*
 * The UDP datagrams a device sent, and the UDP length of the last; and the
 * IPv6 fragments it sent: their payload lengths in order, and how many
 * carried data in page fragments.
 */
struct UdpSeen {
	atomic_t n;
	atomic_t ulen;
	atomic_t frags;
	atomic_t paged;
	u16 frag_plen[8];
	u8 first_before; /* the header in front of the first fragment's fragment header (0: the IPv6 header) */

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 48];

		if (!ipv6_frame_head(skb, h))
			return true;
		if (h[ETH_HLEN + 6] == IPPROTO_UDP) {
			atomic_set(&ulen, h[ETH_HLEN + 44] << 8 | h[ETH_HLEN + 45]);
			atomic_inc(&n);
			return true;
		}
		/* A fragment header right after the IPv6 header, or after one 8-byte destination options header. */
		const u8 before = h[ETH_HLEN + 6] == IPPROTO_DSTOPTS && h[ETH_HLEN + 41] == 0 ? IPPROTO_DSTOPTS : 0;
		if ((before ? h[ETH_HLEN + 40] : h[ETH_HLEN + 6]) == IPPROTO_FRAGMENT) {
			const int i = atomic_inc_return(&frags) - 1;

			if (i < (int)ARRAY_SIZE(frag_plen))
				frag_plen[i] = (u16)(h[ETH_HLEN + 4] << 8 | h[ETH_HLEN + 5]);
			if (!i)
				first_before = before;
			if (skb_shinfo(skb)->nr_frags)
				atomic_inc(&paged);
		}
		return true;
	}
};

/* Before a device opens: addresses at once, and scatter-gather as the test asks. */
void open_with_sg(struct net_device *dev, void *arg)
{
	no_probes(dev, nullptr);
	if (*static_cast<const bool *>(arg))
		dev->features |= NETIF_F_SG;
	else
		dev->features &= ~NETIF_F_SG;
}

struct Pair {
	bool sg;
	LinkPair<UdpSeen> lp;
	struct socket *a = nullptr, *b = nullptr;
	bool ok = false;

	explicit Pair(bool with_sg = false) : sg(with_sg), lp("ck6a0", "ck6b0", 0x6a, 0, 0, 24, open_with_sg, &sg)
	{
		if (!lp.ok() || add_address6(lp.net(0), lp.dev[0]->ifindex, HOST_A) ||
		    add_address6(lp.net(1), lp.dev[1]->ifindex, HOST_B))
			return;
		struct sockaddr_in6 sin = {};
		sin.sin6_family = AF_INET6;
		sin.sin6_port = __builtin_bswap16(PORT);
		if (sock_create_kern(lp.net(0), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &a) ||
		    sock_create_kern(lp.net(1), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &b) ||
		    kernel_bind(b, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)))
			return;
		ok = true;
	}
	~Pair()
	{
		if (a)
			sock_release(a);
		if (b)
			sock_release(b);
	}
	Pair(const Pair &) = delete;
	Pair &operator=(const Pair &) = delete;
	UdpSeen &wire() const { return lp.watch(0); }

	int send(const void *data, size_t len, unsigned int flags)
	{
		struct sockaddr_in6 sin = {};
		struct msghdr mh = {};
		struct kvec v = { const_cast<void *>(data), len };

		sin.sin6_family = AF_INET6;
		sin.sin6_addr = HOST_B;
		sin.sin6_port = __builtin_bswap16(PORT);
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		mh.msg_flags = flags;
		return kernel_sendmsg(a, &mh, &v, 1, len);
	}
	/* The next datagram B reads within a second, or -EAGAIN. */
	int recv(char *buf, size_t len)
	{
		for (int i = 0;; i++) {
			struct msghdr mh = {};
			struct kvec v = { buf, len };
			int got = kernel_recvmsg(b, &mh, &v, 1, len, MSG_DONTWAIT);

			if (got != -EAGAIN || i >= 1000)
				return got;
			msleep(1);
		}
	}
	int cork(int on) { return kernel_setsockopt(a, SOL_UDP, UDP_CORK, reinterpret_cast<char *>(&on), sizeof(on)); }
};

/* Pieces sent with MSG_MORE, or while corked, arrive as one datagram. */
void pieces_leave_as_one_datagram(struct ktest *t)
{
	Pair p;
	KTEST_ASSERT(t, p.ok);
	char buf[64];

	const struct {
		const char *what;
		bool by_option;
	} ways[] = {
		{ "MSG_MORE", false },
		{ "UDP_CORK", true },
	};
	for (const auto &w : ways) {
		const int before = atomic_read(&p.wire().n);

		if (w.by_option)
			KTEST_CASE_EQ(t, w.what, p.cork(1), 0);
		KTEST_CASE_EQ(t, w.what, p.send("abc", 3, w.by_option ? 0 : MSG_MORE), 3);
		KTEST_CASE_EQ(t, w.what, p.send("defg", 4, w.by_option ? 0 : MSG_MORE), 4);
		msleep(20);
		/* Nothing left yet. */
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().n), before);
		if (w.by_option) {
			KTEST_CASE_EQ(t, w.what, p.send("hi", 2, 0), 2);
			KTEST_CASE_EQ(t, w.what, p.cork(0), 0);
		} else {
			KTEST_CASE_EQ(t, w.what, p.send("hi", 2, 0), 2);
		}
		KTEST_CASE_EQ(t, w.what, p.recv(buf, sizeof(buf)), 9);
		KTEST_CASE_EQ(t, w.what, memcmp(buf, "abcdefghi", 9), 0);
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().n), before + 1);
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().ulen), 8 + 9);
	}
	int val = -1, len = sizeof(val);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(p.a, SOL_UDP, UDP_CORK, reinterpret_cast<char *>(&val), &len), 0);
	KTEST_EXPECT_EQ(t, val, 0);
	/* An uncorked write goes on its own. */
	KTEST_EXPECT_EQ(t, p.send("x", 1, 0), 1);
	KTEST_EXPECT_EQ(t, p.recv(buf, sizeof(buf)), 1);
}

/* A corked sum larger than a datagram is refused and what was held goes; the socket sends afresh. */
void corked_sum_beyond_a_datagram(struct ktest *t)
{
	Pair p;
	KTEST_ASSERT(t, p.ok);
	const size_t big = 40000;
	char *data = static_cast<char *>(kzalloc(big, GFP_KERNEL));
	char buf[64];
	KTEST_ASSERT(t, data);

	KTEST_EXPECT_EQ(t, p.send(data, big, MSG_MORE), (int)big);
	KTEST_EXPECT_EQ(t, p.send(data, big, MSG_MORE), -EMSGSIZE);
	KTEST_EXPECT(t, skb_queue_empty(&p.a->sk->sk_write_queue));
	KTEST_EXPECT_EQ(t, p.send("ok", 2, 0), 2);
	KTEST_EXPECT_EQ(t, p.recv(buf, sizeof(buf)), 2);
	KTEST_EXPECT_EQ(t, memcmp(buf, "ok", 2), 0);
	kfree(data);
}

/*
 * Three corked writes of 1000 bytes on a 1500-byte link: the datagram
 * (3008 bytes with its header) is queued cut at fragment boundaries,
 * 1488 + 1488 + 152 bytes from the IPv6 header on, and leaves as three
 * fragments carrying 1456, 1456 and 120 bytes after the IPv6 header. On
 * a scatter-gather device the later writes go into page fragments.
 */
void corked_beyond_the_mtu_leaves_in_fragments(struct ktest *t)
{
	const size_t part = 1000, total = 3 * part;
	char *data = static_cast<char *>(kmalloc(total, GFP_KERNEL));
	char *got = static_cast<char *>(kzalloc(total + 1, GFP_KERNEL));
	KTEST_ASSERT(t, data && got);

	for (size_t i = 0; i < total; i++)
		data[i] = (char)(i * 7 + i / 251);
	const struct {
		const char *what;
		bool sg;
	} ways[] = {
		{ "linear", false },
		{ "scatter-gather", true },
	};
	for (const auto &w : ways) {
		Pair p(w.sg);

		KTEST_ASSERT(t, p.ok);
		KTEST_CASE_EQ(t, w.what, p.send(data, part, MSG_MORE), (int)part);
		KTEST_CASE_EQ(t, w.what, p.send(data + part, part, MSG_MORE), (int)part);
		const struct sk_buff_head *q = &p.a->sk->sk_write_queue;

		KTEST_CASE_EQ(t, w.what, skb_queue_len(q), 2U);
		KTEST_CASE_EQ(t, w.what, skb_peek(q)->len, 1488U);
		KTEST_CASE_EQ(t, w.what, skb_peek_tail(q)->len, 40U + 560U);
		/* The second write filled the first buffer: in its linear part, or in page fragments. */
		KTEST_CASE_EQ(t, w.what, skb_peek(q)->data_len, w.sg ? 440U : 0U);
		KTEST_CASE_EQ(t, w.what, p.send(data + 2 * part, part, 0), (int)part);
		KTEST_CASE_EQ(t, w.what, p.recv(got, total + 1), (int)total);
		KTEST_CASE_EQ(t, w.what, memcmp(got, data, total), 0);
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().frags), 3);
		KTEST_CASE_EQ(t, w.what, p.wire().frag_plen[0], 1456);
		KTEST_CASE_EQ(t, w.what, p.wire().frag_plen[1], 1456);
		KTEST_CASE_EQ(t, w.what, p.wire().frag_plen[2], 120);
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().paged), w.sg ? 2 : 0);
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().n), 0);
	}
	kfree(got);
	kfree(data);
}

/*
 * The device stops offering scatter-gather while a datagram is corked
 * ("ethtool -K sg off" between two writes): the buffer cut before has no
 * room in its linear part for what follows, or already holds page
 * fragments; the later writes go into page fragments and the datagram
 * arrives whole.
 */
void scatter_gather_lost_while_corked(struct ktest *t)
{
	static char data[1300], got[1400];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 11 + 3);
	static const struct {
		const char *what;
		size_t before; /* bytes written while scatter-gather was on */
		unsigned int paged; /* of them, in page fragments */
	} ways[] = {
		{ "a linear first buffer", 100, 0 },
		{ "a first buffer with page fragments", 300, 200 },
	};
	for (const auto &w : ways) {
		Pair p(true);
		KTEST_ASSERT(t, p.ok);
		const struct sk_buff_head *q = &p.a->sk->sk_write_queue;
		KTEST_CASE_EQ(t, w.what, p.send(data, 100, MSG_MORE), 100);
		if (w.before > 100)
			KTEST_CASE_EQ(t, w.what, p.send(data + 100, w.before - 100, MSG_MORE), (int)(w.before - 100));
		KTEST_CASE_EQ(t, w.what, skb_peek(q)->data_len, w.paged);
		p.lp.dev[0]->features &= ~NETIF_F_SG;
		KTEST_CASE_EQ(t, w.what, p.send(data + w.before, 1000, MSG_MORE), 1000);
		KTEST_CASE_EQ(t, w.what, skb_queue_len(q), 1U);
		KTEST_CASE_EQ(t, w.what, p.send(data + w.before + 1000, 100, 0), 100);
		const int total = (int)w.before + 1100;
		KTEST_CASE_EQ(t, w.what, p.recv(got, sizeof(got)), total);
		KTEST_CASE_EQ(t, w.what, memcmp(got, data, (size_t)total), 0);
	}
}

/*
 * With a sticky destination options header (fragmentable: queued in the
 * first buffer only) the first buffer keeps room for it in front of its
 * IPv6 header: the same three writes are queued as 1488 + 1488 + 160 bytes.
 * The fragmenter, which cannot tell such a header from one for the routers
 * without a routing header, keeps it in front of every fragment: fragments
 * of 1440 + 1440 + 128 bytes of the datagram, each behind IPv6 header,
 * destination options and fragment header.
 */
void corked_with_destination_options(struct ktest *t)
{
	const size_t part = 1000, total = 3 * part;
	char *data = static_cast<char *>(kmalloc(total, GFP_KERNEL));
	char *got = static_cast<char *>(kzalloc(total + 1, GFP_KERNEL));
	KTEST_ASSERT(t, data && got);
	for (size_t i = 0; i < total; i++)
		data[i] = (char)(i * 13 + 5);
	Pair p;
	KTEST_ASSERT(t, p.ok);
	u8 dstopts[8] = { 0, 0, 1, 4 }; /* a PadN option filling the header */
	KTEST_EXPECT_EQ(t, kernel_setsockopt(p.a, SOL_IPV6, IP6_OPT_DSTOPTS, reinterpret_cast<char *>(dstopts),
					     sizeof(dstopts)),
			0);
	KTEST_EXPECT_EQ(t, p.send(data, part, MSG_MORE), (int)part);
	KTEST_EXPECT_EQ(t, p.send(data + part, part, MSG_MORE), (int)part);
	const struct sk_buff_head *q = &p.a->sk->sk_write_queue;
	KTEST_EXPECT_EQ(t, skb_queue_len(q), 2U);
	KTEST_EXPECT_EQ(t, skb_peek(q)->len, 1488U);
	KTEST_EXPECT_EQ(t, skb_network_offset(skb_peek(q)), 8);
	KTEST_EXPECT_EQ(t, skb_peek_tail(q)->len, 40U + 568U);
	KTEST_EXPECT_EQ(t, p.send(data + 2 * part, part, 0), (int)part);
	KTEST_EXPECT_EQ(t, p.recv(got, total + 1), (int)total);
	KTEST_EXPECT_EQ(t, memcmp(got, data, total), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&p.wire().frags), 3);
	KTEST_EXPECT_EQ(t, p.wire().frag_plen[0], 1456);
	KTEST_EXPECT_EQ(t, p.wire().frag_plen[1], 1456);
	KTEST_EXPECT_EQ(t, p.wire().frag_plen[2], 8 + 8 + 128);
	KTEST_EXPECT_EQ(t, p.wire().first_before, IPPROTO_DSTOPTS);
	kfree(got);
	kfree(data);
}

/*
 * The limits of a corked datagram on a 1500-byte link: path-MTU discovery
 * and dontfrag refuse what exceeds the path (1460 bytes after the IPv6
 * header) with -EMSGSIZE, a socket's smaller fragment size cuts smaller
 * fragments, and one below the IPv6 minimum refuses every send.
 */
void corked_limits(struct ktest *t)
{
	static char data[2000];
	char got[2048];
	const struct {
		const char *what;
		int pmtudisc;
		bool dontfrag;
		u32 frag_size;
		size_t len;
		int err;
		int frags;
		u16 first_plen;
	} cases[] = {
		{ "path-MTU discovery on, beyond the path", IPV6_PMTUDISC_DO, false, 0, 2000, -EMSGSIZE, 0, 0 },
		{ "path-MTU discovery off, fragmented", IPV6_PMTUDISC_DONT, false, 0, 2000, 0, 2, 1456 },
		{ "dontfrag, one byte beyond the path", IPV6_PMTUDISC_WANT, true, 0, 1453, -EMSGSIZE, 0, 0 },
		{ "dontfrag, filling the path", IPV6_PMTUDISC_WANT, true, 0, 1452, 0, 0, 0 },
		{ "fragment size 1300", IPV6_PMTUDISC_WANT, false, 1300, 2000, 0, 2, 1256 },
		{ "fragment size below the minimum", IPV6_PMTUDISC_WANT, false, 1000, 100, -EINVAL, 0, 0 },
	};
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 3);
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, p.ok);
		int v = c.pmtudisc;
		KTEST_CASE_EQ(t, c.what,
			      kernel_setsockopt(p.a, SOL_IPV6, IP6_OPT_MTU_DISCOVER, reinterpret_cast<char *>(&v),
						sizeof(v)),
			      0);
		v = c.dontfrag;
		KTEST_CASE_EQ(t, c.what,
			      kernel_setsockopt(p.a, SOL_IPV6, IP6_OPT_DONTFRAG, reinterpret_cast<char *>(&v), sizeof(v)),
			      0);
		/* Set directly: the socket option refuses sizes below the minimum. */
		inet6_sk(p.a->sk)->frag_size = c.frag_size;
		KTEST_CASE_EQ(t, c.what, p.send(data, c.len, MSG_MORE), c.err ? c.err : (int)c.len);
		KTEST_CASE_EQ(t, c.what, skb_queue_empty(&p.a->sk->sk_write_queue), c.err != 0);
		if (c.err)
			continue;
		KTEST_CASE_EQ(t, c.what, p.send("", 0, 0), 0);
		KTEST_CASE_EQ(t, c.what, p.recv(got, sizeof(got)), (int)c.len);
		KTEST_CASE_EQ(t, c.what, memcmp(got, data, c.len), 0);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().frags), c.frags);
		if (c.frags)
			KTEST_CASE_EQ(t, c.what, p.wire().frag_plen[0], c.first_plen);
	}
}

/*
 * Buffer boundaries on a 1500-byte link: a datagram that fills the MTU is
 * one buffer of 1500 bytes, one byte more is cut at the fragment boundary
 * (1488 bytes) with a second buffer; a later part after a full 1500-byte
 * buffer moves the 12 bytes past the boundary into the new buffer, sums and
 * all (the receiver checks the UDP checksum).
 */
void buffers_cut_at_fragment_boundaries(struct ktest *t)
{
	static char data[1600];
	char got[1700];
	const struct {
		const char *what;
		size_t first, second;
		unsigned int head_len, tail_len;
		int frags;
	} cases[] = {
		{ "filling the MTU", 1452, 0, 1500, 1500, 0 },
		{ "one byte beyond", 1453, 0, 1488, 40 + 13, 2 },
		{ "a later part after a full buffer", 1452, 100, 1488, 40 + 12 + 100, 2 },
	};
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 11 + i / 256);
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, p.ok);
		KTEST_CASE_EQ(t, c.what, p.send(data, c.first, MSG_MORE), (int)c.first);
		if (c.second)
			KTEST_CASE_EQ(t, c.what, p.send(data + c.first, c.second, MSG_MORE), (int)c.second);
		const struct sk_buff_head *q = &p.a->sk->sk_write_queue;
		KTEST_CASE_EQ(t, c.what, skb_queue_len(q), c.frags ? 2U : 1U);
		KTEST_CASE_EQ(t, c.what, skb_peek(q)->len, c.head_len);
		KTEST_CASE_EQ(t, c.what, skb_peek_tail(q)->len, c.tail_len);
		KTEST_CASE_EQ(t, c.what, p.send("", 0, 0), 0);
		const size_t len = c.first + c.second;
		KTEST_CASE_EQ(t, c.what, p.recv(got, sizeof(got)), (int)len);
		KTEST_CASE_EQ(t, c.what, memcmp(got, data, len), 0);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().frags), c.frags);
	}
}

/*
 * The socket's transmit stamp requests ride on the first buffer each
 * corked write starts, with the socket's next stamp key when it asked for
 * identifiers; buffers started otherwise carry none.
 */
void stamp_requests_on_each_writes_first_buffer(struct ktest *t)
{
	static char data[1000];
	const struct {
		const char *what;
		int tsflags;
		u8 flags;
		bool keyed;
	} cases[] = {
		{ "no stamps asked for", 0, 0, false },
		{ "software stamps", SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, SKBTX_SW_TSTAMP, false },
		{ "software stamps with identifiers",
		  SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID, SKBTX_SW_TSTAMP,
		  true },
	};
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, p.ok);
		int v = c.tsflags;
		KTEST_CASE_EQ(t, c.what,
			      kernel_setsockopt(p.a, SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char *>(&v), sizeof(v)),
			      0);
		/* 1008 bytes in a first buffer, 440 more into it and 560 in a second one started by the second write. */
		KTEST_CASE_EQ(t, c.what, p.send(data, sizeof(data), MSG_MORE), (int)sizeof(data));
		KTEST_CASE_EQ(t, c.what, p.send(data, sizeof(data), MSG_MORE), (int)sizeof(data));
		const struct sk_buff_head *q = &p.a->sk->sk_write_queue;
		KTEST_CASE_EQ(t, c.what, skb_queue_len(q), 2U);
		KTEST_CASE_EQ(t, c.what, skb_shinfo(skb_peek(q))->tx_flags, c.flags);
		KTEST_CASE_EQ(t, c.what, skb_shinfo(skb_peek_tail(q))->tx_flags, c.flags);
		KTEST_CASE_EQ(t, c.what, skb_shinfo(skb_peek(q))->tskey, 0U);
		KTEST_CASE_EQ(t, c.what, skb_shinfo(skb_peek_tail(q))->tskey, c.keyed ? 1U : 0U);
		KTEST_CASE_EQ(t, c.what, p.a->sk->sk_tskey, c.keyed ? 2U : 0U);
		KTEST_CASE_EQ(t, c.what, p.send("", 0, 0), 0);
	}
}

/* Send len bytes of data from sock to HOST_B (port 0 for raw and echo sockets, whose protocol is their own). */
int send_to_b(struct socket *sock, const void *data, size_t len, u16 port)
{
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(data), len };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = HOST_B;
	sin.sin6_port = __builtin_bswap16(port);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, len);
}

/* The next datagram sock reads within a second, or -EAGAIN. */
int recv_within_a_second(struct socket *sock, void *buf, size_t len)
{
	for (int i = 0;; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, len };
		int got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);

		if (got != -EAGAIN || i >= 1000)
			return got;
		msleep(1);
	}
}

long icmp6_in_type(struct net *net, int type)
{
	return SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, type);
}

/*
 * Datagrams sent in one call are cut at fragment boundaries as corked ones
 * are, and their checksums cover every buffer: a 3,000-byte UDP datagram;
 * a 1,500-byte raw ICMPv6 echo request (checksum at offset 2, in the first
 * buffer); a 1,500-byte raw datagram whose IPV6_CHECKSUM offset lies in the
 * second buffer; a 3,000-byte echo-socket request. The receiver verifies
 * the ICMPv6 sums (one more echo request counted, no checksum error), the
 * UDP one on delivery, and the test sums the raw datagram itself.
 */
void one_call_sends_leave_in_fragments(struct ktest *t)
{
	constexpr size_t BIG = 3000, RAW = 1500;
	constexpr int PROTO = 253; /* for experiments */
	char *data = static_cast<char *>(kmalloc(BIG, GFP_KERNEL));
	char *got = static_cast<char *>(kzalloc(BIG + 1, GFP_KERNEL));
	KTEST_ASSERT(t, data && got);

	for (size_t i = 0; i < BIG; i++)
		data[i] = (char)(i * 13 + i / 241 + 1);
	Pair p;
	KTEST_ASSERT(t, p.ok);
	struct net *na = p.lp.net(0), *nb = p.lp.net(1);

	/* UDP: 3,008 bytes of datagram in fragments of 1448 + 1448 + 112 data bytes. */
	KTEST_EXPECT_EQ(t, p.send(data, BIG, 0), (int)BIG);
	KTEST_EXPECT_EQ(t, p.recv(got, BIG + 1), (int)BIG);
	KTEST_EXPECT_EQ(t, memcmp(got, data, BIG), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&p.wire().frags), 3);
	KTEST_EXPECT_EQ(t, p.wire().frag_plen[0], 1456);
	KTEST_EXPECT_EQ(t, p.wire().frag_plen[1], 1456);
	KTEST_EXPECT_EQ(t, p.wire().frag_plen[2], 120);

	struct socket *icmp = nullptr, *raw_a = nullptr, *raw_b = nullptr, *ping = nullptr;
	KTEST_ASSERT(t, !sock_create_kern(na, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &icmp));
	KTEST_ASSERT(t, !sock_create_kern(na, PF_INET6, SOCK_RAW, PROTO, &raw_a));
	KTEST_ASSERT(t, !sock_create_kern(nb, PF_INET6, SOCK_RAW, PROTO, &raw_b));
	write_seqlock(&na->ipv4.ping_group_range_lock);
	na->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	na->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&na->ipv4.ping_group_range_lock);
	KTEST_ASSERT(t, !sock_create_kern(na, PF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &ping));

	/* Echo requests: the sender writes the header, the kernel the checksum. */
	struct icmp6hdr *h = reinterpret_cast<struct icmp6hdr *>(data);
	const struct {
		const char *what;
		struct socket *sock;
		size_t len;
	} echoes[] = {
		{ "raw ICMPv6 echo request of 1500 bytes", icmp, RAW },
		{ "echo socket request of 1000 bytes", ping, 1000 },
		{ "echo socket request of 1500 bytes", ping, RAW },
		{ "echo socket request of 3000 bytes", ping, BIG },
	};
	for (const auto &e : echoes) {
		const long in0 = icmp6_in_type(nb, ICMPV6_ECHO_REQUEST);
		const long bad0 = ICMP6_READ_STATS(nb, ICMP6_MIB_CSUMERRORS);

		memset(h, 0, sizeof(*h));
		h->icmp6_type = ICMPV6_ECHO_REQUEST;
		h->icmp6_cksum = 0x5a5a; /* whatever the sender left there is replaced */
		KTEST_CASE_EQ(t, e.what, send_to_b(e.sock, data, e.len, 0), (int)e.len);
		for (int i = 0; i < 1000 && icmp6_in_type(nb, ICMPV6_ECHO_REQUEST) == in0; i++)
			msleep(1);
		KTEST_CASE_EQ(t, e.what, icmp6_in_type(nb, ICMPV6_ECHO_REQUEST) - in0, 1L);
		KTEST_CASE_EQ(t, e.what, ICMP6_READ_STATS(nb, ICMP6_MIB_CSUMERRORS) - bad0, 0L);
	}

	/* A raw checksum offset past the first buffer's 1448 data bytes. */
	int off = 1480;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(raw_a, SOL_IPV6, IP6_OPT_CHECKSUM, reinterpret_cast<char *>(&off),
					     sizeof(off)),
			0);
	const int frags0 = atomic_read(&p.wire().frags);
	KTEST_EXPECT_EQ(t, send_to_b(raw_a, data, RAW, 0), (int)RAW);
	KTEST_EXPECT_EQ(t, recv_within_a_second(raw_b, got, BIG), (int)RAW);
	KTEST_EXPECT_EQ(t, atomic_read(&p.wire().frags) - frags0, 2);
	KTEST_EXPECT_EQ(t, memcmp(got, data, (size_t)off), 0);
	KTEST_EXPECT_EQ(t, memcmp(got + off + 2, data + off + 2, RAW - (size_t)off - 2), 0);
	KTEST_EXPECT_EQ(t, csum_ipv6_magic(&HOST_A, &HOST_B, RAW, PROTO, csum_partial(got, (int)RAW, 0)), 0);

	sock_release(ping);
	sock_release(raw_b);
	sock_release(raw_a);
	sock_release(icmp);
	kfree(got);
	kfree(data);
}

/*
 * A datagram the device's queue drops is a failed send, not a sent one:
 * with the queue stopped and room for one packet, a second send fails
 * with -ENOBUFS on a socket that takes errors (IP6_OPT_RECVERR) and
 * counts a discard for the route's device and the namespace; without
 * that option the send succeeds and the shortage is counted in
 * "Udp6SndbufErrors". The packet the queue held leaves once the queue
 * runs again.
 */
void queue_drops_are_send_failures(struct ktest *t)
{
	Pair p;
	KTEST_ASSERT(t, p.ok);
	char buf[16];
	struct net *net = p.lp.net(0);
	struct net_device *dev = p.lp.dev[0];

	/* The neighbour is resolved first: its solicitation would take the queue's one place. */
	KTEST_ASSERT(t, p.send("resolve", 7, 0) == 7);
	KTEST_ASSERT(t, p.recv(buf, sizeof(buf)) == 7);
	int on = 1;
	KTEST_ASSERT(t, !kernel_setsockopt(p.a, SOL_IPV6, IP6_OPT_RECVERR, reinterpret_cast<char *>(&on), sizeof(on)));
	const unsigned long qlen0 = dev->tx_queue_len;
	dev->tx_queue_len = 1;
	netif_tx_stop_all_queues(dev);
	const long discards0 = IP6_READ_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	struct inet6_dev *idev = __in6_dev_get(dev);
	KTEST_ASSERT(t, idev);
	const long dev_discards0 = SNMP_READ_STATS(idev->stats.ipv6, IPSTATS_MIB_OUTDISCARDS);
	const long sndbuf0 = UDP6_READ_STATS(net, UDP_MIB_SNDBUFERRORS);
	/* The first waits in the queue (unless a report of the link's own took its place); the second cannot. */
	const int first = p.send("first", 5, 0);
	const int second = p.send("second", 6, 0);
	KTEST_EXPECT(t, first == 5 || first == -ENOBUFS);
	KTEST_EXPECT_EQ(t, second, -ENOBUFS);
	KTEST_EXPECT_EQ(t, IP6_READ_STATS(net, IPSTATS_MIB_OUTDISCARDS) - discards0, first == 5 ? 1L : 2L);
	/* The route's device counts them too. */
	KTEST_EXPECT_EQ(t, SNMP_READ_STATS(idev->stats.ipv6, IPSTATS_MIB_OUTDISCARDS) - dev_discards0, first == 5 ? 1L : 2L);
	on = 0;
	KTEST_ASSERT(t, !kernel_setsockopt(p.a, SOL_IPV6, IP6_OPT_RECVERR, reinterpret_cast<char *>(&on), sizeof(on)));
	KTEST_EXPECT_EQ(t, p.send("third", 5, 0), 5);
	KTEST_EXPECT_EQ(t, UDP6_READ_STATS(net, UDP_MIB_SNDBUFERRORS) - sndbuf0, 1L);
	netif_tx_wake_all_queues(dev);
	dev->tx_queue_len = qlen0;
	if (first == 5) {
		KTEST_EXPECT_EQ(t, p.recv(buf, sizeof(buf)), 5);
		KTEST_EXPECT_EQ(t, memcmp(buf, "first", 5), 0);
	}
}

/* ---- one call's errors ---- */

/* The copy callback of the one-call tests: from a flat buffer, failing from byte fail_at on (-1: never). */
struct FlatSource {
	const char *data;
	int fail_at;
};

int flat_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	const auto *src = static_cast<const FlatSource *>(from);

	if (src->fail_at >= 0 && offset + len > src->fail_at)
		return -EFAULT;
	memcpy(to, src->data + offset, (size_t)len);
	return 0;
}

/*
 * A datagram built in one call: none for a probe; the cork's refusal (a
 * fragment size below the IPv6 minimum) and the append's (beyond the path
 * with discovery on, a copy failing in the second buffer) come back as
 * error pointers, with the buffers already filled dropped (one discard
 * counted for the failed copy) and nothing left charged to the socket; a
 * good build is one packet with its further buffers on its fragment list.
 * An uncorked send passes the error on to the sender.
 */
void one_call_errors_are_error_pointers(struct ktest *t)
{
	static char data[3000];
	const struct {
		const char *what;
		unsigned int flags;
		int pmtudisc;
		u32 frag_size;
		int len;
		int fail_at;
		int err;      /* 0: a packet (or none, for a probe) */
		int frag_list; /* members of a built packet's fragment list */
		long discards;
	} cases[] = {
		{ "a probe", MSG_PROBE, IPV6_PMTUDISC_WANT, 0, 100, -1, 0, -1, 0 },
		{ "fragment size below the minimum", 0, IPV6_PMTUDISC_WANT, 1000, 100, -1, -EINVAL, 0, 0 },
		{ "beyond the path, discovery on", 0, IPV6_PMTUDISC_DO, 0, 2000, -1, -EMSGSIZE, 0, 0 },
		{ "the copy fails in the second buffer", 0, IPV6_PMTUDISC_DONT, 0, 3000, 2000, -EFAULT, 0, 1 },
		{ "three buffers", 0, IPV6_PMTUDISC_DONT, 0, 3000, -1, 0, 2, 0 },
	};
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7 + 3);
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, p.ok);
		struct sock *sk = p.a->sk;
		struct flowi6 fl6 = {};
		fl6.daddr = HOST_B;
		fl6.saddr = HOST_A;
		fl6.flowi6_proto = IPPROTO_UDP;
		fl6.flowi6_oif = p.lp.dev[0]->ifindex;
		struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, nullptr);
		KTEST_ASSERT(t, !IS_ERR(dst));
		inet6_sk(sk)->pmtudisc = (u8)c.pmtudisc;
		inet6_sk(sk)->frag_size = c.frag_size;
		struct ipcm6_cookie ipc6;
		struct sockcm_cookie sockc;
		ipcm6_init(&ipc6);
		ipc6.hlimit = 64;
		ipc6.tclass = 0;
		sockcm_init(&sockc, sk);
		FlatSource src = { data, c.fail_at };
		const int wmem0 = atomic_read(&sk->sk_wmem_alloc);
		const long discards0 = IP6_READ_STATS(p.lp.net(0), IPSTATS_MIB_OUTDISCARDS);

		struct sk_buff *skb = ip6_make_skb(sk, flat_getfrag, &src, c.len + 8, 8, &ipc6, &fl6, dst,
						   c.flags | MSG_DONTWAIT, &sockc);
		dst_release(dst);
		if (c.err) {
			KTEST_CASE_EQ(t, c.what, IS_ERR(skb), true);
			KTEST_CASE_EQ(t, c.what, IS_ERR(skb) ? (int)PTR_ERR(skb) : 0, c.err);
		} else if (c.frag_list < 0) {
			KTEST_CASE_EQ(t, c.what, skb == nullptr, true);
		} else {
			KTEST_CASE_EQ(t, c.what, !IS_ERR_OR_NULL(skb), true);
			if (!IS_ERR_OR_NULL(skb)) {
				int members = 0;
				struct sk_buff *frag;
				skb_walk_frags(skb, frag) members++;
				KTEST_CASE_EQ(t, c.what, members, c.frag_list);
				KTEST_CASE_EQ(t, c.what, skb->len, 40U + 8U + (unsigned int)c.len);
				kfree_skb(skb);
			}
		}
		KTEST_CASE_EQ(t, c.what, skb_queue_empty(&sk->sk_write_queue), true);
		KTEST_CASE_EQ(t, c.what, atomic_read(&sk->sk_wmem_alloc), wmem0);
		KTEST_CASE_EQ(t, c.what, IP6_READ_STATS(p.lp.net(0), IPSTATS_MIB_OUTDISCARDS) - discards0, c.discards);
		/* The same refusal through an uncorked send. */
		if (c.err == -EINVAL || c.err == -EMSGSIZE)
			KTEST_CASE_EQ(t, c.what, p.send(data, (size_t)c.len, 0), c.err);
	}
}

/* ---- UDP fragmentation offload ---- */

/* One IPv6 fragment as seen on the wire. */
struct FragSeen {
	u16 plen;
	u16 offset;
	bool more;
	u32 id;
};

/* The fragment from the Ethernet header on in skb, if it is one. */
bool parse_fragment(struct sk_buff *skb, FragSeen *f)
{
	u8 h[ETH_HLEN + 48];

	if (!ipv6_frame_head(skb, h) || h[ETH_HLEN + 6] != IPPROTO_FRAGMENT)
		return false;
	f->plen = (u16)(h[ETH_HLEN + 4] << 8 | h[ETH_HLEN + 5]);
	f->offset = (u16)((h[ETH_HLEN + 42] << 8 | h[ETH_HLEN + 43]) & ~7);
	f->more = h[ETH_HLEN + 43] & 1;
	memcpy(&f->id, h + ETH_HLEN + 44, 4);
	return true;
}

/*
 * What a fragmenting device was handed: it keeps the first offload buffer
 * (for the test to look at) and records the fragments it sent. The peer's
 * watch can drop its first solicited neighbour advertisement, so that the
 * sender's datagram waits for the solicitation to be sent again.
 */
struct OffloadSeen {
	struct sk_buff *kept;
	atomic_t frags;
	FragSeen frag[4];
	bool drop_answer;
	atomic_t answers_dropped;

	bool take(struct sk_buff *skb)
	{
		if (!skb_is_gso(skb) || READ_ONCE(kept))
			return false;
		WRITE_ONCE(kept, skb);
		return true;
	}
	/* The first offload buffer, once the device has it (it may come after the send returned), or none. */
	struct sk_buff *wait_kept() const
	{
		for (int i = 0; i < 2000 && !READ_ONCE(kept); i++)
			msleep(1);
		return READ_ONCE(kept);
	}
	void drop_taken()
	{
		if (kept)
			kfree_skb(kept);
		kept = nullptr;
	}
	bool sent(struct sk_buff *skb)
	{
		FragSeen f;
		u8 h[ETH_HLEN + 48];

		/* A solicited advertisement: the S flag leads the byte after the ICMPv6 header's four. */
		if (drop_answer && ipv6_frame_head(skb, h) && h[ETH_HLEN + 6] == IPPROTO_ICMPV6 &&
		    h[ETH_HLEN + 40] == NDISC_NEIGHBOUR_ADVERTISEMENT && (h[ETH_HLEN + 44] & 0x40)) {
			drop_answer = false;
			atomic_inc(&answers_dropped);
			return false;
		}
		if (parse_fragment(skb, &f)) {
			/* No sum checked here reaches the peer: it checks the datagram's itself. */
			skb->ip_summed = CHECKSUM_NONE;
			const int i = atomic_inc_return(&frags) - 1;
			if (i < (int)ARRAY_SIZE(frag))
				frag[i] = f;
		}
		return true;
	}
};

/* A first device that fragments UDP itself (with scatter-gather and checksums, which that needs). */
void open_with_ufo(struct net_device *dev, void *arg)
{
	no_probes(dev, nullptr);
	if (dev->name[3] == 'a')
		dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO;
}

/*
 * 3,000 bytes of UDP on a 1500-byte link. To a device that fragments UDP
 * itself the datagram goes whole: one buffer of 3,062 bytes (headers
 * linear, data in pages, no fragment list), its sum left to the device,
 * marked as UDP fragmentation offload with fragments of 1448 bytes and an
 * identification. Cut in software (as for a device that cannot), that
 * buffer becomes three fragments of 1456, 1456 and 120 payload bytes at
 * offsets 0, 1448 and 2896 with that identification, which the peer puts
 * together into the datagram, checksum and all; the same when the datagram
 * waited for a neighbour whose first answer was lost, and reached the
 * device only after the send returned. A device that lost the
 * offload between a corked write and the push gets the fragments cut for
 * it at transmission; one without it gets the datagram cut as the stack
 * always does. Both arrive the same.
 */
void udp_fragmentation_offload(struct ktest *t)
{
	constexpr size_t BIG = 3000;
	static char data[BIG];
	static char got[BIG + 1];
	const struct {
		const char *what;
		bool ufo_at_write, ufo_at_push, corked, late_answer;
	} cases[] = {
		{ "the device fragments", true, true, false, false },
		{ "the device fragments, the neighbour answering late", true, true, false, true },
		{ "the device lost the offload before the push", true, false, true, false },
		{ "the device never had it", false, false, false, false },
	};
	for (size_t i = 0; i < BIG; i++)
		data[i] = (char)(i * 17 + i / 253 + 5);
	for (const auto &c : cases) {
		LinkPair<OffloadSeen> lp("uf6a0", "uf6b0", 0x7a, 0, 0, 24, open_with_ufo, nullptr);
		KTEST_ASSERT(t, lp.ok());
		KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, HOST_A));
		KTEST_ASSERT(t, !add_address6(lp.net(1), lp.dev[1]->ifindex, HOST_B));
		struct net_device *dev = lp.dev[0];
		if (!c.ufo_at_write)
			dev->features &= ~NETIF_F_UFO;
		struct socket *a = nullptr, *b = nullptr;
		KTEST_ASSERT(t, !sock_create_kern(lp.net(0), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &a));
		KTEST_ASSERT(t, !sock_create_kern(lp.net(1), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &b));
		struct sockaddr_in6 sin = {};
		sin.sin6_family = AF_INET6;
		sin.sin6_port = __builtin_bswap16(PORT);
		KTEST_ASSERT(t, !kernel_bind(b, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
		sin.sin6_addr = HOST_B;
		struct msghdr mh = {};
		struct kvec v = { data, BIG };
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		mh.msg_flags = c.corked ? MSG_MORE : 0;
		lp.watch(1).drop_answer = c.late_answer;
		KTEST_CASE_EQ(t, c.what, kernel_sendmsg(a, &mh, &v, 1, BIG), (int)BIG);
		if (c.corked) {
			struct sk_buff *q = skb_peek(&a->sk->sk_write_queue);
			KTEST_CASE_EQ(t, c.what, skb_queue_len(&a->sk->sk_write_queue), 1U);
			KTEST_CASE_EQ(t, c.what, q && skb_is_gso(q), c.ufo_at_write);
			if (!c.ufo_at_push)
				dev->features &= ~NETIF_F_UFO;
			struct kvec none = { data, 0 };
			mh.msg_flags = 0;
			KTEST_CASE_EQ(t, c.what, kernel_sendmsg(a, &mh, &none, 1, 0), 0);
		}
		OffloadSeen &w = lp.watch(0);
		/* The datagram waits for the neighbour's answer, which need not come before the send returns. */
		struct sk_buff *kept = c.ufo_at_push ? w.wait_kept() : w.kept;
		KTEST_CASE_EQ(t, c.what, kept != nullptr, c.ufo_at_push);
		KTEST_CASE_EQ(t, c.what, atomic_read(&lp.watch(1).answers_dropped), c.late_answer ? 1 : 0);
		if (kept) {
			const struct skb_shared_info *si = skb_shinfo(kept);
			KTEST_CASE_EQ(t, c.what, kept->len, (unsigned int)(ETH_HLEN + 40 + 8 + BIG));
			KTEST_CASE_EQ(t, c.what, si->gso_size, 1448);
			KTEST_CASE_EQ(t, c.what, (si->gso_type & SKB_GSO_UDP) != 0, true);
			KTEST_CASE_EQ(t, c.what, si->ip6_frag_id != 0, true);
			KTEST_CASE_EQ(t, c.what, kept->ip_summed, CHECKSUM_PARTIAL);
			KTEST_CASE_EQ(t, c.what, skb_has_frag_list(kept), false);
			KTEST_CASE_EQ(t, c.what, si->nr_frags > 0, true);
			KTEST_CASE_EQ(t, c.what, skb_headlen(kept), (unsigned int)(ETH_HLEN + 40 + 8));
			/* Cut as for a device without the offload, and handed to the peer. */
			const __be32 id = si->ip6_frag_id;
			struct sk_buff *segs = skb_gso_segment(kept, 0);
			KTEST_CASE_EQ(t, c.what, !IS_ERR_OR_NULL(segs), true);
			int n = 0;
			while (!IS_ERR_OR_NULL(segs)) {
				struct sk_buff *next = segs->next;
				FragSeen f = {};
				segs->next = nullptr;
				KTEST_CASE_EQ(t, c.what, parse_fragment(segs, &f), true);
				if (n < 4) {
					w.frag[n] = f;
					KTEST_CASE_EQ(t, c.what, f.id, id);
				}
				n++;
				skb_orphan(segs);
				skb_dst_drop(segs);
				segs->ip_summed = CHECKSUM_NONE;
				segs->protocol = eth_type_trans(segs, lp.dev[1]);
				netif_rx(segs);
				segs = next;
			}
			atomic_set(&w.frags, n);
			w.drop_taken();
		}
		struct msghdr rh = {};
		int len = -EAGAIN;
		for (int i = 0; i < 1000 && len == -EAGAIN; i++) {
			struct kvec rv = { got, sizeof(got) };
			len = kernel_recvmsg(b, &rh, &rv, 1, sizeof(got), MSG_DONTWAIT);
			if (len == -EAGAIN)
				msleep(1);
		}
		KTEST_CASE_EQ(t, c.what, len, (int)BIG);
		KTEST_CASE_EQ(t, c.what, memcmp(got, data, BIG), 0);
		KTEST_CASE_EQ(t, c.what, atomic_read(&w.frags), 3);
		static const FragSeen want[3] = { { 1456, 0, true, 0 }, { 1456, 1448, true, 0 }, { 120, 2896, false, 0 } };
		for (int i = 0; i < 3; i++) {
			KTEST_CASE_EQ(t, c.what, w.frag[i].plen, want[i].plen);
			KTEST_CASE_EQ(t, c.what, w.frag[i].offset, want[i].offset);
			KTEST_CASE_EQ(t, c.what, w.frag[i].more, want[i].more);
			KTEST_CASE_EQ(t, c.what, w.frag[i].id, w.frag[0].id);
		}
		sock_release(a);
		sock_release(b);
	}
}

/*
 * No datagram beyond 65535 bytes of payload whatever the socket's path-MTU
 * mode, even over a loopback whose MTU is set beyond 65575: the largest UDP
 * payload is 65527 bytes, in one go or corked, and one byte more is
 * refused. Sockets probing or keeping to the interface's MTU (the device's,
 * which nothing caps) took more, a packet whose length no header carries:
 * sent with a payload length of 0, it was lost while the send reported
 * success.
 */
void datagrams_never_beyond_65535_bytes(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, 70000) == 0);
	}
	const struct in6_addr lo = A6(0, 0, 0, 0, 0, 0, 0, 1);
	constexpr size_t MOST = 65535 - 8;
	char *data = static_cast<char *>(vmalloc(MOST + 1)), *got = static_cast<char *>(vmalloc(MOST + 16));
	if (!data || !got) {
		vfree(data);
		vfree(got);
		KTEST_ASSERT(t, false);
	}
	for (size_t i = 0; i <= MOST; i++)
		data[i] = (char)(i * 7);
	static const struct {
		const char *what;
		int mode;
		bool corked;
	} rows[] = {
		{ "want", IPV6_PMTUDISC_WANT, false },		 { "do", IPV6_PMTUDISC_DO, false },
		{ "probe", IPV6_PMTUDISC_PROBE, false },	 { "interface", IPV6_PMTUDISC_INTERFACE, false },
		{ "omit", IPV6_PMTUDISC_OMIT, false },		 { "interface, corked", IPV6_PMTUDISC_INTERFACE, true },
		{ "probe, corked", IPV6_PMTUDISC_PROBE, true },
	};
	for (const auto &r : rows) {
		struct socket *rx = nullptr, *tx = nullptr;
		struct sockaddr_in6 sin = {};
		sin.sin6_family = AF_INET6;
		sin.sin6_addr = lo;
		sin.sin6_port = __builtin_bswap16(PORT);
		KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &rx) == 0);
		KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
		KTEST_ASSERT(t, kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0);
		int big = 1 << 20, mode = r.mode;
		kernel_setsockopt(rx, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&big), sizeof(big));
		KTEST_CASE_EQ(t, r.what,
			      kernel_setsockopt(tx, SOL_IPV6, IP6_OPT_MTU_DISCOVER, reinterpret_cast<char *>(&mode),
						sizeof(mode)),
			      0);
		auto send = [&](const char *from, size_t len, unsigned int flags) {
			struct msghdr mh = {};
			struct kvec v = { const_cast<char *>(from), len };
			mh.msg_name = &sin;
			mh.msg_namelen = sizeof(sin);
			mh.msg_flags = flags;
			return kernel_sendmsg(tx, &mh, &v, 1, len);
		};
		auto send_all = [&](size_t len) {
			if (!r.corked)
				return send(data, len, 0);
			int first = send(data, 1000, MSG_MORE);
			if (first != 1000)
				return first;
			int rest = send(data + 1000, len - 1000, 0);
			return rest < 0 ? rest : rest + first;
		};
		auto recv = [&]() {
			struct msghdr mh;
			return recv_with_control(rx, got, MOST + 16, nullptr, 0, 0, &mh);
		};
		KTEST_CASE_EQ(t, r.what, send_all(MOST + 1), -EMSGSIZE);
		KTEST_CASE_EQ(t, r.what, skb_queue_empty(&tx->sk->sk_write_queue), true);
		KTEST_CASE_EQ(t, r.what, send_all(MOST), (int)MOST);
		KTEST_CASE_EQ(t, r.what, recv(), (int)MOST);
		KTEST_CASE_EQ(t, r.what, memcmp(got, data, MOST), 0);
		sock_release(rx);
		sock_release(tx);
	}
	vfree(data);
	vfree(got);
}

} // namespace

KTEST_SUITE(udp6_cork, KTEST_CASE(pieces_leave_as_one_datagram), KTEST_CASE(corked_sum_beyond_a_datagram),
	    KTEST_CASE(corked_beyond_the_mtu_leaves_in_fragments), KTEST_CASE(corked_with_destination_options),
	    KTEST_CASE(corked_limits), KTEST_CASE(buffers_cut_at_fragment_boundaries),
	    KTEST_CASE(stamp_requests_on_each_writes_first_buffer), KTEST_CASE(one_call_sends_leave_in_fragments),
	    KTEST_CASE(one_call_errors_are_error_pointers), KTEST_CASE(udp_fragmentation_offload),
	    KTEST_CASE(queue_drops_are_send_failures), KTEST_CASE(scatter_gather_lost_while_corked),
	    KTEST_CASE(datagrams_never_beyond_65535_bytes));
