/*
 * IPv6 routing: the namespace's table of routes, looked up for received
 * packets (local delivery, multicast input or a reject) and for locally sent
 * ones (device, next hop, and through source selection the source address);
 * the local routes of addresses and the on-link prefix routes of devices.
 *
 * FIXME: the table is one list ordered by prefix length, longest first, and
 * searched front to back; the radix tree with per-node serials, policy
 * rules, router selection and cached clones replaces it with router
 * discovery.
 */
#include <net/xfrm.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <net/ndisc.h>
#include <net/inetpeer.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <uapi/varno/rtnetlink.h>

namespace {

struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie);
unsigned int ip6_mtu(const struct dst_entry *dst);
void ip6_dst_destroy(struct dst_entry *dst);
void ip6_link_failure(struct sk_buff *skb);

constinit struct dst_ops ip6_dst_ops = {
	.family = AF_INET6,
	.check = ip6_dst_check,
	.mtu = ip6_mtu,
	.destroy = ip6_dst_destroy,
	.link_failure = ip6_link_failure,
};

/*
 * Neighbour discovery gave up on the next hop: the sender hears that the
 * address is unreachable.
 * FIXME: a route learned for one destination is dropped here, and a default route's
 * neighbours looked up again, once routes keep per-destination clones.
 */
void ip6_link_failure(struct sk_buff *skb)
{
	if (skb->dev)
		icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
}

constinit DEFINE_SPINLOCK(rt6_uncached_lock);
constinit LIST_HEAD(rt6_uncached_list);

/* A socket's cached route stays good while it is in the table. */
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32)
{
	struct rt6_info *rt = dst_rt6_info(dst);

	if (!READ_ONCE(rt->rt6i_in_table))
		return nullptr;
	return dst;
}

unsigned int ip6_mtu(const struct dst_entry *dst)
{
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(dst);
	unsigned int mtu = rt->rt6i_pmtu;

	if (!mtu)
		mtu = dst->dev ? READ_ONCE(dst->dev->mtu) : IPV6_MIN_MTU;
	if (rt->rt6i_idev && rt->rt6i_idev->cnf.mtu6 && (unsigned int)rt->rt6i_idev->cnf.mtu6 < mtu &&
	    !(rt->rt6i_flags & RT6F_LOCAL))
		mtu = (unsigned int)rt->rt6i_idev->cnf.mtu6;
	return mtu < 65575 ? mtu : 65575;
}

void ip6_dst_destroy(struct dst_entry *dst)
{
	struct rt6_info *rt = dst_rt6_info(dst);

	{
		SpinLockIrqSave g(rt6_uncached_lock);
		list_del(&rt->rt6i_uncached);
	}
	if (rt->rt6i_idev)
		in6_dev_put(rt->rt6i_idev);
}

/* Drop a packet without a usable route, telling the sender. */
int ip6_pkt_drop(struct sk_buff *skb, u8 code, int ipstats_mib_noroutes)
{
	struct net *net = dev_net(skb->dev);

	if (ipstats_mib_noroutes == IPSTATS_MIB_INNOROUTES && ipv6_addr_any(&ipv6_hdr(skb)->daddr))
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INADDRERRORS);
	else
		IP6_INC_STATS(net, nullptr, ipstats_mib_noroutes);
	icmp6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

int ip6_pkt_discard(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_discard_out(struct net *, struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

/* Multicast input: delivered when the receiving device listens on the group. */
int ip6_mc_input(struct sk_buff *skb)
{
	IP6_INC_STATS(dev_net(skb->dev), nullptr, IPSTATS_MIB_INMCASTPKTS);
	ip6_mr_input_copy(skb);
	if (!ipv6_chk_mcast_addr(skb->dev, &ipv6_hdr(skb)->daddr, nullptr)) {
		kfree_skb(skb);
		return 0;
	}
	return ip6_input(skb);
}

struct rt6_info *rt6_dst_alloc(struct net_device *dev, u32 flags)
{
	struct rt6_info *rt = static_cast<struct rt6_info *>(
		dst_alloc(&ip6_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, DST_NOCACHE));

	if (!rt)
		return nullptr;
	INIT_LIST_HEAD(&rt->rt6i_node);
	rt->rt6i_flags = flags;
	rt->dst.output = ip6_output;
	{
		SpinLockIrqSave g(rt6_uncached_lock);
		list_add_tail(&rt->rt6i_uncached, &rt6_uncached_list);
	}
	return rt;
}

/* The route of a failed lookup: it carries the error and sends nothing. */
struct rt6_info *ip6_reject_route(struct net *net, int error)
{
	struct rt6_info *rt = rt6_dst_alloc(net->loopback_dev, RT6F_REJECT);

	if (!rt)
		return nullptr;
	rt->dst.error = (short)error;
	rt->dst.input = ip6_pkt_discard;
	rt->dst.output = ip6_pkt_discard_out;
	rt->rt6i_metric = ~0U;
	return rt;
}

/* The device whose link a route leads to: the address's device for a local route. */
inline struct net_device *rt6_link_dev(const struct rt6_info *rt)
{
	if ((rt->rt6i_flags & RT6F_LOCAL) && rt->rt6i_idev)
		return rt->rt6i_idev->dev;
	return rt->dst.dev;
}

/*
 * Longest-prefix match. With an interface, a route over it wins over the
 * same prefix elsewhere, and with LOOKUP6_F_IFACE only such routes count.
 * Routes over devices that are down are passed over. Caller holds RCU.
 */
struct rt6_info *fib6_lookup_rcu(struct net *net, const struct in6_addr *daddr, int oif, int flags)
{
	struct rt6_info *rt, *fallback = nullptr;

	list_for_each_entry_rcu(rt, &net->ipv6.fib6_routes, rt6i_node) {
		struct net_device *dev = rt6_link_dev(rt);

		if (fallback && rt->rt6i_dst.plen < fallback->rt6i_dst.plen)
			break;
		if (!ipv6_prefix_equal(daddr, &rt->rt6i_dst.addr, (unsigned int)rt->rt6i_dst.plen))
			continue;
		if (!(rt->rt6i_flags & RT6F_REJECT) && !(dev->flags & IFF_UP))
			continue;
		if (!oif || dev->ifindex == oif || (rt->rt6i_flags & RT6F_REJECT))
			return rt;
		if (!(flags & LOOKUP6_F_IFACE) && !fallback)
			fallback = rt;
	}
	return fallback;
}

/* The table's route for the flow with a reference, or a reject route; NULL only without memory. */
struct rt6_info *ip6_pol_route(struct net *net, struct flowi6 *fl6, int oif, int flags)
{
	struct rt6_info *rt;

	rcu_read_lock();
	rt = fib6_lookup_rcu(net, &fl6->daddr, oif, flags);
	if (rt)
		dst_hold(&rt->dst);
	rcu_read_unlock();
	if (rt)
		return rt;
	return ip6_reject_route(net, -ENETUNREACH);
}

int lookup_flags_for(const struct in6_addr *daddr)
{
	int type = ipv6_addr_type(daddr);

	return (type & (ADDR6T_MULTICAST | ADDR6T_LINKLOCAL | ADDR6T_LOOPBACK)) ? LOOKUP6_F_IFACE : 0;
}

/* Insert in prefix-length order, after the routes of equal length and lower metric. */
int fib6_add_locked(struct net *net, struct rt6_info *rt)
{
	struct rt6_info *iter;
	struct list_head *pos = &net->ipv6.fib6_routes;

	list_for_each_entry(iter, &net->ipv6.fib6_routes, rt6i_node) {
		if (iter->rt6i_dst.plen < rt->rt6i_dst.plen) {
			pos = &iter->rt6i_node;
			break;
		}
		if (iter->rt6i_dst.plen == rt->rt6i_dst.plen &&
		    ipv6_addr_equal(&iter->rt6i_dst.addr, &rt->rt6i_dst.addr)) {
			if (iter->dst.dev == rt->dst.dev && iter->rt6i_idev == rt->rt6i_idev &&
			    iter->rt6i_metric == rt->rt6i_metric &&
			    ipv6_addr_equal(&iter->rt6i_gateway, &rt->rt6i_gateway))
				return -EEXIST;
			if (iter->rt6i_metric > rt->rt6i_metric) {
				pos = &iter->rt6i_node;
				break;
			}
		}
	}
	/* list_add_tail_rcu before pos: the entry takes its place in front of it. */
	list_add_tail_rcu(&rt->rt6i_node, pos);
	WRITE_ONCE(rt->rt6i_in_table, true);
	atomic_inc(&net->ipv6.fib6_sernum);
	return 0;
}

void fib6_del_locked(struct net *net, struct rt6_info *rt)
{
	list_del_rcu(&rt->rt6i_node);
	WRITE_ONCE(rt->rt6i_in_table, false);
	atomic_inc(&net->ipv6.fib6_sernum);
	/* The table's reference; readers that found the entry took their own or hold RCU. */
	dst_release(&rt->dst);
}

} // namespace

void ip6_route_input(struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	struct flowi6 fl6 = {};
	struct rt6_info *rt;

	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = ip6_flowinfo(iph);
	fl6.flowi6_mark = skb->mark;
	fl6.flowi6_proto = iph->nexthdr;
	skb_dst_drop(skb);
	rt = ip6_pol_route(net, &fl6, skb->dev->ifindex, lookup_flags_for(&iph->daddr) | LOOKUP6_F_HAS_SADDR);
	if (rt)
		skb_dst_set(skb, &rt->dst);
}
EXPORT_SYMBOL(ip6_route_input);

struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags)
{
	struct rt6_info *rt;

	fl6->flowi6_iif = 1; /* the loopback device: a locally sent packet */
	if ((sk && sk->sk_bound_dev_if) || lookup_flags_for(&fl6->daddr) ||
	    (fl6->flowi6_oif && ipv6_addr_any(&fl6->saddr)))
		flags |= LOOKUP6_F_IFACE;
	if (!ipv6_addr_any(&fl6->saddr))
		flags |= LOOKUP6_F_HAS_SADDR;
	rt = ip6_pol_route(net, fl6, fl6->flowi6_oif, flags);
	if (!rt)
		return static_cast<struct dst_entry *>(ERR_PTR(-ENOMEM));
	return &rt->dst;
}
EXPORT_SYMBOL(ip6_route_output_flags);

struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
			    int strict)
{
	struct flowi6 fl6 = {};
	struct rt6_info *rt;

	fl6.flowi6_oif = oif;
	fl6.daddr = *daddr;
	if (saddr)
		fl6.saddr = *saddr;
	rt = ip6_pol_route(net, &fl6, oif, (strict ? LOOKUP6_F_IFACE : 0) | (saddr ? LOOKUP6_F_HAS_SADDR : 0));
	if (rt && rt->dst.error) {
		ip6_rt_put(rt);
		rt = nullptr;
	}
	return rt;
}
EXPORT_SYMBOL(rt6_lookup);

int ip6_ins_rt(struct rt6_info *rt)
{
	struct net *net = dev_net(rt->dst.dev);
	SpinLockIrqSave g(net->ipv6.fib6_lock);

	return fib6_add_locked(net, rt);
}
EXPORT_SYMBOL(ip6_ins_rt);

int ip6_del_rt(struct rt6_info *rt)
{
	struct net *net = dev_net(rt->dst.dev);
	SpinLockIrqSave g(net->ipv6.fib6_lock);

	if (!rt->rt6i_in_table)
		return -ENOENT;
	fib6_del_locked(net, rt);
	return 0;
}
EXPORT_SYMBOL(ip6_del_rt);

int ip6_route_add(struct fib6_config *cfg)
{
	struct net *net = cfg->fc_net;
	struct net_device *dev = nullptr;
	struct rt6_info *rt;
	int err;

	if (cfg->fc_dst_len < 0 || cfg->fc_dst_len > 128)
		return -EINVAL;
	if (cfg->fc_ifindex) {
		dev = __dev_get_by_index(net, cfg->fc_ifindex);
		if (!dev)
			return -ENODEV;
	}
	if (!dev)
		return -ENODEV; /* FIXME: routes through a gateway find their device with router discovery */
	rt = rt6_dst_alloc(dev, cfg->fc_flags | RT6F_UP);
	if (!rt)
		return -ENOMEM;
	rt->rt6i_idev = in6_dev_get(dev);
	ipv6_addr_prefix(&rt->rt6i_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
	rt->rt6i_dst.plen = cfg->fc_dst_len;
	if (cfg->fc_dst_len == 128)
		rt->rt6i_flags |= RT6F_HOST;
	rt->rt6i_gateway = cfg->fc_gateway;
	rt->rt6i_metric = cfg->fc_metric;
	rt->rt6i_table = cfg->fc_table ? cfg->fc_table : RT_TABLE_MAIN;
	rt->rt6i_protocol = (u8)cfg->fc_protocol;
	if (cfg->fc_flags & RT6F_EXPIRES)
		rt->dst.expires = jiffies + cfg->fc_expires;
	if (cfg->fc_type == RTN_MULTICAST)
		rt->dst.input = ip6_mc_input;
	else if (cfg->fc_flags & RT6F_REJECT)
		rt->dst.input = ip6_pkt_discard;
	else
		rt->dst.input = ip6_forward;
	err = ip6_ins_rt(rt);
	if (err)
		ip6_rt_put(rt);
	return err;
}
EXPORT_SYMBOL(ip6_route_add);

int ip6_route_del(struct fib6_config *cfg)
{
	struct net *net = cfg->fc_net;
	struct rt6_info *rt;
	SpinLockIrqSave g(net->ipv6.fib6_lock);

	list_for_each_entry(rt, &net->ipv6.fib6_routes, rt6i_node) {
		if (rt->rt6i_dst.plen != cfg->fc_dst_len || !ipv6_addr_equal(&rt->rt6i_dst.addr, &cfg->fc_dst))
			continue;
		if (cfg->fc_ifindex && rt->dst.dev->ifindex != cfg->fc_ifindex)
			continue;
		if (cfg->fc_metric && rt->rt6i_metric != cfg->fc_metric)
			continue;
		if (rt->rt6i_flags & RT6F_LOCAL)
			continue;
		fib6_del_locked(net, rt);
		return 0;
	}
	return -ESRCH;
}
EXPORT_SYMBOL(ip6_route_del);

struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast)
{
	struct net *net = dev_net(idev->dev);
	struct rt6_info *rt = rt6_dst_alloc(net->loopback_dev, RT6F_UP | RT6F_NONEXTHOP | RT6F_HOST);

	if (!rt)
		return static_cast<struct rt6_info *>(ERR_PTR(-ENOMEM));
	in6_dev_hold(idev);
	rt->rt6i_idev = idev;
	rt->dst.input = ip6_input;
	rt->rt6i_flags |= anycast ? RT6F_ANYCAST : RT6F_LOCAL;
	rt->rt6i_dst.addr = *addr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_table = RT_TABLE_LOCAL;
	rt->rt6i_protocol = RTPROT_KERNEL;
	return rt;
}
EXPORT_SYMBOL(addrconf_dst_alloc);

void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev, unsigned long expires,
			   u32 flags)
{
	struct fib6_config cfg = {};

	cfg.fc_expires = expires;
	/* A link's multicast route belongs with the local routes. */
	cfg.fc_table = ipv6_addr_is_multicast(pfx) ? RT_TABLE_LOCAL : RT_TABLE_MAIN;
	cfg.fc_metric = 256;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_dst_len = plen;
	cfg.fc_flags = RT6F_UP | flags;
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = ipv6_addr_is_multicast(pfx) ? RTN_MULTICAST : RTN_UNICAST;
	cfg.fc_dst = *pfx;
	cfg.fc_net = dev_net(dev);
	ip6_route_add(&cfg);
}
EXPORT_SYMBOL(addrconf_prefix_route);

struct rt6_info *rt6_get_dflt_router(struct net *net, const struct in6_addr *gw, struct net_device *dev)
{
	struct rt6_info *rt;
	SpinLockIrqSave g(net->ipv6.fib6_lock);

	list_for_each_entry(rt, &net->ipv6.fib6_routes, rt6i_node) {
		if (rt->dst.dev == dev && (rt->rt6i_flags & (RT6F_ADDRCONF | RT6F_DEFAULT)) ==
						  (RT6F_ADDRCONF | RT6F_DEFAULT) &&
		    ipv6_addr_equal(&rt->rt6i_gateway, gw)) {
			dst_hold(&rt->dst);
			return rt;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(rt6_get_dflt_router);

struct rt6_info *rt6_add_dflt_router(struct net *net, const struct in6_addr *gw, struct net_device *dev,
				     unsigned int pref)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_metric = 1024;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_UP | RT6F_EXPIRES | RT6F_PREF(pref);
	cfg.fc_protocol = RTPROT_RA;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_gateway = *gw;
	cfg.fc_net = net;
	if (ip6_route_add(&cfg))
		return nullptr;
	return rt6_get_dflt_router(net, gw, dev);
}
EXPORT_SYMBOL(rt6_add_dflt_router);

void rt6_ifdown(struct net *net, struct net_device *dev)
{
	struct rt6_info *rt, *tmp;

	{
		SpinLockIrqSave g(net->ipv6.fib6_lock);

		list_for_each_entry_safe(rt, tmp, &net->ipv6.fib6_routes, rt6i_node) {
			if (!dev || rt->dst.dev == dev || (rt->rt6i_idev && rt->rt6i_idev->dev == dev))
				fib6_del_locked(net, rt);
		}
	}
	/*
	 * Entries still held by sockets and packets stop using the device, and
	 * its IPv6 record, so that neither keeps the device from going.
	 */
	if (!dev || dev == net->loopback_dev)
		return;
	struct inet6_dev *lo_idev = in6_dev_get(net->loopback_dev);
	SpinLockIrqSave g(rt6_uncached_lock);

	list_for_each_entry(rt, &rt6_uncached_list, rt6i_uncached) {
		if (rt->rt6i_idev && rt->rt6i_idev->dev == dev && lo_idev) {
			struct inet6_dev *old = rt->rt6i_idev;

			in6_dev_hold(lo_idev);
			rt->rt6i_idev = lo_idev;
			in6_dev_put(old);
		}
		if (rt->dst.dev != dev)
			continue;
		rt->dst.dev = net->loopback_dev;
		dev_hold(rt->dst.dev);
		dev_put(dev);
		rt->dst.input = dst_discard;
		rt->dst.output = dst_discard_out;
	}
	if (lo_idev)
		in6_dev_put(lo_idev);
}
EXPORT_SYMBOL(rt6_ifdown);

namespace {

int rt6_fill_node(struct sk_buff *skb, struct rt6_info *rt, u32 portid, u32 seq, int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	struct rtmsg *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	u32 table = rt->rt6i_table ? rt->rt6i_table : RT_TABLE_MAIN;

	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (u8)rt->rt6i_dst.plen;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = 0;
	rtm->rtm_table = table < 256 ? (u8)table : (u8)RT_TABLE_COMPAT;
	if (rt->rt6i_flags & RT6F_LOCAL)
		rtm->rtm_type = RTN_LOCAL;
	else if (rt->rt6i_flags & RT6F_REJECT)
		rtm->rtm_type = RTN_UNREACHABLE;
	else if (ipv6_addr_is_multicast(&rt->rt6i_dst.addr))
		rtm->rtm_type = RTN_MULTICAST;
	else
		rtm->rtm_type = RTN_UNICAST;
	rtm->rtm_flags = 0;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = rt->rt6i_protocol;
	if (nla_put_u32(skb, RTA_TABLE, table) ||
	    (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 16, &rt->rt6i_dst.addr)) ||
	    ((rt->rt6i_flags & RT6F_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt->rt6i_gateway)) ||
	    nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex) ||
	    nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

/* Every route of the namespace's table, resumed at the index where the last reply filled up. */
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	long idx = 0, s_idx = cb->args[0];
	struct rt6_info *rt;

	rcu_read_lock();
	list_for_each_entry_rcu(rt, &net->ipv6.fib6_routes, rt6i_node) {
		if (idx++ < s_idx)
			continue;
		if (rt6_fill_node(skb, rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
				  NLM_F_MULTI) < 0) {
			idx--;
			break;
		}
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return (int)skb->len;
}

int ipv6_inetpeer_init(struct net *net)
{
	auto *bp = static_cast<struct inet_peer_base *>(kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL));

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv6.peers = bp;
	return 0;
}

void ipv6_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv6.peers;

	net->ipv6.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

constinit struct pernet_operations ipv6_inetpeer_ops = {
	.init = ipv6_inetpeer_init,
	.exit = ipv6_inetpeer_exit,
};

} // namespace

int ip6_route_init(void)
{
	int err = register_pernet_subsys(&ipv6_inetpeer_ops);

	if (err)
		return err;
	rtnl_register(PF_INET6, RTM_GETROUTE, nullptr, inet6_dump_fib, nullptr);
	ip6_dst_ops.kmem_cachep =
		kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	if (!ip6_dst_ops.kmem_cachep)
		return -ENOMEM;
	xfrm6_init();
	return 0;
}
