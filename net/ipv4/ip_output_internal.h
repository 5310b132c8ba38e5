/*
 * IPv4 output of a locally built packet in line: the header of a transport
 * segment, the local-output and post-routing steps and the hand-off to the
 * next hop. ip_output.cpp builds its exported functions (ip_queue_xmit,
 * ip_local_out, ip_output) from these bodies; TCP over IPv4 runs
 * ip_queue_xmit's body in line for every segment it sends.
 */
#pragma once
#include <varno/bottom_half_inline.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/arp.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/neighbour.h>
#include <varno/sock.h>
#include <varno/printk.h>
#include "route_internal.h"

/* No entry for the next hop and none could be made: said at a limited rate (ip_output.cpp). */
void ip_finish_output2_no_neigh(void);

/* Segments of a buffer of several, each cut to the path's MTU and fragmented where it must be (ip_output.cpp). */
int ip_finish_output_gso(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu);

static inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

static __always_inline int ip_finish_output2(struct net *net, struct sock *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	unsigned int hh_len = ll_reserved_space(dev);
	const u16 type = reinterpret_cast<struct rtable *>(dst)->rt_type;

	if (unlikely(type == RTN_MULTICAST || type == RTN_BROADCAST)) {
		const bool mc = type == RTN_MULTICAST;

		IP_INC_STATS(net, mc ? IPSTATS_MIB_OUTMCASTPKTS : IPSTATS_MIB_OUTBCASTPKTS);
		IP_ADD_STATS(net, mc ? IPSTATS_MIB_OUTMCASTOCTETS : IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
	}
	if (unlikely((unsigned int)skb_headroom(skb) < hh_len && dev->header_ops)) {
		struct sk_buff *skb2 = skb_realloc_headroom_owned(skb, hh_len);

		if (!skb2) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		skb = skb2;
	}
	/* An encapsulation that takes over transmission: done or failed at 0 or below, else on as usual. */
	if (unlikely(lwtunnel_xmit_redirect(dst->lwtstate))) {
		int res = lwtunnel_xmit(skb);

		if (res <= 0)
			return res;
	}
	struct rtable *rt = reinterpret_cast<struct rtable *>(dst);
	__be32 nexthop;

	return neigh_output_next_hop(
		&arp_tbl, dev, &dst->pending_confirm, skb,
		[&] {
			/* Loopback and point-to-point links have one entry for every next hop. */
			nexthop = (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : rt_nexthop(rt, ip_hdr(skb)->daddr);
			return &nexthop;
		},
		[](struct net_device *d, const __be32 *key) { return __ipv4_neigh_lookup_noref(d, *key); },
		[] { ip_finish_output2_no_neigh(); });
}

/*
 * The MTU a packet leaves with: the device's for a socket that probes it,
 * else the route's. A forwarded packet takes the device's too, unless the
 * route's MTU is locked or the namespace forwards by learned path MTUs:
 * what this host learned of a path is otherwise for its own sending.
 */
static __always_inline unsigned int ip_skb_dst_mtu(struct sock *sk, const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);

	if ((sk && sk_fullsock(sk) && sk->sk_family == AF_INET && inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE) ||
	    (unlikely(IPCB(skb)->flags & IPSKB_FORWARDED) && !dev_net(dst->dev)->ipv4.sysctl_ip_fwd_use_pmtu &&
	     !dst_metric_locked(dst, RTAX_MTU))) {
		unsigned int mtu = READ_ONCE(dst->dev->mtu);

		return mtu < 0xFFFF ? mtu : 0xFFFF;
	}
	return ip_route_mtu(dst);
}

static __always_inline int ip_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	unsigned int mtu = ip_skb_dst_mtu(sk, skb);

	if (skb_is_gso(skb))
		return ip_finish_output_gso(net, sk, skb, mtu);
	if (skb->len > mtu || IPCB(skb)->frag_max_size)
		return ip_fragment(net, sk, skb, mtu, ip_finish_output2);
	return ip_finish_output2(net, sk, skb);
}

static __always_inline int ip_output_inline(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb)->dev;

	IP_INC_STATS(net, IPSTATS_MIB_OUTPKTS);
	IP_ADD_STATS(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	/* A packet routed again after the hook (to a transform found late) passes it once only. */
	if (unlikely(IPCB(skb)->flags & IPSKB_REROUTED))
		return ip_finish_output(net, sk, skb);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip_finish_output);
}

/* __ip_local_out in line, for ip_local_out. */
static __always_inline int ip_local_out_header(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);

	iph->tot_len = __builtin_bswap16((u16)skb->len);
	ip_send_check(iph);
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

static __always_inline int ip_local_out_inline(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int err = ip_local_out_header(net, sk, skb);

	/* The output of nearly every route here, in line. */
	if (likely(err == 1))
		err = skb_dst(skb)->output == ip_output ? ip_output_inline(net, sk, skb) : dst_output(net, sk, skb);
	return err;
}

/*
 * Whether what sk sends over dst must not be fragmented: path-MTU discovery
 * is on, or wanted and the route's MTU is not fixed. Probing the MTU, or
 * keeping to the interface's, leaves DF clear.
 */
static inline bool ip_dont_fragment(const struct inet_sock *inet, const struct dst_entry *dst)
{
	const u8 pmtudisc = READ_ONCE(inet->pmtudisc);

	return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}

/*
 * The identification of a packet standing for segs segments: one never to
 * be fragmented takes a connected socket's own consecutive numbers (under
 * the socket's lock) or 0; any other one the namespace's generator.
 */
static inline void ip_select_ident_segs(struct net *net, struct sk_buff *skb, struct sock *sk, int segs)
{
	struct iphdr *iph = ip_hdr(skb);

	if ((iph->frag_off & __builtin_bswap16(IP_DF)) && !skb->ignore_df) {
		if (sk && sk->sk_daddr) {
			struct inet_sock *inet = inet_sk(sk);

			iph->id = __builtin_bswap16(inet->inet_id);
			inet->inet_id = (u16)(inet->inet_id + segs);
		} else {
			iph->id = 0;
		}
	} else {
		__ip_select_ident(net, iph, segs);
	}
}

/*
 * Fill the IPv4 header of a transport segment that has room for it in front
 * and send it; with sock_id a connected socket's packets that are never
 * fragmented take the socket's own identifications. The header goes to
 * daddr (a source route's first hop); with options, final_daddr is the
 * last address of their source route.
 */
static __always_inline void ip_fill_header(struct sock *sk, struct sk_buff *skb, struct rtable *rt, __be32 saddr, __be32 daddr,
					   const struct ip_options *opt, __be32 final_daddr, bool sock_id)
{
	struct inet_sock *inet = inet_sk(sk);
	const unsigned int optlen = opt ? opt->optlen : 0;
	struct iphdr *iph;

	skb_push(skb, sizeof(struct iphdr) + optlen);
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = 0;
	if (ip_dont_fragment(inet, &rt->dst) && !skb->ignore_df)
		iph->frag_off = __builtin_bswap16(IP_DF);
	iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
	iph->protocol = sk->sk_protocol;
	iph->saddr = saddr;
	iph->daddr = daddr;
	if (optlen) {
		iph->ihl = (u8)(iph->ihl + optlen / 4);
		ip_options_build(skb, const_cast<struct ip_options *>(opt), final_daddr, rt, 0);
	}
	/* Each segment cut from the buffer takes the next identification. */
	ip_select_ident_segs(sock_net(sk), skb, sock_id ? sk : nullptr,
			     skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
}

/* ip_queue_xmit()'s body: TCP over IPv4 sends each segment through it in line. */
static __always_inline int ip_queue_xmit_inline(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	struct flowi4 *fl4 = &fl->u.ip4;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	const struct ip_options_rcu *inet_opt;
	__be32 daddr;
	struct rtable *rt;

	/* A source route sends the packet to its first hop; the real destination ends the route. */
	auto first_hop = [&] {
		inet_opt = rcu_dereference(inet->inet_opt);
		daddr = ip_options_first_hop(inet_opt, inet->inet_daddr);
	};

	rcu_read_lock();
	first_hop();
	rt = skb_rtable(skb);
	if (rt)
		goto packet_routed;
	rt = reinterpret_cast<struct rtable *>(sk->sk_dst_cache);
	if (rt && rt->dst.obsolete && !ip_route_check(&rt->dst))
		rt = nullptr;
	if (!rt) {
		rcu_read_unlock();
		/* The socket's own flow, SO_DONTROUTE's on-link bit with it, as when it connected. */
		flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
				   sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, inet->inet_saddr,
				   inet->inet_dport, inet->inet_sport);
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt))
			goto no_route;
		sk_setup_caps(sk, &rt->dst);
		rcu_read_lock();
		/* Out of the read section the options may have been replaced: the header follows the current ones. */
		first_hop();
		rt = reinterpret_cast<struct rtable *>(sk->sk_dst_cache);
		if (!rt) {
			rcu_read_unlock();
			goto no_route;
		}
	}
	/*
	 * The socket holds the route: the packet borrows it for this read
	 * section, which lasts until the device layer has dropped the route or
	 * made it counted (as does any step that keeps the packet longer).
	 */
	skb_dst_set_noref(skb, &rt->dst);
packet_routed:
	/* A strict source route may not leave through a gateway. */
	if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway) {
		rcu_read_unlock();
		goto no_route;
	}
	ip_fill_header(sk, skb, rt, inet->inet_saddr, daddr, inet_opt ? &inet_opt->opt : nullptr, inet->inet_daddr,
		       true);
	{
		/*
		 * What loopback hands back is received when bottom halves come
		 * back on: after the read section, so that a receiver woken there
		 * does not preempt this task inside it.
		 */
		local_bh_disable_inline();
		const int res = ip_local_out_inline(net, sk, skb);

		rcu_read_unlock();
		local_bh_enable_inline();
		return res;
	}

no_route:
	IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}
