/*
 * Ping sockets: datagram sockets of protocol ICMP that send echo requests
 * and receive the matching replies without raw-socket privileges. The echo
 * identifier is the socket's port; only members of the namespace's ping
 * group range may open one.
 */
#include <net/ping.h>
#include <net/ipv6.h>
#include <varno/ipv6.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <varno/datagram.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/scm.h>
#include <varno/cred.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/spinlock.h>
#include <varno/random.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/rculist.h>

/* IPv6's helpers for the shared echo-socket code, filled when IPv6's echo sockets start. */
constinit struct pingv6_ops pingv6_ops;
EXPORT_SYMBOL_GPL(pingv6_ops);

namespace {

constexpr unsigned int PING_HTABLE_SIZE = 64;

struct ping_table_s {
	struct hlist_head hash[PING_HTABLE_SIZE];
	spinlock_t lock;
};

constinit struct ping_table_s ping_table;
constinit u16 ping_port_rover;

inline struct hlist_head *ping_hashslot(const struct net *net, unsigned int num)
{
	return &ping_table.hash[(num + ((unsigned long)net >> 6)) % PING_HTABLE_SIZE];
}

/*
 * Whether another socket of net holds ident. With share set, a holder that
 * set SO_REUSEADDR as well as self does not count.
 */
bool ping_ident_in_use(struct net *net, u16 ident, const struct sock *self, bool share)
{
	struct sock *sk2;

	sk_for_each(sk2, ping_hashslot(net, ident)) {
		if (sk2 == self || !net_eq(sock_net(sk2), net) || sk2->sk_num != ident)
			continue;
		if (!share || !self->sk_reuse || !sk2->sk_reuse)
			return true;
	}
	return false;
}

} // namespace

int ping_get_port(struct sock *sk, unsigned short ident)
{
	struct net *net = sock_net(sk);
	SpinLockIrqSave g(ping_table.lock);

	if (!ident) {
		u16 result = (u16)(ping_port_rover + 1);

		for (unsigned int i = 0; i < (1U << 16); i++, result++) {
			if (!result)
				result++; /* identifier 0 is never handed out */
			if (!ping_ident_in_use(net, result, sk, false))
				break;
		}
		if (ping_ident_in_use(net, result, sk, false))
			return 1;
		ping_port_rover = ident = result;
	} else if (ping_ident_in_use(net, ident, sk, true)) {
		return 1;
	}
	sk->sk_num = ident;
	inet_sk(sk)->inet_sport = __builtin_bswap16(ident);
	if (hlist_unhashed(&sk->sk_node)) {
		sk_add_node_rcu(sk, ping_hashslot(net, ident));
		sock_prot_inuse_add(net, sk->sk_prot, 1);
	}
	return 0;
}

int ping_hash(struct sock *)
{
	return 0;
}

void ping_unhash(struct sock *sk)
{
	SpinLockIrqSave g(ping_table.lock);

	if (sk_del_node_init_rcu(sk)) {
		sk->sk_num = 0;
		inet_sk(sk)->inet_sport = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
}

EXPORT_SYMBOL(ping_get_port);
EXPORT_SYMBOL(ping_hash);
EXPORT_SYMBOL(ping_unhash);

/* The IPv6 echo socket of identifier ident for a reply to daddr, with a reference. */
struct sock *ping_lookup_v6(struct net *net, u16 ident, const struct in6_addr *daddr, int dif)
{
	struct sock *sk, *found = nullptr;

	rcu_read_lock();
	sk_for_each_rcu(sk, ping_hashslot(net, ident)) {
		if (!net_eq(sock_net(sk), net) || sk->sk_num != ident || sk->sk_family != PF_INET6)
			continue;
		if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr) && !ipv6_addr_equal(&sk->sk_v6_rcv_saddr, daddr))
			continue;
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
			continue;
		if (atomic_inc_not_zero(&sk->sk_refcnt))
			found = sk;
		break;
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL(ping_lookup_v6);

namespace {

struct sock *ping_lookup(struct net *net, u16 ident, __be32 daddr, int dif)
{
	struct sock *sk, *found = nullptr;

	rcu_read_lock();
	sk_for_each_rcu(sk, ping_hashslot(net, ident)) {
		struct inet_sock *isk = inet_sk(sk);

		if (!net_eq(sock_net(sk), net) || sk->sk_num != ident || sk->sk_family != PF_INET)
			continue;
		if (isk->inet_rcv_saddr && isk->inet_rcv_saddr != daddr)
			continue;
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
			continue;
		if (atomic_inc_not_zero(&sk->sk_refcnt))
			found = sk;
		break;
	}
	rcu_read_unlock();
	return found;
}

} // namespace

/* Whether the caller's group lies in the namespace's ping group range. */
int ping_init_sock(struct sock *sk)
{
	struct net *net = sock_net(sk);
	kgid_t low, high;
	unsigned int seq;
	const struct cred *cred = current_cred();

	do {
		seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
		low = net->ipv4.ping_group_range[0];
		high = net->ipv4.ping_group_range[1];
	} while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));

	sock_set_flag(sk, SOCK_RCU_FREE);
	/* An IPv6 echo socket speaks ICMPv6 alone: it never takes IPv4-mapped peers. */
	if (sk->sk_family == AF_INET6)
		sk->sk_ipv6only = 1;
	if (__kgid_val(low) <= __kgid_val(cred->egid) && __kgid_val(cred->egid) <= __kgid_val(high))
		return 0;
	struct group_info *gi = cred->group_info;

	for (int i = 0; gi && i < gi->ngroups; i++) {
		gid_t g = __kgid_val(gi->gid[i]);

		if (__kgid_val(low) <= g && g <= __kgid_val(high))
			return 0;
	}
	return -EACCES;
}

EXPORT_SYMBOL(ping_init_sock);

int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(ping_queue_rcv_skb);

void ping_close(struct sock *sk, long)
{
	sk_common_release(sk);
}
EXPORT_SYMBOL(ping_close);

namespace {

/* The address an echo socket of sk's family may bind to: 0, or the error. */
int ping_check_bind_addr(struct sock *sk, struct inet_sock *isk, struct sockaddr *uaddr, int addr_len)
{
	struct net *net = sock_net(sk);

	if (sk->sk_family == AF_INET) {
		auto *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);

		if (addr_len < (int)sizeof(*addr))
			return -EINVAL;
		if (addr->sin_family != AF_INET &&
		    !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == INADDR_ANY))
			return -EAFNOSUPPORT;
		if (addr->sin_addr.s_addr != INADDR_ANY) {
			unsigned int type = inet_addr_type_table(net, addr->sin_addr.s_addr, RT_TABLE_LOCAL);

			/* No request comes from a broadcast or multicast address, whatever a non-local bind allows. */
			if (type == RTN_BROADCAST || type == RTN_MULTICAST)
				return -EADDRNOTAVAIL;
			if (type != RTN_LOCAL && !net->ipv4.sysctl_ip_nonlocal_bind && !isk->freebind &&
			    !isk->transparent)
				return -EADDRNOTAVAIL;
		}
		return 0;
	}
	auto *addr = reinterpret_cast<struct sockaddr_in6 *>(uaddr);

	if (addr_len < 24 /* the address form without a scope identifier */)
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	const int addr_type = ipv6_addr_type(&addr->sin6_addr);

	if (addr_type & (ADDR6T_MAPPED | ADDR6T_MULTICAST))
		return -EINVAL;
	if (addr_type == ADDR6T_ANY)
		return 0;
	/* A link-local address names its link: from the scope identifier, else the bound device. */
	if (addr_type & ADDR6T_LINKLOCAL) {
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
			sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
		if (!sk->sk_bound_dev_if)
			return -EINVAL;
	}
	rcu_read_lock();
	struct net_device *dev = sk->sk_bound_dev_if ? dev_get_by_index_rcu(net, sk->sk_bound_dev_if) : nullptr;

	if (sk->sk_bound_dev_if && !dev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	const bool ok = (pingv6_ops.ipv6_chk_addr && pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) ||
			READ_ONCE(net->ipv6.sysctl_ip_nonlocal_bind) || isk->freebind || isk->transparent;

	rcu_read_unlock();
	return ok ? 0 : -EADDRNOTAVAIL;
}

void ping_set_saddr(struct sock *sk, struct sockaddr *saddr)
{
	if (saddr->sa_family == AF_INET6) {
		auto *addr = reinterpret_cast<struct sockaddr_in6 *>(saddr);

		sk->sk_v6_rcv_saddr = inet6_sk(sk)->saddr = addr->sin6_addr;
	} else {
		struct inet_sock *isk = inet_sk(sk);

		isk->inet_rcv_saddr = isk->inet_saddr = reinterpret_cast<struct sockaddr_in *>(saddr)->sin_addr.s_addr;
	}
}

void ping_clear_saddr(struct sock *sk)
{
	struct inet_sock *isk = inet_sk(sk);

	isk->inet_rcv_saddr = isk->inet_saddr = 0;
	if (sk->sk_family == AF_INET6) {
		sk->sk_v6_rcv_saddr = {};
		inet6_sk(sk)->saddr = {};
	}
}

bool ping_saddr_bound(const struct sock *sk)
{
	return sk->sk_family == AF_INET6 ? !ipv6_addr_any(&sk->sk_v6_rcv_saddr) : inet_sk(sk)->inet_rcv_saddr != 0;
}

} // namespace

int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	unsigned short snum;
	int err;

	lock_sock(sk);
	/* A link-local address's scope binds the interface: a bind that fails keeps the one the socket had. */
	const int old_dif = sk->sk_bound_dev_if;

	err = ping_check_bind_addr(sk, isk, uaddr, addr_len);
	if (err)
		goto out;
	err = -EINVAL;
	if (isk->inet_num != 0)
		goto out;
	err = -EADDRINUSE;
	ping_set_saddr(sk, uaddr);
	/* The port sits at the same place in both address forms. */
	snum = __builtin_bswap16(reinterpret_cast<struct sockaddr_in *>(uaddr)->sin_port);
	if (ping_get_port(sk, snum) != 0) {
		ping_clear_saddr(sk);
		goto out;
	}
	if (ping_saddr_bound(sk))
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	isk->inet_sport = __builtin_bswap16(isk->inet_num);
	isk->inet_daddr = 0;
	isk->inet_dport = 0;
	if (sk->sk_family == AF_INET6)
		sk->sk_v6_daddr = {};
	sk_dst_reset(sk);
	err = 0;
out:
	if (err)
		sk->sk_bound_dev_if = old_dif;
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL_GPL(ping_bind);

/*
 * The checks both families make of an echo send: its length, its flags and
 * the header at the start of the user's data, read into user_icmph. The
 * data is left where it was: the header goes out with it.
 */
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
	const u8 *hdr = static_cast<const u8 *>(user_icmph);

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (len < icmph_len)
		return -EINVAL;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (copy_from_iter(user_icmph, icmph_len, &msg->msg_iter) != icmph_len)
		return -EFAULT;
	iov_iter_revert(&msg->msg_iter, icmph_len);
	/* Only echo requests with code 0 may be sent (type then code lead both headers). */
	if (hdr[0] != (family == AF_INET6 ? 128 : ICMP_ECHO) || hdr[1] != 0)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(ping_common_sendmsg);

int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	auto *pfh = static_cast<struct pingfakehdr *>(from);
	struct iov_iter *iter = &pfh->msg->msg_iter;

	if (offset == 0) {
		fraglen -= (int)sizeof(struct icmphdr);
		if (WARN_ON(fraglen < 0))
			return -EFAULT;
		if (csum_and_copy_from_iter(to + sizeof(struct icmphdr), (size_t)fraglen, &pfh->wcheck, iter) !=
		    (size_t)fraglen)
			return -EFAULT;
	} else {
		if (WARN_ON(offset < (int)sizeof(struct icmphdr)))
			return -EFAULT;
		if (csum_and_copy_from_iter(to, (size_t)fraglen, &pfh->wcheck, iter) != (size_t)fraglen)
			return -EFAULT;
	}
	/*
	 * IPv6 sums each buffer in place, the pseudo-header added when the
	 * datagram is pushed; a buffer filled by more than one call (page
	 * fragments after a transform's trailer room) adds each part at its
	 * position.
	 */
	if (pfh->family == AF_INET6) {
		skb->csum = csum_block_add_ext(skb->csum, pfh->wcheck, odd, fraglen);
		skb->ip_summed = CHECKSUM_NONE;
		pfh->wcheck = 0;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ping_getfrag);

namespace {

int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipcm_cookie ipc = {};
	IpCmsgOptions cmsg_opts;
	struct ip_options_data opt_copy;
	struct icmphdr user_icmph;
	struct flowi4 fl4;
	struct rtable *rt;
	struct sk_buff *skb;
	__be32 daddr, faddr, saddr;
	u8 tos;
	int err;

	err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;

	if (msg->msg_name) {
		auto *usin = static_cast<struct sockaddr_in *>(msg->msg_name);

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}
	sockcm_init(&ipc.sockc, sk);
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;
	ipc.tos = -1;
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		cmsg_opts.take(ipc.opt);
		if (err)
			return err;
	}
	/* Without options of its own the send carries a copy of the socket's. */
	if (!ipc.opt)
		ipc.opt = inet_sk_opt_copy(inet, &opt_copy);
	/* The stamps the socket or this send asked for. */
	__sock_tx_timestamp(ipc.sockc.tsflags, &ipc.tx_flags);
	saddr = ipc.addr;
	/* The options' last slot names the destination; a source route goes to its first hop. */
	ipc.addr = faddr = daddr;
	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr)
			return -EINVAL;
		faddr = ipc.opt->opt.faddr;
	}
	tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & IPTOS_TOS_MASK);
	/* Kept to directly connected destinations: the on-link bit. */
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->opt.is_strictroute))
		tos |= 1;
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}
	flowi4_init_output(&fl4, ipc.oif, ipc.sockc.mark, tos, RT_SCOPE_UNIVERSE, IPPROTO_ICMP,
			   inet_sk_flowi_flags(sk), faddr, saddr, 0, 0);
	rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		if (err == -ENETUNREACH)
			IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto out;
	if (msg->msg_flags & MSG_CONFIRM) {
		ipv4_confirm_neigh(rt, fl4.daddr);
		/* A probe of no length only confirms. */
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto out;
		}
	}
	{
		/*
		 * The header that goes out is the one checked above, with the
		 * socket's identifier: the user's copy is not read again, so a
		 * second thread cannot turn the request into another message.
		 */
		struct pingfakehdr pfh = {};

		pfh.icmph.type = user_icmph.type;
		pfh.icmph.code = user_icmph.code;
		pfh.icmph.checksum = 0;
		pfh.icmph.un.echo.id = inet->inet_sport;
		pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
		pfh.msg = msg;
		pfh.family = AF_INET;
		pfh.wcheck = 0;
		iov_iter_advance(&msg->msg_iter, sizeof(user_icmph));
		lock_sock(sk);
		err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, 0, &ipc, &rt, msg->msg_flags);
		if (err) {
			ip_flush_pending_frames(sk);
		} else if ((skb = skb_peek(&sk->sk_write_queue))) {
			/*
			 * The header goes into the first buffer before the datagram
			 * is built: the builder counts the ICMP type it finds there.
			 */
			pfh.wcheck = csum_partial(&pfh.icmph, (int)sizeof(pfh.icmph), pfh.wcheck);
			pfh.icmph.checksum = csum_fold(pfh.wcheck);
			memcpy(icmp_hdr(skb), &pfh.icmph, sizeof(pfh.icmph));
			skb->ip_summed = CHECKSUM_NONE;
			err = ip_push_pending_frames(sk, &fl4);
		}
		release_sock(sk);
	}
	if (!err)
		icmp_out_count(sock_net(sk), user_icmph.type);
out:
	if (rt)
		ip_rt_put(rt);
	return err < 0 ? err : (int)len;
}

} // namespace

int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	const int family = sk->sk_family;
	struct sk_buff *skb;
	size_t copied;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE) {
		if (family == AF_INET)
			return ip_recv_error(sk, msg, (int)len, addr_len);
		return pingv6_ops.ipv6_recv_error(sk, msg, (int)len, addr_len);
	}
	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;
	copied = skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (err)
		goto done;
	sock_recv_ts_and_drops(msg, sk, skb);
	if (family == AF_INET) {
		auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);

		if (sin) {
			sin->sin_family = AF_INET;
			sin->sin_port = 0;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			memset(sin->__pad, 0, sizeof(sin->__pad));
			*addr_len = sizeof(*sin);
		}
		if (isk->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	} else {
		auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
		struct ipv6_pinfo *np = inet6_sk(sk);

		if (sin6) {
			sin6->sin6_family = AF_INET6;
			sin6->sin6_port = 0;
			/* A socket that sends flow labels hears the sender's. */
			sin6->sin6_flowinfo = np->sndflow ? ip6_flowinfo(ipv6_hdr(skb)) : 0;
			sin6->sin6_addr = ipv6_hdr(skb)->saddr;
			/* A link-scope sender is named with the link it was heard on. */
			sin6->sin6_scope_id =
				__ipv6_addr_src_scope(__ipv6_addr_type(&sin6->sin6_addr)) <= IPV6_ADDR_SCOPE_LINKLOCAL
					? (u32)IP6CB(skb)->iif
					: 0;
			*addr_len = sizeof(*sin6);
		}
		if (np->rxopt.all)
			pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
		if (np->rxopt.all)
			pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
	}
	err = (int)copied;
done:
	skb_free_datagram(sk, skb);
	return err;
}
EXPORT_SYMBOL_GPL(ping_recvmsg);

namespace {

int ping_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);

	lock_sock(sk);
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
		inet->inet_rcv_saddr = inet->inet_saddr = 0;
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

} // namespace

struct proto ping_prot = {
	.close = ping_close,
	.connect = ip4_datagram_connect,
	.disconnect = ping_disconnect,
	.init = ping_init_sock,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.compat_setsockopt = compat_ip_setsockopt,
	.compat_getsockopt = compat_ip_getsockopt,
	.sendmsg = ping_v4_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.obj_size = sizeof(struct inet_sock),
	.name = "PING",
};
EXPORT_SYMBOL(ping_prot);

bool ping_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	/* Both echo headers keep the identifier at the same place. */
	struct icmphdr *icmph = icmp_hdr(skb);
	const bool v6 = ip_hdr(skb)->version == 6;
	struct sock *sk;

	if (v6)
		sk = ping_lookup_v6(net, __builtin_bswap16(icmph->un.echo.id), &ipv6_hdr(skb)->daddr, IP6CB(skb)->iif);
	else
		sk = ping_lookup(net, __builtin_bswap16(icmph->un.echo.id), ip_hdr(skb)->daddr, skb->dev->ifindex);
	if (sk) {
		struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

		if (skb2) {
			/* The reader gets the ICMP header with the payload. */
			skb_push(skb2, (unsigned int)(skb2->data - (u8 *)icmp_hdr(skb2)));
			skb_dst_force(skb2);
			if (!v6)
				ipv4_pktinfo_prepare(sk, skb2);
			ping_queue_rcv_skb(sk, skb2);
		}
		sock_put(sk);
		return true;
	}
	return false;
}

namespace {

/* An ICMPv6 error about an echo request of an IPv6 echo socket (the quoted header at skb's data). */
void ping_err_v6(struct sk_buff *skb, int offset, u32 info)
{
	const struct ipv6hdr *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	auto *icmph = reinterpret_cast<struct icmphdr *>(skb->data + offset);
	const u8 *outer = skb_transport_header(skb);
	struct sock *sk;
	int err;

	if (icmph->type != 128 /* echo request */)
		return;
	/* A socket kept to one interface hears of errors that come in there, as it hears replies. */
	sk = ping_lookup_v6(dev_net(skb->dev), __builtin_bswap16(icmph->un.echo.id), &hdr->saddr, IP6CB(skb)->iif);
	if (!sk)
		return;
	const bool harderr = pingv6_ops.icmpv6_err_convert(outer[0], outer[1], &err);

	if (inet6_sk(sk)->recverr)
		pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8 *>(icmph));
	if (inet6_sk(sk)->recverr || (harderr && sk->sk_state == TCP_ESTABLISHED)) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
	sock_put(sk);
}

} // namespace

void ping_err(struct sk_buff *skb, int offset, u32 info)
{
	if (ip_hdr(skb)->version == 6) {
		ping_err_v6(skb, offset, info);
		return;
	}
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	auto *icmph = reinterpret_cast<struct icmphdr *>(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	struct inet_sock *inet;
	struct sock *sk;
	bool harderr = false;
	int err;

	if (icmph->type != ICMP_ECHO)
		return;
	sk = ping_lookup(net, __builtin_bswap16(icmph->un.echo.id), iph->saddr, skb->dev->ifindex);
	if (!sk)
		return;
	inet = inet_sk(sk);
	err = EHOSTUNREACH;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		break;
	case ICMP_SOURCE_QUENCH:
		err = EREMOTEIO;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			/* A socket that lets its requests be fragmented has nothing to be told. */
			if (inet->pmtudisc == IP_PMTUDISC_DONT)
				goto out;
			err = EMSGSIZE;
			harderr = true;
		} else if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_;
		}
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		err = EREMOTEIO;
		break;
	}
	if (!inet->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8 *>(icmph));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

/* ---- /proc/net/icmp ---- */

namespace {

struct ping_iter_state {
	struct net *net; /* the seq_net_private part */
	int bucket;
	sa_family_t family;
};

struct ping_iter_state *ping_iter(struct seq_file *seq)
{
	return static_cast<struct ping_iter_state *>(seq->private_);
}

struct sock *ping_first_from(struct seq_file *seq, struct sock *sk)
{
	struct ping_iter_state *state = ping_iter(seq);
	struct net *net = seq_file_net(seq);

	for (;;) {
		while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != state->family))
			sk = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&sk->sk_node)), struct sock, sk_node);
		if (sk || ++state->bucket >= (int)PING_HTABLE_SIZE)
			return sk;
		sk = hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(&ping_table.hash[state->bucket])),
				      struct sock, sk_node);
	}
}

struct sock *ping_get_first(struct seq_file *seq)
{
	ping_iter(seq)->bucket = 0;
	return ping_first_from(seq, hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(&ping_table.hash[0])),
						     struct sock, sk_node));
}

} // namespace

void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family)
{
	ping_iter(seq)->family = family;
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	struct sock *sk = ping_get_first(seq);

	for (loff_t i = 1; sk && i < *pos; i++)
		sk = ping_first_from(seq, hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&sk->sk_node)),
							   struct sock, sk_node));
	return sk;
}
EXPORT_SYMBOL_GPL(ping_seq_start);

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return ping_get_first(seq);
	auto *sk = static_cast<struct sock *>(v);

	return ping_first_from(seq, hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&sk->sk_node)), struct sock,
						     sk_node));
}
EXPORT_SYMBOL_GPL(ping_seq_next);

void ping_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(ping_seq_stop);

int ping_seq_bucket(struct seq_file *seq)
{
	return ping_iter(seq)->bucket;
}
EXPORT_SYMBOL_GPL(ping_seq_bucket);

int ping_seq_open(struct inode *inode, struct file *file)
{
	const auto *afinfo = static_cast<const struct ping_seq_afinfo *>(PDE_DATA(inode));
	int err = seq_open_net(inode, file, afinfo->seq_ops, sizeof(struct ping_iter_state));

	if (err < 0)
		return err;
	ping_iter(static_cast<struct seq_file *>(file->private_data))->family = afinfo->family;
	return 0;
}
EXPORT_SYMBOL_GPL(ping_seq_open);

const struct file_operations ping_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ping_seq_open,
	.release = seq_release_net,
};
EXPORT_SYMBOL_GPL(ping_seq_fops);

namespace {

void *ping_v4_seq_start(struct seq_file *seq, loff_t *pos)
{
	return ping_seq_start(seq, pos, AF_INET);
}

/* The rows of /proc/net/udp: the bound address with the identifier. */
int ping_v4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops");
	} else {
		auto *sp = static_cast<struct sock *>(v);
		const struct inet_sock *inet = inet_sk(sp);

		seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
			   ping_iter(seq)->bucket, inet->inet_rcv_saddr, __builtin_bswap16(inet->inet_sport),
			   inet->inet_daddr, __builtin_bswap16(inet->inet_dport), sp->sk_state, sk_wmem_alloc_get(sp),
			   atomic_read(&sp->sk_rmem_alloc), 0, 0UL, 0,
			   from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
			   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
	}
	seq_pad(seq, '\n');
	return 0;
}

constinit const struct seq_operations ping_v4_seq_ops = {
	.start = ping_v4_seq_start,
	.stop = ping_seq_stop,
	.next = ping_seq_next,
	.show = ping_v4_seq_show,
};

constinit struct ping_seq_afinfo ping_v4_seq_afinfo = {
	.name = "icmp",
	.family = AF_INET,
	.seq_fops = &ping_seq_fops,
	.seq_ops = &ping_v4_seq_ops,
};

int ping_v4_proc_init_net(struct net *net)
{
	return ping_proc_register(net, &ping_v4_seq_afinfo);
}

void ping_v4_proc_exit_net(struct net *net)
{
	ping_proc_unregister(net, &ping_v4_seq_afinfo);
}

constinit struct pernet_operations ping_v4_net_ops = {
	.init = ping_v4_proc_init_net,
	.exit = ping_v4_proc_exit_net,
};

} // namespace

int ping_proc_register(struct net *net, struct ping_seq_afinfo *afinfo)
{
	return proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(ping_proc_register);

void ping_proc_unregister(struct net *net, struct ping_seq_afinfo *afinfo)
{
	remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL_GPL(ping_proc_unregister);

int ping_proc_init(void)
{
	return register_pernet_subsys(&ping_v4_net_ops);
}

void ping_proc_exit(void)
{
	unregister_pernet_subsys(&ping_v4_net_ops);
}

void ping_init(void)
{
	spin_lock_init(&ping_table.lock);
	for (auto &h : ping_table.hash)
		INIT_HLIST_HEAD(&h);
	if (ping_proc_init())
		pr_err("IPv4: cannot create /proc/net/icmp\n");
}
