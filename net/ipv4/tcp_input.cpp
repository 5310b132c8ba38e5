/*
 * TCP input: option parsing, segment validation (sequence acceptability,
 * resets and SYNs in a synchronised state, with challenge ACKs),
 * acknowledgement processing (window, retransmission queue, round-trip
 * estimate, congestion window, fast retransmit), received data in order
 * and out of order, FIN, the delayed-ACK decisions, and the state machine
 * of every state but TIME-WAIT, including both halves of the handshake.
 */
#include <varno/security.h>
#include <varno/tcp.h>
#include <uapi/varno/errqueue.h>
#include <varno/skbuff.h>
#include <varno/skbuff_free.h>
#include <varno/datagram.h>
#include <varno/string.h>
#include <varno/fcntl.h>
#include <varno/poll.h>
#include <varno/export.h>
#include <varno/random.h>
#include <net/ip.h>
#include <varno/net_utils.h>
#include <varno/ratelimit.h>
#include <varno/uio.h>
#include <varno/timekeeper_internal.h>
#include "tcp_rate_internal.h"
#include "tcp_internal.h"

/* A received segment refused: counted (by its segments) as the socket's drops, and freed. */
void tcp_drop(struct sock *sk, struct sk_buff *skb)
{
	const unsigned int segs = skb_shinfo(skb)->gso_segs;

	atomic_add(segs ? (int)segs : 1, &sk->sk_drops);
	kfree_skb(skb);
}

/* A socket being debugged (SO_DEBUG) logs its receive queueing at debug level. */
#define tcp_sock_debug(sk, fmt, ...)                                     \
	do {                                                             \
		if (unlikely(sock_flag(sk, SOCK_DBG)))                   \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);           \
	} while (0)

namespace {

/* Flags of one acknowledgement's processing. */
constexpr int ACKEV_DATA = 0x01;
constexpr int ACKEV_WIN_UPDATE = 0x02;
constexpr int ACKEV_DATA_ACKED = 0x04;
constexpr int ACKEV_RETRANS_DATA_ACKED = 0x08;
constexpr int ACKEV_SYN_ACKED = 0x10;
constexpr int ACKEV_DATA_SACKED = 0x20;
constexpr int ACKEV_ECE = 0x40;
constexpr int ACKEV_LOST_RETRANS = 0x80;
constexpr int ACKEV_ORIG_SACK_ACKED = 0x200;
constexpr int ACKEV_DSACKING_ACK = 0x800;
constexpr int ACKEV_SLOWPATH = 0x100;
constexpr int ACKEV_SND_UNA_ADVANCED = 0x400;
constexpr int ACKEV_SACK_RENEGING = 0x2000;
constexpr int ACKEV_UPDATE_TS_RECENT = 0x4000;
/* The caller answers an unacceptable ACK itself. */
constexpr int ACKEV_NO_CHALLENGE_ACK = 0x8000;
constexpr int ACKEV_ACKED = ACKEV_DATA_ACKED | ACKEV_SYN_ACKED;
constexpr int ACKEV_NOT_DUP = ACKEV_DATA | ACKEV_WIN_UPDATE | ACKEV_ACKED;
constexpr int ACKEV_FORWARD_PROGRESS = ACKEV_ACKED | ACKEV_DATA_SACKED;
constexpr int ACKEV_CA_ALERT = ACKEV_DATA_SACKED | ACKEV_ECE;

/* What loss recovery asks the ACK's end to send. */
constexpr int REXMIT_NONE = 0;
constexpr int REXMIT_LOST = 1;
constexpr int REXMIT_NEW = 2;
/* The reordering degree the namespace assumes for new connections. */
u32 tcp_ns_reordering(const struct sock *sk)
{
	return (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering);
}


void tcp_incr_quickack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int quickacks = (unsigned int)tcp_sk(sk)->rcv_wnd / (2U * icsk->icsk_ack.rcv_mss);

	if (quickacks == 0)
		quickacks = 2;
	if (quickacks > icsk->icsk_ack.quick)
		icsk->icsk_ack.quick = (u8)(quickacks < TCP_MAX_QUICKACKS ? quickacks : TCP_MAX_QUICKACKS);
}

void tcp_enter_quickack_mode(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_incr_quickack(sk);
	icsk->icsk_ack.pingpong = 0;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
}

/* Every segment acknowledged at once: a route that asks for it ("quickack 1"), or a burst of quick ACKs left. */
bool tcp_in_quickack_mode(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct dst_entry *dst = __sk_dst_get_raw(sk);

	return (icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong) || (dst && dst_metric(dst, RTAX_QUICKACK));
}

/* Said once a boot, naming the device the segment came in on. */
void tcp_gro_dev_warn(const struct sock *sk, const struct sk_buff *skb)
{
	static bool warned;

	if (warned)
		return;
	warned = true;
	rcu_read_lock();
	const struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), skb->skb_iif);

	pr_warn("TCP: %s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
		dev ? dev->name : "Unknown driver");
	rcu_read_unlock();
}

/* The peer's segment size, learnt from what it sends. */
__always_inline void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const unsigned int lss = icsk->icsk_ack.last_seg_size;
	/* A segment a receive offload merged counts by the size of the segments it was made of. */
	unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;

	icsk->icsk_ack.last_seg_size = 0;
	if (len >= icsk->icsk_ack.rcv_mss) {
		unsigned int cap = tcp_sk(sk)->advmss;

		icsk->icsk_ack.rcv_mss = (u16)(len < cap ? len : cap);
		/* Segments larger than we offered: the receiving device's offload merged them wrongly. */
		if (unlikely(icsk->icsk_ack.rcv_mss != len))
			tcp_gro_dev_warn(sk, skb);
	} else {
		/* A segment below the estimate: only a repeated size of a plain segment counts. */
		len += skb->data - skb_transport_header(skb);
		if (len >= TCP_MSS_DEFAULT + sizeof(struct tcphdr) ||
		    (len >= TCP_MIN_MSS + sizeof(struct tcphdr) &&
		     !(tcp_flag_byte(tcp_hdr(skb)) & (TCPHDR_URG | TCPHDR_PSH | TCPHDR_SYN | TCPHDR_FIN)))) {
			len -= tcp_sk(sk)->tcp_header_len;
			icsk->icsk_ack.last_seg_size = (u16)len;
			if (len == lss) {
				icsk->icsk_ack.rcv_mss = (u16)len;
				return;
			}
		}
		if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
			icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
		icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
	}
}

/*
 * How far the window may grow for a segment of this length and true size:
 * small segments in big buffers (high overhead) grow it only while the
 * threshold is low.
 */
int __tcp_grow_window(const struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int truesize = tcp_win_from_space((int)skb->truesize) >> 1;
	int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;

	while ((int)tp->rcv_ssthresh <= window) {
		if (truesize <= (int)skb->len)
			return 2 * inet_csk(sk)->icsk_ack.rcv_mss;
		truesize >>= 1;
		window >>= 1;
	}
	return 0;
}

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->rcv_ssthresh < tp->window_clamp && (int)tp->rcv_ssthresh < tcp_space(sk) &&
	    !tcp_under_memory_pressure(sk)) {
		int incr;

		if (tcp_win_from_space((int)skb->truesize) <= (int)skb->len)
			incr = 2 * tp->advmss;
		else
			incr = __tcp_grow_window(sk, skb);
		if (incr) {
			if (incr < 2 * (int)skb->len)
				incr = 2 * (int)skb->len;
			tp->rcv_ssthresh += (u32)incr;
			if (tp->rcv_ssthresh > tp->window_clamp)
				tp->rcv_ssthresh = tp->window_clamp;
			inet_csk(sk)->icsk_ack.quick |= 1;
		}
	}
}

/* The receiver's round trip: the time to receive one window's worth, the minimum kept. */
__always_inline void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
	u32 now = tcp_time_stamp();

	if (tp->rcv_rtt_est.time == 0)
		goto new_measure;
	if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
		return;
	{
		u32 sample = now - tp->rcv_rtt_est.time;

		if (!sample)
			sample = 1;
		/* A window received only after a long silence counts as the longest time-out: its eighths never wrap. */
		if (unlikely(sample > (u32)TCP_RTO_MAX))
			sample = (u32)TCP_RTO_MAX;
		if (!tp->rcv_rtt_est.rtt || (sample << 3) < tp->rcv_rtt_est.rtt)
			tp->rcv_rtt_est.rtt = sample << 3;
	}
new_measure:
	tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt_est.time = now;
}

/*
 * The receiver's round trip from the echo of our timestamp in a full
 * segment: a smoothed mean. An echo ahead of our clock is none of ours; an
 * old one counts as the longest time-out, so that the estimate's eighths
 * never wrap.
 */
__always_inline void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->rx_opt.saw_tstamp || !tp->rx_opt.rcv_tsecr ||
	    TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq < inet_csk(sk)->icsk_ack.rcv_mss)
		return;
	const s32 ticks = (s32)(tcp_time_stamp() - tp->rx_opt.rcv_tsecr);

	if (ticks < 0)
		return;
	u32 sample = (u32)ticks < TCP_RTO_MAX ? (u32)ticks : (u32)TCP_RTO_MAX;

	if (!sample)
		sample = 1;
	if (!tp->rcv_rtt_est.rtt)
		tp->rcv_rtt_est.rtt = sample << 3;
	else
		tp->rcv_rtt_est.rtt = tp->rcv_rtt_est.rtt - (tp->rcv_rtt_est.rtt >> 3) + sample;
}

/*
 * A router marked congestion (CE): echo it by ECE on every ACK until the
 * sender's CWR, and ACK at once so that it learns soon (RFC 3168). An
 * unmarked segment after marked ones is ACKed at once too.
 */
void __tcp_ecn_check_ce(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	switch (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) {
	case INET_ECN_NOT_ECT:
		if (tp->ecn_flags & TCP_ECN_SEEN)
			tcp_enter_quickack_mode(sk);
		break;
	case INET_ECN_CE:
		if (tcp_ca_needs_ecn(sk))
			tcp_ca_event(sk, CA_EVENT_ECN_IS_CE);
		if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
			tcp_enter_quickack_mode(sk);
			tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
		}
		tp->ecn_flags |= TCP_ECN_SEEN;
		break;
	default:
		if (tcp_ca_needs_ecn(sk))
			tcp_ca_event(sk, CA_EVENT_ECN_NO_CE);
		tp->ecn_flags |= TCP_ECN_SEEN;
		break;
	}
}

/* Data arrived: an ACK is due, and the delayed-ACK interval follows the gaps between segments. */
__always_inline void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now;

	inet_csk_schedule_ack(sk);
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tcp_sk(sk));
	now = tcp_time_stamp();
	if (!icsk->icsk_ack.ato) {
		tcp_incr_quickack(sk);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
	} else {
		int m = (int)(now - icsk->icsk_ack.lrcvtime);

		if (m <= (int)TCP_ATO_MIN / 2) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < (int)icsk->icsk_ack.ato) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + (u32)m;
			if (icsk->icsk_ack.ato > icsk->icsk_rto)
				icsk->icsk_ack.ato = icsk->icsk_rto;
		} else if (m > (int)icsk->icsk_rto) {
			/* The sender restarted after idle: ACK quickly, and give back spare memory. */
			tcp_incr_quickack(sk);
			sk_mem_reclaim(sk);
		}
	}
	icsk->icsk_ack.lrcvtime = now;
	if (tcp_sk(sk)->ecn_flags & TCP_ECN_OK)
		__tcp_ecn_check_ce(sk, skb);
	if (skb->len >= 128)
		tcp_grow_window(sk, skb);
}

} // namespace

void tcp_initialize_rcv_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;

	if (hint > tp->rcv_wnd / 2)
		hint = tp->rcv_wnd / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < TCP_MIN_MSS)
		hint = TCP_MIN_MSS;
	inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}
EXPORT_SYMBOL(tcp_initialize_rcv_mss);

void sk_forced_mem_schedule(struct sock *sk, int size)
{
	if (!sk_has_account(sk) || size <= sk->sk_forward_alloc)
		return;
	int amt = sk_mem_pages(size);

	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	atomic_long_add(amt, sk->sk_prot->memory_allocated);
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_charge_skmem(sk->sk_memcg, (unsigned int)amt);
}

/* ---- options ---- */

namespace {

/* A cookie of 4 to 16 bytes, a request (0), or malformed (-1); an odd length is no cookie at all. */
void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, struct tcp_fastopen_cookie *foc,
			       bool exp_opt)
{
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
		memcpy(foc->val, cookie, (size_t)len);
	else if (len != 0)
		len = -1;
	foc->len = (s8)len;
	foc->exp = exp_opt;
}

} // namespace

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const unsigned char *ptr = reinterpret_cast<const unsigned char *>(th + 1);
	int length = (int)(th->doff * 4) - (int)sizeof(struct tcphdr);

	opt_rx->saw_tstamp = 0;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		switch (opcode) {
		case TCPOPT_EOL:
			return;
		case TCPOPT_NOP:
			length--;
			continue;
		default:
			/* A kind without room for its length byte, or a length the header cannot hold, ends parsing. */
			if (length < 2)
				return;
			opsize = *ptr++;
			if (opsize < 2 || opsize > length)
				return;
			switch (opcode) {
			case TCPOPT_MSS:
				if (opsize == TCPOLEN_MSS && th->syn && !estab) {
					u16 in_mss = (u16)((ptr[0] << 8) | ptr[1]);

					if (in_mss) {
						if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
							in_mss = opt_rx->user_mss;
						opt_rx->mss_clamp = in_mss;
					}
				}
				break;
			case TCPOPT_WINDOW:
				if (opsize == TCPOLEN_WINDOW && th->syn && !estab && sysctl_tcp_window_scaling) {
					u8 snd_wscale = *ptr;

					opt_rx->wscale_ok = 1;
					if (snd_wscale > TCP_MAX_WSCALE) {
						if (net_ratelimit())
							pr_info("TCP: %s: Illegal window scaling value %d >14 received\n",
								__func__, snd_wscale);
						snd_wscale = TCP_MAX_WSCALE;
					}
					opt_rx->snd_wscale = snd_wscale & 0xf;
				}
				break;
			case TCPOPT_TIMESTAMP:
				if (opsize == TCPOLEN_TIMESTAMP &&
				    ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
					opt_rx->saw_tstamp = 1;
					opt_rx->rcv_tsval = (u32)ptr[0] << 24 | (u32)ptr[1] << 16 | (u32)ptr[2] << 8 | ptr[3];
					opt_rx->rcv_tsecr = (u32)ptr[4] << 24 | (u32)ptr[5] << 16 | (u32)ptr[6] << 8 | ptr[7];
				}
				break;
			case TCPOPT_SACK_PERM:
				if (opsize == TCPOLEN_SACK_PERM && th->syn && !estab && sysctl_tcp_sack) {
					opt_rx->sack_ok = TCP_SACK_SEEN;
					opt_rx->dsack = 0;
					opt_rx->num_sacks = 0;
				}
				break;
			case TCPOPT_SACK:
				/* Where the blocks are, for the scoreboard; they are read there. */
				if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
				    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
					TCP_SKB_CB(const_cast<struct sk_buff *>(skb))->sacked =
						(u8)((ptr - 2) - reinterpret_cast<const unsigned char *>(th));
				break;
			case TCPOPT_FASTOPEN:
				tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, th->syn, foc, false);
				break;
			case TCPOPT_EXP:
				/* The experimental kind is Fast Open only with its magic. */
				if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && ((ptr[0] << 8) | ptr[1]) == TCPOPT_FASTOPEN_MAGIC)
					tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, th->syn, foc,
								  true);
				break;
			default:
				break;
			}
			ptr += opsize - 2;
			length -= opsize;
		}
	}
}
EXPORT_SYMBOL(tcp_parse_options);

/* ---- round-trip time ---- */

namespace {

/* Jacobson's estimator in microseconds: srtt scaled by 8, the deviation by 4. */
__always_inline void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	long m = mrtt_us;
	u32 srtt = tp->srtt_us;

	if (m <= 0)
		m = 1;
	/* Beyond the largest time-out a sample says no more, and the scaled sums below stay within 32 bits. */
	if (m > (long)jiffies_to_usecs(TCP_RTO_MAX))
		m = (long)jiffies_to_usecs(TCP_RTO_MAX);
	if (srtt != 0) {
		m -= (long)(srtt >> 3);
		srtt += (u32)m;
		if (m < 0) {
			m = -m;
			m -= (long)(tp->mdev_us >> 2);
			if (m > 0)
				m >>= 3;
		} else {
			m -= (long)(tp->mdev_us >> 2);
		}
		tp->mdev_us += (u32)m;
		if (tp->mdev_us > tp->mdev_max_us) {
			tp->mdev_max_us = tp->mdev_us;
			if (tp->mdev_max_us > tp->rttvar_us)
				tp->rttvar_us = tp->mdev_max_us;
		}
		if (after(tp->snd_una, tp->rtt_seq)) {
			if (tp->mdev_max_us < tp->rttvar_us)
				tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
			tp->rtt_seq = tp->snd_nxt;
			tp->mdev_max_us = jiffies_to_usecs(tcp_rto_min(sk));
		}
	} else {
		const u32 rto_min_us = jiffies_to_usecs(tcp_rto_min(sk));

		srtt = (u32)m << 3;
		tp->mdev_us = (u32)m << 1;
		tp->rttvar_us = tp->mdev_us > rto_min_us ? tp->mdev_us : rto_min_us;
		tp->mdev_max_us = tp->rttvar_us;
		tp->rtt_seq = tp->snd_nxt;
	}
	tp->srtt_us = srtt > 1 ? srtt : 1;
}

/*
 * The round trip (µs) the peer's echo of our timestamp shows, -1 for none:
 * an echo ahead of our clock is none of ours. Counted in 64 bits, as an
 * old echo's microseconds do not fit in 32, and wrapped they could come
 * out at any size, one that takes the time-out below its minimum too.
 */
long tcp_rtt_from_echo(const struct tcp_sock *tp)
{
	const s32 ticks = (s32)(tcp_time_stamp() - tp->rx_opt.rcv_tsecr);

	if (ticks < 0)
		return -1;
	const long us = (long)ticks * (long)(USEC_PER_SEC / HZ);

	return us < (long)jiffies_to_usecs(TCP_RTO_MAX) ? us : (long)jiffies_to_usecs(TCP_RTO_MAX);
}

} // namespace

void tcp_set_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 rto_us = (tp->srtt_us >> 3) + tp->rttvar_us;
	u32 rto = (u32)usecs_to_jiffies(rto_us);

	/* No floor needed: the estimator keeps rttvar_us at the least time-out or above. */
	if (rto > TCP_RTO_MAX)
		rto = TCP_RTO_MAX;
	inet_csk(sk)->icsk_rto = rto;
}

/* Pacing: per cent of a window per smoothed round trip, more while in slow start. */
constinit int sysctl_tcp_pacing_ss_ratio = 200;
constinit int sysctl_tcp_pacing_ca_ratio = 120;

/*
 * The rate the queueing discipline paces the socket at (bytes a second):
 * twice the window per round trip in slow start, 1.2 times it after.
 */
__always_inline void tcp_update_pacing_rate(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u64 rate;

	/* srtt_us is eight times the round trip: 10,000 × 8 per cent of a second's microseconds. */
	rate = (u64)tp->mss_cache * ((USEC_PER_SEC / 100) << 3);
	if (tp->snd_cwnd < tp->snd_ssthresh / 2)
		rate *= (u64)sysctl_tcp_pacing_ss_ratio;
	else
		rate *= (u64)sysctl_tcp_pacing_ca_ratio;
	rate *= tp->snd_cwnd > tp->packets_out ? tp->snd_cwnd : tp->packets_out;
	if (likely(tp->srtt_us))
		rate /= tp->srtt_us;
	/* One store: the discipline reads it without the socket lock. */
	WRITE_ONCE(sk->sk_pacing_rate, (u32)(rate < sk->sk_max_pacing_rate ? rate : sk->sk_max_pacing_rate));
}

/*
 * The first round-trip sample of a passive open: from the SYN-ACK's send
 * time when it went once, else from an echoed timestamp.
 */
void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req)
{
	struct tcp_sock *tp = tcp_sk(sk);
	long rtt_us = -1;

	if (req && !req->num_retrans && tcp_rsk(req)->snt_synack)
		rtt_us = (long)jiffies_to_usecs(jiffies - tcp_rsk(req)->snt_synack);
	else if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		rtt_us = tcp_rtt_from_echo(tp);
	if (rtt_us < 0)
		return;
	minmax_running_min(&tp->rtt_min, (u32)sysctl_tcp_min_rtt_wlen * HZ, tcp_time_stamp(),
			   rtt_us > 0 ? (u32)rtt_us : jiffies_to_usecs(1));
	tcp_rtt_estimator(sk, rtt_us);
	tcp_set_rto(sk);
	inet_csk(sk)->icsk_backoff = 0;
}

/* ---- the retransmission queue ---- */

struct tcp_sacktag_state {
	u32 reord;
	u32 fack_count;
	/* Send times of the first and last never-retransmitted buffers this ACK SACKed (0: none). */
	struct skb_mstamp first_sackt;
	struct skb_mstamp last_sackt;
	int flag;
	/* The ACK's delivery-rate sample (NULL: none is taken). */
	struct rate_sample *rate;
};

namespace {

/*
 * The path carried the probe: the search goes on above its size, and the
 * window keeps the same number of bytes in flight with the larger segments.
 */
void tcp_mtup_probe_success(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	tp->snd_cwnd = tp->snd_cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cache) / (u32)icsk->icsk_mtup.probe_size;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_time_stamp();
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
	icsk->icsk_mtup.probe_size = 0;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMTUPSUCCESS);
}

/* The probe was lost: the path takes less; the segments it replaced go again at the old size. */
void tcp_mtup_probe_failed(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
	icsk->icsk_mtup.probe_size = 0;
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMTUPFAIL);
}

/*
 * The RTT samples of one ACK (µs, -1: none). Only data sent once gives
 * one (Karn): cumulatively acknowledged for the sequence RTT, newly SACKed
 * otherwise; the congestion control's sample is the latest send of either.
 * Without such data an echoed timestamp still measures the path.
 */
bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;
	if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKEV_ACKED))
		seq_rtt_us = ca_rtt_us = tcp_rtt_from_echo(tp);
	if (seq_rtt_us < 0)
		return false;
	/* The path's propagation delay: the least round trip of the last minutes, not of all time; every ACK's sample. */
	minmax_running_min_inline(&tp->rtt_min, (u32)sysctl_tcp_min_rtt_wlen * HZ, tcp_time_stamp(),
			   ca_rtt_us > 0 ? (u32)ca_rtt_us : jiffies_to_usecs(1));
	tcp_rtt_estimator(sk, seq_rtt_us);
	tcp_set_rto(sk);
	inet_csk(sk)->icsk_backoff = 0;
	return true;
}

/* A retransmission the peer's timestamp echo shows it had before we sent it: the original got there. */
bool tcp_skb_spurious_retrans(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	return (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS) && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
	       before(tp->rx_opt.rcv_tsecr, skb->skb_mstamp.stamp_jiffies);
}

namespace {

/*
 * An acknowledged buffer leaves the write queue: no walk starts from it, its
 * charge goes back and it is freed, with __kfree_skb()'s steps in line (once
 * per acknowledged buffer, on every ACK that moves the window).
 */
__always_inline void tcp_rtx_queue_unlink_and_free(struct sk_buff *skb, struct sock *sk)
{
	tcp_unhint_skb(tcp_sk(sk), skb);
	__skb_unlink(skb, &sk->sk_write_queue);
	sk_wmem_uncharge_skb(sk, skb);
	__kfree_skb_inline(skb);
}

} // namespace

/*
 * Free what the peer acknowledged, and take this ACK's RTT samples against
 * its time, now. prior_fackets and prior_snd_una are the forward-ACK count
 * and the first unacknowledged byte before this ACK.
 */
int tcp_clean_rtx_queue(struct sock *sk, const struct tcp_sacktag_state *sack, struct rate_sample *rs,
			const struct skb_mstamp &now, u32 prior_fackets, u32 prior_snd_una)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct skb_mstamp first_ackt, last_ackt;
	struct sk_buff *skb;
	int flag = 0;
	long seq_rtt_us = -1, sack_rtt_us = -1, ca_rtt_us = -1;
	u32 pkts_acked = 0;
	/* What was outstanding when the last buffer sent once and acknowledged now went out. */
	u32 last_in_flight = 0;
	u32 prior_sacked = tp->sacked_out;
	/* The lowest packet index (from the head) of data sent once and acknowledged only now. */
	u32 reord = tp->packets_out;
	bool rtt_update;

	first_ackt.v64 = 0;
	last_ackt.v64 = 0;
	while ((skb = tcp_write_queue_head(sk)) != nullptr && skb != tcp_send_head(sk)) {
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
		u32 acked_pcount;
		bool fully_acked = true;

		/*
		 * The byte the sender asked to hear of is acknowledged by this ACK,
		 * in a buffer acknowledged only in part too (later writes without
		 * stamps may have grown it); one an earlier ACK covered was told then.
		 */
		if (unlikely(scb->txstamp_ack) && !before(skb_shinfo(skb)->tskey, prior_snd_una) &&
		    before(skb_shinfo(skb)->tskey, tp->snd_una))
			__skb_tstamp_tx(skb, nullptr, sk, SCM_TSTAMP_ACK);
		if (after(scb->end_seq, tp->snd_una)) {
			/* Part of a buffer of several segments: its acknowledged head goes. */
			if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
				break;
			u32 before_pcount = tcp_skb_pcount(skb);

			if (tcp_trim_head(sk, skb, tp->snd_una - scb->seq))
				break;
			acked_pcount = before_pcount - tcp_skb_pcount(skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		} else {
			acked_pcount = tcp_skb_pcount(skb);
		}
		u8 sacked = scb->sacked;

		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_out -= acked_pcount;
			flag |= ACKEV_RETRANS_DATA_ACKED;
		} else if (!(sacked & TCPCB_SACKED_ACKED)) {
			last_ackt = skb->skb_mstamp;
			WARN_ON_ONCE(last_ackt.v64 == 0);
			if (!first_ackt.v64)
				first_ackt = last_ackt;
			last_in_flight = scb->tx.in_flight;
			if (pkts_acked < reord)
				reord = pkts_acked;
			if (!after(scb->end_seq, tp->high_seq))
				flag |= ACKEV_ORIG_SACK_ACKED;
		}
		if (sacked & TCPCB_SACKED_ACKED) {
			tp->sacked_out -= acked_pcount;
		} else if (tcp_is_sack(tp)) {
			/* A SACKed buffer was counted when it was SACKed; without SACK the emulation counts. */
			tp->delivered += acked_pcount;
			if (!tcp_skb_spurious_retrans(tp, skb))
				__tcp_rack_advance(tp, &skb->skb_mstamp, sacked);
		}
		if (sacked & TCPCB_LOST)
			tp->lost_out -= acked_pcount;
		tp->packets_out -= acked_pcount;
		pkts_acked += acked_pcount;
		__tcp_rate_skb_delivered(sk, skb, rs);
		if (scb->tcp_flags & TCPHDR_SYN)
			flag |= ACKEV_SYN_ACKED;
		else
			flag |= ACKEV_DATA_ACKED;
		if (!fully_acked)
			break;
		if (skb == tp->highest_sack)
			tp->highest_sack = tcp_write_queue_next(sk, skb);
		tcp_rtx_queue_unlink_and_free(skb, sk);
	}
	/* The ACK ends where the peer had SACKed: it has dropped what it SACKed (reneged). */
	if (skb && skb != tcp_send_head(sk) && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
		flag |= ACKEV_SACK_RENEGING;
	/*
	 * A hole below data the peer had SACKed was filled by the data sent
	 * there first, not by a retransmission: the network reordered it.
	 */
	if (reord < prior_fackets && reord <= tp->fackets_out && (flag & ACKEV_ACKED) && tcp_is_sack(tp))
		tcp_update_reordering(sk, (int)(tp->fackets_out - reord), 0);
	/* The marking's count started at the head, which moved. */
	if (tp->lost_skb_hint) {
		int decr = tcp_is_fack(tp) ? (int)pkts_acked : (int)(prior_sacked - tp->sacked_out);

		tp->lost_cnt_hint -= decr < tp->lost_cnt_hint ? decr : tp->lost_cnt_hint;
	}
	/* The forward-ACK count runs from the head, which moved by what was freed. */
	tp->fackets_out -= pkts_acked < tp->fackets_out ? pkts_acked : tp->fackets_out;
	if (first_ackt.v64 && !(flag & ACKEV_RETRANS_DATA_ACKED)) {
		seq_rtt_us = (long)skb_mstamp_us_delta(&now, &first_ackt);
		/* One buffer acknowledged, or several sent at once: the same span. */
		ca_rtt_us = last_ackt.v64 == first_ackt.v64 ? seq_rtt_us : (long)skb_mstamp_us_delta(&now, &last_ackt);
	}
	if (sack && sack->first_sackt.v64) {
		sack_rtt_us = (long)skb_mstamp_us_delta(&now, &sack->first_sackt);
		ca_rtt_us = (long)skb_mstamp_us_delta(&now, &sack->last_sackt);
	}
	if (rs)
		rs->rtt_us = ca_rtt_us;
	rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us);
	if (flag & ACKEV_ACKED) {
		__tcp_rearm_rto(sk);
		if (unlikely(icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una)))
			tcp_mtup_probe_success(sk);
	} else if (skb && skb != tcp_send_head(sk) && rtt_update && sack_rtt_us >= 0 &&
		   sack_rtt_us > (long)skb_mstamp_us_delta(&now, &skb->skb_mstamp)) {
		/* Only data sent after the head was SACKed: its sample must not put off the head's timeout. */
		__tcp_rearm_rto(sk);
	}
	/* Every ACK that got here, one that acknowledged nothing too: its SACK blocks may give the round trip. */
	if (icsk->icsk_ca_ops->pkts_acked) {
		struct ack_sample sample = {
			.pkts_acked = pkts_acked,
			.rtt_us = (s32)ca_rtt_us,
			.in_flight = last_in_flight,
		};

		tcp_ca_pkts_acked(sk, &sample);
	}
	/* Any of the three negative sets the sign of their union. */
	const u32 left = tp->sacked_out | tp->lost_out | tp->retrans_out;

	WARN_ON((int)left < 0);
	/*
	 * Nothing is in flight any more: what the scoreboard still counts has
	 * leaked, and would keep the in-flight count wrong for good.
	 */
	if (unlikely(left) && !tp->packets_out && tcp_is_sack(tp)) {
		const int state = icsk->icsk_ca_state;

		if (tp->lost_out) {
			pr_debug("TCP: Leak l=%u %d\n", tp->lost_out, state);
			tp->lost_out = 0;
		}
		if (tp->sacked_out) {
			pr_debug("TCP: Leak s=%u %d\n", tp->sacked_out, state);
			tp->sacked_out = 0;
		}
		if (tp->retrans_out) {
			pr_debug("TCP: Leak r=%u %d\n", tp->retrans_out, state);
			tp->retrans_out = 0;
		}
	}
	/* The handshake is done: what retransmissions it took does not count for the data. */
	if (flag & ACKEV_SYN_ACKED)
		tp->retrans_stamp = 0;
	return flag;
}

bool tcp_may_update_window(const struct tcp_sock *tp, const u32 ack, const u32 ack_seq, const u32 nwin)
{
	return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
	       (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = __builtin_bswap16(tcp_hdr(skb)->window);

	if (likely(!tcp_hdr(skb)->syn))
		nwin <<= tp->rx_opt.snd_wscale;
	if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
		flag |= ACKEV_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			/* The predicted header carries the window: predict the new one. */
			tp->pred_flags = 0;
			tcp_fast_path_check(sk);
			/* The window opens on data that waited through an idle period. */
			if (tcp_send_head(sk) && READ_ONCE(sysctl_tcp_slow_start_after_idle) && !tp->packets_out) {
				s32 delta = (s32)(tcp_time_stamp() - tp->lsndtime);

				if (delta > (s32)inet_csk(sk)->icsk_rto)
					tcp_cwnd_restart(sk, delta);
			}
			if (nwin > tp->max_window) {
				tp->max_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
			}
		}
	}
	tp->snd_una = ack;
	return flag;
}

void tcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	tcp_ca_cong_avoid(sk, ack, acked);
	tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp();
}

/* A probe0 answer: the window may have opened. */
void tcp_ack_probe(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct sk_buff *head = tcp_send_head(sk);

	if (!head)
		return;
	if (!after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd)) {
		icsk->icsk_backoff = 0;
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
	} else {
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_when(sk, TCP_RTO_MAX), TCP_RTO_MAX);
	}
}

/* The peer's latest timestamp, echoed in our next segments and the reference for PAWS. */
void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = (long)get_seconds_inline();
}

/* Only a segment at the left edge of the window may move ts_recent (RFC 7323, 4.3). */
void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
	if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup)) {
		if (tcp_paws_check(&tp->rx_opt, 0))
			tcp_store_ts_recent(tp);
	}
}

/* ---- the SACK scoreboard ---- */


/*
 * Whether a D-SACK of [.., end_seq) shows one of this episode's
 * retransmissions unneeded. The copy a tail loss probe sent (it ends at
 * tlp_high_seq while the probe is outstanding) was never counted among
 * them: its duplicate says only that the probe was not needed, and must
 * not undo the reduction a real loss of the episode called for.
 */
bool tcp_dsack_counts_for_undo(const struct tcp_sock *tp, u32 end_seq)
{
	if (!tp->undo_marker || tp->undo_retrans <= 0 || !after(end_seq, tp->undo_marker))
		return false;
	return !tp->tlp_high_seq || end_seq != tp->tlp_high_seq;
}

/* A D-SACK reports data received twice: a block below the cumulative ACK, or inside the next block. */
bool tcp_check_dsack(struct sock *sk, u32 ack_seq, const struct tcp_sack_block *sp, int num_sacks, u32 prior_snd_una)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 start_seq_0 = sp[0].start_seq;
	u32 end_seq_0 = sp[0].end_seq;
	bool dup_sack = false;

	if (before(start_seq_0, ack_seq)) {
		dup_sack = true;
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPDSACKRECV);
	} else if (num_sacks > 1) {
		if (!after(end_seq_0, sp[1].end_seq) && !before(start_seq_0, sp[1].start_seq)) {
			dup_sack = true;
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPDSACKOFORECV);
		}
	}
	if (dup_sack) {
		tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
		/* A retransmission the peer did not need. */
		if (!after(end_seq_0, prior_snd_una) && tcp_dsack_counts_for_undo(tp, end_seq_0))
			tp->undo_retrans--;
	}
	return dup_sack;
}

bool tcp_is_sackblock_valid(const struct tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
	if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, tp->snd_nxt))
		return false;
	if (after(start_seq, tp->snd_una))
		return true;
	if (!is_dsack || !tp->undo_marker)
		return false;
	if (after(end_seq, tp->snd_una))
		return false;
	if (!before(start_seq, tp->undo_marker))
		return true;
	if (!after(end_seq, tp->undo_marker))
		return false;
	return !before(start_seq, end_seq - tp->max_window);
}

} // namespace

void tcp_update_reordering(struct sock *sk, int metric, int ts)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (metric > 0 && (u32)metric > tp->reordering) {
		u32 max = (u32)sysctl_tcp_max_reordering;
		int mib_idx;

		tp->reordering = (u32)metric < max ? (u32)metric : max;
		if (ts)
			mib_idx = VARNO_MIB_TCPTSREORDER;
		else if (tcp_is_reno(tp))
			mib_idx = VARNO_MIB_TCPRENOREORDER;
		else if (tp->rx_opt.sack_ok & TCP_FACK_ENABLED)
			mib_idx = VARNO_MIB_TCPFACKREORDER;
		else
			mib_idx = VARNO_MIB_TCPSACKREORDER;
		NET_INC_STATS(sock_net(sk), mib_idx);
		/* Reordering makes the forward-ACK guess wrong. */
		tcp_disable_fack(tp);
	}
	tp->rack.reord = 1;
	/* Nor can a short flight be trusted to be lost rather than reordered. */
	if (metric > 0)
		tp->do_early_retrans = 0;
}
EXPORT_SYMBOL(tcp_update_reordering);

namespace {

u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
		   bool dup_sack, unsigned int pcount, const struct skb_mstamp *xmit_time)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (dup_sack && (sacked & TCPCB_RETRANS)) {
		if (tcp_dsack_counts_for_undo(tp, end_seq))
			tp->undo_retrans--;
		if (sacked & TCPCB_SACKED_ACKED)
			state->reord = state->fack_count < state->reord ? state->fack_count : state->reord;
	}
	/* Already acknowledged cumulatively: nothing to tag. */
	if (!after(end_seq, tp->snd_una))
		return sacked;
	if (!(sacked & TCPCB_SACKED_ACKED)) {
		tcp_rack_advance(tp, xmit_time, sacked);
		if (sacked & TCPCB_SACKED_RETRANS) {
			/* The retransmission arrived (or the original did): it is no longer lost. */
			if (sacked & TCPCB_LOST) {
				sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
				tp->lost_out -= pcount;
				tp->retrans_out -= pcount;
			}
		} else {
			if (!(sacked & TCPCB_RETRANS)) {
				/* Never retransmitted, yet SACKed below data already SACKed: reordering. */
				if (before(start_seq, tcp_highest_sack_seq(sk, tp)))
					state->reord = state->fack_count < state->reord ? state->fack_count : state->reord;
				if (!after(end_seq, tp->high_seq))
					state->flag |= ACKEV_ORIG_SACK_ACKED;
				if (!state->first_sackt.v64)
					state->first_sackt = *xmit_time;
				state->last_sackt = *xmit_time;
			}
			if (sacked & TCPCB_LOST) {
				sacked &= (u8)~TCPCB_LOST;
				tp->lost_out -= pcount;
			}
		}
		sacked |= TCPCB_SACKED_ACKED;
		state->flag |= ACKEV_DATA_SACKED;
		tp->sacked_out += pcount;
		tp->delivered += pcount;
		/* Without FACK the marking counts SACKed segments: one more lies before where it stopped. */
		if (!tcp_is_fack(tp) && tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
			tp->lost_cnt_hint += (int)pcount;
		u32 fack = state->fack_count + pcount;

		if (fack > tp->fackets_out)
			tp->fackets_out = fack;
	}
	/* A D-SACK for a retransmission still marked in flight: it arrived. */
	if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
		sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_out -= pcount;
	}
	return sacked;
}

/*
 * Whether a buffer lies in a SACK block: 1 in, 0 out, or an error. A buffer
 * of several segments that the block covers in part is first cut at a
 * segment boundary, so that the covered part can be tagged on its own.
 */
int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq)
{
	int in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);

	if (tcp_skb_pcount(skb) > 1 && !in_sack && after(TCP_SKB_CB(skb)->end_seq, start_seq)) {
		unsigned int mss = tcp_skb_mss(skb);
		u32 pkt_len;

		/* From here: whether the block starts at or before the buffer (its head is the SACKed part). */
		in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq);
		if (!in_sack) {
			pkt_len = start_seq - TCP_SKB_CB(skb)->seq;
			if (pkt_len < mss)
				pkt_len = mss;
		} else {
			pkt_len = end_seq - TCP_SKB_CB(skb)->seq;
			if (pkt_len < mss)
				return -EINVAL;
		}
		/* Cut at a whole number of segments: up for the block's start, down for its end. */
		if (pkt_len > mss) {
			unsigned int new_len = (pkt_len / mss) * mss;

			if (!in_sack && new_len < pkt_len)
				new_len += mss;
			pkt_len = new_len;
		}
		if (pkt_len >= skb->len && !in_sack)
			return 0;
		int err = tcp_fragment(sk, skb, pkt_len, mss, GFP_ATOMIC);

		if (err < 0)
			return err;
	}
	return in_sack;
}

/* The size of the segments a buffer was cut for: its own length when it is one. */
unsigned int tcp_skb_seglen(const struct sk_buff *skb)
{
	return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb);
}

/* All its payload is in page fragments: it can be moved into another buffer without copying. */
bool skb_can_shift(const struct sk_buff *skb)
{
	return !skb_headlen(skb) && skb->data_len;
}

/*
 * shifted bytes (pcount segments) at the head of skb moved into the SACKed
 * buffer before it: tag them, move the bounds and the counts. True when
 * skb was consumed whole and freed.
 */
bool tcp_shifted_skb(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state, unsigned int pcount,
		     int shifted, unsigned int mss, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *prev = tcp_write_queue_prev(sk, skb);
	u32 start_seq = TCP_SKB_CB(skb)->seq;
	u32 end_seq = start_seq + (u32)shifted;

	/* The result belongs to prev, which is tagged already. */
	tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, pcount, &skb->skb_mstamp);
	tcp_rate_skb_delivered(sk, skb, state->rate);
	if (skb == tp->lost_skb_hint)
		tp->lost_cnt_hint += (int)pcount;
	TCP_SKB_CB(prev)->end_seq += (u32)shifted;
	TCP_SKB_CB(skb)->seq += (u32)shifted;
	tcp_skb_pcount_add(prev, (int)pcount);
	WARN_ON_ONCE(tcp_skb_pcount(skb) < pcount);
	tcp_skb_pcount_add(skb, -(int)pcount);
	if (!TCP_SKB_CB(prev)->tcp_gso_size)
		TCP_SKB_CB(prev)->tcp_gso_size = (u16)mss;
	if (tcp_skb_pcount(skb) <= 1)
		TCP_SKB_CB(skb)->tcp_gso_size = 0;
	TCP_SKB_CB(prev)->sacked |= TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS;
	if (skb->len > 0) {
		WARN_ON_ONCE(!tcp_skb_pcount(skb));
		NET_INC_STATS(sock_net(sk), VARNO_MIB_SACKSHIFTED);
		return false;
	}
	/* Consumed whole: prev takes its place in the hints and its marks. */
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = prev;
	if (skb == tp->lost_skb_hint) {
		tp->lost_skb_hint = prev;
		tp->lost_cnt_hint -= (int)tcp_skb_pcount(prev);
	}
	TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(prev)->eor = TCP_SKB_CB(skb)->eor;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		TCP_SKB_CB(prev)->end_seq++;
	if (skb == tp->highest_sack)
		tp->highest_sack = tcp_write_queue_next(sk, skb);
	tcp_skb_collapse_tstamp(prev, skb);
	TCP_SKB_CB(prev)->tx.delivered_mstamp.v64 = 0;
	__skb_unlink(skb, &sk->sk_write_queue);
	sk_wmem_free_skb(sk, skb);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_SACKMERGED);
	return true;
}

/*
 * Newly SACKed data goes into the SACKed buffer before it, so that the
 * queue keeps one buffer per SACKed range. Returns the buffer to go on
 * from (the predecessor) when data moved, skb itself when the block does
 * not cover it, or NULL when it cannot be shifted and must be tagged as
 * it is.
 */
struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
				   u32 start_seq, u32 end_seq, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *prev;
	unsigned int mss, pcount = 0;
	int len;
	bool in_sack;

	if (!sk_can_gso(sk))
		goto fallback;
	/* A retransmission still in flight: the SACK may be for the original, keep the marks apart. */
	if (!dup_sack && (TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
		goto fallback;
	if (!skb_can_shift(skb))
		goto fallback;
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
		goto fallback;
	if (unlikely(skb == tcp_write_queue_head(sk)))
		goto fallback;
	prev = tcp_write_queue_prev(sk, skb);
	if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
		goto fallback;
	if (TCP_SKB_CB(prev)->eor)
		goto fallback;
	in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
	if (in_sack) {
		len = (int)skb->len;
		pcount = tcp_skb_pcount(skb);
		mss = tcp_skb_seglen(skb);
		if (mss != tcp_skb_seglen(prev))
			goto fallback;
	} else {
		if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
			goto noop;
		if (tcp_skb_pcount(skb) <= 1)
			goto noop;
		if (after(start_seq, TCP_SKB_CB(skb)->seq))
			goto fallback;
		len = (int)(end_seq - TCP_SKB_CB(skb)->seq);
		mss = tcp_skb_mss(skb);
		if (mss != tcp_skb_seglen(prev))
			goto fallback;
		if ((unsigned int)len == mss) {
			pcount = 1;
		} else if ((unsigned int)len < mss) {
			goto noop;
		} else {
			pcount = (unsigned int)len / mss;
			len = (int)(pcount * mss);
		}
	}
	/* The segment count is 16 bits on the wire side of the offload: never merge beyond it. */
	if (tcp_skb_pcount(prev) + pcount > 0xFFFF)
		goto fallback;
	if (!after(TCP_SKB_CB(skb)->seq + (u32)len, tp->snd_una))
		goto fallback;
	if (!skb_shift(prev, skb, len))
		goto fallback;
	if (!tcp_shifted_skb(sk, skb, state, pcount, len, mss, dup_sack))
		goto out;
	/* The hole is filled: the SACKed buffer after it may join as well. */
	if (prev == tcp_write_queue_tail(sk))
		goto out;
	skb = tcp_write_queue_next(sk, prev);
	if (!skb_can_shift(skb) || skb == tcp_send_head(sk) ||
	    (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED || mss != tcp_skb_seglen(skb) ||
	    tcp_skb_pcount(prev) + tcp_skb_pcount(skb) > 0xFFFF)
		goto out;
	len = (int)skb->len;
	if (skb_shift(prev, skb, len)) {
		unsigned int more = tcp_skb_pcount(skb);

		pcount += more;
		tcp_shifted_skb(sk, skb, state, more, len, mss, false);
	}
out:
	state->fack_count += pcount;
	return prev;
noop:
	return skb;
fallback:
	NET_INC_STATS(sock_net(sk), VARNO_MIB_SACKSHIFTFALLBACK);
	return nullptr;
}

/*
 * Tag the buffers inside one block. A newly SACKed buffer is merged into
 * the SACKed one before it when it can be; otherwise one the block covers
 * in part is cut first. A D-SACK that sorts right after the block
 * (next_dup) is matched first: a buffer inside it is tagged as D-SACKed.
 */
struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
				 struct tcp_sacktag_state *state, u32 start_seq, u32 end_seq, bool dup_sack_in)
{
	struct tcp_sock *tp = tcp_sk(sk);

	for (; skb; skb = tcp_write_queue_next(sk, skb)) {
		if (skb == tcp_send_head(sk))
			break;
		if (!before(TCP_SKB_CB(skb)->seq, end_seq))
			break;
		if (!after(TCP_SKB_CB(skb)->end_seq, start_seq)) {
			state->fack_count += tcp_skb_pcount(skb);
			continue;
		}
		int in_sack = 0;
		bool dup_sack = dup_sack_in;

		if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
			in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
			if (in_sack > 0)
				dup_sack = true;
		}
		if (in_sack <= 0) {
			struct sk_buff *tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);

			if (tmp) {
				if (tmp != skb) {
					/* Moved into tmp: go on after it (the shortened skb, or the one after a consumed one). */
					skb = tmp;
					continue;
				}
				in_sack = 0;
			} else {
				in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
			}
		}
		if (unlikely(in_sack < 0))
			break;
		if (in_sack) {
			TCP_SKB_CB(skb)->sacked = tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
							    TCP_SKB_CB(skb)->end_seq, dup_sack, tcp_skb_pcount(skb),
							    &skb->skb_mstamp);
			tcp_rate_skb_delivered(sk, skb, state->rate);
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(sk, tp)))
				tp->highest_sack = tcp_write_queue_next(sk, skb);
		}
		state->fack_count += tcp_skb_pcount(skb);
	}
	return skb;
}

/* Move past the buffers that end at or before seq, counting them for the forward ACK. */
struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk, struct tcp_sacktag_state *state, u32 skip_to_seq)
{
	for (; skb; skb = tcp_write_queue_next(sk, skb)) {
		if (skb == tcp_send_head(sk) || after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
			break;
		state->fack_count += tcp_skb_pcount(skb);
	}
	return skb;
}

/* A D-SACK starting before the cached range skipped over is walked on its own first. */
struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
					 struct tcp_sacktag_state *state, u32 skip_to_seq)
{
	if (!next_dup || !before(next_dup->start_seq, skip_to_seq))
		return skb;
	skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
	return tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
}

/*
 * The walk of a block's part below a cached block stopped at skb: the
 * buffer across the cached block's start when that block left it untagged
 * (it starts inside the buffer's last segment), else NULL. A buffer the
 * walk went past is taken off fack_count again, to be walked once more.
 */
struct sk_buff *tcp_sacktag_cut_by_cache(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
					 u32 cache_start)
{
	struct sk_buff *prev;

	if (skb && skb != tcp_send_head(sk) && before(TCP_SKB_CB(skb)->seq, cache_start))
		return skb;
	if (!skb)
		prev = tcp_write_queue_tail(sk);
	else
		prev = skb == tcp_write_queue_head(sk) ? nullptr : tcp_write_queue_prev(sk, skb);
	if (!prev || !after(TCP_SKB_CB(prev)->end_seq, cache_start) ||
	    (TCP_SKB_CB(prev)->sacked & TCPCB_SACKED_ACKED))
		return nullptr;
	state->fack_count -= tcp_skb_pcount(prev);
	return prev;
}

int tcp_sacktag_write_queue_state(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
				  struct tcp_sacktag_state *state)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned char *ptr = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
	const struct tcp_sack_block_wire *sp_wire = reinterpret_cast<const struct tcp_sack_block_wire *>(ptr + 2);
	struct tcp_sack_block sp[TCP_NUM_SACKS];
	int num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) >> 3;
	int used_sacks = 0;
	bool found_dup_sack;
	int first_sack_index;

	if (num_sacks > TCP_NUM_SACKS)
		num_sacks = TCP_NUM_SACKS;
	if (num_sacks <= 0)
		return 0;
	state->flag = 0;
	state->reord = tp->packets_out;
	state->fack_count = 0;
	if (!tp->sacked_out) {
		if (WARN_ON(tp->fackets_out))
			tp->fackets_out = 0;
		tp->highest_sack = tcp_write_queue_head(sk);
	}
	struct tcp_sack_block wire[TCP_NUM_SACKS] = {};

	for (int i = 0; i < num_sacks; i++) {
		memcpy(&wire[i], &sp_wire[i], sizeof(wire[i]));
		wire[i].start_seq = __builtin_bswap32(wire[i].start_seq);
		wire[i].end_seq = __builtin_bswap32(wire[i].end_seq);
	}
	found_dup_sack = tcp_check_dsack(sk, TCP_SKB_CB(ack_skb)->ack_seq, wire, num_sacks, prior_snd_una);
	if (found_dup_sack) {
		state->flag |= ACKEV_DSACKING_ACK;
		tp->delivered++;
	}
	/* The wire's first block, while it is still in use, is the D-SACK. */
	first_sack_index = found_dup_sack ? 0 : -1;
	/* An ACK older than a window cannot tell anything about the queue. */
	if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
		return 0;
	if (!tp->packets_out)
		goto out;
	for (int i = 0; i < num_sacks; i++) {
		bool dup_sack = !i && found_dup_sack;

		sp[used_sacks] = wire[i];
		if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq)) {
			int mib_idx;

			if (dup_sack) {
				mib_idx = tp->undo_marker ? VARNO_MIB_TCPDSACKIGNOREDOLD : VARNO_MIB_TCPDSACKIGNOREDNOUNDO;
			} else {
				/* An old block on a reordered ACK is expected; anything else is counted. */
				if (TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una && !after(sp[used_sacks].end_seq, tp->snd_una))
					continue;
				mib_idx = VARNO_MIB_TCPSACKDISCARD;
			}
			NET_INC_STATS(sock_net(sk), mib_idx);
			if (i == 0)
				first_sack_index = -1;
			continue;
		}
		/* What the cumulative ACK already covers adds nothing. */
		if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
			if (i == 0)
				first_sack_index = -1;
			continue;
		}
		used_sacks++;
	}
	/*
	 * In sequence order, remembering where the D-SACK went. A D-SACK goes
	 * after a block that starts where it does: inside that block's walk it
	 * is matched first, where walked before it, the end of the D-SACK could
	 * leave a segment across it behind the walk, untagged by either.
	 */
	for (int i = used_sacks - 1; i > 0; i--) {
		for (int j = 0; j < i; j++) {
			if (after(sp[j].start_seq, sp[j + 1].start_seq) ||
			    (j == first_sack_index && sp[j].start_seq == sp[j + 1].start_seq)) {
				struct tcp_sack_block tmp = sp[j];

				sp[j] = sp[j + 1];
				sp[j + 1] = tmp;
				if (j == first_sack_index)
					first_sack_index = j + 1;
				else if (j + 1 == first_sack_index)
					first_sack_index = j;
			}
		}
	}
	/*
	 * The blocks in one pass up the queue, in sequence order. What the
	 * previous ACK's blocks covered is tagged already and is skipped; a
	 * block beyond the highest SACKed buffer starts there. The D-SACK is
	 * walked in its turn, and also within the block it sorts right after.
	 */
	{
		const struct tcp_sack_block *cache = tp->recv_sack_cache;
		const struct tcp_sack_block *const cache_end = tp->recv_sack_cache + TCP_NUM_SACKS;
		struct sk_buff *skb = tcp_write_queue_head(sk);

		state->fack_count = 0;
		if (!tp->sacked_out)
			cache = cache_end;
		else
			while (cache < cache_end && !cache->start_seq && !cache->end_seq)
				cache++;
		for (int i = 0; i < used_sacks;) {
			const u32 start_seq = sp[i].start_seq, end_seq = sp[i].end_seq;
			const bool dup_sack = i == first_sack_index;
			const struct tcp_sack_block *next_dup = i + 1 == first_sack_index ? &sp[i + 1] : nullptr;

			while (cache < cache_end && !after(cache->end_seq, start_seq))
				cache++;
			if (cache < cache_end && !dup_sack && after(end_seq, cache->start_seq)) {
				if (before(start_seq, cache->start_seq)) {
					skb = tcp_sacktag_skip(skb, sk, state, start_seq);
					skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, cache->start_seq, false);
					/*
					 * A cached block that starts inside a segment did not
					 * tag that segment, and the part below it cannot: the
					 * rest of the block is walked in full from there.
					 */
					struct sk_buff *cut = tcp_sacktag_cut_by_cache(sk, skb, state, cache->start_seq);

					if (cut) {
						skb = tcp_sacktag_walk(cut, sk, next_dup, state, start_seq, end_seq, false);
						i++;
						continue;
					}
				}
				if (!after(end_seq, cache->end_seq)) {
					i++;
					continue;
				}
				skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, state, cache->end_seq);
				if (tcp_highest_sack_seq(sk, tp) == cache->end_seq) {
					/* Everything up to the cached block's end was SACKed: go on from the highest. */
					skb = tp->highest_sack;
					if (!skb)
						break;
					state->fack_count = tp->fackets_out;
					cache++;
					skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, false);
					i++;
					continue;
				}
				/* Past the cached block, then the same block against the next cached one. */
				skb = tcp_sacktag_skip(skb, sk, state, cache->end_seq);
				cache++;
				continue;
			}
			if (!before(start_seq, tcp_highest_sack_seq(sk, tp))) {
				skb = tp->highest_sack;
				if (!skb)
					break;
				state->fack_count = tp->fackets_out;
			}
			skb = tcp_sacktag_skip(skb, sk, state, start_seq);
			skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
			i++;
		}
	}
	for (int i = 0; i < TCP_NUM_SACKS - used_sacks; i++)
		tp->recv_sack_cache[i].start_seq = tp->recv_sack_cache[i].end_seq = 0;
	for (int j = 0; j < used_sacks; j++)
		tp->recv_sack_cache[TCP_NUM_SACKS - used_sacks + j] = sp[j];
	if (state->reord < tp->fackets_out &&
	    (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker))
		tcp_update_reordering(sk, (int)(tp->fackets_out - state->reord), 0);
out:
	WARN_ON((int)tp->sacked_out < 0 || (int)tp->lost_out < 0 || (int)tp->retrans_out < 0);
	WARN_ON(tcp_left_out(tp) > tp->packets_out);
	return state->flag;
}

} // namespace

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una)
{
	struct tcp_sacktag_state state = {};

	return tcp_sacktag_write_queue_state(sk, ack_skb, prior_snd_una, &state);
}
EXPORT_SYMBOL(tcp_sacktag_write_queue);

namespace {

} // namespace

/* ---- SACK emulated from duplicate ACKs, for peers without SACK ---- */

namespace {

/* At least one hole stays: a duplicate ACK beyond that says segments were reordered, not lost. */
bool tcp_limit_reno_sacked(struct tcp_sock *tp)
{
	u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;

	if (holes > tp->packets_out)
		holes = tp->packets_out;
	if (tp->sacked_out + holes > tp->packets_out) {
		tp->sacked_out = tp->packets_out - holes;
		return true;
	}
	return false;
}

} // namespace

void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_limit_reno_sacked(tp))
		tcp_update_reordering(sk, (int)tp->packets_out + addend, 0);
}
EXPORT_SYMBOL(tcp_check_reno_reordering);

void tcp_add_reno_sack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 prior_sacked = tp->sacked_out;

	tp->sacked_out++;
	tcp_check_reno_reordering(sk, 0);
	if (tp->sacked_out > prior_sacked)
		tp->delivered++;
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}
EXPORT_SYMBOL(tcp_add_reno_sack);

void tcp_remove_reno_sacks(struct sock *sk, int acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (acked > 0) {
		/* The cumulative ACK covers one hole and the segments the duplicates stood for. */
		int newly = acked - (int)tp->sacked_out;

		tp->delivered += (u32)(newly > 1 ? newly : 1);
		if ((u32)(acked - 1) >= tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= (u32)(acked - 1);
	}
	tcp_check_reno_reordering(sk, acked);
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}
EXPORT_SYMBOL(tcp_remove_reno_sacks);

namespace {

/*
 * A buffer is being marked lost: the retransmission walk must not start
 * after it (NULL already starts at the head), and must go at least to its end.
 */
void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb)
{
	if (tp->retransmit_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
		tp->retransmit_skb_hint = skb;
	if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
		tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
}

} // namespace

/* Lost whatever the scoreboard says; a retransmission counts as lost again. */
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb)
{
	u8 sacked = TCP_SKB_CB(skb)->sacked;

	tcp_verify_retransmit_hint(tp, skb);
	if (!(sacked & TCPCB_LOST) || (sacked & TCPCB_SACKED_RETRANS))
		tp->lost += tcp_skb_pcount(skb);
	if (!(sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
		tp->lost_out += tcp_skb_pcount(skb);
	}
}

/* The slow-start threshold to restore should the reduction turn out needless. */
u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u8 state = inet_csk(sk)->icsk_ca_state;
	u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);

	if (state == TCP_CA_CWR || state == TCP_CA_Recovery)
		return tp->snd_ssthresh;
	return tp->snd_ssthresh > three_quarters ? tp->snd_ssthresh : three_quarters;
}

namespace {

/* A reduction starts: the window comes down over the next round trip, not at once. */
void tcp_init_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	tp->snd_cwnd_cnt = 0;
	tp->prior_cwnd = tp->snd_cwnd;
	tp->prr_delivered = 0;
	tp->prr_out = 0;
	tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

/*
 * Proportional rate reduction (RFC 6937): while more is in flight than the
 * new threshold, send in proportion to what the peer received, so the
 * window reaches the threshold as the round trip ends instead of halving
 * in one step and going silent; below it, grow back towards it, at most
 * one segment beyond what left the network (slow start), only while the
 * retransmissions get through.
 */
void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int in_flight = (int)tcp_packets_in_flight(tp);
	int delta, sndcnt;

	if (newly_acked_sacked <= 0)
		return;
	if (WARN_ON_ONCE(!tp->prior_cwnd))
		return;
	tp->prr_delivered += (u32)newly_acked_sacked;
	delta = (int)tp->snd_ssthresh - in_flight;
	if (delta < 0) {
		u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;

		sndcnt = (int)(dividend / tp->prior_cwnd) - (int)tp->prr_out;
	} else if ((flag & ACKEV_RETRANS_DATA_ACKED) && !(flag & ACKEV_LOST_RETRANS)) {
		int owed = (int)tp->prr_delivered - (int)tp->prr_out;

		sndcnt = min(delta, max(owed, newly_acked_sacked) + 1);
	} else {
		sndcnt = min(delta, newly_acked_sacked);
	}
	/* The first retransmission goes out whatever the proportion says. */
	sndcnt = max(sndcnt, tp->prr_out ? 0 : 1);
	tp->snd_cwnd = (u32)(in_flight + sndcnt);
}

/*
 * The reduction is over: the window settles at the threshold it was heading
 * for. A rate-based controller steers the window itself, reductions too.
 */
void tcp_end_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_ops->cong_control)
		return;
	if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
	    (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || tp->undo_marker)) {
		tp->snd_cwnd = tp->snd_ssthresh;
		tp->snd_cwnd_stamp = tcp_time_stamp();
	}
	tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

} // namespace

void tcp_enter_cwr(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->prior_ssthresh = 0;
	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		tcp_init_cwnd_reduction(sk);
		tcp_set_ca_state(sk, TCP_CA_CWR);
	}
}
EXPORT_SYMBOL(tcp_enter_cwr);

namespace {

/* Fast recovery begins; an ECN echo's reduction is never undone. */
void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 state = inet_csk(sk)->icsk_ca_state;

	NET_INC_STATS(sock_net(sk), tcp_is_reno(tp) ? VARNO_MIB_TCPRENORECOVERY : VARNO_MIB_TCPSACKRECOVERY);
	tp->prior_ssthresh = 0;
	tp->undo_marker = tp->snd_una;
	tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;
	if (state != TCP_CA_CWR && state != TCP_CA_Recovery) {
		if (!ece_ack)
			tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tcp_init_cwnd_reduction(sk);
	}
	tcp_set_ca_state(sk, TCP_CA_Recovery);
}

void tcp_skb_mark_lost(struct tcp_sock *tp, struct sk_buff *skb)
{
	if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		tcp_verify_retransmit_hint(tp, skb);
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
		tp->lost_out += tcp_skb_pcount(skb);
		tp->lost += tcp_skb_pcount(skb);
	}
}

/*
 * Mark segments from the head lost until packets of them are counted:
 * with FACK every segment counts (all below the forward ACK less the
 * reordering degree are lost), without SACK likewise, with SACK alone only
 * the SACKed ones (holes with enough SACKed around them). With mark_head
 * only the head. The walk goes on from where the last one stopped.
 */
void tcp_mark_head_lost(struct sock *sk, int packets, bool mark_head)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	int cnt, oldcnt;
	const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;

	WARN_ON_ONCE(packets > (int)tp->packets_out);
	if (tp->lost_skb_hint) {
		skb = tp->lost_skb_hint;
		cnt = tp->lost_cnt_hint;
		if (mark_head && skb != tcp_write_queue_head(sk))
			return;
	} else {
		skb = tcp_write_queue_head(sk);
		cnt = 0;
	}
	for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
		tp->lost_skb_hint = skb;
		tp->lost_cnt_hint = cnt;
		if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
			break;
		oldcnt = cnt;
		if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			cnt += (int)tcp_skb_pcount(skb);
		if (cnt > packets) {
			if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) ||
			    oldcnt >= packets)
				break;
			/* Only the segments the count still lacks are lost: the rest of the buffer is cut off. */
			const unsigned int mss = tcp_skb_mss(skb);
			const u32 lost = (u32)(packets - oldcnt) * mss;

			if (lost < skb->len && tcp_fragment(sk, skb, lost, mss, GFP_ATOMIC) < 0)
				break;
			cnt = packets;
		}
		tcp_skb_mark_lost(tp, skb);
		if (mark_head)
			break;
	}
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

/*
 * Mark what the duplicate ACKs prove lost. Without SACK that is the head;
 * with FACK everything below the forward ACK less the reordering degree;
 * with SACK alone the holes with at least the reordering degree SACKed
 * above them (RFC 6675, IsLost), a hole retransmitted ahead of that proof
 * too, and on a fast retransmit with fewer SACKed (an early retransmit)
 * the head.
 */
void tcp_update_scoreboard(struct sock *sk, bool fast_rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_is_reno(tp)) {
		tcp_mark_head_lost(sk, 1, true);
	} else if (tcp_is_fack(tp)) {
		int lost = (int)tp->fackets_out - (int)tp->reordering;

		tcp_mark_head_lost(sk, lost > 0 ? lost : 1, false);
	} else {
		int sacked_upto = (int)tp->sacked_out - (int)tp->reordering;

		if (sacked_upto >= 0)
			tcp_mark_head_lost(sk, sacked_upto, false);
		else if (fast_rexmit)
			tcp_mark_head_lost(sk, 1, true);
	}
}

/* Duplicate ACKs seen: SACKed segments plus the hole, or the forward-ACK count. */
u32 tcp_dupack_heuristics(const struct tcp_sock *tp)
{
	return (tp->rx_opt.sack_ok & TCP_FACK_ENABLED) ? tp->fackets_out : tp->sacked_out + 1;
}

/*
 * How far the peer got: up to the highest SACKed segment, FACK or not;
 * without SACK the duplicate ACKs and the hole stand for it.
 */
u32 tcp_forward_ack_count(const struct tcp_sock *tp)
{
	return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out;
}

/*
 * An early retransmit (RFC 5827) waits a quarter of the round trip first:
 * what looks lost in so short a flight may only be reordered. True: it was
 * put off, the timer brings it.
 */
bool tcp_pause_early_retransmit(struct sock *sk, int flag)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned long delay;

	if ((sysctl_tcp_early_retrans != 2 && sysctl_tcp_early_retrans != 3) || (flag & ACKEV_ECE) || !tp->srtt_us)
		return false;
	delay = usecs_to_jiffies(tp->srtt_us >> 5);
	if (!delay)
		delay = 1;
	if (!time_after(inet_csk(sk)->icsk_timeout, jiffies + delay))
		return false;
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_EARLY_RETRANS, delay, TCP_RTO_MAX);
	return true;
}

bool tcp_time_to_recover(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 packets_out = tp->packets_out;

	if (tp->lost_out)
		return true;
	if (tcp_dupack_heuristics(tp) > tp->reordering)
		return true;
	/* Most of a short flight SACKed and nothing new to send: no more duplicates will come. */
	if (packets_out <= tp->reordering && tp->sacked_out >= max(packets_out / 2, tcp_ns_reordering(sk)) &&
	    !tcp_may_send_now(sk))
		return true;
	if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && tcp_stream_is_thin(tp) && tcp_dupack_heuristics(tp) > 1 &&
	    tcp_is_sack(tp) && !tcp_send_head(sk))
		return true;
	if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out && packets_out >= tp->sacked_out + 1 &&
	    packets_out < 4 && !tcp_may_send_now(sk))
		return !tcp_pause_early_retransmit(sk, flag);
	return false;
}

/* ---- undo: a reduction the peer's timestamps or D-SACKs show was not needed ---- */

bool tcp_any_retrans_done(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = tcp_write_queue_head(sk);

	return tp->retrans_out || (head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS));
}

/* The ACK echoes a timestamp from before our first retransmission: the original got through. */
bool tcp_packet_delayed(const struct tcp_sock *tp)
{
	return !tp->retrans_stamp ||
	       (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

bool tcp_may_undo(const struct tcp_sock *tp)
{
	return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp));
}

void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (unmark_loss) {
		struct sk_buff *skb;

		skb_queue_walk(&sk->sk_write_queue, skb) {
			if (skb == tcp_send_head(sk))
				break;
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
		}
		tp->lost_out = 0;
		tcp_clear_all_retrans_hints(tp);
	}
	if (tp->prior_ssthresh) {
		const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

		if (ca->undo_cwnd)
			tp->snd_cwnd = ca->undo_cwnd(sk);
		else
			tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh << 1);
		if (tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
		}
	}
	tp->snd_cwnd_stamp = tcp_time_stamp();
	tp->undo_marker = 0;
}

/* Open, or Disorder while SACKed, lost or retransmitted segments are outstanding. */
void tcp_try_keep_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 state = (tcp_left_out(tp) || tcp_any_retrans_done(sk)) ? TCP_CA_Disorder : TCP_CA_Open;

	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_set_ca_state(sk, state);
		tp->high_seq = tp->snd_nxt;
	}
}

/* Not (yet) a loss: Disorder or Open as the scoreboard says, or CWR for an ECN echo. */
void tcp_try_to_open(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
	if (!tcp_any_retrans_done(sk))
		tp->retrans_stamp = 0;
	if (flag & ACKEV_ECE)
		tcp_enter_cwr(sk);
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
		tcp_try_keep_open(sk);
}

/* Recovery (or Loss) is over; true: hold the state one more ACK (Reno, RFC 2582). */
bool tcp_try_undo_recovery(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_may_undo(tp)) {
		tcp_undo_cwnd_reduction(sk, false);
		NET_INC_STATS(sock_net(sk), inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? VARNO_MIB_TCPLOSSUNDO
											  : VARNO_MIB_TCPFULLUNDO);
	}
	/*
	 * The stamp of the retransmission is kept through the hold: cleared,
	 * it would make the next ACK take the loss for a delay and undo a
	 * reduction the loss needed. Reaching Open clears it.
	 */
	if (tp->snd_una == tp->high_seq && tcp_is_reno(tp))
		return true;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tp->is_sack_reneg = 0;
	return false;
}

/* Every retransmission of the episode was D-SACKed: none was needed. */
bool tcp_try_undo_dsack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->undo_marker && !tp->undo_retrans) {
		tcp_undo_cwnd_reduction(sk, false);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPDSACKUNDO);
		return true;
	}
	return false;
}

/* A partial ACK for data that was only delayed: reordering, not loss. */
bool tcp_try_undo_partial(struct sock *sk, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->undo_marker || !tcp_packet_delayed(tp))
		return false;
	/*
	 * The hole was as deep as the forward-ACK count, plus what this ACK
	 * covers. Without SACK there is no fackets_out: the duplicate ACKs
	 * (the emulated SACKs and the hole) are the count.
	 */
	tcp_update_reordering(sk, (int)(tcp_forward_ack_count(tp) + acked), 1);
	/* Retransmissions still out may yet prove the loss: wait for them. */
	if (tp->retrans_out)
		return true;
	if (!tcp_any_retrans_done(sk))
		tp->retrans_stamp = 0;
	tcp_undo_cwnd_reduction(sk, true);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPPARTIALUNDO);
	tcp_try_keep_open(sk);
	return true;
}

/* After a timeout: the original segments were delivered after all (timestamps, or F-RTO when frto_undo). */
bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!frto_undo && !tcp_may_undo(tp))
		return false;
	tcp_undo_cwnd_reduction(sk, true);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPLOSSUNDO);
	if (frto_undo)
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSPURIOUSRTOS);
	inet_csk(sk)->icsk_retransmits = 0;
	if (frto_undo || tcp_is_sack(tp)) {
		tcp_set_ca_state(sk, TCP_CA_Open);
		tp->is_sack_reneg = 0;
	}
	return true;
}

/* An ACK in the Loss state; *rexmit says what to send. */
void tcp_process_loss(struct sock *sk, int flag, bool is_dupack, int *rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool recovered = !before(tp->snd_una, tp->high_seq);

	if ((flag & ACKEV_SND_UNA_ADVANCED) && tcp_try_undo_loss(sk, false))
		return;
	if (tp->frto) {
		/* Never-retransmitted data (S)ACKed: not all was lost, the timeout was spurious (RFC 5682). */
		if ((flag & ACKEV_ORIG_SACK_ACKED) && tcp_try_undo_loss(sk, true))
			return;
		if (after(tp->snd_nxt, tp->high_seq)) {
			if ((flag & ACKEV_DATA_SACKED) || is_dupack)
				tp->frto = 0;
		} else if ((flag & ACKEV_SND_UNA_ADVANCED) && !recovered) {
			tp->high_seq = tp->snd_nxt;
			/* Send new data rather than retransmit: its ACK tells whether anything else was lost. */
			if (tcp_send_head(sk) && after(tp->snd_una + tp->snd_wnd, tp->snd_nxt)) {
				*rexmit = REXMIT_NEW;
				return;
			}
			tp->frto = 0;
		}
	}
	if (recovered) {
		tcp_try_undo_recovery(sk);
		return;
	}
	if (tcp_is_reno(tp)) {
		/* Duplicates of new data sent after the timeout stand for delivered segments. */
		if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
			tcp_add_reno_sack(sk);
		else if (flag & ACKEV_SND_UNA_ADVANCED)
			tp->sacked_out = 0;
	}
	*rexmit = REXMIT_LOST;
}

/*
 * The congestion state machine, for every dubious ACK (a duplicate, one
 * with SACK blocks or an ECN echo, or any ACK outside Open): it decides
 * when a loss is proven, enters and leaves fast recovery, undoes needless
 * reductions and says what to retransmit.
 */
void tcp_fastretrans_alert(struct sock *sk, u32 acked, bool is_dupack, int *ack_flag, int *rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int flag = *ack_flag;
	bool do_lost = is_dupack || ((flag & ACKEV_DATA_SACKED) && tcp_forward_ack_count(tp) > tp->reordering);
	bool fast_rexmit = false;

	if (WARN_ON_ONCE(!tp->packets_out && tp->sacked_out))
		tp->sacked_out = 0;
	if (WARN_ON_ONCE(!tp->sacked_out && tp->fackets_out))
		tp->fackets_out = 0;
	if (flag & ACKEV_ECE)
		tp->prior_ssthresh = 0;
	/*
	 * The receiver dropped data it had SACKed: the scoreboard is wrong.
	 * A timeout soon (half a round trip, at least 10 ms) resends from the
	 * head, unless ACKs that set it right come first.
	 */
	if (flag & ACKEV_SACK_RENEGING) {
		unsigned long delay = max(usecs_to_jiffies(tp->srtt_us >> 4), msecs_to_jiffies(10));

		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay, TCP_RTO_MAX);
		return;
	}
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);

	/* The end of an episode: everything sent before it began is acknowledged. */
	if (icsk->icsk_ca_state == TCP_CA_Open) {
		WARN_ON_ONCE(tp->retrans_out != 0);
		tp->retrans_stamp = 0;
	} else if (!before(tp->snd_una, tp->high_seq)) {
		switch (icsk->icsk_ca_state) {
		case TCP_CA_CWR:
			/* CWR ends once something sent after the reduction began is acknowledged. */
			if (tp->snd_una != tp->high_seq) {
				tcp_end_cwnd_reduction(sk);
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				tp->sacked_out = 0;
			if (tcp_try_undo_recovery(sk))
				return;
			tcp_end_cwnd_reduction(sk);
			break;
		default:
			break;
		}
	}

	/* Losses by time: a later segment delivered proves an earlier one (or its retransmission) lost. */
	if ((sysctl_tcp_recovery & TCP_RACK_LOST_RETRANS) && tcp_rack_mark_lost(sk)) {
		flag |= ACKEV_LOST_RETRANS;
		*ack_flag |= ACKEV_LOST_RETRANS;
	}

	switch (icsk->icsk_ca_state) {
	case TCP_CA_Recovery:
		if (!(flag & ACKEV_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				tcp_add_reno_sack(sk);
		} else {
			if (tcp_try_undo_partial(sk, acked))
				return;
			/*
			 * A partial ACK: without SACK the next hole is taken as lost;
			 * with SACK only what enough SACKed data lies above is (the
			 * new head may just be in flight).
			 */
			do_lost = tcp_is_reno(tp) || tcp_forward_ack_count(tp) > tp->reordering;
		}
		if (tcp_try_undo_dsack(sk)) {
			tcp_try_keep_open(sk);
			return;
		}
		break;
	case TCP_CA_Loss:
		tcp_process_loss(sk, flag, is_dupack, rexmit);
		/* Undone, or a retransmission after the timeout was lost as well: on to the general case. */
		if (icsk->icsk_ca_state != TCP_CA_Open && !(flag & ACKEV_LOST_RETRANS))
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (flag & ACKEV_SND_UNA_ADVANCED)
				tp->sacked_out = 0;
			if (is_dupack)
				tcp_add_reno_sack(sk);
		}
		/* D-SACKs arriving after the episode may still show that none of its retransmissions was needed. */
		if (icsk->icsk_ca_state <= TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		if (!tcp_time_to_recover(sk, flag)) {
			tcp_try_to_open(sk, flag);
			return;
		}
		/* The first unacknowledged segment is the MTU probe: too big for the path, not a congestion loss. */
		if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
		    tp->snd_una == tp->mtu_probe.probe_seq_start) {
			tcp_mtup_probe_failed(sk);
			tp->snd_cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		tcp_enter_recovery(sk, flag & ACKEV_ECE);
		fast_rexmit = true;
		break;
	}
	if (do_lost)
		tcp_update_scoreboard(sk, fast_rexmit);
	*rexmit = REXMIT_LOST;
}

/* Carry out what loss recovery asked for, once the window is set. */
void tcp_xmit_recovery(struct sock *sk, int rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (rexmit == REXMIT_NONE)
		return;
	if (rexmit == REXMIT_NEW) {
		__tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
		if (after(tp->snd_nxt, tp->high_seq))
			return;
		tp->frto = 0;
	}
	tcp_xmit_retransmit_queue(sk);
}

/*
 * The ACKs after a tail loss probe: a D-SACK or a pure duplicate says the
 * original arrived too; an ACK beyond the probe says the probe repaired a
 * loss, which costs a window reduction (CWR), as any loss does.
 */
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (before(ack, tp->tlp_high_seq))
		return;
	if (flag & ACKEV_DSACKING_ACK) {
		tp->tlp_high_seq = 0;
	} else if (after(ack, tp->tlp_high_seq)) {
		tcp_init_cwnd_reduction(sk);
		tcp_set_ca_state(sk, TCP_CA_CWR);
		tcp_end_cwnd_reduction(sk);
		tcp_try_keep_open(sk);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPLOSSPROBERECOVERY);
	} else if (!(flag & (ACKEV_SND_UNA_ADVANCED | ACKEV_NOT_DUP | ACKEV_DATA_SACKED))) {
		tp->tlp_high_seq = 0;
	}
}

/* The window may grow on new cumulative ACKs, or on any progress once reordering is known to be high. */
bool tcp_may_raise_cwnd(const struct sock *sk, int flag)
{
	if (tcp_sk(sk)->reordering > tcp_ns_reordering(sk))
		return flag & ACKEV_FORWARD_PROGRESS;
	return flag & ACKEV_DATA_ACKED;
}

/*
 * Room freed on the write queue: wake the writer once enough is free. Only
 * a writer that found no room waits for it, and each one (a blocked send,
 * poll) sets the no-space flag before it looks again: without the flag
 * there is nobody to wake. The barrier pairs with poll's, between its flag
 * and its second look.
 */
__always_inline void tcp_check_space(struct sock *sk)
{
	if (sock_flag(sk, SOCK_QUEUE_SHRUNK)) {
		sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
		smp_mb();
		if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
			struct tcp_sock *tp = tcp_sk(sk);

			/* A writer that ran out of room while the path takes more: a larger buffer. */
			if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_under_memory_pressure(sk) &&
			    atomic_long_read(&tcp_memory_allocated) < sysctl_tcp_mem[0] &&
			    tcp_packets_in_flight(tp) < tp->snd_cwnd) {
				tcp_sndbuf_expand(sk);
				tp->snd_cwnd_stamp = tcp_time_stamp();
			}
			sk->sk_write_space(sk);
		}
	}
}

void tcp_in_ack_event(struct sock *sk, u32 flags)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops->in_ack_event)
		icsk->icsk_ca_ops->in_ack_event(sk, flags);
}

void tcp_send_challenge_ack(struct sock *sk, const struct sk_buff *skb);

/*
 * -1: the ACK is for data never sent, or older than the largest window
 * (answered with a challenge ACK); 0: old or duplicate, nothing done;
 * 1: processed.
 */
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 prior_snd_una = tp->snd_una;
	u32 ack_seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_seq;
	u32 prior_packets = tp->packets_out;
	u32 prior_delivered = tp->delivered, prior_lost = tp->lost;
	bool prior_reneg = tp->is_sack_reneg;
	struct skb_mstamp now;
	int rexmit = REXMIT_NONE;
	struct rate_sample rs;
	struct tcp_sacktag_state sack_state = {};
	const u32 prior_fackets = tp->fackets_out;

	/* Field by field: a string store of the whole would take a step per word. */
	static_assert(sizeof(struct rate_sample) == 48, "every field of a rate sample is set in tcp_ack()");
	rs.prior_mstamp.v64 = 0;
	rs.prior_delivered = 0;
	rs.delivered = 0;
	rs.interval_us = 0;
	rs.rtt_us = 0;
	rs.losses = 0;
	rs.acked_sacked = 0;
	rs.prior_in_flight = tcp_packets_in_flight(tp);
	rs.is_app_limited = false;
	rs.is_retrans = false;
	sack_state.rate = &rs;
	if (before(ack, prior_snd_una)) {
		/* Older than any window we ever had: possibly forged; tell the peer where we are (RFC 5961, 5.2). */
		if (before(ack, prior_snd_una - tp->max_window)) {
			if (!(flag & ACKEV_NO_CHALLENGE_ACK))
				tcp_send_challenge_ack(sk, skb);
			return -1;
		}
		/* An old ACK may still carry news in its SACK blocks. */
		if (TCP_SKB_CB(skb)->sacked && tcp_is_sack(tp)) {
			flag |= tcp_sacktag_write_queue_state(sk, skb, prior_snd_una, &sack_state);
			tcp_fastretrans_alert(sk, 0, false, &flag, &rexmit);
			tcp_xmit_recovery(sk, rexmit);
		}
		tcp_sock_debug(sk, "Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		return 0;
	}
	if (after(ack, tp->snd_nxt)) {
		tcp_sock_debug(sk, "Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		return -1;
	}
	/* The ACK's time: its RTT samples and its rate sample are taken against it. */
	skb_mstamp_get(&now);
	/* An ACK restarts the timer's count from the head: a pending probe becomes a timeout again. */
	if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
		__tcp_rearm_rto(sk);
	if (after(ack, prior_snd_una)) {
		flag |= ACKEV_SND_UNA_ADVANCED;
		icsk->icsk_retransmits = 0;
		tp->bytes_acked += ack - prior_snd_una;
	}
	if (flag & ACKEV_UPDATE_TS_RECENT)
		tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);
	if (!(flag & ACKEV_SLOWPATH) && after(ack, prior_snd_una)) {
		/* Header prediction held: the window is the one we expected, only snd_una moves. */
		tp->snd_wl1 = ack_seq;
		tp->snd_una = ack;
		flag |= ACKEV_WIN_UPDATE;
		tcp_in_ack_event(sk, CA_ACK_WIN_UPDATE);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPHPACKS);
	} else {
		u32 ack_ev_flags = CA_ACK_SLOWPATH;

		if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
			flag |= ACKEV_DATA;
		else
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPPUREACKS);
		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		/* Even with nothing in flight: a D-SACK may show the last episode's retransmissions needless. */
		if (TCP_SKB_CB(skb)->sacked && tcp_is_sack(tp))
			flag |= tcp_sacktag_write_queue_state(sk, skb, prior_snd_una, &sack_state);
		if ((TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_ECE | TCPHDR_SYN)) == TCPHDR_ECE &&
		    (tp->ecn_flags & TCP_ECN_OK)) {
			flag |= ACKEV_ECE;
			ack_ev_flags |= CA_ACK_ECE;
		}
		if (flag & ACKEV_WIN_UPDATE)
			ack_ev_flags |= CA_ACK_WIN_UPDATE;
		tcp_in_ack_event(sk, ack_ev_flags);
	}
	sk->sk_err_soft = 0;
	icsk->icsk_probes_out = 0;
	tp->rcv_tstamp = tcp_time_stamp();
	if (!prior_packets)
		goto no_queue;

	flag |= tcp_clean_rtx_queue(sk, &sack_state, &rs, now, prior_fackets, prior_snd_una);
	/* The urgent mark is acknowledged: urgent mode ends. */
	if (between(tp->snd_up, prior_snd_una, tp->snd_una))
		tp->snd_up = tp->snd_una;
	if (tcp_is_reno(tp) && (flag & ACKEV_ACKED))
		tcp_remove_reno_sacks(sk, (int)(prior_packets - tp->packets_out));
	if (flag & ACKEV_ACKED)
		tp->dupacks = 0;
	/* A dubious ACK: a duplicate, a congestion alert, or one outside the Open state. */
	if (!(flag & ACKEV_NOT_DUP) || (flag & ACKEV_CA_ALERT) || icsk->icsk_ca_state != TCP_CA_Open)
		tcp_fastretrans_alert(sk, prior_packets - tp->packets_out,
				      !(flag & (ACKEV_SND_UNA_ADVANCED | ACKEV_NOT_DUP)), &flag, &rexmit);
	if (tp->tlp_high_seq)
		tcp_process_tlp_ack(sk, ack, flag);
	/* The peer took something (or repeats itself): the next hop works. */
	if ((flag & ACKEV_FORWARD_PROGRESS) || !(flag & ACKEV_NOT_DUP))
		dst_confirm(__sk_dst_get_raw(sk));
	if (icsk->icsk_pending == ICSK_TIME_RETRANS)
		tcp_schedule_loss_probe(sk);
	__tcp_rate_gen(sk, tp->delivered - prior_delivered, tp->lost - prior_lost, prior_reneg, &now, &rs);
	if (icsk->icsk_ca_ops->cong_control) {
		icsk->icsk_ca_ops->cong_control(sk, &rs);
	} else {
		if (icsk->icsk_ca_state == TCP_CA_CWR || icsk->icsk_ca_state == TCP_CA_Recovery)
			tcp_cwnd_reduction(sk, (int)(tp->delivered - prior_delivered), flag);
		else if (tcp_may_raise_cwnd(sk, flag))
			tcp_cong_avoid(sk, ack, tp->delivered - prior_delivered);
		tcp_update_pacing_rate(sk);
	}
	tcp_xmit_recovery(sk, rexmit);
	if (icsk->icsk_pending == ICSK_TIME_PROBE0)
		tcp_ack_probe(sk);
	return 1;

no_queue:
	/* A D-SACK with nothing in flight may still undo the last reduction. */
	if (flag & ACKEV_DSACKING_ACK)
		tcp_fastretrans_alert(sk, 0, false, &flag, &rexmit);
	/* Nothing in flight: a zero-window probe may be waiting for this. */
	if (tcp_send_head(sk))
		tcp_ack_probe(sk);
	if (tp->tlp_high_seq)
		tcp_process_tlp_ack(sk, ack, flag);
	return 1;
}

} // namespace

/* Segments larger than the new MSS will not get through: send them again, in the new size. */
void tcp_simple_retransmit(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int mss = tcp_current_mss(sk);
	u32 prior_lost = tp->lost_out;
	struct sk_buff *skb;

	skb_queue_walk(&sk->sk_write_queue, skb) {
		if (skb == tcp_send_head(sk))
			break;
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);

		/* A buffer of several segments is cut for their size, not its whole length. */
		if (tcp_skb_seglen(skb) <= mss || (scb->sacked & TCPCB_SACKED_ACKED))
			continue;
		if (scb->sacked & TCPCB_SACKED_RETRANS) {
			scb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_out -= tcp_skb_pcount(skb);
		}
		tcp_skb_mark_lost_uncond_verify(tp, skb);
	}
	tp->lost_skb_hint = nullptr;
	if (prior_lost == tp->lost_out)
		return;
	if (tcp_is_reno(tp))
		(void)tcp_limit_reno_sacked(tp);
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
	/* Only the units changed, not the path's capacity: the window stays, no undo applies. */
	if (icsk->icsk_ca_state != TCP_CA_Loss) {
		tp->high_seq = tp->snd_nxt;
		tp->snd_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tcp_set_ca_state(sk, TCP_CA_Loss);
	}
	tcp_xmit_retransmit_queue(sk);
}
EXPORT_SYMBOL(tcp_simple_retransmit);

/* The delayed early retransmit is due: unless reordering was seen meanwhile, recover now. */
void tcp_resume_early_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_rearm_rto(sk);
	if (!tp->do_early_retrans)
		return;
	tcp_enter_recovery(sk, false);
	tcp_update_scoreboard(sk, true);
	tcp_xmit_retransmit_queue(sk);
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = -1;
	tp->fackets_out = 0;
	tp->sacked_out = 0;
}
EXPORT_SYMBOL(tcp_clear_retrans);

void tcp_enter_loss(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	bool new_recovery = icsk->icsk_ca_state < TCP_CA_Recovery;

	if (icsk->icsk_ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
	    (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_cwnd = tp->snd_cwnd;
		tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		tcp_ca_event(sk, CA_EVENT_LOSS);
		tp->undo_marker = tp->snd_una;
		tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;
	}
	tp->snd_cwnd = 1;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_time_stamp();
	tp->retrans_out = 0;
	tp->lost_out = 0;
	/* What duplicate ACKs stood for is unknown now. */
	if (tcp_is_reno(tp))
		tp->sacked_out = 0;
	/* A SACKed head after a timeout: the receiver dropped what it had SACKed. */
	skb = tcp_write_queue_head(sk);
	bool is_reneg = skb && skb != tcp_send_head(sk) && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);

	if (is_reneg) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSACKRENEGING);
		tp->sacked_out = 0;
		tp->fackets_out = 0;
		tp->is_sack_reneg = 1;
	}
	tcp_clear_all_retrans_hints(tp);
	/* Every segment in flight is presumed lost and is sent again. */
	skb_queue_walk(&sk->sk_write_queue, skb) {
		if (skb == tcp_send_head(sk))
			break;
		u8 sacked = TCP_SKB_CB(skb)->sacked;

		/* What the peer SACKed it holds: only the rest is sent again. */
		if ((sacked & TCPCB_SACKED_ACKED) && !is_reneg) {
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			continue;
		}
		if (!(sacked & TCPCB_LOST) || (sacked & TCPCB_SACKED_RETRANS))
			tp->lost += tcp_skb_pcount(skb);
		TCP_SKB_CB(skb)->sacked = (u8)((sacked & ~TCPCB_TAGBITS) | TCPCB_LOST);
		tp->lost_out += tcp_skb_pcount(skb);
		tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
	}
	tp->dupacks = 0;
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
	/* Many SACKed yet a timeout: the reordering degree was guessed too high. */
	if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_out >= tcp_ns_reordering(sk) &&
	    tp->reordering > tcp_ns_reordering(sk))
		tp->reordering = tcp_ns_reordering(sk);
	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->snd_nxt;
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
	/*
	 * F-RTO: the first ACKs after the timeout tell whether it was spurious;
	 * not while an MTU probe is out, whose loss says nothing about the path.
	 */
	tp->frto = sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) && !icsk->icsk_mtup.probe_size;
}

/* ---- resets and FIN ---- */

void tcp_reset(struct sock *sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		sk->sk_err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->sk_err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->sk_err = ECONNRESET;
	}
	/* The error is set before the wake-up that reports it: poll reads it without the lock. */
	smp_wmb();
	tcp_write_queue_purge(sk);
	/* Reported while the socket is still ours: tcp_done may destroy an orphan. */
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
	tcp_done(sk);
}

void tcp_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk_schedule_ack(sk);
	sk->sk_shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);
	switch (sk->sk_state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		inet_csk(sk)->icsk_ack.pingpong = 1;
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		break;
	case TCP_FIN_WAIT1:
		/* Both sides close at once: acknowledge and wait for our FIN's ACK. */
		tcp_send_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
		break;
	}
	/* Nothing after the FIN is data: what waited out of order goes, and so does its memory. */
	skb_rbtree_purge(&tp->out_of_order_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opt.num_sacks = 0;
		tp->rx_opt.dsack = 0;
	}
	sk_mem_reclaim(sk);
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
			sock_wake_async(rcu_dereference_raw(sk->sk_wq), SOCK_WAKE_WAITD, FASYNC_POLL_HUP);
		else
			sock_wake_async(rcu_dereference_raw(sk->sk_wq), SOCK_WAKE_WAITD, FASYNC_POLL_IN);
	}
}

namespace {

/* ---- validation ---- */

bool tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
	return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

} // namespace

/* Is an answer to this out-of-window segment suppressed now? A segment with data never is. */
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time)
{
	if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !tcp_hdr(skb)->syn)
		return false;
	u32 now = tcp_time_stamp();

	if (*last_oow_ack_time) {
		s32 elapsed = (s32)(now - *last_oow_ack_time);

		if (elapsed >= 0 && elapsed < sysctl_tcp_invalid_ratelimit) {
			NET_INC_STATS(net, mib_idx);
			return true;
		}
	}
	*last_oow_ack_time = now;
	return false;
}
EXPORT_SYMBOL(tcp_oow_rate_limited);

namespace {

constinit u32 challenge_timestamp;
constinit u32 challenge_count;

/*
 * An ACK that tells a possibly forged peer where we really are: limited per
 * connection, and host-wide to a randomised count per second, so that the
 * count seen from outside reveals nothing about other connections.
 */
void tcp_send_challenge_ack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 now = tcp_time_stamp();

	if (tp->last_oow_ack_time) {
		s32 elapsed = (s32)(now - tp->last_oow_ack_time);

		if (elapsed >= 0 && elapsed < sysctl_tcp_invalid_ratelimit) {
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPACKSKIPPEDCHALLENGE);
			return;
		}
	}
	tp->last_oow_ack_time = now;
	(void)skb;
	u32 second = now / HZ;
	u32 limit = (u32)sysctl_tcp_challenge_ack_limit;

	if (__atomic_load_n(&challenge_timestamp, __ATOMIC_RELAXED) != second) {
		u32 half = (limit + 1) >> 1;

		__atomic_store_n(&challenge_timestamp, second, __ATOMIC_RELAXED);
		__atomic_store_n(&challenge_count, half + (u32)(((u64)get_random_u32() * limit) >> 32),
				 __ATOMIC_RELAXED);
	}
	u32 count = __atomic_load_n(&challenge_count, __ATOMIC_RELAXED);

	if (count > 0) {
		__atomic_store_n(&challenge_count, count - 1, __ATOMIC_RELAXED);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPCHALLENGEACK);
		tcp_send_ack(sk);
	}
}

} // namespace

/* ---- D-SACK and the SACK blocks we report ---- */

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
		NET_INC_STATS(sock_net(sk), before(seq, tp->rcv_nxt) ? VARNO_MIB_TCPDSACKOLDSENT
								     : VARNO_MIB_TCPDSACKOFOSENT);
		tp->rx_opt.dsack = 1;
		tp->duplicate_sack[0].start_seq = seq;
		tp->duplicate_sack[0].end_seq = end_seq;
	}
}

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->rx_opt.dsack) {
		tcp_dsack_set(sk, seq, end_seq);
		return;
	}
	struct tcp_sack_block *sp = &tp->duplicate_sack[0];

	if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(end_seq, sp->end_seq))
			sp->end_seq = end_seq;
	}
}

namespace {

bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq)
{
	if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(end_seq, sp->end_seq))
			sp->end_seq = end_seq;
		return true;
	}
	return false;
}

/* After a block grew, absorb the blocks it now touches. */
void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	struct tcp_sack_block *swalk = sp + 1;

	for (int this_sack = 1; this_sack < tp->rx_opt.num_sacks;) {
		if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
			tp->rx_opt.num_sacks--;
			for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
				sp[i] = sp[i + 1];
			continue;
		}
		this_sack++;
		swalk++;
	}
}

/* A segment went to the out-of-order queue: its block goes first in the next ACK (RFC 2018). */
void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int cur_sacks = tp->rx_opt.num_sacks;
	int this_sack;

	if (!cur_sacks)
		goto new_sack;
	for (this_sack = 0; this_sack < cur_sacks; this_sack++, sp++) {
		if (tcp_sack_extend(sp, seq, end_seq)) {
			/* The block that grew moves to the front. */
			for (; this_sack > 0; this_sack--, sp--) {
				struct tcp_sack_block tmp = sp[0];

				sp[0] = sp[-1];
				sp[-1] = tmp;
			}
			if (cur_sacks > 1)
				tcp_sack_maybe_coalesce(tp);
			return;
		}
	}
	/* No room: the oldest block is forgotten. */
	if (this_sack >= TCP_NUM_SACKS) {
		this_sack--;
		tp->rx_opt.num_sacks--;
		sp--;
	}
	for (; this_sack > 0; this_sack--, sp--)
		*sp = *(sp - 1);
new_sack:
	sp->start_seq = seq;
	sp->end_seq = end_seq;
	tp->rx_opt.num_sacks++;
}

/* rcv_nxt moved: blocks now below it are no longer reported. */
void tcp_sack_remove(struct tcp_sock *tp)
{
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int num_sacks = tp->rx_opt.num_sacks;

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
		tp->rx_opt.num_sacks = 0;
		return;
	}
	for (int this_sack = 0; this_sack < num_sacks;) {
		if (!before(tp->rcv_nxt, sp->start_seq)) {
			/* Everything up to rcv_nxt has arrived: the block is covered by the cumulative ACK. */
			WARN_ON_ONCE(before(tp->rcv_nxt, sp->end_seq));
			for (int i = this_sack + 1; i < num_sacks; i++)
				tp->selective_acks[i - 1] = tp->selective_acks[i];
			num_sacks--;
			continue;
		}
		this_sack++;
		sp++;
	}
	tp->rx_opt.num_sacks = (u8)num_sacks;
}

/* Acknowledge an out-of-window or old segment (reporting a duplicate as a D-SACK), unless rate-limited. */
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_DELAYEDACKLOST);
		tcp_enter_quickack_mode(sk);
		if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
			u32 end_seq = TCP_SKB_CB(skb)->end_seq;

			if (after(end_seq, tp->rcv_nxt))
				end_seq = tp->rcv_nxt;
			tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
		}
	}
	tcp_send_ack(sk);
}

/* The timestamp of a synchronised connection's segment, read quickly when it is the aligned option alone. */
bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp)
{
	if (th->doff == sizeof(*th) / 4) {
		tp->rx_opt.saw_tstamp = 0;
		return false;
	}
	if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) / 4) {
		const __be32 *ptr = reinterpret_cast<const __be32 *>(th + 1);

		if (*ptr == __builtin_bswap32(TCP_TSTAMP_ALIGNED_WORD)) {
			tp->rx_opt.saw_tstamp = 1;
			tp->rx_opt.rcv_tsval = __builtin_bswap32(ptr[1]);
			tp->rx_opt.rcv_tsecr = __builtin_bswap32(ptr[2]);
			if (tp->rx_opt.rcv_tsecr)
				tp->rx_opt.rcv_tsecr -= tp->tsoffset;
			return true;
		}
	}
	tcp_parse_options(skb, &tp->rx_opt, 1, nullptr);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;
	return true;
}

/*
 * A segment PAWS would refuse may still be a reordered pure ACK that
 * changes nothing: it is let through (RFC 7323, 5.3).
 */
bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	u32 seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_seq;

	return th->ack && seq == TCP_SKB_CB(skb)->end_seq && seq == tp->rcv_nxt && ack == tp->snd_una &&
	       !tcp_may_update_window(tp, ack, seq, (u32)__builtin_bswap16(th->window) << tp->rx_opt.snd_wscale) &&
	       (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)(inet_csk(sk)->icsk_rto * 1024 / HZ);
}

bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return !tcp_paws_check(&tp->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}

/* The SACK block we report that reaches highest: a reset there is as good as one at rcv_nxt. */
bool tcp_reset_at_highest_sack(const struct tcp_sock *tp, u32 seq)
{
	if (!tcp_is_sack(tp) || !tp->rx_opt.num_sacks)
		return false;
	u32 max_sack = tp->selective_acks[0].end_seq;

	for (int i = 1; i < tp->rx_opt.num_sacks; i++)
		if (after(tp->selective_acks[i].end_seq, max_sack))
			max_sack = tp->selective_acks[i].end_seq;
	return seq == max_sack;
}

bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
		if (!th->rst) {
			NET_INC_STATS(sock_net(sk), VARNO_MIB_PAWSESTABREJECTED);
			if (!tcp_oow_rate_limited(sock_net(sk), skb, VARNO_MIB_TCPACKSKIPPEDPAWS,
						     &tp->last_oow_ack_time))
				tcp_send_dupack(sk, skb);
			goto discard;
		}
		/* A reset is not refused by PAWS: the sequence checks below still apply. */
	}
	if (!tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq)) {
		if (!th->rst) {
			if (th->syn)
				goto syn_challenge;
			if (!tcp_oow_rate_limited(sock_net(sk), skb, VARNO_MIB_TCPACKSKIPPEDSEQ,
						     &tp->last_oow_ack_time))
				tcp_send_dupack(sk, skb);
		}
		goto discard;
	}
	if (th->rst) {
		/* Only an exact hit resets; anything else in the window gets a challenge ACK. */
		if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt || tcp_reset_at_highest_sack(tp, TCP_SKB_CB(skb)->seq))
			tcp_reset(sk);
		else
			tcp_send_challenge_ack(sk, skb);
		goto discard;
	}
	if (th->syn) {
syn_challenge:
		if (syn_inerr)
			TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSYNCHALLENGE);
		tcp_send_challenge_ack(sk, skb);
		goto discard;
	}
	return true;
discard:
	tcp_drop(sk, skb);
	return false;
}

/* ---- received data ---- */

/*
 * Out-of-order data, given up from the highest sequence down until the
 * receive memory is back within its limit: true when something went.
 */
bool tcp_prune_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *prev;

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
		return false;
	NET_INC_STATS(sock_net(sk), VARNO_MIB_OFOPRUNED);
	skb = tp->ooo_last_skb;
	do {
		prev = skb_rb_prev(skb);
		rb_erase(&skb->rbnode, &tp->out_of_order_queue);
		tcp_drop(sk, skb);
		if (sk->sk_forward_alloc >= (int)SK_MEM_QUANTUM)
			sk_mem_reclaim(sk);
		if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !tcp_under_memory_pressure(sk))
			break;
		skb = prev;
	} while (skb);
	tp->ooo_last_skb = prev;
	/* What we SACKed may be gone: the blocks must not be reported again. */
	if (tp->rx_opt.sack_ok) {
		tp->rx_opt.num_sacks = 0;
		tp->rx_opt.dsack = 0;
	}
	return true;
}

/* The payload of one collapsed buffer: its head and data fill one page. */
constexpr int TCP_COLLAPSE_CHUNK = 3776;

/* The buffer after skb in the list, or (list NULL) in the out-of-order tree; nullptr at the end. */
struct sk_buff *tcp_skb_next(struct sk_buff *skb, struct sk_buff_head *list)
{
	if (list)
		return skb_queue_is_last(list, skb) ? nullptr : skb->next;
	return skb_rb_next(skb);
}

/* Put skb in the out-of-order tree by its sequence number. */
void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb)
{
	struct rb_node **p = &root->rb_node, *parent = nullptr;

	while (*p) {
		parent = *p;
		if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(rb_to_skb(parent))->seq))
			p = &parent->rb_left;
		else
			p = &parent->rb_right;
	}
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, root);
}

/* Unlink and free a buffer whose bytes were copied elsewhere; its successor, or nullptr at the end. */
struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb, struct sk_buff_head *list, struct rb_root *root)
{
	struct sk_buff *next = tcp_skb_next(skb, list);

	if (list)
		__skb_unlink(skb, list);
	else
		rb_erase(&skb->rbnode, root);
	__kfree_skb(skb);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPRCVCOLLAPSED);
	return next;
}

/*
 * Copy the bytes start..end held by the buffers from head up to tail
 * (nullptr: the end) of the list, or of the out-of-order tree when list is
 * NULL, into compact new buffers, freeing the old ones. Buffers already
 * compact and contiguous are left alone, and nothing carrying SYN or FIN
 * is touched. New buffers for the tree are inserted once the copying is
 * done, so that the walk never meets them.
 */
void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct rb_root *root, struct sk_buff *head,
		  struct sk_buff *tail, u32 start, u32 end)
{
	struct sk_buff *skb = head, *n;
	struct sk_buff_head tmp;
	bool end_of_skbs;

	__skb_queue_head_init(&tmp);

	/* Find the first buffer worth copying. */
restart:
	end_of_skbs = true;
	for (; skb && skb != tail; skb = n) {
		n = tcp_skb_next(skb, list);
		/* Nothing in it that is not held before (possible out of order). */
		if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
			skb = tcp_collapse_one(sk, skb, list, root);
			if (!skb)
				break;
			goto restart;
		}
		if (!(TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
		    (tcp_win_from_space((int)skb->truesize) > (int)skb->len ||
		     before(TCP_SKB_CB(skb)->seq, start))) {
			end_of_skbs = false;
			break;
		}
		if (n && n != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(n)->seq) {
			end_of_skbs = false;
			break;
		}
		start = TCP_SKB_CB(skb)->end_seq;
	}
	if (end_of_skbs || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
		return;

	while (before(start, end)) {
		int copy = (int)(end - start) < TCP_COLLAPSE_CHUNK ? (int)(end - start) : TCP_COLLAPSE_CHUNK;
		struct sk_buff *nskb = alloc_skb((unsigned int)copy, GFP_ATOMIC);

		if (!nskb)
			break;
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		if (list)
			__skb_queue_before(list, skb, nskb);
		else
			__skb_queue_tail(&tmp, nskb);
		skb_set_owner_r(nskb, sk);

		while (copy > 0) {
			int offset = (int)(start - TCP_SKB_CB(skb)->seq);
			int size = (int)(TCP_SKB_CB(skb)->end_seq - start);

			BUG_ON(offset < 0);
			if (size > 0) {
				if (size > copy)
					size = copy;
				if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned int)size), size))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
				skb = tcp_collapse_one(sk, skb, list, root);
				if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
					goto end;
			}
		}
	}
end:
	while ((skb = __skb_dequeue(&tmp)) != nullptr)
		tcp_rbtree_insert(root, skb);
}

/* Collapse the out-of-order tree run by run: each run of overlapping or touching buffers over its whole range. */
void tcp_collapse_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = skb_rb_first(&tp->out_of_order_queue), *head;
	u32 start, end;

	if (!skb) {
		tp->ooo_last_skb = nullptr;
		return;
	}
	head = skb;
	start = TCP_SKB_CB(skb)->seq;
	end = TCP_SKB_CB(skb)->end_seq;
	for (;;) {
		skb = skb_rb_next(skb);
		if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
			tcp_collapse(sk, nullptr, &tp->out_of_order_queue, head, skb, start, end);
			if (!skb)
				break;
			head = skb;
			start = TCP_SKB_CB(skb)->seq;
			end = TCP_SKB_CB(skb)->end_seq;
		} else {
			if (before(TCP_SKB_CB(skb)->seq, start))
				start = TCP_SKB_CB(skb)->seq;
			if (after(TCP_SKB_CB(skb)->end_seq, end))
				end = TCP_SKB_CB(skb)->end_seq;
		}
	}
	tp->ooo_last_skb = skb_rb_last(&tp->out_of_order_queue);
}

/* The receive buffer is full: take a larger one while memory allows, else shrink what we offer. */
void tcp_clamp_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_ack.quick = 0;
	if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    !tcp_under_memory_pressure(sk) &&
	    atomic_long_read(sk->sk_prot->memory_allocated) < sk->sk_prot->sysctl_mem[0]) {
		const int rmem = atomic_read(&sk->sk_rmem_alloc);

		sk->sk_rcvbuf = rmem < sysctl_tcp_rmem[2] ? rmem : sysctl_tcp_rmem[2];
	}
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
		const u32 twice = 2U * tp->advmss;

		tp->rcv_ssthresh = tp->window_clamp < twice ? tp->window_clamp : twice;
	}
}

} // namespace

/*
 * The receive memory is over its limit: compact the queued data (many
 * small or bloated buffers into few full ones), then give up out-of-order
 * data. -1 when even that was not enough and the segment must be dropped.
 */
int tcp_prune_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_sock_debug(sk, "prune_queue: c=%x\n", tp->copied_seq);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_PRUNECALLED);
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		tcp_clamp_window(sk);
	} else if (tcp_under_memory_pressure(sk)) {
		const u32 four = 4U * tp->advmss;

		if (tp->rcv_ssthresh > four)
			tp->rcv_ssthresh = four;
	}
	tcp_collapse_ofo_queue(sk);
	if (!skb_queue_empty(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, nullptr, skb_peek(&sk->sk_receive_queue), nullptr,
			     tp->copied_seq, tp->rcv_nxt);
	sk_mem_reclaim(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	/* Last resort: what is out of order will be sent again. */
	tcp_prune_ofo_queue(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	NET_INC_STATS(sock_net(sk), VARNO_MIB_RCVPRUNED);
	tp->pred_flags = 0;
	return -1;
}

namespace {

/*
 * Room for size more bytes of received data, out of line: a charge the
 * reserve does not hold is drawn from the pool; receive memory over the
 * buffer, or a charge the pool refuses, prunes the receive queue and then
 * the out-of-order queue; false when no room is made.
 */
noinline bool tcp_try_rmem_schedule_slow(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, (int)size)) {
		if (tcp_prune_queue(sk) < 0)
			return false;
		while (!sk_rmem_schedule(sk, skb, (int)size)) {
			if (!tcp_prune_ofo_queue(sk))
				return false;
		}
	}
	return true;
}

/*
 * The common case in line: the receive memory within the buffer and the
 * reserve already holding size (or no accounting), where the charge needs
 * nothing more; everything else out of line.
 */
__always_inline bool tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
	if (likely(atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf &&
		   (!sk_has_account(sk) || (int)size <= sk->sk_forward_alloc)))
		return true;
	return tcp_try_rmem_schedule_slow(sk, skb, size);
}

/*
 * Append from's data to to, the buffer before it in sequence (a receive
 * or out-of-order queue's tail), when the two are contiguous and the
 * generic merge takes it: the caller frees from (honouring fragstolen).
 */
bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
	int delta;

	*fragstolen = false;
	if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
		return false;
	if (!skb_try_coalesce(to, from, fragstolen, &delta))
		return false;
	atomic_add(delta, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, delta);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPRCVCOALESCE);
	TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
	TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
	TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
	return true;
}

/*
 * In-order data after hdrlen bytes of header onto the receive queue:
 * merged into its tail (1: the caller frees skb, honouring fragstolen)
 * or appended and owned by the socket (0).
 */
void tcp_rcv_nxt_update(struct tcp_sock *tp, u32 seq)
{
	tp->bytes_received += seq - tp->rcv_nxt;
	tp->rcv_nxt = seq;
}

/*
 * The reader waiting in recvmsg holds the lock and works through its
 * backlog (or prequeue) here: an in-order segment goes straight into its
 * message, up to what it still wants. The checksum was verified on entry.
 */
__always_inline bool tcp_direct_copy(struct sock *sk, struct sk_buff *skb, int offset, int chunk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	__set_current_state(TASK_RUNNING);
	if (skb_copy_datagram_msg(skb, offset, tp->ucopy.msg, chunk))
		return false;
	tp->ucopy.len -= chunk;
	tp->copied_seq += (u32)chunk;
	tcp_rcv_space_adjust_inline(sk);
	return true;
}

__always_inline int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen)
{
	struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
	struct tcp_sock *tp = tcp_sk(sk);
	int eaten;

	__skb_pull(skb, (unsigned int)hdrlen);
	eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
	tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->end_seq);
	if (!eaten) {
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		skb_set_owner_r(skb, sk);
	}
	return eaten;
}

} // namespace

/*
 * Repair mode: data the restored connection had received and not yet
 * delivered, put on the receive queue at rcv_nxt as if it had arrived.
 */
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct sk_buff *skb;
	int err = -ENOMEM;
	int data_len = 0;
	bool fragstolen;

	if (size == 0)
		return 0;
	if (size > PAGE_SIZE) {
		size_t npages = size >> PAGE_SHIFT;

		if (npages > MAX_SKB_FRAGS)
			npages = MAX_SKB_FRAGS;
		data_len = (int)(npages << PAGE_SHIFT);
		size = (size_t)data_len + (size & ~PAGE_MASK);
	}
	skb = alloc_skb_with_frags(size - (size_t)data_len, (unsigned long)data_len, PAGE_ALLOC_COSTLY_ORDER, &err,
				   sk->sk_allocation);
	if (!skb)
		goto err;
	skb_put(skb, (unsigned int)(size - (size_t)data_len));
	skb->data_len = (unsigned int)data_len;
	skb->len = (unsigned int)size;
	if (!tcp_try_rmem_schedule(sk, skb, skb->truesize))
		goto err_free;
	err = -EFAULT;
	if (copy_from_iter(skb->data, skb_headlen(skb), &msg->msg_iter) != skb_headlen(skb))
		goto err_free;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

		if (copy_from_iter(skb_frag_address(frag), skb_frag_size(frag), &msg->msg_iter) != skb_frag_size(frag))
			goto err_free;
	}
	TCP_SKB_CB(skb)->seq = tcp_sk(sk)->rcv_nxt;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)size;
	TCP_SKB_CB(skb)->ack_seq = tcp_sk(sk)->snd_una - 1;
	if (tcp_queue_rcv(sk, skb, 0, &fragstolen)) {
		WARN_ON_ONCE(fragstolen);
		__kfree_skb(skb);
	}
	return (int)size;

err_free:
	kfree_skb(skb);
err:
	return err == -ENOMEM ? -ENOBUFS : err;
}

namespace {

/* Move what now follows rcv_nxt from the out-of-order queue. */
void tcp_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	/* Bytes below the bound came twice: reported by D-SACK, the bound shrinking to what was reported. */
	u32 dsack_high = tp->rcv_nxt;

	while ((skb = skb_rb_first(&tp->out_of_order_queue)) != nullptr) {
		if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
			const u32 dsack = dsack_high;

			if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
				dsack_high = TCP_SKB_CB(skb)->end_seq;
			tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
		}
		rb_erase(&skb->rbnode, &tp->out_of_order_queue);
		if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
			tcp_sock_debug(sk, "ofo packet was already received\n");
			tcp_drop(sk, skb);
			continue;
		}
		tcp_sock_debug(sk, "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
			       TCP_SKB_CB(skb)->end_seq);
		/*
		 * What it holds before rcv_nxt stays in it: readers start at
		 * copied_seq's offset into a buffer, and its bytes may sit in
		 * pages (or be shared with a clone) that cannot be pulled.
		 */
		bool fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
		struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
		bool fragstolen = false;
		const bool eaten = tail && tcp_try_coalesce(sk, tail, skb, &fragstolen);

		tp->bytes_received += TCP_SKB_CB(skb)->end_seq - tp->rcv_nxt;
		tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		if (eaten)
			kfree_skb_partial(skb, fragstolen);
		else
			__skb_queue_tail(&sk->sk_receive_queue, skb);
		if (fin) {
			tcp_fin(sk);
			break;
		}
	}
}

/*
 * Merge an out-of-order segment onto a held buffer it continues. Nothing
 * follows a FIN: bytes a peer sends past its FIN are no data, and merged
 * into the FIN's buffer they would reach the reader as if they came
 * before it (and be acknowledged). Kept apart, the FIN drops them when
 * the hole before it fills.
 */
bool tcp_ooo_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
	if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_FIN) {
		*fragstolen = false;
		return false;
	}
	return tcp_try_coalesce(sk, to, from, fragstolen);
}

/*
 * Keep a segment beyond rcv_nxt in the tree by sequence. What it brings
 * that is already held is reported by D-SACK: a covered segment is
 * dropped, one that covers queued buffers replaces them. The common case,
 * the segment continuing the highest one kept, is merged or appended
 * without a search.
 */
void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct rb_root *root = &tp->out_of_order_queue;
	struct rb_node **p, *parent;
	struct sk_buff *skb1, *held;
	u32 seq, end_seq;
	bool fragstolen;

	if (tp->ecn_flags & TCP_ECN_OK)
		__tcp_ecn_check_ce(sk, skb);
	if (unlikely(!tcp_try_rmem_schedule(sk, skb, skb->truesize))) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPOFODROP);
		tcp_drop(sk, skb);
		return;
	}
	/* A hole: no prediction until it is filled. */
	tp->pred_flags = 0;
	inet_csk_schedule_ack(sk);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPOFOQUEUE);
	seq = TCP_SKB_CB(skb)->seq;
	end_seq = TCP_SKB_CB(skb)->end_seq;
	tcp_sock_debug(sk, "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);

	p = &root->rb_node;
	if (RB_EMPTY_ROOT(root)) {
		/* The first hole: its range is the only block to advertise. */
		if (tcp_is_sack(tp)) {
			tp->rx_opt.num_sacks = 1;
			tp->selective_acks[0].start_seq = seq;
			tp->selective_acks[0].end_seq = end_seq;
		}
		rb_link_node(&skb->rbnode, nullptr, p);
		rb_insert_color(&skb->rbnode, root);
		tp->ooo_last_skb = skb;
		goto end;
	}
	/* Most often the segment just continues the highest one kept. */
	if (tcp_ooo_try_coalesce(sk, tp->ooo_last_skb, skb, &fragstolen)) {
		tcp_grow_window(sk, skb);
		kfree_skb_partial(skb, fragstolen);
		skb = nullptr;
		goto add_sack;
	}
	/* At or beyond the end of the highest: it becomes the highest, no search. */
	if (!before(seq, TCP_SKB_CB(tp->ooo_last_skb)->end_seq)) {
		parent = &tp->ooo_last_skb->rbnode;
		p = &parent->rb_right;
		goto insert;
	}
	parent = nullptr;
	while (*p) {
		parent = *p;
		skb1 = rb_to_skb(parent);
		if (before(seq, TCP_SKB_CB(skb1)->seq)) {
			p = &parent->rb_left;
			continue;
		}
		if (before(seq, TCP_SKB_CB(skb1)->end_seq)) {
			if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
				/* All of it is here already. */
				NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPOFOMERGE);
				tcp_drop(sk, skb);
				skb = nullptr;
				tcp_dsack_set(sk, seq, end_seq);
				goto add_sack;
			}
			if (after(seq, TCP_SKB_CB(skb1)->seq)) {
				/* Its head overlaps the end of skb1. */
				tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
			} else {
				/* It starts where skb1 does and covers it: it takes skb1's place. */
				rb_replace_node(&skb1->rbnode, &skb->rbnode, root);
				tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
				NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPOFOMERGE);
				tcp_drop(sk, skb1);
				goto merge_right;
			}
		} else if (tcp_ooo_try_coalesce(sk, skb1, skb, &fragstolen)) {
			/* A held buffer below the highest grew: it may now cover those after it. */
			tcp_grow_window(sk, skb);
			kfree_skb_partial(skb, fragstolen);
			skb = nullptr;
			held = skb1;
			goto merge_after;
		}
		p = &parent->rb_right;
	}
insert:
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, root);
merge_right:
	held = skb;
merge_after:
	/* What follows and lies wholly within it goes. */
	while ((skb1 = skb_rb_next(held)) != nullptr) {
		if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
			break;
		if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
			break;
		}
		rb_erase(&skb1->rbnode, root);
		tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPOFOMERGE);
		tcp_drop(sk, skb1);
	}
	/* Nothing after it: it is the highest now. */
	if (!skb1)
		tp->ooo_last_skb = held;
add_sack:
	if (tcp_is_sack(tp))
		tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
	if (skb) {
		tcp_grow_window(sk, skb);
		skb_set_owner_r(skb, sk);
	}
}

/* A newer urgent pointer: tell the owner, and forget an older mark the reader has not passed yet. */
void tcp_check_urg(struct sock *sk, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ptr = __builtin_bswap16(th->urg_ptr);

	/* Without the historical reading the pointer names the byte after the urgent one. */
	if (ptr && !sysctl_tcp_stdurg)
		ptr--;
	ptr += __builtin_bswap32(th->seq);
	if (after(tp->copied_seq, ptr))
		return;
	if (before(ptr, tp->rcv_nxt))
		return;
	if (tp->urg_data && !after(ptr, tp->urg_seq))
		return;
	sk_send_sigurg(sk);
	/*
	 * The old urgent byte is the next one to read and is not kept inline:
	 * step over it, or normal reads would stop at a mark that no longer is.
	 */
	if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
	    tp->copied_seq != tp->rcv_nxt) {
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);

		tp->copied_seq++;
		if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			__kfree_skb(skb);
		}
	}
	tp->urg_data = TCP_URG_NOTYET;
	tp->urg_seq = ptr;
	tp->pred_flags = 0;
}

/* Take the urgent byte out of the segment that carries it. */
__always_inline void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (unlikely(th->urg))
		tcp_check_urg(sk, th);
	if (unlikely(tp->urg_data == TCP_URG_NOTYET)) {
		u32 ptr = tp->urg_seq - __builtin_bswap32(th->seq) + th->doff * 4 - th->syn;

		if (ptr < skb->len) {
			u8 tmp;

			if (skb_copy_bits(skb, (int)ptr, &tmp, 1))
				BUG();
			tp->urg_data = (u16)(TCP_URG_VALID | tmp);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk);
		}
	}
}

/* The receive queue's step of a segment: its body in line in the established receive, its one caller per segment. */
__always_inline void tcp_data_queue_inline(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool fragstolen = false;
	int eaten;

	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		__kfree_skb(skb);
		return;
	}
	/* Queued data outlives the input route's lifetime: the connection keeps its own. */
	skb_dst_drop(skb);
	__skb_pull(skb, tcp_hdr(skb)->doff * 4);
	/* The peer reacted to our echo: stop echoing. */
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_CWR)
		tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
	/* A D-SACK is about this segment only: an older one not yet sent is forgotten. */
	tp->rx_opt.dsack = 0;

	if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
		if (tcp_receive_window(tp) == 0)
			goto out_of_window;
		eaten = -1;
		if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && tp->ucopy.len > 0 &&
		    sock_owned_by_user(sk) && !tp->urg_data) {
			int chunk = (int)skb->len < tp->ucopy.len ? (int)skb->len : tp->ucopy.len;

			if (tcp_direct_copy(sk, skb, 0, chunk))
				eaten = chunk == (int)skb->len;
		}
		if (eaten <= 0) {
queue_and_out:
			/*
			 * A buffer partly copied already is queued as it is. The
			 * first one on an empty queue is charged by force: the
			 * reader always gets something to make progress with.
			 */
			if (eaten < 0) {
				if (skb_queue_empty(&sk->sk_receive_queue)) {
					/* The reserve usually covers it: only a charge beyond it calls. */
					if ((int)skb->truesize > sk->sk_forward_alloc)
						sk_forced_mem_schedule(sk, (int)skb->truesize);
				} else if (!tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
					inet_csk_schedule_ack(sk);
					goto drop;
				}
			}
			eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
		} else {
			tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->end_seq);
		}
		if (skb->len)
			tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			tcp_fin(sk);
		if (!RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			/* A hole was filled: ACK at once so the sender learns fast. */
			if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
				inet_csk(sk)->icsk_ack.pingpong = 0;
		}
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);
		if (eaten > 0)
			kfree_skb_partial(skb, fragstolen);
		if (!sock_flag(sk, SOCK_DEAD))
			tcp_data_ready(sk);
		return;
	}
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
		/* A retransmission of what we have: tell the sender at once, with a D-SACK. */
		NET_INC_STATS(sock_net(sk), VARNO_MIB_DELAYEDACKLOST);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
		tcp_enter_quickack_mode(sk);
		inet_csk_schedule_ack(sk);
		goto drop;
	}
	if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + tcp_receive_window(tp)))
		goto out_of_window;
	/* Out of order or partly old: the sender is repairing, every ACK it gets now helps. */
	tcp_enter_quickack_mode(sk);
	if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		tcp_sock_debug(sk, "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
			       TCP_SKB_CB(skb)->end_seq);
		/*
		 * Partly new: queued whole, the old part reported. The reader
		 * skips what it already has by offset; the bytes before rcv_nxt
		 * may be paged or shared, so they are not pulled off here.
		 */
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
		if (!tcp_receive_window(tp))
			goto out_of_window;
		eaten = -1;
		goto queue_and_out;
	}
	tcp_data_queue_ofo(sk, skb);
	return;
out_of_window:
	tcp_enter_quickack_mode(sk);
	inet_csk_schedule_ack(sk);
drop:
	tcp_drop(sk, skb);
}

void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	tcp_data_queue_inline(sk, skb);
}

__always_inline void tcp_data_snd_check(struct sock *sk)
{
	tcp_push_pending_frames(sk);
	tcp_check_space(sk);
}

__always_inline void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
	struct tcp_sock *tp = tcp_sk(sk);

	/* More than one full segment received and the window moved, quick mode, or a hole: now. */
	if (((tp->rcv_nxt - tp->rcv_wup) > inet_csk(sk)->icsk_ack.rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
	    tcp_in_quickack_mode(sk) || (ofo_possible && !RB_EMPTY_ROOT(&tp->out_of_order_queue))) {
		tcp_send_ack(sk);
	} else {
		__tcp_send_delayed_ack(sk);
	}
}

__always_inline void tcp_ack_snd_check(struct sock *sk)
{
	if (!inet_csk_ack_scheduled(sk))
		return;
	__tcp_ack_snd_check(sk, 1);
}

} // namespace

/* ---- established state ---- */

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (unlikely(!sk->sk_rx_dst))
		inet_csk(sk)->icsk_af_ops->sk_rx_dst_set(sk, skb);
	tp->rx_opt.saw_tstamp = 0;

	/*
	 * Header prediction: the next in-order segment with only ACK (and PSH)
	 * set and the window we expect, acknowledging nothing beyond what we
	 * sent, nor anything older than the peer's largest window: such an ACK
	 * is challenged and its segment dropped (RFC 5961, 5.2), which only the
	 * slow path does before it takes the data or the timestamp. Measured
	 * from the range's lower end, one unsigned compare tests both ends.
	 */
	const u32 ack_floor = tp->snd_una - tp->max_window;

	if ((tcp_flag_word(th) & TCP_HP_BITS) == tp->pred_flags && TCP_SKB_CB(skb)->seq == tp->rcv_nxt &&
	    TCP_SKB_CB(skb)->ack_seq - ack_floor <= tp->snd_nxt - ack_floor) {
		unsigned int tcp_header_len = tp->tcp_header_len;
		bool fragstolen = false;
		bool store_ts = false;
		int eaten;

		if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
			/* Only the aligned timestamp option may be predicted; an older timestamp takes the slow path. */
			const __be32 *ptr = reinterpret_cast<const __be32 *>(th + 1);

			if (*ptr != __builtin_bswap32(TCP_TSTAMP_ALIGNED_WORD))
				goto slow_path;
			tp->rx_opt.saw_tstamp = 1;
			tp->rx_opt.rcv_tsval = __builtin_bswap32(ptr[1]);
			tp->rx_opt.rcv_tsecr = __builtin_bswap32(ptr[2]);
			if (tp->rx_opt.rcv_tsecr)
				tp->rx_opt.rcv_tsecr -= tp->tsoffset;
			if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
			/* ts_recent moves only once the segment is taken, below. */
			store_ts = tp->rcv_nxt == tp->rcv_wup;
		} else if (unlikely(tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED + TCPOLEN_MD5SIG_ALIGNED)) {
			/* The timestamp beside a signature, where the peer puts it: the full parse finds and checks it. */
			goto slow_path;
		}
		if (len == tcp_header_len) {
			/* A pure ACK. */
			if (store_ts)
				tcp_store_ts_recent(tp);
			tcp_ack(sk, skb, 0);
			__kfree_skb(skb);
			tcp_data_snd_check(sk);
			return;
		}
		if (len < tcp_header_len) {
			TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
			goto discard;
		}
		eaten = 0;
		if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt &&
		    (int)(len - tcp_header_len) <= tp->ucopy.len && sock_owned_by_user(sk) &&
		    tcp_direct_copy(sk, skb, (int)tcp_header_len, (int)(len - tcp_header_len))) {
			if (store_ts)
				tcp_store_ts_recent(tp);
			tcp_rcv_rtt_measure_ts(sk, skb);
			__skb_pull(skb, tcp_header_len);
			tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->end_seq);
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPHPHITSTOUSER);
			eaten = 1;
		}
		if (!eaten) {
			/* Memory not yet reserved: the slow path charges it properly. */
			if ((int)skb->truesize > sk->sk_forward_alloc)
				goto step5;
			if (store_ts)
				tcp_store_ts_recent(tp);
			tcp_rcv_rtt_measure_ts(sk, skb);
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPHPHITS);
			eaten = tcp_queue_rcv(sk, skb, (int)tcp_header_len, &fragstolen);
		}
		tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
			tcp_ack(sk, skb, ACKEV_DATA);
			tcp_data_snd_check(sk);
			if (!inet_csk_ack_scheduled(sk))
				goto no_ack;
		} else {
			/*
			 * The window is the predicted one: this segment is the
			 * newest to carry it. Left at an older one, snd_wl1 falls
			 * half the sequence space behind in a long transfer, and
			 * the next window the peer offers looks older than it.
			 */
			tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		}
		__tcp_ack_snd_check(sk, 0);
no_ack:
		if (eaten)
			kfree_skb_partial_inline(skb, fragstolen);
		tcp_data_ready(sk);
		return;
	}

slow_path:
	if (!th->ack && !th->rst && !th->syn)
		goto discard;
	if (!tcp_validate_incoming(sk, skb, th, 1))
		return;
step5:
	/* An ACK of data never sent, or a challenged one, is dropped. */
	if (tcp_ack(sk, skb, ACKEV_SLOWPATH | ACKEV_UPDATE_TS_RECENT) < 0)
		goto discard;
	tcp_rcv_rtt_measure_ts(sk, skb);
	tcp_urg(sk, skb, th);
	tcp_data_queue_inline(sk, skb);
	tcp_data_snd_check(sk);
	tcp_ack_snd_check(sk);
	return;
discard:
	tcp_drop(sk, skb);
}
EXPORT_SYMBOL(tcp_rcv_established);

namespace {

/* The memory one full segment takes: its data and 880 bytes of header room and records. */
int tcp_segment_memory(const struct tcp_sock *tp)
{
	return (int)tp->advmss + MAX_TCP_HEADER + SKB_HEAD_RECORD_SIZE + SKB_SHINFO_RECORD_SIZE;
}

} // namespace

void tcp_sndbuf_expand(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
	u32 per_mss = (tp->rx_opt.mss_clamp > tp->mss_cache ? tp->rx_opt.mss_clamp : tp->mss_cache) +
		      MAX_TCP_HEADER + SKB_SHINFO_RECORD_SIZE;
	u32 nr_segs = 10;
	u64 sndmem;

	per_mss = 1U << (32 - __builtin_clz(per_mss - 1));
	per_mss += SKB_HEAD_RECORD_SIZE;
	if (tp->snd_cwnd > nr_segs)
		nr_segs = tp->snd_cwnd;
	if (tp->reordering + 1 > nr_segs)
		nr_segs = tp->reordering + 1;
	/*
	 * In 64 bits: a window of millions of segments overflows an int. The
	 * segments times their size fit; a module's factor on top saturates.
	 */
	const u64 factor = ca_ops && ca_ops->sndbuf_expand ? ca_ops->sndbuf_expand(sk) : 2;
	if (__builtin_mul_overflow((u64)nr_segs * per_mss, factor, &sndmem))
		sndmem = U64_MAX;
	if ((u64)sk->sk_sndbuf < sndmem)
		sk->sk_sndbuf = sndmem < (u64)sysctl_tcp_wmem[2] ? (int)sndmem : sysctl_tcp_wmem[2];
}

void tcp_init_buffer_space(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int maxwin;

	if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
		int rcvmem = 2 * tcp_segment_memory(tp) * (int)tcp_default_init_rwnd(tp->advmss);

		if (sysctl_tcp_moderate_rcvbuf)
			rcvmem <<= 2;
		if (sk->sk_rcvbuf < rcvmem)
			sk->sk_rcvbuf = rcvmem < sysctl_tcp_rmem[2] ? rcvmem : sysctl_tcp_rmem[2];
	}
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
		tcp_sndbuf_expand(sk);
	tp->rcvq_space.space = (int)tp->rcv_wnd;
	tp->rcvq_space.time = tcp_time_stamp();
	tp->rcvq_space.seq = tp->copied_seq;
	maxwin = tcp_full_space(sk);
	if (tp->window_clamp >= (u32)maxwin) {
		tp->window_clamp = (u32)maxwin;
		if (sysctl_tcp_app_win && maxwin > 4 * (int)tp->advmss) {
			int w = maxwin - (maxwin >> sysctl_tcp_app_win);

			tp->window_clamp = (u32)(w > 4 * (int)tp->advmss ? w : 4 * (int)tp->advmss);
		}
	}
	/* One segment in reserve below the largest window. */
	if (sysctl_tcp_app_win && tp->window_clamp > 2U * tp->advmss && tp->window_clamp + tp->advmss > (u32)maxwin) {
		u32 w = (u32)maxwin - tp->advmss;

		tp->window_clamp = w > 2U * tp->advmss ? w : 2U * tp->advmss;
	}
	if (tp->rcv_ssthresh > tp->window_clamp)
		tp->rcv_ssthresh = tp->window_clamp;
	tp->snd_cwnd_stamp = tcp_time_stamp();
}

/* After a read: let the receive buffer follow what the reader takes per round trip. */
void tcp_rcv_space_adjust(struct sock *sk)
{
	tcp_rcv_space_adjust_inline(sk);
}

void tcp_rcv_space_adjust_sample(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	/*
	 * In 64 bits: with tcp_rmem's limit raised above 1 GiB a round trip
	 * may read more than an int's doubling holds.
	 */
	const s64 copied = (s32)(tp->copied_seq - tp->rcvq_space.seq);
	const s64 space = tp->rcvq_space.space;

	if (copied <= space)
		goto new_measure;
	if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
		s64 rcvwin, rcvbuf;
		int rcvmem;

		rcvwin = (copied << 1) + 16 * (s64)tp->advmss;
		/* Twice (or one and a half times) the last round's reading: the sender is still growing. */
		if (copied >= space + (space >> 2)) {
			if (copied >= space + (space >> 1))
				rcvwin <<= 1;
			else
				rcvwin += rcvwin >> 1;
		}
		rcvmem = tcp_segment_memory(tp);
		while (tcp_win_from_space(rcvmem) < (int)tp->advmss)
			rcvmem += 128;
		rcvbuf = rcvwin / tp->advmss * rcvmem;
		if (rcvbuf > sysctl_tcp_rmem[2])
			rcvbuf = sysctl_tcp_rmem[2];
		if (rcvbuf > sk->sk_rcvbuf) {
			const u32 field_max = 65535U << tp->rx_opt.rcv_wscale;

			sk->sk_rcvbuf = (int)rcvbuf;
			/* Never beyond what the window field can carry at this connection's scale. */
			tp->window_clamp = rcvwin < (s64)field_max ? (u32)rcvwin : field_max;
		}
	}
	tp->rcvq_space.space = (int)copied;
new_measure:
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = now;
}

void tcp_init_transfer(struct sock *sk)
{
	tcp_init_metrics(sk);
	tcp_init_buffer_space(sk);
	tcp_init_congestion_control(sk);
}

void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_set_state(sk, TCP_ESTABLISHED);
	if (skb)
		icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
	security_inet_conn_established(sk, skb);
	tcp_init_transfer(sk);
	tp->lsndtime = tcp_time_stamp();
	icsk->icsk_ack.lrcvtime = tcp_time_stamp();
	if (sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
	if (!tp->rx_opt.snd_wscale)
		tcp_fast_path_on(tp);
	else
		tp->pred_flags = 0;
}

namespace {

/*
 * The SYN-ACK of a Fast Open connect: the cookie it brings (or that it
 * brought none) goes to the cache; data of the SYN it does not acknowledge
 * is sent again at once. True when that happened.
 */
bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack, struct tcp_fastopen_cookie *cookie)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *data = tp->syn_data ? tcp_write_queue_head(sk) : nullptr;
	u16 mss = tp->rx_opt.mss_clamp, try_exp = 0;
	bool syn_drop = false;

	if (mss == tp->rx_opt.user_mss) {
		/* The user's MSS hides the server's: read it again. */
		struct tcp_options_received opt;

		memset(&opt, 0, sizeof(opt));
		tcp_parse_options(synack, &opt, 0, nullptr);
		mss = opt.mss_clamp;
	}
	if (!tp->syn_fastopen) {
		/* A cookie nobody asked for. */
		cookie->len = -1;
	} else if (tp->total_retrans) {
		/* Only a retransmitted plain SYN got through: the one with data was lost (or its answer). */
		syn_drop = cookie->len < 0 && data;
	} else if (cookie->len < 0 && !tp->syn_data) {
		/* Asked and got nothing: next time the other form of the option. */
		try_exp = tp->syn_fastopen_exp ? 2 : 1;
	}
	tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);
	if (data) {
		for (; data && data != tcp_send_head(sk); data = tcp_write_queue_next(sk, data))
			if (tcp_retransmit_skb(sk, data, 1))
				break;
		tcp_rearm_rto(sk);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENACTIVEFAIL);
		return true;
	}
	tp->syn_data_acked = tp->syn_data;
	if (tp->syn_data_acked)
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENACTIVE);
	tcp_fastopen_add_skb(sk, synack);
	return false;
}

int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_fastopen_cookie foc = { .val = {}, .len = -1, .exp = false };
	struct tcp_sock *tp = tcp_sk(sk);
	int saved_clamp = tp->rx_opt.mss_clamp;
	bool fastopen_fail;

	tcp_parse_options(skb, &tp->rx_opt, 0, &foc);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;
	if (th->ack) {
		/* Our SYN must be what it acknowledges. */
		if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) || after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt))
			goto reset_and_undo;
		/*
		 * The echo must be of a timestamp we sent for this SYN; a segment
		 * that fails this, a reset too, is not from our peer's answer.
		 */
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		    !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp())) {
			NET_INC_STATS(sock_net(sk), VARNO_MIB_PAWSACTIVEREJECTED);
			goto reset_and_undo;
		}
		if (th->rst) {
			tcp_reset(sk);
			goto discard;
		}
		if (!th->syn)
			goto discard_and_undo;

		/* ECN stays on only when the SYN-ACK agreed: ECE without CWR. */
		if ((tp->ecn_flags & TCP_ECN_OK) && (!th->ece || th->cwr))
			tp->ecn_flags &= (u8)~TCP_ECN_OK;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tcp_ack(sk, skb, ACKEV_SLOWPATH);
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		tp->rcv_isn = TCP_SKB_CB(skb)->seq;
		/* The window of a SYN-ACK is never scaled. */
		tp->snd_wnd = __builtin_bswap16(th->window);
		if (!tp->rx_opt.wscale_ok) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			tp->window_clamp = tp->window_clamp < 65535U ? tp->window_clamp : 65535U;
		}
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			/* Every segment the peer sends carries the option too: less room for data. */
			tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
			tcp_store_ts_recent(tp);
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		if (tcp_is_sack(tp) && sysctl_tcp_fack)
			tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
		tp->max_window = tp->snd_wnd;
		/* The search starts from the peer's MSS, bounded by what the route carries. */
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tp->copied_seq = tp->rcv_nxt;
		smp_mb();
		tcp_finish_connect(sk, skb);
		fastopen_fail = (tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc);
		if (!sock_flag(sk, SOCK_DEAD)) {
			sk->sk_state_change(sk);
			sock_wake_async(rcu_dereference_raw(sk->sk_wq), SOCK_WAKE_IO, FASYNC_POLL_OUT);
		}
		if (fastopen_fail)
			return -1;
		if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
			/* Data is coming (or the peer waits for it): the ACK rides on it, or goes out after 200 ms. */
			inet_csk_schedule_ack(sk);
			icsk->icsk_ack.lrcvtime = tcp_time_stamp();
			tcp_enter_quickack_mode(sk);
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
			goto discard;
		}
		tcp_send_ack(sk);
		/* The caller reads the urgent pointer and frees the segment. */
		return -1;
	}
	if (th->rst)
		goto discard_and_undo;
	/*
	 * A timestamp taken over from an old incarnation of this four-tuple
	 * orders the peer's segments: an older one is a stale duplicate.
	 */
	if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && tcp_paws_reject(&tp->rx_opt, 0))
		goto discard_and_undo;
	if (th->syn) {
		/* Both sides opened at once (or a connection to itself): answer the peer's SYN with a SYN-ACK. */
		tcp_set_state(sk, TCP_SYN_RECV);
		if ((tp->ecn_flags & TCP_ECN_OK) && !(th->ece && th->cwr))
			tp->ecn_flags &= (u8)~TCP_ECN_OK;
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tcp_store_ts_recent(tp);
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->copied_seq = tp->rcv_nxt;
		tp->rcv_wup = tp->rcv_nxt;
		tp->rcv_isn = TCP_SKB_CB(skb)->seq;
		/* The window of a SYN is never scaled. */
		tp->snd_wnd = __builtin_bswap16(th->window);
		tp->max_window = tp->snd_wnd;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		if (!tp->rx_opt.wscale_ok) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			tp->window_clamp = tp->window_clamp < 65535U ? tp->window_clamp : 65535U;
		}
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tcp_send_synack(sk);
		/* Data on the SYN is not accepted. */
		goto discard;
	}
discard_and_undo:
	tp->rx_opt.mss_clamp = (u16)saved_clamp;
	goto discard;
reset_and_undo:
	tp->rx_opt.mss_clamp = (u16)saved_clamp;
	return 1;
discard:
	tcp_drop(sk, skb);
	return 0;
}

} // namespace

/* 0 done (buffer consumed), non-zero: the caller answers with a reset and frees the buffer. */
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	struct request_sock *req;
	int queued = 0;
	int ack_result;
	bool acceptable;

	switch (sk->sk_state) {
	case TCP_CLOSE:
		goto discard;
	case TCP_LISTEN:
		if (th->ack)
			return 1;
		if (th->rst)
			goto discard;
		if (th->syn) {
			int err;

			if (th->fin)
				goto discard;
			/* From the listener's backlog this runs in process context: the request code expects softirq's. */
			local_bh_disable();
			err = icsk->icsk_af_ops->conn_request(sk, skb);
			local_bh_enable();
			if (err < 0)
				return 1;
			consume_skb(skb);
			return 0;
		}
		goto discard;
	case TCP_SYN_SENT:
		queued = tcp_rcv_synsent_state_process(sk, skb, th);
		if (queued >= 0)
			return queued;
		tcp_urg(sk, skb, th);
		__kfree_skb(skb);
		tcp_data_snd_check(sk);
		return 0;
	default:
		break;
	}

	req = tp->fastopen_rsk;
	if (req) {
		/* A Fast Open child: the handshake's segments are checked as its request would check them. */
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		if (!tcp_check_req(sk, skb, req, true))
			goto discard;
	}
	if (!th->ack && !th->rst && !th->syn)
		goto discard;
	if (!tcp_validate_incoming(sk, skb, th, 0))
		return 0;
	/*
	 * An old ACK (0) only tells nothing new: the segment's data and FIN
	 * still count. One for data never sent, or older than any window
	 * (-1), is answered and dropped.
	 */
	ack_result = tcp_ack(sk, skb, ACKEV_SLOWPATH | ACKEV_UPDATE_TS_RECENT | ACKEV_NO_CHALLENGE_ACK);
	acceptable = ack_result > 0;
	if (!acceptable && sk->sk_state == TCP_SYN_RECV)
		return 1;
	if (ack_result < 0) {
		tcp_send_challenge_ack(sk, skb);
		goto discard;
	}
	switch (sk->sk_state) {
	case TCP_SYN_RECV:
		if (!tp->srtt_us)
			tcp_synack_rtt_meas(sk, req);
		if (req) {
			/* Already set up when the SYN made the child. */
			icsk->icsk_retransmits = 0;
			reqsk_fastopen_remove(sk, req, false);
		} else {
			/* The child's route bounds the search that starts from the peer's MSS. */
			tcp_mtup_init(sk);
			tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
			tcp_init_transfer(sk);
		}
		smp_mb();
		tcp_set_state(sk, TCP_ESTABLISHED);
		sk->sk_state_change(sk);
		if (sk->sk_socket)
			sock_wake_async(rcu_dereference_raw(sk->sk_wq), SOCK_WAKE_IO, FASYNC_POLL_OUT);
		tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
		tp->snd_wnd = (u32)__builtin_bswap16(th->window) << tp->rx_opt.snd_wscale;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		if (tp->rx_opt.tstamp_ok)
			tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
		/* Data the child sent before the handshake ended may still be in flight. */
		if (req)
			tcp_rearm_rto(sk);
		/* A rate-based module paces the connection itself. */
		if (!icsk->icsk_ca_ops->cong_control)
			tcp_update_pacing_rate(sk);
		tp->lsndtime = tcp_time_stamp();
		tcp_initialize_rcv_mss(sk);
		tcp_fast_path_on(tp);
		break;
	case TCP_FIN_WAIT1:
		if (req) {
			/* The child's SYN-ACK must be acknowledged before its request goes. */
			if (!acceptable)
				return 1;
			reqsk_fastopen_remove(sk, req, false);
			tcp_rearm_rto(sk);
		}
		if (tp->snd_una != tp->write_seq)
			break;
		tcp_set_state(sk, TCP_FIN_WAIT2);
		sk->sk_shutdown |= SEND_SHUTDOWN;
		dst_confirm(__sk_dst_get_raw(sk));
		if (!sock_flag(sk, SOCK_DEAD)) {
			/* Wake up lingering close(). */
			sk->sk_state_change(sk);
			break;
		}
		if (tp->linger2 < 0 || (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
					after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt))) {
			/*
			 * An orphan that may not linger, or that got data it can no
			 * longer deliver: the peer is reset, by the socket itself
			 * while it still holds its keys (a reset of a signed
			 * connection that is not signed would be dropped).
			 */
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_done(sk);
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONDATA);
			goto discard;
		}
		{
			const int tmo = tcp_fin_time(sk);

			if (tmo > (int)TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - (int)TCP_TIMEWAIT_LEN));
			} else if (th->fin || sock_owned_by_user(sk)) {
				/* The FIN is processed below, or the owner is busy: wait on the socket. */
				inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
			} else {
				/* The orphan waits for the peer's FIN as a record, not as a socket. */
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto discard;
			}
		}
		break;
	case TCP_CLOSING:
		if (tp->snd_una == tp->write_seq) {
			tcp_time_wait(sk, TCP_TIME_WAIT, 0);
			goto discard;
		}
		break;
	case TCP_LAST_ACK:
		if (tp->snd_una == tp->write_seq) {
			tcp_update_metrics(sk);
			tcp_done(sk);
			goto discard;
		}
		break;
	}

	tcp_urg(sk, skb, th);
	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		/* Data after the receive side was shut down: the peer must learn it is not read. */
		if (sk->sk_shutdown & RCV_SHUTDOWN) {
			if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
			    after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt)) {
				NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONDATA);
				tcp_reset(sk);
				return 1;
			}
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_queue(sk, skb);
		queued = 1;
		break;
	}
	if (sk->sk_state != TCP_CLOSE) {
		tcp_data_snd_check(sk);
		tcp_ack_snd_check(sk);
	}
	if (!queued) {
discard:
		tcp_drop(sk, skb);
	}
	return 0;
}
EXPORT_SYMBOL(tcp_rcv_state_process);

/* ---- passive open ---- */

namespace {

void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt, struct sk_buff *skb,
		      const struct sock *sk)
{
	struct inet_request_sock *ireq = inet_rsk(req);

	req->rsk_rcv_wnd = 0;
	req->cookie_ts = 0;
	tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
	tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	tcp_rsk(req)->snt_synack = 0;
	tcp_rsk(req)->last_oow_ack_time = 0;
	tcp_rsk(req)->tfo_listener = false;
	req->mss = rx_opt->mss_clamp;
	req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
	ireq->tstamp_ok = rx_opt->tstamp_ok;
	ireq->sack_ok = rx_opt->sack_ok ? 1 : 0;
	ireq->snd_wscale = rx_opt->snd_wscale;
	ireq->wscale_ok = rx_opt->wscale_ok;
	ireq->acked = 0;
	ireq->ecn_ok = 0;
	ireq->ir_rmt_port = tcp_hdr(skb)->source;
	ireq->ir_num = __builtin_bswap16(tcp_hdr(skb)->dest);
	ireq->ir_mark = inet_request_mark(sk, skb);
}

} // namespace

namespace {

/* Cookies instead of a request, or a drop: the first time per listener, the log says which. */
bool tcp_syn_flood_action(const struct sock *sk, const struct sk_buff *skb, const char *proto)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	const char *msg = "Dropping request";
	bool want_cookie = false;
	struct net *net = sock_net(sk);

	if (net->ipv4.sysctl_tcp_syncookies) {
		msg = "Sending cookies";
		want_cookie = true;
		NET_INC_STATS(net, VARNO_MIB_TCPREQQFULLDOCOOKIES);
	} else {
		NET_INC_STATS(net, VARNO_MIB_TCPREQQFULLDROP);
	}
	if (!queue->synflood_warned && net->ipv4.sysctl_tcp_syncookies != 2 &&
	    __atomic_exchange_n(&queue->synflood_warned, 1, __ATOMIC_RELAXED) == 0)
		pr_info("TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto,
			__builtin_bswap16(tcp_hdr(skb)->dest), msg);
	return want_cookie;
}

/* The tick of the last overflow, kept in the listener's ts_recent_stamp for the cookie check. */
void tcp_synq_overflow(const struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned long last_overflow = (unsigned long)tp->rx_opt.ts_recent_stamp;
	unsigned long now = jiffies;

	if (time_after(now, last_overflow + HZ))
		tp->rx_opt.ts_recent_stamp = (long)now;
}

} // namespace

constinit int sysctl_max_syn_backlog = 256;
/* Advertised window from buffer space: space >> -scale when scale <= 0, else space - (space >> scale). */
constinit int sysctl_tcp_adv_win_scale = 1;

namespace {

/* A copy of the SYN's network and TCP headers, behind their length (none without memory). */
void tcp_reqsk_record_syn(struct request_sock *req, const struct sk_buff *skb)
{
	u32 len = (u32)(skb_transport_header(skb) - skb_network_header(skb)) + tcp_hdrlen(skb);
	auto *copy = static_cast<u32 *>(kmalloc(len + sizeof(u32), GFP_ATOMIC));

	if (!copy)
		return;
	copy[0] = len;
	memcpy(&copy[1], skb_network_header(skb), len);
	req->saved_syn = copy;
}

} // namespace

int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops, struct sock *sk,
		     struct sk_buff *skb)
{
	struct tcp_fastopen_cookie foc = { .val = {}, .len = -1, .exp = false };
	struct tcp_options_received tmp_opt;
	struct request_sock *req;
	struct sock *fastopen_sk = nullptr;
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct dst_entry *dst;
	struct flowi fl;
	/* A SYN that reopens a TIME-WAIT tuple starts above everything the old connection used. */
	u32 isn = TCP_SKB_CB(skb)->tcp_tw_isn;
	bool want_cookie = false;
	bool strict = false;

	/*
	 * Without cookies a listener whose queue counts as full still takes one
	 * request, so that a backlog of 0 stays usable.
	 */
	if ((net->ipv4.sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn &&
	    (net->ipv4.sysctl_tcp_syncookies || reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue) > 0)) {
		want_cookie = tcp_syn_flood_action(sk, skb, rsk_ops->slab_name);
		/* A family without cookies follows the rule of cookies switched off. */
		if (want_cookie && !af_ops->cookie_init_seq) {
			if (inet_csk_reqsk_queue_is_full(sk) && reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue) > 0)
				goto drop;
			want_cookie = false;
		} else if (!want_cookie) {
			goto drop;
		}
	}
	/*
	 * A full accept queue refuses new SYNs only while more than one request
	 * still waits for its first SYN-ACK: with at most one young request the
	 * SYN is answered and its final ACK is kept as acked until accept() makes room.
	 */
	if (sk_acceptq_is_full(sk) && reqsk_queue_len_young(&inet_csk(sk)->icsk_accept_queue) > 1) {
		NET_INC_STATS(net, VARNO_MIB_LISTENOVERFLOWS);
		goto drop;
	}
	req = inet_reqsk_alloc(rsk_ops, sk, !want_cookie);
	if (!req)
		goto drop;
	tcp_rsk(req)->af_specific = af_ops;
	inet_rsk(req)->ireq_opt = nullptr;
	memset(&tmp_opt, 0, sizeof(tmp_opt));
	tmp_opt.mss_clamp = af_ops->mss_clamp;
	tmp_opt.user_mss = tp->rx_opt.user_mss;
	tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
	/* A cookie can carry the options only in a timestamp. */
	if (want_cookie && !tmp_opt.saw_tstamp)
		tcp_clear_options(&tmp_opt);
	tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
	tcp_openreq_init(req, &tmp_opt, skb, sk);
	req_to_sk(req)->sk_prot = sk->sk_prot;
	req_to_sk(req)->sk_net = net;
	req_to_sk(req)->sk_family = sk->sk_family;
	req_to_sk(req)->sk_state = TCP_NEW_SYN_RECV;
	inet_rsk(req)->no_srccheck = inet_sk(sk)->transparent;
	af_ops->init_req(req, sk, skb);
	if (security_inet_conn_request(sk, skb, req))
		goto drop_and_free;
	dst = af_ops->route_req(sk, &fl, req, &strict);
	if (!dst)
		goto drop_and_free;
	/*
	 * ECE and CWR on a SYN ask for ECN, granted where the namespace or the
	 * route allows it; a SYN that is itself ECN-capable is not trusted,
	 * unless the listener's or the route's congestion control wants ECN
	 * anyway.
	 */
	if (tcp_hdr(skb)->ece && tcp_hdr(skb)->cwr) {
		const u32 ecn_ok_dst = dst_metric(dst, RTAX_FEATURES) & (RTAX_FEATURE_ECN | DST_FEATURE_ECN_CA);
		const bool not_ect = (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) == INET_ECN_NOT_ECT;

		if ((not_ect && (net->ipv4.sysctl_tcp_ecn || ecn_ok_dst)) || tcp_ca_needs_ecn(sk) ||
		    (ecn_ok_dst & DST_FEATURE_ECN_CA))
			inet_rsk(req)->ecn_ok = 1;
	}
	if (!want_cookie && !isn) {
		/*
		 * A recycling host refuses SYNs older than what the peer last sent;
		 * a SYN that came along a source route is not measured against it.
		 */
		if (tcp_death_row.sysctl_tw_recycle && strict && !tcp_peer_is_proven(req, dst, true, tmp_opt.saw_tstamp)) {
			NET_INC_STATS(net, VARNO_MIB_PAWSPASSIVEREJECTED);
			goto drop_and_release;
		}
		/* The last quarter of the backlog is kept for peers known to be alive. */
		if (!net->ipv4.sysctl_tcp_syncookies &&
		    sysctl_max_syn_backlog - reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue) < (sysctl_max_syn_backlog >> 2) &&
		    !tcp_peer_is_proven(req, dst, false, tmp_opt.saw_tstamp)) {
			if (sk->sk_family == AF_INET)
				printk_ratelimited(KERN_DEBUG "TCP: drop open request from %pI4/%u\n",
						   &inet_rsk(req)->ir_rmt_addr, __builtin_bswap16(tcp_hdr(skb)->source));
			else
				printk_ratelimited(KERN_DEBUG "TCP: drop open request from %pI6/%u\n",
						   &inet_rsk(req)->ir_v6_rmt_addr, __builtin_bswap16(tcp_hdr(skb)->source));
			goto drop_and_release;
		}
		isn = af_ops->init_seq(skb);
	}
	tcp_openreq_init_rwin(req, sk, dst);
	if (want_cookie) {
		tcp_synq_overflow(sk);
		NET_INC_STATS(net, VARNO_MIB_SYNCOOKIESSENT);
		isn = af_ops->cookie_init_seq(skb, &req->mss);
		req->cookie_ts = tmp_opt.tstamp_ok;
		if (!tmp_opt.tstamp_ok)
			inet_rsk(req)->ecn_ok = 0;
	}
	tcp_rsk(req)->snt_isn = isn;
	tcp_rsk(req)->txhash = net_tx_rndhash();
	if (want_cookie) {
		/* The cookie is the state: nothing is kept. */
		af_ops->send_synack(sk, dst, &fl, req, &foc, TCP_SYNACK_COOKIE);
		reqsk_free(req);
		return 0;
	}
	if (tp->save_syn)
		tcp_reqsk_record_syn(req, skb);
	fastopen_sk = tcp_try_fastopen(sk, skb, req, &foc, dst);
	if (fastopen_sk) {
		/* The child answers: its data may already be read while the handshake runs. */
		af_ops->send_synack(fastopen_sk, dst, &fl, req, &foc, TCP_SYNACK_FASTOPEN);
		tcp_rsk(req)->snt_synack = jiffies;
		/* A listener closing meanwhile forgets the child there. */
		inet_csk_reqsk_queue_add(sk, req, fastopen_sk);
		sk->sk_data_ready(sk);
		bh_unlock_sock(fastopen_sk);
		sock_put(fastopen_sk);
		reqsk_put(req);
		return 0;
	}
	tcp_rsk(req)->tfo_listener = false;
	inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
	af_ops->send_synack(sk, dst, &fl, req, &foc, TCP_SYNACK_NORMAL);
	tcp_rsk(req)->snt_synack = jiffies;
	reqsk_put(req);
	return 0;

drop_and_release:
	dst_release(dst);
drop_and_free:
	/* Never hashed: its count is 0; free it directly. */
	reqsk_free(req);
drop:
	tcp_listendrop(sk);
	return 0;
}
EXPORT_SYMBOL(tcp_conn_request);
