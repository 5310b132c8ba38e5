/*
 * IPv6 flow labels a socket reserves (IPV6_FLOWLABEL_MGR) and the labels
 * its sends may carry.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <uapi/varno/in6.h>
#include <varno/rcupdate.h>
#include <varno/uidgid.h>

struct net;
struct pid;
struct sock;
struct ipv6_txoptions;

/* The value of IPV6_FLOWLABEL_MGR (32 bytes; the label in network order, the rest in host order). */
struct in6_flowlabel_req {
	struct in6_addr flr_dst;
	__be32 flr_label;
	u8 flr_action;
	u8 flr_share;
	u16 flr_flags;
	u16 flr_expires;
	u16 flr_linger;
	u32 __flr_pad;
};

#define IPV6_FL_A_GET		0
#define IPV6_FL_A_PUT		1
#define IPV6_FL_A_RENEW		2

#define IPV6_FL_F_CREATE	1
#define IPV6_FL_F_EXCL		2
#define IPV6_FL_F_REFLECT	4
#define IPV6_FL_F_REMOTE	8

#define IPV6_FL_S_NONE		0
#define IPV6_FL_S_EXCL		1
#define IPV6_FL_S_PROCESS	2
#define IPV6_FL_S_USER		3
#define IPV6_FL_S_ANY		255

/* A reserved label of one namespace. */
struct ip6_flowlabel {
	struct ip6_flowlabel __rcu *next;
	__be32 label; /* the low 20 bits */
	atomic_t users;
	struct in6_addr dst;
	/* The headers every packet with the label carries (one block: the set, then its copy of them), or NULL. */
	struct ipv6_txoptions *opt;
	unsigned long linger; /* ticks it stays after its last user */
	struct rcu_head rcu;
	u8 share;
	union {
		struct pid *pid; /* share by process: the creator's process */
		kuid_t uid;	 /* share by user: the creator's effective user */
	} owner;
	unsigned long lastuse;
	unsigned long expires;
	struct net *fl_net;
};

/* One label a socket holds. */
struct ipv6_fl_socklist {
	struct ipv6_fl_socklist __rcu *next;
	struct ip6_flowlabel *fl;
	struct rcu_head rcu;
};

#ifdef __cplusplus
extern "C" {
#endif
int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen);
/* 0, or -ENOENT when the socket sends with no label of its own. */
int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags);
/* The socket's own label (with a user taken: give it back with fl6_sock_release), or NULL. */
struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label);
/*
 * The headers a send with label fl leaves with: the label's, with the
 * per-call (or socket's) destination options fopt (when it has any)
 * after them, put together in opt_space.
 */
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
					 struct ipv6_txoptions *fopt);
void fl6_free_socklist(struct sock *sk);
int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);
#ifdef __cplusplus
}
#endif

static inline void fl6_sock_release(struct ip6_flowlabel *fl)
{
	if (fl)
		atomic_dec(&fl->users);
}

/* The flow information a send or connect may use: traffic class and label, the label one the socket holds. */
static inline int fl6_sock_flowinfo(struct sock *sk, __be32 flowinfo, __be32 *out)
{
	*out = flowinfo & __builtin_bswap32(0x0FFFFFFF);
	if (*out & __builtin_bswap32(0x000FFFFF)) {
		struct ip6_flowlabel *fl = fl6_sock_lookup(sk, *out);

		if (!fl)
			return -EINVAL;
		fl6_sock_release(fl);
	}
	return 0;
}
