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

namespace {

/* Sleep until a datagram is queued, an error shows, the receive side is shut, or a signal or time-out. */
int wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb)
{
	int error;
	DEFINE_WAIT(wait);

	prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	error = sock_error(sk);
	if (error)
		goto out_err;
	if (sk->sk_receive_queue.prev != skb)
		goto out;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		goto out_noerr;
	error = -ENOTCONN;
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_ESTABLISHED)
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

} // namespace

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	struct sk_buff *skb, *last;
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

	*peeked = 0;
	do {
		int error = sock_error(sk);

		if (error) {
			*err = error;
			return nullptr;
		}
		{
			SpinLockIrqSave g(queue->lock);
			int skip = *off;

			last = (struct sk_buff *)queue;
			skb_queue_walk(queue, skb) {
				last = skb;
				if (flags & MSG_PEEK) {
					if (skip >= (int)skb->len) {
						skip -= (int)skb->len;
						continue;
					}
					*peeked = 1;
					skb_get(skb);
					*off = skip;
				} else {
					__skb_unlink(skb, queue);
					*off = 0;
				}
				return skb;
			}
		}
		if (!timeo) {
			*err = -EAGAIN;
			return nullptr;
		}
	} while (!wait_for_more_packets(sk, err, &timeo, last));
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
