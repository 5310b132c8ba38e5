/*
 * GRE's layer of segmentation and receive offload, for IPv4 and IPv6
 * outer headers alike: a large packet behind a GRE header is cut by the
 * layers of what it carries and each piece gets the outer headers again
 * (and its GRE checksum); received GRE packets of one tunnel flow (same
 * flags, protocol and key) are merged by the layers of what they carry.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/checksum.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <net/gro.h>
#include <net/protocol.h>
#include <net/tunnel_gso.h>

namespace {

/* The base header: flags and version, then the carried protocol (an Ethernet type). */
struct gre_base_hdr {
	__be16 flags;
	__be16 protocol;
};

constexpr __be16 GRE_CSUM = __builtin_bswap16(0x8000);
constexpr __be16 GRE_KEY = __builtin_bswap16(0x2000);

/* The base header, then the checksum word and the key, each when flagged. */
unsigned int gre_hdr_len(__be16 flags)
{
	return (unsigned int)sizeof(struct gre_base_hdr) + ((flags & GRE_KEY) ? 4 : 0) + ((flags & GRE_CSUM) ? 4 : 0);
}

struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	const int tnl_hlen = (int)(skb->head + skb->inner_mac_header - skb_transport_header(skb));
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const u16 mac_offset = skb->mac_header;
	const __be16 protocol = skb->protocol;
	const u16 mac_len = (u16)skb->mac_len;

	if (!skb->encapsulation || tnl_hlen < (int)sizeof(struct gre_base_hdr) ||
	    !pskb_may_pull(skb, (unsigned int)tnl_hlen))
		return segs;
	/* The outer headers, from the outermost link header on, above the GRE header. */
	const int outer_hlen = (int)(skb->head + skb->inner_mac_header - skb->head) - SKB_GSO_CB(skb)->mac_offset;
	const int gre_offset = outer_hlen - tnl_hlen;

	/* The inner packet, as its own layers see it. */
	tunnel_gso_enter_inner(skb, tnl_hlen, skb->inner_protocol);

	const bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_GRE_CSUM;
	skb->encap_hdr_csum = need_csum;
	features &= skb->dev->hw_enc_features;
	/* Inner fragments are summed whole here: only the outer sum is left for the device. */
	if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP) {
		features &= ~NETIF_F_CSUM_MASK;
		if (!need_csum)
			features |= NETIF_F_HW_CSUM;
	}

	segs = skb_mac_gso_segment(skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		tunnel_gso_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
		return segs;
	}
	const bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;

	for (skb = segs; skb; skb = skb->next) {
		tunnel_gso_restore_outer(skb, protocol, mac_len, outer_hlen, gre_offset);
		if (!need_csum)
			continue;
		auto *pcsum = reinterpret_cast<__sum16 *>(skb_transport_header(skb) + sizeof(struct gre_base_hdr));

		/* Only a run of wire segments leaves its sum for the device to finish per segment. */
		if (gso_partial && skb_is_gso(skb)) {
			const unsigned int adj = skb->len + skb_headroom(skb) - (unsigned int)SKB_GSO_CB(skb)->data_offset -
						 skb_shinfo(skb)->gso_size;

			*pcsum = (__sum16)~csum_fold((__wsum)__builtin_bswap32(adj));
		} else {
			*pcsum = 0;
		}
		pcsum[1] = 0; /* the reserved word after the sum */
		*pcsum = gso_make_checksum(skb, 0);
	}
	return segs;
}

struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct sk_buff **pp = nullptr;
	const struct gre_base_hdr *greh;
	struct packet_offload *ptype;
	u16 flush = 1;

	if (NAPI_GRO_CB(skb)->encap_mark)
		goto out;
	NAPI_GRO_CB(skb)->encap_mark = 1;
	{
		const unsigned int off = skb_gro_offset(skb);

		greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, off + sizeof(*greh), off));
		if (unlikely(!greh))
			goto out;
		/* Version 0, and of the optional fields only the checksum and the key. */
		if (greh->flags & ~(GRE_KEY | GRE_CSUM))
			goto out;
		if ((greh->flags & GRE_CSUM) && NAPI_GRO_CB(skb)->is_fou)
			goto out;
		rcu_read_lock();
		ptype = gro_find_receive_by_type(greh->protocol);
		if (!ptype)
			goto out_unlock;
		const unsigned int grehlen = gre_hdr_len(greh->flags);

		greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, off + grehlen, off));
		if (unlikely(!greh))
			goto out_unlock;
		/* The GRE sum covers its header and everything behind it, with no pseudo-header. */
		if ((greh->flags & GRE_CSUM) && !NAPI_GRO_CB(skb)->flush && skb_gro_checksum_bad(skb, 0))
			goto out_unlock;
		const unsigned int key_off = sizeof(*greh) + ((greh->flags & GRE_CSUM) ? 4 : 0);

		for (struct sk_buff *p = *head; p; p = p->next) {
			if (!NAPI_GRO_CB(p)->same_flow)
				continue;
			const auto *greh2 = reinterpret_cast<const struct gre_base_hdr *>(p->data + off);

			if (greh2->flags != greh->flags || greh2->protocol != greh->protocol ||
			    ((greh->flags & GRE_KEY) &&
			     memcmp(reinterpret_cast<const u8 *>(greh2) + key_off,
				    reinterpret_cast<const u8 *>(greh) + key_off, 4)))
				NAPI_GRO_CB(p)->same_flow = 0;
		}
		skb_gro_pull(skb, grehlen);
		skb_gro_postpull_rcsum(skb, greh, grehlen);
		pp = call_gro_receive(ptype->callbacks.gro_receive, head, skb);
		flush = 0;
	}
out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}

int gre_gro_complete(struct sk_buff *skb, int nhoff)
{
	const auto *greh = reinterpret_cast<const struct gre_base_hdr *>(skb->data + nhoff);
	const int grehlen = (int)gre_hdr_len(greh->flags);
	struct packet_offload *ptype;
	int err = -ENOENT;

	skb->encapsulation = 1;
	/*
	 * A summing tunnel's merged packet carries the first packet's sum:
	 * cut again (forwarded), every segment needs a sum of its own.
	 */
	skb_shinfo(skb)->gso_type = SKB_GSO_GRE | ((greh->flags & GRE_CSUM) ? SKB_GSO_GRE_CSUM : 0);
	rcu_read_lock();
	ptype = gro_find_complete_by_type(greh->protocol);
	if (ptype)
		err = ptype->callbacks.gro_complete(skb, nhoff + grehlen);
	rcu_read_unlock();
	skb->inner_mac_header = (u16)(skb->data + nhoff + grehlen - skb->head);
	return err;
}

constinit const struct net_offload gre_offload = {
	.callbacks = { gre_gso_segment, gre_gro_receive, gre_gro_complete },
	.flags = 0,
};

int __init gre_offload_init(void)
{
	if (inet_add_offload(&gre_offload, IPPROTO_GRE)) {
		pr_err("%s: can't add protocol offload\n", __func__);
		return -1;
	}
	if (inet6_add_offload(&gre_offload, IPPROTO_GRE)) {
		inet_del_offload(&gre_offload, IPPROTO_GRE);
		return -1;
	}
	return 0;
}

} // namespace

device_initcall(gre_offload_init);
