/*
 * The TCP metrics cache: one entry per pair of local and remote address,
 * in one hash table shared by the network namespaces. Lookups run under
 * RCU; insertions, the reuse of the oldest entry of a long chain and
 * deletions under tcp_metrics_lock. It holds what finished connections
 * learned (smoothed RTT and variance, slow-start threshold, window,
 * reordering: seeds of the next connection to the same peer) and what the
 * Fast Open client learns: the server's cookie and MSS and the history of
 * lost SYNs.
 */
#include <varno/tcp.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/bitops.h>
#include <varno/string.h>
#include <varno/seqlock.h>
#include <varno/rcupdate.h>
#include <varno/kstrtox.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/net_namespace.h>
#include <net/inetpeer.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <varno/genetlink.h>
#include <uapi/varno/tcp_metrics.h>
#include "tcp_internal.h"

namespace {

struct tcp_fastopen_metrics {
	u16 mss;
	u16 syn_loss : 10, try_exp : 2;
	unsigned long last_syn_loss;
	struct tcp_fastopen_cookie cookie;
};

enum tcp_metric_index {
	TCP_METRIC_RTT,	   /* microseconds, scaled by 8 as srtt_us */
	TCP_METRIC_RTTVAR, /* microseconds, scaled as rttvar_us */
	TCP_METRIC_SSTHRESH,
	TCP_METRIC_CWND,
	TCP_METRIC_REORDERING,
	TCP_METRIC_MAX,
};

struct tcp_metrics_block {
	struct tcp_metrics_block __rcu *tcpm_next;
	struct net *tcpm_net;
	struct inetpeer_addr tcpm_saddr;
	struct inetpeer_addr tcpm_daddr;
	unsigned long tcpm_stamp;
	u32 tcpm_ts;
	u32 tcpm_ts_stamp;
	/* One bit per metric the route locks: learning never overwrites those. */
	u32 tcpm_lock;
	u32 tcpm_vals[TCP_METRIC_MAX];
	struct tcp_fastopen_metrics tcpm_fastopen;
	struct rcu_head rcu_head;
};

struct tcpm_hash_bucket {
	struct tcp_metrics_block __rcu *chain;
};

/* A chain longer than this reuses its oldest entry. */
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;

constinit struct tcpm_hash_bucket *tcp_metrics_hash;
constinit unsigned int tcp_metrics_hash_log;
constinit unsigned int tcpmhash_entries;
DEFINE_SPINLOCK(tcp_metrics_lock);
DEFINE_SEQLOCK(fastopen_seqlock);

bool addr_same(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	if (a->family != b->family)
		return false;
	if (a->family == AF_INET)
		return a->key[0] == b->key[0] && a->key[1] == b->key[1];
	return !memcmp(a->key, b->key, sizeof(a->key));
}

/* The bucket of a pair of addresses in namespace net. */
unsigned int tcpm_hash(const struct inetpeer_addr *daddr, const struct net *net)
{
	u32 h = daddr->family == AF_INET ? daddr->key[0]
					 : daddr->key[0] ^ daddr->key[1] ^ daddr->key[2] ^ daddr->key[3];

	h ^= (u32)(reinterpret_cast<unsigned long>(net) >> 6);
	return tcp_metrics_hash_log ? (h * 0x61C88647U) >> (32 - tcp_metrics_hash_log) : 0;
}

/* The socket's pair of addresses, and its bucket; false for a family without metrics. */
bool tcpm_addrs(const struct sock *sk, struct net *net, struct inetpeer_addr *saddr, struct inetpeer_addr *daddr,
		unsigned int *hash)
{
	memset(saddr, 0, sizeof(*saddr));
	memset(daddr, 0, sizeof(*daddr));
	if (sk->sk_family == AF_INET ||
	    (sk->sk_family == AF_INET6 && ipv6_addr_v4mapped(&sk->sk_v6_daddr))) {
		saddr->family = daddr->family = AF_INET;
		saddr->key[0] = inet_sk(sk)->inet_saddr;
		daddr->key[0] = inet_sk(sk)->inet_daddr;
	} else if (sk->sk_family == AF_INET6) {
		saddr->family = daddr->family = AF_INET6;
		memcpy(saddr->key, &sk->sk_v6_rcv_saddr, 16);
		memcpy(daddr->key, &sk->sk_v6_daddr, 16);
	} else {
		return false;
	}
	*hash = tcpm_hash(daddr, net);
	return true;
}

/* The route's lock bit of a metric, as the entry's bit of the same metric. */
u32 tcpm_route_lock(const struct dst_entry *dst, int rtax, enum tcp_metric_index idx)
{
	return dst_metric_locked(dst, rtax) ? 1U << idx : 0;
}

/*
 * Refill from the route: what it was given (the round-trip times in
 * milliseconds, stored in the connection's microsecond form) and the
 * metrics it locks against learning.
 */
void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear)
{
	tm->tcpm_stamp = jiffies;
	tm->tcpm_lock = tcpm_route_lock(dst, RTAX_RTT, TCP_METRIC_RTT) |
			tcpm_route_lock(dst, RTAX_RTTVAR, TCP_METRIC_RTTVAR) |
			tcpm_route_lock(dst, RTAX_SSTHRESH, TCP_METRIC_SSTHRESH) |
			tcpm_route_lock(dst, RTAX_CWND, TCP_METRIC_CWND) |
			tcpm_route_lock(dst, RTAX_REORDERING, TCP_METRIC_REORDERING);
	tm->tcpm_vals[TCP_METRIC_RTT] = dst_metric_raw(dst, RTAX_RTT) * USEC_PER_MSEC;
	tm->tcpm_vals[TCP_METRIC_RTTVAR] = dst_metric_raw(dst, RTAX_RTTVAR) * USEC_PER_MSEC;
	tm->tcpm_vals[TCP_METRIC_SSTHRESH] = dst_metric_raw(dst, RTAX_SSTHRESH);
	tm->tcpm_vals[TCP_METRIC_CWND] = dst_metric_raw(dst, RTAX_CWND);
	tm->tcpm_vals[TCP_METRIC_REORDERING] = dst_metric_raw(dst, RTAX_REORDERING);
	tm->tcpm_ts = 0;
	tm->tcpm_ts_stamp = 0;
	if (fastopen_clear) {
		tm->tcpm_fastopen.mss = 0;
		tm->tcpm_fastopen.syn_loss = 0;
		tm->tcpm_fastopen.try_exp = 0;
		tm->tcpm_fastopen.cookie.exp = false;
		tm->tcpm_fastopen.cookie.len = 0;
	}
}

constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;

/* An entry older than the time-out is refilled from the route; without a route it is left. */
void tcpm_check_stamp(struct tcp_metrics_block *tm, const struct dst_entry *dst)
{
	if (tm && dst && unlikely(time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT)))
		tcpm_suck_dst(tm, dst, false);
}

struct tcp_metrics_block *__tcp_get_metrics(const struct inetpeer_addr *saddr, const struct inetpeer_addr *daddr,
					    struct net *net, unsigned int hash, int *depth)
{
	struct tcp_metrics_block *tm;

	*depth = 0;
	for (tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm; tm = rcu_dereference(tm->tcpm_next)) {
		if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr) && tm->tcpm_net == net)
			break;
		(*depth)++;
	}
	return tm;
}

struct tcp_metrics_block *tcpm_new(const struct dst_entry *dst, struct net *net, const struct inetpeer_addr *saddr,
				   const struct inetpeer_addr *daddr, unsigned int hash)
{
	struct tcp_metrics_block *tm;
	int depth;

	spin_lock_bh(&tcp_metrics_lock);
	/* Another processor may have made it meanwhile. */
	tm = __tcp_get_metrics(saddr, daddr, net, hash, &depth);
	if (tm) {
		tcpm_check_stamp(tm, dst);
		goto out_unlock;
	}
	if (depth > TCP_METRICS_RECLAIM_DEPTH) {
		struct tcp_metrics_block *oldest = rcu_dereference(tcp_metrics_hash[hash].chain);

		for (tm = rcu_dereference(oldest->tcpm_next); tm; tm = rcu_dereference(tm->tcpm_next))
			if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
				oldest = tm;
		tm = oldest;
	} else {
		tm = static_cast<struct tcp_metrics_block *>(kmalloc(sizeof(*tm), GFP_ATOMIC));
		if (!tm)
			goto out_unlock;
		memset(tm, 0, sizeof(*tm));
	}
	tm->tcpm_net = net;
	tm->tcpm_saddr = *saddr;
	tm->tcpm_daddr = *daddr;
	tcpm_suck_dst(tm, dst, true);
	if (depth <= TCP_METRICS_RECLAIM_DEPTH) {
		tm->tcpm_next = tcp_metrics_hash[hash].chain;
		rcu_assign_pointer(tcp_metrics_hash[hash].chain, tm);
	}
out_unlock:
	spin_unlock_bh(&tcp_metrics_lock);
	return tm;
}

/* Under RCU: the socket's entry, made when asked and missing. */
struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, bool create)
{
	struct inetpeer_addr saddr, daddr;
	struct net *net = sock_net(sk);
	struct tcp_metrics_block *tm;
	unsigned int hash;
	int depth;

	const struct dst_entry *dst = __sk_dst_get_raw(sk);

	if (!tcp_metrics_hash || !dst || !tcpm_addrs(sk, net, &saddr, &daddr, &hash))
		return nullptr;
	tm = __tcp_get_metrics(&saddr, &daddr, net, hash, &depth);
	if (tm) {
		tcpm_check_stamp(tm, dst);
		return tm;
	}
	return create ? tcpm_new(dst, net, &saddr, &daddr, hash) : nullptr;
}

void tcpm_set_addr(struct inetpeer_addr *a, int family, __be32 a4, const struct in6_addr *a6)
{
	memset(a, 0, sizeof(*a));
	a->family = (u16)family;
	if (family == AF_INET)
		a->key[0] = a4;
	else
		memcpy(a->key, a6, 16);
}

/* Under RCU: the entry of a connection request's pair of addresses (never made here). */
struct tcp_metrics_block *tcp_get_metrics_req(const struct request_sock *req, const struct dst_entry *dst)
{
	const int family = req_to_sk(const_cast<struct request_sock *>(req))->sk_family;
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct net *net = sock_net(req->rsk_listener);
	struct inetpeer_addr saddr, daddr;
	int depth;

	if (!tcp_metrics_hash)
		return nullptr;
	if (family == AF_INET6 && !ipv6_addr_v4mapped(&ireq->ir_v6_rmt_addr)) {
		tcpm_set_addr(&saddr, AF_INET6, 0, &ireq->ir_v6_loc_addr);
		tcpm_set_addr(&daddr, AF_INET6, 0, &ireq->ir_v6_rmt_addr);
	} else if (family == AF_INET6) {
		tcpm_set_addr(&saddr, AF_INET, ireq->ir_v6_loc_addr.s6_addr32[3], nullptr);
		tcpm_set_addr(&daddr, AF_INET, ireq->ir_v6_rmt_addr.s6_addr32[3], nullptr);
	} else {
		tcpm_set_addr(&saddr, AF_INET, ireq->ir_loc_addr, nullptr);
		tcpm_set_addr(&daddr, AF_INET, ireq->ir_rmt_addr, nullptr);
	}
	struct tcp_metrics_block *tm = __tcp_get_metrics(&saddr, &daddr, net, tcpm_hash(&daddr, net), &depth);

	tcpm_check_stamp(tm, dst);
	return tm;
}

/* Under RCU: the entry of a TIME-WAIT record's own pair of addresses (never made here). */
struct tcp_metrics_block *tcp_get_metrics_tw(const struct inet_timewait_sock *tw)
{
	struct net *net = tw->tw_net;
	struct inetpeer_addr saddr, daddr;
	int depth;

	if (!tcp_metrics_hash)
		return nullptr;
	if (tw->tw_family == AF_INET6 && !ipv6_addr_v4mapped(&tw->__tw_common.skc_v6_daddr)) {
		tcpm_set_addr(&saddr, AF_INET6, 0, &tw->__tw_common.skc_v6_rcv_saddr);
		tcpm_set_addr(&daddr, AF_INET6, 0, &tw->__tw_common.skc_v6_daddr);
	} else {
		tcpm_set_addr(&saddr, AF_INET, tw->tw_rcv_saddr, nullptr);
		tcpm_set_addr(&daddr, AF_INET, tw->tw_daddr, nullptr);
	}
	/* A TIME-WAIT record has no route to refill an old entry from: it is used as it is. */
	return __tcp_get_metrics(&saddr, &daddr, net, tcpm_hash(&daddr, net), &depth);
}

/* How long a remembered peer timestamp vouches for the peer (seconds). */
constexpr u32 TCP_PAWS_MSL_SECONDS = 60;

/* Store the connection's last timestamp of the peer when it is the newer one. */
bool tcpm_remember(struct tcp_metrics_block *tm, u32 ts_recent, long ts_recent_stamp)
{
	if (!tm)
		return false;
	if ((s32)(tm->tcpm_ts - ts_recent) <= 0 ||
	    ((u32)get_seconds() >= tm->tcpm_ts_stamp + TCP_PAWS_MSL_SECONDS &&
	     tm->tcpm_ts_stamp <= (u32)ts_recent_stamp)) {
		tm->tcpm_ts_stamp = (u32)ts_recent_stamp;
		tm->tcpm_ts = ts_recent;
	}
	return true;
}

void tcp_metrics_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct tcp_metrics_block, rcu_head));
}

void tcp_metrics_flush_all(struct net *net)
{
	unsigned int max_rows = 1U << tcp_metrics_hash_log;

	for (unsigned int row = 0; row < max_rows; row++) {
		struct tcp_metrics_block __rcu **pp = &tcp_metrics_hash[row].chain;
		struct tcp_metrics_block *tm;

		spin_lock_bh(&tcp_metrics_lock);
		for (tm = rcu_dereference_protected(*pp, 1); tm; tm = rcu_dereference_protected(*pp, 1)) {
			if (tm->tcpm_net == net) {
				*pp = tm->tcpm_next;
				call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
			} else {
				pp = &tm->tcpm_next;
			}
		}
		spin_unlock_bh(&tcp_metrics_lock);
	}
}

int tcp_net_metrics_init(struct net *net)
{
	size_t size;

	if (!net_eq(net, &init_net))
		return 0;
	unsigned int slots = tcpmhash_entries;

	if (!slots)
		slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
	/* Rounded up to a power of two. */
	if (slots > (1U << 30))
		slots = 1U << 30;
	tcp_metrics_hash_log = slots > 1 ? (unsigned int)fls(slots - 1) : 0;
	size = sizeof(struct tcpm_hash_bucket) << tcp_metrics_hash_log;
	tcp_metrics_hash = static_cast<struct tcpm_hash_bucket *>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN));
	if (!tcp_metrics_hash)
		tcp_metrics_hash = static_cast<struct tcpm_hash_bucket *>(vzalloc(size));
	return tcp_metrics_hash ? 0 : -ENOMEM;
}

void tcp_net_metrics_exit(struct net *net)
{
	tcp_metrics_flush_all(net);
}

constinit struct pernet_operations tcp_net_metrics_ops = {
	.init = tcp_net_metrics_init,
	.exit = tcp_net_metrics_exit,
};

int __init set_tcpmhash_entries(char *str)
{
	unsigned int v;

	if (!str || kstrtouint(str, 0, &v))
		return 0;
	tcpmhash_entries = v;
	return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

} // namespace

constinit int sysctl_tcp_nometrics_save;

namespace {

inline bool tcp_metric_locked(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
	return tm->tcpm_lock & (1U << idx);
}

inline u32 tcp_metric_get(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
	return tm->tcpm_vals[idx];
}

inline void tcp_metric_set(struct tcp_metrics_block *tm, enum tcp_metric_index idx, u32 val)
{
	tm->tcpm_vals[idx] = val;
}

} // namespace

/*
 * Whether the peer of a connection request was heard from lately. With
 * paws_check: false only when a fresh remembered timestamp is newer than
 * the request's (or the SYN had none), an old segment of a new incarnation
 * possibly; without: true only for a peer with a measured round trip and a
 * remembered timestamp.
 */
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check, bool timestamps)
{
	struct tcp_metrics_block *tm;
	bool ret;

	if (!dst)
		return false;
	rcu_read_lock();
	tm = tcp_get_metrics_req(req, dst);
	if (paws_check) {
		ret = !(tm && (u32)get_seconds() - tm->tcpm_ts_stamp < TCP_PAWS_MSL_SECONDS &&
			((s32)(tm->tcpm_ts - req->ts_recent) > TCP_PAWS_WINDOW || !timestamps));
	} else {
		ret = tm && tcp_metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_peer_is_proven);

/* An active open starts from the peer's last remembered timestamp, when recent. */
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst)
{
	struct tcp_metrics_block *tm;

	if (!dst)
		return;
	rcu_read_lock();
	tm = tcp_get_metrics(sk, true);
	if (tm) {
		struct tcp_sock *tp = tcp_sk(sk);

		if ((u32)get_seconds() <= tm->tcpm_ts_stamp + TCP_PAWS_MSL_SECONDS) {
			tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
			tp->rx_opt.ts_recent = tm->tcpm_ts;
		}
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(tcp_fetch_timewait_stamp);

bool tcp_remember_stamp(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool ret;

	rcu_read_lock();
	ret = tcpm_remember(tcp_get_metrics(sk, true), tp->rx_opt.ts_recent, tp->rx_opt.ts_recent_stamp);
	rcu_read_unlock();
	return ret;
}

bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw)
{
	const struct tcp_timewait_sock *tcptw = tcp_twsk(reinterpret_cast<struct sock *>(tw));
	bool ret;

	rcu_read_lock();
	ret = tcpm_remember(tcp_get_metrics_tw(tw), tcptw->tw_ts_recent, tcptw->tw_ts_recent_stamp);
	rcu_read_unlock();
	return ret;
}


void tcp_update_metrics(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst = __sk_dst_get_raw(sk);
	struct tcp_metrics_block *tm;
	u32 val;
	long m;

	if (READ_ONCE(sysctl_tcp_nometrics_save) || !dst)
		return;
	/* The connection ended in order: the peer behind a host route was there to the end. */
	if (dst->flags & DST_HOST)
		dst_confirm(dst);
	rcu_read_lock();
	if (icsk->icsk_backoff || !tp->srtt_us) {
		/* Timeouts or no sample: what is known of the path's RTT is not to be trusted. */
		tm = tcp_get_metrics(sk, false);
		if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
			tcp_metric_set(tm, TCP_METRIC_RTT, 0);
		goto out_unlock;
	}
	tm = tcp_get_metrics(sk, true);
	if (!tm)
		goto out_unlock;
	m = (long)tcp_metric_get(tm, TCP_METRIC_RTT) - (long)tp->srtt_us;
	/* A larger RTT replaces the cached one; a smaller one is averaged in slowly. */
	if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
		if (m <= 0)
			val = tp->srtt_us;
		else
			val = (u32)((long)tcp_metric_get(tm, TCP_METRIC_RTT) - (m >> 3));
		tcp_metric_set(tm, TCP_METRIC_RTT, val);
	}
	if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
		u32 var = tcp_metric_get(tm, TCP_METRIC_RTTVAR);

		if (m < 0)
			m = -m;
		m >>= 1;
		if (m < (long)tp->mdev_us)
			m = tp->mdev_us;
		if ((u32)m >= var)
			var = (u32)m;
		else
			var -= (var - (u32)m) >> 2;
		tcp_metric_set(tm, TCP_METRIC_RTTVAR, var);
	}
	if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH) {
		/* Still in the first slow start: the window reached is a lower bound. */
		val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH) && val && (tp->snd_cwnd >> 1) > val)
			tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
		val = tcp_metric_get(tm, TCP_METRIC_CWND);
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND) && tp->snd_cwnd > val)
			tcp_metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
	} else if (tp->snd_cwnd >= tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
		/* Congestion avoidance: the window is the path's. */
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH))
			tcp_metric_set(tm, TCP_METRIC_SSTHRESH,
				       (tp->snd_cwnd >> 1) > tp->snd_ssthresh ? tp->snd_cwnd >> 1 : tp->snd_ssthresh);
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
			tcp_metric_set(tm, TCP_METRIC_CWND, (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->snd_cwnd) >> 1);
	} else {
		/* In a reduction the window says little; the threshold is what was learnt. */
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
			tcp_metric_set(tm, TCP_METRIC_CWND,
				       (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->snd_ssthresh) >> 1);
		val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH) && val && tp->snd_ssthresh > val)
			tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
		if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
			val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
			if (val < tp->reordering && tp->reordering != (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering))
				tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
		}
	}
	tm->tcpm_stamp = jiffies;
out_unlock:
	rcu_read_unlock();
}

void tcp_init_metrics(struct sock *sk)
{
	struct dst_entry *dst = __sk_dst_get_raw(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_metrics_block *tm;
	u32 val, crtt = 0;

	if (!dst)
		goto reset;
	dst_confirm(dst);
	rcu_read_lock();
	tm = tcp_get_metrics(sk, true);
	if (!tm) {
		rcu_read_unlock();
		goto reset;
	}
	/*
	 * A locked window clamps the connection's; a locked 0 ("cwnd lock 0") is
	 * no value, as 0 is for every route metric, and clamps nothing: taken as
	 * a clamp it would hold the window at 0, where nothing is sent and the
	 * additive increase divides by the window.
	 */
	val = tcp_metric_get(tm, TCP_METRIC_CWND);
	if (tcp_metric_locked(tm, TCP_METRIC_CWND) && val)
		tp->snd_cwnd_clamp = val;
	val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
	if (val) {
		tp->snd_ssthresh = val;
		if (tp->snd_ssthresh > tp->snd_cwnd_clamp)
			tp->snd_ssthresh = tp->snd_cwnd_clamp;
	} else {
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	}
	val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
	if (val && tp->reordering != val) {
		tcp_disable_fack(tp);
		tp->do_early_retrans = 0;
		tp->reordering = val;
	}
	crtt = tcp_metric_get(tm, TCP_METRIC_RTT);
	rcu_read_unlock();
reset:
	if (crtt > tp->srtt_us) {
		/* Seed only the timeout: the estimator learns from this connection's own samples. */
		const unsigned long rto_min = tcp_rto_min(sk);

		crtt /= 8 * (USEC_PER_SEC / HZ);
		inet_csk(sk)->icsk_rto = (u32)(crtt + (2 * crtt > rto_min ? 2 * crtt : rto_min));
	} else if (tp->srtt_us == 0) {
		/* No sample from the handshake: the conservative timeout of RFC 6298 5.7. */
		tp->rttvar_us = jiffies_to_usecs(TCP_TIMEOUT_FALLBACK);
		tp->mdev_us = tp->mdev_max_us = tp->rttvar_us;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
	}
	/* A handshake that needed more than one retransmission starts with one segment; else the route's window. */
	tp->snd_cwnd = tp->total_retrans > 1 ? 1 : tcp_init_cwnd(tp, dst);
	tp->snd_cwnd_stamp = tcp_time_stamp();
}

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
			    unsigned long *last_syn_loss)
{
	struct tcp_metrics_block *tm;

	rcu_read_lock();
	tm = tcp_get_metrics(sk, false);
	if (tm) {
		struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
		unsigned int seq;

		do {
			seq = read_seqbegin(&fastopen_seqlock);
			if (tfom->mss)
				*mss = tfom->mss;
			*cookie = tfom->cookie;
			if (cookie->len <= 0 && tfom->try_exp == 1)
				cookie->exp = true;
			*syn_loss = tfom->syn_loss;
			*last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
		} while (read_seqretry(&fastopen_seqlock, seq));
	}
	rcu_read_unlock();
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost,
			    u16 try_exp)
{
	struct tcp_metrics_block *tm;

	if (!__sk_dst_get_raw(sk))
		return;
	rcu_read_lock();
	tm = tcp_get_metrics(sk, true);
	if (tm) {
		struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;

		write_seqlock_bh(&fastopen_seqlock);
		if (mss)
			tfom->mss = mss;
		if (cookie && cookie->len > 0)
			tfom->cookie = *cookie;
		else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp)
			tfom->try_exp = try_exp & 0x3;
		if (syn_lost) {
			++tfom->syn_loss;
			tfom->last_syn_loss = jiffies;
		} else {
			tfom->syn_loss = 0;
		}
		write_sequnlock_bh(&fastopen_seqlock);
	}
	rcu_read_unlock();
}

/* ---- the "tcp_metrics" generic-netlink family ---- */

namespace {

constinit const struct nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
	[TCP_METRICS_ATTR_UNSPEC] = {},
	[TCP_METRICS_ATTR_ADDR_IPV4] = { .type = NLA_U32, .len = 0 },
	[TCP_METRICS_ATTR_ADDR_IPV6] = { .type = NLA_BINARY, .len = sizeof(struct in6_addr) },
	[TCP_METRICS_ATTR_AGE] = {},
	[TCP_METRICS_ATTR_TW_TSVAL] = {},
	[TCP_METRICS_ATTR_TW_TS_STAMP] = {},
	[TCP_METRICS_ATTR_VALS] = {},
	[TCP_METRICS_ATTR_FOPEN_MSS] = {},
	[TCP_METRICS_ATTR_FOPEN_SYN_DROPS] = {},
	[TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS] = {},
	[TCP_METRICS_ATTR_FOPEN_COOKIE] = {},
	/* The source is read as a whole address too: a short one is refused before it is read. */
	[TCP_METRICS_ATTR_SADDR_IPV4] = { .type = NLA_U32, .len = 0 },
	[TCP_METRICS_ATTR_SADDR_IPV6] = { .type = NLA_BINARY, .len = sizeof(struct in6_addr) },
	[TCP_METRICS_ATTR_PAD] = {},
};

int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info);
int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info);
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb);

constinit const struct genl_ops tcp_metrics_nl_ops[] = {
	{
		.policy = tcp_metrics_nl_policy,
		.doit = tcp_metrics_nl_cmd_get,
		.start = nullptr,
		.dumpit = tcp_metrics_nl_dump,
		.done = nullptr,
		.cmd = TCP_METRICS_CMD_GET,
		.internal_flags = 0,
		.flags = 0,
	},
	{
		.policy = tcp_metrics_nl_policy,
		.doit = tcp_metrics_nl_cmd_del,
		.start = nullptr,
		.dumpit = nullptr,
		.done = nullptr,
		.cmd = TCP_METRICS_CMD_DEL,
		.internal_flags = 0,
		.flags = GENL_ADMIN_PERM,
	},
};

constinit struct genl_family tcp_metrics_nl_family = {
	.id = 0,
	.hdrsize = 0,
	.name = TCP_METRICS_GENL_NAME,
	.version = TCP_METRICS_GENL_VERSION,
	.maxattr = TCP_METRICS_ATTR_MAX,
	.netnsok = true,
	.parallel_ops = false,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.mcast_bind = nullptr,
	.mcast_unbind = nullptr,
	.attrbuf = nullptr,
	.ops = tcp_metrics_nl_ops,
	.n_ops = sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0]),
	.mcgrps = nullptr,
	.n_mcgrps = 0,
	.mcgrp_offset = 0,
	.family_list = {},
	.module = nullptr,
};

int tcp_metrics_put_addr(struct sk_buff *msg, const struct inetpeer_addr *a, int v4, int v6)
{
	if (a->family == AF_INET)
		return nla_put(msg, v4, sizeof(a->a4.addr), &a->a4.addr);
	if (a->family == AF_INET6)
		return nla_put(msg, v6, sizeof(a->a6), a->a6);
	return -EAFNOSUPPORT;
}

/* One entry as attributes of msg: addresses, age, the peer's last timestamp, the metrics, Fast Open. */
int tcp_metrics_fill_info(struct sk_buff *msg, struct tcp_metrics_block *tm)
{
	struct nlattr *nest;
	int i;

	if (tcp_metrics_put_addr(msg, &tm->tcpm_daddr, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6) < 0 ||
	    tcp_metrics_put_addr(msg, &tm->tcpm_saddr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6) < 0)
		return tm->tcpm_daddr.family == AF_INET || tm->tcpm_daddr.family == AF_INET6 ? -EMSGSIZE
											     : -EAFNOSUPPORT;
	if (nla_put_u64_64bit(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - tm->tcpm_stamp),
			      TCP_METRICS_ATTR_PAD) < 0)
		return -EMSGSIZE;
	if (tm->tcpm_ts_stamp) {
		if (nla_put_u32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, (u32)(s32)(get_seconds() - tm->tcpm_ts_stamp)) < 0 ||
		    nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts) < 0)
			return -EMSGSIZE;
	}
	nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
	if (!nest)
		return -EMSGSIZE;
	int n = 0;

	for (i = 0; i < TCP_METRIC_MAX; i++) {
		u32 val = tm->tcpm_vals[i];

		if (!val)
			continue;
		if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
			const int us = i == TCP_METRIC_RTT ? TCP_METRIC_RTT_US : TCP_METRIC_RTTVAR_US;

			if (nla_put_u32(msg, us + 1, val) < 0)
				goto nla_put_failure;
			n++;
			val = val / 1000 > 1 ? val / 1000 : 1;
		}
		if (nla_put_u32(msg, i + 1, val) < 0)
			goto nla_put_failure;
		n++;
	}
	if (n)
		nla_nest_end(msg, nest);
	else
		nla_nest_cancel(msg, nest);
	{
		struct tcp_fastopen_metrics tfom_copy;
		unsigned int seq;

		do {
			seq = read_seqbegin(&fastopen_seqlock);
			tfom_copy = tm->tcpm_fastopen;
		} while (read_seqretry(&fastopen_seqlock, seq));
		if (tfom_copy.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom_copy.mss) < 0)
			return -EMSGSIZE;
		if (tfom_copy.syn_loss &&
		    (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, (u16)tfom_copy.syn_loss) < 0 ||
		     nla_put_u64_64bit(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
				       jiffies_to_msecs(jiffies - tfom_copy.last_syn_loss), TCP_METRICS_ATTR_PAD) < 0))
			return -EMSGSIZE;
		if (tfom_copy.cookie.len > 0 &&
		    nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom_copy.cookie.len, tfom_copy.cookie.val) < 0)
			return -EMSGSIZE;
	}
	return 0;

nla_put_failure:
	nla_nest_cancel(msg, nest);
	return -EMSGSIZE;
}

int tcp_metrics_dump_info(struct sk_buff *skb, struct netlink_callback *cb, struct tcp_metrics_block *tm)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family,
				NLM_F_MULTI, TCP_METRICS_CMD_GET);

	if (!hdr)
		return -EMSGSIZE;
	if (tcp_metrics_fill_info(skb, tm) < 0) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

/* Every entry of the requester's namespace; a full buffer keeps the bucket and the place in its chain. */
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	const unsigned int max_rows = 1U << tcp_metrics_hash_log;
	unsigned int row, s_row = (unsigned int)cb->args[0];
	int s_col = (int)cb->args[1], col = s_col;

	for (row = s_row; row < max_rows; row++, s_col = 0) {
		struct tcp_metrics_block *tm;

		rcu_read_lock();
		for (col = 0, tm = rcu_dereference(tcp_metrics_hash[row].chain); tm;
		     tm = rcu_dereference(tm->tcpm_next), col++) {
			if (!net_eq(tm->tcpm_net, net))
				continue;
			if (col < s_col)
				continue;
			if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
				rcu_read_unlock();
				goto done;
			}
		}
		rcu_read_unlock();
	}
done:
	cb->args[0] = row;
	cb->args[1] = col;
	return (int)skb->len;
}

/*
 * An address of the request: the IPv4 attribute v4 or the IPv6 one v6 (the
 * IPv4 one preferred), and its bucket when hash is given. -EAFNOSUPPORT
 * without either, unless the address is optional; an IPv6 address must be
 * whole.
 */
int __parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, unsigned int *hash, bool optional, int v4,
		    int v6)
{
	struct nlattr *a = info->attrs[v4];

	memset(addr, 0, sizeof(*addr));
	if (a) {
		addr->family = AF_INET;
		addr->a4.addr = nla_get_u32(a);
		if (hash)
			*hash = tcpm_hash(addr, genl_info_net(info));
		return 0;
	}
	a = info->attrs[v6];
	if (a) {
		if (nla_len(a) != sizeof(struct in6_addr))
			return -EINVAL;
		addr->family = AF_INET6;
		memcpy(addr->a6, nla_data(a), sizeof(addr->a6));
		if (hash)
			*hash = tcpm_hash(addr, genl_info_net(info));
		return 0;
	}
	return optional ? 1 : -EAFNOSUPPORT;
}

int parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, unsigned int *hash, bool optional)
{
	return __parse_nl_addr(info, addr, hash, optional, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
}

int parse_nl_saddr(struct genl_info *info, struct inetpeer_addr *addr)
{
	return __parse_nl_addr(info, addr, nullptr, true, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
}

int tcp_metrics_nl_cmd_get(struct sk_buff *, struct genl_info *info)
{
	struct tcp_metrics_block *tm;
	struct inetpeer_addr saddr, daddr;
	unsigned int hash;
	struct sk_buff *msg;
	struct net *net = genl_info_net(info);
	void *reply;
	int ret;
	bool src = true;

	ret = parse_nl_addr(info, &daddr, &hash, false);
	if (ret < 0)
		return ret;
	ret = parse_nl_saddr(info, &saddr);
	if (ret < 0)
		return ret;
	if (ret > 0)
		src = false;
	msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0, info->genlhdr->cmd);
	if (!reply)
		goto nla_put_failure;
	ret = -ESRCH;
	rcu_read_lock();
	for (tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm; tm = rcu_dereference(tm->tcpm_next)) {
		if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr)) &&
		    net_eq(tm->tcpm_net, net)) {
			ret = tcp_metrics_fill_info(msg, tm);
			break;
		}
	}
	rcu_read_unlock();
	if (ret < 0)
		goto out_free;
	genlmsg_end(msg, reply);
	return genlmsg_reply(msg, info);

nla_put_failure:
	ret = -EMSGSIZE;
out_free:
	kfree_skb(msg);
	return ret;
}

/* Deletes the entries for the remote address (and source, when given); without an address the namespace's all. */
int tcp_metrics_nl_cmd_del(struct sk_buff *, struct genl_info *info)
{
	struct tcpm_hash_bucket *hb;
	struct tcp_metrics_block *tm;
	struct tcp_metrics_block __rcu **pp;
	struct inetpeer_addr saddr, daddr;
	unsigned int hash;
	struct net *net = genl_info_net(info);
	int ret;
	bool src = true, found = false;

	ret = parse_nl_addr(info, &daddr, &hash, true);
	if (ret < 0)
		return ret;
	if (ret > 0) {
		tcp_metrics_flush_all(net);
		return 0;
	}
	ret = parse_nl_saddr(info, &saddr);
	if (ret < 0)
		return ret;
	if (ret > 0)
		src = false;
	hb = tcp_metrics_hash + hash;
	pp = &hb->chain;
	spin_lock_bh(&tcp_metrics_lock);
	for (tm = rcu_dereference_protected(*pp, 1); tm; tm = rcu_dereference_protected(*pp, 1)) {
		if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr)) &&
		    net_eq(tm->tcpm_net, net)) {
			*pp = tm->tcpm_next;
			call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
			found = true;
		} else {
			pp = &tm->tcpm_next;
		}
	}
	spin_unlock_bh(&tcp_metrics_lock);
	return found ? 0 : -ESRCH;
}

} // namespace

void __init tcp_metrics_init(void)
{
	if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
		panic("Could not allocate the tcp_metrics hash table\n");
	if (genl_register_family(&tcp_metrics_nl_family) < 0)
		panic("Could not register tcp_metrics generic netlink\n");
}
