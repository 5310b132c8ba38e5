/*
 * IPv6-level socket options (level 41) of every AF_INET6 socket: hop
 * limits, the v6-only flag, the receive control messages, path-MTU modes,
 * the multicast interface and loop flag, and the error-reporting flag.
 *
 * FIXME: group membership, address form conversion, sticky packet options,
 * flow labels and the router-alert chain come with their subsystems; they
 * answer -ENOPROTOOPT until then.
 */
#include <varno/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/udp.h>
#include <varno/sock.h>
#include <varno/netdevice.h>
#include <varno/uaccess.h>
#include <varno/export.h>
#include <uapi/varno/in.h>

namespace {

/* The hop limit a socket's unicast packets get when it set none. */
int default_hoplimit(struct sock *sk)
{
	struct dst_entry *dst = sk_dst_get(sk);
	int val = IPV6_DEFAULT_HOPLIMIT;

	if (dst) {
		val = ip6_dst_hoplimit(dst);
		dst_release(dst);
	}
	return val;
}

int do_ipv6_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int val = 0, valbool, err = 0;

	if (optval && optlen >= sizeof(int)) {
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
	}
	valbool = val != 0;
	if (optname >= 77)
		return -ENOPROTOOPT;

	lock_sock(sk);
	switch (optname) {
	case IP6_OPT_2292PKTINFO:
	case IP6_OPT_RECVPKTINFO:
	case IP6_OPT_2292HOPLIMIT:
	case IP6_OPT_RECVHOPLIMIT:
	case IP6_OPT_RECVTCLASS:
	case IP6_OPT_RECVERR:
	case IP6_OPT_V6ONLY:
		if (optlen < sizeof(int)) {
			err = -EINVAL;
			break;
		}
		switch (optname) {
		case IP6_OPT_2292PKTINFO:
			np->rxopt.bits.rxoinfo = valbool;
			break;
		case IP6_OPT_RECVPKTINFO:
			np->rxopt.bits.rxinfo = valbool;
			break;
		case IP6_OPT_2292HOPLIMIT:
			np->rxopt.bits.rxohlim = valbool;
			break;
		case IP6_OPT_RECVHOPLIMIT:
			np->rxopt.bits.rxhlim = valbool;
			break;
		case IP6_OPT_RECVTCLASS:
			np->rxopt.bits.rxtclass = valbool;
			break;
		case IP6_OPT_RECVERR:
			np->recverr = valbool;
			if (!val)
				skb_queue_purge(&sk->sk_error_queue);
			break;
		case IP6_OPT_V6ONLY:
			/* The flag decides which port space a bound socket shares: fixed once it has a port. */
			if (inet_sk(sk)->inet_num)
				err = -EINVAL;
			else
				sk->sk_ipv6only = valbool;
			break;
		}
		break;
	case IP6_OPT_UNICAST_HOPS:
		if (optlen < sizeof(int) || val > 255 || val < -1)
			err = -EINVAL;
		else
			np->hop_limit = (s16)val;
		break;
	case IP6_OPT_MULTICAST_HOPS:
		if (sk->sk_type == SOCK_STREAM) {
			err = -ENOPROTOOPT;
			break;
		}
		if (optlen < sizeof(int) || val > 255 || val < -1)
			err = -EINVAL;
		else
			np->mcast_hops = (s16)(val == -1 ? 1 : val);
		break;
	case IP6_OPT_MULTICAST_LOOP:
		if (optlen < sizeof(int) || (val != 0 && val != 1))
			err = -EINVAL;
		else
			np->mc_loop = valbool;
		break;
	case IP6_OPT_MULTICAST_IF:
		if (sk->sk_type == SOCK_STREAM) {
			err = -ENOPROTOOPT;
			break;
		}
		if (optlen < sizeof(int)) {
			err = -EINVAL;
			break;
		}
		if (val) {
			struct net_device *dev;

			rcu_read_lock();
			dev = dev_get_by_index_rcu(sock_net(sk), val);
			rcu_read_unlock();
			if (!dev) {
				err = -ENODEV;
				break;
			}
			if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val) {
				err = -EINVAL;
				break;
			}
		}
		np->mcast_oif = val;
		break;
	case IP6_OPT_MTU_DISCOVER:
		if (optlen < sizeof(int) || val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_OMIT)
			err = -EINVAL;
		else
			np->pmtudisc = (u8)val;
		break;
	case IP6_OPT_MTU:
		if (optlen < sizeof(int) || (val && val < IPV6_MIN_MTU))
			err = -EINVAL;
		else
			np->frag_size = (u32)val;
		break;
	case IP6_OPT_TCLASS:
		if (optlen < sizeof(int) || val < -1 || val > 0xff)
			err = -EINVAL;
		else
			np->tclass = (u8)(val == -1 ? 0 : val);
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

int do_ipv6_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int len, val;

	if (get_user(len, optlen))
		return -EFAULT;
	switch (optname) {
	case IP6_OPT_2292PKTINFO:
		val = np->rxopt.bits.rxoinfo;
		break;
	case IP6_OPT_RECVPKTINFO:
		val = np->rxopt.bits.rxinfo;
		break;
	case IP6_OPT_2292HOPLIMIT:
		val = np->rxopt.bits.rxohlim;
		break;
	case IP6_OPT_RECVHOPLIMIT:
		val = np->rxopt.bits.rxhlim;
		break;
	case IP6_OPT_RECVTCLASS:
		val = np->rxopt.bits.rxtclass;
		break;
	case IP6_OPT_RECVERR:
		val = np->recverr;
		break;
	case IP6_OPT_V6ONLY:
		val = sk->sk_ipv6only;
		break;
	case IP6_OPT_UNICAST_HOPS:
		val = np->hop_limit;
		if (val < 0)
			val = default_hoplimit(sk);
		break;
	case IP6_OPT_MULTICAST_HOPS:
		val = np->mcast_hops;
		if (val < 0)
			val = 1;
		break;
	case IP6_OPT_MULTICAST_LOOP:
		val = np->mc_loop;
		break;
	case IP6_OPT_MULTICAST_IF:
		val = np->mcast_oif;
		break;
	case IP6_OPT_MTU_DISCOVER:
		val = np->pmtudisc;
		break;
	case IP6_OPT_MTU: {
		struct dst_entry *dst = sk_dst_get(sk);

		val = 0;
		if (dst) {
			val = (int)dst_mtu(dst);
			dst_release(dst);
		}
		if (!val)
			return -ENOTCONN;
		break;
	}
	case IP6_OPT_TCLASS:
		val = np->tclass;
		break;
	default:
		return -ENOPROTOOPT;
	}
	/* At most an int; a negative length compares as a large unsigned one. */
	len = (unsigned int)len < sizeof(int) ? len : (int)sizeof(int);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

} // namespace

int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.setsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	return do_ipv6_setsockopt(sk, optname, optval, optlen);
}
EXPORT_SYMBOL(ipv6_setsockopt);

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	return do_ipv6_getsockopt(sk, optname, optval, optlen);
}
EXPORT_SYMBOL(ipv6_getsockopt);
