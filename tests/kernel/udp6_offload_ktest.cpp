/*
 * UDP over IPv6 below the sockets: a table of received datagrams (UDP and
 * UDP-Lite, right and wrong sums, coverages from too short to past the
 * end) through the receive-side checksum set-up; the checksum field a
 * tunnel sender gets in each of its four cases, checked by completing what
 * is left to the device and summing the whole datagram; a datagram larger
 * than its path cut into fragments in software (offsets, identification,
 * one checksum over the reassembled whole); and an encapsulation socket's
 * hooks, which see datagrams before the queue and the socket's end.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/ipv6.h>
#include <varno/checksum.h>
#include <varno/delay.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/protocol.h>
#include <asm/checksum_64.h>
#include <uapi/varno/udp.h>
#include <uapi/varno/in6.h>
#include "ktest_testnet.h"

namespace {

constexpr struct in6_addr SRC = A6(0x2001, 0xdb8, 0x90, 0, 0, 0, 0, 1), DST = A6(0x2001, 0xdb8, 0x90, 0, 0, 0, 0, 2);

/* How a datagram's checksum field is to be made. */
enum class Sum { RIGHT, WRONG, NONE };

/*
 * A received datagram as the UDP layer gets it: data at the UDP header,
 * the IPv6 header behind it; the sum over cover bytes (0: all of them).
 */
struct sk_buff *rx_datagram(u8 proto, u16 len_field, unsigned int payload, unsigned int cover, Sum sum)
{
	const unsigned int total = sizeof(struct udphdr) + payload;
	struct sk_buff *skb = alloc_skb(128 + total, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *ip6h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(ip6h, 0, sizeof(*ip6h));
	ip6h->version = 6;
	ip6h->nexthdr = proto;
	ip6h->hop_limit = 64;
	ip6h->payload_len = __builtin_bswap16((u16)total);
	ip6h->saddr = SRC;
	ip6h->daddr = DST;
	skb_set_transport_header(skb, (int)sizeof(struct ipv6hdr));
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, total));
	uh->source = __builtin_bswap16(4000);
	uh->dest = __builtin_bswap16(4001);
	uh->len = __builtin_bswap16(len_field);
	uh->check = 0;
	for (unsigned int i = 0; i < payload; i++)
		reinterpret_cast<u8 *>(uh + 1)[i] = (u8)(i * 7 + 3);
	const unsigned int cov = cover ? cover : total;
	__sum16 check = csum_ipv6_magic(&SRC, &DST, total, proto, csum_partial(uh, (int)cov, 0));

	if (check == 0)
		check = (__sum16)0xFFFF;
	if (sum == Sum::WRONG)
		check = (__sum16)(check == 0x1234 ? 0x4321 : 0x1234);
	uh->check = sum == Sum::NONE ? 0 : check;
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

/* What the receive path learned of each datagram's sum and coverage. */
void received_sums_and_coverage(struct ktest *t)
{
	constexpr unsigned int PAYLOAD = 92, TOTAL = 100;
	static const struct {
		const char *name;
		u8 proto;
		u16 len_field;
		unsigned int cover;
		Sum sum;
		bool device_checked, spoil_beyond;
		int bad;
		u16 cscov;
		u8 partial;
	} cases[] = {
		{ "UDP, right sum", IPPROTO_UDP, TOTAL, 0, Sum::RIGHT, false, false, 0, TOTAL, 0 },
		{ "UDP, wrong sum", IPPROTO_UDP, TOTAL, 0, Sum::WRONG, false, false, 1, TOTAL, 0 },
		{ "UDP, no sum: the receiver decides", IPPROTO_UDP, TOTAL, 0, Sum::NONE, false, false, 0, TOTAL, 0 },
		{ "UDP, wrong sum the device checked", IPPROTO_UDP, TOTAL, 0, Sum::WRONG, true, false, 0, TOTAL, 0 },
		{ "UDP-Lite, coverage 0 is all of it", IPPROTO_UDPLITE, 0, 0, Sum::RIGHT, false, false, 0, TOTAL, 0 },
		{ "UDP-Lite, coverage the whole length", IPPROTO_UDPLITE, TOTAL, 0, Sum::RIGHT, false, false, 0, TOTAL, 0 },
		{ "UDP-Lite, coverage 20", IPPROTO_UDPLITE, 20, 20, Sum::RIGHT, false, false, 0, 20, 1 },
		{ "UDP-Lite, coverage 20, bytes beyond it changed", IPPROTO_UDPLITE, 20, 20, Sum::RIGHT, false, true, 0, 20,
		  1 },
		{ "UDP-Lite, coverage 20, wrong sum", IPPROTO_UDPLITE, 20, 20, Sum::WRONG, false, false, 1, 20, 1 },
		{ "UDP-Lite, wrong sum the device checked", IPPROTO_UDPLITE, 20, 20, Sum::WRONG, true, false, 1, 20, 1 },
		{ "UDP-Lite, coverage 4", IPPROTO_UDPLITE, 4, 0, Sum::RIGHT, false, false, 1, TOTAL, 0 },
		{ "UDP-Lite, coverage past the end", IPPROTO_UDPLITE, TOTAL + 8, 0, Sum::RIGHT, false, false, 1, TOTAL, 0 },
		{ "UDP-Lite, no sum", IPPROTO_UDPLITE, 0, 0, Sum::NONE, false, false, 1, TOTAL, 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = rx_datagram(c.proto, c.len_field, PAYLOAD, c.cover, c.sum);

		KTEST_ASSERT(t, skb);
		if (c.device_checked)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
		if (c.spoil_beyond)
			skb->data[TOTAL - 1] ^= 0xff;
		auto *uh = reinterpret_cast<struct udphdr *>(skb->data);
		const int bad = udp6_csum_init(skb, uh, c.proto);
		/* The coverage lies behind the IPv6 control block. */
		const u8 *cb = reinterpret_cast<const u8 *>(skb->cb) + sizeof(struct inet6_skb_parm);
		u16 cscov;

		memcpy(&cscov, cb, sizeof(cscov));
		KTEST_CASE_EQ(t, c.name, bad != 0, c.bad != 0);
		if (!c.bad) {
			KTEST_CASE_EQ(t, c.name, cscov, c.cscov);
			KTEST_CASE_EQ(t, c.name, cb[2], c.partial);
		}
		kfree_skb(skb);
	}
}

/* A datagram a tunnel sender built: UDP header and payload in the linear area, the header at the data. */
struct sk_buff *tx_datagram(unsigned int payload)
{
	const unsigned int total = sizeof(struct udphdr) + payload;
	struct sk_buff *skb = alloc_skb(128 + total, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 96);
	skb_reset_transport_header(skb);
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, total));
	uh->source = __builtin_bswap16(5000);
	uh->dest = __builtin_bswap16(5001);
	uh->len = __builtin_bswap16((u16)total);
	uh->check = 0x5555;
	for (unsigned int i = 0; i < payload; i++)
		reinterpret_cast<u8 *>(uh + 1)[i] = (u8)(i * 13 + 1);
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

/* What a device finishing a partial sum does: the fold of everything from csum_start, seed included. */
void device_completes(struct sk_buff *skb)
{
	u8 *start = skb->head + skb->csum_start;
	const int len = (int)(skb_tail_pointer(skb) - start);
	const __sum16 v = csum_fold(csum_partial(start, len, 0));

	memcpy(start + skb->csum_offset, &v, sizeof(v));
}

bool udp6_sum_good(const struct sk_buff *skb, unsigned int len)
{
	return csum_ipv6_magic(&SRC, &DST, len, IPPROTO_UDP, csum_partial(skb_transport_header(skb), (int)len, 0)) == 0;
}

void tunnel_sender_checksums(struct ktest *t)
{
	constexpr unsigned int PAYLOAD = 57, LEN = 65;
	const __sum16 pseudo = (__sum16)~csum_ipv6_magic(&SRC, &DST, LEN, IPPROTO_UDP, 0);

	/* No checksum asked for. */
	struct sk_buff *skb = tx_datagram(PAYLOAD);
	KTEST_ASSERT(t, skb);
	udp6_set_csum(true, skb, &SRC, &DST, (int)LEN);
	KTEST_EXPECT_EQ(t, udp_hdr(skb)->check, (__sum16)0);
	kfree_skb(skb);

	/* Left to the device: the pseudo-header's seed, and what it finishes sums right. */
	skb = tx_datagram(PAYLOAD);
	KTEST_ASSERT(t, skb);
	udp6_set_csum(false, skb, &SRC, &DST, (int)LEN);
	KTEST_EXPECT_EQ(t, skb->ip_summed, (u8)CHECKSUM_PARTIAL);
	KTEST_EXPECT(t, skb->head + skb->csum_start == skb_transport_header(skb));
	KTEST_EXPECT_EQ(t, skb->csum_offset, (u16)6);
	KTEST_EXPECT_EQ(t, udp_hdr(skb)->check, pseudo);
	device_completes(skb);
	KTEST_EXPECT(t, udp6_sum_good(skb, LEN));
	kfree_skb(skb);

	/* Cut by segmentation offload later: each segment finishes from the seed. */
	skb = tx_datagram(PAYLOAD);
	KTEST_ASSERT(t, skb);
	skb_shinfo(skb)->gso_size = 16;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	udp6_set_csum(false, skb, &SRC, &DST, (int)LEN);
	KTEST_EXPECT_EQ(t, udp_hdr(skb)->check, pseudo);
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	kfree_skb(skb);

	/*
	 * An inner packet's sum left to the device (at payload byte 20, its
	 * field 2 bytes in): the outer sum is final at once, and right once
	 * the device has finished the inner one.
	 */
	skb = tx_datagram(PAYLOAD);
	KTEST_ASSERT(t, skb);
	u8 *inner = skb_transport_header(skb) + sizeof(struct udphdr) + 20;
	const __sum16 seed = 0x3a5c;
	memcpy(inner + 2, &seed, sizeof(seed));
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(inner - skb->head);
	skb->csum_offset = 2;
	udp6_set_csum(false, skb, &SRC, &DST, (int)LEN);
	KTEST_EXPECT_EQ(t, skb->ip_summed, (u8)CHECKSUM_PARTIAL);
	KTEST_EXPECT(t, skb->head + skb->csum_start == inner);
	KTEST_EXPECT(t, udp_hdr(skb)->check != 0);
	device_completes(skb);
	KTEST_EXPECT(t, udp6_sum_good(skb, LEN));
	kfree_skb(skb);
}

/*
 * A 4000-byte UDP datagram cut by this host for pieces of gso_size bytes;
 * with hbh, behind a hop-by-hop header of that many bytes, which every
 * fragment carries in front of its fragment header.
 */
void cut_into_fragments(struct ktest *t, const char *name, unsigned int gso_size, unsigned int hbh)
{
	constexpr unsigned int DATA = 4000, ULEN = DATA + 8;
	struct sk_buff *skb = alloc_skb(256 + hbh + ULEN, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 128);
	skb_reset_mac_header(skb);
	u8 *eth = skb_put(skb, ETH_HLEN);
	memset(eth, 0, ETH_HLEN);
	eth[12] = 0x86;
	eth[13] = 0xdd;
	skb_set_network_header(skb, ETH_HLEN);
	auto *ip6h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(ip6h, 0, sizeof(*ip6h));
	ip6h->version = 6;
	ip6h->nexthdr = hbh ? IPPROTO_HOPOPTS : IPPROTO_UDP;
	ip6h->hop_limit = 64;
	ip6h->payload_len = __builtin_bswap16((u16)(hbh + ULEN));
	ip6h->saddr = SRC;
	ip6h->daddr = DST;
	if (hbh) {
		/* Next header, length, then one PadN over the rest. */
		u8 *opt = skb_put(skb, hbh);
		memset(opt, 0, hbh);
		opt[0] = IPPROTO_UDP;
		opt[1] = (u8)(hbh / 8 - 1);
		opt[2] = IPV6_TLV_PADN;
		opt[3] = (u8)(hbh - 4);
	}
	skb_set_transport_header(skb, ETH_HLEN + (int)(sizeof(struct ipv6hdr) + hbh));
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, ULEN));
	uh->source = __builtin_bswap16(6000);
	uh->dest = __builtin_bswap16(6001);
	uh->len = __builtin_bswap16((u16)ULEN);
	uh->check = 0;
	static u8 want[ULEN];
	for (unsigned int i = 0; i < DATA; i++)
		reinterpret_cast<u8 *>(uh + 1)[i] = (u8)(i * 31 + 5);
	memcpy(want + 8, uh + 1, DATA);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->dev = init_net.loopback_dev;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = 6;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	skb_shinfo(skb)->gso_size = (u16)gso_size;
	skb_shinfo(skb)->ip6_frag_id = 0;

	/* A device without fragmentation offload: cut here. */
	struct sk_buff *segs = skb_gso_segment(skb, 0);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
	const unsigned int piece = gso_size & ~7U;
	static u8 whole[ULEN];
	unsigned int n = 0, got = 0, expect_off = 0;
	__be32 id = 0;
	bool layout_ok = true;
	for (struct sk_buff *s = segs; s; s = s->next, n++) {
		const int noff = (int)(skb_network_header(s) - s->data);
		struct ipv6hdr h;
		struct frag_hdr fh;

		u8 hbh_next = IPPROTO_FRAGMENT;

		if (skb_copy_bits(s, noff, &h, sizeof(h)) || skb_copy_bits(s, noff + 40 + (int)hbh, &fh, sizeof(fh)) ||
		    (hbh && skb_copy_bits(s, noff + 40, &hbh_next, 1))) {
			layout_ok = false;
			break;
		}
		const unsigned int plen = __builtin_bswap16(h.payload_len) - hbh - sizeof(fh);
		const unsigned int off = __builtin_bswap16(fh.frag_off) & ~7U;

		KTEST_CASE_EQ(t, name, h.nexthdr, (u8)(hbh ? IPPROTO_HOPOPTS : IPPROTO_FRAGMENT));
		KTEST_CASE_EQ(t, name, hbh_next, (u8)IPPROTO_FRAGMENT);
		KTEST_CASE_EQ(t, name, fh.nexthdr, (u8)IPPROTO_UDP);
		KTEST_CASE_EQ(t, name, off, expect_off);
		KTEST_CASE_EQ(t, name, (__builtin_bswap16(fh.frag_off) & IP6_MF) != 0, s->next != nullptr);
		KTEST_CASE_EQ(t, name, s->len, (unsigned int)noff + 40 + hbh + 8 + plen);
		if (n == 0)
			id = fh.identification;
		KTEST_CASE_EQ(t, name, fh.identification, id);
		if (off + plen > ULEN || skb_copy_bits(s, noff + 48 + (int)hbh, whole + off, (int)plen)) {
			layout_ok = false;
			break;
		}
		KTEST_CASE_EQ(t, name, s->next ? plen : piece, piece);
		got += plen;
		expect_off += plen;
	}
	KTEST_CASE_EQ(t, name, layout_ok, true);
	KTEST_CASE_EQ(t, name, n, 3U);
	KTEST_CASE_EQ(t, name, got, ULEN);
	/* The one checksum covers the reassembled datagram; the data arrived whole. */
	KTEST_CASE_EQ(t, name, csum_ipv6_magic(&SRC, &DST, ULEN, IPPROTO_UDP, csum_partial(whole, (int)ULEN, 0)),
			(__sum16)0);
	KTEST_CASE_EQ(t, name, memcmp(whole + 8, want + 8, DATA), 0);
	kfree_skb_list(segs);
	kfree_skb(skb);
}

/*
 * A 4000-byte UDP datagram over a path of 1448-byte fragments, cut by this
 * host; also asked for pieces off the 8-byte grid fragment offsets count in
 * (an untrusted sender's size), which are cut on the grid; and behind a
 * hop-by-hop header, which the offsets do not count.
 */
void oversized_datagram_cut_into_fragments(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int gso_size, hbh;
	} cases[] = {
		{ "1448-byte pieces", 1448, 0 },
		{ "a piece size off the 8-byte grid", 1447, 0 },
		{ "behind a hop-by-hop header", 1448, 8 },
		{ "behind a 16-byte hop-by-hop header", 1440, 16 },
	};
	for (const auto &c : cases)
		cut_into_fragments(t, c.name, c.gso_size, c.hbh);
}

/* An encapsulation socket's hooks: what they saw and what they answer. */
struct EncapHooks {
	static inline int seen, answer, destroyed;

	static int rcv(struct sock *, struct sk_buff *skb)
	{
		seen++;
		if (answer <= 0)
			kfree_skb(skb);
		return answer;
	}
	static void destroy(struct sock *) { destroyed++; }
};

void encapsulation_hooks(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *rx, *tx;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &rx) == 0);
	KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
	struct sockaddr_in6 sin = {};
	sin.sin6_family = AF_INET6;
	sin.sin6_port = __builtin_bswap16(4500);
	sin.sin6_addr = A6(0, 0, 0, 0, 0, 0, 0, 1);
	KTEST_ASSERT(t, kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0);
	struct udp_sock *up = udp_sk(rx->sk);
	up->encap_rcv = EncapHooks::rcv;
	up->encap_destroy = EncapHooks::destroy;
	WRITE_ONCE(up->encap_type, (u8)3 /* a tunnel of another kind than ESP */);
	/* The switch only ever goes on; it stays on for sockets that ask later. */
	udpv6_encap_enable();

	static const struct {
		const char *name;
		int answer;
		int queued;
	} cases[] = {
		{ "the hook consumes it", 0, 0 },
		{ "the hook lets it queue", 1, 1 },
	};
	for (const auto &c : cases) {
		EncapHooks::seen = 0;
		EncapHooks::answer = c.answer;
		char buf[16] = "tunnelled";
		struct msghdr mh = {};
		struct kvec v = { buf, 9 };
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(tx, &mh, &v, 1, 9), 9);
		for (int i = 0; i < 1000 && READ_ONCE(EncapHooks::seen) == 0; i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(EncapHooks::seen), 1);
		int r = -EAGAIN;
		for (int i = 0; i < (c.queued ? 1000 : 20) && r == -EAGAIN; i++) {
			struct msghdr rh = {};
			struct kvec rv = { buf, sizeof(buf) };
			r = kernel_recvmsg(rx, &rh, &rv, 1, sizeof(buf), MSG_DONTWAIT);
			if (r == -EAGAIN)
				msleep(1);
		}
		KTEST_CASE_EQ(t, c.name, r > 0 ? 1 : 0, c.queued);
	}
	EncapHooks::destroyed = 0;
	sock_release(rx);
	KTEST_EXPECT_EQ(t, EncapHooks::destroyed, 1);
	sock_release(tx);
}

} // namespace

KTEST_SUITE(udp6_offload, KTEST_CASE(received_sums_and_coverage), KTEST_CASE(tunnel_sender_checksums),
	    KTEST_CASE(oversized_datagram_cut_into_fragments), KTEST_CASE(encapsulation_hooks));
