/*
 * Corked UDP over IPv4 between two namespaces over a link pair: writes with
 * MSG_MORE, or while UDP_CORK is set, leave as one datagram when the last
 * write (or uncorking) comes, nothing before; a corked datagram beyond the
 * MTU leaves as fragments cut where it was built and is reassembled intact;
 * on a scatter-gather device later writes fill the queued buffers' page
 * fragments; pages appended by reference join the corked datagram (or, on a device
 * without scatter-gather, are copied); a corked sum beyond one datagram is
 * refused and what was held is dropped; a socket closed while corked
 * leaks nothing; no datagram beyond 65535 bytes in any path-MTU mode.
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
#include <varno/gfp.h>
#include <varno/mm.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <uapi/varno/udp.h>
#include "ktest_testnet.h"
#include "ktest_user_page.h"
#include <uapi/varno/errqueue.h>
#include <varno/sock_opts.h>

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr __be32 HOST_A = ip4(10, 77, 0, 1), HOST_B = ip4(10, 77, 0, 2);
constexpr u16 PORT = 5721;

/*
 * The IPv4 UDP frames a device sent: whole datagrams, fragments, and the UDP
 * length of the last head; the payload lengths of the first fragments in
 * order, and how many fragments carried data in page fragments; and the
 * datagrams that left their checksum to the device (summed here, as the
 * device would), with where they asked for it.
 */
struct UdpSeen {
	atomic_t datagrams;
	atomic_t fragments;
	atomic_t ulen;
	atomic_t paged;
	atomic_t offloaded;
	atomic_t offload_at; /* the last offloaded one's sum start from the frame start, and field offset */
	atomic_t fragmented_by_device; /* datagrams handed over whole for the device to fragment */
	atomic_t device_frag_size;
	atomic_t priority; /* the last frame's */
	u16 frag_plen[8];

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 28];

		if (skb->len < sizeof(h) || skb_copy_bits(skb, 0, h, sizeof(h)) || h[12] != 0x08 || h[13] != 0x00 ||
		    h[ETH_HLEN + 9] != IPPROTO_UDP)
			return true;
		const unsigned int frag = (unsigned int)(h[ETH_HLEN + 6] << 8 | h[ETH_HLEN + 7]);

		atomic_set(&priority, (int)skb->priority);
		if (frag & 0x3fff) {
			const int i = atomic_inc_return(&fragments) - 1;

			if (i < (int)ARRAY_SIZE(frag_plen))
				frag_plen[i] = (u16)((h[ETH_HLEN + 2] << 8 | h[ETH_HLEN + 3]) - (h[ETH_HLEN] & 15) * 4);
			if (skb_shinfo(skb)->nr_frags)
				atomic_inc(&paged);
		} else {
			atomic_inc(&datagrams);
		}
		/* The head (offset 0) carries the UDP header. */
		if (!(frag & 0x1fff))
			atomic_set(&ulen, h[ETH_HLEN + 24] << 8 | h[ETH_HLEN + 25]);
		/* A device that fragments UDP: here the frame passes whole, as if reassembled. */
		if (skb_is_gso(skb)) {
			atomic_inc(&fragmented_by_device);
			atomic_set(&device_frag_size, skb_shinfo(skb)->gso_size);
			skb_shinfo(skb)->gso_size = 0;
			skb_shinfo(skb)->gso_segs = 0;
			skb_shinfo(skb)->gso_type = 0;
		}
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			atomic_inc(&offloaded);
			atomic_set(&offload_at, skb_checksum_start_offset(skb) << 8 | skb->csum_offset);
			if (skb_checksum_help(skb))
				return false;
		}
		return true;
	}
};

/* What the devices of a pair are opened with: scatter-gather, an MTU other than 1500, checksum offload. */
struct DevOpts {
	bool sg;
	unsigned int mtu;
	bool hw_csum;
	bool ufo; /* fragments UDP itself (with scatter-gather and checksum offload) */
};

void with_opts(struct net_device *dev, void *arg)
{
	const auto *o = static_cast<const DevOpts *>(arg);

	if (o->sg)
		dev->features |= NETIF_F_SG;
	if (o->hw_csum)
		dev->features |= NETIF_F_HW_CSUM;
	if (o->ufo)
		dev->features |= NETIF_F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM;
	if (o->mtu)
		dev->mtu = o->mtu;
	no_probes(dev, nullptr);
}

struct Pair {
	DevOpts opts;
	LinkPair<UdpSeen> lp;
	struct socket *a = nullptr, *b = nullptr;
	bool ok = false;

	explicit Pair(bool sg = false, unsigned int mtu = 0, bool hw_csum = false, bool ufo = false)
		: opts{ sg, mtu, hw_csum, ufo }, lp("ck4a0", "ck4b0", 0x4a, HOST_A, HOST_B, 24, with_opts, &opts)
	{
		if (!lp.ok())
			return;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = __builtin_bswap16(PORT);
		if (sock_create_kern(lp.net(0), PF_INET, SOCK_DGRAM, IPPROTO_UDP, &a) ||
		    sock_create_kern(lp.net(1), PF_INET, SOCK_DGRAM, IPPROTO_UDP, &b) ||
		    kernel_bind(b, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)))
			return;
		int rcvbuf = 1 << 20;
		kernel_setsockopt(b, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&rcvbuf), sizeof(rcvbuf));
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
		struct sockaddr_in sin = {};
		struct msghdr mh = {};
		struct kvec v = { const_cast<void *>(data), len };

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = HOST_B;
		sin.sin_port = __builtin_bswap16(PORT);
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		mh.msg_flags = flags;
		return kernel_sendmsg(a, &mh, &v, 1, len);
	}
	int connect()
	{
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = HOST_B;
		sin.sin_port = __builtin_bswap16(PORT);
		return kernel_connect(a, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0);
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
		const int before = atomic_read(&p.wire().datagrams);

		if (w.by_option)
			KTEST_CASE_EQ(t, w.what, p.cork(1), 0);
		KTEST_CASE_EQ(t, w.what, p.send("abc", 3, w.by_option ? 0 : MSG_MORE), 3);
		KTEST_CASE_EQ(t, w.what, p.send("defg", 4, w.by_option ? 0 : MSG_MORE), 4);
		msleep(20);
		/* Nothing left yet. */
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().datagrams), before);
		KTEST_CASE_EQ(t, w.what, p.send("hi", 2, 0), 2);
		if (w.by_option) {
			msleep(20);
			KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().datagrams), before);
			KTEST_CASE_EQ(t, w.what, p.cork(0), 0);
		}
		/* The receiver checks the sum: an odd-sized piece in the middle must not spoil it. */
		KTEST_CASE_EQ(t, w.what, p.recv(buf, sizeof(buf)), 9);
		KTEST_CASE_EQ(t, w.what, memcmp(buf, "abcdefghi", 9), 0);
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().datagrams), before + 1);
		KTEST_CASE_EQ(t, w.what, atomic_read(&p.wire().ulen), 8 + 9);
	}
	int val = -1, len = sizeof(val);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(p.a, SOL_UDP, UDP_CORK, reinterpret_cast<char *>(&val), &len), 0);
	KTEST_EXPECT_EQ(t, val, 0);
	/* An uncorked write goes on its own. */
	KTEST_EXPECT_EQ(t, p.send("x", 1, 0), 1);
	KTEST_EXPECT_EQ(t, p.recv(buf, sizeof(buf)), 1);
}

/*
 * Corked datagrams beyond the MTU: the pieces, of odd sizes, straddle
 * the fragment boundaries; the datagram leaves as the fragments it was
 * built as (1480 bytes of data each but the last) and arrives whole.
 */
void corked_datagram_leaves_as_fragments(struct ktest *t)
{
	Pair p;
	KTEST_ASSERT(t, p.ok);
	const size_t total = 7001;
	u8 *data = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
	u8 *got = static_cast<u8 *>(kzalloc(total + 16, GFP_KERNEL));
	KTEST_ASSERT(t, data && got);
	for (size_t i = 0; i < total; i++)
		data[i] = (u8)(i * 7 + 3);

	const struct {
		const char *what;
		size_t pieces[4];
	} cases[] = {
		{ "one write", { total, 0, 0, 0 } },
		{ "odd pieces", { 1, 1499, 3001, total - 1 - 1499 - 3001 } },
		{ "boundary pieces", { 1472, 1480, 1480, total - 1472 - 1480 - 1480 } },
	};
	for (const auto &c : cases) {
		const int frags = atomic_read(&p.wire().fragments);
		size_t off = 0;

		for (size_t i = 0; i < 4 && c.pieces[i]; i++) {
			const bool last = i == 3 || !c.pieces[i + 1];

			KTEST_CASE_EQ(t, c.what, p.send(data + off, c.pieces[i], last ? 0 : MSG_MORE), (int)c.pieces[i]);
			off += c.pieces[i];
		}
		memset(got, 0, total);
		KTEST_CASE_EQ(t, c.what, p.recv(reinterpret_cast<char *>(got), total + 16), (int)total);
		KTEST_CASE_EQ(t, c.what, memcmp(got, data, total), 0);
		/* 8 + 7001 bytes: four fragments of 1480 bytes and a last one of 1089. */
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().fragments) - frags, (int)((8 + total + 1479) / 1480));
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().ulen), (int)(8 + total));
	}
	kfree(got);
	kfree(data);
}

/*
 * Corked writes on a device with scatter-gather: a write that fits the room
 * of the last queued buffer goes into page fragments of it (without, into
 * its linear area, which was allocated for the whole MTU), and the datagram
 * leaves as the fragments it was cut into and arrives intact. Three writes
 * of 1000 bytes on a 1500-byte link: 1500 + 548 bytes queued after two,
 * the first with 472 bytes in pages; fragments of 1480, 1480 and 48 bytes.
 * On a 1400-byte link (fragments of 1376 bytes) writes of 100 and 1272
 * bytes fill the first buffer to the MTU, and the 10 bytes that follow push
 * 4 bytes of it, held in a page fragment, over into the next buffer.
 */
void corked_writes_fill_page_fragments(struct ktest *t)
{
	static u8 data[3000], got[3001];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (u8)(i * 7 + i / 251);

	const struct {
		const char *what;
		bool sg, by_option;
		unsigned int mtu;
		size_t pieces[3];
		unsigned int queued, first_len, first_paged;
		int frags;
		u16 plen[3];
		int paged;
	} cases[] = {
		{ "linear", false, false, 1500, { 1000, 1000, 1000 }, 2, 1500, 0, 3, { 1480, 1480, 48 }, 0 },
		{ "scatter-gather", true, false, 1500, { 1000, 1000, 1000 }, 2, 1500, 472, 3, { 1480, 1480, 48 }, 2 },
		{ "scatter-gather, UDP_CORK", true, true, 1500, { 1000, 1000, 1000 }, 2, 1500, 472, 3,
		  { 1480, 1480, 48 }, 2 },
		{ "linear, overhang", false, false, 1400, { 100, 1272, 10 }, 1, 1400, 0, 2, { 1376, 14, 0 }, 0 },
		{ "scatter-gather, overhang", true, false, 1400, { 100, 1272, 10 }, 1, 1400, 1272, 2, { 1376, 14, 0 },
		  1 },
	};
	for (const auto &c : cases) {
		Pair p(c.sg, c.mtu);
		const size_t total = c.pieces[0] + c.pieces[1] + c.pieces[2];
		const unsigned int more = c.by_option ? 0 : MSG_MORE;

		KTEST_CASE_EQ(t, c.what, p.ok, true);
		if (!p.ok)
			continue;
		if (c.by_option)
			KTEST_CASE_EQ(t, c.what, p.cork(1), 0);
		KTEST_CASE_EQ(t, c.what, p.send(data, c.pieces[0], more), (int)c.pieces[0]);
		KTEST_CASE_EQ(t, c.what, p.send(data + c.pieces[0], c.pieces[1], more), (int)c.pieces[1]);
		const struct sk_buff_head *q = &p.a->sk->sk_write_queue;

		KTEST_CASE_EQ(t, c.what, skb_queue_len(q), c.queued);
		KTEST_CASE_EQ(t, c.what, skb_peek(q)->len, c.first_len);
		KTEST_CASE_EQ(t, c.what, skb_peek(q)->data_len, c.first_paged);
		KTEST_CASE_EQ(t, c.what, p.send(data + c.pieces[0] + c.pieces[1], c.pieces[2], 0), (int)c.pieces[2]);
		if (c.by_option)
			KTEST_CASE_EQ(t, c.what, p.cork(0), 0);
		memset(got, 0, sizeof(got));
		KTEST_CASE_EQ(t, c.what, p.recv(reinterpret_cast<char *>(got), sizeof(got)), (int)total);
		KTEST_CASE_EQ(t, c.what, memcmp(got, data, total), 0);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().fragments), c.frags);
		for (int i = 0; i < c.frags; i++)
			KTEST_CASE_EQ(t, c.what, p.wire().frag_plen[i], c.plen[i]);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().paged), c.paged);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().ulen), (int)(8 + total));
		KTEST_CASE_EQ(t, c.what, skb_queue_empty(q), true);
	}
}

/*
 * Pages sent on a connected socket join the corked datagram, by reference
 * or copied. On a 1400-byte link a first page that fills the buffer to the
 * MTU leaves 4 bytes of it beyond the 1396-byte fragment boundary: the next
 * page moves them, held in a page fragment, into the next buffer.
 */
void pages_join_the_corked_datagram(struct ktest *t)
{
	const struct {
		const char *what;
		bool sg;
		unsigned int mtu;
		int first, second;
	} devs[] = {
		{ "scatter-gather", true, 0, 2000, 1000 },
		{ "no scatter-gather", false, 0, 2000, 1000 },
		{ "scatter-gather, overhang", true, 1400, 1368, 10 },
	};
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	char *pa = static_cast<char *>(page_address(page));
	for (int i = 0; i < 4096; i++)
		pa[i] = (char)('a' + i % 26);

	for (const auto &d : devs) {
		Pair p(d.sg, d.mtu);
		char buf[3100];
		const int total = d.first + d.second;

		KTEST_CASE_EQ(t, d.what, p.ok, true);
		if (!p.ok)
			continue;
		KTEST_CASE_EQ(t, d.what, p.connect(), 0);
		KTEST_CASE_EQ(t, d.what, p.send("head", 4, MSG_MORE), 4);
		KTEST_CASE_EQ(t, d.what, kernel_sendpage(p.a, page, 1, (size_t)d.first, MSG_MORE), d.first);
		KTEST_CASE_EQ(t, d.what, kernel_sendpage(p.a, page, 1 + d.first, (size_t)d.second, 0), d.second);
		KTEST_CASE_EQ(t, d.what, p.recv(buf, sizeof(buf)), 4 + total);
		KTEST_CASE_EQ(t, d.what, memcmp(buf, "head", 4), 0);
		KTEST_CASE_EQ(t, d.what, memcmp(buf + 4, pa + 1, (size_t)total), 0);
		KTEST_CASE_EQ(t, d.what, skb_queue_empty(&p.a->sk->sk_write_queue), true);
	}
	__free_page(page);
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
	struct net *net = p.lp.net(0);
	const unsigned long discards = snmp_fold_field(net->ipv4.ip_statistics.mibs, IPSTATS_MIB_OUTDISCARDS);

	KTEST_EXPECT_EQ(t, p.send(data, big, MSG_MORE), (int)big);
	KTEST_EXPECT_EQ(t, p.send(data, big, MSG_MORE), -EMSGSIZE);
	KTEST_EXPECT(t, skb_queue_empty(&p.a->sk->sk_write_queue));
	KTEST_EXPECT_EQ(t, p.send("ok", 2, 0), 2);
	KTEST_EXPECT_EQ(t, p.recv(buf, sizeof(buf)), 2);
	KTEST_EXPECT_EQ(t, memcmp(buf, "ok", 2), 0);
	/* The refusal is no discard: nothing was appended. */
	KTEST_EXPECT_EQ(t, snmp_fold_field(net->ipv4.ip_statistics.mibs, IPSTATS_MIB_OUTDISCARDS), discards);
	/* Closing while corked frees what was held and the cork's route. */
	KTEST_EXPECT_EQ(t, p.send(data, 3000, MSG_MORE), 3000);
	KTEST_EXPECT(t, !skb_queue_empty(&p.a->sk->sk_write_queue));
	sock_release(p.a);
	p.a = nullptr;
	kfree(data);
}

/*
 * On a device that sums checksums a datagram sent in one go that fits one
 * packet leaves its UDP checksum to the device (summed from the UDP header,
 * the field 6 bytes in), and arrives intact once the device has summed it;
 * one that is fragmented, or built from corked pieces, is summed here. A
 * device without checksum offload gets every datagram summed.
 */
void checksum_left_to_the_device(struct ktest *t)
{
	static char data[3000], got[3001];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 13 + i / 7);

	const struct {
		const char *what;
		bool hw_csum;
		size_t len;
		bool corked;
		int offloaded;
	} cases[] = {
		{ "one packet", true, 1000, false, 1 },
		{ "a full packet", true, 1500 - 28, false, 1 },
		{ "fragmented", true, 3000, false, 0 },
		{ "corked pieces", true, 1000, true, 0 },
		{ "no offload", false, 1000, false, 0 },
	};
	for (const auto &c : cases) {
		Pair p(false, 0, c.hw_csum);

		KTEST_CASE_EQ(t, c.what, p.ok, true);
		if (!p.ok)
			continue;
		if (c.corked) {
			KTEST_CASE_EQ(t, c.what, p.send(data, 10, MSG_MORE), 10);
			KTEST_CASE_EQ(t, c.what, p.send(data + 10, c.len - 10, 0), (int)(c.len - 10));
		} else {
			KTEST_CASE_EQ(t, c.what, p.send(data, c.len, 0), (int)c.len);
		}
		KTEST_CASE_EQ(t, c.what, p.recv(got, sizeof(got)), (int)c.len);
		KTEST_CASE_EQ(t, c.what, memcmp(got, data, c.len), 0);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().offloaded), c.offloaded);
		if (c.offloaded)
			KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().offload_at), (ETH_HLEN + 20) << 8 | 6);
	}
}

/*
 * On a device that fragments UDP itself a datagram beyond the MTU, sent
 * in one go or completing a corked one held in a single buffer, leaves
 * whole in one buffer (its data in page fragments), to be cut into
 * fragments of 1480 bytes of data, its checksum left to the device too;
 * one that fits, or a device that cannot, gets nothing of the kind. A page
 * sent onto a corked datagram whose sum is not left to the device is
 * copied instead, and the datagram still leaves whole.
 */
void udp_fragmented_by_the_device(struct ktest *t)
{
	static char data[3000], got[3001];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 11 + i / 9);

	const struct {
		const char *what;
		bool ufo;
		size_t first, second; /* a corked first part, then the rest */
		bool page;	      /* the rest sent as a page */
		int whole, frags;
	} cases[] = {
		{ "in one go", true, 0, 3000, false, 1, 0 },
		{ "corked", true, 100, 2900, false, 1, 0 },
		{ "a page", true, 100, 2900, true, 1, 0 },
		{ "fits", true, 0, 1000, false, 0, 0 },
		{ "no device fragmentation", false, 0, 3000, false, 0, 3 },
	};
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		Pair p(false, 0, false, c.ufo);
		const size_t total = c.first + c.second;

		KTEST_CASE_EQ(t, c.what, p.ok, true);
		if (!p.ok)
			continue;
		if (c.page)
			KTEST_CASE_EQ(t, c.what, p.connect(), 0);
		if (c.first)
			KTEST_CASE_EQ(t, c.what, p.send(data, c.first, MSG_MORE), (int)c.first);
		if (c.page) {
			memcpy(page_address(page), data + c.first, c.second);
			KTEST_CASE_EQ(t, c.what, kernel_sendpage(p.a, page, 0, c.second, 0), (int)c.second);
		} else {
			KTEST_CASE_EQ(t, c.what, p.send(data + c.first, c.second, 0), (int)c.second);
		}
		KTEST_CASE_EQ(t, c.what, p.recv(got, sizeof(got)), (int)total);
		KTEST_CASE_EQ(t, c.what, memcmp(got, data, total), 0);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().fragmented_by_device), c.whole);
		KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().fragments), c.frags);
		if (c.whole) {
			KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().device_frag_size), 1480);
			KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().offloaded), 1);
			KTEST_CASE_EQ(t, c.what, atomic_read(&p.wire().ulen), (int)(8 + total));
		}
	}
	__free_page(page);
}

/* The identifiers of the scheduler stamps on sock's error queue, in order; how many were read. */
int sched_stamp_keys(struct socket *sock, u32 *keys, int max)
{
	int n = 0;

	for (int tries = 0; n < max && tries < 1000; tries++) {
		char data[64];
		alignas(8) unsigned char ctl[256];
		struct msghdr msg = {};
		struct kvec v = { data, sizeof(data) };

		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		int got;
		{
			ktest_user::KernelAccess ka;
			got = kernel_recvmsg(sock, &msg, &v, 1, sizeof(data), MSG_ERRQUEUE | MSG_DONTWAIT);
		}
		if (got < 0) {
			msleep(1);
			continue;
		}
		const size_t used = sizeof(ctl) - msg.msg_controllen;
		for (size_t off = 0; off + sizeof(struct cmsghdr) <= used;) {
			auto *cm = reinterpret_cast<struct cmsghdr *>(ctl + off);

			if (cm->cmsg_len < sizeof(struct cmsghdr))
				break;
			if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR) {
				const auto *ee = reinterpret_cast<const struct sock_extended_err *>(CMSG_DATA(cm));

				if (ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee->ee_info == SCM_TSTAMP_SCHED && n < max)
					keys[n++] = ee->ee_data;
			}
			off += CMSG_ALIGN(cm->cmsg_len);
		}
	}
	return n;
}

/*
 * Scheduler stamps of datagrams, one per datagram (a corked one of two
 * writes included), carry the socket's running identifier when the socket
 * asks for identifiers: 0, 1, 2; without, every stamp carries 0.
 */
void stamps_carry_datagram_identifiers(struct ktest *t)
{
	const struct {
		const char *what;
		int tsflags;
		u32 keys[3];
		u32 next;
	} cases[] = {
		{ "identifiers", SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID, { 0, 1, 2 },
		  3 },
		{ "no identifiers", SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE, { 0, 0, 0 }, 0 },
	};
	for (const auto &c : cases) {
		Pair p;
		char buf[16];

		KTEST_CASE_EQ(t, c.what, p.ok, true);
		if (!p.ok)
			continue;
		int v = c.tsflags;
		KTEST_CASE_EQ(t, c.what,
			      kernel_setsockopt(p.a, SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char *>(&v), sizeof(v)), 0);
		KTEST_CASE_EQ(t, c.what, p.send("one", 3, 0), 3);
		KTEST_CASE_EQ(t, c.what, p.send("tw", 2, MSG_MORE), 2);
		KTEST_CASE_EQ(t, c.what, p.send("o", 1, 0), 1);
		KTEST_CASE_EQ(t, c.what, p.send("six", 3, 0), 3);
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, c.what, p.recv(buf, sizeof(buf)), 3);
		u32 keys[4] = {};
		KTEST_CASE_EQ(t, c.what, sched_stamp_keys(p.a, keys, 3), 3);
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, c.what, keys[i], c.keys[i]);
		KTEST_CASE_EQ(t, c.what, p.a->sk->sk_tskey, c.next);
	}
}

/*
 * A datagram a socket bound to a device sends to an address of that
 * device loops back through the loopback device, and is taken by a
 * socket bound to the same device: it arrives on the interface its
 * route left by.
 */
void own_address_through_a_bound_device(struct ktest *t)
{
	Pair p;
	KTEST_ASSERT(t, p.ok);
	struct net *net = p.lp.net(0);
	struct socket *rx = udp_socket(net, 0, PORT + 1);
	KTEST_ASSERT(t, rx);
	const char *name = p.lp.dev[0]->name;
	char buf[16];
	KTEST_EXPECT_EQ(t, kernel_setsockopt(rx, SOL_SOCKET, SO_BINDTODEVICE, const_cast<char *>(name), IFNAMSIZ), 0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(p.a, SOL_SOCKET, SO_BINDTODEVICE, const_cast<char *>(name), IFNAMSIZ), 0);
	const long noports = SNMP_READ_STATS(net->ipv4.udp_statistics, UDP_MIB_NOPORTS);

	KTEST_EXPECT_EQ(t, udp_send_bytes(p.a, HOST_A, PORT + 1, "self", 4), 4);
	int got = -EAGAIN;
	for (int i = 0; i < 1000 && got == -EAGAIN; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };

		got = kernel_recvmsg(rx, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
		if (got == -EAGAIN)
			msleep(1);
	}
	KTEST_EXPECT_EQ(t, got, 4);
	KTEST_EXPECT_EQ(t, SNMP_READ_STATS(net->ipv4.udp_statistics, UDP_MIB_NOPORTS) - noports, 0L);
	sock_release(rx);
}

/*
 * Sends refused before anything is built: each with its error, and one
 * to a destination no route leads to counted in OutNoRoutes.
 */
void send_refusals(struct ktest *t)
{
	Pair p;
	KTEST_ASSERT(t, p.ok);
	struct net *net = p.lp.net(0);
	static char big[65536];
	const struct {
		const char *what;
		__be32 to;
		u16 port;
		size_t len;
		unsigned int flags;
		int err;
		long noroutes;
	} cases[] = {
		{ "no route", ip4(10, 99, 0, 1), PORT, 4, 0, -ENETUNREACH, 1 },
		{ "broadcast without SO_BROADCAST", ip4(10, 77, 0, 255), PORT, 4, 0, -EACCES, 0 },
		{ "port 0", HOST_B, 0, 4, 0, -EINVAL, 0 },
		{ "beyond 65535 bytes", HOST_B, PORT, 65536, 0, -EMSGSIZE, 0 },
		{ "out-of-band", HOST_B, PORT, 4, MSG_OOB, -EOPNOTSUPP, 0 },
	};
	for (const auto &c : cases) {
		const long before = IP_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES);
		struct sockaddr_in sin = {};
		struct msghdr mh = {};
		struct kvec v = { big, c.len };

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = c.to;
		sin.sin_port = __builtin_bswap16(c.port);
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		mh.msg_flags = c.flags;
		KTEST_CASE_EQ(t, c.what, kernel_sendmsg(p.a, &mh, &v, 1, c.len), c.err);
		KTEST_CASE_EQ(t, c.what, IP_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES) - before, c.noroutes);
	}
	/* Unconnected, without a destination. */
	struct msghdr mh = {};
	struct kvec v = { big, 4 };
	KTEST_EXPECT_EQ(t, kernel_sendmsg(p.a, &mh, &v, 1, 4), -EDESTADDRREQ);
}

/*
 * Over loopback (an MTU of 64 KiB) datagrams of every size from 16 to 4080
 * bytes, to 127.0.0.1 or to 0.0.0.0 (the host itself), the socket corked and
 * uncorked between them: each uncorked send or uncorking delivers what was
 * held as one datagram.
 */
void loopback_sends_corked_and_not(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *rx = udp_socket(tn.net(), 0, 0), *tx = udp_socket(tn.net(), 0, 0);
	KTEST_ASSERT(t, rx && tx);
	const u16 port = inet_sk(rx->sk)->inet_num;
	int rcvbuf = 4 << 20;
	kernel_setsockopt(rx, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&rcvbuf), sizeof(rcvbuf));
	static char data[4096], got[65536];
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 31 + 7);
	size_t held = 0;
	int sent = 0, received = 0, bad = 0;

	for (int size = 16, n = 0; size < 4096; size += 16, n++) {
		const int cork = n % 3 == 1;

		if (cork)
			kernel_setsockopt(tx, SOL_UDP, UDP_CORK, reinterpret_cast<char *>(const_cast<int *>(&cork)),
					  sizeof(cork));
		/* Half go to 0.0.0.0, which routes to the host itself. */
		if (udp_send_bytes(tx, n & 1 ? 0 : __builtin_bswap32(0x7f000001), port, data, (size_t)size) != size)
			bad++;
		held += (size_t)size;
		if (cork)
			continue;
		int off = 0;
		kernel_setsockopt(tx, SOL_UDP, UDP_CORK, reinterpret_cast<char *>(&off), sizeof(off));
		sent++;
		struct msghdr mh = {};
		struct kvec v = { got, sizeof(got) };
		int r = kernel_recvmsg(rx, &mh, &v, 1, sizeof(got), MSG_DONTWAIT);

		if (r == (int)held)
			received++;
		held = 0;
	}
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, received, sent);
	sock_release(rx);
	sock_release(tx);
}

/*
 * A datagram leaves with the socket's priority whole, corked or not: a
 * queueing class (major:minor) or any value above a byte.
 */
void datagrams_keep_the_socket_priority(struct ktest *t)
{
	Pair p;
	KTEST_ASSERT(t, p.ok);
	char buf[64];

	const struct {
		const char *what;
		u32 prio;
		unsigned int flags; /* of the first of two writes */
	} cases[] = {
		{ "class 1:1", 0x10001, 0 },
		{ "200", 200, 0 },
		{ "class 1:1 corked", 0x10001, MSG_MORE },
		{ "200 corked", 200, MSG_MORE },
	};
	for (const auto &c : cases) {
		int prio = (int)c.prio;

		KTEST_CASE_EQ(t, c.what,
			      kernel_setsockopt(p.a, SOL_SOCKET, SO_PRIORITY, reinterpret_cast<char *>(&prio),
						sizeof(prio)),
			      0);
		KTEST_CASE_EQ(t, c.what, p.send("ab", 2, c.flags), 2);
		if (c.flags & MSG_MORE)
			KTEST_CASE_EQ(t, c.what, p.send("cd", 2, 0), 2);
		KTEST_CASE_EQ(t, c.what, p.recv(buf, sizeof(buf)), c.flags & MSG_MORE ? 4 : 2);
		KTEST_CASE_EQ(t, c.what, (u32)atomic_read(&p.wire().priority), c.prio);
	}
}

/*
 * No datagram beyond 65535 bytes whatever the socket's path-MTU mode: over
 * the loopback (an MTU of 65536) the largest UDP payload is 65507 bytes, in
 * one go or corked, and one byte more is refused. Sockets keeping to the
 * interface's MTU (or probing it) took 65508 bytes, a datagram of 65536
 * that no header can carry: cut into fragments it was lost at reassembly
 * while the send reported success.
 */
void datagrams_never_beyond_65535_bytes(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const __be32 lo = __builtin_bswap32(0x7f000001);
	constexpr size_t MOST = 65535 - 20 - 8;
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
		{ "want", IP_PMTUDISC_WANT, false },	       { "do", IP_PMTUDISC_DO, false },
		{ "probe", IP_PMTUDISC_PROBE, false },	       { "interface", IP_PMTUDISC_INTERFACE, false },
		{ "omit", IP_PMTUDISC_OMIT, false },	       { "interface, corked", IP_PMTUDISC_INTERFACE, true },
		{ "probe, corked", IP_PMTUDISC_PROBE, true },
	};
	for (const auto &r : rows) {
		struct socket *rx = udp_socket(net, lo, PORT), *tx = udp_socket(net, lo, 0);
		KTEST_ASSERT(t, rx && tx);
		int big = 1 << 20, mode = r.mode;
		kernel_setsockopt(rx, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&big), sizeof(big));
		KTEST_CASE_EQ(t, r.what,
			      kernel_setsockopt(tx, SOL_IP, IP_MTU_DISCOVER, reinterpret_cast<char *>(&mode), sizeof(mode)),
			      0);
		auto send = [&](size_t len) {
			if (!r.corked)
				return udp_send_bytes(tx, lo, PORT, data, len);
			struct sockaddr_in sin = {};
			struct msghdr mh = {};
			struct kvec v = { data, 1000 };
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = lo;
			sin.sin_port = __builtin_bswap16(PORT);
			mh.msg_name = &sin;
			mh.msg_namelen = sizeof(sin);
			mh.msg_flags = MSG_MORE;
			int first = kernel_sendmsg(tx, &mh, &v, 1, 1000);
			if (first != 1000)
				return first;
			int rest = udp_send_bytes(tx, lo, PORT, data + 1000, len - 1000);
			return rest < 0 ? rest : rest + first;
		};
		auto recv = [&]() {
			struct msghdr mh;
			return recv_with_control(rx, got, MOST + 16, nullptr, 0, 0, &mh);
		};
		KTEST_CASE_EQ(t, r.what, send(MOST + 1), -EMSGSIZE);
		KTEST_CASE_EQ(t, r.what, skb_queue_empty(&tx->sk->sk_write_queue), true);
		KTEST_CASE_EQ(t, r.what, send(MOST), (int)MOST);
		KTEST_CASE_EQ(t, r.what, recv(), (int)MOST);
		KTEST_CASE_EQ(t, r.what, memcmp(got, data, MOST), 0);
		sock_release(rx);
		sock_release(tx);
	}
	vfree(data);
	vfree(got);
}

} // namespace

KTEST_SUITE(udp_cork, KTEST_CASE(pieces_leave_as_one_datagram), KTEST_CASE(corked_datagram_leaves_as_fragments),
	    KTEST_CASE(corked_writes_fill_page_fragments), KTEST_CASE(pages_join_the_corked_datagram),
	    KTEST_CASE(corked_sum_beyond_a_datagram), KTEST_CASE(checksum_left_to_the_device),
	    KTEST_CASE(udp_fragmented_by_the_device), KTEST_CASE(stamps_carry_datagram_identifiers),
	    KTEST_CASE(own_address_through_a_bound_device), KTEST_CASE(send_refusals),
	    KTEST_CASE(loopback_sends_corked_and_not),
	    KTEST_CASE(datagrams_keep_the_socket_priority), KTEST_CASE(datagrams_never_beyond_65535_bytes));
