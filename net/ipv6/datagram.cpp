/*
 * IPv6 datagram sockets: connecting to a peer (which fixes the route, the
 * device of a link-local peer and the source address), the control
 * messages a receiver asked for, and the ancillary data of a send.
 */
#include <varno/ipv6.h>
#include <varno/inet6_connection_sock.h>
#include <net/ipv6_flowlabel.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/ip.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/socket.h>
#include <varno/scm.h>
#include <varno/netdevice.h>
#include <varno/err.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/atomic.h>
#include <varno/datagram.h>
#include <varno/etherdevice.h>
#include <net/errqueue.h>
#include <uapi/varno/icmpv6.h>
#include <varno/seq_file.h>
#include <varno/uidgid.h>
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/random.h>
#include <varno/security.h>
#include <net/dst.h>
#include <net/ip6_fib.h>

namespace {

/* The flow-information word: traffic class and label, and the label alone. */
constexpr __be32 FLOWINFO_MASK = __builtin_bswap32(0x0FFFFFFF);
constexpr __be32 FLOWLABEL_MASK = __builtin_bswap32(0x000FFFFF);
/* The address length of the first IPv6 socket address, without the scope identifier. */
constexpr int SIN6_LEN_RFC2133 = 24;

/* ::ffff:0.0.0.0, the IPv4 view of an unbound address. */
bool ipv6_mapped_addr_any(const struct in6_addr *a)
{
	return ipv6_addr_v4mapped(a) && a->s6_addr32[3] == 0;
}

bool ip6_datagram_addr_needs_scope(const struct in6_addr *addr, int addr_type)
{
	return __ipv6_addr_src_scope(__ipv6_addr_type(addr)) <= IPV6_ADDR_SCOPE_LINKLOCAL &&
	       !(addr_type & ADDR6T_LOOPBACK);
}

} // namespace

int ip6_datagram_dst_update(struct sock *sk, bool fix_sk_saddr)
{
	struct ip6_flowlabel *flowlabel = nullptr;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr final;
	const struct in6_addr *final_p;
	struct dst_entry *dst;
	struct flowi6 fl6 = {};
	int err = 0;

	/* A label the socket sends with must be one it holds. */
	if (np->sndflow && (np->flow_label & FLOWLABEL_MASK)) {
		flowlabel = fl6_sock_lookup(sk, np->flow_label);
		if (!flowlabel)
			return -EINVAL;
	}
	fl6.flowi6_proto = (u8)sk->sk_protocol;
	fl6.daddr = sk->sk_v6_daddr;
	fl6.saddr = np->saddr;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = inet->inet_dport;
	fl6.fl6_sport = inet->inet_sport;
	fl6.flowlabel = np->flow_label;
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;
	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.flowi6_oif = np->mcast_oif;
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));

	/*
	 * The cached route of a socket with a routing header leads to its first
	 * hop; a held label brings the headers of its own, which replace the
	 * socket's.
	 */
	rcu_read_lock();
	final_p = fl6_update_dst(&fl6, flowlabel ? flowlabel->opt : rcu_dereference(np->opt), &final);
	rcu_read_unlock();

	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		goto out;
	}
	if (fix_sk_saddr) {
		if (ipv6_addr_any(&np->saddr))
			np->saddr = fl6.saddr;
		if (ipv6_addr_any(&sk->sk_v6_rcv_saddr)) {
			sk->sk_v6_rcv_saddr = fl6.saddr;
			inet->inet_rcv_saddr = LOOPBACK4_IPV6;
			if (sk->sk_prot->rehash)
				sk->sk_prot->rehash(sk);
		}
	}
	/*
	 * The tree's serial at this lookup (a later change of the tree sends the
	 * socket looking again) and the addresses it was made for; the route's
	 * reference passes to the socket.
	 */
	ip6_dst_store(sk, dst, ipv6_addr_equal(&fl6.daddr, &sk->sk_v6_daddr) ? &sk->sk_v6_daddr : nullptr,
		      ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
out:
	fl6_sock_release(flowlabel);
	return err;
}
EXPORT_SYMBOL_GPL(ip6_datagram_dst_update);

void ip6_datagram_release_cb(struct sock *sk)
{
	struct dst_entry *dst;

	if (ipv6_addr_v4mapped(&sk->sk_v6_daddr))
		return;
	dst = sk_dst_get(sk);
	if (!dst)
		return;
	bool stale = dst->obsolete && !dst->ops->check(dst, inet6_sk(sk)->dst_cookie);

	dst_release(dst);
	if (stale)
		ip6_datagram_dst_update(sk, false);
}
EXPORT_SYMBOL_GPL(ip6_datagram_release_cb);

int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr *daddr;
	__be32 fl6_flowlabel = 0;
	int addr_type;
	int err;

	/* After an IPv4 connect the IPv6 view shows the socket's addresses mapped. */
	auto ipv4_connected = [&](int res) {
		if (res)
			return res;
		ipv6_addr_set_v4mapped(inet->inet_daddr, &sk->sk_v6_daddr);
		if (ipv6_addr_any(&np->saddr) || ipv6_mapped_addr_any(&np->saddr))
			ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
		if (ipv6_addr_any(&sk->sk_v6_rcv_saddr) || ipv6_mapped_addr_any(&sk->sk_v6_rcv_saddr)) {
			ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, &sk->sk_v6_rcv_saddr);
			if (sk->sk_prot->rehash)
				sk->sk_prot->rehash(sk);
		}
		return 0;
	};

	if (usin->sin6_family == AF_INET) {
		if (sk->sk_ipv6only)
			return -EAFNOSUPPORT;
		return ipv4_connected(__ip4_datagram_connect(sk, uaddr, addr_len));
	}
	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	if (np->sndflow)
		fl6_flowlabel = usin->sin6_flowinfo & FLOWINFO_MASK;

	/* Connecting to the unspecified address means this host, over IPv4 for an IPv4-bound socket. */
	if (ipv6_addr_any(&usin->sin6_addr)) {
		if (ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr))
			ipv6_addr_set_v4mapped(__builtin_bswap32(0x7f000001), &usin->sin6_addr);
		else
			ipv6_addr_set(&usin->sin6_addr, 0, 0, 0, __builtin_bswap32(1));
	}
	addr_type = ipv6_addr_type(&usin->sin6_addr);
	daddr = &usin->sin6_addr;

	if (addr_type & ADDR6T_MAPPED) {
		struct sockaddr_in sin = {};

		if (sk->sk_ipv6only)
			return -ENETUNREACH;
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = daddr->s6_addr32[3];
		sin.sin_port = usin->sin6_port;
		return ipv4_connected(
			__ip4_datagram_connect(sk, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
	}

	if (ip6_datagram_addr_needs_scope(daddr, addr_type)) {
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
		/* Connect to link-local address requires an interface. */
		if (!sk->sk_bound_dev_if) {
			err = -EINVAL;
			goto out;
		}
	}

	/* The peer is stored before routing: a failed route leaves the socket unconnected, pointing there. */
	sk->sk_v6_daddr = *daddr;
	np->flow_label = fl6_flowlabel;
	inet->inet_dport = usin->sin6_port;
	inet->inet_daddr = LOOPBACK4_IPV6;

	err = ip6_datagram_dst_update(sk, true);
	if (err) {
		/*
		 * A socket connected before is not connected to its old peer any
		 * more: the route cached for that peer would match the new one's
		 * address and carry sends there.
		 */
		sk->sk_state = TCP_CLOSE;
		sk_dst_reset(sk);
		goto out;
	}
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_txhash = net_tx_rndhash();
out:
	return err;
}
EXPORT_SYMBOL_GPL(__ip6_datagram_connect);

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	int res;

	lock_sock(sk);
	res = __ip6_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}
EXPORT_SYMBOL(ip6_datagram_connect);

int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	/* Raw and echo sockets speak IPv6 only: no IPv4 address form. */
	if (addr_len < (int)sizeof(uaddr->sa_family) || uaddr->sa_family != AF_INET6)
		return -EAFNOSUPPORT;
	return ip6_datagram_connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL_GPL(ip6_datagram_connect_v6_only);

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

void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (np->rxopt.bits.rxinfo) {
		struct in6_pktinfo src_info;

		/* An IPv4 datagram of a dual-stack socket names its destination in the mapped form. */
		if (skb->protocol == __builtin_bswap16(ETH_P_IP)) {
			src_info.ipi6_ifindex = IPCB(skb)->iif;
			ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
		} else {
			src_info.ipi6_ifindex = IP6CB(skb)->iif;
			src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
		}
		if (src_info.ipi6_ifindex >= 0)
			put_cmsg(msg, SOL_IPV6, IP6_OPT_PKTINFO, sizeof(src_info), &src_info);
	}
}
EXPORT_SYMBOL(ip6_datagram_recv_common_ctl);

namespace {

/* A whole extension header at offset off of the IPv6 header, as ancillary data of type. */
void put_exthdr(struct msghdr *msg, int type, const u8 *nh, unsigned int off)
{
	const u8 *p = nh + off;

	put_cmsg(msg, SOL_IPV6, type, ipv6_optlen(reinterpret_cast<const struct ipv6_opt_hdr *>(p)), p);
}

} // namespace

void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct inet6_skb_parm *opt = IP6CB(skb);
	const u8 *nh = skb_network_header(skb);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	bool hopbyhop = hdr->nexthdr == IPPROTO_HOPOPTS;

	if (np->rxopt.bits.rxhlim) {
		int hlim = hdr->hop_limit;

		put_cmsg(msg, SOL_IPV6, IP6_OPT_HOPLIMIT, sizeof(hlim), &hlim);
	}
	if (np->rxopt.bits.rxtclass) {
		int tclass = (int)((__builtin_bswap32(ip6_flowinfo(hdr)) >> 20) & 0xff);

		put_cmsg(msg, SOL_IPV6, IP6_OPT_TCLASS, sizeof(tclass), &tclass);
	}
	if (np->rxopt.bits.rxflow) {
		__be32 flowinfo = ip6_flowinfo(hdr);

		if (flowinfo)
			put_cmsg(msg, SOL_IPV6, IP6_OPT_FLOWINFO, sizeof(flowinfo), &flowinfo);
	}
	/* The hop-by-hop header can only be the first. */
	if (np->rxopt.bits.hopopts && hopbyhop)
		put_exthdr(msg, IP6_OPT_HOPOPTS, nh, sizeof(struct ipv6hdr));
	if (opt->lastopt && (np->rxopt.bits.dstopts || np->rxopt.bits.srcrt)) {
		/* Every destination-options and routing header up to the last one input looked at, in order. */
		unsigned int off = sizeof(struct ipv6hdr);
		u8 nexthdr = hdr->nexthdr;

		while (off <= opt->lastopt) {
			const u8 *p = nh + off;
			unsigned int len;

			switch (nexthdr) {
			case IPPROTO_DSTOPTS:
				if (np->rxopt.bits.dstopts)
					put_exthdr(msg, IP6_OPT_DSTOPTS, nh, off);
				break;
			case IPPROTO_ROUTING:
				if (np->rxopt.bits.srcrt)
					put_exthdr(msg, IP6_OPT_RTHDR, nh, off);
				break;
			default:
				break;
			}
			/* A fragment header is 8 bytes whatever its reserved second byte holds. */
			if (nexthdr == IPPROTO_FRAGMENT)
				len = sizeof(struct frag_hdr);
			else if (nexthdr == 51 /* AH */)
				len = (p[1] + 2U) << 2;
			else
				len = (p[1] + 1U) << 3;
			nexthdr = p[0];
			off += len;
		}
	}
	if (np->rxopt.bits.rxoinfo) {
		struct in6_pktinfo src_info;

		src_info.ipi6_ifindex = opt->iif;
		src_info.ipi6_addr = hdr->daddr;
		put_cmsg(msg, SOL_IPV6, IP6_OPT_2292PKTINFO, sizeof(src_info), &src_info);
	}
	if (np->rxopt.bits.rxohlim) {
		int hlim = hdr->hop_limit;

		put_cmsg(msg, SOL_IPV6, IP6_OPT_2292HOPLIMIT, sizeof(hlim), &hlim);
	}
	if (np->rxopt.bits.ohopopts && hopbyhop)
		put_exthdr(msg, IP6_OPT_2292HOPOPTS, nh, sizeof(struct ipv6hdr));
	if (np->rxopt.bits.odstopts && opt->dst0)
		put_exthdr(msg, IP6_OPT_2292DSTOPTS, nh, opt->dst0);
	if (np->rxopt.bits.osrcrt && opt->srcrt)
		put_exthdr(msg, IP6_OPT_2292RTHDR, nh, opt->srcrt);
	if (np->rxopt.bits.odstopts && opt->dst1)
		put_exthdr(msg, IP6_OPT_2292DSTOPTS, nh, opt->dst1);
	if (np->rxopt.bits.rxorigdstaddr &&
	    skb_transport_header(skb) + 4 <= skb_tail_pointer(skb) && skb_transport_header(skb) >= skb->head) {
		struct sockaddr_in6 sin6 = {};
		__be16 ports[2];

		memcpy(ports, skb_transport_header(skb), sizeof(ports));
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = ports[1];
		sin6.sin6_addr = hdr->daddr;
		/* A destination that needs a scope names the interface it came in on. */
		int type = ipv6_addr_type(&hdr->daddr);

		if ((type & ADDR6T_LINKLOCAL) ||
		    ((type & ADDR6T_MULTICAST) && (hdr->daddr.s6_addr[1] & 0x0f) <= IPV6_ADDR_SCOPE_LINKLOCAL))
			sin6.sin6_scope_id = (u32)opt->iif;
		put_cmsg(msg, SOL_IPV6, IP6_OPT_ORIGDSTADDR, sizeof(sin6), &sin6);
	}
}
EXPORT_SYMBOL(ip6_datagram_recv_specific_ctl);

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	ip6_datagram_recv_common_ctl(sk, msg, skb);
	ip6_datagram_recv_specific_ctl(sk, msg, skb);
}
EXPORT_SYMBOL(ip6_datagram_recv_ctl);

namespace {

/*
 * An extension-header item: the header lies in the item and must be as long
 * as its own length byte says; only a raw-capable sender may send one.
 */
int ip6_ctl_exthdr(struct net *net, struct cmsghdr *cmsg, size_t dlen, struct ipv6_opt_hdr **out)
{
	if (dlen < 2)
		return -EINVAL;
	auto *hdr = reinterpret_cast<struct ipv6_opt_hdr *>(CMSG_DATA(cmsg));

	if (dlen < (size_t)ipv6_optlen(hdr))
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	*out = hdr;
	return 0;
}

/* Put hdr in slot, the set's length counter kept equal to the headers present. */
template <typename H>
void ip6_ctl_set(H **slot, H *hdr, u16 *len)
{
	if (*slot)
		*len = (u16)(*len - ipv6_optlen(*slot));
	*slot = hdr;
	*len = (u16)(*len + ipv6_optlen(hdr));
}

/*
 * A packet-information item: the interface it names must agree with one the
 * flow already has; a source address must be one this sender may use (an
 * address of this host, on that device for a link-scope one, or an anycast
 * address of the device) unless the socket may bind foreign addresses.
 */
int ip6_ctl_pktinfo(struct net *net, struct sock *sk, const struct in6_pktinfo *info, struct flowi6 *fl6)
{
	const int addr_type = __ipv6_addr_type(&info->ipi6_addr);
	struct net_device *dev = nullptr;
	int err = 0;

	if (info->ipi6_ifindex) {
		if (fl6->flowi6_oif && info->ipi6_ifindex != fl6->flowi6_oif)
			return -EINVAL;
		fl6->flowi6_oif = info->ipi6_ifindex;
	}
	rcu_read_lock();
	if (fl6->flowi6_oif) {
		dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
		if (!dev)
			err = -ENODEV;
	} else if (addr_type & ADDR6T_LINKLOCAL) {
		err = -EINVAL; /* a link-local source names no link by itself */
	}
	if (!err && addr_type != ADDR6T_ANY) {
		const bool link_scope = __ipv6_addr_src_scope(addr_type) <= IPV6_ADDR_SCOPE_LINKLOCAL;

		if (inet_sk(sk)->freebind || inet_sk(sk)->transparent ||
		    ipv6_chk_addr(net, &info->ipi6_addr, link_scope ? dev : nullptr, 0) ||
		    ipv6_chk_acast_addr_src(net, dev, &info->ipi6_addr))
			fl6->saddr = info->ipi6_addr;
		else
			err = -EINVAL;
	}
	rcu_read_unlock();
	return err;
}

/* A 32-bit value from -1 (the default) to 255, in an item of exactly that size. */
int ip6_ctl_byte_or_default(struct cmsghdr *cmsg, s16 *out)
{
	int val;

	if (cmsg->cmsg_len != CMSG_LEN(sizeof(val)))
		return -EINVAL;
	memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
	if (val < -1 || val > 0xff)
		return -EINVAL;
	*out = (s16)val;
	return 0;
}

} // namespace

void ipcm6_fill_defaults(struct ipcm6_cookie *ipc6, const struct ipv6_pinfo *np, const struct in6_addr *daddr,
			 struct dst_entry *dst)
{
	if (ipc6->hlimit < 0)
		ipc6->hlimit = (s16)(ipv6_addr_is_multicast(daddr) ? (np->mcast_hops < 0 ? 1 : np->mcast_hops)
								   : np->hop_limit);
	if (ipc6->hlimit < 0)
		ipc6->hlimit = (s16)ip6_dst_hoplimit(dst);
	if (ipc6->tclass < 0)
		ipc6->tclass = (s16)np->tclass;
}

int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipcm6_cookie *ipc6, struct sockcm_cookie *sockc)
{
	struct ipv6_txoptions *opt = ipc6->opt;
	struct cmsghdr *cmsg;
	int err;

	for (cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level == SOL_SOCKET) {
			err = __sock_cmsg_send(sk, msg, cmsg, sockc);
			if (err)
				return err;
			continue;
		}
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
			err = ip6_ctl_pktinfo(net, sk, &info, fl6);
			if (err)
				return err;
			break;
		}
		case IP6_OPT_FLOWINFO: {
			__be32 info;

			if (dlen < sizeof(info))
				return -EINVAL;
			memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
			/* A flow that already carries class or label bits takes no word with other version bits. */
			if ((fl6->flowlabel & FLOWINFO_MASK) && ((fl6->flowlabel ^ info) & ~FLOWINFO_MASK))
				return -EINVAL;
			fl6->flowlabel = info & FLOWINFO_MASK;
			break;
		}
		case IP6_OPT_HOPLIMIT:
		case IP6_OPT_2292HOPLIMIT:
			err = ip6_ctl_byte_or_default(cmsg, &ipc6->hlimit);
			if (err)
				return err;
			break;
		case IP6_OPT_TCLASS:
			err = ip6_ctl_byte_or_default(cmsg, &ipc6->tclass);
			if (err)
				return err;
			break;
		case IP6_OPT_DONTFRAG: {
			int val;

			if (cmsg->cmsg_len != CMSG_LEN(sizeof(val)))
				return -EINVAL;
			memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
			if (val < 0 || val > 1)
				return -EINVAL;
			ipc6->dontfrag = (s8)val;
			break;
		}
		case IP6_OPT_HOPOPTS:
		case IP6_OPT_2292HOPOPTS:
		case IP6_OPT_2292DSTOPTS:
		case IP6_OPT_DSTOPTS:
		case IP6_OPT_RTHDRDSTOPTS: {
			/* Headers need a set to go into: a caller without one takes none. */
			struct ipv6_opt_hdr *hdr;

			if (!opt)
				return -EINVAL;
			err = ip6_ctl_exthdr(net, cmsg, dlen, &hdr);
			if (err)
				return err;
			if (cmsg->cmsg_type == IP6_OPT_HOPOPTS || cmsg->cmsg_type == IP6_OPT_2292HOPOPTS) {
				if (opt->hopopt)
					return -EINVAL;
				ip6_ctl_set(&opt->hopopt, hdr, &opt->opt_nflen);
			} else if (cmsg->cmsg_type == IP6_OPT_RTHDRDSTOPTS) {
				ip6_ctl_set(&opt->dst0opt, hdr, &opt->opt_nflen);
			} else {
				if (cmsg->cmsg_type == IP6_OPT_2292DSTOPTS && opt->dst1opt)
					return -EINVAL;
				ip6_ctl_set(&opt->dst1opt, hdr, &opt->opt_flen);
			}
			break;
		}
		case IP6_OPT_RTHDR:
		case IP6_OPT_2292RTHDR: {
			if (!opt || dlen < 4)
				return -EINVAL;
			auto *rthdr = reinterpret_cast<struct ipv6_rt_hdr *>(CMSG_DATA(cmsg));

			/* Only the mobility header's type 2, one address, one segment left. */
			if (dlen < 24 || rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 ||
			    rthdr->segments_left != 1)
				return -EINVAL;
			ip6_ctl_set(&opt->srcrt, rthdr, &opt->opt_nflen);
			/* The old interface's destination options given before a routing header are the routers'. */
			if (cmsg->cmsg_type == IP6_OPT_2292RTHDR && opt->dst1opt) {
				const u16 l = (u16)ipv6_optlen(opt->dst1opt);

				opt->opt_flen = (u16)(opt->opt_flen - l);
				if (opt->dst0opt)
					opt->opt_nflen = (u16)(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
				opt->dst0opt = opt->dst1opt;
				opt->opt_nflen = (u16)(opt->opt_nflen + l);
				opt->dst1opt = nullptr;
			}
			break;
		}
		default:
			pr_debug("invalid cmsg type: %d\n", cmsg->cmsg_type);
			return -EINVAL;
		}
	}
	return 0;
}
EXPORT_SYMBOL(ip6_datagram_send_ctl);

/*
 * The error queue. A record is a clone of the ICMP message (or a bare
 * header for a local error) whose payload is what the reader gets and
 * whose network header still holds the addresses that name the failed
 * datagram and the node that reported it.
 */
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	struct sock_exterr_skb *serr;
	const auto *icmph = reinterpret_cast<const struct icmp6hdr *>(skb_transport_header(skb));

	if (!inet6_sk(sk)->recverr)
		return;
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
	serr->ee.ee_type = icmph->icmp6_type;
	serr->ee.ee_code = icmph->icmp6_code;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	/* The quoted header's destination: 8 bytes of ICMPv6 header, then 24 into the IPv6 header. */
	serr->addr_offset = (u16)((reinterpret_cast<const u8 *>(icmph) + sizeof(struct icmp6hdr) +
				   offsetof(struct ipv6hdr, daddr)) - skb_network_header(skb));
	serr->port = port;
	if (skb_pull(skb, (unsigned int)(payload - skb->data)) != nullptr) {
		skb_reset_transport_header(skb);
		if (sock_queue_err_skb(sk, skb) == 0)
			return;
	}
	kfree_skb(skb);
}
EXPORT_SYMBOL(ipv6_icmp_error);

namespace {

/* A buffer holding only an IPv6 header towards the flow's destination: what local reports point into. */
struct sk_buff *local_report_skb(const struct flowi6 *fl6)
{
	struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);

	if (!skb)
		return nullptr;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb_put(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	auto *iph = ipv6_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = fl6->daddr;
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	return skb;
}

} // namespace

void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;

	if (!inet6_sk(sk)->recverr)
		return;
	skb = local_report_skb(fl6);
	if (!skb)
		return;
	serr = SKB_EXT_ERR(skb);
	memset(&serr->header, 0, sizeof(serr->header));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_type = 0;
	serr->ee.ee_code = 0;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	serr->addr_offset = (u16)offsetof(struct ipv6hdr, daddr);
	serr->port = fl6->fl6_dport;
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL(ipv6_local_error);

void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb;

	if (!np->rxopt.bits.rxpmtu)
		return;
	skb = local_report_skb(fl6);
	if (!skb)
		return;
	static_assert(sizeof(struct ip6_mtuinfo) <= sizeof(skb->cb));
	auto *mtu_info = reinterpret_cast<struct ip6_mtuinfo *>(skb->cb);
	memset(mtu_info, 0, sizeof(*mtu_info));
	mtu_info->ip6m_addr.sin6_family = AF_INET6;
	mtu_info->ip6m_addr.sin6_scope_id = (u32)fl6->flowi6_oif;
	mtu_info->ip6m_addr.sin6_addr = fl6->daddr;
	mtu_info->ip6m_mtu = mtu;
	/* Only the latest notice is kept: the one it replaces was never read. */
	kfree_skb(AtomicRef<struct sk_buff *>(np->rxpmtu).exchange(skb));
}
EXPORT_SYMBOL(ipv6_local_rxpmtu);

namespace {

bool addr_needs_scope(const struct in6_addr *addr)
{
	return __ipv6_addr_src_scope(__ipv6_addr_type(addr)) <= IPV6_ADDR_SCOPE_LINKLOCAL;
}

void recv_timestamps(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE))
		__sock_recv_timestamp(msg, sk, skb);
	__sock_recv_wifi_status(msg, sk, skb);
}

} // namespace

int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	auto *sin = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in6 offender;
	} errhdr;
	int err, copied;

	skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (unlikely(err)) {
		kfree_skb(skb);
		return err;
	}
	recv_timestamps(msg, sk, skb);
	serr = SKB_EXT_ERR(skb);
	bool is_ipv6 = skb->protocol == __builtin_bswap16(ETH_P_IPV6);
	const u8 *where = skb_network_header(skb) + serr->addr_offset;

	if (sin && (serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
		    serr->ee.ee_origin == SO_EE_ORIGIN_ICMP6 || serr->port)) {
		sin->sin6_family = AF_INET6;
		sin->sin6_flowinfo = 0;
		sin->sin6_port = serr->port;
		sin->sin6_scope_id = 0;
		if (is_ipv6) {
			memcpy(&sin->sin6_addr, where, sizeof(struct in6_addr));
			if (np->sndflow) {
				/* The failed packet's flow information sits 24 bytes before its destination. */
				__be32 word;

				memcpy(&word, where - offsetof(struct ipv6hdr, daddr), sizeof(word));
				sin->sin6_flowinfo = word & __builtin_bswap32(0x0FFFFFFF);
			}
			if (addr_needs_scope(&sin->sin6_addr))
				sin->sin6_scope_id = (u32)serr->header.h6.iif;
		} else {
			__be32 v4;

			memcpy(&v4, where, sizeof(v4));
			ipv6_addr_set_v4mapped(v4, &sin->sin6_addr);
		}
		*addr_len = sizeof(*sin);
	}
	memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
	memset(&errhdr.offender, 0, sizeof(errhdr.offender));
	u8 origin = serr->ee.ee_origin;
	bool has_offender = origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6 ||
			    (origin != SO_EE_ORIGIN_LOCAL &&
			     (is_ipv6 ? serr->header.h6.iif : serr->header.h4.iif) != 0);

	if (has_offender) {
		errhdr.offender.sin6_family = AF_INET6;
		if (np->rxopt.all)
			ip6_datagram_recv_common_ctl(sk, msg, skb);
		if (is_ipv6) {
			errhdr.offender.sin6_addr = ipv6_hdr(skb)->saddr;
			if (np->rxopt.all)
				ip6_datagram_recv_specific_ctl(sk, msg, skb);
			if (addr_needs_scope(&errhdr.offender.sin6_addr))
				errhdr.offender.sin6_scope_id = (u32)serr->header.h6.iif;
		} else {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &errhdr.offender.sin6_addr);
			if (inet_sk(sk)->cmsg_flags)
				ip_cmsg_recv(msg, skb);
		}
	}
	put_cmsg(msg, SOL_IPV6, IP6_OPT_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL(ipv6_recv_error);

int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb = AtomicRef<struct sk_buff *>(np->rxpmtu).exchange(nullptr);
	struct ip6_mtuinfo mtu_info;
	int err, copied;

	if (!skb)
		return -EAGAIN;
	copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	recv_timestamps(msg, sk, skb);
	memcpy(&mtu_info, skb->cb, sizeof(mtu_info));
	auto *sin = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	if (sin) {
		sin->sin6_family = AF_INET6;
		sin->sin6_flowinfo = 0;
		sin->sin6_port = 0;
		sin->sin6_scope_id = mtu_info.ip6m_addr.sin6_scope_id;
		sin->sin6_addr = mtu_info.ip6m_addr.sin6_addr;
		*addr_len = sizeof(*sin);
	}
	put_cmsg(msg, SOL_IPV6, IP6_OPT_PATHMTU, sizeof(mtu_info), &mtu_info);
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL(ipv6_recv_rxpmtu);

void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int bucket)
{
	const struct in6_addr *dest = &sp->sk_v6_daddr, *src = &sp->sk_v6_rcv_saddr;

	seq_printf(seq,
		   "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d "
		   "%pK %d\n",
		   bucket, src->s6_addr32[0], src->s6_addr32[1], src->s6_addr32[2], src->s6_addr32[3], srcp,
		   dest->s6_addr32[0], dest->s6_addr32[1], dest->s6_addr32[2], dest->s6_addr32[3], destp, sp->sk_state,
		   sk_wmem_alloc_get(sp), atomic_read(&sp->sk_rmem_alloc), 0, 0UL, 0,
		   from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp), atomic_read(&sp->sk_refcnt),
		   sp, atomic_read(&sp->sk_drops));
}
EXPORT_SYMBOL_GPL(ip6_dgram_sock_seq_show);
