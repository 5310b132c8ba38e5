/*
 * UDP over IPv4: the socket table (by local port), receive with checksum
 * check and delivery to the best-matching socket, ICMP errors reported to
 * connected sockets, and sending one datagram per call.
 */
#include <net/xfrm.h>
#include <net/udp.h>
#include <varno/igmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <varno/inetdevice.h>
#include <varno/datagram.h>
#include <varno/poll.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/spinlock.h>
#include <varno/random.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/scm.h>
#include <uapi/varno/ioctls.h>

namespace {

constexpr unsigned int UDP_HTABLE_SIZE = 256;

struct udp_hslot {
	struct hlist_head head;
	int count;
	spinlock_t lock;
};

constinit struct udp_hslot udp_hash[UDP_HTABLE_SIZE];

inline struct udp_hslot *udp_hashslot(const struct net *net, unsigned int num)
{
	return &udp_hash[(num + ((unsigned long)net >> 6)) & (UDP_HTABLE_SIZE - 1)];
}

/* Could sk2 take datagrams meant for sk? Then both may not hold the port. */
bool udp_lib_conflict(const struct sock *sk, const struct sock *sk2)
{
	if (sk2 == sk || !net_eq(sock_net(sk2), sock_net(sk)))
		return false;
	if (sk2->sk_num != sk->sk_num)
		return false;
	/* An IPv6-only socket leaves IPv4 its port. */
	if (sk2->sk_family == PF_INET6 && sk2->sk_ipv6only)
		return false;
	if (sk2->sk_reuse && sk->sk_reuse)
		return false;
	if (sk2->sk_bound_dev_if && sk->sk_bound_dev_if && sk2->sk_bound_dev_if != sk->sk_bound_dev_if)
		return false;
	return !sk2->sk_rcv_saddr || !sk->sk_rcv_saddr || sk2->sk_rcv_saddr == sk->sk_rcv_saddr;
}

bool udp_port_in_use(const struct sock *sk, struct udp_hslot *hslot,
		     bool (*conflict)(const struct sock *, const struct sock *))
{
	struct sock *sk2;

	sk_for_each(sk2, &hslot->head) {
		if (conflict(sk, sk2))
			return true;
	}
	return false;
}

} // namespace

/* Give sk the local port snum (any free one for 0) unless a socket that conflict() names holds it; 0 or 1. */
int udp_lib_get_port(struct sock *sk, unsigned short snum, bool (*conflict)(const struct sock *, const struct sock *))
{
	struct net *net = sock_net(sk);
	struct udp_hslot *hslot;

	if (!snum) {
		int low = net->ipv4.ip_local_ports_range[0];
		int high = net->ipv4.ip_local_ports_range[1];
		unsigned int remaining = (unsigned int)(high - low) + 1;
		unsigned int rand = get_random_u32();

		for (unsigned int i = 0; i < remaining; i++) {
			unsigned short port = (unsigned short)(low + (int)((rand + i) % remaining));

			hslot = udp_hashslot(net, port);
			SpinLockIrqSave g(hslot->lock);
			sk->sk_num = port;
			if (udp_port_in_use(sk, hslot, conflict))
				continue;
			sk_add_node_rcu(sk, &hslot->head);
			hslot->count++;
			return 0;
		}
		sk->sk_num = 0;
		return 1;
	}
	hslot = udp_hashslot(net, snum);
	SpinLockIrqSave g(hslot->lock);
	unsigned short old = sk->sk_num;

	sk->sk_num = snum;
	if (udp_port_in_use(sk, hslot, conflict)) {
		sk->sk_num = old;
		return 1;
	}
	sk_add_node_rcu(sk, &hslot->head);
	hslot->count++;
	return 0;
}

EXPORT_SYMBOL(udp_lib_get_port);

void udp_lib_unhash(struct sock *sk)
{
	if (!sk->sk_num)
		return;
	struct udp_hslot *hslot = udp_hashslot(sock_net(sk), sk->sk_num);
	SpinLockIrqSave g(hslot->lock);

	if (sk_del_node_init_rcu(sk)) {
		hslot->count--;
		sk->sk_num = 0;
		inet_sk(sk)->inet_sport = 0;
	}
}

EXPORT_SYMBOL(udp_lib_unhash);

int udp_lib_hash(struct sock *)
{
	return 0; /* sockets enter the table when they get a port */
}
EXPORT_SYMBOL(udp_lib_hash);

/* The best-scoring socket of port hnum (score < 0: no match), with a reference; NULL when none. */
struct sock *udp_lib_lookup_best(struct net *net, unsigned short hnum, int (*score)(struct sock *sk, const void *key),
				 const void *key)
{
	struct udp_hslot *hslot = udp_hashslot(net, hnum);
	struct sock *sk, *result = nullptr;
	int badness = 0;

	rcu_read_lock();
	sk_for_each_rcu(sk, &hslot->head) {
		if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum)
			continue;
		int s = score(sk, key);

		if (s > badness) {
			result = sk;
			badness = s;
		}
	}
	if (result && !atomic_inc_not_zero(&result->sk_refcnt))
		result = nullptr;
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL(udp_lib_lookup_best);

namespace {

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
	return udp_lib_get_port(sk, snum, udp_lib_conflict);
}

/* How well sk matches a datagram: -1 not at all, higher is more specific. */
int compute_score(struct sock *sk, struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum,
		  int dif)
{
	struct inet_sock *inet = inet_sk(sk);
	int score;

	if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum)
		return -1;
	/* A dual-stack IPv6 socket takes IPv4 datagrams too, after any IPv4 socket of the same match. */
	if (sk->sk_family != PF_INET && (sk->sk_family != PF_INET6 || sk->sk_ipv6only))
		return -1;
	score = sk->sk_family == PF_INET ? 2 : 1;
	if (inet->inet_rcv_saddr) {
		if (inet->inet_rcv_saddr != daddr)
			return -1;
		score += 4;
	}
	if (inet->inet_daddr) {
		if (inet->inet_daddr != saddr)
			return -1;
		score += 4;
	}
	if (inet->inet_dport) {
		if (inet->inet_dport != sport)
			return -1;
		score += 4;
	}
	if (sk->sk_bound_dev_if) {
		if (sk->sk_bound_dev_if != dif)
			return -1;
		score += 4;
	}
	return score;
}

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	int rc;

	/* A datagram its socket's or namespace's inbound policy refuses never reaches the queue. */
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return -1;
	}
	rc = sock_queue_rcv_skb(sk, skb);
	if (rc < 0) {
		/* -ENOMEM: the receive buffer is full, anything else a filter or charge refusal. */
		if (rc == -ENOMEM)
			UDP_INC_STATS(sock_net(sk), UDP_MIB_RCVBUFERRORS);
		UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

int udp_push(struct sock *sk, struct flowi4 *fl4, struct rtable *rt, struct msghdr *msg, size_t len,
	     struct ipcm_cookie *ipc)
{
	int err;
	struct sk_buff *skb = ip_make_skb(sk, fl4, ip_generic_getfrag, msg, (int)len, sizeof(struct udphdr), ipc, rt,
					  msg->msg_flags, &err);

	if (!skb)
		return err;
	struct udphdr *uh = udp_hdr(skb);
	int ulen = (int)(len + sizeof(struct udphdr));

	uh->source = inet_sk(sk)->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = __builtin_bswap16((u16)ulen);
	uh->check = 0;
	if (!sk->sk_no_check_tx) {
		uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, (u32)ulen, IPPROTO_UDP, csum_partial(uh, ulen, 0));
		if (uh->check == 0)
			uh->check = 0xffff; /* a computed 0 is sent as all ones */
	}
	err = ip_send_skb(sock_net(sk), skb);
	if (err) {
		if (err == -ENOBUFS && !inet_sk(sk)->recverr) {
			UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS);
			err = 0;
		}
	} else {
		UDP_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS);
	}
	return err;
}

int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 fl4;
	__be32 daddr, faddr, saddr;
	__be16 dport;
	u8 tos;
	int connected = 0;
	struct ipcm_cookie ipc = {};
	struct ip_options_data opt_copy;
	struct rtable *rt = nullptr;
	int err;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	if (msg->msg_name) {
		auto *usin = static_cast<struct sockaddr_in *>(msg->msg_name);

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
		dport = inet->inet_dport;
		connected = 1;
	}
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;
	ipc.tos = -1;
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc);
		if (err)
			return err;
		connected = 0;
	}
	if (!ipc.opt) {
		struct ip_options_rcu *inet_opt;

		rcu_read_lock();
		inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt) {
			memcpy(&opt_copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
			ipc.opt = &opt_copy.opt;
		}
		rcu_read_unlock();
	}
	saddr = ipc.addr;
	ipc.addr = faddr = daddr;
	/* A source route sends to its first hop; the destination waits in the last slot. */
	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr)
			return -EINVAL;
		faddr = ipc.opt->opt.faddr;
		connected = 0;
	}
	tos = (u8)(ipc.tos >= 0 ? ipc.tos : inet->tos);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE))
		connected = 0;
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
		connected = 0;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}

	if (connected)
		rt = reinterpret_cast<struct rtable *>(sk_dst_check(sk, 0));
	if (!rt) {
		flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos & IPTOS_TOS_MASK, RT_SCOPE_UNIVERSE, sk->sk_protocol,
				   inet_sk_flowi_flags(sk), faddr, saddr, dport, inet->inet_sport);
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			return err;
		}
		err = -EACCES;
		if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
			ip_rt_put(rt);
			return err;
		}
		if (connected) {
			dst_hold(&rt->dst);
			sk_dst_set(sk, &rt->dst);
		}
	} else {
		flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos & IPTOS_TOS_MASK, RT_SCOPE_UNIVERSE, sk->sk_protocol,
				   inet_sk_flowi_flags(sk), faddr, inet->inet_saddr ? inet->inet_saddr : saddr, dport,
				   inet->inet_sport);
		if (!fl4.saddr) {
			ip_rt_put(rt);
			rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
			if (IS_ERR(rt))
				return (int)PTR_ERR(rt);
		}
	}
	if (msg->msg_flags & MSG_CONFIRM) {
		/* STAND-IN: confirming the neighbour comes with the neighbour layer. */
	}
	err = udp_push(sk, &fl4, rt, msg, len, &ipc);
	ip_rt_put(rt);
	if (!err)
		return (int)len;
	return err;
}

int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int peeked, peeking, off;
	int err;

	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
	peeking = flags & MSG_PEEK;
	off = peeking && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	skb = __skb_recv_datagram(sk, (unsigned int)flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
	if (!skb)
		return err;

	ulen = skb->len - sizeof(struct udphdr);
	copied = (unsigned int)len;
	if (copied > ulen - (unsigned int)off)
		copied = ulen - (unsigned int)off;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;
	err = skb_copy_datagram_msg(skb, (int)sizeof(struct udphdr) + off, msg, (int)copied);
	if (unlikely(err)) {
		if (!peeked) {
			atomic_inc(&sk->sk_drops);
			UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
		}
		kfree_skb(skb);
		return err;
	}
	if (!peeked)
		UDP_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS);
	__sock_recv_ts_and_drops(msg, sk, skb);
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	if (inet->cmsg_flags)
		ip_cmsg_recv_offset(msg, sk, skb, sizeof(struct udphdr), off);
	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)ulen;
	skb_free_datagram(sk, skb);
	return err;
}

/* Lookups hold no lock: a socket is freed only after readers are done with it. */
int udp_init_sock(struct sock *sk)
{
	sock_set_flag(sk, SOCK_RCU_FREE);
	return 0;
}

int udp_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);

	lock_sock(sk);
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk->sk_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
		inet->inet_rcv_saddr = inet->inet_saddr = 0;
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->inet_sport = 0;
	}
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

void udp_lib_close(struct sock *sk, long)
{
	sk_common_release(sk);
}

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_UDP)
		return -ENOPROTOOPT; /* FIXME: corking and encapsulation come with UDP send options */
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP)
		return -ENOPROTOOPT;
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	return inet_queue_ioctl(sk, cmd, arg, sizeof(struct udphdr));
}

} // namespace

struct proto udp_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udp_init_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.backlog_rcv = udp_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v4_get_port,
	.obj_size = sizeof(struct udp_sock),
	.name = "UDP",
};
EXPORT_SYMBOL(udp_prot);

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif)
{
	unsigned short hnum = __builtin_bswap16(dport);
	struct udp_hslot *hslot = udp_hashslot(net, hnum);
	struct sock *sk, *result = nullptr;
	int badness = 0;

	rcu_read_lock();
	sk_for_each_rcu(sk, &hslot->head) {
		int score = compute_score(sk, net, saddr, sport, daddr, hnum, dif);

		if (score > badness) {
			result = sk;
			badness = score;
		}
	}
	if (result && !atomic_inc_not_zero(&result->sk_refcnt))
		result = nullptr;
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL(udp4_lib_lookup);

namespace {

/* Queue skb on sk (or its backlog while the owner holds it) and drop the caller's reference; 1 when dropped. */
int udp_deliver(struct sock *sk, struct sk_buff *skb)
{
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		udp_queue_rcv_skb(sk, skb);
	} else if (sk_add_backlog(sk, skb, (unsigned int)(sk->sk_rcvbuf + sk->sk_sndbuf))) {
		bh_unlock_sock(sk);
		atomic_inc(&sk->sk_drops);
		sock_put(sk);
		return 1;
	}
	bh_unlock_sock(sk);
	sock_put(sk);
	return 0;
}

/*
 * A broadcast or multicast datagram goes to every socket of its port that
 * matches it and, for a group, is a member on the receiving interface.
 * Returns whether any socket took it (skb is then consumed).
 */
bool udp4_mcast_deliver(struct net *net, struct sk_buff *skb, const struct udphdr *uh, __be32 saddr, __be32 daddr)
{
	unsigned short hnum = __builtin_bswap16(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(net, hnum);
	const int dif = skb->dev->ifindex;
	struct sock *stack[32], *sk;
	unsigned int count = 0;

	rcu_read_lock();
	sk_for_each_rcu(sk, &hslot->head) {
		if (compute_score(sk, net, saddr, uh->source, daddr, hnum, dif) < 0)
			continue;
		/* Dual-stack sockets too: they keep IPv4 memberships in the same inet fields. */
		if (!ip_mc_sf_allow(sk, daddr, saddr, dif))
			continue;
		if (count == sizeof(stack) / sizeof(stack[0]))
			break;
		if (atomic_inc_not_zero(&sk->sk_refcnt))
			stack[count++] = sk;
	}
	rcu_read_unlock();
	if (!count)
		return false;
	for (unsigned int i = 0; i < count; i++) {
		struct sk_buff *copy = i + 1 == count ? skb : skb_clone(skb, GFP_ATOMIC);

		if (!copy) {
			atomic_inc(&stack[i]->sk_drops);
			UDP_INC_STATS(net, UDP_MIB_RCVBUFERRORS);
			sock_put(stack[i]);
			continue;
		}
		if (udp_deliver(stack[i], copy)) {
			UDP_INC_STATS(net, UDP_MIB_INERRORS);
			kfree_skb(copy);
		}
	}
	return true;
}

} // namespace

int udp_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	struct udphdr *uh;
	struct sock *sk;
	unsigned short ulen;
	__be32 saddr, daddr;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;
	uh = udp_hdr(skb);
	ulen = __builtin_bswap16(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;
	if (ulen > skb->len || ulen < sizeof(*uh))
		goto drop;
	if (ulen < skb->len) {
		if (pskb_trim(skb, ulen))
			goto drop;
	}
	if (!pskb_may_pull(skb, ulen))
		goto drop;
	uh = udp_hdr(skb);
	if (uh->check && skb->ip_summed != CHECKSUM_UNNECESSARY &&
	    csum_tcpudp_magic(saddr, daddr, ulen, IPPROTO_UDP, csum_partial(uh, ulen, 0))) {
		UDP_INC_STATS(net, UDP_MIB_CSUMERRORS);
		goto drop;
	}

	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if (udp4_mcast_deliver(net, skb, uh, saddr, daddr))
			return 0;
		goto no_socket;
	}
	sk = udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, skb->dev->ifindex);
	if (sk) {
		if (udp_deliver(sk, skb))
			goto drop;
		return 0;
	}
no_socket:
	if (!(skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
		UDP_INC_STATS(net, UDP_MIB_NOPORTS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	} else {
		UDP_INC_STATS(net, UDP_MIB_IGNOREDMULTI);
	}
	kfree_skb(skb);
	return 0;
drop:
	UDP_INC_STATS(net, UDP_MIB_INERRORS);
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(udp_rcv);

void udp_err(struct sk_buff *skb, u32 info)
{
	struct inet_sock *inet;
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct udphdr *uh = reinterpret_cast<struct udphdr *>(skb->data + (iph->ihl << 2));
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	struct sock *sk;
	bool harderr;
	int err;

	/* The quoted datagram went from iph->saddr:source to iph->daddr:dest. */
	sk = udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex);
	if (!sk)
		return;
	err = 0;
	harderr = false;
	inet = inet_sk(sk);
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			/* FIXME: the path MTU is recorded with next-hop exceptions. */
			if (inet->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = true;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_;
		}
		break;
	case ICMP_REDIRECT:
		goto out;
	}

	/* Without IP_RECVERR only a connected socket hears of hard errors. */
	if (!inet->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}
EXPORT_SYMBOL(udp_err);

unsigned int udp_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	return datagram_poll(file, sock, wait);
}
EXPORT_SYMBOL(udp_poll);

void udp_init(void)
{
	for (auto &slot : udp_hash) {
		INIT_HLIST_HEAD(&slot.head);
		spin_lock_init(&slot.lock);
	}
}
