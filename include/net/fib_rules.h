/*
 * Policy-routing rules: the ordered rule list each family keeps per network
 * namespace, the selectors every family shares (interfaces, mark, tunnel
 * id), goto and no-op rules, and the operations a family supplies for its
 * own selectors and the table lookup that ends a walk.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/atomic.h>
#include <varno/netdevice.h>
#include <varno/errno.h>
#include <varno/netlink.h>
#include <uapi/varno/fib_rules.h>

struct net;
struct sk_buff;
struct nlmsghdr;
struct nlattr;
struct nla_policy;
struct netlink_callback;
struct flowi;
struct module;

struct fib_rule {
	struct list_head list;
	int iifindex;	/* 0: any; -1: the named interface does not exist now */
	int oifindex;
	u32 mark;
	u32 mark_mask;
	u32 flags;
	u32 table;
	u8 action;
	u8 l3mdev;
	u32 target;	/* priority a goto rule jumps to */
	__be64 tun_id;
	struct fib_rule *ctarget;	/* RCU */
	struct net *fr_net;
	atomic_t refcnt;
	u32 pref;
	int suppress_ifgroup;
	int suppress_prefixlen;
	char iifname[IFNAMSIZ];
	char oifname[IFNAMSIZ];
	struct callback_head rcu;
};

struct fib_lookup_arg {
	void *lookup_ptr;
	void *result;
	struct fib_rule *rule;
	u32 table;
	int flags;
};
/* The caller holds the RCU read lock while it uses the result: no reference on the rule. */
#define FIB_LOOKUP_NOREF 1

struct fib_rules_ops {
	int family;
	struct list_head list;
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;

	int (*action)(struct fib_rule *rule, struct flowi *fl, int flags, struct fib_lookup_arg *arg);
	bool (*suppress)(struct fib_rule *rule, struct fib_lookup_arg *arg);
	int (*match)(struct fib_rule *rule, struct flowi *fl, int flags);
	int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh,
			 struct nlattr **tb);
	int (*delete_)(struct fib_rule *rule);
	int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
	int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
	size_t (*nlmsg_payload)(struct fib_rule *rule);
	void (*flush_cache)(struct fib_rules_ops *ops);

	int nlgroup;
	const struct nla_policy *policy;
	struct list_head rules_list;
	struct module *owner;
	struct net *fro_net;
	struct callback_head rcu;
};

/* The attributes the rules of every family take; a family adds its own rows to a copy. */
struct fib_rule_policy_table {
	struct nla_policy p[FRA_MAX + 1];
};

static constexpr struct fib_rule_policy_table fib_rule_generic_policy(void)
{
	struct fib_rule_policy_table t = {};
	t.p[FRA_IIFNAME] = { NLA_STRING, IFNAMSIZ - 1 };
	t.p[FRA_OIFNAME] = { NLA_STRING, IFNAMSIZ - 1 };
	t.p[FRA_PRIORITY] = { NLA_U32, 0 };
	t.p[FRA_FWMARK] = { NLA_U32, 0 };
	t.p[FRA_FWMASK] = { NLA_U32, 0 };
	t.p[FRA_TABLE] = { NLA_U32, 0 };
	t.p[FRA_SUPPRESS_PREFIXLEN] = { NLA_U32, 0 };
	t.p[FRA_SUPPRESS_IFGROUP] = { NLA_U32, 0 };
	t.p[FRA_GOTO] = { NLA_U32, 0 };
	t.p[FRA_L3MDEV] = { NLA_U8, 0 };
	return t;
}

/* 0 for a rule that leads to a table; the error a rule of another action ends the walk with. */
static inline int fib_rule_table_action(const struct fib_rule *rule)
{
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		return 0;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	case FR_ACT_BLACKHOLE:
	default:
		return -EINVAL;
	}
}

static inline void fib_rule_get(struct fib_rule *rule)
{
	atomic_inc(&rule->refcnt);
}

#ifdef __cplusplus
extern "C" {
#endif
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg);
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh);
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh);
void fib_rule_put(struct fib_rule *rule);
#ifdef __cplusplus
}
#endif
