/*
 * UDP's page pool in a namespace of the cases' own over the loopback:
 * queued datagrams draw pages from udp_memory_allocated and give them back
 * when read and when their socket closes; a table of pool limits (room,
 * none at all) delivers or drops and counts; the net.ipv4.udp_mem,
 * udp_rmem_min and udp_wmem_min rows; and /proc/net/sockstat with the
 * namespace's sockets in use per protocol and the pool's pages; a reader
 * giving a buffer's memory back waits for the socket's lock that queueing
 * holds while it draws on the same forward allocation.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <net/udp.h>
#include <net/ipv6.h>
#include <net/snmp.h>
#include <varno/kthread.h>
#include <varno/rcupdate.h>
#include <varno/err.h>
#include "ktest_testnet.h"
#include "ktest_threads.h"
#include "ktest_netproc.h"

namespace {

constexpr __be32 LOOPBACK = __builtin_bswap32(0x7f000001);
constexpr u16 PORT = 7100;

/* Datagrams waiting on sock, read and counted. */
int drain(struct socket *sock)
{
	static char buf[2048];
	int n = 0;

	for (;;) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };

		if (kernel_recvmsg(sock, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0)
			return n;
		n++;
	}
}

/* The numbers of the sockstat line that starts with label (up to three, in order), or -1 each. */
struct Line {
	long v[3] = { -1, -1, -1 };
};

Line sockstat_line(struct net *net, const char *label)
{
	static char buf[1024];
	Line l;

	net_proc(net, "sockstat", buf, sizeof(buf));
	const char *at = strstr(buf, label);
	if (!at)
		return l;
	const char *end = strchr(at, '\n');
	at += strlen(label);
	for (int i = 0; i < 3 && at < end; i++) {
		while (at < end && (*at < '0' || *at > '9'))
			at++;
		if (at >= end)
			break;
		long v = 0;
		while (at < end && *at >= '0' && *at <= '9')
			v = v * 10 + (*at++ - '0');
		l.v[i] = v;
	}
	return l;
}

/* Waits up to thirty seconds for n datagrams to have reached sock's queue or been dropped there. */
void wait_handled(struct socket *sock, struct net *net, long errors_before, unsigned int n)
{
	for (int i = 0; i < 3000; i++) {
		if (skb_queue_len(&sock->sk->sk_receive_queue) +
			    (unsigned int)(UDP_READ_STATS(net, UDP_MIB_INERRORS) - errors_before) >=
		    n)
			return;
		msleep(10);
	}
}

/* Waits up to thirty seconds for the pool to be back at (or below) pages. */
bool pool_back_to(long pages)
{
	for (int i = 0; i < 3000; i++) {
		if (atomic_long_read(&udp_memory_allocated) <= pages)
			return true;
		msleep(10);
	}
	return false;
}

void queued_datagrams_draw_on_the_pool(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const long before = atomic_long_read(&udp_memory_allocated);
	struct socket *rx = udp_socket(net, LOOPBACK, PORT), *tx = udp_socket(net, LOOPBACK, 0);
	KTEST_ASSERT(t, rx && tx);
	static char data[1000];

	const long errors = UDP_READ_STATS(net, UDP_MIB_INERRORS);
	for (int i = 0; i < 20; i++)
		KTEST_EXPECT_EQ(t, udp_send_bytes(tx, LOOPBACK, PORT, data, sizeof(data)), (int)sizeof(data));
	wait_handled(rx, net, errors, 20);
	KTEST_EXPECT_EQ(t, skb_queue_len(&rx->sk->sk_receive_queue), 20u);
	const long queued = atomic_long_read(&udp_memory_allocated);
	/* Twenty buffers of more than a kilobyte each: at least five pages. */
	KTEST_EXPECT(t, queued >= before + 5);
	KTEST_EXPECT(t, rx->sk->sk_forward_alloc >= 0);
	/* The namespace's two sockets, and the pool as it stands. */
	Line udp = sockstat_line(net, "UDP: ");
	KTEST_EXPECT_EQ(t, udp.v[0], 2);
	KTEST_EXPECT_EQ(t, udp.v[1], atomic_long_read(&udp_memory_allocated));
	KTEST_EXPECT_EQ(t, sockstat_line(net, "UDPLITE: ").v[0], 0);
	KTEST_EXPECT_EQ(t, sockstat_line(net, "RAW: ").v[0], 0);
	KTEST_EXPECT_EQ(t, sockstat_line(net, "TCP: ").v[0], 0);
	KTEST_EXPECT_EQ(t, sockstat_line(net, "FRAG: ").v[0], 0);
	static char head[64];
	net_proc(net, "sockstat", head, sizeof(head));
	KTEST_EXPECT(t, !strncmp(head, "sockets: used ", 14));

	KTEST_EXPECT_EQ(t, drain(rx), 20);
	/* Read, the buffers are uncharged from the socket (its pages it keeps in hand until it closes). */
	KTEST_EXPECT_EQ(t, atomic_read(&rx->sk->sk_rmem_alloc), 0);
	KTEST_EXPECT(t, rx->sk->sk_forward_alloc >= 0);
	for (int i = 0; i < 20; i++)
		udp_send_bytes(tx, LOOPBACK, PORT, data, sizeof(data));
	sock_release(rx);
	sock_release(tx);
	/* Closed with datagrams still queued, every page goes back. */
	KTEST_EXPECT(t, pool_back_to(before));
	KTEST_EXPECT_EQ(t, sockstat_line(net, "UDP: ").v[0], 0);
}

void pool_limits(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const long saved[3] = { sysctl_udp_mem[0], sysctl_udp_mem[1], sysctl_udp_mem[2] };
	static const struct {
		const char *name;
		long low, pressure, high;
		int delivered;
		bool dropped;
	} rows[] = {
		{ "room below the low limit", 1L << 30, 1L << 30, 1L << 30, 8, false },
		/*
		 * Above the low limit a socket still gets its minimum (4096 bytes
		 * of receive memory): the first of these datagrams, each larger.
		 */
		{ "above the low limit, below the high one", 0, 0, 1L << 30, 1, true },
		{ "no room at all", 0, 0, 0, 0, true },
	};
	static char data[4000];
	for (const auto &r : rows) {
		struct socket *rx = udp_socket(net, LOOPBACK, PORT), *tx = udp_socket(net, LOOPBACK, 0);
		KTEST_ASSERT(t, rx && tx);
		const long errors = UDP_READ_STATS(net, UDP_MIB_INERRORS);

		sysctl_udp_mem[0] = r.low;
		sysctl_udp_mem[1] = r.pressure;
		sysctl_udp_mem[2] = r.high;
		for (int i = 0; i < 8; i++)
			udp_send_bytes(tx, LOOPBACK, PORT, data, sizeof(data));
		wait_handled(rx, net, errors, 8);
		for (int i = 0; i < 3; i++)
			sysctl_udp_mem[i] = saved[i];
		KTEST_CASE_EQ(t, r.name, drain(rx), r.delivered);
		KTEST_CASE_EQ(t, r.name, UDP_READ_STATS(net, UDP_MIB_INERRORS) - errors, (long)(8 - r.delivered));
		KTEST_CASE_EQ(t, r.name, r.dropped, atomic_read(&rx->sk->sk_drops) > 0);
		sock_release(rx);
		sock_release(tx);
	}
}

/* The rows are the system's: the first namespace has them. */
void pool_settings(struct ktest *t)
{
	struct net *net = &init_net;
	static char buf[128], want[128];

	snprintf(want, sizeof(want), "%ld\t%ld\t%ld\n", sysctl_udp_mem[0], sysctl_udp_mem[1], sysctl_udp_mem[2]);
	KTEST_EXPECT_STREQ(t, netns_proc(net, "sys/net/ipv4/udp_mem", buf, sizeof(buf)), want);
	/* The high limit is twice the low one, the pressure limit between them. */
	KTEST_EXPECT_EQ(t, sysctl_udp_mem[2], 2 * sysctl_udp_mem[0]);
	KTEST_EXPECT(t, sysctl_udp_mem[0] < sysctl_udp_mem[1] && sysctl_udp_mem[1] < sysctl_udp_mem[2]);
	KTEST_EXPECT_STREQ(t, netns_proc(net, "sys/net/ipv4/udp_rmem_min", buf, sizeof(buf)), "4096\n");
	KTEST_EXPECT_STREQ(t, netns_proc(net, "sys/net/ipv4/udp_wmem_min", buf, sizeof(buf)), "4096\n");
}

struct one_read {
	struct socket *sock;
	int ret;
	bool done;
};

int read_one(void *data)
{
	auto *r = static_cast<one_read *>(data);
	static char buf[2048];
	struct msghdr mh = {};
	struct kvec v = { buf, sizeof(buf) };

	r->ret = kernel_recvmsg(r->sock, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Queueing charges a datagram to the socket's forward allocation under the
 * socket's bottom-half lock; a reader on another processor gives a read
 * datagram's memory back to it. Without the lock the two updates of the
 * one counter could each undo the other's, and the pages a socket closes
 * with went missing from the pool or were returned twice (after a run of
 * twelve UDP stressors on four processors the pool kept a page with no
 * socket left). While a holder of the lock keeps it, a reader's datagram
 * is copied, but its memory comes back only once the lock is free.
 */
void reader_gives_memory_back_under_the_socket_lock(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static const struct {
		const char *name;
		int family;
	} rows[] = {
		{ "IPv4 socket", PF_INET },
		{ "IPv6 socket reading an IPv4 datagram", PF_INET6 },
	};
	static char data[1000];
	for (const auto &r : rows) {
		const long before = atomic_long_read(&udp_memory_allocated);
		struct socket *rx;
		KTEST_ASSERT(t, !sock_create_kern(net, r.family, SOCK_DGRAM, IPPROTO_UDP, &rx));
		int err;
		if (r.family == PF_INET) {
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_port = __builtin_bswap16(PORT);
			err = kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		} else {
			struct sockaddr_in6 sin6 = {};
			sin6.sin6_family = AF_INET6;
			sin6.sin6_port = __builtin_bswap16(PORT);
			err = kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6));
		}
		KTEST_CASE_EQ(t, r.name, err, 0);
		struct socket *tx = udp_socket(net, LOOPBACK, 0);
		KTEST_ASSERT(t, tx);
		const long errors = UDP_READ_STATS(net, UDP_MIB_INERRORS);
		for (int i = 0; i < 2; i++)
			KTEST_CASE_EQ(t, r.name, udp_send_bytes(tx, LOOPBACK, PORT, data, sizeof(data)), (int)sizeof(data));
		wait_handled(rx, net, errors, 2);
		KTEST_CASE_EQ(t, r.name, skb_queue_len(&rx->sk->sk_receive_queue), 2u);

		struct sock *sk = rx->sk;
		bh_lock_sock(sk);
		const int held = sk->sk_forward_alloc;
		const int rmem = atomic_read(&sk->sk_rmem_alloc);
		one_read rd = { rx, 0, false };
		struct task_struct *th = kthread_run(read_one, &rd, "ktest_udprd");
		KTEST_ASSERT(t, !IS_ERR(th));
		/* The datagram is off the queue, its memory still on the socket. */
		KTEST_CASE_EQ(t, r.name,
			      ktest_threads::yield_until([&] { return ktest_threads::is_done(rd.done); }, 200000000ULL),
			      false);
		KTEST_CASE_EQ(t, r.name, sk->sk_forward_alloc, held);
		KTEST_CASE_EQ(t, r.name, atomic_read(&sk->sk_rmem_alloc), rmem);
		bh_unlock_sock(sk);
		KTEST_CASE_EQ(t, r.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(rd.done); }),
			      true);
		kthread_stop(th);
		KTEST_CASE_EQ(t, r.name, rd.ret, (int)sizeof(data));
		KTEST_CASE_EQ(t, r.name, atomic_read(&sk->sk_rmem_alloc) < rmem, true);
		KTEST_CASE_EQ(t, r.name, drain(rx), 1);
		sock_release(rx);
		sock_release(tx);
		/* Every page the socket drew is back once it is gone (the next case counts from there). */
		KTEST_CASE_EQ(t, r.name, pool_back_to(before), true);
	}
}

/*
 * An IPv6 UDP socket draws on the same pool as IPv4's: its queued datagrams
 * take pages, and one that turns IPv4 (IP6_OPT_ADDRFORM) with datagrams
 * still queued gives back only what they took. Had the IPv6 socket drawn
 * nothing, reading them as an IPv4 socket would return pages it never
 * took, and the pool would count less than its sockets hold.
 */
void ipv6_sockets_draw_on_the_same_pool(struct ktest *t)
{
	/*
	 * The pool is counted against: what earlier cases' namespaces and
	 * sockets still hold goes back first, not while this case counts.
	 */
	net_ns_barrier();
	rcu_barrier();
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const long before = atomic_long_read(&udp_memory_allocated);
	struct socket *rx;
	KTEST_ASSERT(t, !sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &rx));
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = __builtin_bswap16(PORT);
	KTEST_ASSERT(t, !kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)));
	struct socket *tx = udp_socket(net, LOOPBACK, 0);
	KTEST_ASSERT(t, tx);
	struct sockaddr_in from = {};
	int flen = sizeof(from);
	KTEST_ASSERT(t, !kernel_getsockname(tx, reinterpret_cast<struct sockaddr *>(&from), &flen));
	/* Connected to the sender's IPv4-mapped address, as the conversion needs. */
	sin6.sin6_port = from.sin_port;
	sin6.sin6_addr.s6_addr32[2] = __builtin_bswap32(0xffff);
	sin6.sin6_addr.s6_addr32[3] = LOOPBACK;
	KTEST_ASSERT(t, !kernel_connect(rx, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6), 0));

	static char data[1000];
	const long errors = UDP_READ_STATS(net, UDP_MIB_INERRORS);
	for (int i = 0; i < 20; i++)
		KTEST_EXPECT_EQ(t, udp_send_bytes(tx, LOOPBACK, PORT, data, sizeof(data)), (int)sizeof(data));
	wait_handled(rx, net, errors, 20);
	KTEST_EXPECT_EQ(t, skb_queue_len(&rx->sk->sk_receive_queue), 20u);
	KTEST_EXPECT(t, atomic_long_read(&udp_memory_allocated) >= before + 5);
	KTEST_EXPECT_EQ(t, sockstat_line(net, "UDP: ").v[1], atomic_long_read(&udp_memory_allocated));

	int v4 = PF_INET;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(rx, SOL_IPV6, IP6_OPT_ADDRFORM, reinterpret_cast<char *>(&v4), sizeof(v4)),
			0);
	KTEST_EXPECT_EQ(t, drain(rx), 20);
	KTEST_EXPECT_EQ(t, atomic_read(&rx->sk->sk_rmem_alloc), 0);
	KTEST_EXPECT(t, rx->sk->sk_forward_alloc >= 0);
	KTEST_EXPECT(t, atomic_long_read(&udp_memory_allocated) >= before);
	sock_release(rx);
	sock_release(tx);
	KTEST_EXPECT(t, pool_back_to(before));
	KTEST_EXPECT_EQ(t, atomic_long_read(&udp_memory_allocated), before);
}

/* A receiving and a sending UDP socket of one family over the namespace's loopback. */
struct LoopPair {
	bool v6;
	struct socket *rx = nullptr, *tx = nullptr;
	struct sockaddr_in6 to6 = {};

	LoopPair(struct net *net, int family) : v6(family == PF_INET6)
	{
		to6.sin6_family = AF_INET6;
		to6.sin6_port = __builtin_bswap16(PORT);
		to6.sin6_addr.s6_addr32[3] = __builtin_bswap32(1); /* ::1 */
		if (!v6) {
			rx = udp_socket(net, LOOPBACK, PORT);
			tx = udp_socket(net, LOOPBACK, 0);
		} else if (sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &rx) ||
			   sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &tx) ||
			   kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&to6), sizeof(to6))) {
			release();
		}
	}
	~LoopPair() { release(); }
	LoopPair(const LoopPair &) = delete;
	LoopPair &operator=(const LoopPair &) = delete;
	bool ok() const { return rx && tx; }
	void release()
	{
		if (rx)
			sock_release(rx);
		if (tx)
			sock_release(tx);
		rx = tx = nullptr;
	}
	int send(const void *data, size_t len)
	{
		if (!v6)
			return udp_send_bytes(tx, LOOPBACK, PORT, data, len);
		struct msghdr mh = {};
		struct kvec v = { const_cast<void *>(data), len };
		mh.msg_name = &to6;
		mh.msg_namelen = sizeof(to6);
		return kernel_sendmsg(tx, &mh, &v, 1, len);
	}
	long stat(struct net *net, int field) const
	{
		return v6 ? (long)UDP6_READ_STATS(net, field) : (long)UDP_READ_STATS(net, field);
	}
	/* Datagrams waiting in rx's backlog, and the largest one's true size. */
	unsigned int backlogged(unsigned int *largest = nullptr) const
	{
		unsigned int n = 0, big = 0;

		for (struct sk_buff *b = READ_ONCE(rx->sk->sk_backlog.head); b; b = READ_ONCE(b->next)) {
			n++;
			big = b->truesize > big ? b->truesize : big;
		}
		if (largest)
			*largest = big;
		return n;
	}
	/* Waits until sent datagrams have all been queued, held in the backlog or refused. */
	void wait_handled(struct net *net, long errors_before, unsigned int sent) const
	{
		for (int i = 0; i < 3000; i++) {
			if (skb_queue_len(&rx->sk->sk_receive_queue) + backlogged() +
				    (unsigned int)(stat(net, UDP_MIB_INERRORS) - errors_before) >=
			    sent)
				return;
			msleep(10);
		}
	}
};

/*
 * A datagram the receive buffer has no room for is one drop of its socket
 * and one receive-buffer error, whether it found the owner away (queued at
 * once) or holding the socket (held in the backlog, or refused there): the
 * socket's drop count, the error counters and what was read add up to
 * what was sent. Each drop counted twice made SO_RXQ_OVFL and
 * /proc/net/udp report twice the datagrams lost.
 */
void buffer_drops_counted_once(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static const struct {
		const char *name;
		int family;
		bool owned;
	} rows[] = {
		{ "IPv4, owner away", PF_INET, false },
		{ "IPv4, owner holds the socket", PF_INET, true },
		{ "IPv6, owner away", PF_INET6, false },
		{ "IPv6, owner holds the socket", PF_INET6, true },
	};
	static char data[1000];
	constexpr int SENT = 24;
	for (const auto &r : rows) {
		LoopPair lp(net, r.family);
		KTEST_ASSERT(t, lp.ok());
		struct socket *rx = lp.rx;
		/* Room for a few datagrams, in the queue and in the backlog alike. */
		rx->sk->sk_rcvbuf = 8192;
		rx->sk->sk_sndbuf = 8192;
		const long errors = lp.stat(net, UDP_MIB_INERRORS);
		const long rcvbuf = lp.stat(net, UDP_MIB_RCVBUFERRORS);
		const int drops = atomic_read(&rx->sk->sk_drops);

		if (r.owned)
			lock_sock(rx->sk);
		for (int i = 0; i < SENT; i++)
			KTEST_CASE_EQ(t, r.name, lp.send(data, sizeof(data)), (int)sizeof(data));
		/* Everything sent has been queued, held in the backlog or refused (owner holding it: before it lets go). */
		lp.wait_handled(net, errors, SENT);
		if (r.owned)
			release_sock(rx->sk);
		const int read = drain(rx);
		const long lost = lp.stat(net, UDP_MIB_INERRORS) - errors;
		KTEST_CASE_EQ(t, r.name, read > 0 && read < SENT, true);
		KTEST_CASE_EQ(t, r.name, (long)read + lost, (long)SENT);
		KTEST_CASE_EQ(t, r.name, (long)(atomic_read(&rx->sk->sk_drops) - drops), lost);
		KTEST_CASE_EQ(t, r.name, lp.stat(net, UDP_MIB_RCVBUFERRORS) - rcvbuf, lost);
	}
}

/*
 * While the owner holds the socket, arriving datagrams wait in its backlog
 * within the receive buffer, as they would on the queue: a socket with a
 * small SO_RCVBUF held no more than that for its owner, not the receive
 * plus the send buffer (which let a 8 KiB receiver hold some 200 KiB).
 */
void backlog_kept_within_the_receive_buffer(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	static char data[1000];
	constexpr unsigned int SENT = 40;
	static const struct {
		const char *name;
		int family;
	} rows[] = {
		{ "IPv4", PF_INET },
		{ "IPv6", PF_INET6 },
	};
	for (const auto &r : rows) {
		LoopPair lp(net, r.family);
		KTEST_ASSERT(t, lp.ok());
		struct sock *sk = lp.rx->sk;
		sk->sk_rcvbuf = 8192;
		/* The send buffer alone would take every datagram sent. */
		KTEST_CASE_EQ(t, r.name, sk->sk_sndbuf > (int)(SENT * 4096), true);
		const long errors = lp.stat(net, UDP_MIB_INERRORS);
		const long rcvbuf = lp.stat(net, UDP_MIB_RCVBUFERRORS);

		lock_sock(sk);
		for (unsigned int i = 0; i < SENT; i++)
			KTEST_CASE_EQ(t, r.name, lp.send(data, sizeof(data)), (int)sizeof(data));
		lp.wait_handled(net, errors, SENT);
		unsigned int largest = 0;
		const unsigned int held = lp.backlogged(&largest);
		const int held_bytes = sk->sk_backlog.len;
		const long refused = lp.stat(net, UDP_MIB_INERRORS) - errors;
		const long refused_rcvbuf = lp.stat(net, UDP_MIB_RCVBUFERRORS) - rcvbuf;
		release_sock(sk);
		/* Up to the buffer, and the one datagram that crossed it; the rest refused as out of room. */
		KTEST_CASE_EQ(t, r.name, held > 0 && held < SENT, true);
		KTEST_CASE_EQ(t, r.name, held_bytes - (int)largest <= sk->sk_rcvbuf, true);
		KTEST_CASE_EQ(t, r.name, (long)held + refused, (long)SENT);
		KTEST_CASE_EQ(t, r.name, refused_rcvbuf, refused);
		/* What waited is read once the owner lets go (the queue takes what the buffer holds). */
		const int read = drain(lp.rx);
		KTEST_CASE_EQ(t, r.name, read > 0 && read <= (int)held, true);
	}
}

} // namespace

KTEST_SUITE(udp_mem, KTEST_CASE(queued_datagrams_draw_on_the_pool), KTEST_CASE(pool_limits),
	    KTEST_CASE(pool_settings),
	    KTEST_CASE(reader_gives_memory_back_under_the_socket_lock),
	    KTEST_CASE(ipv6_sockets_draw_on_the_same_pool),
	    KTEST_CASE(buffer_drops_counted_once), KTEST_CASE(backlog_kept_within_the_receive_buffer));
