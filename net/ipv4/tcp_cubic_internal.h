/*
 * CUBIC's per-connection state and the bodies of its ACK-sample and
 * send-start hooks, in line for the ACK and send paths that run them on
 * every acknowledgement and every transmission while CUBIC is the module;
 * tcp_cubic.cpp gives the hooks their external names.
 */
#pragma once
#include <varno/tcp.h>

/* The per-connection state, in the socket's private congestion area. */
struct bictcp {
	u32 cnt;
	u32 last_max_cwnd;
	u32 loss_cwnd;
	u32 last_cwnd;
	u32 last_time;
	u32 bic_origin_point;
	u32 bic_K;
	u32 delay_min;
	u32 epoch_start;
	u32 ack_cnt;
	u32 tcp_cwnd;
	u16 unused;
	u8 sample_cnt;
	u8 found;
	u32 round_start;
	u32 end_seq;
	u32 last_ack;
	u32 curr_rtt;
};
static_assert(sizeof(struct bictcp) <= sizeof(((struct inet_connection_sock *)nullptr)->icsk_ca_priv));

/* The module's settings the hook reads ("tcp_cubic.hystart", "tcp_cubic.hystart_low_window"). */
namespace cubic {
extern int hystart;
extern int hystart_low_window;
} // namespace cubic

/* HyStart's look at one delay sample of slow start. */
void hystart_update(struct sock *sk, u32 delay);

/* bictcp_acked's body. */
static __always_inline void bictcp_acked_inline(struct sock *sk, const struct ack_sample *sample)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));
	u32 delay;

	if (sample->rtt_us < 0)
		return;
	/* The first second of an epoch, right after a reduction, tells nothing. */
	if (ca->epoch_start && (s32)(tcp_time_stamp() - ca->epoch_start) < HZ)
		return;
	/* ms × 8 as rtt_us / 125: the product with 8 would wrap for a sample past 536 s, leaving a tiny delay. */
	delay = (u32)sample->rtt_us / (u32)(USEC_PER_MSEC / 8);
	if (delay == 0)
		delay = 1;
	if (ca->delay_min == 0 || ca->delay_min > delay)
		ca->delay_min = delay;
	if (cubic::hystart && tcp_in_slow_start(tp) && tp->snd_cwnd >= (u32)cubic::hystart_low_window)
		hystart_update(sk, delay);
}

/* bictcp_cwnd_event's body. */
static __always_inline void bictcp_cwnd_event_inline(struct sock *sk, enum tcp_ca_event event)
{
	if (event == CA_EVENT_TX_START) {
		auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));
		u32 now = tcp_time_stamp();
		s32 delta = (s32)(now - tcp_sk(sk)->lsndtime);

		/* The idle time does not count as growth time of the epoch. */
		if (ca->epoch_start && delta > 0) {
			ca->epoch_start += (u32)delta;
			if (after(ca->epoch_start, now))
				ca->epoch_start = now;
		}
	}
}
