/*
 * VLAN tags between a packet's bytes and its buffer's tag fields: a device
 * that inserts or strips tags works from the fields, everything else from
 * the bytes. A tag is in the fields when bit 12 of vlan_tci is set.
 */
#include <varno/skbuff.h>
#include <varno/etherdevice.h>
#include <varno/checksum.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

constexpr u16 VLAN_TAG_PRESENT = 0x1000;
constexpr unsigned int VLAN_HLEN = 4;
constexpr unsigned int VLAN_ETH_HLEN = ETH_HLEN + VLAN_HLEN;
constexpr u16 ETH_P_8021Q_ = 0x8100, ETH_P_8021AD_ = 0x88A8;

bool tag_present(const struct sk_buff *skb)
{
	return skb->vlan_tci & VLAN_TAG_PRESENT;
}

bool is_vlan_type(__be16 type)
{
	return type == __builtin_bswap16(ETH_P_8021Q_) || type == __builtin_bswap16(ETH_P_8021AD_);
}

void put_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	skb->vlan_proto = vlan_proto;
	skb->vlan_tci = VLAN_TAG_PRESENT | vlan_tci;
}

/*
 * The protocol a tag encapsulates, from the type field off bytes after data
 * (linear). Old 802.3 frames carry a length there, and the two bytes after
 * it tell raw 802.3 from 802.2: those may still lie in the paged part.
 */
void set_encap_proto(struct sk_buff *skb, unsigned int off)
{
	const u8 *encap = skb->data + off;
	const u16 proto = (u16)(encap[0] << 8 | encap[1]);

	if (proto >= 0x0600) {
		skb->protocol = __builtin_bswap16(proto);
		return;
	}
	/* The pull may move the head: read through data again. */
	if (pskb_may_pull(skb, off + 4) && skb->data[off + 2] == 0xFF && skb->data[off + 3] == 0xFF)
		skb->protocol = __builtin_bswap16(0x0001); /* raw 802.3 (Novell) */
	else
		skb->protocol = __builtin_bswap16(0x0004); /* 802.2 LLC */
}

} // namespace

int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (tag_present(skb)) {
		const int offset = (int)(skb->data - skb_mac_header(skb));

		if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
			return -EINVAL;
		if (skb_cow_head(skb, VLAN_HLEN) < 0)
			return -ENOMEM;
		/* The tag in the fields goes into the bytes, after the addresses. */
		skb_push(skb, VLAN_HLEN);
		memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
		skb->mac_header -= VLAN_HLEN;
		u8 *tag = skb->data + 2 * ETH_ALEN;
		const u16 tci = skb->vlan_tci & (u16)~VLAN_TAG_PRESENT;

		memcpy(tag, &skb->vlan_proto, 2);
		tag[2] = (u8)(tci >> 8);
		tag[3] = (u8)tci;
		skb->protocol = skb->vlan_proto;
		skb->mac_len += VLAN_HLEN;
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_add(skb->csum, csum_partial(tag, VLAN_HLEN, 0));
	}
	put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}
EXPORT_SYMBOL(skb_vlan_push);

int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci)
{
	const int offset = (int)(skb->data - skb_mac_header(skb));

	if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
		return -EINVAL;
	int err = skb_ensure_writable(skb, VLAN_ETH_HLEN);

	if (unlikely(err))
		return err;
	u8 *tag = skb->data + 2 * ETH_ALEN;

	skb_postpull_rcsum(skb, tag, VLAN_HLEN);
	*vlan_tci = (u16)(tag[2] << 8 | tag[3]);
	memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
	skb_pull(skb, VLAN_HLEN);
	/* The encapsulated type now stands where the tag's did. */
	set_encap_proto(skb, 2 * ETH_ALEN);
	skb->mac_header += VLAN_HLEN;
	if (skb_network_offset(skb) < (int)ETH_HLEN)
		skb_set_network_header(skb, ETH_HLEN);
	skb_reset_mac_len(skb);
	return 0;
}
EXPORT_SYMBOL(__skb_vlan_pop);

int skb_vlan_pop(struct sk_buff *skb)
{
	u16 vlan_tci;
	int err;

	if (likely(tag_present(skb))) {
		skb->vlan_tci = 0;
	} else {
		if (unlikely(!is_vlan_type(skb->protocol)))
			return 0;
		err = __skb_vlan_pop(skb, &vlan_tci);
		if (err)
			return err;
	}
	/* A second tag in the bytes moves up into the fields. */
	if (likely(!is_vlan_type(skb->protocol)))
		return 0;
	__be16 vlan_proto = skb->protocol;

	err = __skb_vlan_pop(skb, &vlan_tci);
	if (unlikely(err))
		return err;
	put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}
EXPORT_SYMBOL(skb_vlan_pop);

struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
	if (unlikely(tag_present(skb)))
		return skb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return nullptr;
	if (unlikely(!pskb_may_pull(skb, VLAN_HLEN)))
		goto err_free;
	put_tag(skb, skb->protocol, (u16)(skb->data[0] << 8 | skb->data[1]));
	/* Read before the pull: the type follows the tag's control word. */
	set_encap_proto(skb, 2);
	skb_pull_rcsum(skb, VLAN_HLEN);
	/* The addresses move up next to the data: the frame reads as if it never had the tag. */
	if (skb_cow(skb, skb_headroom(skb)) < 0)
		goto err_free;
	memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), 2 * ETH_ALEN);
	skb->mac_header += VLAN_HLEN;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;

err_free:
	kfree_skb(skb);
	return nullptr;
}
EXPORT_SYMBOL(skb_vlan_untag);
