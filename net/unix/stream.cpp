/*
 * Local stream sockets: listen, connect, accept, socket pairs, shutdown and
 * the byte stream. A connection is two sockets pointing at each other; data
 * buffers go straight onto the peer's receive queue. A connect builds the
 * server side itself (the embryo) and queues it to the listener inside a
 * one-byte buffer that accept takes off again.
 */
#include "af_unix_internal.h"
#include <varno/datagram.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/splice.h>
#include <varno/socket.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/lock_guard.h>
#include <varno/namei.h>
#include <varno/bottom_half.h>
#include <varno/wait_sleep.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/mutex_inline.h>
#include <varno/freezer.h>
#include <varno/skbuff_free.h>
#include <varno/skbuff_alloc.h>

void unix_wake_async(struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SOCK_FASYNC)) {
		rcu_read_lock();
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
		rcu_read_unlock();
	}
}

bool unix_recvq_full(const struct sock *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

bool unix_writable(const struct sock *sk)
{
	return sk->sk_state != TCP_LISTEN && (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf;
}

namespace {

/*
 * A reader waits for data, an error or the end. Each buffer the peer
 * consumes gives send room back to this socket and wakes its queue for
 * writers: woken by that alone, the reader would only look and sleep again,
 * and on one processor every round trip would switch twice more.
 */
__always_inline int unix_stream_reader_wake_inline(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	const unsigned long mask = (unsigned long)key;

	if (mask && !(mask & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLERR | POLLHUP | POLLRDHUP)))
		return 0;
	return autoremove_wake_inline(wait, mode, sync, key);
}

int unix_stream_reader_wake(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	return unix_stream_reader_wake_inline(wait, mode, sync, key);
}

/*
 * The synchronous wake-up of a socket's waiters (__wake_up_sync_key with
 * one exclusive waiter), its walk in line. The waiter usually found there
 * is the socket's own reader waiting for data, whose wake function is
 * called directly: it passes over send room at once and wakes its task
 * for data.
 */
template <typename Guard = WaitQueueLock>
__always_inline void unix_wake_sync_key(wait_queue_head_t *q, void *key)
{
	wait_queue_t *curr, *next;
	int nr_exclusive = 1;
	Guard guard{ q->lock };
	struct list_head *const head = &q->task_list;
	struct list_head *const first = head->next;

	/*
	 * A queue of one entry, the common case, is its entry's call alone:
	 * no successor to keep across it, nothing to count.
	 */
	if (likely(first != head && first->next == head)) {
		curr = list_entry(first, wait_queue_t, task_list);
		if (likely(curr->func == unix_stream_reader_wake))
			unix_stream_reader_wake_inline(curr, TASK_INTERRUPTIBLE, 1, key);
		else
			curr->func(curr, TASK_INTERRUPTIBLE, 1, key);
		return;
	}
	list_for_each_entry_safe(curr, next, head, task_list) {
		const unsigned int flags = curr->flags;
		const int woke = likely(curr->func == unix_stream_reader_wake)
					 ? unix_stream_reader_wake_inline(curr, TASK_INTERRUPTIBLE, 1, key)
					 : curr->func(curr, TASK_INTERRUPTIBLE, 1, key);

		if (woke && (flags & WAIT_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

template <typename Guard = WaitQueueLock>
__always_inline void __unix_write_space(struct sock *sk)
{
	struct socket_wq *wq;

	if (!unix_writable(sk))
		return;
	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (wq && waitqueue_active(&wq->wait))
		unix_wake_sync_key<Guard>(&wq->wait, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
	if (sock_flag_const(sk, SOCK_FASYNC))
		sock_wake_async(wq, SOCK_WAKE_SPACE, FASYNC_POLL_OUT);
	rcu_read_unlock();
}

/*
 * sock_def_readable, the data-ready callback of every unix socket unless
 * someone replaced it: the same steps, the wake-up's walk in line, the RCU
 * section's task read afresh (the send keeps no copy of current for it).
 */
template <typename Guard = WaitQueueLock>
__always_inline void unix_def_readable(struct sock *sk)
{
	sock_def_readable_with<true>(sk, [](wait_queue_head_t *q, void *key) __attribute__((always_inline)) {
		unix_wake_sync_key<Guard>(q, key);
	});
}

} // namespace

void unix_write_space(struct sock *sk)
{
	__unix_write_space(sk);
}

namespace {

/*
 * sock_wfree for a unix buffer: the same steps in the same order, with
 * the write-space callback run inline when it is still ours (as it is
 * for every unix socket unless someone replaced it).
 */
template <typename Guard = WaitQueueLock>
__always_inline void unix_sock_wfree_inline(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (unlikely(sk->sk_write_space != unix_write_space || sock_flag_const(sk, SOCK_USE_WRITE_QUEUE))) {
		sock_wfree(skb);
		return;
	}
	/* The last 1 of the charge keeps the socket alive while its writers are woken. */
	atomic_member_sub((int)skb->truesize - 1, sk, sk_wmem_alloc);
	__unix_write_space<Guard>(sk);
	if (atomic_member_dec_and_test(sk, sk_wmem_alloc))
		__sk_free(sk);
}

} // namespace

void unix_sock_wfree(struct sk_buff *skb)
{
	unix_sock_wfree_inline(skb);
}

namespace {

/* The write charge goes back in this same body, without a second call. */
template <typename Guard = WaitQueueLock>
__always_inline void unix_destruct_scm_body(struct sk_buff *skb)
{
	/* Most buffers carry neither files nor the sender's pid: then only the write charge goes back. */
	if (unlikely((unsigned long)UNIXCB(skb).pid | (unsigned long)UNIXCB(skb).fp))
		unix_destruct_scm_state(skb);
	unix_sock_wfree_inline<Guard>(skb);
}

__always_inline void unix_destruct_scm_inline(struct sk_buff *skb)
{
	unix_destruct_scm_body(skb);
}

/* The same steps by a task pinned to its processor already: the writers' queue lock takes the pinned turns. */
__always_inline void unix_destruct_scm_pinned_inline(struct sk_buff *skb)
{
	unix_destruct_scm_body<PinnedWaitQueueLock>(skb);
}

} // namespace

void unix_destruct_scm(struct sk_buff *skb)
{
	unix_destruct_scm_inline(skb);
}

/* Copy the name of the sending socket (a buffer's owner) into the reader's name buffer. */
void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	struct unix_address *addr = __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);

	msg->msg_namelen = 0;
	if (addr && msg->msg_name) {
		msg->msg_namelen = addr->len;
		memcpy(msg->msg_name, addr->name, (size_t)addr->len);
	}
}

namespace {

/*
 * The state lock as the byte stream's per-message steps take it: the same
 * sleeping lock as unix_state_lock, its uncontended turn in line instead
 * of a call.
 */
__always_inline void unix_state_lock_inline(struct sock *sk)
{
	rt_spin_lock_member(unix_sk(sk), lock);
}

__always_inline void unix_state_unlock_inline(struct sock *sk)
{
	rt_spin_unlock_member(unix_sk(sk), lock);
}

/*
 * A release that keeps the pin the lock's turn took, for a wake-up that
 * follows at once: the woken side's queue lock then takes the pinned turns
 * (the owner exchange alone) instead of a pin of its own, and
 * unix_unpin() ends the pin after it. Spin locks that busy-wait pin
 * nothing: there the release is the plain one and the unpin nothing.
 */
__always_inline void unix_state_unlock_keep_pin(struct sock *sk)
{
	rt_spin_unlock_pinned_member(unix_sk(sk), lock);
}

/*
 * The running task is read afresh for the unpin: a copy kept across the
 * send or read would sit in a stack slot, reloaded for each of its uses.
 */
__always_inline void unix_unpin()
{
#if VARNO_SLEEPING_SPINLOCKS
	migrate_enable_inline_by(get_current_fresh());
#endif
}

/*
 * The receive queue's lock, taken plainly (unix sockets' queues are never
 * touched from interrupts) and, like the state lock, in line. An append
 * runs under the owner's state lock, whose hold already pins the task to
 * its processor: the queue lock's turns are then the owner exchange alone.
 */
__always_inline void unix_queue_tail(struct sock *sk, struct sk_buff *skb)
{
	rt_spin_lock_pinned_member(sk, sk_receive_queue.lock);
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	rt_spin_unlock_pinned_member(sk, sk_receive_queue.lock);
}

/* The unlink keeps its turn's pin for the free that follows (see unix_state_unlock_keep_pin). */
__always_inline void unix_queue_unlink_keep_pin(struct sock *sk, struct sk_buff *skb)
{
	rt_spin_lock_member(sk, sk_receive_queue.lock);
	__skb_unlink(skb, &sk->sk_receive_queue);
	rt_spin_unlock_pinned_member(sk, sk_receive_queue.lock);
}

/* The same unlink by a reader still pinned by its state lock's turn: the owner exchange alone. */
__always_inline void unix_queue_unlink_pinned(struct sock *sk, struct sk_buff *skb)
{
	rt_spin_lock_pinned_member(sk, sk_receive_queue.lock);
	__skb_unlink(skb, &sk->sk_receive_queue);
	rt_spin_unlock_pinned_member(sk, sk_receive_queue.lock);
}

} // namespace

/* Called with other's state lock held, which it releases. */
long unix_wait_for_peer(struct sock *other, long timeo)
{
	struct unix_sock *u = unix_sk(other);
	bool sched;
	DEFINE_WAIT(wait);

	prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
	sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
	unix_state_unlock(other);
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wait, &wait);
	return timeo;
}

int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);

	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (!u->addr)
		return -EINVAL;
	SpinLock g(u->lock);
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		return -EINVAL;
	if ((u32)backlog > sk->sk_max_ack_backlog)
		wake_up_interruptible_all(&u->peer_wait);
	sk->sk_max_ack_backlog = (u32)backlog;
	sk->sk_state = TCP_LISTEN;
	init_peercred(sk);
	return 0;
}

int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk), *newu, *otheru;
	struct sock *newsk = nullptr;
	struct sock *other = nullptr;
	struct sk_buff *skb = nullptr;
	unsigned int hash = 0;
	int st;
	int err;
	long timeo;

	err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		goto out;
	addr_len = err;

	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr) {
		err = unix_autobind(sock);
		if (err)
			goto out;
	}

	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	err = -ENOMEM;
	newsk = unix_create1(sock_net(sk), nullptr, 0);
	if (!newsk)
		goto out;
	skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (!skb)
		goto out;

restart:
	other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, hash, &err);
	if (!other)
		goto out;

	unix_state_lock(other);
	if (sock_flag(other, SOCK_DEAD)) {
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}

	err = -ECONNREFUSED;
	if (other->sk_state != TCP_LISTEN)
		goto out_unlock;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;

	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out_unlock;
		timeo = unix_wait_for_peer(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out;
		sock_put(other);
		goto restart;
	}

	/* Read without the own lock first: the two locks nest target, then own. */
	st = sk->sk_state;
	switch (st) {
	case TCP_CLOSE:
		break;
	case TCP_ESTABLISHED:
		err = -EISCONN;
		goto out_unlock;
	default:
		err = -EINVAL;
		goto out_unlock;
	}

	spin_lock_nested(&u->lock, SINGLE_DEPTH_NESTING);
	if (sk->sk_state != st) {
		unix_state_unlock(sk);
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}

	err = security_unix_stream_connect(sk, other, newsk);
	if (err) {
		unix_state_unlock(sk);
		goto out_unlock;
	}

	/* The embryo: connected to the caller, sharing the listener's name. */
	sock_hold(sk);
	unix_peer(newsk) = sk;
	newsk->sk_state = TCP_ESTABLISHED;
	newsk->sk_type = sk->sk_type;
	init_peercred_new(newsk);
	newu = unix_sk(newsk);
	RCU_INIT_POINTER(newsk->sk_wq, &newu->peer_wq);
	otheru = unix_sk(other);
	if (otheru->addr) {
		atomic_inc(&otheru->addr->refcnt);
		newu->addr = otheru->addr;
	}
	if (otheru->path.dentry) {
		path_get(&otheru->path);
		newu->path = otheru->path;
	}

	copy_peercred(sk, other);
	sock->state = SS_CONNECTED;
	sk->sk_state = TCP_ESTABLISHED;
	sock_hold(newsk);
	smp_mb();
	unix_peer(sk) = newsk;
	unix_state_unlock(sk);

	unix_queue_tail(other, skb);
	unix_state_unlock(other);
	other->sk_data_ready(other);
	sock_put(other);
	return 0;

out_unlock:
	if (other)
		unix_state_unlock(other);
out:
	kfree_skb(skb);
	if (newsk)
		unix_release_sock(newsk, 0);
	if (other)
		sock_put(other);
	return err;
}

int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;

	sock_hold(ska);
	sock_hold(skb);
	unix_peer(ska) = skb;
	unix_peer(skb) = ska;
	init_peercred_new(ska);
	init_peercred_new(skb);
	if (ska->sk_type != SOCK_DGRAM) {
		ska->sk_state = TCP_ESTABLISHED;
		skb->sk_state = TCP_ESTABLISHED;
		socka->state = SS_CONNECTED;
		sockb->state = SS_CONNECTED;
	}
	return 0;
}

int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk = sock->sk;
	struct sock *tsk;
	struct sk_buff *skb;
	int err;

	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (sk->sk_state != TCP_LISTEN)
		return -EINVAL;

	/* The socket layer's datagram receive: a pending error, the receive side shut (0), a wait. */
	skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
	if (!skb)
		return err ?: -EINVAL;

	/* The buffer's free uncharges the embryo; then one connector waiting for room may go on. */
	tsk = skb->sk;
	consume_skb(skb);
	wake_up_interruptible(&unix_sk(sk)->peer_wait);

	SpinLock g(unix_sk(tsk)->lock);
	newsock->state = SS_CONNECTED;
	if (test_bit(SOCK_PASSCRED, &sock->flags))
		set_bit(SOCK_PASSCRED, &newsock->flags);
	if (test_bit(SOCK_PASSSEC, &sock->flags))
		set_bit(SOCK_PASSSEC, &newsock->flags);
	local_bh_disable();
	write_lock(&tsk->sk_callback_lock);
	tsk->sk_wq = newsock->wq;
	tsk->sk_socket = newsock;
	newsock->sk = tsk;
	write_unlock(&tsk->sk_callback_lock);
	local_bh_enable();
	/* The accepted socket takes its class and label from its new inode. */
	security_sock_graft(tsk, newsock);
	return 0;
}

int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	struct sock *other;

	if (mode < SHUT_RD || mode > SHUT_RDWR)
		return -EINVAL;
	/* SHUT_RD (0) -> RCV_SHUTDOWN (1), SHUT_WR (1) -> SEND_SHUTDOWN (2), SHUT_RDWR -> both. */
	++mode;

	unix_state_lock(sk);
	sk->sk_shutdown |= (u8)mode;
	other = unix_peer(sk);
	if (other)
		sock_hold(other);
	unix_state_unlock(sk);
	sk->sk_state_change(sk);

	if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
		int peer_mode = 0;

		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		unix_state_lock(other);
		other->sk_shutdown |= (u8)peer_mode;
		unix_state_unlock(other);
		other->sk_state_change(other);
		if (peer_mode == SHUTDOWN_MASK)
			unix_wake_async(other, SOCK_WAKE_WAITD, FASYNC_POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			unix_wake_async(other, SOCK_WAKE_WAITD, FASYNC_POLL_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

unsigned int unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask = 0;

	poll_wait(file, sk_sleep(sk), wait);
	if (sk->sk_err)
		mask |= POLLERR;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	if (unix_writable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

u32 unix_sender_secid_hooked(struct socket *sock)
{
	u32 secid = 0;

	security_socket_getpeersec_dgram(sock, nullptr, &secid);
	return secid;
}

/* ---- the byte stream ---- */

namespace {

bool unix_skb_scm_eq(struct sk_buff *skb, struct pid *pid, kuid_t uid, kgid_t gid)
{
	const struct unix_skb_parms *u = &UNIXCB(skb);

	return u->pid == pid && uid_eq(u->uid, uid) && gid_eq(u->gid, gid);
}

void unix_broken_pipe(struct msghdr *msg, int sent)
{
	if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
}

/*
 * The send, built twice: with control data (control, out of line) and
 * without, where no test of it is left. Without control data the cookie
 * would hold constants and the sender's security identifier alone: each
 * buffer takes those directly.
 */
template <bool control>
__always_inline int unix_stream_send(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sock *other;
	struct sk_buff *skb;
	struct scm_cookie scm;
	u32 secid = 0;
	size_t sent = 0;
	int max_level = 1;
	int err;

	if (unlikely(!unix_gc_idle()))
		wait_for_unix_gc();
	if (likely(!control)) {
		secid = unix_sender_secid(sock);
	} else {
		err = unix_scm_send(sock, msg, &scm);
		if (err < 0)
			return err;
	}
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out_err;
	if (msg->msg_namelen) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	other = unix_peer(sk);
	err = -ENOTCONN;
	if (!other)
		goto out_err;
	if (sk->sk_shutdown & SEND_SHUTDOWN) {
		unix_broken_pipe(msg, 0);
		err = -EPIPE;
		goto out_err;
	}

	while (sent < len) {
		size_t size = len - sent;
		size_t paged = 0;

		/* At most half the send buffer, and a bound on each buffer. */
		size = min_t(size_t, size, (size_t)(sk->sk_sndbuf >> 1) - 64);
		size = min_t(size_t, size, UNIX_STREAM_SKB_MAX);
		/* Past one page's linear room, whole pages of fragments take the rest. */
		if (size > UNIX_SKB_LINEAR_MAX)
			paged = min_t(size_t, PAGE_ALIGN(size - UNIX_SKB_LINEAR_MAX), size);

		/*
		 * sock_alloc_send_pskb's body, in line, the buffer's control block
		 * written while it is fresh: the values of a message without
		 * control data, which unix_scm_to_skb replaces for one with it.
		 * Every unix buffer's destructor is unix_destruct_scm (which ends
		 * in what sock_wfree does): the charge installs it. The data area's
		 * owner is this function, as the call of sock_alloc_send_pskb
		 * from here would record it.
		 */
		const auto alloc = [&](size_t linear, size_t frags) __attribute__((always_inline)) {
			return sock_alloc_send_inline(sk, linear, frags, msg->msg_flags & MSG_DONTWAIT, &err,
						      UNIX_SKB_FRAGS_ORDER, (unsigned long)&unix_stream_sendmsg,
						      [secid](struct sk_buff *fresh) { unix_scm_none_to_cb(fresh, secid); },
						      unix_destruct_scm);
		};
		/* A linear buffer's allocation is its own copy, where no fragment test is left. */
		if (likely(!paged))
			skb = alloc(size, 0);
		else
			skb = alloc(size - paged, paged);
		if (!skb)
			goto out_err;
		if (unlikely(control)) {
			/* Passed files travel with the first buffer only. */
			err = unix_scm_to_skb(&scm, skb, !sent);
			if (err < 0) {
				kfree_skb(skb);
				goto out_err;
			}
			max_level = err + 1;
		}
		if (unix_skb_fill_from_msg(skb, size - paged, paged, msg)) {
			kfree_skb(skb);
			err = -EFAULT;
			goto out_err;
		}

		unix_state_lock_inline(other);
		if (sock_flag_const(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
			unix_state_unlock(other);
			kfree_skb(skb);
			unix_broken_pipe(msg, (int)sent);
			err = -EPIPE;
			goto out_err;
		}
		maybe_add_creds(skb, sock, other);
		unix_queue_tail(other, skb);
		if (likely(!control)) {
			/* No passed sockets: level 1. */
			if (!unix_sk(other)->recursion_level)
				unix_sk(other)->recursion_level = 1;
		} else if (max_level > unix_sk(other)->recursion_level) {
			unix_sk(other)->recursion_level = (unsigned char)max_level;
		}
		/* Still pinned by the state lock's turn: the reader's wake-up takes its queue lock pinned. */
		unix_state_unlock_keep_pin(other);
		/*
		 * The reader this wakes preempts the writer at the end of the
		 * callback, not inside its RCU read section: preempted there,
		 * both the switch and the section's end take the RCU slow path.
		 * A pinned task holds lazy preemption off (the pin raised the
		 * lazy count), so the unpin after the callback is where that
		 * happens; a callback of someone else's runs unpinned, inside a
		 * lazy-preemption section of its own.
		 */
		if (likely(other->sk_data_ready == sock_def_readable)) {
			unix_def_readable<PinnedWaitQueueLock>(other);
			unix_unpin();
		} else {
			unix_unpin();
			preempt_lazy_disable();
			other->sk_data_ready(other);
			preempt_lazy_enable();
		}
		sent += size;
	}
	if (unlikely(control))
		scm_destroy(&scm);
	return (int)sent;

out_err:
	if (unlikely(control))
		scm_destroy(&scm);
	return sent ? (int)sent : err;
}

noinline int unix_stream_sendmsg_control(struct socket *sock, struct msghdr *msg, size_t len)
{
	return unix_stream_send<true>(sock, msg, len);
}

} // namespace

int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	if (unlikely(msg->msg_controllen))
		return unix_stream_sendmsg_control(sock, msg, len);
	return unix_stream_send<false>(sock, msg, len);
}

/*
 * A page send appends the page to the peer's tail buffer when that carries
 * the same sender identity and no files, else to a new empty buffer queued
 * behind it.
 */
ssize_t unix_stream_sendpage(struct socket *socket, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = socket->sk;
	struct sock *other;
	struct sk_buff *skb, *newskb = nullptr, *tail = nullptr;
	struct scm_cookie scm;
	bool init_scm = true;
	bool send_sigpipe = false;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	other = unix_peer(sk);
	if (!other || sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;

	for (;;) {
		/* The peer's iolock keeps readers away while its tail buffer grows. */
		if (mutex_lock_interruptible(&unix_sk(other)->iolock)) {
			err = (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
			goto out;
		}
		if (sk->sk_shutdown & SEND_SHUTDOWN) {
			err = -EPIPE;
			send_sigpipe = true;
			goto out_unlock;
		}
		unix_state_lock(other);
		if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
			err = -EPIPE;
			send_sigpipe = true;
			goto out_state_unlock;
		}
		if (init_scm) {
			maybe_init_creds(&scm, socket, other);
			init_scm = false;
		}
		/*
		 * A tail buffer that carries files is never grown: a collection
		 * may take it off the queue and free it under the queue's lock
		 * alone, neither of the locks held here.
		 */
		skb = skb_peek_tail(&other->sk_receive_queue);
		if (tail && tail == skb) {
			skb = newskb;
		} else if (!skb || !unix_skb_scm_eq(skb, scm.pid, scm.creds.uid, scm.creds.gid) ||
			   UNIXCB(skb).secid != scm.secid || UNIXCB(skb).fp) {
			if (newskb) {
				skb = newskb;
			} else {
				tail = skb;
				skb = nullptr;
			}
		} else if (newskb) {
			/* The tail took the page after all. */
			consume_skb(newskb);
			newskb = nullptr;
		}
		if (skb && !skb_append_pagefrags(skb, page, offset, size))
			break;
		if (skb)
			tail = skb;
		/* No room: a new empty buffer, allocated without the locks. */
		unix_state_unlock(other);
		mutex_unlock(&unix_sk(other)->iolock);
		kfree_skb(newskb);
		newskb = sock_alloc_send_pskb(sk, 0, 0, flags & MSG_DONTWAIT, &err, 0);
		if (!newskb)
			goto out;
	}

	skb->len += (unsigned int)size;
	skb->data_len += (unsigned int)size;
	skb->truesize += (unsigned int)size;
	atomic_add((int)size, &sk->sk_wmem_alloc);
	if (newskb) {
		err = unix_scm_to_skb(&scm, newskb, false);
		if (err < 0)
			goto out_state_unlock;
		unix_queue_tail(other, newskb);
	}
	unix_state_unlock(other);
	mutex_unlock(&unix_sk(other)->iolock);
	other->sk_data_ready(other);
	scm_destroy(&scm);
	return (ssize_t)size;

out_state_unlock:
	unix_state_unlock(other);
out_unlock:
	mutex_unlock(&unix_sk(other)->iolock);
out:
	kfree_skb(newskb);
	if (send_sigpipe && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	if (!init_scm)
		scm_destroy(&scm);
	return err;
}

namespace {

/*
 * Sleep until new data, an error, the end or a signal. Entered with the
 * state lock held, right after the reader found nothing to read, no error
 * and no end in that same hold, and with a timeout left: the waiter joins
 * the queue before the lock goes, so a writer's wake-up cannot be missed.
 * Releases the state lock and the reader lock. The reader looks again
 * whatever woke it, so a wake-up that brought nothing only sends it back
 * here. A freezable sleep (a message read's) is one the freezer does not
 * wait for; the reader freezes on waking if a freeze is under way.
 */
__always_inline long unix_stream_data_wait(struct sock *sk, long timeo, bool freezable)
{
	DEFINE_WAIT_FUNC(wait, unix_stream_reader_wake);
	bool slept = false;

	mutex_unlock_member(unix_sk(sk), iolock);
	/* Inside the state lock, whose hold pins the task: the queue lock's pinned turns. */
	prepare_to_wait_inline<PinnedWaitQueueLock>(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	if (sock_flag_const(sk, SOCK_FASYNC) && sk->sk_socket)
		set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_socket->wq->flags);
	unix_state_unlock_inline(sk);
	if (!signal_pending(current)) {
		if (freezable)
			freezer_do_not_count();
		timeo = schedule_timeout_inline(timeo);
		slept = true;
	}
	finish_wait_inline(sk_sleep(sk), &wait);
	if (freezable && slept)
		freezer_count();
	if (!sock_flag_const(sk, SOCK_DEAD) && sk->sk_socket)
		clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_socket->wq->flags);
	return timeo;
}

/*
 * The first buffer past skip bytes, taking skip down by the buffers passed
 * over. With none, skip is left as it was: the reader that then waits
 * walks again from the head and must pass over the same bytes.
 */
struct sk_buff *unix_skb_after(struct sk_buff_head *q, int *skip)
{
	struct sk_buff *skb;
	int left = *skip;

	skb_queue_walk(q, skb) {
		int avail = (int)(skb->len - UNIXCB(skb).consumed);

		if (left < avail) {
			*skip = left;
			return skb;
		}
		left -= avail;
	}
	return nullptr;
}

/*
 * A peek's next walk starts at the head again: the bytes from there to the
 * end of skb, the buffer it has just read, are what it skips.
 */
noinline int unix_peek_skip_past(struct sock *sk, const struct sk_buff *skb)
{
	struct sk_buff *it;
	int skip = 0;

	unix_state_lock(sk);
	skb_queue_walk(&sk->sk_receive_queue, it) {
		skip += (int)(it->len - UNIXCB(it).consumed);
		if (it == skb)
			break;
	}
	unix_state_unlock(sk);
	return skip;
}

} // namespace

namespace {

/* One read call: where the bytes go (a message or a pipe) and how they are moved. */
struct unix_stream_read_state {
	int (*recv_actor)(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state);
	struct socket *socket;
	struct msghdr *msg;
	struct pipe_inode_info *pipe;
	size_t size;
	int flags;
	unsigned int splice_flags;
};

__always_inline int unix_stream_read_actor(struct sk_buff *skb, int skip, int chunk,
					   struct unix_stream_read_state *state)
{
	int err = unix_skb_copy_to_iter(skb, UNIXCB(skb).consumed + (unsigned int)skip, &state->msg->msg_iter,
					(unsigned int)chunk);

	return err ? err : chunk;
}

/*
 * The message copy of a reader still pinned by its state lock's turn
 * (*pinned): a copy of the linear part within one user segment runs
 * pinned, with page faults failing at once, so that the pin cannot be held
 * across a sleep; a fault unpins and the copy goes on from where it
 * stopped, faults handled. Any other copy unpins first.
 */
__always_inline int unix_stream_read_actor_pinned(struct sk_buff *skb, int skip, int chunk,
						  struct unix_stream_read_state *state, bool *pinned)
{
	const unsigned int off = UNIXCB(skb).consumed + (unsigned int)skip;
	struct iov_iter *to = &state->msg->msg_iter;
	const size_t len = (unsigned int)chunk;
	size_t done = 0;

	if (likely(off + len <= skb_headlen(skb))) {
		const size_t n = min(len, to->count);

		if (likely(iov_iter_in_user_segment(to, n))) {
			pagefault_disable();
			done = copy_to_user_segment(reinterpret_cast<const char *>(skb->data) + off, n, to);
			pagefault_enable();
			if (likely(done == len))
				return chunk;
		}
		unix_unpin();
		*pinned = false;
		return unix_copy_to_msg(skb->data + off + done, len - done, to) == len - done ? chunk : -EFAULT;
	}
	unix_unpin();
	*pinned = false;
	return unix_stream_read_actor(skb, skip, chunk, state);
}

int unix_stream_splice_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
	return skb_splice_bits(skb, state->socket->sk, UNIXCB(skb).consumed + (unsigned int)skip, state->pipe,
			       (unsigned int)chunk, state->splice_flags);
}

/*
 * The end of the pin a message read keeps, on a way out of its pinned path
 * (each rare): out of line and given the flag itself, so that the read
 * keeps no pointer to it in a stack slot for a call's sake.
 */
noinline void unix_drop_pin(bool *pinned)
{
	unix_unpin();
	*pinned = false;
}

/*
 * Inlined into each of its two callers: the actor is then known and called
 * directly, the message copy inline.
 */
__always_inline int unix_stream_read_generic(struct unix_stream_read_state *state, bool freezable)
{
	const auto recv_actor = state->recv_actor;
	/*
	 * A message read always has a message (its actor copies into it) and a
	 * splice read never has one: known from the actor, the pointer is not
	 * tested.
	 */
	const bool to_msg = recv_actor == unix_stream_read_actor;
	struct socket *sock = state->socket;
	struct msghdr *msg = state->msg;
	size_t size = state->size;
	int flags = state->flags;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	/* The first buffer's writer (first_writer), noted once the read goes on past that buffer. */
	struct unix_skb_parms first_seen;
	const struct unix_skb_parms *first_writer = nullptr;
	struct scm_cookie scm = {};
	int copied = 0;
	int err = 0;
	int skip;
	/* The low mark and the time-out matter only to a reader that finds no data: 0 until then. */
	int target = 0;
	long timeo = 0;

	if (sk->sk_state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (to_msg)
		msg->msg_namelen = 0;

	mutex_lock_member(u, iolock);
	skip = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;

	do {
		struct sk_buff *skb;
		int chunk;

		unix_state_lock_inline(sk);
		if (sock_flag_const(sk, SOCK_DEAD)) {
			err = -ECONNRESET;
			unix_state_unlock(sk);
			break;
		}
		skb = unix_skb_after(&sk->sk_receive_queue, &skip);
		if (!skb) {
			u->recursion_level = 0;
			if (!target) {
				/* Out of the size asked for, not what is left of it. */
				const size_t asked = state->size;

				target = (flags & MSG_WAITALL) ? (int)asked
							       : (int)min_t(size_t, (size_t)sk->sk_rcvlowat, asked);
				/* A read of no bytes has all it asked for: it does not wait. */
				if (target < 1 && asked)
					target = 1;
				timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
			}
			if (copied >= target) {
				unix_state_unlock(sk);
				break;
			}
			err = sock_error(sk);
			if (err) {
				unix_state_unlock(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN) {
				unix_state_unlock(sk);
				break;
			}
			if (!timeo) {
				unix_state_unlock(sk);
				err = -EAGAIN;
				break;
			}
			timeo = unix_stream_data_wait(sk, timeo, freezable);
			if (signal_pending(current)) {
				/* The bytes already copied still get their control data. */
				err = sock_intr_errno(timeo);
				goto unlocked;
			}
			mutex_lock_member(u, iolock);
			continue;
		}
		/*
		 * A message read that consumes keeps the pin of the state lock's
		 * turn for the copy (see unix_stream_read_actor_pinned) and the
		 * unlink and free after it, whose queue locks then take the pinned
		 * turns; every way out before those drops it.
		 */
		bool pinned = to_msg && !(flags & MSG_PEEK);
		if (pinned)
			unix_state_unlock_keep_pin(sk);
		else
			unix_state_unlock_inline(sk);
		const auto drop_pin = [&pinned]() __attribute__((always_inline)) {
			if (pinned)
				unix_drop_pin(&pinned);
		};

		/* Data of different writers never merges into one read. */
		if (first_writer) {
			if (!unix_skb_scm_eq(skb, first_writer->pid, first_writer->uid, first_writer->gid) ||
			    UNIXCB(skb).secid != first_writer->secid) {
				drop_pin();
				break;
			}
		} else if (test_bit_const(SOCK_PASSCRED, &sock->flags)) {
			scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
			scm.secid = UNIXCB(skb).secid;
		}

		if (to_msg && msg->msg_name && !copied)
			unix_copy_addr(msg, skb->sk);

		chunk = (int)min_t(unsigned int, skb->len - UNIXCB(skb).consumed - (unsigned int)skip,
				   (unsigned int)size);
		atomic_member_inc(skb, users); /* skb_get */
		if (pinned)
			chunk = unix_stream_read_actor_pinned(skb, skip, chunk, state, &pinned);
		else
			chunk = recv_actor(skb, skip, chunk, state);
		/*
		 * A buffer another reader emptied during the copy has left the queue:
		 * the hold may be its last reference, so it is not looked at again.
		 */
		const bool emptied = skb->len == UNIXCB(skb).consumed;
		/*
		 * The hold goes with one decrement: the queue almost always keeps its
		 * reference, and when the hold was the last the buffer goes as
		 * consume_skb would free it.
		 */
		if (unlikely(atomic_member_dec_and_test(skb, users))) {
			trace_consume_skb(skb);
			__kfree_skb(skb);
		}
		if (chunk < 0) {
			drop_pin();
			if (!copied)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= (size_t)chunk;
		if (unlikely(emptied)) {
			drop_pin();
			break;
		}
		/* A read that goes on past this first buffer compares the next ones' writer with its own. */
		if (size && !first_writer) {
			first_seen = UNIXCB(skb);
			first_writer = &first_seen;
		}

		if (!(flags & MSG_PEEK)) {
			bool had_files = UNIXCB(skb).fp != nullptr;

			UNIXCB(skb).consumed += (u32)chunk;
			if (sk->sk_peek_off >= 0)
				sk->sk_peek_off = sk->sk_peek_off > chunk ? sk->sk_peek_off - chunk : 0;
			if (had_files) {
				drop_pin();
				/* The files go with the buffer's first byte read, not with a read of none. */
				if (likely(chunk))
					unix_detach_fds(&scm, skb);
			}
			if (skb->len > UNIXCB(skb).consumed) {
				drop_pin();
				break;
			}
			if (pinned)
				unix_queue_unlink_pinned(sk, skb);
			else
				unix_queue_unlink_keep_pin(sk, skb);
			/*
			 * The reader frees what it read: the destructor's steps in
			 * line, pinned still by the unlink's turn, so that the
			 * writers' wake-up takes its queue lock pinned.
			 */
			consume_skb_inline<unix_destruct_scm, unix_destruct_scm_pinned_inline>(skb);
			unix_unpin();
			if (had_files)
				break;
		} else {
			if (sk->sk_peek_off >= 0)
				sk->sk_peek_off += chunk;
			if (UNIXCB(skb).fp) {
				if (chunk)
					unix_peek_fds(&scm, skb);
				break;
			}
			skip = unix_peek_skip_past(sk, skb);
		}
	} while (size);

	mutex_unlock_member(u, iolock);
unlocked:
	/* No credentials or security context asked for and no files: no control data to deliver. */
	if (to_msg && (((unsigned long)scm.pid | (unsigned long)scm.fp) ||
		    (READ_ONCE(sock->flags) & ((1UL << SOCK_PASSCRED) | (1UL << SOCK_PASSSEC)))))
		scm_recv(sock, msg, &scm, flags);
	else
		scm_destroy(&scm);
	return copied ? copied : err;
}

} // namespace

int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct unix_stream_read_state state = {
		.recv_actor = unix_stream_read_actor,
		.socket = sock,
		.msg = msg,
		.pipe = nullptr,
		.size = size,
		.flags = flags,
		.splice_flags = 0,
	};

	return unix_stream_read_generic(&state, true);
}

ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
				unsigned int flags)
{
	struct unix_stream_read_state state = {
		.recv_actor = unix_stream_splice_actor,
		.socket = sock,
		.msg = nullptr,
		.pipe = pipe,
		.size = size,
		.flags = 0,
		.splice_flags = flags,
	};

	if (unlikely(*ppos))
		return -ESPIPE;
	if ((sock->file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK))
		state.flags = MSG_DONTWAIT;
	return unix_stream_read_generic(&state, false);
}
