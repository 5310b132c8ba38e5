/*
 * SYN cookies over IPv6: as for IPv4 (syncookies.cpp of IPv4), with keys
 * of their own, both addresses in the hashed block and a table of segment
 * sizes that fits IPv6 links (1280-byte minimum, 1500-byte Ethernet and
 * 9000-byte jumbo frames).
 */
#include <varno/tcp.h>
#include <varno/ipv6.h>
#include <varno/inet6_connection_sock.h>
#include <varno/cryptohash.h>
#include <varno/once.h>
#include <varno/random.h>
#include <varno/jiffies.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/security.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>

namespace {

/* Six words finish the message block, five seed the hash state. */
constexpr unsigned int COOKIE6_KEY_WORDS = 16 - 10 + SHA_DIGEST_WORDS;
constinit u32 syncookie6_secret[2][COOKIE6_KEY_WORDS];

void syncookie6_secret_init(void)
{
	get_random_bytes(syncookie6_secret, sizeof(syncookie6_secret));
}

constexpr u64 COOKIE_MINUTE = 60 * HZ;
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1U << COOKIEBITS) - 1;

/* Sorted: a cookie keeps the index of the largest entry the peer's MSS allows. */
constexpr u16 msstab[] = { 1280 - 60, 1480 - 60, 1500 - 60, 9000 - 60 };
static_assert(sizeof(msstab) / sizeof(msstab[0]) == 4, "the cookie has two bits for the index");

u32 tcp_cookie_time(void)
{
	return (u32)(get_jiffies_64() / COOKIE_MINUTE);
}

u32 cookie_hash6(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport, __be16 dport, u32 count,
		 int c)
{
	u32 tmp[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS];

	DO_ONCE(syncookie6_secret_init);
	memcpy(tmp + 10, syncookie6_secret[c], sizeof(syncookie6_secret[c]));
	memcpy(tmp, saddr, 16);
	memcpy(tmp + 4, daddr, 16);
	tmp[8] = ((u32)sport << 16) + (u32)dport;
	tmp[9] = count;
	sha_transform(tmp + 16, reinterpret_cast<const char *>(tmp), tmp + 16 + SHA_DIGEST_WORDS);
	return tmp[17];
}

u32 secure_tcpv6_syn_cookie(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport,
			    __be16 dport, u32 sseq, u32 data)
{
	u32 count = tcp_cookie_time();

	return cookie_hash6(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
	       ((cookie_hash6(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

/* The index the cookie carries, or (u32)-1 when it is older than two counts or forged. */
u32 check_tcpv6_syn_cookie(u32 cookie, const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport,
			   __be16 dport, u32 sseq)
{
	u32 count = tcp_cookie_time();

	cookie -= cookie_hash6(saddr, daddr, sport, dport, 0, 0) + sseq;
	u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);

	if (diff >= MAX_SYNCOOKIE_AGE)
		return (u32)-1;
	return (cookie - cookie_hash6(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

} // namespace

u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp)
{
	int mssind;
	const u16 mss = *mssp;

	for (mssind = (int)(sizeof(msstab) / sizeof(msstab[0])) - 1; mssind; mssind--)
		if (mss >= msstab[mssind])
			break;
	*mssp = msstab[mssind];
	return secure_tcpv6_syn_cookie(&iph->saddr, &iph->daddr, th->source, th->dest, __builtin_bswap32(th->seq),
				       (u32)mssind);
}
EXPORT_SYMBOL_GPL(__cookie_v6_init_sequence);

u32 cookie_v6_init_sequence(const struct sk_buff *skb, u16 *mssp)
{
	return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie)
{
	u32 seq = __builtin_bswap32(th->seq) - 1;
	u32 mssind = check_tcpv6_syn_cookie(cookie, &iph->saddr, &iph->daddr, th->source, th->dest, seq);

	return mssind < sizeof(msstab) / sizeof(msstab[0]) ? msstab[mssind] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v6_check);

struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	u32 cookie = __builtin_bswap32(th->ack_seq) - 1;
	struct tcp_options_received tcp_opt;
	struct flowi6 fl6 = {};

	if (!cookie_ack_expected(sk, th))
		return sk;
	struct request_sock *req = cookie_request_from_ack(sk, skb, &tcp6_request_sock_ops, cookie,
							   __cookie_v6_check(ipv6_hdr(skb), th, cookie), &tcp_opt);
	if (IS_ERR(req))
		return sk;
	if (!req)
		return nullptr;
	struct inet_request_sock *ireq = inet_rsk(req);

	/* Nothing for the destructor to free yet. */
	ireq->ipv6_opt = nullptr;
	ireq->pktopts = nullptr;
	/* The connection the cookie stands for is admitted (and labelled) as its SYN would have been. */
	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		return nullptr;
	}
	ireq->ir_v6_rmt_addr = ipv6_hdr(skb)->saddr;
	ireq->ir_v6_loc_addr = ipv6_hdr(skb)->daddr;
	/* The ACK stands in for the SYN nobody kept: the child reports its packet options. */
	if (tcp_v6_want_pktopts(sk, skb))
		ireq->pktopts = skb_get(skb);
	/* A link-local peer is reached only through the link its ACK came in on. */
	if (!sk->sk_bound_dev_if && (ipv6_addr_type(&ireq->ir_v6_rmt_addr) & ADDR6T_LINKLOCAL))
		ireq->ir_iif = TCP_SKB_CB(skb)->header.h6.iif;
	return cookie_child(sk, skb, req, inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP), &tcp_opt);
}
EXPORT_SYMBOL(cookie_v6_check);
