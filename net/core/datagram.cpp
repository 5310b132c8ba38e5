/*
 * Datagram receive for the protocols without a receive path of their own:
 * taking datagrams off the receive queue (or peeking at them), waiting for
 * them, copying them to the reader, and the readiness of poll.
 */
#include <varno/datagram.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/net.h>
#include <varno/skbuff.h>
#include <varno/socket.h>
#include <varno/poll.h>
#include <varno/sock_poll.h>
#include <varno/uio.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/wait.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/checksum.h>
#include <varno/bug.h>
#include <varno/trace_events_skb.h>
#include <net/busy_poll.h>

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

/* Written once, inline: the receive loop runs it in its own body instead of a call. */
static __always_inline struct sk_buff *skb_try_recv_inline(struct sock *sk, unsigned int flags, int *peeked, int *off,
							   int *err, struct sk_buff **last)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	struct sk_buff *skb;
	int error = sock_error(sk);

	*peeked = 0;
	if (error) {
		*err = error;
		return nullptr;
	}
	int _off;

	do {
		_off = *off;
		*last = (struct sk_buff *)queue;
		SpinLockIrqSave g(queue->lock);

		skb_queue_walk(queue, skb) {
			*last = skb;
			*peeked = skb->peeked;
			if (!(flags & MSG_PEEK)) {
				__skb_unlink(skb, queue);
				*off = _off;
				return skb;
			}
			/*
			 * Whole datagrams before the offset are skipped; so is an empty
			 * one a peek offset already went past. Without a peek offset
			 * every peek sees the head, empty or not.
			 */
			if (_off >= (int)skb->len &&
			    (skb->len || _off || (skb->peeked && READ_ONCE(sk->sk_peek_off) >= 0))) {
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
		/* Empty: a busy-polling socket may find packets on its device queue. */
		g.unlock();
	} while (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_DONTWAIT));
	*err = -EAGAIN;
	return nullptr;
}

struct sk_buff *__skb_try_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err,
					struct sk_buff **last)
{
	return skb_try_recv_inline(sk, flags, peeked, off, err, last);
}
EXPORT_SYMBOL(__skb_try_recv_datagram);

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err)
{
	struct sk_buff *skb, *last = nullptr;
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

	do {
		skb = skb_try_recv_inline(sk, flags, peeked, off, err, &last);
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

namespace {

/* Keeps less than a quantum of the socket's forward allocation, returning the rest. */
void sk_mem_reclaim_partial(struct sock *sk)
{
	if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);
}

/* Drops a reference; true when it was the last one (the caller frees). */
bool skb_unref(struct sk_buff *skb)
{
	if (atomic_read(&skb->users) == 1)
		return true;
	return atomic_dec_and_test(&skb->users);
}

} // namespace

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	consume_skb(skb);
	sk_mem_reclaim_partial(sk);
}
EXPORT_SYMBOL(skb_free_datagram);

namespace {

/* After a datagram is consumed the peek offset points that much less far into the queue. */
void sk_peek_offset_bwd(struct sock *sk, int val)
{
	if (sk->sk_peek_off >= 0)
		sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}

} // namespace

/*
 * Frees a datagram that len bytes of the queue were read from: the last
 * user uncharges it from the socket under the socket's lock, the memory
 * itself goes back after the lock is dropped.
 */
void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len)
{
	if (!skb_unref(skb)) {
		sk_peek_offset_bwd(sk, len);
		return;
	}
	bool slow = lock_sock_fast(sk);

	sk_peek_offset_bwd(sk, len);
	skb_orphan(skb);
	sk_mem_reclaim_partial(sk);
	unlock_sock_fast(sk, slow);
	__kfree_skb(skb);
}
EXPORT_SYMBOL(__skb_free_datagram_locked);

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	int err = 0;

	if (flags & MSG_PEEK) {
		err = -ENOENT;
		SpinLockBh g(sk->sk_receive_queue.lock);
		/*
		 * Still queued, wherever a peek at an offset found it: a buffer
		 * off the queue has its links cleared.
		 */
		if (skb->next) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			atomic_dec(&skb->users);
			err = 0;
		}
	}
	kfree_skb(skb);
	/* Whoever unlinked it, the datagram was lost to this reader. */
	atomic_inc(&sk->sk_drops);
	sk_mem_reclaim_partial(sk);
	return err;
}
EXPORT_SYMBOL(skb_kill_datagram);

namespace {

/*
 * Walks bytes [offset, offset + len) of a packet part by part (the linear
 * area, each page fragment, each buffer of the fragment list in turn),
 * calling step(address, position in the copy, bytes) for each piece; a
 * step that handles fewer bytes ends the walk. Returns the bytes done.
 */
template <typename Step>
int datagram_walk(const struct sk_buff *skb, int offset, int len, int pos, Step &step)
{
	int start = (int)skb_headlen(skb), done = 0;
	int copy = start - offset;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		int n = step(skb->data + offset, pos, copy);

		done += n;
		if (n < copy)
			return done;
		offset += copy;
		len -= copy;
		pos += copy;
	}
	for (int i = 0; i < skb_shinfo(skb)->nr_frags && len > 0; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		const int end = start + (int)skb_frag_size(frag);

		WARN_ON(start > offset + len);
		copy = end - offset;
		if (copy > 0) {
			if (copy > len)
				copy = len;
			u8 *vaddr = static_cast<u8 *>(page_address(skb_frag_page(frag))) + frag->page_offset;
			int n = step(vaddr + offset - start, pos, copy);

			done += n;
			if (n < copy)
				return done;
			offset += copy;
			len -= copy;
			pos += copy;
		}
		start = end;
	}
	for (const struct sk_buff *frag_iter = skb_shinfo(skb)->frag_list; frag_iter && len > 0;
	     frag_iter = frag_iter->next) {
		const int end = start + (int)frag_iter->len;

		WARN_ON(start > offset + len);
		copy = end - offset;
		if (copy > 0) {
			if (copy > len)
				copy = len;
			int n = datagram_walk(frag_iter, offset - start, copy, pos, step);

			done += n;
			if (n < copy)
				return done;
			offset += copy;
			len -= copy;
			pos += copy;
		}
		start = end;
	}
	return done;
}

} // namespace

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	const size_t count0 = iov_iter_count(to);
	auto step = [&](const u8 *p, int, int n) { return (int)copy_to_iter(p, (size_t)n, to); };
	int done;

	/* All of it in the linear part, as most small segments are: the walk's first step alone. */
	if (len <= (int)skb_headlen(skb) - offset)
		done = step(skb->data + offset, 0, len);
	else
		done = datagram_walk(skb, offset, len, 0, step);
	if (done == len)
		return 0;
	/* Short: a reader whose buffer is full has all it asked for; otherwise undo what went. */
	if (!iov_iter_count(to))
		return 0;
	iov_iter_revert(to, count0 - iov_iter_count(to));
	return -EFAULT;
}
EXPORT_SYMBOL(skb_copy_datagram_iter);

int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
	auto step = [&](const u8 *p, int, int n) { return (int)copy_from_iter(const_cast<u8 *>(p), (size_t)n, from); };

	return datagram_walk(skb, offset, len, 0, step) == len ? 0 : -EFAULT;
}
EXPORT_SYMBOL(skb_copy_datagram_from_iter);

namespace {

/* Copies while summing: each piece's sum joins the running one at its position. */
int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, __wsum *csump)
{
	const size_t count0 = iov_iter_count(to);
	__wsum csum = *csump;
	auto step = [&](const u8 *p, int pos, int n) {
		__wsum part = 0;
		int got = (int)csum_and_copy_to_iter(p, (size_t)n, &part, to);

		if (got == n)
			csum = csum_block_add_ext(csum, part, pos, n);
		return got;
	};

	/*
	 * The running sum already holds the bytes before offset: each piece
	 * joins it at its place in the packet (the same as its place in the
	 * copy for the even header lengths the protocols have).
	 */
	if (datagram_walk(skb, offset, len, offset, step) != len) {
		iov_iter_revert(to, count0 - iov_iter_count(to));
		return -EFAULT;
	}
	*csump = csum;
	return 0;
}

} // namespace

/*
 * The packet from hlen on into the message, its checksum verified on the
 * way: a reader with room for all of it gets the copy and the check in one
 * pass (a bad sum takes the copy back); a shorter one is checked first.
 */
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg)
{
	const int chunk = (int)skb->len - hlen;

	if (!chunk)
		return 0;
	if (iov_iter_count(&msg->msg_iter) < (size_t)chunk) {
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		if (skb_copy_datagram_msg(skb, hlen, msg, chunk))
			return -EFAULT;
		return 0;
	}
	__wsum csum = csum_partial(skb->data, hlen, skb->csum);

	if (skb_copy_and_csum_datagram(skb, hlen, &msg->msg_iter, chunk, &csum))
		return -EFAULT;
	if (csum_fold(csum)) {
		iov_iter_revert(&msg->msg_iter, (size_t)chunk);
		return -EINVAL;
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev);
	return 0;
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram_msg);

/*
 * Fills skb from the sender's memory without copying the paged part: the
 * linear area takes what fits, the rest becomes fragments over the
 * sender's own pages, pinned, and charged to the owner's send memory.
 */
int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from)
{
	int len = (int)iov_iter_count(from);
	int copy = (int)skb_headlen(skb) < len ? (int)skb_headlen(skb) : len;
	int frag = skb_shinfo(skb)->nr_frags;

	if (skb_copy_datagram_from_iter(skb, 0, from, copy))
		return -EFAULT;
	while (iov_iter_count(from)) {
		struct page *pages[MAX_SKB_FRAGS];
		size_t start;
		ssize_t copied;
		int n = 0;

		if (frag == MAX_SKB_FRAGS)
			return -EMSGSIZE;
		copied = iov_iter_get_pages(from, pages, ~0U, (unsigned int)(MAX_SKB_FRAGS - frag), &start);
		if (copied < 0)
			return -EFAULT;
		iov_iter_advance(from, (size_t)copied);
		const unsigned long truesize = PAGE_ALIGN((unsigned long)copied + start);

		skb->data_len += (unsigned int)copied;
		skb->len += (unsigned int)copied;
		skb->truesize += (unsigned int)truesize;
		if (skb->sk)
			atomic_add((int)truesize, &skb->sk->sk_wmem_alloc);
		while (copied) {
			const int size = (int)(copied < (ssize_t)(PAGE_SIZE - start) ? copied : (ssize_t)(PAGE_SIZE - start));

			/* A page from the emergency reserves marks the buffer. */
			skb_fill_page_desc(skb, frag++, pages[n], (int)start, size);
			start = 0;
			copied -= size;
			n++;
		}
	}
	return 0;
}
EXPORT_SYMBOL(zerocopy_sg_from_iter);

unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask = 0;

	sock_poll_wait(file, sk_sleep(sk), wait);
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	/* A connection socket is hung up when closed, and cannot send before it is connected. */
	if (connection_based(sk)) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}
	if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf / 2 || sk->sk_sndbuf == 0)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else if (sock_flag(sk, SOCK_FASYNC) && sk->sk_socket)
		set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
	return mask;
}
EXPORT_SYMBOL(datagram_poll);
