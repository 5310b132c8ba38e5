/*
 * TIME-WAIT records: what is left of a closed connection while its
 * four-tuple must not be reused. A record sits in the established chain
 * and among its bind bucket's owners, like the socket it replaced, and
 * dies when its timer fires.
 */
#pragma once
#include <varno/inet_hashtables.h>
#include <varno/timer.h>

struct inet_timewait_death_row {
	atomic_t tw_count;
	struct inet_hashinfo *hashinfo;
	int sysctl_tw_recycle;
	int sysctl_max_tw_buckets;
};

struct timewait_sock_ops {
	struct kmem_cache *twsk_slab;
	const char *twsk_slab_name;
	unsigned int twsk_obj_size;
	int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
	void (*twsk_destructor)(struct sock *sk);
};

struct inet_timewait_sock {
	struct sock_common __tw_common;
#define tw_family	__tw_common.skc_family
#define tw_state	__tw_common.skc_state
#define tw_reuse	__tw_common.skc_reuse
#define tw_ipv6only	__tw_common.skc_ipv6only
#define tw_bound_dev_if	__tw_common.skc_bound_dev_if
#define tw_node		__tw_common.skc_nulls_node
#define tw_bind_node	__tw_common.skc_bind_node
#define tw_refcnt	__tw_common.skc_refcnt
#define tw_hash		__tw_common.skc_hash
#define tw_prot		__tw_common.skc_prot
#define tw_net		__tw_common.skc_net
#define tw_daddr	__tw_common.skc_daddr
#define tw_rcv_saddr	__tw_common.skc_rcv_saddr
#define tw_dport	__tw_common.skc_dport
#define tw_num		__tw_common.skc_num
#define tw_cookie	__tw_common.skc_cookie
#define tw_dr		__tw_common.skc_tw_dr
#define tw_rcv_nxt	__tw_common.skc_tw_rcv_nxt
#define tw_snd_nxt	__tw_common.skc_tw_snd_nxt
	int tw_timeout;
	volatile unsigned char tw_substate;
	unsigned char tw_rcv_wscale;
	__be16 tw_sport;
	unsigned int tw_kill : 1, tw_transparent : 1, tw_flowlabel : 20, tw_pad : 2, tw_tos : 8;
	struct timer_list tw_timer;
	struct inet_bind_bucket *tw_tb;
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
	return (struct inet_timewait_sock *)sk;
}

#ifdef __cplusplus
extern "C" {
#endif
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr,
					   const int state);
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm);
void inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_deschedule_put(struct inet_timewait_sock *tw);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_free(struct inet_timewait_sock *tw);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr, int family);
#ifdef __cplusplus
}
#endif

static inline void inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo)
{
	__inet_twsk_schedule(tw, timeo, false);
}

static inline void inet_twsk_reschedule(struct inet_timewait_sock *tw, int timeo)
{
	__inet_twsk_schedule(tw, timeo, true);
}
