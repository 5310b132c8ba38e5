/*
 * The AF_INET socket family: creation through the socket switch, and the
 * family's socket calls (bind, connect, getname, send, receive, ioctl,
 * release), which check their arguments and hand over to the transport
 * protocol. Start-up of the IPv4 stack lives here too.
 */
#include <net/ip.h>
#include <varno/ipv6.h>
#include <net/ipmr.h>
#include <net/protocol.h>
#include <net/route.h>
#include <varno/igmp.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/udp.h>
#include <net/ip_tunnels.h>
#include <net/icmp.h>
#include <net/raw.h>
#include <net/ping.h>
#include <net/arp.h>
#include <varno/tcp.h>
#include <varno/inetdevice.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/datagram.h>
#include <varno/capability.h>
#include <varno/kmod.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <uapi/varno/sockios.h>
#include <uapi/varno/ioctls.h>
#include <varno/random.h>
#include <varno/user_namespace.h>
#include <varno/security.h>
#include <varno/fs.h>

/*
 * Both families keep a socket switch of the same shape and resolve a
 * socket(2) request against it the same way, asking for the protocol's
 * module twice before giving up; only the switch and the family differ.
 */
int inet_protosw_lookup(struct net *net, struct socket *sock, struct list_head *sw, int family, int *protocolp,
			int kern, struct proto **prot, unsigned char *flags)
{
	struct inet_protosw *answer;
	int protocol = *protocolp;
	int try_loading_module = 0;
	int err;

	if (protocol < 0 || protocol >= IPPROTO_MAX)
		return -EINVAL;
	if (sock->type < 0 || sock->type >= SOCK_MAX)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;

lookup_protocol:
	err = -ESOCKTNOSUPPORT;
	rcu_read_lock();
	list_for_each_entry_rcu(answer, &sw[sock->type], list) {
		err = 0;
		if (protocol == answer->protocol) {
			if (protocol != IPPROTO_IP)
				break;
		} else {
			if (IPPROTO_IP == protocol) {
				protocol = answer->protocol;
				break;
			}
			if (IPPROTO_IP == answer->protocol)
				break;
		}
		err = -EPROTONOSUPPORT;
	}
	if (unlikely(err)) {
		rcu_read_unlock();
		if (try_loading_module < 2) {
			if (++try_loading_module == 1)
				request_module("net-pf-%d-proto-%d-type-%d", family, protocol, sock->type);
			else
				request_module("net-pf-%d-proto-%d", family, protocol);
			goto lookup_protocol;
		}
		return err;
	}
	*protocolp = protocol;
	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
		rcu_read_unlock();
		return -EPERM;
	}
	sock->ops = answer->ops;
	*prot = answer->prot;
	*flags = answer->flags;
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(inet_protosw_lookup);

namespace {

/* The socket switch: one list per socket type, read under RCU. */

constinit struct list_head inetsw[SOCK_MAX];
constinit DEFINE_SPINLOCK(inetsw_lock);

int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct sock *sk;
	struct inet_sock *inet;
	struct proto *answer_prot;
	unsigned char answer_flags;
	int err;

	err = inet_protosw_lookup(net, sock, inetsw, PF_INET, &protocol, kern, &answer_prot, &answer_flags);
	if (err)
		return err;

	err = -ENOBUFS;
	sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer_prot, kern);
	if (!sk)
		return err;
	err = 0;
	if (INET_PROTOSW_REUSE & answer_flags)
		sk->sk_reuse = 1; /* may reuse */
	inet = inet_sk(sk);
	inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;
	inet->nodefrag = 0;
	if (SOCK_RAW == sock->type) {
		inet->inet_num = (u16)protocol;
		if (IPPROTO_RAW == protocol)
			inet->hdrincl = 1;
	}
	inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	inet->inet_id = 0;

	sock_init_data(sock, sk);
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_protocol = (unsigned int)protocol & 0xff;
	sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_all = 1;
	inet->mc_index = 0;
	inet->rcv_tos = 0;

	if (inet->inet_num) {
		inet->inet_sport = __builtin_bswap16(inet->inet_num);
		err = sk->sk_prot->hash(sk);
		if (err) {
			sk_common_release(sk);
			goto out;
		}
	}
	if (sk->sk_prot->init) {
		err = sk->sk_prot->init(sk);
		if (err)
			sk_common_release(sk);
	}
out:
	return err;
}

constinit const struct net_proto_family inet_family_ops = {
	.family = PF_INET,
	.create = inet_create,
};

int inet_autobind(struct sock *sk)
{
	struct inet_sock *inet;

	lock_sock(sk);
	inet = inet_sk(sk);
	if (!inet->inet_num) {
		if (sk->sk_prot->get_port(sk, 0)) {
			release_sock(sk);
			return -EAGAIN;
		}
		inet->inet_sport = __builtin_bswap16(inet->inet_num);
	}
	release_sock(sk);
	return 0;
}

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	unsigned short snum;
	unsigned int chk_addr_ret;
	int err;

	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (addr->sin_family != AF_INET) {
		if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != INADDR_ANY)
			return -EAFNOSUPPORT;
	}
	/* A socket bound to a device of a layer-3 domain owns the addresses of that domain's table. */
	const u32 tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if) ?: RT_TABLE_LOCAL;

	chk_addr_ret = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
	if (!net->ipv4.sysctl_ip_nonlocal_bind && !inet->freebind && !inet->transparent &&
	    addr->sin_addr.s_addr != INADDR_ANY &&
	    chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	snum = __builtin_bswap16(addr->sin_port);
	if (snum && snum < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	lock_sock(sk);
	err = -EINVAL;
	if (sk->sk_state != TCP_CLOSE || inet->inet_num)
		goto out_release_sock;
	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0; /* the device's address is used when sending */
	if (snum || !inet->bind_address_no_port) {
		if (sk->sk_prot->get_port(sk, snum)) {
			inet->inet_saddr = inet->inet_rcv_saddr = 0;
			err = -EADDRINUSE;
			goto out_release_sock;
		}
	}
	if (inet->inet_rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->inet_sport = __builtin_bswap16(inet->inet_num);
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk_dst_reset(sk);
	err = 0;
out_release_sock:
	release_sock(sk);
	return err;
}

} // namespace

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;

	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->sk_prot->disconnect(sk, flags);
	if (!inet_sk(sk)->inet_num && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL(inet_dgram_connect);

namespace {

/* Sleep until the handshake ends, the time runs out or a signal comes; the time left. */
long inet_wait_for_connect(struct sock *sk, long timeo, int writebias)
{
	DEFINE_WAIT(wait);

	prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	sk->sk_write_pending += writebias;
	while ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		release_sock(sk);
		timeo = schedule_timeout(timeo);
		lock_sock(sk);
		if (signal_pending(current) || !timeo)
			break;
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	}
	finish_wait(sk_sleep(sk), &wait);
	sk->sk_write_pending -= writebias;
	return timeo;
}

} // namespace

int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	long timeo;
	int err;

	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC) {
		err = sk->sk_prot->disconnect(sk, flags);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		return err;
	}
	switch (sock->state) {
	default:
		return -EINVAL;
	case SS_CONNECTED:
		return -EISCONN;
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		if (sk->sk_state != TCP_CLOSE)
			return -EISCONN;
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			return err;
		sock->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	}
	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		/* A writer waits for the SYN of its Fast Open data. */
		int writebias = (sk->sk_protocol == IPPROTO_TCP && tcp_sk(sk)->fastopen_req &&
				 tcp_sk(sk)->fastopen_req->data) ? 1 : 0;

		/* Non-blocking: EINPROGRESS (or EALREADY); the result comes with poll and SO_ERROR. */
		if (!timeo || !inet_wait_for_connect(sk, timeo, writebias))
			return err;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			return err;
	}
	/* Closed meanwhile: a reset, a time-out or an ICMP error; the socket error tells which. */
	if (sk->sk_state == TCP_CLOSE)
		goto sock_error;
	sock->state = SS_CONNECTED;
	return 0;
sock_error:
	err = sock_error(sk) ? : -ECONNABORTED;
	sock->state = SS_UNCONNECTED;
	if (sk->sk_prot->disconnect(sk, flags))
		sock->state = SS_DISCONNECTING;
	return err;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	int err;

	lock_sock(sock->sk);
	err = __inet_stream_connect(sock, uaddr, addr_len, flags);
	release_sock(sock->sk);
	return err;
}

int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	int old_state, err;

	lock_sock(sk);
	err = -EINVAL;
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		goto out;
	old_state = sk->sk_state;
	if (!((1 << old_state) & (TCPF_CLOSE | TCPF_LISTEN)))
		goto out;
	/* Listening already: only the backlog changes. */
	if (old_state != TCP_LISTEN) {
		/* Fast Open for every listener, when the setting says so. */
		if ((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT1) &&
		    !inet_csk(sk)->icsk_accept_queue.fastopenq.max_qlen) {
			int somaxconn = sock_net(sk)->core.sysctl_somaxconn;

			inet_csk(sk)->icsk_accept_queue.fastopenq.max_qlen =
				(unsigned int)backlog < (unsigned int)somaxconn ? backlog : somaxconn;
			tcp_fastopen_init_key_once(true);
		}
		err = inet_csk_listen_start(sk, backlog);
		if (err)
			goto out;
	}
	sk->sk_max_ack_backlog = (u32)backlog;
	err = 0;
out:
	release_sock(sk);
	return err;
}

int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);

	if (!sk2)
		return err;
	lock_sock(sk2);
	sock_rps_record_flow(sk2);
	WARN_ON(!((1 << sk2->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_CLOSE_WAIT | TCPF_CLOSE)));
	/* The listener's transmit-queue mapping came with the clone: the new socket picks its own. */
	local_bh_disable();
	write_lock(&sk2->sk_callback_lock);
	sk2->sk_wq = newsock->wq;
	sk2->sk_socket = newsock;
	newsock->sk = sk2;
	sk2->sk_tx_queue_mapping = -1;
	security_sock_graft(sk2, newsock);
	write_unlock(&sk2->sk_callback_lock);
	local_bh_enable();
	newsock->state = SS_CONNECTED;
	release_sock(sk2);
	return 0;
}

int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	if (sk->sk_family == AF_INET)
		return ip_recv_error(sk, msg, len, addr_len);
	if (sk->sk_family == AF_INET6)
		return ipv6_recv_error(sk, msg, len, addr_len);
	return -EINVAL;
}
EXPORT_SYMBOL(inet_recv_error);

namespace {

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(uaddr);

	sin->sin_family = AF_INET;
	if (peer) {
		if (!inet->inet_dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << 2 /* SYN_SENT */))) &&
					  peer == 1))
			return -ENOTCONN;
		sin->sin_port = inet->inet_dport;
		sin->sin_addr.s_addr = inet->inet_daddr;
	} else {
		__be32 addr = inet->inet_rcv_saddr;

		if (!addr)
			addr = inet->inet_saddr;
		sin->sin_port = inet->inet_sport;
		sin->sin_addr.s_addr = addr;
	}
	memset(sin->__pad, 0, sizeof(sin->__pad));
	*uaddr_len = sizeof(*sin);
	return 0;
}

int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	/* Receive flow steering: the flow's packets go to where it is used. */
	sock_rps_record_flow(sk);
	if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
		return -EAGAIN;
	/* TCP's send called directly, other protocols' through their pointer. */
	return call_known<tcp_sendmsg>(sk->sk_prot->sendmsg, sk, msg, size);
}

} // namespace

/* A page sent by reference, through the protocol's own page sender when it has one. */
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;

	sock_rps_record_flow(sk);
	if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
		return -EAGAIN;
	if (sk->sk_prot->sendpage)
		return sk->sk_prot->sendpage(sk, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(inet_sendpage);

namespace {

int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	int err;

	sock_rps_record_flow(sk);
	/* TCP's receive called directly, other protocols' through their pointer. */
	err = call_known<tcp_recvmsg>(sk->sk_prot->recvmsg, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT,
				     &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

} // namespace

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;

	/* Checked before the step: the caller's value may be any int, INT_MAX included. */
	if (how < SHUT_RD || how > SHUT_RDWR)
		return -EINVAL;
	how++; /* 0..2 become the bit sets 1..3 */
	lock_sock(sk);
	/* A connect still waiting, or one that failed, is no connection: only an established one is kept so. */
	if (sock->state == SS_CONNECTING) {
		const bool unfinished = (1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE);

		sock->state = unfinished ? SS_DISCONNECTING : SS_CONNECTED;
	}
	switch (sk->sk_state) {
	case TCP_CLOSE:
		err = -ENOTCONN;
		[[fallthrough]];
	default:
		sk->sk_shutdown |= (u8)how;
		if (sk->sk_prot->shutdown)
			sk->sk_prot->shutdown(sk, how);
		break;
	case TCP_LISTEN:
		/* Only a read shutdown stops a listener. */
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}

namespace {

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;

	switch (cmd) {
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, reinterpret_cast<struct timeval __user *>(arg));
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, reinterpret_cast<struct timespec __user *>(arg));
	case 0x8953: /* SIOCDARP */
	case 0x8954: /* SIOCGARP */
	case 0x8955: /* SIOCSARP */
		return arp_ioctl(sock_net(sk), cmd, reinterpret_cast<void __user *>(arg));
	case 0x8914 ... 0x891c: /* SIOCSIFFLAGS, the address, destination, broadcast and netmask requests */
	case 0x8934: /* SIOCSIFPFLAGS */
	case 0x8935: /* SIOCGIFPFLAGS */
		return devinet_ioctl(sock_net(sk), cmd, reinterpret_cast<void __user *>(arg));
	case SIOCADDRT:
	case SIOCDELRT:
	case 0x890D: /* SIOCRTMSG: no longer served, refused by the routing code */
		return ip_rt_ioctl(sock_net(sk), cmd, reinterpret_cast<void __user *>(arg));
	default:
		if (sk->sk_prot->ioctl)
			return sk->sk_prot->ioctl(sk, (int)cmd, arg);
		return -ENOIOCTLCMD;
	}
}

} // namespace

/*
 * A connecting socket whose source no longer routes takes the one routing
 * now chooses towards its peer, and is hashed again under it.
 */
int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	const __be32 old_saddr = inet->inet_saddr;
	__be32 daddr = inet->inet_daddr;
	struct flowi4 *fl4 = &inet->cork.fl4;
	struct ip_options_rcu *inet_opt = rcu_dereference_protected(inet->inet_opt, true);

	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	/* Without a source: the lookup of a connect, which lets routing choose one. */
	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
			   sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, 0, inet->inet_dport, inet->inet_sport);
	struct rtable *rt = ip_route_connect(fl4, sk);

	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	sk_setup_caps(sk, &rt->dst);
	const __be32 new_saddr = fl4->saddr;

	if (new_saddr == old_saddr)
		return 0;
	if (sock_net(sk)->ipv4.sysctl_ip_dynaddr > 1)
		pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", __func__, &old_saddr, &new_saddr);
	inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
	/* The connection's hash covers its addresses. */
	sk->sk_prot->unhash(sk);
	return sk->sk_prot->hash(sk);
}
EXPORT_SYMBOL(inet_sk_reselect_saddr);

namespace {

/* 32-bit callers: the protocol's own conversions, or the native call (-ENOIOCTLCMD). */
int inet_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;

	if (sk->sk_prot->compat_ioctl)
		return sk->sk_prot->compat_ioctl(sk, cmd, arg);
	return -ENOIOCTLCMD;
}

int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (sk) {
		long timeout = 0;

		if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
			timeout = (long)sk->sk_lingertime;
		/* Memberships go before the socket: the groups' leave does not wait for its last reference. */
		ip_mc_drop_socket(sk);
		sock->sk = nullptr;
		sk->sk_prot->close(sk, timeout);
	}
	return 0;
}

} // namespace

constinit const struct proto_ops inet_stream_ops = {
	.family = PF_INET,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_ioctl,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.splice_read = tcp_splice_read,
	.peek_len = tcp_peek_len,
	.read_sock = tcp_read_sock,
};

constinit const struct proto_ops inet_dgram_ops = {
	.family = PF_INET,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.set_peek_off = sk_set_peek_off,
};

/* Raw and ping sockets: a datagram socket whose poll is the plain datagram one. */
constinit const struct proto_ops inet_sockraw_ops = {
	.family = PF_INET,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

unsigned long snmp_fold_field(const atomic_long_t *mib, int offt)
{
	return (unsigned long)atomic_long_read(&mib[offt]);
}
EXPORT_SYMBOL_GPL(snmp_fold_field);

u64 snmp_get_cpu_field(const atomic_long_t *mib, int cpu, int offt)
{
	return cpu == 0 ? (u64)atomic_long_read(&mib[offt]) : 0;
}
EXPORT_SYMBOL_GPL(snmp_get_cpu_field);

void inet_sock_destruct(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	sk_mem_reclaim(sk);
	/* A connection still in use keeps its options and routes: freeing them would pull them from under it. */
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	kfree(inet->cork.base.opt);
	inet->cork.base.opt = nullptr;
	kfree(inet->inet_opt);
	inet->inet_opt = nullptr;
	dst_release(sk->sk_dst_cache);
	sk->sk_dst_cache = nullptr;
	dst_release(sk->sk_rx_dst);
	sk->sk_rx_dst = nullptr;
}
EXPORT_SYMBOL(inet_sock_destruct);

/*
 * Both families' switches keep their permanent entries first, and one may
 * not be overridden or removed; the log prefix says whose switch it was.
 */
int inet_protosw_add(struct list_head *sw, spinlock_t *lock, const char *who, struct inet_protosw *p)
{
	struct list_head *lh;
	struct inet_protosw *answer;
	struct list_head *last_perm;
	int protocol = p->protocol;

	SpinLockIrqSave g(*lock);
	if (p->type >= SOCK_MAX) {
		pr_err("%sIgnoring attempt to register invalid socket type %d\n", who, p->type);
		return -EINVAL;
	}
	last_perm = &sw[p->type];
	list_for_each(lh, &sw[p->type]) {
		answer = list_entry(lh, struct inet_protosw, list);
		if ((INET_PROTOSW_PERMANENT & answer->flags) == 0)
			break;
		if (protocol == answer->protocol) {
			pr_err("%sAttempt to override permanent protocol %d\n", who, protocol);
			return -EPERM;
		}
		last_perm = lh;
	}
	list_add_rcu(&p->list, last_perm);
	return 0;
}
EXPORT_SYMBOL(inet_protosw_add);

void inet_protosw_del(spinlock_t *lock, const char *who, struct inet_protosw *p)
{
	if (INET_PROTOSW_PERMANENT & p->flags) {
		pr_err("%sAttempt to unregister permanent protocol %d\n", who, p->protocol);
		return;
	}
	{
		SpinLockIrqSave g(*lock);
		list_del_rcu(&p->list);
	}
	synchronize_net();
}
EXPORT_SYMBOL(inet_protosw_del);

void inet_register_protosw(struct inet_protosw *p)
{
	inet_protosw_add(inetsw, &inetsw_lock, "IPv4: ", p);
}
EXPORT_SYMBOL(inet_register_protosw);

void inet_unregister_protosw(struct inet_protosw *p)
{
	inet_protosw_del(&inetsw_lock, "IPv4: ", p);
}
EXPORT_SYMBOL(inet_unregister_protosw);

/*
 * Datagram sockets of both families answer the queue-size ioctls alike:
 * the bytes still to send, and the size of the next datagram to read less
 * the transport header the reader never sees.
 */
int inet_queue_ioctl(struct sock *sk, int cmd, unsigned long arg, unsigned int hdrlen)
{
	switch (cmd) {
	case TIOCOUTQ:
		return put_user(sk_wmem_alloc_get(sk), reinterpret_cast<int __user *>(arg));
	case TIOCINQ: {
		int amount = 0;

		/* The queue's lock is let go before the store, which may fault the user's page in. */
		{
			SpinLockIrqSave g(sk->sk_receive_queue.lock);
			struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);

			if (skb)
				amount = (int)(skb->len - hdrlen);
		}
		return put_user(amount, reinterpret_cast<int __user *>(arg));
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(inet_queue_ioctl);

namespace {

constinit struct inet_protosw inetsw_array[] = {
	{
		.type = SOCK_STREAM,
		.protocol = IPPROTO_TCP,
		.prot = &tcp_prot,
		.ops = &inet_stream_ops,
		.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
	},
	{
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_UDP,
		.prot = &udp_prot,
		.ops = &inet_dgram_ops,
		.flags = INET_PROTOSW_PERMANENT,
	},
	{
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_ICMP,
		.prot = &ping_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
	{
		.type = SOCK_RAW,
		.protocol = IPPROTO_IP, /* any protocol */
		.prot = &raw_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
};

constinit const struct net_protocol udp_protocol = {
	.early_demux = udp_v4_early_demux,
	.handler = udp_rcv,
	.err_handler = udp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

constinit const struct net_protocol tcp_protocol = {
	.early_demux = tcp_v4_early_demux,
	.handler = tcp_v4_rcv,
	.err_handler = tcp_v4_err,
	.no_policy = 1,
	.netns_ok = 1,
	/* An error must quote a sequence number in flight: TCP checks what it is told. */
	.icmp_strict_tag_validation = 1,
};

constinit const struct net_protocol icmp_protocol = {
	.handler = icmp_rcv,
	.err_handler = icmp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

constinit struct packet_type ip_packet_type = {
	.type = 0x0008, /* ETH_P_IP in network order */
	.func = ip_rcv,
};

/*
 * The constant rows of the TCP group: the retransmission-timer algorithm
 * (1, "other"), its bounds in milliseconds and no connection limit.
 */
int ipv4_mib_init_net(struct net *net)
{
	TCP_ADD_STATS(net, TCP_MIB_RTOALGORITHM, 1);
	TCP_ADD_STATS(net, TCP_MIB_RTOMIN, 200);
	TCP_ADD_STATS(net, TCP_MIB_RTOMAX, 120000);
	TCP_ADD_STATS(net, TCP_MIB_MAXCONN, -1);
	return 0;
}

int inet_init_net(struct net *net)
{
	seqlock_init(&net->ipv4.ip_local_ports.lock);
	net->ipv4.ip_local_ports.range[0] = 32768;
	net->ipv4.ip_local_ports.range[1] = 60999;
	seqlock_init(&net->ipv4.ping_group_range_lock);
	/* An empty range: nobody may open ping sockets until it is set. */
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 1);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	net->ipv4.sysctl_ip_default_ttl = IPDEFTTL;
	net->ipv4.sysctl_ip_early_demux = 1;
	net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
	net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
	net->ipv4.sysctl_icmp_ratelimit = HZ;
	/* Destination unreachable, source quench, time exceeded, parameter problem. */
	net->ipv4.sysctl_icmp_ratemask = 0x1818;
	net->ipv4.sysctl_tcp_syncookies = 1;
	net->ipv4.sysctl_tcp_ecn = 2;
	net->ipv4.sysctl_tcp_ecn_fallback = 1;
	net->ipv4.sysctl_tcp_retries2 = TCP_RETR2;
	net->ipv4.sysctl_tcp_base_mss = 1024;
	net->ipv4.sysctl_tcp_probe_threshold = 8;
	net->ipv4.sysctl_tcp_probe_interval = 600;
	net->ipv4.sysctl_igmp_max_memberships = 20;
	net->ipv4.sysctl_igmp_max_msf = 10;
	net->ipv4.sysctl_igmp_qrv = 2;
	net->ipv4.sysctl_igmp_llm_reports = 1;
	if (!net_eq(net, &init_net))
		atomic_set(&net->ipv4.rt_genid, (int)get_random_u32());
	return 0;
}

/* The defaults are plain values of the namespace record: nothing to take back. */
void inet_exit_net(struct net *)
{
}

constinit struct pernet_operations af_inet_ops = {
	.init = inet_init_net,
	.exit = inet_exit_net,
};

/* The counters live in the namespace record and go with it: nothing was allocated for them. */
void ipv4_mib_exit_net(struct net *)
{
}

constinit struct pernet_operations ipv4_mib_ops = {
	.init = ipv4_mib_init_net,
	.exit = ipv4_mib_exit_net,
};

int __init inet_init(void)
{
	int rc;

	rc = proto_register(&tcp_prot, 1);
	if (rc)
		return rc;
	rc = proto_register(&udp_prot, 1);
	if (rc)
		goto out_unregister_tcp;
	rc = proto_register(&raw_prot, 1);
	if (rc)
		goto out_unregister_udp;
	rc = proto_register(&ping_prot, 1);
	if (rc)
		goto out_unregister_raw;

	/* The namespace defaults must be in place before the first socket or route. */
	if (register_pernet_subsys(&af_inet_ops))
		pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
	if (register_pernet_subsys(&ipv4_mib_ops))
		pr_crit("IPv4: %s: Cannot init ipv4 mibs\n", __func__);
	sock_register(&inet_family_ops);

	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		pr_crit("IPv4: %s: Cannot add ICMP protocol\n", __func__);
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol\n", __func__);
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		pr_crit("IPv4: %s: Cannot add TCP protocol\n", __func__);

	for (int i = 0; i < SOCK_MAX; i++)
		INIT_LIST_HEAD(&inetsw[i]);
	for (auto &q : inetsw_array)
		inet_register_protosw(&q);

	arp_init();
	ip_init();
	ip_tunnel_core_init();
	if (igmp_mc_init())
		pr_crit("%s: Cannot init IGMP\n", __func__);
	if (ip_mr_init())
		pr_crit("%s: Cannot init ipv4 mroute\n", __func__);
	tcp_init();
	raw_init();
	udp_init();
	udplite4_register();
	ping_init();
	if (tcp4_proc_init())
		pr_crit("%s: Cannot create /proc/net/tcp\n", __func__);
	if (udp4_proc_init())
		pr_crit("%s: Cannot create /proc/net/udp\n", __func__);
	if (ip_misc_proc_init())
		pr_crit("%s: Cannot init ipv4 misc proc\n", __func__);
	icmp_init();
	ipfrag_init();
	dev_add_pack(&ip_packet_type);
	return 0;

out_unregister_raw:
	proto_unregister(&raw_prot);
out_unregister_udp:
	proto_unregister(&udp_prot);
out_unregister_tcp:
	proto_unregister(&tcp_prot);
	return rc;
}

} // namespace

fs_initcall(inet_init);

/*
 * A kernel socket that only sends (ICMP answers, TCP resets): it allocates
 * atomically, as its senders run in the receive path, and is taken out of
 * its protocol's lookup tables so that no packet is ever queued on it.
 */
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net)
{
	struct socket *sock;
	int rc = sock_create_kern(net, family, type, protocol, &sock);

	if (rc == 0) {
		*sk = sock->sk;
		(*sk)->sk_allocation = GFP_ATOMIC;
		if ((*sk)->sk_prot->unhash)
			(*sk)->sk_prot->unhash(*sk);
	}
	return rc;
}
EXPORT_SYMBOL_GPL(inet_ctl_sock_create);
