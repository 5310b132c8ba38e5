/*
 * UDP's layer of segmentation offload: a datagram larger than the path
 * allows, handed down whole, is checksummed once and cut into segments that
 * the IPv4 layer turns into fragments of one datagram. Plain UDP traffic
 * has no receive-offload merge (its record has no receive callbacks).
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/checksum.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/protocol.h>

namespace {

bool gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	netdev_features_t feature = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;

	return (features & feature) == feature && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP) || !pskb_may_pull(skb, sizeof(struct udphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	const unsigned int mss = skb_shinfo(skb)->gso_size;

	if (unlikely(skb->len <= mss))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
		/* The device fragments it; the count is recomputed, the sender may not be trusted. */
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
		return nullptr;
	}

	/* No device can sum a datagram sent as several fragments: the one checksum is computed here. */
	struct udphdr *uh = udp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);

	uh->check = 0;
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);

	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = (__sum16)0xFFFF;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	/* Nothing is left for the segments to sum. */
	if (!skb->encap_hdr_csum)
		features |= NETIF_F_HW_CSUM;
	return skb_segment(skb, features);
}

constinit const struct net_offload udpv4_offload = {
	.callbacks = { udp4_ufo_fragment, nullptr, nullptr },
	.flags = 0,
};

} // namespace

int udpv4_offload_init(void)
{
	return inet_add_offload(&udpv4_offload, IPPROTO_UDP);
}
