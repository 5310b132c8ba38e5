/*
 * ICMPv6 echo sockets: datagram sockets of protocol ICMPv6 that send echo
 * requests and receive their replies without raw-socket rights. The echo
 * identifier is the socket's port, from the identifier table IPv4 echo
 * sockets use; who may open one is the namespace's ping group range.
 */
#include <varno/ipv6.h>
#include <net/ping.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <varno/datagram.h>
#include <varno/sock.h>
#include <varno/scm.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/checksum.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/export.h>
#include <uapi/varno/icmpv6.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>

namespace {

int pingv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	auto *addr = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	int addr_type, err;
	unsigned short snum;

	if (addr_len < 24)
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	addr_type = ipv6_addr_type(&addr->sin6_addr);
	if (addr_type & (ADDR6T_MAPPED | ADDR6T_MULTICAST))
		return -EINVAL;
	lock_sock(sk);
	if (addr_type != ADDR6T_ANY) {
		struct net_device *dev = nullptr;

		if (addr_type & ADDR6T_LINKLOCAL) {
			if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
				sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
			if (!sk->sk_bound_dev_if) {
				err = -EINVAL;
				goto out;
			}
		}
		rcu_read_lock();
		if (sk->sk_bound_dev_if)
			dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
		bool ok = (!sk->sk_bound_dev_if || dev) &&
			  (ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0) || isk->freebind || isk->transparent);
		rcu_read_unlock();
		if (!ok) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
	}
	err = -EINVAL;
	if (isk->inet_num != 0)
		goto out;
	err = -EADDRINUSE;
	sk->sk_v6_rcv_saddr = addr->sin6_addr;
	inet6_sk(sk)->saddr = addr->sin6_addr;
	snum = __builtin_bswap16(addr->sin6_port);
	if (ping_get_port(sk, snum) != 0) {
		sk->sk_v6_rcv_saddr = {};
		inet6_sk(sk)->saddr = {};
		goto out;
	}
	if (addr_type != ADDR6T_ANY)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	isk->inet_sport = __builtin_bswap16(isk->inet_num);
	isk->inet_dport = 0;
	sk->sk_v6_daddr = {};
	sk_dst_reset(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}

int ping_v6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	auto *u = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	struct flowi6 fl6 = {};
	struct icmp6hdr user_icmph;
	struct in6_addr daddr;
	struct dst_entry *dst;
	int hlimit = -1, tclass = -1;
	int err;

	if (len > 0xFFFF || len < sizeof(struct icmp6hdr))
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (u) {
		if (msg->msg_namelen < 24)
			return -EINVAL;
		if (u->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		daddr = u->sin6_addr;
		if (msg->msg_namelen >= (int)sizeof(*u) && u->sin6_scope_id)
			fl6.flowi6_oif = (int)u->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->sk_v6_daddr;
	}
	if (ipv6_addr_v4mapped(&daddr))
		return -EINVAL;
	/* Only echo requests: the header is the sender's but for the identifier. */
	if (copy_from_iter(&user_icmph, sizeof(user_icmph), &msg->msg_iter) != sizeof(user_icmph))
		return -EFAULT;
	iov_iter_revert(&msg->msg_iter, sizeof(user_icmph));
	if (user_icmph.icmp6_type != ICMPV6_ECHO_REQUEST || user_icmph.icmp6_code != 0)
		return -EINVAL;
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.saddr = np->saddr;
	if (msg->msg_controllen) {
		err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &hlimit, &tclass);
		if (err)
			return err;
	}
	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;
	if (!fl6.flowi6_oif && !ipv6_addr_loopback(&daddr) &&
	    __ipv6_addr_src_scope(__ipv6_addr_type(&daddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
		return -EINVAL;
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.daddr = daddr;
	fl6.fl6_icmp_type = ICMPV6_ECHO_REQUEST;
	struct ipv6_txoptions *opt = txopt_get(np);
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(&fl6, opt, &final);

	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		txopt_put(opt);
		return (int)PTR_ERR(dst);
	}
	if (hlimit < 0)
		hlimit = ipv6_addr_is_multicast(&daddr) ? (np->mcast_hops < 0 ? 1 : np->mcast_hops) : np->hop_limit;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	if (tclass < 0)
		tclass = np->tclass;

	struct ipcm6_cookie ipc6;

	ipcm6_init(&ipc6);
	ipc6.hlimit = (s16)hlimit;
	ipc6.tclass = (s16)tclass;
	ipc6.opt = opt;
	struct sk_buff *skb =
		ip6_make_skb(sk, ip_generic_getfrag, msg, (int)len, 0, &ipc6, &fl6, dst, msg->msg_flags, &err);

	dst_release(dst);
	txopt_put(opt);
	if (!skb)
		return err;
	auto *ih = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));

	ih->icmp6_identifier = inet->inet_sport;
	ih->icmp6_cksum = 0;
	ih->icmp6_cksum =
		csum_ipv6_magic(&fl6.saddr, &fl6.daddr, (u32)len, IPPROTO_ICMPV6, csum_partial(ih, (int)len, 0));
	icmp6_out_count(sock_net(sk), ICMPV6_ECHO_REQUEST, nullptr);
	err = ip6_send_skb(skb);
	return err ? err : (int)len;
}

int pingv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	struct sk_buff *skb;
	unsigned int copied;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error(sk, msg, (int)len, addr_len);
	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;
	copied = skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = (unsigned int)len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (err)
		goto done;
	__sock_recv_ts_and_drops(msg, sk, skb);
	if (sin6)
		ip6_datagram_recv_name(sin6, skb, 0, addr_len);
	if (inet6_sk(sk)->rxopt.all)
		ip6_datagram_recv_ctl(sk, msg, skb);
	err = (int)copied;
done:
	skb_free_datagram(sk, skb);
	return err;
}

int pingv6_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);

	lock_sock(sk);
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk->sk_v6_daddr = {};
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		sk->sk_v6_rcv_saddr = {};
		inet6_sk(sk)->saddr = {};
	}
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

void pingv6_close(struct sock *sk, long)
{
	sk_common_release(sk);
}

} // namespace

struct proto pingv6_prot = {
	.close = pingv6_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = pingv6_disconnect,
	.init = ping_init_sock,
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.compat_setsockopt = compat_ipv6_setsockopt,
	.compat_getsockopt = compat_ipv6_getsockopt,
	.sendmsg = ping_v6_sendmsg,
	.recvmsg = pingv6_recvmsg,
	.bind = pingv6_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.obj_size = sizeof(struct inet6_plain_sock),
	.name = "PINGv6",
};
EXPORT_SYMBOL(pingv6_prot);

bool pingv6_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	auto *ih = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
	struct sock *sk = ping_lookup_v6(net, __builtin_bswap16(ih->icmp6_identifier), &ipv6_hdr(skb)->daddr,
					 IP6CB(skb)->iif);

	if (!sk)
		return false;
	struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

	if (skb2) {
		skb_dst_force(skb2);
		ping_queue_rcv_skb(sk, skb2);
	}
	sock_put(sk);
	return true;
}
EXPORT_SYMBOL(pingv6_rcv);

void pingv6_err(struct sk_buff *skb, u8 type, u8 code, int offset, __be32 info)
{
	const struct ipv6hdr *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	auto *ih = reinterpret_cast<struct icmp6hdr *>(skb->data + offset);
	struct sock *sk;
	int err;

	if (ih->icmp6_type != ICMPV6_ECHO_REQUEST)
		return;
	sk = ping_lookup_v6(dev_net(skb->dev), __builtin_bswap16(ih->icmp6_identifier), &hdr->saddr, 0);
	if (!sk)
		return;
	bool harderr = icmpv6_err_convert(type, code, &err);

	if (inet6_sk(sk)->recverr)
		ipv6_icmp_error(sk, skb, err, 0, __builtin_bswap32(info), reinterpret_cast<u8 *>(ih));
	if (inet6_sk(sk)->recverr || (harderr && sk->sk_state == TCP_ESTABLISHED)) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
	sock_put(sk);
}
EXPORT_SYMBOL(pingv6_err);

/* ---- /proc/net/icmp6 ---- */

namespace {

void *ping_v6_seq_start(struct seq_file *seq, loff_t *pos)
{
	return ping_seq_start(seq, pos, AF_INET6);
}

/* The rows of /proc/net/udp6: the bound address with the identifier. */
int ping_v6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
			      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
	} else {
		auto *sp = static_cast<struct sock *>(v);
		const struct inet_sock *inet = inet_sk(sp);

		ip6_dgram_sock_seq_show(seq, sp, __builtin_bswap16(inet->inet_sport), __builtin_bswap16(inet->inet_dport),
					ping_seq_bucket(seq));
	}
	return 0;
}

constinit const struct seq_operations ping_v6_seq_ops = {
	.start = ping_v6_seq_start,
	.stop = ping_seq_stop,
	.next = ping_seq_next,
	.show = ping_v6_seq_show,
};

constinit struct ping_seq_afinfo ping_v6_seq_afinfo = {
	.name = "icmp6",
	.family = AF_INET6,
	.seq_fops = &ping_seq_fops,
	.seq_ops = &ping_v6_seq_ops,
};

int ping_v6_proc_init_net(struct net *net)
{
	return ping_proc_register(net, &ping_v6_seq_afinfo);
}

void ping_v6_proc_exit_net(struct net *net)
{
	ping_proc_unregister(net, &ping_v6_seq_afinfo);
}

constinit struct pernet_operations ping_v6_net_ops = {
	.init = ping_v6_proc_init_net,
	.exit = ping_v6_proc_exit_net,
};

} // namespace

namespace {

constinit struct inet_protosw pingv6_protosw = {
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_ICMPV6,
	.prot = &pingv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

} // namespace

/* The listing first, then the socket type: no echo socket exists before both. */
int pingv6_init(void)
{
	const int ret = register_pernet_subsys(&ping_v6_net_ops);

	if (ret)
		return ret;
	inet6_register_protosw(&pingv6_protosw);
	return 0;
}

void pingv6_exit(void)
{
	unregister_pernet_subsys(&ping_v6_net_ops);
	inet6_unregister_protosw(&pingv6_protosw);
}
