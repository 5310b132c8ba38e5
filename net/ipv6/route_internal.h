/*
 * An IPv6 route's MTU in line, for the output paths that ask for it on
 * every packet (route.cpp's ip6_mtu runs these same steps), and the
 * route check the receive path calls directly.
 */
#pragma once
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <varno/netdevice.h>

/* IPv6 routes' MTU operation. */
unsigned int ip6_mtu(const struct dst_entry *dst);
/* IPv6 routes' validity check: dst while still good for the tree serial cookie, else none. */
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie);

/* A learned path MTU, else the route's, else the device's (bounded by the interface's own setting). */
static inline unsigned int ip6_mtu_inline(const struct dst_entry *dst)
{
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(dst);
	unsigned int mtu = rt->rt6i_pmtu;

	if (!mtu)
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu) {
		mtu = dst->dev ? READ_ONCE(dst->dev->mtu) : IPV6_MIN_MTU;
		if (rt->rt6i_idev && rt->rt6i_idev->cnf.mtu6 && (unsigned int)rt->rt6i_idev->cnf.mtu6 < mtu &&
		    !(rt->rt6i_flags & RT6F_LOCAL))
			mtu = (unsigned int)rt->rt6i_idev->cnf.mtu6;
	}
	return mtu < 65575 ? mtu : 65575;
}

/* dst->ops->check, with an IPv6 route's own check called directly. */
static inline struct dst_entry *ip6_dst_check_direct(struct dst_entry *dst, u32 cookie)
{
	return call_known<ip6_dst_check>(dst->ops->check, dst, cookie);
}

/* dst_mtu, with an IPv6 route's own operation in line. */
static inline unsigned int ip6_dst_mtu_inline(const struct dst_entry *dst)
{
	return likely(dst->ops->mtu == ip6_mtu) ? ip6_mtu_inline(dst) : dst_mtu(dst);
}
