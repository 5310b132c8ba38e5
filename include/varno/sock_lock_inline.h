/*
 * The socket lock's uncontended turns in line, for the protocol calls that
 * take and leave it once or twice per operation (TCP's send and receive,
 * the wait for data): lock_sock_inline() and release_sock_inline() do what
 * lock_sock_nested() and release_sock() do, with the bottom-half section and
 * the uncontended exchange of slock in line; a socket already owned, a
 * backlog to feed and a contended slock go to the out-of-line rest.
 * sk_wait_data_by() is sk_wait_data()'s body, in line in TCP's receive,
 * its sleep without a time limit included.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/wait.h>
#include <varno/wait_sleep.h>
#include <varno/net.h>
#include <varno/bottom_half.h>
#include <varno/bottom_half_inline.h>
#include <varno/spinlock_rt_inline.h>

/*
 * sock_slock_lock_bh()/sock_slock_unlock_bh() with the bottom-half section
 * and the uncontended exchange of slock in line, by the running task cur:
 * the section, the pin and the owner exchange all name that task, read once.
 * The section pins the task, so slock takes the pinned turns; a contended
 * turn goes to the out-of-line lock or unlock, which tries the exchange once
 * more before it waits or hands the lock over.
 */
static __always_inline void slock_lock_bh_by(struct sock *sk, struct task_struct *cur)
{
#if VARNO_SLEEPING_SPINLOCKS
	local_bh_disable_by(cur);
	rt_spin_lock_pinned_by(&sk->sk_lock.slock, cur);
#else
	(void)cur;
	sock_slock_lock_bh(sk);
#endif
}

static __always_inline void slock_unlock_bh_by(struct sock *sk, struct task_struct *cur)
{
#if VARNO_SLEEPING_SPINLOCKS
	rt_spin_unlock_pinned_by(&sk->sk_lock.slock, cur);
	local_bh_enable_by(cur);
#else
	(void)cur;
	sock_slock_unlock_bh(sk);
#endif
}

static __always_inline void slock_lock_bh_inline(struct sock *sk) { slock_lock_bh_by(sk, current); }
static __always_inline void slock_unlock_bh_inline(struct sock *sk) { slock_unlock_bh_by(sk, current); }

/* lock_sock_nested() by the running task cur. */
static __always_inline void lock_sock_by(struct sock *sk, struct task_struct *cur)
{
	slock_lock_bh_by(sk, cur);
	if (unlikely(sock_owned_by_user(sk)))
		__lock_sock(sk);
	sk->sk_lock.owned = 1;
	slock_unlock_bh_by(sk, cur);
}

/* release_sock() by the running task cur. */
static __always_inline void release_sock_by(struct sock *sk, struct task_struct *cur)
{
	slock_lock_bh_by(sk, cur);
	if (sk->sk_backlog.tail)
		__release_sock_nonempty(sk);
	/*
	 * TCP's deferred work: its bits looked at here (every one is set under
	 * slock, held now) and the call made only when one is set; other
	 * protocols' callbacks through their pointer.
	 */
	void (*const release_cb)(struct sock *) = sk->sk_prot ? sk->sk_prot->release_cb : nullptr;

	if (release_cb == tcp_release_cb) {
		if (__atomic_load_n(&tcp_sk(sk)->tsq_flags, __ATOMIC_RELAXED) & TCP_DEFERRED_ALL)
			tcp_release_cb(sk);
	} else if (release_cb) {
		release_cb(sk);
	}
	sk->sk_lock.owned = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
	slock_unlock_bh_by(sk, cur);
}

static __always_inline void lock_sock_inline(struct sock *sk) { lock_sock_by(sk, current); }
static __always_inline void release_sock_inline(struct sock *sk) { release_sock_by(sk, current); }

/*
 * sk_wait_data() by the running task cur: wait, with the socket lock given
 * up, until a buffer arrives after skb (or any buffer when skb is null): 1
 * when one did, else 0. A blocking reader waits here on every turn: the
 * queueing on the socket's wait queue and the leaving of it are the bodies
 * of prepare_to_wait and finish_wait in line. Only the socket's ownership
 * is held then, no spinning lock: the queue lock takes its full turns, the
 * pin included.
 */
static __always_inline int sk_wait_data_by(struct sock *sk, long *timeo, const struct sk_buff *skb,
					   struct task_struct *cur)
{
	DEFINE_WAIT(wait);
	int rc;

	prepare_to_wait_inline<WaitQueueLock>(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	if (sock_flag(sk, SOCK_FASYNC))
		set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_socket->wq->flags);
	release_sock_by(sk, cur);
	if (skb_peek_tail(&sk->sk_receive_queue) == skb)
		*timeo = schedule_timeout_inline(*timeo);
	lock_sock_by(sk, cur);
	rc = skb_peek_tail(&sk->sk_receive_queue) != skb;
	if (sock_flag(sk, SOCK_FASYNC))
		clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_socket->wq->flags);
	finish_wait_inline<WaitQueueLock>(sk_sleep(sk), &wait);
	return rc;
}
