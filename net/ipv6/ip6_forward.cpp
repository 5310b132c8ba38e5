// SPDX-License-Identifier: GPL-2.0
/*
 * IPv6 forwarding: the input function of routes that lead away from this
 * host. A received packet for another host is checked (forwarding on,
 * addressed to this host at link level, IPsec forward policy, hop limit,
 * source scope, path MTU), answered with the ICMPv6 errors and redirects a
 * router owes its sender, its hop limit decremented, and it leaves through the forward
 * hook and the route's output.
 */
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <net/ndisc.h>
#include <net/inetpeer.h>
#include <varno/neighbour.h>
#include <net/xfrm.h>
#include <net/snmp.h>
#include <uapi/varno/icmpv6.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/rwlock.h>
#include <varno/sock.h>
#include <varno/printk.h>
#include <varno/net_utils.h>
#include <varno/export.h>

namespace {

/* The link-layer room a device wants in front of the IPv6 header, in 16-byte steps. */
inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

/*
 * The MTU towards the next hop: the route's when the route locks it, else
 * the outgoing device's IPv6 MTU; never below the IPv6 minimum.
 */
unsigned int ip6_dst_mtu_forward(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_locked(dst, RTAX_MTU) ? dst_metric_raw(dst, RTAX_MTU) : 0;

	if (!mtu) {
		mtu = IPV6_MIN_MTU;
		rcu_read_lock();
		if (struct inet6_dev *idev = __in6_dev_get(dst->dev))
			mtu = (unsigned int)READ_ONCE(idev->cnf.mtu6);
		rcu_read_unlock();
	}
	return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

bool ip6_pkt_too_big(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	/* Reassembled from fragments too large for the way on: refused whatever ignore_df says. */
	if (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	/* Every segment, its network and transport headers included, fits. */
	if (skb_shinfo(skb)->gso_size && skb_gso_validate_mtu(skb, mtu))
		return false;
	return true;
}

/*
 * A packet with a router alert goes to every raw socket on the chain that
 * chose its value and listens on its device (earlier ones a clone, the last
 * the packet): true when one took it.
 */
bool ip6_call_ra_chain(struct sk_buff *skb, int sel)
{
	struct sock *last = nullptr;
	unsigned long flags;

	read_lock_irqsave(&ip6_ra_lock, flags);
	for (struct ip6_ra_chain *ra = ip6_ra_chain; ra; ra = ra->next) {
		struct sock *sk = ra->sk;

		if (!sk || ra->sel != sel || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != skb->dev->ifindex))
			continue;
		if (last) {
			if (struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC))
				rawv6_rcv(last, skb2);
		}
		last = sk;
	}
	if (last) {
		rawv6_rcv(last, skb);
		read_unlock_irqrestore(&ip6_ra_lock, flags);
		return true;
	}
	read_unlock_irqrestore(&ip6_ra_lock, flags);
	return false;
}

/*
 * A packet for an address this host answers neighbour discovery for:
 * 1 when it is a neighbour-discovery message to take in here, -1 when it is
 * for the link-local address of a neighbour (no use forwarding it; its
 * route has been told of the link failure), 0 to forward it as any other.
 */
int ip6_forward_proxy_check(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	u8 nexthdr = hdr->nexthdr;
	int offset = sizeof(struct ipv6hdr);

	if (ipv6_ext_hdr(nexthdr)) {
		__be16 frag_off;

		offset = ipv6_skip_exthdr(skb, offset, &nexthdr, &frag_off);
		if (offset < 0)
			return 0;
	}
	if (nexthdr == IPPROTO_ICMPV6) {
		u8 type;

		if (skb_copy_bits(skb, (int)(skb_network_header(skb) - skb->data) + offset, &type, 1))
			return 0;
		switch (type) {
		case NDISC_ROUTER_SOLICITATION:
		case NDISC_ROUTER_ADVERTISEMENT:
		case NDISC_NEIGHBOUR_SOLICITATION:
		case NDISC_NEIGHBOUR_ADVERTISEMENT:
		case NDISC_REDIRECT:
			return 1;
		default:
			break;
		}
	}
	/* Nobody on another link can reach it: the route tells the sender its next hop is unreachable. */
	if (ipv6_addr_type(&hdr->daddr) & ADDR6T_LINKLOCAL) {
		dst_link_failure(skb);
		return -1;
	}
	return 0;
}

int ip6_forward_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(net, sk, skb);
}

} // namespace

int ip6_forward(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct net *net = dev_net(dst->dev);
	const struct ipv6_devconf *all = net->ipv6.devconf_all;
	struct ipv6hdr *hdr;
	unsigned int mtu;

	if (!all || !READ_ONCE(all->forwarding))
		goto error;
	if (skb->pkt_type != PACKET_HOST || skb->sk)
		goto drop;
	/* Large-receive aggregates cannot be sent on as they are. */
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}
	if (!xfrm6_policy_check(nullptr, XFRM_POLICY_FWD, skb)) {
		__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
		goto drop;
	}
	/* The header is about to change: a checksum over the whole packet no longer holds. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_call_ra_chain(skb, __builtin_bswap16(opt->ra)))
		return 0;

	hdr = ipv6_hdr(skb);
	if (hdr->hop_limit <= 1) {
		/* The error leaves through the way the packet would have taken. */
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
		__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -ETIMEDOUT;
	}

	if (READ_ONCE(all->proxy_ndp) && pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
		int proxied = ip6_forward_proxy_check(skb);

		if (proxied > 0)
			return ip6_input(skb);
		if (proxied < 0) {
			__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
			goto drop;
		}
	}

	/* An outbound policy may send it on through IPsec: the route may become a bundle. */
	if (!xfrm_route_forward(skb, AF_INET6)) {
		/* A failed lookup let the packet's route go: the namespace alone counts it. */
		__IP6_INC_STATS(net, nullptr, IPSTATS_MIB_INDISCARDS);
		goto drop;
	}
	dst = skb_dst(skb);

	if (skb->dev == dst->dev && !opt->srcrt && !skb->sp) {
		struct rt6_info *rt = dst_rt6_info(dst);
		/* The host could reach the next hop itself: tell it, six times in a burst, then once a second per destination. */
		const struct in6_addr *target = (rt->rt6i_flags & RT6F_GATEWAY) ? &rt->rt6i_gateway : &hdr->daddr;
		struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &hdr->daddr, 1);

		if (inet_peer_xrlim_allow(peer, 1 * HZ))
			ndisc_send_redirect(skb, target);
		if (peer)
			inet_putpeer(peer);
	} else {
		int addrtype = ipv6_addr_type(&hdr->saddr);

		/* Sources no router passes on: they cannot be answered, or only on their own link. */
		if (addrtype == ADDR6T_ANY || (addrtype & (ADDR6T_MULTICAST | ADDR6T_LOOPBACK)))
			goto error;
		if (addrtype & ADDR6T_LINKLOCAL) {
			icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
			goto error;
		}
	}

	mtu = ip6_dst_mtu_forward(dst);
	if (ip6_pkt_too_big(skb, mtu)) {
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_INTOOBIGERRORS);
		__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	/* Room for the outgoing link layer, and a header of our own to change. */
	if (skb_cow(skb, ll_reserved_space(dst->dev))) {
		__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
		goto drop;
	}
	hdr = ipv6_hdr(skb);
	hdr->hop_limit--;
	__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);
	__IP6_ADD_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dst->dev, ip6_forward_finish);

error:
	__IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_INADDRERRORS);
drop:
	kfree_skb(skb);
	return -EINVAL;
}
EXPORT_SYMBOL(ip6_forward);
