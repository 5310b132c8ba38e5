/*
 * The established hash's key and lookup walk in line, for the connection
 * tables and for TCP's receive of every segment, which finds its socket
 * inside the read section it already holds; inet_hashtables.cpp gives
 * them their external names.
 */
#pragma once
#include <varno/inet_hashtables.h>
#include <varno/random.h>
#include <varno/rcupdate.h>

/* Drawn on first use; the flag says it is set. */
extern u32 inet_ehash_secret;
extern bool inet_ehash_secret_set;

static __always_inline u32 inet_ehash_secret_get()
{
	if (unlikely(!__atomic_load_n(&inet_ehash_secret_set, __ATOMIC_ACQUIRE))) {
		u32 v = get_random_u32();

		/* First writer wins; every later caller sees its value. */
		u32 zero = 0;
		__atomic_compare_exchange_n(&inet_ehash_secret, &zero, v ? v : 1, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
		__atomic_store_n(&inet_ehash_secret_set, true, __ATOMIC_RELEASE);
	}
	return __atomic_load_n(&inet_ehash_secret, __ATOMIC_RELAXED);
}

static __always_inline u32 __inet_ehashfn(const struct net *net, const __be32 laddr, const u16 lport,
					  const __be32 faddr, const __be16 fport)
{
	return jhash_3words((u32)laddr, (u32)faddr, ((u32)lport << 16) | (u32)fport,
			    inet_ehash_secret_get() + net_hash_mix(net));
}

static inline bool inet_match(const struct sock *sk, const struct net *net, u32 hash, __be32 saddr, __be32 daddr,
			      __be16 sport, u16 hnum, int dif)
{
	return sk->sk_hash == hash && sk->sk_daddr == saddr && sk->sk_rcv_saddr == daddr &&
	       sk->sk_dport == sport && sk->sk_num == hnum &&
	       (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && net_eq(sock_net(sk), net);
}

/* The established lookup's walk; the caller holds the RCU read section. */
static __always_inline struct sock *__inet_lookup_established_rcu(struct net *net, struct inet_hashinfo *hashinfo,
								 const __be32 saddr, const __be16 sport,
								 const __be32 daddr, const u16 hnum, const int dif)
{
	unsigned int hash = __inet_ehashfn(net, daddr, hnum, saddr, sport);
	unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
	const struct hlist_nulls_node *node;
	struct sock *sk;

begin:
	for (node = hlist_nulls_first_rcu(&head->chain); !is_a_nulls(node); node = hlist_nulls_next_rcu(node)) {
		sk = container_of(const_cast<struct hlist_nulls_node *>(node), struct sock, sk_nulls_node);
		if (sk->sk_hash != hash)
			continue;
		if (likely(inet_match(sk, net, hash, saddr, daddr, sport, hnum, dif))) {
			if (unlikely(!sk_refcnt_inc_not_zero(sk)))
				return nullptr;
			if (unlikely(!inet_match(sk, net, hash, saddr, daddr, sport, hnum, dif))) {
				sock_gen_put(sk);
				goto begin;
			}
			return sk;
		}
	}
	/* Ended on another chain's marker: the entry we followed moved; walk again. */
	if (get_nulls_value(node) != slot)
		goto begin;
	return nullptr;
}

/*
 * Established first, then the listener (which comes without a reference);
 * the caller holds the RCU read section.
 */
static __always_inline struct sock *__inet_lookup(struct net *net, struct inet_hashinfo *hashinfo,
						  struct sk_buff *skb, int doff, const __be32 saddr, const __be16 sport,
						  const __be32 daddr, const __be16 dport, const int dif, bool *refcounted)
{
	u16 hnum = __builtin_bswap16(dport);
	struct sock *sk = __inet_lookup_established_rcu(net, hashinfo, saddr, sport, daddr, hnum, dif);

	*refcounted = true;
	if (sk)
		return sk;
	*refcounted = false;
	return __inet_lookup_listener(net, hashinfo, skb, doff, saddr, sport, daddr, hnum, dif);
}
