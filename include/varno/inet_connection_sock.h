/*
 * Connection-oriented internet sockets: the state between inet_sock and
 * tcp_sock (accept queue, bind bucket, transmit timers, delayed-ACK state),
 * the request record of a half-open passive connection, and the
 * address-family operations through which TCP reaches IPv4.
 */
#pragma once
#include <net/inet_sock.h>
#include <net/ip.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/string.h>

struct inet_bind_bucket;
struct tcp_congestion_ops;
struct request_sock;
struct flowi4;
struct rtable;
struct ipv6_txoptions;

/* ---- request records ---- */

struct request_sock_ops {
	int family;
	int obj_size;
	struct kmem_cache *slab;
	const char *slab_name;
	int (*rtx_syn_ack)(const struct sock *sk, struct request_sock *req);
	void (*send_ack)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(const struct sock *sk, struct sk_buff *skb);
	void (*destructor)(struct request_sock *req);
	void (*syn_ack_timeout)(const struct request_sock *req);
};

struct request_sock {
	struct sock_common __req_common;
#define rsk_refcnt	__req_common.skc_refcnt
#define rsk_hash	__req_common.skc_hash
#define rsk_listener	__req_common.skc_listener
#define rsk_rcv_wnd	__req_common.skc_rcv_wnd
#define rsk_window_clamp __req_common.skc_window_clamp
	struct request_sock *dl_next;
	u16 mss;
	u8 num_retrans;
	u8 cookie_ts : 1, num_timeout : 7;
	u32 ts_recent;
	struct timer_list rsk_timer;
	const struct request_sock_ops *rsk_ops;
	struct sock *sk;
	u32 *saved_syn;
	u32 secid;
	u32 peer_secid;
};

struct inet_request_sock {
	struct request_sock req;
#define ir_loc_addr	req.__req_common.skc_rcv_saddr
#define ir_rmt_addr	req.__req_common.skc_daddr
#define ir_num		req.__req_common.skc_num
#define ir_rmt_port	req.__req_common.skc_dport
#define ir_iif		req.__req_common.skc_bound_dev_if
#define ir_cookie	req.__req_common.skc_cookie
#define ir_v6_rmt_addr	req.__req_common.skc_v6_daddr
#define ir_v6_loc_addr	req.__req_common.skc_v6_rcv_saddr
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
		no_srccheck : 1;
	u32 ir_mark;
	union {
		/* The IPv4 options the SYN carried, for the replies. */
		struct ip_options_rcu *ireq_opt;
		struct {
			/* The IPv6 options replies and the child send with, instead of the listener's. */
			struct ipv6_txoptions *ipv6_opt;
			/* The SYN itself, kept while the listener wants its packet options. */
			struct sk_buff *pktopts;
		};
	};
};

static inline struct inet_request_sock *inet_rsk(const struct request_sock *req)
{
	return (struct inet_request_sock *)req;
}

static inline struct sock *req_to_sk(struct request_sock *req)
{
	return (struct sock *)req;
}

struct fastopen_queue {
	struct request_sock *rskq_rst_head;
	struct request_sock *rskq_rst_tail;
	spinlock_t lock;
	int qlen;
	int max_qlen;
	/* Lock and count set up by the socket's first listen, kept by later ones. */
	bool initialised;
};

struct request_sock_queue {
	spinlock_t rskq_lock;
	u8 rskq_defer_accept;
	u32 synflood_warned;
	atomic_t qlen;
	atomic_t young;
	struct request_sock *rskq_accept_head;
	struct request_sock *rskq_accept_tail;
	struct fastopen_queue fastopenq;
};

#ifdef __cplusplus
extern "C"
#endif
void reqsk_queue_alloc(struct request_sock_queue *queue);

static inline int reqsk_queue_len(const struct request_sock_queue *q)
{
	return atomic_read(&q->qlen);
}
static inline int reqsk_queue_len_young(const struct request_sock_queue *q)
{
	return atomic_read(&q->young);
}
static inline bool reqsk_queue_empty(const struct request_sock_queue *q)
{
	return __atomic_load_n(&q->rskq_accept_head, __ATOMIC_RELAXED) == nullptr;
}

#ifdef __cplusplus
extern "C" {
#endif
struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
				 bool attach_listener);
void reqsk_free(struct request_sock *req);
#ifdef __cplusplus
}
#endif

static inline void reqsk_put(struct request_sock *req)
{
	if (atomic_dec_and_test(&req->rsk_refcnt))
		reqsk_free(req);
}

/* ---- the connection socket ---- */

struct inet_connection_sock_af_ops {
	int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
	u16 net_header_len;
	u16 net_frag_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char __user *optval,
				 unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char __user *optval,
				 int __user *optlen);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *uaddr);
	int (*bind_conflict)(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
	void (*mtu_reduced)(struct sock *sk);
};

struct inet_connection_sock {
	struct inet_sock icsk_inet;
	struct request_sock_queue icsk_accept_queue;
	struct inet_bind_bucket *icsk_bind_hash;
	unsigned long icsk_timeout;
	struct timer_list icsk_retransmit_timer;
	struct timer_list icsk_delack_timer;
	u32 icsk_rto;
	u32 icsk_pmtu_cookie;
	const struct tcp_congestion_ops *icsk_ca_ops;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
	u8 icsk_retransmits;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_syn_retries;
	u8 icsk_probes_out;
	u16 icsk_ext_hdr_len;
	struct {
		u8 pending;
		u8 quick;
		u8 pingpong;
		u8 blocked;
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
		u32 probe_timestamp;
	} icsk_mtup;
	u32 icsk_user_timeout;
	u64 icsk_ca_priv[11];
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}

static inline void *inet_csk_ca(const struct sock *sk)
{
	return (void *)inet_csk(sk)->icsk_ca_priv;
}

/* What the retransmit timer serves (icsk_pending). */
#define ICSK_TIME_RETRANS	1
#define ICSK_TIME_DACK		2
#define ICSK_TIME_PROBE0	3
#define ICSK_TIME_EARLY_RETRANS	4
#define ICSK_TIME_LOSS_PROBE	5

/* icsk_ack.pending flags. */
enum inet_csk_ack_state_t {
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
};

#define TCP_RTO_MAX	((unsigned)(120 * HZ))
#define TCP_RTO_MIN	((unsigned)(HZ / 5))
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
#define TCP_DELACK_MAX	((unsigned)(HZ / 5))
#define TCP_DELACK_MIN	((unsigned)(HZ / 25))
#define TCP_ATO_MIN	((unsigned)(HZ / 25))

/* The most time-outs a request's num_timeout can count. */
constexpr int REQSK_TIMEOUTS_MAX = 127;

/*
 * The wait before a request's next SYN-ACK once it has timed out `timeouts`
 * times: the initial time-out doubled for each, up to TCP_RTO_MAX. The cap
 * is taken before the shift could pass the word's width and wrap to nothing.
 */
static inline unsigned long reqsk_timeout_interval(unsigned int timeouts)
{
	if (timeouts >= 32 || ((unsigned long)TCP_TIMEOUT_INIT << timeouts) >= TCP_RTO_MAX)
		return TCP_RTO_MAX;
	return (unsigned long)TCP_TIMEOUT_INIT << timeouts;
}

static inline void inet_csk_schedule_ack(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
}
static inline int inet_csk_ack_scheduled(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}
static inline void inet_csk_delack_init(struct sock *sk)
{
	memset(&inet_csk(sk)->icsk_ack, 0, sizeof(inet_csk(sk)->icsk_ack));
}

static inline void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->icsk_pending = 0;
		/* The timer may stay armed: its handler finds nothing pending. */
	} else if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.blocked = icsk->icsk_ack.pending = 0;
	}
}

/*
 * Arm one of the connection's two timers for the expiry its record now
 * holds (icsk_timeout, or the timeout of icsk_ack). Already armed for no
 * later, the timer stays as it is: both handlers find the later expiry in
 * the record and arm again for it. A connection that pushes its timeout
 * further out on every segment then touches the timer wheel once per
 * timeout instead of twice per segment.
 */
static inline void inet_csk_arm_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	if (timer_pending(timer) && !time_after(READ_ONCE(timer->expires), expires))
		return;
	sk_reset_timer(sk, timer, expires);
}

/* A time-out asked for beyond its cap: the debug message naming the call site. */
extern "C" void inet_csk_xmit_timer_capped(const struct sock *sk, int what, unsigned long when);

/* Arm the retransmit-class or delayed-ACK timer for now + when (capped at max_when). */
static inline void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when,
					     const unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (unlikely(when > max_when)) {
		inet_csk_xmit_timer_capped(sk, what, when);
		when = max_when;
	}
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_EARLY_RETRANS ||
	    what == ICSK_TIME_LOSS_PROBE) {
		icsk->icsk_pending = (u8)what;
		icsk->icsk_timeout = jiffies + when;
		inet_csk_arm_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + when;
		inet_csk_arm_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	}
}

static inline unsigned long inet_csk_rto_backoff(const struct inet_connection_sock *icsk, unsigned long max_when)
{
	/* Past 31 doublings any time-out is beyond the limit; a wider shift could wrap to 0. */
	if (icsk->icsk_backoff >= 32)
		return max_when;
	u64 when = (u64)icsk->icsk_rto << icsk->icsk_backoff;

	return (unsigned long)(when < max_when ? when : max_when);
}

static inline bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue) >= (int)sk->sk_max_ack_backlog;
}

static inline bool sk_acceptq_is_full(const struct sock *sk)
{
	return sk->sk_ack_backlog > sk->sk_max_ack_backlog;
}

#ifdef __cplusplus
extern "C" {
#endif
int inet_csk_listen_start(struct sock *sk, int backlog);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req);
struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
					 bool own_req);
void inet_child_forget(struct sock *sk, struct request_sock *req, struct sock *child);
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_prepare_forced_close(struct sock *sk);
int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req);
struct dst_entry *inet_csk_route_req(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk,
					    const struct request_sock *req);
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			       int __user *optlen);
int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			       unsigned int optlen);
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);
int inet_csk_get_port(struct sock *sk, unsigned short snum);
int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
/* The reuse rules over the owners of tb whose local addresses clash with sk's (IPv6-only owners skipped if asked). */
int __inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax,
			     bool (*addr_clashes)(const struct sock *sk, const struct sock *sk2), bool skip_v6only);
int inet_sk_rebuild_header(struct sock *sk);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
#ifdef __cplusplus
}
#endif
