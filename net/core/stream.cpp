/*
 * Byte-stream sockets: waking writers when the send queue drains, the
 * waits for a connection, for send room and for the close to finish, and
 * the purge of a dying socket's queues.
 */
#include <varno/tcp.h>
#include <varno/sock.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/fcntl.h>
#include <varno/wait.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/export.h>
#include <varno/prandom.h>

namespace {

void stream_wake_async(struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SOCK_FASYNC))
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
}

bool sk_stream_closing(const struct sock *sk)
{
	return (1 << sk->sk_state) & (TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_LAST_ACK);
}

} // namespace

void sk_stream_write_space(struct sock *sk)
{
	struct socket *sock = sk->sk_socket;
	struct socket_wq *wq;

	if (sk_stream_is_writeable(sk) && sock) {
		clear_bit(SOCK_NOSPACE, &sock->flags);
		rcu_read_lock();
		wq = rcu_dereference(sk->sk_wq);
		/* The space freed is visible before the look at the sleepers (a writer checks it after queueing). */
		smp_mb();
		if (wq && waitqueue_active(&wq->wait))
			__wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
					   (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
		if (wq && !(sk->sk_shutdown & SEND_SHUTDOWN))
			stream_wake_async(sk, SOCK_WAKE_SPACE, FASYNC_POLL_OUT);
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL(sk_stream_write_space);

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
	DEFINE_WAIT(wait);
	int done;

	do {
		int err = sock_error(sk);

		if (err)
			return err;
		if ((1 << sk->sk_state) & ~(TCPF_SYN_SENT | TCPF_SYN_RECV))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		sk->sk_write_pending++;
		release_sock(sk);
		if (!sk->sk_err && ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)))
			*timeo_p = schedule_timeout(*timeo_p);
		lock_sock(sk);
		/* Connected, and without an error: anything else goes round to report why not. */
		done = !sk->sk_err && ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT));
		finish_wait(sk_sleep(sk), &wait);
		sk->sk_write_pending--;
	} while (!done);
	return 0;
}
EXPORT_SYMBOL(sk_stream_wait_connect);

void sk_stream_wait_close(struct sock *sk, long timeout)
{
	if (!timeout)
		return;
	DEFINE_WAIT(wait);

	do {
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (sk_stream_closing(sk))
			timeout = schedule_timeout(timeout);
		lock_sock(sk);
		if (!sk_stream_closing(sk))
			break;
	} while (!signal_pending(current) && timeout);
	finish_wait(sk_sleep(sk), &wait);
}
EXPORT_SYMBOL(sk_stream_wait_close);

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
	int err = 0;
	long vm_wait = 0;
	long current_timeo = *timeo_p;
	const bool noblock = !*timeo_p;
	DEFINE_WAIT(wait);

	/*
	 * Room in the socket's own buffer: it waits for the protocol's memory
	 * pool, first a short random while, so that the senders the pool
	 * refused do not all come back at once.
	 */
	if (sk_stream_memory_free(sk))
		current_timeo = vm_wait = (long)(prandom_u32() % (HZ / 5)) + 2;

	for (;;) {
		if (sock_flag(sk, SOCK_FASYNC))
			set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
			goto do_error;
		if (!*timeo_p) {
			/* The writer polls next: space returning must wake it. */
			if (noblock)
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
			goto do_nonblock;
		}
		if (signal_pending(current))
			goto do_interrupted;
		clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
		if (sk_stream_memory_free(sk) && !vm_wait)
			break;
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		sk->sk_write_pending++;
		release_sock(sk);
		if (!sk->sk_err && !(sk->sk_shutdown & SEND_SHUTDOWN) && !(sk_stream_memory_free(sk) && !vm_wait))
			current_timeo = schedule_timeout(current_timeo);
		lock_sock(sk);
		sk->sk_write_pending--;
		if (vm_wait) {
			vm_wait -= current_timeo;
			current_timeo = *timeo_p;
			if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
				current_timeo = 0;
			vm_wait = 0;
		}
		*timeo_p = current_timeo;
	}
out:
	finish_wait(sk_sleep(sk), &wait);
	return err;
do_error:
	err = -EPIPE;
	goto out;
do_nonblock:
	err = -EAGAIN;
	goto out;
do_interrupted:
	err = sock_intr_errno(*timeo_p);
	goto out;
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_stream_error(struct sock *sk, int flags, int err)
{
	if (err == -EPIPE)
		err = sock_error(sk) ? : -EPIPE;
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}
EXPORT_SYMBOL(sk_stream_error);

void sk_stream_kill_queues(struct sock *sk)
{
	__skb_queue_purge(&sk->sk_receive_queue);
	__skb_queue_purge(&sk->sk_error_queue);
	WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
	sk_mem_reclaim(sk);
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);
}
EXPORT_SYMBOL(sk_stream_kill_queues);
