/*
 * TCP over IPv6 in segmentation and receive offload: the IPv6
 * pseudo-header's part of the checksum around the shared TCP layer.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/tcp.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/checksum.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/gro.h>

namespace {

/* The complement of the pseudo-header's sum for len transport bytes: the partial checksum's seed. */
inline __sum16 pseudo_seed(const struct ipv6hdr *iph, unsigned int len)
{
	// csum_ipv6_magic returns the folded sum already inverted, so inverting again gives the plain
	// sum: 0x1234 comes back as 0xedcb and is stored as 0x1234.
	return (__sum16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, len, IPPROTO_TCP, 0);
}

struct sk_buff *tcp6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	// The pull may move the header, so th is taken only afterwards.
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
		struct tcphdr *th = tcp_hdr(skb);

		th->check = 0;
		skb->ip_summed = CHECKSUM_PARTIAL;
		// Counted from skb->head, not skb->data.
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
		th->check = pseudo_seed(ipv6_hdr(skb), skb->len);
	}
	return tcp_gso_segment(skb, features);
}

struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	// A packet already marked for flush skips verification but still reaches the TCP layer.
	if (!NAPI_GRO_CB(skb)->flush) {
		const auto *iph = static_cast<const struct ipv6hdr *>(skb_gro_network_header(skb));
		__wsum psum = (__wsum)(u16)pseudo_seed(iph, skb_gro_len(skb));

		if (skb_gro_checksum_bad(skb, psum)) {
			NAPI_GRO_CB(skb)->flush = 1;
			// Null names no held packet to complete; the flush mark keeps this one from merging.
			return nullptr;
		}
	}
	return tcp_gro_receive(head, skb);
}

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct tcphdr *th = reinterpret_cast<struct tcphdr *>(skb->data + thoff);

	// Merging changed the length, so the seed is recomputed: with thoff 40 and len 2940 it covers
	// 2900 bytes.
	th->check = pseudo_seed(iph, skb->len - (unsigned int)thoff);
	// tcp6_gso_segment refuses packets without this bit.
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
	return tcp_gro_complete(skb);
}

constinit const struct net_offload tcpv6_offload = {
	.callbacks = { tcp6_gso_segment, tcp6_gro_receive, tcp6_gro_complete },
	.flags = 0,
};

} // namespace

int tcpv6_offload_init(void)
{
	// Registration keeps the table's address, hence its static storage.
	return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP);
}
