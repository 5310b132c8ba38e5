/*
 * TCP timers: retransmission with exponential backoff and the give-up
 * limits, the zero-window probe, the delayed ACK, keepalive and the
 * FIN-WAIT-2 time-out of orphans. A timer that finds the socket owned by
 * a user leaves its work to tcp_release_cb.
 */
#include <varno/tcp.h>
#include <varno/export.h>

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

/* True when the connection was given up. */
bool tcp_write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int retry_until;

	if (!((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) && icsk->icsk_retransmits >= TCP_RETR1)
		tcp_mtu_probing(icsk, sk);
	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
		retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : TCP_SYN_RETRIES;
	else if (sock_flag(sk, SOCK_DEAD))
		retry_until = TCP_ORPHAN_RETRIES ? TCP_ORPHAN_RETRIES : 8;
	else
		retry_until = sock_net(sk)->ipv4.sysctl_tcp_retries2;
	if (icsk->icsk_retransmits >= retry_until) {
		tcp_write_err(sk);
		return true;
	}
	/* TCP_USER_TIMEOUT: unacknowledged data older than the user allows ends the connection too. */
	const struct tcp_sock *tp = tcp_sk(sk);

	if (icsk->icsk_user_timeout && tp->retrans_stamp &&
	    (s32)(tcp_time_stamp() - tp->retrans_stamp) >= (s32)icsk->icsk_user_timeout) {
		tcp_write_err(sk);
		return true;
	}
	return false;
}

void tcp_probe_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->icsk_probes_out = 0;
		return;
	}
	if (icsk->icsk_probes_out > sock_net(sk)->ipv4.sysctl_tcp_retries2)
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

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_delack_timer_handler(sk);
	} else {
		inet_csk(sk)->icsk_ack.blocked = 1;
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
	if (sk->sk_state == TCP_LISTEN)
		goto out;
	if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
		if (tp->linger2 >= 0) {
			int tmo = (tp->linger2 ? tp->linger2 : (int)TCP_FIN_TIMEOUT) - (int)TCP_TIMEWAIT_LEN;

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
		u32 idle = tcp_time_stamp() - (icsk->icsk_ack.lrcvtime > tp->rcv_tstamp ? icsk->icsk_ack.lrcvtime
											: tp->rcv_tstamp);

		if (idle >= keepalive_time_when(tp)) {
			if (icsk->icsk_probes_out >= keepalive_probes(tp)) {
				tcp_send_active_reset(sk, GFP_ATOMIC);
				tcp_write_err(sk);
				goto out;
			}
			if (tcp_write_wakeup(sk) <= 0) {
				NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPKEEPALIVE);
				icsk->icsk_probes_out++;
				elapsed = keepalive_intvl_when(tp);
			} else {
				elapsed = TCP_RESOURCE_PROBE_INTERVAL;
			}
		} else {
			elapsed = keepalive_time_when(tp) - idle;
		}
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
	int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : TCP_SYNACK_RETRIES + 1;
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

	req->rsk_ops->syn_ack_timeout(req);
	if (req->num_timeout >= max_retries) {
		tcp_write_err(sk);
		return;
	}
	inet_rtx_syn_ack(sk, req);
	req->num_timeout++;
	icsk->icsk_retransmits++;
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX);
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
	if (!tp->packets_out || !head)
		return;
	tp->tlp_high_seq = 0;
	if (tcp_write_timeout(sk))
		return;
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPTIMEOUTS);
	tcp_enter_loss(sk);
	if (tcp_retransmit_skb(sk, head, 1)) {
		/* Local congestion: try again soon, without counting it as a timeout. */
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
					  icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->icsk_rto
										  : TCP_RESOURCE_PROBE_INTERVAL,
					  TCP_RTO_MAX);
		return;
	}
	icsk->icsk_backoff++;
	icsk->icsk_retransmits++;
	icsk->icsk_rto = icsk->icsk_rto * 2 < TCP_RTO_MAX ? icsk->icsk_rto * 2 : TCP_RTO_MAX;
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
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
	icsk->icsk_pending = 0;
	switch (event) {
	case ICSK_TIME_RETRANS:
		tcp_retransmit_timer(sk);
		break;
	case ICSK_TIME_PROBE0:
		tcp_probe_timer(sk);
		break;
	case ICSK_TIME_EARLY_RETRANS:
		tcp_resume_early_retransmit(sk);
		break;
	case ICSK_TIME_LOSS_PROBE:
		tcp_send_loss_probe(sk);
		break;
	default:
		break;
	}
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
