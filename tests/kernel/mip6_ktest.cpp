/*
 * Mobile IPv6's transform types and mobility-header check: a table of
 * associations the two types accept or refuse (SPI, mode); the headers their
 * output inserts and the addresses it swaps; a table of header chains and
 * where each type would insert its header; the care-of address their input
 * checks; the report of a packet without a home address option, once per
 * packet; and a table of mobility headers through a raw socket of protocol
 * 135, delivered or answered with a parameter problem.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sock.h>
#include <varno/ipv6.h>
#include <varno/checksum.h>
#include <net/ipv6.h>
#include <net/mip6.h>
#include <net/snmp.h>
#include <net/xfrm.h>
#include <net/protocol.h>
#include <net/transp_v6.h>
#include "../../net/xfrm/xfrm_internal.h"
#include "ktest_testnet.h"

namespace {

const struct in6_addr HOME = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1);
const struct in6_addr PEER = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 2);
const struct in6_addr CAREOF = A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 3);

/* An association of a Mobile IPv6 type, with only what the type reads. */
struct RoState {
	struct xfrm_state *x;
	xfrm_address_t coaddr;

	RoState(const struct in6_addr &coa, __be32 spi = 0, u8 mode = XFRM_MODE_ROUTEOPTIMIZATION)
	{
		x = static_cast<struct xfrm_state *>(kzalloc(sizeof(*x), GFP_KERNEL));
		coaddr.in6 = coa;
		if (x) {
			spin_lock_init(&x->lock);
			x->id.spi = spi;
			x->props.mode = mode;
			x->props.family = AF_INET6;
			x->coaddr = &coaddr;
			x->xs_net = &init_net;
		}
	}
	~RoState() { kfree(x); }
	RoState(const RoState &) = delete;
	RoState &operator=(const RoState &) = delete;
};

const struct xfrm_type *type_of(u8 proto)
{
	return xfrm_get_type(proto, AF_INET6);
}

/* An IPv6 packet src to dst: the extension headers hdrs, then 8 bytes of UDP. */
struct sk_buff *packet(const struct in6_addr &src, const struct in6_addr &dst, u8 first, const u8 *hdrs,
		       unsigned int hlen, unsigned int room = 0)
{
	struct sk_buff *skb = alloc_skb(64 + 40 + room + hlen + 8, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = __builtin_bswap16((u16)(room + hlen + 8));
	h->nexthdr = first;
	h->hop_limit = 64;
	h->saddr = src;
	h->daddr = dst;
	memset(skb_put(skb, room), 0, room);
	if (hlen)
		memcpy(skb_put(skb, hlen), hdrs, hlen);
	memset(skb_put(skb, 8), 0, 8);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	return skb;
}

/* Only route-optimisation associations without an SPI; each type sizes its header. */
void route_optimisation_states_only(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 proto;
		__be32 spi;
		u8 mode;
		int err, header_len;
	} cases[] = {
		{ "destination options, route optimisation", IPPROTO_DSTOPTS, 0, XFRM_MODE_ROUTEOPTIMIZATION, 0, 24 },
		{ "destination options with SPI 5", IPPROTO_DSTOPTS, __builtin_bswap32(5), XFRM_MODE_ROUTEOPTIMIZATION,
		  -EINVAL, 0 },
		{ "destination options in tunnel mode", IPPROTO_DSTOPTS, 0, XFRM_MODE_TUNNEL, -EINVAL, 0 },
		{ "routing header, route optimisation", IPPROTO_ROUTING, 0, XFRM_MODE_ROUTEOPTIMIZATION, 0, 24 },
		{ "routing header with SPI 5", IPPROTO_ROUTING, __builtin_bswap32(5), XFRM_MODE_ROUTEOPTIMIZATION,
		  -EINVAL, 0 },
		{ "routing header in transport mode", IPPROTO_ROUTING, 0, XFRM_MODE_TRANSPORT, -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		const struct xfrm_type *type = type_of(c.proto);

		KTEST_CASE_EQ(t, c.name, type != nullptr, true);
		if (!type)
			continue;
		RoState s(CAREOF, c.spi, c.mode);

		KTEST_ASSERT(t, s.x);
		KTEST_CASE_EQ(t, c.name, type->init_state(s.x), c.err);
		KTEST_CASE_EQ(t, c.name, s.x->props.header_len, c.header_len);
	}
	const struct xfrm_type *dst = type_of(IPPROTO_DSTOPTS), *rt = type_of(IPPROTO_ROUTING);

	KTEST_ASSERT(t, dst && rt);
	KTEST_EXPECT_EQ(t, strcmp(dst->description, "MIP6DESTOPT"), 0);
	KTEST_EXPECT_EQ(t, strcmp(rt->description, "MIP6RT"), 0);
	KTEST_EXPECT_EQ(t, dst->flags, 0x05);
	KTEST_EXPECT_EQ(t, rt->flags, 0x09);
	KTEST_EXPECT(t, dst->reject && !rt->reject);
}

/*
 * H to C through the destination-options type leaves from the care-of
 * address with H in a home address option; through the routing type it
 * goes to the care-of address with C in a type 2 header.
 */
void headers_inserted_on_output(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 proto;
	} cases[] = {
		{ "home address option", IPPROTO_DSTOPTS },
		{ "type 2 routing header", IPPROTO_ROUTING },
	};
	for (const auto &c : cases) {
		const struct xfrm_type *type = type_of(c.proto);

		KTEST_ASSERT(t, type);
		RoState s(CAREOF);

		KTEST_ASSERT(t, s.x);
		KTEST_CASE_EQ(t, c.name, type->init_state(s.x), 0);
		struct sk_buff *skb = packet(HOME, PEER, IPPROTO_UDP, nullptr, 0, 24);

		KTEST_ASSERT(t, skb);
		/* As the output code leaves it: the room behind the IPv6 header, the byte to patch marked. */
		skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6hdr));
		skb->mac_header = (u16)(skb->network_header + offsetof(struct ipv6hdr, nexthdr));
		skb_pull(skb, sizeof(struct ipv6hdr));
		KTEST_CASE_EQ(t, c.name, type->output(s.x, skb), 0);
		const struct ipv6hdr *h = ipv6_hdr(skb);
		const u8 *x = skb_transport_header(skb);
		struct in6_addr inside;

		memcpy(&inside, x + 8, sizeof(inside));
		KTEST_CASE_EQ(t, c.name, skb->data == skb_network_header(skb), true);
		KTEST_CASE_EQ(t, c.name, h->nexthdr, c.proto);
		KTEST_CASE_EQ(t, c.name, x[0], IPPROTO_UDP);
		KTEST_CASE_EQ(t, c.name, x[1], 2);
		if (c.proto == IPPROTO_DSTOPTS) {
			static const u8 opts[6] = { IPV6_TLV_PADN, 2, 0, 0, IPV6_TLV_HAO, 16 };

			KTEST_CASE_EQ(t, c.name, memcmp(x + 2, opts, sizeof(opts)), 0);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&inside, &HOME), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&h->saddr, &CAREOF), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&h->daddr, &PEER), true);
		} else {
			static const u8 rt[6] = { 2, 1, 0, 0, 0, 0 };

			KTEST_CASE_EQ(t, c.name, memcmp(x + 2, rt, sizeof(rt)), 0);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&inside, &PEER), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&h->saddr, &HOME), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&h->daddr, &CAREOF), true);
		}
		kfree_skb(skb);
	}
}

/* Where each type's header goes in a chain, and which next-header byte it patches. */
void insertion_points(struct ktest *t)
{
	/* Hop-by-hop (8), destination options (8), with a home address option (24), routing type 0 / 2 (24). */
#define HOP(nh) nh, 0, 1, 4, 0, 0, 0, 0
#define DST(nh) nh, 0, 1, 4, 0, 0, 0, 0
#define HAO(nh) nh, 2, 1, 2, 0, 0, 201, 16, 0x20, 1, 0xd, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1
#define RT(nh, type) nh, 2, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
	static const struct {
		const char *name;
		u8 first;
		u8 hdrs[64];
		unsigned int len;
		int dst_off, dst_prev; /* the destination-options type's answer: offset, next-header byte */
		int rt_off, rt_prev;   /* the routing type's */
	} cases[] = {
		{ "no extension headers", IPPROTO_UDP, {}, 0, 40, 6, 40, 6 },
		{ "after hop-by-hop options", IPPROTO_HOPOPTS, { HOP(IPPROTO_UDP) }, 8, 48, 40, 48, 40 },
		{ "past destination options", IPPROTO_DSTOPTS, { DST(IPPROTO_UDP) }, 8, 48, 40, 48, 40 },
		{ "before destination options after a routing header", IPPROTO_HOPOPTS,
		  { HOP(IPPROTO_ROUTING), RT(IPPROTO_DSTOPTS, 0), DST(IPPROTO_UDP) }, 40, 72, 48, 72, 48 },
		{ "at a type 2 routing header", IPPROTO_ROUTING, { RT(IPPROTO_UDP, 2) }, 24, 64, 40, 40, 6 },
		{ "before a home address option already there", IPPROTO_DSTOPTS, { HAO(IPPROTO_UDP) }, 24, 40, 6, 40,
		  6 },
	};
#undef HOP
#undef DST
#undef HAO
#undef RT
	const struct xfrm_type *dst = type_of(IPPROTO_DSTOPTS), *rt = type_of(IPPROTO_ROUTING);

	KTEST_ASSERT(t, dst && rt && dst->hdr_offset && rt->hdr_offset);
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(HOME, PEER, c.first, c.hdrs, c.len);
		u8 *prev = nullptr;

		KTEST_ASSERT(t, skb);
		const u8 *nh = skb_network_header(skb);

		KTEST_CASE_EQ(t, c.name, dst->hdr_offset(nullptr, skb, &prev), c.dst_off);
		KTEST_CASE_EQ(t, c.name, prev ? (int)(prev - nh) : -1, c.dst_prev);
		prev = nullptr;
		KTEST_CASE_EQ(t, c.name, rt->hdr_offset(nullptr, skb, &prev), c.rt_off);
		KTEST_CASE_EQ(t, c.name, prev ? (int)(prev - nh) : -1, c.rt_prev);
		kfree_skb(skb);
	}
}

/* Input admits the header only from (options) or to (routing) the association's care-of address. */
void care_of_address_checked_on_input(struct ktest *t)
{
	static const struct in6_addr ANY = {};
	static const struct {
		const char *name;
		u8 proto;
		const struct in6_addr *coaddr, *src, *dst;
		int want;
	} cases[] = {
		{ "options from the care-of address", IPPROTO_DSTOPTS, &CAREOF, &CAREOF, &PEER, IPPROTO_UDP },
		{ "options from elsewhere", IPPROTO_DSTOPTS, &CAREOF, &HOME, &PEER, -ENOENT },
		{ "options, any care-of address", IPPROTO_DSTOPTS, &ANY, &HOME, &PEER, IPPROTO_UDP },
		{ "routing header to the care-of address", IPPROTO_ROUTING, &CAREOF, &PEER, &CAREOF, IPPROTO_UDP },
		{ "routing header to elsewhere", IPPROTO_ROUTING, &CAREOF, &CAREOF, &HOME, -ENOENT },
	};
	static const u8 hdr[24] = { IPPROTO_UDP, 2, 2, 0 };

	for (const auto &c : cases) {
		const struct xfrm_type *type = type_of(c.proto);

		KTEST_ASSERT(t, type);
		RoState s(*c.coaddr);
		struct sk_buff *skb = packet(*c.src, *c.dst, c.proto, hdr, sizeof(hdr));

		KTEST_ASSERT(t, s.x && skb);
		skb_pull(skb, sizeof(struct ipv6hdr));
		KTEST_CASE_EQ(t, c.name, type->input(s.x, skb), c.want);
		kfree_skb(skb);
	}
}

/*
 * A received home address option is taken only when an association for the
 * pair (this host, home address) admits the care-of address it came from:
 * then the addresses change places and the association is recorded in the
 * packet's security path; from another care-of address the packet is
 * dropped.
 */
void home_address_admitted_by_its_association(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	const struct in6_addr lo6 = A6(0, 0, 0, 0, 0, 0, 0, 1);
	const struct in6_addr other = A6(0x2001, 0xdb8, 4, 0, 0, 0, 0, 4);
	struct xfrm_state *x = xfrm_state_alloc(net);

	KTEST_ASSERT(t, x);
	x->id.proto = IPPROTO_DSTOPTS;
	x->id.daddr.in6 = lo6;
	x->props.saddr.in6 = HOME;
	x->props.family = AF_INET6;
	x->props.mode = XFRM_MODE_ROUTEOPTIMIZATION;
	x->sel.family = AF_INET6;
	x->type = type_of(IPPROTO_DSTOPTS);
	x->coaddr = static_cast<xfrm_address_t *>(kzalloc(sizeof(*x->coaddr), GFP_KERNEL));
	KTEST_ASSERT(t, x->type && x->coaddr && x->type->init_state(x) == 0);
	x->coaddr->in6 = CAREOF;
	x->km.state = XFRM_STATE_VALID;
	xfrm_state_insert(x);
	static const struct {
		const char *name;
		const struct in6_addr *from;
		int ret;
	} cases[] = {
		{ "from the association's care-of address", &CAREOF, 1 },
		{ "from another address", &other, -1 },
	};
	/* PadN of four, then the home address option holding HOME. */
	u8 hao[24] = { IPPROTO_UDP, 2, IPV6_TLV_PADN, 2, 0, 0, IPV6_TLV_HAO, 16 };

	memcpy(hao + 8, &HOME, sizeof(HOME));
	for (const auto &c : cases) {
		const u64 packets = x->curlft.packets;
		struct sk_buff *skb = packet(*c.from, lo6, IPPROTO_DSTOPTS, hao, sizeof(hao));

		KTEST_ASSERT(t, skb);
		skb->dev = net->loopback_dev;
		skb->pkt_type = PACKET_HOST;
		memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
		skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6hdr));
		skb_pull(skb, sizeof(struct ipv6hdr));
		/* A reference of the test's own: a refused packet is freed by the handler. */
		skb_get(skb);
		local_bh_disable();
		const int ret = inet6_protos[IPPROTO_DSTOPTS]->handler(skb);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		if (ret == 1) {
			struct in6_addr inside;

			memcpy(&inside, skb_network_header(skb) + 48, sizeof(inside));
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&ipv6_hdr(skb)->saddr, &HOME), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&inside, c.from), true);
			KTEST_CASE_EQ(t, c.name, IP6CB(skb)->dsthao, 40);
			KTEST_CASE_EQ(t, c.name, skb->sp && skb->sp->len == 1 && skb->sp->xvec[0] == x, true);
			KTEST_CASE_EQ(t, c.name, x->curlft.packets - packets, 1ULL);
			kfree_skb(skb);
		} else {
			KTEST_CASE_EQ(t, c.name, x->curlft.packets - packets, 0ULL);
		}
		kfree_skb(skb);
	}
	xfrm_state_delete(x);
	xfrm_state_put(x);
}

/* A key manager that counts the reports and keeps the last one. */
struct Reports {
	static int count;
	static struct xfrm_selector sel;
	static bool had_addr;
	static xfrm_address_t addr;

	static int report(struct net *, u8 proto, struct xfrm_selector *s, xfrm_address_t *a)
	{
		if (proto != IPPROTO_DSTOPTS)
			return -EINVAL;
		count++;
		sel = *s;
		had_addr = a != nullptr;
		if (a)
			addr = *a;
		return 0;
	}
};
int Reports::count;
struct xfrm_selector Reports::sel;
bool Reports::had_addr;
xfrm_address_t Reports::addr;

/*
 * A packet that should have carried a home address option is reported to
 * the key managers once: the same packet (time stamp, interface, addresses)
 * again is not; the mobility protocol's own messages never are.
 */
void rejections_reported_once(struct ktest *t)
{
	static struct xfrm_mgr km = {};

	km.id = "mip6 test";
	km.report = Reports::report;
	KTEST_ASSERT(t, xfrm_register_km(&km) == 0);
	const struct xfrm_type *type = type_of(IPPROTO_DSTOPTS);
	RoState s(CAREOF);
	/* A stamp of this test's own: no packet before it had it. */
	const ktime_t stamp = ktime_get_real() + 12345;
	static const struct {
		const char *name;
		ktime_t delta; /* added to the stamp */
		u8 proto, mh_type;
		int reports;
	} cases[] = {
		{ "the first packet", 0, IPPROTO_UDP, 0, 1 },
		{ "the same packet again", 0, IPPROTO_UDP, 0, 0 },
		{ "the next packet", 1, IPPROTO_UDP, 0, 1 },
		{ "a binding update", 2, IPPROTO_MH, 5, 0 },
		{ "a mobility message of an unknown type", 3, IPPROTO_MH, 8, 1 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(HOME, PEER, c.proto, nullptr, 0);
		struct flowi fl = {};

		KTEST_ASSERT(t, type && s.x && skb);
		skb->tstamp = stamp + c.delta;
		memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
		fl.u.ip6.flowi6_proto = c.proto;
		fl.u.ip6.daddr = PEER;
		fl.u.ip6.saddr = HOME;
		if (c.proto == IPPROTO_MH) {
			fl.u.ip6.fl6_mh_type = c.mh_type;
		} else {
			fl.u.ip6.fl6_sport = __builtin_bswap16(1000);
			fl.u.ip6.fl6_dport = __builtin_bswap16(2000);
		}
		const int before = Reports::count;

		type->reject(s.x, skb, &fl);
		KTEST_CASE_EQ(t, c.name, Reports::count - before, c.reports);
		if (c.reports && c.proto == IPPROTO_UDP) {
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&Reports::sel.daddr.in6, &PEER), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&Reports::sel.saddr.in6, &HOME), true);
			KTEST_CASE_EQ(t, c.name, Reports::sel.prefixlen_d, 128);
			KTEST_CASE_EQ(t, c.name, Reports::sel.prefixlen_s, 128);
			KTEST_CASE_EQ(t, c.name, Reports::sel.proto, IPPROTO_UDP);
			KTEST_CASE_EQ(t, c.name, __builtin_bswap16(Reports::sel.sport), 1000);
			KTEST_CASE_EQ(t, c.name, __builtin_bswap16(Reports::sel.dport), 2000);
			KTEST_CASE_EQ(t, c.name, Reports::sel.sport_mask, 0xffff);
			KTEST_CASE_EQ(t, c.name, Reports::sel.dport_mask, 0xffff);
			KTEST_CASE_EQ(t, c.name, Reports::had_addr, false);
		}
		kfree_skb(skb);
	}
	xfrm_unregister_km(&km);
}

long param_probs_sent(struct net *net)
{
	return (long)SNMP_READ_STATS(*net->ipv6.icmpv6msg_statistics, 256 + ICMPV6_PARAMPROB);
}

/*
 * Mobility headers to a raw socket of protocol 135 over ::1: well-formed
 * ones are delivered; too short for their type or carrying a payload, each
 * draws one parameter problem and reaches no socket; one longer than the
 * packet is dropped without a word.
 */
void mobility_headers_checked(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(net, AF_INET6, SOCK_RAW, IPPROTO_MH, &sock) == 0);
	static const struct {
		const char *name;
		u8 mh[24];
		unsigned int len;
		bool delivered;
		long param_probs;
	} cases[] = {
		{ "a binding refresh request", { IPPROTO_NONE, 0, 0 }, 8, true, 0 },
		{ "a binding update", { IPPROTO_NONE, 1, 5 }, 16, true, 0 },
		{ "a binding update too short", { IPPROTO_NONE, 0, 5 }, 8, false, 1 },
		{ "a home test too short", { IPPROTO_NONE, 1, 3 }, 16, false, 1 },
		{ "a payload behind it", { IPPROTO_TCP, 0, 0 }, 8, false, 1 },
		{ "a length past the packet", { IPPROTO_NONE, 2, 3 }, 16, false, 0 },
	};
	const struct in6_addr lo6 = A6(0, 0, 0, 0, 0, 0, 0, 1);
	struct net_device *lo = net->loopback_dev;

	for (const auto &c : cases) {
		const unsigned int queued = skb_queue_len(&sock->sk->sk_receive_queue);
		const long p0 = param_probs_sent(net);
		struct sk_buff *skb = alloc_skb(64 + 40 + c.len, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

		memset(h, 0, sizeof(*h));
		ip6_flow_hdr(h, 0, 0);
		h->payload_len = __builtin_bswap16((u16)c.len);
		h->nexthdr = IPPROTO_MH;
		h->hop_limit = 64;
		h->saddr = lo6;
		h->daddr = lo6;
		memcpy(skb_put(skb, c.len), c.mh, c.len);
		skb->dev = lo;
		skb->protocol = __builtin_bswap16(ETH_P_IPV6);
		skb->pkt_type = PACKET_HOST;
		local_bh_disable();
		rcu_read_lock();
		ipv6_rcv(skb, lo, nullptr, lo);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&sock->sk->sk_receive_queue) - queued, c.delivered ? 1U : 0U);
		KTEST_CASE_EQ(t, c.name, param_probs_sent(net) - p0, c.param_probs);
	}
	sock_release(sock);
}

} // namespace

KTEST_SUITE(mip6, KTEST_CASE(route_optimisation_states_only), KTEST_CASE(headers_inserted_on_output),
	    KTEST_CASE(insertion_points), KTEST_CASE(care_of_address_checked_on_input),
	    KTEST_CASE(rejections_reported_once), KTEST_CASE(mobility_headers_checked),
	    KTEST_CASE(home_address_admitted_by_its_association));
