/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Long-lived records of remote hosts ("inet peers"): a token bucket for
 * rate-limiting the ICMP messages sent to a host, its fragment identifier
 * counter and a metrics area. Each base is a balanced tree keyed by
 * address, read under RCU without locks and changed under its sequence
 * lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/in6.h>

struct ipv4_addr_key {
	__be32 addr;
	int vif;
};

#define INETPEER_MAXKEYSZ 4

struct inetpeer_addr {
	union {
		struct ipv4_addr_key a4;
		u32 a6[4];
		u32 key[INETPEER_MAXKEYSZ];
	};
	u16 family;
};

#define INETPEER_METRICS_NEW (~(u32)0)

struct inet_peer {
	struct inet_peer __rcu *avl_left, *avl_right;
	struct inetpeer_addr daddr;
	u32 avl_height;
	u32 metrics[RTAX_MAX];
	u32 rate_tokens;
	unsigned long rate_last;
	u32 n_redirects;	     /* redirects sent since the last silence */
	unsigned long redirect_last; /* tick of the last packet that earned one */
	union {
		struct list_head gc_list;
		struct callback_head gc_rcu;
	};
	union {
		atomic_t rid; /* fragment identifiers */
		struct callback_head rcu;
		struct inet_peer *gc_next;
	};
	u32 dtime;	/* low 32 bits of the tick of the last release */
	atomic_t refcnt; /* -1: being deleted, lookups must not revive it */
} __attribute__((aligned(64)));

struct inet_peer_base {
	struct inet_peer __rcu *root;
	seqlock_t lock;
	int total;
};

#ifdef __cplusplus
extern "C" {
#endif
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_initpeers(void);
void inet_peer_base_init(struct inet_peer_base *base);
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create);
void inet_putpeer(struct inet_peer *p);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
#ifdef __cplusplus
}
#endif

static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int vif, int create)
{
	struct inetpeer_addr daddr = {};

	daddr.a4.addr = v4daddr;
	daddr.a4.vif = vif;
	daddr.family = 2; /* AF_INET */
	return inet_getpeer(base, &daddr, create);
}

static inline struct inet_peer *inet_getpeer_v6(struct inet_peer_base *base, const struct in6_addr *v6daddr,
					       int create)
{
	struct inetpeer_addr daddr = {};

	for (int i = 0; i < 4; i++)
		daddr.a6[i] = v6daddr->s6_addr32[i];
	daddr.family = 10; /* AF_INET6 */
	return inet_getpeer(base, &daddr, create);
}

/* Word-by-word order of two keys of the same family: -1, 0 or 1. */
static inline int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	unsigned int n = a->family == 2 ? sizeof(a->a4) / sizeof(u32) : 4;

	for (unsigned int i = 0; i < n; i++) {
		if (a->key[i] == b->key[i])
			continue;
		return a->key[i] < b->key[i] ? -1 : 1;
	}
	return 0;
}
