/*
 * TCP output: building a segment's header and options, choosing the
 * receive window to offer, sending queued data within the congestion and
 * receive windows (with Nagle's rule), retransmissions, probes, and the
 * control segments (SYN, SYN-ACK, FIN, reset and acknowledgements).
 *
 * Segments are linear buffers: data is copied into the head of a buffer of
 * at most TCP_SEG_LINEAR_MAX bytes, so the sending size is the smaller of
 * that and the MSS.
 */
#include <varno/tcp.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/export.h>
#include <net/ip.h>
#include <net/route.h>

namespace {

constexpr unsigned int TCP_SEG_LINEAR_MAX = SKB_WITH_OVERHEAD(8192) - MAX_TCP_HEADER;

/* Options a segment carries, computed before its header is written. */
struct tcp_out_options {
	u16 options;
	u8 ws;
	u8 num_sack_blocks;
	u16 mss;
	u32 tsval, tsecr;
};

#define OPTION_SACK_ADVERTISE	(1 << 0)
#define OPTION_TS		(1 << 1)
#define OPTION_MSS		(1 << 2)
#define OPTION_WSCALE		(1 << 3)

/* The order keeps every option on its natural alignment with as few NOPs as possible. */
void tcp_options_write(__be32 *ptr, const struct tcp_sock *tp, const struct tcp_out_options *opts)
{
	u16 options = opts->options;

	if (options & OPTION_MSS)
		*ptr++ = __builtin_bswap32((TCPOPT_MSS << 24) | (TCPOLEN_MSS << 16) | opts->mss);
	if (options & OPTION_TS) {
		if (options & OPTION_SACK_ADVERTISE)
			*ptr++ = __builtin_bswap32((TCPOPT_SACK_PERM << 24) | (TCPOLEN_SACK_PERM << 16) |
						   (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
		else
			*ptr++ = __builtin_bswap32(TCP_TSTAMP_ALIGNED_WORD);
		*ptr++ = __builtin_bswap32(opts->tsval);
		*ptr++ = __builtin_bswap32(opts->tsecr);
	}
	if ((options & OPTION_SACK_ADVERTISE) && !(options & OPTION_TS))
		*ptr++ = __builtin_bswap32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) |
					   TCPOLEN_SACK_PERM);
	if (options & OPTION_WSCALE)
		*ptr++ = __builtin_bswap32((TCPOPT_NOP << 24) | (TCPOPT_WINDOW << 16) | (TCPOLEN_WINDOW << 8) |
					   opts->ws);
	if (unlikely(opts->num_sack_blocks)) {
		const struct tcp_sack_block *sp = tp->rx_opt.dsack ? tp->duplicate_sack : tp->selective_acks;

		*ptr++ = __builtin_bswap32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) |
					   (TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
		for (unsigned int i = 0; i < opts->num_sack_blocks; i++) {
			/* The D-SACK block comes first, then the blocks of the out-of-order queue. */
			const struct tcp_sack_block *b = (tp->rx_opt.dsack && i > 0) ? &tp->selective_acks[i - 1] : &sp[i];

			*ptr++ = __builtin_bswap32(b->start_seq);
			*ptr++ = __builtin_bswap32(b->end_seq);
		}
	}
}

u16 tcp_advertise_mss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst = __sk_dst_get_raw(sk);
	int mss = tp->advmss;

	if (dst) {
		int metric = (int)dst_mtu(dst) - (int)inet_csk(sk)->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);

		if (metric < mss) {
			mss = metric;
			tp->advmss = (u16)mss;
		}
	}
	return (u16)mss;
}

unsigned int tcp_syn_options(struct sock *sk, struct tcp_out_options *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);

	opts->mss = tcp_advertise_mss(sk);
	opts->options = OPTION_MSS;
	unsigned int size = TCPOLEN_MSS;

	if (likely(sysctl_tcp_timestamps)) {
		opts->options |= OPTION_TS;
		opts->tsval = tcp_time_stamp() + tp->tsoffset;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	if (likely(sysctl_tcp_window_scaling)) {
		opts->ws = tp->rx_opt.rcv_wscale;
		opts->options |= OPTION_WSCALE;
		size += TCPOLEN_WSCALE_ALIGNED;
	}
	if (likely(sysctl_tcp_sack)) {
		opts->options |= OPTION_SACK_ADVERTISE;
		if (!(opts->options & OPTION_TS))
			size += TCPOLEN_SACKPERM_ALIGNED;
	}
	return size;
}

unsigned int tcp_synack_options(struct request_sock *req, unsigned int mss, struct tcp_out_options *opts)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	unsigned int size = TCPOLEN_MSS;

	opts->mss = (u16)mss;
	opts->options = OPTION_MSS;
	if (likely(ireq->wscale_ok)) {
		opts->ws = ireq->rcv_wscale;
		opts->options |= OPTION_WSCALE;
		size += TCPOLEN_WSCALE_ALIGNED;
	}
	if (likely(ireq->tstamp_ok)) {
		opts->options |= OPTION_TS;
		/* A cookie's timestamp carries the options no request remembers. */
		opts->tsval = req->cookie_ts ? cookie_init_timestamp(req) : tcp_time_stamp();
		opts->tsecr = req->ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	if (likely(ireq->sack_ok)) {
		opts->options |= OPTION_SACK_ADVERTISE;
		if (unlikely(!ireq->tstamp_ok))
			size += TCPOLEN_SACKPERM_ALIGNED;
	}
	return size;
}

/* The options of a segment of a synchronised connection: the timestamp and any SACK blocks. */
unsigned int tcp_established_options(struct sock *sk, struct tcp_out_options *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int size = 0;

	opts->options = 0;
	if (likely(tp->rx_opt.tstamp_ok)) {
		opts->options |= OPTION_TS;
		opts->tsval = tcp_time_stamp() + tp->tsoffset;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;

	if (unlikely(eff_sacks)) {
		const unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
		unsigned int room = (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;

		opts->num_sack_blocks = (u8)(eff_sacks < room ? eff_sacks : room);
		size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
	}
	return size;
}

/* An ACK went out: the delayed ACK it replaces is no longer due. */
void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ack.quick) {
		if (pkts >= icsk->icsk_ack.quick)
			icsk->icsk_ack.quick = 0;
		else
			icsk->icsk_ack.quick = (u8)(icsk->icsk_ack.quick - pkts);
	}
	inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
}

/* Interactive mode: data sent soon after data was received turns the next ACK into a piggy-back. */
void tcp_event_data_sent(struct tcp_sock *tp, struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 now = tcp_time_stamp();

	tp->lsndtime = now;
	if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato)
		icsk->icsk_ack.pingpong = 1;
}

} // namespace

/* The sequence number a segment without data may carry: snd_nxt unless the window shrank below it. */
static u32 tcp_acceptable_seq(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!before(tp->snd_una + tp->snd_wnd, tp->snd_nxt))
		return tp->snd_nxt;
	return tp->snd_una + tp->snd_wnd;
}

u32 tcp_default_init_rwnd(u32 mss)
{
	/* Twenty segments, no more than 20 x 1460 bytes when segments are larger (2 at least). */
	u32 init_rwnd = 20;

	if (mss > 1460) {
		init_rwnd = 29200 / mss;
		if (init_rwnd < 2)
			init_rwnd = 2;
	}
	return init_rwnd;
}

void tcp_select_initial_window(int __space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale, u32 init_rcv_wnd)
{
	unsigned int space = (unsigned int)(__space < 0 ? 0 : __space);

	if (*window_clamp == 0)
		*window_clamp = (65535U << 14);
	space = space < *window_clamp ? space : *window_clamp;
	if (space > mss)
		space = (space / mss) * mss;
	*rcv_wnd = space;
	*rcv_wscale = 0;
	if (wscale_ok) {
		u32 lim = (u32)sysctl_tcp_rmem[2] > sysctl_rmem_max ? (u32)sysctl_tcp_rmem[2] : sysctl_rmem_max;

		space = lim > space ? lim : space;
		if (space > *window_clamp)
			space = *window_clamp;
		while (space > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
			space >>= 1;
			(*rcv_wscale)++;
		}
	}
	if (mss > (1U << *rcv_wscale)) {
		if (!init_rcv_wnd)
			init_rcv_wnd = tcp_default_init_rwnd(mss);
		if (*rcv_wnd > init_rcv_wnd * mss)
			*rcv_wnd = init_rcv_wnd * mss;
	}
	u32 cap = 65535U << *rcv_wscale;

	if (*window_clamp > cap)
		*window_clamp = cap;
}
EXPORT_SYMBOL(tcp_select_initial_window);

/* The window the free receive space allows now, before scaling. */
u32 __tcp_select_window(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int mss = icsk->icsk_ack.rcv_mss;
	int free_space = tcp_space(sk);
	int allowed_space = tcp_full_space(sk);
	int full_space = allowed_space < (int)tp->window_clamp ? allowed_space : (int)tp->window_clamp;
	int window;

	if (unlikely(mss > full_space)) {
		mss = full_space;
		if (mss <= 0)
			return 0;
	}
	if (free_space < full_space / 2) {
		icsk->icsk_ack.quick = 0;
		if (tcp_memory_pressure)
			tp->rcv_ssthresh = tp->rcv_ssthresh < 4U * tp->advmss ? tp->rcv_ssthresh : 4U * tp->advmss;
		/* Silly-window avoidance: offer nothing rather than less than a segment. */
		if (free_space < mss)
			return 0;
	}
	if (free_space > (int)tp->rcv_ssthresh)
		free_space = (int)tp->rcv_ssthresh;
	window = (int)tp->rcv_wnd;
	if (tp->rx_opt.rcv_wscale) {
		window = free_space;
		/* Round down: the peer sees only multiples of the scale. */
		if (((window >> tp->rx_opt.rcv_wscale) << tp->rx_opt.rcv_wscale) != window)
			window = ((window >> tp->rx_opt.rcv_wscale) + 1) << tp->rx_opt.rcv_wscale;
		if (window > free_space)
			window = (free_space >> tp->rx_opt.rcv_wscale) << tp->rx_opt.rcv_wscale;
	} else {
		if (window <= free_space - mss || window > free_space)
			window = (free_space / mss) * mss;
		else if (mss == full_space && free_space > window + (full_space >> 1))
			window = free_space;
	}
	return (u32)(window < 0 ? 0 : window);
}

u16 tcp_select_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 cur_win = tcp_receive_window(tp);
	u32 new_win = __tcp_select_window(sk);

	/* Never shrink an offer already made: the peer may have sent into it. */
	if (new_win < cur_win) {
		u32 unit = 1U << tp->rx_opt.rcv_wscale;

		new_win = (cur_win + unit - 1) & ~(unit - 1);
	}
	tp->rcv_wnd = new_win;
	tp->rcv_wup = tp->rcv_nxt;
	if (!tp->rx_opt.rcv_wscale)
		new_win = new_win < 65535U ? new_win : 65535U;
	else
		new_win = (new_win >> tp->rx_opt.rcv_wscale) < 65535U ? new_win : (65535U << tp->rx_opt.rcv_wscale);
	new_win >>= tp->rx_opt.rcv_wscale;
	if (new_win == 0)
		tp->pred_flags = 0;
	return (u16)new_win;
}

int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb;
	struct tcp_out_options opts;
	unsigned int tcp_options_size, tcp_header_size;
	struct tcphdr *th;
	int err;

	if (clone_it) {
		TCP_SKB_CB(skb)->when = tcp_time_stamp();
		/* A clone still in flight shares our header room: the new copy gets its own. */
		if (unlikely(skb_cloned(skb)))
			skb = pskb_copy(skb, gfp_mask);
		else
			skb = skb_clone(skb, gfp_mask);
		if (unlikely(!skb))
			return -ENOBUFS;
	}
	tcb = TCP_SKB_CB(skb);
	memset(&opts, 0, sizeof(opts));
	if (unlikely(tcb->tcp_flags & TCPHDR_SYN))
		tcp_options_size = tcp_syn_options(sk, &opts);
	else
		tcp_options_size = tcp_established_options(sk, &opts);
	/*
	 * A segment built before SACK blocks were due has no room for them
	 * within the path's MTU (buffers are never split): blocks that do not
	 * fit stay out of this one; the next ACK carries them.
	 */
	if (unlikely(opts.num_sack_blocks) && skb->len) {
		const unsigned int limit = tp->mss_cache + tp->tcp_header_len - sizeof(struct tcphdr);

		while (opts.num_sack_blocks && skb->len + tcp_options_size > limit) {
			opts.num_sack_blocks--;
			tcp_options_size -= TCPOLEN_SACK_PERBLOCK;
			if (!opts.num_sack_blocks)
				tcp_options_size -= TCPOLEN_SACK_BASE_ALIGNED;
		}
	}
	tcp_header_size = tcp_options_size + sizeof(struct tcphdr);

	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);

	th = reinterpret_cast<struct tcphdr *>(skb->data);
	th->source = inet->inet_sport;
	th->dest = inet->inet_dport;
	th->seq = __builtin_bswap32(tcb->seq);
	th->ack_seq = __builtin_bswap32(tp->rcv_nxt);
	*reinterpret_cast<__be16 *>(reinterpret_cast<u8 *>(th) + 12) =
		__builtin_bswap16((u16)(((tcp_header_size >> 2) << 12) | tcb->tcp_flags));
	th->check = 0;
	th->urg_ptr = 0;
	if (unlikely(tcb->tcp_flags & TCPHDR_SYN)) {
		/* The window of a SYN is never scaled. */
		th->window = __builtin_bswap16((u16)(tp->rcv_wnd < 65535U ? tp->rcv_wnd : 65535U));
	} else {
		th->window = __builtin_bswap16(tcp_select_window(sk));
	}
	tcp_options_write(reinterpret_cast<__be32 *>(th + 1), tp, &opts);
	icsk->icsk_af_ops->send_check(sk, skb);

	if (likely(tcb->tcp_flags & TCPHDR_ACK)) {
		tcp_event_ack_sent(sk, tcp_skb_pcount(skb));
		/* A D-SACK block is reported once. */
		if (opts.num_sack_blocks && tp->rx_opt.dsack)
			tp->rx_opt.dsack = 0;
	}
	if (skb->len != tcp_header_size) {
		/* Sending resumes after a pause: the congestion module may discount the idle time. */
		if (!tcp_packets_in_flight(tp))
			tcp_ca_event(sk, CA_EVENT_TX_START);
		tcp_event_data_sent(tp, sk);
		tp->data_segs_out++;
	}
	/* Retransmissions are counted as such, not as new segments. */
	if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);
	tp->segs_out++;
	memset(skb->cb, 0, sizeof(struct inet_skb_parm));
	err = icsk->icsk_af_ops->queue_xmit(sk, skb, &inet->cork.fl);
	if (likely(err <= 0))
		return err;
	return 0;
}
EXPORT_SYMBOL(tcp_transmit_skb);

/* ---- the write queue ---- */

void tcp_skb_entail(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	tcb->seq = tcb->end_seq = tp->write_seq;
	tcb->tcp_flags = TCPHDR_ACK;
	tcb->sacked = 0;
	__skb_queue_tail(&sk->sk_write_queue, skb);
	sk->sk_wmem_queued += (int)skb->truesize;
	sk_mem_charge(sk, (int)skb->truesize);
	if (!sk->sk_send_head)
		sk->sk_send_head = skb;
}

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);

	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = __sk_dst_get_raw(sk);

		if (dst && dst_mtu(dst) != (unsigned int)pmtu)
			mss_now -= icsk->icsk_af_ops->net_frag_header_len;
	}
	if (mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	mss_now -= icsk->icsk_ext_hdr_len;
	/* The options every segment carries (the timestamp) are not payload. */
	mss_now -= (int)tp->tcp_header_len - (int)sizeof(struct tcphdr);
	if (mss_now < 48)
		mss_now = 48;
	return mss_now;
}
EXPORT_SYMBOL(tcp_mtu_to_mss);

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);

	return mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
}
EXPORT_SYMBOL(tcp_mss_to_mtu);

/* The largest segment that keeps at least half the largest window the peer offered. */
static int tcp_bound_to_half_wnd(struct tcp_sock *tp, int pktsize)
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

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);

	mss_now = tcp_bound_to_half_wnd(tp, mss_now);
	icsk->icsk_pmtu_cookie = pmtu;
	tp->mss_cache = (u32)mss_now;
	return (unsigned int)mss_now;
}
EXPORT_SYMBOL(tcp_sync_mss);

unsigned int tcp_current_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = __sk_dst_get_raw(sk);
	u32 mss_now = tp->mss_cache;

	if (dst) {
		u32 mtu = dst_mtu(dst);

		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	/* Options beyond what mss_cache allows for (SACK blocks) come off here. */
	struct tcp_out_options opts;

	memset(&opts, 0, sizeof(opts));
	u32 header_len = tcp_established_options(sk, &opts) + sizeof(struct tcphdr);

	if (header_len != tp->tcp_header_len)
		mss_now -= (u32)((int)header_len - (int)tp->tcp_header_len);
	return mss_now < TCP_SEG_LINEAR_MAX ? mss_now : TCP_SEG_LINEAR_MAX;
}
EXPORT_SYMBOL(tcp_current_mss);

namespace {

/* Nagle: a segment smaller than a full one waits while data is in flight, unless pushed or FIN. */
bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		return true;
	if (skb->len >= cur_mss)
		return true;
	if (nonagle & TCP_NAGLE_CORK)
		return false;
	if (nonagle & TCP_NAGLE_OFF)
		return true;
	/* Wait only while a small segment of ours is still unacknowledged. */
	return !(tp->packets_out && after(tp->snd_sml, tp->snd_una));
}

bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	if (skb->len > 0 && (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
		end_seq--;
	return !after(end_seq, tp->snd_una + tp->snd_wnd);
}

unsigned int tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	/* A lone FIN is never held back by the congestion window. */
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && skb->len == 0)
		return 1;
	u32 in_flight = tcp_packets_in_flight(tp);

	return in_flight < tp->snd_cwnd ? tp->snd_cwnd - in_flight : 0;
}

void tcp_rearm_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->packets_out)
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
	else
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int prior_packets = tp->packets_out;

	tcp_advance_send_head(sk, skb);
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	tp->packets_out += tcp_skb_pcount(skb);
	if (tp->packets_out > tp->max_packets_out)
		tp->max_packets_out = tp->packets_out;
	if (!prior_packets)
		tcp_rearm_rto(sk);
	NET_ADD_STATS(sock_net(sk), VARNO_MIB_TCPORIGDATASENT, tcp_skb_pcount(skb));
}

} // namespace


/* The zero-window probe runs while data waits and nothing is in flight to bring a window update. */
void tcp_check_probe_timer(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!tp->packets_out && !icsk->icsk_pending)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk_rto_backoff(icsk, TCP_RTO_MAX),
					  TCP_RTO_MAX);
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	unsigned int sent_pkts = 0;

	while ((skb = tcp_send_head(sk)) != nullptr) {
		if (!tcp_cwnd_test(tp, skb))
			break;
		if (unlikely(!tcp_snd_wnd_test(tp, skb)))
			break;
		if (unlikely(!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
			break;
		if (unlikely(tcp_transmit_skb(sk, skb, 1, gfp)))
			break;
		if (skb->len < mss_now)
			tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
		tcp_event_new_data_sent(sk, skb);
		sent_pkts++;
		if (push_one)
			break;
	}
	if (likely(sent_pkts)) {
		tp->snd_cwnd_used = tcp_packets_in_flight(tp);
		return false;
	}
	return !tp->packets_out && tcp_send_head(sk);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	if (unlikely(sk->sk_state == TCP_CLOSE))
		return;
	if (tcp_write_xmit(sk, cur_mss, nonagle, 0, GFP_ATOMIC))
		tcp_check_probe_timer(sk);
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	if (tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, GFP_KERNEL))
		tcp_check_probe_timer(sk);
}

/* ---- retransmission ---- */

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int err;

	/* Data the peer already has at the front is trimmed (only whole segments here). */
	if (before(TCP_SKB_CB(skb)->end_seq, tp->snd_una) || TCP_SKB_CB(skb)->end_seq == tp->snd_una)
		return -EINVAL;
	if (atomic_read(&sk->sk_wmem_alloc) > (int)(sk->sk_sndbuf + (sk->sk_sndbuf >> 2) + skb->truesize))
		return -EAGAIN;
	err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
	if (!err) {
		TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSYNRETRANS);
		tp->total_retrans++;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)) {
			TCP_SKB_CB(skb)->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
			tp->retrans_out++;
		}
		if (!tp->retrans_stamp)
			tp->retrans_stamp = tcp_time_stamp();
		tp->undo_retrans++;
	}
	return err;
}
EXPORT_SYMBOL(tcp_retransmit_skb);

/* Resend segments marked lost, as the congestion window allows. */
void tcp_xmit_retransmit_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	if (!tp->packets_out)
		return;
	skb_queue_walk(&sk->sk_write_queue, skb) {
		if (skb == tcp_send_head(sk))
			break;
		if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
			break;
		u8 sacked = TCP_SKB_CB(skb)->sacked;

		if (!(sacked & TCPCB_LOST) || (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS)))
			continue;
		if (tcp_retransmit_skb(sk, skb))
			break;
		NET_INC_STATS(sock_net(sk), inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? VARNO_MIB_TCPSLOWSTARTRETRANS
										      : VARNO_MIB_TCPFASTRETRANS);
		if (skb == tcp_write_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	}
}

/* ---- control segments ---- */

namespace {

struct sk_buff *tcp_alloc_ctl_skb(struct sock *sk, gfp_t gfp)
{
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, gfp);

	if (skb) {
		skb_reserve(skb, MAX_TCP_HEADER);
		memset(skb->cb, 0, sizeof(skb->cb));
		(void)sk;
	}
	return skb;
}

void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
	skb->ip_summed = CHECKSUM_NONE;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	TCP_SKB_CB(skb)->sacked = 0;
	TCP_SKB_CB(skb)->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->end_seq = seq;
}

} // namespace

void tcp_send_ack(struct sock *sk)
{
	struct sk_buff *buff;

	if (sk->sk_state == TCP_CLOSE)
		return;
	buff = tcp_alloc_ctl_skb(sk, GFP_ATOMIC | __GFP_NOWARN);
	if (unlikely(!buff)) {
		/* No memory: try again from the delayed-ACK timer. */
		inet_csk_schedule_ack(sk);
		inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}
	tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
	tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL_GPL(tcp_send_ack);

void tcp_send_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int ato = (int)icsk->icsk_ack.ato;
	unsigned long timeout;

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
	sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

void tcp_send_fin(struct sock *sk)
{
	struct sk_buff *skb, *tskb = tcp_write_queue_tail(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	/* Data not yet sent carries the FIN itself. */
	if (tskb && tcp_send_head(sk)) {
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		tp->write_seq++;
	} else {
		skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
		if (unlikely(!skb))
			return;
		skb_reserve(skb, MAX_TCP_HEADER);
		sk_forced_mem_schedule(sk, (int)skb->truesize);
		tcp_skb_entail(sk, skb);
		tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
		tp->write_seq++;
	}
	__tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	struct sk_buff *skb = tcp_alloc_ctl_skb(sk, priority);

	if (!skb) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTFAILED);
		return;
	}
	tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
	tcp_transmit_skb(sk, skb, 0, priority);
}

/* A full socket's SYN-ACK (simultaneous open): its queued SYN, now also acknowledging the peer's. */
int tcp_send_synack(struct sock *sk)
{
	struct sk_buff *skb = tcp_write_queue_head(sk);

	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
		pr_err("%s: wrong queue state\n", __func__);
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			/* A copy may still be in flight with the old flags: queue a fresh one in its place. */
			struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);

			if (!nskb)
				return -ENOMEM;
			__skb_unlink(skb, &sk->sk_write_queue);
			__skb_queue_head(&sk->sk_write_queue, nskb);
			sk_wmem_free_skb(sk, skb);
			sk->sk_wmem_queued += (int)nskb->truesize;
			sk_mem_charge(sk, (int)nskb->truesize);
			skb = nskb;
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
	}
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

struct sk_buff *tcp_make_synack(const struct sock *sk, struct dst_entry *dst, struct request_sock *req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_out_options opts;
	unsigned int tcp_header_size;
	struct sk_buff *skb;
	struct tcphdr *th;
	int mss;

	skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
	if (unlikely(!skb)) {
		dst_release(dst);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_dst_set(skb, dst);
	mss = (int)dst_mtu(dst) - (int)inet_csk(sk)->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	memset(&opts, 0, sizeof(opts));
	tcp_header_size = tcp_synack_options(req, (unsigned int)mss, &opts) + sizeof(*th);
	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	th = tcp_hdr(skb);
	memset(th, 0, sizeof(*th));
	th->syn = 1;
	th->ack = 1;
	th->source = __builtin_bswap16(ireq->ir_num);
	th->dest = ireq->ir_rmt_port;
	th->seq = __builtin_bswap32(tcp_rsk(req)->snt_isn);
	th->ack_seq = __builtin_bswap32(tcp_rsk(req)->rcv_nxt);
	/* The window of a SYN-ACK is never scaled. */
	th->window = __builtin_bswap16((u16)(req->rsk_rcv_wnd < 65535U ? req->rsk_rcv_wnd : 65535U));
	tcp_options_write(reinterpret_cast<__be32 *>(th + 1), tp, &opts);
	th->doff = (u16)(tcp_header_size >> 2);
	skb->ip_summed = CHECKSUM_NONE;
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);
	return skb;
}
EXPORT_SYMBOL(tcp_make_synack);

namespace {

/* Every connection parameter that does not depend on the peer's SYN. */
void tcp_connect_init(struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get_raw(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u8 rcv_wscale;

	tp->tcp_header_len = sizeof(struct tcphdr);
	if (sysctl_tcp_timestamps)
		tp->tcp_header_len += TCPOLEN_TSTAMP_ALIGNED;
	if (tp->rx_opt.user_mss)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tp->max_window = 0;
	tcp_sync_mss(sk, dst_mtu(dst));
	if (!tp->window_clamp)
		tp->window_clamp = 0;
	tp->advmss = (u16)(dst_mtu(dst) - inet_csk(sk)->icsk_af_ops->net_header_len - sizeof(struct tcphdr));
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
		tp->advmss = tp->rx_opt.user_mss;
	tcp_initialize_rcv_mss(sk);
	if (sk->sk_userlocks & SOCK_RCVBUF_LOCK && (tp->window_clamp > (u32)tcp_full_space(sk) || !tp->window_clamp))
		tp->window_clamp = (u32)tcp_full_space(sk);
	tcp_select_initial_window(tcp_full_space(sk), tp->advmss, &tp->rcv_wnd, &tp->window_clamp,
				  sysctl_tcp_window_scaling, &rcv_wscale, 0);
	tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
	/* What the peer agrees to is learnt from its SYN-ACK. */
	tcp_clear_options(&tp->rx_opt);
	tp->rcv_ssthresh = tp->rcv_wnd;
	sk->sk_err = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->snd_wnd = 0;
	tp->snd_una = tp->write_seq;
	tp->snd_sml = tp->write_seq;
	tp->snd_up = tp->write_seq;
	tp->snd_nxt = tp->write_seq;
	tp->rcv_nxt = 0;
	tp->rcv_wup = 0;
	tp->copied_seq = 0;
	inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
	tp->retrans_stamp = 0;
}

} // namespace

int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff;
	int err;

	tcp_connect_init(sk);
	buff = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
	if (unlikely(!buff))
		return -ENOBUFS;
	skb_reserve(buff, MAX_TCP_HEADER);
	sk_forced_mem_schedule(sk, (int)buff->truesize);
	tcp_skb_entail(sk, buff);
	tcp_init_nondata_skb(buff, tp->write_seq, TCPHDR_SYN);
	tp->write_seq = TCP_SKB_CB(buff)->end_seq;
	tp->retrans_stamp = tcp_time_stamp();
	err = tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
	if (err == -ECONNREFUSED)
		return err;
	/* The SYN counts as sent even if the device refused it: the timer resends. */
	tcp_event_new_data_sent(sk, buff);
	tp->pushed_seq = tp->write_seq;
	TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	return 0;
}
EXPORT_SYMBOL(tcp_connect);

/* ---- probes ---- */

namespace {

/* A segment the peer must answer with an ACK: one byte below snd_una, outside the window. */
int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_alloc_ctl_skb(sk, GFP_ATOMIC | __GFP_NOWARN);

	if (!skb)
		return -1;
	tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
	return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

} // namespace

int tcp_write_wakeup(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	if (sk->sk_state == TCP_CLOSE)
		return -1;
	skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seq, tp->snd_una + tp->snd_wnd) &&
	    !after(TCP_SKB_CB(skb)->end_seq, tp->snd_una + tp->snd_wnd)) {
		/* The window opened far enough for the whole head segment: send it. */
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
		int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);

		if (!err)
			tcp_event_new_data_sent(sk, skb);
		return err;
	}
	return tcp_xmit_probe_skb(sk, 0);
}

void tcp_send_probe0(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int err = tcp_write_wakeup(sk);

	if (tp->packets_out || !tcp_send_head(sk)) {
		/* Data is in flight again, or nothing waits: the probe timer is not needed. */
		icsk->icsk_probes_out = 0;
		icsk->icsk_backoff = 0;
		return;
	}
	unsigned long probe_max = TCP_RTO_MAX;

	if (err <= 0) {
		if (icsk->icsk_backoff < 15)
			icsk->icsk_backoff++;
		icsk->icsk_probes_out++;
	} else {
		/* Local congestion: try again soon without backing off. */
		probe_max = TCP_RESOURCE_PROBE_INTERVAL;
	}
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk_rto_backoff(icsk, probe_max), TCP_RTO_MAX);
}

int tcp_rtx_synack(const struct sock *sk, struct request_sock *req)
{
	const struct tcp_request_sock_ops *af_ops = tcp_rsk(req)->af_specific;
	struct flowi fl;
	int res = tcp_rsk_send_synack(af_ops, sk, nullptr, &fl, req);

	if (!res) {
		TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSYNRETRANS);
		tcp_sk(const_cast<struct sock *>(sk))->total_retrans++;
	}
	return res;
}
EXPORT_SYMBOL(tcp_rtx_synack);

/*
 * The owner lets go of the socket (called under its spinlock, bottom halves
 * off): run the timer work that found the socket owned meanwhile. Each
 * deferred bit holds a reference taken by the timer that set it.
 */
void tcp_release_cb(struct sock *sk)
{
	unsigned long flags = __atomic_exchange_n(&tcp_sk(sk)->tsq_flags, 0UL, __ATOMIC_ACQ_REL);

	if (!flags)
		return;
	if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
		tcp_write_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
		tcp_delack_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
		inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
		__sock_put(sk);
	}
}
EXPORT_SYMBOL(tcp_release_cb);
