/*
 * What IPv4 supplies to IPsec policies and bundles: routes to tunnel ends,
 * source selection, the flow key of a packet, the bundle route operations
 * and the discarding route used while associations are missing.
 */
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>

namespace {

struct dst_entry *xfrm4_dst_lookup(struct net *net, int tos, int oif, const xfrm_address_t *saddr,
				   const xfrm_address_t *daddr)
{
	struct flowi4 fl4 = {};

	fl4.daddr = daddr->a4;
	fl4.flowi4_tos = (u8)tos;
	fl4.flowi4_oif = oif;
	if (saddr)
		fl4.saddr = saddr->a4;
	struct rtable *rt = __ip_route_output_key_hash(net, &fl4, -1);
	if (IS_ERR(rt))
		return reinterpret_cast<struct dst_entry *>(rt);
	return &rt->dst;
}

int xfrm4_get_saddr(struct net *net, int oif, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
	struct flowi4 fl4 = {};

	fl4.daddr = daddr->a4;
	fl4.flowi4_oif = oif;
	struct rtable *rt = __ip_route_output_key_hash(net, &fl4, -1);
	if (IS_ERR(rt))
		return -EHOSTUNREACH;
	memset(saddr, 0, sizeof(*saddr));
	saddr->a4 = fl4.saddr;
	ip_rt_put(rt);
	return 0;
}

int xfrm4_get_tos(const struct flowi *fl)
{
	return fl->u.ip4.flowi4_tos;
}

/* A bundle entry reads as the ordinary route it was built over. */
int xfrm4_fill_dst(struct xfrm_dst *xdst, struct net_device *, const struct flowi *)
{
	const struct rtable *rt = reinterpret_cast<const struct rtable *>(xdst->path);

	xdst->u.rt.rt_genid = rt->rt_genid;
	xdst->u.rt.rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
	xdst->u.rt.rt_type = rt->rt_type;
	xdst->u.rt.rt_is_input = rt->rt_is_input;
	xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
	xdst->u.rt.rt_iif = rt->rt_iif;
	xdst->u.rt.rt_gateway = rt->rt_gateway;
	xdst->u.rt.rt_pmtu = rt->rt_pmtu;
	xdst->u.rt.rt_table_id = rt->rt_table_id;
	INIT_LIST_HEAD(&xdst->u.rt.rt_uncached);
	return 0;
}

void decode_session4(struct sk_buff *skb, struct flowi *fl, int reverse)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct flowi4 *fl4 = &fl->u.ip4;
	unsigned int ihl = iph->ihl * 4U;
	struct dst_entry *dst = skb_dst(skb);

	memset(fl, 0, sizeof(*fl));
	fl4->flowi4_mark = skb->mark;
	fl4->flowi4_oif = reverse ? skb->skb_iif : (dst && dst->dev ? dst->dev->ifindex : 0);
	if (!(iph->frag_off & __builtin_bswap16(IP_MF | IP_OFFSET))) {
		int off = skb_network_offset(skb) + (int)ihl;

		switch (iph->protocol) {
		case IPPROTO_UDP:
		case 136:
		case IPPROTO_TCP:
		case 132:
		case 33:
			if (pskb_may_pull(skb, (unsigned)off + 4)) {
				iph = ip_hdr(skb);
				const __be16 *ports = reinterpret_cast<const __be16 *>(skb->data + off);
				fl4->fl4_sport = ports[!!reverse];
				fl4->fl4_dport = ports[!reverse];
			}
			break;
		case IPPROTO_ICMP:
			if (pskb_may_pull(skb, (unsigned)off + 2)) {
				iph = ip_hdr(skb);
				const u8 *icmp = skb->data + off;
				fl4->fl4_icmp_type = icmp[0];
				fl4->fl4_icmp_code = icmp[1];
			}
			break;
		case 50:
			if (pskb_may_pull(skb, (unsigned)off + 4)) {
				iph = ip_hdr(skb);
				memcpy(&fl4->fl4_gre_key, skb->data + off, 4);
			}
			break;
		case 51:
			if (pskb_may_pull(skb, (unsigned)off + 8)) {
				iph = ip_hdr(skb);
				memcpy(&fl4->fl4_gre_key, skb->data + off + 4, 4);
			}
			break;
		case 108:
			if (pskb_may_pull(skb, (unsigned)off + 4)) {
				iph = ip_hdr(skb);
				__be16 cpi;
				memcpy(&cpi, skb->data + off + 2, 2);
				fl4->fl4_gre_key = __builtin_bswap32(__builtin_bswap16(cpi));
			}
			break;
		case 47:
			if (pskb_may_pull(skb, (unsigned)off + 12)) {
				iph = ip_hdr(skb);
				const u8 *gre = skb->data + off;
				/* key present (0x2000), after the checksum word when one is present (0x8000) */
				u16 flags = (u16)((gre[0] << 8) | gre[1]);
				if (flags & 0x2000)
					memcpy(&fl4->fl4_gre_key, gre + ((flags & 0x8000) ? 8 : 4), 4);
			}
			break;
		default:
			fl4->fl4_gre_key = 0;
		}
	}
	fl4->flowi4_proto = iph->protocol;
	fl4->daddr = reverse ? iph->saddr : iph->daddr;
	fl4->saddr = reverse ? iph->daddr : iph->saddr;
	fl4->flowi4_tos = iph->tos;
}

void xfrm4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (unregister)
		xfrm_dst_ifdown(dst, dev);
}

struct dst_ops xfrm4_dst_ops = {
	.family = AF_INET,
	.check = xfrm_dst_check,
	.mtu = xfrm_mtu,
	.destroy = xfrm_dst_destroy,
	.cow_metrics = dst_cow_metrics_generic,
	.ifdown = xfrm4_dst_ifdown,
};

constinit const struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
	.family = AF_INET,
	.dst_ops = &xfrm4_dst_ops,
	.dst_lookup = xfrm4_dst_lookup,
	.get_saddr = xfrm4_get_saddr,
	.decode_session = decode_session4,
	.get_tos = xfrm4_get_tos,
	.fill_dst = xfrm4_fill_dst,
	.blackhole_route = ipv4_blackhole_route,
};

} // namespace

void xfrm4_init(void)
{
	xfrm4_dst_ops.kmem_cachep = xfrm_dst_cache;
	xfrm_policy_register_afinfo(&xfrm4_policy_afinfo, AF_INET);
	xfrm4_state_init();
	xfrm4_protocol_init();
	xfrm4_mode_transport_init();
	xfrm4_mode_tunnel_init();
	esp4_init();
	ah4_init();
	ipcomp4_init();
}
