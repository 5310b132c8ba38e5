/*
 * Neighbour discovery: the IPv6 neighbour table (over the shared neighbour
 * core), neighbour solicitations sent while an entry resolves, and the
 * solicitations and advertisements received, which answer for own
 * addresses and move entries to reachable or stale.
 */
#include <net/ndisc.h>
#include <net/ip.h>
#include <net/inetpeer.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/transp_v6.h>
#include <net/xfrm.h>
#include <varno/neighbour.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/ipv6.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/percpu.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/sysctl.h>
#include <varno/sched.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/checksum.h>
#include <varno/netfilter.h>
#include <uapi/varno/netfilter.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <uapi/varno/rtnetlink.h>

namespace {

u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	return ndisc_hashfn(pkey, dev, hash_rnd);
}

bool ndisc_key_eq(const struct neighbour *n, const void *pkey)
{
	return ipv6_addr_equal(reinterpret_cast<const struct in6_addr *>(n->primary_key),
			       static_cast<const struct in6_addr *>(pkey));
}

int ndisc_constructor(struct neighbour *neigh);

/* Options a link layer of its own treats as user options: none here. */
bool ndisc_is_useropt(const struct net_device *dev, struct nd_opt_hdr *opt)
{
	return opt->nd_opt_type == ND_OPT_RDNSS || opt->nd_opt_type == ND_OPT_DNSSL ||
	       ndisc_ops_is_useropt(dev, opt->nd_opt_type);
}

/* InfiniBand addresses sit two bytes into their option. */
int ndisc_addr_option_pad(unsigned short type)
{
	return type == 32 /* ARPHRD_INFINIBAND */ ? 2 : 0;
}

int __ndisc_opt_addr_space(unsigned char addr_len, int pad)
{
	return (addr_len + pad + 2 + 7) & ~7;
}

int ndisc_opt_addr_space(const struct net_device *dev)
{
	return __ndisc_opt_addr_space(dev->addr_len, ndisc_addr_option_pad(dev->type));
}

constexpr int RA_MSG_LEN = sizeof(struct ra_msg);

unsigned long ra_ms_to_ticks(u32 ms)
{
	unsigned long t = (unsigned long)((u64)ms * HZ / 1000);

	return t < HZ / 10 ? HZ / 10 : t;
}

/* The user option after cur, up to end: the next one ndisc_is_useropt takes. */
struct nd_opt_hdr *ndisc_next_useropt(const struct net_device *dev, struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	if (!cur || !end || cur >= end)
		return nullptr;
	do {
		cur = reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(cur) + (cur->nd_opt_len << 3));
	} while (cur < end && !ndisc_is_useropt(dev, cur));
	return cur <= end && ndisc_is_useropt(dev, cur) ? cur : nullptr;
}

/* An option of an advertisement for the programs listening to the user-option group. */
void ndisc_ra_useropt(struct sk_buff *ra, struct nd_opt_hdr *opt)
{
	struct icmp6hdr *icmp6h = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(ra));
	struct net *net = dev_net(ra->dev);
	int base_size = (int)NLMSG_ALIGN(sizeof(struct nduseroptmsg) + (opt->nd_opt_len << 3));
	struct sk_buff *skb = nlmsg_new((size_t)base_size + nla_total_size(sizeof(struct in6_addr)), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	{
		struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size, 0);

		if (!nlh)
			goto nla_put_failure;
		auto *ndmsg = static_cast<struct nduseroptmsg *>(nlmsg_data(nlh));

		ndmsg->nduseropt_family = AF_INET6;
		ndmsg->nduseropt_pad1 = 0;
		ndmsg->nduseropt_ifindex = ra->dev->ifindex;
		ndmsg->nduseropt_icmp_type = icmp6h->icmp6_type;
		ndmsg->nduseropt_icmp_code = icmp6h->icmp6_code;
		ndmsg->nduseropt_opts_len = (unsigned short)(opt->nd_opt_len << 3);
		ndmsg->nduseropt_pad2 = 0;
		ndmsg->nduseropt_pad3 = 0;
		memcpy(ndmsg + 1, opt, (size_t)opt->nd_opt_len << 3);
		if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(struct in6_addr), &ipv6_hdr(ra)->saddr))
			goto nla_put_failure;
		nlmsg_end(skb, nlh);
	}
	rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
	return;
nla_put_failure:
	kfree_skb(skb);
	err = -EMSGSIZE;
errout:
	rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, err);
}

void ndisc_router_discovery(struct sk_buff *skb)
{
	auto *icmph = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
	const u8 *msg = reinterpret_cast<const u8 *>(icmph);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	int optlen = (int)skb->len - RA_MSG_LEN;
	u8 *opts = const_cast<u8 *>(msg) + RA_MSG_LEN;
	struct rt6_info *rt = nullptr;
	struct neighbour *neigh = nullptr;
	struct inet6_dev *idev;
	struct ndisc_options ndopts;
	u8 *lladdr = nullptr;

	if (!(ipv6_addr_type(saddr) & ADDR6T_LINKLOCAL) || optlen < 0)
		return;
	idev = __in6_dev_get(dev);
	if (!idev) {
		pr_err_ratelimited("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
		return;
	}
	if (!ndisc_parse_options(dev, opts, optlen, &ndopts))
		return;
	bool has_sllao = ndopts.nd_opts_src_lladdr != nullptr;
	bool accept = ipv6_accept_ra(idev);

	if (accept) {
		u8 ra_flags = msg[5];
		bool changed;
		bool notify;
		unsigned long lflags;

		write_lock_irqsave(&idev->lock, lflags);
		u32 old = idev->if_flags;

		if (idev->if_flags & IF6_RS_SENT)
			idev->if_flags |= IF6_RA_RCVD;
		idev->if_flags = (idev->if_flags & ~(IF6_RA_MANAGED | IF6_RA_OTHERCONF)) |
				 ((ra_flags & 0x80) ? IF6_RA_MANAGED : 0) | ((ra_flags & 0x40) ? IF6_RA_OTHERCONF : 0);
		changed = (old ^ idev->if_flags) & (IF6_RA_MANAGED | IF6_RA_OTHERCONF);
		write_unlock_irqrestore(&idev->lock, lflags);
		notify = changed;

		if (idev->cnf.accept_ra_defrtr && (idev->cnf.accept_ra_from_local || !ipv6_chk_addr(net, saddr, dev, 0))) {
			u32 lifetime = (u32)(msg[6] << 8 | msg[7]);
			unsigned int pref = (ra_flags >> 3) & 3;

			/* The reserved value counts as medium, and so does every value the device is told to ignore. */
			if (pref == 2 || !idev->cnf.accept_ra_rtr_pref)
				pref = 0;
			rt = rt6_get_dflt_router(net, saddr, dev);
			if (rt && !lifetime) {
				/* The deletion takes our reference. */
				ip6_del_rt(rt);
				rt = nullptr;
			}
			if (!rt && lifetime) {
				rt = rt6_add_dflt_router(net, saddr, dev, pref);
				if (!rt) {
					pr_err_ratelimited("ICMPv6: RA: %s failed to add default route\n",
							   "ndisc_router_discovery");
					return;
				}
			} else if (rt) {
				rt->rt6i_flags = (rt->rt6i_flags & ~RT6F_PREF_MASK) | RT6F_PREF(pref);
			}
			if (rt)
				rt6_set_expires(rt, jiffies + (unsigned long)lifetime * HZ);
			if (msg[4] && idev->cnf.accept_ra_min_hop_limit <= 255 &&
			    msg[4] >= idev->cnf.accept_ra_min_hop_limit)
				idev->cnf.hop_limit = msg[4];
		}
		if (idev->nd_parms) {
			const auto *ra_msg = reinterpret_cast<const struct ra_msg *>(msg);
			u32 reachable = __builtin_bswap32(ra_msg->reachable_time);
			u32 retrans = __builtin_bswap32(ra_msg->retrans_timer);

			/*
			 * Set for the device: a later write of the namespace's
			 * default must not overwrite what its router told it.
			 */
			if (retrans) {
				neigh_var_set(idev->nd_parms, NEIGH_VAR_RETRANS_TIME, (int)ra_ms_to_ticks(retrans));
				idev->tstamp = jiffies;
				notify = true;
			}
			unsigned long rtime = reachable ? ra_ms_to_ticks(reachable) : 0;

			if (rtime && (int)rtime != NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME)) {
				/* At most 2^30 ticks: three times that would wrap the int slot to a negative stale time. */
				unsigned long stale = 3 * rtime;

				neigh_var_set(idev->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME, (int)rtime);
				neigh_var_set(idev->nd_parms, NEIGH_VAR_GC_STALETIME,
					      stale > (unsigned long)INT_MAX ? INT_MAX : (int)stale);
				idev->nd_parms->reachable_time = (int)neigh_rand_reach_time(rtime);
				idev->tstamp = jiffies;
				notify = true;
			}
		}
		/* Listeners of IPv6 link information learn of changed flags and timers. */
		if (notify)
			inet6_ifinfo_notify(RTM_NEWLINK, idev);
	}

	/* The router's neighbour entry. */
	neigh = neigh_lookup(&nd_tbl, saddr, dev);
	if (!neigh) {
		neigh = __neigh_create(&nd_tbl, saddr, dev, true);
		if (IS_ERR(neigh))
			neigh = nullptr;
	}
	if (neigh) {
		if (ndopts.nd_opts_src_lladdr) {
			lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
			if (!lladdr)
				goto out;
		}
		ndisc_update(dev, neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
				     NEIGH_UPDATE_F_ISROUTER,
			     NDISC_ROUTER_ADVERTISEMENT, &ndopts);
	}
	if (!accept)
		goto out;
	if (idev->cnf.accept_ra_rtr_pref && (idev->cnf.accept_ra_from_local || !ipv6_chk_addr(net, saddr, dev, 0))) {
		for (struct nd_opt_hdr *p = ndopts.nd_opts_ri; p; p = ndisc_next_option(p, ndopts.nd_opts_ri_end)) {
			auto *ri = reinterpret_cast<struct route_info *>(p);

			if (ri->prefix_len == 0 && !idev->cnf.accept_ra_defrtr)
				continue;
			if (ri->prefix_len > idev->cnf.accept_ra_rt_info_max_plen)
				continue;
			rt6_route_rcv(dev, reinterpret_cast<const u8 *>(p), p->nd_opt_len << 3, saddr);
		}
	}
	if (idev->cnf.accept_ra_pinfo) {
		for (struct nd_opt_hdr *p = ndopts.nd_opts_pi; p; p = ndisc_next_option(p, ndopts.nd_opts_pi_end))
			addrconf_prefix_rcv(dev, reinterpret_cast<const u8 *>(p), p->nd_opt_len << 3, has_sllao);
	}
	if (idev->cnf.accept_ra_mtu) {
		const u8 *opt = reinterpret_cast<const u8 *>(ndopts.nd_opts_mtu);

		if (opt && opt[1] == 1) {
			u32 mtu = __builtin_bswap32(*reinterpret_cast<const u32 *>(opt + 4));

			if (mtu >= IPV6_MIN_MTU && mtu <= dev->mtu && (int)mtu != idev->cnf.mtu6) {
				idev->cnf.mtu6 = (int)mtu;
				if (rt)
					rt6_metric_set(&rt->dst, RTAX_MTU, mtu);
				rt6_mtu_change(dev, mtu);
			}
		}
	}
	for (struct nd_opt_hdr *p = ndopts.nd_useropts; p; p = ndisc_next_useropt(dev, p, ndopts.nd_useropts_end))
		ndisc_ra_useropt(skb, p);
out:
	if (rt)
		ip6_rt_put(rt);
	if (neigh)
		neigh_release(neigh);
}

void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb);

static_assert(sizeof(struct rs_msg) == 8, "a solicitation's options follow the 8-byte ICMPv6 header");

/*
 * A host on the link solicits routers: a router learns the host's
 * link-layer address from it (its periodic advertisements answer).
 */
void ndisc_recv_rs(struct sk_buff *skb)
{
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	auto *rs = reinterpret_cast<struct rs_msg *>(skb_transport_header(skb));
	u8 *opts = rs->opt;
	int optlen = (int)skb->len - (int)sizeof(struct rs_msg);
	struct net_device *dev = skb->dev;
	struct inet6_dev *idev;
	struct neighbour *neigh;
	struct ndisc_options ndopts;
	u8 *lladdr = nullptr;

	if (optlen < 0)
		return;
	idev = __in6_dev_get(dev);
	if (!idev) {
		pr_err_ratelimited("ICMPv6: RS: can't find in6 device\n");
		return;
	}
	/* Only routers listen, and a host without an address yet cannot be answered. */
	if (!idev->cnf.forwarding || ipv6_addr_any(saddr))
		return;
	if (!ndisc_parse_options(dev, opts, optlen, &ndopts))
		return;
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
		if (!lladdr)
			return;
	}
	neigh = neigh_lookup(&nd_tbl, saddr, dev);
	if (!neigh) {
		neigh = __neigh_create(&nd_tbl, saddr, dev, true);
		if (IS_ERR(neigh))
			return;
	}
	ndisc_update(dev, neigh, lladdr, NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER,
		     NDISC_ROUTER_SOLICITATION, &ndopts);
	neigh_release(neigh);
}

/* A router names a better first hop for one destination; its message is judged by the route it changes. */
void ndisc_redirect_rcv(struct sk_buff *skb)
{
	auto *msg = reinterpret_cast<const struct rd_msg *>(skb_transport_header(skb));
	int optlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb)) - (int)sizeof(struct rd_msg);

	if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & ADDR6T_LINKLOCAL)) {
		pr_debug("ICMPv6 Redirect: source address is not link-local\n");
		return;
	}
	struct ndisc_options ndopts;

	if (optlen < 0 || !ndisc_parse_options(skb->dev, const_cast<u8 *>(msg->opt), optlen, &ndopts))
		return;
	/* With the packet it is about quoted, the sender of that packet judges it (its error handler). */
	if (ndopts.nd_opts_rh) {
		const u8 *quoted = reinterpret_cast<const u8 *>(ndopts.nd_opts_rh) + 8;

		if (!pskb_pull(skb, (unsigned int)(quoted - skb_transport_header(skb))))
			return;
		/* The neighbour control block wiped the arrival device the senders' lookups match on. */
		IP6CB(skb)->iif = skb->dev->ifindex;
		icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
		return;
	}
	ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex, 0);
}

void ndisc_error_report(struct neighbour *, struct sk_buff *skb)
{
	dst_link_failure(skb);
	kfree_skb(skb);
}

constinit const struct neigh_ops ndisc_generic_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

constinit const struct neigh_ops ndisc_hh_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

constinit const struct neigh_ops ndisc_direct_ops = {
	.family = AF_INET6,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

/* A proxied address is answered for on its link: the host listens to its solicited-node group there. */
int pndisc_constructor(struct pneigh_entry *n)
{
	struct in6_addr maddr;
	struct net_device *dev = n->dev;

	if (!dev || !__in6_dev_get(dev))
		return -EINVAL;
	addrconf_addr_solict_mult(reinterpret_cast<const struct in6_addr *>(n->key), &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
	return 0;
}

void pndisc_destructor(struct pneigh_entry *n)
{
	struct in6_addr maddr;
	struct net_device *dev = n->dev;

	if (!dev || !__in6_dev_get(dev))
		return;
	addrconf_addr_solict_mult(reinterpret_cast<const struct in6_addr *>(n->key), &maddr);
	ipv6_dev_mc_dec(dev, &maddr);
}

void ndisc_recv_ns(struct sk_buff *skb);

/* A delayed solicitation for a proxied address is due. */
void pndisc_redo(struct sk_buff *skb)
{
	ndisc_recv_ns(skb);
	kfree_skb(skb);
}

} // namespace

int pndisc_is_router(const void *pkey, struct net_device *dev)
{
	struct pneigh_entry *n;
	int ret = -1;

	local_bh_disable();
	read_lock(&nd_tbl.lock);
	n = __pneigh_lookup(&nd_tbl, dev_net(dev), pkey, dev);
	if (n)
		ret = !!(n->flags & NTF_ROUTER);
	read_unlock(&nd_tbl.lock);
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL(pndisc_is_router);

struct neigh_table nd_tbl = {
	.family = AF_INET6,
	.key_len = sizeof(struct in6_addr),
	.protocol = 0xDD86, /* ETH_P_IPV6 in network order */
	.hash = ndisc_hash,
	.key_eq = ndisc_key_eq,
	.constructor = ndisc_constructor,
	.pconstructor = pndisc_constructor,
	.pdestructor = pndisc_destructor,
	.proxy_redo = pndisc_redo,
	.id = "ndisc_cache",
	.parms = {
		.tbl = &nd_tbl,
		.reachable_time = 30 * HZ,
		.data = {
			[NEIGH_VAR_MCAST_PROBES] = 3,
			[NEIGH_VAR_UCAST_PROBES] = 3,
			[NEIGH_VAR_APP_PROBES] = 0,
			[NEIGH_VAR_MCAST_REPROBES] = 0,
			[NEIGH_VAR_RETRANS_TIME] = 1 * HZ,
			[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ,
			[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ,
			[NEIGH_VAR_GC_STALETIME] = 60 * HZ,
			[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024,
			[NEIGH_VAR_PROXY_QLEN] = 64,
			[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ,
			[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10,
			[NEIGH_VAR_LOCKTIME] = 0,
		},
	},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};
EXPORT_SYMBOL(nd_tbl);

int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir)
{
	/* Link types whose groups have addresses of their own. */
	constexpr unsigned short IEEE802 = 6, ARCNET = 7, INFINIBAND = 32, FDDI = 774, IPGRE = 778;

	switch (dev->type) {
	case ARPHRD_ETHER:
	case IEEE802:
	case FDDI:
		ipv6_eth_mc_map(addr, buf);
		return 0;
	case ARCNET:
		ipv6_arcnet_mc_map(addr, buf);
		return 0;
	case INFINIBAND:
		ipv6_ib_mc_map(addr, dev->broadcast, buf);
		return 0;
	case IPGRE:
		return ipv6_ipgre_mc_map(addr, dev->broadcast, buf);
	default:
		/* Resolving a neighbour falls back on the broadcast address; a filter entry has none. */
		if (dir) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
		return -EINVAL;
	}
}
EXPORT_SYMBOL(ndisc_mc_map);

namespace {

int ndisc_constructor(struct neighbour *neigh)
{
	auto *addr = reinterpret_cast<struct in6_addr *>(neigh->primary_key);
	struct net_device *dev = neigh->dev;
	struct inet6_dev *idev;
	bool is_multicast = ipv6_addr_is_multicast(addr);

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (!idev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (idev->nd_parms) {
		atomic_dec(&neigh->parms->refcnt); /* the table's default record, never the last reference */
		atomic_inc(&idev->nd_parms->refcnt);
		neigh->parms = idev->nd_parms;
	}
	rcu_read_unlock();

	neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (is_multicast) {
		neigh->nud_state = NUD_NOARP;
		ndisc_mc_map(addr, reinterpret_cast<char *>(neigh->ha), dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
		if (dev->flags & IFF_LOOPBACK)
			neigh->type = RTN_LOCAL;
	} else if (dev->flags & IFF_POINTOPOINT) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
	if (neigh->nud_state & NUD_VALID)
		neigh->output = neigh->ops->connected_output;
	else
		neigh->output = neigh->ops->output;
	return 0;
}

} // namespace

struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts)
{
	auto *nd_opt = reinterpret_cast<struct nd_opt_hdr *>(opt);

	if (!nd_opt || opt_len < 0 || !ndopts)
		return nullptr;
	memset(ndopts, 0, sizeof(*ndopts));
	while (opt_len) {
		int l;

		/* A stray byte, a zero length or an option past the end spoil the whole message. */
		if (opt_len < (int)sizeof(struct nd_opt_hdr))
			return nullptr;
		l = nd_opt->nd_opt_len << 3;
		if (opt_len < l || l == 0)
			return nullptr;
		if (ndisc_ops_parse_options(dev, nd_opt, ndopts))
			goto next_opt;
		switch (nd_opt->nd_opt_type) {
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_MTU:
		case ND_OPT_REDIRECT_HDR:
			/* The first counts; later ones of the type are ignored. */
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_PREFIX_INFO:
			ndopts->nd_opts_pi_end = nd_opt;
			if (!ndopts->nd_opts_pi)
				ndopts->nd_opts_pi = nd_opt;
			break;
		case ND_OPT_ROUTE_INFO:
			ndopts->nd_opts_ri_end = nd_opt;
			if (!ndopts->nd_opts_ri)
				ndopts->nd_opts_ri = nd_opt;
			break;
		default:
			if (ndisc_is_useropt(dev, nd_opt)) {
				ndopts->nd_useropts_end = nd_opt;
				if (!ndopts->nd_useropts)
					ndopts->nd_useropts = nd_opt;
			}
			break;
		}
next_opt:
		opt_len -= l;
		nd_opt = reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(nd_opt) + l);
	}
	return ndopts;
}
EXPORT_SYMBOL(ndisc_parse_options);

struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	int type;

	if (!cur || !end || cur >= end)
		return nullptr;
	type = cur->nd_opt_type;
	do {
		cur = reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(cur) + (cur->nd_opt_len << 3));
	} while (cur < end && cur->nd_opt_type != type);
	return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}
EXPORT_SYMBOL(ndisc_next_option);

u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, struct net_device *dev)
{
	u8 *lladdr = reinterpret_cast<u8 *>(p + 1);
	int lladdrlen = p->nd_opt_len << 3;

	if (lladdrlen != ndisc_opt_addr_space(dev))
		return nullptr;
	return lladdr + ndisc_addr_option_pad(dev->type);
}
EXPORT_SYMBOL(ndisc_opt_addr_data);

void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts)
{
	neigh_update(neigh, lladdr, new_state, flags);
	ndisc_ops_update(dev, neigh, flags, icmp6_type, ndopts);
}
EXPORT_SYMBOL(ndisc_update);

struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
	/* The link header and the device's extra room, in whole 16-byte units plus one. */
	int hlen = (int)(((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16);
	int tlen = dev->needed_tailroom;
	struct sk_buff *skb;

	skb = alloc_skb((unsigned int)(hlen + (int)sizeof(struct ipv6hdr) + len + tlen), GFP_ATOMIC);
	if (!skb) {
		pr_err_ratelimited("ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
		return nullptr;
	}
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->dev = dev;
	skb_reserve(skb, hlen + (int)sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	/* Charged past the socket's send limit: ND must not stall behind it. */
	struct sock *sk = dev_net(dev)->ipv6.ndisc_sk;

	if (sk)
		skb_set_owner_w(skb, sk);
	return skb;
}
EXPORT_SYMBOL(ndisc_alloc_skb);

void __ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, int data_len, int pad)
{
	int space = __ndisc_opt_addr_space((unsigned char)data_len, pad);
	u8 *opt = skb_put(skb, (unsigned int)space);

	opt[0] = (u8)type;
	opt[1] = (u8)(space >> 3);
	memset(opt + 2, 0, (size_t)pad);
	opt += pad;
	space -= pad;
	memcpy(opt + 2, data, (size_t)data_len);
	data_len += 2;
	opt += data_len;
	space -= data_len;
	if (space > 0)
		memset(opt, 0, (size_t)space);
}
EXPORT_SYMBOL(__ndisc_fill_addr_option);

namespace {

/* The device's link-layer address option, then whatever options of its own the link type adds. */
void ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, u8 icmp6_type)
{
	__ndisc_fill_addr_option(skb, type, data, skb->dev->addr_len, ndisc_addr_option_pad(skb->dev->type));
	ndisc_ops_fill_addr_option(skb->dev, skb, icmp6_type);
}

} // namespace

namespace {

/* The IPv6 header of a neighbour discovery message: no traffic class or flow label, ICMPv6 inside. */
void ip6_nd_hdr(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr, int hop_limit,
		int len)
{
	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);

	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = __builtin_bswap16((u16)len);
	hdr->nexthdr = IPPROTO_ICMPV6;
	hdr->hop_limit = (u8)hop_limit;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;
}

} // namespace

void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	auto *icmp6h = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
	u8 type = icmp6h->icmp6_type;
	struct dst_entry *dst = skb_dst(skb);
	int len = (int)skb->len;
	int err;

	if (!dst) {
		struct flowi6 fl6;

		icmpv6_flow_init(nullptr, &fl6, type, saddr, daddr, dev->ifindex);
		dst = icmp6_dst_alloc(dev, &fl6);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			return;
		}
		skb_dst_set(skb, dst);
	}

	icmp6h->icmp6_cksum = 0;
	icmp6h->icmp6_cksum = csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_ICMPV6,
					      csum_partial(icmp6h, len, 0));

	ip6_nd_hdr(skb, saddr, daddr, 255, len);
	skb->priority = 6; /* TC_PRIO_CONTROL */

	/* Counted on the device it leaves by, whose data must outlive the send. */
	struct inet6_dev *idev = in6_dev_get(skb_dst(skb)->dev);

	IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTREQUESTS);
	IP6_ADD_STATS(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, nullptr, skb, nullptr, skb_dst(skb)->dev, dst_output);
	if (!err)
		icmp6_out_count(net, type, idev);
	if (idev)
		in6_dev_put(idev);
}
EXPORT_SYMBOL(ndisc_send_skb);

void ndisc_send_na(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt)
{
	struct net *net = dev_net(dev);
	struct in6_addr tmpaddr;
	const struct in6_addr *src_addr;
	struct inet6_ifaddr *ifp;
	struct sk_buff *skb;
	int optlen = 0;

	/* An own address answers for itself; an anycast or proxied one from a source chosen for the asker. */
	ifp = ipv6_get_ifaddr(net, solicited_addr, dev, 1);
	if (ifp) {
		src_addr = solicited_addr;
		if (ifp->flags & IFA6F_OPTIMISTIC)
			override = false;
		inc_opt |= ifp->idev->cnf.force_tllao != 0;
		in6_ifa_put(ifp);
	} else {
		if (ipv6_dev_get_saddr(net, dev, daddr, 0, &tmpaddr))
			return;
		src_addr = &tmpaddr;
	}
	if (!dev->addr_len)
		inc_opt = false;
	if (inc_opt)
		optlen += ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, NDISC_NEIGHBOUR_ADVERTISEMENT);

	skb = ndisc_alloc_skb(dev, (int)sizeof(struct nd_msg) + optlen);
	if (!skb)
		return;
	auto *msg = reinterpret_cast<struct nd_msg *>(skb_put(skb, sizeof(struct nd_msg)));

	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
	msg->icmph.icmp6_dataun.un_data8[0] =
		(u8)((router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) | (override ? ND_NA_OVERRIDE : 0));
	msg->target = *solicited_addr;
	if (inc_opt)
		ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_ADVERTISEMENT);
	ndisc_send_skb(skb, daddr, src_addr);
}

namespace {

void ndisc_recv_ns(struct sk_buff *skb)
{
	auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct net_device *dev = skb->dev;
	int ndoptlen = (int)skb->len - (int)sizeof(struct nd_msg);
	bool dad = ipv6_addr_any(saddr);
	bool inc = ipv6_addr_is_multicast(daddr);
	struct inet6_ifaddr *ifp;
	struct neighbour *neigh;
	struct ndisc_options ndopts;
	u8 *lladdr = nullptr;

	if (ndoptlen < 0 || ipv6_addr_is_multicast(&msg->target))
		return;
	if (dad && !ipv6_addr_is_solict_mult(daddr))
		return;
	if (!ndisc_parse_options(dev, msg->opt, ndoptlen, &ndopts))
		return;
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
		/* A probe for an address has no source to be told about. */
		if (!lladdr || dad)
			return;
	}
	ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, dev, 1);
	if (!ifp)
		return ndisc_recv_ns_acast(skb, lladdr);
	if (ifp->flags & (IFA6F_TENTATIVE | IFA6F_OPTIMISTIC)) {
		if (dad) {
			/* Another node probes for the address we are probing for: neither may have it. */
			addrconf_dad_failure(ifp);
			return;
		}
		if (!(ifp->flags & IFA6F_OPTIMISTIC)) {
			in6_ifa_put(ifp);
			return;
		}
	}
	bool own = !(ifp->flags & IFA6F_OPTIMISTIC);
	struct inet6_dev *idev = ifp->idev;
	bool router = idev->cnf.forwarding != 0;

	if (dad) {
		ndisc_send_na(dev, &in6addr_linklocal_allnodes, &ifp->addr, router, false, own, true);
		in6_ifa_put(ifp);
		return;
	}
	if (inc)
		this_cpu_inc(nd_tbl.stats->rcv_probes_mcast);
	else
		this_cpu_inc(nd_tbl.stats->rcv_probes_ucast);
	neigh = neigh_lookup(&nd_tbl, saddr, dev);
	if (!neigh && (!inc || lladdr || !dev->addr_len))
		neigh = __neigh_create(&nd_tbl, saddr, dev, true);
	if (IS_ERR(neigh))
		neigh = nullptr;
	if (neigh)
		ndisc_update(dev, neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE,
			     NDISC_NEIGHBOUR_SOLICITATION, &ndopts);
	if (neigh || !dev->header_ops)
		ndisc_send_na(dev, saddr, &ifp->addr, router, true, own && inc, inc);
	if (neigh)
		neigh_release(neigh);
	in6_ifa_put(ifp);
}

void ndisc_recv_na(struct sk_buff *skb)
{
	auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct net_device *dev = skb->dev;
	int ndoptlen = (int)skb->len - (int)sizeof(struct nd_msg);
	u8 na_flags = msg->icmph.icmp6_dataun.un_data8[0];
	struct inet6_ifaddr *ifp;
	struct neighbour *neigh;
	struct ndisc_options ndopts;
	u8 *lladdr = nullptr;

	if (ndoptlen < 0 || ipv6_addr_is_multicast(&msg->target))
		return;
	if (ipv6_addr_is_multicast(daddr) && (na_flags & ND_NA_SOLICITED))
		return;
	if (!(na_flags & ND_NA_SOLICITED)) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (idev && idev->cnf.drop_unsolicited_na)
			return;
	}
	if (!ndisc_parse_options(dev, msg->opt, ndoptlen, &ndopts))
		return;
	if (ndopts.nd_opts_tgt_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, dev);
		if (!lladdr)
			return;
	}
	ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, dev, 1);
	if (ifp) {
		if (skb->pkt_type != PACKET_LOOPBACK && (ifp->flags & IFA6F_TENTATIVE)) {
			/* The address we are probing for is in use elsewhere. */
			addrconf_dad_failure(ifp);
			return;
		}
		/* Our own advertisement come back over the loopback device is no news. */
		if (skb->pkt_type != PACKET_LOOPBACK && !(dev->flags & IFF_LOOPBACK))
			pr_warn_ratelimited("ICMPv6: NA: someone advertises our address %pI6 on %s!\n", &ifp->addr,
					     ifp->idev->dev->name);
		in6_ifa_put(ifp);
		return;
	}
	/* An advertisement nobody asked for creates nothing. */
	neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
	if (!neigh)
		return;
	if (!(neigh->nud_state & NUD_FAILED)) {
		u32 flags = NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
		const struct ipv6_devconf *all = dev_net(dev)->ipv6.devconf_all;

		/* Our own proxy answer, heard back on the link, is not the target's. */
		if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && all->forwarding && all->proxy_ndp &&
		    pndisc_is_router(&msg->target, dev) != -1) {
			neigh_release(neigh);
			return;
		}

		if (na_flags & ND_NA_OVERRIDE)
			flags |= NEIGH_UPDATE_F_OVERRIDE;
		if (na_flags & ND_NA_ROUTER)
			flags |= NEIGH_UPDATE_F_ISROUTER;
		bool was_router = (READ_ONCE(neigh->flags) & NTF_ROUTER) != 0;

		ndisc_update(dev, neigh, lladdr, (na_flags & ND_NA_SOLICITED) ? NUD_REACHABLE : NUD_STALE, flags,
			     NDISC_NEIGHBOUR_ADVERTISEMENT, &ndopts);
		/* A router that says it is a host now: nothing may go on being routed through it. */
		if (was_router && !(READ_ONCE(neigh->flags) & NTF_ROUTER))
			rt6_clean_tohost(dev_net(dev), &ipv6_hdr(skb)->saddr);
	}
	neigh_release(neigh);
}

void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	auto *target = reinterpret_cast<struct in6_addr *>(neigh->primary_key);
	struct net_device *dev = neigh->dev;
	struct in6_addr saddr_buf, mcaddr;
	const struct in6_addr *saddr = nullptr;
	int probes = atomic_read(&neigh->probes);

	/* The packet waiting for the answer names the source this host used. */
	if (skb && ipv6_chk_addr(dev_net(dev), &ipv6_hdr(skb)->saddr, dev, 1))
		saddr = &ipv6_hdr(skb)->saddr;
	else if (!ipv6_get_lladdr(dev, &saddr_buf, IFA6F_TENTATIVE))
		saddr = &saddr_buf;
	/* Unicast probes first, then the ones user space makes (app_solicit), then multicast ones. */
	probes -= NEIGH_VAR(neigh->parms, UCAST_PROBES);
	if (probes < 0) {
		if (!(neigh->nud_state & NUD_VALID))
			pr_debug("ICMPv6: %s: trying to ucast probe in NUD_INVALID: %pI6\n", __func__, target);
		ndisc_send_ns(dev, target, target, saddr);
	} else if ((probes -= NEIGH_VAR(neigh->parms, APP_PROBES)) < 0) {
		neigh_app_ns(neigh);
	} else {
		addrconf_addr_solict_mult(target, &mcaddr);
		ndisc_send_ns(dev, target, &mcaddr, saddr);
	}
}

/* Tell the link, unasked, which link-layer address every address of the device has now. */
void ndisc_send_unsol_na(struct net_device *dev)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifa;
	struct in6_addr *addrs;
	int n = 0, max;
	unsigned long lflags;
	bool router;

	idev = in6_dev_get(dev);
	if (!idev)
		return;
	router = idev->cnf.forwarding != 0;
	/* The addresses are collected under the lock and announced after it: sending looks them up again. */
	max = ipv6_count_addresses(idev);
	addrs = max ? static_cast<struct in6_addr *>(kmalloc_array((size_t)max, sizeof(*addrs), GFP_ATOMIC)) : nullptr;
	if (addrs) {
		read_lock_irqsave(&idev->lock, lflags);
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			if (n < max)
				addrs[n++] = ifa->addr;
		}
		read_unlock_irqrestore(&idev->lock, lflags);
		for (int i = 0; i < n; i++)
			ndisc_send_na(dev, &in6addr_linklocal_allnodes, &addrs[i], router, false, true, true);
		kfree(addrs);
	}
	in6_dev_put(idev);
}

int ndisc_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	switch (event) {
	case NETDEV_CHANGEADDR: {
		neigh_changeaddr(&nd_tbl, dev);
		fib6_run_gc(0, dev_net(dev), false);
		struct inet6_dev *idev = in6_dev_get(dev);

		if (idev) {
			if (idev->cnf.ndisc_notify)
				ndisc_send_unsol_na(dev);
			in6_dev_put(idev);
		}
		break;
	}
	case NETDEV_DOWN:
		neigh_ifdown(&nd_tbl, dev);
		fib6_run_gc(0, dev_net(dev), false);
		break;
	case NETDEV_NOTIFY_PEERS:
		ndisc_send_unsol_na(dev);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block ndisc_netdev_notifier = {
	.notifier_call = ndisc_netdev_event,
};

} // namespace

void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr)
{
	struct in6_addr addr_buf;
	struct sk_buff *skb;
	bool inc_opt = dev->addr_len != 0;
	int optlen = 0;

	if (!saddr) {
		/* From a usable link-local address of the device; without one nothing can be asked. */
		if (ipv6_get_lladdr(dev, &addr_buf, IFA6F_TENTATIVE | IFA6F_OPTIMISTIC))
			return;
		saddr = &addr_buf;
	}
	/* A probe from the unspecified address carries no link-layer address. */
	if (ipv6_addr_any(saddr))
		inc_opt = false;
	if (inc_opt)
		optlen += ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, NDISC_NEIGHBOUR_SOLICITATION);

	skb = ndisc_alloc_skb(dev, (int)sizeof(struct nd_msg) + optlen);
	if (!skb)
		return;
	auto *msg = reinterpret_cast<struct nd_msg *>(skb_put(skb, sizeof(struct nd_msg)));

	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
	msg->target = *solicit;
	if (inc_opt)
		ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_SOLICITATION);
	ndisc_send_skb(skb, daddr, saddr);
}
EXPORT_SYMBOL(ndisc_send_ns);

void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	struct sk_buff *skb;
	bool send_sllao = dev->addr_len != 0;
	int optlen = 0;

	/* Only an address of the device that is not optimistic may tell its link-layer address. */
	if (send_sllao) {
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);

		if (ifp) {
			if (ifp->flags & IFA6F_OPTIMISTIC)
				send_sllao = false;
			in6_ifa_put(ifp);
		} else {
			send_sllao = false;
		}
	}
	if (send_sllao)
		optlen += ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, NDISC_ROUTER_SOLICITATION);

	/* A solicitation is the 8-byte ICMPv6 header and its options. */
	skb = ndisc_alloc_skb(dev, (int)sizeof(struct rs_msg) + optlen);
	if (!skb)
		return;
	auto *msg = reinterpret_cast<struct rs_msg *>(skb_put(skb, sizeof(struct rs_msg)));

	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_ROUTER_SOLICITATION;
	if (send_sllao)
		ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_ROUTER_SOLICITATION);
	ndisc_send_skb(skb, daddr, saddr);
}
EXPORT_SYMBOL(ndisc_send_rs);

namespace {

/* The room a redirect's target link-layer option takes on dev. */
int ndisc_redirect_opt_addr_space(const struct net_device *dev)
{
	return ndisc_opt_addr_space(dev);
}

/* The target link-layer option with the target's address ha: the byte after it. */
u8 *ndisc_fill_redirect_addr_option(u8 *opt, const u8 *ha, const struct net_device *dev)
{
	const int pad = ndisc_addr_option_pad(dev->type);
	const int space = ndisc_redirect_opt_addr_space(dev);

	opt[0] = ND_OPT_TARGET_LL_ADDR;
	opt[1] = (u8)(space >> 3);
	memcpy(opt + 2 + pad, ha, dev->addr_len);
	return opt + space;
}

/* The redirected-header option: six zero bytes, then the start of the forwarded packet from its IPv6 header. */
void ndisc_fill_redirect_hdr_option(const struct sk_buff *orig_skb, u8 *opt, int rd_len)
{
	opt[0] = ND_OPT_REDIRECT_HDR;
	opt[1] = (u8)(rd_len >> 3);
	memset(opt + 2, 0, 6);
	if (skb_copy_bits(orig_skb, skb_network_offset(orig_skb), opt + 8, rd_len - 8))
		memset(opt + 8, 0, (size_t)rd_len - 8);
}

} // namespace

void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct in6_addr saddr_buf;
	struct flowi6 fl6 = {};
	struct dst_entry *dst;
	u8 ha[MAX_ADDR_LEN];
	bool have_ha = false;
	int optlen = 0, rd_len;

	/* Redirects come from the router's link-local address: that is how hosts know their router. */
	if (ipv6_get_lladdr(dev, &saddr_buf, IFA6F_TENTATIVE))
		return;
	/* A better router than this one is named by its link-local address; else the host is on the link. */
	if (!ipv6_addr_equal(&hdr->daddr, target) && ipv6_addr_type(target) != (ADDR6T_UNICAST | ADDR6T_LINKLOCAL))
		return;

	icmpv6_flow_init(nullptr, &fl6, NDISC_REDIRECT, &saddr_buf, &hdr->saddr, dev->ifindex);
	dst = ip6_route_output(net, nullptr, &fl6);
	if (IS_ERR(dst))
		return;
	if (dst->error) {
		dst_release(dst);
		return;
	}
	dst = xfrm_lookup(net, dst, reinterpret_cast<const struct flowi *>(&fl6), nullptr, 0);
	if (IS_ERR(dst))
		return;
	/* Only a source on this link can take the advice. */
	if (dst_rt6_info(dst)->rt6i_flags & RT6F_GATEWAY)
		goto release;
	{
		struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &hdr->saddr, 1);
		bool allowed = inet_peer_xrlim_allow(peer, 1 * HZ);

		if (peer)
			inet_putpeer(peer);
		if (!allowed)
			goto release;
	}
	if (dev->addr_len) {
		struct neighbour *neigh = neigh_lookup(&nd_tbl, target, dev);

		if (!neigh)
			neigh = __neigh_create(&nd_tbl, target, dev, true);
		if (IS_ERR_OR_NULL(neigh))
			goto release;
		read_lock(&neigh->lock);
		if (neigh->nud_state & NUD_VALID) {
			memcpy(ha, neigh->ha, dev->addr_len);
			have_ha = true;
			optlen += ndisc_redirect_opt_addr_space(dev);
		}
		read_unlock(&neigh->lock);
		neigh_release(neigh);
	}
	/* As much of the packet as keeps the redirect within the minimum MTU. */
	rd_len = IPV6_MIN_MTU - (int)sizeof(struct ipv6hdr) - (int)sizeof(struct rd_msg) - optlen;
	if (rd_len > (int)skb->len + 8)
		rd_len = (int)skb->len + 8;
	rd_len &= ~0x7;
	{
		int len = (int)sizeof(struct rd_msg) + optlen + rd_len;
		auto *buf = static_cast<u8 *>(kzalloc((size_t)len, GFP_ATOMIC));

		if (!buf)
			goto release;
		auto *msg = reinterpret_cast<struct rd_msg *>(buf);
		u8 *opt = buf + sizeof(struct rd_msg);

		msg->icmph.icmp6_type = NDISC_REDIRECT;
		msg->target = *target;
		msg->dest = hdr->daddr;
		if (have_ha)
			opt = ndisc_fill_redirect_addr_option(opt, ha, dev);
		if (rd_len)
			ndisc_fill_redirect_hdr_option(skb, opt, rd_len);
		icmpv6_push_msg(net, dev->ifindex, &saddr_buf, &hdr->saddr, 255, buf, len);
		kfree(buf);
	}
release:
	dst_release(dst);
}
EXPORT_SYMBOL(ndisc_send_redirect);

namespace {

/* Neighbour discovery fits one packet: a reassembled message is refused unless the device allows it. */
bool ndisc_suppress_frag_ndisc(struct sk_buff *skb)
{
	struct inet6_dev *idev;
	bool drop;

	if (!(IP6CB(skb)->flags & IP6SKB_FRAGMENTED))
		return false;
	rcu_read_lock();
	idev = __in6_dev_get(skb->dev);
	drop = !idev || idev->cnf.suppress_frag_ndisc;
	rcu_read_unlock();
	return drop;
}

} // namespace

int ndisc_rcv(struct sk_buff *skb)
{
	struct icmp6hdr *h = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));

	rcu_read_lock();
	if (!__in6_dev_get(skb->dev)) {
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	if (ndisc_suppress_frag_ndisc(skb)) {
		pr_warn_ratelimited("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
		return 0;
	}
	if (skb_linearize(skb))
		return 0;
	h = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
	if (ipv6_hdr(skb)->hop_limit != 255 || h->icmp6_code != 0)
		return 0;
	memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
	switch (h->icmp6_type) {
	case NDISC_NEIGHBOUR_SOLICITATION:
		ndisc_recv_ns(skb);
		break;
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		ndisc_recv_na(skb);
		break;
	case NDISC_ROUTER_ADVERTISEMENT:
		ndisc_router_discovery(skb);
		break;
	case NDISC_ROUTER_SOLICITATION:
		ndisc_recv_rs(skb);
		break;
	case NDISC_REDIRECT:
		ndisc_redirect_rcv(skb);
		break;
	default:
		break;
	}
	return 0;
}
EXPORT_SYMBOL(ndisc_rcv);

void ndisc_ifdown(struct net_device *dev)
{
	neigh_ifdown(&nd_tbl, dev);
}

namespace {

/* Told a few times in all, and not twice in a row to the same program. */
void ndisc_warn_deprecated_sysctl(struct ctl_table *ctl, const char *func, const char *dev_name)
{
	static char warncomm[TASK_COMM_LEN];
	static int warned;

	if (strcmp(warncomm, current->comm) && warned < 5) {
		strscpy(warncomm, current->comm, sizeof(warncomm));
		pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
			"net.ipv6.neigh.%s.%s_ms instead\n",
			warncomm, func, dev_name, ctl->procname, dev_name, ctl->procname);
		warned++;
	}
}

} // namespace

/*
 * retrans_time in ticks, base_reachable_time in seconds, both "_ms" rows in
 * milliseconds; a device's new values are told to the link listeners, and a
 * new base draws the device's reachable time again.
 */
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	auto *dev = static_cast<struct net_device *>(ctl->extra1);
	struct inet6_dev *idev;
	int ret;

	if (!strcmp(ctl->procname, "retrans_time") || !strcmp(ctl->procname, "base_reachable_time"))
		ndisc_warn_deprecated_sysctl(ctl, "syscall", dev ? dev->name : "default");
	if (!strcmp(ctl->procname, "retrans_time"))
		ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "retrans_time_ms") || !strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;

	if (write && !ret && dev && (idev = in6_dev_get(dev)) != nullptr) {
		if (idev->nd_parms && ctl->data == &NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME))
			idev->nd_parms->reachable_time =
				(int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME));
		idev->tstamp = jiffies;
		inet6_ifinfo_notify(RTM_NEWLINK, idev);
		in6_dev_put(idev);
	}
	return ret;
}
EXPORT_SYMBOL(ndisc_ifinfo_sysctl_change);

namespace {

/*
 * Every ND message of the namespace is charged to its own ICMPv6 control
 * socket, which only sends: hop limit 255 as the protocol demands, and no
 * copies of its multicasts for this host.
 */
int ndisc_net_init(struct net *net)
{
	struct sock *sk;
	int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);

	if (err < 0)
		return err;
	net->ipv6.ndisc_sk = sk;
	struct ipv6_pinfo *np = inet6_sk(sk);

	np->hop_limit = 255;
	np->mc_loop = 0;
	return 0;
}

void ndisc_net_exit(struct net *net)
{
	inet_ctl_sock_destroy(net->ipv6.ndisc_sk);
	net->ipv6.ndisc_sk = nullptr;
}

constinit struct pernet_operations ndisc_net_ops = {
	.init = ndisc_net_init,
	.exit = ndisc_net_exit,
};

} // namespace

int ndisc_init(void)
{
	int err = register_pernet_subsys(&ndisc_net_ops);

	if (err)
		return err;
	neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
	err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
	if (err) {
		neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
		unregister_pernet_subsys(&ndisc_net_ops);
	}
	return err;
}

void ndisc_cleanup(void)
{
	neigh_sysctl_unregister(&nd_tbl.parms);
	neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
	unregister_pernet_subsys(&ndisc_net_ops);
}

/* Once routing is up: device events that reach the neighbour entries and the routes. */
int ndisc_late_init(void)
{
	return register_netdevice_notifier(&ndisc_netdev_notifier);
}

void ndisc_late_cleanup(void)
{
	unregister_netdevice_notifier(&ndisc_netdev_notifier);
}
