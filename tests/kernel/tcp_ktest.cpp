/*
 * TCP inside the kernel: sequence arithmetic across the wrap, option
 * parsing against a table of segments (well-formed and malformed), the
 * initial window and its scale, the bind rules of local ports on kernel
 * sockets, the listener and established lookups of a loopback connection
 * between kernel sockets, malformed segments dropped and counted at the
 * entry of the receive path, IP options carried by connections (the
 * socket's own, a SYN's reversed, a received source route followed back),
 * ICMP errors that end a request, and the user program tcp_sock.
 */
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/moduleparam.h>
#include <varno/tcp.h>
#include <varno/module.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/filter.h>
#include <varno/rtnetlink.h>
#include <varno/user_namespace.h>
#include <varno/string.h>
#include <varno/err.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/socket.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <varno/delay.h>
#include "ktest_uprog.h"
#include "ktest_log.h"
#include <varno/dynamic_debug.h>
#include "ktest_testnet.h"
#include "ktest_netproc.h"
#include <net/snmp.h>
#include <varno/etherdevice.h>
#include <varno/netlink.h>
#include <varno/bottom_half.h>
#include <varno/netfilter.h>
#include <uapi/varno/netfilter.h>
#include <varno/slab.h>
#include <varno/crypto/algapi.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/fib_rules.h>
#include <net/l3mdev.h>
#include <uapi/varno/if_addr.h>
#include <varno/kthread.h>
#include <varno/signal.h>
#include <varno/fs.h>
#include <varno/completion.h>
#include <uapi/varno/sockios.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/in.h>
#include <varno/ipv6.h>
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/lsm_hooks.h>
#include <varno/sock_diag.h>
#include <net/arp.h>
#include <net/ndisc.h>
#include <varno/inet6_hashtables.h>
#include <net/transp_v6.h>
#include <varno/slub_def.h>
#include <varno/migrate_disable.h>
#include <varno/timekeeping.h>

namespace {

constexpr __be32 A(u8 a, u8 b, u8 c, u8 d)
{
	return __builtin_bswap32(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

void sequence_arithmetic(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 a, b;
		bool before;
	} order[] = {
		{ "1 before 2", 1, 2, true },
		{ "2 not before 1", 2, 1, false },
		{ "equal is not before", 7, 7, false },
		{ "the wrap: ffffffff before 0", 0xffffffffU, 0, true },
		{ "0 not before ffffffff", 0, 0xffffffffU, false },
		{ "half the space ahead counts as behind", 0, 0x80000000U, true },
		{ "just under half ahead", 0, 0x7fffffffU, true },
		{ "just under half behind", 0x7fffffffU, 0, false },
	};
	for (const auto &c : order) {
		KTEST_CASE_EQ(t, c.name, before(c.a, c.b), c.before);
		KTEST_CASE_EQ(t, c.name, after(c.b, c.a), c.before);
	}
	static const struct {
		const char *name;
		u32 seq, low, high;
		bool in;
	} ranges[] = {
		{ "inside", 5, 1, 10, true },
		{ "low edge", 1, 1, 10, true },
		{ "high edge", 10, 1, 10, true },
		{ "above", 11, 1, 10, false },
		{ "below", 0, 1, 10, false },
		{ "inside across the wrap", 3, 0xfffffff0U, 10, true },
		{ "before the wrapped range", 0xffffffe0U, 0xfffffff0U, 10, false },
	};
	for (const auto &c : ranges)
		KTEST_CASE_EQ(t, c.name, between(c.seq, c.low, c.high), c.in);
}

struct OptCase {
	const char *name;
	bool syn;
	u8 opts[20];
	u8 len; /* a multiple of 4: the header's data offset covers it */
	u16 mss_clamp;
	u8 wscale_ok, snd_wscale, sack_ok, saw_tstamp;
	u32 tsval;
	u16 user_mss; /* the socket's TCP_MAXSEG, 0 when unset */
};

/* mss_clamp starts at 536 before parsing: a case that changes nothing leaves it there. */
constexpr OptCase OPT_CASES[] = {
	{ "MSS and window scale on a SYN", true, { 2, 4, 0x05, 0xb4, 1, 3, 3, 7 }, 8, 1460, 1, 7, 0, 0, 0 },
	{ "window scale above 14 is cut to 14", true, { 3, 3, 15, 0 }, 4, 536, 1, 14, 0, 0, 0 },
	{ "MSS outside a SYN is ignored", false, { 2, 4, 0x05, 0xb4 }, 4, 536, 0, 0, 0, 0, 0 },
	{ "MSS of 0 is ignored", true, { 2, 4, 0, 0 }, 4, 536, 0, 0, 0, 0, 0 },
	{ "length 0 ends parsing", true, { 2, 0, 0x05, 0xb4, 3, 3, 2, 0 }, 8, 536, 0, 0, 0, 0, 0 },
	{ "length 1 ends parsing", true, { 4, 1, 3, 3, 2, 0, 0, 0 }, 8, 536, 0, 0, 0, 0, 0 },
	{ "length beyond the header ends parsing", true, { 1, 1, 2, 8, 0x05, 0xb4, 0, 0 }, 8, 536, 0, 0, 0, 0, 0 },
	{ "a kind in the last byte without its length", true, { 1, 1, 1, 2 }, 4, 536, 0, 0, 0, 0, 0 },
	{ "end-of-list stops before later options", true, { 0, 2, 4, 0x05, 0xb4, 0, 0, 0 }, 8, 536, 0, 0, 0, 0, 0 },
	{ "MSS of the wrong length is skipped, parsing goes on", true, { 2, 3, 0x05, 3, 3, 5, 0, 0 }, 8, 536, 1, 5, 0,
	  0, 0 },
	{ "timestamps on a SYN", true, { 1, 1, 8, 10, 0, 0, 0, 42, 0, 0, 0, 0 }, 12, 536, 0, 0, 0, 1, 42 },
	{ "SACK permitted", true, { 4, 2, 1, 1 }, 4, 536, 0, 0, 1, 0, 0 },
	{ "unknown kind skipped by its length", true, { 99, 4, 0xff, 0xff, 2, 4, 0x01, 0x00 }, 8, 256, 0, 0, 0, 0, 0 },
	{ "a smaller user MSS wins", true, { 2, 4, 0x05, 0xb4 }, 4, 1000, 0, 0, 0, 0, 0, 1000 },
	{ "a larger user MSS does not", true, { 2, 4, 0x05, 0xb4 }, 4, 1460, 0, 0, 0, 0, 0, 2000 },
};

void option_parsing(struct ktest *t)
{
	for (const auto &c : OPT_CASES) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, sizeof(struct tcphdr) + c.len));
		memset(th, 0, sizeof(*th));
		th->doff = (u16)((sizeof(*th) + c.len) / 4);
		th->syn = c.syn;
		memcpy(th + 1, c.opts, c.len);
		skb_reset_transport_header(skb);

		struct tcp_options_received rx = {};

		rx.mss_clamp = 536;
		rx.user_mss = c.user_mss;
		tcp_parse_options(skb, &rx, 0, nullptr);
		KTEST_CASE_EQ(t, c.name, rx.mss_clamp, c.mss_clamp);
		KTEST_CASE_EQ(t, c.name, rx.wscale_ok, c.wscale_ok);
		KTEST_CASE_EQ(t, c.name, rx.snd_wscale, c.snd_wscale);
		KTEST_CASE_EQ(t, c.name, rx.sack_ok, c.sack_ok);
		KTEST_CASE_EQ(t, c.name, rx.saw_tstamp, c.saw_tstamp);
		if (c.saw_tstamp)
			KTEST_CASE_EQ(t, c.name, rx.rcv_tsval, c.tsval);
		kfree_skb(skb);
	}
}

void initial_window(struct ktest *t)
{
	static const struct {
		const char *name;
		int space;
		u32 mss;
		int wscale_ok;
		u32 clamp;
	} cases[] = {
		{ "no scaling", 200000, 1460, 0, 0 },
		{ "scaling: the whole space in whole segments", 200000, 1460, 1, 0 },
		{ "a clamp below the space", 200000, 1460, 1, 30000 },
		{ "space smaller than one segment", 1000, 1460, 1, 0 },
		{ "loopback segment size", 43690, 65483, 1, 0 },
	};
	for (const auto &c : cases) {
		u32 rcv_wnd = 0, clamp = c.clamp;
		u8 wscale = 0xff;

		tcp_select_initial_window(c.space, c.mss, &rcv_wnd, &clamp, c.wscale_ok, &wscale, 0);
		KTEST_CASE_EQ(t, c.name, wscale <= TCP_MAX_WSCALE, true);
		if (!c.wscale_ok)
			KTEST_CASE_EQ(t, c.name, wscale, 0);
		/* The first offer is the route's or the default initial window of segments. */
		if (c.mss > (1U << wscale))
			KTEST_CASE_EQ(t, c.name, rcv_wnd <= tcp_default_init_rwnd(c.mss) * c.mss, true);
		KTEST_CASE_EQ(t, c.name, rcv_wnd <= (u32)c.space, true);
		if ((u32)c.space > c.mss && (!c.clamp || c.clamp > c.mss))
			KTEST_CASE_EQ(t, c.name, rcv_wnd % c.mss, 0);
		KTEST_CASE_EQ(t, c.name, clamp <= (65535U << wscale), true);
		if (c.clamp)
			KTEST_CASE_EQ(t, c.name, rcv_wnd <= c.clamp, true);
	}
}

void cubic_root_table(struct ktest *t)
{
	static const struct {
		u64 a;
		u32 root;
	} exact[] = { { 0, 0 }, { 1, 1 }, { 27, 3 }, { 1000000, 100 }, { 1ULL << 30, 1024 }, { 8000000000ULL, 2000 } };
	for (const auto &c : exact) {
		u32 r = cubic_root(c.a);

		KTEST_EXPECT(t, r + 1 >= c.root && r <= c.root + 1);
	}
	/* Across the range: one Newton step leaves the table's estimate within half a percent. */
	for (u64 a = 3; a < (1ULL << 50); a = a * 7 + 11) {
		u64 lo = 0, hi = 1ULL << 17;

		while (lo + 1 < hi) {
			u64 mid = (lo + hi) / 2;

			if (mid * mid * mid <= a)
				lo = mid;
			else
				hi = mid;
		}
		u64 r = cubic_root(a), slack = lo / 200 > 1 ? lo / 200 : 1;

		KTEST_EXPECT(t, r + slack >= lo && r <= lo + 1 + slack);
	}
}

/* A network namespace of the case's own whose loopback device is up. */
class TestNet {
public:
	TestNet() : net_(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net))
	{
		if (IS_ERR(net_)) {
			net_ = nullptr;
			return;
		}
		RtnlGuard g;
		dev_change_flags(net_->loopback_dev, net_->loopback_dev->flags | IFF_UP);
	}
	~TestNet()
	{
		if (net_)
			put_net(net_);
	}
	TestNet(const TestNet &) = delete;
	TestNet &operator=(const TestNet &) = delete;
	struct net *net() const { return net_; }

private:
	struct net *net_;
};

/* Appends a bare IPv4 header of a TCP packet from 127.0.0.1 to 127.0.0.1 (no length, no checksum). */
struct iphdr *put_loopback_tcp_iphdr(struct sk_buff *skb)
{
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = A(127, 0, 0, 1);
	iph->daddr = A(127, 0, 0, 1);
	return iph;
}

/* A kernel TCP socket, released with its owner. */
/* Wait (up to 5 s) for cond. */
template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 5000; i++) {
		if (cond())
			return true;
		msleep(1);
	}
	return cond();
}

class KSock {
public:
	explicit KSock(struct net *net)
	{
		if (sock_create_kern(net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock_) < 0)
			sock_ = nullptr;
	}
	~KSock() { reset(); }
	KSock(const KSock &) = delete;
	KSock &operator=(const KSock &) = delete;
	void reset()
	{
		if (sock_)
			sock_release(sock_);
		sock_ = nullptr;
	}
	struct socket *get() const { return sock_; }
	struct socket **slot() { return &sock_; }
	int bind(__be32 addr, u16 port)
	{
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = addr;
		sin.sin_port = __builtin_bswap16(port);
		return kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	}
	int connect(__be32 addr, u16 port)
	{
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = addr;
		sin.sin_port = __builtin_bswap16(port);
		return kernel_connect(sock_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0);
	}
	void reuse()
	{
		int one = 1;

		kernel_setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&one), sizeof(one));
	}
	u16 port() const { return inet_sk(sock_->sk)->inet_num; }

private:
	struct socket *sock_ = nullptr;
};

void bind_rules(struct ktest *t)
{
	static const struct {
		const char *name;
		__be32 a1, a2;
		bool reuse1, reuse2, listen1;
		int want;
	} cases[] = {
		{ "same address and port", A(127, 0, 0, 1), A(127, 0, 0, 1), false, false, false, -EADDRINUSE },
		{ "wildcard then specific", A(0, 0, 0, 0), A(127, 0, 0, 1), false, false, false, -EADDRINUSE },
		{ "specific then wildcard", A(127, 0, 0, 1), A(0, 0, 0, 0), false, false, false, -EADDRINUSE },
		{ "both reuse, neither listening", A(127, 0, 0, 1), A(127, 0, 0, 1), true, true, false, 0 },
		{ "reuse only on the second", A(127, 0, 0, 1), A(127, 0, 0, 1), false, true, false, -EADDRINUSE },
		{ "both reuse, the first listening", A(127, 0, 0, 1), A(127, 0, 0, 1), true, true, true, -EADDRINUSE },
		{ "different local addresses", A(127, 0, 0, 1), A(127, 0, 0, 2), false, false, true, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		KSock s1(tn.net()), s2(tn.net());

		KTEST_ASSERT(t, s1.get() && s2.get());
		if (c.reuse1)
			s1.reuse();
		if (c.reuse2)
			s2.reuse();
		KTEST_CASE_EQ(t, c.name, s1.bind(c.a1, 0), 0);
		u16 port = s1.port();

		KTEST_CASE_EQ(t, c.name, port >= 32768 && port <= 60999, true);
		if (c.listen1)
			KTEST_CASE_EQ(t, c.name, kernel_listen(s1.get(), 4), 0);
		KTEST_CASE_EQ(t, c.name, s2.bind(c.a2, port), c.want);
	}
	/* A port given back on close can be bound again at once. */
	u16 port;
	{
		KSock s(tn.net());

		KTEST_ASSERT(t, s.get());
		KTEST_EXPECT_EQ(t, s.bind(A(127, 0, 0, 1), 0), 0);
		port = s.port();
	}
	KSock again(tn.net());

	KTEST_ASSERT(t, again.get());
	KTEST_EXPECT_EQ(t, again.bind(A(127, 0, 0, 1), port), 0);
}

/*
 * The port-sharing and address-reuse marks of a bound port follow every
 * owner that joins: an owner that listens, or that lacks one of the two
 * options, makes the next binder scan the owners instead of passing on
 * the marks the first owner left.
 */
void bind_marks_follow_each_owner(struct ktest *t)
{
	struct Owner {
		bool reuse, reuseport;
		uid_t uid;
		bool listen;
	};
	static const struct {
		const char *name;
		int n;
		Owner o[3];
		int want; /* the last owner's bind */
	} cases[] = {
		{ "a sharing listener keeps an address reuser out", 2,
		  { { true, true, 0, true }, { true, false, 0, false } }, -EADDRINUSE },
		{ "an owner without port sharing keeps the next sharer out", 3,
		  { { true, true, 0, false }, { true, false, 0, false }, { false, true, 0, false } }, -EADDRINUSE },
		{ "an owner without address reuse keeps the next reuser out", 3,
		  { { true, true, 0, false }, { false, true, 0, false }, { true, false, 0, false } }, -EADDRINUSE },
		{ "two sharers of one user", 2, { { false, true, 1000, false }, { false, true, 1000, false } }, 0 },
		{ "a sharer of another user", 2, { { false, true, 1000, false }, { false, true, 2000, false } },
		  -EADDRINUSE },
		{ "a sharer of another user after a listener", 2,
		  { { false, true, 1000, true }, { false, true, 2000, false } }, -EADDRINUSE },
		{ "a third sharer of another user", 3,
		  { { false, true, 1000, false }, { false, true, 1000, false }, { false, true, 2000, false } },
		  -EADDRINUSE },
		{ "reusers beside a sharing owner that does not listen", 3,
		  { { true, true, 0, false }, { true, false, 0, false }, { true, false, 0, false } }, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		KSock s[3] = { KSock(tn.net()), KSock(tn.net()), KSock(tn.net()) };
		u16 port = 0;

		for (int i = 0; i < c.n; i++) {
			const Owner &o = c.o[i];
			int one = 1;

			KTEST_ASSERT(t, s[i].get());
			SOCK_INODE(s[i].get())->i_uid = KUIDT_INIT(o.uid);
			if (o.reuse)
				s[i].reuse();
			if (o.reuseport)
				KTEST_CASE_EQ(t, c.name, kernel_setsockopt(s[i].get(), SOL_SOCKET, SO_REUSEPORT,
									  reinterpret_cast<char *>(&one), sizeof(one)), 0);
			int err = s[i].bind(A(127, 0, 0, 1), port);

			if (i == c.n - 1) {
				KTEST_CASE_EQ(t, c.name, err, c.want);
				break;
			}
			KTEST_CASE_EQ(t, c.name, err, 0);
			if (!port)
				port = s[i].port();
			if (o.listen)
				KTEST_CASE_EQ(t, c.name, kernel_listen(s[i].get(), 4), 0);
		}
	}
}

/*
 * IPv4 and IPv6 sockets on one port: a wildcard takes the other family's
 * traffic unless it is IPv6-only, an IPv4-mapped address is an IPv4
 * address, and a socket bound to an IPv6 address proper meets only the
 * IPv4 wildcard, not the address its IPv4 fields hold, nor does it take
 * IPv4 connections to that address.
 */
void bind_rules_across_families(struct ktest *t)
{
	enum Ep { W4, L4, L4_6, W6, W6_ONLY, L6, M4, MW };
	static const struct {
		const char *name;
		Ep first, second;
		int want;
	} cases[] = {
		{ "IPv6 wildcard, then IPv4 wildcard", W6, W4, -EADDRINUSE },
		{ "IPv6-only wildcard, then IPv4 wildcard", W6_ONLY, W4, 0 },
		{ "IPv4 wildcard, then IPv6 wildcard", W4, W6, -EADDRINUSE },
		{ "IPv4 wildcard, then IPv6-only wildcard", W4, W6_ONLY, 0 },
		{ "IPv4 address, then the same mapped", L4, M4, -EADDRINUSE },
		{ "mapped address, then the same IPv4", M4, L4, -EADDRINUSE },
		{ "mapped wildcard, then an IPv4 address", MW, L4, -EADDRINUSE },
		{ "IPv6-only wildcard, then a mapped address", W6_ONLY, M4, 0 },
		{ "IPv6 wildcard, then ::1", W6, L6, -EADDRINUSE },
		{ "IPv4 address, then ::1", L4, L6, 0 },
		{ "::1, then an IPv4 address", L6, L4, 0 },
		{ "IPv4 wildcard, then ::1", W4, L6, 0 },
		{ "::1, then IPv4 wildcard", L6, W4, -EADDRINUSE },
		{ "::1, then the IPv4 address its IPv4 fields hold", L6, L4_6, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	auto bind = [&](struct socket *s, Ep e, u16 port) {
		struct sockaddr_storage ss = {};
		int len;

		if (e == W4 || e == L4 || e == L4_6) {
			auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);

			sin->sin_family = AF_INET;
			sin->sin_port = __builtin_bswap16(port);
			sin->sin_addr.s_addr = e == W4 ? 0 : e == L4 ? A(127, 0, 0, 1) : A(127, 0, 0, 6);
			len = sizeof(*sin);
		} else {
			auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);

			sin6->sin6_family = AF_INET6;
			sin6->sin6_port = __builtin_bswap16(port);
			if (e == L6)
				sin6->sin6_addr.s6_addr[15] = 1;
			if (e == M4 || e == MW) {
				sin6->sin6_addr.s6_addr32[2] = __builtin_bswap32(0xffff);
				sin6->sin6_addr.s6_addr32[3] = e == M4 ? A(127, 0, 0, 1) : 0;
			}
			len = sizeof(*sin6);
		}
		return kernel_bind(s, reinterpret_cast<struct sockaddr *>(&ss), len);
	};
	auto make = [&](Ep e, struct socket **s) {
		const bool v6 = !(e == W4 || e == L4 || e == L4_6);
		int one = 1;

		if (sock_create_kern(tn.net(), v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, s))
			return false;
		return e != W6_ONLY ||
		       !kernel_setsockopt(*s, IPPROTO_IPV6, IP6_OPT_V6ONLY, reinterpret_cast<char *>(&one), sizeof(one));
	};
	for (const auto &c : cases) {
		struct socket *s1 = nullptr, *s2 = nullptr;

		KTEST_ASSERT(t, make(c.first, &s1) && make(c.second, &s2));
		KTEST_CASE_EQ(t, c.name, bind(s1, c.first, 0), 0);
		KTEST_CASE_EQ(t, c.name, bind(s2, c.second, inet_sk(s1->sk)->inet_num), c.want);
		sock_release(s2);
		sock_release(s1);
	}
	/* Nor does such a listener take IPv4 connections to the address its IPv4 fields hold. */
	struct socket *l = nullptr;

	KTEST_ASSERT(t, make(L6, &l));
	KTEST_EXPECT_EQ(t, bind(l, L6, 0), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(l, 4), 0);
	{
		KSock c(tn.net());

		KTEST_ASSERT(t, c.get());
		KTEST_EXPECT_EQ(t, c.connect(A(127, 0, 0, 6), inet_sk(l->sk)->inet_num), -ECONNREFUSED);
	}
	sock_release(l);
}

/*
 * The search for a free local port in a small range: binds try the ports
 * of the other parity than the range's low end first, connects the same
 * parity first; reserved ports are never chosen, ports bound explicitly
 * are never shared by a connect, and a full range fails the bind with
 * address in use and the connect with address not available.
 */
void port_search_in_a_small_range(struct ktest *t)
{
	static const struct {
		const char *name;
		int low, high, reserved; /* 0: none */
		bool connect;
		int explicit_port; /* bound explicitly first, 0: none */
		int odd_first;     /* ports of the preferred parity free in the range */
		int total;         /* ports the search may hand out */
		int half;          /* address reuse and listening: ports below this go first, 0: no reuse */
	} cases[] = {
		{ "bind, four ports", 40000, 40003, 0, false, 0, 2, 4 },
		{ "bind, a reserved port", 40000, 40003, 40001, false, 0, 1, 3 },
		{ "bind, one port", 40000, 40000, 0, false, 0, 0, 1 },
		{ "connect, four ports", 40000, 40003, 0, true, 0, 2, 4 },
		{ "connect, a reserved port", 40000, 40003, 40002, true, 0, 1, 3 },
		{ "connect, one port", 40000, 40000, 0, true, 0, 1, 1 },
		{ "connect beside a port bound explicitly", 40000, 40001, 0, true, 40000, 0, 1 },
		{ "bind with address reuse, lower half first", 40000, 40007, 0, false, 0, 2, 8, 40004 },
		/* An odd count: the search covers an even number of ports, the high end is left out (the sysctl warns). */
		{ "bind with address reuse, three ports in one half", 40000, 40002, 0, false, 0, 1, 2, 40003 },
	};
	constexpr u16 LPORT = 30000;

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
		net->ipv4.ip_local_ports.range[0] = c.low;
		net->ipv4.ip_local_ports.range[1] = c.high;
		write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
		if (c.reserved) {
			KTEST_ASSERT(t, net->ipv4.sysctl_local_reserved_ports);
			__set_bit((unsigned long)c.reserved, net->ipv4.sysctl_local_reserved_ports);
		}
		KSock l(net), held(net);
		KSock s[9] = { KSock(net), KSock(net), KSock(net), KSock(net), KSock(net),
			       KSock(net), KSock(net), KSock(net), KSock(net) };

		KTEST_ASSERT(t, l.get() && held.get());
		if (c.connect) {
			KTEST_CASE_EQ(t, c.name, l.bind(A(127, 0, 0, 1), LPORT), 0);
			KTEST_CASE_EQ(t, c.name, kernel_listen(l.get(), 8), 0);
		}
		if (c.explicit_port)
			KTEST_CASE_EQ(t, c.name, held.bind(A(127, 0, 0, 1), (u16)c.explicit_port), 0);
		u32 seen = 0;
		/* Binds prefer the other parity than low, connects the same. */
		const int preferred = c.connect ? c.low & 1 : !(c.low & 1);

		for (int i = 0; i <= c.total; i++) {
			KTEST_ASSERT(t, s[i].get());
			if (c.half)
				s[i].reuse();
			int err = c.connect ? s[i].connect(A(127, 0, 0, 1), LPORT) : s[i].bind(A(127, 0, 0, 1), 0);

			if (i == c.total) {
				KTEST_CASE_EQ(t, c.name, err, c.connect ? -EADDRNOTAVAIL : -EADDRINUSE);
				break;
			}
			KTEST_CASE_EQ(t, c.name, err, 0);
			int port = s[i].port();

			KTEST_CASE_EQ(t, c.name, port >= c.low && port <= c.high, true);
			KTEST_CASE_EQ(t, c.name, port != c.reserved && port != c.explicit_port, true);
			if (port < c.low || port > c.high)
				break;
			KTEST_CASE_EQ(t, c.name, (seen >> (port - c.low)) & 1, 0U);
			seen |= 1U << (port - c.low);
			if (c.half) {
				/* Listening, so that the next binder cannot share the port. */
				KTEST_CASE_EQ(t, c.name, kernel_listen(s[i].get(), 1), 0);
				KTEST_CASE_EQ(t, c.name, port < c.half, i < (c.half - c.low));
			}
			if (i < c.odd_first)
				KTEST_CASE_EQ(t, c.name, port & 1, preferred);
		}
	}
}

/*
 * The range a bind search reads again for its upper half may have changed
 * since the lower half (the sysctl is written meanwhile): the upper half
 * is what is left of the new range above the split, and the search fails
 * when nothing is, rather than walking from the split to a new high end
 * below it or handing out a port below a new low end.
 */
struct RangeMoveProbe {
	const struct inet_connection_sock_af_ops *orig;
	struct inet_connection_sock_af_ops ops;
	struct net *net;
	int low, high;
	bool moved;
} range_move_probe;

int range_move_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
	/* The first port of the lower half the search meets taken: the range moves under it. */
	if (!range_move_probe.moved) {
		range_move_probe.moved = true;
		write_seqlock_bh(&range_move_probe.net->ipv4.ip_local_ports.lock);
		range_move_probe.net->ipv4.ip_local_ports.range[0] = range_move_probe.low;
		range_move_probe.net->ipv4.ip_local_ports.range[1] = range_move_probe.high;
		write_sequnlock_bh(&range_move_probe.net->ipv4.ip_local_ports.lock);
	}
	return range_move_probe.orig->bind_conflict(sk, tb, relax);
}

void port_search_over_a_range_changed_meanwhile(struct ktest *t)
{
	static const struct {
		const char *name;
		int low, high; /* the range the search meets for its upper half */
		int err;
	} cases[] = {
		{ "moved below the split", 1000, 1001, -EADDRINUSE },
		{ "moved above the split", 50000, 50003, 0 },
		{ "cut at the split", 40000, 40003, -EADDRINUSE },
		{ "grown above", 40000, 40011, 0 },
	};
	constexpr __be32 LO = A(127, 0, 0, 1);

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		/* Eight ports: with address reuse the lower half [40000, 40004) goes first. */
		write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
		net->ipv4.ip_local_ports.range[0] = 40000;
		net->ipv4.ip_local_ports.range[1] = 40007;
		write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
		KSock held[4] = { KSock(net), KSock(net), KSock(net), KSock(net) };
		KSock s(net);

		KTEST_ASSERT(t, s.get());
		/* The lower half taken by listeners, which no reusing binder may share. */
		for (int i = 0; i < 4; i++) {
			KTEST_ASSERT(t, held[i].get());
			KTEST_CASE_EQ(t, c.name, held[i].bind(LO, (u16)(40000 + i)), 0);
			KTEST_CASE_EQ(t, c.name, kernel_listen(held[i].get(), 1), 0);
		}
		s.reuse();
		range_move_probe = {};
		range_move_probe.orig = inet_csk(s.get()->sk)->icsk_af_ops;
		range_move_probe.ops = *range_move_probe.orig;
		range_move_probe.ops.bind_conflict = range_move_bind_conflict;
		range_move_probe.net = net;
		range_move_probe.low = c.low;
		range_move_probe.high = c.high;
		inet_csk(s.get()->sk)->icsk_af_ops = &range_move_probe.ops;
		const int err = s.bind(LO, 0);

		inet_csk(s.get()->sk)->icsk_af_ops = range_move_probe.orig;
		KTEST_CASE_EQ(t, c.name, range_move_probe.moved, true);
		KTEST_CASE_EQ(t, c.name, err, c.err);
		if (!err) {
			const int port = s.port();

			KTEST_CASE_EQ(t, c.name, port >= 40004 && port >= c.low && port <= c.high, true);
		}
	}
}

/*
 * A port a connect took and a binder then shares with that connection
 * (both reusing addresses) is bound explicitly from then on: no later
 * connect is handed it, whoever the binder is and whether it also shares
 * the port, and the binder's own connect finds its tuple free.
 */
void port_bound_beside_a_connection_kept_from_connects(struct ktest *t)
{
	static const struct {
		const char *name;
		uid_t uid;
		bool reuseport;
	} cases[] = {
		{ "address reuse, root", 0, false },
		{ "address and port reuse, root", 0, true },
		{ "address and port reuse, another user", 1000, true },
	};
	constexpr u16 LPORT = 30000, LPORT2 = 30001, PORT = 40000;

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
		net->ipv4.ip_local_ports.range[0] = PORT;
		net->ipv4.ip_local_ports.range[1] = PORT;
		write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
		KSock l(net), l2(net), first(net), held(net), later(net);
		int one = 1;

		KTEST_ASSERT(t, l.get() && l2.get() && first.get() && held.get() && later.get());
		KTEST_CASE_EQ(t, c.name, l.bind(A(127, 0, 0, 1), LPORT), 0);
		KTEST_CASE_EQ(t, c.name, kernel_listen(l.get(), 4), 0);
		KTEST_CASE_EQ(t, c.name, l2.bind(A(127, 0, 0, 1), LPORT2), 0);
		KTEST_CASE_EQ(t, c.name, kernel_listen(l2.get(), 4), 0);
		first.reuse();
		KTEST_CASE_EQ(t, c.name, first.connect(A(127, 0, 0, 1), LPORT), 0);
		KTEST_CASE_EQ(t, c.name, first.port(), PORT);
		SOCK_INODE(held.get())->i_uid = KUIDT_INIT(c.uid);
		held.reuse();
		if (c.reuseport)
			KTEST_CASE_EQ(t, c.name, kernel_setsockopt(held.get(), SOL_SOCKET, SO_REUSEPORT,
								  reinterpret_cast<char *>(&one), sizeof(one)), 0);
		KTEST_CASE_EQ(t, c.name, held.bind(A(127, 0, 0, 1), PORT), 0);
		/* The range's only port is bound explicitly now. */
		KTEST_CASE_EQ(t, c.name, later.connect(A(127, 0, 0, 1), LPORT2), -EADDRNOTAVAIL);
		KTEST_CASE_EQ(t, c.name, held.connect(A(127, 0, 0, 1), LPORT2), 0);
	}
}

/*
 * Two ends bound to one device meet through that device's own address:
 * their segments loop back, and each is looked up on the device its route
 * was chosen for, not on the loopback device the segment came in through.
 */
struct PassWatch {
	bool sent(struct sk_buff *) { return true; }
};

void device_bound_ends_meet_over_a_local_address(struct ktest *t)
{
	LinkPair<PassWatch> lp("bdev0", "bdev1", 0x85, A(10, 19, 0, 1), A(10, 19, 0, 2));

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KSock l(net), c(net);
	char name[] = "bdev0";
	struct socket *accepted = nullptr;

	KTEST_ASSERT(t, l.get() && c.get());
	KTEST_ASSERT(t, kernel_setsockopt(l.get(), SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) == 0);
	KTEST_ASSERT(t, kernel_setsockopt(c.get(), SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) == 0);
	KTEST_ASSERT(t, l.bind(A(10, 19, 0, 1), 0) == 0);
	KTEST_ASSERT(t, kernel_listen(l.get(), 4) == 0);
	KTEST_ASSERT(t, c.connect(A(10, 19, 0, 1), l.port()) == 0);
	KTEST_ASSERT(t, kernel_accept(l.get(), &accepted, 0) == 0);
	char buf[8];
	struct kvec v = { .iov_base = const_cast<char *>("bound"), .iov_len = 5 };
	struct msghdr m = {};

	KTEST_EXPECT_EQ(t, kernel_sendmsg(c.get(), &m, &v, 1, 5), 5);
	struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
	struct msghdr mr = {};

	KTEST_EXPECT_EQ(t, kernel_recvmsg(accepted, &mr, &r, 1, sizeof(buf), 0), 5);
	KTEST_EXPECT(t, !memcmp(buf, "bound", 5));

	/*
	 * A fragmentation-needed error about the client's next segment, sent
	 * from a raw socket bound to the same device, loops back the same way:
	 * the client hears of the smaller path MTU.
	 */
	struct sock *csk = c.get()->sk;
	struct socket *raw = nullptr;

	KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw) == 0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(raw, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)), 0);
	struct {
		struct icmphdr ih;
		struct iphdr ip;
		struct tcphdr th;
	} __attribute__((packed)) err = {};

	err.ih.type = ICMP_DEST_UNREACH;
	err.ih.code = ICMP_FRAG_NEEDED;
	err.ih.un.frag.mtu = __builtin_bswap16(1200);
	err.ip.version = 4;
	err.ip.ihl = 5;
	err.ip.ttl = 64;
	err.ip.protocol = IPPROTO_TCP;
	err.ip.tot_len = __builtin_bswap16(1240);
	err.ip.frag_off = __builtin_bswap16(IP_DF);
	err.ip.saddr = A(10, 19, 0, 1);
	err.ip.daddr = A(10, 19, 0, 1);
	err.th.source = inet_sk(csk)->inet_sport;
	err.th.dest = inet_sk(csk)->inet_dport;
	lock_sock(csk);
	err.th.seq = __builtin_bswap32(tcp_sk(csk)->snd_una);
	tcp_sk(csk)->mtu_info = 0;
	release_sock(csk);
	err.ih.checksum = ip_compute_csum(&err, sizeof(err));
	const long inerrors0 = ICMP_READ_STATS(net, ICMP_MIB_INERRORS);
	struct sockaddr_in to = {};

	to.sin_family = AF_INET;
	to.sin_addr.s_addr = A(10, 19, 0, 1);
	struct kvec ev = { .iov_base = &err, .iov_len = sizeof(err) };
	struct msghdr em = { .msg_name = &to, .msg_namelen = sizeof(to) };

	KTEST_EXPECT_EQ(t, kernel_sendmsg(raw, &em, &ev, 1, sizeof(err)), (int)sizeof(err));
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(tcp_sk(csk)->mtu_info) == 1200U; }));
	KTEST_EXPECT_EQ(t, ICMP_READ_STATS(net, ICMP_MIB_INERRORS) - inerrors0, 0L);
	sock_release(raw);
	sock_release(accepted);
}

void lookups_of_a_loopback_connection(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l1(net), l2(net), client(net);
	struct socket *accepted = nullptr;

	KTEST_ASSERT(t, l1.get() && l2.get() && client.get());
	KTEST_ASSERT(t, l1.bind(A(127, 0, 0, 1), 0) == 0);
	u16 port = l1.port();

	KTEST_ASSERT(t, l2.bind(A(127, 0, 0, 2), port) == 0);
	KTEST_ASSERT(t, kernel_listen(l1.get(), 4) == 0);
	KTEST_ASSERT(t, kernel_listen(l2.get(), 4) == 0);

	/* The listener bound to the segment's destination address, and nobody for a third one. */
	KTEST_EXPECT(t, __inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, A(127, 0, 0, 9), 1000, A(127, 0, 0, 2),
					       port, 1) == l2.get()->sk);
	KTEST_EXPECT(t, __inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, A(127, 0, 0, 9), 1000, A(127, 0, 0, 1),
					       port, 1) == l1.get()->sk);
	KTEST_EXPECT(t, !__inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, A(127, 0, 0, 9), 1000,
						A(127, 0, 0, 3), port, 1));
	KTEST_EXPECT(t, !__inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, A(127, 0, 0, 9), 1000,
						A(127, 0, 0, 1), port, 1));

	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin.sin_port = __builtin_bswap16(port);
	KTEST_ASSERT(t, kernel_connect(client.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	KTEST_ASSERT(t, kernel_accept(l1.get(), &accepted, 0) == 0);
	struct sock *csk = client.get()->sk;
	u16 cport = inet_sk(csk)->inet_num;

	KTEST_EXPECT_EQ(t, csk->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, accepted->sk->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, inet_sk(accepted->sk)->inet_dport, __builtin_bswap16(cport));

	/* Each end is found by the four-tuple of segments coming to it, and only in its namespace. */
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(port),
						       A(127, 0, 0, 1), cport, 1);
	KTEST_EXPECT(t, found == csk);
	if (found)
		sock_gen_put(found);
	found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
					  A(127, 0, 0, 1), port, 1);
	KTEST_EXPECT(t, found == accepted->sk);
	if (found)
		sock_gen_put(found);
	found = __inet_lookup_established(&init_net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(port),
					  A(127, 0, 0, 1), cport, 1);
	KTEST_EXPECT(t, !found);
	KTEST_EXPECT_EQ(t, inet_ehashfn(net, A(127, 0, 0, 1), cport, A(127, 0, 0, 1), __builtin_bswap16(port)),
			csk->sk_hash);

	/* Data both ways through the kernel calls. */
	char buf[16];
	struct kvec v = { .iov_base = const_cast<char *>("hello"), .iov_len = 5 };
	struct msghdr m = {};

	KTEST_EXPECT_EQ(t, kernel_sendmsg(client.get(), &m, &v, 1, 5), 5);
	struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
	struct msghdr mr = {};

	KTEST_EXPECT_EQ(t, kernel_recvmsg(accepted, &mr, &r, 1, sizeof(buf), 0), 5);
	KTEST_EXPECT(t, !memcmp(buf, "hello", 5));

	sock_release(accepted);
	client.reset();
	/* Both ends are gone from the table once closed (the client after the FIN exchange or reset). */
	found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
					  A(127, 0, 0, 1), port, 1);
	KTEST_EXPECT(t, !found || found->sk_state != TCP_ESTABLISHED);
	if (found)
		sock_gen_put(found);
}

/* The side that closes first leaves a TIME-WAIT record for its four-tuple, bound to its port. */
/*
 * The TIME-WAIT record of a loopback connection (over 127.0.0.1, or ::1)
 * once its last FIN is processed (waited for, not timed), or none; with
 * full, only one past FIN-WAIT-2, in TIME-WAIT proper.
 */
struct sock *awaited_time_wait(struct net *net, u16 port, u16 cport, bool full = false, int family = AF_INET)
{
	struct in6_addr lo6 = {};

	lo6.s6_addr[15] = 1;
	for (int i = 0; i < 2000; i++) {
		struct sock *found =
			family == AF_INET6
				? __inet6_lookup_established(net, &tcp_hashinfo, &lo6, __builtin_bswap16(cport), &lo6, port, 1)
				: __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
							    A(127, 0, 0, 1), port, 1);
		if (found && found->sk_state == TCP_TIME_WAIT && (!full || inet_twsk(found)->tw_substate == TCP_TIME_WAIT))
			return found;
		if (found)
			sock_gen_put(found);
		msleep(1);
	}
	return nullptr;
}

void time_wait_record(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), client(net);
	struct socket *accepted = nullptr;

	KTEST_ASSERT(t, l.get() && client.get());
	KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0);
	u16 port = l.port();

	KTEST_ASSERT(t, kernel_listen(l.get(), 4) == 0);
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin.sin_port = __builtin_bswap16(port);
	KTEST_ASSERT(t, kernel_connect(client.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	KTEST_ASSERT(t, kernel_accept(l.get(), &accepted, 0) == 0);
	u16 cport = inet_sk(client.get()->sk)->inet_num;

	sock_release(accepted);
	char buf[4];
	struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
	struct msghdr mr = {};

	/* The server's FIN has arrived once the client reads end of file. */
	KTEST_EXPECT_EQ(t, kernel_recvmsg(client.get(), &mr, &r, 1, sizeof(buf), 0), 0);
	client.reset();
	/* The client's FIN is processed by the receive path; wait for its effect, not for a time. */
	struct sock *found = awaited_time_wait(net, port, cport);
	KTEST_ASSERT(t, found);
	struct inet_timewait_sock *tw = inet_twsk(found);

	KTEST_EXPECT_EQ(t, tw->tw_substate, TCP_TIME_WAIT);
	KTEST_EXPECT_EQ(t, tw->tw_num, port);
	KTEST_EXPECT(t, tw->tw_tb != nullptr && tw->tw_tb->port == port);
	KTEST_EXPECT(t, atomic_read(&tcp_death_row.tw_count) >= 1);
	/* With the listener gone the record alone keeps the port: a bind without SO_REUSEADDR fails. */
	l.reset();
	KSock again(net);

	KTEST_ASSERT(t, again.get());
	KTEST_EXPECT_EQ(t, again.bind(A(127, 0, 0, 1), port), -EADDRINUSE);
	sock_gen_put(found);
	/* The namespace's exit purges the record with it. */
}

/* client connected to l listening on addr:port (0: any port); the accepted end in *srv. */
bool connected_pair(KSock &l, KSock &client, __be32 addr, u16 port, struct socket **srv)
{
	if (!l.get() || !client.get() || l.bind(addr, port) || kernel_listen(l.get(), 4))
		return false;
	return client.connect(addr, l.port()) == 0 && kernel_accept(l.get(), srv, 0) == 0;
}

/* A loopback connection in net; the accepted end in *srv. */
bool loopback_pair(struct net *net, KSock &l, KSock &client, struct socket **srv)
{
	return connected_pair(l, client, A(127, 0, 0, 1), 0, srv);
}

/*
 * A path-MTU change on a socket whose cached route went away rebuilds the
 * route, and the socket learns the offloads of the route's device again.
 */
void path_mtu_update_rebuilds_the_route(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net()), client(tn.net());
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(tn.net(), l, client, &srv));
	struct sock *sk = client.get()->sk;

	lock_sock(sk);
	const netdev_features_t caps = sk->sk_route_caps;

	KTEST_EXPECT(t, caps != 0);
	sk->sk_route_caps = 0;
	sk_dst_reset(sk);
	struct dst_entry *dst = inet_csk_update_pmtu(sk, 65536);

	KTEST_EXPECT(t, dst != nullptr);
	KTEST_EXPECT(t, dst && sk->sk_dst_cache == dst);
	KTEST_EXPECT_EQ(t, sk->sk_route_caps, caps);
	if (dst)
		dst_release(dst);
	release_sock(sk);
	sock_release(srv);
}

/*
 * A smaller path MTU reported for a connection: the segments shrink to it
 * unless the socket fragments or keeps to the interface's MTU; a path
 * narrower than the route's floor is a soft error for a socket that may
 * not fragment.
 */
void path_mtu_reduction_by_discovery_mode(struct ktest *t)
{
	static const struct {
		const char *name;
		int mode;
		u32 mtu;
		bool shrinks;
		int err_soft;
	} cases[] = {
		{ "discovery on", IP_PMTUDISC_DO, 1200, true, 0 },
		{ "discovery on, below the floor", IP_PMTUDISC_DO, 300, true, EMSGSIZE },
		{ "discovery wanted, below the floor", IP_PMTUDISC_WANT, 300, true, EMSGSIZE },
		{ "fragmenting", IP_PMTUDISC_DONT, 300, false, 0 },
		{ "keeping to the interface", IP_PMTUDISC_INTERFACE, 1200, false, 0 },
		{ "omitting the path", IP_PMTUDISC_OMIT, 1200, false, 0 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		KSock l(tn.net()), client(tn.net());
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, loopback_pair(tn.net(), l, client, &srv));
		struct sock *sk = client.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		const u32 mss0 = tp->mss_cache;

		inet_sk(sk)->pmtudisc = (u8)c.mode;
		sk->sk_err_soft = 0;
		tp->mtu_info = c.mtu;
		tcp_v4_mtu_reduced(sk);
		KTEST_CASE_EQ(t, c.name, mss0 > 1200, true);
		KTEST_CASE_EQ(t, c.name, tp->mss_cache < 1200, c.shrinks);
		KTEST_CASE_EQ(t, c.name, tp->mss_cache == mss0, !c.shrinks);
		KTEST_CASE_EQ(t, c.name, sk->sk_err_soft, c.err_soft);
		release_sock(sk);
		sock_release(srv);
	}
}

/*
 * The backlog of a socket its owner holds takes segments while the backlog
 * and the receive memory together stay within the two buffers and 64 KiB
 * more; the next is refused and counted. A segment with all its data in
 * the linear area is charged for that area alone, a paged one as it is.
 */
void backlog_limit_and_linear_charge(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock s(net);

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	const unsigned int limit = 4096 + 8192 + 65536;
	const long drops0 = NET_READ_STATS(net, VARNO_MIB_TCPBACKLOGDROP);
	unsigned int taken = 0;
	int refused = 0;

	lock_sock(sk);
	sk->sk_rcvbuf = 4096;
	sk->sk_sndbuf = 8192;
	bh_lock_sock(sk);
	/* A linear buffer that once held fragments: its charge falls back to its own area. */
	struct sk_buff *first = alloc_skb(256, GFP_KERNEL);

	KTEST_ASSERT(t, first);
	skb_put(first, 100);
	const unsigned int linear = SKB_TRUESIZE(skb_end_offset(first));

	first->truesize = linear + 8192;
	KTEST_EXPECT(t, !tcp_add_backlog(sk, first));
	KTEST_EXPECT_EQ(t, first->truesize, linear);
	taken += linear;
	/* A paged buffer keeps its charge. */
	struct sk_buff *paged = alloc_skb(256, GFP_KERNEL);

	KTEST_ASSERT(t, paged);
	paged->data_len = 1;
	paged->truesize += 4096;
	const unsigned int paged_size = paged->truesize;

	KTEST_EXPECT(t, !tcp_add_backlog(sk, paged));
	KTEST_EXPECT_EQ(t, paged->truesize, paged_size);
	paged->data_len = 0;
	taken += paged_size;
	/* Then linear buffers until one is refused. */
	for (int i = 0; i < 200 && !refused; i++) {
		struct sk_buff *skb = alloc_skb(1000, GFP_KERNEL);

		if (!skb)
			break;
		const unsigned int before = (unsigned int)sk->sk_backlog.len;

		if (tcp_add_backlog(sk, skb)) {
			/* Refused only once the backlog is past the limit. */
			KTEST_EXPECT(t, before > limit);
			kfree_skb(skb);
			refused = 1;
			continue;
		}
		KTEST_EXPECT(t, before <= limit);
		taken += skb->truesize;
	}
	KTEST_EXPECT(t, refused);
	KTEST_EXPECT_EQ(t, (unsigned int)sk->sk_backlog.len, taken);
	KTEST_EXPECT(t, taken > limit);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPBACKLOGDROP) - drops0, 1);
	/* The buffers are not segments for this socket: freed here, not processed. */
	struct sk_buff *skb = sk->sk_backlog.head;

	sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
	sk->sk_backlog.len = 0;
	bh_unlock_sock(sk);
	while (skb) {
		struct sk_buff *next = skb->next;

		skb->next = nullptr;
		kfree_skb(skb);
		skb = next;
	}
	release_sock(sk);
}

/*
 * A closing socket that lost its bind bucket (an inconsistency, reported
 * with a warning) still leaves a TIME-WAIT record for its four-tuple, but
 * one that owns no port: it is in no bucket's owner list and holds no
 * reference for one. Named runs only: it warns.
 */
void time_wait_of_a_socket_without_a_bucket(struct ktest *t)
{
	if (!ktest_named("tcp_warn"))
		KTEST_SKIP(t, "warns by design; run with ktest=tcp_warn");
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), client(net);
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(net, l, client, &srv));
	struct sock *sk = client.get()->sk;
	const u16 cport = inet_sk(sk)->inet_num, port = l.port();
	const int tw_count = atomic_read(&tcp_death_row.tw_count);

	lock_sock(sk);
	struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &tcp_death_row, TCP_TIME_WAIT);

	KTEST_ASSERT(t, tw);
	/* TCP's part of the record is filled by tcp_time_wait, not taken here: no signature key to free. */
	tcp_twsk(reinterpret_cast<struct sock *>(tw))->tw_md5_key = nullptr;
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	const int owners = tb->num_owners;

	inet_csk(sk)->icsk_bind_hash = nullptr;
	__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
	inet_csk(sk)->icsk_bind_hash = tb;
	KTEST_EXPECT(t, !tw->tw_tb);
	KTEST_EXPECT(t, !tw->tw_bind_node.pprev);
	KTEST_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 3);
	KTEST_EXPECT_EQ(t, tb->num_owners, owners);
	bool tw_owner = false;
	struct sock *o;

	sk_for_each_bound(o, &tb->owners)
		tw_owner |= o == reinterpret_cast<struct sock *>(tw);
	KTEST_EXPECT(t, !tw_owner);
	/* The record stands in the established chain in the socket's place. */
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(port),
						       A(127, 0, 0, 1), cport, 1);

	KTEST_EXPECT(t, found == reinterpret_cast<struct sock *>(tw));
	if (found)
		sock_gen_put(found);
	inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_death_row.tw_count), tw_count + 1);
	/* Descheduled at once: unlinked, counted out and freed with the creator's reference. */
	local_bh_disable();
	inet_twsk_deschedule_put(tw);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, atomic_read(&tcp_death_row.tw_count), tw_count);
	found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(port),
					  A(127, 0, 0, 1), cport, 1);
	KTEST_EXPECT(t, !found);
	if (found)
		sock_gen_put(found);
	release_sock(sk);
	/* The unhashed socket goes with a reset, straight to CLOSE, giving its port back. */
	struct linger lg = { .l_onoff = 1, .l_linger = 0 };

	KTEST_EXPECT_EQ(t, kernel_setsockopt(client.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg),
					     sizeof(lg)),
			0);
	client.reset();
	sock_release(srv);
}

/*
 * A record whose timer is at most four seconds counts as killed when it
 * expires, a longer one as a normal TIME-WAIT expiry; either way the last
 * owner of the port gives its bucket back, so the port can be bound again.
 */
void time_wait_expiry_counted_by_length(struct ktest *t)
{
	struct Fixture {
		TestNet tn;
		KSock l{ tn.net() }, client{ tn.net() };
		u16 port = 0;
		long killed0 = 0, waited0 = 0;
	};
	static const struct {
		const char *name;
		int timeo;
		long killed, waited;
	} cases[] = {
		{ "exactly four seconds: killed", 4 * HZ, 1, 0 },
		{ "four seconds and a jiffy: a normal expiry", 4 * HZ + 1, 0, 1 },
	};
	Fixture f[ARRAY_SIZE(cases)];

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		struct net *net = f[i].tn.net();
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, net);
		KTEST_ASSERT(t, loopback_pair(net, f[i].l, f[i].client, &srv));
		f[i].port = f[i].l.port();
		const u16 cport = inet_sk(f[i].client.get()->sk)->inet_num;

		/* The server closes first and keeps the record, bound to the listener's port. */
		sock_release(srv);
		char buf[4];
		struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
		struct msghdr mr = {};

		KTEST_CASE_EQ(t, cases[i].name, kernel_recvmsg(f[i].client.get(), &mr, &r, 1, sizeof(buf), 0), 0);
		f[i].client.reset();
		f[i].l.reset();
		struct sock *found = awaited_time_wait(net, f[i].port, cport, true);
		KTEST_ASSERT(t, found);
		f[i].killed0 = NET_READ_STATS(net, VARNO_MIB_TIMEWAITKILLED);
		f[i].waited0 = NET_READ_STATS(net, VARNO_MIB_TIMEWAITED);
		inet_twsk_reschedule(inet_twsk(found), cases[i].timeo);
		KTEST_CASE_EQ(t, cases[i].name, (int)inet_twsk(found)->tw_kill, (int)cases[i].killed);
		sock_gen_put(found);
	}
	msleep(4 * 1000 + 300);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		struct net *net = f[i].tn.net();

		KTEST_CASE_EQ(t, cases[i].name, NET_READ_STATS(net, VARNO_MIB_TIMEWAITKILLED) - f[i].killed0,
			      cases[i].killed);
		KTEST_CASE_EQ(t, cases[i].name, NET_READ_STATS(net, VARNO_MIB_TIMEWAITED) - f[i].waited0, cases[i].waited);
		KSock again(net);

		KTEST_ASSERT(t, again.get());
		KTEST_CASE_EQ(t, cases[i].name, again.bind(A(127, 0, 0, 1), f[i].port), 0);
	}
}

/*
 * A closing socket leaves a TIME-WAIT record only while fewer records are
 * scheduled than tcp_max_tw_buckets allows. At the limit it simply closes:
 * "TCPTimeWaitOverflow" counts it and its port is free at once. With room
 * for one more the record is made, scheduled and holds the port.
 */
void time_wait_records_within_the_bucket_limit(struct ktest *t)
{
	static const struct {
		const char *name;
		bool room;
	} cases[] = {
		{ "a limit of none: no record, the overflow counted", false },
		{ "room for one: a record", true },
	};
	const int max0 = tcp_death_row.sysctl_max_tw_buckets;

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net), client(net);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, loopback_pair(net, l, client, &srv));
		const u16 port = l.port(), cport = (u16)inet_sk(client.get()->sk)->inet_num;
		const long over0 = NET_READ_STATS(net, VARNO_MIB_TCPTIMEWAITOVERFLOW);
		/* Only this case makes records meanwhile: the others' can only go, leaving more room. */
		const int scheduled0 = atomic_read(&tcp_death_row.tw_count);

		tcp_death_row.sysctl_max_tw_buckets = c.room ? scheduled0 + 1 : 0;
		/* The server closes first; the record would be its. */
		sock_release(srv);
		char buf[4];
		struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
		struct msghdr mr = {};

		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(client.get(), &mr, &r, 1, sizeof(buf), 0), 0);
		client.reset();
		if (c.room) {
			struct sock *found = awaited_time_wait(net, port, cport);

			KTEST_CASE_EQ(t, c.name, found != nullptr, true);
			if (found)
				sock_gen_put(found);
		} else {
			wait_for([&] { return NET_READ_STATS(net, VARNO_MIB_TCPTIMEWAITOVERFLOW) != over0; });
			struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1),
								       __builtin_bswap16(cport), A(127, 0, 0, 1), port, 1);

			KTEST_CASE_EQ(t, c.name, found ? (int)found->sk_state : -1, -1);
			if (found)
				sock_gen_put(found);
		}
		tcp_death_row.sysctl_max_tw_buckets = max0;
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPTIMEWAITOVERFLOW) - over0, c.room ? 0L : 1L);
		l.reset();
		KSock again(net);

		KTEST_ASSERT(t, again.get());
		KTEST_CASE_EQ(t, c.name, again.bind(A(127, 0, 0, 1), port), c.room ? -EADDRINUSE : 0);
	}
}

/*
 * A dying namespace takes its TIME-WAIT records with it, and only its
 * own: a record of a namespace that lives on stays, scheduled and found.
 */
void time_wait_records_purged_with_their_namespace(struct ktest *t)
{
	TestNet live;

	KTEST_ASSERT(t, live.net());
	struct net *lnet = live.net();
	KSock ll(lnet), lc(lnet);
	struct socket *lsrv = nullptr;

	KTEST_ASSERT(t, loopback_pair(lnet, ll, lc, &lsrv));
	const u16 lport = ll.port(), lcport = (u16)inet_sk(lc.get()->sk)->inet_num;
	char buf[4];
	struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
	struct msghdr mr = {};

	sock_release(lsrv);
	KTEST_ASSERT(t, kernel_recvmsg(lc.get(), &mr, &r, 1, sizeof(buf), 0) == 0);
	lc.reset();
	struct sock *kept = awaited_time_wait(lnet, lport, lcport, true);

	KTEST_ASSERT(t, kept);
	struct inet_timewait_sock *dying_tw = nullptr;
	{
		TestNet dying;

		KTEST_ASSERT(t, dying.net());
		struct net *dnet = dying.net();
		KSock dl(dnet), dc(dnet);
		struct socket *dsrv = nullptr;

		KTEST_ASSERT(t, loopback_pair(dnet, dl, dc, &dsrv));
		const u16 dport = dl.port(), dcport = (u16)inet_sk(dc.get()->sk)->inet_num;

		sock_release(dsrv);
		KTEST_ASSERT(t, kernel_recvmsg(dc.get(), &mr, &r, 1, sizeof(buf), 0) == 0);
		dc.reset();
		struct sock *found = awaited_time_wait(dnet, dport, dcport, true);

		KTEST_ASSERT(t, found);
		dying_tw = inet_twsk(found);
		/* Held here, so the record's memory stays to be looked at after the purge. */
	}
	/*
	 * The purge runs in the namespace's cleanup: the record leaves its chain and its timer is stopped.
	 * The purge drops its own reference only after the record left the chain: wait for both.
	 */
	KTEST_EXPECT(t, wait_for([&] {
		return READ_ONCE(dying_tw->tw_node.pprev) == nullptr && atomic_read(&dying_tw->tw_refcnt) == 1;
	}));
	KTEST_EXPECT(t, !timer_pending(&dying_tw->tw_timer));
	KTEST_EXPECT_EQ(t, atomic_read(&dying_tw->tw_refcnt), 1);
	KTEST_EXPECT(t, dying_tw->tw_tb == nullptr);
	inet_twsk_put(dying_tw);
	KTEST_EXPECT(t, timer_pending(&inet_twsk(kept)->tw_timer));
	struct sock *again = __inet_lookup_established(lnet, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(lcport),
						       A(127, 0, 0, 1), lport, 1);

	KTEST_EXPECT(t, again == kept);
	if (again)
		sock_gen_put(again);
	sock_gen_put(kept);
}

/* CUBIC is the default; its reduction on loss keeps 717/1024 of the window, never below 2. */
void cubic_reduction(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	KTEST_ASSERT(t, ca);
	KTEST_EXPECT_STREQ(t, ca->name, "cubic");
	lock_sock(sk);
	ca->init(sk);
	tcp_sk(sk)->snd_cwnd = 100;
	KTEST_EXPECT_EQ(t, ca->ssthresh(sk), 70U);
	tcp_sk(sk)->snd_cwnd = 2;
	KTEST_EXPECT_EQ(t, ca->ssthresh(sk), 2U);
	/* The undo target is the window at the last loss. */
	tcp_sk(sk)->snd_cwnd = 1;
	KTEST_EXPECT_EQ(t, ca->undo_cwnd(sk), 2U);

	/*
	 * The state's leading words, in order: cnt, last_max_cwnd, loss_cwnd,
	 * last_cwnd, last_time, bic_origin_point, bic_K, delay_min, epoch_start.
	 * A loss below the remembered maximum (fast convergence) leaves
	 * (1024 + 717) / 2048 of the window as the new one.
	 */
	u32 *w = static_cast<u32 *>(inet_csk_ca(sk));

	ca->init(sk);
	tcp_sk(sk)->snd_cwnd = 120;
	ca->ssthresh(sk);
	KTEST_EXPECT_EQ(t, w[1], 120U);
	tcp_sk(sk)->snd_cwnd = 100;
	KTEST_EXPECT_EQ(t, ca->ssthresh(sk), 70U);
	KTEST_EXPECT_EQ(t, w[1], 85U);
	KTEST_EXPECT_EQ(t, w[2], 100U);
	/*
	 * Windows of millions of segments (a route's initial window may be
	 * any 32-bit number): 717 or 1741 times them is past 32 bits.
	 */
	ca->init(sk);
	tcp_sk(sk)->snd_cwnd = 10000000;
	KTEST_EXPECT_EQ(t, ca->ssthresh(sk), 7001953U);
	KTEST_EXPECT_EQ(t, w[1], 10000000U);
	tcp_sk(sk)->snd_cwnd = 5000000;
	KTEST_EXPECT_EQ(t, ca->ssthresh(sk), 3500976U);
	KTEST_EXPECT_EQ(t, w[1], 4250488U);
	tcp_sk(sk)->snd_cwnd = ~0U;
	KTEST_EXPECT_EQ(t, ca->ssthresh(sk), 3007315967U);

	/* Sending again after idle moves the epoch by the idle time, never beyond now. */
	static const struct {
		const char *name;
		u32 epoch_ago; /* 0: no epoch */
		u32 idle;
		u32 want_ago; /* 0 with an epoch: now */
	} idle[] = {
		{ "idle 100 ticks in an epoch 1000 old", 1000, 100, 900 },
		{ "idle longer than the epoch", 50, 100, 0 },
		{ "no idle time", 1000, 0, 1000 },
		{ "no epoch", 0, 100, 0 },
	};
	for (const auto &c : idle) {
		u32 now = tcp_time_stamp();

		w[8] = c.epoch_ago ? now - c.epoch_ago : 0;
		tcp_sk(sk)->lsndtime = now - c.idle;
		ca->cwnd_event(sk, CA_EVENT_TX_START);
		if (!c.epoch_ago) {
			KTEST_CASE_EQ(t, c.name, w[8], 0U);
			continue;
		}
		/* The clock may tick once meanwhile. */
		s32 ago = (s32)(now - w[8]);

		KTEST_CASE_EQ(t, c.name, ago <= (s32)c.want_ago && ago >= (s32)c.want_ago - 1, true);
	}
	release_sock(sk);
	/* Reno stays selectable by anybody; an unknown name is refused. */
	KTEST_EXPECT_EQ(t, tcp_set_congestion_control(sk, "reno"), 0);
	KTEST_EXPECT_STREQ(t, inet_csk(sk)->icsk_ca_ops->name, "reno");
	KTEST_EXPECT_EQ(t, tcp_set_congestion_control(sk, "no-such"), -ENOENT);
}

/* CUBIC's per-connection state, as it lies in the private congestion area. */
struct CubicState {
	u32 cnt, last_max_cwnd, loss_cwnd, last_cwnd, last_time, bic_origin_point, bic_K, delay_min, epoch_start,
		ack_cnt, tcp_cwnd;
	u16 unused;
	u8 sample_cnt, found;
	u32 round_start, end_seq, last_ack, curr_rtt;
};
static_assert(sizeof(CubicState) <= sizeof(((struct inet_connection_sock *)nullptr)->icsk_ca_priv));

/* HyStart's clock: milliseconds of the wall clock. */
u32 hystart_ms(void)
{
	return (u32)(ktime_get_real_ns() / 1000000);
}

/*
 * HyStart ends slow start (the threshold becomes the window) on an ACK
 * train as long as half the least delay, or when a round's least delay
 * grew by an eighth of the least one (at least 4, at most 16 ms); only
 * from 16 segments on, and once per connection until a loss resets it.
 * Delays are taken in ms × 8 from each ACK's RTT sample, at least 1, none
 * in the first second of an epoch.
 */
void cubic_hybrid_slow_start(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	auto *st = static_cast<CubicState *>(inet_csk_ca(sk));
	struct net *net = tn.net();

	KTEST_ASSERT(t, ca && !strcmp(ca->name, "cubic"));
	static const struct {
		const char *name;
		u32 cwnd;
		u32 delay_min;	  /* ms × 8 */
		u32 train_ms;	  /* since the round began */
		u32 gap_ms;	  /* since the train's last ACK */
		u8 samples;	  /* taken in this round already */
		u32 curr_rtt;	  /* their least delay */
		u8 found;	  /* detections before */
		bool loss_reset;  /* the Loss state entered first */
		s32 rtt_us;	  /* the ACK's sample */
		u8 want_found;
		u32 want_delay_min;
	} cases[] = {
		{ "train across half the delay", 20, 800, 60, 0, 0, 0, 0, false, 100000, 0x1, 800 },
		{ "train shorter than half the delay", 20, 800, 40, 0, 0, 0, 0, false, 100000, 0, 800 },
		{ "gap in the train", 20, 800, 60, 10, 0, 0, 0, false, 100000, 0, 800 },
		{ "train below 16 segments", 15, 800, 60, 0, 0, 0, 0, false, 100000, 0, 800 },
		{ "delay up by more than an eighth", 20, 800, 0, 0, 8, 901, 0, false, 100000, 0x2, 800 },
		{ "delay up by just an eighth", 20, 800, 0, 0, 8, 900, 0, false, 100000, 0, 800 },
		{ "small delay: 4 ms at least", 20, 80, 0, 0, 8, 113, 0, false, 10000, 0x2, 80 },
		{ "small delay: 4 ms not passed", 20, 80, 0, 0, 8, 112, 0, false, 10000, 0, 80 },
		{ "large delay: 16 ms at most", 20, 8000, 0, 0, 8, 8129, 0, false, 1000000, 0x2, 8000 },
		{ "delay within the first samples", 20, 800, 0, 0, 7, 2000, 0, false, 100000, 0, 800 },
		{ "delay below 16 segments", 15, 800, 0, 0, 8, 2000, 0, false, 100000, 0, 800 },
		{ "train after a delay detection", 20, 800, 60, 0, 0, 0, 0x2, false, 100000, 0x2, 800 },
		{ "delay after a train detection", 20, 800, 0, 0, 8, 2000, 0x1, false, 100000, 0x1, 800 },
		{ "train again after a loss", 20, 800, 60, 0, 0, 0, 0x3, true, 100000, 0x1, 100 * 8 },
		{ "lower delay taken as the least", 20, 800, 0, 0, 0, 0, 0, false, 50000, 0, 400 },
		{ "zero round trip counts as the least delay", 20, 800, 0, 10, 0, 0, 0, false, 0, 0, 1 },
		{ "no sample", 20, 800, 60, 0, 0, 0, 0, false, -1, 0, 800 },
		/* 536.871 s: times 8 it is 704 past 2^32, a delay of 0 if the product wrapped. */
		{ "huge round trip taken as huge", 15, 800, 0, 0, 0, 0, 0, false, 536871000, 0, 800 },
		{ "huge round trip as the first delay", 15, 0, 0, 0, 0, 0, 0, false, 536871000, 0, 4294968 },
	};
	lock_sock(sk);
	for (size_t i = 0, tries = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];

		ca->init(sk);
		tp->snd_cwnd = c.cwnd;
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		if (c.loss_reset) {
			st->delay_min = c.delay_min;
			st->found = c.found;
			ca->set_state(sk, TCP_CA_Loss);
			KTEST_CASE_EQ(t, c.name, st->found, 0);
			KTEST_CASE_EQ(t, c.name, st->delay_min, 0U);
		} else {
			st->delay_min = c.delay_min;
			st->found = c.found;
		}
		const u32 now = hystart_ms();

		st->round_start = now - c.train_ms;
		st->last_ack = now - c.gap_ms;
		st->sample_cnt = c.samples;
		st->curr_rtt = c.curr_rtt;
		const long train0 = NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTTRAINDETECT);
		const long traincwnd0 = NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTTRAINCWND);
		const long delay0 = NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTDELAYDETECT);
		const long delaycwnd0 = NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTDELAYCWND);
		const struct ack_sample sample = { .pkts_acked = 1, .rtt_us = c.rtt_us, .in_flight = c.cwnd };

		ca->pkts_acked(sk, &sample);
		/*
		 * The case's times hold only for an ACK taken in the same
		 * millisecond or the next (a train's ACKs come at most 2 ms
		 * apart): one the host held up longer is tried again.
		 */
		if (hystart_ms() - now > 1 && ++tries < 5) {
			i--;
			continue;
		}
		tries = 0;
		KTEST_CASE_EQ(t, c.name, st->found, c.want_found);
		KTEST_CASE_EQ(t, c.name, st->delay_min, c.want_delay_min);
		/* A detection of this ACK: a bit it set (the loss cleared the earlier ones). */
		const bool fired = (c.want_found & ~(c.loss_reset ? 0 : c.found)) != 0;
		const bool by_train = fired && (c.want_found & 0x1);
		const bool by_delay = fired && (c.want_found & 0x2);

		KTEST_CASE_EQ(t, c.name, tp->snd_ssthresh, fired ? c.cwnd : TCP_INFINITE_SSTHRESH);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTTRAINDETECT) - train0, (long)by_train);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTTRAINCWND) - traincwnd0,
			      by_train ? (long)c.cwnd : 0L);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTDELAYDETECT) - delay0, (long)by_delay);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPHYSTARTDELAYCWND) - delaycwnd0,
			      by_delay ? (long)c.cwnd : 0L);
		/* The first samples of a round keep their least delay (none are taken once HyStart is done). */
		if (c.samples < 8 && !fired && c.rtt_us >= 0 && c.cwnd >= 16 && (!c.found || c.loss_reset))
			KTEST_CASE_EQ(t, c.name, st->sample_cnt, (u8)(c.samples + 1));
	}
	/* The first second of an epoch gives no delay sample. */
	ca->init(sk);
	st->delay_min = 800;
	st->epoch_start = tcp_time_stamp() - HZ / 2;
	const struct ack_sample early = { .pkts_acked = 1, .rtt_us = 1000, .in_flight = 10 };

	ca->pkts_acked(sk, &early);
	KTEST_EXPECT_EQ(t, st->delay_min, 800U);
	st->epoch_start = tcp_time_stamp() - HZ - 1;
	ca->pkts_acked(sk, &early);
	KTEST_EXPECT_EQ(t, st->delay_min, 8U);
	release_sock(sk);
}

/*
 * CUBIC's growth in congestion avoidance: the window follows
 * W(t) = C (t - K)^3 + W_max with C = 0.4 segments/s^3 (41/1024 × 10),
 * t the time since the epoch began plus the least delay, K the time the
 * curve takes back to the old maximum (cbrt((W_max - W) / C)); cnt, the
 * segments per window increment, is W / (W(t) - W). Below 5 % a round
 * trip while no maximum is known, never above 1.5 times, and no slower
 * than Reno's estimate. The time arithmetic holds across the tick
 * counter's wrap (it wraps in the fifth minute after start-up).
 */
void cubic_window_growth(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	auto *st = static_cast<CubicState *>(inet_csk_ca(sk));

	KTEST_ASSERT(t, ca && !strcmp(ca->name, "cubic"));
	static const struct {
		const char *name;
		u32 cwnd;
		u32 last_max;
		u32 epoch_ago;	/* ticks (0: no epoch yet) */
		u32 K, origin;	/* of a running epoch */
		u32 delay_min;	/* ms × 8 */
		u32 ack_cnt, tcp_cwnd;
		u32 want_cnt;	/* 0: not checked (the curve starts at the window itself) */
		u32 want_tcp_cwnd;
	} cases[] = {
		/* 10 s after the old maximum: C × 10^3 = 400 segments above it. */
		{ "convex, 10 s past the maximum", 450, 100, 2500, 0, 100, 0, 0, 450, 450 / 50, 450 },
		{ "convex, faster than 1.5 times", 150, 100, 2500, 0, 100, 0, 0, 150, 2, 150 },
		/* 5.08 s before it (K 10,320/1024 s): C × 5.08^3 = 52 below the old maximum of 500. */
		{ "concave, 5 s before the maximum", 400, 500, 1250, 10320, 500, 0, 0, 400, 400 / 48, 400 },
		{ "the least delay counts as time", 400, 500, 1, 10320, 500, 4996 * 8, 0, 400, 400 / 48, 400 },
		{ "at the maximum's time", 150, 200, 250, 1024, 200, 0, 0, 150, 150 / 50, 150 },
		{ "above the curve: almost no growth", 150, 500, 1, 10240, 500, 0, 0, 150, 150 * 100, 150 },
		{ "huge window above the curve", 40000000, 50000000, 1, 10240, 40000000, 0, 0, 40000000, 4000000000U,
		  40000000 },
		/* 100 times the window is past 32 bits: the count saturates instead of wrapping to a small one. */
		{ "window past 42.9 million above the curve", 50000000, 60000000, 1, 10240, 50000000, 0, 0, 50000000,
		  ~0U, 50000000 },
		/* 15/8 of the window is past 32 bits: 100 million acknowledged segments are short of it. */
		{ "Reno estimate of a window past 286 million", 300000000, 400000000, 1, 10240, 300000000, 0,
		  100000000, 300000000, ~0U, 300000000 },
		/* C × 347^3 = 16.7 million segments up: past where the 64-bit cube of the time wraps to a few hundred. */
		{ "convex, six minutes past the maximum", 3000, 100, 86834, 0, 100, 0, 0, 3000, 2, 3000 },
		{ "convex, an hour past the maximum", 3000, 100, 900000, 0, 100, 0, 0, 3000, 2, 3000 },
		/* Reno's estimate: one segment per 15/8 windows acknowledged; five here, past the curve's. */
		{ "no slower than Reno", 100, 100, 1, 0, 100, 0, 5 * 187, 100, 100 / 5, 105 },
		{ "no maximum known: 5 % a round trip", 100, 0, 0, 0, 0, 0, 0, 0, 20, 100 },
		{ "a new epoch below the old maximum", 100, 200, 0, 0, 0, 0, 0, 0, 0, 100 },
	};
	lock_sock(sk);
	for (const auto &c : cases) {
		ca->init(sk);
		tp->snd_cwnd = c.cwnd;
		tp->snd_ssthresh = c.cwnd;
		tp->snd_cwnd_cnt = 0;
		tp->snd_cwnd_clamp = ~0U;
		tp->is_cwnd_limited = 1;
		const u32 now = tcp_time_stamp();

		st->last_max_cwnd = c.last_max;
		st->delay_min = c.delay_min;
		st->last_cwnd = 0;
		st->last_time = now - 100;
		st->epoch_start = c.epoch_ago ? now - c.epoch_ago : 0;
		st->bic_K = c.K;
		st->bic_origin_point = c.origin;
		st->ack_cnt = c.ack_cnt;
		st->tcp_cwnd = c.tcp_cwnd;
		ca->cong_avoid(sk, tp->snd_nxt, 1);
		/* The clock may tick between the setting and the update: the cases hold for a tick more. */
		if (c.want_cnt)
			KTEST_CASE_EQ(t, c.name, st->cnt, c.want_cnt);
		KTEST_CASE_EQ(t, c.name, st->tcp_cwnd, c.want_tcp_cwnd);
		KTEST_CASE_EQ(t, c.name, st->last_cwnd, c.cwnd);
		if (!c.epoch_ago) {
			/* A new epoch: K = cbrt((W_max - W) / C) s in 1/1024 s, centred on the old maximum. */
			const u32 want_K = c.last_max > c.cwnd ? 6448 : 0;

			KTEST_CASE_EQ(t, c.name, st->bic_K + 64 >= want_K && st->bic_K <= want_K + 64, true);
			KTEST_CASE_EQ(t, c.name, st->bic_origin_point, c.last_max > c.cwnd ? c.last_max : c.cwnd);
			KTEST_CASE_EQ(t, c.name, st->ack_cnt, 1U);
		}
	}
	/* Within 7 ticks of the last update at the same window, cnt stays; the ACKs still count. */
	ca->init(sk);
	tp->snd_cwnd = 450;
	tp->snd_ssthresh = 450;
	tp->snd_cwnd_cnt = 0;
	st->last_max_cwnd = 100;
	st->epoch_start = tcp_time_stamp() - 2500;
	st->bic_origin_point = 100;
	st->last_cwnd = 450;
	st->last_time = tcp_time_stamp() - 3;
	st->cnt = 77;
	st->ack_cnt = 10;
	ca->cong_avoid(sk, tp->snd_nxt, 2);
	KTEST_EXPECT_EQ(t, st->cnt, 77U);
	KTEST_EXPECT_EQ(t, st->ack_cnt, 12U);
	/* Later, or at another window, it is computed again. */
	st->last_time = tcp_time_stamp() - 8;
	ca->cong_avoid(sk, tp->snd_nxt, 1);
	KTEST_EXPECT_EQ(t, st->cnt, 9U);
	release_sock(sk);
}

/* An algorithm that claims a record larger than the room for one. */
constinit struct tcp_congestion_ops big_info_ops;

size_t oversized_info(struct sock *, u32, int *, union tcp_cc_info *info)
{
	memset(info, 0, sizeof(*info));
	return sizeof(*info) + 4;
}

/*
 * TCP_CC_INFO copies at most the room for a record: asked for more of a
 * record that claims more, the copy is refused ("Buffer overflow detected")
 * with EFAULT. Named runs only: it warns.
 */
void oversized_cc_info_refused(struct ktest *t)
{
	if (!ktest_named("tcp_warn"))
		KTEST_SKIP(t, "warns by design; run with ktest=tcp_warn");
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	big_info_ops = tcp_reno;
	INIT_LIST_HEAD(&big_info_ops.list);
	strscpy(big_info_ops.name, "ktest_big_info", sizeof(big_info_ops.name));
	big_info_ops.owner = nullptr;
	big_info_ops.get_info = oversized_info;
	KTEST_ASSERT(t, tcp_register_congestion_control(&big_info_ops) == 0);
	char name[] = "ktest_big_info", reno[] = "reno";

	KTEST_EXPECT_EQ(t, kernel_setsockopt(s.get(), SOL_TCP, TCP_CONGESTION, name, sizeof(name) - 1), 0);
	char got[32];
	int len = sizeof(union tcp_cc_info);

	KTEST_EXPECT_EQ(t, kernel_getsockopt(s.get(), SOL_TCP, TCP_CC_INFO, got, &len), 0);
	KTEST_EXPECT_EQ(t, len, (int)sizeof(union tcp_cc_info));
	len = sizeof(got);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s.get(), SOL_TCP, TCP_CC_INFO, got, &len), -EFAULT);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s.get(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1), 0);
	tcp_unregister_congestion_control(&big_info_ops);
}

/* CUBIC's settings are named "tcp_cubic.<name>" (on the command line and in /sys/module/tcp_cubic). */
void cubic_parameters(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *value;
		u16 perm;
	} params[] = {
		{ "tcp_cubic.fast_convergence", "1", 0644 }, { "tcp_cubic.beta", "717", 0644 },
		{ "tcp_cubic.initial_ssthresh", "0", 0644 }, { "tcp_cubic.bic_scale", "41", 0444 },
		{ "tcp_cubic.tcp_friendliness", "1", 0644 }, { "tcp_cubic.hystart", "1", 0644 },
		{ "tcp_cubic.hystart_detect", "3", 0644 },   { "tcp_cubic.hystart_low_window", "16", 0644 },
		{ "tcp_cubic.hystart_ack_delta", "2", 0644 },
	};
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));

	KTEST_ASSERT(t, buf);
	for (const auto &c : params) {
		const struct kernel_param *found = nullptr;

		for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
			if (!strcmp(kp->name, c.name))
				found = kp;
		KTEST_CASE_EQ(t, c.name, found != nullptr, true);
		if (!found)
			continue;
		KTEST_CASE_EQ(t, c.name, found->perm, c.perm);
		int n = found->ops->get(buf, found);

		KTEST_CASE_EQ(t, c.name, n > 0, true);
		if (n > 0 && buf[n - 1] == '\n')
			n--;
		buf[n > 0 ? n : 0] = 0;
		KTEST_CASE_EQ(t, c.name, strcmp(buf, c.value), 0);
	}
	kfree(buf);
}

/* Records for registration: each case fills one, with a name of its own. */
constinit struct tcp_congestion_ops reg_ops[4];

void ktest_cwnd_event(struct sock *, enum tcp_ca_event) {}
void ktest_cong_control(struct sock *, const struct rate_sample *) {}

/*
 * Slow start grows the window up to the threshold and returns what is
 * left for linear growth. An algorithm is registered only with a loss
 * threshold and one of the window operations every ACK calls; an undo
 * operation is optional.
 */
void congestion_framework_rules(struct ktest *t)
{
	struct {
		u32 cwnd, ssthresh, clamp, acked;
		u32 want_cwnd, want_left;
	} const slow[] = {
		{ 10, 12, 1000, 5, 12, 3 },
		{ 10, 100, 1000, 5, 15, 0 },
		{ 12, 12, 1000, 4, 12, 4 },
		{ 10, 100, 12, 5, 12, 0 },
		/* A window near 2^32 (a route's initial window): the sum must not wrap to a small one. */
		{ 0xfffffffdU, ~0U, ~0U, 5, ~0U, 3 },
	};
	/* Additive increase: one segment per w acknowledged, never past the clamp, never wrapping. */
	struct {
		const char *name;
		u32 cwnd, cnt, clamp, w, acked;
		u32 want_cwnd, want_cnt;
	} const ai[] = {
		{ "short of w", 10, 0, 1000, 10, 5, 10, 5 },
		{ "reaching w", 10, 8, 1000, 10, 5, 11, 3 },
		{ "credits from a larger w", 10, 12, 1000, 10, 1, 11, 1 },
		{ "several increments", 10, 0, 1000, 2, 7, 13, 1 },
		{ "at the clamp", 20, 19, 20, 20, 1, 20, 0 },
		{ "at 2^32 - 1", ~0U, 9, ~0U, 10, 1, ~0U, 0 },
		{ "credits at 2^32 - 1", ~0U, 10, ~0U, 10, 0, ~0U, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	struct tcp_sock *tp = tcp_sk(s.get()->sk);

	for (const auto &c : slow) {
		tp->snd_cwnd = c.cwnd;
		tp->snd_ssthresh = c.ssthresh;
		tp->snd_cwnd_clamp = c.clamp;
		KTEST_EXPECT_EQ(t, tcp_slow_start(tp, c.acked), c.want_left);
		KTEST_EXPECT_EQ(t, tp->snd_cwnd, c.want_cwnd);
	}
	for (const auto &c : ai) {
		tp->snd_cwnd = c.cwnd;
		tp->snd_cwnd_cnt = c.cnt;
		tp->snd_cwnd_clamp = c.clamp;
		tcp_cong_avoid_ai(tp, c.w, c.acked);
		KTEST_CASE_EQ(t, c.name, tp->snd_cwnd, c.want_cwnd);
		KTEST_CASE_EQ(t, c.name, tp->snd_cwnd_cnt, c.want_cnt);
	}
	tp->snd_cwnd = 3;
	KTEST_EXPECT_EQ(t, tcp_reno_ssthresh(s.get()->sk), 2U);
	/* A newly bound algorithm has no earlier reduction to undo. */
	tp->prior_ssthresh = 40;
	tcp_init_congestion_control(s.get()->sk);
	KTEST_EXPECT_EQ(t, tp->prior_ssthresh, 0U);

	enum { AVOID = 1, CONTROL = 2, EVENT = 4, THRESH = 8 };
	struct {
		const char *name;
		int ops;
		int want;
	} const reg[] = {
		{ "ktest_reg_avoid", THRESH | AVOID, 0 },
		{ "ktest_reg_control", THRESH | CONTROL, 0 },
		{ "ktest_reg_event", THRESH | EVENT, -EINVAL },
		{ "ktest_reg_nothresh", AVOID, -EINVAL },
	};
	static_assert(sizeof(reg) / sizeof(reg[0]) == sizeof(reg_ops) / sizeof(reg_ops[0]));
	for (unsigned int i = 0; i < sizeof(reg) / sizeof(reg[0]); i++) {
		struct tcp_congestion_ops *ca = &reg_ops[i];

		memset(ca, 0, sizeof(*ca));
		INIT_LIST_HEAD(&ca->list);
		strscpy(ca->name, reg[i].name, sizeof(ca->name));
		ca->ssthresh = reg[i].ops & THRESH ? tcp_reno_ssthresh : nullptr;
		ca->cong_avoid = reg[i].ops & AVOID ? tcp_reno_cong_avoid : nullptr;
		ca->cong_control = reg[i].ops & CONTROL ? ktest_cong_control : nullptr;
		ca->cwnd_event = reg[i].ops & EVENT ? ktest_cwnd_event : nullptr;
		const int r = tcp_register_congestion_control(ca);

		KTEST_CASE_EQ(t, reg[i].name, r, reg[i].want);
		if (r == 0) {
			/* The same name again is refused. */
			struct tcp_congestion_ops twin = *ca;

			INIT_LIST_HEAD(&twin.list);
			KTEST_CASE_EQ(t, reg[i].name, tcp_register_congestion_control(&twin), -EEXIST);
			tcp_unregister_congestion_control(ca);
		}
	}
}

/*
 * A segment into TCP's IPv4 receive in the context local delivery gives
 * it: bottom halves off and inside a read section.
 */
int tcp_v4_rcv_delivered(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	const int ret = tcp_v4_rcv(skb);

	rcu_read_unlock();
	local_bh_enable();
	return ret;
}

/* The IPv6 counterpart of tcp_v4_rcv_delivered. */
int tcp_v6_rcv_delivered(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	const int ret = tcp_v6_rcv(skb);

	rcu_read_unlock();
	local_bh_enable();
	return ret;
}

/*
 * Segments that die at the entry of the receive path of either family,
 * each counted as the statistics files show it: every segment that came in
 * is an InSegs, one too short for a header too; a data offset below five
 * words and a checksum that does not verify are InErrs (the latter also
 * InCsumErrors). None of them may reach a socket or get an answer.
 */
void malformed_segments_counted(struct ktest *t)
{
	struct {
		const char *name;
		unsigned int len; /* TCP bytes */
		u16 doff;
		bool break_csum;
		long insegs, inerrs, csumerrs;
	} const cases[] = {
		{ "short of a header", 12, 5, false, 1, 0, 0 },
		{ "data offset 4", 20, 4, false, 1, 1, 0 },
		{ "data offset 0", 20, 0, false, 1, 1, 0 },
		{ "bad checksum", 20, 5, true, 1, 1, 1 },
		{ "bad checksum with data", 120, 5, true, 1, 1, 1 },
		{ "data offset past the end", 20, 15, false, 1, 0, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	for (int v6 = 0; v6 < 2; v6++) {
		for (const auto &c : cases) {
			char name[64];

			snprintf(name, sizeof(name), "%s: %s", v6 ? "IPv6" : "IPv4", c.name);
			long in0 = TCP_READ_STATS(net, TCP_MIB_INSEGS), err0 = TCP_READ_STATS(net, TCP_MIB_INERRS);
			long cs0 = TCP_READ_STATS(net, TCP_MIB_CSUMERRORS), rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
			struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);

			KTEST_ASSERT(t, skb);
			skb_reserve(skb, 64);
			skb_reset_network_header(skb);
			struct iphdr *iph = nullptr;
			struct ipv6hdr *ip6h = nullptr;

			if (v6) {
				ip6h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(*ip6h)));
				memset(ip6h, 0, sizeof(*ip6h));
				ip6h->version = 6;
				ip6h->nexthdr = IPPROTO_TCP;
				ip6h->hop_limit = 64;
				ip6h->payload_len = __builtin_bswap16((u16)c.len);
				memset(&ip6h->saddr, 0, sizeof(ip6h->saddr));
				ip6h->saddr.s6_addr[15] = 1;
				ip6h->daddr = ip6h->saddr;
			} else {
				iph = put_loopback_tcp_iphdr(skb);
				iph->tot_len = __builtin_bswap16((u16)(sizeof(*iph) + c.len));
			}
			auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, c.len));
			memset(th, 0, c.len);
			skb_pull(skb, v6 ? sizeof(*ip6h) : sizeof(*iph));
			skb_reset_transport_header(skb);
			if (c.len >= sizeof(*th)) {
				th->source = __builtin_bswap16(40000);
				th->dest = __builtin_bswap16(9);
				th->doff = c.doff;
				th->syn = 1;
				if (v6)
					__tcp_v6_send_check(skb, &ip6h->saddr, &ip6h->daddr);
				else
					__tcp_v4_send_check(skb, iph->saddr, iph->daddr);
				if (c.break_csum)
					th->check ^= 0x5a5a;
			}
			skb->ip_summed = CHECKSUM_NONE;
			skb->pkt_type = PACKET_HOST;
			skb->dev = net->loopback_dev;
			skb->protocol = __builtin_bswap16(v6 ? ETH_P_IPV6 : ETH_P_IP);
			KTEST_CASE_EQ(t, name, v6 ? tcp_v6_rcv_delivered(skb) : tcp_v4_rcv_delivered(skb), 0);
			KTEST_CASE_EQ(t, name, TCP_READ_STATS(net, TCP_MIB_INSEGS) - in0, c.insegs);
			KTEST_CASE_EQ(t, name, TCP_READ_STATS(net, TCP_MIB_INERRS) - err0, c.inerrs);
			KTEST_CASE_EQ(t, name, TCP_READ_STATS(net, TCP_MIB_CSUMERRORS) - cs0, c.csumerrs);
			KTEST_CASE_EQ(t, name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 0);
		}
	}
}

/* A TCP header with the given option bytes, the transport header set, in a buffer of its own. */
struct sk_buff *options_segment(const u8 *opts, unsigned int len, bool syn)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	memset(skb->cb, 0, sizeof(skb->cb));
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, sizeof(struct tcphdr) + len));
	memset(th, 0, sizeof(*th));
	th->doff = (u16)((sizeof(*th) + len) / 4);
	th->syn = syn;
	th->ack = !syn;
	memcpy(th + 1, opts, len);
	skb_reset_transport_header(skb);
	return skb;
}

/* The settings a row changes, put back when it is done. */
class [[nodiscard]] TcpSettings {
public:
	TcpSettings(int ts, int sack, int ws)
		: ts_(sysctl_tcp_timestamps), sack_(sysctl_tcp_sack), ws_(sysctl_tcp_window_scaling)
	{
		sysctl_tcp_timestamps = ts;
		sysctl_tcp_sack = sack;
		sysctl_tcp_window_scaling = ws;
	}
	~TcpSettings()
	{
		sysctl_tcp_timestamps = ts_;
		sysctl_tcp_sack = sack_;
		sysctl_tcp_window_scaling = ws_;
	}
	TcpSettings(const TcpSettings &) = delete;
	TcpSettings &operator=(const TcpSettings &) = delete;

private:
	int ts_, sack_, ws_;
};

/*
 * What the settings and the connection's state let through: a synchronised
 * connection takes timestamps only when they were agreed, a SYN only what
 * the settings allow, and a SACK option is located (not read) only when
 * SACK is in use.
 */
void option_parsing_settings(struct ktest *t)
{
	static const u8 TS[] = { 1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 5 };
	static const u8 WS_SACKPERM[] = { 3, 3, 6, 4, 2, 1, 1, 1 };
	static const u8 SACK[] = { 1, 1, 5, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0 };
	static const u8 SACK_BAD_LEN[] = { 1, 1, 5, 9, 0, 0, 0x10, 0, 0, 0, 0x20, 0 };
	static const u8 TS_LEN9[] = { 1, 1, 8, 9, 0, 0, 0, 9, 0, 0, 0, 5 };
	static const u8 TS_PAST_END[] = { 1, 1, 1, 1, 8, 10, 0, 0 };
	static const u8 SACK_NO_BLOCK[] = { 1, 1, 5, 2 };
	static const struct {
		const char *name;
		const u8 *opts;
		u8 len;
		bool syn;
		int estab;
		u8 tstamp_ok, sack_ok;
		int ts, sack, ws;
		u8 saw_tstamp, want_sack_ok, wscale_ok, sacked_offset;
	} cases[] = {
		{ "timestamps on a SYN with the setting off", TS, 12, true, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0 },
		{ "timestamps of a connection that agreed on them", TS, 12, false, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0 },
		{ "timestamps of a connection that did not", TS, 12, false, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0 },
		{ "window scale and SACK permitted, settings on", WS_SACKPERM, 8, true, 0, 0, 0, 1, 1, 1, 0, 1, 1, 0 },
		{ "window scale with its setting off", WS_SACKPERM, 8, true, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0 },
		{ "SACK permitted with its setting off", WS_SACKPERM, 8, true, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0 },
		{ "SACK permitted on a synchronised connection", WS_SACKPERM, 8, true, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0 },
		{ "a SACK block located when SACK is in use", SACK, 12, false, 1, 0, 1, 1, 1, 1, 0, 1, 0, 22 },
		{ "a SACK block ignored without SACK", SACK, 12, false, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0 },
		{ "a SACK length that is not 2 + 8n", SACK_BAD_LEN, 12, false, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0 },
		{ "timestamps of length 9 are not read", TS_LEN9, 12, false, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0 },
		{ "timestamps running past the header are not read", TS_PAST_END, 8, false, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0 },
		{ "a SACK option without a block is not located", SACK_NO_BLOCK, 4, false, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0 },
	};
	for (const auto &c : cases) {
		TcpSettings set(c.ts, c.sack, c.ws);
		struct sk_buff *skb = options_segment(c.opts, c.len, c.syn);

		KTEST_ASSERT(t, skb);
		struct tcp_options_received rx = {};

		rx.mss_clamp = 536;
		rx.tstamp_ok = c.tstamp_ok;
		rx.sack_ok = c.sack_ok;
		tcp_parse_options(skb, &rx, c.estab, nullptr);
		KTEST_CASE_EQ(t, c.name, rx.saw_tstamp, c.saw_tstamp);
		if (c.saw_tstamp) {
			KTEST_CASE_EQ(t, c.name, rx.rcv_tsval, 9U);
			KTEST_CASE_EQ(t, c.name, rx.rcv_tsecr, 5U);
		}
		KTEST_CASE_EQ(t, c.name, rx.sack_ok, c.want_sack_ok);
		KTEST_CASE_EQ(t, c.name, rx.wscale_ok, c.wscale_ok);
		KTEST_CASE_EQ(t, c.name, TCP_SKB_CB(skb)->sacked, c.sacked_offset);
		kfree_skb(skb);
	}
}

/*
 * Fast Open cookies, in the option's own form and the experimental one:
 * a cookie of 4 to 16 bytes, an empty one (a request), malformed (-1), or
 * none at all; only a SYN's option counts.
 */
void fastopen_option_parsing(struct ktest *t)
{
	constexpr s8 UNTOUCHED = 99;
	static const struct {
		const char *name;
		u8 opts[24];
		u8 len;
		bool syn;
		s8 want_len;
		bool exp;
	} cases[] = {
		{ "an empty option asks for a cookie", { 34, 2, 1, 1 }, 4, true, 0, false },
		{ "an 8-byte cookie", { 34, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1 }, 12, true, 8, false },
		{ "a 2-byte cookie is malformed", { 34, 4, 1, 2 }, 4, true, -1, false },
		{ "an 18-byte cookie is malformed",
		  { 34, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 }, 20, true, -1, false },
		{ "an odd cookie length is no cookie", { 34, 5, 1, 2, 3, 1, 1, 1 }, 8, true, UNTOUCHED, false },
		{ "a cookie outside a SYN is ignored", { 34, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1 }, 12, false, UNTOUCHED,
		  false },
		{ "the experimental form with its magic", { 254, 8, 0xf9, 0x89, 1, 2, 3, 4 }, 8, true, 4, true },
		{ "the experimental kind without the magic", { 254, 8, 0xf9, 0x88, 1, 2, 3, 4 }, 8, true, UNTOUCHED,
		  false },
		{ "the later of two options wins", { 254, 4, 0xf9, 0x89, 34, 2, 1, 1 }, 8, true, 0, false },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = options_segment(c.opts, c.len, c.syn);

		KTEST_ASSERT(t, skb);
		struct tcp_options_received rx = {};
		struct tcp_fastopen_cookie foc = {};

		foc.len = UNTOUCHED;
		rx.mss_clamp = 536;
		tcp_parse_options(skb, &rx, 0, &foc);
		KTEST_CASE_EQ(t, c.name, (int)foc.len, (int)c.want_len);
		if (c.want_len != UNTOUCHED)
			KTEST_CASE_EQ(t, c.name, foc.exp, c.exp);
		if (c.want_len > 0 && c.want_len != UNTOUCHED) {
			const u8 *cookie = c.opts + (c.exp ? 4 : 2);

			KTEST_CASE_EQ(t, c.name, memcmp(foc.val, cookie, (size_t)c.want_len), 0);
		}
		kfree_skb(skb);
	}
}

/* PAWS: which timestamps a connection refuses, by the stored one and its age. */
void paws_rules(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 ts_recent, tsval;
		long age; /* seconds since ts_recent was stored */
		int rst;
		bool check, reject;
	} cases[] = {
		{ "newer", 1000, 1001, 0, 0, true, false },
		{ "equal", 1000, 1000, 0, 0, true, false },
		{ "older by one", 1000, 999, 0, 0, false, true },
		{ "newer across the wrap", 0xfffffff0U, 5, 0, 0, true, false },
		{ "older across the wrap", 5, 0xfffffff0U, 0, 0, false, true },
		{ "nothing recorded", 0, 7, 0, 0, true, false },
		{ "older, but the stored one is 24 days old", 1000, 10, 24L * 24 * 3600, 0, true, false },
		{ "older, just under 24 days", 1000, 10, 24L * 24 * 3600 - 2, 0, false, true },
		{ "an old reset within a minute", 1000, 10, 30, 1, false, true },
		{ "an old reset after a minute", 1000, 10, 61, 1, false, false },
	};
	for (const auto &c : cases) {
		struct tcp_options_received rx = {};

		rx.ts_recent = c.ts_recent;
		rx.rcv_tsval = c.tsval;
		rx.ts_recent_stamp = (long)get_seconds() - c.age;
		KTEST_CASE_EQ(t, c.name, tcp_paws_check(&rx, 0), c.check);
		KTEST_CASE_EQ(t, c.name, tcp_paws_reject(&rx, c.rst), c.reject);
	}
}

struct SackBlk {
	u32 start, end;
};

/* An ACK carrying SACK blocks, located as the receive path locates them. */
struct sk_buff *sack_ack(u32 ack, const SackBlk *b, int n)
{
	u8 opts[40] = { 1, 1, 5, (u8)(2 + 8 * n) };

	for (int i = 0; i < n; i++) {
		u32 w[2] = { __builtin_bswap32(b[i].start), __builtin_bswap32(b[i].end) };

		memcpy(&opts[4 + 8 * i], w, sizeof(w));
	}
	struct sk_buff *skb = options_segment(opts, (unsigned int)(4 + 8 * n), false);

	if (!skb)
		return nullptr;
	struct tcp_options_received rx = {};

	rx.sack_ok = TCP_SACK_SEEN;
	tcp_parse_options(skb, &rx, 1, nullptr);
	TCP_SKB_CB(skb)->ack_seq = ack;
	return skb;
}

/*
 * The scoreboard over a queue of eight sent segments of 100 bytes from 1000:
 * which segments each ACK's blocks tag, and what it counts.
 */
void sack_scoreboard(struct ktest *t)
{
	static const struct {
		const char *name;
		SackBlk prior[2];
		int nprior;
		SackBlk blocks[3];
		int n;
		u32 ack;
		u8 mask; /* bit i: segment i is SACKed */
		u32 fackets, reordering;
		long discard, dsack, dsack_ofo, reorder;
	} cases[] = {
		{ "one block tags what it covers", {}, 0, { { 1200, 1400 } }, 1, 1000, 0x0c, 4, 3, 0, 0, 0, 0 },
		{ "a block past snd_nxt is discarded", {}, 0, { { 1700, 1900 } }, 1, 1000, 0, 0, 3, 1, 0, 0, 0 },
		{ "a block that starts at snd_nxt is discarded", {}, 0, { { 1800, 1800 } }, 1, 1000, 0, 0, 3, 1, 0, 0, 0 },
		{ "a first block below the ACK is a D-SACK", {}, 0, { { 900, 1000 }, { 1300, 1400 } }, 2, 1000, 0x08, 4, 3,
		  0, 1, 0, 0 },
		{ "a first block inside the second is a D-SACK", {}, 0, { { 1300, 1400 }, { 1200, 1500 } }, 2, 1000, 0x1c,
		  5, 3, 0, 0, 1, 0 },
		{ "a D-SACK high inside the next block is no reordering", {}, 0, { { 1600, 1700 }, { 1100, 1800 } }, 2,
		  1000, 0xfe, 8, 3, 0, 0, 1, 0 },
		{ "half a segment is not tagged", {}, 0, { { 1250, 1400 } }, 1, 1000, 0x08, 4, 3, 0, 0, 0, 0 },
		{ "blocks out of order are sorted", {}, 0, { { 1600, 1700 }, { 1200, 1300 } }, 2, 1000, 0x44, 7, 3, 0, 0, 0,
		  0 },
		{ "the same block again tags nothing new", { { 1200, 1400 } }, 1, { { 1200, 1400 } }, 1, 1000, 0x0c, 4, 3,
		  0, 0, 0, 0 },
		{ "a segment SACKed below the highest is reordering", { { 1600, 1700 } }, 1, { { 1200, 1300 }, { 1600, 1700 } },
		  2, 1000, 0x44, 7, 5, 0, 0, 0, 1 },
		{ "a block around the last one's: the new parts are tagged", { { 1200, 1300 } }, 1, { { 1100, 1500 } }, 1,
		  1000, 0x1e, 5, 4, 0, 0, 0, 1 },
		{ "a block over two earlier ones fills the gaps", { { 1200, 1300 }, { 1500, 1600 } }, 2, { { 1100, 1700 } },
		  1, 1000, 0x7e, 7, 6, 0, 0, 0, 1 },
		{ "a block grown down over a cached start inside a segment tags that segment", { { 1650, 1800 } }, 1,
		  { { 1500, 1800 } }, 1, 1000, 0xe0, 8, 3, 0, 0, 0, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	for (const auto &c : cases) {
		KSock s(net);

		KTEST_ASSERT(t, s.get());
		struct sock *sk = s.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		tp->snd_una = 1000;
		tp->snd_nxt = 1800;
		tp->max_window = 65535;
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->reordering = 3;
		for (u32 i = 0; i < 8; i++) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

			KTEST_ASSERT(t, skb);
			memset(skb->cb, 0, sizeof(skb->cb));
			TCP_SKB_CB(skb)->seq = 1000 + 100 * i;
			TCP_SKB_CB(skb)->end_seq = 1100 + 100 * i;
			tcp_skb_pcount_set(skb, 1);
			__skb_queue_tail(&sk->sk_write_queue, skb);
			tp->packets_out++;
		}
		long discard0 = NET_READ_STATS(net, VARNO_MIB_TCPSACKDISCARD);
		long dsack0 = NET_READ_STATS(net, VARNO_MIB_TCPDSACKRECV);
		long ofo0 = NET_READ_STATS(net, VARNO_MIB_TCPDSACKOFORECV);
		long reorder0 = NET_READ_STATS(net, VARNO_MIB_TCPSACKREORDER);
		u32 delivered0 = 0, sacked0 = 0;

		if (c.nprior) {
			struct sk_buff *ack = sack_ack(c.ack, c.prior, c.nprior);

			KTEST_ASSERT(t, ack);
			tcp_sacktag_write_queue(sk, ack, tp->snd_una);
			kfree_skb(ack);
			delivered0 = tp->delivered;
			sacked0 = tp->sacked_out;
		}
		struct sk_buff *ack = sack_ack(c.ack, c.blocks, c.n);

		KTEST_ASSERT(t, ack);
		tcp_sacktag_write_queue(sk, ack, tp->snd_una);
		kfree_skb(ack);
		u8 mask = 0;
		u32 i = 0, tagged = 0;
		struct sk_buff *skb;

		skb_queue_walk(&sk->sk_write_queue, skb) {
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) {
				mask |= (u8)(1U << i);
				tagged++;
			}
			i++;
		}
		KTEST_CASE_EQ(t, c.name, mask, c.mask);
		KTEST_CASE_EQ(t, c.name, tp->sacked_out, tagged);
		KTEST_CASE_EQ(t, c.name, tp->fackets_out, c.fackets);
		KTEST_CASE_EQ(t, c.name, tp->reordering, c.reordering);
		/* A buffer counts as delivered once, when first SACKed; a D-SACK counts one more. */
		KTEST_CASE_EQ(t, c.name, tp->delivered - delivered0, tp->sacked_out - sacked0 + (u32)(c.dsack + c.dsack_ofo));
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPSACKDISCARD) - discard0, c.discard);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPDSACKRECV) - dsack0, c.dsack);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPDSACKOFORECV) - ofo0, c.dsack_ofo);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPSACKREORDER) - reorder0, c.reorder);
		while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
			kfree_skb(skb);
		tp->packets_out = tp->sacked_out = tp->fackets_out = 0;
		tp->highest_sack = nullptr;
		release_sock(sk);
	}
}

/*
 * A sent queue of buffers of 100-byte segments from 1000 on a socket of its
 * own, each with its scoreboard marks counted as the sender counts them;
 * paged buffers (with segmentation offload on the socket) can be shifted
 * into one another, like those of a real connection.
 */
class [[nodiscard]] ScoreQueue {
public:
	static constexpr int MAXBUF = 6;

	ScoreQueue(struct net *net, const u8 *segs, const u8 *marks, bool paged) : s_(net)
	{
		if (!s_.get())
			return;
		struct sock *sk = s_.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		u32 seq = 1000;

		if (paged) {
			page_ = alloc_page(GFP_KERNEL);
			if (!page_)
				return;
			sk->sk_gso_type = SKB_GSO_TCPV4;
			sk->sk_route_caps |= (netdev_features_t)SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT;
		}
		lock_sock(sk);
		locked_ = true;
		tp->snd_una = 1000;
		tp->max_window = 65535;
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->reordering = 3;
		for (int i = 0; i < MAXBUF && segs[i]; i++) {
			const u32 len = 100U * segs[i];
			struct sk_buff *skb = sk_stream_alloc_skb(sk, paged ? 0 : (int)len, GFP_KERNEL, true);

			if (!skb)
				return;
			if (paged) {
				/* One page holds the whole stream: neighbours' fragments touch. */
				get_page(page_);
				skb_fill_page_desc(skb, 0, page_, (int)(seq - 1000), (int)len);
				skb->len += len;
				skb->data_len += len;
				skb->truesize += len;
			} else {
				skb_put(skb, len);
			}
			TCP_SKB_CB(skb)->seq = seq;
			TCP_SKB_CB(skb)->end_seq = seq + len;
			TCP_SKB_CB(skb)->sacked = marks[i];
			tcp_skb_pcount_set(skb, segs[i]);
			TCP_SKB_CB(skb)->tcp_gso_size = segs[i] > 1 ? 100 : 0;
			/* As sent: the device sums, the segments may be cut again. */
			skb->ip_summed = CHECKSUM_PARTIAL;
			sk->sk_wmem_queued += (int)skb->truesize;
			sk_mem_charge(sk, (int)skb->truesize);
			__skb_queue_tail(&sk->sk_write_queue, skb);
			tp->packets_out += segs[i];
			if (marks[i] & TCPCB_LOST)
				tp->lost_out += segs[i];
			if (marks[i] & TCPCB_SACKED_RETRANS)
				tp->retrans_out += segs[i];
			seq += len;
		}
		tp->snd_nxt = seq;
		packets0_ = tp->packets_out;
		ok_ = true;
	}
	~ScoreQueue()
	{
		if (locked_) {
			tcp_write_queue_purge(sk());
			release_sock(sk());
		}
		if (page_)
			__free_page(page_);
	}
	ScoreQueue(const ScoreQueue &) = delete;
	ScoreQueue &operator=(const ScoreQueue &) = delete;
	bool ok() const { return ok_; }
	struct sock *sk() const { return s_.get()->sk; }

	/* One ACK with these blocks, as the ACK path hands it over. */
	bool ack(const SackBlk *blocks, int n, u32 ack_seq = 1000) const
	{
		struct sk_buff *skb = sack_ack(ack_seq, blocks, n);

		if (!skb)
			return false;
		tcp_sacktag_write_queue(sk(), skb, tcp_sk(sk())->snd_una);
		kfree_skb(skb);
		return true;
	}

	/*
	 * The queue against the counts: it covers the stream without gaps,
	 * each buffer's segment count fits its length, and the SACKed, lost and
	 * retransmitted segments on it are what the connection counts.
	 * ranges gets the SACKed ranges (start, end pairs, at most max / 2).
	 */
	void check(struct ktest *t, const char *name, u32 *ranges, int max, int *nranges, int *nbufs) const
	{
		const struct tcp_sock *tp = tcp_sk(sk());
		u32 sacked = 0, lost = 0, retrans = 0, packets = 0, next = 1000;
		bool contiguous = true, seglen_ok = true;
		const struct sk_buff *skb;

		*nranges = *nbufs = 0;
		skb_queue_walk(&sk()->sk_write_queue, skb) {
			const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
			const u32 pcount = tcp_skb_pcount(skb);

			++*nbufs;
			contiguous &= cb->seq == next && cb->end_seq - cb->seq == skb->len;
			seglen_ok &= pcount == (skb->len + 99) / 100;
			next = cb->end_seq;
			packets += pcount;
			if (cb->sacked & TCPCB_SACKED_ACKED) {
				sacked += pcount;
				if (*nranges && ranges[2 * *nranges - 1] == cb->seq) {
					ranges[2 * *nranges - 1] = cb->end_seq;
				} else if (2 * *nranges < max) {
					ranges[2 * *nranges] = cb->seq;
					ranges[2 * *nranges + 1] = cb->end_seq;
					++*nranges;
				}
			}
			if (cb->sacked & TCPCB_LOST)
				lost += pcount;
			if (cb->sacked & TCPCB_SACKED_RETRANS)
				retrans += pcount;
		}
		KTEST_CASE_EQ(t, name, contiguous, true);
		KTEST_CASE_EQ(t, name, next, tp->snd_nxt);
		KTEST_CASE_EQ(t, name, seglen_ok, true);
		KTEST_CASE_EQ(t, name, tp->packets_out, packets0_);
		KTEST_CASE_EQ(t, name, packets, tp->packets_out);
		KTEST_CASE_EQ(t, name, tp->sacked_out, sacked);
		KTEST_CASE_EQ(t, name, tp->lost_out, lost);
		KTEST_CASE_EQ(t, name, tp->retrans_out, retrans);
		KTEST_CASE_EQ(t, name, tcp_left_out(tp) <= tp->packets_out, true);
	}

private:
	KSock s_;
	struct page *page_ = nullptr;
	u32 packets0_ = 0;
	bool locked_ = false;
	bool ok_ = false;
};

/*
 * The scoreboard over buffers of several segments, some marked lost or
 * retransmitted: what each ACK's blocks cut and tag, and that the counts
 * match the marks on the queue afterwards.
 */
void sack_scoreboard_splits_and_counts(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 segs[ScoreQueue::MAXBUF]; /* segments per buffer, 0 ends the queue */
		u8 marks[ScoreQueue::MAXBUF]; /* the scoreboard byte of each buffer before the ACK */
		u32 undo_marker;
		int undo_retrans;
		SackBlk blocks[2];
		int n;
		u32 sacked[2]; /* the SACKed range afterwards */
		int nranges;
		int nbufs; /* buffers on the queue afterwards */
		int undo_retrans_after;
		long dsack_ignored_noundo;
	} cases[] = {
		{ "a block starting inside a buffer cuts it at the next segment", { 3 }, {}, 0, 0, { { 1150, 1300 } }, 1,
		  { 1200, 1300 }, 1, 2, 0, 0 },
		{ "a block ending inside a buffer tags the whole segments before it", { 1, 3 }, {}, 0, 0,
		  { { 1100, 1350 } }, 1, { 1100, 1300 }, 1, 3, 0, 0 },
		{ "a block within one segment of a buffer tags nothing", { 3 }, {}, 0, 0, { { 1110, 1190 } }, 1, {}, 0, 2,
		  0, 0 },
		{ "a block in the middle of a buffer cuts it twice", { 4 }, {}, 0, 0, { { 1100, 1300 } }, 1, { 1100, 1300 },
		  1, 3, 0, 0 },
		{ "a lost buffer SACKed is lost no more", { 2, 2 }, { TCPCB_LOST, TCPCB_LOST }, 0, 0, { { 1200, 1400 } }, 1,
		  { 1200, 1400 }, 1, 2, 0, 0 },
		{ "a lost retransmission SACKed leaves the lost and retransmitted counts",
		  { 1, 2, 2 },
		  { 0, TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS,
		    TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS },
		  0,
		  0,
		  { { 1100, 1300 } },
		  1,
		  { 1100, 1300 },
		  1,
		  3,
		  0,
		  0 },
		{ "part of a lost retransmission SACKed: only that part leaves the counts",
		  { 1, 3 },
		  { 0, TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS },
		  0,
		  0,
		  { { 1100, 1300 } },
		  1,
		  { 1100, 1300 },
		  1,
		  3,
		  0,
		  0 },
		{ "a D-SACK of a retransmission above the ACK takes one from the undo count",
		  { 1, 1, 1 },
		  { 0, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS, 0 },
		  1000,
		  2,
		  { { 1100, 1200 }, { 1100, 1300 } },
		  2,
		  { 1100, 1300 },
		  1,
		  3,
		  1,
		  0 },
		{ "a D-SACK below the ACK without an undo marker is ignored", { 1, 1, 1 }, {}, 0, 0,
		  { { 900, 1000 }, { 1100, 1200 } }, 2, { 1100, 1200 }, 1, 3, 0, 1 },
		{ "a D-SACK ending inside a segment leaves none of the block it starts with behind", { 1, 1, 1, 1 }, {}, 0,
		  0, { { 1100, 1250 }, { 1100, 1400 } }, 2, { 1100, 1400 }, 1, 4, 0, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	for (const auto &c : cases) {
		ScoreQueue q(net, c.segs, c.marks, false);

		KTEST_ASSERT(t, q.ok());
		struct tcp_sock *tp = tcp_sk(q.sk());

		tp->undo_marker = c.undo_marker;
		tp->undo_retrans = c.undo_retrans;
		long noundo0 = NET_READ_STATS(net, VARNO_MIB_TCPDSACKIGNOREDNOUNDO);

		KTEST_ASSERT(t, q.ack(c.blocks, c.n));
		u32 ranges[2];
		int nranges, nbufs;

		q.check(t, c.name, ranges, 2, &nranges, &nbufs);
		KTEST_CASE_EQ(t, c.name, nbufs, c.nbufs);
		KTEST_CASE_EQ(t, c.name, nranges, c.nranges);
		for (int i = 0; i < 2 * nranges && i < 2 * c.nranges; i++)
			KTEST_CASE_EQ(t, c.name, ranges[i], c.sacked[i]);
		KTEST_CASE_EQ(t, c.name, tp->undo_retrans, c.undo_retrans_after);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPDSACKIGNOREDNOUNDO) - noundo0,
			      c.dsack_ignored_noundo);
	}
}

/*
 * Newly SACKed data of paged buffers goes into the SACKed buffer before
 * it: a whole buffer is merged ("TCPSackMerged"), whole segments of a
 * longer one are shifted ("TCPSackShifted"), a retransmission in flight
 * is tagged where it is ("TCPSackShiftFallback"); the counts follow the
 * segments wherever they go.
 */
void sacked_buffers_shifted_with_their_counts(struct ktest *t)
{
	constexpr u8 LOST_RETRANS = TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
	static const struct {
		const char *name;
		u8 segs[ScoreQueue::MAXBUF];
		u8 marks[ScoreQueue::MAXBUF];
		SackBlk prior[2]; /* the blocks of an earlier ACK */
		int nprior;
		SackBlk blocks[1];
		u32 sacked[2];
		int nbufs;
		long shifted, merged, fallback;
	} cases[] = {
		{ "a newly SACKed buffer joins the one before it", { 1, 1, 1, 1 }, {}, { { 1100, 1200 } }, 1,
		  { { 1100, 1300 } }, { 1100, 1300 }, 3, 0, 1, 0 },
		{ "whole segments of a longer buffer are shifted", { 1, 1, 3 }, {}, { { 1100, 1200 } }, 1,
		  { { 1100, 1400 } }, { 1100, 1400 }, 3, 1, 0, 0 },
		{ "a lost retransmission merged leaves the lost and retransmitted counts", { 1, 1, 2 },
		  { 0, 0, LOST_RETRANS }, { { 1100, 1200 } }, 1, { { 1100, 1400 } }, { 1100, 1400 }, 2, 0, 1, 0 },
		{ "part of a lost retransmission shifted: only that part leaves the counts", { 1, 1, 3 },
		  { 0, 0, LOST_RETRANS }, { { 1100, 1200 } }, 1, { { 1100, 1300 } }, { 1100, 1300 }, 3, 1, 0, 0 },
		{ "a retransmission in flight is tagged where it is", { 1, 1, 2 },
		  { 0, 0, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS }, { { 1100, 1200 } }, 1, { { 1100, 1400 } },
		  { 1100, 1400 }, 3, 0, 0, 1 },
		{ "a filled hole takes the SACKed buffer after it along", { 1, 1, 1, 1, 1 }, {},
		  { { 1100, 1200 }, { 1300, 1400 } }, 2, { { 1100, 1400 } }, { 1100, 1400 }, 3, 0, 2, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	for (const auto &c : cases) {
		ScoreQueue q(net, c.segs, c.marks, true);

		KTEST_ASSERT(t, q.ok());
		KTEST_ASSERT(t, sk_can_gso(q.sk()));
		KTEST_ASSERT(t, q.ack(c.prior, c.nprior));
		long shifted0 = NET_READ_STATS(net, VARNO_MIB_SACKSHIFTED);
		long merged0 = NET_READ_STATS(net, VARNO_MIB_SACKMERGED);
		long fallback0 = NET_READ_STATS(net, VARNO_MIB_SACKSHIFTFALLBACK);

		KTEST_ASSERT(t, q.ack(c.blocks, 1));
		u32 ranges[2];
		int nranges, nbufs;

		q.check(t, c.name, ranges, 2, &nranges, &nbufs);
		KTEST_CASE_EQ(t, c.name, nbufs, c.nbufs);
		KTEST_CASE_EQ(t, c.name, nranges, 1);
		KTEST_CASE_EQ(t, c.name, ranges[0], c.sacked[0]);
		KTEST_CASE_EQ(t, c.name, ranges[1], c.sacked[1]);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SACKSHIFTED) - shifted0, c.shifted);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SACKMERGED) - merged0, c.merged);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SACKSHIFTFALLBACK) - fallback0, c.fallback);
	}
}

/*
 * Many ACKs of made-up blocks (a fixed pseudo-random sequence) over queues
 * of paged buffers with mixed marks, a D-SACK now and then: after every
 * ACK the queue's marks match the counts, the forward-ACK count reaches
 * the highest SACKed segment, and the highest-SACK pointer is the buffer
 * after it, whatever was cut, shifted or merged on the way.
 */
void scoreboard_counts_hold_over_many_acks(struct ktest *t)
{
	static const u8 mark_choices[] = { 0, 0, TCPCB_LOST, TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS,
					   TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS, TCPCB_EVER_RETRANS };
	u32 rnd = 0x2545F491;
	auto next = [&rnd](u32 n) {
		rnd ^= rnd << 13;
		rnd ^= rnd >> 17;
		rnd ^= rnd << 5;
		return rnd % n;
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	int failures = 0;

	for (int round = 0; round < 300 && failures < 3; round++) {
		u8 segs[ScoreQueue::MAXBUF] = {}, marks[ScoreQueue::MAXBUF] = {};
		u32 total = 0;

		for (int i = 0; i < ScoreQueue::MAXBUF; i++) {
			segs[i] = (u8)(1 + next(3));
			marks[i] = mark_choices[next(sizeof(mark_choices))];
			total += segs[i];
		}
		ScoreQueue q(net, segs, marks, round & 1);

		KTEST_ASSERT(t, q.ok());
		struct tcp_sock *tp = tcp_sk(q.sk());

		tp->undo_marker = 1000;
		tp->undo_retrans = 4;
		for (int a = 0; a < 6 && failures < 3; a++) {
			SackBlk b[4];
			const int n = 1 + (int)next(4);

			for (int i = 0; i < n; i++) {
				const u32 start = 1000 + 50 * (1 + next(2 * total - 1));
				const u32 len = 50 * (1 + next(6));

				b[i].start = start;
				b[i].end = start + len > 1000 + 100 * total ? 1000 + 100 * total : start + len;
			}
			/* Now and then the first block repeats part of the second: a D-SACK. */
			if (n > 1 && !next(4))
				b[0] = { b[1].start, b[1].start + 50 };
			KTEST_ASSERT(t, q.ack(b, n));
			char name[128];
			int len = snprintf(name, sizeof(name), "round %d, ACK %d, blocks", round, a);

			for (int i = 0; i < n && len < (int)sizeof(name); i++)
				len += snprintf(name + len, sizeof(name) - (size_t)len, " %u-%u", b[i].start - 1000,
						b[i].end - 1000);
			const int failed0 = t->failures;
			u32 ranges[2];
			int nranges, nbufs;

			q.check(t, name, ranges, 0, &nranges, &nbufs);
			/* The highest SACKed buffer: the forward-ACK count and the pointer after it. */
			u32 fack = 0, upto = 0;
			const struct sk_buff *last = nullptr, *skb;

			skb_queue_walk(&q.sk()->sk_write_queue, skb) {
				upto += tcp_skb_pcount(skb);
				if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) {
					fack = upto;
					last = skb;
				}
			}
			KTEST_CASE_EQ(t, name, tp->fackets_out, fack);
			if (last)
				KTEST_CASE_EQ(t, name, tp->highest_sack == tcp_write_queue_next(q.sk(), last), true);
			if (t->failures != failed0)
				failures++;
		}
	}
}

/*
 * A buffer's segment count is 16 bits: a shift or a follow-on merge that
 * would take the SACKed buffer past 65,535 segments is not made, and the
 * data is tagged where it is, so that the counts stay exact.
 */
void sack_merges_stop_at_the_segment_count_limit(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 segs[4]; /* one-byte segments per buffer, after one not SACKed */
		bool sacked[4]; /* before the ACK */
		u32 block_end; /* the ACK's block starts after the first buffer */
		int nbufs; /* afterwards */
		long merged;
	} cases[] = {
		{ "a merge past the limit is not made", { 1, 65534, 2 }, { false, true, false }, 65536, 3, 0 },
		{ "a merge up to the limit is made", { 1, 65533, 2 }, { false, true, false }, 65535, 2, 1 },
		{ "the follow-on merge past the limit is not made", { 1, 65532, 1, 3 }, { false, true, false, true },
		  65536, 3, 1 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		KSock s(net);

		KTEST_ASSERT(t, s.get());
		struct sock *sk = s.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		u32 seq = 1000, sacked = 0, fackets = 0;
		struct sk_buff *highest = nullptr;
		bool after_sacked = false;

		sk->sk_gso_type = SKB_GSO_TCPV4;
		sk->sk_route_caps |= (netdev_features_t)SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT;
		lock_sock(sk);
		tp->snd_una = 1000;
		tp->max_window = 65535;
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		for (int i = 0; i < 4 && c.segs[i]; i++) {
			struct sk_buff *skb = sk_stream_alloc_skb(sk, 0, GFP_KERNEL, true);
			bool ok = skb != nullptr;

			/*
			 * The stream laid over the one page again and again (the bytes
			 * are never read): neighbours' fragments touch, as they do in a
			 * real send queue, so that a shift adds no fragment.
			 */
			for (u32 left = c.segs[i], f = 0, pos = seq - 1000; ok && left; f++) {
				const u32 off = pos % (u32)PAGE_SIZE;
				const u32 piece = left < PAGE_SIZE - off ? left : (u32)PAGE_SIZE - off;

				ok = f < MAX_SKB_FRAGS;
				if (!ok)
					break;
				get_page(page);
				skb_fill_page_desc(skb, (int)f, page, (int)off, (int)piece);
				pos += piece;
				skb->len += piece;
				skb->data_len += piece;
				skb->truesize += piece;
				left -= piece;
			}
			if (!ok) {
				if (skb)
					kfree_skb(skb);
				release_sock(sk);
			}
			KTEST_ASSERT(t, ok);
			TCP_SKB_CB(skb)->seq = seq;
			TCP_SKB_CB(skb)->end_seq = seq + c.segs[i];
			TCP_SKB_CB(skb)->sacked = c.sacked[i] ? TCPCB_SACKED_ACKED : 0;
			tcp_skb_pcount_set(skb, (int)c.segs[i]);
			TCP_SKB_CB(skb)->tcp_gso_size = 1;
			skb->ip_summed = CHECKSUM_PARTIAL;
			sk->sk_wmem_queued += (int)skb->truesize;
			sk_mem_charge(sk, (int)skb->truesize);
			__skb_queue_tail(&sk->sk_write_queue, skb);
			tp->packets_out += c.segs[i];
			if (after_sacked)
				highest = skb;
			after_sacked = c.sacked[i];
			if (c.sacked[i]) {
				sacked += c.segs[i];
				fackets = tp->packets_out;
				highest = nullptr;
			}
			seq += c.segs[i];
		}
		/* As an earlier ACK left it: the SACKed buffers counted, the highest one known. */
		tp->snd_nxt = seq;
		tp->sacked_out = sacked;
		tp->fackets_out = fackets;
		tp->highest_sack = highest;
		const long merged0 = NET_READ_STATS(net, VARNO_MIB_SACKMERGED);
		const SackBlk b = { 1001, 1001 + c.block_end };
		struct sk_buff *ack = sack_ack(1000, &b, 1);

		if (ack) {
			tcp_sacktag_write_queue(sk, ack, 1000);
			kfree_skb(ack);
		}
		KTEST_CASE_EQ(t, c.name, ack != nullptr, true);
		u32 tagged = 0, packets = 0;
		int nbufs = 0;
		bool within = true;
		const struct sk_buff *skb;

		skb_queue_walk(&sk->sk_write_queue, skb) {
			nbufs++;
			packets += tcp_skb_pcount(skb);
			within &= tcp_skb_pcount(skb) == skb->len;
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
				tagged += tcp_skb_pcount(skb);
		}
		KTEST_CASE_EQ(t, c.name, nbufs, c.nbufs);
		KTEST_CASE_EQ(t, c.name, within, true);
		KTEST_CASE_EQ(t, c.name, packets, tp->packets_out);
		KTEST_CASE_EQ(t, c.name, tagged, tp->sacked_out);
		KTEST_CASE_EQ(t, c.name, tp->sacked_out, c.block_end);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SACKMERGED) - merged0, c.merged);
		tcp_write_queue_purge(sk);
		release_sock(sk);
	}
	__free_page(page);
}

/* A send stamp of us µs and ticks ticks. */
struct skb_mstamp mstamp_at(u32 us, u32 ticks)
{
	struct skb_mstamp m;

	m.stamp_us = us;
	m.stamp_jiffies = ticks;
	return m;
}

/*
 * Send stamps: the µs half measures within its range; when it went
 * backwards (wrapped) or the span is too long for it, the ticks measure;
 * the ticks order two stamps, the µs only within one tick.
 */
void mstamp_delta_and_order(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 us1, ticks1, us0, ticks0;
		s64 delta; /* -1: the span is not measured (t1 is the earlier) */
		bool after; /* t1 after t0 */
	} cases[] = {
		{ "µs apart within one tick", 5000, 100, 3000, 100, 2000, true },
		{ "µs apart across ticks", 12000, 103, 3000, 101, 9000, true },
		{ "the µs half wrapped between the two", 100, 201, 0xFFFFFF00U, 200, 356, true },
		{ "the µs half went backwards: the ticks measure", 1000, 210, 3000, 200, 40000, true },
		{ "equal stamps", 700, 9, 700, 9, 0, false },
		{ "536,870 ticks are too many for the µs half", 1000, 536870, 0, 0, 536870LL * 4000, true },
		{ "one tick less still measures in µs", 2000000000U, 536869, 0, 0, 2000000000LL, true },
		{ "the tick half wrapped", 50, 3, 40, 0xFFFFFFFEU, 10, true },
		{ "an earlier tick is before a larger µs count", 9000, 99, 1000, 100, -1, false },
		{ "within one tick the µs decide", 1000, 100, 9000, 100, -1, false },
	};
	for (const auto &c : cases) {
		struct skb_mstamp t1 = mstamp_at(c.us1, c.ticks1), t0 = mstamp_at(c.us0, c.ticks0);

		if (c.delta >= 0)
			KTEST_CASE_EQ(t, c.name, (s64)skb_mstamp_us_delta(&t1, &t0), c.delta);
		KTEST_CASE_EQ(t, c.name, skb_mstamp_after(&t1, &t0), c.after);
	}
	/*
	 * A stamp taken now is after one taken before it, and both halves are
	 * filled. Ticks apart: the local clock may stand still at its filter's
	 * bound for a while when the tick comes late (a loaded host), so a
	 * short delay need not show in the µs half.
	 */
	struct skb_mstamp a, b;

	skb_mstamp_get(&a);
	msleep(20);
	skb_mstamp_get(&b);
	KTEST_EXPECT(t, skb_mstamp_after(&b, &a));
	KTEST_EXPECT(t, skb_mstamp_us_delta(&b, &a) >= 4000);
	KTEST_EXPECT(t, (s32)(b.stamp_jiffies - (u32)jiffies) <= 0);
}

/* Four sent segments of 100 bytes from 1000 on a socket of its own, sent 500 µs apart from T0 (µs) in tick J0. */
class [[nodiscard]] SentQueue {
public:
	static constexpr u32 T0 = 10000000;
	static constexpr u32 J0 = 5000;

	explicit SentQueue(struct net *net) : s_(net)
	{
		if (!s_.get())
			return;
		struct tcp_sock *tp = tcp_sk(sk());

		lock_sock(sk());
		tp->snd_una = 1000;
		tp->snd_nxt = 1400;
		tp->mss_cache = 100;
		for (u32 i = 0; i < 4; i++) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

			if (!skb)
				return;
			memset(skb->cb, 0, sizeof(skb->cb));
			TCP_SKB_CB(skb)->seq = 1000 + 100 * i;
			TCP_SKB_CB(skb)->end_seq = 1100 + 100 * i;
			skb->skb_mstamp = mstamp_at(T0 + 500 * i, J0);
			tcp_skb_pcount_set(skb, 1);
			__skb_queue_tail(&sk()->sk_write_queue, skb);
			skb_[i] = skb;
			tp->packets_out++;
		}
		ok_ = true;
	}
	~SentQueue()
	{
		if (!s_.get())
			return;
		struct sk_buff *skb;

		while ((skb = __skb_dequeue(&sk()->sk_write_queue)) != nullptr)
			kfree_skb(skb);
		tcp_sk(sk())->packets_out = tcp_sk(sk())->retrans_out = tcp_sk(sk())->lost_out = 0;
		release_sock(sk());
	}
	SentQueue(const SentQueue &) = delete;
	SentQueue &operator=(const SentQueue &) = delete;
	bool ok() const { return ok_; }
	struct sock *sk() const { return s_.get()->sk; }
	struct sk_buff *skb(int i) const { return skb_[i]; }

private:
	KSock s_;
	struct sk_buff *skb_[4] = {};
	bool ok_ = false;
};

/*
 * RACK over four segments sent 500 µs apart: once a later segment is known
 * delivered, those sent more than the reordering window before it are lost,
 * a retransmission among them is lost again and counted; outside recovery,
 * or with the window widened by seen reordering, nothing is marked.
 */
void rack_marks_by_send_time(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 state;
		int delivered;	/* the segment whose send time was delivered */
		bool retrans0;	/* segment 0's retransmission is in flight */
		bool reord;
		u32 min_rtt_us;
		u8 lost_mask;
		u32 returned;
		long lost_retransmit;
	} cases[] = {
		{ "more than 1 ms before a delivered segment is lost", TCP_CA_Recovery, 3, false, false, 100, 0x1, 0, 0 },
		{ "within 1 ms is reordering, not loss", TCP_CA_Recovery, 2, false, false, 100, 0x0, 0, 0 },
		{ "a lost retransmission is lost again", TCP_CA_Loss, 3, true, false, 100, 0x1, 1, 1 },
		{ "seen reordering widens the window to a quarter round trip", TCP_CA_Recovery, 3, false, true, 8000, 0x0,
		  0, 0 },
		{ "outside recovery nothing is marked", TCP_CA_Open, 3, false, false, 100, 0x0, 0, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	for (const auto &c : cases) {
		SentQueue q(net);

		KTEST_ASSERT(t, q.ok());
		struct tcp_sock *tp = tcp_sk(q.sk());

		inet_csk(q.sk())->icsk_ca_state = c.state;
		minmax_reset(&tp->rtt_min, tcp_time_stamp(), c.min_rtt_us ? c.min_rtt_us : ~0U);
		tp->rack.reord = c.reord;
		if (c.retrans0) {
			TCP_SKB_CB(q.skb(0))->sacked = TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
			tp->lost_out = tp->retrans_out = 1;
		}
		tcp_rack_advance(tp, &q.skb(c.delivered)->skb_mstamp, 0);
		long lr0 = NET_READ_STATS(net, VARNO_MIB_TCPLOSTRETRANSMIT);
		u32 ret = tcp_rack_mark_lost(q.sk());
		u8 mask = 0;

		for (int i = 0; i < 4; i++)
			if (TCP_SKB_CB(q.skb(i))->sacked & TCPCB_LOST)
				mask |= (u8)(1U << i);
		KTEST_CASE_EQ(t, c.name, mask, c.lost_mask);
		KTEST_CASE_EQ(t, c.name, ret, c.returned);
		KTEST_CASE_EQ(t, c.name, tp->lost_out, (u32)__builtin_popcount(c.lost_mask));
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPLOSTRETRANSMIT) - lr0, c.lost_retransmit);
		/* Each ACK's news is used once. */
		KTEST_CASE_EQ(t, c.name, tcp_rack_mark_lost(q.sk()), 0U);
	}

	/* A retransmission acknowledged sooner than a round trip after it went out says nothing. */
	SentQueue q(net);

	KTEST_ASSERT(t, q.ok());
	struct tcp_sock *tp = tcp_sk(q.sk());
	struct skb_mstamp now, older;

	skb_mstamp_get(&now);
	minmax_reset(&tp->rtt_min, tcp_time_stamp(), 1000000);
	tcp_rack_advance(tp, &now, TCPCB_SACKED_RETRANS);
	KTEST_EXPECT_EQ(t, tp->rack.advanced, 0);
	tcp_rack_advance(tp, &now, 0);
	KTEST_EXPECT_EQ(t, tp->rack.advanced, 1);
	KTEST_EXPECT_EQ(t, tp->rack.mstamp.v64, now.v64);
	/* An older send time than the one known delivered does not move it, even with a larger µs half. */
	older = mstamp_at(now.stamp_us + 5, now.stamp_jiffies - 1);
	tcp_rack_advance(tp, &older, 0);
	KTEST_EXPECT_EQ(t, tp->rack.mstamp.v64, now.v64);
}

/*
 * Delivery-rate samples: the first transmission after idle starts an
 * interval; a SACKed segment gives its sample once, not again when it is
 * cumulatively acknowledged; a sample shorter than the round trip is
 * dropped; an application-limited one replaces the kept rate only when
 * faster.
 */
void delivery_rate_samples(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	SentQueue q(tn.net());

	KTEST_ASSERT(t, q.ok());
	struct sock *sk = q.sk();
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb0 = q.skb(0);

	/* Idle: the interval starts at this send. */
	tp->packets_out = 0;
	tp->delivered = 7;
	tp->first_tx_mstamp = tp->delivered_mstamp = mstamp_at(1, 1);
	tcp_rate_skb_sent(sk, skb0);
	KTEST_EXPECT_EQ(t, tp->first_tx_mstamp.v64, skb0->skb_mstamp.v64);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb0)->tx.delivered_mstamp.v64, skb0->skb_mstamp.v64);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb0)->tx.delivered, 7U);
	tp->packets_out = 4;
	for (int i = 1; i < 4; i++)
		tcp_rate_skb_sent(sk, q.skb(i));
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(q.skb(3))->tx.first_tx_mstamp.v64, skb0->skb_mstamp.v64);

	static const struct {
		const char *name;
		bool app_limited;
		u32 kept_delivered, kept_interval; /* the rate kept before */
		u32 min_rtt_us;
		bool kept; /* the sample became the kept rate */
	} cases[] = {
		{ "a sample replaces the kept rate", false, 100, 1000, 100, true },
		{ "an application-limited slower sample does not", true, 100, 1000, 100, false },
		{ "an application-limited faster sample does", true, 1, 1000000, 100, true },
		{ "a sample shorter than the round trip is dropped", false, 100, 1000, 10000000, false },
	};
	for (const auto &c : cases) {
		/* Segment 2 SACKed 3000 µs after the interval began: 2 delivered since it was sent (at 7). */
		struct sk_buff *skb = q.skb(2);
		struct rate_sample rs = {};

		struct skb_mstamp acked = mstamp_at(SentQueue::T0 + 3000, SentQueue::J0);
		struct skb_mstamp later = mstamp_at(SentQueue::T0 + 4000, SentQueue::J0);

		TCP_SKB_CB(skb)->tx.delivered_mstamp = mstamp_at(SentQueue::T0, SentQueue::J0);
		TCP_SKB_CB(skb)->tx.is_app_limited = c.app_limited;
		TCP_SKB_CB(skb)->sacked = TCPCB_SACKED_ACKED;
		minmax_reset(&tp->rtt_min, tcp_time_stamp(), c.min_rtt_us ? c.min_rtt_us : ~0U);
		tp->rate_delivered = c.kept_delivered;
		tp->rate_interval_us = c.kept_interval;
		tp->delivered = 9;
		tcp_rate_skb_delivered(sk, skb, &rs);
		KTEST_CASE_EQ(t, c.name, TCP_SKB_CB(skb)->tx.delivered_mstamp.v64, 0ULL);
		tcp_rate_gen(sk, 1, 0, false, &acked, &rs);
		KTEST_CASE_EQ(t, c.name, rs.interval_us, c.min_rtt_us > 3000 ? -1L : 3000L);
		KTEST_CASE_EQ(t, c.name, rs.delivered, 2);
		KTEST_CASE_EQ(t, c.name, tp->rate_delivered == 2 && tp->rate_interval_us == 3000, c.kept);
		KTEST_CASE_EQ(t, c.name, tp->delivered_mstamp.v64, acked.v64);

		/* Its cumulative ACK later gives no second sample. */
		struct rate_sample again = {};

		tcp_rate_skb_delivered(sk, skb, &again);
		tcp_rate_gen(sk, 0, 0, false, &later, &again);
		KTEST_CASE_EQ(t, c.name, again.delivered, -1);
		KTEST_CASE_EQ(t, c.name, again.interval_us, -1L);
	}
}

/*
 * A user's send marks the flow application-limited when it leaves the
 * window unfilled: less than a segment unsent, (almost) nothing of the
 * socket's in the device queues, fewer in flight than the window, and no
 * lost segment waiting for its retransmission. The mark is the delivered
 * count at which what is in flight is through (1 rather than 0); the first
 * ACK beyond it clears it.
 */
void application_limited_marking(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 unsent;
		int queued;	/* bytes of the socket's in the device queues */
		u32 cwnd;
		u32 lost, retrans;
		u32 delivered;
		bool idle;	/* nothing in flight */
		u32 want;	/* the mark (0: none) */
	} cases[] = {
		{ "the window left unfilled", 50, 0, 10, 0, 0, 20, false, 24 },
		{ "a full segment unsent", 100, 0, 10, 0, 0, 20, false, 0 },
		{ "a full window in flight", 50, 0, 4, 0, 0, 20, false, 0 },
		{ "a lost segment not yet retransmitted", 50, 0, 10, 1, 0, 20, false, 0 },
		{ "a lost segment retransmitted", 50, 0, 10, 1, 1, 20, false, 24 },
		{ "buffers in the device queues", 50, 577, 10, 0, 0, 20, false, 0 },
		{ "a small buffer in the device queues", 50, 576, 10, 0, 0, 20, false, 24 },
		{ "nothing delivered nor in flight", 0, 0, 10, 0, 0, 0, true, 1 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		SentQueue q(tn.net());

		KTEST_ASSERT(t, q.ok());
		struct sock *sk = q.sk();
		struct tcp_sock *tp = tcp_sk(sk);

		tp->write_seq = tp->snd_nxt + c.unsent;
		tp->snd_cwnd = c.cwnd;
		tp->lost_out = c.lost;
		tp->retrans_out = c.retrans;
		tp->delivered = c.delivered;
		tp->app_limited = 0;
		if (c.idle)
			tp->packets_out = 0;
		atomic_add(c.queued, &sk->sk_wmem_alloc);
		tcp_rate_check_app_limited(sk);
		atomic_sub(c.queued, &sk->sk_wmem_alloc);
		KTEST_CASE_EQ(t, c.name, tp->app_limited, c.want);
		if (!c.want)
			continue;
		/* ACKs up to the mark keep it; the first past it ends the limited stretch. */
		struct skb_mstamp now = mstamp_at(SentQueue::T0 + 9000, SentQueue::J0);
		struct rate_sample rs = {};

		tp->delivered = c.want;
		tcp_rate_gen(sk, 0, 0, false, &now, &rs);
		KTEST_CASE_EQ(t, c.name, tp->app_limited, c.want);
		tp->delivered = c.want + 1;
		tcp_rate_gen(sk, 1, 0, false, &now, &rs);
		KTEST_CASE_EQ(t, c.name, tp->app_limited, 0U);
	}
}

/*
 * RACK's walk over the write queue: what is acknowledged or SACKed is no
 * candidate; a retransmission sent after the delivered segment is passed
 * over (an original sent before it, further on, is still lost), while the
 * first original sent after it ends the walk.
 */
void rack_walk_passes_over_retransmissions(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		u8 sacked0, sacked1;	/* scoreboard bits of segments 0 and 1 */
		u32 sent0_us;		/* segment 0's send time, after T0 */
		u32 snd_una;
		u8 lost_mask;
	} cases[] = {
		{ "originals sent before are lost", 0, 0, 0, 1000, 0x3 },
		{ "a SACKed segment is not", TCPCB_SACKED_ACKED, 0, 0, 1000, 0x2 },
		{ "an acknowledged segment is not", 0, 0, 0, 1100, 0x2 },
		{ "a retransmission sent later is passed over", TCPCB_EVER_RETRANS, 0, 6000, 1000, 0x2 },
		{ "an original sent later ends the walk", 0, 0, 6000, 1000, 0x0 },
	};
	for (const auto &c : cases) {
		SentQueue q(tn.net());

		KTEST_ASSERT(t, q.ok());
		struct tcp_sock *tp = tcp_sk(q.sk());

		/* Segments 0 and 1 more than 1 ms before segment 3's send time; 2 within it. */
		q.skb(0)->skb_mstamp = mstamp_at(SentQueue::T0 + c.sent0_us, SentQueue::J0);
		q.skb(1)->skb_mstamp = mstamp_at(SentQueue::T0 + 100, SentQueue::J0);
		q.skb(2)->skb_mstamp = mstamp_at(SentQueue::T0 + 4500, SentQueue::J0);
		q.skb(3)->skb_mstamp = mstamp_at(SentQueue::T0 + 5000, SentQueue::J0);
		TCP_SKB_CB(q.skb(0))->sacked = c.sacked0;
		TCP_SKB_CB(q.skb(1))->sacked = c.sacked1;
		tp->snd_una = c.snd_una;
		inet_csk(q.sk())->icsk_ca_state = TCP_CA_Recovery;
		minmax_reset(&tp->rtt_min, tcp_time_stamp(), 100);
		tcp_rack_advance(tp, &q.skb(3)->skb_mstamp, 0);
		tcp_rack_mark_lost(q.sk());
		u8 mask = 0;

		for (int i = 0; i < 4; i++)
			if (TCP_SKB_CB(q.skb(i))->sacked & TCPCB_LOST)
				mask |= (u8)(1U << i);
		KTEST_CASE_EQ(t, c.name, mask, c.lost_mask);
		KTEST_CASE_EQ(t, c.name, tp->lost_out, (u32)__builtin_popcount(c.lost_mask));
	}
}

/*
 * Without SACK each duplicate ACK stands for one segment received: the
 * count never leaves less than one hole, and hitting that limit shows
 * reordering as deep as what is in flight.
 */
void reno_sack_emulation(struct ktest *t)
{
	static const struct {
		const char *name;
		int dupacks; /* > 0: duplicate ACKs; < 0: a cumulative ACK of that many segments */
		u32 sacked_out, delivered, reordering;
		long reorder;
	} steps[] = {
		{ "three duplicate ACKs", 3, 3, 3, 3, 0 },
		{ "a fourth leaves one hole", 1, 4, 4, 3, 0 },
		{ "a fifth would leave none: reordering", 1, 4, 4, 5, 1 },
		{ "a cumulative ACK of two, with three left in flight", -2, 2, 5, 5, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock s(net);

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	lock_sock(sk);
	tp->packets_out = 5;
	tp->reordering = 3;
	tp->delivered = 0;
	for (const auto &st : steps) {
		long reorder0 = NET_READ_STATS(net, VARNO_MIB_TCPRENOREORDER);

		if (st.dupacks > 0) {
			for (int i = 0; i < st.dupacks; i++)
				tcp_add_reno_sack(sk);
		} else {
			tp->packets_out -= (u32)-st.dupacks;
			tcp_remove_reno_sacks(sk, -st.dupacks);
		}
		KTEST_CASE_EQ(t, st.name, tp->sacked_out, st.sacked_out);
		KTEST_CASE_EQ(t, st.name, tp->delivered, st.delivered);
		KTEST_CASE_EQ(t, st.name, tp->reordering, st.reordering);
		KTEST_CASE_EQ(t, st.name, NET_READ_STATS(net, VARNO_MIB_TCPRENOREORDER) - reorder0, st.reorder);
	}
	tp->packets_out = tp->sacked_out = 0;
	release_sock(sk);
}

/* IPv6 cookies: their own table of sizes, and a check that binds both addresses and ports. */
void syn_cookie_encoding_v6(struct ktest *t)
{
	struct ipv6hdr ip6 = {};
	struct tcphdr th = {};

	ip6.saddr.s6_addr[0] = 0x20;
	ip6.saddr.s6_addr[15] = 1;
	ip6.daddr.s6_addr[0] = 0x20;
	ip6.daddr.s6_addr[15] = 2;
	th.source = __builtin_bswap16(40000);
	th.dest = __builtin_bswap16(80);
	th.seq = __builtin_bswap32(0x89abcdef);
	static const struct {
		const char *name;
		u16 peer_mss, mss;
	} cases[] = {
		{ "9000 is sent as 8940", 9000, 8940 },
		{ "1440 stays", 1440, 1440 },
		{ "1460 is sent as 1440", 1460, 1440 },
		{ "1420 stays", 1420, 1420 },
		{ "1300 is sent as 1220", 1300, 1220 },
		{ "536 is sent as 1220", 536, 1220 },
	};
	for (const auto &c : cases) {
		u16 mss = c.peer_mss;
		u32 cookie = __cookie_v6_init_sequence(&ip6, &th, &mss);

		KTEST_CASE_EQ(t, c.name, mss, c.mss);
		struct tcphdr ack = th;
		ack.seq = __builtin_bswap32(0x89abcdf0);
		KTEST_CASE_EQ(t, c.name, __cookie_v6_check(&ip6, &ack, cookie), (int)c.mss);
		KTEST_CASE_EQ(t, c.name, __cookie_v6_check(&ip6, &ack, cookie ^ 0x00010000U), 0);
		struct ipv6hdr other = ip6;
		other.saddr.s6_addr[8] ^= 1; /* a word the IPv4 hash has no room for */
		KTEST_CASE_EQ(t, c.name, __cookie_v6_check(&other, &ack, cookie), 0);
		ack.dest = __builtin_bswap16(81);
		KTEST_CASE_EQ(t, c.name, __cookie_v6_check(&ip6, &ack, cookie), 0);
	}
}

/* The cookie's MSS table, its check, and the options its timestamp carries. */
void syn_cookie_encoding(struct ktest *t)
{
	struct iphdr iph = {};
	struct tcphdr th = {};

	iph.saddr = A(10, 1, 2, 3);
	iph.daddr = A(10, 4, 5, 6);
	th.source = __builtin_bswap16(40000);
	th.dest = __builtin_bswap16(80);
	th.seq = __builtin_bswap32(0x12345678);
	static const struct {
		const char *name;
		u16 peer_mss, mss;
	} mss_cases[] = {
		{ "1400 is sent as 1300", 1400, 1300 },
		{ "1460 stays", 1460, 1460 },
		{ "9000 is sent as 1460", 9000, 1460 },
		{ "100 is sent as 536", 100, 536 },
		{ "1440 stays", 1440, 1440 },
	};
	for (const auto &c : mss_cases) {
		u16 mss = c.peer_mss;
		u32 cookie = __cookie_v4_init_sequence(&iph, &th, &mss);

		KTEST_CASE_EQ(t, c.name, mss, c.mss);
		/* The final ACK: its sequence is the SYN's + 1, and it acknowledges the cookie + 1. */
		struct tcphdr ack = th;

		ack.seq = __builtin_bswap32(0x12345679);
		KTEST_CASE_EQ(t, c.name, __cookie_v4_check(&iph, &ack, cookie), (int)c.mss);
		KTEST_CASE_EQ(t, c.name, __cookie_v4_check(&iph, &ack, cookie ^ 0x00010000U), 0);
		ack.source = __builtin_bswap16(40001);
		KTEST_CASE_EQ(t, c.name, __cookie_v4_check(&iph, &ack, cookie), 0);
	}

	/* Window scale 7 with SACK: the low six bits are 0b010111; the echo restores both. */
	struct inet_request_sock ireq = {};

	ireq.wscale_ok = 1;
	ireq.snd_wscale = 7;
	ireq.sack_ok = 1;
	u32 ts = cookie_init_timestamp(&ireq.req);

	KTEST_EXPECT_EQ(t, ts & 0x3f, 23U);
	KTEST_EXPECT(t, !after(ts, tcp_time_stamp()));
	struct tcp_options_received rx = {};

	rx.saw_tstamp = 1;
	rx.rcv_tsecr = ts;
	KTEST_EXPECT(t, cookie_timestamp_decode(&rx));
	KTEST_EXPECT_EQ(t, rx.wscale_ok, 1);
	KTEST_EXPECT_EQ(t, rx.snd_wscale, 7);
	KTEST_EXPECT_EQ(t, rx.sack_ok, TCP_SACK_SEEN);
	/* No window scaling is 15; and without a timestamp nothing was negotiated. */
	ireq.wscale_ok = 0;
	ireq.sack_ok = 0;
	KTEST_EXPECT_EQ(t, cookie_init_timestamp(&ireq.req) & 0x3f, 15U);
	struct tcp_options_received none = {};

	none.sack_ok = 1;
	none.wscale_ok = 1;
	KTEST_EXPECT(t, cookie_timestamp_decode(&none));
	KTEST_EXPECT_EQ(t, none.sack_ok, 0);
	KTEST_EXPECT_EQ(t, none.wscale_ok, 0);
}

/*
 * The options a cookie's echoed timestamp carries are taken only as far as
 * the settings still allow them: an echo at all needs tcp_timestamps, its
 * SACK bit tcp_sack, a window shift (not 15) tcp_window_scaling.
 */
void cookie_options_refused_by_settings(struct ktest *t)
{
	static const struct {
		const char *name;
		int ts, sack, ws;
		u32 echo; /* the low six bits of the echoed timestamp */
		bool ok;
		int wscale_ok, snd_wscale;
		bool sack_ok;
	} cases[] = {
		{ "all allowed", 1, 1, 1, 16 | 7, true, 1, 7, true },
		{ "timestamps off refuse any echo", 0, 1, 1, 15, false, 0, 0, false },
		{ "SACK off refuses its bit", 1, 0, 1, 16 | 7, false, 0, 0, false },
		{ "SACK off with the bit clear", 1, 0, 1, 7, true, 1, 7, false },
		{ "scaling off refuses a shift", 1, 1, 0, 16 | 3, false, 1, 3, true },
		{ "scaling off with no shift (15)", 1, 1, 0, 16 | 15, true, 0, 0, true },
		{ "a shift of 0 is scaling too", 1, 1, 1, 0, true, 1, 0, false },
	};
	for (const auto &c : cases) {
		TcpSettings set(c.ts, c.sack, c.ws);
		struct tcp_options_received rx = {};

		rx.saw_tstamp = 1;
		rx.rcv_tsecr = 0x12345600U | c.echo;
		KTEST_CASE_EQ(t, c.name, cookie_timestamp_decode(&rx), c.ok);
		/* A refusal leaves the listener to answer the ACK: what was decoded so far is not used. */
		if (!c.ok)
			continue;
		KTEST_CASE_EQ(t, c.name, rx.sack_ok != 0, c.sack_ok);
		KTEST_CASE_EQ(t, c.name, rx.wscale_ok, c.wscale_ok);
		KTEST_CASE_EQ(t, c.name, rx.snd_wscale, c.snd_wscale);
	}
}

/*
 * A request comes from its cache without a socket cookie, whatever the
 * object held before: the child takes the request's cookie as its own, so
 * a stale one would give a new connection an identity already handed out.
 */
void request_starts_without_a_socket_cookie(struct ktest *t)
{
	static const struct {
		const char *name;
		const struct request_sock_ops *ops;
	} cases[] = {
		{ "IPv4", &tcp_request_sock_ops },
		{ "IPv6", &tcp6_request_sock_ops },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net());

	KTEST_ASSERT(t, l.get());
	for (const auto &c : cases) {
		/* On one processor the cache hands the freed object straight back. */
		migrate_disable();
		struct request_sock *old = inet_reqsk_alloc(c.ops, l.get()->sk, false);
		struct request_sock *req = nullptr;

		if (old) {
			/* As the callers do: no options for the destructor to free. */
			inet_rsk(old)->ipv6_opt = nullptr;
			inet_rsk(old)->pktopts = nullptr;
			atomic64_set(&inet_rsk(old)->ir_cookie, 0x5eed5eedLL);
			reqsk_free(old);
			req = inet_reqsk_alloc(c.ops, l.get()->sk, false);
		}
		migrate_enable();
		KTEST_ASSERT(t, old && req);
		inet_rsk(req)->ipv6_opt = nullptr;
		inet_rsk(req)->pktopts = nullptr;
		KTEST_CASE_EQ(t, c.name, atomic64_read(&inet_rsk(req)->ir_cookie), 0LL);
		reqsk_free(req);
	}
}

/* A loopback connection of kernel sockets in a namespace of its own. */
class [[nodiscard]] LoopConn {
public:
	/* With ipopt, the client sends with these IP options (IP_OPTIONS) from its SYN on. */
	explicit LoopConn(struct net *net, __be32 addr = A(127, 0, 0, 1), const u8 *ipopt = nullptr,
			  unsigned int ipoptlen = 0)
		: l_(net), c_(net)
	{
		if (!l_.get() || !c_.get() || l_.bind(addr, 0) || kernel_listen(l_.get(), 8))
			return;
		if (ipoptlen && kernel_setsockopt(c_.get(), SOL_IP, IP_OPTIONS,
						  reinterpret_cast<char *>(const_cast<u8 *>(ipopt)), ipoptlen))
			return;
		port_ = l_.port();
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = addr;
		sin.sin_port = __builtin_bswap16(port_);
		if (kernel_connect(c_.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0))
			return;
		if (kernel_accept(l_.get(), &a_, 0))
			a_ = nullptr;
	}
	~LoopConn()
	{
		if (a_)
			sock_release(a_);
	}
	LoopConn(const LoopConn &) = delete;
	LoopConn &operator=(const LoopConn &) = delete;
	bool ok() const { return a_ != nullptr; }
	struct sock *client() const { return c_.get()->sk; }
	struct sock *server() const { return a_->sk; }
	struct socket *client_sock() const { return c_.get(); }
	struct socket *server_sock() const { return a_; }
	struct socket *listener() const { return l_.get(); }
	u16 port() const { return port_; }
	u16 cport() const { return inet_sk(c_.get()->sk)->inet_num; }
	void close_server()
	{
		if (a_)
			sock_release(a_);
		a_ = nullptr;
	}

private:
	KSock l_, c_;
	struct socket *a_ = nullptr;
	u16 port_ = 0;
};

/* A polled receive context that only counts its polls: nothing ever arrives through it. */
struct idle_ctx {
	struct napi_struct napi;
	atomic_t polls;
};

int idle_ctx_poll(struct napi_struct *n, int)
{
	atomic_inc(&container_of(n, idle_ctx, napi)->polls);
	napi_complete_done(n, 0);
	return 0;
}

/*
 * A read of an established connection with nothing queued polls the
 * device queue its socket knows, once when it may not wait, before it
 * looks: only when SO_BUSY_POLL gives the socket a busy-poll time.
 */
void reads_busy_poll_the_device_queue(struct ktest *t)
{
	static const struct {
		const char *name;
		int ll_usec;
		int polls;
	} cases[] = {
		{ "busy-poll time set", 50, 1 },
		{ "no busy-poll time", 0, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net_device *dev = alloc_netdev(sizeof(idle_ctx), "kttb%d", NET_NAME_USER, ether_setup);
	KTEST_ASSERT(t, dev);
	idle_ctx *ic = (idle_ctx *)netdev_priv(dev);
	netif_napi_add(dev, &ic->napi, idle_ctx_poll, 16);
	napi_enable(&ic->napi);
	for (const auto &c : cases) {
		LoopConn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		int val = c.ll_usec;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(lc.server_sock(), SOL_SOCKET, SO_BUSY_POLL, reinterpret_cast<char *>(&val),
						sizeof(val)),
			      0);
		/* Where the receive path would have noted the context its last packet came through. */
		lc.server()->sk_napi_id = ic->napi.napi_id;
		const int before = atomic_read(&ic->polls);
		char buf[8];
		struct kvec v = { buf, sizeof(buf) };
		struct msghdr msg = {};
		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(lc.server_sock(), &msg, &v, 1, sizeof(buf), MSG_DONTWAIT),
			      -EAGAIN);
		KTEST_CASE_EQ(t, c.name, atomic_read(&ic->polls) - before, c.polls);
	}
	napi_disable(&ic->napi);
	free_netdev(dev);
}

/*
 * Segments find their connection without locks and check what they pinned
 * once more: the memory of a freed TCP socket, of either family, may become
 * another TCP socket at once, but nothing else until those readers are done.
 */
void socket_memory_stays_a_tcp_socket_for_lockless_readers(struct ktest *t)
{
	static const struct proto *const protos[] = { &tcp_prot, &tcpv6_prot };

	for (const struct proto *p : protos) {
		KTEST_CASE_EQ(t, p->name, p->slab != nullptr, true);
		KTEST_CASE_EQ(t, p->name, p->slab && (p->slab->flags & SLAB_DESTROY_BY_RCU) != 0, true);
	}
}

/*
 * Every TCP socket counts in tcp_sockets_allocated, which the memory-pressure
 * share divides by: one created and not connected, the listener, the
 * connecting end and the accepted child (a clone); one closed before it ever
 * connected leaves the count at once.
 */
void sockets_allocated_counts_every_socket(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	const s64 base = percpu_counter_sum(&tcp_sockets_allocated);
	{
		KSock a(tn.net()), b(tn.net());

		KTEST_ASSERT(t, a.get() && b.get());
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&tcp_sockets_allocated) - base, 2);
		b.reset();
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&tcp_sockets_allocated) - base, 1);
		LoopConn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&tcp_sockets_allocated) - base, 4);
		KTEST_EXPECT(t, tcp_prot.sockets_allocated == &tcp_sockets_allocated);
	}
}

int send_text(struct socket *sock, const char *text, size_t len)
{
	struct kvec v = { .iov_base = const_cast<char *>(text), .iov_len = len };
	struct msghdr m = {};

	return kernel_sendmsg(sock, &m, &v, 1, len);
}

int recv_some(struct socket *sock, char *buf, size_t len)
{
	struct kvec v = { .iov_base = buf, .iov_len = len };
	struct msghdr m = {};

	return kernel_recvmsg(sock, &m, &v, 1, len, 0);
}

/* Reads until len bytes came or the connection gave no more: how many came. */
size_t recv_full(struct socket *sock, char *buf, size_t len)
{
	size_t got = 0;

	while (got < len) {
		const int n = recv_some(sock, buf + got, len - got);

		if (n <= 0)
			break;
		got += (size_t)n;
	}
	return got;
}

/*
 * Writes the MD5 option at opt (two no-ops, then the signature) of a
 * crafted segment, signed with md5key over skb by the family's hash; false
 * when the hash cannot be made.
 */
template <typename Hash> bool sign_crafted_segment(__be32 *opt, const char *md5key, const struct sk_buff *skb, Hash hash)
{
	struct tcp_md5sig_key key = {};
	char digest[16];

	opt[0] = __builtin_bswap32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
	key.keylen = (u8)strlen(md5key);
	memcpy(key.key, md5key, key.keylen);
	if (hash(digest, &key, nullptr, skb))
		return false;
	memcpy(opt + 1, digest, sizeof(digest));
	return true;
}

/*
 * A segment as a peer would send it to 127.0.0.1:dport from sport, with the
 * aligned timestamp option (when ts), len bytes of data, and ipoptlen bytes
 * of IP options (a multiple of 4) in its IP header; signed with md5key
 * when one is given (the signature option after any timestamp).
 */
struct sk_buff *crafted_segment(struct net *net, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, u16 window, bool ts,
				u32 tsval, u32 tsecr, unsigned int len, __be32 saddr = A(127, 0, 0, 1),
				__be32 daddr = A(127, 0, 0, 1), u8 tos = 0, const u8 *ipopt = nullptr,
				unsigned int ipoptlen = 0, const char *md5key = nullptr)
{
	unsigned int thlen = sizeof(struct tcphdr) + (ts ? TCPOLEN_TSTAMP_ALIGNED : 0) +
			     (md5key ? TCPOLEN_MD5SIG_ALIGNED : 0);
	struct sk_buff *skb = alloc_skb(128 + ipoptlen + thlen + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr) + ipoptlen));
	memset(iph, 0, sizeof(*iph));
	if (ipoptlen)
		memcpy(iph + 1, ipopt, ipoptlen);
	iph->version = 4;
	iph->ihl = (u8)(5 + ipoptlen / 4);
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->tos = tos;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = __builtin_bswap16((u16)(sizeof(*iph) + ipoptlen + thlen + len));
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, thlen + len));
	memset(th, 0, thlen + len);
	skb_pull(skb, sizeof(*iph) + ipoptlen);
	skb_reset_transport_header(skb);
	th->source = __builtin_bswap16(sport);
	th->dest = __builtin_bswap16(dport);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(ack);
	th->doff = (u16)(thlen / 4);
	reinterpret_cast<u8 *>(th)[13] = flags;
	th->window = __builtin_bswap16(window);
	if (ts) {
		__be32 *opt = reinterpret_cast<__be32 *>(th + 1);

		opt[0] = __builtin_bswap32(TCP_TSTAMP_ALIGNED_WORD);
		opt[1] = __builtin_bswap32(tsval);
		opt[2] = __builtin_bswap32(tsecr);
	}
	memset(reinterpret_cast<u8 *>(th) + thlen, 'x', len);
	if (md5key && !sign_crafted_segment(reinterpret_cast<__be32 *>(th + 1) + (ts ? 3 : 0), md5key, skb,
					    tcp_v4_md5_hash_skb)) {
		kfree_skb(skb);
		return nullptr;
	}
	__tcp_v4_send_check(skb, iph->saddr, iph->daddr);
	skb->ip_summed = CHECKSUM_NONE;
	skb->pkt_type = PACKET_HOST;
	skb->dev = net->loopback_dev;
	/*
	 * The control block as the IP layer hands it over: no options. The
	 * segment's own fields share its bytes, and tcp_v4_rcv fills them
	 * itself (as_parsed does for callers that skip it).
	 */
	memset(skb->cb, 0, sizeof(skb->cb));
	return skb;
}

/* A crafted segment with the control block tcp_v4_rcv would give it, for a caller that hands it on directly. */
struct sk_buff *as_parsed(struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const u32 seq = __builtin_bswap32(th->seq);

	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + th->syn + th->fin + skb->len - th->doff * 4;
	TCP_SKB_CB(skb)->ack_seq = __builtin_bswap32(th->ack_seq);
	TCP_SKB_CB(skb)->tcp_flags = tcp_flag_byte(th);
	return skb;
}

void deliver(struct sk_buff *skb)
{
	tcp_v4_rcv_delivered(skb);
}

/*
 * An IPv6 segment as a peer would send it to [::1]:dport from sport, with
 * len bytes of data, signed with md5key when one is given, carrying the
 * route a looped-back one has.
 */
struct sk_buff *crafted_segment6(struct net *net, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, unsigned int len,
				 const char *md5key = nullptr)
{
	const unsigned int thlen = sizeof(struct tcphdr) + (md5key ? TCPOLEN_MD5SIG_ALIGNED : 0);
	struct sk_buff *skb = alloc_skb(128 + thlen + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *ip6h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(ip6h, 0, sizeof(*ip6h));
	ip6h->version = 6;
	ip6h->nexthdr = IPPROTO_TCP;
	ip6h->hop_limit = 64;
	ip6h->payload_len = __builtin_bswap16((u16)(thlen + len));
	ip6h->saddr.s6_addr[15] = 1;
	ip6h->daddr = ip6h->saddr;
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, thlen + len));

	memset(th, 0, thlen + len);
	skb_pull(skb, sizeof(*ip6h));
	skb_reset_transport_header(skb);
	th->source = __builtin_bswap16(sport);
	th->dest = __builtin_bswap16(dport);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(ack);
	th->doff = (u16)(thlen / 4);
	reinterpret_cast<u8 *>(th)[13] = flags;
	th->window = __builtin_bswap16(1000);
	memset(reinterpret_cast<u8 *>(th) + thlen, 'x', len);
	if (md5key && !sign_crafted_segment(reinterpret_cast<__be32 *>(th + 1), md5key, skb, tcp_v6_md5_hash_skb)) {
		kfree_skb(skb);
		return nullptr;
	}
	__tcp_v6_send_check(skb, &ip6h->saddr, &ip6h->daddr);
	skb->ip_summed = CHECKSUM_NONE;
	skb->pkt_type = PACKET_HOST;
	skb->dev = net->loopback_dev;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	memset(skb->cb, 0, sizeof(skb->cb));
	struct flowi6 fl6 = {};

	fl6.daddr = ip6h->daddr;
	fl6.saddr = ip6h->saddr;
	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);

	if (dst->error) {
		dst_release(dst);
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, dst);
	return skb;
}

/*
 * Every namespace has its own control sockets, one per processor, that send
 * the replies belonging to no connection: raw TCP sockets of the namespace,
 * out of the raw lookup table (they never receive), allocating atomically,
 * and holding no reference that would keep the namespace alive. A SYN to a
 * closed port is answered with a reset counted in the namespace alone.
 */
void control_sockets_of_a_namespace(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	int cpu;

	KTEST_ASSERT(t, net->ipv4.tcp_sk && init_net.ipv4.tcp_sk);
	for_each_possible_cpu(cpu) {
		const struct sock *sk = *per_cpu_ptr(net->ipv4.tcp_sk, cpu);

		KTEST_ASSERT(t, sk);
		KTEST_EXPECT(t, sock_net(sk) == net);
		KTEST_EXPECT(t, sk != *per_cpu_ptr(init_net.ipv4.tcp_sk, cpu));
		KTEST_EXPECT_EQ(t, sk->sk_family, AF_INET);
		KTEST_EXPECT_EQ(t, sk->sk_type, SOCK_RAW);
		KTEST_EXPECT_EQ(t, sk->sk_protocol, IPPROTO_TCP);
		KTEST_EXPECT(t, hlist_unhashed(&sk->sk_node));
		KTEST_EXPECT(t, sk->sk_allocation == GFP_ATOMIC);
		KTEST_EXPECT(t, sock_flag(sk, SOCK_USE_WRITE_QUEUE));
		KTEST_EXPECT_EQ(t, sk->sk_net_refcnt, 0);
		int other;

		for_each_possible_cpu(other)
			if (other != cpu)
				KTEST_EXPECT(t, sk != *per_cpu_ptr(net->ipv4.tcp_sk, other));
	}
	const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS), init_rst0 = TCP_READ_STATS(&init_net, TCP_MIB_OUTRSTS);
	struct sk_buff *skb = crafted_segment(net, 40000, 9, 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

	KTEST_ASSERT(t, skb);
	/* Loopback's own route: a reset answers only segments meant for this host. */
	struct flowi4 fl4 = {};

	fl4.daddr = A(127, 0, 0, 1);
	fl4.saddr = A(127, 0, 0, 1);
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt))
		kfree_skb(skb);
	KTEST_ASSERT(t, !IS_ERR(rt));
	skb_dst_set(skb, &rt->dst);
	deliver(skb);
	KTEST_EXPECT_EQ(t, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 1);
	KTEST_EXPECT_EQ(t, TCP_READ_STATS(&init_net, TCP_MIB_OUTRSTS) - init_rst0, 0);
}

/*
 * What a closing connection saves in the metrics cache seeds the next one
 * to the same peer: a long cached RTT seeds the timeout (100 ms scaled by 8
 * gives 25 + max(50, 50) ticks), a window learnt in congestion avoidance
 * the slow-start threshold; a connection that timed out forgets the RTT,
 * and nothing is saved under tcp_no_metrics_save. Each row has a namespace
 * of its own, so entries of other cases cannot reach it.
 */
void metrics_seed_the_next_connection(struct ktest *t)
{
	struct Row {
		const char *name;
		u32 srtt_us, cwnd, ssthresh;
		u8 ca_state, backoff;
		bool no_save, cached_rtt_first; /* first save a long RTT with the row's window */
		u32 want_ssthresh;
		bool want_long_rto; /* 75 ticks, else the handshake's own */
	};
	static constexpr Row rows[] = {
		{ "slow start with a long RTT", 800000, 20, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 0, false, false,
		  TCP_INFINITE_SSTHRESH, true },
		{ "congestion avoidance", 800000, 40, 30, TCP_CA_Open, 0, false, false, 30, true },
		{ "a window halved in congestion avoidance", 800000, 80, 30, TCP_CA_Open, 0, false, false, 40, true },
		{ "recovery: the window is not trusted", 800000, 10, 24, TCP_CA_Recovery, 0, false, false,
		  TCP_INFINITE_SSTHRESH, true },
		{ "a timed-out connection forgets the RTT", 800000, 20, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 1, false, true,
		  TCP_INFINITE_SSTHRESH, false },
		{ "tcp_no_metrics_save", 800000, 40, 30, TCP_CA_Open, 0, true, false, TCP_INFINITE_SSTHRESH, false },
	};
	u32 base_rto;

	{
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		LoopConn c(tn.net());

		KTEST_ASSERT(t, c.ok());
		base_rto = inet_csk(c.client())->icsk_rto;
	}
	KTEST_EXPECT_EQ(t, base_rto != 75U, true);
	for (const Row &r : rows) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		/*
		 * The first connection stays open until the next one is checked: its
		 * own save at close would merge in what it really measured.
		 */
		LoopConn c(tn.net());

		KTEST_ASSERT(t, c.ok());
		struct sock *sk = c.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		const u32 srtt = tp->srtt_us, cwnd = tp->snd_cwnd, ssthresh = tp->snd_ssthresh;
		const u8 ca_state = inet_csk(sk)->icsk_ca_state;

		if (r.cached_rtt_first) {
			tp->srtt_us = r.srtt_us;
			tcp_update_metrics(sk);
		}
		tp->srtt_us = r.srtt_us;
		tp->snd_cwnd = r.cwnd;
		tp->snd_ssthresh = r.ssthresh;
		inet_csk(sk)->icsk_ca_state = r.ca_state & 0x3f;
		inet_csk(sk)->icsk_backoff = r.backoff;
		sysctl_tcp_nometrics_save = r.no_save;
		tcp_update_metrics(sk);
		sysctl_tcp_nometrics_save = 0;
		/* The connection itself goes on as it was. */
		inet_csk(sk)->icsk_backoff = 0;
		inet_csk(sk)->icsk_ca_state = ca_state & 0x3f;
		tp->srtt_us = srtt;
		tp->snd_cwnd = cwnd;
		tp->snd_ssthresh = ssthresh;
		release_sock(sk);
		LoopConn next(tn.net());

		KTEST_ASSERT(t, next.ok());
		KTEST_CASE_EQ(t, r.name, tcp_sk(next.client())->snd_ssthresh, r.want_ssthresh);
		/*
		 * Without a seed the time-out comes from the handshake's own RTT,
		 * which a loaded host stretches either way by some ticks (the first
		 * connection's as well); only the seed gives 75.
		 */
		const u32 rto = inet_csk(next.client())->icsk_rto;

		if (r.want_long_rto)
			KTEST_CASE_EQ(t, r.name, rto, 75U);
		else if (rto >= 75U)
			ktest_fail(t, __FILE__, __LINE__, "%s: time-out %u ticks, unseeded ones take %u", r.name, rto,
				   base_rto);
	}
}

/*
 * "ip route add local addr/32 dev lo table local rtt 400 lock ssthresh 20
 * lock cwnd 30": a local address whose route carries metrics.
 */
int add_local_route_with_metrics(struct net *net, __be32 addr)
{
	static constexpr RouteMetric mx[] = {
		{ RTAX_LOCK, 1U << RTAX_SSTHRESH | 1U << RTAX_CWND },
		{ RTAX_RTT, 400 },
		{ RTAX_SSTHRESH, 20 },
		{ RTAX_CWND, 30 },
	};
	return route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex, addr, 32, mx,
			     ARRAY_SIZE(mx));
}

/*
 * A new peer's metrics come from its route: the route's ssthresh seeds the
 * connection, its locked cwnd caps the window, and its RTT (400 ms, 400,000
 * microseconds scaled by 8: 12 ticks) seeds the time-out at 12 + max(24, 50).
 * Locked metrics are never learnt over: the next connection sees them again
 * (the RTT, not locked, has learnt from the first).
 */
void metrics_filled_from_the_route(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	const __be32 addr = A(10, 9, 9, 1);
	KTEST_ASSERT(t, add_local_route_with_metrics(tn.net(), addr) == 0);
	for (int round = 0; round < 2; round++) {
		LoopConn c(tn.net(), addr);

		KTEST_ASSERT(t, c.ok());
		struct tcp_sock *tp = tcp_sk(c.client());
		KTEST_EXPECT_EQ(t, tp->snd_ssthresh, 20U);
		KTEST_EXPECT_EQ(t, tp->snd_cwnd_clamp, 30U);
		if (round == 0)
			KTEST_EXPECT_EQ(t, inet_csk(c.client())->icsk_rto, 62U);
		/* What this connection would teach: a much larger window. */
		lock_sock(c.client());
		const u32 cwnd = tp->snd_cwnd;
		tp->snd_cwnd = 90;
		tcp_update_metrics(c.client());
		tp->snd_cwnd = cwnd;
		release_sock(c.client());
	}
}

/*
 * A cached RTT larger than the handshake's seeds only the time-out: the
 * cached RTT (the route's 400, 12 ticks) plus twice it, at least the
 * least time-out, which a locked "rto_min" (20 ms, 5 ticks) lowers.
 */
void cached_rtt_seeds_the_time_out_above_the_least_one(struct ktest *t)
{
	static const struct {
		const char *name;
		bool rto_min_locked;
		u32 want;
	} cases[] = {
		{ "no rto_min: 12 + max(24, 50)", false, 62 },
		{ "rto_min 20 locked: 12 + max(24, 5)", true, 36 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		const __be32 addr = A(10, 9, 9, 8);
		RouteMetric mx[3];
		unsigned int n = 0;

		mx[n++] = { RTAX_RTT, 400 };
		if (c.rto_min_locked) {
			mx[n++] = { RTAX_LOCK, 1U << RTAX_RTO_MIN };
			mx[n++] = { RTAX_RTO_MIN, 20 };
		}
		KTEST_ASSERT(t, route_request(tn.net(), RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST,
					      tn.net()->loopback_dev->ifindex, addr, 32, mx, n) == 0);
		LoopConn lc(tn.net(), addr);

		KTEST_ASSERT(t, lc.ok());
		KTEST_CASE_EQ(t, c.name, inet_csk(lc.client())->icsk_rto, c.want);
	}
}

/*
 * The first RTT sample sets the deviation to twice the sample, at least
 * the least time-out: 200 ms, or the route's "rto_min" when it is locked
 * (20 ms here; unlocked it changes nothing; one beyond the largest
 * time-out, 120 s, counts as that), and the time-out follows.
 * The sample is a timestamp echo of one tick ago (more if the clock moves
 * in between: the expectations follow the sample the estimator saw).
 */
void first_rtt_sample_against_the_routes_least_time_out(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 rto_min_ms;
		bool locked;
		u32 want_min_us;
	} cases[] = {
		{ "no rto_min", 0, false, 200000 },
		{ "rto_min 20 locked", 20, true, 20000 },
		{ "rto_min 20 not locked", 20, false, 200000 },
		{ "rto_min 5,000,000 locked: no more than the largest time-out", 5000000, true, 120000000 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		const __be32 addr = A(10, 9, 9, 7);
		RouteMetric mx[2];
		unsigned int n = 0;

		if (c.locked)
			mx[n++] = { RTAX_LOCK, 1U << RTAX_RTO_MIN };
		if (c.rto_min_ms)
			mx[n++] = { RTAX_RTO_MIN, c.rto_min_ms };
		KTEST_ASSERT(t, route_request(tn.net(), RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST,
					      tn.net()->loopback_dev->ifindex, addr, 32, mx, n) == 0);
		LoopConn lc(tn.net(), addr);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		tp->srtt_us = 0;
		tp->rx_opt.saw_tstamp = 1;
		tp->rx_opt.rcv_tsecr = tcp_time_stamp() - 1;
		tcp_synack_rtt_meas(sk, nullptr);
		const u32 m = tp->srtt_us >> 3;
		const u32 want_var = 2 * m > c.want_min_us ? 2 * m : c.want_min_us;

		KTEST_CASE_EQ(t, c.name, m % 4000 == 0 && m >= 4000, true);
		KTEST_CASE_EQ(t, c.name, tp->mdev_us, 2 * m);
		KTEST_CASE_EQ(t, c.name, tp->rttvar_us, want_var);
		KTEST_CASE_EQ(t, c.name, tp->mdev_max_us, want_var);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_rto, min_t(u32, (m + want_var + 3999) / 4000, TCP_RTO_MAX));
		release_sock(sk);
	}
}

/*
 * The round trip an echoed timestamp gives, when the acknowledged data was
 * retransmitted (Karn: no sample from its send times) and when a passive
 * open completes: our clock less the echo. An echo ahead of our clock is no
 * echo of ours and gives no sample. An old one gives at most the largest
 * time-out: its microseconds do not fit in 32 bits, and wrapped they came
 * out at any size, 21 days' worth at a time-out of one tick.
 */
void rtt_from_an_echoed_timestamp(struct ktest *t)
{
	constexpr u32 UNSET = ~0U;
	static const struct {
		const char *name;
		s32 echo_age; /* ticks before now */
		bool passive_open;
		u32 want_rto; /* ticks; UNSET: no sample, the time-out as it was */
	} cases[] = {
		{ "100 ms: a time-out of 300 ms", 25, false, 75 },
		{ "ahead of our clock: no sample", -1000, false, UNSET },
		{ "21 days: the largest time-out", 457906149, false, TCP_RTO_MAX },
		{ "passive open, ahead of our clock: no sample", -1000, true, UNSET },
		{ "passive open, 21 days: the largest time-out", 457906149, true, TCP_RTO_MAX },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		/* The connection's first sample: as when its SYN went again and gave none. */
		lock_sock(sk);
		tp->srtt_us = 0;
		const u32 rto0 = inet_csk(sk)->icsk_rto;
		release_sock(sk);
		if (c.passive_open) {
			lock_sock(sk);
			tp->rx_opt.saw_tstamp = 1;
			tp->rx_opt.rcv_tsecr = tcp_time_stamp() - (u32)c.echo_age;
			tcp_synack_rtt_meas(sk, nullptr);
		} else {
			/* The server takes the data only once the client has had the ACK made for it here. */
			lock_sock(lc.server());
			KTEST_ASSERT(t, send_text(lc.client_sock(), "data", 4) == 4);
			lock_sock(sk);
			struct sk_buff *head = tcp_write_queue_head(sk);
			const bool sent = head && head != tcp_send_head(sk) && tp->packets_out == 1;

			if (sent)
				TCP_SKB_CB(head)->sacked |= TCPCB_EVER_RETRANS;
			const u32 seq = tp->rcv_nxt, ack = tp->snd_nxt, ts = tp->rx_opt.ts_recent;
			const u32 echo = tcp_time_stamp() - (u32)c.echo_age + tp->tsoffset;
			const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
			release_sock(sk);
			struct sk_buff *skb = sent ? crafted_segment(net, lc.port(), lc.cport(), seq, ack, TCPHDR_ACK, win,
								     true, ts, echo, 0)
						   : nullptr;

			if (skb)
				deliver(skb);
			release_sock(lc.server());
			KTEST_ASSERT(t, sent && skb);
			lock_sock(sk);
			KTEST_CASE_EQ(t, c.name, tp->snd_una, ack);
		}
		if (c.want_rto == UNSET) {
			KTEST_CASE_EQ(t, c.name, tp->srtt_us, 0U);
			KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_rto, rto0);
		} else {
			/* The clock may move on by a tick while the 100 ms one is made. */
			const u32 rto = inet_csk(sk)->icsk_rto;

			KTEST_CASE_EQ(t, c.name, rto >= c.want_rto && rto <= c.want_rto + 3 ? c.want_rto : rto, c.want_rto);
		}
		release_sock(sk);
	}
}

/*
 * A new connection's congestion window, on both ends, is the route's
 * initial window ("ip route ... initcwnd N") within the window clamp a
 * locked cwnd metric sets; without the metric it is ten segments.
 */
void initial_congestion_window_from_the_route(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 initcwnd, locked_cwnd, want;
	} cases[] = {
		{ "initcwnd 4", 4, 0, 4 },
		{ "initcwnd 40 over a locked cwnd of 30", 40, 30, 30 },
		{ "no initcwnd", 0, 0, TCP_INIT_CWND },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		const __be32 addr = A(10, 9, 9, 4);
		RouteMetric mx[3];
		unsigned int n = 0;

		if (c.initcwnd)
			mx[n++] = { RTAX_INITCWND, c.initcwnd };
		if (c.locked_cwnd) {
			mx[n++] = { RTAX_LOCK, 1U << RTAX_CWND };
			mx[n++] = { RTAX_CWND, c.locked_cwnd };
		}
		KTEST_ASSERT(t, route_request(tn.net(), RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST,
					      tn.net()->loopback_dev->ifindex, addr, 32, mx, n) == 0);
		LoopConn lc(tn.net(), addr);

		KTEST_ASSERT(t, lc.ok());
		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.client())->snd_cwnd, c.want);
		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.server())->snd_cwnd, c.want);
	}
}

/*
 * The route's window metric clamps the window a connecting socket offers,
 * and its initial receive window metric (in segments) sizes the first
 * offer; without them the offer is the usual twenty segments. A route
 * with the ECN feature has the connection ask for ECN even where the
 * namespace (tcp_ecn 2) only accepts it.
 */
void connect_takes_the_routes_window_metrics(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 window, initrwnd;
		u32 max_clamp, max_offer;
		bool ecn;
	} cases[] = {
		{ "window 20000, three segments, ECN", 20000, 3, 20000, 3 * 1460, true },
		{ "no metrics", 0, 0, ~0U, 20 * 1460, false },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		{
			RtnlGuard g;
			KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, 1500) == 0);
		}
		const __be32 addr = A(10, 9, 9, 2);
		const RouteMetric mx[] = { { RTAX_WINDOW, c.window },
					   { RTAX_INITRWND, c.initrwnd },
					   { RTAX_FEATURES, RTAX_FEATURE_ECN } };

		KTEST_ASSERT(t, route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex,
					      addr, 32, mx, c.window ? ARRAY_SIZE(mx) : 0) == 0);
		LoopConn lc(net, addr);

		KTEST_ASSERT(t, lc.ok());
		const struct tcp_sock *tp = tcp_sk(lc.client());

		KTEST_CASE_EQ(t, c.name, tp->window_clamp <= c.max_clamp, true);
		/* Nothing was received yet: the offer has not grown past the first one. */
		KTEST_CASE_EQ(t, c.name, tp->rcv_ssthresh <= c.max_offer, true);
		KTEST_CASE_EQ(t, c.name, tp->rcv_ssthresh > c.max_offer / 2, true);
		KTEST_CASE_EQ(t, c.name, !!(tp->ecn_flags & TCP_ECN_OK), c.ecn);
		/* The accepted side answered over the same route: its SYN-ACK kept to the same metrics. */
		const struct tcp_sock *stp = tcp_sk(lc.server());

		KTEST_CASE_EQ(t, c.name, stp->window_clamp <= c.max_clamp, true);
		KTEST_CASE_EQ(t, c.name, stp->rcv_ssthresh <= c.max_offer, true);
		KTEST_CASE_EQ(t, c.name, stp->rcv_ssthresh > c.max_offer / 2, true);
	}
}

/*
 * The congestion control a route names is the one a connection over it
 * uses; locked on the route, the user cannot change it.
 */
void connect_takes_the_routes_congestion_control(struct ktest *t)
{
	/* The metric is the name as it is stored in the attribute: "reno", four bytes. */
	constexpr u32 reno = 'r' | 'e' << 8 | 'n' << 16 | (u32)'o' << 24;
	static const struct {
		const char *name;
		bool metric;
		bool reno;
		int set_err;
	} cases[] = {
		{ "named and locked by the route", true, true, -EPERM },
		{ "the default", false, false, 0 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		const __be32 addr = A(10, 9, 9, 3);
		const RouteMetric mx[] = { { RTAX_LOCK, 1U << RTAX_CC_ALGO }, { RTAX_CC_ALGO, reno } };

		KTEST_ASSERT(t, route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex,
					      addr, 32, mx, c.metric ? ARRAY_SIZE(mx) : 0) == 0);
		LoopConn lc(net, addr);

		KTEST_ASSERT(t, lc.ok());
		const char *ca = inet_csk(lc.client())->icsk_ca_ops->name;

		KTEST_CASE_EQ(t, c.name, strcmp(ca, "reno") == 0, c.reno);
		char other[] = "cubic";

		if (c.metric)
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, other, sizeof(other) - 1),
				      c.set_err);
	}
}

/*
 * A socket that may sleep for memory copies its payload into the sending
 * task's page fragment, and leaves its own unused; the bytes arrive intact.
 */
void send_copies_into_the_tasks_page(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn c(tn.net());

	KTEST_ASSERT(t, c.ok());
	static char out[6000], in[6000];
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = (char)(i * 7);
	const struct page_frag before = current->task_frag;
	struct msghdr mh = {};
	struct kvec v = { out, sizeof(out) };

	KTEST_EXPECT_EQ(t, kernel_sendmsg(c.client_sock(), &mh, &v, 1, sizeof(out)), (int)sizeof(out));
	KTEST_EXPECT(t, !c.client()->sk_frag.page);
	KTEST_EXPECT(t, current->task_frag.page && (current->task_frag.page != before.page ||
						     current->task_frag.offset != before.offset));
	KTEST_EXPECT_EQ(t, recv_full(c.server_sock(), in, sizeof(in)), sizeof(in));
	KTEST_EXPECT(t, memcmp(in, out, sizeof(in)) == 0);
}

/*
 * A delayed ACK that falls due while a task owns the socket is left to the
 * owner: nothing is sent then, and the ACK goes out when the owner lets go
 * of the socket (the deferred mark is cleared and its reference dropped).
 */
void delayed_ack_due_while_owned(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct timer_list *timer = &icsk->icsk_delack_timer;

	lock_sock(sk);
	/* No real run in between: a pending timer is stopped, its reference dropped. */
	sk_stop_timer(sk, timer);
	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = jiffies;
	const u32 segs = tp->segs_out;
	const int refs = atomic_read(&sk->sk_refcnt);

	/* The timer's run, with the reference an armed timer holds. */
	sock_hold(sk);
	local_bh_disable();
	timer->function(timer->data);
	local_bh_enable();
	KTEST_EXPECT(t, test_bit(TCP_DELACK_TIMER_DEFERRED, &tp->tsq_flags));
	KTEST_EXPECT_EQ(t, tp->segs_out, segs);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs + 1);
	release_sock(sk);
	KTEST_EXPECT(t, !test_bit(TCP_DELACK_TIMER_DEFERRED, &tp->tsq_flags));
	KTEST_EXPECT_EQ(t, tp->segs_out, segs + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);
	KTEST_EXPECT(t, !(icsk->icsk_ack.pending & ICSK_ACK_TIMER));
}

/*
 * Both ends agree on timestamps, SACK and window scaling; a segment whose
 * timestamp is older than the last one is refused (PAWS) unless it is a
 * reordered pure ACK within the retransmission time-out, and a newer one
 * moves the timestamp the connection echoes.
 */
void timestamps_and_paws(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *const ends[] = { lc.client(), lc.server() };

	for (struct sock *end : ends) {
		const struct tcp_sock *tp = tcp_sk(end);

		KTEST_EXPECT_EQ(t, tp->rx_opt.tstamp_ok, 1);
		KTEST_EXPECT_EQ(t, tp->rx_opt.sack_ok & TCP_SACK_SEEN, TCP_SACK_SEEN);
		KTEST_EXPECT_EQ(t, tp->rx_opt.wscale_ok, 1);
		KTEST_EXPECT_EQ(t, tp->tcp_header_len, sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED);
		KTEST_EXPECT(t, tp->rx_opt.ts_recent_stamp != 0);
	}
	/* The timestamp option takes 12 bytes of every segment. */
	KTEST_EXPECT_EQ(t, tcp_mtu_to_mss(lc.client(), 1500), 1500 - 40 - TCPOLEN_TSTAMP_ALIGNED);
	char buf[16];

	KTEST_ASSERT(t, send_text(lc.client_sock(), "ping", 4) == 4);
	KTEST_ASSERT(t, recv_some(lc.server_sock(), buf, sizeof(buf)) == 4);
	KTEST_EXPECT(t, tcp_sk(lc.client())->srtt_us != 0);

	static const struct {
		const char *name;
		int ts_delta;
		unsigned int len;
		long paws;
		u32 advance;
		bool stored;
	} cases[] = {
		{ "older data is refused", -1000, 10, 1, 0, false },
		{ "an older pure ACK beyond the time-out is refused", -1000, 0, 1, 0, false },
		{ "an older pure ACK within the time-out is a reordered ACK", -100, 0, 0, 0, false },
		{ "a newer pure ACK moves ts_recent", 1, 0, 0, 0, true },
		{ "newer data is taken", 1, 10, 0, 10, true },
	};
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		lock_sock(sk);
		/* No window update: the ACK rows must qualify as reordered ones on their timestamp alone. */
		tp->snd_wl1 = tp->rcv_nxt;
		tp->last_oow_ack_time = 0;
		u32 rcv_nxt = tp->rcv_nxt, ts_recent = tp->rx_opt.ts_recent;
		u32 seq = tp->rcv_nxt, ack = tp->snd_una;
		u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		release_sock(sk);
		long paws0 = NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED);
		/* Newer is now: a timestamp ahead of the peer's clock would make its own next segments look old. */
		u32 tsval = c.ts_delta > 0 ? tcp_time_stamp() : ts_recent + (u32)c.ts_delta;
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq, ack, TCPHDR_ACK | TCPHDR_PSH, win,
						      true, tsval, tcp_time_stamp(), c.len);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED) - paws0, c.paws);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - rcv_nxt, c.advance);
		KTEST_CASE_EQ(t, c.name, tp->rx_opt.ts_recent == tsval, c.stored);
		release_sock(sk);
	}
}

/*
 * What PAWS lets through on a connection although the timestamp is older
 * than the recent one: anything once the recent one is 24 days old (the
 * peer's clock may have wrapped since), and a reset, which the sequence
 * checks alone judge. What it refuses without data is answered at most
 * once per rate-limit interval, the second refusal counted as skipped.
 */
void paws_exceptions_on_a_connection(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 flags;
		unsigned int len;
		long age; /* seconds the recent timestamp is back-dated by */
		int sends;
		long paws, skipped;
		u32 advance;
		bool reset;
	} cases[] = {
		{ "older data 24 days after the recent one is taken", TCPHDR_ACK, 10, 24L * 24 * 3600, 1, 0, 0, 10,
		  false },
		{ "older data just under 24 days after it is refused", TCPHDR_ACK, 10, 24L * 24 * 3600 - 10, 1, 1, 0,
		  0, false },
		{ "a second older pure ACK within the interval goes unanswered", TCPHDR_ACK, 0, 0, 2, 2, 1, 0, false },
		{ "an older reset at rcv_nxt resets", TCPHDR_RST, 0, 0, 1, 0, 0, 0, true },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		tp->last_oow_ack_time = 0;
		tp->rx_opt.ts_recent_stamp -= c.age;
		const u32 seq = tp->rcv_nxt, ack = tp->snd_una, ts_recent = tp->rx_opt.ts_recent;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		release_sock(sk);
		KTEST_ASSERT(t, ts_recent != 0);
		const long paws0 = NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED);
		const long skip0 = NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDPAWS);

		for (int i = 0; i < c.sends; i++) {
			/* Far older than any reordering allows: the recent one less the largest RTO's worth. */
			struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq,
							      (c.flags & TCPHDR_ACK) ? ack : 0, c.flags, win, true,
							      ts_recent - 100000, tcp_time_stamp(), c.len);

			KTEST_ASSERT(t, skb);
			deliver(skb);
		}
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED) - paws0, c.paws);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDPAWS) - skip0, c.skipped);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - seq, c.advance);
		KTEST_CASE_EQ(t, c.name, sk->sk_state, c.reset ? TCP_CLOSE : TCP_ESTABLISHED);
		release_sock(sk);
	}
}

/*
 * An ACK older than the largest window the peer ever offered cannot come
 * from the peer (RFC 5961, 5.2): it draws a challenge ACK and the segment
 * is dropped, data and all. One just within that window is merely old: its
 * data is taken and nothing is challenged. Neither segment's timestamp
 * becomes the recent one, also when header prediction hands the segment,
 * with more data than the reserve holds, on to the acknowledgement step,
 * and when the segment is otherwise the one predicted: its data within the
 * reserve, or no data at all.
 */
void acks_older_than_the_window_challenged(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	char buf[16];

	KTEST_ASSERT(t, send_text(lc.client_sock(), "ping", 4) == 4);
	KTEST_ASSERT(t, recv_some(lc.server_sock(), buf, sizeof(buf)) == 4);
	/*
	 * The server's own ACK of the text (delayed, with its window update) lands
	 * first: arriving between a row's reading of the window and its segment, it
	 * would move the window the row's ACK is measured against.
	 */
	for (int i = 0; i < 1000 && (inet_csk_ack_scheduled(lc.server()) ||
				     READ_ONCE(tcp_sk(lc.client())->snd_una) != READ_ONCE(tcp_sk(lc.client())->snd_nxt));
	     i++)
		msleep(1);
	/* The client has taken no data yet: a newer timestamp at rcv_nxt could be stored. */
	enum Size { TEN, PAST_RESERVE, NONE };
	static const struct {
		const char *name;
		int below; /* the ACK's distance below snd_una less max_window */
		bool predicted; /* the header prediction expects */
		long challenges;
		bool advances; /* by the segment's data */
		Size size = PAST_RESERVE; /* of the predicted segment's data */
	} cases[] = {
		{ "predicted, past the reserve, one byte older than the window: challenged, dropped", 1, true, 1, false },
		{ "one byte older than the window: challenged, dropped", 1, false, 1, false },
		{ "one byte within the window: old, data taken", -1, false, 0, true },
		{ "predicted, one byte older than the window: challenged, dropped", 1, true, 1, false, TEN },
		{ "predicted pure ACK one byte older than the window: challenged", 1, true, 1, false, NONE },
	};
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		lock_sock(sk);
		const u32 ts_recent = tp->rx_opt.ts_recent;
		release_sock(sk);
		/* A timestamp newer than the recent one, so that storing it would show. */
		for (int i = 0; i < 1000 && (s32)(tcp_time_stamp() - ts_recent) <= 0; i++)
			msleep(1);
		const u32 tsval = tcp_time_stamp();
		KTEST_ASSERT(t, (s32)(tsval - ts_recent) > 0);
		/* The ACK of an earlier row's data goes first: it moves the window's left edge to rcv_nxt. */
		for (int i = 0; i < 1000 && c.predicted && inet_csk_ack_scheduled(sk); i++)
			msleep(1);

		lock_sock(sk);
		tp->last_oow_ack_time = 0;
		const u32 rcv_nxt = tp->rcv_nxt;
		KTEST_ASSERT(t, !c.predicted || tp->rcv_wup == rcv_nxt);
		const u32 ack = tp->snd_una - tp->max_window - (u32)c.below;
		/*
		 * Not the predicted window: the segment is processed in full, its
		 * ACK before its data. The predicted one, with more data than the
		 * reserve holds, goes from header prediction to the ACK step.
		 */
		KTEST_ASSERT(t, !c.predicted || tp->pred_flags);
		const u16 win = c.predicted ? (u16)(__builtin_bswap32(tp->pred_flags) & 0xFFFF)
					    : (u16)((tp->snd_wnd >> tp->rx_opt.snd_wscale) - 1);
		const unsigned int len = !c.predicted || c.size == TEN ? 10
					 : c.size == NONE ? 0
							  : max_t(unsigned int, 10, (unsigned int)sk->sk_forward_alloc + 1);
		release_sock(sk);
		KTEST_ASSERT(t, len < 60000);
		const long ch0 = NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK);
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), rcv_nxt, ack, TCPHDR_ACK | TCPHDR_PSH, win,
						      true, tsval, tcp_time_stamp(), len);

		KTEST_ASSERT(t, skb);
		if (c.predicted && c.size == TEN) {
			/* Within the reserve: header prediction would queue the data itself. */
			lock_sock(sk);
			const bool within = (int)skb->truesize <= sk->sk_forward_alloc;
			release_sock(sk);
			KTEST_CASE_EQ(t, c.name, within, true);
		}
		deliver(skb);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK) - ch0, c.challenges);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - rcv_nxt, c.advances ? len : 0);
		KTEST_CASE_EQ(t, c.name, tp->rx_opt.ts_recent, ts_recent);
		release_sock(sk);
	}
}

/*
 * A window update counts when its segment is newer than the one the window
 * was last taken from (snd_wl1, RFC 793). A receiver whose own data went
 * long ago takes a one-way transfer by header prediction: every segment
 * acknowledges nothing new and carries the window it already has. The
 * latest of them must still count as the window's segment, or after 2 GiB
 * of such data the peer's next window (a zero window opening, say) would
 * seem older than the last one taken and be ignored for the next 2 GiB.
 * The rows start as the transfer would leave the connection: the window
 * last taken just before it, or 2 GiB less 256 bytes before it.
 */
void window_update_after_a_long_predicted_transfer(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 taken_before; /* the bytes received since the window was taken */
	} cases[] = {
		{ "window taken just before", 0 },
		{ "window taken 2 GiB less 256 bytes before", 0x80000000U - 256 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		char buf[16];

		KTEST_ASSERT(t, send_text(lc.client_sock(), "ping", 4) == 4);
		KTEST_ASSERT(t, recv_some(lc.server_sock(), buf, sizeof(buf)) == 4);
		/* The server's own ACK lands first: it would take the window from a segment of its own. */
		for (int i = 0; i < 1000 && (inet_csk_ack_scheduled(lc.server()) ||
					     READ_ONCE(tcp_sk(lc.client())->snd_una) !=
						     READ_ONCE(tcp_sk(lc.client())->snd_nxt));
		     i++)
			msleep(1);
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		constexpr unsigned int LEN = 512;

		lock_sock(sk);
		tp->snd_wl1 = tp->rcv_nxt - c.taken_before;
		const u32 seq = tp->rcv_nxt, ack = tp->snd_una, ts = tp->rx_opt.ts_recent;
		const u32 pred = __builtin_bswap32(tp->pred_flags);
		const u8 wscale = tp->rx_opt.snd_wscale;
		release_sock(sk);
		const u16 win = (u16)(pred & 0xFFFF);

		KTEST_ASSERT(t, pred != 0 && win > 1);
		const long hits0 = NET_READ_STATS(net, VARNO_MIB_TCPHPHITS);
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq, ack, TCPHDR_ACK | TCPHDR_PSH, win,
						      true, ts, tcp_time_stamp(), LEN);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPHPHITS) - hits0, 1L);
		/* Then the peer offers another window with nothing new to acknowledge. */
		skb = crafted_segment(net, lc.port(), lc.cport(), seq + LEN, ack, TCPHDR_ACK, (u16)(win - 1), true, ts,
				      tcp_time_stamp(), 0);
		KTEST_ASSERT(t, skb);
		deliver(skb);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt, seq + LEN);
		KTEST_CASE_EQ(t, c.name, tp->snd_wnd, (u32)(win - 1) << wscale);
		release_sock(sk);
	}
}

/* The drops a socket diagnostics dump reports for sk in its memory information; -1 when it cannot be taken. */
long diag_drops(struct sock *sk)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	if (!skb)
		return -1;
	long drops = -1;

	if (sock_diag_put_meminfo(sk, skb, 1) == 0)
		drops = static_cast<const u32 *>(nla_data(reinterpret_cast<const struct nlattr *>(skb->data)))[SK_MEMINFO_DROPS];
	kfree_skb(skb);
	return drops;
}

/*
 * A connection with a minimum TTL (IP_MINTTL) drops every segment whose
 * TTL is below it, counted as TCPMinTTLDrop; at the minimum, or without
 * one, the segment's data is taken.
 */
void segments_below_the_minimum_ttl_dropped(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	static const struct {
		const char *name;
		int min_ttl;
		u8 ttl;
		long drops;
		u32 advance;
	} cases[] = {
		{ "no minimum: TTL 1 taken", 0, 1, 0, 10 },
		{ "TTL at the minimum: taken", 64, 64, 0, 10 },
		{ "TTL one below the minimum: dropped", 65, 64, 1, 0 },
		{ "minimum 255, TTL 254: dropped", 255, 254, 1, 0 },
	};
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		int v = c.min_ttl;

		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_IP, IP_MINTTL, reinterpret_cast<char *>(&v),
						  sizeof(v)) == 0);
		lock_sock(sk);
		const u32 rcv_nxt = tp->rcv_nxt;
		const u32 ack = tp->snd_una;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		release_sock(sk);
		const long drops0 = NET_READ_STATS(net, VARNO_MIB_TCPMINTTLDROP);
		const long sk_drops0 = diag_drops(sk);
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), rcv_nxt, ack, TCPHDR_ACK | TCPHDR_PSH, win,
						      true, tcp_time_stamp(), tcp_time_stamp(), 10);

		KTEST_ASSERT(t, skb);
		ip_hdr(skb)->ttl = c.ttl;
		deliver(skb);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPMINTTLDROP) - drops0, c.drops);
		KTEST_CASE_EQ(t, c.name, diag_drops(sk) - sk_drops0, c.drops);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - rcv_nxt, c.advance);
		release_sock(sk);
	}
}

/* The state a connection was in when its error was reported. */
int reported_state = -1;

void record_error_state(struct sock *sk)
{
	reported_state = sk->sk_state;
}

/*
 * What a synchronised connection does with segments it must not take as
 * they are: resets and SYNs (RFC 5961), and segments outside the window,
 * whose duplicate ACKs are rate-limited unless they carry data.
 */
void segments_refused_when_synchronised(struct ktest *t)
{
	constexpr int FAR = 1 << 30;
	static const struct {
		const char *name;
		u8 flags;
		int seq_off; /* from rcv_nxt */
		unsigned int len;
		int sends;
		long challenges, syn_challenges, skipped_seq, old_data;
		bool reset;
		long skipped_challenges = 0;
	} cases[] = {
		{ "a reset at rcv_nxt resets", TCPHDR_RST, 0, 0, 1, 0, 0, 0, 0, true },
		{ "a reset one above rcv_nxt is challenged", TCPHDR_RST, 1, 0, 1, 1, 0, 0, 0, false },
		{ "a reset beyond the window is dropped silently", TCPHDR_RST, FAR, 0, 1, 0, 0, 0, 0, false },
		{ "a SYN in the window is challenged", TCPHDR_SYN, 1, 0, 1, 1, 1, 0, 0, false },
		{ "a SYN beyond the window is challenged", TCPHDR_SYN, FAR, 0, 1, 1, 1, 0, 0, false },
		{ "a second pure ACK beyond the window goes unanswered", TCPHDR_ACK, FAR, 0, 2, 0, 0, 1, 0, false },
		{ "old data is answered every time", TCPHDR_ACK, -1000, 10, 2, 0, 0, 0, 2, false },
		{ "a second reset in the window within the interval is not challenged", TCPHDR_RST, 1, 0, 2, 1, 0, 0, 0,
		  false, 1 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		const long ch0 = NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK);
		const long syn0 = NET_READ_STATS(net, VARNO_MIB_TCPSYNCHALLENGE);
		const long skip0 = NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDSEQ);
		const long lost0 = NET_READ_STATS(net, VARNO_MIB_DELAYEDACKLOST);
		const long skipch0 = NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDCHALLENGE);
		const long drops0 = atomic_read(&sk->sk_drops);

		reported_state = -1;
		lock_sock(sk);
		sk->sk_error_report = record_error_state;
		tp->last_oow_ack_time = 0;
		const u32 seq = tp->rcv_nxt + (u32)c.seq_off, ack = tp->snd_una;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		release_sock(sk);
		for (int i = 0; i < c.sends; i++) {
			struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq,
							      (c.flags & TCPHDR_ACK) ? ack : 0, c.flags, win, true,
							      tcp_time_stamp(), tcp_time_stamp(), c.len);

			KTEST_ASSERT(t, skb);
			deliver(skb);
		}
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK) - ch0, c.challenges);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPSYNCHALLENGE) - syn0, c.syn_challenges);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDSEQ) - skip0, c.skipped_seq);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_DELAYEDACKLOST) - lost0, c.old_data);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDCHALLENGE) - skipch0,
			      c.skipped_challenges);
		KTEST_CASE_EQ(t, c.name, sk->sk_state, c.reset ? TCP_CLOSE : TCP_ESTABLISHED);
		KTEST_CASE_EQ(t, c.name, sk->sk_err, c.reset ? ECONNRESET : 0);
		/* The error is reported before the connection is closed. */
		KTEST_CASE_EQ(t, c.name, reported_state, c.reset ? TCP_ESTABLISHED : -1);
		if (!c.reset)
			KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_drops) - drops0, c.sends);
	}
}

/*
 * With data held out of order, a reset may also sit at the end of the
 * highest SACK block we report (RFC 5961, 3.2): a peer that sent past a
 * hole resets from there. The blocks are reported newest first, so the
 * highest is not the first one here. Any other place in the window,
 * another block's end too, draws a challenge ACK.
 */
void reset_at_the_highest_sack_block(struct ktest *t)
{
	static const struct {
		const char *name;
		int seq_off; /* from rcv_nxt */
		bool reset;
		long challenges;
	} cases[] = {
		{ "at the highest block's end: reset", 310, true, 0 },
		{ "at the newest block's end: challenged", 110, false, 1 },
		{ "at the highest block's start: challenged", 300, false, 1 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		const u32 rcv_nxt = tp->rcv_nxt, ack = tp->snd_una;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		release_sock(sk);
		/* Two holes: data at 300 arrives first, then at 100. */
		static const u32 offsets[] = { 300, 100 };

		for (u32 off : offsets) {
			struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), rcv_nxt + off, ack, TCPHDR_ACK,
							      win, true, tcp_time_stamp(), tcp_time_stamp(), 10);

			KTEST_ASSERT(t, skb);
			deliver(skb);
		}
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, (int)tp->rx_opt.num_sacks, 2);
		KTEST_CASE_EQ(t, c.name, tp->selective_acks[0].end_seq, rcv_nxt + 110);
		tp->last_oow_ack_time = 0;
		release_sock(sk);
		const long ch0 = NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK);
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), rcv_nxt + (u32)c.seq_off, 0, TCPHDR_RST,
						      win, true, tcp_time_stamp(), tcp_time_stamp(), 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK) - ch0, c.challenges);
		KTEST_CASE_EQ(t, c.name, sk->sk_state, c.reset ? TCP_CLOSE : TCP_ESTABLISHED);
	}
}

/*
 * Challenge ACKs are also limited host-wide, to a count per second drawn
 * afresh every second: with a limit of 1 the count is exactly 1.
 */
void challenge_acks_within_the_host_budget(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	const int limit = sysctl_tcp_challenge_ack_limit;
	static const struct {
		const char *name;
		bool new_second;
		long sent;
	} steps[] = {
		{ "the first of a second is sent", true, 1 },
		{ "the second of the same second is not", false, 0 },
		{ "the next second has a new budget", true, 1 },
	};

	sysctl_tcp_challenge_ack_limit = 1;
	for (const auto &s : steps) {
		if (s.new_second) {
			const u32 second = tcp_time_stamp() / HZ;

			while (tcp_time_stamp() / HZ == second)
				msleep(1);
		}
		lock_sock(sk);
		/* Only the host-wide budget may hold it back. */
		tp->last_oow_ack_time = 0;
		const u32 seq = tp->rcv_nxt + 1;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		release_sock(sk);
		const long ch0 = NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK);
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq, 0, TCPHDR_RST, win, true,
						      tcp_time_stamp(), tcp_time_stamp(), 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, s.name, NET_READ_STATS(net, VARNO_MIB_TCPCHALLENGEACK) - ch0, s.sent);
		KTEST_CASE_EQ(t, s.name, sk->sk_state, TCP_ESTABLISHED);
	}
	sysctl_tcp_challenge_ack_limit = limit;
}

/*
 * An orphan whose FIN was acknowledged waits as a FIN-WAIT-2 record for the
 * peer's FIN: new data after our close draws a reset, the FIN itself moves
 * the record to TIME-WAIT.
 */
void fin_wait2_record_segments(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	const u16 port = lc.port(), cport = lc.cport();

	lc.close_server();
	struct sock *found = awaited_time_wait(net, port, cport);
	KTEST_ASSERT(t, found);
	struct inet_timewait_sock *tw = inet_twsk(found);
	struct tcp_timewait_sock *tcptw = tcp_twsk(found);

	KTEST_ASSERT(t, tw->tw_substate == TCP_FIN_WAIT2);
	KTEST_ASSERT(t, tcptw->tw_ts_recent_stamp != 0);
	/* In order: each row finds the record as the one before left it. */
	static const struct {
		const char *name;
		u8 flags;
		int seq_off;
		unsigned int len;
		bool fresh_limit;
		enum tcp_tw_status want;
		long skipped;
		int substate;
	} cases[] = {
		{ "data after our close draws a reset", TCPHDR_ACK | TCPHDR_PSH, 0, 10, true, TCP_TW_RST, 0,
		  TCP_FIN_WAIT2 },
		{ "a duplicate ACK is taken silently", TCPHDR_ACK, 0, 0, true, TCP_TW_SUCCESS, 0, TCP_FIN_WAIT2 },
		{ "a SYN at rcv_nxt draws a reset", TCPHDR_SYN, 0, 0, true, TCP_TW_RST, 0, TCP_FIN_WAIT2 },
		{ "a FIN after new data draws a reset", TCPHDR_FIN | TCPHDR_ACK, 0, 10, true, TCP_TW_RST, 0,
		  TCP_FIN_WAIT2 },
		{ "beyond the window: acknowledged", TCPHDR_ACK, 1 << 30, 0, true, TCP_TW_ACK, 0, TCP_FIN_WAIT2 },
		{ "beyond the window again: rate-limited", TCPHDR_ACK, 1 << 30, 0, false, TCP_TW_SUCCESS, 1,
		  TCP_FIN_WAIT2 },
		{ "the peer's FIN enters TIME-WAIT", TCPHDR_FIN | TCPHDR_ACK, 0, 0, true, TCP_TW_ACK, 0, TCP_TIME_WAIT },
	};
	u32 tsval = tcptw->tw_ts_recent;

	for (const auto &c : cases) {
		if (c.fresh_limit)
			tcptw->tw_last_oow_ack_time = 0;
		const u32 rcv_nxt = tw->tw_rcv_nxt;
		const u32 end_seq = rcv_nxt + (u32)c.seq_off + c.len + !!(c.flags & (TCPHDR_SYN | TCPHDR_FIN));
		struct sk_buff *skb = crafted_segment(net, cport, port, rcv_nxt + (u32)c.seq_off,
						      (c.flags & TCPHDR_SYN) ? 0 : tw->tw_snd_nxt, c.flags, 1000, true,
						      ++tsval, 0, c.len);

		KTEST_ASSERT(t, skb);
		const long skip0 = NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDFINWAIT2);

		/* The processing drops a reference for TCP_TW_SUCCESS: give it one of its own. */
		atomic_inc(&tw->tw_refcnt);
		enum tcp_tw_status st = tcp_timewait_state_process(tw, as_parsed(skb), tcp_hdr(skb));

		KTEST_CASE_EQ(t, c.name, st, c.want);
		if (st != TCP_TW_SUCCESS)
			inet_twsk_put(tw);
		kfree_skb(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDFINWAIT2) - skip0, c.skipped);
		KTEST_CASE_EQ(t, c.name, (int)tw->tw_substate, c.substate);
		if (c.substate == TCP_TIME_WAIT) {
			KTEST_CASE_EQ(t, c.name, tw->tw_rcv_nxt, end_seq);
			KTEST_CASE_EQ(t, c.name, tcptw->tw_ts_recent, tsval);
		} else {
			KTEST_CASE_EQ(t, c.name, tw->tw_rcv_nxt, rcv_nxt);
		}
	}
	sock_gen_put(found);
}

/*
 * With net.ipv4.tcp_syncookies = 2 every SYN is answered with a cookie: the
 * final ACK alone makes the connection, whose options come back from the
 * cookie's timestamp (or are off without timestamps). An ACK with a forged
 * cookie is refused with a reset.
 */
void syn_cookie_connections(struct ktest *t)
{
	static const struct {
		const char *name;
		int timestamps;
		u8 tstamp_ok, sack_ok, wscale_ok;
	} cases[] = {
		{ "with timestamps the options survive", 1, 1, 1, 1 },
		{ "without timestamps no option survives", 0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		TcpSettings set(c.timestamps, 1, 1);

		net->ipv4.sysctl_tcp_syncookies = 2;
		long sent0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESSENT);
		long recv0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV);
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESSENT) - sent0, 1);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv0, 1);
		const struct tcp_sock *stp = tcp_sk(lc.server()), *ctp = tcp_sk(lc.client());

		KTEST_CASE_EQ(t, c.name, stp->rx_opt.tstamp_ok, c.tstamp_ok);
		KTEST_CASE_EQ(t, c.name, stp->rx_opt.sack_ok & TCP_SACK_SEEN, c.sack_ok);
		KTEST_CASE_EQ(t, c.name, stp->rx_opt.wscale_ok, c.wscale_ok);
		if (c.wscale_ok)
			KTEST_CASE_EQ(t, c.name, stp->rx_opt.snd_wscale, ctp->rx_opt.rcv_wscale);
		/* The sizes of the MSS table: loopback's 65483 is sent as 1460. */
		KTEST_CASE_EQ(t, c.name, stp->rx_opt.mss_clamp, 1460);
		char buf[16];

		KTEST_CASE_EQ(t, c.name, send_text(lc.client_sock(), "hello", 5), 5);
		KTEST_CASE_EQ(t, c.name, recv_some(lc.server_sock(), buf, sizeof(buf)), 5);
		KTEST_CASE_EQ(t, c.name, send_text(lc.server_sock(), "back", 4), 4);
		KTEST_CASE_EQ(t, c.name, recv_some(lc.client_sock(), buf, sizeof(buf)), 4);

		/*
		 * A forged ACK to the listener: no cookie of ours, no connection. From
		 * a port other than the client's, which the accepted connection would take.
		 */
		long failed0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESFAILED);
		long recv1 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV);
		const u16 forged_port = lc.cport() == 45678 ? 45679 : 45678;
		struct sk_buff *skb = crafted_segment(net, forged_port, lc.port(), 1000, 0xdeadbeef, TCPHDR_ACK, 1000,
						      false, 0, 0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESFAILED) - failed0, 1);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv1, 0);
		KTEST_CASE_EQ(t, c.name, lc.listener()->sk->sk_ack_backlog, 0U);
	}
}

/*
 * A cookie's final ACK that finds the accept queue full makes no child (the
 * overflow is counted) and leaves nothing behind; the peer, established
 * on its side, sends data later, and that segment still carries the
 * cookie: once accept() made room it makes the connection, data included.
 */
void cookie_ack_waits_for_room_in_the_accept_queue(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();

	net->ipv4.sysctl_tcp_syncookies = 2;
	KSock l(net), c1(net), c2(net);
	struct socket *a1 = nullptr, *a2 = nullptr;

	KTEST_ASSERT(t, l.get() && c1.get() && c2.get());
	KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 0) == 0);
	struct sock *lsk = l.get()->sk;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin.sin_port = __builtin_bswap16(l.port());
	KTEST_ASSERT(t, kernel_connect(c1.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	for (int i = 0; i < 500 && READ_ONCE(lsk->sk_ack_backlog) < 1; i++)
		msleep(1);
	KTEST_ASSERT(t, READ_ONCE(lsk->sk_ack_backlog) == 1);
	const long over0 = NET_READ_STATS(net, VARNO_MIB_LISTENOVERFLOWS);
	const long recv0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV);

	/* The second final ACK: a valid cookie, but no room for its child. */
	KTEST_ASSERT(t, kernel_connect(c2.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	for (int i = 0; i < 500 && NET_READ_STATS(net, VARNO_MIB_LISTENOVERFLOWS) == over0; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_LISTENOVERFLOWS) - over0, 1);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv0, 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(lsk->sk_ack_backlog), 1U);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(lsk)->icsk_accept_queue), 0);

	KTEST_ASSERT(t, kernel_accept(l.get(), &a1, O_NONBLOCK) == 0);
	KTEST_EXPECT_EQ(t, kernel_accept(l.get(), &a2, O_NONBLOCK), -EAGAIN);
	KTEST_ASSERT(t, send_text(c2.get(), "late", 4) == 4);
	int err = -EAGAIN;

	for (int i = 0; i < 1000 && err == -EAGAIN; i++) {
		err = kernel_accept(l.get(), &a2, O_NONBLOCK);
		if (err == -EAGAIN)
			msleep(1);
	}
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv0, 2);
	if (!err) {
		char buf[8];

		KTEST_EXPECT_EQ(t, inet_sk(a2->sk)->inet_dport, inet_sk(c2.get()->sk)->inet_sport);
		KTEST_EXPECT_EQ(t, recv_some(a2, buf, sizeof(buf)), 4);
		KTEST_EXPECT(t, !memcmp(buf, "late", 4));
		sock_release(a2);
	}
	if (a1)
		sock_release(a1);
}

/*
 * A valid cookie's ACK opens a connection only while cookies are on and
 * the listener overflowed in the last two minutes; after that (or with
 * tcp_syncookies 0) it is a stray ACK to the listener, not even checked.
 */
void cookie_ack_taken_only_after_a_recent_overflow(struct ktest *t)
{
	static const struct {
		const char *name;
		int syncookies;
		unsigned long overflow_age;
		long recv, failed;
		unsigned int children;
	} cases[] = {
		{ "overflow a moment ago: a connection", 1, 100, 1, 0, 1 },
		{ "overflow two minutes ago: still", 1, 2 * 60 * HZ - 100, 1, 0, 1 },
		{ "overflow over two minutes ago: a stray ACK", 1, 2 * 60 * HZ + 100, 0, 0, 0 },
		{ "cookies off: a stray ACK", 0, 100, 0, 0, 0 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net);

		KTEST_ASSERT(t, l.get());
		KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 4) == 0);
		net->ipv4.sysctl_tcp_syncookies = c.syncookies;
		struct sock *lsk = l.get()->sk;
		const u16 sport = (u16)(42100 + i);
		const u32 isn = 0x1000000U * (i + 1);
		struct iphdr iph = {};
		struct tcphdr th = {};
		u16 mss = 1460;

		/* The cookie the listener's SYN-ACK would have carried. */
		iph.saddr = A(127, 0, 0, 1);
		iph.daddr = A(127, 0, 0, 1);
		th.source = __builtin_bswap16(sport);
		th.dest = __builtin_bswap16(l.port());
		th.seq = __builtin_bswap32(isn);
		const u32 cookie = __cookie_v4_init_sequence(&iph, &th, &mss);

		tcp_sk(lsk)->rx_opt.ts_recent_stamp = (long)(jiffies - c.overflow_age);
		const long recv0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV);
		const long failed0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESFAILED);
		struct sk_buff *skb = crafted_segment(net, sport, l.port(), isn + 1, cookie + 1, TCPHDR_ACK, 65535, false,
						      0, 0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv0, c.recv);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESFAILED) - failed0, c.failed);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(lsk->sk_ack_backlog), c.children);
	}
}

/*
 * The final ACK of a cookie handshake and the peer's first data segment,
 * which carries the cookie too, may each pass the lookup before either
 * made the child (two processors, each with one of them). The second makes
 * no child of its own: the listener has one connection to accept, not two
 * of one four-tuple, and the data comes again to the first one's child.
 */
void cookie_child_made_once_for_two_segments(struct ktest *t)
{
	static const struct {
		const char *name;
		bool v6;
	} cases[] = {
		{ "IPv4", false },
		{ "IPv6", true },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		struct socket *l = nullptr;

		KTEST_ASSERT(t, sock_create_kern(net, c.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
		struct Release {
			struct socket *l;
			~Release() { sock_release(l); }
		} release{ l };
		struct sockaddr_in6 any6 = {};
		struct sockaddr_in lo4 = {};

		any6.sin6_family = AF_INET6;
		lo4.sin_family = AF_INET;
		lo4.sin_addr.s_addr = A(127, 0, 0, 1);
		KTEST_ASSERT(t, kernel_bind(l, c.v6 ? reinterpret_cast<struct sockaddr *>(&any6)
						    : reinterpret_cast<struct sockaddr *>(&lo4),
					    c.v6 ? sizeof(any6) : sizeof(lo4)) == 0);
		KTEST_ASSERT(t, kernel_listen(l, 4) == 0);
		net->ipv4.sysctl_tcp_syncookies = 2;
		struct sock *lsk = l->sk;
		const u16 port = inet_sk(lsk)->inet_num;
		const u16 sport = (u16)(42300 + i);
		const u32 isn = 0x2000000U;
		struct tcphdr th = {};
		u16 mss = 1460;

		/* The cookie the listener's SYN-ACK carried, made a moment ago. */
		th.source = __builtin_bswap16(sport);
		th.dest = __builtin_bswap16(port);
		th.seq = __builtin_bswap32(isn);
		u32 cookie;

		if (c.v6) {
			struct ipv6hdr ip6h = {};

			ip6h.saddr.s6_addr[15] = 1;
			ip6h.daddr = ip6h.saddr;
			cookie = __cookie_v6_init_sequence(&ip6h, &th, &mss);
		} else {
			struct iphdr iph = {};

			iph.saddr = A(127, 0, 0, 1);
			iph.daddr = A(127, 0, 0, 1);
			cookie = __cookie_v4_init_sequence(&iph, &th, &mss);
		}
		tcp_sk(lsk)->rx_opt.ts_recent_stamp = (long)jiffies;
		auto segment = [&](unsigned int len) {
			return c.v6 ? crafted_segment6(net, sport, port, isn + 1, cookie + 1, TCPHDR_ACK, len)
				    : crafted_segment(net, sport, port, isn + 1, cookie + 1, TCPHDR_ACK, 65535, false, 0, 0,
						      len);
		};
		struct sk_buff *ack = segment(0), *data = segment(5);

		KTEST_ASSERT(t, ack && data);
		const long recv0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV);

		/* The ACK makes the child; the data segment had found the listener before that. */
		KTEST_CASE_EQ(t, c.name, c.v6 ? tcp_v6_rcv_delivered(ack) : tcp_v4_rcv_delivered(ack), 0);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(lsk->sk_ack_backlog), 1U);
		local_bh_disable();
		rcu_read_lock();
		if (c.v6)
			tcp_v6_do_rcv(lsk, as_parsed(data));
		else
			tcp_v4_do_rcv(lsk, as_parsed(data));
		rcu_read_unlock();
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv0, 2);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(lsk->sk_ack_backlog), 1U);
		struct socket *a = nullptr, *b = nullptr;

		KTEST_CASE_EQ(t, c.name, kernel_accept(l, &a, O_NONBLOCK), 0);
		KTEST_CASE_EQ(t, c.name, kernel_accept(l, &b, O_NONBLOCK), -EAGAIN);
		if (a) {
			KTEST_CASE_EQ(t, c.name, inet_sk(a->sk)->inet_dport, __builtin_bswap16(sport));
			KTEST_CASE_EQ(t, c.name, READ_ONCE(a->sk->sk_state), TCP_ESTABLISHED);
			sock_release(a);
		}
		if (b)
			sock_release(b);
	}
}

/*
 * A listener whose request queue is full (a backlog of 0 is full at once)
 * answers with a cookie when cookies are on, and counts it; with cookies
 * off it still takes the one request.
 */
void syn_cookies_on_overflow(struct ktest *t)
{
	static const struct {
		const char *name;
		int syncookies;
		long do_cookies, sent;
	} cases[] = {
		{ "cookies on", 1, 1, 1 },
		{ "cookies off", 0, 0, 0 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		net->ipv4.sysctl_tcp_syncookies = c.syncookies;
		KSock l(net), cl(net);
		struct socket *a = nullptr;

		KTEST_ASSERT(t, l.get() && cl.get());
		KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 0) == 0);
		long do0 = NET_READ_STATS(net, VARNO_MIB_TCPREQQFULLDOCOOKIES);
		long sent0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESSENT);
		long drop0 = NET_READ_STATS(net, VARNO_MIB_TCPREQQFULLDROP);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(l.port());
		KTEST_CASE_EQ(t, c.name,
			      kernel_connect(cl.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0), 0);
		KTEST_CASE_EQ(t, c.name, kernel_accept(l.get(), &a, 0), 0);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPREQQFULLDOCOOKIES) - do0, c.do_cookies);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESSENT) - sent0, c.sent);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPREQQFULLDROP) - drop0, 0);
		if (a)
			sock_release(a);
	}
}

/* What a TIME-WAIT record does with each late segment, timestamps included. */
void time_wait_segments(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	u16 port = lc.port(), cport = lc.cport();
	char buf[4];

	/* The server closes first and waits; the client reads the FIN and closes too. */
	lc.close_server();
	KTEST_ASSERT(t, recv_some(lc.client_sock(), buf, sizeof(buf)) == 0);
	kernel_sock_shutdown(lc.client_sock(), SHUT_RDWR);
	struct sock *found = awaited_time_wait(net, port, cport, true);
	KTEST_ASSERT(t, found);
	struct inet_timewait_sock *tw = inet_twsk(found);
	struct tcp_timewait_sock *tcptw = tcp_twsk(found);

	KTEST_ASSERT(t, tcptw->tw_ts_recent_stamp != 0 && tcptw->tw_ts_recent != 0);
	const int rfc1337 = sysctl_tcp_rfc1337;
	static const struct {
		const char *name;
		u8 flags;
		int seq_delta, ts_delta;
		int rfc1337;
		enum tcp_tw_status want;
		long paws;
		bool gone;
	} cases[] = {
		{ "a SYN above rcv_nxt may reopen the tuple", TCPHDR_SYN, 100, 1, 0, TCP_TW_SYN, 0, false },
		{ "a SYN below rcv_nxt with a newer timestamp too", TCPHDR_SYN, -100, 1, 0, TCP_TW_SYN, 0, false },
		{ "a SYN with an older timestamp is refused by PAWS", TCPHDR_SYN, 100, -10, 0, TCP_TW_ACK, 1, false },
		{ "a retransmitted FIN is acknowledged", TCPHDR_FIN | TCPHDR_ACK, -1, 0, 0, TCP_TW_ACK, 0, false },
		{ "an in-window ACK is taken silently", TCPHDR_ACK, 0, 2, 0, TCP_TW_SUCCESS, 0, false },
		{ "an in-window reset is ignored with tcp_rfc1337", TCPHDR_RST, 0, 3, 1, TCP_TW_SUCCESS, 0, false },
		{ "an in-window reset ends the wait", TCPHDR_RST, 0, 3, 0, TCP_TW_SUCCESS, 0, true },
	};
	for (const auto &c : cases) {
		sysctl_tcp_rfc1337 = c.rfc1337;
		tcptw->tw_last_oow_ack_time = 0;
		u32 seq = tw->tw_rcv_nxt + (u32)c.seq_delta;
		u32 tsval = tcptw->tw_ts_recent + (u32)c.ts_delta;
		struct sk_buff *skb = crafted_segment(net, cport, port, seq, (c.flags & TCPHDR_SYN) ? 0 : tw->tw_snd_nxt,
						      c.flags, 1000, true, tsval, 0, 0);

		KTEST_ASSERT(t, skb);
		long paws0 = NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED);

		/* The processing drops a reference for TCP_TW_SUCCESS: give it one of its own. */
		atomic_inc(&tw->tw_refcnt);
		enum tcp_tw_status st = tcp_timewait_state_process(tw, as_parsed(skb), tcp_hdr(skb));

		KTEST_CASE_EQ(t, c.name, st, c.want);
		if (st != TCP_TW_SUCCESS)
			inet_twsk_put(tw);
		if (st == TCP_TW_SYN)
			KTEST_CASE_EQ(t, c.name, TCP_SKB_CB(skb)->tcp_tw_isn, tw->tw_snd_nxt + 65537);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED) - paws0, c.paws);
		kfree_skb(skb);
		struct sock *again = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1),
							       __builtin_bswap16(cport), A(127, 0, 0, 1), port, 1);

		KTEST_CASE_EQ(t, c.name, again == nullptr, c.gone);
		if (again)
			sock_gen_put(again);
	}
	sysctl_tcp_rfc1337 = rfc1337;
	sock_gen_put(found);
}

/*
 * A TIME-WAIT record obeys the inbound IPsec policy as a socket does: an
 * in-window reset in the clear ends the wait, unless the namespace's
 * policy refuses the peer's TCP in the clear; then the record neither
 * answers nor ends, and it is released again (nothing is left holding it).
 */
void time_wait_segments_obey_the_inbound_policy(struct ktest *t)
{
	static const struct {
		const char *name;
		bool block; /* a policy refusing TCP from 127.0.0.1 */
		bool gone;
	} cases[] = {
		{ "no policy: a reset ends the wait", false, true },
		{ "TCP in the clear refused: the reset is dropped", true, false },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		const u16 port = lc.port(), cport = lc.cport();
		char buf[4];

		/* The server closes first and waits; the client reads the FIN and closes too. */
		lc.close_server();
		KTEST_ASSERT(t, recv_some(lc.client_sock(), buf, sizeof(buf)) == 0);
		kernel_sock_shutdown(lc.client_sock(), SHUT_RDWR);
		struct sock *found = awaited_time_wait(net, port, cport, true);
		KTEST_CASE_EQ(t, c.name, found != nullptr, true);
		if (!found)
			continue;
		struct inet_timewait_sock *tw = inet_twsk(found);
		const int refs = atomic_read(&tw->tw_refcnt);

		if (c.block) {
			struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

			KTEST_ASSERT(t, pol);
			pol->family = AF_INET;
			pol->selector.family = AF_INET;
			pol->selector.saddr.a4 = A(127, 0, 0, 1);
			pol->selector.daddr.a4 = A(127, 0, 0, 1);
			pol->selector.prefixlen_s = pol->selector.prefixlen_d = 32;
			pol->selector.proto = IPPROTO_TCP;
			pol->action = XFRM_POLICY_BLOCK;
			const int err = xfrm_policy_insert(XFRM_POLICY_IN, pol, 0);

			KTEST_CASE_EQ(t, c.name, err, 0);
			if (err) {
				pol->walk.dead = 1;
				xfrm_policy_destroy(pol);
			} else {
				xfrm_pol_put(pol);
			}
		}
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
		struct sk_buff *skb = crafted_segment(net, cport, port, tw->tw_rcv_nxt, 0, TCPHDR_RST, 1000, true,
						      tcp_twsk(found)->tw_ts_recent + 3, 0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		struct sock *again = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1),
							       __builtin_bswap16(cport), A(127, 0, 0, 1), port, 1);

		KTEST_CASE_EQ(t, c.name, again == nullptr, c.gone);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 0L);
		if (again) {
			/* The lookup's reference and ours: the delivery kept none. */
			KTEST_CASE_EQ(t, c.name, atomic_read(&tw->tw_refcnt), refs + 1);
			sock_gen_put(again);
		}
		sock_gen_put(found);
	}
}

/*
 * A connect from the port of a TIME-WAIT record to the same peer takes the
 * record over when the peer's timestamps tell the connections apart; without
 * timestamps the tuple stays taken.
 */
void connect_over_time_wait(struct ktest *t)
{
	static const struct {
		const char *name;
		int timestamps;
		int err;
		long recycled;
	} cases[] = {
		{ "with timestamps the record gives way", 1, 0, 1 },
		{ "without timestamps the tuple is taken", 0, -EADDRNOTAVAIL, 0 },
	};
	for (const auto &c : cases) {
		TcpSettings set(c.timestamps, 1, 1);
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net), first(net);
		struct socket *a = nullptr;

		KTEST_ASSERT(t, l.get() && first.get());
		KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 4) == 0);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(l.port());
		first.reuse();
		KTEST_ASSERT(t, first.bind(A(127, 0, 0, 1), 0) == 0);
		u16 cport = first.port();

		KTEST_ASSERT(t, kernel_connect(first.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
		KTEST_ASSERT(t, kernel_accept(l.get(), &a, 0) == 0);
		/* The client closes first, the server after reading the end: the client's tuple waits. */
		first.reset();
		char buf[4];

		KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 0);
		sock_release(a);
		struct sock *found = nullptr;

		for (int i = 0; i < 2000 && !found; i++) {
			found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(l.port()),
							  A(127, 0, 0, 1), cport, 1);
			if (found && (found->sk_state != TCP_TIME_WAIT || inet_twsk(found)->tw_substate != TCP_TIME_WAIT)) {
				sock_gen_put(found);
				found = nullptr;
			}
			if (!found)
				msleep(1);
		}
		KTEST_ASSERT(t, found);
		sock_gen_put(found);
		long recycled0 = NET_READ_STATS(net, VARNO_MIB_TIMEWAITRECYCLED);
		KSock again(net);

		KTEST_ASSERT(t, again.get());
		again.reuse();
		KTEST_CASE_EQ(t, c.name, again.bind(A(127, 0, 0, 1), cport), 0);
		KTEST_CASE_EQ(t, c.name,
			      kernel_connect(again.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0), c.err);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TIMEWAITRECYCLED) - recycled0, c.recycled);
		if (!c.err) {
			KTEST_CASE_EQ(t, c.name, kernel_accept(l.get(), &a, 0), 0);
			KTEST_CASE_EQ(t, c.name, send_text(again.get(), "new", 3), 3);
			KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 3);
			sock_release(a);
		}
	}
}

/*
 * When a connecting socket may take over a TIME-WAIT record's tuple: only
 * with the peer's timestamps on record; in the port search in addition
 * only with tcp_tw_reuse and more than a second after the last timestamp
 * (an unsigned difference: a stamp ahead of the clock passes). The new
 * connection starts 65537 above the old one's send sequence, never at 0.
 */
void time_wait_reuse_rule_of_connects(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	u16 port = lc.port(), cport = lc.cport();
	char buf[4];

	lc.close_server();
	KTEST_ASSERT(t, recv_some(lc.client_sock(), buf, sizeof(buf)) == 0);
	kernel_sock_shutdown(lc.client_sock(), SHUT_RDWR);
	struct sock *found = awaited_time_wait(net, port, cport, true);
	KTEST_ASSERT(t, found);
	struct inet_timewait_sock *tw = inet_twsk(found);
	struct tcp_timewait_sock *tcptw = tcp_twsk(found);
	const long stamp = tcptw->tw_ts_recent_stamp;
	const u32 snd_nxt = tw->tw_snd_nxt;
	const int reuse = sysctl_tcp_tw_reuse;
	static const struct {
		const char *name;
		bool search; /* the port search of connect (twp given) */
		int reuse;
		long age; /* seconds since the record's last timestamp; LONG_MIN: none */
		u32 snd_nxt;
		int want;
		u32 isn;
	} cases[] = {
		{ "no timestamps: refused", false, 1, LONG_MIN, 1000, 0, 0 },
		{ "an explicit port takes it at once", false, 0, 0, 1000, 1, 1000 + 65537 },
		{ "the search without tcp_tw_reuse: refused", true, 0, 10, 1000, 0, 0 },
		{ "the search in the same second: refused", true, 1, 0, 1000, 0, 0 },
		{ "the search a second after: refused", true, 1, 1, 1000, 0, 0 },
		{ "the search two seconds after: taken", true, 1, 2, 1000, 1, 1000 + 65537 },
		{ "a stamp ahead of the clock: taken", true, 1, -5, 1000, 1, 1000 + 65537 },
		{ "a sequence that would start at 0 starts at 1", false, 0, 0, 0U - 65537, 1, 1 },
	};
	for (const auto &c : cases) {
		KSock s(net);
		struct inet_timewait_sock *twp = nullptr;

		KTEST_ASSERT(t, s.get());
		sysctl_tcp_tw_reuse = c.reuse;
		tcptw->tw_ts_recent_stamp = c.age == LONG_MIN ? 0 : (long)get_seconds() - c.age;
		tw->tw_snd_nxt = c.snd_nxt;
		const int refs = atomic_read(&tw->tw_refcnt);
		struct tcp_sock *tp = tcp_sk(s.get()->sk);

		KTEST_CASE_EQ(t, c.name, tcp_twsk_unique(s.get()->sk, found, c.search ? &twp : nullptr), c.want);
		KTEST_CASE_EQ(t, c.name, atomic_read(&tw->tw_refcnt) - refs, c.want);
		if (c.want) {
			KTEST_CASE_EQ(t, c.name, tp->write_seq, c.isn);
			KTEST_CASE_EQ(t, c.name, tp->rx_opt.ts_recent, tcptw->tw_ts_recent);
			KTEST_CASE_EQ(t, c.name, tp->rx_opt.ts_recent_stamp, tcptw->tw_ts_recent_stamp);
			inet_twsk_put(tw);
		}
	}
	tcptw->tw_ts_recent_stamp = stamp;
	tw->tw_snd_nxt = snd_nxt;
	sysctl_tcp_tw_reuse = reuse;
	sock_gen_put(found);
}

/*
 * With the death row full (tcp_max_tw_buckets reached) a closing
 * connection gets no TIME-WAIT record: it closes at once, and
 * "TCPTimeWaitOverflow" counts it.
 */
void time_wait_overflow_closes_at_once(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	u16 port = lc.port(), cport = lc.cport();
	const int max_tw = tcp_death_row.sysctl_max_tw_buckets;
	const long over0 = NET_READ_STATS(net, VARNO_MIB_TCPTIMEWAITOVERFLOW);
	struct sock *srv = lc.server();
	char buf[4];

	sock_hold(srv);
	tcp_death_row.sysctl_max_tw_buckets = 0;
	lc.close_server();
	KTEST_EXPECT_EQ(t, recv_some(lc.client_sock(), buf, sizeof(buf)), 0);
	for (int i = 0; i < 1000 && READ_ONCE(srv->sk_state) != TCP_CLOSE; i++)
		msleep(1);
	tcp_death_row.sysctl_max_tw_buckets = max_tw;
	KTEST_EXPECT_EQ(t, READ_ONCE(srv->sk_state), TCP_CLOSE);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPTIMEWAITOVERFLOW) - over0, 1);
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
						       A(127, 0, 0, 1), port, 1);

	KTEST_EXPECT(t, !found);
	if (found)
		sock_gen_put(found);
	sock_put(srv);
}

/*
 * With tcp_tw_recycle on, a peer whose timestamp the metrics cache takes
 * leaves a TIME-WAIT of three and a half retransmission time-outs (a
 * loopback connection's 200 ms or so give about 700 ms) instead of 60 s.
 */
void time_wait_shortened_by_recycling(struct ktest *t)
{
	static const struct {
		const char *name;
		int recycle;
	} cases[] = {
		{ "recycling: 3.5 RTO", 1 },
		{ "no recycling: 60 s", 0 },
	};
	const int recycle = tcp_death_row.sysctl_tw_recycle;

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		u16 port = lc.port(), cport = lc.cport();
		char buf[8];

		/* A few round trips settle the server's time-out at the floor of a quick path. */
		for (int i = 0; i < 4; i++) {
			KTEST_ASSERT(t, send_text(lc.server_sock(), "ping", 4) == 4);
			KTEST_ASSERT(t, recv_some(lc.client_sock(), buf, sizeof(buf)) == 4);
			KTEST_ASSERT(t, send_text(lc.client_sock(), "pong", 4) == 4);
			KTEST_ASSERT(t, recv_some(lc.server_sock(), buf, sizeof(buf)) == 4);
		}
		const int rto = (int)inet_csk(lc.server())->icsk_rto;
		const int want = c.recycle ? 4 * rto - rto / 2 : TCP_TIMEWAIT_LEN;

		KTEST_CASE_EQ(t, c.name, rto < HZ, true);
		tcp_death_row.sysctl_tw_recycle = c.recycle;
		lc.close_server();
		KTEST_ASSERT(t, recv_some(lc.client_sock(), buf, sizeof(buf)) == 0);
		kernel_sock_shutdown(lc.client_sock(), SHUT_RDWR);
		struct sock *found = awaited_time_wait(net, port, cport, true);

		tcp_death_row.sysctl_tw_recycle = recycle;
		KTEST_ASSERT(t, found);
		struct inet_timewait_sock *tw = inet_twsk(found);
		const long left = (long)(tw->tw_timer.expires - jiffies);

		KTEST_CASE_EQ(t, c.name, tw->tw_timeout, want);
		KTEST_CASE_EQ(t, c.name, timer_pending(&tw->tw_timer) != 0, true);
		KTEST_CASE_EQ(t, c.name, left > 0 && left <= want, true);
		KTEST_CASE_EQ(t, c.name, (int)tw->tw_kill, want <= 4 * HZ ? 1 : 0);
		sock_gen_put(found);
	}
}

/*
 * A connect choosing its port meets a TIME-WAIT record of its four-tuple:
 * the record gives way only when reuse is on and its last timestamp is
 * more than a second old; otherwise the port is passed over for the next
 * one, and with no other port the connect fails.
 */
void connect_search_over_time_wait_records(struct ktest *t)
{
	static const struct {
		const char *name;
		int high; /* the range starts at 40000 */
		int reuse_on;
		bool aged;
		int err;
		long recycled;
		bool same_port;
	} cases[] = {
		{ "one port, reuse off", 40000, 0, true, -EADDRNOTAVAIL, 0, false },
		{ "one port, reuse on, a fresh record", 40000, 1, false, -EADDRNOTAVAIL, 0, false },
		{ "one port, reuse on, an old record", 40000, 1, true, 0, 1, true },
		{ "two ports, reuse off", 40001, 0, true, 0, 0, false },
	};
	constexpr u16 LPORT = 30000;
	const int reuse0 = sysctl_tcp_tw_reuse;

	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
		net->ipv4.ip_local_ports.range[0] = 40000;
		net->ipv4.ip_local_ports.range[1] = c.high;
		write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
		KSock l(net), first(net), again(net);
		struct socket *a = nullptr;
		char buf[4];

		KTEST_ASSERT(t, l.get() && first.get() && again.get());
		KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), LPORT) == 0 && kernel_listen(l.get(), 4) == 0);
		KTEST_ASSERT(t, first.connect(A(127, 0, 0, 1), LPORT) == 0);
		const u16 cport = first.port();

		KTEST_ASSERT(t, kernel_accept(l.get(), &a, 0) == 0);
		/* The client closes first: its tuple waits. */
		first.reset();
		KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 0);
		sock_release(a);
		struct sock *found = nullptr;

		for (int i = 0; i < 2000 && !found; i++) {
			found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(LPORT),
							  A(127, 0, 0, 1), cport, 1);
			if (found && (found->sk_state != TCP_TIME_WAIT || inet_twsk(found)->tw_substate != TCP_TIME_WAIT)) {
				sock_gen_put(found);
				found = nullptr;
			}
			if (!found)
				msleep(1);
		}
		KTEST_ASSERT(t, found);
		KTEST_CASE_EQ(t, c.name, tcp_twsk(found)->tw_ts_recent_stamp != 0, true);
		if (c.aged)
			tcp_twsk(found)->tw_ts_recent_stamp -= 5;
		sock_gen_put(found);
		const long recycled0 = NET_READ_STATS(net, VARNO_MIB_TIMEWAITRECYCLED);

		sysctl_tcp_tw_reuse = c.reuse_on;
		const int err = again.connect(A(127, 0, 0, 1), LPORT);

		sysctl_tcp_tw_reuse = reuse0;
		KTEST_CASE_EQ(t, c.name, err, c.err);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TIMEWAITRECYCLED) - recycled0, c.recycled);
		if (err)
			continue;
		KTEST_CASE_EQ(t, c.name, again.port() == cport, c.same_port);
		/* The tuple now finds the new connection, and the port's only owner is that connection. */
		found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(LPORT),
						  A(127, 0, 0, 1), again.port(), 1);
		KTEST_CASE_EQ(t, c.name, found == again.get()->sk, true);
		if (found)
			sock_gen_put(found);
		const struct inet_bind_bucket *tb = inet_csk(again.get()->sk)->icsk_bind_hash;

		KTEST_CASE_EQ(t, c.name, tb != nullptr, true);
		if (tb) {
			KTEST_CASE_EQ(t, c.name, sk_bind_head(&tb->owners) == again.get()->sk, true);
			KTEST_CASE_EQ(t, c.name, again.get()->sk->sk_bind_node.next == nullptr, true);
		}
		KTEST_CASE_EQ(t, c.name, kernel_accept(l.get(), &a, 0), 0);
		if (a)
			sock_release(a);
	}
}

/*
 * Which of several port-sharing listeners on one port takes a segment:
 * the best score wins, an address or a device bound exactly counting
 * over a wildcard, whichever listened first; among listeners of one group
 * the group chooses.
 */
void listener_chosen_by_score(struct ktest *t)
{
	enum Kind { WILD4, LOOP4, LOOP4_LO, WILD6, LOOP6 };
	static const struct {
		const char *name;
		Kind l[2];
		__be32 daddr;
		int want; /* index of the listener, -1: either */
	} cases[] = {
		{ "bound address, then a wildcard", { LOOP4, WILD4 }, A(127, 0, 0, 1), 0 },
		{ "wildcard, then a bound address", { WILD4, LOOP4 }, A(127, 0, 0, 1), 1 },
		{ "bound address, then a wildcard, other destination", { LOOP4, WILD4 }, A(127, 0, 0, 2), 1 },
		{ "bound device, then an unbound one", { LOOP4_LO, LOOP4 }, A(127, 0, 0, 1), 0 },
		{ "unbound, then a bound device", { LOOP4, LOOP4_LO }, A(127, 0, 0, 1), 1 },
		{ "IPv4 wildcard, then IPv6", { WILD4, WILD6 }, A(127, 0, 0, 1), 0 },
		{ "IPv6 wildcard, then IPv4", { WILD6, WILD4 }, A(127, 0, 0, 1), 1 },
		{ "one group of two", { LOOP4, LOOP4 }, A(127, 0, 0, 1), -1 },
		/* daddr 0: an IPv6 segment to ::1 */
		{ "::1, then an IPv6 wildcard", { LOOP6, WILD6 }, 0, 0 },
		{ "IPv6 wildcard, then ::1", { WILD6, LOOP6 }, 0, 1 },
		{ "one IPv6 group of two", { LOOP6, LOOP6 }, 0, -1 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();

	for (const auto &c : cases) {
		struct socket *l[2] = {};
		u16 port = 0;

		for (int i = 0; i < 2; i++) {
			const bool v6 = c.l[i] == WILD6 || c.l[i] == LOOP6;
			struct sockaddr_storage ss = {};
			int one = 1, len;

			KTEST_ASSERT(t, sock_create_kern(net, v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, &l[i]) == 0);
			KTEST_CASE_EQ(t, c.name, kernel_setsockopt(l[i], SOL_SOCKET, SO_REUSEPORT,
								  reinterpret_cast<char *>(&one), sizeof(one)), 0);
			if (c.l[i] == LOOP4_LO) {
				char lo[] = "lo";

				KTEST_CASE_EQ(t, c.name, kernel_setsockopt(l[i], SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof(lo)),
					      0);
			}
			if (v6) {
				auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);

				sin6->sin6_family = AF_INET6;
				sin6->sin6_port = __builtin_bswap16(port);
				if (c.l[i] == LOOP6)
					sin6->sin6_addr.s6_addr[15] = 1;
				len = sizeof(*sin6);
			} else {
				auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);

				sin->sin_family = AF_INET;
				sin->sin_port = __builtin_bswap16(port);
				sin->sin_addr.s_addr = c.l[i] == WILD4 ? 0 : A(127, 0, 0, 1);
				len = sizeof(*sin);
			}
			KTEST_CASE_EQ(t, c.name, kernel_bind(l[i], reinterpret_cast<struct sockaddr *>(&ss), len), 0);
			KTEST_CASE_EQ(t, c.name, kernel_listen(l[i], 4), 0);
			port = inet_sk(l[i]->sk)->inet_num;
		}
		/* Many sources, so that a choice by hash would show. */
		bool right = true, both_seen[2] = {};

		for (u16 sport = 1000; sport < 1064; sport++) {
			struct in6_addr loop6 = {};
			struct sock *sk;

			loop6.s6_addr[15] = 1;
			if (c.daddr)
				sk = __inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, A(127, 0, 0, 1),
							    __builtin_bswap16(sport), c.daddr, port,
							    net->loopback_dev->ifindex);
			else
				sk = inet6_lookup_listener(net, &tcp_hashinfo, nullptr, 0, &loop6, __builtin_bswap16(sport),
							   &loop6, port, net->loopback_dev->ifindex);
			const int got = sk == l[0]->sk ? 0 : sk == l[1]->sk ? 1 : -2;

			if (got >= 0)
				both_seen[got] = true;
			if (got == -2 || (c.want >= 0 && got != c.want))
				right = false;
		}
		KTEST_CASE_EQ(t, c.name, right, true);
		if (c.want < 0)
			KTEST_CASE_EQ(t, c.name, both_seen[0] && both_seen[1], true);
		sock_release(l[1]);
		sock_release(l[0]);
	}
}

/* ---- loss: two namespaces over a link that drops frames ---- */

/*
 * What one end of the pair sends, and what it loses: every drop_every-th
 * TCP segment with data, or, when chosen losses are set, the chosen new
 * segments (by their count from 1) and then the first drop_retrans
 * retransmissions, keeping the sequence numbers of what it dropped and
 * retransmitted. Frames carrying a SACK option are counted. While hold is
 * set, TCP frames are kept (copied) instead of sent, for the test to send
 * them late. With reorder_new set, that new segment arrives only after the
 * three new segments sent after it. With ce_new set, new segments from
 * that one on (ce_count of them) arrive with the congestion mark (CE)
 * when they were sent ECN-capable. The ECN code points and the ECE and
 * CWR flags seen are counted, and so are the data frames that sender
 * emits while its connection is in fast recovery.
 */
struct LossWatch {
	unsigned int drop_every;
	atomic_t data_frames;
	atomic_t dropped;
	atomic_t sack_frames;
	/* The chosen losses' record is shared by every processor that sends: 1 while one holds it. */
	atomic_t busy;
	const u32 *drop_new;
	unsigned int n_drop_new;
	unsigned int drop_retrans;
	bool started;
	u32 snd_high;
	u32 new_frames;
	u32 dropped_seq[8];
	unsigned int n_dropped;
	u32 retrans_seq[16];
	unsigned int n_retrans;
	bool hold;
	struct sk_buff *held[64];
	unsigned int n_held;
	u32 reorder_new;
	struct sk_buff *late;
	struct net_device *peer;
	u32 ce_new;
	u32 ce_count;
	atomic_t ect_frames;
	atomic_t syn_frames;
	atomic_t ce_marked;
	atomic_t ece_frames;
	atomic_t cwr_frames;
	/*
	 * Congestion events the marks make: the first mark, and each later one
	 * sent after a CWR that went out since the last event's mark (the
	 * receiver takes the CWR first, then the mark, and echoes again).
	 */
	int cwr_at_event;
	atomic_t ce_events;
	/* SYNs to lose, and the flags of the first ones sent. */
	unsigned int drop_syns;
	u8 syn_flags[4];
	unsigned int n_syns;
	struct sock *sender;
	atomic_t recovery_frames;
	atomic_t proportional_frames;
	atomic_t beyond_proportion;

	/* The frame goes to the peer now, as a private copy with the congestion mark. */
	bool deliver_marked(const struct sk_buff *skb)
	{
		struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);

		if (!copy)
			return true;
		auto *iph = reinterpret_cast<struct iphdr *>(copy->data + ETH_HLEN);

		iph->tos |= INET_ECN_CE;
		ip_send_check(iph);
		int cwr = atomic_read(&cwr_frames);

		if (atomic_inc_return(&ce_marked) == 1 || cwr > cwr_at_event) {
			cwr_at_event = cwr;
			atomic_inc(&ce_events);
		}
		skb_orphan(copy);
		skb_dst_drop(copy);
		copy->protocol = eth_type_trans(copy, peer);
		netif_rx(copy);
		return false;
	}

	void lock(unsigned long *flags)
	{
		local_irq_save(*flags);
		while (atomic_cmpxchg(&busy, 0, 1))
			cpu_relax();
	}
	void unlock(unsigned long flags)
	{
		atomic_set(&busy, 0);
		local_irq_restore(flags);
	}

	static bool has_sack_option(const struct tcphdr *th)
	{
		const u8 *p = reinterpret_cast<const u8 *>(th + 1);
		int left = th->doff * 4 - (int)sizeof(*th);

		while (left > 0) {
			if (p[0] == TCPOPT_EOL)
				break;
			if (p[0] == TCPOPT_NOP) {
				p++;
				left--;
				continue;
			}
			if (left < 2 || p[1] < 2 || p[1] > left)
				break;
			if (p[0] == TCPOPT_SACK)
				return true;
			left -= p[1];
			p += p[1];
		}
		return false;
	}

	/* Whether a chosen loss takes this data segment. */
	bool chosen(u32 seq, u32 len)
	{
		bool drop = false;

		if (!started) {
			started = true;
			snd_high = seq;
		}
		if (before(seq, snd_high)) {
			if (n_retrans < ARRAY_SIZE(retrans_seq))
				retrans_seq[n_retrans] = seq;
			n_retrans++;
			if (drop_retrans) {
				drop_retrans--;
				drop = true;
			}
		} else {
			new_frames++;
			snd_high = seq + len;
			for (unsigned int i = 0; i < n_drop_new; i++)
				drop |= drop_new[i] == new_frames;
		}
		if (drop && n_dropped < ARRAY_SIZE(dropped_seq))
			dropped_seq[n_dropped++] = seq;
		return drop;
	}

	bool sent(struct sk_buff *skb)
	{
		if (skb->len < ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr) || skb->data[12] != 0x08 ||
		    skb->data[13] != 0x00 || skb->data[ETH_HLEN + 9] != IPPROTO_TCP)
			return true;
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data + ETH_HLEN + iph->ihl * 4);
		unsigned int payload = __builtin_bswap16(iph->tot_len) - iph->ihl * 4 - th->doff * 4;
		bool drop = false;

		unsigned long flags;

		if (has_sack_option(th))
			atomic_inc(&sack_frames);
		const u8 tcp_flags = reinterpret_cast<const u8 *>(th)[13];

		if (payload && (iph->tos & INET_ECN_MASK) == INET_ECN_ECT_0)
			atomic_inc(&ect_frames);
		if (tcp_flags & TCPHDR_SYN) {
			atomic_inc(&syn_frames);
			lock(&flags);
			if (n_syns < ARRAY_SIZE(syn_flags))
				syn_flags[n_syns] = tcp_flags;
			n_syns++;
			bool lose = drop_syns > 0;

			if (lose)
				drop_syns--;
			unlock(flags);
			if (lose)
				return false;
		}
		if (tcp_flags & TCPHDR_ECE)
			atomic_inc(&ece_frames);
		if (tcp_flags & TCPHDR_CWR)
			atomic_inc(&cwr_frames);
		/*
		 * Sent from within the sender's transmit path (the devices have no
		 * queue): its state is the one the send was made in. While more is
		 * in flight than the threshold, a send beyond the first must be
		 * within the proportion of what was delivered.
		 */
		if (payload && sender && skb->sk == sender && inet_csk(sender)->icsk_ca_state == TCP_CA_Recovery) {
			const struct tcp_sock *tp = tcp_sk(sender);

			atomic_inc(&recovery_frames);
			if (tcp_packets_in_flight(tp) >= tp->snd_ssthresh && tp->prior_cwnd) {
				u64 allowed = ((u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1) /
					      tp->prior_cwnd;

				atomic_inc(&proportional_frames);
				if (tp->prr_out && tp->prr_out >= allowed)
					atomic_inc(&beyond_proportion);
			}
		}
		if (hold) {
			lock(&flags);
			if (n_held < ARRAY_SIZE(held) && (held[n_held] = skb_copy(skb, GFP_ATOMIC)) != nullptr)
				n_held++;
			unlock(flags);
			return false;
		}
		if (payload && drop_every) {
			drop = (unsigned int)atomic_inc_return(&data_frames) % drop_every == 0;
		} else if (payload && drop_new) {
			lock(&flags);
			drop = chosen(__builtin_bswap32(th->seq), payload);
			unlock(flags);
		} else if (payload && ce_new) {
			lock(&flags);
			u32 prior_new = new_frames;

			chosen(__builtin_bswap32(th->seq), payload);
			bool mark = new_frames != prior_new && new_frames >= ce_new && new_frames < ce_new + ce_count &&
				    (iph->tos & INET_ECN_MASK) != INET_ECN_NOT_ECT;

			unlock(flags);
			if (mark)
				return deliver_marked(skb);
		} else if (payload && reorder_new) {
			struct sk_buff *now = nullptr;

			lock(&flags);
			u32 prior_new = new_frames;

			chosen(__builtin_bswap32(th->seq), payload);
			if (new_frames != prior_new && new_frames == reorder_new) {
				late = skb_copy(skb, GFP_ATOMIC);
				unlock(flags);
				return !late;
			}
			if (new_frames != prior_new && new_frames == reorder_new + 4) {
				now = late;
				late = nullptr;
			}
			unlock(flags);
			if (now) {
				skb_orphan(now);
				skb_dst_drop(now);
				now->protocol = eth_type_trans(now, peer);
				netif_rx(now);
			}
		}
		if (drop)
			atomic_inc(&dropped);
		return !drop;
	}
};

/* The lossy link between two namespaces, 10.8.0.1/24 (the dropping side) and 10.8.0.2/24. */
struct LossyPair : LinkPair<LossWatch> {
	/*
	 * Frames go straight to the device: the watch runs in the sender's own
	 * transmit path. With gso, TCP queues buffers of several segments,
	 * which the stack cuts into frames before the device sees them.
	 */
	static inline char offload = 1;

	static void no_queue(struct net_device *dev, void *gso)
	{
		dev->priv_flags |= IFF_NO_QUEUE;
		if (gso)
			dev->features |= NETIF_F_GSO | NETIF_F_SG | NETIF_F_HW_CSUM;
	}

	/* Every drop_every-th data segment lost; or, when chosen is given, the chosen ones. */
	explicit LossyPair(unsigned int drop_every, const u32 *chosen = nullptr, unsigned int n_chosen = 0,
			   unsigned int drop_retrans = 0, bool gso = false)
		: LinkPair("loss0", "loss1", 0x31, A(10, 8, 0, 1), A(10, 8, 0, 2), 24, no_queue,
			   gso ? &offload : nullptr)
	{
		if (!ok())
			return;
		/* Dropping starts once both ends are addressed: ARP is never lost. */
		watch(0).drop_retrans = drop_retrans;
		watch(0).n_drop_new = n_chosen;
		watch(0).drop_new = chosen;
		watch(0).drop_every = drop_every;
		watch(0).peer = dev[1];
	}
	~LossyPair()
	{
		for (int i = 0; i < 2; i++) {
			if (!dev[i])
				continue;
			for (unsigned int k = 0; k < watch(i).n_held; k++)
				kfree_skb(watch(i).held[k]);
			if (watch(i).late)
				kfree_skb(watch(i).late);
		}
	}
	struct net_device *device(int i) const { return dev[i]; }

	/*
	 * End i's hold: what it kept arrives now, in order, at the other end.
	 * With keep_holding, what i sends meanwhile is kept for the next
	 * release, as one more round trip of a slow link.
	 */
	void release(int i, bool keep_holding = false)
	{
		LossWatch &w = watch(i);
		struct sk_buff *batch[ARRAY_SIZE(w.held)];
		unsigned long flags;

		w.lock(&flags);
		w.hold = keep_holding;
		unsigned int n = w.n_held;
		memcpy(batch, w.held, n * sizeof(batch[0]));
		w.n_held = 0;
		w.unlock(flags);
		for (unsigned int k = 0; k < n; k++) {
			struct sk_buff *skb = batch[k];

			skb_orphan(skb);
			skb_dst_drop(skb);
			skb->protocol = eth_type_trans(skb, dev[!i]);
			local_bh_disable();
			netif_rx(skb);
			local_bh_enable();
		}
	}
};

/*
 * Retransmission time-outs that began an episode: the first time-out of
 * each is counted by the state it found the connection in.
 */
long rto_episodes(struct net *na)
{
	return NET_READ_STATS(na, VARNO_MIB_TCPTIMEOUTS) + NET_READ_STATS(na, VARNO_MIB_TCPLOSSFAILURES) +
	       NET_READ_STATS(na, VARNO_MIB_TCPSACKFAILURES) + NET_READ_STATS(na, VARNO_MIB_TCPRENOFAILURES) +
	       NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERYFAIL) + NET_READ_STATS(na, VARNO_MIB_TCPRENORECOVERYFAIL);
}

/* The bytes a receiver holds out of order (merged buffers or not). */
u32 ofo_bytes(struct sock *rsk)
{
	u32 n = 0;

	lock_sock(rsk);
	for (struct sk_buff *skb = skb_rb_first(&tcp_sk(rsk)->out_of_order_queue); skb; skb = skb_rb_next(skb))
		n += TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
	release_sock(rsk);
	return n;
}

u8 loss_pattern(u32 i)
{
	return (u8)(i * 7 + (i >> 11));
}

/*
 * Reads back, without waiting, up to want bytes that are to follow
 * loss_pattern from 0: how many came, and whether each was the pattern's.
 */
u32 read_pattern_back(struct socket *sock, u32 want, bool *intact)
{
	u8 in[512];
	u32 got = 0;

	*intact = true;
	for (int tries = 0; got < want && tries < 100; tries++) {
		struct kvec v = { .iov_base = in, .iov_len = sizeof(in) };
		struct msghdr m = {};
		int r = kernel_recvmsg(sock, &m, &v, 1, sizeof(in), MSG_DONTWAIT);

		if (r <= 0)
			break;
		for (int i = 0; i < r; i++)
			*intact &= in[i] == loss_pattern(got + (u32)i);
		got += (u32)r;
	}
	return got;
}

/*
 * total bytes of loss_pattern from cl to srv, one thread driving both ends
 * without blocking: what arrived, and whether it was intact. A stall of
 * 20 s ends it. Paced, each write waits a tick after the last one; to
 * fill, the writer writes until the send buffer is full each time, so
 * that only the congestion window limits what is in flight.
 */
u32 pump(struct socket *cl, struct socket *srv, u32 total, char *out, char *in, bool *intact, bool paced = false,
	 bool fill = false, u32 chunk = 16384)
{
	u32 sent = 0, got = 0;

	*intact = true;
	for (int idle = 0; got < total && idle < 20000;) {
		bool moved = false;

		for (bool more = true; more && sent < total;) {
			u32 n = total - sent < chunk ? total - sent : chunk;

			for (u32 i = 0; i < n; i++)
				out[i] = (char)loss_pattern(sent + i);
			struct kvec v = { .iov_base = out, .iov_len = n };
			struct msghdr m = {};

			m.msg_flags = MSG_DONTWAIT;
			int r = kernel_sendmsg(cl, &m, &v, 1, n);

			more = false;
			if (r > 0) {
				sent += (u32)r;
				moved = true;
				if (paced)
					msleep(1);
				more = fill;
			}
		}
		struct kvec v = { .iov_base = in, .iov_len = 16384 };
		struct msghdr m = {};
		int r = kernel_recvmsg(srv, &m, &v, 1, 16384, MSG_DONTWAIT);

		if (r > 0) {
			for (int i = 0; i < r; i++)
				if ((u8)in[i] != loss_pattern(got + (u32)i))
					*intact = false;
			got += (u32)r;
			moved = true;
		}
		if (moved) {
			idle = 0;
		} else {
			idle++;
			msleep(1);
		}
	}
	return got;
}

/*
 * A crafted segment whose payload byte at seq s is pattern(s - base); with
 * paged, the payload sits in a page fragment and only the headers in the
 * linear part, as on a device receiving into pages or from a loopback
 * sender's page fragments.
 */
struct sk_buff *patterned_segment(struct sock *sk, u16 sport, u16 dport, u32 seq, u32 base, unsigned int len,
				  bool paged)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = crafted_segment(sock_net(sk), sport, dport, seq, tp->snd_una, TCPHDR_ACK | TCPHDR_PSH,
					      (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale), true, tcp_time_stamp(),
					      tcp_time_stamp(), len);

	if (!skb)
		return nullptr;
	const unsigned int thlen = tcp_hdrlen(skb);
	u8 *data = skb->data + thlen;

	for (unsigned int i = 0; i < len; i++)
		data[i] = loss_pattern(seq - base + i);
	/* The bytes were rewritten after the checksum was made. */
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	if (!paged)
		return skb;
	struct page *page = alloc_page(GFP_KERNEL);

	if (!page) {
		kfree_skb(skb);
		return nullptr;
	}
	memcpy(page_address(page), data, len);
	__skb_trim(skb, thlen);
	skb_add_rx_frag(skb, 0, page, 0, (int)len, PAGE_SIZE);
	return skb;
}

/*
 * Segments that start before rcv_nxt with their payload in pages: a
 * retransmission covering bytes already here, and held out-of-order data
 * that the segment filling the hole overlaps (alone, or merged with the
 * next one held). Each is queued whole and read back from its new part on:
 * the reader gets every byte once, in order, with a D-SACK for the old part.
 */
void partly_old_segments_in_pages(struct ktest *t)
{
	struct Seg {
		u32 off, len;
		bool paged;
	};
	static const struct {
		const char *name;
		Seg segs[3];
		unsigned int n;
		u32 total;
	} cases[] = {
		{ "a retransmission covering what arrived", { { 0, 10, false }, { 0, 100, true } }, 2, 100 },
		{ "a paged retransmission covering paged data", { { 0, 60, true }, { 30, 90, true } }, 2, 120 },
		{ "held data overlapped by the filling segment", { { 100, 100, true }, { 0, 150, false } }, 2, 200 },
		{ "merged held data overlapped",
		  { { 100, 100, true }, { 200, 100, true }, { 0, 250, true } },
		  3,
		  300 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		lock_sock(sk);
		const u32 base = tp->rcv_nxt;
		release_sock(sk);
		long dsack0 = NET_READ_STATS(tn.net(), VARNO_MIB_TCPDSACKOLDSENT);

		for (unsigned int k = 0; k < c.n; k++) {
			struct sk_buff *skb = patterned_segment(sk, lc.port(), lc.cport(), base + c.segs[k].off, base,
								c.segs[k].len, c.segs[k].paged);

			KTEST_ASSERT(t, skb);
			deliver(skb);
		}
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - base, c.total);
		KTEST_CASE_EQ(t, c.name, RB_EMPTY_ROOT(&tp->out_of_order_queue), true);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(tn.net(), VARNO_MIB_TCPDSACKOLDSENT) > dsack0, true);
		bool intact;
		const u32 got = read_pattern_back(lc.client_sock(), c.total, &intact);

		KTEST_CASE_EQ(t, c.name, got, c.total);
		KTEST_CASE_EQ(t, c.name, intact, true);
	}
}

/*
 * The out-of-order tree, filled in varied orders behind a hole: it stays
 * ordered by sequence, its highest buffer is the one kept at hand, a
 * covered segment is dropped and a covering one replaces what it covers
 * (each counted as a merge), and the first SACK block names the newest
 * range. A segment from the hole to the end then delivers every byte once,
 * in order, the held copies being dropped.
 */
void ofo_tree_orders(struct ktest *t)
{
	struct Seg {
		u32 off, len;
	};
	static const struct {
		const char *name;
		Seg segs[4];
		unsigned int n;
		unsigned int nodes;	/* buffers in the tree at the end */
		long merges;		/* TCPOFOMerge */
		u32 sack0_off, sack0_end; /* the first SACK block, from the base */
	} cases[] = {
		{ "three disjoint ranges, highest last", { { 100, 50 }, { 200, 50 }, { 300, 50 } }, 3, 3, 0, 300, 350 },
		{ "three disjoint ranges, highest first", { { 300, 50 }, { 200, 50 }, { 100, 50 } }, 3, 3, 0, 100, 150 },
		{ "a continuation of the highest is merged into it", { { 100, 50 }, { 150, 50 } }, 2, 1, 0, 100, 200 },
		{ "a continuation of a lower one is merged into it", { { 100, 50 }, { 300, 50 }, { 150, 50 } }, 3, 2, 0, 100,
		  200 },
		{ "a segment within one held is dropped", { { 100, 100 }, { 120, 30 } }, 2, 1, 1, 100, 200 },
		{ "an exact copy of one held is dropped", { { 100, 50 }, { 300, 50 }, { 100, 50 } }, 3, 2, 1, 100, 150 },
		{ "a segment covering two held replaces both", { { 100, 20 }, { 130, 20 }, { 100, 80 } }, 3, 1, 2, 100,
		  180 },
		{ "a segment overlapping the next one's head is kept beside it", { { 200, 50 }, { 150, 70 } }, 2, 2, 0, 150,
		  250 },
		{ "segments just after the hole join", { { 10, 40 }, { 50, 50 } }, 2, 1, 0, 10, 100 },
		{ "a continuation of a lower one covering the next replaces it", { { 100, 50 }, { 200, 50 }, { 150, 110 } },
		  3, 1, 1, 100, 260 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		lock_sock(sk);
		const u32 base = tp->rcv_nxt;
		release_sock(sk);
		long merges0 = NET_READ_STATS(tn.net(), VARNO_MIB_TCPOFOMERGE);
		u32 highest = 0;

		for (unsigned int k = 0; k < c.n; k++) {
			struct sk_buff *skb =
				patterned_segment(sk, lc.port(), lc.cport(), base + c.segs[k].off, base, c.segs[k].len, false);

			KTEST_ASSERT(t, skb);
			deliver(skb);
			if (c.segs[k].off + c.segs[k].len > highest)
				highest = c.segs[k].off + c.segs[k].len;
		}
		lock_sock(sk);
		unsigned int nodes = 0;
		bool ordered = true;
		u32 prev_end = base;
		struct sk_buff *last = nullptr;

		for (struct sk_buff *skb = skb_rb_first(&tp->out_of_order_queue); skb; skb = skb_rb_next(skb)) {
			/* Each starts after the one before it and ends no earlier (none lies within another). */
			if (nodes && (!after(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(last)->seq) ||
				      before(TCP_SKB_CB(skb)->end_seq, prev_end)))
				ordered = false;
			prev_end = TCP_SKB_CB(skb)->end_seq;
			last = skb;
			nodes++;
		}
		KTEST_CASE_EQ(t, c.name, nodes, c.nodes);
		KTEST_CASE_EQ(t, c.name, ordered, true);
		KTEST_CASE_EQ(t, c.name, tp->ooo_last_skb == last, true);
		KTEST_CASE_EQ(t, c.name, last ? TCP_SKB_CB(last)->end_seq - base : 0U, highest);
		KTEST_CASE_EQ(t, c.name, tp->selective_acks[0].start_seq - base, c.sack0_off);
		KTEST_CASE_EQ(t, c.name, tp->selective_acks[0].end_seq - base, c.sack0_end);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(tn.net(), VARNO_MIB_TCPOFOMERGE) - merges0, c.merges);

		/* All of it from the hole on: what was held is dropped as already received. */
		struct sk_buff *fill = patterned_segment(sk, lc.port(), lc.cport(), base, base, highest, false);

		KTEST_ASSERT(t, fill);
		deliver(fill);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - base, highest);
		KTEST_CASE_EQ(t, c.name, RB_EMPTY_ROOT(&tp->out_of_order_queue), true);
		release_sock(sk);
		bool intact;
		const u32 got = read_pattern_back(lc.client_sock(), highest, &intact);

		KTEST_CASE_EQ(t, c.name, got, highest);
		KTEST_CASE_EQ(t, c.name, intact, true);
	}
}

/*
 * The SACK blocks a receiver reports as out-of-order data comes and holes
 * fill: the block holding the newest segment first, then the others from
 * the most recently reported; at most four, the oldest forgotten; a
 * segment bridging two blocks joins them; blocks the cumulative ACK
 * reaches go, the others keep their order.
 */
void sack_blocks_reported_newest_first(struct ktest *t)
{
	struct Seg {
		u32 off, len;
	};
	struct Blk {
		u32 start, end; /* from the base */
	};
	static const struct {
		const char *what;
		Seg seg;
		Blk blocks[4];
		int n;
	} steps[] = {
		{ "one held segment", { 100, 50 }, { { 100, 150 } }, 1 },
		{ "a second apart", { 200, 50 }, { { 200, 250 }, { 100, 150 } }, 2 },
		{ "a third apart", { 300, 50 }, { { 300, 350 }, { 200, 250 }, { 100, 150 } }, 3 },
		{ "an older block grows and moves up", { 150, 20 }, { { 100, 170 }, { 300, 350 }, { 200, 250 } }, 3 },
		{ "a fourth apart", { 400, 50 }, { { 400, 450 }, { 100, 170 }, { 300, 350 }, { 200, 250 } }, 4 },
		{ "a fifth: the oldest is forgotten", { 500, 50 }, { { 500, 550 }, { 400, 450 }, { 100, 170 }, { 300, 350 } }, 4 },
		{ "a segment bridging two blocks joins them", { 350, 50 }, { { 300, 450 }, { 500, 550 }, { 100, 170 } }, 3 },
		{ "the hole filled up to the second hole", { 0, 100 }, { { 300, 450 }, { 500, 550 } }, 2 },
		{ "the second hole filled", { 170, 130 }, { { 500, 550 } }, 1 },
		{ "the last hole filled", { 450, 50 }, {}, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	lock_sock(sk);
	const u32 base = tp->rcv_nxt;
	const bool sack = tcp_is_sack(tp);
	release_sock(sk);
	KTEST_ASSERT(t, sack);
	for (const auto &s : steps) {
		struct sk_buff *skb = patterned_segment(sk, lc.port(), lc.cport(), base + s.seg.off, base, s.seg.len, false);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		lock_sock(sk);
		KTEST_CASE_EQ(t, s.what, (int)tp->rx_opt.num_sacks, s.n);
		for (int i = 0; i < s.n && i < tp->rx_opt.num_sacks; i++) {
			KTEST_CASE_EQ(t, s.what, tp->selective_acks[i].start_seq - base, s.blocks[i].start);
			KTEST_CASE_EQ(t, s.what, tp->selective_acks[i].end_seq - base, s.blocks[i].end);
		}
		release_sock(sk);
	}
	bool intact;

	KTEST_EXPECT_EQ(t, read_pattern_back(lc.client_sock(), 550, &intact), 550U);
	KTEST_EXPECT(t, intact);
}

/*
 * Rounds of made-up segments (a fixed pseudo-random sequence) behind a
 * hole, overlapping, repeated, some in pages: after each, the out-of-order
 * tree is ordered with its highest buffer at hand, and the SACK blocks (at
 * most four, none touching another, the first holding the newest
 * segment) lie beyond rcv_nxt within held data. Filling the hole then
 * delivers every byte once, in order, and leaves no block and no tree.
 */
void receive_queue_holds_over_many_segments(struct ktest *t)
{
	u32 rnd = 0x9E3779B9;
	auto next = [&rnd](u32 n) {
		rnd ^= rnd << 13;
		rnd ^= rnd >> 17;
		rnd ^= rnd << 5;
		return rnd % n;
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	int failures = 0;

	for (int round = 0; round < 100 && failures < 3; round++) {
		lock_sock(sk);
		const u32 base = tp->rcv_nxt;
		release_sock(sk);
		u32 highest = 0;

		for (int k = 0; k < 8 && failures < 3; k++) {
			const u32 off = 10 * (1 + next(150)), len = 10 * (1 + next(30));
			struct sk_buff *skb = patterned_segment(sk, lc.port(), lc.cport(), base + off, base, len, next(2));

			KTEST_ASSERT(t, skb);
			deliver(skb);
			if (off + len > highest)
				highest = off + len;
			char name[64];

			snprintf(name, sizeof(name), "round %d, segment %d (%u-%u)", round, k, off, off + len);
			const int failed0 = t->failures;

			lock_sock(sk);
			/* The tree: ordered by start, its last buffer the one kept at hand, nothing below rcv_nxt. */
			bool ordered = true;
			struct sk_buff *last = nullptr;

			for (struct sk_buff *o = skb_rb_first(&tp->out_of_order_queue); o; o = skb_rb_next(o)) {
				if (last && before(TCP_SKB_CB(o)->seq, TCP_SKB_CB(last)->seq))
					ordered = false;
				if (!after(TCP_SKB_CB(o)->seq, tp->rcv_nxt))
					ordered = false;
				last = o;
			}
			KTEST_CASE_EQ(t, name, ordered, true);
			KTEST_CASE_EQ(t, name, tp->ooo_last_skb == last, true);
			const int n = tp->rx_opt.num_sacks;

			KTEST_CASE_EQ(t, name, n <= 4, true);
			KTEST_CASE_EQ(t, name, n > 0, last != nullptr);
			for (int i = 0; i < n && i < 4; i++) {
				const struct tcp_sack_block *b = &tp->selective_acks[i];
				bool held = after(b->start_seq, tp->rcv_nxt) && before(b->start_seq, b->end_seq);
				/* Every byte of the block is in some held buffer. */
				u32 at = b->start_seq;

				for (struct sk_buff *o = skb_rb_first(&tp->out_of_order_queue); o && before(at, b->end_seq);
				     o = skb_rb_next(o))
					if (!after(TCP_SKB_CB(o)->seq, at) && after(TCP_SKB_CB(o)->end_seq, at))
						at = TCP_SKB_CB(o)->end_seq;
				held &= !before(at, b->end_seq);
				KTEST_CASE_EQ(t, name, held, true);
				for (int j = 0; j < i; j++) {
					const struct tcp_sack_block *o = &tp->selective_acks[j];

					KTEST_CASE_EQ(t, name, after(o->start_seq, b->end_seq) || after(b->start_seq, o->end_seq),
						      true);
				}
			}
			/* A segment held out of order (not one the cumulative ACK took) is in the first block. */
			if (n && after(base + off, tp->rcv_nxt))
				KTEST_CASE_EQ(t, name,
					      !after(tp->selective_acks[0].start_seq, base + off) &&
						      !before(tp->selective_acks[0].end_seq, base + off + len),
					      true);
			release_sock(sk);
			if (t->failures != failed0)
				failures++;
		}
		struct sk_buff *fill = patterned_segment(sk, lc.port(), lc.cport(), base, base, highest, next(2));

		KTEST_ASSERT(t, fill);
		deliver(fill);
		lock_sock(sk);
		KTEST_CASE_EQ(t, "filled", tp->rcv_nxt - base, highest);
		KTEST_CASE_EQ(t, "filled", RB_EMPTY_ROOT(&tp->out_of_order_queue), true);
		KTEST_CASE_EQ(t, "filled", (int)tp->rx_opt.num_sacks, 0);
		release_sock(sk);
		bool intact;

		KTEST_CASE_EQ(t, "filled", read_pattern_back(lc.client_sock(), highest, &intact), highest);
		KTEST_CASE_EQ(t, "filled", intact, true);
	}
	/* Everything read: no receive memory left charged. */
	KTEST_EXPECT(t, wait_for([&] { return atomic_read(&sk->sk_rmem_alloc) == 0; }));
}

/*
 * Many small segments behind a hole into a small fixed receive buffer (a
 * fixed pseudo-random sequence): the queues are compacted and out-of-order
 * data is given up ("PruneCalled", "TCPRcvCollapsed", "OfoPruned"), and
 * after every segment the receive memory charged is exactly what the
 * queued buffers take. Sent again until it all came, every byte arrives
 * once, in order, and nothing stays charged.
 */
void receive_memory_matches_the_queues_under_pressure(struct ktest *t)
{
	u32 rnd = 0x6A09E667;
	auto next = [&rnd](u32 n) {
		rnd ^= rnd << 13;
		rnd ^= rnd >> 17;
		rnd ^= rnd << 5;
		return rnd % n;
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	/* The memory charged against what the receive queue and the out-of-order tree hold. */
	auto charged_as_held = [&]() {
		int held = 0;
		const struct sk_buff *skb;

		skb_queue_walk(&sk->sk_receive_queue, skb)
			held += (int)skb->truesize;
		for (struct sk_buff *o = skb_rb_first(&tp->out_of_order_queue); o; o = skb_rb_next(o))
			held += (int)o->truesize;
		return held == atomic_read(&sk->sk_rmem_alloc);
	};
	const long prune0 = NET_READ_STATS(net, VARNO_MIB_PRUNECALLED);
	const long collapsed0 = NET_READ_STATS(net, VARNO_MIB_TCPRCVCOLLAPSED);
	const long ofo_pruned0 = NET_READ_STATS(net, VARNO_MIB_OFOPRUNED);
	u32 read = 0;
	bool intact = true;
	auto drain = [&]() {
		u8 in[512];

		for (;;) {
			struct kvec v = { .iov_base = in, .iov_len = sizeof(in) };
			struct msghdr m = {};
			const int r = kernel_recvmsg(lc.client_sock(), &m, &v, 1, sizeof(in), MSG_DONTWAIT);

			if (r <= 0)
				return;
			for (int i = 0; i < r; i++)
				intact &= in[i] == loss_pattern(read + (u32)i);
			read += (u32)r;
		}
	};
	lock_sock(sk);
	const u32 base = tp->rcv_nxt;

	sk->sk_rcvbuf = 8192;
	sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	tp->pred_flags = 0;
	release_sock(sk);
	int failures = 0;
	u32 highest = 0;

	for (int round = 0; round < 10 && failures < 3; round++) {
		const u32 from = highest;

		for (int k = 0; k < 40 && failures < 3; k++) {
			const u32 off = from + 10 * (1 + next(200)), len = 1 + next(100);
			struct sk_buff *skb = patterned_segment(sk, lc.port(), lc.cport(), base + off, base, len, next(2));

			KTEST_ASSERT(t, skb);
			deliver(skb);
			if (off + len > highest)
				highest = off + len;
			lock_sock(sk);
			const bool ok = charged_as_held();
			release_sock(sk);
			KTEST_CASE_EQ(t, "a segment held out of order", ok, true);
			failures += !ok;
		}
		/* The rest, in pieces from where the reader is, read as it comes. */
		for (int tries = 0; tries < 50 && tp->rcv_nxt - base < highest; tries++) {
			lock_sock(sk);
			const u32 at = tp->rcv_nxt - base;
			release_sock(sk);
			const u32 len = highest - at < 1000 ? highest - at : 1000;
			struct sk_buff *skb = patterned_segment(sk, lc.port(), lc.cport(), base + at, base, len, false);

			KTEST_ASSERT(t, skb);
			deliver(skb);
			lock_sock(sk);
			const bool ok = charged_as_held();
			release_sock(sk);
			KTEST_CASE_EQ(t, "the hole filled", ok, true);
			failures += !ok;
			drain();
		}
		drain();
		KTEST_CASE_EQ(t, "the hole filled", read, highest);
	}
	KTEST_EXPECT(t, intact);
	/* Both queues were compacted, and out-of-order data was given up. */
	KTEST_EXPECT(t, NET_READ_STATS(net, VARNO_MIB_PRUNECALLED) > prune0);
	KTEST_EXPECT(t, NET_READ_STATS(net, VARNO_MIB_TCPRCVCOLLAPSED) > collapsed0);
	KTEST_EXPECT(t, NET_READ_STATS(net, VARNO_MIB_OFOPRUNED) > ofo_pruned0);
	KTEST_EXPECT(t, wait_for([&] { return atomic_read(&sk->sk_rmem_alloc) == 0; }));
}

/*
 * Data that arrives twice is reported by D-SACK ("TCPDSACKOldSent"): a
 * partial duplicate of what is queued, and buffers held out of order that
 * an in-order segment then covers whole or in part, the report running
 * from the first such buffer to the end of what was new. A socket being
 * debugged logs each of these steps.
 */
void receive_queueing_reports_what_came_twice(struct ktest *t)
{
	struct Seg {
		u32 off, len;
	};
	static const struct {
		const char *name;
		Seg segs[3];
		unsigned int n;
		u32 dsack_off, dsack_end; /* from the base */
		const char *fmt;	  /* a message logged, with rcv_nxt, seq and end_seq from the base */
		u32 msg[3];
		const char *plain;	  /* and one without values */
	} cases[] = {
		{ "a partial duplicate", { { 0, 50 }, { 25, 50 } }, 2, 25, 50, "partial packet: rcv_next %X seq %X - %X\n",
		  { 50, 25, 75 }, nullptr },
		{ "held buffers covered whole", { { 100, 50 }, { 200, 50 }, { 0, 250 } }, 3, 100, 250,
		  "out of order segment: rcv_next %X seq %X - %X\n", { 0, 100, 150 }, "ofo packet was already received\n" },
		{ "a held buffer covered in part", { { 100, 50 }, { 0, 120 } }, 2, 100, 120,
		  "ofo requeuing : rcv_next %X seq %X - %X\n", { 120, 100, 150 }, nullptr },
	};
	static char text[8192], dict[256];
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	int one = 1;

	KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_SOCKET, SO_DEBUG, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	for (const auto &c : cases) {
		lock_sock(sk);
		const u32 base = tp->rcv_nxt;
		release_sock(sk);
		const long sent0 = NET_READ_STATS(tn.net(), VARNO_MIB_TCPDSACKOLDSENT);
		const u64 seq = ktest_log::seq_now();
		u32 highest = 0;

		for (unsigned int k = 0; k < c.n; k++) {
			struct sk_buff *skb =
				patterned_segment(sk, lc.port(), lc.cport(), base + c.segs[k].off, base, c.segs[k].len, false);

			KTEST_ASSERT(t, skb);
			deliver(skb);
			if (c.segs[k].off + c.segs[k].len > highest)
				highest = c.segs[k].off + c.segs[k].len;
		}
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - base, highest);
		KTEST_CASE_EQ(t, c.name, RB_EMPTY_ROOT(&tp->out_of_order_queue), true);
		KTEST_CASE_EQ(t, c.name, tp->duplicate_sack[0].start_seq - base, c.dsack_off);
		KTEST_CASE_EQ(t, c.name, tp->duplicate_sack[0].end_seq - base, c.dsack_end);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(tn.net(), VARNO_MIB_TCPDSACKOLDSENT) - sent0, 1L);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		char want[96];

		/* The format is the table's, each taking three values. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		snprintf(want, sizeof(want), c.fmt, base + c.msg[0], base + c.msg[1], base + c.msg[2]);
#pragma GCC diagnostic pop
		KTEST_CASE_EQ(t, c.name, strstr(text, want) != nullptr, true);
		KTEST_CASE_EQ(t, c.name, !c.plain || strstr(text, c.plain), true);

		bool intact;
		const u32 got = read_pattern_back(lc.client_sock(), highest, &intact);

		KTEST_CASE_EQ(t, c.name, got, highest);
		KTEST_CASE_EQ(t, c.name, intact, true);
	}
}

/*
 * Data that is not the next in order, held out of order or partly old,
 * puts the receiver in quick-ACK mode: an interactive (delayed-ACK) mode
 * set before ends, so that the next segments are acknowledged at once
 * while the sender repairs.
 */
void disordered_data_enters_quick_ack_mode(struct ktest *t)
{
	struct Seg {
		u32 off, len;
	};
	static const struct {
		const char *name;
		Seg before, probe, after; /* from the base; a length of 0: none */
		u32 highest;
	} cases[] = {
		{ "held out of order", { 0, 0 }, { 100, 50 }, { 0, 100 }, 150 },
		{ "partly old", { 0, 50 }, { 25, 50 }, { 0, 0 }, 75 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		lock_sock(sk);
		const u32 base = tp->rcv_nxt;
		release_sock(sk);
		auto send = [&](const Seg &s) {
			if (!s.len)
				return true;
			struct sk_buff *skb =
				patterned_segment(sk, lc.port(), lc.cport(), base + s.off, base, s.len, false);

			if (skb)
				deliver(skb);
			return skb != nullptr;
		};
		bool ok = send(c.before);

		lock_sock(sk);
		inet_csk(sk)->icsk_ack.pingpong = 1;
		inet_csk(sk)->icsk_ack.quick = 0;
		release_sock(sk);
		ok &= send(c.probe);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_ack.pingpong, 0);
		release_sock(sk);
		ok &= send(c.after);
		KTEST_CASE_EQ(t, c.name, ok, true);
		bool intact;

		KTEST_CASE_EQ(t, c.name, read_pattern_back(lc.client_sock(), c.highest, &intact), c.highest);
		KTEST_CASE_EQ(t, c.name, intact, true);
	}
}

/*
 * TCP_INFO's segment counts take every segment as it reaches the
 * connection: data held out of order counts as data, a pure ACK only as a
 * segment, a segment merged by receive offload as the segments it carries,
 * and one queued behind the socket's owner once, when it arrives.
 */
void segments_counted_as_they_arrive(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 off, len;	 /* from rcv_nxt */
		u16 gso_segs;
		bool owned;	 /* delivered while a user holds the socket */
		u32 segs, data;
	} cases[] = {
		{ "data in order", 0, 100, 0, false, 1, 1 },
		{ "data out of order", 300, 100, 0, false, 1, 1 },
		{ "a pure ACK", 0, 0, 0, false, 1, 0 },
		{ "a merged segment of three", 0, 300, 3, false, 3, 3 },
		{ "data behind the owner", 0, 100, 0, true, 1, 1 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		struct tcp_info before = {}, after = {};
		int len = sizeof(before);

		KTEST_ASSERT(t, kernel_getsockopt(lc.client_sock(), SOL_TCP, TCP_INFO, reinterpret_cast<char *>(&before),
						  &len) == 0);
		lock_sock(sk);
		const u32 base = tp->rcv_nxt;
		if (!c.owned)
			release_sock(sk);
		struct sk_buff *skb = patterned_segment(sk, lc.port(), lc.cport(), base + c.off, base, c.len, false);

		KTEST_ASSERT(t, skb);
		if (c.gso_segs)
			skb_shinfo(skb)->gso_segs = c.gso_segs;
		deliver(skb);
		if (c.owned)
			release_sock(sk);
		len = sizeof(after);
		KTEST_ASSERT(t, kernel_getsockopt(lc.client_sock(), SOL_TCP, TCP_INFO, reinterpret_cast<char *>(&after),
						  &len) == 0);
		KTEST_CASE_EQ(t, c.name, after.tcpi_segs_in - before.tcpi_segs_in, c.segs);
		KTEST_CASE_EQ(t, c.name, after.tcpi_data_segs_in - before.tcpi_data_segs_in, c.data);
		/* Out-of-order data waits for its hole: fill it, then read it all back. */
		if (c.off) {
			skb = patterned_segment(sk, lc.port(), lc.cport(), base, base, c.off, false);
			KTEST_ASSERT(t, skb);
			deliver(skb);
		}
		bool intact;

		KTEST_CASE_EQ(t, c.name, read_pattern_back(lc.client_sock(), c.off + c.len, &intact), c.off + c.len);
		KTEST_CASE_EQ(t, c.name, intact, true);
	}
}

/*
 * An ACK older than snd_una (but within the window ever offered) changes
 * nothing, one beyond snd_nxt is refused; a socket being debugged logs
 * both with the send sequence it holds.
 */
void acks_outside_the_send_sequence_logged_when_debugging(struct ktest *t)
{
	static const struct {
		const char *name;
		s32 from_una;	/* the ACK number, from snd_una */
		const char *fmt;
	} cases[] = {
		{ "an old ACK", -1, "Ack %u before %u:%u\n" },
		{ "an ACK of data never sent", 1000, "Ack %u after %u:%u\n" },
	};
	static char text[4096], dict[256];
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	int one = 1;

	KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_SOCKET, SO_DEBUG, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	for (const auto &c : cases) {
		lock_sock(sk);
		const u32 una = tp->snd_una, nxt = tp->snd_nxt, ack = una + (u32)c.from_una;
		struct sk_buff *skb = crafted_segment(sock_net(sk), lc.port(), lc.cport(), tp->rcv_nxt, ack, TCPHDR_ACK,
						      (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale), true, tcp_time_stamp(),
						      tcp_time_stamp(), 0);
		release_sock(sk);
		const u64 seq = ktest_log::seq_now();

		KTEST_ASSERT(t, skb);
		deliver(skb);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->snd_una, una);
		release_sock(sk);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		char want[64];

		/* The format is the table's, each taking three values. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		snprintf(want, sizeof(want), c.fmt, ack, una, nxt);
#pragma GCC diagnostic pop
		KTEST_CASE_EQ(t, c.name, strstr(text, want) != nullptr, true);
	}
}

/* A connection from 10.8.0.1 to 10.8.0.2:5001 over the pair; false when it could not be made. */
bool lossy_connect(KSock &l, KSock &cl, struct socket **srv)
{
	if (!l.get() || !cl.get() || l.bind(A(10, 8, 0, 2), 5001) || kernel_listen(l.get(), 4))
		return false;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(10, 8, 0, 2);
	sin.sin_port = __builtin_bswap16(5001);
	return kernel_connect(cl.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0 &&
	       kernel_accept(l.get(), srv, 0) == 0;
}

/* lossy_connect, then one segment of len (at most 100) zero bytes sent into the link. */
bool lossy_connect_and_send(KSock &l, KSock &cl, struct socket **srv, size_t len)
{
	static char zeros[100];
	struct kvec v = { .iov_base = zeros, .iov_len = len };
	struct msghdr m = {};

	m.msg_flags = MSG_DONTWAIT;
	return len <= sizeof(zeros) && lossy_connect(l, cl, srv) && kernel_sendmsg(cl.get(), &m, &v, 1, len) == (int)len;
}

/*
 * 256 KiB across a link that loses one data segment in 29: it arrives
 * intact, and the losses are repaired by fast recovery, SACK-based with
 * SACK and NewReno-style without, with the retransmissions counted.
 */
void transfer_over_a_lossy_link(struct ktest *t)
{
	static const struct {
		const char *name;
		int sack;
		int recovery_mib;
	} cases[] = {
		{ "with SACK", 1, VARNO_MIB_TCPSACKRECOVERY },
		{ "without SACK", 0, VARNO_MIB_TCPRENORECOVERY },
	};
	constexpr u32 TOTAL = 256 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, c.sack, 1);
		LossyPair lp(29);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(cl.get()->sk)->rx_opt.sack_ok & TCP_SACK_SEEN), !!c.sack);
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);
		long recov0 = NET_READ_STATS(na, c.recovery_mib);
		bool intact = true;
		u32 got = pump(cl.get(), srv, TOTAL, out, in, &intact);

		KTEST_CASE_EQ(t, c.name, got, TOTAL);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).dropped) > 0, true);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0 >= atomic_read(&lp.watch(0).dropped),
			      true);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, c.recovery_mib) - recov0 > 0, true);
		const struct tcp_sock *tp = tcp_sk(cl.get()->sk);

		lock_sock(cl.get()->sk);
		KTEST_CASE_EQ(t, c.name, tp->sacked_out + tp->lost_out <= tp->packets_out, true);
		release_sock(cl.get()->sk);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * A long transfer over a link losing one data frame in 20 (5 %): 64 MiB
 * arrive whole, each byte compared with what was sent, and the losses show
 * in the retransmission counters of the sender's /proc/net/snmp and
 * /proc/net/netstat, read before and after. It runs for about a minute, so
 * only the soak declares it.
 */
/*
 * A counter of /proc/net/<file> as a task of net reads it: the value under
 * label in the group's pair of lines ("TcpExt: ... label ..." and the line
 * of values after it), -1 when it is not there.
 */
long long net_proc_counter(struct net *net, const char *file, const char *group, const char *label, char *buf,
			   size_t size)
{
	size_t glen = strlen(group), llen = strlen(label);
	const char *p = net_proc(net, file, buf, size);

	while (*p) {
		const char *names = p, *nl = strchr(p, '\n');

		if (!nl)
			return -1;
		p = nl + 1;
		if (strncmp(names, group, glen) || names[glen] != ':')
			continue;
		const char *values = p, *vnl = strchr(p, '\n');

		if (!vnl || strncmp(values, group, glen) || values[glen] != ':')
			return -1;
		/* The label's column among the names, then that column's value. */
		int col = 0;
		const char *n = names + glen + 1;

		for (;;) {
			while (*n == ' ')
				n++;
			if (n >= nl)
				return -1;
			const char *e = n;

			while (e < nl && *e != ' ')
				e++;
			if ((size_t)(e - n) == llen && !strncmp(n, label, llen))
				break;
			col++;
			n = e;
		}
		const char *v = values + glen + 1;

		for (int i = 0; i <= col; i++) {
			while (*v == ' ')
				v++;
			if (v >= vnl)
				return -1;
			if (i < col)
				while (v < vnl && *v != ' ')
					v++;
		}
		long long val = 0;
		bool neg = *v == '-';

		if (neg)
			v++;
		while (*v >= '0' && *v <= '9')
			val = val * 10 + (*v++ - '0');
		return neg ? -val : val;
	}
	return -1;
}

/*
 * The counters of the recovery paths, as the sender's /proc/net/netstat
 * shows them, read before and after the long transfer: each one that moved
 * is printed, and the retransmissions must be those of the paths counted.
 */
enum RecoveryMib : u8 {
	RM_FAST, RM_SLOWSTART, RM_FORWARD, RM_SACKRECOVERY, RM_RENORECOVERY, RM_LOSSPROBES, RM_PROBERECOVERY,
	RM_TIMEOUTS, RM_LOSTRETRANS, RM_RETRANSFAIL, RM_SPURIOUSRTOS, RM_LOSSUNDO, RM_FULLUNDO, RM_PARTIALUNDO,
	RM_DSACKUNDO, RM_DSACKRECV, RM_SACKREORDER, RM_FACKREORDER, RM_TSREORDER, RM_SACKRENEGING,
	RM_SACKDISCARD, RM_HOSTQUEUES, RM_SACKSHIFTED, RM_SACKMERGED, RM_SACKFALLBACK, RM_SACKFAILURES,
	RM_LOSSFAILURES, RM_SACKRECOVERYFAIL, RM_COUNT
};

constexpr const char *recovery_mib_names[RM_COUNT] = {
	"TCPFastRetrans", "TCPSlowStartRetrans", "TCPForwardRetrans", "TCPSackRecovery", "TCPRenoRecovery",
	"TCPLossProbes", "TCPLossProbeRecovery", "TCPTimeouts", "TCPLostRetransmit", "TCPRetransFail",
	"TCPSpuriousRTOs", "TCPLossUndo", "TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPDSACKRecv",
	"TCPSACKReorder", "TCPFACKReorder", "TCPTSReorder", "TCPSACKReneging", "TCPSACKDiscard",
	"TCPSpuriousRtxHostQueues", "TCPSackShifted", "TCPSackMerged", "TCPSackShiftFallback",
	"TCPSackFailures", "TCPLossFailures", "TCPSackRecoveryFail",
};

/* Every counter of the table, -1 for one /proc/net/netstat does not show. */
void read_recovery_mibs(struct net *net, long long *v, char *buf, size_t size)
{
	for (int i = 0; i < RM_COUNT; i++)
		v[i] = net_proc_counter(net, "netstat", "TcpExt", recovery_mib_names[i], buf, size);
}

void long_transfer_over_a_lossy_link(struct ktest *t)
{
	constexpr u32 TOTAL = 64u << 20;
	constexpr size_t PROC = 16384;
	char *text = static_cast<char *>(kmalloc(PROC, GFP_KERNEL));
	char *out = static_cast<char *>(kmalloc(65536, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in && text);
	{
		TcpSettings set(1, 1, 1);
		LossyPair lp(20);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		/* The counters as the namespace's /proc/net shows them to its programs. */
		long long retrans0 = net_proc_counter(na, "snmp", "Tcp", "RetransSegs", text, PROC);
		long long m0[RM_COUNT], m1[RM_COUNT], d[RM_COUNT];
		bool intact = true;

		read_recovery_mibs(na, m0, text, PROC);
		KTEST_EXPECT_EQ(t, retrans0 >= 0, true);
		for (int i = 0; i < RM_COUNT; i++)
			KTEST_CASE_EQ(t, recovery_mib_names[i], m0[i] >= 0, true);
		u32 got = pump(cl.get(), srv, TOTAL, out, in, &intact, false, false, 65536);
		u32 data = (u32)atomic_read(&lp.watch(0).data_frames);
		u32 dropped = (u32)atomic_read(&lp.watch(0).dropped);
		long long retrans = net_proc_counter(na, "snmp", "Tcp", "RetransSegs", text, PROC) - retrans0;

		read_recovery_mibs(na, m1, text, PROC);
		for (int i = 0; i < RM_COUNT; i++) {
			d[i] = m1[i] - m0[i];
			if (d[i])
				pr_info("ktest: lossy transfer: %s +%lld\n", recovery_mib_names[i], d[i]);
		}
		pr_info("ktest: lossy transfer: %u data frames, %u dropped, RetransSegs +%lld\n", data, dropped, retrans);
		KTEST_EXPECT_EQ(t, got, TOTAL);
		KTEST_EXPECT_EQ(t, intact, true);
		/* One frame in 20 of those that carried data. */
		KTEST_EXPECT_EQ(t, dropped > 0 && dropped >= data / 21 && dropped <= data / 19 + 1, true);
		KTEST_EXPECT_EQ(t, retrans >= dropped, true);
		KTEST_EXPECT_EQ(t, d[RM_FAST] > 0, true);
		/* The peer SACKs: recovery is SACK-based, never counted as the duplicate-ACK kind. */
		KTEST_EXPECT_EQ(t, d[RM_SACKRECOVERY] > 0, true);
		KTEST_EXPECT_EQ(t, d[RM_RENORECOVERY], 0);
		/*
		 * Each retransmission is counted by the path that sent it: the
		 * lost-segment walk (fast, after a time-out, forward), else a
		 * tail loss probe that sent an old segment again, else the
		 * retransmission timer resending the head.
		 */
		long long walked = d[RM_FAST] + d[RM_SLOWSTART] + d[RM_FORWARD];
		const bool timed_out = rto_episodes(na) > 0;

		KTEST_EXPECT_EQ(t, retrans >= walked, true);
		KTEST_EXPECT_EQ(t, timed_out || retrans <= walked + d[RM_LOSSPROBES], true);
		/* Retransmissions in the Loss state follow a time-out. */
		KTEST_EXPECT_EQ(t, !d[RM_SLOWSTART] || timed_out, true);
		KTEST_EXPECT_EQ(t, d[RM_PROBERECOVERY] <= d[RM_LOSSPROBES], true);
		/* A lossy but honest receiver: nothing it SACKed is dropped, no block is out of range. */
		KTEST_EXPECT_EQ(t, d[RM_SACKRENEGING], 0);
		KTEST_EXPECT_EQ(t, d[RM_SACKDISCARD], 0);
		KTEST_EXPECT_EQ(t, d[RM_RETRANSFAIL], 0);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
	kfree(text);
}

/*
 * A device queue that does not drain by itself: while keep is set, data
 * segments the device is given stay with it, unfreed, until the test lets
 * them go on to the peer.
 */
struct BelowWatch {
	bool keep;
	atomic_t kept;
	atomic_t most; /* the most data segments ever below the sender at once */
	atomic_t released;
	struct sk_buff *frames[32];
	struct net_device *peer;

	bool take(struct sk_buff *skb)
	{
		if (!keep || skb->len < ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr) ||
		    skb->data[ETH_HLEN + 9] != IPPROTO_TCP)
			return false;
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data + ETH_HLEN + iph->ihl * 4);

		if (__builtin_bswap16(iph->tot_len) == iph->ihl * 4 + th->doff * 4)
			return false;
		int i = atomic_inc_return(&kept) - 1;

		if (i >= (int)ARRAY_SIZE(frames)) {
			atomic_dec(&kept);
			return false;
		}
		frames[i] = skb;
		int below = i + 1 - atomic_read(&released);

		if (below > atomic_read(&most))
			atomic_set(&most, below);
		return true;
	}
	bool sent(struct sk_buff *) { return true; }

	/* Frame i leaves the queue for the peer: its transmit charge is released here. */
	void release(int i)
	{
		struct sk_buff *skb = frames[i];

		atomic_inc(&released);
		skb_orphan(skb);
		skb_dst_drop(skb);
		skb->protocol = eth_type_trans(skb, peer);
		local_bh_disable();
		netif_rx(skb);
		local_bh_enable();
	}
};

/*
 * Send buffers over the hard memory limit, for a socket whose send buffer
 * the user fixed: refused, unless the writer has nothing queued, whose
 * first buffer is charged by force so that it can always make progress.
 * The limits, the buffer size and the pressure state are put back.
 */
void first_send_buffer_charged_by_force(struct ktest *t)
{
	static const struct {
		const char *name;
		bool force;
		bool got;
	} cases[] = {
		{ "refused over the hard limit", false, false },
		{ "a first buffer charged by force", true, true },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	long saved[3];
	const int pressure = tcp_memory_pressure;

	for (const auto &c : cases) {
		lock_sock(sk);
		/* More than the socket's reserve (below a page once reclaimed), well within its send buffer. */
		sk_mem_reclaim(sk);
		const int size = sk->sk_forward_alloc + 2 * (int)PAGE_SIZE;
		const int sndbuf = sk->sk_sndbuf;
		const u8 locks = sk->sk_userlocks;

		/* A send buffer the user fixed (SO_SNDBUF): the memory core does not shrink it to let one buffer by. */
		sk->sk_sndbuf = 1 << 20;
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		memcpy(saved, sysctl_tcp_mem, sizeof(saved));
		for (long &limit : sysctl_tcp_mem)
			limit = 0;
		const long pressures0 = NET_READ_STATS(tn.net(), VARNO_MIB_TCPMEMORYPRESSURES);
		struct sk_buff *skb = sk_stream_alloc_skb(sk, size, GFP_KERNEL, c.force);
		const int forward = sk->sk_forward_alloc;
		/* A charge refused over every limit begins pressure, counted once ("TCPMemoryPressures"). */
		if (!c.force)
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(tn.net(), VARNO_MIB_TCPMEMORYPRESSURES) - pressures0,
				      pressure ? 0L : 1L);

		memcpy(sysctl_tcp_mem, saved, sizeof(saved));
		sk->sk_sndbuf = sndbuf;
		sk->sk_userlocks = locks;
		KTEST_CASE_EQ(t, c.name, skb != nullptr, c.got);
		if (skb) {
			KTEST_CASE_EQ(t, c.name, forward >= (int)skb->truesize, true);
			__kfree_skb(skb);
		}
		sk_mem_reclaim(sk);
		if (!pressure)
			WRITE_ONCE(tcp_memory_pressure, 0);
		release_sock(sk);
	}
	/* The connection still carries data. */
	char buf[8];

	KTEST_EXPECT_EQ(t, send_text(lc.client_sock(), "after", 5), 5);
	KTEST_EXPECT_EQ(t, recv_some(lc.server_sock(), buf, sizeof(buf)), 5);
}

/*
 * A new send buffer offers appends exactly the room asked for, rounded up
 * to a multiple of 4: what the allocator gave beyond it stays reserved, so
 * a collapse or a write into the linear area stops there.
 */
void send_buffer_room_is_what_was_asked(struct ktest *t)
{
	static const struct {
		int size, room;
	} cases[] = {
		{ 0, 0 }, { 1, 4 }, { 3, 4 }, { 4, 4 }, { 5, 8 }, { 100, 100 }, { 537, 540 }, { 1424, 1424 }, { 2001, 2004 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();

	lock_sock(sk);
	for (const auto &c : cases) {
		struct sk_buff *skb = sk_stream_alloc_skb(sk, c.size, GFP_KERNEL, true);

		KTEST_EXPECT(t, skb != nullptr);
		if (!skb)
			continue;
		KTEST_EXPECT_EQ(t, skb_availroom(skb), c.room);
		KTEST_EXPECT_EQ(t, skb_headroom(skb), (unsigned int)MAX_TCP_HEADER);
		KTEST_EXPECT_EQ(t, skb->len, 0U);
		__kfree_skb(skb);
	}
	sk_mem_reclaim(sk);
	release_sock(sk);
}

/* The segments of one connection as the local-output hook sees them: with a borrowed route or a counted one. */
struct {
	atomic_t borrowed, counted;
} route_rec;

unsigned int note_segment_route(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const u8 proto = state->pf == NFPROTO_IPV6 ? ipv6_hdr(skb)->nexthdr : ip_hdr(skb)->protocol;

	if (proto == IPPROTO_TCP && skb_dst(skb))
		atomic_inc(skb_dst_is_noref(skb) ? &route_rec.borrowed : &route_rec.counted);
	return NF_ACCEPT;
}

/*
 * A connection of kernel sockets over ::1, or to the address to of net
 * from a client in the namespace from.
 */
class [[nodiscard]] Loop6Conn {
public:
	explicit Loop6Conn(struct net *net, const struct in6_addr *to = nullptr, struct net *from = nullptr)
	{
		struct sockaddr_in6 sin6 = {};

		if (sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l_) ||
		    sock_create_kern(from ? from : net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &c_))
			return;
		sin6.sin6_family = AF_INET6;
		if (to)
			sin6.sin6_addr = *to;
		else
			sin6.sin6_addr.s6_addr[15] = 1;
		if (kernel_bind(l_, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) || kernel_listen(l_, 8))
			return;
		sin6.sin6_port = __builtin_bswap16(inet_sk(l_->sk)->inet_num);
		if (kernel_connect(c_, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6), 0) ||
		    kernel_accept(l_, &a_, 0))
			a_ = nullptr;
	}
	~Loop6Conn()
	{
		struct socket *const all[] = { a_, c_, l_ };

		for (struct socket *s : all)
			if (s)
				sock_release(s);
	}
	Loop6Conn(const Loop6Conn &) = delete;
	Loop6Conn &operator=(const Loop6Conn &) = delete;
	bool ok() const { return a_ != nullptr; }
	struct socket *client_sock() const { return c_; }
	struct socket *server_sock() const { return a_; }

private:
	struct socket *l_ = nullptr, *c_ = nullptr, *a_ = nullptr;
};

/*
 * A smaller path MTU for an IPv6 connection with a segment in flight (the
 * loopback device's MTU lowered under it): the segment, too large now, is taken as lost and sent again at once in
 * pieces of the new size, without waiting for the retransmission timer;
 * the bytes arrive intact.
 */
void ipv6_path_mtu_reduction_resends_in_flight(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	Loop6Conn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client_sock()->sk, *peer = lc.server_sock()->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	static char out[8000], in[8000];

	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = (char)(i * 13 + 5);
	/* The receiver held: the segment stays unacknowledged. */
	lock_sock(peer);
	struct msghdr mh = {};
	struct kvec v = { out, sizeof(out) };

	mh.msg_flags = MSG_DONTWAIT;
	KTEST_EXPECT_EQ(t, kernel_sendmsg(lc.client_sock(), &mh, &v, 1, sizeof(out)), (int)sizeof(out));
	lock_sock(sk);
	const u32 retrans0 = tp->total_retrans;

	KTEST_EXPECT(t, tp->packets_out > 0 && tp->mss_cache > sizeof(out));
	/* Routes to this host take no path MTU: the device's own is what shrinks. */
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(tn.net()->loopback_dev, 1500) == 0);
	}
	tp->mtu_info = 1500;
	tcp_v6_mtu_reduced(sk);
	KTEST_EXPECT(t, tp->mss_cache < 1500);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, TCP_CA_Loss);
	KTEST_EXPECT(t, tp->total_retrans > retrans0);
	release_sock(sk);
	release_sock(peer);
	KTEST_EXPECT_EQ(t, recv_full(lc.server_sock(), in, sizeof(in)), sizeof(in));
	KTEST_EXPECT_EQ(t, memcmp(in, out, sizeof(in)), 0);
}

/*
 * Over a loopback device of 1500 bytes a connection over ::1 hands its
 * segmentation-offload packets (several segments each, well above the MTU)
 * to the device whole, as over 127.0.0.1: 24 KiB sent at once arrive in
 * full and in order, and no fragmentation failure is counted.
 */
void ipv6_offload_packets_above_the_mtu_sent(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, 1500) == 0);
	}
	Loop6Conn lc(net);

	KTEST_ASSERT(t, lc.ok());
	/* A reader that waits no longer than 3 s: a refused packet only trickles in after time-outs. */
	struct timeval tv = { .tv_sec = 3, .tv_usec = 0 };

	KTEST_ASSERT(t, kernel_setsockopt(lc.server_sock(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv),
					  sizeof(tv)) == 0);
	const long fails = IP6_READ_STATS(net, IPSTATS_MIB_FRAGFAILS);
	static char out[24576], in[24576];

	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = (char)(i * 13 + i / 251);
	KTEST_EXPECT_EQ(t, send_text(lc.client_sock(), out, sizeof(out)), (int)sizeof(out));
	KTEST_EXPECT(t, tcp_sk(lc.client_sock()->sk)->mss_cache < 1500U);
	size_t got = 0;

	while (got < sizeof(in)) {
		const int n = recv_some(lc.server_sock(), in + got, sizeof(in) - got);

		if (n <= 0)
			break;
		got += (size_t)n;
	}
	KTEST_EXPECT_EQ(t, got, sizeof(in));
	KTEST_EXPECT(t, memcmp(in, out, got) == 0);
	KTEST_EXPECT_EQ(t, IP6_READ_STATS(net, IPSTATS_MIB_FRAGFAILS), fails);
}

/*
 * An IPv6 connection with a minimum hop limit (IPV6_MINHOPCOUNT) drops
 * every segment that arrives with a hop limit below it, counted as
 * TCPMinTTLDrop and in the socket's drops as its diagnostics report them;
 * at the minimum, or without one, the data is taken.
 */
void ipv6_segments_below_the_minimum_hop_count_dropped(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	Loop6Conn lc(net);

	KTEST_ASSERT(t, lc.ok());
	static const struct {
		const char *name;
		int min_hops;
		int hops;
		long drops;
	} cases[] = {
		{ "no minimum: hop limit 1 taken", 0, 1, 0 },
		{ "hop limit at the minimum: taken", 64, 64, 0 },
		{ "hop limit one below the minimum: dropped", 65, 64, 1 },
		{ "minimum 255, hop limit 254: dropped", 255, 254, 1 },
	};
	struct sock *srv = lc.server_sock()->sk;

	for (const auto &c : cases) {
		int v = c.min_hops, h = c.hops, none = 0;
		char buf[16] = {};

		KTEST_ASSERT(t, kernel_setsockopt(lc.server_sock(), SOL_IPV6, IP6_OPT_MINHOPCOUNT,
						  reinterpret_cast<char *>(&v), sizeof(v)) == 0);
		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_IPV6, IP6_OPT_UNICAST_HOPS,
						  reinterpret_cast<char *>(&h), sizeof(h)) == 0);
		const long drops0 = NET_READ_STATS(net, VARNO_MIB_TCPMINTTLDROP);
		const long sk_drops0 = diag_drops(srv);

		KTEST_CASE_EQ(t, c.name, send_text(lc.client_sock(), "0123456789", 10), 10);
		int got = -EAGAIN;
		/* Loopback delivers at once; a dropped segment comes again only after the retransmission timeout. */
		for (int n = 0; n < 50 && got == -EAGAIN && NET_READ_STATS(net, VARNO_MIB_TCPMINTTLDROP) == drops0; n++) {
			struct kvec rv = { .iov_base = buf, .iov_len = sizeof(buf) };
			struct msghdr m = {};

			got = kernel_recvmsg(lc.server_sock(), &m, &rv, 1, sizeof(buf), MSG_DONTWAIT);
			if (got == -EAGAIN)
				msleep(2);
		}
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPMINTTLDROP) - drops0, c.drops);
		KTEST_CASE_EQ(t, c.name, diag_drops(srv) - sk_drops0, c.drops);
		if (c.drops) {
			KTEST_CASE_EQ(t, c.name, got, -EAGAIN);
			if (got != -EAGAIN)
				continue;
			/* Without the minimum the retransmission gets through. */
			KTEST_ASSERT(t, kernel_setsockopt(lc.server_sock(), SOL_IPV6, IP6_OPT_MINHOPCOUNT,
							  reinterpret_cast<char *>(&none), sizeof(none)) == 0);
			got = recv_some(lc.server_sock(), buf, sizeof(buf));
		}
		KTEST_CASE_EQ(t, c.name, got, 10);
	}
}

/*
 * Acknowledged data confirms the sender's next hop: the ACK marks the
 * connection's route, and the route's next packet renews the neighbour
 * entry's confirmation time, for IPv4 and IPv6 alike. Until the data is
 * acknowledged, the entry keeps the old time.
 */
void acknowledged_data_confirms_the_neighbour(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc4(net);
	Loop6Conn lc6(net);
	static const struct in6_addr loop6 = { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
	const struct {
		const char *name;
		bool ok;
		struct socket *client, *server;
		bool v6;
	} cases[] = {
		{ "IPv4", lc4.ok(), lc4.client_sock(), lc4.server_sock(), false },
		{ "IPv6", lc6.ok(), lc6.client_sock(), lc6.server_sock(), true },
	};

	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, c.ok, true);
		if (!c.ok)
			continue;
		struct sock *sk = c.client->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		char buf[16];

		/* Let the handshake's last segments go first. */
		msleep(20);
		rcu_read_lock();
		struct neighbour *n = c.v6 ? __ipv6_neigh_lookup_noref(net->loopback_dev, &loop6)
					   : __ipv4_neigh_lookup_noref(net->loopback_dev, 0);
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.name, n != nullptr, true);
		if (!n)
			continue;
		const unsigned long old = jiffies - 100 * HZ;

		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, sk->sk_dst_cache != nullptr, true);
		if (sk->sk_dst_cache)
			WRITE_ONCE(sk->sk_dst_cache->pending_confirm, 0);
		WRITE_ONCE(n->confirmed, old);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, send_text(c.client, "first", 5), 5);
		KTEST_CASE_EQ(t, c.name, recv_some(c.server, buf, sizeof(buf)), 5);
		/* The first send found no mark: the entry keeps its old time. */
		KTEST_CASE_EQ(t, c.name, READ_ONCE(n->confirmed), old);
		for (int i = 0; i < 200 && READ_ONCE(tp->snd_una) != READ_ONCE(tp->snd_nxt); i++)
			msleep(5);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(tp->snd_una), READ_ONCE(tp->snd_nxt));
		const unsigned long before = jiffies;

		KTEST_CASE_EQ(t, c.name, send_text(c.client, "second", 6), 6);
		KTEST_CASE_EQ(t, c.name, recv_some(c.server, buf, sizeof(buf)), 6);
		KTEST_CASE_EQ(t, c.name, time_after_eq(READ_ONCE(n->confirmed), before), true);
	}
}

/* Data both ways over a connection of pf, as segments_borrow_the_socket_route checks it. */
void expect_borrowed_routes(struct ktest *t, const char *name, struct net *net, u8 pf, struct socket *client,
			    struct socket *server)
{
	struct dst_entry *routes[2] = { client->sk->sk_dst_cache, server->sk->sk_dst_cache };

	KTEST_CASE_EQ(t, name, routes[0] && routes[1], true);
	if (!routes[0] || !routes[1])
		return;
	/* Let the handshake's last segments go first. */
	msleep(20);
	const int refs[2] = { atomic_read(&routes[0]->__refcnt), atomic_read(&routes[1]->__refcnt) };
	struct nf_hook_ops hook = {};

	atomic_set(&route_rec.borrowed, 0);
	atomic_set(&route_rec.counted, 0);
	hook.hook = note_segment_route;
	hook.pf = pf;
	hook.hooknum = NF_INET_LOCAL_OUT;
	if (nf_register_net_hook(net, &hook)) {
		ktest_fail(t, __FILE__, __LINE__, "%s: the output hook is not registered", name);
		return;
	}

	static const struct {
		const char *text;
		bool from_client;
	} cases[] = {
		{ "there", true },
		{ "and back again", false },
	};
	for (const auto &c : cases) {
		char buf[32] = {};
		const size_t len = strlen(c.text);
		struct socket *from = c.from_client ? client : server;
		struct socket *to = c.from_client ? server : client;

		KTEST_CASE_EQ(t, name, send_text(from, c.text, len), (int)len);
		KTEST_CASE_EQ(t, name, recv_some(to, buf, sizeof(buf)), (int)len);
		KTEST_CASE_EQ(t, name, memcmp(buf, c.text, len), 0);
	}
	nf_unregister_net_hook(net, &hook);
	KTEST_CASE_EQ(t, name, atomic_read(&route_rec.borrowed) >= 2, true);
	KTEST_CASE_EQ(t, name, atomic_read(&route_rec.counted), 0);
	KTEST_CASE_EQ(t, name, client->sk->sk_dst_cache == routes[0] && server->sk->sk_dst_cache == routes[1], true);
	for (int i = 0; i < 2; i++) {
		for (int n = 0; n < 100 && atomic_read(&routes[i]->__refcnt) != refs[i]; n++)
			msleep(10);
		KTEST_CASE_EQ(t, name, atomic_read(&routes[i]->__refcnt), refs[i]);
	}
}

/*
 * Segments of a connected socket go out on its cached route without a
 * reference of their own; over loopback the data still arrives both ways,
 * and once the segments are gone each socket's route has the count it had.
 */
void segments_borrow_the_socket_route(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	{
		LoopConn lc(tn.net());

		KTEST_CASE_EQ(t, "IPv4", lc.ok(), true);
		if (lc.ok())
			expect_borrowed_routes(t, "IPv4", tn.net(), NFPROTO_IPV4, lc.client_sock(), lc.server_sock());
	}
	Loop6Conn lc6(tn.net());

	KTEST_CASE_EQ(t, "IPv6", lc6.ok(), true);
	if (lc6.ok())
		expect_borrowed_routes(t, "IPv6", tn.net(), NFPROTO_IPV6, lc6.client_sock(), lc6.server_sock());
}

/* Read from srv into in (16 KiB) until total bytes of loss_pattern (from offset from) arrived or 10 s without progress. */
u32 drain(struct socket *srv, u32 total, u32 from, char *in, bool *intact)
{
	u32 got = 0;

	*intact = true;
	for (int idle = 0; got < total && idle < 10000;) {
		struct kvec v = { .iov_base = in, .iov_len = 16384 };
		struct msghdr m = {};
		int r = kernel_recvmsg(srv, &m, &v, 1, 16384, MSG_DONTWAIT);

		if (r > 0) {
			for (int i = 0; i < r; i++)
				*intact &= (u8)in[i] == loss_pattern(from + got + (u32)i);
			got += (u32)r;
			idle = 0;
		} else {
			idle++;
			msleep(1);
		}
	}
	return got;
}

/*
 * TCP small queues: with tcp_limit_output_bytes below two segments' true
 * size, a sender keeps one data segment below it in the device layer; it
 * goes on only as the device frees what it holds (the freeing restarts it
 * through the small-queue tasklet), and everything arrives intact.
 */
void a_sender_waits_for_its_buffers_below(struct ktest *t)
{
	constexpr u32 TOTAL = 8 * 1448;
	const int saved = sysctl_tcp_limit_output_bytes;
	LinkPair<BelowWatch> lp("tsq0", "tsq1", 0x71, A(10, 11, 0, 1), A(10, 11, 0, 2), 24,
				[](struct net_device *dev, void *) { dev->priv_flags |= IFF_NO_QUEUE; });

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, connected_pair(l, cl, A(10, 11, 0, 2), 5002, &srv));

	/* Room for drain's reads as well. */
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	for (u32 i = 0; i < TOTAL; i++)
		buf[i] = (char)loss_pattern(i);
	BelowWatch &w = lp.watch(0);
	w.peer = lp.dev[1];
	w.keep = true;
	sysctl_tcp_limit_output_bytes = 4000;

	struct kvec v = { .iov_base = buf, .iov_len = TOTAL };
	struct msghdr m = {};
	m.msg_flags = MSG_DONTWAIT;
	KTEST_EXPECT_EQ(t, kernel_sendmsg(cl.get(), &m, &v, 1, TOTAL), (int)TOTAL);
	KTEST_EXPECT_EQ(t, atomic_read(&w.kept), 1);
	KTEST_EXPECT(t, test_bit(TSQ_THROTTLED, &tcp_sk(cl.get()->sk)->tsq_flags));

	/* Each frame let go brings the next one, from the tasklet, without any write or timer. */
	int released = 0;
	for (int waited = 0; released < atomic_read(&w.kept) && waited < 2000;) {
		w.release(released++);
		while (atomic_read(&w.kept) == released && released < 8 && waited < 2000) {
			msleep(1);
			waited++;
		}
	}
	sysctl_tcp_limit_output_bytes = saved;
	KTEST_EXPECT_EQ(t, atomic_read(&w.kept), 8);
	KTEST_EXPECT_EQ(t, released, 8);
	KTEST_EXPECT_EQ(t, atomic_read(&w.most), 1);
	w.keep = false;

	bool intact = false;

	KTEST_EXPECT_EQ(t, drain(srv, TOTAL, 0, buf, &intact), TOTAL);
	KTEST_EXPECT(t, intact);
	kfree(buf);
	for (int i = released; i < atomic_read(&w.kept) && i < (int)ARRAY_SIZE(w.frames); i++)
		kfree_skb(w.frames[i]);
	sock_release(srv);
}

/* Gives sock an MD5 key for its peer 127.0.0.1, or ::1 (both ends of a loopback connection). */
int set_loopback_md5_key(struct socket *sock, const char *key, int family = AF_INET)
{
	struct tcp_md5sig m = {};
	struct sockaddr_in sin = {};
	struct sockaddr_in6 sin6 = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr.s6_addr[15] = 1;
	if (family == AF_INET6)
		memcpy(m.tcpm_addr, &sin6, sizeof(sin6));
	else
		memcpy(m.tcpm_addr, &sin, sizeof(sin));
	m.tcpm_keylen = (u16)strlen(key);
	memcpy(m.tcpm_key, key, m.tcpm_keylen);
	return kernel_setsockopt(sock, SOL_TCP, TCP_MD5SIG, reinterpret_cast<char *>(&m), sizeof(m));
}

/* What the sender handed to the device, checked frame by frame as it went. */
struct TsoRecord {
	spinlock_t lock;
	u16 sport;
	u32 next_seq;
	bool started;
	unsigned int mss;
	int frames, large, resent;
	/* Segments on the wire: one per frame, or the segment count of a frame the device cuts. */
	int segs;
	int bad_size, bad_segs, gaps;
	u32 bytes;
	unsigned int largest;
};
TsoRecord tso_rec;

int tso_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	u8 hdr[ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr)];

	if (skb->pkt_type != PACKET_OUTGOING || skb_copy_bits(skb, 0, hdr, (int)sizeof(hdr)) || hdr[12] != 0x08 ||
	    hdr[13] != 0x00 || hdr[ETH_HLEN + 9] != IPPROTO_TCP)
		goto out;
	{
		const auto *iph = reinterpret_cast<const struct iphdr *>(hdr + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(hdr + ETH_HLEN + iph->ihl * 4);
		const unsigned int payload = skb->len - ETH_HLEN - iph->ihl * 4U - th->doff * 4U;
		const u32 seq = __builtin_bswap32(th->seq);
		unsigned long flags;

		if (th->source != __builtin_bswap16(tso_rec.sport) || !payload)
			goto out;
		spin_lock_irqsave(&tso_rec.lock, flags);
		if (!tso_rec.started) {
			tso_rec.started = true;
			tso_rec.next_seq = seq;
		}
		tso_rec.frames++;
		tso_rec.segs += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
		if (payload > tso_rec.largest)
			tso_rec.largest = payload;
		if (skb_is_gso(skb)) {
			tso_rec.large++;
			if (skb_shinfo(skb)->gso_size != tso_rec.mss)
				tso_rec.bad_size++;
			if (skb_shinfo(skb)->gso_segs != DIV_ROUND_UP(payload, tso_rec.mss))
				tso_rec.bad_segs++;
		} else if (payload > tso_rec.mss) {
			tso_rec.bad_size++;
		}
		/* New data continues exactly where the last ended; a resent range lies wholly below it. */
		if (seq == tso_rec.next_seq) {
			tso_rec.next_seq += payload;
			tso_rec.bytes += payload;
		} else if (!after(seq + payload, tso_rec.next_seq)) {
			tso_rec.resent++;
		} else {
			tso_rec.gaps++;
		}
		spin_unlock_irqrestore(&tso_rec.lock, flags);
	}
out:
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/* Reno with a fixed number of segments per offloaded buffer. */
u32 three_segs_goal(struct sock *)
{
	return 3;
}

/*
 * A bulk transfer in 64 KiB writes over a loopback of 1500-byte MTU sends
 * buffers of many segments: the device takes them whole when it segments
 * (each marked with the connection's MSS and its segment count), and the
 * software segmentation below cuts them into single segments when it does
 * not. Either way the segments follow each other exactly and the data
 * arrives intact, and the sender counts every segment it sent as one data
 * segment out. A congestion control that sets its own goal of segments per
 * buffer gets buffers of no more than that. Once the connection signs its
 * segments (a key added on both ends after the connect), every buffer is
 * one segment with its own digest: none is cut below, so none fails its
 * check at the peer.
 */
void bulk_transfer_sends_large_buffers(struct ktest *t)
{
	static const struct {
		const char *name;
		bool tso;
		u32 goal; /* the congestion control's segments per buffer, 0: none of its own */
		bool md5;
		unsigned int mss;
	} cases[] = {
		{ "the device segments", true, 0, false, 1448 },
		{ "segmentation in software", false, 0, false, 1448 },
		{ "the congestion control's goal of 3 segments", true, 3, false, 1448 },
		/* The signature's 20 bytes come off the MSS. */
		{ "signed, the device could segment", true, 0, true, 1428 },
		{ "signed, segmentation in software", false, 0, true, 1428 },
	};
	static struct tcp_congestion_ops goal_ops;
	constexpr u32 TOTAL = 1 << 20, CHUNK = 65536;
	char *out = static_cast<char *>(kmalloc(CHUNK, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net_device *lo = tn.net()->loopback_dev;
		{
			RtnlGuard g;
			KTEST_CASE_EQ(t, c.name, dev_set_mtu(lo, 1500), 0);
			lo->wanted_features = c.tso ? lo->wanted_features | NETIF_F_TSO : lo->wanted_features & ~NETIF_F_TSO;
			netdev_update_features(lo);
		}
		KTEST_CASE_EQ(t, c.name, !!(lo->features & NETIF_F_TSO), c.tso);
		struct packet_type tap = {};

		memset(&tso_rec, 0, sizeof(tso_rec));
		spin_lock_init(&tso_rec.lock);
		tap.type = __builtin_bswap16(0x0003); /* every protocol */
		tap.dev = lo;
		tap.func = tso_tap;
		{
			LoopConn conn(tn.net());

			KTEST_ASSERT(t, conn.ok());
			if (c.md5) {
				KTEST_CASE_EQ(t, c.name, set_loopback_md5_key(conn.client_sock(), "ktest-md5-key"), 0);
				KTEST_CASE_EQ(t, c.name, set_loopback_md5_key(conn.server_sock(), "ktest-md5-key"), 0);
			}
			if (c.goal) {
				goal_ops = tcp_reno;
				INIT_LIST_HEAD(&goal_ops.list);
				strscpy(goal_ops.name, "ktest_goal", sizeof(goal_ops.name));
				goal_ops.flags = 0;
				goal_ops.owner = nullptr;
				goal_ops.tso_segs_goal = three_segs_goal;
				KTEST_ASSERT(t, tcp_register_congestion_control(&goal_ops) == 0);
				char name[] = "ktest_goal";

				int r = kernel_setsockopt(conn.client_sock(), SOL_TCP, TCP_CONGESTION, name,
							  sizeof(name) - 1);

				KTEST_CASE_EQ(t, c.name, r, 0);
			}
			tso_rec.mss = tcp_current_mss(conn.client());
			tso_rec.sport = conn.cport();
			const long md5_fail0 = NET_READ_STATS(tn.net(), VARNO_MIB_TCPMD5FAILURE);
			struct tcp_info ti0 = {}, ti1 = {};
			int len = sizeof(ti0);

			KTEST_ASSERT(t, kernel_getsockopt(conn.client_sock(), SOL_TCP, TCP_INFO,
							  reinterpret_cast<char *>(&ti0), &len) == 0);
			dev_add_pack(&tap);
			bool intact;
			u32 got = pump(conn.client_sock(), conn.server_sock(), TOTAL, out, in, &intact, false, false, CHUNK);

			dev_remove_pack(&tap);
			len = sizeof(ti1);
			KTEST_ASSERT(t, kernel_getsockopt(conn.client_sock(), SOL_TCP, TCP_INFO,
							  reinterpret_cast<char *>(&ti1), &len) == 0);
			KTEST_CASE_EQ(t, c.name, (int)(ti1.tcpi_data_segs_out - ti0.tcpi_data_segs_out), tso_rec.segs);
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(tn.net(), VARNO_MIB_TCPMD5FAILURE) - md5_fail0, 0L);
			if (c.goal) {
				char reno[] = "reno";

				int r = kernel_setsockopt(conn.client_sock(), SOL_TCP, TCP_CONGESTION, reno,
							  sizeof(reno) - 1);

				KTEST_CASE_EQ(t, c.name, r, 0);
				tcp_unregister_congestion_control(&goal_ops);
			}
			KTEST_CASE_EQ(t, c.name, got, TOTAL);
			KTEST_CASE_EQ(t, c.name, intact, true);
		}
		KTEST_CASE_EQ(t, c.name, tso_rec.mss, c.mss);
		KTEST_CASE_EQ(t, c.name, tso_rec.bytes, TOTAL);
		KTEST_CASE_EQ(t, c.name, tso_rec.gaps, 0);
		KTEST_CASE_EQ(t, c.name, tso_rec.bad_size, 0);
		KTEST_CASE_EQ(t, c.name, tso_rec.bad_segs, 0);
		if (c.goal) {
			/* Several segments at a time, never more than the goal. */
			KTEST_CASE_EQ(t, c.name, tso_rec.large > 0, true);
			KTEST_CASE_EQ(t, c.name, tso_rec.largest <= c.goal * 1448U, true);
		} else if (c.tso && !c.md5) {
			/*
			 * Buffers of several segments carried most of the data: at least half the
			 * initial window (5 segments) at a time, never more than the offload limit.
			 */
			KTEST_CASE_EQ(t, c.name, tso_rec.large > 0, true);
			KTEST_CASE_EQ(t, c.name, tso_rec.frames < (int)(TOTAL / 1448 / 2), true);
			KTEST_CASE_EQ(t, c.name, tso_rec.largest >= 5 * 1448U, true);
			KTEST_CASE_EQ(t, c.name, tso_rec.largest <= 65536U - 1 - MAX_TCP_HEADER, true);
		} else {
			KTEST_CASE_EQ(t, c.name, tso_rec.large, 0);
			KTEST_CASE_EQ(t, c.name, tso_rec.frames >= (int)DIV_ROUND_UP(TOTAL, c.mss), true);
		}
	}
	kfree(out);
	kfree(in);
}

atomic_t rate_calls, avoid_calls, expand_calls;

void fixed_rate_control(struct sock *sk, const struct rate_sample *)
{
	atomic_inc(&rate_calls);
	tcp_sk(sk)->snd_cwnd = 20;
}

void counting_cong_avoid(struct sock *, u32, u32)
{
	atomic_inc(&avoid_calls);
}

u32 triple_sndbuf(struct sock *)
{
	atomic_inc(&expand_calls);
	return 3;
}

/*
 * The send buffer grown for a congestion window of millions of segments:
 * the factor, the segments and their size do not wrap, and the buffer
 * reaches the sysctl's maximum (a small window grows it up to it).
 */
void sndbuf_expand_for_a_huge_window(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 cwnd, reordering;
		bool to_max;
	} cases[] = {
		{ "ten segments", 10, 3, false },   { "a million segments", 1U << 20, 3, true },
		{ "2^31 segments", 1U << 31, 3, true }, { "three million", 3000000, 3, true },
		{ "largest window", U32_MAX, 3, true }, { "huge reordering", 10, 1U << 31, true },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		lock_sock(sk);
		const int sndbuf = sk->sk_sndbuf;
		const u32 cwnd = tp->snd_cwnd, reordering = tp->reordering;

		sk->sk_sndbuf = 8192;
		tp->snd_cwnd = c.cwnd;
		tp->reordering = c.reordering;
		tcp_sndbuf_expand(sk);
		const int got = sk->sk_sndbuf;

		sk->sk_sndbuf = sndbuf;
		tp->snd_cwnd = cwnd;
		tp->reordering = reordering;
		release_sock(sk);
		if (c.to_max)
			KTEST_CASE_EQ(t, c.name, got, sysctl_tcp_wmem[2]);
		else
			KTEST_CASE_EQ(t, c.name, got > 8192 && got <= sysctl_tcp_wmem[2], true);
	}
}

/*
 * A congestion control with a rate-based controller of its own: it, not
 * cong_avoid, sees every acknowledgement and its window holds; its send
 * buffer multiplier is asked when the connection's buffers are sized.
 */
void rate_based_congestion_control(struct ktest *t)
{
	static struct tcp_congestion_ops rate_ops;
	constexpr u32 TOTAL = 256 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char prev[TCP_CA_NAME_MAX];
	TestNet tn;

	KTEST_ASSERT(t, out && in && tn.net());
	rate_ops = tcp_reno;
	INIT_LIST_HEAD(&rate_ops.list);
	strscpy(rate_ops.name, "ktest_rate", sizeof(rate_ops.name));
	rate_ops.flags = 0;
	rate_ops.owner = nullptr;
	rate_ops.cong_avoid = counting_cong_avoid;
	rate_ops.cong_control = fixed_rate_control;
	rate_ops.sndbuf_expand = triple_sndbuf;
	atomic_set(&rate_calls, 0);
	atomic_set(&avoid_calls, 0);
	atomic_set(&expand_calls, 0);
	KTEST_ASSERT(t, tcp_register_congestion_control(&rate_ops) == 0);
	tcp_get_default_congestion_control(prev);
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control("ktest_rate"), 0);
	{
		LoopConn conn(tn.net());

		/* Only the connection's own setting counts from here on. */
		tcp_set_default_congestion_control(prev);
		KTEST_ASSERT(t, conn.ok());
		KTEST_EXPECT(t, inet_csk(conn.client())->icsk_ca_ops == &rate_ops);
		KTEST_EXPECT(t, atomic_read(&expand_calls) > 0);
		bool intact;
		u32 got = pump(conn.client_sock(), conn.server_sock(), TOTAL, out, in, &intact, false, true);

		KTEST_EXPECT_EQ(t, got, TOTAL);
		KTEST_EXPECT(t, intact);
		KTEST_EXPECT(t, atomic_read(&rate_calls) > 0);
		KTEST_EXPECT_EQ(t, atomic_read(&avoid_calls), 0);
		KTEST_EXPECT_EQ(t, tcp_sk(conn.client())->snd_cwnd, 20U);
		char reno[] = "reno";

		struct socket *socks[] = { conn.client_sock(), conn.server_sock() };

		for (struct socket *sock : socks)
			KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1), 0);
	}
	{
		/*
		 * The passive end's handshake leaves pacing to the module: the rate
		 * the child inherited from its listener is not replaced by one
		 * computed from the window.
		 */
		KSock l(tn.net()), cl(tn.net());
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, l.get() && cl.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 4));
		WRITE_ONCE(l.get()->sk->sk_pacing_rate, 12345U);
		KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control("ktest_rate"), 0);
		const bool connected = cl.connect(A(127, 0, 0, 1), l.port()) == 0 && kernel_accept(l.get(), &srv, 0) == 0;

		tcp_set_default_congestion_control(prev);
		KTEST_ASSERT(t, connected);
		KTEST_EXPECT(t, inet_csk(srv->sk)->icsk_ca_ops == &rate_ops);
		KTEST_EXPECT_EQ(t, READ_ONCE(srv->sk->sk_pacing_rate), 12345U);
		char reno[] = "reno";
		struct socket *socks[] = { cl.get(), srv };

		for (struct socket *sock : socks)
			KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1), 0);
		sock_release(srv);
	}
	tcp_unregister_congestion_control(&rate_ops);
	kfree(out);
	kfree(in);
}

/* The last sample a module was told of that acknowledged something. */
u32 flight_sample_in_flight, flight_sample_acked;

void flight_recording_pkts_acked(struct sock *, const struct ack_sample *sample)
{
	if (!sample->pkts_acked)
		return;
	WRITE_ONCE(flight_sample_in_flight, sample->in_flight);
	WRITE_ONCE(flight_sample_acked, READ_ONCE(flight_sample_acked) + sample->pkts_acked);
}

/*
 * A module is told, with each acknowledgement, how much was outstanding
 * when the newest buffer it covers went out: the bytes up to that
 * buffer's end, not what is still in flight once it arrived.
 */
void ack_sample_tells_the_flight_at_send_time(struct ktest *t)
{
	static struct tcp_congestion_ops flight_ops;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	flight_ops = tcp_reno;
	INIT_LIST_HEAD(&flight_ops.list);
	strscpy(flight_ops.name, "ktest_flight", sizeof(flight_ops.name));
	flight_ops.owner = nullptr;
	flight_ops.pkts_acked = flight_recording_pkts_acked;
	KTEST_ASSERT(t, tcp_register_congestion_control(&flight_ops) == 0);
	{
		LoopConn conn(tn.net());
		char name[] = "ktest_flight";
		int one = 1;

		KTEST_ASSERT(t, conn.ok());
		KTEST_ASSERT(t, kernel_setsockopt(conn.client_sock(), SOL_TCP, TCP_CONGESTION, name, sizeof(name) - 1) ==
					0);
		KTEST_ASSERT(t, kernel_setsockopt(conn.client_sock(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		WRITE_ONCE(flight_sample_in_flight, 0U);
		WRITE_ONCE(flight_sample_acked, 0U);
		static char text[300];

		memset(text, 'f', sizeof(text));
		/* The server's ACKs wait behind its owner: the second buffer goes out with the first unacknowledged. */
		lock_sock(conn.server());
		KTEST_EXPECT_EQ(t, send_text(conn.client_sock(), text, 100), 100);
		KTEST_EXPECT_EQ(t, send_text(conn.client_sock(), text, 200), 200);
		KTEST_EXPECT_EQ(t, tcp_sk(conn.client())->packets_out, 2U);
		release_sock(conn.server());
		KTEST_EXPECT(t, wait_for([] { return READ_ONCE(flight_sample_acked) == 2U; }));
		KTEST_EXPECT_EQ(t, READ_ONCE(flight_sample_in_flight), 300U);
		char reno[] = "reno";

		KTEST_EXPECT_EQ(t, kernel_setsockopt(conn.client_sock(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1),
				0);
	}
	tcp_unregister_congestion_control(&flight_ops);
}

/* Whether seq is one of the first n of list. */
bool seq_in(const u32 *list, unsigned int n, u32 seq)
{
	for (unsigned int i = 0; i < n; i++)
		if (list[i] == seq)
			return true;
	return false;
}

/*
 * Chosen segments lost on the way: the receiver reports what it holds
 * beyond each hole in SACK blocks and the sender retransmits the holes and
 * nothing else, without waiting for the retransmission timer. A lost
 * retransmission is found by RACK once a segment sent more than its
 * reordering window (1 ms) later arrives, and is sent again; with RACK off
 * it waits for the timer. Those rows write at a pace, so that something is
 * sent after that window: a burst would fill the receiver's window first.
 */
void chosen_losses_repaired_with_sack(struct ktest *t)
{
	static const u32 two_holes[] = { 20, 50 };
	static const u32 one_hole[] = { 20 };
	static const struct {
		const char *name;
		const u32 *drops;
		unsigned int n_drops;
		unsigned int drop_retrans;
		int recovery;
		bool paced;
		bool timeout; /* the repair needs the retransmission timer */
	} cases[] = {
		{ "two holes, each retransmitted once", two_holes, 2, 0, TCP_RACK_LOST_RETRANS, false, false },
		{ "two holes without RACK: the forward ACK marks them", two_holes, 2, 0, 0, false, false },
		{ "a lost retransmission is found by RACK", one_hole, 1, 1, TCP_RACK_LOST_RETRANS, true, false },
		{ "without RACK a lost retransmission waits for the timer", one_hole, 1, 1, 0, true, true },
	};
	constexpr u32 TOTAL = 256 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	int recovery0 = sysctl_tcp_recovery;
	/*
	 * Buffers that grow no larger than 128 KiB: a larger flight makes
	 * reordering windows, not the losses chosen, decide what goes again.
	 */
	struct BufferLimits {
		int rmem2 = sysctl_tcp_rmem[2], wmem2 = sysctl_tcp_wmem[2];

		BufferLimits() { sysctl_tcp_rmem[2] = sysctl_tcp_wmem[2] = 128 * 1024; }
		~BufferLimits()
		{
			sysctl_tcp_rmem[2] = rmem2;
			sysctl_tcp_wmem[2] = wmem2;
		}
	} limits;

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		LossyPair lp(0, c.drops, c.n_drops, c.drop_retrans);

		sysctl_tcp_recovery = c.recovery;
		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_CASE_EQ(t, c.name, tcp_sk(cl.get()->sk)->rx_opt.tstamp_ok, 1);
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);
		long timeouts0 = rto_episodes(na);
		long recov0 = NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY);
		long lostrx0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSTRETRANSMIT);
		int sacks0 = atomic_read(&lp.watch(1).sack_frames);
		bool intact;
		u32 got = pump(cl.get(), srv, TOTAL, out, in, &intact, c.paced, false, c.paced ? 4096 : 16384);

		sysctl_tcp_recovery = recovery0;
		KTEST_CASE_EQ(t, c.name, got, TOTAL);
		KTEST_CASE_EQ(t, c.name, intact, true);
		const LossWatch *p = &lp.watch(0);

		KTEST_CASE_EQ(t, c.name, p->n_dropped, c.n_drops + c.drop_retrans);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(1).sack_frames) - sacks0 > 0, true);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY) - recov0 > 0, true);
		KTEST_CASE_EQ(t, c.name, rto_episodes(na) - timeouts0 > 0, c.timeout);
		if (!c.timeout) {
			/* Only the holes went again: once each, and once more for a lost retransmission. */
			KTEST_CASE_EQ(t, c.name, p->n_retrans, c.n_drops + c.drop_retrans);
			KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0,
				      (long)(c.n_drops + c.drop_retrans));
			bool only_holes = true;

			for (unsigned int i = 0; i < p->n_retrans && i < ARRAY_SIZE(p->retrans_seq); i++)
				only_holes &= seq_in(p->dropped_seq, c.n_drops, p->retrans_seq[i]);
			KTEST_CASE_EQ(t, c.name, only_holes, true);
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPLOSTRETRANSMIT) - lostrx0,
				      (long)c.drop_retrans);
		}
		/* The sender's connection record shows the recovery and a delivery rate. */
		struct tcp_info info;

		lock_sock(cl.get()->sk);
		tcp_get_info(cl.get()->sk, &info);
		release_sock(cl.get()->sk);
		KTEST_CASE_EQ(t, c.name, info.tcpi_total_retrans >= c.n_drops + c.drop_retrans, true);
		KTEST_CASE_EQ(t, c.name, info.tcpi_delivery_rate > 0, true);
		KTEST_CASE_EQ(t, c.name, info.tcpi_options & (TCPI_OPT_SACK | TCPI_OPT_TIMESTAMPS),
			      TCPI_OPT_SACK | TCPI_OPT_TIMESTAMPS);
		sock_release(srv);
	}
	sysctl_tcp_recovery = recovery0;
	kfree(out);
	kfree(in);
}

/* An algorithm as a module would provide it. */
constinit struct tcp_congestion_ops modref_ops;

/*
 * Every socket bound to an algorithm holds a reference on the module that
 * provides it, from the choice (by default, by socket option or inherited
 * by an accepted child, or named by the route of a connection or of a
 * child) until it lets the algorithm go, so the module
 * cannot go away under its sockets. A module on its way out is not taken:
 * the socket option answers -EBUSY, and a new socket gets the next
 * algorithm of the list instead of the default.
 */
void congestion_module_held_by_its_sockets(struct ktest *t)
{
	struct module *mod = static_cast<struct module *>(kzalloc(sizeof(*mod), GFP_KERNEL));

	KTEST_ASSERT(t, mod);
	strscpy(mod->name, "ktest_camod", sizeof(mod->name));
	mod->state = MODULE_STATE_LIVE;
	atomic_set(&mod->refcnt, MODULE_REF_BASE);
	modref_ops = tcp_reno;
	INIT_LIST_HEAD(&modref_ops.list);
	strscpy(modref_ops.name, "kcam", sizeof(modref_ops.name));
	modref_ops.owner = mod;
	KTEST_ASSERT(t, tcp_register_congestion_control(&modref_ops) == 0);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	char name[] = "kcam", reno[] = "reno";
	const auto set = [&](struct socket *sock, char *ca) {
		return kernel_setsockopt(sock, SOL_TCP, TCP_CONGESTION, ca, (unsigned int)strlen(ca));
	};
	{
		KSock l(tn.net()), cl(tn.net());
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, l.get() && cl.get());
		KTEST_EXPECT_EQ(t, set(l.get(), name), 0);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 1);
		/* Choosing the current algorithm again takes nothing more. */
		KTEST_EXPECT_EQ(t, set(l.get(), name), 0);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 1);
		KTEST_ASSERT(t, loopback_pair(tn.net(), l, cl, &srv));
		KTEST_EXPECT(t, inet_csk(srv->sk)->icsk_ca_ops == &modref_ops);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 2);
		KTEST_EXPECT_EQ(t, set(srv, reno), 0);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 1);
		KTEST_EXPECT_EQ(t, set(l.get(), reno), 0);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 0);
		sock_release(srv);
	}
	{
		KSock s(tn.net());

		KTEST_ASSERT(t, s.get());
		KTEST_EXPECT_EQ(t, set(s.get(), name), 0);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 1);
	}
	/* The socket's end let the reference go. */
	KTEST_EXPECT_EQ(t, module_refcount(mod), 0);
	{
		/* The metric is the name as the attribute stores it: four bytes. */
		constexpr u32 kcam = 'k' | 'c' << 8 | 'a' << 16 | (u32)'m' << 24;
		const __be32 addr = A(10, 9, 9, 4);
		const RouteMetric mx[] = { { RTAX_CC_ALGO, kcam } };
		struct net *net = tn.net();

		KTEST_ASSERT(t, route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex,
					      addr, 32, mx, ARRAY_SIZE(mx)) == 0);
		LoopConn lc(net, addr);

		KTEST_ASSERT(t, lc.ok());
		KTEST_EXPECT(t, inet_csk(lc.client())->icsk_ca_ops == &modref_ops);
		KTEST_EXPECT(t, inet_csk(lc.server())->icsk_ca_ops == &modref_ops);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 2);
	}
	/* Closed connections end once their FINs are through. */
	KTEST_EXPECT(t, wait_for([&] { return module_refcount(mod) == 0; }));

	char def[TCP_CA_NAME_MAX];

	tcp_get_default_congestion_control(def);
	KTEST_ASSERT(t, tcp_set_default_congestion_control(name) == 0);
	static const struct {
		const char *name;
		enum module_state state;
		bool ours;
		int set_err;
	} cases[] = {
		{ "module live", MODULE_STATE_LIVE, true, 0 },
		{ "module going", MODULE_STATE_GOING, false, -EBUSY },
	};
	for (const auto &c : cases) {
		mod->state = c.state;
		KSock fresh(tn.net()), chooser(tn.net());

		KTEST_ASSERT(t, fresh.get() && chooser.get());
		const struct tcp_congestion_ops *ca = inet_csk(fresh.get()->sk)->icsk_ca_ops;

		KTEST_CASE_EQ(t, c.name, ca == &modref_ops, c.ours);
		KTEST_CASE_EQ(t, c.name, strcmp(ca->name, c.ours ? name : def), 0);
		KTEST_CASE_EQ(t, c.name, set(chooser.get(), reno), 0);
		KTEST_CASE_EQ(t, c.name, set(chooser.get(), name), c.set_err);
		KTEST_CASE_EQ(t, c.name, inet_csk(chooser.get()->sk)->icsk_ca_ops == &modref_ops, c.ours);
		KTEST_CASE_EQ(t, c.name, module_refcount(mod), c.ours ? 2 : 0);
	}
	mod->state = MODULE_STATE_LIVE;
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control(def), 0);
	KTEST_EXPECT_EQ(t, module_refcount(mod), 0);
	tcp_unregister_congestion_control(&modref_ops);
	kfree(mod);
}

/* An algorithm only the network's administrators may choose. */
constinit struct tcp_congestion_ops restricted_ops;

/*
 * The three name lists of /proc/sys/net/ipv4: every algorithm in list
 * order (the default first), and the ones anybody may choose. A socket
 * without the network-administration capability (in the user namespace
 * that owns its network namespace) may choose only those (or keep the one
 * it has); a new allowed list names registered
 * algorithms only, or changes nothing; the default leaves the allowed
 * list when it is not named, yet new sockets still get it.
 */
void congestion_choice_by_the_allowed_list(struct ktest *t)
{
	const char *avail_path = "sys/net/ipv4/tcp_available_congestion_control";
	const char *allowed_path = "sys/net/ipv4/tcp_allowed_congestion_control";
	const char *default_path = "sys/net/ipv4/tcp_congestion_control";
	char def[TCP_CA_NAME_MAX], allowed0[256], buf[256];

	tcp_get_default_congestion_control(def);
	KTEST_EXPECT_STREQ(t, def, "cubic");
	netns_proc(&init_net, allowed_path, allowed0, sizeof(allowed0), true);
	KTEST_EXPECT_STREQ(t, allowed0, "cubic reno");
	restricted_ops = tcp_reno;
	INIT_LIST_HEAD(&restricted_ops.list);
	restricted_ops.flags = 0;
	strscpy(restricted_ops.name, "ktest_restr", sizeof(restricted_ops.name));
	KTEST_ASSERT(t, tcp_register_congestion_control(&restricted_ops) == 0);
	KTEST_EXPECT_STREQ(t, netns_proc(&init_net, avail_path, buf, sizeof(buf), true), "cubic reno ktest_restr");
	KTEST_EXPECT_STREQ(t, netns_proc(&init_net, allowed_path, buf, sizeof(buf), true), "cubic reno");
	KTEST_EXPECT_STREQ(t, netns_proc(&init_net, default_path, buf, sizeof(buf), true), "cubic");

	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock held(tn.net());

	KTEST_ASSERT(t, held.get());
	/* An administrator's socket keeps the restricted one through the rest. */
	KTEST_EXPECT_EQ(t, tcp_set_congestion_control(held.get()->sk, "ktest_restr"), 0);

	struct cred *cred = prepare_creds();

	KTEST_ASSERT(t, cred);
	cap_lower(&cred->cap_effective, CAP_NET_ADMIN);
	const struct cred *old = override_creds(cred);
	const auto choose = [](struct sock *sk, const char *name) {
		lock_sock(sk);
		const int r = tcp_set_congestion_control(sk, name);

		release_sock(sk);
		return r;
	};
	static const struct {
		const char *name;
		const char *allowed;  /* written first (nullptr: left) */
		int write_err;	      /* the write's error (0: it takes the whole text) */
		const char *now;      /* the allowed list then */
		int cubic, reno, restr; /* choosing each on a fresh socket */
	} cases[] = {
		{ "initial list", nullptr, 0, "cubic reno", 0, 0, -EPERM },
		{ "one unknown name changes nothing", "reno ktest_nosuch\n", -ENOENT, "cubic reno", 0, 0, -EPERM },
		{ "without the default", "reno ktest_restr\n", 0, "reno ktest_restr", -EPERM, 0, 0 },
		{ "only the default", "cubic\n", 0, "cubic", 0, -EPERM, -EPERM },
		{ "the list restored", "cubic reno\n", 0, "cubic reno", 0, 0, -EPERM },
	};
	for (const auto &c : cases) {
		/* Writing the file takes the capability the task just gave up. */
		if (c.allowed) {
			revert_creds(old);
			KTEST_CASE_EQ(t, c.name, netns_proc_write(&init_net, allowed_path, c.allowed),
				      c.write_err ? (long)c.write_err : (long)strlen(c.allowed));
			old = override_creds(cred);
		}
		KTEST_CASE_EQ(t, c.name, strcmp(netns_proc(&init_net, allowed_path, buf, sizeof(buf), true), c.now), 0);
		const struct {
			const char *ca;
			int want;
		} choices[] = { { "cubic", c.cubic }, { "reno", c.reno }, { "ktest_restr", c.restr } };
		for (const auto &ch : choices) {
			KSock s(tn.net());

			KTEST_ASSERT(t, s.get());
			/* Whatever the list says, a new socket gets the default. */
			KTEST_CASE_EQ(t, c.name, strcmp(inet_csk(s.get()->sk)->icsk_ca_ops->name, "cubic"), 0);
			/* From reno (where that is allowed) to each. */
			const int from_reno = choose(s.get()->sk, "reno");

			KTEST_CASE_EQ(t, c.name, from_reno, c.reno);
			KTEST_CASE_EQ(t, c.name, choose(s.get()->sk, ch.ca), ch.want);
			const char *want_now = ch.want ? (from_reno ? "cubic" : "reno") : ch.ca;

			KTEST_CASE_EQ(t, c.name, strcmp(inet_csk(s.get()->sk)->icsk_ca_ops->name, want_now), 0);
		}
		/* The algorithm a socket has is always chosen again. */
		KTEST_CASE_EQ(t, c.name, choose(held.get()->sk, "ktest_restr"), 0);
		KTEST_CASE_EQ(t, c.name, choose(held.get()->sk, "ktest_nosuch"), -ENOENT);
	}
	revert_creds(old);
	put_cred(cred);

	/*
	 * The capability counts in the user namespace that owns the socket's
	 * network namespace: there, the administrator of a child user
	 * namespace, capable in no other, may choose the restricted one.
	 */
	struct cred *child = prepare_creds();

	KTEST_ASSERT(t, child);
	KTEST_ASSERT(t, create_user_ns(child) == 0);
	struct net *child_net = copy_net_ns(CLONE_NEWNET, child->user_ns, &init_net);

	KTEST_ASSERT(t, !IS_ERR(child_net));
	{
		KSock own(child_net), other(tn.net());

		KTEST_ASSERT(t, own.get() && other.get());
		old = override_creds(child);
		KTEST_EXPECT_EQ(t, choose(own.get()->sk, "ktest_restr"), 0);
		KTEST_EXPECT_EQ(t, choose(other.get()->sk, "ktest_restr"), -EPERM);
		revert_creds(old);
	}
	put_net(child_net);
	put_cred(child);
	KTEST_EXPECT_EQ(t, tcp_set_congestion_control(held.get()->sk, "reno"), 0);
	tcp_unregister_congestion_control(&restricted_ops);
	/* Whatever happened above, anybody may choose the two again. */
	tcp_set_allowed_congestion_control(allowed0);
	KTEST_EXPECT_STREQ(t, netns_proc(&init_net, avail_path, buf, sizeof(buf), true), "cubic reno");
}

/* What the connection-request check saw of one listener's SYNs and ACKs, and whether it refuses the ACK's. */
struct CookieSecurity {
	struct sock *listener;
	atomic_t syns, acks;
	bool refuse_acks;
} cookie_sec;

int cookie_sec_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *)
{
	if (sk != READ_ONCE(cookie_sec.listener))
		return 0;
	if (tcp_hdr(skb)->syn) {
		atomic_inc(&cookie_sec.syns);
		return 0;
	}
	atomic_inc(&cookie_sec.acks);
	return READ_ONCE(cookie_sec.refuse_acks) ? -EACCES : 0;
}

struct security_hook_list cookie_sec_hooks[] = {
	LSM_HOOK_INIT(inet_conn_request, cookie_sec_conn_request),
};

/*
 * A connection made from a SYN cookie's final ACK is put to the security
 * module's connection-request check as its SYN was (the request it makes
 * is the one the module labels); a refusal there makes no connection.
 */
void cookie_connections_asked_of_the_security_module(struct ktest *t)
{
	static bool installed;

	if (!installed) {
		security_add_hooks(cookie_sec_hooks, (int)ARRAY_SIZE(cookie_sec_hooks));
		installed = true;
	}
	static const struct {
		const char *name;
		bool refuse;
		unsigned int children;
	} cases[] = {
		{ "admitted", false, 1 },
		{ "refused at the final ACK", true, 0 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		net->ipv4.sysctl_tcp_syncookies = 2;
		KSock l(net), cl(net);

		KTEST_ASSERT(t, l.get() && cl.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 4));
		atomic_set(&cookie_sec.syns, 0);
		atomic_set(&cookie_sec.acks, 0);
		WRITE_ONCE(cookie_sec.refuse_acks, c.refuse);
		WRITE_ONCE(cookie_sec.listener, l.get()->sk);
		const long recv0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV);

		/* The client's side completes either way: the cookie SYN-ACK came. */
		KTEST_CASE_EQ(t, c.name, cl.connect(A(127, 0, 0, 1), l.port()), 0);
		wait_for([&] { return NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) != recv0; });
		wait_for([&] { return READ_ONCE(l.get()->sk->sk_ack_backlog) >= c.children; });
		WRITE_ONCE(cookie_sec.listener, nullptr);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv0, 1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&cookie_sec.syns), 1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&cookie_sec.acks), 1);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(l.get()->sk->sk_ack_backlog), c.children);
	}
}

/*
 * In-order data over the hard memory limit: refused while the receive
 * queue holds data the reader can take first, but the first buffer of an
 * empty queue is charged by force, so that the reader always gets
 * something and the connection moves on. The limits and the pressure
 * state are put back.
 */
void first_received_buffer_charged_by_force(struct ktest *t)
{
	static const struct {
		const char *name;
		bool queued_before;
		bool taken;
	} cases[] = {
		{ "data already queued: refused over the hard limit", true, false },
		{ "an empty queue's first buffer charged by force", false, true },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.server();
		struct tcp_sock *tp = tcp_sk(sk);

		if (c.queued_before) {
			KTEST_ASSERT(t, send_text(lc.client_sock(), "ab", 2) == 2);
			KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq) == 2; }));
		}
		long saved[3];
		const int pressure = tcp_memory_pressure;

		lock_sock(sk);
		sk_mem_reclaim(sk);
		const u32 rcv_nxt = tp->rcv_nxt;
		/* More than the reserve left after reclaiming, well within the window and the buffer. */
		const unsigned int len = (unsigned int)sk->sk_forward_alloc + 2 * (unsigned int)PAGE_SIZE;
		struct sk_buff *skb = crafted_segment(net, lc.cport(), lc.port(), rcv_nxt, tp->snd_nxt,
						      TCPHDR_ACK | TCPHDR_PSH, (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale),
						      tp->rx_opt.tstamp_ok, tp->rx_opt.ts_recent + 1, 0, len);
		release_sock(sk);
		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, len < tcp_receive_window(tp));
		memcpy(saved, sysctl_tcp_mem, sizeof(saved));
		for (long &limit : sysctl_tcp_mem)
			limit = 0;
		deliver(skb);
		memcpy(sysctl_tcp_mem, saved, sizeof(saved));
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - rcv_nxt, c.taken ? len : 0U);
		sk_mem_reclaim(sk);
		if (!pressure)
			WRITE_ONCE(tcp_memory_pressure, 0);
		release_sock(sk);
	}
}

/*
 * A FIN that arrives in order while data waits out of order beyond it:
 * nothing after a FIN is data, so that data is dropped, its SACK block
 * is no longer advertised, and the memory it held goes back to the pool
 * at once (less than a page stays in the socket's reserve).
 */
void fin_drops_what_waits_beyond_it(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.server();
	struct tcp_sock *tp = tcp_sk(sk);

	KTEST_ASSERT(t, tcp_is_sack(tp));
	lock_sock(sk);
	const u32 rcv_nxt = tp->rcv_nxt, snd_nxt = tp->snd_nxt;
	const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
	const bool ts = tp->rx_opt.tstamp_ok;
	const u32 tsval = tp->rx_opt.ts_recent + 1;
	release_sock(sk);
	struct sk_buff *ofo = crafted_segment(net, lc.cport(), lc.port(), rcv_nxt + 100, snd_nxt, TCPHDR_ACK, win, ts,
					      tsval, 0, 3000);

	KTEST_ASSERT(t, ofo);
	deliver(ofo);
	lock_sock(sk);
	const bool held = !RB_EMPTY_ROOT(&tp->out_of_order_queue) && tp->rx_opt.num_sacks == 1;
	release_sock(sk);
	KTEST_ASSERT(t, held);
	struct sk_buff *fin = crafted_segment(net, lc.cport(), lc.port(), rcv_nxt, snd_nxt, TCPHDR_ACK | TCPHDR_FIN, win,
					      ts, tsval, 0, 0);

	KTEST_ASSERT(t, fin);
	deliver(fin);
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE_WAIT);
	KTEST_EXPECT_EQ(t, tp->rcv_nxt, rcv_nxt + 1);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&tp->out_of_order_queue));
	KTEST_EXPECT_EQ(t, tp->rx_opt.num_sacks, 0);
	KTEST_EXPECT_EQ(t, tp->rx_opt.dsack, 0);
	KTEST_EXPECT(t, sk->sk_forward_alloc < (int)SK_MEM_QUANTUM);
	release_sock(sk);
}

/*
 * Data beyond a FIN held out of order is not data, whatever the order it
 * came in and wherever the FIN's buffer is in the tree: when the hole
 * fills, the reader gets what came before the FIN and then the end of
 * the stream, and the ACK stops at the FIN.
 */
void data_beyond_an_out_of_order_fin_is_dropped(struct ktest *t)
{
	enum Order : u8 { FIN_FIRST, BEYOND_FIRST, FIN_BELOW_THE_HIGHEST };
	static const struct {
		const char *name;
		Order order;
	} cases[] = {
		{ "the data beyond arriving after the FIN", FIN_FIRST },
		{ "the data beyond arriving before the FIN", BEYOND_FIRST },
		{ "the FIN's buffer below the highest one held", FIN_BELOW_THE_HIGHEST },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		LoopConn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		const u32 base = tp->rcv_nxt;
		release_sock(sk);
		/*
		 * Bytes 100-149 and the FIN at 150, 50 more bytes at 151 and some
		 * at 300, all in pages as a device gives them; then the hole.
		 */
		struct sk_buff *fin = patterned_segment(sk, lc.port(), lc.cport(), base + 100, base, 50, true);
		struct sk_buff *beyond = patterned_segment(sk, lc.port(), lc.cport(), base + 151, base, 50, true);
		struct sk_buff *high = patterned_segment(sk, lc.port(), lc.cport(), base + 300, base, 50, true);
		struct sk_buff *fill = patterned_segment(sk, lc.port(), lc.cport(), base, base, 100, false);

		if (fin)
			tcp_hdr(fin)->fin = 1;
		KTEST_CASE_EQ(t, c.name, fin && beyond && high && fill, true);
		if (!fin || !beyond || !high || !fill) {
			kfree_skb(fin);
			kfree_skb(beyond);
			kfree_skb(high);
			kfree_skb(fill);
			continue;
		}
		if (c.order == BEYOND_FIRST) {
			deliver(beyond);
			deliver(fin);
			kfree_skb(high);
		} else if (c.order == FIN_FIRST) {
			deliver(fin);
			deliver(beyond);
			kfree_skb(high);
		} else {
			deliver(fin);
			deliver(high);
			deliver(beyond);
		}
		deliver(fill);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - base, 151U);
		KTEST_CASE_EQ(t, c.name, sk->sk_state, TCP_CLOSE_WAIT);
		KTEST_CASE_EQ(t, c.name, RB_EMPTY_ROOT(&tp->out_of_order_queue), true);
		release_sock(sk);
		bool intact;

		KTEST_CASE_EQ(t, c.name, read_pattern_back(lc.client_sock(), 400, &intact), 150U);
		KTEST_CASE_EQ(t, c.name, intact, true);
		char buf[8];

		KTEST_CASE_EQ(t, c.name, recv_some(lc.client_sock(), buf, sizeof(buf)), 0);
	}
}

/*
 * A segment queued for a reader nobody waits in is charged its true size
 * from the socket's reserve when the reserve holds it (a byte against a
 * reserve of a page or more), else from the pool in whole pages (8,000
 * bytes against what a reclaim leaves, less than a page): the reserve
 * never goes below zero, it moves by what the queue holds and whole pages
 * only, the data reads back as sent, and reading it all gives the whole
 * charge back.
 */
void received_data_charged_from_the_reserve_or_the_pool(struct ktest *t)
{
	static const struct {
		const char *name;
		int len;
		bool within;
	} cases[] = {
		{ "a byte, within the reserve", 1, true },
		{ "8,000 bytes, past the reserve", 8000, false },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.server();
	struct tcp_sock *tp = tcp_sk(sk);
	char *out = static_cast<char *>(kmalloc(8000, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(8000, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	char fill = 'a';
	for (const auto &c : cases) {
		lock_sock(sk);
		sk_mem_reclaim(sk);
		/* A page or more in reserve: drawn from the pool if the reclaim left less. */
		if (c.within)
			KTEST_CASE_EQ(t, c.name, sk_wmem_schedule(sk, SK_MEM_QUANTUM), true);
		const int reserve = sk->sk_forward_alloc;
		release_sock(sk);
		memset(out, fill++, (size_t)c.len);
		KTEST_CASE_EQ(t, c.name, send_text(lc.client_sock(), out, (size_t)c.len), c.len);
		KTEST_CASE_EQ(t, c.name, wait_for([&] { return (int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq)) == c.len; }),
			      true);
		lock_sock(sk);
		const int rmem = atomic_read(&sk->sk_rmem_alloc);
		const int forward = sk->sk_forward_alloc;
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, rmem > 0, true);
		KTEST_CASE_EQ(t, c.name, forward >= 0, true);
		KTEST_CASE_EQ(t, c.name, (forward + rmem - reserve) % SK_MEM_QUANTUM, 0);
		if (c.within)
			KTEST_CASE_EQ(t, c.name, forward, reserve - rmem);
		else
			KTEST_CASE_EQ(t, c.name, rmem > reserve, true);
		int got = 0;
		while (got < c.len) {
			const int n = recv_some(lc.server_sock(), in + got, (size_t)(c.len - got));

			if (n <= 0)
				break;
			got += n;
		}
		KTEST_CASE_EQ(t, c.name, got, c.len);
		KTEST_CASE_EQ(t, c.name, memcmp(in, out, (size_t)c.len), 0);
		/* Every buffer read to its end gave its charge back as it was freed. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_rmem_alloc), 0);
	}
	kfree(in);
	kfree(out);
}

struct Acceptor {
	struct socket *sock;
	int err;
	struct completion done;
};

int acceptor_fn(void *arg)
{
	auto *a = static_cast<Acceptor *>(arg);
	struct socket *n = nullptr;

	allow_signal(SIGUSR1);
	a->err = kernel_accept(a->sock, &n, 0);
	if (n)
		sock_release(n);
	complete(&a->done);
	return 0;
}

/*
 * accept without a queued connection: refused on a socket that does not
 * listen, "try again" at once when non-blocking or once the receive
 * timeout ran out; a sleeper woken by the listener's shutdown is refused,
 * one woken by a signal restarts when it would have slept for ever and is
 * interrupted when it had a timeout.
 */
void accept_without_a_connection(struct ktest *t)
{
	enum Wake { NONE, SHUTDOWN, SIGNAL };
	static const struct {
		const char *name;
		bool listening;
		int flags;
		int timeout_ms; /* SO_RCVTIMEO; 0: none */
		Wake wake;
		int want;
	} cases[] = {
		{ "not listening", false, 0, 0, NONE, -EINVAL },
		{ "non-blocking", true, O_NONBLOCK, 0, NONE, -EAGAIN },
		{ "receive timeout runs out", true, 0, 40, NONE, -EAGAIN },
		{ "listener shut down", true, 0, 0, SHUTDOWN, -EINVAL },
		{ "signal without a timeout", true, 0, 0, SIGNAL, -ERESTARTSYS },
		{ "signal within a timeout", true, 0, 60000, SIGNAL, -EINTR },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		KSock l(tn.net());

		KTEST_ASSERT(t, l.get());
		KTEST_CASE_EQ(t, c.name, l.bind(A(127, 0, 0, 1), 0), 0);
		if (c.listening)
			KTEST_CASE_EQ(t, c.name, kernel_listen(l.get(), 4), 0);
		if (c.timeout_ms) {
			struct timeval tv = { .tv_sec = c.timeout_ms / 1000, .tv_usec = (c.timeout_ms % 1000) * 1000 };

			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(l.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv),
							sizeof(tv)),
				      0);
		}
		if (c.wake == NONE) {
			struct socket *n = nullptr;
			const unsigned long t0 = jiffies;

			KTEST_CASE_EQ(t, c.name, kernel_accept(l.get(), &n, c.flags), c.want);
			KTEST_CASE_EQ(t, c.name, n == nullptr, true);
			if (c.timeout_ms)
				KTEST_CASE_EQ(t, c.name, jiffies - t0 >= msecs_to_jiffies(c.timeout_ms), true);
			continue;
		}
		Acceptor a = { l.get(), 1, {} };

		init_completion(&a.done);
		struct task_struct *task = kthread_run(acceptor_fn, &a, "ktest-accept");

		KTEST_ASSERT(t, !IS_ERR(task));
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(task->state) == TASK_INTERRUPTIBLE; }));
		if (c.wake == SHUTDOWN)
			KTEST_CASE_EQ(t, c.name, kernel_sock_shutdown(l.get(), SHUT_RDWR), 0);
		else
			KTEST_CASE_EQ(t, c.name, send_sig(SIGUSR1, task, 1), 0);
		KTEST_ASSERT(t, wait_for_completion_timeout(&a.done, 10 * HZ));
		KTEST_CASE_EQ(t, c.name, a.err, c.want);
	}
}

/*
 * Data that arrives after this side closed cannot be delivered: the peer
 * is reset and "TCPAbortOnData" counts. A closed (orphaned) socket in
 * FIN-WAIT-1 whose FIN the data segment acknowledges is done at once; one
 * shut down for both directions but still held by its user in FIN-WAIT-2
 * resets too.
 */
void data_after_close_aborts(struct ktest *t)
{
	static const bool orphans[] = { true, false };

	for (const bool orphan : orphans) {
		const char *name = orphan ? "closed, FIN-WAIT-1" : "shut down, FIN-WAIT-2";
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		const long abort0 = NET_READ_STATS(net, VARNO_MIB_TCPABORTONDATA);
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
		struct sock *srv = lc.server();

		if (orphan) {
			struct tcp_sock *tp = tcp_sk(srv);

			sock_hold(srv);
			/* The client does not answer the FIN yet: its segments wait behind its owner. */
			lock_sock(lc.client());
			const u32 seq = tp->rcv_nxt, ack = tp->write_seq + 1;

			lc.close_server();
			KTEST_CASE_EQ(t, name, srv->sk_state, TCP_FIN_WAIT1);
			struct sk_buff *skb = crafted_segment(net, lc.cport(), lc.port(), seq, ack, TCPHDR_ACK | TCPHDR_PSH,
							      1000, true, tcp_time_stamp(), tcp_time_stamp(), 10);

			if (skb)
				deliver(skb);
			KTEST_CASE_EQ(t, name, srv->sk_state, TCP_CLOSE);
			release_sock(lc.client());
			sock_put(srv);
			KTEST_ASSERT(t, skb);
		} else {
			KTEST_ASSERT(t, kernel_sock_shutdown(lc.server_sock(), SHUT_RDWR) == 0);
			KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(srv->sk_state) == TCP_FIN_WAIT2; }));
			KTEST_CASE_EQ(t, name, send_text(lc.client_sock(), "late", 4), 4);
			KTEST_CASE_EQ(t, name, wait_for([&] { return READ_ONCE(srv->sk_state) == TCP_CLOSE; }), true);
		}
		KTEST_CASE_EQ(t, name, NET_READ_STATS(net, VARNO_MIB_TCPABORTONDATA) - abort0, 1);
		KTEST_CASE_EQ(t, name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 1);
	}
}

/*
 * A side that closed its sending half still takes data from its peer,
 * carrying an acknowledgement older than the newest one (reordered on its
 * way): the old ACK says nothing new, the data is queued. One that
 * acknowledges data never sent is dropped.
 */
void data_under_an_old_ack_after_close(struct ktest *t)
{
	enum AckAt : u8 { OLD, BEYOND };
	static const struct {
		const char *name;
		bool fin_acked;
		AckAt ack_at;
		u8 state;
		bool queued;
	} cases[] = {
		{ "an old ACK in FIN-WAIT-1", false, OLD, TCP_FIN_WAIT1, true },
		{ "an old ACK in FIN-WAIT-2", true, OLD, TCP_FIN_WAIT2, true },
		{ "an ACK of data never sent in FIN-WAIT-2", true, BEYOND, TCP_FIN_WAIT2, false },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *srv = lc.server();
		struct tcp_sock *tp = tcp_sk(srv);

		/* The client's answers wait behind its owner: only the crafted segments reach the server. */
		lock_sock(lc.client());
		KTEST_ASSERT(t, kernel_sock_shutdown(lc.server_sock(), SHUT_WR) == 0);
		auto segment = [&](u32 ack, unsigned int len) {
			struct sk_buff *skb = crafted_segment(net, lc.cport(), lc.port(), tp->rcv_nxt, ack,
							      TCPHDR_ACK | TCPHDR_PSH, 1000, true, tcp_time_stamp(),
							      tcp_time_stamp(), len);

			if (skb)
				deliver(skb);
			return skb != nullptr;
		};
		bool ok = true;

		if (c.fin_acked)
			ok &= segment(tp->snd_nxt, 0);
		/* Room below snd_una for an old ACK: the handshake's. */
		const u32 una = tp->snd_una;
		const u32 ack = c.ack_at == OLD ? una - 1 : tp->snd_nxt + 1;
		const u32 rcv_nxt = tp->rcv_nxt;

		KTEST_CASE_EQ(t, c.name, srv->sk_state, c.state);
		ok &= segment(ack, 10);
		KTEST_CASE_EQ(t, c.name, ok, true);
		KTEST_CASE_EQ(t, c.name, srv->sk_state, c.state);
		KTEST_CASE_EQ(t, c.name, tp->snd_una, una);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - rcv_nxt, c.queued ? 10U : 0U);
		char buf[16];
		struct msghdr msg = {};
		struct kvec iov = { buf, sizeof(buf) };

		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(lc.server_sock(), &msg, &iov, 1, sizeof(buf), MSG_DONTWAIT),
			      c.queued ? 10 : -EAGAIN);
		release_sock(lc.client());
	}
}

/* Calls of a socket's state-change and error-report callbacks, counted. */
int state_change_calls, error_report_calls;

void count_state_change(struct sock *)
{
	state_change_calls++;
}

void count_error_report(struct sock *)
{
	error_report_calls++;
}

/*
 * A FIN or a reset arriving in each synchronised state of the accepted
 * end (its peer held by the test, so that only crafted segments reach
 * it): the state it moves to, the error it reports and the wake-ups it
 * makes, and what a user sees then: the poll bits, a read (the end of the
 * stream once a FIN came, else the error) and SO_ERROR.
 */
void fin_and_reset_in_each_state(struct ktest *t)
{
	enum Step : u8 { NOTHING, PEER_FIN, CLOSE_SEND, ACK_ALL };
	enum Event : u8 { FIN, RST };
	constexpr unsigned int HUP_IN = POLLIN | POLLRDNORM | POLLRDHUP, OUT = POLLOUT | POLLWRNORM;
	static const struct {
		const char *name;
		Step steps[2];
		u8 state_before;
		Event event;
		u8 state_after;
		int err;
		unsigned int poll;
		int read; /* what a read returns first */
		bool rto_pending; /* our FIN still waits for its ACK */
	} cases[] = {
		{ "a FIN when established", { NOTHING, NOTHING }, TCP_ESTABLISHED, FIN, TCP_CLOSE_WAIT, 0, HUP_IN | OUT, 0, false },
		{ "a FIN in FIN-WAIT-1 (both close at once)", { CLOSE_SEND, NOTHING }, TCP_FIN_WAIT1, FIN, TCP_CLOSING, 0,
		  POLLHUP | HUP_IN | OUT, 0, true },
		{ "a FIN in FIN-WAIT-2", { CLOSE_SEND, ACK_ALL }, TCP_FIN_WAIT2, FIN, TCP_CLOSE, 0, POLLHUP | HUP_IN | OUT, 0,
		  false },
		{ "a FIN again in CLOSE-WAIT", { PEER_FIN, NOTHING }, TCP_CLOSE_WAIT, FIN, TCP_CLOSE_WAIT, 0, HUP_IN | OUT, 0,
		  false },
		{ "a FIN again in CLOSING", { CLOSE_SEND, PEER_FIN }, TCP_CLOSING, FIN, TCP_CLOSING, 0,
		  POLLHUP | HUP_IN | OUT, 0, true },
		{ "a FIN again in LAST-ACK", { PEER_FIN, CLOSE_SEND }, TCP_LAST_ACK, FIN, TCP_LAST_ACK, 0,
		  POLLHUP | HUP_IN | OUT, 0, true },
		{ "a reset when established", { NOTHING, NOTHING }, TCP_ESTABLISHED, RST, TCP_CLOSE, ECONNRESET,
		  POLLERR | POLLHUP | HUP_IN | OUT, -ECONNRESET, false },
		{ "a reset in FIN-WAIT-1", { CLOSE_SEND, NOTHING }, TCP_FIN_WAIT1, RST, TCP_CLOSE, ECONNRESET,
		  POLLERR | POLLHUP | HUP_IN | OUT, -ECONNRESET, false },
		{ "a reset in FIN-WAIT-2", { CLOSE_SEND, ACK_ALL }, TCP_FIN_WAIT2, RST, TCP_CLOSE, ECONNRESET,
		  POLLERR | POLLHUP | HUP_IN | OUT, -ECONNRESET, false },
		{ "a reset in CLOSE-WAIT", { PEER_FIN, NOTHING }, TCP_CLOSE_WAIT, RST, TCP_CLOSE, EPIPE,
		  POLLERR | POLLHUP | HUP_IN | OUT, 0, false },
		{ "a reset in CLOSING", { CLOSE_SEND, PEER_FIN }, TCP_CLOSING, RST, TCP_CLOSE, ECONNRESET,
		  POLLERR | POLLHUP | HUP_IN | OUT, 0, false },
		{ "a reset in LAST-ACK", { PEER_FIN, CLOSE_SEND }, TCP_LAST_ACK, RST, TCP_CLOSE, ECONNRESET,
		  POLLERR | POLLHUP | HUP_IN | OUT, 0, false },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *srv = lc.server();
		struct tcp_sock *tp = tcp_sk(srv);
		/* What the server sends from here waits behind the client's owner. */
		lock_sock(lc.client());
		auto segment = [&](u8 flags, bool ack_all) {
			lock_sock(srv);
			/* A FIN already taken is sent again at its own place. */
			const u32 seq = tp->rcv_nxt - ((flags & TCPHDR_FIN) && (srv->sk_shutdown & RCV_SHUTDOWN) ? 1 : 0);
			const u32 ack = ack_all ? tp->snd_nxt : tp->snd_una;
			release_sock(srv);
			struct sk_buff *skb = crafted_segment(net, lc.cport(), lc.port(), seq, ack, flags, 1000, true,
							      tcp_time_stamp(), tcp_time_stamp(), 0);

			if (skb)
				deliver(skb);
			return skb != nullptr;
		};
		bool ok = true;

		for (const Step s : c.steps) {
			if (s == PEER_FIN)
				ok &= segment(TCPHDR_FIN | TCPHDR_ACK, false);
			else if (s == CLOSE_SEND)
				ok &= kernel_sock_shutdown(lc.server_sock(), SHUT_WR) == 0;
			else if (s == ACK_ALL)
				ok &= segment(TCPHDR_ACK, true);
		}
		KTEST_CASE_EQ(t, c.name, ok, true);
		KTEST_CASE_EQ(t, c.name, srv->sk_state, c.state_before);
		void (*state_change)(struct sock *) = srv->sk_state_change;
		void (*error_report)(struct sock *) = srv->sk_error_report;

		srv->sk_state_change = count_state_change;
		srv->sk_error_report = count_error_report;
		state_change_calls = error_report_calls = 0;
		const int tw0 = atomic_read(&tcp_death_row.tw_count);

		KTEST_CASE_EQ(t, c.name, segment(c.event == FIN ? TCPHDR_FIN | TCPHDR_ACK : TCPHDR_RST | TCPHDR_ACK, false),
			      true);
		srv->sk_state_change = state_change;
		srv->sk_error_report = error_report;
		KTEST_CASE_EQ(t, c.name, srv->sk_state, c.state_after);
		KTEST_CASE_EQ(t, c.name, srv->sk_err, c.err);
		KTEST_CASE_EQ(t, c.name, error_report_calls, c.err ? 1 : 0);
		/* Waiters wake for a change of state; a FIN sent again is only acknowledged. */
		KTEST_CASE_EQ(t, c.name, state_change_calls > 0, c.state_after != c.state_before);
		KTEST_CASE_EQ(t, c.name, tcp_poll(nullptr, lc.server_sock(), nullptr), c.poll);
		/* The FIN in FIN-WAIT-2 leaves a TIME-WAIT record in the socket's place. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&tcp_death_row.tw_count) - tw0,
			      c.event == FIN && c.state_before == TCP_FIN_WAIT2 ? 1 : 0);
		const struct inet_connection_sock *icsk = inet_csk(srv);

		KTEST_CASE_EQ(t, c.name, timer_pending(&icsk->icsk_retransmit_timer), c.rto_pending);
		if (c.state_after == TCP_CLOSE)
			KTEST_CASE_EQ(t, c.name, icsk->icsk_pending, 0);
		char buf[8];

		KTEST_CASE_EQ(t, c.name, recv_some(lc.server_sock(), buf, sizeof(buf)), c.read);
		int soerr = -1, optlen = sizeof(soerr);

		KTEST_CASE_EQ(t, c.name,
			      kernel_getsockopt(lc.server_sock(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr),
						&optlen),
			      0);
		/* The error is told once: by the read that found no data before it, else here. */
		KTEST_CASE_EQ(t, c.name, soerr, c.read < 0 ? 0 : c.err);
		KTEST_CASE_EQ(t, c.name, recv_some(lc.server_sock(), buf, sizeof(buf)), 0);
		release_sock(lc.client());
	}
}

/*
 * A listener that defers accepting: the bare ACK ending the handshake
 * makes no connection yet and is counted ("TCPDeferAcceptDrop"); the
 * first data makes the connection, which accept then returns with the
 * data.
 */
void deferred_accept_waits_for_data(struct ktest *t)
{
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	struct net *nb = lp.net(1);
	KSock l(nb), cl(lp.net(0));

	KTEST_ASSERT(t, l.get() && cl.get());
	KTEST_ASSERT(t, l.bind(A(10, 8, 0, 2), 5001) == 0 && kernel_listen(l.get(), 4) == 0);
	/* What the (not yet built) TCP_DEFER_ACCEPT option would store: defer for the first retransmission. */
	inet_csk(l.get()->sk)->icsk_accept_queue.rskq_defer_accept = 1;
	const long drops0 = NET_READ_STATS(nb, VARNO_MIB_TCPDEFERACCEPTDROP);
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(10, 8, 0, 2);
	sin.sin_port = __builtin_bswap16(5001);
	KTEST_ASSERT(t, kernel_connect(cl.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	KTEST_EXPECT(t, wait_for([&] { return NET_READ_STATS(nb, VARNO_MIB_TCPDEFERACCEPTDROP) > drops0; }));
	struct socket *srv = nullptr;

	KTEST_EXPECT_EQ(t, kernel_accept(l.get(), &srv, O_NONBLOCK), -EAGAIN);
	struct kvec v = { .iov_base = const_cast<char *>("hello"), .iov_len = 5 };
	struct msghdr m = {};

	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, 5) == 5);
	KTEST_ASSERT(t, kernel_accept(l.get(), &srv, 0) == 0);
	char buf[8] = {};
	struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
	struct msghdr rm = {};

	KTEST_EXPECT_EQ(t, kernel_recvmsg(srv, &rm, &r, 1, sizeof(buf), 0), 5);
	KTEST_EXPECT(t, !memcmp(buf, "hello", 5));
	KTEST_EXPECT_EQ(t, NET_READ_STATS(nb, VARNO_MIB_TCPDEFERACCEPTDROP) - drops0, 1L);
	sock_release(srv);
}

/*
 * A long non-blocking write over a link that answers at once: the ACKs
 * that come in while it copies wait on the socket's backlog, and the write
 * takes them whenever it starts a new buffer. They free what they
 * acknowledge, so the write queues more than the send buffer holds in one
 * call instead of stopping once it is full; the data arrives intact.
 */
void a_long_write_takes_its_acks_between_buffers(struct ktest *t)
{
	constexpr u32 PIECES = 64, PIECE = 16384;
	char *out = static_cast<char *>(kmalloc(PIECE, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(PIECE, GFP_KERNEL));
	struct kvec *v = static_cast<struct kvec *>(kmalloc(PIECES * sizeof(*v), GFP_KERNEL));

	KTEST_ASSERT(t, out && in && v);
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;
	int rcvbuf = 8 << 20, sndbuf = 64 << 10;
	u32 rmem_max0 = sysctl_rmem_max;

	/*
	 * A receive buffer that the unread data does not fill: the receiver
	 * keeps acknowledging every other segment at once instead of holding
	 * its ACKs back for a shrinking window.
	 */
	sysctl_rmem_max = rcvbuf;
	int set_rcvbuf = l.get() ? kernel_setsockopt(l.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&rcvbuf),
						     sizeof(rcvbuf)) : -1;

	sysctl_rmem_max = rmem_max0;
	KTEST_ASSERT(t, set_rcvbuf == 0);
	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&sndbuf),
					  sizeof(sndbuf)) == 0);
	bool intact;

	/* The receiver's window and the congestion window opened first: they do not limit the write. */
	KTEST_ASSERT(t, pump(cl.get(), srv, PIECES * PIECE, out, in, &intact, false, true) == PIECES * PIECE && intact);
	for (u32 i = 0; i < PIECE; i++)
		out[i] = (char)loss_pattern(i);
	for (u32 i = 0; i < PIECES; i++)
		v[i] = { .iov_base = out, .iov_len = PIECE };
	struct msghdr m = {};

	m.msg_flags = MSG_DONTWAIT;
	int r = kernel_sendmsg(cl.get(), &m, v, PIECES, PIECES * PIECE);
	int limit = READ_ONCE(cl.get()->sk->sk_sndbuf);

	/* Without the ACKs it could take the buffer's worth and one more buffer at most. */
	if (r <= limit + 65536)
		ktest_fail(t, __FILE__, __LINE__, "the write took %d bytes with a send buffer of %d (window %u)", r,
			   limit, tcp_sk(cl.get()->sk)->snd_wnd);
	u32 got = 0;

	KTEST_EXPECT(t, wait_for([&] {
		struct kvec rv = { .iov_base = in, .iov_len = PIECE };
		struct msghdr rm = {};
		int n;

		while ((n = kernel_recvmsg(srv, &rm, &rv, 1, PIECE, MSG_DONTWAIT)) > 0) {
			for (int i = 0; i < n; i++)
				intact &= (u8)in[i] == loss_pattern((got + (u32)i) % PIECE);
			got += (u32)n;
		}
		return r > 0 && got == (u32)r;
	}));
	KTEST_EXPECT(t, intact);
	sock_release(srv);
	kfree(v);
	kfree(out);
	kfree(in);
}

/*
 * The give-up clock: boundary retransmissions take as long as exponential
 * back-off from the minimum time-out (the initial one for a SYN) makes
 * them, linear once the back-off reaches the maximum time-out; a given
 * time-out replaces that, and no retransmission yet never times out.
 */
void retransmission_give_up_times(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 retransmits;
		unsigned int boundary, timeout;
		bool syn;
		u32 elapsed;
		bool expect;
	} cases[] = {
		{ "nothing retransmitted", 0, 0, 0, false, 100000, false },
		{ "three back-offs, just short", 3, 3, 0, false, 15 * TCP_RTO_MIN - 1, false },
		{ "three back-offs, reached", 3, 3, 0, false, 15 * TCP_RTO_MIN, true },
		{ "fifteen, short of linear part", 15, 15, 0, false, 1023 * TCP_RTO_MIN + 6 * TCP_RTO_MAX - 1, false },
		{ "fifteen, with six maximal time-outs", 15, 15, 0, false, 1023 * TCP_RTO_MIN + 6 * TCP_RTO_MAX, true },
		{ "six SYN retransmissions, short", 6, 6, 0, true, 127 * TCP_TIMEOUT_INIT - 1, false },
		{ "six SYN retransmissions, reached", 6, 6, 0, true, 127 * TCP_TIMEOUT_INIT, true },
		{ "user time-out not yet", 1, 15, 500, false, 499, false },
		{ "user time-out passed", 1, 15, 500, false, 500, true },
		/* A large tcp_retries2: the linear part is counted in full, not wrapped at 32 bits. */
		{ "100000, short", 1, 100000, 0, false, 1023 * TCP_RTO_MIN + 99991U * TCP_RTO_MAX - 1, false },
		{ "100000, reached", 1, 100000, 0, false, 1023 * TCP_RTO_MIN + 99991U * TCP_RTO_MAX, true },
		{ "143200: past what the clock counts", 1, 143200, 0, false, 1000000, false },
	};
	KSock s(&init_net);

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;

	lock_sock(sk);
	for (const auto &c : cases) {
		inet_csk(sk)->icsk_retransmits = c.retransmits;
		bool got;
		u32 now;

		/* The answer counts only when no tick passed while it was worked out. */
		do {
			now = tcp_time_stamp();
			tcp_sk(sk)->retrans_stamp = now - c.elapsed;
			got = retransmits_timed_out(sk, c.boundary, c.timeout, c.syn);
		} while (tcp_time_stamp() != now);
		KTEST_CASE_EQ(t, c.name, got, c.expect);
	}
	inet_csk(sk)->icsk_retransmits = 0;
	tcp_sk(sk)->retrans_stamp = 0;
	release_sock(sk);
}

/*
 * A path that loses every data segment: the retransmission timer backs off
 * once per time-out, and the connection is given up (ETIMEDOUT) once the
 * namespace's tcp_retries2 retransmissions went unanswered.
 */
void retransmissions_end_at_retries2(struct ktest *t)
{
	static const struct {
		const char *name;
		int retries2;
	} cases[] = {
		{ "two retransmissions", 2 },
		{ "three retransmissions", 3 },
	};
	char *out = static_cast<char *>(kzalloc(4096, GFP_KERNEL));

	KTEST_ASSERT(t, out);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		LossyPair lp(1);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;

		na->ipv4.sysctl_tcp_retries2 = c.retries2;
		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		struct sock *sk = cl.get()->sk;
		struct kvec v = { .iov_base = out, .iov_len = 4096 };
		struct msghdr m = {};
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);
		long probes0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES);

		m.msg_flags = MSG_DONTWAIT;
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(cl.get(), &m, &v, 1, 4096), 4096);
		KTEST_CASE_EQ(t, c.name, wait_for([&] { return READ_ONCE(sk->sk_err) != 0; }), true);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, sk->sk_err, ETIMEDOUT);
		/*
		 * Given up once the retransmissions took as long as retries2
		 * back-offs from the minimum time-out would: the probe's
		 * resend started the clock a little after the first send, so
		 * that can take one back-off more.
		 */
		const unsigned int backoff = inet_csk(sk)->icsk_backoff;

		KTEST_CASE_EQ(t, c.name, retransmits_timed_out(sk, (unsigned int)c.retries2, 0, false), true);
		KTEST_CASE_EQ(t, c.name, backoff >= (unsigned int)c.retries2 && backoff <= (unsigned int)c.retries2 + 1,
			      true);
		release_sock(sk);
		/* Besides the tail loss probe before the first time-out, one retransmission per time-out. */
		KTEST_CASE_EQ(t, c.name,
			      TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0 -
				      (NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES) - probes0),
			      (long)backoff);
		sock_release(srv);
	}
	kfree(out);
}

/*
 * A thin stream's linear time-outs (TCP_THIN_LINEAR_TIMEOUTS) take the
 * time-out of the round-trip estimate, not backed off; while no round trip
 * was measured yet (a handshake whose SYN went again, without timestamps,
 * its time-out seeded from a cached round trip) there is no estimate, and
 * the time-out it has stays: an estimate of nothing would resend every
 * tick.
 */
void thin_stream_time_out_without_an_estimate(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 srtt_us, rttvar_us;
		u32 rto;
	} cases[] = {
		{ "no round trip measured: the time-out stays", 0, 0, TCP_TIMEOUT_INIT },
		{ "100 ms measured, 200 ms variation: 300 ms", 8 * 100000, 200000, 300 * HZ / 1000 },
	};
	for (const auto &c : cases) {
		TcpSettings set(0, 1, 1);
		LossyPair lp(1);

		KTEST_ASSERT(t, lp.ok());
		KSock l(lp.net(1)), cl(lp.net(0));
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, lossy_connect_and_send(l, cl, &srv, 100));
		struct sock *sk = cl.get()->sk;
		struct inet_connection_sock *icsk = inet_csk(sk);
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->packets_out, 1u);
		tp->thin_lto = 1;
		tp->srtt_us = c.srtt_us;
		tp->rttvar_us = c.rttvar_us;
		icsk->icsk_rto = TCP_TIMEOUT_INIT;
		icsk->icsk_retransmits = 0;
		icsk->icsk_backoff = 0;
		tcp_retransmit_timer(sk);
		KTEST_CASE_EQ(t, c.name, icsk->icsk_retransmits, (u8)1);
		KTEST_CASE_EQ(t, c.name, icsk->icsk_backoff, (u8)0);
		KTEST_CASE_EQ(t, c.name, icsk->icsk_rto, c.rto);
		KTEST_CASE_EQ(t, c.name, icsk->icsk_pending, (u8)ICSK_TIME_RETRANS);
		KTEST_CASE_EQ(t, c.name, time_after(icsk->icsk_timeout, jiffies), true);
		/* The rest of the connection's life at an ordinary pace. */
		tp->thin_lto = 0;
		icsk->icsk_rto = TCP_TIMEOUT_INIT;
		release_sock(sk);
		sock_release(srv);
	}
}

/*
 * A connection kept retransmitting for long (a large tcp_retries2 or
 * TCP_USER_TIMEOUT: 256 time-outs at the 120 s limit take eight and a half
 * hours) keeps its retransmission and back-off counts at their limit
 * instead of wrapping them to 0, so that the time-out after that still
 * checks the give-up time and ends the connection with ETIMEDOUT.
 */
void retransmission_counts_stay_at_their_limit(struct ktest *t)
{
	TcpSettings set(1, 1, 1);
	LossyPair lp(1);

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, lossy_connect_and_send(l, cl, &srv, 100));
	struct sock *sk = cl.get()->sk;
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	lock_sock(sk);
	KTEST_EXPECT_EQ(t, tp->packets_out, 1u);
	/* The 255th retransmission just went, well within the give-up time. */
	icsk->icsk_retransmits = U8_MAX;
	icsk->icsk_backoff = U8_MAX;
	icsk->icsk_rto = TCP_RTO_MAX;
	tp->retrans_stamp = tcp_time_stamp();
	tcp_retransmit_timer(sk);
	KTEST_EXPECT_EQ(t, icsk->icsk_retransmits, U8_MAX);
	KTEST_EXPECT_EQ(t, icsk->icsk_backoff, U8_MAX);
	KTEST_EXPECT_EQ(t, icsk->icsk_rto, (u32)TCP_RTO_MAX);
	KTEST_EXPECT_EQ(t, sk->sk_err, 0);
	/* The next time-out finds tcp_retries2's time (15 back-offs) passed: given up. */
	tp->retrans_stamp = tcp_time_stamp() - (1023 * TCP_RTO_MIN + 6 * TCP_RTO_MAX);
	tcp_retransmit_timer(sk);
	KTEST_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
	release_sock(sk);
	sock_release(srv);
}

/*
 * The retransmission walk during a SACK recovery, with RACK off so that
 * only the scoreboard decides. The first flight (the initial window of ten
 * segments) goes out while the receiver's ACKs are held; they come as one
 * round trip. A run of lost segments goes again once each, in order. A
 * hole above the last lost segment, with too little SACKed above it to be
 * marked lost, goes forward when nothing new could be sent instead
 * ("TCPForwardRetrans") rather than waiting for the timer; while new data
 * can go, that is sent, and its SACKs mark the hole.
 */
void retransmission_walk_repairs_holes(struct ktest *t)
{
	static const u32 run[] = { 3, 4, 5, 6 };
	static const u32 top_hole[] = { 2, 9 };
	static const struct {
		const char *name;
		const u32 *drops;
		unsigned int n_drops;
		u32 segs;
		int fack;
		long forward; /* forward retransmissions, -1: as the walk finds them */
	} cases[] = {
		{ "a run of four lost, each sent again once in order", run, 4, 40, 1, -1 },
		{ "a hole near the top goes forward when nothing new can", top_hole, 2, 10, 0, 1 },
		{ "with new data to send the hole waits for its SACKs", top_hole, 2, 40, 0, 0 },
	};
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	int recovery0 = sysctl_tcp_recovery, fack0 = sysctl_tcp_fack;

	KTEST_ASSERT(t, out && in);
	for (u32 i = 0; i < 16384; i++)
		out[i] = (char)loss_pattern(i);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		u32 drop[4];
		LossyPair lp(0, drop, c.n_drops);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;
		int one = 1, sndbuf = 1 << 20;

		for (unsigned int i = 0; i < ARRAY_SIZE(drop); i++)
			drop[i] = ~0U;
		sysctl_tcp_recovery = 0;
		sysctl_tcp_fack = c.fack;
		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&sndbuf),
						  sizeof(sndbuf)) == 0);
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		LossWatch &w = lp.watch(0);
		unsigned long flags;

		lock_sock(sk);
		u32 total = c.segs * tcp_current_mss(sk);
		release_sock(sk);
		w.lock(&flags);
		for (unsigned int i = 0; i < c.n_drops; i++)
			drop[i] = w.new_frames + c.drops[i];
		w.unlock(flags);
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);
		long timeouts0 = rto_episodes(na);
		long forward0 = NET_READ_STATS(na, VARNO_MIB_TCPFORWARDRETRANS);
		long recov0 = NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY);
		u32 sent = 0, got = 0;
		bool intact = true;

		lp.watch(1).hold = true;
		while (sent < total) {
			u32 n = 16384 - sent % 16384 < total - sent ? 16384 - sent % 16384 : total - sent;
			struct kvec v = { .iov_base = out + sent % 16384, .iov_len = n };
			struct msghdr m = {};

			m.msg_flags = MSG_DONTWAIT;
			int r = kernel_sendmsg(cl.get(), &m, &v, 1, n);

			KTEST_ASSERT(t, r > 0);
			sent += (u32)r;
		}
		KTEST_CASE_EQ(t, c.name, wait_for([&] {
			struct kvec v = { .iov_base = in, .iov_len = 16384 };
			struct msghdr m = {};
			int r;

			lp.release(1, true);
			while ((r = kernel_recvmsg(srv, &m, &v, 1, 16384, MSG_DONTWAIT)) > 0) {
				for (int i = 0; i < r; i++)
					intact &= (u8)in[i] == loss_pattern((got + (u32)i) % 16384);
				got += (u32)r;
			}
			return got == total && READ_ONCE(tp->snd_una) == READ_ONCE(tp->snd_nxt);
		}), true);
		lp.release(1);
		sysctl_tcp_recovery = recovery0;
		sysctl_tcp_fack = fack0;
		KTEST_CASE_EQ(t, c.name, got, total);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, w.n_dropped, c.n_drops);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY) - recov0, 1);
		KTEST_CASE_EQ(t, c.name, rto_episodes(na) - timeouts0, 0);
		if (c.forward >= 0)
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPFORWARDRETRANS) - forward0, c.forward);
		/* Each hole once, in the order of the stream, and nothing else. */
		KTEST_CASE_EQ(t, c.name, w.n_retrans, c.n_drops);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0, (long)c.n_drops);
		bool in_order = w.n_retrans == c.n_drops;

		for (unsigned int i = 0; in_order && i < c.n_drops; i++)
			in_order = w.retrans_seq[i] == w.dropped_seq[i];
		KTEST_CASE_EQ(t, c.name, in_order, true);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * A connecting SYN that asked for ECN (ECE and CWR) and went unanswered
 * is sent again without them when tcp_ecn_fallback is on, so a path that
 * drops such SYNs still connects, without ECN; with the setting off the
 * retransmitted SYN asks again and ECN is negotiated.
 */
void retransmitted_syn_falls_back_from_ecn(struct ktest *t)
{
	static const struct {
		const char *name;
		int fallback;
		bool ecn;
	} cases[] = {
		{ "fallback on: the second SYN asks no more", 1, false },
		{ "fallback off: it asks again", 0, true },
	};
	constexpr u8 SYN_ECN = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;

	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		LossyPair lp(0);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);

		na->ipv4.sysctl_tcp_ecn = 1;
		na->ipv4.sysctl_tcp_ecn_fallback = c.fallback;
		lp.net(1)->ipv4.sysctl_tcp_ecn = 2;
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;
		LossWatch &w = lp.watch(0);
		long synretrans0 = NET_READ_STATS(na, VARNO_MIB_TCPSYNRETRANS);

		w.drop_syns = 1;
		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_CASE_EQ(t, c.name, w.n_syns, 2U);
		KTEST_CASE_EQ(t, c.name, w.syn_flags[0] & SYN_ECN, SYN_ECN);
		KTEST_CASE_EQ(t, c.name, w.syn_flags[1] & SYN_ECN, c.ecn ? SYN_ECN : TCPHDR_SYN);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPSYNRETRANS) - synretrans0, 1);
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(cl.get()->sk)->ecn_flags & TCP_ECN_OK), c.ecn);
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(srv->sk)->ecn_flags & TCP_ECN_OK), c.ecn);
		sock_release(srv);
	}
}

/*
 * A timeout that was not needed: the peer's ACKs are held back until the
 * retransmission timer fired, then arrive. With timestamps they echo a
 * time before the retransmission, without them F-RTO sees data that was
 * never retransmitted acknowledged; either way the reduction is undone and
 * the window and threshold come back. With neither, the receiver's D-SACK
 * of the needless retransmission undoes it later.
 */
/* Reno without its undo operation. */
constinit struct tcp_congestion_ops noundo_ops;

/*
 * Reno as it is, watched: each ACK's window and threshold before it is
 * taken, and the window a timeout's undo leaves (taken as Loss gives way
 * to Open, just after the undo).
 */
constinit struct tcp_congestion_ops reno_seen_ops;
struct {
	u32 ack_cwnd, ack_ssthresh;	/* as the last ACK found them */
	u32 from_cwnd, from_ssthresh;	/* as the undoing ACK found them */
	u32 undone;			/* the window after the undo; 0: none yet */
} reno_seen;

void reno_seen_ack(struct sock *sk, u32)
{
	reno_seen.ack_cwnd = tcp_sk(sk)->snd_cwnd;
	reno_seen.ack_ssthresh = tcp_sk(sk)->snd_ssthresh;
}

void reno_seen_state(struct sock *sk, u8 state)
{
	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Loss && state == TCP_CA_Open && !reno_seen.undone) {
		reno_seen.from_cwnd = reno_seen.ack_cwnd;
		reno_seen.from_ssthresh = reno_seen.ack_ssthresh;
		reno_seen.undone = tcp_sk(sk)->snd_cwnd;
	}
}

void spurious_timeout_undone(struct ktest *t)
{
	static const struct {
		const char *name;
		int timestamps, frto;
		long loss_undo, spurious, dsack_undo;
		u32 total;
		const char *ca;
		u32 window; /* held at this many segments before the loss; 0: as it grew */
	} cases[] = {
		{ "timestamps show the originals arrived", 1, 2, 1, 0, 0, 64 * 1024, "reno", 0 },
		{ "without timestamps F-RTO finds the timeout spurious", 0, 2, 1, 1, 0, 64 * 1024, "reno", 0 },
		{ "without either the D-SACK of the retransmission does", 0, 0, 0, 0, 1, 64 * 1024, "reno", 0 },
		/* Four segments: the originals' ACKs leave nothing in flight before the D-SACK comes. */
		{ "a D-SACK with nothing left in flight does too", 0, 0, 0, 0, 1, 4 * 1024, "reno", 0 },
		/* An algorithm without an undo operation gets twice the restored threshold back. */
		{ "undone without the algorithm's undo operation", 1, 2, 1, 0, 0, 64 * 1024, "ktest_noundo", 0 },
		/*
		 * Reno has none either: from an odd window of 9 its threshold was 4,
		 * and the undo gives 8, not the 9 the window was.
		 */
		{ "reno's undo at an odd window gives twice the threshold", 1, 2, 1, 0, 0, 64 * 1024, "ktest_reno_seen", 9 },
	};
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	int frto0 = sysctl_tcp_frto;

	KTEST_ASSERT(t, out && in);
	noundo_ops = tcp_reno;
	INIT_LIST_HEAD(&noundo_ops.list);
	strscpy(noundo_ops.name, "ktest_noundo", sizeof(noundo_ops.name));
	noundo_ops.undo_cwnd = nullptr;
	KTEST_ASSERT(t, tcp_register_congestion_control(&noundo_ops) == 0);
	reno_seen_ops = tcp_reno;
	INIT_LIST_HEAD(&reno_seen_ops.list);
	strscpy(reno_seen_ops.name, "ktest_reno_seen", sizeof(reno_seen_ops.name));
	reno_seen_ops.in_ack_event = reno_seen_ack;
	reno_seen_ops.set_state = reno_seen_state;
	KTEST_ASSERT(t, tcp_register_congestion_control(&reno_seen_ops) == 0);
	for (const auto &c : cases) {
		TcpSettings set(c.timestamps, 1, 1);
		LossyPair lp(0);

		sysctl_tcp_frto = c.frto;
		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;
		int sndbuf = 1 << 20;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		kernel_setsockopt(cl.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&sndbuf), sizeof(sndbuf));
		/* Reno: CUBIC's HyStart would end slow start on the held ACKs' long round trips. */
		char ca[TCP_CA_NAME_MAX];

		strscpy(ca, c.ca, sizeof(ca));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_CONGESTION, ca, (unsigned)strlen(ca)) == 0);
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		bool intact;

		/* A round trip measured first: the timer runs at its minimum. */
		KTEST_ASSERT(t, pump(cl.get(), srv, 4096, out, in, &intact) == 4096 && intact);
		lock_sock(sk);
		if (c.window) {
			tp->snd_cwnd = c.window;
			tp->snd_cwnd_clamp = c.window;
		}
		u32 cwnd0 = tp->snd_cwnd, ssthresh0 = tp->snd_ssthresh;
		reno_seen = {};
		release_sock(sk);
		long undo0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSSUNDO);
		long spurious0 = NET_READ_STATS(na, VARNO_MIB_TCPSPURIOUSRTOS);
		long timeouts0 = rto_episodes(na);
		long dsack_undo0 = NET_READ_STATS(na, VARNO_MIB_TCPDSACKUNDO);

		lp.watch(1).hold = true;
		for (u32 i = 0; i < 16384; i++)
			out[i] = (char)loss_pattern(i);
		u32 sent = 0;

		while (sent < c.total) {
			u32 off = sent % 16384;
			u32 n = min(16384 - off, c.total - sent);
			struct kvec v = { .iov_base = out + off, .iov_len = n };
			struct msghdr m = {};

			m.msg_flags = MSG_DONTWAIT;
			int r = kernel_sendmsg(cl.get(), &m, &v, 1, n);

			KTEST_ASSERT(t, r > 0);
			sent += (u32)r;
		}
		/* The timer fired and sent the head again (its duplicate's ACK is held too). */
		KTEST_ASSERT(t, wait_for([&] {
			return rto_episodes(na) > timeouts0 &&
			       READ_ONCE(inet_csk(sk)->icsk_ca_state) == TCP_CA_Loss && READ_ONCE(tp->total_retrans) > 0;
		}));
		msleep(10);
		lp.release(1);
		u32 got = 0;

		KTEST_ASSERT(t, wait_for([&] {
			struct kvec v = { .iov_base = in, .iov_len = 16384 };
			struct msghdr m = {};
			int r;

			while ((r = kernel_recvmsg(srv, &m, &v, 1, 16384, MSG_DONTWAIT)) > 0) {
				for (int i = 0; i < r; i++)
					intact &= (u8)in[i] == loss_pattern((got + (u32)i) % 16384);
				got += (u32)r;
			}
			return got == c.total && READ_ONCE(tp->snd_una) == READ_ONCE(tp->snd_nxt);
		}));
		sysctl_tcp_frto = frto0;
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPLOSSUNDO) - undo0, c.loss_undo);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPSPURIOUSRTOS) - spurious0, c.spurious);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPDSACKUNDO) - dsack_undo0, c.dsack_undo);
		lock_sock(sk);
		if (c.loss_undo && !c.window)
			KTEST_CASE_EQ(t, c.name, tp->snd_cwnd >= cwnd0, true);
		/* The undo's window: twice the loss's threshold, or the window then if larger. */
		if (c.window) {
			KTEST_CASE_EQ(t, c.name, reno_seen.from_ssthresh, c.window / 2);
			KTEST_CASE_EQ(t, c.name, reno_seen.undone, max(reno_seen.from_cwnd, reno_seen.from_ssthresh << 1));
		}
		KTEST_CASE_EQ(t, c.name, tp->snd_ssthresh, ssthresh0);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_ca_state, TCP_CA_Open);
		release_sock(sk);
		sock_release(srv);
	}
	sysctl_tcp_frto = frto0;
	kfree(out);
	kfree(in);
	tcp_unregister_congestion_control(&reno_seen_ops);
	tcp_unregister_congestion_control(&noundo_ops);
}

/*
 * A segment overtaken by three later ones: the SACKs start a recovery, but
 * the segment was only late, which the ACKs show (a hole filled before its
 * retransmission went, or a D-SACK of the retransmission): the reduction is
 * undone and the threshold comes back.
 */
void reordering_undone(struct ktest *t)
{
	constexpr u32 TOTAL = 256 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	struct net *na = lp.net(0);
	KSock l(lp.net(1)), cl(na);
	struct socket *srv = nullptr;
	char reno[] = "reno";

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1) == 0);
	struct tcp_sock *tp = tcp_sk(cl.get()->sk);
	u32 ssthresh0 = tp->snd_ssthresh;
	long recov0 = NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY);
	long undo0 = NET_READ_STATS(na, VARNO_MIB_TCPDSACKUNDO) + NET_READ_STATS(na, VARNO_MIB_TCPPARTIALUNDO) +
		     NET_READ_STATS(na, VARNO_MIB_TCPFULLUNDO);
	bool intact;

	lp.watch(0).reorder_new = 20;
	u32 got = pump(cl.get(), srv, TOTAL, out, in, &intact);

	KTEST_EXPECT_EQ(t, got, TOTAL);
	KTEST_EXPECT(t, intact);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY) - recov0, 1);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(na, VARNO_MIB_TCPDSACKUNDO) + NET_READ_STATS(na, VARNO_MIB_TCPPARTIALUNDO) +
				   NET_READ_STATS(na, VARNO_MIB_TCPFULLUNDO) - undo0,
			1);
	lock_sock(cl.get()->sk);
	KTEST_EXPECT_EQ(t, tp->snd_ssthresh, ssthresh0);
	release_sock(cl.get()->sk);
	sock_release(srv);
	kfree(out);
	kfree(in);
}

/*
 * The last segment of a burst lost: no duplicate ACK follows it. A tail
 * loss probe resends it about two round trips after the last ACK, before
 * the retransmission timer fires, and the ACK of later data counts the
 * repair (the window is reduced as for any loss). With probes off
 * (tcp_early_retrans below 3) the timer has to repair it.
 */
void tail_loss_repaired_by_a_probe(struct ktest *t)
{
	static const struct {
		const char *name;
		int early_retrans;
		long probes, probe_recoveries;
		bool timeout;
	} cases[] = {
		{ "a probe resends the tail before the timer", 3, 1, 1, false },
		{ "without probes the timer does", 2, 0, 0, true },
	};
	constexpr u32 SEGS = 5;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	int early0 = sysctl_tcp_early_retrans;

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		u32 drop[1] = { ~0U };
		LossyPair lp(0, drop, 1);

		sysctl_tcp_early_retrans = c.early_retrans;
		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;
		int one = 1;
		bool intact;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);

		/* A round trip measured first: the probe's delay follows it. */
		KTEST_ASSERT(t, pump(cl.get(), srv, 4096, out, in, &intact) == 4096 && intact);
		unsigned long flags;

		lock_sock(sk);
		u32 total = SEGS * tcp_current_mss(sk);
		release_sock(sk);
		/* The burst's last segment is the one lost. */
		lp.watch(0).lock(&flags);
		drop[0] = lp.watch(0).new_frames + SEGS;
		lp.watch(0).unlock(flags);
		long probes0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES);
		long recovered0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBERECOVERY);
		long timeouts0 = rto_episodes(na);
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);

		KTEST_CASE_EQ(t, c.name, pump(cl.get(), srv, total, out, in, &intact), total);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, lp.watch(0).n_dropped, 1U);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES) - probes0, c.probes);
		KTEST_CASE_EQ(t, c.name, rto_episodes(na) - timeouts0 > 0, c.timeout);
		/* Only the tail went again. */
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0, 1);
		lock_sock(sk);
		u32 ssthresh_before = tp->snd_ssthresh;
		release_sock(sk);
		/* Data past the probe: its ACK tells the probe repaired a loss. */
		KTEST_ASSERT(t, pump(cl.get(), srv, 4096, out, in, &intact) == 4096 && intact);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBERECOVERY) - recovered0,
			      c.probe_recoveries);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->tlp_high_seq, 0U);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_ca_state, TCP_CA_Open);
		if (c.probe_recoveries)
			KTEST_CASE_EQ(t, c.name, tp->snd_ssthresh < ssthresh_before, true);
		release_sock(sk);
		sock_release(srv);
	}
	sysctl_tcp_early_retrans = early0;
	kfree(out);
	kfree(in);
}

/*
 * A short flight (three segments, nothing more to send) whose first
 * segment is lost brings only two duplicate ACKs: too few for a fast
 * retransmit. Early retransmit (RFC 5827) recovers anyway, after a
 * quarter of a round trip, without the retransmission timer; with
 * tcp_early_retrans 0 (which also stops loss probes) the timer has to.
 */
void short_flight_recovered_early(struct ktest *t)
{
	static const struct {
		const char *name;
		int early_retrans;
		bool timeout;
	} cases[] = {
		{ "early retransmit", 3, false },
		{ "early retransmit off", 0, true },
	};
	constexpr u32 SEGS = 3;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	int early0 = sysctl_tcp_early_retrans;

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		u32 drop[1] = { ~0U };
		LossyPair lp(0, drop, 1);

		/* The setting applies to connections made after it. */
		sysctl_tcp_early_retrans = c.early_retrans;
		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;
		int one = 1;
		bool intact;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		struct sock *sk = cl.get()->sk;

		KTEST_ASSERT(t, pump(cl.get(), srv, 4096, out, in, &intact) == 4096 && intact);
		unsigned long flags;

		lock_sock(sk);
		u32 total = SEGS * tcp_current_mss(sk);
		release_sock(sk);
		lp.watch(0).lock(&flags);
		drop[0] = lp.watch(0).new_frames + 1;
		lp.watch(0).unlock(flags);
		long recov0 = NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY);
		long timeouts0 = rto_episodes(na);
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);

		KTEST_CASE_EQ(t, c.name, pump(cl.get(), srv, total, out, in, &intact), total);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, lp.watch(0).n_dropped, 1U);
		KTEST_CASE_EQ(t, c.name, rto_episodes(na) - timeouts0 > 0, c.timeout);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY) - recov0, c.timeout ? 0 : 1);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0, 1);
		sock_release(srv);
	}
	sysctl_tcp_early_retrans = early0;
	kfree(out);
	kfree(in);
}

/*
 * The receiver drops the data it had SACKed (here: the test empties its
 * out-of-order queue before the hole's retransmission arrives). The ACK of
 * the retransmission then ends where SACKed data begins: the sender takes
 * its scoreboard for wrong and times out within half a round trip (at
 * least 10 ms) instead of a whole retransmission timeout, resending
 * everything from the head (TCPSACKReneging); the data arrives intact.
 */
void reneged_sacks_time_out_early(struct ktest *t)
{
	constexpr u32 SEGS = 10;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	TcpSettings set(1, 1, 1);
	u32 drop[1] = { ~0U };
	LossyPair lp(0, drop, 1);

	KTEST_ASSERT(t, lp.ok());
	struct net *na = lp.net(0);
	KSock l(lp.net(1)), cl(na);
	struct socket *srv = nullptr;
	int one = 1;
	bool intact;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	struct sock *sk = cl.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	KTEST_ASSERT(t, pump(cl.get(), srv, 4096, out, in, &intact) == 4096 && intact);
	unsigned long flags;

	lock_sock(sk);
	u32 total = SEGS * tcp_current_mss(sk);
	release_sock(sk);
	KTEST_ASSERT(t, total <= 16384);
	lp.watch(0).lock(&flags);
	drop[0] = lp.watch(0).new_frames + 3;
	lp.watch(0).unlock(flags);
	long reneg0 = NET_READ_STATS(na, VARNO_MIB_TCPSACKRENEGING);
	long timeouts0 = rto_episodes(na);

	lp.watch(1).hold = true;
	for (u32 i = 0; i < total; i++)
		out[i] = (char)loss_pattern(i);
	struct kvec v = { .iov_base = out, .iov_len = total };
	struct msghdr m = {};

	m.msg_flags = MSG_DONTWAIT;
	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, total) == (int)total);
	struct tcp_sock *rtp = tcp_sk(srv->sk);

	/* The receiver holds the segments after the hole, and has SACKed them. */
	KTEST_ASSERT(t, wait_for([&] { return ofo_bytes(srv->sk) == (SEGS - 3) * (total / SEGS); }));
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(lp.watch(1).n_held) >= SEGS - 3; }));
	lock_sock(srv->sk);
	skb_rbtree_purge(&rtp->out_of_order_queue);
	rtp->rx_opt.num_sacks = 0;
	sk_mem_reclaim(srv->sk);
	release_sock(srv->sk);
	/* The SACKs reach the sender: it resends the hole, whose ACK is kept for the next round. */
	lp.release(1, true);
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(lp.watch(1).n_held) >= 1; }));
	lp.release(1, true);
	lock_sock(sk);
	bool early = rto_episodes(na) > timeouts0 ||
		     (inet_csk(sk)->icsk_pending == ICSK_TIME_RETRANS &&
		      !time_after(inet_csk(sk)->icsk_timeout, jiffies + msecs_to_jiffies(10) + 1));
	release_sock(sk);
	KTEST_EXPECT(t, early);
	u32 got = 0;

	KTEST_ASSERT(t, wait_for([&] {
		struct kvec rv = { .iov_base = in, .iov_len = 16384 };
		struct msghdr rm = {};
		int r;

		lp.release(1, true);
		while ((r = kernel_recvmsg(srv, &rm, &rv, 1, 16384, MSG_DONTWAIT)) > 0) {
			for (int i = 0; i < r; i++)
				intact &= (u8)in[i] == loss_pattern(got + (u32)i);
			got += (u32)r;
		}
		return got == total && READ_ONCE(tp->snd_una) == READ_ONCE(tp->snd_nxt);
	}));
	lp.release(1);
	KTEST_EXPECT(t, intact);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(na, VARNO_MIB_TCPSACKRENEGING) - reneg0, 1);
	KTEST_EXPECT(t, rto_episodes(na) > timeouts0);
	sock_release(srv);
	kfree(out);
	kfree(in);
}

/*
 * A tail loss probe while the device still holds the last segment's copy:
 * sending it again now would only queue behind that copy, so the probe
 * leaves it and goes back to the retransmission timer, with no refused
 * retransmission counted and no probe counted as sent. Once the device
 * lets the frames go, everything arrives intact.
 */
void loss_probe_waits_for_a_copy_in_the_device(struct ktest *t)
{
	constexpr u32 TOTAL = 2 * 1448;
	LinkPair<BelowWatch> lp("tlpq0", "tlpq1", 0x7d, A(10, 13, 0, 1), A(10, 13, 0, 2), 24,
				[](struct net_device *dev, void *) { dev->priv_flags |= IFF_NO_QUEUE; });

	KTEST_ASSERT(t, lp.ok());
	struct net *na = lp.net(0);
	KSock l(lp.net(1)), cl(na);
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, connected_pair(l, cl, A(10, 13, 0, 2), 5004, &srv));
	struct sock *sk = cl.get()->sk;
	char *buf = static_cast<char *>(kmalloc(TOTAL, GFP_KERNEL));

	KTEST_ASSERT(t, buf);
	for (u32 i = 0; i < TOTAL; i++)
		buf[i] = (char)loss_pattern(i);
	BelowWatch &w = lp.watch(0);

	w.peer = lp.dev[1];
	w.keep = true;
	long hostq0 = NET_READ_STATS(na, VARNO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
	long probes0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES);
	struct kvec v = { .iov_base = buf, .iov_len = TOTAL };
	struct msghdr m = {};

	m.msg_flags = MSG_DONTWAIT;
	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, TOTAL) == (int)TOTAL);
	lock_sock(sk);
	const u8 pending = inet_csk(sk)->icsk_pending;
	const unsigned long rto_at = jiffies + inet_csk(sk)->icsk_rto;
	release_sock(sk);
	/* Nothing more to send and no RTT sample beyond the handshake's: the probe is due well before the RTO. */
	KTEST_EXPECT_EQ(t, pending, ICSK_TIME_LOSS_PROBE);
	KTEST_EXPECT_EQ(t, atomic_read(&w.kept), 2);
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(inet_csk(sk)->icsk_pending) == ICSK_TIME_RETRANS; }));
	lock_sock(sk);
	const bool before_rto = time_before(jiffies, rto_at);
	const struct sk_buff *head = tcp_write_queue_head(sk);
	const u32 rto_due = head ? head->skb_mstamp.stamp_jiffies + inet_csk(sk)->icsk_rto : 0;
	const u32 timeout = (u32)inet_csk(sk)->icsk_timeout;
	release_sock(sk);

	KTEST_EXPECT_EQ(t, NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES) - probes0, 0);
	if (before_rto) {
		KTEST_EXPECT_EQ(t, NET_READ_STATS(na, VARNO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES) - hostq0, 0);
		/* The probe that did not go leaves the RTO where the head's send put it, not one RTO after the probe. */
		KTEST_EXPECT_EQ(t, timeout, rto_due);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&w.kept), 2);
	w.keep = false;
	for (int i = 0; i < atomic_read(&w.kept); i++)
		w.release(i);
	u32 got = 0;
	bool intact = true;

	KTEST_EXPECT(t, wait_for([&] {
		struct kvec rv = { .iov_base = buf, .iov_len = TOTAL };
		struct msghdr rm = {};
		int r;

		while ((r = kernel_recvmsg(srv, &rm, &rv, 1, TOTAL - got, MSG_DONTWAIT)) > 0) {
			for (int i = 0; i < r; i++)
				intact &= (u8)buf[i] == loss_pattern(got + (u32)i);
			got += (u32)r;
		}
		return got == TOTAL;
	}));
	KTEST_EXPECT(t, intact);
	kfree(buf);
	sock_release(srv);
}

/*
 * Loss marking in buffers of several segments (a sender with segmentation
 * offload), the flight held back so that no ACK interferes: a fast
 * retransmit without SACK marks only the head's first segment lost,
 * cutting it from the rest of its buffer, and retransmits that one; an
 * MTU change that the buffers' segments still fit marks nothing, however
 * long the buffers are. The held flight is then lost, and the data still
 * arrives whole.
 */
void loss_marking_in_multi_segment_buffers(struct ktest *t)
{
	enum Action : u8 { FAST_RETRANSMIT, MTU_STILL_FITS };
	static const struct {
		const char *name;
		Action action;
		u32 lost_out, retrans_out;
		u8 state;
		long recovery;
	} cases[] = {
		{ "fast retransmit marks one segment", FAST_RETRANSMIT, 1, 1, TCP_CA_Recovery, 1 },
		{ "segments that fit the MSS are not lost", MTU_STILL_FITS, 0, 0, TCP_CA_Open, 0 },
	};
	constexpr u32 SEGS = 8;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 0, 1);
		LossyPair lp(0, nullptr, 0, 0, true);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		bool intact;

		KTEST_ASSERT(t, pump(cl.get(), srv, 4096, out, in, &intact) == 4096 && intact);
		lock_sock(sk);
		const u32 total = SEGS * tcp_current_mss(sk);
		release_sock(sk);
		KTEST_ASSERT(t, total <= 16384);
		for (u32 i = 0; i < total; i++)
			out[i] = (char)loss_pattern(4096 + i);
		lp.watch(0).hold = true;
		struct kvec v = { .iov_base = out, .iov_len = total };
		struct msghdr m = {};

		m.msg_flags = MSG_DONTWAIT;
		KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, total) == (int)total);
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(tp->snd_nxt) == READ_ONCE(tp->write_seq); }));
		long recov0 = NET_READ_STATS(na, VARNO_MIB_TCPRENORECOVERY);

		lock_sock(sk);
		struct sk_buff *head = tcp_write_queue_head(sk);

		KTEST_CASE_EQ(t, c.name, tp->packets_out, SEGS);
		/* Without buffers of several segments nothing here is tested. */
		KTEST_ASSERT(t, head && tcp_skb_pcount(head) > 1);
		if (c.action == FAST_RETRANSMIT) {
			/* The duplicate ACKs' verdict, as a delayed early retransmit brings it. */
			tp->do_early_retrans = 1;
			tcp_resume_early_retransmit(sk);
		} else {
			tcp_simple_retransmit(sk);
		}
		head = tcp_write_queue_head(sk);
		KTEST_CASE_EQ(t, c.name, tp->lost_out, c.lost_out);
		KTEST_CASE_EQ(t, c.name, tp->retrans_out, c.retrans_out);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_ca_state, c.state);
		KTEST_CASE_EQ(t, c.name, tp->packets_out, SEGS);
		if (c.lost_out)
			KTEST_CASE_EQ(t, c.name, tcp_skb_pcount(head), c.lost_out);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPRENORECOVERY) - recov0, c.recovery);
		/* What was held is lost: the retransmissions bring it all. */
		lp.watch(0).hold = false;
		u32 got = 0;

		intact = true;
		KTEST_CASE_EQ(t, c.name, wait_for([&] {
			struct kvec rv = { .iov_base = in, .iov_len = 16384 };
			struct msghdr rm = {};
			int r;

			while ((r = kernel_recvmsg(srv, &rm, &rv, 1, 16384, MSG_DONTWAIT)) > 0) {
				for (int i = 0; i < r; i++)
					intact &= (u8)in[i] == loss_pattern(4096 + got + (u32)i);
				got += (u32)r;
			}
			return got == total;
		}), true);
		KTEST_CASE_EQ(t, c.name, intact, true);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * One segment lost from a flight that the congestion window limits (the
 * receiver's ACKs are held until the whole window is out). During the
 * recovery the sender neither stops nor bursts (proportional rate
 * reduction): while more than the new threshold is in flight it keeps
 * sending, each send beyond the first retransmission within
 * ssthresh × delivered / (window at the loss); below the threshold it only
 * fills up to it. What the wire shows during the recovery is what was
 * accounted for; the threshold is half the window, as Reno has it.
 */
void recovery_sends_in_proportion(struct ktest *t)
{
	static const struct {
		const char *name;
		int sack;
		int recovery_mib;
	} cases[] = {
		{ "with SACK", 1, VARNO_MIB_TCPSACKRECOVERY },
		{ "without SACK", 0, VARNO_MIB_TCPRENORECOVERY },
	};
	constexpr u32 WARM = 64 * 1024, BURST = 96 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, c.sack, 1);
		u32 drop[1] = { ~0U };
		LossyPair lp(0, drop, 1);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;
		int rcvbuf = 4 << 20, sndbuf = 1 << 20, one = 1;
		char reno[] = "reno";

		/* A receive window wider than the congestion window. */
		KTEST_ASSERT(t, l.get() && kernel_setsockopt(l.get(), SOL_SOCKET, SO_RCVBUF,
							     reinterpret_cast<char *>(&rcvbuf), sizeof(rcvbuf)) == 0);
		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		kernel_setsockopt(cl.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&sndbuf), sizeof(sndbuf));
		kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof(one));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1) == 0);
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		bool intact;

		/* Slow start opens the window first. */
		KTEST_ASSERT(t, pump(cl.get(), srv, WARM, out, in, &intact, false, true) == WARM && intact);
		long recov0 = NET_READ_STATS(na, c.recovery_mib);
		long timeouts0 = rto_episodes(na);
		unsigned long flags;
		LossWatch &w = lp.watch(0);

		/* The third segment of the next window is lost; its ACKs come once the window is out. */
		w.lock(&flags);
		drop[0] = w.new_frames + 3;
		w.unlock(flags);
		w.sender = sk;
		lp.watch(1).hold = true;
		u32 sent = 0;

		for (u32 i = 0; i < 16384; i++)
			out[i] = (char)loss_pattern(i);
		while (sent < BURST) {
			struct kvec v = { .iov_base = out + sent % 16384, .iov_len = 16384 - sent % 16384 };
			struct msghdr m = {};

			m.msg_flags = MSG_DONTWAIT;
			int r = kernel_sendmsg(cl.get(), &m, &v, 1, v.iov_len);

			KTEST_ASSERT(t, r > 0);
			sent += (u32)r;
		}
		u32 got = 0;

		/* Each release is one round trip: the ACKs of a whole window arrive together. */
		KTEST_ASSERT(t, wait_for([&] {
			struct kvec v = { .iov_base = in, .iov_len = 16384 };
			struct msghdr m = {};
			int r;

			lp.release(1, true);
			while ((r = kernel_recvmsg(srv, &m, &v, 1, 16384, MSG_DONTWAIT)) > 0) {
				for (int i = 0; i < r; i++)
					intact &= (u8)in[i] == loss_pattern((got + (u32)i) % 16384);
				got += (u32)r;
			}
			return got == BURST && READ_ONCE(tp->snd_una) == READ_ONCE(tp->snd_nxt);
		}));
		lp.release(1);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, w.n_dropped, 1U);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, c.recovery_mib) - recov0, 1);
		KTEST_CASE_EQ(t, c.name, rto_episodes(na) - timeouts0, 0);
		lock_sock(sk);
		u32 prr_out = tp->prr_out, delivered = tp->prr_delivered, prior = tp->prior_cwnd;
		u32 ssthresh = tp->snd_ssthresh;
		release_sock(sk);

		KTEST_CASE_EQ(t, c.name, (u32)atomic_read(&w.recovery_frames), prr_out);
		KTEST_CASE_EQ(t, c.name, delivered > 0, true);
		KTEST_CASE_EQ(t, c.name, ssthresh, prior / 2 > 2 ? prior / 2 : 2U);
		/* The retransmission and more while the flight came down. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&w.proportional_frames) >= 2, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&w.beyond_proportion), 0);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * A recovery from one really lost segment halves the threshold, and its
 * retransmission was needed: no D-SACK ever reports it. A tail loss probe
 * sent afterwards, while the peer's ACKs are late, makes the peer report
 * the probe's copy twice received. That D-SACK is about the probe only: the
 * reduction stays.
 */
void a_probes_duplicate_undoes_nothing(struct ktest *t)
{
	constexpr u32 WARM = 64 * 1024, BURST = 32 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	TcpSettings set(1, 1, 1);
	u32 drop[1] = { ~0U };
	LossyPair lp(0, drop, 1);

	KTEST_ASSERT(t, lp.ok());
	struct net *na = lp.net(0);
	KSock l(lp.net(1)), cl(na);
	struct socket *srv = nullptr;
	int one = 1;
	char reno[] = "reno";
	bool intact;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof(one));
	KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1) == 0);
	struct sock *sk = cl.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	LossWatch &w = lp.watch(0);
	unsigned long flags;

	KTEST_ASSERT(t, pump(cl.get(), srv, WARM, out, in, &intact) == WARM && intact);
	long recov0 = NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY);

	w.lock(&flags);
	drop[0] = w.new_frames + 3;
	w.unlock(flags);
	KTEST_ASSERT(t, pump(cl.get(), srv, BURST, out, in, &intact) == BURST && intact);
	KTEST_EXPECT_EQ(t, w.n_dropped, 1U);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(na, VARNO_MIB_TCPSACKRECOVERY) - recov0, 1);
	lock_sock(sk);
	u32 ssthresh = tp->snd_ssthresh;
	u8 state = inet_csk(sk)->icsk_ca_state;
	unsigned int mss = tcp_current_mss(sk);
	release_sock(sk);
	KTEST_EXPECT(t, ssthresh != TCP_INFINITE_SSTHRESH);
	KTEST_EXPECT_EQ(t, state, TCP_CA_Open);

	/* Two more segments whose ACKs are held until the probe went. */
	long probes0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES);
	long dsacks0 = NET_READ_STATS(na, VARNO_MIB_TCPDSACKRECV) + NET_READ_STATS(na, VARNO_MIB_TCPDSACKOFORECV);
	long undo0 = NET_READ_STATS(na, VARNO_MIB_TCPDSACKUNDO);

	lp.watch(1).hold = true;
	for (u32 i = 0; i < 2 * mss; i++)
		out[i] = (char)loss_pattern(WARM + BURST + i);
	struct kvec v = { .iov_base = out, .iov_len = 2 * mss };
	struct msghdr m = {};

	m.msg_flags = MSG_DONTWAIT;
	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, v.iov_len) == (int)(2 * mss));
	KTEST_ASSERT(t, wait_for([&] { return NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES) > probes0; }));
	u32 got = 0;

	KTEST_ASSERT(t, wait_for([&] {
		struct kvec rv = { .iov_base = in, .iov_len = 16384 };
		struct msghdr rm = {};
		int r;

		lp.release(1, true);
		while ((r = kernel_recvmsg(srv, &rm, &rv, 1, 16384, MSG_DONTWAIT)) > 0) {
			for (int i = 0; i < r; i++)
				intact &= (u8)in[i] == loss_pattern(WARM + BURST + got + (u32)i);
			got += (u32)r;
		}
		return got == 2 * mss && READ_ONCE(tp->snd_una) == READ_ONCE(tp->snd_nxt) &&
		       NET_READ_STATS(na, VARNO_MIB_TCPDSACKRECV) + NET_READ_STATS(na, VARNO_MIB_TCPDSACKOFORECV) >
			       dsacks0;
	}));
	lp.release(1);
	KTEST_EXPECT(t, intact);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(na, VARNO_MIB_TCPDSACKUNDO) - undo0, 0);
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, tp->snd_ssthresh, ssthresh);
	KTEST_EXPECT_EQ(t, tp->tlp_high_seq, 0U);
	release_sock(sk);
	sock_release(srv);
	kfree(out);
	kfree(in);
}

/*
 * ECN (RFC 3168): the connecting side asks with ECE and CWR on its SYN
 * when its namespace's tcp_ecn is 1; the listener accepts unless its
 * setting is 0. On a negotiated connection new data goes ECN-capable; a
 * router's congestion mark (three segments marked CE on the way) makes the
 * receiver echo ECE until the sender answers with CWR, once: the window is
 * reduced once, and nothing is retransmitted.
 */
void ecn_negotiated_and_marks_answered(struct ktest *t)
{
	static const struct {
		const char *name;
		int client, server;
		bool ecn;
	} cases[] = {
		{ "asked for and accepted", 1, 2, true },
		{ "asked for by both", 1, 1, true },
		{ "asked for, refused by the listener", 1, 0, false },
		{ "accepted but not asked for", 2, 2, false },
		{ "off on the connecting side", 0, 1, false },
	};
	constexpr u32 TOTAL = 128 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		LossyPair lp(0);

		KTEST_ASSERT(t, lp.ok());
		lp.net(0)->ipv4.sysctl_tcp_ecn = c.client;
		lp.net(1)->ipv4.sysctl_tcp_ecn = c.server;
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;
		char reno[] = "reno";

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1) == 0);
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);

		KTEST_CASE_EQ(t, c.name, !!(tp->ecn_flags & TCP_ECN_OK), c.ecn);
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(srv->sk)->ecn_flags & TCP_ECN_OK), c.ecn);
		LossWatch &snd = lp.watch(0), &rcv = lp.watch(1);
		int ece0 = atomic_read(&rcv.ece_frames), cwr0 = atomic_read(&snd.cwr_frames);
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);
		long fast0 = NET_READ_STATS(na, VARNO_MIB_TCPFASTRETRANS);
		long probes0 = NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES), rtos0 = rto_episodes(na);
		u32 ssthresh0 = tp->snd_ssthresh;
		bool intact;

		snd.ce_count = 3;
		snd.ce_new = 20;
		u32 got = pump(cl.get(), srv, TOTAL, out, in, &intact);

		KTEST_CASE_EQ(t, c.name, got, TOTAL);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&snd.ect_frames) > 0, c.ecn);
		KTEST_CASE_EQ(t, c.name, atomic_read(&snd.ce_marked), c.ecn ? 3 : 0);
		KTEST_CASE_EQ(t, c.name, atomic_read(&rcv.ece_frames) - ece0 > 0, c.ecn);
		/*
		 * One answer for the marks of one window. A mark that went out
		 * after the sender's CWR (the marked segments straddled two
		 * flights) is a new congestion event: one more answer each, no more.
		 */
		KTEST_CASE_EQ(t, c.name, atomic_read(&snd.cwr_frames) - cwr0, c.ecn ? atomic_read(&snd.ce_events) : 0);
		/* Only the receiver's data-less ACKs went back: nothing ECN-capable from it. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&rcv.ect_frames), 0);
		/*
		 * The marks are no loss: nothing is sent again, unless a host stall
		 * that held the ACKs back fired a loss probe or a time-out (a
		 * time-out lowers the threshold too, so that check is left then).
		 */
		const bool rto = rto_episodes(na) != rtos0;
		const bool timer = rto || NET_READ_STATS(na, VARNO_MIB_TCPLOSSPROBES) != probes0;
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPFASTRETRANS) - fast0, 0);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0 == 0 || timer, true);
		lock_sock(sk);
		if (!rto)
			KTEST_CASE_EQ(t, c.name, tp->snd_ssthresh < ssthresh0, c.ecn);
		KTEST_CASE_EQ(t, c.name, tp->ecn_flags & (TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR), 0);
		release_sock(sk);
		lock_sock(srv->sk);
		KTEST_CASE_EQ(t, c.name, tcp_sk(srv->sk)->ecn_flags & TCP_ECN_DEMAND_CWR, 0);
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(srv->sk)->ecn_flags & TCP_ECN_SEEN), c.ecn);
		release_sock(srv->sk);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * What a SYN asks for decides whether the listener's SYN-ACK accepts ECN
 * (ECE on it, never CWR): both ECE and CWR, on a SYN that is not itself
 * ECN-capable (a marked SYN comes from a path or peer that cannot be
 * trusted with ECN), with the listener's tcp_ecn not 0 or a route back to
 * the peer with the ECN feature ("ip route ... features ecn").
 */
void ecn_requests_from_syn_flags(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 flags;
		u8 tos;
		int setting;
		bool ece;
		bool route_ecn; /* from this case on, the route back has the ECN feature */
	} cases[] = {
		{ "ECE and CWR", TCPHDR_ECE | TCPHDR_CWR, INET_ECN_NOT_ECT, 2, true, false },
		{ "ECE and CWR with the setting 1", TCPHDR_ECE | TCPHDR_CWR, INET_ECN_NOT_ECT, 1, true, false },
		{ "ECE alone", TCPHDR_ECE, INET_ECN_NOT_ECT, 2, false, false },
		{ "CWR alone", TCPHDR_CWR, INET_ECN_NOT_ECT, 2, false, false },
		{ "neither", 0, INET_ECN_NOT_ECT, 2, false, false },
		{ "ECE and CWR on an ECN-capable SYN", TCPHDR_ECE | TCPHDR_CWR, INET_ECN_ECT_0, 2, false, false },
		{ "ECE and CWR on a SYN marked CE", TCPHDR_ECE | TCPHDR_CWR, INET_ECN_CE, 2, false, false },
		{ "ECE and CWR with the setting 0", TCPHDR_ECE | TCPHDR_CWR, INET_ECN_NOT_ECT, 0, false, false },
		{ "ECE and CWR with the setting 0, the route's feature", TCPHDR_ECE | TCPHDR_CWR, INET_ECN_NOT_ECT, 0, true,
		  true },
		{ "the same on an ECN-capable SYN", TCPHDR_ECE | TCPHDR_CWR, INET_ECN_ECT_0, 0, false, true },
	};
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;

	/* A connection first: both ends know each other's link address. */
	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	sock_release(srv);
	LossWatch &w = lp.watch(1);
	u16 sport = 41000;

	bool route_added = false;

	for (const auto &c : cases) {
		if (c.route_ecn && !route_added) {
			static constexpr RouteMetric mx[] = { { RTAX_FEATURES, RTAX_FEATURE_ECN } };

			KTEST_ASSERT(t, route_request(lp.net(1), RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_LINK,
						      lp.device(1)->ifindex, A(10, 8, 0, 1), 32, mx, ARRAY_SIZE(mx)) == 0);
			route_added = true;
		}
		lp.net(1)->ipv4.sysctl_tcp_ecn = c.setting;
		int syn0 = atomic_read(&w.syn_frames), ece0 = atomic_read(&w.ece_frames);
		int cwr0 = atomic_read(&w.cwr_frames);
		struct sk_buff *skb = crafted_segment(lp.net(1), sport++, 5001, 1000, 0, TCPHDR_SYN | c.flags, 65535, false,
						      0, 0, 0, A(10, 8, 0, 1), A(10, 8, 0, 2), c.tos);

		KTEST_ASSERT(t, skb);
		/* In through the device, as from the wire: routed like any arriving segment. */
		auto *iph = reinterpret_cast<struct iphdr *>(skb_push(skb, sizeof(struct iphdr)));

		ip_send_check(iph);
		auto *eth = reinterpret_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));

		memcpy(eth->h_dest, lp.device(1)->dev_addr, ETH_ALEN);
		memcpy(eth->h_source, lp.device(0)->dev_addr, ETH_ALEN);
		eth->h_proto = __builtin_bswap16(ETH_P_IP);
		skb->protocol = eth_type_trans(skb, lp.device(1));
		local_bh_disable();
		netif_rx(skb);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, wait_for([&] { return atomic_read(&w.syn_frames) > syn0; }), true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&w.ece_frames) - ece0, c.ece ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, atomic_read(&w.cwr_frames) - cwr0, 0);
	}
}

/*
 * Where a received urgent pointer puts the urgent byte: by default the
 * pointer names the byte after it (a pointer of 0 names the first byte),
 * with tcp_stdurg the byte itself; a byte beyond the segment is taken from
 * the next one.
 */
/* An in-kernel reader's actor: takes what the descriptor still allows into a buffer. */
int collect_actor(struct read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	size_t take = len < desc->count ? len : desc->count;
	auto *buf = static_cast<char *>(desc->arg.data);

	if (skb_copy_bits(skb, (int)offset, buf + desc->written, (int)take))
		return -EFAULT;
	desc->written += take;
	desc->count -= take;
	return (int)take;
}

/*
 * With an urgent byte pending, the bytes readable end at the urgent mark
 * when the byte is read out of band, and include it when it is kept in
 * line; an in-kernel reader stops at the mark either way.
 */
void urgent_mark_bounds_the_readable_bytes(struct ktest *t)
{
	static const struct {
		const char *name;
		int inline_oob;
		int readable, after_read;
	} cases[] = {
		{ "out of band", 0, 3, 0 },
		{ "kept in line", 1, 4, 1 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		LoopConn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		int v = c.inline_oob;

		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(lc.server_sock(), SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<char *>(&v),
						sizeof(v)),
			      0);
		KTEST_CASE_EQ(t, c.name, send_text(lc.client_sock(), "ab", 2), 2);
		struct kvec kv = { .iov_base = const_cast<char *>("cd"), .iov_len = 2 };
		struct msghdr m = {};

		m.msg_flags = MSG_OOB;
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(lc.client_sock(), &m, &kv, 1, 2), 2);
		struct tcp_sock *tp = tcp_sk(lc.server());

		KTEST_CASE_EQ(t, c.name, wait_for([&] {
				      return (READ_ONCE(tp->urg_data) & TCP_URG_VALID) &&
					     READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq) == 4;
			      }),
			      true);
		KTEST_CASE_EQ(t, c.name, tcp_peek_len(lc.server_sock()), c.readable);
		char buf[8] = {};
		struct read_descriptor_t desc = {};

		desc.arg.data = buf;
		desc.count = sizeof(buf);
		lock_sock(lc.server());
		KTEST_CASE_EQ(t, c.name, tcp_read_sock(lc.server(), &desc, collect_actor), 3);
		release_sock(lc.server());
		KTEST_CASE_EQ(t, c.name, memcmp(buf, "abc", 3), 0);
		KTEST_CASE_EQ(t, c.name, tcp_peek_len(lc.server_sock()), c.after_read);
	}
}

/*
 * An IPv6 stream socket is read as an IPv4 one is: a splice takes part of
 * the stream into a pipe (and refuses an offset), an in-kernel reader takes
 * more in place, the bytes readable are answered without the lock, and a
 * normal read gets the rest.
 */
void ipv6_stream_sockets_splice_and_read_in_place(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	Loop6Conn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct socket *s = lc.server_sock();
	const struct proto_ops *ops = s->ops;

	KTEST_ASSERT(t, ops->splice_read && ops->read_sock && ops->peek_len);
	KTEST_EXPECT_EQ(t, send_text(lc.client_sock(), "abcdefghij", 10), 10);
	KTEST_EXPECT(t, wait_for([&] { return ops->peek_len(s) == 10; }));
	struct pipe_inode_info *pipe = alloc_pipe_info();

	KTEST_ASSERT(t, pipe);
	pipe->readers = 1;
	loff_t pos = 1;

	KTEST_EXPECT_EQ(t, ops->splice_read(s, &pos, pipe, 3, SPLICE_F_NONBLOCK), -ESPIPE);
	pos = 0;
	KTEST_EXPECT_EQ(t, ops->splice_read(s, &pos, pipe, 3, SPLICE_F_NONBLOCK), 3);
	KTEST_EXPECT_EQ(t, pipe->nrbufs, 1U);
	const struct pipe_buffer *pb = &pipe->bufs[pipe->curbuf];

	KTEST_EXPECT_EQ(t, pb->len, 3U);
	if (pb->len == 3)
		KTEST_EXPECT_EQ(t, memcmp(static_cast<char *>(page_address(pb->page)) + pb->offset, "abc", 3), 0);
	free_pipe_info(pipe);
	KTEST_EXPECT_EQ(t, ops->peek_len(s), 7);
	char buf[16] = {};
	struct read_descriptor_t desc = {};

	desc.arg.data = buf;
	desc.count = 4;
	lock_sock(s->sk);
	KTEST_EXPECT_EQ(t, ops->read_sock(s->sk, &desc, collect_actor), 4);
	release_sock(s->sk);
	KTEST_EXPECT_EQ(t, memcmp(buf, "defg", 4), 0);
	KTEST_EXPECT_EQ(t, ops->peek_len(s), 3);
	KTEST_EXPECT_EQ(t, recv_some(s, buf, sizeof(buf)), 3);
	KTEST_EXPECT_EQ(t, memcmp(buf, "hij", 3), 0);
	KTEST_EXPECT_EQ(t, ops->peek_len(s), 0);
}

/*
 * In-kernel readers take the stream in place: a read limited by its
 * descriptor leaves the rest queued (and readable); the bytes readable are
 * answered without the lock; a listener refuses. A connection ended through
 * the diagnostics interface reports the error to its owner and resets its
 * peer; an aborted listener stops listening.
 */
void in_kernel_readers_and_aborts(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());
	KTEST_ASSERT(t, lc.ok());
	char buf[64] = {};

	KTEST_EXPECT_EQ(t, send_text(lc.client_sock(), "abcdefghij", 10), 10);
	for (int i = 0; i < 1000 && tcp_peek_len(lc.server_sock()) < 10; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, tcp_peek_len(lc.server_sock()), 10);
	struct read_descriptor_t desc = {};
	desc.arg.data = buf;
	desc.count = 4;
	lock_sock(lc.server());
	KTEST_EXPECT_EQ(t, tcp_read_sock(lc.server(), &desc, collect_actor), 4);
	release_sock(lc.server());
	KTEST_EXPECT_EQ(t, memcmp(buf, "abcd", 4), 0);
	KTEST_EXPECT_EQ(t, tcp_peek_len(lc.server_sock()), 6);
	KTEST_EXPECT_EQ(t, recv_some(lc.server_sock(), buf, sizeof(buf)), 6);
	KTEST_EXPECT_EQ(t, memcmp(buf, "efghij", 6), 0);
	KTEST_EXPECT_EQ(t, tcp_peek_len(lc.server_sock()), 0);
	desc.count = 4;
	lock_sock(lc.listener()->sk);
	KTEST_EXPECT_EQ(t, tcp_read_sock(lc.listener()->sk, &desc, collect_actor), -ENOTCONN);
	release_sock(lc.listener()->sk);

	KTEST_EXPECT_EQ(t, lc.server()->sk_prot->diag_destroy(lc.server(), ECONNABORTED), 0);
	KTEST_EXPECT_EQ(t, lc.server()->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, recv_some(lc.server_sock(), buf, sizeof(buf)), -ECONNABORTED);
	/* The peer learns of it from the reset. */
	KTEST_EXPECT_EQ(t, recv_some(lc.client_sock(), buf, sizeof(buf)), -ECONNRESET);
	KTEST_EXPECT_EQ(t, lc.client()->sk_state, TCP_CLOSE);
	struct sock *l = lc.listener()->sk;
	KTEST_EXPECT_EQ(t, l->sk_prot->diag_destroy(l, ECONNABORTED), 0);
	KTEST_EXPECT_EQ(t, l->sk_state, TCP_CLOSE);
}

/*
 * The unsent low-water mark: bytes held back by TCP_CORK count against the
 * socket's mark, or the namespace's when the socket has none; the socket is
 * writable again once they are sent.
 */
void unsent_bytes_limit_writability(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);
	KTEST_ASSERT(t, lc.ok());
	struct socket *c = lc.client_sock();
	int on = 1;
	KTEST_ASSERT(t, kernel_setsockopt(c, SOL_TCP, TCP_CORK, reinterpret_cast<char *>(&on), sizeof(on)) == 0);
	KTEST_ASSERT(t, send_text(c, "0123456789012345678901234567890123456789", 40) == 40);
	KTEST_ASSERT(t, tcp_sk(c->sk)->write_seq - tcp_sk(c->sk)->snd_nxt == 40);

	const unsigned int saved = net->ipv4.sysctl_tcp_notsent_lowat;
	const struct {
		const char *what;
		int sock_lowat;
		unsigned int net_lowat;
		bool writable;
	} cases[] = {
		{ "no mark", 0, 0xFFFFFFFFU, true },
		{ "socket mark above", 41, 0xFFFFFFFFU, true },
		{ "socket mark at", 40, 0xFFFFFFFFU, false },
		{ "namespace mark below", 0, 10, false },
		{ "socket mark before the namespace's", 100, 10, true },
	};
	for (const auto &w : cases) {
		int v = w.sock_lowat, got = -1, len = sizeof(got);

		WRITE_ONCE(net->ipv4.sysctl_tcp_notsent_lowat, w.net_lowat);
		KTEST_CASE_EQ(t, w.what,
			      kernel_setsockopt(c, SOL_TCP, TCP_NOTSENT_LOWAT, reinterpret_cast<char *>(&v), sizeof(v)), 0);
		KTEST_CASE_EQ(t, w.what,
			      kernel_getsockopt(c, SOL_TCP, TCP_NOTSENT_LOWAT, reinterpret_cast<char *>(&got), &len), 0);
		KTEST_CASE_EQ(t, w.what, got, w.sock_lowat);
		KTEST_CASE_EQ(t, w.what, sk_stream_is_writeable(c->sk), w.writable);
	}
	/* Uncorked, the bytes leave and the strictest mark no longer holds the socket back. */
	on = 0;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(c, SOL_TCP, TCP_CORK, reinterpret_cast<char *>(&on), sizeof(on)), 0);
	KTEST_EXPECT_EQ(t, tcp_sk(c->sk)->write_seq, tcp_sk(c->sk)->snd_nxt);
	KTEST_EXPECT(t, sk_stream_is_writeable(c->sk));
	WRITE_ONCE(net->ipv4.sysctl_tcp_notsent_lowat, saved);
}

void urgent_pointer_read(struct ktest *t)
{
	static const struct {
		const char *name;
		int stdurg;
		u16 ptr;
		int byte; /* the urgent byte from this segment, or -1: not yet arrived */
		u32 urg_off;
	} cases[] = {
		{ "pointer 5 names the fifth byte", 0, 5, 'e', 4 },
		{ "pointer 0 names the first byte", 0, 0, 'a', 0 },
		{ "pointer 8 names the last byte", 0, 8, 'h', 7 },
		{ "pointer 9 names the next segment's first byte", 0, 9, -1, 8 },
		{ "with tcp_stdurg pointer 5 names the sixth byte", 1, 5, 'f', 5 },
		{ "with tcp_stdurg pointer 8 is beyond the segment", 1, 8, -1, 8 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const int stdurg0 = sysctl_tcp_stdurg;

	for (const auto &c : cases) {
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		sysctl_tcp_stdurg = c.stdurg;
		for (int seg = 0; seg < 2; seg++) {
			lock_sock(sk);
			u32 seq = tp->rcv_nxt, ack = tp->snd_una;
			u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
			release_sock(sk);
			struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq, ack,
							      TCPHDR_ACK | TCPHDR_PSH | (seg ? 0 : TCPHDR_URG), win, true,
							      tcp_time_stamp(), tcp_time_stamp(), 8);

			KTEST_ASSERT(t, skb);
			struct tcphdr *th = tcp_hdr(skb);
			u8 *data = reinterpret_cast<u8 *>(th) + th->doff * 4;

			for (int i = 0; i < 8; i++)
				data[i] = (u8)((seg ? 'A' : 'a') + i);
			if (!seg)
				th->urg_ptr = __builtin_bswap16(c.ptr);
			__tcp_v4_send_check(skb, A(127, 0, 0, 1), A(127, 0, 0, 1));
			deliver(skb);
			lock_sock(sk);
			if (!seg) {
				KTEST_CASE_EQ(t, c.name, tp->urg_seq - seq, c.urg_off);
				KTEST_CASE_EQ(t, c.name, tp->urg_data,
					      c.byte < 0 ? TCP_URG_NOTYET : TCP_URG_VALID | (u16)c.byte);
			} else if (c.byte < 0) {
				/* The byte the pointer named arrives first in this segment. */
				KTEST_CASE_EQ(t, c.name, tp->urg_data, TCP_URG_VALID | 'A');
			}
			/* The announcement turns header prediction off until the byte is read. */
			KTEST_CASE_EQ(t, c.name, tp->pred_flags, 0U);
			release_sock(sk);
		}
	}
	sysctl_tcp_stdurg = stdurg0;
}

/* The options of the last SYN-ACK a listener's port sent on a namespace's loopback. */
struct SynackTap {
	struct packet_type pt;
	u16 port;
	atomic_t seen;
	u8 opts[MAX_TCP_OPTION_SPACE];
	unsigned int optlen;
};

SynackTap synack_tap;

int tap_synack(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	SynackTap *tap = container_of(pt, SynackTap, pt);

	if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == __builtin_bswap16(ETH_P_IP)) {
		const struct iphdr *iph = ip_hdr(skb);
		const struct tcphdr *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) +
										   iph->ihl * 4);

		if (iph->protocol == IPPROTO_TCP && th->syn && th->ack && __builtin_bswap16(th->source) == tap->port) {
			tap->optlen = th->doff * 4 - sizeof(*th);
			memcpy(tap->opts, th + 1, tap->optlen);
			atomic_inc(&tap->seen);
		}
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/* Drops what goes to the queue-limit probes' ports 42000 and 42001. */
unsigned int drop_synack_to_probe(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);
	const u16 dport = __builtin_bswap16(th->dest);

	return dport == 42000 || dport == 42001 ? NF_DROP : NF_ACCEPT;
}

/*
 * Drops the SYN-ACKs coming back over loopback to the Fast Open cases'
 * clients (ports 41000-41099): no socket there would answer them with a
 * reset that ends the child before the case looks at it. A softirq of
 * another task may deliver them while the case's thread, bottom halves
 * off, waits for a lock.
 */
unsigned int drop_synack_to_clients(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);
	const u16 dport = __builtin_bswap16(th->dest);

	return th->syn && th->ack && dport >= 41000 && dport < 41100 ? NF_DROP : NF_ACCEPT;
}

/* The Fast Open cookie option of an options block: its length (-1: none) and form. */
int find_cookie(const u8 *p, unsigned int len, u8 *cookie, bool *exp)
{
	for (unsigned int i = 0; i < len;) {
		if (p[i] == TCPOPT_EOL)
			break;
		if (p[i] == TCPOPT_NOP) {
			i++;
			continue;
		}
		if (i + 1 >= len || p[i + 1] < 2)
			break;
		if (p[i] == TCPOPT_FASTOPEN) {
			*exp = false;
			memcpy(cookie, p + i + 2, (size_t)p[i + 1] - 2);
			return p[i + 1] - 2;
		}
		if (p[i] == TCPOPT_EXP && p[i + 1] >= 4 && ((p[i + 2] << 8) | p[i + 3]) == TCPOPT_FASTOPEN_MAGIC) {
			*exp = true;
			memcpy(cookie, p + i + 4, (size_t)p[i + 1] - 4);
			return p[i + 1] - 4;
		}
		i += p[i + 1];
	}
	return -1;
}

/* A SYN from 127.0.0.1:sport with the given options (a multiple of 4 bytes) and len bytes of data. */
struct sk_buff *syn_with_options(struct net *net, u16 sport, u16 dport, const u8 *opts, unsigned int optlen,
				 unsigned int len)
{
	unsigned int thlen = sizeof(struct tcphdr) + optlen;
	struct sk_buff *skb = crafted_segment(net, sport, dport, 1000, 0, TCPHDR_SYN, 65535, false, 0, 0,
					      optlen + len);

	if (!skb)
		return nullptr;
	struct tcphdr *th = tcp_hdr(skb);

	th->doff = (u16)(thlen / 4);
	memcpy(th + 1, opts, optlen);
	__tcp_v4_send_check(skb, A(127, 0, 0, 1), A(127, 0, 0, 1));
	/* A listener looks at the route the segment came by (no SYN to a broadcast address): loopback's own. */
	struct flowi4 fl4 = {};

	fl4.daddr = A(127, 0, 0, 1);
	fl4.saddr = A(127, 0, 0, 1);
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	return skb;
}

/*
 * A listener with Fast Open answers SYNs by their cookie option: a request
 * gets the cookie (AES of both addresses under the key) in the form it came
 * in, the right cookie with data makes a child that holds the data before
 * the handshake ends, a wrong or malformed one falls back to a plain
 * handshake; the settings' server bits, and a full Fast Open queue.
 */
/*
 * The Fast Open key is 16 bytes: a longer one (which the AES cipher would
 * take as a 24- or 32-byte key) is refused before anything is installed,
 * and the key in use stays; it ran past the context's 16-byte copy.
 */
void fastopen_key_longer_than_16_bytes_refused(struct ktest *t)
{
	u8 saved[TCP_FASTOPEN_KEY_LENGTH], now[TCP_FASTOPEN_KEY_LENGTH], key[32];

	tcp_fastopen_init_key_once(true);
	tcp_fastopen_get_key(saved);
	for (unsigned int i = 0; i < sizeof(key); i++)
		key[i] = (u8)(saved[i % sizeof(saved)] ^ 0x5a ^ i);
	static const struct {
		const char *name;
		unsigned int len;
	} cases[] = { { "24 bytes", 24 }, { "32 bytes", 32 }, { "17 bytes", 17 } };

	for (const auto &c : cases) {
		const int err = tcp_fastopen_reset_cipher(key, c.len);

		if (err == 0)
			tcp_fastopen_reset_cipher(saved, sizeof(saved));
		KTEST_CASE_EQ(t, c.name, err, -EINVAL);
		tcp_fastopen_get_key(now);
		KTEST_CASE_EQ(t, c.name, memcmp(now, saved, sizeof(now)), 0);
	}
	/* The right length still installs. */
	KTEST_EXPECT(t, tcp_fastopen_reset_cipher(key, TCP_FASTOPEN_KEY_LENGTH) == 0);
	tcp_fastopen_get_key(now);
	KTEST_EXPECT(t, memcmp(now, key, sizeof(now)) == 0);
	tcp_fastopen_reset_cipher(saved, sizeof(saved));
	memzero_explicit(saved, sizeof(saved));
	memzero_explicit(key, sizeof(key));
}

void fastopen_syns_answered(struct ktest *t)
{
	/*
	 * The scene holds the SYN-ACK back with bottom halves off; on several
	 * processors another one may take it and end the child first.
	 */
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "a one-processor scene");
	enum Opt { NONE, REQ, REQ_EXP, RIGHT, WRONG, SHORT };
	static const struct {
		const char *name;
		int setting;
		Opt opt;
		unsigned int data;
		bool child;
		int synack_cookie; /* 0 none, 1 the right cookie, 2 the right cookie in the experimental form */
		long reqd, passive, passive_fail;
	} cases[] = {
		{ "no option: a plain handshake", 3, NONE, 0, false, 0, 0, 0, 0 },
		{ "an empty option asks for the cookie", 3, REQ, 0, false, 1, 1, 0, 0 },
		{ "an experimental request is answered in that form", 3, REQ_EXP, 0, false, 2, 1, 0, 0 },
		{ "the right cookie with data makes the child", 3, RIGHT, 5, true, 0, 0, 1, 0 },
		{ "the right cookie without data makes the child too", 3, RIGHT, 0, true, 0, 0, 1, 0 },
		{ "a wrong cookie falls back and gets the right one", 3, WRONG, 5, false, 1, 0, 0, 1 },
		{ "a two-byte cookie is malformed: no cookie back", 3, SHORT, 5, false, 0, 0, 0, 0 },
		{ "data without a cookie where none is required", 0x203, NONE, 5, true, 0, 0, 1, 0 },
		{ "without the server bit a cookie is ignored", 1, RIGHT, 5, false, 0, 0, 0, 0 },
	};
	static const u8 key[TCP_FASTOPEN_KEY_LENGTH] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	u8 right[16], block[16] = {};
	struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);

	KTEST_ASSERT(t, !IS_ERR(aes));
	KTEST_ASSERT(t, crypto_cipher_setkey(aes, key, sizeof(key)) == 0);
	/* IPv4: one block of source address, destination address and eight zero bytes. */
	const __be32 lo = A(127, 0, 0, 1);

	memcpy(block, &lo, 4);
	memcpy(block + 4, &lo, 4);
	crypto_cipher_encrypt_one(aes, right, block);
	crypto_free_cipher(aes);
	const int setting0 = sysctl_tcp_fastopen;
	KSock l(net);
	int qlen = 8;

	KTEST_ASSERT(t, l.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 16));
	/* This draws the random key on first use: the test's key comes after it. */
	KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_FASTOPEN, reinterpret_cast<char *>(&qlen),
					  sizeof(qlen)) == 0);
	u8 saved_key[TCP_FASTOPEN_KEY_LENGTH];

	tcp_fastopen_get_key(saved_key);
	KTEST_ASSERT(t, tcp_fastopen_reset_cipher(key, sizeof(key)) == 0);
	memset(&synack_tap, 0, sizeof(synack_tap));
	synack_tap.pt.type = __builtin_bswap16(ETH_P_ALL);
	synack_tap.pt.dev = net->loopback_dev;
	synack_tap.pt.func = tap_synack;
	synack_tap.port = l.port();
	static struct nf_hook_ops drop_returning = {};

	drop_returning.hook = drop_synack_to_clients;
	drop_returning.pf = NFPROTO_IPV4;
	drop_returning.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_returning) == 0);
	/* The tap and the hook go, and the settings come back, however the case ends. */
	struct Restore {
		struct net *net;
		int setting;
		u8 key[TCP_FASTOPEN_KEY_LENGTH];
		~Restore()
		{
			dev_remove_pack(&synack_tap.pt);
			nf_unregister_net_hook(net, &drop_returning);
			sysctl_tcp_fastopen = setting;
			tcp_fastopen_reset_cipher(key, sizeof(key));
		}
	} restore = { net, setting0, {} };

	memcpy(restore.key, saved_key, sizeof(saved_key));
	dev_add_pack(&synack_tap.pt);
	struct sock *lsk = l.get()->sk;
	struct request_sock_queue *queue = &inet_csk(lsk)->icsk_accept_queue;

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const auto &c = cases[i];
		u8 opts[20] = {};
		unsigned int optlen = 0;

		switch (c.opt) {
		case NONE:
			break;
		case REQ:
			opts[0] = TCPOPT_FASTOPEN, opts[1] = 2, opts[2] = opts[3] = TCPOPT_NOP;
			optlen = 4;
			break;
		case REQ_EXP:
			opts[0] = TCPOPT_EXP, opts[1] = 4, opts[2] = 0xF9, opts[3] = 0x89;
			optlen = 4;
			break;
		case RIGHT:
		case WRONG:
			opts[0] = TCPOPT_FASTOPEN, opts[1] = 10;
			memcpy(opts + 2, right, 8);
			if (c.opt == WRONG)
				opts[2] ^= 0x80;
			opts[10] = opts[11] = TCPOPT_NOP;
			optlen = 12;
			break;
		case SHORT:
			opts[0] = TCPOPT_FASTOPEN, opts[1] = 4, opts[2] = right[0], opts[3] = right[1];
			optlen = 4;
			break;
		}
		sysctl_tcp_fastopen = c.setting;
		long reqd0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENCOOKIEREQD);
		long passive0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVE);
		long fail0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVEFAIL);
		int seen0 = atomic_read(&synack_tap.seen);
		struct sk_buff *skb = syn_with_options(net, (u16)(41000 + i), l.port(), opts, optlen, c.data);

		KTEST_ASSERT(t, skb);
		/* With bottom halves off the SYN-ACK is not delivered yet: what the SYN made is seen alone. */
		local_bh_disable();
		rcu_read_lock();
		tcp_v4_rcv(skb);
		rcu_read_unlock();
		struct request_sock *req = queue->rskq_accept_tail;
		struct sock *child = req && req->sk && inet_sk(req->sk)->inet_dport == __builtin_bswap16((u16)(41000 + i))
					     ? req->sk
					     : nullptr;

		KTEST_CASE_EQ(t, c.name, child != nullptr, c.child);
		if (child && c.child) {
			KTEST_CASE_EQ(t, c.name, child->sk_state, TCP_SYN_RECV);
			KTEST_CASE_EQ(t, c.name, tcp_sk(child)->fastopen_rsk == req, true);
			KTEST_CASE_EQ(t, c.name, tcp_sk(child)->rcv_nxt, 1000 + 1 + c.data);
			KTEST_CASE_EQ(t, c.name, skb_queue_len(&child->sk_receive_queue), c.data ? 1U : 0U);
			KTEST_CASE_EQ(t, c.name, tcp_sk(child)->rcv_nxt - tcp_sk(child)->copied_seq, c.data);
		}
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENCOOKIEREQD) - reqd0, c.reqd);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVE) - passive0, c.passive);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVEFAIL) - fail0, c.passive_fail);
		KTEST_ASSERT(t, wait_for([&] { return atomic_read(&synack_tap.seen) > seen0; }));
		u8 cookie[40];
		bool exp = false;
		int clen = find_cookie(synack_tap.opts, synack_tap.optlen, cookie, &exp);

		KTEST_CASE_EQ(t, c.name, clen, c.synack_cookie ? 8 : -1);
		if (c.synack_cookie && clen == 8) {
			KTEST_CASE_EQ(t, c.name, memcmp(cookie, right, 8), 0);
			KTEST_CASE_EQ(t, c.name, exp, c.synack_cookie == 2);
		}
	}
	/*
	 * A queue limit of one: a second child while the first is pending
	 * overflows. The first child's SYN-ACK is dropped on its way out: nothing
	 * answers it with a reset that would end the child (and free its place)
	 * before the second SYN comes.
	 */
	{
		KSock l1(net);
		int one = 1;
		struct nf_hook_ops drop_synacks = {};

		drop_synacks.hook = drop_synack_to_probe;
		drop_synacks.pf = NFPROTO_IPV4;
		drop_synacks.hooknum = NF_INET_LOCAL_OUT;
		KTEST_ASSERT(t, nf_register_net_hook(net, &drop_synacks) == 0);

		sysctl_tcp_fastopen = 3;
		KTEST_ASSERT(t, l1.get() && !l1.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l1.get(), 16));
		KTEST_ASSERT(t, kernel_setsockopt(l1.get(), IPPROTO_TCP, TCP_FASTOPEN, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		u8 opts[12] = { TCPOPT_FASTOPEN, 10 };

		memcpy(opts + 2, right, 8);
		opts[10] = opts[11] = TCPOPT_NOP;
		long ovf0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENLISTENOVERFLOW);
		long passive0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVE);

		local_bh_disable();
		for (u16 sport = 42000; sport < 42002; sport++) {
			struct sk_buff *skb = syn_with_options(net, sport, l1.port(), opts, sizeof(opts), 3);

			if (skb) {
				rcu_read_lock();
				tcp_v4_rcv(skb);
				rcu_read_unlock();
			}
		}
		local_bh_enable();
		nf_unregister_net_hook(net, &drop_synacks);
		KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVE) - passive0, 1);
		KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENLISTENOVERFLOW) - ovf0, 1);
	}
}

/* The IPv4 TCP packets a namespace's loopback sent: TCP flags, sequence, IP destination and options. */
struct IpOptTap {
	struct packet_type pt;
	atomic_t n;
	struct Pkt {
		u16 sport;
		u8 flags;
		bool data;
		u32 seq;
		u8 ihl;
		__be32 daddr;
		u8 opts[40];
	} seen[16];

	/* The first packet from port sport with (flags & mask) == want, with or without data. */
	const Pkt *find(u16 sport, u8 mask, u8 want, bool data) const
	{
		const int n = atomic_read(&this->n) < 16 ? atomic_read(&this->n) : 16;

		for (int i = 0; i < n; i++)
			if (seen[i].sport == sport && (seen[i].flags & mask) == want && seen[i].data == data)
				return &seen[i];
		return nullptr;
	}
};

IpOptTap ipopt_tap;

int tap_ipopt(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	IpOptTap *tap = container_of(pt, IpOptTap, pt);

	if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == __builtin_bswap16(ETH_P_IP) &&
	    ip_hdr(skb)->protocol == IPPROTO_TCP) {
		const struct iphdr *iph = ip_hdr(skb);
		const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);
		/* Senders on several processors each claim a slot of their own. */
		const int i = atomic_inc_return(&tap->n) - 1;

		if (i < 16) {
			IpOptTap::Pkt &p = tap->seen[i];

			p.sport = __builtin_bswap16(th->source);
			p.flags = tcp_flag_byte(th);
			p.data = __builtin_bswap16(iph->tot_len) > iph->ihl * 4 + th->doff * 4;
			p.seq = __builtin_bswap32(th->seq);
			p.ihl = iph->ihl;
			p.daddr = iph->daddr;
			memcpy(p.opts, iph + 1, iph->ihl * 4 - sizeof(*iph));
		}
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/* The tap on net's loopback for a case's scope. */
class [[nodiscard]] IpOptTapOn {
public:
	explicit IpOptTapOn(struct net *net)
	{
		memset(&ipopt_tap, 0, sizeof(ipopt_tap));
		ipopt_tap.pt.type = __builtin_bswap16(ETH_P_ALL);
		ipopt_tap.pt.dev = net->loopback_dev;
		ipopt_tap.pt.func = tap_ipopt;
		dev_add_pack(&ipopt_tap.pt);
	}
	~IpOptTapOn() { dev_remove_pack(&ipopt_tap.pt); }
	IpOptTapOn(const IpOptTapOn &) = delete;
	IpOptTapOn &operator=(const IpOptTapOn &) = delete;
};

/* The route a looped-back segment carries, given to a crafted one: 0 or the routing error. */
int loopback_routed(struct net *net, struct sk_buff *skb)
{
	struct flowi4 fl4 = {};

	fl4.daddr = A(127, 0, 0, 1);
	fl4.saddr = A(127, 0, 0, 1);
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	skb_dst_set(skb, &rt->dst);
	return 0;
}

/*
 * IP options go with a connection both ways: the client's own (a
 * record-route option set with IP_OPTIONS) are in its SYN and in its later
 * segments, each with the client's address recorded; the listener answers
 * with the options it received, reversed (both addresses recorded, none
 * left to fill), and the accepted connection keeps them for its own
 * segments. With SYN cookies the ACK that ends the handshake gives them.
 */
void ip_options_follow_the_connection(struct ktest *t)
{
	/* Record route with two slots, the pointer at the first; padded to 12 bytes when set. */
	static const u8 rr[11] = { IPOPT_RR, 11, 4 };
	static const u8 client_rr[12] = { IPOPT_RR, 11, 8, 127, 0, 0, 1 };
	static const u8 server_rr[12] = { IPOPT_RR, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1 };
	static const struct {
		const char *name;
		bool opts;
		int syncookies;
	} cases[] = {
		{ "no options", false, 0 },
		{ "record route", true, 0 },
		{ "record route, SYN cookies", true, 2 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		net->ipv4.sysctl_tcp_syncookies = c.syncookies;
		long cookies0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESSENT);
		IpOptTapOn tap(net);
		LoopConn lc(net, A(127, 0, 0, 1), c.opts ? rr : nullptr, c.opts ? sizeof(rr) : 0);

		KTEST_ASSERT(t, lc.ok());
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESSENT) - cookies0, c.syncookies ? 1 : 0);
		char buf[16];

		KTEST_CASE_EQ(t, c.name, send_text(lc.client_sock(), "hello", 5), 5);
		KTEST_CASE_EQ(t, c.name, recv_some(lc.server_sock(), buf, sizeof(buf)), 5);
		KTEST_CASE_EQ(t, c.name, send_text(lc.server_sock(), "back", 4), 4);
		KTEST_CASE_EQ(t, c.name, recv_some(lc.client_sock(), buf, sizeof(buf)), 4);
		const IpOptTap::Pkt *pkts[] = {
			ipopt_tap.find(lc.cport(), TCPHDR_SYN | TCPHDR_ACK, TCPHDR_SYN, false),
			ipopt_tap.find(lc.cport(), TCPHDR_SYN, 0, true),
			ipopt_tap.find(lc.port(), TCPHDR_SYN | TCPHDR_ACK, TCPHDR_SYN | TCPHDR_ACK, false),
			ipopt_tap.find(lc.port(), TCPHDR_SYN, 0, true),
		};
		for (unsigned int i = 0; i < ARRAY_SIZE(pkts); i++) {
			const IpOptTap::Pkt *p = pkts[i];

			KTEST_CASE_EQ(t, c.name, p != nullptr, true);
			if (!p)
				continue;
			KTEST_CASE_EQ(t, c.name, p->ihl, c.opts ? 8 : 5);
			if (c.opts)
				KTEST_CASE_EQ(t, c.name, memcmp(p->opts, i < 2 ? client_rr : server_rr, 12), 0);
		}
		const struct ip_options_rcu *opt = inet_sk(lc.server())->inet_opt;

		KTEST_CASE_EQ(t, c.name, opt ? opt->opt.optlen : 0, c.opts ? 12 : 0);
		KTEST_CASE_EQ(t, c.name, inet_csk(lc.server())->icsk_ext_hdr_len, c.opts ? 12 : 0);
		KTEST_CASE_EQ(t, c.name, inet_csk(lc.client())->icsk_ext_hdr_len, c.opts ? 12 : 0);
	}
}

/*
 * The MSS a connection advertises is the route's; once timestamps are
 * agreed every segment from the peer carries their 12 bytes, so both ends
 * count on that much less data per segment (TCP_INFO's advmss).
 */
void advertised_mss_leaves_room_for_timestamps(struct ktest *t)
{
	static const struct {
		const char *name;
		int timestamps;
		u16 advmss;
	} cases[] = {
		{ "with timestamps", 1, 1500 - 40 - TCPOLEN_TSTAMP_ALIGNED },
		{ "without timestamps", 0, 1500 - 40 },
	};
	for (const auto &c : cases) {
		TcpSettings set(c.timestamps, 1, 1);
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		{
			RtnlGuard g;
			KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, 1500) == 0);
		}
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct tcp_info ti = {};
		int len = sizeof(ti);

		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.client())->rx_opt.tstamp_ok, (u8)c.timestamps);
		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.client())->advmss, c.advmss);
		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.server())->advmss, c.advmss);
		KTEST_ASSERT(t, kernel_getsockopt(lc.server_sock(), SOL_TCP, TCP_INFO, reinterpret_cast<char *>(&ti),
						  &len) == 0);
		KTEST_CASE_EQ(t, c.name, ti.tcpi_advmss, (u32)c.advmss);
	}
}

/* Frames pass as they are. */
struct PassFrames {
	bool sent(struct sk_buff *) { return true; }
};

/*
 * A route whose advertised MSS leaves no payload beside the timestamp
 * option (advmss 12): the passive side's first window has no segment size
 * to be rounded to (it is not divided by) and is offered whole; the
 * connection opens and carries data both ways.
 */
void route_mss_of_the_timestamp_option_alone(struct ktest *t)
{
	static constexpr RouteMetric advmss[] = { { RTAX_ADVMSS, TCPOLEN_TSTAMP_ALIGNED } };
	TcpSettings set(1, 1, 1);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const __be32 addr = A(10, 9, 9, 4);

	KTEST_ASSERT(t, route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex, addr,
				      32, advmss, 1) == 0);
	LoopConn lc(net, addr);

	KTEST_ASSERT(t, lc.ok());
	KTEST_EXPECT(t, tcp_sk(lc.server())->rx_opt.tstamp_ok);
	KTEST_EXPECT(t, tcp_sk(lc.server())->rcv_wnd > 0);
	char b[4] = {};

	KTEST_EXPECT_EQ(t, send_text(lc.client_sock(), "ping", 4), 4);
	KTEST_EXPECT_EQ(t, recv_some(lc.server_sock(), b, 4), 4);
	KTEST_EXPECT_EQ(t, memcmp(b, "ping", 4), 0);
	KTEST_EXPECT_EQ(t, send_text(lc.server_sock(), "pong", 4), 4);
	KTEST_EXPECT_EQ(t, recv_some(lc.client_sock(), b, 4), 4);
	KTEST_EXPECT_EQ(t, memcmp(b, "pong", 4), 0);
}

/*
 * The MSS a SYN-ACK offers is the route's advertised MSS: "advmss 1000" on
 * the route, or without it the family's default (loopback's 65536-byte
 * MTU less the headers, at most 65495; a 1500-byte link's less the IPv6
 * and TCP headers): the same the SYN offers the other way and the child
 * assumes for itself. Without timestamps, which would take their room
 * from what the child assumes.
 */
void synack_offers_the_routes_advertised_mss(struct ktest *t)
{
	static constexpr RouteMetric advmss[] = { { RTAX_ADVMSS, 1000 } };
	static const struct {
		const char *name;
		__be32 addr;
		const RouteMetric *mx;
		int nmx;
		u16 mss;
	} cases[] = {
		{ "route metric", A(10, 9, 9, 3), advmss, 1, 1000 },
		{ "family default", A(127, 0, 0, 1), nullptr, 0, 65535 - 40 },
	};
	/* IPv6 across a link: the metric is on the server's host route back to the client. */
	static const struct {
		const char *name;
		const RouteMetric *mx;
		int nmx;
		u16 mss, client_mss;
	} cases6[] = {
		{ "IPv6 route metric", advmss, 1, 1000, 1500 - 60 },
		{ "IPv6 family default", nullptr, 0, 1500 - 60, 1500 - 60 },
	};
	TcpSettings set(0, 1, 1);

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		KTEST_CASE_EQ(t, c.name, net->loopback_dev->mtu, 64U * 1024);
		if (c.mx)
			KTEST_ASSERT(t, route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST,
						      net->loopback_dev->ifindex, c.addr, 32, c.mx, c.nmx) == 0);
		LoopConn lc(net, c.addr);

		KTEST_ASSERT(t, lc.ok());
		/* What each side was offered: the client by the SYN-ACK, the server by the SYN. */
		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.client())->rx_opt.mss_clamp, c.mss);
		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.server())->rx_opt.mss_clamp, c.mss);
		KTEST_CASE_EQ(t, c.name, tcp_sk(lc.server())->advmss, c.mss);
	}
	const struct in6_addr client = A6(0x2001, 0xdb8, 0x46, 0, 0, 0, 0, 1);
	const struct in6_addr server = A6(0x2001, 0xdb8, 0x46, 0, 0, 0, 0, 2);

	for (const auto &c : cases6) {
		LinkPair<PassFrames> lp("am6a", "am6b", 0x46, 0, 0, 24, no_probes);

		KTEST_ASSERT(t, lp.ok());
		KTEST_ASSERT(t, add_address6(lp.net(0), lp.dev[0]->ifindex, client) == 0);
		KTEST_ASSERT(t, add_address6(lp.net(1), lp.dev[1]->ifindex, server) == 0);
		if (c.mx)
			KTEST_ASSERT(t, route6_request(lp.net(1), lp.dev[1]->ifindex, client, 128, c.mx, c.nmx) == 0);
		Loop6Conn lc(lp.net(1), &server, lp.net(0));

		KTEST_ASSERT(t, lc.ok());
		struct sock *cl = lc.client_sock()->sk, *srv = lc.server_sock()->sk;
		struct tcp_info ti = {};
		int len = sizeof(ti);

		KTEST_CASE_EQ(t, c.name, tcp_sk(cl)->rx_opt.mss_clamp, c.mss);
		KTEST_CASE_EQ(t, c.name, tcp_sk(srv)->rx_opt.mss_clamp, c.client_mss);
		/* The child's own: what it assumes the peer's segments bring at most. */
		KTEST_CASE_EQ(t, c.name, tcp_sk(srv)->advmss, c.mss);
		KTEST_ASSERT(t, kernel_getsockopt(lc.server_sock(), SOL_TCP, TCP_INFO, reinterpret_cast<char *>(&ti),
						  &len) == 0);
		KTEST_CASE_EQ(t, c.name, ti.tcpi_advmss, (u32)c.mss);
	}
}

/*
 * Sends len bytes from one end and reads them at the other (which waits at
 * most 3 s): whether all came through.
 */
bool transfer_arrives(struct socket *from, struct socket *to, size_t len)
{
	static char out[16384], in[16384];
	struct timeval tv = { .tv_sec = 3, .tv_usec = 0 };

	if (len > sizeof(out) ||
	    kernel_setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv), sizeof(tv)))
		return false;
	for (size_t i = 0; i < len; i++)
		out[i] = (char)(i * 7 + i / 253);
	return send_text(from, out, len) == (int)len && recv_full(to, in, len) == len && !memcmp(in, out, len);
}

/*
 * A route whose window metric is locked at 0 ("cwnd lock 0"; with an
 * ssthresh metric, which the clamp would cut to 0 as well, so the first
 * ACK is taken in additive increase) clamps nothing: the window stays the
 * usual ten segments and data flows, on both families. As a clamp, 0 held
 * the window at 0 and the additive increase divided by it.
 */
void route_window_locked_at_zero_clamps_nothing(struct ktest *t)
{
	static constexpr RouteMetric mx[] = { { RTAX_LOCK, 1U << RTAX_CWND }, { RTAX_CWND, 0 }, { RTAX_SSTHRESH, 5 } };
	{
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		const __be32 addr = A(10, 9, 9, 5);

		KTEST_ASSERT(t, route_request(tn.net(), RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST,
					      tn.net()->loopback_dev->ifindex, addr, 32, mx, ARRAY_SIZE(mx)) == 0);
		LoopConn lc(tn.net(), addr);

		KTEST_ASSERT(t, lc.ok());
		struct sock *const ends[] = { lc.client(), lc.server() };

		for (struct sock *sk : ends) {
			KTEST_EXPECT_EQ(t, tcp_sk(sk)->snd_cwnd_clamp, ~0U);
			KTEST_EXPECT_EQ(t, tcp_sk(sk)->snd_cwnd, TCP_INIT_CWND);
			KTEST_EXPECT_EQ(t, tcp_sk(sk)->snd_ssthresh, 5U);
		}
		KTEST_EXPECT(t, transfer_arrives(lc.client_sock(), lc.server_sock(), 16384));
	}
	/* IPv6 across a link: the metrics are on the server's host route back to the client. */
	const struct in6_addr client = A6(0x2001, 0xdb8, 0x4c, 0, 0, 0, 0, 1);
	const struct in6_addr server = A6(0x2001, 0xdb8, 0x4c, 0, 0, 0, 0, 2);
	LinkPair<PassFrames> lp("cw6a", "cw6b", 0x4c, 0, 0, 24, no_probes);

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, add_address6(lp.net(0), lp.dev[0]->ifindex, client) == 0);
	KTEST_ASSERT(t, add_address6(lp.net(1), lp.dev[1]->ifindex, server) == 0);
	KTEST_ASSERT(t, route6_request(lp.net(1), lp.dev[1]->ifindex, client, 128, mx, ARRAY_SIZE(mx)) == 0);
	Loop6Conn lc(lp.net(1), &server, lp.net(0));

	KTEST_ASSERT(t, lc.ok());
	const struct tcp_sock *stp = tcp_sk(lc.server_sock()->sk);

	KTEST_EXPECT_EQ(t, stp->snd_cwnd_clamp, ~0U);
	KTEST_EXPECT_EQ(t, stp->snd_cwnd, TCP_INIT_CWND);
	KTEST_EXPECT_EQ(t, stp->snd_ssthresh, 5U);
	KTEST_EXPECT(t, transfer_arrives(lc.server_sock(), lc.client_sock(), 16384));
}

/*
 * "TCPOrigDataSent" counts first transmissions of data: a handshake adds
 * nothing to it (the SYN carries no data), the first write's segment one.
 */
void original_data_sent_counts_no_syn(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const long before = NET_READ_STATS(net, VARNO_MIB_TCPORIGDATASENT);
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPORIGDATASENT) - before, 0L);
	char buf[8];

	KTEST_ASSERT(t, send_text(lc.client_sock(), "abc", 3) == 3);
	KTEST_ASSERT(t, recv_some(lc.server_sock(), buf, sizeof(buf)) == 3);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPORIGDATASENT) - before, 1L);
}

/*
 * A SYN-ACK of a full socket is its queued SYN answering the peer's: with
 * no SYN at the head of the write queue (here, after the handshake) there
 * is nothing to send, -EFAULT, and a debug message says why.
 */
void synack_without_a_queued_syn_refused(struct ktest *t)
{
	static char text[4096], dict[256];
	static char on[] = "func tcp_send_synack +p", off[] = "func tcp_send_synack -p";
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();

	KTEST_ASSERT(t, ddebug_exec_queries(on, nullptr) > 0);
	const u64 seq = ktest_log::seq_now();

	lock_sock(sk);
	KTEST_EXPECT(t, !tcp_write_queue_head(sk));
	KTEST_EXPECT_EQ(t, tcp_send_synack(sk), -EFAULT);
	release_sock(sk);
	ddebug_exec_queries(off, nullptr);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "TCP: tcp_send_synack: wrong queue state") != nullptr);
}

/*
 * Options set on a connected socket count from its next segment on: its
 * segments leave room for them (the MSS shrinks by their length) and carry
 * them; with the options cleared the MSS is whole again.
 */
void options_set_on_a_connection(struct ktest *t)
{
	static const u8 rr[11] = { IPOPT_RR, 11, 4 };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	{
		/* A path MTU that bounds the segments, well below what the windows allow. */
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, 1500) == 0);
	}
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	const u32 mss0 = tcp_sk(sk)->mss_cache;

	KTEST_EXPECT_EQ(t, mss0, 1448U); /* 1500 less the IPv4 and TCP headers and the timestamps */
	IpOptTapOn tap(net);

	KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_IP, IP_OPTIONS,
					  reinterpret_cast<char *>(const_cast<u8 *>(rr)), sizeof(rr)) == 0);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ext_hdr_len, 12);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->mss_cache, mss0 - 12);
	char buf[8];

	KTEST_EXPECT_EQ(t, send_text(lc.client_sock(), "a", 1), 1);
	KTEST_EXPECT_EQ(t, recv_some(lc.server_sock(), buf, sizeof(buf)), 1);
	const IpOptTap::Pkt *p = ipopt_tap.find(lc.cport(), TCPHDR_SYN, 0, true);

	KTEST_ASSERT(t, p);
	KTEST_EXPECT_EQ(t, p->ihl, 8);
	KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_IP, IP_OPTIONS, nullptr, 0) == 0);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ext_hdr_len, 0);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->mss_cache, mss0);
}

/*
 * The TCP options of the data segments (or, with resets, the resets) a
 * namespace's loopback sent from one port, over IPv4 or IPv6.
 */
struct TcpOptTap {
	struct packet_type pt;
	u16 sport;
	bool resets;
	atomic_t n;
	struct Seg {
		u8 doff;
		u8 opts[40];
	} seen[4];
};

TcpOptTap tcpopt_tap;

int tap_tcpopt(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	TcpOptTap *tap = container_of(pt, TcpOptTap, pt);

	const bool v4 = skb->protocol == __builtin_bswap16(ETH_P_IP) && ip_hdr(skb)->protocol == IPPROTO_TCP;
	const bool v6 = skb->protocol == __builtin_bswap16(ETH_P_IPV6) && ipv6_hdr(skb)->nexthdr == IPPROTO_TCP;

	if (skb->pkt_type == PACKET_OUTGOING && (v4 || v6)) {
		const struct iphdr *iph = ip_hdr(skb);
		const struct ipv6hdr *ip6h = ipv6_hdr(skb);
		const auto *th = v4 ? reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4)
				    : reinterpret_cast<const struct tcphdr *>(ip6h + 1);
		const bool data = v4 ? __builtin_bswap16(iph->tot_len) > iph->ihl * 4 + th->doff * 4
				     : __builtin_bswap16(ip6h->payload_len) > th->doff * 4;

		if (__builtin_bswap16(th->source) == tap->sport && (tap->resets ? th->rst : data)) {
			const int i = atomic_inc_return(&tap->n) - 1;

			if (i < 4) {
				tap->seen[i].doff = (u8)th->doff;
				memcpy(tap->seen[i].opts, th + 1, th->doff * 4 - sizeof(*th));
			}
		}
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/*
 * The options of an established connection's data segment, byte for byte:
 * the signature first when the connection has a key (added once it is
 * established), then the timestamp word with the segment's send stamp and
 * the echo of the peer's last one, then as many of the due SACK blocks as
 * the 40 bytes leave room for; nothing without timestamps. A signature with
 * timestamps leaves room for no block, and then no SACK option at all goes
 * out (not an empty one over unwritten bytes).
 */
void established_segment_options_on_the_wire(struct ktest *t)
{
	static const struct {
		const char *name;
		int timestamps; /* sysctl_tcp_timestamps at the connect */
		bool md5; /* a key on both ends */
		u8 sacks; /* SACK blocks due at the send */
		u8 doff;
		u8 blocks; /* SACK blocks on the wire */
	} cases[] = {
		{ "timestamps", 1, false, 0, 8, 0 },
		{ "timestamps and a SACK block", 1, false, 1, 11, 1 },
		{ "timestamps and four SACK blocks due", 1, false, 4, 15, 3 },
		{ "no timestamps", 0, false, 0, 5, 0 },
		{ "four SACK blocks alone", 0, false, 4, 14, 4 },
		{ "a signature", 0, true, 0, 10, 0 },
		{ "a signature and four SACK blocks due", 0, true, 4, 15, 2 },
		{ "a signature and timestamps", 1, true, 0, 13, 0 },
		{ "a signature, timestamps and a SACK block due", 1, true, 1, 13, 0 },
	};
	const int saved = sysctl_tcp_timestamps;

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		sysctl_tcp_timestamps = c.timestamps;
		LoopConn lc(tn.net());

		sysctl_tcp_timestamps = saved;
		KTEST_CASE_EQ(t, c.name, lc.ok(), true);
		if (!lc.ok())
			continue;
		struct tcp_sock *tp = tcp_sk(lc.client());

		KTEST_CASE_EQ(t, c.name, (bool)tp->rx_opt.tstamp_ok, c.timestamps != 0);
		if (c.md5) {
			KTEST_CASE_EQ(t, c.name, set_loopback_md5_key(lc.client_sock(), "ktest-md5-key"), 0);
			KTEST_CASE_EQ(t, c.name, set_loopback_md5_key(lc.server_sock(), "ktest-md5-key"), 0);
		}
		/* Blocks past anything the peer sent: shown to it, and ignored by it. */
		const u32 start = tcp_sk(lc.server())->snd_nxt + 0x40000000U;

		if (c.sacks) {
			lock_sock(lc.client());
			for (u32 i = 0; i < c.sacks; i++) {
				tp->selective_acks[i].start_seq = start + 1000 * i;
				tp->selective_acks[i].end_seq = start + 1000 * i + 100;
			}
			tp->rx_opt.num_sacks = c.sacks;
			release_sock(lc.client());
		}
		memset(&tcpopt_tap, 0, sizeof(tcpopt_tap));
		tcpopt_tap.sport = lc.cport();
		tcpopt_tap.pt.type = __builtin_bswap16(ETH_P_ALL);
		tcpopt_tap.pt.dev = tn.net()->loopback_dev;
		tcpopt_tap.pt.func = tap_tcpopt;
		dev_add_pack(&tcpopt_tap.pt);
		const u32 before_stamp = tcp_time_stamp() + tp->tsoffset, echo = tp->rx_opt.ts_recent;
		char buf[8];

		KTEST_CASE_EQ(t, c.name, send_text(lc.client_sock(), "x", 1), 1);
		const u32 after_stamp = tcp_time_stamp() + tp->tsoffset;

		KTEST_CASE_EQ(t, c.name, recv_some(lc.server_sock(), buf, sizeof(buf)), 1);
		dev_remove_pack(&tcpopt_tap.pt);
		if (c.sacks) {
			lock_sock(lc.client());
			tp->rx_opt.num_sacks = 0;
			release_sock(lc.client());
		}
		KTEST_CASE_EQ(t, c.name, atomic_read(&tcpopt_tap.n), 1);
		if (atomic_read(&tcpopt_tap.n) < 1)
			continue;
		const TcpOptTap::Seg &seg = tcpopt_tap.seen[0];
		unsigned int at = 0;

		KTEST_CASE_EQ(t, c.name, seg.doff, c.doff);
		if (c.md5) {
			static const u8 md5_word[4] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG };

			KTEST_CASE_EQ(t, c.name, memcmp(seg.opts, md5_word, 4), 0);
			at += TCPOLEN_MD5SIG_ALIGNED;
		}
		if (c.timestamps) {
			static const u8 ts_word[4] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP };
			__be32 words[2];

			memcpy(words, seg.opts + at + 4, sizeof(words));
			const u32 tsval = __builtin_bswap32(words[0]), tsecr = __builtin_bswap32(words[1]);

			KTEST_CASE_EQ(t, c.name, memcmp(seg.opts + at, ts_word, 4), 0);
			KTEST_CASE_EQ(t, c.name, !before(tsval, before_stamp) && !after(tsval, after_stamp), true);
			KTEST_CASE_EQ(t, c.name, tsecr, echo);
			at += TCPOLEN_TSTAMP_ALIGNED;
		}
		/* Whatever follows is the SACK option, and it fills the header to its end. */
		KTEST_CASE_EQ(t, c.name, at + (c.blocks ? TCPOLEN_SACK_BASE_ALIGNED + c.blocks * TCPOLEN_SACK_PERBLOCK : 0),
			      c.doff * 4U - (unsigned int)sizeof(struct tcphdr));
		if (!c.blocks || at + TCPOLEN_SACK_BASE_ALIGNED + c.blocks * TCPOLEN_SACK_PERBLOCK > sizeof(seg.opts))
			continue;
		const u8 sack_word[4] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
					  (u8)(TCPOLEN_SACK_BASE + c.blocks * TCPOLEN_SACK_PERBLOCK) };

		KTEST_CASE_EQ(t, c.name, memcmp(seg.opts + at, sack_word, 4), 0);
		for (u32 i = 0; i < c.blocks; i++) {
			__be32 block[2];

			memcpy(block, seg.opts + at + 4 + 8 * i, sizeof(block));
			KTEST_CASE_EQ(t, c.name, __builtin_bswap32(block[0]), start + 1000 * i);
			KTEST_CASE_EQ(t, c.name, __builtin_bswap32(block[1]), start + 1000 * i + 100);
		}
	}
}

/*
 * A SYN that came along a loose source route is answered along the route
 * reversed: the SYN-ACK goes to the route's last hop with a route option
 * that ends at the peer, and the accepted connection keeps the option,
 * routes to that hop and sends its segments there. (This host accepts no
 * source-routed packets itself: what is sent to the hop goes no further.)
 */
void source_routed_syn_answered_along_its_route(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1), HOP = A(127, 0, 0, 9);
	/* Used up: the SYN came from HOP, the last hop of its route. */
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	/* The answer's: to HOP, then on to the peer. */
	static const u8 reply[8] = { IPOPT_LSRR, 7, 4, 127, 0, 0, 1, IPOPT_END };
	constexpr u16 CPORT = 41010;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
	IpOptTapOn tap(net);
	struct sk_buff *skb = crafted_segment(net, CPORT, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0, LO, LO, 0,
					      lsrr, sizeof(lsrr));

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	/* As the receive path leaves it: the options parsed into the control block. */
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	IPCB(skb)->opt.optlen = sizeof(lsrr);
	KTEST_ASSERT(t, ip_options_compile(net, &IPCB(skb)->opt, skb) == 0);
	deliver(skb);
	const IpOptTap::Pkt *synack = ipopt_tap.find(l.port(), TCPHDR_SYN | TCPHDR_ACK, TCPHDR_SYN | TCPHDR_ACK, false);

	KTEST_ASSERT(t, synack);
	KTEST_EXPECT_EQ(t, synack->daddr, HOP);
	KTEST_EXPECT_EQ(t, synack->ihl, 7);
	KTEST_EXPECT_EQ(t, memcmp(synack->opts, reply, sizeof(reply)), 0);

	skb = crafted_segment(net, CPORT, l.port(), 1001, synack->seq + 1, TCPHDR_ACK, 65535, false, 0, 0, 0);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	deliver(skb);
	struct socket *a = nullptr;

	KTEST_ASSERT(t, kernel_accept(l.get(), &a, O_NONBLOCK) == 0);
	struct sock *child = a->sk;
	const struct ip_options_rcu *opt = inet_sk(child)->inet_opt;

	KTEST_EXPECT(t, opt && opt->opt.srr && opt->opt.faddr == HOP);
	KTEST_EXPECT_EQ(t, inet_csk(child)->icsk_ext_hdr_len, 8);
	KTEST_EXPECT_EQ(t, inet_sk(child)->cork.fl4.daddr, HOP);
	KTEST_EXPECT_EQ(t, send_text(a, "x", 1), 1);
	const IpOptTap::Pkt *data = ipopt_tap.find(l.port(), TCPHDR_SYN, 0, true);

	KTEST_ASSERT(t, data);
	KTEST_EXPECT_EQ(t, data->daddr, HOP);
	KTEST_EXPECT_EQ(t, data->ihl, 7);
	KTEST_EXPECT_EQ(t, memcmp(data->opts, reply, sizeof(reply)), 0);
	sock_release(a);
}

/*
 * Replies sent for no full socket carry the received segment's IP options
 * reversed, as the connection's own answers do: a reset to a closed port
 * goes back along a loose source route (to its last hop, with a route
 * that ends at the peer) and records this host's address in a
 * record-route option; the ACK a TIME-WAIT record sends for a retransmitted FIN
 * follows the source route back too.
 */
void replies_without_a_socket_echo_ip_options(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1), HOP = A(127, 0, 0, 9);
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	static const u8 lsrr_back[8] = { IPOPT_LSRR, 7, 4, 127, 0, 0, 1, IPOPT_END };
	static const u8 rr[12] = { IPOPT_RR, 11, 4 };
	/* Received, this host's address was recorded in the option; the reply records it once more. */
	static const u8 rr_back[12] = { IPOPT_RR, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1 };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	const u16 port = lc.port(), cport = lc.cport();
	char buf[4];

	/* The server closes first and waits in TIME-WAIT. */
	lc.close_server();
	KTEST_ASSERT(t, recv_some(lc.client_sock(), buf, sizeof(buf)) == 0);
	kernel_sock_shutdown(lc.client_sock(), SHUT_RDWR);
	struct sock *found = awaited_time_wait(net, port, cport, true);
	KTEST_ASSERT(t, found);
	struct inet_timewait_sock *tw = inet_twsk(found);
	struct tcp_timewait_sock *tcptw = tcp_twsk(found);
	constexpr u16 CLOSED = 9, FROM = 41020;
	const struct {
		const char *name;
		u16 sport, dport;
		bool time_wait;
		const u8 *opt, *back;
		unsigned int optlen;
		__be32 to;
	} cases[] = {
		{ "reset to a closed port, loose source route", FROM, CLOSED, false, lsrr, lsrr_back, sizeof(lsrr), HOP },
		{ "reset to a closed port, record route", FROM, CLOSED, false, rr, rr_back, sizeof(rr), LO },
		{ "TIME-WAIT ACK, loose source route", cport, port, true, lsrr, lsrr_back, sizeof(lsrr), HOP },
	};
	for (const auto &c : cases) {
		IpOptTapOn tap(net);
		struct sk_buff *skb;

		if (c.time_wait) {
			/* A retransmitted FIN, answered by the record (never rate-limited here). */
			tcptw->tw_last_oow_ack_time = 0;
			skb = crafted_segment(net, c.sport, c.dport, tw->tw_rcv_nxt - 1, tw->tw_snd_nxt,
					      TCPHDR_FIN | TCPHDR_ACK, 1000, true, tcptw->tw_ts_recent, 0, 0, LO, LO, 0,
					      c.opt, c.optlen);
		} else {
			skb = crafted_segment(net, c.sport, c.dport, 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0, LO, LO, 0,
					      c.opt, c.optlen);
		}
		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		/* As the receive path leaves it: the options parsed into the control block. */
		memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
		IPCB(skb)->opt.optlen = (unsigned char)c.optlen;
		KTEST_ASSERT(t, ip_options_compile(net, &IPCB(skb)->opt, skb) == 0);
		deliver(skb);
		const IpOptTap::Pkt *p = ipopt_tap.find(c.dport, c.time_wait ? TCPHDR_ACK | TCPHDR_RST : TCPHDR_RST,
							c.time_wait ? TCPHDR_ACK : TCPHDR_RST, false);

		KTEST_CASE_EQ(t, c.name, p != nullptr, true);
		if (!p)
			continue;
		KTEST_CASE_EQ(t, c.name, p->daddr, c.to);
		KTEST_CASE_EQ(t, c.name, p->ihl, 5 + c.optlen / 4);
		KTEST_CASE_EQ(t, c.name, memcmp(p->opts, c.back, c.optlen), 0);
	}
	sock_gen_put(found);
}

/*
 * With tcp_tw_recycle a listener refuses a SYN whose timestamp is older
 * than the one remembered for the peer (PAWSPassive); a SYN that came along
 * a source route is routed back through its hop, not straight to the peer,
 * and is not measured against that timestamp: it is answered.
 */
void recycle_check_spares_source_routed_syns(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	/* The peer's timestamp as the accepted connection last saw it, remembered for the address pair. */
	KTEST_ASSERT(t, tcp_sk(lc.server())->rx_opt.ts_recent_stamp != 0);
	KTEST_ASSERT(t, tcp_remember_stamp(lc.server()));
	const u32 old_tsval = tcp_sk(lc.server())->rx_opt.ts_recent - 1000;
	const int recycle = tcp_death_row.sysctl_tw_recycle;
	const struct {
		const char *name;
		u16 cport;
		const u8 *opt;
		unsigned int optlen;
		bool answered;
	} cases[] = {
		{ "straight from the peer: refused", 41030, nullptr, 0, false },
		{ "along a source route: answered", 41031, lsrr, sizeof(lsrr), true },
	};
	tcp_death_row.sysctl_tw_recycle = 1;
	for (const auto &c : cases) {
		IpOptTapOn tap(net);
		const long paws0 = NET_READ_STATS(net, VARNO_MIB_PAWSPASSIVEREJECTED);
		struct sk_buff *skb = crafted_segment(net, c.cport, lc.port(), 5000, 0, TCPHDR_SYN, 65535, true, old_tsval,
						      0, 0, LO, LO, 0, c.opt, c.optlen);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
		IPCB(skb)->opt.optlen = (unsigned char)c.optlen;
		KTEST_ASSERT(t, !c.optlen || ip_options_compile(net, &IPCB(skb)->opt, skb) == 0);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name,
			      ipopt_tap.find(lc.port(), TCPHDR_SYN | TCPHDR_ACK, TCPHDR_SYN | TCPHDR_ACK, false) != nullptr,
			      c.answered);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_PAWSPASSIVEREJECTED) - paws0, c.answered ? 0 : 1);
	}
	tcp_death_row.sysctl_tw_recycle = recycle;
}

/*
 * A connecting socket that defers (TCP_DEFER_ACCEPT set on it) does not
 * send the handshake's last ACK on its own: it is held for the data that
 * follows (or 200 ms), so the connection costs the client one segment
 * less. Without the option the ACK goes at once.
 */
void deferring_client_holds_the_last_ack(struct ktest *t)
{
	static const struct {
		const char *name;
		int defer;
		u32 segs; /* the client's segments after connect and one write */
	} cases[] = {
		{ "deferring: the ACK rides on the data", 1, 2 },
		{ "not deferring: the ACK goes alone", 0, 3 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net), cl(net);

		KTEST_ASSERT(t, l.get() && cl.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 8));
		int defer = c.defer;

		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, reinterpret_cast<char *>(&defer),
						  sizeof(defer)) == 0);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(l.port());
		KTEST_ASSERT(t, kernel_connect(cl.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
		/* Connected: only the SYN has gone when the last ACK is held, SYN and ACK when it is not. */
		const struct tcp_sock *tp = tcp_sk(cl.get()->sk);
		KTEST_CASE_EQ(t, c.name, tp->segs_out, c.segs - 1);
		/*
		 * The held ACK rides on the data, unless the host stalled the
		 * guest past the hold (200 ms) before the write: then the timer
		 * sent it alone. Segments a stall past the retransmission
		 * time-out resends are not counted.
		 */
		const bool timer_sent = c.defer && tp->segs_out - tp->total_retrans == c.segs;
		KTEST_CASE_EQ(t, c.name, send_text(cl.get(), "x", 1), 1);
		struct socket *a = nullptr;
		char buf[4];

		KTEST_CASE_EQ(t, c.name, kernel_accept(l.get(), &a, 0), 0);
		if (a)
			KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 1);
		/* Counted before the server closes: the client's acknowledgement of its FIN is no part of this. */
		const u32 sent = tp->segs_out - tp->total_retrans;
		if (a)
			sock_release(a);
		KTEST_CASE_EQ(t, c.name, sent, c.segs + (timer_sent ? 1u : 0u));
	}
}

/* Drops the SYNs sent to port 42010: a connect there stays in SYN-SENT. */
unsigned int drop_syns_to_42010(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	return th->syn && !th->ack && __builtin_bswap16(th->dest) == 42010 ? NF_DROP : NF_ACCEPT;
}

/*
 * A connecting socket checks an answer's timestamp echo before anything
 * else it carries: a reset that acknowledges the SYN but echoes a time the
 * SYN was not sent at is refused ("PAWSActive") and the connect goes on;
 * one without a timestamp ends it.
 */
void syn_sent_checks_the_echo_before_a_reset(struct ktest *t)
{
	constexpr u16 PORT = 42010;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct nf_hook_ops drop = {};

	drop.hook = drop_syns_to_42010;
	drop.pf = NFPROTO_IPV4;
	drop.hooknum = NF_INET_LOCAL_OUT;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop) == 0);
	{
		KSock c(net);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(PORT);
		KTEST_EXPECT(t, c.get() && kernel_connect(c.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin),
							  O_NONBLOCK) == -EINPROGRESS);
		struct sock *sk = c.get() ? c.get()->sk : nullptr;

		if (sk && sk->sk_state == TCP_SYN_SENT) {
			const struct tcp_sock *tp = tcp_sk(sk);
			static const struct {
				const char *name;
				bool ts;
				long paws;
				int state;
			} cases[] = {
				{ "a reset echoing a time before the SYN: refused", true, 1, TCP_SYN_SENT },
				{ "a reset without a timestamp: the connect ends", false, 0, TCP_CLOSE },
			};
			for (const auto &cs : cases) {
				lock_sock(sk);
				const u32 ack = tp->snd_nxt, tsecr = tp->retrans_stamp + tp->tsoffset - 1000;
				const u16 cport = inet_sk(sk)->inet_num;
				release_sock(sk);
				const long paws0 = NET_READ_STATS(net, VARNO_MIB_PAWSACTIVEREJECTED);
				struct sk_buff *skb = crafted_segment(net, PORT, cport, 5000, ack, TCPHDR_RST | TCPHDR_ACK, 0,
								      cs.ts, 1, tsecr, 0);

				KTEST_ASSERT(t, skb);
				deliver(skb);
				KTEST_CASE_EQ(t, cs.name, NET_READ_STATS(net, VARNO_MIB_PAWSACTIVEREJECTED) - paws0, cs.paws);
				KTEST_CASE_EQ(t, cs.name, (int)READ_ONCE(sk->sk_state), cs.state);
			}
		} else {
			KTEST_EXPECT(t, false);
		}
	}
	nf_unregister_net_hook(net, &drop);
}

/* Every TCP segment to port 42011 is lost: a connect there stays in SYN-SENT until the test answers it. */
unsigned int drop_tcp_to_42011(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	return __builtin_bswap16(th->dest) == 42011 ? NF_DROP : NF_ACCEPT;
}

/*
 * The answers a connecting socket takes and refuses: an acknowledgement
 * of anything but its SYN is answered with a reset (unless it is a reset
 * itself) and the connect goes on, as it does past a bare ACK or a reset
 * without an ACK; a reset that acknowledges the SYN refuses the
 * connection (111, seen in SO_ERROR and by poll); a SYN-ACK without
 * window scaling connects with both shifts 0 and the clamp at 65,535.
 */
void syn_sent_answers(struct ktest *t)
{
	constexpr u16 PORT = 42011;
	enum Ack : u8 { ISN, SYN, BEYOND };
	static const struct {
		const char *name;
		u8 flags;
		Ack ack;
		int state;
		long resets; /* sent in answer */
		int err;
		unsigned int poll;
	} cases[] = {
		{ "a SYN-ACK of the initial sequence number", TCPHDR_SYN | TCPHDR_ACK, ISN, TCP_SYN_SENT, 1, 0, 0 },
		{ "a SYN-ACK beyond the SYN", TCPHDR_SYN | TCPHDR_ACK, BEYOND, TCP_SYN_SENT, 1, 0, 0 },
		{ "a reset with a bad acknowledgement", TCPHDR_RST | TCPHDR_ACK, ISN, TCP_SYN_SENT, 0, 0, 0 },
		{ "a reset without an acknowledgement", TCPHDR_RST, ISN, TCP_SYN_SENT, 0, 0, 0 },
		{ "a bare ACK of the SYN", TCPHDR_ACK, SYN, TCP_SYN_SENT, 0, 0, 0 },
		{ "a reset acknowledging the SYN", TCPHDR_RST | TCPHDR_ACK, SYN, TCP_CLOSE, 0, ECONNREFUSED,
		  POLLERR | POLLHUP | POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT | POLLWRNORM },
		{ "a SYN-ACK without window scaling", TCPHDR_SYN | TCPHDR_ACK, SYN, TCP_ESTABLISHED, 0, 0,
		  POLLOUT | POLLWRNORM },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct nf_hook_ops drop = {};

	drop.hook = drop_tcp_to_42011;
	drop.pf = NFPROTO_IPV4;
	drop.hooknum = NF_INET_LOCAL_OUT;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop) == 0);
	for (const auto &c : cases) {
		KSock s(net);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(PORT);
		const bool connecting = s.get() && kernel_connect(s.get(), reinterpret_cast<struct sockaddr *>(&sin),
								  sizeof(sin), O_NONBLOCK) == -EINPROGRESS;

		KTEST_CASE_EQ(t, c.name, connecting, true);
		if (!connecting)
			continue;
		struct sock *sk = s.get()->sk;
		const struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		const u32 isn = tp->snd_una, clamp0 = tp->window_clamp;
		const u8 wscale0 = tp->rx_opt.rcv_wscale;
		const u16 cport = inet_sk(sk)->inet_num;
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, (int)sk->sk_state, TCP_SYN_SENT);
		/* The SYN offered a scaled window. */
		KTEST_CASE_EQ(t, c.name, wscale0 > 0, true);
		const u32 ack = isn + (c.ack == ISN ? 0 : c.ack == SYN ? 1 : 2);
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
		struct sk_buff *skb = crafted_segment(net, PORT, cport, 7000, ack, c.flags, 4000, false, 0, 0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, (int)READ_ONCE(sk->sk_state), c.state);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, c.resets);
		KTEST_CASE_EQ(t, c.name, tcp_poll(nullptr, s.get(), nullptr), c.poll);
		int soerr = -1, optlen = sizeof(soerr);

		KTEST_CASE_EQ(t, c.name,
			      kernel_getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr), &optlen), 0);
		KTEST_CASE_EQ(t, c.name, soerr, c.err);
		lock_sock(sk);
		if (c.state == TCP_ESTABLISHED) {
			KTEST_CASE_EQ(t, c.name, tp->rcv_nxt, 7001U);
			KTEST_CASE_EQ(t, c.name, tp->snd_una, isn + 1);
			KTEST_CASE_EQ(t, c.name, tp->snd_wnd, 4000U);
			KTEST_CASE_EQ(t, c.name, tp->rx_opt.snd_wscale, 0);
			KTEST_CASE_EQ(t, c.name, tp->rx_opt.rcv_wscale, 0);
			KTEST_CASE_EQ(t, c.name, tp->window_clamp, clamp0 < 65535U ? clamp0 : 65535U);
		} else if (c.state == TCP_SYN_SENT) {
			/* Nothing of the answer was taken. */
			KTEST_CASE_EQ(t, c.name, tp->snd_una, isn);
			KTEST_CASE_EQ(t, c.name, tp->rx_opt.rcv_wscale, wscale0);
		}
		release_sock(sk);
	}
	nf_unregister_net_hook(net, &drop);
}

/*
 * A SYN repeated for a pending request means its SYN-ACK was lost: it is
 * sent again, but not twice within the out-of-window rate limit (the
 * skipped answer counts "TCPACKSkippedSynRecv"); a copy with a timestamp
 * older than the request's is an old duplicate, refused by PAWS
 * ("PAWSEstab") and not answered with a SYN-ACK.
 */
void repeated_syns_of_a_request(struct ktest *t)
{
	constexpr u16 CPORT = 41040;
	constexpr u32 TSVAL = 100000;
	constexpr __be32 LO = A(127, 0, 0, 1);
	/*
	 * Through a hop that accepts no source-routed packets: the answers end
	 * there, and no reset from the peer's closed port ends the request.
	 */
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 8));
	static const struct {
		const char *name;
		int ts_delta;
		long synacks, skipped, paws;
	} cases[] = {
		{ "the first SYN makes the request", 0, 0, 0, 0 },
		{ "the SYN again: its SYN-ACK again", 0, 1, 0, 0 },
		{ "at once again: rate-limited", 0, 0, 1, 0 },
		{ "an older timestamp: an old duplicate", -100, 0, 1, 1 },
	};
	for (const auto &c : cases) {
		const long rtx0 = NET_READ_STATS(net, VARNO_MIB_TCPSYNRETRANS);
		const long skip0 = NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDSYNRECV);
		const long paws0 = NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED);
		struct sk_buff *skb = crafted_segment(net, CPORT, l.port(), 1000, 0, TCPHDR_SYN, 65535, true,
						      TSVAL + (u32)c.ts_delta, 0, 0, LO, LO, 0, lsrr, sizeof(lsrr));

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
		IPCB(skb)->opt.optlen = sizeof(lsrr);
		KTEST_ASSERT(t, ip_options_compile(net, &IPCB(skb)->opt, skb) == 0);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPSYNRETRANS) - rtx0, c.synacks);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPACKSKIPPEDSYNRECV) - skip0, c.skipped);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED) - paws0, c.paws);
	}
	KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(l.get()->sk)->icsk_accept_queue), 1);
}

/*
 * A segment for a request of a listener with a key for the peer must be
 * signed: an unsigned one is counted (TCPMD5NotFound, the listener's
 * drops) and changes nothing, also when the listener has stopped
 * listening meanwhile: the request stays and nobody is sent a reset.
 */
void unsigned_segments_for_a_request_change_nothing(struct ktest *t)
{
	constexpr u16 CPORT = 41050;
	constexpr __be32 LO = A(127, 0, 0, 1);
	/* Through a hop that accepts no source-routed packets: nothing answers the SYN-ACK. */
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	static const struct {
		const char *name;
		bool stopped; /* the listener shut down after the SYN */
	} cases[] = {
		{ "the listener listening", false },
		{ "the listener stopped listening", true },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net);

		KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
		/* Kept: a listener that stops listening gives its port back. */
		const u16 port = l.port();
		struct sk_buff *skb = crafted_segment(net, CPORT, port, 1000, 0, TCPHDR_SYN, 65535, true, 100000, 0,
						      0, LO, LO, 0, lsrr, sizeof(lsrr));

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
		IPCB(skb)->opt.optlen = sizeof(lsrr);
		KTEST_ASSERT(t, ip_options_compile(net, &IPCB(skb)->opt, skb) == 0);
		deliver(skb);
		struct sock *req = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO,
							     port, 0);

		KTEST_CASE_EQ(t, c.name, req && req->sk_state == TCP_NEW_SYN_RECV, true);
		if (!req)
			continue;
		const u32 isn = tcp_rsk(reinterpret_cast<struct request_sock *>(req))->snt_isn;

		sock_gen_put(req);
		/* From now on the listener wants its peer's segments signed. */
		KTEST_CASE_EQ(t, c.name, set_loopback_md5_key(l.get(), "ktest-md5-key"), 0);
		struct sock *lsk = l.get()->sk;

		if (c.stopped)
			KTEST_CASE_EQ(t, c.name, kernel_sock_shutdown(l.get(), SHUT_RDWR), 0);
		const long notfound0 = NET_READ_STATS(net, VARNO_MIB_TCPMD5NOTFOUND);
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
		const int drops0 = atomic_read(&lsk->sk_drops);

		skb = crafted_segment(net, CPORT, port, 1001, isn + 1, TCPHDR_ACK, 65535, true, 100001, 0, 0);
		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPMD5NOTFOUND) - notfound0, 1L);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 0L);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lsk->sk_drops) - drops0, 1);
		req = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, port, 0);
		KTEST_CASE_EQ(t, c.name, req && req->sk_state == TCP_NEW_SYN_RECV, true);
		if (req)
			sock_gen_put(req);
	}
}

/*
 * What a request's SYN-ACK sees of its listener's key when it is sent
 * again: whether the key was looked up and used inside a read section of
 * RCU, the grace period a deleted key is freed after.
 */
struct SynackKeyProbe {
	const struct tcp_request_sock_ops *orig;
	struct tcp_request_sock_ops ops;
	bool looked_up, lookup_in_rcu;
	bool hashed, hash_in_rcu;
} synack_key_probe;

struct tcp_md5sig_key *synack_probe_md5_lookup(const struct sock *sk, const struct sock *addr_sk)
{
	WRITE_ONCE(synack_key_probe.lookup_in_rcu, rcu_read_lock_held());
	WRITE_ONCE(synack_key_probe.looked_up, true);
	return synack_key_probe.orig->req_md5_lookup(sk, addr_sk);
}

int synack_probe_md5_hash(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
			  const struct sk_buff *skb)
{
	WRITE_ONCE(synack_key_probe.hash_in_rcu, rcu_read_lock_held());
	WRITE_ONCE(synack_key_probe.hashed, true);
	return synack_key_probe.orig->calc_md5_hash(location, md5, sk, skb);
}

/*
 * The request's timer sends its SYN-ACK again outside the receive path's
 * read section and without the listener's lock, while the listener's
 * owner may delete the key meanwhile: the key it signs with is looked up
 * and hashed within a read section of its own, so that the deleted key
 * is not freed under it.
 */
void synack_resent_by_the_timer_holds_the_key_under_rcu(struct ktest *t)
{
	constexpr u16 CPORT = 41055;
	constexpr __be32 LO = A(127, 0, 0, 1);
	/* Through a hop that accepts no source-routed packets: nothing answers the SYN-ACK. */
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
	const u16 port = l.port();
	struct sk_buff *skb = crafted_segment(net, CPORT, port, 1000, 0, TCPHDR_SYN, 65535, true, 100000, 0, 0, LO,
					      LO, 0, lsrr, sizeof(lsrr));

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	IPCB(skb)->opt.optlen = sizeof(lsrr);
	KTEST_ASSERT(t, ip_options_compile(net, &IPCB(skb)->opt, skb) == 0);
	deliver(skb);
	struct sock *sk = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, port, 0);

	KTEST_ASSERT(t, sk && sk->sk_state == TCP_NEW_SYN_RECV);
	auto *req = reinterpret_cast<struct request_sock *>(sk);

	/* The retransmission is signed: the listener has a key for the peer now. */
	KTEST_EXPECT_EQ(t, set_loopback_md5_key(l.get(), "ktest-md5-key"), 0);
	synack_key_probe = {};
	synack_key_probe.orig = tcp_rsk(req)->af_specific;
	synack_key_probe.ops = *synack_key_probe.orig;
	synack_key_probe.ops.req_md5_lookup = synack_probe_md5_lookup;
	synack_key_probe.ops.calc_md5_hash = synack_probe_md5_hash;
	tcp_rsk(req)->af_specific = &synack_key_probe.ops;
	/* The timer fires at once instead of after the initial time-out. */
	mod_timer(&req->rsk_timer, jiffies + 1);
	KTEST_EXPECT(t, wait_for([] { return READ_ONCE(synack_key_probe.hashed); }));
	KTEST_EXPECT(t, READ_ONCE(synack_key_probe.looked_up));
	KTEST_EXPECT(t, READ_ONCE(synack_key_probe.lookup_in_rcu));
	KTEST_EXPECT(t, READ_ONCE(synack_key_probe.hash_in_rcu));
	tcp_rsk(req)->af_specific = synack_key_probe.orig;
	sock_gen_put(sk);
}

/*
 * An IPv6 listener that takes IPv4 makes an IPv4 child of its own socket
 * type, which has an IPv6 part of its own only once it is made: a child
 * that fails before (no route back to the peer when the handshake ends) is
 * destroyed without touching its listener's IPv6 state, which keeps its
 * sticky headers.
 */
void mapped_child_failing_early_leaves_the_listeners_ipv6_state(struct ktest *t)
{
	constexpr u16 CPORT = 41057;
	constexpr __be32 LO = A(127, 0, 0, 1);
	/* Through a hop that accepts no source-routed packets: nothing answers the SYN-ACK. */
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	/* Destination options of 16 bytes: one option of a type receivers skip. */
	static const u8 dstopts[16] = { 0, 1, 0x1e, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *l = nullptr;
	struct sockaddr_in6 any = {};

	any.sin6_family = AF_INET6;
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
	KTEST_EXPECT_EQ(t, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(l, 8), 0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(l, SOL_IPV6, IP6_OPT_DSTOPTS, (char *)dstopts, sizeof(dstopts)), 0);
	struct ipv6_pinfo *np = inet6_sk(l->sk);
	struct ipv6_txoptions *opt = rcu_access_pointer(np->opt);

	KTEST_EXPECT(t, opt != nullptr);
	const u16 port = inet_sk(l->sk)->inet_num;
	struct sk_buff *skb = crafted_segment(net, CPORT, port, 1000, 0, TCPHDR_SYN, 65535, true, 100000, 0, 0, LO,
					      LO, 0, lsrr, sizeof(lsrr));

	KTEST_ASSERT(t, skb);
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	IPCB(skb)->opt.optlen = sizeof(lsrr);
	KTEST_ASSERT(t, ip_options_compile(net, &IPCB(skb)->opt, skb) == 0);
	deliver(skb);
	struct sock *req = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, port, 0);

	KTEST_ASSERT(t, req && req->sk_state == TCP_NEW_SYN_RECV);
	const u32 isn = tcp_rsk(reinterpret_cast<struct request_sock *>(req))->snt_isn;

	sock_gen_put(req);
	/* No way back to the peer any more: the child finds no route. */
	KTEST_EXPECT_EQ(t, del_address(net, net->loopback_dev->ifindex, LO, 8), 0);
	const int drops0 = atomic_read(&l->sk->sk_drops);

	skb = crafted_segment(net, CPORT, port, 1001, isn + 1, TCPHDR_ACK, 65535, true, 100001, 0, 0);
	KTEST_ASSERT(t, skb);
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	deliver(skb);
	/* The child's failure is a listen drop, and the segment that found it is dropped besides. */
	KTEST_EXPECT_EQ(t, atomic_read(&l->sk->sk_drops) - drops0, 2);
	KTEST_EXPECT_EQ(t, (int)l->sk->sk_ack_backlog, 0);
	lock_sock(l->sk);
	KTEST_EXPECT(t, rcu_access_pointer(np->opt) == opt);
	release_sock(l->sk);
	sock_release(l);
}

/*
 * An ICMP error from the peer (127.0.0.1 unless given) quoting a segment
 * from the listener's port to cport with seq.
 */
struct sk_buff *icmp_about_segment(struct net *net, u8 type, u8 code, u16 port, u16 cport, u32 seq,
				   __be32 saddr = A(127, 0, 0, 1), __be32 daddr = A(127, 0, 0, 1))
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_transport_header(skb);
	auto *ih = reinterpret_cast<struct icmphdr *>(skb_put(skb, sizeof(struct icmphdr)));
	memset(ih, 0, sizeof(*ih));
	ih->type = type;
	ih->code = code;
	struct iphdr *iph = put_loopback_tcp_iphdr(skb);

	iph->saddr = saddr;
	iph->daddr = daddr;
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, sizeof(struct tcphdr)));
	memset(th, 0, sizeof(*th));
	th->source = __builtin_bswap16(port);
	th->dest = __builtin_bswap16(cport);
	th->seq = __builtin_bswap32(seq);
	skb_pull(skb, sizeof(*ih));
	skb->dev = net->loopback_dev;
	return skb;
}

/* tcp_v4_err on an ICMP error built by icmp_about_segment, as the ICMP input hands it over. */
void deliver_tcp_icmp_error(struct sk_buff *skb, u32 info)
{
	local_bh_disable();
	rcu_read_lock();
	tcp_v4_err(skb, info);
	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(skb);
}

/*
 * What an ICMPv6 error quotes of a segment ::1 -> ::1 with these ports and
 * sequence number (host order), as if it came in through lo; NULL without
 * memory.
 */
struct sk_buff *icmp6_about_segment(struct net *net, __be16 sport, __be16 dport, u32 seq)
{
	struct sk_buff *e = alloc_skb(128, GFP_KERNEL);

	if (!e)
		return nullptr;
	skb_reserve(e, 32);
	auto *ip6 = reinterpret_cast<struct ipv6hdr *>(skb_put(e, sizeof(struct ipv6hdr)));

	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = IPPROTO_TCP;
	ip6->hop_limit = 64;
	ip6->saddr.s6_addr[15] = 1;
	ip6->daddr.s6_addr[15] = 1;
	skb_reset_network_header(e);
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(e, sizeof(struct tcphdr)));

	memset(th, 0, sizeof(*th));
	th->source = sport;
	th->dest = dport;
	th->seq = __builtin_bswap32(seq);
	e->dev = net->loopback_dev;
	return e;
}

/* tcp_v6_err on a Packet Too Big of mtu about icmp6_about_segment's e, as the ICMPv6 input hands it over; frees e. */
void deliver_tcp6_too_big(struct sk_buff *e, struct inet6_skb_parm *opt, u32 mtu)
{
	local_bh_disable();
	rcu_read_lock();
	tcp_v6_err(e, opt, ICMPV6_PKT_TOOBIG, 0, sizeof(struct ipv6hdr), __builtin_bswap32(mtu));
	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(e);
}

/*
 * An ICMP error about a SYN-ACK that says the peer cannot be reached at all
 * (network or host unreachable, time exceeded, parameter problem) ends the
 * request at once and counts a listen drop; another error leaves it, and
 * one quoting a sequence number the request never sent is counted as out
 * of window.
 */
void errors_about_a_synack_end_its_request(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 type, code;
		bool right_seq, ends;
	} cases[] = {
		{ "host unreachable", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, true, true },
		{ "network unreachable", ICMP_DEST_UNREACH, ICMP_NET_UNREACH, true, true },
		{ "time exceeded", ICMP_TIME_EXCEEDED, 0, true, true },
		{ "parameter problem", ICMP_PARAMETERPROB, 0, true, true },
		{ "port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, false },
		{ "host unreachable about another sequence number", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, false, false },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 16));
	/* The SYN-ACKs end nowhere: no reset from the clients' ports ends a request first. */
	static struct nf_hook_ops drop_returning = {};

	drop_returning.hook = drop_synack_to_clients;
	drop_returning.pf = NFPROTO_IPV4;
	drop_returning.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_returning) == 0);
	struct request_sock_queue *queue = &inet_csk(l.get()->sk)->icsk_accept_queue;

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		const u16 cport = (u16)(41020 + i);
		struct sk_buff *skb = syn_with_options(net, cport, l.port(), nullptr, 0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		const int queued = reqsk_queue_len(queue);

		rcu_read_lock();
		struct sock *rsk = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
							     A(127, 0, 0, 1), l.port(), net->loopback_dev->ifindex);
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.name, rsk && rsk->sk_state == TCP_NEW_SYN_RECV, true);
		if (!rsk)
			continue;
		const u32 isn = tcp_rsk(reinterpret_cast<struct request_sock *>(rsk))->snt_isn;

		sock_gen_put(rsk);
		long drops0 = NET_READ_STATS(net, VARNO_MIB_LISTENDROPS);
		long oow0 = NET_READ_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS);
		const int sk_drops0 = atomic_read(&l.get()->sk->sk_drops);

		skb = icmp_about_segment(net, c.type, c.code, l.port(), cport, c.right_seq ? isn : isn + 1000);
		KTEST_ASSERT(t, skb);
		deliver_tcp_icmp_error(skb, 0);
		KTEST_CASE_EQ(t, c.name, reqsk_queue_len(queue), queued - (c.ends ? 1 : 0));
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_LISTENDROPS) - drops0, c.ends ? 1 : 0);
		/* The listener's own count (the drops socket diagnostics report) goes with the protocol's. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&l.get()->sk->sk_drops) - sk_drops0, c.ends ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS) - oow0, c.right_seq ? 0 : 1);
	}
	nf_unregister_net_hook(net, &drop_returning);
}

/*
 * What an ICMP error about an established connection is counted as before
 * it is acted on: about no connection at all an ICMP InErrors; about a
 * sequence number not in flight "OutOfWindowIcmps"; quoting a TTL below
 * the socket's minimum "TCPMinTTLDrop"; arriving while the owner holds the
 * socket "LockDroppedIcmps" (only a soft error is kept), except for a
 * smaller path MTU, which the owner's release applies.
 */
void icmp_errors_about_a_connection(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 code;
		bool other_port, in_flight, owned;
		u8 min_ttl;
		long inerrors, oow, lockdrop, minttl;
		int soft_err;
	} cases[] = {
		{ "no such connection", ICMP_PORT_UNREACH, true, true, false, 0, 1, 0, 0, 0, 0 },
		{ "a sequence number not in flight", ICMP_PORT_UNREACH, false, false, false, 0, 0, 1, 0, 0, 0 },
		{ "below the minimum TTL", ICMP_PORT_UNREACH, false, true, false, 1, 0, 0, 0, 1, 0 },
		{ "while the owner holds the socket", ICMP_PORT_UNREACH, false, true, true, 0, 0, 0, 1, 0, ECONNREFUSED },
		{ "a smaller path MTU while owned", ICMP_FRAG_NEEDED, false, true, true, 0, 0, 0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		const u32 seq = READ_ONCE(tcp_sk(sk)->snd_una) + (c.in_flight ? 0 : 100000);
		struct sk_buff *skb = icmp_about_segment(net, ICMP_DEST_UNREACH, c.code, lc.cport(),
							 c.other_port ? (u16)(lc.port() + 1) : lc.port(), seq);

		KTEST_ASSERT(t, skb);
		const long in0 = ICMP_READ_STATS(net, ICMP_MIB_INERRORS);
		const long oow0 = NET_READ_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS);
		const long lock0 = NET_READ_STATS(net, VARNO_MIB_LOCKDROPPEDICMPS);
		const long ttl0 = NET_READ_STATS(net, VARNO_MIB_TCPMINTTLDROP);

		inet_sk(sk)->min_ttl = c.min_ttl;
		if (c.owned)
			lock_sock(sk);
		/* The path MTU that comes is the loopback's own: nothing to reduce. */
		deliver_tcp_icmp_error(skb, net->loopback_dev->mtu);
		if (c.owned)
			release_sock(sk);
		inet_sk(sk)->min_ttl = 0;
		KTEST_CASE_EQ(t, c.name, ICMP_READ_STATS(net, ICMP_MIB_INERRORS) - in0, c.inerrors);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS) - oow0, c.oow);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_LOCKDROPPEDICMPS) - lock0, c.lockdrop);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPMINTTLDROP) - ttl0, c.minttl);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(sk->sk_err_soft), c.soft_err);
		KTEST_CASE_EQ(t, c.name, (int)READ_ONCE(sk->sk_state), TCP_ESTABLISHED);
	}
}

/*
 * A network or host unreachable about the oldest segment of a connection
 * that keeps retransmitting it says the path is out, not congested: one
 * back-off step is taken back (RFC 6069). Other errors leave the back-off.
 */
void unreachable_host_takes_back_a_back_off(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 code;
		unsigned int undone;
	} cases[] = {
		{ "host unreachable", ICMP_HOST_UNREACH, 1 },
		{ "network unreachable", ICMP_NET_UNREACH, 1 },
		{ "port unreachable", ICMP_PORT_UNREACH, 0 },
	};
	char *out = static_cast<char *>(kzalloc(1000, GFP_KERNEL));

	KTEST_ASSERT(t, out);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		LossyPair lp(1);

		KTEST_ASSERT(t, lp.ok());
		struct net *na = lp.net(0);
		KSock l(lp.net(1)), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		struct sock *sk = cl.get()->sk;
		struct inet_connection_sock *icsk = inet_csk(sk);
		struct kvec v = { .iov_base = out, .iov_len = 1000 };
		struct msghdr m = {};

		m.msg_flags = MSG_DONTWAIT;
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(cl.get(), &m, &v, 1, 1000), 1000);
		/* Every data segment is lost: the time-outs back off. */
		KTEST_CASE_EQ(t, c.name, wait_for([&] { return READ_ONCE(icsk->icsk_backoff) >= 2; }), true);
		struct sk_buff *skb = icmp_about_segment(na, ICMP_DEST_UNREACH, c.code, inet_sk(sk)->inet_num, 5001,
							 READ_ONCE(tcp_sk(sk)->snd_una), A(10, 8, 0, 1), A(10, 8, 0, 2));

		KTEST_ASSERT(t, skb);
		local_bh_disable();
		const unsigned int backoff = READ_ONCE(icsk->icsk_backoff);

		rcu_read_lock();
		tcp_v4_err(skb, 0);
		rcu_read_unlock();
		const unsigned int after = READ_ONCE(icsk->icsk_backoff);
		const u8 pending = READ_ONCE(icsk->icsk_pending);

		local_bh_enable();
		kfree_skb(skb);
		KTEST_CASE_EQ(t, c.name, backoff - after, c.undone);
		/* The retransmission is still due (at once or after the shorter time-out). */
		KTEST_CASE_EQ(t, c.name, pending, ICSK_TIME_RETRANS);
		KTEST_CASE_EQ(t, c.name, (int)READ_ONCE(sk->sk_state), TCP_ESTABLISHED);
		sock_release(srv);
	}
	kfree(out);
}

atomic_t synacks_to_41070;

/* Counts and drops the SYN-ACKs to the refusal cases' clients (ports 41070-41079): no reset ends a request. */
unsigned int count_synack_to_41070(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);
	const u16 dport = __builtin_bswap16(th->dest);

	if (!th->syn || !th->ack || dport < 41070 || dport >= 41080)
		return NF_ACCEPT;
	atomic_inc(&synacks_to_41070);
	return NF_DROP;
}

/* Whatever is sent to the made-up peer at port 41099 is lost: it never meets a reset. */
unsigned int drop_tcp_to_41099(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	return __builtin_bswap16(th->dest) == 41099 ? NF_DROP : NF_ACCEPT;
}

/*
 * A peer that signs its segments and sends timestamps too (each header
 * 52 bytes, the timestamp before the signature): every in-order segment
 * moves ts_recent, the echo the peer is sent back, and one with an older
 * timestamp is refused by PAWS, as on a connection without a signature.
 */
void signed_segments_with_timestamps_checked_by_paws(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	constexpr u16 CPORT = 41099;
	constexpr const char *KEY = "ktest-md5-key";
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(LO, 0));
	KTEST_ASSERT(t, set_loopback_md5_key(l.get(), KEY) == 0);
	KTEST_ASSERT(t, !kernel_listen(l.get(), 8));
	static struct nf_hook_ops drop_replies = {};

	drop_replies.hook = drop_tcp_to_41099;
	drop_replies.pf = NFPROTO_IPV4;
	drop_replies.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_replies) == 0);
	/* No SACK and no window scaling offered: the answer keeps the timestamps, the child predicts at once. */
	struct sk_buff *skb =
		crafted_segment(net, CPORT, l.port(), 1000, 0, TCPHDR_SYN, 1000, true, 100, 0, 0, LO, LO, 0, nullptr, 0, KEY);

	KTEST_ASSERT(t, skb && loopback_routed(net, skb) == 0);
	deliver(skb);
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, l.port(), 1);

	KTEST_ASSERT(t, found && found->sk_state == TCP_NEW_SYN_RECV);
	const u32 isn = tcp_rsk(reinterpret_cast<struct request_sock *>(found))->snt_isn;

	sock_gen_put(found);
	struct socket *a = nullptr;
	static const struct {
		const char *what;
		u32 seq, tsval;
		unsigned int len;
		u32 rcv_nxt, ts_recent; /* afterwards */
		long paws;
	} steps[] = {
		{ "the handshake's ACK", 1001, 101, 0, 1001, 101, 0 },
		{ "data with a newer timestamp", 1001, 200, 10, 1011, 200, 0 },
		{ "data with an older timestamp", 1011, 50, 10, 1011, 200, 1 },
	};
	for (const auto &st : steps) {
		const long paws0 = NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED);

		skb = crafted_segment(net, CPORT, l.port(), st.seq, isn + 1, TCPHDR_ACK | (st.len ? TCPHDR_PSH : 0), 1000,
				      true, st.tsval, 0, st.len, LO, LO, 0, nullptr, 0, KEY);
		KTEST_ASSERT(t, skb && loopback_routed(net, skb) == 0);
		deliver(skb);
		if (!a) {
			KTEST_ASSERT(t, kernel_accept(l.get(), &a, O_NONBLOCK) == 0);
			KTEST_CASE_EQ(t, st.what, tcp_sk(a->sk)->tcp_header_len, 52);
		}
		const struct tcp_sock *tp = tcp_sk(a->sk);

		KTEST_CASE_EQ(t, st.what, READ_ONCE(tp->rcv_nxt), st.rcv_nxt);
		KTEST_CASE_EQ(t, st.what, READ_ONCE(tp->rx_opt.ts_recent), st.ts_recent);
		KTEST_CASE_EQ(t, st.what, NET_READ_STATS(net, VARNO_MIB_PAWSESTABREJECTED) - paws0, st.paws);
	}
	sock_release(a);
	nf_unregister_net_hook(net, &drop_replies);
}

/*
 * Every SYN a listener refuses is a listen drop, counted in "ListenDrops"
 * and in the listener's own drop count (what socket diagnostics report).
 * A listener whose accept queue is over its limit still answers SYNs while
 * at most one request waits for its first SYN-ACK (the connection waits as
 * a request until accept() makes room); with two such young requests the
 * next SYN is refused and counted in "ListenOverflows" too. A SYN sent to a
 * broadcast address is refused before anything else.
 */
void syns_refused_by_a_listener_counted_as_drops(struct ktest *t)
{
	constexpr int BACKLOG = 3;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(0, 0) && !kernel_listen(l.get(), BACKLOG));
	struct sock *lsk = l.get()->sk;
	/* One more child than the backlog: the accept queue is over its limit. */
	KSock c0(net), c1(net), c2(net), c3(net);
	KSock *clients[] = { &c0, &c1, &c2, &c3 };

	for (KSock *c : clients)
		KTEST_ASSERT(t, c->get() && c->connect(A(127, 0, 0, 1), l.port()) == 0);
	for (int i = 0; i < 1000 && READ_ONCE(lsk->sk_ack_backlog) < BACKLOG + 1; i++)
		msleep(1);
	KTEST_ASSERT(t, READ_ONCE(lsk->sk_ack_backlog) == BACKLOG + 1U);
	struct request_sock_queue *queue = &inet_csk(lsk)->icsk_accept_queue;

	KTEST_ASSERT(t, reqsk_queue_len(queue) == 0);
	static struct nf_hook_ops count_returning = {};

	count_returning.hook = count_synack_to_41070;
	count_returning.pf = NFPROTO_IPV4;
	count_returning.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &count_returning) == 0);
	/* In order, on the one listener; each request stays young for the first second. */
	static const struct {
		const char *name;
		__be32 daddr;
		long answers, overflows, drops;
		int requests, young;
	} cases[] = {
		{ "over its limit, no young request: answered", A(127, 0, 0, 1), 1, 0, 0, 1, 1 },
		{ "over its limit, one young request: answered", A(127, 0, 0, 1), 1, 0, 0, 2, 2 },
		{ "over its limit, two young requests: refused", A(127, 0, 0, 1), 0, 1, 1, 2, 2 },
		{ "to the broadcast address", A(127, 255, 255, 255), 0, 0, 1, 2, 2 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		struct sk_buff *skb = crafted_segment(net, (u16)(41070 + i), l.port(), 1000, 0, TCPHDR_SYN, 65535, false,
						      0, 0, 0, A(127, 0, 0, 1), c.daddr);

		KTEST_ASSERT(t, skb);
		struct flowi4 fl4 = {};

		fl4.daddr = c.daddr;
		fl4.saddr = A(127, 0, 0, 1);
		struct rtable *rt = ip_route_output_key(net, &fl4);

		if (IS_ERR(rt)) {
			kfree_skb(skb);
			KTEST_CASE_EQ(t, c.name, false, true);
			continue;
		}
		skb_dst_set(skb, &rt->dst);
		const long answers0 = atomic_read(&synacks_to_41070);
		const long over0 = NET_READ_STATS(net, VARNO_MIB_LISTENOVERFLOWS);
		const long drops0 = NET_READ_STATS(net, VARNO_MIB_LISTENDROPS);
		const int sk_drops0 = atomic_read(&lsk->sk_drops);

		deliver(skb);
		/* The answer comes back through loopback's queue. */
		for (int w = 0; w < 500 && atomic_read(&synacks_to_41070) - answers0 < c.answers; w++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&synacks_to_41070) - answers0, c.answers);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_LISTENOVERFLOWS) - over0, c.overflows);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_LISTENDROPS) - drops0, c.drops);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lsk->sk_drops) - sk_drops0, (int)c.drops);
		KTEST_CASE_EQ(t, c.name, reqsk_queue_len(queue), c.requests);
		KTEST_CASE_EQ(t, c.name, reqsk_queue_len_young(queue), c.young);
	}
	nf_unregister_net_hook(net, &count_returning);
}

/*
 * A request's time-out count holds 127 at most. Retry limits up to it (a
 * listener's TCP_SYNCNT of 127) still end in the longest interval between
 * SYN-ACKs, however many time-outs came before. Limits beyond it (a
 * deferral of many hours, a namespace's tcp_synack_retries of 200) end the
 * request once the count is full, instead of wrapping it to 0, which would
 * keep the request forever and count it young twice.
 */
void request_timer_limits_within_its_count(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static struct nf_hook_ops drop_synacks = {};

	drop_synacks.hook = count_synack_to_41070;
	drop_synacks.pf = NFPROTO_IPV4;
	drop_synacks.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_synacks) == 0);
	static const struct {
		const char *name;
		int syncnt, defer_secs, synack_retries;
		bool acked;
		u8 timeouts;
		bool dropped;
	} cases[] = {
		{ "127 retries, the 63rd time-out: the longest interval", 127, 0, 5, false, 62, false },
		{ "127 retries, the 64th time-out: the longest interval", 127, 0, 5, false, 63, false },
		{ "127 retries, the 127th time-out: expired", 127, 0, 5, false, 127, true },
		{ "a deferral of a day, acknowledged, count full: expired", 0, 86400, 5, true, 127, true },
		{ "200 namespace retries, count full: expired", 0, 0, 200, false, 127, true },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		const u16 cport = (u16)(41075 + i);
		KSock l(net);

		KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
		struct sock *lsk = l.get()->sk;
		struct request_sock_queue *queue = &inet_csk(lsk)->icsk_accept_queue;

		if (c.syncnt)
			KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_SYNCNT,
							  reinterpret_cast<char *>(const_cast<int *>(&c.syncnt)),
							  sizeof(int)) == 0);
		if (c.defer_secs)
			KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
							  reinterpret_cast<char *>(const_cast<int *>(&c.defer_secs)),
							  sizeof(int)) == 0);
		net->ipv4.sysctl_tcp_synack_retries = c.synack_retries;
		struct sk_buff *skb = crafted_segment(net, cport, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		deliver(skb);
		struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(cport), LO,
							       l.port(), 1);

		KTEST_CASE_EQ(t, c.name, found ? (int)found->sk_state : -1, (int)TCP_NEW_SYN_RECV);
		if (!found || found->sk_state != TCP_NEW_SYN_RECV) {
			if (found)
				sock_gen_put(found);
			continue;
		}
		auto *req = reinterpret_cast<struct request_sock *>(found);

		/* The timer's run, with the reference an armed timer holds, after c.timeouts earlier ones. */
		KTEST_ASSERT(t, del_timer_sync(&req->rsk_timer));
		req->num_timeout = c.timeouts & 127;
		atomic_dec(&queue->young);
		inet_rsk(req)->acked = c.acked;
		const unsigned long j0 = jiffies;

		local_bh_disable();
		req->rsk_timer.function(req->rsk_timer.data);
		local_bh_enable();
		const bool armed = timer_pending(&req->rsk_timer);

		KTEST_CASE_EQ(t, c.name, !armed, c.dropped);
		KTEST_CASE_EQ(t, c.name, reqsk_queue_len(queue), c.dropped ? 0 : 1);
		KTEST_CASE_EQ(t, c.name, reqsk_queue_len_young(queue), 0);
		if (armed) {
			const long wait = (long)(req->rsk_timer.expires - j0);

			KTEST_CASE_EQ(t, c.name, (int)req->num_timeout, c.timeouts + 1);
			if (wait < (long)TCP_RTO_MAX || wait > (long)(TCP_RTO_MAX + HZ))
				ktest_fail(t, __FILE__, __LINE__, "%s: re-armed for %ld jiffies", c.name, wait);
			if (del_timer_sync(&req->rsk_timer))
				inet_csk_reqsk_queue_drop_and_put(lsk, req);
		}
		sock_gen_put(found);
	}
	net->ipv4.sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
	nf_unregister_net_hook(net, &drop_synacks);
}

/*
 * A request that has timed out many times and then gets its client's SYN
 * again resends the SYN-ACK and waits the longest interval before its own
 * next one, not a wrapped one: the initial time-out shifted by 63 is 0 in
 * a long (the timer at once), a shift of 64 or more wraps to a second or a
 * minute.
 */
void repeated_syn_to_an_old_request_waits_the_longest_interval(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static struct nf_hook_ops drop_synacks = {};

	drop_synacks.hook = count_synack_to_41070;
	drop_synacks.pf = NFPROTO_IPV4;
	drop_synacks.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_synacks) == 0);
	static const struct {
		const char *name;
		u8 timeouts;
	} cases[] = {
		{ "after 20 time-outs", 20 },
		{ "after 63 time-outs", 63 },
		{ "after 64 time-outs", 64 },
		{ "after 70 time-outs", 70 },
		{ "after 126 time-outs", 126 },
	};
	const int syncnt = REQSK_TIMEOUTS_MAX;

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		const u16 cport = (u16)(41070 + i);
		KSock l(net);

		KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
		struct sock *lsk = l.get()->sk;

		/* The request's own timer, should it run meanwhile, resends rather than drops. */
		KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_SYNCNT,
						  reinterpret_cast<char *>(const_cast<int *>(&syncnt)),
						  sizeof(int)) == 0);
		struct sk_buff *skb = crafted_segment(net, cport, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		deliver(skb);
		struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(cport), LO,
							       l.port(), 1);

		KTEST_CASE_EQ(t, c.name, found ? (int)found->sk_state : -1, (int)TCP_NEW_SYN_RECV);
		if (!found || found->sk_state != TCP_NEW_SYN_RECV) {
			if (found)
				sock_gen_put(found);
			continue;
		}
		auto *req = reinterpret_cast<struct request_sock *>(found);

		req->num_timeout = c.timeouts & 127;
		const int synacks0 = atomic_read(&synacks_to_41070);

		skb = crafted_segment(net, cport, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);
		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		/* No timer runs on this processor until the expiry has been read. */
		local_bh_disable();
		const unsigned long j0 = jiffies;

		deliver(skb);
		const bool armed = timer_pending(&req->rsk_timer);
		const long wait = (long)(req->rsk_timer.expires - j0);
		const int timeouts = req->num_timeout;

		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, atomic_read(&synacks_to_41070) - synacks0, 1);
		KTEST_CASE_EQ(t, c.name, armed, true);
		/* Its own timer did not run in between: the wait read is the one the SYN set. */
		KTEST_CASE_EQ(t, c.name, timeouts, (int)c.timeouts);
		if (wait < (long)TCP_RTO_MAX || wait > (long)(TCP_RTO_MAX + HZ))
			ktest_fail(t, __FILE__, __LINE__, "%s: re-armed for %ld jiffies", c.name, wait);
		if (del_timer_sync(&req->rsk_timer))
			inet_csk_reqsk_queue_drop_and_put(lsk, req);
		sock_gen_put(found);
	}
	nf_unregister_net_hook(net, &drop_synacks);
}

/*
 * Closing a listener with connections nobody accepted yet: each child is
 * disconnected (its peer reset), orphaned and destroyed, so the orphan
 * count comes back to where it was, the accept queue is empty and each
 * peer learns of the reset.
 */
void listener_closed_with_unaccepted_children(struct ktest *t)
{
	constexpr unsigned int CHILDREN = 3;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), c0(net), c1(net), c2(net);
	KSock *clients[CHILDREN] = { &c0, &c1, &c2 };

	KTEST_ASSERT(t, l.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 8));
	struct sock *lsk = l.get()->sk;

	for (KSock *c : clients)
		KTEST_ASSERT(t, c->get() && c->connect(A(127, 0, 0, 1), l.port()) == 0);
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(lsk->sk_ack_backlog) == CHILDREN; }));
	const s64 orphans0 = percpu_counter_sum(&tcp_orphan_count);
	const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
	struct request_sock_queue *queue = &inet_csk(lsk)->icsk_accept_queue;

	sock_hold(lsk);
	l.reset();
	KTEST_EXPECT_EQ(t, lsk->sk_ack_backlog, 0U);
	KTEST_EXPECT(t, !queue->rskq_accept_head);
	sock_put(lsk);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&tcp_orphan_count), orphans0);
	KTEST_EXPECT_EQ(t, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, (long)CHILDREN);
	for (KSock *c : clients) {
		struct sock *csk = c->get()->sk;

		KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(csk->sk_state) == TCP_CLOSE; }));
		KTEST_EXPECT_EQ(t, csk->sk_err, ECONNRESET);
	}
}

struct request_sock *request_to_drop_at_resend;

/* Drops the request whose SYN-ACK is being resent, as a reset for it on another processor would. */
unsigned int drop_request_at_resend(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	struct request_sock *req = READ_ONCE(request_to_drop_at_resend);
	const struct iphdr *iph = ip_hdr(skb);

	if (!req || iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	if (th->syn && th->ack && th->dest == inet_rsk(req)->ir_rmt_port) {
		WRITE_ONCE(request_to_drop_at_resend, nullptr);
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
	}
	return NF_ACCEPT;
}

/*
 * A request dropped while its timer runs (between the SYN-ACK's resend and
 * the re-arming) is not timed again: the timer lets go of it, and it is
 * counted out of the queue and out of the young requests once.
 */
void request_dropped_while_its_timer_runs(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	constexpr u16 CPORT = 41073;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
	struct request_sock_queue *queue = &inet_csk(l.get()->sk)->icsk_accept_queue;
	static struct nf_hook_ops hooks[2] = {};

	hooks[0].hook = count_synack_to_41070;
	hooks[0].pf = NFPROTO_IPV4;
	hooks[0].hooknum = NF_INET_LOCAL_IN;
	hooks[1].hook = drop_request_at_resend;
	hooks[1].pf = NFPROTO_IPV4;
	hooks[1].hooknum = NF_INET_LOCAL_OUT;
	KTEST_ASSERT(t, nf_register_net_hooks(net, hooks, 2) == 0);
	struct sk_buff *skb = crafted_segment(net, CPORT, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	deliver(skb);
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, l.port(), 1);

	KTEST_ASSERT(t, found && found->sk_state == TCP_NEW_SYN_RECV);
	auto *req = reinterpret_cast<struct request_sock *>(found);

	/* The timer's first run, with the reference an armed timer holds. */
	KTEST_ASSERT(t, del_timer_sync(&req->rsk_timer));
	WRITE_ONCE(request_to_drop_at_resend, req);
	local_bh_disable();
	req->rsk_timer.function(req->rsk_timer.data);
	local_bh_enable();
	const bool dropped = !READ_ONCE(request_to_drop_at_resend);

	WRITE_ONCE(request_to_drop_at_resend, nullptr);
	const bool armed = timer_pending(&req->rsk_timer);

	KTEST_EXPECT(t, dropped);
	KTEST_EXPECT(t, !armed);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(queue), 0);
	KTEST_EXPECT_EQ(t, reqsk_queue_len_young(queue), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&req->rsk_refcnt), 1);
	if (armed && del_timer_sync(&req->rsk_timer))
		reqsk_put(req);
	sock_gen_put(found);
	nf_unregister_net_hooks(net, hooks, 2);
}

struct sock *listener_to_close_at_clone;

/* Stops the listener right while its child is being made, as its close on another processor would. */
void close_listener_at_clone(struct sock *, const struct request_sock *req)
{
	struct sock *l = READ_ONCE(listener_to_close_at_clone);

	if (l && req->rsk_listener == l) {
		WRITE_ONCE(listener_to_close_at_clone, nullptr);
		WRITE_ONCE(l->sk_state, TCP_CLOSE);
	}
}

struct security_hook_list close_at_clone_hooks[] = {
	LSM_HOOK_INIT(inet_csk_clone, close_listener_at_clone),
};

/*
 * A listener that stops listening while a final ACK makes its child gets
 * no child queued: the child is reset and destroyed, and of the request's
 * references the one the receive path took is released once, by the
 * receive path, leaving others' references standing.
 */
void child_of_a_listener_closing_meanwhile(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	constexpr u16 CPORT = 41074;
	static bool installed;

	if (!installed) {
		security_add_hooks(close_at_clone_hooks, (int)ARRAY_SIZE(close_at_clone_hooks));
		installed = true;
	}
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
	struct sock *lsk = l.get()->sk;
	struct request_sock_queue *queue = &inet_csk(lsk)->icsk_accept_queue;
	static struct nf_hook_ops drop_synacks = {};

	drop_synacks.hook = count_synack_to_41070;
	drop_synacks.pf = NFPROTO_IPV4;
	drop_synacks.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_synacks) == 0);
	struct sk_buff *skb = crafted_segment(net, CPORT, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	deliver(skb);
	/* Held here as by any other user that found the request. */
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, l.port(), 1);

	KTEST_ASSERT(t, found && found->sk_state == TCP_NEW_SYN_RECV);
	auto *req = reinterpret_cast<struct request_sock *>(found);
	const s64 orphans0 = percpu_counter_sum(&tcp_orphan_count);
	const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);

	skb = crafted_segment(net, CPORT, l.port(), 1001, tcp_rsk(req)->snt_isn + 1, TCPHDR_ACK, 65535, false, 0, 0, 0);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	WRITE_ONCE(listener_to_close_at_clone, lsk);
	deliver(skb);
	const bool cloned = !READ_ONCE(listener_to_close_at_clone);

	WRITE_ONCE(listener_to_close_at_clone, nullptr);
	const int refs = atomic_read(&req->rsk_refcnt);

	KTEST_EXPECT(t, cloned);
	KTEST_EXPECT_EQ(t, refs, 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(lsk->sk_ack_backlog), 0U);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(queue), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&tcp_orphan_count), orphans0);
	KTEST_EXPECT_EQ(t, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 1L);
	/* Listening again, so that its own close stops it as a listener. */
	WRITE_ONCE(lsk->sk_state, TCP_LISTEN);
	if (refs == 1)
		sock_gen_put(found);
	nf_unregister_net_hook(net, &drop_synacks);
}

/*
 * The headers of a SYN a listener keeps (TCP_SAVE_SYN) go to the child
 * that ends up owning the request. Two processors may complete the same
 * request at once, each with a child of its own: here the losing one is
 * cloned first and closed, and the saved SYN is still the winner's.
 */
void saved_syn_goes_to_the_child_that_owns_the_request(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	constexpr u16 CPORT = 41076;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);
	int one = 1;

	KTEST_ASSERT(t, l.get() && !l.bind(LO, 0));
	KTEST_ASSERT(t, kernel_setsockopt(l.get(), SOL_TCP, TCP_SAVE_SYN, reinterpret_cast<char *>(&one), sizeof(one)) ==
				0);
	KTEST_ASSERT(t, !kernel_listen(l.get(), 8));
	struct sock *lsk = l.get()->sk;
	static struct nf_hook_ops drop_synacks = {};

	drop_synacks.hook = count_synack_to_41070;
	drop_synacks.pf = NFPROTO_IPV4;
	drop_synacks.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_synacks) == 0);
	struct sk_buff *skb = crafted_segment(net, CPORT, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	deliver(skb);
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, l.port(), 1);

	KTEST_ASSERT(t, found && found->sk_state == TCP_NEW_SYN_RECV);
	auto *req = reinterpret_cast<struct request_sock *>(found);

	KTEST_EXPECT(t, req->saved_syn != nullptr);
	skb = crafted_segment(net, CPORT, l.port(), 1001, tcp_rsk(req)->snt_isn + 1, TCPHDR_ACK, 65535, false, 0, 0, 0);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	/* The other processor's child: cloned from the request, then closed when it finds the request taken. */
	local_bh_disable();
	struct sock *loser = tcp_create_openreq_child(lsk, req, skb);

	if (loser) {
		inet_csk_prepare_forced_close(loser);
		tcp_done(loser);
	}
	local_bh_enable();
	KTEST_EXPECT(t, loser != nullptr);
	deliver(skb);
	struct socket *child = nullptr;

	KTEST_ASSERT(t, kernel_accept(l.get(), &child, O_NONBLOCK) == 0);
	char saved[128];
	int len = sizeof(saved);

	/* The SYN's IPv4 and TCP headers, as they came. */
	KTEST_EXPECT_EQ(t, kernel_getsockopt(child, SOL_TCP, TCP_SAVED_SYN, saved, &len), 0);
	KTEST_EXPECT_EQ(t, len, (int)(sizeof(struct iphdr) + sizeof(struct tcphdr)));
	sock_release(child);
	sock_gen_put(found);
	nf_unregister_net_hook(net, &drop_synacks);
}

/*
 * A fragmentation-needed message about a connection, as the ICMP input
 * weighs it by net.ipv4.ip_no_pmtu_disc: believed (0), never (2), or only
 * for protocols that check what the error quotes (3), which TCP does (the
 * sequence number must be in flight).
 */
void frag_needed_weighed_by_the_pmtu_setting(struct ktest *t)
{
	static const struct {
		const char *name;
		int setting;
		bool taken;
	} cases[] = {
		{ "believed", 0, true },
		{ "never", 2, false },
		{ "only for careful protocols", 3, true },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		struct iphdr *outer = put_loopback_tcp_iphdr(skb);

		outer->protocol = IPPROTO_ICMP;
		outer->ttl = 64;
		outer->tot_len = __builtin_bswap16(sizeof(struct iphdr) * 2 + sizeof(struct icmphdr) + 8);
		ip_send_check(outer);
		skb_set_transport_header(skb, sizeof(struct iphdr));
		auto *ih = reinterpret_cast<struct icmphdr *>(skb_put(skb, sizeof(struct icmphdr)));

		memset(ih, 0, sizeof(*ih));
		ih->type = ICMP_DEST_UNREACH;
		ih->code = ICMP_FRAG_NEEDED;
		ih->un.frag.mtu = __builtin_bswap16(1200);
		/* The quoted segment: the client's oldest unacknowledged one. */
		struct iphdr *quoted = put_loopback_tcp_iphdr(skb);

		quoted->ttl = 64;
		quoted->tot_len = __builtin_bswap16(sizeof(struct iphdr) + sizeof(struct tcphdr));
		auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, 8));

		th->source = __builtin_bswap16(lc.cport());
		th->dest = __builtin_bswap16(lc.port());
		th->seq = __builtin_bswap32(READ_ONCE(tcp_sk(sk)->snd_una));
		ih->checksum = ip_compute_csum(ih, (int)(sizeof(*ih) + sizeof(struct iphdr) + 8));
		skb->dev = net->loopback_dev;
		skb->protocol = __builtin_bswap16(ETH_P_IP);
		skb->pkt_type = PACKET_HOST;
		skb_pull(skb, sizeof(struct iphdr));
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		net->ipv4.sysctl_ip_no_pmtu_disc = c.setting;
		/* Owned: the reduction waits for the owner, the path MTU the message gave is kept meanwhile. */
		lock_sock(sk);
		tcp_sk(sk)->mtu_info = 0;
		local_bh_disable();
		rcu_read_lock();
		icmp_rcv(skb);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, tcp_sk(sk)->mtu_info, c.taken ? 1200U : 0U);
		release_sock(sk);
		net->ipv4.sysctl_ip_no_pmtu_disc = 0;
	}
}

/* Drops every frame: the peer hears nothing, and answers nothing. */
struct DropAllWatch {
	bool sent(struct sk_buff *) { return false; }
};

/* A crafted segment to dst with the route a local delivery gives it: 0, or the routing error. */
int locally_routed(struct net *net, struct sk_buff *skb, __be32 dst)
{
	struct flowi4 fl4 = {};

	fl4.daddr = dst;
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	skb_dst_set(skb, &rt->dst);
	return 0;
}

/*
 * A handshake whose child cannot be routed back to the peer (the route
 * went between the SYN and the ACK) makes no child: the child is closed
 * and counted as a listen drop, as any child the listener cannot take is.
 */
void child_that_cannot_be_routed_counted_as_a_listen_drop(struct ktest *t)
{
	constexpr __be32 HERE = A(10, 22, 0, 1), PEER = A(10, 22, 0, 2);
	constexpr u16 CPORT = 41077;
	LinkPair<DropAllWatch> lp("lrt0", "lrt1", 0x8e, HERE, PEER);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KSock l(net);

	KTEST_ASSERT(t, l.get() && !l.bind(HERE, 0) && !kernel_listen(l.get(), 8));
	struct sock *lsk = l.get()->sk;
	struct sk_buff *skb =
		crafted_segment(net, CPORT, l.port(), 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0, PEER, HERE);

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, locally_routed(net, skb, HERE) == 0);
	deliver(skb);
	struct sock *found = __inet_lookup_established(net, &tcp_hashinfo, PEER, __builtin_bswap16(CPORT), HERE,
						       l.port(), net->loopback_dev->ifindex);

	KTEST_ASSERT(t, found && found->sk_state == TCP_NEW_SYN_RECV);
	auto *req = reinterpret_cast<struct request_sock *>(found);

	KTEST_ASSERT(t, route_request(net, RT_TABLE_MAIN, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE, 0, PEER, 32) == 0);
	const long drops0 = NET_READ_STATS(net, VARNO_MIB_LISTENDROPS);
	const s64 orphans0 = percpu_counter_sum(&tcp_orphan_count);

	skb = crafted_segment(net, CPORT, l.port(), 1001, tcp_rsk(req)->snt_isn + 1, TCPHDR_ACK, 65535, false, 0, 0, 0,
			      PEER, HERE);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, locally_routed(net, skb, HERE) == 0);
	deliver(skb);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_LISTENDROPS) - drops0, 1L);
	KTEST_EXPECT_EQ(t, READ_ONCE(lsk->sk_ack_backlog), 0U);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&tcp_orphan_count), orphans0);
	sock_gen_put(found);
}

/* The SYN-ACKs [0] and bare ACKs [1] sent to port 41090, counted and dropped: nothing there answers them. */
atomic_t answers_to_41090[2];

unsigned int count_answers_to_41090(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	if (__builtin_bswap16(th->dest) != 41090)
		return NF_ACCEPT;
	if (th->syn && th->ack)
		atomic_inc(&answers_to_41090[0]);
	else if (th->ack && !th->rst && !th->fin)
		atomic_inc(&answers_to_41090[1]);
	return NF_DROP;
}

/*
 * A SYN that a TIME-WAIT record takes for a new connection on its tuple
 * (beyond the old sequence space) goes to the listener on the port, which
 * answers it from a request starting above the old sequence space; the
 * record goes. Without a listener the record answers with its ACK and
 * stays.
 */
void time_wait_syn_taken_by_the_ports_listener(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	constexpr u16 CPORT = 41090;
	static const struct {
		const char *name;
		bool listening;
		int synacks, acks;
	} cases[] = {
		{ "a listener on the port", true, 1, 0 },
		{ "no listener", false, 0, 1 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net), client(net);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, l.get() && client.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
		KTEST_ASSERT(t, client.bind(LO, CPORT) == 0 && client.connect(LO, l.port()) == 0);
		KTEST_ASSERT(t, kernel_accept(l.get(), &srv, 0) == 0);
		const u16 port = l.port();
		char buf[4];
		struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
		struct msghdr mr = {};

		/* The server closes first and keeps the record. */
		sock_release(srv);
		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(client.get(), &mr, &r, 1, sizeof(buf), 0), 0);
		client.reset();
		if (!c.listening)
			l.reset();
		struct sock *found = awaited_time_wait(net, port, CPORT, true);

		KTEST_ASSERT(t, found);
		const u32 rcv_nxt = inet_twsk(found)->tw_rcv_nxt, snd_nxt = inet_twsk(found)->tw_snd_nxt;

		sock_gen_put(found);
		static struct nf_hook_ops answers = {};

		answers.hook = count_answers_to_41090;
		answers.pf = NFPROTO_IPV4;
		answers.hooknum = NF_INET_LOCAL_IN;
		atomic_set(&answers_to_41090[0], 0);
		atomic_set(&answers_to_41090[1], 0);
		KTEST_ASSERT(t, nf_register_net_hook(net, &answers) == 0);
		struct sk_buff *skb = crafted_segment(net, CPORT, port, rcv_nxt + 100, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
		deliver(skb);
		wait_for([] { return atomic_read(&answers_to_41090[0]) + atomic_read(&answers_to_41090[1]) > 0; });
		KTEST_CASE_EQ(t, c.name, atomic_read(&answers_to_41090[0]), c.synacks);
		KTEST_CASE_EQ(t, c.name, atomic_read(&answers_to_41090[1]), c.acks);
		found = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, port, 1);
		KTEST_CASE_EQ(t, c.name, found ? (int)found->sk_state : -1,
			      c.listening ? TCP_NEW_SYN_RECV : TCP_TIME_WAIT);
		if (found && found->sk_state == TCP_NEW_SYN_RECV)
			KTEST_CASE_EQ(t, c.name, tcp_rsk(reinterpret_cast<struct request_sock *>(found))->snt_isn,
				      snd_nxt + 65535 + 2);
		if (found)
			sock_gen_put(found);
		nf_unregister_net_hook(net, &answers);
	}
}

/*
 * A segment for a request whose listener has stopped listening takes the
 * request away and is looked up again: with nobody else on the port it
 * meets no socket and is answered with a reset.
 */
void request_of_a_stopped_listener_looked_up_again(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1);
	constexpr u16 CPORT = 41091;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);
	static struct nf_hook_ops drop_synacks = {};

	KTEST_ASSERT(t, l.get() && !l.bind(LO, 0) && !kernel_listen(l.get(), 8));
	const u16 port = l.port();

	drop_synacks.hook = drop_synack_to_clients;
	drop_synacks.pf = NFPROTO_IPV4;
	drop_synacks.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop_synacks) == 0);
	struct sk_buff *skb = crafted_segment(net, CPORT, port, 1000, 0, TCPHDR_SYN, 65535, false, 0, 0, 0);

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	deliver(skb);
	struct sock *req = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, port, 1);

	KTEST_ASSERT(t, req && req->sk_state == TCP_NEW_SYN_RECV);
	const u32 isn = tcp_rsk(reinterpret_cast<struct request_sock *>(req))->snt_isn;

	sock_gen_put(req);
	KTEST_EXPECT_EQ(t, kernel_sock_shutdown(l.get(), SHUT_RDWR), 0);
	const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);

	skb = crafted_segment(net, CPORT, port, 1001, isn + 1, TCPHDR_ACK, 65535, false, 0, 0, 0);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
	deliver(skb);
	KTEST_EXPECT_EQ(t, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 1L);
	req = __inet_lookup_established(net, &tcp_hashinfo, LO, __builtin_bswap16(CPORT), LO, port, 1);
	KTEST_EXPECT(t, !req);
	if (req)
		sock_gen_put(req);
	nf_unregister_net_hook(net, &drop_synacks);
}

/*
 * What connect refuses before any segment is sent: an address shorter than
 * an IPv4 one, another family, a source route without a destination, and
 * destinations routing cannot send a connection to, a broadcast address
 * (refused, no count) or one with no route (counted as "OutNoRoutes").
 * The socket is left closed and without a port.
 */
void connect_refuses_what_cannot_be_connected_to(struct ktest *t)
{
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 4, 10, 25, 0, 2, IPOPT_END };
	static const struct {
		const char *name;
		sa_family_t family;
		int len;
		__be32 to;
		bool source_routed;
		int err;
		long noroutes;
	} cases[] = {
		{ "an address of 15 bytes", AF_INET, 15, A(10, 25, 0, 2), false, -EINVAL, 0 },
		{ "the IPv6 family", AF_INET6, 16, A(10, 25, 0, 2), false, -EAFNOSUPPORT, 0 },
		{ "a source route without a destination", AF_INET, 16, 0, true, -EINVAL, 0 },
		{ "the subnet's broadcast address", AF_INET, 16, A(10, 25, 0, 255), false, -ENETUNREACH, 0 },
		{ "no route", AF_INET, 16, A(10, 99, 0, 1), false, -ENETUNREACH, 1 },
	};
	LinkPair<PassWatch> lp("cnr0", "cnr1", 0x90, A(10, 25, 0, 1), A(10, 25, 0, 2));

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);

	for (const auto &c : cases) {
		KSock s(net);

		KTEST_ASSERT(t, s.get());
		if (c.source_routed)
			KTEST_ASSERT(t, kernel_setsockopt(s.get(), SOL_IP, IP_OPTIONS,
							  reinterpret_cast<char *>(const_cast<u8 *>(lsrr)), sizeof(lsrr)) == 0);
		struct sockaddr_in sin = {};

		sin.sin_family = c.family;
		sin.sin_addr.s_addr = c.to;
		sin.sin_port = __builtin_bswap16(80);
		const long noroutes0 = IP_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES);

		KTEST_CASE_EQ(t, c.name, kernel_connect(s.get(), reinterpret_cast<struct sockaddr *>(&sin), c.len, 0),
			      c.err);
		KTEST_CASE_EQ(t, c.name, IP_READ_STATS(net, IPSTATS_MIB_OUTNOROUTES) - noroutes0, c.noroutes);
		KTEST_CASE_EQ(t, c.name, (int)s.get()->sk->sk_state, TCP_CLOSE);
		KTEST_CASE_EQ(t, c.name, (int)inet_sk(s.get()->sk)->inet_num, 0);
	}
}

/*
 * A connect that chose its source address and then failed (here for want
 * of a free port) gives the address back with the port: the socket's next
 * connect chooses its own, for a destination another source serves, or,
 * on an IPv6 socket that tried an IPv4-mapped address, over IPv6.
 */
void failed_connect_gives_its_source_back(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1), OTHER = A(10, 77, 0, 1);
	constexpr u16 LPORT = 30000;
	static const struct {
		const char *name;
		int family;
		bool mapped; /* the failing connect (IPv6 socket) to ::ffff:127.0.0.1, then ::1 */
	} cases[] = {
		{ "an IPv4 socket", AF_INET, false },
		{ "an IPv6 socket, mapped then native", AF_INET6, true },
		{ "an IPv6 socket, to another IPv6 address", AF_INET6, false },
	};
	struct in6_addr other6 = {};

	other6.s6_addr32[0] = __builtin_bswap32(0x20010db8);
	other6.s6_addr32[3] = __builtin_bswap32(0x77);
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, OTHER, 32) == 0);
		KTEST_ASSERT(t, add_address6(net, net->loopback_dev->ifindex, other6) == 0);
		write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
		net->ipv4.ip_local_ports.range[0] = 40000;
		net->ipv4.ip_local_ports.range[1] = 40000;
		write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
		struct socket *l = nullptr, *first = nullptr, *again = nullptr;
		struct sockaddr_in6 any = {};

		any.sin6_family = AF_INET6;
		any.sin6_port = __builtin_bswap16(LPORT);
		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
		if (sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &first) ||
		    sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &again)) {
			if (first)
				sock_release(first);
			sock_release(l);
			KTEST_ASSERT(t, false);
		}
		KTEST_CASE_EQ(t, c.name, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)), 0);
		KTEST_CASE_EQ(t, c.name, kernel_listen(l, 8), 0);
		struct sockaddr_in sin = {};
		struct sockaddr_in6 sin6 = {};
		struct sockaddr *to = reinterpret_cast<struct sockaddr *>(&sin);
		int len = sizeof(sin);

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = LO;
		sin.sin_port = __builtin_bswap16(LPORT);
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = __builtin_bswap16(LPORT);
		if (c.family == AF_INET6) {
			if (c.mapped)
				ipv6_addr_set_v4mapped(LO, &sin6.sin6_addr);
			else
				sin6.sin6_addr.s6_addr[15] = 1;
			to = reinterpret_cast<struct sockaddr *>(&sin6);
			len = sizeof(sin6);
		}
		struct sock *sk = again->sk;

		/* The only port, with the tuple to the first destination taken. */
		KTEST_CASE_EQ(t, c.name, kernel_connect(first, to, len, 0), 0);
		KTEST_CASE_EQ(t, c.name, kernel_connect(again, to, len, 0), -EADDRNOTAVAIL);
		KTEST_CASE_EQ(t, c.name, inet_sk(sk)->inet_saddr, (__be32)0);
		KTEST_CASE_EQ(t, c.name, sk->sk_rcv_saddr, (__be32)0);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_any(&sk->sk_v6_rcv_saddr), true);
		if (c.family == AF_INET) {
			sin.sin_addr.s_addr = OTHER;
		} else if (c.mapped) {
			memset(&sin6.sin6_addr, 0, sizeof(sin6.sin6_addr));
			sin6.sin6_addr.s6_addr[15] = 1;
		} else {
			sin6.sin6_addr = other6;
		}
		/* Without its own source the connection may never open: waited for a while only. */
		KTEST_CASE_EQ(t, c.name, kernel_connect(again, to, len, O_NONBLOCK), -EINPROGRESS);
		for (int i = 0; i < 2000 && READ_ONCE(sk->sk_state) == TCP_SYN_SENT; i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, (int)READ_ONCE(sk->sk_state), TCP_ESTABLISHED);
		if (c.family == AF_INET)
			KTEST_CASE_EQ(t, c.name, inet_sk(sk)->inet_saddr, OTHER);
		else
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&sk->sk_v6_rcv_saddr, &sin6.sin6_addr), true);
		sock_release(again);
		sock_release(first);
		sock_release(l);
	}
}

/*
 * An IPv6 socket whose connection went over IPv4 (a mapped address) and
 * was then disconnected connects natively again: its next connection
 * runs on the IPv6 operations, not the IPv4 ones the mapped one used.
 */
void ipv6_socket_native_again_after_a_mapped_connection(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *l = nullptr, *cl = nullptr;
	struct sockaddr_in6 sin6 = {};

	sin6.sin6_family = AF_INET6;
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
	if (sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &cl)) {
		sock_release(l);
		KTEST_ASSERT(t, false);
	}
	KTEST_EXPECT_EQ(t, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(l, 8), 0);
	sin6.sin6_port = __builtin_bswap16(inet_sk(l->sk)->inet_num);
	ipv6_addr_set_v4mapped(A(127, 0, 0, 1), &sin6.sin6_addr);
	struct sock *sk = cl->sk;
	struct sockaddr unspec = {};

	unspec.sa_family = AF_UNSPEC;
	KTEST_EXPECT_EQ(t, kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6), 0), 0);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_af_ops->net_header_len, (u16)sizeof(struct iphdr));
	KTEST_EXPECT_EQ(t, kernel_connect(cl, &unspec, sizeof(unspec), 0), 0);
	memset(&sin6.sin6_addr, 0, sizeof(sin6.sin6_addr));
	sin6.sin6_addr.s6_addr[15] = 1;
	KTEST_EXPECT_EQ(t, kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6), O_NONBLOCK),
			-EINPROGRESS);
	for (int i = 0; i < 2000 && READ_ONCE(sk->sk_state) == TCP_SYN_SENT; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, (int)READ_ONCE(sk->sk_state), TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_af_ops->net_header_len, (u16)sizeof(struct ipv6hdr));
	KTEST_EXPECT(t, tcp_sk(sk)->af_specific == &tcp_sock_ipv6_specific);
	KTEST_EXPECT(t, sk->sk_backlog_rcv == tcp_v6_do_rcv);
	sock_release(cl);
	sock_release(l);
}

/* The resets the loopback of a namespace sent from port 9, header fields as on the wire. */
struct ResetTap {
	struct packet_type pt;
	atomic_t n;
	__be32 saddr, daddr;
	u8 tos, ttl, flags;
	u16 sport, dport;
	u32 seq, ack;
};

ResetTap reset_tap;

int tap_resets(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	ResetTap *tap = container_of(pt, ResetTap, pt);

	if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == __builtin_bswap16(ETH_P_IP) &&
	    ip_hdr(skb)->protocol == IPPROTO_TCP) {
		const struct iphdr *iph = ip_hdr(skb);
		const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

		if (th->rst && __builtin_bswap16(th->source) == 9 && atomic_inc_return(&tap->n) == 1) {
			tap->saddr = iph->saddr;
			tap->daddr = iph->daddr;
			tap->tos = iph->tos;
			tap->ttl = iph->ttl;
			tap->flags = tcp_flag_byte(th);
			tap->sport = __builtin_bswap16(th->source);
			tap->dport = __builtin_bswap16(th->dest);
			tap->seq = __builtin_bswap32(th->seq);
			tap->ack = __builtin_bswap32(th->ack_seq);
		}
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/*
 * A segment to a port nobody has is answered with a reset from the
 * segment's destination to its source, ports swapped, in the segment's
 * TOS (its ECN bits cleared: a reset is no ECN-capable transport, and a
 * congestion mark is not echoed): to a segment with an ACK the reset takes its acknowledgement number
 * as its sequence number; to one without, it acknowledges all the segment
 * occupied (SYN, FIN and data) from sequence number 0. A reset is never
 * answered, nor a segment sent to a broadcast address.
 */
void resets_to_segments_for_no_socket(struct ktest *t)
{
	constexpr __be32 HERE = A(127, 0, 0, 1), PEER = A(127, 0, 0, 2);
	static const struct {
		const char *name;
		u8 flags;
		unsigned int len;
		__be32 to;
		bool answered;
		u32 seq, ack;
		u8 rflags;
		u8 tos = 0x10, rtos = 0x10;
	} cases[] = {
		{ "a SYN", TCPHDR_SYN, 0, HERE, true, 0, 1001, TCPHDR_RST | TCPHDR_ACK },
		{ "a FIN", TCPHDR_FIN, 0, HERE, true, 0, 1001, TCPHDR_RST | TCPHDR_ACK },
		{ "data without an ACK", TCPHDR_PSH, 10, HERE, true, 0, 1010, TCPHDR_RST | TCPHDR_ACK },
		{ "a SYN with data and a FIN", TCPHDR_SYN | TCPHDR_FIN, 10, HERE, true, 0, 1012, TCPHDR_RST | TCPHDR_ACK },
		{ "data with an ACK", TCPHDR_ACK | TCPHDR_PSH, 10, HERE, true, 5000, 0, TCPHDR_RST },
		{ "a reset", TCPHDR_RST, 0, HERE, false, 0, 0, 0 },
		{ "a reset with an ACK", TCPHDR_RST | TCPHDR_ACK, 0, HERE, false, 0, 0, 0 },
		{ "a SYN to the broadcast address", TCPHDR_SYN, 0, A(127, 255, 255, 255), false, 0, 0, 0 },
		{ "a congestion-marked SYN", TCPHDR_SYN, 0, HERE, true, 0, 1001, TCPHDR_RST | TCPHDR_ACK,
		  0x10 | INET_ECN_CE, 0x10 },
		{ "ECN-capable data with an ACK", TCPHDR_ACK | TCPHDR_PSH, 10, HERE, true, 5000, 0, TCPHDR_RST,
		  0x10 | INET_ECN_ECT_0, 0x10 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();

	for (const auto &c : cases) {
		struct sk_buff *skb =
			crafted_segment(net, 40000, 9, 1000, 5000, c.flags, 1000, false, 0, 0, c.len, PEER, c.to, c.tos);

		KTEST_ASSERT(t, skb);
		struct flowi4 fl4 = {};

		fl4.daddr = c.to;
		struct rtable *rt = ip_route_output_key(net, &fl4);

		if (IS_ERR(rt))
			kfree_skb(skb);
		KTEST_ASSERT(t, !IS_ERR(rt));
		skb_dst_set(skb, &rt->dst);
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);

		memset(&reset_tap, 0, sizeof(reset_tap));
		reset_tap.pt.type = __builtin_bswap16(ETH_P_ALL);
		reset_tap.pt.dev = net->loopback_dev;
		reset_tap.pt.func = tap_resets;
		dev_add_pack(&reset_tap.pt);
		deliver(skb);
		dev_remove_pack(&reset_tap.pt);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, c.answered ? 1L : 0L);
		KTEST_CASE_EQ(t, c.name, atomic_read(&reset_tap.n), c.answered ? 1 : 0);
		if (!c.answered || atomic_read(&reset_tap.n) != 1)
			continue;
		KTEST_CASE_EQ(t, c.name, reset_tap.saddr, HERE);
		KTEST_CASE_EQ(t, c.name, reset_tap.daddr, PEER);
		KTEST_CASE_EQ(t, c.name, reset_tap.sport, 9);
		KTEST_CASE_EQ(t, c.name, reset_tap.dport, 40000);
		KTEST_CASE_EQ(t, c.name, reset_tap.tos, c.rtos);
		KTEST_CASE_EQ(t, c.name, reset_tap.ttl, (u8)net->ipv4.sysctl_ip_default_ttl);
		KTEST_CASE_EQ(t, c.name, reset_tap.flags, c.rflags);
		KTEST_CASE_EQ(t, c.name, reset_tap.seq, c.seq);
		KTEST_CASE_EQ(t, c.name, reset_tap.ack, c.ack);
	}
}

/*
 * What an ICMP error about a segment in flight does, by type and code and
 * by the connection's state: a connection still opening ends with the
 * error; an open one keeps it as a soft error (reported on a time-out)
 * unless it asked for errors (IP_RECVERR), which get it at once. Source
 * quench, unreachable codes above 15 and types that are no errors change
 * nothing.
 */
void icmp_errors_reported_by_type_and_state(struct ktest *t)
{
	static const struct {
		const char *name;
		bool opening, recverr;
		u8 type, code;
		int err, soft;
		int state;
	} cases[] = {
		{ "source quench", false, true, ICMP_SOURCE_QUENCH, 0, 0, 0, TCP_ESTABLISHED },
		{ "parameter problem", false, false, ICMP_PARAMETERPROB, 0, 0, EPROTO, TCP_ESTABLISHED },
		{ "parameter problem, errors asked for", false, true, ICMP_PARAMETERPROB, 0, EPROTO, 0, TCP_ESTABLISHED },
		{ "time exceeded", false, false, ICMP_TIME_EXCEEDED, 0, 0, EHOSTUNREACH, TCP_ESTABLISHED },
		{ "port unreachable, errors asked for", false, true, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED, 0,
		  TCP_ESTABLISHED },
		{ "protocol unreachable", false, false, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0, ENOPROTOOPT,
		  TCP_ESTABLISHED },
		{ "unreachable code 16", false, true, ICMP_DEST_UNREACH, 16, 0, 0, TCP_ESTABLISHED },
		{ "an echo reply", false, true, ICMP_ECHOREPLY, 0, 0, 0, TCP_ESTABLISHED },
		{ "opening, port unreachable", true, false, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED, 0,
		  TCP_CLOSE },
		{ "opening, host unreachable", true, false, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, EHOSTUNREACH, 0,
		  TCP_CLOSE },
		{ "opening, time exceeded", true, false, ICMP_TIME_EXCEEDED, 0, EHOSTUNREACH, 0, TCP_CLOSE },
		{ "opening, source quench", true, false, ICMP_SOURCE_QUENCH, 0, 0, 0, TCP_SYN_SENT },
	};
	constexpr __be32 HERE = A(10, 27, 0, 1), PEER = A(10, 27, 0, 2);

	for (const auto &c : cases) {
		/* The opening connection's SYN goes nowhere: the device drops what it sends. */
		LinkPair<DropAllWatch> lp("ier0", "ier1", 0x92, HERE, PEER);

		KTEST_ASSERT(t, lp.ok());
		struct net *net = lp.net(0);
		LoopConn lc(net);
		KSock opening(net);

		KTEST_ASSERT(t, lc.ok() && opening.get());
		struct sock *sk = lc.client();
		__be32 from = A(127, 0, 0, 1), to = A(127, 0, 0, 1);
		u16 sport = lc.cport(), dport = lc.port();

		if (c.opening) {
			struct sockaddr_in sin = {};

			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = PEER;
			sin.sin_port = __builtin_bswap16(80);
			KTEST_ASSERT(t, kernel_connect(opening.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin),
						       O_NONBLOCK) == -EINPROGRESS);
			sk = opening.get()->sk;
			from = HERE;
			to = PEER;
			sport = inet_sk(sk)->inet_num;
			dport = 80;
		}
		inet_sk(sk)->recverr = c.recverr;
		struct sk_buff *skb =
			icmp_about_segment(net, c.type, c.code, sport, dport, READ_ONCE(tcp_sk(sk)->snd_una), from, to);

		KTEST_ASSERT(t, skb);
		deliver_tcp_icmp_error(skb, 0);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(sk->sk_err), c.err);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(sk->sk_err_soft), c.soft);
		KTEST_CASE_EQ(t, c.name, (int)READ_ONCE(sk->sk_state), c.state);
	}
}

/*
 * A child that cannot be made because the listener's filter cannot be
 * charged to it (less option memory allowed than the filter takes) is
 * refused as a listen drop and leaves the count of sockets that want
 * receive times as it was: it never took its part of it, so it gives none
 * back.
 */
void failed_child_clone_leaves_receive_stamping_counted(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), cl(net);

	KTEST_ASSERT(t, l.get() && cl.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 4));
	int one = 1;
	struct sock_filter accept_all[] = { BPF_STMT(BPF_RET | BPF_K, 0xffff) };
	struct sock_fprog fprog = { 1, accept_all };

	KTEST_ASSERT(t, kernel_setsockopt(l.get(), SOL_SOCKET, SO_TIMESTAMP, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	KTEST_ASSERT(t, kernel_setsockopt(l.get(), SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<char *>(&fprog),
					  sizeof(fprog)) == 0);
	const int stamping0 = atomic_read(&netstamp_needed.key.enabled);
	const long drops0 = NET_READ_STATS(net, VARNO_MIB_LISTENDROPS);
	const int optmem0 = sysctl_optmem_max;

	sysctl_optmem_max = 1;
	const int connected = cl.connect(A(127, 0, 0, 1), l.port());

	wait_for([&] { return NET_READ_STATS(net, VARNO_MIB_LISTENDROPS) != drops0; });
	sysctl_optmem_max = optmem0;
	/* The refused child is freed after a grace period. */
	rcu_barrier();
	KTEST_EXPECT_EQ(t, connected, 0);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_LISTENDROPS) - drops0, 1L);
	KTEST_EXPECT_EQ(t, READ_ONCE(l.get()->sk->sk_ack_backlog), 0U);
	KTEST_EXPECT_EQ(t, atomic_read(&netstamp_needed.key.enabled), stamping0);
}

/*
 * The final ACK of a handshake may come with the SYN flag still set and
 * the sequence number of the SYN (a peer that repeats its SYN with the
 * acknowledgement): that SYN is the one the request already took, outside
 * the window, so the ACK completes the connection instead of resetting the
 * request ("EmbryonicRsts"). A SYN at another sequence number still does.
 */
void synack_at_the_requests_initial_sequence(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 seq;
		long resets;
		unsigned int children;
	} cases[] = {
		{ "the SYN's own sequence number: a child", 1000, 0, 1 },
		{ "a SYN inside the window: reset", 1001, 1, 0 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net);

		KTEST_ASSERT(t, l.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 4));
		static struct nf_hook_ops drop_returning = {};

		drop_returning.hook = drop_synack_to_clients;
		drop_returning.pf = NFPROTO_IPV4;
		drop_returning.hooknum = NF_INET_LOCAL_IN;
		KTEST_ASSERT(t, nf_register_net_hook(net, &drop_returning) == 0);
		const u16 cport = (u16)(41080 + i);
		struct sk_buff *skb = syn_with_options(net, cport, l.port(), nullptr, 0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		rcu_read_lock();
		struct sock *rsk = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
							     A(127, 0, 0, 1), l.port(), net->loopback_dev->ifindex);
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.name, rsk && rsk->sk_state == TCP_NEW_SYN_RECV, true);
		if (rsk) {
			const u32 isn = tcp_rsk(reinterpret_cast<struct request_sock *>(rsk))->snt_isn;
			const long rsts0 = NET_READ_STATS(net, VARNO_MIB_EMBRYONICRSTS);

			sock_gen_put(rsk);
			skb = crafted_segment(net, cport, l.port(), c.seq, isn + 1, TCPHDR_SYN | TCPHDR_ACK, 65535, false,
					      0, 0, 0);
			KTEST_ASSERT(t, skb);
			KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
			/* No IP options: the reset echoes what the control block says came. */
			memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
			deliver(skb);
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_EMBRYONICRSTS) - rsts0, c.resets);
			KTEST_CASE_EQ(t, c.name, READ_ONCE(l.get()->sk->sk_ack_backlog), c.children);
		}
		nf_unregister_net_hook(net, &drop_returning);
	}
}

/*
 * The receiver's estimate of the peer's segment size falls below the
 * default only when two plain segments of the same small size came in a
 * row: a final ACK carrying 100 bytes does not count as the first of them
 * (the estimate stays at 536 after it, and one more segment of 100 bytes
 * makes it 100); one of the default size or more does.
 */
void final_ack_data_is_no_segment_size_sample(struct ktest *t)
{
	/* Whatever the server sends the crafted client, SYN-ACK or ACK, ends here: no reset comes back. */
	struct Sink {
		static unsigned int hook(void *, struct sk_buff *skb, const struct nf_hook_state *)
		{
			const struct iphdr *iph = ip_hdr(skb);

			if (iph->protocol != IPPROTO_TCP)
				return NF_ACCEPT;
			const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) +
										 iph->ihl * 4);
			const u16 dport = __builtin_bswap16(th->dest);

			return dport >= 41085 && dport < 41090 ? NF_DROP : NF_ACCEPT;
		}
	};
	static const struct {
		const char *name;
		unsigned int len;     /* bytes on the final ACK */
		u16 after_ack;	      /* the child's estimate after it */
		u16 after_next;	      /* after one more segment of the same size */
	} cases[] = {
		{ "100 bytes", 100, TCP_MSS_DEFAULT, 100 },
		{ "the default MSS", TCP_MSS_DEFAULT, TCP_MSS_DEFAULT, TCP_MSS_DEFAULT },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net);

		KTEST_ASSERT(t, l.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 4));
		static struct nf_hook_ops drop_returning = {};

		drop_returning.hook = Sink::hook;
		drop_returning.pf = NFPROTO_IPV4;
		drop_returning.hooknum = NF_INET_LOCAL_IN;
		KTEST_ASSERT(t, nf_register_net_hook(net, &drop_returning) == 0);
		const u16 cport = (u16)(41085 + i);
		struct sk_buff *skb = syn_with_options(net, cport, l.port(), nullptr, 0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		rcu_read_lock();
		struct sock *rsk = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
							     A(127, 0, 0, 1), l.port(), net->loopback_dev->ifindex);
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.name, rsk && rsk->sk_state == TCP_NEW_SYN_RECV, true);
		struct socket *a = nullptr;

		if (rsk) {
			const u32 isn = tcp_rsk(reinterpret_cast<struct request_sock *>(rsk))->snt_isn;

			sock_gen_put(rsk);
			u32 seq = 1001;

			for (int k = 0; k < 2; k++) {
				skb = crafted_segment(net, cport, l.port(), seq, isn + 1, TCPHDR_ACK, 65535, false, 0, 0,
						      c.len);
				KTEST_ASSERT(t, skb);
				KTEST_ASSERT(t, loopback_routed(net, skb) == 0);
				memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
				deliver(skb);
				seq += c.len;
				if (!k)
					KTEST_CASE_EQ(t, c.name, kernel_accept(l.get(), &a, O_NONBLOCK), 0);
				if (!a)
					break;
				lock_sock(a->sk);
				const u16 rcv_mss = inet_csk(a->sk)->icsk_ack.rcv_mss;
				release_sock(a->sk);
				KTEST_CASE_EQ(t, c.name, rcv_mss, k ? c.after_next : c.after_ack);
			}
		}
		if (a)
			sock_release(a);
		nf_unregister_net_hook(net, &drop_returning);
	}
}

/* A second user of the hashing contexts on the same processor. */
struct Md5PoolRival {
	struct completion started, done;
	struct tcp_md5sig_pool *got;
};

int md5_pool_rival_fn(void *arg)
{
	auto *r = static_cast<Md5PoolRival *>(arg);

	complete(&r->started);
	struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();

	WRITE_ONCE(r->got, hp);
	if (hp)
		tcp_put_md5sig_pool();
	complete(&r->done);
	return 0;
}

/*
 * A processor's hashing context has one user at a time: a task holding it
 * stays preemptible, and another task on the same processor (a softirq
 * thread checking a received segment, say) waits for it rather than
 * mixing its digest into the holder's.
 */
void md5_pool_taken_by_one_task_at_a_time(struct ktest *t)
{
	KTEST_ASSERT(t, tcp_alloc_md5sig_pool());
	Md5PoolRival r = {};

	init_completion(&r.started);
	init_completion(&r.done);
	struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();

	KTEST_ASSERT(t, hp);
	/* The holder stays on this processor until it lets go. */
	struct task_struct *task = kthread_create(md5_pool_rival_fn, &r, "ktest-md5pool");

	if (IS_ERR(task)) {
		tcp_put_md5sig_pool();
		KTEST_ASSERT(t, false);
	}
	kthread_bind(task, raw_smp_processor_id());
	wake_up_process(task);
	wait_for_completion(&r.started);
	msleep(50);
	const bool taken_meanwhile = READ_ONCE(r.got) != nullptr;

	tcp_put_md5sig_pool();
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 10 * HZ) != 0);
	KTEST_EXPECT(t, !taken_meanwhile);
	KTEST_EXPECT(t, READ_ONCE(r.got) == hp);
}

/* Where the MD5 option's digest is found in a header's options, and when it is not. */
void md5_option_located(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 opts[40];
		unsigned int len;
		int digest_at; /* offset from the header's start, -1: none */
	} cases[] = {
		{ "none", { 1, 1, 1, 1 }, 4, -1 },
		{ "after two NOPs", { 1, 1, 19, 18 }, 20, 24 },
		{ "after a timestamp", { 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 19, 18 }, 32, 36 },
		{ "a length of 17 is no signature", { 1, 1, 19, 17 }, 20, -1 },
		{ "running past the header", { 1, 1, 1, 1, 1, 1, 1, 1, 19, 18 }, 12, -1 },
		{ "after the end of the list", { 0, 1, 19, 18 }, 20, -1 },
		{ "a kind without its length at the end", { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 19 },
		  20, -1 },
	};

	for (const auto &c : cases) {
		u8 buf[sizeof(struct tcphdr) + 40] = {};
		auto *th = reinterpret_cast<struct tcphdr *>(buf);

		th->doff = (u16)((sizeof(*th) + c.len) / 4);
		memcpy(th + 1, c.opts, c.len);
		const u8 *at = tcp_parse_md5sig_option(th);

		KTEST_CASE_EQ(t, c.name, at ? (int)(at - buf) : -1, c.digest_at);
	}
}

/*
 * /proc/net/tcp read in pieces, as a task of the namespace reads it, each
 * read going on where the last one stopped: every listener is listed once,
 * also when many share one listening bucket (ports 32 apart) and reads end
 * inside it. A read larger than the file's buffer returns the records of
 * one buffer and the next read resumes from the bucket and the offset in it.
 */
void listing_read_in_pieces_lists_each_listener_once(struct ktest *t)
{
	/* Enough to fill the file's buffer (4096 bytes, 27 lines) several times over within the bucket. */
	constexpr unsigned int N = 128, LINE = 150;
	constexpr u16 BASE = 20000;
	static const unsigned int pieces[] = { LINE, 2 * LINE + 7, 4096, 16384 };
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *ls[N] = {};
	constexpr size_t SIZE = 32768;
	char *text = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	bool ok = text != nullptr;

	for (unsigned int i = 0; i < N && ok; i++) {
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16((u16)(BASE + 32 * i));
		ok = sock_create_kern(net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls[i]) == 0 &&
		     kernel_bind(ls[i], reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 &&
		     kernel_listen(ls[i], 4) == 0;
	}
	KTEST_EXPECT(t, ok);
	for (unsigned int k = 0; ok && k < ARRAY_SIZE(pieces); k++) {
		const unsigned int piece = pieces[k];
		char name[32];

		snprintf(name, sizeof(name), "reads of %u bytes", piece);
		/* Opened and read as a task of the namespace sees its /proc/net. */
		struct nsproxy *old = current->nsproxy;
		struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

		KTEST_ASSERT(t, !IS_ERR(np));
		put_net(np->net_ns);
		np->net_ns = get_net(net);
		get_nsproxy(old);
		switch_task_namespaces(current, np);
		struct file *f = ktest_procfs::open("net/tcp", O_RDONLY);
		size_t len = 0;

		if (!IS_ERR(f)) {
			for (int n = 1; n > 0 && len + 1 < SIZE;) {
				const size_t want = SIZE - 1 - len < piece ? SIZE - 1 - len : piece;

				n = kernel_read(f, (loff_t)len, text + len, want);
				if (n > 0)
					len += (size_t)n;
			}
			fput(f);
		}
		switch_task_namespaces(current, old);
		text[len] = 0;
		KTEST_CASE_EQ(t, name, IS_ERR(f), false);
		/* The header and one line per listener, nothing else in the namespace. */
		KTEST_CASE_EQ(t, name, len, (size_t)(N + 1) * LINE);
		unsigned int once = 0;

		for (unsigned int i = 0; i < N; i++) {
			char want[48];
			int seen = 0;

			snprintf(want, sizeof(want), "0100007F:%04X 00000000:0000 0A", BASE + 32 * i);
			for (const char *p = strstr(text, want); p; p = strstr(p + 1, want))
				seen++;
			once += seen == 1;
		}
		KTEST_CASE_EQ(t, name, once, N);
	}
	for (unsigned int i = 0; i < N; i++) {
		if (ls[i])
			sock_release(ls[i]);
	}
	kfree(text);
}

/* A listener of net on 127.0.0.1:port, or NULL. */
struct socket *listener_on(struct net *net, u16 port)
{
	struct socket *sock = nullptr;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin.sin_port = __builtin_bswap16(port);
	if (sock_create_kern(net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock))
		return nullptr;
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) || kernel_listen(sock, 4)) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

/*
 * A read of /proc/net/tcp that resumes where the last one stopped steps
 * back into the bucket it stopped in; when listeners already listed from
 * that bucket have closed meanwhile, the steps end with the bucket: the
 * listeners of the next bucket, or the entries of the established table
 * when no listener is left, none of which changed, are each listed once,
 * not passed over by the steps the closed ones no longer take.
 */
void listing_resumed_after_closes_passes_over_no_later_bucket(struct ktest *t)
{
	constexpr unsigned int NA = 30, NREQ = 3, CLOSED = 6, LINE = 150, MAXB = 5;
	constexpr u16 CPORT = 41080;
	/* Through a hop that accepts no source-routed packets: the requests stay unanswered. */
	static const u8 lsrr[8] = { IPOPT_LSRR, 7, 8, 127, 0, 0, 9, IPOPT_END };
	static const struct {
		const char *name;
		unsigned int nb; /* listeners in the next bucket (the requests are for the first of them, else for bucket a's oldest) */
	} cases[] = {
		{ "listeners of the next bucket", MAXB },
		{ "the established table after the last listener", 0 },
	};
	constexpr size_t SIZE = 16384;
	char *text = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, text);
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		/* Bucket a holds NA listeners (ports 32 apart, the newest first), bucket a + 1 the next nb. */
		u16 base = 21000;

		if (inet_lhashfn(net, base) == INET_LHTABLE_SIZE - 1)
			base++;
		const u16 req_port = c.nb ? base + 1 : base;
		struct socket *la[NA] = {}, *lb[MAXB] = {};
		bool ok = true;

		for (unsigned int i = 0; i < NA && ok; i++)
			ok = (la[i] = listener_on(net, (u16)(base + 32 * i))) != nullptr;
		for (unsigned int i = 0; i < c.nb && ok; i++)
			ok = (lb[i] = listener_on(net, (u16)(base + 1 + 32 * i))) != nullptr;
		KTEST_CASE_EQ(t, c.name, ok, true);
		for (unsigned int i = 0; i < NREQ && ok; i++) {
			struct sk_buff *skb = crafted_segment(net, (u16)(CPORT + i), req_port, 1000, 0, TCPHDR_SYN, 65535,
							      true, 100000, 0, 0, A(127, 0, 0, 1), A(127, 0, 0, 1), 0,
							      lsrr, sizeof(lsrr));

			ok = skb && loopback_routed(net, skb) == 0;
			if (ok) {
				memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
				IPCB(skb)->opt.optlen = sizeof(lsrr);
				ok = ip_options_compile(net, &IPCB(skb)->opt, skb) == 0;
			}
			if (ok)
				deliver(skb);
			else
				kfree_skb(skb);
		}
		KTEST_CASE_EQ(t, c.name, ok, true);
		size_t len = 0;

		if (ok) {
			struct nsproxy *old = current->nsproxy;
			struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

			KTEST_ASSERT(t, !IS_ERR(np));
			put_net(np->net_ns);
			np->net_ns = get_net(net);
			get_nsproxy(old);
			switch_task_namespaces(current, np);
			struct file *f = ktest_procfs::open("net/tcp", O_RDONLY);

			if (!IS_ERR(f)) {
				/* One buffer's worth: the header and the first 26 listeners of bucket a. */
				int n = kernel_read(f, 0, text, 4096);

				KTEST_CASE_EQ(t, c.name, n, 27 * (int)LINE);
				len = n > 0 ? (size_t)n : 0;
				/* Listeners already listed close: the newest, at the head of the bucket. */
				for (unsigned int i = NA - CLOSED; i < NA; i++) {
					sock_release(la[i]);
					la[i] = nullptr;
				}
				while (n > 0 && len + 1 < SIZE) {
					n = kernel_read(f, (loff_t)len, text + len, SIZE - 1 - len);
					if (n > 0)
						len += (size_t)n;
				}
				fput(f);
			}
			switch_task_namespaces(current, old);
			KTEST_CASE_EQ(t, c.name, IS_ERR(f), false);
		}
		text[len] = 0;
		auto count = [&](const char *want) {
			int seen = 0;

			for (const char *p = strstr(text, want); p; p = strstr(p + 1, want))
				seen++;
			return seen;
		};
		char want[48];
		unsigned int once = 0;

		for (unsigned int i = 0; i < c.nb; i++) {
			snprintf(want, sizeof(want), "0100007F:%04X 00000000:0000 0A", base + 1 + 32 * i);
			once += count(want) == 1;
		}
		KTEST_CASE_EQ(t, c.name, once, c.nb);
		once = 0;
		for (unsigned int i = 0; i < NREQ; i++) {
			snprintf(want, sizeof(want), "0100007F:%04X 0100007F:%04X 03", req_port, CPORT + i);
			once += count(want) == 1;
		}
		KTEST_CASE_EQ(t, c.name, once, NREQ);
		/* Nothing twice. */
		unsigned int twice = 0;

		for (unsigned int i = 0; i < NA; i++) {
			snprintf(want, sizeof(want), "0100007F:%04X 00000000:0000 0A", base + 32 * i);
			twice += count(want) > 1;
		}
		KTEST_CASE_EQ(t, c.name, twice, 0U);
		for (struct socket *sock : la)
			if (sock)
				sock_release(sock);
		for (struct socket *sock : lb)
			if (sock)
				sock_release(sock);
	}
	kfree(text);
}

/*
 * The input route a connection caches from a segment: one the segment
 * borrows while another holds it is cached with a reference of its own;
 * one nobody holds any more (handed to the collector, which frees it once
 * unreferenced) is left alone, and the connection keeps what it had.
 */
void cached_input_route_only_with_a_reference(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned short flags;
		int refs; /* references besides the segment's borrowed one */
		bool cached;
	} cases[] = {
		{ "a route someone holds", 0, 1, true },
		{ "a collected route nobody holds", DST_COLLECTED, 0, false },
	};
	static struct dst_ops ops;

	ops.family = AF_UNSPEC;
	ops.kmem_cachep = kmem_cache_create("ktest_rx_dst", sizeof(struct dst_entry), 0, 0, nullptr);
	KTEST_ASSERT(t, ops.kmem_cachep);
	if (dst_entries_init(&ops) < 0) {
		kmem_cache_destroy(ops.kmem_cachep);
		ops.kmem_cachep = nullptr;
		KTEST_ASSERT(t, false);
	}
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();

	for (const auto &c : cases) {
		auto *dst = static_cast<struct dst_entry *>(
			dst_alloc(&ops, tn.net()->loopback_dev, c.refs, DST_OBSOLETE_NONE, c.flags));

		KTEST_ASSERT(t, dst);
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb->skb_iif = tn.net()->loopback_dev->ifindex;
		lock_sock(sk);
		struct dst_entry *old = sk->sk_rx_dst;

		/* Ours, for the release of the socket's old route should the new one be taken. */
		if (old)
			dst_hold(old);
		rcu_read_lock();
		skb_dst_set_noref(skb, dst);
		inet_sk_rx_dst_set(sk, skb);
		skb_dst_drop(skb);
		rcu_read_unlock();
		const bool cached = sk->sk_rx_dst == dst;

		KTEST_CASE_EQ(t, c.name, cached, c.cached);
		KTEST_CASE_EQ(t, c.name, atomic_read(&dst->__refcnt), c.refs + (cached ? 1 : 0));
		if (cached) {
			/* The socket's old route back, with the reference taken above. */
			sk->sk_rx_dst = old;
			atomic_dec(&dst->__refcnt);
		} else if (old) {
			dst_release(old);
		}
		release_sock(sk);
		kfree_skb(skb);
		atomic_set(&dst->__refcnt, 0);
		dst_destroy(dst);
	}
	rcu_barrier();
	dst_entries_destroy(&ops);
	kmem_cache_destroy(ops.kmem_cachep);
	ops.kmem_cachep = nullptr;
}

void user_program_tcp_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"tcp_sock: fresh statistics",
		"tcp_sock: listen, accept and connect over 127.0.0.1",
		"tcp_sock: saved SYN headers",
		"tcp_sock: 10000 connections accepted",
		"tcp_sock: echo with half-close",
		"tcp_sock: flow control, ",
		"tcp_sock: errors",
		"tcp_sock: statistics",
		"tcp_sock: syn cookies",
		"tcp_sock: ECN negotiated by the setting",
		"tcp_sock: settings",
		"tcp_sock: options follow the namespace settings",
		"tcp_sock: tcp_syn_retries bounds a connect",
		"tcp_sock: deferred accept waits for data",
		"tcp_sock: a waiting reader gets its data copied directly",
		"tcp_sock: keepalive from the namespace settings",
		"tcp_sock: urgent data",
		"tcp_sock: fast open",
		"tcp_sock: tcp_metrics over generic netlink",
		"tcp_sock: md5 signatures",
		"tcp_sock: TCP_NODELAY, TCP_CORK and MSG_MORE in segment counts",
		"tcp_sock: SO_LINGER 0 resets",
		"tcp_sock: connect to 0.0.0.0",
		"tcp_sock: connect without a route",
		"tcp_sock: a blocked writer resumes after window probes",
		"tcp_sock: hostile segments from a packet socket",
		"tcp_sock: passed",
		nullptr,
	};
	ktest_uprog::check_run(t, { "tcp_sock", nullptr, lines });
}

void user_program_tcp6_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"tcp6_sock: listen, accept and connect over ::1",
		"tcp6_sock: echo with half-close",
		"tcp6_sock: errors",
		"tcp6_sock: IPv4-mapped connections",
		"tcp6_sock: syn cookies on",
		"tcp6_sock: bind rules",
		"tcp6_sock: resets",
		"tcp6_sock: md5 signatures",
		"tcp6_sock: md5 resets",
		"tcp6_sock: reflected flow labels",
		"tcp6_sock: latched packet options",
		"tcp6_sock: connect to :: and ::ffff:0.0.0.0",
		"tcp6_sock: sticky extension headers",
		"tcp6_sock: flow information from connect",
		"tcp6_sock: passed",
		nullptr,
	};
	ktest_uprog::check_run(t, { "tcp6_sock", nullptr, lines });
}


/* ---- the transmission engine: segment sizes, windows and merges on the wire ---- */

/*
 * The wire of the transmission tests, as end 0 sends. Frames of more than
 * max_ip bytes of IP are lost without a word (a narrower link in the
 * middle of the path, not the device's MTU); the first drop_first new data
 * segments are lost; while keep is set, data frames stay with the device,
 * unfreed, until release_kept. Data frames are counted, new and resent,
 * with the largest new one and the size of the first byte's first resend.
 */
struct WireWatch {
	unsigned int max_ip;
	unsigned int drop_first;
	/* Every drop_every-th new data segment lost; new segment late_new delivered after three more. */
	unsigned int drop_every;
	unsigned int late_new;
	struct sk_buff *late;
	bool keep;
	atomic_t busy;
	bool started;
	u32 first_seq, snd_high;
	unsigned int data_frames, new_frames, resent, too_big;
	unsigned int largest_new;
	/* The first resend of the first byte sent, and its size. */
	bool head_resent;
	unsigned int head_resend_len;
	struct sk_buff *kept[32];
	unsigned int n_kept;
	struct net_device *peer;
	/* While set, every TCP frame end 0 sends is lost, pure ACKs and probes included. */
	bool mute;
	/* The flags of the last SYN-ACK end 0 sent (0: none yet). */
	u8 synack_flags;

	void lock(unsigned long *flags)
	{
		local_irq_save(*flags);
		while (atomic_cmpxchg(&busy, 0, 1))
			cpu_relax();
	}
	void unlock(unsigned long flags)
	{
		atomic_set(&busy, 0);
		local_irq_restore(flags);
	}

	/* True when the frame stays here (kept, or lost on the way). */
	bool take(struct sk_buff *skb)
	{
		if (skb->len < ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr) || skb->data[12] != 0x08 ||
		    skb->data[13] != 0x00 || skb->data[ETH_HLEN + 9] != IPPROTO_TCP)
			return false;
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data + ETH_HLEN + iph->ihl * 4);
		const unsigned int ip_len = __builtin_bswap16(iph->tot_len);
		const unsigned int payload_len = ip_len - iph->ihl * 4U - th->doff * 4U;
		const u32 seq = __builtin_bswap32(th->seq);
		bool drop = false, hold = false;
		unsigned long flags;

		if (READ_ONCE(mute)) {
			dev_kfree_skb_any(skb);
			return true;
		}
		if (th->syn && th->ack)
			WRITE_ONCE(synack_flags, reinterpret_cast<const u8 *>(th)[13]);
		if (!payload_len)
			return false;
		lock(&flags);
		if (!started) {
			started = true;
			first_seq = snd_high = seq;
		}
		data_frames++;
		if (before(seq, snd_high)) {
			resent++;
			if (seq == first_seq && !head_resent) {
				head_resent = true;
				head_resend_len = payload_len;
			}
		} else {
			new_frames++;
			snd_high = seq + payload_len;
			if (payload_len > largest_new)
				largest_new = payload_len;
			drop = new_frames <= drop_first || (drop_every && new_frames % drop_every == 0);
			if (late_new && new_frames == late_new && !late) {
				late = skb;
				unlock(flags);
				return true;
			}
		}
		struct sk_buff *now = late_new && new_frames == late_new + 3 ? late : nullptr;

		if (now)
			late = nullptr;
		if (max_ip && ip_len > max_ip) {
			too_big++;
			drop = true;
		}
		if (!drop && keep && n_kept < ARRAY_SIZE(kept)) {
			kept[n_kept++] = skb;
			hold = true;
		}
		unlock(flags);
		if (now) {
			skb_orphan(now);
			skb_dst_drop(now);
			now->protocol = eth_type_trans(now, peer);
			netif_rx(now);
		}
		if (drop)
			dev_kfree_skb_any(skb);
		return drop || hold;
	}
	bool sent(struct sk_buff *) { return true; }

	/* What was kept goes on to the peer now, freeing its transmit charge; keeping stops. */
	void release_kept()
	{
		struct sk_buff *batch[ARRAY_SIZE(kept)];
		unsigned long flags;

		lock(&flags);
		keep = false;
		unsigned int n = n_kept;

		memcpy(batch, kept, n * sizeof(batch[0]));
		n_kept = 0;
		unlock(flags);
		for (unsigned int k = 0; k < n; k++) {
			struct sk_buff *skb = batch[k];

			skb_orphan(skb);
			skb_dst_drop(skb);
			skb->protocol = eth_type_trans(skb, peer);
			local_bh_disable();
			netif_rx(skb);
			local_bh_enable();
		}
	}
};

/*
 * The wire pair 10.14.0.1/24 (the watched sender) and 10.14.0.2/24. With
 * gso the devices take buffers of several segments (cut in software below
 * them) and the sockets queue their data in page fragments; without, every
 * send buffer is one linear segment.
 */
struct WirePair : LinkPair<WireWatch> {
	static void no_queue(struct net_device *dev, void *)
	{
		dev->priv_flags |= IFF_NO_QUEUE;
		dev->features |= NETIF_F_GSO | NETIF_F_SG;
	}
	static void no_queue_no_gso(struct net_device *dev, void *)
	{
		dev->priv_flags |= IFF_NO_QUEUE;
		dev->features &= ~NETIF_F_GSO;
	}
	explicit WirePair(bool gso = true)
		: LinkPair("wire0", "wire1", 0x41, A(10, 14, 0, 1), A(10, 14, 0, 2), 24, gso ? no_queue : no_queue_no_gso)
	{
		if (ok())
			watch(0).peer = dev[1];
	}
	~WirePair()
	{
		for (int i = 0; i < 2; i++) {
			if (!dev[i])
				continue;
			for (unsigned int k = 0; k < watch(i).n_kept; k++)
				kfree_skb(watch(i).kept[k]);
			if (watch(i).late)
				kfree_skb(watch(i).late);
		}
	}
	/* A connection from 10.14.0.1 to 10.14.0.2:5003; false when it could not be made. */
	bool connect(KSock &l, KSock &cl, struct socket **srv)
	{
		if (!l.get() || !cl.get() || l.bind(A(10, 14, 0, 2), 5003) || kernel_listen(l.get(), 4))
			return false;
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(10, 14, 0, 2);
		sin.sin_port = __builtin_bswap16(5003);
		return kernel_connect(cl.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0 &&
		       kernel_accept(l.get(), srv, 0) == 0;
	}
};

/* A namespace setting changed for one row, put back when it is done. */
class [[nodiscard]] IntSetting {
public:
	IntSetting(int *p, int v) : p_(p), old_(*p) { *p = v; }
	~IntSetting() { *p_ = old_; }
	IntSetting(const IntSetting &) = delete;
	IntSetting &operator=(const IntSetting &) = delete;

private:
	int *p_, old_;
};

/*
 * A frame freed below a throttled sender while a task owns the sender's
 * lock: the small-queue tasklet leaves the restart to the owner
 * (TCP_TSQ_DEFERRED) and sends nothing itself; the release of the lock
 * sends the next segment. The frame is only orphaned then, not delivered,
 * so that no ACK can be what restarts the sender.
 */
void a_completion_while_owned_sends_on_release(struct ktest *t)
{
	constexpr u32 TOTAL = 3 * 1448;
	const int saved = sysctl_tcp_limit_output_bytes;
	/* No loss probe, which would send the next segment on its own. */
	IntSetting no_probe(&sysctl_tcp_early_retrans, 2);
	LinkPair<BelowWatch> lp("tsq2", "tsq3", 0x72, A(10, 12, 0, 1), A(10, 12, 0, 2), 24,
				[](struct net_device *dev, void *) { dev->priv_flags |= IFF_NO_QUEUE; });

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, connected_pair(l, cl, A(10, 12, 0, 2), 5003, &srv));

	/* Room for drain's reads as well. */
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	for (u32 i = 0; i < TOTAL; i++)
		buf[i] = (char)loss_pattern(i);
	BelowWatch &w = lp.watch(0);
	struct sock *sk = cl.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	w.peer = lp.dev[1];
	w.keep = true;
	sysctl_tcp_limit_output_bytes = 4000;

	struct kvec v = { .iov_base = buf, .iov_len = TOTAL };
	struct msghdr m = {};
	m.msg_flags = MSG_DONTWAIT;
	KTEST_EXPECT_EQ(t, kernel_sendmsg(cl.get(), &m, &v, 1, TOTAL), (int)TOTAL);
	KTEST_EXPECT_EQ(t, atomic_read(&w.kept), 1);
	KTEST_EXPECT(t, test_bit(TSQ_THROTTLED, &tp->tsq_flags));

	lock_sock(sk);
	skb_orphan(w.frames[0]);
	int waited = 0;

	while (!test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags) && waited++ < 2000)
		msleep(1);
	KTEST_EXPECT(t, test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags));
	KTEST_EXPECT(t, !test_bit(TSQ_QUEUED, &tp->tsq_flags));
	KTEST_EXPECT_EQ(t, atomic_read(&w.kept), 1);
	/* The release itself sends: the frame is below by the time it returns. */
	release_sock(sk);
	KTEST_EXPECT(t, !test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags));
	KTEST_EXPECT(t, atomic_read(&w.kept) >= 2);
	/* The second segment (a time-out's retransmission of the first may come along on a slow host). */
	auto seq_of = [](const struct sk_buff *skb) {
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);

		return __builtin_bswap32(reinterpret_cast<const struct tcphdr *>(skb->data + ETH_HLEN + iph->ihl * 4)->seq);
	};
	bool next_sent = false;

	for (int i = 1; i < atomic_read(&w.kept); i++)
		next_sent |= seq_of(w.frames[i]) == seq_of(w.frames[0]) + 1448;
	KTEST_EXPECT(t, next_sent);

	/* The rest goes as the device lets each frame go. */
	int released = 0;
	for (waited = 0; released < atomic_read(&w.kept) && waited < 2000;) {
		w.release(released++);
		while (atomic_read(&w.kept) == released && before(READ_ONCE(tp->snd_nxt), READ_ONCE(tp->write_seq)) &&
		       waited < 2000) {
			msleep(1);
			waited++;
		}
	}
	sysctl_tcp_limit_output_bytes = saved;
	w.keep = false;

	bool intact = false;

	KTEST_EXPECT_EQ(t, drain(srv, TOTAL, 0, buf, &intact), TOTAL);
	KTEST_EXPECT(t, intact);
	kfree(buf);
	for (int i = released; i < atomic_read(&w.kept) && i < (int)ARRAY_SIZE(w.frames); i++)
		kfree_skb(w.frames[i]);
	sock_release(srv);
}

/*
 * Receive queueing under memory limits. Segments that continue the tail
 * of a queue are merged into it ("TCPRcvCoalesce"): many small writes to
 * a receiver that does not read end up in few buffers, read back in
 * order. Out-of-order data is what goes first when the receive buffer is
 * exceeded: with a little data unread in order, the segments after a lost
 * one held and the buffer then shrunk to just above the data in order, the
 * hole's retransmission prunes them ("OfoPruned") instead of being dropped
 * itself; the sender resends what was pruned and everything arrives
 * intact. (Into an empty receive queue the retransmission would be charged
 * by force, and nothing pruned.)
 */
void receive_queue_merges_and_prunes(struct ktest *t)
{
	constexpr u32 SEGS = 10;
	constexpr u32 SMALL = 100, WRITES = 64;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	TcpSettings set(1, 1, 1);
	u32 drop[1] = { ~0U };
	LossyPair lp(0, drop, 1);

	KTEST_ASSERT(t, lp.ok());
	struct net *na = lp.net(0), *nb = lp.net(1);
	KSock l(nb), cl(na);
	struct socket *srv = nullptr;
	int one = 1;
	bool intact;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	struct sock *sk = cl.get()->sk, *rsk = srv->sk;
	struct tcp_sock *rtp = tcp_sk(rsk);

	/* Small segments, one per write, merged while nobody reads. */
	long coalesce0 = NET_READ_STATS(nb, VARNO_MIB_TCPRCVCOALESCE);

	for (u32 i = 0; i < SMALL * WRITES; i++)
		out[i] = (char)loss_pattern(i);
	for (u32 w = 0; w < WRITES; w++) {
		struct kvec v = { .iov_base = out + w * SMALL, .iov_len = SMALL };
		struct msghdr m = {};

		KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, SMALL) == (int)SMALL);
	}
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(rtp->rcv_nxt) - READ_ONCE(rtp->copied_seq) == SMALL * WRITES; }));
	KTEST_EXPECT(t, NET_READ_STATS(nb, VARNO_MIB_TCPRCVCOALESCE) > coalesce0);
	KTEST_EXPECT(t, READ_ONCE(rsk->sk_receive_queue.qlen) < WRITES);
	KTEST_EXPECT(t, drain(srv, SMALL * WRITES, 0, in, &intact) == SMALL * WRITES && intact);

	/* Out-of-order data pruned for the hole's retransmission. */
	lock_sock(sk);
	u32 total = SEGS * tcp_current_mss(sk);
	release_sock(sk);
	KTEST_ASSERT(t, SMALL + total <= 16384);
	for (u32 i = 0; i < SMALL + total; i++)
		out[i] = (char)loss_pattern(i);
	/* A little data in order, left unread. */
	struct kvec sv = { .iov_base = out, .iov_len = SMALL };
	struct msghdr sm = {};

	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &sm, &sv, 1, SMALL) == (int)SMALL);
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(rtp->rcv_nxt) - READ_ONCE(rtp->copied_seq) == SMALL; }));
	const int rmem_in_order = atomic_read(&rsk->sk_rmem_alloc);
	unsigned long flags;

	lp.watch(0).lock(&flags);
	drop[0] = lp.watch(0).new_frames + 1;
	lp.watch(0).unlock(flags);
	long pruned0 = NET_READ_STATS(nb, VARNO_MIB_OFOPRUNED);

	lp.watch(1).hold = true;
	struct kvec v = { .iov_base = out + SMALL, .iov_len = total };
	struct msghdr m = {};

	m.msg_flags = MSG_DONTWAIT;
	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, total) == (int)total);
	KTEST_ASSERT(t, wait_for([&] { return ofo_bytes(rsk) == (SEGS - 1) * (total / SEGS); }));
	lock_sock(rsk);
	const int rcvbuf0 = rsk->sk_rcvbuf;
	const u8 locks0 = rsk->sk_userlocks;
	/*
	 * Just above the data in order, below what the out-of-order data adds.
	 * Fixed as by SO_RCVBUF, or the buffer would grow.
	 */
	rsk->sk_rcvbuf = rmem_in_order + 1;
	rsk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	release_sock(rsk);
	lp.release(1);
	KTEST_EXPECT(t, wait_for([&] { return NET_READ_STATS(nb, VARNO_MIB_OFOPRUNED) > pruned0; }));
	lock_sock(rsk);
	rsk->sk_rcvbuf = rcvbuf0;
	rsk->sk_userlocks = locks0;
	release_sock(rsk);
	KTEST_EXPECT(t, drain(srv, SMALL + total, 0, in, &intact) == SMALL + total && intact);
	sock_release(srv);
	kfree(out);
	kfree(in);
}

/*
 * A receiver that does not read holds many small segments, merged by
 * reference into buffers far larger than their data. With its (fixed)
 * buffer then exceeded, the next segment prunes the queue: the buffers are
 * copied into compact ones ("PruneCalled", "TCPRcvCollapsed") instead of
 * anything being dropped ("RcvPruned" stays), the segment is taken, and
 * the reader gets every byte in order.
 */
void small_segments_collapsed_when_memory_runs_out(struct ktest *t)
{
	constexpr u32 SMALL = 100, WRITES = 80, TOTAL = SMALL * (WRITES + 1);
	char *out = static_cast<char *>(kmalloc(TOTAL, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	struct net *nb = lp.net(1);
	KSock l(nb), cl(lp.net(0));
	struct socket *srv = nullptr;
	int one = 1;
	bool intact;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	struct sock *rsk = srv->sk;
	struct tcp_sock *rtp = tcp_sk(rsk);

	for (u32 i = 0; i < TOTAL; i++)
		out[i] = (char)loss_pattern(i);
	for (u32 w = 0; w < WRITES; w++) {
		struct kvec v = { .iov_base = out + w * SMALL, .iov_len = SMALL };
		struct msghdr m = {};

		KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, SMALL) == (int)SMALL);
	}
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(rtp->rcv_nxt) - READ_ONCE(rtp->copied_seq) == SMALL * WRITES; }));
	const long prune0 = NET_READ_STATS(nb, VARNO_MIB_PRUNECALLED);
	const long collapsed0 = NET_READ_STATS(nb, VARNO_MIB_TCPRCVCOLLAPSED);
	const long pruned0 = NET_READ_STATS(nb, VARNO_MIB_RCVPRUNED);

	lock_sock(rsk);
	const int rcvbuf0 = rsk->sk_rcvbuf;
	const u8 locks0 = rsk->sk_userlocks;
	const int rmem = atomic_read(&rsk->sk_rmem_alloc);
	const u32 qlen = rsk->sk_receive_queue.qlen;
	/* The data held is a small part of what its buffers take. */
	KTEST_EXPECT(t, (u32)rmem > 2 * SMALL * WRITES);
	rsk->sk_rcvbuf = rmem - 1;
	rsk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	/* Through the full receive path, where the memory is checked. */
	rtp->pred_flags = 0;
	release_sock(rsk);
	struct kvec v = { .iov_base = out + WRITES * SMALL, .iov_len = SMALL };
	struct msghdr m = {};

	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, SMALL) == (int)SMALL);
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(rtp->rcv_nxt) - READ_ONCE(rtp->copied_seq) == TOTAL; }));
	lock_sock(rsk);
	const u32 qlen1 = rsk->sk_receive_queue.qlen;
	const int rmem1 = atomic_read(&rsk->sk_rmem_alloc);
	u32 held = 0;
	const struct sk_buff *skb;

	skb_queue_walk(&rsk->sk_receive_queue, skb)
		held += TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
	rsk->sk_rcvbuf = rcvbuf0;
	rsk->sk_userlocks = locks0;
	release_sock(rsk);
	KTEST_EXPECT(t, NET_READ_STATS(nb, VARNO_MIB_PRUNECALLED) > prune0);
	KTEST_EXPECT(t, NET_READ_STATS(nb, VARNO_MIB_TCPRCVCOLLAPSED) > collapsed0);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(nb, VARNO_MIB_RCVPRUNED) - pruned0, 0);
	/* Full copies of up to 3776 bytes, the new segment perhaps merged or behind them. */
	KTEST_EXPECT(t, qlen1 <= (SMALL * WRITES + 3775) / 3776 + 1);
	KTEST_EXPECT(t, qlen1 < qlen);
	KTEST_EXPECT(t, rmem1 < rmem);
	KTEST_EXPECT_EQ(t, held, TOTAL);
	KTEST_EXPECT(t, drain(srv, TOTAL, 0, in, &intact) == TOTAL && intact);
	sock_release(srv);
	kfree(out);
	kfree(in);
}

/* Sends n bytes of loss_pattern from offset from on sock, without waiting. */
bool send_pattern(struct socket *sock, u32 from, u32 n, char *buf)
{
	for (u32 i = 0; i < n; i++)
		buf[i] = (char)loss_pattern(from + i);
	struct kvec v = { .iov_base = buf, .iov_len = n };
	struct msghdr m = {};

	m.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(sock, &m, &v, 1, n) == (int)n;
}

int set_int(struct socket *sock, int opt, int val)
{
	return kernel_setsockopt(sock, SOL_TCP, opt, reinterpret_cast<char *>(&val), sizeof(val));
}

/*
 * Repair mode moves a connection to another socket without the peer
 * noticing. The connection has data received and not read, and data sent
 * and not acknowledged (its frames held on the wire). In repair mode the
 * old socket closes without a FIN or a reset; a new one, bound to the same
 * address, given the sequence numbers, the negotiated options, the window
 * and the time stamp clock, connects without a handshake and has both
 * queues filled again. Out of repair mode it carries on: it reads the old
 * unread data and then what the peer sends next, and the peer gets the
 * unacknowledged data. Misuse is refused.
 */
void repaired_connection_carries_on(struct ktest *t)
{
	constexpr u32 R = 3000, S = 2000, T = 1500;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	struct net *na = lp.net(0);
	KSock l(lp.net(1)), cl(na), fresh(na);
	struct socket *srv = nullptr;
	bool intact;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	struct sock *sk = cl.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	/* Misuse: no queue selected, sequence numbers of a connected socket, repair values. */
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) == -EPERM);
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR, 2) == -EINVAL);
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR, 1) == 0);
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR_QUEUE, TCP_QUEUES_NR) == -EINVAL);
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0);
	KTEST_EXPECT(t, set_int(cl.get(), TCP_QUEUE_SEQ, 1) == -EPERM);
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR_QUEUE, TCP_NO_QUEUE) == 0);
	KTEST_EXPECT(t, !send_pattern(cl.get(), 0, 10, out));
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR, 0) == 0);

	/* R bytes received and not read; S bytes sent whose frames stay on the wire. */
	KTEST_ASSERT(t, send_pattern(srv, 0, R, out));
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq) == R; }));
	lp.watch(0).hold = true;
	KTEST_ASSERT(t, send_pattern(cl.get(), 0, S, out));
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(lp.watch(0).n_held) >= 1; }));

	struct sockaddr_in local = {}, peer = {};
	int alen = sizeof(local);

	KTEST_ASSERT(t, kernel_getsockname(cl.get(), reinterpret_cast<struct sockaddr *>(&local), &alen) == 0);
	alen = sizeof(peer);
	KTEST_ASSERT(t, kernel_getpeername(cl.get(), reinterpret_cast<struct sockaddr *>(&peer), &alen) == 0);
	KTEST_ASSERT(t, set_int(cl.get(), TCP_REPAIR, 1) == 0);
	lock_sock(sk);
	const u32 snd_una = tp->snd_una, write_seq = tp->write_seq, rcv_nxt = tp->rcv_nxt;
	const u32 tsval = tcp_time_stamp() + tp->tsoffset;
	struct tcp_repair_opt opts[] = {
		{ TCPOPT_MSS, tp->rx_opt.mss_clamp },
		{ TCPOPT_WINDOW, (u32)tp->rx_opt.snd_wscale | ((u32)tp->rx_opt.rcv_wscale << 16) },
		{ TCPOPT_SACK_PERM, 0 },
		{ TCPOPT_TIMESTAMP, 0 },
	};
	const bool had_wscale = tp->rx_opt.wscale_ok, had_sack = tp->rx_opt.sack_ok, had_ts = tp->rx_opt.tstamp_ok;
	struct tcp_repair_window win = { tp->snd_wl1, tp->snd_wnd, tp->max_window, tp->rcv_wnd, tp->rcv_wup };
	release_sock(sk);
	KTEST_EXPECT(t, write_seq - snd_una == S);
	KTEST_EXPECT(t, had_wscale && had_sack && had_ts);

	/*
	 * In repair mode the queues are read with a peek only: the send queue's
	 * unacknowledged bytes, the received ones. A buffer shorter than the
	 * queue gets what fits, and the count says no more than that.
	 */
	constexpr u32 SHORT = 700;
	static const struct {
		const char *name;
		int queue, flags;
		int want;
		u32 total; /* bytes of loss_pattern expected */
		u32 buf = 16384; /* the reader's buffer */
	} reads[] = {
		{ "a read that would consume", TCP_RECV_QUEUE, 0, -EPERM, 0 },
		{ "no queue selected", TCP_NO_QUEUE, MSG_PEEK, -EINVAL, 0 },
		{ "the send queue", TCP_SEND_QUEUE, MSG_PEEK, (int)S, S },
		{ "the send queue into a shorter buffer", TCP_SEND_QUEUE, MSG_PEEK, (int)SHORT, SHORT, SHORT },
		{ "the receive queue", TCP_RECV_QUEUE, MSG_PEEK, (int)R, R },
		{ "the receive queue into a shorter buffer", TCP_RECV_QUEUE, MSG_PEEK, (int)SHORT, SHORT, SHORT },
	};
	static_assert(SHORT < S && SHORT < R);
	for (const auto &r : reads) {
		struct kvec v = { .iov_base = in, .iov_len = r.buf };
		struct msghdr m = {};

		KTEST_CASE_EQ(t, r.name, set_int(cl.get(), TCP_REPAIR_QUEUE, r.queue), 0);
		KTEST_CASE_EQ(t, r.name, kernel_recvmsg(cl.get(), &m, &v, 1, r.buf, r.flags | MSG_DONTWAIT), r.want);
		bool same = true;

		for (u32 i = 0; i < r.total; i++)
			same &= (u8)in[i] == loss_pattern(i);
		KTEST_CASE_EQ(t, r.name, same, true);
	}
	KTEST_EXPECT(t, set_int(cl.get(), TCP_REPAIR_QUEUE, TCP_NO_QUEUE) == 0);
	KTEST_EXPECT(t, tp->copied_seq + R == rcv_nxt);

	/* The old socket goes silently. */
	long rsts0 = TCP_READ_STATS(na, TCP_MIB_OUTRSTS);

	cl.reset();
	KTEST_EXPECT(t, TCP_READ_STATS(na, TCP_MIB_OUTRSTS) == rsts0);
	KTEST_EXPECT(t, READ_ONCE(srv->sk->sk_state) == TCP_ESTABLISHED);

	/* The new one takes over. */
	struct socket *nc = fresh.get();

	KTEST_ASSERT(t, nc);
	struct sock *nsk = nc->sk;
	struct tcp_sock *ntp = tcp_sk(nsk);

	KTEST_ASSERT(t, set_int(nc, TCP_REPAIR, 1) == 0);
	KTEST_ASSERT(t, kernel_bind(nc, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) == 0);
	KTEST_ASSERT(t, set_int(nc, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0);
	KTEST_ASSERT(t, set_int(nc, TCP_QUEUE_SEQ, (int)snd_una) == 0);
	KTEST_ASSERT(t, set_int(nc, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) == 0);
	KTEST_ASSERT(t, set_int(nc, TCP_QUEUE_SEQ, (int)(rcv_nxt - R)) == 0);
	KTEST_EXPECT(t, kernel_setsockopt(nc, SOL_TCP, TCP_REPAIR_OPTIONS, reinterpret_cast<char *>(opts),
					  sizeof(opts)) == -EPERM);
	KTEST_ASSERT(t, kernel_connect(nc, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer), 0) == 0);
	KTEST_EXPECT(t, READ_ONCE(nsk->sk_state) == TCP_ESTABLISHED);
	KTEST_ASSERT(t, kernel_setsockopt(nc, SOL_TCP, TCP_REPAIR_OPTIONS, reinterpret_cast<char *>(opts),
					  sizeof(opts)) == 0);
	struct tcp_repair_opt bad = { TCPOPT_WINDOW, 15 };

	KTEST_EXPECT(t, kernel_setsockopt(nc, SOL_TCP, TCP_REPAIR_OPTIONS, reinterpret_cast<char *>(&bad),
					  sizeof(bad)) == -EFBIG);
	KTEST_ASSERT(t, set_int(nc, TCP_TIMESTAMP, (int)tsval) == 0);
	KTEST_ASSERT(t, send_pattern(nc, 0, R, in));
	KTEST_ASSERT(t, set_int(nc, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0);
	KTEST_ASSERT(t, send_pattern(nc, 0, S, in));
	/* Restored send buffers count as sent before: their ACK gives no round-trip sample. */
	lock_sock(nsk);
	{
		u32 bufs = 0, marked = 0;
		struct sk_buff *skb;

		skb_queue_walk(&nsk->sk_write_queue, skb) {
			bufs++;
			marked += !!(TCP_SKB_CB(skb)->sacked & TCPCB_REPAIRED);
		}
		KTEST_EXPECT(t, bufs > 0);
		KTEST_EXPECT_EQ(t, marked, bufs);
	}
	release_sock(nsk);
	/* The window last: its receive edge must not be beyond what the queue holds. */
	struct tcp_repair_window bad_win = win;

	bad_win.max_window = win.snd_wnd - 1;
	KTEST_EXPECT(t, kernel_setsockopt(nc, SOL_TCP, TCP_REPAIR_WINDOW, reinterpret_cast<char *>(&bad_win),
					  sizeof(bad_win)) == -EINVAL);
	KTEST_ASSERT(t, kernel_setsockopt(nc, SOL_TCP, TCP_REPAIR_WINDOW, reinterpret_cast<char *>(&win),
					  sizeof(win)) == 0);
	lock_sock(nsk);
	KTEST_EXPECT(t, ntp->rcv_nxt == rcv_nxt && ntp->copied_seq == rcv_nxt - R);
	KTEST_EXPECT(t, ntp->snd_una == snd_una && ntp->write_seq == write_seq && ntp->snd_nxt == write_seq);
	release_sock(nsk);
	KTEST_ASSERT(t, set_int(nc, TCP_REPAIR, 0) == 0);

	/* The held frames reach the peer: its ACK is for the new socket. */
	lp.release(0);
	KTEST_ASSERT(t, send_pattern(srv, R, T, out));
	KTEST_EXPECT(t, drain(nc, R + T, 0, in, &intact) == R + T && intact);
	KTEST_EXPECT(t, drain(srv, S, 0, in, &intact) == S && intact);
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(ntp->snd_una) == write_seq; }));
	KTEST_EXPECT(t, READ_ONCE(srv->sk->sk_err) == 0 && READ_ONCE(nsk->sk_err) == 0);
	sock_release(srv);
	kfree(out);
	kfree(in);
}

/*
 * In repair mode a write to the receive queue is placed there as it is:
 * the control messages, read for sends only, do not refuse it. The same
 * bad message refuses a send outside repair mode.
 */
void repair_receive_queue_write_takes_no_control_messages(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net()), cl(tn.net());
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(tn.net(), l, cl, &srv));
	struct tcp_sock *tp = tcp_sk(cl.get()->sk);
	static const struct {
		const char *name;
		int repair, queue;
		int want;
	} cases[] = {
		{ "a send", 0, TCP_NO_QUEUE, -EINVAL },
		{ "a repair write to the receive queue", 1, TCP_RECV_QUEUE, 5 },
	};
	for (const auto &c : cases) {
		/* A socket-level control message of no known type. */
		union {
			struct cmsghdr h;
			char buf[CMSG_SPACE(sizeof(int))];
		} ctl = {};
		char data[5] = { 'h', 'e', 'l', 'l', 'o' };
		struct kvec v = { .iov_base = data, .iov_len = sizeof(data) };
		struct msghdr m = {};

		ctl.h.cmsg_len = CMSG_LEN(sizeof(int));
		ctl.h.cmsg_level = SOL_SOCKET;
		ctl.h.cmsg_type = 0x7fff;
		m.msg_control = &ctl;
		m.msg_controllen = sizeof(ctl);
		m.msg_flags = MSG_DONTWAIT;
		const u32 rcv_nxt = READ_ONCE(tp->rcv_nxt);

		KTEST_CASE_EQ(t, c.name, set_int(cl.get(), TCP_REPAIR, c.repair), 0);
		if (c.repair)
			KTEST_CASE_EQ(t, c.name, set_int(cl.get(), TCP_REPAIR_QUEUE, c.queue), 0);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(cl.get(), &m, &v, 1, sizeof(data)), c.want);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(tp->rcv_nxt) - rcv_nxt, c.want > 0 ? (u32)c.want : 0u);
	}
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_REPAIR_QUEUE, TCP_NO_QUEUE), 0);
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_REPAIR, 0), 0);
	sock_release(srv);
}

/* Runs a dynamic debug query on a writable copy: the sites it matched, or an error. */
int tcp_ktest_debug_query(const char *q)
{
	char buf[96];

	strscpy(buf, q, sizeof(buf));
	return ddebug_exec_queries(buf, nullptr);
}

/*
 * The zero-window probe timer, armed while data waits and nothing is in
 * flight, runs after the RTO, never after less than the minimum time-out
 * (a route may lower the RTO below it) and never backed off (the backoff
 * belongs to the probes sent); a longer time-out is cut to 120 s with
 * the debug message that names the socket.
 */
void zero_window_probe_timer_time_outs(struct ktest *t)
{
	/* The one site of the message, switched on for this test. */
	KTEST_ASSERT(t, tcp_ktest_debug_query("func inet_csk_xmit_timer_capped +p") == 1);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net()), cl(tn.net());
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(tn.net(), l, cl, &srv));
	struct sock *sk = cl.get()->sk;
	struct inet_connection_sock *icsk = inet_csk(sk);
	static const struct {
		const char *name;
		u32 rto;
		u8 backoff;
		unsigned long want;
	} cases[] = {
		{ "an RTO below the minimum", 10, 0, TCP_RTO_MIN },
		{ "a backed-off RTO", 100, 3, 100 },
		{ "an RTO beyond the cap", 40000, 0, TCP_RTO_MAX },
	};
	static char text[4096], dict[256];

	for (const auto &c : cases) {
		const u64 seq = ktest_log::seq_now();

		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tcp_sk(sk)->packets_out, 0u);
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		const u32 rto = icsk->icsk_rto;
		const u8 backoff = icsk->icsk_backoff;

		icsk->icsk_rto = c.rto;
		icsk->icsk_backoff = c.backoff;
		const unsigned long before = jiffies;

		tcp_check_probe_timer(sk);
		const unsigned long after = jiffies;

		KTEST_CASE_EQ(t, c.name, icsk->icsk_pending, (u8)ICSK_TIME_PROBE0);
		KTEST_CASE_EQ(t, c.name, time_after_eq(icsk->icsk_timeout, before + c.want) &&
					 !time_after(icsk->icsk_timeout, after + c.want), true);
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
		icsk->icsk_rto = rto;
		icsk->icsk_backoff = backoff;
		release_sock(sk);

		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		char want[96];

		snprintf(want, sizeof(want), "TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=", static_cast<void *>(sk),
			 ICSK_TIME_PROBE0, (unsigned long)c.rto);
		KTEST_CASE_EQ(t, c.name, strstr(text, want) != nullptr, c.want == TCP_RTO_MAX);
	}
	KTEST_EXPECT(t, tcp_ktest_debug_query("func inet_csk_xmit_timer_capped -p") == 1);
	sock_release(srv);
}

/*
 * A FIN of one segment goes out with the congestion window full, also when
 * it rides on a buffer of data: the peer learns of the end a round trip
 * earlier. The window here holds one segment, in flight and held on the
 * wire; a corked write waits behind it until shutdown adds the FIN.
 */
void fin_of_one_segment_passes_a_full_window(struct ktest *t)
{
	constexpr u32 N = 100;
	char out[1 + N], in[1 + N];
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;
	bool intact;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	struct sock *sk = cl.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	lp.watch(0).hold = true;
	lock_sock(sk);
	tp->snd_cwnd = 1;
	release_sock(sk);
	KTEST_EXPECT(t, send_pattern(cl.get(), 0, 1, out));
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(lp.watch(0).n_held) >= 1; }));
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_CORK, 1), 0);
	KTEST_EXPECT(t, send_pattern(cl.get(), 1, N, out + 1));
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, tp->packets_out, 1u);
	KTEST_EXPECT(t, tcp_send_head(sk) != nullptr);
	release_sock(sk);
	KTEST_EXPECT_EQ(t, kernel_sock_shutdown(cl.get(), SHUT_WR), 0);
	lock_sock(sk);
	/* Data and FIN in one segment, sent: nothing waits. */
	KTEST_EXPECT(t, tcp_send_head(sk) == nullptr);
	KTEST_EXPECT_EQ(t, tp->snd_nxt, tp->write_seq);
	KTEST_EXPECT_EQ(t, tp->packets_out, 2u);
	release_sock(sk);
	lp.release(0);
	KTEST_EXPECT(t, drain(srv, 1 + N, 0, in, &intact) == 1 + N && intact);
	sock_release(srv);
}

/*
 * A connection made from a request takes the receive hash of the final
 * ACK that made it: with flow steering on, the accept already records the
 * new connection's flow (the hash the client's segments carry) on the
 * accepting processor, before any data came.
 */
void accept_steers_the_flow_of_the_final_ack(struct ktest *t)
{
	constexpr u32 N = 64;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	auto *table = static_cast<struct rps_sock_flow_table *>(kmalloc(RPS_SOCK_FLOW_TABLE_SIZE(N), GFP_KERNEL));

	KTEST_ASSERT(t, table);
	struct rps_sock_flow_table *old = rcu_dereference_protected(rps_sock_flow_table, true);
	const u32 old_mask = rps_cpu_mask;

	table->mask = N - 1;
	for (u32 i = 0; i < N; i++)
		table->ents[i] = RPS_NO_CPU;
	rps_cpu_mask = (u32)rps_roundup_pow_of_two(nr_cpu_ids) - 1;
	rcu_assign_pointer(rps_sock_flow_table, table);
	static_branch_inc(&rps_needed);
	{
		LoopConn lc(tn.net());

		KTEST_EXPECT(t, lc.ok());
		if (lc.ok()) {
			const u32 hash = READ_ONCE(lc.client()->sk_txhash);
			const u32 ent = READ_ONCE(table->ents[hash & (N - 1)]);

			KTEST_EXPECT(t, hash != 0);
			KTEST_EXPECT_EQ(t, READ_ONCE(lc.server()->sk_rxhash), hash);
			KTEST_EXPECT_EQ(t, ent & ~rps_cpu_mask, hash & ~rps_cpu_mask);
		}
	}
	static_branch_dec(&rps_needed);
	rcu_assign_pointer(rps_sock_flow_table, old);
	rps_cpu_mask = old_mask;
	synchronize_rcu();
	kfree(table);
}

/*
 * With receive flow steering on, every read, write and poll of a TCP
 * socket records in the socket flow table that its flow is used on this
 * processor: the entry of the flow's hash holds the hash's upper bits and
 * the processor.
 */
void socket_calls_record_the_flow_for_steering(struct ktest *t)
{
	constexpr u32 N = 64, HASH = 0x5a5a5a40;
	enum Op { OP_READ, OP_WRITE, OP_POLL };
	static const struct {
		const char *name;
		Op op;
	} cases[] = {
		{ "a read", OP_READ },
		{ "a write", OP_WRITE },
		{ "a poll", OP_POLL },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	auto *table = static_cast<struct rps_sock_flow_table *>(kmalloc(RPS_SOCK_FLOW_TABLE_SIZE(N), GFP_KERNEL));

	KTEST_ASSERT(t, table);
	struct rps_sock_flow_table *old = rcu_dereference_protected(rps_sock_flow_table, true);
	const u32 old_mask = rps_cpu_mask;

	table->mask = N - 1;
	rps_cpu_mask = (u32)rps_roundup_pow_of_two(nr_cpu_ids) - 1;
	rcu_assign_pointer(rps_sock_flow_table, table);
	static_branch_inc(&rps_needed);
	struct socket *sock = lc.client_sock();
	char byte = 'x';

	for (const auto &c : cases) {
		/* Something to read, then the hash the flow's packets would carry. */
		KTEST_CASE_EQ(t, c.name, send_text(lc.server_sock(), &byte, 1), 1);
		KTEST_CASE_EQ(t, c.name, wait_for([&] {
			return READ_ONCE(tcp_sk(sock->sk)->rcv_nxt) - READ_ONCE(tcp_sk(sock->sk)->copied_seq) == 1;
		}), true);
		WRITE_ONCE(sock->sk->sk_rxhash, HASH);
		for (u32 i = 0; i < N; i++)
			WRITE_ONCE(table->ents[i], RPS_NO_CPU);
		struct kvec v = { .iov_base = &byte, .iov_len = 1 };
		struct msghdr m = {};

		switch (c.op) {
		case OP_READ:
			KTEST_CASE_EQ(t, c.name, kernel_recvmsg(sock, &m, &v, 1, 1, MSG_DONTWAIT), 1);
			break;
		case OP_WRITE:
			KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &m, &v, 1, 1), 1);
			break;
		case OP_POLL:
			KTEST_CASE_EQ(t, c.name, tcp_poll(nullptr, sock, nullptr) & POLLIN, (unsigned int)POLLIN);
			break;
		}
		const u32 ent = READ_ONCE(table->ents[HASH & (N - 1)]);

		KTEST_CASE_EQ(t, c.name, ent & ~rps_cpu_mask, HASH & ~rps_cpu_mask);
		KTEST_CASE_EQ(t, c.name, (ent & rps_cpu_mask) < nr_cpu_ids, true);
		/* What was left to read goes, the written byte with it. */
		struct kvec d = { .iov_base = &byte, .iov_len = 1 };
		struct msghdr dm = {};

		while (kernel_recvmsg(sock, &dm, &d, 1, 1, MSG_DONTWAIT) > 0)
			;
		d = { .iov_base = &byte, .iov_len = 1 };
		while (kernel_recvmsg(lc.server_sock(), &dm, &d, 1, 1, MSG_DONTWAIT) > 0)
			;
	}
	static_branch_dec(&rps_needed);
	rcu_assign_pointer(rps_sock_flow_table, old);
	rps_cpu_mask = old_mask;
	synchronize_rcu();
	kfree(table);
}

struct BlockedReader {
	struct socket *sock;
	char *buf;
	u32 want;
	int got;
	struct completion done;
};

int blocked_reader_fn(void *arg)
{
	auto *r = static_cast<BlockedReader *>(arg);
	struct kvec v = { .iov_base = r->buf, .iov_len = r->want };
	struct msghdr m = {};

	r->got = kernel_recvmsg(r->sock, &m, &v, 1, r->want, MSG_WAITALL);
	complete(&r->done);
	return 0;
}

/*
 * Segments for a reader sleeping in recvmsg wait on the prequeue for the
 * reader, which processes them in its own context ("TCPPrequeued"); they
 * reach it intact and in order. With the low-latency setting the
 * prequeue is never used.
 */
void prequeue_feeds_a_sleeping_reader(struct ktest *t)
{
	static const struct {
		const char *name;
		int low_latency;
	} cases[] = {
		{ "prequeue", 0 },
		{ "low latency", 1 },
	};
	constexpr u32 N = 8192, CHUNK = 512;
	char *out = static_cast<char *>(kmalloc(N, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(N, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		LossyPair lp(0);

		KTEST_ASSERT(t, lp.ok());
		struct net *nb = lp.net(1);
		KSock l(nb), cl(lp.net(0));
		struct socket *srv = nullptr;
		int one = 1;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		IntSetting low(&sysctl_tcp_low_latency, c.low_latency);
		long prequeued0 = NET_READ_STATS(nb, VARNO_MIB_TCPPREQUEUED);
		BlockedReader r = { srv, in, N, 0, {} };

		init_completion(&r.done);
		struct task_struct *task = kthread_run(blocked_reader_fn, &r, "ktest-tcpread");

		KTEST_ASSERT(t, !IS_ERR(task));
		/* The reader is asleep in recvmsg before anything is sent. */
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(task->state) == TASK_INTERRUPTIBLE; }));
		KTEST_CASE_EQ(t, c.name, READ_ONCE(tcp_sk(srv->sk)->ucopy.task) == task, c.low_latency == 0);
		for (u32 off = 0; off < N; off += CHUNK)
			KTEST_ASSERT(t, send_pattern(cl.get(), off, CHUNK, out));
		KTEST_ASSERT(t, wait_for_completion_timeout(&r.done, 60 * HZ));
		KTEST_CASE_EQ(t, c.name, r.got, (int)N);
		bool intact = true;

		for (u32 i = 0; i < N; i++)
			intact &= (u8)in[i] == loss_pattern(i);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(nb, VARNO_MIB_TCPPREQUEUED) > prequeued0, c.low_latency == 0);
		KTEST_CASE_EQ(t, c.name, tcp_sk(srv->sk)->ucopy.task == nullptr, true);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * A reader installed for direct copy keeps the count of what it still
 * wants up to date after each copy from the queue, also once the
 * low-latency setting is switched on while it waits: the input path must
 * never copy more than that into its message, nor may the reader count
 * the directly copied bytes from a stale figure. The reader wants 3000
 * bytes, gets 1000 while it waits and then a segment of 2500: it returns
 * the 3000 it asked for, in order, and the last 500 stay queued.
 */
void reader_switched_to_low_latency_keeps_its_count(struct ktest *t)
{
	constexpr u32 N = 3000, FIRST = 1000, SECOND = 2500;
	char *out = static_cast<char *>(kmalloc(FIRST + SECOND, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(N + 16, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;
	int one = 1;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
					  sizeof(one)) == 0);
	/* A reader that waits no longer than 3 s: a miscounted one would wait for bytes never sent. */
	struct timeval tv = { .tv_sec = 3, .tv_usec = 0 };

	KTEST_ASSERT(t, kernel_setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv), sizeof(tv)) ==
			       0);
	IntSetting low(&sysctl_tcp_low_latency, 0);
	struct tcp_sock *tp = tcp_sk(srv->sk);
	const u32 start = READ_ONCE(tp->copied_seq);
	BlockedReader r = { srv, in, N, 0, {} };

	init_completion(&r.done);
	struct task_struct *task = kthread_run(blocked_reader_fn, &r, "ktest-tcplowlat");

	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(task->state) == TASK_INTERRUPTIBLE; }));
	KTEST_EXPECT(t, READ_ONCE(tp->ucopy.task) == task);
	WRITE_ONCE(sysctl_tcp_low_latency, 1);
	KTEST_ASSERT(t, send_pattern(cl.get(), 0, FIRST, out));
	/* Taken from the queue, and the reader asleep again before the next segment. */
	KTEST_ASSERT(t, wait_for([&] {
		return READ_ONCE(tp->copied_seq) - start == FIRST && READ_ONCE(task->state) == TASK_INTERRUPTIBLE;
	}));
	msleep(20);
	KTEST_ASSERT(t, send_pattern(cl.get(), FIRST, SECOND, out));
	KTEST_ASSERT(t, wait_for_completion_timeout(&r.done, 30 * HZ));
	KTEST_EXPECT_EQ(t, r.got, (int)N);
	bool intact = true;

	for (u32 i = 0; i < N; i++)
		intact &= (u8)in[i] == loss_pattern(i);
	KTEST_EXPECT(t, intact);
	lock_sock(srv->sk);
	KTEST_EXPECT_EQ(t, tp->copied_seq - start, N);
	KTEST_EXPECT_EQ(t, tp->rcv_nxt - tp->copied_seq, FIRST + SECOND - N);
	KTEST_EXPECT(t, tp->ucopy.task == nullptr);
	release_sock(srv->sk);
	sock_release(srv);
	kfree(out);
	kfree(in);
}

/*
 * The first segment put on a sleeping reader's prequeue arms the delayed
 * ACK for three quarters of the least time-out: 200 ms, or the route's
 * "rto_min" when it is locked, so that the reader's own answer may carry it.
 */
void prequeue_delays_the_ack_by_the_least_time_out(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 rto_min_ms;
		bool locked;
		unsigned long want;
	} cases[] = {
		{ "no rto_min", 0, false, (3 * TCP_RTO_MIN) / 4 },
		{ "rto_min 1000 locked", 1000, true, (3 * msecs_to_jiffies(1000)) / 4 },
		{ "rto_min 1000 not locked", 1000, false, (3 * TCP_RTO_MIN) / 4 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		const __be32 addr = A(10, 9, 9, 6);
		RouteMetric mx[2];
		unsigned int n = 0;

		if (c.locked)
			mx[n++] = { RTAX_LOCK, 1U << RTAX_RTO_MIN };
		if (c.rto_min_ms)
			mx[n++] = { RTAX_RTO_MIN, c.rto_min_ms };
		KTEST_ASSERT(t, route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex,
					      addr, 32, mx, n) == 0);
		LoopConn lc(net, addr);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		const u32 rcv_nxt = tp->rcv_nxt;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		const u32 una = tp->snd_una;
		KTEST_CASE_EQ(t, c.name, inet_csk_ack_scheduled(sk), false);
		/* As a reader asleep in recvmsg leaves it. */
		tp->ucopy.task = current;
		release_sock(sk);
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), rcv_nxt, una, TCPHDR_ACK | TCPHDR_PSH,
						      win, false, 0, 0, 10, inet_sk(sk)->inet_daddr,
						      inet_sk(sk)->inet_saddr);
		KTEST_ASSERT(t, skb);
		const unsigned long j0 = jiffies;

		deliver(skb);
		const unsigned long j1 = jiffies;

		lock_sock(sk);
		const unsigned long timeout = inet_csk(sk)->icsk_ack.timeout;

		KTEST_CASE_EQ(t, c.name, skb_queue_len(&tp->ucopy.prequeue), 1U);
		KTEST_CASE_EQ(t, c.name, (inet_csk(sk)->icsk_ack.pending & ICSK_ACK_TIMER) != 0, true);
		KTEST_CASE_EQ(t, c.name, time_after_eq(timeout, j0 + c.want) && time_before_eq(timeout, j1 + c.want),
			      true);
		tcp_prequeue_process(sk);
		tp->ucopy.task = nullptr;
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - rcv_nxt, 10U);
		release_sock(sk);
	}
}

/*
 * "TCPPrequeued" counts the times a reader worked through its prequeue,
 * however many segments each time held; each segment is processed in
 * order and the prequeue's memory is back to none.
 */
void prequeue_processing_counted_once(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();

	static const int seg_counts[] = { 1, 3 };

	for (const int segs : seg_counts) {
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		const u32 rcv_nxt = tp->rcv_nxt;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		const long prequeued0 = NET_READ_STATS(net, VARNO_MIB_TCPPREQUEUED);
		bool built = true;

		for (int i = 0; i < segs; i++) {
			struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), rcv_nxt + 10 * (u32)i,
							      tp->snd_una, TCPHDR_ACK | TCPHDR_PSH, win, false, 0, 0,
							      10);
			if (!skb) {
				built = false;
				break;
			}
			__skb_queue_tail(&tp->ucopy.prequeue, as_parsed(skb));
			tp->ucopy.memory += (int)skb->truesize;
		}
		tcp_prequeue_process(sk);
		KTEST_EXPECT(t, built);
		KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPPREQUEUED) - prequeued0, 1L);
		KTEST_EXPECT_EQ(t, tp->rcv_nxt - rcv_nxt, 10U * (u32)segs);
		KTEST_EXPECT(t, skb_queue_empty(&tp->ucopy.prequeue));
		KTEST_EXPECT_EQ(t, tp->ucopy.memory, 0);
		release_sock(sk);
	}
}

int blocked_peeker_fn(void *arg)
{
	auto *r = static_cast<BlockedReader *>(arg);
	struct kvec v = { .iov_base = r->buf, .iov_len = r->want };
	struct msghdr m = {};

	r->got = kernel_recvmsg(r->sock, &m, &v, 1, r->want, MSG_PEEK | MSG_WAITALL);
	complete(&r->done);
	return 0;
}

/*
 * A peek waiting for more data while another read consumes what it had
 * peeked starts over at the new read position; the debug message names
 * the peeking task, whose own race it is.
 */
void peek_overtaken_by_a_read_starts_over(struct ktest *t)
{
	constexpr size_t HALF = 50;
	static char text[4096], dict[256];
	char first[HALF], second[HALF], got[2 * HALF], taken[HALF];

	memset(first, 'a', HALF);
	memset(second, 'b', HALF);
	KTEST_ASSERT(t, tcp_ktest_debug_query("func tcp_recvmsg +p") >= 1);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net()), cl(tn.net());
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(tn.net(), l, cl, &srv));
	struct tcp_sock *tp = tcp_sk(srv->sk);

	KTEST_EXPECT_EQ(t, send_text(cl.get(), first, HALF), (int)HALF);
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq) == HALF; }));
	const u64 seq = ktest_log::seq_now();
	BlockedReader r = { srv, got, 2 * HALF, 0, {} };

	init_completion(&r.done);
	struct task_struct *task = kthread_run(blocked_peeker_fn, &r, "ktest-tcppeek");

	if (!IS_ERR(task)) {
		/* It has peeked the first half and waits for the rest. */
		KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(task->state) == TASK_INTERRUPTIBLE; }));
		/* Taken while the peeker still waits: the task goes once its read returns. */
		const int pid = (int)task_pid_nr(task);
		struct kvec v = { .iov_base = taken, .iov_len = HALF };
		struct msghdr m = {};

		KTEST_EXPECT_EQ(t, kernel_recvmsg(srv, &m, &v, 1, HALF, MSG_DONTWAIT), (int)HALF);
		KTEST_EXPECT_EQ(t, send_text(cl.get(), second, HALF), (int)HALF);
		KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 60 * HZ));
		/* The peek counted what it had, then took the second half from the new position. */
		KTEST_EXPECT_EQ(t, r.got, (int)(2 * HALF));
		KTEST_EXPECT(t, !memcmp(got, first, HALF) && !memcmp(got + HALF, second, HALF));
		KTEST_EXPECT_EQ(t, READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq), (u32)HALF);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		char want[96];

		snprintf(want, sizeof(want), "TCP: TCP(ktest-tcppeek:%d): Application bug, race in MSG_PEEK\n",
			 pid);
		KTEST_EXPECT(t, strstr(text, want));
	} else {
		KTEST_EXPECT(t, false);
	}
	KTEST_EXPECT(t, tcp_ktest_debug_query("func tcp_recvmsg -p") >= 1);
	sock_release(srv);
}

/*
 * A read with MSG_TRUNC counts the bytes it takes but copies none of them:
 * the caller's buffer is left as it was, and only a plain truncating read
 * consumes what it counted.
 */
void truncating_read_counts_without_copying(struct ktest *t)
{
	static const struct {
		const char *name;
		int flags;
		size_t ask;
		int want;
		u32 left;
	} cases[] = {
		{ "truncating read", MSG_TRUNC, 64, 11, 0 },
		{ "truncating peek", MSG_TRUNC | MSG_PEEK, 64, 11, 11 },
		{ "part of the data", MSG_TRUNC, 4, 4, 7 },
	};
	static const char text[] = "hello world";
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		KSock l(tn.net()), cl(tn.net());
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, loopback_pair(tn.net(), l, cl, &srv));
		struct tcp_sock *tp = tcp_sk(srv->sk);
		char buf[64], fill[64];

		KTEST_CASE_EQ(t, c.name, send_text(cl.get(), text, 11), 11);
		KTEST_CASE_EQ(t, c.name,
			      wait_for([&] { return READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq) == 11; }), true);
		memset(buf, '#', sizeof(buf));
		memset(fill, '#', sizeof(fill));
		struct kvec v = { .iov_base = buf, .iov_len = c.ask };
		struct msghdr m = {};

		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(srv, &m, &v, 1, c.ask, c.flags | MSG_DONTWAIT), c.want);
		KTEST_CASE_EQ(t, c.name, memcmp(buf, fill, sizeof(buf)), 0);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq), c.left);
		/* What is left is still the stream's next bytes, and a plain read copies them. */
		if (c.left) {
			struct kvec r = { .iov_base = buf, .iov_len = sizeof(buf) };
			struct msghdr mr = {};

			KTEST_CASE_EQ(t, c.name, kernel_recvmsg(srv, &mr, &r, 1, sizeof(buf), MSG_DONTWAIT),
				      (int)c.left);
			KTEST_CASE_EQ(t, c.name, memcmp(buf, text + (11 - c.left), c.left), 0);
		}
		sock_release(srv);
	}
}

/*
 * The estimate of the peer's segment size from what arrives: a segment a
 * receive offload merged counts by its segment size, and when that is more
 * than we offered the device is named once a boot; a small size becomes
 * the estimate when two plain segments repeat it, a FIN's segment is no
 * plain one.
 */
void peer_segment_size_learnt_from_arrivals(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 advmss; /* 0: as negotiated */
		struct {
			u32 len;
			u16 gso_size;
			u8 flags;
		} segs[2];
		int nsegs;
		int want; /* -1: the estimate is unchanged */
		bool warned;
	} cases[] = {
		{ "merged segments count by their size", 0, { { 3000, 1000, TCPHDR_ACK } }, 1, 1000, false },
		{ "a small size repeated becomes the estimate", 0, { { 200, 0, TCPHDR_ACK }, { 200, 0, TCPHDR_ACK } }, 2,
		  200, false },
		{ "a FIN's segment is no size", 0, { { 200, 0, TCPHDR_ACK }, { 200, 0, TCPHDR_ACK | TCPHDR_FIN } }, 2, -1,
		  false },
		{ "merged beyond our segment size", 536, { { 3000, 1000, TCPHDR_ACK } }, 1, 536, true },
	};
	static char text[4096], dict[256];
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();

	for (const auto &c : cases) {
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		lock_sock(sk);
		if (c.advmss)
			tp->advmss = c.advmss;
		const u16 rcv_mss0 = inet_csk(sk)->icsk_ack.rcv_mss;
		u32 seq = tp->rcv_nxt;
		const u32 ack = tp->snd_una;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		release_sock(sk);
		const u64 log0 = ktest_log::seq_now();

		for (int i = 0; i < c.nsegs; i++) {
			/* With the timestamps the connection agreed on: the header is the one it expects. */
			struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq, ack, c.segs[i].flags, win,
							      true, tcp_time_stamp(), tcp_time_stamp(), c.segs[i].len);

			KTEST_ASSERT(t, skb);
			if (c.segs[i].gso_size) {
				skb_shinfo(skb)->gso_size = c.segs[i].gso_size;
				skb_shinfo(skb)->gso_segs = (u16)(c.segs[i].len / c.segs[i].gso_size);
				skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
			}
			skb->skb_iif = net->loopback_dev->ifindex;
			seq += c.segs[i].len;
			deliver(skb);
		}
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rcv_nxt - seq, (c.segs[c.nsegs - 1].flags & TCPHDR_FIN) ? 1U : 0U);
		KTEST_CASE_EQ(t, c.name, (int)inet_csk(sk)->icsk_ack.rcv_mss, c.want < 0 ? (int)rcv_mss0 : c.want);
		release_sock(sk);
		ktest_log::since(log0, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name,
			      strstr(text, "TCP: lo: Driver has suspect GRO implementation, TCP performance may be "
					   "compromised.\n") != nullptr,
			      c.warned);
	}
}

/* The ECN events a congestion control was told of: no mark, then a CE mark. */
int ecn_events[2];

void count_ecn_events(struct sock *, enum tcp_ca_event ev)
{
	if (ev == CA_EVENT_ECN_NO_CE)
		ecn_events[0]++;
	else if (ev == CA_EVENT_ECN_IS_CE)
		ecn_events[1]++;
}

constinit struct tcp_congestion_ops ecn_ops;

/*
 * Received data tells the congestion control of its ECN marks only when
 * the algorithm says it needs them, and the key lookup of a route's
 * algorithm reports that need; the connection echoes a CE mark either way.
 */
void congestion_control_told_of_ecn_marks_when_it_needs_them(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 flags;
		int events;
	} cases[] = {
		{ "an algorithm that needs ECN", TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN, 1 },
		{ "one that does not", TCP_CONG_NON_RESTRICTED, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	char name[] = "ktest_ecn";

	for (const auto &c : cases) {
		ecn_ops = tcp_reno;
		INIT_LIST_HEAD(&ecn_ops.list);
		strscpy(ecn_ops.name, name, sizeof(ecn_ops.name));
		ecn_ops.owner = nullptr;
		ecn_ops.flags = c.flags;
		ecn_ops.cwnd_event = count_ecn_events;
		KTEST_ASSERT(t, tcp_register_congestion_control(&ecn_ops) == 0);
		/* A route naming the algorithm learns the same from its key's lookup. */
		bool ecn_ca = c.events == 0;

		KTEST_CASE_EQ(t, c.name, tcp_ca_get_key_by_name(name, &ecn_ca) != 0, true);
		KTEST_CASE_EQ(t, c.name, ecn_ca, c.events == 1);
		{
			LoopConn lc(net);

			KTEST_ASSERT(t, lc.ok());
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, name, sizeof(name) - 1),
				      0);
			struct sock *sk = lc.client();
			struct tcp_sock *tp = tcp_sk(sk);

			lock_sock(sk);
			tp->ecn_flags = TCP_ECN_OK;
			u32 seq = tp->rcv_nxt;
			const u32 ack = tp->snd_una;
			const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
			release_sock(sk);
			ecn_events[0] = ecn_events[1] = 0;
			static const u8 marks[] = { INET_ECN_CE, INET_ECN_ECT_0 };

			for (const u8 tos : marks) {
				struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq, ack, TCPHDR_ACK, win,
								      true, tcp_time_stamp(), tcp_time_stamp(), 100,
								      A(127, 0, 0, 1), A(127, 0, 0, 1), tos);

				KTEST_ASSERT(t, skb);
				seq += 100;
				deliver(skb);
			}
			lock_sock(sk);
			KTEST_CASE_EQ(t, c.name, tp->rcv_nxt, seq);
			KTEST_CASE_EQ(t, c.name, !!(tp->ecn_flags & TCP_ECN_DEMAND_CWR), true);
			release_sock(sk);
			KTEST_CASE_EQ(t, c.name, ecn_events[1], c.events);
			KTEST_CASE_EQ(t, c.name, ecn_events[0], c.events);
			char reno_name[] = "reno";

			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, reno_name,
							sizeof(reno_name) - 1),
				      0);
		}
		tcp_unregister_congestion_control(&ecn_ops);
	}
}

/* The ACK events a congestion control was told of: delayed, then immediate. */
int ack_events[2];

void count_ack_events(struct sock *, enum tcp_ca_event ev)
{
	if (ev == CA_EVENT_DELAYED_ACK)
		ack_events[0]++;
	else if (ev == CA_EVENT_NON_DELAYED_ACK)
		ack_events[1]++;
}

constinit struct tcp_congestion_ops ack_event_ops;

/*
 * The congestion control hears of each ACK the connection sends at once
 * and of each it chooses to delay, so that an algorithm that tracks the
 * receiver's ACK state sees both.
 */
void congestion_control_told_of_immediate_and_delayed_acks(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*send)(struct sock *);
		int delayed, immediate;
	} cases[] = {
		{ "an immediate ACK", tcp_send_ack, 0, 1 },
		{ "a delayed ACK", tcp_send_delayed_ack, 1, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	char name[] = "ktest_ackev";

	ack_event_ops = tcp_reno;
	INIT_LIST_HEAD(&ack_event_ops.list);
	strscpy(ack_event_ops.name, name, sizeof(ack_event_ops.name));
	ack_event_ops.owner = nullptr;
	ack_event_ops.flags = TCP_CONG_NON_RESTRICTED;
	ack_event_ops.cwnd_event = count_ack_events;
	KTEST_ASSERT(t, tcp_register_congestion_control(&ack_event_ops) == 0);
	{
		LoopConn lc(tn.net());

		KTEST_EXPECT(t, lc.ok());
		if (lc.ok()) {
			struct sock *sk = lc.client();

			KTEST_EXPECT_EQ(t,
					kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, name,
							  sizeof(name) - 1),
					0);
			for (const auto &c : cases) {
				lock_sock(sk);
				ack_events[0] = ack_events[1] = 0;
				c.send(sk);
				KTEST_CASE_EQ(t, c.name, ack_events[0], c.delayed);
				KTEST_CASE_EQ(t, c.name, ack_events[1], c.immediate);
				release_sock(sk);
			}
			char reno_name[] = "reno";

			KTEST_EXPECT_EQ(t,
					kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, reno_name,
							  sizeof(reno_name) - 1),
					0);
		}
	}
	tcp_unregister_congestion_control(&ack_event_ops);
}

/* A header-only segment of the client's as the output hook sees it. */
struct {
	u16 sport;
	int seen;
	unsigned int truesize;
	int wmem;
	void (*destructor)(struct sk_buff *);
} bare_rec;

unsigned int note_bare_segment(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	if (th->source == __builtin_bswap16(READ_ONCE(bare_rec.sport)) &&
	    __builtin_bswap16(iph->tot_len) == iph->ihl * 4U + th->doff * 4U && skb->sk) {
		bare_rec.truesize = skb->truesize;
		bare_rec.wmem = atomic_read(&skb->sk->sk_wmem_alloc);
		bare_rec.destructor = skb->destructor;
		WRITE_ONCE(bare_rec.seen, bare_rec.seen + 1);
	}
	return NF_ACCEPT;
}

/*
 * A pure ACK is charged to its socket's transmit accounting with a token
 * true size, so that it neither holds back the sender's small-queue limit
 * nor restarts a throttled sender when freed; a window probe, also without
 * data, is charged in full and released through the small-queue
 * destructor. Either way the charge taken is the charge given back.
 */
void pure_ack_charged_a_token(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*send)(struct sock *);
		bool pure;
	} cases[] = {
		{ "an immediate ACK", tcp_send_ack, true },
		{ "a window probe", tcp_send_window_probe, false },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct nf_hook_ops hook = {};

	memset(&bare_rec, 0, sizeof(bare_rec));
	bare_rec.sport = lc.cport();
	hook.hook = note_bare_segment;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_LOCAL_OUT;
	KTEST_ASSERT(t, nf_register_net_hook(tn.net(), &hook) == 0);
	for (const auto &c : cases) {
		lock_sock(sk);
		const int seen0 = bare_rec.seen;
		const int wmem0 = atomic_read(&sk->sk_wmem_alloc);

		c.send(sk);
		KTEST_CASE_EQ(t, c.name, bare_rec.seen, seen0 + 1);
		KTEST_CASE_EQ(t, c.name, bare_rec.truesize == SKB_TRUESIZE_PURE_ACK, c.pure);
		KTEST_CASE_EQ(t, c.name, bare_rec.destructor == tcp_wfree, !c.pure);
		KTEST_CASE_EQ(t, c.name, bare_rec.wmem, wmem0 + (int)bare_rec.truesize);
		/* Loopback frees it on the way: the socket is back where it was. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_wmem_alloc), wmem0);
		release_sock(sk);
	}
	nf_unregister_net_hook(tn.net(), &hook);
}

/* What the output hook saw of a handshake and of the client's segments: ECE and CWR, and whether ECN-capable. */
struct ecn_seen {
	bool seen, ece, cwr, ect;
};

struct {
	u16 cport, lport;
	struct ecn_seen syn, synack, data, ack;
} ecn_rec;

unsigned int note_ecn_marks(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const struct tcphdr *th;
	bool has_data, ect;

	if (state->pf == NFPROTO_IPV6) {
		const struct ipv6hdr *ip6 = ipv6_hdr(skb);

		if (ip6->nexthdr != IPPROTO_TCP)
			return NF_ACCEPT;
		th = reinterpret_cast<const struct tcphdr *>(ip6 + 1);
		has_data = __builtin_bswap16(ip6->payload_len) > th->doff * 4U;
		/* The traffic class sits behind the version, across the first two bytes. */
		ect = ((__builtin_bswap16(*reinterpret_cast<const __be16 *>(ip6)) >> 4) & INET_ECN_MASK) !=
		      INET_ECN_NOT_ECT;
	} else {
		const struct iphdr *iph = ip_hdr(skb);

		if (iph->protocol != IPPROTO_TCP)
			return NF_ACCEPT;
		th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);
		has_data = __builtin_bswap16(iph->tot_len) > iph->ihl * 4U + th->doff * 4U;
		ect = (iph->tos & INET_ECN_MASK) != INET_ECN_NOT_ECT;
	}
	const u16 sport = __builtin_bswap16(th->source), dport = __builtin_bswap16(th->dest);
	struct ecn_seen *r = nullptr;

	if (sport == READ_ONCE(ecn_rec.lport) && th->syn && th->ack)
		r = &ecn_rec.synack;
	else if (dport != READ_ONCE(ecn_rec.lport))
		r = nullptr;
	else if (th->syn)
		r = &ecn_rec.syn;
	else if (has_data)
		r = &ecn_rec.data;
	else if (th->ack && !th->fin && !th->rst)
		r = &ecn_rec.ack;
	if (r && !r->seen) {
		r->ece = th->ece;
		r->cwr = th->cwr;
		r->ect = ect;
		WRITE_ONCE(r->seen, true);
	}
	return NF_ACCEPT;
}

int loopback_addr(int family, u16 port, struct sockaddr_storage *ss);

constinit struct tcp_congestion_ops ecn_needing_ops;

/*
 * A congestion control that needs ECN asks for it on its SYN whatever the
 * namespace says, and sends every packet ECN-capable (the SYN, data and
 * pure ACKs alike, in the IPv4 TOS and the IPv6 traffic class) until it is
 * changed for one that does not; a listener whose algorithm needs ECN
 * grants it to a SYN that asks, ECN-capable or not, and answers
 * ECN-capable. CUBIC, which does not need ECN, does none of this in a
 * namespace that does not ask.
 */
void congestion_control_that_needs_ecn_marks_its_packets(struct ktest *t)
{
	static const struct {
		const char *name;
		int family;
		bool client_needs, listener_needs;
		bool syn_ecn, syn_ect, synack_ece, synack_ect, client_ect;
	} cases[] = {
		{ "IPv4: both need ECN", AF_INET, true, true, true, true, true, true, true },
		{ "IPv4: the client needs ECN", AF_INET, true, false, true, true, false, false, true },
		{ "IPv4: the listener needs ECN", AF_INET, false, true, false, false, false, true, false },
		{ "IPv4: both CUBIC", AF_INET, false, false, false, false, false, false, false },
		{ "IPv6: both need ECN", AF_INET6, true, true, true, true, true, true, true },
		{ "IPv6: both CUBIC", AF_INET6, false, false, false, false, false, false, false },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	char ecn_name[] = "ktest_ecnca", cubic_name[] = "cubic";

	net->ipv4.sysctl_tcp_ecn = 0;
	ecn_needing_ops = tcp_reno;
	INIT_LIST_HEAD(&ecn_needing_ops.list);
	strscpy(ecn_needing_ops.name, ecn_name, sizeof(ecn_needing_ops.name));
	ecn_needing_ops.owner = nullptr;
	ecn_needing_ops.flags = TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN;
	KTEST_ASSERT(t, tcp_register_congestion_control(&ecn_needing_ops) == 0);
	struct nf_hook_ops hooks[2] = {};

	for (int i = 0; i < 2; i++) {
		hooks[i].hook = note_ecn_marks;
		hooks[i].pf = i ? NFPROTO_IPV6 : NFPROTO_IPV4;
		hooks[i].hooknum = NF_INET_LOCAL_OUT;
	}
	if (nf_register_net_hook(net, &hooks[0])) {
		tcp_unregister_congestion_control(&ecn_needing_ops);
		KTEST_ASSERT(t, false);
	}
	if (nf_register_net_hook(net, &hooks[1])) {
		nf_unregister_net_hook(net, &hooks[0]);
		tcp_unregister_congestion_control(&ecn_needing_ops);
		KTEST_ASSERT(t, false);
	}
	for (const auto &c : cases) {
		struct socket *l = nullptr, *cl = nullptr, *a = nullptr;
		struct sockaddr_storage ss;
		char *cname = c.client_needs ? ecn_name : cubic_name;
		char *lname = c.listener_needs ? ecn_name : cubic_name;

		memset(&ecn_rec, 0, sizeof(ecn_rec));
		if (sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &l))
			l = nullptr;
		if (l && sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &cl))
			cl = nullptr;
		int len = loopback_addr(c.family, 0, &ss);
		bool ok = l && cl && !kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len) &&
			  !kernel_listen(l, 4) &&
			  !kernel_setsockopt(l, SOL_TCP, TCP_CONGESTION, lname, (unsigned int)strlen(lname)) &&
			  !kernel_setsockopt(cl, SOL_TCP, TCP_CONGESTION, cname, (unsigned int)strlen(cname));

		KTEST_CASE_EQ(t, c.name, ok, true);
		if (ok) {
			WRITE_ONCE(ecn_rec.lport, inet_sk(l->sk)->inet_num);
			len = loopback_addr(c.family, inet_sk(l->sk)->inet_num, &ss);
			ok = !kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&ss), len, 0) &&
			     !kernel_accept(l, &a, 0);
			KTEST_CASE_EQ(t, c.name, ok, true);
		}
		if (ok) {
			char buf[4];

			KTEST_CASE_EQ(t, c.name, send_text(cl, "e", 1), 1);
			KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 1);
			KTEST_CASE_EQ(t, c.name, ecn_rec.syn.seen && ecn_rec.synack.seen, true);
			KTEST_CASE_EQ(t, c.name, ecn_rec.data.seen && ecn_rec.ack.seen, true);
			KTEST_CASE_EQ(t, c.name, ecn_rec.syn.ece && ecn_rec.syn.cwr, c.syn_ecn);
			KTEST_CASE_EQ(t, c.name, ecn_rec.syn.ect, c.syn_ect);
			KTEST_CASE_EQ(t, c.name, ecn_rec.synack.ece, c.synack_ece);
			KTEST_CASE_EQ(t, c.name, ecn_rec.synack.cwr, false);
			KTEST_CASE_EQ(t, c.name, ecn_rec.synack.ect, c.synack_ect);
			KTEST_CASE_EQ(t, c.name, ecn_rec.data.ect, c.client_ect);
			KTEST_CASE_EQ(t, c.name, ecn_rec.ack.ect, c.client_ect);
			KTEST_CASE_EQ(t, c.name, !!(tcp_sk(cl->sk)->ecn_flags & TCP_ECN_OK), c.synack_ece);
			/* Changed to CUBIC, the client's new data is ECN-capable only where ECN was agreed. */
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(cl, SOL_TCP, TCP_CONGESTION, cubic_name, sizeof(cubic_name) - 1),
				      0);
			WRITE_ONCE(ecn_rec.data.seen, false);
			KTEST_CASE_EQ(t, c.name, send_text(cl, "e", 1), 1);
			KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 1);
			KTEST_CASE_EQ(t, c.name, ecn_rec.data.seen, true);
			KTEST_CASE_EQ(t, c.name, ecn_rec.data.ect, c.synack_ece);
		}
		/* No socket keeps the test algorithm past its case. */
		if (a) {
			kernel_setsockopt(a, SOL_TCP, TCP_CONGESTION, cubic_name, sizeof(cubic_name) - 1);
			sock_release(a);
		}
		if (cl) {
			kernel_setsockopt(cl, SOL_TCP, TCP_CONGESTION, cubic_name, sizeof(cubic_name) - 1);
			sock_release(cl);
		}
		if (l) {
			kernel_setsockopt(l, SOL_TCP, TCP_CONGESTION, cubic_name, sizeof(cubic_name) - 1);
			sock_release(l);
		}
	}
	nf_unregister_net_hook(net, &hooks[1]);
	nf_unregister_net_hook(net, &hooks[0]);
	tcp_unregister_congestion_control(&ecn_needing_ops);
}

/*
 * A passive open takes its first round-trip sample from its SYN-ACK: the
 * accepted socket has a smoothed round trip and a retransmission time-out
 * from it before any data, not the conservative 3 s of a connection
 * without a sample, and starts its congestion control in the Open state.
 */
void passive_open_measures_its_round_trip(struct ktest *t)
{
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	KSock l(lp.net(1)), cl(lp.net(0));
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
	struct sock *sk = srv->sk;

	lock_sock(sk);
	KTEST_EXPECT(t, tcp_sk(sk)->srtt_us != 0);
	KTEST_EXPECT(t, inet_csk(sk)->icsk_rto < TCP_TIMEOUT_FALLBACK);
	KTEST_EXPECT(t, inet_csk(sk)->icsk_ca_state == TCP_CA_Open && inet_csk(sk)->icsk_ca_ops);
	release_sock(sk);
	sock_release(srv);
}

/*
 * Without SYN cookies the last quarter of tcp_max_syn_backlog is kept for
 * peers the metrics cache knows to be alive: with the SYN-ACKs held on
 * the wire, a backlog of 8 takes seven requests from a new peer and drops
 * the SYNs after them ("ListenDrops").
 */
void syn_backlog_reserve_for_proven_peers(struct ktest *t)
{
	constexpr int MAX = 8, TRIES = 10;
	TcpSettings set(1, 1, 1);
	LossyPair lp(0);

	KTEST_ASSERT(t, lp.ok());
	struct net *nb = lp.net(1);
	KSock l(nb);
	struct socket *cl[TRIES] = {};
	IntSetting backlog(&sysctl_max_syn_backlog, MAX);
	IntSetting cookies(&nb->ipv4.sysctl_tcp_syncookies, 0);

	KTEST_ASSERT(t, l.get() && l.bind(A(10, 8, 0, 2), 5001) == 0 && kernel_listen(l.get(), 64) == 0);
	struct sock *lsk = l.get()->sk;
	long drops0 = NET_READ_STATS(nb, VARNO_MIB_LISTENDROPS);
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(10, 8, 0, 2);
	sin.sin_port = __builtin_bswap16(5001);
	lp.watch(1).hold = true;
	for (int i = 0; i < TRIES; i++) {
		if (sock_create_kern(lp.net(0), AF_INET, SOCK_STREAM, IPPROTO_TCP, &cl[i]) < 0) {
			cl[i] = nullptr;
			break;
		}
		KTEST_EXPECT(t, kernel_connect(cl[i], reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin),
					       O_NONBLOCK) == -EINPROGRESS);
		const int want = i + 1 < MAX - 1 ? i + 1 : MAX - 1;

		/* A SYN sent again after its time-out may be dropped again: drops are at least those. */
		KTEST_EXPECT(t, wait_for([&] {
			return reqsk_queue_len(&inet_csk(lsk)->icsk_accept_queue) == want &&
			       NET_READ_STATS(nb, VARNO_MIB_LISTENDROPS) - drops0 >= (i + 1 > want ? i + 1 - want : 0);
		}));
	}
	KTEST_EXPECT(t, reqsk_queue_len(&inet_csk(lsk)->icsk_accept_queue) == MAX - 1);
	KTEST_EXPECT(t, NET_READ_STATS(nb, VARNO_MIB_LISTENDROPS) - drops0 >= TRIES - (MAX - 1));
	lp.release(1);
	for (auto *c : cl)
		if (c)
			sock_release(c);
}

/*
 * Path-MTU probing (tcp_mtu_probing 2): segments start at tcp_base_mss
 * while probes of the middle of the search range go out; a probe that is
 * acknowledged raises the segment size ("TCPMTUPSuccess"), one that a
 * narrower link in the middle of the path drops caps the search
 * ("TCPMTUPFail") and its data goes again in segments that pass. With
 * tcp_mtu_probing 1 the same narrow link is a black hole for the full-size
 * segments until timeouts switch probing on and bring the segments down.
 * Either way everything arrives intact.
 */
void mtu_probes_find_the_path_mtu(struct ktest *t)
{
	static const struct {
		const char *name;
		int probing;
		unsigned int max_ip;
		bool fail;    /* probes (or full segments) were too big for the path */
		u32 mss_low;  /* the final segment size lies in (mss_low, mss_high] */
		u32 mss_high;
	} cases[] = {
		{ "probes raise the segment size", 2, 0, false, 1024, 1448 },
		{ "a narrower link caps the search", 2, 1200, true, 1024, 1200 - 52 },
		{ "timeouts find a black hole", 1, 1200, true, 0, 1200 - 52 },
	};
	constexpr u32 TOTAL = 1024 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		struct net *na = wp.net(0);
		IntSetting probing(&na->ipv4.sysctl_tcp_mtu_probing, c.probing);
		KSock l(wp.net(1)), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, wp.connect(l, cl, &srv));
		struct sock *sk = cl.get()->sk;

		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_mtup.enabled, c.probing > 1);
		KTEST_CASE_EQ(t, c.name, tcp_sk(sk)->mss_cache, c.probing > 1 ? 1024U : 1448U);
		long ok0 = NET_READ_STATS(na, VARNO_MIB_TCPMTUPSUCCESS);
		long fail0 = NET_READ_STATS(na, VARNO_MIB_TCPMTUPFAIL);
		long timeouts0 = rto_episodes(na);

		wp.watch(0).max_ip = c.max_ip;
		bool intact;
		u32 got = pump(cl.get(), srv, TOTAL, out, in, &intact, false, true);

		KTEST_CASE_EQ(t, c.name, got, TOTAL);
		KTEST_CASE_EQ(t, c.name, intact, true);
		lock_sock(sk);
		u32 mss = tcp_sk(sk)->mss_cache;
		int enabled = inet_csk(sk)->icsk_mtup.enabled;
		int high = inet_csk(sk)->icsk_mtup.search_high, low = inet_csk(sk)->icsk_mtup.search_low;
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, enabled, 1);
		KTEST_CASE_EQ(t, c.name, mss > c.mss_low && mss <= c.mss_high, true);
		KTEST_CASE_EQ(t, c.name, low <= high, true);
		if (c.max_ip)
			KTEST_CASE_EQ(t, c.name, low <= (int)c.max_ip, true);
		KTEST_CASE_EQ(t, c.name, wp.watch(0).too_big > 0, c.fail);
		if (c.probing > 1) {
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPMTUPSUCCESS) - ok0 > 0, true);
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPMTUPFAIL) - fail0 > 0, c.fail);
		} else {
			KTEST_CASE_EQ(t, c.name, rto_episodes(na) - timeouts0 > 0, true);
		}
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * Restart after idle: a connection whose window grew in a transfer and
 * then sent nothing for longer than its retransmission timeout starts
 * the next write from a window halved at least once, toward the initial
 * ten segments, remembering three quarters of the old one as its
 * threshold; with tcp_slow_start_after_idle 0 it keeps the window.
 */
void window_restarts_after_idle(struct ktest *t)
{
	static const struct {
		const char *name;
		int restart;
	} cases[] = {
		{ "restarted", 1 },
		{ "kept with tcp_slow_start_after_idle 0", 0 },
	};
	constexpr u32 TOTAL = 2 * 1024 * 1024;
	char *out = static_cast<char *>(kmalloc(65536, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		{
			/* Segments of 1448 bytes: enough of them for the window to grow. */
			RtnlGuard g;
			KTEST_CASE_EQ(t, c.name, dev_set_mtu(tn.net()->loopback_dev, 1500), 0);
		}
		IntSetting restart(&sysctl_tcp_slow_start_after_idle, c.restart);
		LoopConn conn(tn.net());

		KTEST_ASSERT(t, conn.ok());
		bool intact;

		KTEST_CASE_EQ(t, c.name, pump(conn.client_sock(), conn.server_sock(), TOTAL, out, in, &intact, false, true,
					      65536),
			      TOTAL);
		struct sock *sk = conn.client();
		const struct tcp_sock *tp = tcp_sk(sk);
		u32 cwnd0 = 0, rto = 0, packets = 1;

		/* The last ACK may still be delayed by the receiver. */
		for (int waited = 0; packets && waited < 2000; waited++) {
			lock_sock(sk);
			cwnd0 = tp->snd_cwnd;
			rto = inet_csk(sk)->icsk_rto;
			packets = tp->packets_out;
			release_sock(sk);
			if (packets)
				msleep(1);
		}
		KTEST_ASSERT(t, cwnd0 > 2 * TCP_INIT_CWND && !packets);
		/* Idle for two timeouts at least: a stall of the host only makes it longer. */
		msleep(jiffies_to_msecs(2 * rto) + 20);
		KTEST_CASE_EQ(t, c.name, send_text(conn.client_sock(), "x", 1), 1);
		lock_sock(sk);
		u32 cwnd = tp->snd_cwnd, ssthresh = tp->snd_ssthresh;
		release_sock(sk);
		if (c.restart) {
			/* One ACK may have come back for the byte and grown it by one. */
			KTEST_CASE_EQ(t, c.name, cwnd <= (cwnd0 / 2 > TCP_INIT_CWND ? cwnd0 / 2 : TCP_INIT_CWND) + 1, true);
			KTEST_CASE_EQ(t, c.name, cwnd >= TCP_INIT_CWND, true);
			KTEST_CASE_EQ(t, c.name, ssthresh >= (cwnd0 >> 1) + (cwnd0 >> 2), true);
		} else {
			KTEST_CASE_EQ(t, c.name, cwnd >= cwnd0, true);
		}
		char b;

		KTEST_CASE_EQ(t, c.name, recv_some(conn.server_sock(), &b, 1), 1);
	}
	kfree(out);
	kfree(in);
}

/*
 * Ten small writes (TCP_NODELAY, 100 bytes each) all lost: the
 * retransmission of the first takes the following small buffers along in
 * one segment, at most one MSS (tcp_retrans_collapse); with the setting
 * off it resends the 100 bytes alone. Everything arrives intact.
 */
void small_retransmissions_collapse(struct ktest *t)
{
	static const struct {
		const char *name;
		int collapse;
	} cases[] = {
		{ "collapsed", 1 },
		{ "with tcp_retrans_collapse 0", 0 },
	};
	constexpr u32 WRITES = 10, SIZE = 100;
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char buf[SIZE];

	KTEST_ASSERT(t, in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		IntSetting collapse(&sysctl_tcp_retrans_collapse, c.collapse);
		IntSetting cork(&sysctl_tcp_autocorking, 0);
		WirePair wp(false);

		KTEST_ASSERT(t, wp.ok());
		KSock l(wp.net(1)), cl(wp.net(0));
		struct socket *srv = nullptr;
		int one = 1;

		KTEST_ASSERT(t, wp.connect(l, cl, &srv));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		/* Linear buffers: the route has no scatter-gather. */
		KTEST_CASE_EQ(t, c.name, !!(cl.get()->sk->sk_route_caps & NETIF_F_SG), false);
		wp.watch(0).drop_first = WRITES;
		for (u32 i = 0; i < WRITES; i++) {
			for (u32 k = 0; k < SIZE; k++)
				buf[k] = (char)loss_pattern(i * SIZE + k);
			KTEST_CASE_EQ(t, c.name, send_text(cl.get(), buf, SIZE), (int)SIZE);
		}
		bool intact;

		KTEST_CASE_EQ(t, c.name, drain(srv, WRITES * SIZE, 0, in, &intact), WRITES * SIZE);
		KTEST_CASE_EQ(t, c.name, intact, true);
		const WireWatch &w = wp.watch(0);

		KTEST_CASE_EQ(t, c.name, w.new_frames, WRITES);
		KTEST_CASE_EQ(t, c.name, w.head_resent, true);
		if (c.collapse) {
			/* All but perhaps the last (which a loss probe may have repaired first) in one segment. */
			KTEST_CASE_EQ(t, c.name, w.head_resend_len >= (WRITES - 1) * SIZE, true);
			KTEST_CASE_EQ(t, c.name, w.head_resend_len <= WRITES * SIZE, true);
			KTEST_CASE_EQ(t, c.name, w.resent < WRITES / 2, true);
		} else {
			KTEST_CASE_EQ(t, c.name, w.head_resend_len, SIZE);
			KTEST_CASE_EQ(t, c.name, w.resent >= WRITES - 1, true);
		}
		sock_release(srv);
	}
	kfree(in);
}

/*
 * Automatic corking: while two earlier segments are still in the device,
 * ten small writes (TCP_NODELAY) wait in the tail buffer, counted once as
 * "TCPAutoCorking"; when the device frees what it held, they go as one
 * segment of 1000 bytes. With tcp_autocorking 0 the writes go out without
 * waiting for the device, each a segment of its own unless the small-queue
 * limit holds some of them together, and nothing is counted.
 */
void autocork_merges_small_writes(struct ktest *t)
{
	static const struct {
		const char *name;
		int autocork;
	} cases[] = {
		{ "corked", 1 },
		{ "with tcp_autocorking 0", 0 },
	};
	constexpr u32 WRITES = 10, SIZE = 100;
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char buf[SIZE];

	KTEST_ASSERT(t, in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		/*
		 * No loss probes: one is due 10 ms after the two held segments, and
		 * if the writes take that long (a loaded host) it sends the corked
		 * data as new data.
		 */
		IntSetting probes(&sysctl_tcp_early_retrans, 0);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		struct net *na = wp.net(0);
		KSock l(wp.net(1)), cl(na);
		struct socket *srv = nullptr;
		int one = 1;

		KTEST_ASSERT(t, wp.connect(l, cl, &srv));
		KTEST_ASSERT(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		WireWatch &w = wp.watch(0);
		u32 pos = 0;

		w.keep = true;
		{
			/* Two segments below the socket, sent without corking. */
			IntSetting cork(&sysctl_tcp_autocorking, 0);

			for (int i = 0; i < 2; i++, pos++) {
				buf[0] = (char)loss_pattern(pos);
				KTEST_CASE_EQ(t, c.name, send_text(cl.get(), buf, 1), 1);
			}
		}
		KTEST_CASE_EQ(t, c.name, w.new_frames, 2U);
		IntSetting cork(&sysctl_tcp_autocorking, c.autocork);
		long corked0 = NET_READ_STATS(na, VARNO_MIB_TCPAUTOCORKING);

		for (u32 i = 0; i < WRITES; i++, pos += SIZE) {
			for (u32 k = 0; k < SIZE; k++)
				buf[k] = (char)loss_pattern(pos + k);
			KTEST_CASE_EQ(t, c.name, send_text(cl.get(), buf, SIZE), (int)SIZE);
		}
		/* New segments only: a timer's resend of the two held ones is no write of these. */
		unsigned int held = READ_ONCE(w.new_frames);

		/*
		 * Uncorked, the writes go one by one until the small-queue limit
		 * holds the rest; that limit follows the pacing rate, which follows
		 * the measured round trip, so on a loaded host it may hold even the
		 * first writes, which then go together (up to all ten in one
		 * segment). Certain is only that they do not wait for the device:
		 * the limit grows with the buffer and lets it go before the writes
		 * end.
		 */
		if (c.autocork)
			KTEST_CASE_EQ(t, c.name, held, 2U);
		else
			KTEST_CASE_EQ(t, c.name, held >= 3U, true);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(na, VARNO_MIB_TCPAUTOCORKING) - corked0, c.autocork ? 1 : 0);
		w.release_kept();
		bool intact;

		KTEST_CASE_EQ(t, c.name, drain(srv, pos, 0, in, &intact), pos);
		KTEST_CASE_EQ(t, c.name, intact, true);
		if (c.autocork) {
			/* The ten writes went as one segment once the device let go. */
			KTEST_CASE_EQ(t, c.name, w.new_frames, 3U);
			KTEST_CASE_EQ(t, c.name, w.largest_new, WRITES * SIZE);
		} else {
			KTEST_CASE_EQ(t, c.name, w.new_frames >= held, true);
		}
		sock_release(srv);
	}
	kfree(in);
}

/*
 * SACK shifting: over a link that loses a segment now and then, or
 * delivers one late, the newly SACKed data is moved into the SACKed
 * buffer before it ("TCPSackShifted"), and a buffer consumed whole is
 * merged away ("TCPSackMerged"). The scoreboard stays consistent and the
 * data arrives intact.
 */
void sacked_buffers_shifted_together(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int drop_every;
		unsigned int late;
	} cases[] = {
		{ "a lossy link", 29, 0 },
		{ "a reordering link", 0, 40 },
	};
	constexpr u32 TOTAL = 512 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		struct net *na = wp.net(0);
		KSock l(wp.net(1)), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, wp.connect(l, cl, &srv));
		wp.watch(0).drop_every = c.drop_every;
		wp.watch(0).late_new = c.late;
		KTEST_CASE_EQ(t, c.name, sk_can_gso(cl.get()->sk), true);
		long shifted0 = NET_READ_STATS(na, VARNO_MIB_SACKSHIFTED);
		long merged0 = NET_READ_STATS(na, VARNO_MIB_SACKMERGED);
		bool intact;

		KTEST_CASE_EQ(t, c.name, pump(cl.get(), srv, TOTAL, out, in, &intact, false, true), TOTAL);
		KTEST_CASE_EQ(t, c.name, intact, true);
		long moved = NET_READ_STATS(na, VARNO_MIB_SACKSHIFTED) - shifted0 +
			     NET_READ_STATS(na, VARNO_MIB_SACKMERGED) - merged0;

		KTEST_CASE_EQ(t, c.name, moved > 0, true);
		const struct tcp_sock *tp = tcp_sk(cl.get()->sk);

		lock_sock(cl.get()->sk);
		KTEST_CASE_EQ(t, c.name, tp->sacked_out + tp->lost_out <= tp->packets_out, true);
		release_sock(cl.get()->sk);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}

/*
 * Page sends: pages queued by reference (tcp_sendpage, through the
 * socket's sendpage operation) arrive intact, the pieces sent with "more
 * pages follow" held back until the last.
 */
void pages_sent_by_reference(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn c2(tn.net());

	KTEST_ASSERT(t, c2.ok());
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	u8 *p = static_cast<u8 *>(page_address(page));

	for (u32 i = 0; i < PAGE_SIZE; i++)
		p[i] = loss_pattern(i);
	static const struct {
		int offset, size, flags;
	} pieces[] = {
		{ 0, 1000, MSG_SENDPAGE_NOTLAST },
		{ 1000, 2000, MSG_SENDPAGE_NOTLAST },
		{ 3000, PAGE_SIZE - 3000, 0 },
	};
	for (const auto &pc : pieces)
		KTEST_EXPECT_EQ(t, kernel_sendpage(c2.client_sock(), page, pc.offset, (size_t)pc.size, pc.flags), pc.size);
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, in);
	bool intact;

	KTEST_EXPECT_EQ(t, drain(c2.server_sock(), PAGE_SIZE, 0, in, &intact), (u32)PAGE_SIZE);
	KTEST_EXPECT(t, intact);
	kfree(in);
	__free_page(page);
}

/* Each call of a socket's write-space callback, counted. */
int write_space_calls;

void count_write_space(struct sock *)
{
	write_space_calls++;
}

/*
 * A page write that finds no memory for its bytes leaves no empty buffer
 * on the write queue, sent or unsent: a writer that may not wait then
 * finds the queue empty and is told of the space (so edge-triggered
 * pollers hear of it), and the next write starts from a clean queue. The
 * pool limits are taken to nothing, so that only the socket's reserve
 * is left: the buffer's forced charge leaves less than the write needs.
 */
void page_write_refused_for_memory_leaves_no_empty_buffer(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	u8 *p = static_cast<u8 *>(page_address(page));

	for (u32 i = 0; i < PAGE_SIZE; i++)
		p[i] = loss_pattern(i);
	struct sock *sk = lc.client();

	lock_sock(sk);
	KTEST_EXPECT_EQ(t, skb_queue_empty(&sk->sk_write_queue), true);
	KTEST_EXPECT_EQ(t, sk->sk_wmem_queued, 0);
	/* What the page write's empty buffer costs. */
	struct sk_buff *probe = sk_stream_alloc_skb(sk, 0, GFP_KERNEL, false);

	if (!probe)
		release_sock(sk);
	KTEST_ASSERT(t, probe);
	const int truesize = (int)probe->truesize;

	__kfree_skb(probe);
	sk_mem_reclaim(sk);
	/* No reserve either: the forced charge of the buffer leaves its page less its size. */
	const int reserve = sk->sk_forward_alloc;

	sk_mem_charge(sk, reserve);
	const long mem[3] = { sysctl_tcp_mem[0], sysctl_tcp_mem[1], sysctl_tcp_mem[2] };
	const int wmem0 = sysctl_tcp_wmem[0], pressure = tcp_memory_pressure;
	void (*write_space)(struct sock *) = sk->sk_write_space;

	sysctl_tcp_mem[0] = sysctl_tcp_mem[1] = sysctl_tcp_mem[2] = 0;
	sysctl_tcp_wmem[0] = 0;
	sk->sk_write_space = count_write_space;
	write_space_calls = 0;
	const u32 write_seq = tcp_sk(sk)->write_seq, snd_nxt = tcp_sk(sk)->snd_nxt;
	release_sock(sk);

	/* More than the page left, less than the minimum send buffer with the buffer. */
	const int size = SOCK_MIN_SNDBUF - truesize - 1;

	KTEST_EXPECT_EQ(t, kernel_sendpage(lc.client_sock(), page, 0, (size_t)size, MSG_DONTWAIT), -EAGAIN);
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, skb_queue_empty(&sk->sk_write_queue), true);
	KTEST_EXPECT_EQ(t, tcp_send_head(sk) == nullptr, true);
	KTEST_EXPECT_EQ(t, sk->sk_wmem_queued, 0);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->packets_out, 0u);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->snd_nxt, snd_nxt);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->write_seq, write_seq);
	KTEST_EXPECT_EQ(t, write_space_calls, 1);
	sysctl_tcp_mem[0] = mem[0];
	sysctl_tcp_mem[1] = mem[1];
	sysctl_tcp_mem[2] = mem[2];
	sysctl_tcp_wmem[0] = wmem0;
	tcp_memory_pressure = pressure;
	sk->sk_write_space = write_space;
	sk_mem_uncharge(sk, reserve);
	release_sock(sk);

	/* With the pool back, the same write goes through whole. */
	KTEST_EXPECT_EQ(t, kernel_sendpage(lc.client_sock(), page, 0, (size_t)size, 0), size);
	char *in = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));

	if (in) {
		bool intact;

		KTEST_EXPECT_EQ(t, drain(lc.server_sock(), (u32)size, 0, in, &intact), (u32)size);
		KTEST_EXPECT(t, intact);
		kfree(in);
	}
	KTEST_EXPECT(t, in);
	__free_page(page);
}


/*
 * A write that makes a new buffer for its bytes and then finds no memory
 * for them leaves no empty buffer behind: the refused write leaves the
 * queue and its charge as they were, and the next write goes through whole.
 * A corked first byte ends a record, so that the next write needs a
 * buffer of its own (not the first of the queue, so not charged by force);
 * the socket's reserve is cut to exactly that buffer's cost and the pool
 * limits to nothing, so that its payload finds no memory.
 */
void write_refused_for_memory_leaves_no_empty_buffer(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct socket *cs = lc.client_sock();
	struct sock *sk = lc.client();
	int on = 1;

	KTEST_ASSERT(t, kernel_setsockopt(cs, SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&on), sizeof(on)) == 0);
	KTEST_ASSERT(t, kernel_setsockopt(cs, SOL_TCP, TCP_CORK, reinterpret_cast<char *>(&on), sizeof(on)) == 0);
	char out[100];

	for (u32 i = 0; i < sizeof(out); i++)
		out[i] = (char)loss_pattern(i);
	{
		struct kvec v = { .iov_base = out, .iov_len = 1 };
		struct msghdr m = { .msg_flags = MSG_EOR };

		KTEST_ASSERT(t, kernel_sendmsg(cs, &m, &v, 1, 1) == 1);
	}
	lock_sock(sk);
	/* A payload in pages: a buffer after the first has no linear room. */
	KTEST_EXPECT(t, sk_can_gso(sk) && (sk->sk_route_caps & NETIF_F_SG));
	KTEST_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 1u);
	const int queued = sk->sk_wmem_queued;
	struct sk_buff *probe = sk_stream_alloc_skb(sk, 0, GFP_KERNEL, false);

	if (!probe)
		release_sock(sk);
	KTEST_ASSERT(t, probe);
	const int truesize = (int)probe->truesize;

	__kfree_skb(probe);
	sk_forced_mem_schedule(sk, truesize);
	/* The reserve covers the new buffer and not a byte more. */
	const int held = sk->sk_forward_alloc - truesize;

	sk_mem_charge(sk, held);
	const long mem[3] = { sysctl_tcp_mem[0], sysctl_tcp_mem[1], sysctl_tcp_mem[2] };
	const int wmem0 = sysctl_tcp_wmem[0], pressure = tcp_memory_pressure;
	const u32 write_seq = tcp_sk(sk)->write_seq;

	sysctl_tcp_mem[0] = sysctl_tcp_mem[1] = sysctl_tcp_mem[2] = 0;
	sysctl_tcp_wmem[0] = 0;
	release_sock(sk);
	{
		struct kvec v = { .iov_base = out + 1, .iov_len = sizeof(out) - 1 };
		struct msghdr m = { .msg_flags = MSG_DONTWAIT };

		KTEST_EXPECT_EQ(t, kernel_sendmsg(cs, &m, &v, 1, v.iov_len), -EAGAIN);
	}
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 1u);
	KTEST_EXPECT_EQ(t, sk->sk_wmem_queued, queued);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->write_seq, write_seq);
	sysctl_tcp_mem[0] = mem[0];
	sysctl_tcp_mem[1] = mem[1];
	sysctl_tcp_mem[2] = mem[2];
	sysctl_tcp_wmem[0] = wmem0;
	tcp_memory_pressure = pressure;
	sk_mem_uncharge(sk, held);
	release_sock(sk);

	/* With the pool back the rest goes too. */
	{
		struct kvec v = { .iov_base = out + 1, .iov_len = sizeof(out) - 1 };
		struct msghdr m = {};

		KTEST_EXPECT_EQ(t, kernel_sendmsg(cs, &m, &v, 1, v.iov_len), (int)sizeof(out) - 1);
	}
	on = 0;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(cs, SOL_TCP, TCP_CORK, reinterpret_cast<char *>(&on), sizeof(on)), 0);
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, in);
	bool intact;

	KTEST_EXPECT_EQ(t, drain(lc.server_sock(), sizeof(out), 0, in, &intact), (u32)sizeof(out));
	KTEST_EXPECT(t, intact);
	kfree(in);
}

/*
 * Transmit time stamps: with SO_TIMESTAMPING asking for software and
 * acknowledgement stamps, a write's last buffer carries the request, keyed
 * to its last byte; a socket that asked for none gets no request.
 */
void transmit_stamps_requested(struct ktest *t)
{
	static const struct {
		const char *name;
		int tsflags;
	} cases[] = {
		{ "software and acknowledgement stamps", SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_ACK },
		{ "none asked for", 0 },
	};
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char buf[300];

	KTEST_ASSERT(t, in);
	for (u32 i = 0; i < sizeof(buf); i++)
		buf[i] = (char)loss_pattern(i);
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		KSock l(wp.net(1)), cl(wp.net(0));
		struct socket *srv = nullptr;
		int flags = c.tsflags;

		KTEST_ASSERT(t, wp.connect(l, cl, &srv));
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(cl.get(), SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char *>(&flags),
						sizeof(flags)),
			      0);
		/* Kept in the device: the buffer stays queued, unacknowledged, to be looked at. */
		wp.watch(0).keep = true;
		KTEST_CASE_EQ(t, c.name, send_text(cl.get(), buf, sizeof(buf)), (int)sizeof(buf));
		struct sock *sk = cl.get()->sk;

		lock_sock(sk);
		struct sk_buff *skb = tcp_write_queue_tail(sk);

		KTEST_ASSERT(t, skb);
		const u8 tx_flags = skb_shinfo(skb)->tx_flags;
		const bool ack = TCP_SKB_CB(skb)->txstamp_ack;
		const u32 key = skb_shinfo(skb)->tskey, last = TCP_SKB_CB(skb)->seq + skb->len - 1;
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, !!(tx_flags & SKBTX_SW_TSTAMP), !!c.tsflags);
		KTEST_CASE_EQ(t, c.name, !!(tx_flags & (SKBTX_HW_TSTAMP | SKBTX_SCHED_TSTAMP)), false);
		KTEST_CASE_EQ(t, c.name, ack, !!c.tsflags);
		if (c.tsflags)
			KTEST_CASE_EQ(t, c.name, key, last);
		wp.watch(0).release_kept();
		bool intact;

		KTEST_CASE_EQ(t, c.name, drain(srv, sizeof(buf), 0, in, &intact), (u32)sizeof(buf));
		KTEST_CASE_EQ(t, c.name, intact, true);
		sock_release(srv);
	}
	kfree(in);
}

/*
 * Sends 16 KiB pieces of buf without waiting until the peer, which never
 * reads, has acknowledged everything sent and shut its window with data
 * still waiting: false if that did not come within about 20 s.
 */
bool send_until_window_shut(struct socket *sock, char *buf)
{
	struct sock *sk = sock->sk;
	const struct tcp_sock *tp = tcp_sk(sk);

	for (int i = 0; i < 20000; i++) {
		struct kvec v = { .iov_base = buf, .iov_len = 16384 };
		struct msghdr m = {};

		m.msg_flags = MSG_DONTWAIT;
		if (kernel_sendmsg(sock, &m, &v, 1, 16384) > 0)
			continue;
		lock_sock(sk);
		const bool shut = !tp->snd_wnd && !tp->packets_out && tcp_send_head(sk);
		release_sock(sk);
		if (shut)
			return true;
		msleep(1);
	}
	return false;
}

/*
 * The connection of wp, and a 16 KiB buffer of 'z' for its sender to send
 * (the caller frees it); nullptr, with nothing left to free, when either
 * could not be had.
 */
char *connect_with_send_buffer(WirePair &wp, KSock &l, KSock &cl, struct socket **srv)
{
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	if (!buf)
		return nullptr;
	memset(buf, 'z', 16384);
	if (!wp.connect(l, cl, srv)) {
		kfree(buf);
		return nullptr;
	}
	return buf;
}

/*
 * A receiver that never reads shuts its window, and answers every
 * zero-window probe, so the probe count never grows: with a user time-out
 * set, the sender gives up (ETIMEDOUT) once that time passed since its
 * first probe for the waiting data.
 */
void zero_window_probes_end_at_the_user_timeout(struct ktest *t)
{
	TcpSettings set(1, 1, 1);
	WirePair wp;

	KTEST_ASSERT(t, wp.ok());
	KSock l(wp.net(1)), cl(wp.net(0));
	struct socket *srv = nullptr;
	char *buf = connect_with_send_buffer(wp, l, cl, &srv);

	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_USER_TIMEOUT, 1000), 0);
	struct sock *sk = cl.get()->sk;
	/* Fill the window and the send buffer, until everything sent is acknowledged and the window is shut. */
	const bool shut = send_until_window_shut(cl.get(), buf);
	KTEST_ASSERT(t, shut);
	const long probes0 = NET_READ_STATS(wp.net(0), VARNO_MIB_TCPWINPROBE);
	bool gave_up = false;

	for (int i = 0; i < 20000 && !gave_up; i++) {
		gave_up = READ_ONCE(sk->sk_state) == TCP_CLOSE;
		if (!gave_up)
			msleep(1);
	}
	KTEST_EXPECT(t, gave_up);
	KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_err), ETIMEDOUT);
	/* Every probe sent is counted ("TCPWinProbe"). */
	KTEST_EXPECT(t, NET_READ_STATS(wp.net(0), VARNO_MIB_TCPWINPROBE) > probes0);
	sock_release(srv);
	kfree(buf);
}

/*
 * A peer that keeps its window shut for long, under a tcp_retries2 above
 * what the back-off count's byte holds: the zero-window probes' back-off
 * stays at its limit (a probe every 120 s) instead of wrapping to 0 and
 * starting over from the shortest interval.
 */
void zero_window_probe_backoff_stays_at_its_limit(struct ktest *t)
{
	TcpSettings set(1, 1, 1);
	WirePair wp;

	KTEST_ASSERT(t, wp.ok());
	KSock l(wp.net(1)), cl(wp.net(0));
	struct socket *srv = nullptr;
	char *buf = connect_with_send_buffer(wp, l, cl, &srv);

	KTEST_ASSERT(t, buf);
	struct sock *sk = cl.get()->sk;
	struct inet_connection_sock *icsk = inet_csk(sk);
	const bool shut = send_until_window_shut(cl.get(), buf);

	KTEST_ASSERT(t, shut);
	struct net *net = wp.net(0);
	const int retries2 = net->ipv4.sysctl_tcp_retries2;

	net->ipv4.sysctl_tcp_retries2 = 1000;
	lock_sock(sk);
	static const u8 start[] = { U8_MAX - 1, U8_MAX };
	for (const u8 backoff : start) {
		icsk->icsk_backoff = backoff;
		icsk->icsk_probes_out = 1;
		tcp_send_probe0(sk);
		KTEST_EXPECT_EQ(t, icsk->icsk_backoff, U8_MAX);
		KTEST_EXPECT_EQ(t, icsk->icsk_pending, (u8)ICSK_TIME_PROBE0);
		/* The next probe at the limit, not at the base interval. */
		KTEST_EXPECT(t, time_after_eq(icsk->icsk_timeout, jiffies + TCP_RTO_MAX - HZ));
	}
	icsk->icsk_backoff = 0;
	icsk->icsk_probes_out = 0;
	release_sock(sk);
	net->ipv4.sysctl_tcp_retries2 = retries2;
	sock_release(srv);
	kfree(buf);
}

/*
 * The user time-out of zero-window probes counts from the first probe of
 * the present episode: a receiver that shuts its window, reads a little
 * (the sender moves on with part of the waiting buffer) and shuts it again
 * starts a new one. The part of the buffer left waiting carries no time
 * from the earlier episode, so the sender does not give up early, and it
 * still gives up (ETIMEDOUT) once the new episode lasted the time-out.
 */
void zero_window_user_timeout_counts_from_the_present_episode(struct ktest *t)
{
	TcpSettings set(1, 1, 1);
	WirePair wp;

	KTEST_ASSERT(t, wp.ok());
	KSock l(wp.net(1)), cl(wp.net(0));
	struct socket *srv = nullptr;
	char *buf = connect_with_send_buffer(wp, l, cl, &srv);

	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_USER_TIMEOUT, 1000), 0);
	struct sock *sk = cl.get()->sk;
	const struct tcp_sock *tp = tcp_sk(sk);
	const bool shut = send_until_window_shut(cl.get(), buf);
	KTEST_EXPECT(t, shut);
	/* Probes go out and the waiting buffer is stamped by the first of them. */
	msleep(800);
	lock_sock(sk);
	const struct sk_buff *head = tcp_send_head(sk);
	const u32 head_seq = head ? TCP_SKB_CB(head)->seq : 0, head_len = head ? head->len : 0;
	release_sock(sk);
	KTEST_EXPECT_EQ(t, (int)READ_ONCE(sk->sk_state), (int)TCP_ESTABLISHED);
	/* Read half of what the waiting buffer holds: only its first part can go. */
	const u32 take = head_len / 2;

	for (u32 got = 0, idle = 0; shut && got < take && idle < 5000;) {
		struct kvec v = { .iov_base = buf, .iov_len = take - got < 16384 ? take - got : 16384 };
		struct msghdr m = {};
		const int r = kernel_recvmsg(srv, &m, &v, 1, v.iov_len, MSG_DONTWAIT);

		if (r > 0) {
			got += (u32)r;
			idle = 0;
		} else {
			idle++;
			msleep(1);
		}
	}
	/* The sender moved into the buffer and waits again with its rest. */
	bool waits = false;

	for (int i = 0; shut && i < 5000 && !waits; i++) {
		lock_sock(sk);
		head = tcp_send_head(sk);
		waits = after(tp->snd_una, head_seq) && !tp->packets_out && head &&
			before(TCP_SKB_CB(head)->seq, head_seq + head_len);
		release_sock(sk);
		if (!waits)
			msleep(1);
	}
	KTEST_EXPECT(t, waits);
	if (waits) {
		/* 900 ms into the second episode, 1.7 s after the first began: still open. */
		msleep(900);
		KTEST_EXPECT_EQ(t, (int)READ_ONCE(sk->sk_state), (int)TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_err), 0);
		bool gave_up = false;

		for (int i = 0; i < 20000 && !gave_up; i++) {
			gave_up = READ_ONCE(sk->sk_state) == TCP_CLOSE;
			if (!gave_up)
				msleep(1);
		}
		KTEST_EXPECT(t, gave_up);
		KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_err), ETIMEDOUT);
	}
	sock_release(srv);
	kfree(buf);
}

/*
 * Keepalive with a user time-out: a peer that answers no probe is given
 * up (ETIMEDOUT) once the connection was idle for the user time-out,
 * however many probes the probe count would still allow.
 */
void keepalive_ends_at_the_user_timeout(struct ktest *t)
{
	TcpSettings set(1, 1, 1);
	WirePair wp;

	KTEST_ASSERT(t, wp.ok());
	KSock l(wp.net(1)), cl(wp.net(0));
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, wp.connect(l, cl, &srv));
	struct sock *sk = cl.get()->sk;
	int on = 1;
	const long probes0 = NET_READ_STATS(wp.net(0), VARNO_MIB_TCPKEEPALIVE);

	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_KEEPCNT, 100), 0);
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_KEEPINTVL, 1), 0);
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_USER_TIMEOUT, 2500), 0);
	WRITE_ONCE(wp.watch(0).mute, true);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(cl.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&on),
					     sizeof(on)),
			0);
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_KEEPIDLE, 1), 0);
	bool gave_up = false;

	/* The probe count would take 100 s; the user time-out 2.5 s of silence. */
	for (int i = 0; i < 15000 && !gave_up; i++) {
		gave_up = READ_ONCE(sk->sk_state) == TCP_CLOSE;
		if (!gave_up)
			msleep(1);
	}
	KTEST_EXPECT(t, gave_up);
	KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_err), ETIMEDOUT);
	const long probes = NET_READ_STATS(wp.net(0), VARNO_MIB_TCPKEEPALIVE) - probes0;

	KTEST_EXPECT(t, probes >= 1 && probes < 10);
	sock_release(srv);
}

/*
 * A new keepalive idle time set on a connection that is already idle
 * counts the idle time spent: past it, the timer is due at once.
 */
void keepalive_idle_counts_the_time_spent(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	int on = 1;

	KTEST_EXPECT_EQ(t, set_int(lc.client_sock(), TCP_KEEPIDLE, 1000), 0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(lc.client_sock(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&on),
					     sizeof(on)),
			0);
	msleep(1500);
	const long probes0 = NET_READ_STATS(tn.net(), VARNO_MIB_TCPKEEPALIVE);

	/* Idle 1.5 s already: the first probe goes now, not a second from now. */
	KTEST_EXPECT_EQ(t, set_int(lc.client_sock(), TCP_KEEPIDLE, 1), 0);
	msleep(300);
	KTEST_EXPECT_EQ(t, NET_READ_STATS(tn.net(), VARNO_MIB_TCPKEEPALIVE) - probes0, 1L);
	KTEST_EXPECT_EQ(t, READ_ONCE(lc.client()->sk_state), TCP_ESTABLISHED);
}

/* An algorithm with a diagnostics record of its own: 12 bytes 0xa0, 0xa1, ... */
constinit struct tcp_congestion_ops info_ops;

size_t twelve_bytes_of_info(struct sock *, u32, int *attr, union tcp_cc_info *info)
{
	memset(info, 0x55, sizeof(*info));
	for (int i = 0; i < 12; i++)
		info->raw[i] = (u8)(0xa0 + i);
	*attr = 1;
	return 12;
}

/*
 * TCP options a user sets and reads back, checked against their ranges;
 * the ones that act on the connection at once are looked at too.
 */
void tcp_options_ranges_and_effects(struct ktest *t)
{
	constexpr int UNREAD = -100000;
	static const struct {
		const char *name;
		int opt, val, err;
		int read; /* what reading it gives afterwards, unless UNREAD */
	} cases[] = {
		{ "a segment size of 87 is too small", TCP_MAXSEG, 87, -EINVAL, UNREAD },
		{ "88 is the smallest", TCP_MAXSEG, 88, 0, UNREAD },
		{ "32767 the largest", TCP_MAXSEG, 32767, 0, UNREAD },
		{ "32768 is too large", TCP_MAXSEG, 32768, -EINVAL, UNREAD },
		{ "0 is no segment size", TCP_MAXSEG, 0, -EINVAL, UNREAD },
		{ "thin linear time-outs on", TCP_THIN_LINEAR_TIMEOUTS, 1, 0, 1 },
		{ "thin linear time-outs take 0 or 1", TCP_THIN_LINEAR_TIMEOUTS, 2, -EINVAL, 1 },
		{ "thin linear time-outs off", TCP_THIN_LINEAR_TIMEOUTS, 0, 0, 0 },
		{ "thin duplicate ACK takes 0 or 1", TCP_THIN_DUPACK, -1, -EINVAL, 0 },
		{ "thin duplicate ACK on", TCP_THIN_DUPACK, 1, 0, 1 },
		{ "a window clamp of all ones is not raised", TCP_WINDOW_CLAMP, -1, 0, -1 },
		{ "a small window clamp is raised", TCP_WINDOW_CLAMP, 100, 0, SOCK_MIN_RCVBUF / 2 },
		{ "a user time-out reads back in milliseconds", TCP_USER_TIMEOUT, 1000, 0, 1000 },
		{ "the longest user time-out reads back as the longest", TCP_USER_TIMEOUT, 0x7fffffff, 0, 0x7fffffff },
		{ "a negative user time-out is refused", TCP_USER_TIMEOUT, -1, -EINVAL, 0x7fffffff },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct socket *sock = lc.client_sock();
	struct sock *sk = lc.client();

	KTEST_EXPECT_EQ(t, tcp_sk(sk)->do_early_retrans, 1);
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, set_int(sock, c.opt, c.val), c.err);
		if (c.read == UNREAD)
			continue;
		int v = -1, len = sizeof(v);

		KTEST_CASE_EQ(t, c.name, kernel_getsockopt(sock, SOL_TCP, c.opt, reinterpret_cast<char *>(&v), &len), 0);
		KTEST_CASE_EQ(t, c.name, v, c.read);
	}
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->rx_opt.user_mss, 32767);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->window_clamp, SOCK_MIN_RCVBUF / 2);
	/* One duplicate ACK starts the fast retransmit of a thin stream: early retransmit is off. */
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->thin_dupack, 1);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->do_early_retrans, 0);

	/* No congestion control here keeps information of its own: an empty answer. */
	char info[20];
	int len = sizeof(info);

	KTEST_EXPECT_EQ(t, kernel_getsockopt(sock, SOL_TCP, TCP_CC_INFO, info, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);

	/* One that does hands out its record, cut to the caller's length. */
	info_ops = tcp_reno;
	INIT_LIST_HEAD(&info_ops.list);
	strscpy(info_ops.name, "ktest_info", sizeof(info_ops.name));
	info_ops.owner = nullptr;
	info_ops.get_info = twelve_bytes_of_info;
	KTEST_ASSERT(t, tcp_register_congestion_control(&info_ops) == 0);
	char info_name[] = "ktest_info";

	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_TCP, TCP_CONGESTION, info_name, sizeof(info_name) - 1), 0);
	static const struct {
		const char *name;
		int len, want;
	} cc_lens[] = {
		{ "room for more than the record", 20, 12 },
		{ "room for part of it", 5, 5 },
		{ "a negative length takes the whole record", -1, 12 },
		{ "no room", 0, 0 },
	};
	for (const auto &c : cc_lens) {
		char got[20];

		memset(got, 0, sizeof(got));
		len = c.len;
		KTEST_CASE_EQ(t, c.name, kernel_getsockopt(sock, SOL_TCP, TCP_CC_INFO, got, &len), 0);
		KTEST_CASE_EQ(t, c.name, len, c.want);
		bool same = true;

		for (int i = 0; i < 20; i++)
			same &= got[i] == (i < c.want ? (char)(0xa0 + i) : 0);
		KTEST_CASE_EQ(t, c.name, same, true);
	}
	char reno_name[] = "reno";

	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_TCP, TCP_CONGESTION, reno_name, sizeof(reno_name) - 1), 0);
	tcp_unregister_congestion_control(&info_ops);

	/* Lengths are compared unsigned: a negative one takes the whole value or record. */
	static const struct {
		const char *name;
		int opt, want_len;
	} neg[] = {
		{ "an int option", TCP_NODELAY, (int)sizeof(int) },
		{ "the connection record", TCP_INFO, (int)sizeof(struct tcp_info) },
		{ "the congestion control's name", TCP_CONGESTION, TCP_CA_NAME_MAX },
	};
	for (const auto &c : neg) {
		union {
			struct tcp_info ti;
			char name[TCP_CA_NAME_MAX];
			int v;
		} got;

		memset(&got, 0, sizeof(got));
		len = -1;
		KTEST_CASE_EQ(t, c.name, kernel_getsockopt(sock, SOL_TCP, c.opt, reinterpret_cast<char *>(&got), &len), 0);
		KTEST_CASE_EQ(t, c.name, len, c.want_len);
		if (c.opt == TCP_INFO)
			KTEST_CASE_EQ(t, c.name, got.ti.tcpi_state, TCP_ESTABLISHED);
		if (c.opt == TCP_CONGESTION)
			KTEST_CASE_EQ(t, c.name, strcmp(got.name, "reno"), 0);
	}

	/* Only a stream socket has a connection to describe: another kind reads as all zeros. */
	struct tcp_info ti;
	static const struct tcp_info zero_info = {};

	sk->sk_type = SOCK_DGRAM;
	tcp_get_info(sk, &ti);
	sk->sk_type = SOCK_STREAM;
	KTEST_EXPECT_EQ(t, memcmp(&ti, &zero_info, sizeof(ti)), 0);
	tcp_get_info(sk, &ti);
	KTEST_EXPECT_EQ(t, ti.tcpi_state, TCP_ESTABLISHED);

	/* An even quick-ACK value sends the ACK that is due and returns to interactive mode; an odd one stays quick. */
	static const struct {
		const char *name;
		int val, quick;
	} quick[] = { { "quick ACK 2", 2, 0 }, { "quick ACK 1", 1, 1 } };

	for (const auto &q : quick) {
		lock_sock(sk);
		inet_csk_schedule_ack(sk);
		release_sock(sk);
		KTEST_CASE_EQ(t, q.name, set_int(sock, TCP_QUICKACK, q.val), 0);
		int v = -1, l = sizeof(v);

		KTEST_CASE_EQ(t, q.name, kernel_getsockopt(sock, SOL_TCP, TCP_QUICKACK, reinterpret_cast<char *>(&v), &l),
			      0);
		KTEST_CASE_EQ(t, q.name, v, q.quick);
		KTEST_CASE_EQ(t, q.name, inet_csk_ack_scheduled(sk), false);
	}
}

/*
 * An abort whose reset cannot leave (the connection's address is gone, so
 * no route takes it) is counted as failed ("TCPAbortFailed"); one that
 * leaves is not.
 */
void abort_without_a_route_counted(struct ktest *t)
{
	static const struct {
		const char *name;
		bool address_gone;
		long failed;
	} cases[] = {
		{ "the reset leaves", false, 0 },
		{ "no route for the reset", true, 1 },
	};
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		KSock l(wp.net(1)), cl(wp.net(0));
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, wp.connect(l, cl, &srv));
		struct linger lg = { .l_onoff = 1, .l_linger = 0 };

		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(cl.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg), sizeof(lg)),
			      0);
		if (c.address_gone)
			KTEST_CASE_EQ(t, c.name, del_address(wp.net(0), wp.dev[0]->ifindex, A(10, 14, 0, 1), 24), 0);
		const long failed0 = NET_READ_STATS(wp.net(0), VARNO_MIB_TCPABORTFAILED);
		const long rsts0 = TCP_READ_STATS(wp.net(0), TCP_MIB_OUTRSTS);

		cl.reset(); /* closed with a zero linger: aborted with a reset */
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(wp.net(0), VARNO_MIB_TCPABORTFAILED) - failed0, c.failed);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(wp.net(0), TCP_MIB_OUTRSTS) - rsts0, 1L);
		sock_release(srv);
	}
}

/*
 * The SYN of a connect leaves by the socket's route: one gone stale since
 * the connect chose it (the source address was removed) is chosen again,
 * and when no route is left the connect fails with "no route to host"
 * before anything is queued, instead of waiting for a SYN that cannot
 * leave to time out.
 */
void connect_without_a_route_for_its_syn_refused(struct ktest *t)
{
	static const struct {
		const char *name;
		bool address_gone;
		int err;
		unsigned int queued;
		long opens;
	} cases[] = {
		{ "the route holds", false, 0, 1, 1 },
		{ "no route left", true, -EHOSTUNREACH, 0, 0 },
	};
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		struct net *net = wp.net(0);
		KSock cl(net);

		KTEST_ASSERT(t, cl.get() && cl.bind(A(10, 14, 0, 1), 5105) == 0);
		/* Nothing the client sends reaches the peer: the SYN stays unanswered. */
		WRITE_ONCE(wp.watch(0).mute, true);
		struct sock *sk = cl.get()->sk;
		struct flowi4 fl4 = {};

		fl4.daddr = A(10, 14, 0, 2);
		fl4.saddr = A(10, 14, 0, 1);
		struct rtable *rt = ip_route_output_key(net, &fl4);

		KTEST_ASSERT(t, !IS_ERR(rt));
		/* As the family's connect leaves the socket just before the SYN. */
		lock_sock(sk);
		inet_sk(sk)->inet_daddr = A(10, 14, 0, 2);
		inet_sk(sk)->inet_dport = __builtin_bswap16(5106);
		sk_setup_caps(sk, &rt->dst);
		tcp_sk(sk)->write_seq = 1000;
		tcp_set_state(sk, TCP_SYN_SENT);
		release_sock(sk);
		if (c.address_gone)
			KTEST_CASE_EQ(t, c.name, del_address(net, wp.dev[0]->ifindex, A(10, 14, 0, 1), 24), 0);
		const long opens0 = TCP_READ_STATS(net, TCP_MIB_ACTIVEOPENS);

		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tcp_connect(sk), c.err);
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&sk->sk_write_queue), c.queued);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_ACTIVEOPENS) - opens0, c.opens);
		tcp_disconnect(sk, 0);
		release_sock(sk);
	}
}

/*
 * Simultaneous open: a socket in SYN-SENT that gets the peer's SYN answers
 * with its own SYN, now acknowledging, and the connection comes up on both
 * ends. That SYN-ACK never carries CWR, and ECE only when both asked for
 * ECN.
 */
void simultaneous_open_answers_without_cwr(struct ktest *t)
{
	static const struct {
		const char *name;
		int ecn0, ecn1;
		u8 want; /* ECE and CWR on end 0's SYN-ACK */
		bool ecn_ok;
	} cases[] = {
		{ "both ask for ECN", 1, 1, TCPHDR_ECE, true },
		{ "only end 0 asks", 1, 2, 0, false },
		{ "neither asks", 2, 2, 0, false },
	};
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		IntSetting e0(&wp.net(0)->ipv4.sysctl_tcp_ecn, c.ecn0), e1(&wp.net(1)->ipv4.sysctl_tcp_ecn, c.ecn1);
		KSock a(wp.net(0)), b(wp.net(1));

		KTEST_ASSERT(t, a.get() && b.get());
		KTEST_ASSERT(t, a.bind(A(10, 14, 0, 1), 5101) == 0 && b.bind(A(10, 14, 0, 2), 5102) == 0);
		struct sockaddr_in to_b = {}, to_a = {};

		to_b.sin_family = to_a.sin_family = AF_INET;
		to_b.sin_addr.s_addr = A(10, 14, 0, 2);
		to_b.sin_port = __builtin_bswap16(5102);
		to_a.sin_addr.s_addr = A(10, 14, 0, 1);
		to_a.sin_port = __builtin_bswap16(5101);
		/* End 0's SYN is lost: end 1's SYN then finds it in SYN-SENT. */
		WRITE_ONCE(wp.watch(0).mute, true);
		KTEST_CASE_EQ(t, c.name,
			      kernel_connect(a.get(), reinterpret_cast<struct sockaddr *>(&to_b), sizeof(to_b), O_NONBLOCK),
			      -EINPROGRESS);
		WRITE_ONCE(wp.watch(0).mute, false);
		KTEST_CASE_EQ(t, c.name,
			      kernel_connect(b.get(), reinterpret_cast<struct sockaddr *>(&to_a), sizeof(to_a), 0), 0);
		KTEST_CASE_EQ(t, c.name, wait_for([&] { return READ_ONCE(a.get()->sk->sk_state) == TCP_ESTABLISHED; }),
			      true);
		KTEST_CASE_EQ(t, c.name, (u8)(READ_ONCE(wp.watch(0).synack_flags) & (TCPHDR_ECE | TCPHDR_CWR)), c.want);
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(a.get()->sk)->ecn_flags & TCP_ECN_OK), c.ecn_ok);
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(b.get()->sk)->ecn_flags & TCP_ECN_OK), c.ecn_ok);
	}
}

/*
 * A connect that took over a TIME-WAIT record keeps the peer's last
 * timestamp: a SYN of the old incarnation (an older timestamp) reaching the
 * socket in SYN-SENT is dropped, while a newer one still opens
 * simultaneously.
 */
void synsent_syn_checked_by_paws(struct ktest *t)
{
	static const struct {
		const char *name;
		s32 tsval_delta; /* the SYN's timestamp against the one kept */
		int state;	 /* end 0 after the SYN */
	} cases[] = {
		{ "older timestamp", -100, TCP_SYN_SENT },
		{ "newer timestamp", 100, TCP_SYN_RECV },
	};
	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		KSock a(wp.net(0));

		KTEST_ASSERT(t, a.get());
		KTEST_ASSERT(t, a.bind(A(10, 14, 0, 1), 5103) == 0);
		struct sockaddr_in to_b = {};

		to_b.sin_family = AF_INET;
		to_b.sin_addr.s_addr = A(10, 14, 0, 2);
		to_b.sin_port = __builtin_bswap16(5104);
		/* Nothing end 0 sends leaves: the socket stays where the crafted SYN puts it. */
		WRITE_ONCE(wp.watch(0).mute, true);
		KTEST_CASE_EQ(t, c.name,
			      kernel_connect(a.get(), reinterpret_cast<struct sockaddr *>(&to_b), sizeof(to_b), O_NONBLOCK),
			      -EINPROGRESS);
		struct sock *sk = a.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		const u32 kept = 500000;

		lock_sock(sk);
		tp->rx_opt.ts_recent = kept;
		tp->rx_opt.ts_recent_stamp = (long)get_seconds();
		release_sock(sk);
		struct sk_buff *skb = crafted_segment(wp.net(0), 5104, 5103, 7000, 0, TCPHDR_SYN, 65535, true,
						      kept + (u32)c.tsval_delta, 0, 0, A(10, 14, 0, 2), A(10, 14, 0, 1));

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, (int)READ_ONCE(sk->sk_state), c.state);
		WRITE_ONCE(wp.watch(0).mute, false);
	}
}

/* Short of memory, a FIN after all data was sent rides on the last buffer sent, not on a buffer of its own. */
void fin_joins_the_last_buffer_under_pressure(struct ktest *t)
{
	static const struct {
		const char *name;
		bool pressure;
		unsigned int queued; /* buffers on the write queue after the FIN */
		bool fin_sent;	     /* counted as sent at once */
	} cases[] = {
		{ "a FIN of its own", false, 2, true },
		{ "under memory pressure", true, 1, true },
	};
	char in[16];

	for (const auto &c : cases) {
		TcpSettings set(1, 1, 1);
		WirePair wp;

		KTEST_ASSERT(t, wp.ok());
		KSock l(wp.net(1)), cl(wp.net(0));
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, wp.connect(l, cl, &srv));
		struct sock *sk = cl.get()->sk;
		const struct tcp_sock *tp = tcp_sk(sk);

		/* Held in the device: the data stays sent and unacknowledged. */
		wp.watch(0).keep = true;
		KTEST_CASE_EQ(t, c.name, send_text(cl.get(), "abc", 3), 3);
		const int old_pressure = tcp_memory_pressure;

		if (c.pressure)
			__atomic_store_n(&tcp_memory_pressure, 1, __ATOMIC_RELAXED);
		KTEST_CASE_EQ(t, c.name, kernel_sock_shutdown(cl.get(), SHUT_WR), 0);
		lock_sock(sk);
		const unsigned int queued = skb_queue_len(&sk->sk_write_queue);
		const bool sent = tp->snd_nxt == tp->write_seq && !tcp_send_head(sk);
		const struct sk_buff *tail = tcp_write_queue_tail(sk);
		const bool fin = tail && (TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN);
		release_sock(sk);
		__atomic_store_n(&tcp_memory_pressure, old_pressure, __ATOMIC_RELAXED);
		KTEST_CASE_EQ(t, c.name, queued, c.queued);
		KTEST_CASE_EQ(t, c.name, sent, c.fin_sent);
		KTEST_CASE_EQ(t, c.name, fin, true);
		wp.watch(0).release_kept();
		/* The data arrives, then the end of the stream (resent with the data's buffer when it rode on it). */
		int got = 0, r = -EAGAIN;

		for (int i = 0; i < 10000; i++) {
			struct kvec v = { .iov_base = in + got, .iov_len = sizeof(in) - (size_t)got };
			struct msghdr m = {};

			r = kernel_recvmsg(srv, &m, &v, 1, v.iov_len, MSG_DONTWAIT);
			if (r > 0)
				got += r;
			else if (r == 0)
				break;
			else
				msleep(1);
		}
		KTEST_CASE_EQ(t, c.name, got, 3);
		KTEST_CASE_EQ(t, c.name, r, 0);
		KTEST_CASE_EQ(t, c.name, memcmp(in, "abc", 3), 0);
		sock_release(srv);
	}
}

/*
 * A small in-order segment to an interactive receiver (no quick ACKs due)
 * is acknowledged later, by the delayed-ACK timer; over a route that asks
 * for quick ACKs ("ip route ... quickack 1") it is acknowledged at once.
 * A timer's late ACK counts in "DelayedACKs", so it is told apart from one
 * sent on arrival however slow the run.
 */
void route_quickack_acknowledges_at_once(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 quickack;
		u32 at_once;
	} cases[] = {
		{ "no quickack metric", 0, 0 },
		{ "quickack 1", 1, 1 },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		const __be32 addr = A(10, 9, 9, 6);
		RouteMetric mx[1];
		unsigned int n = 0;

		if (c.quickack)
			mx[n++] = { RTAX_QUICKACK, c.quickack };
		KTEST_ASSERT(t, route_request(tn.net(), RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST,
					      tn.net()->loopback_dev->ifindex, addr, 32, mx, n) == 0);
		LoopConn lc(tn.net(), addr);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.server();
		struct tcp_sock *tp = tcp_sk(sk);
		struct inet_connection_sock *icsk = inet_csk(sk);

		lock_sock(sk);
		icsk->icsk_ack.pingpong = 1;
		icsk->icsk_ack.quick = 0;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		const u32 segs = tp->segs_out;
		const u32 rcv_nxt = tp->rcv_nxt;
		const long delayed = NET_READ_STATS(tn.net(), VARNO_MIB_DELAYEDACKS);
		release_sock(sk);
		KTEST_ASSERT(t, send_text(lc.client_sock(), "ping", 4) == 4);
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(tp->rcv_nxt) == rcv_nxt + 4; }));
		lock_sock(sk);
		const u32 sent = tp->segs_out - segs;
		const u32 late = (u32)(NET_READ_STATS(tn.net(), VARNO_MIB_DELAYEDACKS) - delayed);
		const bool timer = icsk->icsk_ack.pending & ICSK_ACK_TIMER;
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, sent - late, c.at_once);
		/* Without the metric the ACK waits: on the timer, or sent by it already. */
		KTEST_CASE_EQ(t, c.name, timer || late, !c.at_once);
	}
}

/*
 * Data read as it comes takes the predicted path on both ends
 * ("TCPHPHits", "TCPHPAcks"); then a receiver that stops reading: its
 * offer shrinks to nothing ("TCPToZeroWindowAdv") and opens
 * again once it reads ("TCPFromZeroWindowAdv"); the window updates of a
 * receiver without data of its own are pure acknowledgements on the
 * sender's slow path ("TCPPureAcks").
 */
void fast_path_and_zero_window_counted(struct ktest *t)
{
	TcpSettings set(1, 1, 1);
	WirePair wp;

	KTEST_ASSERT(t, wp.ok());
	struct net *ns = wp.net(0), *nr = wp.net(1);
	KSock l(nr), cl(ns);
	struct socket *srv = nullptr;
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, buf);
	memset(buf, 'w', 16384);
	if (!wp.connect(l, cl, &srv)) {
		kfree(buf);
		KTEST_ASSERT(t, false);
	}
	const long hits0 = NET_READ_STATS(nr, VARNO_MIB_TCPHPHITS), hpacks0 = NET_READ_STATS(ns, VARNO_MIB_TCPHPACKS);
	const long tozero0 = NET_READ_STATS(nr, VARNO_MIB_TCPTOZEROWINDOWADV);
	const long fromzero0 = NET_READ_STATS(nr, VARNO_MIB_TCPFROMZEROWINDOWADV);
	const long pure0 = NET_READ_STATS(ns, VARNO_MIB_TCPPUREACKS);
	struct sock *sk = cl.get()->sk;
	const struct tcp_sock *tp = tcp_sk(sk);
	bool shut = false;

	/* Read as it comes: the offered window stays as predicted, so the acknowledgements of it do too. */
	for (int round = 0; round < 256; round++) {
		struct kvec v = { .iov_base = buf, .iov_len = 1000 };
		struct msghdr m = {};
		int got = 0;

		KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, 1000) == 1000);
		for (int i = 0; i < 5000 && got < 1000; i++) {
			struct kvec r = { .iov_base = buf, .iov_len = (size_t)(1000 - got) };
			struct msghdr rm = {};
			int n = kernel_recvmsg(srv, &rm, &r, 1, r.iov_len, MSG_DONTWAIT);

			if (n > 0)
				got += n;
			else
				msleep(1);
		}
		KTEST_ASSERT(t, got == 1000);
	}
	KTEST_EXPECT(t, wait_for([&] { return READ_ONCE(tp->packets_out) == 0; }));
	KTEST_EXPECT(t, NET_READ_STATS(nr, VARNO_MIB_TCPHPHITS) > hits0);
	KTEST_EXPECT(t, NET_READ_STATS(ns, VARNO_MIB_TCPHPACKS) > hpacks0);

	/* Now the receiver stops reading and the sender fills the window. */
	for (int i = 0; i < 20000 && !shut; i++) {
		struct kvec v = { .iov_base = buf, .iov_len = 16384 };
		struct msghdr m = {};

		m.msg_flags = MSG_DONTWAIT;
		if (kernel_sendmsg(cl.get(), &m, &v, 1, 16384) > 0)
			continue;
		lock_sock(sk);
		shut = !tp->snd_wnd && !tp->packets_out;
		release_sock(sk);
		if (!shut)
			msleep(1);
	}
	KTEST_ASSERT(t, shut);
	KTEST_EXPECT(t, NET_READ_STATS(nr, VARNO_MIB_TCPTOZEROWINDOWADV) > tozero0);

	/* The receiver reads: its next offer is not zero. */
	for (int i = 0; i < 20000 && NET_READ_STATS(nr, VARNO_MIB_TCPFROMZEROWINDOWADV) == fromzero0; i++) {
		struct kvec v = { .iov_base = buf, .iov_len = 16384 };
		struct msghdr m = {};

		if (kernel_recvmsg(srv, &m, &v, 1, 16384, MSG_DONTWAIT) <= 0)
			msleep(1);
	}
	KTEST_EXPECT(t, NET_READ_STATS(nr, VARNO_MIB_TCPFROMZEROWINDOWADV) > fromzero0);
	KTEST_EXPECT(t, wait_for([&] { return NET_READ_STATS(ns, VARNO_MIB_TCPPUREACKS) > pure0; }));
	sock_release(srv);
	kfree(buf);
}

/* The transmit hash of every TCP frame sent over a loopback device, by source port. */
struct HashSeen {
	spinlock_t lock;
	int n;
	struct {
		u16 sport;
		bool syn, ack, l4;
		u32 hash;
	} f[48];
};
HashSeen hash_seen;

int hash_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	u8 hdr[ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr)];

	if (skb->pkt_type == PACKET_OUTGOING && !skb_copy_bits(skb, 0, hdr, (int)sizeof(hdr)) && hdr[12] == 0x08 &&
	    hdr[13] == 0x00 && hdr[ETH_HLEN + 9] == IPPROTO_TCP) {
		const auto *iph = reinterpret_cast<const struct iphdr *>(hdr + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(hdr + ETH_HLEN + iph->ihl * 4);
		unsigned long flags;

		spin_lock_irqsave(&hash_seen.lock, flags);
		if (hash_seen.n < (int)ARRAY_SIZE(hash_seen.f)) {
			auto &e = hash_seen.f[hash_seen.n++];

			e.sport = __builtin_bswap16(th->source);
			e.syn = th->syn;
			e.ack = th->ack;
			e.l4 = skb->l4_hash;
			e.hash = skb->hash;
		}
		spin_unlock_irqrestore(&hash_seen.lock, flags);
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/*
 * Each end of a connection stamps its own random transmit hash on what it
 * sends, the SYN-ACK already the one the accepted socket keeps; negative
 * advice draws a new hash and keeps a route that is still good; binding to
 * a device lets the cached route go, and the next send finds one again.
 */
void transmit_hashes_and_route_advice(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct packet_type tap = {};

	memset(&hash_seen, 0, sizeof(hash_seen));
	spin_lock_init(&hash_seen.lock);
	tap.type = __builtin_bswap16(0x0003); /* every protocol */
	tap.dev = tn.net()->loopback_dev;
	tap.func = hash_tap;
	dev_add_pack(&tap);
	struct TapGuard {
		struct packet_type *pt;
		~TapGuard() { dev_remove_pack(pt); }
	} guard{ &tap };
	LoopConn conn(tn.net());
	KTEST_ASSERT(t, conn.ok());
	char b = 'x';
	struct kvec v = { &b, 1 };
	struct msghdr m = {};
	KTEST_EXPECT_EQ(t, kernel_sendmsg(conn.client_sock(), &m, &v, 1, 1), 1);
	KTEST_EXPECT_EQ(t, kernel_recvmsg(conn.server_sock(), &m, &v, 1, 1, 0), 1);
	KTEST_EXPECT_EQ(t, kernel_sendmsg(conn.server_sock(), &m, &v, 1, 1), 1);
	KTEST_EXPECT_EQ(t, kernel_recvmsg(conn.client_sock(), &m, &v, 1, 1, 0), 1);
	synchronize_net();

	const u32 ch = conn.client()->sk_txhash, sh = conn.server()->sk_txhash;
	KTEST_EXPECT(t, ch != 0);
	KTEST_EXPECT(t, sh != 0);
	int from_client = 0, from_server = 0, synacks = 0;
	for (int i = 0; i < hash_seen.n; i++) {
		const auto &e = hash_seen.f[i];
		const bool client = e.sport == conn.cport();

		if (!client && e.sport != conn.port())
			continue;
		(client ? from_client : from_server)++;
		if (!client && e.syn && e.ack)
			synacks++;
		KTEST_EXPECT(t, e.l4);
		KTEST_EXPECT_EQ(t, e.hash, client ? ch : sh);
	}
	/* SYN, ACK of the handshake, the byte and the ACK of the other's byte; SYN-ACK, byte, ACK. */
	KTEST_EXPECT(t, from_client >= 3);
	KTEST_EXPECT(t, from_server >= 3);
	KTEST_EXPECT_EQ(t, synacks, 1);

	/* Negative advice: another hash; the route to 127.0.0.1 is still good and stays. */
	struct dst_entry *dst = conn.client()->sk_dst_cache;
	KTEST_EXPECT(t, dst != nullptr);
	int one = 1;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(conn.client_sock(), SOL_SOCKET, SO_CNX_ADVICE,
					     reinterpret_cast<char *>(&one), sizeof(one)), 0);
	KTEST_EXPECT(t, conn.client()->sk_txhash != ch);
	KTEST_EXPECT(t, conn.client()->sk_txhash != 0);
	KTEST_EXPECT(t, conn.client()->sk_dst_cache == dst);

	/* Bound to a device: the route found before may not leave through it, so it goes. */
	char lo[] = "lo";
	KTEST_EXPECT_EQ(t, kernel_setsockopt(conn.client_sock(), SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof(lo)), 0);
	KTEST_EXPECT(t, conn.client()->sk_dst_cache == nullptr);
	KTEST_EXPECT_EQ(t, kernel_sendmsg(conn.client_sock(), &m, &v, 1, 1), 1);
	KTEST_EXPECT_EQ(t, kernel_recvmsg(conn.server_sock(), &m, &v, 1, 1, 0), 1);
	KTEST_EXPECT(t, conn.client()->sk_dst_cache != nullptr);
}

/* The first SYN-ACK sent from a port, held back where it leaves; any later one from there is dropped. */
struct SynackHold {
	u16 port;
	struct sk_buff *skb;
};
SynackHold synack_hold;

unsigned int hold_synack(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const u8 *nh = skb_network_header(skb);
	const struct tcphdr *th;

	if (state->pf == NFPROTO_IPV4) {
		const auto *iph = reinterpret_cast<const struct iphdr *>(nh);

		if (iph->protocol != IPPROTO_TCP)
			return NF_ACCEPT;
		th = reinterpret_cast<const struct tcphdr *>(nh + iph->ihl * 4);
	} else {
		if (reinterpret_cast<const struct ipv6hdr *>(nh)->nexthdr != IPPROTO_TCP)
			return NF_ACCEPT;
		th = reinterpret_cast<const struct tcphdr *>(nh + sizeof(struct ipv6hdr));
	}
	if (!th->syn || !th->ack || __builtin_bswap16(th->source) != READ_ONCE(synack_hold.port))
		return NF_ACCEPT;
	struct sk_buff *none = nullptr;

	return __atomic_compare_exchange_n(&synack_hold.skb, &none, skb, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
		       ? NF_STOLEN
		       : NF_DROP;
}

/* The loopback address of a family with a port. */
int loopback_addr(int family, u16 port, struct sockaddr_storage *ss)
{
	memset(ss, 0, sizeof(*ss));
	if (family == AF_INET) {
		auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);

		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = A(127, 0, 0, 1);
		sin->sin_port = __builtin_bswap16(port);
		return sizeof(*sin);
	}
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);

	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr.s6_addr[15] = 1;
	sin6->sin6_port = __builtin_bswap16(port);
	return sizeof(*sin6);
}

/* A listener on a family's loopback address, a client connected to it and the accepted end, released together. */
struct LoopbackPair {
	struct socket *l = nullptr, *cl = nullptr, *a = nullptr;
	bool ok = false;

	LoopbackPair(struct net *net, int family)
	{
		struct sockaddr_storage ss;

		if (sock_create_kern(net, family, SOCK_STREAM, IPPROTO_TCP, &l) ||
		    sock_create_kern(net, family, SOCK_STREAM, IPPROTO_TCP, &cl))
			return;
		int len = loopback_addr(family, 0, &ss);
		if (kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len) || kernel_listen(l, 8))
			return;
		len = loopback_addr(family, inet_sk(l->sk)->inet_num, &ss);
		ok = !kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&ss), len, 0) && !kernel_accept(l, &a, 0);
	}
	~LoopbackPair()
	{
		struct socket *const socks[] = { a, cl, l };

		for (struct socket *sock : socks)
			if (sock)
				sock_release(sock);
	}
	LoopbackPair(const LoopbackPair &) = delete;
	LoopbackPair &operator=(const LoopbackPair &) = delete;
};

/*
 * An ICMPv6 error is looked up on the interface IPv6 input recorded for it
 * (the device of the address a looped-back packet was sent to), not on the
 * device it came through: a Packet Too Big that came in through lo reaches
 * a connection bound to the device the input recorded.
 */
void ipv6_icmp_error_looked_up_on_the_recorded_interface(struct ktest *t)
{
	LinkPair<PassWatch> lp("b6dev0", "b6dev1", 0x87, A(10, 21, 0, 1), A(10, 21, 0, 2));

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	const int ifindex = lp.dev[0]->ifindex;
	LoopbackPair pair(net, AF_INET6);

	KTEST_ASSERT(t, pair.ok);
	struct sock *csk = pair.cl->sk;

	lock_sock(csk);
	csk->sk_bound_dev_if = ifindex;
	tcp_sk(csk)->mtu_info = 0;
	const u32 seq = tcp_sk(csk)->snd_una;
	release_sock(csk);
	struct sk_buff *e = icmp6_about_segment(net, inet_sk(csk)->inet_sport, inet_sk(csk)->inet_dport, seq);

	KTEST_ASSERT(t, e);
	IP6CB(e)->iif = ifindex;
	const long inerrors0 = ICMP6_READ_STATS(net, ICMP6_MIB_INERRORS);

	deliver_tcp6_too_big(e, IP6CB(e), 1280);
	KTEST_EXPECT_EQ(t, ICMP6_READ_STATS(net, ICMP6_MIB_INERRORS) - inerrors0, 0L);
	KTEST_EXPECT_EQ(t, READ_ONCE(tcp_sk(csk)->mtu_info), 1280U);
}

/*
 * An ICMPv6 error about a connection that does not exist is an input
 * error of the namespace and of the device it came in through (its file
 * in /proc/net/dev_snmp6).
 */
void ipv6_icmp_error_for_no_connection_counted_on_its_device(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct inet6_dev *idev = __in6_dev_get(net->loopback_dev);

	KTEST_ASSERT(t, idev);
	struct sk_buff *e = icmp6_about_segment(net, __builtin_bswap16(41060), __builtin_bswap16(41061), 1000);

	KTEST_ASSERT(t, e);
	memset(IP6CB(e), 0, sizeof(*IP6CB(e)));
	IP6CB(e)->iif = net->loopback_dev->ifindex;
	const long net0 = ICMP6_READ_STATS(net, ICMP6_MIB_INERRORS);
	const long dev0 = SNMP_READ_STATS(idev->stats.icmpv6dev, ICMP6_MIB_INERRORS);

	deliver_tcp6_too_big(e, IP6CB(e), 1280);
	KTEST_EXPECT_EQ(t, ICMP6_READ_STATS(net, ICMP6_MIB_INERRORS) - net0, 1L);
	KTEST_EXPECT_EQ(t, SNMP_READ_STATS(idev->stats.icmpv6dev, ICMP6_MIB_INERRORS) - dev0, 1L);
}

/*
 * A record of a signed connection that answers a segment with a reset signs
 * the reset only as a socket-less reply may: an unsigned segment gets an
 * unsigned reset, and a signed one is answered only when a listener's key
 * verifies it; a forged signature (here no listener holds a key) draws no
 * reset at all. Data after our close, in FIN-WAIT-2, draws the reset.
 */
void time_wait_resets_signed_as_without_a_socket(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *sign_with; /* the crafted segment's key, or none */
		int resets;
		u8 doff; /* of the reset */
	} cases[] = {
		{ "an unsigned segment: an unsigned reset", nullptr, 1, 5 },
		{ "a segment signed with another key: no reset", "not-the-key", 0, 0 },
	};
	static constexpr int families[] = { AF_INET, AF_INET6 };

	for (int family : families) {
		for (const auto &c : cases) {
			char name[80];

			snprintf(name, sizeof(name), "%s: %s", family == AF_INET ? "IPv4" : "IPv6", c.name);
			TestNet tn;

			KTEST_ASSERT(t, tn.net());
			struct net *net = tn.net();
			LoopbackPair pair(net, family);

			KTEST_ASSERT(t, pair.ok);
			const u16 port = inet_sk(pair.l->sk)->inet_num, cport = inet_sk(pair.cl->sk)->inet_num;

			KTEST_ASSERT(t, set_loopback_md5_key(pair.cl, "ktest-md5-key", family) == 0);
			KTEST_ASSERT(t, set_loopback_md5_key(pair.a, "ktest-md5-key", family) == 0);
			sock_release(pair.a);
			pair.a = nullptr;
			struct sock *found = awaited_time_wait(net, port, cport, false, family);

			KTEST_ASSERT(t, found);
			struct inet_timewait_sock *tw = inet_twsk(found);

			KTEST_CASE_EQ(t, name, tw->tw_substate, TCP_FIN_WAIT2);
			KTEST_CASE_EQ(t, name, tcp_twsk(found)->tw_md5_key != nullptr, true);
			const u8 flags = TCPHDR_ACK | TCPHDR_PSH;
			struct sk_buff *skb =
				family == AF_INET
					? crafted_segment(net, cport, port, tw->tw_rcv_nxt, tw->tw_snd_nxt, flags, 1000, false,
							  0, 0, 10, A(127, 0, 0, 1), A(127, 0, 0, 1), 0, nullptr, 0,
							  c.sign_with)
					: crafted_segment6(net, cport, port, tw->tw_rcv_nxt, tw->tw_snd_nxt, flags, 10,
							   c.sign_with);

			sock_gen_put(found);
			KTEST_ASSERT(t, skb);
			const long rsts0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);

			memset(&tcpopt_tap, 0, sizeof(tcpopt_tap));
			tcpopt_tap.sport = port;
			tcpopt_tap.resets = true;
			tcpopt_tap.pt.type = __builtin_bswap16(ETH_P_ALL);
			tcpopt_tap.pt.dev = net->loopback_dev;
			tcpopt_tap.pt.func = tap_tcpopt;
			dev_add_pack(&tcpopt_tap.pt);
			if (family == AF_INET)
				deliver(skb);
			else
				tcp_v6_rcv_delivered(skb);
			dev_remove_pack(&tcpopt_tap.pt);
			KTEST_CASE_EQ(t, name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rsts0, (long)c.resets);
			KTEST_CASE_EQ(t, name, atomic_read(&tcpopt_tap.n), c.resets);
			if (c.resets && atomic_read(&tcpopt_tap.n))
				KTEST_CASE_EQ(t, name, tcpopt_tap.seen[0].doff, c.doff);
		}
	}
}

/*
 * A signed segment that reaches no socket is answered only through the key
 * of a listener on its source port number (our end of a connection that
 * is gone) for the sender: the reset is signed with that key, and nothing
 * is sent when no such listener or key exists or the signature does not
 * verify. The listener is looked up on the interface the segment's route
 * was chosen for: a listener bound to a device meets what was sent to it
 * over its local address.
 */
void signed_segments_to_no_socket_answered_through_a_listeners_key(struct ktest *t)
{
	constexpr __be32 HERE = A(10, 21, 0, 1);
	constexpr u16 CLOSED = 9;
	static const char key[] = "ktest-listener-key";
	static const struct {
		const char *name;
		bool bound, other_port;
		const char *sign_with;
		int resets;
	} cases[] = {
		{ "the listener's key", false, false, key, 1 },
		{ "signed with another key", false, false, "not-the-key", 0 },
		{ "no listener on the source port", false, true, key, 0 },
		{ "a listener bound to the segment's device", true, false, key, 1 },
	};
	for (const auto &c : cases) {
		LinkPair<PassWatch> lp("mdk0", "mdk1", 0x8c, HERE, A(10, 21, 0, 2));

		KTEST_ASSERT(t, lp.ok());
		struct net *net = lp.net(0);
		KSock l(net);
		char dev[] = "mdk0";

		KTEST_ASSERT(t, l.get());
		if (c.bound)
			KTEST_ASSERT(t, kernel_setsockopt(l.get(), SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof(dev)) == 0);
		KTEST_ASSERT(t, l.bind(HERE, 0) == 0 && kernel_listen(l.get(), 4) == 0);
		struct tcp_md5sig m = {};
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = HERE;
		memcpy(m.tcpm_addr, &sin, sizeof(sin));
		m.tcpm_keylen = sizeof(key) - 1;
		memcpy(m.tcpm_key, key, m.tcpm_keylen);
		KTEST_ASSERT(t, kernel_setsockopt(l.get(), SOL_TCP, TCP_MD5SIG, reinterpret_cast<char *>(&m), sizeof(m)) == 0);
		const u16 sport = (u16)(l.port() + (c.other_port ? 1 : 0));
		struct sk_buff *skb = crafted_segment(net, sport, CLOSED, 1000, 0, TCPHDR_SYN, 1000, false, 0, 0, 0, HERE,
						      HERE, 0, nullptr, 0, c.sign_with);

		KTEST_ASSERT(t, skb);
		/* Routed as a looped-back segment is: for the device the sender chose, in through loopback. */
		struct flowi4 fl4 = {};

		fl4.daddr = HERE;
		fl4.saddr = HERE;
		fl4.flowi4_oif = c.bound ? lp.dev[0]->ifindex : 0;
		struct rtable *rt = ip_route_output_key(net, &fl4);

		if (IS_ERR(rt))
			kfree_skb(skb);
		KTEST_ASSERT(t, !IS_ERR(rt));
		skb_dst_set(skb, &rt->dst);
		skb->skb_iif = net->loopback_dev->ifindex;
		const long rsts0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);

		memset(&tcpopt_tap, 0, sizeof(tcpopt_tap));
		tcpopt_tap.sport = CLOSED;
		tcpopt_tap.resets = true;
		tcpopt_tap.pt.type = __builtin_bswap16(ETH_P_ALL);
		tcpopt_tap.pt.dev = net->loopback_dev;
		tcpopt_tap.pt.func = tap_tcpopt;
		dev_add_pack(&tcpopt_tap.pt);
		deliver(skb);
		dev_remove_pack(&tcpopt_tap.pt);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rsts0, (long)c.resets);
		KTEST_CASE_EQ(t, c.name, atomic_read(&tcpopt_tap.n), c.resets);
		/* Signed: the header and the signature option's 20 bytes. */
		if (c.resets && atomic_read(&tcpopt_tap.n))
			KTEST_CASE_EQ(t, c.name, tcpopt_tap.seen[0].doff, 10);
	}
}

/*
 * A listener not bound to a device takes segments from any interface, but
 * one from a device enslaved to a layer-3 master only when the namespace's
 * tcp_l3mdev_accept says so; a bound listener, only its own device's. The
 * segment's control block is as the receive path leaves it for the lookup,
 * the network layer's part moved behind TCP's fields.
 */
void listener_lookup_of_layer3_slave_segments(struct ktest *t)
{
	constexpr int IIF = 128;
	static const struct {
		const char *name;
		bool slave;
		int accept, bound_dev;
		bool found;
	} cases[] = {
		{ "unbound listener, input interface 128", false, 0, 0, true },
		{ "unbound listener, from a layer-3 slave", true, 0, 0, false },
		{ "unbound listener, from a layer-3 slave, accepted", true, 1, 0, true },
		{ "listener bound to the slave", true, 0, IIF, true },
		{ "listener bound to another device", false, 0, IIF + 1, false },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const int saved_accept = net->ipv4.sysctl_tcp_l3mdev_accept;
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	static const int families[] = { AF_INET, AF_INET6 };

	for (const int family : families) {
		for (const auto &c : cases) {
			struct socket *l = nullptr;
			struct sockaddr_storage ss;

			KTEST_ASSERT(t, sock_create_kern(net, family, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
			l->sk->sk_bound_dev_if = c.bound_dev;
			int len = loopback_addr(family, 0, &ss);
			KTEST_CASE_EQ(t, c.name, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len), 0);
			KTEST_CASE_EQ(t, c.name, kernel_listen(l, 4), 0);
			const u16 port = inet_sk(l->sk)->inet_num;
			struct sock *found;

			net->ipv4.sysctl_tcp_l3mdev_accept = c.accept;
			memset(skb->cb, 0, sizeof(skb->cb));
			if (family == AF_INET) {
				TCP_SKB_CB(skb)->header.h4.iif = IIF;
				TCP_SKB_CB(skb)->header.h4.flags = c.slave ? IPSKB_L3SLAVE : 0;
				found = __inet_lookup_listener(net, &tcp_hashinfo, skb, sizeof(struct tcphdr),
							       A(10, 0, 0, 9), __builtin_bswap16(1000), A(127, 0, 0, 1),
							       port, IIF);
			} else {
				struct in6_addr peer = {}, lo = {};

				peer.s6_addr[0] = 0x20;
				peer.s6_addr[15] = 9;
				lo.s6_addr[15] = 1;
				TCP_SKB_CB(skb)->header.h6.iif = IIF;
				TCP_SKB_CB(skb)->header.h6.flags = c.slave ? IP6SKB_L3SLAVE : 0;
				found = inet6_lookup_listener(net, &tcp_hashinfo, skb, sizeof(struct tcphdr), &peer,
							      __builtin_bswap16(1000), &lo, port, IIF);
			}
			KTEST_CASE_EQ(t, c.name, found == l->sk, c.found);
			KTEST_CASE_EQ(t, c.name, !found || found == l->sk, true);
			sock_release(l);
		}
	}
	net->ipv4.sysctl_tcp_l3mdev_accept = saved_accept;
	kfree_skb(skb);
}

/*
 * An IPv6 connection's TIME-WAIT record keeps the connection's traffic
 * class (here set with IPV6_TCLASS) and flow label, which its ACKs carry.
 */
void ipv6_time_wait_keeps_class_and_label(struct ktest *t)
{
	constexpr u8 TCLASS = 0x28;
	constexpr u32 LABEL = 0x12345;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *l = nullptr, *cl = nullptr, *a = nullptr;
	struct sockaddr_storage ss;

	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
	if (sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &cl)) {
		sock_release(l);
		KTEST_ASSERT(t, false);
	}
	int len = loopback_addr(AF_INET6, 0, &ss);
	bool ok = !kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len) && !kernel_listen(l, 8);
	const u16 port = inet_sk(l->sk)->inet_num;

	len = loopback_addr(AF_INET6, port, &ss);
	ok = ok && !kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&ss), len, 0) && !kernel_accept(l, &a, 0);
	KTEST_EXPECT(t, ok);
	if (ok) {
		int tclass = TCLASS;
		struct sock *srv = a->sk;
		const u16 cport = inet_sk(cl->sk)->inet_num;
		char buf[4];

		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IPV6, IP6_OPT_TCLASS, reinterpret_cast<char *>(&tclass),
						     sizeof(tclass)),
				0);
		/* As a connection made with a flow label holds it. */
		lock_sock(srv);
		inet6_sk(srv)->flow_label = __builtin_bswap32(LABEL);
		release_sock(srv);
		/* The server closes first and waits in TIME-WAIT. */
		sock_release(a);
		a = nullptr;
		KTEST_EXPECT_EQ(t, recv_some(cl, buf, sizeof(buf)), 0);
		kernel_sock_shutdown(cl, SHUT_RDWR);
		struct in6_addr lo = {};
		struct sock *found = nullptr;

		lo.s6_addr[15] = 1;
		for (int i = 0; i < 2000; i++) {
			found = __inet6_lookup_established(net, &tcp_hashinfo, &lo, __builtin_bswap16(cport), &lo, port, 1);
			if (found && found->sk_state == TCP_TIME_WAIT && inet_twsk(found)->tw_substate == TCP_TIME_WAIT)
				break;
			if (found)
				sock_gen_put(found);
			found = nullptr;
			msleep(1);
		}
		KTEST_EXPECT(t, found);
		if (found) {
			KTEST_EXPECT_EQ(t, (u8)inet_twsk(found)->tw_tos, TCLASS);
			KTEST_EXPECT_EQ(t, (u32)inet_twsk(found)->tw_flowlabel, LABEL);
			sock_gen_put(found);
		}
	}
	if (a)
		sock_release(a);
	sock_release(cl);
	sock_release(l);
}

u32 reply_table_200(const struct net_device *)
{
	return 200;
}

constinit const struct l3mdev_ops reply_table_200_ops = { .l3mdev_fib_table = reply_table_200 };

/*
 * A reset to an IPv6 segment that came in through a layer-3 master (its
 * input interface is the master) is routed in the master's domain, by the
 * master's table, as an IPv4 one is: the peer is known there only (table
 * 200, which an l3mdev rule chooses for flows of the master; the route
 * loops back), and the main table has no route to it. Through no master
 * the reset has no route and is not sent.
 */
void ipv6_reset_routed_in_the_masters_domain(struct ktest *t)
{
	static const struct {
		const char *name;
		bool master;
		long resets;
	} cases[] = {
		{ "a segment through no master", false, 0 },
		{ "a segment through a layer-3 master", true, 1 },
	};
	const struct in6_addr peer = A6(0x2001, 0xdb8, 0x42, 0, 0, 0, 0, 9), peer_net = A6(0x2001, 0xdb8, 0x42);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *master = alloc_netdev(0, "ktl3m%d", NET_NAME_USER, ether_setup);

	KTEST_ASSERT(t, master);
	dev_net_set(master, net);
	if (register_netdev(master)) {
		free_netdev(master);
		KTEST_ASSERT(t, false);
	}
	/* "ip -6 rule add l3mdev pref 900" */
	alignas(8) char buf[128] = {};
	auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
	auto *frh = static_cast<struct fib_rule_hdr *>(NLMSG_DATA(h));
	size_t len = NLMSG_LENGTH(sizeof(*frh));
	auto put = [&](u16 type, u32 v, size_t vlen) {
		auto *a = reinterpret_cast<struct nlattr *>(buf + len);

		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + vlen);
		memcpy(buf + len + NLA_HDRLEN, &v, vlen);
		len += NLA_ALIGN(NLA_HDRLEN + vlen);
	};

	h->nlmsg_type = RTM_NEWRULE;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
	frh->family = AF_INET6;
	frh->action = FR_ACT_TO_TBL;
	put(FRA_L3MDEV, 1, 1);
	put(FRA_PRIORITY, 900, 4);
	h->nlmsg_len = (u32)len;
	KTEST_EXPECT_EQ(t, rtnl_request(net, buf, len), 0);
	/* "ip -6 route add local 2001:db8:42::/64 dev lo table 200" */
	KTEST_EXPECT_EQ(t, route_request_family(net, AF_INET6, 200, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex,
						&peer_net, sizeof(peer_net), 64, nullptr, 0),
			0);
	master->l3mdev_ops = &reply_table_200_ops;
	for (const auto &c : cases) {
		struct sk_buff *skb = crafted_segment6(net, 40100, 9, 1000, 0, TCPHDR_SYN, 0);

		KTEST_ASSERT(t, skb);
		ipv6_hdr(skb)->saddr = peer;
		__tcp_v6_send_check(skb, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr);
		skb->ip_summed = CHECKSUM_NONE;
		skb->skb_iif = master->ifindex;
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);

		if (c.master)
			master->priv_flags |= IFF_L3MDEV_MASTER;
		tcp_v6_rcv_delivered(skb);
		master->priv_flags &= ~IFF_L3MDEV_MASTER;
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, c.resets);
	}
	master->l3mdev_ops = nullptr;
	unregister_netdev(master);
	free_netdev(master);
}

/* The flow label of the SYN-ACKs a namespace's loopback sent from one port. */
struct SynackLabelTap {
	struct packet_type pt;
	u16 sport;
	atomic_t n;
	u32 label;
} synack_label_tap;

int tap_synack_label(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	SynackLabelTap *tap = container_of(pt, SynackLabelTap, pt);

	if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == __builtin_bswap16(ETH_P_IPV6) &&
	    ipv6_hdr(skb)->nexthdr == IPPROTO_TCP) {
		const struct ipv6hdr *ip6h = ipv6_hdr(skb);
		const auto *th = reinterpret_cast<const struct tcphdr *>(ip6h + 1);

		if (__builtin_bswap16(th->source) == tap->sport && th->syn && th->ack) {
			WRITE_ONCE(tap->label, __builtin_bswap32(ip6_flowinfo(ip6h)) & 0xFFFFF);
			atomic_inc(&tap->n);
		}
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/*
 * Clears the tap and, for a segment that was made, delivers it with the tap
 * watching the namespace's loopback for SYN-ACKs from sport.
 */
void deliver_watching_synacks(struct net *net, u16 sport, struct sk_buff *skb)
{
	memset(&synack_label_tap, 0, sizeof(synack_label_tap));
	if (!skb)
		return;
	synack_label_tap.sport = sport;
	synack_label_tap.pt.type = __builtin_bswap16(ETH_P_ALL);
	synack_label_tap.pt.dev = net->loopback_dev;
	synack_label_tap.pt.func = tap_synack_label;
	dev_add_pack(&synack_label_tap.pt);
	tcp_v6_rcv_delivered(skb);
	dev_remove_pack(&synack_label_tap.pt);
}

/*
 * A listener that reflects flow labels answers a SYN with the SYN's own
 * label; one that does not, with a label of its own choosing.
 */
void ipv6_synack_reflects_the_syns_label(struct ktest *t)
{
	constexpr u32 LABEL = 0x5a5a5;
	static const struct {
		const char *name;
		bool reflect;
	} cases[] = {
		{ "a listener reflecting labels", true },
		{ "a listener not reflecting them", false },
	};
	u16 cport = 41070;

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		struct socket *l = nullptr;
		struct sockaddr_storage ss;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
		int len = loopback_addr(AF_INET6, 0, &ss);

		KTEST_CASE_EQ(t, c.name, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len), 0);
		KTEST_CASE_EQ(t, c.name, kernel_listen(l, 8), 0);
		/* As IPV6_FLOWLABEL_MGR's reflect flag sets it. */
		inet6_sk(l->sk)->repflow = c.reflect;
		const u16 port = inet_sk(l->sk)->inet_num;
		struct sk_buff *skb = crafted_segment6(net, ++cport, port, 1000, 0, TCPHDR_SYN, 0);

		KTEST_ASSERT(t, skb);
		ip6_flow_hdr(ipv6_hdr(skb), 0, __builtin_bswap32(LABEL));
		deliver_watching_synacks(net, port, skb);
		KTEST_CASE_EQ(t, c.name, atomic_read(&synack_label_tap.n), 1);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(synack_label_tap.label) == LABEL, c.reflect);
		sock_release(l);
	}
}

/*
 * An IPv6 segment that came in through a slave of a layer-3 master is
 * looked up as the master's (the receive's interface), not as the slave's:
 * a listener bound to the master takes its SYN and answers it with a
 * SYN-ACK. The namespace's loopback stands for the master, interface 77
 * for the slave.
 */
void ipv6_segment_through_a_layer3_slave_found_as_the_masters(struct ktest *t)
{
	constexpr int SLAVE = 77;
	static const struct {
		const char *name;
		bool slave;
	} cases[] = {
		{ "from the master's own interface", false },
		{ "from a slave of the master", true },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	u16 cport = 40200;

	for (const auto &c : cases) {
		struct socket *l = nullptr;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
		l->sk->sk_bound_dev_if = net->loopback_dev->ifindex;
		struct sockaddr_storage ss;
		const int len = loopback_addr(AF_INET6, 0, &ss);

		KTEST_CASE_EQ(t, c.name, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len), 0);
		KTEST_CASE_EQ(t, c.name, kernel_listen(l, 8), 0);
		struct sk_buff *skb = crafted_segment6(net, ++cport, inet_sk(l->sk)->inet_num, 1000, 0, TCPHDR_SYN, 0);

		if (skb) {
			skb->skb_iif = net->loopback_dev->ifindex;
			IP6CB(skb)->iif = c.slave ? SLAVE : net->loopback_dev->ifindex;
			IP6CB(skb)->flags = c.slave ? IP6SKB_L3SLAVE : 0;
		}
		deliver_watching_synacks(net, inet_sk(l->sk)->inet_num, skb);
		KTEST_CASE_EQ(t, c.name, skb != nullptr, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&synack_label_tap.n), 1);
		sock_release(l);
	}
}

/*
 * An IPv6 socket connected to an IPv4-mapped peer sends IPv4 with its
 * IP_TOS; so do the ACKs of its TIME-WAIT record, not with the IPv6
 * traffic class, which its packets never carry.
 */
void mapped_time_wait_keeps_the_ipv4_tos(struct ktest *t)
{
	constexpr int TOS = 0x20, TCLASS = 0x48;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *l = nullptr, *cl = nullptr, *a = nullptr;
	struct sockaddr_in6 sin6 = {};

	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
	if (sock_create_kern(net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &cl)) {
		sock_release(l);
		KTEST_ASSERT(t, false);
	}
	sin6.sin6_family = AF_INET6;
	bool ok = !kernel_bind(l, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) && !kernel_listen(l, 8);
	const u16 port = inet_sk(l->sk)->inet_num;

	sin6.sin6_port = __builtin_bswap16(port);
	sin6.sin6_addr.s6_addr32[2] = __builtin_bswap32(0x0000ffff);
	sin6.sin6_addr.s6_addr32[3] = A(127, 0, 0, 1);
	ok = ok && !kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6), 0) &&
	     !kernel_accept(l, &a, 0);
	KTEST_EXPECT(t, ok);
	if (ok) {
		int tos = TOS, tclass = TCLASS;
		const u16 cport = inet_sk(cl->sk)->inet_num;
		char buf[4];

		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IP, IP_TOS, reinterpret_cast<char *>(&tos), sizeof(tos)), 0);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(a, SOL_IPV6, IP6_OPT_TCLASS, reinterpret_cast<char *>(&tclass),
						     sizeof(tclass)),
				0);
		KTEST_EXPECT_EQ(t, (int)inet_sk(a->sk)->tos, TOS);
		/* The server closes first and waits in TIME-WAIT. */
		sock_release(a);
		a = nullptr;
		KTEST_EXPECT_EQ(t, recv_some(cl, buf, sizeof(buf)), 0);
		kernel_sock_shutdown(cl, SHUT_RDWR);
		struct sock *found = awaited_time_wait(net, port, cport, true);

		KTEST_EXPECT(t, found);
		if (found) {
			KTEST_EXPECT_EQ(t, (int)found->sk_family, AF_INET6);
			KTEST_EXPECT_EQ(t, (int)(u8)inet_twsk(found)->tw_tos, TOS);
			sock_gen_put(found);
		}
	}
	if (a)
		sock_release(a);
	sock_release(cl);
	sock_release(l);
}

/*
 * A connect to an unspecified address ends the connection and leaves a
 * socket that can connect again: closed, its sequence space moved past
 * anything the old peer may still hold, its source addresses (IPv4 and
 * IPv6 ones alike) forgotten unless bound, and nothing kept of the old
 * path: cached input route, SACK renege mark, receive MSS estimate, page
 * fragment.
 */
void disconnect_leaves_a_fresh_socket(struct ktest *t)
{
	struct {
		const char *name;
		int family;
	} const cases[] = {
		{ "IPv4", AF_INET },
		{ "IPv6", AF_INET6 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		LoopbackPair pair(tn.net(), c.family);
		struct socket *l = pair.l, *cl = pair.cl, *a = pair.a;

		KTEST_ASSERT(t, l && cl);
		KTEST_EXPECT(t, pair.ok);
		if (pair.ok) {
			struct sock *sk = cl->sk;
			struct tcp_sock *tp = tcp_sk(sk);

			KTEST_EXPECT_EQ(t, send_text(a, "x", 1), 1);
			char buf[4];

			KTEST_EXPECT_EQ(t, recv_some(cl, buf, sizeof(buf)), 1);
			lock_sock(sk);
			/* The state an old path leaves behind. */
			tp->is_sack_reneg = 1;
			tp->reordering = 40;
			tp->do_early_retrans = 0;
			tp->rack.reord = 1;
			minmax_reset(&tp->rtt_min, tcp_time_stamp(), 5);
			/* A receiver's measure running until 2^31 bytes past the next peer's first byte, of one tick. */
			tp->rcv_rtt_est.rtt = 8;
			tp->rcv_rtt_est.seq = tp->rcv_nxt + 0x7fffffffU;
			tp->rcv_rtt_est.time = tcp_time_stamp();
			if (!sk->sk_frag.page)
				sk->sk_frag.page = alloc_page(GFP_KERNEL);
			const bool had_rx_dst = sk->sk_rx_dst != nullptr;
			const bool had_frag = sk->sk_frag.page != nullptr;
			const u32 seq0 = tp->write_seq, max_window = tp->max_window;
			release_sock(sk);
			struct sockaddr unspec = {};

			unspec.sa_family = AF_UNSPEC;
			KTEST_EXPECT_EQ(t, kernel_connect(cl, &unspec, sizeof(unspec), 0), 0);
			lock_sock(sk);
			KTEST_EXPECT(t, had_rx_dst && had_frag);
			KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
			KTEST_EXPECT_EQ(t, sk->sk_err, ECONNRESET);
			KTEST_EXPECT(t, tp->write_seq - seq0 >= max_window + 2);
			KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_saddr, 0U);
			KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_dport, 0);
			if (c.family == AF_INET6) {
				KTEST_EXPECT(t, ipv6_addr_any(&sk->sk_v6_rcv_saddr));
				KTEST_EXPECT(t, ipv6_addr_any(&inet6_sk(sk)->saddr));
			}
			KTEST_EXPECT(t, sk->sk_rx_dst == nullptr);
			KTEST_EXPECT(t, sk->sk_frag.page == nullptr);
			KTEST_EXPECT_EQ(t, tp->is_sack_reneg, 0);
			KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.rcv_mss, TCP_MIN_MSS);
			/* Reordering and the least round trip start as on a new socket. */
			KSock fresh(tn.net());

			KTEST_ASSERT(t, fresh.get());
			KTEST_EXPECT_EQ(t, tp->reordering, tcp_sk(fresh.get()->sk)->reordering);
			KTEST_EXPECT_EQ(t, tp->do_early_retrans, tcp_sk(fresh.get()->sk)->do_early_retrans);
			KTEST_EXPECT_EQ(t, tp->rack.reord, 0);
			KTEST_EXPECT_EQ(t, tcp_min_rtt(tp), ~0U);
			KTEST_EXPECT_EQ(t, tp->rcv_rtt_est.rtt, 0U);
			KTEST_EXPECT_EQ(t, tp->rcv_rtt_est.time, 0U);
			release_sock(sk);
			/* It connects again, from a source chosen anew. */
			struct sockaddr_storage ss;
			const int len = loopback_addr(c.family, inet_sk(l->sk)->inet_num, &ss);

			KTEST_EXPECT_EQ(t, kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&ss), len, 0), 0);
			KTEST_EXPECT_EQ(t, cl->sk->sk_state, TCP_ESTABLISHED);
		}
		if (!pair.ok)
			break;
	}
}

/*
 * A window the application left unused for a time-out's worth decays on
 * the next send: halfway toward what was used (at least the initial
 * window), the threshold kept at three quarters of the old window. A
 * window near 2^32 (a route's initial window) halves, it does not wrap.
 */
void unused_window_decays_toward_the_used_one(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 cwnd, used;
		bool idle;	/* unused for longer than the time-out */
		u32 want_cwnd, want_ssthresh;
	} cases[] = {
		{ "halfway toward the used window", 40, 20, true, 30, 30 },
		{ "at least the initial window counts as used", 40, 5, true, 25, 30 },
		{ "window within the initial one stays", 8, 0, true, 8, 2 },
		{ "used for less than the time-out", 40, 20, false, 40, 2 },
		{ "window of 2^32 - 1", ~0U, 100, true, 2147483697U, 3221225470U },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopbackPair pair(tn.net(), AF_INET);

	KTEST_ASSERT(t, pair.l && pair.cl);
	KTEST_ASSERT(t, pair.ok);
	struct sock *sk = pair.cl->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	/* Reno: no slow-start exit of HyStart's moves the threshold while the ACKs come. */
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, tcp_set_congestion_control(sk, "reno"), 0);
	release_sock(sk);
	for (const auto &c : cases) {
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(tp->packets_out) == 0; }));
		lock_sock(sk);
		tp->snd_cwnd = c.cwnd;
		tp->snd_cwnd_clamp = ~0U;
		tp->snd_ssthresh = 2;
		tp->snd_cwnd_used = c.used;
		tp->snd_cwnd_stamp = tcp_time_stamp() - (c.idle ? 2 * inet_csk(sk)->icsk_rto : 0);
		/* A send soon after the last one: no restart after idle first. */
		tp->lsndtime = tcp_time_stamp();
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, send_text(pair.cl, "x", 1), 1);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->snd_cwnd, c.want_cwnd);
		KTEST_CASE_EQ(t, c.name, tp->snd_ssthresh, c.want_ssthresh);
		release_sock(sk);
	}
}

/*
 * A connect starts from no send window at all. A socket that carried a
 * connection and connects again in repair mode (no handshake brings the
 * peer's window) reports neither the old window nor the sequence of its
 * last update.
 */
void repair_connect_starts_without_the_old_window(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopbackPair pair(tn.net(), AF_INET);

	KTEST_ASSERT(t, pair.l && pair.cl);
	KTEST_ASSERT(t, pair.ok);
	struct socket *cl = pair.cl;
	struct sock *sk = cl->sk;

	lock_sock(sk);
	const u32 old_wl1 = tcp_sk(sk)->snd_wl1, old_wnd = tcp_sk(sk)->snd_wnd;
	release_sock(sk);
	KTEST_EXPECT(t, old_wl1 != 0 && old_wnd != 0);
	struct sockaddr unspec = {};

	unspec.sa_family = AF_UNSPEC;
	KTEST_ASSERT(t, kernel_connect(cl, &unspec, sizeof(unspec), 0) == 0);
	KTEST_ASSERT(t, set_int(cl, TCP_REPAIR, 1) == 0);
	struct sockaddr_storage ss;
	const int len = loopback_addr(AF_INET, inet_sk(pair.l->sk)->inet_num, &ss);

	KTEST_ASSERT(t, kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&ss), len, 0) == 0);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
	struct tcp_repair_window win = {};
	int wlen = sizeof(win);

	KTEST_ASSERT(t, kernel_getsockopt(cl, SOL_TCP, TCP_REPAIR_WINDOW, reinterpret_cast<char *>(&win), &wlen) == 0);
	KTEST_EXPECT_EQ(t, win.snd_wnd, 0U);
	KTEST_EXPECT_EQ(t, win.snd_wl1, 0U);
}

/*
 * On a connection that negotiated ECN, new data leaves ECN-capable: the
 * receiver sees ECT on IPv4 and on IPv6 alike (the IPv6 socket's traffic
 * class carries it).
 */
void ecn_capable_data_on_both_families(struct ktest *t)
{
	struct {
		const char *name;
		int family;
	} const cases[] = {
		{ "IPv4", AF_INET },
		{ "IPv6", AF_INET6 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	tn.net()->ipv4.sysctl_tcp_ecn = 1;
	for (const auto &c : cases) {
		LoopbackPair pair(tn.net(), c.family);
		struct socket *cl = pair.cl, *a = pair.a;

		KTEST_ASSERT(t, pair.l && cl);
		KTEST_CASE_EQ(t, c.name, pair.ok, true);
		if (pair.ok) {
			char buf[8];

			KTEST_CASE_EQ(t, c.name, !!(tcp_sk(cl->sk)->ecn_flags & TCP_ECN_OK), true);
			KTEST_CASE_EQ(t, c.name, send_text(cl, "ecn", 3), 3);
			KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 3);
			lock_sock(a->sk);
			KTEST_CASE_EQ(t, c.name, !!(tcp_sk(a->sk)->ecn_flags & TCP_ECN_SEEN), true);
			release_sock(a->sk);
		}
	}
}

/*
 * With path-MTU probing always on a connection starts at tcp_base_mss on
 * both families, and the MSS of an MTU and the MTU of that MSS undo each
 * other: a fragment header is reserved only on a route that fragments
 * every packet, whatever MTU is asked about.
 */
void probing_starts_at_the_base_mss_on_both_families(struct ktest *t)
{
	struct {
		const char *name;
		int family;
	} const cases[] = {
		{ "IPv4", AF_INET },
		{ "IPv6", AF_INET6 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	IntSetting probing(&tn.net()->ipv4.sysctl_tcp_mtu_probing, 2);
	const int base = tn.net()->ipv4.sysctl_tcp_base_mss;

	for (const auto &c : cases) {
		LoopbackPair pair(tn.net(), c.family);
		struct socket *cl = pair.cl;

		KTEST_ASSERT(t, pair.l && cl);
		KTEST_CASE_EQ(t, c.name, pair.ok, true);
		if (pair.ok) {
			struct sock *sk = cl->sk;

			lock_sock(sk);
			KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_mtup.enabled, 1);
			KTEST_CASE_EQ(t, c.name, tcp_sk(sk)->mss_cache, (u32)base);
			static constexpr int mtus[] = { 1280, 1500, 9000 };

			for (int mtu : mtus)
				KTEST_CASE_EQ(t, c.name, tcp_mss_to_mtu(sk, tcp_mtu_to_mss(sk, mtu)), mtu);
			release_sock(sk);
		}
	}
}

/*
 * A peer whose MSS is larger than the route's MTU (its route says "advmss
 * 8960", ours a 1500-byte MTU): after the handshake both ends search for
 * the path MTU only up to what the route carries, on both families; the
 * peer's MSS alone would let probes of up to 9000 bytes leave.
 */
void mtu_search_bounded_by_the_route_after_the_handshake(struct ktest *t)
{
	static constexpr RouteMetric advmss[] = { { RTAX_ADVMSS, 8960 } };
	constexpr int MTU = 1500;
	auto check = [&](const char *name, struct sock *sk) {
		lock_sock(sk);
		const int high = inet_csk(sk)->icsk_mtup.search_high, low = inet_csk(sk)->icsk_mtup.search_low;
		const u16 clamp = tcp_sk(sk)->rx_opt.mss_clamp;
		const u32 mss = tcp_sk(sk)->mss_cache;
		release_sock(sk);
		/* The fixture: the peer offered more than the route carries. */
		KTEST_CASE_EQ(t, name, clamp, 8960);
		KTEST_CASE_EQ(t, name, high <= MTU, true);
		KTEST_CASE_EQ(t, name, low <= high, true);
		KTEST_CASE_EQ(t, name, mss <= (u32)MTU - 40, true);
	};
	{
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		IntSetting probing(&net->ipv4.sysctl_tcp_mtu_probing, 2);
		{
			RtnlGuard g;
			KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, MTU) == 0);
		}
		const __be32 addr = A(10, 9, 9, 5);

		KTEST_ASSERT(t, route_request(net, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST, net->loopback_dev->ifindex,
					      addr, 32, advmss, 1) == 0);
		LoopConn lc(net, addr);

		KTEST_ASSERT(t, lc.ok());
		check("IPv4 client", lc.client());
		check("IPv4 server", lc.server());
	}
	const struct in6_addr client = A6(0x2001, 0xdb8, 0x47, 0, 0, 0, 0, 1);
	const struct in6_addr server = A6(0x2001, 0xdb8, 0x47, 0, 0, 0, 0, 2);
	LinkPair<PassFrames> lp("ms6a", "ms6b", 0x48, 0, 0, 24, no_probes);

	KTEST_ASSERT(t, lp.ok());
	IntSetting probing0(&lp.net(0)->ipv4.sysctl_tcp_mtu_probing, 2);
	IntSetting probing1(&lp.net(1)->ipv4.sysctl_tcp_mtu_probing, 2);
	KTEST_ASSERT(t, lp.dev[0]->mtu == (unsigned int)MTU && lp.dev[1]->mtu == (unsigned int)MTU);
	KTEST_ASSERT(t, add_address6(lp.net(0), lp.dev[0]->ifindex, client) == 0);
	KTEST_ASSERT(t, add_address6(lp.net(1), lp.dev[1]->ifindex, server) == 0);
	KTEST_ASSERT(t, route6_request(lp.net(0), lp.dev[0]->ifindex, server, 128, advmss, 1) == 0);
	KTEST_ASSERT(t, route6_request(lp.net(1), lp.dev[1]->ifindex, client, 128, advmss, 1) == 0);
	Loop6Conn lc(lp.net(1), &server, lp.net(0));

	KTEST_ASSERT(t, lc.ok());
	check("IPv6 client", lc.client_sock()->sk);
	check("IPv6 server", lc.server_sock()->sk);
}

/* The transmit-queue mark of the client's data segments, as the output hook sees them. */
struct {
	u16 sport;
	int seen, ooo_okay;
} ooo_rec;

unsigned int note_ooo_okay(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	if (th->source == __builtin_bswap16(READ_ONCE(ooo_rec.sport)) &&
	    __builtin_bswap16(iph->tot_len) > iph->ihl * 4U + th->doff * 4U) {
		WRITE_ONCE(ooo_rec.seen, ooo_rec.seen + 1);
		WRITE_ONCE(ooo_rec.ooo_okay, skb->ooo_okay);
	}
	return NF_ACCEPT;
}

/*
 * A segment may move to another transmit queue only while nothing of its
 * socket sits in the device queues (less than one minimal buffer charged
 * beyond the socket's own reference); a delayed-ACK timeout inflated in
 * quick-ACK mode falls back to its minimum when the quick ACKs run out.
 */
void segment_marks_and_ack_accounting(struct ktest *t)
{
	struct {
		const char *name;
		int charged;
		int want;
	} const cases[] = {
		{ "nothing in the device queues", 0, 1 },
		{ "a buffer still in a device queue", (int)SKB_TRUESIZE(1), 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), cl(net);
	struct socket *a = nullptr;

	KTEST_ASSERT(t, l.get() && cl.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 4));
	KTEST_ASSERT(t, cl.connect(A(127, 0, 0, 1), l.port()) == 0);
	KTEST_ASSERT(t, kernel_accept(l.get(), &a, 0) == 0);
	struct sock *sk = cl.get()->sk;
	struct nf_hook_ops hook = {};
	int one = 1;

	/* Each write leaves at once, within the case that charges the queue. */
	kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof(one));

	memset(&ooo_rec, 0, sizeof(ooo_rec));
	ooo_rec.sport = inet_sk(sk)->inet_num;
	hook.hook = note_ooo_okay;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_LOCAL_OUT;
	if (nf_register_net_hook(net, &hook)) {
		sock_release(a);
		KTEST_ASSERT(t, false);
	}
	for (const auto &c : cases) {
		char buf[8];
		const int seen0 = READ_ONCE(ooo_rec.seen);

		atomic_add(c.charged, &sk->sk_wmem_alloc);
		KTEST_CASE_EQ(t, c.name, send_text(cl.get(), "q", 1), 1);
		atomic_sub(c.charged, &sk->sk_wmem_alloc);
		KTEST_CASE_EQ(t, c.name, recv_some(a, buf, sizeof(buf)), 1);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(ooo_rec.seen), seen0 + 1);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(ooo_rec.ooo_okay), c.want);
	}
	nf_unregister_net_hook(net, &hook);

	lock_sock(sk);
	inet_csk(sk)->icsk_ack.quick = 1;
	inet_csk(sk)->icsk_ack.ato = TCP_DELACK_MAX;
	tcp_send_ack(sk);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.quick, 0);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.ato, TCP_ATO_MIN);
	/* While credits remain, the timeout stays. */
	inet_csk(sk)->icsk_ack.quick = 3;
	inet_csk(sk)->icsk_ack.ato = TCP_DELACK_MAX;
	tcp_send_ack(sk);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.quick, 2);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.ato, TCP_DELACK_MAX);
	release_sock(sk);
	sock_release(a);
}

/* The client port whose incoming segments are dropped. */
u16 deaf_port;

unsigned int drop_to_deaf_port(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	return __builtin_bswap16(th->dest) == READ_ONCE(deaf_port) ? NF_DROP : NF_ACCEPT;
}

/*
 * A socket closed while its namespace is being dismantled does not stay
 * behind as an orphan waiting for its peer (here one that never answers):
 * it is closed and destroyed at once.
 */
void orphans_closed_with_their_namespace(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), cl(net);
	struct socket *a = nullptr;

	KTEST_ASSERT(t, l.get() && cl.get() && !l.bind(A(127, 0, 0, 1), 0) && !kernel_listen(l.get(), 4));
	KTEST_ASSERT(t, cl.connect(A(127, 0, 0, 1), l.port()) == 0);
	KTEST_ASSERT(t, kernel_accept(l.get(), &a, 0) == 0);
	struct sock *sk = cl.get()->sk;
	struct nf_hook_ops hook = {};

	deaf_port = inet_sk(sk)->inet_num;
	hook.hook = drop_to_deaf_port;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_LOCAL_IN;
	if (nf_register_net_hook(net, &hook)) {
		sock_release(a);
		KTEST_ASSERT(t, false);
	}
	sock_hold(sk);
	/* The namespace's last reference is gone: its exit is under way. */
	const int count = atomic_read(&net->count);

	atomic_set(&net->count, 0);
	cl.reset();
	atomic_set(&net->count, count);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT(t, sock_flag(sk, SOCK_DEAD));
	KTEST_EXPECT(t, !inet_csk(sk)->icsk_pending);
	nf_unregister_net_hook(net, &hook);
	sock_put(sk);
	sock_release(a);
}

/*
 * An ACK that leaves nothing in flight on a SACK connection also leaves
 * nothing on its scoreboard: a lost or retransmitted count no buffer
 * accounts for (set here by hand; the peer's own ACKs are kept away) is
 * set right, else the in-flight count would stay wrong for good.
 */
void scoreboard_leak_cleared_when_nothing_is_in_flight(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	struct nf_hook_ops hook = {};

	KTEST_ASSERT(t, tcp_is_sack(tp));
	deaf_port = lc.cport();
	hook.hook = drop_to_deaf_port;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
	if (send_text(lc.client_sock(), "ping", 4) != 4) {
		nf_unregister_net_hook(net, &hook);
		KTEST_ASSERT(t, false);
	}
	lock_sock(sk);
	const bool one_out = tp->packets_out == 1 && !tcp_left_out(tp) && !tp->retrans_out;

	tp->lost_out = 1;
	tp->retrans_out = 1;
	/* Owned: the ACK waits in the backlog, and no timer runs before it. */
	struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_nxt, TCPHDR_ACK,
					      (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale), tp->rx_opt.tstamp_ok,
					      tp->rx_opt.ts_recent + 1, 0, 0);

	if (skb)
		deliver(skb);
	release_sock(sk);
	nf_unregister_net_hook(net, &hook);
	KTEST_ASSERT(t, one_out && skb);
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, tp->snd_una, tp->snd_nxt);
	KTEST_EXPECT_EQ(t, tp->packets_out, 0U);
	KTEST_EXPECT_EQ(t, tp->lost_out, 0U);
	KTEST_EXPECT_EQ(t, tp->retrans_out, 0U);
	KTEST_EXPECT_EQ(t, tcp_packets_in_flight(tp), 0U);
	release_sock(sk);
}

/* What the congestion module was told of each ACK's acknowledged packets. */
constinit struct tcp_congestion_ops acked_ops;
atomic_t acked_calls;
u32 acked_pkts;
s32 acked_rtt_us;

void recording_pkts_acked(struct sock *, const struct ack_sample *sample)
{
	acked_pkts = sample->pkts_acked;
	acked_rtt_us = sample->rtt_us;
	atomic_inc(&acked_calls);
}

/*
 * The congestion module hears of every ACK that reaches the retransmission
 * queue, one that acknowledges nothing new too (a module may take the SACK
 * blocks' round trip from it); one that acknowledges the segment carries
 * the count and its round trip. The peer's own ACKs are kept away.
 */
void congestion_module_told_of_every_ack_sample(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	acked_ops = tcp_reno;
	INIT_LIST_HEAD(&acked_ops.list);
	strscpy(acked_ops.name, "ktest_acked", sizeof(acked_ops.name));
	acked_ops.flags = TCP_CONG_NON_RESTRICTED;
	acked_ops.owner = nullptr;
	acked_ops.pkts_acked = recording_pkts_acked;
	KTEST_ASSERT(t, tcp_register_congestion_control(&acked_ops) == 0);
	{
		LoopConn lc(net);
		char name[] = "ktest_acked";
		struct nf_hook_ops hook = {};

		if (!lc.ok() || kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, name, sizeof(name) - 1)) {
			tcp_unregister_congestion_control(&acked_ops);
			KTEST_ASSERT(t, false);
		}
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);

		deaf_port = lc.cport();
		hook.hook = drop_to_deaf_port;
		hook.pf = NFPROTO_IPV4;
		hook.hooknum = NF_INET_LOCAL_IN;
		const bool hooked = nf_register_net_hook(net, &hook) == 0;
		const bool sent = hooked && send_text(lc.client_sock(), "ping", 4) == 4;
		static const struct {
			const char *name;
			bool acks_the_segment;
			u32 pkts_acked;
			bool rtt;
			u32 packets_out;
		} steps[] = {
			{ "duplicate ACK: told, nothing acknowledged", false, 0, false, 1 },
			{ "ACK of the segment: told with its round trip", true, 1, true, 0 },
		};
		for (const auto &s : steps) {
			lock_sock(sk);
			const bool one_out = sent && tp->packets_out == 1;

			atomic_set(&acked_calls, 0);
			acked_pkts = ~0U;
			acked_rtt_us = -2;
			/* Owned: the ACK waits in the backlog, and no timer runs before it. */
			struct sk_buff *skb = one_out ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt,
									 s.acks_the_segment ? tp->snd_nxt : tp->snd_una,
									 TCPHDR_ACK,
									 (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale),
									 tp->rx_opt.tstamp_ok, tp->rx_opt.ts_recent + 1, 0, 0)
						      : nullptr;

			if (skb)
				deliver(skb);
			release_sock(sk);
			KTEST_CASE_EQ(t, s.name, one_out && skb, true);
			lock_sock(sk);
			KTEST_CASE_EQ(t, s.name, atomic_read(&acked_calls), 1);
			KTEST_CASE_EQ(t, s.name, acked_pkts, s.pkts_acked);
			KTEST_CASE_EQ(t, s.name, acked_rtt_us >= 0, s.rtt);
			KTEST_CASE_EQ(t, s.name, tp->packets_out, s.packets_out);
			release_sock(sk);
		}
		if (hooked)
			nf_unregister_net_hook(net, &hook);
		char reno[] = "reno";

		kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1);
	}
	tcp_unregister_congestion_control(&acked_ops);
}

/*
 * An acknowledgement stamp is reported by the ACK that covers the byte it
 * was asked for, also when that ACK covers only part of the buffer (a later
 * write without stamps grew it: the key stays at the first write's last
 * byte), and only once: the ACK of the rest reports nothing more. The
 * peer's own ACKs are kept away.
 */
void ack_stamp_reported_by_the_ack_that_covers_its_byte(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	struct nf_hook_ops hook = {};
	int flags = SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_SOFTWARE;
	char buf[300];

	memset(buf, 's', sizeof(buf));
	KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char *>(&flags),
					  sizeof(flags)) == 0);
	deaf_port = lc.cport();
	hook.hook = drop_to_deaf_port;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_LOCAL_IN;
	KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
	const bool sent = send_text(lc.client_sock(), buf, sizeof(buf)) == (int)sizeof(buf);

	lock_sock(sk);
	struct sk_buff *head = tcp_write_queue_head(sk);
	const u32 start = tp->snd_una;
	const bool laid_out = sent && head && head != tcp_send_head(sk) && TCP_SKB_CB(head)->txstamp_ack &&
			      TCP_SKB_CB(head)->seq == start && TCP_SKB_CB(head)->end_seq == start + sizeof(buf) &&
			      skb_queue_empty(&sk->sk_error_queue);

	if (laid_out)
		skb_shinfo(head)->tskey = start + 99;
	release_sock(sk);
	static const struct {
		const char *name;
		u32 acked;
		u32 stamps;
	} steps[] = {
		{ "ACK of the first 100 bytes: the stamped byte's", 100, 1 },
		{ "ACK of the rest: nothing more", sizeof(buf), 1 },
	};
	for (const auto &s : steps) {
		lock_sock(sk);
		/* Owned: the ACK waits in the backlog, and no timer runs before it. */
		struct sk_buff *skb = laid_out ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, start + s.acked,
								 TCPHDR_ACK, (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale),
								 tp->rx_opt.tstamp_ok, tp->rx_opt.ts_recent + 1, 0, 0)
					       : nullptr;

		if (skb)
			deliver(skb);
		release_sock(sk);
		KTEST_CASE_EQ(t, s.name, laid_out && skb, true);
		lock_sock(sk);
		KTEST_CASE_EQ(t, s.name, tp->snd_una, start + s.acked);
		KTEST_CASE_EQ(t, s.name, skb_queue_len(&sk->sk_error_queue), s.stamps);
		release_sock(sk);
	}
	nf_unregister_net_hook(net, &hook);
}

/*
 * Six segments out, the fifth SACKed (forward-ACK count five), then one
 * cumulative ACK of all of them: the hole below the SACKed one was filled
 * by the data sent there first, not by a retransmission, so the network
 * reordered it by five packets ("TCPSACKReorder"). With the hole's four
 * retransmitted before the ACK nothing says the network reordered.
 */
void hole_filled_by_the_original_is_reordering(struct ktest *t)
{
	static const struct {
		const char *name;
		bool retransmitted;
		u32 want_reordering;
		long reorders;
	} cases[] = {
		{ "filled by the original: reordered by five", false, 5, 1 },
		{ "filled by a retransmission: no reordering", true, 3, 0 },
	};
	constexpr int SEGS = 6;
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		struct nf_hook_ops hook = {};
		int one = 1;

		KTEST_ASSERT(t, tcp_is_sack(tp));
		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		deaf_port = lc.cport();
		hook.hook = drop_to_deaf_port;
		hook.pf = NFPROTO_IPV4;
		hook.hooknum = NF_INET_LOCAL_IN;
		KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
		bool sent = true;

		for (int i = 0; i < SEGS; i++)
			sent &= send_text(lc.client_sock(), "segment", 7) == 7;
		lock_sock(sk);
		/* The peer's SACK of the fifth, as the scoreboard records it. */
		struct sk_buff *skb = tcp_write_queue_head(sk);
		int n = 0;
		bool laid_out = sent && tp->packets_out == SEGS && tcp_is_sack(tp) && tp->reordering == 3;

		tcp_disable_fack(tp);
		for (; skb && skb != tcp_send_head(sk) && n < 4; n++)
			skb = tcp_write_queue_next(sk, skb);
		laid_out &= n == 4 && skb && tcp_skb_pcount(skb) == 1;
		if (laid_out) {
			TCP_SKB_CB(skb)->sacked |= TCPCB_SACKED_ACKED;
			tp->sacked_out = 1;
			tp->fackets_out = 5;
			tp->highest_sack = tcp_write_queue_next(sk, skb);
			for (struct sk_buff *h = tcp_write_queue_head(sk); c.retransmitted && h != skb;
			     h = tcp_write_queue_next(sk, h))
				TCP_SKB_CB(h)->sacked |= TCPCB_EVER_RETRANS;
		}
		const long reorders0 = NET_READ_STATS(net, VARNO_MIB_TCPSACKREORDER);
		/* Owned: the ACK waits in the backlog, and no timer runs before it. */
		struct sk_buff *ack = laid_out ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_nxt,
								 TCPHDR_ACK, (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale),
								 tp->rx_opt.tstamp_ok, tp->rx_opt.ts_recent + 1, 0, 0)
					       : nullptr;

		if (ack)
			deliver(ack);
		release_sock(sk);
		nf_unregister_net_hook(net, &hook);
		KTEST_ASSERT(t, laid_out && ack);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->packets_out, 0U);
		KTEST_CASE_EQ(t, c.name, tp->sacked_out, 0U);
		KTEST_CASE_EQ(t, c.name, tp->fackets_out, 0U);
		KTEST_CASE_EQ(t, c.name, tp->reordering, c.want_reordering);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPSACKREORDER) - reorders0, c.reorders);
	}
}

/*
 * A peer without SACK: three duplicate ACKs of six segments start a
 * recovery and the head goes again. A partial ACK whose timestamp echo is
 * older than the retransmission shows the head was only late: the
 * reduction is undone ("TCPPartialUndo") and the reordering degree rises
 * to the duplicate-ACK count left after the ACK (the emulated SACKs it
 * retires gone) plus the packets it covers ("TCPTSReorder"): three
 * emulated SACKs less acked - 1, plus one, plus acked, five whatever the
 * ACK covers. An ACK that echoes the retransmission proves nothing: the
 * recovery goes on and the next hole is resent.
 */
void partial_undo_without_sack_raises_reordering(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 acked;
		bool echoes_the_original;
		u32 want_reordering;
		long reorders, undos;
		u8 want_state;
	} cases[] = {
		{ "the head acknowledged, late not lost", 1, true, 5, 1, 1, TCP_CA_Disorder },
		{ "three acknowledged, late not lost", 3, true, 5, 1, 1, TCP_CA_Disorder },
		{ "echo of the retransmission: still a loss", 1, false, 3, 0, 0, TCP_CA_Recovery },
	};
	constexpr int SEGS = 6, DUPACKS = 3;
	for (const auto &c : cases) {
		TcpSettings set(1, 0, 1);
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		struct nf_hook_ops hook = {};
		int one = 1;

		KTEST_ASSERT(t, tcp_is_reno(tp) && tp->rx_opt.tstamp_ok);
		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		deaf_port = lc.cport();
		hook.hook = drop_to_deaf_port;
		hook.pf = NFPROTO_IPV4;
		hook.hooknum = NF_INET_LOCAL_IN;
		KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
		bool sent = true;

		for (int i = 0; i < SEGS; i++)
			sent &= send_text(lc.client_sock(), "segment", 7) == 7;
		const long renorecov0 = NET_READ_STATS(net, VARNO_MIB_TCPRENORECOVERY);
		const long reorders0 = NET_READ_STATS(net, VARNO_MIB_TCPTSREORDER);
		const long undos0 = NET_READ_STATS(net, VARNO_MIB_TCPPARTIALUNDO);

		lock_sock(sk);
		const bool laid_out = sent && tp->packets_out == SEGS && tp->reordering == 3 &&
				      inet_csk(sk)->icsk_ca_state == TCP_CA_Open;
		const u32 ssthresh0 = tp->snd_ssthresh;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		bool crafted = laid_out;

		/*
		 * Owned: the ACKs wait in the backlog, and no timer runs before them.
		 * The first is the peer's first since the handshake: it updates the
		 * window and is no duplicate. The duplicates follow.
		 */
		for (int i = 0; crafted && i < 1 + DUPACKS; i++) {
			struct sk_buff *dup = crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_una,
							      TCPHDR_ACK, win, true, tp->rx_opt.ts_recent + 1, 0, 0);

			crafted = dup != nullptr;
			if (dup)
				deliver(dup);
		}
		release_sock(sk);
		lock_sock(sk);
		const u8 state = inet_csk(sk)->icsk_ca_state;
		const u32 emulated = tp->sacked_out, retrans = tp->retrans_out;
		const bool recovering = crafted && state == TCP_CA_Recovery && retrans == 1 && tp->retrans_stamp &&
					emulated == DUPACKS;
		u32 ack = tp->snd_una;
		u32 n = 0;

		for (struct sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk) && n < c.acked;
		     skb = tcp_write_queue_next(sk, skb), n++)
			ack = TCP_SKB_CB(skb)->end_seq;
		/* The echo of a segment sent before the retransmission, or of the retransmission. */
		const u32 tsecr = tp->retrans_stamp + tp->tsoffset - (c.echoes_the_original ? 1 : 0);
		struct sk_buff *partial = recovering && n == c.acked
						  ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, ack, TCPHDR_ACK,
								    win, true, tp->rx_opt.ts_recent + 1, tsecr, 0)
						  : nullptr;

		if (partial)
			deliver(partial);
		release_sock(sk);
		nf_unregister_net_hook(net, &hook);
		KTEST_ASSERT(t, laid_out && crafted);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPRENORECOVERY) - renorecov0, 1);
		KTEST_CASE_EQ(t, c.name, state, TCP_CA_Recovery);
		KTEST_CASE_EQ(t, c.name, emulated, (u32)DUPACKS);
		KTEST_CASE_EQ(t, c.name, retrans, 1U);
		KTEST_CASE_EQ(t, c.name, recovering, true);
		KTEST_ASSERT(t, partial);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->snd_una, ack);
		KTEST_CASE_EQ(t, c.name, tp->reordering, c.want_reordering);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_ca_state, c.want_state);
		KTEST_CASE_EQ(t, c.name, tp->snd_ssthresh == ssthresh0, c.undos != 0);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPTSREORDER) - reorders0, c.reorders);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPPARTIALUNDO) - undos0, c.undos);
	}
}

/*
 * The window offered from the receive buffer's free space: with window
 * scaling it is rounded up to the scale's unit (never scaled away to a
 * zero window), and space short of a sixteenth of the buffer is offered as
 * no window at all, so that the buffer grows instead of trickling.
 */
void window_offered_from_free_space(struct ktest *t)
{
	struct {
		const char *name;
		int rcvbuf, used;
		u32 ssthresh;
		u8 wscale;
		u32 want;
	} const cases[] = {
		{ "rounded up to the scale", 65536, 0, 1000, 7, 1024 },
		{ "a multiple of the scale as it is", 65536, 0, 1024, 7, 1024 },
		{ "unscaled: whole segments", 65536, 0, 1000, 0, 536 },
		{ "below a sixteenth of the buffer", 1 << 20, (1 << 20) - 40000, 1U << 30, 7, 0 },
		{ "below a segment", 65536, 65536 - 1000, 1U << 30, 7, 0 },
		{ "half the buffer free", 1 << 20, 1 << 19, 1U << 30, 7, 262144 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	IntSetting scale(&sysctl_tcp_adv_win_scale, 1);

	lock_sock(sk);
	for (const auto &c : cases) {
		sk->sk_rcvbuf = c.rcvbuf;
		atomic_set(&sk->sk_rmem_alloc, c.used);
		tp->window_clamp = 1U << 30;
		tp->rcv_ssthresh = c.ssthresh;
		tp->rx_opt.rcv_wscale = c.wscale;
		tp->rcv_wnd = 0;
		inet_csk(sk)->icsk_ack.rcv_mss = 536;
		KTEST_CASE_EQ(t, c.name, __tcp_select_window(sk), c.want);
	}
	atomic_set(&sk->sk_rmem_alloc, 0);
	release_sock(sk);
}

/*
 * The window field of a segment: an offer already made is never taken
 * back (the peer may be sending into it), even when no space is left
 * ("TCPWantZeroWindowAdv"), rounded up to the scale's unit; an unscaled
 * field for peers that read it as signed stops at 32767, else at 65535.
 */
void window_field_never_shrinks_an_offer(struct ktest *t)
{
	struct {
		const char *name;
		int used;       /* of a 1 MiB receive buffer */
		u32 offered;    /* what the last field offered beyond rcv_nxt */
		u8 wscale;
		int workaround; /* tcp_workaround_signed_windows */
		u16 field;
		u32 rcv_wnd;
		long want_zero;
	} const cases[] = {
		{ "no space, an offer to keep", 1 << 20, 20000, 7, 0, 157, 20096, 1 },
		{ "less space than the offer", (1 << 20) - 80000, 60000, 7, 0, 469, 60032, 0 },
		{ "space beyond the offer", 0, 20000, 7, 0, 4096, 1U << 19, 0 },
		{ "unscaled, as large as the field", 0, 0, 0, 0, 65535, 524208, 0 },
		{ "unscaled for a signed reader", 0, 0, 0, 1, 32767, 524208, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	IntSetting scale(&sysctl_tcp_adv_win_scale, 1);
	const int signed_windows = sysctl_tcp_workaround_signed_windows;

	lock_sock(sk);
	for (const auto &c : cases) {
		const long want0 = NET_READ_STATS(tn.net(), VARNO_MIB_TCPWANTZEROWINDOWADV);

		sysctl_tcp_workaround_signed_windows = c.workaround;
		sk->sk_rcvbuf = 1 << 20;
		atomic_set(&sk->sk_rmem_alloc, c.used);
		tp->window_clamp = 1U << 30;
		tp->rcv_ssthresh = 1U << 30;
		tp->rx_opt.rcv_wscale = c.wscale;
		inet_csk(sk)->icsk_ack.rcv_mss = 536;
		tp->rcv_nxt = 0x7ffff000;
		tp->rcv_wup = tp->rcv_nxt - 1000;
		tp->rcv_wnd = c.offered + 1000;
		KTEST_CASE_EQ(t, c.name, tcp_select_window(sk), c.field);
		KTEST_CASE_EQ(t, c.name, tp->rcv_wnd, c.rcv_wnd);
		KTEST_CASE_EQ(t, c.name, tp->rcv_wup, tp->rcv_nxt);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(tn.net(), VARNO_MIB_TCPWANTZEROWINDOWADV) - want0, c.want_zero);
	}
	sysctl_tcp_workaround_signed_windows = signed_windows;
	atomic_set(&sk->sk_rmem_alloc, 0);
	release_sock(sk);
}


/*
 * A window clamp set on a connection bounds what it offers from then on:
 * the growing window is held to it, and once the offers already made run
 * out as data arrives, the peer is offered no more than the clamp.
 */
void window_clamp_set_on_a_connection_bounds_the_offer(struct ktest *t)
{
	constexpr u32 CLAMP = 8192, TOTAL = 256 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	TestNet tn;

	KTEST_ASSERT(t, out && in && tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *rx = lc.server();
	/* A buffer of the user's, so that receive-buffer tuning leaves the clamp alone. */
	int rcvbuf = 1 << 20;

	KTEST_ASSERT(t, kernel_setsockopt(lc.server_sock(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&rcvbuf),
					  sizeof(rcvbuf)) == 0);
	lock_sock(rx);
	const u32 before_clamp = __tcp_select_window(rx);
	release_sock(rx);
	KTEST_ASSERT(t, before_clamp > CLAMP);
	KTEST_ASSERT(t, set_int(lc.server_sock(), TCP_WINDOW_CLAMP, (int)CLAMP) == 0);
	lock_sock(rx);
	KTEST_EXPECT_EQ(t, tcp_sk(rx)->window_clamp, CLAMP);
	KTEST_EXPECT(t, __tcp_select_window(rx) <= CLAMP);
	release_sock(rx);
	bool intact;

	KTEST_EXPECT_EQ(t, pump(lc.client_sock(), lc.server_sock(), TOTAL, out, in, &intact), TOTAL);
	KTEST_EXPECT(t, intact);
	lock_sock(rx);
	KTEST_EXPECT(t, tcp_sk(rx)->rcv_wnd <= CLAMP);
	release_sock(rx);
	struct sock *tx = lc.client();

	lock_sock(tx);
	KTEST_EXPECT(t, tcp_sk(tx)->snd_wnd <= CLAMP);
	release_sock(tx);
	kfree(out);
	kfree(in);
}
/*
 * A clamp above what an int holds (TCP_WINDOW_CLAMP takes the value
 * unsigned, so -1 is the largest) bounds nothing: the connection goes on
 * offering what its buffer allows and the growing window keeps growing.
 * Read as a negative int, it made every offer zero (the transfer stalled
 * once the offers already made ran out) and stopped the growth.
 */
void window_clamp_beyond_int_bounds_nothing(struct ktest *t)
{
	constexpr u32 TOTAL = 256 * 1024;
	static constexpr struct {
		const char *name;
		int clamp;
	} cases[] = {
		{ "2^31", (int)0x80000000U },
		{ "all ones", -1 },
	};
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	TestNet tn;

	KTEST_ASSERT(t, out && in && tn.net());
	for (const auto &c : cases) {
		LoopConn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		struct sock *rx = lc.server();
		/* A buffer of the user's, so that receive-buffer tuning leaves the clamp alone. */
		int rcvbuf = 1 << 20;

		KTEST_ASSERT(t, kernel_setsockopt(lc.server_sock(), SOL_SOCKET, SO_RCVBUF,
						  reinterpret_cast<char *>(&rcvbuf), sizeof(rcvbuf)) == 0);
		lock_sock(rx);
		const u32 before_clamp = __tcp_select_window(rx);
		release_sock(rx);
		KTEST_CASE_EQ(t, c.name, set_int(lc.server_sock(), TCP_WINDOW_CLAMP, c.clamp) == 0, true);
		lock_sock(rx);
		KTEST_CASE_EQ(t, c.name, tcp_sk(rx)->window_clamp, (u32)c.clamp);
		const u32 offer = __tcp_select_window(rx);
		const u32 ssthresh0 = tcp_sk(rx)->rcv_ssthresh;
		release_sock(rx);
		KTEST_CASE_EQ(t, c.name, offer, before_clamp);
		/* A closed offer stalls the transfer below for minutes: it failed already. */
		if (!offer)
			continue;
		bool intact;

		KTEST_CASE_EQ(t, c.name, pump(lc.client_sock(), lc.server_sock(), TOTAL, out, in, &intact), TOTAL);
		KTEST_CASE_EQ(t, c.name, intact, true);
		lock_sock(rx);
		KTEST_CASE_EQ(t, c.name, tcp_sk(rx)->rcv_ssthresh > ssthresh0, true);
		KTEST_CASE_EQ(t, c.name, __tcp_select_window(rx) > 0, true);
		release_sock(rx);
	}
	kfree(out);
	kfree(in);
}
/* What the output hook saw of the first segment carrying CWR from the watched port. */
struct {
	u16 sport;
	bool seen, large, ecn_type;
} cwr_rec;

unsigned int note_cwr_buffer(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	if (th->cwr && th->source == __builtin_bswap16(READ_ONCE(cwr_rec.sport)) && !READ_ONCE(cwr_rec.seen)) {
		cwr_rec.large = skb_is_gso(skb);
		cwr_rec.ecn_type = skb_shinfo(skb)->gso_type & SKB_GSO_TCP_ECN;
		WRITE_ONCE(cwr_rec.seen, true);
	}
	return NF_ACCEPT;
}

/* A large buffer that carries CWR says so in its segmentation type, for the device that cuts it. */
void cwr_buffer_marked_for_segmentation(struct ktest *t)
{
	constexpr u32 TOTAL = 64 * 1024;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	TestNet tn;

	KTEST_ASSERT(t, out && in && tn.net());
	tn.net()->ipv4.sysctl_tcp_ecn = 1;
	{
		/* Segments of 1448 bytes: a write becomes a buffer of several. */
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(tn.net()->loopback_dev, 1500) == 0);
	}
	LoopConn conn(tn.net());

	KTEST_ASSERT(t, conn.ok());
	struct sock *sk = conn.client_sock()->sk;
	struct nf_hook_ops hook = {};

	KTEST_ASSERT(t, tcp_sk(sk)->ecn_flags & TCP_ECN_OK);
	memset(&cwr_rec, 0, sizeof(cwr_rec));
	cwr_rec.sport = inet_sk(sk)->inet_num;
	hook.hook = note_cwr_buffer;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_LOCAL_OUT;
	KTEST_ASSERT(t, nf_register_net_hook(tn.net(), &hook) == 0);
	lock_sock(sk);
	/* As after a congestion mark: the next new data tells the peer the window came down. */
	tcp_sk(sk)->ecn_flags |= TCP_ECN_QUEUE_CWR;
	release_sock(sk);
	bool intact;

	KTEST_EXPECT_EQ(t, pump(conn.client_sock(), conn.server_sock(), TOTAL, out, in, &intact), TOTAL);
	nf_unregister_net_hook(tn.net(), &hook);
	KTEST_EXPECT(t, intact);
	KTEST_EXPECT(t, cwr_rec.seen && cwr_rec.large);
	KTEST_EXPECT(t, cwr_rec.ecn_type);
	kfree(out);
	kfree(in);
}

/*
 * A Fast Open SYN whose data could not leave with it (its transmission
 * failed, here at a hook refusing SYNs) leaves the data queued at the send
 * head, unsent: nothing of it counts as pushed, and the next sequence to
 * send is the data's first byte, right after the SYN.
 */
void fastopen_data_left_behind_is_not_pushed(struct ktest *t)
{
	constexpr u16 PORT = 42010;
	static char data[100];
	IntSetting fastopen(&sysctl_tcp_fastopen, TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct nf_hook_ops drop = {};

	drop.hook = drop_syns_to_42010;
	drop.pf = NFPROTO_IPV4;
	drop.hooknum = NF_INET_LOCAL_OUT;
	KTEST_ASSERT(t, nf_register_net_hook(net, &drop) == 0);
	{
		KSock cl(net);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(PORT);
		struct kvec v = { data, sizeof(data) };
		struct msghdr m = {};

		m.msg_name = &sin;
		m.msg_namelen = sizeof(sin);
		m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
		KTEST_EXPECT(t, cl.get() && kernel_sendmsg(cl.get(), &m, &v, 1, sizeof(data)) == (int)sizeof(data));
		struct sock *sk = cl.get() ? cl.get()->sk : nullptr;

		if (sk) {
			lock_sock(sk);
			const struct tcp_sock *tp = tcp_sk(sk);
			const struct sk_buff *head = tcp_send_head(sk);

			KTEST_EXPECT_EQ(t, sk->sk_state, TCP_SYN_SENT);
			KTEST_EXPECT_EQ(t, tp->syn_data, 0);
			KTEST_EXPECT(t, head != nullptr);
			if (head) {
				KTEST_EXPECT_EQ(t, TCP_SKB_CB(head)->seq, tp->snd_nxt);
				KTEST_EXPECT_EQ(t, tp->pushed_seq, tp->snd_nxt);
			}
			KTEST_EXPECT_EQ(t, tp->snd_nxt, tp->snd_una + 1);
			KTEST_EXPECT_EQ(t, tp->write_seq, tp->snd_nxt + (u32)sizeof(data));
			release_sock(sk);
		}
	}
	nf_unregister_net_hook(net, &drop);
}

/*
 * The data a Fast Open SYN carries fits one segment of the MSS known for
 * the peer (here the user's TCP_MAXSEG, 600), less the largest options a
 * SYN may have (40 bytes): a nonblocking write returns what rode in the SYN.
 * Without such a limit loopback's path takes all 3000 bytes.
 */
void fastopen_syn_data_within_the_mss(struct ktest *t)
{
	static const struct {
		const char *name;
		int user_mss;
		int in_syn;
	} cases[] = {
		{ "no segment size set", 0, 3000 },
		{ "TCP_MAXSEG 600", 600, 600 - MAX_TCP_OPTION_SPACE },
	};
	static char data[3000];
	IntSetting fastopen(&sysctl_tcp_fastopen, TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE);

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		KSock l(tn.net()), cl(tn.net());

		KTEST_ASSERT(t, l.get() && cl.get());
		KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 8) == 0);
		if (c.user_mss)
			KTEST_ASSERT(t, set_int(cl.get(), TCP_MAXSEG, c.user_mss) == 0);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(l.port());
		struct kvec v = { data, sizeof(data) };
		struct msghdr m = {};

		m.msg_name = &sin;
		m.msg_namelen = sizeof(sin);
		m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(cl.get(), &m, &v, 1, sizeof(data)), c.in_syn);
	}
}

/*
 * Who owns a SYN-ACK on its way out, seen where a post-routing hook holds
 * it: a request's answer holds the request by a reference, because the
 * answer's transmit hash and queue come from the request and a request
 * dropped while its answer still waits below (here: its listener closed)
 * must not be freed under it; the request goes only with its answer. A
 * Fast Open child's answer is charged to the child like its other
 * segments. An answer carrying a cookie stands for no kept state and has
 * no owner.
 */
void synack_owner(struct ktest *t)
{
	enum Owner { REQUEST, CHILD, NOBODY };
	static const struct {
		const char *name;
		int family;
		int syncookies; /* 2: every SYN is answered with a cookie */
		bool fastopen;
		Owner owner;
	} cases[] = {
		{ "IPv4: the request owns its answer", AF_INET, 0, false, REQUEST },
		{ "IPv6: the request owns its answer", AF_INET6, 0, false, REQUEST },
		{ "IPv4: a cookie's answer has no owner", AF_INET, 2, false, NOBODY },
		{ "IPv6: a cookie's answer has no owner", AF_INET6, 2, false, NOBODY },
		{ "IPv4: the Fast Open child is charged for its answer", AF_INET, 0, true, CHILD },
		{ "IPv6: the Fast Open child is charged for its answer", AF_INET6, 0, true, CHILD },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		net->ipv4.sysctl_tcp_syncookies = c.syncookies;
		/* Both ends do Fast Open with data and no cookie. */
		IntSetting fastopen(&sysctl_tcp_fastopen,
				    c.fastopen ? TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_CLIENT_NO_COOKIE |
							 TFO_SERVER_COOKIE_NOT_REQD
					       : sysctl_tcp_fastopen);
		struct socket *l = nullptr, *cl = nullptr;
		struct sockaddr_storage ss;

		KTEST_ASSERT(t, sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
		KTEST_ASSERT(t, sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &cl) == 0);
		struct Release {
			struct socket **l, **cl;
			~Release()
			{
				if (*cl)
					sock_release(*cl);
				if (*l)
					sock_release(*l);
			}
		} release{ &l, &cl };
		int len = loopback_addr(c.family, 0, &ss);

		KTEST_CASE_EQ(t, c.name, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len), 0);
		KTEST_CASE_EQ(t, c.name, kernel_listen(l, 8), 0);
		if (c.fastopen) {
			int qlen = 8;

			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(l, IPPROTO_TCP, TCP_FASTOPEN, reinterpret_cast<char *>(&qlen),
							sizeof(qlen)),
				      0);
		}
		struct sock *lsk = l->sk;
		const u16 port = inet_sk(lsk)->inet_num;
		struct nf_hook_ops hold = {};

		synack_hold.skb = nullptr;
		WRITE_ONCE(synack_hold.port, port);
		hold.hook = hold_synack;
		hold.pf = c.family == AF_INET ? NFPROTO_IPV4 : NFPROTO_IPV6;
		hold.hooknum = NF_INET_POST_ROUTING;
		KTEST_ASSERT(t, nf_register_net_hook(net, &hold) == 0);
		/* The listener is kept past its close: the count of its references tells when its request went. */
		sock_hold(lsk);
		struct Unhook {
			struct net *net;
			struct nf_hook_ops *ops;
			struct sock *lsk;
			~Unhook()
			{
				nf_unregister_net_hook(net, ops);
				sock_put(lsk);
			}
		} unhook{ net, &hold, lsk };
		len = loopback_addr(c.family, port, &ss);
		if (c.fastopen) {
			char data[] = "early";
			struct kvec v = { data, 5 };
			struct msghdr m = {};

			m.msg_name = &ss;
			m.msg_namelen = len;
			m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
			KTEST_CASE_EQ(t, c.name, kernel_sendmsg(cl, &m, &v, 1, 5), 5);
		} else {
			KTEST_CASE_EQ(t, c.name,
				      kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&ss), len, O_NONBLOCK),
				      -EINPROGRESS);
		}
		KTEST_CASE_EQ(t, c.name, wait_for([] { return READ_ONCE(synack_hold.skb) != nullptr; }), true);
		struct sk_buff *skb = READ_ONCE(synack_hold.skb);

		if (!skb)
			continue;
		struct sock *owner = skb->sk;

		switch (c.owner) {
		case REQUEST: {
			KTEST_CASE_EQ(t, c.name, owner != nullptr && owner->sk_state == TCP_NEW_SYN_RECV, true);
			if (!owner || owner->sk_state != TCP_NEW_SYN_RECV) {
				kfree_skb(skb);
				break;
			}
			auto *req = reinterpret_cast<struct request_sock *>(owner);

			KTEST_CASE_EQ(t, c.name, req->rsk_listener == lsk, true);
			KTEST_CASE_EQ(t, c.name, skb->destructor == sock_edemux, true);
			/* The device chooses the queue from the answer's hash, which is the request's. */
			KTEST_CASE_EQ(t, c.name, skb->l4_hash == 1, true);
			KTEST_CASE_EQ(t, c.name, skb->hash, tcp_rsk(req)->txhash);
			KTEST_CASE_EQ(t, c.name, owner->sk_tx_queue_mapping, -1);
			/* The hash table, the timer and the answer. */
			KTEST_CASE_EQ(t, c.name, atomic_read(&req->rsk_refcnt), 3);
			/* The listener goes; the request's timer drops it and only the answer still holds it. */
			sock_release(l);
			l = nullptr;
			KTEST_CASE_EQ(t, c.name, wait_for([&] { return atomic_read(&req->rsk_refcnt) == 1; }), true);
			KTEST_CASE_EQ(t, c.name, owner->sk_state, TCP_NEW_SYN_RECV);
			const int lrefs = atomic_read(&lsk->sk_refcnt);

			/* Freeing the answer frees the request, which lets go of the listener. */
			kfree_skb(skb);
			KTEST_CASE_EQ(t, c.name, atomic_read(&lsk->sk_refcnt), lrefs - 1);
			break;
		}
		case CHILD: {
			KTEST_CASE_EQ(t, c.name, owner != nullptr && sk_fullsock(owner), true);
			if (!owner || !sk_fullsock(owner)) {
				kfree_skb(skb);
				break;
			}
			KTEST_CASE_EQ(t, c.name, owner->sk_state, TCP_SYN_RECV);
			KTEST_CASE_EQ(t, c.name, tcp_sk(owner)->fastopen_rsk != nullptr, true);
			KTEST_CASE_EQ(t, c.name, skb->destructor == sock_wfree, true);
			sock_hold(owner);
			/*
			 * An ICMP error about the answer in flight is in the window:
			 * it quotes the request's ISN, which the child's snd_una is
			 * already past. A path MTU of the device's changes nothing else.
			 */
			if (tcp_sk(owner)->fastopen_rsk) {
				const u32 isn = tcp_rsk(tcp_sk(owner)->fastopen_rsk)->snt_isn;
				const u16 cport = __builtin_bswap16(inet_sk(owner)->inet_dport);
				const long oow0 = NET_READ_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS);

				tcp_sk(owner)->mtu_info = 0;
				if (c.family == AF_INET) {
					struct sk_buff *e = icmp_about_segment(net, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, port,
									       cport, isn);

					KTEST_ASSERT(t, e);
					deliver_tcp_icmp_error(e, 65536);
				} else {
					struct sk_buff *e = icmp6_about_segment(net, __builtin_bswap16(port),
										__builtin_bswap16(cport), isn);

					KTEST_ASSERT(t, e);
					deliver_tcp6_too_big(e, nullptr, 65536);
				}
				KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS) - oow0, 0L);
				KTEST_CASE_EQ(t, c.name, tcp_sk(owner)->mtu_info, 65536U);
			}
			const int wmem = atomic_read(&owner->sk_wmem_alloc);
			const int truesize = (int)skb->truesize;

			KTEST_CASE_EQ(t, c.name, wmem >= truesize, true);
			kfree_skb(skb);
			KTEST_CASE_EQ(t, c.name, atomic_read(&owner->sk_wmem_alloc), wmem - truesize);
			sock_put(owner);
			break;
		}
		case NOBODY:
			KTEST_CASE_EQ(t, c.name, owner == nullptr, true);
			KTEST_CASE_EQ(t, c.name, skb->destructor == nullptr, true);
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESSENT) >= 1, true);
			kfree_skb(skb);
			break;
		}
	}
}

/*
 * A connection starts application-limited: what it sends before anything
 * was delivered shows the handshake's pace, not the path's rate. The
 * connecting end's first sample comes from its SYN, the accepted end's
 * from its FIN here; each is taken and marked application-limited.
 */
void first_rate_samples_application_limited(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	/*
	 * A retransmitted SYN or FIN gives no sample (its stamp is the
	 * retransmission's, shorter than the round trip the original set):
	 * a host stall of a second can cause one, so such a connection is
	 * made again.
	 */
	for (int attempt = 0;; attempt++) {
		LoopConn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		KTEST_ASSERT(t, kernel_sock_shutdown(lc.server_sock(), SHUT_WR) == 0);
		const struct tcp_sock *stp = tcp_sk(lc.server());

		/* The FIN's acknowledgement may be delayed. */
		for (int i = 0; i < 2000 && READ_ONCE(stp->snd_una) != READ_ONCE(stp->snd_nxt); i++)
			msleep(1);
		KTEST_EXPECT_EQ(t, READ_ONCE(stp->snd_una), READ_ONCE(stp->snd_nxt));
		if (READ_ONCE(tcp_sk(lc.client())->total_retrans) || READ_ONCE(stp->total_retrans)) {
			KTEST_ASSERT(t, attempt < 5);
			continue;
		}
		const struct {
			const char *name;
			struct socket *sock;
		} ends[] = {
			{ "the connecting end", lc.client_sock() },
			{ "the accepted end", lc.server_sock() },
		};
		/*
		 * Stamps taken on two processors whose clocks differ by more than
		 * the loopback's round trip measure it as 0, which counts as a
		 * tick; a sample shorter than that is refused, as it should be.
		 * Such a connection shows nothing here and is made again.
		 */
		bool tick_floor = false;
		for (const auto &e : ends) {
			const struct tcp_sock *tp = tcp_sk(e.sock->sk);

			if (tcp_min_rtt(tp) == jiffies_to_usecs(1) && !READ_ONCE(tp->rate_delivered))
				tick_floor = true;
		}
		if (tick_floor) {
			KTEST_ASSERT(t, attempt < 5);
			continue;
		}
		for (const auto &e : ends) {
			struct tcp_info info = {};
			int len = sizeof(info);

			KTEST_ASSERT(t, kernel_getsockopt(e.sock, SOL_TCP, TCP_INFO, reinterpret_cast<char *>(&info),
							  &len) == 0);
			KTEST_CASE_EQ(t, e.name, info.tcpi_delivery_rate != 0, true);
			KTEST_CASE_EQ(t, e.name, (unsigned int)info.tcpi_delivery_rate_app_limited, 1u);
		}
		return;
	}
}

/*
 * The retransmission timer gives back the socket's reserve above one
 * quantum after it handled its event, whatever that event found to do.
 */
void write_timer_returns_the_reserve(struct ktest *t)
{
	static const struct {
		const char *name;
		int event;
	} cases[] = {
		{ "a retransmission with nothing in flight", ICSK_TIME_RETRANS },
		{ "a window probe with nothing queued", ICSK_TIME_PROBE0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct inet_connection_sock *icsk = inet_csk(sk);

	for (const auto &c : cases) {
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tcp_sk(sk)->packets_out, 0u);
		KTEST_CASE_EQ(t, c.name, tcp_send_head(sk) == nullptr, true);
		sk_forced_mem_schedule(sk, sk->sk_forward_alloc + 3 * SK_MEM_QUANTUM);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc >= 3 * SK_MEM_QUANTUM, true);
		icsk->icsk_pending = (u8)c.event;
		icsk->icsk_timeout = jiffies - 1;
		tcp_write_timer_handler(sk);
		KTEST_CASE_EQ(t, c.name, icsk->icsk_pending, (u8)0);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc < SK_MEM_QUANTUM, true);
		release_sock(sk);
	}
}

/*
 * A send leaves the async no-space mark of a socket that is not in
 * signal-driven mode: should its owner turn that mode on later, the space
 * it waited for is still signalled. A socket in that mode has the mark
 * cleared by the send, which is its notice that space is being used.
 */
void sendmsg_clears_the_no_space_mark_only_in_async_mode(struct ktest *t)
{
	static constexpr struct {
		bool fasync;
		bool mark_left;
	} rows[] = {
		{ false, true },
		{ true, false },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net()), client(tn.net());
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(tn.net(), l, client, &srv));
	struct socket *sock = client.get();
	struct sock *sk = sock->sk;

	for (const auto &row : rows) {
		lock_sock(sk);
		if (row.fasync)
			sock_set_flag(sk, SOCK_FASYNC);
		else
			sock_reset_flag(sk, SOCK_FASYNC);
		release_sock(sk);
		set_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq->flags);
		KTEST_EXPECT_EQ(t, send_text(sock, "space", 5), 5);
		KTEST_EXPECT_EQ(t, (bool)test_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq->flags), row.mark_left);
	}
	lock_sock(sk);
	sock_reset_flag(sk, SOCK_FASYNC);
	release_sock(sk);
	sock_release(srv);
}

/* A page write likewise leaves the async no-space mark of a socket outside signal-driven mode. */
void page_write_clears_the_no_space_mark_only_in_async_mode(struct ktest *t)
{
	static constexpr struct {
		bool fasync;
		bool mark_left;
	} rows[] = {
		{ false, true },
		{ true, false },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net()), client(tn.net());
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(tn.net(), l, client, &srv));
	struct page *page = alloc_page(GFP_KERNEL);

	if (!page)
		sock_release(srv);
	KTEST_ASSERT(t, page);
	memcpy(page_address(page), "space", 5);
	struct socket *sock = client.get();
	struct sock *sk = sock->sk;

	for (const auto &row : rows) {
		lock_sock(sk);
		if (row.fasync)
			sock_set_flag(sk, SOCK_FASYNC);
		else
			sock_reset_flag(sk, SOCK_FASYNC);
		release_sock(sk);
		set_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq->flags);
		KTEST_EXPECT_EQ(t, kernel_sendpage(sock, page, 0, 5, 0), 5);
		KTEST_EXPECT_EQ(t, (bool)test_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq->flags), row.mark_left);
	}
	lock_sock(sk);
	sock_reset_flag(sk, SOCK_FASYNC);
	release_sock(sk);
	sock_release(srv);
	__free_page(page);
}

/*
 * crafted_segment's pure ACK with a SACK option of nblocks blocks (edges:
 * start and end of each) after the timestamp (when ts): the room is laid
 * out as data first, then taken into the header.
 */
struct sk_buff *crafted_sack_ack(struct net *net, u16 sport, u16 dport, u32 seq, u32 ack, u16 window, bool ts,
				 u32 tsval, u32 tsecr, const u32 *edges, unsigned int nblocks)
{
	const unsigned int optlen = TCPOLEN_SACK_BASE_ALIGNED + nblocks * TCPOLEN_SACK_PERBLOCK;

	if (!nblocks || nblocks > (ts ? 3U : 4U))
		return nullptr;
	struct sk_buff *skb = crafted_segment(net, sport, dport, seq, ack, TCPHDR_ACK, window, ts, tsval, tsecr, optlen);

	if (!skb)
		return nullptr;
	struct tcphdr *th = tcp_hdr(skb);
	u8 *opt = reinterpret_cast<u8 *>(th) + th->doff * 4;

	opt[0] = TCPOPT_NOP;
	opt[1] = TCPOPT_NOP;
	opt[2] = TCPOPT_SACK;
	opt[3] = (u8)(TCPOLEN_SACK_BASE + nblocks * TCPOLEN_SACK_PERBLOCK);
	for (unsigned int i = 0; i < 2 * nblocks; i++) {
		const __be32 edge = __builtin_bswap32(edges[i]);

		memcpy(opt + 4 + 4 * i, &edge, sizeof(edge));
	}
	th->doff = (u16)(th->doff + optlen / 4);
	__tcp_v4_send_check(skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
	return skb;
}

/*
 * SACK without FACK, a reordering degree of two (the namespace's), a thin
 * stream of three segments (fast retransmit after one duplicate ACK): the
 * peer SACKs the third. That is time to recover, and the forward ACK (to
 * the third) is beyond the reordering degree: the head is lost and goes
 * again at once as a fast retransmission, whether the ACK is a pure
 * duplicate or also opens the window (then no duplicate; the SACK still
 * says what was lost). Only the second is then in flight: a head taken for
 * in flight and sent again anyway (a forward retransmission) would count
 * twice. The peer's own ACKs are kept away.
 */
void sacked_tail_of_a_thin_stream_resends_the_head(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 window_grows;
	} cases[] = {
		{ "duplicate ACK", 0 },
		{ "ACK that opens the window", 1 },
	};
	constexpr int SEGS = 3;
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		net->ipv4.sysctl_tcp_reordering = 2;
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		struct nf_hook_ops hook = {};
		int one = 1;

		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_THIN_DUPACK,
						  reinterpret_cast<char *>(&one), sizeof(one)) == 0);
		deaf_port = lc.cport();
		hook.hook = drop_to_deaf_port;
		hook.pf = NFPROTO_IPV4;
		hook.hooknum = NF_INET_LOCAL_IN;
		KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
		bool sent = true;

		for (int i = 0; i < SEGS; i++)
			sent &= send_text(lc.client_sock(), "segment", 7) == 7;
		const long recov0 = NET_READ_STATS(net, VARNO_MIB_TCPSACKRECOVERY);
		const long fast0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTRETRANS);
		const long forward0 = NET_READ_STATS(net, VARNO_MIB_TCPFORWARDRETRANS);

		lock_sock(sk);
		tcp_disable_fack(tp);
		/* Past its first slow start: only then is a stream thin. */
		tp->snd_ssthresh = 10;
		struct sk_buff *third = tcp_write_queue_head(sk);

		for (int i = 1; third && i < SEGS; i++)
			third = tcp_write_queue_next(sk, third);
		const bool laid_out = sent && tp->packets_out == SEGS && tcp_is_sack(tp) && !tcp_is_fack(tp) &&
				      tp->reordering == 2 && tcp_stream_is_thin(tp) && !tcp_send_head(sk) && third &&
				      TCP_SKB_CB(third)->end_seq == tp->snd_nxt &&
				      inet_csk(sk)->icsk_ca_state == TCP_CA_Open;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		const u32 edges[2] = { third ? TCP_SKB_CB(third)->seq : 0, tp->snd_nxt };
		/*
		 * Owned: the ACKs wait in the backlog, and no timer runs before
		 * them. The first is the peer's first since the handshake: it
		 * updates the window and is no duplicate. The SACK follows.
		 */
		struct sk_buff *first = laid_out ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_una,
								   TCPHDR_ACK, win, tp->rx_opt.tstamp_ok,
								   tp->rx_opt.ts_recent + 1, 0, 0)
						 : nullptr;
		struct sk_buff *sack = first ? crafted_sack_ack(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_una,
								(u16)(win + c.window_grows), tp->rx_opt.tstamp_ok,
								tp->rx_opt.ts_recent + 1, 0, edges, 1)
					     : nullptr;

		if (first)
			deliver(first);
		if (sack)
			deliver(sack);
		release_sock(sk);
		if (!laid_out || !first || !sack) {
			nf_unregister_net_hook(net, &hook);
			KTEST_ASSERT(t, false);
		}
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->sacked_out, 1U);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_ca_state, TCP_CA_Recovery);
		KTEST_CASE_EQ(t, c.name, tp->lost_out, 1U);
		KTEST_CASE_EQ(t, c.name, tp->retrans_out, 1U);
		struct sk_buff *head = tcp_write_queue_head(sk);

		KTEST_CASE_EQ(t, c.name, head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_RETRANS), true);
		KTEST_CASE_EQ(t, c.name, tcp_packets_in_flight(tp), 2U);
		release_sock(sk);
		nf_unregister_net_hook(net, &hook);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPSACKRECOVERY) - recov0, 1);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPFASTRETRANS) - fast0, 1);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPFORWARDRETRANS) - forward0, 0);
	}
}

/*
 * Ten segments out, no more to send, Reno's halving: the peer SACKs the
 * second, fourth and fifth. Recovery begins; the head, with three SACKed
 * above it, is lost and goes again, and the third (two SACKed above) goes
 * again as a forward retransmission while the original may still be on
 * its way. The sixth SACKed next puts three above the third: its original
 * is lost too, and only its retransmission is in flight. So with FACK, and
 * so with SACK alone. The peer's own ACKs are kept away.
 */
void forward_retransmitted_hole_lost_once_enough_is_sacked_above(struct ktest *t)
{
	static const struct {
		const char *name;
		bool fack;
	} cases[] = {
		{ "with FACK", true },
		{ "SACK alone", false },
	};
	constexpr int SEGS = 10;
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		struct nf_hook_ops hook = {};
		int one = 1;
		char reno[] = "reno";

		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1) == 0);
		deaf_port = lc.cport();
		hook.hook = drop_to_deaf_port;
		hook.pf = NFPROTO_IPV4;
		hook.hooknum = NF_INET_LOCAL_IN;
		KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
		bool sent = true;

		for (int i = 0; i < SEGS; i++)
			sent &= send_text(lc.client_sock(), "segment", 7) == 7;
		const long forward0 = NET_READ_STATS(net, VARNO_MIB_TCPFORWARDRETRANS);

		lock_sock(sk);
		if (!c.fack)
			tcp_disable_fack(tp);
		u32 seq[SEGS + 1] = {};
		int n = 0;

		for (struct sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk) && n < SEGS;
		     skb = tcp_write_queue_next(sk, skb), n++) {
			seq[n] = TCP_SKB_CB(skb)->seq;
			seq[n + 1] = TCP_SKB_CB(skb)->end_seq;
		}
		bool laid_out = sent && n == SEGS && tp->packets_out == SEGS && tcp_is_fack(tp) == c.fack &&
				tp->snd_cwnd == TCP_INIT_CWND && tp->reordering == 3 && !tcp_send_head(sk) &&
				seq[SEGS] == tp->snd_nxt;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);
		/* Segment i (from 0) is seq[i] to seq[i + 1]; the newest block first. */
		const u32 first_sack[4] = { seq[3], seq[5], seq[1], seq[2] };
		const u32 second_sack[4] = { seq[3], seq[6], seq[1], seq[2] };
		/*
		 * Owned: the ACKs wait in the backlog, and no timer runs before
		 * them. The first is the peer's first since the handshake: it
		 * updates the window and is no duplicate.
		 */
		struct sk_buff *first = laid_out ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_una,
								   TCPHDR_ACK, win, tp->rx_opt.tstamp_ok,
								   tp->rx_opt.ts_recent + 1, 0, 0)
						 : nullptr;
		struct sk_buff *sack = first ? crafted_sack_ack(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_una, win,
								tp->rx_opt.tstamp_ok, tp->rx_opt.ts_recent + 1, 0,
								first_sack, 2)
					     : nullptr;

		if (first)
			deliver(first);
		if (sack)
			deliver(sack);
		release_sock(sk);
		lock_sock(sk);
		struct sk_buff *third = tcp_write_queue_head(sk);

		for (int i = 0; third && i < 2; i++)
			third = tcp_write_queue_next(sk, third);
		laid_out &= first && sack && third;
		const u8 state = inet_csk(sk)->icsk_ca_state;
		const u32 lost1 = tp->lost_out, retrans1 = tp->retrans_out, sacked1 = tp->sacked_out;
		const u8 third1 = third ? TCP_SKB_CB(third)->sacked : 0;
		struct sk_buff *next = laid_out ? crafted_sack_ack(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_una,
								   win, tp->rx_opt.tstamp_ok, tp->rx_opt.ts_recent + 1,
								   0, second_sack, 2)
						: nullptr;

		if (next)
			deliver(next);
		release_sock(sk);
		if (!laid_out || !next) {
			nf_unregister_net_hook(net, &hook);
			KTEST_ASSERT(t, false);
		}
		lock_sock(sk);
		const u32 lost2 = tp->lost_out, retrans2 = tp->retrans_out, sacked2 = tp->sacked_out;
		const u32 in_flight = tcp_packets_in_flight(tp);
		const u8 third2 = TCP_SKB_CB(third)->sacked;

		release_sock(sk);
		nf_unregister_net_hook(net, &hook);
		KTEST_CASE_EQ(t, c.name, state, TCP_CA_Recovery);
		KTEST_CASE_EQ(t, c.name, sacked1, 3U);
		KTEST_CASE_EQ(t, c.name, lost1, 1U);
		KTEST_CASE_EQ(t, c.name, retrans1, 2U);
		KTEST_CASE_EQ(t, c.name, third1 & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_SACKED_RETRANS);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPFORWARDRETRANS) - forward0, 1);
		KTEST_CASE_EQ(t, c.name, sacked2, 4U);
		KTEST_CASE_EQ(t, c.name, lost2, 2U);
		KTEST_CASE_EQ(t, c.name, retrans2, 2U);
		KTEST_CASE_EQ(t, c.name, third2 & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST | TCPCB_SACKED_RETRANS);
		/* Four unacknowledged originals beyond the sixth, and the two retransmissions. */
		KTEST_CASE_EQ(t, c.name, in_flight, 6U);
	}
}

/*
 * A peer without SACK: three duplicate ACKs of six segments start a
 * recovery and the head goes again. The ACK of all six (the recovery's
 * end) holds the state until data sent after it is acknowledged too (RFC
 * 2582). When that ACK echoes the original head, the retransmission was
 * needless: the reduction is undone at once ("TCPFullUndo"). When it
 * echoes the retransmission the loss was real, and the hold must keep the
 * proof: the ACK beyond ends the recovery with the threshold halved, no
 * undo.
 */
void reno_recovery_held_until_beyond_its_end(struct ktest *t)
{
	static const struct {
		const char *name;
		bool echoes_the_original;
		long undos;
	} cases[] = {
		{ "end echoes the original: undone", true, 1 },
		{ "end echoes the retransmission: a real loss", false, 0 },
	};
	constexpr int SEGS = 6, DUPACKS = 3;
	for (const auto &c : cases) {
		TcpSettings set(1, 0, 1);
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *sk = lc.client();
		struct tcp_sock *tp = tcp_sk(sk);
		struct nf_hook_ops hook = {};
		int one = 1;
		char reno[] = "reno";

		KTEST_ASSERT(t, tcp_is_reno(tp) && tp->rx_opt.tstamp_ok);
		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		KTEST_ASSERT(t, kernel_setsockopt(lc.client_sock(), SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1) == 0);
		deaf_port = lc.cport();
		hook.hook = drop_to_deaf_port;
		hook.pf = NFPROTO_IPV4;
		hook.hooknum = NF_INET_LOCAL_IN;
		KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
		bool sent = true;

		for (int i = 0; i < SEGS; i++)
			sent &= send_text(lc.client_sock(), "segment", 7) == 7;
		const long undos0 = NET_READ_STATS(net, VARNO_MIB_TCPFULLUNDO);

		lock_sock(sk);
		bool crafted = sent && tp->packets_out == SEGS && inet_csk(sk)->icsk_ca_state == TCP_CA_Open;
		const u32 ssthresh0 = tp->snd_ssthresh;
		const u16 win = (u16)(tp->snd_wnd >> tp->rx_opt.snd_wscale);

		/*
		 * Owned: the ACKs wait in the backlog, and no timer runs before them.
		 * The first is the peer's first since the handshake: it updates the
		 * window and is no duplicate. The duplicates follow.
		 */
		for (int i = 0; crafted && i < 1 + DUPACKS; i++) {
			struct sk_buff *dup = crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_una,
							      TCPHDR_ACK, win, true, tp->rx_opt.ts_recent + 1, 0, 0);

			crafted = dup != nullptr;
			if (dup)
				deliver(dup);
		}
		release_sock(sk);
		lock_sock(sk);
		const u32 halved = tp->snd_ssthresh, end = tp->snd_nxt;
		bool recovering = crafted && inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery && tp->retrans_out == 1 &&
				  tp->retrans_stamp && tp->high_seq == end;
		/* The echo of a segment sent before the retransmission, or of the retransmission. */
		const u32 tsecr = tp->retrans_stamp + tp->tsoffset - (c.echoes_the_original ? 1 : 0);
		struct sk_buff *ack = recovering ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, end, TCPHDR_ACK,
								   win, true, tp->rx_opt.ts_recent + 1, tsecr, 0)
						 : nullptr;

		if (ack)
			deliver(ack);
		release_sock(sk);
		lock_sock(sk);
		const u8 held = inet_csk(sk)->icsk_ca_state;
		const long undos_held = NET_READ_STATS(net, VARNO_MIB_TCPFULLUNDO) - undos0;

		release_sock(sk);
		/* Something above the recovery's end. */
		recovering &= ack && send_text(lc.client_sock(), "segment", 7) == 7;
		lock_sock(sk);
		recovering &= after(tp->snd_nxt, end);
		struct sk_buff *beyond = recovering ? crafted_segment(net, lc.port(), lc.cport(), tp->rcv_nxt, tp->snd_nxt,
								      TCPHDR_ACK, win, true, tp->rx_opt.ts_recent + 1,
								      tp->retrans_stamp + tp->tsoffset, 0)
						    : nullptr;

		if (beyond)
			deliver(beyond);
		release_sock(sk);
		nf_unregister_net_hook(net, &hook);
		KTEST_ASSERT(t, recovering && beyond);
		KTEST_CASE_EQ(t, c.name, held, TCP_CA_Recovery);
		KTEST_CASE_EQ(t, c.name, undos_held, c.undos);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->snd_una, tp->snd_nxt);
		KTEST_CASE_EQ(t, c.name, inet_csk(sk)->icsk_ca_state, TCP_CA_Open);
		KTEST_CASE_EQ(t, c.name, tp->snd_ssthresh, c.undos ? ssthresh0 : halved);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, halved < ssthresh0, true);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPFULLUNDO) - undos0, c.undos);
	}
}

/* The client's data segments and SYN as the output hook saw them; hold asks to keep the next data segment. */
struct {
	__be16 cport;
	atomic_t seen, writable;
	bool hold;
	struct sk_buff *held;
} room_rec;

unsigned int note_header_room(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const struct tcphdr *th;
	unsigned int payload;

	if (state->pf == NFPROTO_IPV6) {
		const struct ipv6hdr *ip6 = ipv6_hdr(skb);

		if (ip6->nexthdr != IPPROTO_TCP)
			return NF_ACCEPT;
		th = reinterpret_cast<const struct tcphdr *>(ip6 + 1);
		payload = __builtin_bswap16(ip6->payload_len) - th->doff * 4U;
	} else {
		const struct iphdr *iph = ip_hdr(skb);

		if (iph->protocol != IPPROTO_TCP)
			return NF_ACCEPT;
		th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);
		payload = __builtin_bswap16(iph->tot_len) - iph->ihl * 4U - th->doff * 4U;
	}
	if (th->source != room_rec.cport || (!payload && !th->syn))
		return NF_ACCEPT;
	/* Everything from the network header to the end of the TCP header, and not one payload byte more. */
	const unsigned int hdrs = (unsigned int)(reinterpret_cast<const u8 *>(th) - skb->data) + th->doff * 4U;

	atomic_inc(&room_rec.seen);
	if (skb->cloned && !skb_header_cloned(skb) && skb_clone_writable(skb, hdrs) &&
	    !skb_clone_writable(skb, hdrs + 1))
		atomic_inc(&room_rec.writable);
	if (room_rec.hold && !room_rec.held && payload) {
		room_rec.held = skb;
		return NF_STOLEN;
	}
	return NF_ACCEPT;
}

/* Nothing of the client's is unacknowledged any more. */
bool all_acknowledged(struct sock *sk)
{
	return wait_for([&] { return READ_ONCE(tcp_sk(sk)->packets_out) == 0 && !tcp_send_head(sk); });
}

/*
 * A sent segment leaves as a clone of its queued buffer that may write its
 * own headers in place (a tunnel, a VLAN tag or a mangling rule needs no
 * copy): its headers are shared with no one, for exactly the room before
 * the payload. So for the SYN, for buffers of a write and for the rest of
 * buffers the send loop cuts because the congestion window takes only one
 * segment (copied written bytes, and page data alone), on IPv4 and IPv6.
 * The queued buffer and its clone share the data area whichever of them
 * is freed first: the one left holds exactly its own reference.
 */
void sent_segments_may_write_their_headers(struct ktest *t)
{
	static const struct {
		const char *name;
		int family;
	} cases[] = {
		{ "IPv4", AF_INET },
		{ "IPv6", AF_INET6 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct nf_hook_ops hooks[2] = {};

	for (int i = 0; i < 2; i++) {
		hooks[i].hook = note_header_room;
		hooks[i].pf = i ? NFPROTO_IPV6 : NFPROTO_IPV4;
		hooks[i].hooknum = NF_INET_POST_ROUTING;
	}
	KTEST_ASSERT(t, nf_register_net_hook(net, &hooks[0]) == 0);
	if (nf_register_net_hook(net, &hooks[1])) {
		nf_unregister_net_hook(net, &hooks[0]);
		KTEST_ASSERT(t, false);
	}
	struct page *page = alloc_page(GFP_KERNEL);
	static char buf[3000];

	for (const auto &c : cases) {
		struct socket *l = nullptr, *cl = nullptr, *a = nullptr;
		struct sockaddr_storage ss;

		memset(&room_rec, 0, sizeof(room_rec));
		if (sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &l))
			l = nullptr;
		if (l && sock_create_kern(net, c.family, SOCK_STREAM, IPPROTO_TCP, &cl))
			cl = nullptr;
		int len = loopback_addr(c.family, 0, &ss);
		bool ok = page && l && cl && !kernel_bind(l, reinterpret_cast<struct sockaddr *>(&ss), len) &&
			  !kernel_listen(l, 4) && !kernel_bind(cl, reinterpret_cast<struct sockaddr *>(&ss), len) &&
			  !set_int(cl, TCP_MAXSEG, 1000);
		if (ok) {
			room_rec.cport = inet_sk(cl->sk)->inet_sport;
			len = loopback_addr(c.family, inet_sk(l->sk)->inet_num, &ss);
			ok = !kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&ss), len, 0) &&
			     !kernel_accept(l, &a, 0);
		}
		KTEST_CASE_EQ(t, c.name, ok, true);
		if (ok) {
			struct sock *sk = cl->sk;
			struct tcp_sock *tp = tcp_sk(sk);

			/* One segment a round trip: each buffer of three goes out in three cuts. */
			lock_sock(sk);
			const u32 clamp = tp->snd_cwnd_clamp;

			tp->snd_cwnd = tp->snd_cwnd_clamp = 1;
			release_sock(sk);
			memset(buf, 'w', sizeof(buf));
			KTEST_CASE_EQ(t, c.name, send_text(cl, buf, sizeof(buf)), (int)sizeof(buf));
			KTEST_CASE_EQ(t, c.name, recv_full(a, buf, sizeof(buf)), sizeof(buf));
			KTEST_CASE_EQ(t, c.name, all_acknowledged(sk), true);
			memset(page_address(page), 'p', sizeof(buf));
			KTEST_CASE_EQ(t, c.name, kernel_sendpage(cl, page, 0, sizeof(buf), 0), (int)sizeof(buf));
			KTEST_CASE_EQ(t, c.name, recv_full(a, buf, sizeof(buf)), sizeof(buf));
			KTEST_CASE_EQ(t, c.name, buf[0] == 'p' && buf[sizeof(buf) - 1] == 'p', true);
			KTEST_CASE_EQ(t, c.name, all_acknowledged(sk), true);
			lock_sock(sk);
			tp->snd_cwnd_clamp = clamp;
			tp->snd_cwnd = 10;
			release_sock(sk);

			/* The clone freed first: the queued buffer holds the area and its payload share. */
			room_rec.hold = true;
			KTEST_CASE_EQ(t, c.name, send_text(cl, "x", 1), 1);
			KTEST_CASE_EQ(t, c.name, wait_for([] { return READ_ONCE(room_rec.held) != nullptr; }), true);
			room_rec.hold = false;
			if (struct sk_buff *clone = room_rec.held) {
				KTEST_CASE_EQ(t, c.name, atomic_read(&skb_shinfo(clone)->dataref),
					      2 + (1 << SKB_DATAREF_SHIFT));
				kfree_skb(clone);
				room_rec.held = nullptr;
				lock_sock(sk);
				struct sk_buff *orig = tcp_write_queue_head(sk);

				KTEST_CASE_EQ(t, c.name, orig && orig->nohdr && !skb_cloned(orig), true);
				if (orig)
					KTEST_CASE_EQ(t, c.name, atomic_read(&skb_shinfo(orig)->dataref),
						      1 + (1 << SKB_DATAREF_SHIFT));
				release_sock(sk);
				/* Sent again at the time-out and acknowledged: the buffer goes too. */
				KTEST_CASE_EQ(t, c.name, recv_full(a, buf, 1), 1U);
				KTEST_CASE_EQ(t, c.name, all_acknowledged(sk), true);
			}

			/* The queued buffer freed first (the connection reset): the clone keeps the area. */
			room_rec.hold = true;
			KTEST_CASE_EQ(t, c.name, send_text(cl, "y", 1), 1);
			KTEST_CASE_EQ(t, c.name, wait_for([] { return READ_ONCE(room_rec.held) != nullptr; }), true);
			room_rec.hold = false;
			if (struct sk_buff *clone = room_rec.held) {
				struct sockaddr unspec = {};

				unspec.sa_family = AF_UNSPEC;
				KTEST_CASE_EQ(t, c.name, kernel_connect(cl, &unspec, sizeof(unspec), 0), 0);
				KTEST_CASE_EQ(t, c.name, skb_queue_empty(&sk->sk_write_queue), true);
				KTEST_CASE_EQ(t, c.name, atomic_read(&skb_shinfo(clone)->dataref), 1);
				KTEST_CASE_EQ(t, c.name, clone->data[clone->len - 1], 'y');
				kfree_skb(clone);
				room_rec.held = nullptr;
			}
			/* SYN, three and three cuts, x twice (held, then sent again) and y. */
			KTEST_CASE_EQ(t, c.name, atomic_read(&room_rec.seen) >= 10, true);
			KTEST_CASE_EQ(t, c.name, atomic_read(&room_rec.writable), atomic_read(&room_rec.seen));
		}
		struct socket *const socks[] = { a, cl, l };

		for (struct socket *sock : socks)
			if (sock)
				sock_release(sock);
	}
	nf_unregister_net_hook(net, &hooks[1]);
	nf_unregister_net_hook(net, &hooks[0]);
	if (page)
		__free_page(page);
}

/*
 * The zero-window probe's interval and the backed-off time-out grow to
 * 120 s and stay there, however far a large tcp_retries2 lets the back-off
 * count go: a count past the width of the shift gives the limit, never a
 * time-out of nothing that would send probes without pause.
 */
void backed_off_time_outs_stay_at_the_limit(struct ktest *t)
{
	static const struct {
		u8 backoff;
		unsigned long probe0, rto;
	} rows[] = {
		{ 0, 250, 250 }, { 6, 16000, 16000 }, { 7, TCP_RTO_MAX, TCP_RTO_MAX }, { 31, TCP_RTO_MAX, TCP_RTO_MAX },
		{ 63, TCP_RTO_MAX, TCP_RTO_MAX }, { 64, TCP_RTO_MAX, TCP_RTO_MAX }, { 255, TCP_RTO_MAX, TCP_RTO_MAX },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock s(tn.net());

	KTEST_ASSERT(t, s.get());
	struct sock *sk = s.get()->sk;
	struct inet_connection_sock *icsk = inet_csk(sk);

	lock_sock(sk);
	const u8 saved = icsk->icsk_backoff;

	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	for (const auto &r : rows) {
		icsk->icsk_backoff = r.backoff;
		KTEST_EXPECT_EQ(t, tcp_probe0_when(sk, TCP_RTO_MAX), r.probe0);
		KTEST_EXPECT_EQ(t, inet_csk_rto_backoff(icsk, TCP_RTO_MAX), r.rto);
	}
	icsk->icsk_backoff = saved;
	release_sock(sk);
}

/*
 * An orphan in FIN-WAIT-1 whose FIN is acknowledged: with a FIN-WAIT-2
 * lifetime no longer than TIME-WAIT (the default 60 s) it goes on as a
 * FIN-WAIT-2 record at once; with a longer one the socket itself waits
 * the part beyond TIME-WAIT's length on its own timer; a FIN with the
 * ACK takes it to TIME-WAIT; with no FIN-WAIT-2 wait allowed it is
 * closed with a reset ("TCPAbortOnData").
 */
void orphan_fin_acknowledged(struct ktest *t)
{
	enum End : u8 { FIN_WAIT2_RECORD, FIN_WAIT2_SOCKET, TIME_WAIT_RECORD, CLOSED };
	static const struct {
		const char *name;
		int fin_timeout_s;
		int linger2_s; /* 0: the namespace's setting */
		bool fin;
		End end;
	} cases[] = {
		{ "the default lifetime: a record at once", 60, 0, false, FIN_WAIT2_RECORD },
		{ "a lifetime of 90 s: the socket waits 30 s first", 90, 0, false, FIN_WAIT2_SOCKET },
		{ "a socket's own lifetime of 80 s: it waits 20 s first", 120, 80, false, FIN_WAIT2_SOCKET },
		{ "the peer's FIN with the ACK: TIME-WAIT", 60, 0, true, TIME_WAIT_RECORD },
		{ "no FIN-WAIT-2 wait: closed with a reset", 60, -1, false, CLOSED },
	};
	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		net->ipv4.sysctl_tcp_fin_timeout = c.fin_timeout_s * HZ;
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *srv = lc.server();
		struct tcp_sock *tp = tcp_sk(srv);

		if (c.linger2_s)
			KTEST_CASE_EQ(t, c.name, set_int(lc.server_sock(), TCP_LINGER2, c.linger2_s), 0);
		const long abort0 = NET_READ_STATS(net, VARNO_MIB_TCPABORTONDATA);
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
		const int tw0 = atomic_read(&tcp_death_row.tw_count);

		sock_hold(srv);
		/* The client does not answer the FIN: only the crafted ACK reaches the orphan. */
		lock_sock(lc.client());
		const u32 seq = tp->rcv_nxt, ack = tp->write_seq + 1;

		lc.close_server();
		KTEST_CASE_EQ(t, c.name, srv->sk_state, TCP_FIN_WAIT1);
		struct sk_buff *skb = crafted_segment(net, lc.cport(), lc.port(), seq, ack,
						      TCPHDR_ACK | (c.fin ? TCPHDR_FIN : 0), 1000, true,
						      tcp_time_stamp(), tcp_time_stamp(), 0);

		if (skb)
			deliver(skb);
		local_bh_disable();
		bh_lock_sock(srv);
		const int state = srv->sk_state;
		const bool pending = timer_pending(&srv->sk_timer);
		const long left = (long)(srv->sk_timer.expires - jiffies);

		bh_unlock_sock(srv);
		local_bh_enable();
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, state, c.end == FIN_WAIT2_SOCKET ? (int)TCP_FIN_WAIT2 : (int)TCP_CLOSE);
		KTEST_CASE_EQ(t, c.name, atomic_read(&tcp_death_row.tw_count) - tw0,
			      c.end == FIN_WAIT2_RECORD || c.end == TIME_WAIT_RECORD ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_TCPABORTONDATA) - abort0, c.end == CLOSED ? 1L : 0L);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, c.end == CLOSED ? 1L : 0L);
		if (c.end == FIN_WAIT2_SOCKET) {
			const long beyond = (long)((c.linger2_s ? c.linger2_s : c.fin_timeout_s) * HZ) - (long)TCP_TIMEWAIT_LEN;

			KTEST_CASE_EQ(t, c.name, pending, true);
			KTEST_CASE_EQ(t, c.name, left > beyond - HZ && left <= beyond, true);
		}
		if (c.end == FIN_WAIT2_RECORD || c.end == TIME_WAIT_RECORD) {
			struct sock *found =
				__inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(lc.cport()),
							  A(127, 0, 0, 1), lc.port(), 1);

			KTEST_CASE_EQ(t, c.name, found && found->sk_state == TCP_TIME_WAIT, true);
			if (found && found->sk_state == TCP_TIME_WAIT)
				KTEST_CASE_EQ(t, c.name, (int)inet_twsk(found)->tw_substate,
					      c.end == TIME_WAIT_RECORD ? (int)TCP_TIME_WAIT : (int)TCP_FIN_WAIT2);
			if (found)
				sock_gen_put(found);
		}
		release_sock(lc.client());
		sock_put(srv);
	}
}

/*
 * A connection closed while the protocol still has work with it: data
 * nobody read resets it ("TCPAbortOnClose"), as does a FIN-WAIT-2 with no
 * wait allowed ("TCPAbortOnLinger") and an orphan past the orphan limit
 * or holding queued data while the protocol is past its hard memory limit
 * ("TCPAbortOnMemory"), each with one reset the peer hears. A FIN-WAIT-2
 * lifetime past the TIME-WAIT length keeps the full socket, its own timer
 * waiting out the part beyond that length.
 */
void closed_connections_by_what_is_left(struct ktest *t)
{
	enum Setup { UNREAD, NO_FIN_WAIT2, TOO_MANY_ORPHANS, OUT_OF_MEMORY, LONG_FIN_WAIT2 };
	static const struct {
		const char *name;
		Setup setup;
		int mib; /* counted once, or -1 */
		int peer_err; /* the peer's error after the reset, 0 when none is sent */
	} cases[] = {
		{ "unread data", UNREAD, VARNO_MIB_TCPABORTONCLOSE, ECONNRESET },
		{ "no FIN-WAIT-2 wait", NO_FIN_WAIT2, VARNO_MIB_TCPABORTONLINGER, EPIPE },
		{ "past the orphan limit", TOO_MANY_ORPHANS, VARNO_MIB_TCPABORTONMEMORY, EPIPE },
		{ "unacknowledged data past tcp_mem", OUT_OF_MEMORY, VARNO_MIB_TCPABORTONMEMORY, EPIPE },
		{ "FIN-WAIT-2 longer than TIME-WAIT", LONG_FIN_WAIT2, -1, 0 },
	};
	constexpr int LINGER2_S = 100;

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();

		/* A default FIN-WAIT-2 lifetime longer than TIME-WAIT: the socket stays an orphan. */
		net->ipv4.sysctl_tcp_fin_timeout = 120 * HZ;
		LoopConn lc(net);

		KTEST_ASSERT(t, lc.ok());
		struct sock *srv = lc.server();

		if (c.setup == UNREAD) {
			KTEST_CASE_EQ(t, c.name, send_text(lc.client_sock(), "x", 1), 1);
			KTEST_ASSERT(t, wait_for([&] { return skb_queue_len(&srv->sk_receive_queue) != 0; }));
		} else if (c.setup == OUT_OF_MEMORY) {
			static const char data[2 * SOCK_MIN_SNDBUF] = {};

			/* The client acknowledges nothing while its owner holds it: the data stays queued. */
			lock_sock(lc.client());
			KTEST_CASE_EQ(t, c.name, send_text(lc.server_sock(), data, sizeof(data)), (int)sizeof(data));
			KTEST_CASE_EQ(t, c.name, READ_ONCE(srv->sk_wmem_queued) > SOCK_MIN_SNDBUF, true);
		} else {
			if (c.setup == NO_FIN_WAIT2)
				KTEST_CASE_EQ(t, c.name, set_int(lc.server_sock(), TCP_LINGER2, -1), 0);
			if (c.setup == LONG_FIN_WAIT2)
				KTEST_CASE_EQ(t, c.name, set_int(lc.server_sock(), TCP_LINGER2, LINGER2_S), 0);
			KTEST_ASSERT(t, kernel_sock_shutdown(lc.server_sock(), SHUT_WR) == 0);
			KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(srv->sk_state) == TCP_FIN_WAIT2; }));
		}
		const long mib0 = c.mib >= 0 ? NET_READ_STATS(net, c.mib) : 0;
		const long rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
		const int max_orphans = sysctl_tcp_max_orphans;
		const long mem_max = sysctl_tcp_mem[2];

		/* A limit below any count: the fast estimate of the count may read 0 while this orphan is counted. */
		if (c.setup == TOO_MANY_ORPHANS)
			sysctl_tcp_max_orphans = -1;
		if (c.setup == OUT_OF_MEMORY)
			sysctl_tcp_mem[2] = 0;
		sock_hold(srv);
		lc.close_server();
		sysctl_tcp_max_orphans = max_orphans;
		sysctl_tcp_mem[2] = mem_max;
		if (c.mib >= 0)
			KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, c.mib) - mib0, 1L);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, c.peer_err ? 1L : 0L);
		/* Now the client's acknowledgements go out, to a port with no socket left. */
		if (c.setup == OUT_OF_MEMORY)
			release_sock(lc.client());
		if (c.peer_err) {
			KTEST_CASE_EQ(t, c.name, READ_ONCE(srv->sk_state), TCP_CLOSE);
			KTEST_CASE_EQ(t, c.name, wait_for([&] { return READ_ONCE(lc.client()->sk_state) == TCP_CLOSE; }),
				      true);
			KTEST_CASE_EQ(t, c.name, READ_ONCE(lc.client()->sk_err), c.peer_err);
		} else {
			local_bh_disable();
			bh_lock_sock(srv);
			const long left = (long)(srv->sk_timer.expires - jiffies);
			const bool pending = timer_pending(&srv->sk_timer);
			const int state = srv->sk_state;

			bh_unlock_sock(srv);
			local_bh_enable();
			KTEST_CASE_EQ(t, c.name, state, TCP_FIN_WAIT2);
			KTEST_CASE_EQ(t, c.name, pending, true);
			KTEST_CASE_EQ(t, c.name, left > (long)(LINGER2_S * HZ - TCP_TIMEWAIT_LEN - HZ), true);
			KTEST_CASE_EQ(t, c.name, left <= (long)(LINGER2_S * HZ - TCP_TIMEWAIT_LEN), true);
		}
		sock_put(srv);
	}
}

/*
 * The options a restored connection negotiated are taken all or none: a
 * list with an entry refused (a window scale above 14, a SACK or
 * timestamp entry with a value) applies none of the entries before it.
 */
void repair_options_taken_all_or_none(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	KSock l(tn.net()), cl(tn.net());
	struct socket *srv = nullptr;

	KTEST_ASSERT(t, loopback_pair(tn.net(), l, cl, &srv));
	struct sock *sk = cl.get()->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	static const struct {
		const char *name;
		struct tcp_repair_opt last;
		int err;
	} cases[] = {
		{ "a send scale above 14", { TCPOPT_WINDOW, 15 }, -EFBIG },
		{ "a receive scale above 14", { TCPOPT_WINDOW, 15U << 16 }, -EFBIG },
		{ "SACK with a value", { TCPOPT_SACK_PERM, 1 }, -EINVAL },
		{ "timestamps with a value", { TCPOPT_TIMESTAMP, 1 }, -EINVAL },
		{ "every entry taken", { TCPOPT_TIMESTAMP, 0 }, 0 },
	};

	KTEST_ASSERT(t, set_int(cl.get(), TCP_REPAIR, 1) == 0);
	for (const auto &c : cases) {
		lock_sock(sk);
		const u16 mss0 = tp->rx_opt.mss_clamp;
		const u8 snd_wscale0 = tp->rx_opt.snd_wscale, rcv_wscale0 = tp->rx_opt.rcv_wscale;
		release_sock(sk);
		/* Scales unlike the connection's own, so that a change shows. */
		const u32 snd_wscale = snd_wscale0 == 1 ? 2 : 1, rcv_wscale = rcv_wscale0 == 1 ? 2 : 1;
		struct tcp_repair_opt opts[] = {
			{ TCPOPT_MSS, mss0 - 100U },
			{ TCPOPT_WINDOW, snd_wscale | rcv_wscale << 16 },
			{ TCPOPT_SACK_PERM, 0 },
			c.last,
		};

		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(cl.get(), SOL_TCP, TCP_REPAIR_OPTIONS, reinterpret_cast<char *>(opts),
						sizeof(opts)),
			      c.err);
		lock_sock(sk);
		KTEST_CASE_EQ(t, c.name, tp->rx_opt.mss_clamp, c.err ? mss0 : (u16)(mss0 - 100U));
		KTEST_CASE_EQ(t, c.name, tp->rx_opt.snd_wscale, c.err ? snd_wscale0 : (u8)snd_wscale);
		KTEST_CASE_EQ(t, c.name, tp->rx_opt.rcv_wscale, c.err ? rcv_wscale0 : (u8)rcv_wscale);
		if (!c.err)
			KTEST_CASE_EQ(t, c.name, tp->rx_opt.tstamp_ok, 1);
		release_sock(sk);
	}
	KTEST_EXPECT_EQ(t, set_int(cl.get(), TCP_REPAIR, 0), 0);
	sock_release(srv);
}

/*
 * The receive buffer follows what the reader takes per round trip: past
 * what it took in the last one, the window target is twice the bytes read
 * plus 16 segments, one and a half times that for a quarter more read and
 * twice that for half as much more; the buffer holds the target's
 * segments at the memory a full segment takes (at most tcp_rmem[2]) and
 * the window clamp follows the target. Moderation off or a buffer the user
 * fixed leaves the buffer alone; so does a round not yet over.
 */
void receive_buffer_follows_the_reader(struct ktest *t)
{
	constexpr int ADVMSS = 1000, SPACE = 10000, RMEM_MAX = 4 * 1024 * 1024;
	static const struct {
		const char *name;
		int copied, moderate;
		bool locked, round_over;
		int factor; /* of the target in halves: 2 plain, 3 one and a half, 4 doubled; 0 no change */
	} cases[] = {
		{ "a little more read", SPACE + SPACE / 10, 1, false, true, 2 },
		{ "a quarter more", SPACE + SPACE / 4, 1, false, true, 3 },
		{ "twice as much", 2 * SPACE, 1, false, true, 4 },
		{ "beyond tcp_rmem[2]", 100 * SPACE, 1, false, true, 4 },
		{ "no more than before", SPACE, 1, false, true, 0 },
		{ "moderation off", 2 * SPACE, 0, false, true, 0 },
		{ "a buffer the user fixed", 2 * SPACE, 1, true, true, 0 },
		{ "the round not over", 2 * SPACE, 1, false, false, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	const int moderate0 = sysctl_tcp_moderate_rcvbuf, rmem_max0 = sysctl_tcp_rmem[2];

	/* A full segment's memory: its data and 880 bytes, then steps of 128 until its window holds the segment. */
	int segmem = ADVMSS + 880;

	while (tcp_win_from_space(segmem) < ADVMSS)
		segmem += 128;
	sysctl_tcp_rmem[2] = RMEM_MAX;
	for (const auto &c : cases) {
		lock_sock(sk);
		const u32 advmss0 = tp->advmss, clamp0 = tp->window_clamp;
		const int rcvbuf0 = sk->sk_rcvbuf;
		const unsigned char locks0 = sk->sk_userlocks;
		const u32 now = tcp_time_stamp();

		sysctl_tcp_moderate_rcvbuf = c.moderate;
		tp->advmss = ADVMSS;
		sk->sk_rcvbuf = SOCK_MIN_RCVBUF;
		if (c.locked)
			sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		tp->rcv_rtt_est.rtt = 8 * 4; /* 4 ticks */
		tp->rcvq_space.space = SPACE;
		tp->rcvq_space.seq = tp->copied_seq - (u32)c.copied;
		tp->rcvq_space.time = now - (c.round_over ? 5 : 2);
		tcp_rcv_space_adjust(sk);
		const int rcvbuf = sk->sk_rcvbuf, space = tp->rcvq_space.space;
		const u32 clamp = tp->window_clamp, seq = tp->rcvq_space.seq;

		sk->sk_rcvbuf = rcvbuf0;
		sk->sk_userlocks = locks0;
		tp->advmss = advmss0;
		tp->window_clamp = clamp0;
		sysctl_tcp_moderate_rcvbuf = moderate0;
		release_sock(sk);
		const int target = (2 * c.copied + 16 * ADVMSS) * c.factor / 2;
		const int want = c.factor ? (target / ADVMSS * segmem < RMEM_MAX ? target / ADVMSS * segmem : RMEM_MAX)
					  : SOCK_MIN_RCVBUF;

		KTEST_CASE_EQ(t, c.name, rcvbuf, want);
		/* No further than the window field carries at the connection's scale. */
		const u32 field_max = 65535U << tp->rx_opt.rcv_wscale;

		if (c.factor)
			KTEST_CASE_EQ(t, c.name, clamp, (u32)target < field_max ? (u32)target : field_max);
		/* The sample counts unless the round is not over; a new round starts from what was read. */
		KTEST_CASE_EQ(t, c.name, space, c.round_over && c.copied > SPACE ? c.copied : SPACE);
		KTEST_CASE_EQ(t, c.name, seq, c.round_over ? tp->copied_seq : tp->copied_seq - (u32)c.copied);
	}
	sysctl_tcp_rmem[2] = rmem_max0;

	/* A 64 KiB window from space: the clamp keeps one segment in reserve below it. */
	lock_sock(sk);
	const u32 advmss0 = tp->advmss;
	const int rcvbuf0 = sk->sk_rcvbuf;
	const unsigned char locks0 = sk->sk_userlocks;

	tp->advmss = ADVMSS;
	sk->sk_userlocks |= SOCK_RCVBUF_LOCK | SOCK_SNDBUF_LOCK;
	sk->sk_rcvbuf = 128 * 1024;
	tp->window_clamp = ~0U;
	tcp_init_buffer_space(sk);
	const u32 clamp = tp->window_clamp, ssthresh = tp->rcv_ssthresh;

	tp->advmss = advmss0;
	sk->sk_rcvbuf = rcvbuf0;
	sk->sk_userlocks = locks0;
	release_sock(sk);
	KTEST_EXPECT_EQ(t, tcp_win_from_space(128 * 1024), 64 * 1024);
	KTEST_EXPECT_EQ(t, clamp, 64U * 1024 - ADVMSS);
	KTEST_EXPECT(t, ssthresh <= clamp);
}

/*
 * Delivers one in-order data segment of len bytes to lc's client and checks
 * the receiver's round-trip estimate it leaves is want. prime(seq, now)
 * sets the estimate up under the socket lock, seq being the segment's and
 * now the clock, and returns the timestamp echo to send (0 for none).
 * Retried when the clock ticks meanwhile: a sample is exact only within
 * one tick.
 */
template <typename Prime>
void receiver_rtt_after_one_segment(struct ktest *t, const char *name, struct net *net, LoopConn &lc,
				    unsigned int len, u32 want, Prime prime)
{
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);
	u32 rtt = ~0U;
	bool same_tick = false;

	for (int attempt = 0; attempt < 5 && !same_tick; attempt++) {
		lock_sock(sk);
		const u32 seq = tp->rcv_nxt, ack = tp->snd_una, tsval = tp->rx_opt.ts_recent;
		const u16 win = (u16)(__builtin_bswap32(tp->pred_flags) & 0xFFFF);
		const u32 now = tcp_time_stamp();
		const u32 echo = prime(seq, now);

		release_sock(sk);
		struct sk_buff *skb = crafted_segment(net, lc.port(), lc.cport(), seq, ack, TCPHDR_ACK | TCPHDR_PSH,
						      win ? win : 1000, true, tsval, echo, len);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		lock_sock(sk);
		KTEST_CASE_EQ(t, name, tp->rcv_nxt, seq + len);
		rtt = tp->rcv_rtt_est.rtt;
		release_sock(sk);
		same_tick = tcp_time_stamp() == now;
	}
	KTEST_CASE_EQ(t, name, same_tick, true);
	KTEST_CASE_EQ(t, name, rtt, want);
}

/*
 * The receiver's round trip from the peer's echo of our timestamp in a
 * full segment: the first sample sets the estimate (in eighths), later
 * ones are averaged in. An echo ahead of our clock is none of ours and
 * leaves the estimate; an old one counts as the longest time-out, so the
 * eighths never wrap (a wrapped estimate stalls the receive buffer's
 * growth, which waits one estimated round trip between samples).
 */
void receiver_rtt_taken_from_plausible_echoes(struct ktest *t)
{
	static const struct {
		const char *name;
		s32 age; /* ticks since the echoed time; negative: ahead of our clock */
		u32 rtt0, want;
	} cases[] = {
		{ "two ticks old, the first sample", 2, 0, 8 * 2 },
		{ "two ticks old, averaged in", 2, 80, 80 - 80 / 8 + 2 },
		{ "one tick ahead, no estimate yet", -1, 0, 0 },
		{ "one tick ahead", -1, 80, 80 },
		{ "2^28 ticks ahead", -(1 << 28), 80, 80 },
		{ "2^29 ticks old, the first sample", 1 << 29, 0, 8 * TCP_RTO_MAX },
		{ "2^29 ticks old, averaged in", 1 << 29, 80, 80 - 80 / 8 + TCP_RTO_MAX },
	};
	constexpr unsigned int LEN = 600;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases)
		receiver_rtt_after_one_segment(t, c.name, net, lc, LEN, c.want, [&](u32, u32 now) {
			tp->rcv_rtt_est.rtt = c.rtt0;
			/* No window-based measurement under way: it would not sample this segment. */
			tp->rcv_rtt_est.time = 0;
			inet_csk(sk)->icsk_ack.rcv_mss = TCP_MSS_DEFAULT;
			return now + tp->tsoffset - (u32)c.age;
		});
}

/*
 * The receiver's round trip measured by the window: the time until a
 * window's worth has arrived, the least kept. A window that arrives only
 * after a silence of 2^29 ticks (25 days) or more counts as the longest
 * time-out; its eighths wrapped, and such a silence read as a round trip
 * of a tick, which then paced the receive buffer's growth.
 */
void receiver_rtt_by_the_window_after_a_long_silence(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 age; /* ticks since the measurement began */
		u32 rtt0, want;
	} cases[] = {
		{ "three ticks, below the estimate", 3, 80, 8 * 3 },
		{ "twenty ticks, above the estimate", 20, 80, 80 },
		{ "2^29 + 1 ticks, the first sample", (1U << 29) + 1, 0, 8 * TCP_RTO_MAX },
		{ "2^29 + 1 ticks, above the estimate", (1U << 29) + 1, 80, 80 },
	};
	constexpr unsigned int LEN = 600;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	LoopConn lc(net);

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.client();
	struct tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases)
		receiver_rtt_after_one_segment(t, c.name, net, lc, LEN, c.want, [&](u32 seq, u32 now) {
			tp->rcv_rtt_est.rtt = c.rtt0;
			/* A measurement begun age ticks ago, whose window this segment completes. */
			tp->rcv_rtt_est.time = now - c.age;
			tp->rcv_rtt_est.seq = seq;
			/* No echo: the timestamp-based measure takes no sample. */
			return 0U;
		});
}

/*
 * Receive-buffer tuning with tcp_rmem's limit raised above 1 GiB: a round
 * trip that read 1.25 GiB asks for a window of twice that and more, which
 * an int does not hold. Wrapped negative, the buffer never grew; it grows
 * to the limit, and the clamp to what the window field carries.
 */
void receive_buffer_grows_past_a_gib_read_per_round_trip(struct ktest *t)
{
	constexpr u32 COPIED = 0x50000000, SPACE = 0x40000000;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct sock *sk = lc.server();
	struct tcp_sock *tp = tcp_sk(sk);
	IntSetting rmem_max(&sysctl_tcp_rmem[2], 0x7fffffff);
	IntSetting moderate(&sysctl_tcp_moderate_rcvbuf, 1);

	lock_sock(sk);
	KTEST_EXPECT(t, !(sk->sk_userlocks & SOCK_RCVBUF_LOCK));
	const int rcvbuf0 = sk->sk_rcvbuf;
	const u32 clamp0 = tp->window_clamp, rtt0 = tp->rcv_rtt_est.rtt;
	const auto space0 = tp->rcvq_space;

	/* A measured round trip, long over, in which 1.25 times the last round's space was read. */
	tp->rcv_rtt_est.rtt = 8;
	tp->rcvq_space.time = tcp_time_stamp() - 100;
	tp->rcvq_space.seq = tp->copied_seq - COPIED;
	tp->rcvq_space.space = (int)SPACE;
	tcp_rcv_space_adjust(sk);
	KTEST_EXPECT_EQ(t, sk->sk_rcvbuf, 0x7fffffff);
	KTEST_EXPECT_EQ(t, tp->window_clamp, 65535U << tp->rx_opt.rcv_wscale);
	KTEST_EXPECT_EQ(t, tp->rcvq_space.space, (int)COPIED);
	KTEST_EXPECT_EQ(t, tp->rcvq_space.seq, tp->copied_seq);
	sk->sk_rcvbuf = rcvbuf0;
	tp->window_clamp = clamp0;
	tp->rcv_rtt_est.rtt = rtt0;
	tp->rcvq_space = space0;
	release_sock(sk);
}

/* The listener port whose SYN-ACKs drop_synacks_from_port drops: its Fast Open children stay in SYN-RECV. */
constinit u16 held_synack_port;

unsigned int drop_synacks_from_port(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);

	return th->syn && th->ack && __builtin_bswap16(th->source) == READ_ONCE(held_synack_port) ? NF_DROP
												     : NF_ACCEPT;
}

/*
 * A Fast Open child accepted while its SYN-ACKs are held, so that it stays
 * in SYN-RECV, from a loopback listener that allows one such child; @then
 * gets the listener, the accepted socket and the listener's Fast Open
 * queue, and the accepted socket is released after it.
 */
template <typename Then>
void with_pending_fastopen_child(struct ktest *t, Then then)
{
	IntSetting fastopen(&sysctl_tcp_fastopen,
			    TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_CLIENT_NO_COOKIE | TFO_SERVER_COOKIE_NOT_REQD);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), cl(net);

	KTEST_ASSERT(t, l.get() && cl.get());
	KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 8) == 0);
	int qlen = 1;

	KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_FASTOPEN, reinterpret_cast<char *>(&qlen),
					  sizeof(qlen)) == 0);
	static struct nf_hook_ops hold = {};

	hold.hook = drop_synacks_from_port;
	hold.pf = NFPROTO_IPV4;
	hold.hooknum = NF_INET_LOCAL_IN;
	WRITE_ONCE(held_synack_port, l.port());
	KTEST_ASSERT(t, nf_register_net_hook(net, &hold) == 0);
	struct Unhook {
		struct net *net;
		~Unhook() { nf_unregister_net_hook(net, &hold); }
	} unhook{ net };
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin.sin_port = __builtin_bswap16(l.port());
	char data[] = "hello";
	struct kvec v = { data, 5 };
	struct msghdr m = {};

	m.msg_name = &sin;
	m.msg_namelen = sizeof(sin);
	m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
	KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, 5) == 5);
	struct socket *a = nullptr;

	KTEST_ASSERT(t, wait_for([&] { return kernel_accept(l.get(), &a, O_NONBLOCK) == 0; }));
	const struct fastopen_queue *fq = &inet_csk(l.get()->sk)->icsk_accept_queue.fastopenq;

	KTEST_EXPECT_EQ(t, READ_ONCE(a->sk->sk_state), TCP_SYN_RECV);
	KTEST_EXPECT(t, READ_ONCE(tcp_sk(a->sk)->fastopen_rsk) != nullptr);
	KTEST_EXPECT_EQ(t, READ_ONCE(fq->qlen), 1);
	then(l, a, fq);
	sock_release(a);
}

/*
 * A Fast Open child accepted before its handshake ended and then
 * disconnected (a connect to an unspecified address) lets go of its
 * request: the listener's Fast Open queue has room again, and the socket
 * keeps no request whose SYN-ACK its retransmission timer would resend
 * once it connects anew.
 */
void fastopen_child_disconnect_lets_go_of_its_request(struct ktest *t)
{
	with_pending_fastopen_child(t, [&](KSock &, struct socket *a, const struct fastopen_queue *fq) {
		struct sock *sk = a->sk;
		struct sockaddr unspec = {};

		unspec.sa_family = AF_UNSPEC;
		KTEST_EXPECT_EQ(t, kernel_connect(a, &unspec, sizeof(unspec), 0), 0);
		lock_sock(sk);
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
		KTEST_EXPECT(t, tcp_sk(sk)->fastopen_rsk == nullptr);
		release_sock(sk);
		KTEST_EXPECT_EQ(t, READ_ONCE(fq->qlen), 0);
	});
}

/*
 * A Fast Open child accepted before its handshake ended still counts
 * against its listener when the listener stops listening and listens
 * again: the second listen keeps the count, and the child's going brings
 * it back to zero, never below (the count was set to zero again, and the
 * child's going left it at -1, one more child than the limit let in).
 */
void fastopen_count_kept_across_a_second_listen(struct ktest *t)
{
	with_pending_fastopen_child(t, [&](KSock &l, struct socket *a, const struct fastopen_queue *fq) {
		struct sockaddr unspec = {};

		unspec.sa_family = AF_UNSPEC;
		/* The listener stops (a connect to an unspecified address) and listens again. */
		KTEST_EXPECT_EQ(t, kernel_connect(l.get(), &unspec, sizeof(unspec), 0), 0);
		KTEST_EXPECT_EQ(t, kernel_listen(l.get(), 8), 0);
		KTEST_EXPECT_EQ(t, READ_ONCE(fq->qlen), 1);
		/* The child goes: its place is given back to the count it was taken from. */
		KTEST_EXPECT_EQ(t, kernel_connect(a, &unspec, sizeof(unspec), 0), 0);
		KTEST_EXPECT_EQ(t, READ_ONCE(fq->qlen), 0);
	});
}


/* The request of the Fast Open child whose SYN-ACK stop_listening_under_synack saw, with two references of the test. */
constinit struct request_sock *pinned_fastopen_req;

/* The listener stops listening as the child's SYN-ACK leaves, as a close on another processor would. */
unsigned int stop_listening_under_synack(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	struct sock *sk = skb->sk;

	if (!sk || !sk_fullsock(sk) || sk->sk_state != TCP_SYN_RECV || !tcp_sk(sk)->fastopen_rsk ||
	    READ_ONCE(pinned_fastopen_req))
		return NF_ACCEPT;
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

	atomic_add(2, &req->rsk_refcnt);
	WRITE_ONCE(pinned_fastopen_req, req);
	WRITE_ONCE(req->rsk_listener->sk_state, TCP_CLOSE);
	return NF_DROP;
}

/*
 * A Fast Open SYN whose child is made while the listener closes: the child
 * finds no accept queue and is forgotten. Its request loses the child's
 * hold and the SYN's own, each once; the Fast Open queue's count is back.
 */
void fastopen_child_of_a_closing_listener_lets_go_of_its_request_once(struct ktest *t)
{
	IntSetting fastopen(&sysctl_tcp_fastopen, TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net);

	KTEST_ASSERT(t, l.get() && l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 8) == 0);
	int qlen = 4;

	KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_FASTOPEN, reinterpret_cast<char *>(&qlen),
					  sizeof(qlen)) == 0);
	static struct nf_hook_ops stop = {};

	stop.hook = stop_listening_under_synack;
	stop.pf = NFPROTO_IPV4;
	stop.hooknum = NF_INET_LOCAL_OUT;
	WRITE_ONCE(pinned_fastopen_req, nullptr);
	KTEST_ASSERT(t, nf_register_net_hook(net, &stop) == 0);
	struct sock *lsk = l.get()->sk;
	struct sk_buff *syn = syn_with_options(net, 42400, l.port(), nullptr, 0, 5);

	KTEST_ASSERT(t, syn);
	tcp_v4_rcv_delivered(syn);
	nf_unregister_net_hook(net, &stop);
	/* Listening again for the socket's own close. */
	WRITE_ONCE(lsk->sk_state, TCP_LISTEN);
	struct request_sock *req = READ_ONCE(pinned_fastopen_req);

	KTEST_ASSERT(t, req);
	const int left = atomic_read(&req->rsk_refcnt);

	KTEST_EXPECT_EQ(t, left, 2);
	KTEST_EXPECT(t, !tcp_rsk(req)->tfo_listener);
	KTEST_EXPECT_EQ(t, READ_ONCE(inet_csk(lsk)->icsk_accept_queue.fastopenq.qlen), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(lsk->sk_ack_backlog), 0U);
	for (int i = 0; i < left; i++)
		reqsk_put(req);
}


/*
 * A connection a listener accepts keeps the TCP settings the listener was
 * given before it listened, the thin-stream ones among them.
 */
void accepted_connection_keeps_the_listeners_settings(struct ktest *t)
{
	static const struct {
		const char *name;
		int opt, val;
	} cases[] = {
		{ "TCP_NODELAY", TCP_NODELAY, 1 },
		{ "TCP_KEEPIDLE", TCP_KEEPIDLE, 77 },
		{ "TCP_KEEPINTVL", TCP_KEEPINTVL, 33 },
		{ "TCP_KEEPCNT", TCP_KEEPCNT, 4 },
		{ "TCP_LINGER2", TCP_LINGER2, 20 },
		{ "TCP_NOTSENT_LOWAT", TCP_NOTSENT_LOWAT, 12345 },
		{ "TCP_THIN_LINEAR_TIMEOUTS", TCP_THIN_LINEAR_TIMEOUTS, 1 },
		{ "TCP_THIN_DUPACK", TCP_THIN_DUPACK, 1 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), c(net);

	KTEST_ASSERT(t, l.get() && c.get() && l.bind(A(127, 0, 0, 1), 0) == 0);
	for (const auto &cs : cases) {
		int val = cs.val;

		KTEST_CASE_EQ(t, cs.name,
			      kernel_setsockopt(l.get(), SOL_TCP, cs.opt, reinterpret_cast<char *>(&val), sizeof(val)), 0);
	}
	KTEST_ASSERT(t, kernel_listen(l.get(), 4) == 0);
	KTEST_ASSERT(t, c.connect(A(127, 0, 0, 1), l.port()) == 0);
	struct socket *a = nullptr;

	KTEST_ASSERT(t, kernel_accept(l.get(), &a, 0) == 0);
	for (const auto &cs : cases) {
		int val = -1, len = sizeof(val);

		KTEST_CASE_EQ(t, cs.name, kernel_getsockopt(a, SOL_TCP, cs.opt, reinterpret_cast<char *>(&val), &len), 0);
		KTEST_CASE_EQ(t, cs.name, val, cs.val);
	}
	sock_release(a);
}

/*
 * A Fast Open child whose SYN-ACKs go unanswered resends them at the
 * initial time-out doubled per time-out, up to the longest interval,
 * however many time-outs came before (shifted in an int, the initial
 * time-out is 0 after 31 and a second after 64: SYN-ACKs back to back). It
 * gives up once its count of time-outs is full, even when the namespace
 * allows more retries than the count holds (counted on, it would wrap to 0
 * and the child never give up).
 */
void fastopen_child_synack_timer_stays_capped_and_gives_up(struct ktest *t)
{
	IntSetting fastopen(&sysctl_tcp_fastopen,
			    TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_CLIENT_NO_COOKIE | TFO_SERVER_COOKIE_NOT_REQD);
	static const struct {
		const char *name;
		int synack_retries;
		u8 timeouts;
		bool gives_up;
	} cases[] = {
		{ "the 31st time-out: the longest interval", 126, 30, false },
		{ "the 32nd time-out: the longest interval", 126, 31, false },
		{ "the 64th time-out: the longest interval", 126, 63, false },
		{ "126 namespace retries, the 127th time-out: gives up", 126, 127, true },
		{ "127 namespace retries, count full: gives up", 127, 127, true },
		{ "200 namespace retries, count full: gives up", 200, 127, true },
	};
	static struct nf_hook_ops hold = {};

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		KSock l(net), cl(net);

		KTEST_ASSERT(t, l.get() && cl.get());
		KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 8) == 0);
		int qlen = 1;

		KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_FASTOPEN, reinterpret_cast<char *>(&qlen),
						  sizeof(qlen)) == 0);
		net->ipv4.sysctl_tcp_synack_retries = c.synack_retries;
		hold.hook = drop_synacks_from_port;
		hold.pf = NFPROTO_IPV4;
		hold.hooknum = NF_INET_LOCAL_IN;
		WRITE_ONCE(held_synack_port, l.port());
		KTEST_ASSERT(t, nf_register_net_hook(net, &hold) == 0);
		struct Unhook {
			struct net *net;
			~Unhook() { nf_unregister_net_hook(net, &hold); }
		} unhook{ net };
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(l.port());
		char data[] = "hello";
		struct kvec v = { data, 5 };
		struct msghdr m = {};

		m.msg_name = &sin;
		m.msg_namelen = sizeof(sin);
		m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
		KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, 5) == 5);
		struct socket *a = nullptr;

		KTEST_ASSERT(t, wait_for([&] { return kernel_accept(l.get(), &a, O_NONBLOCK) == 0; }));
		struct sock *sk = a->sk;
		struct inet_connection_sock *icsk = inet_csk(sk);

		/* The child's retransmission timer runs after c.timeouts earlier ones. */
		lock_sock(sk);
		struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

		KTEST_CASE_EQ(t, c.name, sk->sk_state, TCP_SYN_RECV);
		KTEST_CASE_EQ(t, c.name, req != nullptr, true);
		if (req && sk->sk_state == TCP_SYN_RECV) {
			req->num_timeout = c.timeouts & 127;
			icsk->icsk_pending = ICSK_TIME_RETRANS;
			icsk->icsk_timeout = jiffies - 1;
			const unsigned long j0 = jiffies;

			tcp_write_timer_handler(sk);
			KTEST_CASE_EQ(t, c.name, sk->sk_state == TCP_CLOSE, c.gives_up);
			if (c.gives_up) {
				KTEST_CASE_EQ(t, c.name, sk->sk_err, ETIMEDOUT);
			} else {
				const long wait = (long)(icsk->icsk_timeout - j0);

				KTEST_CASE_EQ(t, c.name, (int)req->num_timeout, c.timeouts + 1);
				KTEST_CASE_EQ(t, c.name, icsk->icsk_pending, (u8)ICSK_TIME_RETRANS);
				if (wait < (long)TCP_RTO_MAX || wait > (long)(TCP_RTO_MAX + HZ))
					ktest_fail(t, __FILE__, __LINE__, "%s: re-armed for %ld jiffies", c.name, wait);
			}
		}
		release_sock(sk);
		sock_release(a);
	}
}

/*
 * A Fast Open child reset after accept while its listener still listens:
 * its request stays on the listener's reset list for 60 seconds and keeps
 * its place in the Fast Open queue, so a new Fast Open SYN finds the queue
 * full; once that time is over, the next one takes the old request's place.
 */
void fastopen_reset_request_keeps_its_place(struct ktest *t)
{
	IntSetting fastopen(&sysctl_tcp_fastopen,
			    TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_CLIENT_NO_COOKIE | TFO_SERVER_COOKIE_NOT_REQD);
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	KSock l(net), c1(net), c2(net), c3(net);

	KTEST_ASSERT(t, l.get() && c1.get() && c2.get() && c3.get());
	KTEST_ASSERT(t, l.bind(A(127, 0, 0, 1), 0) == 0 && kernel_listen(l.get(), 8) == 0);
	int qlen = 1;

	KTEST_ASSERT(t, kernel_setsockopt(l.get(), IPPROTO_TCP, TCP_FASTOPEN, reinterpret_cast<char *>(&qlen),
					  sizeof(qlen)) == 0);
	static struct nf_hook_ops hold = {};

	hold.hook = drop_synacks_from_port;
	hold.pf = NFPROTO_IPV4;
	hold.hooknum = NF_INET_LOCAL_IN;
	WRITE_ONCE(held_synack_port, l.port());
	KTEST_ASSERT(t, nf_register_net_hook(net, &hold) == 0);
	struct Unhook {
		struct net *net;
		~Unhook() { nf_unregister_net_hook(net, &hold); }
	} unhook{ net };
	auto open_fast = [&](KSock &c) {
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
		sin.sin_port = __builtin_bswap16(l.port());
		char data[] = "hello";
		struct kvec v = { data, 5 };
		struct msghdr m = {};

		m.msg_name = &sin;
		m.msg_namelen = sizeof(sin);
		m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
		return kernel_sendmsg(c.get(), &m, &v, 1, 5);
	};
	struct fastopen_queue *fq = &inet_csk(l.get()->sk)->icsk_accept_queue.fastopenq;

	KTEST_ASSERT(t, open_fast(c1) == 5);
	struct socket *a = nullptr;

	KTEST_ASSERT(t, wait_for([&] { return kernel_accept(l.get(), &a, O_NONBLOCK) == 0; }));
	struct sock *sk = a->sk;

	KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_state), TCP_SYN_RECV);
	/* The peer's reset as the receive path takes it: the request goes with a reset, then the child. */
	local_bh_disable();
	bh_lock_sock(sk);
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
	const unsigned long j0 = jiffies;

	if (req) {
		reqsk_fastopen_remove(sk, req, true);
		tcp_reset(sk);
	}
	const unsigned long j1 = jiffies;

	bh_unlock_sock(sk);
	local_bh_enable();
	KTEST_ASSERT(t, req);
	{
		SpinLockBh g(fq->lock);

		KTEST_EXPECT(t, fq->rskq_rst_head == req && fq->rskq_rst_tail == req);
		KTEST_EXPECT_EQ(t, fq->qlen, 1);
		KTEST_EXPECT(t, !tcp_rsk(req)->tfo_listener);
		KTEST_EXPECT(t, !time_before(req->rsk_timer.expires, j0 + 15000) &&
					!time_after(req->rsk_timer.expires, j1 + 15000));
	}
	KTEST_EXPECT(t, tcp_sk(sk)->fastopen_rsk == nullptr);
	KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_state), TCP_CLOSE);
	sock_release(a);

	/* The queue is full while the reset request waits: a new SYN's data is not taken. */
	const long overflow0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENLISTENOVERFLOW);
	const long passive0 = NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVE);

	KTEST_EXPECT(t, open_fast(c2) >= 0);
	KTEST_EXPECT(t, wait_for([&] { return NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENLISTENOVERFLOW) > overflow0; }));
	KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVE), passive0);
	KTEST_EXPECT(t, READ_ONCE(fq->rskq_rst_head) == req);

	/* Its time over, the next Fast Open SYN reaps it and takes the place. */
	{
		SpinLockBh g(fq->lock);

		req->rsk_timer.expires = jiffies - 1;
	}
	KTEST_EXPECT(t, open_fast(c3) == 5);
	KTEST_EXPECT(t, wait_for([&] { return NET_READ_STATS(net, VARNO_MIB_TCPFASTOPENPASSIVE) > passive0; }));
	{
		SpinLockBh g(fq->lock);

		KTEST_EXPECT(t, fq->rskq_rst_head == nullptr);
		KTEST_EXPECT_EQ(t, fq->qlen, 1);
	}

	/*
	 * The listener closes while a reset is being recorded: the reset path
	 * saw it listening and appends under the queue's lock, which the test
	 * holds here. The close must wait for the lock rather than find the
	 * list empty and leave the request (and with it the listener) behind.
	 */
	KTEST_ASSERT(t, wait_for([&] { return kernel_accept(l.get(), &a, O_NONBLOCK) == 0; }));
	sk = a->sk;
	local_bh_disable();
	bh_lock_sock(sk);
	req = tcp_sk(sk)->fastopen_rsk;
	if (req) {
		reqsk_fastopen_remove(sk, req, true);
		tcp_reset(sk);
	}
	bh_unlock_sock(sk);
	local_bh_enable();
	sock_release(a);
	KTEST_ASSERT(t, req && READ_ONCE(fq->rskq_rst_head) == req);
	struct sock *lsk = l.get()->sk;

	sock_hold(lsk); /* the queue stays readable after the close */
	atomic_inc(&req->rsk_refcnt); /* and so does the request */
	struct Closer {
		KSock *l;
		struct completion go, done;
	} closer = { &l, {}, {} };

	init_completion(&closer.go);
	init_completion(&closer.done);
	struct task_struct *task = kthread_run(
		[](void *p) {
			auto *c = static_cast<Closer *>(p);

			wait_for_completion(&c->go);
			c->l->reset();
			complete(&c->done);
			return 0;
		},
		&closer, "ktest-tfoclose");

	if (IS_ERR(task)) {
		reqsk_put(req);
		sock_put(lsk);
		KTEST_ASSERT(t, !"a closing thread");
	}
	spin_lock_bh(&fq->lock);
	fq->rskq_rst_head = nullptr;
	fq->qlen--;
	complete(&closer.go);
	mdelay(200);
	fq->rskq_rst_head = req;
	fq->rskq_rst_tail = req;
	req->dl_next = nullptr;
	fq->qlen++;
	spin_unlock_bh(&fq->lock);
	KTEST_EXPECT(t, wait_for_completion_timeout(&closer.done, 10 * HZ));
	struct request_sock *left;

	{
		SpinLockBh g(fq->lock);

		left = fq->rskq_rst_head;
		fq->rskq_rst_head = nullptr;
	}
	KTEST_EXPECT(t, left == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&req->rsk_refcnt), 1);
	if (left)
		reqsk_put(left);
	reqsk_put(req);
	sock_put(lsk);
}

/* What the refusing hook below does with the client's data segments to its port. */
enum class RefuseMode : int { PASS, LOSE, REFUSE };
int refuse_port;
RefuseMode refuse_mode;

/* Data segments to refuse_port: passed, lost silently (the send succeeds), or refused (the send fails). */
unsigned int refuse_data_to_port(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const u8 *>(iph) + iph->ihl * 4);
	const u32 payload = __builtin_bswap16(iph->tot_len) - iph->ihl * 4u - th->doff * 4u;

	if (!payload || __builtin_bswap16(th->dest) != READ_ONCE(refuse_port))
		return NF_ACCEPT;
	switch (READ_ONCE(refuse_mode)) {
	case RefuseMode::LOSE:
		kfree_skb(skb);
		return NF_STOLEN;
	case RefuseMode::REFUSE:
		return NF_DROP;
	default:
		return NF_ACCEPT;
	}
}

/*
 * A segment refused below TCP did not leave: the queued buffer keeps the
 * send time it had from an earlier send, so that the time-outs
 * counted from its last send (the write time-out, TCP_USER_TIMEOUT, the
 * zero-window probe's) are not restarted by every failed attempt. A
 * retransmission that does leave takes the new time.
 */
void segment_refused_below_keeps_its_send_time(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct nf_hook_ops hook = {};

	hook.hook = refuse_data_to_port;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_LOCAL_OUT;
	KTEST_ASSERT(t, nf_register_net_hook(net, &hook) == 0);
	{
		KSock l(net), cl(net);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, loopback_pair(net, l, cl, &srv));
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		int one = 1;
		char buf[100] = {};
		struct kvec v = { .iov_base = buf, .iov_len = sizeof(buf) };
		struct msghdr m = {};

		KTEST_EXPECT_EQ(t, kernel_setsockopt(cl.get(), SOL_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one),
						     sizeof(one)), 0);
		WRITE_ONCE(refuse_port, (int)l.port());
		WRITE_ONCE(refuse_mode, RefuseMode::LOSE);
		m.msg_flags = MSG_DONTWAIT;
		KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, sizeof(buf)) == (int)sizeof(buf));
		lock_sock(sk);
		const struct skb_mstamp first = tcp_write_queue_head(sk)->skb_mstamp;
		const bool sent = !tcp_send_head(sk) && tp->packets_out == 1;
		release_sock(sk);
		KTEST_ASSERT(t, sent);
		/* Later ticks: a new send time differs from the first. */
		msleep(20);
		WRITE_ONCE(refuse_mode, RefuseMode::REFUSE);
		const long fails0 = NET_READ_STATS(net, VARNO_MIB_TCPRETRANSFAIL);

		lock_sock(sk);
		struct sk_buff *head = tcp_write_queue_head(sk);
		const u32 retrans_stamp0 = tp->retrans_stamp;
		const int err = tcp_retransmit_skb(sk, head, 1);

		KTEST_EXPECT(t, err < 0);
		KTEST_EXPECT_EQ(t, head->skb_mstamp.v64, first.v64);
		KTEST_EXPECT_EQ(t, tp->retrans_stamp, retrans_stamp0);
		release_sock(sk);
		KTEST_EXPECT_EQ(t, NET_READ_STATS(net, VARNO_MIB_TCPRETRANSFAIL) - fails0, 1);

		/* New data whose first send is refused stays unsent, not counted in flight. */
		m.msg_flags = MSG_DONTWAIT;
		KTEST_EXPECT_EQ(t, kernel_sendmsg(cl.get(), &m, &v, 1, sizeof(buf)), (int)sizeof(buf));
		lock_sock(sk);
		const struct sk_buff *unsent = tcp_send_head(sk);

		KTEST_EXPECT(t, unsent != nullptr);
		KTEST_EXPECT_EQ(t, tp->packets_out, 1u);
		release_sock(sk);

		/* Let through, the retransmission leaves and takes its own time. */
		WRITE_ONCE(refuse_mode, RefuseMode::PASS);
		lock_sock(sk);
		head = tcp_write_queue_head(sk);
		KTEST_EXPECT_EQ(t, tcp_retransmit_skb(sk, head, 1), 0);
		KTEST_EXPECT(t, skb_mstamp_after(&head->skb_mstamp, &first));
		release_sock(sk);
		sock_release(srv);
	}
	WRITE_ONCE(refuse_mode, RefuseMode::PASS);
	nf_unregister_net_hook(net, &hook);
}

/*
 * A retransmission of a buffer of several segments whose head the peer
 * has acknowledged (the state an ACK leaves when it found no memory to
 * trim the buffer itself) sends only the rest, and the segments trimmed
 * off are no longer counted in flight: packets_out stays the segments of
 * the buffers sent, with and without SACK.
 */
void retransmission_trims_acknowledged_segments_out_of_flight(struct ktest *t)
{
	constexpr u32 SEGS = 8;
	char *out = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	char *in = static_cast<char *>(kmalloc(16384, GFP_KERNEL));

	KTEST_ASSERT(t, out && in);
	static const int sacks[] = { 0, 1 };

	for (const int sack : sacks) {
		const char *name = sack ? "with SACK" : "without SACK";
		TcpSettings set(1, sack, 1);
		LossyPair lp(0, nullptr, 0, 0, true);

		KTEST_ASSERT(t, lp.ok());
		KSock l(lp.net(1)), cl(lp.net(0));
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, lossy_connect(l, cl, &srv));
		struct sock *sk = cl.get()->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		bool intact;

		KTEST_ASSERT(t, pump(cl.get(), srv, 4096, out, in, &intact) == 4096 && intact);
		lock_sock(sk);
		const u32 mss = tcp_current_mss(sk);
		release_sock(sk);
		KTEST_ASSERT(t, SEGS * mss <= 16384);
		lp.watch(0).hold = true;
		struct kvec v = { .iov_base = out, .iov_len = SEGS * mss };
		struct msghdr m = {};

		m.msg_flags = MSG_DONTWAIT;
		KTEST_ASSERT(t, kernel_sendmsg(cl.get(), &m, &v, 1, SEGS * mss) == (int)(SEGS * mss));
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(tp->snd_nxt) == READ_ONCE(tp->write_seq); }));
		lock_sock(sk);
		struct sk_buff *head = tcp_write_queue_head(sk);
		const u32 pcount = head ? tcp_skb_pcount(head) : 0;

		/* Without buffers of several segments nothing here is tested. */
		if (pcount < 2) {
			release_sock(sk);
			KTEST_ASSERT(t, pcount >= 2);
		}
		/* One segment and a half of the head acknowledged. */
		tp->snd_una = TCP_SKB_CB(head)->seq + mss + mss / 2;
		const int err = tcp_retransmit_skb(sk, head, 1);
		u32 queued = 0;

		for (struct sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
		     skb = tcp_write_queue_next(sk, skb))
			queued += tcp_skb_pcount(skb);
		head = tcp_write_queue_head(sk);
		KTEST_CASE_EQ(t, name, err, 0);
		KTEST_CASE_EQ(t, name, TCP_SKB_CB(head)->seq, tp->snd_una);
		KTEST_CASE_EQ(t, name, queued, SEGS - 1);
		KTEST_CASE_EQ(t, name, tp->packets_out, queued);
		KTEST_CASE_EQ(t, name, tp->retrans_out, 1u);
		release_sock(sk);
		sock_release(srv);
	}
	kfree(out);
	kfree(in);
}


/*
 * Option values at their limits and how they read back: a defer-accept
 * time is kept as the SYN-ACK retransmissions whose time-outs (1 s,
 * doubling) reach it and reads back as their sum; a FIN-WAIT-2 lifetime
 * past tcp_fin_timeout, or 0, reads back as that default and a negative
 * one as -1; keepalive and SYN counts outside their ranges are refused and
 * leave the value as it was; a user time-out is kept in whole ticks.
 * Read-only and unknown option numbers are refused both ways.
 */
void option_values_at_their_limits(struct ktest *t)
{
	constexpr int SAME = -100000; /* the value read back is the one set */
	constexpr int UNREAD = -100001; /* not read back */
	static const struct {
		const char *name;
		int opt, val, err, read;
	} cases[] = {
		{ "defer accept 1 s", TCP_DEFER_ACCEPT, 1, 0, 1 },
		{ "defer accept 2 s is two retransmissions", TCP_DEFER_ACCEPT, 2, 0, 3 },
		{ "defer accept 3 s", TCP_DEFER_ACCEPT, 3, 0, 3 },
		{ "defer accept 10 s is four retransmissions", TCP_DEFER_ACCEPT, 10, 0, 15 },
		{ "a negative defer accept is none", TCP_DEFER_ACCEPT, -5, 0, 0 },
		{ "FIN-WAIT-2 lifetime within the default", TCP_LINGER2, 10, 0, SAME },
		{ "FIN-WAIT-2 lifetime past the default", TCP_LINGER2, 61, 0, 60 },
		{ "FIN-WAIT-2 lifetime 0 is the default", TCP_LINGER2, 0, 0, 60 },
		{ "a negative FIN-WAIT-2 lifetime is no wait", TCP_LINGER2, -5, 0, -1 },
		{ "keepalive idle 32767 s", TCP_KEEPIDLE, 32767, 0, SAME },
		{ "keepalive idle 0 s", TCP_KEEPIDLE, 0, -EINVAL, 32767 },
		{ "keepalive idle 32768 s", TCP_KEEPIDLE, 32768, -EINVAL, 32767 },
		{ "keepalive interval 5 s", TCP_KEEPINTVL, 5, 0, SAME },
		{ "keepalive interval 0 s", TCP_KEEPINTVL, 0, -EINVAL, 5 },
		{ "127 keepalive probes", TCP_KEEPCNT, 127, 0, SAME },
		{ "128 keepalive probes", TCP_KEEPCNT, 128, -EINVAL, 127 },
		{ "no keepalive probes", TCP_KEEPCNT, 0, -EINVAL, 127 },
		{ "127 SYN retries", TCP_SYNCNT, 127, 0, SAME },
		{ "128 SYN retries", TCP_SYNCNT, 128, -EINVAL, 127 },
		{ "no SYN retries", TCP_SYNCNT, 0, -EINVAL, 127 },
		{ "a window clamp of 0 on a connection", TCP_WINDOW_CLAMP, 0, -EINVAL, UNREAD },
		{ "a user time-out of 1 ms is one tick", TCP_USER_TIMEOUT, 1, 0, 4 },
		{ "no user time-out", TCP_USER_TIMEOUT, 0, 0, SAME },
		{ "an unsent low-water mark of all ones", TCP_NOTSENT_LOWAT, -1, 0, SAME },
		{ "Fast Open on a connection", TCP_FASTOPEN, 5, -EINVAL, UNREAD },
		{ "save SYN takes 0 or 1", TCP_SAVE_SYN, 2, -EINVAL, 0 },
		{ "option 0", 0, 1, -ENOPROTOOPT, UNREAD },
		{ "the connection record is read-only", TCP_INFO, 1, -ENOPROTOOPT, UNREAD },
		{ "the congestion information is read-only", TCP_CC_INFO, 1, -ENOPROTOOPT, UNREAD },
		{ "the saved SYN is read-only", TCP_SAVED_SYN, 1, -ENOPROTOOPT, UNREAD },
		{ "option 15", 15, 1, -ENOPROTOOPT, UNREAD },
		{ "option 30", 30, 1, -ENOPROTOOPT, UNREAD },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	tn.net()->ipv4.sysctl_tcp_fin_timeout = 60 * HZ;
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	struct socket *sock = lc.client_sock();

	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, set_int(sock, c.opt, c.val), c.err);
		if (c.read == UNREAD)
			continue;
		int v = -12345, len = sizeof(v);

		KTEST_CASE_EQ(t, c.name, kernel_getsockopt(sock, SOL_TCP, c.opt, reinterpret_cast<char *>(&v), &len), 0);
		KTEST_CASE_EQ(t, c.name, v, c.read == SAME ? c.val : c.read);
	}
	/* The count is kept within its byte. */
	KTEST_EXPECT_EQ(t, set_int(sock, TCP_DEFER_ACCEPT, 0x7fffffff), 0);
	KTEST_EXPECT_EQ(t, (int)inet_csk(lc.client())->icsk_accept_queue.rskq_defer_accept, 255);
	static const int unreadable[] = { 0, TCP_MD5SIG, 15, TCP_REPAIR_OPTIONS, 30, -1 };

	for (const int opt : unreadable) {
		int v, len = sizeof(v);

		KTEST_CASE_EQ(t, "an option that cannot be read",
			      kernel_getsockopt(sock, SOL_TCP, opt, reinterpret_cast<char *>(&v), &len), -ENOPROTOOPT);
	}
}

/*
 * The connection record is cut to the caller's length and nothing past it
 * is written; a listener's record carries its accept queue's length and
 * limit where a connection has its packets in flight and SACKed.
 */
void connection_record_cut_to_the_callers_length(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());

	KTEST_ASSERT(t, lc.ok());
	union {
		struct tcp_info ti;
		unsigned char bytes[sizeof(struct tcp_info)];
	} got;
	int len = 100;

	memset(&got, 0xee, sizeof(got));
	KTEST_EXPECT_EQ(t, kernel_getsockopt(lc.client_sock(), SOL_TCP, TCP_INFO, reinterpret_cast<char *>(&got), &len),
			0);
	KTEST_EXPECT_EQ(t, len, 100);
	KTEST_EXPECT_EQ(t, got.ti.tcpi_state, TCP_ESTABLISHED);
	bool untouched = true;

	for (size_t i = 100; i < sizeof(got); i++)
		untouched &= got.bytes[i] == 0xee;
	KTEST_EXPECT(t, untouched);

	/* A second connection waits in the accept queue. */
	KSock cl(tn.net());
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin.sin_port = __builtin_bswap16(lc.port());
	KTEST_ASSERT(t, kernel_connect(cl.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(lc.listener()->sk->sk_ack_backlog) == 1; }));
	len = sizeof(got);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(lc.listener(), SOL_TCP, TCP_INFO, reinterpret_cast<char *>(&got), &len), 0);
	KTEST_EXPECT_EQ(t, len, (int)sizeof(struct tcp_info));
	KTEST_EXPECT_EQ(t, got.ti.tcpi_state, TCP_LISTEN);
	KTEST_EXPECT_EQ(t, got.ti.tcpi_unacked, 1U);
	KTEST_EXPECT_EQ(t, got.ti.tcpi_sacked, 8U);
}

/*
 * An urgent byte read out of band: normal reads (peeks alike) stop at the
 * mark, where the at-mark ioctl says so; the byte is read once, the second
 * time refused; a peek of length 0 reports it truncated and leaves it;
 * the next normal read passes over it; at the mark, poll counts the urgent
 * byte on top of a receive low-water mark of INT_MAX without wrapping. Kept
 * in line, it is part of the stream and an out-of-band read is refused.
 */
void urgent_byte_read_once_out_of_band(struct ktest *t)
{
	auto send = [](struct socket *s, const char *b, int n, int flags) {
		struct kvec kv = { const_cast<char *>(b), (size_t)n };
		struct msghdr m = {};

		m.msg_flags = flags;
		return kernel_sendmsg(s, &m, &kv, 1, (size_t)n);
	};
	auto recv = [](struct socket *s, char *b, int n, int flags, int *mflags = nullptr) {
		struct kvec kv = { b, (size_t)n };
		struct msghdr m = {};
		const int r = kernel_recvmsg(s, &m, &kv, 1, (size_t)n, flags);

		if (mflags)
			*mflags = m.msg_flags;
		return r;
	};
	static const struct {
		const char *name;
		int in_line;
		int readable; /* at the start */
		const char *second; /* the normal read after the first */
	} cases[] = {
		{ "out of band", 0, 3, "ef" },
		{ "kept in line", 1, 6, "def" },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		LoopConn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		struct socket *s = lc.client_sock(), *r = lc.server_sock();
		int v = c.in_line;

		KTEST_ASSERT(t, kernel_setsockopt(r, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<char *>(&v), sizeof(v)) == 0);
		KTEST_CASE_EQ(t, c.name, send(s, "abcd", 4, MSG_OOB), 4);
		KTEST_CASE_EQ(t, c.name, send(s, "ef", 2, 0), 2);
		struct tcp_sock *tp = tcp_sk(lc.server());

		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq) == 6; }));
		char buf[16] = {};
		int answ = -1, mflags = 0;

		KTEST_CASE_EQ(t, c.name, kernel_sock_ioctl(r, FIONREAD, reinterpret_cast<unsigned long>(&answ)), 0);
		KTEST_CASE_EQ(t, c.name, answ, c.readable);
		KTEST_CASE_EQ(t, c.name, recv(r, buf, sizeof(buf), MSG_PEEK), 3);
		KTEST_CASE_EQ(t, c.name, recv(r, buf, sizeof(buf), MSG_PEEK), 3);
		KTEST_CASE_EQ(t, c.name, recv(r, buf, sizeof(buf), 0), 3);
		KTEST_CASE_EQ(t, c.name, memcmp(buf, "abc", 3), 0);
		KTEST_CASE_EQ(t, c.name, kernel_sock_ioctl(r, SIOCATMARK, reinterpret_cast<unsigned long>(&answ)), 0);
		KTEST_CASE_EQ(t, c.name, answ, 1);
		/* Three bytes are no INT_MAX, with or without the urgent byte counted on top. */
		auto set_lowat = [r](int lowat) {
			return kernel_setsockopt(r, SOL_SOCKET, SO_RCVLOWAT, reinterpret_cast<char *>(&lowat), sizeof(lowat));
		};

		KTEST_CASE_EQ(t, c.name, set_lowat(INT_MAX), 0);
		KTEST_CASE_EQ(t, c.name, tcp_poll(nullptr, r, nullptr) & POLLIN, 0U);
		KTEST_CASE_EQ(t, c.name, set_lowat(1), 0);
		KTEST_CASE_EQ(t, c.name, tcp_poll(nullptr, r, nullptr) & POLLIN, (unsigned int)POLLIN);
		if (!c.in_line) {
			KTEST_CASE_EQ(t, c.name, recv(r, buf, 0, MSG_OOB | MSG_PEEK, &mflags), 0);
			KTEST_CASE_EQ(t, c.name, mflags & (MSG_OOB | MSG_TRUNC), MSG_OOB | MSG_TRUNC);
			KTEST_CASE_EQ(t, c.name, recv(r, buf, 4, MSG_OOB | MSG_PEEK), 1);
			KTEST_CASE_EQ(t, c.name, recv(r, buf, 4, MSG_OOB), 1);
			KTEST_CASE_EQ(t, c.name, buf[0], 'd');
		}
		KTEST_CASE_EQ(t, c.name, recv(r, buf, 4, MSG_OOB), -EINVAL);
		const int n = (int)strlen(c.second);

		KTEST_CASE_EQ(t, c.name, recv(r, buf, sizeof(buf), MSG_PEEK), n);
		KTEST_CASE_EQ(t, c.name, recv(r, buf, sizeof(buf), 0), n);
		KTEST_CASE_EQ(t, c.name, memcmp(buf, c.second, (size_t)n), 0);
		KTEST_CASE_EQ(t, c.name, tp->urg_data, 0);
	}
}


/*
 * /proc/net/tcp6 of a namespace with an IPv6 listener on ::1, one
 * connection to it and, once that closed, the client's TIME-WAIT record:
 * the header, each address as four words of its bytes in memory, the
 * states, the timer codes (0 for an idle connection, 3 for the record),
 * lines ending at their last field without padding; /proc/net/tcp of the
 * same namespace lists none of them.
 */
void ipv6_listing_lines(struct ktest *t)
{
	constexpr size_t SIZE = 4096;
	constexpr const char *LOOP = "00000000000000000000000001000000";
	static const char header[] = "  sl  local_address                         remote_address                        st "
				     "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	char *text = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, text);
	{
		Loop6Conn lc(tn.net());

		KTEST_ASSERT(t, lc.ok());
		struct sock *c = lc.client_sock()->sk;
		const unsigned int lport = inet_sk(lc.server_sock()->sk)->inet_num, cport = inet_sk(c)->inet_num;
		char want[160];
		auto lines = [&] {
			int n = 0;

			for (const char *p = text; (p = strchr(p, '\n')) != nullptr; p++)
				n++;
			return n;
		};

		netns_proc(tn.net(), "net/tcp6", text, SIZE);
		KTEST_EXPECT_EQ(t, strncmp(text, header, sizeof(header) - 1), 0);
		KTEST_EXPECT_EQ(t, lines(), 4);
		KTEST_EXPECT(t, strstr(text, " \n") == nullptr);
		snprintf(want, sizeof(want), "%s:%04X 00000000000000000000000000000000:0000 0A 00000000:00000000 00:", LOOP,
			 lport);
		KTEST_EXPECT(t, strstr(text, want) != nullptr);
		snprintf(want, sizeof(want), "%s:%04X %s:%04X 01 00000000:00000000 00:00000000 00000000 ", LOOP, cport, LOOP,
			 lport);
		KTEST_EXPECT(t, strstr(text, want) != nullptr);
		snprintf(want, sizeof(want), "%s:%04X %s:%04X 01 00000000:00000000 00:00000000 00000000 ", LOOP, lport, LOOP,
			 cport);
		KTEST_EXPECT(t, strstr(text, want) != nullptr);
		netns_proc(tn.net(), "net/tcp", text, SIZE);
		KTEST_EXPECT_EQ(t, strlen(text), (size_t)150);

		/* The client closes first: it keeps the tuple in TIME-WAIT. */
		KTEST_EXPECT_EQ(t, kernel_sock_shutdown(lc.client_sock(), SHUT_WR), 0);
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(c->sk_state) == TCP_FIN_WAIT2; }));
		KTEST_EXPECT_EQ(t, kernel_sock_shutdown(lc.server_sock(), SHUT_WR), 0);
		KTEST_ASSERT(t, wait_for([&] { return READ_ONCE(c->sk_state) == TCP_CLOSE; }));
		netns_proc(tn.net(), "net/tcp6", text, SIZE);
		snprintf(want, sizeof(want), "%s:%04X %s:%04X 06 00000000:00000000 03:", LOOP, cport, LOOP, lport);
		const char *tw = strstr(text, want);

		KTEST_EXPECT(t, tw != nullptr);
		if (tw) {
			/* The record's time left in clock ticks of 100 a second, at most its 60 s. */
			unsigned long left = 0;

			KTEST_EXPECT_EQ(t, sscanf(tw + strlen(want), "%lx", &left), 1);
			KTEST_EXPECT(t, left > 0 && left <= 60 * 100);
		}
		KTEST_EXPECT(t, strstr(text, " \n") == nullptr);
	}
	kfree(text);
}


/*
 * The repair options ask for the network administrator and a socket in
 * the state each works in: refused without the right, on a listener,
 * outside repair mode and on values out of range, both ways; a refused
 * one leaves the socket as it was. A congestion-control name is taken up
 * to its 15th byte whether or not it is terminated.
 */
void repair_options_need_the_right_and_the_state(struct ktest *t)
{
	enum Who { CLIENT, LISTENER, CLOSED };
	enum Mode { PLAIN, UNPRIVILEGED, REPAIRING };
	static const struct {
		const char *name;
		Who who;
		Mode mode;
		int opt, val, err;
	} cases[] = {
		{ "repair without the right", CLIENT, UNPRIVILEGED, TCP_REPAIR, 1, -EPERM },
		{ "repair of a listener", LISTENER, PLAIN, TCP_REPAIR, 1, -EPERM },
		{ "repair of a closed socket", CLOSED, PLAIN, TCP_REPAIR, 1, 0 },
		{ "queue choice outside repair", CLIENT, PLAIN, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE, -EPERM },
		{ "a negative queue", CLIENT, REPAIRING, TCP_REPAIR_QUEUE, -1, -EINVAL },
		{ "queue sequence of a connection", CLIENT, REPAIRING, TCP_QUEUE_SEQ, 5, -EPERM },
		{ "queue sequence without a queue", CLOSED, REPAIRING, TCP_QUEUE_SEQ, 5, -EINVAL },
		{ "timestamp outside repair", CLIENT, PLAIN, TCP_TIMESTAMP, 5, -EPERM },
		{ "repair options outside repair", CLIENT, PLAIN, TCP_REPAIR_OPTIONS, 0, -EINVAL },
		{ "repair options of a closed socket", CLOSED, REPAIRING, TCP_REPAIR_OPTIONS, 0, -EPERM },
		{ "repair window outside repair", CLIENT, PLAIN, TCP_REPAIR_WINDOW, 0, -EPERM },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	LoopConn lc(tn.net());
	KSock closed(tn.net());

	KTEST_ASSERT(t, lc.ok() && closed.get());
	for (const auto &c : cases) {
		struct socket *sock = c.who == CLIENT ? lc.client_sock() : c.who == LISTENER ? lc.listener() : closed.get();
		struct tcp_sock *tp = tcp_sk(sock->sk);
		const u32 write_seq = tp->write_seq, rcv_nxt = tp->rcv_nxt, tsoffset = tp->tsoffset;
		const struct tcp_options_received rx_opt = tp->rx_opt;
		const u8 queue = tp->repair_queue;
		const struct cred *old = nullptr;
		struct cred *cred = nullptr;

		if (c.mode == REPAIRING)
			KTEST_CASE_EQ(t, c.name, set_int(sock, TCP_REPAIR, 1), 0);
		if (c.mode == UNPRIVILEGED) {
			cred = prepare_creds();
			KTEST_ASSERT(t, cred);
			cap_lower(&cred->cap_effective, CAP_NET_ADMIN);
			old = override_creds(cred);
		}
		/* A record-sized value: an option entry (code 3, a window scale of 15) or a window of zeros. */
		u32 val[5] = { (u32)c.val, 0, 0, 0, 0 };
		unsigned int len = sizeof(int);

		if (c.opt == TCP_REPAIR_OPTIONS) {
			val[0] = TCPOPT_WINDOW;
			val[1] = 15;
			len = 8;
		} else if (c.opt == TCP_REPAIR_WINDOW) {
			len = sizeof(struct tcp_repair_window);
		}
		KTEST_CASE_EQ(t, c.name, kernel_setsockopt(sock, SOL_TCP, c.opt, reinterpret_cast<char *>(val), len), c.err);
		if (old) {
			revert_creds(old);
			put_cred(cred);
		}
		if (c.err) {
			KTEST_CASE_EQ(t, c.name, tp->write_seq, write_seq);
			KTEST_CASE_EQ(t, c.name, tp->rcv_nxt, rcv_nxt);
			KTEST_CASE_EQ(t, c.name, tp->tsoffset, tsoffset);
			KTEST_CASE_EQ(t, c.name, memcmp(&tp->rx_opt, &rx_opt, sizeof(rx_opt)), 0);
			KTEST_CASE_EQ(t, c.name, (int)tp->repair, c.mode == REPAIRING ? 1 : 0);
			if (c.mode != REPAIRING)
				KTEST_CASE_EQ(t, c.name, tp->repair_queue, queue);
		}
		if (tp->repair)
			KTEST_CASE_EQ(t, c.name, set_int(sock, TCP_REPAIR, 0), 0);
	}
	/* In repair on the connection: a window scale above 14 is too big; reading back what is refused outside. */
	struct socket *sock = lc.client_sock();
	struct tcp_repair_window w = {};
	int len = sizeof(w), v = -1;

	KTEST_EXPECT_EQ(t, kernel_getsockopt(sock, SOL_TCP, TCP_REPAIR_WINDOW, reinterpret_cast<char *>(&w), &len), -EPERM);
	len = sizeof(v);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(sock, SOL_TCP, TCP_REPAIR_QUEUE, reinterpret_cast<char *>(&v), &len), -EINVAL);
	KTEST_ASSERT(t, set_int(sock, TCP_REPAIR, 1) == 0);
	const struct tcp_repair_opt big = { TCPOPT_WINDOW, 15u << 16 };

	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_TCP, TCP_REPAIR_OPTIONS,
					     reinterpret_cast<char *>(const_cast<struct tcp_repair_opt *>(&big)), sizeof(big)),
			-EFBIG);
	len = sizeof(w) - 1;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(sock, SOL_TCP, TCP_REPAIR_WINDOW, reinterpret_cast<char *>(&w), &len), -EINVAL);
	len = sizeof(w);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(sock, SOL_TCP, TCP_REPAIR_WINDOW, reinterpret_cast<char *>(&w), &len), 0);
	KTEST_EXPECT_EQ(t, w.rcv_wup, tcp_sk(sock->sk)->rcv_wup);
	/* A window larger than the largest one seen is refused. */
	w.max_window = w.snd_wnd - 1;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_TCP, TCP_REPAIR_WINDOW, reinterpret_cast<char *>(&w), sizeof(w)),
			-EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sock, TCP_REPAIR, 0), 0);

	static const struct {
		const char *name;
		const char *text;
		unsigned int len;
		int err;
	} names[] = {
		{ "an empty name", "reno", 0, -EINVAL },
		{ "a name cut by its length", "renoxyz", 4, 0 },
		{ "sixteen bytes without an end", "renoxxxxxxxxxxxx", 16, -ENOENT },
		{ "fifteen of a longer one are the name", "renoxxxxxxxxxxxxxxxx", 20, -ENOENT },
		{ "a name and its end", "reno", 5, 0 },
	};
	char reno[] = "reno";

	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_TCP, TCP_CONGESTION, reno, sizeof(reno) - 1), 0);
	for (const auto &n : names) {
		char buf[24] = {};

		memcpy(buf, n.text, strlen(n.text));
		KTEST_CASE_EQ(t, n.name, kernel_setsockopt(sock, SOL_TCP, TCP_CONGESTION, buf, n.len), n.err);
		char got[TCP_CA_NAME_MAX] = {};

		len = sizeof(got);
		KTEST_CASE_EQ(t, n.name, kernel_getsockopt(sock, SOL_TCP, TCP_CONGESTION, got, &len), 0);
		KTEST_CASE_EQ(t, n.name, strcmp(got, "reno"), 0);
	}
}

} // namespace

KTEST_SUITE(tcp, KTEST_CASE(page_write_refused_for_memory_leaves_no_empty_buffer), KTEST_CASE(fastopen_syn_data_within_the_mss), KTEST_CASE(synack_without_a_queued_syn_refused), KTEST_CASE(original_data_sent_counts_no_syn), KTEST_CASE(probing_starts_at_the_base_mss_on_both_families), KTEST_CASE(synack_offers_the_routes_advertised_mss), KTEST_CASE(first_rate_samples_application_limited), KTEST_CASE(write_timer_returns_the_reserve), KTEST_CASE(sendmsg_clears_the_no_space_mark_only_in_async_mode), KTEST_CASE(repair_receive_queue_write_takes_no_control_messages), KTEST_CASE(zero_window_probe_timer_time_outs), KTEST_CASE(sequence_arithmetic), KTEST_CASE(segments_below_the_minimum_ttl_dropped), KTEST_CASE(ipv6_segments_below_the_minimum_hop_count_dropped), KTEST_CASE(ipv6_offload_packets_above_the_mtu_sent), KTEST_CASE(ipv6_path_mtu_reduction_resends_in_flight), KTEST_CASE(acknowledged_data_confirms_the_neighbour), KTEST_CASE(path_mtu_update_rebuilds_the_route), KTEST_CASE(path_mtu_reduction_by_discovery_mode), KTEST_CASE(backlog_limit_and_linear_charge), KTEST_CASE(time_wait_expiry_counted_by_length), KTEST_CASE(accept_without_a_connection), KTEST_CASE(simultaneous_open_answers_without_cwr), KTEST_CASE(synsent_syn_checked_by_paws), KTEST_CASE(connect_takes_the_routes_congestion_control), KTEST_CASE(abort_without_a_route_counted), KTEST_CASE(connect_takes_the_routes_window_metrics), KTEST_CASE(route_window_locked_at_zero_clamps_nothing), KTEST_CASE(keepalive_ends_at_the_user_timeout), KTEST_CASE(keepalive_idle_counts_the_time_spent), KTEST_CASE(tcp_options_ranges_and_effects), KTEST_CASE(request_starts_without_a_socket_cookie), KTEST_CASE(fin_joins_the_last_buffer_under_pressure), KTEST_CASE(transmit_hashes_and_route_advice), KTEST_CASE(synack_owner), KTEST_CASE(ipv6_time_wait_keeps_class_and_label), KTEST_CASE(ipv6_reset_routed_in_the_masters_domain), KTEST_CASE(ipv6_segment_through_a_layer3_slave_found_as_the_masters), KTEST_CASE(listener_lookup_of_layer3_slave_segments), KTEST_CASE(fast_path_and_zero_window_counted), KTEST_CASE(deferred_accept_waits_for_data), KTEST_CASE(malformed_segments_counted), KTEST_CASE(congestion_framework_rules), KTEST_CASE(congestion_module_held_by_its_sockets), KTEST_CASE(disconnect_leaves_a_fresh_socket), KTEST_CASE(repair_connect_starts_without_the_old_window), KTEST_CASE(ecn_capable_data_on_both_families), KTEST_CASE(segment_marks_and_ack_accounting), KTEST_CASE(orphans_closed_with_their_namespace), KTEST_CASE(scoreboard_leak_cleared_when_nothing_is_in_flight), KTEST_CASE(hole_filled_by_the_original_is_reordering), KTEST_CASE(window_offered_from_free_space), KTEST_CASE(cwr_buffer_marked_for_segmentation), KTEST_CASE(congestion_module_told_of_every_ack_sample), KTEST_CASE(disordered_data_enters_quick_ack_mode), KTEST_CASE(ack_stamp_reported_by_the_ack_that_covers_its_byte), KTEST_CASE(partial_undo_without_sack_raises_reordering),
	    KTEST_CASE(option_parsing), KTEST_CASE(initial_window),
	    KTEST_CASE(cubic_root_table), KTEST_CASE(cubic_reduction), KTEST_CASE(cubic_parameters),
	    KTEST_CASE(bind_rules), KTEST_CASE(control_sockets_of_a_namespace), KTEST_CASE(cached_input_route_only_with_a_reference), KTEST_CASE(listing_read_in_pieces_lists_each_listener_once), KTEST_CASE(sockets_allocated_counts_every_socket), KTEST_CASE(socket_memory_stays_a_tcp_socket_for_lockless_readers), KTEST_CASE(reads_busy_poll_the_device_queue), KTEST_CASE(lookups_of_a_loopback_connection), KTEST_CASE(device_bound_ends_meet_over_a_local_address),
	    KTEST_CASE(ipv6_icmp_error_looked_up_on_the_recorded_interface), KTEST_CASE(time_wait_record),
	    KTEST_CASE(option_parsing_settings), KTEST_CASE(paws_rules), KTEST_CASE(delayed_ack_due_while_owned), KTEST_CASE(route_quickack_acknowledges_at_once), KTEST_CASE(first_rtt_sample_against_the_routes_least_time_out), KTEST_CASE(cached_rtt_seeds_the_time_out_above_the_least_one), KTEST_CASE(sack_scoreboard), KTEST_CASE(reno_sack_emulation),
	    KTEST_CASE(mstamp_delta_and_order), KTEST_CASE(rack_marks_by_send_time), KTEST_CASE(delivery_rate_samples),
	    KTEST_CASE(syn_cookie_encoding), KTEST_CASE(syn_cookie_encoding_v6), KTEST_CASE(timestamps_and_paws), KTEST_CASE(acks_older_than_the_window_challenged), KTEST_CASE(data_after_close_aborts), KTEST_CASE(partly_old_segments_in_pages), KTEST_CASE(ofo_tree_orders), KTEST_CASE(receive_queueing_reports_what_came_twice), KTEST_CASE(segments_counted_as_they_arrive), KTEST_CASE(acks_outside_the_send_sequence_logged_when_debugging), KTEST_CASE(socket_calls_record_the_flow_for_steering), KTEST_CASE(syn_cookie_connections), KTEST_CASE(cookie_connections_asked_of_the_security_module), KTEST_CASE(syn_cookies_on_overflow),
	    KTEST_CASE(time_wait_segments), KTEST_CASE(time_wait_resets_signed_as_without_a_socket), KTEST_CASE(time_wait_segments_obey_the_inbound_policy), KTEST_CASE(fastopen_option_parsing), KTEST_CASE(fin_wait2_record_segments), KTEST_CASE(segments_refused_when_synchronised), KTEST_CASE(challenge_acks_within_the_host_budget), KTEST_CASE(connect_over_time_wait), KTEST_CASE(transfer_over_a_lossy_link),
	    KTEST_CASE(a_sender_waits_for_its_buffers_below), KTEST_CASE(loss_probe_waits_for_a_copy_in_the_device), KTEST_CASE(first_send_buffer_charged_by_force), KTEST_CASE(first_received_buffer_charged_by_force), KTEST_CASE(fin_drops_what_waits_beyond_it), KTEST_CASE(received_data_charged_from_the_reserve_or_the_pool), KTEST_CASE(send_buffer_room_is_what_was_asked),
	    KTEST_CASE(segments_borrow_the_socket_route), KTEST_CASE(bulk_transfer_sends_large_buffers),
	    KTEST_CASE(rate_based_congestion_control), KTEST_CASE(sndbuf_expand_for_a_huge_window),
	    KTEST_CASE(chosen_losses_repaired_with_sack), KTEST_CASE(a_long_write_takes_its_acks_between_buffers),
	    KTEST_CASE(retransmissions_end_at_retries2), KTEST_CASE(retransmission_give_up_times),
	    KTEST_CASE(thin_stream_time_out_without_an_estimate), KTEST_CASE(retransmission_counts_stay_at_their_limit),
	    KTEST_CASE(retransmission_walk_repairs_holes),
	    KTEST_CASE(retransmitted_syn_falls_back_from_ecn), KTEST_CASE(spurious_timeout_undone),
	    KTEST_CASE(reordering_undone), KTEST_CASE(tail_loss_repaired_by_a_probe),
	    KTEST_CASE(short_flight_recovered_early), KTEST_CASE(reneged_sacks_time_out_early),
	    KTEST_CASE(recovery_sends_in_proportion), KTEST_CASE(loss_marking_in_multi_segment_buffers), KTEST_CASE(a_probes_duplicate_undoes_nothing),
	    KTEST_CASE(ecn_negotiated_and_marks_answered),
	    KTEST_CASE(ecn_requests_from_syn_flags), KTEST_CASE(urgent_pointer_read),
	    KTEST_CASE(in_kernel_readers_and_aborts), KTEST_CASE(urgent_mark_bounds_the_readable_bytes), KTEST_CASE(unsent_bytes_limit_writability),
	    KTEST_CASE(fastopen_syns_answered), KTEST_CASE(fastopen_key_longer_than_16_bytes_refused), KTEST_CASE(md5_option_located),
	    KTEST_CASE(ip_options_follow_the_connection), KTEST_CASE(options_set_on_a_connection),
	    KTEST_CASE(advertised_mss_leaves_room_for_timestamps), KTEST_CASE(established_segment_options_on_the_wire),
	    KTEST_CASE(source_routed_syn_answered_along_its_route), KTEST_CASE(replies_without_a_socket_echo_ip_options),
	    KTEST_CASE(recycle_check_spares_source_routed_syns), KTEST_CASE(repeated_syns_of_a_request), KTEST_CASE(unsigned_segments_for_a_request_change_nothing), KTEST_CASE(syns_refused_by_a_listener_counted_as_drops), KTEST_CASE(synack_at_the_requests_initial_sequence),
	    KTEST_CASE(syn_sent_checks_the_echo_before_a_reset), KTEST_CASE(deferring_client_holds_the_last_ack),
	    KTEST_CASE(errors_about_a_synack_end_its_request), KTEST_CASE(icmp_errors_about_a_connection), KTEST_CASE(unreachable_host_takes_back_a_back_off),
	    KTEST_CASE(metrics_seed_the_next_connection), KTEST_CASE(metrics_filled_from_the_route), KTEST_CASE(initial_congestion_window_from_the_route), KTEST_CASE(send_copies_into_the_tasks_page), KTEST_CASE(mtu_probes_find_the_path_mtu), KTEST_CASE(receive_queue_merges_and_prunes), KTEST_CASE(small_segments_collapsed_when_memory_runs_out), KTEST_CASE(repaired_connection_carries_on), KTEST_CASE(fin_of_one_segment_passes_a_full_window), KTEST_CASE(prequeue_feeds_a_sleeping_reader), KTEST_CASE(reader_switched_to_low_latency_keeps_its_count), KTEST_CASE(prequeue_processing_counted_once), KTEST_CASE(prequeue_delays_the_ack_by_the_least_time_out), KTEST_CASE(peek_overtaken_by_a_read_starts_over), KTEST_CASE(truncating_read_counts_without_copying), KTEST_CASE(peer_segment_size_learnt_from_arrivals), KTEST_CASE(congestion_control_told_of_ecn_marks_when_it_needs_them), KTEST_CASE(congestion_control_told_of_immediate_and_delayed_acks), KTEST_CASE(pure_ack_charged_a_token), KTEST_CASE(congestion_control_that_needs_ecn_marks_its_packets), KTEST_CASE(passive_open_measures_its_round_trip), KTEST_CASE(syn_backlog_reserve_for_proven_peers),
	    KTEST_CASE(window_restarts_after_idle), KTEST_CASE(small_retransmissions_collapse),
	    KTEST_CASE(autocork_merges_small_writes), KTEST_CASE(sacked_buffers_shifted_together),
	    KTEST_CASE(pages_sent_by_reference), KTEST_CASE(transmit_stamps_requested),
	    KTEST_CASE(zero_window_probes_end_at_the_user_timeout), KTEST_CASE(zero_window_probe_backoff_stays_at_its_limit), KTEST_CASE(user_program_tcp_sock), KTEST_CASE(user_program_tcp6_sock),
	    KTEST_CASE(write_refused_for_memory_leaves_no_empty_buffer), KTEST_CASE(page_write_clears_the_no_space_mark_only_in_async_mode),
	KTEST_CASE(sacked_tail_of_a_thin_stream_resends_the_head),
	KTEST_CASE(forward_retransmitted_hole_lost_once_enough_is_sacked_above),
	KTEST_CASE(reno_recovery_held_until_beyond_its_end),
	    KTEST_CASE(mtu_search_bounded_by_the_route_after_the_handshake), KTEST_CASE(connect_without_a_route_for_its_syn_refused),
	    KTEST_CASE(fastopen_data_left_behind_is_not_pushed),
	    KTEST_CASE(accept_steers_the_flow_of_the_final_ack), KTEST_CASE(final_ack_data_is_no_segment_size_sample),
	    KTEST_CASE(a_completion_while_owned_sends_on_release), KTEST_CASE(route_mss_of_the_timestamp_option_alone),
	    KTEST_CASE(window_field_never_shrinks_an_offer),
	    KTEST_CASE(sent_segments_may_write_their_headers),
	    KTEST_CASE(backed_off_time_outs_stay_at_the_limit),
	    KTEST_CASE(closed_connections_by_what_is_left), KTEST_CASE(repair_options_taken_all_or_none),
	    KTEST_CASE(receive_buffer_follows_the_reader), KTEST_CASE(fastopen_child_disconnect_lets_go_of_its_request), KTEST_CASE(fastopen_count_kept_across_a_second_listen),
	KTEST_CASE(congestion_choice_by_the_allowed_list), KTEST_CASE(cubic_hybrid_slow_start),
	KTEST_CASE(cubic_window_growth), KTEST_CASE(application_limited_marking),
	KTEST_CASE(rack_walk_passes_over_retransmissions),
	    KTEST_CASE(window_update_after_a_long_predicted_transfer), KTEST_CASE(paws_exceptions_on_a_connection),
	    KTEST_CASE(reset_at_the_highest_sack_block), KTEST_CASE(rtt_from_an_echoed_timestamp),
	    KTEST_CASE(sack_scoreboard_splits_and_counts), KTEST_CASE(sacked_buffers_shifted_with_their_counts),
	    KTEST_CASE(sack_blocks_reported_newest_first), KTEST_CASE(fin_and_reset_in_each_state),
	    KTEST_CASE(syn_sent_answers), KTEST_CASE(orphan_fin_acknowledged),
	    KTEST_CASE(scoreboard_counts_hold_over_many_acks), KTEST_CASE(receive_queue_holds_over_many_segments),
	    KTEST_CASE(receive_memory_matches_the_queues_under_pressure),
	    KTEST_CASE(sack_merges_stop_at_the_segment_count_limit), KTEST_CASE(data_beyond_an_out_of_order_fin_is_dropped),
	    KTEST_CASE(time_wait_reuse_rule_of_connects), KTEST_CASE(time_wait_shortened_by_recycling),
	    KTEST_CASE(cookie_options_refused_by_settings), KTEST_CASE(cookie_ack_waits_for_room_in_the_accept_queue),
	    KTEST_CASE(time_wait_overflow_closes_at_once), KTEST_CASE(mapped_time_wait_keeps_the_ipv4_tos),
	    KTEST_CASE(cookie_ack_taken_only_after_a_recent_overflow),
	KTEST_CASE(request_timer_limits_within_its_count), KTEST_CASE(child_of_a_listener_closing_meanwhile),
	KTEST_CASE(failed_child_clone_leaves_receive_stamping_counted),
	KTEST_CASE(time_wait_records_within_the_bucket_limit), KTEST_CASE(time_wait_records_purged_with_their_namespace),
	KTEST_CASE(listener_closed_with_unaccepted_children), KTEST_CASE(request_dropped_while_its_timer_runs),
	    KTEST_CASE(bind_marks_follow_each_owner), KTEST_CASE(bind_rules_across_families),
	    KTEST_CASE(port_search_in_a_small_range),
	    KTEST_CASE(connect_search_over_time_wait_records),
	    KTEST_CASE(listener_chosen_by_score),
	    KTEST_CASE(fastopen_reset_request_keeps_its_place),
	KTEST_CASE(repeated_syn_to_an_old_request_waits_the_longest_interval),
	KTEST_CASE(fastopen_child_synack_timer_stays_capped_and_gives_up),
	KTEST_CASE(synack_resent_by_the_timer_holds_the_key_under_rcu),
	KTEST_CASE(ipv6_icmp_error_for_no_connection_counted_on_its_device),
	KTEST_CASE(mapped_child_failing_early_leaves_the_listeners_ipv6_state),
	KTEST_CASE(ipv6_synack_reflects_the_syns_label),
	KTEST_CASE(md5_pool_taken_by_one_task_at_a_time),
	KTEST_CASE(listing_resumed_after_closes_passes_over_no_later_bucket),
	KTEST_CASE(saved_syn_goes_to_the_child_that_owns_the_request), KTEST_CASE(frag_needed_weighed_by_the_pmtu_setting),
	KTEST_CASE(signed_segments_to_no_socket_answered_through_a_listeners_key),
	KTEST_CASE(child_that_cannot_be_routed_counted_as_a_listen_drop),
	KTEST_CASE(time_wait_syn_taken_by_the_ports_listener), KTEST_CASE(request_of_a_stopped_listener_looked_up_again),
	KTEST_CASE(connect_refuses_what_cannot_be_connected_to), KTEST_CASE(resets_to_segments_for_no_socket),
	KTEST_CASE(icmp_errors_reported_by_type_and_state),
	KTEST_CASE(data_under_an_old_ack_after_close), KTEST_CASE(ack_sample_tells_the_flight_at_send_time),
	KTEST_CASE(segment_refused_below_keeps_its_send_time),
	KTEST_CASE(retransmission_trims_acknowledged_segments_out_of_flight),
	KTEST_CASE(receiver_rtt_taken_from_plausible_echoes),
	KTEST_CASE(receiver_rtt_by_the_window_after_a_long_silence),
	KTEST_CASE(receive_buffer_grows_past_a_gib_read_per_round_trip),
	KTEST_CASE(port_bound_beside_a_connection_kept_from_connects),
	KTEST_CASE(option_values_at_their_limits), KTEST_CASE(connection_record_cut_to_the_callers_length), KTEST_CASE(urgent_byte_read_once_out_of_band),
	KTEST_CASE(failed_connect_gives_its_source_back),
	KTEST_CASE(ipv6_socket_native_again_after_a_mapped_connection),
	KTEST_CASE(window_clamp_set_on_a_connection_bounds_the_offer),
	KTEST_CASE(window_clamp_beyond_int_bounds_nothing),
	KTEST_CASE(ipv6_listing_lines), KTEST_CASE(repair_options_need_the_right_and_the_state),
	KTEST_CASE(ipv6_stream_sockets_splice_and_read_in_place),
	KTEST_CASE(zero_window_user_timeout_counts_from_the_present_episode),
	KTEST_CASE(cookie_child_made_once_for_two_segments),
	KTEST_CASE(fastopen_child_of_a_closing_listener_lets_go_of_its_request_once),
	KTEST_CASE(accepted_connection_keeps_the_listeners_settings),
	KTEST_CASE(signed_segments_with_timestamps_checked_by_paws),
	KTEST_CASE(unused_window_decays_toward_the_used_one),
	KTEST_CASE(port_search_over_a_range_changed_meanwhile));
KTEST_SUITE(tcp_loss_soak, KTEST_CASE(long_transfer_over_a_lossy_link));
KTEST_SUITE(tcp_warn, KTEST_CASE(time_wait_of_a_socket_without_a_bucket), KTEST_CASE(oversized_cc_info_refused));




