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
 * A learned address is deprecated when its preferred lifetime ends and
 * removed with its valid lifetime, by a check that runs on the address work
 * queue at the next such moment (at least every two minutes). Beside each
 * public address learned from a prefix a device may keep temporary
 * addresses of random identifiers, renewed before they deprecate; the
 * interface identifier may also be derived from a secret, the prefix and
 * the hardware address (stable privacy), the same each time.
 */
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <net/l3mdev.h>
#include <varno/ipv6.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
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
#include <varno/random.h>
#include <varno/capability.h>
#include <varno/uaccess.h>
#include <varno/cryptohash.h>
#include <varno/crypto/sha.h>
#include <varno/net_utils.h>
#include <varno/sched.h>
#include <uapi/varno/if_addr.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/netconf.h>
#include <uapi/varno/if.h>
#include <uapi/varno/in6.h>

namespace {

constexpr unsigned int IN6_ADDR_HSIZE = 256;

/* The lifetime check: at least every two minutes; events within 20 ms handled together (ticks). */
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

/*
 * Whole seconds from stamp to now (fuzz ticks added). A stamp later than now
 * (a refresh on another processor after the caller read the clock) is age
 * 0: unsigned, its difference would wrap to an age past any lifetime.
 */
unsigned long addrconf_age_secs(unsigned long now, unsigned long stamp, unsigned long fuzz)
{
	return time_before(now, stamp) ? 0 : (now - stamp + fuzz) / HZ;
}

constinit struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
constinit DEFINE_SPINLOCK(addrconf_hash_lock);

/* What "all" and "default" start from. */
constexpr struct ipv6_devconf ipv6_devconf_initial = {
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
	.use_tempaddr = 0,
	.temp_valid_lft = 7 * 86400,
	.temp_prefered_lft = 86400,
	.regen_max_retry = 3,
	.max_desync_factor = 600,
	.suppress_frag_ndisc = 1,
};


constinit struct ipv6_devconf ipv6_devconf = ipv6_devconf_initial;
constinit struct ipv6_devconf ipv6_devconf_dflt = ipv6_devconf_initial;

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

void in6_dev_finish_destroy_rcu(struct callback_head *head)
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

/*
 * The subnet-router anycast address of an address's prefix (all bits past
 * the prefix clear), which a forwarding device answers for; none for
 * prefixes of 127 bits or more, or when it would be ::.
 */
bool addrconf_subnet_anycast(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
	if (ifp->prefix_len >= 127)
		return false;
	ipv6_addr_prefix(addr, &ifp->addr, (int)ifp->prefix_len);
	return !ipv6_addr_any(addr);
}

void addrconf_join_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;

	ASSERT_RTNL();
	if (ifp->anycast_joined || !addrconf_subnet_anycast(ifp, &addr))
		return;
	if (!__ipv6_dev_ac_inc(ifp->idev, &addr))
		ifp->anycast_joined = true;
}

void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;

	ASSERT_RTNL();
	if (!ifp->anycast_joined)
		return;
	ifp->anycast_joined = false;
	if (addrconf_subnet_anycast(ifp, &addr))
		__ipv6_dev_ac_dec(ifp->idev, &addr);
}

void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);
void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);

/* Cached routes are looked up again: every tree gets a new serial number. */
void rt_genid_bump_ipv6(struct net *net)
{
	fib6_flush_trees(net);
}

void addrconf_dad_work(struct work_struct *w);
void addrconf_rs_timer(struct timer_list *t);

/* A router listens on the interface-, link- and site-local all-routers groups. */
void addrconf_all_routers(struct net_device *dev, bool join)
{
	static constexpr u32 scopes[] = { 0xff010000, 0xff020000, 0xff050000 };

	for (u32 sc : scopes) {
		struct in6_addr group;

		ipv6_addr_set(&group, __builtin_bswap32(sc), 0, 0, __builtin_bswap32(2));
		if (join)
			ipv6_dev_mc_inc(dev, &group);
		else
			ipv6_dev_mc_dec(dev, &group);
	}
}

constinit struct workqueue_struct *addrconf_wq;

/* The lifetime check: one delayed work for every namespace. */
constinit struct delayed_work addr_chk_work;

void addrconf_verify(void)
{
	mod_delayed_work(addrconf_wq, &addr_chk_work, 0);
}

} // namespace

namespace {

struct ctl_table_header *__addrconf_sysctl_register(struct net *net, const char *name, struct ipv6_devconf *cnf,
						  struct inet6_dev *idev);
void __addrconf_sysctl_unregister(struct ctl_table_header *hdr);
int addrconf_sysctl_register(struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct inet6_dev *idev);

/* The names of the namespace-wide directories: a device of that name would hide one of them. */
bool addrconf_reserved_name(const char *name)
{
	return !strcmp(name, "all") || !strcmp(name, "default");
}

/* A link that can carry packets: operationally up (or of unknown state) with a real transmit discipline. */
bool addrconf_link_ready(const struct net_device *dev)
{
	return netif_oper_up(dev) && !qdisc_tx_is_noop(dev);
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
	ndev->addr_gen_mode = ndev->cnf.stable_secret.initialized ? IN6_ADDR_GEN_MODE_STABLE_PRIVACY
								   : IN6_ADDR_GEN_MODE_EUI64;
	INIT_LIST_HEAD(&ndev->tempaddr_list);
	ndev->desync_factor = 0xffffffffU; /* drawn at the first temporary address */
	/* Tunnels and devices without a link layer of their own have no use for temporary addresses. */
	if ((dev->flags & IFF_LOOPBACK) || dev->type == 768 || dev->type == 769 || dev->type == 776 ||
	    dev->type == 65534)
		ndev->cnf.use_tempaddr = -1;
	else
		ipv6_regen_rndid(ndev);
	ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
	if (!ndev->nd_parms) {
		kfree(ndev);
		return static_cast<struct inet6_dev *>(ERR_PTR(-ENOMEM));
	}
	ndev->dev = dev;
	{
		int err = addrconf_sysctl_register(ndev);

		if (err) {
			neigh_parms_release(&nd_tbl, ndev->nd_parms);
			kfree(ndev);
			return static_cast<struct inet6_dev *>(ERR_PTR(err));
		}
	}
	dev_hold(dev);
	atomic_set(&ndev->refcnt, 1); /* the device's pointer */
	/* A device whose counters file cannot be made still works without it. */
	snmp6_register_dev(ndev);
	ipv6_mc_init_dev(ndev);
	ndev->tstamp = jiffies;
	timer_setup(&ndev->rs_timer, addrconf_rs_timer, 0);
	if (netif_running(dev) && addrconf_link_ready(dev))
		ndev->if_flags |= IF6_READY;
	rcu_assign_pointer(dev->ip6_ptr, ndev);
	/* Every node listens on the interface-local and link-local all-nodes groups, a router on all-routers. */
	{
		struct in6_addr group;

		ipv6_addr_set(&group, __builtin_bswap32(0xff010000), 0, 0, __builtin_bswap32(1));
		ipv6_dev_mc_inc(dev, &group);
		ipv6_addr_set(&group, __builtin_bswap32(0xff020000), 0, 0, __builtin_bswap32(1));
		ipv6_dev_mc_inc(dev, &group);
		if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
			addrconf_all_routers(dev, true);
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
	call_rcu(&idev->rcu, in6_dev_finish_destroy_rcu);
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
	INIT_LIST_HEAD(&ifa->tmp_list);
	/* One reference for the lists, one for the caller. */
	atomic_set(&ifa->refcnt, 2);

	hash = inet6_addr_hash(net, addr);
	unsigned long lflags;
	write_lock_irqsave(&idev->lock, lflags);
	/*
	 * Asked again where the address is linked: an advertisement adds
	 * addresses without the rtnl lock, and one that passed the test above
	 * while the device was being unregistered would otherwise be linked
	 * after the removal's last pass, holding the record and its device.
	 */
	err = idev->dead ? -ENODEV : 0;
	if (!err) {
		SpinLockIrqSave g(addrconf_hash_lock);
		struct inet6_ifaddr *dup;

		hlist_for_each_entry(dup, &inet6_addr_lst[hash], addr_lst) {
			if (net_eq(dev_net(dup->idev->dev), net) && ipv6_addr_equal(&dup->addr, addr) &&
			    dup->idev == idev) {
				err = -EEXIST;
				break;
			}
		}
		if (!err)
			hlist_add_head_rcu(&ifa->addr_lst, &inet6_addr_lst[hash]);
	}
	if (err) {
		write_unlock_irqrestore(&idev->lock, lflags);
		goto out_free;
	}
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
	if (ifa->flags & IFA6F_TEMPORARY) {
		list_add(&ifa->tmp_list, &idev->tempaddr_list);
		in6_ifa_hold(ifa);
	}
	write_unlock_irqrestore(&idev->lock, lflags);

	/*
	 * The local route stays out of the table, and the address unannounced,
	 * until the address may be used: its announcement does both.
	 */
	inet6addr_notifier_call_chain(NETDEV_UP, ifa);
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

namespace {

enum cleanup_prefix_rt_t {
	CLEANUP_PREFIX_RT_NOP,
	CLEANUP_PREFIX_RT_DEL,
	CLEANUP_PREFIX_RT_EXPIRE,
};

/*
 * What the prefix route of a permanent address that goes becomes: kept while
 * another permanent address of the prefix (or one without a prefix route of
 * its own) needs it, expiring with the last learned one, else deleted.
 * Device write lock held.
 */
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires)
{
	struct inet6_ifaddr *ifa;
	struct inet6_dev *idev = ifp->idev;
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;

	*expires = jiffies;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifa == ifp || !ipv6_prefix_equal(&ifa->addr, &ifp->addr, (int)ifp->prefix_len))
			continue;
		if (ifa->flags & (IFA6F_PERMANENT | IFA6F_NOPREFIXROUTE))
			return CLEANUP_PREFIX_RT_NOP;
		action = CLEANUP_PREFIX_RT_EXPIRE;
		spin_lock(&ifa->lock);
		/* A learned address that never ends keeps the route as long as the route's own expiry allows: the latest finite one. */
		unsigned long lval = ifa->valid_lft == 0xffffffffU ? 0x7fffffffUL / HZ : (unsigned long)ifa->valid_lft;
		unsigned long when = ifa->tstamp + lval * HZ;

		if (time_before(*expires, when))
			*expires = when;
		spin_unlock(&ifa->lock);
	}
	return action;
}

void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt)
{
	struct in6_addr pfx;
	struct rt6_info *rt;

	if (ifp->prefix_len >= 128)
		return;
	ipv6_addr_prefix(&pfx, &ifp->addr, (int)ifp->prefix_len);
	rt = addrconf_get_prefix_route(&pfx, (int)ifp->prefix_len, ifp->idev->dev, 0, RT6F_GATEWAY | RT6F_DEFAULT);
	if (!rt)
		return;
	if (del_rt) {
		/* The deletion takes our reference. */
		ip6_del_rt(rt);
		return;
	}
	if (!(rt->rt6i_flags & RT6F_EXPIRES)) {
		rt->dst.expires = expires;
		rt->rt6i_flags |= RT6F_EXPIRES;
	}
	ip6_rt_put(rt);
}

} // namespace

void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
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
		struct inet6_ifaddr *ifpub = nullptr;
		enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
		unsigned long expires = 0;
		bool in_tmp_list = false;

		write_lock_irqsave(&idev->lock, lflags);
		if (ifp->flags & IFA6F_TEMPORARY) {
			in_tmp_list = !list_empty(&ifp->tmp_list);
			list_del_init(&ifp->tmp_list);
			spin_lock(&ifp->lock);
			ifpub = ifp->ifpub;
			ifp->ifpub = nullptr;
			spin_unlock(&ifp->lock);
		}
		if ((ifp->flags & IFA6F_PERMANENT) && !(ifp->flags & IFA6F_NOPREFIXROUTE))
			action = check_cleanup_prefix_route(ifp, &expires);
		list_del_rcu(&ifp->if_list);
		write_unlock_irqrestore(&idev->lock, lflags);
		if (ifpub)
			in6_ifa_put(ifpub);
		if (in_tmp_list)
			in6_ifa_put(ifp); /* the temporary list's; the caller's and the device list's remain */
		/* The announcement takes the local and peer routes and the address's groups away. */
		ipv6_ifa_notify(RTM_DELADDR, ifp);
		inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
		if (action != CLEANUP_PREFIX_RT_NOP)
			cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
		rt6_remove_prefsrc(ifp);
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

int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr)
{
	struct inet6_ifaddr *ifp;
	int found = 0;

	rcu_read_lock();
	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(net, addr)], addr_lst) {
		if (net_eq(dev_net(ifp->idev->dev), net) && ipv6_addr_equal(&ifp->addr, addr) &&
		    (ifp->flags & IFA6F_HOMEADDRESS)) {
			found = 1;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL(ipv6_chk_home_addr);

bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifp;
	bool ret = false;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		unsigned long lflags;

		read_lock_irqsave(&idev->lock, lflags);
		list_for_each_entry(ifp, &idev->addr_list, if_list) {
			ret = ipv6_prefix_equal(addr, &ifp->addr, prefix_len);
			if (ret)
				break;
		}
		read_unlock_irqrestore(&idev->lock, lflags);
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(ipv6_chk_custom_prefix);

namespace {

/* Told of every IPv6 address added (NETDEV_UP) and removed (NETDEV_DOWN). */
constinit ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

} // namespace

int register_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(register_inet6addr_notifier);

int unregister_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(unregister_inet6addr_notifier);

int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}
EXPORT_SYMBOL(inet6addr_notifier_call_chain);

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

int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags)
{
	struct inet6_ifaddr *ifp;

	/*
	 * From the tail, where the lowest source scopes are: from the head a
	 * site-local or IPv4-compatible address (scope field above link) would
	 * end the walk before any link-local address was seen.
	 */
	list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
		if (ifp->scope > IFA6_SCOPE_LINK)
			break;
		if (ifp->scope == IFA6_SCOPE_LINK && !(ifp->flags & banned_flags)) {
			*addr = ifp->addr;
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}

int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	struct inet6_dev *idev;
	int err = -EADDRNOTAVAIL;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		unsigned long lflags;

		read_lock_irqsave(&idev->lock, lflags);
		err = __ipv6_get_lladdr(idev, addr, banned_flags);
		read_unlock_irqrestore(&idev->lock, lflags);
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ipv6_get_lladdr);

/* ---- source address selection ---- */

namespace {

/* The rules in the order they are applied; a larger value is better in each. */
enum {
	IPV6_SADDR_RULE_INIT = 0,
	IPV6_SADDR_RULE_LOCAL,
	IPV6_SADDR_RULE_SCOPE,
	IPV6_SADDR_RULE_PREFERRED,
	IPV6_SADDR_RULE_HOA,
	IPV6_SADDR_RULE_OIF,
	IPV6_SADDR_RULE_LABEL,
	IPV6_SADDR_RULE_PRIVACY,
	IPV6_SADDR_RULE_ORCHID,
	IPV6_SADDR_RULE_PREFIX,
	IPV6_SADDR_RULE_NOT_OPTIMISTIC,
	IPV6_SADDR_RULE_MAX
};

struct ipv6_saddr_score {
	int rule;
	int addr_type;
	struct inet6_ifaddr *ifa;
	unsigned long scorebits;
	int scopedist;
	int matchlen;
};

struct ipv6_saddr_dst {
	const struct in6_addr *addr;
	int ifindex;
	int scope;
	u32 label;
	unsigned int prefs;
};

/* 2001:10::/28, the ORCHID prefix. */
bool ipv6_addr_orchid(const struct in6_addr *a)
{
	return (a->s6_addr32[0] & __builtin_bswap32(0xfffffff0)) == __builtin_bswap32(0x20010010);
}

bool ipv6_use_optimistic_addr(const struct inet6_dev *idev)
{
	return idev && idev->cnf.optimistic_dad && idev->cnf.use_optimistic;
}

/* The value of rule i for a candidate, computed once and kept in its score record. */
int ipv6_get_saddr_eval(struct net *net, struct ipv6_saddr_score *score, const struct ipv6_saddr_dst *dst, int i)
{
	int ret;

	if (i <= score->rule) {
		switch (i) {
		case IPV6_SADDR_RULE_SCOPE:
			return score->scopedist;
		case IPV6_SADDR_RULE_PREFIX:
			return score->matchlen;
		default:
			return (score->scorebits >> i) & 1;
		}
	}

	switch (i) {
	case IPV6_SADDR_RULE_INIT:
		ret = score->ifa != nullptr;
		break;
	case IPV6_SADDR_RULE_LOCAL:
		ret = ipv6_addr_equal(&score->ifa->addr, dst->addr);
		break;
	case IPV6_SADDR_RULE_SCOPE: {
		/* The smallest scope that still reaches the destination; short of it, the largest. */
		int s = __ipv6_addr_src_scope(score->addr_type);

		ret = s >= dst->scope ? -s : s - 128;
		score->scopedist = ret;
		break;
	}
	case IPV6_SADDR_RULE_PREFERRED: {
		u32 banned = IFA6F_DEPRECATED;

		if (!ipv6_use_optimistic_addr(score->ifa->idev))
			banned |= IFA6F_OPTIMISTIC;
		ret = (score->addr_type & (ADDR6T_MAPPED | ADDR6T_COMPATV4 | ADDR6T_LOOPBACK)) ||
		      !(score->ifa->flags & banned);
		break;
	}
	case IPV6_SADDR_RULE_HOA:
		ret = !(score->ifa->flags & IFA6F_HOMEADDRESS) ^ !(dst->prefs & IPV6_PREFER_SRC_COA);
		break;
	case IPV6_SADDR_RULE_OIF:
		ret = !dst->ifindex || dst->ifindex == score->ifa->idev->dev->ifindex;
		break;
	case IPV6_SADDR_RULE_LABEL:
		ret = ipv6_addr_label(net, &score->ifa->addr, score->addr_type, score->ifa->idev->dev->ifindex) ==
		      dst->label;
		break;
	case IPV6_SADDR_RULE_PRIVACY: {
		/* The caller's own choice of temporary or public addresses, else the device's. */
		bool preftmp = (dst->prefs & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC))
				       ? (dst->prefs & IPV6_PREFER_SRC_TMP) != 0
				       : score->ifa->idev->cnf.use_tempaddr >= 2;

		ret = (!(score->ifa->flags & IFA6F_TEMPORARY)) ^ preftmp;
		break;
	}
	case IPV6_SADDR_RULE_ORCHID:
		ret = !(ipv6_addr_orchid(&score->ifa->addr) ^ ipv6_addr_orchid(dst->addr));
		break;
	case IPV6_SADDR_RULE_PREFIX:
		ret = ipv6_addr_diff(&score->ifa->addr, dst->addr);
		if (ret > (int)score->ifa->prefix_len)
			ret = (int)score->ifa->prefix_len;
		score->matchlen = ret;
		break;
	case IPV6_SADDR_RULE_NOT_OPTIMISTIC:
		ret = !(score->ifa->flags & IFA6F_OPTIMISTIC);
		break;
	default:
		ret = 0;
	}
	if (ret)
		score->scorebits |= 1UL << i;
	else
		score->scorebits &= ~(1UL << i);
	score->rule = i;
	return ret;
}

/*
 * Weigh the addresses of idev against the best so far (scores[hiscore_idx]);
 * the winner's record keeps a reference on its address.  The new index of
 * the best.
 */
int __ipv6_dev_get_saddr(struct net *net, const struct ipv6_saddr_dst *dst, struct inet6_dev *idev,
			 struct ipv6_saddr_score *scores, int hiscore_idx)
{
	struct ipv6_saddr_score *score = &scores[1 - hiscore_idx], *hiscore = &scores[hiscore_idx];
	struct inet6_ifaddr *ifp;
	unsigned long lflags;

	read_lock_irqsave(&idev->lock, lflags);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		if ((ifp->flags & IFA6F_TENTATIVE) && !(ifp->flags & IFA6F_OPTIMISTIC))
			continue;
		score->ifa = ifp;
		score->addr_type = __ipv6_addr_type(&ifp->addr);
		if (unlikely(score->addr_type == ADDR6T_ANY || (score->addr_type & ADDR6T_MULTICAST))) {
			printk_ratelimited(KERN_DEBUG "IPv6: ADDRCONF: unspecified / multicast address assigned as unicast address on %s",
					   idev->dev->name);
			continue;
		}
		score->rule = -1;
		score->scorebits = 0;

		for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
			int minihiscore = ipv6_get_saddr_eval(net, hiscore, dst, i);
			int miniscore = ipv6_get_saddr_eval(net, score, dst, i);

			if (minihiscore > miniscore)
				goto next;
			if (minihiscore < miniscore) {
				in6_ifa_hold(score->ifa);
				if (hiscore->ifa)
					in6_ifa_put(hiscore->ifa);
				/* The candidate's record becomes the best; the old best's is reused. */
				struct ipv6_saddr_score *tmp = hiscore;

				hiscore = score;
				score = tmp;
				hiscore_idx = 1 - hiscore_idx;
				/* Its values from here on are computed when compared with the next one. */
				break;
			}
		}
next:;
	}
	read_unlock_irqrestore(&idev->lock, lflags);
	return hiscore_idx;
}

/* The device's own addresses, then its layer-3 master's. */
int ipv6_get_saddr_master(struct net *net, const struct net_device *dst_dev, const struct net_device *master,
			  struct ipv6_saddr_dst *dst, struct ipv6_saddr_score *scores, int hiscore_idx)
{
	struct inet6_dev *idev;

	idev = __in6_dev_get(dst_dev);
	if (idev)
		hiscore_idx = __ipv6_dev_get_saddr(net, dst, idev, scores, hiscore_idx);
	idev = __in6_dev_get(master);
	if (idev)
		hiscore_idx = __ipv6_dev_get_saddr(net, dst, idev, scores, hiscore_idx);
	return hiscore_idx;
}

} // namespace

int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr)
{
	struct ipv6_saddr_score scores[2] = {}, *hiscore;
	struct ipv6_saddr_dst dst;
	struct inet6_dev *idev;
	struct net_device *dev;
	int dst_type;
	bool use_oif_addrs = false;
	int hiscore_idx = 0;
	int ret = 0;

	dst_type = __ipv6_addr_type(daddr);
	dst.addr = daddr;
	dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
	dst.scope = __ipv6_addr_src_scope(dst_type);
	dst.label = ipv6_addr_label(net, daddr, dst_type, dst.ifindex);
	dst.prefs = prefs;

	scores[hiscore_idx].rule = -1;
	scores[hiscore_idx].ifa = nullptr;

	rcu_read_lock();

	/* A link-scope or multicast destination is reached only through its device. */
	if (dst_dev) {
		idev = __in6_dev_get(dst_dev);
		if ((dst_type & ADDR6T_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL ||
		    (idev && idev->cnf.use_oif_addrs_only))
			use_oif_addrs = true;
	}

	if (use_oif_addrs) {
		if (idev)
			hiscore_idx = __ipv6_dev_get_saddr(net, &dst, idev, scores, hiscore_idx);
	} else {
		const struct net_device *master = nullptr;
		int master_idx = 0;

		/* A layer-3 domain's own addresses come first. */
		if (dst_dev) {
			if (netif_is_l3_master(dst_dev)) {
				master = dst_dev;
				master_idx = dst_dev->ifindex;
			} else if (netif_is_l3_slave(dst_dev)) {
				master_idx = l3mdev_master_ifindex_rcu(dst_dev);
				master = master_idx ? dev_get_by_index_rcu(net, master_idx) : nullptr;
			}
		}
		if (master) {
			hiscore_idx = ipv6_get_saddr_master(net, dst_dev, master, &dst, scores, hiscore_idx);
			if (scores[hiscore_idx].ifa)
				goto out;
		}
		for_each_netdev_rcu(net, dev) {
			/* Only the devices of the same layer-3 domain, or of none. */
			if (l3mdev_master_ifindex_rcu(dev) != master_idx)
				continue;
			idev = __in6_dev_get(dev);
			if (!idev)
				continue;
			hiscore_idx = __ipv6_dev_get_saddr(net, &dst, idev, scores, hiscore_idx);
		}
	}

out:
	hiscore = &scores[hiscore_idx];
	if (!hiscore->ifa)
		ret = -EADDRNOTAVAIL;
	else
		*saddr = hiscore->ifa->addr;
	rcu_read_unlock();
	if (hiscore->ifa)
		in6_ifa_put(hiscore->ifa);
	return ret;
}
EXPORT_SYMBOL(ipv6_dev_get_saddr);

/* ---- device configuration ---- */

int __ipv6_isatap_ifid(u8 *eui, __be32 addr)
{
	u32 v = __builtin_bswap32(addr);

	if (!v)
		return -1;
	/* Addresses that are not globally unique clear the universal bit. */
	bool local = (v >> 24) == 0 || (v >> 24) == 10 || (v >> 24) == 127 || (v >> 16) == 0xa9fe ||
		     (v >> 20) == 0xac1 || (v >> 8) == 0xc00002 || (v >> 8) == 0xc05863 || (v >> 16) == 0xc0a8 ||
		     (v >> 17) == (0xc612 >> 1) || (v >> 28) == 0xe || v == 0xffffffffU;

	eui[0] = local ? 0x00 : 0x02;
	eui[1] = 0;
	eui[2] = 0x5E;
	eui[3] = 0xFE;
	memcpy(eui + 4, &addr, 4);
	return 0;
}
EXPORT_SYMBOL(__ipv6_isatap_ifid);

namespace {

/* Link types that carry an interface identifier in their address. */
enum : unsigned short {
	LINK_ARCNET = 7,
	LINK_IEEE1394 = 24,
	LINK_INFINIBAND = 32,
	LINK_TUNNEL6 = 769,
	LINK_FDDI = 774,
	LINK_SIT = 776,
	LINK_IPGRE = 778,
	LINK_6LOWPAN = 825,
};

/* EUI-64 from a 48-bit address: FF FE in the middle, the universal bit inverted; or the device's own id there. */
int addrconf_ifid_eui48(u8 *eui, const u8 *addr, unsigned short dev_id)
{
	memcpy(eui, addr, 3);
	memcpy(eui + 5, addr + 3, 3);
	if (dev_id) {
		eui[3] = (u8)(dev_id >> 8);
		eui[4] = (u8)dev_id;
	} else {
		eui[3] = 0xFF;
		eui[4] = 0xFE;
		eui[0] ^= 2;
	}
	return 0;
}

} // namespace

int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case LINK_FDDI:
		if (dev->addr_len != ETH_ALEN)
			return -1;
		return addrconf_ifid_eui48(eui, dev->dev_addr, dev->dev_id);
	case LINK_ARCNET:
		if (dev->addr_len != 1)
			return -1;
		memset(eui, 0, 7);
		eui[7] = dev->dev_addr[0];
		return 0;
	case LINK_INFINIBAND:
		if (dev->addr_len != 20)
			return -1;
		memcpy(eui, dev->dev_addr + 12, 8);
		eui[0] |= 2;
		return 0;
	case LINK_IEEE1394:
	case LINK_6LOWPAN:
		if (dev->addr_len != (dev->type == LINK_IEEE1394 ? 16 : 8))
			return -1;
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	case LINK_SIT:
		if (!(dev->priv_flags & IFF_ISATAP))
			return -1;
		[[fallthrough]];
	case LINK_IPGRE: {
		__be32 v4;

		memcpy(&v4, dev->dev_addr, 4);
		return __ipv6_isatap_ifid(eui, v4);
	}
	case LINK_TUNNEL6:
		return addrconf_ifid_eui48(eui, dev->perm_addr, 0);
	default:
		return -1;
	}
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
	rt_genid_bump_ipv6(dev_net(idev->dev));
	/* Its announcement puts its local route into the table. */
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	in6_ifa_put(ifp);
}

void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags)
{
	struct net *net = dev_net(idev->dev);

	flags |= IFA6F_PERMANENT;
	if (idev->cnf.optimistic_dad && !net->ipv6.devconf_all->forwarding)
		flags |= IFA6F_OPTIMISTIC;
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, 64, IFA6_SCOPE_LINK, flags, 0xffffffffU,
						 0xffffffffU);

	if (IS_ERR(ifp))
		return;
	addrconf_dad_start(ifp);
	in6_ifa_put(ifp);
}

/*
 * The link-local address of a device, by its generation mode. prefix_route: a
 * device whose identifier cannot be made still gets the fe80::/64 route.
 */
void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route)
{
	struct in6_addr addr;

	ipv6_addr_set(&addr, __builtin_bswap32(0xFE800000), 0, 0, 0);
	switch (idev->addr_gen_mode) {
	case IN6_ADDR_GEN_MODE_RANDOM:
		if (!idev->cnf.stable_secret.initialized) {
			get_random_bytes(&idev->cnf.stable_secret.secret, sizeof(struct in6_addr));
			idev->cnf.stable_secret.initialized = true;
		}
		[[fallthrough]];
	case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
		if (!ipv6_generate_stable_address(&addr, 0, idev))
			addrconf_add_linklocal(idev, &addr, IFA6F_STABLE_PRIVACY);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, idev->dev, 0, 0);
		break;
	case IN6_ADDR_GEN_MODE_EUI64:
		if (ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) == 0)
			addrconf_add_linklocal(idev, &addr, 0);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, idev->dev, 0, 0);
		break;
	default:
		break;
	}
}

/* ff00::/8 on the device: multicast leaves through it. */
void addrconf_add_mroute(struct net_device *dev)
{
	struct in6_addr mc;

	ipv6_addr_set(&mc, __builtin_bswap32(0xFF000000), 0, 0, 0);
	addrconf_prefix_route(&mc, 8, dev, 0, 0);
}

/* The device's IPv6 record (made if needed) and its multicast route: the record, or -ENOBUFS or -EACCES. */
struct inet6_dev *addrconf_add_dev(struct net_device *dev)
{
	struct inet6_dev *idev;

	ASSERT_RTNL();
	idev = ipv6_find_idev(dev);
	if (!idev)
		return static_cast<struct inet6_dev *>(ERR_PTR(-ENOBUFS));
	/* A device with IPv6 switched off stays without addresses and routes until it is switched on. */
	if (idev->cnf.disable_ipv6)
		return static_cast<struct inet6_dev *>(ERR_PTR(-EACCES));
	if (!(dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev))
		addrconf_add_mroute(dev);
	return idev;
}

void addrconf_permanent_addr(struct inet6_dev *idev);
void addrconf_dad_kick(struct inet6_ifaddr *ifp);

/* Addresses whose probes began while the device was not ready are probed now. */
void addrconf_dad_run(struct inet6_dev *idev)
{
	struct inet6_ifaddr *ifp;
	unsigned long lflags;

	read_lock_irqsave(&idev->lock, lflags);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if ((ifp->flags & IFA6F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)
			addrconf_dad_kick(ifp);
		spin_unlock(&ifp->lock);
	}
	read_unlock_irqrestore(&idev->lock, lflags);
}

/* The first address of idev that pick() chooses, held, or none; found under the device's read lock. */
template <typename Pick> struct inet6_ifaddr *addrconf_hold_addr(struct inet6_dev *idev, Pick pick)
{
	struct inet6_ifaddr *ifp = nullptr, *it;
	unsigned long lflags;

	read_lock_irqsave(&idev->lock, lflags);
	list_for_each_entry(it, &idev->addr_list, if_list) {
		if (pick(it)) {
			ifp = it;
			in6_ifa_hold(ifp);
			break;
		}
	}
	read_unlock_irqrestore(&idev->lock, lflags);
	return ifp;
}

/*
 * The local routes of other devices' usable addresses go through the loopback
 * device: those that left the table while it was down are made again.
 */
void addrconf_loopback_local_routes(struct net_device *lo)
{
	struct net_device *dev;

	for_each_netdev(dev_net(lo), dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (!strcmp(dev->name, lo->name) || !idev)
			continue;
		/* Routes are made outside the device lock; the address is found again by its position. */
		for (unsigned int pos = 0;; pos++) {
			unsigned int n = 0;
			struct inet6_ifaddr *ifp = addrconf_hold_addr(idev, [&](struct inet6_ifaddr *) { return n++ == pos; });

			if (!ifp)
				break;
			if (!(ifp->flags & (IFA6F_DADFAILED | IFA6F_TENTATIVE)) && !(ifp->rt && ifp->rt->rt6i_node)) {
				struct rt6_info *rt = addrconf_dst_alloc(idev, &ifp->addr, false);

				if (!IS_ERR(rt)) {
					struct rt6_info *prev = ifp->rt;

					ifp->rt = rt;
					if (prev)
						ip6_rt_put(prev);
					ip6_ins_rt(rt);
				}
			}
			in6_ifa_put(ifp);
		}
	}
}

void addrconf_init_loopback(struct net_device *dev)
{
	struct inet6_dev *idev = ipv6_find_idev(dev);
	struct in6_addr addr;

	if (!idev) {
		pr_debug("IPv6: %s: add_dev failed\n", "init_loopback");
		return;
	}
	ipv6_mc_up(idev);
	ipv6_addr_set(&addr, 0, 0, 0, __builtin_bswap32(1));
	add_addr(idev, &addr, 128, IFA6_SCOPE_HOST);
	addrconf_loopback_local_routes(dev);
}

void addrconf_gre_config(struct net_device *dev)
{
	struct inet6_dev *idev = ipv6_find_idev(dev);

	if (!idev) {
		pr_debug("IPv6: %s: add_dev failed\n", "addrconf_gre_config");
		return;
	}
	ipv6_mc_up(idev);
	addrconf_addr_gen(idev, true);
	if (dev->flags & IFF_POINTOPOINT)
		addrconf_add_mroute(dev);
}

/* The addresses a device gets when its link is ready, by its hardware type. */
void addrconf_dev_config(struct net_device *dev)
{
	struct inet6_dev *idev;
	struct in6_addr addr;

	switch (dev->type) {
	case ARPHRD_LOOPBACK:
		addrconf_init_loopback(dev);
		return;
	case 778: /* GRE */
		addrconf_gre_config(dev);
		return;
	case ARPHRD_ETHER:
	case 7:	    /* ARCnet */
	case 24:    /* IEEE 1394 */
	case 32:    /* InfiniBand */
	case 769:   /* IPv6 in IPv6 */
	case 774:   /* FDDI */
	case 825:   /* 6LoWPAN */
	case 65534: /* no hardware header */
		break;
	default:
		/*
		 * No link-local address, but the record and the multicast route:
		 * a multicast router's register device receives the packets it
		 * unwraps through that route.
		 */
		addrconf_add_dev(dev);
		return;
	}
	idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return;
	/* Without a hardware address there is no identifier to derive: a random one is kept. */
	if (dev->type == 65534 && idev->addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
		idev->addr_gen_mode = IN6_ADDR_GEN_MODE_RANDOM;
	ipv6_addr_set(&addr, __builtin_bswap32(0xFE800000), 0, 0, 0);
	/* The link-local route of the link (its multicast route is there already), then the address. */
	addrconf_prefix_route(&addr, 64, dev, 0, 0);
	/* The groups joined while the device was down are announced now. */
	ipv6_mc_up(idev);
	addrconf_addr_gen(idev, false);
}

void addrconf_del_dad_work(struct inet6_ifaddr *ifp);

/* What survives a down with keep_addr_on_down: permanent addresses beyond the link. */
bool addrconf_addr_kept(const struct inet6_ifaddr *ifp)
{
	return (ifp->flags & IFA6F_PERMANENT) && !(ipv6_addr_type(&ifp->addr) & (ADDR6T_LINKLOCAL | ADDR6T_LOOPBACK));
}

/*
 * The kept addresses of a device going down: back to before their probes,
 * tentative again unless they never probe, out of the routing table and
 * their groups.
 */
void addrconf_keep_addrs_down(struct inet6_dev *idev)
{
	for (;;) {
		struct inet6_ifaddr *ifp = addrconf_hold_addr(idev, [&](struct inet6_ifaddr *it) { return !it->kept_down; });

		if (!ifp)
			break;
		addrconf_del_dad_work(ifp);
		{
			SpinLockIrqSave g(ifp->lock);

			ifp->kept_down = true;
			ifp->state = INET6_IFADDR_STATE_PREDAD;
			if (!(ifp->flags & IFA6F_NODAD))
				ifp->flags |= IFA6F_TENTATIVE;
		}
		if (ifp->rt && ifp->rt->rt6i_node) {
			dst_hold(&ifp->rt->dst);
			ip6_del_rt(ifp->rt);
		}
		if (idev->cnf.forwarding)
			addrconf_leave_anycast(ifp);
		if (ifp->solicit_joined) {
			ifp->solicit_joined = false;
			addrconf_leave_solict(idev, &ifp->addr);
		}
		in6_ifa_put(ifp);
	}
}

/* Kept addresses at up: their routes back, then duplicate address detection again. */
void addrconf_permanent_addr(struct inet6_dev *idev)
{
	for (;;) {
		struct inet6_ifaddr *ifp = addrconf_hold_addr(idev, [&](struct inet6_ifaddr *it) { return it->kept_down; });

		if (!ifp)
			break;
		ifp->kept_down = false;
		if (!ifp->rt || !ifp->rt->rt6i_node) {
			struct rt6_info *rt = addrconf_dst_alloc(idev, &ifp->addr, false);

			/* Inserted when the address is announced again, after its probes. */
			if (IS_ERR(rt)) {
				pr_info_ratelimited("IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n",
						    idev->dev->name, &ifp->addr);
				ipv6_del_addr(ifp);
				continue;
			}
			struct rt6_info *prev = ifp->rt;

			ifp->rt = rt;
			if (prev)
				ip6_rt_put(prev);
		}
		if (!(ifp->flags & IFA6F_NOPREFIXROUTE))
			addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, idev->dev, 0, 0);
		addrconf_dad_start(ifp);
		in6_ifa_put(ifp);
	}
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
	/* Going down (not away), permanent global addresses may stay, to be probed again at the next up. */
	int keep_setting = net->ipv6.devconf_all->keep_addr_on_down ? net->ipv6.devconf_all->keep_addr_on_down
								  : idev->cnf.keep_addr_on_down;
	bool keep_addr = !unregister && keep_setting > 0 && !idev->cnf.disable_ipv6;

	for (;;) {
		struct inet6_ifaddr *ifp = addrconf_hold_addr(
			idev, [&](struct inet6_ifaddr *it) { return !(keep_addr && addrconf_addr_kept(it)); });

		if (!ifp)
			break;
		ipv6_del_addr(ifp);
	}
	if (keep_addr)
		addrconf_keep_addrs_down(idev);
	if (unregister)
		ipv6_mc_destroy_dev(idev);
	else
		ipv6_mc_down(idev);
	if (unregister) {
		idev->dead = 1;
		RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
		/* Waits for the writers of its files: none of them takes the rtnl lock. */
		addrconf_sysctl_unregister(idev);
		snmp6_unregister_dev(idev);
		neigh_parms_release(&nd_tbl, idev->nd_parms);
		idev->nd_parms = nullptr;
		in6_dev_put(idev);
	}
}

/* ---- duplicate address detection ---- */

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
	/* The announcement makes the address's routes usable. */
	ipv6_ifa_notify(RTM_NEWADDR, ifp);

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
		rt_genid_bump_ipv6(net);
	/* Its successor is planned before it deprecates. */
	if (ifp->flags & IFA6F_TEMPORARY)
		addrconf_verify_rtnl();
}

/* Consumes the caller's reference. */
void addrconf_dad_stop(struct inet6_ifaddr *ifp, bool dad_failed)
{
	bool keep;

	if (ifp->flags & IFA6F_TEMPORARY) {
		struct inet6_ifaddr *ifpub;

		{
			SpinLockIrqSave g(ifp->lock);

			if (dad_failed)
				ifp->flags |= IFA6F_DADFAILED;
			ifpub = ifp->ifpub;
			if (ifpub)
				in6_ifa_hold(ifpub);
		}
		/* A temporary address is replaced, with another identifier if this one was taken. */
		if (ifpub) {
			ipv6_create_tempaddr(ifpub, ifp);
			in6_ifa_put(ifpub);
		}
		ipv6_del_addr(ifp);
		return;
	}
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
			ipv6_ifa_notify(0, ifp);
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
	/*
	 * The count is a byte: a larger setting is its most, not its low byte
	 * (256 would probe not at all), and a negative one none.
	 */
	int transmits = idev->cnf.dad_transmits;

	ifp->dad_probes = (u8)(transmits < 0 ? 0 : transmits > 255 ? 255 : transmits);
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
		/*
		 * An optimistic address is used while it is probed: its local
		 * route goes in now, and it is announced at once if it may be a
		 * source.
		 */
		bool optimistic = (ifp->flags & IFA6F_OPTIMISTIC) != 0;
		bool announce = optimistic && idev->cnf.optimistic_dad && idev->cnf.use_optimistic;

		addrconf_dad_kick(ifp);
		spin_unlock(&ifp->lock);
		read_unlock_irqrestore(&idev->lock, lflags);
		if (optimistic && ifp->rt && !ifp->rt->rt6i_node)
			ip6_ins_rt(ifp->rt);
		if (announce)
			ipv6_ifa_notify(RTM_NEWADDR, ifp);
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

/* The per-device counters file and both settings directories, again under the device's new name. */
int addrconf_rename_dev(struct inet6_dev *idev)
{
	snmp6_unregister_dev(idev);
	addrconf_sysctl_unregister(idev);
	int err = addrconf_sysctl_register(idev);

	if (err)
		return err;
	err = snmp6_register_dev(idev);
	if (err)
		addrconf_sysctl_unregister(idev);
	return err;
}

int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct inet6_dev *idev = __in6_dev_get(dev);
	bool run_pending = false;
	unsigned long lflags;
	int err;

	switch (event) {
	case NETDEV_REGISTER:
		/* A device named like a namespace-wide directory simply has no IPv6. */
		if (!idev && dev->mtu >= IPV6_MIN_MTU && !addrconf_reserved_name(dev->name)) {
			idev = ipv6_add_dev(dev);
			if (IS_ERR(idev))
				return notifier_from_errno((int)PTR_ERR(idev));
		}
		break;
	case NETDEV_CHANGEMTU:
		/*
		 * An MTU below the IPv6 minimum takes the device out of IPv6. The
		 * namespace's loopback device keeps its record: the special
		 * routes and the entries of departing devices move to it.
		 */
		if (dev->mtu < IPV6_MIN_MTU) {
			addrconf_ifdown(dev, dev != dev_net(dev)->loopback_dev);
			break;
		}
		if (idev) {
			/* Routes with an MTU of their own follow the link; they compare against the old mtu6. */
			rt6_mtu_change(dev, dev->mtu);
			idev->cnf.mtu6 = (int)dev->mtu;
			break;
		}
		/* Back above the minimum: the record again and, on a ready link, its addresses. */
		idev = ipv6_add_dev(dev);
		if (IS_ERR(idev) || !(idev->if_flags & IF6_READY))
			break;
		run_pending = true;
		[[fallthrough]];
	case NETDEV_UP:
	case NETDEV_CHANGE:
		/* A bond's slave speaks through its master; a device with IPv6 switched off stays without it. */
		if (dev->flags & IFF_SLAVE)
			break;
		if (idev && idev->cnf.disable_ipv6)
			break;
		if (event == NETDEV_UP) {
			if (idev)
				addrconf_permanent_addr(idev);
			if (!addrconf_link_ready(dev)) {
				/* The carrier's arrival (a change event) configures it. */
				pr_info("IPv6: ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
				break;
			}
			if (!idev && dev->mtu >= IPV6_MIN_MTU) {
				idev = ipv6_add_dev(dev);
				if (IS_ERR(idev))
					idev = nullptr;
			}
			if (idev) {
				write_lock_irqsave(&idev->lock, lflags);
				idev->if_flags |= IF6_READY;
				write_unlock_irqrestore(&idev->lock, lflags);
				run_pending = true;
			}
		} else if (event == NETDEV_CHANGE) {
			if (!addrconf_link_ready(dev))
				break;
			if (idev && (idev->if_flags & IF6_READY)) {
				/* Already configured: the reports of its groups go out again. */
				ipv6_mc_up(idev);
				break;
			}
			if (idev) {
				write_lock_irqsave(&idev->lock, lflags);
				idev->if_flags |= IF6_READY;
				write_unlock_irqrestore(&idev->lock, lflags);
			}
			pr_info("IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
			run_pending = true;
		}
		addrconf_dev_config(dev);
		idev = __in6_dev_get(dev);
		if (!idev)
			break;
		/* Addresses whose probes waited for the link are probed now. */
		if (run_pending)
			addrconf_dad_run(idev);
		if (dev->mtu != (unsigned int)idev->cnf.mtu6 && dev->mtu >= IPV6_MIN_MTU) {
			rt6_mtu_change(dev, dev->mtu);
			idev->cnf.mtu6 = (int)dev->mtu;
		}
		idev->tstamp = jiffies;
		inet6_ifinfo_notify(RTM_NEWLINK, idev);
		if (dev->mtu < IPV6_MIN_MTU)
			addrconf_ifdown(dev, dev != dev_net(dev)->loopback_dev);
		break;
	case NETDEV_DOWN:
		addrconf_ifdown(dev, false);
		break;
	case NETDEV_UNREGISTER:
		addrconf_ifdown(dev, true);
		break;
	case NETDEV_CHANGENAME:
		if (idev) {
			/* A name the directories cannot take (a reserved one among them) refuses the change. */
			err = addrconf_rename_dev(idev);
			if (err)
				return notifier_from_errno(err);
		}
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		if (idev)
			ipv6_mc_unmap(idev);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		if (idev)
			ipv6_mc_remap(idev);
		break;
	case NETDEV_CHANGEUPPER: {
		const auto *info = static_cast<const struct netdev_notifier_changeupper_info *>(ptr);

		/* Joining or leaving a layer-3 domain: the addresses are made again in their new tables. */
		if (info->upper_dev && netif_is_l3_master(info->upper_dev))
			addrconf_ifdown(dev, false);
		break;
	}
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
	if (ifp->flags & IFA6F_STABLE_PRIVACY) {
		/* Another identifier from the same secret and prefix, a little later, a few times at most. */
		struct net *net = dev_net(idev->dev);
		struct in6_addr new_addr;
		u32 plen, flags, valid_lft, prefered_lft;
		int scope;
		u8 retries;

		{
			SpinLockIrqSave g(ifp->lock);

			retries = (u8)(ifp->stable_privacy_retry + 1);
			new_addr = ifp->addr;
			plen = ifp->prefix_len;
			scope = ifp->scope;
			flags = ifp->flags;
			valid_lft = ifp->valid_lft;
			prefered_lft = ifp->prefered_lft;
		}
		if (retries > net->ipv6.sysctl_idgen_retries) {
			pr_info_ratelimited("IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n",
					    idev->dev->name);
		} else if (!ipv6_generate_stable_address(&new_addr, retries, idev) &&
			   !(idev->cnf.max_addresses && ipv6_count_addresses(idev) >= idev->cnf.max_addresses)) {
			pr_info_ratelimited("IPv6: %s: generating new stable privacy address because of DAD conflict\n",
					    idev->dev->name);
			struct inet6_ifaddr *ifp2 = ipv6_add_addr(idev, &new_addr, nullptr, (int)plen, scope, flags,
								  valid_lft, prefered_lft);

			if (!IS_ERR(ifp2)) {
				{
					SpinLockIrqSave g(ifp2->lock);
					ifp2->stable_privacy_retry = retries;
					ifp2->state = INET6_IFADDR_STATE_PREDAD;
				}
				addrconf_mod_dad_work(ifp2, (unsigned long)net->ipv6.sysctl_idgen_delay);
				in6_ifa_put(ifp2);
			}
		}
	}
	bool removed;

	{
		SpinLockIrqSave g(ifp->lock);

		/*
		 * The removal may have marked the address dead since the state was
		 * read above (it runs under the rtnl lock, this does not): dead is
		 * final, and the work must not take a removed address through the
		 * abort path a second time.
		 */
		removed = ifp->state == INET6_IFADDR_STATE_DEAD;
		if (!removed)
			ifp->state = INET6_IFADDR_STATE_ERRDAD;
	}
	if (!removed)
		addrconf_mod_dad_work(ifp, 0);
	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(addrconf_dad_failure);

bool ipv6_accept_ra(const struct inet6_dev *idev)
{
	return ipv6_accept_ra_cnf(idev);
}
EXPORT_SYMBOL(ipv6_accept_ra);

/* ---- temporary and stable-privacy identifiers ---- */

namespace {

/* Identifiers no host may take: all zero, the ISATAP-like 0200:5EFF:FE.., and the subnet anycast ones. */
bool ipv6_reserved_interfaceid(const u8 *id)
{
	static constexpr u8 zero[8] = {};

	if (!memcmp(id, zero, 8))
		return true;
	if (id[0] == 0x02 && id[1] == 0x00 && id[2] == 0x5e && id[3] == 0xff && (id[4] == 0xfe || id[4] == 0xff))
		return true;
	if (id[0] == 0xfd && id[1] == 0xff && id[2] == 0xff && id[3] == 0xff && id[4] == 0xff && id[5] == 0xff &&
	    id[6] == 0xff && id[7] >= 0x80)
		return true;
	return false;
}

constinit DEFINE_SPINLOCK(stable_addr_lock);

/* Seconds before a temporary address deprecates that its successor needs to pass DAD. */
u32 tempaddr_regen_advance(const struct inet6_dev *idev)
{
	return (u32)((long)idev->cnf.regen_max_retry * idev->cnf.dad_transmits *
		     (long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) / HZ);
}

} // namespace

void ipv6_regen_rndid(struct inet6_dev *idev)
{
	u8 *id = idev->rndid;

	for (;;) {
		get_random_bytes(id, 8);
		id[0] &= ~0x02; /* a locally made identifier */
		if (id[0] == 0xfd && id[1] == 0xff && id[2] == 0xff && id[3] == 0xff && id[4] == 0xff &&
		    id[5] == 0xff && id[6] == 0xff && id[7] >= 0x80)
			continue;
		if (id[0] == 0 && id[1] == 0 &&
		    ((id[2] == 0x5e && id[3] == 0xfe) || !(id[2] | id[3] | id[4] | id[5] | id[6] | id[7])))
			continue;
		break;
	}
}
EXPORT_SYMBOL(ipv6_regen_rndid);

int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count, const struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);
	const struct in6_addr *secret;
	union {
		char block[SHA1_BLOCK_SIZE];
		struct {
			struct in6_addr secret;
			u8 prefix[8];
			u8 hwaddr[32];
			u8 dad_count;
		} __attribute__((packed));
	} data;
	u32 digest[SHA1_DIGEST_SIZE / 4];
	u32 workspace[SHA_WORKSPACE_WORDS];
	u8 id[8];

	if (idev->cnf.stable_secret.initialized)
		secret = &idev->cnf.stable_secret.secret;
	else if (net->ipv6.devconf_dflt->stable_secret.initialized)
		secret = &net->ipv6.devconf_dflt->stable_secret.secret;
	else
		return -1;
	SpinLockIrqSave g(stable_addr_lock);
	for (;;) {
		memset(&data, 0, sizeof(data));
		data.secret = *secret;
		memcpy(data.prefix, address->s6_addr, 8);
		memcpy(data.hwaddr, idev->dev->perm_addr, idev->dev->addr_len < sizeof(data.hwaddr) ? idev->dev->addr_len : sizeof(data.hwaddr));
		data.dad_count = dad_count;
		digest[0] = SHA1_H0;
		digest[1] = SHA1_H1;
		digest[2] = SHA1_H2;
		digest[3] = SHA1_H3;
		digest[4] = SHA1_H4;
		/* One transform of the block as it stands: no end-of-message padding. */
		sha_transform(digest, data.block, workspace);
		memcpy(id, &digest[0], 4);
		memcpy(id + 4, &digest[1], 4);
		if (!ipv6_reserved_interfaceid(id))
			break;
		dad_count++;
		if (dad_count > net->ipv6.sysctl_idgen_retries)
			return -1;
	}
	memcpy(address->s6_addr + 8, id, 8);
	return 0;
}
EXPORT_SYMBOL(ipv6_generate_stable_address);

int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift)
{
	struct inet6_dev *idev = ifp->idev;
	struct in6_addr addr;
	u8 tried[8];
	bool have_tried = false;
	unsigned long lflags, tmp_tstamp;
	u32 valid, preferred, regen_advance, plen;

	if (ift) {
		memcpy(tried, ift->addr.s6_addr + 8, 8);
		have_tried = true;
	}
retry:
	write_lock_irqsave(&idev->lock, lflags);
	if (idev->cnf.use_tempaddr <= 0) {
		write_unlock_irqrestore(&idev->lock, lflags);
		pr_info("IPv6: %s: use_tempaddr is disabled\n", __func__);
		return -1;
	}
	spin_lock(&ifp->lock);
	/* A public address that is gone has no more temporary addresses. */
	if (ifp->state == INET6_IFADDR_STATE_DEAD) {
		spin_unlock(&ifp->lock);
		write_unlock_irqrestore(&idev->lock, lflags);
		return -1;
	}
	if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
		idev->cnf.use_tempaddr = -1;
		spin_unlock(&ifp->lock);
		write_unlock_irqrestore(&idev->lock, lflags);
		pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n", __func__);
		return -1;
	}
	memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
	if (have_tried && !memcmp(tried, idev->rndid, 8))
		ipv6_regen_rndid(idev);
	memcpy(addr.s6_addr + 8, idev->rndid, 8);

	regen_advance = tempaddr_regen_advance(idev);
	u32 max_desync = (u32)idev->cnf.max_desync_factor;

	if ((u32)idev->cnf.temp_prefered_lft - regen_advance < max_desync)
		max_desync = (u32)idev->cnf.temp_prefered_lft - regen_advance;
	if (idev->desync_factor > max_desync)
		idev->desync_factor = max_desync ? get_random_u32() % max_desync : 0;

	u32 age = (u32)((jiffies - ifp->tstamp) / HZ);

	valid = min(ifp->valid_lft, (u32)idev->cnf.temp_valid_lft + age);
	preferred = min(ifp->prefered_lft, (u32)idev->cnf.temp_prefered_lft + age - idev->desync_factor);
	plen = ifp->prefix_len;
	tmp_tstamp = ifp->tstamp;
	u32 flags = IFA6F_TEMPORARY | (ifp->flags & IFA6F_OPTIMISTIC);

	spin_unlock(&ifp->lock);
	write_unlock_irqrestore(&idev->lock, lflags);

	/* No temporary address that would have to be replaced before it could be used. */
	age = (u32)((jiffies - tmp_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ);
	if (preferred <= regen_advance + age)
		return -1;
	struct inet6_ifaddr *ift2 = ipv6_add_addr(idev, &addr, nullptr, (int)plen, ipv6_addr_scope(&addr), flags,
						  valid, preferred);

	if (IS_ERR(ift2)) {
		pr_info("IPv6: %s: retry temporary address regeneration\n", __func__);
		memcpy(tried, addr.s6_addr + 8, 8);
		have_tried = true;
		goto retry;
	}
	in6_ifa_hold(ifp);
	{
		SpinLockIrqSave g(ift2->lock);

		ift2->ifpub = ifp;
		ift2->cstamp = jiffies;
		ift2->tstamp = tmp_tstamp;
	}
	addrconf_dad_start(ift2);
	in6_ifa_put(ift2);
	return 0;
}
EXPORT_SYMBOL(ipv6_create_tempaddr);

namespace {

/* The temporary addresses of a public address follow its new lifetimes; with create (or none yet) one more. */
void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft,
		      bool create, unsigned long now)
{
	struct inet6_ifaddr *ift;
	unsigned long lflags;

	read_lock_irqsave(&idev->lock, lflags);
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
		if (ift->ifpub != ifp)
			continue;
		long age = (long)addrconf_age_secs(now, ift->cstamp, 0);
		long max_valid = (long)idev->cnf.temp_valid_lft - age;
		long max_prefered = (long)idev->cnf.temp_prefered_lft - (long)idev->desync_factor - age;

		if (max_valid < 0)
			max_valid = 0;
		if (max_prefered < 0)
			max_prefered = 0;
		if (valid_lft > (u64)max_valid)
			valid_lft = (u32)max_valid;
		if (prefered_lft > (u64)max_prefered)
			prefered_lft = (u32)max_prefered;
		u32 flags;
		{
			SpinLockIrqSave g(ift->lock);

			flags = ift->flags;
			ift->valid_lft = valid_lft;
			ift->prefered_lft = prefered_lft;
			ift->tstamp = now;
			if (prefered_lft > 0)
				ift->flags &= ~IFA6F_DEPRECATED;
		}
		if (!(flags & IFA6F_TENTATIVE))
			ipv6_ifa_notify(0, ift);
	}
	bool make = (create || list_empty(&idev->tempaddr_list)) && idev->cnf.use_tempaddr > 0;

	read_unlock_irqrestore(&idev->lock, lflags);
	if (make)
		ipv6_create_tempaddr(ifp, nullptr);
}

} // namespace

/* ---- address lifetimes ---- */

void addrconf_verify_rtnl(void)
{
	unsigned long now = jiffies, next, next_sec, next_sched;

	ASSERT_RTNL();
	next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
	cancel_delayed_work(&addr_chk_work);
	for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
restart:
		struct inet6_ifaddr *act = nullptr, *pub = nullptr;
		enum { none, del, deprecated, regen } what = none;

		rcu_read_lock_bh();
		struct inet6_ifaddr *ifp;

		hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[i], addr_lst) {
			if ((ifp->flags & IFA6F_PERMANENT) && ifp->prefered_lft == 0xffffffffU)
				continue;
			struct inet6_dev *idev = ifp->idev;
			unsigned long lflags;

			spin_lock_irqsave(&ifp->lock, lflags);
			unsigned long age = addrconf_age_secs(now, ifp->tstamp, ADDRCONF_TIMER_FUZZ_MINUS);

			if (ifp->state == INET6_IFADDR_STATE_DEAD) {
				spin_unlock_irqrestore(&ifp->lock, lflags);
				continue;
			}
			if (ifp->valid_lft != 0xffffffffU && age >= ifp->valid_lft) {
				what = del;
			} else if (ifp->prefered_lft == 0xffffffffU) {
				/* nothing to plan */
			} else if (age >= ifp->prefered_lft) {
				if (ifp->valid_lft != 0xffffffffU &&
				    time_before(ifp->tstamp + (unsigned long)ifp->valid_lft * HZ, next))
					next = ifp->tstamp + (unsigned long)ifp->valid_lft * HZ;
				if (!(ifp->flags & IFA6F_DEPRECATED)) {
					ifp->flags |= IFA6F_DEPRECATED;
					what = deprecated;
				}
			} else if ((ifp->flags & IFA6F_TEMPORARY) && !(ifp->flags & IFA6F_TENTATIVE)) {
				u32 regen_advance = tempaddr_regen_advance(idev);

				if (age + regen_advance >= ifp->prefered_lft) {
					unsigned long when = ifp->tstamp + (unsigned long)ifp->prefered_lft * HZ;

					if (time_before(when, next))
						next = when;
					if (!ifp->regen_count && ifp->ifpub) {
						ifp->regen_count = 1;
						pub = ifp->ifpub;
						in6_ifa_hold(pub);
						what = regen;
					}
				} else {
					unsigned long when =
						ifp->tstamp + (unsigned long)(ifp->prefered_lft - regen_advance) * HZ;

					if (time_before(when, next))
						next = when;
				}
			} else {
				unsigned long when = ifp->tstamp + (unsigned long)ifp->prefered_lft * HZ;

				if (time_before(when, next))
					next = when;
			}
			if (what != none) {
				in6_ifa_hold(ifp);
				act = ifp;
			}
			spin_unlock_irqrestore(&ifp->lock, lflags);
			if (act)
				break;
		}
		rcu_read_unlock_bh();
		if (!act)
			continue;
		switch (what) {
		case del:
			ipv6_del_addr(act); /* takes the reference held here */
			act = nullptr;
			break;
		case deprecated:
			ipv6_ifa_notify(0, act);
			break;
		case regen:
			{
				SpinLockIrqSave g(pub->lock);
				pub->regen_count = 0;
			}
			ipv6_create_tempaddr(pub, act);
			in6_ifa_put(pub);
			break;
		default:
			break;
		}
		if (act)
			in6_ifa_put(act);
		now = jiffies;
		goto restart;
	}
	next_sec = round_jiffies_up(next);
	next_sched = next;
	/* Whole seconds when that costs little, so that checks of many addresses fall together. */
	if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
		next_sched = next_sec;
	if (time_before(next_sched, jiffies + ADDRCONF_TIMER_FUZZ_MAX))
		next_sched = jiffies + ADDRCONF_TIMER_FUZZ_MAX;
	mod_delayed_work(addrconf_wq, &addr_chk_work, next_sched - now);
}
EXPORT_SYMBOL(addrconf_verify_rtnl);

namespace {

void addrconf_verify_work(struct work_struct *)
{
	RtnlGuard rtnl;
	addrconf_verify_rtnl();
}

} // namespace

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
	unsigned long now = jiffies;

	if (!ifp && valid_lft) {
		/* Used at once while DAD runs, where the router can reach us without soliciting first. */
		if (in6_dev->cnf.optimistic_dad && !net->ipv6.devconf_all->forwarding && sllao)
			addr_flags |= IFA6F_OPTIMISTIC;
		if (in6_dev->cnf.max_addresses && ipv6_count_addresses(in6_dev) >= in6_dev->cnf.max_addresses)
			return -1;
		ifp = ipv6_add_addr(in6_dev, addr, nullptr, pinfo->prefix_len, addr_type & ADDR6T_SCOPE_MASK,
				    addr_flags, valid_lft, prefered_lft);
		if (IS_ERR(ifp))
			return -1;
		{
			SpinLockIrqSave g(ifp->lock);
			ifp->flags |= IFA6F_MANAGETEMPADDR;
			ifp->cstamp = now;
			ifp->tokenized = tokenized;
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
			long stored = (long)ifp->valid_lft - (long)addrconf_age_secs(now, ifp->tstamp, 0);

			if (ifp->valid_lft == 0xffffffffU)
				stored = 0x7fffffff;
			if (stored > 0) {
				/* An advertisement may shorten what is left only down to two hours. */
				u32 keep = stored < 7200 ? (u32)stored : 7200U;

				valid_lft = valid_lft > keep ? valid_lft : keep;
				ifp->valid_lft = valid_lft;
				ifp->prefered_lft = prefered_lft;
				ifp->tstamp = now;
				ifp->flags &= ~IFA6F_DEPRECATED;
				announce = !(ifp->flags & IFA6F_TENTATIVE);
			}
		}
		if (announce)
			ipv6_ifa_notify(0, ifp);
	}
	manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
	in6_ifa_put(ifp);
	addrconf_verify();
	return 0;
}
EXPORT_SYMBOL(addrconf_prefix_rcv_add_addr);

namespace {

/* RTM_NEWPREFIX: a prefix a router advertised, for the listeners of the prefix group. */
int inet6_fill_prefix(struct sk_buff *skb, struct inet6_dev *idev, const struct prefix_info *pinfo, u32 portid,
		      u32 seq, int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct prefixmsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	auto *pmsg = static_cast<struct prefixmsg *>(nlmsg_data(nlh));

	pmsg->prefix_family = AF_INET6;
	pmsg->prefix_pad1 = 0;
	pmsg->prefix_pad2 = 0;
	pmsg->prefix_ifindex = idev->dev->ifindex;
	pmsg->prefix_len = pinfo->prefix_len;
	pmsg->prefix_type = pinfo->type;
	pmsg->prefix_pad3 = 0;
	pmsg->prefix_flags = (u8)(((pinfo->flags & PINFO_ONLINK) ? IF_PREFIX_ONLINK : 0) |
				  ((pinfo->flags & PINFO_AUTOCONF) ? IF_PREFIX_AUTOCONF : 0));
	struct prefix_cacheinfo ci = { __builtin_bswap32(pinfo->prefered), __builtin_bswap32(pinfo->valid) };

	if (nla_put(skb, PREFIX_ADDRESS, sizeof(pinfo->prefix), &pinfo->prefix) ||
	    nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

size_t inet6_prefix_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct prefixmsg)) + nla_total_size(sizeof(struct in6_addr)) +
	       nla_total_size(sizeof(struct prefix_cacheinfo));
}

void inet6_prefix_notify(int event, struct inet6_dev *idev, const struct prefix_info *pinfo)
{
	struct net *net = dev_net(idev->dev);
	struct sk_buff *skb = nlmsg_new(inet6_prefix_nlmsg_size(), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = inet6_fill_prefix(skb, idev, pinfo, 0, 0, event, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, err);
}

} // namespace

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
			/* The deletion takes our reference. */
			if (!valid_lft) {
				ip6_del_rt(rt);
			} else {
				if (!infinite) {
					rt->dst.expires = jiffies + rt_expires;
					rt->rt6i_flags |= RT6F_EXPIRES;
				} else {
					rt->dst.expires = 0;
					rt->rt6i_flags &= ~RT6F_EXPIRES;
				}
				ip6_rt_put(rt);
			}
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
		u32 addr_flags = 0;
		bool tokenized = false, dev_addr_generated = false;

		memcpy(addr.s6_addr, pinfo.prefix.s6_addr, 8);
		{
			unsigned long lflags;

			read_lock_irqsave(&in6_dev->lock, lflags);
			if (!ipv6_addr_any(&in6_dev->token)) {
				memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
				tokenized = found = true;
			}
			read_unlock_irqrestore(&in6_dev->lock, lflags);
		}
		if (found) {
			/* the device's token */
		} else if ((in6_dev->addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY ||
			    in6_dev->addr_gen_mode == IN6_ADDR_GEN_MODE_RANDOM) &&
			   !ipv6_generate_stable_address(&addr, 0, in6_dev)) {
			addr_flags |= IFA6F_STABLE_PRIVACY;
			found = true;
		} else if (ipv6_generate_eui64(addr.s6_addr + 8, dev) == 0) {
			found = dev_addr_generated = true;
		} else {
			/* No identifier of its own: borrow the one of a usable link-local address. */
			struct in6_addr ll;

			if (!ipv6_get_lladdr(dev, &ll, IFA6F_TENTATIVE)) {
				memcpy(addr.s6_addr + 8, ll.s6_addr + 8, 8);
				found = dev_addr_generated = true;
			}
		}
		if (!found)
			goto put;
		if (addrconf_prefix_rcv_add_addr(net, dev, &pinfo, in6_dev, &addr, addr_type, addr_flags, sllao,
						 tokenized, valid_lft, prefered_lft))
			goto put;
		/* A link type may keep addresses of its own beside the one made from the prefix. */
		ndisc_ops_prefix_rcv_add_addr(net, dev, &pinfo, in6_dev, &addr, addr_type, addr_flags, sllao, tokenized,
					      valid_lft, prefered_lft, dev_addr_generated);
	}
	inet6_prefix_notify(RTM_NEWPREFIX, in6_dev, &pinfo);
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

/* The lifetimes left and the creation and update times (hundredths of a second since start-up). */
int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
	struct ifa_cacheinfo ci = { preferred, valid, cstamp_delta(cstamp), cstamp_delta(tstamp) };

	return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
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

	/* What is left of finite lifetimes; an infinite preferred lifetime leaves both as stored. */
	if (preferred != 0xffffffffU) {
		long tval = (long)((jiffies - ifa->tstamp) / HZ);

		preferred = preferred > tval ? (u32)(preferred - tval) : 0;
		if (valid != 0xffffffffU)
			valid = valid > tval ? (u32)(valid - tval) : 0;
	}
	bool peer = !ipv6_addr_any(&ifa->peer_addr);

	if ((peer && (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) || nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr))) ||
	    (!peer && nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) ||
	    put_cacheinfo(skb, ifa->cstamp, ifa->tstamp, preferred, valid) < 0 ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->flags)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

/* The address listeners hear of one address: as it is now (RTM_NEWADDR) or as it went. */
void inet6_ifa_send(int event, struct inet6_ifaddr *ifp)
{
	struct net *net = dev_net(ifp->idev->dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = inet6_fill_ifaddr(skb, ifp, 0, 0, event ? event : RTM_NEWADDR, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, err);
}

/*
 * An address becoming usable (RTM_NEWADDR) gets its routes and anycast group
 * here, and one that goes (RTM_DELADDR) loses them; event 0 only tells of a
 * change to an address that has them already.
 */
void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net *net = dev_net(idev->dev);

	if (event)
		ASSERT_RTNL();
	inet6_ifa_send(event, ifp);
	switch (event) {
	case RTM_NEWADDR:
		/* An optimistic address's route went in when its probes began. */
		if (ifp->rt && !ifp->rt->rt6i_node)
			ip6_ins_rt(ifp->rt);
		if (idev->cnf.forwarding)
			addrconf_join_anycast(ifp);
		/* The far end of a point-to-point address is reached on this device. */
		if (!ipv6_addr_any(&ifp->peer_addr))
			addrconf_prefix_route(&ifp->peer_addr, 128, idev->dev, 0, 0);
		break;
	case RTM_DELADDR:
		if (idev->cnf.forwarding)
			addrconf_leave_anycast(ifp);
		if (ifp->solicit_joined) {
			ifp->solicit_joined = false;
			addrconf_leave_solict(idev, &ifp->addr);
		}
		if (!ipv6_addr_any(&ifp->peer_addr)) {
			struct rt6_info *prt = addrconf_get_prefix_route(&ifp->peer_addr, 128, idev->dev, 0,
									 RT6F_GATEWAY | RT6F_DEFAULT);

			if (prt)
				ip6_del_rt(prt); /* takes the lookup's reference */
		}
		/* The address keeps its own reference: the deletion gets one of its own. */
		if (ifp->rt) {
			dst_hold(&ifp->rt->dst);
			ip6_del_rt(ifp->rt);
		}
		rt_genid_bump_ipv6(net);
		break;
	default:
		break;
	}
	atomic_inc(&net->ipv6.dev_addr_genid);
}

void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	/* A device on its way out announces nothing more. */
	if (ifp->idev->dead)
		return;
	rcu_read_lock_bh();
	__ipv6_ifa_notify(event, ifp);
	rcu_read_unlock_bh();
}

/* A group or anycast address of a device, as the multicast and anycast dumps show it. */
int inet6_fill_ifxaddr(struct sk_buff *skb, const struct in6_addr *addr, int attr, int event, int ifindex,
		       unsigned long cstamp, unsigned long tstamp, u32 portid, u32 seq)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), NLM_F_MULTI);

	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));

	ifm->ifa_family = AF_INET6;
	ifm->ifa_prefixlen = 128;
	ifm->ifa_flags = IFA6F_PERMANENT;
	ifm->ifa_scope = (ipv6_addr_type(addr) & ADDR6T_SITELOCAL) ? RT_SCOPE_SITE : RT_SCOPE_UNIVERSE;
	ifm->ifa_index = (u32)ifindex;
	if (nla_put(skb, attr, 16, addr) || put_cacheinfo(skb, cstamp, tstamp, 0xffffffffU, 0xffffffffU) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

enum addr_type_t { UNICAST_ADDR, MULTICAST_ADDR, ANYCAST_ADDR };

/*
 * One device's addresses of the kind from the address index *ip_idx on;
 * -EMSGSIZE with *ip_idx at the one that did not fit. Device read lock held.
 */
int in6_dump_addrs(struct inet6_dev *idev, struct sk_buff *skb, struct netlink_callback *cb, enum addr_type_t type,
		   int s_ip_idx, int *ip_idx)
{
	u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
	int ifindex = idev->dev->ifindex;
	int i = 0;

	switch (type) {
	case UNICAST_ADDR: {
		struct inet6_ifaddr *ifa;

		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			if (i++ < s_ip_idx)
				continue;
			auto *msg = reinterpret_cast<struct nlmsghdr *>(skb_tail_pointer(skb));

			if (inet6_fill_ifaddr(skb, ifa, portid, seq, RTM_NEWADDR, NLM_F_MULTI) < 0) {
				*ip_idx = i - 1;
				return -EMSGSIZE;
			}
			/* Addresses changed since the previous message: the reader may have missed some. */
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				msg->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
		}
		break;
	}
	case MULTICAST_ADDR:
		for (struct ifmcaddr6 *m = idev->mc_list; m; m = m->next) {
			if (i++ < s_ip_idx)
				continue;
			if (inet6_fill_ifxaddr(skb, &m->mca_addr, IFA_MULTICAST, RTM_GETMULTICAST, ifindex, m->mca_cstamp,
					       m->mca_tstamp, portid, seq) < 0) {
				*ip_idx = i - 1;
				return -EMSGSIZE;
			}
		}
		break;
	case ANYCAST_ADDR:
		for (struct ifacaddr6 *ac = idev->ac_list; ac; ac = ac->aca_next) {
			if (i++ < s_ip_idx)
				continue;
			if (inet6_fill_ifxaddr(skb, &ac->aca_addr, IFA_ANYCAST, RTM_GETANYCAST, ifindex, ac->aca_cstamp,
					       ac->aca_tstamp, portid, seq) < 0) {
				*ip_idx = i - 1;
				return -EMSGSIZE;
			}
		}
		break;
	}
	*ip_idx = i;
	return 0;
}

/* The dump of one kind of address over every device with IPv6, resumable at the address that did not fit. */
int inet6_dump_addr(struct sk_buff *skb, struct netlink_callback *cb, enum addr_type_t type)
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
				unsigned long lflags;
				int err;

				if (!idev)
					goto cont;
				read_lock_irqsave(&idev->lock, lflags);
				err = in6_dump_addrs(idev, skb, cb, type, s_ip_idx, &ip_idx);
				read_unlock_irqrestore(&idev->lock, lflags);
				if (err < 0) {
					rcu_read_unlock();
					goto done;
				}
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

int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, UNICAST_ADDR);
}

/* RTM_GETMULTICAST: every group of every device with IPv6. */
int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, MULTICAST_ADDR);
}

/* RTM_GETANYCAST: every anycast address of every device with IPv6. */
int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, ANYCAST_ADDR);
}

/* The address of an address request: IFA_LOCAL, and IFA_ADDRESS as the peer when it differs; or NULL. */
const struct in6_addr *extract_addr(struct nlattr *addr, struct nlattr *local, const struct in6_addr **peer_pfx)
{
	const struct in6_addr *pfx = nullptr;

	*peer_pfx = nullptr;
	if (addr && nla_len(addr) >= (int)sizeof(struct in6_addr))
		pfx = static_cast<const struct in6_addr *>(nla_data(addr));
	if (local && nla_len(local) >= (int)sizeof(struct in6_addr)) {
		if (pfx && !ipv6_addr_equal(pfx, static_cast<const struct in6_addr *>(nla_data(local))))
			*peer_pfx = pfx;
		pfx = static_cast<const struct in6_addr *>(nla_data(local));
	}
	return pfx;
}

/* The prefix route's lifetime of an address's lifetime: relative ticks, or 0 for none; infinite ones are permanent. */
unsigned long addr_lft_expiry(u32 valid_lft, u32 *ifa_flags, u32 prefered_lft, u32 *rt_flags)
{
	unsigned long expires = 0;

	*rt_flags = 0;
	if (valid_lft == 0xffffffffU) {
		*ifa_flags |= IFA6F_PERMANENT;
	} else {
		expires = (unsigned long)valid_lft * HZ;
		*rt_flags = RT6F_EXPIRES;
	}
	if (!prefered_lft)
		*ifa_flags |= IFA6F_DEPRECATED;
	return expires;
}

/* The prefix route of an address, made or refreshed with the given expiry. */
void addrconf_addr_prefix_route(const struct in6_addr *addr, u32 plen, struct net_device *dev, unsigned long expires,
				u32 rt_flags)
{
	struct in6_addr prefix;

	if (plen >= 128)
		return;
	ipv6_addr_prefix(&prefix, addr, (int)plen);
	struct rt6_info *rt = addrconf_get_prefix_route(&prefix, (int)plen, dev, 0, RT6F_GATEWAY | RT6F_DEFAULT);

	if (rt) {
		if (rt_flags & RT6F_EXPIRES) {
			rt->dst.expires = jiffies + expires;
			rt->rt6i_flags |= RT6F_EXPIRES;
		} else {
			rt->dst.expires = 0;
			rt->rt6i_flags &= ~RT6F_EXPIRES;
		}
		ip6_rt_put(rt);
		return;
	}
	addrconf_prefix_route(&prefix, (int)plen, dev, expires, rt_flags);
}

/* Changing an existing address: its flags, lifetimes and prefix route. */
int inet6_addr_modify(struct inet6_ifaddr *ifp, u32 ifa_flags, u32 valid_lft, u32 prefered_lft)
{
	if (!valid_lft || prefered_lft > valid_lft)
		return -EINVAL;
	if ((ifa_flags & IFA6F_MANAGETEMPADDR) && ((ifp->flags & IFA6F_TEMPORARY) || ifp->prefix_len != 64))
		return -EINVAL;
	u32 rt_flags;
	unsigned long expires = addr_lft_expiry(valid_lft, &ifa_flags, prefered_lft, &rt_flags);
	bool was_managetempaddr, had_prefixroute, tentative;

	{
		SpinLockIrqSave g(ifp->lock);

		was_managetempaddr = ifp->flags & IFA6F_MANAGETEMPADDR;
		had_prefixroute = (ifp->flags & IFA6F_PERMANENT) && !(ifp->flags & IFA6F_NOPREFIXROUTE);
		ifp->flags &= ~(IFA6F_DEPRECATED | IFA6F_PERMANENT | IFA6F_NODAD | IFA6F_HOMEADDRESS |
				IFA6F_MANAGETEMPADDR | IFA6F_NOPREFIXROUTE);
		ifp->flags |= ifa_flags;
		ifp->tstamp = jiffies;
		ifp->valid_lft = valid_lft;
		ifp->prefered_lft = prefered_lft;
		tentative = ifp->flags & IFA6F_TENTATIVE;
	}
	if (!tentative)
		ipv6_ifa_notify(0, ifp);
	if (!(ifa_flags & IFA6F_NOPREFIXROUTE)) {
		addrconf_addr_prefix_route(&ifp->addr, ifp->prefix_len, ifp->idev->dev, expires, rt_flags);
	} else if (had_prefixroute) {
		enum cleanup_prefix_rt_t action;
		unsigned long rt_expires;
		unsigned long lflags;

		write_lock_irqsave(&ifp->idev->lock, lflags);
		action = check_cleanup_prefix_route(ifp, &rt_expires);
		write_unlock_irqrestore(&ifp->idev->lock, lflags);
		if (action != CLEANUP_PREFIX_RT_NOP)
			cleanup_prefix_route(ifp, rt_expires, action == CLEANUP_PREFIX_RT_DEL);
	}
	if (was_managetempaddr || (ifp->flags & IFA6F_MANAGETEMPADDR)) {
		if (was_managetempaddr && !(ifp->flags & IFA6F_MANAGETEMPADDR))
			valid_lft = prefered_lft = 0;
		manage_tempaddrs(ifp->idev, ifp, valid_lft, prefered_lft, !was_managetempaddr, jiffies);
	}
	addrconf_verify_rtnl();
	return 0;
}

int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	const struct in6_addr *pfx, *peer_pfx;
	u32 valid = 0xffffffffU, preferred = 0xffffffffU;
	int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy);

	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));

	pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
	if (!pfx)
		return -EINVAL;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		valid = ci.ifa_valid;
		preferred = ci.ifa_prefered;
	}
	struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);

	if (!dev)
		return -ENODEV;
	u32 flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;

	/* Only these flags are the requester's to set. */
	flags &= IFA6F_NODAD | IFA6F_HOMEADDRESS | IFA6F_MANAGETEMPADDR | IFA6F_NOPREFIXROUTE | IFA6F_MCAUTOJOIN;
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, pfx, dev, 1);

	if (!ifp)
		return inet6_addr_add(net, dev->ifindex, pfx, peer_pfx, ifm->ifa_prefixlen, flags, preferred, valid);
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		err = -EEXIST;
	else
		err = inet6_addr_modify(ifp, flags, valid, preferred);
	in6_ifa_put(ifp);
	return err;
}

/* One address, answered as RTM_NEWADDR to the requester. */
int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	const struct in6_addr *addr, *peer;
	struct net_device *dev = nullptr;
	int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy);

	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));

	addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
	if (!addr)
		return -EINVAL;
	if (ifm->ifa_index)
		dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, addr, dev, 1);

	if (!ifa)
		return -EADDRNOTAVAIL;
	struct sk_buff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_KERNEL);

	if (!skb) {
		in6_ifa_put(ifa);
		return -ENOBUFS;
	}
	err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, 0);
	in6_ifa_put(ifa);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	const struct in6_addr *pfx, *peer_pfx;
	int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy);

	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));

	pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
	if (!pfx)
		return -EINVAL;
	u32 flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;

	return inet6_addr_del(net, (int)ifm->ifa_index, flags & IFA6F_MANAGETEMPADDR, pfx, ifm->ifa_prefixlen);
}

} // namespace

int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex)
{
	int ret;

	/* The socket's group list is the socket lock's. */
	lock_sock(sk);
	ret = join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
	release_sock(sk);
	return ret;
}

int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx, const struct in6_addr *peer_pfx,
		   unsigned int plen, u32 ifa_flags, u32 prefered_lft, u32 valid_lft)
{
	ASSERT_RTNL();
	if (plen > 128 || !valid_lft || prefered_lft > valid_lft)
		return -EINVAL;
	if ((ifa_flags & IFA6F_MANAGETEMPADDR) && plen != 64)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, ifindex);

	if (!dev)
		return -ENODEV;
	struct inet6_dev *idev = ipv6_find_idev(dev);

	if (!idev)
		return -ENOBUFS;
	if (idev->cnf.disable_ipv6)
		return -EACCES;
	if (ifa_flags & IFA6F_MCAUTOJOIN) {
		int err = ipv6_mc_config(net->ipv6.mc_autojoin_sk, true, pfx, ifindex);

		if (err < 0)
			return err;
	}
	u32 rt_flags;
	unsigned long expires = addr_lft_expiry(valid_lft, &ifa_flags, prefered_lft, &rt_flags);
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, pfx, peer_pfx, (int)plen, ipv6_addr_scope(pfx), ifa_flags,
						 valid_lft, prefered_lft);

	if (IS_ERR(ifp)) {
		if (ifa_flags & IFA6F_MCAUTOJOIN)
			ipv6_mc_config(net->ipv6.mc_autojoin_sk, false, pfx, ifindex);
		return (int)PTR_ERR(ifp);
	}
	if (!(ifa_flags & IFA6F_NOPREFIXROUTE))
		addrconf_addr_prefix_route(pfx, plen, dev, expires, rt_flags);
	addrconf_dad_start(ifp);
	if (ifa_flags & IFA6F_MANAGETEMPADDR)
		manage_tempaddrs(idev, ifp, valid_lft, prefered_lft, true, jiffies);
	in6_ifa_put(ifp);
	addrconf_verify_rtnl();
	return 0;
}
EXPORT_SYMBOL(inet6_addr_add);

int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx, unsigned int plen)
{
	ASSERT_RTNL();
	if (plen > 128)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, ifindex);

	if (!dev)
		return -ENODEV;
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -ENXIO;
	struct inet6_ifaddr *ifp, *found = nullptr;
	unsigned long lflags;

	read_lock_irqsave(&idev->lock, lflags);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		if (ifp->prefix_len == plen && ipv6_addr_equal(pfx, &ifp->addr)) {
			in6_ifa_hold(ifp);
			found = ifp;
			break;
		}
	}
	read_unlock_irqrestore(&idev->lock, lflags);
	if (!found)
		return -EADDRNOTAVAIL;
	if (!(found->flags & IFA6F_TEMPORARY) && (ifa_flags & IFA6F_MANAGETEMPADDR))
		manage_tempaddrs(idev, found, 0, 0, false, jiffies);
	ipv6_del_addr(found);
	addrconf_verify_rtnl();
	if (ipv6_addr_is_multicast(pfx))
		ipv6_mc_config(net->ipv6.mc_autojoin_sk, false, pfx, ifindex);
	return 0;
}
EXPORT_SYMBOL(inet6_addr_del);

namespace {

int addrconf_ifaddr_ioctl(struct net *net, void __user *arg, bool add)
{
	struct in6_ifreq ireq;

	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	RtnlGuard rtnl;
	if (add)
		return inet6_addr_add(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, nullptr, ireq.ifr6_prefixlen,
				      IFA6F_PERMANENT, 0xffffffffU, 0xffffffffU);
	return inet6_addr_del(net, ireq.ifr6_ifindex, 0, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
}

} // namespace

int addrconf_add_ifaddr(struct net *net, void __user *arg)
{
	return addrconf_ifaddr_ioctl(net, arg, true);
}
EXPORT_SYMBOL(addrconf_add_ifaddr);

int addrconf_del_ifaddr(struct net *net, void __user *arg)
{
	return addrconf_ifaddr_ioctl(net, arg, false);
}
EXPORT_SYMBOL(addrconf_del_ifaddr);

/*
 * The far end of an IPv6-in-IPv4 tunnel from an IPv4-compatible address:
 * only such a tunnel's device takes it, and this system builds no driver
 * for one, so every device that exists refuses it.
 */
int addrconf_set_dstaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;

	RtnlGuard rtnl;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	struct net_device *dev = __dev_get_by_index(net, ireq.ifr6_ifindex);

	if (!dev || dev->type != 776)
		return -ENODEV;
	if (!(ipv6_addr_type(&ireq.ifr6_addr) & ADDR6T_COMPATV4))
		return -EADDRNOTAVAIL;
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(addrconf_set_dstaddr);

namespace {

/* ---- IPv6 link information ---- */

/* The configuration as the array of link messages: indexed by setting, times in ms, the secret never shown. */
void ipv6_store_devconf(const struct ipv6_devconf *cnf, s32 *array)
{
	auto ms = [](int ticks) { return (s32)((long)ticks * 1000 / HZ); };

	memset(array, 0, DEVCONF_MAX * sizeof(s32));
	array[DEVCONF_FORWARDING] = cnf->forwarding;
	array[DEVCONF_HOP_LIMIT] = cnf->hop_limit;
	array[DEVCONF_MTU6] = cnf->mtu6;
	array[DEVCONF_ACCEPT_RA] = cnf->accept_ra;
	array[DEVCONF_ACCEPT_REDIRECTS] = cnf->accept_redirects;
	array[DEVCONF_AUTOCONF] = cnf->autoconf;
	array[DEVCONF_DAD_TRANSMITS] = cnf->dad_transmits;
	array[DEVCONF_RTR_SOLICITS] = cnf->rtr_solicits;
	array[DEVCONF_RTR_SOLICIT_INTERVAL] = ms(cnf->rtr_solicit_interval);
	array[DEVCONF_RTR_SOLICIT_DELAY] = ms(cnf->rtr_solicit_delay);
	array[DEVCONF_USE_TEMPADDR] = cnf->use_tempaddr;
	array[DEVCONF_TEMP_VALID_LFT] = cnf->temp_valid_lft;
	array[DEVCONF_TEMP_PREFERED_LFT] = cnf->temp_prefered_lft;
	array[DEVCONF_REGEN_MAX_RETRY] = cnf->regen_max_retry;
	array[DEVCONF_MAX_DESYNC_FACTOR] = cnf->max_desync_factor;
	array[DEVCONF_MAX_ADDRESSES] = cnf->max_addresses;
	array[DEVCONF_FORCE_MLD_VERSION] = cnf->force_mld_version;
	array[DEVCONF_ACCEPT_RA_DEFRTR] = cnf->accept_ra_defrtr;
	array[DEVCONF_ACCEPT_RA_PINFO] = cnf->accept_ra_pinfo;
	array[DEVCONF_ACCEPT_RA_RTR_PREF] = cnf->accept_ra_rtr_pref;
	array[DEVCONF_RTR_PROBE_INTERVAL] = ms(cnf->rtr_probe_interval);
	array[DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN] = cnf->accept_ra_rt_info_max_plen;
	array[DEVCONF_PROXY_NDP] = cnf->proxy_ndp;
	array[DEVCONF_OPTIMISTIC_DAD] = cnf->optimistic_dad;
	array[DEVCONF_ACCEPT_SOURCE_ROUTE] = cnf->accept_source_route;
	array[DEVCONF_MC_FORWARDING] = cnf->mc_forwarding;
	array[DEVCONF_DISABLE_IPV6] = cnf->disable_ipv6;
	array[DEVCONF_ACCEPT_DAD] = cnf->accept_dad;
	array[DEVCONF_FORCE_TLLAO] = cnf->force_tllao;
	array[DEVCONF_NDISC_NOTIFY] = cnf->ndisc_notify;
	array[DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL] = ms(cnf->mldv1_unsolicited_report_interval);
	array[DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL] = ms(cnf->mldv2_unsolicited_report_interval);
	array[DEVCONF_SUPPRESS_FRAG_NDISC] = cnf->suppress_frag_ndisc;
	array[DEVCONF_ACCEPT_RA_FROM_LOCAL] = cnf->accept_ra_from_local;
	array[DEVCONF_USE_OPTIMISTIC] = cnf->use_optimistic;
	array[DEVCONF_ACCEPT_RA_MTU] = cnf->accept_ra_mtu;
	array[DEVCONF_USE_OIF_ADDRS_ONLY] = cnf->use_oif_addrs_only;
	array[DEVCONF_ACCEPT_RA_MIN_HOP_LIMIT] = cnf->accept_ra_min_hop_limit;
	array[DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN] = cnf->ignore_routes_with_linkdown;
	array[DEVCONF_DROP_UNICAST_IN_L2_MULTICAST] = cnf->drop_unicast_in_l2_multicast;
	array[DEVCONF_DROP_UNSOLICITED_NA] = cnf->drop_unsolicited_na;
	array[DEVCONF_KEEP_ADDR_ON_DOWN] = cnf->keep_addr_on_down;
	array[DEVCONF_RTR_SOLICIT_MAX_INTERVAL] = ms(cnf->rtr_solicit_max_interval);
}

constexpr u32 RTEXT_FILTER_SKIP_STATS = 1U << 3;

/* items counters into an attribute of bytes: the count first, then the counters, the rest zeroed. */
void __snmp6_fill_stats64(u64 *stats, const atomic_long_t *mib, int items, int bytes)
{
	u64 buff[__IPSTATS_MIB_MAX] = {};
	int pad = bytes - (int)sizeof(u64) * items;

	buff[0] = (u64)items;
	for (int i = 1; i < items && i < (int)__IPSTATS_MIB_MAX; i++)
		buff[i] = (u64)atomic_long_read(&mib[i]);
	memcpy(stats, buff, (size_t)items * sizeof(u64));
	if (pad > 0)
		memset(&stats[items], 0, (size_t)pad);
}

/* The IPv6 block: flags, timing, configuration, counters, token and generation mode. */
int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev, u32 ext_filter_mask)
{
	struct ifla_cacheinfo ci;
	s32 conf[DEVCONF_MAX];

	if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->if_flags))
		return -EMSGSIZE;
	ci.max_reasm_len = 65535;
	ci.tstamp = cstamp_delta(idev->tstamp);
	ci.reachable_time = (u32)((long)idev->nd_parms->reachable_time * 1000 / HZ);
	ci.retrans_time = (u32)((long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) * 1000 / HZ);
	if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci))
		return -EMSGSIZE;
	ipv6_store_devconf(&idev->cnf, conf);
	if (nla_put(skb, IFLA_INET6_CONF, sizeof(conf), conf))
		return -EMSGSIZE;
	if (ext_filter_mask & RTEXT_FILTER_SKIP_STATS)
		return 0;
	struct nlattr *nla = nla_reserve(skb, IFLA_INET6_STATS, __IPSTATS_MIB_MAX * sizeof(u64));

	if (!nla)
		return -EMSGSIZE;
	__snmp6_fill_stats64(static_cast<u64 *>(nla_data(nla)), idev->stats.ipv6.mibs, __IPSTATS_MIB_MAX,
			     nla_len(nla));
	nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, __ICMP6_MIB_MAX * sizeof(u64));
	if (!nla)
		return -EMSGSIZE;
	__snmp6_fill_stats64(static_cast<u64 *>(nla_data(nla)), idev->stats.icmpv6dev.mibs, __ICMP6_MIB_MAX,
			     nla_len(nla));
	struct nlattr *tok = nla_reserve(skb, IFLA_INET6_TOKEN, sizeof(struct in6_addr));

	if (!tok || nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, idev->addr_gen_mode))
		return -EMSGSIZE;
	unsigned long lflags;

	read_lock_irqsave(&idev->lock, lflags);
	memcpy(nla_data(tok), &idev->token, sizeof(struct in6_addr));
	read_unlock_irqrestore(&idev->lock, lflags);
	return 0;
}

size_t inet6_ifla6_size(void)
{
	return nla_total_size(4) /* IFLA_INET6_FLAGS */ + nla_total_size(sizeof(struct ifla_cacheinfo)) +
	       nla_total_size(DEVCONF_MAX * 4) + nla_total_size(__IPSTATS_MIB_MAX * 8) +
	       nla_total_size(__ICMP6_MIB_MAX * 8) + nla_total_size(sizeof(struct in6_addr)) +
	       nla_total_size(1) /* IFLA_INET6_ADDR_GEN_MODE */;
}

size_t inet6_ifinfo_msgsize(void)
{
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(4) /* IFLA_MTU */ + nla_total_size(4) /* IFLA_LINK */ +
	       nla_total_size(1) /* IFLA_OPERSTATE */ + nla_total_size(inet6_ifla6_size());
}

int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq, int event,
		      unsigned int flags)
{
	struct net_device *dev = idev->dev;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifinfomsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	auto *hdr = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));

	hdr->ifi_family = AF_INET6;
	hdr->__ifi_pad = 0;
	hdr->ifi_type = dev->type;
	hdr->ifi_index = dev->ifindex;
	hdr->ifi_flags = dev_get_flags(dev);
	hdr->ifi_change = 0;
	struct nlattr *protinfo;

	if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
	    (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
	    (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : 2 /* down */) ||
	    !(protinfo = nla_nest_start(skb, IFLA_PROTINFO)) || inet6_fill_ifla6_attrs(skb, idev, 0) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, protinfo);
	nlmsg_end(skb, nlh);
	return 0;
}

/* RTM_GETLINK of family AF_INET6: every device with IPv6, resumable. */
int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];

	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			struct inet6_dev *idev;

			if (idx < s_idx)
				goto cont;
			idev = __in6_dev_get(dev);
			if (!idev)
				goto cont;
			if (inet6_fill_ifinfo(skb, idev, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWLINK,
					      NLM_F_MULTI) < 0) {
				rcu_read_unlock();
				goto done;
			}
cont:
			idx++;
		}
		rcu_read_unlock();
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return (int)skb->len;
}

} // namespace

/* ---- the IPv6 block of generic link messages ---- */

namespace {

constinit const struct nla_policy inet6_af_policy[IFLA_INET6_MAX + 1] = {
	[IFLA_INET6_UNSPEC] = {},
	[IFLA_INET6_FLAGS] = {},
	[IFLA_INET6_CONF] = {},
	[IFLA_INET6_STATS] = {},
	[IFLA_INET6_MCAST] = {},
	[IFLA_INET6_CACHEINFO] = {},
	[IFLA_INET6_ICMP6STATS] = {},
	[IFLA_INET6_TOKEN] = { NLA_UNSPEC, sizeof(struct in6_addr) },
	[IFLA_INET6_ADDR_GEN_MODE] = { NLA_U8, 0 },
};

int inet6_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -ENODATA;
	if (inet6_fill_ifla6_attrs(skb, idev, ext_filter_mask) < 0)
		return -EMSGSIZE;
	return 0;
}

size_t inet6_get_link_af_size(const struct net_device *dev, u32)
{
	if (!__in6_dev_get(dev))
		return 0;
	return inet6_ifla6_size();
}

int inet6_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
	struct nlattr *tb[IFLA_INET6_MAX + 1];

	if (dev && !__in6_dev_get(dev))
		return -EAFNOSUPPORT;
	return nla_parse(tb, IFLA_INET6_MAX, static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
			 inet6_af_policy);
}

/*
 * A new token: its last eight bytes are the identifier of the addresses
 * routers' prefixes make from now on. The addresses made from the old one
 * expire at once, and a router solicitation asks for the prefixes again.
 */
int inet6_set_iftoken(struct inet6_dev *idev, const struct in6_addr *token)
{
	struct net_device *dev = idev->dev;
	struct inet6_ifaddr *ifp;
	struct in6_addr ll_addr;
	bool update_rs = false;
	unsigned long lflags;

	ASSERT_RTNL();
	if ((dev->flags & (IFF_LOOPBACK | IFF_NOARP)) || !ipv6_accept_ra_cnf(idev) || idev->cnf.rtr_solicits == 0)
		return -EINVAL;
	write_lock_irqsave(&idev->lock, lflags);
	static_assert(sizeof(idev->token) == 16);
	memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
	write_unlock_irqrestore(&idev->lock, lflags);
	if (!ipv6_addr_any(token) && !idev->dead && (idev->if_flags & IF6_READY) &&
	    !ipv6_get_lladdr(dev, &ll_addr, IFA6F_TENTATIVE | IFA6F_OPTIMISTIC)) {
		struct in6_addr all_routers;

		ipv6_addr_set(&all_routers, __builtin_bswap32(0xff020000), 0, 0, __builtin_bswap32(2));
		ndisc_send_rs(dev, &ll_addr, &all_routers);
		update_rs = true;
	}
	write_lock_irqsave(&idev->lock, lflags);
	if (update_rs) {
		idev->if_flags |= IF6_RS_SENT;
		idev->rs_interval = rs_jitter((unsigned long)idev->cnf.rtr_solicit_interval, 900000);
		idev->rs_probes = 1;
		addrconf_mod_rs_timer(idev, idev->rs_interval);
	}
	/* What the old token made goes at the next lifetime check. */
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if (ifp->tokenized) {
			ifp->valid_lft = 0;
			ifp->prefered_lft = 0;
		}
		spin_unlock(&ifp->lock);
	}
	write_unlock_irqrestore(&idev->lock, lflags);
	inet6_ifinfo_notify(RTM_NEWLINK, idev);
	addrconf_verify_rtnl();
	return 0;
}

int inet6_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct nlattr *tb[IFLA_INET6_MAX + 1];
	int err = -EINVAL;

	if (!idev)
		return -EAFNOSUPPORT;
	if (nla_parse(tb, IFLA_INET6_MAX, static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
		      inet6_af_policy) < 0)
		return -EINVAL;
	if (tb[IFLA_INET6_TOKEN]) {
		struct in6_addr token;

		memcpy(&token, nla_data(tb[IFLA_INET6_TOKEN]), sizeof(token));
		err = inet6_set_iftoken(idev, &token);
		if (err)
			return err;
	}
	if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
		u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);

		if (mode > IN6_ADDR_GEN_MODE_RANDOM)
			return -EINVAL;
		/* Stable-privacy identifiers need a secret, the device's or the namespace's default one. */
		if (mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && !idev->cnf.stable_secret.initialized &&
		    !dev_net(dev)->ipv6.devconf_dflt->stable_secret.initialized)
			return -EINVAL;
		idev->addr_gen_mode = mode;
		err = 0;
	}
	return err;
}

constinit struct rtnl_af_ops inet6_ops = {
	.list = {},
	.family = AF_INET6,
	.fill_link_af = inet6_fill_link_af,
	.get_link_af_size = inet6_get_link_af_size,
	.validate_link_af = inet6_validate_link_af,
	.set_link_af = inet6_set_link_af,
};

} // namespace

void inet6_ifinfo_notify(int event, struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);
	struct sk_buff *skb = nlmsg_new(inet6_ifinfo_msgsize(), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = inet6_fill_ifinfo(skb, idev, 0, 0, event, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFINFO, err);
}
EXPORT_SYMBOL(inet6_ifinfo_notify);

namespace {

/*
 * /proc/net/if_inet6: one line per address of the namespace, "addr ifindex
 * prefixlen scope flags name", in the order of the address hash chains.
 * The walk remembers its chain, the place in it of the namespace's entry
 * it is at, and that entry's line number. A read that resumes at that line
 * (the reader's buffer was full before the line was taken) or at the next
 * one goes on from there; any other position is walked to from the start.
 */
struct if6_iter_state {
	struct seq_net_private p;
	int bucket;
	int offset;
	loff_t pos; /* the line of the entry at bucket and offset */
};

struct inet6_ifaddr *if6_get_first(struct seq_file *seq, loff_t pos)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);
	struct net *net = seq_file_net(seq);
	struct inet6_ifaddr *ifa;
	int p = 0;

	/* A read from the start starts from the first chain. */
	if (pos == 0)
		state->offset = 0;
	for (; state->bucket < (int)IN6_ADDR_HSIZE; ++state->bucket) {
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[state->bucket], addr_lst) {
			if (!net_eq(dev_net(ifa->idev->dev), net))
				continue;
			/* The entries of this chain before the one the walk is at. */
			if (p < state->offset) {
				p++;
				continue;
			}
			return ifa;
		}
		/* The next chain has given nothing yet. */
		state->offset = 0;
		p = 0;
	}
	return nullptr;
}

struct inet6_ifaddr *if6_get_next(struct seq_file *seq, struct inet6_ifaddr *ifa)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);
	struct net *net = seq_file_net(seq);

	while ((ifa = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&ifa->addr_lst)), struct inet6_ifaddr,
				       addr_lst))) {
		if (!net_eq(dev_net(ifa->idev->dev), net))
			continue;
		state->offset++;
		return ifa;
	}
	state->offset = 0;
	while (++state->bucket < (int)IN6_ADDR_HSIZE) {
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[state->bucket], addr_lst) {
			if (!net_eq(dev_net(ifa->idev->dev), net))
				continue;
			return ifa;
		}
	}
	return nullptr;
}

void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);
	struct inet6_ifaddr *ifa;

	rcu_read_lock_bh();
	if (*pos == 0) {
		state->bucket = 0;
		state->pos = 0;
	}
	ifa = if6_get_first(seq, *pos);
	if (!ifa || *pos == state->pos)
		return ifa;
	if (*pos == state->pos + 1) {
		state->pos++;
		return if6_get_next(seq, ifa);
	}
	state->bucket = 0;
	state->offset = 0;
	ifa = if6_get_first(seq, 0);
	for (loff_t i = 0; ifa && i < *pos; i++)
		ifa = if6_get_next(seq, ifa);
	state->pos = *pos;
	return ifa;
}

void *if6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);

	state->pos = ++*pos;
	return if6_get_next(seq, static_cast<struct inet6_ifaddr *>(v));
}

void if6_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock_bh();
}

int if6_seq_show(struct seq_file *seq, void *v)
{
	auto *ifp = static_cast<struct inet6_ifaddr *>(v);

	seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, ifp->idev->dev->ifindex, ifp->prefix_len,
		   ifp->scope, (u8)ifp->flags, ifp->idev->dev->name);
	return 0;
}

constinit const struct seq_operations if6_seq_ops = {
	.start = if6_seq_start,
	.stop = if6_seq_stop,
	.next = if6_seq_next,
	.show = if6_seq_show,
};

int if6_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &if6_seq_ops, sizeof(struct if6_iter_state));
}

constinit const struct file_operations if6_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = if6_seq_open,
	.release = seq_release_net,
};

int if6_proc_net_init(struct net *net)
{
	if (!proc_create("if_inet6", 0444, net->proc_net, &if6_fops))
		return -ENOMEM;
	return 0;
}

void if6_proc_net_exit(struct net *net)
{
	remove_proc_entry("if_inet6", net->proc_net);
}

constinit struct pernet_operations if6_proc_net_ops = {
	.init = if6_proc_net_init,
	.exit = if6_proc_net_exit,
};

/* ---- net/ipv6/conf/all and net/ipv6/conf/default ---- */

constinit int one = 1, minus_one = -1, hoplimit_max = 255;

/* ---- settings messages ---- */

int inet6_netconf_msgsize_devconf(int type)
{
	const bool all = type == NETCONFA_ALL;
	int size = (int)NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); /* NETCONFA_IFINDEX */

	static constexpr int settings[] = { NETCONFA_FORWARDING, NETCONFA_MC_FORWARDING, NETCONFA_PROXY_NEIGH,
					    NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN };
	for (int attr : settings)
		if (all || type == attr)
			size += nla_total_size(4);
	return size;
}

int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex, const struct ipv6_devconf *devconf, u32 portid,
			       u32 seq, int event, unsigned int flags, int type)
{
	const bool all = type == NETCONFA_ALL;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	static_cast<struct netconfmsg *>(nlmsg_data(nlh))->ncm_family = AF_INET6;
	const struct {
		int attr;
		int value;
	} values[] = {
		{ NETCONFA_IFINDEX, ifindex },
		{ NETCONFA_FORWARDING, devconf->forwarding },
		{ NETCONFA_MC_FORWARDING, devconf->mc_forwarding },
		{ NETCONFA_PROXY_NEIGH, devconf->proxy_ndp },
		{ NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, devconf->ignore_routes_with_linkdown },
	};
	for (const auto &v : values) {
		if (v.attr != NETCONFA_IFINDEX && !all && type != v.attr)
			continue;
		if (nla_put(skb, v.attr, sizeof(v.value), &v.value) < 0) {
			nlmsg_cancel(skb, nlh);
			return -EMSGSIZE;
		}
	}
	nlmsg_end(skb, nlh);
	return 0;
}

constinit const struct nla_policy devconf_ipv6_policy[NETCONFA_MAX + 1] = {
	{},				/* NETCONFA_UNSPEC */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_IFINDEX */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_FORWARDING */
	{},				/* NETCONFA_RP_FILTER */
	{},				/* NETCONFA_MC_FORWARDING */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_PROXY_NEIGH */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN */
};

int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	const struct ipv6_devconf *devconf;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg)))
		return -EINVAL;
	int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy);

	if (err < 0)
		return err;
	if (!tb[NETCONFA_IFINDEX] || nla_len(tb[NETCONFA_IFINDEX]) < (int)sizeof(int))
		return -EINVAL;
	int ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);

	if (ifindex == NETCONFA_IFINDEX_ALL) {
		devconf = net->ipv6.devconf_all;
	} else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
		devconf = net->ipv6.devconf_dflt;
	} else {
		struct net_device *dev = __dev_get_by_index(net, ifindex);
		struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;

		if (!idev)
			return -EINVAL;
		devconf = &idev->cnf;
	}
	struct sk_buff *skb = nlmsg_new((size_t)inet6_netconf_msgsize_devconf(NETCONFA_ALL), GFP_KERNEL);

	if (!skb)
		return -ENOBUFS;
	err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
					 RTM_NEWNETCONF, 0, NETCONFA_ALL);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

/* Every device with IPv6, then "all" (step 256) and "default" (257). */
int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];

	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		cb->seq = (unsigned int)atomic_read(&net->ipv6.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			struct inet6_dev *idev;

			if (idx < s_idx)
				goto cont;
			idev = __in6_dev_get(dev);
			if (!idev)
				goto cont;
			if (inet6_netconf_fill_devconf(skb, dev->ifindex, &idev->cnf, NETLINK_CB(cb->skb).portid,
						       cb->nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL) < 0) {
				rcu_read_unlock();
				goto done;
			}
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				nlmsg_hdr(skb)->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
cont:
			idx++;
		}
		rcu_read_unlock();
	}
	if (h == 256) {
		if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all,
					       NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNETCONF,
					       NLM_F_MULTI, NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
	if (h == 257) {
		if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt,
					       NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNETCONF,
					       NLM_F_MULTI, NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return (int)skb->len;
}

} // namespace

void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv6_devconf *devconf)
{
	struct sk_buff *skb;
	int err = -ENOBUFS;

	/* Before the namespace's routing socket exists no one can listen. */
	if (!net->rtnl)
		return;
	skb = nlmsg_new((size_t)inet6_netconf_msgsize_devconf(type), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_NETCONF, err);
}
EXPORT_SYMBOL(inet6_netconf_notify_devconf);

namespace {

/* ---- net/ipv6/conf/<name> ---- */


/* A device's forwarding switched between off and on: the all-routers groups and listeners follow. */
void dev_forward_change(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;
	struct inet6_ifaddr *ifa;

	ASSERT_RTNL();
	if (dev->flags & IFF_MULTICAST)
		addrconf_all_routers(dev, idev->cnf.forwarding != 0);
	/* A router answers for the subnet-router anycast address of each of its usable addresses. */
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifa->flags & IFA6F_TENTATIVE)
			continue;
		if (idev->cnf.forwarding)
			addrconf_join_anycast(ifa);
		else
			addrconf_leave_anycast(ifa);
	}
	inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

/* Forwarding switched for the whole namespace: the default and every device follow. */
void addrconf_forward_change(struct net *net, int newf)
{
	struct net_device *dev;

	ASSERT_RTNL();
	for_each_netdev(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (!idev)
			continue;
		bool changed = (idev->cnf.forwarding != 0) != (newf != 0);

		WRITE_ONCE(idev->cnf.forwarding, newf);
		if (changed)
			dev_forward_change(idev);
	}
}

/* A device's IPv6 switched off (its addresses and routes go) or on again (made anew if the device is up). */
void dev_disable_change(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;

	ASSERT_RTNL();
	if (!dev)
		return;
	/* The same as the device going down or coming up. */
	struct netdev_notifier_info info = { dev };

	if (idev->cnf.disable_ipv6)
		addrconf_notify(nullptr, NETDEV_DOWN, &info);
	else if (dev->flags & IFF_UP)
		addrconf_notify(nullptr, NETDEV_UP, &info);
}

/*
 * The settings that act on devices take the rtnl lock, but a device's
 * files are unregistered under it: a writer that cannot have it at once
 * starts its call again instead of waiting.
 */
int addrconf_restart(loff_t *ppos, loff_t pos)
{
	*ppos = pos;
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

/*
 * The text of a write parsed into *val (a read shows the stored value):
 * the stored value itself changes only once the caller holds the rtnl
 * lock, so that neither the packet paths nor another writer ever see a
 * value whose side effects were not made, and a call that has to start
 * again has nothing to undo.
 */
int addrconf_parse_int(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos, int *val)
{
	struct ctl_table lctl = *ctl;

	*val = READ_ONCE(*static_cast<int *>(ctl->data));
	lctl.data = val;
	return proc_dointvec(&lctl, write, buffer, lenp, ppos);
}

int addrconf_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	loff_t pos = *ppos;
	int val;
	int ret = addrconf_parse_int(ctl, write, buffer, lenp, ppos, &val);
	auto *idev = static_cast<struct inet6_dev *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);

	if (!write || ret)
		return ret;
	if (valp == &net->ipv6.devconf_dflt->forwarding) {
		int old = READ_ONCE(*valp);

		WRITE_ONCE(*valp, val);
		if ((val != 0) != (old != 0))
			inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
						     net->ipv6.devconf_dflt);
		return 0;
	}
	if (!rtnl_trylock())
		return addrconf_restart(ppos, pos);
	int old = *valp;
	bool changed = (val != 0) != (old != 0);

	WRITE_ONCE(*valp, val);
	if (valp == &net->ipv6.devconf_all->forwarding) {
		bool dflt_changed = (net->ipv6.devconf_dflt->forwarding != 0) != (val != 0);

		WRITE_ONCE(net->ipv6.devconf_dflt->forwarding, val);
		if (dflt_changed)
			inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
						     net->ipv6.devconf_dflt);
		addrconf_forward_change(net, val);
		if (changed)
			inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
						     net->ipv6.devconf_all);
	} else if (idev && changed) {
		dev_forward_change(idev);
	}
	rtnl_unlock();
	/* A router takes no default routes from other routers' advertisements: those learnt so far go. */
	if (val)
		rt6_purge_dflt_routers(net);
	return 0;
}

int addrconf_sysctl_disable(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	loff_t pos = *ppos;
	int val;
	int ret = addrconf_parse_int(ctl, write, buffer, lenp, ppos, &val);
	auto *idev = static_cast<struct inet6_dev *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);

	if (!write || ret)
		return ret;
	if (valp == &net->ipv6.devconf_dflt->disable_ipv6) {
		WRITE_ONCE(*valp, val);
		return 0;
	}
	if (!rtnl_trylock())
		return addrconf_restart(ppos, pos);
	int old = *valp;

	WRITE_ONCE(*valp, val);
	if (valp == &net->ipv6.devconf_all->disable_ipv6) {
		struct net_device *dev;

		WRITE_ONCE(net->ipv6.devconf_dflt->disable_ipv6, val);
		for_each_netdev(net, dev) {
			struct inet6_dev *d = __in6_dev_get(dev);

			if (!d)
				continue;
			bool changed = (d->cnf.disable_ipv6 != 0) != (val != 0);

			WRITE_ONCE(d->cnf.disable_ipv6, val);
			if (changed)
				dev_disable_change(d);
		}
	} else if (idev && (val != 0) != (old != 0)) {
		dev_disable_change(idev);
	}
	rtnl_unlock();
	return 0;
}

/* A plain integer whose changes the settings listeners are told of. */
int addrconf_sysctl_netconf(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
			    int type)
{
	int *valp = static_cast<int *>(ctl->data);
	loff_t pos = *ppos;
	int val;
	int ret = addrconf_parse_int(ctl, write, buffer, lenp, ppos, &val);
	auto *idev = static_cast<struct inet6_dev *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);

	if (!write || ret || val == READ_ONCE(*valp))
		return ret;
	if (!rtnl_trylock())
		return addrconf_restart(ppos, pos);
	if (val == *valp) {
		rtnl_unlock();
		return 0;
	}
	WRITE_ONCE(*valp, val);
	struct ipv6_devconf *cnf = idev ? &idev->cnf
				 : valp == &net->ipv6.devconf_all->proxy_ndp ||
						   valp == &net->ipv6.devconf_all->ignore_routes_with_linkdown
					   ? net->ipv6.devconf_all
					   : net->ipv6.devconf_dflt;
	int ifindex = idev ? idev->dev->ifindex
			   : cnf == net->ipv6.devconf_all ? NETCONFA_IFINDEX_ALL : NETCONFA_IFINDEX_DEFAULT;

	if (type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN && cnf == net->ipv6.devconf_all) {
		struct net_device *dev;

		WRITE_ONCE(net->ipv6.devconf_dflt->ignore_routes_with_linkdown, val);
		for_each_netdev(net, dev) {
			struct inet6_dev *d = __in6_dev_get(dev);

			if (d && d->cnf.ignore_routes_with_linkdown != val) {
				WRITE_ONCE(d->cnf.ignore_routes_with_linkdown, val);
				inet6_netconf_notify_devconf(net, type, dev->ifindex, &d->cnf);
			}
		}
	}
	if (type != NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN || !idev)
		inet6_netconf_notify_devconf(net, type, ifindex, cnf);
	rtnl_unlock();
	return 0;
}

int addrconf_sysctl_proxy_ndp(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return addrconf_sysctl_netconf(ctl, write, buffer, lenp, ppos, NETCONFA_PROXY_NEIGH);
}

int addrconf_sysctl_ignore_routes_with_linkdown(struct ctl_table *ctl, int write, void __user *buffer,
						size_t *lenp, loff_t *ppos)
{
	return addrconf_sysctl_netconf(ctl, write, buffer, lenp, ppos, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN);
}

/* The IPv6 MTU: never below the minimum link MTU, on a device never above the device's own MTU. */
int addrconf_sysctl_mtu(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	auto *idev = static_cast<struct inet6_dev *>(ctl->extra1);
	int min_mtu = IPV6_MIN_MTU, max_mtu = INT_MAX;
	struct ctl_table lctl = *ctl;

	if (idev)
		max_mtu = (int)READ_ONCE(idev->dev->mtu);
	lctl.extra1 = &min_mtu;
	lctl.extra2 = &max_mtu;
	return proc_dointvec_minmax(&lctl, write, buffer, lenp, ppos);
}

/* The stable-privacy secret, read and written as an IPv6 address; "all" has none. */
int addrconf_sysctl_stable_secret(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				  loff_t *ppos)
{
	auto *idev = static_cast<struct inet6_dev *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);
	auto *cnf = reinterpret_cast<struct ipv6_devconf *>(static_cast<char *>(ctl->data) -
							     offsetof(struct ipv6_devconf, stable_secret));
	char str[46 + 1] = {};
	struct ctl_table lctl = *ctl;
	int err;

	if (cnf == net->ipv6.devconf_all)
		return -EIO;
	lctl.data = str;
	lctl.maxlen = (int)sizeof(str) - 1;
	if (!rtnl_trylock()) {
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	if (!write) {
		if (!cnf->stable_secret.initialized) {
			err = -EIO;
			goto out;
		}
		snprintf(str, sizeof(str), "%pI6", &cnf->stable_secret.secret);
	}
	err = proc_dostring(&lctl, write, buffer, lenp, ppos);
	if (err || !write)
		goto out;
	{
		struct in6_addr addr;
		const char *end;

		if (in6_pton(str, -1, addr.s6_addr, -1, &end) <= 0 || (*end && *end != '\n')) {
			err = -EIO;
			goto out;
		}
		cnf->stable_secret.secret = addr;
		cnf->stable_secret.initialized = true;
	}
	/* The devices make their identifiers from the secret from now on. */
	if (cnf == net->ipv6.devconf_dflt) {
		struct net_device *dev;

		for_each_netdev(net, dev) {
			struct inet6_dev *d = __in6_dev_get(dev);

			if (d)
				d->addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
		}
	} else if (idev) {
		idev->addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
	}
out:
	rtnl_unlock();
	return err;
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
	DEVCONF_ROW("mtu", mtu6, addrconf_sysctl_mtu),
	DEVCONF_ROW("accept_ra", accept_ra, proc_dointvec),
	DEVCONF_ROW("accept_redirects", accept_redirects, proc_dointvec),
	DEVCONF_ROW("autoconf", autoconf, proc_dointvec),
	DEVCONF_ROW("dad_transmits", dad_transmits, proc_dointvec),
	DEVCONF_ROW("router_solicitations", rtr_solicits, proc_dointvec_minmax, .extra1 = &minus_one),
	DEVCONF_ROW("router_solicitation_interval", rtr_solicit_interval, proc_dointvec_jiffies),
	DEVCONF_ROW("router_solicitation_max_interval", rtr_solicit_max_interval, proc_dointvec_jiffies),
	DEVCONF_ROW("router_solicitation_delay", rtr_solicit_delay, proc_dointvec_jiffies),
	DEVCONF_ROW("force_mld_version", force_mld_version, proc_dointvec),
	DEVCONF_ROW("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval,
		    proc_dointvec_ms_jiffies),
	DEVCONF_ROW("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval,
		    proc_dointvec_ms_jiffies),
	DEVCONF_ROW("use_tempaddr", use_tempaddr, proc_dointvec),
	DEVCONF_ROW("temp_valid_lft", temp_valid_lft, proc_dointvec),
	DEVCONF_ROW("temp_prefered_lft", temp_prefered_lft, proc_dointvec),
	DEVCONF_ROW("regen_max_retry", regen_max_retry, proc_dointvec),
	DEVCONF_ROW("max_desync_factor", max_desync_factor, proc_dointvec),
	DEVCONF_ROW("max_addresses", max_addresses, proc_dointvec),
	DEVCONF_ROW("accept_ra_defrtr", accept_ra_defrtr, proc_dointvec),
	DEVCONF_ROW("accept_ra_min_hop_limit", accept_ra_min_hop_limit, proc_dointvec),
	DEVCONF_ROW("accept_ra_pinfo", accept_ra_pinfo, proc_dointvec),
	DEVCONF_ROW("accept_ra_rtr_pref", accept_ra_rtr_pref, proc_dointvec),
	DEVCONF_ROW("router_probe_interval", rtr_probe_interval, proc_dointvec_jiffies),
	DEVCONF_ROW("accept_ra_rt_info_max_plen", accept_ra_rt_info_max_plen, proc_dointvec),
	DEVCONF_ROW("proxy_ndp", proxy_ndp, addrconf_sysctl_proxy_ndp),
	DEVCONF_ROW("accept_source_route", accept_source_route, proc_dointvec),
	DEVCONF_ROW("optimistic_dad", optimistic_dad, proc_dointvec),
	DEVCONF_ROW("use_optimistic", use_optimistic, proc_dointvec),
	{
		.procname = "mc_forwarding", .data = &ipv6_devconf.mc_forwarding, .maxlen = sizeof(int),
		.mode = 0444, .proc_handler = proc_dointvec,
	},
	DEVCONF_ROW("disable_ipv6", disable_ipv6, addrconf_sysctl_disable),
	DEVCONF_ROW("accept_dad", accept_dad, proc_dointvec),
	DEVCONF_ROW("force_tllao", force_tllao, proc_dointvec),
	DEVCONF_ROW("ndisc_notify", ndisc_notify, proc_dointvec),
	DEVCONF_ROW("suppress_frag_ndisc", suppress_frag_ndisc, proc_dointvec),
	DEVCONF_ROW("accept_ra_from_local", accept_ra_from_local, proc_dointvec),
	DEVCONF_ROW("accept_ra_mtu", accept_ra_mtu, proc_dointvec),
	{
		.procname = "stable_secret", .data = &ipv6_devconf.stable_secret, .maxlen = 46, .mode = 0600,
		.proc_handler = addrconf_sysctl_stable_secret,
	},
	DEVCONF_ROW("use_oif_addrs_only", use_oif_addrs_only, proc_dointvec),
	DEVCONF_ROW("ignore_routes_with_linkdown", ignore_routes_with_linkdown,
		    addrconf_sysctl_ignore_routes_with_linkdown),
	DEVCONF_ROW("drop_unicast_in_l2_multicast", drop_unicast_in_l2_multicast, proc_dointvec),
	DEVCONF_ROW("drop_unsolicited_na", drop_unsolicited_na, proc_dointvec),
	DEVCONF_ROW("keep_addr_on_down", keep_addr_on_down, proc_dointvec),
	{},
};
static_assert(sizeof(addrconf_sysctl) / sizeof(addrconf_sysctl[0]) == 44 + 1);
#undef DEVCONF_ROW

/*
 * The files of one record under net/ipv6/conf/<name>: a copy of the rows
 * pointed at the record's fields; a device's MTU file is bounded by the
 * device's own MTU; forwarding, disable_ipv6, proxy_ndp,
 * ignore_routes_with_linkdown and stable_secret act on the devices too.
 */
struct ctl_table_header *__addrconf_sysctl_register(struct net *net, const char *name, struct ipv6_devconf *cnf,
						  struct inet6_dev *idev)
{
	auto *table = static_cast<struct ctl_table *>(kmemdup(addrconf_sysctl, sizeof(addrconf_sysctl), GFP_KERNEL));
	char path[32];

	if (!table)
		return nullptr;
	for (struct ctl_table *t = table; t->procname; t++) {
		t->data = reinterpret_cast<char *>(cnf) +
			  (static_cast<char *>(t->data) - reinterpret_cast<char *>(&ipv6_devconf));
		/* A row without bounds of its own learns its device (none for "all" and "default") and namespace. */
		if (!t->extra1 && !t->extra2) {
			t->extra1 = idev;
			t->extra2 = net;
		}
	}
	snprintf(path, sizeof(path), "net/ipv6/conf/%s", name);
	struct ctl_table_header *hdr = register_net_sysctl(net, path, table);

	if (!hdr) {
		kfree(table);
		return nullptr;
	}
	/* The settings listeners learn of the new record with all its values. */
	inet6_netconf_notify_devconf(net, NETCONFA_ALL,
				     idev ? idev->dev->ifindex
					  : cnf == net->ipv6.devconf_all ? NETCONFA_IFINDEX_ALL : NETCONFA_IFINDEX_DEFAULT,
				     cnf);
	return hdr;
}

void __addrconf_sysctl_unregister(struct ctl_table_header *hdr)
{
	if (!hdr)
		return;
	struct ctl_table *table = hdr->ctl_table_arg;

	unregister_net_sysctl_table(hdr);
	kfree(table);
}

/*
 * A device's two directories: its neighbour-discovery record under
 * net/ipv6/neigh/<dev> (timing rows through neighbour discovery's handler)
 * and its settings under net/ipv6/conf/<dev>.
 */
int addrconf_sysctl_register(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;

	if (addrconf_reserved_name(dev->name))
		return -EINVAL;
	int err = neigh_sysctl_register(dev, idev->nd_parms, ndisc_ifinfo_sysctl_change);

	if (err)
		return err;
	idev->sysctl_header = __addrconf_sysctl_register(dev_net(dev), dev->name, &idev->cnf, idev);
	if (!idev->sysctl_header) {
		neigh_sysctl_unregister(idev->nd_parms);
		return -ENOBUFS;
	}
	return 0;
}

void addrconf_sysctl_unregister(struct inet6_dev *idev)
{
	__addrconf_sysctl_unregister(idev->sysctl_header);
	idev->sysctl_header = nullptr;
	if (idev->nd_parms)
		neigh_sysctl_unregister(idev->nd_parms);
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
	/* The boot parameters decide where every namespace starts. */
	all->disable_ipv6 = dflt->disable_ipv6 = ipv6_defaults.disable_ipv6;
	all->autoconf = dflt->autoconf = ipv6_defaults.autoconf;
	net->ipv6.devconf_all = all;
	net->ipv6.devconf_dflt = dflt;
	net->ipv6.conf_all_hdr = __addrconf_sysctl_register(net, "all", all, nullptr);
	net->ipv6.conf_dflt_hdr = __addrconf_sysctl_register(net, "default", dflt, nullptr);
	if (!net->ipv6.conf_all_hdr || !net->ipv6.conf_dflt_hdr)
		goto err;
	return 0;
err:
	__addrconf_sysctl_unregister(net->ipv6.conf_dflt_hdr);
	__addrconf_sysctl_unregister(net->ipv6.conf_all_hdr);
	net->ipv6.conf_dflt_hdr = net->ipv6.conf_all_hdr = nullptr;
	addrconf_free_devconf(net);
	return -ENOMEM;
}

void addrconf_exit_net(struct net *net)
{
	__addrconf_sysctl_unregister(net->ipv6.conf_dflt_hdr);
	__addrconf_sysctl_unregister(net->ipv6.conf_all_hdr);
	net->ipv6.conf_dflt_hdr = net->ipv6.conf_all_hdr = nullptr;
	addrconf_free_devconf(net);
}

constinit struct pernet_operations addrconf_ops = {
	.init = addrconf_init_net,
	.exit = addrconf_exit_net,
};

} // namespace

int if6_proc_init(void)
{
	return register_pernet_subsys(&if6_proc_net_ops);
}

void if6_proc_exit(void)
{
	unregister_pernet_subsys(&if6_proc_net_ops);
}

int addrconf_init(void)
{
	int err = register_pernet_subsys(&addrconf_ops);

	if (err)
		return err;

	for (auto &h : inet6_addr_lst)
		INIT_HLIST_HEAD(&h);
	INIT_DELAYED_WORK(&addr_chk_work, addrconf_verify_work);
	addrconf_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 0, "ipv6_addrconf");
	if (!addrconf_wq) {
		unregister_pernet_subsys(&addrconf_ops);
		return -ENOMEM;
	}
	err = register_netdevice_notifier(&ipv6_dev_notf);
	if (err) {
		destroy_workqueue(addrconf_wq);
		addrconf_wq = nullptr;
		unregister_pernet_subsys(&addrconf_ops);
		return err;
	}
	/* The first namespace's loopback device has its IPv6 record now (made as the notifier was replayed). */
	ip6_route_init_special_entries();
	rtnl_register(PF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, nullptr);
	rtnl_af_register(&inet6_ops);
	rtnl_register(PF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf, inet6_netconf_dump_devconf, nullptr);
	ipv6_addr_label_rtnl_register();
	{
		RtnlGuard rtnl;
		addrconf_verify_rtnl();
	}
	return 0;
}

void addrconf_cleanup(void)
{
	struct net_device *dev;

	unregister_netdevice_notifier(&ipv6_dev_notf);
	unregister_pernet_subsys(&addrconf_ops);
	{
		RtnlGuard rtnl;

		__rtnl_af_unregister(&inet6_ops);
		/* The loopback device goes last: the others' routes lean on its record. */
		for_each_netdev(&init_net, dev) {
			if (dev != init_net.loopback_dev && __in6_dev_get(dev))
				addrconf_ifdown(dev, true);
		}
		if (init_net.loopback_dev)
			addrconf_ifdown(init_net.loopback_dev, true);
		for (auto &h : inet6_addr_lst)
			WARN_ON(!hlist_empty(&h));
		cancel_delayed_work(&addr_chk_work);
	}
	destroy_workqueue(addrconf_wq);
	addrconf_wq = nullptr;
}
