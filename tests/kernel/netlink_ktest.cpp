/*
 * Netlink from inside the kernel: a kernel socket of a test protocol that
 * answers what a socket sends it, messages over a page in virtually mapped
 * data areas, broadcasts and listener bits, notifications, overruns of
 * a full receiver, dump passes sized to the reader, generic netlink family
 * registration and broadcasts to every namespace, a controller dump that
 * spans several buffers, the kernel connector and the process event
 * connector's requests and events, the user program tests/user/netlink_sock.c
 * and the fuzzer tests/user/netlink_fuzz.c.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/kthread.h>
#include <varno/filter.h>
#include <varno/poll.h>
#include <varno/genetlink.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/connector.h>
#include <varno/cn_proc.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/ptrace.h>
#include <varno/timekeeping.h>
#include <varno/sched/task.h>
#include <varno/process_calls.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/socket.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include "ktest_nlsock.h"
#include "ktest_testnet.h"
#include "ktest_procfs.h"
#include "ktest_threads.h"
#include "../../net/netlink/af_netlink.h"
#include <varno/sched/policy.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <uapi/varno/rtnetlink.h>

namespace {

constexpr int TEST_PROTO = 25; /* not used by any service */

/* What the test protocol's input saw, and its answer: the request echoed with the type + 1. */
constinit int input_calls = 0;
constinit u32 input_last_portid = 0;
constinit struct sock *test_ksk = nullptr;

constinit bool input_vmalloc = false;

void test_input(struct sk_buff *skb)
{
	input_calls++;
	input_vmalloc = is_vmalloc_addr(skb->head);
	input_last_portid = NETLINK_CB(skb).portid;
	struct sk_buff *reply = alloc_skb(skb->len, GFP_KERNEL);
	if (!reply)
		return;
	memcpy(skb_put(reply, skb->len), skb->data, skb->len);
	nlmsg_hdr(reply)->nlmsg_type++;
	netlink_unicast(test_ksk, reply, NETLINK_CB(skb).portid, MSG_DONTWAIT);
}

/* A kernel socket of the test protocol for one case. */
class [[nodiscard]] TestService {
public:
	TestService()
	{
		struct netlink_kernel_cfg cfg = {};
		cfg.groups = 40;
		cfg.flags = NL_CFG_USER_RECV;
		cfg.input = test_input;
		test_ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
		input_calls = 0;
	}
	~TestService()
	{
		netlink_kernel_release(test_ksk);
		test_ksk = nullptr;
	}
	TestService(const TestService &) = delete;
	TestService &operator=(const TestService &) = delete;
	bool ok() const { return test_ksk != nullptr; }
};

/* A socket of the given protocol, bound (autobind) and released at the end. */
using ktest_nl::UserSock;

struct sk_buff *one_message(u16 type, const char *text)
{
	size_t len = strlen(text) + 1;
	struct sk_buff *skb = nlmsg_new(len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 9, type, (int)len, 0);
	memcpy(nlmsg_data(nlh), text, len);
	return skb;
}

void kernel_socket_answers_requests(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	UserSock u(TEST_PROTO);
	KTEST_ASSERT(t, u.ok());

	struct {
		struct nlmsghdr h;
		char text[8];
	} req = { { sizeof(req), 40, NLM_F_REQUEST, 5, 0 }, "ping" };
	KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
	KTEST_EXPECT_EQ(t, input_calls, 1);
	KTEST_EXPECT_EQ(t, input_last_portid, u.portid());

	char buf[64];
	KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), (int)sizeof(req));
	KTEST_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, 41);
	KTEST_EXPECT_EQ(t, strcmp(buf + 16, "ping"), 0);

	/* A short message in a large buffer is charged by what it holds. */
	struct sk_buff *big = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, big);
	nlmsg_put(big, 0, 1, 44, 4, 0);
	const unsigned int big_truesize = big->truesize;
	const int before = atomic_read(&u.sk()->sk_rmem_alloc);
	KTEST_EXPECT_EQ(t, netlink_unicast(test_ksk, big, u.portid(), MSG_DONTWAIT), 20);
	KTEST_EXPECT(t, (unsigned int)(atomic_read(&u.sk()->sk_rmem_alloc) - before) * 2 < big_truesize);
	KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), 20);

	/* Unicasts from the kernel: to an absent port, and a second kernel socket of the protocol. */
	KTEST_EXPECT_EQ(t, netlink_unicast(test_ksk, one_message(50, "x"), 98765, MSG_DONTWAIT), -ECONNREFUSED);
	struct netlink_kernel_cfg cfg = {};
	struct sock *second = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_EXPECT(t, second == nullptr); /* port 0 of the namespace is taken */
	if (second)
		netlink_kernel_release(second);
	KTEST_EXPECT(t, netlink_kernel_create(&init_net, 32, &cfg) == nullptr);
}

/*
 * A message over a page for one port is placed in a virtually mapped data
 * area (one for a group stays linear); either way it arrives whole, and
 * the area goes back when the last holder lets go.
 */
void large_messages_for_a_port(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	UserSock u(TEST_PROTO), peer(TEST_PROTO), member(TEST_PROTO);
	KTEST_ASSERT(t, u.ok() && peer.ok() && member.ok());
	KTEST_ASSERT(t, member.join(3) == 0);
	constexpr size_t MAX = 4000;
	auto *msg = static_cast<u8 *>(kmalloc(MAX, GFP_KERNEL));
	auto *got = static_cast<u8 *>(kmalloc(MAX, GFP_KERNEL));
	KTEST_ASSERT(t, msg && got);
	for (size_t i = 0; i < MAX; i++)
		msg[i] = (u8)(i * 7);

	static const struct {
		const char *name;
		size_t len;
		u32 groups;
		bool vmalloc;
	} cases[] = {
		{ "over a page", 4000, 0, true },
		{ "one page's worth", 3776, 0, false },
		{ "one byte over", 3777, 0, true },
		{ "to a group too", 4000, 1u << 2, false },
	};
	for (const auto &c : cases) {
		auto *h = reinterpret_cast<struct nlmsghdr *>(msg);
		*h = { (u32)c.len, 40, NLM_F_REQUEST, 6, 0 };
		input_calls = 0;
		input_vmalloc = !c.vmalloc;
		KTEST_CASE_EQ(t, c.name, u.send(0, c.groups, msg, c.len), (int)c.len);
		KTEST_CASE_EQ(t, c.name, input_calls, 1);
		KTEST_CASE_EQ(t, c.name, input_vmalloc, c.vmalloc);
		/* The answer echoes the request with the type + 1. */
		KTEST_CASE_EQ(t, c.name, u.recv(got, MAX), (int)c.len);
		KTEST_CASE_EQ(t, c.name, memcmp(got + 16, msg + 16, c.len - 16), 0);
		if (c.groups)
			KTEST_CASE_EQ(t, c.name, member.recv(got, MAX), (int)c.len);

		/* Between programs' sockets: the receiver reads it whole. */
		KTEST_CASE_EQ(t, c.name, u.send(peer.portid(), 0, msg, c.len), (int)c.len);
		memset(got, 0, MAX);
		KTEST_CASE_EQ(t, c.name, peer.recv(got, MAX), (int)c.len);
		KTEST_CASE_EQ(t, c.name, memcmp(got, msg, c.len), 0);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&peer.sk()->sk_rmem_alloc), 0);
	kfree(got);
	kfree(msg);
}

/*
 * A protocol's group count that shrinks and grows again: a member of a group
 * above the shrunk count keeps its subscription, and once the count covers
 * the group again the listeners bitmap shows the member (its second word
 * was lost when the grown bitmap copied only the shrunk count's words).
 */
void listeners_survive_group_count_changes(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	KTEST_ASSERT(t, netlink_change_ngroups(test_ksk, 128) == 0);
	UserSock u(TEST_PROTO);
	KTEST_ASSERT(t, u.ok());
	KTEST_EXPECT_EQ(t, u.join(70), 0);

	static const struct {
		const char *name;
		unsigned int groups;
		int listeners;
	} cases[] = {
		{ "joined", 128, 1 },
		{ "count shrunk below the group", 40, 0 },
		{ "count grown over it again", 128, 1 },
		{ "count grown further", 200, 1 },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, netlink_change_ngroups(test_ksk, c.groups), 0);
		KTEST_CASE_EQ(t, c.name, netlink_has_listeners(test_ksk, 70), c.listeners);
	}
	int group = 70;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(u.sock(), SOL_NETLINK, NLSO_LEAVE_GROUP, reinterpret_cast<char *>(&group),
					     sizeof(group)),
			0);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(test_ksk, 70), 0);
}

void broadcasts_reach_group_members(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	UserSock a(TEST_PROTO), b(TEST_PROTO), c(TEST_PROTO);
	KTEST_ASSERT(t, a.ok() && b.ok() && c.ok());

	KTEST_EXPECT_EQ(t, netlink_has_listeners(test_ksk, 2), 0);
	KTEST_EXPECT_EQ(t, a.join(2), 0);
	KTEST_EXPECT_EQ(t, b.join(2), 0);
	KTEST_EXPECT_EQ(t, c.join(38), 0); /* above 32: the protocol has 40 groups */
	KTEST_EXPECT_EQ(t, c.join(41), -EINVAL);

	static const struct {
		const char *name;
		unsigned int group;
		int listeners;
	} cases[] = {
		{ "group 0", 0, 0 }, { "group 2", 2, 1 }, { "group 3", 3, 0 }, { "group 38", 38, 1 },
		{ "group 41", 41, 0 }, { "group 1000", 1000, 0 },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, netlink_has_listeners(test_ksk, c.group), c.listeners);

	/* As services do, the messages name their group in the control block. */
	struct sk_buff *to2 = one_message(60, "two"), *to38 = one_message(61, "big");
	KTEST_ASSERT(t, to2 && to38);
	NETLINK_CB(to2).dst_group = 2;
	NETLINK_CB(to38).dst_group = 38;
	KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, to2, 0, 2, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, to38, 0, 38, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, one_message(62, "none"), 0, 3, GFP_KERNEL), -ESRCH);
	/* The excluded port does not get a copy. */
	KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, one_message(63, "nob"), b.portid(), 2, GFP_KERNEL), 0);

	char buf[64];
	/* The sender's address names the group as a mask bit; a group above 32 has none. */
	auto recv_from = [&buf](UserSock &u, struct sockaddr_nl *from) {
		struct msghdr msg = {};
		struct kvec v = { buf, sizeof(buf) };
		msg.msg_name = from;
		msg.msg_namelen = sizeof(*from);
		return kernel_recvmsg(u.sock(), &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
	};
	struct sockaddr_nl from = {};
	KTEST_EXPECT_EQ(t, recv_from(a, &from), 20);
	KTEST_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, 60);
	KTEST_EXPECT_EQ(t, from.nl_groups, 0x2u);
	KTEST_EXPECT_EQ(t, a.recv(buf, sizeof(buf)), 20);
	KTEST_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, 63);
	KTEST_EXPECT_EQ(t, b.recv(buf, sizeof(buf)), 20);
	KTEST_EXPECT_EQ(t, b.recv(buf, sizeof(buf)), -EAGAIN);
	from.nl_groups = ~0U;
	KTEST_EXPECT_EQ(t, recv_from(c, &from), 20);
	KTEST_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, 61);
	KTEST_EXPECT_EQ(t, from.nl_groups, 0u);

	/* netlink_set_err reaches the members of the group. */
	KTEST_EXPECT_EQ(t, netlink_set_err(test_ksk, 0, 2, -EIO), 0);
	KTEST_EXPECT_EQ(t, a.recv(buf, sizeof(buf)), -EIO);
	KTEST_EXPECT_EQ(t, c.recv(buf, sizeof(buf)), -EAGAIN);
}

/*
 * A notification goes to its group, to the requester that asked for an
 * echo, to both or to nobody; each way takes over exactly the caller's one
 * reference on the buffer (the test keeps one more to see it once the
 * receivers have read what they were sent).
 */
void notifications_take_their_buffer(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	UserSock requester(TEST_PROTO), member(TEST_PROTO);
	KTEST_ASSERT(t, requester.ok() && member.ok());
	KTEST_ASSERT(t, member.join(2) == 0);
	static const struct {
		const char *name;
		unsigned int group;
		int report, result;
		bool to_member, to_requester;
	} cases[] = {
		{ "nobody", 0, 0, 0, false, false },
		{ "group", 2, 0, 0, true, false },
		{ "echo", 0, 1, 20, false, true },
		{ "group and echo", 2, 1, 20, true, true },
	};
	char buf[64];
	for (const auto &c : cases) {
		struct sk_buff *skb = one_message(80, "n");
		KTEST_ASSERT(t, skb);
		skb_get(skb);
		KTEST_CASE_EQ(t, c.name, nlmsg_notify(test_ksk, skb, requester.portid(), c.group, c.report, GFP_KERNEL),
			      c.result);
		KTEST_CASE_EQ(t, c.name, member.recv(buf, sizeof(buf)), c.to_member ? 20 : -EAGAIN);
		KTEST_CASE_EQ(t, c.name, requester.recv(buf, sizeof(buf)), c.to_requester ? 20 : -EAGAIN);
		/* Read: no queue holds the buffer any more. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&skb->users), 1);
		kfree_skb(skb);
	}
}

/*
 * A bound netlink socket of the test protocol in a namespace, joined to a
 * group; with a file when asked, opened by credentials that lack one
 * capability when given one (-1: none lacking).
 */
class [[nodiscard]] NsSock {
public:
	NsSock(struct net *net, bool with_file, int lacking = -1, int group = 0)
	{
		if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, TEST_PROTO, &sock_))
			return;
		if (with_file) {
			struct cred *c = prepare_creds();
			if (c && lacking >= 0)
				cap_lower(&c->cap_effective, lacking);
			const struct cred *old = c ? override_creds(c) : nullptr;
			struct file *f = sock_alloc_file(sock_, 0, nullptr);
			if (c) {
				revert_creds(old);
				put_cred(c);
			}
			file_ = IS_ERR(f) ? nullptr : f;
		}
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		ok_ = (!with_file || file_) && !kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
		if (ok_ && group)
			ok_ = !kernel_setsockopt(sock_, SOL_NETLINK, NLSO_JOIN_GROUP, reinterpret_cast<char *>(&group),
						 sizeof(group));
	}
	~NsSock()
	{
		if (file_)
			__fput_sync(file_); /* releases the socket */
		else if (sock_)
			sock_release(sock_);
	}
	NsSock(const NsSock &) = delete;
	NsSock &operator=(const NsSock &) = delete;
	bool ok() const { return ok_; }
	struct sock *sk() const { return sock_->sk; }
	int set(int opt, int val)
	{
		return kernel_setsockopt(sock_, SOL_NETLINK, opt, reinterpret_cast<char *>(&val), sizeof(val));
	}

private:
	struct socket *sock_ = nullptr;
	struct file *file_ = nullptr;
	bool ok_ = false;
};

/*
 * A service's capability test asks the sending task and, for a message
 * written without an address, the opener of the sending socket's file: a
 * socket the kernel made for itself has no opener that could have it.
 */
void capability_tests_ask_the_opener(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	NsSock opened(&init_net, true), unopened(&init_net, false), weak(&init_net, true, CAP_NET_ADMIN);
	KTEST_ASSERT(t, opened.ok() && unopened.ok() && weak.ok());
	static const struct {
		const char *name;
		const NsSock *from;
		u32 flags;
		bool capable;
	} cases[] = {
		{ "opened, no address", &opened, 0, true },
		{ "opened, address", &opened, NETLINK_SKB_DST, true },
		{ "without file, no address", &unopened, 0, false },
		{ "without file, address", &unopened, NETLINK_SKB_DST, true },
		{ "opener lacking it, no address", &weak, 0, false },
		{ "opener lacking it, address", &weak, NETLINK_SKB_DST, true },
	};
	struct sk_buff *skb = one_message(81, "c");
	KTEST_ASSERT(t, skb);
	for (const auto &c : cases) {
		NETLINK_CB(skb).sk = c.from->sk();
		NETLINK_CB(skb).flags = c.flags;
		KTEST_CASE_EQ(t, c.name, netlink_capable(skb, CAP_NET_ADMIN), c.capable);
	}
	kfree_skb(skb);
}

/*
 * A subscriber in another namespace hears a broadcast only when it listens
 * to all namespaces, its namespace has an id for the sender's and the opener
 * of its file may broadcast; its copy carries that id.
 */
void broadcasts_into_other_namespaces(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	TestNet other;
	KTEST_ASSERT(t, other.net());
	NsSock listening(other.net(), true, -1, 2), own_only(other.net(), true, -1, 2);
	NsSock unopened(other.net(), false, -1, 2), weak(other.net(), true, CAP_NET_BROADCAST, 2);
	KTEST_ASSERT(t, listening.ok() && own_only.ok() && unopened.ok() && weak.ok());
	NsSock *all_nsid[] = { &listening, &unopened, &weak };
	for (NsSock *s : all_nsid)
		KTEST_EXPECT_EQ(t, s->set(NLSO_ALL_NSID, 1), 0);

	/* No id for the sender's namespace yet. */
	KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, one_message(82, "b"), 0, 2, GFP_KERNEL), -ESRCH);
	const int id = peernet2id_alloc(other.net(), &init_net);
	KTEST_EXPECT(t, id >= 0);
	KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, one_message(83, "b"), 0, 2, GFP_KERNEL), 0);
	static const struct {
		const char *name;
		const NsSock *s;
		bool hears;
	} cases[] = {
		{ "listening", &listening, true },
		{ "own namespace only", &own_only, false },
		{ "without file", &unopened, false },
		{ "opener may not broadcast", &weak, false },
	};
	for (const auto &c : cases) {
		struct sk_buff *got = skb_peek(&c.s->sk()->sk_receive_queue);
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&c.s->sk()->sk_receive_queue), c.hears ? 1u : 0u);
		if (got && c.hears) {
			KTEST_CASE_EQ(t, c.name, nlmsg_hdr(got)->nlmsg_type, 83);
			KTEST_CASE_EQ(t, c.name, NETLINK_CB(got).nsid_is_set, true);
			KTEST_CASE_EQ(t, c.name, NETLINK_CB(got).nsid, id);
		}
	}
}

/* Runs the calls of a scope with credentials that lack the administration and broadcast capabilities. */
class [[nodiscard]] Unprivileged {
public:
	Unprivileged() : c_(prepare_creds())
	{
		if (!c_)
			return;
		cap_lower(&c_->cap_effective, CAP_NET_ADMIN);
		cap_lower(&c_->cap_effective, CAP_NET_BROADCAST);
		old_ = override_creds(c_);
	}
	~Unprivileged()
	{
		if (!c_)
			return;
		revert_creds(old_);
		put_cred(c_);
	}
	Unprivileged(const Unprivileged &) = delete;
	Unprivileged &operator=(const Unprivileged &) = delete;
	bool ok() const { return c_ != nullptr; }

private:
	struct cred *c_;
	const struct cred *old_ = nullptr;
};

enum class NlCall { bind_groups, join, leave, connect_port, connect_group, connect_none, send_port, send_group,
		    send_kernel, all_nsid_on, all_nsid_off };

int nl_call(UserSock &u, NlCall call)
{
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	struct nlmsghdr req = { NLMSG_HDRLEN, 50, NLM_F_REQUEST, 1, 0 };
	int v = 1;
	switch (call) {
	case NlCall::bind_groups:
		return u.bind(u.portid(), 0x1);
	case NlCall::join:
		return u.join(1);
	case NlCall::leave:
		return kernel_setsockopt(u.sock(), SOL_NETLINK, NLSO_LEAVE_GROUP, reinterpret_cast<char *>(&v), sizeof(v));
	case NlCall::connect_port:
	case NlCall::connect_group:
	case NlCall::connect_none:
		a.nl_pid = call == NlCall::connect_port ? 77 : 0;
		a.nl_groups = call == NlCall::connect_group ? 0x1 : 0;
		return kernel_connect(u.sock(), reinterpret_cast<struct sockaddr *>(&a), sizeof(a), 0);
	case NlCall::send_port:
		return u.send(77, 0, &req, sizeof(req));
	case NlCall::send_group:
		return u.send(0, 0x1, &req, sizeof(req));
	case NlCall::send_kernel:
		return u.send(0, 0, &req, sizeof(req));
	case NlCall::all_nsid_on:
	case NlCall::all_nsid_off:
		v = call == NlCall::all_nsid_on;
		return kernel_setsockopt(u.sock(), SOL_NETLINK, NLSO_ALL_NSID, reinterpret_cast<char *>(&v), sizeof(v));
	}
	return -EINVAL;
}

/*
 * Without the administration capability a caller may join groups only of a
 * protocol open to unprivileged receivers, and name other ports or groups
 * (connect, send) only of one open to unprivileged senders; listening to
 * all namespaces always takes the broadcast capability.
 */
void unprivileged_callers_are_held_to_the_protocol(struct ktest *t)
{
	constexpr unsigned int OPEN = NL_CFG_USER_RECV | NL_CFG_USER_SEND;
	constexpr int SENT = NLMSG_HDRLEN;
	static const struct {
		const char *name;
		unsigned int flags;
		NlCall call;
		int result;
	} cases[] = {
		{ "closed: bind to groups", 0, NlCall::bind_groups, -EPERM },
		{ "closed: join", 0, NlCall::join, -EPERM },
		{ "closed: leave", 0, NlCall::leave, -EPERM },
		{ "closed: connect to a port", 0, NlCall::connect_port, -EPERM },
		{ "closed: connect to a group", 0, NlCall::connect_group, -EPERM },
		{ "closed: connect to nothing", 0, NlCall::connect_none, 0 },
		{ "closed: send to a port", 0, NlCall::send_port, -EPERM },
		{ "closed: send to a group", 0, NlCall::send_group, -EPERM },
		{ "closed: send to the kernel", 0, NlCall::send_kernel, SENT },
		{ "closed: all namespaces on", 0, NlCall::all_nsid_on, -EPERM },
		{ "closed: all namespaces off", 0, NlCall::all_nsid_off, -EPERM },
		{ "open: bind to groups", OPEN, NlCall::bind_groups, 0 },
		{ "open: join", OPEN, NlCall::join, 0 },
		{ "open: leave", OPEN, NlCall::leave, 0 },
		{ "open: connect to a port", OPEN, NlCall::connect_port, 0 },
		{ "open: connect to a group", OPEN, NlCall::connect_group, 0 },
		{ "open: send to a port", OPEN, NlCall::send_port, -ECONNREFUSED },
		{ "open: send to a group", OPEN, NlCall::send_group, SENT },
		{ "open: all namespaces on", OPEN, NlCall::all_nsid_on, -EPERM },
	};
	for (const auto &c : cases) {
		struct netlink_kernel_cfg cfg = {};
		cfg.flags = c.flags;
		cfg.input = test_input;
		test_ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
		KTEST_ASSERT(t, test_ksk);
		{
			UserSock u(TEST_PROTO);
			KTEST_CASE_EQ(t, c.name, u.ok(), true);
			if (u.ok()) {
				Unprivileged unpriv;
				KTEST_CASE_EQ(t, c.name, unpriv.ok(), true);
				KTEST_CASE_EQ(t, c.name, nl_call(u, c.call), c.result);
			}
		}
		netlink_kernel_release(test_ksk);
		test_ksk = nullptr;
	}
}

/* The group words NLSO_LIST_GROUPS gives for a buffer of len bytes, and the length it reports. */
int list_groups(UserSock &u, u32 *words, int len, int *reported)
{
	*reported = len;
	return kernel_getsockopt(u.sock(), SOL_NETLINK, NLSO_LIST_GROUPS, reinterpret_cast<char *>(words), reported);
}

/*
 * A bind's mask replaces the subscriptions to groups 1 to 32 and keeps those
 * above; the listed words, the address and the protocol's listeners follow.
 */
void bind_masks_keep_groups_above_32(struct ktest *t)
{
	TestService svc; /* 40 groups */
	KTEST_ASSERT(t, svc.ok());
	UserSock u(TEST_PROTO);
	KTEST_ASSERT(t, u.ok());
	KTEST_EXPECT_EQ(t, u.join(38), 0);
	KTEST_EXPECT_EQ(t, u.bind(u.portid(), 0x3), 0);
	static const struct {
		const char *name;
		u32 mask; /* the bind's mask before the checks; ~0: no bind */
		bool leave38;
		u32 addr_groups, word0, word1;
	} cases[] = {
		{ "mask 0x3 after joining 38", ~0U, false, 0x3, 0x3, 1U << 5 },
		{ "mask 0x4", 0x4, false, 0x4, 0x4, 1U << 5 },
		{ "mask 0", 0, false, 0, 0, 1U << 5 },
		{ "38 left", ~0U, true, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		if (c.mask != ~0U)
			KTEST_CASE_EQ(t, c.name, u.bind(u.portid(), c.mask), 0);
		if (c.leave38) {
			int g = 38;
			KTEST_CASE_EQ(t, c.name, kernel_setsockopt(u.sock(), SOL_NETLINK, NLSO_LEAVE_GROUP,
								   reinterpret_cast<char *>(&g), sizeof(g)), 0);
		}
		struct sockaddr_nl a = {};
		int alen = sizeof(a);
		KTEST_CASE_EQ(t, c.name, kernel_getsockname(u.sock(), reinterpret_cast<struct sockaddr *>(&a), &alen), 0);
		KTEST_CASE_EQ(t, c.name, a.nl_groups, c.addr_groups);
		u32 words[2] = { ~0U, ~0U };
		int reported = 0;
		/* A buffer for one word gets the first; the length is what the whole bitmap needs. */
		KTEST_CASE_EQ(t, c.name, list_groups(u, words, 4, &reported), 0);
		KTEST_CASE_EQ(t, c.name, reported, 8);
		KTEST_CASE_EQ(t, c.name, words[0], c.word0);
		KTEST_CASE_EQ(t, c.name, words[1], ~0U);
		KTEST_CASE_EQ(t, c.name, list_groups(u, words, 8, &reported), 0);
		KTEST_CASE_EQ(t, c.name, words[1], c.word1);
		for (unsigned int g = 1; g <= 40; g++) {
			bool member = g <= 32 ? (c.word0 >> (g - 1)) & 1 : (c.word1 >> (g - 33)) & 1;
			KTEST_CASE_EQ(t, c.name, netlink_has_listeners(test_ksk, g), member ? 1 : 0);
		}
	}
}

/* Release notices: each bound user port that goes away, with its namespace and protocol. */
constinit int release_notices = 0;
constinit struct netlink_notify last_notice = {};

int count_release(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETLINK_URELEASE) {
		const auto *n = static_cast<const struct netlink_notify *>(ptr);
		if (n->protocol == TEST_PROTO) {
			release_notices++;
			last_notice = *n;
		}
	}
	return NOTIFIER_RESULT_DONE;
}

/*
 * Subscribers that are all full: the broadcast reaches nobody (-ESRCH)
 * unless one of them asked to hear of delivery failures (-ENOBUFS); an
 * ENOBUFS error report skips and counts the subscribers that declined it.
 * Releasing a bound port is told to the release chain, an unbound socket
 * and a kernel socket are not.
 */
void full_subscribers_errors_and_release_notices(struct ktest *t)
{
	struct notifier_block nb = { count_release, nullptr, 0 };
	KTEST_ASSERT(t, netlink_register_notifier(&nb) == 0);
	release_notices = 0;
	{
		TestService svc;
		KTEST_ASSERT(t, svc.ok());
		UserSock a(TEST_PROTO), b(TEST_PROTO);
		KTEST_ASSERT(t, a.ok() && b.ok());
		KTEST_EXPECT_EQ(t, a.join(2), 0);
		KTEST_EXPECT_EQ(t, b.join(2), 0);
		/* One queued message each, then no room for more. */
		KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, one_message(84, "f"), 0, 2, GFP_KERNEL), 0);
		a.sk()->sk_rcvbuf = 0;
		b.sk()->sk_rcvbuf = 0;
		const int drops = atomic_read(&a.sk()->sk_drops);
		KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, one_message(85, "f"), 0, 2, GFP_KERNEL), -ESRCH);
		int one = 1;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(b.sock(), SOL_NETLINK, NLSO_BCAST_ERROR, reinterpret_cast<char *>(&one),
						     sizeof(one)), 0);
		KTEST_EXPECT_EQ(t, netlink_broadcast(test_ksk, one_message(86, "f"), 0, 2, GFP_KERNEL), -ENOBUFS);
		KTEST_EXPECT_EQ(t, atomic_read(&a.sk()->sk_drops), drops + 2);
		KTEST_EXPECT_EQ(t, a.sk()->sk_err, ENOBUFS); /* the first overrun's report */

		a.sk()->sk_err = 0;
		b.sk()->sk_err = 0;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(a.sock(), SOL_NETLINK, NLSO_NO_ENOBUFS, reinterpret_cast<char *>(&one),
						     sizeof(one)), 0);
		KTEST_EXPECT_EQ(t, netlink_set_err(test_ksk, 0, 2, -ENOBUFS), 1);
		KTEST_EXPECT_EQ(t, a.sk()->sk_err, 0);
		KTEST_EXPECT_EQ(t, b.sk()->sk_err, ENOBUFS);
		KTEST_EXPECT_EQ(t, netlink_set_err(test_ksk, 0, 2, -EIO), 0);
		KTEST_EXPECT_EQ(t, a.sk()->sk_err, EIO);

		struct socket *unbound = nullptr;
		KTEST_ASSERT(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, TEST_PROTO, &unbound) == 0);
		sock_release(unbound);
		KTEST_EXPECT_EQ(t, release_notices, 0);
		u32 port = 0;
		{
			UserSock c(TEST_PROTO);
			KTEST_ASSERT(t, c.ok());
			port = c.portid();
		}
		KTEST_EXPECT_EQ(t, release_notices, 1);
		KTEST_EXPECT_EQ(t, last_notice.portid, port);
		KTEST_EXPECT(t, last_notice.net == &init_net);
	}
	/* a, b and the kernel socket: two more ports told, the kernel's not. */
	KTEST_EXPECT_EQ(t, release_notices, 3);
	netlink_unregister_notifier(&nb);
}

/*
 * A member's socket filter trims or drops only the copy that member gets,
 * and a full member loses only its own: whichever member the broadcast
 * visits first (it would be handed the caller's own buffer), a full member
 * that leaves its copy over for the next one, and the caller's filter in
 * between, every other member gets the whole message.
 */
enum class Member { plain, trims, drops, full, full_trims, skipped };

int skip_marked_member(struct sock *dsk, struct sk_buff *, void *data)
{
	return dsk == static_cast<struct sock *>(data);
}

void broadcast_filters_touch_only_their_copy(struct ktest *t)
{
	using enum Member;
	constexpr int N = 3;
	constexpr int MSG_LEN = 40, TRIMMED = 20, FILLER = 20;
	static const struct {
		const char *name;
		Member visits[N]; /* in the order the broadcast visits them */
		int result;
	} cases[] = {
		{ "trimming member first", { trims, plain, plain }, 0 },
		{ "trimming member last", { plain, plain, trims }, 0 },
		{ "dropping member first", { drops, plain, trims }, 0 },
		{ "full member's copy to a trimming one", { full, trims, plain }, 0 },
		{ "full member's copy to a dropping one", { full, drops, plain }, 0 },
		{ "full trimming member first", { full_trims, plain, plain }, 0 },
		{ "caller's filter skips the first", { skipped, trims, plain }, 0 },
		{ "nobody takes it", { drops, full, skipped }, -ESRCH },
	};
	struct sock_filter keep_20[] = { BPF_STMT(BPF_RET | BPF_K, TRIMMED) };
	struct sock_filter drop_all[] = { BPF_STMT(BPF_RET | BPF_K, 0) };
	u8 sent[MSG_LEN], got[64];

	for (const auto &c : cases) {
		TestService svc;
		KTEST_ASSERT(t, svc.ok());
		UserSock m0(TEST_PROTO), m1(TEST_PROTO), m2(TEST_PROTO);
		UserSock *m[N] = { &m0, &m1, &m2 };
		struct sock *skip = nullptr;
		KTEST_ASSERT(t, m0.ok() && m1.ok() && m2.ok());

		for (int i = 0; i < N; i++) {
			const Member k = c.visits[i];
			if (k == full || k == full_trims) {
				KTEST_CASE_EQ(t, c.name, netlink_unicast(test_ksk, one_message(70, "f"), m[i]->portid(),
									 MSG_DONTWAIT), FILLER);
				m[i]->sk()->sk_rcvbuf = 0;
			}
			if (k == trims || k == drops || k == full_trims) {
				struct sock_fprog prog = { 1, k == drops ? drop_all : keep_20 };
				KTEST_CASE_EQ(t, c.name, kernel_setsockopt(m[i]->sock(), SOL_SOCKET, SO_ATTACH_FILTER,
									   reinterpret_cast<char *>(&prog), sizeof(prog)), 0);
			}
			if (k == skipped)
				skip = m[i]->sk();
		}
		/* Members join the head of the list: the last to join is visited first. */
		for (int i = N - 1; i >= 0; i--)
			KTEST_CASE_EQ(t, c.name, m[i]->join(2), 0);

		struct sk_buff *skb = nlmsg_new(MSG_LEN - NLMSG_HDRLEN, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		struct nlmsghdr *nlh = nlmsg_put(skb, 0, 5, 71, MSG_LEN - NLMSG_HDRLEN, 0);
		for (int i = 0; i < MSG_LEN - NLMSG_HDRLEN; i++)
			static_cast<u8 *>(nlmsg_data(nlh))[i] = (u8)(i * 13 + 1);
		memcpy(sent, nlh, MSG_LEN);
		NETLINK_CB(skb).dst_group = 2;
		KTEST_CASE_EQ(t, c.name, netlink_broadcast_filtered(test_ksk, skb, 0, 2, GFP_KERNEL, skip_marked_member,
								    skip), c.result);

		for (int i = 0; i < N; i++) {
			const Member k = c.visits[i];
			if (k == plain || k == trims) {
				const int len = k == plain ? MSG_LEN : TRIMMED;
				KTEST_CASE_EQ(t, c.name, m[i]->recv(got, sizeof(got)), len);
				KTEST_CASE_EQ(t, c.name, memcmp(got, sent, (size_t)len), 0);
			} else if (k == full || k == full_trims) {
				/* The overrun is told once, then the message queued before it. */
				KTEST_CASE_EQ(t, c.name, m[i]->recv(got, sizeof(got)), -ENOBUFS);
				KTEST_CASE_EQ(t, c.name, m[i]->recv(got, sizeof(got)), FILLER);
				KTEST_CASE_EQ(t, c.name, reinterpret_cast<struct nlmsghdr *>(got)->nlmsg_type, 70);
			}
			KTEST_CASE_EQ(t, c.name, m[i]->recv(got, sizeof(got)), -EAGAIN);
		}
	}
}

/* The group callbacks a protocol of 256 groups saw. */
constinit int group_binds = 0;
constinit int group_unbinds = 0;
constinit u32 unbound_low_groups = 0;

int count_group_bind(struct net *, int)
{
	group_binds++;
	return 0;
}

void count_group_unbind(struct net *, int group)
{
	group_unbinds++;
	if (group >= 1 && group <= 32)
		unbound_low_groups |= 1U << (group - 1);
}

/*
 * A bind whose port is taken undoes the group joins it announced: exactly
 * the groups of its mask, however many groups the protocol has.
 */
void failed_bind_undoes_its_groups(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 256;
	cfg.flags = NL_CFG_USER_RECV;
	cfg.bind = count_group_bind;
	cfg.unbind = count_group_unbind;
	struct sock *ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_ASSERT(t, ksk);
	{
		UserSock holder(TEST_PROTO);
		struct socket *s = nullptr;
		KTEST_ASSERT(t, holder.ok());
		KTEST_ASSERT(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, TEST_PROTO, &s) == 0);
		group_binds = group_unbinds = 0;
		unbound_low_groups = 0;
		struct sockaddr_nl a = { AF_NETLINK, 0, holder.portid(), 0x5 };
		KTEST_EXPECT_EQ(t, kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, group_binds, 2);
		KTEST_EXPECT_EQ(t, group_unbinds, 2);
		KTEST_EXPECT_EQ(t, unbound_low_groups, 0x5u);
		sock_release(s);
	}
	netlink_kernel_release(ksk);
}

void full_receiver_overruns_once(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	UserSock r(TEST_PROTO), s(TEST_PROTO);
	KTEST_ASSERT(t, r.ok() && s.ok());
	r.sk()->sk_rcvbuf = 4096;
	int one = 1;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(r.sock(), SOL_SOCKET, SO_SELECT_ERR_QUEUE, reinterpret_cast<char *>(&one),
					     sizeof(one)), 0);

	/* A user sender that does not wait gets -EAGAIN and leaves the receiver uncongested. */
	int sent = 0, err = 0;
	char msg[16] = {};
	while (sent < 100 && (err = s.send(r.portid(), 0, msg, sizeof(msg))) > 0)
		sent++;
	KTEST_EXPECT_EQ(t, err, -EAGAIN);
	KTEST_EXPECT(t, sent > 0);
	KTEST_EXPECT_EQ(t, r.sk()->sk_err, 0);

	/* The kernel's unicasts overrun it: ENOBUFS once, every loss counted. */
	int drops = atomic_read(&r.sk()->sk_drops);
	KTEST_EXPECT_EQ(t, netlink_unicast(test_ksk, one_message(70, "o"), r.portid(), MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, r.sk()->sk_err, ENOBUFS);
	/* Poll is the datagram one: the error shows, with priority for a socket that selects on errors. */
	KTEST_EXPECT_EQ(t, r.sock()->ops->poll(nullptr, r.sock(), nullptr) & (POLLERR | POLLPRI | POLLIN),
			(unsigned int)(POLLERR | POLLPRI | POLLIN));
	r.sk()->sk_err = 0;
	KTEST_EXPECT_EQ(t, netlink_unicast(test_ksk, one_message(71, "o"), r.portid(), MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, r.sk()->sk_err, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.sk()->sk_drops), drops + 2);

	/* Draining the queue clears the congestion. */
	char buf[64];
	int got = 0;
	while (r.recv(buf, sizeof(buf)) > 0)
		got++;
	KTEST_EXPECT_EQ(t, got, sent);
	KTEST_EXPECT(t, netlink_unicast(test_ksk, one_message(72, "o"), r.portid(), MSG_DONTWAIT) > 0);
}

/* What the dump passes of a test protocol were offered, and what each does. */
enum class PassMode { fill, fail, regenerate };
constinit PassMode pass_mode = PassMode::fill;
constinit int pass_calls = 0;
constinit unsigned int pass_room = 0;
constinit struct sock *pass_ksk = nullptr;

int pass_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	if (pass_calls++ == 0)
		pass_room = skb_tailroom(skb);
	const u32 portid = NETLINK_CB(cb->skb).portid;
	switch (pass_mode) {
	case PassMode::fill: {
		/* One record that leaves 8 bytes: no room for the end message. */
		int len = (int)skb_tailroom(skb) - 8 - NLMSG_HDRLEN;
		memset(nlmsg_data(__nlmsg_put(skb, portid, cb->nlh->nlmsg_seq, 90, len, NLM_F_MULTI)), 0, len);
		return 0;
	}
	case PassMode::fail:
		return -E2BIG;
	case PassMode::regenerate:
		/* The data walked changes generation between the two passes. */
		cb->seq = (unsigned int)pass_calls;
		if (pass_calls > 1)
			return 0;
		cb->prev_seq = cb->seq;
		memset(nlmsg_data(__nlmsg_put(skb, portid, cb->nlh->nlmsg_seq, 90, 8, NLM_F_MULTI)), 0, 8);
		return 1;
	}
	return 0;
}

int pass_request(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct netlink_dump_control c = {};
	c.dump = pass_dump;
	return __netlink_dump_start(pass_ksk, skb, nlh, &c);
}

void pass_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, pass_request);
}

int read_with_flags(UserSock &u, char *buf, size_t len, int *flags)
{
	struct msghdr msg = {};
	struct kvec v = { buf, len };
	int n = kernel_recvmsg(u.sock(), &msg, &v, 1, len, MSG_DONTWAIT);
	*flags = msg.msg_flags;
	return n;
}

/*
 * Dump passes get buffers of the largest size the reader has offered
 * (32448 bytes at most, 3776 at least); an end message that does not fit
 * comes alone in the next pass without calling the dump again; it carries
 * the dump's error, and the interrupted flag when the data changed between
 * passes; a dump is never acknowledged.
 */
void dump_passes_fit_the_reader(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = pass_input;
	pass_ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_ASSERT(t, pass_ksk);
	char *buf = static_cast<char *>(kmalloc(65536, GFP_KERNEL));
	{
		UserSock u(TEST_PROTO);
		KTEST_ASSERT(t, buf && u.ok());
		static const struct {
			const char *name;
			PassMode mode;
			size_t offered;    /* the reader's buffer */
			unsigned int room; /* the first pass's buffer */
			int record;        /* the read before the end message, 0 for none */
			bool truncated;
			int status, calls;
			u16 end_flags;
		} cases[] = {
			{ "small reader", PassMode::fill, 1024, 3776, 1024, true, 0, 1, NLM_F_MULTI },
			{ "large reader", PassMode::fill, 65536, 32448, 32440, false, 0, 1, NLM_F_MULTI },
			{ "failing dump", PassMode::fail, 65536, 32448, 0, false, -E2BIG, 1, NLM_F_MULTI },
			{ "data changed", PassMode::regenerate, 65536, 32448, 24, false, 0, 2, NLM_F_MULTI | NLM_F_DUMP_INTR },
		};
		u32 seq = 40;
		for (const auto &c : cases) {
			int flags = 0;
			struct nlmsghdr req = { NLMSG_HDRLEN, 95, NLM_F_REQUEST | NLM_F_ACK, ++seq, 0 };
			pass_mode = c.mode;
			pass_calls = 0;
			pass_room = 0;
			/* The reader shows what it can take by reading a message of its own. */
			KTEST_CASE_EQ(t, c.name, u.send(u.portid(), 0, &req, sizeof(req)), (int)sizeof(req));
			KTEST_CASE_EQ(t, c.name, read_with_flags(u, buf, c.offered, &flags), (int)sizeof(req));

			KTEST_CASE_EQ(t, c.name, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
			KTEST_CASE_EQ(t, c.name, pass_room, c.room);
			if (c.record) {
				KTEST_CASE_EQ(t, c.name, read_with_flags(u, buf, c.offered, &flags), c.record);
				KTEST_CASE_EQ(t, c.name, (flags & MSG_TRUNC) != 0, c.truncated);
				KTEST_CASE_EQ(t, c.name, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, 90);
			}
			KTEST_CASE_EQ(t, c.name, read_with_flags(u, buf, c.offered, &flags), (int)NLMSG_LENGTH(sizeof(int)));
			auto *end = reinterpret_cast<struct nlmsghdr *>(buf);
			KTEST_CASE_EQ(t, c.name, end->nlmsg_type, NLMSG_DONE);
			KTEST_CASE_EQ(t, c.name, end->nlmsg_flags, c.end_flags);
			KTEST_CASE_EQ(t, c.name, end->nlmsg_seq, seq);
			KTEST_CASE_EQ(t, c.name, end->nlmsg_pid, u.portid());
			KTEST_CASE_EQ(t, c.name, *static_cast<int *>(nlmsg_data(end)), c.status);
			KTEST_CASE_EQ(t, c.name, pass_calls, c.calls);
			KTEST_CASE_EQ(t, c.name, read_with_flags(u, buf, c.offered, &flags), -EAGAIN);
		}
	}
	kfree(buf);
	netlink_kernel_release(pass_ksk);
	pass_ksk = nullptr;
}

/* A send that waits for room, from a thread of its own. */
struct WaitingSend {
	struct socket *from;
	u32 to;
	int result;
	struct completion done;
};

/* Outlives the case: the thread may still be leaving complete() when the case ends. */
constinit WaitingSend waiting_send = {};

int waiting_send_fn(void *data)
{
	auto *w = static_cast<WaitingSend *>(data);
	char msg[16] = {};
	struct sockaddr_nl a = { AF_NETLINK, 0, w->to, 0 };
	struct msghdr m = {};
	struct kvec v = { msg, sizeof(msg) };
	m.msg_name = &a;
	m.msg_namelen = sizeof(a);
	w->result = kernel_sendmsg(w->from, &m, &v, 1, sizeof(msg));
	complete(&w->done);
	return 0;
}

/*
 * A receiver congested by an overrun, with room again but messages still
 * queued, keeps a waiting sender asleep; switching its ENOBUFS reports off
 * ends the congestion at once and lets the sender go on, long before the
 * sender's own timeout.
 */
void no_enobufs_releases_a_waiting_sender(struct ktest *t)
{
	TestService svc;
	KTEST_ASSERT(t, svc.ok());
	UserSock r(TEST_PROTO), s(TEST_PROTO);
	KTEST_ASSERT(t, r.ok() && s.ok());
	r.sk()->sk_rcvbuf = 4096;
	char msg[16] = {};
	int sent = 0;
	while (sent < 100 && s.send(r.portid(), 0, msg, sizeof(msg)) > 0)
		sent++;
	KTEST_EXPECT_EQ(t, netlink_unicast(test_ksk, one_message(87, "o"), r.portid(), MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, r.sk()->sk_err, ENOBUFS);
	r.sk()->sk_err = 0;
	KTEST_EXPECT_EQ(t, r.recv(msg, sizeof(msg)), (int)sizeof(msg));
	KTEST_EXPECT_EQ(t, s.send(r.portid(), 0, msg, sizeof(msg)), -EAGAIN); /* still congested */

	WaitingSend &w = waiting_send;
	w.from = s.sock();
	w.to = r.portid();
	w.result = 0;
	init_completion(&w.done);
	s.sk()->sk_sndtimeo = 6 * HZ;
	struct task_struct *tsk = kthread_run(waiting_send_fn, &w, "nl_waiting_send");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	msleep(100);
	KTEST_EXPECT(t, !completion_done(&w.done));
	int one = 1;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(r.sock(), SOL_NETLINK, NLSO_NO_ENOBUFS, reinterpret_cast<char *>(&one),
					     sizeof(one)), 0);
	const bool released = wait_for_completion_timeout(&w.done, 2 * HZ) != 0;
	KTEST_EXPECT(t, released);
	if (!released)
		wait_for_completion(&w.done); /* the sender's timeout ends it in any case */
	KTEST_EXPECT_EQ(t, w.result, (int)sizeof(msg));
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(&r.sk()->sk_receive_queue), sent);
}

/* A dump of two passes whose dump callbacks are serialised by a mutex of the test's. */
constinit int racing_passes = 0;
constinit struct sock *racing_ksk = nullptr;
DEFINE_MUTEX(racing_dump_mutex);

int racing_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	if (racing_passes++)
		return 0;
	memset(nlmsg_data(__nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 90, 8, NLM_F_MULTI)), 0,
	       8);
	return 1;
}

int racing_request(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct netlink_dump_control c = {};
	c.dump = racing_dump;
	return __netlink_dump_start(racing_ksk, skb, nlh, &c);
}

void racing_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, racing_request);
}

struct RacingReader {
	struct socket *sock;
	struct task_struct *task;
	int result;
	struct completion done;
};

/* Outlive the case, like waiting_send. */
constinit RacingReader racing_readers[2] = {};

int racing_reader_fn(void *data)
{
	auto *r = static_cast<RacingReader *>(data);
	char buf[64];
	struct msghdr msg = {};
	struct kvec v = { buf, sizeof(buf) };
	r->result = kernel_recvmsg(r->sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
	complete(&r->done);
	return 0;
}

/*
 * Two readers each take one of the last two queued buffers while the dump
 * still runs, and both go on to its next pass, one after the other under
 * the dump mutex: the first ends the dump, the second finds it ended and
 * leaves the socket without an error, so the reader gets the end message.
 */
void readers_racing_to_a_dump_pass(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = racing_input;
	cfg.cb_mutex = &racing_dump_mutex;
	racing_ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_ASSERT(t, racing_ksk);
	{
		UserSock u(TEST_PROTO);
		KTEST_ASSERT(t, u.ok());
		racing_passes = 0;
		struct nlmsghdr req = { NLMSG_HDRLEN, 95, NLM_F_REQUEST, 7, 0 };
		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		/* A second buffer behind the first pass's. */
		KTEST_EXPECT_EQ(t, u.send(u.portid(), 0, &req, sizeof(req)), (int)sizeof(req));
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&u.sk()->sk_receive_queue), 2);
		KTEST_EXPECT_EQ(t, racing_passes, 1);

		int started = 0;
		mutex_lock(&racing_dump_mutex);
		for (auto &r : racing_readers) {
			r.sock = u.sock();
			r.result = 0;
			init_completion(&r.done);
			r.task = kthread_run(racing_reader_fn, &r, "nl_racing_reader");
			if (IS_ERR(r.task))
				break;
			get_task_struct(r.task);
			started++;
			/* Asleep on the dump mutex, past its test of the running dump. */
			KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(r.task); }));
		}
		mutex_unlock(&racing_dump_mutex);
		KTEST_EXPECT_EQ(t, started, 2);
		int read = 0;
		for (int i = 0; i < started; i++) {
			wait_for_completion(&racing_readers[i].done);
			put_task_struct(racing_readers[i].task);
			read += racing_readers[i].result;
		}
		if (started == 2) {
			KTEST_EXPECT_EQ(t, read, (int)(NLMSG_LENGTH(8) + sizeof(req)));
			KTEST_EXPECT_EQ(t, racing_passes, 2);
			KTEST_EXPECT_EQ(t, u.sk()->sk_err, 0);
			char buf[64];
			KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), (int)NLMSG_LENGTH(sizeof(int)));
			KTEST_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, NLMSG_DONE);
			KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), -EAGAIN);
		}
	}
	netlink_kernel_release(racing_ksk);
	racing_ksk = nullptr;
}

/* A dump that never ends by itself, and its done callback. */
constinit int endless_done_calls = 0;
constinit bool endless_done_in_task = false;

int endless_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	memset(nlmsg_data(__nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 90, 8, NLM_F_MULTI)), 0,
	       8);
	return 1;
}

int endless_done(struct netlink_callback *)
{
	endless_done_calls++;
	endless_done_in_task = !in_interrupt() && !irqs_disabled();
	return 0;
}

int endless_request(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct netlink_dump_control c = {};
	c.dump = endless_dump;
	c.done = endless_done;
	return __netlink_dump_start(racing_ksk, skb, nlh, &c);
}

void endless_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, endless_request);
}

/*
 * A socket closed in the middle of a dump: its done callback runs once,
 * where it may sleep, and the request buffer the dump held is let go.
 */
void close_in_the_middle_of_a_dump(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = endless_input;
	racing_ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_ASSERT(t, racing_ksk);
	endless_done_calls = 0;
	endless_done_in_task = false;
	{
		UserSock u(TEST_PROTO);
		KTEST_ASSERT(t, u.ok());
		struct nlmsghdr req = { NLMSG_HDRLEN, 95, NLM_F_REQUEST, 8, 0 };
		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		char buf[64];
		KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), (int)NLMSG_LENGTH(8)); /* and the next pass is queued */
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&u.sk()->sk_receive_queue), 1);
		KTEST_EXPECT(t, atomic_read(&racing_ksk->sk_rmem_alloc) > 0); /* the request, held */
	}
	rcu_barrier();
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, endless_done_calls, 1);
	KTEST_EXPECT(t, endless_done_in_task);
	KTEST_EXPECT_EQ(t, atomic_read(&racing_ksk->sk_rmem_alloc), 0);
	netlink_kernel_release(racing_ksk);
	racing_ksk = nullptr;
}

/*
 * Two dumps in a row on one socket: the first one's second pass waits at a
 * gate, the second one has a single pass. Dumps are told apart by their
 * request's sequence number.
 */
constinit struct completion gated_dump_gate = {};
constinit bool gated_dump_waiting = false;

int gated_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const bool first = cb->nlh->nlmsg_seq == 1;
	if (first && cb->args[0]++) {
		WRITE_ONCE(gated_dump_waiting, true);
		wait_for_completion(&gated_dump_gate);
		return 0;
	}
	memset(nlmsg_data(__nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 90, 8, NLM_F_MULTI)), 0,
	       8);
	return first ? 1 : 0;
}

int gated_request(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct netlink_dump_control c = {};
	c.dump = gated_dump;
	return __netlink_dump_start(racing_ksk, skb, nlh, &c);
}

void gated_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, gated_request);
}

/* A thread that reads once from a socket, or sends it one request for the kernel. */
struct NlCallThread {
	struct socket *sock;
	bool send;
	u32 seq;
	struct task_struct *task;
	int result;
	struct completion done;
};

constinit NlCallThread nl_call_threads[3] = {};

int nl_call_thread_fn(void *data)
{
	auto *c = static_cast<NlCallThread *>(data);
	char buf[64];
	struct msghdr msg = {};
	struct kvec v = { buf, sizeof(buf) };
	if (c->send) {
		struct nlmsghdr req = { NLMSG_HDRLEN, 95, NLM_F_REQUEST, c->seq, 0 };
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		memcpy(buf, &req, sizeof(req));
		v.iov_len = sizeof(req);
		msg.msg_name = &a;
		msg.msg_namelen = sizeof(a);
		msg.msg_flags = MSG_DONTWAIT;
		c->result = kernel_sendmsg(c->sock, &msg, &v, 1, sizeof(req));
	} else {
		c->result = kernel_recvmsg(c->sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
	}
	complete(&c->done);
	return 0;
}

/*
 * A request starts a dump while a reader waits for the dump mutex: the
 * reader's pass runs the new dump to its end before the starter's own
 * first pass, which finds nothing left to do. The requester gets both
 * dumps and their end messages, and no error answer for the second
 * request.
 */
void dump_start_overtaken_by_a_reader(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = gated_input;
	racing_ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_ASSERT(t, racing_ksk);
	{
		UserSock u(TEST_PROTO);
		KTEST_ASSERT(t, u.ok());
		init_completion(&gated_dump_gate);
		gated_dump_waiting = false;
		struct nlmsghdr req = { NLMSG_HDRLEN, 95, NLM_F_REQUEST, 1, 0 };
		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		KTEST_EXPECT_EQ(t, u.send(u.portid(), 0, &req, sizeof(req)), (int)sizeof(req));
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&u.sk()->sk_receive_queue), 2);

		/* A reader in the first dump's gated pass, a request for a second dump, a reader behind it. */
		static const bool sends[] = { false, true, false };
		int started = 0;
		for (int i = 0; i < 3; i++) {
			NlCallThread &c = nl_call_threads[i];
			c.sock = u.sock();
			c.send = sends[i];
			c.seq = 2;
			c.result = 0;
			init_completion(&c.done);
			c.task = kthread_run(nl_call_thread_fn, &c, "nl_call_thread");
			if (IS_ERR(c.task))
				break;
			get_task_struct(c.task);
			started++;
			if (i == 0)
				KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(gated_dump_waiting); }));
			KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(c.task); }));
		}
		complete_all(&gated_dump_gate);
		for (int i = 0; i < started; i++) {
			wait_for_completion(&nl_call_threads[i].done);
			put_task_struct(nl_call_threads[i].task);
		}
		KTEST_EXPECT_EQ(t, started, 3);
		KTEST_EXPECT_EQ(t, nl_call_threads[1].result, (int)sizeof(req));
		KTEST_EXPECT_EQ(t, u.sk()->sk_err, 0);

		/* What is left: the first dump's end, the second dump with its end; no error answer. */
		int ends = 0, errors = 0, reads = 0;
		char buf[128];
		int n;
		while (reads++ < 8 && (n = u.recv(buf, sizeof(buf))) > 0) {
			for (int off = 0; off + NLMSG_HDRLEN <= n;) {
				const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf + off);
				if (h->nlmsg_len < NLMSG_HDRLEN)
					break;
				ends += h->nlmsg_type == NLMSG_DONE;
				errors += h->nlmsg_type == NLMSG_ERROR;
				off += (int)NLMSG_ALIGN(h->nlmsg_len);
			}
		}
		KTEST_EXPECT_EQ(t, ends, 2);
		KTEST_EXPECT_EQ(t, errors, 0);
	}
	netlink_kernel_release(racing_ksk);
	racing_ksk = nullptr;
}

/* A dump of three passes, one record each, and its done callback. */
constinit int three_pass_calls = 0;
constinit int three_pass_done_calls = 0;

int three_pass_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	three_pass_calls++;
	memset(nlmsg_data(__nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 90, 8, NLM_F_MULTI)), 0,
	       8);
	return ++cb->args[0] < 3 ? 1 : 0;
}

int three_pass_done(struct netlink_callback *)
{
	three_pass_done_calls++;
	return 0;
}

int three_pass_request(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct netlink_dump_control c = {};
	c.dump = three_pass_dump;
	c.done = three_pass_done;
	return __netlink_dump_start(racing_ksk, skb, nlh, &c);
}

void three_pass_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, three_pass_request);
}

/*
 * A dump of several passes to a socket whose filter drops every buffer:
 * no dropped buffer leaves the dump waiting for a read that cannot come,
 * it runs to its end, and once the filter is gone the next dump arrives
 * whole.
 */
void filtered_dump_runs_to_its_end(struct ktest *t)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = three_pass_input;
	racing_ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_ASSERT(t, racing_ksk);
	three_pass_calls = 0;
	three_pass_done_calls = 0;
	{
		UserSock u(TEST_PROTO);
		KTEST_ASSERT(t, u.ok());
		struct sock_filter drop_all[] = { BPF_STMT(BPF_RET | BPF_K, 0) };
		struct sock_fprog fprog = { 1, drop_all };
		KTEST_EXPECT_EQ(t, kernel_setsockopt(u.sock(), SOL_SOCKET, SO_ATTACH_FILTER,
						     reinterpret_cast<char *>(&fprog), sizeof(fprog)), 0);
		struct nlmsghdr req = { NLMSG_HDRLEN, 95, NLM_F_REQUEST, 5, 0 };
		char buf[128];
		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), -EAGAIN);
		KTEST_EXPECT_EQ(t, three_pass_calls, 3);
		KTEST_EXPECT_EQ(t, three_pass_done_calls, 1);

		int off = 0;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(u.sock(), SOL_SOCKET, SO_DETACH_FILTER,
						     reinterpret_cast<char *>(&off), sizeof(off)), 0);
		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		int records = 0, ends = 0, errors = 0, reads = 0, n;
		while (reads++ < 8 && (n = u.recv(buf, sizeof(buf))) > 0) {
			for (int at = 0; at + NLMSG_HDRLEN <= n;) {
				const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf + at);
				if (h->nlmsg_len < NLMSG_HDRLEN)
					break;
				records += h->nlmsg_type == 90;
				ends += h->nlmsg_type == NLMSG_DONE;
				errors += h->nlmsg_type == NLMSG_ERROR;
				at += (int)NLMSG_ALIGN(h->nlmsg_len);
			}
		}
		KTEST_EXPECT_EQ(t, records, 3);
		KTEST_EXPECT_EQ(t, ends, 1);
		KTEST_EXPECT_EQ(t, errors, 0);
		KTEST_EXPECT_EQ(t, three_pass_done_calls, 2);
	}
	netlink_kernel_release(racing_ksk);
	racing_ksk = nullptr;
}

/* ---- generic netlink ---- */

int nop_doit(struct sk_buff *, struct genl_info *) { return 0; }

const struct genl_ops one_op[] = { { .doit = nop_doit, .cmd = 1 } };
const struct genl_ops dup_ops[] = { { .doit = nop_doit, .cmd = 1 }, { .doit = nop_doit, .cmd = 1 } };
const struct genl_ops empty_op[] = { { .cmd = 1 } };
const struct genl_multicast_group three_groups[] = { { "g1" }, { "g2" }, { "g3" } };

struct genl_family make_family(const char *name, unsigned int id, const struct genl_ops *ops, unsigned int n_ops)
{
	struct genl_family f = {};
	strscpy(f.name, name, sizeof(f.name));
	f.id = id;
	f.version = 1;
	f.ops = ops;
	f.n_ops = n_ops;
	return f;
}

void family_registration_rules(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int id;
		const struct genl_ops *ops;
		unsigned int n_ops;
		int err;
	} cases[] = {
		{ "kt_id5", 5, one_op, 1, -EINVAL },
		{ "kt_id2000", 2000, one_op, 1, -EINVAL },
		{ "kt_dup", 0, dup_ops, 2, -EINVAL },
		{ "kt_empty", 0, empty_op, 1, -EINVAL },
		{ "nlctrl", 0, one_op, 1, -EEXIST },
		{ "kt_fixed16", 16, one_op, 1, -EEXIST },
	};
	for (const auto &c : cases) {
		struct genl_family f = make_family(c.name, c.id, c.ops, c.n_ops);
		int err = genl_register_family(&f);
		KTEST_CASE_EQ(t, c.name, err, c.err);
		if (!err)
			genl_unregister_family(&f);
	}

	/* The controller's "notify" group hears of every family and group. */
	UserSock listener(NETLINK_GENERIC);
	KTEST_ASSERT(t, listener.ok());
	KTEST_EXPECT_EQ(t, listener.join(GENL_ID_CTRL), 0);

	struct genl_family a = make_family("kt_a", 0, one_op, 1);
	struct genl_family b = make_family("kt_b", 0, one_op, 1);
	b.mcgrps = three_groups;
	b.n_mcgrps = 3;
	KTEST_ASSERT(t, genl_register_family(&a) == 0);
	KTEST_EXPECT(t, a.id >= GENL_MIN_ID && a.id != GENL_ID_CTRL && a.id != 17 && a.id != 18);
	KTEST_EXPECT_EQ(t, genl_register_family(&b), 0);
	KTEST_EXPECT(t, b.id != a.id);
	KTEST_EXPECT(t, b.mcgrp_offset >= 2 && b.mcgrp_offset != 16);

	/* Events: NEWFAMILY for a, then NEWFAMILY and three NEWMCAST_GRP for b. */
	static const u8 events[] = { CTRL_CMD_NEWFAMILY, CTRL_CMD_NEWFAMILY, CTRL_CMD_NEWMCAST_GRP,
				     CTRL_CMD_NEWMCAST_GRP, CTRL_CMD_NEWMCAST_GRP };
	char ev[512];
	for (size_t i = 0; i < ARRAY_SIZE(events); i++) {
		int n = listener.recv(ev, sizeof(ev));
		auto *h = reinterpret_cast<struct nlmsghdr *>(ev);
		KTEST_EXPECT(t, n >= NLMSG_HDRLEN + GENL_HDRLEN);
		if (n < NLMSG_HDRLEN + GENL_HDRLEN)
			break;
		KTEST_EXPECT_EQ(t, h->nlmsg_type, GENL_ID_CTRL);
		KTEST_EXPECT_EQ(t, static_cast<struct genlmsghdr *>(nlmsg_data(h))->cmd, events[i]);
		if (events[i] == CTRL_CMD_NEWMCAST_GRP) {
			struct nlattr *grps = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN),
						       CTRL_ATTR_MCAST_GROUPS);
			struct nlattr *one = grps ? nla_find(static_cast<struct nlattr *>(nla_data(grps)), nla_len(grps), 1)
						  : nullptr;
			struct nlattr *id = one ? nla_find(static_cast<struct nlattr *>(nla_data(one)), nla_len(one),
							   CTRL_ATTR_MCAST_GRP_ID)
						: nullptr;
			KTEST_EXPECT(t, id && nla_get_u32(id) == b.mcgrp_offset + (u32)(i - 2));
		}
	}
	/* Joining a group no family owns is refused by generic netlink. */
	KTEST_EXPECT_EQ(t, listener.join((int)b.mcgrp_offset + 3), -ENOENT);
	KTEST_EXPECT_EQ(t, listener.join((int)b.mcgrp_offset + 1), 0);
	genl_lock();
	KTEST_EXPECT(t, genl_family_find_byname("kt_b") == &b);
	genl_unlock();
	KTEST_EXPECT_EQ(t, genl_unregister_family(&b), 0);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&b), -ENOENT);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&a), 0);
	genl_lock();
	KTEST_EXPECT(t, genl_family_find_byname("kt_b") == nullptr);
	genl_unlock();
}

const struct genl_multicast_group one_group[] = { { "kt_events" } };

/* Messages of the family on `sock` (read without waiting until none is left). */
int count_family_messages(UserSock &sock, unsigned int id)
{
	char buf[256];
	int n = 0;

	for (int len; (len = sock.recv(buf, sizeof(buf))) >= NLMSG_HDRLEN;)
		if (reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type == id)
			n++;
	return n;
}

/*
 * A broadcast to every namespace reaches the listeners of each one: a
 * namespace where nobody listens is passed over, not the end of the walk.
 */
void multicast_reaches_every_namespace(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net() != nullptr);
	struct genl_family fam = make_family("kt_allns", 0, one_op, 1);
	fam.netnsok = true;
	fam.mcgrps = one_group;
	fam.n_mcgrps = 1;
	KTEST_ASSERT(t, genl_register_family(&fam) == 0);

	static const struct {
		const char *which;
		bool in_init, in_child;
		int err;
	} cases[] = {
		{ "nobody listens", false, false, -ESRCH },
		{ "initial namespace only", true, false, 0 },
		{ "other namespace only", false, true, 0 },
		{ "both namespaces", true, true, 0 },
	};
	for (const auto &c : cases) {
		UserSock init_l(NETLINK_GENERIC);
		UserSock child_l(NETLINK_GENERIC, tn.net());
		KTEST_ASSERT(t, init_l.ok() && child_l.ok());
		if (c.in_init)
			KTEST_CASE_EQ(t, c.which, init_l.join((int)fam.mcgrp_offset), 0);
		if (c.in_child)
			KTEST_CASE_EQ(t, c.which, child_l.join((int)fam.mcgrp_offset), 0);

		struct sk_buff *skb = genlmsg_new(0, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		void *hdr = genlmsg_put(skb, 0, 0, &fam, 0, 1);
		KTEST_ASSERT(t, hdr != nullptr);
		genlmsg_end(skb, hdr);
		rcu_read_lock();
		int err = genlmsg_multicast_allns(&fam, skb, 0, 0, GFP_ATOMIC);
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.which, err, c.err);
		KTEST_CASE_EQ(t, c.which, count_family_messages(init_l, fam.id), c.in_init ? 1 : 0);
		KTEST_CASE_EQ(t, c.which, count_family_messages(child_l, fam.id), c.in_child ? 1 : 0);
	}

	/* The controller's events travel the same way: a listener in the other namespace hears of a new family. */
	UserSock child_ctrl(NETLINK_GENERIC, tn.net());
	KTEST_ASSERT(t, child_ctrl.ok());
	KTEST_EXPECT_EQ(t, child_ctrl.join(GENL_ID_CTRL), 0);
	struct genl_family late = make_family("kt_allns_late", 0, one_op, 1);
	late.netnsok = true;
	KTEST_ASSERT(t, genl_register_family(&late) == 0);
	KTEST_EXPECT_EQ(t, count_family_messages(child_ctrl, GENL_ID_CTRL), 1);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&late), 0);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&fam), 0);
}

/* A generic netlink request with the acknowledgement flag: the error of its acknowledgement (1 if none came). */
int genl_request(UserSock &u, u16 type, u8 cmd, int attr, const void *val, int vlen, u16 more_flags = 0)
{
	alignas(8) u8 req[64] = {};
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(req);
	auto *g = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	u32 len = NLMSG_HDRLEN + GENL_HDRLEN;

	g->cmd = cmd;
	g->version = 1;
	if (attr) {
		auto *nla = reinterpret_cast<struct nlattr *>(req + len);
		nla->nla_len = (u16)(NLA_HDRLEN + vlen);
		nla->nla_type = (u16)attr;
		memcpy(nla_data(nla), val, (size_t)vlen);
		len += NLA_ALIGN(NLA_HDRLEN + vlen);
	}
	nlh->nlmsg_len = len;
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | more_flags;
	nlh->nlmsg_seq = 5;
	if (u.send(0, 0, req, len) != (int)len)
		return 1;
	alignas(8) char buf[1024];
	for (int n; (n = u.recv(buf, sizeof(buf))) >= NLMSG_HDRLEN;) {
		const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf);
		if (h->nlmsg_type == NLMSG_ERROR)
			return static_cast<const struct nlmsgerr *>(nlmsg_data(h))->error;
	}
	return 1;
}

/* How often a controller dump from `u` lists the family `name` (-1 if the dump did not end). */
int ctrl_dump_count(UserSock &u, const char *name)
{
	struct {
		struct nlmsghdr h;
		struct genlmsghdr g;
	} req = { { sizeof(req), GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 6, 0 }, { CTRL_CMD_GETFAMILY, 1, 0 } };
	if (u.send(0, 0, &req, sizeof(req)) != (int)sizeof(req))
		return -1;
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	if (!buf)
		return -1;
	int seen = 0;
	bool done = false;
	for (int n, reads = 0; !done && reads < 100 && (n = u.recv(buf, 8192)) > 0; reads++) {
		for (int off = 0; off + NLMSG_HDRLEN <= n;) {
			auto *h = reinterpret_cast<struct nlmsghdr *>(buf + off);
			if (h->nlmsg_len < (u32)NLMSG_HDRLEN || off + (int)h->nlmsg_len > n)
				break;
			if (h->nlmsg_type == NLMSG_DONE) {
				done = true;
			} else if (h->nlmsg_type == GENL_ID_CTRL) {
				struct nlattr *a = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN),
							    CTRL_ATTR_FAMILY_NAME);
				if (a && !strcmp(static_cast<char *>(nla_data(a)), name))
					seen++;
			}
			off += (int)NLMSG_ALIGN(h->nlmsg_len);
		}
	}
	kfree(buf);
	return done ? seen : -1;
}

/*
 * A family that is not namespace-aware exists only in the initial
 * namespace: elsewhere its requests, its controller entry (by name, by
 * identity and in the dump) and its groups are not found.
 */
void families_outside_the_initial_namespace(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net() != nullptr);
	struct genl_family hidden = make_family("kt_hidden", 0, one_op, 1);
	hidden.mcgrps = one_group;
	hidden.n_mcgrps = 1;
	struct genl_family shown = make_family("kt_shown", 0, one_op, 1);
	shown.netnsok = true;
	shown.mcgrps = one_group;
	shown.n_mcgrps = 1;
	KTEST_ASSERT(t, genl_register_family(&hidden) == 0);
	if (genl_register_family(&shown) != 0) {
		genl_unregister_family(&hidden);
		KTEST_ASSERT(t, false);
	}

	for (int in_init = 1; in_init >= 0; in_init--) {
		const char *where = in_init ? "initial namespace" : "other namespace";
		UserSock u(NETLINK_GENERIC, in_init ? &init_net : tn.net());
		KTEST_ASSERT(t, u.ok());
		const int want_hidden = in_init ? 0 : -ENOENT;
		const u16 hidden_id = (u16)hidden.id;

		KTEST_CASE_EQ(t, where, genl_request(u, (u16)hidden.id, 1, 0, nullptr, 0), want_hidden);
		KTEST_CASE_EQ(t, where, genl_request(u, (u16)shown.id, 1, 0, nullptr, 0), 0);
		KTEST_CASE_EQ(t, where,
			      genl_request(u, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, "kt_hidden", 10),
			      want_hidden);
		KTEST_CASE_EQ(t, where,
			      genl_request(u, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_ID, &hidden_id, 2),
			      want_hidden);
		KTEST_CASE_EQ(t, where,
			      genl_request(u, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, "kt_shown", 9), 0);
		KTEST_CASE_EQ(t, where, u.join((int)hidden.mcgrp_offset), want_hidden);
		KTEST_CASE_EQ(t, where, u.join((int)shown.mcgrp_offset), 0);
		KTEST_CASE_EQ(t, where, ctrl_dump_count(u, "kt_hidden"), in_init ? 1 : 0);
		KTEST_CASE_EQ(t, where, ctrl_dump_count(u, "kt_shown"), 1);
		KTEST_CASE_EQ(t, where, ctrl_dump_count(u, "nlctrl"), 1);
	}
	KTEST_EXPECT_EQ(t, genl_unregister_family(&shown), 0);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&hidden), 0);
}

const struct genl_ops flagged_ops[] = {
	{ .doit = nop_doit, .cmd = 1 },
	{ .doit = nop_doit, .cmd = 2, .flags = GENL_OP_ADMIN },
	{ .doit = nop_doit, .cmd = 3, .flags = GENL_OP_NS_ADMIN },
};

/* The flags the controller reports for command `cmd` of the family `name` (-1 if not reported). */
int ctrl_op_flags(UserSock &u, const char *name, u32 cmd)
{
	alignas(8) u8 req[64] = {};
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(req);
	auto *g = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	auto *nla = reinterpret_cast<struct nlattr *>(req + NLMSG_HDRLEN + GENL_HDRLEN);
	int vlen = (int)strlen(name) + 1;

	g->cmd = CTRL_CMD_GETFAMILY;
	nla->nla_len = (u16)(NLA_HDRLEN + vlen);
	nla->nla_type = CTRL_ATTR_FAMILY_NAME;
	memcpy(nla_data(nla), name, (size_t)vlen);
	nlh->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN + NLA_ALIGN(NLA_HDRLEN + vlen);
	nlh->nlmsg_type = GENL_ID_CTRL;
	nlh->nlmsg_flags = NLM_F_REQUEST;
	if (u.send(0, 0, req, nlh->nlmsg_len) != (int)nlh->nlmsg_len)
		return -1;
	alignas(8) char buf[1024];
	int n = u.recv(buf, sizeof(buf));
	auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
	if (n < NLMSG_HDRLEN + GENL_HDRLEN || h->nlmsg_type != GENL_ID_CTRL)
		return -1;
	struct nlattr *ops = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), CTRL_ATTR_OPS);
	if (!ops)
		return -1;
	struct nlattr *op;
	int rem;
	nla_for_each_attr(op, static_cast<struct nlattr *>(nla_data(ops)), nla_len(ops), rem) {
		struct nlattr *id = nla_find(static_cast<struct nlattr *>(nla_data(op)), nla_len(op), CTRL_ATTR_OP_ID);
		struct nlattr *fl = nla_find(static_cast<struct nlattr *>(nla_data(op)), nla_len(op), CTRL_ATTR_OP_FLAGS);
		if (id && fl && nla_get_u32(id) == cmd)
			return (int)nla_get_u32(fl);
	}
	return -1;
}

/*
 * The per-command permission flags: a sender without the
 * network-administration capability is refused the flagged commands, before
 * the dispatcher looks for a handler; the controller reports the flags.
 */
void command_permission_flags(struct ktest *t)
{
	struct genl_family fam = make_family("kt_perm", 0, flagged_ops, ARRAY_SIZE(flagged_ops));
	KTEST_ASSERT(t, genl_register_family(&fam) == 0);
	UserSock u(NETLINK_GENERIC);
	KTEST_ASSERT(t, u.ok());
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak != nullptr);
	cap_lower(&weak->cap_effective, CAP_NET_ADMIN);

	static const struct {
		const char *name;
		u8 cmd;
		bool privileged;
		u16 flags;
		int err;
	} cases[] = {
		{ "plain command", 1, false, 0, 0 },
		{ "administrative command", 2, false, 0, -EPERM },
		{ "namespace-administrative command", 3, false, 0, -EPERM },
		{ "plain command, privileged", 1, true, 0, 0 },
		{ "administrative command, privileged", 2, true, 0, 0 },
		{ "namespace-administrative command, privileged", 3, true, 0, 0 },
		/* No dump handler: refused as unsupported, but only to a sender that may use the command. */
		{ "dump of a plain command", 1, false, NLM_F_DUMP, -EOPNOTSUPP },
		{ "dump of an administrative command", 2, false, NLM_F_DUMP, -EPERM },
		{ "dump of an administrative command, privileged", 2, true, NLM_F_DUMP, -EOPNOTSUPP },
	};
	for (const auto &c : cases) {
		const struct cred *old = c.privileged ? nullptr : override_creds(weak);
		int err = genl_request(u, (u16)fam.id, c.cmd, 0, nullptr, 0, c.flags);
		if (old)
			revert_creds(old);
		KTEST_CASE_EQ(t, c.name, err, c.err);
	}
	put_cred(weak);

	static const struct {
		u32 cmd;
		int flags;
	} reported[] = { { 1, GENL_CMD_CAP_DO }, { 2, GENL_CMD_CAP_DO | GENL_ADMIN_PERM },
			 { 3, GENL_CMD_CAP_DO | GENL_UNS_ADMIN_PERM } };
	for (const auto &r : reported)
		KTEST_EXPECT_EQ(t, ctrl_op_flags(u, "kt_perm", r.cmd), r.flags);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&fam), 0);
}

constexpr int DUMP_FAMILIES = 64;

void controller_dump_spans_buffers(struct ktest *t)
{
	auto *fams = static_cast<struct genl_family *>(kcalloc(DUMP_FAMILIES, sizeof(struct genl_family), GFP_KERNEL));
	KTEST_ASSERT(t, fams);
	int registered = 0;
	for (int i = 0; i < DUMP_FAMILIES; i++) {
		char name[GENL_NAMSIZ];
		snprintf(name, sizeof(name), "kt_dump_%02d", i);
		fams[i] = make_family(name, 0, one_op, 1);
		fams[i].mcgrps = three_groups;
		fams[i].n_mcgrps = 3;
		fams[i].netnsok = true;
		if (genl_register_family(&fams[i]) == 0)
			registered++;
	}
	KTEST_EXPECT_EQ(t, registered, DUMP_FAMILIES);

	{
		UserSock u(NETLINK_GENERIC);
		KTEST_ASSERT(t, u.ok());
		struct {
			struct nlmsghdr h;
			struct genlmsghdr g;
		} req = { { sizeof(req), GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 3, 0 }, { CTRL_CMD_GETFAMILY, 1, 0 } };
		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));

		/* Small reads: every buffer comes whole or truncated to 4 KiB, continued from the reads. */
		char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
		KTEST_ASSERT(t, buf);
		int reads = 0, families = 0, seen_ours = 0;
		bool done = false;
		while (!done && reads < 200) {
			int n = u.recv(buf, 8192);
			if (n <= 0)
				break;
			reads++;
			for (int off = 0; off + NLMSG_HDRLEN <= n;) {
				auto *h = reinterpret_cast<struct nlmsghdr *>(buf + off);
				if (h->nlmsg_len < (u32)NLMSG_HDRLEN || off + (int)h->nlmsg_len > n)
					break;
				if (h->nlmsg_type == NLMSG_DONE) {
					done = true;
					KTEST_EXPECT_EQ(t, *static_cast<int *>(nlmsg_data(h)), 0);
				} else if (h->nlmsg_type == GENL_ID_CTRL) {
					families++;
					struct nlattr *name = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN),
								       CTRL_ATTR_FAMILY_NAME);
					if (name && !strncmp(static_cast<char *>(nla_data(name)), "kt_dump_", 8))
						seen_ours++;
				}
				off += (int)NLMSG_ALIGN(h->nlmsg_len);
			}
		}
		kfree(buf);
		KTEST_EXPECT(t, done);
		KTEST_EXPECT_EQ(t, seen_ours, DUMP_FAMILIES);
		KTEST_EXPECT(t, families >= DUMP_FAMILIES + 1);
		KTEST_EXPECT(t, reads >= 2);
	}
	for (int i = 0; i < DUMP_FAMILIES; i++)
		genl_unregister_family(&fams[i]);
	kfree(fams);
}

/* A family whose dump writes one record and ends in the same pass; its done callback counts. */
constinit struct genl_family *one_pass_family = nullptr;
constinit int one_pass_done_calls = 0;

int one_pass_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, one_pass_family, NLM_F_MULTI, 1);

	if (hdr)
		genlmsg_end(skb, hdr);
	return 0;
}

int one_pass_done(struct netlink_callback *)
{
	one_pass_done_calls++;
	return 0;
}

const struct genl_ops one_pass_ops[] = { { .dumpit = one_pass_dumpit, .done = one_pass_done, .cmd = 1 } };

/*
 * A dump's buffers pass the requester's socket filter like every other
 * message: with a filter that drops everything nothing is queued, yet the
 * dump ends; without the filter the next dump arrives.
 */
void dump_buffers_pass_the_socket_filter(struct ktest *t)
{
	struct genl_family fam = make_family("kt_dump_filter", 0, one_pass_ops, 1);
	one_pass_family = &fam;
	one_pass_done_calls = 0;
	KTEST_ASSERT(t, genl_register_family(&fam) == 0);
	{
		UserSock u(NETLINK_GENERIC);
		KTEST_ASSERT(t, u.ok());
		struct sock_filter drop_all[] = { BPF_STMT(BPF_RET | BPF_K, 0) };
		struct sock_fprog fprog = { 1, drop_all };
		KTEST_EXPECT_EQ(t, kernel_setsockopt(u.sock(), SOL_SOCKET, SO_ATTACH_FILTER,
						     reinterpret_cast<char *>(&fprog), sizeof(fprog)), 0);
		struct {
			struct nlmsghdr h;
			struct genlmsghdr g;
		} req = { { sizeof(req), (u16)fam.id, NLM_F_REQUEST | NLM_F_DUMP, 7, 0 }, { 1, 1, 0 } };
		char buf[256];

		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), -EAGAIN);
		KTEST_EXPECT_EQ(t, one_pass_done_calls, 1);

		int off = 0;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(u.sock(), SOL_SOCKET, SO_DETACH_FILTER,
						     reinterpret_cast<char *>(&off), sizeof(off)), 0);
		KTEST_EXPECT_EQ(t, u.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		int n = u.recv(buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, (int)(NLMSG_ALIGN(NLMSG_LENGTH(GENL_HDRLEN)) + NLMSG_LENGTH(sizeof(int))));
		KTEST_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, fam.id);
		KTEST_EXPECT_EQ(t, one_pass_done_calls, 2);
	}
	genl_unregister_family(&fam);
	one_pass_family = nullptr;
}

/* The sockets column of a protocol's line in /proc/net/protocols; -1 without the line. */
long protocols_sockets(const char *name)
{
	constexpr size_t SZ = 8192;
	char *buf = static_cast<char *>(kmalloc(SZ, GFP_KERNEL));
	char key[16];
	long n = -1;

	if (!buf)
		return -1;
	ktest_procfs::read("net/protocols", buf, SZ, false);
	snprintf(key, sizeof(key), "\n%-9s ", name);
	if (const char *p = strstr(buf, key)) {
		char *end;
		simple_strtoul(p + strlen(key), &end, 10); /* size */
		while (*end == ' ')
			end++;
		n = simple_strtol(end, nullptr, 10);
	}
	kfree(buf);
	return n;
}

/* Netlink and local sockets are listed in /proc/net/protocols and counted while they live. */
void protocols_count_netlink_and_unix_sockets(struct ktest *t)
{
	static const struct {
		const char *name;
		int family, type, protocol;
	} cases[] = {
		{ "NETLINK", PF_NETLINK, SOCK_RAW, NETLINK_ROUTE },
		{ "UNIX", PF_UNIX, SOCK_STREAM, 0 },
		{ "UNIX", PF_UNIX, SOCK_DGRAM, 0 },
	};
	for (const auto &c : cases) {
		long before = protocols_sockets(c.name);
		KTEST_EXPECT(t, before >= 0);
		struct socket *a = nullptr, *b = nullptr;
		KTEST_ASSERT(t, sock_create_kern(&init_net, c.family, c.type, c.protocol, &a) == 0);
		KTEST_ASSERT(t, sock_create_kern(&init_net, c.family, c.type, c.protocol, &b) == 0);
		KTEST_EXPECT_EQ(t, protocols_sockets(c.name), before + 2);
		sock_release(a);
		KTEST_EXPECT_EQ(t, protocols_sockets(c.name), before + 1);
		sock_release(b);
		KTEST_EXPECT_EQ(t, protocols_sockets(c.name), before);
	}

	/* A kernel socket leaves the count as it found it. */
	long before = protocols_sockets("NETLINK");
	struct netlink_kernel_cfg cfg = {};
	struct sock *ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
	KTEST_ASSERT(t, ksk);
	KTEST_EXPECT_EQ(t, protocols_sockets("NETLINK"), before + 1);
	netlink_kernel_release(ksk);
	KTEST_EXPECT_EQ(t, protocols_sockets("NETLINK"), before);
}

/* A device added at run time is announced on NETLINK_KOBJECT_UEVENT's group 1. */
void uevent_reaches_listeners(struct ktest *t)
{
	struct class_ *cls = class_create(nullptr, "nl_uevent_test");
	KTEST_ASSERT(t, !IS_ERR(cls));
	UserSock u(NETLINK_KOBJECT_UEVENT);
	KTEST_ASSERT(t, u.ok());
	KTEST_ASSERT(t, u.bind(u.portid(), 1) == 0);

	struct device *dev = device_create(cls, nullptr, 0, nullptr, "nl_uevent_probe");
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	int n = buf && !IS_ERR(dev) ? u.recv(buf, 4095) : -ENOMEM;
	if (!IS_ERR(dev))
		device_unregister(dev);
	class_destroy(cls);
	KTEST_ASSERT(t, buf);

	KTEST_EXPECT(t, n > 0);
	if (n > 0) {
		KTEST_EXPECT_STREQ(t, buf, "add@/devices/virtual/nl_uevent_test/nl_uevent_probe");
		/* The variables follow the header, each NUL-terminated, SEQNUM last. */
		const char *want[] = { "ACTION=add", "DEVPATH=/devices/virtual/nl_uevent_test/nl_uevent_probe", "SEQNUM=" };
		size_t w = 0;
		const char *last = buf;
		for (int off = (int)strlen(buf) + 1; off < n; off += (int)strlen(buf + off) + 1) {
			if (w < ARRAY_SIZE(want) && !strncmp(buf + off, want[w], strlen(want[w])))
				w++;
			last = buf + off;
		}
		KTEST_EXPECT_EQ(t, w, ARRAY_SIZE(want));
		KTEST_EXPECT(t, !strncmp(last, "SEQNUM=", 7));
		KTEST_EXPECT_EQ(t, buf[n - 1], 0);
	}
	/* The removal is announced too. */
	n = u.recv(buf, 4095);
	KTEST_EXPECT(t, n > 0 && !strcmp(buf, "remove@/devices/virtual/nl_uevent_test/nl_uevent_probe"));
	kfree(buf);
}

void user_program_netlink_sockets(struct ktest *t)
{
	static const char *const lines[] = {
		"netlink_sock: creation errors", "netlink_sock: ports and binding",
		"netlink_sock: unicast, groups, peek and truncation", "netlink_sock: credentials", "netlink_sock: options",
		"netlink_sock: nlctrl by name", "netlink_sock: error answers", "netlink_sock: nlctrl dump",
		"netlink_sock: /proc/net/netlink", "netlink_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "netlink_sock", nullptr, lines });
}

void user_program_audit(struct ktest *t)
{
	static const char *const lines[] = {
		"audit_nl: status, registration and settings", "audit_nl: malformed messages and rules",
		"audit_nl: system-call rules and records", "audit_nl: refused creations", "audit_nl: filter verdicts",
		"audit_nl: user messages",
		"audit_nl: login user and session", "audit_nl: watch rules",
		"audit_nl: executable rules", "audit_nl: exec capability record",
		"audit_nl: directory-tree rules", "audit_nl: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "audit_nl", nullptr, lines });
}

void user_program_unix_sockets(struct ktest *t)
{
	static const char *const lines[] = {
		"unix_sock: types and names", "unix_sock: connect errors", "unix_sock: path names",
		"unix_sock: automatic names and /proc/net/unix", "unix_sock: shutdown", "unix_sock: peek and truncation",
		"unix_sock: datagram queue limit", "unix_sock: 16 MiB stream", "unix_sock: poll, epoll and wake-ups",
		"unix_sock: socket options", "unix_sock: net.core tunables", "unix_sock: descriptor passing", "unix_sock: credentials",
		"unix_sock: garbage collection", "unix_sock: socket ioctls", "unix_sock: splice", "unix_sock: large writes",
		"unix_sock: receive timestamps", "unix_sock: stream waits and errors", "unix_sock: datagram destinations",
		"unix_sock: files in flight limits", "unix_sock: stream reads into absent pages", "unix_sock: passed",
		nullptr,
	};
	ktest_uprog::check_run(t, { "unix_sock", nullptr, lines });
}

void user_program_task_statistics_and_process_events(struct ktest *t)
{
	static const char *const lines[] = {
		"taskstats_cn: queries", "taskstats_cn: malformed requests", "taskstats_cn: cgroup statistics",
		"taskstats_cn: exit records",
		"taskstats_cn: process events", "taskstats_cn: /proc/net/connector", "taskstats_cn: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "taskstats_cn", nullptr, lines });
}

/*
 * Random messages to every netlink service from a fixed seed (the user
 * program tests/user/netlink_fuzz.c): each is answered as the acknowledgement
 * rules say, and the program finds /proc/net/netlink, the netlink socket
 * count and the socket-buffer cache back where they were.
 */
const char *const netlink_fuzz_lines[] = {
	"netlink_fuzz: own namespace: ", "netlink_fuzz: unprivileged: ", "netlink_fuzz: passed", nullptr,
};

void user_program_netlink_fuzz(struct ktest *t)
{
	static const char *const args[] = { "1", "1000", nullptr };
	ktest_uprog::check_run(t, { "netlink_fuzz", args, netlink_fuzz_lines });
}

/* Shorter runs between settled free-page counts: no page lost in every window (judged on one processor). */
void netlink_fuzz_no_page_leaks(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "free pages are judged on one processor");
	static const char *const args[] = { "2", "150", nullptr };
	ktest_mm::without_leaks(t, [&] { ktest_uprog::check_run(t, { "netlink_fuzz", args, netlink_fuzz_lines }); });
}

/* ---- taps: a monitoring device of the test's own sees the messages ---- */

struct tap_frame {
	u16 protocol; /* network order, as the tap sets it */
	u8 pkt_type;
	u16 nlmsg_type;
};
constexpr int TAP_FRAMES = 64;
constinit struct tap_frame tap_frames[TAP_FRAMES];
constinit atomic_t tap_count = ATOMIC_INIT(0);

netdev_tx_t tap_xmit(struct sk_buff *skb, struct net_device *)
{
	int n = atomic_read(&tap_count);

	if (n < TAP_FRAMES && skb->len >= sizeof(struct nlmsghdr)) {
		struct nlmsghdr h;
		if (!skb_copy_bits(skb, 0, &h, sizeof(h))) {
			tap_frames[n] = { skb->protocol, skb->pkt_type, h.nlmsg_type };
			atomic_set(&tap_count, n + 1);
		}
	}
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops tap_ops = {
	.ndo_start_xmit = tap_xmit,
};

void tap_setup(struct net_device *dev)
{
	dev->type = ARPHRD_NETLINK;
	dev->flags = IFF_NOARP;
	dev->mtu = 65535;
	dev->tx_queue_len = 0;
	dev->netdev_ops = &tap_ops;
}

void ether_tap_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tap_ops;
}

/* How many captured frames have this protocol, packet class and message type. */
int tap_seen(u16 protocol, u8 pkt_type, u16 nlmsg_type)
{
	int hits = 0, n = atomic_read(&tap_count);

	for (int i = 0; i < n; i++)
		if (tap_frames[i].protocol == __builtin_bswap16(protocol) && tap_frames[i].pkt_type == pkt_type &&
		    tap_frames[i].nlmsg_type == nlmsg_type)
			hits++;
	return hits;
}

int link_dump_request(struct socket *sock)
{
	struct {
		struct nlmsghdr h;
		struct rtgenmsg g;
	} req = { { NLMSG_LENGTH(sizeof(struct rtgenmsg)), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0 },
		  { AF_UNSPEC } };
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	struct msghdr msg = {};
	struct kvec v = { &req, sizeof(req) };

	msg.msg_name = &a;
	msg.msg_namelen = sizeof(a);
	return kernel_sendmsg(sock, &msg, &v, 1, sizeof(req));
}

void drain(struct socket *sock)
{
	char buf[2048];
	struct msghdr msg = {};
	struct kvec v = { buf, sizeof(buf) };

	while (kernel_recvmsg(sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT) > 0)
		;
}

void taps_mirror_messages(struct ktest *t)
{
	struct netlink_tap eth_tap = {}, tap = {};

	/* Only a netlink monitor device can be a tap; removing one never added says so. */
	eth_tap.dev = alloc_netdev(0, "kteth%d", NET_NAME_USER, ether_tap_setup);
	KTEST_ASSERT(t, eth_tap.dev);
	KTEST_EXPECT_EQ(t, netlink_add_tap(&eth_tap), -EINVAL);
	free_netdev(eth_tap.dev);
	tap.dev = alloc_netdev(0, "nlmon%d", NET_NAME_USER, tap_setup);
	KTEST_ASSERT(t, tap.dev);
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), -ENODEV);
	KTEST_ASSERT(t, register_netdev(tap.dev) == 0);
	{
		RtnlGuard g;
		dev_change_flags(tap.dev, tap.dev->flags | IFF_UP);
	}
	atomic_set(&tap_count, 0);
	KTEST_EXPECT_EQ(t, netlink_add_tap(&tap), 0);

	/* A link dump in the tap's namespace: the request (owned by the kernel socket) and the answers. */
	UserSock u(NETLINK_ROUTE);
	KTEST_ASSERT(t, u.ok());
	KTEST_EXPECT(t, link_dump_request(u.sock()) > 0);
	drain(u.sock());
	KTEST_EXPECT_EQ(t, tap_seen(NETLINK_ROUTE, PACKET_KERNEL, RTM_GETLINK), 1);
	KTEST_EXPECT(t, tap_seen(NETLINK_ROUTE, PACKET_USER, RTM_NEWLINK) >= 1);
	KTEST_EXPECT(t, tap_seen(NETLINK_ROUTE, PACKET_USER, NLMSG_DONE) >= 1);

	/* Protocols outside the mirrored set, and other namespaces, are not copied. */
	{
		TestService svc;
		KTEST_ASSERT(t, svc.ok());
		UserSock other(TEST_PROTO);
		KTEST_ASSERT(t, other.ok());
		struct {
			struct nlmsghdr h;
			char text[8];
		} req = { { sizeof(req), 40, NLM_F_REQUEST, 5, 0 }, "ping" };
		KTEST_EXPECT_EQ(t, other.send(0, 0, &req, sizeof(req)), (int)sizeof(req));
		KTEST_EXPECT_EQ(t, tap_seen(TEST_PROTO, PACKET_KERNEL, 40), 0);
	}
	{
		TestNet tn;
		KTEST_ASSERT(t, tn.net());
		struct socket *s = nullptr;
		KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
		int before = tap_seen(NETLINK_ROUTE, PACKET_KERNEL, RTM_GETLINK);
		KTEST_EXPECT(t, link_dump_request(s) > 0);
		drain(s);
		KTEST_EXPECT_EQ(t, tap_seen(NETLINK_ROUTE, PACKET_KERNEL, RTM_GETLINK), before);
		sock_release(s);
	}

	/* Removed: nothing more arrives. */
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), 0);
	int n = atomic_read(&tap_count);
	KTEST_EXPECT(t, link_dump_request(u.sock()) > 0);
	drain(u.sock());
	KTEST_EXPECT_EQ(t, atomic_read(&tap_count), n);
	unregister_netdev(tap.dev);
	free_netdev(tap.dev);
}

/* What the connector test callback saw. */
constinit int cn_calls = 0;
constinit u16 cn_seen_len = 0;
constinit u32 cn_seen_port = 0;

void cn_test_callback(struct cn_msg *msg, struct netlink_skb_parms *parms)
{
	cn_calls++;
	cn_seen_len = msg->len;
	cn_seen_port = parms->portid;
}

/* A message to the connector: claimed data length `claim`, `have` bytes of data actually sent. */
int cn_send_to_kernel(UserSock &u, struct cb_id id, u16 claim, u32 have)
{
	const u32 len = NLMSG_HDRLEN + sizeof(struct cn_msg) + have;
	auto *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
	nlh->nlmsg_len = len;
	nlh->nlmsg_type = 77; /* any type */
	auto *msg = static_cast<struct cn_msg *>(nlmsg_data(nlh));
	msg->id = id;
	msg->len = claim;
	int ret = u.send(0, 0, buf, len);
	kfree(buf);
	return ret;
}

/* Lines of /proc/net/connector that end in the identity's text. */
int cn_proc_lines(const char *text, char *buf, size_t size)
{
	int n = 0;
	ktest_procfs::read("net/connector", buf, size, false);
	for (const char *p = buf; (p = strstr(p, text)); p += strlen(text))
		n++;
	return n;
}

/*
 * The kernel connector: registration (names cut to 31 characters, one entry
 * per identity), messages from a socket to a callback (malformed, oversized
 * and unaddressed ones dropped without a call) and messages from the kernel
 * to the identity's group or to one port.
 */
void connector_callbacks_and_messages(struct ktest *t)
{
	static const char long_name[] = "connector_test_callback_with_a_long_name";
	const struct cb_id id = { 29, 7 }, other = { 29, 8 };
	char buf[512];

	KTEST_ASSERT(t, cn_add_callback(&id, long_name, cn_test_callback) == 0);
	KTEST_EXPECT_EQ(t, cn_add_callback(&id, "again", cn_test_callback), -EINVAL);
	ktest_procfs::read("net/connector", buf, sizeof(buf), false);
	KTEST_EXPECT_EQ(t, strncmp(buf, "Name            ID\n", 19), 0);
	KTEST_EXPECT_EQ(t, cn_proc_lines("connector_test_callback_with_a_ 29:7\n", buf, sizeof(buf)), 1);
	KTEST_EXPECT_EQ(t, cn_proc_lines(" 29:7\n", buf, sizeof(buf)), 1);

	UserSock u(NETLINK_CONNECTOR);
	KTEST_ASSERT(t, u.ok());
	static const struct {
		const char *name;
		bool registered;
		u16 claim;
		u32 have;
		int calls;
	} cases[] = {
		{ "4 bytes", true, 4, 4, 1 },
		{ "no data", true, 0, 0, 1 },
		{ "claims more than sent", true, 8, 4, 0 },
		/* The limit is on the payload: the cn_msg header and its data together. */
		{ "payload of 16384 bytes", true, 16364, 16364, 1 },
		{ "payload of 16385 bytes", true, 16364, 16365, 0 },
		{ "16384 data bytes after the header", true, 16384, 16384, 0 },
		{ "unregistered identity", false, 4, 4, 0 },
	};
	for (const auto &c : cases) {
		cn_calls = 0;
		cn_seen_len = 0xffff;
		int sent = cn_send_to_kernel(u, c.registered ? id : other, c.claim, c.have);
		KTEST_CASE_EQ(t, c.name, sent, (int)(NLMSG_HDRLEN + sizeof(struct cn_msg) + c.have));
		KTEST_CASE_EQ(t, c.name, cn_calls, c.calls);
		if (c.calls) {
			KTEST_CASE_EQ(t, c.name, cn_seen_len, c.claim);
			KTEST_CASE_EQ(t, c.name, cn_seen_port, u.portid());
		}
	}
	/* Nothing is answered by the connector itself. */
	KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), -EAGAIN);

	/* From the kernel: port 0 and group 0 mean the identity's own group, its index. */
	alignas(struct cn_msg) u8 outbuf[sizeof(struct cn_msg) + 4] = {};
	struct out_ref {
		struct cn_msg &msg;
	} out = { *reinterpret_cast<struct cn_msg *>(outbuf) };
	out.msg.id = id;
	out.msg.seq = 4242;
	out.msg.len = 4;
	memcpy(out.msg.data, "abcd", 4);
	KTEST_EXPECT_EQ(t, cn_netlink_send(&out.msg, 0, 0, GFP_KERNEL), -ESRCH);
	out.msg.id = other;
	KTEST_EXPECT_EQ(t, cn_netlink_send(&out.msg, 0, 0, GFP_KERNEL), -ENODEV);
	out.msg.id = id;
	KTEST_ASSERT(t, u.join(29) == 0);
	KTEST_EXPECT_EQ(t, cn_netlink_send(&out.msg, 0, 0, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, cn_netlink_send(&out.msg, 0, 30, GFP_KERNEL), -ESRCH);
	int unicast = cn_netlink_send(&out.msg, u.portid(), 0, GFP_KERNEL);
	KTEST_EXPECT(t, unicast >= 0);
	for (int i = 0; i < 2; i++) {
		const char *which = i == 0 ? "to the group" : "to the port";
		KTEST_CASE_EQ(t, which, u.recv(buf, sizeof(buf)), (int)(NLMSG_HDRLEN + sizeof(struct cn_msg) + 4));
		const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		const auto *msg = static_cast<const struct cn_msg *>(nlmsg_data(nlh));
		KTEST_CASE_EQ(t, which, nlh->nlmsg_type, NLMSG_DONE);
		KTEST_CASE_EQ(t, which, nlh->nlmsg_flags, 0);
		KTEST_CASE_EQ(t, which, nlh->nlmsg_seq, 4242u);
		KTEST_CASE_EQ(t, which, nlh->nlmsg_pid, 0u);
		KTEST_CASE_EQ(t, which, msg->id.idx == 29 && msg->id.val == 7 && msg->len == 4, true);
		KTEST_CASE_EQ(t, which, memcmp(msg->data, "abcd", 4), 0);
	}
	/* Only the given count of data bytes travels. */
	KTEST_EXPECT(t, cn_netlink_send_mult(&out.msg, 2, u.portid(), 0, GFP_KERNEL) >= 0);
	KTEST_EXPECT_EQ(t, u.recv(buf, sizeof(buf)), (int)NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(struct cn_msg) + 2));
	KTEST_EXPECT_EQ(t, reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_len, NLMSG_HDRLEN + sizeof(struct cn_msg) + 2);

	cn_del_callback(&id);
	KTEST_EXPECT_EQ(t, cn_proc_lines(" 29:7\n", buf, sizeof(buf)), 0);
	cn_calls = 0;
	cn_send_to_kernel(u, id, 4, 4);
	KTEST_EXPECT_EQ(t, cn_calls, 0);
	KTEST_EXPECT_EQ(t, cn_netlink_send(&out.msg, 0, 0, GFP_KERNEL), -ENODEV);
}

/* A request to the process event connector: `len` data bytes, the first four of them `op`. */
int cn_proc_request(UserSock &u, u32 seq, u32 ack, u16 len, u32 op)
{
	alignas(8) u8 req[NLMSG_HDRLEN + sizeof(struct cn_msg) + 8] = {};
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(req);
	auto *msg = static_cast<struct cn_msg *>(nlmsg_data(nlh));

	nlh->nlmsg_len = NLMSG_HDRLEN + sizeof(struct cn_msg) + len;
	nlh->nlmsg_type = NLMSG_DONE;
	msg->id = { CN_IDX_PROC, CN_VAL_PROC };
	msg->seq = seq;
	msg->ack = ack;
	msg->len = len;
	memcpy(msg->data, &op, sizeof(op));
	return u.send(0, 0, req, nlh->nlmsg_len);
}

/* The process event messages a listener has queued. */
struct cn_proc_seen {
	struct one {
		u32 nl_len;
		struct {
			struct cb_id id;
			u32 seq, ack;
			u16 len;
		} msg;
		struct proc_event ev;
		u32 word(int i) const
		{
			u32 w;
			memcpy(&w, reinterpret_cast<const u8 *>(&ev.event_data) + 4 * i, sizeof(w));
			return w;
		}
	} m[32];
	int n;

	void drain(UserSock &u)
	{
		alignas(8) u8 buf[256];

		n = 0;
		for (int len; (len = u.recv(buf, sizeof(buf))) > 0;) {
			const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
			if (n == (int)ARRAY_SIZE(m) || len < (int)(NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event)))
				continue;
			m[n].nl_len = nlh->nlmsg_len;
			const auto *cm = static_cast<const struct cn_msg *>(nlmsg_data(nlh));
			m[n].msg.id = cm->id;
			m[n].msg.seq = cm->seq;
			m[n].msg.ack = cm->ack;
			m[n].msg.len = cm->len;
			memcpy(&m[n].ev, static_cast<const u8 *>(nlmsg_data(nlh)) + sizeof(struct cn_msg), sizeof(struct proc_event));
			n++;
		}
	}
	/* The acknowledgement of the request with sequence `seq`, or null. */
	const one *ack(u32 seq) const
	{
		for (int i = 0; i < n; i++)
			if (m[i].ev.what == PROC_EVENT_NONE && m[i].msg.seq == seq)
				return &m[i];
		return nullptr;
	}
	/* Events of kind `what` whose first `nwords` fields are `w`. */
	int count(u32 what, const u32 *w, int nwords, const one **last) const
	{
		int c = 0;
		for (int i = 0; i < n; i++) {
			bool same = m[i].ev.what == what;
			for (int j = 0; same && j < nwords; j++)
				same = m[i].word(j) == w[j];
			if (same) {
				c++;
				*last = &m[i];
			}
		}
		return c;
	}
};
constinit cn_proc_seen cn_seen = {};

/*
 * The process event connector: the listen request and its acknowledgement,
 * requests ignored or refused, and every event with its fields, sent only
 * for the kinds and requests it reports.
 */
void process_events_carry_their_fields(struct ktest *t)
{
	UserSock u(NETLINK_CONNECTOR);
	KTEST_ASSERT(t, u.ok());
	KTEST_ASSERT(t, u.join(CN_IDX_PROC) == 0);
	const u32 pid = (u32)task_pid_nr(current), tgid = (u32)task_tgid_nr(current);

	/* A listen request is answered with its sequence, its ack + 1 and no processor. */
	KTEST_ASSERT(t, cn_proc_request(u, 7, 3, 4, PROC_CN_MCAST_LISTEN) > 0);
	cn_seen.drain(u);
	const cn_proc_seen::one *a = cn_seen.ack(7);
	KTEST_EXPECT(t, a != nullptr);
	if (a) {
		KTEST_EXPECT_EQ(t, a->msg.ack, 4u);
		KTEST_EXPECT_EQ(t, a->ev.cpu, 0xffffffffu);
		KTEST_EXPECT_EQ(t, a->word(0), 0u);
		KTEST_EXPECT_EQ(t, a->nl_len, (u32)(NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event)));
	}

	/* A request of another length is ignored: no answer. */
	KTEST_EXPECT(t, cn_proc_request(u, 8, 0, 8, PROC_CN_MCAST_LISTEN) > 0);
	cn_seen.drain(u);
	KTEST_EXPECT(t, cn_seen.ack(8) == nullptr);
	/* Without the network-administration capability: refused with EPERM. */
	struct cred *weak = prepare_creds();
	KTEST_EXPECT(t, weak != nullptr);
	if (weak) {
		cap_lower(&weak->cap_effective, CAP_NET_ADMIN);
		const struct cred *old = override_creds(weak);
		KTEST_EXPECT(t, cn_proc_request(u, 9, 0, 4, PROC_CN_MCAST_LISTEN) > 0);
		revert_creds(old);
		put_cred(weak);
		cn_seen.drain(u);
		a = cn_seen.ack(9);
		KTEST_EXPECT(t, a != nullptr && a->word(0) == EPERM);
	}

	const struct cred *cr = current_cred();
	const u32 ruid = from_kuid_munged(&init_user_ns, cr->uid), euid = from_kuid_munged(&init_user_ns, cr->euid);
	const u32 rgid = from_kgid_munged(&init_user_ns, cr->gid), egid = from_kgid_munged(&init_user_ns, cr->egid);
	u32 ppid, ptgid;
	rcu_read_lock();
	ppid = (u32)task_pid_nr(rcu_dereference(current->real_parent));
	ptgid = (u32)task_tgid_nr(rcu_dereference(current->real_parent));
	rcu_read_unlock();
	const struct {
		const char *name;
		void (*fire)();
		u32 what;
		bool sent;
		u32 w[4];
	} cases[] = {
		{ "fork", [] { proc_fork_connector(current); }, PROC_EVENT_FORK, true, { ppid, ptgid, pid, tgid } },
		{ "exec", [] { proc_exec_connector(current); }, PROC_EVENT_EXEC, true, { pid, tgid, 0, 0 } },
		{ "uid", [] { proc_id_connector(current, PROC_EVENT_UID); }, PROC_EVENT_UID, true, { pid, tgid, ruid, euid } },
		{ "gid", [] { proc_id_connector(current, PROC_EVENT_GID); }, PROC_EVENT_GID, true, { pid, tgid, rgid, egid } },
		{ "id change of another kind", [] { proc_id_connector(current, PROC_EVENT_SID); }, PROC_EVENT_SID, false,
		  { pid, tgid, 0, 0 } },
		{ "sid", [] { proc_sid_connector(current); }, PROC_EVENT_SID, true, { pid, tgid, 0, 0 } },
		{ "ptrace attach", [] { proc_ptrace_connector(current, PTRACE_ATTACH); }, PROC_EVENT_PTRACE, true,
		  { pid, tgid, pid, tgid } },
		{ "ptrace detach", [] { proc_ptrace_connector(current, PTRACE_DETACH); }, PROC_EVENT_PTRACE, true,
		  { pid, tgid, 0, 0 } },
		{ "ptrace of another request", [] { proc_ptrace_connector(current, PTRACE_CONT); }, PROC_EVENT_PTRACE, false,
		  { pid, tgid, 0, 0 } },
		{ "coredump", [] { proc_coredump_connector(current); }, PROC_EVENT_COREDUMP, true, { pid, tgid, 0, 0 } },
		{ "exit", [] { proc_exit_connector(current); }, PROC_EVENT_EXIT, true,
		  { pid, tgid, (u32)current->exit_code, (u32)current->exit_signal } },
	};
	for (const auto &c : cases) {
		const u64 before = ktime_get_ns();
		c.fire();
		const u64 after = ktime_get_ns();
		cn_seen.drain(u);
		const cn_proc_seen::one *e = nullptr;
		/* A kind that is not sent leaves no event of that kind for this task at all. */
		KTEST_CASE_EQ(t, c.name, cn_seen.count(c.what, c.w, c.sent ? 4 : 1, &e), c.sent ? 1 : 0);
		if (!c.sent || !e)
			continue;
		KTEST_CASE_EQ(t, c.name, e->nl_len, (u32)(NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event)));
		KTEST_CASE_EQ(t, c.name, e->msg.id.idx == CN_IDX_PROC && e->msg.id.val == CN_VAL_PROC, true);
		KTEST_CASE_EQ(t, c.name, e->msg.ack, 0u);
		KTEST_CASE_EQ(t, c.name, e->msg.len, (u16)sizeof(struct proc_event));
		KTEST_CASE_EQ(t, c.name, e->ev.cpu < nr_cpu_ids, true);
		KTEST_CASE_EQ(t, c.name, e->ev.timestamp_ns >= before && e->ev.timestamp_ns <= after, true);
		KTEST_CASE_EQ(t, c.name, e->word(4) | e->word(5), 0u);
	}

	/* Committing new credentials reports the new real and effective ids. */
	struct cred *nc = prepare_creds();
	KTEST_EXPECT(t, nc != nullptr);
	if (nc) {
		const struct cred *orig = get_cred(current_cred());
		nc->uid = KUIDT_INIT(1001);
		nc->euid = KUIDT_INIT(1002);
		nc->gid = KGIDT_INIT(1003);
		nc->egid = KGIDT_INIT(1004);
		commit_creds(nc);
		cn_seen.drain(u);
		struct cred *back = prepare_creds();
		if (back) {
			back->uid = orig->uid;
			back->euid = orig->euid;
			back->gid = orig->gid;
			back->egid = orig->egid;
			commit_creds(back);
		}
		put_cred(orig);
		const u32 uw[4] = { pid, tgid, 1001, 1002 }, gw[4] = { pid, tgid, 1003, 1004 };
		const cn_proc_seen::one *e = nullptr;
		KTEST_EXPECT_EQ(t, cn_seen.count(PROC_EVENT_UID, uw, 4, &e), 1);
		KTEST_EXPECT_EQ(t, cn_seen.count(PROC_EVENT_GID, gw, 4, &e), 1);
		KTEST_EXPECT(t, back != nullptr);
		cn_seen.drain(u);
	}

	/* The name change carries the 16-byte command name. */
	proc_comm_connector(current);
	cn_seen.drain(u);
	const u32 ids[2] = { pid, tgid };
	const cn_proc_seen::one *e = nullptr;
	KTEST_EXPECT_EQ(t, cn_seen.count(PROC_EVENT_COMM, ids, 2, &e), 1);
	if (e) {
		char comm[TASK_COMM_LEN] = {};
		get_task_comm(comm, current);
		KTEST_EXPECT_EQ(t, memcmp(e->ev.event_data.comm.comm, comm, sizeof(comm)), 0);
	}

	/* A rename through the task's comm file is reported too, with the new name. */
	{
		char old_comm[TASK_COMM_LEN] = {}, path[32];
		get_task_comm(old_comm, current);
		snprintf(path, sizeof(path), "%d/comm", (int)tgid);
		cn_seen.drain(u);
		KTEST_EXPECT_EQ(t, ktest_procfs::write(path, "cn-renamed"), 10L);
		cn_seen.drain(u);
		e = nullptr;
		KTEST_EXPECT_EQ(t, cn_seen.count(PROC_EVENT_COMM, ids, 2, &e), 1);
		if (e)
			KTEST_EXPECT_EQ(t, strcmp(e->ev.event_data.comm.comm, "cn-renamed"), 0);
		__set_task_comm(current, old_comm, false);
		cn_seen.drain(u);
	}

	/* Back to the count this case found. */
	KTEST_EXPECT(t, cn_proc_request(u, 10, 0, 4, PROC_CN_MCAST_IGNORE) > 0);
}

/* Whether an exec event of the current task reaches `u` now. */
bool cn_proc_events_flow(UserSock &u)
{
	const u32 ids[2] = { (u32)task_pid_nr(current), (u32)task_tgid_nr(current) };
	const cn_proc_seen::one *e = nullptr;

	cn_seen.drain(u);
	proc_exec_connector(current);
	cn_seen.drain(u);
	return cn_seen.count(PROC_EVENT_EXEC, ids, 2, &e) > 0;
}

/*
 * Each listening port counts once: repeated listen requests, ignore requests
 * from ports that never listened, and listeners that close without asking
 * to ignore all leave the events flowing exactly while somebody listens.
 */
void process_event_listeners_count_once(struct ktest *t)
{
	UserSock a(NETLINK_CONNECTOR), b(NETLINK_CONNECTOR);
	KTEST_ASSERT(t, a.ok() && b.ok());
	KTEST_ASSERT(t, a.join(CN_IDX_PROC) == 0);
	KTEST_EXPECT(t, !cn_proc_events_flow(a));

	static const struct {
		const char *name;
		int who; /* 0: a, 1: b, 2: a socket closed right after its request */
		u32 op;
		int times;
		bool flow;
	} steps[] = {
		{ "a listener closed without ignoring", 2, PROC_CN_MCAST_LISTEN, 1, false },
		{ "a listens twice", 0, PROC_CN_MCAST_LISTEN, 2, true },
		{ "b ignores without having listened", 1, PROC_CN_MCAST_IGNORE, 2, true },
		{ "a ignores once", 0, PROC_CN_MCAST_IGNORE, 1, false },
		{ "a ignores again", 0, PROC_CN_MCAST_IGNORE, 1, false },
		{ "a listens after the extra ignores", 0, PROC_CN_MCAST_LISTEN, 1, true },
		{ "a ignores", 0, PROC_CN_MCAST_IGNORE, 1, false },
	};
	for (const auto &s : steps) {
		auto request = [&](UserSock &u) {
			KTEST_CASE_EQ(t, s.name, u.ok(), true);
			for (int i = 0; i < s.times && u.ok(); i++)
				KTEST_CASE_EQ(t, s.name, cn_proc_request(u, 100 + (u32)i, 0, 4, s.op) > 0, true);
		};
		if (s.who == 2) {
			UserSock gone(NETLINK_CONNECTOR);
			request(gone);
		} else {
			request(s.who == 0 ? a : b);
		}
		KTEST_CASE_EQ(t, s.name, cn_proc_events_flow(a), s.flow);
	}
}

/*
 * A closing generic socket with groups of two, an unregistration and a
 * registration at once. The closing socket pauses in its first unbind
 * callback (holding the registry's reader-writer lock for reading); the
 * unregistration, then the registration queue for writing; the pause ends.
 * The unregistration then waits for the closing socket's last callbacks
 * while the registration owns the lock for writing and waits for the
 * registry's mutex: all three must still finish. One processor and fixed
 * priorities (unregistration over registration over the closing socket)
 * give that order.
 */
struct UnbindRace {
	struct socket *sock;
	struct genl_family *gone, *added;
	struct completion paused, go;
	bool hold;
	int unbinds;
	int unregister_err, register_err;
	bool closed, unregistered, registered;
};
UnbindRace unbind_race;

void race_mcast_unbind(struct net *, int)
{
	UnbindRace &r = unbind_race;

	r.unbinds++;
	if (r.hold) {
		r.hold = false;
		complete(&r.paused);
		wait_for_completion(&r.go);
	}
}

int race_close_fn(void *)
{
	sock_release(unbind_race.sock);
	ktest_threads::set_done(unbind_race.closed);
	return ktest_threads::park_until_stopped();
}

int race_unregister_fn(void *)
{
	unbind_race.unregister_err = genl_unregister_family(unbind_race.gone);
	ktest_threads::set_done(unbind_race.unregistered);
	return ktest_threads::park_until_stopped();
}

int race_register_fn(void *)
{
	unbind_race.register_err = genl_register_family(unbind_race.added);
	ktest_threads::set_done(unbind_race.registered);
	return ktest_threads::park_until_stopped();
}

struct task_struct *race_thread(int (*fn)(void *), int rtprio, const char *name)
{
	struct task_struct *p = kthread_create(fn, nullptr, "%s", name);

	if (IS_ERR(p))
		return nullptr;
	ktest_threads::OnBootCpu::pin(p);
	struct sched_param sp = { rtprio };
	sched_setscheduler_nocheck(p, SCHED_FIFO, &sp);
	wake_up_process(p);
	return p;
}

void unregistration_beside_a_closing_socket(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	UnbindRace &r = unbind_race;
	static const struct genl_multicast_group two_groups[] = { { "kt_r1" }, { "kt_r2" } };
	struct genl_family grouped = make_family("kt_race_grp", 0, one_op, 1);
	grouped.mcgrps = two_groups;
	grouped.n_mcgrps = 2;
	grouped.mcast_unbind = race_mcast_unbind;
	struct genl_family gone = make_family("kt_race_gone", 0, one_op, 1);
	struct genl_family added = make_family("kt_race_added", 0, one_op, 1);
	KTEST_ASSERT(t, genl_register_family(&grouped) == 0);
	KTEST_ASSERT(t, genl_register_family(&gone) == 0);

	memset(&r, 0, sizeof(r));
	init_completion(&r.paused);
	init_completion(&r.go);
	r.gone = &gone;
	r.added = &added;
	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &r.sock) == 0);
	for (int g = 0; g < 2; g++) {
		int group = (int)grouped.mcgrp_offset + g;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(r.sock, SOL_NETLINK, NLSO_JOIN_GROUP, reinterpret_cast<char *>(&group),
						     sizeof(group)), 0);
	}
	r.hold = true;

	struct task_struct *closer = race_thread(race_close_fn, 10, "nl_race_close");
	KTEST_ASSERT(t, closer != nullptr);
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.paused, 2 * HZ) != 0);
	struct task_struct *unreg = race_thread(race_unregister_fn, 30, "nl_race_unreg");
	KTEST_EXPECT(t, unreg && ktest_threads::yield_until([&] { return ktest_threads::is_asleep(unreg); }));
	struct task_struct *reg = race_thread(race_register_fn, 20, "nl_race_reg");
	KTEST_EXPECT(t, reg && ktest_threads::yield_until([&] { return ktest_threads::is_asleep(reg); }));
	complete(&r.go);

	auto all_done = [&] {
		return ktest_threads::is_done(r.closed) && ktest_threads::is_done(r.unregistered) &&
		       ktest_threads::is_done(r.registered);
	};
	const bool finished = ktest_threads::yield_until(all_done, 3000000000ULL);
	KTEST_EXPECT(t, finished);
	if (!finished) {
		/* Stuck: let the unregistration go on, then give the closing socket its count back. */
		atomic_dec(&genl_sk_destructing_cnt);
		wake_up(&genl_sk_destructing_waitq);
		ktest_threads::yield_until(all_done, 10000000000ULL);
		atomic_inc(&genl_sk_destructing_cnt);
	}
	KTEST_EXPECT_EQ(t, r.unregister_err, 0);
	KTEST_EXPECT_EQ(t, r.register_err, 0);
	KTEST_EXPECT_EQ(t, r.unbinds, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&genl_sk_destructing_cnt), 0);
	struct task_struct *threads[] = { closer, unreg, reg };
	for (struct task_struct *p : threads)
		if (p)
			kthread_stop(p);
	if (ktest_threads::is_done(r.registered) && !r.register_err)
		genl_unregister_family(&added);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&grouped), 0);
}

/*
 * A registration that asked for a generated identity and then failed (here
 * on an unnamed group, which warns) gives the identity back: the record
 * still asks for one, so another family may take that identity meanwhile
 * and the record, once mended, still registers.
 */
void failed_registration_keeps_no_identity(struct ktest *t)
{
	static const struct genl_multicast_group unnamed[] = { { "" } };
	struct genl_family f = make_family("kt_failing", 0, one_op, 1);
	f.maxattr = 2;
	f.mcgrps = unnamed;
	f.n_mcgrps = 1;

	KTEST_EXPECT_EQ(t, genl_register_family(&f), -EINVAL);
	KTEST_EXPECT_EQ(t, f.id, 0u);
	KTEST_EXPECT(t, f.attrbuf == nullptr);

	struct genl_family other = make_family("kt_other", 0, one_op, 1);
	KTEST_ASSERT(t, genl_register_family(&other) == 0);
	f.mcgrps = one_group;
	KTEST_EXPECT_EQ(t, genl_register_family(&f), 0);
	KTEST_EXPECT(t, f.id != other.id);
	if (f.id)
		genl_unregister_family(&f);
	KTEST_EXPECT_EQ(t, genl_unregister_family(&other), 0);
}

} // namespace

KTEST_SUITE(netlink, KTEST_CASE(kernel_socket_answers_requests), KTEST_CASE(large_messages_for_a_port),
	    KTEST_CASE(broadcasts_reach_group_members), KTEST_CASE(listeners_survive_group_count_changes), KTEST_CASE(notifications_take_their_buffer),
	    KTEST_CASE(capability_tests_ask_the_opener), KTEST_CASE(broadcasts_into_other_namespaces),
	    KTEST_CASE(unprivileged_callers_are_held_to_the_protocol), KTEST_CASE(bind_masks_keep_groups_above_32),
	    KTEST_CASE(full_subscribers_errors_and_release_notices),
	    KTEST_CASE(broadcast_filters_touch_only_their_copy), KTEST_CASE(no_enobufs_releases_a_waiting_sender),
	    KTEST_CASE(full_receiver_overruns_once), KTEST_CASE(failed_bind_undoes_its_groups),
	    KTEST_CASE(dump_passes_fit_the_reader),
	    KTEST_CASE(family_registration_rules), KTEST_CASE(multicast_reaches_every_namespace),
	    KTEST_CASE(families_outside_the_initial_namespace), KTEST_CASE(command_permission_flags),
	    KTEST_CASE(controller_dump_spans_buffers), KTEST_CASE(dump_buffers_pass_the_socket_filter),
	    KTEST_CASE(protocols_count_netlink_and_unix_sockets),
	    KTEST_CASE(uevent_reaches_listeners),
	    KTEST_CASE(user_program_netlink_sockets), KTEST_CASE(user_program_unix_sockets),
	    KTEST_CASE(user_program_audit),
	    KTEST_CASE(user_program_task_statistics_and_process_events), KTEST_CASE(user_program_netlink_fuzz),
	    KTEST_CASE(netlink_fuzz_no_page_leaks),
	    KTEST_CASE(taps_mirror_messages),
	    KTEST_CASE(connector_callbacks_and_messages), KTEST_CASE(process_events_carry_their_fields),
	    KTEST_CASE(readers_racing_to_a_dump_pass), KTEST_CASE(close_in_the_middle_of_a_dump),
	    KTEST_CASE(dump_start_overtaken_by_a_reader), KTEST_CASE(filtered_dump_runs_to_its_end),
	    KTEST_CASE(process_event_listeners_count_once),
	    KTEST_CASE(unregistration_beside_a_closing_socket));
KTEST_SUITE(genetlink_warn, KTEST_CASE(failed_registration_keeps_no_identity));
