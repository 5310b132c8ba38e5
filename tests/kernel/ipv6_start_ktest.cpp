/*
 * The IPv6 family's start-up and its way back: a table of steps of the
 * test's own run by the start-up's runner, failing at each step in turn,
 * undoes exactly the steps done, last first, and returns the failing
 * step's error; and the exits of the family's steps undo what their start
 * made (the UDP offload's next-header slot, the /proc/net/udplite6 file of
 * every namespace), their start making it again. The exits of steps that
 * devices' IPv6 records lean on (the statistics directory, address
 * configuration) run only once those records are gone, which a running
 * system's test cannot arrange. Each namespace has IPv6 counters of its
 * own, in per-processor areas taken with it and given back at its exit:
 * many namespaces made and dropped leave the per-processor memory as it
 * was.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/net_namespace.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/transp_v6.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <uapi/varno/in.h>
#include "ktest_testnet.h"
#include "ktest_netproc.h"
#include <varno/delay.h>
#include <varno/lock_guard.h>
#include "ktest_pcpu.h"

namespace {

using ktest_pcpu::pcpu_used_bytes;
using ktest_pcpu::pcpu_used_bytes_settled;

/* What the fake steps did, in order: "+n" for a start, "-n" for an undo. */
struct StepLog {
	char text[64];
	int fail_at;

	void add(char sign, int n)
	{
		const size_t l = strlen(text);

		if (l + 3 < sizeof(text)) {
			text[l] = sign;
			text[l + 1] = (char)('0' + n);
			text[l + 2] = 0;
		}
	}
};
constinit StepLog step_log;

template <int N>
int fake_init()
{
	step_log.add('+', N);
	return step_log.fail_at == N ? -(100 + N) : 0;
}

template <int N>
void fake_exit()
{
	step_log.add('-', N);
}

constexpr struct inet6_init_step fake_steps[] = {
	{ "zero", fake_init<0>, fake_exit<0> },
	{ "one", fake_init<1>, fake_exit<1> },
	/* A step with nothing to undo, as the stub pointer's. */
	{ "two", fake_init<2>, nullptr },
	{ "three", fake_init<3>, fake_exit<3> },
};

void start_up_unwinds_the_steps_done(struct ktest *t)
{
	const struct {
		const char *what;
		int fail_at;
		int err;
		const char *log;
	} cases[] = {
		{ "the first fails", 0, -100, "+0" },
		{ "the second fails", 1, -101, "+0+1-0" },
		{ "after a step with no undo", 3, -103, "+0+1+2+3-1-0" },
		{ "a step with no undo fails", 2, -102, "+0+1+2-1-0" },
		{ "none fails", -1, 0, "+0+1+2+3" },
	};
	for (const auto &c : cases) {
		step_log.text[0] = 0;
		step_log.fail_at = c.fail_at;
		KTEST_CASE_EQ(t, c.what, inet6_run_init_steps(fake_steps, ARRAY_SIZE(fake_steps)), c.err);
		KTEST_CASE_EQ(t, c.what, strcmp(step_log.text, c.log), 0);
	}
}

bool udp_offload_there(struct net *) { return READ_ONCE(inet6_offloads[IPPROTO_UDP]) != nullptr; }

bool proc_there(struct net *net, const char *path)
{
	static char buf[4096];

	return netns_proc(net, path, buf, sizeof(buf))[0] != 0;
}

bool udplite6_there(struct net *net) { return proc_there(net, "net/udplite6"); }

void exits_undo_their_start(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	const struct {
		const char *what;
		void (*exit)(void);
		int (*init)(void);
		bool (*there)(struct net *net);
	} steps[] = {
		/* Removed while the system runs: the cases' sockets and devices use neither meanwhile. */
		{ "UDP offload", [] { udpv6_offload_exit(); }, udpv6_offload_init, udp_offload_there },
		{ "/proc/net/udplite6", udplite6_proc_exit, udplite6_proc_init, udplite6_there },
	};
	for (const auto &s : steps) {
		KTEST_CASE_EQ(t, s.what, s.there(tn.net()), true);
		s.exit();
		KTEST_CASE_EQ(t, s.what, s.there(tn.net()), false);
		KTEST_CASE_EQ(t, s.what, s.init(), 0);
		KTEST_CASE_EQ(t, s.what, s.there(tn.net()), true);
	}
	/* The UDP offload's slot holds one entry: removing it twice finds it gone the second time. */
	KTEST_EXPECT_EQ(t, udpv6_offload_exit(), 0);
	KTEST_EXPECT_EQ(t, udpv6_offload_exit(), -1);
	KTEST_EXPECT_EQ(t, udpv6_offload_init(), 0);
	KTEST_EXPECT_EQ(t, udpv6_offload_init(), -1);
}

/*
 * Counters per namespace: a new one's read zero and are apart from other
 * namespaces' (a count in one leaves the other's unchanged); 32 namespaces
 * hold at least their four per-processor areas' worth of per-processor
 * memory, and once dropped (their exit runs later, in the background:
 * waited for, bounded) give all of it back.
 */
void namespace_counters_come_and_go(struct ktest *t)
{
	constexpr int N = 32;
	/* What the four per-processor blocks of one namespace take at least. */
	constexpr long AREAS = 2 * sizeof(struct udp_mib) + sizeof(struct ipstats_mib) + sizeof(struct icmpv6_mib);
	/* Namespaces of earlier cases may still be going: start from a settled count. */
	const long before = pcpu_used_bytes_settled();
	struct net *nets[N] = {};
	int made = 0;

	for (; made < N; made++) {
		nets[made] = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
		if (IS_ERR(nets[made]))
			break;
	}
	KTEST_ASSERT(t, made == N);
	struct net *a = nets[0], *b = nets[1];
	KTEST_EXPECT(t, a->ipv6.ip6_statistics && a->ipv6.icmpv6_statistics && a->ipv6.icmpv6msg_statistics &&
				a->ipv6.udp_stats_in6 && a->ipv6.udplite_stats_in6);
	KTEST_EXPECT(t, a->ipv6.ip6_statistics != b->ipv6.ip6_statistics);
	KTEST_EXPECT_EQ(t, IP6_READ_STATS(a, IPSTATS_MIB_OUTREQUESTS), 0L);
	KTEST_EXPECT_EQ(t, UDP6_READ_STATS(a, UDP_MIB_OUTDATAGRAMS), 0L);
	KTEST_EXPECT_EQ(t, ICMP6_READ_STATS(a, ICMP6_MIB_OUTMSGS), 0L);
	KTEST_EXPECT_EQ(t, (long)SNMP_READ_STATS(*a->ipv6.icmpv6msg_statistics, 256 + ICMPV6_ECHO_REPLY), 0L);
	IP6_ADD_STATS(a, nullptr, IPSTATS_MIB_OUTREQUESTS, 3);
	UDP6_INC_STATS(a, UDP_MIB_OUTDATAGRAMS);
	ICMP6_INC_STATS(a, nullptr, ICMP6_MIB_OUTMSGS);
	ICMP6MSGOUT_INC_STATS(a, nullptr, ICMPV6_ECHO_REPLY);
	KTEST_EXPECT_EQ(t, IP6_READ_STATS(a, IPSTATS_MIB_OUTREQUESTS), 3L);
	KTEST_EXPECT_EQ(t, UDP6_READ_STATS(a, UDP_MIB_OUTDATAGRAMS), 1L);
	KTEST_EXPECT_EQ(t, ICMP6_READ_STATS(a, ICMP6_MIB_OUTMSGS), 1L);
	KTEST_EXPECT_EQ(t, (long)SNMP_READ_STATS(*a->ipv6.icmpv6msg_statistics, 256 + ICMPV6_ECHO_REPLY), 1L);
	KTEST_EXPECT_EQ(t, IP6_READ_STATS(b, IPSTATS_MIB_OUTREQUESTS), 0L);
	KTEST_EXPECT_EQ(t, UDP6_READ_STATS(b, UDP_MIB_OUTDATAGRAMS), 0L);
	const long held = pcpu_used_bytes() - before;
	KTEST_EXPECT(t, held >= (long)N * AREAS);

	for (int i = 0; i < made; i++)
		put_net(nets[i]);
	long now = pcpu_used_bytes();
	for (int i = 0; i < 1000 && now > before; i++) {
		msleep(10);
		now = pcpu_used_bytes();
	}
	/* Everything they took is back (memory others gave back meanwhile may make it less). */
	KTEST_EXPECT(t, now <= before);
}

/*
 * The socket switch tells a registration it refuses: a socket type past
 * the switch, a protocol a permanent entry holds. A new wildcard datagram
 * entry goes behind the permanent ones, so that a datagram socket of
 * protocol 0 is still UDP.
 */
void socket_switch_registrations(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static struct inet_protosw entries[] = {
		{ {}, 11, 200, &udpv6_prot, &inet6_dgram_ops, 0 },
		{ {}, SOCK_DGRAM, IPPROTO_UDP, &udpv6_prot, &inet6_dgram_ops, 0 },
		{ {}, SOCK_DGRAM, 0, &udpv6_prot, &inet6_dgram_ops, 0 },
	};
	static const struct {
		const char *name;
		int want;
	} cases[] = {
		{ "a socket type past the switch", -EINVAL },
		{ "UDP again, over its permanent entry", -EPERM },
		{ "a wildcard datagram entry", 0 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_CASE_EQ(t, cases[i].name, inet6_register_protosw(&entries[i]), cases[i].want);
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(tn.net(), PF_INET6, SOCK_DGRAM, 0, &sock) == 0);
	KTEST_EXPECT_EQ(t, (int)sock->sk->sk_protocol, IPPROTO_UDP);
	sock_release(sock);
	inet6_unregister_protosw(&entries[2]);
}

} // namespace

KTEST_SUITE(ipv6_start, KTEST_CASE(start_up_unwinds_the_steps_done), KTEST_CASE(exits_undo_their_start),
	    KTEST_CASE(namespace_counters_come_and_go), KTEST_CASE(socket_switch_registrations));
