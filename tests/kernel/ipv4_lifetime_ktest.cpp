/*
 * IPv4 address lifetimes in a namespace of the case's own: an address
 * past its preferred lifetime is deprecated and kept, one past its valid
 * lifetime ("valid_lft 2 preferred_lft 1") deleted with its local route
 * (and an auto-joined group with it); one with preferred lifetime 0 is deprecated at once and
 * stays; one without lifetimes is permanent; and a lifetime replaced by an
 * infinite one keeps its address; lifetimes set while the work waits for
 * the rtnl lock do not count as expired. Waits are bounded only from above.
 *
 * The interface's address list on a device of the case's own: deleting a
 * primary takes its secondaries along or promotes the first of them, which
 * stays listed wherever the primary stood; a multicast group an address
 * joins is left again when the address is refused or ignored; the group
 * hash of a busy interface goes with its IPv4 state; an interface made
 * while "default" forwards has large-receive offload switched off; and a
 * dump of many addresses resumes where it stopped, reporting lifetimes set
 * after it read the time as whole.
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
#include <varno/igmp.h>
#include <varno/etherdevice.h>
#include <varno/slab.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr u32 FOREVER = 0xffffffffU;

/* "ip addr add|change addr/24 dev lo valid_lft v preferred_lft p": the acknowledgement's error. */
int addr_request(struct net *net, __be32 addr, u32 valid, u32 preferred, bool replace = false, u32 flags = 0)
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
		struct nlattr a4;
		u32 flags;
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
	m.a4 = { NLA_HDRLEN + 4, IFA_FLAGS };
	m.flags = flags;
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

/* Whether the interface of dev is a member of group. */
bool joined(struct net_device *dev, __be32 group)
{
	RtnlGuard g;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	for (struct ip_mc_list *im = in_dev ? in_dev->mc_list : nullptr; im; im = im->next_rcu)
		if (im->multiaddr == group)
			return true;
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
		u32 flags = 0;
	} rows[] = {
		{ "valid 2, preferred 1", ip4(10, 31, 1, 1), 2, 1, 0 },
		{ "preferred 0", ip4(10, 31, 2, 1), FOREVER, 0, IFA_F_DEPRECATED | IFA_F_PERMANENT },
		{ "no lifetimes", ip4(10, 31, 3, 1), FOREVER, FOREVER, IFA_F_PERMANENT },
		{ "valid 3, then forever", ip4(10, 31, 4, 1), 3, 3, 0 },
		{ "valid 30, preferred 1", ip4(10, 31, 5, 1), 30, 1, 0 },
		{ "an auto-joined group, valid 2", ip4(224, 31, 6, 1), 2, 1, 0, IFA_F_MCAUTOJOIN },
	};
	for (const auto &r : rows) {
		KTEST_CASE_EQ(t, r.name, addr_request(net, r.addr, r.valid, r.preferred, false, r.flags), 0);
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
	/* An auto-joined group goes with its expired address: the address can be given again. */
	const __be32 g = rows[5].addr;
	KTEST_EXPECT(t, wait_for(net, g, [](int f) { return f < 0; }));
	KTEST_EXPECT(t, !joined(net->loopback_dev, g));
	KTEST_EXPECT_EQ(t, addr_request(net, g, FOREVER, FOREVER, false, IFA_F_MCAUTOJOIN), 0);
	KTEST_EXPECT(t, joined(net->loopback_dev, g));

	/* The others stay as they were, past the time the replaced lifetime would have ended. */
	msleep(1500);
	KTEST_EXPECT_EQ(t, addr_flags(net, rows[1].addr) & (IFA_F_DEPRECATED | IFA_F_PERMANENT),
			IFA_F_DEPRECATED | IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, addr_flags(net, rows[2].addr) & (IFA_F_DEPRECATED | IFA_F_PERMANENT), IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, addr_flags(net, rows[3].addr) & (IFA_F_DEPRECATED | IFA_F_PERMANENT), IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, inet_addr_type(net, rows[2].addr), (unsigned int)RTN_LOCAL);
}

/* The bucket of addr in the global hash of local addresses. */
u32 addr_bucket(const struct net *net, __be32 addr)
{
	return ((u32)addr ^ (u32)((unsigned long)net >> 6)) * 0x61C88647U >> 24;
}

/*
 * Lifetimes set while the lifetime work waits for the rtnl lock (a request
 * changing them holds it) are newer than the time the work read: the
 * address is as old as zero seconds, not expired by a wrapped-around age.
 */
void lifetimes_set_while_work_waits(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);

	const __be32 a = ip4(10, 33, 0, 1);
	__be32 b = 0;
	for (u32 i = 0; i < 4096 && !b; i++)
		if (addr_bucket(net, ip4(10, 34 + i / 256, i % 256, 1)) == addr_bucket(net, a))
			b = ip4(10, 34 + i / 256, i % 256, 1);
	KTEST_ASSERT(t, b);
	KTEST_ASSERT(t, addr_request(net, a, 1, 1) == 0);
	KTEST_ASSERT(t, addr_request(net, b, 100, 100) == 0);

	/* a expires while the lock is held: the work notes the time, marks the bucket and waits. */
	rtnl_lock();
	msleep(2500);
	for (struct in_ifaddr *ifa = __in_dev_get_rtnl(net->loopback_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
		if (ifa->ifa_local == b)
			ifa->ifa_tstamp = jiffies; /* as a request setting its lifetimes now does */
	rtnl_unlock();

	KTEST_EXPECT(t, wait_for(net, a, [](int f) { return f < 0; }));
	msleep(100);
	KTEST_EXPECT(t, addr_flags(net, b) >= 0);
	KTEST_EXPECT_EQ(t, inet_addr_type(net, b), (unsigned int)RTN_LOCAL);
}

/* An RTM_GETADDR dump of net's IPv4 addresses: each(message, local address, cache information) for every one. */
template <typename F>
int dump_addresses(struct net *net, F each)
{
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
	} q = {};
	q.h.nlmsg_len = sizeof(q);
	q.h.nlmsg_type = RTM_GETADDR;
	q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	q.ifa.ifa_family = AF_INET;
	return rtnl_exchange(net, &q, sizeof(q), [&](struct nlmsghdr *h) {
		if (h->nlmsg_type != RTM_NEWADDR)
			return;
		__be32 local = 0;
		struct ifa_cacheinfo ci = {};
		int rem = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifaddrmsg)));
		for (auto *a = reinterpret_cast<struct nlattr *>((char *)NLMSG_DATA(h) +
								 NLMSG_ALIGN(sizeof(struct ifaddrmsg)));
		     nla_ok(a, rem); a = nla_next(a, &rem)) {
			if (nla_type(a) == IFA_LOCAL)
				local = *static_cast<__be32 *>(nla_data(a));
			else if (nla_type(a) == IFA_CACHEINFO)
				memcpy(&ci, nla_data(a), sizeof(ci));
		}
		each(h, local, ci);
	});
}

/*
 * A dump of 300 addresses spread over several reads: every address once, in
 * list order, and an address added between two reads marks a later message
 * as interrupted.
 */
void address_dump_resumes(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const int lo = net->loopback_dev->ifindex;
	constexpr int N = 300;

	for (int i = 0; i < N; i++)
		KTEST_ASSERT(t, add_address(net, lo, ip4(10, 40 + i / 200, i % 200, 1), 24) == 0);

	static bool seen[N];
	memset(seen, 0, sizeof(seen));
	int count = 0, dups = 0, intr_at = -1, added_at = -1;
	int err = dump_addresses(net, [&](struct nlmsghdr *h, __be32 local, const struct ifa_cacheinfo &) {
		if ((h->nlmsg_flags & NLM_F_DUMP_INTR) && intr_at < 0)
			intr_at = count;
		const u32 v = __builtin_bswap32(local);
		const int i = (int)(((v >> 16) & 0xff) - 40) * 200 + (int)((v >> 8) & 0xff);
		if ((v >> 24) == 10 && i >= 0 && i < N) {
			dups += seen[i];
			seen[i] = true;
		}
		count++;
		/* Half-way through the first read, a new address. */
		if (count == 20 && added_at < 0) {
			added_at = count;
			add_address(net, lo, ip4(10, 60, 0, 1), 24);
		}
	});
	KTEST_EXPECT_EQ(t, err, 0);
	int missing = 0;
	for (bool b : seen)
		missing += !b;
	KTEST_EXPECT_EQ(t, missing, 0);
	KTEST_EXPECT_EQ(t, dups, 0);
	/* 127.0.0.1, the 300 and, as the dump had not reached its place, the one added during it. */
	KTEST_EXPECT(t, count == N + 1 || count == N + 2);
	KTEST_EXPECT(t, intr_at > added_at);
}

/*
 * A dump reads the time without the rtnl lock while a request may set an
 * address's lifetimes: an address stamped after the dump read the time
 * reports its lifetimes whole, not as ended.
 */
void dump_of_lifetimes_just_set(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const __be32 a = ip4(10, 35, 0, 1);

	KTEST_ASSERT(t, addr_request(net, a, 100, 50) == 0);
	{
		RtnlGuard g;
		for (struct in_ifaddr *ifa = __in_dev_get_rtnl(net->loopback_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
			if (ifa->ifa_local == a)
				ifa->ifa_tstamp = jiffies + 3 * HZ; /* as stored by a request after the dump read jiffies */
	}
	struct ifa_cacheinfo ci = {};
	bool found = false;
	int err = dump_addresses(net, [&](struct nlmsghdr *, __be32 local, const struct ifa_cacheinfo &c) {
		if (local == a) {
			found = true;
			ci = c;
		}
	});
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_ASSERT(t, found);
	KTEST_EXPECT_EQ(t, ci.ifa_valid, 100U);
	KTEST_EXPECT_EQ(t, ci.ifa_prefered, 50U);
}

/* A registered, down Ethernet-like device of net, its features first adjusted by features; gone at scope end. */
class AddrDev {
public:
	AddrDev(struct net *net, const char *name, netdev_features_t features = 0)
	{
		dev_ = alloc_netdev(0, name, NET_NAME_USER, ether_setup);
		if (!dev_)
			return;
		dev_->hw_features |= features;
		dev_->features |= features;
		dev_net_set(dev_, net);
		if (register_netdev(dev_)) {
			free_netdev(dev_);
			dev_ = nullptr;
		}
	}
	~AddrDev() { unregister(); }
	AddrDev(const AddrDev &) = delete;
	AddrDev &operator=(const AddrDev &) = delete;
	struct net_device *dev() const { return dev_; }
	void unregister()
	{
		if (dev_) {
			unregister_netdev(dev_);
			free_netdev(dev_);
			dev_ = nullptr;
		}
	}

private:
	struct net_device *dev_ = nullptr;
};

/* "ip addr add|del local/plen [peer address] dev ifindex scope scope" with the flags in IFA_FLAGS. */
int addr_msg(struct net *net, u16 type, int ifindex, __be32 local, __be32 address, u8 plen, u8 scope, u32 flags)
{
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
		struct nlattr a1;
		__be32 local;
		struct nlattr a2;
		__be32 address;
		struct nlattr a3;
		u32 flags;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = type;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
	m.ifa.ifa_family = AF_INET;
	m.ifa.ifa_prefixlen = plen;
	m.ifa.ifa_scope = scope;
	m.ifa.ifa_index = (u32)ifindex;
	m.a1 = { NLA_HDRLEN + 4, IFA_LOCAL };
	m.local = local;
	m.a2 = { NLA_HDRLEN + 4, IFA_ADDRESS };
	m.address = address;
	m.a3 = { NLA_HDRLEN + 4, IFA_FLAGS };
	m.flags = flags;
	return rtnl_request(net, &m, sizeof(m));
}

/* Deleting a primary address: the list that is left, and every address of it still reachable. */
void primary_delete_keeps_list_whole(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);

	struct row_addr {
		__be32 addr;
		u8 scope;
	};
	struct left_addr {
		__be32 addr;
		bool secondary;
	};
	static const struct {
		const char *name;
		bool promote;
		row_addr add[4];
		left_addr left[4]; /* in list order after 10.0.0.1/24 goes */
	} rows[] = {
		/* 10.0.0.1 heads the list, the universe primary follows, the secondary comes last. */
		{ "promoted where the head stood",
		  true,
		  { { ip4(10, 0, 0, 1), RT_SCOPE_LINK }, { ip4(192, 168, 0, 1), RT_SCOPE_UNIVERSE },
		    { ip4(10, 0, 0, 2), RT_SCOPE_LINK } },
		  { { ip4(10, 0, 0, 2), false }, { ip4(192, 168, 0, 1), false } } },
		{ "promoted after the last primary of its scope",
		  true,
		  { { ip4(10, 0, 0, 1), RT_SCOPE_UNIVERSE }, { ip4(192, 168, 0, 1), RT_SCOPE_UNIVERSE },
		    { ip4(10, 0, 0, 2), RT_SCOPE_UNIVERSE }, { ip4(10, 0, 0, 3), RT_SCOPE_UNIVERSE } },
		  { { ip4(192, 168, 0, 1), false }, { ip4(10, 0, 0, 2), false }, { ip4(10, 0, 0, 3), true } } },
		{ "secondaries go with their primary",
		  false,
		  { { ip4(10, 0, 0, 1), RT_SCOPE_UNIVERSE }, { ip4(10, 0, 0, 2), RT_SCOPE_UNIVERSE },
		    { ip4(192, 168, 0, 1), RT_SCOPE_UNIVERSE }, { ip4(10, 0, 0, 3), RT_SCOPE_UNIVERSE } },
		  { { ip4(192, 168, 0, 1), false } } },
	};
	for (const auto &r : rows) {
		AddrDev ad(net, "kaddr0");
		struct net_device *dev = ad.dev();
		KTEST_ASSERT(t, dev);
		{
			RtnlGuard g;
			IPV4_DEVCONF(__in_dev_get_rtnl(dev)->cnf, PROMOTE_SECONDARIES) = r.promote;
		}
		for (const auto &a : r.add)
			if (a.addr)
				KTEST_CASE_EQ(t, r.name, addr_msg(net, RTM_NEWADDR, dev->ifindex, a.addr, a.addr, 24, a.scope, 0), 0);
		KTEST_CASE_EQ(t, r.name,
			      addr_msg(net, RTM_DELADDR, dev->ifindex, ip4(10, 0, 0, 1), ip4(10, 0, 0, 1), 24, 0, 0), 0);

		int n = 0;
		{
			RtnlGuard g;
			struct in_ifaddr *ifa = __in_dev_get_rtnl(dev)->ifa_list;

			for (; ifa && n < 4 && r.left[n].addr; ifa = ifa->ifa_next, n++) {
				KTEST_CASE_EQ(t, r.name, ifa->ifa_local, r.left[n].addr);
				KTEST_CASE_EQ(t, r.name, !!(ifa->ifa_flags & IFA_F_SECONDARY), r.left[n].secondary);
			}
			KTEST_CASE_EQ(t, r.name, ifa == nullptr, true);
		}
		for (int i = 0; i < 4 && r.left[i].addr; i++) {
			KTEST_CASE_EQ(t, r.name, __ip_dev_find(net, r.left[i].addr, false) == dev, true);
			KTEST_CASE_EQ(t, r.name,
				      addr_msg(net, RTM_DELADDR, dev->ifindex, r.left[i].addr, r.left[i].addr, 24, 0, 0), 0);
		}
		/* Every address was listed: none is left, none can be found. */
		for (const auto &a : r.add)
			if (a.addr)
				KTEST_CASE_EQ(t, r.name, __ip_dev_find(net, a.addr, false) == nullptr, true);
		RtnlGuard g;
		KTEST_CASE_EQ(t, r.name, __in_dev_get_rtnl(dev)->ifa_list == nullptr, true);
	}
}

/* Auto-joined groups: kept while their address is, left with it, and never kept for an address refused. */
void autojoin_groups_follow_their_address(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	AddrDev ad(net, "kaddr1");
	struct net_device *dev = ad.dev();
	KTEST_ASSERT(t, dev);
	const int ifindex = dev->ifindex;

	static const struct {
		const char *name;
		u16 type;
		__be32 local, address;
		u8 scope;
		int err;
		__be32 group;
		bool member; /* of group afterwards */
	} steps[] = {
		{ "joined with its address", RTM_NEWADDR, ip4(224, 1, 1, 1), ip4(224, 1, 1, 1), RT_SCOPE_UNIVERSE, 0,
		  ip4(224, 1, 1, 1), true },
		{ "refused for another scope in the subnet", RTM_NEWADDR, ip4(224, 1, 1, 2), ip4(224, 1, 1, 2),
		  RT_SCOPE_LINK, -EINVAL, ip4(224, 1, 1, 2), false },
		{ "the same group again, now taken", RTM_NEWADDR, ip4(224, 1, 1, 2), ip4(224, 1, 1, 2), RT_SCOPE_UNIVERSE,
		  0, ip4(224, 1, 1, 2), true },
		{ "no local address: nothing kept", RTM_NEWADDR, 0, ip4(224, 1, 1, 3), RT_SCOPE_UNIVERSE, 0,
		  ip4(224, 1, 1, 3), false },
		{ "left with its address", RTM_DELADDR, ip4(224, 1, 1, 2), ip4(224, 1, 1, 2), 0, 0, ip4(224, 1, 1, 2),
		  false },
		{ "the first one stays", RTM_DELADDR, ip4(224, 1, 1, 9), ip4(224, 1, 1, 9), 0, -EADDRNOTAVAIL,
		  ip4(224, 1, 1, 1), true },
		{ "and goes with its own", RTM_DELADDR, ip4(224, 1, 1, 1), ip4(224, 1, 1, 1), 0, 0, ip4(224, 1, 1, 1),
		  false },
	};
	for (const auto &s : steps) {
		KTEST_CASE_EQ(t, s.name, addr_msg(net, s.type, ifindex, s.local, s.address, 24, s.scope, IFA_F_MCAUTOJOIN),
			      s.err);
		KTEST_CASE_EQ(t, s.name, joined(dev, s.group), s.member);
	}
}

/*
 * The group hash a busy interface grows is freed with its IPv4 state: the
 * memory comes back to kmalloc. A leaked one never can; a freed one may be
 * taken by someone else first, so several rounds get one chance each.
 */
void group_hash_freed_with_interface(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const size_t size = sizeof(struct ip_mc_list *) << IP_MC_HASH_BITS;
	int reused = 0;

	for (int round = 0; round < 4; round++) {
		AddrDev ad(net, "kaddr2");
		KTEST_ASSERT(t, ad.dev());
		void *hash;
		{
			RtnlGuard g;
			struct in_device *in_dev = __in_dev_get_rtnl(ad.dev());

			KTEST_ASSERT(t, in_dev);
			for (u32 i = 1; i <= 8; i++)
				ip_mc_inc_group(in_dev, ip4(239, 1, 1, i));
			hash = in_dev->mc_hash;
		}
		KTEST_ASSERT(t, hash);
		ad.unregister();
		rcu_barrier();
		rcu_barrier();

		void *got[32] = {};
		bool back = false;
		for (int i = 0; i < 32 && !back; i++) {
			got[i] = kmalloc(size, GFP_KERNEL);
			back = got[i] == hash;
		}
		for (void *p : got)
			kfree(p);
		reused += back;
	}
	KTEST_EXPECT(t, reused > 0);
}

/* An interface made while the namespace's default forwards does without large-receive offload. */
void forwarding_interface_without_lro(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const netdev_features_t lro = (netdev_features_t)1 << NETIF_F_LRO_BIT;

	static const struct {
		const char *name;
		int forwarding;
		bool lro_left;
	} rows[] = {
		{ "forwarding", 1, false },
		{ "not forwarding", 0, true },
	};
	for (const auto &r : rows) {
		IPV4_DEVCONF(*net->ipv4.devconf_dflt, FORWARDING) = r.forwarding;
		AddrDev ad(net, "kaddr3", lro);
		KTEST_ASSERT(t, ad.dev());
		RtnlGuard g;
		struct in_device *in_dev = __in_dev_get_rtnl(ad.dev());

		KTEST_ASSERT(t, in_dev);
		KTEST_CASE_EQ(t, r.name, IPV4_DEVCONF(in_dev->cnf, FORWARDING), r.forwarding);
		KTEST_CASE_EQ(t, r.name, !!(ad.dev()->features & lro), r.lro_left);
	}
}

} // namespace

KTEST_SUITE(ipv4_lifetime, KTEST_CASE(lifetimes_expire), KTEST_CASE(lifetimes_set_while_work_waits),
	    KTEST_CASE(primary_delete_keeps_list_whole),
	    KTEST_CASE(autojoin_groups_follow_their_address), KTEST_CASE(group_hash_freed_with_interface),
	    KTEST_CASE(forwarding_interface_without_lro), KTEST_CASE(address_dump_resumes),
	    KTEST_CASE(dump_of_lifetimes_just_set));
