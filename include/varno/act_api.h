/*
 * Traffic-control actions: what a filter runs on a packet it matched
 * (drop, pass, mirror ...). Types come from modules; each keeps its
 * instances in a per-namespace table indexed by number.
 */
#pragma once
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/rcupdate.h>
#include <uapi/varno/pkt_sched.h>
#include <net/gen_stats.h>

struct sk_buff;
struct nlattr;
struct net;
struct module;
struct netlink_callback;
struct tcf_result;
struct tc_action_ops;

struct tcf_t {
	u64 install;
	u64 lastuse;
	u64 expires;
	u64 firstuse;
};

/* One table of instances of a type in one namespace. */
struct tcf_hashinfo {
	struct hlist_head *htab;
	unsigned int hmask;
	spinlock_t lock;
	u32 index; /* the last automatically chosen index */
};

/* The head every action instance embeds first. */
struct tc_action {
	const struct tc_action_ops *ops;
	u32 type; /* TCA_OLD_COMPAT when made through the old policer attribute */
	u32 order;
	struct list_head list;
	struct tcf_hashinfo *hinfo;
	struct hlist_node tcfa_head;
	u32 tcfa_index;
	int tcfa_refcnt;
	int tcfa_bindcnt;
	u32 tcfa_capab;
	int tcfa_action;
	struct tcf_t tcfa_tm;
	struct gnet_stats_basic_packed tcfa_bstats;
	struct gnet_stats_queue tcfa_qstats;
	struct gnet_stats_rate_est64 tcfa_rate_est;
	spinlock_t tcfa_lock;
	struct rcu_head tcfa_rcu;
	/* Per-processor counters of types that asked for them, else none. */
	struct gnet_stats_basic_cpu *cpu_bstats;
	struct gnet_stats_queue *cpu_qstats;
};

struct tc_action_ops {
	struct list_head head;
	char kind[16];
	u32 type;
	size_t size;
	struct module *owner;
	int (*act)(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *res);
	int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
	void (*cleanup)(struct tc_action *a, int bind);
	int (*lookup)(struct net *net, struct tc_action **a, u32 index);
	int (*init)(struct net *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a, int ovr,
		    int bind);
	int (*walk)(struct net *net, struct sk_buff *skb, struct netlink_callback *cb, int type,
		    const struct tc_action_ops *ops);
	void (*stats_update)(struct tc_action *a, u64 bytes, u32 packets, u64 lastuse);
};

/* A type's table in one namespace. */
struct tc_action_net {
	struct tcf_hashinfo *hinfo;
	const struct tc_action_ops *ops;
};

struct pernet_operations;

#ifdef __cplusplus
extern "C" {
#endif
int tcf_register_action(struct tc_action_ops *a, struct pernet_operations *ops);
int tcf_unregister_action(struct tc_action_ops *a, struct pernet_operations *ops);
const struct tc_action_ops *tc_lookup_action_n(const char *kind);
const struct tc_action_ops *tc_lookup_action(const struct nlattr *kind);

int tcf_hashinfo_init(struct tcf_hashinfo *hf, unsigned int mask);
void tcf_hashinfo_destroy(const struct tc_action_ops *ops, struct tcf_hashinfo *hinfo);
bool tcf_hash_search(struct tc_action_net *tn, struct tc_action **a, u32 index);
bool tcf_hash_check(struct tc_action_net *tn, u32 index, struct tc_action **a, int bind);
int tcf_hash_create(struct tc_action_net *tn, u32 index, struct nlattr *est, struct tc_action **a,
		    const struct tc_action_ops *ops, int bind, bool cpustats);
void tcf_hash_insert(struct tc_action_net *tn, struct tc_action *a);
void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est);
int __tcf_hash_release(struct tc_action *a, bool bind, bool strict);
int tcf_generic_walker(struct tc_action_net *tn, struct sk_buff *skb, struct netlink_callback *cb, int type,
		       const struct tc_action_ops *ops);

struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
				    int ovr, int bind, int *errp);
int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name, int ovr,
		    int bind, struct list_head *actions);
int tcf_action_exec(struct sk_buff *skb, struct tc_action **actions, int nr_actions, struct tcf_result *res);
int tcf_action_destroy(struct list_head *actions, int bind);
int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref);
int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode);
#ifdef __cplusplus
}
#endif
