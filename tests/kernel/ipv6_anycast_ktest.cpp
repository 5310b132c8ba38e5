/*
 * IPv6 anycast addresses between two namespaces over a link pair: host A
 * (2001:db8:1::1) and host B (2001:db8:1::2). B's sockets join the anycast
 * address 2001:db8:1::100 (one entry counting both, listed in
 * /proc/net/anycast6, gone with the last leave; a table of refused joins);
 * A's datagram to it is resolved by a neighbour solicitation that B
 * answers without the override flag, and reaches B's socket.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/ipv6.h>
#include <varno/neighbour.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include "ktest_testnet.h"
#include "ktest_netproc.h"

namespace {

constexpr struct in6_addr HOST_A = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), HOST_B = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2);
constexpr struct in6_addr ANYCAST = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x100);
constexpr u16 PORT = 5710;

/* The neighbour advertisements a device sent: how many, and the flags of the last. */
struct NaSeen {
	atomic_t n;
	atomic_t flags;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 40 + 24];

		if (skb->len >= sizeof(h) && !skb_copy_bits(skb, 0, h, sizeof(h)) && h[12] == 0x86 && h[13] == 0xdd &&
		    h[ETH_HLEN + 6] == IPPROTO_ICMPV6 && h[ETH_HLEN + 40] == NDISC_NEIGHBOUR_ADVERTISEMENT &&
		    !memcmp(h + ETH_HLEN + 40 + 8, &ANYCAST, 16)) {
			atomic_set(&flags, h[ETH_HLEN + 44]);
			atomic_inc(&n);
		}
		return true;
	}
};

struct Hosts {
	LinkPair<NaSeen> lp{ "ac6a0", "ac6b0", 0x68, 0, 0, 24, no_probes };
	bool ok = false;

	Hosts()
	{
		ok = lp.ok() && !add_address6(a(), lp.dev[0]->ifindex, HOST_A) &&
		     !add_address6(b(), lp.dev[1]->ifindex, HOST_B);
	}
	struct net *a() const { return lp.net(0); }
	struct net *b() const { return lp.net(1); }
	struct net_device *b_dev() const { return lp.dev[1]; }
};

class Sock {
public:
	Sock(struct net *net, int type, int proto)
	{
		if (sock_create_kern(net, PF_INET6, type, proto, &s_))
			s_ = nullptr;
	}
	~Sock()
	{
		if (s_)
			sock_release(s_);
	}
	Sock(const Sock &) = delete;
	Sock &operator=(const Sock &) = delete;
	struct socket *get() const { return s_; }

private:
	struct socket *s_;
};

int anycast(struct socket *s, int opt, const struct in6_addr &addr, int ifindex)
{
	struct ipv6_mreq mr = {};

	mr.ipv6mr_multiaddr = addr;
	mr.ipv6mr_ifindex = ifindex;
	return kernel_setsockopt(s, SOL_IPV6, opt, reinterpret_cast<char *>(&mr), sizeof(mr));
}

/* Joins counted per device entry, refusals, leaving by index or on any device. */
void memberships_and_listing(struct ktest *t)
{
	Hosts h;
	KTEST_ASSERT(t, h.ok);
	Sock s1(h.b(), SOCK_DGRAM, IPPROTO_UDP), s2(h.b(), SOCK_DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s1.get() && s2.get());
	const int ifindex = h.b_dev()->ifindex;

	const struct {
		const char *what;
		struct in6_addr addr;
		int ifindex;
		int err;
	} refused[] = {
		{ "a unicast address of the host", HOST_B, ifindex, -EINVAL },
		{ "a multicast address", A6(0xff0e, 0, 0, 0, 0, 0, 0, 1), ifindex, -EINVAL },
		{ "outside the link's prefixes on a host", A6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1), ifindex, -EADDRNOTAVAIL },
		{ "no such interface", ANYCAST, 999, -ENODEV },
		{ "no route and no interface on a host", A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1), 0, -EADDRNOTAVAIL },
	};
	for (const auto &c : refused)
		KTEST_CASE_EQ(t, c.what, anycast(s1.get(), IP6_OPT_JOIN_ANYCAST, c.addr, c.ifindex), c.err);
	KTEST_EXPECT_EQ(t, anycast(s1.get(), IP6_OPT_LEAVE_ANYCAST, ANYCAST, 0), -ENOENT);

	KTEST_EXPECT_EQ(t, anycast(s1.get(), IP6_OPT_JOIN_ANYCAST, ANYCAST, ifindex), 0);
	/* Without an interface: the one its route leads to. */
	KTEST_EXPECT_EQ(t, anycast(s2.get(), IP6_OPT_JOIN_ANYCAST, ANYCAST, 0), 0);
	KTEST_EXPECT(t, ipv6_chk_acast_addr(h.b(), nullptr, &ANYCAST) && ipv6_chk_acast_addr(h.b(), h.b_dev(), &ANYCAST));
	KTEST_EXPECT(t, !ipv6_chk_acast_addr(h.a(), nullptr, &ANYCAST));
	char buf[512], want[96];
	snprintf(want, sizeof(want), "%-4d %-15s 20010db8000100000000000000000100     2\n", ifindex, "ac6b0");
	KTEST_EXPECT(t, strstr(net_proc(h.b(), "anycast6", buf, sizeof(buf)), want));
	/* The solicited-node group of the address is joined. */
	struct in6_addr snm;
	addrconf_addr_solict_mult(&ANYCAST, &snm);
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(h.b_dev(), &snm, nullptr));

	KTEST_EXPECT_EQ(t, anycast(s1.get(), IP6_OPT_LEAVE_ANYCAST, ANYCAST, ifindex + 1), -ENOENT);
	KTEST_EXPECT_EQ(t, anycast(s1.get(), IP6_OPT_LEAVE_ANYCAST, ANYCAST, ifindex), 0);
	snprintf(want, sizeof(want), "%-4d %-15s 20010db8000100000000000000000100     1\n", ifindex, "ac6b0");
	KTEST_EXPECT(t, strstr(net_proc(h.b(), "anycast6", buf, sizeof(buf)), want));
	KTEST_EXPECT_EQ(t, anycast(s2.get(), IP6_OPT_LEAVE_ANYCAST, ANYCAST, 0), 0);
	KTEST_EXPECT(t, !strstr(net_proc(h.b(), "anycast6", buf, sizeof(buf)), "20010db8"));
	KTEST_EXPECT(t, !ipv6_chk_acast_addr(h.b(), nullptr, &ANYCAST));
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(h.b_dev(), &snm, nullptr));

	/* A socket that closes leaves what it joined. */
	{
		Sock s3(h.b(), SOCK_DGRAM, IPPROTO_UDP);
		KTEST_ASSERT(t, s3.get());
		KTEST_EXPECT_EQ(t, anycast(s3.get(), IP6_OPT_JOIN_ANYCAST, ANYCAST, ifindex), 0);
		KTEST_EXPECT(t, ipv6_chk_acast_addr(h.b(), nullptr, &ANYCAST));
	}
	KTEST_EXPECT(t, !ipv6_chk_acast_addr(h.b(), nullptr, &ANYCAST));
}

/* A's datagram to the anycast address: B answers the solicitation without override and takes the datagram. */
void solicited_anycast_answered(struct ktest *t)
{
	Hosts h;
	KTEST_ASSERT(t, h.ok);
	Sock member(h.b(), SOCK_DGRAM, IPPROTO_UDP), sender(h.a(), SOCK_DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, member.get() && sender.get());
	struct sockaddr_in6 sin = {};
	sin.sin6_family = AF_INET6;
	sin.sin6_port = __builtin_bswap16(PORT);
	KTEST_ASSERT(t, !kernel_bind(member.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
	KTEST_ASSERT(t, anycast(member.get(), IP6_OPT_JOIN_ANYCAST, ANYCAST, h.b_dev()->ifindex) == 0);

	char data[] = "to whoever holds it";
	struct msghdr mh = {};
	struct kvec v = { data, sizeof(data) };
	sin.sin6_addr = ANYCAST;
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	KTEST_EXPECT_EQ(t, kernel_sendmsg(sender.get(), &mh, &v, 1, sizeof(data)), (int)sizeof(data));

	char buf[64];
	int got = -EAGAIN;
	for (int i = 0; i < 2000 && got == -EAGAIN; i++) {
		struct msghdr rh = {};
		struct kvec rv = { buf, sizeof(buf) };
		got = kernel_recvmsg(member.get(), &rh, &rv, 1, sizeof(buf), MSG_DONTWAIT);
		if (got == -EAGAIN)
			msleep(1);
	}
	KTEST_EXPECT_EQ(t, got, (int)sizeof(data));
	KTEST_EXPECT(t, got > 0 && !memcmp(buf, data, sizeof(data)));
	NaSeen &na = h.lp.watch(1);
	KTEST_EXPECT(t, atomic_read(&na.n) >= 1);
	/* Solicited, never overriding: another holder's answer may stand. */
	KTEST_EXPECT_EQ(t, atomic_read(&na.flags) & (ND_NA_SOLICITED | ND_NA_OVERRIDE), ND_NA_SOLICITED);
	struct neighbour *n = neigh_lookup(&nd_tbl, &ANYCAST, h.lp.dev[0]);
	KTEST_EXPECT(t, n && (n->nud_state & NUD_VALID));
	if (n)
		neigh_release(n);

	/* Once left, a new solicitation goes unanswered. */
	KTEST_EXPECT_EQ(t, anycast(member.get(), IP6_OPT_LEAVE_ANYCAST, ANYCAST, 0), 0);
	const int before = atomic_read(&na.n);
	struct in6_addr snm;
	addrconf_addr_solict_mult(&ANYCAST, &snm);
	ndisc_send_ns(h.lp.dev[0], &ANYCAST, &snm, nullptr);
	msleep(50);
	KTEST_EXPECT_EQ(t, atomic_read(&na.n), before);
}

} // namespace

KTEST_SUITE(ipv6_anycast, KTEST_CASE(memberships_and_listing), KTEST_CASE(solicited_anycast_answered));
