/*
 * The AF_INET6 socket family: creation through the IPv6 socket switch, the
 * family's bind, getname, ioctl and release, the per-namespace IPv6 state,
 * and start-up of the IPv6 stack in its order: routing, addresses,
 * neighbour discovery, ICMPv6, the extension headers, the transports, and
 * last the packet type that lets received IPv6 frames in.
 *
 * Boot parameters: "ipv6.disable" keeps the family off until the next boot;
 * "ipv6.disable_ipv6" and "ipv6.autoconf" are what every new namespace's
 * settings start from.
 */
#define MODULE_PARAM_PREFIX "ipv6."
#include <varno/moduleparam.h>
#include <net/ip6mr.h>
#include <varno/ipv6.h>
#include <varno/atomic.h>
#include <net/transp_v6.h>
#include <varno/inet6_connection_sock.h>
#include <net/addrconf.h>
#include <net/netfilter_ipv6.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/ipv6_flowlabel.h>
#include <net/ip6_route.h>
#include <net/protocol.h>
#include <net/ip_fib.h>
#include <net/udp.h>
#include <varno/tcp.h>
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
#include <varno/rtnetlink.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/sysctl.h>
#include <varno/slab.h>
#include <varno/user_namespace.h>
#include <varno/security.h>
#include <uapi/varno/if.h>
#include <varno/fs.h>
#include <uapi/varno/sockios.h>
#include <uapi/varno/ip.h>

namespace {

constinit struct list_head inetsw6[SOCK_MAX];
constinit DEFINE_SPINLOCK(inetsw6_lock);

int inet6_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct proto *answer_prot;
	unsigned char answer_flags;
	int err;

	err = inet_protosw_lookup(net, sock, inetsw6, PF_INET6, &protocol, kern, &answer_prot, &answer_flags);
	if (err)
		return err;

	struct sock *sk = sk_alloc(net, PF_INET6, GFP_KERNEL, answer_prot, kern);

	if (!sk)
		return -ENOBUFS;
	sock_init_data(sock, sk);
	if (INET_PROTOSW_REUSE & answer_flags)
		sk->sk_reuse = 1;

	struct inet_sock *inet = inet_sk(sk);

	inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;
	if (SOCK_RAW == sock->type) {
		inet->inet_num = (u16)protocol;
		if (IPPROTO_RAW == protocol)
			inet->hdrincl = 1;
	}
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_family = PF_INET6;
	sk->sk_protocol = (unsigned int)protocol & 0xff;
	sk->sk_backlog_rcv = answer_prot->backlog_rcv;

	/* The IPv6 record closes the protocol's socket object. */
	inet->pinet6 = inet6_sk_generic(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	*np = {};
	np->hop_limit = -1;
	np->mcast_hops = -1;
	np->mc_loop = 1;
	np->pmtudisc = IPV6_PMTUDISC_WANT;
	sk->sk_ipv6only = READ_ONCE(sock_net(sk)->ipv6.sysctl_bindv6only) != 0;

	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_all = 1;
	/* The IPv4 side of a dual-stack socket follows the namespace's IPv4 path-MTU setting. */
	inet->pmtudisc = READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc) ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

	if (inet->inet_num) {
		inet->inet_sport = __builtin_bswap16(inet->inet_num);
		err = sk->sk_prot->hash(sk);
		if (err) {
			sk_common_release(sk);
			return err;
		}
	}
	if (sk->sk_prot->init) {
		err = sk->sk_prot->init(sk);
		if (err)
			sk_common_release(sk);
	}
	return err;
}

constinit const struct net_proto_family inet6_family_ops = {
	.family = PF_INET6,
	.create = inet6_create,
};

} // namespace

int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	auto *addr = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	__be32 v4addr = 0;
	unsigned short snum;
	int addr_type;
	int err = 0;

	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	/* The RFC 2133 form has no scope id. */
	if (addr_len < 24)
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	addr_type = ipv6_addr_type(&addr->sin6_addr);
	if ((addr_type & ADDR6T_MULTICAST) && sock->type == SOCK_STREAM)
		return -EINVAL;
	snum = __builtin_bswap16(addr->sin6_port);
	if (snum && snum < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	lock_sock(sk);
	/* A scope id given with the address binds the device; a bind that fails leaves the old binding. */
	const int old_bound_dev_if = sk->sk_bound_dev_if;

	if (sk->sk_state != TCP_CLOSE || inet->inet_num) {
		err = -EINVAL;
		goto out;
	}
	if (addr_type == ADDR6T_MAPPED) {
		/* An IPv4 address in IPv6 clothes: the IPv4 rules decide. */
		if (sk->sk_ipv6only) {
			err = -EINVAL;
			goto out;
		}
		v4addr = addr->sin6_addr.s6_addr32[3];
		unsigned int chk = inet_addr_type_table(net, v4addr, RT_TABLE_LOCAL);

		if (!inet->freebind && !inet->transparent && v4addr != 0 && chk != RTN_LOCAL &&
		    chk != RTN_MULTICAST && chk != RTN_BROADCAST) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
	} else {
		if (addr_type != ADDR6T_ANY) {
			struct net_device *dev = nullptr;

			rcu_read_lock();
			if (ipv6_addr_needs_scope_id(&addr->sin6_addr)) {
				/* A link-local address (or a group of link or interface scope) means nothing without its link. */
				if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
					sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
				if (!sk->sk_bound_dev_if) {
					err = -EINVAL;
					goto out_unlock;
				}
				dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
				if (!dev) {
					err = -ENODEV;
					goto out_unlock;
				}
			}
			v4addr = LOOPBACK4_IPV6;
			if (!(addr_type & ADDR6T_MULTICAST)) {
				if (!READ_ONCE(net->ipv6.sysctl_ip_nonlocal_bind) && !inet->transparent &&
				    !inet->freebind && !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
					err = -EADDRNOTAVAIL;
					goto out_unlock;
				}
			}
			rcu_read_unlock();
		}
	}
	inet->inet_rcv_saddr = v4addr;
	inet->inet_saddr = v4addr;
	sk->sk_v6_rcv_saddr = addr->sin6_addr;
	if (!(addr_type & ADDR6T_MULTICAST))
		np->saddr = addr->sin6_addr;
	if (sk->sk_prot->get_port(sk, snum)) {
		inet->inet_rcv_saddr = inet->inet_saddr = 0;
		sk->sk_v6_rcv_saddr = {};
		np->saddr = {};
		err = -EADDRINUSE;
		goto out;
	}
	if (addr_type != ADDR6T_ANY)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->inet_sport = __builtin_bswap16(inet->inet_num);
	inet->inet_dport = 0;
	inet->inet_daddr = 0;
	sk_dst_reset(sk);
out:
	if (err)
		sk->sk_bound_dev_if = old_bound_dev_if;
	release_sock(sk);
	return err;
out_unlock:
	rcu_read_unlock();
	goto out;
}
EXPORT_SYMBOL(inet6_bind);

int inet6_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (sk) {
		long timeout = 0;

		if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
			timeout = (long)sk->sk_lingertime;
		sock->sk = nullptr;
		/* A connection lets go of its labels when it is destroyed; other sockets now. */
		if (sk->sk_protocol != IPPROTO_TCP)
			fl6_free_socklist(sk);
		ipv6_sock_mc_close(sk);
		ipv6_sock_ac_close(sk);
		/*
		 * The sticky headers and kept packets stay until the protocol
		 * destroys the socket: a connection still sends its last data and
		 * its FIN with them after the close.
		 */
		sk->sk_prot->close(sk, timeout);
	}
	return 0;
}
EXPORT_SYMBOL(inet6_release);

/*
 * What only an IPv6 socket holds and its protocol does not release: the
 * kept packets and the sticky headers. Senders that still hold a
 * reference keep the set alive.
 */
void inet6_destroy_sock(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt;

	if (!np)
		return;
	kfree_skb(AtomicRef<struct sk_buff *>(np->pktoptions).exchange(nullptr));
	kfree_skb(AtomicRef<struct sk_buff *>(np->rxpmtu).exchange(nullptr));
	opt = AtomicRef<struct ipv6_txoptions *>(np->opt).exchange(nullptr);
	if (opt)
		ipv6_txopt_release(sk, opt);
}
EXPORT_SYMBOL(inet6_destroy_sock);

int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	auto *sin = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);

	sin->sin6_family = AF_INET6;
	sin->sin6_flowinfo = 0;
	sin->sin6_scope_id = 0;
	if (peer) {
		if (!inet->inet_dport)
			return -ENOTCONN;
		if (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << 2 /* SYN_SENT */))) && peer == 1)
			return -ENOTCONN;
		sin->sin6_port = inet->inet_dport;
		sin->sin6_addr = sk->sk_v6_daddr;
		if (inet6_sk(sk)->sndflow)
			sin->sin6_flowinfo = inet6_sk(sk)->flow_label;
	} else {
		if (ipv6_addr_any(&sk->sk_v6_rcv_saddr))
			sin->sin6_addr = inet6_sk(sk)->saddr;
		else
			sin->sin6_addr = sk->sk_v6_rcv_saddr;
		sin->sin6_port = inet->inet_sport;
	}
	if (ipv6_addr_needs_scope_id(&sin->sin6_addr))
		sin->sin6_scope_id = (u32)sk->sk_bound_dev_if;
	*uaddr_len = sizeof(*sin);
	return 0;
}
EXPORT_SYMBOL(inet6_getname);

int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;

	switch (cmd) {
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, reinterpret_cast<struct timeval __user *>(arg));
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, reinterpret_cast<struct timespec __user *>(arg));
	case SIOCSIFADDR:
		return addrconf_add_ifaddr(sock_net(sk), reinterpret_cast<void __user *>(arg));
	case SIOCDIFADDR:
		return addrconf_del_ifaddr(sock_net(sk), reinterpret_cast<void __user *>(arg));
	case SIOCSIFDSTADDR:
		return addrconf_set_dstaddr(sock_net(sk), reinterpret_cast<void __user *>(arg));
	case SIOCADDRT:
	case SIOCDELRT:
		return ipv6_route_ioctl(sock_net(sk), cmd, reinterpret_cast<void __user *>(arg));
	default:
		if (sk->sk_prot->ioctl)
			return sk->sk_prot->ioctl(sk, (int)cmd, arg);
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(inet6_ioctl);

namespace {

int inet6_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind) {
		lock_sock(sk);
		/*
		 * Another first send may have bound it while this one waited for
		 * the lock: a second port would hash the socket twice.
		 */
		int err = inet_sk(sk)->inet_num ? 0 : sk->sk_prot->get_port(sk, 0);

		if (!err)
			inet_sk(sk)->inet_sport = __builtin_bswap16(inet_sk(sk)->inet_num);
		release_sock(sk);
		if (err)
			return -EAGAIN;
	}
	return sk->sk_prot->sendmsg(sk, msg, size);
}

int inet6_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	int err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);

	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

int inet6_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;

	how++;
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	lock_sock(sk);
	if (sock->state == SS_CONNECTING)
		sock->state = SS_CONNECTED;
	if (sk->sk_state == TCP_CLOSE)
		err = -ENOTCONN;
	sk->sk_shutdown |= (u8)how;
	if (sk->sk_prot->shutdown)
		sk->sk_prot->shutdown(sk, how);
	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}

} // namespace

constinit const struct proto_ops inet6_dgram_ops = {
	.family = PF_INET6,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet6_getname,
	.poll = udp_poll,
	.ioctl = inet6_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet6_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet6_sendmsg,
	.recvmsg = inet6_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.set_peek_off = sk_set_peek_off,
};
EXPORT_SYMBOL(inet6_dgram_ops);

/* TCP: the stream calls of IPv4, with IPv6 addresses. */
constinit const struct proto_ops inet6_stream_ops = {
	.family = PF_INET6,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet6_getname,
	.poll = tcp_poll,
	.ioctl = inet6_ioctl,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet6_sendmsg,
	.recvmsg = inet6_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	/* The stream is read in place as over IPv4: splice, in-kernel readers, the bytes readable. */
	.splice_read = tcp_splice_read,
	.peek_len = tcp_peek_len,
	.read_sock = tcp_read_sock,
};
EXPORT_SYMBOL(inet6_stream_ops);

/* Raw and echo sockets: datagram sockets whose poll is the plain datagram one. */
constinit const struct proto_ops inet6_sockraw_ops = {
	.family = PF_INET6,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet6_getname,
	.poll = datagram_poll,
	.ioctl = inet6_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet6_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet6_sendmsg,
	.recvmsg = inet6_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};
EXPORT_SYMBOL(inet6_sockraw_ops);

int inet6_register_protosw(struct inet_protosw *p)
{
	return inet_protosw_add(inetsw6, &inetsw6_lock, "IPv6: ", p);
}
EXPORT_SYMBOL(inet6_register_protosw);

void inet6_unregister_protosw(struct inet_protosw *p)
{
	inet_protosw_del(&inetsw6_lock, "IPv6: ", p);
}
EXPORT_SYMBOL(inet6_unregister_protosw);

namespace {


constinit struct packet_type ipv6_packet_type = {
	.type = __builtin_bswap16(ETH_P_IPV6),
	.func = ipv6_rcv,
};

/*
 * The namespace's counters: one copy per processor of the UDP, UDP-Lite,
 * IPv6 and ICMPv6 blocks, one shared block of the per-type ICMPv6 counts.
 * A failure frees what was taken.
 */
int ipv6_init_mibs(struct net *net)
{
	struct netns_ipv6 *v6 = &net->ipv6;

	v6->udp_stats_in6 = alloc_percpu(struct udp_mib);
	if (!v6->udp_stats_in6)
		return -ENOMEM;
	v6->udplite_stats_in6 = alloc_percpu(struct udp_mib);
	if (!v6->udplite_stats_in6)
		goto err_udplite;
	v6->ip6_statistics = alloc_percpu(struct ipstats_mib);
	if (!v6->ip6_statistics)
		goto err_ip;
	v6->icmpv6_statistics = alloc_percpu(struct icmpv6_mib);
	if (!v6->icmpv6_statistics)
		goto err_icmp;
	v6->icmpv6msg_statistics = static_cast<struct icmpv6msg_mib *>(kzalloc(sizeof(struct icmpv6msg_mib), GFP_KERNEL));
	if (!v6->icmpv6msg_statistics)
		goto err_icmpmsg;
	return 0;
err_icmpmsg:
	free_percpu(v6->icmpv6_statistics);
err_icmp:
	free_percpu(v6->ip6_statistics);
err_ip:
	free_percpu(v6->udplite_stats_in6);
err_udplite:
	free_percpu(v6->udp_stats_in6);
	return -ENOMEM;
}

/* The counters go with the namespace: the per-processor blocks in the order they were taken, then the shared one. */
void ipv6_cleanup_mibs(struct net *net)
{
	struct netns_ipv6 *v6 = &net->ipv6;

	free_percpu(v6->udp_stats_in6);
	free_percpu(v6->udplite_stats_in6);
	free_percpu(v6->ip6_statistics);
	free_percpu(v6->icmpv6_statistics);
	kfree(v6->icmpv6msg_statistics);
	v6->udp_stats_in6 = nullptr;
	v6->udplite_stats_in6 = nullptr;
	v6->ip6_statistics = nullptr;
	v6->icmpv6_statistics = nullptr;
	v6->icmpv6msg_statistics = nullptr;
}

int inet6_net_init(struct net *net)
{
	atomic_set(&net->ipv6.dev_addr_genid, 0);
	net->ipv6.icmpv6_time = 1 * HZ;
	net->ipv6.sysctl_bindv6only = 0;
	net->ipv6.sysctl_ip_nonlocal_bind = 0;
	net->ipv6.sysctl_anycast_src_echo_reply = 0;
	net->ipv6.sysctl_fwmark_reflect = 0;
	net->ipv6.sysctl_flowlabel_consistency = 1;
	net->ipv6.sysctl_flowlabel_state_ranges = 0;
	net->ipv6.sysctl_auto_flowlabels = 1;
	net->ipv6.sysctl_idgen_retries = 3;
	net->ipv6.sysctl_idgen_delay = HZ;
	int err = ipv6_init_mibs(net);

	if (err)
		return err;
	err = udp6_proc_init(net);
	if (err)
		ipv6_cleanup_mibs(net);
	return err;
}

void inet6_net_exit(struct net *net)
{
	udp6_proc_exit(net);
	ipv6_cleanup_mibs(net);
}

} // namespace

constinit int disable_ipv6_mod;
constinit struct ipv6_params ipv6_defaults = {
	.disable_ipv6 = 0,
	.autoconf = 1,
};
module_param_named(disable, disable_ipv6_mod, int, 0444);
module_param_named(disable_ipv6, ipv6_defaults.disable_ipv6, int, 0444);
module_param_named(autoconf, ipv6_defaults.autoconf, int, 0444);

bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb, const struct inet6_skb_parm *opt)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np->rxopt.all)
		return false;
	return ((opt->flags & IP6SKB_HOPBYHOP) && (np->rxopt.bits.hopopts || np->rxopt.bits.ohopopts)) ||
	       (ip6_flowinfo(ipv6_hdr(skb)) && np->rxopt.bits.rxflow) ||
	       (opt->srcrt && (np->rxopt.bits.srcrt || np->rxopt.bits.osrcrt)) ||
	       ((opt->dst1 || opt->dst0) && (np->rxopt.bits.dstopts || np->rxopt.bits.odstopts));
}
EXPORT_SYMBOL_GPL(ipv6_opt_accepted);

long snmp6_fold_pcpu(const atomic_long_t *mibs, int field)
{
	long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += atomic_long_read(&per_cpu_ptr(mibs, cpu)[field]);
	return sum;
}
EXPORT_SYMBOL_GPL(snmp6_fold_pcpu);

bool ipv6_mod_enabled(void)
{
	return disable_ipv6_mod == 0;
}
EXPORT_SYMBOL_GPL(ipv6_mod_enabled);

int inet6_run_init_steps(const struct inet6_init_step *steps, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		const int err = steps[i].init();

		if (err) {
			/* Exactly the steps done, last first. */
			while (i--) {
				if (steps[i].exit)
					steps[i].exit();
			}
			return err;
		}
	}
	return 0;
}

namespace {

constinit const struct ipv6_stub ipv6_stub_impl = {
	.ipv6_sock_mc_join = ipv6_sock_mc_join,
	.ipv6_sock_mc_drop = ipv6_sock_mc_drop,
	.ipv6_dst_lookup = ip6_dst_lookup,
	.udpv6_encap_enable = udpv6_encap_enable,
	.ndisc_send_na = ndisc_send_na,
	.nd_tbl = &nd_tbl,
};

constinit struct pernet_operations inet6_net_ops = {
	.init = inet6_net_init,
	.exit = inet6_net_exit,
};

/*
 * The family's start-up, step by step, each with what undoes it. The
 * order differs from a plain list where a step needs an earlier one: the
 * namespace state before the first device event, the raw sockets before
 * the control sockets made of them, address configuration after the
 * groups and statistics files every device's record joins.
 */
constinit const struct inet6_init_step inet6_init_steps[] = {
	{ "tcpv6_prot", [] { return proto_register(&tcpv6_prot, 1); }, [] { proto_unregister(&tcpv6_prot); } },
	{ "udpv6_prot", [] { return proto_register(&udpv6_prot, 1); }, [] { proto_unregister(&udpv6_prot); } },
	{ "udplitev6_prot", [] { return proto_register(&udplitev6_prot, 1); },
	  [] { proto_unregister(&udplitev6_prot); } },
	{ "rawv6_prot", [] { return proto_register(&rawv6_prot, 1); }, [] { proto_unregister(&rawv6_prot); } },
	{ "pingv6_prot", [] { return proto_register(&pingv6_prot, 1); }, [] { proto_unregister(&pingv6_prot); } },
	/* Before any of the kernel's control sockets, which are raw ones. */
	{ "rawv6", rawv6_init, rawv6_exit },
	/* The namespace state must exist before the first device event reaches address configuration. */
	{ "inet6_net_ops", [] { return register_pernet_subsys(&inet6_net_ops); },
	  [] { unregister_pernet_subsys(&inet6_net_ops); } },
	{ "sysctl", ipv6_sysctl_register, ipv6_sysctl_unregister },
	{ "family", [] { return sock_register(&inet6_family_ops); },
	  [] {
		  sock_unregister(PF_INET6);
		  rtnl_unregister_all(PF_INET6);
	  } },
	/* The stub stays set on the way back: code reaching IPv6 through it checks the family first. */
	{ "stub",
	  [] {
		  ipv6_stub = &ipv6_stub_impl;
		  return 0;
	  },
	  nullptr },
	{ "icmpv6", icmpv6_init, icmpv6_cleanup },
	{ "ndisc", ndisc_init, ndisc_cleanup },
	/* Before address configuration: every device's IPv6 record joins groups. */
	{ "igmp6", igmp6_init, igmp6_cleanup },
	{ "route", ip6_route_init, ip6_route_cleanup },
	{ "ndisc_late", ndisc_late_init, ndisc_late_cleanup },
	{ "addrlabel", ipv6_addr_label_init, ipv6_addr_label_cleanup },
	/* Before address configuration, which gives every device a file in dev_snmp6. */
	{ "snmp6", [] { return ipv6_misc_proc_init() ? -ENOMEM : 0; }, ipv6_misc_proc_exit },
	{ "if_inet6", [] { return if6_proc_init() ? -ENOMEM : 0; }, if6_proc_exit },
	{ "addrconf", addrconf_init, addrconf_cleanup },
	{ "exthdrs", ipv6_exthdrs_init, ipv6_exthdrs_exit },
	{ "netfilter", ipv6_netfilter_init, ipv6_netfilter_fini },
	{ "frag", ipv6_frag_init, ipv6_frag_exit },
	{ "flowlabel", ip6_flowlabel_init, ip6_flowlabel_cleanup },
	{ "udpv6", udpv6_init, udpv6_exit },
	{ "udplitev6", udplitev6_init, udplitev6_exit },
	{ "udpv6_offload", udpv6_offload_init, [] { udpv6_offload_exit(); } },
	{ "raw6_proc", [] { return raw6_proc_init() ? -ENOMEM : 0; }, raw6_proc_exit },
	{ "pingv6", pingv6_init, pingv6_exit },
	/* Its per-namespace control socket is a raw IPv6 socket. */
	{ "tcpv6", tcpv6_init, tcpv6_exit },
	/* After the raw sockets, whose daemons it serves. */
	{ "ip6mr", ip6_mr_init, ip6_mr_cleanup },
	{ "udplite6_proc", [] { return udplite6_proc_init() ? -ENOMEM : 0; }, udplite6_proc_exit },
	{ "packet_type",
	  [] {
		  dev_add_pack(&ipv6_packet_type);
		  return 0;
	  },
	  [] { dev_remove_pack(&ipv6_packet_type); } },
};

int __init inet6_init(void)
{
	for (auto &l : inetsw6)
		INIT_LIST_HEAD(&l);
	if (disable_ipv6_mod) {
		pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
		return 0;
	}
	const int err = inet6_run_init_steps(inet6_init_steps, ARRAY_SIZE(inet6_init_steps));

	if (err)
		pr_crit("IPv6: start-up failed (%d)\n", err);
	return err;
}

} // namespace

device_initcall(inet6_init);
