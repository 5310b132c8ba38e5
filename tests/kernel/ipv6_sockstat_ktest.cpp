/*
 * /proc/net/sockstat6 of a namespace of its own: each IPv6 socket a table
 * opens (bound UDP, raw ICMPv6, a TCP listener) counts once on its
 * protocol's line while it is in the tables, IPv4 sockets never do, and
 * every count is back where it was when they close; no reassembly pending
 * shows as no memory.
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

} // namespace

KTEST_SUITE(ipv6_sockstat, KTEST_CASE(sockets_counted_while_in_use));
