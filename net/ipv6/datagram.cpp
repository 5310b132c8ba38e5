/*
 * IPv6 datagram sockets: connecting to a peer (which fixes the route, the
 * device of a link-local peer and the source address), the control
 * messages a receiver asked for, and the ancillary data of a send.
 */
#include <varno/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/ip.h>
#include <varno/sock.h>
#include <varno/socket.h>
#include <varno/scm.h>
#include <varno/netdevice.h>
#include <varno/err.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

constexpr __be32 LOOPBACK4_IPV6 = __builtin_bswap32(0x7f000006);

} // namespace

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr daddr;
	struct flowi6 fl6 = {};
	struct dst_entry *dst;
	int addr_type;
	int err = 0;

	if (addr_len < 24)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	daddr = usin->sin6_addr;
	addr_type = ipv6_addr_type(&daddr);
	/* Connecting to the unspecified address means this host. */
	if (addr_type == ADDR6T_ANY) {
		ipv6_addr_set(&daddr, 0, 0, 0, __builtin_bswap32(1));
		addr_type = ipv6_addr_type(&daddr);
	}
	if (addr_type & ADDR6T_MAPPED) {
		/* An IPv4 peer: IPv4 connects the socket, and the IPv6 view shows its addresses mapped. */
		if (sk->sk_ipv6only)
			return -ENETUNREACH;
		if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr) && !ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr))
			return -EINVAL;
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		sin.sin_addr.s_addr = daddr.s6_addr32[3];
		err = ip4_datagram_connect(sk, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		if (err)
			return err;
		lock_sock(sk);
		ipv6_addr_set_v4mapped(inet->inet_daddr, &sk->sk_v6_daddr);
		if (ipv6_addr_any(&np->saddr) || ipv6_addr_v4mapped(&np->saddr))
			ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
		if (ipv6_addr_any(&sk->sk_v6_rcv_saddr) || ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr))
			ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, &sk->sk_v6_rcv_saddr);
		release_sock(sk);
		return 0;
	}

	lock_sock(sk);
	if (__ipv6_addr_src_scope(__ipv6_addr_type(&daddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL &&
	    !(addr_type & ADDR6T_LOOPBACK)) {
		/* A link-scope peer is on one link: the scope id names it, and must agree with a bound device. */
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id) {
				err = -EINVAL;
				goto out;
			}
			sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
		}
		if (!sk->sk_bound_dev_if && (addr_type & ADDR6T_MULTICAST))
			sk->sk_bound_dev_if = np->mcast_oif;
		if (!sk->sk_bound_dev_if) {
			err = -EINVAL;
			goto out;
		}
	}
	fl6.flowi6_proto = sk->sk_protocol;
	fl6.daddr = daddr;
	fl6.saddr = np->saddr;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = usin->sin6_port;
	fl6.fl6_sport = inet->inet_sport;
	if (!fl6.flowi6_oif && (addr_type & ADDR6T_MULTICAST))
		fl6.flowi6_oif = np->mcast_oif;
	dst = ip6_dst_lookup_flow(sk, &fl6, nullptr);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		goto out;
	}
	if (ipv6_addr_any(&np->saddr))
		np->saddr = fl6.saddr;
	if (ipv6_addr_any(&sk->sk_v6_rcv_saddr)) {
		sk->sk_v6_rcv_saddr = fl6.saddr;
		inet->inet_rcv_saddr = LOOPBACK4_IPV6;
	}
	sk->sk_v6_daddr = daddr;
	inet->inet_daddr = LOOPBACK4_IPV6;
	inet->inet_dport = usin->sin6_port;
	sk_dst_set(sk, dst);
	sk->sk_state = TCP_ESTABLISHED;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(ip6_datagram_connect);

/* A link-local sender is only reachable again through the device it came in on, so its name carries that device. */
void ip6_datagram_recv_name(struct sockaddr_in6 *sin6, const struct sk_buff *skb, __be16 port, int *addr_len)
{
	sin6->sin6_family = AF_INET6;
	sin6->sin6_port = port;
	sin6->sin6_flowinfo = 0;
	sin6->sin6_addr = ipv6_hdr(skb)->saddr;
	sin6->sin6_scope_id = 0;
	if (__ipv6_addr_src_scope(__ipv6_addr_type(&sin6->sin6_addr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
		sin6->sin6_scope_id = (u32)IP6CB(skb)->iif;
	*addr_len = sizeof(*sin6);
}
EXPORT_SYMBOL(ip6_datagram_recv_name);

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	if (np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo) {
		struct in6_pktinfo src_info;

		src_info.ipi6_ifindex = IP6CB(skb)->iif;
		src_info.ipi6_addr = hdr->daddr;
		put_cmsg(msg, SOL_IPV6, np->rxopt.bits.rxinfo ? IP6_OPT_PKTINFO : IP6_OPT_2292PKTINFO,
			 sizeof(src_info), &src_info);
	}
	if (np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim) {
		int hlim = hdr->hop_limit;

		put_cmsg(msg, SOL_IPV6, np->rxopt.bits.rxhlim ? IP6_OPT_HOPLIMIT : IP6_OPT_2292HOPLIMIT, sizeof(hlim),
			 &hlim);
	}
	if (np->rxopt.bits.rxtclass) {
		int tclass = (int)((__builtin_bswap32(ip6_flowinfo(hdr)) >> 20) & 0xff);

		put_cmsg(msg, SOL_IPV6, IP6_OPT_TCLASS, sizeof(tclass), &tclass);
	}
}
EXPORT_SYMBOL(ip6_datagram_recv_ctl);

int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6, int *hlimit,
			  int *tclass)
{
	struct cmsghdr *cmsg;

	for (cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_IPV6)
			continue;
		size_t dlen = cmsg->cmsg_len - CMSG_LEN(0);

		switch (cmsg->cmsg_type) {
		case IP6_OPT_PKTINFO:
		case IP6_OPT_2292PKTINFO: {
			struct in6_pktinfo info;

			if (dlen < sizeof(info))
				return -EINVAL;
			memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
			if (info.ipi6_ifindex) {
				if (fl6->flowi6_oif && info.ipi6_ifindex != fl6->flowi6_oif)
					return -EINVAL;
				fl6->flowi6_oif = info.ipi6_ifindex;
			}
			if (!ipv6_addr_any(&info.ipi6_addr)) {
				/* A source the sender may use: one of this host's addresses (on that device when given). */
				struct net_device *dev = nullptr;
				int ok;

				rcu_read_lock();
				if (fl6->flowi6_oif) {
					dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
					if (!dev) {
						rcu_read_unlock();
						return -ENODEV;
					}
				}
				ok = ipv6_chk_addr(net, &info.ipi6_addr, dev, 0) || inet_sk(sk)->freebind ||
				     inet_sk(sk)->transparent;
				rcu_read_unlock();
				if (!ok)
					return -EINVAL;
				fl6->saddr = info.ipi6_addr;
			}
			break;
		}
		case IP6_OPT_HOPLIMIT:
		case IP6_OPT_2292HOPLIMIT: {
			int val;

			if (dlen != sizeof(int))
				return -EINVAL;
			memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
			if (val < -1 || val > 0xff)
				return -EINVAL;
			*hlimit = val;
			break;
		}
		case IP6_OPT_TCLASS: {
			int val;

			if (dlen != sizeof(int))
				return -EINVAL;
			memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
			if (val < -1 || val > 0xff)
				return -EINVAL;
			*tclass = val;
			break;
		}
		default:
			/* FIXME: extension-header and next-hop ancillary data come with transmit option sets. */
			return -EINVAL;
		}
	}
	return 0;
}
EXPORT_SYMBOL(ip6_datagram_send_ctl);
