/*
 * The IPsec transform framework: policies that say which traffic must be
 * protected, security associations that protect it, the bundles of route
 * entries that apply them on output, the security path that records them
 * on input, and the registries of transform types and modes.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/timer.h>
#include <varno/hrtimer.h>
#include <varno/interrupt.h>
#include <varno/workqueue.h>
#include <varno/skbuff.h>
#include <varno/rcupdate.h>
#include <net/dst.h>
#include <net/flow.h>
#include <varno/seqlock.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <varno/sock.h>
#include <varno/netdevice.h>

#ifndef EBADMSG
#define EBADMSG 74 /* a transform's authentication check failed */
#endif

struct net;
struct sock;
struct xfrm_state;
struct xfrm_dst;

/* The security label of a policy or association (owned by the security framework). */
struct xfrm_sec_ctx {
	u8 ctx_doi;
	u8 ctx_alg;
	u16 ctx_len;
	u32 ctx_sid;
	char ctx_str[];
};

struct xfrmk_spdinfo {
	u32 incnt, outcnt, fwdcnt, inscnt, outscnt, fwdscnt, spdhcnt, spdhmcnt;
};

struct xfrmk_sadinfo {
	u32 sadhcnt, sadhmcnt, sadcnt;
};

/* Directions; per-socket policies are counted under direction + 3. */
enum {
	XFRM_POLICY_IN = 0,
	XFRM_POLICY_OUT = 1,
	XFRM_POLICY_FWD = 2,
	XFRM_POLICY_MAX = 3,
};
enum { XFRM_POLICY_TYPE_MAIN = 0, XFRM_POLICY_TYPE_SUB = 1, XFRM_POLICY_TYPE_ANY = 255 };
enum { XFRM_POLICY_ALLOW = 0, XFRM_POLICY_BLOCK = 1 };
#define XFRM_POLICY_LOCALOK 1
#define XFRM_POLICY_ICMP 2
#define XFRM_MAX_DEPTH 6

enum {
	XFRM_STATE_VOID = 0,
	XFRM_STATE_ACQ = 1,
	XFRM_STATE_VALID = 2,
	XFRM_STATE_ERROR = 3,
	XFRM_STATE_EXPIRED = 4,
	XFRM_STATE_DEAD = 5,
};
enum {
	XFRM_MODE_TRANSPORT = 0,
	XFRM_MODE_TUNNEL = 1,
	XFRM_MODE_ROUTEOPTIMIZATION = 2,
	XFRM_MODE_IN_TRIGGER = 3,
	XFRM_MODE_BEET = 4,
	XFRM_MODE_MAX = 5,
};
#define XFRM_STATE_NOPMTUDISC 4
#define XFRM_STATE_WILDRECV 8
#define XFRM_STATE_ICMP 16
#define XFRM_STATE_AF_UNSPEC 32
#define XFRM_STATE_ESN 128
#define XFRM_TIME_DEFER 1
#define XFRM_SOFT_EXPIRE 2
#define XFRM_INF (~(u64)0)
#define XFRM_MODE_FLAG_TUNNEL 1
#define XFRM_TYPE_REPLAY_PROT 2
#define IPSEC_PROTO_ANY 255

typedef union {
	__be32 a4;
	__be32 a6[4];
	struct in6_addr in6;
} xfrm_address_t;

struct xfrm_id {
	xfrm_address_t daddr;
	__be32 spi;
	u8 proto;
};

struct xfrm_selector {
	xfrm_address_t daddr;
	xfrm_address_t saddr;
	__be16 dport;
	__be16 dport_mask;
	__be16 sport;
	__be16 sport_mask;
	u16 family;
	u8 prefixlen_d;
	u8 prefixlen_s;
	u8 proto;
	int ifindex;
	u32 user;
};

struct xfrm_lifetime_cfg {
	u64 soft_byte_limit, hard_byte_limit;
	u64 soft_packet_limit, hard_packet_limit;
	u64 soft_add_expires_seconds, hard_add_expires_seconds;
	u64 soft_use_expires_seconds, hard_use_expires_seconds;
};

struct xfrm_lifetime_cur {
	u64 bytes, packets, add_time, use_time;
};

struct xfrm_mark {
	u32 v, m;
};

struct xfrm_tmpl {
	struct xfrm_id id;
	xfrm_address_t saddr;
	u16 encap_family;
	u32 reqid;
	u8 mode;
	u8 share;
	u8 optional;
	u8 allalgs;
	u32 aalgos, ealgos, calgos;
};

struct xfrm_policy_walk_entry {
	struct list_head all;
	u8 dead;
};

struct xfrm_policy_walk {
	struct xfrm_policy_walk_entry walk;
	u8 type;
	u32 seq;
};

struct xfrm_policy_queue {
	struct sk_buff_head hold_queue;
	struct timer_list hold_timer;
	unsigned long timeout;
};

struct xfrm_policy {
	struct net *xp_net;
	struct hlist_node bydst;
	struct hlist_node byidx;
	rwlock_t lock;
	atomic_t refcnt;
	struct timer_list timer;
	atomic_t genid;
	u32 priority;
	u32 index;
	struct xfrm_mark mark;
	struct xfrm_selector selector;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	struct xfrm_policy_walk_entry walk;
	struct xfrm_policy_queue polq;
	u8 type;
	u8 action;
	u8 flags;
	u8 xfrm_nr;
	u16 family;
	struct xfrm_sec_ctx *security;
	struct xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
	/* The policy as the flow cache holds it. */
	struct flow_cache_object flo;
	struct callback_head rcu;
};

/* Replay records: the legacy 32-packet window and the bitmap window. */
struct xfrm_replay_state {
	u32 oseq;
	u32 seq;
	u32 bitmap;
};

struct xfrm_replay_state_esn {
	unsigned int bmp_len;
	u32 oseq;
	u32 seq;
	u32 oseq_hi;
	u32 seq_hi;
	u32 replay_window;
	u32 bmp[];
};

struct xfrm_replay {
	void (*advance)(struct xfrm_state *x, __be32 net_seq);
	int (*check)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
	int (*recheck)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
	void (*notify)(struct xfrm_state *x, int event);
	int (*overflow)(struct xfrm_state *x, struct sk_buff *skb);
};

#define XFRM_AE_CR 16
#define XFRM_AE_CE 32

struct xfrm_algo {
	char alg_name[64];
	unsigned int alg_key_len; /* in bits */
	char alg_key[];
};

struct xfrm_algo_auth {
	char alg_name[64];
	unsigned int alg_key_len;   /* in bits */
	unsigned int alg_trunc_len; /* in bits */
	char alg_key[];
};

/* A combined (authenticated encryption) algorithm and its key. */
struct xfrm_algo_aead {
	char alg_name[64];
	unsigned int alg_key_len; /* in bits */
	unsigned int alg_icv_len; /* in bits */
	char alg_key[];
};

struct xfrm_stats {
	u32 replay_window;
	u32 replay;
	u32 integrity_failed;
};

struct xfrm_address_filter {
	xfrm_address_t saddr;
	xfrm_address_t daddr;
	u16 family;
	u8 splen;
	u8 dplen;
};

struct xfrm_state_walk {
	struct list_head all;
	u8 state;
	u8 dying;
	u8 proto;
	u32 seq;
	struct xfrm_address_filter *filter;
};

struct xfrm_type;
struct xfrm_mode;

/* UDP encapsulation types of an association and of a UDP socket's UDP_ENCAP option. */
#define UDP_ENCAP_ESPINUDP_NON_IKE 1 /* ESP behind an 8-byte zero marker */
#define UDP_ENCAP_ESPINUDP 2	     /* ESP right after the UDP header */
#define UDP_ENCAP_L2TPINUDP 3

struct xfrm_encap_tmpl {
	u16 encap_type;
	__be16 encap_sport;
	__be16 encap_dport;
	xfrm_address_t encap_oa;
};

struct xfrm_state {
	struct net *xs_net;
	union {
		struct hlist_node gclist;
		struct hlist_node bydst;
	};
	struct hlist_node bysrc;
	struct hlist_node byspi;
	atomic_t refcnt;
	spinlock_t lock;
	struct xfrm_id id;
	struct xfrm_selector sel;
	struct xfrm_mark mark;
	u32 tfcpad;
	u32 genid;
	struct xfrm_state_walk km;
	struct {
		u32 reqid;
		u8 mode;
		u8 replay_window;
		u8 aalgo, ealgo, calgo;
		u8 flags;
		u16 family;
		xfrm_address_t saddr;
		int header_len;
		int trailer_len;
		u32 extra_flags;
	} props;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_algo_auth *aalg;
	struct xfrm_algo *ealg;
	struct xfrm_algo *calg;
	struct xfrm_algo_aead *aead;
	struct xfrm_encap_tmpl *encap;
	/* The care-of address of a Mobile IPv6 route optimisation (owned; NULL: none). */
	xfrm_address_t *coaddr;
	struct xfrm_state *tunnel;
	atomic_t tunnel_users;
	struct xfrm_replay_state replay;
	struct xfrm_replay_state_esn *replay_esn;
	struct xfrm_replay_state preplay;
	struct xfrm_replay_state_esn *preplay_esn;
	const struct xfrm_replay *repl;
	u32 xflags;
	u32 replay_maxage;
	u32 replay_maxdiff;
	struct timer_list rtimer;
	struct xfrm_stats stats;
	struct xfrm_lifetime_cur curlft;
	/*
	 * The lifetime timer: a high-resolution timer on the boot-time clock
	 * (a wheel timer would fire late by its level's step, up to minutes
	 * for an hour-long lifetime), whose expiry runs the handler in
	 * mtimer_tasklet.
	 */
	struct hrtimer mtimer;
	struct tasklet_struct mtimer_tasklet;
	long saved_tmo;
	unsigned long lastused;
	const struct xfrm_type *type;
	struct xfrm_mode *inner_mode;
	struct xfrm_mode *inner_mode_iaf;
	struct xfrm_mode *outer_mode;
	struct xfrm_sec_ctx *security;
	void *data;
};

/* The associations a received packet was transformed by, in the order applied. */
struct sec_path {
	atomic_t refcnt;
	int len;
	struct xfrm_state *xvec[XFRM_MAX_DEPTH];
};

/* A transform protocol (ESP, AH, ...). */
struct xfrm_type {
	const char *description;
	struct module *owner; /* referenced by every association of this type */
	u8 proto;
	u8 flags;
	int (*init_state)(struct xfrm_state *x);
	void (*destructor)(struct xfrm_state *x);
	/* 0 or a positive next-header value when done, negative on error. */
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*reject)(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl);
	/* Where the type's header goes in an outgoing packet; *prevhdr: the next-header byte to patch. */
	int (*hdr_offset)(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
	u32 (*get_mtu)(struct xfrm_state *x, int size);
};

struct xfrm_state_afinfo;

/* A transform mode (transport, tunnel, ...) of one family. */
struct xfrm_mode {
	int (*input2)(struct xfrm_state *x, struct sk_buff *skb);
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output2)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	struct xfrm_state_afinfo *afinfo;
	struct module *owner; /* referenced by every association in this mode */
	int encap;
	u32 flags;
};

/* What a family supplies to associations. */
struct xfrm_state_afinfo {
	unsigned int family;
	unsigned int proto;
	__be16 eth_proto;
	struct module *owner; /* referenced by every mode registered for the family */
	const struct xfrm_type *type_map[256];
	struct xfrm_mode *mode_map[XFRM_MODE_MAX];
	int (*init_flags)(struct xfrm_state *x);
	void (*init_tempsel)(struct xfrm_selector *sel, const struct flowi *fl);
	void (*init_temprop)(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const xfrm_address_t *daddr,
			     const xfrm_address_t *saddr);
	int (*tmpl_sort)(const struct xfrm_tmpl **dst, const struct xfrm_tmpl **src, int n);
	int (*state_sort)(struct xfrm_state **dst, struct xfrm_state **src, int n);
	int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	int (*output_finish)(struct sock *sk, struct sk_buff *skb);
	int (*extract_input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*extract_output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*transport_finish)(struct sk_buff *skb, int async);
	void (*local_error)(struct sk_buff *skb, u32 mtu);
};

/* What a family supplies to policies and bundles. */
struct xfrm_policy_afinfo {
	unsigned short family;
	struct dst_ops *dst_ops; /* the template of bundle route operations, copied per namespace */
	/* Drop the namespace's cached bundles (registration puts in the deferred flush when empty). */
	void (*garbage_collect)(struct net *net);
	struct dst_entry *(*dst_lookup)(struct net *net, int tos, int oif, const xfrm_address_t *saddr,
					const xfrm_address_t *daddr);
	int (*get_saddr)(struct net *net, int oif, xfrm_address_t *saddr, xfrm_address_t *daddr);
	void (*decode_session)(struct sk_buff *skb, struct flowi *fl, int reverse);
	int (*get_tos)(const struct flowi *fl);
	/* The first bundle entry, once its final route (path) is known. */
	int (*init_path)(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len);
	int (*fill_dst)(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl);
	struct dst_entry *(*blackhole_route)(struct net *net, struct dst_entry *orig);
};

/*
 * One entry of a bundle: a route entry whose output applies the
 * association, then hands the packet to the next entry (route), down to
 * the plain route at the end. It is laid over the family's route record,
 * so code that reads the route of a sent packet as its family's record
 * finds the plain route's fields copied.
 */
struct xfrm_dst {
	union {
		struct dst_entry dst;
		struct rtable rt;
		struct rt6_info rt6;
	} u;
	struct dst_entry *route;     /* the next entry of the bundle, with a reference */
	struct dst_entry *path;      /* the plain route at the end (no reference of its own) */
	struct xfrm_state *xfrm;     /* with a reference */
	struct xfrm_policy *pols[2]; /* the first holds a reference */
	int num_pols, num_xfrms;
	u32 xfrm_genid;
	u32 policy_genid;
	u32 route_mtu_cached;
	u32 child_mtu_cached;
	u32 route_cookie; /* the cookie route's check wants (the family's routing-tree serial) */
	u32 path_cookie;  /* the same for path */
	u32 header_len;
	u32 trailer_len;
	/* The bundle's face in the flow cache (meaningful in the first entry). */
	struct flow_cache_object flo;
};

/* Route flags of bundle entries. */
#define DST_NOXFRM	  0x0002 /* an ordinary route that skips the policy lookup */
#define DST_XFRM_TUNNEL	  0x0080 /* the first association is in tunnel mode */
#define DST_XFRM_QUEUE	  0x0100 /* packets are held while the associations are acquired */

/*
 * The views of the control buffer: the family's input parameters and the
 * tunnel a packet came through stay first; the entry, sequence and mode
 * views share what follows, each valid in its own phase.
 */
struct xfrm_tunnel_skb_cb {
	u8 family_header[24];
	void *tunnel;
};

struct xfrm_mode_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	__be16 id;
	__be16 frag_off;
	u8 ihl;
	u8 tos;
	u8 ttl;
	u8 protocol;
	u8 optlen;
	u8 flow_lbl[3];
};

/* What the input and output paths keep per packet (after the family's parameters). */
struct xfrm_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	union {
		struct {
			u32 low, hi;
		} output;
		struct {
			__be32 low, hi;
		} input;
	} seq;
};
#define XFRM_SKB_CB(skb) (reinterpret_cast<struct xfrm_skb_cb *>((skb)->cb))
#define XFRM_MODE_SKB_CB(skb) (reinterpret_cast<struct xfrm_mode_skb_cb *>((skb)->cb))
static_assert(sizeof(struct xfrm_skb_cb) <= 48 && sizeof(struct xfrm_mode_skb_cb) <= 48, "control buffer");

/* A protocol handler of one family (ESP, AH, IPComp), in priority order. */
struct xfrm4_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*input_handler)(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, u32 info);
	struct xfrm4_protocol __rcu *next;
	int priority;
};

struct inet6_skb_parm;
struct xfrm6_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
			   __be32 info);
	struct xfrm6_protocol __rcu *next;
	int priority;
};

/* An event for key managers. */
struct km_event {
	union {
		u32 hard;
		u32 proto;
		u32 byid;
		u32 aevent;
		u32 type;
	} data;
	u32 seq;
	u32 portid;
	u32 event;
	struct net *net;
};

/* The IPv4 socket options that hand a key manager a per-socket policy. */
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17

#define XFRM_MSG_EXPIRE 24
#define XFRM_MSG_POLEXPIRE 27
#define XFRM_MSG_NEWAE 30

/* A key manager: the module behind a user-space negotiation daemon. */
struct xfrm_mgr {
	struct list_head list;
	const char *id;
	int (*notify)(struct xfrm_state *x, const struct km_event *c);
	int (*acquire)(struct xfrm_state *x, struct xfrm_tmpl *tmpl, struct xfrm_policy *xp);
	struct xfrm_policy *(*compile_policy)(struct sock *sk, int opt, u8 *data, int len, int *dir);
	int (*new_mapping)(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
	int (*notify_policy)(struct xfrm_policy *x, int dir, const struct km_event *c);
	int (*report)(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
	int (*migrate)(const struct xfrm_selector *sel, u8 dir, u8 type, const void *m, int num_bundles,
		       const void *k);
	bool (*is_alive)(const struct km_event *c);
};

/* Prefix lengths from which selectors are hashed exactly, as requested; applied by the rebuild work. */
struct xfrm_policy_hthresh {
	struct work_struct work;
	seqlock_t lock;
	u8 lbits4;
	u8 rbits4;
	u8 lbits6;
	u8 rbits6;
};

struct flow_cache;

/* A family's input record: what a received packet's protocol handlers are told after the transforms. */
struct xfrm_input_afinfo {
	unsigned int family;
	struct module *owner;
	int (*callback)(struct sk_buff *skb, u8 protocol, int err);
};

/* The per-namespace state of the framework. */
struct netns_xfrm {
	struct list_head policy_all;
	struct hlist_head *policy_byidx;
	unsigned int policy_idx_hmask;
	struct hlist_head policy_inexact[XFRM_POLICY_MAX];
	struct xfrm_policy_hash {
		struct hlist_head *table;
		unsigned int hmask;
		/* The leading destination and source address bits hashed, per family. */
		u8 dbits4, sbits4, dbits6, sbits6;
	} policy_bydst[XFRM_POLICY_MAX];
	unsigned int policy_count[XFRM_POLICY_MAX * 2];
	struct work_struct policy_hash_work;
	struct xfrm_policy_hthresh policy_hthresh;

	/* The flow cache (net/core/flow.cpp): policies found for flows. */
	struct flow_cache *flow_cache_global;
	atomic_t flow_cache_genid;
	struct list_head flow_cache_gc_list;
	atomic_t flow_cache_gc_count;
	spinlock_t flow_cache_gc_lock;
	struct work_struct flow_cache_gc_work;
	struct work_struct flow_cache_flush_work;
	struct mutex flow_flush_sem;

	struct net *net;
	struct work_struct state_hash_work;
	struct list_head state_all;
	struct hlist_head *state_bydst;
	struct hlist_head *state_bysrc;
	struct hlist_head *state_byspi;
	unsigned int state_hmask;
	unsigned int state_num;

	u32 sysctl_aevent_etime;
	u32 sysctl_aevent_rseqth;
	int sysctl_larval_drop;
	u32 sysctl_acq_expires;

	spinlock_t xfrm_state_lock;
	spinlock_t xfrm_policy_lock;
	struct mutex xfrm_cfg_mutex;

	/* The bundle route operations of this namespace (copies of the family templates). */
	struct dst_ops xfrm4_dst_ops;
	struct dst_ops xfrm6_dst_ops;
	struct ctl_table_header *xfrm4_hdr; /* "net/ipv4" xfrm4_gc_thresh */
	struct ctl_table_header *xfrm6_hdr; /* "net/ipv6" xfrm6_gc_thresh */
};

#ifdef __cplusplus
extern "C" {
#endif
/* The id of the per-namespace IPsec block; the block starts with its netns_xfrm. */
extern int xfrm_net_id;

/* Policies. */
struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp);
void xfrm_policy_destroy(struct xfrm_policy *policy);
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir, struct xfrm_selector *sel,
					  struct xfrm_sec_ctx *ctx, int delete_, int *err);
struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id, int delete_, int *err);
int xfrm_policy_flush(struct net *net, u8 type, bool task_valid);
void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type);
int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data);
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net);
/* A flow's ports as selectors take them (ICMP type and code, the mobility-header type, GRE key halves). */
__be16 xfrm_flowi_sport(const struct flowi *fl, unsigned short family);
__be16 xfrm_flowi_dport(const struct flowi *fl, unsigned short family);
bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family);
int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol);
void xfrm_sk_free_policy(struct sock *sk);
int __xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse);
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family);
/* xfrm_lookup flags: for an ICMP error (only policies that allow them), queue while resolving, keep dst_orig. */
#define XFRM_LOOKUP_ICMP	 1
#define XFRM_LOOKUP_QUEUE	 2
#define XFRM_LOOKUP_KEEP_DST_REF 4
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags);
struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    const struct sock *sk, int flags);
/*
 * 0; -EINVAL for NULL, -EAFNOSUPPORT past the family table, -EEXIST when
 * the slot is taken. The empty route operations of the record's template
 * and its garbage_collect hook are filled in.
 */
int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo);
/* 0, or -EINVAL when another record holds the family's slot. */
int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo);
/* Whether every entry of a bundle, its routes and its policies are still what it was built from. */
bool xfrm_bundle_ok(struct xfrm_dst *first);
extern const struct flow_cache_ops xfrm_bundle_fc_ops;
/* Re-hash every policy with the prefix thresholds just stored in policy_hthresh (under its lock). */
void xfrm_policy_hash_rebuild(struct net *net);
/* Drop the namespace's cached flow results (now, or from a work item). */
void xfrm_garbage_collect(struct net *net);
void xfrm_garbage_collect_deferred(struct net *net);
/* For the family glue's ifdown: the bundle's entries on dev move to the loopback device. */
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev);

/* Associations. */
struct xfrm_state *xfrm_state_alloc(struct net *net);
void __xfrm_state_destroy(struct xfrm_state *x);
void xfrm_state_insert(struct xfrm_state *x);
int xfrm_state_add(struct xfrm_state *x);
int xfrm_state_update(struct xfrm_state *x);
int __xfrm_state_delete(struct xfrm_state *x);
int xfrm_state_delete(struct xfrm_state *x);
int xfrm_state_flush(struct net *net, u8 proto, bool task_valid);
struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr, __be32 spi,
				     u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark, const xfrm_address_t *daddr,
					    const xfrm_address_t *saddr, u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				   const struct flowi *fl, const struct xfrm_tmpl *tmpl, struct xfrm_policy *pol,
				   int *err, unsigned short family);
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high);
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter);
int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
		    int (*func)(struct xfrm_state *, int, void *), void *data);
void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net);
int xfrm_state_check_expire(struct xfrm_state *x);
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);
int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family);
int __xfrm_init_state(struct xfrm_state *x, bool init_replay);
int xfrm_init_state(struct xfrm_state *x);
int xfrm_init_replay(struct xfrm_state *x);
u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq);

/* Registries. */
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
int xfrm_register_mode(struct xfrm_mode *mode, int family, int encap);
int xfrm_unregister_mode(struct xfrm_mode *mode, int family, int encap);
int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo);
/* The family's record, inside an RCU read section that xfrm_state_put_afinfo ends; NULL (no section) when none. */
struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family);
void xfrm_state_put_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err);

/* Packet paths. */
struct sec_path *secpath_dup(struct sec_path *src);
void __secpath_destroy(struct sec_path *sp);
int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm_input_resume(struct sk_buff *skb, int nexthdr);
int xfrm_output(struct sock *sk, struct sk_buff *skb);
int xfrm_output_resume(struct sk_buff *skb, int err);
int xfrm_output2(struct net *net, struct sock *sk, struct sk_buff *skb);
int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_local_error(struct sk_buff *skb, int mtu);
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);
int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb);
struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32 cookie);
unsigned int xfrm_mtu(const struct dst_entry *dst);
void xfrm_dst_destroy(struct dst_entry *dst);
unsigned int xfrm_default_advmss(const struct dst_entry *dst);
void xfrm_link_failure(struct sk_buff *skb);
struct dst_entry *xfrm_negative_advice(struct dst_entry *dst);
struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
int xfrm4_rcv(struct sk_buff *skb);
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
/* The receive hook of a UDP socket with ESP-in-UDP encapsulation (UDP_ENCAP 1 or 2). */
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
int xfrm4_extract_header(struct sk_buff *skb);
int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_extract_output(struct xfrm_state *x, struct sk_buff *skb);
void xfrm4_local_error(struct sk_buff *skb, u32 mtu);
int xfrm4_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int xfrm4_output_finish(struct sock *sk, struct sk_buff *skb);
int xfrm4_transport_finish(struct sk_buff *skb, int async);

void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si);
void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si);
/* The association of a bundle entry, or NULL for a plain route. */
struct xfrm_state *dst_xfrm(const struct dst_entry *dst);
struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi, unsigned short family);
struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq);
struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode, u32 reqid, u8 proto,
				 const xfrm_address_t *daddr, const xfrm_address_t *saddr, int create,
				 unsigned short family);
struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, const xfrm_address_t *daddr,
				       const xfrm_address_t *saddr, unsigned short family, u8 mode, u8 proto, u32 reqid);
void xfrm_state_delete_tunnel(struct xfrm_state *x);

/* One entry of a migration request: a tunnel's end points move (a mobile node changed address). */
struct xfrm_migrate {
	xfrm_address_t old_daddr;
	xfrm_address_t old_saddr;
	xfrm_address_t new_daddr;
	xfrm_address_t new_saddr;
	u8 proto;
	u8 mode;
	u16 reserved;
	u32 reqid; /* 0: any */
	u16 old_family;
	u16 new_family;
};

/* The key manager's own addresses, passed on with the announcement. */
struct xfrm_kmaddress {
	xfrm_address_t local;
	xfrm_address_t remote;
	u32 reserved;
	u16 family;
};

struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net);
struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m);
int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate,
		 struct xfrm_kmaddress *k, struct net *net);
u32 xfrm_get_acqseq(void);
int verify_spi_info(u8 proto, u32 min, u32 max);
/* Audit records about associations, also for transform modules and key managers. */
void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid);
void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid);
/* "SA-notfound" for a packet no association took, without an SPI. */
void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family);
void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi, __be32 net_seq);
void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto);

int xfrm_register_km(struct xfrm_mgr *km);
int xfrm_unregister_km(struct xfrm_mgr *km);
void km_state_notify(struct xfrm_state *x, const struct km_event *c);
void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c);
void km_state_expired(struct xfrm_state *x, int hard, u32 portid);
void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid);
int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol);
int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const void *m, int num_migrate, const void *k);
bool km_is_alive(const struct km_event *c);
int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen);

/* The slab cache of bundle entries, shared by the families. */
extern struct kmem_cache *xfrm_dst_cache;

void xfrm_init(void);
void xfrm6_init(void);
void xfrm6_state_init(void);
void xfrm6_state_fini(void);
/* Undo xfrm6_init: the IPv6 glue leaves the framework. */
void xfrm6_fini(void);
void xfrm6_protocol_init(void);
void xfrm6_protocol_fini(void);
void xfrm6_mode_transport_init(void);
void xfrm6_mode_tunnel_init(void);
void esp6_init(void);
void ah4_init(void);
void ipcomp4_init(void);
void ipcomp6_init(void);
void ah6_init(void);
int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err);
int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi, void *tunnel);
int xfrm6_rcv_tnl(struct sk_buff *skb, void *tunnel);
int xfrm6_rcv(struct sk_buff *skb);
/* Mobile IPv6: may the packet's addresses be swapped? 1 with an association recorded in its path, else -1. */
int xfrm6_input_addr(struct sk_buff *skb, xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto);
int xfrm6_transport_finish(struct sk_buff *skb, int async);
int xfrm6_extract_header(struct sk_buff *skb);
int xfrm6_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
/* The offset a transport-mode header is inserted at (behind hop-by-hop, routing and their options); prevhdr: the byte naming it. */
int xfrm6_find_1stfragopt(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
void xfrm6_local_error(struct sk_buff *skb, u32 mtu);
int xfrm6_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int xfrm6_output_finish(struct sock *sk, struct sk_buff *skb);
void xfrm4_init(void);
void xfrm4_state_init(void);
void xfrm4_protocol_init(void);
void xfrm4_mode_transport_init(void);
void xfrm4_mode_tunnel_init(void);
void esp4_init(void);
#ifdef __cplusplus
}
#endif

/* The family's input callback, and the entry view of a packet handed to xfrm_input. */
/* 0, -EINVAL (NULL), -EAFNOSUPPORT (family out of range), -EEXIST (slot taken). */
extern "C" int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo);
extern "C" int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo);
void xfrm_input_set_entry(struct sk_buff *skb, unsigned int family, unsigned int daddroff);

static inline void xfrm_pol_hold(struct xfrm_policy *policy)
{
	if (policy)
		atomic_inc(&policy->refcnt);
}

static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
	if (policy && atomic_dec_and_test(&policy->refcnt))
		xfrm_policy_destroy(policy);
}

static inline void xfrm_state_hold(struct xfrm_state *x)
{
	atomic_inc(&x->refcnt);
}

static inline void xfrm_state_put(struct xfrm_state *x)
{
	if (atomic_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x);
}

static inline bool xfrm_state_hold_rcu(struct xfrm_state *x)
{
	return atomic_inc_not_zero(&x->refcnt);
}

static inline struct sec_path *secpath_get(struct sec_path *sp)
{
	if (sp)
		atomic_inc(&sp->refcnt);
	return sp;
}

static inline void secpath_put(struct sec_path *sp)
{
	if (sp && atomic_dec_and_test(&sp->refcnt))
		__secpath_destroy(sp);
}

static inline void secpath_reset(struct sk_buff *skb)
{
	secpath_put(skb->sp);
	skb->sp = nullptr;
}

static inline bool xfrm_addr_equal(const xfrm_address_t *a, const xfrm_address_t *b, unsigned short family)
{
	if (family == 10)
		return a->a6[0] == b->a6[0] && a->a6[1] == b->a6[1] && a->a6[2] == b->a6[2] && a->a6[3] == b->a6[3];
	return a->a4 == b->a4;
}

/*
 * The selector ports of a flow's upper-layer word, in network order, by its
 * protocol alone (the same rule for an IPv4 and an IPv6 flow): transport
 * ports, ICMP or ICMPv6 type and code, the mobility header's type, or the
 * two halves of a GRE key; 0 and 0 for anything else. A larval
 * association's selector takes them so; the policy lookup adds DCCP's ports.
 */
static inline void xfrm_flowi_ports(const union flowi_uli *uli, u8 proto, __be16 *sport, __be16 *dport)
{
	switch (proto) {
	case 6:
	case 17:
	case 136:
	case 132:
		*sport = uli->ports.sport;
		*dport = uli->ports.dport;
		break;
	case 1:
	case 58:
		*sport = __builtin_bswap16(uli->icmpt.type);
		*dport = __builtin_bswap16(uli->icmpt.code);
		break;
	case 135:
		*sport = __builtin_bswap16(uli->mht.type);
		*dport = 0;
		break;
	case 47: {
		u32 key = __builtin_bswap32(uli->gre_key);
		*sport = __builtin_bswap16((u16)(key >> 16));
		*dport = __builtin_bswap16((u16)(key & 0xffff));
		break;
	}
	default:
		*sport = *dport = 0;
		break;
	}
}

static inline bool xfrm_addr_any(const xfrm_address_t *a, unsigned short family)
{
	if (family == 10)
		return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
	return a->a4 == 0;
}

static inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
	return !userproto || proto == userproto ||
	       (userproto == IPSEC_PROTO_ANY && (proto == 51 || proto == 50 || proto == 108));
}

static inline struct xfrm_dst *xfrm_dst_of(struct dst_entry *dst)
{
	return reinterpret_cast<struct xfrm_dst *>(dst);
}


/* A namespace's IPsec state. */
static inline struct netns_xfrm *net_xfrm(const struct net *net)
{
	return static_cast<struct netns_xfrm *>(net_generic(net, xfrm_net_id));
}

/* The namespace a packet's policies come from: its socket's, else its device's, else its route's. */
static inline struct net *xfrm_skb_net(const struct sk_buff *skb, const struct sock *sk)
{
	if (sk)
		return sock_net(sk);
	if (skb->dev)
		return dev_net(skb->dev);
	return dev_net(skb_dst(skb)->dev);
}

/* The receive-path test: only packets that may have to obey a policy are examined. */
static inline int xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	struct net *net = xfrm_skb_net(skb, sk);
	int ndir = dir & 3;

	if (sk && sk->sk_policy[XFRM_POLICY_IN])
		return __xfrm_policy_check(sk, dir, skb, family);
	if (!net_xfrm(net)->policy_count[ndir] && !skb->sp)
		return 1;
	/* A route of an interface set to skip the policy (lo, by default) exempts its packets. */
	if (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOPOLICY))
		return 1;
	return __xfrm_policy_check(sk, dir, skb, family);
}

static inline int xfrm6_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir, skb, AF_INET6);
}

static inline int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir, skb, 2);
}

/*
 * The same test on the flow turned round: for an ICMP error, whose quoted
 * packet (made the network header by the caller) went the other way.
 */
static inline int xfrm4_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir | 4, skb, 2);
}

static inline int xfrm6_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir | 4, skb, AF_INET6);
}

/* Whether the last association a packet came through lets ICMP past its policy. */
static inline bool xfrm_secpath_allows_icmp(const struct sk_buff *skb)
{
	const struct sec_path *sp = skb->sp;

	return sp && sp->len > 0 && (sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP);
}

/* Forwarding's turn at the outbound policies: only when the namespace has any. */
static inline int xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	return !net_xfrm(xfrm_skb_net(skb, nullptr))->policy_count[XFRM_POLICY_OUT] || __xfrm_route_forward(skb, family);
}

static inline int xfrm4_route_forward(struct sk_buff *skb)
{
	return xfrm_route_forward(skb, 2);
}
