/*
 * SYN cookies: with the request queue full (or always, with
 * net.ipv4.tcp_syncookies = 2) a SYN is answered without keeping anything.
 * The SYN-ACK's sequence number carries a keyed hash of the four-tuple, a
 * minute counter and an index into a table of segment sizes; with
 * timestamps, the low six bits of its timestamp value carry the window
 * scale, SACK and ECN the peer offered. The final ACK echoes both, and the
 * listener rebuilds the request from them and creates the child at once.
 */
#include <varno/tcp.h>
#include <varno/cryptohash.h>
#include <varno/once.h>
#include <varno/random.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/security.h>
#include <net/ip.h>
#include <net/route.h>

namespace {

constexpr unsigned int COOKIE_KEY_WORDS = 16 - 4 + SHA_DIGEST_WORDS;
constinit u32 syncookie_secret[2][COOKIE_KEY_WORDS];

void syncookie_secret_init(void)
{
	get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
}

/* One minute per count; a cookie made in count n is good in n and n + 1. */
constexpr u64 COOKIE_MINUTE = 60 * HZ;
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1U << COOKIEBITS) - 1;

/* The low bits of a cookie SYN-ACK's timestamp: window scale (15: none), SACK, ECN. */
constexpr u32 TS_OPT_WSCALE_MASK = 0xf;
constexpr u32 TS_OPT_SACK = 1U << 4;
constexpr u32 TS_OPT_ECN = 1U << 5;
constexpr u32 TSBITS = 6;
constexpr u32 TSMASK = (1U << TSBITS) - 1;

/* Sorted: a cookie keeps the index of the largest entry the peer's MSS allows. */
constexpr u16 msstab[] = { 536, 1300, 1440, 1460 };

u32 tcp_cookie_time(void)
{
	return (u32)(get_jiffies_64() / COOKIE_MINUTE);
}

/*
 * One SHA-1 compression of the four-tuple and count with key c. The message
 * block, state and workspace live on the stack: 148 bytes, used only here.
 */
u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c)
{
	u32 tmp[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS];

	DO_ONCE(syncookie_secret_init);
	memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
	tmp[0] = (u32)saddr;
	tmp[1] = (u32)daddr;
	tmp[2] = ((u32)sport << 16) + (u32)dport;
	tmp[3] = count;
	sha_transform(tmp + 16, reinterpret_cast<const char *>(tmp), tmp + 16 + SHA_DIGEST_WORDS);
	return tmp[17];
}

u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 data)
{
	u32 count = tcp_cookie_time();

	return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
	       ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

/* The index the cookie carries, or (u32)-1 when it is older than two counts or forged. */
u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq)
{
	u32 count = tcp_cookie_time();

	cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
	u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);

	if (diff >= MAX_SYNCOOKIE_AGE)
		return (u32)-1;
	return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

} // namespace

u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp)
{
	int mssind;
	const u16 mss = *mssp;

	for (mssind = (int)(sizeof(msstab) / sizeof(msstab[0])) - 1; mssind; mssind--)
		if (mss >= msstab[mssind])
			break;
	*mssp = msstab[mssind];
	return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, __builtin_bswap32(th->seq),
				     (u32)mssind);
}
EXPORT_SYMBOL_GPL(__cookie_v4_init_sequence);

u32 cookie_v4_init_sequence(const struct sk_buff *skb, u16 *mssp)
{
	return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie)
{
	u32 seq = __builtin_bswap32(th->seq) - 1;
	u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq);

	return mssind < sizeof(msstab) / sizeof(msstab[0]) ? msstab[mssind] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v4_check);

/* Never later than now, so the connection's later timestamps keep increasing. */
u32 cookie_init_timestamp(struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	u32 ts, ts_now = tcp_time_stamp();
	u32 options = ireq->wscale_ok ? ireq->snd_wscale : TS_OPT_WSCALE_MASK;

	if (ireq->sack_ok)
		options |= TS_OPT_SACK;
	if (ireq->ecn_ok)
		options |= TS_OPT_ECN;
	ts = (ts_now & ~TSMASK) | options;
	if (ts > ts_now) {
		ts >>= TSBITS;
		ts--;
		ts <<= TSBITS;
		ts |= options;
	}
	return ts;
}

bool cookie_timestamp_decode(struct tcp_options_received *tcp_opt)
{
	/* Without a timestamp nothing was encoded: no SACK, timestamps or window scaling. */
	if (!tcp_opt->saw_tstamp) {
		tcp_clear_options(tcp_opt);
		return true;
	}
	if (!sysctl_tcp_timestamps)
		return false;
	u32 options = tcp_opt->rcv_tsecr;

	tcp_opt->sack_ok = (options & TS_OPT_SACK) ? TCP_SACK_SEEN : 0;
	if (tcp_opt->sack_ok && !sysctl_tcp_sack)
		return false;
	if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK)
		return true;
	tcp_opt->wscale_ok = 1;
	tcp_opt->snd_wscale = (options & TS_OPT_WSCALE_MASK) & 0xf;
	return sysctl_tcp_window_scaling != 0;
}
EXPORT_SYMBOL(cookie_timestamp_decode);

bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net *net, const struct dst_entry *dst)
{
	/* The cookie says ECN was granted; the namespace or the route must still allow it. */
	if (!(tcp_opt->rcv_tsecr & TS_OPT_ECN))
		return false;
	return net->ipv4.sysctl_tcp_ecn || (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ECN);
}
EXPORT_SYMBOL(cookie_ecn_ok);

struct sock *tcp_get_cookie_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool own_req;
	struct sock *child = icsk->icsk_af_ops->syn_recv_sock(sk, skb, req, dst, nullptr, &own_req);

	if (child) {
		atomic_set(&req->rsk_refcnt, 1);
		child->sk_txhash = tcp_rsk(req)->txhash;
		if (inet_csk_reqsk_queue_add(sk, req, child))
			return child;
		/* The listener closed meanwhile: the child and the request went with it. */
		bh_unlock_sock(child);
		sock_put(child);
		return nullptr;
	}
	reqsk_free(req);
	return nullptr;
}
EXPORT_SYMBOL(tcp_get_cookie_sock);

/* Two counts (two minutes) after the last overflow an ACK is no longer taken for a cookie's. */
static bool tcp_synq_no_recent_overflow(const struct sock *sk)
{
	unsigned long last_overflow = (unsigned long)tcp_sk(sk)->rx_opt.ts_recent_stamp;

	return time_after(jiffies, last_overflow + 2 * COOKIE_MINUTE);
}

bool cookie_ack_expected(struct sock *sk, const struct tcphdr *th)
{
	return sock_net(sk)->ipv4.sysctl_tcp_syncookies && th->ack && !th->rst && !tcp_synq_no_recent_overflow(sk);
}
EXPORT_SYMBOL(cookie_ack_expected);

struct request_sock *cookie_request_from_ack(struct sock *sk, struct sk_buff *skb,
					     const struct request_sock_ops *ops, u32 cookie, int mss,
					     struct tcp_options_received *tcp_opt)
{
	const struct tcphdr *th = tcp_hdr(skb);

	if (mss == 0) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_SYNCOOKIESFAILED);
		return static_cast<struct request_sock *>(ERR_PTR(-EINVAL));
	}
	NET_INC_STATS(sock_net(sk), VARNO_MIB_SYNCOOKIESRECV);

	memset(tcp_opt, 0, sizeof(*tcp_opt));
	tcp_parse_options(skb, tcp_opt, 0, nullptr);
	if (!cookie_timestamp_decode(tcp_opt))
		return static_cast<struct request_sock *>(ERR_PTR(-EINVAL));

	struct request_sock *req = inet_reqsk_alloc(ops, sk, false);
	if (!req)
		return nullptr;
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	treq->af_specific = nullptr;
	treq->tfo_listener = false;
	treq->rcv_isn = __builtin_bswap32(th->seq) - 1;
	treq->rcv_nxt = treq->rcv_isn + 1;
	treq->snt_isn = cookie;
	treq->last_oow_ack_time = 0;
	treq->txhash = net_tx_rndhash();
	treq->snt_synack = 0;
	req->mss = (u16)mss;
	req->ts_recent = tcp_opt->saw_tstamp ? tcp_opt->rcv_tsval : 0;
	req->num_retrans = 0;
	ireq->ir_num = __builtin_bswap16(th->dest);
	ireq->ir_rmt_port = th->source;
	ireq->ir_iif = inet_request_bound_dev_if(sk, skb);
	ireq->ir_mark = inet_request_mark(sk, skb);
	ireq->snd_wscale = tcp_opt->snd_wscale;
	ireq->sack_ok = tcp_opt->sack_ok ? 1 : 0;
	ireq->wscale_ok = tcp_opt->wscale_ok;
	ireq->tstamp_ok = tcp_opt->saw_tstamp;
	ireq->acked = 0;
	ireq->ecn_ok = 0;
	ireq->no_srccheck = inet_sk(sk)->transparent;
	req_to_sk(req)->sk_prot = sk->sk_prot;
	req_to_sk(req)->sk_net = sock_net(sk);
	req_to_sk(req)->sk_family = sk->sk_family;
	req_to_sk(req)->sk_state = TCP_NEW_SYN_RECV;
	return req;
}
EXPORT_SYMBOL(cookie_request_from_ack);

/* The route of the reply, and the window the SYN-ACK would have offered. */
struct sock *cookie_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst,
			  const struct tcp_options_received *tcp_opt)
{
	if (!dst) {
		reqsk_free(req);
		return nullptr;
	}
	tcp_openreq_init_rwin(req, sk, dst);
	inet_rsk(req)->ecn_ok = cookie_ecn_ok(tcp_opt, sock_net(sk), dst);
	return tcp_get_cookie_sock(sk, skb, req, dst);
}
EXPORT_SYMBOL(cookie_child);

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	u32 cookie = __builtin_bswap32(th->ack_seq) - 1;
	struct tcp_options_received tcp_opt;
	struct flowi4 fl4;

	if (!cookie_ack_expected(sk, th))
		return sk;
	struct request_sock *req = cookie_request_from_ack(sk, skb, &tcp_request_sock_ops, cookie,
							   __cookie_v4_check(ip_hdr(skb), th, cookie), &tcp_opt);
	if (IS_ERR(req))
		return sk;
	if (!req)
		return nullptr;
	sk_rcv_saddr_set(req_to_sk(req), ip_hdr(skb)->daddr);
	sk_daddr_set(req_to_sk(req), ip_hdr(skb)->saddr);
	/* The SYN's options were not kept: the child answers with the ACK's, reversed. */
	inet_rsk(req)->ireq_opt = tcp_v4_save_options(sock_net(sk), skb);
	/* The connection the cookie stands for is admitted (and labelled) as its SYN would have been. */
	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		return nullptr;
	}
	return cookie_child(sk, skb, req, inet_csk_route_req(sk, &fl4, req), &tcp_opt);
}
EXPORT_SYMBOL(cookie_v4_check);
