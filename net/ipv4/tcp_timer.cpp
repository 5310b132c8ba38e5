/*
 * TCP timers: retransmission with exponential backoff and the give-up
 * limits, the zero-window probe, the delayed ACK, keepalive and the
 * FIN-WAIT-2 time-out of orphans. A timer that finds the socket owned by
 * a user leaves its work to tcp_release_cb.
 */
#include <varno/tcp.h>
#include <varno/export.h>
#include <varno/random.h>
#include <net/dst.h>
#include <varno/ratelimit.h>
#include <varno/printk.h>

/*
 * Whether the retransmissions of this episode took as long as boundary
 * back-offs from the minimum time-out (the initial one for a SYN) would,
 * or timeout ticks when one is given.
 */
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 start_ts;

	if (!icsk->icsk_retransmits)
		return false;
	start_ts = tp->retrans_stamp;
	if (!start_ts) {
		const struct sk_buff *head = tcp_write_queue_head(sk);

		start_ts = head ? head->skb_mstamp.stamp_jiffies : 0;
	}
	u64 limit = timeout;

	if (!timeout) {
		const unsigned int rto_base = syn_set ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
		const unsigned int linear_backoff_thresh = 31U - (unsigned int)__builtin_clz(TCP_RTO_MAX / rto_base);

		/* In 64 bits: the linear part of a large tcp_retries2 passes what 32 bits hold. */
		if (boundary <= linear_backoff_thresh)
			limit = ((2U << boundary) - 1) * rto_base;
		else
			limit = ((2U << linear_backoff_thresh) - 1) * rto_base +
				(u64)(boundary - linear_backoff_thresh) * TCP_RTO_MAX;
	}
	return tcp_time_stamp() - start_ts >= limit;
}

/* Linear time-outs for thin streams (the first six retransmissions). */
constinit int sysctl_tcp_thin_linear_timeouts;

namespace {

void tcp_write_err(struct sock *sk)
{
	sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONTIMEOUT);
	sk->sk_error_report(sk);
	tcp_write_queue_purge(sk);
	tcp_done(sk);
}

/*
 * Black-hole detection: segments keep timing out, perhaps because the path
 * drops what is larger than some MTU without telling. Probing starts (or
 * its floor comes down) and the segments shrink to what is surely carried.
 */
void tcp_mtu_probing(struct inet_connection_sock *icsk, struct sock *sk)
{
	const struct net *net = sock_net(sk);

	if (!net->ipv4.sysctl_tcp_mtu_probing)
		return;
	if (!icsk->icsk_mtup.enabled) {
		icsk->icsk_mtup.enabled = 1;
		icsk->icsk_mtup.probe_timestamp = tcp_time_stamp();
	} else {
		const struct tcp_sock *tp = tcp_sk(sk);
		int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;

		if (net->ipv4.sysctl_tcp_base_mss < mss)
			mss = net->ipv4.sysctl_tcp_base_mss;
		if (mss < 68 - (int)tp->tcp_header_len)
			mss = 68 - (int)tp->tcp_header_len;
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
	}
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

/* Retransmissions an orphan may make: fewer when the peer already answered with an error. */
int tcp_orphan_retries(struct sock *sk, bool alive)
{
	int retries = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_orphan_retries);

	if (sk->sk_err_soft && !alive)
		retries = 0;
	/* 0 is the default: eight tries (at least 100 s at the maximum time-out). */
	if (retries == 0 && alive)
		retries = 8;
	return retries;
}

/*
 * An orphan the machine can no longer afford (too many orphans, or too
 * much memory) is closed, with a reset when the peer may still be talking.
 * 1 when the socket was closed.
 */
int tcp_out_of_resources(struct sock *sk, bool do_reset)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int shift = 0;

	if ((s32)(tcp_time_stamp() - tp->lsndtime) > 2 * (s32)TCP_RTO_MAX || !do_reset)
		shift++;
	if (sk->sk_err_soft)
		shift++;
	if (tcp_check_oom(sk, shift)) {
		/* Recently active, or a closed window with nothing in flight: the reset goes anyway. */
		if ((s32)(tcp_time_stamp() - tp->lsndtime) <= (s32)TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
			do_reset = true;
		if (do_reset)
			tcp_send_active_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPABORTONMEMORY);
		return 1;
	}
	if (!net_alive(sock_net(sk))) {
		tcp_done(sk);
		return 1;
	}
	return 0;
}

/* True when the connection was given up. */
bool tcp_write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	int retry_until;
	bool syn_set = false;

	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (icsk->icsk_retransmits) {
			if (tp->syn_fastopen || tp->syn_data)
				tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
			if (tp->syn_data && icsk->icsk_retransmits == 1)
				NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENACTIVEFAIL);
			dst_negative_advice(sk);
		} else if (!tp->syn_fastopen && !tp->syn_data && sk->sk_txhash) {
			sk->sk_txhash = net_tx_rndhash();
		}
		retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
		syn_set = true;
	} else {
		if (retransmits_timed_out(sk, (unsigned int)READ_ONCE(net->ipv4.sysctl_tcp_retries1), 0, false)) {
			/* Data in the SYN acknowledged, and little more: the path may drop what Fast Open sends. */
			if (tp->syn_data_acked && tp->bytes_acked <= tp->rx_opt.mss_clamp) {
				tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
				if (icsk->icsk_retransmits == READ_ONCE(net->ipv4.sysctl_tcp_retries1))
					NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENACTIVEFAIL);
			}
			tcp_mtu_probing(icsk, sk);
			dst_negative_advice(sk);
		} else if (sk->sk_txhash) {
			sk->sk_txhash = net_tx_rndhash();
		}
		retry_until = sock_net(sk)->ipv4.sysctl_tcp_retries2;
		if (sock_flag(sk, SOCK_DEAD)) {
			const bool alive = icsk->icsk_rto < TCP_RTO_MAX;

			retry_until = tcp_orphan_retries(sk, alive);
			const bool do_reset = alive || !retransmits_timed_out(sk, retry_until, 0, false);

			if (tcp_out_of_resources(sk, do_reset))
				return true;
		}
	}
	if (retransmits_timed_out(sk, retry_until, syn_set ? 0 : icsk->icsk_user_timeout, syn_set)) {
		tcp_write_err(sk);
		return true;
	}
	return false;
}

void tcp_probe_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = tcp_send_head(sk);

	if (tp->packets_out || !head) {
		icsk->icsk_probes_out = 0;
		return;
	}
	/*
	 * A peer that keeps answering with a shut window resets the probe
	 * count on every answer: the user's time-out counts instead, from the
	 * first probe for the buffer waiting at the head.
	 */
	const u32 start_ts = head->skb_mstamp.stamp_jiffies;

	if (!start_ts) {
		head->skb_mstamp.stamp_jiffies = tcp_time_stamp();
	} else if (icsk->icsk_user_timeout && (s32)(tcp_time_stamp() - start_ts) > (s32)icsk->icsk_user_timeout) {
		tcp_write_err(sk);
		return;
	}
	int max_probes = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retries2);

	if (sock_flag(sk, SOCK_DEAD)) {
		/* An orphan gets the orphans' retries, and none once its time-out is at the maximum. */
		const bool alive = inet_csk_rto_backoff(icsk, TCP_RTO_MAX) < TCP_RTO_MAX;

		max_probes = tcp_orphan_retries(sk, alive);
		if (!alive && icsk->icsk_backoff >= max_probes) {
			tcp_write_err(sk);
			return;
		}
		if (tcp_out_of_resources(sk, true))
			return;
	}
	if (icsk->icsk_probes_out > max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk);
}

void tcp_write_timer(unsigned long data)
{
	auto *sk = reinterpret_cast<struct sock *>(data);

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_write_timer_handler(sk);
	} else {
		/* The owner runs it when it lets go; that keeps this reference. */
		if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
			sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_delack_timer(unsigned long data)
{
	auto *sk = reinterpret_cast<struct sock *>(data);
	struct inet_connection_sock *icsk = inet_csk(sk);

	bh_lock_sock(sk);
	/*
	 * Armed for an expiry no later than the one recorded, the timer stayed
	 * as it was (inet_csk_arm_timer): a run before the recorded expiry is
	 * early, and it only goes again for that expiry. Owner or not, nothing
	 * else happens, as if it had been armed for the recorded one.
	 */
	const unsigned long timeout = READ_ONCE(icsk->icsk_ack.timeout);

	if (time_after(timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
	} else if (!sock_owned_by_user(sk)) {
		tcp_delack_timer_handler(sk);
	} else {
		icsk->icsk_ack.blocked = 1;
		NET_INC_STATS(sock_net(sk), VARNO_MIB_DELAYEDACKLOCKED);
		if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
			sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_keepalive_timer(unsigned long data)
{
	auto *sk = reinterpret_cast<struct sock *>(data);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 elapsed;

	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		/* Try again shortly. */
		inet_csk_reset_keepalive_timer(sk, HZ / 20);
		goto out;
	}
	if (sk->sk_state == TCP_LISTEN) {
		/* Nothing arms it on a listener: whoever did is wrong. */
		pr_err("Hmm... keepalive on a LISTEN ???\n");
		goto out;
	}
	if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
		if (tp->linger2 >= 0) {
			const int tmo = tcp_fin_time(sk) - (int)TCP_TIMEWAIT_LEN;

			/* The rest of the wait for the peer's FIN is spent as a record. */
			if (tmo > 0) {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
		/* An orphan waited long enough for the peer's FIN. */
		tcp_send_active_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
		goto out;
	}
	if (!sock_flag(sk, SOCK_KEEPOPEN) || ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_SYN_SENT)))
		goto out;
	elapsed = keepalive_time_when(tp);
	/* Data in flight or waiting: the retransmission timer watches the peer. */
	if (tp->packets_out || tcp_send_head(sk))
		goto resched;
	{
		const u32 idle = keepalive_time_elapsed(tp);

		if (idle >= keepalive_time_when(tp)) {
			/* A user time-out, once a probe went unanswered for it, decides instead of the probe count. */
			const u32 user_timeout = icsk->icsk_user_timeout;

			if ((user_timeout && idle >= user_timeout && icsk->icsk_probes_out > 0) ||
			    (!user_timeout && icsk->icsk_probes_out >= keepalive_probes(tp))) {
				tcp_send_active_reset(sk, GFP_ATOMIC);
				tcp_write_err(sk);
				goto out;
			}
			if (tcp_write_wakeup(sk, VARNO_MIB_TCPKEEPALIVE) <= 0) {
				icsk->icsk_probes_out++;
				elapsed = keepalive_intvl_when(tp);
			} else {
				elapsed = TCP_RESOURCE_PROBE_INTERVAL;
			}
		} else {
			elapsed = keepalive_time_when(tp) - idle;
		}
		sk_mem_reclaim(sk);
	}
resched:
	inet_csk_reset_keepalive_timer(sk, elapsed);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}

} // namespace

namespace {

/* A Fast Open child still in its handshake resends its SYN-ACK, nothing else. */
void tcp_fastopen_synack_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries
						 : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_synack_retries) + 1;
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

	/* Past what num_timeout counts the count would wrap to 0 and the child never give up. */
	if (max_retries > REQSK_TIMEOUTS_MAX)
		max_retries = REQSK_TIMEOUTS_MAX;
	req->rsk_ops->syn_ack_timeout(req);
	if (req->num_timeout >= max_retries) {
		tcp_write_err(sk);
		return;
	}
	inet_rtx_syn_ack(sk, req);
	req->num_timeout++;
	icsk->icsk_retransmits++;
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, reqsk_timeout_interval(req->num_timeout), TCP_RTO_MAX);
}

} // namespace

void tcp_retransmit_timer(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct sk_buff *head = tcp_write_queue_head(sk);

	if (tp->fastopen_rsk) {
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		tcp_fastopen_synack_timer(sk);
		return;
	}
	if (!tp->packets_out)
		return;
	if (WARN_ON_ONCE(!head))
		return;
	tp->tlp_high_seq = 0;
	if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		/*
		 * The peer shrank its window over data already sent: keep
		 * resending the head (without backing off) while it still
		 * answers, give up after the longest time-out of silence.
		 */
		const struct inet_sock *inet = inet_sk(sk);

		if (sk->sk_family == AF_INET)
			printk_ratelimited(KERN_DEBUG "Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
					    &inet->inet_daddr, __builtin_bswap16(inet->inet_dport), inet->inet_num,
					    tp->snd_una, tp->snd_nxt);
		else
			printk_ratelimited(KERN_DEBUG "Peer %pI6:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
					    &sk->sk_v6_daddr, __builtin_bswap16(inet->inet_dport), inet->inet_num,
					    tp->snd_una, tp->snd_nxt);
		if (tcp_time_stamp() - tp->rcv_tstamp > TCP_RTO_MAX) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk);
		tcp_retransmit_skb(sk, head, 1);
		__sk_dst_reset(sk);
		goto out_reset_timer;
	}
	if (tcp_write_timeout(sk))
		return;
	if (!icsk->icsk_retransmits) {
		int mib_idx;

		if (icsk->icsk_ca_state == TCP_CA_Recovery)
			mib_idx = tcp_is_sack(tp) ? VARNO_MIB_TCPSACKRECOVERYFAIL : VARNO_MIB_TCPRENORECOVERYFAIL;
		else if (icsk->icsk_ca_state == TCP_CA_Loss)
			mib_idx = VARNO_MIB_TCPLOSSFAILURES;
		else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out)
			mib_idx = tcp_is_sack(tp) ? VARNO_MIB_TCPSACKFAILURES : VARNO_MIB_TCPRENOFAILURES;
		else
			mib_idx = VARNO_MIB_TCPTIMEOUTS;
		NET_INC_STATS(sock_net(sk), mib_idx);
	}
	tcp_enter_loss(sk);
	if (tcp_retransmit_skb(sk, head, 1) > 0) {
		/* Local congestion: try again soon, without backing off. */
		if (!icsk->icsk_retransmits)
			icsk->icsk_retransmits = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
					  icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->icsk_rto
										  : TCP_RESOURCE_PROBE_INTERVAL,
					  TCP_RTO_MAX);
		return;
	}
	/*
	 * Both stop at the most their byte holds: wrapped to 0, the count
	 * would say nothing was retransmitted (no give-up test, a new episode
	 * for the undo and the failure counters, linear time-outs again).
	 */
	if (icsk->icsk_backoff < U8_MAX)
		icsk->icsk_backoff++;
	if (icsk->icsk_retransmits < U8_MAX)
		icsk->icsk_retransmits++;
out_reset_timer:
	if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) &&
	    tcp_stream_is_thin(tp) && icsk->icsk_retransmits <= 6) {
		/* A thin stream's few segments are resent at the same pace a while (no back-off). */
		icsk->icsk_backoff = 0;
		/*
		 * Without a round trip measured yet (no sample from a handshake
		 * whose SYN went again, the time-out seeded from a cached one)
		 * the estimate is of nothing: the time-out it has stays.
		 */
		if (tp->srtt_us) {
			u32 rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);

			icsk->icsk_rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
		}
	} else {
		icsk->icsk_rto = icsk->icsk_rto * 2 < TCP_RTO_MAX ? icsk->icsk_rto * 2 : TCP_RTO_MAX;
	}
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	if (retransmits_timed_out(sk, (unsigned int)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retries1) + 1, 0, false))
		__sk_dst_reset(sk);
}

void tcp_write_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int event;

	if (((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)) || !icsk->icsk_pending)
		return;
	if (time_after(icsk->icsk_timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		return;
	}
	event = icsk->icsk_pending;
	/*
	 * An early retransmit or a loss probe keeps its event while it runs:
	 * the RTO it re-arms then still counts from the head's send, not from
	 * this delay (a probe that went out clears it itself).
	 */
	switch (event) {
	case ICSK_TIME_EARLY_RETRANS:
		tcp_resume_early_retransmit(sk);
		break;
	case ICSK_TIME_LOSS_PROBE:
		tcp_send_loss_probe(sk);
		break;
	case ICSK_TIME_RETRANS:
		icsk->icsk_pending = 0;
		tcp_retransmit_timer(sk);
		break;
	case ICSK_TIME_PROBE0:
		icsk->icsk_pending = 0;
		tcp_probe_timer(sk);
		break;
	default:
		icsk->icsk_pending = 0;
		break;
	}
	/* What the event freed stays in reserve only up to one quantum. */
	sk_mem_reclaim(sk);
}

void tcp_delack_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	sk_mem_reclaim(sk);
	if (((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)) || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
		return;
	if (time_after(icsk->icsk_ack.timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
		return;
	}
	icsk->icsk_ack.pending &= (u8)~ICSK_ACK_TIMER;
	if (!skb_queue_empty(&tcp_sk(sk)->ucopy.prequeue)) {
		/* The reader went to sleep before it took what it had prequeued. */
		struct tcp_sock *tp = tcp_sk(sk);
		struct sk_buff *skb;

		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPSCHEDULERFAILED);
		while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
			sk_backlog_rcv(sk, skb);
		tp->ucopy.memory = 0;
	}
	if (inet_csk_ack_scheduled(sk)) {
		if (!icsk->icsk_ack.pingpong) {
			/* Delayed ACKs of a bulk receiver: back off the interval. */
			icsk->icsk_ack.ato = icsk->icsk_ack.ato << 1 < icsk->icsk_rto ? icsk->icsk_ack.ato << 1
										  : icsk->icsk_rto;
		} else {
			/* Interactive, but the reply did not come: leave interactive mode. */
			icsk->icsk_ack.pingpong = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		}
		tcp_send_ack(sk);
		NET_INC_STATS(sock_net(sk), VARNO_MIB_DELAYEDACKS);
	}
	if (tcp_under_memory_pressure(sk))
		sk_mem_reclaim(sk);
}

void tcp_init_xmit_timers(struct sock *sk)
{
	inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
}
EXPORT_SYMBOL(tcp_init_xmit_timers);

/* Only counted here: the retransmission is the caller's. */
void tcp_syn_ack_timeout(const struct request_sock *req)
{
	NET_INC_STATS(sock_net(req->rsk_listener), VARNO_MIB_TCPTIMEOUTS);
}
EXPORT_SYMBOL(tcp_syn_ack_timeout);

void tcp_set_keepalive(struct sock *sk, int val)
{
	if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
		return;
	if (val && !sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
	else if (!val)
		inet_csk_delete_keepalive_timer(sk);
}
EXPORT_SYMBOL_GPL(tcp_set_keepalive);
