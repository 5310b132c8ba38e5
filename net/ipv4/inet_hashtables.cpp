/*
 * The connection hash tables: bind buckets, listeners and established
 * entries (sockets and requests), the lock-free lookups of received
 * segments, and the port choice and four-tuple check of connect.
 */
#include <net/secure_seq.h>
#include <varno/inet_hashtables.h>
#include <net/sock_reuseport.h>
#include <varno/inet6_hashtables.h>
#include <net/udp.h>
#include <varno/inet_timewait_sock.h>
#include <varno/tcp.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/random.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/export.h>
#include <varno/bug.h>
#include "inet_hashtables_internal.h"

namespace {

/* The connect-time port hint shared by every socket; races only change the first port tried. */
constinit u32 hash_connect_hint;

} // namespace

constinit u32 inet_ehash_secret;
constinit bool inet_ehash_secret_set;

u32 inet_ehashfn(const struct net *net, const __be32 laddr, const u16 lport, const __be32 faddr,
		 const __be16 fport)
{
	return __inet_ehashfn(net, laddr, lport, faddr, fport);
}
EXPORT_SYMBOL_GPL(inet_ehashfn);

/* An AF_INET6 socket talking IPv4 is found by IPv4 lookups: it is keyed by its IPv4 addresses. */
static inline bool sk_ipv6_keyed(const struct sock *sk)
{
	return sk->sk_family == PF_INET6 && !ipv6_addr_v4mapped(&sk->sk_v6_daddr);
}

u32 sk_ehashfn(const struct sock *sk)
{
	if (sk_ipv6_keyed(sk))
		return inet6_ehashfn(sock_net(sk), &sk->sk_v6_rcv_saddr, sk->sk_num, &sk->sk_v6_daddr, sk->sk_dport);
	return __inet_ehashfn(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
}

void inet_hashinfo_init(struct inet_hashinfo *h)
{
	for (auto &b : h->listening_hash) {
		spin_lock_init(&b.lock);
		INIT_HLIST_HEAD(&b.head);
	}
}
EXPORT_SYMBOL_GPL(inet_hashinfo_init);

int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo)
{
	unsigned int nr_pcpus = num_possible_cpus();
	unsigned int nblocks = 1;

	while (nblocks < 2 * nr_pcpus)
		nblocks <<= 1;
	if (nblocks > hashinfo->ehash_mask + 1)
		nblocks = hashinfo->ehash_mask + 1;
	size_t size = nblocks * sizeof(spinlock_t);
	auto *locks = static_cast<spinlock_t *>(kmalloc(size, GFP_KERNEL | __GFP_NOWARN));

	if (!locks)
		locks = static_cast<spinlock_t *>(vmalloc(size));
	if (!locks)
		return -ENOMEM;
	for (unsigned int i = 0; i < nblocks; i++)
		spin_lock_init(&locks[i]);
	hashinfo->ehash_locks = locks;
	hashinfo->ehash_locks_mask = nblocks - 1;
	return 0;
}
EXPORT_SYMBOL_GPL(inet_ehash_locks_alloc);

/* ---- bind buckets ---- */

void inet_get_local_port_range(struct net *net, int *low, int *high)
{
	unsigned int seq;

	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		*low = net->ipv4.ip_local_ports.range[0];
		*high = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
}
EXPORT_SYMBOL(inet_get_local_port_range);

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, const unsigned short snum)
{
	auto *tb = static_cast<struct inet_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));

	if (tb) {
		tb->ib_net = net;
		tb->port = snum;
		tb->fastreuse = 0;
		tb->fastreuseport = 0;
		tb->fastuid = GLOBAL_ROOT_UID;
		tb->num_owners = 0;
		INIT_HLIST_HEAD(&tb->owners);
		hlist_add_head(&tb->node, &head->chain);
	}
	return tb;
}

void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
	if (hlist_empty(&tb->owners)) {
		__hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum)
{
	inet_sk(sk)->inet_num = snum;
	sk_add_bind_node(sk, &tb->owners);
	tb->num_owners++;
	inet_csk(sk)->icsk_bind_hash = tb;
}

void inet_put_port(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;

	local_bh_disable();
	unsigned int bhash = inet_bhashfn(sock_net(sk), inet_sk(sk)->inet_num, hashinfo->bhash_size);
	struct inet_bind_hashbucket *head = &hashinfo->bhash[bhash];
	struct inet_bind_bucket *tb;

	spin_lock(&head->lock);
	tb = inet_csk(sk)->icsk_bind_hash;
	if (tb) {
		__sk_del_bind_node(sk);
		tb->num_owners--;
		inet_csk(sk)->icsk_bind_hash = nullptr;
		inet_sk(sk)->inet_num = 0;
		inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	}
	spin_unlock(&head->lock);
	local_bh_enable();
}
EXPORT_SYMBOL(inet_put_port);

int __inet_inherit_port(const struct sock *sk, struct sock *child)
{
	struct inet_hashinfo *table = sk->sk_prot->h.hashinfo;
	unsigned short port = inet_sk(child)->inet_num;
	unsigned int bhash = inet_bhashfn(sock_net(sk), port, table->bhash_size);
	struct inet_bind_hashbucket *head = &table->bhash[bhash];
	struct inet_bind_bucket *tb;

	spin_lock(&head->lock);
	tb = inet_csk(sk)->icsk_bind_hash;
	if (unlikely(!tb)) {
		spin_unlock(&head->lock);
		return -ENOENT;
	}
	if (tb->port != port) {
		/* A redirected connection: the child's own port, not the listener's. */
		struct inet_bind_bucket *t2 = nullptr;

		hlist_for_each_entry(t2, &head->chain, node) {
			if (net_eq(t2->ib_net, sock_net(sk)) && t2->port == port)
				break;
		}
		if (!t2) {
			t2 = inet_bind_bucket_create(table->bind_bucket_cachep, sock_net(sk), head, port);
			if (!t2) {
				spin_unlock(&head->lock);
				return -ENOMEM;
			}
		}
		tb = t2;
	}
	inet_bind_hash(child, tb, port);
	spin_unlock(&head->lock);
	return 0;
}
EXPORT_SYMBOL_GPL(__inet_inherit_port);

/* ---- the established table ---- */

bool inet_ehash_insert(struct sock *sk, struct sock *osk)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	bool ret = true;

	WARN_ON_ONCE(!sk_unhashed_nulls(sk));
	sk->sk_hash = sk_ehashfn(sk);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

	spin_lock(lock);
	if (osk) {
		WARN_ON_ONCE(sk->sk_hash != osk->sk_hash);
		ret = sk_nulls_del_node_init_rcu(osk);
	}
	if (ret)
		__sk_nulls_add_node_rcu(sk, &head->chain);
	spin_unlock(lock);
	return ret;
}

namespace {

/* A full socket (no request, no TIME-WAIT record) of sk's four-tuple in the chain; its lock is held. */
bool inet_ehash_has_tuple(const struct inet_ehash_bucket *head, const struct sock *sk)
{
	const bool v6 = sk_ipv6_keyed(sk);

	for (const struct hlist_nulls_node *node = head->chain.first; !is_a_nulls(node); node = node->next) {
		const struct sock *sk2 = container_of(node, struct sock, sk_nulls_node);

		if ((1 << sk2->sk_state) & (TCPF_TIME_WAIT | TCPF_NEW_SYN_RECV))
			continue;
		if (v6 ? inet6_match(sk2, sock_net(sk), sk->sk_hash, &sk->sk_v6_daddr, &sk->sk_v6_rcv_saddr,
				     sk->sk_dport, sk->sk_num, sk->sk_bound_dev_if)
		       : inet_match(sk2, sock_net(sk), sk->sk_hash, sk->sk_daddr, sk->sk_rcv_saddr, sk->sk_dport,
				    sk->sk_num, sk->sk_bound_dev_if))
			return true;
	}
	return false;
}

/* A child that could not be hashed is closed at once. */
bool inet_ehash_nolisten_done(struct sock *sk, bool ok)
{
	if (ok)
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	if (!ok) {
		percpu_counter_inc(sk->sk_prot->orphan_count);
		sk->sk_state = TCP_CLOSE;
		sock_set_flag(sk, SOCK_DEAD);
		inet_csk_destroy_sock(sk);
	}
	return ok;
}

} // namespace

bool inet_ehash_nolisten(struct sock *sk, struct sock *osk)
{
	return inet_ehash_nolisten_done(sk, inet_ehash_insert(sk, osk));
}
EXPORT_SYMBOL_GPL(inet_ehash_nolisten);

bool inet_ehash_nolisten_unique(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	bool ok;

	WARN_ON_ONCE(!sk_unhashed_nulls(sk));
	sk->sk_hash = sk_ehashfn(sk);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

	spin_lock(lock);
	ok = !inet_ehash_has_tuple(head, sk);
	if (ok)
		__sk_nulls_add_node_rcu(sk, &head->chain);
	spin_unlock(lock);
	return inet_ehash_nolisten_done(sk, ok);
}
EXPORT_SYMBOL_GPL(inet_ehash_nolisten_unique);

namespace {

/* A port-sharing listener joins the group of one listening exactly like it by the same owner, or starts one. */
int inet_reuseport_add_sock(struct sock *sk, struct inet_listen_hashbucket *ilb,
			    int (*saddr_same)(const struct sock *, const struct sock *, bool))
{
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;

	sk_for_each_rcu(sk2, &ilb->head) {
		if (sk2 != sk && sk2->sk_family == sk->sk_family && sk2->sk_ipv6only == sk->sk_ipv6only &&
		    sk2->sk_bound_dev_if == sk->sk_bound_dev_if && inet_csk(sk2)->icsk_bind_hash == tb &&
		    sk2->sk_reuseport && uid_eq(uid, sock_i_uid(sk2)) && saddr_same(sk, sk2, false))
			return reuseport_add_sock(sk, sk2);
	}
	return reuseport_alloc(sk);
}

} // namespace

/* saddr_same: the family's comparison of bound addresses, for the port-sharing groups. */
int __inet_hash(struct sock *sk, struct sock *osk,
		int (*saddr_same)(const struct sock *sk1, const struct sock *sk2, bool match_wildcard))
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;

	if (sk->sk_state != TCP_LISTEN) {
		inet_ehash_nolisten(sk, osk);
		return 0;
	}
	WARN_ON(!sk_unhashed(sk));
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];

	spin_lock(&ilb->lock);
	if (sk->sk_reuseport) {
		int err = inet_reuseport_add_sock(sk, ilb, saddr_same);

		if (err) {
			spin_unlock(&ilb->lock);
			return err;
		}
	}
	/*
	 * IPv6 sharers go last, so that an IPv4 group, which scores higher
	 * for IPv4 traffic, is met before a dual-stack one on the same port.
	 */
	if (sk->sk_reuseport && sk->sk_family == AF_INET6)
		hlist_add_tail_rcu(&sk->sk_node, &ilb->head);
	else
		hlist_add_head_rcu(&sk->sk_node, &ilb->head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	sock_hold(sk);
	sock_set_flag(sk, SOCK_RCU_FREE);
	spin_unlock(&ilb->lock);
	return 0;
}
EXPORT_SYMBOL(__inet_hash);

int inet_hash(struct sock *sk)
{
	int err = 0;

	if (sk->sk_state != TCP_CLOSE) {
		local_bh_disable();
		err = __inet_hash(sk, nullptr, ipv4_rcv_saddr_equal);
		local_bh_enable();
	}
	return err;
}
EXPORT_SYMBOL_GPL(inet_hash);

void inet_unhash(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;

	local_bh_disable();
	if (sk->sk_state == TCP_LISTEN) {
		if (sk_unhashed(sk))
			goto out;
		struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];

		spin_lock(&ilb->lock);
		if (rcu_access_pointer(sk->sk_reuseport_cb))
			reuseport_detach_sock(sk);
		if (!sk_unhashed(sk)) {
			hlist_del_init_rcu(&sk->sk_node);
			sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
			__sock_put(sk);
		}
		spin_unlock(&ilb->lock);
	} else {
		if (sk_unhashed_nulls(sk))
			goto out;
		spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

		spin_lock(lock);
		if (sk_nulls_del_node_init_rcu(sk))
			sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		spin_unlock(lock);
	}
out:
	local_bh_enable();
}
EXPORT_SYMBOL_GPL(inet_unhash);

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, const __be32 saddr,
				       const __be16 sport, const __be32 daddr, const u16 hnum, const int dif)
{
	rcu_read_lock();
	struct sock *sk = __inet_lookup_established_rcu(net, hashinfo, saddr, sport, daddr, hnum, dif);
	rcu_read_unlock();
	return sk;
}
EXPORT_SYMBOL_GPL(__inet_lookup_established);

namespace {

int listener_score(struct sock *sk, struct net *net, const unsigned short hnum, const __be32 daddr,
		   const int dif, bool exact_dif)
{
	struct inet_sock *inet = inet_sk(sk);

	if (!net_eq(sock_net(sk), net) || inet->inet_num != hnum || sk->sk_ipv6only)
		return -1;
	int score = sk->sk_family == PF_INET ? 2 : 1;

	if (inet->inet_rcv_saddr) {
		/* An IPv6 listener's own address proper leaves a placeholder here, which no IPv4 segment is for. */
		if (inet->inet_rcv_saddr != daddr ||
		    (sk->sk_family == PF_INET6 && !ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr)))
			return -1;
		score += 4;
	}
	if (sk->sk_bound_dev_if || exact_dif) {
		if (sk->sk_bound_dev_if != dif)
			return -1;
		score += 4;
	}
	if (sk->sk_incoming_cpu == (int)raw_smp_processor_id())
		score++;
	return score;
}

} // namespace

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
				    const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif)
{
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_lhashfn(net, hnum)];
	struct sock *sk, *result = nullptr;
	int hiscore = 0, matches = 0;
	bool reuseport = false, selected = false;
	u32 phash = 0;
	/*
	 * Came in through a layer-3 master's slave: unbound listeners take it
	 * only when the namespace says so. The receive path has moved the IP
	 * control block behind TCP's fields by now.
	 */
	const bool exact_dif = !READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept) && skb &&
			       (TCP_SKB_CB(skb)->header.h4.flags & IPSKB_L3SLAVE);

	rcu_read_lock();
	sk_for_each_rcu(sk, &ilb->head) {
		int score = listener_score(sk, net, hnum, daddr, dif, exact_dif);

		if (score > hiscore) {
			result = sk;
			hiscore = score;
			reuseport = sk->sk_reuseport;
			selected = false;
			if (reuseport) {
				phash = __inet_ehashfn(net, daddr, hnum, saddr, sport);
				/*
				 * The group's choice stands against its equals, but a
				 * better listener further on (bound to the address or the
				 * device) still wins: the list is in order of listening.
				 */
				if (struct sock *chosen = reuseport_select_sock(sk, phash, skb, doff)) {
					result = chosen;
					selected = true;
				}
				matches = 1;
			}
		} else if (score == hiscore && reuseport && !selected) {
			/* One of n equally good sharers, each kept with chance 1/n. */
			matches++;
			if (reciprocal_scale(phash, (u32)matches) == 0)
				result = sk;
			phash = next_pseudo_random32(phash);
		}
	}
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(__inet_lookup_listener);

void sock_gen_put(struct sock *sk)
{
	if (!atomic_dec_and_test(&sk->sk_refcnt))
		return;
	if (sk->sk_state == TCP_TIME_WAIT)
		inet_twsk_free(inet_twsk(sk));
	else if (sk->sk_state == TCP_NEW_SYN_RECV)
		reqsk_free(reinterpret_cast<struct request_sock *>(sk));
	else
		sk_free(sk);
}
EXPORT_SYMBOL_GPL(sock_gen_put);

void sock_edemux(struct sk_buff *skb)
{
	sock_gen_put(skb->sk);
}
EXPORT_SYMBOL(sock_edemux);

/* ---- connect ---- */

/*
 * May sk use lport towards its peer? Then it is hashed under the chain lock.
 * A TIME-WAIT record of the same four-tuple gives way when its protocol
 * says the new connection cannot be confused with the old one (TCP: the
 * peer's timestamps); it is handed back through twp, or released here.
 * Each family gives the chain's hash and its four-tuple comparison.
 */
int inet_ehash_check_insert(struct sock *sk, u16 lport, struct inet_timewait_sock **twp, u32 hash,
			    bool (*same_tuple)(const struct sock *sk2, const struct sock *sk, u32 hash, u16 lport))
{
	struct inet_hashinfo *hinfo = sk->sk_prot->h.hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
	spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
	struct inet_timewait_sock *tw = nullptr;
	struct hlist_nulls_node *node;
	struct sock *sk2;

	spin_lock(lock);
	for (node = head->chain.first; !is_a_nulls(node); node = node->next) {
		sk2 = container_of(node, struct sock, sk_nulls_node);
		if (sk2->sk_hash != hash)
			continue;
		if (same_tuple(sk2, sk, hash, lport)) {
			if (sk2->sk_state == TCP_TIME_WAIT) {
				const struct timewait_sock_ops *ops = sk2->sk_prot->twsk_prot;

				tw = inet_twsk(sk2);
				if (ops && ops->twsk_unique && ops->twsk_unique(sk, sk2, twp))
					break;
			}
			spin_unlock(lock);
			return -EADDRNOTAVAIL;
		}
	}
	inet->inet_num = lport;
	inet->inet_sport = __builtin_bswap16(lport);
	sk->sk_hash = hash;
	WARN_ON(!sk_unhashed_nulls(sk));
	__sk_nulls_add_node_rcu(sk, &head->chain);
	sock_prot_inuse_add(net, sk->sk_prot, 1);
	if (tw) {
		sk_nulls_del_node_init_rcu(reinterpret_cast<struct sock *>(tw));
		NET_INC_STATS(net, VARNO_MIB_TIMEWAITRECYCLED);
	}
	spin_unlock(lock);
	if (twp)
		*twp = tw;
	else if (tw)
		inet_twsk_deschedule_put(tw);
	return 0;
}

int __inet_check_established(struct sock *sk, u16 lport, struct inet_timewait_sock **twp)
{
	struct inet_sock *inet = inet_sk(sk);

	return inet_ehash_check_insert(
		sk, lport, twp,
		__inet_ehashfn(sock_net(sk), inet->inet_rcv_saddr, lport, inet->inet_daddr, inet->inet_dport),
		[](const struct sock *sk2, const struct sock *sk, u32 hash, u16 port) {
			return inet_match(sk2, sock_net(sk), hash, sk->sk_daddr, sk->sk_rcv_saddr, sk->sk_dport, port,
					  sk->sk_bound_dev_if);
		});
}

namespace {

u32 inet_sk_port_offset(const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);

	return secure_ipv4_port_ephemeral(inet->inet_rcv_saddr, inet->inet_daddr, inet->inet_dport);
}

} // namespace

int __inet_hash_connect(struct sock *sk, u32 port_offset,
			int (*check_established)(struct sock *, u16, struct inet_timewait_sock **))
{
	struct inet_hashinfo *hinfo = sk->sk_prot->h.hashinfo;
	int port = inet_sk(sk)->inet_num;
	struct net *net = sock_net(sk);
	struct inet_bind_hashbucket *head;
	struct inet_bind_bucket *tb;
	int low, high, i, ret;
	u32 remaining, offset;

	if (port) {
		head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		tb = inet_csk(sk)->icsk_bind_hash;
		spin_lock_bh(&head->lock);
		if (tb && sk_bind_head(&tb->owners) == sk && !sk->sk_bind_node.next) {
			inet_ehash_nolisten(sk, nullptr);
			spin_unlock_bh(&head->lock);
			return 0;
		}
		spin_unlock(&head->lock);
		ret = check_established(sk, (u16)port, nullptr);
		local_bh_enable();
		return ret;
	}

	inet_get_local_port_range(net, &low, &high);
	high++;
	remaining = (u32)(high - low);
	if (likely(remaining > 1))
		remaining &= ~1U;
	if (!remaining)
		return -EADDRNOTAVAIL;
	offset = (hash_connect_hint + port_offset) % remaining;
	offset &= ~1U;
	struct inet_timewait_sock *tw;

	local_bh_disable();
other_parity_scan:
	port = low + (int)offset;
	for (i = 0; i < (int)remaining; i += 2, port += 2) {
		if (unlikely(port >= high))
			port -= (int)remaining;
		if (inet_is_local_reserved_port(net, (unsigned int)port))
			continue;
		head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		spin_lock(&head->lock);
		hlist_for_each_entry(tb, &head->chain, node) {
			if (net_eq(tb->ib_net, net) && tb->port == port) {
				if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
					goto next_port;
				WARN_ON(hlist_empty(&tb->owners));
				tw = nullptr;
				if (!check_established(sk, (u16)port, &tw))
					goto ok;
				goto next_port;
			}
		}
		tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, (unsigned short)port);
		if (!tb) {
			spin_unlock(&head->lock);
			local_bh_enable();
			return -ENOMEM;
		}
		tb->fastreuse = -1;
		tb->fastreuseport = -1;
		goto ok_new;
next_port:
		spin_unlock(&head->lock);
	}
	offset++;
	if ((offset & 1) && remaining > 1)
		goto other_parity_scan;
	local_bh_enable();
	return -EADDRNOTAVAIL;

ok_new:
	hash_connect_hint += (u32)i + 2;
	inet_bind_hash(sk, tb, (unsigned short)port);
	inet_sk(sk)->inet_sport = __builtin_bswap16((u16)port);
	inet_ehash_nolisten(sk, nullptr);
	spin_unlock(&head->lock);
	local_bh_enable();
	return 0;
ok:
	/* check_established hashed the socket already; a TIME-WAIT record it replaced leaves the port too. */
	hash_connect_hint += (u32)i + 2;
	inet_bind_hash(sk, tb, (unsigned short)port);
	if (tw)
		inet_twsk_bind_unhash(tw, hinfo);
	spin_unlock(&head->lock);
	if (tw)
		inet_twsk_deschedule_put(tw);
	local_bh_enable();
	return 0;
}

int inet_hash_connect(struct sock *sk)
{
	u32 port_offset = 0;

	if (!inet_sk(sk)->inet_num)
		port_offset = inet_sk_port_offset(sk);
	return __inet_hash_connect(sk, port_offset, __inet_check_established);
}
EXPORT_SYMBOL_GPL(inet_hash_connect);
