/*
 * Netlink inside the kernel: attributes (type-length-value records, 4-byte
 * aligned, walked with a remaining length and checked against a per-type
 * policy), the messages that carry them, and the kernel side of netlink
 * sockets: kernel sockets, unicast, broadcast, acknowledgements and dumps.
 */
#pragma once
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/uidgid.h>
#include <varno/scm.h>
#include <uapi/varno/netlink.h>

struct nlattr {
	u16 nla_len;  /* header plus payload, padding not included */
	u16 nla_type; /* low 14 bits: the type; the top two are flags */
};
static_assert(sizeof(struct nlattr) == 4);

#define NLA_F_NESTED        (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK       ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)

#define NLA_ALIGNTO  4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN   ((int)NLA_ALIGN(sizeof(struct nlattr)))

enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_COMPAT,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

struct sk_buff;

struct nla_policy {
	u16 type;
	u16 len;
};

#ifdef __cplusplus
extern "C" {
#endif
int nla_validate(const struct nlattr *head, int len, int maxtype,
		 const struct nla_policy *policy);
int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
	      const struct nla_policy *policy);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

/*
 * Appending to a socket buffer under construction. The checked forms give
 * null or -EMSGSIZE and leave the buffer as it was when it lacks room; the
 * double-underscore forms are for callers that checked the room themselves.
 * The 64-bit forms need no padding attribute here: padattr is ignored.
 */
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data,
		     int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);
#ifdef __cplusplus
}
#endif

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

/* May the walk read this attribute, with `remaining` bytes left? */
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	int totlen = NLA_ALIGN(nla->nla_len);

	*remaining -= totlen;
	return (struct nlattr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))


/* ---- messages ---- */

struct sock;
struct net;
struct module;
struct mutex;
struct file;
struct user_namespace;
struct notifier_block;


/* netlink_skb_parms.flags */
enum netlink_skb_flags {
	NETLINK_SKB_MMAPED = 0x1,
	NETLINK_SKB_TX = 0x2,
	NETLINK_SKB_DELIVERED = 0x4,
	NETLINK_SKB_DST = 0x8, /* sent to an explicit address */
};

/* The netlink control block of a socket buffer. */
struct netlink_skb_parms {
	struct scm_creds creds;
	u32 portid;    /* the sender's port */
	u32 dst_group; /* 0 for unicast */
	u32 flags;
	struct sock *sk; /* the sending sock */
	bool nsid_is_set;
	int nsid;
};

#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
#define NETLINK_CREDS(skb) (&NETLINK_CB((skb)).creds)

/* Protocol flags of a kernel socket's configuration. */
#define NL_CFG_USER_RECV 0x1 /* unprivileged sockets may join groups */
#define NL_CFG_USER_SEND 0x2 /* unprivileged sockets may send to groups and other ports */

/* A monitoring device (type ARPHRD_NETLINK) that is handed a copy of every message. */
struct netlink_tap {
	struct net_device *dev;
	struct module *module;
	struct list_head list;
};

struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	bool (*compare)(struct net *net, struct sock *sk);
};

/* A dump in progress on the requester's socket. */
struct netlink_callback {
	struct sk_buff *skb;
	const struct nlmsghdr *nlh;
	int (*start)(struct netlink_callback *cb);
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	u16 family;
	u16 min_dump_alloc;
	unsigned int prev_seq, seq;
	long args[6];
};

struct netlink_dump_control {
	int (*start)(struct netlink_callback *cb);
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	u16 min_dump_alloc;
};

/* Told to netlink_chain when a bound user port goes away. */
struct netlink_notify {
	struct net *net;
	u32 portid;
	int protocol;
};
#define NETLINK_URELEASE 0x1 /* NL_NOTIFY_RELEASE */

/* The largest linear buffer of a user message: a page less the shared information. */
#define NLMSG_GOODSIZE SKB_WITH_OVERHEAD(4096UL)
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

#ifdef __cplusplus
extern "C" {
#endif
struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
/* 0, or -EINVAL for a device that is not a netlink monitor; remove: -ENODEV when not added. */
int netlink_add_tap(struct netlink_tap *nt);
int netlink_remove_tap(struct netlink_tap *nt);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
			       gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
			       void *filter_data);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
struct sock *netlink_getsockbyfilp(struct file *filp);

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);
int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
		 gfp_t flags);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control);

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);

int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
void netlink_table_grab(void);
void netlink_table_ungrab(void);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);
#ifdef __cplusplus
}
#endif

static inline struct sock *netlink_kernel_create(struct net *net, int unit,
						 struct netlink_kernel_cfg *cfg)
{
	return __netlink_kernel_create(net, unit, nullptr, cfg);
}

static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb,
				     const struct nlmsghdr *nlh, struct netlink_dump_control *control)
{
	return __netlink_dump_start(ssk, skb, nlh, control);
}

static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb)
{
	return (struct nlmsghdr *)skb->data;
}
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - (int)NLMSG_ALIGN(hdrlen);
}

/* A new message buffer for `payload` bytes (NLMSG_DEFAULT_SIZE: a good size). */
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb((unsigned int)nlmsg_total_size((int)payload), flags);
}

/* Start a message, or null when the buffer lacks room. */
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type,
					 int payload, int flags)
{
	if (unlikely(skb_tailroom(skb) < nlmsg_total_size(payload)))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

/* The message ends at the buffer's tail. */
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
}

/* Remove a message started at `mark` (and all after it). */
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, (unsigned int)((const unsigned char *)mark - skb->data));
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlmsg_trim(skb, nlh);
}

static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[],
			      int maxtype, const struct nla_policy *policy)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

static inline int nla_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, sizeof(v), &v); }
static inline int nla_put_u16(struct sk_buff *skb, int type, u16 v) { return nla_put(skb, type, sizeof(v), &v); }
/*
 * A 64-bit value; padattr names the empty attribute that would align it
 * where unaligned reads are slow. x86 reads it anywhere, so none is added.
 */
static inline int nla_put_u64_64bit(struct sk_buff *skb, int type, u64 v, int padattr)
{
	(void)padattr;
	return nla_put(skb, type, sizeof(v), &v);
}
static inline int nla_put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, sizeof(v), &v); }
static inline int nla_put_string(struct sk_buff *skb, int type, const char *str)
{
	return nla_put(skb, type, (int)strlen(str) + 1, str);
}
static inline u8 nla_get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return *(const u16 *)nla_data(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return *(const u32 *)nla_data(nla); }
static inline u64 nla_get_u64(const struct nlattr *nla)
{
	u64 v;

	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline struct nlattr *nlmsg_find_attr(const struct nlmsghdr *nlh, int hdrlen, int attrtype)
{
	return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), attrtype);
}

/*
 * Nested attributes: open with a header, close by writing the length. The
 * header carries the type exactly as given: the nests of the established
 * message formats go out without the nested mark, which clients that
 * compare attribute types unmasked (iproute2's parsers) would not
 * recognise; a format whose nest carries the mark passes NLA_F_NESTED in
 * the type itself.
 */
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);

	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	return (int)skb->len;
}
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start)
{
	nlmsg_trim(skb, start);
}
