/*
 * Steps of the transmission engine that the receive and write paths run on
 * every segment too, in line for those units; tcp_output.cpp gives them
 * their external names.
 */
#pragma once
#include <varno/tcp.h>
#include <net/ip.h>
#include <varno/ipv6.h>
#include <varno/fcntl.h>
#include <varno/poll.h>
#include "tcp_cubic_internal.h"

/*
 * The common case of the inbound signature check, in line: a socket
 * without keys expects no signature, and a segment without one passes,
 * before any frame of the full check is built. The receive path tests it
 * before calling the family's check, which tests it again itself.
 */
static __always_inline bool tcp_md5_unsigned_pass(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);

	/* Options too short to hold a signature (none, or timestamps alone) are not searched. */
	return !rcu_dereference_raw(tcp_sk(sk)->md5sig_info) &&
	       (th->doff * 4 - (int)sizeof(*th) < TCPOLEN_MD5SIG || !tcp_parse_md5sig_option(th));
}

/*
 * The least time-out, in ticks: 200 ms, or what the route locks ("rto_min
 * N lock", N in milliseconds), never above the largest time-out.
 */
static __always_inline u32 tcp_rto_min(const struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get_raw(sk);

	if (dst && dst_metric_locked(dst, RTAX_RTO_MIN)) {
		const unsigned long rto_min = msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));

		return rto_min < TCP_RTO_MAX ? (u32)rto_min : (u32)TCP_RTO_MAX;
	}
	return TCP_RTO_MIN;
}

/* The retransmission timer, again from the head's send, after the queue changed. */
static __always_inline void __tcp_rearm_rto(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 rto = icsk->icsk_rto;

	/* A Fast Open child's timer serves its SYN-ACK. */
	if (tp->fastopen_rsk)
		return;
	if (!tp->packets_out) {
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		return;
	}
	/* After an early retransmit or probe delay the timeout still counts from the head's send. */
	if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		const struct sk_buff *head = tcp_write_queue_head(sk);
		u32 elapsed = head ? (u32)jiffies - head->skb_mstamp.stamp_jiffies : 0;
		s32 delta = (s32)(rto - elapsed);

		rto = delta > 0 ? (u32)delta : 1;
	}
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

/* The socket's own packets leave ECN-capable: ECT(0) in its TOS and, for an IPv6 socket, its traffic class. */
static inline void tcp_ect_on(struct sock *sk)
{
	struct ipv6_pinfo *np = sk->sk_family == AF_INET6 ? inet6_sk(sk) : nullptr;

	inet_sk(sk)->tos |= INET_ECN_ECT_0;
	if (np)
		np->tclass |= INET_ECN_ECT_0;
}

/* The congestion control's choice for the socket's packets: ECN-capable when it needs ECN, else no ECN bits. */
static inline void tcp_ca_ect(struct sock *sk)
{
	if (tcp_ca_needs_ecn(sk)) {
		tcp_ect_on(sk);
		return;
	}
	struct ipv6_pinfo *np = sk->sk_family == AF_INET6 ? inet6_sk(sk) : nullptr;

	inet_sk(sk)->tos &= (u8)~INET_ECN_MASK;
	if (np)
		np->tclass &= (u8)~INET_ECN_MASK;
}

/* CUBIC's hooks of every send and ACK, which the calls below make directly while it is the module. */
void bictcp_cwnd_event(struct sock *sk, enum tcp_ca_event event);
void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked);
/* bictcp_cong_avoid past its first test: the window limits the flow. */
void bictcp_cong_avoid_limited(struct sock *sk, u32 ack, u32 acked);
void bictcp_acked(struct sock *sk, const struct ack_sample *sample);

/* tcp_ca_event, CUBIC's hook in line, another module's through its pointer. */
static __always_inline void tcp_ca_event_direct(struct sock *sk, const enum tcp_ca_event event)
{
	const struct tcp_congestion_ops *ops = inet_csk(sk)->icsk_ca_ops;

	if (!ops || !ops->cwnd_event)
		return;
	if (likely(ops->cwnd_event == bictcp_cwnd_event))
		bictcp_cwnd_event_inline(sk, event);
	else
		ops->cwnd_event(sk, event);
}

/* The ACK is due within the interval the gaps between segments suggest. */
static __always_inline void __tcp_send_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned long timeout;

	tcp_ca_event_direct(sk, CA_EVENT_DELAYED_ACK);
	int ato = (int)icsk->icsk_ack.ato;

	if (ato > (int)TCP_DELACK_MIN) {
		const struct tcp_sock *tp = tcp_sk(sk);
		int max_ato = HZ / 2;

		if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
			max_ato = (int)TCP_DELACK_MAX;
		/* Not longer than the round trip the peer sees, if we know it. */
		if (tp->srtt_us) {
			int rtt = (int)usecs_to_jiffies(tp->srtt_us >> 3);

			if (rtt < (int)TCP_DELACK_MIN)
				rtt = (int)TCP_DELACK_MIN;
			if (rtt < max_ato)
				max_ato = rtt;
		}
		if (ato > max_ato)
			ato = max_ato;
	}
	timeout = jiffies + (unsigned long)ato;
	if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
		/* Already due, or pushed: send now rather than later. */
		if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		if (!time_before(timeout, icsk->icsk_ack.timeout))
			timeout = icsk->icsk_ack.timeout;
	}
	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = timeout;
	inet_csk_arm_timer(sk, &icsk->icsk_delack_timer, timeout);
}

/* skb at the write queue's tail, charged to the socket; the next to send when nothing waits. */
static __always_inline void tcp_write_queue_append(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	__skb_queue_tail(&sk->sk_write_queue, skb);
	sk->sk_wmem_queued += (int)skb->truesize;
	sk_mem_charge(sk, (int)skb->truesize);
	if (!sk->sk_send_head) {
		sk->sk_send_head = skb;
		/* Nothing after the highest SACKed buffer yet: this one is the first above it. */
		if (!tp->highest_sack)
			tp->highest_sack = skb;
	}
}

/* A new buffer joins the write queue's tail, charged to the socket. */
static __always_inline void __skb_entail(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	tcb->seq = tcb->end_seq = tp->write_seq;
	tcb->tcp_flags = TCPHDR_ACK;
	tcb->sacked = 0;
	__skb_header_release(skb);
	tcp_write_queue_append(sk, skb);
	tp->nonagle &= (u8)~TCP_NAGLE_PUSH;
	/* The first write after an idle period: the window measured before it is stale. */
	if (READ_ONCE(sysctl_tcp_slow_start_after_idle) && !tp->packets_out) {
		s32 delta = (s32)(tcp_time_stamp() - tp->lsndtime);

		if (delta > (s32)inet_csk(sk)->icsk_rto)
			tcp_cwnd_restart(sk, delta);
	}
}

/* Segments no larger than half the largest window the peer offered (not below 68 bytes of IP). */
static __always_inline int __tcp_bound_to_half_wnd(struct tcp_sock *tp, int pktsize)
{
	int cutoff;

	if (tp->max_window > TCP_MSS_DEFAULT)
		cutoff = (int)(tp->max_window >> 1);
	else
		cutoff = (int)tp->max_window;
	if (cutoff && pktsize > cutoff)
		return cutoff > 68 - (int)tp->tcp_header_len ? cutoff : 68 - (int)tp->tcp_header_len;
	return pktsize;
}

/*
 * The IPv4 socket's segment sum: the device (or the segmentation below us)
 * completes an offloaded sum from the pseudo-header's; otherwise it is
 * summed here. In line for the transmit path, which checks for the IPv4
 * operation first.
 */
static __always_inline void tcp_v4_send_check_inline(struct sock *sk, struct sk_buff *skb)
{
	const struct inet_sock *inet = inet_sk(sk);

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		struct tcphdr *th = tcp_hdr(skb);
		unsigned int len = skb->len - (unsigned int)(skb_transport_header(skb) - skb->data);

		th->check = (__sum16)~csum_tcpudp_magic(inet->inet_saddr, inet->inet_daddr, len, IPPROTO_TCP, 0);
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
		return;
	}
	__tcp_v4_send_check(skb, inet->inet_saddr, inet->inet_daddr);
}

/* The window offered for free space (at least a segment), within the growing window. */
static __always_inline u32 tcp_window_for_space(const struct tcp_sock *tp, int free_space, int mss, int full_space)
{
	int window;

	if (free_space > (int)tp->rcv_ssthresh)
		free_space = (int)tp->rcv_ssthresh;
	window = (int)tp->rcv_wnd;
	if (tp->rx_opt.rcv_wscale) {
		/* Rounded up, so that the scale never turns free space into a zero window. */
		const int unit = 1 << tp->rx_opt.rcv_wscale;

		window = (free_space + unit - 1) & ~(unit - 1);
	} else {
		if (window <= free_space - mss || window > free_space)
			window = (free_space / mss) * mss;
		else if (mss == full_space && free_space > window + (full_space >> 1))
			window = free_space;
	}
	return (u32)(window < 0 ? 0 : window);
}

/*
 * Less than half the space is free: quick ACKs end, memory pressure holds
 * the growing window down, and too little space is offered as none. Out of
 * line, so that the common case keeps its values in scratch registers.
 */
u32 tcp_select_window_short(struct sock *sk, int free_space, int allowed_space, int full_space, int mss);

/* The window the free receive space allows now, before scaling (__tcp_select_window), in line. */
static __always_inline u32 tcp_select_window_inline(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int mss = icsk->icsk_ack.rcv_mss;
	/* The free and the full space by one reading of the overhead's share. */
	int scale = READ_ONCE(sysctl_tcp_adv_win_scale);
	int free_space = __tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc), scale);
	int allowed_space = __tcp_win_from_space(sk->sk_rcvbuf, scale);
	/* The clamp is unsigned (a user's may exceed what an int holds); the space never is negative. */
	int full_space = (u32)allowed_space < tp->window_clamp ? allowed_space : (int)tp->window_clamp;

	if (unlikely(mss > full_space)) {
		mss = full_space;
		if (mss <= 0)
			return 0;
	}
	if (free_space < full_space / 2)
		return tcp_select_window_short(sk, free_space, allowed_space, full_space, mss);
	return tcp_window_for_space(tp, free_space, mss, full_space);
}

/*
 * The module's cong_avoid; CUBIC's in line as far as its test that the
 * window limits the flow (most ACKs of a flow that does not fill it end
 * there), its growth called directly.
 */
static __always_inline void tcp_ca_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	void (*const cong_avoid)(struct sock *, u32, u32) = inet_csk(sk)->icsk_ca_ops->cong_avoid;

	if (likely(cong_avoid == bictcp_cong_avoid)) {
		if (tcp_is_cwnd_limited(sk))
			bictcp_cong_avoid_limited(sk, ack, acked);
		return;
	}
	cong_avoid(sk, ack, acked);
}

/* The module's pkts_acked (which the caller knows it has), CUBIC's body in line. */
static __always_inline void tcp_ca_pkts_acked(struct sock *sk, const struct ack_sample *sample)
{
	void (*const pkts_acked)(struct sock *, const struct ack_sample *) = inet_csk(sk)->icsk_ca_ops->pkts_acked;

	if (likely(pkts_acked == bictcp_acked)) {
		bictcp_acked_inline(sk, sample);
		return;
	}
	pkts_acked(sk, sample);
}

/*
 * sock_def_readable's steps in line: the reader's wake-up, a call, only
 * when somebody sleeps on the socket; the signal-driven notice when asked.
 */
static __always_inline void tcp_def_readable(struct sock *sk)
{
	sock_def_readable_with(sk, [](wait_queue_head_t *q, void *key) {
		__wake_up_sync_key(q, TASK_INTERRUPTIBLE, 1, key);
	});
}

/* New data for the reader: the default callback's steps in line, one a user of the socket set through its pointer. */
static __always_inline void tcp_data_ready(struct sock *sk)
{
	if (likely(sk->sk_data_ready == sock_def_readable)) {
		tcp_def_readable(sk);
		return;
	}
	sk->sk_data_ready(sk);
}

/* TCP's stream_memory_free: the bytes written and not yet sent are below the socket's or the namespace's mark. */
static __always_inline bool tcp_stream_memory_free_inline(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat);
	u32 notsent_bytes = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);

	return notsent_bytes < lowat;
}

/* sk_stream_memory_free for the send paths of TCP, its own check in line. */
static __always_inline bool tcp_sk_stream_memory_free(const struct sock *sk)
{
	bool (*const free_fn)(const struct sock *) = sk->sk_prot->stream_memory_free;

	if (sk->sk_wmem_queued >= sk->sk_sndbuf)
		return false;
	if (likely(free_fn == tcp_stream_memory_free))
		return tcp_stream_memory_free_inline(sk);
	return free_fn ? free_fn(sk) : true;
}

/* Sends what the window allows of the write queue now; a queue held up starts the probe timer. */
static __always_inline void tcp_push_pending_frames_inline(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	if (unlikely(sk->sk_state == TCP_CLOSE))
		return;
	/* A socket that serves memory reclaim may take the emergency reserves. */
	const gfp_t gfp = GFP_ATOMIC | (unlikely(sock_flag(sk, SOCK_MEMALLOC)) ? __GFP_MEMALLOC : 0);

	if (tcp_write_xmit(sk, cur_mss, nonagle, 0, gfp))
		tcp_check_probe_timer(sk);
}

/* The receive buffer's sample of the reader's pace, once a round trip; the rest out of line. */
void tcp_rcv_space_adjust_sample(struct sock *sk, u32 now);
static __always_inline void tcp_rcv_space_adjust_inline(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 now = tcp_time_stamp();
	int time = (int)(now - tp->rcvq_space.time);

	if (time < (int)(tp->rcv_rtt_est.rtt >> 3) || tp->rcv_rtt_est.rtt == 0)
		return;
	tcp_rcv_space_adjust_sample(sk, now);
}

/* RACK's latest delivered send time moves forward with each newly acknowledged segment's. */
static __always_inline void __tcp_rack_advance(struct tcp_sock *tp, const struct skb_mstamp *xmit_time, u8 sacked)
{
	if (tp->rack.mstamp.v64 && !skb_mstamp_after(xmit_time, &tp->rack.mstamp))
		return;
	/*
	 * A retransmission acknowledged within a round trip of being sent
	 * was most likely acknowledged for its original: the stamp is not
	 * known to be delivered.
	 */
	if (sacked & TCPCB_RETRANS) {
		struct skb_mstamp now;

		skb_mstamp_get(&now);
		if (skb_mstamp_us_delta(&now, xmit_time) < tcp_min_rtt(tp))
			return;
	}
	tp->rack.mstamp = *xmit_time;
	tp->rack.advanced = 1;
}
