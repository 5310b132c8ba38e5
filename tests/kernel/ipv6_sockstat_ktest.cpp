/*
 * /proc/net/sockstat6 of a namespace of its own: each IPv6 socket a table
 * opens (bound UDP, raw ICMPv6, a TCP listener) counts once on its
 * protocol's line while it is in the tables, IPv4 sockets never do, and
 * every count is back where it was when they close; no reassembly pending
 * shows as no memory. A TCP, UDP or UDP-Lite socket connected to an
 * IPv4-mapped peer becomes an IPv4 socket of its protocol
 * (IP6_OPT_ADDRFORM), its count moving with it; a table of sockets that
 * cannot. Each device's counters in dev_snmp6. Two
 * first sends of one unbound socket bind it to one port, counted once.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <varno/sock.h>
#include <varno/ipv6.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/protocol.h>
#include <net/transp_v6.h>
#include <varno/tcp.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include "ktest_testnet.h"
#include "ktest_threads.h"
#include "ktest_procfs.h"
#include <net/addrconf.h>
#include <varno/rtnetlink.h>

namespace {

const char *net_proc(struct net *net, const char *name, char *buf, size_t size)
{
	char path[64];
	struct nsproxy *old = current->nsproxy;
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

	buf[0] = 0;
	if (IS_ERR(np))
		return buf;
	put_net(np->net_ns);
	np->net_ns = get_net(net);
	get_nsproxy(old);
	switch_task_namespaces(current, np);
	snprintf(path, sizeof(path), "net/%s", name);
	ktest_procfs::read(path, buf, size, false);
	switch_task_namespaces(current, old);
	return buf;
}

enum { TCP6, UDP6, UDPLITE6, RAW6, LINES };
constexpr const char *line_names[LINES] = { "TCP6: inuse ", "UDP6: inuse ", "UDPLITE6: inuse ", "RAW6: inuse " };

/* The in-use counts of the file, -1 for a missing line. */
struct Counts {
	long v[LINES];
};

Counts read_counts(struct net *net, char *frag_line, size_t frag_len)
{
	char buf[512];
	Counts c;

	net_proc(net, "sockstat6", buf, sizeof(buf));
	for (int i = 0; i < LINES; i++) {
		const char *p = strstr(buf, line_names[i]);
		c.v[i] = p ? simple_strtol(p + strlen(line_names[i]), nullptr, 10) : -1;
	}
	const char *f = strstr(buf, "FRAG6: ");
	snprintf(frag_line, frag_len, "%s", f ? f : "");
	return c;
}

struct socket *open_sock(struct net *net, int family, int type, int proto, bool listen)
{
	struct socket *s;

	if (sock_create_kern(net, family, type, proto, &s))
		return nullptr;
	if (type == SOCK_DGRAM || listen) {
		struct sockaddr_storage ss = {};
		int len;

		if (family == PF_INET6) {
			auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
			sin6->sin6_family = AF_INET6;
			len = sizeof(*sin6);
		} else {
			auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
			sin->sin_family = AF_INET;
			len = sizeof(*sin);
		}
		if (kernel_bind(s, reinterpret_cast<struct sockaddr *>(&ss), len) || (listen && kernel_listen(s, 4))) {
			sock_release(s);
			return nullptr;
		}
	}
	return s;
}

void sockets_counted_while_in_use(struct ktest *t)
{
	TestNet n;
	KTEST_ASSERT(t, n.net());
	char frag[64];
	const Counts base = read_counts(n.net(), frag, sizeof(frag));
	for (int i = 0; i < LINES; i++)
		KTEST_EXPECT(t, base.v[i] >= 0);
	KTEST_EXPECT_EQ(t, strcmp(frag, "FRAG6: inuse 0 memory 0\n"), 0);

	const struct {
		const char *what;
		int family, type, proto;
		bool listen;
		int line; /* the line it counts on, or -1 */
	} socks[] = {
		{ "a bound UDP socket", PF_INET6, SOCK_DGRAM, IPPROTO_UDP, false, UDP6 },
		{ "a second one", PF_INET6, SOCK_DGRAM, IPPROTO_UDP, false, UDP6 },
		{ "a raw ICMPv6 socket", PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, false, RAW6 },
		{ "a TCP listener", PF_INET6, SOCK_STREAM, IPPROTO_TCP, true, TCP6 },
		{ "an unbound TCP socket", PF_INET6, SOCK_STREAM, IPPROTO_TCP, false, -1 },
		{ "an IPv4 UDP socket", PF_INET, SOCK_DGRAM, IPPROTO_UDP, false, -1 },
	};
	struct socket *open[6] = {};
	Counts want = base;
	for (size_t i = 0; i < sizeof(socks) / sizeof(socks[0]); i++) {
		const auto &c = socks[i];

		open[i] = open_sock(n.net(), c.family, c.type, c.proto, c.listen);
		KTEST_CASE_EQ(t, c.what, open[i] != nullptr, true);
		if (c.line >= 0)
			want.v[c.line]++;
		const Counts got = read_counts(n.net(), frag, sizeof(frag));
		for (int l = 0; l < LINES; l++)
			KTEST_CASE_EQ(t, c.what, got.v[l], want.v[l]);
	}
	for (auto *s : open)
		if (s)
			sock_release(s);
	const Counts after = read_counts(n.net(), frag, sizeof(frag));
	for (int l = 0; l < LINES; l++)
		KTEST_CASE_EQ(t, line_names[l], after.v[l], base.v[l]);
}

int addrform(struct socket *s, int val)
{
	return kernel_setsockopt(s, SOL_IPV6, IP6_OPT_ADDRFORM, reinterpret_cast<char *>(&val), sizeof(val));
}

struct sockaddr_in6 mapped(u32 a, u16 port)
{
	struct sockaddr_in6 sin6 = {};

	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = __builtin_bswap16(port);
	sin6.sin6_addr.s6_addr32[2] = __builtin_bswap32(0xffff);
	sin6.sin6_addr.s6_addr32[3] = __builtin_bswap32(a);
	return sin6;
}

/* The next bytes on s within a second, or -EAGAIN. */
int recv_wait(struct socket *s, char *buf, size_t len)
{
	for (int i = 0;; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, len };
		int got = kernel_recvmsg(s, &mh, &v, 1, len, MSG_DONTWAIT);

		if (got != -EAGAIN || i >= 1000)
			return got;
		msleep(1);
	}
}

int send_text(struct socket *s, const char *text)
{
	struct msghdr mh = {};
	struct kvec v = { const_cast<char *>(text), strlen(text) };

	return kernel_sendmsg(s, &mh, &v, 1, strlen(text));
}

void address_form_conversion(struct ktest *t)
{
	TestNet n;
	KTEST_ASSERT(t, n.net());
	constexpr u32 LOOP4 = 0x7f000001;
	constexpr u16 PORT = 5730;

	/* An IPv4 peer for both protocols on 127.0.0.1. */
	struct socket *peer_udp = udp_socket(n.net(), __builtin_bswap32(LOOP4), PORT);
	struct socket *listener = open_sock(n.net(), PF_INET, SOCK_STREAM, IPPROTO_TCP, false);
	KTEST_ASSERT(t, peer_udp && listener);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = __builtin_bswap16(PORT);
	sin.sin_addr.s_addr = __builtin_bswap32(LOOP4);
	KTEST_ASSERT(t, !kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) &&
				!kernel_listen(listener, 4));

	struct socket *raw = open_sock(n.net(), PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, false);
	struct socket *unconnected = open_sock(n.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, false);
	struct socket *v6peer = open_sock(n.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, false);
	struct sockaddr_in6 to6 = {};
	to6.sin6_family = AF_INET6;
	to6.sin6_port = __builtin_bswap16(PORT);
	to6.sin6_addr.s6_addr32[3] = __builtin_bswap32(1); /* ::1 */
	KTEST_ASSERT(t, raw && unconnected && v6peer &&
				!kernel_connect(v6peer, reinterpret_cast<struct sockaddr *>(&to6), sizeof(to6), 0));
	const struct {
		const char *what;
		struct socket *s;
		int val;
		int err;
	} refused[] = {
		{ "a raw socket", raw, PF_INET, -ENOPROTOOPT },
		{ "an unconnected UDP socket", unconnected, PF_INET, -ENOTCONN },
		{ "a UDP socket with an IPv6 peer", v6peer, PF_INET, -EADDRNOTAVAIL },
		{ "a form other than IPv4", v6peer, PF_INET6, -EINVAL },
	};
	for (const auto &c : refused)
		KTEST_CASE_EQ(t, c.what, addrform(c.s, c.val), c.err);

	/* UDP: connected to the mapped peer, it becomes an IPv4 socket and its count moves. */
	struct socket *u = open_sock(n.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, false);
	struct sockaddr_in6 to = mapped(LOOP4, PORT);
	KTEST_ASSERT(t, u && !kernel_connect(u, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0));
	const int udp6 = sock_prot_inuse_get(n.net(), &udpv6_prot), udp4 = sock_prot_inuse_get(n.net(), &udp_prot);
	KTEST_EXPECT_EQ(t, addrform(u, PF_INET), 0);
	KTEST_EXPECT(t, u->sk->sk_family == PF_INET && u->ops == &inet_dgram_ops && u->sk->sk_prot == &udp_prot);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(n.net(), &udpv6_prot), udp6 - 1);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(n.net(), &udp_prot), udp4 + 1);
	char buf[32];
	KTEST_EXPECT_EQ(t, send_text(u, "over IPv4"), 9);
	KTEST_EXPECT_EQ(t, recv_wait(peer_udp, buf, sizeof(buf)), 9);

	/* UDP-Lite: it becomes an IPv4 UDP-Lite socket, its count moving from the IPv6 line to the IPv4 one. */
	struct socket *lite_peer = open_sock(n.net(), PF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, false);
	struct socket *lite = open_sock(n.net(), PF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE, false);
	struct sockaddr_in lite_at = {};
	int lite_at_len = sizeof(lite_at);
	KTEST_ASSERT(t, lite_peer && lite &&
				kernel_getsockname(lite_peer, reinterpret_cast<struct sockaddr *>(&lite_at), &lite_at_len) >= 0);
	struct sockaddr_in6 lite_to = mapped(LOOP4, __builtin_bswap16(lite_at.sin_port));
	KTEST_ASSERT(t, !kernel_connect(lite, reinterpret_cast<struct sockaddr *>(&lite_to), sizeof(lite_to), 0));
	const int lite6 = sock_prot_inuse_get(n.net(), &udplitev6_prot);
	const int lite4 = sock_prot_inuse_get(n.net(), &udplite_prot);
	KTEST_EXPECT_EQ(t, addrform(lite, PF_INET), 0);
	KTEST_EXPECT(t, lite->sk->sk_family == PF_INET && lite->ops == &inet_dgram_ops &&
				lite->sk->sk_prot == &udplite_prot);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(n.net(), &udplitev6_prot), lite6 - 1);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(n.net(), &udplite_prot), lite4 + 1);
	KTEST_EXPECT_EQ(t, send_text(lite, "lite over IPv4"), 14);
	KTEST_EXPECT_EQ(t, recv_wait(lite_peer, buf, sizeof(buf)), 14);
	sock_release(lite);
	sock_release(lite_peer);

	/* TCP: the same for an established connection, which goes on carrying data. */
	struct socket *c = open_sock(n.net(), PF_INET6, SOCK_STREAM, IPPROTO_TCP, false), *accepted = nullptr;
	KTEST_ASSERT(t, c && !kernel_connect(c, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0));
	KTEST_ASSERT(t, kernel_accept(listener, &accepted, 0) == 0);
	KTEST_EXPECT_EQ(t, addrform(c, PF_INET), 0);
	KTEST_EXPECT(t, c->sk->sk_family == PF_INET && c->ops == &inet_stream_ops && c->sk->sk_prot == &tcp_prot);
	KTEST_EXPECT_EQ(t, send_text(c, "still here"), 10);
	KTEST_EXPECT_EQ(t, recv_wait(accepted, buf, sizeof(buf)), 10);
	/* It is an IPv4 socket now: the IPv6 options are not its own. */
	KTEST_EXPECT_EQ(t, addrform(c, PF_INET), -ENOPROTOOPT);

	struct socket *const all[] = { accepted, c, u, v6peer, unconnected, raw, listener, peer_udp };
	for (struct socket *s : all)
		if (s)
			sock_release(s);
}

/* The devices of the pair pass every frame (a type of this file's own). */
struct PassAll {
	bool sent(struct sk_buff *) { return true; }
};

/* Whether the counter line "name<TAB>value" of text shows value. */
bool shows(const char *text, const char *name, unsigned long value)
{
	char line[64];

	snprintf(line, sizeof(line), "\n%-32s\t%lu\n", name, value);
	return strstr(text, line) != nullptr;
}

/*
 * dev_snmp6: a file per device of the namespace, named as the device and
 * following its renames, gone with the device; it opens with the device's
 * index and has the IPv6 and ICMPv6 lists but no UDP ones. An echo request
 * to ::1 is counted on lo's file, answered reply included.
 */
void device_counter_files(struct ktest *t)
{
	static char buf[8192];
	struct net *net0;
	int ifindex;
	{
		LinkPair<PassAll> lp("dsn0", "dsn1", 0x40, 0, 0);
		KTEST_ASSERT(t, lp.ok());
		net0 = get_net(lp.net(0));
		ifindex = lp.dev[0]->ifindex;
		char head[64];
		snprintf(head, sizeof(head), "%-32s\t%d\nIp6InReceives ", "ifIndex", ifindex);
		net_proc(net0, "dev_snmp6/dsn0", buf, sizeof(buf));
		KTEST_EXPECT(t, !strncmp(buf, head, strlen(head)));
		KTEST_EXPECT(t, strstr(buf, "\nIcmp6InMsgs ") && strstr(buf, "\nIcmp6OutMLDv2Reports "));
		KTEST_EXPECT(t, !strstr(buf, "Udp"));
		/* The other namespace's device has its file there, not here. */
		KTEST_EXPECT(t, __in6_dev_get(lp.dev[1])->stats.proc_dir_entry != nullptr);
		KTEST_EXPECT_EQ(t, net_proc(net0, "dev_snmp6/dsn1", buf, sizeof(buf))[0], '\0');

		int err;
		{
			RtnlGuard g;
			dev_close(lp.dev[0]);
			err = dev_change_name(lp.dev[0], "dsn9");
		}
		KTEST_EXPECT_EQ(t, err, 0);
		KTEST_EXPECT_EQ(t, net_proc(net0, "dev_snmp6/dsn0", buf, sizeof(buf))[0], '\0');
		net_proc(net0, "dev_snmp6/dsn9", buf, sizeof(buf));
		KTEST_EXPECT(t, !strncmp(buf, head, strlen(head)));
		{
			RtnlGuard g;
			err = dev_change_name(lp.dev[0], "dsn0");
			dev_open(lp.dev[0]);
		}
		KTEST_EXPECT_EQ(t, err, 0);

		/* A device moved to another namespace takes its file along, and back again. */
		for (int to = 1; to >= 0; to--) {
			{
				RtnlGuard g;
				err = dev_change_net_namespace(lp.dev[0], lp.net(to), nullptr);
			}
			KTEST_CASE_EQ(t, to ? "moved away" : "moved back", err, 0);
			snprintf(head, sizeof(head), "%-32s\t%d\nIp6InReceives ", "ifIndex", lp.dev[0]->ifindex);
			net_proc(lp.net(to), "dev_snmp6/dsn0", buf, sizeof(buf));
			KTEST_CASE_EQ(t, to ? "moved away" : "moved back", !strncmp(buf, head, strlen(head)), true);
			KTEST_CASE_EQ(t, to ? "moved away" : "moved back",
				      net_proc(lp.net(1 - to), "dev_snmp6/dsn0", buf, sizeof(buf))[0], '\0');
		}
	}
	/* The devices are gone, and their files with them. */
	KTEST_EXPECT_EQ(t, net_proc(net0, "dev_snmp6/dsn0", buf, sizeof(buf))[0], '\0');
	KTEST_EXPECT_EQ(t, net_proc(net0, "dev_snmp6/dsn9", buf, sizeof(buf))[0], '\0');
	put_net(net0);

	TestNet n;
	KTEST_ASSERT(t, n.net());
	net_proc(n.net(), "dev_snmp6/lo", buf, sizeof(buf));
	KTEST_EXPECT(t, shows(buf, "Icmp6InEchos", 0) && shows(buf, "Icmp6OutEchoReplies", 0));
	KTEST_EXPECT(t, !strstr(buf, "Type"));
	struct socket *raw;
	KTEST_ASSERT(t, sock_create_kern(n.net(), PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &raw) == 0);
	struct sockaddr_in6 to = {};
	to.sin6_family = AF_INET6;
	to.sin6_addr.s6_addr[15] = 1;
	u8 req[12] = { ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 0, 0, 9, 'e', 'c', 'h', 'o' };
	struct kvec iov = { req, sizeof(req) };
	struct msghdr m = {};
	m.msg_name = &to;
	m.msg_namelen = sizeof(to);
	KTEST_EXPECT_EQ(t, kernel_sendmsg(raw, &m, &iov, 1, sizeof(req)), (int)sizeof(req));
	/* The reply is sent from the softirq that took the request: wait for it to come back. */
	char reply[64];
	KTEST_EXPECT_EQ(t, recv_wait(raw, reply, sizeof(reply)), (int)sizeof(req));
	KTEST_EXPECT_EQ(t, recv_wait(raw, reply, sizeof(reply)), (int)sizeof(req));
	KTEST_EXPECT_EQ(t, (u8)reply[0], ICMPV6_ECHO_REPLY);
	net_proc(n.net(), "dev_snmp6/lo", buf, sizeof(buf));
	const struct {
		const char *name;
		unsigned long value;
	} want[] = {
		/* The raw socket's request leaves by lo too: counted there with the reply. */
		{ "Ip6InReceives", 2 }, { "Ip6InDelivers", 2 }, { "Ip6OutRequests", 2 }, { "Icmp6InMsgs", 2 },
		{ "Icmp6OutMsgs", 2 }, { "Icmp6InEchos", 1 }, { "Icmp6InEchoReplies", 1 }, { "Icmp6OutEchos", 1 },
		{ "Icmp6OutEchoReplies", 1 }, { "Icmp6InType128", 1 }, { "Icmp6InType129", 1 },
		{ "Icmp6OutType128", 1 }, { "Icmp6OutType129", 1 },
	};
	for (const auto &w : want)
		KTEST_CASE_EQ(t, w.name, shows(buf, w.name, w.value), true);
	sock_release(raw);
}

struct first_send {
	struct socket *sock;
	struct sockaddr_in6 to;
	int ret;
	bool done;
};

int send_one(void *data)
{
	auto *a = static_cast<first_send *>(data);
	struct msghdr mh = {};
	char byte = 'x';
	struct kvec v = { &byte, 1 };

	mh.msg_name = &a->to;
	mh.msg_namelen = sizeof(a->to);
	a->ret = kernel_sendmsg(a->sock, &mh, &v, 1, 1);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * The first send of an unbound socket binds it to a port of its own
 * choosing. Two such sends (two processes sharing the socket) that both find
 * it unbound queue on its lock; the second must find the port the first one
 * took. Binding it again hashed the socket a second time, with its first
 * entry still linked in the first port's chain: the count rose by two, fell
 * by one at close, and the chain kept the closed socket (a trinity run left
 * such a UDP-Lite socket, port 0, no inode, in /proc/net/udplite6).
 */
void first_sends_bind_once(struct ktest *t)
{
	TestNet n;
	KTEST_ASSERT(t, n.net());
	static const struct {
		const char *name;
		int proto, line;
	} rows[] = {
		{ "UDP", IPPROTO_UDP, UDP6 },
		{ "UDP-Lite", IPPROTO_UDPLITE, UDPLITE6 },
	};
	char frag[64];
	for (const auto &r : rows) {
		const long before = read_counts(n.net(), frag, sizeof(frag)).v[r.line];
		struct socket *s;
		KTEST_ASSERT(t, !sock_create_kern(n.net(), PF_INET6, SOCK_DGRAM, r.proto, &s));
		first_send a[2] = { { s, mapped(0x7f000001, 5731), 0, false }, { s, mapped(0x7f000001, 5731), 0, false } };
		struct task_struct *th[2];

		lock_sock(s->sk);
		for (int i = 0; i < 2; i++) {
			th[i] = kthread_run(send_one, &a[i], "ktest_6send");
			KTEST_ASSERT(t, !IS_ERR(th[i]));
		}
		KTEST_CASE_EQ(t, r.name, ktest_threads::yield_until([&] {
			return ktest_threads::is_asleep(th[0]) && ktest_threads::is_asleep(th[1]);
		}), true);
		release_sock(s->sk);
		for (int i = 0; i < 2; i++) {
			KTEST_CASE_EQ(t, r.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(a[i].done); }),
				      true);
			kthread_stop(th[i]);
		}
		KTEST_CASE_EQ(t, r.name, inet_sk(s->sk)->inet_num != 0, true);
		KTEST_CASE_EQ(t, r.name, (unsigned int)__builtin_bswap16(inet_sk(s->sk)->inet_sport),
			      (unsigned int)inet_sk(s->sk)->inet_num);
		KTEST_CASE_EQ(t, r.name, read_counts(n.net(), frag, sizeof(frag)).v[r.line], before + 1);
		sock_release(s);
		KTEST_CASE_EQ(t, r.name, read_counts(n.net(), frag, sizeof(frag)).v[r.line], before);
	}
}

} // namespace

KTEST_SUITE(ipv6_sockstat, KTEST_CASE(sockets_counted_while_in_use), KTEST_CASE(address_form_conversion),
	    KTEST_CASE(device_counter_files),
	    KTEST_CASE(first_sends_bind_once));
