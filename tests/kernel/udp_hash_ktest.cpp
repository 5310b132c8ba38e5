/*
 * The UDP socket table with its two kinds of buckets, in namespaces of the
 * cases' own: binds that must and must not clash, both with one holder of
 * the port (searched in the port's bucket) and with a crowd of them
 * (searched in the buckets of the address and of the wildcard); lookups on a
 * crowded port that pick the bound, wildcard or connected socket; and
 * sockets that move between buckets when connect or disconnect changes
 * their bound address.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <net/udp.h>
#include <net/inet_sock.h>
#include <varno/ipv6.h>
#include <uapi/varno/in6.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)a | (__be32)b << 8 | (__be32)c << 16 | (__be32)d << 24;
}

constexpr u16 PORT = 4711;
/* More holders than the port's bucket is scanned for. */
constexpr int CROWD = UDP_HSLOT_SCAN_MAX + 3;

/* A UDP socket of net bound to addr:port, SO_REUSEADDR as asked: the socket, or the bind error in *err. */
struct socket *bound(struct net *net, __be32 addr, u16 port, bool reuse, int *err)
{
	struct socket *sock;
	struct sockaddr_in sin = {};

	*err = sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
	if (*err)
		return nullptr;
	sock->sk->sk_reuse = reuse ? 1 : 0;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = __builtin_bswap16(port);
	*err = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	if (*err) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int connect_to(struct socket *sock, __be32 addr, u16 port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = __builtin_bswap16(port);
	return kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0);
}

int disconnect(struct socket *sock)
{
	struct sockaddr sa = {};

	sa.sa_family = AF_UNSPEC;
	return kernel_connect(sock, &sa, sizeof(sa), 0);
}

/* The socket a datagram from saddr:sport to daddr:PORT goes to (its reference dropped), or none. */
struct sock *receiver(struct net *net, __be32 saddr, u16 sport, __be32 daddr)
{
	struct sock *sk = udp4_lib_lookup(net, saddr, __builtin_bswap16(sport), daddr, __builtin_bswap16(PORT), 0);

	if (sk)
		sock_put(sk);
	return sk;
}

struct Holders {
	struct socket *s[CROWD + 1] = {};
	int n = 0;
	~Holders()
	{
		for (int i = 0; i < n; i++)
			sock_release(s[i]);
	}
};

/*
 * The same table of binds against a port held once and held by a crowd:
 * the answer must not depend on which buckets the search went through.
 */
void binds_clash_alike_few_and_crowded(struct ktest *t)
{
	static const struct {
		const char *name;
		__be32 addr;
		bool reuse;
		int want;
	} rows[] = {
		{ "the held address", ip(127, 0, 0, 10), false, -EADDRINUSE },
		{ "the held address, only the newcomer reusing", ip(127, 0, 0, 10), true, -EADDRINUSE },
		{ "another address", ip(127, 0, 0, 99), false, 0 },
		{ "the wildcard over held addresses", 0, false, -EADDRINUSE },
		{ "the wildcard, only the newcomer reusing", 0, true, -EADDRINUSE },
	};
	static const int crowds[] = { 1, CROWD };

	for (int crowd : crowds) {
		TestNet tn;
		struct net *net = tn.net();
		Holders h;
		int err;

		KTEST_ASSERT(t, net);
		for (; h.n < crowd; h.n++) {
			h.s[h.n] = bound(net, ip(127, 0, 0, (u8)(10 + h.n)), PORT, false, &err);
			KTEST_ASSERT(t, h.s[h.n]);
		}
		for (const auto &r : rows) {
			struct socket *s = bound(net, r.addr, PORT, r.reuse, &err);

			KTEST_CASE_EQ(t, r.name, err, r.want);
			if (s)
				sock_release(s);
		}
	}
	/* A wildcard holder: a crowd of reusing binds may join it, a specific one without reuse may not. */
	TestNet tn;
	struct net *net = tn.net();
	Holders h;
	int err;

	KTEST_ASSERT(t, net);
	h.s[h.n++] = bound(net, 0, PORT, true, &err);
	KTEST_ASSERT(t, h.s[0]);
	for (; h.n <= CROWD; h.n++) {
		h.s[h.n] = bound(net, ip(127, 0, 0, (u8)(10 + h.n)), PORT, true, &err);
		KTEST_CASE_EQ(t, "reusing binds beside a reusing wildcard", err, 0);
		KTEST_ASSERT(t, h.s[h.n]);
	}
	struct socket *s = bound(net, ip(127, 0, 0, 99), PORT, false, &err);
	KTEST_CASE_EQ(t, "a bind without reuse beside the wildcard", err, -EADDRINUSE);
	if (s)
		sock_release(s);
}

/* Lookups on a crowded port: the most specific socket wins, wherever it is kept. */
void crowded_port_lookups(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	Holders h;
	int err;

	KTEST_ASSERT(t, net);
	struct socket *wild = bound(net, 0, PORT, true, &err);
	KTEST_ASSERT(t, wild);
	for (; h.n < CROWD; h.n++) {
		h.s[h.n] = bound(net, ip(127, 0, 0, (u8)(10 + h.n)), PORT, true, &err);
		KTEST_ASSERT(t, h.s[h.n]);
	}
	/* A wildcard socket connected to one peer: it beats the address's own socket for that peer. */
	struct socket *peer_wild = bound(net, 0, PORT, true, &err);
	KTEST_ASSERT(t, peer_wild);
	KTEST_ASSERT(t, connect_to(peer_wild, ip(127, 0, 0, 200), 999) == 0);
	/* Connect bound it to the address routing chose towards the peer. */
	const __be32 chosen = inet_sk(peer_wild->sk)->inet_rcv_saddr;
	KTEST_EXPECT(t, chosen != 0);

	static const struct {
		const char *name;
		__be32 saddr;
		u16 sport;
		__be32 daddr;
		int holder; /* index of the expected socket in h, or -1 the wildcard, -2 the connected one */
	} rows[] = {
		{ "to a bound address", ip(127, 0, 0, 1), 1000, ip(127, 0, 0, 12), 2 },
		{ "to the last bound address", ip(127, 0, 0, 1), 1000, ip(127, 0, 0, 10 + CROWD - 1), CROWD - 1 },
		{ "to an address no one bound", ip(127, 0, 0, 1), 1000, ip(127, 0, 0, 77), -1 },
		{ "from the connected peer", ip(127, 0, 0, 200), 999, 0, -2 },
		{ "from the peer's host, another port", ip(127, 0, 0, 200), 998, 0, -3 },
	};
	for (const auto &r : rows) {
		const __be32 daddr = r.daddr ? r.daddr : chosen;
		struct sock *want;

		if (r.holder >= 0)
			want = h.s[r.holder]->sk;
		else if (r.holder == -1 || (r.holder == -3 && !(__builtin_bswap32(chosen) >= __builtin_bswap32(ip(127, 0, 0, 10)) &&
							       __builtin_bswap32(chosen) < __builtin_bswap32(ip(127, 0, 0, 10 + CROWD)))))
			want = wild->sk;
		else if (r.holder == -3)
			want = h.s[__builtin_bswap32(chosen) - __builtin_bswap32(ip(127, 0, 0, 10))]->sk;
		else
			want = peer_wild->sk;
		KTEST_CASE_EQ(t, r.name, receiver(net, r.saddr, r.sport, daddr) == want, true);
	}

	/* Disconnected, it is a plain wildcard socket again, kept with the others of its kind. */
	KTEST_ASSERT(t, disconnect(peer_wild) == 0);
	KTEST_EXPECT_EQ(t, inet_sk(peer_wild->sk)->inet_rcv_saddr, 0U);
	sock_release(wild);
	KTEST_EXPECT(t, receiver(net, ip(127, 0, 0, 200), 999, ip(127, 0, 0, 77)) == peer_wild->sk);
	sock_release(peer_wild);
}

/* The endpoints of the cases across families: IPv4, IPv6, IPv6-only and IPv4-mapped. */
enum Ep { W4, L4, L4_6, W6, W6_ONLY, L6, M4, M4_6, MW };

struct socket *family_socket(struct net *net, Ep e)
{
	const bool v6 = !(e == W4 || e == L4 || e == L4_6);
	struct socket *sock;
	int one = 1;

	if (sock_create_kern(net, v6 ? PF_INET6 : PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	if (e == W6_ONLY &&
	    kernel_setsockopt(sock, IPPROTO_IPV6, IP6_OPT_V6ONLY, reinterpret_cast<char *>(&one), sizeof(one))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int family_bind(struct socket *sock, Ep e, u16 port)
{
	struct sockaddr_storage ss = {};
	int len;

	if (e == W4 || e == L4 || e == L4_6) {
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);

		sin->sin_family = AF_INET;
		sin->sin_port = __builtin_bswap16(port);
		sin->sin_addr.s_addr = e == W4 ? 0 : e == L4 ? ip(127, 0, 0, 1) : ip(127, 0, 0, 6);
		len = sizeof(*sin);
	} else {
		auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);

		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = __builtin_bswap16(port);
		if (e == L6)
			sin6->sin6_addr.s6_addr[15] = 1;
		if (e == M4 || e == M4_6 || e == MW) {
			sin6->sin6_addr.s6_addr32[2] = __builtin_bswap32(0xffff);
			sin6->sin6_addr.s6_addr32[3] = e == M4 ? ip(127, 0, 0, 1) : e == M4_6 ? ip(127, 0, 0, 6) : 0;
		}
		len = sizeof(*sin6);
	}
	return kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&ss), len);
}

/*
 * IPv4 and IPv6 sockets on one port: a wildcard takes the other family's
 * datagrams and port unless it is IPv6-only, an IPv4-mapped address is an
 * IPv4 address, and a socket bound to an IPv6 address proper meets only the
 * IPv4 wildcard in bind, not the address its IPv4 fields hold (127.0.0.6),
 * nor does it take IPv4 datagrams to that address. Nor does an IPv6 socket
 * whose connect to an IPv6 peer failed take IPv4 datagrams as if from it.
 */
void families_share_ports_and_datagrams(struct ktest *t)
{
	static const struct {
		const char *name;
		Ep first, second;
		int want;
	} binds[] = {
		{ "IPv6 wildcard, then IPv4 wildcard", W6, W4, -EADDRINUSE },
		{ "IPv6-only wildcard, then IPv4 wildcard", W6_ONLY, W4, 0 },
		{ "IPv4 wildcard, then IPv6 wildcard", W4, W6, -EADDRINUSE },
		{ "IPv4 wildcard, then IPv6-only wildcard", W4, W6_ONLY, 0 },
		{ "IPv4 address, then the same mapped", L4, M4, -EADDRINUSE },
		{ "mapped address, then the same IPv4", M4, L4, -EADDRINUSE },
		{ "mapped wildcard, then an IPv4 address", MW, L4, -EADDRINUSE },
		{ "IPv6 wildcard, then ::1", W6, L6, -EADDRINUSE },
		{ "IPv4 address, then ::1", L4, L6, 0 },
		{ "::1, then an IPv4 address", L6, L4, 0 },
		{ "::1, then IPv4 wildcard", L6, W4, -EADDRINUSE },
		{ "::1, then the IPv4 address its IPv4 fields hold", L6, L4_6, 0 },
		{ "::1, then that address mapped", L6, M4_6, 0 },
		{ "127.0.0.6 mapped, then the same IPv4", M4_6, L4_6, -EADDRINUSE },
	};
	static const struct {
		const char *name;
		Ep holder;
		bool failed_connect; /* the holder's connect to an unreachable IPv6 peer failed */
		bool reached;	     /* an IPv4 datagram from 127.0.0.6 to 127.0.0.6 reaches the holder */
	} lookups[] = {
		{ "IPv4 holder of 127.0.0.6", L4_6, false, true },
		{ "IPv6 wildcard holder", W6, false, true },
		{ "IPv6-only wildcard holder", W6_ONLY, false, false },
		{ "holder of 127.0.0.6 mapped", M4_6, false, true },
		{ "holder of ::1", L6, false, false },
		{ "IPv6 wildcard holder pointed at an IPv6 peer", W6, true, false },
	};
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	for (const auto &c : binds) {
		struct socket *s1 = family_socket(net, c.first);
		struct socket *s2 = family_socket(net, c.second);

		KTEST_ASSERT(t, s1 && s2);
		KTEST_CASE_EQ(t, c.name, family_bind(s1, c.first, 0), 0);
		KTEST_CASE_EQ(t, c.name, family_bind(s2, c.second, inet_sk(s1->sk)->inet_num), c.want);
		sock_release(s2);
		sock_release(s1);
	}
	for (const auto &c : lookups) {
		struct socket *s = family_socket(net, c.holder);

		KTEST_ASSERT(t, s);
		KTEST_CASE_EQ(t, c.name, family_bind(s, c.holder, PORT), 0);
		if (c.failed_connect) {
			struct sockaddr_in6 peer = {};

			peer.sin6_family = AF_INET6;
			peer.sin6_port = __builtin_bswap16(PORT);
			peer.sin6_addr.s6_addr32[0] = __builtin_bswap32(0x20010db8);
			peer.sin6_addr.s6_addr[15] = 1;
			KTEST_CASE_EQ(t, c.name,
				      kernel_connect(s, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer), 0) < 0,
				      true);
		}
		KTEST_CASE_EQ(t, c.name, receiver(net, ip(127, 0, 0, 6), PORT, ip(127, 0, 0, 6)) == s->sk, c.reached);
		sock_release(s);
	}
}

/* Whether sk is linked in the secondary bucket its hash value names. */
bool in_own_bucket(struct sock *sk)
{
	struct udp_hslot *hslot2 = udp_hashslot2(&udp_table, udp_portaddr_hash(sk));
	struct sock *sk2;
	bool found = false;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk2, &hslot2->head, __sk_common.skc_portaddr_node)
		found |= sk2 == sk;
	rcu_read_unlock();
	return found;
}

/*
 * Connect binds a wildcard socket to an address and disconnect takes it
 * back: each time the socket moves to the bucket of sockets bound like it.
 */
void connect_moves_socket_between_buckets(struct ktest *t)
{
	static const int crowds[] = { 0, CROWD };

	for (int crowd : crowds) {
		TestNet tn;
		struct net *net = tn.net();
		Holders h;
		int err;

		KTEST_ASSERT(t, net);
		for (; h.n < crowd; h.n++) {
			h.s[h.n] = bound(net, ip(127, 0, 0, (u8)(100 + h.n)), PORT, true, &err);
			KTEST_ASSERT(t, h.s[h.n]);
		}
		struct socket *c = bound(net, 0, PORT, true, &err);
		KTEST_ASSERT(t, c);
		KTEST_ASSERT(t, connect_to(c, ip(127, 0, 0, 5), 2000) == 0);
		const __be32 local = inet_sk(c->sk)->inet_rcv_saddr;
		KTEST_ASSERT(t, local != 0);
		/* Sockets bound the same way from the start, for their hash values. */
		struct socket *like_wild = bound(net, 0, PORT, true, &err);
		struct socket *like_local = bound(net, local, PORT, true, &err);
		KTEST_ASSERT(t, like_wild && like_local);

		KTEST_EXPECT_EQ(t, udp_portaddr_hash(c->sk), udp_portaddr_hash(like_local->sk));
		KTEST_EXPECT(t, in_own_bucket(c->sk));
		/* The connected socket beats the one merely bound to the address, for its peer only. */
		KTEST_EXPECT(t, receiver(net, ip(127, 0, 0, 5), 2000, local) == c->sk);
		KTEST_EXPECT(t, receiver(net, ip(127, 0, 0, 6), 2000, local) == like_local->sk);

		KTEST_ASSERT(t, disconnect(c) == 0);
		KTEST_EXPECT_EQ(t, udp_portaddr_hash(c->sk), udp_portaddr_hash(like_wild->sk));
		KTEST_EXPECT(t, in_own_bucket(c->sk));
		sock_release(like_wild);
		sock_release(like_local);
		KTEST_EXPECT(t, receiver(net, ip(127, 0, 0, 5), 2000, ip(127, 0, 0, 77)) == c->sk);
		sock_release(c);
		KTEST_EXPECT(t, receiver(net, ip(127, 0, 0, 5), 2000, ip(127, 0, 0, 77)) == nullptr);
	}
}

/*
 * Both arrays of the table: a power of two of buckets between 256 and
 * 65536, the secondary one right behind the primary one; with the boot
 * option the count it asks for (raised to 256, rounded up to a power of two).
 */
/*
 * Port 0 in a local port range of ten: each socket gets a free port of the
 * range, never one a socket already holds in a way that clashes, nor a
 * reserved one, until the range is used up (-EADDRINUSE). Sockets that
 * share ports (SO_REUSEADDR on both) never use the range up.
 */
void ephemeral_ports_from_the_range(struct ktest *t)
{
	constexpr u16 LOW = 40000, HIGH = 40009;
	static const struct {
		const char *name;
		int holder;	/* a port held before the search (0: none) */
		bool holder_reuse;
		int reserved;	/* a reserved port of the range (0: none) */
		bool reuse;	/* the searching sockets set SO_REUSEADDR */
		int binds;	/* searching binds made */
		int granted;	/* how many of them get a port */
	} cases[] = {
		{ "every port of the range once", 0, false, 0, false, 11, 10 },
		{ "a held port is skipped", 40003, false, 0, false, 10, 9 },
		{ "a port held with reuse is skipped by a socket without", 40005, true, 0, false, 10, 9 },
		{ "a reserved port is skipped", 0, false, 40007, false, 10, 9 },
		{ "sharing sockets never run out", 40002, true, 0, true, 15, 15 },
	};

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		unsigned long *reserved_map = net->ipv4.sysctl_local_reserved_ports;
		struct socket *socks[16] = {};
		struct socket *holder = nullptr;
		int err, granted = 0;
		bool in_range = true, distinct = true, avoided = true;

		net->ipv4.ip_local_ports.range[0] = LOW;
		net->ipv4.ip_local_ports.range[1] = HIGH;
		if (c.reserved) {
			/* The namespace's own map: it goes with the namespace. */
			KTEST_ASSERT(t, reserved_map);
			reserved_map[c.reserved / (8 * sizeof(long))] |= 1UL << (c.reserved % (8 * sizeof(long)));
		}
		if (c.holder) {
			holder = bound(net, 0, (u16)c.holder, c.holder_reuse, &err);
			KTEST_CASE_EQ(t, c.name, err, 0);
		}
		for (int i = 0; i < c.binds; i++) {
			socks[i] = bound(net, 0, 0, c.reuse, &err);
			if (!socks[i]) {
				KTEST_CASE_EQ(t, c.name, err, -EADDRINUSE);
				continue;
			}
			granted++;
			const u16 port = inet_sk(socks[i]->sk)->inet_num;

			in_range &= port >= LOW && port <= HIGH;
			avoided &= port != c.reserved && (c.reuse || port != c.holder);
			for (int j = 0; j < i && !c.reuse; j++)
				distinct &= !socks[j] || inet_sk(socks[j]->sk)->inet_num != port;
		}
		KTEST_CASE_EQ(t, c.name, granted, c.granted);
		KTEST_CASE_EQ(t, c.name, in_range, true);
		KTEST_CASE_EQ(t, c.name, distinct, true);
		KTEST_CASE_EQ(t, c.name, avoided, true);
		for (auto *sock : socks)
			if (sock)
				sock_release(sock);
		if (holder)
			sock_release(holder);
	}
}

void table_sized_by_boot_option(struct ktest *t)
{
	const unsigned int n = udp_table.mask + 1;

	KTEST_EXPECT(t, n >= 256 && n <= 65536);
	KTEST_EXPECT_EQ(t, n & (n - 1), 0U);
	KTEST_EXPECT_EQ(t, 1U << udp_table.log, n);
	KTEST_EXPECT(t, udp_table.hash2 == udp_table.hash + n);
	KTEST_EXPECT(t, udplite_table.hash2 == udplite_table.hash + udplite_table.mask + 1);

	const char *opt = strstr(saved_command_line, "uhash_entries=");
	if (!opt)
		return;
	unsigned long asked = simple_strtoul(opt + strlen("uhash_entries="), nullptr, 0);
	if (!asked)
		return;
	unsigned long want = asked < 256 ? 256 : asked;
	unsigned long pow2 = 1;
	while (pow2 < want)
		pow2 <<= 1;
	if (pow2 > 65536)
		pow2 = 65536;
	KTEST_EXPECT_EQ(t, (unsigned long)n, pow2);
}

} // namespace

KTEST_SUITE(udp_hash, KTEST_CASE(binds_clash_alike_few_and_crowded), KTEST_CASE(crowded_port_lookups),
	    KTEST_CASE(connect_moves_socket_between_buckets), KTEST_CASE(ephemeral_ports_from_the_range),
	    KTEST_CASE(table_sized_by_boot_option),
	    KTEST_CASE(families_share_ports_and_datagrams));
