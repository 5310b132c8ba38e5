/*
 * IPv4 routing of packets: input routing decides for every received packet
 * whether it is delivered here, forwarded, or dropped as martian; output
 * routing finds the route and source address of every locally sent packet.
 * Route entries are made per lookup and carried counted by the packet or
 * socket; a namespace's route generation makes cached ones stale, and
 * entries of a departing device move to the loopback device.
 */
#include <net/route.h>
#include <varno/igmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/xfrm.h>
#include <varno/etherdevice.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/random.h>
#include <varno/printk.h>
#include <varno/export.h>

namespace {

unsigned int ipv4_mtu(const struct dst_entry *dst);
struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie);
void ipv4_dst_destroy(struct dst_entry *dst);

constinit struct dst_ops ipv4_dst_ops = {
	.family = AF_INET,
	.check = ipv4_dst_check,
	.mtu = ipv4_mtu,
	.destroy = ipv4_dst_destroy,
};

/* Every live route entry, so that a departing device can be taken out of them. */
constinit DEFINE_SPINLOCK(rt_uncached_lock);
constinit LIST_HEAD(rt_uncached_list);

bool rt_is_expired(const struct rtable *rth)
{
	return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev));
}

struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
	struct rtable *rt = reinterpret_cast<struct rtable *>(dst);

	if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || rt_is_expired(rt))
		return nullptr;
	return dst;
}

unsigned int ipv4_mtu(const struct dst_entry *dst)
{
	const struct rtable *rt = reinterpret_cast<const struct rtable *>(dst);
	unsigned int mtu = rt->rt_pmtu;

	if (!mtu)
		mtu = READ_ONCE(dst->dev->mtu);
	return mtu < 0xFFFF ? mtu : 0xFFFF;
}

void ipv4_dst_destroy(struct dst_entry *dst)
{
	struct rtable *rt = reinterpret_cast<struct rtable *>(dst);

	SpinLockIrqSave g(rt_uncached_lock);
	list_del(&rt->rt_uncached);
}

int ip_error(struct sk_buff *skb)
{
	/* FIXME: the rate-limited ICMP unreachable answer comes with the route statistics. */
	kfree_skb(skb);
	return 0;
}

struct rtable *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type)
{
	struct rtable *rt = static_cast<struct rtable *>(
		dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, DST_HOST | DST_NOCACHE));

	if (!rt)
		return nullptr;
	rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	rt->rt_flags = flags;
	rt->rt_type = type;
	rt->rt_is_input = 0;
	rt->rt_iif = 0;
	rt->rt_pmtu = 0;
	rt->rt_gateway = 0;
	rt->rt_uses_gateway = 0;
	rt->rt_table_id = 0;
	rt->dst.output = ip_output;
	if (flags & RTCF_LOCAL)
		rt->dst.input = ip_local_deliver;
	{
		SpinLockIrqSave g(rt_uncached_lock);
		list_add_tail(&rt->rt_uncached, &rt_uncached_list);
	}
	return rt;
}

int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct fib_result res = {};
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	unsigned int flags = 0;
	u32 itag = 0;
	struct rtable *rth;
	struct flowi4 fl4 = {};
	struct net *net = dev_net(dev);
	int err = -EINVAL;

	if (!in_dev)
		return -EINVAL;
	/* A source that no packet may carry. */
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
		goto martian_source;
	res.fi = nullptr;
	res.table = nullptr;
	if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_zeronet(daddr))
		goto martian_destination;
	/* Loopback addresses only on the loopback device, unless route_localnet allows them. */
	if (ipv4_is_loopback(daddr) && !(dev->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		goto martian_destination;
	if (ipv4_is_loopback(saddr) && !(dev->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		goto martian_source;

	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = dev->ifindex;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	err = fib_lookup(net, &fl4, &res, 0);
	if (err != 0) {
		if (!IN_DEV_FORWARD(in_dev))
			err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
		goto local_input;
	}
	if (!IN_DEV_FORWARD(in_dev)) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type != RTN_UNICAST)
		goto martian_destination;
	/* FIXME: forwarding is not built; a forwarding interface drops what is not for this host. */
	err = -EHOSTUNREACH;
	goto no_route;

brd_input:
	if (skb->protocol != __builtin_bswap16(ETH_P_IP))
		return -EINVAL;
	if (!ipv4_is_zeronet(saddr)) {
		err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
	}
	flags |= RTCF_BROADCAST;
	res.type = RTN_BROADCAST;

local_input:
	rth = rt_dst_alloc(net->loopback_dev, flags | RTCF_LOCAL, res.type);
	if (!rth)
		return -ENOBUFS;
	rth->dst.output = ip_output;
	rth->rt_is_input = 1;
	rth->rt_iif = dev->ifindex;
	rth->rt_table_id = res.table ? res.table->tb_id : 0;
	if (res.type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		rth->dst.error = (short)-err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	skb_dst_set(skb, &rth->dst);
	return 0;

no_route:
	res.type = RTN_UNREACHABLE;
	res.fi = nullptr;
	res.table = nullptr;
	goto local_input;

martian_destination:
	return -EINVAL;
martian_source:
	return err < 0 && err != -EINVAL ? err : -EINVAL;
}

/* A datagram to a group joined on the receiving interface: delivered locally. */
int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct rtable *rth;
	u32 itag = 0;

	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != __builtin_bswap16(ETH_P_IP))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !(dev->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		return -EINVAL;
	if (ipv4_is_zeronet(saddr)) {
		/* Only hosts still without an address speak from 0.0.0.0, and only to link-local groups. */
		if (!ipv4_is_local_multicast(daddr))
			return -EINVAL;
	} else if (fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag) < 0) {
		return -EINVAL;
	}
	rth = rt_dst_alloc(dev_net(dev)->loopback_dev, RTCF_MULTICAST | RTCF_LOCAL, RTN_MULTICAST);
	if (!rth)
		return -ENOBUFS;
	rth->rt_is_input = 1;
	rth->rt_iif = dev->ifindex;
	skb_dst_set(skb, &rth->dst);
	return 0;
}

struct rtable *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4,
				struct net_device *dev_out, unsigned int flags)
{
	struct in_device *in_dev;
	u16 type = res->type;
	struct rtable *rth;

	in_dev = __in_dev_get_rcu(dev_out);
	if (!in_dev)
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));
	if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));
	if (ipv4_is_lbcast(fl4->daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl4->daddr))
		type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl4->daddr))
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));
	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	if (type == RTN_BROADCAST)
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
	else if (type == RTN_MULTICAST)
		/* STAND-IN: local members of a group sent through a real device get no looped copy until multicast output keeps one. */
		flags |= RTCF_MULTICAST;

	rth = rt_dst_alloc(dev_out, flags, type);
	if (!rth)
		return static_cast<struct rtable *>(ERR_PTR(-ENOBUFS));
	rth->rt_iif = fl4->flowi4_oif ? fl4->flowi4_oif : 0;
	rth->rt_table_id = res->table ? res->table->tb_id : 0;
	if (res->fi) {
		const struct fib_nh *nh = &FIB_RES_NH(*res);

		if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
			rth->rt_gateway = nh->nh_gw;
			rth->rt_uses_gateway = 1;
		}
	}
	return rth;
}

} // namespace

void rt_cache_flush(struct net *net)
{
	atomic_inc(&net->ipv4.rt_genid);
}
EXPORT_SYMBOL(rt_cache_flush);

/* A group joined or left changes which multicast routes are local. */
void ip_rt_multicast_event(struct in_device *in_dev)
{
	rt_cache_flush(dev_net(in_dev->dev));
}

void rt_flush_dev(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct rtable *rt;

	if (dev == net->loopback_dev)
		return;
	SpinLockIrqSave g(rt_uncached_lock);
	list_for_each_entry(rt, &rt_uncached_list, rt_uncached) {
		if (rt->dst.dev != dev)
			continue;
		rt->dst.dev = net->loopback_dev;
		dev_hold(rt->dst.dev);
		dev_put(dev);
		rt->dst.input = dst_discard;
		rt->dst.output = dst_discard_out;
	}
}

int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	int res;

	tos &= IPTOS_TOS_MASK;
	rcu_read_lock();
	if (ipv4_is_multicast(daddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		/* A group no one here joined is not for this host. */
		if (in_dev && ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol))
			res = ip_route_input_mc(skb, daddr, saddr, tos, dev);
		else
			res = -EINVAL;
	} else
		res = ip_route_input_slow(skb, daddr, saddr, tos, dev);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL(ip_route_input_noref);

struct rtable *__ip_route_output_key_hash(struct net *net, struct flowi4 *fl4, int)
{
	struct net_device *dev_out = nullptr;
	unsigned int flags = 0;
	struct fib_result res = {};
	struct rtable *rth;

	fl4->flowi4_iif = 1;
	fl4->flowi4_tos &= IPTOS_TOS_MASK;
	rcu_read_lock();
	if (fl4->saddr) {
		rth = static_cast<struct rtable *>(ERR_PTR(-EINVAL));
		if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
			goto out;
		/* To a group or the local broadcast without an interface: the interface of the source. */
		if (fl4->flowi4_oif == 0 && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
			dev_out = __ip_dev_find(net, fl4->saddr, false);
			if (!dev_out)
				goto out;
			fl4->flowi4_oif = dev_out->ifindex;
			goto make_route;
		}
		if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC)) {
			if (!__ip_dev_find(net, fl4->saddr, false))
				goto out;
		}
	}
	if (fl4->flowi4_oif) {
		dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
		rth = static_cast<struct rtable *>(ERR_PTR(-ENODEV));
		if (!dev_out)
			goto out;
		if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) {
			rth = static_cast<struct rtable *>(ERR_PTR(-ENETUNREACH));
			goto out;
		}
		if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) ||
		    fl4->flowi4_proto == IPPROTO_IGMP) {
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl4->saddr) {
			if (ipv4_is_multicast(fl4->daddr))
				fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
			else if (!fl4->daddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	if (!fl4->daddr) {
		fl4->daddr = fl4->saddr;
		if (!fl4->daddr)
			fl4->daddr = fl4->saddr = __builtin_bswap32(INADDR_LOOPBACK);
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = dev_out->ifindex;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}

	if (fib_lookup(net, fl4, &res, 0)) {
		res.fi = nullptr;
		res.table = nullptr;
		if (fl4->flowi4_oif) {
			/* Whatever the tables say, an interface was named: the destination is on its link. */
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		rth = static_cast<struct rtable *>(ERR_PTR(-ENETUNREACH));
		goto out;
	}
	if (res.type == RTN_LOCAL) {
		if (!fl4->saddr)
			fl4->saddr = res.fi->fib_prefsrc ? res.fi->fib_prefsrc : fl4->daddr;
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = dev_out->ifindex;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (!fl4->saddr)
		fl4->saddr = FIB_RES_PREFSRC(net, res);
	dev_out = FIB_RES_DEV(res);
	fl4->flowi4_oif = dev_out->ifindex;

make_route:
	rth = __mkroute_output(&res, fl4, dev_out, flags);
out:
	rcu_read_unlock();
	return rth;
}
EXPORT_SYMBOL(__ip_route_output_key_hash);

struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4, const struct sock *sk)
{
	struct rtable *rt = __ip_route_output_key_hash(net, flp4, -1);

	if (IS_ERR(rt))
		return rt;
	/* A flow an outbound policy covers leaves through its bundle (or not at all). */
	if (flp4->flowi4_proto)
		rt = reinterpret_cast<struct rtable *>(
			xfrm_lookup_route(net, &rt->dst, reinterpret_cast<const struct flowi *>(flp4), sk, 0));
	return rt;
}
EXPORT_SYMBOL(ip_route_output_flow);

void ip_rt_init(void)
{
	ipv4_dst_ops.kmem_cachep =
		kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	atomic_set(&init_net.ipv4.rt_genid, (int)get_random_u32());
	devinet_init();
	ip_fib_init();
	xfrm_init();
	xfrm4_init();
}

/*
 * This host's address on the route a packet follows, written where an
 * option slot wants it: the header's source for sent packets, the
 * preferred source towards the sender for received ones.
 */
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
	__be32 src;

	if (rt_is_output_route(rt)) {
		src = ip_hdr(skb)->saddr;
	} else {
		struct fib_result res;
		struct iphdr *iph = ip_hdr(skb);
		struct flowi4 fl4 = {};
		struct net *net = dev_net(rt->dst.dev);

		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & IPTOS_TOS_MASK;
		fl4.flowi4_oif = rt->dst.dev->ifindex;
		fl4.flowi4_iif = skb->dev ? skb->dev->ifindex : 0;
		fl4.flowi4_mark = skb->mark;
		rcu_read_lock();
		if (fib_lookup(net, &fl4, &res, 0) == 0)
			src = FIB_RES_PREFSRC(net, res);
		else
			src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
		rcu_read_unlock();
	}
	memcpy(addr, &src, 4);
}
EXPORT_SYMBOL(ip_rt_get_source);
