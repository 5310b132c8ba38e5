/*
 * TIME-WAIT records: made from a closing socket, put in its place in the
 * established chain and among its bind bucket's owners, timed, killed,
 * and purged with a dying namespace.
 */
#include <varno/inet_timewait_sock.h>
#include <varno/tcp.h>
#include <varno/slab.h>
#include <varno/net_namespace.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/module.h>

void inet_twsk_free(struct inet_timewait_sock *tw)
{
	struct module *owner = tw->tw_prot->owner;
	const struct timewait_sock_ops *ops = tw->tw_prot->twsk_prot;

	if (ops->twsk_destructor)
		ops->twsk_destructor(reinterpret_cast<struct sock *>(tw));
	kmem_cache_free(ops->twsk_slab, tw);
	module_put(owner);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (atomic_dec_and_test(&tw->tw_refcnt))
		inet_twsk_free(tw);
}
EXPORT_SYMBOL_GPL(inet_twsk_put);

/* The caller holds the bind-hash lock of the record's port. */
void inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	struct inet_bind_bucket *tb = tw->tw_tb;

	if (!tb)
		return;
	__hlist_del(&tw->tw_bind_node);
	tw->tw_bind_node.pprev = nullptr;
	tw->tw_tb = nullptr;
	inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	/* The bucket list's reference; never the last, the caller holds one too. */
	atomic_dec(&tw->tw_refcnt);
}

namespace {

void inet_twsk_kill(struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = tw->tw_dr->hashinfo;
	spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->tw_hash);
	struct inet_bind_hashbucket *bhead;

	spin_lock(lock);
	sk_nulls_del_node_init_rcu(reinterpret_cast<struct sock *>(tw));
	spin_unlock(lock);

	bhead = &hashinfo->bhash[inet_bhashfn(tw->tw_net, tw->tw_num, hashinfo->bhash_size)];
	spin_lock(&bhead->lock);
	inet_twsk_bind_unhash(tw, hashinfo);
	spin_unlock(&bhead->lock);

	atomic_dec(&tw->tw_dr->tw_count);
	inet_twsk_put(tw);
}

void tw_timer_handler(struct timer_list *t)
{
	struct inet_timewait_sock *tw = from_timer(tw, t, tw_timer);

	NET_INC_STATS(tw->tw_net, tw->tw_kill ? VARNO_MIB_TIMEWAITKILLED : VARNO_MIB_TIMEWAITED);
	inet_twsk_kill(tw);
}

} // namespace

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr,
					   const int state)
{
	struct inet_timewait_sock *tw;

	if (atomic_read(&dr->tw_count) >= dr->sysctl_max_tw_buckets)
		return nullptr;
	tw = static_cast<struct inet_timewait_sock *>(
		kmem_cache_alloc(sk->sk_prot_creator->twsk_prot->twsk_slab, GFP_ATOMIC));
	if (!tw)
		return nullptr;
	const struct inet_sock *inet = inet_sk(sk);

	/* The cache is type-safe under RCU: lookups may test the count until it is set at hashing. */
	atomic_set(&tw->tw_refcnt, 0);
	tw->tw_dr = dr;
	tw->tw_daddr = inet->inet_daddr;
	tw->tw_rcv_saddr = inet->inet_rcv_saddr;
	tw->tw_bound_dev_if = sk->sk_bound_dev_if;
	tw->tw_tos = inet->tos;
	tw->tw_num = inet->inet_num;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = (unsigned char)state;
	tw->tw_sport = inet->inet_sport;
	tw->tw_dport = inet->inet_dport;
	tw->tw_family = sk->sk_family;
	tw->tw_reuse = sk->sk_reuse;
	tw->__tw_common.skc_reuseport = sk->sk_reuseport;
	tw->tw_hash = sk->sk_hash;
	tw->tw_ipv6only = sk->sk_ipv6only;
	tw->__tw_common.skc_v6_daddr = sk->sk_v6_daddr;
	tw->__tw_common.skc_v6_rcv_saddr = sk->sk_v6_rcv_saddr;
	tw->tw_transparent = inet->transparent;
	tw->tw_prot = sk->sk_prot_creator;
	atomic64_set(&tw->tw_cookie, atomic64_read(&sk->sk_cookie));
	tw->tw_net = sock_net(sk);
	tw->tw_tb = nullptr;
	tw->tw_node.pprev = nullptr;
	tw->tw_bind_node.pprev = nullptr;
	tw->tw_kill = 0;
	timer_setup(&tw->tw_timer, tw_timer_handler, TIMER_PINNED);
	/* The closing socket holds the protocol's module; the record keeps it loaded after the socket goes. */
	__module_get(tw->tw_prot->owner);
	return tw;
}
EXPORT_SYMBOL_GPL(inet_twsk_alloc);

void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo)
{
	const struct inet_sock *inet = inet_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_ehash_bucket *ehead = inet_ehash_bucket(hashinfo, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
	struct inet_bind_hashbucket *bhead;

	local_bh_disable();
	bhead = &hashinfo->bhash[inet_bhashfn(sock_net(sk), inet->inet_num, hashinfo->bhash_size)];
	spin_lock(&bhead->lock);
	tw->tw_tb = icsk->icsk_bind_hash;
	/*
	 * A closing socket without a bucket is an inconsistency: its record
	 * still answers for the four-tuple, but holds no port and so takes no
	 * reference for a bucket's owner list.
	 */
	if (!WARN_ON(!icsk->icsk_bind_hash)) {
		/* Not counted in num_owners: the record only keeps the port from being reused. */
		hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
	}
	spin_unlock(&bhead->lock);

	spin_lock(lock);
	/* The bucket list (when bound), the chain, the timer and the creator. */
	smp_wmb();
	atomic_set(&tw->tw_refcnt, tw->tw_tb ? 4 : 3);
	hlist_nulls_add_head_rcu(&tw->tw_node, &ehead->chain);
	if (sk_nulls_del_node_init_rcu(sk))
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	spin_unlock(lock);
	local_bh_enable();
}
EXPORT_SYMBOL_GPL(__inet_twsk_hashdance);

void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm)
{
	tw->tw_kill = timeo <= 4 * HZ;
	if (!rearm) {
		BUG_ON(mod_timer(&tw->tw_timer, jiffies + (unsigned long)timeo));
		atomic_inc(&tw->tw_dr->tw_count);
	} else {
		mod_timer_pending(&tw->tw_timer, jiffies + (unsigned long)timeo);
	}
}
EXPORT_SYMBOL_GPL(__inet_twsk_schedule);

void inet_twsk_deschedule_put(struct inet_timewait_sock *tw)
{
	if (del_timer_sync(&tw->tw_timer))
		inet_twsk_kill(tw);
	inet_twsk_put(tw);
}
EXPORT_SYMBOL(inet_twsk_deschedule_put);

void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *, int family)
{
	for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
		struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
		const struct hlist_nulls_node *node;
		struct sock *sk;
restart_rcu:
		rcu_read_lock();
restart:
		for (node = hlist_nulls_first_rcu(&head->chain); !is_a_nulls(node); node = hlist_nulls_next_rcu(node)) {
			sk = container_of(const_cast<struct hlist_nulls_node *>(node), struct sock, sk_nulls_node);
			if (sk->sk_state != TCP_TIME_WAIT || sk->sk_family != family ||
			    atomic_read(&sock_net(sk)->count))
				continue;
			if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt)))
				continue;
			if (unlikely(sk->sk_family != family || atomic_read(&sock_net(sk)->count))) {
				sock_gen_put(sk);
				goto restart;
			}
			rcu_read_unlock();
			local_bh_disable();
			inet_twsk_deschedule_put(inet_twsk(sk));
			local_bh_enable();
			goto restart_rcu;
		}
		if (get_nulls_value(node) != slot)
			goto restart;
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL_GPL(inet_twsk_purge);
