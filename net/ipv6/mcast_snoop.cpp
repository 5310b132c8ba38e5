/*
 * Listener discovery checks for link layers that snoop it: whether an IPv6
 * frame is a well-formed MLD message. Nothing here changes membership
 * state; the frame's transport header is left on the ICMPv6 header, and a
 * frame with link-level padding after the packet is checked on a trimmed
 * copy that the caller may keep.
 */
#include <net/addrconf.h>
#include <net/mld.h>
#include <net/ipv6.h>
#include <varno/skbuff.h>
#include <varno/checksum.h>
#include <varno/export.h>

namespace {

/* The IPv6 header: 0 with *end the offset just past the packet, or -EINVAL. */
int ipv6_mc_check_ip6hdr(struct sk_buff *skb, unsigned int *end)
{
	unsigned int offset = (unsigned int)skb_network_offset(skb) + sizeof(struct ipv6hdr);

	if (!pskb_may_pull(skb, offset))
		return -EINVAL;
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);

	if (ip6h->version != 6)
		return -EINVAL;
	unsigned int len = offset + __builtin_bswap16(ip6h->payload_len);

	if (skb->len < len || len <= offset)
		return -EINVAL;
	*end = len;
	return 0;
}

/* Listener discovery rides behind a hop-by-hop header: find the ICMPv6 header after the chain. */
int ipv6_mc_check_exthdrs(struct sk_buff *skb)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	u8 nexthdr = ip6h->nexthdr;
	__be16 frag_off;

	if (nexthdr != IPPROTO_HOPOPTS)
		return -ENOMSG;
	int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + (int)sizeof(struct ipv6hdr), &nexthdr, &frag_off);

	if (offset < 0)
		return -EINVAL;
	if (nexthdr != IPPROTO_ICMPV6)
		return -ENOMSG;
	skb_set_transport_header(skb, offset);
	return 0;
}

int ipv6_mc_check_mld_msg(struct sk_buff *skb, unsigned int transport, unsigned int mldlen)
{
	if (!pskb_may_pull(skb, transport + sizeof(struct mld_msg)))
		return -EINVAL;
	const auto *mld = reinterpret_cast<const struct mld_msg *>(skb->data + transport);

	switch (mld->mld_type) {
	case ICMPV6_MGM_REPORT:
	case ICMPV6_MGM_REDUCTION:
		return 0;
	case ICMPV6_MLD2_REPORT:
		return pskb_may_pull(skb, transport + sizeof(struct mld2_report)) ? 0 : -EINVAL;
	case ICMPV6_MGM_QUERY: {
		/* RFC 2710 and 3810: queries come from a link-local address. */
		if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & ADDR6T_LINKLOCAL))
			return -EINVAL;
		if (mldlen != sizeof(struct mld_msg) &&
		    (mldlen < sizeof(struct mld2_query) || !pskb_may_pull(skb, transport + sizeof(struct mld2_query))))
			return -EINVAL;
		mld = reinterpret_cast<const struct mld_msg *>(skb->data + transport);
		/* A general query goes to all nodes. */
		const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;

		if (ipv6_addr_any(&mld->mld_mca) && !ipv6_addr_is_ll_all_nodes(daddr))
			return -EINVAL;
		return 0;
	}
	default:
		return -ENOMSG;
	}
}

} // namespace

int ipv6_mc_validate_checksum(struct sk_buff *skb)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	int offset = (int)(skb_transport_header(skb) - skb->data);
	unsigned int len = skb->len - (unsigned int)offset;

	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		/* The device's sum covers the frame from its data: take the headers before the message out. */
		__wsum csum = csum_sub(skb->csum, skb_checksum(skb, 0, offset, 0));

		if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_ICMPV6, csum)) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			return 0;
		}
	}
	if (csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_ICMPV6, skb_checksum(skb, offset, (int)len, 0)))
		return -EINVAL;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return 0;
}
EXPORT_SYMBOL(ipv6_mc_validate_checksum);

namespace {

/* The listener message itself, behind headers already checked: its checksum and its kind. */
int __ipv6_mc_check_mld(struct sk_buff *skb, unsigned int end, struct sk_buff **skb_trimmed)
{
	int ret;
	unsigned int transport = (unsigned int)(skb_transport_header(skb) - skb->data);

	if (transport >= end)
		return -EINVAL;
	/* The message is what the IPv6 header says: a longer frame is looked at trimmed, as a copy. */
	struct sk_buff *skb_chk = skb;

	if (skb->len > end) {
		skb_chk = skb_clone(skb, GFP_ATOMIC);
		if (!skb_chk)
			return -EINVAL;
		if (pskb_trim(skb_chk, end)) {
			kfree_skb(skb_chk);
			return -EINVAL;
		}
		if (skb_chk->ip_summed == CHECKSUM_COMPLETE)
			skb_chk->ip_summed = CHECKSUM_NONE;
	}
	if (ipv6_mc_validate_checksum(skb_chk))
		ret = -EINVAL;
	else
		ret = ipv6_mc_check_mld_msg(skb_chk, transport, end - transport);
	if (skb_chk != skb) {
		if (!ret && skb_trimmed)
			*skb_trimmed = skb_chk;
		else
			kfree_skb(skb_chk);
	} else if (!ret && skb_trimmed) {
		*skb_trimmed = skb;
	}
	return ret;
}

} // namespace

int ipv6_mc_check_mld(struct sk_buff *skb, struct sk_buff **skb_trimmed)
{
	unsigned int end;
	int ret = ipv6_mc_check_ip6hdr(skb, &end);

	if (ret < 0)
		return ret;
	ret = ipv6_mc_check_exthdrs(skb);
	if (ret < 0)
		return ret;
	return __ipv6_mc_check_mld(skb, end, skb_trimmed);
}
EXPORT_SYMBOL(ipv6_mc_check_mld);
