/*
 * IPv4 address lifetimes in a namespace of the case's own: an address
 * past its preferred lifetime is deprecated and kept, one past its valid
 * lifetime ("valid_lft 2 preferred_lft 1") deleted with its local route; one with preferred lifetime 0 is deprecated at once and
 * stays; one without lifetimes is permanent; and a lifetime replaced by an
 * infinite one keeps its address. Waits are bounded only from above.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/inetdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/if_addr.h>
#include <net/ip_fib.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr u32 FOREVER = 0xffffffffU;

/* "ip addr add|change addr/24 dev lo valid_lft v preferred_lft p": the acknowledgement's error. */
int addr_request(struct net *net, __be32 addr, u32 valid, u32 preferred, bool replace = false)
{
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
		struct nlattr a1;
		__be32 local;
		struct nlattr a2;
		__be32 address;
		struct nlattr a3;
		struct ifa_cacheinfo ci;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_NEWADDR;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL);
	m.ifa.ifa_family = AF_INET;
	m.ifa.ifa_prefixlen = 24;
	m.ifa.ifa_index = (u32)net->loopback_dev->ifindex;
	m.a1 = { NLA_HDRLEN + 4, IFA_LOCAL };
	m.local = addr;
	m.a2 = { NLA_HDRLEN + 4, IFA_ADDRESS };
	m.address = addr;
	m.a3 = { NLA_HDRLEN + sizeof(struct ifa_cacheinfo), IFA_CACHEINFO };
	m.ci.ifa_valid = valid;
	m.ci.ifa_prefered = preferred;
	return rtnl_request(net, &m, sizeof(m));
}

/* The address's flags on the loopback device, or -1 when it is not there. */
int addr_flags(struct net *net, __be32 addr)
{
	int flags = -1;

	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(net->loopback_dev);
	for (struct in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
		if (ifa->ifa_local == addr)
			flags = (int)ifa->ifa_flags;
	rtnl_unlock();
	return flags;
}

/* Waits up to a minute for pred(flags of addr); false when it never held. */
template <typename Pred>
bool wait_for(struct net *net, __be32 addr, Pred pred)
{
	for (int i = 0; i < 1200; i++) {
		if (pred(addr_flags(net, addr)))
			return true;
		msleep(50);
	}
	return false;
}

void lifetimes_expire(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);

	static const struct {
		const char *name;
		__be32 addr;
		u32 valid, preferred;
		int flags_now; /* the lifetime flags right after the add */
	} rows[] = {
		{ "valid 2, preferred 1", ip4(10, 31, 1, 1), 2, 1, 0 },
		{ "preferred 0", ip4(10, 31, 2, 1), FOREVER, 0, IFA_F_DEPRECATED | IFA_F_PERMANENT },
		{ "no lifetimes", ip4(10, 31, 3, 1), FOREVER, FOREVER, IFA_F_PERMANENT },
		{ "valid 3, then forever", ip4(10, 31, 4, 1), 3, 3, 0 },
		{ "valid 30, preferred 1", ip4(10, 31, 5, 1), 30, 1, 0 },
	};
	for (const auto &r : rows) {
		KTEST_CASE_EQ(t, r.name, addr_request(net, r.addr, r.valid, r.preferred), 0);
		KTEST_CASE_EQ(t, r.name, addr_flags(net, r.addr) & (IFA_F_DEPRECATED | IFA_F_PERMANENT), r.flags_now);
	}
	KTEST_EXPECT_EQ(t, addr_request(net, rows[3].addr, FOREVER, FOREVER, true), 0);
	KTEST_EXPECT_EQ(t, addr_flags(net, rows[3].addr) & IFA_F_PERMANENT, IFA_F_PERMANENT);

	/* Past its preferred lifetime an address is deprecated, and stays until its valid one is over. */
	KTEST_EXPECT(t, wait_for(net, rows[4].addr, [](int f) { return f >= 0 && (f & IFA_F_DEPRECATED); }));
	/* Past its valid lifetime it is gone, with its local route. */
	const __be32 a = rows[0].addr;
	KTEST_EXPECT(t, wait_for(net, a, [](int f) { return f < 0; }));
	KTEST_EXPECT(t, inet_addr_type(net, a) != RTN_LOCAL);

	/* The others stay as they were, past the time the replaced lifetime would have ended. */
	msleep(1500);
	KTEST_EXPECT_EQ(t, addr_flags(net, rows[1].addr) & (IFA_F_DEPRECATED | IFA_F_PERMANENT),
			IFA_F_DEPRECATED | IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, addr_flags(net, rows[2].addr) & (IFA_F_DEPRECATED | IFA_F_PERMANENT), IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, addr_flags(net, rows[3].addr) & (IFA_F_DEPRECATED | IFA_F_PERMANENT), IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, inet_addr_type(net, rows[2].addr), (unsigned int)RTN_LOCAL);
}

} // namespace

KTEST_SUITE(ipv4_lifetime, KTEST_CASE(lifetimes_expire));
