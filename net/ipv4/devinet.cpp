/*
 * IPv4 interface state and addresses: the per-device record, the address
 * lists with their primary/secondary order, the global address hash, source
 * address choice, the address notifier chain, and the address messages of
 * routing netlink.
 *
 * Every change runs under the rtnl lock; the packet paths read address
 * lists and the hash under RCU, and removed addresses are freed after a
 * grace period.
 */
#include <varno/inetdevice.h>
#include <varno/igmp.h>
#include <net/arp.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/notifier.h>
#include <varno/random.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <net/ip_fib.h>
#include <net/ip.h>

namespace {

/* The settings of the initial namespace: "all" and "default". */
/* Settings in number order: 4-7 redirects and shared media on, 27-28 the IGMP report intervals. */
constinit struct ipv4_devconf ipv4_devconf = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000, 0, 0, 0 },
	.state = 0,
};

/* As "all", and accept_source_route (9) on. */
constinit struct ipv4_devconf ipv4_devconf_dflt = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000, 0, 0, 0 },
	.state = 0,
};

constexpr unsigned int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned int IN4_ADDR_HSIZE = 1U << IN4_ADDR_HSIZE_SHIFT;

/* Every address of every namespace with a non-zero local address. */
constinit struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

constinit BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	{},                                   /* IFA_UNSPEC */
	{ NLA_U32, 0 },                       /* IFA_ADDRESS */
	{ NLA_U32, 0 },                       /* IFA_LOCAL */
	{ NLA_STRING, IFNAMSIZ - 1 },         /* IFA_LABEL */
	{ NLA_U32, 0 },                       /* IFA_BROADCAST */
	{},                                   /* IFA_ANYCAST */
	{ 0, sizeof(struct ifa_cacheinfo) },  /* IFA_CACHEINFO */
	{},                                   /* IFA_MULTICAST */
	{ NLA_U32, 0 },                       /* IFA_FLAGS */
};

u32 inet_addr_hash(const struct net *net, __be32 addr)
{
	u32 val = (u32)addr ^ (u32)((unsigned long)net >> 6);

	return (val * 0x61C88647U) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
	u32 hash = inet_addr_hash(net, ifa->ifa_local);

	ASSERT_RTNL();
	hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[hash]);
}

void inet_hash_remove(struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	hlist_del_init_rcu(&ifa->hash);
}

struct in_ifaddr *inet_alloc_ifa(void)
{
	return static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL));
}

void inet_rcu_free_ifa(struct callback_head *head)
{
	struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, callback_head);

	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

void inet_free_ifa(struct in_ifaddr *ifa)
{
	call_rcu(&ifa->callback_head, inet_rcu_free_ifa);
}

void in_dev_rcu_put(struct callback_head *head)
{
	struct in_device *idev = container_of(head, struct in_device, callback_head);

	in_dev_put(idev);
}

/* Every setting becomes the interface's own: it stops following "default". */
void ipv4_devconf_setall(struct in_device *in_dev)
{
	in_dev->cnf.state = (1UL << IPV4_DEVCONF_MAX) - 1;
}

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);

void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
	unsigned long now = jiffies;

	ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	if (valid_lft == 0xffffffffU)
		ifa->ifa_flags |= IFA_F_PERMANENT;
	else
		ifa->ifa_valid_lft = valid_lft;
	if (prefered_lft == 0) {
		ifa->ifa_flags |= IFA_F_DEPRECATED;
		ifa->ifa_preferred_lft = 0;
	} else if (prefered_lft != 0xffffffffU) {
		ifa->ifa_preferred_lft = prefered_lft;
	}
	ifa->ifa_tstamp = now;
	if (!ifa->ifa_cstamp)
		ifa->ifa_cstamp = now;
}

bool same_subnet(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
	return a->ifa_mask == b->ifa_mask && inet_ifa_match(b->ifa_address, a);
}

void inet_unlink_announce(struct in_device *in_dev, struct in_ifaddr **ifap, struct in_ifaddr *ifa,
			  struct nlmsghdr *nlh, u32 portid)
{
	(void)in_dev;
	*ifap = ifa->ifa_next;
	inet_hash_remove(ifa);
	rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
}

void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
		    u32 portid)
{
	struct in_ifaddr *promote = nullptr;
	struct in_ifaddr *ifa, *ifa1 = *ifap;
	struct in_ifaddr *last_prim = in_dev->ifa_list;
	struct in_ifaddr *prev_prom = nullptr;
	bool do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

	ASSERT_RTNL();
	if (in_dev->dead)
		goto no_promotions;

	/* The secondaries of a primary go with it, or the first of them takes its place. */
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct in_ifaddr **ifap1 = &ifa1->ifa_next;

		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = ifa;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !same_subnet(ifa1, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (!do_promote) {
				inet_unlink_announce(in_dev, ifap1, ifa, nlh, portid);
				inet_free_ifa(ifa);
			} else {
				promote = ifa;
				break;
			}
		}
	}

	/* The routes of the promoted address and those after it name the old primary as source. */
	for (ifa = promote; ifa; ifa = ifa->ifa_next) {
		if (same_subnet(ifa1, ifa))
			fib_del_ifaddr(ifa, ifa1);
	}

no_promotions:
	inet_unlink_announce(in_dev, ifap, ifa1, nlh, portid);

	if (promote) {
		struct in_ifaddr *next_sec = promote->ifa_next;

		if (prev_prom) {
			prev_prom->ifa_next = promote->ifa_next;
			promote->ifa_next = last_prim->ifa_next;
			last_prim->ifa_next = promote;
		}
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
		blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
		for (ifa = next_sec; ifa; ifa = ifa->ifa_next) {
			if (same_subnet(ifa1, ifa))
				fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct in_ifaddr *ifa1, **ifap, **last_primary;

	ASSERT_RTNL();
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	last_primary = &in_dev->ifa_list;

	for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}

	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		ifap = last_primary;
	}
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	inet_hash_insert(dev_net(in_dev->dev), ifa);

	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	return 0;
}

int inet_insert_ifa(struct in_ifaddr *ifa)
{
	return __inet_insert_ifa(ifa, nullptr, 0);
}

struct in_device *inetdev_init(struct net_device *dev)
{
	struct in_device *in_dev;

	ASSERT_RTNL();
	in_dev = static_cast<struct in_device *>(kzalloc(sizeof(*in_dev), GFP_KERNEL));
	if (!in_dev)
		return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
	memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	in_dev->cnf.sysctl = nullptr;
	in_dev->cnf.state = 0;
	in_dev->dev = dev;
	/* FIXME: the sysctl directory comes with the interface sysctls. */
	in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!in_dev->arp_parms) {
		kfree(in_dev);
		return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
	}
	dev_hold(dev);
	in_dev_hold(in_dev);
	ip_mc_init_dev(in_dev);
	rcu_assign_pointer(dev->ip_ptr, in_dev);
	if (dev->flags & IFF_UP)
		ip_mc_up(in_dev);
	return in_dev;
}

void inetdev_destroy(struct in_device *in_dev)
{
	struct in_ifaddr *ifa;
	struct net_device *dev = in_dev->dev;

	ASSERT_RTNL();
	in_dev->dead = 1;
	ip_mc_destroy_dev(in_dev);
	while ((ifa = in_dev->ifa_list) != nullptr) {
		__inet_del_ifa(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
		inet_free_ifa(ifa);
	}
	RCU_INIT_POINTER(dev->ip_ptr, nullptr);
	arp_ifdown(dev);
	neigh_parms_release(&arp_tbl, in_dev->arp_parms);
	/*
	 * The device reference goes now, not with the last reference to the
	 * state: a device whose registration is rolled back is freed at once,
	 * before any grace period ends.
	 */
	dev_put(dev);
	call_rcu(&in_dev->callback_head, in_dev_rcu_put);
}

/* The device's addresses take its new name; aliases keep their ":suffix". */
void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;
	int named = 0;

	for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		char old[IFNAMSIZ], *dot;

		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ == 0)
			goto skip;
		dot = strchr(old, ':');
		if (!dot) {
			snprintf(old, IFNAMSIZ, ":%d", named);
			dot = old;
		}
		if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
			strcat(ifa->ifa_label, dot);
		else
			strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
skip:
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

bool inetdev_valid_mtu(unsigned int mtu)
{
	return mtu >= 68;
}

int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	ASSERT_RTNL();
	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			if (IS_ERR(in_dev))
				return notifier_from_errno((int)PTR_ERR(in_dev));
			if (dev->flags & IFF_LOOPBACK) {
				IN_DEV_CONF_GET(in_dev, NOXFRM) = 1;
				IN_DEV_CONF_GET(in_dev, NOPOLICY) = 1;
				in_dev->cnf.state |= 1UL << (IPV4_DEVCONF_NOXFRM - 1);
				in_dev->cnf.state |= 1UL << (IPV4_DEVCONF_NOPOLICY - 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			if (inetdev_valid_mtu(dev->mtu)) {
				in_dev = inetdev_init(dev);
				if (IS_ERR(in_dev))
					return notifier_from_errno((int)PTR_ERR(in_dev));
			}
		}
		return NOTIFIER_RESULT_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		pr_debug("%s: bug\n", __func__);
		RCU_INIT_POINTER(dev->ip_ptr, nullptr);
		break;
	case NETDEV_UP:
		if (!inetdev_valid_mtu(dev->mtu))
			break;
		if (dev->flags & IFF_LOOPBACK) {
			struct in_ifaddr *ifa = inet_alloc_ifa();

			if (ifa) {
				ifa->ifa_local = ifa->ifa_address = __builtin_bswap32(INADDR_LOOPBACK);
				ifa->ifa_prefixlen = 8;
				ifa->ifa_mask = inet_make_mask(8);
				in_dev_hold(in_dev);
				ifa->ifa_dev = in_dev;
				ifa->ifa_scope = RT_SCOPE_HOST;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				set_ifa_lifetime(ifa, 0xffffffffU, 0xffffffffU);
				ipv4_devconf_setall(in_dev);
				inet_insert_ifa(ifa);
			}
		}
		ip_mc_up(in_dev);
		[[fallthrough]];
	case NETDEV_CHANGEADDR: {
		int all = IPV4_DEVCONF_ALL(dev_net(dev), ARP_NOTIFY), own = IN_DEV_CONF_GET(in_dev, ARP_NOTIFY);

		if (!(all > own ? all : own))
			break;
		[[fallthrough]];
	}
	case NETDEV_NOTIFY_PEERS:
		/* Gratuitous requests tell the link where this host's addresses are now. */
		for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			arp_send(1 /* request */, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr,
				 nullptr);
		break;
	case NETDEV_DOWN:
		ip_mc_down(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		if (inetdev_valid_mtu(dev->mtu))
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block ip_netdev_notifier = {
	.notifier_call = inetdev_event,
};

/* ---- routing netlink ---- */

size_t inet_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) /* IFA_ADDRESS */
	       + nla_total_size(4)                                          /* IFA_LOCAL */
	       + nla_total_size(4)                                          /* IFA_BROADCAST */
	       + nla_total_size(IFNAMSIZ)                                   /* IFA_LABEL */
	       + nla_total_size(4)                                          /* IFA_FLAGS */
	       + nla_total_size(sizeof(struct ifa_cacheinfo));              /* IFA_CACHEINFO */
}

u32 cstamp_delta(unsigned long cstamp)
{
	return (u32)((cstamp - INITIAL_JIFFIES) * 100 / HZ);
}

int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
		     unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
	u32 preferred, valid;

	if (!nlh)
		return -EMSGSIZE;
	struct ifaddrmsg *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));

	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	ifm->ifa_flags = (u8)ifa->ifa_flags;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;

	if (!(ifm->ifa_flags & IFA_F_PERMANENT)) {
		preferred = ifa->ifa_preferred_lft;
		valid = ifa->ifa_valid_lft;
		if (preferred != 0xffffffffU) {
			long tval = (long)((jiffies - ifa->ifa_tstamp) / HZ);

			preferred = preferred > tval ? (u32)(preferred - tval) : 0;
			if (valid != 0xffffffffU)
				valid = valid > tval ? (u32)(valid - tval) : 0;
		}
	} else {
		preferred = 0xffffffffU;
		valid = 0xffffffffU;
	}
	struct ifa_cacheinfo ci = { preferred, valid, cstamp_delta(ifa->ifa_cstamp), cstamp_delta(ifa->ifa_tstamp) };

	if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
	    (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
	    (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

/* Parse an address request into a new address; an error pointer when it is refused. */
struct in_ifaddr *rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, u32 *pvalid_lft, u32 *pprefered_lft)
{
	struct nlattr *tb[IFA_MAX + 1];
	struct in_ifaddr *ifa;
	struct ifaddrmsg *ifm;
	struct net_device *dev;
	struct in_device *in_dev;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return static_cast<struct in_ifaddr *>(ERR_PTR(err));
	ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return static_cast<struct in_ifaddr *>(ERR_PTR(-EINVAL));
	dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	if (!dev)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENODEV));
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENOBUFS));
	ifa = inet_alloc_ifa();
	if (!ifa)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENOBUFS));

	ipv4_devconf_setall(in_dev);
	in_dev_hold(in_dev);
	if (!tb[IFA_ADDRESS])
		tb[IFA_ADDRESS] = tb[IFA_LOCAL];

	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_dev = in_dev;
	ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
	ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

	*pvalid_lft = 0xffffffffU;
	*pprefered_lft = 0xffffffffU;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			inet_free_ifa(ifa);
			return static_cast<struct in_ifaddr *>(ERR_PTR(-EINVAL));
		}
		*pvalid_lft = ci.ifa_valid;
		*pprefered_lft = ci.ifa_prefered;
	}
	return ifa;
}

struct in_ifaddr *find_matching_ifa(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;

	if (!ifa->ifa_local)
		return nullptr;
	for (struct in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
		    ifa1->ifa_local == ifa->ifa_local)
			return ifa1;
	}
	return nullptr;
}

int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct in_ifaddr *ifa, *ifa_existing;
	u32 valid_lft = 0xffffffffU, prefered_lft = 0xffffffffU;

	ASSERT_RTNL();
	ifa = rtm_to_ifaddr(net, nlh, &valid_lft, &prefered_lft);
	if (IS_ERR(ifa))
		return (int)PTR_ERR(ifa);

	ifa_existing = find_matching_ifa(ifa);
	if (!ifa_existing) {
		set_ifa_lifetime(ifa, valid_lft, prefered_lft);
		/* STAND-IN: the multicast auto-join flag needs IGMP; the address is stored without joining. */
		return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
	}
	inet_free_ifa(ifa);
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		return -EEXIST;
	set_ifa_lifetime(ifa_existing, valid_lft, prefered_lft);
	rtmsg_ifa(RTM_NEWADDR, ifa_existing, nlh, NETLINK_CB(skb).portid);
	return 0;
}

int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct in_device *in_dev;
	struct ifaddrmsg *ifm;
	struct in_ifaddr *ifa, **ifap;
	int err;

	ASSERT_RTNL();
	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return err;
	ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
	if (!in_dev)
		return -ENODEV;
	for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] &&
		    (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
			continue;
		__inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	int ip_idx = 0, s_ip_idx = (int)cb->args[2];

	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		cb->seq = (unsigned int)atomic_read(&net->ipv4.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			if (idx < s_idx)
				goto cont;
			if (h > s_h || idx > s_idx)
				s_ip_idx = 0;
			{
				struct in_device *in_dev = __in_dev_get_rcu(dev);
				struct in_ifaddr *ifa;

				if (!in_dev)
					goto cont;
				for (ifa = in_dev->ifa_list, ip_idx = 0; ifa; ifa = ifa->ifa_next, ip_idx++) {
					if (ip_idx < s_ip_idx)
						continue;
					if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
							     RTM_NEWADDR, NLM_F_MULTI) < 0) {
						rcu_read_unlock();
						goto done;
					}
					if (cb->prev_seq && cb->seq != cb->prev_seq)
						nlmsg_hdr(skb)->nlmsg_flags |= NLM_F_DUMP_INTR;
					cb->prev_seq = cb->seq;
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

int devinet_init_net(struct net *net)
{
	struct ipv4_devconf *all = &ipv4_devconf, *dflt = &ipv4_devconf_dflt;

	if (!net_eq(net, &init_net)) {
		all = static_cast<struct ipv4_devconf *>(kmemdup(all, sizeof(*all), GFP_KERNEL));
		dflt = static_cast<struct ipv4_devconf *>(kmemdup(dflt, sizeof(*dflt), GFP_KERNEL));
		if (!all || !dflt) {
			kfree(all);
			kfree(dflt);
			return -ENOMEM;
		}
	}
	/* FIXME: the net/ipv4/conf sysctl directories are registered with the interface settings files. */
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	atomic_set(&net->ipv4.dev_addr_genid, (int)get_random_u32());
	return 0;
}

void devinet_exit_net(struct net *net)
{
	if (net->ipv4.devconf_all != &ipv4_devconf) {
		kfree(net->ipv4.devconf_all);
		kfree(net->ipv4.devconf_dflt);
	}
}

constinit struct pernet_operations devinet_ops = {
	.init = devinet_init_net,
	.exit = devinet_exit_net,
};

} // namespace

int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(register_inetaddr_notifier);

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(unregister_inetaddr_notifier);

void in_dev_finish_destroy(struct in_device *idev)
{
	WARN_ON(idev->ifa_list);
	if (!idev->dead)
		pr_err("Freeing alive in_device %p\n", idev);
	else
		kfree(idev);
}
EXPORT_SYMBOL(in_dev_finish_destroy);

struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	struct in_device *in_dev = nullptr;

	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		in_dev = __in_dev_get_rcu(dev);
	rcu_read_unlock();
	return in_dev;
}
EXPORT_SYMBOL(inetdev_by_index);

struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
	u32 hash = inet_addr_hash(net, addr);
	struct net_device *result = nullptr;
	struct in_ifaddr *ifa;

	rcu_read_lock();
	hlist_for_each_entry_rcu(ifa, &inet_addr_lst[hash], hash) {
		if (ifa->ifa_local == addr) {
			struct net_device *dev = ifa->ifa_dev->dev;

			if (!net_eq(dev_net(dev), net))
				continue;
			result = dev;
			break;
		}
	}
	if (!result) {
		struct flowi4 fl4 = {};
		struct fib_result res = {};
		struct fib_table *local;

		fl4.daddr = addr;
		local = fib_get_table(net, RT_TABLE_LOCAL);
		if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
			result = FIB_RES_DEV(res);
	}
	if (result && devref)
		dev_hold(result);
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL(__ip_dev_find);

__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	__be32 addr = 0;
	struct in_device *in_dev;
	struct net *net = dev_net(dev);

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		goto no_in_dev;
	for_primary_ifa(in_dev) {
		if (ifa->ifa_scope > scope)
			continue;
		if (!dst || inet_ifa_match(dst, ifa)) {
			addr = ifa->ifa_local;
			break;
		}
		if (!addr)
			addr = ifa->ifa_local;
	} endfor_ifa(in_dev);
	if (addr)
		goto out_unlock;
no_in_dev:
	/* Any primary address of any device that is not link-scoped (no device has an L3 master here). */
	for_each_netdev_rcu(net, dev) {
		in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		for_primary_ifa(in_dev) {
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
				addr = ifa->ifa_local;
				goto out_unlock;
			}
		} endfor_ifa(in_dev);
	}
out_unlock:
	rcu_read_unlock();
	return addr;
}
EXPORT_SYMBOL(inet_select_addr);

int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
	int ret = 0;

	rcu_read_lock();
	for_primary_ifa(in_dev) {
		if (inet_ifa_match(a, ifa)) {
			if (!b || inet_ifa_match(b, ifa)) {
				ret = 1;
				break;
			}
		}
	} endfor_ifa(in_dev);
	rcu_read_unlock();
	return ret;
}

namespace {

__be32 confirm_addr_indev(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	unsigned int same = 0;
	__be32 addr = 0;

	for_ifa(in_dev) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				/* Is the selected addr in the dst subnet? */
				if (inet_ifa_match(addr, ifa))
					break;
				/* No, then can we use the new local src? */
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				/* Search for a large dst subnet for addr. */
				same = 0;
			}
		}
	}
	endfor_ifa(in_dev);
	return same ? addr : 0;
}

} // namespace

/*
 * Confirm that local is an address of ours with scope at most scope
 * (any address when local is 0), in a subnet of dst when dst is given;
 * on in_dev, or on any device of the namespace when in_dev is none.
 */
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	__be32 addr = 0;
	struct net_device *dev;

	if (in_dev)
		return confirm_addr_indev(in_dev, dst, local, scope);
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		in_dev = __in_dev_get_rcu(dev);
		if (in_dev) {
			addr = confirm_addr_indev(in_dev, dst, local, scope);
			if (addr)
				break;
		}
	}
	rcu_read_unlock();
	return addr;
}
EXPORT_SYMBOL(inet_confirm_addr);

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask)
{
	ASSERT_RTNL();
	for_primary_ifa(in_dev) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	} endfor_ifa(in_dev);
	return nullptr;
}

void devinet_init(void)
{
	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++)
		INIT_HLIST_HEAD(&inet_addr_lst[i]);
	register_pernet_subsys(&devinet_ops);
	register_netdevice_notifier(&ip_netdev_notifier);
	rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
}
