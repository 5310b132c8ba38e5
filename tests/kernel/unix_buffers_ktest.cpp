/*
 * The buffers a write leaves on the receive queue of a local socket pair:
 * how a large stream write is cut (a linear part of at most what one page
 * holds, page fragments for the rest, a bound on each buffer and on half
 * the send buffer), how a large datagram is laid out, what the sender is
 * charged for them, the bytes read back out of linear parts and
 * fragments, the writer's write-space callback run as buffers are freed,
 * the writers and pollers woken when room comes back, what a datagram
 * poll asks of a full receiver, the datagram queue limit, the edges of a
 * datagram read (an empty datagram, a shut receive side, a peek past the
 * queue), a stream reader asleep for data, which the freezer does not
 * wait for, the low mark below which a stream read waits for more, the
 * writers whose bytes a stream read never joins, the writer's identity
 * each stream buffer starts with, and the task's migration pin that a
 * stream send and read leave as they found it, a peek of passed files,
 * which waits for a running collection's scan, the records a
 * sequenced-packet socket keeps when its peer is gone, readers that
 * share one stream socket, and pages sent behind passed files.
 */
#include <varno/ktest.h>
#include <varno/af_unix.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <varno/mm.h>
#include <varno/lock_guard.h>
#include <varno/kthread.h>
#include <varno/poll.h>
#include <varno/wait.h>
#include <varno/jiffies.h>
#include <varno/freezer.h>
#include <varno/pid.h>
#include <varno/cred.h>
#include <varno/sched/migrate_pin.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/scm.h>
#include <varno/sched/policy.h>
#include <uapi/varno/sched.h>
#include "ktest_threads.h"
#include "../../net/unix/af_unix_internal.h"

namespace {

constexpr size_t kMaxWrite = 100 << 10;

/* A byte that differs with its position (no period of a page or a buffer). */
u8 pattern_at(size_t i)
{
	return (u8)(((u32)i * 2654435761u) >> 13 ^ (u32)(i >> 16));
}

/* Two connected sockets of one type; a writes, b reads. */
struct kernel_pair {
	struct socket *a = nullptr, *b = nullptr;

	explicit kernel_pair(int type)
	{
		if (sock_create_kern(&init_net, PF_UNIX, type, 0, &a) ||
		    sock_create_kern(&init_net, PF_UNIX, type, 0, &b) || a->ops->socketpair(a, b)) {
			release();
		}
	}
	~kernel_pair() { release(); }
	void release()
	{
		if (a)
			sock_release(a);
		if (b)
			sock_release(b);
		a = b = nullptr;
	}
};

/* What the queued buffers look like, summed over the queue. */
struct queue_shape {
	int buffers = 0;
	size_t bytes = 0, max_len = 0, max_head = 0, max_paged = 0, charged = 0;
	/* headlen + fragments == len, data_len == the fragments, each inside its page, the charge covers them. */
	bool consistent = true;
};

queue_shape shape_of(struct sock *sk)
{
	queue_shape s;
	struct sk_buff *skb;
	SpinLockIrqSave g(sk->sk_receive_queue.lock);

	skb_queue_walk(&sk->sk_receive_queue, skb) {
		const struct skb_shared_info *sh = skb_shinfo(skb);
		size_t frags = 0, frag_pages = 0;

		for (int i = 0; i < sh->nr_frags; i++) {
			const skb_frag_t *f = &sh->frags[i];
			struct page *page = skb_frag_page(f);

			frags += skb_frag_size(f);
			frag_pages += PAGE_ALIGN(skb_frag_size(f));
			if (f->page_offset + skb_frag_size(f) > (PAGE_SIZE << compound_order(page)))
				s.consistent = false;
		}
		if (skb_headlen(skb) + frags != skb->len || skb->data_len != frags ||
		    skb->truesize < skb_headlen(skb) + frag_pages)
			s.consistent = false;
		s.buffers++;
		s.bytes += skb->len;
		s.charged += skb->truesize;
		s.max_len = max(s.max_len, (size_t)skb->len);
		s.max_head = max(s.max_head, (size_t)skb_headlen(skb));
		s.max_paged = max(s.max_paged, frags);
	}
	return s;
}

int send_pattern(struct socket *sock, const u8 *buf, size_t len)
{
	struct kvec vec = { const_cast<u8 *>(buf), len };
	struct msghdr msg = {};

	msg.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

/* Reads len bytes in pieces of piece bytes; the first position that is wrong, or -1 when all came right. */
long read_back(struct socket *sock, u8 *buf, size_t len, size_t piece, int flags)
{
	size_t got = 0;

	while (got < len) {
		struct kvec vec = { buf + got, min(piece, len - got) };
		struct msghdr msg = {};
		int n = kernel_recvmsg(sock, &msg, &vec, 1, vec.iov_len, flags | MSG_DONTWAIT);

		if (n <= 0)
			return (long)got;
		got += (size_t)n;
	}
	for (size_t i = 0; i < len; i++)
		if (buf[i] != pattern_at(i))
			return (long)i;
	return -1;
}

struct buffers {
	u8 *w = nullptr, *r = nullptr;

	buffers() : w(static_cast<u8 *>(vmalloc(kMaxWrite))), r(static_cast<u8 *>(vmalloc(kMaxWrite)))
	{
		if (w)
			for (size_t i = 0; i < kMaxWrite; i++)
				w[i] = pattern_at(i);
	}
	~buffers()
	{
		vfree(w);
		vfree(r);
	}
};

void stream_writes_are_cut_into_paged_buffers(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t len;
		int sndbuf; /* 0: the default */
		int want_buffers;
	} cases[] = {
		{ "one byte", 1, 0, 1 },
		{ "a full linear part", 3776, 0, 1 },
		{ "one byte past the linear part", 3777, 0, 1 },
		{ "a page past the linear part", 3776 + 4096, 0, 1 },
		{ "a full buffer", 36544, 0, 1 },
		{ "one byte past a full buffer", 36545, 0, 2 },
		{ "64 KiB", 64 << 10, 0, 2 },
		{ "100 KiB", 100 << 10, 0, 3 },
		{ "a small send buffer", 16000, 16384, 2 },
	};
	buffers io;

	KTEST_ASSERT(t, io.w && io.r);
	for (const auto &c : cases) {
		kernel_pair p(SOCK_STREAM);

		KTEST_ASSERT(t, p.a);
		if (c.sndbuf) {
			p.a->sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
			p.a->sk->sk_sndbuf = c.sndbuf;
		}
		const size_t bound = min((size_t)36544, (size_t)(p.a->sk->sk_sndbuf / 2 - 64));

		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, io.w, c.len), (int)c.len);
		queue_shape s = shape_of(p.b->sk);

		KTEST_CASE_EQ(t, c.name, s.buffers, c.want_buffers);
		KTEST_CASE_EQ(t, c.name, s.bytes, c.len);
		KTEST_CASE_EQ(t, c.name, s.consistent, true);
		KTEST_CASE_EQ(t, c.name, s.max_len <= bound, true);
		KTEST_CASE_EQ(t, c.name, s.max_head <= 3776, true);
		/* Fragments take what the linear part cannot hold, and only that. */
		KTEST_CASE_EQ(t, c.name, s.max_paged > 0, c.len > 3776);
		/* The sender is charged the true size of what is queued. */
		KTEST_CASE_EQ(t, c.name, (size_t)sk_wmem_alloc_get(p.a->sk), s.charged);
		KTEST_CASE_EQ(t, c.name, unix_inq_len(p.b->sk), (long)c.len);
		/* Pieces of 4,099 bytes end at ever other places in linear parts, fragments and buffers. */
		KTEST_CASE_EQ(t, c.name, read_back(p.b, io.r, c.len, 4099, 0), -1);
		KTEST_CASE_EQ(t, c.name, sk_wmem_alloc_get(p.a->sk), 0);
	}
}

void large_datagrams_take_page_fragments(struct ktest *t)
{
	static const struct {
		const char *name;
		int type;
		size_t len;
		int peek_at; /* a peek offset to look at before the read, or -1 */
	} cases[] = {
		{ "a small datagram", SOCK_DGRAM, 100, -1 },
		{ "a four-page linear part", SOCK_DGRAM, 16064, -1 },
		{ "one byte past it", SOCK_DGRAM, 16065, 16060 },
		{ "20,000 bytes", SOCK_DGRAM, 20000, 17000 },
		{ "a full set of fragments", SOCK_DGRAM, 16064 + 17 * 4096, 50000 },
		{ "100 KiB", SOCK_DGRAM, 100 << 10, 90000 },
		{ "a sequenced packet of 20,000 bytes", SOCK_SEQPACKET, 20000, 16063 },
	};
	buffers io;

	KTEST_ASSERT(t, io.w && io.r);
	for (const auto &c : cases) {
		kernel_pair p(c.type);

		KTEST_ASSERT(t, p.a);
		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, io.w, c.len), (int)c.len);
		queue_shape s = shape_of(p.b->sk);

		KTEST_CASE_EQ(t, c.name, s.buffers, 1);
		KTEST_CASE_EQ(t, c.name, s.bytes, c.len);
		KTEST_CASE_EQ(t, c.name, s.consistent, true);
		KTEST_CASE_EQ(t, c.name, s.max_paged > 0, c.len > 16064);
		KTEST_CASE_EQ(t, c.name, s.max_paged <= 17 * 4096, true);
		KTEST_CASE_EQ(t, c.name, s.max_head <= max((size_t)16064, c.len - min(c.len, (size_t)17 * 4096)), true);
		KTEST_CASE_EQ(t, c.name, (size_t)sk_wmem_alloc_get(p.a->sk), s.charged);
		if (c.peek_at >= 0) {
			/* A peek from an offset inside the datagram: the bytes there, across linear part and fragments. */
			u8 seen[200];
			struct kvec vec = { seen, sizeof(seen) };
			struct msghdr msg = {};
			const size_t want = min(sizeof(seen), c.len - (size_t)c.peek_at);
			bool same = true;

			KTEST_ASSERT(t, p.b->ops->set_peek_off);
			p.b->ops->set_peek_off(p.b->sk, c.peek_at);
			KTEST_CASE_EQ(t, c.name, kernel_recvmsg(p.b, &msg, &vec, 1, sizeof(seen), MSG_PEEK | MSG_DONTWAIT),
				      (int)want);
			for (size_t i = 0; i < want; i++)
				same = same && seen[i] == pattern_at((size_t)c.peek_at + i);
			KTEST_CASE_EQ(t, c.name, same, true);
			p.b->ops->set_peek_off(p.b->sk, -1);
		}
		KTEST_CASE_EQ(t, c.name, read_back(p.b, io.r, c.len, c.len, 0), -1);
		KTEST_CASE_EQ(t, c.name, sk_wmem_alloc_get(p.a->sk), 0);
	}
}

/* One datagram to a named socket, without waiting. */
int send_to(struct socket *sock, const struct sockaddr_un *to, int tolen)
{
	char byte = 'd';
	struct kvec vec = { &byte, 1 };
	struct msghdr msg = {};

	msg.msg_name = const_cast<struct sockaddr_un *>(to);
	msg.msg_namelen = tolen;
	msg.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(sock, &msg, &vec, 1, 1);
}

/*
 * The receive queue's limit throttles other senders; a socket writing to
 * its own name is never held back by its own queue (it would wait for
 * itself).
 */
void datagram_queue_limit_spares_the_socket_itself(struct ktest *t)
{
	struct socket *self = nullptr, *other = nullptr;
	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_UNIX, SOCK_DGRAM, 0, &self) == 0);
	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_UNIX, SOCK_DGRAM, 0, &other) == 0);
	struct sockaddr_un name = {};
	name.sun_family = AF_UNIX;
	memcpy(name.sun_path, "\0kt_dgram_self", 15);
	const int namelen = (int)offsetof(struct sockaddr_un, sun_path) + 15;
	KTEST_EXPECT_EQ(t, kernel_bind(self, reinterpret_cast<struct sockaddr *>(&name), namelen), 0);

	const int limit = (int)self->sk->sk_max_ack_backlog;
	int sent = 0;
	while (sent < limit + 5 && send_to(self, &name, namelen) == 1)
		sent++;
	KTEST_EXPECT_EQ(t, sent, limit + 5);
	KTEST_EXPECT_EQ(t, send_to(other, &name, namelen), -EAGAIN);

	sock_release(other);
	sock_release(self);
}

/* A datagram read from its own thread, with the flags given. */
struct dgram_read {
	struct socket *sock;
	int flags;
	int ret;
	bool done;
};

int dgram_reader(void *data)
{
	auto *a = static_cast<dgram_read *>(data);
	u8 buf[16];
	struct kvec vec = { buf, sizeof(buf) };
	struct msghdr msg = {};

	a->ret = kernel_recvmsg(a->sock, &msg, &vec, 1, sizeof(buf), a->flags);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * The edges of a datagram read: a peek returns an empty datagram it has
 * not seen yet and leaves it queued; a reader whose receive side is shut
 * gets the end of the data (0) when it would wait, and a datagram reader
 * that may not wait gets -EAGAIN; a peek past every queued byte sleeps
 * until its time-out instead of looking again and again.
 */
void datagram_read_edges(struct ktest *t)
{
	enum setup { EMPTY_DATAGRAM, SHUT_READ, PEEK_PAST_QUEUE };
	static const struct {
		const char *name;
		int type;
		setup what;
		int flags;
		long timeo;
		int want;
		u32 left;
	} cases[] = {
		{ "peek at an empty datagram", SOCK_DGRAM, EMPTY_DATAGRAM, MSG_PEEK | MSG_DONTWAIT, 5 * HZ, 0, 1 },
		{ "read of an empty datagram", SOCK_DGRAM, EMPTY_DATAGRAM, MSG_DONTWAIT, 5 * HZ, 0, 0 },
		{ "datagram, receive side shut, waiting", SOCK_DGRAM, SHUT_READ, 0, 5 * HZ, 0, 0 },
		{ "datagram, receive side shut, not waiting", SOCK_DGRAM, SHUT_READ, MSG_DONTWAIT, 5 * HZ, -EAGAIN, 0 },
		{ "sequenced packets, receive side shut, waiting", SOCK_SEQPACKET, SHUT_READ, 0, 5 * HZ, 0, 0 },
		{ "sequenced packets, receive side shut, not waiting", SOCK_SEQPACKET, SHUT_READ, MSG_DONTWAIT, 5 * HZ,
		  0, 0 },
		{ "peek past every queued byte", SOCK_DGRAM, PEEK_PAST_QUEUE, MSG_PEEK, HZ / 10, -EAGAIN, 1 },
	};
	static const u8 data[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };

	for (const auto &c : cases) {
		kernel_pair p(c.type);

		KTEST_ASSERT(t, p.a);
		p.b->sk->sk_rcvtimeo = c.timeo;
		switch (c.what) {
		case EMPTY_DATAGRAM:
			KTEST_CASE_EQ(t, c.name, send_pattern(p.a, data, 0), 0);
			break;
		case SHUT_READ:
			KTEST_CASE_EQ(t, c.name, kernel_sock_shutdown(p.b, SHUT_RD), 0);
			break;
		case PEEK_PAST_QUEUE:
			KTEST_CASE_EQ(t, c.name, send_pattern(p.a, data, sizeof(data)), (int)sizeof(data));
			KTEST_CASE_EQ(t, c.name, p.b->ops->set_peek_off(p.b->sk, (int)sizeof(data)), 0);
			break;
		}

		dgram_read a = { p.b, c.flags, 0, false };
		const unsigned long start = jiffies;
		struct task_struct *r = kthread_run(dgram_reader, &a, "ktest_unixdgr");

		KTEST_ASSERT(t, !IS_ERR(r));
		const bool done = ktest_threads::yield_until([&] { return ktest_threads::is_done(a.done); });
		KTEST_CASE_EQ(t, c.name, done, true);
		if (!done) {
			/* A reader that never gave up: new data and the end let it go. */
			send_pattern(p.a, data, 1);
			kernel_sock_shutdown(p.b, SHUT_RDWR);
			ktest_threads::yield_until([&] { return ktest_threads::is_done(a.done); });
		}
		kthread_stop(r);
		KTEST_CASE_EQ(t, c.name, a.ret, c.want);
		if (c.what == PEEK_PAST_QUEUE)
			KTEST_CASE_EQ(t, c.name, (long)(jiffies - start) >= c.timeo, true);
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&p.b->sk->sk_receive_queue), c.left);
	}
}

/* A write-space callback that counts its calls and who they were for. */
struct space_calls {
	static inline int calls;
	static inline struct sock *last;
	static void count(struct sock *sk)
	{
		calls++;
		last = sk;
	}
};

/*
 * Each buffer the reader frees gives its charge back to the writer and
 * runs the writer's write-space callback, whichever callback the writer
 * has: a replaced one is called too, once per buffer, and the charge
 * still drops to zero.
 */
void freed_buffers_run_the_writers_space_callback(struct ktest *t)
{
	static const struct {
		const char *name;
		int type;
	} cases[] = {
		{ "stream", SOCK_STREAM },
		{ "datagram", SOCK_DGRAM },
		{ "sequenced packet", SOCK_SEQPACKET },
	};
	static const u8 data[3] = { 1, 2, 3 };

	for (const auto &c : cases) {
		kernel_pair p(c.type);

		KTEST_ASSERT(t, p.a);
		void (*const own)(struct sock *) = p.a->sk->sk_write_space;
		space_calls::calls = 0;
		space_calls::last = nullptr;
		p.a->sk->sk_write_space = space_calls::count;
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, c.name, send_pattern(p.a, data, sizeof(data)), (int)sizeof(data));
		KTEST_CASE_EQ(t, c.name, space_calls::calls, 0);
		u8 got[sizeof(data)];
		for (int i = 0; i < 3; i++) {
			struct kvec vec = { got, sizeof(got) };
			struct msghdr msg = {};

			KTEST_CASE_EQ(t, c.name, kernel_recvmsg(p.b, &msg, &vec, 1, sizeof(got), MSG_DONTWAIT),
				      (int)sizeof(got));
		}
		KTEST_CASE_EQ(t, c.name, space_calls::calls, 3);
		KTEST_CASE_EQ(t, c.name, space_calls::last == p.a->sk, true);
		KTEST_CASE_EQ(t, c.name, sk_wmem_alloc_get(p.a->sk), 0);
		p.a->sk->sk_write_space = own;
	}
}

/* A blocking one-byte send from its own thread. */
struct blocked_send {
	struct socket *sock;
	int ret;
	bool done;
};

int blocked_sender(void *data)
{
	auto *a = static_cast<blocked_send *>(data);
	u8 byte = 0x5a;
	struct kvec vec = { &byte, 1 };
	struct msghdr msg = {};

	a->ret = kernel_sendmsg(a->sock, &msg, &vec, 1, 1);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/* A poll-table entry on the socket's queue that records the events it was woken with. */
struct poll_probe {
	poll_table pt;
	wait_queue_t entry;
	wait_queue_head_t *head = nullptr;
	unsigned long events = 0;

	static int woken(wait_queue_t *wait, unsigned int, int, void *key)
	{
		container_of(wait, poll_probe, entry)->events |= (unsigned long)key;
		return 0;
	}
	static void queue(struct file *, wait_queue_head_t *head, poll_table *pt)
	{
		auto *p = container_of(pt, poll_probe, pt);

		init_waitqueue_func_entry(&p->entry, woken);
		p->head = head;
		add_wait_queue(head, &p->entry);
	}
};

/* Writes without waiting until the sender's charge reaches its send buffer; the bytes written. */
size_t fill_send_room(struct socket *sock, const u8 *buf, size_t piece)
{
	size_t sent = 0;
	int n;

	while ((n = send_pattern(sock, buf, piece)) > 0)
		sent += (size_t)n;
	return sent;
}

void drain(struct socket *sock, u8 *buf, size_t size)
{
	for (;;) {
		struct kvec vec = { buf, size };
		struct msghdr msg = {};

		if (kernel_recvmsg(sock, &msg, &vec, 1, size, MSG_DONTWAIT) <= 0)
			return;
	}
}

/*
 * Room coming back wakes whoever waits for it on the writer's queue: a
 * sender blocked for send room, and a poller (its entry sees the output
 * events), for a stream and a datagram pair; and both when the poller's
 * entry joins the queue after the sleeping sender's, in front of it.
 */
void returned_room_wakes_writers_and_pollers(struct ktest *t)
{
	enum waiter { SENDER, POLLER, POLLER_IN_FRONT_OF_SENDER };
	static const struct {
		const char *name;
		int type;
		waiter who;
	} cases[] = {
		{ "stream, blocked sender", SOCK_STREAM, SENDER },
		{ "stream, poller", SOCK_STREAM, POLLER },
		{ "datagram, blocked sender", SOCK_DGRAM, SENDER },
		{ "datagram, poller", SOCK_DGRAM, POLLER },
		{ "stream, poller in front of a blocked sender", SOCK_STREAM, POLLER_IN_FRONT_OF_SENDER },
		{ "datagram, poller in front of a blocked sender", SOCK_DGRAM, POLLER_IN_FRONT_OF_SENDER },
	};
	buffers io;

	KTEST_ASSERT(t, io.w && io.r);
	for (const auto &c : cases) {
		kernel_pair p(c.type);

		KTEST_ASSERT(t, p.a);
		p.a->sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		p.a->sk->sk_sndbuf = 8192;
		/* A sender that is never woken fails after this long instead of hanging the suite. */
		p.a->sk->sk_sndtimeo = 5 * HZ;
		KTEST_CASE_EQ(t, c.name, fill_send_room(p.a, io.w, 1000) > 0, true);
		KTEST_CASE_EQ(t, c.name, sk_wmem_alloc_get(p.a->sk) >= p.a->sk->sk_sndbuf, true);

		if (c.who == SENDER || c.who == POLLER_IN_FRONT_OF_SENDER) {
			blocked_send a = { p.a, 0, false };
			struct task_struct *w = kthread_run(blocked_sender, &a, "ktest_unixsnd");
			poll_probe probe;

			KTEST_ASSERT(t, !IS_ERR(w));
			KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(w); }),
				      true);
			KTEST_CASE_EQ(t, c.name, ktest_threads::is_done(a.done), false);
			if (c.who == POLLER_IN_FRONT_OF_SENDER) {
				init_poll_funcptr(&probe.pt, poll_probe::queue);
				const unsigned int mask = p.a->ops->poll(nullptr, p.a, &probe.pt);

				KTEST_ASSERT(t, probe.head);
				KTEST_CASE_EQ(t, c.name, mask & POLLOUT, 0u);
			}
			drain(p.b, io.r, kMaxWrite);
			KTEST_CASE_EQ(t, c.name,
				      ktest_threads::yield_until([&] { return ktest_threads::is_done(a.done); }), true);
			kthread_stop(w);
			KTEST_CASE_EQ(t, c.name, a.ret, 1);
			if (c.who == POLLER_IN_FRONT_OF_SENDER) {
				remove_wait_queue(probe.head, &probe.entry);
				KTEST_CASE_EQ(t, c.name, probe.events & POLLOUT, (unsigned long)POLLOUT);
			}
		} else {
			poll_probe probe;

			init_poll_funcptr(&probe.pt, poll_probe::queue);
			const unsigned int mask = p.a->ops->poll(nullptr, p.a, &probe.pt);

			KTEST_ASSERT(t, probe.head);
			KTEST_CASE_EQ(t, c.name, mask & POLLOUT, 0u);
			drain(p.b, io.r, kMaxWrite);
			remove_wait_queue(probe.head, &probe.entry);
			KTEST_CASE_EQ(t, c.name, probe.events & POLLOUT, (unsigned long)POLLOUT);
		}
	}
}

/*
 * Poll of a datagram socket connected to a receiver that is not connected
 * back: only a poll that asks for output events looks at the receiver's
 * queue, and on a full one registers to be woken when it drains (a poll
 * asking for none, such as an epoll entry without events, leaves nothing
 * behind); a socket that cannot write is marked out of send room for
 * asynchronous notice only when that notice is on.
 */
void datagram_poll_asks_the_peer_only_for_output(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long key;
		bool full, fasync;
		bool want_out, want_registered, want_nospace;
	} cases[] = {
		{ "output asked, receiver full", POLLOUT, true, false, false, true, false },
		{ "output asked, receiver full, asynchronous notice", POLLOUT | POLLIN, true, true, false, true, true },
		{ "output asked, receiver with room", POLLOUT, false, false, true, false, false },
		{ "input only, receiver full", POLLIN, true, false, false, false, false },
		{ "no events, receiver full", 0, true, false, false, false, false },
	};

	for (const auto &c : cases) {
		struct socket *rcv = nullptr, *snd = nullptr;
		KTEST_ASSERT(t, sock_create_kern(&init_net, PF_UNIX, SOCK_DGRAM, 0, &rcv) == 0);
		KTEST_ASSERT(t, sock_create_kern(&init_net, PF_UNIX, SOCK_DGRAM, 0, &snd) == 0);
		struct sockaddr_un name = {};
		name.sun_family = AF_UNIX;
		memcpy(name.sun_path, "\0kt_dgram_poll", 15);
		const int namelen = (int)offsetof(struct sockaddr_un, sun_path) + 15;
		KTEST_CASE_EQ(t, c.name, kernel_bind(rcv, reinterpret_cast<struct sockaddr *>(&name), namelen), 0);
		KTEST_CASE_EQ(t, c.name, kernel_connect(snd, reinterpret_cast<struct sockaddr *>(&name), namelen, 0), 0);
		if (c.full) {
			const u32 limit = rcv->sk->sk_max_ack_backlog;
			u32 sent = 0;

			/* Full at one past the limit; a further send would register the sender itself. */
			while (sent < limit + 1 && send_to(snd, &name, namelen) == 1)
				sent++;
			KTEST_CASE_EQ(t, c.name, sent, limit + 1);
		}
		if (c.fasync)
			sock_set_flag(snd->sk, SOCK_FASYNC);
		clear_bit(SOCKWQ_ASYNC_NOSPACE, &snd->wq->flags);

		poll_table pt;
		init_poll_funcptr(&pt, nullptr);
		pt._key = c.key;
		const unsigned int mask = snd->ops->poll(nullptr, snd, &pt);

		KTEST_CASE_EQ(t, c.name, (mask & POLLOUT) != 0, c.want_out);
		KTEST_CASE_EQ(t, c.name, unix_sk(snd->sk)->peer_wake.private_data == rcv->sk, c.want_registered);
		KTEST_CASE_EQ(t, c.name, test_bit(SOCKWQ_ASYNC_NOSPACE, &snd->wq->flags), c.want_nospace);
		sock_reset_flag(snd->sk, SOCK_FASYNC);
		sock_release(snd);
		sock_release(rcv);
	}
}

/* A blocking one-byte read from its own thread. */
struct blocked_recv {
	struct socket *sock;
	int ret;
	bool done;
};

int blocked_reader(void *data)
{
	auto *a = static_cast<blocked_recv *>(data);
	u8 byte = 0;
	struct kvec vec = { &byte, 1 };
	struct msghdr msg = {};

	a->ret = kernel_recvmsg(a->sock, &msg, &vec, 1, 1, 0);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A stream reader asleep for data is one the freezer need not wait for,
 * with a receive timeout and without; it counts again once the data woke
 * it.
 */
void stream_reader_sleeps_freezable(struct ktest *t)
{
	static const struct {
		const char *name;
		long rcvtimeo;
	} cases[] = {
		{ "receive timeout", 5 * HZ },
		{ "no timeout", MAX_SCHEDULE_TIMEOUT },
	};
	static const u8 byte = 0x5a;

	for (const auto &c : cases) {
		kernel_pair p(SOCK_STREAM);

		KTEST_ASSERT(t, p.a);
		p.b->sk->sk_rcvtimeo = c.rcvtimeo;
		blocked_recv a = { p.b, 0, false };
		struct task_struct *r = kthread_run(blocked_reader, &a, "ktest_unixrcv");

		KTEST_ASSERT(t, !IS_ERR(r));
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(r); }), true);
		KTEST_CASE_EQ(t, c.name, ktest_threads::is_done(a.done), false);
		KTEST_CASE_EQ(t, c.name, freezer_should_skip(r), true);
		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, &byte, 1), 1);
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(a.done); }),
			      true);
		KTEST_CASE_EQ(t, c.name, a.ret, 1);
		KTEST_CASE_EQ(t, c.name, freezer_should_skip(r), false);
		kthread_stop(r);
	}
}

/*
 * A stream read stops with what it has once that reaches its low mark: the
 * whole size asked for with MSG_WAITALL, else the socket's low mark cut to
 * that size; short of it the reader waits for more (here until its receive
 * time-out). The mark is taken from the size asked for, not from what is
 * left of it once some bytes have come.
 */
void stream_read_waits_below_its_low_mark(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t asked;
		int flags;
		int lowat;
		bool waits;
	} cases[] = {
		{ "wait-all, short of the size", 100, MSG_WAITALL, 1, true },
		{ "wait-all, the whole size there", 60, MSG_WAITALL, 1, false },
		{ "low mark reached", 100, 0, 50, false },
		{ "low mark not reached", 100, 0, 80, true },
		{ "low mark above the size asked for", 60, 0, 80, false },
	};
	buffers io;

	KTEST_ASSERT(t, io.w && io.r);
	for (const auto &c : cases) {
		kernel_pair p(SOCK_STREAM);

		KTEST_ASSERT(t, p.a);
		/* A read that should not wait would only come back at the end of the long time-out. */
		const long timeout = c.waits ? HZ / 5 : 5 * HZ;
		p.b->sk->sk_rcvlowat = c.lowat;
		p.b->sk->sk_rcvtimeo = timeout;
		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, io.w, 60), 60);

		struct kvec vec = { io.r, c.asked };
		struct msghdr msg = {};
		const unsigned long start = jiffies;

		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(p.b, &msg, &vec, 1, c.asked, c.flags), 60);
		KTEST_CASE_EQ(t, c.name, (long)(jiffies - start) >= timeout, c.waits);
	}
}

/*
 * One stream read never joins the bytes of two writers: a buffer whose
 * sender (process, user, group or security identifier) differs from that
 * of the first buffer read ends the read before it, a peek as well.
 */
void stream_read_keeps_writers_apart(struct ktest *t)
{
	enum class sender { same, process, user, group, secid };
	static const struct {
		const char *name;
		sender second;
		int flags;
		int want;
	} cases[] = {
		{ "one writer", sender::same, 0, 6 },
		{ "another process", sender::process, 0, 3 },
		{ "another user", sender::user, 0, 3 },
		{ "another group", sender::group, 0, 3 },
		{ "another security identifier", sender::secid, 0, 3 },
		{ "one writer, a peek", sender::same, MSG_PEEK, 6 },
		{ "another user, a peek", sender::user, MSG_PEEK, 3 },
	};
	static const u8 data[6] = { 1, 2, 3, 4, 5, 6 };

	for (const auto &c : cases) {
		kernel_pair p(SOCK_STREAM);
		struct sk_buff_head *q;

		KTEST_ASSERT(t, p.a);
		q = &p.b->sk->sk_receive_queue;
		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, data, 3), 3);
		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, data + 3, 3), 3);
		{
			SpinLockIrqSave g(q->lock);
			KTEST_ASSERT(t, skb_queue_len(q) == 2);
			struct unix_skb_parms *second = &UNIXCB(skb_peek_tail(q));

			switch (c.second) {
			case sender::same:
				break;
			case sender::process:
				/* The buffer's destructor drops this reference. */
				put_pid(second->pid);
				second->pid = get_pid(task_tgid(current));
				break;
			case sender::user:
				second->uid = KUIDT_INIT(__kuid_val(second->uid) + 1);
				break;
			case sender::group:
				second->gid = KGIDT_INIT(__kgid_val(second->gid) + 1);
				break;
			case sender::secid:
				second->secid++;
				break;
			}
		}

		u8 got[8] = {};
		struct kvec vec = { got, sizeof(got) };
		struct msghdr msg = {};

		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(p.b, &msg, &vec, 1, sizeof(data), c.flags | MSG_DONTWAIT),
			      c.want);
		KTEST_CASE_EQ(t, c.name, memcmp(got, data, (size_t)c.want), 0);
	}
}

/*
 * Every buffer of a stream write starts with the writer's identity and
 * nothing read: without control data no pid, no files and invalid
 * credentials, unless the pair asks for credentials, when the writer's pid,
 * user and group go in; a linear buffer and one with page fragments, and
 * each of several buffers of one write, alike.
 */
void stream_buffers_start_with_the_writers_identity(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t len;
		bool passcred;
		int want_buffers;
	} cases[] = {
		{ "one byte", 1, false, 1 },
		{ "page fragments", 3776 + 4096, false, 1 },
		{ "two buffers", 64 << 10, false, 2 },
		{ "one byte, credentials asked for", 1, true, 1 },
		{ "two buffers, credentials asked for", 64 << 10, true, 2 },
	};
	buffers io;

	KTEST_ASSERT(t, io.w && io.r);
	for (const auto &c : cases) {
		kernel_pair p(SOCK_STREAM);
		struct sk_buff *skb;
		int seen = 0, right = 0;

		KTEST_ASSERT(t, p.a);
		if (c.passcred)
			set_bit(SOCK_PASSCRED, &p.b->flags);
		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, io.w, c.len), (int)c.len);
		{
			struct sk_buff_head *q = &p.b->sk->sk_receive_queue;
			SpinLockIrqSave g(q->lock);

			skb_queue_walk(q, skb) {
				const struct unix_skb_parms *cb = &UNIXCB(skb);
				const bool who = c.passcred ? cb->pid == task_tgid(current) &&
								      uid_eq(cb->uid, current_uid()) &&
								      gid_eq(cb->gid, current_gid())
							    : !cb->pid && uid_eq(cb->uid, INVALID_UID) &&
								      gid_eq(cb->gid, INVALID_GID);

				seen++;
				if (who && !cb->fp && cb->consumed == 0 && skb->sk == p.a->sk && skb->destructor)
					right++;
			}
		}
		KTEST_CASE_EQ(t, c.name, seen, c.want_buffers);
		KTEST_CASE_EQ(t, c.name, right, c.want_buffers);
		KTEST_CASE_EQ(t, c.name, read_back(p.b, io.r, c.len, c.len, 0), -1);
	}
}

/* A data-ready callback put in place of the socket's own: whether it ran, and whether the task was pinned then. */
bool replaced_ready_ran, replaced_ready_pinned;

void replaced_data_ready(struct sock *)
{
	replaced_ready_ran = true;
	replaced_ready_pinned = task_migrate_pinned(current);
}

/* The task's migration pin and lazy-preemption depth, to compare before and after a call. */
struct pin_state {
	int depth, lazy;

	static pin_state now()
	{
		return { __atomic_load_n(&current->migrate_disable, __ATOMIC_RELAXED),
			 current->thread_info.preempt_lazy_count };
	}
	bool operator==(const pin_state &o) const { return depth == o.depth && lazy == o.lazy; }
};

/*
 * A stream send and the read of what it sent leave the task's migration
 * pin and lazy-preemption depth as they found them: when the send wakes a
 * reader asleep for data, when the read's free wakes a poller on the
 * writer's queue, when the peer's data-ready callback was replaced (which
 * runs unpinned, as any callback after the state lock's release), and
 * when nobody waits. The woken side sees its wake-up each time.
 */
void stream_send_and_read_leave_no_pin(struct ktest *t)
{
	enum waiter { NOBODY, READER, POLLER, REPLACED_CALLBACK };
	static const struct {
		const char *name;
		waiter who;
	} cases[] = {
		{ "nobody waiting", NOBODY },
		{ "reader asleep for data", READER },
		{ "poller on the writer's queue", POLLER },
		{ "replaced data-ready callback", REPLACED_CALLBACK },
	};
	static const u8 byte = 0x3c;

	for (const auto &c : cases) {
		kernel_pair p(SOCK_STREAM);
		u8 got[4];

		KTEST_ASSERT(t, p.a);
		const pin_state before = pin_state::now();

		if (c.who == READER) {
			blocked_recv a = { p.b, 0, false };
			struct task_struct *r = kthread_run(blocked_reader, &a, "ktest_unixpin");

			KTEST_ASSERT(t, !IS_ERR(r));
			KTEST_CASE_EQ(t, c.name,
				      ktest_threads::yield_until([&] { return ktest_threads::is_asleep(r); }), true);
			KTEST_CASE_EQ(t, c.name, send_pattern(p.a, &byte, 1), 1);
			KTEST_CASE_EQ(t, c.name, pin_state::now() == before, true);
			KTEST_CASE_EQ(t, c.name,
				      ktest_threads::yield_until([&] { return ktest_threads::is_done(a.done); }), true);
			KTEST_CASE_EQ(t, c.name, a.ret, 1);
			kthread_stop(r);
			continue;
		}

		poll_probe probe;
		void (*const own_ready)(struct sock *) = p.b->sk->sk_data_ready;

		if (c.who == POLLER) {
			init_poll_funcptr(&probe.pt, poll_probe::queue);
			p.a->ops->poll(nullptr, p.a, &probe.pt);
			KTEST_ASSERT(t, probe.head);
		} else if (c.who == REPLACED_CALLBACK) {
			replaced_ready_ran = replaced_ready_pinned = false;
			p.b->sk->sk_data_ready = replaced_data_ready;
		}
		KTEST_CASE_EQ(t, c.name, send_pattern(p.a, &byte, 1), 1);
		KTEST_CASE_EQ(t, c.name, pin_state::now() == before, true);
		p.b->sk->sk_data_ready = own_ready;
		if (c.who == REPLACED_CALLBACK) {
			KTEST_CASE_EQ(t, c.name, replaced_ready_ran, true);
			KTEST_CASE_EQ(t, c.name, replaced_ready_pinned, false);
		}

		struct kvec vec = { got, sizeof(got) };
		struct msghdr msg = {};

		probe.events = 0;
		KTEST_CASE_EQ(t, c.name, kernel_recvmsg(p.b, &msg, &vec, 1, sizeof(got), MSG_DONTWAIT), 1);
		KTEST_CASE_EQ(t, c.name, got[0], byte);
		KTEST_CASE_EQ(t, c.name, pin_state::now() == before, true);
		if (c.who == POLLER) {
			remove_wait_queue(probe.head, &probe.entry);
			KTEST_CASE_EQ(t, c.name, probe.events & POLLOUT, (unsigned long)POLLOUT);
		}
	}
}

/* A thread standing in for a collection's scan: it holds unix_gc_lock until the peeker sleeps on it. */
struct gc_stand_in {
	struct task_struct *peeker;
	bool held, released;
};

int hold_gc_lock(void *data)
{
	auto *a = static_cast<gc_stand_in *>(data);

	spin_lock(&unix_gc_lock);
	ktest_threads::set_done(a->held);
	ktest_threads::yield_until([&] { return ktest_threads::is_asleep(a->peeker); });
	ktest_threads::set_done(a->released);
	spin_unlock(&unix_gc_lock);
	return ktest_threads::park_until_stopped();
}

/* A descriptor of the caller's for sock, through a file of its own; -1 when none could be made. */
int install_socket_fd(struct socket *sock)
{
	struct file *file = sock_alloc_file(sock, 0, nullptr);

	if (IS_ERR(file)) {
		sock_release(sock);
		return -1;
	}
	int fd = get_unused_fd_flags(0);

	if (fd < 0) {
		fput(file);
		return -1;
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

/* Sends one byte over `from` with descriptor fd, then closes fd: the send's result. */
int send_byte_with_fd(struct socket *from, u8 byte, int fd)
{
	struct kvec vec = { &byte, 1 };
	alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
	auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
	struct msghdr msg = {};

	cm->cmsg_len = CMSG_LEN(sizeof(int));
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(cm), &fd, sizeof(fd));
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	msg.msg_flags = MSG_DONTWAIT;
	int sent = kernel_sendmsg(from, &msg, &vec, 1, 1);
	sys_close((unsigned int)fd);
	return sent;
}

/*
 * Sends one byte over `from` with the descriptor of a new unix datagram
 * socket, the sender's descriptor closed again (the socket then lives in
 * flight): *passed is that socket, null when it could not be made, and
 * *sent the send's result.
 */
void send_a_new_socket(struct ktest *t, struct socket *from, u8 byte, struct socket **passed, int *sent)
{
	struct socket *sock = nullptr;

	*passed = nullptr;
	*sent = -1;
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_UNIX, SOCK_DGRAM, 0, &sock));
	int fd = install_socket_fd(sock);

	KTEST_ASSERT(t, fd >= 0);
	*passed = sock;
	*sent = send_byte_with_fd(from, byte, fd);
}

/*
 * A peek hands out copies of the passed files while the originals stay in
 * flight: it waits for a running collection's scan (which holds
 * unix_gc_lock) before the copies reach a descriptor, so that no candidate
 * of the scan becomes readable under it. The files stay in flight.
 */
void peek_of_passed_files_waits_for_a_collection(struct ktest *t)
{
	static const struct {
		const char *name;
		int type;
	} cases[] = {
		{ "datagram", SOCK_DGRAM },
		{ "stream", SOCK_STREAM },
	};

	for (const auto &c : cases) {
		kernel_pair p(c.type);
		struct socket *passed = nullptr;
		int sent = -1;

		KTEST_ASSERT(t, p.a);
		send_a_new_socket(t, p.a, 0x3c, &passed, &sent);
		KTEST_ASSERT(t, passed);
		struct file *file = passed->file;

		KTEST_CASE_EQ(t, c.name, sent, 1);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&unix_sk(passed->sk)->inflight), 1L);

		gc_stand_in gc = { current, false, false };
		struct task_struct *h = kthread_run(hold_gc_lock, &gc, "ktest_unixgc");

		KTEST_ASSERT(t, !IS_ERR(h));
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(gc.held); }),
			      true);
		u8 byte = 0;
		struct kvec vec = { &byte, 1 };
		alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
		auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
		struct msghdr msg = {};

		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		int n = kernel_recvmsg(p.b, &msg, &vec, 1, 1, MSG_PEEK | MSG_DONTWAIT);
		/* The copy reached the reader only after the scan had let go. */
		KTEST_CASE_EQ(t, c.name, ktest_threads::is_done(gc.released), true);
		kthread_stop(h);
		KTEST_CASE_EQ(t, c.name, n, 1);
		KTEST_CASE_EQ(t, c.name, byte, (u8)0x3c);
		KTEST_CASE_EQ(t, c.name, cm->cmsg_type, SCM_RIGHTS);
		KTEST_CASE_EQ(t, c.name, cm->cmsg_len, CMSG_LEN(sizeof(int)));
		int got = -1;

		memcpy(&got, CMSG_DATA(cm), sizeof(got));
		struct file *seen = got >= 0 ? fget((unsigned int)got) : nullptr;

		KTEST_CASE_EQ(t, c.name, seen == file, true);
		if (seen)
			fput(seen);
		if (got >= 0)
			sys_close((unsigned int)got);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&unix_sk(passed->sk)->inflight), 1L);
		/* The pair's release frees the datagram and with it the passed socket. */
	}
}

/*
 * A sequenced-packet send that finds its peer gone once its buffer is
 * made (the peer closed during the copy, before the close could shut this
 * side's sending; here that shut is undone to stand for it) is refused and
 * forgets the peer, and the records the peer sent before going stay
 * readable, then the end of the connection.
 */
void seqpacket_send_to_a_peer_gone_keeps_its_records(struct ktest *t)
{
	kernel_pair p(SOCK_SEQPACKET);
	static const u8 rec[3] = { 'r', 'e', 'c' };
	u8 buf[8] = {};

	KTEST_ASSERT(t, p.a);
	KTEST_EXPECT_EQ(t, send_pattern(p.b, rec, sizeof(rec)), 3);
	sock_release(p.b);
	p.b = nullptr;
	p.a->sk->sk_shutdown = 0;
	KTEST_EXPECT_EQ(t, send_pattern(p.a, rec, 1), -ECONNREFUSED);
	KTEST_EXPECT_EQ(t, unix_peer(p.a->sk) == nullptr, true);
	p.a->sk->sk_shutdown = SHUTDOWN_MASK;

	struct kvec vec = { buf, sizeof(buf) };
	struct msghdr msg = {};

	KTEST_EXPECT_EQ(t, kernel_recvmsg(p.a, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT), 3);
	KTEST_EXPECT_EQ(t, memcmp(buf, rec, sizeof(rec)), 0);
	msg = {};
	KTEST_EXPECT_EQ(t, kernel_recvmsg(p.a, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT), 0);
}

/*
 * Pages sent behind a buffer that carries passed files go into a buffer of
 * their own, never into that one: a collection may take such a buffer off
 * the queue and free it without the receiver's locks, which the page send
 * holds while it grows the tail buffer. The file and the pages are read
 * back in two reads.
 */
void pages_behind_passed_files_take_a_buffer_of_their_own(struct ktest *t)
{
	kernel_pair p(SOCK_STREAM);
	struct socket *passed = nullptr;
	int sent = -1;

	KTEST_ASSERT(t, p.a);
	send_a_new_socket(t, p.a, 0x5a, &passed, &sent);
	KTEST_ASSERT(t, passed);
	KTEST_EXPECT_EQ(t, sent, 1);

	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	u8 *bytes = static_cast<u8 *>(page_address(page));
	for (size_t i = 0; i < PAGE_SIZE; i++)
		bytes[i] = pattern_at(i);
	KTEST_EXPECT_EQ(t, kernel_sendpage(p.a, page, 0, 100, MSG_DONTWAIT), 100);
	put_page(page);

	const queue_shape s = shape_of(p.b->sk);
	struct sk_buff *head = skb_peek(&p.b->sk->sk_receive_queue);

	KTEST_EXPECT_EQ(t, s.buffers, 2);
	KTEST_EXPECT_EQ(t, s.bytes, (size_t)101);
	KTEST_EXPECT_EQ(t, head && head->len == 1 && UNIXCB(head).fp, true);

	/* The byte with the file, then the pages. */
	u8 got[128] = {};
	struct kvec rvec = { got, sizeof(got) };
	alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
	auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
	struct msghdr msg = {};

	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	KTEST_EXPECT_EQ(t, kernel_recvmsg(p.b, &msg, &rvec, 1, sizeof(got), MSG_DONTWAIT), 1);
	KTEST_EXPECT_EQ(t, got[0], (u8)0x5a);
	KTEST_EXPECT_EQ(t, cm->cmsg_type, SCM_RIGHTS);
	int rfd = -1;

	memcpy(&rfd, CMSG_DATA(cm), sizeof(rfd));
	if (cm->cmsg_type == SCM_RIGHTS && rfd >= 0)
		sys_close((unsigned int)rfd);
	msg = {};
	KTEST_EXPECT_EQ(t, kernel_recvmsg(p.b, &msg, &rvec, 1, sizeof(got), MSG_DONTWAIT), 100);
	bool same = true;
	for (size_t i = 0; i < 100; i++)
		same = same && got[i] == pattern_at(i);
	KTEST_EXPECT(t, same);
}

/* A thread that holds a spin lock, asleep, until told to let go (turn 1). */
struct lock_holder {
	spinlock_t *lock;
	int turn;
	bool held, released;
};

int hold_lock_asleep(void *data)
{
	auto *a = static_cast<lock_holder *>(data);

	spin_lock(a->lock);
	ktest_threads::set_done(a->held);
	ktest_threads::wait_for_turn(&a->turn, 1);
	spin_unlock(a->lock);
	ktest_threads::set_done(a->released);
	return ktest_threads::park_until_stopped();
}

void let_go(lock_holder *a, struct task_struct *h)
{
	WRITE_ONCE(a->turn, 1);
	wake_up_process(h);
}

struct connector {
	struct socket *sock;
	struct sockaddr_un *name;
	int namelen;
	int ret;
	bool done;
};

int connect_fn(void *data)
{
	auto *c = static_cast<connector *>(data);

	c->ret = kernel_connect(c->sock, reinterpret_cast<struct sockaddr *>(c->name), c->namelen, 0);
	ktest_threads::set_done(c->done);
	return ktest_threads::park_until_stopped();
}

struct collector {
	bool started, done;
};

int collect_fn(void *data)
{
	auto *c = static_cast<collector *>(data);

	ktest_threads::set_done(c->started);
	unix_gc();
	ktest_threads::set_done(c->done);
	return ktest_threads::park_until_stopped();
}

/* A stopped thread of one of the cases below; nothing for one never made. */
void stop_thread(struct task_struct *p)
{
	if (p && !IS_ERR(p))
		kthread_stop(p);
}

/*
 * A connect queues its new embryo to the listener only after its client
 * can send to the embryo: a collection that ran its two scans of a
 * listener in flight on either side of that queueing counted a file the
 * client had passed to the embryo back without having taken it away (its
 * in-flight count one too high, the socket never freed and left listed
 * once its file went). Here the connect waits for the listener's queue
 * lock, held by a thread, after the client passed a socket X to the
 * embryo and closed it; the collection, a real-time thread on the
 * connector's processor, starts then, and a second candidate's queue lock,
 * held too, stops it after its first scan of the listener until the
 * connect is done. X must be counted in flight once, as it is.
 */
void collection_waits_for_a_connect_to_a_listener_in_flight(struct ktest *t)
{
	ktest_threads::OnBootCpu on_boot_cpu;
	kernel_pair q(SOCK_DGRAM);
	struct socket *listener = nullptr, *client = nullptr, *second = nullptr, *x = nullptr;
	struct task_struct *holder = nullptr, *holder2 = nullptr, *conn = nullptr, *gc = nullptr;
	int sent = -1;

	KTEST_ASSERT(t, q.a);
	/*
	 * Sockets of earlier cases whose last file went are released now, and
	 * their collections with them: one that ran during the case would stop
	 * at the held locks and hold the case's own sends up.
	 */
	flush_delayed_fput();
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_UNIX, SOCK_STREAM, 0, &listener));
	int lfd = install_socket_fd(listener);
	KTEST_ASSERT(t, lfd >= 0);
	struct sockaddr_un name = {};
	name.sun_family = AF_UNIX;
	memcpy(name.sun_path, "\0kt_gc_embryo", 14);
	const int namelen = (int)offsetof(struct sockaddr_un, sun_path) + 14;
	KTEST_EXPECT_EQ(t, kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&name), namelen), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(listener, 4), 0);
	/* The listener and a second candidate live in flight only, queued on q, which is not. */
	KTEST_EXPECT_EQ(t, send_byte_with_fd(q.a, 1, lfd), 1);
	send_a_new_socket(t, q.a, 2, &second, &sent);
	KTEST_ASSERT(t, second);
	KTEST_EXPECT_EQ(t, sent, 1);
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_UNIX, SOCK_STREAM, 0, &client));

	lock_holder hold = { &listener->sk->sk_receive_queue.lock, 0, false, false };
	lock_holder hold2 = { &second->sk->sk_receive_queue.lock, 0, false, false };
	connector c = { client, &name, namelen, -1, false };
	collector g = {};
	struct sched_param param = { .sched_priority = 1 };

	holder = kthread_run(hold_lock_asleep, &hold, "ktest_unixhold");
	KTEST_ASSERT(t, !IS_ERR(holder));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(hold.held); }));
	conn = kthread_create(connect_fn, &c, "ktest_unixconn");
	if (IS_ERR(conn)) {
		let_go(&hold, holder);
		stop_thread(holder);
		sock_release(client);
		KTEST_ASSERT(t, false);
	}
	ktest_threads::OnBootCpu::pin(conn);
	wake_up_process(conn);
	/* The client's peer is the embryo, which waits to be queued to the listener. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
		return READ_ONCE(unix_peer(client->sk)) && ktest_threads::is_asleep(conn);
	}));
	KTEST_EXPECT_EQ(t, ktest_threads::is_done(c.done), false);
	send_a_new_socket(t, client, 3, &x, &sent);
	KTEST_EXPECT_EQ(t, sent, 1);

	holder2 = kthread_run(hold_lock_asleep, &hold2, "ktest_unixhold");
	KTEST_EXPECT(t, !IS_ERR(holder2));
	if (!IS_ERR(holder2))
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(hold2.held); }));
	gc = kthread_create(collect_fn, &g, "ktest_unixgc");
	KTEST_EXPECT(t, !IS_ERR(gc));
	if (!IS_ERR(gc)) {
		ktest_threads::OnBootCpu::pin(gc);
		KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(gc, SCHED_FIFO, &param), 0);
		wake_up_process(gc);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] {
			return ktest_threads::is_done(g.started) && ktest_threads::is_asleep(gc);
		}));
	}
	let_go(&hold, holder);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(c.done); }));
	if (!IS_ERR(holder2))
		let_go(&hold2, holder2);
	if (!IS_ERR(gc))
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(g.done); }));
	KTEST_EXPECT_EQ(t, c.ret, 0);
	if (x) {
		spin_lock(&unix_gc_lock);
		const long inflight = atomic_long_read(&unix_sk(x->sk)->inflight);
		/* A wrong count is put right, so that the sockets below can still go. */
		if (inflight != 1)
			atomic_long_set(&unix_sk(x->sk)->inflight, 1);
		spin_unlock(&unix_gc_lock);
		KTEST_EXPECT_EQ(t, inflight, 1L);
	}
	stop_thread(gc);
	stop_thread(holder2);
	stop_thread(conn);
	stop_thread(holder);
	/* The client's release, then q's, frees the listener with the embryo and X on it. */
	sock_release(client);
}

/* One of several readers of one stream socket: what its reads brought. */
struct sharing_reader {
	struct socket *sock;
	size_t piece;
	size_t got;
	u32 counts[256];
	/* A read whose bytes were not one run of the stream. */
	bool torn;
	int last;
	bool done;
};

int sharing_reader_fn(void *data)
{
	auto *r = static_cast<sharing_reader *>(data);
	u8 buf[16];

	for (;;) {
		struct kvec vec = { buf, r->piece };
		struct msghdr msg = {};
		int n = kernel_recvmsg(r->sock, &msg, &vec, 1, r->piece, 0);

		r->last = n;
		if (n <= 0)
			break;
		for (int i = 0; i < n; i++) {
			r->counts[buf[i]]++;
			if (i && buf[i] != (u8)(buf[i - 1] + 1))
				r->torn = true;
		}
		r->got += (size_t)n;
	}
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Readers that share one stream socket take each byte once: reads of
 * theirs never overlap, a read never joins bytes another took from between
 * them, and all of them together get the whole stream before its end.
 * The stream is the position of each byte (modulo 256), written in pieces
 * of 1 to 13 bytes while three readers read up to 3, 5 and 7 bytes at a time.
 */
void stream_readers_take_each_byte_once(struct ktest *t)
{
	constexpr size_t kStream = 64 * 256;
	static const size_t pieces[] = { 3, 5, 7 };
	kernel_pair p(SOCK_STREAM);
	struct task_struct *threads[3] = {};
	u8 buf[13];
	size_t sent = 0;

	KTEST_ASSERT(t, p.a);
	sharing_reader *readers = static_cast<sharing_reader *>(kzalloc(sizeof(sharing_reader) * 3, GFP_KERNEL));
	KTEST_ASSERT(t, readers);
	/* A reader or the writer that would wait for ever gives up, which the checks below catch. */
	p.b->sk->sk_rcvtimeo = 20 * HZ;
	p.a->sk->sk_sndtimeo = 20 * HZ;
	bool started = true;
	for (int i = 0; i < 3; i++) {
		readers[i].sock = p.b;
		readers[i].piece = pieces[i];
		threads[i] = kthread_run(sharing_reader_fn, &readers[i], "ktest_unixshr");
		if (IS_ERR(threads[i])) {
			threads[i] = nullptr;
			started = false;
			ktest_threads::set_done(readers[i].done);
		}
	}
	KTEST_EXPECT(t, started);
	for (size_t len = 1; started && sent < kStream; len = len % sizeof(buf) + 1) {
		const size_t n = min(len, kStream - sent);
		struct kvec vec = { buf, n };
		struct msghdr msg = {};

		for (size_t i = 0; i < n; i++)
			buf[i] = (u8)(sent + i);
		if (kernel_sendmsg(p.a, &msg, &vec, 1, n) != (int)n)
			break;
		sent += n;
	}
	KTEST_EXPECT_EQ(t, sent, kStream);
	KTEST_EXPECT_EQ(t, kernel_sock_shutdown(p.a, SHUT_WR), 0);

	size_t got = 0;
	bool torn = false, counts_right = true;

	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(readers[i].done); },
							   30000000000ULL));
		if (threads[i])
			kthread_stop(threads[i]);
		KTEST_EXPECT_EQ(t, readers[i].last, 0);
		got += readers[i].got;
		torn |= readers[i].torn;
	}
	for (int v = 0; v < 256; v++)
		if (readers[0].counts[v] + readers[1].counts[v] + readers[2].counts[v] != kStream / 256)
			counts_right = false;
	KTEST_EXPECT_EQ(t, got, kStream);
	KTEST_EXPECT(t, !torn);
	KTEST_EXPECT(t, counts_right);
	kfree(readers);
}

} // namespace

KTEST_SUITE(unix_buffers, KTEST_CASE(stream_writes_are_cut_into_paged_buffers),
	    KTEST_CASE(large_datagrams_take_page_fragments),
	    KTEST_CASE(datagram_queue_limit_spares_the_socket_itself), KTEST_CASE(datagram_read_edges),
	    KTEST_CASE(freed_buffers_run_the_writers_space_callback),
	    KTEST_CASE(returned_room_wakes_writers_and_pollers), KTEST_CASE(datagram_poll_asks_the_peer_only_for_output),
	    KTEST_CASE(stream_reader_sleeps_freezable),
	    KTEST_CASE(stream_read_waits_below_its_low_mark), KTEST_CASE(stream_read_keeps_writers_apart),
	    KTEST_CASE(stream_buffers_start_with_the_writers_identity), KTEST_CASE(stream_send_and_read_leave_no_pin),
	    KTEST_CASE(peek_of_passed_files_waits_for_a_collection),
	    KTEST_CASE(seqpacket_send_to_a_peer_gone_keeps_its_records),
	    KTEST_CASE(stream_readers_take_each_byte_once),
	    KTEST_CASE(pages_behind_passed_files_take_a_buffer_of_their_own),
	    KTEST_CASE(collection_waits_for_a_connect_to_a_listener_in_flight));
