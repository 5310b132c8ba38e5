/*
 * TCP: the connection state of a TCP socket, the control block every
 * segment carries in skb->cb, sequence arithmetic, congestion-control
 * operations, and the entry points shared by the TCP sources.
 */
#pragma once
#include <varno/cubic_root.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_hashtables.h>
#include <varno/inet_timewait_sock.h>
#include <uapi/varno/tcp.h>
#include <net/ipv6.h>
#include <net/inet_ecn.h>
#include <varno/win_minmax.h>
#include <varno/percpu_counter.h>
#include <varno/fs.h>
#include <varno/timekeeping.h>
#include <varno/slab.h>
#include <varno/memcontrol.h>
#include <varno/net_namespace.h>

/* Connection states (the values every protocol shares are in sock.h). */
enum {
	TCP_SYN_SENT = 2,
	TCP_SYN_RECV = 3,
	TCP_FIN_WAIT1 = 4,
	TCP_FIN_WAIT2 = 5,
	TCP_CLOSE_WAIT = 8,
	TCP_LAST_ACK = 9,
	TCP_CLOSING = 11,
	TCP_MAX_STATES = 13,
};

#define TCPF_ESTABLISHED	(1 << TCP_ESTABLISHED)
#define TCPF_SYN_SENT		(1 << TCP_SYN_SENT)
#define TCPF_SYN_RECV		(1 << TCP_SYN_RECV)
#define TCPF_FIN_WAIT1		(1 << TCP_FIN_WAIT1)
#define TCPF_FIN_WAIT2		(1 << TCP_FIN_WAIT2)
#define TCPF_TIME_WAIT		(1 << TCP_TIME_WAIT)
#define TCPF_CLOSE		(1 << TCP_CLOSE)
#define TCPF_CLOSE_WAIT		(1 << TCP_CLOSE_WAIT)
#define TCPF_LAST_ACK		(1 << TCP_LAST_ACK)
#define TCPF_LISTEN		(1 << TCP_LISTEN)
#define TCPF_CLOSING		(1 << TCP_CLOSING)
#define TCPF_NEW_SYN_RECV	(1 << TCP_NEW_SYN_RECV)

/* ---- sequence arithmetic: modulo 2^32, "before" means less than half the space behind ---- */

static inline bool before(u32 seq1, u32 seq2)
{
	return (s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

/* seq2 <= seq1 <= seq3 */
static inline bool between(u32 seq1, u32 seq2, u32 seq3)
{
	return seq3 - seq2 >= seq1 - seq2;
}

/* ---- the per-segment control block ---- */

/* sacked bits */
#define TCPCB_SACKED_ACKED	0x01
#define TCPCB_SACKED_RETRANS	0x02
#define TCPCB_LOST		0x04
#define TCPCB_REPAIRED		0x10
#define TCPCB_EVER_RETRANS	0x80
#define TCPCB_TAGBITS		(TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_LOST)
#define TCPCB_RETRANS		(TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED)

struct tcp_skb_cb {
	u32 seq;
	u32 end_seq;
	union {
		u32 tcp_tw_isn;
		struct {
			u16 tcp_gso_segs;
			u16 tcp_gso_size;
		};
	};
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u8 txstamp_ack : 1, eor : 1, unused : 6;
	u32 ack_seq;
	union {
		/* On the write queue: the delivery state when the buffer was last sent, for rate samples. */
		struct {
			/* in_flight: the bytes outstanding up to the buffer's end when it was last sent. */
			u32 in_flight : 30, is_app_limited : 1, unused : 1;
			u32 delivered;
			struct skb_mstamp first_tx_mstamp;
			/* 0 once the buffer gave its sample. */
			struct skb_mstamp delivered_mstamp;
		} tx;
		/* Received: the network layer's control block, moved out of the way. */
		union {
			struct inet_skb_parm h4;
			struct inet6_skb_parm h6;
		} header;
	};
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return (struct tcphdr *)skb_transport_header(skb);
}
static inline unsigned int tcp_hdrlen(const struct sk_buff *skb)
{
	return tcp_hdr(skb)->doff * 4;
}
static inline u8 tcp_flag_byte(const struct tcphdr *th)
{
	return ((const u8 *)th)[13];
}

/* ---- options ---- */

struct tcp_options_received {
	long ts_recent_stamp;
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4, rcv_wscale : 4;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};

/* A Fast Open cookie as carried by the option: len 0 asks for one, -1 is malformed or none. */
#define TCP_FASTOPEN_COOKIE_MIN	4
#define TCP_FASTOPEN_COOKIE_MAX	16
#define TCP_FASTOPEN_COOKIE_SIZE	8
#define TCP_FASTOPEN_KEY_LENGTH	16
#define TCPOPT_FASTOPEN_MAGIC	0xF989
#define TCPOLEN_EXP_FASTOPEN_BASE	4
#define TCPOLEN_FASTOPEN_BASE	2

struct tcp_fastopen_cookie {
	union {
		u8 val[TCP_FASTOPEN_COOKIE_MAX];
		u32 val32[TCP_FASTOPEN_COOKIE_MAX / 4];
	};
	s8 len;
	bool exp;
};

struct msghdr;

/* MD5 signatures (RFC 2385): a key per peer address. */
union tcp_md5_addr {
	struct in_addr a4;
	struct in6_addr a6;
};

struct tcp_md5sig_key {
	struct hlist_node node;
	u8 keylen;
	u8 family;
	union tcp_md5_addr addr;
	u8 key[TCP_MD5SIG_MAXKEYLEN];
	struct rcu_head rcu;
};

struct tcp_md5sig_info {
	struct hlist_head head;
	struct rcu_head rcu;
};

#define TCPOLEN_MD5SIG_ALIGNED	20

/* How a socket signs: per address family (IPv4, IPv6, IPv6 talking to an IPv4-mapped peer). */
struct tcp_sock_af_ops {
	/* The socket's key for the peer of addr_sk (a full or request socket). */
	struct tcp_md5sig_key *(*md5_lookup)(const struct sock *sk, const struct sock *addr_sk);
	/* The digest of a whole segment: 0, or 1 with the 16 bytes zeroed. */
	int (*calc_md5_hash)(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
			     const struct sk_buff *skb);
	int (*md5_parse)(struct sock *sk, char __user *optval, int optlen);
};

/* Data a client hands to its SYN (sendmsg with MSG_FASTOPEN). */
struct tcp_fastopen_request {
	struct tcp_fastopen_cookie cookie;
	struct msghdr *data;
	size_t size;
	int copied;
};

/* The tcp_fastopen setting's bits. */
#define TFO_CLIENT_ENABLE	0x1
#define TFO_SERVER_ENABLE	0x2
#define TFO_CLIENT_NO_COOKIE	0x4
#define TFO_SERVER_COOKIE_NOT_REQD	0x200
#define TFO_SERVER_WO_SOCKOPT1	0x400

static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}

/* sack_ok bits: SACK agreed on the handshake, forward ACK in use, the peer sent a D-SACK. */
#define TCP_SACK_SEEN		(1 << 0)
#define TCP_FACK_ENABLED	(1 << 1)
#define TCP_DSACK_SEEN		(1 << 2)

/* PAWS: a timestamp older than 24 days cannot be compared any more. */
#define TCP_PAWS_24DAYS		(60 * 60 * 24 * 24)
/* A reset passes PAWS once the stored timestamp is a maximum segment lifetime old. */
#define TCP_PAWS_MSL		60
#define TCP_PAWS_WINDOW		1

static inline bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win)
{
	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
		return true;
	if (unlikely((long)get_seconds() >= rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS))
		return true;
	/* Nothing recorded yet (a peer that starts its clock at 0 cannot be checked). */
	return !rx_opt->ts_recent;
}

static inline bool tcp_paws_reject(const struct tcp_options_received *rx_opt, int rst)
{
	if (tcp_paws_check(rx_opt, 0))
		return false;
	/* A reset after a long silence: the peer may have rebooted with a new clock. */
	return !(rst && (long)get_seconds() >= rx_opt->ts_recent_stamp + TCP_PAWS_MSL);
}

struct tcp_sack_block_wire {
	__be32 start_seq;
	__be32 end_seq;
};

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

/* The family's part of answering a SYN (IPv4: tcp_request_sock_ipv4_ops). */
/* What a SYN-ACK answers: a request, a Fast Open child, or a SYN answered with a cookie. */
enum tcp_synack_type {
	TCP_SYNACK_NORMAL,
	TCP_SYNACK_FASTOPEN,
	TCP_SYNACK_COOKIE,
};

struct tcp_request_sock_ops {
	u16 mss_clamp;
	/* The listener's key for the peer of a request (addr_sk), and the digest of its segments. */
	struct tcp_md5sig_key *(*req_md5_lookup)(const struct sock *sk, const struct sock *addr_sk);
	int (*calc_md5_hash)(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
			     const struct sk_buff *skb);
	void (*init_req)(struct request_sock *req, const struct sock *sk_listener, struct sk_buff *skb);
	/* The cookie for a SYN, replacing *mss by the one it encodes. */
	u32 (*cookie_init_seq)(const struct sk_buff *skb, u16 *mss);
	/* *strict (when given): whether the route leads straight to the peer (no source route redirected it). */
	struct dst_entry *(*route_req)(const struct sock *sk, struct flowi *fl, const struct request_sock *req,
				       bool *strict);
	u32 (*init_seq)(const struct sk_buff *skb);
	int (*send_synack)(const struct sock *sk, struct dst_entry *dst, struct flowi *fl,
			   struct request_sock *req, struct tcp_fastopen_cookie *foc,
			   enum tcp_synack_type synack_type);
};

struct tcp_request_sock {
	struct inet_request_sock req;
	const struct tcp_request_sock_ops *af_specific;
	unsigned long snt_synack;
	bool tfo_listener;
	u32 txhash;
	u32 rcv_isn;
	u32 snt_isn;
	u32 last_oow_ack_time;
	u32 rcv_nxt;
};

static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}

static inline int tcp_rsk_send_synack(const struct tcp_request_sock_ops *af_ops, const struct sock *sk,
				      struct dst_entry *dst, struct flowi *fl, struct request_sock *req)
{
	return af_ops->send_synack(sk, dst, fl, req, nullptr, TCP_SYNACK_NORMAL);
}

/* ---- the TCP socket ---- */

struct tcp_sock {
	struct inet_connection_sock inet_conn;
	u16 tcp_header_len;
	u16 gso_segs;
	/* The headers of the SYN that opened the connection when the listener asked (TCP_SAVE_SYN): length, then bytes. */
	u32 *saved_syn;
	u8 save_syn : 1;
	__be32 pred_flags;
	u64 bytes_received;
	u32 segs_in;
	u32 rcv_nxt;
	u32 copied_seq;
	u32 rcv_wup;
	u32 snd_nxt;
	u32 segs_out;
	u64 bytes_acked;
	u32 snd_una;
	u32 snd_sml;
	u32 rcv_tstamp;
	u32 lsndtime;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u16 advmss;
	u8 nonagle : 4, thin_lto : 1, thin_dupack : 1, repair : 1, frto : 1;
	/* The queue repair operations address (TCP_NO_QUEUE, TCP_RECV_QUEUE, TCP_SEND_QUEUE). */
	u8 repair_queue;
	u8 keepalive_probes;
	u32 srtt_us;
	u32 mdev_us;
	u32 mdev_max_us;
	u32 rttvar_us;
	u32 rtt_seq;
	u32 packets_out;
	u32 retrans_out;
	/* The largest packets_out of the current window of data, and that window's right edge. */
	u32 max_packets_out;
	u32 max_packets_seq;
	u16 urg_data;
	u8 ecn_flags;
	u32 reordering;
	u32 snd_up;
	struct tcp_options_received rx_opt;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 snd_cwnd_used;
	u32 snd_cwnd_stamp;
	/* The last flight was limited by the congestion window (not by the application). */
	u8 is_cwnd_limited : 1;
	u32 prior_cwnd;
	/* The threshold an undo restores (0: the reduction must not be undone upwards). */
	u32 prior_ssthresh;
	u32 prr_delivered;
	u32 prr_out;
	u32 delivered;
	u32 lost;
	u32 rcv_wnd;
	u32 write_seq;
	u32 notsent_lowat;
	u32 pushed_seq;
	u32 lost_out;
	u32 sacked_out;
	/* Segments received beyond rcv_nxt, in sequence order. */
	/* Received beyond rcv_nxt, by sequence; the highest buffer is kept at hand for appending. */
	struct rb_root out_of_order_queue;
	struct sk_buff *ooo_last_skb;
	/*
	 * The reader waiting in recvmsg (task): segments left for it to process
	 * in its own context and their true size, and its message (msg), into
	 * which the input path copies up to len bytes while it holds the lock.
	 */
	struct {
		struct sk_buff_head prequeue;
		struct task_struct *task;
		struct msghdr *msg;
		int memory;
		int len;
	} ucopy;
	u32 high_seq;
	u32 retrans_stamp;
	u32 undo_marker;
	int undo_retrans;
	u32 total_retrans;
	u32 urg_seq;
	unsigned int keepalive_time;
	unsigned int keepalive_intvl;
	int linger2;
	/* The receiver's round-trip estimate (ticks, shifted left by 3) and its measurement. */
	struct {
		u32 rtt;
		u32 seq;
		u32 time;
	} rcv_rtt_est;
	struct {
		int space;
		u32 seq;
		u32 time;
	} rcvq_space;
	u32 tsoffset;
	u32 dupacks;
	struct request_sock *fastopen_rsk;
	u32 snd_isn;
	u32 rcv_isn;
	/* Work deferred while the user owned the socket (TCP_*_DEFERRED bits), and the small-queue state. */
	unsigned long tsq_flags;
	/* On a processor's list of senders to restart once their buffers below were freed. */
	struct list_head tsq_node;
	/* The MTU an ICMP "fragmentation needed" reported, for the deferred reduction. */
	u32 mtu_info;
	/* The path-MTU probe in flight (icsk_mtup.probe_size non-zero): its sequence range. */
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;
	/* When the last challenge or out-of-window ACK went out, for their rate limit. */
	u32 last_oow_ack_time;
	/* Segments with data each way, and the smallest round trip seen (µs, 0 before the first). */
	u32 data_segs_in;
	u32 data_segs_out;
	/* The least round trip (µs) over the last tcp_min_rtt_wlen seconds. */
	struct minmax rtt_min;
	/* SACK: the D-SACK block and the blocks the next ACK reports, the last ACK's blocks. */
	struct tcp_sack_block duplicate_sack[1];
	struct tcp_sack_block selective_acks[4];
	struct tcp_sack_block recv_sack_cache[4];
	/* The buffer after the highest SACKed one (NULL: the last one is), and the forward-ACK count. */
	struct sk_buff *highest_sack;
	u32 fackets_out;
	/*
	 * Delivery-rate sampling: where the current interval began, when the
	 * last delivery was seen, the kept rate, and the delivered count up to
	 * which the flow is application-limited (0: it is not).
	 */
	u32 app_limited;
	struct skb_mstamp first_tx_mstamp;
	struct skb_mstamp delivered_mstamp;
	u32 rate_delivered;
	u32 rate_interval_us;
	u8 rate_app_limited : 1, is_sack_reneg : 1, do_early_retrans : 1;
	/* snd_nxt when a tail loss probe went out (0: none outstanding). */
	u32 tlp_high_seq;
	/* Where loss marking stopped, and the segments counted before it (NULL: from the head). */
	struct sk_buff *lost_skb_hint;
	int lost_cnt_hint;
	/* Where the next retransmission walk starts (NULL: at the head), and the end of what is marked lost. */
	struct sk_buff *retransmit_skb_hint;
	u32 retransmit_high;
	/* RACK: the send time of the most recently sent buffer known delivered. */
	struct tcp_rack {
		struct skb_mstamp mstamp;
		u8 advanced : 1, reord : 1;
	} rack;
	/* Fast Open, active side: the SYN asked for or used a cookie (in the experimental form), carried data, had it acknowledged. */
	u8 syn_fastopen : 1, syn_fastopen_exp : 1, syn_data : 1, syn_data_acked : 1;
	/* The data of a connect by sendmsg with MSG_FASTOPEN, until the SYN is built. */
	struct tcp_fastopen_request *fastopen_req;
	/* The MD5 signature keys of the peers (NULL before the first). */
	struct tcp_md5sig_info __rcu *md5sig_info;
	const struct tcp_sock_af_ops *af_specific;
};

enum tsq_flags {
	TSQ_THROTTLED,   /* the sender stopped for bytes still below it in the device layer */
	TSQ_QUEUED,      /* on a processor's small-queue list */
	TCP_TSQ_DEFERRED,
	TCP_WRITE_TIMER_DEFERRED,
	TCP_DELACK_TIMER_DEFERRED,
	TCP_MTU_REDUCED_DEFERRED,
};
/* The bits of work deferred to the socket's owner. */
#define TCP_DEFERRED_ALL                                                                     \
	((1UL << TCP_TSQ_DEFERRED) | (1UL << TCP_WRITE_TIMER_DEFERRED) | (1UL << TCP_DELACK_TIMER_DEFERRED) | \
	 (1UL << TCP_MTU_REDUCED_DEFERRED))
static_assert(TCP_DEFERRED_ALL == 0x3c);

static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
	return (struct tcp_sock *)sk;
}

/*
 * Counts a segment the socket is handed, before its header is pulled: a
 * segment merged by receive offload counts as the segments it carries, and
 * as data when anything follows its header.
 */
static inline void tcp_segs_in(struct tcp_sock *tp, const struct sk_buff *skb)
{
	u16 segs = skb_shinfo(skb)->gso_segs;

	if (!segs)
		segs = 1;
	tp->segs_in += segs;
	if (skb->len > tcp_hdrlen(skb))
		tp->data_segs_in += segs;
}

/* A SYN or a child refused by a listener: its own drop count and the protocol's both count it. */
static inline void tcp_listendrop(struct sock *sk)
{
	atomic_inc(&sk->sk_drops);
	NET_INC_STATS(sock_net(sk), VARNO_MIB_LISTENDROPS);
}

/* Forget the SYN headers the connection kept. */
static inline void tcp_saved_syn_free(struct tcp_sock *tp)
{
	kfree(tp->saved_syn);
	tp->saved_syn = nullptr;
}

/*
 * The SYN headers a request kept pass to the child that now owns it. Only
 * the owner takes them: processors that complete the same request at once
 * each clone a child, and a loser's would free them with itself.
 */
static inline void tcp_move_syn(struct tcp_sock *tp, struct request_sock *req)
{
	tp->saved_syn = req->saved_syn;
	req->saved_syn = nullptr;
}

/* ecn_flags bits */
#define TCP_ECN_OK		1
#define TCP_ECN_QUEUE_CWR	2
#define TCP_ECN_DEMAND_CWR	4
#define TCP_ECN_SEEN		8

/* nonagle bits */
#define TCP_NAGLE_OFF		1
#define TCP_NAGLE_CORK		2
#define TCP_NAGLE_PUSH		4

#define TCP_MSS_DEFAULT		536U
#define TCP_MIN_MSS		88U
#define TCP_MAX_WSCALE		14U
#define TCP_INIT_CWND		10
#define TCP_INFINITE_SSTHRESH	0x7fffffff
#define TCP_FASTRETRANS_THRESH	3
/* The timeout of a connection whose handshake gave no RTT sample. */
#define TCP_TIMEOUT_FALLBACK	((unsigned)(3 * HZ))
/* The largest header room a segment needs: TCP with options, IP, link and tunnel headers. */
#define MAX_TCP_HEADER		304
#define MAX_TCP_OPTION_SPACE	40
#define TCP_MAX_QUICKACKS	16U
#define TCP_TIMEWAIT_LEN	(60 * HZ)
#define TCP_FIN_TIMEOUT		(60 * HZ)
#define TCP_KEEPALIVE_TIME	(120 * 60 * HZ)
#define TCP_KEEPALIVE_PROBES	9
#define TCP_KEEPALIVE_INTVL	(75 * HZ)
#define TCP_SYN_RETRIES		6
#define TCP_SYNACK_RETRIES	5
#define TCP_RETR1		3
#define TCP_RETR2		15
#define TCP_ORPHAN_RETRIES	0

#define TCPOLEN_TSTAMP_ALIGNED	12
#define TCPOLEN_WSCALE_ALIGNED	4
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_SACK_BASE_ALIGNED 4
#define TCP_NUM_SACKS		4
/* The timestamp option as the fast path expects it: NOP, NOP, kind, length. */
#define TCP_TSTAMP_ALIGNED_WORD	((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP)

#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))

/* The socket's cached route, for a caller that owns the socket (no reference taken). */
static inline struct dst_entry *__sk_dst_get_raw(const struct sock *sk)
{
	return sk->sk_dst_cache;
}

static inline unsigned int tcp_left_out(const struct tcp_sock *tp)
{
	return tp->sacked_out + tp->lost_out;
}
static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}
static inline bool tcp_in_slow_start(const struct tcp_sock *tp)
{
	return tp->snd_cwnd < tp->snd_ssthresh;
}
static inline u32 tcp_time_stamp(void)
{
	return (u32)jiffies;
}
/* The smallest round trip seen (µs); ~0 before the first sample. */
static inline u32 tcp_min_rtt(const struct tcp_sock *tp)
{
	return minmax_get(&tp->rtt_min);
}
static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);

	return win < 0 ? 0 : (u32)win;
}
extern "C" int sysctl_tcp_adv_win_scale;
/* The usable part of a buffer's space: tcp_adv_win_scale says how much goes to overhead (half by default). */
static inline int __tcp_win_from_space(int space, int scale)
{
	return scale <= 0 ? space >> -scale : space - (space >> scale);
}
static inline int tcp_win_from_space(int space)
{
	return __tcp_win_from_space(space, READ_ONCE(sysctl_tcp_adv_win_scale));
}
static inline int tcp_space(const struct sock *sk)
{
	return tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc));
}
static inline int tcp_full_space(const struct sock *sk)
{
	return tcp_win_from_space(sk->sk_rcvbuf);
}
/* The socket's own keepalive settings, or its namespace's where it set none. */
static inline u32 keepalive_time_when(const struct tcp_sock *tp)
{
	const struct net *net = sock_net(reinterpret_cast<const struct sock *>(tp));

	return tp->keepalive_time ? tp->keepalive_time : (u32)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_time);
}
static inline u32 keepalive_intvl_when(const struct tcp_sock *tp)
{
	const struct net *net = sock_net(reinterpret_cast<const struct sock *>(tp));

	return tp->keepalive_intvl ? tp->keepalive_intvl : (u32)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_intvl);
}
/* Idle time of the connection: since the last segment or ACK received, whichever came later. */
static inline u32 keepalive_time_elapsed(const struct tcp_sock *tp)
{
	const struct inet_connection_sock *icsk = &tp->inet_conn;
	const u32 now = tcp_time_stamp();
	const u32 since_data = now - icsk->icsk_ack.lrcvtime, since_ack = now - tp->rcv_tstamp;

	return since_data < since_ack ? since_data : since_ack;
}
static inline int keepalive_probes(const struct tcp_sock *tp)
{
	const struct net *net = sock_net(reinterpret_cast<const struct sock *>(tp));

	return tp->keepalive_probes ? tp->keepalive_probes : READ_ONCE(net->ipv4.sysctl_tcp_keepalive_probes);
}
/* A connection request's mark: the listener's, or the SYN's when the listener has none and the namespace says so. */
static inline u32 inet_request_mark(const struct sock *sk, const struct sk_buff *skb)
{
	if (!sk->sk_mark && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept))
		return skb->mark;
	return sk->sk_mark;
}
int inet_request_bound_dev_if(const struct sock *sk, const struct sk_buff *skb);
/*
 * How long an orphan waits in FIN-WAIT-2: its own lifetime or the
 * namespace's, never shorter than three and a half retransmission
 * time-outs (the peer's FIN may still be on its way after a loss).
 */
static inline int tcp_fin_time(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int fin_timeout = tp->linger2 ? tp->linger2 : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout);
	const int rto = (int)inet_csk(sk)->icsk_rto;

	if (fin_timeout < (rto << 2) - (rto >> 1))
		fin_timeout = (rto << 2) - (rto >> 1);
	return fin_timeout;
}
static inline struct sk_buff *tcp_send_head(const struct sock *sk)
{
	return sk->sk_send_head;
}
static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk)
{
	return skb_peek(&sk->sk_write_queue);
}
static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk)
{
	return skb_peek_tail(&sk->sk_write_queue);
}
static inline struct sk_buff *tcp_write_queue_prev(const struct sock *sk, const struct sk_buff *skb)
{
	return skb_queue_is_first(&sk->sk_write_queue, skb) ? nullptr : skb->prev;
}
static inline struct sk_buff *tcp_write_queue_next(const struct sock *sk, const struct sk_buff *skb)
{
	return skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
}
static inline void tcp_advance_send_head(struct sock *sk, const struct sk_buff *skb)
{
	sk->sk_send_head = tcp_write_queue_next(sk, skb);
}
static inline void tcp_init_send_head(struct sock *sk)
{
	sk->sk_send_head = nullptr;
}
static inline bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
	return skb_queue_is_last(&sk->sk_write_queue, skb);
}
/* Header prediction expects an ACK with this header length and the window field snd_wnd. */
static inline void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
	tp->pred_flags = __builtin_bswap32(((u32)tp->tcp_header_len << 26) | (0x10U << 16) | snd_wnd);
}
static inline void tcp_fast_path_on(struct tcp_sock *tp)
{
	__tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}
/* The header's fourth word (data offset, flags, window) as header prediction compares it. */
static inline __be32 tcp_flag_word(const struct tcphdr *th)
{
	return ((const __be32 *)th)[3];
}
/* Everything but the reserved bits and PSH takes part in the prediction. */
#define TCP_HP_BITS (~(__builtin_bswap32(0x0F000000U) | __builtin_bswap32(0x00080000U)))

/* Predict again once nothing unusual is pending: no hole, an open window, room in the buffer. */
static inline void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue) && tp->rcv_wnd &&
	    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_data)
		tcp_fast_path_on(tp);
}

/* A child made by Fast Open whose handshake has not ended. */
static inline bool tcp_passive_fastopen(const struct sock *sk)
{
	return sk->sk_state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_rsk != nullptr;
}

/* Urgent data was sent and the peer has not acknowledged up to its mark. */
static inline bool tcp_urg_mode(const struct tcp_sock *tp)
{
	return tp->snd_una != tp->snd_up;
}

/* The states of the urgent byte received, kept above its value in urg_data. */
#define TCP_URG_VALID	0x0100
#define TCP_URG_NOTYET	0x0200
#define TCP_URG_READ	0x0400

/*
 * A send buffer may hold several segments for the device (or the software
 * segmentation below TCP) to cut: the count and the segment size are
 * cached so that the division is made again only when the MSS changes.
 */
static inline unsigned int tcp_skb_pcount(const struct sk_buff *skb)
{
	return ((const struct tcp_skb_cb *)&skb->cb[0])->tcp_gso_segs;
}
static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs = (u16)segs;
}
static inline void tcp_skb_pcount_add(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs = (u16)(TCP_SKB_CB(skb)->tcp_gso_segs + segs);
}
/* The segment size of a buffer of several segments (0 for one). */
static inline unsigned int tcp_skb_mss(const struct sk_buff *skb)
{
	return ((const struct tcp_skb_cb *)&skb->cb[0])->tcp_gso_size;
}

/* What is kept of a connection in TIME-WAIT. */
struct tcp_timewait_sock {
	struct inet_timewait_sock tw_sk;
	u32 tw_rcv_wnd;
	u32 tw_ts_offset;
	u32 tw_ts_recent;
	u32 tw_last_oow_ack_time;
	long tw_ts_recent_stamp;
	/* A copy of the connection's key for its peer: the record's replies are signed with it. */
	struct tcp_md5sig_key *tw_md5_key;
};

static inline struct tcp_timewait_sock *tcp_twsk(const struct sock *sk)
{
	return (struct tcp_timewait_sock *)sk;
}

/* What a segment for a TIME-WAIT record calls for. */
enum tcp_tw_status {
	TCP_TW_SUCCESS = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3,
};

/* ---- congestion control ---- */

enum tcp_ca_event {
	CA_EVENT_TX_START,
	CA_EVENT_CWND_RESTART,
	CA_EVENT_COMPLETE_CWR,
	CA_EVENT_LOSS,
	CA_EVENT_ECN_NO_CE,
	CA_EVENT_ECN_IS_CE,
	CA_EVENT_DELAYED_ACK,
	CA_EVENT_NON_DELAYED_ACK,
};

/* What an acknowledgement was, as told to the congestion module's in_ack_event. */
enum tcp_ca_ack_event_flags {
	CA_ACK_SLOWPATH = 1 << 0,
	CA_ACK_WIN_UPDATE = 1 << 1,
	CA_ACK_ECE = 1 << 2,
};

enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

struct ack_sample {
	u32 pkts_acked;
	s32 rtt_us;
	u32 in_flight;
};

#define TCP_CONG_NON_RESTRICTED 0x1
/* The algorithm works from ECN marks: it is told of each received segment's. */
#define TCP_CONG_NEEDS_ECN 0x2

struct rate_sample;

/* Room for an algorithm's diagnostics record. */
union tcp_cc_info {
	u8 raw[20];
};

struct tcp_congestion_ops {
	struct list_head list;
	u32 key;
	u32 flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
	u32 (*ssthresh)(struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
	void (*in_ack_event)(struct sock *sk, u32 flags);
	u32 (*undo_cwnd)(struct sock *sk);
	void (*pkts_acked)(struct sock *sk, const struct ack_sample *sample);
	/* Segments per offloaded buffer; 0 (or no operation) leaves it to the pacing-rate sizing. */
	u32 (*tso_segs_goal)(struct sock *sk);
	/* The send buffer's size in in-flight windows (no operation: 2). */
	u32 (*sndbuf_expand)(struct sock *sk);
	/*
	 * A rate-based controller, given every acknowledgement's delivery
	 * sample: it sets the window and pacing itself, instead of cong_avoid
	 * and the window reduction of recovery.
	 */
	void (*cong_control)(struct sock *sk, const struct rate_sample *rs);
	/*
	 * The algorithm's own state for diagnostics and TCP_CC_INFO: fills at
	 * most sizeof(union tcp_cc_info) bytes of info and gives their size
	 * (attr, the diagnostics attribute the record goes into).
	 */
	size_t (*get_info)(struct sock *sk, u32 ext, int *attr, union tcp_cc_info *info);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

extern "C" struct tcp_congestion_ops tcp_reno;

/* ---- namespace-wide and global settings ---- */

extern "C" struct inet_hashinfo tcp_hashinfo;
extern "C" struct proto tcp_prot;
extern "C" struct request_sock_ops tcp_request_sock_ops;
extern "C" struct request_sock_ops tcp6_request_sock_ops;
extern "C" struct timewait_sock_ops tcp_timewait_sock_ops;
extern "C" struct timewait_sock_ops tcp6_timewait_sock_ops;
extern "C" struct inet_timewait_death_row tcp_death_row;
extern "C" const struct inet_connection_sock_af_ops ipv4_specific;
extern "C" long sysctl_tcp_mem[3];
extern "C" int sysctl_tcp_wmem[3];
extern "C" int sysctl_tcp_rmem[3];
extern "C" atomic_long_t tcp_memory_allocated;
extern "C" int tcp_memory_pressure;
/* TCP as a whole, or the socket's memory group, is short of socket memory. */
static inline bool tcp_under_memory_pressure(const struct sock *sk)
{
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg && mem_cgroup_under_socket_pressure(sk->sk_memcg))
		return true;
	return __atomic_load_n(&tcp_memory_pressure, __ATOMIC_RELAXED);
}
extern "C" int sysctl_tcp_moderate_rcvbuf;
extern "C" int sysctl_tcp_app_win;
extern "C" struct percpu_counter tcp_orphan_count;
extern "C" struct percpu_counter tcp_sockets_allocated;
/* Settings under /proc/sys/net/ipv4 (system-wide). */
extern "C" int sysctl_tcp_timestamps;
extern "C" int sysctl_tcp_window_scaling;
extern "C" int sysctl_tcp_sack;
extern "C" int sysctl_tcp_dsack;
extern "C" int sysctl_tcp_fack;
extern "C" int sysctl_tcp_stdurg;
extern "C" int sysctl_tcp_fastopen;

/* Fast Open. */
void tcp_fastopen_init_key_once(bool publish);
int tcp_fastopen_reset_cipher(const void *key, unsigned int len);
/* The key in use (16 zero bytes when there is none). */
void tcp_fastopen_get_key(u8 key[TCP_FASTOPEN_KEY_LENGTH]);
struct sock *tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			      struct tcp_fastopen_cookie *foc, struct dst_entry *dst);
void tcp_fastopen_add_skb(struct sock *sk, struct sk_buff *skb);
bool tcp_fastopen_cookie_gen(struct request_sock *req, struct sk_buff *syn, struct tcp_fastopen_cookie *foc);
void tcp_free_fastopen_req(struct tcp_sock *tp);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);

/* What the metrics cache keeps for the Fast Open client (its cookies). */
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
			    unsigned long *last_syn_loss);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost,
			    u16 try_exp);
void tcp_metrics_init(void);
/* Seed a new connection from what the cache learned of its peer, and save what a closing one learned. */
void tcp_init_metrics(struct sock *sk);
void tcp_update_metrics(struct sock *sk);
extern "C" int sysctl_tcp_nometrics_save;

struct tcp_md5sig_key *tcp_md5_do_lookup(const struct sock *sk, const union tcp_md5_addr *addr, int family);
struct tcp_md5sig_key *tcp_v4_md5_lookup(const struct sock *sk, const struct sock *addr_sk);
struct tcp_md5sig_key *tcp_v6_md5_lookup(const struct sock *sk, const struct sock *addr_sk);
int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey, u8 newkeylen,
		   gfp_t gfp);
int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family);
void tcp_clear_md5_list(struct sock *sk);
bool tcp_alloc_md5sig_pool(void);
/* A processor's hashing context: the md5 request and room for a pseudo-header and the fixed TCP header. */
#define TCP_MD5SIG_SCRATCH 60
struct shash_desc;
struct tcp_md5sig_pool {
	struct shash_desc *md5_req;
	void *scratch;
};
/* This processor's context with bottom halves off until tcp_put_md5sig_pool, or NULL (halves on again). */
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void);
void tcp_put_md5sig_pool(void);
int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key);
int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb, unsigned int header_len);
int tcp_v4_md5_hash_headers(struct tcp_md5sig_pool *hp, __be32 daddr, __be32 saddr, const struct tcphdr *th,
			    int nbytes);
int tcp_v6_md5_hash_headers(struct tcp_md5sig_pool *hp, const struct in6_addr *daddr,
			    const struct in6_addr *saddr, const struct tcphdr *th, int nbytes);
int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
/*
 * The digest of a segment: addresses from sk (local as source) when given,
 * else from the packet's network header. 0, or 1 with the digest zeroed.
 */
int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb);
int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb);
/* The digest of a bare header (a reply carrying no data): 0, or 1 with the digest zeroed. */
int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr, __be32 saddr,
			const struct tcphdr *th);
int tcp_v6_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, const struct in6_addr *daddr,
			const struct in6_addr *saddr, const struct tcphdr *th);
bool tcp_v4_inbound_md5_hash(const struct sock *sk, const struct sk_buff *skb);
bool tcp_v6_inbound_md5_hash(const struct sock *sk, const struct sk_buff *skb);
extern const struct tcp_sock_af_ops tcp_sock_ipv4_specific;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_specific;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific;
/* The key a socket signs its segments to its own peer with, or NULL. */
static inline struct tcp_md5sig_key *tcp_sk_md5_key(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (likely(!rcu_access_pointer(tp->md5sig_info)) || !tp->af_specific)
		return nullptr;
	return tp->af_specific->md5_lookup(sk, sk);
}
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th);
extern "C" int sysctl_tcp_rfc1337;
extern "C" int sysctl_tcp_tw_reuse;
extern "C" int sysctl_tcp_max_reordering;
extern "C" int sysctl_tcp_invalid_ratelimit;
extern "C" int sysctl_tcp_challenge_ack_limit;
extern "C" int sysctl_tcp_recovery;
extern "C" int sysctl_tcp_frto;
extern "C" int sysctl_tcp_early_retrans;
/* Bytes a sender may have below it in the device layer (net.ipv4.tcp_limit_output_bytes). */
extern "C" int sysctl_tcp_limit_output_bytes;
/* Deferral of offloaded buffers and their least size in segments. */
extern "C" int sysctl_tcp_tso_win_divisor;
extern "C" int sysctl_tcp_min_tso_segs;
/* Restart the window after idle; automatic corking of small writes; merging of small retransmissions. */
extern "C" int sysctl_tcp_slow_start_after_idle;
extern "C" int sysctl_tcp_autocorking;
extern "C" int sysctl_tcp_retrans_collapse;
extern "C" void tcp_wfree(struct sk_buff *skb);
extern "C" void tcp_tasklet_init(void);
extern "C" int sysctl_tcp_thin_dupack;
extern "C" int sysctl_tcp_min_rtt_wlen;
/* tcp_recovery bit: RACK finds lost segments, retransmissions included. */
#define TCP_RACK_LOST_RETRANS	0x1

/*
 * Early retransmit for a connection starting out (or starting again): it
 * assumes the usual three duplicate ACKs, so a different degree, or thin
 * streams' own duplicate-ACK rule, leaves it off.
 */
static inline bool tcp_early_retrans_default(const struct tcp_sock *tp)
{
	return sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 && !sysctl_tcp_thin_dupack &&
	       !tp->thin_dupack && tp->reordering == 3;
}

static inline bool tcp_is_sack(const struct tcp_sock *tp)
{
	return tp->rx_opt.sack_ok;
}

/* A thin stream (a few segments, past slow start) cannot rely on three duplicate ACKs. */
static inline bool tcp_stream_is_thin(const struct tcp_sock *tp)
{
	return tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH;
}
static inline bool tcp_is_reno(const struct tcp_sock *tp)
{
	return !tcp_is_sack(tp);
}
/* Forward acknowledgement: everything below the highest SACK, less the reordering degree, is lost. */
static inline bool tcp_is_fack(const struct tcp_sock *tp)
{
	return tp->rx_opt.sack_ok & TCP_FACK_ENABLED;
}
static inline void tcp_disable_fack(struct tcp_sock *tp)
{
	/* The marking's count was of every segment: it means something else now. */
	if (tcp_is_fack(tp))
		tp->lost_skb_hint = nullptr;
	tp->rx_opt.sack_ok &= (u8)~TCP_FACK_ENABLED;
}
/* The highest sequence the peer SACKed: snd_una when nothing is. */
static inline u32 tcp_highest_sack_seq(const struct sock *, const struct tcp_sock *tp)
{
	if (!tp->sacked_out)
		return tp->snd_una;
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return ((const struct tcp_skb_cb *)&tp->highest_sack->cb[0])->seq;
}

#ifdef __cplusplus
extern "C" {
#endif
/* tcp.cpp */
void tcp_set_state(struct sock *sk, int state);
void tcp_init_sock(struct sock *sk);
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
void tcp_tx_timestamp(struct sock *sk, u16 tsflags, struct sk_buff *skb);
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags, int *addr_len);
/* In-kernel readers: the actor takes the data in place, buffer by buffer. */
int tcp_read_sock(struct sock *sk, struct read_descriptor_t *desc, sk_read_actor_t recv_actor);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags);
int tcp_peek_len(struct socket *sock);
void tcp_drop(struct sock *sk, struct sk_buff *skb);
/* Too many orphans (scaled by shift) or too much protocol memory. */
bool tcp_check_oom(struct sock *sk, int shift);
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set);
/* The requests a listener keeps before the last quarter is left to proven peers (cookies off). */
extern "C" int sysctl_max_syn_backlog;
extern "C" int sysctl_tcp_abort_on_overflow;
extern "C" int sysctl_tcp_workaround_signed_windows;
extern "C" int sysctl_tcp_max_orphans;
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check, bool timestamps);
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst);
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
void tcp_update_pacing_rate(struct sock *sk);
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_prune_queue(struct sock *sk);
void tcp_send_window_probe(struct sock *sk);
void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req);
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst);
extern "C" int sysctl_tcp_pacing_ss_ratio;
extern "C" int sysctl_tcp_pacing_ca_ratio;
extern "C" int sysctl_tcp_thin_linear_timeouts;
/* Writable as far as the unsent bytes go: below the socket's (or the namespace's) low-water mark. */
bool tcp_stream_memory_free(const struct sock *sk);
/* The socket's filter over a received segment (header kept); 0 to go on with it. */
int tcp_filter(struct sock *sk, struct sk_buff *skb);
/* A connection ended by the diagnostics interface: err for its owner, a reset for its peer. */
int tcp_abort(struct sock *sk, int err);
/* Before routing: the established connection of a received segment, and its cached route. */
void tcp_v4_early_demux(struct sk_buff *skb);
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
void tcp_prequeue_process(struct sock *sk);
/* Set: segments are always processed at once, never left for the reader. */
extern "C" int sysctl_tcp_low_latency;
void tcp_v6_early_demux(struct sk_buff *skb);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);
void tcp_done(struct sock *sk);
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int compat_tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int compat_tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
void tcp_get_info(struct sock *sk, struct tcp_info *info);
void tcp_enter_memory_pressure(struct sock *sk);
void tcp_init(void);
/* tcp_output.cpp */
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
u16 tcp_select_window(struct sock *sk);
u32 __tcp_select_window(struct sock *sk);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
int tcp_connect(struct sock *sk);
struct sk_buff *tcp_make_synack(const struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type);
int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs);
void tcp_xmit_retransmit_queue(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
bool tcp_may_send_now(struct sock *sk);
bool tcp_schedule_loss_probe(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
void tcp_mtup_init(struct sock *sk);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
void tcp_cwnd_restart(struct sock *sk, s32 delta);
u32 tcp_current_ssthresh(const struct sock *sk);
unsigned int tcp_current_mss(struct sock *sk);
void tcp_select_initial_window(int __space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale, u32 init_rcv_wnd);
int tcp_write_wakeup(struct sock *sk, int mib);
void tcp_send_probe0(struct sock *sk);
int tcp_rtx_synack(const struct sock *sk, struct request_sock *req);
int tcp_send_synack(struct sock *sk);
void skb_entail(struct sock *sk, struct sk_buff *skb);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
u32 tcp_tso_autosize(const struct sock *sk, unsigned int mss_now, u32 min_tso_segs);
u32 tcp_tso_segs(struct sock *sk, unsigned int mss_now);
int tcp_init_tso_segs(struct sk_buff *skb, unsigned int mss_now);
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);
int __pskb_trim_head(struct sk_buff *skb, int len);
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr);
void tcp_fragment_tstamp(struct sk_buff *skb, struct sk_buff *buff);
void tcp_skb_collapse_tstamp(struct sk_buff *skb, const struct sk_buff *next_skb);
unsigned int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
int tcp_bound_to_half_wnd(struct tcp_sock *tp, int pktsize);
void tcp_release_cb(struct sock *sk);
void tcp_write_queue_purge(struct sock *sk);
void tcp_check_probe_timer(struct sock *sk);

/* The zero-window probe's first time-out: the RTO, never below the minimum a route may lower. */
static inline unsigned long tcp_probe0_base(const struct sock *sk)
{
	const unsigned long rto = inet_csk(sk)->icsk_rto;

	return rto > TCP_RTO_MIN ? rto : (unsigned long)TCP_RTO_MIN;
}

/* The next probe's time-out: the first one backed off, at most max_when. */
static inline unsigned long tcp_probe0_when(const struct sock *sk, unsigned long max_when)
{
	const unsigned int backoff = inet_csk(sk)->icsk_backoff;

	/* A back-off that tcp_retries2 let grow past 31 already exceeds any limit: no shift may overflow to 0. */
	if (backoff >= 32)
		return max_when;
	const u64 when = (u64)tcp_probe0_base(sk) << backoff;

	return when < max_when ? (unsigned long)when : max_when;
}
void sk_forced_mem_schedule(struct sock *sk, int size);
void tcp_initialize_rcv_mss(struct sock *sk);
/* tcp_input.cpp */
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc);
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb);
int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops, struct sock *sk,
		     struct sk_buff *skb);
void tcp_init_buffer_space(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
u32 tcp_default_init_rwnd(u32 mss);
void tcp_set_rto(struct sock *sk);
void tcp_reset(struct sock *sk);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_fin(struct sock *sk);
/* A send buffer with room for size bytes and the headers, charged to the socket. */
/* A send buffer for size bytes, charged to sk (by force with force_schedule: it never fails for memory); NULL on failure. */
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule);
void tcp_init_transfer(struct sock *sk);
void tcp_enter_loss(struct sock *sk);
void tcp_enter_cwr(struct sock *sk);
void tcp_simple_retransmit(struct sock *sk);
void tcp_resume_early_retransmit(struct sock *sk);
void tcp_clear_retrans(struct tcp_sock *tp);
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time);
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una);
void tcp_update_reordering(struct sock *sk, int metric, int ts);
void tcp_add_reno_sack(struct sock *sk);
void tcp_check_reno_reordering(struct sock *sk, const int addend);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
/* tcp_rate.cpp: one delivery-rate sample per ACK. */
struct rate_sample {
	/* The newest acknowledged buffer's delivery time and delivered count, as when it was sent. */
	struct skb_mstamp prior_mstamp;
	u32 prior_delivered;
	/* Segments delivered over the interval (-1: no valid sample), and the interval. */
	s32 delivered;
	long interval_us;
	long rtt_us;
	int losses;
	u32 acked_sacked;
	u32 prior_in_flight;
	bool is_app_limited;
	bool is_retrans;
};
void tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb);
void tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs);
void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, const struct skb_mstamp *now,
		  struct rate_sample *rs);
void tcp_rate_check_app_limited(struct sock *sk);
/* tcp_recovery.cpp: RACK. */
void tcp_rack_advance(struct tcp_sock *tp, const struct skb_mstamp *xmit_time, u8 sacked);
u32 tcp_rack_mark_lost(struct sock *sk);
/* tcp_minisocks.cpp */
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen);
struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct sk_buff *skb);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
void tcp_time_wait(struct sock *sk, int state, int timeo);
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
void tcp_twsk_destructor(struct sock *sk);
void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener, const struct dst_entry *dst);
/* tcp_timer.cpp */
void tcp_init_xmit_timers(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
void tcp_write_timer_handler(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_syn_ack_timeout(const struct request_sock *req);
void tcp_set_keepalive(struct sock *sk, int val);
/* tcp_ipv4.cpp */
int tcp_v4_rcv(struct sk_buff *skb);
/* The TCP fields of a received segment's control block. */
void tcp_skb_cb_fill(struct sk_buff *skb, const struct tcphdr *th, u8 dsfield);
/* What receiving differs in between the families. */
struct tcp_rcv_family {
	unsigned short family; /* whose inbound IPsec policy the segment obeys */
	/* Established entry (with a reference) or listener (without: *refcounted false), under RCU. */
	struct sock *(*lookup)(struct sk_buff *skb, bool *refcounted);
	/* The listener for a SYN that reopens a TIME-WAIT tuple, without reference, under RCU. */
	struct sock *(*lookup_listener)(struct sk_buff *skb);
	int (*do_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*send_reset)(const struct sock *sk, struct sk_buff *skb);
	/* Acknowledge for a TIME-WAIT record and drop the caller's reference. */
	void (*timewait_ack)(struct sock *sk, struct sk_buff *skb);
	/* The signature check of a segment for sk: true drops it. */
	bool (*inbound_md5_hash)(const struct sock *sk, const struct sk_buff *skb);
};
/* Deliver a checked segment (control block filled): 0, or -1 when the socket's receive failed. */
int tcp_rcv_deliver(const struct tcp_rcv_family *fam, struct sk_buff *skb);
void tcp_v4_err(struct sk_buff *skb, u32 info);
/* An ICMP error for a connection (bottom-half lock held): fatal while opening, else soft unless asked for. */
void tcp_report_icmp_error(struct sock *sk, int err, bool recverr);
/* An ICMP error quoting a SYN-ACK of request sk; drops the caller's reference. */
void tcp_req_err(struct sock *sk, u32 seq, bool abort);
int tcp_v6_rcv(struct sk_buff *skb);
void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb);
int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v6_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
void tcp_v6_mtu_reduced(struct sock *sk);
void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr);
void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
int inet6_sk_rebuild_header(struct sock *sk);
int tcpv6_init(void);
void tcpv6_exit(void);
int tcp6_proc_init(struct net *net);
void tcp6_proc_exit(struct net *net);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
/* The IP options of a received segment, reversed for the replies (null without options or memory). */
struct ip_options_rcu *tcp_v4_save_options(struct net *net, struct sk_buff *skb);
struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
void tcp_v4_destroy_sock(struct sock *sk);
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_v4_init(void);
/* syncookies.cpp */
u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp);
u32 cookie_v4_init_sequence(const struct sk_buff *skb, u16 *mssp);
int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie);
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb);
u32 cookie_init_timestamp(struct request_sock *req);
bool cookie_timestamp_decode(struct tcp_options_received *tcp_opt);
bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net *net, const struct dst_entry *dst);
struct sock *tcp_get_cookie_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst);
/*
 * The halves of taking a cookie's ACK that both families share. First:
 * whether the listener takes cookies now. Then, with the segment size the
 * family's check gave: the counters, the ACK's options and a request filled
 * from them, ERR_PTR(-EINVAL) when the ACK is not a cookie's (the listener
 * handles it), NULL without memory. Last, with the family's addresses set
 * and its route: the child.
 */
bool cookie_ack_expected(struct sock *sk, const struct tcphdr *th);
struct request_sock *cookie_request_from_ack(struct sock *sk, struct sk_buff *skb,
					     const struct request_sock_ops *ops, u32 cookie, int mss,
					     struct tcp_options_received *tcp_opt);
struct sock *cookie_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst,
			  const struct tcp_options_received *tcp_opt);
/* net/ipv6/syncookies.cpp */
struct ipv6hdr;
u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp);
u32 cookie_v6_init_sequence(const struct sk_buff *skb, u16 *mssp);
int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie);
struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb);
bool tcp_v6_want_pktopts(const struct sock *sk, const struct sk_buff *skb);
/* tcp_cong.cpp */
int tcp_register_congestion_control(struct tcp_congestion_ops *type);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *type);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
int tcp_set_congestion_control(struct sock *sk, const char *name);
void tcp_get_default_congestion_control(char *name);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);
/* Room for the lists of algorithm names the sysctls show. */
#define TCP_CA_BUF_MAX 2048
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);
/* Whether the window, not the application, held the sender back (slow start: a full use of half the window). */
static inline bool tcp_is_cwnd_limited(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_in_slow_start(tp))
		return tp->snd_cwnd < 2 * tp->max_packets_out;
	return tp->is_cwnd_limited;
}
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
unsigned int tcp_route_advmss(const struct sock *sk, const struct dst_entry *dst);
/* net/core/stream.cpp */
void sk_stream_write_space(struct sock *sk);
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeo);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_kill_queues(struct sock *sk);
int sk_stream_error(struct sock *sk, int flags, int err);
#ifdef __cplusplus
}
#endif

/* The route takes buffers of several segments of this socket's kind. */
static inline bool sk_can_gso(const struct sock *sk)
{
	netdev_features_t want = (netdev_features_t)(unsigned int)sk->sk_gso_type << NETIF_F_GSO_SHIFT;

	return sk->sk_gso_type && (sk->sk_route_caps & want) == want;
}

static inline void tcp_ca_event(struct sock *sk, const enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

static inline bool tcp_ca_needs_ecn(const struct sock *sk)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;

	return ca_ops && (ca_ops->flags & TCP_CONG_NEEDS_ECN);
}

/* CWR or Recovery: the window is coming down by proportional rate reduction. */
static inline bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return (1U << inet_csk(sk)->icsk_ca_state) & ((1U << TCP_CA_CWR) | (1U << TCP_CA_Recovery));
}

static inline void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state & 0x3f;
}

static inline void tcp_push_pending_frames(struct sock *sk)
{
	if (tcp_send_head(sk)) {
		struct tcp_sock *tp = tcp_sk(sk);

		__tcp_push_pending_frames(sk, tcp_current_mss(sk), tp->nonagle);
	}
}

/* The amount sk_stream_memory_free checks against. */
static inline bool sk_stream_memory_free(const struct sock *sk)
{
	if (sk->sk_wmem_queued >= sk->sk_sndbuf)
		return false;
	return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}
static inline int sk_stream_min_wspace(const struct sock *sk)
{
	return sk->sk_wmem_queued >> 1;
}
static inline int sk_stream_wspace(const struct sock *sk)
{
	return sk->sk_sndbuf - sk->sk_wmem_queued;
}
static inline bool sk_stream_is_writeable(const struct sock *sk)
{
	return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk_stream_memory_free(sk);
}

/* A buffer leaving the write queue gives its charge back (the queue shrank). */
static inline void sk_wmem_uncharge_skb(struct sock *sk, const struct sk_buff *skb)
{
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	sk->sk_wmem_queued -= (int)skb->truesize;
	sk_mem_uncharge(sk, (int)skb->truesize);
}

/* A buffer on the write queue leaves it: uncharge and free. */
static inline void sk_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
	sk_wmem_uncharge_skb(sk, skb);
	__kfree_skb(skb);
}

/* The walks of loss marking and retransmission start from the head again. */
static inline void tcp_clear_all_retrans_hints(struct tcp_sock *tp)
{
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;
}

/* A buffer leaves the write queue: no walk may start from it. */
static inline void tcp_unhint_skb(struct tcp_sock *tp, const struct sk_buff *skb)
{
	if (tp->lost_skb_hint == skb)
		tp->lost_skb_hint = nullptr;
	if (tp->retransmit_skb_hint == skb)
		tp->retransmit_skb_hint = nullptr;
}

/*
 * A segment for a socket its owner holds, onto the backlog: true when
 * refused. Only the owner may collapse or prune its queues, so the limit
 * has 64 KiB of headroom above the two buffers; a buffer with all its data
 * in the linear area is charged for that area alone, not for fragments
 * pulled into it (pure ACKs of drivers without copy-break).
 */
static inline bool tcp_add_backlog(struct sock *sk, struct sk_buff *skb)
{
	unsigned int limit = (unsigned int)(sk->sk_rcvbuf + sk->sk_sndbuf) + 64 * 1024;

	if (!skb->data_len)
		skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
	if (sk_add_backlog(sk, skb, limit)) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPBACKLOGDROP);
		return true;
	}
	return false;
}

/* ---- /proc/net/tcp ---- */

struct seq_file;
struct seq_operations;
struct file_operations;

enum tcp_seq_states {
	TCP_SEQ_STATE_LISTENING,
	TCP_SEQ_STATE_ESTABLISHED,
};

struct tcp_seq_afinfo {
	const char *name;
	unsigned short family;
	const struct file_operations *seq_fops;
	struct seq_operations *seq_ops;
};

struct tcp_iter_state {
	struct net *net; /* the seq_net_private part */
	unsigned short family;
	enum tcp_seq_states state;
	int bucket;
	int offset;
	int num;
	loff_t last_pos;
};

#ifdef __cplusplus
extern "C" {
#endif
int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo);
void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo);
int tcp_seq_open(struct inode *inode, struct file *file);
/* One line of /proc/net/tcp or tcp6 for a socket, request or TIME-WAIT record. */
void tcp_seq_show_entry(struct seq_file *seq, struct sock *sk, bool v6);
extern const struct file_operations tcp_afinfo_seq_fops;
int tcp4_proc_init(void);
/* Undo tcp4_proc_init: /proc/net/tcp leaves every namespace. */
void tcp4_proc_exit(void);
#ifdef __cplusplus
}
#endif
