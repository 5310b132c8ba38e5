/*
 * TCP sockets: state changes, socket set-up, sending (user data copied
 * into segments and pushed out), receiving to user space, poll, ioctl,
 * the TCP socket options, close, shutdown, disconnect and abort, memory
 * pressure, and TCP's start-up (tables, limits, congestion control).
 */
#define pr_fmt(fmt) "TCP: " fmt

#include <varno/tcp.h>
#include <varno/sock_poll.h>
#include <varno/ipv6.h>
#include <varno/socket.h>
#include <varno/uio.h>
#include <varno/poll.h>
#include <varno/datagram.h>
#include <varno/uaccess.h>
#include <varno/slab.h>
#include <varno/page_services.h>
#include <varno/percpu_counter.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/sock_opts.h>
#include <varno/splice.h>
#include <varno/ratelimit.h>
#include <varno/fs.h>
#include <varno/kstrtox.h>
#include <varno/capability.h>
#include <net/busy_poll.h>
#include <varno/scm.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/sockios.h>
#include <varno/sock_lock_inline.h>
#include <varno/skbuff_free.h>
#include <varno/net_utils.h>
#include "tcp_rate_internal.h"
#include "tcp_internal.h"
#include "tcp_options_internal.h"

constinit long sysctl_tcp_mem[3];
constinit int sysctl_tcp_wmem[3] = { 4096, 16384, 4 * 1024 * 1024 };
constinit int sysctl_tcp_rmem[3] = { 4096, 87380, 6 * 1024 * 1024 };
constinit atomic_long_t tcp_memory_allocated;
constinit int tcp_memory_pressure;
constinit int sysctl_tcp_moderate_rcvbuf = 1;
constinit int sysctl_tcp_app_win = 31;
constinit struct percpu_counter tcp_orphan_count;
/* Every TCP socket there is, listeners and children included: the memory-pressure share divides by it. */
constinit struct percpu_counter tcp_sockets_allocated;
constinit struct inet_hashinfo tcp_hashinfo;

void tcp_enter_memory_pressure(struct sock *sk)
{
	if (!__atomic_load_n(&tcp_memory_pressure, __ATOMIC_RELAXED)) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMEMORYPRESSURES);
		__atomic_store_n(&tcp_memory_pressure, 1, __ATOMIC_RELAXED);
	}
}
EXPORT_SYMBOL_GPL(tcp_enter_memory_pressure);

/* ---- state ---- */

void tcp_set_state(struct sock *sk, int state)
{
	int oldstate = sk->sk_state;

	if (state == TCP_ESTABLISHED) {
		if (oldstate != TCP_ESTABLISHED)
			TCP_INC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
	} else {
		if (state == TCP_CLOSE) {
			if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
				TCP_INC_STATS(sock_net(sk), TCP_MIB_ESTABRESETS);
			sk->sk_prot->unhash(sk);
			if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
				inet_put_port(sk);
		}
		if (oldstate == TCP_ESTABLISHED)
			TCP_DEC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
	}
	sk->sk_state = (unsigned char)state;
}
EXPORT_SYMBOL_GPL(tcp_set_state);

void tcp_done(struct sock *sk)
{
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
		TCP_INC_STATS(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
	if (req)
		reqsk_fastopen_remove(sk, req, false);
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}
EXPORT_SYMBOL_GPL(tcp_done);

void tcp_write_queue_purge(struct sock *sk)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
		sk_wmem_free_skb(sk, skb);
	sk_mem_reclaim(sk);
	tcp_init_send_head(sk);
	tcp_sk(sk)->packets_out = 0;
	tcp_sk(sk)->retrans_out = 0;
	tcp_sk(sk)->lost_out = 0;
	tcp_sk(sk)->sacked_out = 0;
	tcp_sk(sk)->fackets_out = 0;
	tcp_sk(sk)->highest_sack = nullptr;
	tcp_clear_all_retrans_hints(tcp_sk(sk));
}

void tcp_init_sock(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	tp->out_of_order_queue = RB_ROOT;
	skb_queue_head_init(&tp->ucopy.prequeue);
	tcp_init_xmit_timers(sk);
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
	tp->snd_cwnd = TCP_INIT_CWND;
	/* Nothing delivered yet: what goes out before the first ACK cannot show the path's rate. */
	tp->app_limited = ~0U;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_clamp = ~0U;
	tp->mss_cache = TCP_MSS_DEFAULT;
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;
	tp->reordering = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering);
	minmax_reset(&tp->rtt_min, tcp_time_stamp(), ~0U);
	tp->do_early_retrans = tcp_early_retrans_default(tp);
	tcp_assign_congestion_control(sk);
	tp->tsoffset = 0;
	sk->sk_state = TCP_CLOSE;
	sk->sk_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	/* Lock-free lookups may still hold a pointer: the memory goes back only after a grace period. */
	sock_set_flag(sk, SOCK_RCU_FREE);
	icsk->icsk_sync_mss = tcp_sync_mss;
	sk->sk_sndbuf = sysctl_tcp_wmem[1];
	sk->sk_rcvbuf = sysctl_tcp_rmem[1];
	local_bh_disable();
	percpu_counter_inc(&tcp_sockets_allocated);
	local_bh_enable();
}
EXPORT_SYMBOL(tcp_init_sock);

/* ---- sending ---- */

namespace {

/* After a failed allocation: no more than what is queued, but never below the minimum. */
void sk_stream_moderate_sndbuf(struct sock *sk)
{
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
		int half = sk->sk_wmem_queued >> 1;

		sk->sk_sndbuf = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;
		if (sk->sk_sndbuf < SOCK_MIN_SNDBUF)
			sk->sk_sndbuf = SOCK_MIN_SNDBUF;
	}
}

} // namespace

static_assert(offsetof(struct sk_buff, cb) + sizeof(((struct sk_buff *)nullptr)->cb) <= offsetof(struct sk_buff, tail),
	      "a fresh send buffer's control block lies in the header its allocation zeroes");
static_assert(CHECKSUM_NONE == 0, "a fresh send buffer's checksum state is the zeroed one");

static __always_inline struct sk_buff *__sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule)
{
	/* Short of memory: the socket keeps at most one page in reserve. */
	if (unlikely(tcp_under_memory_pressure(sk)) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);
	size = ALIGN(size, 4);
	struct sk_buff *skb = alloc_skb_fclone((unsigned int)size + MAX_TCP_HEADER, gfp);

	if (likely(skb)) {
		bool mem_scheduled;

		/* A writer's first buffer is always charged: it must be able to make progress. */
		if (force_schedule) {
			mem_scheduled = true;
			/* The reserve usually covers it: only a charge beyond it calls. */
			if ((int)skb->truesize > sk->sk_forward_alloc)
				sk_forced_mem_schedule(sk, (int)skb->truesize);
		} else {
			mem_scheduled = sk_wmem_schedule(sk, (int)skb->truesize);
		}
		if (mem_scheduled) {
			/* The control block and the checksum state come zeroed (CHECKSUM_NONE) with the fresh header. */
			skb_reserve(skb, MAX_TCP_HEADER);
			/* What the allocator gave beyond size stays out of reach of appends. */
			skb->reserved_tailroom = (u32)(skb_tailroom(skb) - size);
			return skb;
		}
		__kfree_skb(skb);
	} else {
		sk->sk_prot->enter_memory_pressure(sk);
		sk_stream_moderate_sndbuf(sk);
	}
	return nullptr;
}

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule)
{
	return __sk_stream_alloc_skb(sk, size, gfp, force_schedule);
}

namespace {

void tcp_mark_push(struct tcp_sock *tp, struct sk_buff *skb)
{
	TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
	tp->pushed_seq = tp->write_seq;
}

bool forced_push(const struct tcp_sock *tp)
{
	return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1));
}

/*
 * Automatic corking: a short tail waits while earlier data of this socket
 * is still in the device layer; its completion pushes the tail, grown by
 * the writes made meanwhile.
 */
bool tcp_should_autocork(struct sock *sk, struct sk_buff *skb, int size_goal)
{
	return (int)skb->len < size_goal && READ_ONCE(sysctl_tcp_autocorking) && skb != tcp_write_queue_head(sk) &&
	       atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize;
}

__always_inline void tcp_push(struct sock *sk, int flags, unsigned int mss_now, int nonagle, int size_goal)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_send_head(sk))
		return;
	struct sk_buff *skb = tcp_write_queue_tail(sk);

	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, skb);
	/* The mark is the end of what was written with the out-of-band flag. */
	if (flags & MSG_OOB)
		tp->snd_up = tp->write_seq;
	if (tcp_should_autocork(sk, skb, size_goal)) {
		/* Set before the second look: a completion in between sees it and pushes. */
		if (!test_bit(TSQ_THROTTLED, &tp->tsq_flags)) {
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPAUTOCORKING);
			set_bit(TSQ_THROTTLED, &tp->tsq_flags);
		}
		smp_mb();
		if (atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize)
			return;
	}
	tcp_push_pending_frames_inline(sk, mss_now, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
}

/*
 * The bytes one send buffer may hold: about what the device takes in one
 * offloaded buffer, bounded by half the peer's largest window. The goal is
 * kept as a segment count so that it is divided again only when it moves.
 */
__always_inline unsigned int tcp_xmit_size_goal(struct sock *sk, u32 mss_now, int large_allowed)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!large_allowed || !sk_can_gso(sk))
		return mss_now;
	u32 new_size_goal = sk->sk_gso_max_size > 1 + MAX_TCP_HEADER ? sk->sk_gso_max_size - 1 - MAX_TCP_HEADER : 0;

	new_size_goal = (u32)__tcp_bound_to_half_wnd(tp, (int)new_size_goal);
	u32 size_goal = tp->gso_segs * mss_now;

	if (unlikely(new_size_goal < size_goal || new_size_goal >= size_goal + mss_now)) {
		u32 segs = new_size_goal / mss_now;

		tp->gso_segs = (u16)(segs < sk->sk_gso_max_segs ? segs : sk->sk_gso_max_segs);
		size_goal = tp->gso_segs * mss_now;
	}
	return size_goal > mss_now ? size_goal : mss_now;
}

/*
 * Linear room of a new send buffer: with scatter-gather the payload goes to
 * pages (only the first buffer of an empty queue keeps room for a small
 * write); without, a whole segment when it fits one page's worth.
 */
int select_size(const struct sock *sk, bool sg, bool first)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int tmp = (int)tp->mss_cache;

	if (sg) {
		if (sk_can_gso(sk)) {
			tmp = first ? (int)SKB_WITH_OVERHEAD(2048 - MAX_TCP_HEADER) : 0;
		} else {
			int pgbreak = (int)SKB_WITH_OVERHEAD(PAGE_SIZE - MAX_TCP_HEADER);

			if (tmp >= pgbreak && tmp <= pgbreak + 65536)
				tmp = pgbreak;
		}
	}
	return tmp;
}

/* The fragment continues the buffer's last page fragment. */
bool skb_can_coalesce(struct sk_buff *skb, int i, const struct page *page, int off)
{
	if (i) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];

		return page == frag->page && (u32)off == frag->page_offset + skb_frag_size(frag);
	}
	return false;
}

} // namespace

/* Ask for transmit time stamps of the buffer's last byte. */
__always_inline void tcp_tx_timestamp(struct sock *sk, u16 tsflags, struct sk_buff *skb)
{
	if (!tsflags || !skb)
		return;
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	__sock_tx_timestamp(tsflags, &shinfo->tx_flags);
	if (sock_flag(sk, SOCK_WIFI_STATUS))
		shinfo->tx_flags |= SKBTX_WIFI_STATUS;
	if (tsflags & SOF_TIMESTAMPING_TX_ACK)
		tcb->txstamp_ack = 1;
	if (tsflags & SOF_TIMESTAMPING_TX_RECORD_MASK)
		shinfo->tskey = tcb->seq + skb->len - 1;
}
EXPORT_SYMBOL(tcp_tx_timestamp);

namespace {

/*
 * A tail buffer made for a write that then found no memory for a byte goes
 * again while it is unsent and carries nothing (no FIN either). Pushed, it
 * would leave as a segment without data that nobody acknowledges; kept, it
 * would hide an empty write queue from the error path, which then would
 * not wake the writer's edge-triggered pollers, and nothing else would.
 */
void tcp_remove_empty_tail(struct sock *sk)
{
	struct sk_buff *skb = tcp_write_queue_tail(sk);

	/* With a send head, the tail is unsent. */
	if (!skb || !tcp_send_head(sk) || TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
		return;
	__skb_unlink(skb, &sk->sk_write_queue);
	if (tcp_send_head(sk) == skb)
		tcp_init_send_head(sk);
	if (tcp_sk(sk)->highest_sack == skb)
		tcp_sk(sk)->highest_sack = nullptr;
	sk_wmem_free_skb(sk, skb);
}

/* A connect whose SYN carries the message's first bytes; *copied is how many went in it. */
int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sockaddr *uaddr = static_cast<struct sockaddr *>(msg->msg_name);
	int err, flags;

	if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE) ||
	    (uaddr && msg->msg_namelen >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC))
		return -EOPNOTSUPP;
	if (tp->fastopen_req)
		return -EALREADY;
	tp->fastopen_req = static_cast<struct tcp_fastopen_request *>(kzalloc(sizeof(*tp->fastopen_req),
									      sk->sk_allocation));
	if (unlikely(!tp->fastopen_req))
		return -ENOBUFS;
	tp->fastopen_req->data = msg;
	tp->fastopen_req->size = size;
	flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
	err = __inet_stream_connect(sk->sk_socket, uaddr, msg->msg_namelen, flags);
	*copied = tp->fastopen_req->copied;
	tcp_free_fastopen_req(tp);
	return err;
}

} // namespace

__always_inline unsigned int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
	unsigned int mss_now = tcp_current_mss_inline(sk);

	*size_goal = (int)tcp_xmit_size_goal(sk, mss_now, !(flags & MSG_OOB));
	return mss_now;
}

int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	int flags = msg->msg_flags;
	int err, copied = 0, copied_syn = 0;
	unsigned int mss_now;
	int size_goal;
	bool sg, process_backlog = false;
	long timeo;
	struct sockcm_cookie sockc;

	lock_sock_inline(sk);
	if (flags & MSG_FASTOPEN) {
		err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size);
		if (err == -EINPROGRESS && copied_syn > 0)
			goto out;
		else if (err)
			goto out_err;
	}
	timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	/* Less to send than the window allows: rate samples from here on show the application, not the path. */
	__tcp_rate_check_app_limited(sk);
	/* Data may be sent once the connection is up; a connect in progress is waited for. */
	if (((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) && !tcp_passive_fastopen(sk)) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err != 0)
			goto out_err;
	}
	if (unlikely(tp->repair)) {
		/* Restoring a connection: data goes straight to the queue chosen, nothing is sent. */
		if (tp->repair_queue == TCP_RECV_QUEUE) {
			copied = tcp_send_rcvq(sk, msg, size);
			release_sock(sk);
			return copied;
		}
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out_err;
	}
	sockcm_init(&sockc, sk);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err)) {
			err = -EINVAL;
			goto out_err;
		}
	}
	/* Only a socket in asynchronous mode is told of the space again. */
	if (sock_flag(sk, SOCK_FASYNC))
		clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
restart:
	mss_now = tcp_send_mss(sk, &size_goal, flags);
	sg = !!(sk->sk_route_caps & NETIF_F_SG);
	process_backlog = false;
	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		goto do_error;

	while (msg_data_left(msg)) {
		int copy = 0;
		int max = size_goal;

		skb = tcp_write_queue_tail(sk);
		if (skb && tcp_send_head(sk) && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
			/* A buffer summed in software is one segment. */
			if (skb->ip_summed == CHECKSUM_NONE)
				max = (int)mss_now;
			copy = max - (int)skb->len;
		}
		if (copy <= 0 || (skb && TCP_SKB_CB(skb)->eor)) {
new_segment:
			if (!tcp_sk_stream_memory_free(sk))
				goto wait_for_sndbuf;
			/*
			 * ACKs that came in while we copied wait on the backlog:
			 * taken now, they open the window and free the queue
			 * instead of piling up until the write ends.
			 */
			if (process_backlog && sk_flush_backlog(sk))
				goto restart;
			const bool first = skb_queue_empty(&sk->sk_write_queue);

			skb = __sk_stream_alloc_skb(sk, select_size(sk, sg, first), sk->sk_allocation, first);
			if (!skb)
				goto wait_for_memory;
			process_backlog = true;
			/* The device completes the sum: the data may be cut anywhere below us. */
			if (sk->sk_route_caps & NETIF_F_CSUM_MASK)
				skb->ip_summed = CHECKSUM_PARTIAL;
			__skb_entail(sk, skb);
			/* Restored data counts as sent before: no round-trip sample is taken from it. */
			if (unlikely(tp->repair))
				TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
			copy = size_goal;
			max = size_goal;
		}
		if ((size_t)copy > msg_data_left(msg))
			copy = (int)msg_data_left(msg);
		if (skb_availroom(skb) > 0) {
			if (copy > skb_availroom(skb))
				copy = skb_availroom(skb);
			/* The tail room was just measured: the unchecked append. */
			unsigned char *to = __skb_put(skb, (unsigned int)copy);

			if (copy_from_iter(to, (size_t)copy, &msg->msg_iter) != (size_t)copy) {
				skb_trim(skb, skb->len - (unsigned int)copy);
				goto do_fault;
			}
		} else {
			bool merge = true;
			int i = skb_shinfo(skb)->nr_frags;
			struct page_frag *pfrag = sk_page_frag(sk);

			if (!sk_page_frag_refill(sk, pfrag))
				goto wait_for_memory;
			if (!skb_can_coalesce(skb, i, pfrag->page, (int)pfrag->offset)) {
				/* No room for another fragment: this buffer is done. */
				if (i >= sysctl_max_skb_frags || !sg) {
					tcp_mark_push(tp, skb);
					goto new_segment;
				}
				merge = false;
			}
			if ((unsigned int)copy > pfrag->size - pfrag->offset)
				copy = (int)(pfrag->size - pfrag->offset);
			if (!sk_wmem_schedule(sk, copy))
				goto wait_for_memory;
			if (copy_from_iter((u8 *)page_address(pfrag->page) + pfrag->offset, (size_t)copy,
					   &msg->msg_iter) != (size_t)copy)
				goto do_fault;
			skb->len += (unsigned int)copy;
			skb->data_len += (unsigned int)copy;
			skb->truesize += (unsigned int)copy;
			sk->sk_wmem_queued += copy;
			sk_mem_charge(sk, copy);
			if (merge) {
				skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
			} else {
				skb_fill_page_desc(skb, i, pfrag->page, (int)pfrag->offset, copy);
				get_page(pfrag->page);
			}
			pfrag->offset += (unsigned int)copy;
		}
		if (!copied)
			TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
		tp->write_seq += (u32)copy;
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		/* Counted again when it is sent. */
		tcp_skb_pcount_set(skb, 0);
		copied += copy;
		if (!msg_data_left(msg)) {
			if (flags & MSG_EOR)
				TCP_SKB_CB(skb)->eor = 1;
			break;
		}
		/* The urgent byte must stay the last of its segment: fill on. */
		if ((int)skb->len < max || (flags & MSG_OOB) || unlikely(tp->repair))
			continue;
		if (forced_push(tp)) {
			tcp_mark_push(tp, skb);
			__tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_PUSH);
		} else if (skb == tcp_send_head(sk)) {
			tcp_push_one(sk, mss_now);
		}
		continue;

wait_for_sndbuf:
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
		/* A buffer made for bytes that found no memory is neither pushed out empty nor left behind. */
		tcp_remove_empty_tail(sk);
		if (copied)
			tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
		err = sk_stream_wait_memory(sk, &timeo);
		if (err != 0)
			goto do_error;
		mss_now = tcp_send_mss(sk, &size_goal, flags);
	}
out:
	if (copied) {
		tcp_tx_timestamp(sk, sockc.tsflags, tcp_write_queue_tail(sk));
		tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
	}
	release_sock_inline(sk);
	return copied + copied_syn;

do_fault:
	/* A buffer made for this copy and left empty goes again. */
	if (!skb->len) {
		__skb_unlink(skb, &sk->sk_write_queue);
		if (tcp_send_head(sk) == skb)
			tcp_init_send_head(sk);
		if (tp->highest_sack == skb)
			tp->highest_sack = nullptr;
		sk_wmem_free_skb(sk, skb);
	}
	err = -EFAULT;
do_error:
	if (copied + copied_syn)
		goto out;
out_err:
	err = sk_stream_error(sk, flags, err);
	/* Edge-triggered pollers must hear of the room when the queue drains. */
	if (unlikely(skb_queue_empty(&sk->sk_write_queue) && err == -EAGAIN))
		sk->sk_write_space(sk);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(tcp_sendmsg);

namespace {

/* Queue size bytes of page at offset by reference: the caller keeps the page unchanged meanwhile. */
ssize_t do_tcp_sendpages(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int mss_now, size_goal;
	int err;
	ssize_t copied = 0;
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

	/* Data may be sent once the connection is up; a connect in progress is waited for. */
	if (((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) && !tcp_passive_fastopen(sk)) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err != 0)
			goto out_err;
	}
	/* Only a socket in asynchronous mode is told of the space again. */
	if (sock_flag(sk, SOCK_FASYNC))
		clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
	mss_now = (int)tcp_send_mss(sk, &size_goal, flags);
	copied = 0;
	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		goto out_err;

	while (size > 0) {
		struct sk_buff *skb = tcp_write_queue_tail(sk);
		int copy, i;
		bool can_coalesce;

		if (!tcp_send_head(sk) || (copy = size_goal - (int)skb->len) <= 0 || TCP_SKB_CB(skb)->eor) {
new_segment:
			if (!tcp_sk_stream_memory_free(sk))
				goto wait_for_sndbuf;
			skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation, skb_queue_empty(&sk->sk_write_queue));
			if (!skb)
				goto wait_for_memory;
			__skb_entail(sk, skb);
			copy = size_goal;
		}
		if ((size_t)copy > size)
			copy = (int)size;
		i = skb_shinfo(skb)->nr_frags;
		can_coalesce = skb_can_coalesce(skb, i, page, offset);
		if (!can_coalesce && i >= sysctl_max_skb_frags) {
			tcp_mark_push(tp, skb);
			goto new_segment;
		}
		if (!sk_wmem_schedule(sk, copy))
			goto wait_for_memory;
		if (can_coalesce) {
			skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
		} else {
			get_page(page);
			skb_fill_page_desc(skb, i, page, offset, copy);
		}
		skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
		skb->len += (unsigned int)copy;
		skb->data_len += (unsigned int)copy;
		skb->truesize += (unsigned int)copy;
		sk->sk_wmem_queued += copy;
		sk_mem_charge(sk, copy);
		skb->ip_summed = CHECKSUM_PARTIAL;
		tp->write_seq += (u32)copy;
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		tcp_skb_pcount_set(skb, 0);
		if (!copied)
			TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
		copied += copy;
		offset += copy;
		size -= (size_t)copy;
		if (!size)
			goto out;
		if ((int)skb->len < size_goal || (flags & MSG_OOB))
			continue;
		if (forced_push(tp)) {
			tcp_mark_push(tp, skb);
			__tcp_push_pending_frames(sk, (unsigned int)mss_now, TCP_NAGLE_PUSH);
		} else if (skb == tcp_send_head(sk)) {
			tcp_push_one(sk, (unsigned int)mss_now);
		}
		continue;

wait_for_sndbuf:
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
		/* Not pushed out empty, nor left behind should the wait fail. */
		tcp_remove_empty_tail(sk);
		tcp_push(sk, flags & ~MSG_MORE, (unsigned int)mss_now, TCP_NAGLE_PUSH, size_goal);
		err = sk_stream_wait_memory(sk, &timeo);
		if (err != 0)
			goto do_error;
		mss_now = (int)tcp_send_mss(sk, &size_goal, flags);
	}
out:
	if (copied) {
		tcp_tx_timestamp(sk, sk->sk_tsflags, tcp_write_queue_tail(sk));
		if (!(flags & MSG_SENDPAGE_NOTLAST))
			tcp_push(sk, flags, (unsigned int)mss_now, tp->nonagle, size_goal);
	}
	return copied;

do_error:
	if (copied)
		goto out;
out_err:
	/* Edge-triggered pollers must hear of the room when the queue drains. */
	if (unlikely(skb_queue_empty(&sk->sk_write_queue) && err == -EAGAIN))
		sk->sk_write_space(sk);
	return sk_stream_error(sk, flags, err);
}

} // namespace

int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	/* Without scatter-gather and a checksum the device completes, the bytes must be copied. */
	if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & NETIF_F_CSUM_MASK))
		return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
	lock_sock(sk);
	tcp_rate_check_app_limited(sk);
	ssize_t res = do_tcp_sendpages(sk, page, offset, size, flags);

	release_sock(sk);
	return (int)res;
}
EXPORT_SYMBOL(tcp_sendpage);

/* ---- receiving ---- */

/* A splice read in progress: its pipe, what it still wants and its flags. */
struct tcp_splice_state {
	struct pipe_inode_info *pipe;
	size_t len;
	unsigned int flags;
};

/* After a read: acknowledge now when the ACK was held back or the window grew a lot. */
__always_inline void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool time_to_ack = false;
	const struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);

	/* A buffer read to its end never stays at the head of the queue. */
	WARN(skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq), "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n",
	     tp->copied_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);
	if (inet_csk_ack_scheduled(sk)) {
		if (icsk->icsk_ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
		    (copied > 0 && ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
				    ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
		     !atomic_read(&sk->sk_rmem_alloc)))
			time_to_ack = true;
	}
	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
		u32 rcv_window_now = tcp_receive_window(tp);

		if (2 * rcv_window_now <= tp->window_clamp) {
			u32 new_window = tcp_select_window_inline(sk);

			if (new_window && new_window >= 2 * rcv_window_now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_send_ack(sk);
}
EXPORT_SYMBOL(tcp_cleanup_rbuf);

namespace {

/*
 * A buffer read to its end leaves the receive queue and is freed, with
 * __kfree_skb()'s steps in line and its usual destructor, the receive
 * charge's return, called directly (once per buffer a read finishes).
 */
__always_inline void sk_eat_skb_inline(struct sock *sk, struct sk_buff *skb)
{
	__skb_unlink(skb, &sk->sk_receive_queue);
	__kfree_skb_inline<sock_rfree>(skb);
}

void sk_eat_skb(struct sock *sk, struct sk_buff *skb)
{
	sk_eat_skb_inline(sk, skb);
}

int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
	int v = waitall ? len : (sk->sk_rcvlowat < len ? sk->sk_rcvlowat : len);

	return v ? v : 1;
}

/*
 * Everything on the write queue, sent or not, copied out and left queued,
 * as far as the reader's buffer goes: the count is what it was given (the
 * copy of a buffer that fills the message reports success for the part
 * that fitted).
 */
int tcp_peek_sndq(struct sock *sk, struct msghdr *msg)
{
	struct sk_buff *skb;
	int copied = 0;

	skb_queue_walk(&sk->sk_write_queue, skb) {
		const size_t room = msg_data_left(msg);

		if (!room)
			break;
		const int len = room < skb->len ? (int)room : (int)skb->len;
		int err = skb_copy_datagram_msg(skb, 0, msg, len);

		if (err)
			return err;
		copied += len;
	}
	return copied;
}

/* The urgent byte, read out of band: once, and never waited for. */
int tcp_recv_urg(struct sock *sk, struct msghdr *msg, int len, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == TCP_URG_READ)
		return -EINVAL;
	if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;
	if (tp->urg_data & TCP_URG_VALID) {
		int err = 0;
		char c = (char)tp->urg_data;

		if (!(flags & MSG_PEEK))
			tp->urg_data = TCP_URG_READ;
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &msg->msg_iter) != 1)
				err = -EFAULT;
			len = 1;
		} else {
			msg->msg_flags |= MSG_TRUNC;
		}
		return err ? -EFAULT : len;
	}
	if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

} // namespace

/*
 * What the input path put straight into the installed reader's message
 * since it was told *len: counted under mib, taken from *len and returned.
 */
static int tcp_direct_copied(struct sock *sk, size_t *len, int mib)
{
	int chunk = (int)*len - tcp_sk(sk)->ucopy.len;

	if (chunk) {
		NET_ADD_STATS(sock_net(sk), mib, chunk);
		*len -= (size_t)chunk;
	}
	return chunk;
}

/* The prequeue processed for the installed reader, and what its segments copied. */
static int tcp_prequeue_direct(struct sock *sk, size_t *len)
{
	tcp_prequeue_process(sk);
	return tcp_direct_copied(sk, len, VARNO_MIB_TCPDIRECTCOPYFROMPREQUEUE);
}

int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags, int *addr_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int copied = 0;
	u32 peek_seq;
	u32 urg_hole = 0;
	u32 *seq;
	int target;
	int err;
	long timeo;
	bool user_recv = false;

	if (flags & MSG_ERRQUEUE)
		return inet_recv_error(sk, msg, (int)(len > 0x7fffffff ? 0x7fffffff : len), addr_len);
	if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->sk_receive_queue) && sk->sk_state == TCP_ESTABLISHED)
		sk_busy_loop(sk, nonblock);
	lock_sock_inline(sk);
	err = -ENOTCONN;
	if (sk->sk_state == TCP_LISTEN)
		goto out;
	if (flags & MSG_OOB) {
		err = tcp_recv_urg(sk, msg, (int)(len > 0x7fffffff ? 0x7fffffff : len), flags);
		goto out;
	}
	if (unlikely(tp->repair)) {
		/* Saving a connection: its queues are read without being consumed. */
		err = -EPERM;
		if (!(flags & MSG_PEEK))
			goto out;
		if (tp->repair_queue == TCP_SEND_QUEUE) {
			err = tcp_peek_sndq(sk, msg);
			goto out;
		}
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out;
		/* The receive queue: an ordinary peek. */
	}
	timeo = sock_rcvtimeo(sk, nonblock);
	seq = &tp->copied_seq;
	if (flags & MSG_PEEK) {
		peek_seq = tp->copied_seq;
		seq = &peek_seq;
	}
	if (len > 0x7fffffff)
		len = 0x7fffffff;
	target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)len);

	do {
		struct sk_buff *skb, *last = nullptr;
		u32 offset;
		bool prequeued = false;

		/* Normal data never reads across the urgent mark: the reader learns of it first. */
		if (tp->urg_data && tp->urg_seq == *seq) {
			if (copied)
				break;
			if (signal_pending(current)) {
				copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
				break;
			}
		}
		skb_queue_walk(&sk->sk_receive_queue, skb) {
			last = skb;
			/* The queue holds nothing beyond what the reader has reached. */
			if (WARN(before(*seq, TCP_SKB_CB(skb)->seq), "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n",
				 *seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
				break;
			offset = *seq - TCP_SKB_CB(skb)->seq;
			if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
				/* The SYN's sequence number carries no byte. */
				pr_err_once("%s: found a SYN, please report !\n", __func__);
				offset--;
			}
			if (offset < skb->len)
				goto found_ok_skb;
			if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
				goto found_fin_ok;
			/* Read to its end yet still queued: only a peek leaves buffers behind. */
			WARN(!(flags & MSG_PEEK), "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
			     TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
		}
		if (copied >= target && !sk->sk_backlog.tail)
			break;
		if (copied) {
			if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
			    signal_pending(current))
				break;
		} else {
			if (sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				copied = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				copied = -ENOTCONN;
				break;
			}
			if (!timeo) {
				copied = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				copied = sock_intr_errno(timeo);
				break;
			}
		}
		/* What was read so far may be worth an ACK before this reader waits. */
		tcp_cleanup_rbuf(sk, copied);
		/*
		 * This reader takes the segments that come while it waits, in its
		 * own context: the input path copies them straight into its message.
		 * Segments already prequeued are processed at once, without waiting.
		 * An installed reader refreshes what it still wants on every pass,
		 * whatever the low-latency setting says now: the input path copies
		 * up to that figure into its message, and the bytes copied are
		 * counted from it.
		 */
		if (user_recv || (!sysctl_tcp_low_latency && !tp->ucopy.task)) {
			if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
				user_recv = true;
				tp->ucopy.task = current;
				tp->ucopy.msg = msg;
			}
			tp->ucopy.len = (int)len;
			WARN_ON(tp->copied_seq != tp->rcv_nxt && !(flags & (MSG_PEEK | MSG_TRUNC)));
			prequeued = user_recv && !skb_queue_empty(&tp->ucopy.prequeue);
		}
		if (prequeued) {
			copied += tcp_prequeue_direct(sk, &len);
		} else {
			if (copied >= target) {
				/* Work through the backlog before returning. */
				release_sock(sk);
				lock_sock(sk);
			} else {
				sk_wait_data_by(sk, &timeo, last, current);
			}
			if (user_recv) {
				/* What the backlog's segments put straight into the message while the lock was let go. */
				copied += tcp_direct_copied(sk, &len, VARNO_MIB_TCPDIRECTCOPYFROMBACKLOG);
				if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue))
					copied += tcp_prequeue_direct(sk, &len);
			}
		}
		if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->copied_seq) {
			/* Another reader took data under our peek: start over from its place. */
			if (net_ratelimit())
				pr_debug("TCP(%s:%d): Application bug, race in MSG_PEEK\n", current->comm,
					 task_pid_nr(current));
			peek_seq = tp->copied_seq;
		}
		continue;

found_ok_skb: {
		size_t used = skb->len - offset;

		if (len < used)
			used = len;
		if (tp->urg_data) {
			u32 urg_offset = tp->urg_seq - *seq;

			if (urg_offset < used) {
				if (!urg_offset) {
					if (!sock_flag(sk, SOCK_URGINLINE)) {
						/* The urgent byte is read out of band only. */
						++*seq;
						urg_hole++;
						offset++;
						used--;
						if (!used)
							goto skip_copy;
					}
				} else {
					used = urg_offset;
				}
			}
		}
		/* A truncating read counts the bytes it takes and copies none. */
		if (!(flags & MSG_TRUNC)) {
			err = skb_copy_datagram_msg(skb, (int)offset, msg, (int)used);
			if (err) {
				if (!copied)
					copied = -EFAULT;
				break;
			}
		}
		*seq += (u32)used;
		copied += (int)used;
		len -= used;
		tcp_rcv_space_adjust_inline(sk);
skip_copy:
		if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
			tp->urg_data = 0;
			tcp_fast_path_check(sk);
		}
		if (used + offset < skb->len)
			continue;
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			goto found_fin_ok;
		if (!(flags & MSG_PEEK))
			sk_eat_skb_inline(sk, skb);
		continue;
	}
found_fin_ok:
		++*seq;
		if (!(flags & MSG_PEEK))
			sk_eat_skb(sk, skb);
		break;
	} while (len > 0);

	if (user_recv) {
		if (!skb_queue_empty(&tp->ucopy.prequeue)) {
			/* Nothing read yet: the segments are queued, not copied, for the next read. */
			tp->ucopy.len = copied > 0 ? (int)len : 0;
			if (copied > 0)
				copied += tcp_prequeue_direct(sk, &len);
			else
				tcp_prequeue_process(sk);
		}
		tp->ucopy.task = nullptr;
		tp->ucopy.len = 0;
	}
	tcp_cleanup_rbuf(sk, copied);
	release_sock_inline(sk);
	return copied;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(tcp_recvmsg);

namespace {

/* The buffer holding seq, or the one carrying FIN; buffers before it were read meanwhile. */
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
	struct sk_buff *skb;

	while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
		u32 offset = seq - TCP_SKB_CB(skb)->seq;

		if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
			/* The SYN's sequence number carries no byte. */
			pr_err_once("%s: found a SYN, please report !\n", __func__);
			offset--;
		}
		if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
			*off = offset;
			return skb;
		}
		sk_eat_skb(sk, skb);
	}
	return nullptr;
}

/* The splice reader's actor: as much of the buffer as the pipe and the request take. */
int tcp_splice_data_recv(struct read_descriptor_t *rd_desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	auto *tss = static_cast<struct tcp_splice_state *>(rd_desc->arg.data);
	size_t want = rd_desc->count < len ? rd_desc->count : len;
	int ret;

	ret = skb_splice_bits(skb, skb->sk, offset, tss->pipe, (unsigned int)want, tss->flags);
	if (ret > 0)
		rd_desc->count -= (size_t)ret;
	return ret;
}

int __tcp_splice_read(struct sock *sk, struct tcp_splice_state *tss)
{
	struct read_descriptor_t rd_desc = {};

	rd_desc.arg.data = tss;
	rd_desc.count = tss->len;
	return tcp_read_sock(sk, &rd_desc, tcp_splice_data_recv);
}

} // namespace

int tcp_read_sock(struct sock *sk, struct read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 seq = tp->copied_seq;
	struct sk_buff *skb;
	int copied = 0;
	u32 offset;

	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;

			/* Stop at urgent data. */
			if (tp->urg_data) {
				u32 urg_offset = tp->urg_seq - seq;

				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			int used = recv_actor(desc, skb, offset, len);

			if (used <= 0) {
				if (!copied)
					copied = used;
				break;
			} else if ((size_t)used <= len) {
				seq += (u32)used;
				copied += used;
				offset += (u32)used;
			}
			/* The actor may have let the lock go: the buffer is looked up again, and may have grown. */
			skb = tcp_recv_skb(sk, seq - 1, &offset);
			if (!skb)
				break;
			if (offset + 1 != skb->len)
				continue;
		}
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
			sk_eat_skb(sk, skb);
			++seq;
			break;
		}
		sk_eat_skb(sk, skb);
		if (!desc->count)
			break;
		tp->copied_seq = seq;
	}
	tp->copied_seq = seq;
	tcp_rcv_space_adjust_inline(sk);
	/* Clean up data we have read: this will do ACK frames. */
	if (copied > 0) {
		tcp_recv_skb(sk, seq, &offset);
		tcp_cleanup_rbuf(sk, copied);
	}
	return copied;
}
EXPORT_SYMBOL(tcp_read_sock);

ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags)
{
	struct sock *sk = sock->sk;
	struct tcp_splice_state tss = { pipe, len, flags };
	ssize_t spliced = 0;
	int ret = 0;
	long timeo;

	sock_rps_record_flow_hash(sk->sk_rxhash);
	if (unlikely(*ppos))
		return -ESPIPE;
	lock_sock(sk);
	timeo = sock_rcvtimeo(sk, (sock->file && (sock->file->f_flags & O_NONBLOCK)) || (flags & SPLICE_F_NONBLOCK));
	while (tss.len) {
		ret = __tcp_splice_read(sk, &tss);
		if (ret < 0)
			break;
		if (!ret) {
			if (spliced)
				break;
			if (sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				/* Never connected: there is nothing to splice. */
				ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			/* Urgent data blocks the read until it is taken out of band. */
			if (!skb_queue_empty(&sk->sk_receive_queue))
				break;
			sk_wait_data(sk, &timeo, nullptr);
			if (signal_pending(current)) {
				ret = sock_intr_errno(timeo);
				break;
			}
			continue;
		}
		tss.len -= (size_t)ret;
		spliced += ret;
		if (!timeo)
			break;
		release_sock(sk);
		lock_sock(sk);
		if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current))
			break;
	}
	release_sock(sk);
	if (spliced)
		return spliced;
	return ret;
}
EXPORT_SYMBOL(tcp_splice_read);

namespace {

/* What a read would take now: up to the urgent mark when the urgent byte is out of band. */
int tcp_readable_bytes(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const u32 copied_seq = READ_ONCE(tp->copied_seq), rcv_nxt = READ_ONCE(tp->rcv_nxt);
	const u32 urg_seq = READ_ONCE(tp->urg_seq);

	if (!sock_flag(sk, SOCK_URGINLINE) && READ_ONCE(tp->urg_data) && !before(urg_seq, copied_seq) &&
	    before(urg_seq, rcv_nxt))
		return (int)(urg_seq - copied_seq);
	int answ = (int)(rcv_nxt - copied_seq);

	/* The FIN counts in the sequence space but is no byte to read. */
	if (answ && sock_flag(sk, SOCK_DONE))
		answ--;
	return answ;
}

} // namespace

/* The bytes-readable answer without the lock: none in the handshake states. */
int tcp_peek_len(struct socket *sock)
{
	const struct sock *sk = sock->sk;

	if ((1 << READ_ONCE(sk->sk_state)) & (TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_LISTEN))
		return 0;
	int answ = tcp_readable_bytes(sk);

	return answ < 0 ? 0 : answ;
}
EXPORT_SYMBOL(tcp_peek_len);

unsigned int tcp_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int mask = 0;
	int state;

	/* Receive flow steering: the flow's packets go to where it is polled. */
	sock_rps_record_flow(sk);
	sock_poll_wait(file, sk_sleep(sk), wait);
	state = sk->sk_state;
	if (state == TCP_LISTEN)
		return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : (POLLIN | POLLRDNORM);
	if (sk->sk_shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
		mask |= POLLHUP;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;
	/* A Fast Open child has data to read before its handshake ends. */
	if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_rsk)) {
		/* Wide enough for a low-water mark of INT_MAX and the urgent byte on top. */
		long target = sock_rcvlowat(sk, 0, 0x7fffffff);

		/* An urgent byte read out of band is no normal data. */
		if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
			target++;
		if ((int)(tp->rcv_nxt - tp->copied_seq) >= target)
			mask |= POLLIN | POLLRDNORM;
		if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
			if (sk_stream_is_writeable(sk)) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
				/* Space may have been freed between the test and the flag. */
				smp_mb();
				if (sk_stream_is_writeable(sk))
					mask |= POLLOUT | POLLWRNORM;
			}
		} else {
			mask |= POLLOUT | POLLWRNORM;
		}
		if (tp->urg_data & TCP_URG_VALID)
			mask |= POLLPRI;
	}
	smp_rmb();
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR;
	return mask;
}
EXPORT_SYMBOL(tcp_poll);

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int answ;
	bool slow;

	switch (cmd) {
	case FIONREAD:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		slow = lock_sock_fast(sk);
		answ = (1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) ? 0 : tcp_readable_bytes(sk);
		unlock_sock_fast(sk, slow);
		break;
	case SIOCATMARK:
		answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
		break;
	case TIOCOUTQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		answ = (1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) ? 0 : (int)(tp->write_seq - tp->snd_una);
		break;
	case SIOCOUTQNSD:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		answ = (1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) ? 0 : (int)(tp->write_seq - tp->snd_nxt);
		break;
	default:
		return -ENOIOCTLCMD;
	}
	return put_user(answ, reinterpret_cast<int __user *>(arg));
}
EXPORT_SYMBOL(tcp_ioctl);

/* ---- close, shutdown, disconnect ---- */

namespace {

constexpr int TCP_ACTION_FIN = 1 << TCP_CLOSE;

/* The state a close leads to from each state, and whether a FIN goes out. */
constexpr unsigned char new_state[16] = {
	[0] = TCP_CLOSE,
	[TCP_ESTABLISHED] = TCP_FIN_WAIT1 | TCP_ACTION_FIN,
	[TCP_SYN_SENT] = TCP_CLOSE,
	[TCP_SYN_RECV] = TCP_FIN_WAIT1 | TCP_ACTION_FIN,
	[TCP_FIN_WAIT1] = TCP_FIN_WAIT1,
	[TCP_FIN_WAIT2] = TCP_FIN_WAIT2,
	[TCP_TIME_WAIT] = TCP_CLOSE,
	[TCP_CLOSE] = TCP_CLOSE,
	[TCP_CLOSE_WAIT] = TCP_LAST_ACK | TCP_ACTION_FIN,
	[TCP_LAST_ACK] = TCP_LAST_ACK,
	[TCP_LISTEN] = TCP_CLOSE,
	[TCP_CLOSING] = TCP_CLOSING,
	[TCP_NEW_SYN_RECV] = TCP_CLOSE,
	[13] = 0,
	[14] = 0,
	[15] = 0,
};
static_assert(TCP_ACTION_FIN == 0x80);

int tcp_close_state(struct sock *sk)
{
	int next = new_state[sk->sk_state];
	int ns = next & 0xf;

	tcp_set_state(sk, ns);
	return next & TCP_ACTION_FIN;
}

bool tcp_need_reset(int state)
{
	return (1 << state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_SYN_RECV);
}

} // namespace

/* The limit of orphaned connections before new orphans are reset. */
constinit int sysctl_tcp_max_orphans = 8192;

bool tcp_check_oom(struct sock *sk, int shift)
{
	s64 orphans = percpu_counter_read_positive(sk->sk_prot->orphan_count);
	bool too_many_orphans = false, out_of_socket_memory = false;

	/* The estimate first; only a close call is summed exactly. */
	if ((orphans << shift) > sysctl_tcp_max_orphans) {
		orphans = percpu_counter_sum_positive(sk->sk_prot->orphan_count);
		too_many_orphans = (orphans << shift) > sysctl_tcp_max_orphans;
	}
	if (sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_long_read(&tcp_memory_allocated) > sysctl_tcp_mem[2])
		out_of_socket_memory = true;
	if (too_many_orphans)
		pr_info_ratelimited("too many orphaned sockets\n");
	if (out_of_socket_memory)
		pr_info_ratelimited("out of memory -- consider tuning tcp_mem\n");
	return too_many_orphans || out_of_socket_memory;
}
EXPORT_SYMBOL(tcp_check_oom);

int tcp_abort(struct sock *sk, int err)
{
	if (!sk_fullsock(sk)) {
		if (sk->sk_state == TCP_NEW_SYN_RECV) {
			auto *req = reinterpret_cast<struct request_sock *>(sk);

			local_bh_disable();
			inet_csk_reqsk_queue_drop_and_put(req->rsk_listener, req);
			local_bh_enable();
			return 0;
		}
		return -EOPNOTSUPP;
	}
	lock_sock(sk);
	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
	}
	local_bh_disable();
	bh_lock_sock(sk);
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_err = err;
		/* The error is in place before a poller sees the state change. */
		smp_wmb();
		sk->sk_error_report(sk);
		if (tcp_need_reset(sk->sk_state))
			tcp_send_active_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
	}
	bh_unlock_sock(sk);
	local_bh_enable();
	release_sock(sk);
	return 0;
}
EXPORT_SYMBOL_GPL(tcp_abort);

void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
		if (tcp_close_state(sk))
			tcp_send_fin(sk);
	}
}
EXPORT_SYMBOL(tcp_shutdown);

void tcp_close(struct sock *sk, long timeout)
{
	struct sk_buff *skb;
	int data_was_unread = 0;
	int state;

	lock_sock(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}
	/* Data nobody will read: the peer must learn with a reset, not a FIN. */
	while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;

		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			len--;
		data_was_unread += (int)len;
		__kfree_skb(skb);
	}
	sk_mem_reclaim(sk);
	if (sk->sk_state == TCP_CLOSE)
		goto adjudge_to_death;
	if (unlikely(tcp_sk(sk)->repair)) {
		/* A connection taken elsewhere: it goes without a word to the peer. */
		sk->sk_prot->disconnect(sk, 0);
	} else if (data_was_unread) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONCLOSE);
		tcp_set_state(sk, TCP_CLOSE);
		tcp_send_active_reset(sk, sk->sk_allocation);
	} else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
		/* A zero linger time aborts the connection. */
		sk->sk_prot->disconnect(sk, 0);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONDATA);
	} else if (tcp_close_state(sk)) {
		tcp_send_fin(sk);
	}
	sk_stream_wait_close(sk, timeout);

adjudge_to_death:
	state = sk->sk_state;
	sock_hold(sk);
	sock_orphan(sk);
	/* Segments that came meanwhile are processed before the orphan is judged. */
	release_sock(sk);
	local_bh_disable();
	bh_lock_sock(sk);
	WARN_ON(sock_owned_by_user(sk));
	percpu_counter_inc(sk->sk_prot->orphan_count);
	if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
		goto out; /* the backlog destroyed it already */
	if (sk->sk_state == TCP_FIN_WAIT2) {
		struct tcp_sock *tp = tcp_sk(sk);

		if (tp->linger2 < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONLINGER);
		} else {
			const int tmo = tcp_fin_time(sk);

			if (tmo > (int)TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - (int)TCP_TIMEWAIT_LEN));
			} else {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
	}
	if (sk->sk_state != TCP_CLOSE) {
		sk_mem_reclaim(sk);
		/* Past the limits the orphan goes at once, with a reset for its peer. */
		if (tcp_check_oom(sk, 0)) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONMEMORY);
		} else if (!net_alive(sock_net(sk))) {
			/* The namespace is going away: nobody is left to finish with the peer. */
			tcp_set_state(sk, TCP_CLOSE);
		}
	}
	if (sk->sk_state == TCP_CLOSE) {
		struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

		if (req)
			reqsk_fastopen_remove(sk, req, false);
		inet_csk_destroy_sock(sk);
	}
out:
	bh_unlock_sock(sk);
	local_bh_enable();
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_close);

int tcp_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int old_state = sk->sk_state;

	if (old_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);
	tcp_saved_syn_free(tp);
	if (old_state == TCP_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (unlikely(tp->repair)) {
		sk->sk_err = ECONNABORTED;
	} else if (tcp_need_reset(old_state) ||
		   (tp->snd_nxt != tp->write_seq && ((1 << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK)))) {
		tcp_send_active_reset(sk, GFP_ATOMIC);
		sk->sk_err = ECONNRESET;
	} else if (old_state == TCP_SYN_SENT) {
		sk->sk_err = ECONNRESET;
	}
	inet_csk_clear_xmit_timers(sk);
	/*
	 * A Fast Open child whose handshake never ended gives its request back
	 * to the listener: a connection made anew has no SYN-ACK to resend.
	 */
	if (tp->fastopen_rsk)
		reqsk_fastopen_remove(sk, tp->fastopen_rsk, false);
	__skb_queue_purge(&sk->sk_receive_queue);
	tcp_write_queue_purge(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);
	__skb_queue_purge(&tp->ucopy.prequeue);
	tp->ucopy.memory = 0;
	inet->inet_dport = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_saddr = 0;
		inet->inet_rcv_saddr = 0;
		/* An IPv6 socket's next connect picks its source afresh too. */
		if (sk->sk_family == AF_INET6) {
			memset(&inet6_sk(sk)->saddr, 0, sizeof(inet6_sk(sk)->saddr));
			memset(&sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
		}
	}
	sk->sk_shutdown = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->urg_data = 0;
	tp->srtt_us = 0;
	tp->write_seq += tp->max_window + 2;
	if (tp->write_seq == 0)
		tp->write_seq = 1;
	icsk->icsk_backoff = 0;
	tp->snd_cwnd = 2;
	icsk->icsk_probes_out = 0;
	tp->packets_out = 0;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_cnt = 0;
	tp->window_clamp = 0;
	tp->dupacks = 0;
	/* A later connect must not inherit this connection's scoreboard. */
	tcp_clear_retrans(tp);
	tp->is_sack_reneg = 0;
	tp->tlp_high_seq = 0;
	/*
	 * The reordering degree and the least round trip were the old path's:
	 * a next connection that inherited them would wait for that many
	 * duplicate ACKs before a fast retransmit. It learns its own.
	 */
	tp->reordering = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering);
	tp->do_early_retrans = tcp_early_retrans_default(tp);
	tp->rack.reord = 0;
	minmax_reset(&tp->rtt_min, tcp_time_stamp(), ~0U);
	/* The receiver's round trip too: a measure left running would end only past the old sequence. */
	tp->rcv_rtt_est.rtt = 0;
	tp->rcv_rtt_est.seq = 0;
	tp->rcv_rtt_est.time = 0;
	tcp_set_ca_state(sk, TCP_CA_Open);
	inet_csk_delack_init(sk);
	icsk->icsk_ack.rcv_mss = TCP_MIN_MSS;
	tcp_init_send_head(sk);
	memset(&tp->rx_opt, 0, offsetof(struct tcp_options_received, user_mss));
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;
	sk_dst_reset(sk);
	/* The cached input route belonged to the old peer. */
	dst_release(sk->sk_rx_dst);
	sk->sk_rx_dst = nullptr;
	WARN_ON(inet->inet_num && !icsk->icsk_bind_hash);
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
		sk->sk_frag.offset = 0;
	}
	sk->sk_error_report(sk);
	return 0;
}
EXPORT_SYMBOL(tcp_disconnect);

/* ---- connection information ---- */

void tcp_get_info(struct sock *sk, struct tcp_info *info)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = tcp_time_stamp();
	u64 rate;

	memset(info, 0, sizeof(*info));
	/* Only a stream socket has a connection to describe. */
	if (sk->sk_type != SOCK_STREAM)
		return;
	info->tcpi_state = sk->sk_state;
	info->tcpi_ca_state = icsk->icsk_ca_state;
	info->tcpi_retransmits = icsk->icsk_retransmits;
	info->tcpi_probes = icsk->icsk_probes_out;
	info->tcpi_backoff = icsk->icsk_backoff;
	if (tp->rx_opt.tstamp_ok)
		info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
	if (tp->rx_opt.sack_ok)
		info->tcpi_options |= TCPI_OPT_SACK;
	if (tp->rx_opt.wscale_ok) {
		info->tcpi_options |= TCPI_OPT_WSCALE;
		info->tcpi_snd_wscale = tp->rx_opt.snd_wscale & 0xf;
		info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale & 0xf;
	}
	if (tp->ecn_flags & TCP_ECN_OK)
		info->tcpi_options |= TCPI_OPT_ECN;
	if (tp->ecn_flags & TCP_ECN_SEEN)
		info->tcpi_options |= TCPI_OPT_ECN_SEEN;
	if (tp->syn_data_acked)
		info->tcpi_options |= TCPI_OPT_SYN_DATA;
	info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
	info->tcpi_ato = jiffies_to_usecs(icsk->icsk_ack.ato);
	info->tcpi_snd_mss = tp->mss_cache;
	info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;
	if (sk->sk_state == TCP_LISTEN) {
		info->tcpi_unacked = sk->sk_ack_backlog;
		info->tcpi_sacked = sk->sk_max_ack_backlog;
	} else {
		info->tcpi_unacked = tp->packets_out;
		info->tcpi_sacked = tp->sacked_out;
	}
	info->tcpi_lost = tp->lost_out;
	info->tcpi_retrans = tp->retrans_out;
	info->tcpi_fackets = tp->fackets_out;
	info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
	info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
	info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);
	info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
	info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
	info->tcpi_rtt = tp->srtt_us >> 3;
	info->tcpi_rttvar = tp->mdev_us >> 2;
	info->tcpi_snd_ssthresh = tp->snd_ssthresh;
	info->tcpi_snd_cwnd = tp->snd_cwnd;
	info->tcpi_advmss = tp->advmss;
	info->tcpi_reordering = tp->reordering;
	info->tcpi_rcv_rtt = jiffies_to_usecs(tp->rcv_rtt_est.rtt) >> 3;
	info->tcpi_rcv_space = (u32)tp->rcvq_space.space;
	info->tcpi_total_retrans = tp->total_retrans;
	rate = sk->sk_pacing_rate;
	info->tcpi_pacing_rate = rate != ~0U ? rate : ~0ULL;
	rate = sk->sk_max_pacing_rate;
	info->tcpi_max_pacing_rate = rate != ~0U ? rate : ~0ULL;
	info->tcpi_bytes_acked = tp->bytes_acked;
	info->tcpi_bytes_received = tp->bytes_received;
	info->tcpi_segs_out = tp->segs_out;
	info->tcpi_segs_in = tp->segs_in;
	info->tcpi_notsent_bytes = after(tp->write_seq, tp->snd_nxt) ? tp->write_seq - tp->snd_nxt : 0;
	info->tcpi_min_rtt = tcp_min_rtt(tp);
	info->tcpi_data_segs_in = tp->data_segs_in;
	info->tcpi_data_segs_out = tp->data_segs_out;
	info->tcpi_delivery_rate_app_limited = tp->rate_app_limited;
	if (tp->rate_delivered && tp->rate_interval_us)
		info->tcpi_delivery_rate = (u64)tp->rate_delivered * tp->mss_cache * 1000000ULL / tp->rate_interval_us;
}
EXPORT_SYMBOL_GPL(tcp_get_info);

/* ---- options ---- */


namespace {

/* The address reuse mode of a socket in repair: its port is taken whatever holds it. */
constexpr unsigned char SK_NO_REUSE = 0;
constexpr unsigned char SK_FORCE_REUSE = 2;

/* Repair is for the network administrator, on a closed or an established socket. */
bool tcp_can_repair_sock(const struct sock *sk)
{
	return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) &&
	       ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_ESTABLISHED));
}

/*
 * The options the restored connection had negotiated with its peer, taken
 * all or none: a list refused part way leaves the socket as it was.
 */
int tcp_repair_options_est(struct sock *sk, struct tcp_repair_opt __user *optbuf, unsigned int len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_options_received rx_opt = tp->rx_opt;
	struct tcp_repair_opt opt;

	while (len >= sizeof(opt)) {
		if (copy_from_user(&opt, optbuf, sizeof(opt)))
			return -EFAULT;
		optbuf++;
		len -= sizeof(opt);
		switch (opt.opt_code) {
		case TCPOPT_MSS:
			rx_opt.mss_clamp = (u16)opt.opt_val;
			break;
		case TCPOPT_WINDOW: {
			u16 snd_wscale = opt.opt_val & 0xFFFF;
			u16 rcv_wscale = opt.opt_val >> 16;

			if (snd_wscale > 14 || rcv_wscale > 14)
				return -EFBIG;
			rx_opt.snd_wscale = (u8)snd_wscale;
			rx_opt.rcv_wscale = (u8)rcv_wscale;
			rx_opt.wscale_ok = 1;
			break;
		}
		case TCPOPT_SACK_PERM:
			if (opt.opt_val != 0)
				return -EINVAL;
			rx_opt.sack_ok |= TCP_SACK_SEEN;
			if (sysctl_tcp_fack)
				rx_opt.sack_ok |= TCP_FACK_ENABLED;
			break;
		case TCPOPT_TIMESTAMP:
			if (opt.opt_val != 0)
				return -EINVAL;
			rx_opt.tstamp_ok = 1;
			break;
		default:
			break;
		}
	}
	tp->rx_opt = rx_opt;
	return 0;
}

/* The windows of the restored connection; the caller holds the socket lock. */
int tcp_repair_set_window(struct sock *sk, char __user *optbuf, unsigned int len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_repair_window opt;

	if (!tp->repair)
		return -EPERM;
	if (len != sizeof(opt))
		return -EINVAL;
	if (copy_from_user(&opt, optbuf, sizeof(opt)))
		return -EFAULT;
	if (opt.max_window < opt.snd_wnd)
		return -EINVAL;
	if (after(opt.snd_wl1, tp->rcv_nxt + opt.rcv_wnd))
		return -EINVAL;
	if (after(opt.rcv_wup, tp->rcv_nxt))
		return -EINVAL;
	tp->snd_wl1 = opt.snd_wl1;
	tp->snd_wnd = opt.snd_wnd;
	tp->max_window = opt.max_window;
	tp->rcv_wnd = opt.rcv_wnd;
	tp->rcv_wup = opt.rcv_wup;
	return 0;
}

} // namespace

namespace {

/*
 * The defer-accept period is kept as a count of SYN-ACK retransmissions:
 * time-outs of 1 s, doubling, capped at 120 s. Seconds become the smallest
 * count whose time-outs add up to them (at most 255), and a count reads
 * back as the seconds its time-outs add up to.
 */
constexpr int DEFER_TIMEOUT_S = TCP_TIMEOUT_INIT / HZ, DEFER_TIMEOUT_MAX_S = TCP_RTO_MAX / HZ;

int defer_retrans_to_secs(u8 retrans)
{
	int period = 0;

	if (retrans > 0) {
		int timeout = DEFER_TIMEOUT_S;

		period = timeout;
		while (--retrans) {
			timeout <<= 1;
			if (timeout > DEFER_TIMEOUT_MAX_S)
				timeout = DEFER_TIMEOUT_MAX_S;
			period += timeout;
		}
	}
	return period;
}

u8 defer_secs_to_retrans(int seconds)
{
	u8 retrans = 0;

	while (retrans < 255 && defer_retrans_to_secs(retrans) < seconds)
		retrans++;
	return retrans;
}

/* The options of level SOL_TCP; the others belong to the address family. */
int do_tcp_setsockopt(struct sock *sk, int, int optname, char __user *optval, unsigned int optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int val, err = 0;

	if (optname == TCP_CONGESTION) {
		char name[TCP_CA_NAME_MAX];
		long n;

		if (optlen < 1)
			return -EINVAL;
		n = strncpy_from_user(name, optval, (long)(optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1));
		if (n < 0)
			return -EFAULT;
		name[n] = 0;
		lock_sock(sk);
		err = tcp_set_congestion_control(sk, name);
		release_sock(sk);
		return err;
	}
	/* All the others start with an int, even those that take a record. */
	if (optlen < sizeof(int))
		return -EINVAL;
	if (get_user(val, reinterpret_cast<int __user *>(optval)))
		return -EFAULT;

	lock_sock(sk);
	switch (optname) {
	case TCP_MD5SIG:
		if (!tp->af_specific)
			err = -EOPNOTSUPP;
		else
			err = tp->af_specific->md5_parse(sk, optval, (int)optlen);
		break;
	case TCP_REPAIR_WINDOW:
		err = tcp_repair_set_window(sk, optval, optlen);
		break;
	case TCP_REPAIR_OPTIONS:
		if (!tp->repair)
			err = -EINVAL;
		else if (sk->sk_state == TCP_ESTABLISHED)
			err = tcp_repair_options_est(sk, reinterpret_cast<struct tcp_repair_opt __user *>(optval),
						     optlen);
		else
			err = -EPERM;
		break;
	case TCP_REPAIR:
		if (!tcp_can_repair_sock(sk)) {
			err = -EPERM;
		} else if (val == 1) {
			tp->repair = 1;
			sk->sk_reuse = SK_FORCE_REUSE;
			tp->repair_queue = TCP_NO_QUEUE;
		} else if (val == 0) {
			tp->repair = 0;
			sk->sk_reuse = SK_NO_REUSE;
			tcp_send_window_probe(sk);
		} else {
			err = -EINVAL;
		}
		break;
	case TCP_REPAIR_QUEUE:
		if (!tp->repair)
			err = -EPERM;
		else if ((unsigned int)val < TCP_QUEUES_NR)
			tp->repair_queue = (u8)val;
		else
			err = -EINVAL;
		break;
	case TCP_QUEUE_SEQ:
		if (sk->sk_state != TCP_CLOSE)
			err = -EPERM;
		else if (tp->repair_queue == TCP_SEND_QUEUE)
			tp->write_seq = (u32)val;
		else if (tp->repair_queue == TCP_RECV_QUEUE)
			tp->rcv_nxt = (u32)val;
		else
			err = -EINVAL;
		break;
	case TCP_TIMESTAMP:
		if (!tp->repair)
			err = -EPERM;
		else
			tp->tsoffset = (u32)val - tcp_time_stamp();
		break;
	case TCP_MAXSEG:
		/* Between the smallest segment and the largest a 16-bit signed length holds. */
		if (val < (int)TCP_MIN_MSS || val > 32767) {
			err = -EINVAL;
			break;
		}
		tp->rx_opt.user_mss = (u16)val;
		break;
	case TCP_NODELAY:
		if (val) {
			tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
			tcp_push_pending_frames(sk);
		} else {
			tp->nonagle &= ~TCP_NAGLE_OFF;
		}
		break;
	case TCP_CORK:
		if (val) {
			tp->nonagle |= TCP_NAGLE_CORK;
		} else {
			tp->nonagle &= ~TCP_NAGLE_CORK;
			if (tp->nonagle & TCP_NAGLE_OFF)
				tp->nonagle |= TCP_NAGLE_PUSH;
			tcp_push_pending_frames(sk);
		}
		break;
	case TCP_KEEPIDLE:
		if (val < 1 || val > 32767) {
			err = -EINVAL;
			break;
		}
		tp->keepalive_time = (unsigned int)val * HZ;
		if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
			/* The idle time already spent counts against the new one. */
			u32 elapsed = keepalive_time_elapsed(tp);

			inet_csk_reset_keepalive_timer(sk, tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0);
		}
		break;
	case TCP_KEEPINTVL:
		if (val < 1 || val > 32767)
			err = -EINVAL;
		else
			tp->keepalive_intvl = (unsigned int)val * HZ;
		break;
	case TCP_KEEPCNT:
		if (val < 1 || val > 127)
			err = -EINVAL;
		else
			tp->keepalive_probes = (u8)val;
		break;
	case TCP_SYNCNT:
		if (val < 1 || val > 127)
			err = -EINVAL;
		else
			icsk->icsk_syn_retries = (u8)val;
		break;
	case TCP_LINGER2:
		if (val < 0)
			tp->linger2 = -1;
		else if (val > READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout) / HZ)
			tp->linger2 = 0;
		else
			tp->linger2 = val * HZ;
		break;
	case TCP_DEFER_ACCEPT:
		icsk->icsk_accept_queue.rskq_defer_accept = defer_secs_to_retrans(val);
		break;
	case TCP_WINDOW_CLAMP:
		if (!val) {
			if (sk->sk_state != TCP_CLOSE) {
				err = -EINVAL;
				break;
			}
			tp->window_clamp = 0;
		} else {
			tp->window_clamp = (u32)val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : (u32)val;
			/* The window grows no further than the clamp, and offers within it from now on. */
			if (tp->rcv_ssthresh > tp->window_clamp)
				tp->rcv_ssthresh = tp->window_clamp;
		}
		break;
	case TCP_QUICKACK:
		if (!val) {
			icsk->icsk_ack.pingpong = 1;
		} else {
			icsk->icsk_ack.pingpong = 0;
			if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT) && inet_csk_ack_scheduled(sk)) {
				icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
				tcp_cleanup_rbuf(sk, 1);
				/* An even value asks for this one ACK only. */
				if (!(val & 1))
					icsk->icsk_ack.pingpong = 1;
			}
		}
		break;
	case TCP_THIN_LINEAR_TIMEOUTS:
		if (val < 0 || val > 1)
			err = -EINVAL;
		else
			tp->thin_lto = (u8)val;
		break;
	case TCP_THIN_DUPACK:
		if (val < 0 || val > 1) {
			err = -EINVAL;
		} else {
			tp->thin_dupack = (u8)val;
			/* Fast retransmit after one duplicate ACK takes the place of early retransmit. */
			if (tp->thin_dupack)
				tp->do_early_retrans = 0;
		}
		break;
	case TCP_USER_TIMEOUT:
		if (val < 0)
			err = -EINVAL;
		else
			icsk->icsk_user_timeout = (u32)msecs_to_jiffies((unsigned int)val);
		break;
	case TCP_NOTSENT_LOWAT:
		tp->notsent_lowat = (u32)val;
		sk->sk_write_space(sk);
		break;
	case TCP_SAVE_SYN:
		if (val < 0 || val > 1)
			err = -EINVAL;
		else
			tp->save_syn = (u8)val;
		break;
	case TCP_FASTOPEN:
		if (val >= 0 && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
			int somaxconn = sock_net(sk)->core.sysctl_somaxconn;

			tcp_fastopen_init_key_once(true);
			icsk->icsk_accept_queue.fastopenq.max_qlen =
				(unsigned int)val < (unsigned int)somaxconn ? val : somaxconn;
		} else {
			err = -EINVAL;
		}
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

} // namespace

int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
	return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_setsockopt);

/* A 32-bit caller: the address family's options may have compatible forms; TCP's own are the same. */
int compat_tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return inet_csk_compat_setsockopt(sk, level, optname, optval, optlen);
	return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_tcp_setsockopt);

namespace {

int do_tcp_getsockopt(struct sock *sk, int, int optname, char __user *optval, int __user *optlen)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int val, len;

	/* Lengths are compared unsigned: a negative one takes the whole value or record. */
	if (get_user(len, optlen))
		return -EFAULT;
	switch (optname) {
	case TCP_MAXSEG:
		val = (int)tp->mss_cache;
		if (!val && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
			val = tp->rx_opt.user_mss;
		if (tp->repair)
			val = tp->rx_opt.mss_clamp;
		break;
	case TCP_REPAIR:
		val = tp->repair;
		break;
	case TCP_REPAIR_QUEUE:
		if (!tp->repair)
			return -EINVAL;
		val = tp->repair_queue;
		break;
	case TCP_QUEUE_SEQ:
		if (tp->repair_queue == TCP_SEND_QUEUE)
			val = (int)tp->write_seq;
		else if (tp->repair_queue == TCP_RECV_QUEUE)
			val = (int)tp->rcv_nxt;
		else
			return -EINVAL;
		break;
	case TCP_TIMESTAMP:
		val = (int)(tcp_time_stamp() + tp->tsoffset);
		break;
	case TCP_REPAIR_WINDOW: {
		struct tcp_repair_window opt;

		if ((unsigned int)len != sizeof(opt))
			return -EINVAL;
		if (!tp->repair)
			return -EPERM;
		opt.snd_wl1 = tp->snd_wl1;
		opt.snd_wnd = tp->snd_wnd;
		opt.max_window = tp->max_window;
		opt.rcv_wnd = tp->rcv_wnd;
		opt.rcv_wup = tp->rcv_wup;
		if (copy_to_user(optval, &opt, sizeof(opt)))
			return -EFAULT;
		return 0;
	}
	case TCP_NODELAY:
		val = !!(tp->nonagle & TCP_NAGLE_OFF);
		break;
	case TCP_CORK:
		val = !!(tp->nonagle & TCP_NAGLE_CORK);
		break;
	case TCP_KEEPIDLE:
		val = (int)(keepalive_time_when(tp) / HZ);
		break;
	case TCP_KEEPINTVL:
		val = (int)(keepalive_intvl_when(tp) / HZ);
		break;
	case TCP_KEEPCNT:
		val = keepalive_probes(tp);
		break;
	case TCP_SYNCNT:
		val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syn_retries);
		break;
	case TCP_LINGER2:
		val = tp->linger2;
		if (val >= 0)
			val = (val ? val : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout)) / HZ;
		break;
	case TCP_DEFER_ACCEPT:
		val = defer_retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept);
		break;
	case TCP_WINDOW_CLAMP:
		val = (int)tp->window_clamp;
		break;
	case TCP_QUICKACK:
		val = !icsk->icsk_ack.pingpong;
		break;
	case TCP_THIN_LINEAR_TIMEOUTS:
		val = tp->thin_lto;
		break;
	case TCP_THIN_DUPACK:
		val = tp->thin_dupack;
		break;
	case TCP_CC_INFO: {
		const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;
		union tcp_cc_info info;
		size_t sz = 0;
		int attr;

		/* An algorithm without state of its own gives an empty answer. */
		if (ca_ops && ca_ops->get_info)
			sz = ca_ops->get_info(sk, ~0U, &attr, &info);
		if ((size_t)(unsigned int)len > sz)
			len = (int)sz;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &info, (unsigned int)len))
			return -EFAULT;
		return 0;
	}
	case TCP_USER_TIMEOUT: {
		/* Ticks round up: the longest time-out set reads back a little past what an int holds. */
		const unsigned int ms = jiffies_to_msecs(icsk->icsk_user_timeout);

		val = ms > 0x7fffffffU ? 0x7fffffff : (int)ms;
		break;
	}
	case TCP_NOTSENT_LOWAT:
		val = (int)tp->notsent_lowat;
		break;
	case TCP_FASTOPEN:
		val = icsk->icsk_accept_queue.fastopenq.max_qlen;
		break;
	case TCP_SAVE_SYN:
		val = tp->save_syn;
		break;
	case TCP_SAVED_SYN: {
		/* Read once: the headers are forgotten once copied out. */
		lock_sock(sk);
		if (!tp->saved_syn) {
			release_sock(sk);
			return put_user(0, optlen) ? -EFAULT : 0;
		}
		int need = (int)tp->saved_syn[0];
		if (len < need) {
			release_sock(sk);
			return put_user(need, optlen) ? -EFAULT : -EINVAL;
		}
		if (put_user(need, optlen) || copy_to_user(optval, tp->saved_syn + 1, (unsigned long)need)) {
			release_sock(sk);
			return -EFAULT;
		}
		tcp_saved_syn_free(tp);
		release_sock(sk);
		return 0;
	}
	case TCP_INFO: {
		struct tcp_info info;

		if ((unsigned int)len > sizeof(info))
			len = sizeof(info);
		tcp_get_info(sk, &info);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &info, (unsigned int)len))
			return -EFAULT;
		return 0;
	}
	case TCP_CONGESTION: {
		if ((unsigned int)len > TCP_CA_NAME_MAX)
			len = TCP_CA_NAME_MAX;
		if (!icsk->icsk_ca_ops)
			return -EINVAL;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, icsk->icsk_ca_ops->name, (unsigned int)len))
			return -EFAULT;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
	if ((unsigned int)len > sizeof(int))
		len = sizeof(int);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned int)len))
		return -EFAULT;
	return 0;
}

} // namespace

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_getsockopt);

int compat_tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_TCP)
		return inet_csk_compat_getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_tcp_getsockopt);

/* ---- start-up ---- */

namespace {

/* "thash_entries=": the established hash's size; 0 sizes it from memory. */
constinit unsigned long thash_entries;

int __init set_thash_entries(char *str)
{
	unsigned long ret;

	if (!str)
		return 0;
	if (kstrtoul(str, 0, &ret))
		return 0;
	thash_entries = ret;
	return 1;
}
__setup("thash_entries=", set_thash_entries);

} // namespace

void __init tcp_init(void)
{
	unsigned long limit;
	unsigned int i;

	if (percpu_counter_init(&tcp_sockets_allocated, 0, GFP_KERNEL))
		panic("TCP: failed to allocate the socket counter\n");
	if (percpu_counter_init(&tcp_orphan_count, 0, GFP_KERNEL))
		panic("TCP: failed to allocate the orphan counter\n");
	tcp_hashinfo.bind_bucket_cachep =
		kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				  nullptr);
	inet_hashinfo_init(&tcp_hashinfo);
	/* A bucket per 128 KiB of memory, up to 512 Ki of them unless the size was given. */
	tcp_hashinfo.ehash = static_cast<struct inet_ehash_bucket *>(
		alloc_large_system_hash("TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0,
					nullptr, &tcp_hashinfo.ehash_mask, 0, thash_entries ? 0 : 512 * 1024));
	for (i = 0; i <= tcp_hashinfo.ehash_mask; i++)
		INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
	if (inet_ehash_locks_alloc(&tcp_hashinfo))
		panic("TCP: failed to alloc ehash_locks");
	tcp_hashinfo.bhash = static_cast<struct inet_bind_hashbucket *>(
		alloc_large_system_hash("TCP bind", sizeof(struct inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1,
					17, 0, &tcp_hashinfo.bhash_size, nullptr, 0, 64 * 1024));
	tcp_hashinfo.bhash_size = 1U << tcp_hashinfo.bhash_size;
	for (i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
	}

	const unsigned int cnt = tcp_hashinfo.ehash_mask + 1;

	tcp_death_row.sysctl_max_tw_buckets = (int)(cnt / 2);
	sysctl_tcp_max_orphans = (int)(cnt / 2);
	sysctl_max_syn_backlog = (int)(cnt / 256 > 128 ? cnt / 256 : 128);

	/* The pool: pressure from 3/64 of the buffer pages, the hard limit at 3/32. */
	const unsigned long free_pages = nr_free_buffer_pages();

	limit = free_pages / 16;
	if (limit < 128)
		limit = 128;
	sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
	sysctl_tcp_mem[1] = (long)limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
	/* A socket's buffers may grow to 1/128 of that memory (4 MiB and 6 MiB at most). */
	const unsigned long share = free_pages << (PAGE_SHIFT - 7);
	unsigned long max_wshare = share < 4UL * 1024 * 1024 ? share : 4UL * 1024 * 1024;
	unsigned long max_rshare = share < 6UL * 1024 * 1024 ? share : 6UL * 1024 * 1024;

	sysctl_tcp_wmem[2] = (int)(max_wshare > 64UL * 1024 ? max_wshare : 64UL * 1024);
	sysctl_tcp_rmem[2] = (int)(max_rshare > 87380UL ? max_rshare : 87380UL);
	pr_info("Hash tables configured (established %u bind %u)\n", tcp_hashinfo.ehash_mask + 1,
		tcp_hashinfo.bhash_size);
	tcp_v4_init();
	tcp_metrics_init();
	tcp_tasklet_init();
	if (tcp_register_congestion_control(&tcp_reno))
		panic("TCP: failed to register reno\n");
}
