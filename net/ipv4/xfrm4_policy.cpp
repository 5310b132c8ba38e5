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
#include <varno/sysctl.h>
#include <varno/net_namespace.h>
#include <varno/rcupdate.h>
#include <net/l3mdev.h>

extern struct xfrm_policy_afinfo xfrm4_policy_afinfo;

namespace {

/*
 * The route to a tunnel end. Only an L3 master device (or the master of a
 * slave) picks the table; other devices route freely, so a flow bound to
 * one still reaches the far end by the route the tables give.
 */
struct rtable *tunnel_end_route(struct net *net, struct flowi4 *fl4, int tos, int oif, const xfrm_address_t *saddr,
				const xfrm_address_t *daddr)
{
	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = daddr->a4;
	fl4->flowi4_tos = (u8)tos;
	if (oif) {
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(net, oif);
		fl4->flowi4_oif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
		rcu_read_unlock();
	}
	fl4->flowi4_flags = FLOW_F_SKIP_NEXTHOP_OIF;
	if (saddr)
		fl4->saddr = saddr->a4;
	return __ip_route_output_key_hash(net, fl4, -1);
}

struct dst_entry *xfrm4_dst_lookup(struct net *net, int tos, int oif, const xfrm_address_t *saddr,
				   const xfrm_address_t *daddr)
{
	struct flowi4 fl4;
	struct rtable *rt = tunnel_end_route(net, &fl4, tos, oif, saddr, daddr);

	if (IS_ERR(rt))
		return reinterpret_cast<struct dst_entry *>(rt);
	return &rt->dst;
}

/* The source the route to daddr takes, looked up as a tunnel end's route is. */
int xfrm4_get_saddr(struct net *net, int oif, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
	struct flowi4 fl4;
	struct rtable *rt = tunnel_end_route(net, &fl4, 0, oif, nullptr, daddr);

	if (IS_ERR(rt))
		return -EHOSTUNREACH;
	memset(saddr, 0, sizeof(*saddr));
	saddr->a4 = fl4.saddr;
	ip_rt_put(rt);
	return 0;
}

/* The TOS bits that select routes (IPTOS_RT_MASK): ECN and the lowest bit do not. */
int xfrm4_get_tos(const struct flowi *fl)
{
	return fl->u.ip4.flowi4_tos & 0x1C;
}

int xfrm4_init_path(struct xfrm_dst *, struct dst_entry *, int)
{
	return 0;
}

/* A bundle entry reads as the ordinary route it was built over, on the device its packets leave by. */
int xfrm4_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
	const struct rtable *rt = reinterpret_cast<const struct rtable *>(xdst->path);

	xdst->u.dst.dev = dev;
	dev_hold(dev);

	xdst->u.rt.rt_genid = rt->rt_genid;
	xdst->u.rt.rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
	xdst->u.rt.rt_type = rt->rt_type;
	xdst->u.rt.rt_is_input = rt->rt_is_input;
	xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
	xdst->u.rt.rt_iif = fl->u.ip4.flowi4_iif;
	xdst->u.rt.rt_gateway = rt->rt_gateway;
	xdst->u.rt.rt_pmtu = rt->rt_pmtu;
	xdst->u.rt.rt_table_id = rt->rt_table_id;
	INIT_LIST_HEAD(&xdst->u.rt.rt_uncached);
	return 0;
}

void _decode_session4(struct sk_buff *skb, struct flowi *fl, int reverse)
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

/*
 * What the network tells about the path concerns the flow's own route, the
 * bundle's path: below a tunnel the packets leave by another route.
 */
void xfrm4_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct dst_entry *path = xfrm_dst_of(dst)->path;

	if (path && path->ops->update_pmtu)
		path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm4_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *path = xfrm_dst_of(dst)->path;

	if (path && path->ops->redirect)
		path->ops->redirect(path, sk, skb);
}

void xfrm4_dst_destroy(struct dst_entry *dst)
{
	xfrm_dst_destroy(dst);
}

/*
 * Over the threshold: flush the namespace's cached bundles (later), and
 * refuse the entry while there are more than twice the threshold.
 */
int xfrm4_garbage_collect(struct dst_ops *ops)
{
	struct netns_xfrm *nx = container_of(ops, struct netns_xfrm, xfrm4_dst_ops);

	xfrm4_policy_afinfo.garbage_collect(nx->net);
	/* The exact count, the processors' unfolded parts included. */
	return (u32)dst_entries_get_slow(ops) > 2U * (u32)ops->gc_thresh;
}

struct dst_ops xfrm4_dst_ops_template = {
	.family = AF_INET,
	.destroy = xfrm4_dst_destroy,
	.gc_thresh = 2147483647,
	.update_pmtu = xfrm4_update_pmtu,
	.redirect = xfrm4_redirect,
	.cow_metrics = dst_cow_metrics_generic,
	.ifdown = xfrm4_dst_ifdown,
	.gc = xfrm4_garbage_collect,
};

} // namespace

constinit struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
	.family = AF_INET,
	.dst_ops = &xfrm4_dst_ops_template,
	.dst_lookup = xfrm4_dst_lookup,
	.get_saddr = xfrm4_get_saddr,
	.decode_session = _decode_session4,
	.get_tos = xfrm4_get_tos,
	.init_path = xfrm4_init_path,
	.fill_dst = xfrm4_fill_dst,
	.blackhole_route = ipv4_blackhole_route,
};

namespace {

struct ctl_table xfrm4_policy_table[] = {
	{
		.procname = "xfrm4_gc_thresh",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

void xfrm4_policy_table_fill(struct net *net, struct ctl_table *table)
{
	table[0].data = &net_xfrm(net)->xfrm4_dst_ops.gc_thresh;
}

int xfrm4_net_init(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);

	nx->xfrm4_dst_ops = xfrm4_dst_ops_template;
	if (dst_entries_init(&nx->xfrm4_dst_ops) < 0)
		return -ENOMEM;
	if (net_eq(net, &init_net))
		xfrm4_policy_table_fill(net, xfrm4_policy_table);
	nx->xfrm4_hdr = register_net_sysctl_copy(net, "net/ipv4", xfrm4_policy_table, sizeof(xfrm4_policy_table),
						 xfrm4_policy_table_fill);
	if (!nx->xfrm4_hdr) {
		dst_entries_destroy(&nx->xfrm4_dst_ops);
		return -ENOMEM;
	}
	return 0;
}

void xfrm4_net_exit(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);

	if (nx->xfrm4_hdr)
		unregister_net_sysctl_copy(nx->xfrm4_hdr, xfrm4_policy_table);
	nx->xfrm4_hdr = nullptr;
	dst_entries_destroy(&nx->xfrm4_dst_ops);
}

struct pernet_operations xfrm4_net_ops = {
	.init = xfrm4_net_init,
	.exit = xfrm4_net_exit,
};

} // namespace

void xfrm4_init(void)
{
	xfrm4_state_init();
	xfrm_policy_register_afinfo(&xfrm4_policy_afinfo);
	xfrm4_protocol_init();
	register_pernet_subsys(&xfrm4_net_ops);
	xfrm4_mode_transport_init();
	xfrm4_mode_tunnel_init();
	esp4_init();
	ah4_init();
	ipcomp4_init();
}
