/*
 * Datagram receive for the protocols without a receive path of their own:
 * taking datagrams off the receive queue (or peeking at them), waiting for
 * them, copying them to the reader, and the readiness of poll.
 */
#include <varno/datagram.h>
#include <varno/sock.h>
#include <varno/net.h>
#include <varno/skbuff.h>
#include <varno/socket.h>
#include <varno/poll.h>
#include <varno/uio.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/wait.h>
#include <varno/export.h>
#include <varno/trace_events_skb.h>

DEFINE_TRACE(skb_copy_datagram_iovec);

namespace {

/* Wake a receiver only for input or errors (or for wake-ups without an event key). */
int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	unsigned long bits = (unsigned long)key;

	if (bits && !(bits & (POLLIN | POLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

bool connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET;
}

} // namespace

int __skb_wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb)
{
	int error;
	DEFINE_WAIT_FUNC(wait, receiver_wake_function);

	prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	error = sock_error(sk);
	if (error)
		goto out_err;
	if (sk->sk_receive_queue.prev != skb)
		goto out;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		goto out_noerr;
	error = -ENOTCONN;
	if (connection_based(sk) && sk->sk_state != TCP_ESTABLISHED && sk->sk_state != TCP_LISTEN)
		goto out_err;
	if (signal_pending(current))
		goto interrupted;
	error = 0;
	*timeo_p = schedule_timeout(*timeo_p);
out:
	finish_wait(sk_sleep(sk), &wait);
	return error;
interrupted:
	error = sock_intr_errno(*timeo_p);
out_err:
	*err = error;
	goto out;
out_noerr:
	*err = 0;
	error = 1;
	goto out;
}
EXPORT_SYMBOL(__skb_wait_for_more_packets);

struct sk_buff *__skb_try_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err,
					struct sk_buff **last)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	struct sk_buff *skb;
	int error = sock_error(sk);

	*peeked = 0;
	if (error) {
		*err = error;
		return nullptr;
	}
	int _off = *off;

	*last = (struct sk_buff *)queue;
	{
		SpinLockIrqSave g(queue->lock);

		skb_queue_walk(queue, skb) {
			*last = skb;
			*peeked = skb->peeked;
			if (!(flags & MSG_PEEK)) {
				__skb_unlink(skb, queue);
				*off = _off;
				return skb;
			}
			/* Whole datagrams before the offset are skipped; so is an empty one already seen. */
			if (_off >= (int)skb->len && (skb->len || _off || skb->peeked)) {
				_off -= (int)skb->len;
				continue;
			}
			if (!skb->peeked) {
				if (skb_shared(skb)) {
					struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

					if (!nskb) {
						*err = -ENOMEM;
						return nullptr;
					}
					nskb->prev = skb->prev;
					nskb->next = skb->next;
					skb->prev->next = nskb;
					skb->next->prev = nskb;
					consume_skb(skb);
					skb = nskb;
				}
				skb->peeked = 1;
			}
			atomic_inc(&skb->users);
			*off = _off;
			return skb;
		}
	}
	*err = -EAGAIN;
	return nullptr;
}
EXPORT_SYMBOL(__skb_try_recv_datagram);

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err)
{
	struct sk_buff *skb, *last;
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

	do {
		skb = __skb_try_recv_datagram(sk, flags, peeked, off, err, &last);
		if (skb)
			return skb;
		if (*err != -EAGAIN || !timeo)
			break;
	} while (!__skb_wait_for_more_packets(sk, err, &timeo, last));
	return nullptr;
}
EXPORT_SYMBOL(__skb_recv_datagram);

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
	int peeked, off = 0;

	return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}
EXPORT_SYMBOL(skb_recv_datagram);

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	consume_skb(skb);
}
EXPORT_SYMBOL(skb_free_datagram);

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	int err = 0;

	if (flags & MSG_PEEK) {
		err = -ENOENT;
		SpinLockIrqSave g(sk->sk_receive_queue.lock);
		if (skb == skb_peek(&sk->sk_receive_queue)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			atomic_dec(&skb->users);
			err = 0;
		}
	}
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(skb_kill_datagram);

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	int start = (int)skb_headlen(skb);
	int copy = start - offset;
	char bounce[256];

	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (copy_to_iter(skb->data + offset, (size_t)copy, to) != (size_t)copy)
			return -EFAULT;
		offset += copy;
		len -= copy;
	}
	/* The paged rest goes through a small bounce buffer. */
	while (len > 0) {
		int chunk = len < (int)sizeof(bounce) ? len : (int)sizeof(bounce);

		if (skb_copy_bits(skb, offset, bounce, chunk))
			return -EFAULT;
		if (copy_to_iter(bounce, (size_t)chunk, to) != (size_t)chunk)
			return -EFAULT;
		offset += chunk;
		len -= chunk;
	}
	return 0;
}
EXPORT_SYMBOL(skb_copy_datagram_iter);

unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask = 0;

	poll_wait(file, sk_sleep(sk), wait);
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf / 2 || sk->sk_sndbuf == 0)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else if (sk->sk_socket)
		set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
	return mask;
}
EXPORT_SYMBOL(datagram_poll);
