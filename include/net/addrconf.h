/*
 * IPv6 addresses on devices: the per-device IPv6 record (inet6_dev, reached
 * from the device's ip6_ptr), its configuration, and the addresses
 * (inet6_ifaddr) assigned to it, kept in a global hash for lookups.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rwlock.h>
#include <varno/spinlock.h>
#include <varno/rcupdate.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include <varno/netdevice.h>
#include <net/ipv6.h>
#include <net/netns_ipv6.h>

struct neigh_parms;
struct rt6_info;

/* A prefix information option, as received. */
struct prefix_info {
	u8 type;
	u8 length;
	u8 prefix_len;
	u8 flags; /* 0x80 on-link, 0x40 autonomous */
	__be32 valid;
	__be32 prefered;
	__be32 reserved2;
	struct in6_addr prefix;
};
#define PINFO_ONLINK	0x80
#define PINFO_AUTOCONF	0x40

/* The body of RTM_NEWPREFIX: a prefix a router advertised on a device. */
struct prefixmsg {
	u8 prefix_family;
	u8 prefix_pad1;
	u16 prefix_pad2;
	int prefix_ifindex;
	u8 prefix_type;
	u8 prefix_len;
	u8 prefix_flags;
	u8 prefix_pad3;
};

enum {
	PREFIX_UNSPEC,
	PREFIX_ADDRESS,
	PREFIX_CACHEINFO,
	__PREFIX_MAX
};

/* The lifetimes of the advertised prefix, seconds. */
struct prefix_cacheinfo {
	u32 preferred_time;
	u32 valid_time;
};

#define IF_PREFIX_ONLINK	0x01
#define IF_PREFIX_AUTOCONF	0x02

/* Address flags (also the netlink IFA_FLAGS values). */
#define IFA6F_TEMPORARY		0x01
#define IFA6F_NODAD		0x02
#define IFA6F_OPTIMISTIC	0x04
#define IFA6F_DADFAILED		0x08
#define IFA6F_HOMEADDRESS	0x10
#define IFA6F_DEPRECATED	0x20
#define IFA6F_TENTATIVE		0x40
#define IFA6F_PERMANENT		0x80
#define IFA6F_MANAGETEMPADDR	0x100
#define IFA6F_NOPREFIXROUTE	0x200
#define IFA6F_MCAUTOJOIN	0x400
#define IFA6F_STABLE_PRIVACY	0x800

/* Address scope field values. */
#define IFA6_SCOPE_HOST		0x10
#define IFA6_SCOPE_LINK		0x20
#define IFA6_SCOPE_SITE		0x40

enum {
	INET6_IFADDR_STATE_PREDAD,
	INET6_IFADDR_STATE_DAD,
	INET6_IFADDR_STATE_POSTDAD,
	INET6_IFADDR_STATE_ERRDAD,
	INET6_IFADDR_STATE_DEAD,
};

/* Device flags (if_flags). */
#define IF6_RS_SENT		0x10
#define IF6_RA_RCVD		0x20
#define IF6_RA_MANAGED		0x40
#define IF6_RA_OTHERCONF	0x80
#define IF6_READY		0x80000000U

struct ipv6_devconf {
	int forwarding;
	int hop_limit;
	int mtu6;
	int accept_ra;
	int autoconf;
	int dad_transmits;
	int disable_ipv6;
	int accept_dad;
	int accept_source_route;
	int accept_ra_defrtr;
	int accept_ra_rtr_pref;
	int accept_ra_rt_info_max_plen;
	int accept_redirects;
	int accept_ra_pinfo;
	int accept_ra_mtu;
	int accept_ra_from_local;
	int accept_ra_min_hop_limit;
	int rtr_solicits;
	int rtr_solicit_interval;     /* ticks */
	int rtr_solicit_max_interval; /* ticks */
	int rtr_solicit_delay;        /* ticks */
	int rtr_probe_interval;       /* ticks between two probes of an unreachable router */
	int max_addresses;
	int proxy_ndp;
	/* Multicast listener discovery: 0 either version, 1 version 1 only, 2 version 2 only. */
	int force_mld_version;
	int mldv1_unsolicited_report_interval; /* ticks */
	int mldv2_unsolicited_report_interval; /* ticks */
	/* Temporary addresses: <= 0 none, 1 made, above 1 made and preferred as sources. */
	int use_tempaddr;
	int temp_valid_lft;    /* seconds */
	int temp_prefered_lft; /* seconds */
	int regen_max_retry;
	int max_desync_factor; /* seconds */
	/* New learned addresses usable while DAD runs, and announced then. */
	int optimistic_dad;
	int use_optimistic;
	/* Multicast routing users: the daemons of the namespace ("all"), the mifs of a device. */
	int mc_forwarding;
	int ignore_routes_with_linkdown;
	/* Sources for destinations through the device only from its own addresses. */
	int use_oif_addrs_only;
	/* Neighbour discovery: the link-layer option in every advertisement, unasked advertisements on address
	 * changes, fragmented messages dropped, unasked advertisements ignored. */
	int force_tllao;
	int ndisc_notify;
	int suppress_frag_ndisc;
	int drop_unsolicited_na;
	/* Unicast packets that came as link-layer multicast or broadcast are dropped. */
	int drop_unicast_in_l2_multicast;
	/* Permanent global addresses survive the device going down ("all" decides when set). */
	int keep_addr_on_down;
	/* The secret of stable-privacy interface identifiers. */
	struct ipv6_stable_secret {
		bool initialized;
		struct in6_addr secret;
	} stable_secret;
};

/* The IPv6 block of link messages (IFLA_PROTINFO of family AF_INET6) and its configuration array. */
enum {
	IFLA_INET6_UNSPEC,
	IFLA_INET6_FLAGS,
	IFLA_INET6_CONF,
	IFLA_INET6_STATS,
	IFLA_INET6_MCAST,
	IFLA_INET6_CACHEINFO,
	IFLA_INET6_ICMP6STATS,
	IFLA_INET6_TOKEN,
	IFLA_INET6_ADDR_GEN_MODE,
	__IFLA_INET6_MAX
};
#define IFLA_INET6_MAX (__IFLA_INET6_MAX - 1)

struct ifla_cacheinfo {
	u32 max_reasm_len;
	u32 tstamp; /* hundredths of a second since start-up */
	u32 reachable_time; /* ms */
	u32 retrans_time;   /* ms */
};

/* Slots of the configuration array in IPv6 link messages. */
enum {
	DEVCONF_FORWARDING = 0,
	DEVCONF_HOP_LIMIT,
	DEVCONF_MTU6,
	DEVCONF_ACCEPT_RA,
	DEVCONF_ACCEPT_REDIRECTS,
	DEVCONF_AUTOCONF,
	DEVCONF_DAD_TRANSMITS,
	DEVCONF_RTR_SOLICITS,
	DEVCONF_RTR_SOLICIT_INTERVAL,
	DEVCONF_RTR_SOLICIT_DELAY,
	DEVCONF_USE_TEMPADDR,
	DEVCONF_TEMP_VALID_LFT,
	DEVCONF_TEMP_PREFERED_LFT,
	DEVCONF_REGEN_MAX_RETRY,
	DEVCONF_MAX_DESYNC_FACTOR,
	DEVCONF_MAX_ADDRESSES,
	DEVCONF_FORCE_MLD_VERSION,
	DEVCONF_ACCEPT_RA_DEFRTR,
	DEVCONF_ACCEPT_RA_PINFO,
	DEVCONF_ACCEPT_RA_RTR_PREF,
	DEVCONF_RTR_PROBE_INTERVAL,
	DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN,
	DEVCONF_PROXY_NDP,
	DEVCONF_OPTIMISTIC_DAD,
	DEVCONF_ACCEPT_SOURCE_ROUTE,
	DEVCONF_MC_FORWARDING,
	DEVCONF_DISABLE_IPV6,
	DEVCONF_ACCEPT_DAD,
	DEVCONF_FORCE_TLLAO,
	DEVCONF_NDISC_NOTIFY,
	DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL,
	DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL,
	DEVCONF_SUPPRESS_FRAG_NDISC,
	DEVCONF_ACCEPT_RA_FROM_LOCAL,
	DEVCONF_USE_OPTIMISTIC,
	DEVCONF_ACCEPT_RA_MTU,
	DEVCONF_STABLE_SECRET,
	DEVCONF_USE_OIF_ADDRS_ONLY,
	DEVCONF_ACCEPT_RA_MIN_HOP_LIMIT,
	DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
	DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
	DEVCONF_DROP_UNSOLICITED_NA,
	DEVCONF_KEEP_ADDR_ON_DOWN,
	DEVCONF_RTR_SOLICIT_MAX_INTERVAL = 43,
	DEVCONF_MAX
};
static_assert(DEVCONF_MAX == 44, "the link message carries 44 settings");

/* A caller's source address preferences (ipv6_dev_get_saddr's prefs). */
#define IPV6_PREFER_SRC_TMP	0x01
#define IPV6_PREFER_SRC_PUBLIC	0x02
#define IPV6_PREFER_SRC_COA	0x04

/* How a device's link-local interface identifier is made. */
#define IN6_ADDR_GEN_MODE_EUI64		 0
#define IN6_ADDR_GEN_MODE_NONE		 1
#define IN6_ADDR_GEN_MODE_STABLE_PRIVACY 2
#define IN6_ADDR_GEN_MODE_RANDOM	 3

struct inet6_dev;

/* One source of a device group: how many listeners exclude and include it (indexed by MCAST_EXCLUDE, MCAST_INCLUDE). */
struct ip6_sf_list {
	struct ip6_sf_list *sf_next;
	struct in6_addr sf_addr;
	unsigned long sf_count[2];
	u8 sf_gsresp;  /* named in the pending group-and-source query */
	u8 sf_oldin;   /* was in before the change being made */
	u8 sf_crcount; /* retransmissions left of its change record */
};

/* Group record flags. */
#define MAF_TIMER_RUNNING	0x01
#define MAF_LAST_REPORTER	0x02
#define MAF_LOADED		0x04
#define MAF_NOREPORT		0x08
#define MAF_GSQUERY		0x10

/* A group joined on a device, by sockets or by the system itself. */
struct ifmcaddr6 {
	struct in6_addr mca_addr;
	struct inet6_dev *idev;
	struct ifmcaddr6 *next;
	struct ip6_sf_list *mca_sources;
	struct ip6_sf_list *mca_tomb;
	unsigned int mca_sfmode;
	unsigned char mca_crcount;
	unsigned long mca_sfcount[2];
	struct timer_list mca_timer;
	unsigned int mca_flags;
	int mca_users;
	atomic_t mca_refcnt;
	spinlock_t mca_lock;
	unsigned long mca_cstamp;
	unsigned long mca_tstamp;
};

/* A socket's source list of one membership: sl_max slots, sl_count used. */
struct ip6_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct in6_addr sl_addr[];
};
#define IP6_SFLSIZE(count) (sizeof(struct ip6_sf_socklist) + (count) * sizeof(struct in6_addr))
#define IP6_SFBLOCK 10

/* One group membership of a socket. */
struct ipv6_mc_socklist {
	struct in6_addr addr;
	int ifindex;
	unsigned int sfmode;
	struct ipv6_mc_socklist __rcu *next;
	rwlock_t sflock;
	struct ip6_sf_socklist *sflist;
	struct callback_head rcu;
};

struct inet6_ifaddr {
	struct in6_addr addr;
	u32 prefix_len;
	u32 valid_lft;
	u32 prefered_lft;
	atomic_t refcnt;
	spinlock_t lock;
	int state;
	u32 flags;
	u8 dad_probes;
	u16 scope;
	unsigned long cstamp;
	unsigned long tstamp;
	struct inet6_dev *idev;
	struct rt6_info *rt;
	struct hlist_node addr_lst;
	struct list_head if_list;
	struct callback_head rcu;
	struct in6_addr peer_addr;
	struct delayed_work dad_work;
	/* The device listens on the address's solicited-node group for it (under RTNL). */
	bool solicit_joined;
	/* Kept through the device's last down, waiting for its routes and probes at the next up (under RTNL). */
	bool kept_down;
	/* The subnet-router anycast address of its prefix is joined (the device forwards). */
	bool anycast_joined;
	/* A temporary address: its place in the device's tempaddr_list and the public address it came from. */
	struct list_head tmp_list;
	struct inet6_ifaddr *ifpub;
	int regen_count;
	u8 stable_privacy_retry;
	bool tokenized;
};

/* An anycast address of a device, joined by the system or by sockets. */
struct ifacaddr6 {
	struct in6_addr aca_addr;
	struct inet6_dev *aca_idev;
	struct rt6_info *aca_rt;	/* its local anycast route */
	struct ifacaddr6 *aca_next;
	int aca_users;			/* joins not yet left */
	atomic_t aca_refcnt;
	unsigned long aca_cstamp;
	unsigned long aca_tstamp;
};

/* A socket's anycast membership. */
struct ipv6_ac_socklist {
	struct in6_addr acl_addr;
	int acl_ifindex;
	struct ipv6_ac_socklist *acl_next;
};

struct proc_dir_entry;

/* A device's own IPv6 and ICMPv6 counters, and its file in /proc/net/dev_snmp6. */
struct ipv6_devstat {
	struct proc_dir_entry *proc_dir_entry;
	struct ipstats_mib ipv6;
	struct icmpv6_mib icmpv6dev;
	struct icmpv6msg_mib icmpv6msgdev;
};

struct inet6_dev {
	struct net_device *dev;
	struct list_head addr_list;
	rwlock_t lock;
	atomic_t refcnt;
	u32 if_flags;
	int dead;
	struct neigh_parms *nd_parms;
	struct ipv6_devconf cnf;
	unsigned long tstamp;
	struct timer_list rs_timer;
	int rs_probes;
	unsigned long rs_interval;
	/* Its settings directory, net/ipv6/conf/<device>. */
	struct ctl_table_header *sysctl_header;
	struct callback_head rcu;

	/* The groups the device listens to, under lock; left groups still to be reported, under mc_lock. */
	struct ifmcaddr6 *mc_list;
	struct ifmcaddr6 *mc_tomb;
	spinlock_t mc_lock;
	unsigned char mc_qrv;        /* robustness */
	unsigned char mc_gq_running; /* a general-query answer is scheduled */
	unsigned char mc_ifc_count;  /* state-change reports still to send */
	unsigned char mc_dad_count;  /* initial reports still to send */
	unsigned long mc_v1_seen;    /* a version 1 querier counts as present until then (0: none) */
	unsigned long mc_qi;         /* query interval, ticks */
	unsigned long mc_qri;        /* query response interval, ticks */
	unsigned long mc_maxdelay;   /* maximum response delay, ticks */
	struct timer_list mc_gq_timer;
	struct timer_list mc_ifc_timer;
	struct timer_list mc_dad_timer;

	/* Temporary addresses: the list, the random identifier they use and the preferred-lifetime offset. */
	struct list_head tempaddr_list;
	u8 rndid[8];
	u32 desync_factor;
	struct in6_addr token;
	u8 addr_gen_mode;

	/* The anycast addresses joined on the device, newest first, under lock. */
	struct ifacaddr6 *ac_list;

	struct ipv6_devstat stats;
};

static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
	return static_cast<struct inet6_dev *>(rcu_dereference(dev->ip6_ptr));
}

static inline void in6_dev_hold(struct inet6_dev *idev)
{
	atomic_inc(&idev->refcnt);
}

#ifdef __cplusplus
extern "C" {
#endif
void in6_dev_finish_destroy(struct inet6_dev *idev);
struct inet6_dev *ipv6_add_dev(struct net_device *dev);
struct inet6_dev *ipv6_find_idev(struct net_device *dev);
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
				   const struct in6_addr *peer_addr, int prefix_len, int scope, u32 flags,
				   u32 valid_lft, u32 prefered_lft);
void ipv6_del_addr(struct inet6_ifaddr *ifp);
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
int ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
			    int strict, u32 banned_flags);
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
				     int strict);
int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
/* Whether addr is assigned in net as a home address. */
int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr);
struct sock;
/* Join (or leave) group addr on device ifindex for sk, under the socket's lock. */
int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex);
/* Whether some address of dev shares the first prefix_len bits of addr. */
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev);
struct notifier_block;
/* The chain told of every address added (NETDEV_UP) and removed (NETDEV_DOWN); the data is the inet6_ifaddr. */
int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);
int ipv6_count_addresses(struct inet6_dev *idev);
/* The same with idev's lock held by the caller. */
int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags);
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
/* The source address for daddr over dst_dev (any device when NULL): 0, or -EADDRNOTAVAIL. */
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr);
/* Address labels: the label of addr (of type type, on device ifindex), or IPV6_ADDR_LABEL_DEFAULT. */
#define IPV6_ADDR_LABEL_DEFAULT 0xffffffffU
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex);
/* 0, -EINVAL, -ENOMEM, or -EEXIST for an existing prefix without replace. */
int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label,
		   bool replace);
/* 0, or -ESRCH. */
int ip6addrlbl_delete(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex);
int ipv6_addr_label_init(void);
void ipv6_addr_label_cleanup(void);
void ipv6_addr_label_rtnl_register(void);
/* Interface identifier of a device from its link-layer address (EUI-64): 0 or -1. */
int ipv6_generate_eui64(u8 *eui, struct net_device *dev);
/* The ISATAP interface identifier of an IPv4 address: 0, or -1 for 0.0.0.0. */
int __ipv6_isatap_ifid(u8 *eui, __be32 addr);
int addrconf_init(void);
/* Its reverse, on the family's start-up failure path: every device of the first namespace leaves IPv6. */
void addrconf_cleanup(void);

struct dst_entry;
struct flowi6;
struct neigh_table;
/* What code that must work without IPv6 reaches IPv6 through: only a refusing lookup until the family starts. */
struct ipv6_stub {
	int (*ipv6_sock_mc_join)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	int (*ipv6_sock_mc_drop)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	int (*ipv6_dst_lookup)(struct net *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
	void (*udpv6_encap_enable)(void);
	void (*ndisc_send_na)(struct net_device *dev, const struct in6_addr *daddr,
			      const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
			      bool inc_opt);
	struct neigh_table *nd_tbl;
};
extern const struct ipv6_stub *ipv6_stub;
/* /proc/net/if_inet6 of every namespace. */
int if6_proc_init(void);
void if6_proc_exit(void);
/* Duplicate address detection of a new, tentative address. */
void addrconf_dad_start(struct inet6_ifaddr *ifp);
/* Neighbour discovery saw the tentative address in use elsewhere; consumes the caller's reference. */
void addrconf_dad_failure(struct inet6_ifaddr *ifp);
/* One prefix information option of a router advertisement. */
void addrconf_prefix_rcv(struct net_device *dev, const u8 *opt, int len, bool sllao);
int addrconf_prefix_rcv_add_addr(struct net *net, struct net_device *dev, const struct prefix_info *pinfo,
				 struct inet6_dev *in6_dev, const struct in6_addr *addr, int addr_type, u32 addr_flags,
				 bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft);
/* The device's route of exactly prefix/plen with every bit of flags and none of noflags, referenced; or NULL. */
struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
					   u32 flags, u32 noflags);
/* Whether the device takes router advertisements. */
bool ipv6_accept_ra(const struct inet6_dev *idev);
/* Deprecates and removes addresses whose lifetimes ran out, renews temporary ones; RTNL held. */
void addrconf_verify_rtnl(void);
/* The stable-privacy identifier of the address's /64 on the device into its low 64 bits: 0, or -1. */
int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count, const struct inet6_dev *idev);
void ipv6_regen_rndid(struct inet6_dev *idev);
int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift);
/* Address configuration as the routing messages and the ioctls do it; RTNL held. */
int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx, const struct in6_addr *peer_pfx,
		   unsigned int plen, u32 ifa_flags, u32 prefered_lft, u32 valid_lft);
int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx, unsigned int plen);
/* The IPv6 address ioctls of an IPv6 socket: set, delete, destination. */
int addrconf_add_ifaddr(struct net *net, void __user *arg);
int addrconf_del_ifaddr(struct net *net, void __user *arg);
int addrconf_set_dstaddr(struct net *net, void __user *arg);
/* Tells RTNLGRP_IPV6_IFINFO of a device's IPv6 state (an IPv6-only link message). */
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
/* Tells RTNLGRP_IPV6_NETCONF of a settings change: type is a NETCONFA_ attribute, or -1 for all. */
void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv6_devconf *devconf);

/* Group membership of sockets and devices, and the listener discovery that announces it. */
struct sock;
struct group_source_req;
struct group_filter;
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_mc_close(struct sock *sk);
void __ipv6_sock_mc_close(struct sock *sk);
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr);
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf);
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
		  int __user *optlen);
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr);
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr);
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr);
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_up(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_unmap(struct inet6_dev *idev);
void ipv6_mc_remap(struct inet6_dev *idev);
/* Anycast addresses (anycast.cpp). */
int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr);
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr);
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_ac_close(struct sock *sk);
void __ipv6_sock_ac_close(struct sock *sk);
void ipv6_ac_destroy_dev(struct inet6_dev *idev);
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr);
void aca_put(struct ifacaddr6 *ac);
int ac6_proc_init(struct net *net);
void ac6_proc_exit(struct net *net);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);
void ipv6_mc_dad_complete(struct inet6_dev *idev);
int igmp6_event_query(struct sk_buff *skb);
int igmp6_event_report(struct sk_buff *skb);
int igmp6_init(void);
void igmp6_cleanup(void);
/* For snooping link layers: 0 for a well-formed MLD message, -EINVAL for a broken one, -ENOMSG for none. */
int ipv6_mc_check_mld(struct sk_buff *skb, struct sk_buff **skb_trimmed);
int ipv6_mc_validate_checksum(struct sk_buff *skb);
/* The text of /proc/net/igmp6 and /proc/net/mcfilter6 of the file's namespace. */
struct seq_file;
int igmp6_mc_seq_show(struct seq_file *seq, void *v);
int igmp6_mcf_seq_show(struct seq_file *seq, void *v);
/* A device's file in /proc/net/dev_snmp6, named as the device. */
int snmp6_register_dev(struct inet6_dev *idev);
int snmp6_unregister_dev(struct inet6_dev *idev);
#ifdef __cplusplus
}
#endif

static inline void in6_dev_put(struct inet6_dev *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in6_dev_finish_destroy(idev);
}

static inline struct inet6_dev *in6_dev_get(const struct net_device *dev)
{
	struct inet6_dev *idev;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev)
		in6_dev_hold(idev);
	rcu_read_unlock();
	return idev;
}

static inline void in6_ifa_hold(struct inet6_ifaddr *ifp)
{
	atomic_inc(&ifp->refcnt);
}

static inline void in6_ifa_put(struct inet6_ifaddr *ifp)
{
	if (atomic_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}

/* The device's index, or 0. */
static inline int ip6_dev_ifindex(const struct net_device *dev)
{
	return dev ? dev->ifindex : 0;
}
