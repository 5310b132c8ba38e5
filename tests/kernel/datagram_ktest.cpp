/*
 * The datagram and buffer helpers of the socket core: taking and peeking at
 * queued datagrams (offsets, empty datagrams, shared buffers, errors), the
 * wait's verdicts, reading the error queue, /proc/net/protocols, trimmed
 * checksum checks, writable packet heads and paged allocations; and the
 * route-entry helpers: writable metrics, a device going away, and the
 * per-processor route cache of tunnels.
 */
#include <varno/ktest.h>
#include <varno/datagram.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/delay.h>
#include <varno/kernel.h>
#include <varno/uaccess.h>
#include <varno/migrate_disable.h>
#include <varno/rtnetlink.h>
#include <net/errqueue.h>
#include <net/dst.h>
#include <net/dst_cache.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/errqueue.h>
#include <uapi/varno/in.h>
#include "ktest_testnet.h"
#include "ktest_procfs.h"
#include "ktest_user_page.h"
#include "ktest_log.h"
#include <varno/ratelimit.h>
#include <varno/net_utils.h>
#include <varno/nsproxy.h>
#include <varno/cred.h>
#include <varno/kstrtox.h>
#include <varno/datagram.h>
#include <varno/uio.h>
#include <varno/checksum.h>
#include <varno/gfp.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/ioctls.h>
#include <varno/tcp.h>

namespace {

/* A netlink socket whose receive queue the cases fill by hand. */
class [[nodiscard]] QueueSock {
public:
	QueueSock()
	{
		if (sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &sock_))
			sock_ = nullptr;
	}
	~QueueSock()
	{
		if (sock_)
			sock_release(sock_);
	}
	QueueSock(const QueueSock &) = delete;
	QueueSock &operator=(const QueueSock &) = delete;
	struct sock *sk() const { return sock_->sk; }
	bool ok() const { return sock_ != nullptr; }
	/* Queue a datagram of len bytes, each byte its tag; the buffer is returned unreferenced. */
	struct sk_buff *queue(unsigned int len, u8 tag)
	{
		struct sk_buff *skb = alloc_skb(len + 1, GFP_KERNEL);

		if (!skb)
			return nullptr;
		memset(skb_put(skb, len), tag, len);
		skb_queue_tail(&sk()->sk_receive_queue, skb);
		return skb;
	}

private:
	struct socket *sock_ = nullptr;
};

/* Peeks walk whole datagrams by offset; an empty one is returned once; takes leave the offset alone. */
void peeks_and_takes(struct ktest *t)
{
	QueueSock q;

	KTEST_ASSERT(t, q.ok());
	struct sock *sk = q.sk();
	struct sk_buff *last;
	int peeked, off, err;

	KTEST_ASSERT(t, q.queue(0, 'z') && q.queue(5, 'a') && q.queue(3, 'b'));
	/* The walk by offsets is a peek offset's. */
	sk->sk_peek_off = 0;
	static const struct {
		const char *name;
		int off;		/* the peek offset asked for */
		unsigned int len;	/* the datagram found (~0: none) */
		int off_out;		/* the offset left inside it */
		int peeked_out;		/* what its peeked bit said before */
	} peeks[] = {
		{ "empty datagram first", 0, 0, 0, 0 },
		{ "empty datagram seen: skipped", 0, 5, 0, 0 },
		{ "into the second", 6, 3, 1, 0 },
		{ "past everything", 8, ~0U, 0, 0 },
		{ "seen again", 2, 5, 2, 1 },
	};
	for (const auto &c : peeks) {
		off = c.off;
		struct sk_buff *skb = __skb_try_recv_datagram(sk, MSG_PEEK, &peeked, &off, &err, &last);
		if (c.len == ~0U) {
			KTEST_CASE_EQ(t, c.name, skb == nullptr, true);
			KTEST_CASE_EQ(t, c.name, err, -EAGAIN);
			KTEST_CASE_EQ(t, c.name, last == sk->sk_receive_queue.prev, true);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, skb != nullptr, true);
		if (!skb)
			continue;
		KTEST_CASE_EQ(t, c.name, skb->len, c.len);
		KTEST_CASE_EQ(t, c.name, off, c.off_out);
		KTEST_CASE_EQ(t, c.name, peeked, c.peeked_out);
		KTEST_CASE_EQ(t, c.name, (int)skb->peeked, 1);
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&sk->sk_receive_queue), 3U);
		kfree_skb(skb);
	}

	/* A shared buffer is replaced in the queue by a clone before it is marked. */
	struct sk_buff *shared = q.queue(4, 'c');
	KTEST_ASSERT(t, shared);
	skb_get(shared);
	off = 8;
	struct sk_buff *skb = __skb_try_recv_datagram(sk, MSG_PEEK, &peeked, &off, &err, &last);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT(t, skb != shared);
	KTEST_EXPECT_EQ(t, (int)shared->peeked, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->users), 1);
	KTEST_EXPECT(t, skb_peek_tail(&sk->sk_receive_queue) == skb);
	kfree_skb(skb);
	kfree_skb(shared);

	/* Takes come in order and leave the offset as given. */
	const unsigned int order[] = { 0, 5, 3, 4 };
	for (unsigned int len : order) {
		off = 7;
		skb = __skb_try_recv_datagram(sk, 0, &peeked, &off, &err, &last);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, skb->len, len);
		KTEST_EXPECT_EQ(t, off, 7);
		kfree_skb(skb);
	}
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));

	/* A pending error comes first, once. */
	KTEST_ASSERT(t, q.queue(2, 'd'));
	sk->sk_err = EPIPE;
	off = 0;
	KTEST_EXPECT(t, !__skb_try_recv_datagram(sk, 0, &peeked, &off, &err, &last));
	KTEST_EXPECT_EQ(t, err, -EPIPE);
	skb = skb_recv_datagram(sk, 0, 1, &err);
	KTEST_EXPECT(t, skb && skb->len == 2);
	kfree_skb(skb);
}

/* The wait's verdicts: new data, a shut receive side, an unconnected connection socket, a time-out. */
void wait_verdicts(struct ktest *t)
{
	QueueSock q;

	KTEST_ASSERT(t, q.ok());
	struct sock *sk = q.sk();
	struct sk_buff *last = reinterpret_cast<struct sk_buff *>(&sk->sk_receive_queue);
	int err = 12345;
	long timeo = 1;

	KTEST_EXPECT_EQ(t, __skb_wait_for_more_packets(sk, &err, &timeo, last), 0);
	KTEST_EXPECT_EQ(t, err, 12345);
	KTEST_EXPECT_EQ(t, timeo, 0L);
	/* Something arrived since last was read: no sleep. */
	KTEST_ASSERT(t, q.queue(1, 'x'));
	timeo = 1000;
	KTEST_EXPECT_EQ(t, __skb_wait_for_more_packets(sk, &err, &timeo, last), 0);
	KTEST_EXPECT_EQ(t, timeo, 1000L);
	skb_queue_purge(&sk->sk_receive_queue);

	sk->sk_shutdown |= RCV_SHUTDOWN;
	KTEST_EXPECT_EQ(t, __skb_wait_for_more_packets(sk, &err, &timeo, last), 1);
	KTEST_EXPECT_EQ(t, err, 0);
	sk->sk_shutdown &= ~RCV_SHUTDOWN;

	/* Connection types: only an established or listening socket may wait. */
	unsigned short type = sk->sk_type;
	unsigned char state = sk->sk_state;
	static const struct {
		const char *name;
		unsigned short type;
		unsigned char state;
		int ret;
	} cases[] = {
		{ "closed stream", SOCK_STREAM, TCP_CLOSE, -ENOTCONN },
		{ "closed sequenced packets", SOCK_SEQPACKET, TCP_CLOSE, -ENOTCONN },
		{ "listening sequenced packets", SOCK_SEQPACKET, TCP_LISTEN, 0 },
		{ "closed datagrams", SOCK_DGRAM, TCP_CLOSE, 0 },
	};
	for (const auto &c : cases) {
		sk->sk_type = c.type;
		sk->sk_state = c.state;
		err = 0;
		timeo = 1;
		int ret = __skb_wait_for_more_packets(sk, &err, &timeo, last);
		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		KTEST_CASE_EQ(t, c.name, err, c.ret);
	}
	sk->sk_type = type;
	sk->sk_state = state;
}

using ktest_user::with_kernel_ds;

/* The error queue: data, truncation, the extended error as the caller's control message. */
void error_queue_reading(struct ktest *t)
{
	QueueSock q;

	KTEST_ASSERT(t, q.ok());
	struct sock *sk = q.sk();
	char data[8];
	alignas(8) unsigned char ctl[128];
	struct msghdr msg = {};
	struct kvec v = { data, 3 };

	iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &v, 1, 3);
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	KTEST_EXPECT_EQ(t, with_kernel_ds([&] { return sock_recv_errqueue(sk, &msg, 3, SOL_IP, 11); }), -EAGAIN);

	struct sk_buff *skb = alloc_skb(16, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	memcpy(skb_put(skb, 5), "hello", 5);
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_data = 77;
	KTEST_ASSERT(t, sock_queue_err_skb(sk, skb) == 0);

	int n = with_kernel_ds([&] { return sock_recv_errqueue(sk, &msg, 3, SOL_IP, 11); });
	KTEST_EXPECT_EQ(t, n, 3);
	KTEST_EXPECT_EQ(t, memcmp(data, "hel", 3), 0);
	KTEST_EXPECT(t, msg.msg_flags & MSG_TRUNC);
	KTEST_EXPECT(t, msg.msg_flags & MSG_ERRQUEUE);
	auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
	KTEST_EXPECT_EQ(t, cm->cmsg_level, SOL_IP);
	KTEST_EXPECT_EQ(t, cm->cmsg_type, 11);
	KTEST_EXPECT_EQ(t, cm->cmsg_len, CMSG_LEN(sizeof(struct sock_extended_err)));
	const auto *ee = reinterpret_cast<const struct sock_extended_err *>(CMSG_DATA(cm));
	KTEST_EXPECT_EQ(t, ee->ee_errno, (u32)ENOMSG);
	KTEST_EXPECT_EQ(t, ee->ee_data, 77U);
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));
}

int error_reports;
void count_error_report(struct sock *)
{
	error_reports++;
}

/*
 * Queueing on the error queue charges the receive memory and refuses a
 * buffer that would bring it to the receive buffer; taking one off makes
 * the next buffer's error the socket's pending one, reported only when
 * there is one.
 */
void error_queue_charge_and_pending_error(struct ktest *t)
{
	QueueSock q;

	KTEST_ASSERT(t, q.ok());
	struct sock *sk = q.sk();
	sk->sk_error_report = count_error_report;
	static const u32 errnos[] = { EMSGSIZE, ENOMSG, 0 };
	struct sk_buff *first = alloc_skb(16, GFP_KERNEL);
	KTEST_ASSERT(t, first);
	const int truesize = (int)first->truesize;
	/* Room for the three buffers and not one more. */
	sk->sk_rcvbuf = 3 * truesize + 1;
	for (unsigned int i = 0; i < ARRAY_SIZE(errnos); i++) {
		struct sk_buff *skb = i ? alloc_skb(16, GFP_KERNEL) : first;

		KTEST_ASSERT(t, skb);
		memset(SKB_EXT_ERR(skb), 0, sizeof(struct sock_exterr_skb));
		SKB_EXT_ERR(skb)->ee.ee_errno = errnos[i];
		KTEST_EXPECT_EQ(t, sock_queue_err_skb(sk, skb), 0);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 3 * truesize);
	struct sk_buff *extra = alloc_skb(16, GFP_KERNEL);
	KTEST_ASSERT(t, extra);
	KTEST_EXPECT_EQ(t, sock_queue_err_skb(sk, extra), -ENOMEM);
	KTEST_EXPECT(t, extra->sk == nullptr && extra->destructor == nullptr);
	kfree_skb(extra);

	static const struct {
		const char *name;
		int pending;	/* sk_err after the take */
		int reports;	/* error reports so far */
	} takes[] = {
		{ "the next one has an error", ENOMSG, 1 },
		{ "the next one has none", 0, 1 },
		{ "the last one taken", 0, 1 },
	};
	error_reports = 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(takes); i++) {
		const auto &c = takes[i];

		sk->sk_err = EIO;
		struct sk_buff *skb = sock_dequeue_err_skb(sk);
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, SKB_EXT_ERR(skb)->ee.ee_errno, errnos[i]);
		KTEST_CASE_EQ(t, c.name, sk->sk_err, c.pending);
		KTEST_CASE_EQ(t, c.name, error_reports, c.reports);
		kfree_skb(skb);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_rmem_alloc), (int)(ARRAY_SIZE(takes) - 1 - i) * truesize);
	}
	KTEST_EXPECT(t, sock_dequeue_err_skb(sk) == nullptr);
	sk->sk_err = 0;
}

/*
 * Transmit stamps on the error queue: a copy of the sent data or only the
 * stamp (always allowed), software or device time, the identifier when
 * asked for, nothing with data for a socket without raw-network rights
 * while data is not allowed, nothing beyond the receive buffer; a driver's
 * clone and a wireless status report keep the socket's count balanced.
 */
void transmit_stamps_reach_the_error_queue(struct ktest *t)
{
	QueueSock q;

	KTEST_ASSERT(t, q.ok());
	struct sock *sk = q.sk();
	const int allow_before = sysctl_tstamp_allow_data;
	const int rcvbuf_before = sk->sk_rcvbuf;
	struct skb_shared_hwtstamps hw = {};

	hw.hwtstamp = 987654321;
	static const struct {
		const char *name;
		int allow;	/* sysctl_tstamp_allow_data */
		u16 tsflags;
		bool hw;	/* device time given */
		int tstype;
		bool small_rcvbuf;
		bool queued;
		unsigned int len; /* bytes the stamp carries */
		u32 ee_data;
	} cases[] = {
		{ "a copy, software time", 1, 0, false, SCM_TSTAMP_SND, false, true, 5, 0 },
		{ "the stamp only, device time", 1, SOF_TIMESTAMPING_OPT_TSONLY, true, SCM_TSTAMP_SCHED, false, true, 0, 0 },
		{ "the identifier is the buffer's key", 1, SOF_TIMESTAMPING_OPT_ID, false, SCM_TSTAMP_ACK, false, true, 5,
		  1234 },
		{ "no data without the right", 0, 0, false, SCM_TSTAMP_SND, false, false, 0, 0 },
		{ "the stamp only without the right", 0, SOF_TIMESTAMPING_OPT_TSONLY, false, SCM_TSTAMP_SND, false, true,
		  0, 0 },
		{ "no room in the receive buffer", 1, 0, false, SCM_TSTAMP_SND, true, false, 0, 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *orig = alloc_skb(64, GFP_KERNEL);

		KTEST_ASSERT(t, orig);
		memcpy(skb_put(orig, 5), "hello", 5);
		skb_shinfo(orig)->tx_flags = SKBTX_SW_TSTAMP;
		skb_shinfo(orig)->tskey = 1234;
		sysctl_tstamp_allow_data = c.allow;
		sk->sk_tsflags = c.tsflags;
		sk->sk_rcvbuf = c.small_rcvbuf ? 1 : rcvbuf_before;
		__skb_tstamp_tx(orig, c.hw ? &hw : nullptr, sk, c.tstype);
		sysctl_tstamp_allow_data = allow_before;
		sk->sk_rcvbuf = rcvbuf_before;
		KTEST_CASE_EQ(t, c.name, atomic_read(&orig->users), 1);
		KTEST_CASE_EQ(t, c.name, orig->len, 5U);
		struct sk_buff *skb = sock_dequeue_err_skb(sk);

		KTEST_CASE_EQ(t, c.name, skb != nullptr, c.queued);
		if (skb) {
			const struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);

			KTEST_CASE_EQ(t, c.name, skb->len, c.len);
			KTEST_CASE_EQ(t, c.name, serr->ee.ee_errno, (u32)ENOMSG);
			KTEST_CASE_EQ(t, c.name, serr->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
			KTEST_CASE_EQ(t, c.name, serr->ee.ee_info, (u32)c.tstype);
			KTEST_CASE_EQ(t, c.name, serr->ee.ee_data, c.ee_data);
			KTEST_CASE_EQ(t, c.name, skb_shinfo(skb)->tskey, 1234U);
			KTEST_CASE_EQ(t, c.name, (int)skb_shinfo(skb)->tx_flags, (int)SKBTX_SW_TSTAMP);
			if (c.hw)
				KTEST_CASE_EQ(t, c.name, (s64)skb_hwtstamps(skb)->hwtstamp, (s64)hw.hwtstamp);
			else
				KTEST_CASE_EQ(t, c.name, skb->tstamp != 0, true);
			KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_rmem_alloc), (int)skb->truesize);
			kfree_skb(skb);
		}
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_rmem_alloc), 0);
		KTEST_CASE_EQ(t, c.name, sk->sk_err, 0);
		kfree_skb(orig);
	}
	sk->sk_tsflags = 0;

	/* A driver's clone holds the socket until its stamp is queued; a wireless report likewise. */
	struct sk_buff *orig = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, orig);
	memcpy(skb_put(orig, 5), "hello", 5);
	skb_set_owner_w(orig, sk);
	const int refs = atomic_read(&sk->sk_refcnt);
	struct sk_buff *clone = skb_clone_sk(orig);
	KTEST_ASSERT(t, clone);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs + 1);
	skb_complete_tx_timestamp(clone, &hw);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, SKB_EXT_ERR(skb)->ee.ee_info, (u32)SCM_TSTAMP_SND);
	KTEST_EXPECT_EQ(t, (s64)skb_hwtstamps(skb)->hwtstamp, (s64)hw.hwtstamp);
	KTEST_EXPECT_EQ(t, skb->len, 5U);
	kfree_skb(skb);

	clone = skb_clone_sk(orig);
	KTEST_ASSERT(t, clone);
	skb_complete_wifi_ack(clone, true);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);
	skb = sock_dequeue_err_skb(sk);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, SKB_EXT_ERR(skb)->ee.ee_origin, SO_EE_ORIGIN_TXSTATUS);
	KTEST_EXPECT_EQ(t, SKB_EXT_ERR(skb)->ee.ee_errno, (u32)ENOMSG);
	KTEST_EXPECT_EQ(t, (int)skb->wifi_acked_valid, 1);
	KTEST_EXPECT_EQ(t, (int)skb->wifi_acked, 1);
	kfree_skb(skb);
	kfree_skb(orig);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(sk), 0);
}

/* A loopback address of the family and port, as a socket address of its own size. */
struct LoopAddr {
	union {
		struct sockaddr_in v4;
		struct sockaddr_in6 v6;
	} u = {};
	int len = 0;

	LoopAddr(int family, u16 port)
	{
		if (family == PF_INET) {
			u.v4.sin_family = AF_INET;
			u.v4.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
			u.v4.sin_port = __builtin_bswap16(port);
			len = sizeof(u.v4);
		} else {
			u.v6.sin6_family = AF_INET6;
			u.v6.sin6_addr.s6_addr[15] = 1;
			u.v6.sin6_port = __builtin_bswap16(port);
			len = sizeof(u.v6);
		}
	}
	struct sockaddr *sa() { return reinterpret_cast<struct sockaddr *>(&u); }
};

/*
 * UDP with a peek offset: each peek returns the bytes after the last one
 * peeked, across datagrams; a read takes the first datagram whole and moves
 * the offset back by its length; the queue's size is the next payload's.
 */
void udp_peeks_move_the_peek_offset(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const int families[] = { PF_INET, PF_INET6 };
	for (int family : families) {
		const char *name = family == PF_INET ? "IPv4" : "IPv6";
		struct socket *s = nullptr;

		KTEST_ASSERT(t, sock_create_kern(tn.net(), family, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
		LoopAddr addr(family, 5557);
		KTEST_CASE_EQ(t, name, kernel_bind(s, addr.sa(), addr.len), 0);
		int zero = 0;
		KTEST_CASE_EQ(t, name,
			      kernel_setsockopt(s, SOL_SOCKET, SO_PEEK_OFF, reinterpret_cast<char *>(&zero), sizeof(zero)),
			      0);
		static const char *const sent[] = { "abcdef", "ghi" };
		for (const char *m : sent) {
			struct msghdr msg = {};
			struct kvec v = { const_cast<char *>(m), strlen(m) };

			msg.msg_name = addr.sa();
			msg.msg_namelen = addr.len;
			KTEST_CASE_EQ(t, name, kernel_sendmsg(s, &msg, &v, 1, strlen(m)), (int)strlen(m));
		}
		for (int i = 0; i < 200 && skb_queue_len(&s->sk->sk_receive_queue) < 2; i++)
			msleep(5);
		int inq = -1;
		KTEST_CASE_EQ(t, name, with_kernel_ds([&] {
			return s->sk->sk_prot->ioctl(s->sk, TIOCINQ, (unsigned long)&inq);
		}), 0);
		KTEST_CASE_EQ(t, name, inq, 6);

		static const struct {
			bool peek;
			size_t room;
			int got;	/* bytes, or the error */
			const char *bytes;
			int off_after;
		} steps[] = {
			{ true, 3, 3, "abc", 3 },   { true, 3, 3, "def", 6 },     { true, 2, 2, "gh", 8 },
			{ false, 10, 6, "abcdef", 2 }, { true, 5, 1, "i", 3 }, { true, 5, -EAGAIN, "", 3 },
			{ false, 10, 3, "ghi", 0 },
		};
		for (const auto &c : steps) {
			char buf[16] = {};
			struct msghdr msg = {};
			struct kvec v = { buf, c.room };
			const int n = kernel_recvmsg(s, &msg, &v, 1, c.room, (c.peek ? MSG_PEEK : 0) | MSG_DONTWAIT);

			KTEST_CASE_EQ(t, name, n, c.got);
			KTEST_CASE_EQ(t, name, memcmp(buf, c.bytes, strlen(c.bytes)), 0);
			KTEST_CASE_EQ(t, name, s->sk->sk_peek_off, c.off_after);
		}
		sock_release(s);
	}
}

/*
 * UDP's queue holds payload only, so a datagram with no payload is an empty
 * buffer: without a peek offset every peek returns it again, as the read
 * after them does; with one, a peek moves past it to the next datagram.
 */
void udp_empty_datagram_peeks(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		int family;
		bool peek_off;
		int got[4]; /* peek, peek, read, read */
	} cases[] = {
		{ "IPv4, no peek offset", PF_INET, false, { 0, 0, 0, 2 } },
		{ "IPv4, peek offset 0", PF_INET, true, { 0, 2, 0, 2 } },
		{ "IPv6, no peek offset", PF_INET6, false, { 0, 0, 0, 2 } },
		{ "IPv6, peek offset 0", PF_INET6, true, { 0, 2, 0, 2 } },
	};
	for (const auto &c : cases) {
		struct socket *s = nullptr;

		KTEST_CASE_EQ(t, c.name, sock_create_kern(tn.net(), c.family, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
		if (!s)
			continue;
		LoopAddr addr(c.family, 5558);
		KTEST_CASE_EQ(t, c.name, kernel_bind(s, addr.sa(), addr.len), 0);
		if (c.peek_off) {
			int zero = 0;
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(s, SOL_SOCKET, SO_PEEK_OFF, reinterpret_cast<char *>(&zero),
							sizeof(zero)),
				      0);
		}
		static const char *const sent[] = { "", "xy" };
		for (const char *m : sent) {
			struct msghdr msg = {};
			struct kvec v = { const_cast<char *>(m), strlen(m) };

			msg.msg_name = addr.sa();
			msg.msg_namelen = addr.len;
			KTEST_CASE_EQ(t, c.name, kernel_sendmsg(s, &msg, &v, 1, strlen(m)), (int)strlen(m));
		}
		for (int i = 0; i < 200 && skb_queue_len(&s->sk->sk_receive_queue) < 2; i++)
			msleep(5);
		for (int i = 0; i < 4; i++) {
			char buf[8] = {};
			struct msghdr msg = {};
			struct kvec v = { buf, sizeof(buf) };

			KTEST_CASE_EQ(t, c.name,
				      kernel_recvmsg(s, &msg, &v, 1, sizeof(buf), (i < 2 ? MSG_PEEK : 0) | MSG_DONTWAIT),
				      c.got[i]);
		}
		sock_release(s);
	}
}

/* The sockets column of a protocol's line in /proc/net/protocols; -1 without the line. */
long protocols_sockets(const char *text, const char *name)
{
	char key[16];

	snprintf(key, sizeof(key), "\n%-9s ", name);
	const char *p = strstr(text, key);
	if (!p)
		return -1;
	char *end;
	simple_strtoul(p + strlen(key), &end, 10); /* size */
	while (*end == ' ')
		end++;
	return simple_strtol(end, nullptr, 10);
}

void proc_net_protocols(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	constexpr size_t SZ = 8192;
	char *buf = static_cast<char *>(kmalloc(SZ, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct nsproxy *old = current->nsproxy;
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);
	KTEST_ASSERT(t, !IS_ERR(np));
	put_net(np->net_ns);
	np->net_ns = get_net(tn.net());
	get_nsproxy(old);
	switch_task_namespaces(current, np);

	ktest_procfs::read("net/protocols", buf, SZ, false);
	KTEST_EXPECT(t, !strncmp(buf, "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n", 118));
	KTEST_EXPECT_EQ(t, protocols_sockets(buf, "UDP"), 0L);
	KTEST_EXPECT_EQ(t, protocols_sockets(buf, "UDP-Lite"), 0L);
	/* Echo sockets for this thread's group. */
	tn.net()->ipv4.ping_group_range[0] = KGIDT_INIT(0);
	tn.net()->ipv4.ping_group_range[1] = KGIDT_INIT(0);
	/* A bound socket of the namespace is counted there while it is bound. */
	static const struct {
		const char *name;
		int proto;
	} kinds[] = {
		{ "UDP", IPPROTO_UDP },
		{ "PING", IPPROTO_ICMP },
	};
	for (const auto &k : kinds) {
		ktest_procfs::read("net/protocols", buf, SZ, false);
		KTEST_CASE_EQ(t, k.name, protocols_sockets(buf, k.name), 0L);
		struct socket *s = nullptr;
		KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_INET, SOCK_DGRAM, k.proto, &s) == 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = __builtin_bswap16(4711);
		KTEST_CASE_EQ(t, k.name, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
		ktest_procfs::read("net/protocols", buf, SZ, false);
		KTEST_CASE_EQ(t, k.name, protocols_sockets(buf, k.name), 1L);
		sock_release(s);
		ktest_procfs::read("net/protocols", buf, SZ, false);
		KTEST_CASE_EQ(t, k.name, protocols_sockets(buf, k.name), 0L);
	}

	switch_task_namespaces(current, old);
	kfree(buf);
}

/* ---- buffer helpers ---- */

int chk_calls;
unsigned int chk_len;

__sum16 chk_ok(struct sk_buff *skb)
{
	chk_calls++;
	chk_len = skb->len;
	return 0;
}

__sum16 chk_bad(struct sk_buff *skb)
{
	chk_calls++;
	chk_len = skb->len;
	return 1;
}

void trimmed_checks_and_writable_heads(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	memset(skb_put(skb, 28), 0x5a, 28);
	skb_set_transport_header(skb, 8);
	static const struct {
		const char *name;
		unsigned int transport_len;
		bool good;
		int result; /* 0 NULL, 1 the buffer itself, 2 a clone */
		int calls;
		unsigned int seen_len;
	} cases[] = {
		{ "exact length", 20, true, 1, 1, 20 },
		{ "longer packet: a trimmed clone", 12, true, 2, 1, 12 },
		{ "packet too short", 21, true, 0, 0, 0 },
		{ "failed check", 20, false, 0, 1, 20 },
		{ "failed check on a clone", 4, false, 0, 1, 4 },
	};
	for (const auto &c : cases) {
		chk_calls = 0;
		chk_len = 0;
		struct sk_buff *r = skb_checksum_trimmed(skb, c.transport_len, c.good ? chk_ok : chk_bad);
		KTEST_CASE_EQ(t, c.name, r ? (r == skb ? 1 : 2) : 0, c.result);
		KTEST_CASE_EQ(t, c.name, chk_calls, c.calls);
		KTEST_CASE_EQ(t, c.name, chk_len, c.seen_len);
		KTEST_CASE_EQ(t, c.name, skb->len, 28U);
		KTEST_CASE_EQ(t, c.name, skb->data == skb_transport_header(skb) - 8, true);
		if (r && r != skb)
			kfree_skb(r);
	}

	/* Writable heads: never past the end; a clone gets a private copy. */
	KTEST_EXPECT_EQ(t, skb_make_writable(skb, 29), 0);
	KTEST_EXPECT_EQ(t, skb_make_writable(skb, 28), 1);
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, clone);
	KTEST_EXPECT(t, skb_header_cloned(clone));
	KTEST_EXPECT_EQ(t, skb_make_writable(clone, 10), 1);
	KTEST_EXPECT(t, !skb_header_cloned(clone));
	clone->data[0] = 0x11;
	KTEST_EXPECT_EQ(t, skb->data[0], 0x5a);
	kfree_skb(clone);
	kfree_skb(skb);

	/* Paged allocations: up to MAX_SKB_FRAGS pages. */
	int err = 0;
	skb = alloc_skb_with_frags(128, 17 * PAGE_SIZE, 0, &err, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, (int)skb_shinfo(skb)->nr_frags, 17);
	KTEST_EXPECT(t, skb_tailroom(skb) >= 128);
	KTEST_EXPECT_EQ(t, skb->len, 0U);
	kfree_skb(skb);
	skb = alloc_skb_with_frags(128, 17 * PAGE_SIZE + 1, 0, &err, GFP_KERNEL);
	KTEST_EXPECT(t, !skb);
	KTEST_EXPECT_EQ(t, err, -EMSGSIZE);
	skb = alloc_skb_with_frags(0, 3 * PAGE_SIZE + 5, 1, &err, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	unsigned int total = 0;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		total += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	KTEST_EXPECT_EQ(t, total, (unsigned int)(3 * PAGE_SIZE + 5));
	kfree_skb(skb);

	/*
	 * Sizes at the top of the range: rounded to pages they wrap (to 0 pages,
	 * or to a page count that is negative or small as an int), and a head
	 * above 32 bits would be cut to a few bytes. Each is refused.
	 */
	static const struct {
		unsigned long header_len, data_len;
		int err;
	} huge[] = {
		{ 128, ~0UL, -EMSGSIZE },
		{ 128, ~0UL - PAGE_SIZE, -EMSGSIZE },
		{ 128, (1UL << 43) + PAGE_SIZE, -EMSGSIZE },
		{ 128, (1UL << 44) + 3 * PAGE_SIZE, -EMSGSIZE },
		{ (1UL << 32) + 16, PAGE_SIZE, -ENOBUFS },
	};
	for (const auto &c : huge) {
		err = 0;
		skb = alloc_skb_with_frags(c.header_len, c.data_len, 0, &err, GFP_KERNEL);
		KTEST_EXPECT(t, !skb);
		KTEST_EXPECT_EQ(t, err, c.err);
		kfree_skb(skb);
	}
}

/* ---- copying datagrams ---- */

/* A packet of the given layout: linear bytes, page fragments of the sizes given, then fragment-list buffers. */
struct sk_buff *layout_packet(unsigned int head, const unsigned int *frags, int nfrags, const unsigned int *chain,
			      int nchain, u8 seed)
{
	struct sk_buff *skb = alloc_skb(head, GFP_KERNEL);
	u8 v = seed;

	if (!skb)
		return nullptr;
	for (unsigned int i = 0; i < head; i++)
		*static_cast<u8 *>(skb_put(skb, 1)) = v++;
	for (int i = 0; i < nfrags; i++) {
		struct page *page = alloc_page(GFP_KERNEL);

		if (!page) {
			kfree_skb(skb);
			return nullptr;
		}
		/* An odd start inside the page as well. */
		u8 *p = static_cast<u8 *>(page_address(page)) + 5;

		for (unsigned int k = 0; k < frags[i]; k++)
			p[k] = v++;
		skb_fill_page_desc(skb, i, page, 5, (int)frags[i]);
		skb->len += frags[i];
		skb->data_len += frags[i];
		skb->truesize += PAGE_SIZE;
	}
	struct sk_buff **tail = &skb_shinfo(skb)->frag_list;

	for (int i = 0; i < nchain; i++) {
		struct sk_buff *c = alloc_skb(chain[i], GFP_KERNEL);

		if (!c) {
			kfree_skb(skb);
			return nullptr;
		}
		for (unsigned int k = 0; k < chain[i]; k++)
			*static_cast<u8 *>(skb_put(c, 1)) = v++;
		*tail = c;
		tail = &c->next;
		skb->len += chain[i];
		skb->data_len += chain[i];
		skb->truesize += c->truesize;
	}
	return skb;
}

/*
 * A copy to a reader that runs out of room is a success with what fitted;
 * one that faults partway is -EFAULT with the reader's iterator wound back
 * to where the call found it. Ranges wholly in the linear part and ranges
 * that reach into the fragments alike.
 */
void datagram_copies_to_short_and_faulting_readers(struct ktest *t)
{
	static const unsigned int frags2[] = { 101, 57 };
	static const struct {
		const char *name;
		unsigned int head;
		const unsigned int *frags;
		int nfrags;
		int off;    /* where the copy starts */
		int room;   /* bytes the short reader takes */
		int fault;  /* bytes before the faulting reader's guard page */
	} cases[] = {
		{ "linear, from the start", 300, nullptr, 0, 0, 120, 33 },
		{ "linear, from an offset", 300, nullptr, 0, 17, 200, 1 },
		{ "into the fragments", 41, frags2, 2, 3, 90, 60 },
		{ "ending in the head", 41, frags2, 2, 0, 30, 12 },
	};
	static u8 flat[4096], got[4096];

	for (const auto &c : cases) {
		struct sk_buff *skb = layout_packet(c.head, c.frags, c.nfrags, nullptr, 0, 0x5b);

		KTEST_ASSERT(t, skb);
		const int len = (int)skb->len - c.off;

		KTEST_CASE_EQ(t, c.name, skb_copy_bits(skb, 0, flat, (int)skb->len), 0);
		{
			struct kvec v = { .iov_base = got, .iov_len = (size_t)c.room };
			struct iov_iter it;

			memset(got, 0, sizeof(got));
			iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, (size_t)c.room);
			KTEST_CASE_EQ(t, c.name, skb_copy_datagram_iter(skb, c.off, &it, len), 0);
			KTEST_CASE_EQ(t, c.name, memcmp(got, flat + c.off, (size_t)c.room), 0);
			KTEST_CASE_EQ(t, c.name, iov_iter_count(&it), 0U);
		}
		{
			ktest_user::UserPage up;

			KTEST_ASSERT(t, up.ok());
			up.limit_after_guard();
			struct iovec iov = { up.end() - c.fault, (size_t)len };
			struct iov_iter it;

			iov_iter_init(&it, READ, &iov, 1, (size_t)len);
			KTEST_CASE_EQ(t, c.name, skb_copy_datagram_iter(skb, c.off, &it, len), -EFAULT);
			KTEST_CASE_EQ(t, c.name, iov_iter_count(&it), (size_t)len);
			KTEST_CASE_EQ(t, c.name, it.iov == &iov && it.iov_offset == 0, true);
		}
		kfree_skb(skb);
	}
}

/*
 * The copies to and from a reader's memory and the checksumming copy walk
 * the linear part, the page fragments and the fragment list; each layout
 * (odd sizes and odd positions included) reads back byte for byte, a sum
 * made to fit verifies, one wrong byte fails it and takes the copy back,
 * and a reader with too little room is checked first and given its share.
 */
void datagram_copies_over_layouts(struct ktest *t)
{
	static const unsigned int frags2[] = { 101, 57 }, frags1[] = { 3000 }, chain2[] = { 33, 90 }, chain1[] = { 7 };
	static const struct {
		const char *name;
		unsigned int head;
		const unsigned int *frags;
		int nfrags;
		const unsigned int *chain;
		int nchain;
		int hlen;
	} cases[] = {
		{ "linear only", 300, nullptr, 0, nullptr, 0, 8 },
		{ "odd fragments", 41, frags2, 2, nullptr, 0, 3 },
		{ "a big fragment", 8, frags1, 1, nullptr, 0, 8 },
		{ "fragment list", 20, nullptr, 0, chain2, 2, 5 },
		{ "all three", 13, frags2, 2, chain1, 1, 1 },
	};
	static u8 flat[4096], got[4096];

	for (const auto &c : cases) {
		struct sk_buff *skb = layout_packet(c.head, c.frags, c.nfrags, c.chain, c.nchain, 0x31);

		KTEST_ASSERT(t, skb);
		const int len = (int)skb->len;

		KTEST_ASSERT(t, len <= (int)sizeof(flat));
		KTEST_CASE_EQ(t, c.name, skb_copy_bits(skb, 0, flat, len), 0);
		const int offs[] = { 0, c.hlen, len - 1 };

		for (int off : offs) {
			struct kvec v = { .iov_base = got, .iov_len = (size_t)(len - off) };
			struct iov_iter it;

			memset(got, 0, sizeof(got));
			iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, (size_t)(len - off));
			KTEST_CASE_EQ(t, c.name, skb_copy_datagram_iter(skb, off, &it, len - off), 0);
			KTEST_CASE_EQ(t, c.name, memcmp(got, flat + off, (size_t)(len - off)), 0);
			KTEST_CASE_EQ(t, c.name, iov_iter_count(&it), 0U);
		}
		/* Into the packet: the reverse pattern reads back. */
		for (int i = 0; i < len; i++)
			got[i] = (u8)~flat[i];
		{
			struct kvec v = { .iov_base = got, .iov_len = (size_t)len };
			struct iov_iter it;

			iov_iter_kvec(&it, WRITE | ITER_KVEC, &v, 1, (size_t)len);
			KTEST_CASE_EQ(t, c.name, skb_copy_datagram_from_iter(skb, 0, &it, len), 0);
			static u8 back[4096];

			KTEST_CASE_EQ(t, c.name, skb_copy_bits(skb, 0, back, len), 0);
			KTEST_CASE_EQ(t, c.name, memcmp(back, got, (size_t)len), 0);
			memcpy(flat, back, (size_t)len);
		}
		/* A sum that fits the bytes: the folded total is zero. */
		const __wsum all = csum_partial(flat, len, 0);

		const int rooms[] = { len - c.hlen, len - c.hlen - 1 };

		skb->csum = (__wsum)~(u32)all;
		skb->ip_summed = CHECKSUM_NONE;
		for (int room : rooms) {
			struct kvec v = { .iov_base = got, .iov_len = (size_t)room };
			struct msghdr m = {};

			memset(got, 0, sizeof(got));
			iov_iter_kvec(&m.msg_iter, READ | ITER_KVEC, &v, 1, (size_t)room);
			skb->csum = (__wsum)~(u32)all;
			KTEST_CASE_EQ(t, c.name, skb_copy_and_csum_datagram_msg(skb, c.hlen, &m), 0);
			KTEST_CASE_EQ(t, c.name, memcmp(got, flat + c.hlen, (size_t)room), 0);
			KTEST_CASE_EQ(t, c.name, iov_iter_count(&m.msg_iter), 0U);
		}
		/* One byte wrong (in the last part): refused, and nothing of the copy stays counted. */
		u8 last;

		skb_copy_bits(skb, len - 1, &last, 1);
		last ^= 0x40;
		KTEST_ASSERT(t, skb_store_bits(skb, len - 1, &last, 1) == 0);
		for (int room : rooms) {
			struct kvec v = { .iov_base = got, .iov_len = (size_t)room };
			struct msghdr m = {};

			iov_iter_kvec(&m.msg_iter, READ | ITER_KVEC, &v, 1, (size_t)room);
			skb->csum = (__wsum)~(u32)all;
			skb->ip_summed = CHECKSUM_NONE;
			KTEST_CASE_EQ(t, c.name, skb_copy_and_csum_datagram_msg(skb, c.hlen, &m), -EINVAL);
			KTEST_CASE_EQ(t, c.name, iov_iter_count(&m.msg_iter), (size_t)room);
		}
		kfree_skb(skb);
	}
}

/* The network messages' rate limit lifted while it lives. */
class [[nodiscard]] NetRatelimitOff {
public:
	NetRatelimitOff()
	{
		unsigned long flags;

		raw_spin_lock_irqsave(&net_ratelimit_state.lock, flags);
		interval_ = net_ratelimit_state.interval;
		net_ratelimit_state.interval = 0;
		raw_spin_unlock_irqrestore(&net_ratelimit_state.lock, flags);
	}
	~NetRatelimitOff()
	{
		unsigned long flags;

		raw_spin_lock_irqsave(&net_ratelimit_state.lock, flags);
		net_ratelimit_state.interval = interval_;
		raw_spin_unlock_irqrestore(&net_ratelimit_state.lock, flags);
	}
	NetRatelimitOff(const NetRatelimitOff &) = delete;
	NetRatelimitOff &operator=(const NetRatelimitOff &) = delete;

private:
	int interval_;
};

/*
 * The software checks of a received sum (the whole buffer, or its first
 * bytes): the verdict; a device sum that software finds good is reported
 * as the device's fault (only when the device, not software, claimed it);
 * and an unshared buffer keeps what was learnt, a shared one is left as its
 * other holders see it.
 */
void checksum_completion_verdicts(struct ktest *t)
{
	static struct net_device dev;
	static char text[8192], dict[256];
	static const struct {
		const char *name;
		bool head;		/* __skb_checksum_complete_head over the first 24 bytes */
		u8 ip_summed;
		bool complete_sw;	/* the complete sum was software's */
		bool good;
		bool shared;
		bool fault;		/* the device is reported */
	} cases[] = {
		{ "no sum, good", false, CHECKSUM_NONE, false, true, false, false },
		{ "no sum, bad", false, CHECKSUM_NONE, false, false, false, false },
		{ "device sum, good", false, CHECKSUM_COMPLETE, false, true, false, true },
		{ "device sum, bad", false, CHECKSUM_COMPLETE, false, false, false, false },
		{ "software sum, good", false, CHECKSUM_COMPLETE, true, true, false, false },
		{ "shared, good", false, CHECKSUM_NONE, false, true, true, false },
		{ "shared, bad", false, CHECKSUM_NONE, false, false, true, false },
		{ "head: no sum, bad", true, CHECKSUM_NONE, false, false, false, false },
		{ "head: device sum, good", true, CHECKSUM_COMPLETE, false, true, false, true },
		{ "head: software sum, good", true, CHECKSUM_COMPLETE, true, true, false, false },
		{ "head: shared, good", true, CHECKSUM_NONE, false, true, true, false },
	};

	strscpy(dev.name, "csumchk0", sizeof(dev.name));
	/* The report is rate-limited: earlier suites must not have used up its turns. */
	NetRatelimitOff unlimited;

	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		u8 *p = (u8 *)skb_put(skb, 40);

		for (int i = 0; i < 40; i++)
			p[i] = (u8)(i * 7 + 3);
		const int covered = c.head ? 24 : 40;
		const __wsum all = csum_partial(p, covered, 0);
		const __wsum seed = (__wsum)~(u32)all;

		skb->dev = &dev;
		skb->csum = c.good ? seed : (__wsum)((u32)seed + 1);
		skb->ip_summed = c.ip_summed;
		skb->csum_complete_sw = c.complete_sw;
		skb->csum_valid = 0;
		if (c.shared)
			skb_get(skb);
		const __wsum csum_before = skb->csum;
		const u64 seq = ktest_log::seq_now();
		const __sum16 sum = c.head ? __skb_checksum_complete_head(skb, covered) : __skb_checksum_complete(skb);

		KTEST_CASE_EQ(t, c.name, sum == 0, c.good);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name, strstr(text, "csumchk0: hw csum failure") != nullptr, c.fault);
		if (c.shared) {
			KTEST_CASE_EQ(t, c.name, skb->csum_valid, 0);
			KTEST_CASE_EQ(t, c.name, skb->ip_summed, c.ip_summed);
			KTEST_CASE_EQ(t, c.name, (u32)skb->csum, (u32)csum_before);
			kfree_skb(skb);
		} else {
			KTEST_CASE_EQ(t, c.name, skb->csum_valid, c.good ? 1 : 0);
			if (!c.head) {
				/* The whole buffer's sum is kept as a software complete sum. */
				KTEST_CASE_EQ(t, c.name, skb->ip_summed, CHECKSUM_COMPLETE);
				KTEST_CASE_EQ(t, c.name, skb->csum_complete_sw, 1);
				KTEST_CASE_EQ(t, c.name, (u32)skb->csum, (u32)csum_partial(p, 40, 0));
			}
		}
		skb->dev = nullptr;
		kfree_skb(skb);
	}
}

/*
 * A datagram freed by its last user leaves the socket's peek offset that
 * many bytes back (never below 0); one still shared only moves the offset.
 */
void freeing_datagrams_moves_the_peek_offset(struct ktest *t)
{
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	struct sock *sk = sock->sk;
	static const struct {
		const char *name;
		int peek_off, len;
		bool shared;
		int after;
	} cases[] = {
		{ "last user, offset past the datagram", 100, 30, false, 70 },
		{ "last user, offset inside it", 10, 30, false, 0 },
		{ "still shared", 50, 20, true, 30 },
		{ "no peek offset", -1, 30, false, -1 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_put(skb, 30);
		if (c.shared)
			skb_get(skb);
		sk->sk_peek_off = c.peek_off;
		__skb_free_datagram_locked(sk, skb, c.len);
		KTEST_CASE_EQ(t, c.name, sk->sk_peek_off, c.after);
		if (c.shared) {
			KTEST_CASE_EQ(t, c.name, atomic_read(&skb->users), 1);
			kfree_skb(skb);
		}
	}
	sock_release(sock);
}

/*
 * A killed datagram is a drop, whether this reader or another unlinked it,
 * and the socket keeps less than a page of what it drew from the pool.
 */
void killing_datagrams_counts_drops(struct ktest *t)
{
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	struct sock *sk = sock->sk;
	static const struct {
		const char *name;
		unsigned int flags;
		bool queued;	/* still on the receive queue */
		bool behind;	/* behind another datagram (a peek at an offset found it) */
		int ret;
	} cases[] = {
		{ "taken datagram", 0, false, false, 0 },
		{ "peeked, still queued", MSG_PEEK, true, false, 0 },
		{ "peeked at an offset, still queued", MSG_PEEK, true, true, 0 },
		{ "peeked, another reader took it", MSG_PEEK, false, false, -ENOENT },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		struct sk_buff *first = nullptr;

		KTEST_ASSERT(t, skb);
		if (c.behind) {
			first = alloc_skb(64, GFP_KERNEL);
			KTEST_ASSERT(t, first);
			skb_queue_tail(&sk->sk_receive_queue, first);
		}
		if (c.queued) {
			skb_get(skb);
			skb_queue_tail(&sk->sk_receive_queue, skb);
		}
		/* Three pages and a bit drawn from the pool beforehand. */
		atomic_long_add(3, sk->sk_prot->memory_allocated);
		sk->sk_forward_alloc += 3 * SK_MEM_QUANTUM + 100;
		const int forward = sk->sk_forward_alloc;
		const int drops = atomic_read(&sk->sk_drops);

		KTEST_CASE_EQ(t, c.name, skb_kill_datagram(sk, skb, c.flags), c.ret);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_drops), drops + 1);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc, (forward - 1) % SK_MEM_QUANTUM + 1);
		/* Only the datagram in front of it stays queued. */
		KTEST_CASE_EQ(t, c.name, skb_peek(&sk->sk_receive_queue), first);
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&sk->sk_receive_queue), first ? 1U : 0U);
		skb_queue_purge(&sk->sk_receive_queue);
		if (sk->sk_forward_alloc != (forward - 1) % SK_MEM_QUANTUM + 1) {
			/* Give back by hand what the kill did not. */
			atomic_long_add(-3, sk->sk_prot->memory_allocated);
			sk->sk_forward_alloc -= 3 * SK_MEM_QUANTUM;
		}
	}
	sk->sk_forward_alloc = 0;
	sock_release(sock);
}

/*
 * Poll on a datagram-library socket of a connection type: closed means hung
 * up, and one still connecting reports no room to send however much it has.
 */
void poll_of_connection_sockets(struct ktest *t)
{
	QueueSock q;

	KTEST_ASSERT(t, q.ok());
	struct sock *sk = q.sk();
	unsigned short type = sk->sk_type;
	unsigned char state = sk->sk_state;
	constexpr unsigned int out = POLLOUT | POLLWRNORM | POLLWRBAND;
	static const struct {
		const char *name;
		unsigned short type;
		unsigned char state;
		unsigned int mask;
	} cases[] = {
		{ "closed datagrams", SOCK_DGRAM, TCP_CLOSE, out },
		{ "closed sequenced packets", SOCK_SEQPACKET, TCP_CLOSE, POLLHUP | out },
		{ "connecting stream", SOCK_STREAM, TCP_SYN_SENT, 0 },
		{ "connected stream", SOCK_STREAM, TCP_ESTABLISHED, out },
	};
	for (const auto &c : cases) {
		sk->sk_type = c.type;
		sk->sk_state = c.state;
		KTEST_CASE_EQ(t, c.name, datagram_poll(nullptr, sk->sk_socket, nullptr), c.mask);
	}
	/* A full send buffer marks the socket for a space notice only when signal-driven I/O is on. */
	sk->sk_type = SOCK_DGRAM;
	sk->sk_state = TCP_CLOSE;
	const int sndbuf = sk->sk_sndbuf;
	atomic_add(1000, &sk->sk_wmem_alloc);
	sk->sk_sndbuf = 2 * sk_wmem_alloc_get(sk);
	clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
	KTEST_EXPECT_EQ(t, datagram_poll(nullptr, sk->sk_socket, nullptr) & out, 0U);
	KTEST_EXPECT(t, !test_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags));
	sock_set_flag(sk, SOCK_FASYNC);
	datagram_poll(nullptr, sk->sk_socket, nullptr);
	KTEST_EXPECT(t, test_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags));
	sock_reset_flag(sk, SOCK_FASYNC);
	atomic_sub(1000, &sk->sk_wmem_alloc);
	sk->sk_sndbuf = sndbuf;
	sk->sk_type = type;
	sk->sk_state = state;
}

/* A registered protocol's socket cache is made with the protocol's own flags. */
void protocol_caches_keep_the_protocols_flags(struct ktest *t)
{
	static struct proto p = {};

	p.obj_size = 192;
	p.slab_flags = SLAB_DESTROY_BY_RCU;
	strscpy(p.name, "KTESTRCU", sizeof(p.name));
	KTEST_ASSERT(t, proto_register(&p, 1) == 0);
	KTEST_ASSERT(t, p.slab);
	KTEST_EXPECT(t, p.slab->flags & SLAB_DESTROY_BY_RCU);
	proto_unregister(&p);
	KTEST_EXPECT(t, p.slab == nullptr);
}

/* ---- route entries ---- */

int ifdown_calls;
int check_ok = 1;

struct dst_entry *test_check(struct dst_entry *dst, u32)
{
	return check_ok ? dst : nullptr;
}

void test_ifdown(struct dst_entry *, struct net_device *, int)
{
	ifdown_calls++;
}

struct dst_ops test_dst_ops = {
	.family = AF_UNSPEC,
	.check = test_check,
	.ifdown = test_ifdown,
};

netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops drop_ops = {
	.ndo_start_xmit = drop_xmit,
};

void drop_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &drop_ops;
}

/* The test's route entries, from a cache of its own. */
class [[nodiscard]] TestRoutes {
public:
	TestRoutes()
	{
		test_dst_ops.kmem_cachep =
			kmem_cache_create("ktest_dst", sizeof(struct dst_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
	}
	~TestRoutes()
	{
		rcu_barrier();
		kmem_cache_destroy(test_dst_ops.kmem_cachep);
		test_dst_ops.kmem_cachep = nullptr;
	}
	TestRoutes(const TestRoutes &) = delete;
	TestRoutes &operator=(const TestRoutes &) = delete;
	bool ok() const { return test_dst_ops.kmem_cachep != nullptr; }
	struct dst_entry *make(struct net_device *dev)
	{
		/* Kept in no cache: the last release frees it. */
		return static_cast<struct dst_entry *>(dst_alloc(&test_dst_ops, dev, 1, 0, DST_NOCACHE));
	}
};

void metrics_and_devices(struct ktest *t)
{
	TestRoutes routes;

	KTEST_ASSERT(t, routes.ok());
	struct dst_entry *dst = routes.make(init_net.loopback_dev);
	KTEST_ASSERT(t, dst);

	/* The first writer gets a private copy; a writer that raced gets the winner's copy. */
	unsigned long old = dst->_metrics;
	u32 *m = dst_cow_metrics_generic(dst, old);
	KTEST_ASSERT(t, m);
	KTEST_EXPECT(t, dst->_metrics & DST_METRICS_REFCOUNTED);
	KTEST_EXPECT(t, !(dst->_metrics & DST_METRICS_READ_ONLY));
	m[RTAX_MTU - 1] = 1400;
	KTEST_EXPECT_EQ(t, dst_metric(dst, RTAX_MTU), 1400U);
	KTEST_EXPECT(t, dst_cow_metrics_generic(dst, old) == m);
	/* Copied from a shared record; a lost race against a shared record gives nothing. */
	static struct dst_metrics shared = { {}, ATOMIC_INIT(1) };
	shared.metrics[RTAX_ADVMSS - 1] = 1234;
	__dst_destroy_metrics_generic(dst, dst->_metrics);
	KTEST_EXPECT_EQ(t, dst_metric(dst, RTAX_MTU), 0U);
	dst->_metrics = (unsigned long)&shared | DST_METRICS_READ_ONLY;
	KTEST_EXPECT(t, !dst_cow_metrics_generic(dst, 0));
	m = dst_cow_metrics_generic(dst, dst->_metrics);
	KTEST_ASSERT(t, m);
	KTEST_EXPECT_EQ(t, m[RTAX_ADVMSS - 1], 1234U);
	KTEST_EXPECT_EQ(t, atomic_read(&shared.refcnt), 1);
	dst_release(dst);

	/* A device going down discards, going away moves to the loopback device. */
	struct net_device *dev = alloc_netdev(0, "ktdst%d", NET_NAME_USER, drop_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	struct dst_entry *a = routes.make(dev), *b = routes.make(init_net.loopback_dev);
	KTEST_ASSERT(t, a && b);
	a->input = nullptr;
	a->output = nullptr;
	ifdown_calls = 0;
	dst_ifdown(b, dev, 1);
	KTEST_EXPECT_EQ(t, ifdown_calls, 1);
	KTEST_EXPECT(t, b->dev == init_net.loopback_dev);
	dst_ifdown(a, dev, 0);
	KTEST_EXPECT(t, a->dev == dev);
	KTEST_EXPECT(t, a->input == dst_discard && a->output == dst_discard_out);
	dst_ifdown(a, dev, 1);
	KTEST_EXPECT_EQ(t, ifdown_calls, 3);
	KTEST_EXPECT(t, a->dev == init_net.loopback_dev);
	/* The entry no longer holds the device: its unregistration does not wait for it. */
	unregister_netdev(dev);
	free_netdev(dev);
	dst_release(a);
	dst_release(b);
}

void tunnel_route_cache(struct ktest *t)
{
	TestRoutes routes;

	KTEST_ASSERT(t, routes.ok());
	struct dst_cache never = {};
	struct dst_entry *d = routes.make(init_net.loopback_dev);
	KTEST_ASSERT(t, d);
	__be32 saddr = 0;

	/* A cache never set up misses and ignores sets. */
	dst_cache_set_ip4(&never, d, 1);
	KTEST_EXPECT(t, !dst_cache_get_ip4(&never, &saddr));
	KTEST_EXPECT_EQ(t, atomic_read(&d->__refcnt), 1);

	struct dst_cache c;
	KTEST_ASSERT(t, dst_cache_init(&c, GFP_KERNEL) == 0);
	msleep(10); /* entries refreshed after the set-up count */
	migrate_disable();
	KTEST_EXPECT(t, !dst_cache_get(&c));
	dst_cache_set_ip4(&c, d, 0x0a000001);
	KTEST_EXPECT_EQ(t, atomic_read(&d->__refcnt), 2);
	struct dst_entry *hit = dst_cache_get_ip4(&c, &saddr);
	KTEST_EXPECT(t, hit == d);
	KTEST_EXPECT_EQ(t, saddr, (__be32)0x0a000001);
	dst_release(hit);
	/* An obsolete route its family no longer accepts is dropped from the cache. */
	d->obsolete = DST_OBSOLETE_FORCE_CHK;
	check_ok = 0;
	KTEST_EXPECT(t, !dst_cache_get(&c));
	KTEST_EXPECT_EQ(t, atomic_read(&d->__refcnt), 1);
	check_ok = 1;
	d->obsolete = 0;
	migrate_enable();

	/* A reset makes every entry stale. */
	msleep(10);
	migrate_disable();
	KTEST_EXPECT(t, !dst_cache_get(&c));
	dst_cache_set_ip4(&c, d, 0x0a000002);
	migrate_enable();
	msleep(10);
	dst_cache_reset(&c);
	migrate_disable();
	KTEST_EXPECT(t, !dst_cache_get(&c));
	KTEST_EXPECT_EQ(t, atomic_read(&d->__refcnt), 1);
	dst_cache_set_ip4(&c, d, 0x0a000003);
	migrate_enable();
	/* The end of the cache releases what it holds. */
	dst_cache_destroy(&c);
	KTEST_EXPECT_EQ(t, atomic_read(&d->__refcnt), 1);
	dst_release(d);
}


/* ---- 32-bit multicast requests ---- */

/* A 32-bit group request: the interface, then the address at offset 4. */
struct compat_group {
	u32 interface;
	u8 group[sizeof(struct sockaddr_storage)];
	u32 fmode, numsrc; /* the filter's, after the group */
};

int compat_mc(struct sock *sk, int optname, const compat_group &g, unsigned int len)
{
	return with_kernel_ds([&] {
		return compat_mc_setsockopt(sk, SOL_IP, optname, (char __user *)&g, len, sk->sk_prot->setsockopt);
	});
}

/* A 32-bit source filter with room for three sources after its header. */
struct compat_filter {
	compat_group head;
	u8 slist[3][sizeof(struct sockaddr_storage)];
};
static_assert(sizeof(compat_group) == 140 && sizeof(compat_filter) == 140 + 3 * 128);

/*
 * The family's filter read, refused when the native record it is handed
 * has no room for the sources its count asks for (the family writes that
 * many, whatever the length says).
 */
bool filter_room_short;

int roomy_filter_get(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	const auto *gf = reinterpret_cast<const struct group_filter *>(optval);

	if (ksize(gf) < GROUP_FILTER_SIZE(gf->gf_numsrc)) {
		filter_room_short = true;
		return -ENOSPC;
	}
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

/* A three-source filter set and read back through the 32-bit records. */
void compat_source_filter(struct ktest *t, struct sock *sk, const compat_group &g)
{
	compat_filter f = {};

	f.head = g;
	f.head.fmode = MCAST_INCLUDE;
	f.head.numsrc = 3;
	for (int i = 0; i < 3; i++) {
		struct sockaddr_in src = {};
		src.sin_family = AF_INET;
		src.sin_addr.s_addr = __builtin_bswap32(0x0a000001 + (u32)i);
		memcpy(f.slist[i], &src, sizeof(src));
	}
	KTEST_ASSERT(t, compat_mc(sk, MCAST_JOIN_GROUP, g, 132) == 0);
	/* The record and its sources are one object: the length covers both. */
	KTEST_EXPECT_EQ(t, compat_mc(sk, MCAST_MSFILTER, f.head, sizeof(f)), 0);

	static const struct {
		const char *name;
		int len;
		u32 numsrc;
		int len_out, sources;
	} cases[] = {
		{ "room for all", 524, 3, 524, 3 },
		{ "a count beyond the length", 140, 3, 524, 3 },
		{ "a length beyond the option memory", 1 << 20, 3, 524, 3 },
		{ "one asked for", 524, 1, 268, 1 },
		{ "none asked for", 140, 0, 140, 0 },
	};
	for (const auto &c : cases) {
		compat_filter r = {};

		r.head = g;
		r.head.numsrc = c.numsrc;
		memset(r.slist, 0xa5, sizeof(r.slist));
		int len = c.len;
		filter_room_short = false;
		int err = with_kernel_ds([&] {
			return compat_mc_getsockopt(sk, SOL_IP, MCAST_MSFILTER, (char __user *)&r, (int __user *)&len,
						    roomy_filter_get);
		});
		KTEST_CASE_EQ(t, c.name, filter_room_short, false);
		KTEST_CASE_EQ(t, c.name, err, 0);
		KTEST_CASE_EQ(t, c.name, len, c.len_out);
		KTEST_CASE_EQ(t, c.name, r.head.fmode, (u32)MCAST_INCLUDE);
		KTEST_CASE_EQ(t, c.name, r.head.numsrc, 3U);
		for (int i = 0; i < 3; i++) {
			if (i < c.sources) {
				KTEST_CASE_EQ(t, c.name, memcmp(r.slist[i], f.slist[i], sizeof(f.slist[i])), 0);
			} else {
				KTEST_CASE_EQ(t, c.name, r.slist[i][0], (u8)0xa5);
			}
		}
	}
	KTEST_EXPECT_EQ(t, compat_mc(sk, MCAST_LEAVE_GROUP, g, 132), 0);
}

void compat_multicast_requests(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net_device *dev = alloc_netdev(0, "ktmc%d", NET_NAME_USER, drop_setup);
	KTEST_ASSERT(t, dev);
	dev_net_set(dev, tn.net());
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	{
		RtnlGuard g;
		dev_change_flags(dev, dev->flags | IFF_UP);
	}
	struct socket *s = nullptr;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
	compat_group g = {};
	g.interface = (u32)dev->ifindex;
	struct sockaddr_in group = {};
	group.sin_family = AF_INET;
	group.sin_addr.s_addr = __builtin_bswap32(0xef010203); /* 239.1.2.3 */
	memcpy(g.group, &group, sizeof(group));

	static const struct {
		const char *name;
		int optname;
		unsigned int len;
		int want;
	} steps[] = {
		{ "join", MCAST_JOIN_GROUP, 132, 0 },
		{ "join again", MCAST_JOIN_GROUP, 132, -EADDRINUSE },
		{ "short record", MCAST_JOIN_GROUP, 131, -EFAULT },
		{ "leave", MCAST_LEAVE_GROUP, 132, 0 },
		{ "leave again", MCAST_LEAVE_GROUP, 132, -EADDRNOTAVAIL },
		{ "filter shorter than its sources", MCAST_MSFILTER, 140, -EINVAL },
		{ "filter shorter than its header", MCAST_MSFILTER, 100, -EINVAL },
	};
	for (const auto &c : steps) {
		g.numsrc = c.optname == MCAST_MSFILTER ? 1 : 0;
		KTEST_CASE_EQ(t, c.name, compat_mc(s->sk, c.optname, g, c.len), c.want);
		if (c.optname != MCAST_JOIN_GROUP || c.want)
			continue;
		/* Joined: the filter reads back in the 32-bit layout, excluding nothing. */
		compat_group f = g;
		f.fmode = 0xdeadbeef;
		f.numsrc = 0;
		static const struct {
			int len, want, len_out;
		} gets[] = { { 100, -EINVAL, 100 }, { 140, 0, 140 } };
		for (const auto &gc : gets) {
			int len = gc.len;
			int err = with_kernel_ds([&] {
				return compat_mc_getsockopt(s->sk, SOL_IP, MCAST_MSFILTER, (char __user *)&f,
							    (int __user *)&len, s->sk->sk_prot->getsockopt);
			});
			KTEST_CASE_EQ(t, c.name, err, gc.want);
			KTEST_CASE_EQ(t, c.name, len, gc.len_out);
		}
		KTEST_EXPECT_EQ(t, f.fmode, (u32)MCAST_EXCLUDE);
		KTEST_EXPECT_EQ(t, f.interface, (u32)dev->ifindex);
	}
	compat_source_filter(t, s->sk, g);
	sock_release(s);
	unregister_netdev(dev);
	free_netdev(dev);
}


/* ---- the acknowledgement stamp of a TCP send ---- */

/* The error-queue records of a socket: how many of each stamp kind, and the last key seen. */
struct StampCount {
	int snd, ack;
	u32 last_ack_key;
};

StampCount drain_stamps(struct socket *sock)
{
	StampCount c = {};

	for (;;) {
		char data[64];
		alignas(8) unsigned char ctl[256];
		struct msghdr msg = {};
		struct kvec v = { data, sizeof(data) };

		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		int n = with_kernel_ds([&] {
			return kernel_recvmsg(sock, &msg, &v, 1, sizeof(data), MSG_ERRQUEUE | MSG_DONTWAIT);
		});
		if (n < 0)
			break;
		size_t used = sizeof(ctl) - msg.msg_controllen;
		for (size_t off = 0; off + sizeof(struct cmsghdr) <= used;) {
			auto *cm = reinterpret_cast<struct cmsghdr *>(ctl + off);
			if (cm->cmsg_len < sizeof(struct cmsghdr))
				break;
			if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR) {
				const auto *ee = static_cast<const struct sock_extended_err *>(CMSG_DATA(cm));
				if (ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee->ee_info == SCM_TSTAMP_SND)
					c.snd++;
				if (ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee->ee_info == SCM_TSTAMP_ACK) {
					c.ack++;
					c.last_ack_key = ee->ee_data;
				}
			}
			off += CMSG_ALIGN(cm->cmsg_len);
		}
	}
	return c;
}

void tcp_acknowledgement_stamps(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct socket *l = nullptr, *c = nullptr, *a = nullptr;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
	addr.sin_port = __builtin_bswap16(5555);
	KTEST_ASSERT(t, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0);
	KTEST_ASSERT(t, kernel_listen(l, 4) == 0);
	KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_INET, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
	KTEST_ASSERT(t, kernel_connect(c, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr), 0) == 0);
	KTEST_ASSERT(t, kernel_accept(l, &a, 0) == 0);

	int flags = SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID;
	KTEST_ASSERT(t, kernel_setsockopt(c, SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char *>(&flags),
					  sizeof(flags)) == 0);
	char buf[100] = {};
	struct msghdr msg = {};
	struct kvec v = { buf, sizeof(buf) };
	KTEST_EXPECT_EQ(t, kernel_sendmsg(c, &msg, &v, 1, sizeof(buf)), (int)sizeof(buf));
	struct msghdr rmsg = {};
	struct kvec rv = { buf, sizeof(buf) };
	KTEST_EXPECT_EQ(t, kernel_recvmsg(a, &rmsg, &rv, 1, sizeof(buf), MSG_WAITALL), (int)sizeof(buf));

	/* The peer's acknowledgement arrives soon after the data: one stamp for the send's last byte. */
	StampCount got = {};
	for (int i = 0; i < 3000 && !got.ack; i++) {
		StampCount more = drain_stamps(c);
		got.snd += more.snd;
		got.ack += more.ack;
		got.last_ack_key = more.ack ? more.last_ack_key : got.last_ack_key;
		if (!got.ack)
			msleep(10);
	}
	KTEST_EXPECT_EQ(t, got.ack, 1);
	KTEST_EXPECT_EQ(t, got.snd, 0); /* only the acknowledgement was asked for */
	KTEST_EXPECT_EQ(t, got.last_ack_key, (u32)sizeof(buf) - 1);
	sock_release(a);
	sock_release(c);
	sock_release(l);
}

} // namespace

KTEST_SUITE(datagram, KTEST_CASE(peeks_and_takes), KTEST_CASE(error_queue_charge_and_pending_error), KTEST_CASE(datagram_copies_over_layouts),
	    KTEST_CASE(datagram_copies_to_short_and_faulting_readers),
	    KTEST_CASE(checksum_completion_verdicts), KTEST_CASE(freeing_datagrams_moves_the_peek_offset),
	    KTEST_CASE(killing_datagrams_counts_drops),
	    KTEST_CASE(poll_of_connection_sockets), KTEST_CASE(wait_verdicts), KTEST_CASE(error_queue_reading),
	    KTEST_CASE(proc_net_protocols), KTEST_CASE(protocol_caches_keep_the_protocols_flags),
	    KTEST_CASE(trimmed_checks_and_writable_heads),
	    KTEST_CASE(metrics_and_devices), KTEST_CASE(tunnel_route_cache), KTEST_CASE(compat_multicast_requests),
	    KTEST_CASE(tcp_acknowledgement_stamps),
	    KTEST_CASE(transmit_stamps_reach_the_error_queue), KTEST_CASE(udp_peeks_move_the_peek_offset),
	    KTEST_CASE(udp_empty_datagram_peeks));
