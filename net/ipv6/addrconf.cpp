/*
 * IPv6 addresses on devices: every device of a suitable MTU gets its IPv6
 * record when it registers; "lo" gets ::1 and every other device with a
 * link-layer address its link-local address (from the EUI-64 interface
 * identifier) when it comes up, with the local route of each address and
 * the on-link routes of the device. Addresses are found through a global
 * hash, chosen as sources by the selection rules, and added, deleted and
 * listed over routing netlink.
 *
 * A new address is tentative until duplicate address detection has probed
 * the link for it; the first link-local address to pass starts router
 * solicitation, and prefixes that routers advertise make addresses of
 * their own (stateless autoconfiguration).
 *
 * FIXME: temporary addresses, stable-privacy identifiers, optimistic DAD
 * and the periodic lifetime check are not built: learned addresses keep
 * the lifetimes they were given but are not deprecated or removed when
 * those run out.
 */
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <varno/ipv6.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/proc_fs.h>
#include <varno/sysctl.h>
#include <varno/sprintf.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/fs.h>
#include <varno/export.h>
#include <uapi/varno/if_addr.h>
#include <uapi/varno/rtnetlink.h>

namespace {

constexpr unsigned int IN6_ADDR_HSIZE = 256;

constinit struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
constinit DEFINE_SPINLOCK(addrconf_hash_lock);

constinit struct ipv6_devconf ipv6_devconf = {
	.forwarding = 0,
	.hop_limit = IPV6_DEFAULT_HOPLIMIT,
	.mtu6 = IPV6_MIN_MTU,
	.accept_ra = 1,
	.autoconf = 1,
	.dad_transmits = 1,
	.disable_ipv6 = 0,
	.accept_dad = 1,
	.accept_source_route = 0,
	.accept_ra_defrtr = 1, .accept_ra_rtr_pref = 1, .accept_ra_rt_info_max_plen = 0, .accept_redirects = 1,
	.accept_ra_pinfo = 1,
	.accept_ra_mtu = 1,
	.accept_ra_from_local = 0,
	.accept_ra_min_hop_limit = 1,
	.rtr_solicits = 3,
	.rtr_solicit_interval = 4 * HZ,
	.rtr_solicit_max_interval = 3600 * HZ,
	.rtr_solicit_delay = HZ, .rtr_probe_interval = 60 * HZ,
	.max_addresses = 16,
	.force_mld_version = 0,
	.mldv1_unsolicited_report_interval = 10 * HZ,
	.mldv2_unsolicited_report_interval = HZ,
};

constinit struct ipv6_devconf ipv6_devconf_dflt = {
	.forwarding = 0,
	.hop_limit = IPV6_DEFAULT_HOPLIMIT,
	.mtu6 = IPV6_MIN_MTU,
	.accept_ra = 1,
	.autoconf = 1,
	.dad_transmits = 1,
	.disable_ipv6 = 0,
	.accept_dad = 1,
	.accept_source_route = 0,
	.accept_ra_defrtr = 1, .accept_ra_rtr_pref = 1, .accept_ra_rt_info_max_plen = 0, .accept_redirects = 1,
	.accept_ra_pinfo = 1,
	.accept_ra_mtu = 1,
	.accept_ra_from_local = 0,
	.accept_ra_min_hop_limit = 1,
	.rtr_solicits = 3,
	.rtr_solicit_interval = 4 * HZ,
	.rtr_solicit_max_interval = 3600 * HZ,
	.rtr_solicit_delay = HZ, .rtr_probe_interval = 60 * HZ,
	.max_addresses = 16,
	.force_mld_version = 0,
	.mldv1_unsolicited_report_interval = 10 * HZ,
	.mldv2_unsolicited_report_interval = HZ,
};

unsigned int inet6_addr_hash(const struct net *net, const struct in6_addr *addr)
{
	u32 val = addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^ addr->s6_addr32[3];

	val ^= (u32)((unsigned long)net >> 6);
	return (val * 0x9E3779B9U) >> 24; /* the top byte: IN6_ADDR_HSIZE is 256 */
}

/* The routing-netlink scope of an address scope. */
u8 rt_scope(int ifa_scope)
{
	if (ifa_scope & IFA6_SCOPE_HOST)
		return RT_SCOPE_HOST;
	if (ifa_scope & IFA6_SCOPE_LINK)
		return RT_SCOPE_LINK;
	if (ifa_scope & IFA6_SCOPE_SITE)
		return RT_SCOPE_SITE;
	return RT_SCOPE_UNIVERSE;
}

void inet6_rcu_free_idev(struct callback_head *head)
{
	kfree(container_of(head, struct inet6_dev, rcu));
}

void inet6_rcu_free_ifa(struct callback_head *head)
{
	kfree(container_of(head, struct inet6_ifaddr, rcu));
}

/* The solicited-node group of an address: listened on while the address exists (not on loopback or no-ARP links). */
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
}

void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	__ipv6_dev_mc_dec(idev, &maddr);
}

void inet6_addr_notify(int event, struct inet6_ifaddr *ifp);
void addrconf_dad_work(struct work_struct *w);
void addrconf_rs_timer(struct timer_list *t);

} // namespace

namespace {

struct ctl_table_header *addrconf_sysctl_register(struct net *net, const char *name, struct ipv6_devconf *cnf,
						  struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct ctl_table_header *hdr);

/* The names of the namespace-wide directories: a device of that name would hide one of them. */
bool addrconf_reserved_name(const char *name)
{
	return !strcmp(name, "all") || !strcmp(name, "default");
}

} // namespace

/* ---- device records ---- */

struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
	struct inet6_dev *ndev;

	ASSERT_RTNL();
	if (dev->mtu < IPV6_MIN_MTU || addrconf_reserved_name(dev->name))
		return static_cast<struct inet6_dev *>(ERR_PTR(-EINVAL));
	ndev = static_cast<struct inet6_dev *>(kzalloc(sizeof(*ndev), GFP_KERNEL));
	if (!ndev)
		return static_cast<struct inet6_dev *>(ERR_PTR(-ENOMEM));
	rwlock_init(&ndev->lock);
	INIT_LIST_HEAD(&ndev->addr_list);
	ndev->cnf = dev_net(dev)->ipv6.devconf_dflt ? *dev_net(dev)->ipv6.devconf_dflt : ipv6_devconf_dflt;
	ndev->cnf.mtu6 = (int)dev->mtu;
	ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
	if (!ndev->nd_parms) {
		kfree(ndev);
		return static_cast<struct inet6_dev *>(ERR_PTR(-ENOMEM));
	}
	ndev->dev = dev;
	ndev->sysctl_header = addrconf_sysctl_register(dev_net(dev), dev->name, &ndev->cnf, ndev);
	if (!ndev->sysctl_header) {
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		kfree(ndev);
		return static_cast<struct inet6_dev *>(ERR_PTR(-ENOBUFS));
	}
	dev_hold(dev);
	atomic_set(&ndev->refcnt, 1); /* the device's pointer */
	ipv6_mc_init_dev(ndev);
	ndev->tstamp = jiffies;
	timer_setup(&ndev->rs_timer, addrconf_rs_timer, 0);
	rcu_assign_pointer(dev->ip6_ptr, ndev);
	/* Every node listens on the interface-local and link-local all-nodes groups, a router on all-routers. */
	{
		struct in6_addr group;

		ipv6_addr_set(&group, __builtin_bswap32(0xff010000), 0, 0, __builtin_bswap32(1));
		ipv6_dev_mc_inc(dev, &group);
		ipv6_addr_set(&group, __builtin_bswap32(0xff020000), 0, 0, __builtin_bswap32(1));
		ipv6_dev_mc_inc(dev, &group);
		if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST)) {
			ipv6_addr_set(&group, __builtin_bswap32(0xff020000), 0, 0, __builtin_bswap32(2));
			ipv6_dev_mc_inc(dev, &group);
		}
	}
	return ndev;
}
EXPORT_SYMBOL(ipv6_add_dev);

struct inet6_dev *ipv6_find_idev(struct net_device *dev)
{
	struct inet6_dev *idev;

	ASSERT_RTNL();
	idev = __in6_dev_get(dev);
	if (!idev) {
		idev = ipv6_add_dev(dev);
		if (IS_ERR(idev))
			return nullptr;
	}
	return idev;
}

void in6_dev_finish_destroy(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;

	WARN_ON(!list_empty(&idev->addr_list));
	if (!idev->dead) {
		pr_warn("IPv6: Freeing alive inet6 device %p\n", idev);
		return;
	}
	WARN_ON(idev->mc_list);
	dev_put(dev);
	call_rcu(&idev->rcu, inet6_rcu_free_idev);
}
EXPORT_SYMBOL(in6_dev_finish_destroy);

/* ---- address records ---- */

void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
	WARN_ON(!hlist_unhashed(&ifp->addr_lst));
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
		return;
	}
	if (ifp->rt)
		ip6_rt_put(ifp->rt);
	in6_dev_put(ifp->idev);
	call_rcu(&ifp->rcu, inet6_rcu_free_ifa);
}

struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
				   const struct in6_addr *peer_addr, int prefix_len, int scope, u32 flags,
				   u32 valid_lft, u32 prefered_lft)
{
	struct net *net = dev_net(idev->dev);
	int addr_type = ipv6_addr_type(addr);
	struct inet6_ifaddr *ifa, *iter;
	struct rt6_info *rt;
	unsigned int hash;
	int err;

	if (addr_type == ADDR6T_ANY || (addr_type & ADDR6T_MULTICAST) ||
	    (!(idev->dev->flags & IFF_LOOPBACK) && (addr_type & ADDR6T_LOOPBACK)))
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-EADDRNOTAVAIL));
	if (prefix_len < 0 || prefix_len > 128)
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-EINVAL));
	if (idev->dead)
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-ENODEV));
	if (idev->cnf.disable_ipv6)
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-EACCES));

	ifa = static_cast<struct inet6_ifaddr *>(kzalloc(sizeof(*ifa), GFP_ATOMIC));
	if (!ifa)
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-ENOBUFS));
	rt = addrconf_dst_alloc(idev, addr, false);
	if (IS_ERR(rt)) {
		kfree(ifa);
		return static_cast<struct inet6_ifaddr *>(static_cast<void *>(rt));
	}
	ifa->addr = *addr;
	if (peer_addr)
		ifa->peer_addr = *peer_addr;
	spin_lock_init(&ifa->lock);
	INIT_HLIST_NODE(&ifa->addr_lst);
	ifa->scope = (u16)scope;
	ifa->prefix_len = (u32)prefix_len;
	/* Unusable until duplicate address detection has passed, unless told not to probe. */
	ifa->flags = (flags & IFA6F_NODAD) ? flags : flags | IFA6F_TENTATIVE;
	INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
	ifa->valid_lft = valid_lft;
	ifa->prefered_lft = prefered_lft;
	ifa->cstamp = ifa->tstamp = jiffies;
	ifa->rt = rt;
	in6_dev_hold(idev);
	ifa->idev = idev;
	/* One reference for the lists, one for the caller. */
	atomic_set(&ifa->refcnt, 2);

	hash = inet6_addr_hash(net, addr);
	{
		SpinLockIrqSave g(addrconf_hash_lock);
		struct inet6_ifaddr *dup;

		hlist_for_each_entry(dup, &inet6_addr_lst[hash], addr_lst) {
			if (net_eq(dev_net(dup->idev->dev), net) && ipv6_addr_equal(&dup->addr, addr) &&
			    dup->idev == idev) {
				err = -EEXIST;
				goto out_free;
			}
		}
		hlist_add_head_rcu(&ifa->addr_lst, &inet6_addr_lst[hash]);
	}
	unsigned long lflags;
	write_lock_irqsave(&idev->lock, lflags);
	{
		/* Highest source scope first; a new address before the first of a scope not above its own. */
		struct list_head *pos = &idev->addr_list;
		int my = ipv6_addr_src_scope(addr);

		list_for_each_entry(iter, &idev->addr_list, if_list) {
			if (ipv6_addr_src_scope(&iter->addr) <= my) {
				pos = &iter->if_list;
				break;
			}
		}
		list_add_tail_rcu(&ifa->if_list, pos);
	}
	write_unlock_irqrestore(&idev->lock, lflags);
	ifa->state = INET6_IFADDR_STATE_POSTDAD;

	/* The local route, which the table holds a reference of its own for. */
	dst_hold(&rt->dst);
	if (ip6_ins_rt(rt))
		ip6_rt_put(rt);
	atomic_inc(&net->ipv6.dev_addr_genid);
	inet6_addr_notify(RTM_NEWADDR, ifa);
	return ifa;

out_free:
	ifa->state = INET6_IFADDR_STATE_DEAD;
	atomic_set(&ifa->refcnt, 0);
	ip6_rt_put(rt);
	in6_dev_put(idev);
	kfree(ifa);
	return static_cast<struct inet6_ifaddr *>(ERR_PTR(err));
}
EXPORT_SYMBOL(ipv6_add_addr);

void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net *net = dev_net(idev->dev);
	bool was_listed;

	ASSERT_RTNL();
	{
		SpinLockIrqSave g(ifp->lock);

		was_listed = ifp->state != INET6_IFADDR_STATE_DEAD;
		ifp->state = INET6_IFADDR_STATE_DEAD;
	}
	/* Pending probes hold a reference of their own: drop it now rather than when they would have run. */
	if (cancel_delayed_work(&ifp->dad_work))
		in6_ifa_put(ifp);
	if (was_listed) {
		{
			SpinLockIrqSave g(addrconf_hash_lock);
			hlist_del_init_rcu(&ifp->addr_lst);
		}
		unsigned long lflags;
	write_lock_irqsave(&idev->lock, lflags);
		list_del_rcu(&ifp->if_list);
		write_unlock_irqrestore(&idev->lock, lflags);
		if (ifp->rt)
			ip6_del_rt(ifp->rt);
		if (ifp->solicit_joined) {
			ifp->solicit_joined = false;
			addrconf_leave_solict(idev, &ifp->addr);
		}
		atomic_inc(&net->ipv6.dev_addr_genid);
		inet6_addr_notify(RTM_DELADDR, ifp);
		/* Readers under RCU may still walk past it: the record itself is freed only after a grace period. */
		in6_ifa_put(ifp);
	}
	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(ipv6_del_addr);

namespace {

bool ifa_matches(const struct inet6_ifaddr *ifp, struct net *net, const struct in6_addr *addr,
		 const struct net_device *dev, int strict)
{
	if (!net_eq(dev_net(ifp->idev->dev), net) || !ipv6_addr_equal(&ifp->addr, addr))
		return false;
	return !dev || ifp->idev->dev == dev || !((ifp->scope & (IFA6_SCOPE_LINK | IFA6_SCOPE_HOST)) || strict);
}

} // namespace

int ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
			    int strict, u32 banned_flags)
{
	struct inet6_ifaddr *ifp;
	int found = 0;

	rcu_read_lock();
	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(net, addr)], addr_lst) {
		if (!ifa_matches(ifp, net, addr, dev, strict))
			continue;
		/* An optimistic address is usable while it is tentative. */
		u32 flags = (ifp->flags & IFA6F_OPTIMISTIC) ? ifp->flags & ~IFA6F_TENTATIVE : ifp->flags;

		if (!(flags & banned_flags)) {
			found = 1;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL(ipv6_chk_addr_and_flags);

int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict)
{
	return ipv6_chk_addr_and_flags(net, addr, dev, strict, IFA6F_TENTATIVE);
}
EXPORT_SYMBOL(ipv6_chk_addr);

struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
				     int strict)
{
	struct inet6_ifaddr *ifp, *result = nullptr;

	rcu_read_lock();
	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(net, addr)], addr_lst) {
		if (ifa_matches(ifp, net, addr, dev, strict) && atomic_inc_not_zero(&ifp->refcnt)) {
			result = ifp;
			break;
		}
	}
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL(ipv6_get_ifaddr);

int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifp;
	int onlink = 0;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		unsigned long lflags;
	read_lock_irqsave(&idev->lock, lflags);
		list_for_each_entry(ifp, &idev->addr_list, if_list) {
			if (ipv6_prefix_equal(addr, &ifp->addr, ifp->prefix_len)) {
				onlink = 1;
				break;
			}
		}
		read_unlock_irqrestore(&idev->lock, lflags);
	}
	rcu_read_unlock();
	return onlink;
}
EXPORT_SYMBOL(ipv6_chk_prefix);

int ipv6_count_addresses(struct inet6_dev *idev)
{
	struct inet6_ifaddr *ifp;
	int cnt = 0;

	unsigned long lflags;
	read_lock_irqsave(&idev->lock, lflags);
	list_for_each_entry(ifp, &idev->addr_list, if_list)
		cnt++;
	read_unlock_irqrestore(&idev->lock, lflags);
	return cnt;
}

int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	struct inet6_dev *idev;
	int err = -EADDRNOTAVAIL;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifp;

		unsigned long lflags;
	read_lock_irqsave(&idev->lock, lflags);
		list_for_each_entry(ifp, &idev->addr_list, if_list) {
			if (ifp->scope > IFA6_SCOPE_LINK)
				break;
			if (ifp->scope == IFA6_SCOPE_LINK && !(ifp->flags & banned_flags)) {
				*addr = ifp->addr;
				err = 0;
				break;
			}
		}
		read_unlock_irqrestore(&idev->lock, lflags);
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ipv6_get_lladdr);

/* ---- source address selection ---- */

namespace {

struct saddr_score {
	const struct inet6_ifaddr *ifa;
	bool same;
	int scope;
	bool deprecated;
	bool oif;
	int matchlen;
};

/* Whether candidate a is better than b for a destination of scope dscope; the rules in their order. */
bool saddr_better(const saddr_score &a, const saddr_score &b, int dscope)
{
	if (!b.ifa)
		return true;
	if (a.same != b.same)
		return a.same; /* the destination itself */
	if (a.scope != b.scope) {
		/* The smallest scope that still reaches the destination, else the largest. */
		if (a.scope < b.scope)
			return a.scope >= dscope;
		return b.scope < dscope;
	}
	if (a.deprecated != b.deprecated)
		return !a.deprecated;
	if (a.oif != b.oif)
		return a.oif;
	return a.matchlen > b.matchlen;
}

void saddr_consider(struct inet6_dev *idev, const struct net_device *dst_dev, const struct in6_addr *daddr,
		    int dscope, saddr_score *best)
{
	struct inet6_ifaddr *ifp;

	unsigned long lflags;
	read_lock_irqsave(&idev->lock, lflags);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		if (ifp->flags & IFA6F_TENTATIVE && !(ifp->flags & IFA6F_OPTIMISTIC))
			continue;
		saddr_score s;

		s.ifa = ifp;
		s.same = ipv6_addr_equal(&ifp->addr, daddr);
		s.scope = ipv6_addr_src_scope(&ifp->addr);
		s.deprecated = (ifp->flags & IFA6F_DEPRECATED) != 0;
		s.oif = dst_dev && idev->dev == dst_dev;
		s.matchlen = ipv6_addr_diff(&ifp->addr, daddr);
		if (s.matchlen > (int)ifp->prefix_len)
			s.matchlen = (int)ifp->prefix_len;
		if (saddr_better(s, *best, dscope))
			*best = s;
	}
	read_unlock_irqrestore(&idev->lock, lflags);
}

} // namespace

int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int, struct in6_addr *saddr)
{
	int dtype = __ipv6_addr_type(daddr);
	int dscope = __ipv6_addr_src_scope(dtype);
	saddr_score best = {};
	struct net_device *dev;

	rcu_read_lock();
	/* A link-scope or multicast destination is reached only through its device. */
	if (dst_dev && ((dtype & ADDR6T_MULTICAST) || dscope <= IPV6_ADDR_SCOPE_LINKLOCAL)) {
		struct inet6_dev *idev = __in6_dev_get(dst_dev);

		if (idev)
			saddr_consider(idev, dst_dev, daddr, dscope, &best);
	} else {
		for_each_netdev_rcu(net, dev) {
			struct inet6_dev *idev = __in6_dev_get(dev);

			if (idev)
				saddr_consider(idev, dst_dev, daddr, dscope, &best);
		}
	}
	if (best.ifa)
		*saddr = best.ifa->addr;
	rcu_read_unlock();
	return best.ifa ? 0 : -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ipv6_dev_get_saddr);

/* ---- device configuration ---- */

int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
	if (dev->type != ARPHRD_ETHER || dev->addr_len != ETH_ALEN)
		return -1;
	memcpy(eui, dev->dev_addr, 3);
	eui[3] = 0xFF;
	eui[4] = 0xFE;
	memcpy(eui + 5, dev->dev_addr + 3, 3);
	eui[0] ^= 2;
	return 0;
}
EXPORT_SYMBOL(ipv6_generate_eui64);

namespace {

/* A fixed address: usable at once, without probing. */
void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope)
{
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, plen, scope, IFA6F_PERMANENT,
						 0xffffffffU, 0xffffffffU);

	if (IS_ERR(ifp))
		return;
	{
		SpinLockIrqSave g(ifp->lock);
		ifp->flags &= ~IFA6F_TENTATIVE;
	}
	atomic_inc(&dev_net(idev->dev)->ipv6.dev_addr_genid);
	in6_ifa_put(ifp);
}

void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags)
{
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, 64, IFA6_SCOPE_LINK,
						 flags | IFA6F_PERMANENT, 0xffffffffU, 0xffffffffU);

	if (IS_ERR(ifp))
		return;
	addrconf_dad_start(ifp);
	in6_ifa_put(ifp);
}

void addrconf_dev_config(struct net_device *dev)
{
	struct inet6_dev *idev = ipv6_find_idev(dev);
	struct in6_addr addr;

	if (!idev)
		return;
	if (dev->flags & IFF_LOOPBACK) {
		ipv6_mc_up(idev);
		ipv6_addr_set(&addr, 0, 0, 0, __builtin_bswap32(1));
		add_addr(idev, &addr, 128, ipv6_addr_scope(&addr));
		return;
	}
	ipv6_addr_set(&addr, __builtin_bswap32(0xFE800000), 0, 0, 0);
	/* The multicast and link-local routes of the link, then the link-local address. */
	{
		struct in6_addr mc;

		ipv6_addr_set(&mc, __builtin_bswap32(0xFF000000), 0, 0, 0);
		addrconf_prefix_route(&mc, 8, dev, 0, 0);
	}
	addrconf_prefix_route(&addr, 64, dev, 0, 0);
	{
		unsigned long lflags;

		write_lock_irqsave(&idev->lock, lflags);
		idev->if_flags |= IF6_READY;
		write_unlock_irqrestore(&idev->lock, lflags);
	}
	/* The groups joined while the device was down are announced now. */
	ipv6_mc_up(idev);
	if (ipv6_generate_eui64(addr.s6_addr + 8, dev) == 0)
		addrconf_add_linklocal(idev, &addr, 0);
}

/* Take a device out of IPv6: its addresses and routes; with unregister its record too. */
void addrconf_ifdown(struct net_device *dev, bool unregister)
{
	struct net *net = dev_net(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);

	ASSERT_RTNL();
	rt6_ifdown(net, dev);
	ndisc_ifdown(dev);
	if (!idev)
		return;
	{
		unsigned long lflags;

		write_lock_irqsave(&idev->lock, lflags);
		idev->if_flags &= ~(IF6_READY | IF6_RS_SENT | IF6_RA_RCVD | IF6_RA_MANAGED | IF6_RA_OTHERCONF);
		write_unlock_irqrestore(&idev->lock, lflags);
	}
	if (del_timer(&idev->rs_timer))
		in6_dev_put(idev);
	/* A device going away says goodbye to nobody: its groups are just dropped. */
	if (unregister)
		idev->dead = 1;
	for (;;) {
		struct inet6_ifaddr *ifp = nullptr;

		unsigned long lflags;
	read_lock_irqsave(&idev->lock, lflags);
		if (!list_empty(&idev->addr_list)) {
			ifp = list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
			in6_ifa_hold(ifp);
		}
		read_unlock_irqrestore(&idev->lock, lflags);
		if (!ifp)
			break;
		ipv6_del_addr(ifp);
	}
	if (unregister)
		ipv6_mc_destroy_dev(idev);
	else
		ipv6_mc_down(idev);
	if (unregister) {
		idev->dead = 1;
		RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
		/* Waits for the writers of its files: none of them takes the rtnl lock. */
		addrconf_sysctl_unregister(idev->sysctl_header);
		idev->sysctl_header = nullptr;
		neigh_parms_release(&nd_tbl, idev->nd_parms);
		idev->nd_parms = nullptr;
		in6_dev_put(idev);
	}
}

/* ---- duplicate address detection ---- */

constinit struct workqueue_struct *addrconf_wq;

bool ipv6_accept_ra_cnf(const struct inet6_dev *idev)
{
	/* A forwarding device takes advertisements only when told to anyway. */
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
	in6_ifa_hold(ifp);
	if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
		in6_ifa_put(ifp);
}

void addrconf_del_dad_work(struct inet6_ifaddr *ifp)
{
	if (cancel_delayed_work(&ifp->dad_work))
		in6_ifa_put(ifp);
}

void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when)
{
	if (!timer_pending(&idev->rs_timer))
		in6_dev_hold(idev);
	if (mod_timer(&idev->rs_timer, jiffies + when))
		in6_dev_put(idev); /* it was pending after all: it already held one */
}

/* t × (base + r) with r uniform in [0, 0.2], in millionths. */
unsigned long rs_jitter(unsigned long t, u32 base)
{
	return (unsigned long)((u64)t * (base + get_random_u32() % 200001) / 1000000);
}

void addrconf_rs_timer(struct timer_list *t)
{
	struct inet6_dev *idev = container_of(t, struct inet6_dev, rs_timer);
	struct net_device *dev = idev->dev;
	struct in6_addr lladdr, all_routers;
	unsigned long lflags;

	write_lock_irqsave(&idev->lock, lflags);
	if (idev->dead || !(idev->if_flags & IF6_READY) || !ipv6_accept_ra_cnf(idev) ||
	    (idev->if_flags & IF6_RA_RCVD))
		goto out;
	if (idev->rs_probes++ < idev->cnf.rtr_solicits || idev->cnf.rtr_solicits < 0) {
		write_unlock_irqrestore(&idev->lock, lflags);
		if (ipv6_get_lladdr(dev, &lladdr, IFA6F_TENTATIVE))
			goto put;
		ipv6_addr_set(&all_routers, __builtin_bswap32(0xff020000), 0, 0, __builtin_bswap32(2));
		ndisc_send_rs(dev, &lladdr, &all_routers);
		write_lock_irqsave(&idev->lock, lflags);
		/* The device may have gone down while the solicitation went out. */
		if (idev->dead || !(idev->if_flags & IF6_READY))
			goto out;
		idev->rs_interval = rs_jitter(idev->rs_interval, 1900000);
		if (idev->rs_interval > (unsigned long)idev->cnf.rtr_solicit_max_interval)
			idev->rs_interval = rs_jitter((unsigned long)idev->cnf.rtr_solicit_max_interval, 900000);
		addrconf_mod_rs_timer(idev, idev->rs_probes == idev->cnf.rtr_solicits
						    ? (unsigned long)idev->cnf.rtr_solicit_delay
						    : idev->rs_interval);
	} else {
		pr_debug("IPv6: %s: no IPv6 routers present\n", dev->name);
	}
out:
	write_unlock_irqrestore(&idev->lock, lflags);
put:
	in6_dev_put(idev);
}

void addrconf_dad_completed(struct inet6_ifaddr *ifp, bool bump_id)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	struct net *net = dev_net(dev);
	bool send_mld, send_rs;
	struct in6_addr lladdr;
	unsigned long lflags;

	addrconf_del_dad_work(ifp);
	inet6_addr_notify(RTM_NEWADDR, ifp);

	/* Only the first usable link-local address of the device starts router solicitation. */
	read_lock_irqsave(&idev->lock, lflags);
	send_mld = ifp->scope == IFA6_SCOPE_LINK;
	if (send_mld) {
		struct inet6_ifaddr *other;

		list_for_each_entry_reverse(other, &idev->addr_list, if_list) {
			if (other->scope > IFA6_SCOPE_LINK)
				break;
			if (other != ifp && other->scope == IFA6_SCOPE_LINK && (other->flags & IFA6F_PERMANENT) &&
			    !(other->flags & (IFA6F_TENTATIVE | IFA6F_OPTIMISTIC | IFA6F_DADFAILED))) {
				send_mld = false;
				break;
			}
		}
	}
	send_rs = send_mld && ipv6_accept_ra_cnf(idev) && idev->cnf.rtr_solicits != 0 &&
		  !(dev->flags & IFF_LOOPBACK);
	read_unlock_irqrestore(&idev->lock, lflags);

	if (send_rs) {
		struct in6_addr all_routers;

		if (ipv6_get_lladdr(dev, &lladdr, IFA6F_TENTATIVE)) {
			ipv6_mc_dad_complete(idev);
			return;
		}
		ipv6_addr_set(&all_routers, __builtin_bswap32(0xff020000), 0, 0, __builtin_bswap32(2));
		ndisc_send_rs(dev, &lladdr, &all_routers);
		write_lock_irqsave(&idev->lock, lflags);
		idev->rs_interval = rs_jitter((unsigned long)idev->cnf.rtr_solicit_interval, 900000);
		idev->rs_probes = 1;
		idev->if_flags |= IF6_RS_SENT;
		addrconf_mod_rs_timer(idev, idev->rs_interval);
		write_unlock_irqrestore(&idev->lock, lflags);
	}
	/* Reports are sent again, now from the usable link-local address. */
	if (send_mld)
		ipv6_mc_dad_complete(idev);
	if (bump_id)
		atomic_inc(&net->ipv6.dev_addr_genid);
}

/* Consumes the caller's reference. */
void addrconf_dad_stop(struct inet6_ifaddr *ifp, bool dad_failed)
{
	bool keep;

	{
		SpinLockIrqSave g(ifp->lock);

		if (dad_failed)
			ifp->flags |= IFA6F_DADFAILED;
		/* A configured address stays, unusable, for its owner to see; a learned one that lost goes. */
		keep = (ifp->flags & IFA6F_PERMANENT) || !dad_failed;
		if (keep)
			ifp->flags |= IFA6F_TENTATIVE;
	}
	if (keep) {
		addrconf_del_dad_work(ifp);
		if (dad_failed)
			inet6_addr_notify(RTM_NEWADDR, ifp);
		in6_ifa_put(ifp);
	} else {
		ipv6_del_addr(ifp);
	}
}

void addrconf_dad_kick(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	unsigned long rand = 0;

	if (!(ifp->flags & IFA6F_OPTIMISTIC) && idev->cnf.rtr_solicit_delay > 0)
		rand = get_random_u32() % (u32)idev->cnf.rtr_solicit_delay;
	ifp->dad_probes = (u8)idev->cnf.dad_transmits;
	addrconf_mod_dad_work(ifp, rand);
}

enum class DadAction { begin, abort, probe };

void addrconf_dad_work(struct work_struct *w)
{
	auto *ifp = container_of(to_delayed_work(w), struct inet6_ifaddr, dad_work);
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	bool disable_ipv6 = false;
	DadAction action = DadAction::probe;
	unsigned long lflags;

	rtnl_lock();
	{
		SpinLockIrqSave g(ifp->lock);

		if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
			action = DadAction::begin;
			ifp->state = INET6_IFADDR_STATE_DAD;
		} else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
			action = DadAction::abort;
			ifp->state = INET6_IFADDR_STATE_POSTDAD;
		}
	}
	if (action == DadAction::abort && idev->cnf.accept_dad > 1 && !idev->cnf.disable_ipv6 &&
	    !(ifp->flags & IFA6F_STABLE_PRIVACY)) {
		struct in6_addr hw;

		/* Somebody else owns the address made from our own hardware address: IPv6 cannot work here. */
		ipv6_addr_set(&hw, __builtin_bswap32(0xfe800000), 0, 0, 0);
		if (!ipv6_generate_eui64(hw.s6_addr + 8, dev) && ipv6_addr_equal(&hw, &ifp->addr)) {
			idev->cnf.disable_ipv6 = 1;
			disable_ipv6 = true;
			pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
		}
	}

	if (action == DadAction::begin && !ifp->solicit_joined && ifp->state != INET6_IFADDR_STATE_DEAD) {
		/* Probes for the address, and its later neighbour solicitations, come to this group. */
		ifp->solicit_joined = true;
		addrconf_join_solict(dev, &ifp->addr);
	}
	if (action == DadAction::begin) {
		bool was_tentative;

		read_lock_irqsave(&idev->lock, lflags);
		spin_lock(&ifp->lock);
		if (ifp->state == INET6_IFADDR_STATE_DEAD) {
			spin_unlock(&ifp->lock);
			read_unlock_irqrestore(&idev->lock, lflags);
			goto out;
		}
		if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || idev->cnf.accept_dad < 1 ||
		    !(ifp->flags & IFA6F_TENTATIVE) || (ifp->flags & IFA6F_NODAD)) {
			was_tentative = (ifp->flags & IFA6F_TENTATIVE) != 0;
			ifp->flags &= ~(IFA6F_TENTATIVE | IFA6F_OPTIMISTIC | IFA6F_DADFAILED);
			spin_unlock(&ifp->lock);
			read_unlock_irqrestore(&idev->lock, lflags);
			addrconf_dad_completed(ifp, was_tentative);
			goto out;
		}
		if (!(idev->if_flags & IF6_READY)) {
			spin_unlock(&ifp->lock);
			read_unlock_irqrestore(&idev->lock, lflags);
			/* The device is not up yet: the address waits, tentative, and is probed when it comes up. */
			in6_ifa_hold(ifp);
			addrconf_dad_stop(ifp, false);
			goto out;
		}
		addrconf_dad_kick(ifp);
		spin_unlock(&ifp->lock);
		read_unlock_irqrestore(&idev->lock, lflags);
		goto out;
	}
	if (action == DadAction::abort) {
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, true);
		if (disable_ipv6)
			addrconf_ifdown(dev, false);
		goto out;
	}

	/* A probe, or the end of probing. */
	if (!ifp->dad_probes) {
		SpinLockIrqSave g(ifp->lock);

		if (ifp->state != INET6_IFADDR_STATE_DAD)
			goto out;
		ifp->state = INET6_IFADDR_STATE_POSTDAD;
	}
	write_lock_irqsave(&idev->lock, lflags);
	if (idev->dead || !(idev->if_flags & IF6_READY)) {
		write_unlock_irqrestore(&idev->lock, lflags);
		goto out;
	}
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD) {
		spin_unlock(&ifp->lock);
		write_unlock_irqrestore(&idev->lock, lflags);
		goto out;
	}
	if (!ifp->dad_probes) {
		/* Nobody answered the last probe within a retransmission time: the address is ours. */
		bool bump_id = (ifp->flags & IFA6F_TENTATIVE) != 0;

		ifp->flags &= ~(IFA6F_TENTATIVE | IFA6F_OPTIMISTIC | IFA6F_DADFAILED);
		spin_unlock(&ifp->lock);
		write_unlock_irqrestore(&idev->lock, lflags);
		addrconf_dad_completed(ifp, bump_id);
		goto out;
	}
	ifp->dad_probes--;
	addrconf_mod_dad_work(ifp, (unsigned long)max(NEIGH_VAR(idev->nd_parms, RETRANS_TIME), HZ / 100));
	spin_unlock(&ifp->lock);
	write_unlock_irqrestore(&idev->lock, lflags);
	{
		struct in6_addr mcaddr, any = {};

		addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
		ndisc_send_ns(dev, &ifp->addr, &mcaddr, &any);
	}
out:
	in6_ifa_put(ifp);
	rtnl_unlock();
}

int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct inet6_dev *idev = __in6_dev_get(dev);

	switch (event) {
	case NETDEV_REGISTER:
		/* A device named like a namespace-wide directory simply has no IPv6. */
		if (!idev && dev->mtu >= IPV6_MIN_MTU && !addrconf_reserved_name(dev->name)) {
			idev = ipv6_add_dev(dev);
			if (IS_ERR(idev))
				return notifier_from_errno((int)PTR_ERR(idev));
		}
		break;
	case NETDEV_CHANGENAME:
		if (idev) {
			addrconf_sysctl_unregister(idev->sysctl_header);
			idev->sysctl_header = addrconf_reserved_name(dev->name)
						      ? nullptr
						      : addrconf_sysctl_register(dev_net(dev), dev->name, &idev->cnf, idev);
		}
		break;
	case NETDEV_UP:
		if (dev->mtu < IPV6_MIN_MTU)
			break;
		addrconf_dev_config(dev);
		break;
	case NETDEV_CHANGEMTU:
		if (idev && dev->mtu >= IPV6_MIN_MTU) {
			idev->cnf.mtu6 = (int)dev->mtu;
			break;
		}
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (!IS_ERR(idev) && (dev->flags & IFF_UP))
				addrconf_dev_config(dev);
			break;
		}
		/* An MTU below the IPv6 minimum takes the device out of IPv6. */
		addrconf_ifdown(dev, true);
		break;
	case NETDEV_DOWN:
		addrconf_ifdown(dev, false);
		break;
	case NETDEV_UNREGISTER:
		addrconf_ifdown(dev, true);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block ipv6_dev_notf = {
	.notifier_call = addrconf_notify,
};

} // namespace

void addrconf_dad_start(struct inet6_ifaddr *ifp)
{
	{
		SpinLockIrqSave g(ifp->lock);

		if (ifp->state == INET6_IFADDR_STATE_DEAD)
			return;
		ifp->state = INET6_IFADDR_STATE_PREDAD;
	}
	addrconf_mod_dad_work(ifp, 0);
}
EXPORT_SYMBOL(addrconf_dad_start);

void addrconf_dad_failure(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;

	bool in_dad;

	{
		SpinLockIrqSave g(ifp->lock);

		in_dad = ifp->state == INET6_IFADDR_STATE_DAD;
		if (in_dad)
			ifp->state = INET6_IFADDR_STATE_POSTDAD;
	}
	if (!in_dad) {
		in6_ifa_put(ifp);
		return;
	}
	pr_info_ratelimited("IPv6: %s: IPv6 duplicate address %pI6c detected!\n", idev->dev->name, &ifp->addr);
	{
		SpinLockIrqSave g(ifp->lock);
		ifp->state = INET6_IFADDR_STATE_ERRDAD;
	}
	addrconf_mod_dad_work(ifp, 0);
	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(addrconf_dad_failure);

bool ipv6_accept_ra(const struct inet6_dev *idev)
{
	return ipv6_accept_ra_cnf(idev);
}
EXPORT_SYMBOL(ipv6_accept_ra);

/* ---- stateless autoconfiguration ---- */

struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
					   u32 flags, u32 noflags)
{
	return rt6_get_prefix_route(dev_net(dev), pfx, plen, dev, flags, noflags | RT6F_CACHE);
}
EXPORT_SYMBOL(addrconf_get_prefix_route);

int addrconf_prefix_rcv_add_addr(struct net *net, struct net_device *dev, const struct prefix_info *pinfo,
				 struct inet6_dev *in6_dev, const struct in6_addr *addr, int addr_type, u32 addr_flags,
				 bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft)
{
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, addr, dev, 1);
	bool create = false;

	(void)sllao;
	(void)tokenized;
	if (!ifp && valid_lft) {
		if (in6_dev->cnf.max_addresses && ipv6_count_addresses(in6_dev) >= in6_dev->cnf.max_addresses)
			return -1;
		ifp = ipv6_add_addr(in6_dev, addr, nullptr, pinfo->prefix_len, addr_type & ADDR6T_SCOPE_MASK,
				    addr_flags, valid_lft, prefered_lft);
		if (IS_ERR(ifp))
			return -1;
		{
			SpinLockIrqSave g(ifp->lock);
			ifp->flags |= IFA6F_MANAGETEMPADDR;
			ifp->cstamp = jiffies;
		}
		addrconf_dad_start(ifp);
		create = true;
	}
	if (!ifp)
		return 0;
	if (!create) {
		bool announce = false;

		{
			SpinLockIrqSave g(ifp->lock);
			unsigned long now = jiffies;
			long stored = (long)ifp->valid_lft - (long)((now - ifp->tstamp) / HZ);

			if (ifp->valid_lft == 0xffffffffU)
				stored = 0x7fffffff;
			if (stored > 0) {
				/* An advertisement may shorten what is left only down to two hours. */
				u32 keep = stored < 7200 ? (u32)stored : 7200U;

				ifp->valid_lft = valid_lft > keep ? valid_lft : keep;
				ifp->prefered_lft = prefered_lft;
				ifp->tstamp = now;
				ifp->flags &= ~IFA6F_DEPRECATED;
				announce = !(ifp->flags & IFA6F_TENTATIVE);
			}
		}
		if (announce)
			inet6_addr_notify(RTM_NEWADDR, ifp);
	}
	in6_ifa_put(ifp);
	return 0;
}
EXPORT_SYMBOL(addrconf_prefix_rcv_add_addr);

void addrconf_prefix_rcv(struct net_device *dev, const u8 *opt, int len, bool sllao)
{
	struct prefix_info pinfo;
	struct net *net = dev_net(dev);
	struct inet6_dev *in6_dev;

	if (len < (int)sizeof(pinfo))
		return;
	memcpy(&pinfo, opt, sizeof(pinfo));
	int addr_type = ipv6_addr_type(&pinfo.prefix);

	if (addr_type & (ADDR6T_MULTICAST | ADDR6T_LINKLOCAL))
		return;
	u32 valid_lft = __builtin_bswap32(pinfo.valid);
	u32 prefered_lft = __builtin_bswap32(pinfo.prefered);

	if (prefered_lft > valid_lft) {
		pr_warn_ratelimited("IPv6: addrconf: prefix option has invalid lifetime\n");
		return;
	}
	if (pinfo.prefix_len > 128)
		return; /* no prefix is longer than an address */
	in6_dev = in6_dev_get(dev);
	if (!in6_dev) {
		pr_debug("IPv6: addrconf: device %s not configured\n", dev->name);
		return;
	}
	if (pinfo.flags & PINFO_ONLINK) {
		struct in6_addr pfx;
		bool infinite = valid_lft == 0xffffffffU;
		unsigned long rt_expires = infinite ? 0 : (unsigned long)valid_lft * HZ;

		ipv6_addr_prefix(&pfx, &pinfo.prefix, pinfo.prefix_len);
		struct rt6_info *rt = addrconf_get_prefix_route(&pfx, pinfo.prefix_len, dev,
								RT6F_ADDRCONF | RT6F_PREFIX_RT,
								RT6F_GATEWAY | RT6F_DEFAULT);

		if (rt) {
			if (!valid_lft) {
				ip6_del_rt(rt);
			} else if (!infinite) {
				rt->dst.expires = jiffies + rt_expires;
				rt->rt6i_flags |= RT6F_EXPIRES;
			} else {
				rt->dst.expires = 0;
				rt->rt6i_flags &= ~RT6F_EXPIRES;
			}
			ip6_rt_put(rt);
		} else if (valid_lft) {
			addrconf_prefix_route(&pfx, pinfo.prefix_len, dev, rt_expires,
					      RT6F_ADDRCONF | RT6F_PREFIX_RT | (infinite ? 0 : RT6F_EXPIRES));
		}
	}
	if ((pinfo.flags & PINFO_AUTOCONF) && in6_dev->cnf.autoconf) {
		struct in6_addr addr;
		bool found = false;

		if (pinfo.prefix_len != 64) {
			pr_debug("IPv6: IPv6 addrconf: prefix with wrong length %d\n", pinfo.prefix_len);
			goto put;
		}
		memcpy(addr.s6_addr, pinfo.prefix.s6_addr, 8);
		if (ipv6_generate_eui64(addr.s6_addr + 8, dev) == 0) {
			found = true;
		} else {
			/* No identifier of its own: borrow the one of a usable link-local address. */
			struct in6_addr ll;

			if (!ipv6_get_lladdr(dev, &ll, IFA6F_TENTATIVE)) {
				memcpy(addr.s6_addr + 8, ll.s6_addr + 8, 8);
				found = true;
			}
		}
		if (!found)
			goto put;
		addrconf_prefix_rcv_add_addr(net, dev, &pinfo, in6_dev, &addr, addr_type, 0, sllao, false,
					     valid_lft, prefered_lft);
	}
put:
	in6_dev_put(in6_dev);
}
EXPORT_SYMBOL(addrconf_prefix_rcv);

namespace {

/* ---- routing netlink ---- */

constinit const struct nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
	{},                                  /* IFA_UNSPEC */
	{ 0, sizeof(struct in6_addr) },      /* IFA_ADDRESS */
	{ 0, sizeof(struct in6_addr) },      /* IFA_LOCAL */
	{},                                  /* IFA_LABEL */
	{},                                  /* IFA_BROADCAST */
	{},                                  /* IFA_ANYCAST */
	{ 0, sizeof(struct ifa_cacheinfo) }, /* IFA_CACHEINFO */
	{},                                  /* IFA_MULTICAST */
	{ NLA_U32, 0 },                      /* IFA_FLAGS */
};

size_t inet6_ifaddr_msgsize(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(16) /* IFA_LOCAL */
	       + nla_total_size(16)                                        /* IFA_ADDRESS */
	       + nla_total_size(sizeof(struct ifa_cacheinfo)) + nla_total_size(4) /* IFA_FLAGS */;
}

u32 cstamp_delta(unsigned long cstamp)
{
	return (u32)((cstamp - INITIAL_JIFFIES) * 100 / HZ);
}

int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid, u32 seq, int event,
		      unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	struct ifaddrmsg *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));

	ifm->ifa_family = AF_INET6;
	ifm->ifa_prefixlen = (u8)ifa->prefix_len;
	ifm->ifa_flags = (u8)ifa->flags;
	ifm->ifa_scope = rt_scope(ifa->scope);
	ifm->ifa_index = (u32)ifa->idev->dev->ifindex;

	u32 preferred = ifa->prefered_lft, valid = ifa->valid_lft;

	if (!(ifa->flags & IFA6F_PERMANENT) && preferred != 0xffffffffU) {
		long tval = (long)((jiffies - ifa->tstamp) / HZ);

		preferred = preferred > tval ? (u32)(preferred - tval) : 0;
		if (valid != 0xffffffffU)
			valid = valid > tval ? (u32)(valid - tval) : 0;
	}
	struct ifa_cacheinfo ci = { preferred, valid, cstamp_delta(ifa->cstamp), cstamp_delta(ifa->tstamp) };
	bool peer = !ipv6_addr_any(&ifa->peer_addr);

	if ((peer && (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) || nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr))) ||
	    (!peer && nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci) || nla_put_u32(skb, IFA_FLAGS, ifa->flags)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

void inet6_addr_notify(int event, struct inet6_ifaddr *ifp)
{
	struct net *net = dev_net(ifp->idev->dev);
	struct sk_buff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = inet6_fill_ifaddr(skb, ifp, 0, 0, event, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, err);
}

int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	int ip_idx = 0, s_ip_idx = (int)cb->args[2];

	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		cb->seq = (unsigned int)atomic_read(&net->ipv6.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			if (idx < s_idx)
				goto cont;
			if (h > s_h || idx > s_idx)
				s_ip_idx = 0;
			{
				struct inet6_dev *idev = __in6_dev_get(dev);
				struct inet6_ifaddr *ifa;

				if (!idev)
					goto cont;
				ip_idx = 0;
				unsigned long lflags;
	read_lock_irqsave(&idev->lock, lflags);
				list_for_each_entry(ifa, &idev->addr_list, if_list) {
					if (ip_idx < s_ip_idx) {
						ip_idx++;
						continue;
					}
					if (inet6_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
							      RTM_NEWADDR, NLM_F_MULTI) < 0) {
						read_unlock_irqrestore(&idev->lock, lflags);
						rcu_read_unlock();
						goto done;
					}
					ip_idx++;
				}
				read_unlock_irqrestore(&idev->lock, lflags);
			}
cont:
			idx++;
		}
		rcu_read_unlock();
	}
	ip_idx = 0;
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	cb->args[2] = ip_idx;
	return (int)skb->len;
}

/* The address and device of an address request; 0 or a negative error. */
int rtm_to_ifaddr6(struct net *net, struct nlmsghdr *nlh, struct in6_addr *pfx, struct ifaddrmsg **pifm,
		   struct net_device **pdev, struct nlattr **tb)
{
	int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy);

	if (err < 0)
		return err;
	*pifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	struct nlattr *a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];

	if (!a || nla_len(a) < (int)sizeof(struct in6_addr))
		return -EINVAL;
	memcpy(pfx, nla_data(a), sizeof(*pfx));
	*pdev = __dev_get_by_index(net, (int)(*pifm)->ifa_index);
	return *pdev ? 0 : -ENODEV;
}

int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct ifaddrmsg *ifm;
	struct net_device *dev;
	struct in6_addr pfx;
	u32 valid = 0xffffffffU, preferred = 0xffffffffU;
	int err = rtm_to_ifaddr6(net, nlh, &pfx, &ifm, &dev, tb);

	if (err)
		return err;
	if (ifm->ifa_prefixlen > 128)
		return -EINVAL;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid)
			return -EINVAL;
		valid = ci.ifa_valid;
		preferred = ci.ifa_prefered;
	}
	u32 flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;

	/* Only these flags are the requester's to set. */
	flags &= IFA6F_NODAD | IFA6F_OPTIMISTIC | IFA6F_HOMEADDRESS | IFA6F_NOPREFIXROUTE;
	if (valid == 0xffffffffU)
		flags |= IFA6F_PERMANENT;
	struct inet6_dev *idev = ipv6_find_idev(dev);

	if (!idev)
		return -ENOBUFS;
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &pfx, dev, 1);

	if (ifp) {
		in6_ifa_put(ifp);
		/* FIXME: changing an existing address's lifetimes and flags comes with address lifetimes. */
		return (nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE) ? -EEXIST : 0;
	}
	if (!(nlh->nlmsg_flags & NLM_F_CREATE))
		return -ENODEV;
	ifp = ipv6_add_addr(idev, &pfx, nullptr, ifm->ifa_prefixlen, ipv6_addr_scope(&pfx), flags, valid, preferred);
	if (IS_ERR(ifp))
		return (int)PTR_ERR(ifp);
	if (ifm->ifa_prefixlen < 128 && !(flags & IFA6F_NOPREFIXROUTE)) {
		struct in6_addr prefix;

		ipv6_addr_prefix(&prefix, &pfx, ifm->ifa_prefixlen);
		addrconf_prefix_route(&prefix, ifm->ifa_prefixlen, dev, 0, 0);
	}
	addrconf_dad_start(ifp);
	in6_ifa_put(ifp);
	return 0;
}

int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct ifaddrmsg *ifm;
	struct net_device *dev;
	struct in6_addr pfx;
	int err = rtm_to_ifaddr6(net, nlh, &pfx, &ifm, &dev, tb);

	if (err)
		return err;
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &pfx, dev, 1);

	if (!ifp)
		return -EADDRNOTAVAIL;
	if (ifp->prefix_len != ifm->ifa_prefixlen) {
		in6_ifa_put(ifp);
		return -EADDRNOTAVAIL;
	}
	u32 plen = ifp->prefix_len;
	bool noprefix = ifp->flags & IFA6F_NOPREFIXROUTE;

	ipv6_del_addr(ifp);
	/* The prefix route goes with the last address of the prefix on the device. */
	if (plen < 128 && !noprefix && !ipv6_chk_prefix(&pfx, dev)) {
		struct fib6_config cfg = {};

		ipv6_addr_prefix(&cfg.fc_dst, &pfx, (int)plen);
		cfg.fc_dst_len = (int)plen;
		cfg.fc_ifindex = dev->ifindex;
		cfg.fc_net = net;
		ip6_route_del(&cfg);
	}
	return 0;
}

} // namespace

namespace {

/* /proc/net/if_inet6: one line per address, "addr ifindex prefixlen scope flags name". */
int if6_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		struct inet6_ifaddr *ifp;

		if (!idev)
			continue;
		unsigned long lflags;
		read_lock_irqsave(&idev->lock, lflags);
		list_for_each_entry(ifp, &idev->addr_list, if_list)
			seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, dev->ifindex, ifp->prefix_len,
				   ifp->scope, (u8)ifp->flags, dev->name);
		read_unlock_irqrestore(&idev->lock, lflags);
	}
	rcu_read_unlock();
	return 0;
}

int if6_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, if6_seq_show);
}

constinit const struct file_operations if6_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = if6_seq_open,
	.release = single_release_net,
};

/* ---- net/ipv6/conf/all and net/ipv6/conf/default ---- */

constinit int one = 1, minus_one = -1, hoplimit_max = 255, min_mtu = IPV6_MIN_MTU;

/* Forwarding switched for the whole namespace: the default and every device follow. */
void addrconf_forward_change(struct net *net, int newf)
{
	struct net_device *dev;

	ASSERT_RTNL();
	net->ipv6.devconf_dflt->forwarding = newf;
	for_each_netdev(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (!idev)
			continue;
		bool was = idev->cnf.forwarding != 0;

		WRITE_ONCE(idev->cnf.forwarding, newf);
		/* A router listens on the link's all-routers group. */
		if (was != (newf != 0) && (dev->flags & IFF_MULTICAST)) {
			struct in6_addr all_routers;

			ipv6_addr_set(&all_routers, __builtin_bswap32(0xff020000), 0, 0, __builtin_bswap32(2));
			if (newf)
				ipv6_dev_mc_inc(dev, &all_routers);
			else
				ipv6_dev_mc_dec(dev, &all_routers);
		}
	}
	/* FIXME: routes learned from router advertisements are purged here once routes keep their origin. */
}

int addrconf_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	int old = *valp;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	auto *net = static_cast<struct net *>(ctl->extra2);

	if (write && valp == &net->ipv6.devconf_all->forwarding && (*valp != 0) != (old != 0)) {
		/* The tables go only with their namespace, never under the rtnl lock: waiting is safe. */
		RtnlGuard rtnl;
		addrconf_forward_change(net, *valp);
	}
	return ret;
}

#define DEVCONF_ROW(name, field, handler, ...)                                                        \
	{                                                                                             \
		.procname = name, .data = &ipv6_devconf.field, .maxlen = sizeof(int), .mode = 0644,   \
		.proc_handler = handler, __VA_ARGS__                                                  \
	}

/* The rows of one settings record; the copies of each namespace point at its own records. */
constinit const struct ctl_table addrconf_sysctl[] = {
	DEVCONF_ROW("forwarding", forwarding, addrconf_sysctl_forward),
	DEVCONF_ROW("hop_limit", hop_limit, proc_dointvec_minmax, .extra1 = &one, .extra2 = &hoplimit_max),
	DEVCONF_ROW("mtu", mtu6, proc_dointvec_minmax, .extra1 = &min_mtu),
	DEVCONF_ROW("accept_ra", accept_ra, proc_dointvec),
	DEVCONF_ROW("autoconf", autoconf, proc_dointvec),
	DEVCONF_ROW("dad_transmits", dad_transmits, proc_dointvec),
	DEVCONF_ROW("router_solicitations", rtr_solicits, proc_dointvec_minmax, .extra1 = &minus_one),
	DEVCONF_ROW("router_solicitation_interval", rtr_solicit_interval, proc_dointvec_jiffies),
	DEVCONF_ROW("router_solicitation_max_interval", rtr_solicit_max_interval, proc_dointvec_jiffies),
	DEVCONF_ROW("router_solicitation_delay", rtr_solicit_delay, proc_dointvec_jiffies),
	DEVCONF_ROW("router_probe_interval", rtr_probe_interval, proc_dointvec_jiffies),
	DEVCONF_ROW("max_addresses", max_addresses, proc_dointvec),
	DEVCONF_ROW("accept_ra_defrtr", accept_ra_defrtr, proc_dointvec),
	DEVCONF_ROW("accept_ra_rtr_pref", accept_ra_rtr_pref, proc_dointvec),
	DEVCONF_ROW("accept_ra_rt_info_max_plen", accept_ra_rt_info_max_plen, proc_dointvec),
	DEVCONF_ROW("accept_redirects", accept_redirects, proc_dointvec),
	DEVCONF_ROW("accept_ra_min_hop_limit", accept_ra_min_hop_limit, proc_dointvec),
	DEVCONF_ROW("accept_ra_pinfo", accept_ra_pinfo, proc_dointvec),
	DEVCONF_ROW("proxy_ndp", proxy_ndp, proc_dointvec),
	DEVCONF_ROW("accept_source_route", accept_source_route, proc_dointvec),
	DEVCONF_ROW("accept_dad", accept_dad, proc_dointvec),
	DEVCONF_ROW("accept_ra_from_local", accept_ra_from_local, proc_dointvec),
	DEVCONF_ROW("accept_ra_mtu", accept_ra_mtu, proc_dointvec),
	DEVCONF_ROW("force_mld_version", force_mld_version, proc_dointvec),
	DEVCONF_ROW("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval,
		    proc_dointvec_ms_jiffies),
	DEVCONF_ROW("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval,
		    proc_dointvec_ms_jiffies),
	{},
};
#undef DEVCONF_ROW

/*
 * The files of one record under net/ipv6/conf/<name>: a copy of the rows
 * pointed at the record's fields; a device's MTU file is bounded by the
 * device's own MTU.
 * FIXME: disable_ipv6 and the other settings that act on a device come with their handlers.
 */
struct ctl_table_header *addrconf_sysctl_register(struct net *net, const char *name, struct ipv6_devconf *cnf,
						  struct inet6_dev *idev)
{
	auto *table = static_cast<struct ctl_table *>(kmemdup(addrconf_sysctl, sizeof(addrconf_sysctl), GFP_KERNEL));
	char path[32];

	if (!table)
		return nullptr;
	for (struct ctl_table *t = table; t->procname; t++) {
		t->data = reinterpret_cast<char *>(cnf) +
			  (static_cast<char *>(t->data) - reinterpret_cast<char *>(&ipv6_devconf));
		if (t->proc_handler == addrconf_sysctl_forward)
			t->extra2 = net;
		if (idev && t->data == &cnf->mtu6)
			t->extra2 = &idev->dev->mtu;
	}
	snprintf(path, sizeof(path), "net/ipv6/conf/%s", name);
	struct ctl_table_header *hdr = register_net_sysctl(net, path, table);

	if (!hdr)
		kfree(table);
	return hdr;
}

void addrconf_sysctl_unregister(struct ctl_table_header *hdr)
{
	if (!hdr)
		return;
	struct ctl_table *table = hdr->ctl_table_arg;

	unregister_net_sysctl_table(hdr);
	kfree(table);
}

void addrconf_free_devconf(struct net *net)
{
	if (net->ipv6.devconf_all != &ipv6_devconf)
		kfree(net->ipv6.devconf_all);
	if (net->ipv6.devconf_dflt != &ipv6_devconf_dflt)
		kfree(net->ipv6.devconf_dflt);
	net->ipv6.devconf_all = nullptr;
	net->ipv6.devconf_dflt = nullptr;
}

/*
 * The namespace-wide "all" and "default" settings: the first namespace uses
 * the static pair, every other one starts from a copy of it, so that a router
 * namespace's forwarding is not every namespace's.
 */
int addrconf_init_net(struct net *net)
{
	struct ipv6_devconf *all = &ipv6_devconf, *dflt = &ipv6_devconf_dflt;

	if (net != &init_net) {
		all = static_cast<struct ipv6_devconf *>(kmemdup(&ipv6_devconf, sizeof(ipv6_devconf), GFP_KERNEL));
		dflt = static_cast<struct ipv6_devconf *>(
			kmemdup(&ipv6_devconf_dflt, sizeof(ipv6_devconf_dflt), GFP_KERNEL));
		if (!all || !dflt) {
			kfree(all);
			kfree(dflt);
			return -ENOMEM;
		}
	}
	net->ipv6.devconf_all = all;
	net->ipv6.devconf_dflt = dflt;
	net->ipv6.conf_all_hdr = addrconf_sysctl_register(net, "all", all, nullptr);
	net->ipv6.conf_dflt_hdr = addrconf_sysctl_register(net, "default", dflt, nullptr);
	if (!net->ipv6.conf_all_hdr || !net->ipv6.conf_dflt_hdr)
		goto err;
	if (!proc_create("if_inet6", 0444, net->proc_net, &if6_fops))
		goto err;
	return 0;
err:
	addrconf_sysctl_unregister(net->ipv6.conf_dflt_hdr);
	addrconf_sysctl_unregister(net->ipv6.conf_all_hdr);
	net->ipv6.conf_dflt_hdr = net->ipv6.conf_all_hdr = nullptr;
	addrconf_free_devconf(net);
	return -ENOMEM;
}

void addrconf_exit_net(struct net *net)
{
	remove_proc_entry("if_inet6", net->proc_net);
	addrconf_sysctl_unregister(net->ipv6.conf_dflt_hdr);
	addrconf_sysctl_unregister(net->ipv6.conf_all_hdr);
	net->ipv6.conf_dflt_hdr = net->ipv6.conf_all_hdr = nullptr;
	addrconf_free_devconf(net);
}

constinit struct pernet_operations addrconf_ops = {
	.init = addrconf_init_net,
	.exit = addrconf_exit_net,
};

} // namespace

int addrconf_init(void)
{
	int err = register_pernet_subsys(&addrconf_ops);

	if (err)
		return err;

	for (auto &h : inet6_addr_lst)
		INIT_HLIST_HEAD(&h);
	addrconf_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 0, "ipv6_addrconf");
	if (!addrconf_wq)
		return -ENOMEM;
	err = register_netdevice_notifier(&ipv6_dev_notf);
	if (err)
		return err;
	rtnl_register(PF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_GETADDR, nullptr, inet6_dump_ifaddr, nullptr);
	return 0;
}
