/*
 * Local datagram and sequenced-packet sockets. A datagram socket may have a
 * default destination and may send to any named socket of its type; a
 * receiver's queue length throttles senders that it is not connected back
 * to. A writer that found such a receiver full is woken through the
 * receiver's peer_wait, also while it waits in poll: its peer_wake entry
 * sits on that queue and relays the wake-up to the writer's own queue.
 * Sequenced-packet sockets use these paths on a stream-style connection.
 */
#include "af_unix_internal.h"
#include <varno/datagram.h>
#include <varno/filter.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/socket.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/lock_guard.h>

namespace {

void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_lock(sk1);
		return;
	}
	if (sk1 < sk2) {
		unix_state_lock(sk1);
		spin_lock_nested(&unix_sk(sk2)->lock, SINGLE_DEPTH_NESTING);
	} else {
		unix_state_lock(sk2);
		spin_lock_nested(&unix_sk(sk1)->lock, SINGLE_DEPTH_NESTING);
	}
}

void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_unlock(sk1);
		return;
	}
	unix_state_unlock(sk1);
	unix_state_unlock(sk2);
}

/* Register sk to be woken when other's queue drains; 1 while other is still full. */
int unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
	struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
	int rc = 0;

	SpinLock g(u_other->peer_wait.lock);
	if (!u->peer_wake.private_data) {
		u->peer_wake.private_data = other;
		__add_wait_queue(&u_other->peer_wait, &u->peer_wake);
		rc = 1;
	}
	return rc;
}

int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
	int connected = unix_dgram_peer_wake_connect(sk, other);

	if (unix_recvq_full(other))
		return 1;
	if (connected)
		unix_dgram_peer_wake_disconnect(sk, other);
	return 0;
}

void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	if (!skb_queue_empty(&sk->sk_receive_queue)) {
		skb_queue_purge(&sk->sk_receive_queue);
		wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
		/* The old destination was connected back to us: tell it its peer went. */
		if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
			other->sk_err = ECONNRESET;
			other->sk_error_report(other);
		}
	}
}

} // namespace

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
	struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);

	SpinLock g(u_other->peer_wait.lock);
	if (u->peer_wake.private_data == other) {
		__remove_wait_queue(&u_other->peer_wait, &u->peer_wake);
		u->peer_wake.private_data = nullptr;
	}
}

int unix_dgram_peer_wake_relay(wait_queue_t *q, unsigned int mode, int flags, void *key)
{
	struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
	struct sock *sk = &u->sk;
	wait_queue_head_t *u_sleep;

	(void)flags;
	/* The waker holds the receiver's peer_wait lock. */
	__remove_wait_queue(&unix_sk(static_cast<struct sock *>(q->private_data))->peer_wait, q);
	q->private_data = nullptr;
	u_sleep = sk->sk_wq ? sk_sleep(sk) : nullptr;
	if (u_sleep)
		__wake_up(u_sleep, mode, 1, key);
	return 0;
}

int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(addr);
	struct sock *other;
	unsigned int hash = 0;
	int err;

	(void)flags;
	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;

	if (addr->sa_family != AF_UNSPEC) {
		err = unix_mkname(sunaddr, alen, &hash);
		if (err < 0)
			return err;
		alen = err;
		if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->addr) {
			err = unix_autobind(sock);
			if (err)
				return err;
		}
restart:
		other = unix_find_other(net, sunaddr, alen, sock->type, hash, &err);
		if (!other)
			return err;
		unix_state_double_lock(sk, other);
		if (sock_flag(other, SOCK_DEAD)) {
			unix_state_double_unlock(sk, other);
			sock_put(other);
			goto restart;
		}
		/* The destination talks to us or to nobody. */
		if (unix_peer(other) != sk && unix_peer(other)) {
			unix_state_double_unlock(sk, other);
			sock_put(other);
			return -EPERM;
		}
		err = security_unix_may_send(sk->sk_socket, other->sk_socket);
		if (err) {
			unix_state_double_unlock(sk, other);
			sock_put(other);
			return err;
		}
	} else {
		other = nullptr;
		unix_state_double_lock(sk, other);
	}

	if (unix_peer(sk)) {
		struct sock *old_peer = unix_peer(sk);

		unix_peer(sk) = other;
		unix_dgram_peer_wake_disconnect(sk, old_peer);
		if (sk->sk_wq)
			__wake_up(sk_sleep(sk), TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
		unix_state_double_unlock(sk, other);
		if (other != old_peer)
			unix_dgram_disconnected(sk, old_peer);
		sock_put(old_peer);
	} else {
		unix_peer(sk) = other;
		unix_state_double_unlock(sk, other);
	}
	return 0;
}

int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	auto *sunaddr = static_cast<struct sockaddr_un *>(msg->msg_name);
	struct sock *other = nullptr;
	int namelen = 0;
	int err;
	unsigned int hash = 0;
	struct sk_buff *skb;
	long timeo;
	bool sk_locked;
	struct scm_cookie scm;
	size_t paged;
	int max_level;

	if (unlikely(!unix_gc_idle()))
		wait_for_unix_gc();
	err = unix_scm_send(sock, msg, &scm);
	if (err < 0)
		return err;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = nullptr;
		other = unix_peer_get(sk);
		err = -ENOTCONN;
		if (!other)
			goto out;
	}

	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr) {
		err = unix_autobind(sock);
		if (err)
			goto out;
	}

	err = -EMSGSIZE;
	if (len > (size_t)sk->sk_sndbuf - 32)
		goto out;

	/* Past what four pages hold linear, the excess (in whole pages, up to a full set) goes to fragments. */
	paged = 0;
	if (len > UNIX_DGRAM_LINEAR_ONLY_MAX)
		paged = PAGE_ALIGN(min_t(size_t, len - UNIX_DGRAM_LINEAR_ONLY_MAX, UNIX_DGRAM_PAGED_MAX));
	skb = sock_alloc_send_pskb(sk, len - paged, paged, msg->msg_flags & MSG_DONTWAIT, &err, UNIX_SKB_FRAGS_ORDER);
	if (!skb)
		goto out;
	err = unix_scm_to_skb(&scm, skb, true);
	if (err < 0)
		goto out_free;
	max_level = err + 1;
	if (unix_skb_fill_from_msg(skb, len - paged, paged, msg)) {
		err = -EFAULT;
		goto out_free;
	}
	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
	if (!other) {
		err = -ECONNRESET;
		if (!sunaddr)
			goto out_free;
		other = unix_find_other(net, sunaddr, namelen, sk->sk_type, hash, &err);
		if (!other)
			goto out_free;
	}

	if (sk_filter(other, skb) < 0) {
		/* Refused by the destination's filter: dropped, yet the sender sees it sent. */
		err = (int)len;
		goto out_free;
	}

	sk_locked = false;
	unix_state_lock(other);
restart_locked:
	err = -EPERM;
	if (unix_peer(other) != sk && unix_peer(other))
		goto out_unlock;

	if (unlikely(sock_flag(other, SOCK_DEAD))) {
		/* The destination went: a connected one is cleared and reported. */
		unix_state_unlock(other);
		sock_put(other);
		if (!sk_locked)
			unix_state_lock(sk);
		err = 0;
		if (unix_peer(sk) == other) {
			unix_peer(sk) = nullptr;
			unix_dgram_peer_wake_disconnect(sk, other);
			if (sk->sk_wq)
				__wake_up(sk_sleep(sk), TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
			unix_state_unlock(sk);
			/* The end of a sequenced-packet connection: what its peer sent before going stays readable. */
			if (sk->sk_type != SOCK_SEQPACKET)
				unix_dgram_disconnected(sk, other);
			sock_put(other);
			err = -ECONNREFUSED;
		} else {
			unix_state_unlock(sk);
		}
		other = nullptr;
		if (err)
			goto out_free;
		goto restart;
	}

	err = -EPIPE;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;

	if (sk->sk_type != SOCK_SEQPACKET) {
		err = security_unix_may_send(sk->sk_socket, other->sk_socket);
		if (err)
			goto out_unlock;
	}

	/* The limit throttles others: a socket writing to itself would only wait for itself. */
	if (unlikely(other != sk && unix_peer(other) != sk && unix_recvq_full(other))) {
		if (timeo) {
			timeo = unix_wait_for_peer(other, timeo);
			err = sock_intr_errno(timeo);
			if (signal_pending(current))
				goto out_free_put;
			goto restart;
		}
		if (!sk_locked) {
			unix_state_unlock(other);
			unix_state_double_lock(sk, other);
		}
		if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
			err = -EAGAIN;
			sk_locked = true;
			goto out_unlock;
		}
		if (!sk_locked) {
			sk_locked = true;
			goto restart_locked;
		}
	}

	if (unlikely(sk_locked))
		unix_state_unlock(sk);
	if (sock_flag(other, SOCK_RCVTSTAMP))
		skb->tstamp = ktime_get_real();
	maybe_add_creds(skb, sock, other);
	skb_queue_tail(&other->sk_receive_queue, skb);
	if (max_level > unix_sk(other)->recursion_level)
		unix_sk(other)->recursion_level = (unsigned char)max_level;
	unix_state_unlock(other);
	other->sk_data_ready(other);
	sock_put(other);
	scm_destroy(&scm);
	return (int)len;

out_unlock:
	if (sk_locked)
		unix_state_unlock(sk);
	unix_state_unlock(other);
out_free_put:
	kfree_skb(skb);
	sock_put(other);
	scm_destroy(&scm);
	return err;
out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	scm_destroy(&scm);
	return err;
}

int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	int err;

	err = sock_error(sk);
	if (err)
		return err;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	if (msg->msg_namelen)
		msg->msg_namelen = 0;
	return unix_dgram_sendmsg(sock, msg, len);
}

int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb = nullptr;
	bool peek = flags & MSG_PEEK;
	long timeo;
	int skip = 0;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

	/*
	 * The socket layer's take and wait: a peek passes over whole datagrams
	 * before the offset (an empty one only once it has been peeked), and a
	 * waiter sleeps until the queue's tail moves, so a peek past every
	 * queued byte waits for a new datagram instead of looking again at
	 * once. A receive side shut while waiting ends the wait with no error:
	 * the end of the data.
	 */
	for (;;) {
		struct sk_buff *last;
		int peeked;

		mutex_lock(&u->iolock);
		skip = peek && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
		skb = __skb_try_recv_datagram(sk, (unsigned int)flags, &peeked, &skip, &err, &last);
		if (skb)
			break;
		mutex_unlock(&u->iolock);
		if (err != -EAGAIN)
			break;
		if (!timeo || __skb_wait_for_more_packets(sk, &err, &timeo, last))
			break;
	}

	if (!skb) {
		unix_state_lock(sk);
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
			err = 0;
		unix_state_unlock(sk);
		return err;
	}

	if (waitqueue_active(&u->peer_wait))
		__wake_up_sync_key(&u->peer_wait, TASK_INTERRUPTIBLE, 1,
				   (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));

	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	struct scm_cookie scm = {};
	size_t avail = skb->len - (unsigned int)skip;

	if (size > avail)
		size = avail;
	else if (size < avail)
		msg->msg_flags |= MSG_TRUNC;

	if (unix_skb_copy_to_iter(skb, (unsigned int)skip, &msg->msg_iter, (unsigned int)size)) {
		err = -EFAULT;
		goto out_free;
	}

	if (sock_flag(sk, SOCK_RCVTSTAMP))
		__sock_recv_timestamp(msg, sk, skb);
	scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
	scm.secid = UNIXCB(skb).secid;
	if (!peek) {
		if (UNIXCB(skb).fp)
			unix_detach_fds(&scm, skb);
		if (sk->sk_peek_off >= 0)
			sk->sk_peek_off = sk->sk_peek_off > (int)skb->len ? sk->sk_peek_off - (int)skb->len : 0;
	} else {
		if (sk->sk_peek_off >= 0)
			sk->sk_peek_off += (int)size;
		if (UNIXCB(skb).fp)
			unix_peek_fds(&scm, skb);
	}
	err = (flags & MSG_TRUNC) ? (int)avail : (int)size;
	scm_recv(sock, msg, &scm, flags);

out_free:
	consume_skb(skb);
	mutex_unlock(&u->iolock);
	return err;
}

int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	if (sock->sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(sock, msg, size, flags);
}

unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk, *other;
	unsigned int mask = 0;
	bool writable;

	poll_wait(file, sk_sleep(sk), wait);
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	if (sk->sk_type == SOCK_SEQPACKET && sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;

	/* No output events asked for: skip the peer check. */
	if (!(poll_requested_events(wait) & (POLLWRBAND | POLLWRNORM | POLLOUT)))
		return mask;

	writable = unix_writable(sk);
	if (writable) {
		unix_state_lock(sk);
		other = unix_peer(sk);
		if (other && unix_peer(other) != sk && unix_recvq_full(other) &&
		    unix_dgram_peer_wake_me(sk, other))
			writable = false;
		unix_state_unlock(sk);
	}
	if (writable)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else if (sock_flag(sk, SOCK_FASYNC) && sk->sk_socket)
		set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
	return mask;
}
