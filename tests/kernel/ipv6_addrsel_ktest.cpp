/*
 * IPv6 source selection and address labels, in namespaces of the cases'
 * own: the built-in label table (a table of addresses and their labels),
 * additions, replacements and deletions with their refusals, also over
 * routing netlink and in a second namespace sharing the list, and a table
 * of destinations over one device's candidates showing which rule picks
 * the source (scope, the destination itself, deprecated addresses,
 * labels, longest prefix, the outgoing device).
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/ipv6.h>
#include <varno/string.h>
#include <varno/jiffies.h>
#include <varno/delay.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <uapi/varno/in6.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <uapi/varno/if_addrlabel.h>
#include <uapi/varno/rtnetlink.h>
#include "ktest_testnet.h"

namespace {

/* The device's link-local address comes from work: true once done() holds, false after 10 s. */
template <typename F> bool wait_until(F done)
{
	// HZ ticks make one second, so this is ten seconds ahead. time_before compares by signed
	// difference, which keeps the deadline valid even if jiffies wraps meanwhile.
	unsigned long end = jiffies + 10 * HZ;

	while (time_before(jiffies, end)) {
		if (done())
			return true;
		msleep(5);
	}
	// The last sleep can run past the deadline, so the condition is tested once more and a change
	// made during that sleep still counts.
	return done();
}

// Lookups use ifindex 0 in a fresh namespace, so built-in entries alone answer. Overlapping
// prefixes must resolve to the longest match: after a leading 2001, a second group of 0x10 gives
// 7, 0 gives 6, and 0xdb8 matches neither and falls to label 1.
void built_in_labels(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		struct in6_addr addr;
		u32 label;
	} cases[] = {
		{ "loopback", A6(0, 0, 0, 0, 0, 0, 0, 1), 0 },
		{ "IPv4-mapped", A6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 1), 4 },
		{ "IPv4-compatible", A6(0, 0, 0, 0, 0, 0, 0x0a00, 1), 3 },
		{ "6to4", A6(0x2002, 0, 0, 0, 0, 0, 0, 1), 2 },
		{ "ORCHID", A6(0x2001, 0x10, 0, 0, 0, 0, 0, 1), 7 },
		{ "Teredo", A6(0x2001, 0, 1, 0, 0, 0, 0, 1), 6 },
		{ "global unicast", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 1 },
		{ "unique local", A6(0xfd00, 0, 0, 0, 0, 0, 0, 1), 5 },
		{ "site-local", A6(0xfec0, 0, 0, 0, 0, 0, 0, 1), 11 },
		{ "6bone", A6(0x3ffe, 0, 0, 0, 0, 0, 0, 1), 12 },
		{ "link-local falls to ::/0", A6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 1 },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, ipv6_addr_label(tn.net(), &c.addr, ipv6_addr_type(&c.addr), 0), c.label);
}

/* RTM_NEWADDRLABEL or RTM_DELADDRLABEL for prefix/plen on ifindex: the acknowledgement's error. */
int label_request(struct net *net, int type, u16 flags, const struct in6_addr &prefix, u8 plen, u32 ifindex,
		  u32 label, u8 family = AF_INET6)
{
	// Laid out as the message goes over netlink. Each member's size is a multiple of four, so the
	// attributes follow one another without padding and sizeof(m) is the exact message length.
	struct {
		struct nlmsghdr h;
		struct ifaddrlblmsg ifal;
		struct nlattr a1;
		struct in6_addr addr;
		struct nlattr a2;
		u32 label;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = (u16)type;
	// NLM_F_ACK asks for an answer on success too; without it netlink would report errors only,
	// and a 0 could not be told from silence.
	m.h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
	m.ifal.ifal_family = family;
	m.ifal.ifal_prefixlen = plen;
	m.ifal.ifal_index = ifindex;
	// An attribute's length counts its own header: 4 + 16 = 20 bytes here and 4 + 4 = 8 for the
	// label. A wrong length would make the parser look for the second attribute in the wrong
	// place.
	m.a1.nla_len = NLA_HDRLEN + 16;
	m.a1.nla_type = IFAL_ADDRESS;
	m.addr = prefix;
	m.a2.nla_len = NLA_HDRLEN + 4;
	m.a2.nla_type = IFAL_LABEL;
	m.label = label;
	return rtnl_request(net, &m, sizeof(m));
}

// Namespace a is changed over netlink, b by direct calls. The steps build on each other: the table
// leaves ::1 with label 9 and two /48 entries, 30 for loopback and 31 for every device, which the
// later lookups read and the deletions remove. Reordering them changes the expected values.
void label_table_changes(struct ktest *t)
{
	TestNet a, b;

	KTEST_ASSERT(t, a.net() && b.net());
	struct net *net = a.net();
	const struct in6_addr lo = A6(0, 0, 0, 0, 0, 0, 0, 1);
	// Lies inside doc_pfx/48 but has a host bit set, so it serves both as an address to look up
	// and, further down, as an unmasked prefix to delete.
	const struct in6_addr doc = A6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1);
	const struct in6_addr doc_pfx = A6(0x2001, 0xdb8, 0x77);
	const struct in6_addr mapped = A6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 0);
	int lo_if = net->loopback_dev->ifindex;

	static const struct {
		const char *name;
		int type;
		u16 flags;
		int which; /* 0 ::1, 1 the documentation prefix, 2 mapped */
		u8 plen;
		bool on_lo;
		u32 label;
		u8 family;
		int err;
	} cases[] = {
		{ "an existing prefix without replace", RTM_NEWADDRLABEL, 0, 0, 128, false, 9, AF_INET6, -EEXIST },
		{ "an existing prefix replaced", RTM_NEWADDRLABEL, NLM_F_REPLACE, 0, 128, false, 9, AF_INET6, 0 },
		{ "the no-label value", RTM_NEWADDRLABEL, 0, 1, 48, false, 0xffffffffU, AF_INET6, -EINVAL },
		{ "a prefix longer than 128", RTM_NEWADDRLABEL, 0, 1, 129, false, 3, AF_INET6, -EINVAL },
		{ "a mapped prefix longer than 96", RTM_NEWADDRLABEL, 0, 2, 100, false, 3, AF_INET6, -EINVAL },
		{ "a new prefix for one device", RTM_NEWADDRLABEL, 0, 1, 48, true, 30, AF_INET6, 0 },
		{ "a new prefix for every device", RTM_NEWADDRLABEL, 0, 1, 48, false, 31, AF_INET6, 0 },
		{ "deleting a missing prefix", RTM_DELADDRLABEL, 0, 1, 64, false, 1, AF_INET6, -ESRCH },
	};
	// The order must agree with the numbering of which in the table above.
	const struct in6_addr *prefixes[] = { &lo, &doc_pfx, &mapped };
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name,
			      label_request(net, c.type, c.flags, *prefixes[c.which], c.plen, c.on_lo ? (u32)lo_if : 0,
					    c.label, c.family),
			      c.err);

	/* The replaced ::1 entry and the device's own entry before the one for every device. */
	KTEST_EXPECT_EQ(t, ipv6_addr_label(net, &lo, ipv6_addr_type(&lo), 0), 9U);
	// Both /48 entries match when loopback's index is given, and the one tied to the device wins.
	// With index 0 the device's entry does not apply, which leaves 31.
	KTEST_EXPECT_EQ(t, ipv6_addr_label(net, &doc, ipv6_addr_type(&doc), lo_if), 30U);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(net, &doc, ipv6_addr_type(&doc), 0), 31U);
	/* The other namespace's table is untouched, and refuses its own duplicate too. */
	KTEST_EXPECT_EQ(t, ipv6_addr_label(b.net(), &lo, ipv6_addr_type(&lo), 0), 0U);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(b.net(), &doc, ipv6_addr_type(&doc), 0), 1U);
	KTEST_EXPECT_EQ(t, ip6addrlbl_add(b.net(), &lo, 128, 0, 9, false), -EEXIST);
	KTEST_EXPECT_EQ(t, ip6addrlbl_add(b.net(), &doc_pfx, 48, 0, 31, false), 0);
	// A duplicate is judged by prefix, length and device, not by label: 32 is refused although the
	// stored entry says 31.
	KTEST_EXPECT_EQ(t, ip6addrlbl_add(b.net(), &doc_pfx, 48, 0, 32, false), -EEXIST);

	/* Deleting clears the host bits of the prefix given. */
	KTEST_EXPECT_EQ(t, label_request(net, RTM_DELADDRLABEL, 0, doc, 48, (u32)lo_if, 30), 0);
	// With the device's entry gone, the same lookup falls back to the entry for every device; once
	// that is deleted too, ::/0 answers with 1.
	KTEST_EXPECT_EQ(t, ipv6_addr_label(net, &doc, ipv6_addr_type(&doc), lo_if), 31U);
	KTEST_EXPECT_EQ(t, label_request(net, RTM_DELADDRLABEL, 0, doc, 48, 0, 31), 0);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(net, &doc, ipv6_addr_type(&doc), 0), 1U);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(b.net(), &doc, ipv6_addr_type(&doc), 0), 31U);
	KTEST_EXPECT_EQ(t, ip6addrlbl_delete(b.net(), &doc_pfx, 48, 0), 0);
	KTEST_EXPECT_EQ(t, ip6addrlbl_delete(b.net(), &doc_pfx, 48, 0), -ESRCH);
}

// Changes the flags under the device's lock, so that the read and write back cannot lose another
// holder's update. A bit given in both set and clear ends up cleared.
void set_flags(struct inet6_ifaddr *ifp, u32 set, u32 clear)
{
	unsigned long fl;

	write_lock_irqsave(&ifp->idev->lock, fl);
	ifp->flags = (ifp->flags | set) & ~clear;
	write_unlock_irqrestore(&ifp->idev->lock, fl);
}

/* Frames pass unseen (a type of this file's own: the link pair's code is not shared with other suites). */
struct AddrselWatch {
	bool sent(struct sk_buff *) { return true; }
};

void source_by_rules(struct ktest *t)
{
	LinkPair<AddrselWatch> lp("as0", "as1", 0x51, 0, 0, 0, no_probes);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *dev = lp.dev[0];
	// The modified EUI-64 form of the MAC 02:00:00:00:00:51: ff:fe goes in the middle and the 02
	// bit is flipped. It must equal the address the device generates, or the wait below times out.
	const struct in6_addr LL = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x51);
	const struct in6_addr G1 = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x10);
	const struct in6_addr G2 = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 0x10);
	const struct in6_addr ULA = A6(0xfd00, 0, 0, 0, 0, 0, 0, 0x10);
	const struct in6_addr LBL_PFX = A6(0x2001, 0xdb8, 1, 0xff);
	const struct in6_addr LOOP = A6(0, 0, 0, 0, 0, 0, 0, 1);

	{
		// Adding addresses needs RTNL. The guard's scope ends before the wait below, so the lock
		// is not held while sleeping for the link-local address.
		RtnlGuard g;
		const struct in6_addr *addrs[] = { &G1, &G2, &ULA };
		// IFA6F_NODAD skips duplicate address detection, so the addresses are usable sources at
		// once instead of tentative. Lifetimes of 0xffffffff are infinite, so none becomes
		// deprecated by itself.
		for (const auto *a : addrs)
			KTEST_ASSERT(t, inet6_addr_add(net, dev->ifindex, a, nullptr, 64, IFA6F_NODAD, 0xffffffffU,
						       0xffffffffU) == 0);
	}
	KTEST_ASSERT(t, wait_until([&] { return ipv6_chk_addr(net, &LL, dev, 1) == 1; }));
	// Takes a reference, which in6_ifa_put drops at the end; the table needs the entry itself to
	// switch its deprecated flag.
	struct inet6_ifaddr *g1 = ipv6_get_ifaddr(net, &G1, dev, 1);
	KTEST_ASSERT(t, g1);

	static const struct {
		const char *name;
		struct in6_addr dst;
		bool via_dev;
		bool g1_deprecated;
		bool label_entry; /* 2001:db8:1:ff::/64 gets G2's label */
		int want; /* 0 LL, 1 G1, 2 G2, 3 ULA, 4 ::1 */
	} cases[] = {
		{ "a link-local destination takes the link-local source", A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99), true,
		  false, false, 0 },
		{ "the longest prefix among global sources", A6(0x2001, 0xdb8, 1, 0xff, 0, 0, 0, 1), false, false, false,
		  1 },
		{ "the same label beats a longer prefix", A6(0x2001, 0xdb8, 1, 0xff, 0, 0, 0, 1), false, false, true, 2 },
		{ "a deprecated address loses to a preferred one", A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), false, true,
		  false, 2 },
		{ "an own address is its own source", A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 0x10), false, false, false, 2 },
		{ "a unique-local destination takes the unique-local source", A6(0xfd00, 0, 0, 9, 0, 0, 0, 1), false,
		  false, false, 3 },
		{ "the loopback destination takes ::1", A6(0, 0, 0, 0, 0, 0, 0, 1), false, false, false, 4 },
	};
	// Indexed by want, so the order must match the numbering there.
	const struct in6_addr *srcs[] = { &LL, &G1, &G2, &ULA, &LOOP };
	for (const auto &c : cases) {
		// Cleared for each row, so a source left from the row before cannot pass for this one's
		// answer.
		struct in6_addr saddr = {};
		const struct net_device *oif = c.via_dev ? dev : nullptr;

		// The destination 2001:db8:1::1 shares the whole /64 with G1 but only 46 bits with G2, so
		// G1 would win on prefix length. Getting G2 shows that deprecation is weighed first.
		if (c.g1_deprecated)
			set_flags(g1, IFA6F_DEPRECATED, 0);
		/* One label for the destination's /64 and for G2's /48 (its host bits cleared). */
		if (c.label_entry) {
			// The destination shares 56 bits with G1 and 46 with G2, so without these entries G1
			// wins. With them the destination and G2 both carry 41 while G1, under neither prefix,
			// keeps 1, and the label rule decides before prefix length does.
			KTEST_CASE_EQ(t, c.name, ip6addrlbl_add(net, &LBL_PFX, 64, 0, 41, false), 0);
			KTEST_CASE_EQ(t, c.name, ip6addrlbl_add(net, &G2, 48, 0, 41, false), 0);
		}
		KTEST_CASE_EQ(t, c.name, ipv6_dev_get_saddr(net, oif, &c.dst, 0, &saddr), 0);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&saddr, srcs[c.want]), true);
		// The rows share one namespace, so each undoes its entries and flag; left behind, they
		// would alter the choice in later rows.
		if (c.label_entry) {
			KTEST_CASE_EQ(t, c.name, ip6addrlbl_delete(net, &LBL_PFX, 64, 0), 0);
			KTEST_CASE_EQ(t, c.name, ip6addrlbl_delete(net, &G2, 48, 0), 0);
		}
		if (c.g1_deprecated)
			set_flags(g1, 0, IFA6F_DEPRECATED);
	}
	in6_ifa_put(g1);
}

/* A socket's source-address preferences: the option's pairs, and the source its connect then takes. */
void socket_source_preferences(struct ktest *t)
{
	LinkPair<AddrselWatch> lp("as2", "as3", 0x52, 0, 0, 0, no_probes);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *dev = lp.dev[0];
	// Both addresses share exactly 120 bits with the destination ending in 0x99, and their scope
	// and label are equal too. That leaves the temporary flag to decide.
	const struct in6_addr PUB = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x10), TMP = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x20);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, inet6_addr_add(net, dev->ifindex, &PUB, nullptr, 64, IFA6F_NODAD, 0xffffffffU,
					       0xffffffffU) == 0);
		KTEST_ASSERT(t, inet6_addr_add(net, dev->ifindex, &TMP, nullptr, 64, IFA6F_NODAD, 0xffffffffU,
					       0xffffffffU) == 0);
	}
	struct inet6_ifaddr *tmp = ipv6_get_ifaddr(net, &TMP, dev, 1);
	KTEST_ASSERT(t, tmp);
	// The address was added as an ordinary one; marking it here makes it the temporary candidate.
	set_flags(tmp, IFA6F_TEMPORARY, 0);

	// One socket goes through the rows in order, so get also reflects earlier rows. A refused
	// write must leave the previous value, and setting one pair leaves the other alone: TMP by
	// itself reads back as TMP | HOME.
	static const struct {
		const char *name;
		int set; /* -1: leave the option alone */
		int err;
		int get;
		int want; /* 0 the public address, 1 the temporary one */
	} cases[] = {
		{ "by default the public address", -1, 0, IP6_PREFER_SRC_PUBTMP_DEFAULT | IP6_PREFER_SRC_HOME, 0 },
		{ "temporary asked for", IP6_PREFER_SRC_TMP, 0, IP6_PREFER_SRC_TMP | IP6_PREFER_SRC_HOME, 1 },
		{ "both of a pair refused", IP6_PREFER_SRC_TMP | IP6_PREFER_SRC_PUBLIC, -EINVAL,
		  IP6_PREFER_SRC_TMP | IP6_PREFER_SRC_HOME, 1 },
		{ "care-of and home refused", IP6_PREFER_SRC_COA | IP6_PREFER_SRC_HOME, -EINVAL,
		  IP6_PREFER_SRC_TMP | IP6_PREFER_SRC_HOME, 1 },
		{ "a CGA choice changes nothing", IP6_PREFER_SRC_CGA, 0, IP6_PREFER_SRC_TMP | IP6_PREFER_SRC_HOME, 1 },
		{ "public replaces temporary", IP6_PREFER_SRC_PUBLIC | IP6_PREFER_SRC_COA, 0,
		  IP6_PREFER_SRC_PUBLIC | IP6_PREFER_SRC_COA, 0 },
		{ "home clears care-of, the default clears public", IP6_PREFER_SRC_PUBTMP_DEFAULT | IP6_PREFER_SRC_HOME,
		  0, IP6_PREFER_SRC_PUBTMP_DEFAULT | IP6_PREFER_SRC_HOME, 0 },
	};
	struct socket *sock;
	KTEST_ASSERT(t, sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	for (const auto &c : cases) {
		if (c.set >= 0) {
			int v = c.set;
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(sock, SOL_IPV6, IP6_OPT_ADDR_PREFERENCES,
							reinterpret_cast<char *>(&v), sizeof(v)),
				      c.err);
		}
		int got = 0, len = sizeof(got);
		KTEST_CASE_EQ(t, c.name,
			      kernel_getsockopt(sock, SOL_IPV6, IP6_OPT_ADDR_PREFERENCES, reinterpret_cast<char *>(&got),
						&len),
			      0);
		KTEST_CASE_EQ(t, c.name, got, c.get);
		/* A connect chooses the source now, with the socket's preferences. */
		struct sockaddr_in6 to = {};
		to.sin6_family = AF_INET6;
		to.sin6_port = __builtin_bswap16(9);
		to.sin6_addr = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x99);
		// For UDP a connect sends nothing: it looks up the route and fixes the local address,
		// which getsockname then reads.
		KTEST_CASE_EQ(t, c.name, kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0), 0);
		struct sockaddr_in6 me = {};
		int melen = sizeof(me);
		// The call can return the address length on success, hence the test for not negative
		// instead of for 0.
		KTEST_CASE_EQ(t, c.name, kernel_getsockname(sock, reinterpret_cast<struct sockaddr *>(&me), &melen) >= 0,
			      true);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&me.sin6_addr, c.want ? &TMP : &PUB), true);
		/* Unconnected again, the next connect chooses anew. */
		struct sockaddr_in6 none = {};
		// AF_UNSPEC dissolves a UDP association and drops the source that connect picked. If it
		// stayed, the next connect would keep it and that row's preference would not show.
		none.sin6_family = AF_UNSPEC;
		kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&none), sizeof(none), 0);
	}
	sock_release(sock);
	in6_ifa_put(tmp);
}

} // namespace

KTEST_SUITE(ipv6_addrsel, KTEST_CASE(built_in_labels), KTEST_CASE(label_table_changes), KTEST_CASE(source_by_rules),
	    KTEST_CASE(socket_source_preferences));
