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
#include <varno/module.h>
#include <varno/ipv6.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/export.h>
#include <net/ip.h>
#include <net/route.h>
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <varno/bitops.h>
#include <varno/init.h>
#include <varno/net_utils.h>
#include "tcp_rate_internal.h"
#include "tcp_internal.h"
#include "route_internal.h"
#include "tcp_options_internal.h"
#include "ip_output_internal.h"
#include "tcp_wfree_inline.h"
#include "../core/skbuff_clone_inline.h"

namespace {

/* Room a Fast Open cookie takes, in whole words. */
unsigned int tcp_fastopen_option_size(const struct tcp_fastopen_cookie *foc)
{
	unsigned int need = (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE) + (unsigned int)foc->len;

	return (need + 3) & ~3U;
}

/* The order keeps every option on its natural alignment with as few NOPs as possible. */
__always_inline void tcp_options_write(__be32 *ptr, const struct tcp_sock *tp, struct tcp_out_options *opts)
{
	u16 options = opts->options;

	/* An established connection's usual segment: the timestamp alone. */
	if (likely(options == OPTION_TS) && !opts->num_sack_blocks) {
		ptr[0] = __builtin_bswap32(TCP_TSTAMP_ALIGNED_WORD);
		ptr[1] = __builtin_bswap32(opts->tsval);
		ptr[2] = __builtin_bswap32(opts->tsecr);
		return;
	}
	if (unlikely(options & OPTION_MD5)) {
		*ptr++ = __builtin_bswap32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
		/* The digest is computed over the finished segment. */
		opts->hash_location = reinterpret_cast<u8 *>(ptr);
		ptr += 4;
	}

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
	if (unlikely(options & OPTION_FAST_OPEN_COOKIE)) {
		const struct tcp_fastopen_cookie *foc = opts->fastopen_cookie;
		u8 *p = reinterpret_cast<u8 *>(ptr);
		u32 len;

		if (foc->exp) {
			len = TCPOLEN_EXP_FASTOPEN_BASE + (u32)foc->len;
			*ptr = __builtin_bswap32((TCPOPT_EXP << 24) | (len << 16) | TCPOPT_FASTOPEN_MAGIC);
			p += TCPOLEN_EXP_FASTOPEN_BASE;
		} else {
			len = TCPOLEN_FASTOPEN_BASE + (u32)foc->len;
			*p++ = TCPOPT_FASTOPEN;
			*p++ = (u8)len;
		}
		memcpy(p, foc->val, (size_t)foc->len);
		if ((len & 3) == 2) {
			p[foc->len] = TCPOPT_NOP;
			p[foc->len + 1] = TCPOPT_NOP;
		}
		ptr += (len + 3) >> 2;
	}
}

} // namespace

/* The MSS the route advertises: its metric or its family's default, else its MTU less the headers. */
unsigned int tcp_route_advmss(const struct sock *sk, const struct dst_entry *dst)
{
	unsigned int advmss = dst_metric_advmss(dst);

	if (!advmss)
		advmss = dst_mtu(dst) - inet_csk(sk)->icsk_af_ops->net_header_len - sizeof(struct tcphdr);
	return advmss;
}

namespace {

u16 tcp_advertise_mss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst = __sk_dst_get_raw(sk);
	int mss = tp->advmss;

	if (dst) {
		int metric = (int)tcp_route_advmss(sk, dst);

		if (metric < mss) {
			mss = metric;
			tp->advmss = (u16)mss;
		}
	}
	return (u16)mss;
}

/* The options of a connection's SYN; like an established segment's, the timestamp's value is the builder's. */
unsigned int tcp_syn_options(struct sock *sk, struct tcp_out_options *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const bool md5 = tcp_sk_md5_key(sk) != nullptr;

	opts->mss = tcp_advertise_mss(sk);
	opts->options = OPTION_MSS;
	unsigned int size = TCPOLEN_MSS;

	if (unlikely(md5)) {
		opts->options |= OPTION_MD5;
		size += TCPOLEN_MD5SIG_ALIGNED;
	}
	/* A signature and a timestamp leave too little room for the rest of a SYN's options. */
	if (likely(sysctl_tcp_timestamps && !md5)) {
		opts->options |= OPTION_TS;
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
	if (tp->fastopen_req && tp->fastopen_req->cookie.len >= 0) {
		const struct tcp_fastopen_cookie *foc = &tp->fastopen_req->cookie;
		unsigned int need = tcp_fastopen_option_size(foc);

		if (MAX_TCP_OPTION_SPACE - size >= need) {
			opts->options |= OPTION_FAST_OPEN_COOKIE;
			opts->fastopen_cookie = foc;
			size += need;
			tp->syn_fastopen = 1;
			tp->syn_fastopen_exp = foc->exp ? 1 : 0;
		}
	}
	return size;
}

unsigned int tcp_synack_options(struct request_sock *req, unsigned int mss, struct tcp_out_options *opts,
				const struct tcp_fastopen_cookie *foc, bool md5)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	unsigned int size = TCPOLEN_MSS;

	opts->mss = (u16)mss;
	opts->options = OPTION_MSS;
	if (unlikely(md5)) {
		opts->options |= OPTION_MD5;
		size += TCPOLEN_MD5SIG_ALIGNED;
		/* Both fit only without timestamps. */
		ireq->tstamp_ok &= !ireq->sack_ok;
	}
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
	if (foc && foc->len >= 0) {
		unsigned int need = tcp_fastopen_option_size(foc);

		if (MAX_TCP_OPTION_SPACE - size >= need) {
			opts->options |= OPTION_FAST_OPEN_COOKIE;
			opts->fastopen_cookie = foc;
			size += need;
		}
	}
	return size;
}

/* An ACK went out: the delayed ACK it replaces is no longer due. */
void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ack.quick) {
		if (pkts >= icsk->icsk_ack.quick) {
			icsk->icsk_ack.quick = 0;
			/* Out of quick-ACK mode the delayed-ACK timeout starts again from its minimum. */
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		} else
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

/* Offer peers without window scaling at most 32767 (some read the field as signed). */
constinit int sysctl_tcp_workaround_signed_windows;

void tcp_select_initial_window(int __space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale, u32 init_rcv_wnd)
{
	unsigned int space = (unsigned int)(__space < 0 ? 0 : __space);

	if (*window_clamp == 0)
		*window_clamp = (65535U << 14);
	space = space < *window_clamp ? space : *window_clamp;
	/* No payload beside the options (a route's advmss of their size alone): nothing to round to. */
	if (space > mss && mss)
		space = (space / mss) * mss;
	/* Some peers take a window field as signed: offer them no more than 32767. */
	*rcv_wnd = READ_ONCE(sysctl_tcp_workaround_signed_windows) && space > 32767 ? 32767 : space;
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

/*
 * Less than half the space is free: quick ACKs end, memory pressure holds
 * the growing window down, and too little space is offered as none. Out of
 * line, so that the common case keeps its values in scratch registers.
 */
noinline u32 tcp_select_window_short(struct sock *sk, int free_space, int allowed_space, int full_space, int mss)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	icsk->icsk_ack.quick = 0;
	if (tcp_under_memory_pressure(sk))
		tp->rcv_ssthresh = tp->rcv_ssthresh < 4U * tp->advmss ? tp->rcv_ssthresh : 4U * tp->advmss;
	/* This may become the window: the scale's rounding below must not raise it. */
	free_space = (free_space >> tp->rx_opt.rcv_wscale) << tp->rx_opt.rcv_wscale;
	/*
	 * Silly-window avoidance: offer nothing rather than less than a
	 * segment, or than a sixteenth of the buffer (the buffer grows
	 * instead).
	 */
	if (free_space < (allowed_space >> 4) || free_space < mss)
		return 0;
	return tcp_window_for_space(tp, free_space, mss, full_space);
}

u32 __tcp_select_window(struct sock *sk)
{
	return tcp_select_window_inline(sk);
}

/* The window field of a non-SYN segment (tcp_select_window), in line in the transmit path. */
static __always_inline u16 tcp_window_field_inline(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 cur_win = tcp_receive_window(tp);
	u32 new_win = tcp_select_window_inline(sk);
	const u32 old_win = tp->rcv_wnd;

	/* Never shrink an offer already made: the peer may have sent into it. */
	if (new_win < cur_win) {
		u32 unit = 1U << tp->rx_opt.rcv_wscale;

		if (new_win == 0)
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPWANTZEROWINDOWADV);
		new_win = (cur_win + unit - 1) & ~(unit - 1);
	}
	tp->rcv_wnd = new_win;
	tp->rcv_wup = tp->rcv_nxt;
	const u8 wscale = tp->rx_opt.rcv_wscale;
	/* The field's largest value at the scale (unscaled: 65535, or 32767 for peers reading it signed). */
	const u32 cap = !wscale && READ_ONCE(sysctl_tcp_workaround_signed_windows) ? 32767U : 65535U << wscale;

	new_win = new_win < cap ? new_win : cap;
	new_win >>= wscale;
	if (new_win == 0) {
		tp->pred_flags = 0;
		if (old_win)
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPTOZEROWINDOWADV);
	} else if (old_win == 0) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFROMZEROWINDOWADV);
	}
	return (u16)new_win;
}

u16 tcp_select_window(struct sock *sk)
{
	return tcp_window_field_inline(sk);
}

namespace {

/*
 * The ECN marks of a segment other than a SYN of a connection that
 * negotiated ECN (RFC 3168; the caller tests TCP_ECN_OK): new data is
 * sent ECN-capable, and carries CWR once after a reduction; retransmissions
 * and pure ACKs are not ECN-capable, unless the congestion control needs
 * ECN on every packet. ECE echoes a congestion mark until the
 * peer's CWR says it reacted. Returns the flags to add.
 */
u8 tcp_ecn_send(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	u8 flags = 0;
	struct ipv6_pinfo *np = sk->sk_family == AF_INET6 ? inet6_sk(sk) : nullptr;

	if (skb->len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
		inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
		/* An IPv6 socket's segments take the traffic class, not the IPv4 TOS. */
		if (np)
			np->tclass = (u8)((np->tclass & ~INET_ECN_MASK) | INET_ECN_ECT_0);
		if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
			tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
			flags |= TCPHDR_CWR;
		}
	} else if (!tcp_ca_needs_ecn(sk)) {
		inet->tos &= (u8)~INET_ECN_MASK;
		if (np)
			np->tclass &= (u8)~INET_ECN_MASK;
	}
	if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
		flags |= TCPHDR_ECE;
	return flags;
}

} // namespace

/* The body of tcp_transmit_skb, in line in the send loop of tcp_write_xmit, which runs it for every new segment. */
__always_inline int __tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb;
	struct tcp_out_options opts;
	unsigned int tcp_options_size, tcp_header_size;
	struct tcphdr *th;
	struct sk_buff *const oskb = skb;
	struct skb_mstamp prior = {};
	u32 sent_jiffies = 0;
	int err;

	if (clone_it) {
		/*
		 * The send time of the queued buffer; one it had from an earlier
		 * send comes back when the segment does not leave (below), so
		 * that a segment refused below us does not restart the clocks
		 * that count from its last send. A buffer never sent keeps the
		 * time of its first try: a SYN counts as sent whatever became of
		 * it, and every buffer counted in flight has a time.
		 */
		prior = skb->skb_mstamp;
		skb_mstamp_get(&skb->skb_mstamp);
		sent_jiffies = skb->skb_mstamp.stamp_jiffies;
		__tcp_rate_skb_sent(sk, skb);
		/* A clone still in flight shares our header room: the new copy gets its own. */
		if (unlikely(skb_cloned(skb)))
			skb = pskb_copy(skb, gfp_mask);
		else
			skb = skb_clone_inline(skb, gfp_mask);
		if (unlikely(!skb)) {
			if (prior.v64)
				oskb->skb_mstamp = prior;
			return -ENOBUFS;
		}
	}
	tcb = TCP_SKB_CB(skb);
	u8 flags = tcb->tcp_flags;

	/* A connection without ECN (most) has no marks to set or clear. */
	if (!(flags & TCPHDR_SYN) && unlikely(tp->ecn_flags & TCP_ECN_OK))
		flags |= tcp_ecn_send(sk, skb);
	__builtin_memset(&opts, 0, sizeof(opts));
	if (unlikely(tcb->tcp_flags & TCPHDR_SYN))
		tcp_options_size = tcp_syn_options(sk, &opts);
	else
		tcp_options_size = tcp_established_options(sk, &opts);
	/*
	 * A segment built before SACK blocks were due has no room for them
	 * within the path's MTU: blocks that do not fit stay out of this one
	 * (of each segment cut from it); the next ACK carries them.
	 */
	if (unlikely(opts.num_sack_blocks) && skb->len) {
		const unsigned int limit = tp->mss_cache + tp->tcp_header_len - sizeof(struct tcphdr);
		const unsigned int seg_len = tcp_skb_pcount(skb) > 1 ? tcp_skb_mss(skb) : skb->len;

		while (opts.num_sack_blocks && seg_len + tcp_options_size > limit) {
			opts.num_sack_blocks--;
			tcp_options_size -= TCPOLEN_SACK_PERBLOCK;
			if (!opts.num_sack_blocks)
				tcp_options_size -= TCPOLEN_SACK_BASE_ALIGNED;
		}
	}
	tcp_header_size = tcp_options_size + sizeof(struct tcphdr);
	/*
	 * The timestamp is the buffer's send stamp (what the peer echoes
	 * compares with retrans_stamp); a segment without one (an ACK) is
	 * stamped with the clock now.
	 */
	if (opts.options & OPTION_TS)
		opts.tsval = (clone_it ? sent_jiffies : tcp_time_stamp()) + tp->tsoffset;

	/* Nothing of ours left in the device queues: the segment may take another transmit queue. */
	skb->ooo_okay = sk_wmem_alloc_get(sk) < (int)SKB_TRUESIZE(1);
	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	/* A fresh clone or copy has no owner yet: only a control buffer may carry one. */
	if (!clone_it)
		skb_orphan(skb);
	skb->sk = sk;
	/* All but a pure ACK restart a throttled sender when the device layer frees them. */
	skb->destructor = skb->truesize == SKB_TRUESIZE_PURE_ACK ? __sock_wfree : tcp_wfree;
	if (sk->sk_txhash) {
		skb->hash = sk->sk_txhash;
		skb->l4_hash = 1;
	}
	atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);

	th = reinterpret_cast<struct tcphdr *>(skb->data);
	th->source = inet->inet_sport;
	th->dest = inet->inet_dport;
	th->seq = __builtin_bswap32(tcb->seq);
	th->ack_seq = __builtin_bswap32(tp->rcv_nxt);
	*reinterpret_cast<__be16 *>(reinterpret_cast<u8 *>(th) + 12) =
		__builtin_bswap16((u16)(((tcp_header_size >> 2) << 12) | flags));
	th->check = 0;
	th->urg_ptr = 0;
	/* In urgent mode every segment before the mark points at it; one too far away says "further on". */
	if (unlikely(tcp_urg_mode(tp) && before(tcb->seq, tp->snd_up))) {
		if (before(tp->snd_up, tcb->seq + 0x10000)) {
			th->urg_ptr = __builtin_bswap16((u16)(tp->snd_up - tcb->seq));
			th->urg = 1;
		} else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
			th->urg_ptr = __builtin_bswap16(0xFFFF);
			th->urg = 1;
		}
	}
	if (unlikely(tcb->tcp_flags & TCPHDR_SYN)) {
		/* The window of a SYN is never scaled. */
		th->window = __builtin_bswap16((u16)(tp->rcv_wnd < 65535U ? tp->rcv_wnd : 65535U));
	} else {
		th->window = __builtin_bswap16(tcp_window_field_inline(sk));
	}
	tcp_options_write(reinterpret_cast<__be32 *>(th + 1), tp, &opts);
	if (unlikely(opts.hash_location)) {
		struct tcp_md5sig_key *key = tcp_sk_md5_key(sk);

		/* No signed buffer of several segments from now on: each piece would carry this digest. */
		sk_nocaps_add(sk, NETIF_F_GSO_MASK);

		if (key)
			tp->af_specific->calc_md5_hash(reinterpret_cast<char *>(opts.hash_location), key, sk, skb);
	}
	/* IPv4's sum, nearly every segment's, in line. */
	if (likely(icsk->icsk_af_ops->send_check == tcp_v4_send_check))
		tcp_v4_send_check_inline(sk, skb);
	else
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
			tcp_ca_event_direct(sk, CA_EVENT_TX_START);
		tcp_event_data_sent(tp, sk);
		tp->data_segs_out += tcp_skb_pcount(skb);
	}
	/* Retransmissions are counted as such, not as new segments. */
	if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		TCP_ADD_STATS(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));
	tp->segs_out += tcp_skb_pcount(skb);
	/*
	 * What the device (or the segmentation below us) needs to cut the
	 * buffer. The shared info is located once: each store through a fresh
	 * skb_shinfo() would read head and end again.
	 */
	struct skb_shared_info *const shinfo = skb_shinfo(skb);

	if (tcp_skb_pcount(skb) > 1) {
		shinfo->gso_segs = (u16)tcp_skb_pcount(skb);
		shinfo->gso_size = (u16)tcp_skb_mss(skb);
		shinfo->gso_type = (unsigned int)sk->sk_gso_type;
		/* A device cutting the buffer must put the CWR on the first segment only. */
		if (unlikely(flags & TCPHDR_CWR))
			shinfo->gso_type |= SKB_GSO_TCP_ECN;
	} else {
		shinfo->gso_segs = 0;
		shinfo->gso_size = 0;
		shinfo->gso_type = 0;
	}
	/* The send stamp is ours: below TCP the field is a receive time. */
	skb->skb_mstamp.v64 = 0;
	__builtin_memset(skb->cb, 0, sizeof(struct inet_skb_parm));
	/* IPv4's output in line, the other family's through its pointer. */
	auto *const queue_xmit = icsk->icsk_af_ops->queue_xmit;

	if (likely(queue_xmit == ip_queue_xmit))
		err = ip_queue_xmit_inline(sk, skb, &inet->cork.fl);
	else
		err = queue_xmit(sk, skb, &inet->cork.fl);
	if (likely(!err))
		return 0;
	/* Not sent (a congestion mark is no drop): the queued buffer keeps its last send time. */
	if (clone_it && err != NET_XMIT_CN && prior.v64)
		oskb->skb_mstamp = prior;
	if (err < 0)
		return err;
	/* The device queue pushed back: local congestion, the window comes down as for a loss. */
	tcp_enter_cwr(sk);
	return err == NET_XMIT_CN ? 0 : err;
}

int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
	return __tcp_transmit_skb(sk, skb, clone_it, gfp_mask);
}
EXPORT_SYMBOL(tcp_transmit_skb);

/* ---- the write queue ---- */

/* The initial window: the route's metric, else ten segments, within the clamp. */
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;

	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}

/* The connection's SYN, built already, joins the write queue: it is retransmitted like data. */
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	const u32 seq = tcb->seq, end_seq = tcb->end_seq + skb->len;
	const u8 flags = tcb->tcp_flags;

	skb_entail(sk, skb);
	tcb->seq = seq;
	tcb->end_seq = end_seq;
	tcb->tcp_flags = flags;
	tcp_sk(sk)->write_seq = end_seq;
}

void skb_entail(struct sock *sk, struct sk_buff *skb)
{
	__skb_entail(sk, skb);
}

/*
 * After delta ticks of idle the congestion window no longer tells what the
 * path takes: back toward the initial window, halved for every timeout's
 * worth of idle beyond the first.
 */
void tcp_cwnd_restart(struct sock *sk, s32 delta)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 restart_cwnd = tcp_init_cwnd(tp, __sk_dst_get_raw(sk));
	u32 cwnd = tp->snd_cwnd;

	tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	if (restart_cwnd > cwnd)
		restart_cwnd = cwnd;
	const s32 rto = (s32)inet_csk(sk)->icsk_rto;

	while ((delta -= rto) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
	tp->snd_cwnd_stamp = tcp_time_stamp();
	tp->snd_cwnd_used = 0;
}
EXPORT_SYMBOL(tcp_cwnd_restart);

/* ---- segment counts and the cutting of queued buffers ---- */

namespace {

/* A buffer whose checksum the device completes may hold several segments of mss_now. */
void tcp_set_skb_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	if (skb->len <= mss_now || skb->ip_summed != CHECKSUM_PARTIAL) {
		tcp_skb_pcount_set(skb, 1);
		TCP_SKB_CB(skb)->tcp_gso_size = 0;
	} else {
		tcp_skb_pcount_set(skb, (int)((skb->len + mss_now - 1) / mss_now));
		TCP_SKB_CB(skb)->tcp_gso_size = (u16)mss_now;
	}
}

/* An empty buffer for the tail of a cut: charged even over the limit, since the data is already queued. */
struct sk_buff *tcp_alloc_split_skb(struct sock *sk, unsigned int linear, gfp_t gfp)
{
	struct sk_buff *skb = alloc_skb_fclone(linear + MAX_TCP_HEADER, gfp);

	if (unlikely(!skb))
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	memset(skb->cb, 0, sizeof(skb->cb));
	sk_forced_mem_schedule(sk, (int)skb->truesize);
	sk->sk_wmem_queued += (int)skb->truesize;
	sk_mem_charge(sk, (int)skb->truesize);
	return skb;
}

/* The second part of a cut: [seq + len, end_seq) with the flags that belong to the end. */
void tcp_split_control(struct sk_buff *skb, struct sk_buff *buff, u32 len, bool keep_scoreboard)
{
	struct tcp_skb_cb *old = TCP_SKB_CB(skb), *tcb = TCP_SKB_CB(buff);

	memcpy(tcb, old, sizeof(*tcb));
	tcb->txstamp_ack = 0;
	tcb->seq = old->seq + len;
	old->end_seq = tcb->seq;
	old->tcp_flags &= (u8)~(TCPHDR_FIN | TCPHDR_PSH);
	if (!keep_scoreboard)
		tcb->sacked = 0;
	old->eor = 0;
	buff->skb_mstamp = skb->skb_mstamp;
}

} // namespace

__always_inline int tcp_init_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	int tso_segs = (int)tcp_skb_pcount(skb);

	if (!tso_segs || (tso_segs > 1 && tcp_skb_mss(skb) != mss_now)) {
		tcp_set_skb_tso_segs(skb, mss_now);
		tso_segs = (int)tcp_skb_pcount(skb);
	}
	return tso_segs;
}

/* About a millisecond of data at the pacing rate in one buffer, at least min_tso_segs segments. */
u32 tcp_tso_autosize(const struct sock *sk, unsigned int mss_now, u32 min_tso_segs)
{
	u32 bytes = sk->sk_pacing_rate >> 10;
	u32 room = sk->sk_gso_max_size > 1 + MAX_TCP_HEADER ? sk->sk_gso_max_size - 1 - MAX_TCP_HEADER : 0;

	if (room < bytes)
		bytes = room;
	u32 segs = bytes / mss_now;

	if (segs < min_tso_segs)
		segs = min_tso_segs;
	/* A socket whose route was never set up can send one segment at a time. */
	u32 max_segs = sk->sk_gso_max_segs ? sk->sk_gso_max_segs : 1;

	return segs < max_segs ? segs : max_segs;
}
EXPORT_SYMBOL(tcp_tso_autosize);

__always_inline u32 tcp_tso_segs(struct sock *sk, unsigned int mss_now)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
	u32 tso_segs = ca_ops && ca_ops->tso_segs_goal ? ca_ops->tso_segs_goal(sk) : 0;

	return tso_segs ? tso_segs : tcp_tso_autosize(sk, mss_now, (u32)sysctl_tcp_min_tso_segs);
}

void tcp_fragment_tstamp(struct sk_buff *skb, struct sk_buff *buff)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	constexpr u8 tsflags = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP;

	if (unlikely((shinfo->tx_flags & tsflags) || TCP_SKB_CB(skb)->txstamp_ack) &&
	    !before(shinfo->tskey, TCP_SKB_CB(buff)->seq)) {
		struct skb_shared_info *shinfo2 = skb_shinfo(buff);
		u8 flags = shinfo->tx_flags & tsflags;

		shinfo->tx_flags &= (u8)~flags;
		shinfo2->tx_flags |= flags;
		u32 key = shinfo->tskey;

		shinfo->tskey = shinfo2->tskey;
		shinfo2->tskey = key;
		TCP_SKB_CB(buff)->txstamp_ack = TCP_SKB_CB(skb)->txstamp_ack;
		TCP_SKB_CB(skb)->txstamp_ack = 0;
	}
}

void tcp_skb_collapse_tstamp(struct sk_buff *skb, const struct sk_buff *next_skb)
{
	constexpr u8 tsflags = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP;
	const struct skb_shared_info *next = skb_shinfo(next_skb);

	if (unlikely((next->tx_flags & tsflags) || TCP_SKB_CB(next_skb)->txstamp_ack)) {
		struct skb_shared_info *shinfo = skb_shinfo(skb);

		shinfo->tx_flags |= next->tx_flags & tsflags;
		shinfo->tskey = next->tskey;
		TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
	}
}

void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 sacked = TCP_SKB_CB(skb)->sacked;

	tp->packets_out -= (u32)decr;
	if (sacked & TCPCB_SACKED_ACKED)
		tp->sacked_out -= (u32)decr;
	if (sacked & TCPCB_SACKED_RETRANS)
		tp->retrans_out -= (u32)decr;
	if (sacked & TCPCB_LOST)
		tp->lost_out -= (u32)decr;
	/* Without SACK the emulated count cannot exceed what is left. */
	if (tcp_is_reno(tp) && decr > 0)
		tp->sacked_out -= (u32)decr < tp->sacked_out ? (u32)decr : tp->sacked_out;
	if (tcp_is_sack(tp) && tp->sacked_out) {
		u32 high = tp->highest_sack ? TCP_SKB_CB(tp->highest_sack)->seq : tp->snd_nxt;

		if (after(high, TCP_SKB_CB(skb)->seq))
			tp->fackets_out -= (u32)decr;
	}
	if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
	    (tcp_is_fack(tp) || (sacked & TCPCB_SACKED_ACKED)))
		tp->lost_cnt_hint -= decr;
	WARN_ON(tp->sacked_out + tp->lost_out > tp->packets_out);
}

/*
 * Cut skb after len bytes: the rest becomes a buffer of its own after it.
 * Works on buffers already sent (their scoreboard bits go to both parts).
 */
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (WARN_ON(len > skb->len))
		return -EINVAL;
	int nsize = (int)skb_headlen(skb) - (int)len;

	if (nsize < 0)
		nsize = 0;
	if (skb_unclone(skb, gfp))
		return -ENOMEM;
	struct sk_buff *buff = tcp_alloc_split_skb(sk, (unsigned int)nsize, gfp);

	if (!buff)
		return -ENOMEM;
	/* The page data that moves takes its share of the true size with it. */
	int nlen = (int)skb->len - (int)len - nsize;

	buff->truesize += (unsigned int)nlen;
	skb->truesize -= (unsigned int)nlen;
	tcp_split_control(skb, buff, len, true);
	/*
	 * Bytes never sent have no send time: the rest of a waiting buffer
	 * does not carry the time its first part was tried or probed for.
	 */
	if (!before(TCP_SKB_CB(buff)->seq, tp->snd_nxt))
		buff->skb_mstamp.v64 = 0;
	if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
		memcpy(skb_put(buff, (unsigned int)nsize), skb->data + len, (size_t)nsize);
		skb_trim(skb, len);
	} else {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_split(skb, buff, len);
	}
	buff->ip_summed = skb->ip_summed;
	tcp_fragment_tstamp(skb, buff);
	int old_factor = (int)tcp_skb_pcount(skb);

	tcp_set_skb_tso_segs(skb, mss_now);
	tcp_set_skb_tso_segs(buff, mss_now);
	/* Sent already: the counts in flight follow the new segmentation. */
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		int diff = old_factor - (int)tcp_skb_pcount(skb) - (int)tcp_skb_pcount(buff);

		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
	}
	__skb_header_release(buff);
	__skb_queue_after(&sk->sk_write_queue, skb, buff);
	return 0;
}
EXPORT_SYMBOL(tcp_fragment);

namespace {

/* The cut of an unsent buffer whose payload is all in pages: no data is copied. */
int tso_fragment(struct sock *sk, struct sk_buff *skb, unsigned int len, unsigned int mss_now, gfp_t gfp)
{
	if (skb->len != skb->data_len)
		return tcp_fragment(sk, skb, len, mss_now, gfp);
	struct sk_buff *buff = tcp_alloc_split_skb(sk, 0, gfp);

	if (unlikely(!buff))
		return -ENOMEM;
	unsigned int nlen = skb->len - len;

	buff->truesize += nlen;
	skb->truesize -= nlen;
	tcp_split_control(skb, buff, len, false);
	/* Unsent: the rest takes no send time from the part that goes first. */
	buff->skb_mstamp.v64 = 0;
	skb->ip_summed = CHECKSUM_PARTIAL;
	buff->ip_summed = CHECKSUM_PARTIAL;
	skb_split(skb, buff, len);
	tcp_fragment_tstamp(skb, buff);
	tcp_set_skb_tso_segs(skb, mss_now);
	tcp_set_skb_tso_segs(buff, mss_now);
	__skb_header_release(buff);
	__skb_queue_after(&sk->sk_write_queue, skb, buff);
	return 0;
}

} // namespace

/* Drop len bytes from the head, the linear ones first: the bytes removed from pages. */
int __pskb_trim_head(struct sk_buff *skb, int len)
{
	int eat = len < (int)skb_headlen(skb) ? len : (int)skb_headlen(skb);

	if (eat) {
		skb_pull(skb, (unsigned int)eat);
		len -= eat;
		if (!len)
			return 0;
	}
	skb_frags_drop_head(skb, len);
	skb_reset_tail_pointer(skb);
	skb->data_len -= (unsigned int)len;
	skb->len = skb->data_len;
	return len;
}

int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	if (skb_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	u32 delta_truesize = (u32)__pskb_trim_head(skb, (int)len);

	TCP_SKB_CB(skb)->seq += len;
	skb->ip_summed = CHECKSUM_PARTIAL;
	if (delta_truesize) {
		skb->truesize -= delta_truesize;
		sk->sk_wmem_queued -= (int)delta_truesize;
		sk_mem_uncharge(sk, (int)delta_truesize);
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	}
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(skb, tcp_skb_mss(skb));
	return 0;
}

namespace {

/* The payload of a segment of pmtu bytes before any options: within the clamp, at least 48 bytes. */
int __tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);

	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = __sk_dst_get_raw(sk);

		/* A route that fragments every packet leaves room for the fragment header in each. */
		if (dst && (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
			mss_now -= icsk->icsk_af_ops->net_frag_header_len;
	}
	if (mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	mss_now -= icsk->icsk_ext_hdr_len;
	if (mss_now < 48)
		mss_now = 48;
	return mss_now;
}

} // namespace

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	/* The options every segment carries (the timestamp) are not payload. */
	return __tcp_mtu_to_mss(sk, pmtu) - ((int)tcp_sk(sk)->tcp_header_len - (int)sizeof(struct tcphdr));
}
EXPORT_SYMBOL(tcp_mtu_to_mss);

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);

	int mtu = mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;

	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = __sk_dst_get_raw(sk);

		if (dst && (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
			mtu += icsk->icsk_af_ops->net_frag_header_len;
	}
	return mtu;
}
EXPORT_SYMBOL(tcp_mss_to_mtu);

/* The largest segment that keeps at least half the largest window the peer offered. */
int tcp_bound_to_half_wnd(struct tcp_sock *tp, int pktsize)
{
	return __tcp_bound_to_half_wnd(tp, pktsize);
}

/*
 * Path-MTU probing: the MTU lies in [search_low, search_high]; segments are
 * sized for search_low while probes of the middle size narrow the range.
 */
void tcp_mtup_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct net *net = sock_net(sk);

	icsk->icsk_mtup.enabled = net->ipv4.sysctl_tcp_mtu_probing > 1;
	icsk->icsk_mtup.search_high =
		tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, net->ipv4.sysctl_tcp_base_mss);
	icsk->icsk_mtup.probe_size = 0;
	if (icsk->icsk_mtup.enabled)
		icsk->icsk_mtup.probe_timestamp = tcp_time_stamp();
}
EXPORT_SYMBOL(tcp_mtup_init);

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_mtup.search_high > (int)pmtu)
		icsk->icsk_mtup.search_high = (int)pmtu;
	int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);

	mss_now = tcp_bound_to_half_wnd(tp, mss_now);
	icsk->icsk_pmtu_cookie = pmtu;
	/* While probing, segments stay within what the path is known to carry. */
	if (icsk->icsk_mtup.enabled) {
		int low = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low);

		if (low < mss_now)
			mss_now = low;
	}
	tp->mss_cache = (u32)mss_now;
	return (unsigned int)mss_now;
}
EXPORT_SYMBOL(tcp_sync_mss);

unsigned int tcp_current_mss(struct sock *sk)
{
	return tcp_current_mss_inline(sk);
}
EXPORT_SYMBOL(tcp_current_mss);

namespace {

/* Minshall's rule: a small segment of ours is sent and not yet acknowledged. */
bool tcp_minshall_check(const struct tcp_sock *tp)
{
	return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

/* A buffer short of its segments' worth ends in a small segment: remember where. */
void tcp_minshall_update(struct tcp_sock *tp, unsigned int mss_now, const struct sk_buff *skb)
{
	if (skb->len < (unsigned int)tcp_skb_pcount(skb) * mss_now)
		tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
}

/*
 * Nagle: hold back a partial segment while corked, or (Nagle on) while a
 * small segment of ours is still unacknowledged.
 */
bool tcp_nagle_check(bool partial, const struct tcp_sock *tp, int nonagle)
{
	return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	if (tcp_urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
		return true;
	return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

/* The first segment of the buffer must lie within the peer's window. */
bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	if (skb->len > cur_mss)
		end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
	else if (skb->len > 0 && (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
		end_seq--;
	return !after(end_seq, tp->snd_una + tp->snd_wnd);
}

/* Segments the congestion window allows now: at most half of it in one buffer. */
unsigned int tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	/* A FIN of one segment, data or none, is never held back by the congestion window. */
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
		return 1;
	u32 in_flight = tcp_packets_in_flight(tp);
	u32 cwnd = tp->snd_cwnd;

	if (in_flight >= cwnd)
		return 0;
	u32 halfcwnd = cwnd >> 1 ? cwnd >> 1 : 1;

	return halfcwnd < cwnd - in_flight ? halfcwnd : cwnd - in_flight;
}

/*
 * Where to cut a buffer of several segments: as many whole segments as the
 * quota allows, within the receive window; a partial tail segment waits when
 * Nagle would hold it.
 */
unsigned int tcp_mss_split_point(const struct sock *sk, const struct sk_buff *skb, unsigned int mss_now,
				 unsigned int max_segs, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 window = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
	u32 max_len = mss_now * max_segs;

	if (likely(max_len <= window && skb != tcp_write_queue_tail(sk)))
		return max_len;
	u32 needed = skb->len < window ? skb->len : window;

	if (max_len <= needed)
		return max_len;
	u32 partial = needed % mss_now;

	if (tcp_nagle_check(partial != 0, tp, nonagle))
		return needed - partial;
	return needed;
}

/*
 * Whether to wait for more room before sending a buffer of several
 * segments: a fuller buffer is worth waiting for only while the next ACK,
 * which opens the window, is expected soon.
 */
bool tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb, bool *is_cwnd_limited, u32 max_segs)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		return false;
	if (icsk->icsk_ca_state >= TCP_CA_Recovery)
		return false;
	/* The last send was not in this tick: waiting would idle the connection. */
	if ((s32)(tcp_time_stamp() - tp->lsndtime) > 0)
		return false;
	u32 in_flight = tcp_packets_in_flight(tp);
	u32 send_win = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
	u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
	u32 limit = send_win < cong_win ? send_win : cong_win;

	if (limit >= max_segs * tp->mss_cache)
		return false;
	if (skb != tcp_write_queue_tail(sk) && limit >= skb->len)
		return false;
	int win_divisor = READ_ONCE(sysctl_tcp_tso_win_divisor);

	if (win_divisor) {
		u32 chunk = tp->snd_wnd < tp->snd_cwnd * tp->mss_cache ? tp->snd_wnd : tp->snd_cwnd * tp->mss_cache;

		if (limit >= chunk / (u32)win_divisor)
			return false;
	} else if (limit > 3 * tp->mss_cache) {
		return false;
	}
	const struct sk_buff *head = tcp_write_queue_head(sk);
	struct skb_mstamp now;

	skb_mstamp_get(&now);
	/* The head went out under half a round trip ago (srtt_us is 8 of them): its ACK comes too late to wait for. */
	if (head && skb_mstamp_us_delta(&now, &head->skb_mstamp) < (tp->srtt_us >> 4))
		return false;
	if (cong_win < send_win && cong_win <= skb->len)
		*is_cwnd_limited = true;
	return true;
}

} // namespace

void tcp_rearm_rto(struct sock *sk)
{
	__tcp_rearm_rto(sk);
}
EXPORT_SYMBOL(tcp_rearm_rto);

namespace {

__always_inline void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int prior_packets = tp->packets_out;
	int pending = inet_csk(sk)->icsk_pending;

	tcp_advance_send_head(sk, skb);
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	tp->packets_out += tcp_skb_pcount(skb);
	if (!prior_packets || pending == ICSK_TIME_EARLY_RETRANS || pending == ICSK_TIME_LOSS_PROBE)
		__tcp_rearm_rto(sk);
	NET_ADD_STATS(sock_net(sk), VARNO_MIB_TCPORIGDATASENT, tcp_skb_pcount(skb));
}

} // namespace


/* The zero-window probe runs while data waits and nothing is in flight to bring a window update. */
void tcp_check_probe_timer(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!tp->packets_out && !icsk->icsk_pending)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_base(sk), TCP_RTO_MAX);
}

namespace {

/*
 * Whether the sender must wait for its buffers below it in the device
 * layer: about a millisecond of data at the pacing rate, at least two
 * buffers, at most tcp_limit_output_bytes (times 2^factor). The throttle
 * mark is set before the second look, so that a completion racing with
 * this check sees it and restarts the sender.
 */
__always_inline bool tcp_small_queue_check(struct sock *sk, const struct sk_buff *skb, unsigned int factor)
{
	unsigned int limit = 2 * skb->truesize;

	if ((sk->sk_pacing_rate >> 10) > limit)
		limit = sk->sk_pacing_rate >> 10;
	if (limit > (unsigned int)sysctl_tcp_limit_output_bytes)
		limit = (unsigned int)sysctl_tcp_limit_output_bytes;
	limit <<= factor;
	if ((unsigned int)atomic_read(&sk->sk_wmem_alloc) > limit) {
		set_bit(TSQ_THROTTLED, &tcp_sk(sk)->tsq_flags);
		smp_mb();
		if ((unsigned int)atomic_read(&sk->sk_wmem_alloc) > limit)
			return true;
	}
	return false;
}

} // namespace

namespace {

/* Senders to restart, per processor, and the tasklet that does it. */
struct tsq_tasklet {
	struct tasklet_struct tasklet;
	struct list_head head;
};
DEFINE_PER_CPU(struct tsq_tasklet, tsq_tasklet);

/* More to send now that buffers below the socket were freed. */
void tcp_tsq_handler(struct sock *sk)
{
	if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_CLOSE_WAIT | TCPF_LAST_ACK)) {
		struct tcp_sock *tp = tcp_sk(sk);

		if (tp->lost_out > tp->retrans_out && tp->packets_out && tcp_packets_in_flight(tp) < tp->snd_cwnd)
			tcp_xmit_retransmit_queue(sk);
		tcp_write_xmit(sk, tcp_current_mss(sk), tp->nonagle, 0, GFP_ATOMIC);
	}
}

void tcp_tasklet_func(unsigned long data)
{
	auto *tsq = reinterpret_cast<struct tsq_tasklet *>(data);
	LIST_HEAD(list);
	unsigned long flags;

	local_irq_save(flags);
	list_splice_init(&tsq->head, &list);
	local_irq_restore(flags);

	struct list_head *q, *n;

	list_for_each_safe(q, n, &list) {
		struct tcp_sock *tp = list_entry(q, struct tcp_sock, tsq_node);
		struct sock *sk = reinterpret_cast<struct sock *>(tp);

		list_del(&tp->tsq_node);
		/*
		 * Off the list, the mark goes before the sender runs. A
		 * completion that finds it set takes the throttle mark and
		 * lists nothing, which is safe only while this run is still to
		 * come: one after the run's last throttle must list the socket
		 * again, or the buffers still below would never restart it.
		 */
		clear_bit(TSQ_QUEUED, &tp->tsq_flags);
		bh_lock_sock(sk);
		if (!sock_owned_by_user(sk))
			tcp_tsq_handler(sk);
		else
			set_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags);
		bh_unlock_sock(sk);
		/* The reference tcp_wfree kept while the socket was on the list. */
		sk_free(sk);
	}
}

} // namespace

void tcp_wfree_restart(struct tcp_sock *tp)
{
	unsigned long flags;

	local_irq_save(flags);
	struct tsq_tasklet *tsq = this_cpu_ptr(&tsq_tasklet);
	list_add(&tp->tsq_node, &tsq->head);
	tasklet_schedule(&tsq->tasklet);
	local_irq_restore(flags);
}

void tcp_wfree(struct sk_buff *skb)
{
	tcp_wfree_inline(skb);
}
EXPORT_SYMBOL(tcp_wfree);

void __init tcp_tasklet_init(void)
{
	int i;

	for_each_possible_cpu(i) {
		struct tsq_tasklet *tsq = &per_cpu(tsq_tasklet, i);

		INIT_LIST_HEAD(&tsq->head);
		tasklet_init(&tsq->tasklet, tcp_tasklet_func, (unsigned long)tsq);
	}
}

namespace {

/*
 * A window the application did not fill says little about the path: after
 * a timeout's worth of such use, the window decays toward what was used.
 */
void tcp_cwnd_application_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
	    !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		u32 init_win = tcp_init_cwnd(tp, __sk_dst_get_raw(sk));
		u32 win_used = tp->snd_cwnd_used > init_win ? tp->snd_cwnd_used : init_win;

		if (win_used < tp->snd_cwnd) {
			tp->snd_ssthresh = tcp_current_ssthresh(sk);
			/* The sum in 64 bits: a window above 2^31 must halve toward the used one, not wrap. */
			tp->snd_cwnd = (u32)(((u64)tp->snd_cwnd + win_used) >> 1);
		}
		tp->snd_cwnd_used = 0;
	}
	tp->snd_cwnd_stamp = tcp_time_stamp();
}

/* Whether the flight just sent was limited by the window, over the current window of data. */
void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!before(tp->snd_una, tp->max_packets_seq) || tp->packets_out > tp->max_packets_out) {
		tp->max_packets_out = tp->packets_out;
		tp->max_packets_seq = tp->snd_nxt;
		tp->is_cwnd_limited = is_cwnd_limited;
	}
	if (tcp_is_cwnd_limited(sk)) {
		tp->snd_cwnd_used = 0;
		tp->snd_cwnd_stamp = tcp_time_stamp();
	} else {
		if (tp->packets_out > tp->snd_cwnd_used)
			tp->snd_cwnd_used = tp->packets_out;
		if (READ_ONCE(sysctl_tcp_slow_start_after_idle) &&
		    (s32)(tcp_time_stamp() - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto)
			tcp_cwnd_application_limited(sk);
	}
}

/* A finished search starts again once tcp_probe_interval seconds have passed: the path may have changed. */
void tcp_mtu_check_reprobe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const struct net *net = sock_net(sk);
	u32 interval = (u32)net->ipv4.sysctl_tcp_probe_interval * HZ;
	s32 delta = (s32)(tcp_time_stamp() - icsk->icsk_mtup.probe_timestamp);

	if (unlikely(delta >= (s32)interval)) {
		icsk->icsk_mtup.probe_size = 0;
		icsk->icsk_mtup.search_high =
			tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, (int)tcp_current_mss(sk));
		icsk->icsk_mtup.probe_timestamp = tcp_time_stamp();
	}
}

/*
 * Send one segment of the middle size of the MTU search, made of the
 * bytes at the send head: its ACK proves the size, its loss caps the
 * search. -1: no probe now; 0: wait for the window; 1: the probe went.
 */
int tcp_mtu_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const struct net *net = sock_net(sk);

	if (likely(!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size ||
		   icsk->icsk_ca_state != TCP_CA_Open || tp->snd_cwnd < 11 || tp->rx_opt.num_sacks ||
		   tp->rx_opt.dsack))
		return -1;
	int probe_size = tcp_mtu_to_mss(sk, (icsk->icsk_mtup.search_high + icsk->icsk_mtup.search_low) >> 1);
	int size_needed = probe_size + ((int)tp->reordering + 1) * (int)tp->mss_cache;
	int interval = icsk->icsk_mtup.search_high - icsk->icsk_mtup.search_low;

	if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high) ||
	    interval < net->ipv4.sysctl_tcp_probe_threshold) {
		tcp_mtu_check_reprobe(sk);
		return -1;
	}
	if (tp->write_seq - tp->snd_nxt < (u32)size_needed)
		return -1;
	if (tp->snd_wnd < (u32)size_needed)
		return -1;
	if (after(tp->snd_nxt + (u32)size_needed, tp->snd_una + tp->snd_wnd))
		return 0;
	if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd) {
		if (!tcp_packets_in_flight(tp))
			return -1;
		return 0;
	}
	/* The bytes come from buffers that end no record and carry no FIN. */
	struct sk_buff *skb = tcp_send_head(sk);
	int have = 0;

	for (struct sk_buff *n = skb; n && have < probe_size; n = tcp_write_queue_next(sk, n)) {
		if ((TCP_SKB_CB(n)->tcp_flags & TCPHDR_FIN) || TCP_SKB_CB(n)->eor)
			return -1;
		have += (int)n->len;
	}
	if (have < probe_size)
		return -1;
	struct sk_buff *nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC, false);

	if (!nskb)
		return -1;

	sk->sk_wmem_queued += (int)nskb->truesize;
	sk_mem_charge(sk, (int)nskb->truesize);
	TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
	TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)probe_size;
	TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
	TCP_SKB_CB(nskb)->sacked = 0;
	nskb->ip_summed = skb->ip_summed;
	__skb_queue_before(&sk->sk_write_queue, skb, nskb);
	sk->sk_send_head = nskb;
	if (tp->highest_sack == skb)
		tp->highest_sack = nskb;

	int len = 0;

	while (len < probe_size && (skb = tcp_write_queue_next(sk, nskb)) != nullptr) {
		int copy = (int)skb->len < probe_size - len ? (int)skb->len : probe_size - len;

		if (skb_copy_bits(skb, 0, skb_put(nskb, (unsigned int)copy), copy))
			break;
		if ((int)skb->len <= copy) {
			/* Consumed whole: its flags (FIN, PSH) and record mark go with the bytes. */
			TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
			tcp_skb_collapse_tstamp(nskb, skb);
			__skb_unlink(skb, &sk->sk_write_queue);
			sk_wmem_free_skb(sk, skb);
		} else {
			TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
			if (!skb_shinfo(skb)->nr_frags) {
				skb_pull(skb, (unsigned int)copy);
			} else {
				__pskb_trim_head(skb, copy);
				skb->ip_summed = CHECKSUM_PARTIAL;
			}
			tcp_skb_pcount_set(skb, 0);
			TCP_SKB_CB(skb)->seq += (u32)copy;
		}
		len += copy;
		if (len >= probe_size)
			break;
	}
	tcp_init_tso_segs(nskb, nskb->len);
	if (!tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC)) {
		/* The probe stands for two segments of the window. */
		tp->snd_cwnd--;
		tcp_event_new_data_sent(sk, nskb);
		icsk->icsk_mtup.probe_size = tcp_mss_to_mtu(sk, (int)nskb->len);
		tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
		tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
		return 1;
	}
	return -1;
}

} // namespace

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	unsigned int sent_pkts = 0;
	bool is_cwnd_limited = false;

	if (!push_one) {
		int result = tcp_mtu_probe(sk);

		if (!result)
			return false;
		if (result > 0)
			sent_pkts = 1;
	}
	/*
	 * The segments one buffer may carry matter only to a buffer of
	 * several: a walk of single segments (small writes) never asks for them.
	 */
	u32 max_segs = 0;

	while ((skb = tcp_send_head(sk)) != nullptr) {
		int tso_segs = tcp_init_tso_segs(skb, mss_now);
		unsigned int cwnd_quota, limit;

		if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE) {
			/* The send queue being restored counts as sent: the peer may have it, retransmission tells. */
			skb_mstamp_get(&skb->skb_mstamp);
			goto repair;
		}
		cwnd_quota = tcp_cwnd_test(tp, skb);

		if (!cwnd_quota) {
			/* A loss probe goes out even with the window full. */
			if (push_one != 2)
				break;
			cwnd_quota = 1;
		}
		if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now)))
			break;
		if (tso_segs == 1) {
			if (unlikely(!tcp_nagle_test(tp, skb, mss_now,
						     tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
				break;
		} else {
			if (!max_segs)
				max_segs = tcp_tso_segs(sk, mss_now);
			if (!push_one && tcp_tso_should_defer(sk, skb, &is_cwnd_limited, max_segs))
				break;
		}
		limit = mss_now;
		if (tso_segs > 1 && !tcp_urg_mode(tp))
			limit = tcp_mss_split_point(sk, skb, mss_now, cwnd_quota < max_segs ? cwnd_quota : max_segs,
						    nonagle);
		if (skb->len > limit && unlikely(tso_fragment(sk, skb, limit, mss_now, gfp)))
			break;
		if (tcp_small_queue_check(sk, skb, 0))
			break;
		if (unlikely(__tcp_transmit_skb(sk, skb, 1, gfp)))
			break;
repair:
		tcp_event_new_data_sent(sk, skb);
		tcp_minshall_update(tp, mss_now, skb);
		sent_pkts += tcp_skb_pcount(skb);
		if (push_one)
			break;
	}
	if (likely(sent_pkts)) {
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += sent_pkts;
		/* One probe per tail: the probe itself schedules none. */
		if (push_one != 2)
			tcp_schedule_loss_probe(sk);
		is_cwnd_limited |= tcp_packets_in_flight(tp) >= tp->snd_cwnd;
		tcp_cwnd_validate(sk, is_cwnd_limited);
		return false;
	}
	return !tp->packets_out && tcp_send_head(sk);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	tcp_push_pending_frames_inline(sk, cur_mss, nonagle);
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	if (tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, GFP_KERNEL))
		tcp_check_probe_timer(sk);
}

/* ---- retransmission ---- */

namespace {

/* The clone made when the buffer was last sent is still below us, in a device queue. */
bool skb_still_in_host_queue(const struct sock *sk, const struct sk_buff *skb)
{
	if (skb->fclone != SKB_FCLONE_ORIG)
		return false;
	const struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

	return atomic_read(&fclones->fclone_ref) > 1 && fclones->skb2.sk == sk;
}

/* Whether a buffer may be merged into the one before it for a retransmission. */
bool tcp_can_collapse(const struct sock *sk, const struct sk_buff *skb)
{
	if (tcp_skb_pcount(skb) > 1 || skb_shinfo(skb)->nr_frags != 0 || skb_cloned(skb))
		return false;
	if (skb == tcp_send_head(sk))
		return false;
	/* Once SACKed the peer has it: merging would send it again. */
	return !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

/* The buffer after skb joins it: its bytes, its end and its marks. */
bool tcp_collapse_retrans(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *next_skb = tcp_write_queue_next(sk, skb);
	int next_skb_size = (int)next_skb->len;

	if (next_skb_size > (int)skb_tailroom(skb) - (int)skb->reserved_tailroom)
		return false;
	if (next_skb_size)
		skb_copy_bits(next_skb, 0, skb_put(skb, (unsigned int)next_skb_size), next_skb_size);
	if (tp->highest_sack == next_skb)
		tp->highest_sack = skb;
	__skb_unlink(next_skb, &sk->sk_write_queue);
	if (next_skb->ip_summed == CHECKSUM_PARTIAL)
		skb->ip_summed = CHECKSUM_PARTIAL;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
	TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
	TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next_skb)->sacked & TCPCB_EVER_RETRANS;
	TCP_SKB_CB(skb)->eor = TCP_SKB_CB(next_skb)->eor;
	/* Where loss marking stopped may be this buffer no more; a retransmission walk starts at the merged one. */
	tp->lost_skb_hint = nullptr;
	if (tp->retransmit_skb_hint == next_skb)
		tp->retransmit_skb_hint = skb;
	tcp_adjust_pcount(sk, next_skb, (int)tcp_skb_pcount(next_skb));
	tcp_skb_collapse_tstamp(skb, next_skb);
	sk_wmem_free_skb(sk, next_skb);
	return true;
}

/*
 * A short retransmission takes the small buffers after it along, up to
 * one segment, so that a lost run of small writes goes again as one
 * segment instead of many.
 */
void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *to, int space)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = to, *tmp;
	bool first = true;

	if (!READ_ONCE(sysctl_tcp_retrans_collapse))
		return;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
		return;
	for (; skb; skb = tmp) {
		tmp = tcp_write_queue_next(sk, skb);
		if (!tcp_can_collapse(sk, skb))
			break;
		if (TCP_SKB_CB(to)->eor)
			break;
		space -= (int)skb->len;
		if (first) {
			first = false;
			continue;
		}
		if (space < 0)
			break;
		if (after(TCP_SKB_CB(skb)->end_seq, tp->snd_una + tp->snd_wnd))
			break;
		if (!tcp_collapse_retrans(sk, to))
			break;
	}
}

} // namespace

/* Send the first segs segments of a queued buffer again. */
int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int err;

	/* A lost MTU probe is no verdict on its size any more. */
	if (icsk->icsk_mtup.probe_size)
		icsk->icsk_mtup.probe_size = 0;
	/* A quarter of the send buffer stays for the copies' overhead. */
	int wmem_limit = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);

	if (wmem_limit > sk->sk_sndbuf)
		wmem_limit = sk->sk_sndbuf;
	if (atomic_read(&sk->sk_wmem_alloc) > wmem_limit)
		return -EAGAIN;
	if (skb_still_in_host_queue(sk, skb)) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
		return -EBUSY;
	}
	/* The peer has the head already: only the rest goes again. */
	if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
		if (WARN_ON_ONCE(!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una)))
			return -EINVAL;
		const int pcount = (int)tcp_skb_pcount(skb);

		if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
			return -ENOMEM;
		/* The segments trimmed off are acknowledged: out of flight, as the ACK would have counted them. */
		if (pcount != (int)tcp_skb_pcount(skb))
			tcp_adjust_pcount(sk, skb, pcount - (int)tcp_skb_pcount(skb));
	}
	if (icsk->icsk_af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;
	unsigned int cur_mss = tcp_current_mss(sk);

	/* Beyond a shrunk window; at snd_una the retransmission serves as a window probe. */
	if (!before(TCP_SKB_CB(skb)->seq, tp->snd_una + tp->snd_wnd) && TCP_SKB_CB(skb)->seq != tp->snd_una)
		return -EAGAIN;
	unsigned int len = cur_mss * (unsigned int)segs;

	if (skb->len > len) {
		if (tcp_fragment(sk, skb, len, cur_mss, GFP_ATOMIC))
			return -ENOMEM;
	} else {
		if (skb_unclone(skb, GFP_ATOMIC))
			return -ENOMEM;
		int diff = (int)tcp_skb_pcount(skb);

		tcp_set_skb_tso_segs(skb, cur_mss);
		diff -= (int)tcp_skb_pcount(skb);
		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
		if (skb->len < cur_mss)
			tcp_retrans_try_collapse(sk, skb, (int)cur_mss);
	}
	/* An ECN SYN that went unanswered may have met a path that drops them: ask no more. */
	constexpr u8 syn_ecn = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;

	if ((TCP_SKB_CB(skb)->tcp_flags & syn_ecn) == syn_ecn && sock_net(sk)->ipv4.sysctl_tcp_ecn_fallback)
		TCP_SKB_CB(skb)->tcp_flags &= (u8)~(TCPHDR_ECE | TCPHDR_CWR);
	/* Trimming grew the headroom beyond what the header offsets take: send a fresh copy. */
	if (unlikely(skb_headroom(skb) >= 0xFFFF)) {
		struct sk_buff *nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_ATOMIC, true);

		err = nskb ? tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC) : -ENOBUFS;
		if (!err)
			skb_mstamp_get(&skb->skb_mstamp);
	} else {
		err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
	}
	if (likely(!err)) {
		TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
		TCP_ADD_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS, tcp_skb_pcount(skb));
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSYNRETRANS);
		tp->total_retrans += tcp_skb_pcount(skb);
	}
	return err;
}

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int err = __tcp_retransmit_skb(sk, skb, segs);

	if (err == 0) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
			if (net_ratelimit())
				pr_debug("TCP: retrans_out leaked\n");
		} else
			tp->retrans_out += tcp_skb_pcount(skb);
		TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
		if (!tp->retrans_stamp)
			tp->retrans_stamp = skb->skb_mstamp.stamp_jiffies;
	} else if (err != -EBUSY) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPRETRANSFAIL);
	}
	/* -1: none was outstanding when the episode began. */
	if (tp->undo_retrans < 0)
		tp->undo_retrans = 0;
	tp->undo_retrans += (int)tcp_skb_pcount(skb);
	return err;
}
EXPORT_SYMBOL(tcp_retransmit_skb);

/*
 * Forward retransmission: in fast recovery with SACK, when no new data
 * could be sent instead, the holes below the highest SACKed segment that
 * are not yet marked lost go again too.
 */
namespace {

bool tcp_can_forward_retransmit(struct sock *sk)
{
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_Recovery || !tcp_is_sack(tcp_sk(sk)))
		return false;
	return !tcp_may_send_now(sk);
}

} // namespace

/*
 * Resend segments marked lost, as the congestion window allows, several of
 * a buffer at once, from where the last walk stopped; past the last lost
 * one, the holes below the highest SACK when forward retransmission is
 * allowed.
 */
void tcp_xmit_retransmit_queue(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *hole = nullptr;
	u32 last_lost;
	bool forward = false;

	if (!tp->packets_out)
		return;
	if (!tp->lost_out)
		tp->retransmit_high = tp->snd_una;
	if (tp->retransmit_skb_hint) {
		skb = tp->retransmit_skb_hint;
		last_lost = TCP_SKB_CB(skb)->end_seq;
		if (after(last_lost, tp->retransmit_high))
			last_lost = tp->retransmit_high;
	} else {
		skb = tcp_write_queue_head(sk);
		last_lost = tp->snd_una;
	}
	u32 max_segs = tcp_tso_segs(sk, tcp_current_mss(sk));

	for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
		int mib;

		if (!hole)
			tp->retransmit_skb_hint = skb;
		int segs = (int)tp->snd_cwnd - (int)tcp_packets_in_flight(tp);

		if (segs <= 0)
			return;
		if ((u32)segs > max_segs)
			segs = (int)max_segs;
		u8 sacked = TCP_SKB_CB(skb)->sacked;

		if (!forward && !before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
			/* Past the last lost buffer. */
			tp->retransmit_high = last_lost;
			if (!tcp_can_forward_retransmit(sk))
				break;
			/* Back to the first hole skipped on the way. */
			if (hole) {
				skb = hole;
				hole = nullptr;
				sacked = TCP_SKB_CB(skb)->sacked;
			}
			forward = true;
		}
		if (forward) {
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(sk, tp)))
				break;
			mib = VARNO_MIB_TCPFORWARDRETRANS;
		} else if (!(sacked & TCPCB_LOST)) {
			if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
				hole = skb;
			continue;
		} else {
			last_lost = TCP_SKB_CB(skb)->end_seq;
			mib = icsk->icsk_ca_state != TCP_CA_Loss ? VARNO_MIB_TCPFASTRETRANS
								 : VARNO_MIB_TCPSLOWSTARTRETRANS;
		}
		if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
			continue;
		if (tcp_small_queue_check(sk, skb, 1))
			return;
		if (tcp_retransmit_skb(sk, skb, segs))
			return;
		NET_ADD_STATS(sock_net(sk), mib, tcp_skb_pcount(skb));
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += tcp_skb_pcount(skb);
		if (skb == tcp_write_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	}
}

/* Whether the first unsent segment could go now: window, congestion window and Nagle allow it. */
namespace {

/* Whether skb may go now: Nagle, a congestion quota and the peer's window all allow it. */
bool tcp_snd_test(const struct sock *sk, struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	tcp_init_tso_segs(skb, cur_mss);
	return tcp_nagle_test(tp, skb, cur_mss, nonagle) && tcp_cwnd_test(tp, skb) &&
	       tcp_snd_wnd_test(tp, skb, cur_mss);
}

} // namespace

bool tcp_may_send_now(struct sock *sk)
{
	struct sk_buff *skb = tcp_send_head(sk);

	if (!skb)
		return false;
	return tcp_snd_test(sk, skb, tcp_current_mss(sk), tcp_skb_is_last(sk, skb) ? tcp_sk(sk)->nonagle : TCP_NAGLE_PUSH);
}
EXPORT_SYMBOL(tcp_may_send_now);

/*
 * Tail loss probe: when the last segments of a flight go missing no
 * duplicate ACK comes to start a fast retransmit, and only the
 * retransmission timer would notice. Shortly after the ACKs stop (two
 * round trips), one segment is sent (new data, or the last one again), so
 * that its ACK reveals the loss by SACK and recovery starts without a
 * timeout.
 */
__always_inline bool tcp_schedule_loss_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 timeout;

	if (WARN_ON_ONCE(icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS))
		return false;
	if (WARN_ON_ONCE(icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)) {
		tcp_rearm_rto(sk);
		return false;
	}
	if (tp->fastopen_rsk || icsk->icsk_pending != ICSK_TIME_RETRANS)
		return false;
	if (sysctl_tcp_early_retrans < 3 || !tp->packets_out || !tcp_is_sack(tp) ||
	    icsk->icsk_ca_state != TCP_CA_Open)
		return false;
	/* More could be sent now: that will bring ACKs of its own. */
	if (tp->snd_cwnd > tcp_packets_in_flight(tp) && tcp_send_head(sk))
		return false;
	if (tp->srtt_us) {
		const u32 rtt = (u32)usecs_to_jiffies(tp->srtt_us >> 3);

		timeout = rtt << 1;
		/* A lone segment's ACK may be delayed: wait that out too. */
		if (tp->packets_out == 1)
			timeout = max(timeout, rtt + (rtt >> 1) + TCP_DELACK_MAX);
	} else {
		timeout = TCP_TIMEOUT_INIT;
	}
	timeout = max(timeout, (u32)msecs_to_jiffies(10));
	/* Never later than the retransmission timeout itself. */
	u32 now = tcp_time_stamp();
	u32 rto_at = (u32)icsk->icsk_timeout;

	if ((s32)(now + timeout - rto_at) > 0) {
		s32 delta = (s32)(rto_at - now);

		if (delta > 0)
			timeout = (u32)delta;
	}
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
	return true;
}
EXPORT_SYMBOL(tcp_schedule_loss_probe);

void tcp_send_loss_probe(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_send_head(sk);
	unsigned int mss = tcp_current_mss(sk);

	/* New data that fits the window probes best: it is not a duplicate. */
	if (skb && !after(TCP_SKB_CB(skb)->seq + (skb->len < mss ? skb->len : mss), tp->snd_una + tp->snd_wnd)) {
		u32 prior_packets = tp->packets_out;

		tcp_write_xmit(sk, mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
		if (tp->packets_out > prior_packets)
			goto probe_sent;
		goto rearm_timer;
	}
	skb = skb ? tcp_write_queue_prev(sk, skb) : tcp_write_queue_tail(sk);
	/* One probe per episode. */
	if (tp->tlp_high_seq)
		goto rearm_timer;
	if (WARN_ON_ONCE(!skb || skb == tcp_send_head(sk)))
		goto rearm_timer;
	/* Its last copy has not left the host yet: a probe now would only queue behind it. */
	if (skb_still_in_host_queue(sk, skb))
		goto rearm_timer;
	{
		const u32 pcount = tcp_skb_pcount(skb);

		if (WARN_ON_ONCE(!pcount))
			goto rearm_timer;
		/* Of a buffer of several segments only the last goes again. */
		if (pcount > 1 && skb->len > (pcount - 1) * mss) {
			if (unlikely(tcp_fragment(sk, skb, (pcount - 1) * mss, mss, GFP_ATOMIC)))
				goto rearm_timer;
			skb = tcp_write_queue_next(sk, skb);
		}
	}
	if (WARN_ON_ONCE(!skb) || __tcp_retransmit_skb(sk, skb, 1))
		goto rearm_timer;
	tp->tlp_high_seq = tp->snd_nxt;
probe_sent:
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPLOSSPROBES);
	/* The timeout counts from the probe. */
	inet_csk(sk)->icsk_pending = 0;
rearm_timer:
	tcp_rearm_rto(sk);
}
EXPORT_SYMBOL(tcp_send_loss_probe);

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
	tcp_skb_pcount_set(skb, 1);
	TCP_SKB_CB(skb)->tcp_gso_size = 0;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	TCP_SKB_CB(skb)->sacked = 0;
	TCP_SKB_CB(skb)->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->end_seq = seq;
}

/* A FIN of the connection's own joins the write queue as the last thing to send. */
void tcp_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->write_seq = TCP_SKB_CB(skb)->end_seq;
	tcp_write_queue_append(sk, skb);
}

} // namespace

void tcp_send_ack(struct sock *sk)
{
	struct sk_buff *buff;

	if (sk->sk_state == TCP_CLOSE)
		return;
	tcp_ca_event_direct(sk, CA_EVENT_NON_DELAYED_ACK);
	buff = tcp_alloc_ctl_skb(sk, sk_gfp_mask(sk, GFP_ATOMIC | __GFP_NOWARN));
	if (unlikely(!buff)) {
		/* No memory: try again from the delayed-ACK timer. */
		inet_csk_schedule_ack(sk);
		inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}
	tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
	/* A pure ACK: a token charge the small-queue and pacing logic pass over. */
	buff->truesize = SKB_TRUESIZE_PURE_ACK;
	skb_mstamp_get(&buff->skb_mstamp);
	tcp_transmit_skb(sk, buff, 0, 0);
}
EXPORT_SYMBOL_GPL(tcp_send_ack);

void tcp_send_delayed_ack(struct sock *sk)
{
	__tcp_send_delayed_ack(sk);
}

void tcp_send_fin(struct sock *sk)
{
	struct sk_buff *skb, *tskb = tcp_write_queue_tail(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	/*
	 * Data not yet sent carries the FIN itself; short of memory, so does
	 * the last buffer already sent: the FIN then counts as sent with it
	 * and goes out with its retransmission.
	 */
	if (tskb && (tcp_send_head(sk) || tcp_under_memory_pressure(sk))) {
coalesce:
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		tp->write_seq++;
		if (!tcp_send_head(sk)) {
			tp->snd_nxt++;
			return;
		}
	} else {
		skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
		if (unlikely(!skb)) {
			if (tskb)
				goto coalesce;
			return;
		}
		skb_reserve(skb, MAX_TCP_HEADER);
		sk_forced_mem_schedule(sk, (int)skb->truesize);
		tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
		tcp_queue_skb(sk, skb);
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
	/* Never resent: a reset that did not leave is an abort the peer does not hear of. */
	if (tcp_transmit_skb(sk, skb, 0, priority))
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTFAILED);
}

/* A full socket's SYN-ACK (simultaneous open): its queued SYN, now also acknowledging the peer's. */
int tcp_send_synack(struct sock *sk)
{
	struct sk_buff *skb = tcp_write_queue_head(sk);

	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
		pr_debug("TCP: %s: wrong queue state\n", __func__);
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			/* A copy may still be in flight with the old flags: queue a fresh one in its place. */
			struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);

			if (!nskb)
				return -ENOMEM;
			tcp_unhint_skb(tcp_sk(sk), skb);
			__skb_unlink(skb, &sk->sk_write_queue);
			__skb_queue_head(&sk->sk_write_queue, nskb);
			sk_wmem_free_skb(sk, skb);
			sk->sk_wmem_queued += (int)nskb->truesize;
			sk_mem_charge(sk, (int)nskb->truesize);
			skb = nskb;
		}
		/* A SYN-ACK never carries CWR, and ECE only when both SYNs asked for ECN. */
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
		TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_CWR;
		if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK))
			TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_ECE;
		if (tcp_ca_needs_ecn(sk))
			tcp_ect_on(sk);
	}
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

struct sk_buff *tcp_make_synack(const struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type)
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
	/*
	 * The owner: a request holds itself by a reference (it may be dropped
	 * while its answer still waits in a queue below, and the transmit queue
	 * is chosen from it); a Fast Open child is charged as any full socket;
	 * an answer carrying a cookie stands for no kept state and has none.
	 */
	switch (synack_type) {
	case TCP_SYNACK_NORMAL:
		skb_set_owner_w(skb, req_to_sk(req));
		break;
	case TCP_SYNACK_FASTOPEN:
		skb_set_owner_w(skb, const_cast<struct sock *>(sk));
		break;
	case TCP_SYNACK_COOKIE:
		break;
	}
	skb_dst_set(skb, dst);
	/* What the route advertises (its metric, else its family's default), as the child will assume. */
	mss = (int)tcp_route_advmss(sk, dst);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	__builtin_memset(&opts, 0, sizeof(opts));
	const struct tcp_request_sock_ops *af_ops = tcp_rsk(req)->af_specific;
	/*
	 * The listener's key is read without its lock, and the request's timer
	 * sends outside any receive path: a key its owner deletes meanwhile is
	 * freed only after this read section.
	 */
	rcu_read_lock();
	struct tcp_md5sig_key *md5 = rcu_access_pointer(tp->md5sig_info) && af_ops && af_ops->req_md5_lookup
					     ? af_ops->req_md5_lookup(sk, req_to_sk(req))
					     : nullptr;

	tcp_header_size = tcp_synack_options(req, (unsigned int)mss, &opts, foc, md5 != nullptr) + sizeof(*th);
	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	th = tcp_hdr(skb);
	memset(th, 0, sizeof(*th));
	th->syn = 1;
	th->ack = 1;
	th->ece = ireq->ecn_ok;
	th->source = __builtin_bswap16(ireq->ir_num);
	th->dest = ireq->ir_rmt_port;
	th->seq = __builtin_bswap32(tcp_rsk(req)->snt_isn);
	th->ack_seq = __builtin_bswap32(tcp_rsk(req)->rcv_nxt);
	/* The window of a SYN-ACK is never scaled. */
	th->window = __builtin_bswap16((u16)(req->rsk_rcv_wnd < 65535U ? req->rsk_rcv_wnd : 65535U));
	tcp_options_write(reinterpret_cast<__be32 *>(th + 1), tp, &opts);
	th->doff = (u16)(tcp_header_size >> 2);
	if (md5)
		af_ops->calc_md5_hash(reinterpret_cast<char *>(opts.hash_location), md5, req_to_sk(req), skb);
	rcu_read_unlock();
	skb->hash = tcp_rsk(req)->txhash;
	skb->l4_hash = 1;
	skb->ip_summed = CHECKSUM_NONE;
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);
	return skb;
}
EXPORT_SYMBOL(tcp_make_synack);

namespace {

/* The congestion control a route names (and perhaps locks) is the connection's. */
void tcp_ca_dst_init(struct sock *sk, const struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 ca_key = dst_metric(dst, RTAX_CC_ALGO);

	if (!ca_key)
		return;
	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_find_key(ca_key);

	/* The socket's reference moves from the old algorithm's module to the route's. */
	if (likely(ca && try_module_get(ca->owner))) {
		module_put(icsk->icsk_ca_ops->owner);
		icsk->icsk_ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
		icsk->icsk_ca_ops = ca;
	}
	rcu_read_unlock();
}

/* Every connection parameter that does not depend on the peer's SYN. */
void tcp_connect_init(struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get_raw(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u8 rcv_wscale;

	tp->tcp_header_len = sizeof(struct tcphdr);
	if (tcp_sk_md5_key(sk))
		tp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;
	else if (sysctl_tcp_timestamps)
		tp->tcp_header_len += TCPOLEN_TSTAMP_ALIGNED;
	if (tp->rx_opt.user_mss)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tp->max_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst_mtu(dst));
	tcp_ca_dst_init(sk, dst);
	/* A window the route's metric limits, unless the user clamped it. */
	if (!tp->window_clamp)
		tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
	tp->advmss = (u16)tcp_route_advmss(sk, dst);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
		tp->advmss = tp->rx_opt.user_mss;
	tcp_initialize_rcv_mss(sk);
	if (sk->sk_userlocks & SOCK_RCVBUF_LOCK && (tp->window_clamp > (u32)tcp_full_space(sk) || !tp->window_clamp))
		tp->window_clamp = (u32)tcp_full_space(sk);
	/* Segments will carry timestamps when the peer used them before: less payload in each. */
	tcp_select_initial_window(tcp_full_space(sk),
				  tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(struct tcphdr) : 0),
				  &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling, &rcv_wscale,
				  dst_metric(dst, RTAX_INITRWND));
	tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
	/* What the peer agrees to is learnt from its SYN-ACK. */
	tcp_clear_options(&tp->rx_opt);
	tp->rcv_ssthresh = tp->rcv_wnd;
	sk->sk_err = 0;
	sock_reset_flag(sk, SOCK_DONE);
	/* Nothing of an earlier connection's window: the peer's first word on it decides. */
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tp->snd_una = tp->write_seq;
	tp->snd_sml = tp->write_seq;
	tp->snd_up = tp->write_seq;
	tp->snd_nxt = tp->write_seq;
	/* A connection being restored keeps the receive sequence it was given. */
	if (likely(!tp->repair))
		tp->rcv_nxt = 0;
	else
		tp->rcv_tstamp = tcp_time_stamp();
	tp->rcv_wup = tp->rcv_nxt;
	tp->copied_seq = tp->rcv_nxt;
	inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
	tp->retrans_stamp = 0;
	tcp_clear_retrans(tp);
}

/*
 * The SYN of a Fast Open connect: with a cookie for the server (or none
 * needed), the first bytes of the message ride in it; otherwise a plain
 * SYN asks for a cookie. The data also waits on the write queue, after the
 * SYN, in case the server does not take it. Returns the data buffer when
 * it went out with the SYN.
 */
struct sk_buff *tcp_send_syn_data(struct sock *sk, struct sk_buff *syn, int *err)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fastopen_request *fo = tp->fastopen_req;
	int syn_loss = 0, space;
	unsigned long last_syn_loss = 0;
	struct sk_buff *syn_data;

	tp->rx_opt.mss_clamp = tp->advmss;
	tcp_fastopen_cache_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);
	/* SYNs with data keep being lost: plain handshakes for a while. */
	if (syn_loss > 1 && time_before(jiffies, last_syn_loss + ((60UL * HZ) << syn_loss))) {
		fo->cookie.len = -1;
		goto fallback;
	}
	if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)
		fo->cookie.len = -1;
	else if (fo->cookie.len <= 0)
		goto fallback;
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	/* Within the peer's MSS (and the user's), with room for the largest options a SYN may carry. */
	space = __tcp_mtu_to_mss(sk, (int)inet_csk(sk)->icsk_pmtu_cookie) - MAX_TCP_OPTION_SPACE;
	if ((size_t)space > fo->size)
		space = (int)fo->size;
	/* One page at most. */
	if (space > 3472)
		space = 3472;
	if (space < 0)
		space = 0;
	syn_data = sk_stream_alloc_skb(sk, space, sk->sk_allocation, false);
	if (!syn_data)
		goto fallback;
	memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
	if (space) {
		int copied = (int)copy_from_iter(skb_put(syn_data, (unsigned int)space), (size_t)space,
						 &fo->data->msg_iter);

		if (unlikely(!copied)) {
			kfree_skb(syn_data);
			goto fallback;
		}
		if (copied != space) {
			skb_trim(syn_data, (unsigned int)copied);
			space = copied;
		}
	}
	/* Nothing left for the writer waiting for the connection. */
	if ((size_t)space == fo->size)
		fo->data = nullptr;
	fo->copied = space;
	TCP_SKB_CB(syn_data)->end_seq += (u32)syn_data->len;
	__skb_queue_tail(&sk->sk_write_queue, syn_data);
	sk->sk_wmem_queued += (int)syn_data->truesize;
	sk_mem_charge(sk, (int)syn_data->truesize);
	tp->write_seq = TCP_SKB_CB(syn_data)->end_seq;
	*err = tcp_transmit_skb(sk, syn_data, 1, sk->sk_allocation);
	syn->skb_mstamp = syn_data->skb_mstamp;
	/* What stays queued is the data alone: a retransmission resends the SYN separately. */
	TCP_SKB_CB(syn_data)->seq++;
	TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
	if (!*err) {
		tp->syn_data = fo->copied > 0;
		fo->cookie.len = -1;
		return syn_data;
	}
	/* Not sent: the data is sent after the handshake, the SYN goes alone. */
fallback:
	if (fo->cookie.len > 0)
		fo->cookie.len = 0;
	*err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
	if (*err)
		tp->syn_fastopen = 0;
	fo->cookie.len = -1;
	return nullptr;
}

} // namespace

int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff, *syn_data = nullptr;
	int err;

	/* The route the connect chose may have gone stale meanwhile: the SYN needs one. */
	if (inet_csk(sk)->icsk_af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;
	tcp_connect_init(sk);
	if (unlikely(tp->repair)) {
		/* A restored connection is established as it was: no handshake. */
		tcp_finish_connect(sk, nullptr);
		return 0;
	}
	buff = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
	if (unlikely(!buff))
		return -ENOBUFS;
	skb_reserve(buff, MAX_TCP_HEADER);
	sk_forced_mem_schedule(sk, (int)buff->truesize);
	tcp_init_nondata_skb(buff, tp->write_seq, TCPHDR_SYN);
	/*
	 * ECN is asked for by ECE and CWR on the SYN (RFC 3168): always, on
	 * routes that ask for it, or for a congestion control that needs it,
	 * whose packets are then all ECN-capable.
	 */
	tp->ecn_flags = 0;
	const bool ca_ecn = tcp_ca_needs_ecn(sk);

	if (sock_net(sk)->ipv4.sysctl_tcp_ecn == 1 || ca_ecn ||
	    (dst_metric(__sk_dst_get_raw(sk), RTAX_FEATURES) & RTAX_FEATURE_ECN)) {
		TCP_SKB_CB(buff)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_flags = TCP_ECN_OK;
		if (ca_ecn)
			tcp_ect_on(sk);
	}
	tcp_connect_queue_skb(sk, buff);
	tp->retrans_stamp = tcp_time_stamp();
	tp->syn_fastopen = tp->syn_fastopen_exp = tp->syn_data = tp->syn_data_acked = 0;
	if (tp->fastopen_req)
		syn_data = tcp_send_syn_data(sk, buff, &err);
	else
		err = tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
	if (err == -ECONNREFUSED)
		return err;
	/*
	 * The SYN counts as sent even if the device refused it: the timer
	 * resends. It is no data: of a connect only Fast Open bytes count as
	 * original data sent.
	 */
	tcp_advance_send_head(sk, buff);
	tp->snd_nxt = TCP_SKB_CB(buff)->end_seq;
	tp->packets_out += tcp_skb_pcount(buff);
	if (syn_data)
		tcp_event_new_data_sent(sk, syn_data);
	/* Data the SYN could not carry waits at the send head: nothing of it was pushed yet. */
	tp->pushed_seq = tcp_send_head(sk) ? TCP_SKB_CB(tcp_send_head(sk))->seq : tp->write_seq;
	TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	return 0;
}
EXPORT_SYMBOL(tcp_connect);

/* ---- probes ---- */

namespace {

/* A segment the peer must answer with an ACK: one byte below snd_una, outside the window. */
int tcp_xmit_probe_skb(struct sock *sk, int urgent, int mib)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_alloc_ctl_skb(sk, GFP_ATOMIC | __GFP_NOWARN);

	if (!skb)
		return -1;
	tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
	NET_INC_STATS(sock_net(sk), mib);
	return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

} // namespace

/* Leaving repair mode: an ACK outside the window, whose answer brings the peer's window. */
void tcp_send_window_probe(struct sock *sk)
{
	if (sk->sk_state == TCP_ESTABLISHED) {
		tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
		tcp_xmit_probe_skb(sk, 0, VARNO_MIB_TCPWINPROBE);
	}
}

int tcp_write_wakeup(struct sock *sk, int mib)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	if (sk->sk_state == TCP_CLOSE)
		return -1;
	skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seq, tp->snd_una + tp->snd_wnd)) {
		/* The window opened: send what of the head fits it, one segment at most. */
		unsigned int mss = tcp_current_mss(sk);
		unsigned int seg_size = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;

		if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
			tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
		if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
			if (seg_size > mss)
				seg_size = mss;
			TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
			if (tcp_fragment(sk, skb, seg_size, mss, GFP_ATOMIC))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_set_skb_tso_segs(skb, mss);
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
		int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);

		if (!err)
			tcp_event_new_data_sent(sk, skb);
		return err;
	}
	/* Urgent data the window holds back: the peer still learns of the mark. */
	if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
		tcp_xmit_probe_skb(sk, 1, mib);
	return tcp_xmit_probe_skb(sk, 0, mib);
}

void tcp_send_probe0(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int err = tcp_write_wakeup(sk, VARNO_MIB_TCPWINPROBE);

	if (tp->packets_out || !tcp_send_head(sk)) {
		/* Data is in flight again, or nothing waits: the probe timer is not needed. */
		icsk->icsk_probes_out = 0;
		icsk->icsk_backoff = 0;
		return;
	}
	unsigned long probe_max = TCP_RTO_MAX;

	if (err <= 0) {
		/*
		 * Up to tcp_retries2, and never past what the count's byte holds:
		 * wrapped to 0 it would start the probes' back-off over.
		 */
		if (icsk->icsk_backoff < sock_net(sk)->ipv4.sysctl_tcp_retries2 && icsk->icsk_backoff < U8_MAX)
			icsk->icsk_backoff++;
		icsk->icsk_probes_out++;
	} else {
		/* Local congestion: try again soon without backing off; the probe still counts as under way. */
		if (!icsk->icsk_probes_out)
			icsk->icsk_probes_out = 1;
		probe_max = TCP_RESOURCE_PROBE_INTERVAL;
	}
	/* Backed off from at least the minimum time-out, whatever a route's lower one allows. */
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_when(sk, probe_max), TCP_RTO_MAX);
}

int tcp_rtx_synack(const struct sock *sk, struct request_sock *req)
{
	const struct tcp_request_sock_ops *af_ops = tcp_rsk(req)->af_specific;
	struct flowi fl;

	tcp_rsk(req)->txhash = net_tx_rndhash();
	int res = tcp_rsk_send_synack(af_ops, sk, nullptr, &fl, req);

	if (!res) {
		TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSYNRETRANS);
		/* Only a Fast Open child counts its own; a listener's requests count in the statistics alone. */
		if (unlikely(tcp_passive_fastopen(sk)))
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
	/*
	 * Every deferred bit is set under slock, held here: a plain look finds
	 * them all, and the atomic step is taken only when there is one.
	 */
	if (!(__atomic_load_n(&tcp_sk(sk)->tsq_flags, __ATOMIC_RELAXED) & TCP_DEFERRED_ALL))
		return;
	/* Only the deferred work: the throttle and queued marks belong to the small-queue path. */
	unsigned long flags = __atomic_fetch_and(&tcp_sk(sk)->tsq_flags, ~TCP_DEFERRED_ALL, __ATOMIC_ACQ_REL) &
			      TCP_DEFERRED_ALL;

	if (!flags)
		return;
	if (flags & (1UL << TCP_TSQ_DEFERRED))
		tcp_tsq_handler(sk);
	/*
	 * The timer and ICMP work below is written for a socket nobody owns:
	 * ownership ends here (slock, held, keeps everyone else out), and
	 * the prequeue the delayed-ACK work may feed is not copied to the
	 * releasing reader as if it were still reading.
	 */
	sk->sk_lock.owned = 0;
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
