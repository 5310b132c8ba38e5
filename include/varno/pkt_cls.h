/*
 * Traffic-control classifiers: ordered chains of filter instances that
 * put a packet into a class of a classful discipline and may run actions
 * on it. Types come from modules, found by name.
 */
#pragma once
#include <varno/act_api.h>
#include <varno/sch_generic.h>

struct tcf_result {
	unsigned long class_; /* the class cookie of the classful discipline */
	u32 classid;
};

/* One classifier instance in a chain, kept in ascending priority. */
struct tcf_proto {
	struct tcf_proto __rcu *next;
	void __rcu *root;
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	__be16 protocol;
	u32 prio; /* the priority number in the upper half */
	u32 classid;
	struct Qdisc *q;
	void *data;
	const struct tcf_proto_ops *ops;
	struct rcu_head rcu;
};

struct tcf_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct tcf_proto *tp, unsigned long fh, struct tcf_walker *w);
};

struct tcf_proto_ops {
	struct list_head head;
	char kind[16];
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	int (*init)(struct tcf_proto *tp);
	bool (*destroy)(struct tcf_proto *tp, bool force);
	unsigned long (*get)(struct tcf_proto *tp, u32 handle);
	int (*change)(struct net *net, struct sk_buff *in_skb, struct tcf_proto *tp, unsigned long base, u32 handle,
		      struct nlattr **tca, unsigned long *arg, bool ovr);
	int (*delete_filter)(struct tcf_proto *tp, unsigned long arg);
	void (*walk)(struct tcf_proto *tp, struct tcf_walker *w);
	int (*dump)(struct net *net, struct tcf_proto *tp, unsigned long fh, struct sk_buff *skb, struct tcmsg *t);
	struct module *owner;
};

/* The actions a classifier keeps for one filter. */
struct tcf_exts {
	u32 type; /* TCA_OLD_COMPAT when they came from the old policer attribute */
	int nr_actions;
	struct tc_action **actions;
	int action; /* the attribute type carrying the actions, 0 if none */
	int police; /* the attribute type of the old policer, 0 if none */
};

/* The mark of a packet that skips classification once. */
#define TC_NCLS 0x100

/* Where a packet is in traffic control: bits 12-13 of tc_verd, 1 at ingress, 2 at egress. */
#define TC_AT_MASK 0x3000
#define TC_AT_INGRESS 0x1000
#define TC_AT_EGRESS 0x2000

static inline void skb_set_tc_at(struct sk_buff *skb, u16 at)
{
	skb->tc_verd = (u16)((skb->tc_verd & ~TC_AT_MASK) | at);
}

static inline bool skb_at_tc_ingress(const struct sk_buff *skb)
{
	return (skb->tc_verd & TC_AT_MASK) == TC_AT_INGRESS;
}

static inline void tcf_exts_init(struct tcf_exts *exts, int action, int police)
{
	exts->type = 0;
	exts->nr_actions = 0;
	exts->actions = nullptr;
	exts->action = action;
	exts->police = police;
}

#ifdef __cplusplus
extern "C" {
#endif
int register_tcf_proto_ops(struct tcf_proto_ops *ops);
int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
const struct tcf_proto_ops *tcf_proto_lookup_ops(const struct nlattr *kind);
int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res, bool compat_mode);
bool tcf_destroy(struct tcf_proto *tp, bool force);
void tcf_destroy_chain(struct tcf_proto __rcu **fl);
int tcf_exts_validate(struct net *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
		      struct tcf_exts *exts, bool ovr);
void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src);
void tcf_exts_destroy(struct tcf_exts *exts);
int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts);
#ifdef __cplusplus
}
#endif

static inline int tcf_exts_exec(struct sk_buff *skb, struct tcf_exts *exts, struct tcf_result *res)
{
	return tcf_action_exec(skb, exts->actions, exts->nr_actions, res);
}

/* ---- extended matches: boolean expressions over a packet ---- */

enum { TCA_EMATCH_TREE_UNSPEC, TCA_EMATCH_TREE_HDR, TCA_EMATCH_TREE_LIST, __TCA_EMATCH_TREE_MAX };
#define TCA_EMATCH_TREE_MAX (__TCA_EMATCH_TREE_MAX - 1)

struct tcf_ematch_tree_hdr {
	u16 nmatches;
	u16 progid;
};

struct tcf_ematch_hdr {
	u16 matchid;
	u16 kind;
	u16 flags;
	u16 pad;
};

#define TCF_EM_REL_END 0
#define TCF_EM_REL_AND 1
#define TCF_EM_REL_OR 2
#define TCF_EM_REL_MASK 3
#define TCF_EM_INVERT 4
#define TCF_EM_SIMPLE 8
#define TCF_EM_CONTAINER 0
#define NET_EMATCH_STACK 32

struct tcf_ematch;

struct tcf_pkt_info {
	unsigned char *ptr;
	int nexthdr;
};

struct tcf_ematch_ops {
	int kind;
	int datalen;
	int (*change)(struct net *net, void *data, int len, struct tcf_ematch *m);
	int (*match)(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info);
	void (*destroy)(struct tcf_ematch *m);
	int (*dump)(struct sk_buff *skb, struct tcf_ematch *m);
	struct module *owner;
	struct list_head link;
};

struct tcf_ematch {
	const struct tcf_ematch_ops *ops;
	unsigned long data;
	unsigned int datalen;
	u16 matchid;
	u16 flags;
	struct net *net;
};

struct tcf_ematch_tree {
	struct tcf_ematch_tree_hdr hdr;
	struct tcf_ematch *matches;
};

static inline bool tcf_em_is_container(const struct tcf_ematch *em) { return !em->ops; }
static inline bool tcf_em_is_simple(const struct tcf_ematch *em) { return em->flags & TCF_EM_SIMPLE; }
static inline bool tcf_em_is_inverted(const struct tcf_ematch *em) { return em->flags & TCF_EM_INVERT; }
static inline bool tcf_em_last_match(const struct tcf_ematch *em)
{
	return (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_END;
}
static inline bool tcf_em_early_end(const struct tcf_ematch *em, int result)
{
	if (tcf_em_last_match(em))
		return true;
	if (result == 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_AND)
		return true;
	if (result != 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_OR)
		return true;
	return false;
}

#ifdef __cplusplus
extern "C" {
#endif
int tcf_em_register(struct tcf_ematch_ops *ops);
void tcf_em_unregister(struct tcf_ematch_ops *ops);
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
void tcf_em_tree_destroy(struct tcf_ematch_tree *tree);
int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv);
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info);
#ifdef __cplusplus
}
#endif

/* An empty tree matches everything. */
static inline int tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
	if (tree->hdr.nmatches)
		return __tcf_em_tree_match(skb, tree, info);
	return 1;
}
