/*
 * Protocol-side sockets: the record every protocol's socket begins with, its
 * operations table, and the two-level socket lock.
 *
 * The lock: `slock` is a short lock taken with bottom halves off; `owned`
 * marks a task that holds the socket for a long operation and may sleep.
 * Receive processing takes only `slock`; while the socket is owned it
 * appends packets to the backlog, which the owner works through when it
 * releases the socket.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/jump_label.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/timer_types.h>
#include <varno/list_nulls.h>
#include <varno/ktime.h>
#include <varno/skbuff.h>
#include <varno/errno.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/rwlock.h>
#include <varno/bottom_half.h>
#include <varno/uidgid.h>
#include <varno/sched.h>
#include <varno/page_frag.h>
#include <varno/net.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>

struct net;
struct proto;
struct socket;
struct socket_wq;
struct sk_filter;
struct xfrm_policy;
struct dst_entry;
struct pid;
struct cred;
struct mem_cgroup;
struct module;
struct msghdr;
struct sockaddr;
struct request_sock_ops;
struct timewait_sock_ops;
struct sock_reuseport;
struct inet_timewait_death_row;
struct percpu_counter;
struct inet_hashinfo;
struct udp_table;
struct raw_hashinfo;

/* Connection states every protocol numbers as TCP does. */
enum {
	TCP_ESTABLISHED = 1,
	TCP_TIME_WAIT = 6,
	TCP_CLOSE = 7,
	TCP_LISTEN = 10,
	TCP_NEW_SYN_RECV = 12,
};

/* The head shared with request and time-wait sockets. */
struct sock_common {
	union {
		u64 skc_addrpair;
		struct {
			__be32 skc_daddr;
			__be32 skc_rcv_saddr;
		};
	};
	union {
		unsigned int skc_hash;
		u16 skc_u16hashes[2];
	};
	union {
		u32 skc_portpair;
		struct {
			__be16 skc_dport;
			u16 skc_num;
		};
	};
	unsigned short skc_family;
	volatile unsigned char skc_state;
	unsigned char skc_reuse : 4;
	unsigned char skc_reuseport : 1;
	unsigned char skc_ipv6only : 1;
	unsigned char skc_net_refcnt : 1;
	int skc_bound_dev_if;
	union {
		struct hlist_node skc_bind_node;
		struct hlist_node skc_portaddr_node;
	};
	struct proto *skc_prot;
	struct net *skc_net;
	struct in6_addr skc_v6_daddr;
	struct in6_addr skc_v6_rcv_saddr;
	atomic64_t skc_cookie;
	union {
		unsigned long skc_flags;
		struct sock *skc_listener;
		struct inet_timewait_death_row *skc_tw_dr;
	};
	/* Not copied when a socket is cloned, from here to skc_dontcopy_end. */
	int skc_dontcopy_begin[0];
	union {
		struct hlist_node skc_node;
		struct hlist_nulls_node skc_nulls_node;
	};
	int skc_tx_queue_mapping;
	union {
		int skc_incoming_cpu;
		u32 skc_rcv_wnd;
		u32 skc_tw_rcv_nxt;
	};
	atomic_t skc_refcnt;
	int skc_dontcopy_end[0];
	union {
		u32 skc_rxhash;
		u32 skc_window_clamp;
		u32 skc_tw_snd_nxt;
	};
};

typedef struct {
	spinlock_t slock;
	int owned;
	wait_queue_head_t wq;
} socket_lock_t;

/* A control-group pointer, or (bit 0 set) the network priority index and class id. */
struct sock_cgroup_data {
	union {
		struct {
			u8 is_data;
			u8 padding;
			u16 prioidx;
			u32 classid;
		};
		u64 val;
	};
};

struct sock {
	struct sock_common __sk_common;
#define sk_node			__sk_common.skc_node
#define sk_nulls_node		__sk_common.skc_nulls_node
#define sk_refcnt		__sk_common.skc_refcnt
#define sk_tx_queue_mapping	__sk_common.skc_tx_queue_mapping
#define sk_dontcopy_begin	__sk_common.skc_dontcopy_begin
#define sk_dontcopy_end		__sk_common.skc_dontcopy_end
#define sk_hash			__sk_common.skc_hash
#define sk_portpair		__sk_common.skc_portpair
#define sk_num			__sk_common.skc_num
#define sk_dport		__sk_common.skc_dport
#define sk_addrpair		__sk_common.skc_addrpair
#define sk_daddr		__sk_common.skc_daddr
#define sk_rcv_saddr		__sk_common.skc_rcv_saddr
#define sk_family		__sk_common.skc_family
#define sk_state		__sk_common.skc_state
#define sk_reuse		__sk_common.skc_reuse
#define sk_reuseport		__sk_common.skc_reuseport
#define sk_ipv6only		__sk_common.skc_ipv6only
#define sk_net_refcnt		__sk_common.skc_net_refcnt
#define sk_bound_dev_if		__sk_common.skc_bound_dev_if
#define sk_bind_node		__sk_common.skc_bind_node
#define sk_prot			__sk_common.skc_prot
#define sk_net			__sk_common.skc_net
#define sk_v6_daddr		__sk_common.skc_v6_daddr
#define sk_v6_rcv_saddr		__sk_common.skc_v6_rcv_saddr
#define sk_cookie		__sk_common.skc_cookie
#define sk_incoming_cpu		__sk_common.skc_incoming_cpu
#define sk_flags		__sk_common.skc_flags
#define sk_rxhash		__sk_common.skc_rxhash
	socket_lock_t sk_lock;
	struct sk_buff_head sk_receive_queue;
	/* Filled by the receive path while a task owns the socket. */
	struct {
		atomic_t rmem_alloc;
		int len;
		struct sk_buff *head;
		struct sk_buff *tail;
	} sk_backlog;
#define sk_rmem_alloc sk_backlog.rmem_alloc
	int sk_forward_alloc;
	u32 sk_txhash;
	unsigned int sk_napi_id;
	unsigned int sk_ll_usec;
	atomic_t sk_drops;
	int sk_rcvbuf;
	struct sk_filter *sk_filter;
	union {
		struct socket_wq *sk_wq;
		struct socket_wq *sk_wq_raw;
	};
	struct xfrm_policy *sk_policy[2];
	struct dst_entry *sk_rx_dst;
	struct dst_entry *sk_dst_cache;
	atomic_t sk_wmem_alloc;
	atomic_t sk_omem_alloc;
	int sk_sndbuf;
	struct sk_buff_head sk_write_queue;
	unsigned int sk_padding : 2, sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks : 4,
		sk_protocol : 8, sk_type : 16;
	int sk_wmem_queued;
	gfp_t sk_allocation;
	u32 sk_pacing_rate;
	u32 sk_max_pacing_rate;
	u64 sk_route_caps;
	u64 sk_route_nocaps;
	int sk_gso_type;
	unsigned int sk_gso_max_size;
	u16 sk_gso_max_segs;
	int sk_rcvlowat;
	unsigned long sk_lingertime;
	struct sk_buff_head sk_error_queue;
	struct proto *sk_prot_creator;
	rwlock_t sk_callback_lock;
	int sk_err, sk_err_soft;
	u32 sk_ack_backlog;
	u32 sk_max_ack_backlog;
	u32 sk_priority;
	u32 sk_mark;
	struct pid *sk_peer_pid;
	const struct cred *sk_peer_cred;
	long sk_rcvtimeo;
	long sk_sndtimeo;
	struct timer_list sk_timer;
	ktime_t sk_stamp;
	u16 sk_tsflags;
	u8 sk_shutdown;
	u32 sk_tskey;
	struct socket *sk_socket;
	void *sk_user_data;
	struct page_frag sk_frag;
	struct sk_buff *sk_send_head;
	s32 sk_peek_off;
	int sk_write_pending;
	void *sk_security;
	struct sock_cgroup_data sk_cgrp_data;
	struct mem_cgroup *sk_memcg;
	void (*sk_state_change)(struct sock *sk);
	void (*sk_data_ready)(struct sock *sk);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*sk_destruct)(struct sock *sk);
	struct sock_reuseport *sk_reuseport_cb;
	struct callback_head sk_rcu;
};

/* Bit numbers in sk_flags. */
enum sock_flags {
	SOCK_DEAD,
	SOCK_DONE,
	SOCK_URGINLINE,
	SOCK_KEEPOPEN,
	SOCK_LINGER,
	SOCK_DESTROY,
	SOCK_BROADCAST,
	SOCK_TIMESTAMP,
	SOCK_ZAPPED,
	SOCK_USE_WRITE_QUEUE,
	SOCK_DBG,
	SOCK_RCVTSTAMP,
	SOCK_RCVTSTAMPNS,
	SOCK_LOCALROUTE,
	SOCK_QUEUE_SHRUNK,
	SOCK_MEMALLOC,
	SOCK_TIMESTAMPING_RX_SOFTWARE,
	SOCK_FASYNC,
	SOCK_RXQ_OVFL,
	SOCK_ZEROCOPY,
	SOCK_WIFI_STATUS,
	SOCK_NOFCS,
	SOCK_FILTER_LOCKED,
	SOCK_SELECT_ERR_QUEUE,
	SOCK_RCU_FREE,
};

/* Slots of the per-namespace in-use counters; the last is shared once the others are taken. */
constexpr unsigned int PROTO_INUSE_NR = 64;

/* The protocol operations table; its functions are the protocol's virtual operations. */
struct proto {
	void (*close)(struct sock *sk, long timeout);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, int flags, int *err);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
	int (*compat_ioctl)(struct sock *sk, unsigned int cmd, unsigned long arg);
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
	int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*release_cb)(struct sock *sk);
	int (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	void (*rehash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short snum);
	unsigned int inuse_idx;
	bool (*stream_memory_free)(const struct sock *sk);
	void (*enter_memory_pressure)(struct sock *sk);
	atomic_long_t *memory_allocated;
	struct percpu_counter *sockets_allocated;
	int *memory_pressure;
	long *sysctl_mem;
	int *sysctl_wmem;
	int *sysctl_rmem;
	int max_header;
	bool no_autobind;
	struct kmem_cache *slab;
	unsigned int obj_size;
	int slab_flags;
	struct percpu_counter *orphan_count;
	struct request_sock_ops *rsk_prot;
	struct timewait_sock_ops *twsk_prot;
	union {
		struct inet_hashinfo *hashinfo;
		struct udp_table *udp_table;
		struct raw_hashinfo *raw_hash;
	} h;
	struct module *owner;
	char name[32];
	struct list_head node;
	int (*diag_destroy)(struct sock *sk, int err);
};

/* Counts the sockets allowed to use the emergency reserves (swap over network). */
extern "C" struct static_key memalloc_socks;

static inline bool sk_memalloc_socks(void)
{
	return static_key_enabled(&memalloc_socks);
}

/* gfp_mask, with the emergency reserves when the socket may use them. */
static inline gfp_t sk_gfp_mask(const struct sock *sk, gfp_t gfp_mask)
{
	return gfp_mask | (sk->sk_allocation & __GFP_MEMALLOC);
}

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return test_bit(flag, &sk->sk_flags);
}
/*
 * sock_flag() of a flag known when compiling: one test of its byte in memory
 * (see test_bit_const), addressed from the socket pointer itself, so that no
 * separate pointer to the flags is kept (a loop would hold it in a stack
 * slot). The socket is the asm's memory input: it reads no other memory.
 */
#define sock_flag_const(sk, flag)                                                                      \
	({                                                                                             \
		const struct sock *__sk = (sk);                                                        \
		bool __set;                                                                            \
		asm volatile("testb %1, %c2(%3)"                                                       \
			     : "=@ccnz"(__set)                                                         \
			     : "i"((unsigned char)(1u << ((flag) % BITS_PER_BYTE))),                   \
			       "i"(__builtin_offsetof(struct sock, sk_flags) + (flag) / BITS_PER_BYTE), \
			       "r"(__sk), "m"(*__sk));                                                 \
		__set;                                                                                 \
	})
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag)
{
	__set_bit(flag, &sk->sk_flags);
}
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag)
{
	__clear_bit(flag, &sk->sk_flags);
}

extern "C" void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);

/*
 * The receive timestamp, wireless status and drop count a received buffer
 * brings its reader, as the socket asks; a socket that asks for none only
 * keeps the buffer's time as its last timestamp.
 */
static inline void sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	constexpr unsigned long FLAGS_TS_OR_DROPS = (1UL << SOCK_RXQ_OVFL) | (1UL << SOCK_RCVTSTAMP) |
						    (1UL << SOCK_RCVTSTAMPNS) | (1UL << SOCK_WIFI_STATUS);
	constexpr u16 TSFLAGS_ANY = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE;

	if ((sk->sk_flags & FLAGS_TS_OR_DROPS) || (sk->sk_tsflags & TSFLAGS_ANY))
		__sock_recv_ts_and_drops(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
}

static inline void sock_hold(struct sock *sk)
{
	atomic_inc(&sk->sk_refcnt);
}
/* Drop a reference the caller knows is not the last. */
static inline void __sock_put(struct sock *sk)
{
	atomic_dec(&sk->sk_refcnt);
}

/* Features the socket's buffers may no longer use, whatever its route offers, now and after a new route. */
static inline void sk_nocaps_add(struct sock *sk, netdev_features_t flags)
{
	sk->sk_route_nocaps |= flags;
	sk->sk_route_caps &= ~flags;
}

/* The transmit allocation without the bias the socket itself holds. */
static inline int sk_wmem_alloc_get(const struct sock *sk)
{
	return atomic_read(&sk->sk_wmem_alloc) - 1;
}

static inline bool sock_owned_by_user(const struct sock *sk)
{
	return sk->sk_lock.owned;
}

/* The receive side's half of the lock; bottom halves are already off there. */
#define bh_lock_sock(__sk)	spin_lock(&((__sk)->sk_lock.slock))
#define bh_unlock_sock(__sk)	spin_unlock(&((__sk)->sk_lock.slock))

/*
 * The process side's short hold of slock, with bottom halves off. The
 * bottom-half section pins the task to its processor from before the lock
 * is taken until after it is let go, so the sleeping lock takes no pin of
 * its own. A hold taken here is released by sock_slock_unlock_bh only.
 */
static inline void sock_slock_lock_bh(struct sock *sk)
{
#if VARNO_SLEEPING_SPINLOCKS
	local_bh_disable();
	rt_spin_lock__no_mg(&sk->sk_lock.slock);
#else
	spin_lock_bh(&sk->sk_lock.slock);
#endif
}

static inline void sock_slock_unlock_bh(struct sock *sk)
{
#if VARNO_SLEEPING_SPINLOCKS
	rt_spin_unlock__no_mg(&sk->sk_lock.slock);
	local_bh_enable();
#else
	spin_unlock_bh(&sk->sk_lock.slock);
#endif
}

static inline void sock_lock_init(struct sock *sk)
{
	spin_lock_init(&sk->sk_lock.slock);
	sk->sk_lock.owned = 0;
	init_waitqueue_head(&sk->sk_lock.wq);
}

#ifdef __cplusplus
extern "C" {
#endif
void lock_sock_nested(struct sock *sk, int subclass);
void release_sock(struct sock *sk);
bool lock_sock_fast(struct sock *sk);
void __lock_sock(struct sock *sk);
void __release_sock(struct sock *sk);
/* __release_sock for a backlog found not empty (slock held). */
void __release_sock_nonempty(struct sock *sk);
void __sk_flush_backlog(struct sock *sk);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sock_def_wakeup(struct sock *sk);
/* A transmit hash for a new or re-routed flow: random, never 0. */
extern "C" u32 net_tx_rndhash(void);
void sock_def_readable(struct sock *sk);
void sock_def_write_space(struct sock *sk);
void sock_def_error_report(struct sock *sk);
void sock_def_destruct(struct sock *sk);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <varno/rcupdate.h>
#include <varno/fcntl.h>
#include <uapi/varno/poll.h>

/* Anybody asleep on the record? Ordered after the state change the caller made visible. */
static __always_inline bool skwq_has_sleeper(struct socket_wq *wq)
{
	if (!wq)
		return false;
	smp_mb();
	return waitqueue_active(&wq->wait);
}

/* The signal-driven I/O notice, for sockets whose owner asked for it. */
static __always_inline void sk_wake_async(const struct sock *sk, int how, int band)
{
	if (sock_flag_const(sk, SOCK_FASYNC))
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
}

/*
 * sock_def_readable's steps with the reader's wake-up given: wake(queue,
 * key) runs only when somebody sleeps on the socket; then the
 * signal-driven notice when asked. FreshTask: the RCU section reads the
 * running task afresh (rcu_read_lock_fresh), for a caller in a long body.
 */
template <bool FreshTask = false, typename Wake>
static __always_inline void sock_def_readable_with(struct sock *sk, Wake wake)
{
	if constexpr (FreshTask)
		rcu_read_lock_fresh();
	else
		rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake(&wq->wait, (void *)(unsigned long)(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND));
	sk_wake_async(sk, SOCK_WAKE_WAITD, FASYNC_POLL_IN);
	if constexpr (FreshTask)
		rcu_read_unlock_fresh();
	else
		rcu_read_unlock();
}
#endif

static inline void lock_sock(struct sock *sk)
{
	lock_sock_nested(sk, 0);
}

/* An owner in a long operation works through what arrived meanwhile: true when there was something. */
static inline bool sk_flush_backlog(struct sock *sk)
{
	if (unlikely(READ_ONCE(sk->sk_backlog.tail))) {
		__sk_flush_backlog(sk);
		return true;
	}
	return false;
}

/* Ends a lock_sock_fast: by release_sock when it became the owner, else by dropping slock. */
static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
	if (slow)
		release_sock(sk);
	else
		sock_slock_unlock_bh(sk);
}

extern "C" int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);

/* A backlogged buffer to the socket's receive hook; TCP over IPv4's, nearly every socket's, is called directly. */
static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (sk_memalloc_socks() && skb->pfmemalloc)
		return __sk_backlog_rcv(sk, skb);
	return call_known<tcp_v4_do_rcv>(sk->sk_backlog_rcv, sk, skb);
}

static inline void __sk_add_backlog(struct sock *sk, struct sk_buff *skb)
{
	skb->next = nullptr;
	if (!sk->sk_backlog.tail)
		sk->sk_backlog.head = skb;
	else
		sk->sk_backlog.tail->next = skb;
	sk->sk_backlog.tail = skb;
}

/* The backlog and the receive allocation together over limit: no room. */
static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
	unsigned int qsize = (unsigned int)sk->sk_backlog.len + (unsigned int)atomic_read(&sk->sk_rmem_alloc);

	return qsize > limit;
}

/* A backlogged buffer outlives the receive path's RCU section: its borrowed route gets a reference. */
extern "C" void sk_backlog_dst_force(struct sk_buff *skb);

/*
 * Queue a buffer for the owner (caller holds slock). -ENOBUFS when the
 * backlog is full, -ENOMEM for a reserves buffer the socket may not take.
 */
static inline int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
	if (sk_rcvqueues_full(sk, limit))
		return -ENOBUFS;
	if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	if (unlikely(skb->_skb_refdst & SKB_DST_NOREF))
		sk_backlog_dst_force(skb);
	__sk_add_backlog(sk, skb);
	sk->sk_backlog.len += (int)skb->truesize;
	return 0;
}

/* ---- life cycle, buffer ownership and memory accounting ---- */

/* Bits of sk_userlocks. */
#define SOCK_SNDBUF_LOCK	1
#define SOCK_RCVBUF_LOCK	2
#define SOCK_BINDADDR_LOCK	4
#define SOCK_BINDPORT_LOCK	8

/* sk_shutdown bits. */
#define RCV_SHUTDOWN	1
#define SEND_SHUTDOWN	2
#define SHUTDOWN_MASK	3

/* The pool's charging quantum and the kinds of charge. */
#define SK_MEM_QUANTUM		4096
#define SK_MEM_QUANTUM_SHIFT	12
#define SK_MEM_SEND		0
#define SK_MEM_RECV		1

#define SOCK_MIN_SNDBUF		4608
#define SOCK_MIN_RCVBUF		2304

/* Buffer-size defaults and caps, option memory limit, busy-poll time (net.core). */
extern "C" u32 sysctl_wmem_max;
extern "C" u32 sysctl_rmem_max;
extern "C" u32 sysctl_wmem_default;
extern "C" u32 sysctl_rmem_default;
extern "C" int sysctl_optmem_max;
extern "C" unsigned int sysctl_net_busy_read;

#ifdef __cplusplus
extern "C" {
#endif
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern);
void sock_init_data(struct socket *sock, struct sock *sk);
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority);
void sk_free(struct sock *sk);
void __sk_free(struct sock *sk);
void sk_destruct(struct sock *sk);
void sk_common_release(struct sock *sk);
void sk_send_sigurg(struct sock *sk);
kuid_t sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void sock_wfree(struct sk_buff *skb);
void __sock_wfree(struct sk_buff *skb);
void sock_rfree(struct sk_buff *skb);
void sock_efree(struct sk_buff *skb);
/*
 * The destructor of a buffer that holds a socket of any kind: one early
 * demultiplexing found, or a TIME-WAIT record or request that owns it.
 */
void sock_edemux(struct sk_buff *skb);
void skb_orphan_partial(struct sk_buff *skb);
/*
 * The true size TCP gives a pure acknowledgement: a token charge, so that
 * such buffers weigh nothing in the small-queue and pacing accounting.
 */
constexpr unsigned int SKB_TRUESIZE_PURE_ACK = 2;
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
				     unsigned long data_len, int noblock, int *errcode,
				     int max_page_order);
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
/* Whether multicast the socket sends (or the kernel, for none) is looped back to local members. */
bool sk_mc_loop(struct sock *sk);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk, int amount);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
int sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap,
		     bool refcounted);
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

/* Drop a reference; the last one frees the socket. */
static inline void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}

/* Where the socket's readers, writers and pollers sleep. */
static inline wait_queue_head_t *sk_sleep(struct sock *sk)
{
	return &sk->sk_wq_raw->wait;
}

/* Detach from the file side: callbacks find no wait queue any more. */
static inline void sock_orphan(struct sock *sk)
{
	local_bh_disable();
	write_lock(&sk->sk_callback_lock);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_tx_queue_mapping = -1;
	sk->sk_socket = nullptr;
	sk->sk_wq = nullptr;
	write_unlock(&sk->sk_callback_lock);
	local_bh_enable();
}

/* Take and clear the pending error, as a negative number (0 when none). */
static inline int sock_error(struct sock *sk)
{
	int err;

	if (likely(!READ_ONCE(sk->sk_err)))
		return 0;
	err = __atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
	return -err;
}

static inline long sock_rcvtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_rcvtimeo;
}

static inline long sock_sndtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_sndtimeo;
}

/* What a sleep cut short by a signal returns: restart only an untimed wait. */
static inline int sock_intr_errno(long timeo)
{
	return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
}

/* The protocol charges its sockets' buffers to a shared pool. */
static inline bool sk_has_account(const struct sock *sk)
{
	return !!sk->sk_prot->memory_allocated;
}

static inline int sk_mem_pages(int amt)
{
	return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;
}

static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
	       skb->pfmemalloc;
}

static inline void sk_mem_charge(struct sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->sk_forward_alloc -= size;
}

static inline void sk_mem_uncharge(struct sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->sk_forward_alloc += size;
}

/* Give whole pages of the reserve back to the pool. */
static inline void sk_mem_reclaim(struct sock *sk)
{
	if (!sk_has_account(sk))
		return;
	if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk, sk->sk_forward_alloc);
}

/*
 * The page fragment a socket copies data into: the task's own when the
 * socket may sleep for memory (process context only, which no interrupt
 * shares), else the socket's, which the socket lock guards.
 */
static inline struct page_frag *sk_page_frag(struct sock *sk)
{
	if (gfpflags_allow_blocking(sk->sk_allocation))
		return &current->task_frag;
	return &sk->sk_frag;
}

/* A full socket (not a time-wait or request socket) carries every field of sock. */
static inline bool sk_fullsock(const struct sock *sk)
{
	return !(sk->sk_state == TCP_TIME_WAIT || sk->sk_state == TCP_NEW_SYN_RECV);
}

/*
 * The full socket whose settings apply to what sk sends: a connection
 * request answers for its listener. A time-wait socket stays as it is (it
 * has no full socket behind it), so callers still test sk_fullsock.
 */
static inline struct sock *sk_to_full_sk(struct sock *sk)
{
	if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
		sk = sk->__sk_common.skc_listener;
	return sk;
}

static inline const struct sock *sk_const_to_full_sk(const struct sock *sk)
{
	return sk_to_full_sk(const_cast<struct sock *>(sk));
}

/* The full socket a buffer is sent for, or NULL (none, or a time-wait socket). */
static inline struct sock *skb_to_full_sk(const struct sk_buff *skb)
{
	struct sock *sk = sk_to_full_sk(skb->sk);

	return sk && sk_fullsock(sk) ? sk : nullptr;
}

/*
 * Run and clear a buffer's destructor: it no longer belongs to a socket.
 * A path whose buffers nearly all carry one destructor names it as Known:
 * that one is then called directly, any other through the pointer.
 */
template <auto Known = nullptr>
static __always_inline void skb_orphan_known(struct sk_buff *skb)
{
	if (skb->destructor) {
		if constexpr (skb_no_known_destructor<decltype(Known)>)
			skb->destructor(skb);
		else
			call_known<Known>(skb->destructor, skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	} else {
		BUG_ON(skb->sk);
	}
}

static inline void skb_orphan(struct sk_buff *skb)
{
	skb_orphan_known(skb);
}

/* Charge a received buffer to the socket (the caller checked the room). */
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, (int)skb->truesize);
}

/* The network namespace a socket lives in. */
static inline struct net *sock_net(const struct sock *sk)
{
	return sk->sk_net;
}

#ifdef __cplusplus
extern "C" {
#endif
/* Register a protocol record (with a cache of its sockets when alloc_slab); 0 or -ENOBUFS. */
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
/* The namespace's count of prot's sockets in use (hashed into its tables): changed by +1 or -1, summed. */
void sock_prot_inuse_add(struct net *net, const struct proto *prot, int val);
int sock_prot_inuse_get(struct net *net, const struct proto *prot);
#ifdef __cplusplus
}
#endif

extern "C" void sock_rps_record_flow_hash(u32 hash);

/* The receive hash of the socket's last packet, which flow steering looks up. */
static inline void sock_rps_save_rxhash(struct sock *sk, const struct sk_buff *skb)
{
	if (unlikely(READ_ONCE(sk->sk_rxhash) != skb->hash))
		WRITE_ONCE(sk->sk_rxhash, skb->hash);
}

extern "C" struct static_key_false rps_needed;

/* Flow steering: packets of this socket's flow go where it is read. */
static inline void sock_rps_record_flow(const struct sock *sk)
{
	/* Steering off, the usual case: one test here, no call. */
	if (static_branch_unlikely(&rps_needed))
		sock_rps_record_flow_hash(sk->sk_rxhash);
}
