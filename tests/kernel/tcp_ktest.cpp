/*
 * TCP inside the kernel: sequence arithmetic across the wrap, option
 * parsing against a table of segments (well-formed and malformed), the
 * initial window and its scale, the bind rules of local ports on kernel
 * sockets, the listener and established lookups of a loopback connection
 * between kernel sockets, malformed segments dropped and counted at the
 * entry of the receive path, and the user program tcp_sock.
 */
#include <varno/ktest.h>
#include <varno/tcp.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/user_namespace.h>
#include <varno/string.h>
#include <varno/err.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/socket.h>
#include <net/ip.h>
#include <varno/delay.h>
#include "ktest_uprog.h"
#include "ktest_testnet.h"
#include <net/snmp.h>
#include <varno/etherdevice.h>
#include <varno/netlink.h>
#include <varno/bottom_half.h>
#include <varno/slab.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/if_addr.h>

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
		tcp_parse_options(skb, &rx, 0);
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

/* A kernel TCP socket, released with its owner. */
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
	struct sock *found = nullptr;

	for (int i = 0; i < 2000; i++) {
		found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
						  A(127, 0, 0, 1), port, 1);
		if (found && found->sk_state == TCP_TIME_WAIT)
			break;
		if (found)
			sock_gen_put(found);
		found = nullptr;
		msleep(1);
	}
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
	release_sock(sk);
	/* Reno stays selectable by anybody; an unknown name is refused. */
	KTEST_EXPECT_EQ(t, tcp_set_congestion_control(sk, "reno"), 0);
	KTEST_EXPECT_STREQ(t, inet_csk(sk)->icsk_ca_ops->name, "reno");
	KTEST_EXPECT_EQ(t, tcp_set_congestion_control(sk, "no-such"), -ENOENT);
}

/*
 * Segments that die at the entry of the receive path, each counted as the
 * statistics files show it: every whole header is an InSegs, a data offset
 * below five words and a checksum that does not verify are InErrs (the
 * latter also InCsumErrors), a segment shorter than a header is not a
 * segment at all. None of them may reach a socket or get an answer.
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
		{ "short of a header", 12, 5, false, 0, 0, 0 },
		{ "data offset 4", 20, 4, false, 1, 1, 0 },
		{ "data offset 0", 20, 0, false, 1, 1, 0 },
		{ "bad checksum", 20, 5, true, 1, 1, 1 },
		{ "bad checksum with data", 120, 5, true, 1, 1, 1 },
		{ "data offset past the end", 20, 15, false, 1, 0, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	for (const auto &c : cases) {
		long in0 = TCP_READ_STATS(net, TCP_MIB_INSEGS), err0 = TCP_READ_STATS(net, TCP_MIB_INERRS);
		long cs0 = TCP_READ_STATS(net, TCP_MIB_CSUMERRORS), rst0 = TCP_READ_STATS(net, TCP_MIB_OUTRSTS);
		struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = IPPROTO_TCP;
		iph->saddr = A(127, 0, 0, 1);
		iph->daddr = A(127, 0, 0, 1);
		iph->tot_len = __builtin_bswap16((u16)(sizeof(*iph) + c.len));
		auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, c.len));
		memset(th, 0, c.len);
		skb_pull(skb, sizeof(*iph));
		skb_reset_transport_header(skb);
		if (c.len >= sizeof(*th)) {
			th->source = __builtin_bswap16(40000);
			th->dest = __builtin_bswap16(9);
			th->doff = c.doff;
			th->syn = 1;
			__tcp_v4_send_check(skb, iph->saddr, iph->daddr);
			if (c.break_csum)
				th->check ^= 0x5a5a;
		}
		skb->ip_summed = CHECKSUM_NONE;
		skb->pkt_type = PACKET_HOST;
		skb->dev = net->loopback_dev;
		KTEST_CASE_EQ(t, c.name, tcp_v4_rcv(skb), 0);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_INSEGS) - in0, c.insegs);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_INERRS) - err0, c.inerrs);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_CSUMERRORS) - cs0, c.csumerrs);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(net, TCP_MIB_OUTRSTS) - rst0, 0);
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
	};
	for (const auto &c : cases) {
		TcpSettings set(c.ts, c.sack, c.ws);
		struct sk_buff *skb = options_segment(c.opts, c.len, c.syn);

		KTEST_ASSERT(t, skb);
		struct tcp_options_received rx = {};

		rx.mss_clamp = 536;
		rx.tstamp_ok = c.tstamp_ok;
		rx.sack_ok = c.sack_ok;
		tcp_parse_options(skb, &rx, c.estab);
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
	tcp_parse_options(skb, &rx, 1);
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

/* A loopback connection of kernel sockets in a namespace of its own. */
class [[nodiscard]] LoopConn {
public:
	explicit LoopConn(struct net *net) : l_(net), c_(net)
	{
		if (!l_.get() || !c_.get() || l_.bind(A(127, 0, 0, 1), 0) || kernel_listen(l_.get(), 8))
			return;
		port_ = l_.port();
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(127, 0, 0, 1);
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

/*
 * A segment as a peer would send it to 127.0.0.1:dport from sport, with the
 * aligned timestamp option (when ts) and len bytes of data.
 */
struct sk_buff *crafted_segment(struct net *net, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, u16 window, bool ts,
				u32 tsval, u32 tsecr, unsigned int len)
{
	unsigned int thlen = sizeof(struct tcphdr) + (ts ? TCPOLEN_TSTAMP_ALIGNED : 0);
	struct sk_buff *skb = alloc_skb(128 + thlen + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = A(127, 0, 0, 1);
	iph->daddr = A(127, 0, 0, 1);
	iph->tot_len = __builtin_bswap16((u16)(sizeof(*iph) + thlen + len));
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, thlen + len));
	memset(th, 0, thlen + len);
	skb_pull(skb, sizeof(*iph));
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
	__tcp_v4_send_check(skb, iph->saddr, iph->daddr);
	skb->ip_summed = CHECKSUM_NONE;
	skb->pkt_type = PACKET_HOST;
	skb->dev = net->loopback_dev;
	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + len + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
	TCP_SKB_CB(skb)->ack_seq = ack;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	return skb;
}

void deliver(struct sk_buff *skb)
{
	local_bh_disable();
	tcp_v4_rcv(skb);
	local_bh_enable();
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

		/* A forged ACK to the listener: no cookie of ours, no connection. */
		long failed0 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESFAILED);
		long recv1 = NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV);
		struct sk_buff *skb = crafted_segment(net, 45678, lc.port(), 1000, 0xdeadbeef, TCPHDR_ACK, 1000, false, 0,
						      0, 0);

		KTEST_ASSERT(t, skb);
		deliver(skb);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESFAILED) - failed0, 1);
		KTEST_CASE_EQ(t, c.name, NET_READ_STATS(net, VARNO_MIB_SYNCOOKIESRECV) - recv1, 0);
		KTEST_CASE_EQ(t, c.name, lc.listener()->sk->sk_ack_backlog, 0U);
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
	struct sock *found = nullptr;

	for (int i = 0; i < 2000; i++) {
		found = __inet_lookup_established(net, &tcp_hashinfo, A(127, 0, 0, 1), __builtin_bswap16(cport),
						  A(127, 0, 0, 1), port, 1);
		if (found && found->sk_state == TCP_TIME_WAIT && inet_twsk(found)->tw_substate == TCP_TIME_WAIT)
			break;
		if (found)
			sock_gen_put(found);
		found = nullptr;
		msleep(1);
	}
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
		enum tcp_tw_status st = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));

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

/* ---- loss: two namespaces over a link that drops frames ---- */

/* Back-to-back devices; the first drops every drop_every-th TCP segment with data it sends. */
struct lossy_priv {
	struct net_device *peer;
	unsigned int drop_every;
	atomic_t data_frames;
	atomic_t dropped;
};

netdev_tx_t lossy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	auto *priv = static_cast<struct lossy_priv *>(netdev_priv(dev));
	struct net_device *peer = priv->peer;

	if (priv->drop_every && skb->len > ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr) &&
	    skb->data[12] == 0x08 && skb->data[13] == 0x00 && skb->data[ETH_HLEN + 9] == IPPROTO_TCP) {
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data + ETH_HLEN + iph->ihl * 4);
		unsigned int payload = __builtin_bswap16(iph->tot_len) - iph->ihl * 4 - th->doff * 4;

		if (payload && (unsigned int)atomic_inc_return(&priv->data_frames) % priv->drop_every == 0) {
			atomic_inc(&priv->dropped);
			dev_kfree_skb_any(skb);
			return NETDEV_TX_OK;
		}
	}
	if (!peer || !(peer->flags & IFF_UP)) {
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	skb_orphan(skb);
	skb_dst_drop(skb);
	skb->protocol = eth_type_trans(skb, peer);
	netif_rx(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops lossy_ops = {
	.ndo_start_xmit = lossy_xmit,
};

void lossy_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &lossy_ops;
}

/* The lossy link between two namespaces, 10.8.0.1/24 (the dropping side) and 10.8.0.2/24. */
class [[nodiscard]] LossyPair {
public:
	explicit LossyPair(unsigned int drop_every)
	{
		if (!a_.net() || !b_.net())
			return;
		const char *names[2] = { "loss0", "loss1" };
		struct net *nets[2] = { a_.net(), b_.net() };
		for (int i = 0; i < 2; i++) {
			dev[i] = alloc_netdev(sizeof(struct lossy_priv), names[i], NET_NAME_USER, lossy_setup);
			if (!dev[i])
				return;
			dev[i]->dev_addr[0] = 0x02;
			dev[i]->dev_addr[5] = (u8)(0x31 + i);
			dev_net_set(dev[i], nets[i]);
			if (register_netdev(dev[i])) {
				free_netdev(dev[i]);
				dev[i] = nullptr;
				return;
			}
		}
		priv(0)->peer = dev[1];
		priv(1)->peer = dev[0];
		for (int i = 0; i < 2; i++) {
			{
				RtnlGuard g;
				dev_open(dev[i]);
			}
			if (add_address(nets[i], dev[i]->ifindex, A(10, 8, 0, (u8)(1 + i)), 24))
				return;
		}
		/* Dropping starts once both ends are addressed: ARP is never lost. */
		priv(0)->drop_every = drop_every;
		ok_ = true;
	}
	~LossyPair()
	{
		for (auto *d : dev) {
			if (d) {
				static_cast<struct lossy_priv *>(netdev_priv(d))->peer = nullptr;
				unregister_netdev(d);
				free_netdev(d);
			}
		}
		rcu_barrier();
	}
	LossyPair(const LossyPair &) = delete;
	LossyPair &operator=(const LossyPair &) = delete;
	bool ok() const { return ok_; }
	struct net *net(int i) const { return i ? b_.net() : a_.net(); }
	struct lossy_priv *priv(int i) const { return static_cast<struct lossy_priv *>(netdev_priv(dev[i])); }
	struct net_device *dev[2] = {};

private:
	TestNet a_, b_;
	bool ok_ = false;
};

u8 loss_pattern(u32 i)
{
	return (u8)(i * 7 + (i >> 11));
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
		struct net *na = lp.net(0), *nb = lp.net(1);
		KSock l(nb), cl(na);
		struct socket *srv = nullptr;

		KTEST_ASSERT(t, l.get() && cl.get());
		KTEST_ASSERT(t, l.bind(A(10, 8, 0, 2), 5001) == 0 && kernel_listen(l.get(), 4) == 0);
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = A(10, 8, 0, 2);
		sin.sin_port = __builtin_bswap16(5001);
		KTEST_ASSERT(t, kernel_connect(cl.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
		KTEST_ASSERT(t, kernel_accept(l.get(), &srv, 0) == 0);
		KTEST_CASE_EQ(t, c.name, !!(tcp_sk(cl.get()->sk)->rx_opt.sack_ok & TCP_SACK_SEEN), !!c.sack);
		long retrans0 = TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS);
		long recov0 = NET_READ_STATS(na, c.recovery_mib);
		u32 sent = 0, got = 0;
		bool intact = true;

		/* One thread drives both ends without blocking; a stall of 20 s fails the row. */
		for (int idle = 0; got < TOTAL && idle < 20000;) {
			bool moved = false;

			if (sent < TOTAL) {
				u32 n = TOTAL - sent < 16384 ? TOTAL - sent : 16384;

				for (u32 i = 0; i < n; i++)
					out[i] = (char)loss_pattern(sent + i);
				struct kvec v = { .iov_base = out, .iov_len = n };
				struct msghdr m = {};

				m.msg_flags = MSG_DONTWAIT;
				int r = kernel_sendmsg(cl.get(), &m, &v, 1, n);

				if (r > 0) {
					sent += (u32)r;
					moved = true;
				}
			}
			struct kvec v = { .iov_base = in, .iov_len = 16384 };
			struct msghdr m = {};
			int r = kernel_recvmsg(srv, &m, &v, 1, 16384, MSG_DONTWAIT);

			if (r > 0) {
				for (int i = 0; i < r; i++)
					if ((u8)in[i] != loss_pattern(got + (u32)i))
						intact = false;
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
		KTEST_CASE_EQ(t, c.name, got, TOTAL);
		KTEST_CASE_EQ(t, c.name, intact, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.priv(0)->dropped) > 0, true);
		KTEST_CASE_EQ(t, c.name, TCP_READ_STATS(na, TCP_MIB_RETRANSSEGS) - retrans0 >= atomic_read(&lp.priv(0)->dropped),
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

void user_program_tcp_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"tcp_sock: fresh statistics",
		"tcp_sock: listen, accept and connect over 127.0.0.1",
		"tcp_sock: echo with half-close",
		"tcp_sock: flow control, ",
		"tcp_sock: errors",
		"tcp_sock: statistics",
		"tcp_sock: syn cookies",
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
		"tcp6_sock: passed",
		nullptr,
	};
	ktest_uprog::check_run(t, { "tcp6_sock", nullptr, lines });
}

} // namespace

KTEST_SUITE(tcp, KTEST_CASE(sequence_arithmetic), KTEST_CASE(malformed_segments_counted),
	    KTEST_CASE(option_parsing), KTEST_CASE(initial_window),
	    KTEST_CASE(cubic_root_table), KTEST_CASE(cubic_reduction),
	    KTEST_CASE(bind_rules), KTEST_CASE(lookups_of_a_loopback_connection), KTEST_CASE(time_wait_record),
	    KTEST_CASE(option_parsing_settings), KTEST_CASE(paws_rules), KTEST_CASE(sack_scoreboard), KTEST_CASE(reno_sack_emulation),
	    KTEST_CASE(syn_cookie_encoding), KTEST_CASE(timestamps_and_paws), KTEST_CASE(syn_cookie_connections), KTEST_CASE(syn_cookies_on_overflow),
	    KTEST_CASE(time_wait_segments), KTEST_CASE(connect_over_time_wait), KTEST_CASE(transfer_over_a_lossy_link),
	    KTEST_CASE(user_program_tcp_sock), KTEST_CASE(user_program_tcp6_sock));
