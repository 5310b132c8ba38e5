/*
 * The IPv6 side of connection sockets: routes for requests and connected
 * sockets, transmission of their segments, path-MTU updates and the
 * socket address of a peer.
 */
#include <varno/bottom_half_inline.h>
#include <varno/ipv6.h>
#include <varno/inet6_connection_sock.h>
#include <varno/tcp.h>
#include <varno/inet6_hashtables.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/security.h>

namespace {

bool ipv6_addr_clash(const struct sock *sk, const struct sock *sk2)
{
	return ipv6_rcv_saddr_equal(sk, sk2, true);
}

} // namespace

/* IPv6-only owners count too: the address rule knows what they refuse. */
int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
	return __inet_csk_bind_conflict(sk, tb, relax, ipv6_addr_clash, false);
}
EXPORT_SYMBOL_GPL(inet6_csk_bind_conflict);

struct dst_entry *inet6_csk_route_req(const struct sock *sk, struct flowi6 *fl6, const struct request_sock *req,
				      u8 proto)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr final;
	const struct in6_addr *final_p;
	struct dst_entry *dst;

	*fl6 = {};
	fl6->flowi6_proto = proto;
	fl6->daddr = ireq->ir_v6_rmt_addr;
	/* A routing header of the listener's options sends the answers to its first hop. */
	rcu_read_lock();
	final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
	rcu_read_unlock();
	fl6->saddr = ireq->ir_v6_loc_addr;
	fl6->flowi6_oif = ireq->ir_iif;
	fl6->flowi6_mark = ireq->ir_mark;
	fl6->fl6_dport = ireq->ir_rmt_port;
	fl6->fl6_sport = __builtin_bswap16(ireq->ir_num);
	/* The answers belong to the connection, under its label rather than the listener's. */
	security_req_classify_flow(req, flowi6_to_flowi(fl6));
	dst = ip6_dst_lookup_flow(sk, fl6, final_p);
	if (IS_ERR(dst))
		return nullptr;
	return dst;
}
EXPORT_SYMBOL(inet6_csk_route_req);

namespace {

/*
 * The flow of a connected socket and its route, or an error pointer. The
 * route is the socket's cached one, which the socket keeps counted: the
 * caller takes a reference of its own if it keeps the route beyond its read
 * section.
 */
__always_inline struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst;

	*fl6 = {};
	fl6->flowi6_proto = (u8)sk->sk_protocol;
	fl6->daddr = sk->sk_v6_daddr;
	fl6->saddr = np->saddr;
	fl6->flowlabel = np->flow_label;
	/* An ECN-capable traffic class marks the flow ECT(0). */
	if (np->tclass & 2)
		fl6->flowlabel |= __builtin_bswap32(2U << 20);
	fl6->flowi6_oif = sk->sk_bound_dev_if;
	fl6->flowi6_mark = sk->sk_mark;
	fl6->fl6_sport = inet->inet_sport;
	fl6->fl6_dport = inet->inet_dport;
	/* The socket's owner reads its cached route without the callback lock. */
	dst = __sk_dst_check(sk, np->dst_cookie);
	if (dst)
		return dst;
	struct in6_addr final;
	const struct in6_addr *final_p;

	rcu_read_lock();
	/* A routing header sends the segments to its first hop. */
	final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
	rcu_read_unlock();
	dst = ip6_dst_lookup_flow(sk, fl6, final_p);
	if (IS_ERR(dst))
		return dst;
	/* The lookup's reference becomes the socket's. */
	ip6_dst_store(sk, dst, nullptr, nullptr);
	return dst;
}

} // namespace

void ip6_dst_store(struct sock *sk, struct dst_entry *dst, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	/* The route stays good while its tree node keeps this serial. */
	np->dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
	np->daddr_cache = daddr;
	np->saddr_cache = saddr;
	sk_setup_caps(sk, dst);
}
EXPORT_SYMBOL(ip6_dst_store);

int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);

	if (IS_ERR(dst)) {
		int err = (int)PTR_ERR(dst);

		sk->sk_err_soft = -err;
		sk->sk_route_caps = 0;
		kfree_skb(skb);
		return err;
	}
	/*
	 * The socket holds the route: the packet borrows it for this read
	 * section, which lasts until the device layer has dropped the route or
	 * made it counted (as does any step that keeps the packet longer).
	 * What loopback hands back is received when bottom halves come back
	 * on: after the read section, so that a receiver woken there does not
	 * preempt this task inside it.
	 */
	local_bh_disable_inline();
	rcu_read_lock();
	skb_dst_set_noref(skb, dst);
	fl6.daddr = sk->sk_v6_daddr;
	const int res = ip6_xmit(sk, skb, &fl6, sk->sk_mark, rcu_dereference(np->opt), np->tclass);

	rcu_read_unlock();
	local_bh_enable_inline();
	return res;
}
EXPORT_SYMBOL_GPL(inet6_csk_xmit);

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct flowi6 fl6;
	struct dst_entry *dst;

	/* Both routes are the socket's; the caller gets a reference to the second. */
	rcu_read_lock();
	dst = inet6_csk_route_socket(sk, &fl6);
	if (IS_ERR(dst)) {
		rcu_read_unlock();
		return nullptr;
	}
	/* The route learns the path MTU (a clone for the peer), and the socket looks it up again. */
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, sk, nullptr, mtu);
	dst = inet6_csk_route_socket(sk, &fl6);
	if (IS_ERR(dst))
		dst = nullptr;
	else
		dst_hold(dst);
	rcu_read_unlock();
	return dst;
}
EXPORT_SYMBOL_GPL(inet6_csk_update_pmtu);

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(uaddr);

	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr = sk->sk_v6_daddr;
	sin6->sin6_port = inet_sk(sk)->inet_dport;
	sin6->sin6_flowinfo = 0;
	sin6->sin6_scope_id = 0;
	if (ipv6_addr_needs_scope_id(&sin6->sin6_addr))
		sin6->sin6_scope_id = (u32)sk->sk_bound_dev_if;
}
EXPORT_SYMBOL_GPL(inet6_csk_addr2sockaddr);
