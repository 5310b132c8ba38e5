/*
 * The routing-netlink lock: serialises network configuration (devices,
 * namespaces and, later, the routing-netlink requests themselves).
 */
#pragma once
#include <varno/types.h>
#include <varno/lockdep.h>
#include <varno/list.h>
#include <varno/compiler.h>

struct mutex;
struct sk_buff;
struct nlmsghdr;
struct netlink_callback;
struct net;
struct net_device;
struct nlattr;
struct nla_policy;

#ifdef __cplusplus
extern "C" {
#endif
extern struct mutex rtnl_mutex;
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
/* Releases the lock without running the second half of pending unregistrations. */
void __rtnl_unlock(void);
/* Frees the chain head..tail once the lock is released. */
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail);
/* Reports a caller that should hold the lock and does not. */
void rtnl_assert_failed(const char *file, int line);

/* Request handlers of the routing-netlink families. */
typedef int (*rtnl_doit_func)(struct sk_buff *, struct nlmsghdr *);
typedef int (*rtnl_dumpit_func)(struct sk_buff *, struct netlink_callback *);
typedef u16 (*rtnl_calcit_func)(struct sk_buff *, struct nlmsghdr *);
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		    rtnl_calcit_func calcit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		   rtnl_calcit_func calcit);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh,
		 gfp_t flags);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
struct dst_entry;
/* Appends RTA_CACHEINFO for a route entry: its users, last use, expiry (ticks from now) and error. */
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error);
/* Appends RTA_METRICS for 16 metrics (RTAX_* numbering less one); 0 when none is set. */
int rtnetlink_put_metrics(struct sk_buff *skb, const u32 *metrics);
int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo);

/* A kind of software link that RTM_NEWLINK can create. */
struct rtnl_link_ops {
	struct list_head list;
	const char *kind;
	size_t priv_size;
	void (*setup)(struct net_device *dev);
	int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[]);
	int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[],
		       struct nlattr *data[]);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
	void (*dellink)(struct net_device *dev, struct list_head *head);
	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
	/* The kind's own counters, written into IFLA_INFO_XSTATS. */
	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
	unsigned int (*get_num_tx_queues)(void);
	unsigned int (*get_num_rx_queues)(void);
	/* A master kind's attributes of each of its slaves (IFLA_INFO_SLAVE_DATA). */
	int slave_maxtype;
	const struct nla_policy *slave_policy;
	int (*slave_validate)(struct nlattr *tb[], struct nlattr *data[]);
	int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev, struct nlattr *tb[],
				struct nlattr *data[]);
	size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
	int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev,
			       const struct net_device *slave_dev);
	/* The namespace of the device's lower link (IFLA_LINK_NETNSID). */
	struct net *(*get_link_net)(const struct net_device *dev);
	/* Per-kind statistics of RTM_GETSTATS (IFLA_STATS_LINK_XSTATS*). */
	size_t (*get_linkxstats_size)(const struct net_device *dev, int attr);
	int (*fill_linkxstats)(struct sk_buff *skb, const struct net_device *dev, int *prividx, int attr);
};

/* A protocol family's block inside IFLA_AF_SPEC of link messages. */
struct rtnl_af_ops {
	struct list_head list;
	int family;
	/* 0, -ENODATA when it has nothing to report, or an error. */
	int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask);
	size_t (*get_link_af_size)(const struct net_device *dev, u32 ext_filter_mask);
	int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr);
	int (*set_link_af)(struct net_device *dev, const struct nlattr *attr);
};
void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);
void __rtnl_af_unregister(struct rtnl_af_ops *ops);
const struct rtnl_af_ops *rtnl_af_lookup(int family);

/* What a device reports of one of its virtual functions. */
struct ifla_vf_info {
	u32 vf;
	u8 mac[32];
	u32 vlan;
	u32 qos;
	u32 spoofchk;
	u32 linkstate;
	u32 min_tx_rate;
	u32 max_tx_rate;
	u32 rss_query_en;
	u32 trusted;
	__be16 vlan_proto;
};

/* A virtual function's counters (IFLA_VF_STATS). */
struct ifla_vf_stats {
	u64 rx_packets;
	u64 tx_packets;
	u64 rx_bytes;
	u64 tx_bytes;
	u64 broadcast;
	u64 multicast;
};

/* Forwarding-database and bridge-port messages of family 7. */
struct ndmsg;
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
		     const unsigned char *addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
		     const unsigned char *addr, u16 vid);
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int *idx);
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode,
			    u32 flags, u32 mask, int nlflags, u32 filter_mask,
			    int (*vlan_fill)(struct sk_buff *skb, struct net_device *dev, u32 filter_mask));
void rtnl_fdb_notify(struct net_device *dev, u8 *addr, u16 vid, int type, u16 ndm_state);
int rtnl_bridge_notify(struct net_device *dev);
/* What a module providing a link kind is requested by. */
#define MODULE_ALIAS_RTNL_LINK(kind) MODULE_ALIAS("rtnl-link-" kind)
/* The registered kind of this name, or null (rtnl held). */
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);
int __rtnl_link_register(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
/* Parses link attributes with the link policy. */
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len);
#ifdef __cplusplus
}
#endif

/* The rtnl assertion: a caller without the lock is reported (message and stack) and goes on. */
#define ASSERT_RTNL()                                                  \
	do {                                                           \
		if (unlikely(!rtnl_is_locked()))                       \
			rtnl_assert_failed(__FILE__, __LINE__);        \
	} while (0)

#ifdef __cplusplus
/* Holds the routing-netlink lock for a scope. */
class RtnlGuard {
public:
	RtnlGuard() { rtnl_lock(); }
	~RtnlGuard() { rtnl_unlock(); }
	RtnlGuard(const RtnlGuard &) = delete;
	RtnlGuard &operator=(const RtnlGuard &) = delete;
};
#endif
