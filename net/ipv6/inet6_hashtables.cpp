/*
 * IPv6 lookups in the connection hash tables: established entries by their
 * IPv6 four-tuple, listeners by port and IPv6 address, and the port choice
 * of connect, which shares the IPv4 walk with an IPv6 four-tuple check.
 */
#include <varno/inet6_hashtables.h>
#include <net/sock_reuseport.h>
#include <varno/inet_timewait_sock.h>
#include <varno/tcp.h>
#include <net/secure_seq.h>
#include <varno/smp.h>
#include <varno/export.h>
#include <varno/once.h>
#include <varno/random.h>

namespace {

/* Keys of the connection hash, drawn on first use and never shown: one for the flow, one for the peer. */
constinit u32 inet6_ehash_secret;
constinit u32 ipv6_hash_secret;

void inet6_ehash_secret_init()
{
	get_random_bytes(&inet6_ehash_secret, sizeof(inet6_ehash_secret));
}

void ipv6_hash_secret_init()
{
	get_random_bytes(&ipv6_hash_secret, sizeof(ipv6_hash_secret));
}

} // namespace

__always_inline u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
				  const struct in6_addr *faddr, const __be16 fport)
{
	DO_ONCE(inet6_ehash_secret_init);
	DO_ONCE(ipv6_hash_secret_init);
	/* The whole peer address counts: a peer picking its interface identifiers cannot aim at one chain. */
	u32 fhash = jhash_3words(faddr->s6_addr32[0] ^ faddr->s6_addr32[1], faddr->s6_addr32[2], faddr->s6_addr32[3],
				 ipv6_hash_secret);

	return jhash_3words((u32)laddr->s6_addr32[3], fhash, ((u32)lport << 16) | (u32)fport,
			    inet6_ehash_secret + net_hash_mix(net));
}
EXPORT_SYMBOL_GPL(inet6_ehashfn);

struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, const __be16 sport, const struct in6_addr *daddr,
					const u16 hnum, const int dif)
{
	unsigned int hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
	unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
	const struct hlist_nulls_node *node;
	struct sock *sk;

	rcu_read_lock();
begin:
	for (node = hlist_nulls_first_rcu(&head->chain); !is_a_nulls(node); node = hlist_nulls_next_rcu(node)) {
		sk = container_of(const_cast<struct hlist_nulls_node *>(node), struct sock, sk_nulls_node);
		if (!inet6_match(sk, net, hash, saddr, daddr, sport, hnum, dif))
			continue;
		if (unlikely(!sk_refcnt_inc_not_zero(sk)))
			break;
		/* The entry may have been freed and reused while we looked: check again under the reference. */
		if (unlikely(!inet6_match(sk, net, hash, saddr, daddr, sport, hnum, dif))) {
			sock_gen_put(sk);
			goto begin;
		}
		rcu_read_unlock();
		return sk;
	}
	if (is_a_nulls(node) && get_nulls_value(node) != slot)
		goto begin;
	rcu_read_unlock();
	return nullptr;
}
EXPORT_SYMBOL_GPL(__inet6_lookup_established);

namespace {

int inet6_listener_score(struct sock *sk, struct net *net, const unsigned short hnum, const struct in6_addr *daddr,
			 const int dif, bool exact_dif)
{
	if (!net_eq(sock_net(sk), net) || inet_sk(sk)->inet_num != hnum || sk->sk_family != PF_INET6)
		return -1;
	int score = 1;

	if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr)) {
		if (!ipv6_addr_equal(&sk->sk_v6_rcv_saddr, daddr))
			return -1;
		score++;
	}
	if (sk->sk_bound_dev_if || exact_dif) {
		if (sk->sk_bound_dev_if != dif)
			return -1;
		score++;
	}
	if (sk->sk_incoming_cpu == (int)raw_smp_processor_id())
		score++;
	return score;
}

} // namespace

struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
				   const struct in6_addr *saddr, const __be16 sport, const struct in6_addr *daddr,
				   const unsigned short hnum, const int dif)
{
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_lhashfn(net, hnum)];
	struct sock *sk, *result = nullptr;
	int hiscore = 0, matches = 0;
	bool reuseport = false, selected = false;
	u32 phash = 0;
	/* As for IPv4: a layer-3 slave's segment is for listeners bound to it unless the namespace says otherwise. */
	const bool exact_dif = !READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept) && skb &&
			       (TCP_SKB_CB(skb)->header.h6.flags & IP6SKB_L3SLAVE);

	rcu_read_lock();
	sk_for_each_rcu(sk, &ilb->head) {
		int score = inet6_listener_score(sk, net, hnum, daddr, dif, exact_dif);

		if (score > hiscore) {
			result = sk;
			hiscore = score;
			reuseport = sk->sk_reuseport;
			selected = false;
			if (reuseport) {
				phash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
				/*
				 * The group's choice stands against its equals, but a
				 * better listener further on (bound to the address or the
				 * device) still wins: the list is in order of listening.
				 */
				if (struct sock *chosen = reuseport_select_sock(sk, phash, skb, doff)) {
					result = chosen;
					selected = true;
				}
				matches = 1;
			}
		} else if (score == hiscore && reuseport && !selected) {
			/* One of n equally good sharers, each kept with chance 1/n. */
			matches++;
			if (reciprocal_scale(phash, (u32)matches) == 0)
				result = sk;
			phash = next_pseudo_random32(phash);
		}
	}
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(inet6_lookup_listener);

/* A socket for the four-tuple with a reference of its own: established first, then the listener. */
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
			  const struct in6_addr *saddr, const __be16 sport, const struct in6_addr *daddr,
			  const __be16 dport, const int dif)
{
	bool refcounted;
	struct sock *sk = __inet6_lookup(net, hashinfo, skb, doff, saddr, sport, daddr, __builtin_bswap16(dport), dif,
					 &refcounted);

	if (sk && !refcounted && !atomic_inc_not_zero(&sk->sk_refcnt))
		sk = nullptr;
	return sk;
}
EXPORT_SYMBOL_GPL(inet6_lookup);

int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard)
{
	const struct in6_addr *sk2_rcv_saddr6 = sk2->sk_family == PF_INET6 ? &sk2->sk_v6_rcv_saddr : nullptr;
	int addr_type = ipv6_addr_type(&sk->sk_v6_rcv_saddr);
	int addr_type2 = sk2_rcv_saddr6 ? ipv6_addr_type(sk2_rcv_saddr6) : ADDR6T_MAPPED;

	/* Both talk IPv4: the IPv4 rule, unless the other one refuses IPv4. */
	if (addr_type == ADDR6T_MAPPED && addr_type2 == ADDR6T_MAPPED) {
		if (sk2->sk_ipv6only)
			return 0;
		if (sk->sk_rcv_saddr == sk2->sk_rcv_saddr)
			return 1;
		return (!sk->sk_rcv_saddr || !sk2->sk_rcv_saddr) && match_wildcard;
	}
	if (addr_type == ADDR6T_ANY && addr_type2 == ADDR6T_ANY)
		return 1;
	if (addr_type2 == ADDR6T_ANY && match_wildcard && !(sk2->sk_ipv6only && addr_type == ADDR6T_MAPPED))
		return 1;
	if (addr_type == ADDR6T_ANY && match_wildcard && !(sk->sk_ipv6only && addr_type2 == ADDR6T_MAPPED))
		return 1;
	return sk2_rcv_saddr6 && ipv6_addr_equal(&sk->sk_v6_rcv_saddr, sk2_rcv_saddr6);
}
EXPORT_SYMBOL_GPL(ipv6_rcv_saddr_equal);

/* IPv6 listeners share the listening table: their lookup and their address comparison differ. */
int inet6_hash(struct sock *sk)
{
	int err = 0;

	if (sk->sk_state != TCP_CLOSE) {
		local_bh_disable();
		err = __inet_hash(sk, nullptr, ipv6_rcv_saddr_equal);
		local_bh_enable();
	}
	return err;
}
EXPORT_SYMBOL_GPL(inet6_hash);

/* May sk use lport towards its IPv6 peer? Then it is hashed, as in IPv4. */
int __inet6_check_established(struct sock *sk, u16 lport, struct inet_timewait_sock **twp)
{
	return inet_ehash_check_insert(
		sk, lport, twp,
		inet6_ehashfn(sock_net(sk), &sk->sk_v6_rcv_saddr, lport, &sk->sk_v6_daddr, sk->sk_dport),
		[](const struct sock *sk2, const struct sock *sk, u32 hash, u16 port) {
			return inet6_match(sk2, sock_net(sk), hash, &sk->sk_v6_daddr, &sk->sk_v6_rcv_saddr, sk->sk_dport,
					   port, sk->sk_bound_dev_if);
		});
}
EXPORT_SYMBOL_GPL(__inet6_check_established);

int inet6_hash_connect(struct inet_timewait_death_row *, struct sock *sk)
{
	u32 port_offset = 0;

	if (!inet_sk(sk)->inet_num)
		port_offset = secure_ipv6_port_ephemeral(sk->sk_v6_rcv_saddr.s6_addr32, sk->sk_v6_daddr.s6_addr32,
							 inet_sk(sk)->inet_dport);
	return __inet_hash_connect(sk, port_offset, __inet6_check_established);
}
EXPORT_SYMBOL_GPL(inet6_hash_connect);
