/*
 * Mobile IPv6 route optimisation as two IPsec transform types: a
 * destination-options header carrying the home address option, and a type 2
 * routing header. On output each inserts its header and puts the care-of
 * address in place of the home address; on input each checks the care-of
 * address the packet came from or to. Also here: the check raw sockets of
 * protocol 135 apply to a mobility header, and the report to the key
 * managers of a packet that should have carried a home address option.
 */
#include <net/mip6.h>
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <net/transp_v6.h>
#include <varno/ipv6.h>
#include <varno/net_utils.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/export.h>

namespace {

/* Bytes of each header as this system builds it. */
constexpr int MIP6_DESTOPT_LEN = 24; /* 2 header + PadN of 4 + 18 of home address option */
constexpr int MIP6_RTHDR_LEN = (int)sizeof(struct rt2_hdr);

/* The shortest message of each mobility-header type, in the header's own 8-byte units. */
int mip6_mh_len(int type)
{
	switch (type) {
	case IP6_MH_TYPE_HOTI:
	case IP6_MH_TYPE_COTI:
	case IP6_MH_TYPE_BU:
	case IP6_MH_TYPE_BACK:
		return 1;
	case IP6_MH_TYPE_HOT:
	case IP6_MH_TYPE_COT:
	case IP6_MH_TYPE_BERROR:
		return 2;
	default: /* a binding refresh request, or a type this host does not know */
		return 0;
	}
}

/* Route optimisation only, and never keyed: the SPI is 0. */
int mip6_ro_init_state(struct xfrm_state *x, const char *fn, int header_len)
{
	if (x->id.spi) {
		pr_info("mip6: %s: spi is not 0: %u\n", fn, __builtin_bswap32(x->id.spi));
		return -EINVAL;
	}
	if (x->props.mode != XFRM_MODE_ROUTEOPTIMIZATION) {
		pr_info("mip6: %s: state's mode is not %u: %u\n", fn, XFRM_MODE_ROUTEOPTIMIZATION, x->props.mode);
		return -EINVAL;
	}
	x->props.header_len = header_len;
	return 0;
}

/* The care-of address is any, or the one given. */
bool mip6_coaddr_matches(struct xfrm_state *x, const struct in6_addr *addr)
{
	static const struct in6_addr any = {};
	bool ok;

	spin_lock(&x->lock);
	ok = !x->coaddr || ipv6_addr_equal(&x->coaddr->in6, &any) || ipv6_addr_equal(&x->coaddr->in6, addr);
	spin_unlock(&x->lock);
	return ok;
}

/*
 * Where a new header goes: after the hop-by-hop options, the routing
 * headers and any destination options before them. rthdr: the routing
 * header's variant, which stops at the first routing header of a type
 * other than 0. *nexthdr ends at the next-header byte to patch.
 */
int mip6_hdr_offset(struct sk_buff *skb, u8 **nexthdr, bool rthdr)
{
	const unsigned char *nh = skb_network_header(skb);
	const int packet_len = (int)(skb_tail_pointer(skb) - skb_network_header(skb));
	int offset = (int)sizeof(struct ipv6hdr);
	bool found_rhdr = false;

	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	while (offset + 1 <= packet_len) {
		switch (**nexthdr) {
		case IPPROTO_HOPOPTS:
			break;
		case IPPROTO_ROUTING:
			if (rthdr && offset + 3 <= packet_len && nh[offset + 2] != IPV6_SRCRT_TYPE_0)
				return offset;
			found_rhdr = true;
			break;
		case IPPROTO_DSTOPTS:
			if (ipv6_find_tlv(skb, offset, IPV6_TLV_HAO) >= 0) {
				if (!rthdr && net_ratelimit())
					pr_debug("mip6: mip6: hao exists already, override\n");
				return offset;
			}
			if (found_rhdr)
				return offset;
			break;
		default:
			return offset;
		}
		auto *exthdr = reinterpret_cast<struct ipv6_opt_hdr *>(skb_network_header(skb) + offset);

		offset += ipv6_optlen(exthdr);
		*nexthdr = &exthdr->nexthdr;
	}
	return offset;
}

/*
 * The output code left room for the header at the transport position and
 * the link-layer mark at the next-header byte to patch: the new header's
 * next header is that byte's old value, which becomes proto.
 */
struct ipv6hdr *mip6_insert_header(struct sk_buff *skb, u8 proto, u8 *old_nexthdr)
{
	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	u8 *prev = skb_mac_header(skb);

	*old_nexthdr = *prev;
	*prev = proto;
	return ipv6_hdr(skb);
}

int mip6_destopt_init_state(struct xfrm_state *x)
{
	return mip6_ro_init_state(x, __func__, MIP6_DESTOPT_LEN);
}

void mip6_destopt_destroy(struct xfrm_state *)
{
}

int mip6_destopt_input(struct xfrm_state *x, struct sk_buff *skb)
{
	const auto *destopt = reinterpret_cast<const struct ipv6_opt_hdr *>(skb->data);

	if (!mip6_coaddr_matches(x, &ipv6_hdr(skb)->saddr))
		return -ENOENT;
	return destopt->nexthdr;
}

/* Home address H to C becomes care-of address to C, with H in a home address option. */
int mip6_destopt_output(struct xfrm_state *x, struct sk_buff *skb)
{
	u8 nexthdr;
	struct ipv6hdr *iph = mip6_insert_header(skb, IPPROTO_DSTOPTS, &nexthdr);
	u8 *dstopt = skb_transport_header(skb);
	auto *hao = reinterpret_cast<struct ipv6_destopt_hao *>(dstopt + 6);

	dstopt[0] = nexthdr;
	/* A PadN of four bytes puts the home address at 8n + 6, as its alignment rule asks. */
	dstopt[2] = IPV6_TLV_PADN;
	dstopt[3] = 2;
	dstopt[4] = 0;
	dstopt[5] = 0;
	hao->type = IPV6_TLV_HAO;
	hao->length = sizeof(struct in6_addr);
	memcpy(dstopt + 8, &iph->saddr, sizeof(struct in6_addr));
	spin_lock_bh(&x->lock);
	iph->saddr = x->coaddr->in6;
	spin_unlock_bh(&x->lock);
	WARN_ON(x->props.header_len != MIP6_DESTOPT_LEN);
	dstopt[1] = (u8)((x->props.header_len >> 3) - 1);
	return 0;
}

/* The one report an address pair and arrival stamp give: a flood of the same packet is told once. */
struct mip6_report_rate_limiter {
	spinlock_t lock;
	ktime_t stamp;
	int iif;
	struct in6_addr src;
	struct in6_addr dst;
};

constinit struct mip6_report_rate_limiter mip6_report_rl = {
	.lock = __SPIN_LOCK_UNLOCKED(mip6_report_rl.lock),
	.stamp = 0,
	.iif = 0,
	.src = {},
	.dst = {},
};

/*
 * A received packet matched a route-optimisation policy without the home
 * address option it should carry: the key managers hear of it, once per
 * distinct packet.
 */
int mip6_destopt_reject(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl)
{
	const struct flowi6 *fl6 = &fl->u.ip6;
	struct inet6_skb_parm *opt = IP6CB(skb);
	xfrm_address_t home;
	bool has_hao = false;
	struct xfrm_selector sel;
	const struct in6_addr *src;

	/* The mobility protocol's own messages go without one. */
	if (fl6->flowi6_proto == IPPROTO_MH && fl6->fl6_mh_type <= IP6_MH_TYPE_MAX)
		return 0;
	if (opt->dsthao) {
		int off = ipv6_find_tlv(skb, opt->dsthao, IPV6_TLV_HAO);

		if (off >= 0) {
			/* The option's address is unaligned: it is read out whole. */
			memcpy(&home.in6, skb_network_header(skb) + off + offsetof(struct ipv6_destopt_hao, addr),
			       sizeof(home.in6));
			has_hao = true;
		}
	}
	src = has_hao ? &home.in6 : &ipv6_hdr(skb)->saddr;
	{
		bool same;

		spin_lock_bh(&mip6_report_rl.lock);
		same = mip6_report_rl.stamp == skb->tstamp && mip6_report_rl.iif == opt->iif &&
		       ipv6_addr_equal(&mip6_report_rl.src, src) &&
		       ipv6_addr_equal(&mip6_report_rl.dst, &ipv6_hdr(skb)->daddr);
		if (!same) {
			mip6_report_rl.stamp = skb->tstamp;
			mip6_report_rl.iif = opt->iif;
			mip6_report_rl.src = *src;
			mip6_report_rl.dst = ipv6_hdr(skb)->daddr;
		}
		spin_unlock_bh(&mip6_report_rl.lock);
		if (same)
			return 0;
	}
	memset(&sel, 0, sizeof(sel));
	sel.daddr.in6 = ipv6_hdr(skb)->daddr;
	sel.prefixlen_d = 128;
	sel.saddr.in6 = ipv6_hdr(skb)->saddr;
	sel.prefixlen_s = 128;
	sel.family = AF_INET6;
	sel.proto = fl6->flowi6_proto;
	sel.dport = xfrm_flowi_dport(fl, AF_INET6);
	if (sel.dport)
		sel.dport_mask = 0xffff;
	sel.sport = xfrm_flowi_sport(fl, AF_INET6);
	if (sel.sport)
		sel.sport_mask = 0xffff;
	sel.ifindex = fl6->flowi6_oif;
	return km_report(x->xs_net, IPPROTO_DSTOPTS, &sel, has_hao ? &home : nullptr);
}

int mip6_destopt_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
	return mip6_hdr_offset(skb, nexthdr, false);
}

int mip6_rthdr_init_state(struct xfrm_state *x)
{
	return mip6_ro_init_state(x, __func__, MIP6_RTHDR_LEN);
}

void mip6_rthdr_destroy(struct xfrm_state *)
{
}

int mip6_rthdr_input(struct xfrm_state *x, struct sk_buff *skb)
{
	const auto *rt = reinterpret_cast<const struct ipv6_rt_hdr *>(skb->data);

	if (!mip6_coaddr_matches(x, &ipv6_hdr(skb)->daddr))
		return -ENOENT;
	return rt->nexthdr;
}

/* A packet to C goes to the care-of address, C in a type 2 routing header. */
int mip6_rthdr_output(struct xfrm_state *x, struct sk_buff *skb)
{
	u8 nexthdr;
	struct ipv6hdr *iph = mip6_insert_header(skb, IPPROTO_ROUTING, &nexthdr);
	auto *rt2 = reinterpret_cast<struct rt2_hdr *>(skb_transport_header(skb));

	rt2->rt_hdr.nexthdr = nexthdr;
	rt2->rt_hdr.hdrlen = (u8)((x->props.header_len >> 3) - 1);
	WARN_ON(rt2->rt_hdr.hdrlen != 2);
	rt2->rt_hdr.type = IPV6_SRCRT_TYPE_2;
	rt2->rt_hdr.segments_left = 1;
	rt2->reserved = 0;
	rt2->addr = iph->daddr;
	spin_lock_bh(&x->lock);
	iph->daddr = x->coaddr->in6;
	spin_unlock_bh(&x->lock);
	return 0;
}

int mip6_rthdr_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
	return mip6_hdr_offset(skb, nexthdr, true);
}

/* Header in the unfragmentable part; the care-of address is the local one. */
constexpr u8 MIP6_TYPE_NON_FRAGMENT = 0x01, MIP6_TYPE_LOCAL_COADDR = 0x04, MIP6_TYPE_REMOTE_COADDR = 0x08;

constinit const struct xfrm_type mip6_destopt_type = {
	.description = "MIP6DESTOPT",
	.proto = IPPROTO_DSTOPTS,
	.flags = MIP6_TYPE_NON_FRAGMENT | MIP6_TYPE_LOCAL_COADDR,
	.init_state = mip6_destopt_init_state,
	.destructor = mip6_destopt_destroy,
	.input = mip6_destopt_input,
	.output = mip6_destopt_output,
	.reject = mip6_destopt_reject,
	.hdr_offset = mip6_destopt_offset,
	.get_mtu = nullptr,
};

constinit const struct xfrm_type mip6_rthdr_type = {
	.description = "MIP6RT",
	.proto = IPPROTO_ROUTING,
	.flags = MIP6_TYPE_NON_FRAGMENT | MIP6_TYPE_REMOTE_COADDR,
	.init_state = mip6_rthdr_init_state,
	.destructor = mip6_rthdr_destroy,
	.input = mip6_rthdr_input,
	.output = mip6_rthdr_output,
	.reject = nullptr,
	.hdr_offset = mip6_rthdr_offset,
	.get_mtu = nullptr,
};

} // namespace

/*
 * A mobility header must hold the message its type promises and carry no
 * payload: otherwise a parameter problem points at the faulty byte, once,
 * and no raw socket gets the packet.
 */
int mip6_mh_filter(struct sock *, struct sk_buff *skb)
{
	struct ip6_mh mh;
	const int off = (int)(skb_transport_header(skb) - skb->data);
	const int nhlen = (int)(skb_transport_header(skb) - skb_network_header(skb));

	if (off < 0 || skb_copy_bits(skb, off, &mh, (int)offsetof(struct ip6_mh, data)))
		return -1;
	if (((int)mh.ip6mh_hdrlen + 1) * 8 > (int)skb->len - off)
		return -1;
	if (mh.ip6mh_hdrlen < mip6_mh_len(mh.ip6mh_type)) {
		if (net_ratelimit())
			pr_debug("mip6: mip6: MH message too short: %d vs >=%d\n", mh.ip6mh_hdrlen,
				 mip6_mh_len(mh.ip6mh_type));
		icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, (u32)(nhlen + 1));
		return -1;
	}
	if (mh.ip6mh_proto != IPPROTO_NONE) {
		if (net_ratelimit())
			pr_debug("mip6: mip6: MH invalid payload proto = %d\n", mh.ip6mh_proto);
		icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, (u32)nhlen);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(mip6_mh_filter);

namespace {

int __init mip6_init(void)
{
	pr_info("mip6: Mobile IPv6\n");
	if (xfrm_register_type(&mip6_destopt_type, AF_INET6) < 0) {
		pr_info("mip6: %s: can't add xfrm type(destopt)\n", __func__);
		goto mip6_destopt_xfrm_fail;
	}
	if (xfrm_register_type(&mip6_rthdr_type, AF_INET6) < 0) {
		pr_info("mip6: %s: can't add xfrm type(rthdr)\n", __func__);
		goto mip6_rthdr_xfrm_fail;
	}
	if (rawv6_mh_filter_register(mip6_mh_filter) < 0) {
		pr_info("mip6: %s: can't add rawv6 mh filter\n", __func__);
		goto mip6_rawv6_mh_fail;
	}
	return 0;

mip6_rawv6_mh_fail:
	xfrm_unregister_type(&mip6_rthdr_type, AF_INET6);
mip6_rthdr_xfrm_fail:
	xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
mip6_destopt_xfrm_fail:
	return -EAGAIN;
}

} // namespace

/* The unit is built into the image: nothing ever removes it, but the order is kept for the record. */
void mip6_fini(void)
{
	if (rawv6_mh_filter_unregister(mip6_mh_filter) < 0)
		pr_info("mip6: %s: can't remove rawv6 mh filter\n", __func__);
	if (xfrm_unregister_type(&mip6_rthdr_type, AF_INET6) < 0)
		pr_info("mip6: %s: can't remove xfrm type(rthdr)\n", __func__);
	if (xfrm_unregister_type(&mip6_destopt_type, AF_INET6) < 0)
		pr_info("mip6: %s: can't remove xfrm type(destopt)\n", __func__);
}

device_initcall(mip6_init);
