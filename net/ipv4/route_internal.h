/*
 * IPv4's route operations in line, for the transmit and receive paths of
 * IPv4 and TCP that ask an IPv4 route for its MTU or its validity on every
 * packet; route.cpp's operations are these same steps.
 */
#pragma once
#include <net/route.h>
#include <varno/netdevice.h>
#include <varno/jiffies.h>

/* IPv4's route operations; the transmit and receive paths take the two below in line for them. */
extern struct dst_ops ipv4_dst_ops;

/* An IPv4 route's MTU: a learned path MTU until it lapses, else the route's, else the device's. */
static inline unsigned int ipv4_mtu_inline(const struct dst_entry *dst)
{
	const struct rtable *rt = reinterpret_cast<const struct rtable *>(dst);
	unsigned int mtu = rt->rt_pmtu;

	/* A learned path MTU holds until it lapses (an MTU set without an expiry holds for good). */
	if (!mtu || (dst->expires && time_after_eq(jiffies, dst->expires)))
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (mtu)
		return mtu;
	mtu = READ_ONCE(dst->dev->mtu);
	/* A locked MTU through a gateway: the smallest every IPv4 path carries. */
	if (dst_metric_locked(dst, RTAX_MTU) && rt->rt_uses_gateway && mtu > 576)
		mtu = 576;
	return mtu < 0xFFFF ? mtu : 0xFFFF;
}

/* An IPv4 route is still good while nothing marked it obsolete and no flush came after it. */
static inline struct dst_entry *ipv4_dst_check_inline(struct dst_entry *dst)
{
	const struct rtable *rt = reinterpret_cast<const struct rtable *>(dst);

	if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || rt->rt_genid != rt_genid_ipv4(dev_net(rt->dst.dev)))
		return nullptr;
	return dst;
}

/* dst_mtu, with an IPv4 route's in line. */
static inline unsigned int ip_route_mtu(const struct dst_entry *dst)
{
	return dst->ops == &ipv4_dst_ops ? ipv4_mtu_inline(dst) : dst_mtu(dst);
}

/* The route's own check (cookie 0), with an IPv4 route's in line. */
static inline struct dst_entry *ip_route_check(struct dst_entry *dst)
{
	if (dst->ops == &ipv4_dst_ops)
		return ipv4_dst_check_inline(dst);
	return dst->ops->check ? dst->ops->check(dst, 0) : nullptr;
}
