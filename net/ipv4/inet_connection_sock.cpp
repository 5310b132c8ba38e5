/*
 * Connection-oriented sockets, independent of the address family: local
 * port binding under the reuse rules, listening, the request and accept
 * queues with the SYN-ACK timer of each request, accept, cloning a
 * listener into a child, routes for requests and children, the transmit
 * timers and destruction.
 */
#include <net/xfrm.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_hashtables.h>
#include <varno/tcp.h>
#include <varno/slab.h>
#include <varno/random.h>
#include <varno/security.h>
#include <varno/sched/signal.h>
#include <varno/wait.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <net/route.h>
#include <net/l3mdev.h>
#include <varno/netdevice.h>

noinline void inet_csk_xmit_timer_capped(const struct sock *sk, int what, unsigned long when)
{
	pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
		 __builtin_return_address(0));
}
EXPORT_SYMBOL(inet_csk_xmit_timer_capped);

/* ---- local ports ---- */

namespace {

bool ipv4_addr_clash(const struct sock *sk, const struct sock *sk2)
{
	/*
	 * An IPv6 owner bound to an IPv6 address proper: the IPv4 wildcard
	 * meets it as it meets every other owner, but the address its IPv4
	 * fields hold is a placeholder that no IPv4 address clashes with.
	 */
	if (sk2->sk_family == PF_INET6 && !ipv6_addr_any(&sk2->sk_v6_rcv_saddr) &&
	    !ipv6_addr_v4mapped(&sk2->sk_v6_rcv_saddr))
		return !sk->sk_rcv_saddr;
	return !sk2->sk_rcv_saddr || !sk->sk_rcv_saddr || sk2->sk_rcv_saddr == sk->sk_rcv_saddr;
}

} // namespace

int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
	return __inet_csk_bind_conflict(sk, tb, relax, ipv4_addr_clash, true);
}
EXPORT_SYMBOL_GPL(inet_csk_bind_conflict);

int __inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax,
			     bool (*addr_clashes)(const struct sock *sk, const struct sock *sk2), bool skip_v6only)
{
	struct sock *sk2;
	bool reuse = sk->sk_reuse;
	bool reuseport = sk->sk_reuseport;
	kuid_t uid = sock_i_uid(const_cast<struct sock *>(sk));

	sk_for_each_bound(sk2, &tb->owners) {
		if (sk == sk2 || (skip_v6only && sk2->sk_ipv6only))
			continue;
		if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
			continue;
		bool addr_clash = addr_clashes(sk, sk2);

		if ((!reuse || !sk2->sk_reuse || sk2->sk_state == TCP_LISTEN) &&
		    (!reuseport || !sk2->sk_reuseport || sk->sk_reuseport_cb ||
		     (sk2->sk_state != TCP_TIME_WAIT && !uid_eq(uid, sock_i_uid(sk2))))) {
			if (addr_clash)
				return 1;
		}
		if (!relax && reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN) {
			if (addr_clash)
				return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(__inet_csk_bind_conflict);

namespace {

struct inet_bind_bucket *bucket_find_or_create(struct inet_hashinfo *hinfo, struct net *net,
					       struct inet_bind_hashbucket *head, unsigned short port)
{
	struct inet_bind_bucket *tb;

	hlist_for_each_entry(tb, &head->chain, node) {
		if (net_eq(tb->ib_net, net) && tb->port == port)
			return tb;
	}
	return inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, port);
}

inline bool sk_reuseport_match(const struct inet_bind_bucket *tb, struct sock *sk)
{
	return tb->fastreuseport > 0 && sk->sk_reuseport && !sk->sk_reuseport_cb &&
	       uid_eq(tb->fastuid, sock_i_uid(sk));
}

} // namespace

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
	struct inet_hashinfo *hinfo = sk->sk_prot->h.hashinfo;
	struct net *net = sock_net(sk);
	struct inet_bind_hashbucket *head;
	struct inet_bind_bucket *tb = nullptr;
	int ret = 1, attempts = 5, port = snum;
	int smallest_size = -1, smallest_port = 0;
	int low, high, half = 0, i;
	u32 remaining, offset;
	bool half_mode;

	local_bh_disable();
	if (port) {
have_port:
		head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		spin_lock(&head->lock);
		tb = bucket_find_or_create(hinfo, net, head, (unsigned short)port);
		if (!tb)
			goto fail_unlock;
		goto tb_found;
	}
again:
	half_mode = sk->sk_reuse == 1;
	inet_get_local_port_range(net, &low, &high);
	high++;
	if (high - low < 4)
		half_mode = false;
	if (half_mode) {
		half = low + (((high - low) >> 2) << 1);
		high = half;
	}
other_half_scan:
	if (high <= low)
		goto fail;
	remaining = (u32)(high - low);
	if (remaining > 1)
		remaining &= ~1U;
	offset = get_random_u32() % remaining;
	offset |= 1U;
	smallest_size = -1;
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
				if (((tb->fastreuse > 0 && reuse) || sk_reuseport_match(tb, sk)) &&
				    (smallest_size == -1 || tb->num_owners < smallest_size)) {
					smallest_size = tb->num_owners;
					smallest_port = port;
				}
				if (!inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, false))
					goto tb_found;
				goto next_port;
			}
		}
		tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, (unsigned short)port);
		if (!tb)
			goto fail_unlock;
		goto tb_found;
next_port:
		spin_unlock(&head->lock);
	}
	if (smallest_size != -1) {
		port = smallest_port;
		goto have_port;
	}
	offset--;
	if (!(offset & 1))
		goto other_parity_scan;
	if (half_mode && high == half) {
		/*
		 * The range may have been written since the lower half: the upper
		 * half is what is left of it above the split, possibly nothing.
		 */
		inet_get_local_port_range(net, &low, &high);
		high++;
		if (low < half)
			low = half;
		goto other_half_scan;
	}
	goto fail;

tb_found:
	if (!hlist_empty(&tb->owners)) {
		const bool fast = ((tb->fastreuse > 0 && reuse) || sk_reuseport_match(tb, sk)) && smallest_size == -1;

		if (sk->sk_reuse != 2 && !fast && inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, true)) {
			if ((reuse || sk_reuseport_match(tb, sk)) && smallest_size != -1 && --attempts >= 0) {
				spin_unlock(&head->lock);
				goto again;
			}
			goto fail_unlock;
		}
		/*
		 * The marks speak for every owner, those let in without a scan
		 * too: one that listens or lacks an option makes the next
		 * binder scan. A port a connect made is bound explicitly from now
		 * on, and its connect marks go with it: no later connect may be
		 * handed it (its fastuid was never a sharer's, so it must not
		 * decide either).
		 */
		if (!reuse || tb->fastreuse < 0)
			tb->fastreuse = 0;
		if (!sk->sk_reuseport || tb->fastreuseport < 0 || !uid_eq(tb->fastuid, sock_i_uid(sk)))
			tb->fastreuseport = 0;
	} else {
		tb->fastreuse = reuse ? 1 : 0;
		if (sk->sk_reuseport) {
			tb->fastreuseport = 1;
			tb->fastuid = sock_i_uid(sk);
		} else {
			tb->fastreuseport = 0;
		}
	}
	if (!inet_csk(sk)->icsk_bind_hash)
		inet_bind_hash(sk, tb, (unsigned short)port);
	WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
	ret = 0;
fail_unlock:
	spin_unlock(&head->lock);
fail:
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL_GPL(inet_csk_get_port);

/* ---- request records ---- */

struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
				 bool attach_listener)
{
	auto *req = static_cast<struct request_sock *>(kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN));

	if (!req)
		return nullptr;
	/* The cache is type-safe under RCU: a reader may still test this count, so it stays 0 until hashed. */
	atomic_set(&req->rsk_refcnt, 0);
	req->rsk_listener = nullptr;
	if (attach_listener) {
		if (unlikely(!atomic_inc_not_zero(&sk_listener->sk_refcnt))) {
			kmem_cache_free(ops->slab, req);
			return nullptr;
		}
		req->rsk_listener = sk_listener;
	}
	req->rsk_ops = ops;
	req->__req_common.skc_nulls_node.pprev = nullptr;
	/* Its answer owns no transmit queue yet: the device picks one from the answer's hash. */
	req->__req_common.skc_tx_queue_mapping = -1;
	req->dl_next = nullptr;
	req->saved_syn = nullptr;
	req->sk = nullptr;
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->cookie_ts = 0;
	req->secid = req->peer_secid = 0;
	/* The child takes this cookie as its own: one left from the object's last use would be shared. */
	atomic64_set(&inet_rsk(req)->ir_cookie, 0);
	return req;
}
EXPORT_SYMBOL(inet_reqsk_alloc);

void reqsk_free(struct request_sock *req)
{
	WARN_ON_ONCE(atomic_read(&req->rsk_refcnt) != 0);
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	if (req->rsk_listener)
		sock_put(req->rsk_listener);
	kfree(req->saved_syn);
	kmem_cache_free(req->rsk_ops->slab, req);
}
EXPORT_SYMBOL(reqsk_free);

namespace {

void reqsk_queue_removed(struct request_sock_queue *queue, const struct request_sock *req)
{
	if (req->num_timeout == 0)
		atomic_dec(&queue->young);
	atomic_dec(&queue->qlen);
}

void reqsk_queue_added(struct request_sock_queue *queue)
{
	atomic_inc(&queue->young);
	atomic_inc(&queue->qlen);
}

/*
 * Unlinks req from its chain; true if this call did. Whether it was still
 * young is read under the chain lock, where its timer counts a time-out.
 */
bool reqsk_queue_unlink(struct request_sock *req, bool *young)
{
	struct inet_hashinfo *hashinfo = req_to_sk(req)->sk_prot->h.hashinfo;
	bool found = false;

	if (!sk_unhashed_nulls(req_to_sk(req))) {
		spinlock_t *lock = inet_ehash_lockp(hashinfo, req->rsk_hash);

		spin_lock(lock);
		found = sk_nulls_del_node_init_rcu(req_to_sk(req));
		*young = req->num_timeout == 0;
		spin_unlock(lock);
	}
	if (timer_pending(&req->rsk_timer) && del_timer_sync(&req->rsk_timer))
		reqsk_put(req);
	return found;
}

struct request_sock *reqsk_queue_remove(struct request_sock_queue *queue, struct sock *parent)
{
	struct request_sock *req;

	spin_lock_bh(&queue->rskq_lock);
	req = queue->rskq_accept_head;
	if (req) {
		parent->sk_ack_backlog--;
		queue->rskq_accept_head = req->dl_next;
		if (!queue->rskq_accept_head)
			queue->rskq_accept_tail = nullptr;
	}
	spin_unlock_bh(&queue->rskq_lock);
	return req;
}

void reqsk_timer_handler(struct timer_list *t)
{
	struct request_sock *req = from_timer(req, t, rsk_timer);
	struct sock *sk_listener = req->rsk_listener;
	struct inet_connection_sock *icsk = inet_csk(sk_listener);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	int qlen, expire = 0, resend = 0;
	int max_retries, thresh;
	u8 defer_accept;

	if (sk_listener->sk_state != TCP_LISTEN)
		goto drop;
	max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries
					     : READ_ONCE(sock_net(sk_listener)->ipv4.sysctl_tcp_synack_retries);
	/*
	 * num_timeout counts to REQSK_TIMEOUTS_MAX: no limit may lie beyond it,
	 * or the count would wrap to 0 and the request never expire.
	 */
	if (max_retries > REQSK_TIMEOUTS_MAX)
		max_retries = REQSK_TIMEOUTS_MAX;
	thresh = max_retries;
	/* Half the queue is kept for young requests: old ones are aborted sooner when they clog it. */
	qlen = reqsk_queue_len(queue);
	if ((qlen << 1) > (int)(sk_listener->sk_max_ack_backlog > 8 ? sk_listener->sk_max_ack_backlog : 8)) {
		int young = reqsk_queue_len_young(queue) << 1;

		while (thresh > 2) {
			if (qlen < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	defer_accept = queue->rskq_defer_accept < REQSK_TIMEOUTS_MAX ? queue->rskq_defer_accept : REQSK_TIMEOUTS_MAX;
	if (defer_accept)
		max_retries = defer_accept;
	if (!defer_accept) {
		expire = req->num_timeout >= thresh;
		resend = 1;
	} else {
		expire = req->num_timeout >= thresh &&
			 (!inet_rsk(req)->acked || req->num_timeout >= max_retries);
		resend = !inet_rsk(req)->acked || req->num_timeout >= defer_accept - 1;
	}
	req->rsk_ops->syn_ack_timeout(req);
	if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || inet_rsk(req)->acked)) {
		spinlock_t *lock = inet_ehash_lockp(sk_listener->sk_prot->h.hashinfo, req->rsk_hash);
		bool hashed;

		/*
		 * Timed again only while still queued: a request dropped meanwhile
		 * (a reset on another processor) is let go, and was counted out of
		 * the young ones by the drop, under this same lock.
		 */
		spin_lock(lock);
		hashed = !sk_unhashed_nulls(req_to_sk(req));
		if (hashed) {
			if (req->num_timeout++ == 0)
				atomic_dec(&queue->young);
			mod_timer(&req->rsk_timer, jiffies + reqsk_timeout_interval(req->num_timeout));
		}
		spin_unlock(lock);
		if (hashed)
			return;
	}
drop:
	inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
}

} // namespace

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->sk = nullptr;
	timer_setup(&req->rsk_timer, reqsk_timer_handler, TIMER_PINNED);
	mod_timer(&req->rsk_timer, jiffies + timeout);
	inet_ehash_insert(req_to_sk(req), nullptr);
	/* Only now may a lookup pin it: the table, the timer and the caller each hold one. */
	smp_wmb();
	atomic_set(&req->rsk_refcnt, 3);
	reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue);
}
EXPORT_SYMBOL_GPL(inet_csk_reqsk_queue_hash_add);

void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	bool young = false;

	if (reqsk_queue_unlink(req, &young)) {
		if (young)
			atomic_dec(&queue->young);
		atomic_dec(&queue->qlen);
		/* sk_nulls_del_node_init_rcu dropped the table's reference. */
	}
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_drop);

void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req)
{
	inet_csk_reqsk_queue_drop(sk, req);
	reqsk_put(req);
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_drop_and_put);

namespace {

/* Appends the child to the accept FIFO, which takes the caller's reference of req; false once not listening. */
bool reqsk_queue_child(struct sock *sk, struct request_sock *req, struct sock *child)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;

	spin_lock(&queue->rskq_lock);
	if (unlikely(sk->sk_state != TCP_LISTEN)) {
		spin_unlock(&queue->rskq_lock);
		return false;
	}
	req->sk = child;
	req->dl_next = nullptr;
	if (!queue->rskq_accept_head)
		queue->rskq_accept_head = req;
	else
		queue->rskq_accept_tail->dl_next = req;
	queue->rskq_accept_tail = req;
	sk->sk_ack_backlog++;
	spin_unlock(&queue->rskq_lock);
	return true;
}

} // namespace

struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	if (reqsk_queue_child(sk, req, child))
		return child;
	/*
	 * Forgotten as a child the close took off the queue: a Fast Open
	 * child then lets go of its request as an accepted one would, and
	 * the forgetting drops the one reference the queue would have held.
	 */
	req->sk = child;
	inet_child_forget(sk, req, child);
	return nullptr;
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_add);

struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
					 bool own_req)
{
	if (own_req) {
		inet_csk_reqsk_queue_drop(sk, req);
		reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
		if (reqsk_queue_child(sk, req, child))
			return child;
		/*
		 * The listener stopped meanwhile. Forgetting the child releases a
		 * reference of the request; the one the receive path found it with
		 * stays, for the receive path releases it when no child comes back.
		 */
		atomic_inc(&req->rsk_refcnt);
		inet_child_forget(sk, req, child);
	}
	/* Too late: another processor won, or the listener is gone. */
	bh_unlock_sock(child);
	sock_put(child);
	return nullptr;
}
EXPORT_SYMBOL(inet_csk_complete_hashdance);

void inet_child_forget(struct sock *sk, struct request_sock *req, struct sock *child)
{
	sk->sk_prot->disconnect(child, O_NONBLOCK);
	sock_orphan(child);
	percpu_counter_inc(sk->sk_prot->orphan_count);
	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
		BUG_ON(tcp_sk(child)->fastopen_rsk != req);
		BUG_ON(sk != req->rsk_listener);
		tcp_sk(child)->fastopen_rsk = nullptr;
	}
	inet_csk_destroy_sock(child);
	reqsk_put(req);
}
EXPORT_SYMBOL(inet_child_forget);

/* ---- listening and accepting ---- */

int inet_csk_listen_start(struct sock *sk, int backlog)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	int err = -EADDRINUSE;

	reqsk_queue_alloc(queue);
	queue->rskq_accept_tail = nullptr;
	sk->sk_max_ack_backlog = (u32)backlog;
	sk->sk_ack_backlog = 0;
	inet_csk_delack_init(sk);
	sk->sk_state = TCP_LISTEN;
	if (!sk->sk_prot->get_port(sk, inet->inet_num)) {
		inet->inet_sport = __builtin_bswap16(inet->inet_num);
		sk_dst_reset(sk);
		err = sk->sk_prot->hash(sk);
		if (likely(!err))
			return 0;
	}
	sk->sk_state = TCP_CLOSE;
	return err;
}
EXPORT_SYMBOL_GPL(inet_csk_listen_start);

void inet_csk_listen_stop(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct request_sock *next, *req;

	while ((req = reqsk_queue_remove(queue, sk)) != nullptr) {
		struct sock *child = req->sk;

		local_bh_disable();
		bh_lock_sock(child);
		WARN_ON(sock_owned_by_user(child));
		sock_hold(child);
		inet_child_forget(sk, req, child);
		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);
	}
	/*
	 * Under the lock even when the list looks empty: a reset child that
	 * saw the listener still listening appends its request under it, and
	 * a request left there would keep the listener forever.
	 */
	spin_lock_bh(&queue->fastopenq.lock);
	req = queue->fastopenq.rskq_rst_head;
	queue->fastopenq.rskq_rst_head = nullptr;
	spin_unlock_bh(&queue->fastopenq.lock);
	while (req) {
		next = req->dl_next;
		reqsk_put(req);
		req = next;
	}
	WARN_ON_ONCE(sk->sk_ack_backlog);
}
EXPORT_SYMBOL_GPL(inet_csk_listen_stop);

namespace {

int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	DEFINE_WAIT(wait);
	int err;

	for (;;) {
		prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (reqsk_queue_empty(&icsk->icsk_accept_queue))
			timeo = schedule_timeout(timeo);
		lock_sock(sk);
		err = 0;
		if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
			break;
		err = -EINVAL;
		if (sk->sk_state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	finish_wait(sk_sleep(sk), &wait);
	return err;
}

} // namespace

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct request_sock *req;
	struct sock *newsk;
	int error;

	lock_sock(sk);
	error = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out_err;
	if (reqsk_queue_empty(queue)) {
		long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);

		error = -EAGAIN;
		if (!timeo)
			goto out_err;
		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out_err;
	}
	req = reqsk_queue_remove(queue, sk);
	newsk = req->sk;
	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
		spin_lock_bh(&queue->fastopenq.lock);
		if (tcp_rsk(req)->tfo_listener) {
			/* The handshake still runs: Fast Open frees the request later. */
			req->sk = nullptr;
			req = nullptr;
		}
		spin_unlock_bh(&queue->fastopenq.lock);
	}
	release_sock(sk);
	if (req)
		reqsk_put(req);
	return newsk;
out_err:
	release_sock(sk);
	*err = error;
	return nullptr;
}
EXPORT_SYMBOL(inet_csk_accept);

/* ---- children ---- */

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority)
{
	struct sock *newsk = sk_clone_lock(sk, priority);

	if (newsk) {
		struct inet_connection_sock *newicsk = inet_csk(newsk);

		newsk->sk_state = TCP_SYN_RECV;
		newicsk->icsk_bind_hash = nullptr;
		inet_sk(newsk)->inet_dport = inet_rsk(req)->ir_rmt_port;
		inet_sk(newsk)->inet_num = inet_rsk(req)->ir_num;
		inet_sk(newsk)->inet_sport = __builtin_bswap16(inet_rsk(req)->ir_num);
		newsk->sk_write_space = sk_stream_write_space;
		/*
		 * Unlike a type-safe socket cache, ours frees for real: the child keeps
		 * the RCU-deferred free, since lock-free lookups may still reach it.
		 */
		newsk->sk_mark = inet_rsk(req)->ir_mark;
		atomic64_set(&newsk->sk_cookie, atomic64_read(&inet_rsk(req)->ir_cookie));
		newicsk->icsk_retransmits = 0;
		newicsk->icsk_backoff = 0;
		newicsk->icsk_probes_out = 0;
		/* Group memberships belong to the listener alone; the child joins none. */
		inet_sk(newsk)->mc_list = nullptr;
		memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
		security_inet_csk_clone(newsk, req);
	}
	return newsk;
}
EXPORT_SYMBOL_GPL(inet_csk_clone_lock);

void inet_csk_destroy_sock(struct sock *sk)
{
	WARN_ON(sk->sk_state != TCP_CLOSE);
	WARN_ON(!sock_flag(sk, SOCK_DEAD));
	WARN_ON(!sk_unhashed_nulls(sk));
	WARN_ON(inet_sk(sk)->inet_num && !inet_csk(sk)->icsk_bind_hash);
	sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	xfrm_sk_free_policy(sk);
	local_bh_disable();
	percpu_counter_dec(sk->sk_prot->orphan_count);
	local_bh_enable();
	sock_put(sk);
}
EXPORT_SYMBOL(inet_csk_destroy_sock);

void inet_csk_prepare_forced_close(struct sock *sk)
{
	bh_unlock_sock(sk);
	sock_put(sk);
	sock_set_flag(sk, SOCK_DEAD);
	percpu_counter_inc(sk->sk_prot->orphan_count);
	inet_sk(sk)->inet_num = 0;
}
EXPORT_SYMBOL(inet_csk_prepare_forced_close);

int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req)
{
	int err = req->rsk_ops->rtx_syn_ack(parent, req);

	if (!err)
		req->num_retrans++;
	return err;
}
EXPORT_SYMBOL(inet_rtx_syn_ack);

/*
 * The interface a request belongs to: the listener's bound one, or, for an
 * unbound listener in a namespace that accepts through layer-3 masters, the
 * master of the interface the SYN came in on.
 */
int inet_request_bound_dev_if(const struct sock *sk, const struct sk_buff *skb)
{
	int ifindex = 0;

	if (sk->sk_bound_dev_if || !READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_l3mdev_accept))
		return sk->sk_bound_dev_if;
	rcu_read_lock();
	ifindex = l3mdev_master_ifindex_rcu(dev_get_by_index_rcu(sock_net(sk), skb->skb_iif));
	rcu_read_unlock();
	return ifindex;
}

/* ---- routes ---- */

namespace {

struct dst_entry *route_req_into(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct ip_options_rcu *opt = ireq->ireq_opt;
	struct net *net = sock_net(sk);
	struct rtable *rt;

	/* The answers follow the SYN's source route back: they go to its first hop. */
	flowi4_init_output(fl4, ireq->ir_iif, ireq->ir_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE, sk->sk_protocol,
			   inet_sk_flowi_flags(sk), ip_options_first_hop(opt, ireq->ir_rmt_addr),
			   ireq->ir_loc_addr, ireq->ir_rmt_port, __builtin_bswap16(ireq->ir_num));
	/* The answers belong to the connection, under its label rather than the listener's. */
	security_req_classify_flow(req, flowi4_to_flowi(fl4));
	rt = ip_route_output_flow(net, fl4, sk);
	if (IS_ERR(rt))
		goto no_route;
	/* A strict source route may not leave through a gateway. */
	if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway) {
		ip_rt_put(rt);
		goto no_route;
	}
	return &rt->dst;

no_route:
	__IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	return nullptr;
}

} // namespace

struct dst_entry *inet_csk_route_req(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	return route_req_into(sk, fl4, req);
}
EXPORT_SYMBOL_GPL(inet_csk_route_req);

struct dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk,
					    const struct request_sock *req)
{
	return route_req_into(sk, &inet_sk(newsk)->cork.fl4, req);
}
EXPORT_SYMBOL_GPL(inet_csk_route_child_sock);

namespace {

struct dst_entry *inet_csk_rebuild_route(struct sock *sk, struct flowi4 *fl4)
{
	struct inet_sock *inet = inet_sk(sk);
	const struct ip_options_rcu *inet_opt;
	struct rtable *rt;

	rcu_read_lock();
	inet_opt = rcu_dereference(inet->inet_opt);
	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
			   sk->sk_protocol, inet_sk_flowi_flags(sk),
			   ip_options_first_hop(inet_opt, inet->inet_daddr), inet->inet_saddr,
			   inet->inet_dport, inet->inet_sport);
	security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	rcu_read_unlock();
	if (IS_ERR(rt))
		return nullptr;
	/* The new route may leave through another device: the socket learns what that one offloads. */
	sk_setup_caps(sk, &rt->dst);
	dst_hold(&rt->dst);
	return &rt->dst;
}

} // namespace

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct dst_entry *dst = sk_dst_check(sk, 0);
	struct flowi4 fl4;

	if (!dst) {
		dst = inet_csk_rebuild_route(sk, &fl4);
		if (!dst)
			return nullptr;
	}
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, sk, nullptr, mtu);
	dst_release(dst);
	dst = sk_dst_check(sk, 0);
	if (!dst)
		dst = inet_csk_rebuild_route(sk, &fl4);
	return dst;
}
EXPORT_SYMBOL_GPL(inet_csk_update_pmtu);

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	auto *sin = reinterpret_cast<struct sockaddr_in *>(uaddr);
	const struct inet_sock *inet = inet_sk(sk);

	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = inet->inet_daddr;
	sin->sin_port = inet->inet_dport;
}
EXPORT_SYMBOL_GPL(inet_csk_addr2sockaddr);

int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_af_ops->compat_getsockopt)
		return icsk->icsk_af_ops->compat_getsockopt(sk, level, optname, optval, optlen);
	return icsk->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL_GPL(inet_csk_compat_getsockopt);

int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_af_ops->compat_setsockopt)
		return icsk->icsk_af_ops->compat_setsockopt(sk, level, optname, optval, optlen);
	return icsk->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL_GPL(inet_csk_compat_setsockopt);

/* ---- transmit timers ---- */

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	setup_timer(&icsk->icsk_retransmit_timer, retransmit_handler, (unsigned long)sk);
	setup_timer(&icsk->icsk_delack_timer, delack_handler, (unsigned long)sk);
	setup_timer(&sk->sk_timer, keepalive_handler, (unsigned long)sk);
	icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}
EXPORT_SYMBOL(inet_csk_init_xmit_timers);

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}
EXPORT_SYMBOL(inet_csk_clear_xmit_timers);

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}
EXPORT_SYMBOL(inet_csk_reset_keepalive_timer);

void inet_csk_delete_keepalive_timer(struct sock *sk)
{
	sk_stop_timer(sk, &sk->sk_timer);
}
EXPORT_SYMBOL(inet_csk_delete_keepalive_timer);
