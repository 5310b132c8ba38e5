/*
 * IPv6 extension headers on input: the option areas of the hop-by-hop and
 * destination-options headers (padding, router alert, and unknown options
 * by the action their type's top bits ask for), the routing header (no
 * type is processed here, so one with segments left is refused), and the
 * walk over a chain of extension headers that the transports and ICMPv6
 * use. Fragment headers are reassembly's (reassembly.cpp).
 */
#include <net/ipv6.h>
#include <net/transp_v6.h>
#include <net/addrconf.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/export.h>

namespace {

inline int transport_off(const struct sk_buff *skb)
{
	return (int)skb->transport_header - (int)skb->network_header;
}

/* An option this host does not know: what its two top bits ask for. False drops the packet. */
bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff)
{
	switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
	case 0: /* skip it */
		return true;
	case 1: /* drop silently */
		return false;
	case 3: /* drop, and answer unless the destination is multicast */
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			return false;
		[[fallthrough]];
	case 2:
	default:
		icmpv6_param_prob(skb, ICMPV6_UNK_OPTION, optoff);
		return false;
	}
}

/* The option area of the header at the transport header; false when the packet must go. */
bool ip6_parse_tlv(bool hopbyhop, struct sk_buff *skb)
{
	const unsigned char *nh = skb_network_header(skb);
	int off = transport_off(skb);
	int len = (nh[off + 1] + 1) << 3;
	int padlen = 0;

	if ((unsigned int)(off + len) > (unsigned int)(skb_tail_pointer(skb) - nh))
		return false;
	off += 2;
	len -= 2;
	while (len > 0) {
		int optlen;

		if (nh[off] == IPV6_TLV_PAD1) {
			optlen = 1;
			/* More than seven bytes of padding in a row hide something. */
			if (++padlen > 7)
				return false;
		} else {
			if (len < 2)
				return false;
			optlen = nh[off + 1] + 2;
			if (optlen > len)
				return false;
			if (nh[off] == IPV6_TLV_PADN) {
				padlen += optlen;
				if (padlen > 7)
					return false;
				for (int i = 2; i < optlen; i++)
					if (nh[off + i])
						return false;
			} else if (hopbyhop && nh[off] == IPV6_TLV_ROUTERALERT) {
				padlen = 0;
				if (optlen != 4) {
					icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, off + 1);
					return false;
				}
				IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
				memcpy(&IP6CB(skb)->ra, nh + off + 2, sizeof(IP6CB(skb)->ra));
			} else if (hopbyhop && nh[off] == IPV6_TLV_JUMBO) {
				/* A jumbogram length in a packet that has a payload length of its own. */
				icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, off);
				return false;
			} else {
				padlen = 0;
				if (!ip6_tlvopt_unknown(skb, off))
					return false;
			}
		}
		off += optlen;
		len -= optlen;
	}
	return len == 0;
}

/* Make the whole header at the transport header linear; its length, or -1. */
int pull_exthdr(struct sk_buff *skb)
{
	int off = (int)(skb->transport_header - (skb->data - skb->head));

	if (!pskb_may_pull(skb, (unsigned int)(off + 8)))
		return -1;
	int extlen = (skb_transport_header(skb)[1] + 1) << 3;

	if (!pskb_may_pull(skb, (unsigned int)(off + extlen)))
		return -1;
	return extlen;
}

int ipv6_destopt_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	int extlen = pull_exthdr(skb);

	if (extlen < 0) {
		__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	u16 dstbuf = (u16)transport_off(skb);

	if (IP6CB(skb)->srcrt)
		IP6CB(skb)->dst1 = dstbuf;
	else
		IP6CB(skb)->dst0 = dstbuf;
	IP6CB(skb)->lastopt = dstbuf;
	if (!ip6_parse_tlv(false, skb)) {
		__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	skb->transport_header = (u16)(skb->transport_header + extlen);
	IP6CB(skb)->nhoff = dstbuf;
	return 1;
}

int ipv6_rthdr_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	int extlen = pull_exthdr(skb);

	if (extlen < 0) {
		__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	auto *hdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_transport_header(skb));
	u16 off = (u16)transport_off(skb);

	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST) {
		__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	if (hdr->segments_left == 0) {
		/* Nothing left to route through: the header is only read past. */
		IP6CB(skb)->srcrt = off;
		IP6CB(skb)->lastopt = off;
		skb->transport_header = (u16)(skb->transport_header + extlen);
		IP6CB(skb)->nhoff = off;
		return 1;
	}
	/*
	 * Segments left: this host would be a hop of the route. Type 0 is
	 * deprecated for the amplification it allows, and no other type is
	 * processed here, so the type field is refused.
	 */
	__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INHDRERRORS);
	icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, off + (int)offsetof(struct ipv6_rt_hdr, type));
	kfree_skb(skb);
	return -1;
}

constinit const struct inet6_protocol destopt_protocol = {
	.handler = ipv6_destopt_rcv,
	.flags = INET6_PROTO_NOPOLICY,
};

constinit const struct inet6_protocol rthdr_protocol = {
	.handler = ipv6_rthdr_rcv,
	.flags = INET6_PROTO_NOPOLICY,
};

/* Nothing follows: the chain ends without an upper layer, and the packet is consumed. */
int ipv6_nonexthdr_rcv(struct sk_buff *skb)
{
	consume_skb(skb);
	return 0;
}

constinit const struct inet6_protocol nonexthdr_protocol = {
	.handler = ipv6_nonexthdr_rcv,
	.flags = INET6_PROTO_NOPOLICY,
};

} // namespace

int ipv6_parse_hopopts(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	int extlen = pull_exthdr(skb);

	if (extlen < 0) {
		__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
	if (!ip6_parse_tlv(true, skb)) {
		__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	skb->transport_header = (u16)(skb->transport_header + extlen);
	IP6CB(skb)->nhoff = sizeof(struct ipv6hdr);
	return 1;
}
EXPORT_SYMBOL(ipv6_parse_hopopts);

int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;

	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		struct ipv6_opt_hdr hp;
		int hdrlen;

		if (nexthdr == IPPROTO_NONE)
			return -1;
		if (start < 0 || skb_copy_bits(skb, start, &hp, sizeof(hp)))
			return -1;
		if (nexthdr == IPPROTO_FRAGMENT) {
			__be16 fo;

			if (skb_copy_bits(skb, start + (int)offsetof(struct frag_hdr, frag_off), &fo, sizeof(fo)))
				return -1;
			*frag_offp = fo;
			/* A later fragment carries no upper-layer header to find. */
			if (__builtin_bswap16(fo) & ~0x7)
				break;
			hdrlen = 8;
		} else if (nexthdr == 51 /* AH */) {
			hdrlen = (hp.hdrlen + 2) << 2;
		} else {
			hdrlen = ipv6_optlen(&hp);
		}
		nexthdr = hp.nexthdr;
		start += hdrlen;
	}
	*nexthdrp = nexthdr;
	return start;
}
EXPORT_SYMBOL(ipv6_skip_exthdr);

void ipv6_exthdrs_init(void)
{
	inet6_add_protocol(&rthdr_protocol, IPPROTO_ROUTING);
	inet6_add_protocol(&destopt_protocol, IPPROTO_DSTOPTS);
	inet6_add_protocol(&nonexthdr_protocol, IPPROTO_NONE);
}
