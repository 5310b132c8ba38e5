/*
 * TCP's layer of segmentation and receive offload. Segmentation cuts a
 * large buffer at the MSS and gives each segment its own sequence number,
 * flags (FIN and PSH only on the last, CWR only on the first) and a
 * checksum fixed incrementally from the large buffer's. Receive offload
 * merges a segment into the held packet of its connection when nothing but
 * the sequence number moved on, and writes the merged packet's checksum
 * state at the end.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/tcp.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/checksum.h>
#include <varno/string.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/gro.h>

namespace {

constexpr __be32 be32(u32 v)
{
	return (__be32)__builtin_bswap32(v);
}

/* The flag bits as they sit in the header's fourth word, network order. */
constexpr __be32 TCP_FLAG_CWR_ = be32(0x00800000);
constexpr __be32 TCP_FLAG_URG_ = be32(0x00200000);
constexpr __be32 TCP_FLAG_PSH_ = be32(0x00080000);
constexpr __be32 TCP_FLAG_RST_ = be32(0x00040000);
constexpr __be32 TCP_FLAG_SYN_ = be32(0x00020000);
constexpr __be32 TCP_FLAG_FIN_ = be32(0x00010000);

inline __be32 *flag_word(struct tcphdr *th)
{
	return reinterpret_cast<__be32 *>(th) + 3;
}

inline u32 word_at(const struct tcphdr *th, unsigned int off)
{
	u32 w;

	memcpy(&w, reinterpret_cast<const u8 *>(th) + off, sizeof(w));
	return w;
}

bool gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	netdev_features_t feature = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;

	return (features & feature) == feature && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

/* The software send-timestamp request moves to the segment that carries the byte it names. */
void tcp_gso_tstamp(struct sk_buff *skb, unsigned int ts_seq, unsigned int seq, unsigned int mss)
{
	while (skb) {
		if (before(ts_seq, seq + mss)) {
			skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
			skb_shinfo(skb)->tskey = ts_seq;
			return;
		}
		skb = skb->next;
		seq += mss;
	}
}

/* The final checksum of a segment: left to the device, or computed now. */
void finish_check(struct sk_buff *skb, struct tcphdr *th)
{
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		gso_reset_checksum(skb, (__wsum)(u16)~th->check);
	else
		th->check = gso_make_checksum(skb, (__wsum)(u16)~th->check);
}

/* th->check with delta (network order, 32-bit) added, folded and complemented. */
inline __sum16 add_delta(__sum16 check, __be32 delta)
{
	return (__sum16)~csum_fold((__wsum)((u32)check + (u32)delta));
}

} // namespace

extern "C" {

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	struct sk_buff *gso_skb = skb;
	struct tcphdr *th = tcp_hdr(skb);
	const unsigned int thlen = th->doff * 4U;
	unsigned int oldlen, mss, seq;
	__be32 delta;
	__sum16 newcheck;
	unsigned int sum_truesize = 0;
	bool ooo_okay, copy_destructor;

	if (thlen < sizeof(*th))
		goto out;
	if (!pskb_may_pull(skb, thlen))
		goto out;
	/*
	 * Every segment's sum is made from the one in this header: a partial
	 * sum placed anywhere else (an untrusted sender's offload header)
	 * would leave the segments pointing past their own bytes.
	 */
	if (unlikely(skb->ip_summed == CHECKSUM_PARTIAL &&
		     (skb->csum_start != skb->transport_header || skb->csum_offset != offsetof(struct tcphdr, check))))
		goto out;
	oldlen = (u16)~skb->len;
	skb_pull(skb, thlen);

	mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		goto out;

	if (gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
		/* The device cuts it; the count is recomputed, the sender may not be trusted. */
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
		segs = nullptr;
		goto out;
	}

	/* TCP's charge moves to the segments; skb_segment moves only a plain socket write charge. */
	copy_destructor = gso_skb->destructor == tcp_wfree;
	ooo_okay = gso_skb->ooo_okay;
	skb->ooo_okay = 0;
	segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		goto out;
	segs->ooo_okay = ooo_okay;
	if (skb_is_gso(segs))
		mss *= skb_shinfo(segs)->gso_segs;

	delta = be32(oldlen + (thlen + mss));
	skb = segs;
	th = tcp_hdr(skb);
	seq = __builtin_bswap32(th->seq);
	if (unlikely(skb_shinfo(gso_skb)->tx_flags & SKBTX_SW_TSTAMP))
		tcp_gso_tstamp(segs, skb_shinfo(gso_skb)->tskey, seq, mss);

	newcheck = add_delta(th->check, delta);
	while (skb->next) {
		th->fin = th->psh = 0;
		th->check = newcheck;
		finish_check(skb, th);
		seq += mss;
		if (copy_destructor) {
			skb->destructor = gso_skb->destructor;
			skb->sk = gso_skb->sk;
			sum_truesize += skb->truesize;
		}
		skb = skb->next;
		th = tcp_hdr(skb);
		th->seq = be32(seq);
		th->cwr = 0;
	}
	/*
	 * The last segment takes the large buffer's place as the socket's
	 * charge, so that the completion runs when it is freed; the socket is
	 * charged for what the segments hold beyond the large buffer.
	 */
	if (copy_destructor) {
		struct sock *sk = gso_skb->sk;
		auto *destructor = gso_skb->destructor;

		gso_skb->sk = skb->sk;
		gso_skb->destructor = skb->destructor;
		skb->sk = sk;
		skb->destructor = destructor;
		sum_truesize += skb->truesize;
		atomic_add((int)(sum_truesize - gso_skb->truesize), &sk->sk_wmem_alloc);
	}
	delta = be32(oldlen + (unsigned int)(skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len);
	th->check = add_delta(th->check, delta);
	finish_check(skb, th);
out:
	return segs;
}
EXPORT_SYMBOL(tcp_gso_segment);

struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct sk_buff **pp = nullptr;
	struct sk_buff *p = nullptr;
	struct tcphdr *th, *th2;
	unsigned int len = 0, thlen, off, hlen, mss = 1;
	__be32 flags = 0;
	int flush = 1;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*th);
	th = static_cast<struct tcphdr *>(skb_gro_header(skb, hlen, off));
	if (unlikely(!th))
		goto out;
	thlen = th->doff * 4U;
	if (thlen < sizeof(*th))
		goto out;
	hlen = off + thlen;
	th = static_cast<struct tcphdr *>(skb_gro_header(skb, hlen, off));
	if (unlikely(!th))
		goto out;

	skb_gro_pull(skb, thlen);
	len = skb_gro_len(skb);
	flags = tcp_flag_word(th);

	for (; (p = *head); head = &p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		th2 = tcp_hdr(p);
		/* Both ports in one compare. */
		if (word_at(th, 0) != word_at(th2, 0)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		goto found;
	}
	p = nullptr;
	goto out_check_final;

found:
	flush = NAPI_GRO_CB(p)->flush;
	flush |= !!(flags & TCP_FLAG_CWR_);
	flush |= !!((flags ^ tcp_flag_word(th2)) & ~(TCP_FLAG_CWR_ | TCP_FLAG_FIN_ | TCP_FLAG_PSH_));
	flush |= th->ack_seq != th2->ack_seq;
	for (unsigned int i = sizeof(*th); i < thlen; i += 4)
		flush |= word_at(th, i) != word_at(th2, i);
	/* One segment held with DF set: the identifier rule starts with this second one. */
	if (NAPI_GRO_CB(p)->flush_id != 1 || NAPI_GRO_CB(p)->count != 1 || !NAPI_GRO_CB(p)->is_atomic)
		flush |= NAPI_GRO_CB(p)->flush_id;
	else
		NAPI_GRO_CB(p)->is_atomic = 0;
	mss = skb_shinfo(p)->gso_size;
	flush |= (len - 1) >= mss;
	flush |= (__builtin_bswap32(th2->seq) + skb_gro_len(p)) != __builtin_bswap32(th->seq);

	if (flush || skb_gro_receive(head, skb)) {
		mss = 1;
		goto out_check_final;
	}
	p = *head;
	th2 = tcp_hdr(p);
	*flag_word(th2) |= flags & (TCP_FLAG_FIN_ | TCP_FLAG_PSH_);

out_check_final:
	/* A short segment ends the train, and so does any flag but ACK and CWR. */
	flush = len < mss;
	flush |= !!(flags & (TCP_FLAG_URG_ | TCP_FLAG_PSH_ | TCP_FLAG_RST_ | TCP_FLAG_SYN_ | TCP_FLAG_FIN_));
	if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
		pp = head;
out:
	NAPI_GRO_CB(skb)->flush |= (flush != 0);
	return pp;
}
EXPORT_SYMBOL(tcp_gro_receive);

int tcp_gro_complete(struct sk_buff *skb)
{
	struct tcphdr *th = tcp_hdr(skb);

	skb->csum_start = (u16)((unsigned char *)th - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
	if (th->cwr)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
	return 0;
}
EXPORT_SYMBOL(tcp_gro_complete);

} // extern "C"

namespace {

struct sk_buff *tcp4_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
		const struct iphdr *iph = ip_hdr(skb);
		struct tcphdr *th = tcp_hdr(skb);

		/* The segments' checksums are fixed from this one: the pseudo-header's sum, left to complete. */
		th->check = 0;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
		th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0);
	}
	return tcp_gso_segment(skb, features);
}

struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	if (!NAPI_GRO_CB(skb)->flush) {
		const auto *iph = static_cast<const struct iphdr *>(skb_gro_network_header(skb));
		__wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);

		if (skb_gro_checksum_bad(skb, psum)) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
	}
	return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct tcphdr *th = reinterpret_cast<struct tcphdr *>(skb->data + thoff);

	th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (unsigned int)thoff,
						IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
	if (NAPI_GRO_CB(skb)->is_atomic)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_FIXEDID;
	return tcp_gro_complete(skb);
}

constinit const struct net_offload tcpv4_offload = {
	.callbacks = { tcp4_gso_segment, tcp4_gro_receive, tcp4_gro_complete },
	.flags = 0,
};

} // namespace

int tcpv4_offload_init(void)
{
	return inet_add_offload(&tcpv4_offload, IPPROTO_TCP);
}
