/*
 * Delivery-rate sampling. Each buffer remembers, when sent, how much had
 * been delivered and when; its acknowledgement then gives the segments
 * delivered over the longer of the send and the ACK phase of that interval,
 * which is never shorter than the path's round trip. An interval that began
 * while the application left the window unfilled is marked, so that a
 * low rate it shows does not replace a better one.
 *
 * The steps in line, for the send and ACK paths that run them on every
 * segment; tcp_rate.cpp gives them their external names.
 */
#pragma once
#include <varno/tcp.h>
#include <varno/printk.h>

static __always_inline void __tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	/*
	 * Nothing in flight: a new interval starts with this transmission. The
	 * stamp is read once: each store through tp would make it be read again.
	 */
	if (!tp->packets_out) {
		const struct skb_mstamp sent = skb->skb_mstamp;

		tp->first_tx_mstamp = sent;
		tp->delivered_mstamp = sent;
		TCP_SKB_CB(skb)->tx.first_tx_mstamp = sent;
		TCP_SKB_CB(skb)->tx.delivered_mstamp = sent;
	} else {
		TCP_SKB_CB(skb)->tx.first_tx_mstamp = tp->first_tx_mstamp;
		TCP_SKB_CB(skb)->tx.delivered_mstamp = tp->delivered_mstamp;
	}
	/* Read before the stores, so that the word of bits is written whole, once, without reading it. */
	const u32 in_flight = (TCP_SKB_CB(skb)->end_seq - tp->snd_una) & ((1U << 30) - 1);
	const u32 app_limited = tp->app_limited ? 1 : 0;

	TCP_SKB_CB(skb)->tx.delivered = tp->delivered;
	TCP_SKB_CB(skb)->tx.in_flight = in_flight;
	TCP_SKB_CB(skb)->tx.is_app_limited = app_limited;
	TCP_SKB_CB(skb)->tx.unused = 0;
}

static __always_inline void __tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *scb = TCP_SKB_CB(skb);

	if (!rs || !scb->tx.delivered_mstamp.v64)
		return;
	/* The most recently sent of this ACK's buffers describes the interval. */
	if (!rs->prior_delivered || after(scb->tx.delivered, rs->prior_delivered)) {
		rs->prior_delivered = scb->tx.delivered;
		rs->prior_mstamp = scb->tx.delivered_mstamp;
		rs->is_app_limited = scb->tx.is_app_limited;
		rs->is_retrans = scb->sacked & TCPCB_RETRANS;
		rs->interval_us = skb_mstamp_us_delta(&skb->skb_mstamp, &scb->tx.first_tx_mstamp);
		tp->first_tx_mstamp = skb->skb_mstamp;
	}
	/* A SACKed buffer's later cumulative ACK must not count it again. */
	if (scb->sacked & TCPCB_SACKED_ACKED)
		scb->tx.delivered_mstamp.v64 = 0;
}

static __always_inline void __tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg,
					   const struct skb_mstamp *now, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 snd_us, ack_us;

	/* The application-limited stretch has been delivered. */
	if (tp->app_limited && after(tp->delivered, tp->app_limited))
		tp->app_limited = 0;
	if (delivered)
		tp->delivered_mstamp = *now;
	rs->acked_sacked = delivered;
	rs->losses = (int)lost;
	if (!rs->prior_mstamp.v64 || is_sack_reneg) {
		rs->delivered = -1;
		rs->interval_us = -1;
		return;
	}
	rs->delivered = (s32)(tp->delivered - rs->prior_delivered);
	snd_us = (u32)rs->interval_us;
	ack_us = skb_mstamp_us_delta(now, &rs->prior_mstamp);
	rs->interval_us = snd_us > ack_us ? snd_us : ack_us;
	/* Shorter than a round trip: ACK compression, or a stamp of a retransmission. */
	if (unlikely(rs->interval_us < (long)tcp_min_rtt(tp))) {
		if (!rs->is_retrans)
			pr_debug("tcp rate: %ld %d %u %u %u\n", rs->interval_us, rs->delivered,
				 inet_csk(sk)->icsk_ca_state, tp->rx_opt.sack_ok, tcp_min_rtt(tp));
		rs->interval_us = -1;
		return;
	}
	/* An application-limited sample may only show that the path is faster than kept. */
	if (!rs->is_app_limited ||
	    (u64)rs->delivered * tp->rate_interval_us >= (u64)tp->rate_delivered * (u64)rs->interval_us) {
		tp->rate_delivered = (u32)rs->delivered;
		tp->rate_interval_us = (u32)rs->interval_us;
		tp->rate_app_limited = rs->is_app_limited;
	}
}

static __always_inline void __tcp_rate_check_app_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->write_seq - tp->snd_nxt < tp->mss_cache && atomic_read(&sk->sk_wmem_alloc) - 1 < 577 &&
	    tcp_packets_in_flight(tp) < tp->snd_cwnd && tp->lost_out <= tp->retrans_out) {
		u32 mark = tp->delivered + tcp_packets_in_flight(tp);

		tp->app_limited = mark ? mark : 1;
	}
}
