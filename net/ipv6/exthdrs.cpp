/*
 * IPv6 extension headers on input: the option areas of the hop-by-hop and
 * destination-options headers (padding, router alert, a mobile node's home
 * address, and unknown options by the action their type's top bits ask
 * for), the routing header (only type 2, a mobile node's home address, is
 * processed, so one of another type with segments left is refused), and the
 * walk over a chain of extension headers that the transports and ICMPv6
 * use. Fragment headers are reassembly's (reassembly.cpp).
 *
 * On output: the sets of extension headers a socket puts in front of
 * what it sends (built, copied, pushed into packets).
 */
#include <net/ipv6.h>
#include <net/transp_v6.h>
#include <net/addrconf.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/export.h>
#include <varno/ipv6.h>
#include <net/xfrm.h>
#include <net/ip6_route.h>
#include <varno/timekeeping.h>
#include <varno/sock.h>
#include <varno/uaccess.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/net_utils.h>

namespace {

inline int transport_off(const struct sk_buff *skb)
{
	return (int)skb->transport_header - (int)skb->network_header;
}

/* The IPv6 data of the packet's route: the device the counts of the routing and options handlers go to. */
inline struct inet6_dev *route_idev(struct sk_buff *skb)
{
	return skb_dst(skb) ? ip6_dst_idev(skb_dst(skb)) : nullptr;
}

/* A packet an option handler or the option parser refuses is freed on the spot: false always means consumed. */
bool tlv_drop(struct sk_buff *skb)
{
	kfree_skb(skb);
	return false;
}

/* An option this host does not know: what its two top bits ask for. False: the packet is gone. */
bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff)
{
	switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
	case 0: /* skip it */
		return true;
	case 1: /* drop silently */
		return tlv_drop(skb);
	case 3: /* drop, and answer unless the destination is multicast */
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			return tlv_drop(skb);
		[[fallthrough]];
	case 2:
	default:
		icmpv6_param_prob(skb, ICMPV6_UNK_OPTION, optoff);
		return false;
	}
}

/* A known option: its handler gets the option's offset from the IPv6 header; false when it consumed the packet. */
struct tlvtype_proc {
	int type;
	bool (*func)(struct sk_buff *skb, int offset);
};

/* Router alert: two bytes of value, kept for the raw sockets that chose it. */
bool ipv6_hop_ra(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);

	if (nh[optoff + 1] == 2) {
		IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
		memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
		return true;
	}
	if (net_ratelimit())
		pr_debug("ipv6_hop_ra: wrong RA length %d\n", nh[optoff + 1]);
	return tlv_drop(skb);
}

/*
 * Jumbo payload: four bytes of length at an offset of 2 modulo 4, only in a
 * packet whose own payload length is 0 and for more than 65,535 bytes.
 */
bool ipv6_hop_jumbo(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);
	u32 pkt_len;

	if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
		if (net_ratelimit())
			pr_debug("ipv6_hop_jumbo: wrong jumbo opt length/alignment %d\n", nh[optoff + 1]);
		return tlv_drop(skb);
	}
	pkt_len = __builtin_bswap32(*reinterpret_cast<const u32 *>(nh + optoff + 2));
	if (pkt_len <= IPV6_MAXPLEN) {
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff + 2);
		return false;
	}
	if (ipv6_hdr(skb)->payload_len) {
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff);
		return false;
	}
	if (pkt_len > skb->len - sizeof(struct ipv6hdr))
		return tlv_drop(skb);
	if (pkt_len + sizeof(struct ipv6hdr) < skb->len) {
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		if (pskb_trim(skb, pkt_len + sizeof(struct ipv6hdr)))
			return tlv_drop(skb);
	}
	return true;
}

/* A security label: at least eight bytes, its compartments inside the option; the label is not read. */
bool ipv6_hop_calipso(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);

	if (nh[optoff + 1] < 8)
		return tlv_drop(skb);
	if (nh[optoff + 6] * 4 + 8 > nh[optoff + 1])
		return tlv_drop(skb);
	return true;
}

constinit const struct tlvtype_proc tlvprochopopt_lst[] = {
	{ IPV6_TLV_ROUTERALERT, ipv6_hop_ra },
	{ IPV6_TLV_JUMBO, ipv6_hop_jumbo },
	{ IPV6_TLV_CALIPSO, ipv6_hop_calipso },
	{ -1, nullptr },
};

/*
 * A mobile node's home address: the packet came from the care-of address in
 * the header. Once IPsec admits the pair, the two change places, so that
 * the upper layer sees the home address and the option keeps the care-of one.
 */
bool ipv6_dest_hao(struct sk_buff *skb, int optoff)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	const u16 hdroff = (u16)transport_off(skb);
	struct in6_addr home;

	if (opt->dsthao) {
		pr_debug("hao duplicated\n");
		return tlv_drop(skb);
	}
	opt->dsthao = hdroff;
	if (opt->dst1 == hdroff)
		opt->dst1 = 0;
	else if (opt->dst0 == hdroff)
		opt->dst0 = 0;
	const u8 len = skb_network_header(skb)[optoff + 1];

	if (len != sizeof(struct in6_addr)) {
		pr_debug("hao invalid option length = %d\n", len);
		return tlv_drop(skb);
	}
	/* The option's address sits at 8n + 6: it is read and written whole, never through a pointer. */
	u8 *addr = skb_network_header(skb) + optoff + offsetof(struct ipv6_destopt_hao, addr);

	memcpy(&home, addr, sizeof(home));
	if (!(__ipv6_addr_type(&home) & ADDR6T_UNICAST)) {
		pr_debug("hao is not an unicast addr: %pI6\n", &home);
		return tlv_drop(skb);
	}
	if (xfrm6_input_addr(skb, reinterpret_cast<xfrm_address_t *>(&ipv6_hdr(skb)->daddr),
			     reinterpret_cast<xfrm_address_t *>(&home), IPPROTO_DSTOPTS) < 0)
		return tlv_drop(skb);
	if (skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			return tlv_drop(skb);
		addr = skb_network_header(skb) + optoff + offsetof(struct ipv6_destopt_hao, addr);
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	memcpy(addr, &ipv6_hdr(skb)->saddr, sizeof(home));
	ipv6_hdr(skb)->saddr = home;
	if (!skb->tstamp)
		skb->tstamp = ktime_get_real();
	return true;
}

/* Destination options this host acts on. */
constinit const struct tlvtype_proc tlvprocdestopt_lst[] = {
	{ IPV6_TLV_HAO, ipv6_dest_hao },
	{ -1, nullptr },
};


/* The option area of the header at the transport header, by the table of known options; false: the packet was consumed. */
bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb)
{
	const unsigned char *nh = skb_network_header(skb);
	int off = transport_off(skb);
	int len = (nh[off + 1] + 1) << 3;
	int padlen = 0;

	if ((unsigned int)(off + len) > (unsigned int)(skb_tail_pointer(skb) - nh))
		return tlv_drop(skb);
	off += 2;
	len -= 2;
	while (len > 0) {
		int optlen;

		if (nh[off] == IPV6_TLV_PAD1) {
			optlen = 1;
			/* More than seven bytes of padding in a row hide something. */
			if (++padlen > 7)
				return tlv_drop(skb);
		} else {
			if (len < 2)
				return tlv_drop(skb);
			optlen = nh[off + 1] + 2;
			if (optlen > len)
				return tlv_drop(skb);
			if (nh[off] == IPV6_TLV_PADN) {
				padlen += optlen;
				if (padlen > 7)
					return tlv_drop(skb);
				for (int i = 2; i < optlen; i++)
					if (nh[off + i])
						return tlv_drop(skb);
			} else {
				const struct tlvtype_proc *curr;

				for (curr = procs; curr->type >= 0; curr++)
					if (curr->type == nh[off])
						break;
				if (curr->type >= 0) {
					if (!curr->func(skb, off))
						return false;
					/* A handler may have moved the packet's data. */
					nh = skb_network_header(skb);
				} else if (!ip6_tlvopt_unknown(skb, off)) {
					return false;
				}
				padlen = 0;
			}
		}
		off += optlen;
		len -= optlen;
	}
	if (len != 0)
		return tlv_drop(skb);
	return true;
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
	/* Taken now: a refused header frees the packet and its route; the device data stays valid under RCU. */
	struct inet6_dev *idev = route_idev(skb);
	int extlen = pull_exthdr(skb);

	if (extlen < 0) {
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	u16 dstbuf = (u16)transport_off(skb);

	if (IP6CB(skb)->srcrt)
		IP6CB(skb)->dst1 = dstbuf;
	else
		IP6CB(skb)->dst0 = dstbuf;
	IP6CB(skb)->lastopt = dstbuf;
	if (!ip6_parse_tlv(tlvprocdestopt_lst, skb)) {
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		return -1;
	}
	skb->transport_header = (u16)(skb->transport_header + extlen);
	IP6CB(skb)->nhoff = dstbuf;
	return 1;
}

int ipv6_rthdr_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	struct inet6_dev *rt_idev = route_idev(skb);
	int accept_source_route = net->ipv6.devconf_all->accept_source_route;
	int extlen = pull_exthdr(skb);
	bool routed = false;

	if (idev && idev->cnf.accept_source_route < accept_source_route)
		accept_source_route = idev->cnf.accept_source_route;
	if (extlen < 0) {
		__IP6_INC_STATS(net, rt_idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	const u16 off = (u16)transport_off(skb);

	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST) {
		__IP6_INC_STATS(net, rt_idev, IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	for (;;) {
		auto *hdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_transport_header(skb));

		if (hdr->segments_left == 0) {
			/* A type 2 header must have named this host on the way in. */
			if (hdr->type == IPV6_SRCRT_TYPE_2 && !routed) {
				__IP6_INC_STATS(net, rt_idev, IPSTATS_MIB_INADDRERRORS);
				kfree_skb(skb);
				return -1;
			}
			/* Nothing left to route through: the header is only read past. */
			IP6CB(skb)->srcrt = off;
			IP6CB(skb)->lastopt = off;
			skb->transport_header = (u16)(skb->transport_header + extlen);
			IP6CB(skb)->nhoff = off;
			return 1;
		}
		/*
		 * Segments left: this host is a hop of the route. Type 0 is
		 * deprecated for the amplification it allows; only a mobile
		 * node's home address (type 2) is routed to.
		 */
		if (hdr->type != IPV6_SRCRT_TYPE_2 || accept_source_route < 0) {
			__IP6_INC_STATS(net, rt_idev, IPSTATS_MIB_INHDRERRORS);
			icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, off + (int)offsetof(struct ipv6_rt_hdr, type));
			return -1;
		}
		if (hdr->hdrlen != 2 || hdr->segments_left != 1) {
			__IP6_INC_STATS(net, rt_idev, IPSTATS_MIB_INHDRERRORS);
			kfree_skb(skb);
			return -1;
		}
		if (skb_cloned(skb)) {
			if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
				__IP6_INC_STATS(net, rt_idev, IPSTATS_MIB_OUTDISCARDS);
				kfree_skb(skb);
				return -1;
			}
			hdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_transport_header(skb));
		}
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		hdr->segments_left--;
		struct in6_addr *addr = &reinterpret_cast<struct rt2_hdr *>(hdr)->addr;

		if (xfrm6_input_addr(skb, reinterpret_cast<xfrm_address_t *>(addr),
				     reinterpret_cast<xfrm_address_t *>(&ipv6_hdr(skb)->saddr), IPPROTO_ROUTING) < 0 ||
		    !ipv6_chk_home_addr(dev_net(skb_dst(skb)->dev), addr) || ipv6_addr_is_multicast(addr)) {
			__IP6_INC_STATS(net, rt_idev, IPSTATS_MIB_INADDRERRORS);
			kfree_skb(skb);
			return -1;
		}
		routed = true;
		const struct in6_addr daddr = *addr;

		*addr = ipv6_hdr(skb)->daddr;
		ipv6_hdr(skb)->daddr = daddr;
		skb_dst_drop(skb);
		ip6_route_input(skb);
		if (skb_dst(skb)->error || !(skb_dst(skb)->dev->flags & IFF_LOOPBACK)) {
			skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
			dst_input(skb);
			return -1;
		}
		/* Back to this host: one more hop spent. */
		if (ipv6_hdr(skb)->hop_limit <= 1) {
			__IP6_INC_STATS(net, route_idev(skb), IPSTATS_MIB_INHDRERRORS);
			icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
			kfree_skb(skb);
			return -1;
		}
		ipv6_hdr(skb)->hop_limit--;
	}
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

constinit const struct inet6_protocol nodata_protocol = {
	.handler = ipv6_nonexthdr_rcv,
	.flags = INET6_PROTO_NOPOLICY,
};

} // namespace

int ipv6_parse_hopopts(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	/* Before the route: the count of a refused header goes to the receiving device. */
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	int extlen = pull_exthdr(skb);

	if (extlen < 0) {
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
	if (!ip6_parse_tlv(tlvprochopopt_lst, skb)) {
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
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
		/* A start before the data (headers the receive path has passed over) is read from the headroom. */
		if (skb_copy_bits(skb, start, &hp, sizeof(hp)))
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

int ipv6_exthdrs_init(void)
{
	int ret = inet6_add_protocol(&rthdr_protocol, IPPROTO_ROUTING);

	if (ret)
		return ret;
	ret = inet6_add_protocol(&destopt_protocol, IPPROTO_DSTOPTS);
	if (ret)
		goto out_rthdr;
	ret = inet6_add_protocol(&nodata_protocol, IPPROTO_NONE);
	if (ret)
		goto out_destopt;
	return 0;
out_destopt:
	inet6_del_protocol(&destopt_protocol, IPPROTO_DSTOPTS);
out_rthdr:
	inet6_del_protocol(&rthdr_protocol, IPPROTO_ROUTING);
	return ret;
}

void ipv6_exthdrs_exit(void)
{
	inet6_del_protocol(&nodata_protocol, IPPROTO_NONE);
	inet6_del_protocol(&destopt_protocol, IPPROTO_DSTOPTS);
	inet6_del_protocol(&rthdr_protocol, IPPROTO_ROUTING);
}

int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
	unsigned int start = (unsigned int)skb_network_offset(skb) + sizeof(struct ipv6hdr);
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	bool found;

	if (fragoff)
		*fragoff = 0;
	if (*offset) {
		struct ipv6hdr ip6;

		if (skb_copy_bits(skb, (int)*offset, &ip6, sizeof(ip6)) || ip6.version != 6) {
			pr_err("IPv6 header not found\n");
			return -EBADMSG;
		}
		start = *offset + sizeof(struct ipv6hdr);
		nexthdr = ip6.nexthdr;
	}
	do {
		struct ipv6_opt_hdr hp;
		unsigned int hdrlen;

		found = nexthdr == target;
		if (!ipv6_ext_hdr(nexthdr) || nexthdr == IPPROTO_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}
		if (skb_copy_bits(skb, (int)start, &hp, sizeof(hp)))
			return -EBADMSG;
		if (nexthdr == IPPROTO_ROUTING) {
			struct ipv6_rt_hdr rh;

			if (skb_copy_bits(skb, (int)start, &rh, sizeof(rh)))
				return -EBADMSG;
			if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh.segments_left == 0)
				found = false;
		}
		if (nexthdr == IPPROTO_FRAGMENT) {
			__be16 fo;
			unsigned short frag_off;

			if (flags)
				*flags |= IP6_FH_F_FRAG;
			if (skb_copy_bits(skb, (int)(start + offsetof(struct frag_hdr, frag_off)), &fo, sizeof(fo)))
				return -EBADMSG;
			frag_off = (unsigned short)(__builtin_bswap16(fo) & ~0x7);
			if (frag_off) {
				/* A later fragment: what follows its header is the middle of some header. */
				if (target < 0 && (!ipv6_ext_hdr(hp.nexthdr) || hp.nexthdr == IPPROTO_NONE)) {
					if (fragoff)
						*fragoff = frag_off;
					return hp.nexthdr;
				}
				if (!found)
					return -ENOENT;
				if (fragoff)
					*fragoff = frag_off;
				break;
			}
			hdrlen = 8;
		} else if (nexthdr == 51 /* AH */) {
			if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
				break;
			hdrlen = (unsigned int)(hp.hdrlen + 2) << 2;
		} else {
			hdrlen = ipv6_optlen(&hp);
		}
		if (!found) {
			nexthdr = hp.nexthdr;
			start += hdrlen;
		}
	} while (!found);
	*offset = start;
	return nexthdr;
}
EXPORT_SYMBOL(ipv6_find_hdr);

int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
	const unsigned char *nh = skb_network_header(skb);
	int packet_len = (int)(skb_tail_pointer(skb) - skb_network_header(skb));
	const struct ipv6_opt_hdr *hdr;
	int len;

	if (offset + 2 > packet_len)
		return -1;
	hdr = reinterpret_cast<const struct ipv6_opt_hdr *>(nh + offset);
	len = ipv6_optlen(hdr);
	if (offset + len > packet_len)
		return -1;
	offset += 2;
	len -= 2;
	while (len > 0) {
		int opttype = nh[offset];
		int optlen;

		if (opttype == type)
			return offset;
		if (opttype == IPV6_TLV_PAD1) {
			optlen = 1;
		} else {
			if (len < 2)
				return -1;
			optlen = nh[offset + 1] + 2;
			if (optlen > len)
				return -1;
		}
		offset += optlen;
		len -= optlen;
	}
	return -1;
}
EXPORT_SYMBOL(ipv6_find_tlv);

/*
 * Transmit option sets. Pushing moves the packet's data start backwards, so
 * the innermost header goes first: the fragmentable destination options,
 * then the routing header, the options its hops read, and hop-by-hop.
 */
namespace {

void ipv6_push_exthdr(struct sk_buff *skb, u8 *proto, u8 type, const struct ipv6_opt_hdr *opt)
{
	auto *h = reinterpret_cast<struct ipv6_opt_hdr *>(skb_push(skb, ipv6_optlen(opt)));

	memcpy(h, opt, ipv6_optlen(opt));
	h->nexthdr = *proto;
	*proto = type;
}

/*
 * The routing header goes out with its first address as the packet's
 * destination and the final destination in its last slot.
 */
void ipv6_push_rthdr(struct sk_buff *skb, u8 *proto, const struct ipv6_rt_hdr *opt, struct in6_addr **addr_p)
{
	const int hops = opt->hdrlen / 2;
	auto *phdr = reinterpret_cast<u8 *>(skb_push(skb, (unsigned int)(opt->hdrlen + 1) << 3));
	const auto *stored = reinterpret_cast<const struct in6_addr *>(reinterpret_cast<const u8 *>(opt) + 8);
	auto *out = reinterpret_cast<struct in6_addr *>(phdr + 8);

	memcpy(phdr, opt, 8);
	if (hops > 1)
		memcpy(out, stored + 1, (size_t)(hops - 1) * sizeof(struct in6_addr));
	if (hops > 0) {
		out[hops - 1] = **addr_p;
		*addr_p = const_cast<struct in6_addr *>(stored);
	}
	reinterpret_cast<struct ipv6_rt_hdr *>(phdr)->nexthdr = *proto;
	*proto = IPPROTO_ROUTING;
}

inline unsigned int opt_size(const void *hdr)
{
	return hdr ? ipv6_optlen(static_cast<const struct ipv6_opt_hdr *>(hdr)) : 0;
}

inline int round8(int n)
{
	return (n + 7) & ~7;
}

/* One slot of a renewed set: the old header, or for the kind being replaced the new one (or none). */
int ipv6_renew_option(const void *ohdr, struct ipv6_opt_hdr __user *newopt, int newoptlen, bool inherit,
		      struct ipv6_opt_hdr **hdr, char **p)
{
	if (inherit) {
		if (ohdr) {
			memcpy(*p, ohdr, opt_size(ohdr));
			*hdr = reinterpret_cast<struct ipv6_opt_hdr *>(*p);
			*p += round8((int)opt_size(*hdr));
		}
		return 0;
	}
	if (newopt) {
		if (copy_from_user(*p, newopt, (unsigned long)newoptlen))
			return -EFAULT;
		*hdr = reinterpret_cast<struct ipv6_opt_hdr *>(*p);
		if ((int)ipv6_optlen(*hdr) > newoptlen)
			return -EINVAL;
		*p += round8(newoptlen);
	}
	return 0;
}

} // namespace

void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr)
{
	if (opt->srcrt) {
		ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
		/* Options for the hops of a routing header mean nothing without one. */
		if (opt->dst0opt)
			ipv6_push_exthdr(skb, proto, IPPROTO_DSTOPTS, opt->dst0opt);
	}
	if (opt->hopopt)
		ipv6_push_exthdr(skb, proto, IPPROTO_HOPOPTS, opt->hopopt);
}
EXPORT_SYMBOL(ipv6_push_nfrag_opts);

void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto)
{
	if (opt->dst1opt)
		ipv6_push_exthdr(skb, proto, IPPROTO_DSTOPTS, opt->dst1opt);
}
EXPORT_SYMBOL(ipv6_push_frag_opts);

struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	auto *opt2 = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC));

	if (opt2) {
		const long dif = reinterpret_cast<char *>(opt2) - reinterpret_cast<char *>(opt);

		memcpy(opt2, opt, (size_t)opt->tot_len);
		auto move = [dif](auto *&hdr) {
			if (hdr)
				hdr = reinterpret_cast<__typeof__(hdr)>(reinterpret_cast<char *>(hdr) + dif);
		};
		move(opt2->hopopt);
		move(opt2->dst0opt);
		move(opt2->srcrt);
		move(opt2->dst1opt);
		atomic_set(&opt2->refcnt, 1);
	}
	return opt2;
}
EXPORT_SYMBOL(ipv6_dup_options);

struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr __user *newopt, int newoptlen)
{
	struct ipv6_txoptions *opt2;
	struct ipv6_opt_hdr *srcrt = nullptr;
	char *p;
	int tot_len = 0;
	int err;

	if (opt) {
		if (newtype != IP6_OPT_HOPOPTS && opt->hopopt)
			tot_len += round8((int)opt_size(opt->hopopt));
		if (newtype != IP6_OPT_RTHDRDSTOPTS && opt->dst0opt)
			tot_len += round8((int)opt_size(opt->dst0opt));
		if (newtype != IP6_OPT_RTHDR && opt->srcrt)
			tot_len += round8((int)opt_size(opt->srcrt));
		if (newtype != IP6_OPT_DSTOPTS && opt->dst1opt)
			tot_len += round8((int)opt_size(opt->dst1opt));
	}
	if (newopt && newoptlen > 0)
		tot_len += round8(newoptlen);
	if (!tot_len)
		return nullptr;
	tot_len += (int)sizeof(*opt2);
	opt2 = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, tot_len, GFP_ATOMIC));
	if (!opt2)
		return static_cast<struct ipv6_txoptions *>(ERR_PTR(-ENOBUFS));
	memset(opt2, 0, (size_t)tot_len);
	atomic_set(&opt2->refcnt, 1);
	opt2->tot_len = tot_len;
	p = reinterpret_cast<char *>(opt2 + 1);
	err = ipv6_renew_option(opt ? opt->hopopt : nullptr, newopt, newoptlen, newtype != IP6_OPT_HOPOPTS,
				&opt2->hopopt, &p);
	if (!err)
		err = ipv6_renew_option(opt ? opt->dst0opt : nullptr, newopt, newoptlen,
					newtype != IP6_OPT_RTHDRDSTOPTS, &opt2->dst0opt, &p);
	if (!err)
		err = ipv6_renew_option(opt ? opt->srcrt : nullptr, newopt, newoptlen, newtype != IP6_OPT_RTHDR,
					&srcrt, &p);
	if (!err)
		err = ipv6_renew_option(opt ? opt->dst1opt : nullptr, newopt, newoptlen,
					newtype != IP6_OPT_DSTOPTS, &opt2->dst1opt, &p);
	if (err) {
		sock_kfree_s(sk, opt2, opt2->tot_len);
		return static_cast<struct ipv6_txoptions *>(ERR_PTR(err));
	}
	opt2->srcrt = reinterpret_cast<struct ipv6_rt_hdr *>(srcrt);
	opt2->opt_nflen = (u16)(opt_size(opt2->hopopt) + opt_size(opt2->dst0opt) + opt_size(opt2->srcrt));
	opt2->opt_flen = (u16)opt_size(opt2->dst1opt);
	return opt2;
}
EXPORT_SYMBOL(ipv6_renew_options);

struct ipv6_txoptions *ipv6_renew_options_kern(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					       struct ipv6_opt_hdr *newopt, int newoptlen)
{
	struct ipv6_txoptions *ret_val;
	const mm_segment_t old_fs = get_fs();

	/* The new header lies in kernel memory: let the user copies reach it for this one call. */
	set_fs(KERNEL_DS);
	ret_val = ipv6_renew_options(sk, opt, newtype, (struct ipv6_opt_hdr __user *)newopt, newoptlen);
	set_fs(old_fs);
	return ret_val;
}
EXPORT_SYMBOL_GPL(ipv6_renew_options_kern);

struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt)
{
	/* Options for routing-header hops, with no routing header: the send leaves them out. */
	if (opt && opt->dst0opt && !opt->srcrt) {
		if (opt_space != opt) {
			memcpy(opt_space, opt, sizeof(*opt_space));
			opt = opt_space;
		}
		opt->opt_nflen = (u16)(opt->opt_nflen - opt_size(opt->dst0opt));
		opt->dst0opt = nullptr;
	}
	return opt;
}
EXPORT_SYMBOL(ipv6_fixup_options);

struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig)
{
	if (!opt || !opt->srcrt)
		return nullptr;
	*orig = fl6->daddr;
	/* The route leads to the first hop; the final destination stays for the pseudo-header. */
	fl6->daddr = *reinterpret_cast<const struct in6_addr *>(reinterpret_cast<const u8 *>(opt->srcrt) + 8);
	return orig;
}
EXPORT_SYMBOL(fl6_update_dst);
