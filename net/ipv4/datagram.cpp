/*
 * Connecting datagram sockets: the peer is fixed, the source address
 * chosen by routing, and the route cached on the socket.
 */
#include <net/ip.h>
#include <net/route.h>
#include <varno/sock.h>
#include <varno/jiffies.h>
#include <varno/export.h>

namespace {

/* The socket's cached route replaced (or dropped): the transmit queue picked for the old one goes with it. */
void dgram_dst_set(struct sock *sk, struct dst_entry *dst)
{
	sk->sk_tx_queue_mapping = -1;
	sk_dst_set(sk, dst);
}

} // namespace

int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	auto *usin = reinterpret_cast<struct sockaddr_in *>(uaddr);
	struct flowi4 *fl4 = &inet->cork.fl4;
	struct rtable *rt;
	__be32 saddr;
	int oif;

	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	dgram_dst_set(sk, nullptr);
	oif = sk->sk_bound_dev_if;
	saddr = inet->inet_saddr;
	if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
		if (!oif)
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}
	/*
	 * Only a transparent socket may name a foreign source here: the header a
	 * raw socket brings along has no part in choosing the peer's route.
	 */
	flowi4_init_output(fl4, oif, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE, sk->sk_protocol,
			   inet->transparent ? FLOW_F_ANYSRC : 0, usin->sin_addr.s_addr, saddr, usin->sin_port,
			   inet->inet_sport);
	rt = ip_route_connect(fl4, sk);
	if (IS_ERR(rt)) {
		const int err = (int)PTR_ERR(rt);

		if (err == -ENETUNREACH)
			IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4->saddr; /* the source routing chose */
	if (!inet->inet_rcv_saddr) {
		inet->inet_rcv_saddr = fl4->saddr;
		/* Bound to an address now: the socket moves to that address's bucket. */
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	inet->inet_daddr = fl4->daddr;
	inet->inet_dport = usin->sin_port;
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_txhash = net_tx_rndhash();
	inet->inet_id = (u16)jiffies;
	dgram_dst_set(sk, &rt->dst);
	return 0;
}
EXPORT_SYMBOL(__ip4_datagram_connect);

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	int res;

	lock_sock(sk);
	res = __ip4_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}
EXPORT_SYMBOL(ip4_datagram_connect);

/* After the socket lock: renew a cached route that went stale while the socket was owned. */
void ip4_datagram_release_cb(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *dst;
	struct flowi4 fl4;
	struct rtable *rt;

	dst = sk_dst_get(sk);
	if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) {
		dst_release(dst);
		return;
	}
	dst_release(dst);
	/* A source-routed peer is reached through the route's first hop. */
	rcu_read_lock();
	const __be32 daddr = ip_options_first_hop(rcu_dereference(inet->inet_opt), inet->inet_daddr);
	rcu_read_unlock();
	flowi4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
			   sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, inet->inet_saddr, inet->inet_dport,
			   inet->inet_sport);
	rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	dgram_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
}
EXPORT_SYMBOL(ip4_datagram_release_cb);
