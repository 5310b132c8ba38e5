/*
 * Packet-filtering hooks: per network namespace, for each protocol family
 * and hook point, a chain of hook functions ordered by priority that the
 * packet paths run. A hook's verdict lets the packet go on, drops it, takes
 * it over, queues it for a queue handler or asks to be called again.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <uapi/varno/netfilter.h>
#include <varno/net_namespace.h>

struct sk_buff;
struct sock;
struct net;
struct net_device;
struct module;
struct proc_dir_entry;
struct nf_queue_entry;

/* Priorities of the IPv4 hooks (IPv6 uses the same values). */
enum nf_ip_hook_priorities {
	NF_IP_PRI_FIRST = INT_MIN,
	NF_IP_PRI_CONNTRACK_DEFRAG = -400,
	NF_IP_PRI_RAW = -300,
	NF_IP_PRI_SEVARNO_FIRST = -225,
	NF_IP_PRI_CONNTRACK = -200,
	NF_IP_PRI_MANGLE = -150,
	NF_IP_PRI_NAT_DST = -100,
	NF_IP_PRI_FILTER = 0,
	NF_IP_PRI_SECURITY = 50,
	NF_IP_PRI_NAT_SRC = 100,
	NF_IP_PRI_SEVARNO_LAST = 225,
	NF_IP_PRI_CONNTRACK_HELPER = 300,
	NF_IP_PRI_CONNTRACK_CONFIRM = INT_MAX,
	NF_IP_PRI_LAST = INT_MAX,
};

/* One traversal of a chain, built by the caller. */
struct nf_hook_state {
	unsigned int hook;
	int thresh; /* entries of a lower priority are skipped */
	u8 pf;
	struct net_device *in;
	struct net_device *out;
	struct sock *sk;
	struct net *net;
	struct nf_hook_entry __rcu *hook_entries; /* where the traversal starts */
	int (*okfn)(struct net *net, struct sock *sk, struct sk_buff *skb);
};

typedef unsigned int nf_hookfn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

/* A registration, owned by the registrant and kept alive while registered. */
struct nf_hook_ops {
	struct list_head list; /* on the list of hooks for every namespace */
	nf_hookfn *hook;
	struct net_device *dev; /* per-device family only */
	void *priv;
	u8 pf;
	unsigned int hooknum;
	int priority;
};

/* One registration in one namespace's chain: a copy of the record, and the record itself as the key. */
struct nf_hook_entry {
	struct nf_hook_entry __rcu *next;
	struct nf_hook_ops ops;
	const struct nf_hook_ops *orig_ops;
};

/* Per-family helpers, registered by the IPv4 and IPv6 glue. */
struct nf_afinfo {
	unsigned short family;
	u16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
	u16 (*checksum_partial)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
				unsigned int len, u8 protocol);
	int (*route)(struct net *net, void **dst, void *fl, bool strict);
	void (*saveroute)(const struct sk_buff *skb, struct nf_queue_entry *entry);
	int (*reroute)(struct net *net, struct sk_buff *skb, const struct nf_queue_entry *entry);
	int route_key_size;
};

/* A queue handler: one per namespace at most. */
struct nf_queue_handler {
	int (*outfn)(struct nf_queue_entry *entry, unsigned int queuenum);
	void (*nf_hook_drop)(struct net *net, const struct nf_hook_entry *hooks);
};

/* A packet away at a queue handler; the family's routing key follows the record. */
struct nf_queue_entry {
	struct list_head list;
	struct sk_buff *skb;
	unsigned int id;
	struct nf_hook_state state;
	u16 size;
};

#define nf_queue_entry_reroute(x) ((void *)((char *)(x) + sizeof(struct nf_queue_entry)))

/* Socket options served for one family in ranges [min, max). */
struct nf_sockopt_ops {
	struct list_head list;
	u8 pf;
	int set_optmin;
	int set_optmax;
	int (*set)(struct sock *sk, int optval, void __user *user, unsigned int len);
	int (*compat_set)(struct sock *sk, int optval, void __user *user, unsigned int len);
	int get_optmin;
	int get_optmax;
	int (*get)(struct sock *sk, int optval, void __user *user, int *len);
	int (*compat_get)(struct sock *sk, int optval, void __user *user, int *len);
	struct module *owner;
};

enum nf_log_type {
	NF_LOG_TYPE_LOG = 0,
	NF_LOG_TYPE_ULOG,
	NF_LOG_TYPE_MAX
};

/* What the caller of nf_log_packet passes; only loggers read the parameters. */
struct nf_loginfo {
	u8 type;
	union {
		struct {
			u32 copy_len;
			u16 group;
			u16 qthreshold;
			u16 flags;
		} ulog;
		struct {
			u8 level;
			u8 logflags;
		} log;
	} u;
};

typedef void nf_logfn(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		      const struct net_device *in, const struct net_device *out,
		      const struct nf_loginfo *li, const char *prefix);

/* A logging back end for one type, registered per family. */
struct nf_logger {
	const char *name;
	enum nf_log_type type;
	nf_logfn *logfn;
	struct module *me;
};

/* One log line built from pieces without sleeping: 1,019 bytes of text at most. */
struct nf_log_buf {
	unsigned int count;
	char buf[1020];
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct nf_afinfo __rcu *nf_afinfo[NFPROTO_NUMPROTO];
extern void (*ip_ct_attach)(struct sk_buff *, const struct sk_buff *);
extern void (*nf_ct_destroy)(struct nf_conntrack *);
/* Set by a NAT implementation (read under RCU): IPsec decodes a packet's flow as it was before translation. */
struct flowi;
extern void (*nf_nat_decode_session_hook)(struct sk_buff *, struct flowi *, unsigned int family);

int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops);
void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops);
int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);
/* For every namespace, those made later included. */
int nf_register_hook(struct nf_hook_ops *reg);
void nf_unregister_hook(struct nf_hook_ops *reg);
int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n);
/* The same with the routing-netlink lock held by the caller. */
int _nf_register_hook(struct nf_hook_ops *reg);
void _nf_unregister_hook(struct nf_hook_ops *reg);
int _nf_register_hooks(struct nf_hook_ops *reg, unsigned int n);
void _nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n);

/* Runs a chain: 1 to go on with okfn, 0 when the packet was taken, or a negative error (dropped). */
int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state);
unsigned int nf_iterate(struct sk_buff *skb, struct nf_hook_state *state, struct nf_hook_entry **entryp);

int nf_register_afinfo(const struct nf_afinfo *afinfo);
void nf_unregister_afinfo(const struct nf_afinfo *afinfo);

/* 1 when the first writable_len bytes are private and linear (copied if needed), else 0. */
int skb_make_writable(struct sk_buff *skb, unsigned int writable_len);
void nf_ct_attach(struct sk_buff *new_skb, const struct sk_buff *skb);
void nf_conntrack_destroy(struct nf_conntrack *nfct);

/* Queueing. */
void nf_register_queue_handler(struct net *net, const struct nf_queue_handler *qh);
void nf_unregister_queue_handler(struct net *net);
int nf_queue(struct sk_buff *skb, struct nf_hook_state *state, struct nf_hook_entry **entryp,
	     unsigned int verdict);
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict);
void nf_queue_entry_get_refs(struct nf_queue_entry *entry);
void nf_queue_entry_release_refs(struct nf_queue_entry *entry);
void nf_queue_nf_hook_drop(struct net *net, const struct nf_hook_entry *entry);

/* Socket options of the filtering components: -ENOPROTOOPT when nothing serves one. */
int nf_register_sockopt(struct nf_sockopt_ops *reg);
void nf_unregister_sockopt(struct nf_sockopt_ops *reg);
int nf_setsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);
int compat_nf_setsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, unsigned int len);
int compat_nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);

/* The logger registry: registrations per family and type, bindings per namespace and family. */
int nf_log_register(u8 pf, struct nf_logger *logger);
void nf_log_unregister(struct nf_logger *logger);
int nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger);
void nf_log_unset(struct net *net, const struct nf_logger *logger);
int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger);
void nf_log_unbind_pf(struct net *net, u8 pf);
void nf_logger_request_module(int pf, enum nf_log_type type);
int nf_logger_find_get(int pf, enum nf_log_type type);
void nf_logger_put(int pf, enum nf_log_type type);
__printf(8, 9) void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
				  const struct net_device *in, const struct net_device *out,
				  const struct nf_loginfo *li, const char *fmt, ...);
__printf(8, 9) void nf_log_trace(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
				 const struct net_device *in, const struct net_device *out,
				 const struct nf_loginfo *li, const char *fmt, ...);
struct nf_log_buf *nf_log_buf_open(void);
__printf(2, 3) int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...);
void nf_log_buf_close(struct nf_log_buf *m);
int netfilter_log_init(void);

/* Start-up, from the socket layer's. */
int netfilter_init(void);
#ifdef __cplusplus
}
#endif

static inline void nf_hook_state_init(struct nf_hook_state *p, struct nf_hook_entry *hook_entry,
				      unsigned int hook, int thresh, u8 pf, struct net_device *indev,
				      struct net_device *outdev, struct sock *sk, struct net *net,
				      int (*okfn)(struct net *, struct sock *, struct sk_buff *))
{
	p->hook = hook;
	p->thresh = thresh;
	p->pf = pf;
	p->in = indev;
	p->out = outdev;
	p->sk = sk;
	p->net = net;
	RCU_INIT_POINTER(p->hook_entries, hook_entry);
	p->okfn = okfn;
}

/*
 * What a packet path calls at a hook point: 1 when the caller goes on with
 * okfn itself, else 0 or a negative error. An empty chain costs one read:
 * the head's value alone tells it, and nothing is reached through it, so
 * that read needs no read section; a chain to run is taken again inside one.
 */
static inline int nf_hook_thresh(u8 pf, unsigned int hook, struct net *net, struct sock *sk,
				 struct sk_buff *skb, struct net_device *indev, struct net_device *outdev,
				 int (*okfn)(struct net *, struct sock *, struct sk_buff *), int thresh)
{
	int ret = 1;

	if (likely(!rcu_access_pointer(net->nf.hooks[pf][hook])))
		return 1;
	rcu_read_lock();
	struct nf_hook_entry *hook_head = rcu_dereference(net->nf.hooks[pf][hook]);
	if (hook_head) {
		struct nf_hook_state state;

		nf_hook_state_init(&state, hook_head, hook, thresh, pf, indev, outdev, sk, net, okfn);
		ret = nf_hook_slow(skb, &state);
	}
	rcu_read_unlock();
	return ret;
}

static inline int nf_hook(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
			  struct net_device *indev, struct net_device *outdev,
			  int (*okfn)(struct net *, struct sock *, struct sk_buff *))
{
	return nf_hook_thresh(pf, hook, net, sk, skb, indev, outdev, okfn, INT_MIN);
}

/* The hook, then okfn when the packet may go on. */
static inline int NF_HOOK(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
			  struct net_device *in, struct net_device *out,
			  int (*okfn)(struct net *, struct sock *, struct sk_buff *))
{
	int ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn);
	if (ret == 1)
		ret = okfn(net, sk, skb);
	return ret;
}
