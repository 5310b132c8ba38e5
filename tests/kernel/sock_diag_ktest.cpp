/*
 * Socket diagnostics: requests sent to the namespace's NETLINK_SOCK_DIAG
 * socket reach the family's handler or get the specified error acks, the
 * handler registry's refusals, socket cookies, the memory and filter
 * attributes handlers build answers with, the destroy operation, and the
 * destruction events of TCP and UDP sockets sent to the listeners of their
 * group.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/sock_diag.h>
#include <varno/socket.h>
#include <varno/string.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/in.h>
#include "ktest_user_page.h"

namespace {

/* A family no diagnostic handler of this system serves. */
constexpr u8 TEST_FAMILY = 42;

// The three counters are bumped by the handler routines below and read by the cases. Each case
// sets the ones it checks to zero first, so a count says how often a routine ran for that case
// alone.
constinit int dump_calls = 0;
constinit int destroy_calls = 0;
constinit int info_calls = 0;

int test_dump(struct sk_buff *, struct nlmsghdr *)
{
	dump_calls++;
	return 0;
}

int test_destroy(struct sk_buff *, struct nlmsghdr *)
{
	destroy_calls++;
	return 0;
}

/* A destruction event's payload: the socket's mark and protocol. */
struct event_payload {
	u32 mark;
	u32 protocol;
};

// Builds the event as one netlink message with port 0 and sequence 0, carrying the mark and
// protocol copied out of the socket. A buffer without room makes nlmsg_put return null, which
// becomes -EMSGSIZE with nothing written.
int test_get_info(struct sk_buff *skb, struct sock *sk)
{
	info_calls++;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, SOCK_DIAG_BY_FAMILY, sizeof(struct event_payload), 0);
	if (!nlh)
		return -EMSGSIZE;
	auto *p = static_cast<struct event_payload *>(nlmsg_data(nlh));
	p->mark = sk->sk_mark;
	p->protocol = sk->sk_protocol;
	nlmsg_end(skb, nlh);
	return 0;
}

// The members are, in order, family, dump routine, event routine and destroy routine. This handler
// and the next claim the same family, so only one of them can be registered at a time.
constinit const struct sock_diag_handler dump_only = { TEST_FAMILY, test_dump, nullptr, nullptr };
constinit const struct sock_diag_handler with_destroy = { TEST_FAMILY, test_dump, nullptr, test_destroy };
// AF_MAX is one past the last valid family, so registration has to refuse this handler and its
// dump routine is not reached.
constinit const struct sock_diag_handler beyond_table = { AF_MAX, test_dump, nullptr, nullptr };
constinit const struct sock_diag_handler inet_events = { AF_INET, test_dump, test_get_info, nullptr };

/* A NETLINK_SOCK_DIAG socket of the initial namespace, bound to a port of its own (broadcasts skip port 0). */
class [[nodiscard]] DiagSock {
public:
	// Port 0 in the bind address asks netlink to pick a free port. If creating or binding fails,
	// sock_ ends up null, so ok() is false and the destructor has nothing to release. Check ok()
	// before any other method, since they use sock_ unchecked.
	DiagSock()
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		if (sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, &sock_)) {
			sock_ = nullptr;
		} else if (kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a))) {
			sock_release(sock_);
			sock_ = nullptr;
		}
	}
	~DiagSock()
	{
		if (sock_)
			sock_release(sock_);
	}
	DiagSock(const DiagSock &) = delete;
	DiagSock &operator=(const DiagSock &) = delete;
	bool ok() const { return sock_ != nullptr; }
	struct sock *sk() const { return sock_->sk; }

	// Sends to port 0, which is the kernel's side of the protocol, and does not wait for buffer
	// space.
	int send(const void *buf, size_t len)
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		struct msghdr msg = {};
		struct kvec v = { const_cast<void *>(buf), len };
		msg.msg_name = &a;
		msg.msg_namelen = sizeof(a);
		msg.msg_flags = MSG_DONTWAIT;
		return kernel_sendmsg(sock_, &msg, &v, 1, len);
	}
	int recv(void *buf, size_t len, int flags)
	{
		struct msghdr msg = {};
		struct kvec v = { buf, len };
		return kernel_recvmsg(sock_, &msg, &v, 1, len, flags);
	}
	int join(int group)
	{
		return kernel_setsockopt(sock_, SOL_NETLINK, NLSO_JOIN_GROUP, reinterpret_cast<char *>(&group),
					 sizeof(group));
	}

	/* Sends one request with an acknowledgement asked for; the ack's error, or 1 without one. */
	int request(u16 type, u8 family, u32 payload_len)
	{
		// The pad keeps the object larger than the longest message sent from it. With a payload of
		// 2 the message is 16 + 2 = 18 bytes; with 1 it is 17 and ends inside the family selector.
		// A payload above 4 would read past the object.
		struct {
			struct nlmsghdr h;
			struct sock_diag_req req;
			u8 pad[2];
		} m = {};
		m.h.nlmsg_len = NLMSG_HDRLEN + payload_len;
		m.h.nlmsg_type = type;
		// NLM_F_ACK makes success visible too: the kernel then answers with an NLMSG_ERROR message
		// whose error is 0, not just on failure.
		m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		m.h.nlmsg_seq = 7;
		m.req.sdiag_family = family;
		if (send(&m, m.h.nlmsg_len) < 0)
			return 1;
		char buf[256];
		// The receive does not wait, so it relies on the kernel handling the request and queueing
		// the ack before send() returns.
		int n = recv(buf, sizeof(buf), MSG_DONTWAIT);
		const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf);
		// The cast to int matters: recv() returns a negative error on failure, and compared as
		// unsigned it would pass for a huge length. The smallest ack accepted is 16 + 20 = 36
		// bytes. The value 1 cannot be confused with an ack's error, which is 0 or negative.
		if (n < (int)(NLMSG_HDRLEN + sizeof(struct nlmsgerr)) || h->nlmsg_type != NLMSG_ERROR)
			return 1;
		return static_cast<const struct nlmsgerr *>(nlmsg_data(h))->error;
	}

private:
	struct socket *sock_ = nullptr;
};

/* A protocol socket made as a program's would be: it pins its namespace. */
class [[nodiscard]] ProtoSock {
public:
	// With kern set the socket is made in the initial namespace without pinning it. Otherwise
	// sock_create() makes it as for the calling task, and destruction events are expected for that
	// kind alone.
	ProtoSock(int family, int type, int proto, bool kern)
	{
		int err = kern ? sock_create_kern(&init_net, family, type, proto, &sock_)
			       : sock_create(family, type, proto, &sock_);
		if (err)
			sock_ = nullptr;
	}
	~ProtoSock() { release(); }
	ProtoSock(const ProtoSock &) = delete;
	ProtoSock &operator=(const ProtoSock &) = delete;
	bool ok() const { return sock_ != nullptr; }
	struct sock *sk() const { return sock_->sk; }
	// Lets a case choose the moment of destruction. Clearing sock_ makes a second call, and the
	// later destructor, do nothing.
	void release()
	{
		if (sock_)
			sock_release(sock_);
		sock_ = nullptr;
	}

private:
	struct socket *sock_ = nullptr;
};

// Each row installs its handler, or none, sends one request, and compares the ack's error and the
// number of dump and destroy calls. One socket serves all rows because request() reads back the
// ack it caused, leaving the queue empty for the next.
void requests_reach_the_family_handler(struct ktest *t)
{
	DiagSock s;
	KTEST_ASSERT(t, s.ok());
	const struct {
		const char *name;
		u16 type;
		u8 family;
		// Bytes after the netlink header. The family selector needs 2, so the row with 1 must be
		// refused before any handler is looked up.
		u32 payload;
		const struct sock_diag_handler *handler;
		int error;
		int dumps, destroys;
	} cases[] = {
		{ "type 17 is no request", 17, TEST_FAMILY, 2, &with_destroy, -EINVAL, 0, 0 },
		{ "type 22 is no request", 22, TEST_FAMILY, 2, &with_destroy, -EINVAL, 0, 0 },
		{ "payload shorter than the family selector", SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 1, &with_destroy,
		  -EINVAL, 0, 0 },
		{ "family beyond the table", SOCK_DIAG_BY_FAMILY, AF_MAX, 2, &with_destroy, -EINVAL, 0, 0 },
		{ "family without a handler", SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 2, nullptr, -ENOENT, 0, 0 },
		{ "dump", SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 2, &dump_only, 0, 1, 0 },
		{ "destroy without a routine", SOCK_DESTROY, TEST_FAMILY, 2, &dump_only, -EOPNOTSUPP, 0, 0 },
		{ "destroy", SOCK_DESTROY, TEST_FAMILY, 2, &with_destroy, 0, 0, 1 },
		{ "old-style TCP request without its handler", TCPDIAG_GETSOCK, AF_INET, 2, nullptr, -EOPNOTSUPP, 0, 0 },
	};
	for (const auto &c : cases) {
		if (c.handler) {
			const int r = sock_diag_register(c.handler);
			KTEST_CASE_EQ(t, c.name, r, 0);
			// Without its handler the request would test something else, and there would be
			// nothing to unregister, so the row ends here.
			if (r)
				continue;
		}
		dump_calls = destroy_calls = 0;
		KTEST_CASE_EQ(t, c.name, s.request(c.type, c.family, c.payload), c.error);
		KTEST_CASE_EQ(t, c.name, dump_calls, c.dumps);
		KTEST_CASE_EQ(t, c.name, destroy_calls, c.destroys);
		// Frees the family's slot. The next row may register another handler for the same family,
		// which would get -EBUSY if this one stayed.
		if (c.handler)
			sock_diag_unregister(c.handler);
	}
}

void registry_refuses_bad_slots(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, sock_diag_register(&beyond_table), -EINVAL);
	KTEST_ASSERT(t, sock_diag_register(&dump_only) == 0);
	// The slot belongs to the family, not to the handler object, so a different handler for an
	// occupied family is refused. Once the first is removed the same registration succeeds, which
	// also shows that the refusal left no trace.
	KTEST_EXPECT_EQ(t, sock_diag_register(&with_destroy), -EBUSY);
	sock_diag_unregister(&dump_only);
	KTEST_EXPECT_EQ(t, sock_diag_register(&with_destroy), 0);
	sock_diag_unregister(&with_destroy);
	sock_diag_unregister(&beyond_table); /* beyond the table: nothing */
}

void cookies_are_drawn_once(struct ktest *t)
{
	ProtoSock a(AF_UNIX, SOCK_DGRAM, 0, true), b(AF_UNIX, SOCK_DGRAM, 0, true);
	KTEST_ASSERT(t, a.ok() && b.ok());
	// A cookie of 0 means none has been drawn yet. The first sock_gen_cookie() call stores a
	// nonzero value, later calls return it again, and a second socket gets a different one.
	KTEST_EXPECT_EQ(t, atomic64_read(&a.sk()->sk_cookie), 0);
	const u64 ca = sock_gen_cookie(a.sk());
	KTEST_EXPECT(t, ca != 0);
	KTEST_EXPECT_EQ(t, sock_gen_cookie(a.sk()), ca);
	KTEST_EXPECT(t, sock_gen_cookie(b.sk()) != ca);

	u32 saved[2];
	sock_diag_save_cookie(a.sk(), saved);
	// The 64-bit cookie travels as two 32-bit words, low word first.
	KTEST_EXPECT_EQ(t, saved[0], (u32)ca);
	KTEST_EXPECT_EQ(t, saved[1], (u32)(ca >> 32));
	// All ones in both words means that the requester gave no cookie, and matches every socket.
	// All ones in just one word is an ordinary value and has to compare equal. Flipping bit 0 of
	// either word is enough for -ESTALE.
	const struct {
		const char *name;
		u32 w[2];
		int result;
	} cases[] = {
		{ "no cookie given", { ~0U, ~0U }, 0 },
		{ "the socket's cookie", { saved[0], saved[1] }, 0 },
		{ "low word differs", { saved[0] ^ 1, saved[1] }, -ESTALE },
		{ "high word differs", { saved[0], saved[1] ^ 1 }, -ESTALE },
		{ "only the low word all ones", { ~0U, saved[1] }, -ESTALE },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, sock_diag_check_cookie(a.sk(), c.w), c.result);
}

void answers_carry_memory_and_filter(struct ktest *t)
{
	ProtoSock s(AF_UNIX, SOCK_DGRAM, 0, true);
	KTEST_ASSERT(t, s.ok());
	struct sock *sk = s.sk();
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	KTEST_ASSERT(t, skb);

	KTEST_EXPECT_EQ(t, sock_diag_put_meminfo(sk, skb, 5), 0);
	// The buffer was empty, so the first attribute starts at skb->data.
	const auto *attr = reinterpret_cast<const struct nlattr *>(skb->data);
	KTEST_EXPECT_EQ(t, attr->nla_type, 5);
	KTEST_EXPECT_EQ(t, attr->nla_len, NLA_HDRLEN + SK_MEMINFO_VARS * 4);
	const u32 *mem = static_cast<const u32 *>(nla_data(attr));
	KTEST_EXPECT_EQ(t, mem[SK_MEMINFO_RCVBUF], (u32)sk->sk_rcvbuf);
	KTEST_EXPECT_EQ(t, mem[SK_MEMINFO_SNDBUF], (u32)sk->sk_sndbuf);
	KTEST_EXPECT_EQ(t, mem[SK_MEMINFO_WMEM_ALLOC], 0u); /* the socket's own unit is not counted */
	KTEST_EXPECT_EQ(t, mem[SK_MEMINFO_DROPS], (u32)atomic_read(&sk->sk_drops));

	struct sk_buff *tiny = alloc_skb(16, GFP_KERNEL);
	KTEST_ASSERT(t, tiny);
	// Uses up all but 8 bytes of the tail. The room is measured because alloc_skb may give more
	// than the 16 bytes asked for. The attribute needs its 4-byte header plus a word per value and
	// cannot fit.
	skb_put(tiny, skb_tailroom(tiny) - 8);
	KTEST_EXPECT_EQ(t, sock_diag_put_meminfo(sk, tiny, 5), -EMSGSIZE);
	kfree_skb(tiny);

	/* No filter: nothing is added; a requester that may not see filters gets an empty attribute. */
	unsigned int len = skb->len;
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 6), 0);
	KTEST_EXPECT_EQ(t, skb->len, len);
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(false, sk, skb, 6), 0);
	KTEST_EXPECT_EQ(t, skb->len, len + NLA_HDRLEN);

	// Two instructions: load the packet length into A, then return A, which keeps every packet
	// whole.
	struct sock_filter prog[] = { { BPF_LD | BPF_W | BPF_LEN, 0, 0, 0 }, { BPF_RET | BPF_A, 0, 0, 0 } };
	struct sock_fprog fprog = { 2, prog };
	{
		// The program sits on the kernel stack while the attach call takes a program's address, so
		// kernel access is held around the call.
		ktest_user::KernelAccess kernel;
		lock_sock(sk);
		KTEST_EXPECT_EQ(t, sk_attach_filter(&fprog, sk), 0);
		release_sock(sk);
	}
	len = skb->len;
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 6), 0);
	// The new attribute starts at the length noted before the call. Its length is 4 + 2 * 8 = 20:
	// a header and two instructions of 8 bytes, in the form they were attached in.
	attr = reinterpret_cast<const struct nlattr *>(skb->data + len);
	KTEST_EXPECT_EQ(t, attr->nla_len, NLA_HDRLEN + sizeof(prog));
	KTEST_EXPECT_EQ(t, memcmp(nla_data(attr), prog, sizeof(prog)), 0);
	len = skb->len;
	// With a filter attached, a requester without the right to see it still gets just the 4-byte
	// header, the same answer as without a filter.
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(false, sk, skb, 6), 0);
	KTEST_EXPECT_EQ(t, skb->len, len + NLA_HDRLEN);
	kfree_skb(skb);

	/* Unix sockets have no destroy routine. */
	KTEST_EXPECT_EQ(t, sock_diag_destroy(sk, ECONNABORTED), -EOPNOTSUPP);
}

void destruction_events_reach_listeners(struct ktest *t)
{
	DiagSock listener;
	KTEST_ASSERT(t, listener.ok());
	KTEST_ASSERT(t, sock_diag_register(&inet_events) == 0);
	// No one may be in the group at the start, or the check after join() would prove nothing about
	// this listener.
	KTEST_EXPECT_EQ(t, netlink_has_listeners(init_net.diag_nlsk, SKNLGRP_INET_UDP_DESTROY), 0);
	KTEST_EXPECT_EQ(t, listener.join(SKNLGRP_INET_UDP_DESTROY), 0);
	KTEST_EXPECT(t, netlink_has_listeners(init_net.diag_nlsk, SKNLGRP_INET_UDP_DESTROY));
	info_calls = 0;

	/* None of these is reported: a kernel socket pins no namespace, TCP's group has no listener, unix has no group. */
	ProtoSock kern_udp(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true);
	ProtoSock tcp(AF_INET, SOCK_STREAM, IPPROTO_TCP, false);
	ProtoSock unx(AF_UNIX, SOCK_STREAM, 0, false);
	ProtoSock udp(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false);
	KTEST_ASSERT(t, kern_udp.ok() && tcp.ok() && unx.ok() && udp.ok());
	// Distinct marks tell the events apart: only the one carrying 77 may arrive.
	kern_udp.sk()->sk_mark = 1;
	tcp.sk()->sk_mark = 2;
	udp.sk()->sk_mark = 77;
	kern_udp.release();
	tcp.release();
	unx.release();
	udp.release();

	/* The event is sent from the work queue; wait for it, but not forever. */
	listener.sk()->sk_rcvtimeo = 20 * HZ;
	char buf[128];
	const int n = listener.recv(buf, sizeof(buf), 0);
	// 16 bytes of header and 8 of payload, 24 in all. A timeout gives a negative n and ends the
	// case here, before buf is read.
	KTEST_ASSERT(t, n == (int)NLMSG_LENGTH(sizeof(struct event_payload)));
	const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf);
	const auto *p = static_cast<const struct event_payload *>(nlmsg_data(h));
	KTEST_EXPECT_EQ(t, h->nlmsg_type, SOCK_DIAG_BY_FAMILY);
	KTEST_EXPECT_EQ(t, p->mark, 77u);
	KTEST_EXPECT_EQ(t, p->protocol, (u32)IPPROTO_UDP);
	// One call in total: the three sockets released earlier did not even have an event built for
	// them.
	KTEST_EXPECT_EQ(t, info_calls, 1);
	// Done only after the event has arrived, since the handler's event routine writes its payload.
	sock_diag_unregister(&inet_events);
}

} // namespace

KTEST_SUITE(sock_diag, KTEST_CASE(requests_reach_the_family_handler), KTEST_CASE(registry_refuses_bad_slots),
	    KTEST_CASE(cookies_are_drawn_once), KTEST_CASE(answers_carry_memory_and_filter),
	    KTEST_CASE(destruction_events_reach_listeners));
