/*
 * The IPv4 forwarding information base: tables stored as level-compressed
 * tries of prefixes (fib_trie), route entries (fib_alias) that share route
 * records (fib_info) with their next hops, the route requests (fib_config)
 * and the lookup result (fib_result).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/atomic.h>
#include <net/flow.h>
#include <uapi/varno/rtnetlink.h>

struct net;
struct net_device;
struct nlmsghdr;
struct sk_buff;
struct in_device;
struct in_ifaddr;
struct netlink_callback;
struct rtable;
struct notifier_block;

/* Where a request came from, for its notifications. */
struct nl_info {
	struct nlmsghdr *nlh;
	struct net *nl_net;
	u32 portid;
};

struct fib_config {
	u8 fc_dst_len;
	u8 fc_tos;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u32 fc_table;
	__be32 fc_dst;
	__be32 fc_gw;
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	__be32 fc_prefsrc;
	struct nlattr *fc_mx;
	struct rtnexthop *fc_mp;
	int fc_mx_len;
	int fc_mp_len;
	u32 fc_flow;
	u32 fc_nlflags;
	struct nl_info fc_nlinfo;
	struct nlattr *fc_encap;
	u16 fc_encap_type;
};

struct fib_info;

/*
 * What the network taught about one destination behind a next hop: a
 * smaller path MTU (from fragmentation-needed) or a better gateway (from a
 * redirect), each until it lapses. Chains are changed under fnhe_lock and
 * read under RCU.
 */
struct fib_nh_exception {
	struct fib_nh_exception *fnhe_next;
	int fnhe_genid;
	__be32 fnhe_daddr;
	u32 fnhe_pmtu;
	__be32 fnhe_gw;
	unsigned long fnhe_expires;
	unsigned long fnhe_stamp;
	/* The routes of each direction made for this destination, cached here. */
	struct rtable *fnhe_rth_input;
	struct rtable *fnhe_rth_output;
	struct callback_head rcu;
};

struct fnhe_hash_bucket {
	struct fib_nh_exception *chain;
};

#define FNHE_HASH_SHIFT		11
#define FNHE_HASH_SIZE		(1 << FNHE_HASH_SHIFT)
#define FNHE_RECLAIM_DEPTH	5

struct fib_nh {
	struct net_device *nh_dev;
	struct hlist_node nh_hash;
	struct fib_info *nh_parent;
	unsigned int nh_flags;
	unsigned char nh_scope;
	int nh_weight;
	/* The top of this next hop's share of the multipath hash space; -1 while unusable. */
	atomic_t nh_upper_bound;
	u32 nh_tclassid; /* routing realm, 0 for none */
	int nh_oif;
	__be32 nh_gw;
	__be32 nh_saddr;
	int nh_saddr_genid;
	/* The routes made through this next hop: one output route per processor, one input route. */
	struct rtable **nh_pcpu_rth_output;
	struct rtable *nh_rth_input;
	struct fnhe_hash_bucket *nh_exceptions; /* allocated with the first exception */
	struct lwtunnel_state *nh_lwtstate;	/* encapsulation parameters of the next hop (a reference) */
};

struct fib_info {
	struct hlist_node fib_hash;
	struct hlist_node fib_lhash;
	struct net *fib_net;
	int fib_treeref;
	atomic_t fib_clntref;
	unsigned int fib_flags;
	unsigned char fib_dead;
	unsigned char fib_protocol;
	unsigned char fib_scope;
	unsigned char fib_type;
	__be32 fib_prefsrc;
	u32 fib_tb_id;
	u32 fib_priority;
	/* The metrics of the routes made from it: its own block, or the shared default. */
	struct dst_metrics *fib_metrics;
	int fib_nhs;
	int fib_weight; /* the next hops' weights together */
	u32 fib_offload_cnt;
	struct callback_head rcu;
	struct fib_nh fib_nh[1]; /* fib_nhs of them, allocated with the record */
};
#define fib_dev fib_nh[0].nh_dev

struct fib_table;
struct dst_metrics;
struct lwtunnel_state;

struct fib_result {
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	u32 tclassid;
	struct fib_info *fi;
	struct fib_table *table;
	struct hlist_head *fa_head;
};

struct fib_alias {
	struct hlist_node fa_list;
	struct fib_info *fa_info;
	u8 fa_tos;
	u8 fa_type;
	u8 fa_state;
	u8 fa_slen;
	u32 tb_id;
	s16 fa_default;
	struct callback_head rcu;
};
#define FA_S_ACCESSED 0x01

struct fib_table {
	struct hlist_node tb_hlist;
	u32 tb_id;
	int tb_num_default;
	struct callback_head rcu;
	unsigned long *tb_data;
	unsigned long __data[];
};

/* The request and answer of the FIB lookup protocol (NETLINK_FIB_LOOKUP). */
struct fib_result_nl {
	__be32 fl_addr; /* to look up */
	u32 fl_mark;
	unsigned char fl_tos;
	unsigned char fl_scope;
	unsigned char tb_id_in; /* the table to search, 0 for the main one */
	unsigned char tb_id;    /* the answer from here on */
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	int err;
};

/* What the FIB notifier chain reports. */
enum fib_event_type { FIB_EVENT_ENTRY_ADD, FIB_EVENT_ENTRY_DEL, FIB_EVENT_RULE_ADD, FIB_EVENT_RULE_DEL };

/* What a listener of the FIB chain is handed: the namespace, and for entries the entry. */
struct fib_notifier_info {
	struct net *net;
};

struct fib_entry_notifier_info {
	struct fib_notifier_info info;
	u32 dst;
	int dst_len;
	struct fib_info *fi;
	u8 tos;
	u8 type;
	u32 tb_id;
	u32 nlflags;
};

/* Lookup flags. */
#define FIB_LOOKUP_NOREF		1
#define FIB_LOOKUP_IGNORE_LINKSTATE	2

#define FIB_RES_NH(res)		((res).fi->fib_nh[(res).nh_sel])
#define FIB_RES_DEV(res)	(FIB_RES_NH(res).nh_dev)
#define FIB_RES_GW(res)		(FIB_RES_NH(res).nh_gw)
#define FIB_RES_OIF(res)	(FIB_RES_NH(res).nh_oif)
#define FIB_RES_PREFSRC(net, res) ((res).fi->fib_prefsrc ?: __fib_res_prefsrc(&(res)))

#define FIB_TABLE_HASHSZ 256

/* Which route types carry an error and what scope they need at least. */
struct fib_prop {
	int error;
	u8 scope;
};
extern "C" const struct fib_prop fib_props[RTN_MAX + 1];
/* The attribute checks of IPv4 route messages. */
struct nla_policy;
extern "C" const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1];

#ifdef __cplusplus
extern "C" {
#endif
/* The trie. */
void fib_trie_init(void);
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias);
void fib_free_table(struct fib_table *tb);
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags);
int fib_table_insert(struct net *net, struct fib_table *tb, struct fib_config *cfg);
int fib_table_delete(struct net *net, struct fib_table *tb, struct fib_config *cfg);
/* Removes tb's entries whose records are dead, or every entry of tb with flush_all; the count removed. */
int fib_table_flush(struct net *net, struct fib_table *tb, bool flush_all = false);
int fib_table_dump(struct fib_table *table, struct sk_buff *skb, struct netlink_callback *cb);
/* The local table's own trie, made from the entries it keeps in the main table's; NULL without memory. */
struct fib_table *fib_trie_unmerge(struct fib_table *oldtb);
void fib_table_flush_external(struct fib_table *tb);
int call_fib_rule_notifiers(struct net *net, int event_type);
/* The namespace's /proc/net listing of the main table ("route"). */
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);

/* Route records. */
struct fib_info *fib_create_info(struct fib_config *cfg);
void fib_release_info(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
int fib_nh_match(struct fib_config *cfg, struct fib_info *fi);
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst,
		  int dst_len, u8 tos, struct fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, struct nl_info *info,
	       unsigned int nlm_flags);
int fib_sync_down_dev(struct net_device *dev, unsigned long event, bool force);
int fib_sync_down_addr(struct net_device *dev, __be32 local);
int fib_sync_up(struct net_device *dev, unsigned int nh_flags);
__be32 __fib_res_prefsrc(struct fib_result *res);
int ip_fib_check_default(__be32 gw, struct net_device *dev);
/* Next-hop choice among several paths or several default routes, and the next hop's source. */
void fib_select_multipath(struct fib_result *res, int hash);
void fib_select_path(struct net *net, struct fib_result *res, struct flowi4 *fl4, int mp_hash);
__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh);
/* Drawn when the first record with several next hops is balanced; seeds the multipath hashes. */
extern u32 fib_multipath_secret;

/* The front end. */
struct fib_table *fib_get_table(struct net *net, u32 id);
struct fib_table *fib_new_table(struct net *net, u32 id);
int fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res, unsigned int flags);
int fib_unmerge(struct net *net);
int ip_rt_ioctl(struct net *net, unsigned int cmd, void __user *arg);

/* Policy rules. */
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags);
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
unsigned int inet_addr_type(struct net *net, __be32 addr);
unsigned int inet_addr_type_table(struct net *net, __be32 addr, u32 tb_id);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr);
unsigned int inet_addr_type_dev_table(struct net *net, const struct net_device *dev, __be32 addr);
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag);
__be32 fib_compute_spec_dst(struct sk_buff *skb);
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
void fib_flush(struct net *net);
void ip_fib_init(void);
int register_fib_notifier(struct notifier_block *nb);
int call_fib_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info);
int unregister_fib_notifier(struct notifier_block *nb);
#ifdef __cplusplus
}
#endif

static inline void fib_info_put(struct fib_info *fi)
{
	if (atomic_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}
