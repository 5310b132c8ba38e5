/*
 * ICMPv6 echo sockets: datagram sockets of protocol ICMPv6 that send echo
 * requests and receive their replies without raw-socket rights. The echo
 * identifier is the socket's port, from the identifier table IPv4 echo
 * sockets use; who may open one is the namespace's ping group range.
 * Binding, receiving, errors and the listing's walk are the shared echo
 * core's (net/ipv4/ping.cpp); here are the IPv6 send, the operations
 * table, /proc/net/icmp6 and the table of IPv6 calls the core uses.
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
#include <varno/sock_opts.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/checksum.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/export.h>
#include <uapi/varno/icmpv6.h>
#include <net/udp.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>

namespace {

/* Whether a destination names its link: link-local, or a group of link or interface scope. */
bool ping_v6_needs_scope(const struct in6_addr *daddr)
{
	const int type = ipv6_addr_type(daddr);

	if (type & ADDR6T_LINKLOCAL)
		return true;
	if (type & ADDR6T_MULTICAST) {
		const u8 scope = daddr->s6_addr[1] & 0x0f;

		return scope == 0x1 || scope == 0x2;
	}
	return false;
}

} // namespace

int ping_v6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct icmp6hdr user_icmph;
	struct in6_addr daddr;
	int oif = 0;
	int err;

	pr_debug("ping_v6_sendmsg(sk=%p,sk->num=%u)\n", sk, inet->inet_num);
	/*
	 * The header is copied once, bounded by its own size (the length was
	 * checked to hold it first), and that copy is what goes out: the
	 * user's memory is not read for it again.
	 */
	err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;
	if (msg->msg_name) {
		auto *u = static_cast<struct sockaddr_in6 *>(msg->msg_name);

		if (msg->msg_namelen < 28 /* with the scope identifier */)
			return -EINVAL;
		if (u->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		daddr = u->sin6_addr;
		if (ping_v6_needs_scope(&daddr))
			oif = (int)u->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->sk_v6_daddr;
	}
	if (!oif)
		oif = sk->sk_bound_dev_if;
	if (!oif)
		oif = np->sticky_pktinfo.ipi6_ifindex;
	if (!oif)
		oif = ipv6_addr_is_multicast(&daddr) ? np->mcast_oif : np->ucast_oif;
	if ((ping_v6_needs_scope(&daddr) && !oif) || ipv6_addr_v4mapped(&daddr) ||
	    (oif && sk->sk_bound_dev_if && oif != sk->sk_bound_dev_if))
		return -EINVAL;

	struct flowi6 fl6 = {};

	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.saddr = np->saddr;
	fl6.daddr = daddr;
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_icmp_type = user_icmph.icmp6_type;
	fl6.fl6_icmp_code = user_icmph.icmp6_code;
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));
	fl6.flowlabel = __builtin_bswap32((u32)np->tclass << 20);

	struct dst_entry *dst = ip6_sk_dst_lookup_flow(sk, &fl6, &daddr);

	if (IS_ERR(dst))
		return (int)PTR_ERR(dst);
	struct ipcm6_cookie ipc6;

	ipcm6_init(&ipc6);
	struct sockcm_cookie sockc;

	sockcm_init(&sockc, sk);
	ipc6.hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
	if (ipc6.hlimit < 0)
		ipc6.hlimit = (s16)ip6_dst_hoplimit(dst);
	ipc6.tclass = (s16)np->tclass;
	ipc6.dontfrag = (s8)np->dontfrag;

	struct pingfakehdr pfh = {};

	pfh.icmph.type = user_icmph.icmp6_type;
	pfh.icmph.code = user_icmph.icmp6_code;
	pfh.icmph.checksum = 0;
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.icmp6_sequence;
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET6;

	/* The data follows the header in the message: the copier starts past it. */
	iov_iter_advance(&msg->msg_iter, sizeof(user_icmph));
	lock_sock(sk);
	err = ip6_append_data(sk, ping_getfrag, &pfh, (int)len, 0, &ipc6, &fl6, dst, MSG_DONTWAIT, &sockc);
	if (err) {
		ICMP6_INC_STATS(net, ip6_dst_idev(dst), ICMP6_MIB_OUTERRORS);
		ip6_flush_pending_frames(sk);
	} else {
		err = icmpv6_push_pending_frames(sk, &fl6, reinterpret_cast<struct icmp6hdr *>(&pfh.icmph), (int)len);
	}
	release_sock(sk);
	dst_release(dst);
	return err ? err : (int)len;
}
EXPORT_SYMBOL_GPL(ping_v6_sendmsg);

namespace {

/* The socket's IPv6 state goes with it, as with the other IPv6 datagram sockets. */
void pingv6_destroy(struct sock *sk)
{
	inet6_destroy_sock(sk);
}

} // namespace

struct proto pingv6_prot = {
	.close = ping_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = __udp_disconnect,
	.init = ping_init_sock,
	.destroy = pingv6_destroy,
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.sendmsg = ping_v6_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.obj_size = sizeof(struct raw6_sock),
	.name = "PINGv6",
};
EXPORT_SYMBOL(pingv6_prot);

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

namespace {

/* What the shared echo core finds once IPv6 is withdrawn. */
int dummy_ipv6_recv_error(struct sock *, struct msghdr *, int, int *)
{
	return -EAFNOSUPPORT;
}

void dummy_ip6_datagram_recv_ctl(struct sock *, struct msghdr *, struct sk_buff *)
{
}

int dummy_icmpv6_err_convert(u8, u8, int *)
{
	return -EAFNOSUPPORT;
}

void dummy_ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *)
{
}

int dummy_ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int)
{
	return 0;
}

} // namespace

/* The listing, then the table the shared core reaches IPv6 by, then the socket type: no echo socket before all. */
int pingv6_init(void)
{
	const int ret = register_pernet_subsys(&ping_v6_net_ops);

	if (ret)
		return ret;
	pingv6_ops.ipv6_recv_error = ipv6_recv_error;
	pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
	pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
	pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
	pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
	pingv6_ops.ipv6_chk_addr = ipv6_chk_addr;
	inet6_register_protosw(&pingv6_protosw);
	return 0;
}

void pingv6_exit(void)
{
	pingv6_ops.ipv6_recv_error = dummy_ipv6_recv_error;
	pingv6_ops.ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl;
	pingv6_ops.ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl;
	pingv6_ops.icmpv6_err_convert = dummy_icmpv6_err_convert;
	pingv6_ops.ipv6_icmp_error = dummy_ipv6_icmp_error;
	pingv6_ops.ipv6_chk_addr = dummy_ipv6_chk_addr;
	unregister_pernet_subsys(&ping_v6_net_ops);
	inet6_unregister_protosw(&pingv6_protosw);
}
