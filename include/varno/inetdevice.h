/*
 * IPv4 interface state: the per-device record (in_device) reached through
 * the device's ip_ptr, its addresses (in_ifaddr) and settings (ipv4_devconf),
 * and the address notifier chain. Writers hold the rtnl lock; readers walk
 * the address lists under RCU.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/timer.h>
#include <varno/spinlock.h>
#include <uapi/varno/if_addr.h>
#include <uapi/varno/rtnetlink.h>

enum {
	IPV4_DEVCONF_FORWARDING = 1,
	IPV4_DEVCONF_MC_FORWARDING,
	IPV4_DEVCONF_PROXY_ARP,
	IPV4_DEVCONF_ACCEPT_REDIRECTS,
	IPV4_DEVCONF_SECURE_REDIRECTS,
	IPV4_DEVCONF_SEND_REDIRECTS,
	IPV4_DEVCONF_SHARED_MEDIA,
	IPV4_DEVCONF_RP_FILTER,
	IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
	IPV4_DEVCONF_BOOTP_RELAY,
	IPV4_DEVCONF_LOG_MARTIANS,
	IPV4_DEVCONF_TAG,
	IPV4_DEVCONF_ARPFILTER,
	IPV4_DEVCONF_MEDIUM_ID,
	IPV4_DEVCONF_NOXFRM,
	IPV4_DEVCONF_NOPOLICY,
	IPV4_DEVCONF_FORCE_IGMP_VERSION,
	IPV4_DEVCONF_ARP_ANNOUNCE,
	IPV4_DEVCONF_ARP_IGNORE,
	IPV4_DEVCONF_PROMOTE_SECONDARIES,
	IPV4_DEVCONF_ARP_ACCEPT,
	IPV4_DEVCONF_ARP_NOTIFY,
	IPV4_DEVCONF_ACCEPT_LOCAL,
	IPV4_DEVCONF_SRC_VMARK,
	IPV4_DEVCONF_PROXY_ARP_PVLAN,
	IPV4_DEVCONF_ROUTE_LOCALNET,
	IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
	IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
	IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
	IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
	IPV4_DEVCONF_DROP_GRATUITOUS_ARP,
	__IPV4_DEVCONF_MAX
};
#define IPV4_DEVCONF_MAX (__IPV4_DEVCONF_MAX - 1)

struct ipv4_devconf {
	void *sysctl;
	int data[IPV4_DEVCONF_MAX];
	unsigned long state; /* bit n-1: setting n was set for this record itself */
};

struct in_ifaddr;
struct neigh_parms;

struct in_device {
	struct net_device *dev;
	atomic_t refcnt;
	int dead;
	struct in_ifaddr *ifa_list;
	struct ipv4_devconf cnf;
	struct neigh_parms *arp_parms; /* this device's ARP settings */
	/* Multicast groups joined here: written under rtnl, read under RCU. */
	struct ip_mc_list *mc_list;
	struct ip_mc_list **mc_hash;
	u32 mc_count;
	unsigned long mr_v1_seen;
	unsigned long mr_v2_seen;
	unsigned long mr_maxdelay;		/* of the last version 3 query, in ticks */
	unsigned char mr_qrv;
	unsigned char mr_gq_running;		/* the general-query answer is pending */
	unsigned char mr_ifc_count;		/* state-change reports still to send */
	struct timer_list mr_gq_timer;
	spinlock_t mc_tomb_lock;
	struct ip_mc_list *mc_tomb;		/* groups left whose leave is still being reported */
	struct timer_list mr_ifc_timer;
	struct callback_head callback_head;
};

struct in_ifaddr {
	struct hlist_node hash;
	struct in_ifaddr *ifa_next;
	struct in_device *ifa_dev;
	struct callback_head callback_head;
	__be32 ifa_local;
	__be32 ifa_address;
	__be32 ifa_mask;
	__be32 ifa_broadcast;
	unsigned char ifa_scope;
	unsigned char ifa_prefixlen;
	u32 ifa_flags;
	char ifa_label[IFNAMSIZ];
	u32 ifa_valid_lft;
	u32 ifa_preferred_lft;
	unsigned long ifa_cstamp;
	unsigned long ifa_tstamp;
};

#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_all), attr)
#define IN_DEV_CONF_GET(in_dev, attr) IPV4_DEVCONF((in_dev)->cnf, attr)
#define IN_DEV_ORCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_ANDCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) && IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
/* Multicast routing runs on an interface only while the namespace's "all" setting is on too. */
#define IN_DEV_MFORWARD(in_dev) \
	(IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), MC_FORWARDING) && IN_DEV_CONF_GET((in_dev), MC_FORWARDING))
/* A router takes redirects only where both "all" and the interface allow them; a host where either does. */
#define IN_DEV_RX_REDIRECTS(in_dev)                                                        \
	((IN_DEV_FORWARD(in_dev) && IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS)) ||          \
	 (!IN_DEV_FORWARD(in_dev) && IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS)))
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF((in_dev), LOG_MARTIANS)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF((in_dev), ACCEPT_LOCAL)

#define for_primary_ifa(in_dev)                                                      \
	{                                                                            \
		struct in_ifaddr *ifa;                                               \
		for (ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); \
		     ifa = ifa->ifa_next)
#define for_ifa(in_dev)                                                              \
	{                                                                            \
		struct in_ifaddr *ifa;                                               \
		for (ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define endfor_ifa(in_dev) }

/* The device's IPv4 state: under RCU, or with the rtnl lock held. */
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
	return static_cast<struct in_device *>(rcu_dereference(dev->ip_ptr));
}
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
	return static_cast<struct in_device *>(dev->ip_ptr);
}

static inline __be32 inet_make_mask(int logmask)
{
	if (logmask)
		return __builtin_bswap32(~((1U << (32 - logmask)) - 1));
	return 0;
}

static inline int inet_mask_len(__be32 mask)
{
	u32 hmask = __builtin_bswap32(mask);

	if (!hmask)
		return 0;
	return 32 - __builtin_ctz(hmask);
}

static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}

/* Both addresses lie in one subnet of mask. */
static inline bool inet_addr_onlink_mask(__be32 a, __be32 b, __be32 mask)
{
	return !((a ^ b) & mask);
}

#ifdef __cplusplus
extern "C" {
#endif
int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
struct in_device *inetdev_by_index(struct net *net, int ifindex);
/* Tells RTNLGRP_IPV4_NETCONF of a settings change: type is a NETCONFA_ attribute, or -1 for all. */
void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf);
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b);
/* An address of scope at most scope, matching local and sharing a subnet with dst (0: any); 0 if none. */
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope);
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask);
void in_dev_finish_destroy(struct in_device *idev);
void devinet_init(void);
struct sock;
/* Joins or leaves the group of a multicast address on its interface through sk (rtnl held). */
int ip_mc_config(struct sock *sk, bool join, const struct in_ifaddr *ifa);
/* The address ioctls of AF_INET sockets (an ifreq at arg). */
int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg);
int inet_gifconf(struct net_device *dev, char __user *buf, int len);
#ifdef __cplusplus
}
#endif

static inline void in_dev_put(struct in_device *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}
static inline void in_dev_hold(struct in_device *idev)
{
	atomic_inc(&idev->refcnt);
}
