/*
 * UDP over IPv6 in receive offload: the IPv6 pseudo-header's part of the
 * checksum around the shared UDP layer, which hands datagrams to the
 * offload layer of the tunnel socket their ports reach.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/checksum.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/gro.h>
#include <net/udp.h>
#include <net/transp_v6.h>

namespace {

/* The pseudo-header's sum for len UDP bytes, unfolded, as the merge layer's checks take it. */
inline __wsum udp6_pseudo(const struct ipv6hdr *iph, unsigned int len)
{
	return (__wsum)(u16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, len, IPPROTO_UDP, 0);
}

struct sk_buff **udp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	auto *uh = static_cast<struct udphdr *>(skb_gro_header(skb, skb_gro_offset(skb) + sizeof(struct udphdr),
							      skb_gro_offset(skb)));

	if (unlikely(!uh)) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	/* A zero sum means none was sent: nothing to check. */
	if (!NAPI_GRO_CB(skb)->flush && uh->check) {
		const auto *iph = static_cast<const struct ipv6hdr *>(skb_gro_network_header(skb));
		__wsum psum = udp6_pseudo(iph, skb_gro_len(skb));

		if (skb_gro_checksum_bad(skb, psum)) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
		/* Checked: the layers inside continue from the pseudo-header's sum, as the whole sums to zero. */
		if (!NAPI_GRO_CB(skb)->csum_valid && NAPI_GRO_CB(skb)->csum_cnt == 0) {
			NAPI_GRO_CB(skb)->csum = ~psum;
			NAPI_GRO_CB(skb)->csum_valid = 1;
		}
	}
	NAPI_GRO_CB(skb)->is_ipv6 = 1;
	return udp_gro_receive(head, skb, uh, udp6_lib_lookup_skb);
}

int udp6_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);

	if (uh->check) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
		uh->check = (__sum16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - (unsigned int)nhoff,
						       IPPROTO_UDP, 0);
	} else {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
	}
	return udp_gro_complete(skb, nhoff, udp6_lib_lookup_skb);
}

/* Segmentation of UDP datagrams is not offered: the device layer leaves them whole. */
constinit const struct net_offload udpv6_offload = {
	.callbacks = { nullptr, udp6_gro_receive, udp6_gro_complete },
	.flags = 0,
};

} // namespace

int udpv6_offload_init(void)
{
	return inet6_add_offload(&udpv6_offload, IPPROTO_UDP);
}
