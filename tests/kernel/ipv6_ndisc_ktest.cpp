/*
 * Neighbour discovery options: a table of option lists, well formed and
 * malformed (a stray byte, a zero length, an option past the end,
 * duplicates, unknown types), parsed into their slots or refused whole;
 * the walk over several prefix and route options; the size check of a
 * link-layer address option; the layout of an option a sender appends;
 * the solicitations of an entry by its probe count (unicast, handed to
 * user space, multicast); the unsolicited advertisements of a device told
 * to notify its peers; the
 * answers of a forwarding device for the addresses it is a proxy for; and
 * the namespace control socket every ND message is charged to.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <net/ndisc.h>
#include <net/addrconf.h>
#include <net/snmp.h>
#include <varno/delay.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>
#include <varno/ipv6.h>
#include "ktest_testnet.h"

namespace {

int slot_offset(const u8 *base, const struct nd_opt_hdr *p)
{
	return p ? (int)(reinterpret_cast<const u8 *>(p) - base) : -1;
}

void option_lists(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 bytes[48];
		int len;
		bool ok;
		int src, tgt, pi, pi_end, ri, ri_end, mtu, user; /* offsets, -1 absent */
	} cases[] = {
		{ "no options", {}, 0, true, -1, -1, -1, -1, -1, -1, -1, -1 },
		{ "one source address", { 1, 1, 2, 0, 0, 0, 0, 1 }, 8, true, 0, -1, -1, -1, -1, -1, -1, -1 },
		{ "a stray byte after an option", { 1, 1, 2, 0, 0, 0, 0, 1, 5 }, 9, false },
		{ "a zero length", { 1, 1, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0 }, 16, false },
		{ "an option past the end", { 1, 2, 2, 0, 0, 0, 0, 1 }, 8, false },
		{ "truncated to its header", { 3, 4 }, 2, false },
		{ "two source addresses: the first kept", { 1, 1, 2, 0, 0, 0, 0, 1, 1, 1, 2, 0, 0, 0, 0, 2 }, 16, true, 0, -1,
		  -1, -1, -1, -1, -1, -1 },
		{ "source, target and MTU", { 2, 1, 2, 0, 0, 0, 0, 9, 5, 1, 0, 0, 0, 0, 5, 0xdc, 1, 1, 2, 0, 0, 0, 0, 1 }, 24,
		  true, 16, 0, -1, -1, -1, -1, 8, -1 },
		{ "prefixes and routes: first and last", { 3, 1, 0, 0, 0, 0, 0, 0, 24, 1, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0,
		  0, 24, 1, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0 }, 40, true, -1, -1, 0, 32, 8, 24, -1, -1 },
		{ "DNS options are user options", { 25, 1, 0, 0, 0, 0, 0, 0, 31, 1, 0, 0, 0, 0, 0, 0 }, 16, true, -1, -1, -1, -1,
		  -1, -1, -1, 0 },
		{ "unknown types skipped", { 200, 1, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 1 }, 16, true, 8, -1, -1, -1, -1, -1,
		  -1, -1 },
	};
	struct net_device *lo = init_net.loopback_dev;

	for (const auto &c : cases) {
		u8 buf[48];
		struct ndisc_options ndopts;

		memcpy(buf, c.bytes, sizeof(buf));
		/* Whatever the record held before, the slots kept for a link layer's own operations come back empty. */
		memset(&ndopts, 0xa5, sizeof(ndopts));
		struct ndisc_options *got = ndisc_parse_options(lo, buf, c.len, &ndopts);
		KTEST_CASE_EQ(t, c.name, got != nullptr, c.ok);
		if (!got)
			continue;
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_opts_src_lladdr), c.src);
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_opts_tgt_lladdr), c.tgt);
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_opts_pi), c.pi);
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_opts_pi_end), c.pi_end);
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_opts_ri), c.ri);
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_opts_ri_end), c.ri_end);
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_opts_mtu), c.mtu);
		KTEST_CASE_EQ(t, c.name, slot_offset(buf, ndopts.nd_useropts), c.user);
		for (const auto *o : ndopts.nd_802154_opt_array)
			KTEST_CASE_EQ(t, c.name, o == nullptr, true);
	}
	u8 one[8] = { 1, 1 };
	KTEST_EXPECT(t, !ndisc_parse_options(lo, one, -1, nullptr));
	KTEST_EXPECT(t, !ndisc_parse_options(lo, nullptr, 8, nullptr));
}

void walking_options_of_a_type(struct ktest *t)
{
	/* Prefix, route, prefix (two units long), MTU, prefix. */
	u8 buf[56] = { 3, 1, 0, 0, 0, 0, 0, 0, 24, 1, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		       5, 1, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0 };
	struct ndisc_options ndopts;

	KTEST_ASSERT(t, ndisc_parse_options(init_net.loopback_dev, buf, 48, &ndopts));
	int seen[4], n = 0;
	for (struct nd_opt_hdr *p = ndopts.nd_opts_pi; p && n < 4; p = ndisc_next_option(p, ndopts.nd_opts_pi_end))
		seen[n++] = slot_offset(buf, p);
	KTEST_EXPECT_EQ(t, n, 3);
	KTEST_EXPECT_EQ(t, seen[0], 0);
	KTEST_EXPECT_EQ(t, seen[1], 16);
	KTEST_EXPECT_EQ(t, seen[2], 40);
	/* One route option: its first is its last. */
	KTEST_EXPECT(t, ndopts.nd_opts_ri == ndopts.nd_opts_ri_end);
	KTEST_EXPECT(t, !ndisc_next_option(ndopts.nd_opts_ri, ndopts.nd_opts_ri_end));
	KTEST_EXPECT(t, !ndisc_next_option(nullptr, ndopts.nd_opts_pi_end));
}

void link_layer_address_options(struct ktest *t)
{
	/* A device with a 6-byte address: its option is exactly 8 bytes. */
	struct net_device *dev = alloc_netdev(0, "ndo%d", NET_NAME_ENUM, ether_setup);
	KTEST_ASSERT(t, dev);
	static const u8 mac[6] = { 0x02, 0, 0, 0, 0, 0x77 };
	memcpy(dev->dev_addr, mac, 6);

	static const struct {
		const char *name;
		u8 len_units;
		bool accepted;
	} sizes[] = {
		{ "8 bytes for a 6-byte address", 1, true },
		{ "16 bytes for a 6-byte address", 2, false },
	};
	for (const auto &c : sizes) {
		u8 opt[16] = { ND_OPT_SOURCE_LL_ADDR, c.len_units, 0x02, 0, 0, 0, 0, 0x77 };
		u8 *addr = ndisc_opt_addr_data(reinterpret_cast<struct nd_opt_hdr *>(opt), dev);

		KTEST_CASE_EQ(t, c.name, addr != nullptr, c.accepted);
		if (addr)
			KTEST_CASE_EQ(t, c.name, memcmp(addr, mac, 6), 0);
	}

	/* What a sender appends: type, units, padding, the address, zeros to the next 8 bytes. */
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	memset(skb_put(skb, 4), 0xee, 4);
	__ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, mac, 6, 0);
	__ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, mac, 6, 2);
	static const u8 want[] = { 0xee, 0xee, 0xee, 0xee, 2, 1, 0x02, 0, 0, 0, 0, 0x77,
				   1, 2, 0, 0, 0x02, 0, 0, 0, 0, 0x77, 0, 0, 0, 0, 0, 0 };
	KTEST_EXPECT_EQ(t, skb->len, (unsigned int)sizeof(want));
	KTEST_EXPECT_EQ(t, memcmp(skb->data, want, sizeof(want)), 0);
	kfree_skb(skb);
	free_netdev(dev);
}

/* Frames pass unseen (a type of this file's own: the link pair's code is not shared with other suites). */
struct NdOptsWatch {
	bool sent(struct sk_buff *) { return true; }
};

long na_sent(struct net *net)
{
	return (long)SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, 256 + NDISC_NEIGHBOUR_ADVERTISEMENT);
}

/* A device told to notify its peers advertises each of its addresses once, unasked. */
void unsolicited_advertisements(struct ktest *t)
{
	LinkPair<NdOptsWatch> lp("ndu0", "ndu1", 0x61, 0, 0, 0, no_probes);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *dev = lp.dev[0];
	const struct in6_addr ll = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x61);
	const struct in6_addr global = A6(0x2001, 0xdb8, 0x61, 0, 0, 0, 0, 1);

	for (int i = 0; i < 1000 && ipv6_chk_addr(net, &ll, dev, 1) != 1; i++)
		msleep(10);
	KTEST_ASSERT(t, ipv6_chk_addr(net, &ll, dev, 1) == 1);
	static const struct {
		const char *name;
		bool add_global;
		long want;
	} cases[] = {
		{ "the link-local address alone", false, 1 },
		{ "a global address beside it", true, 2 },
	};
	for (const auto &c : cases) {
		if (c.add_global) {
			RtnlGuard g;
			KTEST_CASE_EQ(t, c.name, inet6_addr_add(net, dev->ifindex, &global, nullptr, 64, IFA6F_NODAD,
							       0xffffffffU, 0xffffffffU),
				      0);
		}
		long before = na_sent(net);
		{
			RtnlGuard g;
			call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
		}
		KTEST_CASE_EQ(t, c.name, na_sent(net) - before, c.want);
	}
}

long ns_sent(struct net *net)
{
	return (long)SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, 256 + NDISC_NEIGHBOUR_SOLICITATION);
}

/*
 * The probes of an entry by its probe count: unicast ones first
 * (ucast_solicit), then those user space makes (app_solicit: no
 * solicitation leaves), then multicast ones.
 */
void solicitations_by_probe_count(struct ktest *t)
{
	LinkPair<NdOptsWatch> lp("nds0", "nds1", 0x64, 0, 0, 0, no_probes);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *dev = lp.dev[0];
	const struct in6_addr ll = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x64);
	const struct in6_addr target = A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);

	for (int i = 0; i < 1000 && ipv6_chk_addr(net, &ll, dev, 1) != 1; i++)
		msleep(10);
	KTEST_ASSERT(t, ipv6_chk_addr(net, &ll, dev, 1) == 1);
	struct neigh_parms *p = __in6_dev_get(dev)->nd_parms;
	int app0 = NEIGH_VAR(p, APP_PROBES);

	NEIGH_VAR(p, APP_PROBES) = 1; /* with ucast_solicit 3: probes 0 to 2 unicast, 3 user space, then multicast */
	struct neighbour *n = __neigh_create(&nd_tbl, &target, dev, true);

	KTEST_ASSERT(t, !IS_ERR_OR_NULL(n));
	/* Known, so that a unicast probe leaves at once instead of starting a resolution of its own. */
	neigh_update(n, lp.dev[1]->dev_addr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	static const struct {
		const char *name;
		int probes;
		long sent;
	} rows[] = {
		{ "a unicast probe", 0, 1 },
		{ "the last unicast probe", 2, 1 },
		{ "user space's probe", 3, 0 },
		{ "a multicast probe", 4, 1 },
	};
	for (const auto &r : rows) {
		long before = ns_sent(net);

		atomic_set(&n->probes, r.probes);
		n->ops->solicit(n, nullptr);
		KTEST_CASE_EQ(t, r.name, ns_sent(net) - before, r.sent);
	}
	neigh_release(n);
	NEIGH_VAR(p, APP_PROBES) = app0;
}

/* Each namespace's ND messages are charged to its own control socket, whatever its send limit. */
void messages_charged_to_the_namespace_socket(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *nets[] = { &init_net, tn.net() };
	for (struct net *net : nets) {
		struct sock *sk = net->ipv6.ndisc_sk;

		KTEST_ASSERT(t, sk);
		KTEST_EXPECT_EQ(t, sk->sk_family, AF_INET6);
		KTEST_EXPECT_EQ(t, sk->sk_protocol, IPPROTO_ICMPV6);
		KTEST_EXPECT_EQ(t, inet6_sk(sk)->hop_limit, 255);
		KTEST_EXPECT_EQ(t, inet6_sk(sk)->mc_loop, 0);
		const int before = sk_wmem_alloc_get(sk);
		struct sk_buff *skb = ndisc_alloc_skb(net->loopback_dev, sk->sk_sndbuf + 4096);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT(t, skb->sk == sk);
		KTEST_EXPECT(t, sk_wmem_alloc_get(sk) - before >= sk->sk_sndbuf);
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(sk), before);
	}
	KTEST_EXPECT(t, init_net.ipv6.ndisc_sk != tn.net()->ipv6.ndisc_sk);
}

/*
 * A forwarding device answers solicitations for the addresses it is a proxy
 * for (after the proxy delay, the solicitations being multicast), with the
 * router flag of the proxy entry; it listens to each such address's
 * solicited-node group while the entry lives; with proxy ND off nobody
 * answers.
 */
void proxied_addresses_answered(struct ktest *t)
{
	LinkPair<NdOptsWatch> lp("ndx0", "ndx1", 0x63, 0, 0, 0, no_probes);

	KTEST_ASSERT(t, lp.ok());
	struct net *net0 = lp.net(0);
	struct net_device *proxy = lp.dev[0], *asker = lp.dev[1];
	const struct in6_addr ll1 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x64);

	for (int i = 0; i < 1000 && ipv6_chk_addr(lp.net(1), &ll1, asker, 1) != 1; i++)
		msleep(10);
	KTEST_ASSERT(t, ipv6_chk_addr(lp.net(1), &ll1, asker, 1) == 1);
	struct inet6_dev *idev = __in6_dev_get(proxy);

	KTEST_ASSERT(t, idev);
	idev->cnf.forwarding = 1;
	static const struct {
		const char *name;
		int proxy_ndp;
		u8 entry_flags;
		bool answered, router;
	} cases[] = {
		{ "a proxied host", 1, 0, true, false },
		{ "a proxied router", 1, NTF_ROUTER, true, true },
		{ "proxy ND off", 0, 0, false, false },
	};
	u16 host = 1;
	for (const auto &c : cases) {
		const struct in6_addr target = A6(0x2001, 0xdb8, 0x63, 0, 0, 0, 0, host++);
		struct in6_addr group;

		addrconf_addr_solict_mult(&target, &group);
		idev->cnf.proxy_ndp = c.proxy_ndp;
		struct pneigh_entry *pn;
		{
			RtnlGuard g;
			pn = pneigh_lookup(&nd_tbl, net0, &target, proxy, 1);
		}
		KTEST_CASE_EQ(t, c.name, pn != nullptr, true);
		if (!pn)
			continue;
		pn->flags = c.entry_flags;
		KTEST_CASE_EQ(t, c.name, pndisc_is_router(&target, proxy), c.router ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, ipv6_chk_mcast_addr(proxy, &group, nullptr), true);
		struct neighbour *n = __neigh_create(&nd_tbl, &target, asker, true);

		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(n), false);
		if (!IS_ERR_OR_NULL(n)) {
			neigh_event_send(n, nullptr);
			/* An answer comes within the proxy delay; a missing one is waited for past it. */
			for (int i = 0; i < (c.answered ? 500 : 200) && !(READ_ONCE(n->nud_state) & NUD_REACHABLE); i++)
				msleep(10);
			KTEST_CASE_EQ(t, c.name, (READ_ONCE(n->nud_state) & NUD_REACHABLE) != 0, c.answered);
			if (c.answered) {
				KTEST_CASE_EQ(t, c.name, memcmp(n->ha, proxy->dev_addr, ETH_ALEN), 0);
				KTEST_CASE_EQ(t, c.name, (n->flags & NTF_ROUTER) != 0, c.router);
			}
			neigh_release(n);
		}
		{
			RtnlGuard g;
			KTEST_CASE_EQ(t, c.name, pneigh_delete(&nd_tbl, net0, &target, proxy), 0);
		}
		KTEST_CASE_EQ(t, c.name, ipv6_chk_mcast_addr(proxy, &group, nullptr), false);
		KTEST_CASE_EQ(t, c.name, pndisc_is_router(&target, proxy), -1);
	}
	idev->cnf.proxy_ndp = 0;
	idev->cnf.forwarding = 0;
}

/* What address configuration tells a link type after making an address from a router's prefix. */
struct PrefixHookOps {
	static inline int calls;
	static inline struct in6_addr addr;
	static inline bool tokenized, generated;
	static inline u32 valid, preferred;

	static void prefix_rcv_add_addr(struct net *, struct net_device *, const struct prefix_info *,
					struct inet6_dev *, struct in6_addr *a, int, u32, bool, bool tok, u32 v, u32 p,
					bool gen)
	{
		calls++;
		addr = *a;
		tokenized = tok;
		generated = gen;
		valid = v;
		preferred = p;
	}
	static constexpr struct ndisc_ops ops = { nullptr, nullptr, nullptr, nullptr, nullptr, prefix_rcv_add_addr };
};

void prefix_addresses_told_to_the_link_type(struct ktest *t)
{
	LinkPair<NdOptsWatch> lp("ndp0", "ndp1", 0x62, 0, 0, 0, no_probes);

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev = lp.dev[0];
	struct inet6_dev *idev = in6_dev_get(dev);

	KTEST_ASSERT(t, idev);
	static const struct {
		const char *name;
		u16 net;
		bool token, autonomous;
		int calls;
		bool generated;
	} cases[] = {
		{ "an identifier from the device's address", 0x71, false, true, 1, true },
		{ "the device's token", 0x72, true, true, 1, false },
		{ "no address asked for", 0x73, false, false, 0, false },
	};
	const struct in6_addr token = A6(0, 0, 0, 0, 0, 0, 0x1234, 0x5678);
	for (const auto &c : cases) {
		struct prefix_info pi = {};

		pi.type = ND_OPT_PREFIX_INFO;
		pi.length = 4;
		pi.prefix_len = 64;
		pi.flags = c.autonomous ? PINFO_AUTOCONF : 0;
		pi.valid = __builtin_bswap32(600);
		pi.prefered = __builtin_bswap32(300);
		pi.prefix = A6(0x2001, 0xdb8, c.net);
		{
			unsigned long f;
			write_lock_irqsave(&idev->lock, f);
			idev->token = c.token ? token : in6_addr{};
			write_unlock_irqrestore(&idev->lock, f);
		}
		PrefixHookOps::calls = 0;
		dev->ndisc_ops = &PrefixHookOps::ops;
		addrconf_prefix_rcv(dev, reinterpret_cast<const u8 *>(&pi), sizeof(pi), false);
		dev->ndisc_ops = nullptr;
		KTEST_CASE_EQ(t, c.name, PrefixHookOps::calls, c.calls);
		if (!c.calls)
			continue;
		KTEST_CASE_EQ(t, c.name, PrefixHookOps::generated, c.generated);
		KTEST_CASE_EQ(t, c.name, PrefixHookOps::tokenized, c.token);
		KTEST_CASE_EQ(t, c.name, PrefixHookOps::valid, 600U);
		KTEST_CASE_EQ(t, c.name, PrefixHookOps::preferred, 300U);
		KTEST_CASE_EQ(t, c.name, memcmp(PrefixHookOps::addr.s6_addr, pi.prefix.s6_addr, 8), 0);
		/* Told after the address was made. */
		struct inet6_ifaddr *ifa = ipv6_get_ifaddr(dev_net(dev), &PrefixHookOps::addr, dev, 1);
		KTEST_CASE_EQ(t, c.name, ifa != nullptr, true);
		if (ifa)
			in6_ifa_put(ifa);
		if (c.token)
			KTEST_CASE_EQ(t, c.name, memcmp(PrefixHookOps::addr.s6_addr + 8, token.s6_addr + 8, 8), 0);
	}
	unsigned long f;
	write_lock_irqsave(&idev->lock, f);
	idev->token = in6_addr{};
	write_unlock_irqrestore(&idev->lock, f);
	in6_dev_put(idev);
}

/* A link type's own options: one it calls a user option, one it takes for itself before the parser. */
struct LinkTypeOps {
	static inline int parsed;

	static int is_useropt(const struct net_device *, u8 type) { return type == 200; }
	static int parse_options(const struct net_device *, struct nd_opt_hdr *opt, struct ndisc_options *)
	{
		if (opt->nd_opt_type != 201 && opt->nd_opt_type != ND_OPT_MTU)
			return 0;
		parsed++;
		return 1;
	}
	static constexpr struct ndisc_ops ops = { is_useropt, parse_options, nullptr, nullptr, nullptr, nullptr };
};

void link_type_options(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net_device *lo = tn.net()->loopback_dev;
	/* A type-200 option, a type-201 one, an MTU option and a source address. */
	u8 buf[32] = { 200, 1, 0, 0, 0, 0, 0, 0, 201, 1, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 5, 0xdc, 1, 1, 2, 0, 0, 0, 0, 1 };
	struct ndisc_options ndopts;

	/* Without operations: 200 and 201 are skipped, the MTU option kept. */
	KTEST_ASSERT(t, ndisc_parse_options(lo, buf, sizeof(buf), &ndopts));
	KTEST_EXPECT(t, !ndopts.nd_useropts);
	KTEST_EXPECT_EQ(t, slot_offset(buf, ndopts.nd_opts_mtu), 16);
	KTEST_EXPECT_EQ(t, ndisc_ops_opt_addr_space(lo, NDISC_NEIGHBOUR_SOLICITATION), 0);

	LinkTypeOps::parsed = 0;
	lo->ndisc_ops = &LinkTypeOps::ops;
	KTEST_ASSERT(t, ndisc_parse_options(lo, buf, sizeof(buf), &ndopts));
	lo->ndisc_ops = nullptr;
	KTEST_EXPECT_EQ(t, slot_offset(buf, ndopts.nd_useropts), 0);
	KTEST_EXPECT_EQ(t, slot_offset(buf, ndopts.nd_useropts_end), 0);
	/* What the link type took is not parsed again. */
	KTEST_EXPECT_EQ(t, LinkTypeOps::parsed, 2);
	KTEST_EXPECT(t, !ndopts.nd_opts_mtu);
	KTEST_EXPECT_EQ(t, slot_offset(buf, ndopts.nd_opts_src_lladdr), 24);
}

} // namespace

KTEST_SUITE(ndisc_opts, KTEST_CASE(option_lists), KTEST_CASE(walking_options_of_a_type),
	    KTEST_CASE(link_layer_address_options), KTEST_CASE(unsolicited_advertisements),
	    KTEST_CASE(solicitations_by_probe_count), KTEST_CASE(link_type_options),
	    KTEST_CASE(messages_charged_to_the_namespace_socket),
	    KTEST_CASE(prefix_addresses_told_to_the_link_type), KTEST_CASE(proxied_addresses_answered));
