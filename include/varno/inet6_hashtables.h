/*
 * The IPv6 side of the connection hash tables: IPv6 connections share the
 * bind, listening and established tables of IPv4 and are keyed by their
 * IPv6 addresses (an AF_INET6 socket talking IPv4 keeps the IPv4 keys).
 */
#pragma once
#include <varno/inet_hashtables.h>
#include <net/ipv6.h>

struct inet_timewait_death_row;

/* Does sk (a socket, request or TIME-WAIT record) carry this IPv6 four-tuple? */
static inline bool inet6_match(const struct sock *sk, const struct net *net, u32 hash, const struct in6_addr *saddr,
			       const struct in6_addr *daddr, __be16 sport, u16 hnum, int dif)
{
	return sk->sk_hash == hash && sk->sk_family == PF_INET6 && sk->sk_dport == sport && sk->sk_num == hnum &&
	       ipv6_addr_equal(&sk->sk_v6_daddr, saddr) && ipv6_addr_equal(&sk->sk_v6_rcv_saddr, daddr) &&
	       (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && net_eq(sock_net(sk), net);
}

#ifdef __cplusplus
extern "C" {
#endif
u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
		  const struct in6_addr *faddr, const __be16 fport);
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif);
struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
				   const struct in6_addr *saddr, const __be16 sport, const struct in6_addr *daddr,
				   const unsigned short hnum, const int dif);
int inet6_hash(struct sock *sk);
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
			  const struct in6_addr *saddr, const __be16 sport, const struct in6_addr *daddr,
			  const __be16 dport, const int dif);
/* Do the local addresses of sk (IPv6) and sk2 (either family) conflict for binding? */
int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard);
int __inet6_check_established(struct sock *sk, u16 lport, struct inet_timewait_sock **twp);
int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
#ifdef __cplusplus
}
#endif

/* Established first, then the listener (which comes without a reference). */
static inline struct sock *__inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb,
					  int doff, const struct in6_addr *saddr, const __be16 sport,
					  const struct in6_addr *daddr, const u16 hnum, const int dif, bool *refcounted)
{
	struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);

	*refcounted = true;
	if (sk)
		return sk;
	*refcounted = false;
	return inet6_lookup_listener(net, hashinfo, skb, doff, saddr, sport, daddr, hnum, dif);
}
