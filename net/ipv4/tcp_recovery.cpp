/*
 * RACK: losses found in the time domain. A segment is lost once a segment
 * sent sufficiently later has been delivered; unlike counting duplicate
 * ACKs this finds a lost retransmission too, without waiting for the
 * retransmission timer.
 */
#include <varno/tcp.h>
#include <net/snmp.h>
#include "tcp_internal.h"

void tcp_rack_advance(struct tcp_sock *tp, const struct skb_mstamp *xmit_time, u8 sacked)
{
	__tcp_rack_advance(tp, xmit_time, sacked);
}

u32 tcp_rack_mark_lost(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	u32 reo_wnd, prior_retrans = tp->retrans_out;

	if (inet_csk(sk)->icsk_ca_state < TCP_CA_Recovery || !tp->rack.advanced)
		return 0;
	tp->rack.advanced = 0;
	/* Reordering seen on this path widens the window a later delivery must clear. */
	reo_wnd = 1000;
	if (tp->rack.reord && tcp_min_rtt(tp) != ~0U && tcp_min_rtt(tp) / 4 > reo_wnd)
		reo_wnd = tcp_min_rtt(tp) / 4;
	skb_queue_walk(&sk->sk_write_queue, skb) {
		if (skb == tcp_send_head(sk))
			break;
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);

		if (!after(scb->end_seq, tp->snd_una) || (scb->sacked & TCPCB_SACKED_ACKED))
			continue;
		if (skb_mstamp_after(&tp->rack.mstamp, &skb->skb_mstamp)) {
			if (skb_mstamp_us_delta(&tp->rack.mstamp, &skb->skb_mstamp) <= reo_wnd)
				continue;
			/* A later segment got through: this one, or its retransmission, did not. */
			tcp_skb_mark_lost_uncond_verify(tp, skb);
			if (scb->sacked & TCPCB_SACKED_RETRANS) {
				scb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
				tp->retrans_out -= tcp_skb_pcount(skb);
				NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPLOSTRETRANSMIT);
			}
		} else if (!(scb->sacked & TCPCB_RETRANS)) {
			/* Sent after the delivered stamp and never again: so is everything behind it. */
			break;
		}
	}
	return prior_retrans - tp->retrans_out;
}
