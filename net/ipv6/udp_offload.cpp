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

/*
 * A datagram larger than its path goes out as IPv6 fragments of gso_size
 * bytes: its one checksum is computed here over the whole of it, a
 * fragment header goes in front of the UDP header, and the cut pieces get
 * their offsets from the IPv6 layer, which called this.
 */
struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	const unsigned int mss = skb_shinfo(skb)->gso_size;

	if (unlikely(skb->len <= mss))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
		/* The device fragments it; the count is recomputed, the sender may not be trusted. */
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
		if (!skb_shinfo(skb)->ip6_frag_id)
			ipv6_proxy_select_ident(dev_net(skb->dev), skb);
		return nullptr;
	}
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features, true);
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP) || !pskb_may_pull(skb, sizeof(struct udphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	if (!udp_ufo_pieces_on_fragment_grid(skb))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	/* No fragment can carry the sum of all of them: computed here, once. */
	struct udphdr *uh = udp_hdr(skb);
	const struct ipv6hdr *ipv6h = ipv6_hdr(skb);

	uh->check = 0;
	const __wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);

	uh->check = csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = (__sum16)0xFFFF;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	/* Nothing is left for the segments to sum. */
	if (!skb->encap_hdr_csum)
		features |= NETIF_F_HW_CSUM;

	/* Room for the fragment header in front of the outermost header. */
	const int frag_hdr_sz = (int)sizeof(struct frag_hdr);
	const int tnl_hlen = (int)(skb_mac_header(skb) - skb->head) - SKB_GSO_CB(skb)->mac_offset;

	if ((int)skb->mac_header < tnl_hlen + frag_hdr_sz) {
		const int headroom = skb_headroom(skb);

		if (pskb_expand_head(skb, tnl_hlen + frag_hdr_sz, 0, GFP_ATOMIC))
			return (struct sk_buff *)ERR_PTR(-EINVAL);
		SKB_GSO_CB(skb)->mac_offset += skb_headroom(skb) - headroom;
	}
	u8 *prevhdr;
	const int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);

	if (unfrag_ip6hlen < 0)
		return (struct sk_buff *)ERR_PTR(unfrag_ip6hlen);
	const u8 nexthdr = *prevhdr;

	*prevhdr = IPPROTO_FRAGMENT;
	/* Everything up to the end of the unfragmentable headers moves down by the fragment header. */
	const int unfrag_len = (int)(skb_network_header(skb) - skb_mac_header(skb)) + unfrag_ip6hlen + tnl_hlen;
	u8 *packet_start = skb->head + SKB_GSO_CB(skb)->mac_offset;

	memmove(packet_start - frag_hdr_sz, packet_start, (size_t)unfrag_len);
	SKB_GSO_CB(skb)->mac_offset -= frag_hdr_sz;
	skb->mac_header = (u16)(skb->mac_header - frag_hdr_sz);
	skb->network_header = (u16)(skb->network_header - frag_hdr_sz);
	auto *fptr = reinterpret_cast<struct frag_hdr *>(skb_network_header(skb) + unfrag_ip6hlen);

	fptr->nexthdr = nexthdr;
	fptr->reserved = 0;
	fptr->frag_off = 0;
	if (!skb_shinfo(skb)->ip6_frag_id)
		ipv6_proxy_select_ident(dev_net(skb->dev), skb);
	fptr->identification = skb_shinfo(skb)->ip6_frag_id;
	return skb_segment(skb, features);
}

constinit const struct net_offload udpv6_offload = {
	.callbacks = { udp6_ufo_fragment, udp6_gro_receive, udp6_gro_complete },
	.flags = 0,
};

} // namespace

int udpv6_offload_init(void)
{
	return inet6_add_offload(&udpv6_offload, IPPROTO_UDP);
}

int udpv6_offload_exit(void)
{
	return inet6_del_offload(&udpv6_offload, IPPROTO_UDP);
}
