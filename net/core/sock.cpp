/*
 * Protocol-side sockets: the socket lock with its owner and backlog, and the
 * timers that hold a socket reference while pending.
 *
 * Process context serialises on `owned` and may sleep while it holds the
 * socket; receive processing takes only `slock` and, while the socket is
 * owned, leaves its packets on the backlog for the owner to feed through
 * the receive hook when it lets go.
 */
#include <varno/sock.h>
#include <varno/net.h>
#include <varno/rcupdate.h>
#include <varno/fcntl.h>
#include <uapi/varno/poll.h>
#include <varno/sched.h>
#include <varno/bottom_half.h>
#include <varno/timer.h>
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <asm/current.h>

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
		spin_unlock_bh(&sk->sk_lock.slock);
		schedule();
		spin_lock_bh(&sk->sk_lock.slock);
		if (!sock_owned_by_user(sk))
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}

/*
 * Feed the backlog to the receive hook, a whole list at a time with slock
 * dropped; entered and left with slock held and bottom halves off. The
 * length is reset only once the backlog is found empty, so packets that keep
 * arriving meanwhile still count against its limit.
 */
void __release_sock(struct sock *sk)
{
	struct sk_buff *skb, *next;

	lockdep_assert_held(&sk->sk_lock.slock);
	while ((skb = sk->sk_backlog.head) != nullptr) {
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		spin_unlock_bh(&sk->sk_lock.slock);
		do {
			next = skb->next;
			skb->next = nullptr;
			/* A route held without a reference may be gone by now. */
			WARN_ON_ONCE(skb->_skb_refdst & 1UL);
			sk_backlog_rcv(sk, skb);
			skb = next;
		} while (skb);
		spin_lock_bh(&sk->sk_lock.slock);
	}
	sk->sk_backlog.len = 0;
}

/* Slock handed to __lock_sock, which drops and retakes it: explicit calls. */
void lock_sock_nested(struct sock *sk, int subclass)
{
	spin_lock_bh(&sk->sk_lock.slock);
	if (sock_owned_by_user(sk))
		__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
}
EXPORT_SYMBOL(lock_sock_nested);

/* Slock is dropped and retaken inside __release_sock: explicit calls. */
void release_sock(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	if (sk->sk_backlog.tail)
		__release_sock(sk);
	if (sk->sk_prot && sk->sk_prot->release_cb)
		sk->sk_prot->release_cb(sk);
	sk->sk_lock.owned = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
	spin_unlock_bh(&sk->sk_lock.slock);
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
	spin_lock_bh(&sk->sk_lock.slock);
	if (!sock_owned_by_user(sk))
		return false;
	__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
	return true;
}
EXPORT_SYMBOL(lock_sock_fast);

/* Let an owner in the middle of a long operation work through the backlog. */
void __sk_flush_backlog(struct sock *sk)
{
	/* Handed to __release_sock, which drops and retakes it: explicit calls. */
	spin_lock_bh(&sk->sk_lock.slock);
	__release_sock(sk);
	spin_unlock_bh(&sk->sk_lock.slock);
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

/* Anybody asleep on the record? Ordered after the state change the caller made visible. */
static bool skwq_has_sleeper(struct socket_wq *wq)
{
	if (!wq)
		return false;
	smp_mb();
	return waitqueue_active(&wq->wait);
}

/* The signal-driven I/O notice, for sockets whose owner asked for it. */
static void sk_wake_async(const struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SOCK_FASYNC))
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
}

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

void sock_def_readable(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		__wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
				   (void *)(unsigned long)(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND));
	sk_wake_async(sk, SOCK_WAKE_WAITD, FASYNC_POLL_IN);
	rcu_read_unlock();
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
