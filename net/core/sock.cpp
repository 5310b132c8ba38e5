/*
 * Protocol-side sockets: allocation, initialisation, cloning and freeing,
 * the socket lock with its owner and backlog, and the timers that hold a
 * socket reference while pending.
 *
 * Process context serialises on `owned` and may sleep while it holds the
 * socket; receive processing takes only `slock` and, while the socket is
 * owned, leaves its packets on the backlog for the owner to feed through
 * the receive hook when it lets go.
 */
#include <net/xfrm.h>
#include <net/dst.h>
#include <varno/sock.h>
#include <net/sock_reuseport.h>
#include <varno/cgroup.h>
#include <varno/netprio_cgroup.h>
#include <varno/memcontrol.h>
#include <varno/sock_diag.h>
#include <varno/sock_opts.h>
#include <varno/netdevice.h>
#include <varno/net.h>
#include <varno/rcupdate.h>
#include <varno/filter.h>
#include <varno/fcntl.h>
#include <uapi/varno/poll.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/bottom_half.h>
#include <varno/bottom_half_inline.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/sock_lock_inline.h>
#include <varno/wait_sleep.h>
#include <varno/timer.h>
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/net_namespace.h>
#include <varno/security.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/mm.h>
#include <varno/fs.h>
#include <varno/smp.h>
#include <varno/printk.h>
#include <varno/percpu_counter.h>
#include <asm/current.h>
#include <net/inet_sock.h>
#include <varno/tcp.h>
#include <varno/ipv6.h>

/* Raised and lowered as sockets take and give up the right to the reserves. */
constinit struct static_key memalloc_socks = { ATOMIC_INIT(0) };
EXPORT_SYMBOL_GPL(memalloc_socks);

/*
 * Buffers from the emergency reserves reach only sockets that serve memory
 * reclaim: the hook runs with the task allowed to draw on the reserves too.
 */
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;
	int ret;

	current->flags |= PF_MEMALLOC;
	ret = sk->sk_backlog_rcv(sk, skb);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
	return ret;
}
EXPORT_SYMBOL(__sk_backlog_rcv);

/* Wait until nobody owns the socket; entered and left with slock held and bottom halves off. */
void __lock_sock(struct sock *sk)
{
	DEFINE_WAIT(wait);

	lockdep_assert_held(&sk->sk_lock.slock);
	for (;;) {
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		sock_slock_unlock_bh(sk);
		schedule();
		sock_slock_lock_bh(sk);
		if (!sock_owned_by_user(sk))
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}

namespace {

/*
 * Feed the backlog to the receive hook, a whole list at a time with slock
 * dropped; entered and left with slock held and bottom halves off, with a
 * backlog its caller found not empty. The length is reset only
 * once the backlog is found empty, so packets that keep arriving meanwhile
 * still count against its limit.
 */
__always_inline void release_sock_backlog(struct sock *sk)
{
	struct task_struct *const cur = current;
	struct sk_buff *skb = sk->sk_backlog.head, *next;

	lockdep_assert_held(&sk->sk_lock.slock);
	do {
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		slock_unlock_bh_by(sk, cur);
		do {
			next = skb->next;
			skb->next = nullptr;
			/* A route held without a reference may be gone by now. */
			WARN_ON_ONCE(skb->_skb_refdst & SKB_DST_NOREF);
			sk_backlog_rcv(sk, skb);
			skb = next;
		} while (skb);
		slock_lock_bh_by(sk, cur);
	} while ((skb = sk->sk_backlog.head) != nullptr);
	sk->sk_backlog.len = 0;
}

} // namespace

void __release_sock(struct sock *sk)
{
	if (sk->sk_backlog.head)
		release_sock_backlog(sk);
	else
		sk->sk_backlog.len = 0;
}

/* release_sock's call: its test of the backlog stands for the loop's first. */
void __release_sock_nonempty(struct sock *sk)
{
	release_sock_backlog(sk);
}

void sk_backlog_dst_force(struct sk_buff *skb)
{
	skb_dst_force_safe(skb);
}
EXPORT_SYMBOL(sk_backlog_dst_force);

/* Slock handed to __lock_sock, which drops and retakes it: explicit calls. */
void lock_sock_nested(struct sock *sk, int subclass)
{
	lock_sock_inline(sk);
}
EXPORT_SYMBOL(lock_sock_nested);

/* Slock is dropped and retaken inside __release_sock: explicit calls. */
void release_sock(struct sock *sk)
{
	release_sock_inline(sk);
}
EXPORT_SYMBOL(release_sock);

/*
 * Take the socket for a short operation: false with slock held (and bottom
 * halves off) when nobody owned it, true after becoming the owner; either way
 * unlock_sock_fast ends it.
 */
bool lock_sock_fast(struct sock *sk)
{
	/* May return with slock held for the caller: explicit calls. */
	sock_slock_lock_bh(sk);
	if (!sock_owned_by_user(sk))
		return false;
	__lock_sock(sk);
	sk->sk_lock.owned = 1;
	sock_slock_unlock_bh(sk);
	return true;
}
EXPORT_SYMBOL(lock_sock_fast);

/* Let an owner in the middle of a long operation work through the backlog. */
void __sk_flush_backlog(struct sock *sk)
{
	/* Handed to __release_sock, which drops and retakes it: explicit calls. */
	sock_slock_lock_bh(sk);
	__release_sock(sk);
	sock_slock_unlock_bh(sk);
}
EXPORT_SYMBOL_GPL(__sk_flush_backlog);

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	/* A timer that was idle holds a new reference; its handler drops it. */
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}
EXPORT_SYMBOL(sk_reset_timer);

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	if (del_timer(timer))
		__sock_put(sk);
}
EXPORT_SYMBOL(sk_stop_timer);

/* ---- default callbacks ---- */

/* The record stays alive through the read-side section even if the socket is being orphaned. */
void sock_def_wakeup(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_all(&wq->wait);
	rcu_read_unlock();
}

/*
 * The synchronous wake-up of one reader for data (__wake_up_sync_key with
 * its arguments fixed), apart from sock_def_readable() so that a call that
 * finds nobody asleep keeps a small frame.
 */
static noinline void sock_wake_reader(wait_queue_head_t *q)
{
	wake_up_sync_key_inline(q, TASK_INTERRUPTIBLE, 1,
				(void *)(unsigned long)(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND));
}

/* The data wake-up, after every buffer queued to a stream or datagram socket. */
void sock_def_readable(struct sock *sk)
{
	sock_def_readable_with(sk, [](wait_queue_head_t *q, void *) { sock_wake_reader(q); });
}

void sock_def_write_space(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	/* Writers are woken only once half the send buffer is free again. */
	if (2 * sk_wmem_alloc_get(sk) <= sk->sk_sndbuf) {
		wq = rcu_dereference(sk->sk_wq);
		if (skwq_has_sleeper(wq))
			__wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
					   (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
		if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf / 2)
			sk_wake_async(sk, SOCK_WAKE_SPACE, FASYNC_POLL_OUT);
	}
	rcu_read_unlock();
}

void sock_def_error_report(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		__wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLERR);
	sk_wake_async(sk, SOCK_WAKE_IO, FASYNC_POLL_ERR);
	rcu_read_unlock();
}

void sock_def_destruct(struct sock *sk)
{
}

/* ---- allocation, initialisation, cloning and freeing ---- */

/* net.core defaults: 256 buffers of 832 bytes of true size each way. */
constinit u32 sysctl_wmem_max = 212992;
constinit u32 sysctl_rmem_max = 212992;
constinit u32 sysctl_wmem_default = 212992;
constinit u32 sysctl_rmem_default = 212992;
constinit int sysctl_optmem_max = 20480;
constinit unsigned int sysctl_net_busy_read = 0;
constinit unsigned int sysctl_net_busy_poll = 0;

/*
 * A raw record of the protocol's size. From a protocol cache a zeroed
 * record keeps the `next` link of its lookup node: lock-free lookups may
 * still be walking through a freed and reused record of the same cache.
 */
static struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family)
{
	struct sock *sk;
	struct kmem_cache *slab = prot->slab;

	if (slab) {
		sk = static_cast<struct sock *>(kmem_cache_alloc(slab, priority & ~__GFP_ZERO));
		if (!sk)
			return nullptr;
		if (priority & __GFP_ZERO) {
			auto *p = reinterpret_cast<char *>(sk);
			size_t node = offsetof(struct sock, sk_node);
			size_t after_next = node + sizeof(sk->sk_node.next);

			memset(p, 0, node);
			memset(p + after_next, 0, prot->obj_size - after_next);
		}
	} else {
		sk = static_cast<struct sock *>(kmalloc(prot->obj_size, priority));
		if (!sk)
			return nullptr;
	}

	if (security_sk_alloc(sk, family, priority))
		goto out_free;
	if (!try_module_get(prot->owner))
		goto out_free_sec;
	sk->sk_tx_queue_mapping = -1;
	return sk;

out_free_sec:
	security_sk_free(sk);
out_free:
	if (slab)
		kmem_cache_free(slab, sk);
	else
		kfree(sk);
	return nullptr;
}

/* The record goes back where it came from; the creator's module reference is dropped last. */
static void sk_prot_free(struct proto *prot, struct sock *sk)
{
	struct module *owner = prot->owner;

	cgroup_sk_free(&sk->sk_cgrp_data);
	mem_cgroup_sk_free(sk);
	security_sk_free(sk);
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
	module_put(owner);
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern)
{
	struct sock *sk = sk_prot_alloc(prot, priority | __GFP_ZERO, family);

	if (!sk)
		return nullptr;
	sk->sk_family = (unsigned short)family;
	sk->sk_prot = sk->sk_prot_creator = prot;
	sock_lock_init(sk);
	sk->sk_net_refcnt = kern ? 0 : 1;
	if (likely(sk->sk_net_refcnt))
		get_net(net);
	sk->sk_net = net;
	atomic_set(&sk->sk_wmem_alloc, 1);
	mem_cgroup_sk_alloc(sk);
	cgroup_sk_alloc(&sk->sk_cgrp_data);
	sock_update_classid(&sk->sk_cgrp_data);
	sock_update_netprioidx(&sk->sk_cgrp_data);
	return sk;
}
EXPORT_SYMBOL(sk_alloc);

/* Every default of a new socket; linked with its file side when it has one. */
void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	sk->sk_send_head = nullptr;
	init_timer(&sk->sk_timer);

	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = (int)sysctl_rmem_default;
	sk->sk_sndbuf = (int)sysctl_wmem_default;
	sk->sk_state = TCP_CLOSE;
	sk->sk_tx_queue_mapping = -1;
	sk->sk_socket = sock;
	sock_set_flag(sk, SOCK_ZAPPED);

	if (sock) {
		sk->sk_type = (unsigned int)sock->type & 0xffff;
		sk->sk_wq = sock->wq;
		sock->sk = sk;
	} else {
		sk->sk_wq = nullptr;
	}

	rwlock_init(&sk->sk_callback_lock);
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_destruct = sock_def_destruct;

	sk->sk_frag.page = nullptr;
	sk->sk_frag.offset = 0;
	sk->sk_peek_off = -1;
	sk->sk_peer_pid = nullptr;
	sk->sk_peer_cred = nullptr;
	sk->sk_write_pending = 0;
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_stamp = ktime_set(-1L, 0);
	sk->sk_napi_id = 0;
	sk->sk_ll_usec = sysctl_net_busy_read;
	sk->sk_max_pacing_rate = ~0U;
	sk->sk_pacing_rate = ~0U;
	sk->sk_incoming_cpu = -1;

	/* Every field above is visible before the count that publishes the socket. */
	smp_wmb();
	atomic_set(&sk->sk_refcnt, 1);
	atomic_set(&sk->sk_drops, 0);
}
EXPORT_SYMBOL(sock_init_data);

/*
 * Frees a copy that failed half built: no protocol destructor may run on
 * it, and it gives back no part of the stamping count or of a reuseport
 * group it never took, although it copied the parent's marks of them.
 */
static void sk_clone_abort(struct sock *newsk)
{
	newsk->sk_destruct = nullptr;
	newsk->sk_flags &= ~((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE));
	newsk->sk_reuseport_cb = nullptr;
	spin_unlock(&newsk->sk_lock.slock);
	sk_free(newsk);
}

/* A copy of a listener for a new connection: returned with its slock held, or null. */
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority)
{
	struct sock *newsk = sk_prot_alloc(sk->sk_prot, priority, sk->sk_family);

	if (!newsk)
		return nullptr;

	/* Everything but the lookup links and the count; the child keeps its own security blob. */
	void *sptr = newsk->sk_security;
	auto *dst = reinterpret_cast<char *>(newsk);
	auto *src = reinterpret_cast<const char *>(sk);
	size_t begin = offsetof(struct sock, sk_dontcopy_begin);
	size_t end = offsetof(struct sock, sk_dontcopy_end);

	memcpy(dst, src, begin);
	memcpy(dst + end, src + end, sk->sk_prot->obj_size - end);
	newsk->sk_security = sptr;
	security_sk_clone(sk, newsk);
	/*
	 * The copy shares the parent's memory group and cgroup: its own
	 * references are taken before any failure below frees the child (and
	 * drops them). The cgroup word is read afresh under RCU: a parent's
	 * word that loses its group meanwhile gives back its reference, and
	 * the group stays readable only for a grace period after that.
	 */
	mem_cgroup_sk_alloc(newsk);
	rcu_read_lock();
	newsk->sk_cgrp_data.val = READ_ONCE(sk->sk_cgrp_data.val);
	cgroup_sk_alloc(&newsk->sk_cgrp_data);
	rcu_read_unlock();

	newsk->sk_prot_creator = sk->sk_prot;
	if (likely(newsk->sk_net_refcnt))
		get_net(newsk->sk_net);
	newsk->sk_node.pprev = nullptr;
	sock_lock_init(newsk);
	spin_lock(&newsk->sk_lock.slock);

	newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
	newsk->sk_backlog.len = 0;
	atomic_set(&newsk->sk_rmem_alloc, 0);
	atomic_set(&newsk->sk_wmem_alloc, 1);
	atomic_set(&newsk->sk_omem_alloc, 0);
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	skb_queue_head_init(&newsk->sk_error_queue);
	rwlock_init(&newsk->sk_callback_lock);
	newsk->sk_dst_cache = nullptr;
	newsk->sk_wmem_queued = 0;
	newsk->sk_forward_alloc = 0;
	atomic_set(&newsk->sk_drops, 0);
	newsk->sk_send_head = nullptr;
	newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
	sock_reset_flag(newsk, SOCK_DONE);

	/* The child shares the parent's filter, charged to its own option memory. */
	struct sk_filter *filter = rcu_dereference_protected(newsk->sk_filter, true);

	if (filter && !sk_filter_charge(newsk, filter)) {
		RCU_INIT_POINTER(newsk->sk_filter, nullptr);
		sk_clone_abort(newsk);
		return nullptr;
	}
	/* The child gets copies of the parent's own IPsec policies. */
	newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;
	if ((sk->sk_policy[0] || sk->sk_policy[1]) && __xfrm_sk_clone_policy(newsk, sk)) {
		xfrm_sk_free_policy(newsk);
		sk_clone_abort(newsk);
		return nullptr;
	}

	newsk->sk_reuseport_cb = nullptr;
	newsk->sk_err = 0;
	newsk->sk_err_soft = 0;
	newsk->sk_priority = 0;
	newsk->sk_incoming_cpu = (int)raw_smp_processor_id();
	atomic64_set(&newsk->sk_cookie, 0);
	/* Every field above is visible before the two references that publish the child. */
	smp_wmb();
	atomic_set(&newsk->sk_refcnt, 2);
	newsk->sk_socket = nullptr;
	newsk->sk_wq = nullptr;
	newsk->sk_tx_queue_mapping = -1;
	if (newsk->sk_prot->sockets_allocated)
		percpu_counter_inc(newsk->sk_prot->sockets_allocated);
	/* The child stamps as its parent did; its destruction switches device stamping off again. */
	if (newsk->sk_family != AF_UNSPEC && newsk->sk_family != AF_UNIX &&
	    (newsk->sk_flags & ((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE))))
		net_enable_timestamp();
	return newsk;
}
EXPORT_SYMBOL_GPL(sk_clone_lock);

static void __sk_destruct(struct callback_head *head)
{
	struct sock *sk = container_of(head, struct sock, sk_rcu);

	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, !atomic_read(&sk->sk_wmem_alloc));

	if (filter) {
		sk_filter_uncharge(sk, filter);
		RCU_INIT_POINTER(sk->sk_filter, nullptr);
	}
	if (sk->sk_reuseport_cb)
		reuseport_detach_sock(sk);
	sock_disable_timestamp(sk, (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE));
	if (atomic_read(&sk->sk_omem_alloc))
		pr_debug("sock: %s: optmem leakage (%d bytes) detected\n", __func__,
			 atomic_read(&sk->sk_omem_alloc));
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
	}
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	put_pid(sk->sk_peer_pid);
	if (likely(sk->sk_net_refcnt))
		put_net(sk->sk_net);
	sk_prot_free(sk->sk_prot_creator, sk);
}

void sk_destruct(struct sock *sk)
{
	if (sock_flag(sk, SOCK_RCU_FREE))
		call_rcu(&sk->sk_rcu, __sk_destruct);
	else
		__sk_destruct(&sk->sk_rcu);
}

/* A TCP or UDP socket of a namespace with destroy listeners is reported before it goes. */
void __sk_free(struct sock *sk)
{
	if (likely(sk->sk_net_refcnt) && sock_diag_has_destroy_listeners(sk))
		sock_diag_broadcast_destroy(sk);
	else
		sk_destruct(sk);
}

/* Drops the transmit bias: the last transmit buffer in flight may free the socket later. */
void sk_free(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}
EXPORT_SYMBOL(sk_free);

bool sk_mc_loop(struct sock *sk)
{
	if (dev_xmit_recursion())
		return false;
	/* A request follows its listener; a time-wait socket has no setting. */
	sk = sk_to_full_sk(sk);
	if (!sk || !sk_fullsock(sk))
		return true;
	switch (sk->sk_family) {
	case AF_INET:
		return inet_sk(sk)->mc_loop;
	case AF_INET6:
		return inet6_sk(sk)->mc_loop;
	default:
		WARN_ON_ONCE(1);
		return true;
	}
}
EXPORT_SYMBOL(sk_mc_loop);

/* The common close of datagram and raw protocols. */
void sk_common_release(struct sock *sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	/* Out of the lookup tables: no new packets arrive after this. */
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	sock_orphan(sk);
	xfrm_sk_free_policy(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(sk_common_release);

/*
 * The caller holds the socket lock, which keeps the socket and its file;
 * the wait record sk_wake_async reads is freed after a grace period, so
 * the read is made inside one, as the other notices do.
 */
void sk_send_sigurg(struct sock *sk)
{
	if (sk->sk_socket && sk->sk_socket->file)
		if (send_sigurg(&sk->sk_socket->file->f_owner)) {
			rcu_read_lock();
			sk_wake_async(sk, SOCK_WAKE_URG, FASYNC_POLL_PRI);
			rcu_read_unlock();
		}
}
EXPORT_SYMBOL(sk_send_sigurg);

kuid_t sock_i_uid(struct sock *sk)
{
	kuid_t uid;

	local_bh_disable();
	read_lock(&sk->sk_callback_lock);
	uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
	read_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	return uid;
}
EXPORT_SYMBOL(sock_i_uid);

unsigned long sock_i_ino(struct sock *sk)
{
	unsigned long ino;

	local_bh_disable();
	read_lock(&sk->sk_callback_lock);
	ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
	read_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	return ino;
}
EXPORT_SYMBOL(sock_i_ino);
