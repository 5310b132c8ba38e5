// SPDX-License-Identifier: GPL-2.0
/*
 * IPv4 forwarding: the input function of routes that pass a received
 * packet on to another host. The packet is checked (addressed to this host
 * at link level, IPsec forward policy, TTL, path MTU), answered with the
 * ICMP errors a router owes its sender, its TTL decremented and its
 * priority taken from the TOS, and it leaves through the forward hook and
 * the route's output.
 */

#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/snmp.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/printk.h>
#include <varno/net_utils.h>
#include <varno/export.h>

namespace {

/* The link-layer room a device wants in front of the IP header, in 16-byte steps. */
inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

/* TTL one less, the header checksum adjusted for it rather than recomputed. */
inline void ip_decrease_ttl(struct iphdr *iph)
{
	u32 check = (u32)iph->check;

	check += (u32)__builtin_bswap16(0x0100);
	iph->check = (u16)(check + (check >= 0xFFFF));
	iph->ttl--;
}

/*
 * The MTU a forwarded packet is held to: the next link's, as large as an
 * IPv4 packet can be; the route's (a learned path MTU) only when the
 * namespace asks for it or the route's MTU is locked.
 */
unsigned int ip_dst_mtu_maybe_forward(const struct dst_entry *dst)
{
	const struct net *net = dev_net(dst->dev);

	if (net->ipv4.sysctl_ip_fwd_use_pmtu || dst_metric_locked(dst, RTAX_MTU))
		return dst_mtu(dst);
	unsigned int mtu = READ_ONCE(dst->dev->mtu);

	return mtu < 0xFFFF ? mtu : 0xFFFF;
}

bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	if (!(ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF)))
		return false;
	/* Reassembled from DF fragments too large for the way on: refused whatever ignore_df says. */
	if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	/* Every segment, its network and transport headers included, fits. */
	if (skb_shinfo(skb)->gso_size && skb_gso_validate_mtu(skb, mtu))
		return false;
	return true;
}

int ip_forward_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	struct ip_options *opt = &IPCB(skb)->opt;

	__IP_INC_STATS(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	__IP_ADD_STATS(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	if (unlikely(opt->optlen))
		ip_forward_options(skb);
	return skb_dst(skb)->output(net, nullptr, skb);
}

} // namespace

int ip_forward(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct ip_options *opt = &IPCB(skb)->opt;
	struct net *net = dev_net(skb->dev);
	struct net_device *dev = rt->dst.dev;
	u32 mtu;

	if (skb->pkt_type != PACKET_HOST || skb->sk)
		goto drop;
	/* Large-receive aggregates cannot be sent on as they are. */
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
		goto drop;
	/* A router-alert packet goes to the sockets that asked for its protocol's, when there are any. */
	if (IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb))
		return 0;
	/* The header is about to change: a checksum over the whole packet no longer holds. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	if (ip_hdr(skb)->ttl <= 1) {
		__IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
		icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
		goto drop;
	}
	/* An outbound policy may send it on through IPsec: the route may become a bundle. */
	if (!xfrm4_route_forward(skb)) {
		__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
		goto drop;
	}
	rt = skb_rtable(skb);
	dev = rt->dst.dev;
	if (opt->is_strictroute && rt->rt_uses_gateway) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
		goto drop;
	}
	IPCB(skb)->flags |= IPSKB_FORWARDED;
	mtu = ip_dst_mtu_maybe_forward(&rt->dst);
	if (ip_exceeds_mtu(skb, mtu)) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, __builtin_bswap32(mtu));
		goto drop;
	}
	/* Room for the outgoing link layer, and a header of our own to change. */
	if (skb_cow(skb, ll_reserved_space(dev)))
		goto drop;
	ip_decrease_ttl(ip_hdr(skb));
	/* The sender could have reached the next hop itself: say so (not for source-routed packets). */
	if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !opt->srr && !skb->sp)
		ip_rt_send_redirect(skb);
	skb->priority = (u32)rt_tos2priority(ip_hdr(skb)->tos);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dev, ip_forward_finish);

drop:
	kfree_skb(skb);
	return 1;
}
EXPORT_SYMBOL(ip_forward);
