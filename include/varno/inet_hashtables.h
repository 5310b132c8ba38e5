/*
 * The connection hash tables: bind buckets by local port, listeners by
 * local port, and established sockets and requests by their four-tuple
 * (nulls chains read under RCU, one lock per group of buckets).
 */
#pragma once
#include <varno/inet_connection_sock.h>
#include <varno/list_nulls.h>
#include <varno/jhash.h>
#include <varno/uidgid.h>

struct kmem_cache;

struct inet_bind_bucket {
	struct net *ib_net;
	unsigned short port;
	signed char fastreuse;
	signed char fastreuseport;
	kuid_t fastuid;
	int num_owners;
	struct hlist_node node;
	struct hlist_head owners;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

struct inet_ehash_bucket {
	struct hlist_nulls_head chain;
};

struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_head head;
};

#define INET_LHTABLE_SIZE 32

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;
	struct inet_bind_hashbucket *bhash;
	unsigned int bhash_size;
	struct kmem_cache *bind_bucket_cachep;
	struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
};

/* The part of every key that spreads namespaces differently. */
static inline u32 net_hash_mix(const struct net *net)
{
	return (u32)(((unsigned long)net) >> 6);
}

static inline struct inet_ehash_bucket *inet_ehash_bucket(const struct inet_hashinfo *h, unsigned int hash)
{
	return &h->ehash[hash & h->ehash_mask];
}
static inline spinlock_t *inet_ehash_lockp(const struct inet_hashinfo *h, unsigned int hash)
{
	return &h->ehash_locks[hash & h->ehash_locks_mask];
}
static inline unsigned int inet_bhashfn(const struct net *net, const u16 lport, const unsigned int bhash_size)
{
	return (lport + net_hash_mix(net)) & (bhash_size - 1);
}
static inline u32 inet_lhashfn(const struct net *net, const unsigned short num)
{
	return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}
static inline int inet_sk_listen_hashfn(const struct sock *sk)
{
	return (int)inet_lhashfn(sock_net(sk), inet_sk(sk)->inet_num);
}

/* lookup3's three-word hash: a, b and c each get init + 0xdeadbeef + 12, then the final mix. */
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	a += JHASH_INITVAL + 12 + initval;
	b += JHASH_INITVAL + 12 + initval;
	c += JHASH_INITVAL + 12 + initval;
	__jhash_final(a, b, c);
	return c;
}

#define sk_nulls_for_each_rcu(__sk, node, list)                                                         \
	for (node = hlist_nulls_first_rcu(list);                                                         \
	     !is_a_nulls(node) && ((__sk = container_of(node, struct sock, sk_nulls_node)), true);       \
	     node = hlist_nulls_next_rcu(node))

static inline bool sk_unhashed_nulls(const struct sock *sk)
{
	return hlist_nulls_unhashed(&sk->sk_nulls_node);
}
static inline bool sk_unhashed(const struct sock *sk)
{
	return hlist_unhashed(&sk->sk_node);
}
static inline bool sk_hashed(const struct sock *sk)
{
	return !sk_unhashed(sk);
}

/* The established chain holds no reference of a full socket: it leaves the chain before it is freed. */
static inline void __sk_nulls_add_node_rcu(struct sock *sk, struct hlist_nulls_head *list)
{
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, list);
}

/* Unlink a chain entry; the chain's reference of a request or TIME-WAIT record goes; false if not linked. */
static inline bool sk_nulls_del_node_init_rcu(struct sock *sk)
{
	if (sk_unhashed_nulls(sk))
		return false;
	hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
	if (sk->sk_state == TCP_NEW_SYN_RECV || sk->sk_state == TCP_TIME_WAIT)
		atomic_dec(&sk->sk_refcnt);
	return true;
}

static inline void sk_add_bind_node(struct sock *sk, struct hlist_head *list)
{
	hlist_add_head(&sk->sk_bind_node, list);
}
static inline void __sk_del_bind_node(struct sock *sk)
{
	__hlist_del(&sk->sk_bind_node);
	sk->sk_bind_node.pprev = nullptr;
}
static inline struct sock *sk_bind_head(const struct hlist_head *head)
{
	return hlist_empty(head) ? nullptr : hlist_entry(head->first, struct sock, sk_bind_node);
}

#define sk_for_each_bound(__sk, list) hlist_for_each_entry(__sk, list, sk_bind_node)

/* A reference taken only if the count is not already zero (the entry may be dying). */
static inline bool sk_refcnt_inc_not_zero(struct sock *sk)
{
	return atomic_inc_not_zero(&sk->sk_refcnt);
}

#ifdef __cplusplus
extern "C" {
#endif
void inet_hashinfo_init(struct inet_hashinfo *h);
int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo);
u32 inet_ehashfn(const struct net *net, const __be32 laddr, const u16 lport, const __be32 faddr,
		 const __be16 fport);
u32 sk_ehashfn(const struct sock *sk);
bool inet_ehash_insert(struct sock *sk, struct sock *osk);
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk);
/*
 * As inet_ehash_nolisten without a request to replace, unless a connection
 * of the same four-tuple is there already (a child another processor made
 * meanwhile from the same SYN cookie): false, and sk is closed.
 */
bool inet_ehash_nolisten_unique(struct sock *sk);
int __inet_hash(struct sock *sk, struct sock *osk,
		int (*saddr_same)(const struct sock *sk1, const struct sock *sk2, bool match_wildcard));
int inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, const __be32 saddr,
				       const __be16 sport, const __be32 daddr, const u16 hnum, const int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb,
				    int doff, const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif);
int __inet_hash_connect(struct sock *sk, u32 port_offset,
			int (*check_established)(struct sock *, u16, struct inet_timewait_sock **));
int inet_hash_connect(struct sock *sk);
/* Hash sk under lport unless its four-tuple is taken (a TIME-WAIT holder may give way through twp). */
int __inet_check_established(struct sock *sk, u16 lport, struct inet_timewait_sock **twp);
int inet_ehash_check_insert(struct sock *sk, u16 lport, struct inet_timewait_sock **twp, u32 hash,
			    bool (*same_tuple)(const struct sock *sk2, const struct sock *sk, u32 hash, u16 lport));
/* Drops a reference of a full socket, a TIME-WAIT record or a request, each by its own kind's release. */
void sock_gen_put(struct sock *sk);
void inet_get_local_port_range(struct net *net, int *low, int *high);
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, const unsigned short snum);
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(const struct sock *sk, struct sock *child);
#ifdef __cplusplus
}
#endif

