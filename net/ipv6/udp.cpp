/*
 * UDP over IPv6: sockets share the UDP port table with IPv4 (a port bound
 * by a socket of either family, where their addresses may overlap, is
 * taken for both); received datagrams must carry a checksum, are verified
 * and go to the best-matching socket, or, sent to a group, to every socket
 * of the port that joined it and wants its source; errors reach connected
 * sockets.
 */
#include <net/busy_poll.h>
#include <net/xfrm.h>
#include <varno/security.h>
#include <varno/ipv6.h>
#include <varno/inet6_connection_sock.h>
#include <net/ipv6_flowlabel.h>
#include <net/udp.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/ip6_fib.h>
#include <varno/ratelimit.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <varno/datagram.h>
#include <varno/filter.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/spinlock.h>
#include <varno/checksum.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/scm.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/inet_hashtables.h>
#include <varno/once.h>
#include <varno/random.h>
#include <uapi/varno/ioctls.h>
#include <varno/seq_file.h>
#include <varno/trace_events_skb.h>
#include "udp_impl.h"

namespace {

/*
 * Whether sk2 (of either family), holding the same port, could take
 * datagrams meant for the IPv6 socket sk: then both may not hold it.
 */
bool udp_v6_conflict(const struct sock *sk, const struct sock *sk2)
{
	if (sk2 == sk || !net_eq(sock_net(sk2), sock_net(sk)))
		return false;
	if (sk2->sk_reuse && sk->sk_reuse)
		return false;
	if (sk2->sk_bound_dev_if && sk->sk_bound_dev_if && sk2->sk_bound_dev_if != sk->sk_bound_dev_if)
		return false;
	const struct in6_addr *a1 = &sk->sk_v6_rcv_saddr;
	bool any1 = ipv6_addr_any(a1);

	if (sk2->sk_family == PF_INET) {
		/* An IPv4 socket shares the port space unless this one is IPv6 only. */
		if (sk->sk_ipv6only)
			return false;
		if (any1)
			return true;
		if (ipv6_addr_v4mapped(a1))
			return !sk2->sk_rcv_saddr || sk2->sk_rcv_saddr == a1->s6_addr32[3];
		return false;
	}
	const struct in6_addr *a2 = &sk2->sk_v6_rcv_saddr;
	bool any2 = ipv6_addr_any(a2);

	if (any1 && any2)
		return true;
	/* An IPv6-only wildcard leaves IPv4-mapped addresses to the other. */
	if (any1)
		return !(sk->sk_ipv6only && ipv6_addr_v4mapped(a2));
	if (any2)
		return !(sk2->sk_ipv6only && ipv6_addr_v4mapped(a1));
	return ipv6_addr_equal(a1, a2);
}

/*
 * The secondary hash of an IPv6 address and a port: the wildcard and mapped
 * IPv4 addresses hash as IPv4 does, so that both families meet in one bucket.
 */
u32 udp6_portaddr_hash(const struct net *net, const struct in6_addr *addr6, unsigned int port)
{
	const u32 mix = net_hash_mix(net);
	u32 hash;

	if (ipv6_addr_any(addr6))
		hash = jhash_1word(0, mix);
	else if (ipv6_addr_v4mapped(addr6))
		hash = jhash_1word(addr6->s6_addr32[3], mix);
	else
		hash = jhash2(addr6->s6_addr32, 4, mix);
	return hash ^ port;
}

} // namespace

int udp_v6_get_port(struct sock *sk, unsigned short snum)
{
	const struct in6_addr any = {};
	const unsigned int hash2_nulladdr = udp6_portaddr_hash(sock_net(sk), &any, snum);

	udp_portaddr_hash(sk) = (u16)udp6_portaddr_hash(sock_net(sk), &sk->sk_v6_rcv_saddr, 0);
	return udp_lib_get_port(sk, snum, udp_v6_conflict, hash2_nulladdr);
}

void udp_v6_rehash(struct sock *sk)
{
	udp_lib_rehash(sk, (u16)udp6_portaddr_hash(sock_net(sk), &sk->sk_v6_rcv_saddr, inet_sk(sk)->inet_num));
}

namespace {

struct udp6_key {
	const struct in6_addr *saddr; /* the datagram's source: the peer */
	__be16 sport;
	const struct in6_addr *daddr; /* the datagram's destination: this host */
	__be16 dport;
	int dif;
	bool checked = true; /* the datagram carries a checksum */
};

__always_inline int udp6_score(struct sock *sk, const void *key)
{
	auto *k = static_cast<const udp6_key *>(key);
	int score;

	if (sk->sk_family != PF_INET6)
		return -1;
	score = 0;
	if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr)) {
		if (!ipv6_addr_equal(&sk->sk_v6_rcv_saddr, k->daddr))
			return -1;
		score++;
	}
	if (!ipv6_addr_any(&sk->sk_v6_daddr)) {
		if (!ipv6_addr_equal(&sk->sk_v6_daddr, k->saddr))
			return -1;
		score++;
	}
	if (inet_sk(sk)->inet_dport) {
		if (inet_sk(sk)->inet_dport != k->sport)
			return -1;
		score++;
	}
	if (sk->sk_bound_dev_if) {
		if (sk->sk_bound_dev_if != k->dif)
			return -1;
		score++;
	}
	return score + 1;
}

constinit u32 udp6_ehash_lhash_secret; /* keys the peer's address */
constinit u32 udp6_ehash_secret;	 /* keys the flow */

void udp6_ehash_secrets_init()
{
	get_random_bytes(&udp6_ehash_lhash_secret, sizeof(udp6_ehash_lhash_secret));
	get_random_bytes(&udp6_ehash_secret, sizeof(udp6_ehash_secret));
}

/* The flow hash that spreads datagrams over a port-sharing group; keyed by secrets never shown. */
u32 udp6_ehashfn(const struct net *net, const struct in6_addr *laddr, unsigned short lport,
		 const struct in6_addr *faddr, __be16 fport)
{
	DO_ONCE(udp6_ehash_secrets_init);
	u32 fhash = jhash_3words(faddr->s6_addr32[0] ^ faddr->s6_addr32[1], faddr->s6_addr32[2], faddr->s6_addr32[3],
				 udp6_ehash_lhash_secret);
	return jhash_3words(laddr->s6_addr32[3], ((u32)lport << 16) | (u32)fport, fhash,
			    udp6_ehash_secret + net_hash_mix(net));
}

u32 udp6_flow_hash(const struct net *net, const void *key)
{
	auto *k = static_cast<const udp6_key *>(key);

	return udp6_ehashfn(net, k->daddr, __builtin_bswap16(k->dport), k->saddr, k->sport);
}

/* The best socket of one or two secondary buckets, with a reference. */
struct sock *udp6_lib_lookup2(struct net *net, unsigned short hnum, struct udp_hslot *hslot2,
			      struct udp_hslot *hslot0, const udp6_key *key, struct sk_buff *skb)
{
	struct udp_pick pick = {};
	struct sock *result;
	auto score = [&](struct sock *sk) {
		return net_eq(sock_net(sk), net) && sk->sk_num == hnum ? udp6_score(sk, key) : -1;
	};

	rcu_read_lock();
	udp_pick_bucket<true>(&pick, &hslot2->head, score, udp6_flow_hash, key, skb);
	if (hslot0 && !pick.chosen)
		udp_pick_bucket<true>(&pick, &hslot0->head, score, udp6_flow_hash, key, skb);
	result = udp_pick_take(&pick);
	rcu_read_unlock();
	return result;
}

/* The same over the port's primary bucket, with the IPv6 score called directly. */
struct sock *udp6_lib_lookup1(struct net *net, unsigned short hnum, struct udp_hslot *hslot, const udp6_key *key,
			      struct sk_buff *skb)
{
	struct udp_pick pick = {};
	struct sock *result;

	rcu_read_lock();
	udp_pick_bucket<false>(
		&pick, &hslot->head,
		[&](struct sock *sk) { return net_eq(sock_net(sk), net) && sk->sk_num == hnum ? udp6_score(sk, key) : -1; },
		udp6_flow_hash, key, skb);
	result = udp_pick_take(&pick);
	rcu_read_unlock();
	return result;
}

} // namespace

struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif, struct udp_table *udptable,
			       struct sk_buff *skb)
{
	udp6_key key = { saddr, sport, daddr, dport, dif };
	const unsigned short hnum = __builtin_bswap16(dport);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);

	if (hslot->count > UDP_HSLOT_SCAN_MAX) {
		const unsigned int slot2 = udp6_portaddr_hash(net, daddr, hnum) & udptable->mask;
		const struct in6_addr any = {};
		const unsigned int slot0 = udp6_portaddr_hash(net, &any, hnum) & udptable->mask;
		struct udp_hslot *hslot2 = &udptable->hash2[slot2];
		struct udp_hslot *hslot0 = &udptable->hash2[slot0];

		/* A crowded port: the sockets bound to the destination and the wildcard ones, the best of both. */
		if (hslot->count >= hslot2->count + (slot0 != slot2 ? hslot0->count : 0))
			return udp6_lib_lookup2(net, hnum, hslot2, slot0 != slot2 ? hslot0 : nullptr, &key, skb);
	}
	return udp6_lib_lookup1(net, hnum, hslot, &key, skb);
}
EXPORT_SYMBOL_GPL(__udp6_lib_lookup);

struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif)
{
	return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table, nullptr);
}
EXPORT_SYMBOL_GPL(udp6_lib_lookup);

/*
 * For receive offload only: the control block is offload's own, not IPv6's
 * (its input interface is not there), and the device the packet is on is
 * the interface it arrived through.
 */
struct sock *udp6_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	return __udp6_lib_lookup(dev_net(skb->dev), &hdr->saddr, sport, &hdr->daddr, dport, skb->dev->ifindex,
				 &udp_table, skb);
}
EXPORT_SYMBOL_GPL(udp6_lib_lookup_skb);

namespace {

/* The counters of UDP-Lite or of UDP. */
inline void udp6_count(struct net *net, int field, bool lite)
{
	if (lite)
		SNMP_ADD_STATS_PCPU(net->ipv6.udplite_stats_in6, field, 1);
	else
		SNMP_ADD_STATS_PCPU(net->ipv6.udp_stats_in6, field, 1);
}

/* A socket that takes a datagram to a group: bound to the port, matching it, and wanting the source. */
int udp6_mcast_match(struct sock *sk, const void *key)
{
	auto *k = static_cast<const udp6_key *>(key);

	if (sk->sk_family != PF_INET6)
		return -1;
	if (inet_sk(sk)->inet_dport && inet_sk(sk)->inet_dport != k->sport)
		return -1;
	if (!ipv6_addr_any(&sk->sk_v6_daddr) && !ipv6_addr_equal(&sk->sk_v6_daddr, k->saddr))
		return -1;
	if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != k->dif)
		return -1;
	if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr) && !ipv6_addr_equal(&sk->sk_v6_rcv_saddr, k->daddr))
		return -1;
	if (!inet6_mc_check(sk, k->daddr, k->saddr))
		return -1;
	/* A datagram sent without a checksum only for a socket that takes those. */
	if (!k->checked && !udp_sk(sk)->no_check6_rx)
		return -1;
	return 1;
}


/*
 * Queue skb on sk, or on its backlog while the owner holds it; drops the
 * caller's reference. A positive result is the protocol an encapsulation
 * hook wants the payload resubmitted as.
 */
__always_inline int udpv6_deliver(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int ret = 0;

	/* The backlog and the queue share the receive buffer: no more waits for the owner than it takes. */
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		ret = udpv6_queue_rcv_skb(sk, skb);
		if (ret < 0)
			ret = 0;
	} else if (int err = sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf); err) {
		bh_unlock_sock(sk);
		atomic_inc(&sk->sk_drops);
		/* A full backlog is the receive buffer out of room as well. */
		if (err == -ENOBUFS)
			udp6_count(net, UDP_MIB_RCVBUFERRORS, udp_is_lite(sk));
		udp6_count(net, UDP_MIB_INERRORS, udp_is_lite(sk));
		sock_put(sk);
		kfree_skb(skb);
		return 0;
	}
	bh_unlock_sock(sk);
	sock_put(sk);
	return ret;
}

/*
 * A datagram to a group goes to every socket of its port that wants it:
 * clones to all but the first. Whether any took it; skb is consumed then.
 */
bool udp6_mcast_deliver(struct net *net, struct sk_buff *skb, const struct in6_addr *saddr,
			const struct in6_addr *daddr, const struct udphdr *uh, struct udp_table *udptable, bool lite)
{
	udp6_key key = { saddr, uh->source, daddr, uh->dest, IP6CB(skb)->iif, uh->check != 0 };
	const unsigned short hnum = __builtin_bswap16(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	struct sock *stack[32], *first = nullptr, *sk;
	unsigned int count = 0;

	/* The sockets gathered so far get a clone each. */
	auto deliver_clones = [&]() {
		for (unsigned int i = 0; i < count; i++) {
			struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);

			if (!copy) {
				atomic_inc(&stack[i]->sk_drops);
				udp6_count(net, UDP_MIB_RCVBUFERRORS, lite);
				udp6_count(net, UDP_MIB_INERRORS, lite);
				sock_put(stack[i]);
				continue;
			}
			udpv6_deliver(net, stack[i], copy);
		}
		count = 0;
	};
	rcu_read_lock();
	sk_for_each_rcu(sk, &hslot->head) {
		if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || udp6_mcast_match(sk, &key) < 0)
			continue;
		if (!atomic_inc_not_zero(&sk->sk_refcnt))
			continue;
		if (!first) {
			first = sk;
			continue;
		}
		/* A full batch is served at once and the walk goes on: every member gets the datagram. */
		if (count == sizeof(stack) / sizeof(stack[0]))
			deliver_clones();
		stack[count++] = sk;
	}
	rcu_read_unlock();
	if (!first)
		return false;
	deliver_clones();
	udpv6_deliver(net, first, skb);
	return true;
}

} // namespace

__always_inline int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	/* A connected socket: as for IPv4, its flow and device queue are noted for its reader. */
	if (!ipv6_addr_any(&sk->sk_v6_daddr)) {
		sock_rps_save_rxhash(sk, skb);
		sk_mark_napi_id(sk, skb);
		sk->sk_incoming_cpu = (int)raw_smp_processor_id();
	}
	/* The socket's filter sees the header; the queue holds the payload only, as for IPv4. */
	int rc = sk_filter_trim_cap(sk, skb, sizeof(struct udphdr));
	const bool filtered = rc != 0;

	if (!rc) {
		skb_pull_rcsum(skb, sizeof(struct udphdr));
		rc = __sock_queue_rcv_skb(sk, skb);
	}
	if (rc < 0) {
		const bool lite = udp_is_lite(sk);

		if (rc == -ENOMEM)
			udp6_count(sock_net(sk), UDP_MIB_RCVBUFERRORS, lite);
		udp6_count(sock_net(sk), UDP_MIB_INERRORS, lite);
		/* The socket's queueing counts its own refusals as drops; the filter's are counted here. */
		if (filtered)
			atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

void udp6_csum_zero_error(struct sk_buff *skb)
{
	/* RFC 2460 section 8.1 says that we SHOULD log this error. */
	printk_ratelimited(KERN_DEBUG "IPv6: udp checksum is 0 for [%pI6c]:%u->[%pI6c]:%u\n", &ipv6_hdr(skb)->saddr,
			   __builtin_bswap16(udp_hdr(skb)->source), &ipv6_hdr(skb)->daddr,
			   __builtin_bswap16(udp_hdr(skb)->dest));
}

namespace {

/* Off until the first socket asks for encapsulation; nothing turns it off again. */
constinit atomic_t udpv6_encap_needed = ATOMIC_INIT(0);

} // namespace

void udpv6_encap_enable(void)
{
	atomic_cmpxchg(&udpv6_encap_needed, 0, 1);
}
EXPORT_SYMBOL(udpv6_encap_enable);

__always_inline int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	const struct udp_sock *up = udp_sk(sk);
	const bool lite = udp_is_lite(sk);

	/*
	 * An encapsulation socket's hook takes what it decapsulates: 0 when
	 * consumed, a negative protocol number to have the payload resubmitted
	 * as that, positive to queue the datagram as usual.
	 */
	if (atomic_read(&udpv6_encap_needed) && READ_ONCE(up->encap_type)) {
		int (*encap_rcv)(struct sock *, struct sk_buff *) = READ_ONCE(up->encap_rcv);

		if (encap_rcv) {
			const int ret = encap_rcv(sk, skb);

			if (ret <= 0) {
				udp6_count(sock_net(sk), UDP_MIB_INDATAGRAMS, lite);
				return -ret;
			}
		}
	}

	/* A datagram its socket's or namespace's inbound policy refuses never reaches the queue. */
	if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;
	/* A UDP-Lite receiver that set a least coverage takes no datagram covered by less. */
	if ((up->pcflag & UDPLITE_RECV_CC) && UDP6_SKB_CB(skb)->partial_cov) {
		if (up->pcrlen == 0 || UDP6_SKB_CB(skb)->cscov < up->pcrlen)
			goto drop;
	}
	return __udpv6_queue_rcv_skb(sk, skb);
drop:
	udp6_count(sock_net(sk), UDP_MIB_INERRORS, lite);
	atomic_inc(&sk->sk_drops);
	kfree_skb(skb);
	return -1;
}


int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	const bool lite = proto == IPPROTO_UDPLITE;
	const struct in6_addr *saddr, *daddr;
	struct udphdr *uh;
	struct sock *sk;
	u32 ulen;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto discard;
	saddr = &ipv6_hdr(skb)->saddr;
	daddr = &ipv6_hdr(skb)->daddr;
	uh = udp_hdr(skb);
	ulen = __builtin_bswap16(uh->len);
	if (ulen > skb->len)
		goto short_packet;
	if (!lite) {
		/* A length of 0 is a jumbogram's: the datagram runs to the end of the packet. */
		if (ulen == 0)
			ulen = skb->len;
		if (ulen < sizeof(*uh))
			goto short_packet;
		if (ulen < skb->len) {
			if (pskb_trim(skb, ulen))
				goto short_packet;
			saddr = &ipv6_hdr(skb)->saddr;
			daddr = &ipv6_hdr(skb)->daddr;
			uh = udp_hdr(skb);
		}
	}
	/* UDP-Lite's length field is the checksum coverage (0: all of it); the datagram is the whole payload. */
	if (udp6_csum_init(skb, uh, proto))
		goto csum_error;
	if (ipv6_addr_is_multicast(daddr)) {
		if (udp6_mcast_deliver(net, skb, saddr, daddr, uh, udptable, lite))
			return 0;
	} else {
		sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, IP6CB(skb)->iif, udptable, skb);
		/*
		 * IPv6 has no header checksum: a datagram without a UDP one is a
		 * checksum error, unless its socket takes those (UDP_NO_CHECK6_RX).
		 */
		if (!uh->check && (!sk || !udp_sk(sk)->no_check6_rx)) {
			if (sk)
				sock_put(sk);
			udp6_csum_zero_error(skb);
			goto csum_error;
		}
		if (sk)
			return udpv6_deliver(net, sk, skb);
	}
	if (ipv6_addr_is_multicast(daddr)) {
		udp6_count(net, UDP_MIB_IGNOREDMULTI, lite);
	} else {
		/* What the inbound policy refuses gets no answer either. */
		if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
			kfree_skb(skb);
			return 0;
		}
		udp6_count(net, UDP_MIB_NOPORTS, lite);
		icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	}
	kfree_skb(skb);
	return 0;

csum_error:
	udp6_count(net, UDP_MIB_CSUMERRORS, lite);
short_packet:
discard:
	udp6_count(net, UDP_MIB_INERRORS, lite);
	kfree_skb(skb);
	return 0;
}

void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
		    struct udp_table *udptable)
{
	const struct ipv6hdr *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct sock *sk;
	int err;

	/* The quoted datagram went from this host (its source) to the peer. */
	sk = __udp6_lib_lookup(net, &hdr->daddr, uh->dest, &hdr->saddr, uh->source, IP6CB(skb)->iif, udptable,
			       nullptr);
	if (!sk)
		return;
	bool harderr = icmpv6_err_convert(type, code, &err);
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (type == ICMPV6_PKT_TOOBIG) {
		/* A socket that does not follow the path MTU takes no notice. */
		if (np->pmtudisc == IPV6_PMTUDISC_INTERFACE || np->pmtudisc == IPV6_PMTUDISC_OMIT)
			goto out;
		ip6_sk_update_pmtu(skb, sk, info);
		if (np->pmtudisc != IPV6_PMTUDISC_DONT)
			harderr = true;
	}
	if (type == NDISC_REDIRECT) {
		ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if,
			     sk->sk_mark);
		goto out;
	}
	if (!np->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ipv6_icmp_error(sk, skb, err, uh->dest, __builtin_bswap32(info), reinterpret_cast<u8 *>(uh + 1));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

namespace {

int udpv6_rcv(struct sk_buff *skb)
{
	return __udp6_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}

void udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	__udp6_lib_err(skb, opt, type, code, offset, info, &udp_table);
}

} // namespace

/* The UDP header and checksum of an assembled datagram, and its send; the counters as for one datagram. */
int udp_v6_send_skb(struct sock *sk, struct sk_buff *skb, const struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct udp_sock *up = udp_sk(sk);
	const bool lite = udp_is_lite(sk);
	struct udphdr *uh = udp_hdr(skb);
	const int toff = (int)(skb_transport_header(skb) - skb->data);
	/* A corked datagram's further parts hang on the fragment list. */
	const u32 ulen = skb->len - (u32)toff;
	u32 cscov = ulen;
	__wsum csum;
	int err;

	uh->source = fl6->fl6_sport;
	uh->dest = fl6->fl6_dport;
	uh->len = __builtin_bswap16((u16)ulen);
	uh->check = 0;
	/* UDP-Lite: a coverage less than the datagram goes in the length field and bounds the sum. */
	if (lite && (up->pcflag & UDPLITE_SEND_CC) && up->pcslen < ulen) {
		uh->len = __builtin_bswap16(up->pcslen);
		if (up->pcslen)
			cscov = up->pcslen;
	}
	if (!lite && up->no_check6_tx) {
		/* Asked for (UDP_NO_CHECK6_TX): the datagram leaves with no checksum at all. */
		skb->ip_summed = CHECKSUM_NONE;
		goto send;
	}
	if (!lite && skb->ip_summed == CHECKSUM_PARTIAL && !skb_has_frag_list(skb)) {
		/* One buffer: the device sums from the UDP header on, the field starting with the pseudo-header's sum. */
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_ipv6_magic(&fl6->saddr, &fl6->daddr, ulen, IPPROTO_UDP, 0);
		goto send;
	}
	if (lite || skb->ip_summed == CHECKSUM_PARTIAL) {
		/* No running sum was kept: sum what is covered, wherever it lies. */
		csum = skb_checksum(skb, toff, (int)cscov, 0);
		skb->ip_summed = CHECKSUM_NONE;
	} else {
		/* The copy summed each buffer's data; the header and the chained buffers' sums join it. */
		struct sk_buff *frag;

		csum = csum_partial(uh, (int)sizeof(*uh), skb->csum);
		skb_walk_frags(skb, frag)
			csum = csum_add(csum, frag->csum);
	}
	uh->check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, ulen, lite ? IPPROTO_UDPLITE : IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = 0xffff; /* a computed 0 is sent as all ones */
send:
	err = ip6_send_skb(skb);
	if (err) {
		if (err == -ENOBUFS && !np->recverr) {
			udp6_count(sock_net(sk), UDP_MIB_SNDBUFERRORS, lite);
			err = 0;
		}
	} else {
		udp6_count(sock_net(sk), UDP_MIB_OUTDATAGRAMS, lite);
	}
	return err;
}

/* The corked datagram leaves. With the socket lock held. */
int udp_v6_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	/* Corked through IPv4 (to a mapped peer): an IPv4 datagram. */
	if (up->pending == AF_INET)
		return udp_push_pending_frames(sk);
	const struct flowi6 fl6 = inet_sk(sk)->cork.fl.u.ip6;
	int err = 0;

	struct sk_buff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
	if (skb)
		err = udp_v6_send_skb(sk, skb, &fl6);
	up->len = 0;
	up->pending = 0;
	return err;
}

void udp_v6_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	if (up->pending == AF_INET) {
		udp_flush_pending_frames(sk);
	} else if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip6_flush_pending_frames(sk);
	}
}

int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	struct flowi6 fl6 = {};
	struct dst_entry *dst = nullptr;
	struct in6_addr daddr;
	__be16 dport;
	struct ipcm6_cookie ipc6;
	struct sockcm_cookie sockc;
	bool connected = false;
	struct udp_sock *up = udp_sk(sk);
	const bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	struct ipv6_txoptions *opt = nullptr, *opt_to_free = nullptr;
	struct ipv6_txoptions opt_space;
	struct ip6_flowlabel *flowlabel = nullptr;
	struct in6_addr final;
	const struct in6_addr *final_p;
	int err;

	if (len > 0xFFFF - sizeof(struct udphdr))
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	ipcm6_init(&ipc6);
	sockcm_init(&sockc, sk);
	if (sin6) {
		if (msg->msg_namelen < (int)(offsetof(struct sockaddr_in6, sin6_family) + sizeof(sin6->sin6_family)))
			return -EINVAL;
		switch (sin6->sin6_family) {
		case AF_INET6:
			if (msg->msg_namelen < 24)
				return -EINVAL;
			break;
		case AF_INET:
			/* An IPv4 peer named in its own form: IPv4's send, as for its mapped form. */
			if (sk->sk_ipv6only ||
			    (!ipv6_addr_any(&sk->sk_v6_rcv_saddr) && !ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr)))
				return -ENETUNREACH;
			return udp_prot.sendmsg(sk, msg, len);
		case AF_UNSPEC:
			/* No address after all: the connected peer's, as for a send that names none. */
			msg->msg_name = nullptr;
			msg->msg_namelen = 0;
			sin6 = nullptr;
			break;
		default:
			return -EINVAL;
		}
	}
	/* Data corked through IPv4 (to a mapped peer) is IPv4's to add to and send. */
	if (READ_ONCE(up->pending) == AF_INET)
		return udp_prot.sendmsg(sk, msg, len);
	if (up->pending) {
		/* A datagram is being corked: this data joins it, whatever address it names. */
		lock_sock(sk);
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET6)) {
				release_sock(sk);
				return -EAFNOSUPPORT;
			}
			goto do_append_data;
		}
		release_sock(sk);
	}
	if (sin6) {
		daddr = sin6->sin6_addr;
		dport = sin6->sin6_port;
		if (!dport)
			return -EINVAL;
		if (np->sndflow) {
			/* A label must be one the socket holds; it is held until the datagram is built. */
			fl6.flowlabel = sin6->sin6_flowinfo & __builtin_bswap32(0x0FFFFFFF);
			if (fl6.flowlabel & IPV6_FLOWLABEL_MASK) {
				flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
				if (!flowlabel)
					return -EINVAL;
			}
		}
		/* No destination is this host: over IPv4 for a socket bound to an IPv4 address. */
		if (ipv6_addr_any(&daddr)) {
			if (ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr))
				ipv6_addr_set_v4mapped(__builtin_bswap32(INADDR_LOOPBACK), &daddr);
			else
				ipv6_addr_set(&daddr, 0, 0, 0, __builtin_bswap32(1));
		}
		if (msg->msg_namelen >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
		    __ipv6_addr_src_scope(__ipv6_addr_type(&daddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
			fl6.flowi6_oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->sk_v6_daddr;
		dport = inet->inet_dport;
		fl6.flowlabel = np->flow_label;
		connected = true;
	}
	if (ipv6_addr_v4mapped(&daddr)) {
		/* An IPv4 peer in IPv6 clothes: the datagram goes out through IPv4, from an IPv4 source. */
		fl6_sock_release(flowlabel);
		if (sk->sk_ipv6only)
			return -ENETUNREACH;
		if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr) && !ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr))
			return -ENETUNREACH;
		if (!sin6)
			return udp_prot.sendmsg(sk, msg, len); /* connected through IPv4 */
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_port = dport;
		sin.sin_addr.s_addr = daddr.s6_addr32[3];
		void *name = msg->msg_name;
		int namelen = msg->msg_namelen;

		msg->msg_name = &sin;
		msg->msg_namelen = sizeof(sin);
		int ret = udp_prot.sendmsg(sk, msg, len);

		msg->msg_name = name;
		msg->msg_namelen = namelen;
		return ret;
	}
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = sk->sk_bound_dev_if;
	/* The interface of the sticky packet information (IPV6_PKTINFO) next. */
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;
	fl6.saddr = np->saddr;
	if (msg->msg_controllen) {
		memset(&opt_space, 0, sizeof(opt_space));
		opt_space.tot_len = sizeof(opt_space);
		ipc6.opt = &opt_space;
		err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &ipc6, &sockc);
		ipc6.opt = nullptr;
		if (err)
			goto out;
		if ((fl6.flowlabel & IPV6_FLOWLABEL_MASK) && !flowlabel) {
			flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
			err = -EINVAL;
			if (!flowlabel)
				goto out;
		}
		if (opt_space.opt_nflen | opt_space.opt_flen)
			opt = &opt_space;
		connected = false;
	}
	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;
	/* A link-scope destination means nothing without its link. */
	err = -EINVAL;
	if (!fl6.flowi6_oif && !ipv6_addr_loopback(&daddr) &&
	    __ipv6_addr_src_scope(__ipv6_addr_type(&daddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
		goto out;
	fl6.flowi6_proto = (u8)sk->sk_protocol;
	fl6.flowi6_mark = sockc.mark;
	fl6.daddr = daddr;
	fl6.fl6_dport = dport;
	fl6.fl6_sport = inet->inet_sport;
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));

	if (!opt)
		opt = opt_to_free = txopt_get(np);
	/* A held label's headers go with the datagram, the sender's destination options after them. */
	if (flowlabel)
		opt = fl6_merge_options(&opt_space, flowlabel, opt);
	opt = ipv6_fixup_options(&opt_space, opt);
	final_p = fl6_update_dst(&fl6, opt, &final);
	/* The cached route holds while its tree is unchanged and it covers this flow's addresses. */
	dst = ip6_sk_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		dst = nullptr;
		goto out;
	}
	if (final_p)
		fl6.daddr = *final_p;
	if (ipv6_addr_any(&fl6.saddr))
		fl6.saddr = sk->sk_v6_rcv_saddr;
	if (connected) {
		const struct in6_addr *daddr_cache = ipv6_addr_equal(&fl6.daddr, &sk->sk_v6_daddr) ? &sk->sk_v6_daddr
												 : nullptr;
		const struct in6_addr *saddr_cache = ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr;

		/* The socket's own route, found good just now for the same addresses, stays stored as it is. */
		if (dst != READ_ONCE(sk->sk_dst_cache) || np->daddr_cache != daddr_cache ||
		    np->saddr_cache != saddr_cache) {
			dst_hold(dst);
			ip6_dst_store(sk, dst, daddr_cache, saddr_cache);
		}
	}
	ipcm6_fill_defaults(&ipc6, np, &daddr, dst);
	ipc6.opt = opt;
	if (msg->msg_flags & MSG_CONFIRM) {
		ip6_confirm_neigh(dst, &fl6.daddr);
		/* A probe of no length only confirms. */
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto out;
		}
	}

	if (corkreq) {
		lock_sock(sk);
		if (unlikely(up->pending)) {
			/* Another sender of this socket corked meanwhile. */
			release_sock(sk);
			err = -EINVAL;
			goto out;
		}
		up->pending = AF_INET6;
		/* The first part's length counts the UDP header it leaves room for. */
		err = ip6_append_data(sk, ip_generic_getfrag, msg, (int)(len + sizeof(struct udphdr)),
				      sizeof(struct udphdr), &ipc6, &fl6, dst,
				      corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags, &sockc);
		dst_release(dst);
		txopt_put(opt_to_free);
		fl6_sock_release(flowlabel);
		goto appended;
	}
	{
	/* The length counts the UDP header the first buffer leaves room for, as for a corked part. */
	struct sk_buff *skb = ip6_make_skb(sk, ip_generic_getfrag, msg, (int)(len + sizeof(struct udphdr)),
					   sizeof(struct udphdr), &ipc6, &fl6, dst, msg->msg_flags, &sockc);

	dst_release(dst);
	txopt_put(opt_to_free);
	fl6_sock_release(flowlabel);
	if (IS_ERR(skb))
		return (int)PTR_ERR(skb);
	if (!skb)
		return (int)len; /* a probe builds nothing and succeeds */
	err = udp_v6_send_skb(sk, skb, &fl6);
	return err ? err : (int)len;
	}
out:
	dst_release(dst);
	txopt_put(opt_to_free);
	fl6_sock_release(flowlabel);
	return err;


do_append_data:
	{
		/* A later part: the cork's settings hold. */
		struct ipcm6_cookie later;
		struct sockcm_cookie later_sockc;

		ipcm6_init(&later);
		sockcm_init(&later_sockc, sk);
		err = ip6_append_data(sk, ip_generic_getfrag, msg, (int)len, sizeof(struct udphdr), &later, &fl6,
				      inet_sk(sk)->cork.base.dst, corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags,
				      &later_sockc);
	}
appended:
	if (err)
		udp_v6_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_v6_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		up->pending = 0;
	release_sock(sk);
	return err ? err : (int)len;
}

int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int peeked, off, err;

	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error(sk, msg, (int)len, addr_len);
	if (inet6_sk(sk)->rxopt.bits.rxpmtu && READ_ONCE(inet6_sk(sk)->rxpmtu))
		return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);
	off = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	skb = __skb_recv_datagram(sk, (unsigned int)flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
	if (!skb)
		return err;
	ulen = skb->len;
	copied = (unsigned int)len;
	if (copied > ulen - (unsigned int)off)
		copied = ulen - (unsigned int)off;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;
	err = skb_copy_datagram_msg(skb, off, msg, (int)copied);
	if (unlikely(err)) {
		/* A datagram the reader could not take is a drop, here, even while others hold it (a peek). */
		trace_kfree_skb(skb, (void *)udpv6_recvmsg);
		if (!peeked) {
			atomic_inc(&sk->sk_drops);
			udp6_count(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk));
		}
		__skb_free_datagram_locked(sk, skb, 0);
		return err;
	}
	if (!peeked)
		udp6_count(sock_net(sk), UDP_MIB_INDATAGRAMS, udp_is_lite(sk));
	__sock_recv_ts_and_drops(msg, sk, skb);
	bool from_ipv4 = skb->protocol == __builtin_bswap16(ETH_P_IP);

	if (sin6) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = udp_hdr(skb)->source;
		sin6->sin6_flowinfo = 0;
		sin6->sin6_scope_id = 0;
		if (from_ipv4) {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
		} else {
			sin6->sin6_addr = ipv6_hdr(skb)->saddr;
			if (__ipv6_addr_src_scope(__ipv6_addr_type(&sin6->sin6_addr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
				sin6->sin6_scope_id = (u32)IP6CB(skb)->iif;
		}
		*addr_len = sizeof(*sin6);
	}
	if (inet6_sk(sk)->rxopt.all)
		ip6_datagram_recv_common_ctl(sk, msg, skb);
	if (from_ipv4) {
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv_offset(msg, sk, skb, (int)sizeof(struct udphdr), off);
	} else if (inet6_sk(sk)->rxopt.all) {
		ip6_datagram_recv_specific_ctl(sk, msg, skb);
	}
	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)ulen;
	/*
	 * Under the socket's lock: the reader gives the buffer's memory back to
	 * the forward allocation that the queueing path draws on at the same
	 * time, under the same lock. A peek moves the peek offset past what it
	 * returned; a read takes the whole datagram out from under it.
	 */
	__skb_free_datagram_locked(sk, skb, flags & MSG_PEEK ? -(int)copied : (int)ulen);
	return err;
}

int udpv6_init_sock(struct sock *sk)
{
	sock_set_flag(sk, SOCK_RCU_FREE);
	return 0;
}

int udpv6_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);

	lock_sock(sk);
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk->sk_v6_daddr = {};
	sk->sk_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_rcv_saddr = inet->inet_saddr = 0;
		sk->sk_v6_rcv_saddr = {};
		inet6_sk(sk)->saddr = {};
		if (sk->sk_prot->rehash && (sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			sk->sk_prot->rehash(sk);
	}
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->inet_sport = 0;
	}
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

void udpv6_close(struct sock *sk, long)
{
	lock_sock(sk);
	udp_v6_flush_pending_frames(sk);
	release_sock(sk);
	sk_common_release(sk);
}

int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	int val;

	if (level != SOL_UDP && level != SOL_UDPLITE)
		return ipv6_setsockopt(sk, level, optname, optval, optlen);
	/* The coverage options are the family-independent UDP-Lite ones. */
	if (optname == UDPLITE_SEND_CSCOV || optname == UDPLITE_RECV_CSCOV)
		return udp_setsockopt(sk, SOL_UDPLITE, optname, optval, optlen);
	/* Sending and taking datagrams without a checksum: the options kept in every UDP socket. */
	if (optname == UDP_NO_CHECK6_TX || optname == UDP_NO_CHECK6_RX)
		return udp_setsockopt(sk, SOL_UDP, optname, optval, optlen);
	if (optname != UDP_CORK)
		return -ENOPROTOOPT;
	if (optlen < sizeof(int))
		return -EINVAL;
	if (get_user(val, reinterpret_cast<int __user *>(optval)))
		return -EFAULT;
	lock_sock(sk);
	if (val) {
		udp_sk(sk)->corkflag = 1;
	} else {
		/* Uncorking sends what was held. */
		udp_sk(sk)->corkflag = 0;
		if (udp_sk(sk)->pending)
			udp_v6_push_pending_frames(sk);
	}
	release_sock(sk);
	return 0;
}

int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	int val, len;

	if (level != SOL_UDP && level != SOL_UDPLITE)
		return ipv6_getsockopt(sk, level, optname, optval, optlen);
	if (optname == UDPLITE_SEND_CSCOV || optname == UDPLITE_RECV_CSCOV)
		return udp_getsockopt(sk, SOL_UDPLITE, optname, optval, optlen);
	if (optname == UDP_NO_CHECK6_TX || optname == UDP_NO_CHECK6_RX)
		return udp_getsockopt(sk, SOL_UDP, optname, optval, optlen);
	if (optname != UDP_CORK)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if ((unsigned int)len > sizeof(int))
		len = sizeof(int);
	val = (int)udp_sk(sk)->corkflag;
	if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

/* 32-bit callers: the UDP levels have no layouts of their own, the IPv6 level has. */
int compat_udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udpv6_setsockopt(sk, level, optname, optval, optlen);
	return compat_ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int compat_udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udpv6_getsockopt(sk, level, optname, optval, optlen);
	return compat_ipv6_getsockopt(sk, level, optname, optval, optlen);
}

int udpv6_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	return inet_queue_ioctl(sk, cmd, arg, 0);
}

constinit const struct inet6_protocol udpv6_protocol = {
	.handler = udpv6_rcv,
	.err_handler = udpv6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};


void udpv6_destroy_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	lock_sock(sk);
	udp_v6_flush_pending_frames(sk);
	release_sock(sk);
	if (atomic_read(&udpv6_encap_needed) && READ_ONCE(up->encap_type)) {
		void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);

		if (encap_destroy)
			encap_destroy(sk);
	}
	inet6_destroy_sock(sk);
}

int udp6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
			      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
	} else {
		auto *sp = static_cast<struct sock *>(v);
		const struct inet_sock *inet = inet_sk(sp);

		ip6_dgram_sock_seq_show(seq, sp, __builtin_bswap16(inet->inet_sport), __builtin_bswap16(inet->inet_dport),
					static_cast<struct udp_iter_state *>(seq->private_)->bucket);
	}
	return 0;
}

namespace {

constinit struct seq_operations udp6_seq_ops = {
	.start = nullptr,
	.stop = nullptr,
	.next = nullptr,
	.show = udp6_seq_show,
};

constinit struct udp_seq_afinfo udp6_seq_afinfo = {
	.name = "udp6",
	.family = AF_INET6,
	.udp_table = &udp_table,
	.seq_fops = &udp_afinfo_seq_fops,
	.seq_ops = &udp6_seq_ops,
};

} // namespace

int udp6_proc_init(struct net *net)
{
	return udp_proc_register(net, &udp6_seq_afinfo);
}

void udp6_proc_exit(struct net *net)
{
	udp_proc_unregister(net, &udp6_seq_afinfo);
}

struct proto udpv6_prot = {
	.close = udpv6_close,
	.connect = ip6_datagram_connect,
	.disconnect = udpv6_disconnect,
	.ioctl = udpv6_ioctl,
	.init = udpv6_init_sock,
	.destroy = udpv6_destroy_sock,
	.setsockopt = udpv6_setsockopt,
	.getsockopt = udpv6_getsockopt,
	.compat_setsockopt = compat_udpv6_setsockopt,
	.compat_getsockopt = compat_udpv6_getsockopt,
	.sendmsg = udpv6_sendmsg,
	.recvmsg = udpv6_recvmsg,
	.backlog_rcv = udpv6_queue_rcv_skb,
	.release_cb = ip6_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v6_rehash,
	.get_port = udp_v6_get_port,
	/* One pool with IPv4's: a socket that turns IPv4 keeps its charges. */
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	.obj_size = sizeof(struct udp6_sock),
	.h = { .udp_table = &udp_table },
	.name = "UDPv6",
	.diag_destroy = udp_abort,
};
EXPORT_SYMBOL(udpv6_prot);

namespace {

constinit struct inet_protosw udpv6_protosw = {
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDP,
	.prot = &udpv6_prot,
	.ops = &inet6_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

} // namespace

int udpv6_init(void)
{
	const int ret = inet6_add_protocol(&udpv6_protocol, IPPROTO_UDP);

	if (ret)
		return ret;
	inet6_register_protosw(&udpv6_protosw);
	return 0;
}

void udpv6_exit(void)
{
	inet6_unregister_protosw(&udpv6_protosw);
	inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
}
