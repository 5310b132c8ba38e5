/*
 * UDP's layer of segmentation offload: a datagram larger than the path
 * allows, handed down whole, is checksummed once and cut into segments that
 * the IPv4 layer turns into fragments of one datagram. On receive only
 * tunnel traffic merges: a datagram goes on to the offload layer of the
 * socket its ports reach when that socket has one; plain UDP is never
 * merged.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/checksum.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/protocol.h>
#include <net/tunnel_gso.h>
#include <net/gro.h>
#include <net/xfrm.h>
#include <varno/export.h>
#include <varno/sock.h>

namespace {

bool gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	netdev_features_t feature = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;

	return (features & feature) == feature && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

/*
 * Cut a tunnelled packet with the inner handler, then give each segment
 * the outer headers back: the outer UDP length for the segment and, with an
 * outer sum, that sum (left to the device where it can, computed here
 * otherwise).
 */
struct sk_buff *__skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features,
					 struct sk_buff *(*gso_inner_segment)(struct sk_buff *, netdev_features_t),
					 __be16 new_protocol, bool is_ipv6)
{
	const int tnl_hlen = (int)(skb->head + skb->inner_mac_header - skb_transport_header(skb));
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	struct udphdr *uh = udp_hdr(skb);
	const u16 mac_offset = skb->mac_header;
	const __be16 protocol = skb->protocol;
	const u16 mac_len = (u16)skb->mac_len;
	__wsum partial;

	if (tnl_hlen < (int)sizeof(struct udphdr) || unlikely(!pskb_may_pull(skb, (unsigned int)tnl_hlen)))
		return segs;
	/*
	 * The pseudo-header sum in the header counts the whole length: take it
	 * out (the length field may have overflowed outside a 64 KiB frame, so
	 * the packet's length stands for it) and add each segment's back.
	 */
	if (skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL)
		partial = (__wsum)uh->len;
	else
		partial = (__wsum)__builtin_bswap32(skb->len);
	partial = csum_sub((__wsum)uh->check, partial);

	const int outer_hlen = (int)skb->inner_mac_header - SKB_GSO_CB(skb)->mac_offset;
	const int udp_offset = outer_hlen - tnl_hlen;

	tunnel_gso_enter_inner(skb, tnl_hlen, new_protocol);

	const bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
	const bool remcsum = skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM;
	const bool ufo = skb_shinfo(skb)->gso_type & SKB_GSO_UDP;
	const netdev_features_t csum_feat = NETIF_F_HW_CSUM | (is_ipv6 ? NETIF_F_IPV6_CSUM : NETIF_F_IP_CSUM);
	/* A transformed route changes the packet after us: its sum cannot be left to the device. */
	const bool offload_csum = need_csum && !(skb_dst(skb) && dst_xfrm(skb_dst(skb))) && (skb->dev->features & csum_feat);

	skb->encap_hdr_csum = need_csum;
	skb->remcsum_offload = remcsum;
	features &= skb->dev->hw_enc_features;
	if (remcsum || ufo) {
		features &= ~NETIF_F_CSUM_MASK;
		if (!need_csum || offload_csum)
			features |= NETIF_F_HW_CSUM;
	}

	segs = gso_inner_segment(skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		tunnel_gso_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
		return segs;
	}
	const bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;

	for (skb = segs; skb; skb = skb->next) {
		if (remcsum)
			skb->ip_summed = CHECKSUM_NONE;
		tunnel_gso_restore_outer(skb, protocol, mac_len, outer_hlen, udp_offset);
		const unsigned int len = skb->len - (unsigned int)udp_offset;

		uh = udp_hdr(skb);
		/* A run of wire segments speaks for one of them; a short tail cut plain, for itself. */
		if (gso_partial && skb_is_gso(skb))
			uh->len = __builtin_bswap16((u16)(skb_shinfo(skb)->gso_size + SKB_GSO_CB(skb)->data_offset +
							  (int)(skb->head - reinterpret_cast<unsigned char *>(uh))));
		else
			uh->len = __builtin_bswap16((u16)len);
		if (!need_csum)
			continue;
		uh->check = (__sum16)~csum_fold(csum_add(partial, (__wsum)__builtin_bswap32(len)));
		if (skb->encapsulation || !offload_csum) {
			uh->check = gso_make_checksum(skb, ~uh->check);
			if (uh->check == 0)
				uh->check = (__sum16)0xFFFF;
		} else {
			skb->ip_summed = CHECKSUM_PARTIAL;
			skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
			skb->csum_offset = offsetof(struct udphdr, check);
		}
	}
	return segs;
}

} // namespace

struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	__be16 protocol = skb->protocol;
	struct sk_buff *(*inner)(struct sk_buff *, netdev_features_t);

	rcu_read_lock();
	if (!skb->inner_protocol_type) {
		/* An Ethernet frame inside. */
		protocol = skb->inner_protocol;
		inner = skb_mac_gso_segment;
	} else {
		const struct net_offload *ops =
			rcu_dereference((is_ipv6 ? inet6_offloads : inet_offloads)[skb->inner_ipproto]);

		if (!ops || !ops->callbacks.gso_segment)
			goto out;
		inner = ops->callbacks.gso_segment;
	}
	segs = __skb_udp_tunnel_segment(skb, features, inner, protocol, is_ipv6);
out:
	rcu_read_unlock();
	return segs;
}
EXPORT_SYMBOL(skb_udp_tunnel_segment);

namespace {

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features, false);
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

	if (!udp_ufo_pieces_on_fragment_grid(skb))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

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

} // namespace

/*
 * Receive offload runs before the packet's arrival interface is recorded
 * on it (skb_iif is still 0): the device it is on is that interface.
 */
struct sock *udp4_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct rtable *rt = skb_rtable(skb);
	const int iif = rt && rt->rt_iif ? rt->rt_iif : skb->dev->ifindex;

	return udp4_lib_lookup(dev_net(skb->dev), iph->saddr, sport, iph->daddr, dport, iif);
}
EXPORT_SYMBOL_GPL(udp4_lib_lookup_skb);

/*
 * A datagram under receive offload, its header at uh: handed to the offload
 * layer of the tunnel socket its ports reach; anything else is flushed
 * (goes up unmerged). Nothing here flushes a packet the socket's layer took.
 */
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udphdr *uh, udp_lookup_t lookup)
{
	struct sk_buff **pp = nullptr;
	struct sock *sk;

	/* One tunnel level only, and only a datagram whose sum is known good or left to the device. */
	if (NAPI_GRO_CB(skb)->encap_mark ||
	    (skb->ip_summed != CHECKSUM_PARTIAL && NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid))
		goto out;
	NAPI_GRO_CB(skb)->encap_mark = 1;
	rcu_read_lock();
	sk = lookup(skb, uh->source, uh->dest);
	if (!sk || !udp_sk(sk)->gro_receive) {
		rcu_read_unlock();
		if (sk)
			sock_put(sk);
		goto out;
	}
	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		/* Held packets have the same headers in front: theirs is at this packet's offset. */
		const auto *uh2 = reinterpret_cast<const struct udphdr *>(p->data + skb_gro_offset(skb));

		/* Different ports, or a sum in only one of the two: not the same tunnel flow. */
		if (*reinterpret_cast<const u32 *>(&uh->source) != *reinterpret_cast<const u32 *>(&uh2->source) ||
		    (!uh->check) != (!uh2->check))
			NAPI_GRO_CB(p)->same_flow = 0;
	}
	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
	{
		auto *usk = udp_sk(sk);

		if (unlikely(++NAPI_GRO_CB(skb)->recursion_counter == 15))
			NAPI_GRO_CB(skb)->flush |= 1;
		else
			pp = usk->gro_receive(sk, head, skb);
	}
	rcu_read_unlock();
	sock_put(sk);
	return pp;
out:
	NAPI_GRO_CB(skb)->flush = 1;
	return pp;
}
EXPORT_SYMBOL(udp_gro_receive);

int udp_gro_complete(struct sk_buff *skb, int nhoff, udp_lookup_t lookup)
{
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);
	int err = -ENOSYS;

	uh->len = __builtin_bswap16((u16)(skb->len - (unsigned int)nhoff));
	skb->encapsulation = 1;
	rcu_read_lock();
	struct sock *sk = lookup(skb, uh->source, uh->dest);
	if (sk && udp_sk(sk)->gro_complete)
		err = udp_sk(sk)->gro_complete(sk, skb, nhoff + (int)sizeof(struct udphdr));
	rcu_read_unlock();
	if (sk)
		sock_put(sk);
	if (skb->remcsum_offload)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
	return err;
}
EXPORT_SYMBOL(udp_gro_complete);

namespace {

struct sk_buff **udp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	auto *uh = static_cast<struct udphdr *>(skb_gro_header(skb, skb_gro_offset(skb) + sizeof(struct udphdr),
							      skb_gro_offset(skb)));

	if (unlikely(!uh)) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	/* A zero sum means none was sent: nothing to check. */
	if (!NAPI_GRO_CB(skb)->flush && uh->check) {
		const auto *iph = static_cast<const struct iphdr *>(skb_gro_network_header(skb));
		__wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);

		if (skb_gro_checksum_bad(skb, psum)) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
		/*
		 * Checked, but no running sum is left for the layers inside (the
		 * device's verdict is used up): the sum of what follows is known
		 * from the pseudo-header's, as the whole sums to zero.
		 */
		if (!NAPI_GRO_CB(skb)->csum_valid && NAPI_GRO_CB(skb)->csum_cnt == 0) {
			NAPI_GRO_CB(skb)->csum = ~psum;
			NAPI_GRO_CB(skb)->csum_valid = 1;
		}
	}
	NAPI_GRO_CB(skb)->is_ipv6 = 0;
	return udp_gro_receive(head, skb, uh, udp4_lib_lookup_skb);
}

int udp4_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct iphdr *iph = ip_hdr(skb);
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);

	if (uh->check) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
		uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (unsigned int)nhoff,
							IPPROTO_UDP, 0);
	} else {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
	}
	return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

constinit const struct net_offload udpv4_offload = {
	.callbacks = { udp4_ufo_fragment, udp4_gro_receive, udp4_gro_complete },
	.flags = 0,
};

} // namespace

int udpv4_offload_init(void)
{
	return inet_add_offload(&udpv4_offload, IPPROTO_UDP);
}
