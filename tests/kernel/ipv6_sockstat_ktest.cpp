/*
 * /proc/net/sockstat6 of a namespace of its own: each IPv6 socket a table
 * opens (bound UDP, raw ICMPv6, a TCP listener) counts once on its
 * protocol's line while it is in the tables, IPv4 sockets never do, and
 * every count is back where it was when they close; no reassembly pending
 * shows as no memory. A TCP or UDP socket connected to an IPv4-mapped peer
 * becomes an IPv4 socket (IP6_OPT_ADDRFORM), its count moving with it; a
 * table of sockets that cannot.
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
#include "ktest_testnet.h"
#include "ktest_procfs.h"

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

} // namespace

KTEST_SUITE(ipv6_sockstat, KTEST_CASE(sockets_counted_while_in_use), KTEST_CASE(address_form_conversion));
