/*
 * Segmentation and receive offload with the real protocol layers: large
 * TCP buffers (IPv4 and IPv6) cut by the software segmentation for devices
 * of several abilities, every segment's headers, checksums and bytes
 * checked; the segments then handed to a polling context of a test device,
 * whose tap (as a packet socket would) counts what receive offload merged;
 * and the payload moves between queued buffers.
 */
#include <varno/ktest.h>
#include <varno/bottom_half.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/if_vlan.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/gro.h>
#include <net/udp.h>
#include <net/tso.h>
#include <varno/rtnetlink.h>
#include "ktest_testnet.h"

namespace {

constexpr u32 SEQ0 = 0x7ffff000; /* the sequence numbers wrap inside a 64 KiB buffer */
constexpr u16 ID0 = 0xfffd;      /* and so do the identifiers */
constexpr unsigned int TH_LEN = 32; /* TCP header with a timestamp option */

u8 pat(u32 i)
{
	return (u8)(i * 13 + (i >> 9));
}

constexpr __be16 be16(u16 v)
{
	return (__be16)__builtin_bswap16(v);
}

constexpr __be32 A(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)__builtin_bswap32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

inline u16 h16(__be16 v)
{
	return __builtin_bswap16((u16)v);
}

/* What a large buffer is made of. */
struct Shape {
	bool v6;
	unsigned int payload;
	unsigned int mss;
	bool paged; /* payload in page fragments, else in the head */
	u8 flags;   /* TCP flags besides ACK */
	bool df;
	bool fixedid; /* the identifier is the same in every segment */
};

unsigned int nh_len(bool v6)
{
	return v6 ? sizeof(struct ipv6hdr) : sizeof(struct iphdr);
}

/* The transport checksum of a linear IPv4 or IPv6 packet at data: 0 when it verifies. */
__sum16 transport_check(const u8 *l3, bool v6, unsigned int l4len)
{
	const u8 *l4 = l3 + nh_len(v6);
	__wsum sum = csum_partial(l4, (int)l4len, 0);

	if (v6) {
		const auto *ip6 = reinterpret_cast<const struct ipv6hdr *>(l3);
		return csum_ipv6_magic(&ip6->saddr, &ip6->daddr, l4len, IPPROTO_TCP, sum);
	}
	const auto *iph = reinterpret_cast<const struct iphdr *>(l3);
	return csum_tcpudp_magic(iph->saddr, iph->daddr, l4len, IPPROTO_TCP, sum);
}

/* Headers of a frame (Ethernet, IP, TCP with timestamps) for l4 payload bytes at p. */
void write_headers(u8 *p, const Shape &s, unsigned int payload, u32 seq, u16 id, u8 flags)
{
	const unsigned int nh = nh_len(s.v6);

	memset(p, 0, ETH_HLEN + nh + TH_LEN);
	for (int i = 0; i < 6; i++)
		p[i] = (u8)(0x02 + (i == 5));
	p[6] = 0x02;
	p[12] = s.v6 ? 0x86 : 0x08;
	p[13] = s.v6 ? 0xdd : 0x00;
	u8 *l3 = p + ETH_HLEN;
	if (s.v6) {
		auto *ip6 = reinterpret_cast<struct ipv6hdr *>(l3);
		ip6->version = 6;
		ip6->payload_len = be16((u16)(TH_LEN + payload));
		ip6->nexthdr = IPPROTO_TCP;
		ip6->hop_limit = 64;
		ip6->saddr = A6(0xfd00, 0, 0, 0, 0, 0, 0, 1);
		ip6->daddr = A6(0xfd00, 0, 0, 0, 0, 0, 0, 2);
	} else {
		auto *iph = reinterpret_cast<struct iphdr *>(l3);
		iph->ihl = 5;
		iph->version = 4;
		iph->tot_len = be16((u16)(nh + TH_LEN + payload));
		iph->id = be16(id);
		iph->frag_off = s.df ? be16(IP_DF) : 0;
		iph->ttl = 64;
		iph->protocol = IPPROTO_TCP;
		iph->saddr = A(10, 9, 0, 1);
		iph->daddr = A(10, 9, 0, 2);
		ip_send_check(iph);
	}
	auto *th = reinterpret_cast<struct tcphdr *>(l3 + nh);
	th->source = be16(40000);
	th->dest = be16(80);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(0x01020304);
	th->doff = TH_LEN / 4;
	reinterpret_cast<u8 *>(th)[13] = (u8)(TCPHDR_ACK | flags);
	th->window = be16(512);
	u8 *opt = reinterpret_cast<u8 *>(th + 1);
	opt[0] = TCPOPT_NOP;
	opt[1] = TCPOPT_NOP;
	opt[2] = TCPOPT_TIMESTAMP;
	opt[3] = TCPOLEN_TIMESTAMP;
	opt[4] = 0x11;
	opt[11] = 0x22;
}

/* A large buffer as TCP would hand it on: headers written, checksum left partial. */
struct sk_buff *build_gso(const Shape &s)
{
	const unsigned int nh = nh_len(s.v6);
	const unsigned int hdr = ETH_HLEN + nh + TH_LEN;
	struct sk_buff *skb = alloc_skb(128 + hdr + (s.paged ? 0 : s.payload), GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	write_headers(skb_put(skb, hdr), s, s.payload, SEQ0, ID0, s.flags);
	if (s.paged) {
		for (unsigned int off = 0, i = 0; off < s.payload; i++) {
			struct page *page = alloc_page(GFP_KERNEL);
			unsigned int n = s.payload - off < PAGE_SIZE ? s.payload - off : (unsigned int)PAGE_SIZE;

			if (!page) {
				kfree_skb(skb);
				return nullptr;
			}
			u8 *va = static_cast<u8 *>(page_address(page));
			for (unsigned int k = 0; k < n; k++)
				va[k] = pat(off + k);
			skb_fill_page_desc(skb, (int)i, page, 0, (int)n);
			skb->len += n;
			skb->data_len += n;
			skb->truesize += PAGE_SIZE;
			off += n;
		}
	} else {
		u8 *d = static_cast<u8 *>(skb_put(skb, s.payload));
		for (unsigned int k = 0; k < s.payload; k++)
			d[k] = pat(k);
	}
	skb->protocol = be16(s.v6 ? ETH_P_IPV6 : ETH_P_IP);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, (int)(ETH_HLEN + nh));
	skb->mac_len = ETH_HLEN;
	skb_shinfo(skb)->gso_size = (u16)s.mss;
	skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(s.payload, s.mss);
	skb_shinfo(skb)->gso_type = s.v6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
	if (s.fixedid)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_FIXEDID;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb->transport_header);
	skb->csum_offset = offsetof(struct tcphdr, check);
	struct tcphdr *th = tcp_hdr(skb);
	const u8 *l3 = skb_network_header(skb);
	if (s.v6) {
		const auto *ip6 = reinterpret_cast<const struct ipv6hdr *>(l3);
		th->check = (__sum16)~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, TH_LEN + s.payload, IPPROTO_TCP, 0);
	} else {
		const auto *iph = reinterpret_cast<const struct iphdr *>(l3);
		th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, TH_LEN + s.payload, IPPROTO_TCP, 0);
	}
	return skb;
}

u8 frame_buf[2048];

/*
 * One segment checked against what segment i of shape s must be: lengths,
 * identifier, sequence number, flags, both checksums (finishing a partial
 * one first) and every payload byte. 0 when right, else a number naming
 * the first difference.
 */
int check_segment(struct sk_buff *seg, const Shape &s, unsigned int i, unsigned int nsegs)
{
	const unsigned int nh = nh_len(s.v6);
	const unsigned int want = i + 1 < nsegs ? s.mss : s.payload - i * s.mss;

	if (seg->len != ETH_HLEN + nh + TH_LEN + want || seg->len > sizeof(frame_buf))
		return 1;
	if (skb_is_gso(seg))
		return 2;
	if (seg->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(seg))
		return 3;
	if (skb_copy_bits(seg, 0, frame_buf, (int)seg->len))
		return 4;
	const u8 *l3 = frame_buf + ETH_HLEN;
	if (s.v6) {
		if (h16(reinterpret_cast<const struct ipv6hdr *>(l3)->payload_len) != TH_LEN + want)
			return 5;
	} else {
		const auto *iph = reinterpret_cast<const struct iphdr *>(l3);
		if (h16(iph->tot_len) != nh + TH_LEN + want)
			return 5;
		if (ip_fast_csum(l3, 5))
			return 6;
		if (h16(iph->id) != (u16)(s.fixedid ? ID0 : ID0 + i))
			return 7;
	}
	const auto *th = reinterpret_cast<const struct tcphdr *>(l3 + nh);
	if (__builtin_bswap32(th->seq) != SEQ0 + i * s.mss)
		return 8;
	const u8 flags = reinterpret_cast<const u8 *>(th)[13];
	const u8 last_only = s.flags & (TCPHDR_FIN | TCPHDR_PSH);
	const u8 first_only = s.flags & TCPHDR_CWR;
	u8 expect = (u8)(TCPHDR_ACK | (s.flags & ~(last_only | first_only)));
	if (i + 1 == nsegs)
		expect |= last_only;
	if (i == 0)
		expect |= first_only;
	if (flags != expect)
		return 9;
	if (transport_check(l3, s.v6, TH_LEN + want))
		return 10;
	const u8 *pl = l3 + nh + TH_LEN;
	for (unsigned int k = 0; k < want; k++)
		if (pl[k] != pat(i * s.mss + k))
			return 11;
	return 0;
}

constexpr netdev_features_t SG_CSUM = NETIF_F_SG | NETIF_F_HW_CSUM;

/* Cuts shape s for a device with features: the segment list, or an error pointer. */
struct sk_buff *segment(const Shape &s, netdev_features_t features, struct sk_buff **large)
{
	struct sk_buff *skb = build_gso(s);

	*large = skb;
	if (!skb)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	return skb_gso_segment(skb, features);
}

void large_buffers_are_cut_into_exact_segments(struct ktest *t)
{
	static const struct {
		const char *name;
		Shape s;
		netdev_features_t features;
		int segs; /* -errno when refused */
	} cases[] = {
		{ "64 KiB, gather and checksum", { false, 45 * 1448, 1448, true, TCPHDR_PSH, true }, SG_CSUM, 45 },
		{ "64 KiB, a device that can do neither", { false, 45 * 1448, 1448, true, TCPHDR_PSH | TCPHDR_FIN, true }, 0, 45 },
		{ "64 KiB short tail, IPv4 checksum only", { false, 64000, 1448, true, TCPHDR_CWR | TCPHDR_PSH, false },
		  NETIF_F_SG | NETIF_F_IP_CSUM, 45 },
		{ "linear 3000 bytes, gather without checksum", { false, 3000, 1448, false, 0, true }, NETIF_F_SG, 3 },
		{ "one byte over the size", { false, 1449, 1448, true, TCPHDR_FIN, true }, SG_CSUM, 2 },
		{ "exactly one segment is refused", { false, 1448, 1448, true, 0, true }, SG_CSUM, -EINVAL },
		{ "a fixed identifier with DF", { false, 4000, 1000, true, 0, true, true }, SG_CSUM, 4 },
		{ "a fixed identifier without DF is refused", { false, 4000, 1000, true, 0, false, true }, SG_CSUM,
		  -EPROTONOSUPPORT },
		{ "IPv6 64 KiB, gather and checksum", { true, 45 * 1428, 1428, true, TCPHDR_PSH, true }, SG_CSUM, 45 },
		{ "IPv6 to a device without checksum", { true, 20000, 1000, true, TCPHDR_FIN, true }, NETIF_F_SG, 20 },
		{ "IPv6 where only IPv4 is summed", { true, 5000, 1220, false, 0, true }, NETIF_F_SG | NETIF_F_IP_CSUM, 5 },
	};

	for (const auto &c : cases) {
		struct sk_buff *large;
		struct sk_buff *segs = segment(c.s, c.features, &large);

		if (c.segs < 0) {
			KTEST_CASE_EQ(t, c.name, PTR_ERR(segs), (long)c.segs);
			kfree_skb(large);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(large);
			continue;
		}
		int n = 0, bad = 0;
		struct sk_buff *last = nullptr;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
			int r = check_segment(seg, c.s, (unsigned int)n, (unsigned int)c.segs);
			if (r && !bad)
				bad = n * 100 + r;
			last = seg;
		}
		KTEST_CASE_EQ(t, c.name, n, c.segs);
		KTEST_CASE_EQ(t, c.name, bad, 0);
		KTEST_CASE_EQ(t, c.name, segs->prev == last, true);
		kfree_skb_list(segs);
		consume_skb(large);
	}
}

void a_device_that_segments_gets_the_buffer_whole(struct ktest *t)
{
	struct sk_buff *large;
	Shape s = { false, 10000, 1000, true, 0, true };
	struct sk_buff *segs = segment(s, SG_CSUM | NETIF_F_TSO, &large);

	/* Nothing cut: the count is the device's to trust, recomputed from the length. */
	KTEST_EXPECT(t, segs == nullptr);
	KTEST_ASSERT(t, large);
	KTEST_EXPECT_EQ(t, skb_shinfo(large)->gso_segs, 10);
	KTEST_EXPECT_EQ(t, large->data, skb_mac_header(large));
	kfree_skb(large);
}

/*
 * A large buffer from an untrusted sender (a packet socket's offload
 * header) whose partial sum is not TCP's: its segments would carry a sum
 * position past their own bytes, so it is refused rather than cut.
 */
void a_sum_placed_off_the_tcp_header_is_refused(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int start; /* from the TCP header */
		u16 offset;
		bool refused;
	} cases[] = {
		{ "the TCP sum", 0, offsetof(struct tcphdr, check), false },
		{ "a sum starting inside the payload", TH_LEN + 500, offsetof(struct tcphdr, check), true },
		{ "a sum field far behind the header", 0, 600, true },
	};

	for (const auto &c : cases) {
		const Shape s = { false, 3000, 100, false, 0, true, false };
		struct sk_buff *skb = build_gso(s);
		KTEST_ASSERT(t, skb);
		skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
		skb_shinfo(skb)->gso_segs = 0;
		skb->csum_start = (u16)(skb->transport_header + c.start);
		skb->csum_offset = c.offset;
		struct sk_buff *segs = skb_gso_segment(skb, SG_CSUM);

		KTEST_CASE_EQ(t, c.what, IS_ERR(segs), c.refused);
		if (c.refused)
			KTEST_CASE_EQ(t, c.what, IS_ERR(segs) ? PTR_ERR(segs) : 0L, (long)-EINVAL);
		if (!IS_ERR_OR_NULL(segs))
			kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

void the_socket_charge_moves_to_the_last_segment(struct ktest *t)
{
	/*
	 * A socket's write charge stays until the last segment is freed:
	 * consuming the large buffer releases nothing, and when the segments
	 * are gone the socket's accounting is back where it was.
	 */
	static const struct {
		const char *name;
		int type;
		bool tcp_destructor;
	} cases[] = {
		{ "a plain write charge", SOCK_DGRAM, false },
		{ "TCP's transmit charge", SOCK_STREAM, true },
	};

	for (const auto &c : cases) {
		TestNet tn;
		KTEST_ASSERT(t, tn.net());
		struct socket *sock;
		KTEST_ASSERT(t, !sock_create_kern(tn.net(), PF_INET, c.type, 0, &sock));
		struct sock *sk = sock->sk;
		Shape s = { false, 5000, 1448, true, TCPHDR_PSH, true };
		struct sk_buff *skb = build_gso(s);
		KTEST_ASSERT(t, skb);
		int before = atomic_read(&sk->sk_wmem_alloc);
		if (c.tcp_destructor) {
			skb->sk = sk;
			skb->destructor = tcp_wfree;
			atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
		} else {
			skb_set_owner_w(skb, sk);
		}
		struct sk_buff *segs = skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			sock_release(sock);
			continue;
		}
		consume_skb(skb);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_wmem_alloc) > before, true);
		KTEST_CASE_EQ(t, c.name, segs->prev->sk == sk, true);
		/* Freeing all but the last keeps the socket charged. */
		struct sk_buff *last = segs->prev;
		for (struct sk_buff *seg = segs, *next; seg != last; seg = next) {
			next = seg->next;
			seg->next = nullptr;
			kfree_skb(seg);
		}
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_wmem_alloc) > before, true);
		kfree_skb(last);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_wmem_alloc), before);
		sock_release(sock);
	}
}

/*
 * A large buffer's software transmit-timestamp request ends up on the one
 * segment that holds the byte it names, with the key; no other segment
 * asks for a stamp. The sequence numbers pass 2^31 inside the buffer.
 */
void a_timestamp_request_follows_its_byte(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 key_off;
		int seg;
	} cases[] = {
		{ "the first byte", 0, 0 },
		{ "the last byte of the first segment", 999, 0 },
		{ "the first byte of the second", 1000, 1 },
		{ "a byte past 2^31", 5500, 5 },
		{ "the last byte", 9999, 9 },
	};
	const Shape s = { false, 10000, 1000, true, 0, true };

	for (const auto &c : cases) {
		struct sk_buff *large;
		struct sk_buff *skb = build_gso(s);

		KTEST_ASSERT(t, skb);
		skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
		skb_shinfo(skb)->tskey = SEQ0 + c.key_off;
		large = skb;
		struct sk_buff *segs = skb_gso_segment(skb, SG_CSUM);

		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(large);
			continue;
		}
		int n = 0, stamped = 0, at = -1;
		u32 key = 0;

		for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
			if (!(skb_shinfo(seg)->tx_flags & SKBTX_SW_TSTAMP))
				continue;
			stamped++;
			at = n;
			key = skb_shinfo(seg)->tskey;
		}
		KTEST_CASE_EQ(t, c.name, n, 10);
		KTEST_CASE_EQ(t, c.name, stamped, 1);
		KTEST_CASE_EQ(t, c.name, at, c.seg);
		KTEST_CASE_EQ(t, c.name, key, SEQ0 + c.key_off);
		kfree_skb_list(segs);
		consume_skb(large);
	}
}

/* A chain member holding n paged payload bytes of the pattern from at. */
struct sk_buff *paged_member(unsigned int at, unsigned int n)
{
	struct sk_buff *m = alloc_skb(0, GFP_KERNEL);
	struct page *page = m ? alloc_page(GFP_KERNEL) : nullptr;

	if (!page) {
		kfree_skb(m);
		return nullptr;
	}
	u8 *va = static_cast<u8 *>(page_address(page));
	for (unsigned int k = 0; k < n; k++)
		va[k] = pat(at + k);
	skb_fill_page_desc(m, 0, page, 0, (int)n);
	m->len = m->data_len = n;
	m->truesize += PAGE_SIZE;
	return m;
}

/* A large buffer with head_payload paged bytes and a chain of paged members (0: none); *total its payload. */
struct sk_buff *build_chain(unsigned int head_payload, const unsigned int (&members)[2], unsigned int *total)
{
	Shape s = { false, head_payload, 1448, true, 0, true };
	struct sk_buff *skb = build_gso(s);

	if (!skb)
		return nullptr;
	*total = head_payload;
	struct sk_buff **link = &skb_shinfo(skb)->frag_list;
	for (unsigned int n : members) {
		if (!n)
			continue;
		struct sk_buff *m = paged_member(*total, n);
		if (!m) {
			kfree_skb(skb);
			return nullptr;
		}
		*link = m;
		link = &m->next;
		skb->len += n;
		skb->data_len += n;
		skb->truesize += m->truesize;
		*total += n;
	}
	/* The headers count the whole payload. */
	auto *iph = reinterpret_cast<struct iphdr *>(skb->data + ETH_HLEN);
	iph->tot_len = be16((u16)(sizeof(*iph) + TH_LEN + *total));
	ip_send_check(iph);
	skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(*total, 1448);
	return skb;
}

/*
 * Partial segmentation: a device that cuts wire segments itself gets
 * buffers of several of them, each buffer's count and type set for it; a
 * chain of equal members goes one member per buffer. The payload before
 * the chain is what counts, not the headers in front of it.
 */
void partial_segments_carry_several_wire_segments(struct ktest *t)
{
	constexpr unsigned int MSS = 1448, HDR = ETH_HLEN + sizeof(struct iphdr) + TH_LEN;
	struct Seg {
		unsigned int payload;
		u16 gso_size, gso_segs;
	};
	static const struct {
		const char *name;
		unsigned int head_payload; /* paged, before the chain */
		unsigned int members[2];   /* payload of each chain member, 0: none */
		netdev_features_t features;
		bool partial_type;
		int nsegs;
		Seg segs[5];
	} cases[] = {
		{ "three wire segments as one buffer", 3 * MSS, {}, SG_CSUM | NETIF_F_GSO_PARTIAL, true, 1,
		  { { 3 * MSS, MSS, 3 } } },
		{ "a short tail goes as a plain segment", 3 * MSS + 100, {}, SG_CSUM | NETIF_F_GSO_PARTIAL, true, 2,
		  { { 3 * MSS, MSS, 3 }, { 100, 0, 3 } } },
		{ "equal chain members, one buffer each", 2 * MSS, { 2 * MSS, 2 * MSS }, SG_CSUM | NETIF_F_TSO, false,
		  3, { { 2 * MSS, MSS, 2 }, { 2 * MSS, MSS, 2 }, { 2 * MSS, MSS, 2 } } },
		{ "a shorter last member", 2 * MSS, { 2 * MSS, MSS }, SG_CSUM | NETIF_F_TSO, false, 3,
		  { { 2 * MSS, MSS, 2 }, { 2 * MSS, MSS, 2 }, { MSS, 0, 2 } } },
		{ "unequal lengths are cut at the wire size", MSS, { 2 * MSS, 2 * MSS }, SG_CSUM | NETIF_F_TSO, false,
		  5, { { MSS, 0, 0 }, { MSS, 0, 0 }, { MSS, 0, 0 }, { MSS, 0, 0 }, { MSS, 0, 0 } } },
	};
	static u8 buf[3 * MSS + 100];

	for (const auto &c : cases) {
		unsigned int total;
		struct sk_buff *skb = build_chain(c.head_payload, c.members, &total);
		KTEST_ASSERT(t, skb);
		/* As the TCP layer hands it on: the headers pulled, the link header's place noted. */
		SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
		SKB_GSO_CB(skb)->encap_level = 0;
		__skb_pull(skb, HDR);
		struct sk_buff *segs = skb_segment(skb, c.features);

		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}
		int n = 0, bad = 0;
		unsigned int off = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
			const Seg *w = n < c.nsegs ? &c.segs[n] : nullptr;
			const struct skb_shared_info *sh = skb_shinfo(seg);
			int r = 0;

			if (!w)
				r = 1;
			else if (seg->len != HDR + w->payload)
				r = 2;
			else if (sh->gso_size != w->gso_size || (w->gso_size && sh->gso_segs != w->gso_segs))
				r = 3;
			else if (!!(sh->gso_type & SKB_GSO_PARTIAL) != c.partial_type)
				r = 4;
			else if (w->gso_size && SKB_GSO_CB(seg)->data_offset != skb_headroom(seg) + (int)HDR)
				r = 5;
			else if (skb_copy_bits(seg, (int)HDR, buf, (int)w->payload))
				r = 6;
			for (unsigned int k = 0; !r && k < w->payload; k++)
				if (buf[k] != pat(off + k))
					r = 7;
			if (r && !bad)
				bad = n * 100 + r;
			if (w)
				off += w->payload;
		}
		KTEST_CASE_EQ(t, c.name, n, c.nsegs);
		KTEST_CASE_EQ(t, c.name, bad, 0);
		KTEST_CASE_EQ(t, c.name, off, total);
		kfree_skb_list(segs);
		consume_skb(skb);
	}

	/*
	 * Through the IP and TCP layers: each member-sized buffer's headers
	 * speak for both wire segments in it (length, identifiers counting by
	 * two, sequence numbers by two segments' bytes).
	 */
	static const unsigned int members[2] = { 2 * MSS, 2 * MSS };
	unsigned int total;
	struct sk_buff *skb = build_chain(2 * MSS, members, &total);
	KTEST_ASSERT(t, skb);
	struct sk_buff *segs = skb_gso_segment(skb, SG_CSUM | NETIF_F_TSO);
	KTEST_EXPECT_EQ(t, IS_ERR_OR_NULL(segs), false);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return;
	}
	int n = 0, bad = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb_mac_header(seg) + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(iph + 1);
		int r = 0;

		if (seg->len != HDR + 2 * MSS || skb_shinfo(seg)->gso_size != MSS || skb_shinfo(seg)->gso_segs != 2)
			r = 1;
		else if (h16(iph->tot_len) != seg->len - ETH_HLEN || ip_fast_csum(iph, 5))
			r = 2;
		else if (h16(iph->id) != (u16)(ID0 + 2 * n))
			r = 3;
		else if (__builtin_bswap32(th->seq) != SEQ0 + (u32)n * 2 * MSS)
			r = 4;
		if (r && !bad)
			bad = n * 100 + r;
	}
	KTEST_EXPECT_EQ(t, n, 3);
	KTEST_EXPECT_EQ(t, bad, 0);
	kfree_skb_list(segs);
	consume_skb(skb);
}

/*
 * A 4000-byte UDP datagram with a fragment payload of 1480: checksummed once and
 * cut into three fragments of one datagram (offsets 0, 1480, 2960, one
 * identifier, more-fragments on all but the last) that reassemble into the
 * datagram with a valid checksum; a device that fragments gets it whole.
 */
void a_large_datagram_becomes_fragments(struct ktest *t)
{
	constexpr unsigned int UDP_LEN = 4000, FRAG_DATA = 1480, HDR = ETH_HLEN + sizeof(struct iphdr);
	static const struct {
		const char *name;
		netdev_features_t features;
		int segs;
		unsigned int gso_size; /* as handed down: 0 is FRAG_DATA */
	} cases[] = {
		{ "a device without offload", 0, 3, 0 },
		{ "gather and checksum", SG_CSUM, 3, 0 },
		{ "a device that fragments", SG_CSUM | NETIF_F_UFO, 0, 0 },
		/* Fragment offsets count 8-byte units: the pieces are cut on that grid. */
		{ "a piece size off the 8-byte grid", SG_CSUM, 3, FRAG_DATA - 1 },
	};
	static u8 dgram[UDP_LEN];

	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128 + HDR + UDP_LEN, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 128);
		u8 *p = static_cast<u8 *>(skb_put(skb, HDR + UDP_LEN));
		memset(p, 0, HDR + 8);
		p[12] = 0x08;
		auto *iph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
		iph->ihl = 5;
		iph->version = 4;
		iph->tot_len = be16((u16)(sizeof(*iph) + UDP_LEN));
		iph->id = be16(ID0);
		iph->ttl = 64;
		iph->protocol = IPPROTO_UDP;
		iph->saddr = A(10, 9, 0, 1);
		iph->daddr = A(10, 9, 0, 2);
		ip_send_check(iph);
		auto *uh = reinterpret_cast<struct udphdr *>(iph + 1);
		uh->source = be16(5000);
		uh->dest = be16(6000);
		uh->len = be16((u16)UDP_LEN);
		for (unsigned int k = 8; k < UDP_LEN; k++)
			p[HDR + k] = pat(k);
		skb->protocol = be16(ETH_P_IP);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, ETH_HLEN);
		skb_set_transport_header(skb, (int)HDR);
		skb->mac_len = ETH_HLEN;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)skb->transport_header;
		skb->csum_offset = 6;
		skb_shinfo(skb)->gso_size = (u16)(c.gso_size ? c.gso_size : FRAG_DATA);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
		const unsigned int piece = c.gso_size ? c.gso_size & ~7u : FRAG_DATA;
		skb_shinfo(skb)->gso_segs = 1;

		struct sk_buff *segs = skb_gso_segment(skb, c.features);
		if (!c.segs) {
			KTEST_CASE_EQ(t, c.name, segs == nullptr, true);
			KTEST_CASE_EQ(t, c.name, skb_shinfo(skb)->gso_segs, 3);
			kfree_skb(skb);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}
		int n = 0, bad = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
			const unsigned int want = n < 2 ? piece : UDP_LEN - 2 * piece;

			if (seg->len != HDR + want || skb_copy_bits(seg, 0, frame_buf, (int)seg->len)) {
				bad = bad ? bad : n * 100 + 1;
				continue;
			}
			const auto *fh = reinterpret_cast<const struct iphdr *>(frame_buf + ETH_HLEN);
			const u16 frag = h16(fh->frag_off);

			if ((frag & IP_OFFSET) * 8U != n * piece || !!(frag & IP_MF) != (n < 2))
				bad = bad ? bad : n * 100 + 2;
			if (h16(fh->tot_len) != sizeof(*fh) + want || ip_fast_csum(fh, 5) || h16(fh->id) != ID0)
				bad = bad ? bad : n * 100 + 3;
			memcpy(dgram + n * piece, frame_buf + HDR, want);
		}
		KTEST_CASE_EQ(t, c.name, n, 3);
		KTEST_CASE_EQ(t, c.name, bad, 0);
		/* Reassembled, the datagram's one checksum holds and every byte is in place. */
		KTEST_CASE_EQ(t, c.name,
			      csum_tcpudp_magic(A(10, 9, 0, 1), A(10, 9, 0, 2), UDP_LEN, IPPROTO_UDP,
						csum_partial(dgram, (int)UDP_LEN, 0)),
			      0);
		int wrong = 0;
		for (unsigned int k = 8; k < UDP_LEN; k++)
			wrong += dgram[k] != pat(k);
		KTEST_CASE_EQ(t, c.name, wrong, 0);
		kfree_skb_list(segs);
		consume_skb(skb);
	}
}

/* ---- receive offload ---- */

struct Delivered {
	int n;
	int segs[16];
	u32 seq[16];
	int bad_bytes;
	struct sk_buff *kept; /* the first packet delivered, when asked to keep it */
	bool keep;
};
Delivered got;

/* The tap: what the protocols above would see, one entry per packet. */
int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	const bool v6 = skb->protocol == be16(ETH_P_IPV6);
	const unsigned int nh = nh_len(v6);
	u8 hdr[sizeof(struct ipv6hdr) + TH_LEN];

	if (got.n < 16 && !skb_copy_bits(skb, 0, hdr, (int)(nh + TH_LEN))) {
		const auto *th = reinterpret_cast<const struct tcphdr *>(hdr + nh);
		const u32 seq = __builtin_bswap32(th->seq);
		const unsigned int len = skb->len - nh - TH_LEN;
		u8 chunk[256];

		got.segs[got.n] = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
		got.seq[got.n] = seq;
		for (unsigned int off = 0; off < len; off += sizeof(chunk)) {
			unsigned int k = len - off < sizeof(chunk) ? len - off : (unsigned int)sizeof(chunk);

			if (skb_copy_bits(skb, (int)(nh + TH_LEN + off), chunk, (int)k))
				break;
			for (unsigned int j = 0; j < k; j++)
				got.bad_bytes += chunk[j] != pat(seq - SEQ0 + off + j);
		}
	}
	got.n++;
	if (got.keep && !got.kept) {
		got.kept = skb;
		return NET_RX_SUCCESS;
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

int idle_poll(struct napi_struct *, int)
{
	return 0;
}

/* What the driver was handed: frames, large ones among them, and the first wrong segment. */
struct Sent {
	Shape shape;
	int frames;
	int large;
	int bad;
};
Sent sent;

netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
	/* Only the test's TCP frames count: the device's own IPv6 start-up sends some too. */
	if (skb_headlen(skb) < ETH_HLEN + sizeof(struct iphdr) || skb->data[12] != 0x08 || skb->data[13] != 0x00 ||
	    skb->data[ETH_HLEN + 9] != IPPROTO_TCP) {
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	if (skb_is_gso(skb)) {
		sent.large++;
	} else {
		int r = check_segment(skb, sent.shape, (unsigned int)sent.frames,
				      DIV_ROUND_UP(sent.shape.payload, sent.shape.mss));
		if (r && !sent.bad)
			sent.bad = sent.frames * 100 + r;
	}
	sent.frames++;
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops rx_dev_ops = {
	.ndo_start_xmit = drop_xmit,
};

void rx_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &rx_dev_ops;
}

/* A receiving device in a namespace of its own, with a polling context and a tap. */
class [[nodiscard]] RxDev {
public:
	RxDev()
	{
		memset(&got, 0, sizeof(got));
		if (!tn_.net())
			return;
		dev_ = alloc_netdev(sizeof(struct napi_struct), "gsor%d", NET_NAME_USER, rx_setup);
		if (!dev_)
			return;
		dev_->dev_addr[0] = 0x02;
		dev_->dev_addr[5] = 0x03;
		dev_net_set(dev_, tn_.net());
		if (register_netdev(dev_)) {
			free_netdev(dev_);
			dev_ = nullptr;
			return;
		}
		netif_napi_add(dev_, napi(), idle_poll, 16);
		tap_.type = be16(0x0003); /* every protocol */
		tap_.dev = dev_;
		tap_.func = tap_rcv;
		dev_add_pack(&tap_);
	}
	~RxDev()
	{
		if (!dev_)
			return;
		flush();
		dev_remove_pack(&tap_);
		netif_napi_del(napi());
		unregister_netdev(dev_);
		free_netdev(dev_);
	}
	RxDev(const RxDev &) = delete;
	RxDev &operator=(const RxDev &) = delete;
	bool ok() const { return dev_ != nullptr; }
	struct net_device *dev() const { return dev_; }
	struct napi_struct *napi() const { return static_cast<struct napi_struct *>(netdev_priv(dev_)); }

	/* A frame off the wire: what the driver would hand on (copied into a page-fragment head if asked). */
	void receive(struct sk_buff *frame, bool copy = false)
	{
		if (copy) {
			struct sk_buff *c = netdev_alloc_skb(dev_, frame->len);

			if (c && !skb_copy_bits(frame, 0, skb_put(c, frame->len), (int)frame->len)) {
				kfree_skb(frame);
				frame = c;
			} else if (c) {
				kfree_skb(c);
			}
		}
		skb_orphan(frame);
		frame->ip_summed = CHECKSUM_NONE;
		frame->protocol = eth_type_trans(frame, dev_);
		BhDisableGuard bh;
		napi_gro_receive(napi(), frame);
	}
	void flush()
	{
		BhDisableGuard bh;
		napi_gro_flush(napi(), false);
	}

private:
	TestNet tn_;
	struct net_device *dev_ = nullptr;
	struct packet_type tap_ = {};
};

void the_transmit_path_cuts_only_what_the_device_cannot(struct ktest *t)
{
	static const struct {
		const char *name;
		netdev_features_t features;
		int frames;
		int large;
	} cases[] = {
		{ "no offload", 0, 5, 0 },
		{ "gather and checksum, no segmentation", SG_CSUM, 5, 0 },
		{ "segmentation offload", SG_CSUM | NETIF_F_TSO, 1, 1 },
		{ "segmentation of the other family only", SG_CSUM | NETIF_F_TSO6, 5, 0 },
	};

	for (const auto &c : cases) {
		RxDev rx;
		KTEST_ASSERT(t, rx.ok());
		{
			RtnlGuard g;
			dev_open(rx.dev());
		}
		/* Switched as "ethtool -K" does: the wanted set, fixed by the feature rules, then committed. */
		constexpr netdev_features_t SWITCHABLE = SG_CSUM | NETIF_F_TSO | NETIF_F_TSO6;
		{
			RtnlGuard g;
			rx.dev()->hw_features |= SWITCHABLE;
			rx.dev()->wanted_features = (rx.dev()->wanted_features & ~SWITCHABLE) | c.features;
			netdev_update_features(rx.dev());
		}
		KTEST_CASE_EQ(t, c.name, rx.dev()->features & SWITCHABLE, c.features);
		memset(&sent, 0, sizeof(sent));
		sent.shape = { false, 5 * 1400, 1400, true, TCPHDR_PSH, true };
		struct sk_buff *skb = build_gso(sent.shape);
		KTEST_ASSERT(t, skb);
		skb->dev = rx.dev();
		KTEST_CASE_EQ(t, c.name, dev_queue_xmit(skb), 0);
		KTEST_CASE_EQ(t, c.name, sent.frames, c.frames);
		KTEST_CASE_EQ(t, c.name, sent.large, c.large);
		KTEST_CASE_EQ(t, c.name, sent.bad, 0);
	}
}

/* What is done to segment `which` of a train before it is received. */
enum Change { NONE, WINDOW, LOST, SYN, BAD_CSUM, ID_JUMP, PSH, RST, TTL, TOS, DF, OPTIONS, MORE_FRAGS, SHORT_LEN };

/* Rewrites a linear segment's header and, unless bad is asked for, its checksums. */
void change(struct sk_buff *seg, bool v6, Change what)
{
	u8 *l3 = seg->data + ETH_HLEN;
	const unsigned int nh = nh_len(v6);
	auto *th = reinterpret_cast<struct tcphdr *>(l3 + nh);
	const unsigned int l4len = seg->len - ETH_HLEN - nh;

	switch (what) {
	case WINDOW: th->window = be16(1024); break;
	case SYN: th->syn = 1; break;
	case PSH: th->psh = 1; break;
	case RST: th->rst = 1; break;
	case BAD_CSUM: l3[seg->len - ETH_HLEN - 1] ^= 0xff; return;
	case ID_JUMP: {
		auto *iph = reinterpret_cast<struct iphdr *>(l3);
		iph->id = be16((u16)(h16(iph->id) + 1));
		ip_send_check(iph);
		return;
	}
	case TTL:
	case TOS:
	case DF:
	case OPTIONS:
	case MORE_FRAGS:
	case SHORT_LEN: {
		/* An IPv4 header field; its sum stays right. */
		auto *iph = reinterpret_cast<struct iphdr *>(l3);
		if (what == TTL)
			iph->ttl--;
		else if (what == TOS)
			iph->tos = 0x10;
		else if (what == DF)
			iph->frag_off ^= be16(IP_DF);
		else if (what == OPTIONS)
			iph->ihl = 6; /* the next four bytes stand for an option */
		else if (what == MORE_FRAGS)
			iph->frag_off |= be16(IP_MF);
		else
			iph->tot_len = be16((u16)(h16(iph->tot_len) - 4));
		ip_send_check(iph);
		return;
	}
	default: return;
	}
	th->check = 0;
	th->check = transport_check(l3, v6, l4len);
}

void segments_merge_back_as_the_headers_allow(struct ktest *t)
{
	static const struct {
		const char *name;
		bool v6;
		Change what;
		int which;
		bool gro;
		int deliveries;
		int segs[4]; /* segments each delivered packet stands for */
		bool df, fixedid;
	} cases[] = {
		{ "in order", false, NONE, 0, true, 1, { 5 } },
		{ "in order over IPv6", true, NONE, 0, true, 1, { 5 } },
		{ "a different window", false, WINDOW, 2, true, 3, { 2, 1, 2 } },
		{ "a lost segment", false, LOST, 2, true, 2, { 2, 2 } },
		{ "a SYN is never merged", false, SYN, 2, true, 3, { 2, 1, 2 } },
		{ "a reset is never merged", true, RST, 2, true, 3, { 2, 1, 2 } },
		{ "a bad checksum goes up alone", false, BAD_CSUM, 2, true, 3, { 1, 2, 2 } },
		{ "an identifier that skips", false, ID_JUMP, 2, true, 3, { 2, 1, 2 } },
		{ "a push is merged and ends the train", false, PSH, 2, true, 2, { 3, 2 } },
		{ "receive offload switched off", false, NONE, 0, false, 5, { 1, 1, 1, 1 } },
		{ "a different TTL", false, TTL, 2, true, 3, { 2, 1, 2 } },
		{ "a different TOS", false, TOS, 2, true, 3, { 2, 1, 2 } },
		{ "DF on one of them", false, DF, 2, true, 3, { 2, 1, 2 } },
		{ "a header with options goes up alone", false, OPTIONS, 2, true, 3, { 1, 2, 2 } },
		{ "a fragment is never merged", false, MORE_FRAGS, 2, true, 3, { 2, 1, 2 } },
		{ "a total length short of the frame", false, SHORT_LEN, 2, true, 3, { 2, 1, 2 } },
		{ "one fixed identifier under DF", false, NONE, 0, true, 1, { 5 }, true, true },
		{ "a fixed identifier that moves", false, ID_JUMP, 2, true, 3, { 2, 1, 2 }, true, true },
	};

	for (const auto &c : cases) {
		RxDev rx;
		KTEST_ASSERT(t, rx.ok());
		if (!c.gro) {
			RtnlGuard g;
			rx.dev()->wanted_features &= ~NETIF_F_GRO;
			netdev_update_features(rx.dev());
		}
		KTEST_CASE_EQ(t, c.name, !!(rx.dev()->features & NETIF_F_GRO), c.gro);
		/* DF clear for IPv4 unless the case sets it: the identifiers must count up. */
		Shape s = { c.v6, 5 * 1400, 1400, true, 0, c.df, c.fixedid };
		struct sk_buff *large;
		struct sk_buff *segs = segment(s, 0, &large);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
		consume_skb(large);
		int i = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, i++) {
			next = seg->next;
			seg->next = nullptr;
			if (i == c.which && c.what == LOST) {
				kfree_skb(seg);
				continue;
			}
			if (i == c.which)
				change(seg, c.v6, c.what);
			rx.receive(seg);
		}
		rx.flush();
		KTEST_CASE_EQ(t, c.name, got.n, c.deliveries);
		for (int k = 0; k < c.deliveries && k < 4; k++)
			KTEST_CASE_EQ(t, c.name, got.segs[k], c.segs[k]);
		/* Merged or not, every byte is where its sequence number says (the corrupted one aside). */
		KTEST_CASE_EQ(t, c.name, got.bad_bytes, c.what == BAD_CSUM ? 1 : 0);
	}
}

/*
 * A 64 KiB buffer cut into segments and merged back, received as linear
 * frames or copied into page-fragment heads as a driver would; the merged
 * packet, cut once more as forwarding would for a device of the given
 * features, gives the same segments again: the identifiers counted up
 * (DF or not), so they count up again from the first.
 */
void a_64k_buffer_comes_back_as_one_packet(struct ktest *t)
{
	static const struct {
		const char *name;
		bool copy;
		netdev_features_t again;
	} cases[] = {
		{ "linear frames, cut again without gather", false, 0 },
		{ "linear frames, cut again with gather", false, SG_CSUM },
		{ "page-fragment heads, cut again without gather", true, 0 },
		{ "page-fragment heads, cut again with gather", true, SG_CSUM },
	};

	for (const auto &c : cases) {
		RxDev rx;
		KTEST_ASSERT(t, rx.ok());
		Shape s = { false, 45 * 1448, 1448, true, TCPHDR_PSH, true };
		struct sk_buff *large;
		/* Segments sharing the large buffer's pages, their checksums finished as a device would. */
		struct sk_buff *segs = segment(s, SG_CSUM, &large);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
		consume_skb(large);
		got.keep = true;
		int n = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, n++) {
			next = seg->next;
			seg->next = nullptr;
			KTEST_ASSERT(t, skb_checksum_help(seg) == 0);
			rx.receive(seg, c.copy);
		}
		KTEST_CASE_EQ(t, c.name, n, 45);
		/* The push on the last segment delivered it without a flush. */
		KTEST_CASE_EQ(t, c.name, got.n, 1);
		KTEST_CASE_EQ(t, c.name, got.segs[0], 45);
		KTEST_CASE_EQ(t, c.name, got.seq[0], SEQ0);
		KTEST_CASE_EQ(t, c.name, got.bad_bytes, 0);
		KTEST_CASE_EQ(t, c.name, rx.napi()->gro_list == nullptr, true);
		struct sk_buff *merged = got.kept;
		KTEST_ASSERT(t, merged);

		skb_push(merged, ETH_HLEN);
		struct sk_buff *again = skb_gso_segment(merged, c.again);
		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(again), false);
		if (!IS_ERR_OR_NULL(again)) {
			int k = 0, bad = 0;
			for (struct sk_buff *seg = again; seg; seg = seg->next, k++) {
				int r = check_segment(seg, s, (unsigned int)k, 45);
				if (r && !bad)
					bad = k * 100 + r;
			}
			KTEST_CASE_EQ(t, c.name, k, 45);
			KTEST_CASE_EQ(t, c.name, bad, 0);
			kfree_skb_list(again);
		}
		kfree_skb(merged);
	}
}

/* ---- payload moves between buffers ---- */

/* A buffer of lin linear bytes and page fragments of the given sizes, bytes pat(base + i). */
struct sk_buff *paged(unsigned int lin, const unsigned int *frags, int nfrags, u32 base)
{
	struct sk_buff *skb = alloc_skb(lin + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *d = static_cast<u8 *>(skb_put(skb, lin));
	for (unsigned int k = 0; k < lin; k++)
		d[k] = pat(base + k);
	u32 at = base + lin;
	for (int i = 0; i < nfrags; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			kfree_skb(skb);
			return nullptr;
		}
		u8 *va = static_cast<u8 *>(page_address(page));
		for (unsigned int k = 0; k < frags[i]; k++)
			va[100 + k] = pat(at + k);
		skb_fill_page_desc(skb, i, page, 100, (int)frags[i]);
		skb->len += frags[i];
		skb->data_len += frags[i];
		skb->truesize += frags[i];
		at += frags[i];
	}
	return skb;
}

/* Whether skb holds exactly the bytes pat(base) .. pat(base + len - 1). */
bool holds(const struct sk_buff *skb, u32 base, unsigned int len)
{
	u8 b;

	if (skb->len != len)
		return false;
	for (unsigned int k = 0; k < len; k++)
		if (skb_copy_bits(skb, (int)k, &b, 1) || b != pat(base + k))
			return false;
	return true;
}

void split_shift_and_coalesce_keep_every_byte(struct ktest *t)
{
	static const unsigned int three[] = { 1000, 1000, 1000 };
	static const struct {
		const char *name;
		unsigned int lin;
		unsigned int at;
	} splits[] = {
		{ "inside the head", 200, 50 },
		{ "at the end of the head", 200, 200 },
		{ "inside a fragment", 200, 1700 },
		{ "between fragments", 200, 1200 },
	};
	for (const auto &c : splits) {
		struct sk_buff *skb = paged(c.lin, three, 3, 0);
		struct sk_buff *rest = alloc_skb(c.lin + 64, GFP_KERNEL);
		KTEST_ASSERT(t, skb && rest);
		const unsigned int total = skb->len;
		skb_split(skb, rest, c.at);
		KTEST_CASE_EQ(t, c.name, holds(skb, 0, c.at), true);
		KTEST_CASE_EQ(t, c.name, holds(rest, c.at, total - c.at), true);
		kfree_skb(skb);
		kfree_skb(rest);
	}

	/* Shifting paged bytes: a part of the first fragment, all of it, and more than it. */
	static const struct {
		const char *name;
		int len;
	} shifts[] = { { "part of a fragment", 300 }, { "one whole fragment", 1000 }, { "across fragments", 2500 } };
	for (const auto &c : shifts) {
		struct sk_buff *tgt = paged(100, three, 1, 0);
		struct sk_buff *src = paged(0, three, 3, 1100);
		KTEST_ASSERT(t, tgt && src);
		KTEST_CASE_EQ(t, c.name, skb_shift(tgt, src, c.len), c.len);
		KTEST_CASE_EQ(t, c.name, holds(tgt, 0, 1100 + (unsigned int)c.len), true);
		KTEST_CASE_EQ(t, c.name, holds(src, 1100 + (unsigned int)c.len, 3000 - (unsigned int)c.len), true);
		kfree_skb(tgt);
		kfree_skb(src);
	}

	/* Coalescing: into tailroom (a copy), by fragment descriptors, and refused into a clone. */
	struct sk_buff *to = alloc_skb(4000, GFP_KERNEL);
	struct sk_buff *small = paged(300, three, 0, 500);
	KTEST_ASSERT(t, to && small);
	u8 *d = static_cast<u8 *>(skb_put(to, 500));
	for (unsigned int k = 0; k < 500; k++)
		d[k] = pat(k);
	bool stolen;
	int delta = -1;
	KTEST_EXPECT(t, skb_try_coalesce(to, small, &stolen, &delta));
	KTEST_EXPECT_EQ(t, delta, 0);
	KTEST_EXPECT(t, !stolen);
	kfree_skb_partial(small, stolen);
	struct sk_buff *pg = paged(0, three, 3, 800);
	KTEST_ASSERT(t, pg);
	KTEST_EXPECT(t, skb_try_coalesce(to, pg, &stolen, &delta));
	KTEST_EXPECT(t, !stolen);
	KTEST_EXPECT(t, holds(to, 0, 3800));
	kfree_skb_partial(pg, stolen);
	struct sk_buff *clone = skb_clone(to, GFP_KERNEL);
	struct sk_buff *more = paged(0, three, 1, 3800);
	KTEST_ASSERT(t, clone && more);
	KTEST_EXPECT(t, !skb_try_coalesce(to, more, &stolen, &delta));
	kfree_skb(more);
	kfree_skb(clone);
	kfree_skb(to);
}

} // namespace

/* ---- segments built by a driver, checksum set-up, forwarding between devices ---- */

namespace {

/*
 * A driver that builds each segment from a header copy and data pieces:
 * every header carries the next identifier, its own length and sequence
 * number, PSH and FIN only on the last; the pieces walk the payload in
 * order, across the head and the page fragments.
 */
void drivers_build_segments_by_hand(struct ktest *t)
{
	static const struct {
		const char *name;
		bool v6, paged;
	} cases[] = {
		{ "IPv4, payload in pages", false, true },
		{ "IPv4, payload in the head", false, false },
		{ "IPv6, payload in pages", true, true },
	};
	constexpr unsigned int PAYLOAD = 5000, MSS = 1448;

	for (const auto &c : cases) {
		const Shape shape = { c.v6, PAYLOAD, MSS, c.paged, TCPHDR_PSH | TCPHDR_FIN, true, false };
		struct sk_buff *skb = build_gso(shape);

		KTEST_ASSERT(t, skb);
		const unsigned int nh = nh_len(c.v6), hdr_len = ETH_HLEN + nh + TH_LEN;
		struct tso_t tso;

		KTEST_CASE_EQ(t, c.name, tso_count_descs(skb), 2 * 4 + skb_shinfo(skb)->nr_frags);
		tso_start(skb, &tso);
		KTEST_CASE_EQ(t, c.name, tso.ipv6, c.v6);
		int bad_hdr = 0, bad_data = 0;
		unsigned int done = 0;

		for (int k = 0; done < PAYLOAD; k++) {
			const unsigned int size = PAYLOAD - done < MSS ? PAYLOAD - done : MSS;
			const bool last = done + size == PAYLOAD;
			u8 hdr[ETH_HLEN + sizeof(struct ipv6hdr) + TH_LEN];

			tso_build_hdr(skb, reinterpret_cast<char *>(hdr), &tso, (int)size, last);
			const auto *th = reinterpret_cast<const struct tcphdr *>(hdr + ETH_HLEN + nh);

			if (c.v6) {
				const auto *ip6 = reinterpret_cast<const struct ipv6hdr *>(hdr + ETH_HLEN);

				bad_hdr += h16(ip6->payload_len) != TH_LEN + size;
			} else {
				const auto *iph = reinterpret_cast<const struct iphdr *>(hdr + ETH_HLEN);

				bad_hdr += h16(iph->id) != (u16)(ID0 + k);
				bad_hdr += h16(iph->tot_len) != nh + TH_LEN + size;
			}
			bad_hdr += __builtin_bswap32(th->seq) != SEQ0 + done;
			bad_hdr += th->psh != last || th->fin != last || !th->ack;
			for (unsigned int left = size; left;) {
				unsigned int n = tso.size < left ? (unsigned int)tso.size : left;

				if (!n) {
					bad_data++;
					break;
				}
				for (unsigned int j = 0; j < n; j++)
					bad_data += static_cast<const u8 *>(tso.data)[j] != pat(done + size - left + j);
				tso_build_data(skb, &tso, (int)n);
				left -= n;
			}
			done += size;
		}
		KTEST_CASE_EQ(t, c.name, bad_hdr, 0);
		KTEST_CASE_EQ(t, c.name, bad_data, 0);
		KTEST_CASE_EQ(t, c.name, tso.tcp_seq, SEQ0 + PAYLOAD);
		KTEST_CASE_EQ(t, c.name, skb->len, hdr_len + PAYLOAD);
		kfree_skb(skb);
	}
}

/* Extension headers of a checksum set-up case (IPv6), and where the transport header then starts. */
struct ExtHdr {
	u8 type;
	u8 bytes[8];
};

/*
 * A peer left the transport checksum to be computed: the set-up finds the
 * transport header (through IPv6 extension headers), marks the checksum
 * partial there and stores the pseudo-header sum, so that completing it as
 * a device would gives a checksum that verifies. Fragments and other
 * protocols are refused.
 */
void checksum_set_up_for_a_peer(struct ktest *t)
{
	static const struct {
		const char *name;
		bool v6;
		u8 proto;
		u16 frag_off; /* IPv4 */
		ExtHdr ext[2];
		int n_ext;
		unsigned int l4len;
		int err;
		unsigned int start, offset;
	} cases[] = {
		{ "IPv4 TCP", false, IPPROTO_TCP, 0, {}, 0, 20 + 100, 0, 20, 16 },
		{ "IPv4 UDP", false, IPPROTO_UDP, 0, {}, 0, 8 + 100, 0, 20, 6 },
		{ "an IPv4 fragment", false, IPPROTO_TCP, IP_MF, {}, 0, 20 + 100, -EPROTO, 0, 0 },
		{ "IPv4 ICMP", false, IPPROTO_ICMP, 0, {}, 0, 8 + 100, -EPROTO, 0, 0 },
		{ "a TCP header cut short", false, IPPROTO_TCP, 0, {}, 0, 10, -EPROTO, 0, 0 },
		{ "IPv6 TCP", true, IPPROTO_TCP, 0, {}, 0, 20 + 100, 0, 40, 16 },
		{ "IPv6 hop-by-hop and destination options, then UDP", true, IPPROTO_UDP, 0,
		  { { IPPROTO_HOPOPTS, { 0, 0, 1, 4, 0, 0, 0, 0 } }, { IPPROTO_DSTOPTS, { 0, 0, 1, 4, 0, 0, 0, 0 } } }, 2,
		  8 + 100, 0, 56, 6 },
		{ "an IPv6 fragment past the first", true, IPPROTO_TCP, 0,
		  { { IPPROTO_FRAGMENT, { 0, 0, 0x05, 0x38, 0, 0, 0, 1 } } }, 1, 20 + 100, -EPROTO, 0, 0 },
		{ "an IPv6 atomic fragment", true, IPPROTO_TCP, 0, { { IPPROTO_FRAGMENT, { 0, 0, 0, 0, 0, 0, 0, 1 } } },
		  1, 20 + 100, 0, 48, 16 },
	};

	for (const auto &c : cases) {
		const unsigned int nh = nh_len(c.v6), ext = 8U * (unsigned int)c.n_ext;
		struct sk_buff *skb = alloc_skb(128 + nh + ext + c.l4len, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		u8 *l3 = static_cast<u8 *>(skb_put(skb, nh + ext + c.l4len));

		memset(l3, 0, nh + ext + c.l4len);
		skb_reset_network_header(skb);
		for (unsigned int i = 0; i < c.l4len; i++)
			l3[nh + ext + i] = i < 20 ? 0 : pat(i);
		if (c.v6) {
			auto *ip6 = reinterpret_cast<struct ipv6hdr *>(l3);

			ip6->version = 6;
			ip6->payload_len = be16((u16)(ext + c.l4len));
			ip6->nexthdr = c.n_ext ? c.ext[0].type : c.proto;
			ip6->hop_limit = 64;
			ip6->saddr = A6(0xfd00, 0, 0, 0, 0, 0, 0, 1);
			ip6->daddr = A6(0xfd00, 0, 0, 0, 0, 0, 0, 2);
			for (int i = 0; i < c.n_ext; i++) {
				u8 *e = l3 + nh + 8 * i;

				memcpy(e, c.ext[i].bytes, 8);
				e[0] = i + 1 < c.n_ext ? c.ext[i + 1].type : c.proto;
			}
			skb->protocol = be16(ETH_P_IPV6);
		} else {
			auto *iph = reinterpret_cast<struct iphdr *>(l3);

			iph->version = 4;
			iph->ihl = 5;
			iph->tot_len = be16((u16)(nh + c.l4len));
			iph->frag_off = be16(c.frag_off);
			iph->ttl = 64;
			iph->protocol = c.proto;
			iph->saddr = A(10, 9, 0, 1);
			iph->daddr = A(10, 9, 0, 2);
			skb->protocol = be16(ETH_P_IP);
		}
		int err = skb_checksum_setup(skb, true);

		KTEST_CASE_EQ(t, c.name, err, c.err);
		if (!err) {
			KTEST_CASE_EQ(t, c.name, (unsigned int)skb_checksum_start_offset(skb), c.start);
			KTEST_CASE_EQ(t, c.name, (unsigned int)skb->csum_offset, c.offset);
			KTEST_CASE_EQ(t, c.name, skb->ip_summed, CHECKSUM_PARTIAL);
			/* Complete it as a device does, then verify it as a receiver does. */
			u8 *l4 = skb->data + skb_checksum_start_offset(skb);
			const unsigned int len = skb->len - (unsigned int)skb_checksum_start_offset(skb);
			__sum16 sum = csum_fold(csum_partial(l4, (int)len, 0));

			memcpy(l4 + skb->csum_offset, &sum, sizeof(sum));
			__wsum all = csum_partial(l4, (int)len, 0);
			__sum16 check;

			if (c.v6)
				check = csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, len, c.proto, all);
			else
				check = csum_tcpudp_magic(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, len, c.proto, all);
			KTEST_CASE_EQ(t, c.name, check, 0);
		}
		kfree_skb(skb);
	}
	/* Neither IPv4 nor IPv6. */
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	memset(skb_put(skb, 64), 0, 64);
	skb_reset_network_header(skb);
	skb->protocol = be16(ETH_P_ARP);
	KTEST_EXPECT_EQ(t, skb_checksum_setup(skb, false), -EPROTO);
	kfree_skb(skb);
}

/*
 * What one device sends may enter another's receive when it fits that
 * device's frame (one VLAN tag allowed) or is a buffer of several segments
 * to be cut later; anything else, or anything for a device that is down,
 * is dropped and counted.
 */
void forwarding_between_devices(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int len;
		bool gso, up;
		int ret;
	} cases[] = {
		{ "a full frame", 1500 + ETH_HLEN, false, true, 0 },
		{ "a frame with one VLAN tag", 1500 + ETH_HLEN + 4, false, true, 0 },
		{ "one byte more", 1500 + ETH_HLEN + 5, false, true, NET_RX_DROP },
		{ "a large buffer of several segments", 9000, true, true, 0 },
		{ "a device that is down", 100, false, false, NET_RX_DROP },
	};

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net_device *lo = tn.net()->loopback_dev;
		{
			RtnlGuard g;
			KTEST_CASE_EQ(t, c.name, dev_set_mtu(lo, 1500), 0);
			if (!c.up)
				dev_close(lo);
		}
		struct sk_buff *skb = alloc_skb(c.len + 64, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 32);
		u8 *p = static_cast<u8 *>(skb_put(skb, c.len));

		memset(p, 0, c.len);
		memcpy(p, lo->dev_addr, ETH_ALEN);
		p[12] = 0x08;
		if (c.gso) {
			skb_shinfo(skb)->gso_size = 1448;
			skb_shinfo(skb)->gso_segs = 7;
			skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		}
		KTEST_CASE_EQ(t, c.name, is_skb_forwardable(lo, skb), c.ret == 0);
		const long dropped = atomic_long_read(&lo->rx_dropped);
		int ret = __dev_forward_skb(lo, skb);

		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&lo->rx_dropped) - dropped, c.ret ? 1L : 0L);
		if (!ret) {
			/* Ready for the receive path: the link header pulled, the protocol read from it. */
			KTEST_CASE_EQ(t, c.name, skb->protocol, be16(ETH_P_IP));
			KTEST_CASE_EQ(t, c.name, skb->len, c.len - ETH_HLEN);
			KTEST_CASE_EQ(t, c.name, skb->dev == lo, true);
			kfree_skb(skb);
		}
	}
}

/* A frame with the given tags (outermost first) in its bytes, data at its MAC header. */
struct sk_buff *tagged_frame(const u16 *tags, int n)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 4 * n + 20));

	for (int i = 0; i < 12; i++)
		p[i] = (u8)(0xa0 + i);
	for (int i = 0; i < n; i++) {
		p[12 + 4 * i] = 0x81;
		p[13 + 4 * i] = 0x00;
		p[14 + 4 * i] = (u8)(tags[i] >> 8);
		p[15 + 4 * i] = (u8)tags[i];
	}
	p[12 + 4 * n] = 0x08;
	p[13 + 4 * n] = 0x00;
	for (int i = 0; i < 20; i++)
		p[14 + 4 * n + i] = (u8)(0x45 + i);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN + 4 * n);
	skb->mac_len = (u16)(ETH_HLEN + 4 * n);
	skb->protocol = be16(n ? 0x8100 : ETH_P_IP);
	return skb;
}

/* The addresses still lead the frame at its MAC header, and the type there is type. */
bool frame_reads(const struct sk_buff *skb, u16 type)
{
	const u8 *m = skb_mac_header(skb);

	for (int i = 0; i < 12; i++)
		if (m[i] != (u8)(0xa0 + i))
			return false;
	return (u16)(m[12] << 8 | m[13]) == type;
}

/*
 * Tags move between the bytes and the fields without losing either: a push
 * over a tag in the fields writes that one into the bytes, a pop of a
 * double-tagged frame removes the outer tag and lifts the inner one into
 * the fields, and a received tagged frame is untagged into the fields with
 * its addresses moved up to the IP header.
 */
void vlan_tags_between_bytes_and_fields(struct ktest *t)
{
	const u16 one[] = { 0x0064 }, two[] = { 0x0064, 0x00c8 };

	{
		struct sk_buff *skb = tagged_frame(nullptr, 0);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, skb_vlan_push(skb, be16(0x8100), 5), 0);
		KTEST_EXPECT_EQ(t, skb->vlan_tci, 0x1005);
		KTEST_EXPECT_EQ(t, skb->len, ETH_HLEN + 20U);
		KTEST_EXPECT_EQ(t, skb_vlan_push(skb, be16(0x88a8), 7), 0);
		KTEST_EXPECT_EQ(t, skb->vlan_tci, 0x1007);
		KTEST_EXPECT_EQ(t, skb->vlan_proto, be16(0x88a8));
		KTEST_EXPECT_EQ(t, skb->len, ETH_HLEN + 4 + 20U);
		KTEST_EXPECT(t, frame_reads(skb, 0x8100));
		KTEST_EXPECT_EQ(t, skb->data[14] << 8 | skb->data[15], 5);
		KTEST_EXPECT_EQ(t, skb->data[16] << 8 | skb->data[17], ETH_P_IP);
		KTEST_EXPECT_EQ(t, skb->protocol, be16(0x8100));
		KTEST_EXPECT_EQ(t, skb->mac_len, ETH_HLEN + 4);
		kfree_skb(skb);
	}
	{
		struct sk_buff *skb = tagged_frame(two, 2);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
		KTEST_EXPECT_EQ(t, skb->vlan_tci, 0x1000 | 0x00c8);
		KTEST_EXPECT_EQ(t, skb->vlan_proto, be16(0x8100));
		KTEST_EXPECT_EQ(t, skb->protocol, be16(ETH_P_IP));
		KTEST_EXPECT_EQ(t, skb->len, ETH_HLEN + 20U);
		KTEST_EXPECT(t, frame_reads(skb, ETH_P_IP));
		KTEST_EXPECT_EQ(t, skb_network_header(skb)[0], 0x45);
		/* A tag in the fields only: the pop clears it and the bytes stay. */
		KTEST_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
		KTEST_EXPECT_EQ(t, skb->vlan_tci, 0);
		KTEST_EXPECT_EQ(t, skb->len, ETH_HLEN + 20U);
		kfree_skb(skb);
	}
	{
		struct sk_buff *skb = tagged_frame(one, 1);

		KTEST_ASSERT(t, skb);
		skb_pull(skb, ETH_HLEN); /* as received: the link header read */
		skb = skb_vlan_untag(skb);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, skb->vlan_tci, 0x1064);
		KTEST_EXPECT_EQ(t, skb->protocol, be16(ETH_P_IP));
		KTEST_EXPECT_EQ(t, skb->data[0], 0x45);
		KTEST_EXPECT_EQ(t, skb->len, 20U);
		KTEST_EXPECT(t, frame_reads(skb, ETH_P_IP));
		KTEST_EXPECT_EQ(t, skb->mac_len, ETH_HLEN);
		kfree_skb(skb);
	}
}

/*
 * A tagged frame whose inner type field holds a length (an 802.3 frame):
 * the linear part ends with that field (at the MAC header, or after the
 * tag when the link header was read), the two bytes after it (0xFFFF for
 * raw 802.3, else 802.2) lie in a page fragment, and the tailroom holds the
 * other answer, so that a look past the linear part reads the wrong one.
 */
struct sk_buff *llc_tagged_frame(bool mac_read, u8 next, u8 stale)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);

	if (!skb || !page) {
		kfree_skb(skb);
		if (page)
			__free_page(page);
		return nullptr;
	}
	skb_reserve(skb, 64);
	u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 4));

	for (int i = 0; i < 12; i++)
		p[i] = (u8)(0xa0 + i);
	p[12] = 0x81;
	p[13] = 0x00;
	p[14] = 0x00;
	p[15] = 0x64;
	p[16] = 0x00; /* a length of 0x40: no type */
	p[17] = 0x40;
	memset(skb_tail_pointer(skb), stale, (size_t)skb_tailroom(skb));
	u8 *va = static_cast<u8 *>(page_address(page));
	memset(va, 0x11, 64);
	va[0] = va[1] = next;
	skb_fill_page_desc(skb, 0, page, 0, 64);
	skb->len += 64;
	skb->data_len += 64;
	skb->truesize += PAGE_SIZE;
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN + 4);
	skb->mac_len = ETH_HLEN + 4;
	skb->protocol = be16(0x8100);
	if (mac_read)
		skb_pull(skb, ETH_HLEN);
	return skb;
}

/* An 802.3 frame under a tag reads as raw or 802.2 by its own bytes, wherever they lie. */
void vlan_tags_over_802_3_frames(struct ktest *t)
{
	static const struct {
		const char *name;
		bool untag;	/* receive side (link header read) or a pop at the MAC header */
		u8 next, stale; /* the two bytes after the length, and what the tailroom holds */
		u16 want;
	} cases[] = {
		{ "pop, raw 802.3", false, 0xff, 0x00, 0x0001 },
		{ "pop, 802.2", false, 0xaa, 0xff, 0x0004 },
		{ "untag, raw 802.3", true, 0xff, 0x00, 0x0001 },
		{ "untag, 802.2", true, 0xaa, 0xff, 0x0004 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = llc_tagged_frame(c.untag, c.next, c.stale);

		KTEST_ASSERT(t, skb);
		if (c.untag) {
			skb = skb_vlan_untag(skb);
			KTEST_CASE_EQ(t, c.name, skb != nullptr, true);
			if (!skb)
				continue;
		} else {
			KTEST_CASE_EQ(t, c.name, skb_vlan_pop(skb), 0);
		}
		/* The receive side keeps the tag in the fields; a pop drops it. */
		KTEST_CASE_EQ(t, c.name, skb->vlan_tci, c.untag ? 0x1064 : 0);
		KTEST_CASE_EQ(t, c.name, skb->protocol, be16(c.want));
		KTEST_CASE_EQ(t, c.name, frame_reads(skb, 0x0040), true);
		KTEST_CASE_EQ(t, c.name, skb->len, c.untag ? 64U : ETH_HLEN + 64U);
		kfree_skb(skb);
	}
}

/*
 * A packet for the checksum-engine check: IPv4 (ihl words) or IPv6 (with a
 * destination-options header when ext), a transport header of proto with
 * its sum to be finished at csum_offset, 40 bytes of payload; with encap
 * the whole is the inner packet behind an outer IPv4 and UDP header.
 */
struct OffloadShape {
	bool v6;
	int ihl;
	bool ext;
	u8 proto;
	u16 csum_offset;
	bool encap;
	bool vlan;
};

struct sk_buff *offload_packet(const OffloadShape &s)
{
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, 256);
	memset(p, 0, 256);
	unsigned int off = 0;

	skb_reset_network_header(skb);
	if (s.encap) {
		p[0] = 0x45;
		p[9] = IPPROTO_UDP;
		off = 20 + 8;
		skb->encapsulation = 1;
		skb->inner_protocol_type = 0;
		skb->inner_protocol = __builtin_bswap16(s.v6 ? ETH_P_IPV6 : ETH_P_IP);
		skb->inner_network_header = (u16)(skb->network_header + off);
		skb_set_transport_header(skb, 20);
	}
	const unsigned int inner = off;
	if (s.v6) {
		p[off] = 0x60;
		p[off + 6] = s.ext ? 60 : s.proto;
		off += 40;
		if (s.ext) {
			p[off] = s.proto;
			p[off + 1] = 0; /* 8 bytes */
			off += 8;
		}
	} else {
		p[off] = (u8)(0x40 | s.ihl);
		p[off + 9] = s.proto;
		off += (unsigned int)s.ihl * 4;
	}
	if (s.encap)
		skb->inner_transport_header = (u16)(skb->network_header + off);
	else
		skb_set_transport_header(skb, (int)off);
	(void)inner;
	for (unsigned int i = off + 20; i < 256; i++)
		p[i] = (u8)(i * 13);
	skb->protocol = __builtin_bswap16(s.vlan ? 0x8100 : s.encap || !s.v6 ? ETH_P_IP : ETH_P_IPV6);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_headroom(skb) + off);
	skb->csum_offset = s.csum_offset;
	return skb;
}

/* Which packets a device's checksum engine is said to finish, and the help given for the others. */
void checksum_engine_check_by_kind(struct ktest *t)
{
	constexpr OffloadShape V4_TCP = { false, 5, false, IPPROTO_TCP, 16, false, false };
	constexpr OffloadShape V4_OPT_TCP = { false, 6, false, IPPROTO_TCP, 16, false, false };
	constexpr OffloadShape V4_UDP = { false, 5, false, IPPROTO_UDP, 6, false, false };
	constexpr OffloadShape V4_SCTP = { false, 5, false, IPPROTO_SCTP, 8, false, false };
	constexpr OffloadShape V4_TCP_BAD_OFF = { false, 5, false, IPPROTO_TCP, 6, false, false };
	constexpr OffloadShape V6_EXT_TCP = { true, 5, true, IPPROTO_TCP, 16, false, false };
	constexpr OffloadShape IN_V6_TCP = { true, 5, false, IPPROTO_TCP, 16, true, false };
	constexpr OffloadShape VLAN_V4_TCP = { false, 5, false, IPPROTO_TCP, 16, false, true };
	struct skb_csum_offl_spec v4tcp = {}, v4all = {}, v6tcp = {}, v6ext = {}, encap = {}, encap_no6 = {}, vlan = {},
				  only_encap = {};

	v4tcp.ipv4_okay = v4tcp.tcp_okay = 1;
	v4all = v4tcp;
	v4all.ip_options_okay = v4all.udp_okay = 1;
	v6tcp.ipv6_okay = v6tcp.tcp_okay = 1;
	v6ext = v6tcp;
	v6ext.ext_hdrs_okay = 1;
	encap = v6tcp;
	encap.ipv4_okay = encap.encap_okay = 1;
	encap_no6 = encap;
	encap_no6.no_encapped_ipv6 = 1;
	vlan = v4tcp;
	vlan.vlan_okay = 1;
	only_encap = v4tcp;
	only_encap.no_not_encapped = 1;

	const struct {
		const char *name;
		OffloadShape shape;
		const struct skb_csum_offl_spec *spec;
		bool okay, encapped, helped;
	} cases[] = {
		{ "IPv4 TCP", V4_TCP, &v4tcp, true, false, false },
		{ "IPv4 options, not allowed", V4_OPT_TCP, &v4tcp, false, false, true },
		{ "IPv4 options, allowed", V4_OPT_TCP, &v4all, true, false, false },
		{ "UDP, not allowed", V4_UDP, &v4tcp, false, false, true },
		{ "UDP, allowed", V4_UDP, &v4all, true, false, false },
		{ "TCP with the UDP field offset", V4_TCP_BAD_OFF, &v4tcp, false, false, true },
		{ "SCTP is never helped", V4_SCTP, &v4all, false, false, false },
		{ "IPv6 extension header, not allowed", V6_EXT_TCP, &v6tcp, false, false, true },
		{ "IPv6 extension header, allowed", V6_EXT_TCP, &v6ext, true, false, false },
		{ "IPv4 engine, IPv6 packet", V6_EXT_TCP, &v4all, false, false, true },
		{ "inner IPv6 TCP, no encapsulation", IN_V6_TCP, &v6tcp, false, false, true },
		{ "inner IPv6 TCP", IN_V6_TCP, &encap, true, true, false },
		{ "inner IPv6 refused", IN_V6_TCP, &encap_no6, false, true, true },
		{ "VLAN, not allowed", VLAN_V4_TCP, &v4tcp, false, false, true },
		{ "only encapsulated packets", V4_TCP, &only_encap, false, false, true },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = offload_packet(c.shape);
		KTEST_ASSERT(t, skb);
		bool encapped = !c.encapped;
		const unsigned int field = skb_checksum_start_offset(skb) + c.shape.csum_offset;
		const __wsum want = skb_checksum(skb, skb_checksum_start_offset(skb),
						 (int)skb->len - skb_checksum_start_offset(skb), 0);

		KTEST_CASE_EQ(t, c.name, __skb_csum_offload_chk(skb, c.spec, &encapped, true), c.okay);
		if (c.okay || c.encapped)
			KTEST_CASE_EQ(t, c.name, encapped, c.encapped);
		KTEST_CASE_EQ(t, c.name, skb->ip_summed == CHECKSUM_NONE, c.helped);
		if (c.helped) {
			__sum16 got;

			memcpy(&got, skb->data + field, sizeof(got));
			const __sum16 folded = csum_fold(want);
			KTEST_CASE_EQ(t, c.name, got, folded ? folded : (__sum16)0xffff);
		}
		kfree_skb(skb);
	}

	/* Without help asked for, a refused packet keeps its sum unfinished. */
	struct sk_buff *skb = offload_packet(V4_UDP);
	KTEST_ASSERT(t, skb);
	bool encapped;
	KTEST_EXPECT(t, !__skb_csum_offload_chk(skb, &v4tcp, &encapped, false));
	KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
	kfree_skb(skb);
}

/* The outer headers of a UDP tunnel packet: IPv4 and UDP in front of the inner IPv4 packet. */
constexpr unsigned int OUTER = sizeof(struct iphdr) + sizeof(struct udphdr);

/*
 * A large TCP buffer inside a UDP tunnel (IPv4 in UDP in IPv4, the inner
 * protocol given as an IP protocol number), as a tunnel driver hands it on:
 * the inner sum partial, the outer UDP sum (when asked for) holding the
 * pseudo-header sum of the whole length.
 */
struct sk_buff *build_udp_tunnel_gso(const Shape &s, bool outer_csum, struct net_device *dev)
{
	const unsigned int nh = nh_len(false);
	const unsigned int inner_len = nh + TH_LEN + s.payload;
	const unsigned int hdr = ETH_HLEN + OUTER + nh + TH_LEN;
	struct sk_buff *skb = alloc_skb(128 + hdr + s.payload, GFP_KERNEL);
	u8 tmp[ETH_HLEN + sizeof(struct iphdr) + TH_LEN];

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	u8 *p = static_cast<u8 *>(skb_put(skb, hdr + s.payload));
	write_headers(tmp, s, s.payload, SEQ0, ID0, s.flags);
	memcpy(p, tmp, ETH_HLEN);
	memcpy(p + ETH_HLEN + OUTER, tmp + ETH_HLEN, nh + TH_LEN);
	for (unsigned int k = 0; k < s.payload; k++)
		p[hdr + k] = pat(k);
	auto *oiph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
	memset(oiph, 0, OUTER);
	oiph->ihl = 5;
	oiph->version = 4;
	oiph->tot_len = be16((u16)(OUTER + inner_len));
	oiph->frag_off = be16(IP_DF);
	oiph->ttl = 64;
	oiph->protocol = IPPROTO_UDP;
	oiph->saddr = A(10, 8, 0, 1);
	oiph->daddr = A(10, 8, 0, 2);
	ip_send_check(oiph);
	auto *uh = reinterpret_cast<struct udphdr *>(oiph + 1);
	uh->source = be16(49000);
	uh->dest = be16(5555);
	uh->len = be16((u16)(sizeof(*uh) + inner_len));
	if (outer_csum)
		uh->check = (__sum16)~csum_tcpudp_magic(oiph->saddr, oiph->daddr, sizeof(*uh) + inner_len, IPPROTO_UDP, 0);

	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + sizeof(struct iphdr));
	skb->mac_len = ETH_HLEN;
	skb->encapsulation = 1;
	skb->inner_protocol_type = 1;
	skb->inner_ipproto = IPPROTO_IPIP;
	skb->inner_mac_header = (u16)(skb->mac_header + ETH_HLEN + OUTER);
	skb->inner_network_header = skb->inner_mac_header;
	skb->inner_transport_header = (u16)(skb->inner_network_header + nh);
	skb_shinfo(skb)->gso_size = (u16)s.mss;
	skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(s.payload, s.mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | (outer_csum ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = skb->inner_transport_header;
	skb->csum_offset = offsetof(struct tcphdr, check);
	const auto *iiph = reinterpret_cast<const struct iphdr *>(skb->head + skb->inner_network_header);
	auto *th = reinterpret_cast<struct tcphdr *>(skb->head + skb->inner_transport_header);
	th->check = (__sum16)~csum_tcpudp_magic(iiph->saddr, iiph->daddr, TH_LEN + s.payload, IPPROTO_TCP, 0);
	return skb;
}

/*
 * A large buffer inside a UDP tunnel is cut by the inner layers and every
 * segment gets the outer headers back: outer IPv4 length and sum, outer
 * UDP length and (when the tunnel sums) a good outer sum; the inner
 * segments are checked as plain ones.
 */
void udp_tunnel_buffers_are_cut_inside(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "udptn%d", NET_NAME_USER, ether_setup);
	KTEST_ASSERT(t, dev);
	const Shape s = { false, 3 * 1000 + 123, 1000, false, TCPHDR_PSH, true, false };
	const unsigned int nsegs = 4;

	static const bool outer_sums[] = { false, true };
	for (bool outer_csum : outer_sums) {
		const char *what = outer_csum ? "with the outer sum" : "without the outer sum";
		struct sk_buff *skb = build_udp_tunnel_gso(s, outer_csum, dev);
		KTEST_ASSERT(t, skb);
		struct sk_buff *segs = skb_gso_segment(skb, 0);
		KTEST_CASE_EQ(t, what, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}
		unsigned int i = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, i++) {
			next = seg->next;
			seg->next = nullptr;
			if (seg->ip_summed == CHECKSUM_PARTIAL)
				skb_checksum_help(seg);
			const unsigned int outer_len = seg->len - ETH_HLEN;
			u8 *o = seg->data + ETH_HLEN;
			const auto *oiph = reinterpret_cast<const struct iphdr *>(o);
			const auto *uh = reinterpret_cast<const struct udphdr *>(o + sizeof(struct iphdr));

			KTEST_CASE_EQ(t, what, skb_headlen(seg), seg->len);
			KTEST_CASE_EQ(t, what, h16(oiph->tot_len), outer_len);
			KTEST_CASE_EQ(t, what, ip_fast_csum(o, 5), 0);
			KTEST_CASE_EQ(t, what, h16(uh->len), outer_len - (unsigned int)sizeof(struct iphdr));
			if (outer_csum) {
				const unsigned int ulen = outer_len - (unsigned int)sizeof(struct iphdr);
				KTEST_CASE_EQ(t, what, csum_tcpudp_magic(oiph->saddr, oiph->daddr, ulen, IPPROTO_UDP,
									  csum_partial(uh, (int)ulen, 0)),
					      0);
			} else {
				KTEST_CASE_EQ(t, what, uh->check, 0);
			}
			/* The inner segment seen as a frame of its own (the bytes before it stand for a link header). */
			skb_pull(seg, ETH_HLEN + OUTER);
			skb_push(seg, ETH_HLEN);
			KTEST_CASE_EQ(t, what, check_segment(seg, s, i, nsegs), 0);
			kfree_skb(seg);
		}
		KTEST_CASE_EQ(t, what, i, nsegs);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

/*
 * A large TCP buffer inside GRE over IPv4 with the optional fields flags
 * names (checksum 0x8000, key 0x2000, sequence 0x1000), as a tunnel device
 * hands it on: the inner sum partial, the GRE sum field zero.
 */
struct sk_buff *build_gre_gso(const Shape &s, u16 flags, struct net_device *dev)
{
	const unsigned int nh = sizeof(struct iphdr);
	const unsigned int grelen = 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
	const unsigned int outer = nh + grelen;
	const unsigned int hdr = ETH_HLEN + outer + nh + TH_LEN;
	struct sk_buff *skb = alloc_skb(128 + hdr + s.payload, GFP_KERNEL);
	u8 tmp[ETH_HLEN + sizeof(struct iphdr) + TH_LEN];

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	u8 *p = static_cast<u8 *>(skb_put(skb, hdr + s.payload));
	write_headers(tmp, s, s.payload, SEQ0, ID0, s.flags);
	memcpy(p, tmp, ETH_HLEN);
	memcpy(p + ETH_HLEN + outer, tmp + ETH_HLEN, nh + TH_LEN);
	for (unsigned int k = 0; k < s.payload; k++)
		p[hdr + k] = pat(k);
	auto *oiph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
	memset(oiph, 0, outer);
	oiph->ihl = 5;
	oiph->version = 4;
	oiph->tot_len = be16((u16)(outer + nh + TH_LEN + s.payload));
	oiph->id = be16(0x1234);
	oiph->frag_off = be16(IP_DF);
	oiph->ttl = 64;
	oiph->protocol = IPPROTO_GRE;
	oiph->saddr = A(10, 7, 0, 1);
	oiph->daddr = A(10, 7, 0, 2);
	ip_send_check(oiph);
	auto *greh = reinterpret_cast<__be16 *>(oiph + 1);
	greh[0] = be16(flags);
	greh[1] = be16(ETH_P_IP);
	auto *word = reinterpret_cast<__be32 *>(greh + 2 + ((flags & 0x8000) ? 2 : 0));
	if (flags & 0x2000)
		*word++ = (__be32)__builtin_bswap32(0xcafe0001);
	if (flags & 0x1000)
		*word = (__be32)__builtin_bswap32(77);

	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + nh);
	skb->mac_len = ETH_HLEN;
	skb->encapsulation = 1;
	skb->inner_protocol_type = 0;
	skb->inner_protocol = be16(ETH_P_IP);
	skb->inner_mac_header = (u16)(skb->mac_header + ETH_HLEN + outer);
	skb->inner_network_header = skb->inner_mac_header;
	skb->inner_transport_header = (u16)(skb->inner_network_header + nh);
	skb_shinfo(skb)->gso_size = (u16)s.mss;
	skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(s.payload, s.mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | ((flags & 0x8000) ? SKB_GSO_GRE_CSUM : 0);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = skb->inner_transport_header;
	skb->csum_offset = offsetof(struct tcphdr, check);
	const auto *iiph = reinterpret_cast<const struct iphdr *>(skb->head + skb->inner_network_header);
	auto *th = reinterpret_cast<struct tcphdr *>(skb->head + skb->inner_transport_header);
	th->check = (__sum16)~csum_tcpudp_magic(iiph->saddr, iiph->daddr, TH_LEN + s.payload, IPPROTO_TCP, 0);
	return skb;
}

/*
 * GRE packets cut in software: each segment keeps the outer header and the
 * GRE header of the length its flags imply (key and sequence fields as
 * sent), gets its own outer length, identifier and header sum, and with
 * the checksum flag a GRE sum over its own bytes; the inner segments are
 * plain ones.
 */
void gre_buffers_are_cut_inside(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "gretn%d", NET_NAME_USER, ether_setup);
	KTEST_ASSERT(t, dev);
	const Shape s = { false, 3 * 1000 + 123, 1000, false, TCPHDR_PSH, true, false };
	const unsigned int nsegs = 4;
	static const struct {
		const char *what;
		u16 flags;
		netdev_features_t features; /* the device's, inside tunnels too */
	} cases[] = {
		{ "no options", 0, 0 },
		{ "a checksum", 0x8000, 0 },
		{ "checksum, key and sequence", 0xb000, 0 },
		{ "a key, the inner sums left to the device", 0x2000, SG_CSUM },
		{ "checksum and key, the inner sums left to the device", 0xa000, SG_CSUM },
	};

	for (const auto &c : cases) {
		dev->features = c.features;
		dev->hw_enc_features = c.features;
		struct sk_buff *skb = build_gre_gso(s, c.flags, dev);
		KTEST_ASSERT(t, skb);
		const unsigned int outer = skb->inner_network_header - skb->network_header;
		u8 gre[16];
		memcpy(gre, skb_transport_header(skb), outer - sizeof(struct iphdr));
		struct sk_buff *segs = skb_gso_segment(skb, c.features);
		KTEST_CASE_EQ(t, c.what, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}
		unsigned int i = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, i++) {
			next = seg->next;
			seg->next = nullptr;
			if (seg->ip_summed == CHECKSUM_PARTIAL)
				skb_checksum_help(seg);
			KTEST_CASE_EQ(t, c.what, skb_headlen(seg), seg->len);
			u8 *o = seg->data + ETH_HLEN;
			const auto *oiph = reinterpret_cast<const struct iphdr *>(o);
			u8 *g = o + sizeof(struct iphdr);
			const unsigned int grelen = outer - (unsigned int)sizeof(struct iphdr);

			KTEST_CASE_EQ(t, c.what, h16(oiph->tot_len), seg->len - ETH_HLEN);
			KTEST_CASE_EQ(t, c.what, ip_fast_csum(o, 5), 0);
			KTEST_CASE_EQ(t, c.what, h16(oiph->id), (u16)(0x1234 + i));
			if (c.flags & 0x8000) {
				KTEST_CASE_EQ(t, c.what, csum_fold(csum_partial(g, (int)(seg->len - ETH_HLEN - sizeof(*oiph)), 0)),
					      0);
				/* Apart from the sum, the header is as sent. */
				KTEST_CASE_EQ(t, c.what, memcmp(g, gre, 4) | memcmp(g + 6, gre + 6, grelen - 6), 0);
			} else {
				KTEST_CASE_EQ(t, c.what, memcmp(g, gre, grelen), 0);
			}
			skb_pull(seg, ETH_HLEN + outer);
			skb_push(seg, ETH_HLEN);
			KTEST_CASE_EQ(t, c.what, check_segment(seg, s, i, nsegs), 0);
			kfree_skb(seg);
		}
		KTEST_CASE_EQ(t, c.what, i, nsegs);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

/*
 * A device that finishes tunnel segmentation itself once the inner layers
 * cut a buffer into runs of whole wire segments (partial segmentation):
 * the run carries the outer headers of one wire segment, and a short tail
 * goes on as a plain packet whose outer UDP length and outer sum (UDP or
 * GRE) are those of its own bytes.
 */
void partial_tunnel_segments_end_with_a_plain_one(struct ktest *t)
{
	constexpr unsigned int MSS = 1000, TAIL = 123, INNER_HDR = sizeof(struct iphdr) + TH_LEN;
	const Shape s = { false, 3 * MSS + TAIL, MSS, false, 0, true, false };
	struct net_device *dev = alloc_netdev(0, "ptntn%d", NET_NAME_USER, ether_setup);
	KTEST_ASSERT(t, dev);
	static const struct {
		const char *what;
		bool gre;
	} cases[] = {
		{ "a UDP tunnel with its sum", false },
		{ "GRE with its sum", true },
	};
	const netdev_features_t features = SG_CSUM | NETIF_F_TSO | NETIF_F_GSO_PARTIAL;

	for (const auto &c : cases) {
		const netdev_features_t tunnel =
			c.gre ? __NETIF_F(GSO_GRE) | __NETIF_F(GSO_GRE_CSUM) : __NETIF_F(GSO_UDP_TUNNEL_CSUM);

		dev->features = features | tunnel;
		dev->gso_partial_features = tunnel;
		dev->hw_enc_features = features;
		struct sk_buff *skb = build_udp_tunnel_gso(s, true, dev);
		KTEST_ASSERT(t, skb);
		if (c.gre) {
			/* The same eight bytes as a GRE header with its checksum word. */
			auto *oiph = reinterpret_cast<struct iphdr *>(skb_network_header(skb));
			auto *greh = reinterpret_cast<__be16 *>(skb_transport_header(skb));

			oiph->protocol = IPPROTO_GRE;
			ip_send_check(oiph);
			greh[0] = be16(0x8000);
			greh[1] = be16(ETH_P_IP);
			greh[2] = greh[3] = 0;
			skb->inner_protocol_type = 0;
			skb->inner_protocol = be16(ETH_P_IP);
			skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM;
		}
		struct sk_buff *segs = skb_gso_segment(skb, features);
		KTEST_CASE_EQ(t, c.what, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}
		unsigned int i = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, i++) {
			next = seg->next;
			seg->next = nullptr;
			const bool run = i == 0;
			u8 *o = seg->data + ETH_HLEN;
			const auto *oiph = reinterpret_cast<const struct iphdr *>(o);
			const auto *uh = reinterpret_cast<const struct udphdr *>(o + sizeof(struct iphdr));
			/* The run's headers speak for one wire segment; the tail's for itself. */
			const unsigned int wire = OUTER + INNER_HDR + (run ? MSS : TAIL);

			KTEST_CASE_EQ(t, c.what, skb_is_gso(seg), run);
			KTEST_CASE_EQ(t, c.what, seg->len - ETH_HLEN, OUTER + INNER_HDR + (run ? 3 * MSS : TAIL));
			KTEST_CASE_EQ(t, c.what, h16(oiph->tot_len), wire);
			KTEST_CASE_EQ(t, c.what, ip_fast_csum(o, 5), 0);
			if (!c.gre)
				KTEST_CASE_EQ(t, c.what, h16(uh->len), wire - (unsigned int)sizeof(struct iphdr));
			if (!run) {
				const unsigned int tlen = wire - (unsigned int)sizeof(struct iphdr);

				if (seg->ip_summed == CHECKSUM_PARTIAL)
					skb_checksum_help(seg);
				KTEST_CASE_EQ(t, c.what, skb_headlen(seg), seg->len);
				const __wsum sum = csum_partial(uh, (int)tlen, 0);
				if (c.gre)
					KTEST_CASE_EQ(t, c.what, csum_fold(sum), 0);
				else
					KTEST_CASE_EQ(t, c.what,
						      csum_tcpudp_magic(oiph->saddr, oiph->daddr, tlen, IPPROTO_UDP, sum), 0);
				skb_pull(seg, ETH_HLEN + OUTER);
				skb_push(seg, ETH_HLEN);
				/* The fourth wire segment of the buffer. */
				KTEST_CASE_EQ(t, c.what, check_segment(seg, s, 3, 4), 0);
			}
			kfree_skb(seg);
		}
		KTEST_CASE_EQ(t, c.what, i, 2U);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

/*
 * A tunnel buffer whose device cuts it, inner and outer layers alike:
 * nothing is cut and the buffer goes on as it came, its header offsets
 * those of the outer packet (the transport header at the GRE or UDP
 * header, where the checksum engine check and the driver look for it).
 */
void a_tunnel_buffer_the_device_cuts_comes_back_whole(struct ktest *t)
{
	const Shape s = { false, 3 * 1000 + 123, 1000, false, 0, true, false };
	struct net_device *dev = alloc_netdev(0, "wtntn%d", NET_NAME_USER, ether_setup);
	KTEST_ASSERT(t, dev);
	static const struct {
		const char *what;
		bool gre;
	} cases[] = {
		{ "GRE with a key", true },
		{ "a UDP tunnel", false },
	};

	for (const auto &c : cases) {
		const netdev_features_t features =
			SG_CSUM | NETIF_F_TSO | (c.gre ? __NETIF_F(GSO_GRE) : __NETIF_F(GSO_UDP_TUNNEL));

		dev->features = features;
		dev->hw_enc_features = features;
		struct sk_buff *skb = c.gre ? build_gre_gso(s, 0x2000, dev) : build_udp_tunnel_gso(s, false, dev);
		KTEST_ASSERT(t, skb);
		const u16 mac = skb->mac_header, network = skb->network_header, transport = skb->transport_header;
		const u16 inner_network = skb->inner_network_header, inner_transport = skb->inner_transport_header;

		struct sk_buff *segs = skb_gso_segment(skb, features);
		KTEST_CASE_EQ(t, c.what, segs == nullptr, true);
		if (IS_ERR_OR_NULL(segs)) {
			KTEST_CASE_EQ(t, c.what, skb->data, skb_mac_header(skb));
			KTEST_CASE_EQ(t, c.what, skb->mac_header, mac);
			KTEST_CASE_EQ(t, c.what, skb->network_header, network);
			KTEST_CASE_EQ(t, c.what, skb->transport_header, transport);
			KTEST_CASE_EQ(t, c.what, skb->inner_network_header, inner_network);
			KTEST_CASE_EQ(t, c.what, skb->inner_transport_header, inner_transport);
			KTEST_CASE_EQ(t, c.what, skb->encapsulation, 1);
			KTEST_CASE_EQ(t, c.what, skb->protocol, be16(ETH_P_IP));
			KTEST_CASE_EQ(t, c.what, skb_shinfo(skb)->gso_segs, 4);
		} else {
			kfree_skb_list(segs);
		}
		kfree_skb(skb);
	}
	free_netdev(dev);
}

/*
 * An MPLS packet (Ethernet, one label, IPv4, TCP) cut in software: every
 * segment starts at its Ethernet header again with the label stack after
 * it, and carries the MPLS protocol and header offsets; when the inner cut
 * fails the packet comes back in its MPLS form.
 */
void mpls_buffers_keep_their_label_stack(struct ktest *t)
{
	constexpr unsigned int LABEL = 4;
	constexpr u8 label[LABEL] = { 0x00, 0x06, 0x41, 0x40 }; /* label 100, bottom of stack, TTL 64 */
	struct net_device *dev = alloc_netdev(0, "mplstn%d", NET_NAME_USER, ether_setup);
	KTEST_ASSERT(t, dev);
	dev->mpls_features = SG_CSUM;
	static const struct {
		const char *what;
		Shape s;
		unsigned int nsegs; /* 0: the inner cut refuses the buffer */
	} cases[] = {
		{ "three segments and a tail", { false, 3 * 1000 + 77, 1000, true, TCPHDR_PSH, true }, 4 },
		{ "one segment's worth is refused inside", { false, 1000, 1000, false, 0, true }, 0 },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = build_gso(c.s);
		KTEST_ASSERT(t, skb);
		/* The label goes between the Ethernet and the IP header. */
		u8 *p = static_cast<u8 *>(skb_push(skb, LABEL));
		memmove(p, p + LABEL, ETH_HLEN);
		p[12] = 0x88;
		p[13] = 0x47;
		memcpy(p + ETH_HLEN, label, LABEL);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, ETH_HLEN);
		skb->inner_network_header = (u16)(skb->network_header + LABEL);
		skb_set_transport_header(skb, (int)(ETH_HLEN + LABEL + sizeof(struct iphdr)));
		skb->csum_start = (u16)skb->transport_header;
		skb->mac_len = ETH_HLEN;
		skb->protocol = be16(ETH_P_MPLS_UC);
		skb->inner_protocol = be16(ETH_P_IP);
		skb->dev = dev;
		const unsigned int len = skb->len;

		struct sk_buff *segs = skb_gso_segment(skb, SG_CSUM);
		if (!c.nsegs) {
			KTEST_CASE_EQ(t, c.what, IS_ERR(segs), true);
			KTEST_CASE_EQ(t, c.what, h16(skb->protocol), ETH_P_MPLS_UC);
			KTEST_CASE_EQ(t, c.what, skb_mac_header(skb) == p, true);
			KTEST_CASE_EQ(t, c.what, skb->mac_len, ETH_HLEN);
			KTEST_CASE_EQ(t, c.what, skb_network_header(skb) == p + ETH_HLEN, true);
			KTEST_CASE_EQ(t, c.what, skb->data == p, true);
			KTEST_CASE_EQ(t, c.what, skb->len, len);
			kfree_skb(skb);
			continue;
		}
		KTEST_CASE_EQ(t, c.what, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}
		unsigned int i = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, i++) {
			next = seg->next;
			seg->next = nullptr;
			const unsigned int want = i + 1 < c.nsegs ? c.s.mss : c.s.payload - i * c.s.mss;

			KTEST_CASE_EQ(t, c.what, seg->len, ETH_HLEN + LABEL + sizeof(struct iphdr) + TH_LEN + want);
			KTEST_CASE_EQ(t, c.what, h16(seg->protocol), ETH_P_MPLS_UC);
			KTEST_CASE_EQ(t, c.what, seg->mac_len, ETH_HLEN);
			KTEST_CASE_EQ(t, c.what, skb_mac_header(seg) == seg->data, true);
			KTEST_CASE_EQ(t, c.what, skb_network_header(seg) == seg->data + ETH_HLEN, true);
			KTEST_CASE_EQ(t, c.what, seg->inner_network_header, (u16)(seg->network_header + LABEL));
			u8 hdr[ETH_HLEN + LABEL];
			KTEST_CASE_EQ(t, c.what, skb_copy_bits(seg, 0, hdr, (int)sizeof(hdr)), 0);
			KTEST_CASE_EQ(t, c.what, h16(*reinterpret_cast<const __be16 *>(hdr + 12)), ETH_P_MPLS_UC);
			KTEST_CASE_EQ(t, c.what, memcmp(hdr + ETH_HLEN, label, LABEL), 0);
			if (seg->len == ETH_HLEN + LABEL + sizeof(struct iphdr) + TH_LEN + want) {
				/* What follows the label is a plain segment of the inner packet. */
				skb_pull(seg, ETH_HLEN + LABEL);
				skb_push(seg, ETH_HLEN);
				KTEST_CASE_EQ(t, c.what, check_segment(seg, c.s, i, c.nsegs), 0);
			}
			kfree_skb(seg);
		}
		KTEST_CASE_EQ(t, c.what, i, c.nsegs);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

} // namespace

KTEST_SUITE(gso, KTEST_CASE(large_buffers_are_cut_into_exact_segments),
	    KTEST_CASE(a_device_that_segments_gets_the_buffer_whole),
	    KTEST_CASE(the_socket_charge_moves_to_the_last_segment),
	    KTEST_CASE(partial_segments_carry_several_wire_segments),
	    KTEST_CASE(the_transmit_path_cuts_only_what_the_device_cannot),
	    KTEST_CASE(a_large_datagram_becomes_fragments),
	    KTEST_CASE(segments_merge_back_as_the_headers_allow), KTEST_CASE(a_64k_buffer_comes_back_as_one_packet),
	    KTEST_CASE(split_shift_and_coalesce_keep_every_byte), KTEST_CASE(drivers_build_segments_by_hand),
	    KTEST_CASE(checksum_set_up_for_a_peer), KTEST_CASE(forwarding_between_devices),
	    KTEST_CASE(vlan_tags_between_bytes_and_fields), KTEST_CASE(checksum_engine_check_by_kind),
	    KTEST_CASE(udp_tunnel_buffers_are_cut_inside),
	    KTEST_CASE(a_timestamp_request_follows_its_byte),
	    KTEST_CASE(vlan_tags_over_802_3_frames),
	    KTEST_CASE(partial_tunnel_segments_end_with_a_plain_one), KTEST_CASE(gre_buffers_are_cut_inside),
	    KTEST_CASE(a_tunnel_buffer_the_device_cuts_comes_back_whole),
	    KTEST_CASE(a_sum_placed_off_the_tcp_header_is_refused), KTEST_CASE(mpls_buffers_keep_their_label_stack));
