/*
 * What IPv6 supplies to IPsec policies and bundles: routes to tunnel ends,
 * source selection, the flow key of a packet (through its extension
 * headers), the bundle route operations and the discarding route used
 * while associations are missing.
 */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/net_namespace.h>
#include <net/ip6_fib.h>
#include <net/l3mdev.h>
#include <varno/rcupdate.h>

extern struct xfrm_policy_afinfo xfrm6_policy_afinfo;

namespace {

struct dst_entry *xfrm6_dst_lookup(struct net *net, int, int oif, const xfrm_address_t *saddr,
				   const xfrm_address_t *daddr)
{
	struct flowi6 fl6 = {};

	/* Only an L3 master device (or the master of a slave) picks the table; other devices route freely. */
	if (oif) {
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(net, oif);
		fl6.flowi6_oif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
		rcu_read_unlock();
	}
	fl6.flowi6_flags = FLOW_F_SKIP_NEXTHOP_OIF;
	fl6.daddr = daddr->in6;
	if (saddr)
		fl6.saddr = saddr->in6;
	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
	if (IS_ERR(dst))
		return dst;
	if (dst->error) {
		int err = dst->error;
		dst_release(dst);
		return static_cast<struct dst_entry *>(ERR_PTR(err));
	}
	return dst;
}

int xfrm6_get_saddr(struct net *net, int oif, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
	struct dst_entry *dst = xfrm6_dst_lookup(net, 0, oif, nullptr, daddr);

	if (IS_ERR(dst))
		return -EHOSTUNREACH;
	int err = ipv6_dev_get_saddr(net, dst->dev, &daddr->in6, 0, &saddr->in6);
	dst_release(dst);
	return err;
}

int xfrm6_get_tos(const struct flowi *)
{
	return 0;
}

/* The final route's routing-tree serial checks it; the non-fragmentable header length goes with it. */
int xfrm6_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
	if (dst->ops->family == AF_INET6)
		path->path_cookie = rt6_get_cookie(reinterpret_cast<const struct rt6_info *>(dst));
	path->u.rt6.rt6i_nfheader_len = (u16)nfheader_len;
	return 0;
}

int xfrm6_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *)
{
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(xdst->path);

	/* The device the entry's packets leave by. */
	xdst->u.dst.dev = dev;
	dev_hold(dev);
	/* The entry's own reference on the device's IPv6 data, which ifdown moves and destroy drops. */
	struct inet6_dev *idev = in6_dev_get(dev);

	if (!idev) {
		xdst->u.dst.dev = nullptr;
		dev_put(dev);
		return -ENODEV;
	}
	/*
	 * The serial the route below is checked against is that route's own: a
	 * tunnel's outer route sits elsewhere in the tree than the flow's.
	 */
	const struct dst_entry *below = xdst->route;
	if (below && !dst_xfrm(below) && below->ops->family == AF_INET6)
		xdst->route_cookie = rt6_get_cookie(reinterpret_cast<const struct rt6_info *>(below));
	else
		xdst->route_cookie = rt6_get_cookie(rt);
	xdst->u.rt6.rt6i_node = nullptr;
	INIT_LIST_HEAD(&xdst->u.rt6.rt6i_siblings);
	INIT_LIST_HEAD(&xdst->u.rt6.rt6i_uncached);
	xdst->u.rt6.rt6i_dst = rt->rt6i_dst;
	xdst->u.rt6.rt6i_gateway = rt->rt6i_gateway;
	xdst->u.rt6.rt6i_idev = idev;
	xdst->u.rt6.rt6i_flags = rt->rt6i_flags;
	xdst->u.rt6.rt6i_metric = 0;
	xdst->u.rt6.rt6i_table = rt->rt6i_table;
	xdst->u.rt6.rt6i_protocol = rt->rt6i_protocol;
	xdst->u.rt6.rt6i_genid = rt->rt6i_genid;
	xdst->u.rt6.rt6i_pmtu = rt->rt6i_pmtu;
	return 0;
}

/*
 * Whether the first end bytes from the network header are in the linear
 * area, pulling them in when needed. Bytes before the data (headers a
 * receiver has already passed) are.
 */
bool linear_upto(struct sk_buff *skb, unsigned int end)
{
	const int past_data = skb_network_offset(skb) + (int)end;

	return past_data <= 0 || pskb_may_pull(skb, (unsigned int)past_data);
}

void _decode_session6(struct sk_buff *skb, struct flowi *fl, int reverse)
{
	struct flowi6 *fl6 = &fl->u.ip6;
	const u8 *nh = skb_network_header(skb);
	/*
	 * The walk covers the whole chain after the fixed header, so it starts
	 * from the fixed header's own next header. The position the input
	 * recorded is that of the headers it has passed (an extension header's
	 * first byte) and, for the header an ICMPv6 error quotes, the outer
	 * packet's, which may lie past the data.
	 */
	u8 nexthdr = nh[offsetof(struct ipv6hdr, nexthdr)];
	unsigned int offset = sizeof(struct ipv6hdr);
	bool onlyproto = false;
	struct dst_entry *dst = skb_dst(skb);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	memset(fl, 0, sizeof(*fl));
	fl6->flowi6_mark = skb->mark;
	fl6->flowi6_oif = reverse ? skb->skb_iif : (dst && dst->dev ? dst->dev->ifindex : 0);
	fl6->daddr = reverse ? hdr->saddr : hdr->daddr;
	fl6->saddr = reverse ? hdr->daddr : hdr->saddr;
	while (linear_upto(skb, offset + 1)) {
		nh = skb_network_header(skb);
		const u8 *exthdr = nh + offset;

		switch (nexthdr) {
		case 44: /* fragment: from here on only the protocol is known */
			onlyproto = true;
			[[fallthrough]];
		case 0:
		case 43:
		case 60:
			if (!linear_upto(skb, offset + 2))
				return;
			nh = skb_network_header(skb);
			exthdr = nh + offset;
			nexthdr = exthdr[0];
			offset += (exthdr[1] + 1U) * 8;
			break;
		case IPPROTO_UDP:
		case 136:
		case IPPROTO_TCP:
		case 132:
		case 33:
			if (!onlyproto && linear_upto(skb, offset + 4)) {
				const __be16 *ports = reinterpret_cast<const __be16 *>(skb_network_header(skb) + offset);
				fl6->fl6_sport = ports[!!reverse];
				fl6->fl6_dport = ports[!reverse];
			}
			fl6->flowi6_proto = nexthdr;
			return;
		case 58:
			if (!onlyproto && linear_upto(skb, offset + 2)) {
				const u8 *icmp = skb_network_header(skb) + offset;
				fl6->fl6_icmp_type = icmp[0];
				fl6->fl6_icmp_code = icmp[1];
			}
			fl6->flowi6_proto = nexthdr;
			return;
		case 135:
			if (!onlyproto && linear_upto(skb, offset + 3))
				fl6->fl6_icmp_type = skb_network_header(skb)[offset + 2]; /* the mobility type */
			fl6->flowi6_proto = nexthdr;
			return;
		default:
			fl6->fl6_gre_key = 0;
			fl6->flowi6_proto = nexthdr;
			return;
		}
	}
}

/* The caller keeps its own reference on orig, which the routing code's copy consumes. */
struct dst_entry *xfrm6_blackhole_route(struct net *net, struct dst_entry *orig)
{
	dst_hold(orig);
	return ip6_blackhole_route(net, orig);
}

/* Only when dev goes away: the bundle's entries on it take the loopback device's IPv6 data instead. */
void xfrm6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (!unregister)
		return;
	auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
	struct inet6_dev *loopback_idev = nullptr;

	/*
	 * A namespace's end takes the loopback device's IPv6 data first (its
	 * devices go in one batch, whose last notice comes after): an entry held
	 * then keeps what it has, as IPv6's own routes do, until its holder lets go.
	 */
	if (xdst->u.rt6.rt6i_idev && xdst->u.rt6.rt6i_idev->dev == dev && dev != dev_net(dev)->loopback_dev)
		loopback_idev = in6_dev_get(dev_net(dev)->loopback_dev);
	if (loopback_idev) {
		/*
		 * Every IPv6 entry of the chain (below a tunnel of the other family
		 * the entries are IPv4 routes); the plain route at its end is its
		 * family's own.
		 */
		for (struct dst_entry *d = dst; dst_xfrm(d); d = xfrm_dst_of(d)->route) {
			auto *x = xfrm_dst_of(d);

			if (d->ops->family != AF_INET6)
				continue;
			in6_dev_put(x->u.rt6.rt6i_idev);
			in6_dev_hold(loopback_idev);
			x->u.rt6.rt6i_idev = loopback_idev;
		}
		in6_dev_put(loopback_idev);
	}
	xfrm_dst_ifdown(dst, dev);
}

/*
 * What the network tells about the path concerns the flow's own route, the
 * bundle's path: a copy of a tunnel's outer route for the flow's destination
 * would route that destination the outer way.
 */
void xfrm6_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct dst_entry *path = xfrm_dst_of(dst)->path;

	if (path && path->ops->update_pmtu)
		path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm6_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *path = xfrm_dst_of(dst)->path;

	if (path && path->ops->redirect)
		path->ops->redirect(path, sk, skb);
}

void xfrm6_dst_destroy(struct dst_entry *dst)
{
	struct xfrm_dst *xdst = reinterpret_cast<struct xfrm_dst *>(dst);

	if (xdst->u.rt6.rt6i_idev)
		in6_dev_put(xdst->u.rt6.rt6i_idev);
	xfrm_dst_destroy(dst);
}

int xfrm6_garbage_collect(struct dst_ops *ops)
{
	struct netns_xfrm *nx = container_of(ops, struct netns_xfrm, xfrm6_dst_ops);

	xfrm6_policy_afinfo.garbage_collect(nx->net);
	return (u32)dst_entries_get_fast(ops) > 2U * (u32)ops->gc_thresh;
}

struct dst_ops xfrm6_dst_ops_template = {
	.family = AF_INET6,
	.destroy = xfrm6_dst_destroy,
	.gc_thresh = 2147483647,
	.update_pmtu = xfrm6_update_pmtu,
	.redirect = xfrm6_redirect,
	.cow_metrics = dst_cow_metrics_generic,
	.ifdown = xfrm6_dst_ifdown,
	.gc = xfrm6_garbage_collect,
};

} // namespace

constinit struct xfrm_policy_afinfo xfrm6_policy_afinfo = {
	.family = AF_INET6,
	.dst_ops = &xfrm6_dst_ops_template,
	.dst_lookup = xfrm6_dst_lookup,
	.get_saddr = xfrm6_get_saddr,
	.decode_session = _decode_session6,
	.get_tos = xfrm6_get_tos,
	.init_path = xfrm6_init_path,
	.fill_dst = xfrm6_fill_dst,
	.blackhole_route = xfrm6_blackhole_route,
};

namespace {

struct ctl_table xfrm6_policy_table[] = {
	{
		.procname = "xfrm6_gc_thresh",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

void xfrm6_policy_table_fill(struct net *net, struct ctl_table *table)
{
	table[0].data = &net_xfrm(net)->xfrm6_dst_ops.gc_thresh;
}

int xfrm6_net_init(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);

	nx->xfrm6_dst_ops = xfrm6_dst_ops_template;
	if (dst_entries_init(&nx->xfrm6_dst_ops) < 0)
		return -ENOMEM;
	if (net_eq(net, &init_net))
		xfrm6_policy_table_fill(net, xfrm6_policy_table);
	nx->xfrm6_hdr = register_net_sysctl_copy(net, "net/ipv6", xfrm6_policy_table, sizeof(xfrm6_policy_table),
						 xfrm6_policy_table_fill);
	if (!nx->xfrm6_hdr) {
		dst_entries_destroy(&nx->xfrm6_dst_ops);
		return -ENOMEM;
	}
	return 0;
}

void xfrm6_net_exit(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);

	if (nx->xfrm6_hdr)
		unregister_net_sysctl_copy(nx->xfrm6_hdr, xfrm6_policy_table);
	nx->xfrm6_hdr = nullptr;
	dst_entries_destroy(&nx->xfrm6_dst_ops);
}

struct pernet_operations xfrm6_net_ops = {
	.init = xfrm6_net_init,
	.exit = xfrm6_net_exit,
};

} // namespace

void xfrm6_init(void)
{
	xfrm_policy_register_afinfo(&xfrm6_policy_afinfo);
	xfrm6_state_init();
	xfrm6_protocol_init();
	register_pernet_subsys(&xfrm6_net_ops);
	xfrm6_mode_transport_init();
	xfrm6_mode_tunnel_init();
	esp6_init();
	ipcomp6_init();
	ah6_init();
}

void xfrm6_fini(void)
{
	unregister_pernet_subsys(&xfrm6_net_ops);
	xfrm6_protocol_fini();
	xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
	xfrm6_state_fini();
}
