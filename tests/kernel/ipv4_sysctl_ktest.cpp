/*
 * Per-namespace IPv4 settings in namespaces of the cases' own, written as a
 * user writes them: ip_nonlocal_bind lets sockets bind addresses that are
 * not local, ip_no_pmtu_disc makes new sockets not discover path MTUs,
 * ip_local_reserved_ports keeps ports from automatic choice by UDP and
 * TCP binds and TCP connects (read back as
 * ranges), fwmark_reflect gives ICMP replies the mark of the packet they
 * answer, and each setting
 * belongs to its namespace alone.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/sysctl.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <uapi/varno/in.h>
#include <uapi/varno/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include "ktest_testnet.h"
#include "ktest_netproc.h"
#include "ktest_user_page.h"

namespace {

constexpr __be32 LOOPBACK = __builtin_bswap32(0x7f000001);
constexpr __be32 SENDER = __builtin_bswap32(0x7f000005);

/* net.ipv4.<name> of net written as a user writes it: 0 or the error. */
int write_setting(struct net *net, const char *name, const char *text)
{
	for (struct ctl_table *ctl = net->ipv4.ipv4_hdr->ctl_table_arg; ctl->procname; ctl++) {
		if (strcmp(ctl->procname, name))
			continue;
		size_t len = strlen(text);
		loff_t pos = 0;
		ktest_user::KernelAccess ka;

		return ctl->proc_handler(ctl, 1, const_cast<char *>(text), &len, &pos);
	}
	return -ENOENT;
}

/* How a socket of the reserved-port cases gets its local port. */
enum class PortBy { UDP_BIND, TCP_BIND, TCP_CONNECT };

/* The listener that TCP_CONNECT sockets connect to, outside the cases' ephemeral range. */
constexpr u16 CONNECT_PORT = 5000;

/*
 * A new socket given port on addr as by (a connect to CONNECT_PORT on
 * loopback choosing its own port, for TCP_CONNECT): 0 or the error.
 */
int take_port(struct net *net, __be32 addr, u16 port, struct socket **out = nullptr, PortBy by = PortBy::UDP_BIND)
{
	struct socket *sock;
	struct sockaddr_in sin = {};
	int err;

	if (sock_create_kern(net, PF_INET, by == PortBy::UDP_BIND ? SOCK_DGRAM : SOCK_STREAM,
			     by == PortBy::UDP_BIND ? IPPROTO_UDP : IPPROTO_TCP, &sock))
		return -ENOMEM;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = __builtin_bswap16(port);
	if (by == PortBy::TCP_CONNECT) {
		sin.sin_addr.s_addr = LOOPBACK;
		sin.sin_port = __builtin_bswap16(CONNECT_PORT);
		err = kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0);
	} else {
		err = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	}
	if (out && !err)
		*out = sock;
	else
		sock_release(sock);
	return err;
}

void nonlocal_bind_and_pmtu_default(struct ktest *t)
{
	TestNet a, b;
	KTEST_ASSERT(t, a.net() && b.net());
	const __be32 away = __builtin_bswap32(0x0ac80001); /* 10.200.0.1, on no interface */

	KTEST_EXPECT_EQ(t, take_port(a.net(), away, 7400), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, write_setting(a.net(), "ip_nonlocal_bind", "1\n"), 0);
	KTEST_EXPECT_EQ(t, take_port(a.net(), away, 7400), 0);
	/* The other namespace keeps its own setting. */
	KTEST_EXPECT_EQ(t, take_port(b.net(), away, 7400), -EADDRNOTAVAIL);

	static const struct {
		const char *value;
		u8 pmtudisc;
	} rows[] = { { "0\n", IP_PMTUDISC_WANT }, { "1\n", IP_PMTUDISC_DONT }, { "0\n", IP_PMTUDISC_WANT } };
	for (const auto &r : rows) {
		struct socket *sock;

		KTEST_CASE_EQ(t, r.value, write_setting(a.net(), "ip_no_pmtu_disc", r.value), 0);
		KTEST_ASSERT(t, sock_create_kern(a.net(), PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
		KTEST_CASE_EQ(t, r.value, inet_sk(sock->sk)->pmtudisc, r.pmtudisc);
		sock_release(sock);
	}
}

/* Reserved ports are skipped by UDP's and TCP's automatic choice, by bind and by connect alike. */
void reserved_ports(struct ktest *t)
{
	static const struct {
		const char *name;
		PortBy by;
		int none_left; /* the error once the two free ports are taken */
	} cases[] = {
		{ "UDP bind", PortBy::UDP_BIND, -EADDRINUSE },
		{ "TCP bind", PortBy::TCP_BIND, -EADDRINUSE },
		{ "TCP connect", PortBy::TCP_CONNECT, -EADDRNOTAVAIL },
	};
	for (const auto &c : cases) {
		TestNet tn;
		struct net *net = tn.net();
		KTEST_ASSERT(t, net);
		static char buf[128];
		struct socket *listener = nullptr;

		if (c.by == PortBy::TCP_CONNECT) {
			KTEST_ASSERT(t, take_port(net, LOOPBACK, CONNECT_PORT, &listener, PortBy::TCP_BIND) == 0);
			KTEST_ASSERT(t, kernel_listen(listener, 8) == 0);
		}
		KTEST_CASE_EQ(t, c.name, write_setting(net, "ip_local_port_range", "40000 40009\n"), 0);
		KTEST_CASE_EQ(t, c.name, write_setting(net, "ip_local_reserved_ports", "40000-40003,40005,40007-40009\n"),
			      0);
		KTEST_EXPECT_STREQ(t, netns_proc(net, "sys/net/ipv4/ip_local_reserved_ports", buf, sizeof(buf)),
				   "40000-40003,40005,40007-40009\n");
		/* Automatic choice finds the two ports left, then none. */
		struct socket *socks[3] = {};
		bool seen4 = false, seen6 = false;
		for (int i = 0; i < 2; i++) {
			KTEST_ASSERT(t, take_port(net, 0, 0, &socks[i], c.by) == 0);
			const u16 port = inet_sk(socks[i]->sk)->inet_num;
			seen4 = seen4 || port == 40004;
			seen6 = seen6 || port == 40006;
		}
		KTEST_CASE_EQ(t, c.name, seen4 && seen6, true);
		KTEST_CASE_EQ(t, c.name, take_port(net, 0, 0, nullptr, c.by), c.none_left);
		/* A reserved port may still be asked for by number. */
		if (c.by != PortBy::TCP_CONNECT)
			KTEST_CASE_EQ(t, c.name, take_port(net, 0, 40001, &socks[2], c.by), 0);
		for (struct socket *s : socks)
			if (s)
				sock_release(s);
		/* Cleared, the range is free again. */
		KTEST_CASE_EQ(t, c.name, write_setting(net, "ip_local_reserved_ports", "\n"), 0);
		KTEST_EXPECT_STREQ(t, netns_proc(net, "sys/net/ipv4/ip_local_reserved_ports", buf, sizeof(buf)), "\n");
		KTEST_CASE_EQ(t, c.name, take_port(net, 0, 0, nullptr, c.by), 0);
		if (listener)
			sock_release(listener);
	}
}

/* The ephemeral range: refused writes change nothing; ends of one parity are stored, with one warning. */
void local_port_range_writes(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static char buf[64];

	static const struct {
		const char *write;
		int err;
		const char *reads;
		bool warned;
	} rows[] = {
		{ "40000 40009\n", 0, "40000\t40009\n", false },
		{ "40009 40000\n", -EINVAL, "40000\t40009\n", false },
		{ "0 100\n", -EINVAL, "40000\t40009\n", false },
		{ "100 65536\n", -EINVAL, "40000\t40009\n", false },
		{ "50000 50000\n", 0, "50000\t50000\n", true },
		{ "50000 50010\n", 0, "50000\t50010\n", true },
	};
	for (const auto &r : rows) {
		KTEST_CASE_EQ(t, r.write, write_setting(net, "ip_local_port_range", r.write), r.err);
		KTEST_CASE_EQ(t, r.write, strcmp(netns_proc(net, "sys/net/ipv4/ip_local_port_range", buf, sizeof(buf)),
						 r.reads),
			      0);
		KTEST_CASE_EQ(t, r.write, net->ipv4.ip_local_ports.warned, r.warned);
	}
}

/*
 * A connection still in SYN-SENT whose source address is deleted: with
 * ip_dynaddr its next SYN leaves from the address routing now chooses,
 * without it the socket keeps the old one and hears of the routing error.
 */
void dynaddr_moves_connecting_socket(struct ktest *t)
{
	static const struct {
		const char *dynaddr;
		bool moves;
	} rows[] = { { "0\n", false }, { "1\n", true } };
	const __be32 first = __builtin_bswap32(0x0a080001), second = __builtin_bswap32(0x0a090002);
	const __be32 silent = __builtin_bswap32(0xc0000209); /* 192.0.2.9: routed to lo, answered by no one */

	for (const auto &r : rows) {
		TestNet tn;
		struct net *net = tn.net();
		KTEST_ASSERT(t, net);
		const int lo = net->loopback_dev->ifindex;
		KTEST_ASSERT(t, add_address(net, lo, first, 24) == 0);
		KTEST_ASSERT(t, add_link_route(net, lo, __builtin_bswap32(0xc0000200), 24) == 0);
		KTEST_CASE_EQ(t, r.dynaddr, write_setting(net, "ip_dynaddr", r.dynaddr), 0);

		struct socket *sock;
		KTEST_ASSERT(t, sock_create_kern(net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
		struct sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = silent;
		to.sin_port = __builtin_bswap16(80);
		KTEST_CASE_EQ(t, r.dynaddr,
			      kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), O_NONBLOCK),
			      -EINPROGRESS);
		KTEST_CASE_EQ(t, r.dynaddr, inet_sk(sock->sk)->inet_saddr, first);
		KTEST_ASSERT(t, add_address(net, lo, second, 24) == 0);
		KTEST_ASSERT(t, del_address(net, lo, first, 24) == 0);
		/* The SYN is sent again after a second, then after two: wait for the retransmission to decide. */
		bool decided = false;
		for (int i = 0; i < 1000 && !decided; i++) {
			msleep(10);
			decided = r.moves ? inet_sk(sock->sk)->inet_saddr != first : READ_ONCE(sock->sk->sk_err_soft) != 0;
		}
		KTEST_CASE_EQ(t, r.dynaddr, decided, true);
		KTEST_CASE_EQ(t, r.dynaddr, inet_sk(sock->sk)->inet_saddr, r.moves ? second : first);
		if (!r.moves)
			KTEST_CASE_EQ(t, r.dynaddr, sock->sk->sk_err_soft, EINVAL);
		sock_release(sock);
	}
}

/* An echo request with mark 7 from a raw ICMP socket of 127.0.0.5 to 127.0.0.1: its reply's mark, or -1. */
long echo_reply_mark(struct net *net)
{
	struct socket *sock;
	struct sockaddr_in sin = {};
	struct icmphdr req = {};
	static char buf[256];

	if (sock_create_kern(net, PF_INET, SOCK_RAW, IPPROTO_ICMP, &sock))
		return -1;
	sock->sk->sk_mark = 7;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = SENDER;
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return -1;
	}
	req.type = ICMP_ECHO;
	req.un.echo.id = 0x4242;
	req.checksum = ip_compute_csum(&req, sizeof(req));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = LOOPBACK;
	struct msghdr mh = {};
	struct kvec v = { &req, sizeof(req) };
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	long mark = -1;
	if (kernel_sendmsg(sock, &mh, &v, 1, sizeof(req)) == (int)sizeof(req)) {
		/* Bound to 127.0.0.5, the socket gets the reply only: its buffer's mark, read before it is taken. */
		for (int i = 0; i < 2000 && mark < 0; i++) {
			spin_lock_bh(&sock->sk->sk_receive_queue.lock);
			struct sk_buff *skb = skb_peek(&sock->sk->sk_receive_queue);
			if (skb && skb->len >= 28 && skb->data[20] == ICMP_ECHOREPLY)
				mark = skb->mark;
			spin_unlock_bh(&sock->sk->sk_receive_queue.lock);
			if (mark < 0)
				msleep(5);
		}
	}
	(void)buf;
	sock_release(sock);
	return mark;
}

void replies_reflect_the_mark(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static const struct {
		const char *value;
		long mark;
	} rows[] = { { "0\n", 0 }, { "1\n", 7 }, { "0\n", 0 } };
	for (const auto &r : rows) {
		KTEST_CASE_EQ(t, r.value, write_setting(net, "fwmark_reflect", r.value), 0);
		KTEST_CASE_EQ(t, r.value, echo_reply_mark(net), r.mark);
	}
}

/*
 * Writes to per-namespace settings against their bounds and kinds: a refused
 * write leaves the value as it was; times written in seconds that would not
 * fit in the ticks they are kept in are refused, not wrapped; an inverted
 * ping group range is stored as the empty one.
 */
void setting_bounds(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static char buf[64];

	static const struct {
		const char *name, *write;
		int err;
		const char *reads;
	} rows[] = {
		{ "ip_default_ttl", "1\n", 0, "1\n" },
		{ "ip_default_ttl", "255\n", 0, "255\n" },
		{ "ip_default_ttl", "0\n", -EINVAL, "255\n" },
		{ "ip_default_ttl", "256\n", -EINVAL, "255\n" },
		{ "tcp_syn_retries", "128\n", -EINVAL, "6\n" },
		{ "tcp_syn_retries", "127\n", 0, "127\n" },
		{ "icmp_ratelimit", nullptr, 0, "1000\n" },
		{ "tcp_keepalive_time", nullptr, 0, "7200\n" },
		/* 8589935 seconds are more ticks than an int holds. */
		{ "tcp_keepalive_time", "8589935\n", -EINVAL, "7200\n" },
		{ "tcp_keepalive_time", "8589934\n", 0, "8589934\n" },
		{ "tcp_fin_timeout", "-8589935\n", -EINVAL, "60\n" },
		{ "tcp_keepalive_intvl", "100000000\n", -EINVAL, "75\n" },
		{ "ping_group_range", "100 50\n", 0, "1\t0\n" },
		{ "ping_group_range", "0 2147483648\n", -EINVAL, "1\t0\n" },
		{ "ping_group_range", "0 10\n", 0, "0\t10\n" },
	};
	for (const auto &r : rows) {
		char path[64] = "sys/net/ipv4/";

		strlcat(path, r.name, sizeof(path));
		if (r.write)
			KTEST_CASE_EQ(t, r.name, write_setting(net, r.name, r.write), r.err);
		KTEST_CASE_EQ(t, r.name, strcmp(netns_proc(net, path, buf, sizeof(buf)), r.reads), 0);
	}
}

} // namespace

KTEST_SUITE(ipv4_sysctl, KTEST_CASE(nonlocal_bind_and_pmtu_default), KTEST_CASE(reserved_ports),
	    KTEST_CASE(replies_reflect_the_mark), KTEST_CASE(local_port_range_writes),
	    KTEST_CASE(dynaddr_moves_connecting_socket), KTEST_CASE(setting_bounds));
