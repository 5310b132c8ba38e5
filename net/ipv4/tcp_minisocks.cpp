/*
 * The minimal sockets of TCP: a request record answering segments of the
 * handshake's last step, the child socket made from it, and the end of a
 * connection that would enter TIME-WAIT.
 */
#include <varno/tcp.h>
#include <varno/module.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/export.h>
#include <varno/ipv6.h>
#include <net/ipv6.h>

void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener, const struct dst_entry *dst)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk_listener);
	int full_space = tcp_full_space(sk_listener);
	/* A window the route's metric limits, unless the listener's user clamped it. */
	u32 window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
	u32 mss = tcp_route_advmss(sk_listener, dst);
	u8 rcv_wscale;
	u32 rcv_wnd;

	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	if ((sk_listener->sk_userlocks & SOCK_RCVBUF_LOCK) && (window_clamp > (u32)full_space || window_clamp == 0))
		window_clamp = (u32)full_space;
	/* Segments with timestamps carry less payload; the route may set the first window in segments. */
	tcp_select_initial_window(full_space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), &rcv_wnd,
				  &window_clamp, ireq->wscale_ok, &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
	req->rsk_rcv_wnd = rcv_wnd;
	req->rsk_window_clamp = window_clamp;
	ireq->rcv_wscale = rcv_wscale & 0xf;
}
EXPORT_SYMBOL(tcp_openreq_init_rwin);

struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
	struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);

	if (!newsk)
		return nullptr;
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	struct tcp_sock *newtp = tcp_sk(newsk);
	/* What the child inherits of the listener's settings; everything else of the connection starts at 0. */
	u16 user_mss = newtp->rx_opt.user_mss;
	u8 nonagle = newtp->nonagle, thin_lto = newtp->thin_lto, thin_dupack = newtp->thin_dupack;
	unsigned int keepalive_time = newtp->keepalive_time, keepalive_intvl = newtp->keepalive_intvl;
	u8 keepalive_probes_v = newtp->keepalive_probes;
	int linger2 = newtp->linger2;
	u32 notsent_lowat = newtp->notsent_lowat;
	const struct tcp_sock_af_ops *af_specific = newtp->af_specific;

	memset(&newtp->tcp_header_len, 0, sizeof(*newtp) - offsetof(struct tcp_sock, tcp_header_len));
	newtp->rx_opt.user_mss = user_mss;
	newtp->nonagle = nonagle & 0xf;
	newtp->thin_lto = thin_lto & 1;
	newtp->thin_dupack = thin_dupack & 1;
	newtp->keepalive_time = keepalive_time;
	newtp->keepalive_intvl = keepalive_intvl;
	newtp->keepalive_probes = keepalive_probes_v;
	newtp->linger2 = linger2;
	newtp->af_specific = af_specific;
	newtp->notsent_lowat = notsent_lowat;

	newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
	newtp->rcv_isn = treq->rcv_isn;
	newtp->segs_in = 1;
	newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
	newtp->snd_isn = treq->snt_isn;
	newtp->out_of_order_queue = RB_ROOT;
	skb_queue_head_init(&newtp->ucopy.prequeue);
	newtp->ucopy.task = nullptr;
	newtp->ucopy.memory = 0;
	newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;
	newtp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
	newtp->rttvar_us = newtp->mdev_us;
	newicsk->icsk_rto = TCP_TIMEOUT_INIT;
	newtp->snd_cwnd = TCP_INIT_CWND;
	/* No ACK of the child's own yet: its first sends are application-limited. */
	newtp->app_limited = ~0U;
	newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	newtp->snd_cwnd_clamp = ~0U;
	newtp->snd_cwnd_stamp = tcp_time_stamp();
	newtp->reordering = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering);
	minmax_reset(&newtp->rtt_min, tcp_time_stamp(), ~0U);
	newtp->do_early_retrans = tcp_early_retrans_default(newtp);
	newtp->ecn_flags = ireq->ecn_ok ? TCP_ECN_OK : 0;
	tcp_init_xmit_timers(newsk);
	newtp->snd_wl1 = treq->rcv_isn;
	newtp->lsndtime = tcp_time_stamp();
	newsk->sk_txhash = treq->txhash;
	newicsk->icsk_ack.lrcvtime = tcp_time_stamp();
	newicsk->icsk_ack.ato = 0;
	newicsk->icsk_ca_state = TCP_CA_Open;
	if (sock_flag(newsk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));
	newtp->rx_opt.wscale_ok = ireq->wscale_ok;
	if (newtp->rx_opt.wscale_ok) {
		newtp->rx_opt.snd_wscale = ireq->snd_wscale;
		newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
	}
	newtp->rcv_wnd = req->rsk_rcv_wnd;
	newtp->window_clamp = req->rsk_window_clamp;
	newtp->rcv_ssthresh = req->rsk_rcv_wnd;
	newtp->snd_wnd = (u32)__builtin_bswap16(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
	newtp->max_window = newtp->snd_wnd;
	newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
	newtp->rx_opt.sack_ok = ireq->sack_ok ? TCP_SACK_SEEN : 0;
	if (sysctl_tcp_fack && newtp->rx_opt.sack_ok)
		newtp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
	if (newtp->rx_opt.tstamp_ok) {
		newtp->rx_opt.ts_recent = req->ts_recent;
		newtp->rx_opt.ts_recent_stamp = (long)get_seconds();
		newtp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	} else {
		newtp->rx_opt.ts_recent_stamp = 0;
		newtp->tcp_header_len = sizeof(struct tcphdr);
	}
	newtp->rx_opt.mss_clamp = req->mss ? req->mss : (u16)TCP_MSS_DEFAULT;
	newtp->total_retrans = req->num_retrans;
	/* Only a full-sized segment hints at the peer's MSS: a small one, or a bare ACK, is no sample. */
	if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
		newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
	newtp->fastopen_rsk = nullptr;
	/* What the clone copied of the listener's own: keys are copied one by one, a Fast Open request is not. */
	newtp->md5sig_info = nullptr;
	newtp->fastopen_req = nullptr;
	newtp->syn_fastopen = newtp->syn_fastopen_exp = newtp->syn_data = newtp->syn_data_acked = 0;
	if (newicsk->icsk_ca_ops && newicsk->icsk_ca_ops->init) {
		/* The child starts its algorithm afresh once established. */
		memset(newicsk->icsk_ca_priv, 0, sizeof(newicsk->icsk_ca_priv));
	}
	/*
	 * The clone points at the listener's algorithm: it holds a reference
	 * on its module of its own (the listener's keeps the module live), so
	 * a child that dies before tcp_ca_openreq_child chose for it lets go
	 * of no reference it never had.
	 */
	if (newicsk->icsk_ca_ops)
		__module_get(newicsk->icsk_ca_ops->owner);
	TCP_INC_STATS(sock_net(sk), TCP_MIB_PASSIVEOPENS);
	return newsk;
}
EXPORT_SYMBOL(tcp_create_openreq_child);

/*
 * The child's congestion control: the one its route names (and perhaps
 * locks), else the listener's when set by socket option, else the
 * system default; the child starts in the Open state.
 */
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 ca_key = dst_metric(dst, RTAX_CC_ALGO);
	/* The listener's, with the reference the clone took on it. */
	const struct tcp_congestion_ops *const inherited = icsk->icsk_ca_ops;
	bool ca_got_dst = false;

	if (ca_key) {
		const struct tcp_congestion_ops *ca;

		rcu_read_lock();
		ca = tcp_ca_find_key(ca_key);
		if (likely(ca && try_module_get(ca->owner))) {
			icsk->icsk_ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
			icsk->icsk_ca_ops = ca;
			ca_got_dst = true;
		}
		rcu_read_unlock();
	}
	if (!ca_got_dst && (!icsk->icsk_ca_setsockopt || !try_module_get(icsk->icsk_ca_ops->owner)))
		tcp_assign_congestion_control(sk);
	if (inherited)
		module_put(inherited->owner);
	tcp_set_ca_state(sk, TCP_CA_Open);
}
EXPORT_SYMBOL_GPL(tcp_ca_openreq_child);

/* A final ACK that finds the accept queue full resets the connection instead of waiting for a retry. */
constinit int sysctl_tcp_abort_on_overflow;

struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen)
{
	struct tcp_options_received tmp_opt;
	struct sock *child;
	const struct tcphdr *th = tcp_hdr(skb);
	u8 flg = tcp_flag_byte(th) & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
	bool own_req;

	bool paws_reject = false;

	memset(&tmp_opt, 0, sizeof(tmp_opt));
	if (th->doff > (sizeof(struct tcphdr) >> 2)) {
		tcp_parse_options(skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			tmp_opt.ts_recent = req->ts_recent;
			/*
			 * The request keeps no time of its last timestamp: take it as
			 * when the SYN-ACKs sent so far were due.
			 */
			tmp_opt.ts_recent_stamp =
				(long)get_seconds() - (long)(reqsk_timeout_interval(req->num_timeout) / HZ);
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	/* The SYN again (and not an old one): our SYN-ACK was lost, send it again. */
	if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
		if (!tcp_oow_rate_limited(sock_net(sk), skb, VARNO_MIB_TCPACKSKIPPEDSYNRECV,
					  &tcp_rsk(req)->last_oow_ack_time)) {
			if (!inet_rtx_syn_ack(sk, req)) {
				const unsigned long expires = jiffies + reqsk_timeout_interval(req->num_timeout);

				/* A Fast Open child's own timer resends; the request only remembers when. */
				if (!fastopen)
					mod_timer_pending(&req->rsk_timer, expires);
				else
					req->rsk_timer.expires = expires;
			}
		}
		return nullptr;
	}
	/* An ACK of anything but our SYN-ACK: the caller answers with a reset. */
	if ((flg & TCPHDR_ACK) && !fastopen && TCP_SKB_CB(skb)->ack_seq != tcp_rsk(req)->snt_isn + 1)
		return sk;
	if (paws_reject ||
	    (!(TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq && TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_nxt) &&
	     (before(TCP_SKB_CB(skb)->end_seq, tcp_rsk(req)->rcv_nxt) ||
	      after(TCP_SKB_CB(skb)->seq, tcp_rsk(req)->rcv_nxt + req->rsk_rcv_wnd)))) {
		/* Out of window: acknowledge, unless it is a reset. */
		if (!(flg & TCPHDR_RST) &&
		    !tcp_oow_rate_limited(sock_net(sk), skb, VARNO_MIB_TCPACKSKIPPEDSYNRECV,
					  &tcp_rsk(req)->last_oow_ack_time))
			req->rsk_ops->send_ack(sk, skb, req);
		if (paws_reject)
			NET_INC_STATS(sock_net(sk), VARNO_MIB_PAWSESTABREJECTED);
		return nullptr;
	}
	/* An in-window timestamp at the left edge becomes the one the child echoes. */
	if (tmp_opt.saw_tstamp && !after(TCP_SKB_CB(skb)->seq, tcp_rsk(req)->rcv_nxt))
		req->ts_recent = tmp_opt.rcv_tsval;
	/* A SYN at the request's initial sequence is the one already taken: outside the window, its flag is ignored. */
	if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn)
		flg &= (u8)~TCPHDR_SYN;
	if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
		TCP_INC_STATS(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
		goto embryonic_reset;
	}
	if (!(flg & TCPHDR_ACK))
		return nullptr;
	/* The child exists already: the state machine goes on with it. */
	if (fastopen)
		return sk;
	/* Deferred accept (TCP_DEFER_ACCEPT): a bare ACK does not make the child yet; the request waits for data. */
	if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
	    TCP_SKB_CB(skb)->end_seq == tcp_rsk(req)->rcv_isn + 1) {
		inet_rsk(req)->acked = 1;
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPDEFERACCEPTDROP);
		return nullptr;
	}
	child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
	if (child) {
		/* The flow's receive hash, for steering from the accept on. */
		sock_rps_save_rxhash(child, skb);
		tcp_synack_rtt_meas(child, req);
		return inet_csk_complete_hashdance(sk, child, req, own_req);
	}
	/* The accept queue overflowed: the peer retries its ACK, or the SYN-ACK timer does. */
	if (!READ_ONCE(sysctl_tcp_abort_on_overflow)) {
		inet_rsk(req)->acked = 1;
		return nullptr;
	}
embryonic_reset:
	if (!(flg & TCPHDR_RST)) {
		req->rsk_ops->send_reset(sk, skb);
	} else if (fastopen) {
		reqsk_fastopen_remove(sk, req, true);
		tcp_reset(sk);
	}
	if (!fastopen) {
		inet_csk_reqsk_queue_drop(sk, req);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_EMBRYONICRSTS);
	}
	return nullptr;
}
EXPORT_SYMBOL(tcp_check_req);

int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	int ret = 0;
	int state = child->sk_state;

	tcp_segs_in(tcp_sk(child), skb);
	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb);
		/* The handshake completed: a waiting accept can take the child. */
		if (state == TCP_SYN_RECV && child->sk_state != state)
			parent->sk_data_ready(parent);
	} else {
		/* The owner processes it after this receive path's RCU section: its route must be held. */
		if (unlikely(skb->_skb_refdst & SKB_DST_NOREF))
			sk_backlog_dst_force(skb);
		__sk_add_backlog(child, skb);
	}
	bh_unlock_sock(child);
	sock_put(child);
	return ret;
}
EXPORT_SYMBOL(tcp_child_process);

constinit struct inet_timewait_death_row tcp_death_row = {
	.tw_count = ATOMIC_INIT(0),
	.hashinfo = &tcp_hashinfo,
	.sysctl_tw_recycle = 0,
	.sysctl_max_tw_buckets = 16384,
};

namespace {

bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

/* Out-of-window segments are answered with an ACK, rate-limited. */
enum tcp_tw_status tcp_timewait_check_oow_rate_limit(struct inet_timewait_sock *tw, const struct sk_buff *skb,
						     int mib_idx)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk(reinterpret_cast<struct sock *>(tw));

	if (!tcp_oow_rate_limited(tw->tw_net, skb, mib_idx, &tcptw->tw_last_oow_ack_time))
		return TCP_TW_ACK;
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}


} // namespace

void tcp_twsk_destructor(struct sock *sk)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);

	if (tcptw->tw_md5_key)
		kfree_rcu(tcptw->tw_md5_key, rcu);
}
EXPORT_SYMBOL_GPL(tcp_twsk_destructor);

/*
 * May a connect take over the four-tuple of this record? Only when the
 * peer's timestamps order the old and new connection's segments.
 */
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	const struct tcp_timewait_sock *tcptw = tcp_twsk(sktw);
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcptw->tw_ts_recent_stamp)
		return 0;
	/* The port search takes a record over only when asked to, and never in its first second. */
	if (twp && (!sysctl_tcp_tw_reuse || (unsigned long)get_seconds() - (unsigned long)tcptw->tw_ts_recent_stamp <= 1))
		return 0;
	tp->write_seq = tcptw->tw_sk.tw_snd_nxt + 65535 + 2;
	if (tp->write_seq == 0)
		tp->write_seq = 1;
	tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
	tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
	sock_hold(sktw);
	return 1;
}
EXPORT_SYMBOL_GPL(tcp_twsk_unique);

constinit struct timewait_sock_ops tcp_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};

/*
 * A segment for a TIME-WAIT (or orphaned FIN-WAIT-2) record. The caller's
 * reference is dropped here for TCP_TW_SUCCESS and kept for the others.
 */
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk(reinterpret_cast<struct sock *>(tw));
	u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
	struct tcp_options_received tmp_opt;
	bool paws_reject = false;

	tmp_opt.saw_tstamp = 0;
	if (th->doff > (sizeof(*th) >> 2) && tcptw->tw_ts_recent_stamp) {
		memset(&tmp_opt, 0, sizeof(tmp_opt));
		tmp_opt.tstamp_ok = 1;
		tcp_parse_options(skb, &tmp_opt, 1, nullptr);
		if (tmp_opt.saw_tstamp) {
			if (tmp_opt.rcv_tsecr)
				tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
			tmp_opt.ts_recent = tcptw->tw_ts_recent;
			tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	if (tw->tw_substate == TCP_FIN_WAIT2) {
		/* Still waiting for the peer's FIN. */
		if (paws_reject || !tcp_in_window(seq, end_seq, tw->tw_rcv_nxt, tw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
			return tcp_timewait_check_oow_rate_limit(tw, skb, VARNO_MIB_TCPACKSKIPPEDFINWAIT2);
		if (th->rst)
			goto kill;
		if (th->syn && !before(seq, tw->tw_rcv_nxt))
			return TCP_TW_RST;
		/* A duplicate ACK: nothing to do. */
		if (!th->ack || !after(end_seq, tw->tw_rcv_nxt) || end_seq == seq) {
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}
		/* New data, or a FIN not at its place: the peer must learn nobody reads. */
		if (!th->fin || end_seq != tw->tw_rcv_nxt + 1)
			return TCP_TW_RST;
		tw->tw_substate = TCP_TIME_WAIT;
		tw->tw_rcv_nxt = end_seq;
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent_stamp = (long)get_seconds();
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
		}
		if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp && tcp_tw_remember_stamp(tw))
			inet_twsk_reschedule(tw, tw->tw_timeout);
		else
			inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}

	/* TIME-WAIT proper. */
	if (!paws_reject && seq == tw->tw_rcv_nxt && (seq == end_seq || th->rst)) {
		/* An in-window segment without data. */
		if (th->rst) {
			/* A reset ends the wait at once, unless TIME-WAIT assassination is refused. */
			if (!sysctl_tcp_rfc1337) {
kill:
				inet_twsk_deschedule_put(tw);
				return TCP_TW_SUCCESS;
			}
		}
		inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
			tcptw->tw_ts_recent_stamp = (long)get_seconds();
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}
	/*
	 * A new SYN beyond the old connection, or with a newer timestamp, may open
	 * a new one on the same tuple (RFC 1122, 4.2.2.13).
	 */
	if (th->syn && !th->rst && !th->ack && !paws_reject &&
	    (after(seq, tw->tw_rcv_nxt) ||
	     (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
		u32 isn = tw->tw_snd_nxt + 65535 + 2;

		if (isn == 0)
			isn++;
		TCP_SKB_CB(skb)->tcp_tw_isn = isn;
		return TCP_TW_SYN;
	}
	if (paws_reject)
		NET_INC_STATS(tw->tw_net, VARNO_MIB_PAWSESTABREJECTED);
	if (!th->rst) {
		/* A retransmitted FIN or an old duplicate: ACK it again and keep waiting. */
		if (paws_reject || th->ack)
			inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		return tcp_timewait_check_oow_rate_limit(tw, skb, VARNO_MIB_TCPACKSKIPPEDTIMEWAIT);
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}
EXPORT_SYMBOL(tcp_timewait_state_process);

/* Replace a closing socket by a TIME-WAIT (or FIN-WAIT-2) record and close it. */
void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &tcp_death_row, state);
	bool recycle_ok = false;

	/* A peer whose timestamps the cache keeps can reuse the tuple soon: PAWS tells its old segments. */
	if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
		recycle_ok = tcp_remember_stamp(sk);
	if (tw) {
		struct tcp_timewait_sock *tcptw = tcp_twsk(reinterpret_cast<struct sock *>(tw));
		const int rto = (int)((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));

		tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
		tw->tw_rcv_nxt = tp->rcv_nxt;
		tw->tw_snd_nxt = tp->snd_nxt;
		tcptw->tw_rcv_wnd = tcp_receive_window(tp);
		tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
		tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
		tcptw->tw_ts_offset = tp->tsoffset;
		tcptw->tw_last_oow_ack_time = 0;
		/*
		 * The record's ACKs leave in the connection's traffic class and
		 * flow; one with an IPv4-mapped peer answers over IPv4 with its
		 * TOS, which the record took already.
		 */
		if (tw->tw_family == AF_INET6 && !ipv6_addr_v4mapped(&sk->sk_v6_daddr)) {
			const struct ipv6_pinfo *np = inet6_sk(sk);

			tw->tw_tos = np->tclass;
			tw->tw_flowlabel = __builtin_bswap32(np->flow_label & IPV6_FLOWLABEL_MASK);
		}
		tcptw->tw_md5_key = nullptr;
		/*
		 * The record's replies are signed as the connection's were; without
		 * memory for the copy, or a way to sign, they go unsigned.
		 */
		if (struct tcp_md5sig_key *key = tcp_sk_md5_key(sk)) {
			tcptw->tw_md5_key = static_cast<struct tcp_md5sig_key *>(kmemdup(key, sizeof(*key), GFP_ATOMIC));
			if (tcptw->tw_md5_key && !tcp_alloc_md5sig_pool()) {
				kfree(tcptw->tw_md5_key);
				tcptw->tw_md5_key = nullptr;
			}
		}
		/* Not shorter than three and a half retransmission timeouts. */
		if (timeo < rto)
			timeo = rto;
		__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
		if (recycle_ok) {
			tw->tw_timeout = rto;
		} else {
			tw->tw_timeout = TCP_TIMEWAIT_LEN;
			if (state == TCP_TIME_WAIT)
				timeo = TCP_TIMEWAIT_LEN;
		}
		inet_twsk_schedule(tw, timeo);
		inet_twsk_put(tw);
	}
	else
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPTIMEWAITOVERFLOW);
	tcp_update_metrics(sk);
	tcp_done(sk);
}
EXPORT_SYMBOL(tcp_time_wait);
